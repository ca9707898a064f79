#include "app/dbutil_main.h"

#include <QCloseEvent>
#include <QDialog>
#include <QEventLoop>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>

#include <exception>
#include <functional>
#include <thread>

#include "app/pictures.h"
#include "maintenance/runs.h"
#include "platform/data/session.h"
#include "platform/ui/application.h"
#include "platform/ui/message_box.h"

namespace {

const QColor kSilver(192, 192, 192);
const QColor kGrey(128, 128, 128);
const QColor kLightGrey(223, 223, 223);
const QColor kAqua(0, 255, 255);
const QColor kWhite(255, 255, 255);

constexpr int kClientWidth = 428;
constexpr int kClientHeight = 326;
constexpr int kTopPanelHeight = 41;
constexpr int kStatusBarHeight = 19;

ui::Label* MakeLabel(QWidget* parent, const char* name, const QString& caption, const QRect& place,
                     const QColor& color, bool auto_size = true) {
  auto* label = new ui::Label(parent, caption, auto_size);
  label->setObjectName(name);
  label->move(place.topLeft());
  if (!auto_size) label->resize(place.size());
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, color);
  label->setPalette(palette);
  return label;
}

ui::SpeedButton* MakeButton(QWidget* parent, const char* name, const QString& caption, int left,
                            const QPixmap& glyph, int images, int spacing) {
  auto* button = new ui::SpeedButton(parent, caption, true);
  button->setObjectName(name);
  button->setGeometry(left, 8, 63, 25);
  button->SetGlyph(glyph, images);
  button->SetSpacing(spacing);
  return button;
}

}  // namespace

TDBUtilForm::TDBUtilForm(QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint),
      Database1(std::make_unique<data::Database>()),
      Table1(std::make_unique<data::Table>()) {
  setObjectName("DBUtilForm");
  setWindowTitle("Tablesmith  (Pack, Reindex or Backup Database Tables )");
  setWindowIcon(app::ProgramIcon());
  resize(kClientWidth, kClientHeight);
  CreateControls();
}

TDBUtilForm::~TDBUtilForm() {
  // Hints must not reach a window that is gone.
  if (ui::Application* app = ui::Application::Instance(); app != nullptr && activated_) {
    app->SetOnHint(nullptr);
  }
  // The table closes before the database it may be attached to.
  Table1.reset();
  Database1.reset();
}

void TDBUtilForm::CreateControls() {
  Panel1 = new ui::Panel(this, kSilver, ui::Bevel::kNone, ui::Bevel::kRaised);
  Panel1->setObjectName("Panel1");
  BtnIndex = MakeButton(Panel1, "BtnIndex", "Index", 12, app::IndexGlyph(), 1, 2);
  BtnPack = MakeButton(Panel1, "BtnPack", "Pack", 80, app::PackGlyph(), 1, 2);
  BtnBackup = MakeButton(Panel1, "BtnBackup", "Backup", 148, app::BackupGlyph(), 1, 0);
  BtnStart = MakeButton(Panel1, "BtnStart", "Start", 216, app::StartGlyph(), 2, 2);
  BtnStart->setEnabled(false);
  BtnAbout = MakeButton(Panel1, "BtnAbout", "Help", 284, app::HelpGlyph(), 1, 1);
  BtnAbout->SetMargin(1);
  BtnClose = MakeButton(Panel1, "BtnClose", "Exit", 352, app::ExitGlyph(), 1, 2);

  auto* mode_group = new ui::SpeedButtonGroup(this);
  mode_group->Add(BtnIndex);
  mode_group->Add(BtnPack);
  mode_group->Add(BtnBackup);

  StatusBar1 = new ui::StatusBar(this);
  StatusBar1->setObjectName("StatusBar1");

  Panel2 = new ui::Panel(this, kGrey, ui::Bevel::kNone, ui::Bevel::kLowered);
  Panel2->setObjectName("Panel2");
  Label1 = MakeLabel(Panel2, "Label1", "Database Alias Names", QRect(20, 4, 107, 13), kAqua);
  Label2 = MakeLabel(Panel2, "Label2", "Tables in the Database", QRect(224, 4, 110, 13), kAqua);

  ListBox1 = new ui::ListBox(Panel2, 13);
  ListBox1->setObjectName("ListBox1");
  ListBox1->setGeometry(20, 20, 181, 133);
  ListBox1->setEnabled(false);

  ListBox2 = new ui::ListBox(Panel2, 13);
  ListBox2->setObjectName("ListBox2");
  ListBox2->setGeometry(224, 20, 185, 145);

  Label4 = MakeLabel(Panel2, "Label4", "Double-Click to select Database", QRect(22, 152, 179, 13),
                     palette().color(QPalette::WindowText), false);
  Label4->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  Label4->setAutoFillBackground(true);
  {
    QPalette palette = Label4->palette();
    palette.setColor(QPalette::Window, kLightGrey);
    Label4->setPalette(palette);
  }

  Label3 = MakeLabel(Panel2, "Label3", "Table being reindexed", QRect(224, 172, 105, 13), kAqua);
  Label6 = MakeLabel(Panel2, "Label6",
                     "0    -     -     -     -     -     -     -     -   100%",
                     QRect(20, 173, 182, 13), kAqua);

  Panel3 = new ui::Panel(Panel2, kLightGrey, ui::Bevel::kRaised, ui::Bevel::kNone);
  Panel3->setObjectName("Panel3");
  Panel3->setGeometry(20, 190, 181, 19);
  ProgressBar1 = new QProgressBar(Panel3);
  ProgressBar1->setObjectName("ProgressBar1");
  ProgressBar1->setGeometry(1, 1, 179, 17);
  ProgressBar1->setRange(0, 100);
  ProgressBar1->setValue(0);
  ProgressBar1->setTextVisible(false);

  Edit1 = new QLineEdit(Panel2);
  Edit1->setObjectName("Edit1");
  Edit1->setGeometry(224, 188, 185, 21);
  ui::MarkControl(Edit1);

  Label5 = MakeLabel(Panel2, "Label5", "Destination Directory", QRect(20, 214, 98, 13), kAqua);

  EdtDesDir = new ui::Edit(Panel2);
  EdtDesDir->setObjectName("EdtDesDir");
  EdtDesDir->setGeometry(20, 228, 325, 21);
  EdtDesDir->setEnabled(false);
  EdtDesDir->SetColor(kSilver);

  BtnDesDir = new ui::SpeedButton(Panel2, "DestDir", false);
  BtnDesDir->setObjectName("BtnDesDir");
  BtnDesDir->setGeometry(344, 230, 67, 22);
  BtnDesDir->SetGlyph(app::DestDirGlyph(), 2);
  BtnDesDir->SetSpacing(4);
  BtnDesDir->setEnabled(false);

  // Hints: short part | long part.
  ui::SetHint(BtnIndex, "Regenerate Indexes | Regenerating Index files for dBase or Paradox Tables",
              true);
  ui::SetHint(BtnPack,
              "Packing Tables | \r\nRemove deleted records from dBase Tables, or packing Paradox "
              "Tables",
              true);
  ui::SetHint(BtnBackup,
              "BackUp Tables|Duplicates all tables in the selected Database to a destination "
              "directory",
              false);
  ui::SetHint(BtnStart, "Start | OK to proceed with backup, re-indexing or packing tables", true);
  ui::SetHint(BtnAbout, "Help |Overview and usage of Tablesmith", true);
  ui::SetHint(BtnClose, "Quit | Close the program and exit", true);
  ui::SetHint(BtnDesDir, "DestinationDir |To activate Broese For Folder Dialog", true);
  ui::SetHint(ListBox1, "Double-Click to\rSelect Database|Double-Click to select Database Alias",
              true);
  ui::SetHint(EdtDesDir, "Destination Directory|The Path of Destination Directory", true);
  ui::SetHint(ProgressBar1, "ProgressBar|ProgressBar", false);
  ui::MarkControl(ListBox2);
  ui::MarkControl(Panel1);
  ui::MarkControl(Panel2);
  ui::MarkControl(Panel3);

  // Tab order: ListBox1, ListBox2, Edit1, EdtDesDir; nothing else takes focus.
  for (QWidget* widget : findChildren<QWidget*>()) widget->setFocusPolicy(Qt::NoFocus);
  for (QWidget* widget : std::initializer_list<QWidget*>{ListBox1, ListBox2, Edit1, EdtDesDir}) {
    widget->setFocusPolicy(Qt::StrongFocus);
  }
  setTabOrder(ListBox1, ListBox2);
  setTabOrder(ListBox2, Edit1);
  setTabOrder(Edit1, EdtDesDir);

  Connect(BtnIndex, &TDBUtilForm::BtnIndexClick);
  Connect(BtnPack, &TDBUtilForm::BtnPackClick);
  Connect(BtnBackup, &TDBUtilForm::BtnBackupClick);
  Connect(BtnStart, &TDBUtilForm::BtnStartClick);
  Connect(BtnAbout, &TDBUtilForm::BtnAboutClick);
  Connect(BtnClose, &TDBUtilForm::BtnCloseClick);
  Connect(BtnDesDir, &TDBUtilForm::BtnDesDirClick);
  connect(ListBox1, &ui::ListBox::DoubleClicked, this,
          [this] { ui::Application::Guard([this] { ListBox1DblClick(ListBox1); }); });
}

void TDBUtilForm::Connect(ui::SpeedButton* button, void (TDBUtilForm::*handler)(QObject*)) {
  connect(button, &QToolButton::clicked, this, [this, button, handler] {
    ui::Application::Guard([this, button, handler] { (this->*handler)(button); });
  });
}

void TDBUtilForm::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // Panel1 is aligned to the top, StatusBar1 to the bottom, Panel2 fills the rest.
  Panel1->setGeometry(0, 0, width(), kTopPanelHeight);
  StatusBar1->setGeometry(0, height() - kStatusBarHeight, width(), kStatusBarHeight);
  Panel2->setGeometry(0, kTopPanelHeight, width(),
                      height() - kTopPanelHeight - kStatusBarHeight);
}

void TDBUtilForm::CenterOnScreen() {
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    move(area.center() - QPoint(width() / 2, height() / 2));
  }
}

bool TDBUtilForm::event(QEvent* event) {
  if (event->type() == QEvent::WindowActivate && !activated_) {
    activated_ = true;
    ListBox2->setFocus();
    // Runs after the activation has been delivered, so that its warning box
    // opens in front of a window that is already shown and focused.
    QTimer::singleShot(0, this, [this] { ui::Application::Guard([this] { FormActivate(this); }); });
  }
  return QWidget::event(event);
}

void TDBUtilForm::closeEvent(QCloseEvent* event) {
  if (running_) {
    // A run is on the stack: the window closes when it returns.
    close_pending_ = true;
    event->ignore();
    return;
  }
  QWidget::closeEvent(event);
}

void TDBUtilForm::FormActivate(QObject* /*sender*/) {
  BtnStart->setEnabled(false);
  FBackup = 0;
  FReindex = 0;
  FPack = 0;
  Edit1->clear();
  Label3->SetCaption("Table being re-indexed");
  ListBox1->clear();
  for (const std::string& alias : data::Session::Default().GetAliasNames()) {
    ListBox1->addItem(QString::fromStdString(alias));
  }
  if (ListBox1->count() > 0) ListBox1->setCurrentRow(0);
  if (ui::Application* app = ui::Application::Instance()) {
    app->SetOnHint([this, app] { DisplayHint(app); });
  }
  FDirDialog = std::make_unique<TDirDialog>();
  ui::MessageDlg(
      "It is highly recommended that you should make\rbackup copies of your tables, before "
      "proceed\rwith re-generating indexes or packing tables",
      ui::MsgDlgType::mtWarning, ui::MsgDlgButtons::mbOK);
}

void TDBUtilForm::DisplayHint(QObject* /*sender*/) {
  ui::Application* app = ui::Application::Instance();
  StatusBar1->SetSimpleText(app != nullptr ? ui::GetLongHint(app->Hint()) : QString());
}

void TDBUtilForm::BtnCloseClick(QObject* /*sender*/) { close(); }

void TDBUtilForm::BtnAboutClick(QObject* /*sender*/) {
  if (about_ == nullptr) return;
  if (auto* dialog = qobject_cast<QDialog*>(about_)) dialog->exec();
}

void TDBUtilForm::BtnIndexClick(QObject* /*sender*/) {
  FReindex = 1;
  FBackup = 0;
  FPack = 0;
  UpdateControls();
}

void TDBUtilForm::BtnPackClick(QObject* /*sender*/) {
  FPack = 1;
  FBackup = 0;
  FReindex = 0;
  UpdateControls();
}

void TDBUtilForm::BtnBackupClick(QObject* /*sender*/) {
  FBackup = 1;
  FPack = 0;
  FReindex = 0;
  UpdateControls();
}

void TDBUtilForm::UpdateControls() {
  const bool listed = TablesListed();
  if (FBackup == 1) {
    FPack = 0;
    FReindex = 0;
    Label3->SetCaption("Table being copied");
    EdtDesDir->setEnabled(listed);
    if (EdtDesDir->isEnabled()) EdtDesDir->SetColor(kWhite);
    EdtDesDir->clear();
  } else {
    EdtDesDir->setEnabled(false);
    EdtDesDir->SetColor(kSilver);
    EdtDesDir->clear();
  }
  if (FPack == 1) {
    FReindex = 0;
    FBackup = 0;
    Label3->SetCaption("Table being packed");
    EdtDesDir->setEnabled(false);
    EdtDesDir->SetColor(kSilver);
    EdtDesDir->clear();
  }
  if (FReindex == 1) {
    FPack = 0;
    FBackup = 0;
    Label3->SetCaption("Table being re-indexed");
    EdtDesDir->setEnabled(false);
    EdtDesDir->SetColor(kSilver);
    EdtDesDir->clear();
  }
  BtnDesDir->setEnabled(FBackup == 1 && listed);
  BtnBackup->SetDown(FBackup == 1);
  BtnPack->SetDown(FPack == 1);
  BtnIndex->SetDown(FReindex == 1);
  const bool mode_set = FBackup == 1 || FPack == 1 || FReindex == 1;
  BtnStart->setEnabled(listed && mode_set);
  ListBox1->setEnabled(mode_set);
}

void TDBUtilForm::ListBox1DblClick(QObject* /*sender*/) {
  // A run owns Database1, Table1 and FTableList until it returns.
  if (running_) return;
  Database1->Close();
  ListBox2->clear();
  Edit1->clear();
  if (!ListBox1->HasSelection()) return;  // no aliases: nothing to select
  const QString alias = ListBox1->SelectedText();
  Database1->SetAliasName(alias.toStdString());
  FTableList = std::make_unique<std::vector<std::string>>();
  *FTableList = data::Session::Default().GetTableNames(Database1->AliasName(), "", true, false);
  for (const std::string& name : *FTableList) ListBox2->addItem(QString::fromStdString(name));
  UpdateControls();
}

void TDBUtilForm::BtnStartClick(QObject* /*sender*/) {
  if (running_) return;
  if (FBackup != 0 && EdtDesDir->text().isEmpty()) {
    ui::MessageDlg("No Destination Directory specified", ui::MsgDlgType::mtWarning,
                   ui::MsgDlgButtons::mbOK);
    return;
  }
  Edit1->clear();
  ListBox1->setEnabled(false);
  BtnStart->setEnabled(false);
  Table1->Close();
  // The alias whose tables are listed, even if the selection has moved since.
  const std::string alias = Database1->AliasName();
  Database1->SetDatabaseName(alias);
  Table1->SetDatabaseName(alias);

  running_ = true;
  // Also on the way out of a failed run: the window is free again, and an
  // Exit asked for during the run takes effect now.
  struct RunScope {
    TDBUtilForm* form;
    ~RunScope() {
      form->running_ = false;
      if (form->close_pending_) QTimer::singleShot(0, form, &QWidget::close);
    }
  } scope{this};
  if (FReindex == 1) {
    PackTables(0);
  } else if (FPack == 1) {
    PackTables(1);
  } else if (FBackup == 1) {
    BackupTables();
  }
  ListBox2->clear();
}

namespace {

// The window as the runs see it.
class WindowRunHost : public maintenance::RunHost {
 public:
  explicit WindowRunHost(TDBUtilForm& form) : form_(form) {}

  void SetText(const std::string& text) override {
    form_.Edit1->setText(QString::fromStdString(text));
  }
  void SetProgress(int position) override { form_.ProgressBar1->setValue(position); }
  bool Ask(const std::string& question) override {
    return ui::MessageDlg(QString::fromStdString(question), ui::MsgDlgType::mtConfirmation,
                          ui::MsgDlgButtons::mbYesNo) == ui::ModalResult::mrYes;
  }
  void ShowMessage(maintenance::MessageKind kind, const std::string& text) override {
    ui::MessageDlg(QString::fromStdString(text),
                   kind == maintenance::MessageKind::kError ? ui::MsgDlgType::mtError
                                                            : ui::MsgDlgType::mtInformation,
                   ui::MsgDlgButtons::mbOK);
  }
  void ProcessMessages() override {
    if (ui::Application* app = ui::Application::Instance()) app->ProcessMessages();
  }
  std::string PrepareDestination() override {
    form_.EdtDesDir->setEnabled(true);
    form_.EdtDesDir->setFocus();
    return form_.EdtDesDir->text().toStdString();
  }
  void UpdateControls() override { form_.UpdateControls(); }
  bool StopRequested() override { return form_.ClosePending(); }
  // The operation runs on a thread of its own while the window goes on
  // painting and answering the window system; clicks and keys wait for its
  // end, so the run's controls and order stay as they are.
  void Work(const std::function<void()>& operation) override {
    QEventLoop loop;
    std::exception_ptr failure;
    std::thread worker([&] {
      try {
        operation();
      } catch (...) {
        failure = std::current_exception();
      }
      QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    loop.exec(QEventLoop::ExcludeUserInputEvents);
    worker.join();
    if (failure) std::rethrow_exception(failure);
  }

 private:
  TDBUtilForm& form_;
};

}  // namespace

void TDBUtilForm::PackTables(std::uint8_t pack) {
  WindowRunHost host(*this);
  maintenance::RunState state{*Database1, *Table1, FTableList, FPack, FReindex, FBackup};
  maintenance::PackTables(host, state, pack);
}

void TDBUtilForm::BackupTables() {
  WindowRunHost host(*this);
  maintenance::RunState state{*Database1, *Table1, FTableList, FPack, FReindex, FBackup};
  maintenance::BackupTables(host, state);
}

void TDBUtilForm::BtnDesDirClick(QObject* /*sender*/) {
  FDirDialog->FTitle = "Select Destination Directory for copying Tables";
  if (FDirDialog->Execute()) EdtDesDir->setText(FDirDialog->FDirectory);
}

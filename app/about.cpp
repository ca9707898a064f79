#include "app/about.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QPushButton>
#include <QScreen>

#include "app/pictures.h"
#include "platform/ui/application.h"

#ifndef TABLESMITH_VERSION
#define TABLESMITH_VERSION "1.0.0"
#endif
#ifndef TABLESMITH_BUILD_DATE
#define TABLESMITH_BUILD_DATE ""
#endif

namespace {

constexpr int kTopHeight = 41;
constexpr int kBottomHeight = 46;

QLabel* MakeLabel(QWidget* parent, const char* name, const QString& text, const QRect& place,
                  bool fixed) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(name);
  label->setGeometry(place);
  label->setWordWrap(fixed);
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  return label;
}

QFont MakeFont(const char* family, int pixel_size, bool bold) {
  QFont font{QString::fromLatin1(family)};
  font.setPixelSize(pixel_size);
  font.setBold(bold);
  return font;
}

}  // namespace

QString BuildLine() {
  const QString date = QStringLiteral(TABLESMITH_BUILD_DATE);
  return date.isEmpty() ? QStringLiteral("Release " TABLESMITH_VERSION)
                        : QStringLiteral("Built ") + date;
}

TFrmAbout::TFrmAbout(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint) {
  setObjectName("FrmAbout");
  setWindowTitle("About Tablesmith");
  setWindowIcon(app::ProgramIcon());
  setModal(true);
  resize(322, 298);

  Panel1 = new ui::Panel(this, palette().color(QPalette::Window), ui::Bevel::kRaised,
                         ui::Bevel::kNone);
  Panel1->setObjectName("Panel1");
  Label1 = MakeLabel(Panel1, "Label1", "Tablesmith", QRect(16, 4, 112, 31), false);
  Label1->setFont(MakeFont("Times New Roman", 27, true));
  {
    QPalette palette = Label1->palette();
    palette.setColor(QPalette::WindowText, QColor(0, 0, 255));
    Label1->setPalette(palette);
  }
  Label2 = MakeLabel(Panel1, "Label2", "Version 1.00", QRect(132, 16, 71, 15), false);
  Label2->setFont(MakeFont("Times New Roman", 13, true));
  Label3 = MakeLabel(Panel1, "Label3", BuildLine(), QRect(212, 16, 97, 14), false);
  Label3->setFont(MakeFont("Arial", 11, false));
  // Label1 and Label2 size themselves to their one-line texts; Label2 and
  // Label3 move right where the texts need more room.
  for (QLabel* label : {Label1, Label2, Label3}) label->adjustSize();
  Label2->move(std::max(132, Label1->x() + Label1->width() + 4), Label2->y());
  Label3->move(std::max(212, Label2->x() + Label2->width() + 8), Label3->y());

  Panel2 = new ui::Panel(this, QColor(255, 255, 255), ui::Bevel::kRaised, ui::Bevel::kLowered);
  Panel2->setObjectName("Panel2");
  Label4 = MakeLabel(Panel2, "Label4",
                     "Tablesmith is a database utility, that shows how to work directly with BDE "
                     "to perform packing and regenerating indexes of dBASE / Paradox tables. It "
                     "can also backup tables with index files of the selected Database.",
                     QRect(16, 8, 293, 53), true);
  Label5 = MakeLabel(Panel2, "Label5", "Usage", QRect(16, 64, 37, 13), false);
  {
    QFont font = Label5->font();
    font.setBold(true);
    Label5->setFont(font);
    Label5->adjustSize();
  }
  Label6 = MakeLabel(Panel2, "Label6",
                     "(1)  Select your required function by clicking  'Index' ,  'Pack' or "
                     "'Backup' button. ",
                     QRect(16, 80, 289, 29), true);
  Label7 = MakeLabel(Panel2, "Label7",
                     "(2)  In the Database Alias Names box, double-click the database you want;",
                     QRect(16, 112, 289, 29), true);
  Label9 = MakeLabel(Panel2, "Label9",
                     "(3)  If backup tables, enter the destination directory path into "
                     "Destination Directory Edit, or click DestDir button to activate Browse For "
                     "Folder Dialog for selecting directory;",
                     QRect(16, 144, 293, 41), true);
  Label10 = MakeLabel(Panel2, "Label10", "(4)  Click Start button to proceed.",
                      QRect(16, 188, 285, 17), true);

  Panel3 = new ui::Panel(this, palette().color(QPalette::Window), ui::Bevel::kRaised,
                         ui::Bevel::kNone);
  Panel3->setObjectName("Panel3");
  BitBtn1 = new QPushButton(QIcon(app::OkGlyph()), "OK", Panel3);
  BitBtn1->setObjectName("BitBtn1");
  BitBtn1->setGeometry(232, 12, 75, 25);
  BitBtn1->setDefault(true);
  BitBtn1->setAutoDefault(true);
  Panel4 = new ui::Panel(Panel3, QColor(192, 192, 192), ui::Bevel::kRaised, ui::Bevel::kLowered);
  Panel4->setObjectName("Panel4");
  Panel4->setGeometry(1, 1, 216, 44);
  Label8 = MakeLabel(Panel4, "Label8", "", QRect(6, 2, 203, 40), true);

  for (QWidget* widget : findChildren<QWidget*>()) widget->setFocusPolicy(Qt::NoFocus);
  BitBtn1->setFocusPolicy(Qt::StrongFocus);

  connect(BitBtn1, &QPushButton::clicked, this,
          [this] { ui::Application::Guard([this] { BitBtn1Click(BitBtn1); }); });
}

void TFrmAbout::BitBtn1Click(QObject* /*sender*/) { accept(); }

void TFrmAbout::keyPressEvent(QKeyEvent* event) {
  // OK is not a cancel button: Esc leaves the window open.
  if (event->matches(QKeySequence::Cancel)) {
    event->accept();
    return;
  }
  QDialog::keyPressEvent(event);
}

void TFrmAbout::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  Panel1->setGeometry(0, 0, width(), kTopHeight);
  Panel3->setGeometry(0, height() - kBottomHeight, width(), kBottomHeight);
  Panel2->setGeometry(0, kTopHeight, width(), height() - kTopHeight - kBottomHeight);
}

void TFrmAbout::showEvent(QShowEvent* event) {
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    move(screen->availableGeometry().center() - QPoint(width() / 2, height() / 2));
  }
  BitBtn1->setFocus();
  QDialog::showEvent(event);
}

#include <QApplication>
#include <QCursor>
#include <QFontMetrics>
#include <QTest>
#include <QToolTip>
#include <gtest/gtest.h>

#include <memory>

#include "app/dbutil_main.h"
#include "app/fonts.h"
#include "app/tests/gui_test_support.h"
#include "engine/engine.h"
#include "platform/ui/application.h"

namespace {

const QColor kSilver(192, 192, 192);
const QColor kWhite(255, 255, 255);

// The window with the runs replaced by a recorder of the hand-over.
class RecordingForm : public TDBUtilForm {
 public:
  struct Call {
    std::string run;  // "pack 0", "pack 1" or "backup"
    bool list_enabled;
    bool start_enabled;
    bool table_active;
    QString edit1;
    std::string database_name;
    std::string table_database_name;
    std::vector<std::string> tables;
  };
  std::vector<Call> calls;

  // Hands each run over to the real one after recording it.
  bool run_for_real = false;

  void PackTables(std::uint8_t pack) override {
    Record(pack == 1 ? "pack 1" : "pack 0");
    if (run_for_real) TDBUtilForm::PackTables(pack);
  }
  void BackupTables() override {
    Record("backup");
    if (run_for_real) TDBUtilForm::BackupTables();
  }

 private:
  void Record(const std::string& run) {
    calls.push_back({run, ListBox1->isEnabled(), BtnStart->isEnabled(), Table1->Active(),
                     Edit1->text(), Database1->DatabaseName(), Table1->DatabaseName(),
                     TableList() != nullptr ? *TableList() : std::vector<std::string>{}});
  }
};

class MainWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(dir_.Path() / "demo");
    std::filesystem::create_directory(dir_.Path() / "empty");
    test::WriteSmallDbase(dir_.Path() / "demo" / "PARTS.DBF");
    test::WriteSmallDbase(dir_.Path() / "demo" / "orders.dbf");
    test::UseAliases(dir_.Path(), "[DEMO]\nPATH=" + (dir_.Path() / "demo").string() +
                                      "\n[EMPTY]\nPATH=" + (dir_.Path() / "empty").string() +
                                      "\n[GONE]\nPATH=" + (dir_.Path() / "gone").string() + "\n");
  }

  void TearDown() override {
    form_.reset();
    QApplication::processEvents();
  }

  // Shows the window and closes its activation warning.
  RecordingForm& Show() {
    const std::size_t boxes_before = answerer_.Seen().size();
    form_ = std::make_unique<RecordingForm>();
    form_->CenterOnScreen();
    form_->show();
    EXPECT_TRUE(QTest::qWaitForWindowActive(form_.get()));
    EXPECT_TRUE(QTest::qWaitFor([&] { return answerer_.Seen().size() == boxes_before + 1; }));
    EXPECT_TRUE(QTest::qWaitFor([&] { return QApplication::activeModalWidget() == nullptr; }));
    return *form_;
  }

  void Click(ui::SpeedButton* button) {
    QTest::mouseClick(button, Qt::LeftButton, Qt::NoModifier, button->rect().center());
  }

  // Press, release, double-click, release on the alias at `row`.
  void DoubleClickAlias(int row) {
    ui::ListBox* list = form_->ListBox1;
    const QPoint point = list->visualItemRect(list->item(row)).center();
    QWidget* viewport = list->viewport();
    QTest::mousePress(viewport, Qt::LeftButton, Qt::NoModifier, point);
    QTest::mouseRelease(viewport, Qt::LeftButton, Qt::NoModifier, point);
    QTest::mouseDClick(viewport, Qt::LeftButton, Qt::NoModifier, point);
    QTest::mouseRelease(viewport, Qt::LeftButton, Qt::NoModifier, point);
  }

  // Moves the pointer over `widget` and lets the application look for the hint.
  QString StatusAt(QWidget* widget, QPoint point = QPoint(-1, -1)) {
    if (point.x() < 0) point = widget->rect().center();
    QCursor::setPos(widget->mapToGlobal(point));
    ui::Application::Instance()->UpdateHint();
    return form_->StatusBar1->SimpleText();
  }

  test::TempDir dir_;
  test::BoxAnswerer answerer_;
  std::unique_ptr<RecordingForm> form_;
};

TEST_F(MainWindowTest, WindowHasItsCaptionSizeAndControls) {
  RecordingForm& form = Show();
  EXPECT_EQ(form.windowTitle(), "Tablesmith  (Pack, Reindex or Backup Database Tables )");
  EXPECT_EQ(form.size(), QSize(428, 326));
  EXPECT_FALSE(form.windowFlags() & Qt::WindowMaximizeButtonHint);
  EXPECT_TRUE(form.windowFlags() & Qt::WindowMinimizeButtonHint);

  struct Place {
    const char* name;
    QRect rect;
    QString caption;
  };
  const std::vector<Place> places = {
      {"Panel1", {0, 0, 428, 41}, ""},
      {"BtnIndex", {12, 8, 63, 25}, "Index"},
      {"BtnPack", {80, 8, 63, 25}, "Pack"},
      {"BtnBackup", {148, 8, 63, 25}, "Backup"},
      {"BtnStart", {216, 8, 63, 25}, "Start"},
      {"BtnAbout", {284, 8, 63, 25}, "Help"},
      {"BtnClose", {352, 8, 63, 25}, "Exit"},
      {"StatusBar1", {0, 307, 428, 19}, ""},
      {"Panel2", {0, 41, 428, 266}, ""},
      {"Label1", {20, 4, 107, 13}, "Database Alias Names"},
      {"Label2", {224, 4, 110, 13}, "Tables in the Database"},
      {"ListBox1", {20, 20, 181, 133}, ""},
      {"ListBox2", {224, 20, 185, 145}, ""},
      {"Label4", {22, 152, 179, 13}, "Double-Click to select Database"},
      {"Label3", {224, 172, 105, 13}, "Table being re-indexed"},
      {"Label6", {20, 173, 182, 13}, "0    -     -     -     -     -     -     -     -   100%"},
      {"Panel3", {20, 190, 181, 19}, ""},
      {"ProgressBar1", {1, 1, 179, 17}, ""},
      {"Edit1", {224, 188, 185, 21}, ""},
      {"Label5", {20, 214, 98, 13}, "Destination Directory"},
      {"EdtDesDir", {20, 228, 325, 21}, ""},
      {"BtnDesDir", {344, 230, 67, 22}, "DestDir"},
  };
  for (const Place& place : places) {
    SCOPED_TRACE(place.name);
    auto* widget = form.findChild<QWidget*>(place.name);
    ASSERT_NE(widget, nullptr);
    if (auto* label = qobject_cast<ui::Label*>(widget); label != nullptr && label != form.Label4) {
      // Auto-sized: the place is fixed, the size follows the caption and font.
      EXPECT_EQ(widget->pos(), place.rect.topLeft());
      EXPECT_NEAR(widget->width(), place.rect.width(), 6);
      EXPECT_EQ(widget->height(), place.rect.height());
    } else {
      EXPECT_EQ(widget->geometry(), place.rect);
    }
    if (auto* label = qobject_cast<QLabel*>(widget)) {
      EXPECT_EQ(label->text(), place.caption);
    }
    if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
      EXPECT_EQ(button->text(), place.caption);
    }
  }

  EXPECT_EQ(form.Panel1->Color(), kSilver);
  EXPECT_EQ(form.Panel2->Color(), QColor(128, 128, 128));
  EXPECT_EQ(form.Panel3->Color(), QColor(223, 223, 223));
  for (QLabel* label : {form.Label1, form.Label2, form.Label3, form.Label5, form.Label6}) {
    EXPECT_EQ(label->palette().color(QPalette::WindowText), QColor(0, 255, 255));
  }
  EXPECT_EQ(form.Label4->palette().color(QPalette::Window), QColor(223, 223, 223));
  EXPECT_EQ(form.ProgressBar1->minimum(), 0);
  EXPECT_EQ(form.ProgressBar1->maximum(), 100);

  // Tab order: ListBox1, ListBox2, Edit1, EdtDesDir; nothing else takes the focus.
  QStringList tab_order;
  QWidget* widget = form.ListBox1;
  do {
    if (widget->focusPolicy() & Qt::TabFocus) tab_order << widget->objectName();
    widget = widget->nextInFocusChain();
  } while (widget != form.ListBox1);
  EXPECT_EQ(tab_order, QStringList({"ListBox1", "ListBox2", "Edit1", "EdtDesDir"}));
  for (QWidget* widget : {static_cast<QWidget*>(form.BtnPack), static_cast<QWidget*>(form.Panel2),
                          static_cast<QWidget*>(form.ProgressBar1)}) {
    EXPECT_EQ(widget->focusPolicy(), Qt::NoFocus);
  }
}

TEST_F(MainWindowTest, NoCaptionIsClippedWithEitherFont) {
  RecordingForm& form = Show();
  const QFont window_font = app::LoadWindowFont();
  EXPECT_EQ(window_font.family(), "MS Sans Serif");
  EXPECT_EQ(window_font.pixelSize(), 11);
  for (const QFont& font : {window_font, app::LoadWindowFont(QStringList())}) {
    SCOPED_TRACE(font.family().toStdString());
    form.setFont(font);
    const QFontMetrics metrics(font);
    for (QLabel* label : form.findChildren<QLabel*>()) {
      SCOPED_TRACE(label->objectName().toStdString());
      if (label->text().isEmpty()) continue;
      EXPECT_LE(metrics.horizontalAdvance(label->text()), label->width());
      EXPECT_LE(metrics.height(), label->height() + 2);
    }
    // Auto-sized labels never run into their neighbours.
    EXPECT_LT(form.Label6->geometry().right(), form.Label3->x());
    EXPECT_LT(form.Label6->geometry().right(), form.ListBox2->x());
    EXPECT_LE(form.Label3->geometry().right(), form.Panel2->width());
    for (ui::SpeedButton* button : form.findChildren<ui::SpeedButton*>()) {
      SCOPED_TRACE(button->objectName().toStdString());
      EXPECT_LE(metrics.horizontalAdvance(button->text()) + 20, button->width());
    }
  }
}

TEST_F(MainWindowTest, ActivationFillsAliasesSelectsFirstAndWarnsOnce) {
  RecordingForm& form = Show();
  ASSERT_EQ(answerer_.Seen().size(), 1u);
  EXPECT_EQ(answerer_.Seen()[0].caption, "Warning");
  EXPECT_EQ(answerer_.Seen()[0].text,
            "It is highly recommended that you should make\rbackup copies of your tables, before "
            "proceed\rwith re-generating indexes or packing tables");
  EXPECT_EQ(form.ListBox1->Items(), QStringList({"DEMO", "EMPTY", "GONE"}));
  EXPECT_EQ(form.ListBox1->SelectedText(), "DEMO");
  EXPECT_EQ(form.Label3->text(), "Table being re-indexed");
  EXPECT_NE(form.DirDialog(), nullptr);
  // Nothing else follows the mode rules yet.
  EXPECT_FALSE(form.ListBox1->isEnabled());
  EXPECT_FALSE(form.BtnStart->isEnabled());
  EXPECT_FALSE(form.BtnIndex->Down() || form.BtnPack->Down() || form.BtnBackup->Down());

  // Losing and regaining the focus, and closing other boxes, does not warn again.
  Click(form.BtnStart);  // disabled: nothing
  form.activateWindow();
  QWidget other;
  other.show();
  other.activateWindow();
  QTest::qWait(20);
  form.activateWindow();
  EXPECT_TRUE(QTest::qWaitForWindowActive(&form));
  QTest::qWait(50);
  EXPECT_EQ(answerer_.Seen().size(), 1u);
}

TEST_F(MainWindowTest, NoAliasesLeavesListEmptyAndStillWarns) {
  test::UseAliases(dir_.Path(), "; nothing configured\n");
  RecordingForm& form = Show();
  EXPECT_EQ(form.ListBox1->count(), 0);
  EXPECT_FALSE(form.ListBox1->HasSelection());
  EXPECT_EQ(answerer_.Seen().size(), 1u);

  // A double-click with nothing listed does nothing further.
  Click(form.BtnPack);
  QTest::mouseDClick(form.ListBox1->viewport(), Qt::LeftButton);
  EXPECT_EQ(form.TableList(), nullptr);
  EXPECT_FALSE(form.BtnStart->isEnabled());
}

TEST_F(MainWindowTest, MalformedConfigurationShowsFileAndLineAndStopsActivation) {
  test::UseAliases(dir_.Path(), "[DEMO]\nPATH=/tmp\nthis line is wrong\n");
  form_ = std::make_unique<RecordingForm>();
  form_->show();
  ASSERT_TRUE(QTest::qWaitFor([&] { return answerer_.Seen().size() == 1; }));
  const test::SeenBox& box = answerer_.Seen()[0];
  EXPECT_EQ(box.caption, "Tablesmith - Database Utility");
  EXPECT_TRUE(box.text.contains("engine.ini")) << box.text.toStdString();
  EXPECT_TRUE(box.text.contains("line 3")) << box.text.toStdString();
  QTest::qWait(50);
  // Stopped after filling the list: no folder browser object, no warning, no hints.
  EXPECT_EQ(answerer_.Seen().size(), 1u);
  EXPECT_EQ(form_->DirDialog(), nullptr);
  EXPECT_EQ(StatusAt(form_->BtnBackup), "");
  // The window stays usable.
  Click(form_->BtnBackup);
  EXPECT_TRUE(form_->BtnBackup->Down());
  EXPECT_TRUE(form_->ListBox1->isEnabled());
}

// One row of the resulting-states table.
struct StateRow {
  const char* mode;  // "none", "Index", "Pack", "Backup"
  bool tables;
  const char* label3;  // nullptr: unchanged
  bool dest_enabled;
  QColor dest_color;
  bool dest_dir;
  bool index_down, pack_down, backup_down;
  bool start;
  bool list;
};

TEST_F(MainWindowTest, ModeButtonsAndAliasesGiveEveryResultingState) {
  const std::vector<StateRow> rows = {
      {"Index", false, "Table being re-indexed", false, kSilver, false, true, false, false, false, true},
      {"Index", true, "Table being re-indexed", false, kSilver, false, true, false, false, true, true},
      {"Pack", false, "Table being packed", false, kSilver, false, false, true, false, false, true},
      {"Pack", true, "Table being packed", false, kSilver, false, false, true, false, true, true},
      {"Backup", false, "Table being copied", false, kSilver, false, false, false, true, false, true},
      {"Backup", true, "Table being copied", true, kWhite, true, false, false, true, true, true},
  };
  RecordingForm& form = Show();
  for (const StateRow& row : rows) {
    SCOPED_TRACE(std::string(row.mode) + (row.tables ? " with tables" : " without tables"));
    // Start from a fresh selection: EMPTY lists nothing, DEMO lists two tables.
    Click(form.BtnPack);
    DoubleClickAlias(row.tables ? 0 : 1);
    ASSERT_EQ(form.ListBox2->count() > 0, row.tables);
    ui::SpeedButton* button = std::string(row.mode) == "Index"  ? form.BtnIndex
                              : std::string(row.mode) == "Pack" ? form.BtnPack
                                                                : form.BtnBackup;
    form.EdtDesDir->setText("typed");
    Click(button);
    EXPECT_EQ(form.Label3->text(), row.label3);
    EXPECT_EQ(form.EdtDesDir->isEnabled(), row.dest_enabled);
    EXPECT_EQ(form.EdtDesDir->Color(), row.dest_color);
    EXPECT_EQ(form.EdtDesDir->text(), "");
    EXPECT_EQ(form.BtnDesDir->isEnabled(), row.dest_dir);
    EXPECT_EQ(form.BtnIndex->Down(), row.index_down);
    EXPECT_EQ(form.BtnPack->Down(), row.pack_down);
    EXPECT_EQ(form.BtnBackup->Down(), row.backup_down);
    EXPECT_EQ(form.BtnStart->isEnabled(), row.start);
    EXPECT_EQ(form.ListBox1->isEnabled(), row.list);
    // Exactly one mode flag.
    EXPECT_EQ(form.Reindex() + form.Pack() + form.Backup(), 1);
  }
}

TEST_F(MainWindowTest, AfterARunThatClearsItsModeTheWindowIsIdle) {
  RecordingForm& form = Show();
  form.run_for_real = true;
  const std::filesystem::path copies = dir_.Path() / "copies";
  std::filesystem::create_directory(copies);
  Click(form.BtnBackup);
  DoubleClickAlias(0);
  form.EdtDesDir->setText(QString::fromStdString(copies.string()));
  Click(form.BtnStart);
  ASSERT_EQ(form.calls.size(), 1u);
  EXPECT_EQ(form.Edit1->text(), "All Tables copied");
  EXPECT_EQ(answerer_.Seen().size(), 1u);  // the activation's warning only
  EXPECT_TRUE(std::filesystem::exists(copies / "PARTS.DBF"));
  // The "none" row: Label3 unchanged, everything else off.
  EXPECT_EQ(form.Label3->text(), "Table being copied");
  EXPECT_FALSE(form.EdtDesDir->isEnabled());
  EXPECT_EQ(form.EdtDesDir->Color(), kSilver);
  EXPECT_EQ(form.EdtDesDir->text(), "");
  EXPECT_FALSE(form.BtnDesDir->isEnabled());
  EXPECT_FALSE(form.BtnIndex->Down() || form.BtnPack->Down() || form.BtnBackup->Down());
  EXPECT_FALSE(form.BtnStart->isEnabled());
  EXPECT_FALSE(form.ListBox1->isEnabled());
  EXPECT_EQ(form.ListBox2->count(), 0);
  EXPECT_EQ(form.TableList(), nullptr);
}

TEST_F(MainWindowTest, ClickingTheCurrentModeKeepsItAndEmptiesTheDestination) {
  RecordingForm& form = Show();
  Click(form.BtnBackup);
  DoubleClickAlias(0);
  form.EdtDesDir->setText("/somewhere");
  Click(form.BtnBackup);
  EXPECT_TRUE(form.BtnBackup->Down());
  EXPECT_EQ(form.Backup(), 1);
  EXPECT_EQ(form.EdtDesDir->text(), "");

  // Switching from Backup with tables to Pack.
  form.EdtDesDir->setText("/somewhere");
  Click(form.BtnPack);
  EXPECT_FALSE(form.EdtDesDir->isEnabled());
  EXPECT_EQ(form.EdtDesDir->Color(), kSilver);
  EXPECT_EQ(form.EdtDesDir->text(), "");
  EXPECT_FALSE(form.BtnDesDir->isEnabled());
  EXPECT_TRUE(form.BtnStart->isEnabled());
  EXPECT_FALSE(form.BtnBackup->Down());
  EXPECT_TRUE(form.BtnPack->Down());
}

TEST_F(MainWindowTest, AliasWithoutTablesInBackupKeepsTheWhiteBackground) {
  RecordingForm& form = Show();
  Click(form.BtnBackup);
  DoubleClickAlias(0);
  form.EdtDesDir->setText("/typed");
  DoubleClickAlias(1);
  EXPECT_EQ(form.ListBox2->count(), 0);
  EXPECT_FALSE(form.BtnStart->isEnabled());
  EXPECT_FALSE(form.EdtDesDir->isEnabled());
  EXPECT_EQ(form.EdtDesDir->Color(), kWhite);
  EXPECT_EQ(form.EdtDesDir->text(), "");
}

TEST_F(MainWindowTest, DoubleClickListsTablesAndReplacesTheList) {
  RecordingForm& form = Show();
  Click(form.BtnIndex);
  form.Edit1->setText("old");
  DoubleClickAlias(0);
  EXPECT_EQ(form.ListBox2->Items(), QStringList({"orders.dbf", "PARTS.DBF"}));
  ASSERT_NE(form.TableList(), nullptr);
  EXPECT_EQ(*form.TableList(), std::vector<std::string>({"orders.dbf", "PARTS.DBF"}));
  EXPECT_EQ(form.Edit1->text(), "");
  EXPECT_EQ(form.Database1->AliasName(), "DEMO");
  const test::ReleaseWatch first(form.TableList());
  DoubleClickAlias(1);
  EXPECT_TRUE(first.Released());
  ASSERT_NE(form.TableList(), nullptr);
  EXPECT_TRUE(form.TableList()->empty());
  EXPECT_EQ(form.ListBox2->count(), 0);
}

TEST_F(MainWindowTest, AliasWithMissingDirectoryFailsAfterEmptyingTheList) {
  RecordingForm& form = Show();
  Click(form.BtnPack);
  DoubleClickAlias(0);
  ASSERT_TRUE(form.BtnStart->isEnabled());
  DoubleClickAlias(2);
  ASSERT_TRUE(QTest::qWaitFor([&] { return answerer_.Seen().size() == 2; }));
  const test::SeenBox& box = answerer_.Seen()[1];
  EXPECT_EQ(box.caption, "Tablesmith - Database Utility");
  EXPECT_TRUE(box.text.contains((dir_.Path() / "gone").c_str())) << box.text.toStdString();
  EXPECT_FALSE(form.Database1->Connected());
  EXPECT_EQ(form.Database1->AliasName(), "GONE");
  EXPECT_EQ(form.ListBox2->count(), 0);
  ASSERT_NE(form.TableList(), nullptr);
  EXPECT_TRUE(form.TableList()->empty());
  // The rules were not applied again: Start keeps the previous selection's state.
  EXPECT_TRUE(form.BtnStart->isEnabled());
}

TEST_F(MainWindowTest, StartHandsOverToTheRunOfTheMode) {
  struct Case {
    const char* mode;
    const char* run;
  };
  for (const Case& c : std::vector<Case>{{"Index", "pack 0"}, {"Pack", "pack 1"}, {"Backup", "backup"}}) {
    SCOPED_TRACE(c.mode);
    RecordingForm& form = Show();
    ui::SpeedButton* button = std::string(c.mode) == "Index"  ? form.BtnIndex
                              : std::string(c.mode) == "Pack" ? form.BtnPack
                                                              : form.BtnBackup;
    Click(button);
    DoubleClickAlias(0);
    // Moving the selection after the double-click does not change the alias used.
    form.ListBox1->setCurrentRow(1);
    form.Edit1->setText("left over");
    if (std::string(c.mode) == "Backup") form.EdtDesDir->setText("   ");  // spaces are accepted
    Click(form.BtnStart);
    ASSERT_EQ(form.calls.size(), 1u);
    const RecordingForm::Call& call = form.calls[0];
    EXPECT_EQ(call.run, c.run);
    EXPECT_FALSE(call.list_enabled);
    EXPECT_FALSE(call.start_enabled);
    EXPECT_FALSE(call.table_active);
    EXPECT_EQ(call.edit1, "");
    EXPECT_EQ(call.database_name, "DEMO");
    EXPECT_EQ(call.table_database_name, "DEMO");
    EXPECT_EQ(call.tables, std::vector<std::string>({"orders.dbf", "PARTS.DBF"}));
    EXPECT_EQ(form.ListBox2->count(), 0);
    form_.reset();
    answerer_.SetKey(Qt::Key_Return);
  }
}

TEST_F(MainWindowTest, StartInBackupWithoutDestinationWarnsAndChangesNothing) {
  RecordingForm& form = Show();
  Click(form.BtnBackup);
  DoubleClickAlias(0);
  Click(form.BtnStart);
  ASSERT_TRUE(QTest::qWaitFor([&] { return answerer_.Seen().size() == 2; }));
  EXPECT_EQ(answerer_.Seen()[1].caption, "Warning");
  EXPECT_EQ(answerer_.Seen()[1].text, "No Destination Directory specified");
  EXPECT_TRUE(form.calls.empty());
  EXPECT_TRUE(form.ListBox1->isEnabled());
  EXPECT_TRUE(form.BtnStart->isEnabled());
  EXPECT_EQ(form.ListBox2->count(), 2);
}

TEST_F(MainWindowTest, StatusBarShowsTheLongHintOfTheControlUnderThePointer) {
  RecordingForm& form = Show();
  struct Case {
    QWidget* widget;
    QString status;
    QString tooltip;
  };
  const std::vector<Case> cases = {
      {form.BtnBackup, "Duplicates all tables in the selected Database to a destination directory", ""},
      {form.BtnStart, " OK to proceed with backup, re-indexing or packing tables", "Start "},
      {form.BtnPack, " \r\nRemove deleted records from dBase Tables, or packing Paradox Tables",
       "Packing Tables "},
      {form.ListBox1, "", "Double-Click to\nSelect Database"},  // disabled: its container
      {form.ListBox2, "", ""},
      {form.Edit1, "", ""},
      {form.Label1, "", ""},
      {form.Panel2, "", ""},
      {form.ProgressBar1, "ProgressBar", ""},
      {form.BtnDesDir, "To activate Broese For Folder Dialog", "DestinationDir "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.widget->objectName().toStdString());
    EXPECT_EQ(StatusAt(c.widget), c.status);
    EXPECT_EQ(c.widget->toolTip(), c.tooltip);
  }
  // Once the list is enabled it has its own hint.
  Click(form.BtnIndex);
  EXPECT_EQ(StatusAt(form.ListBox1), "Double-Click to select Database Alias");
  EXPECT_EQ(StatusAt(form.ListBox1->viewport()), "Double-Click to select Database Alias");
}

TEST_F(MainWindowTest, HintsReachNothingBeforeActivation) {
  form_ = std::make_unique<RecordingForm>();
  form_->CenterOnScreen();
  form_->show();
  // Shown, but the activation routine has not run yet: the hint changes and
  // the status bar stays empty.
  ASSERT_EQ(form_->DirDialog(), nullptr);
  for (ui::SpeedButton* control : {form_->BtnStart, form_->BtnBackup}) {
    SCOPED_TRACE(control->objectName().toStdString());
    EXPECT_EQ(StatusAt(control), "");
    EXPECT_EQ(ui::Application::Instance()->Hint(), ui::GetLongHint(ui::HintOf(control)));
  }
  // Once it has run, the next change reaches the status bar.
  ASSERT_TRUE(QTest::qWaitFor([&] { return answerer_.Seen().size() == 1; }));
  ASSERT_NE(form_->DirDialog(), nullptr);
  EXPECT_EQ(StatusAt(form_->BtnStart), " OK to proceed with backup, re-indexing or packing tables");
}

TEST_F(MainWindowTest, ExitAndTheCloseBoxEndTheWindowWithoutAQuestion) {
  RecordingForm& form = Show();
  Click(form.BtnClose);
  EXPECT_TRUE(QTest::qWaitFor([&] { return !form.isVisible(); }));
  EXPECT_EQ(answerer_.Seen().size(), 1u);

  form_.reset();
  RecordingForm& again = Show();
  again.close();
  EXPECT_FALSE(again.isVisible());
  EXPECT_EQ(answerer_.Seen().size(), 2u);
}

}  // namespace

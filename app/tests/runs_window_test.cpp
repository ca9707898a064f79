#include <QApplication>
#include <QTimer>
#include <QTest>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <optional>

#include "app/dbutil_main.h"
#include "app/tests/gui_test_support.h"
#include "engine/engine.h"
#include "engine/testing/writer.h"
#include "maintenance/engine_interface.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// The window driven as a user would, with the real runs and engine.
class RunsWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(dir_.Path() / "db");
    engine::DbaseTableSpec dbase;
    dbase.fields = {{"NAME", 'C', 10, 0}};
    for (int i = 0; i < 20; ++i) dbase.records.push_back({{"n" + std::to_string(i)}, i % 4 == 0});
    ASSERT_TRUE(engine::WriteDbaseTable(*engine::Env::Default(),
                                        (dir_.Path() / "db" / "PEOPLE.DBF").string(), dbase)
                    .IsOk());
    engine::ParadoxTableSpec paradox;
    paradox.fields = {{"Name", engine::ParadoxFieldType::kAlpha, 12}};
    for (int i = 0; i < 30; ++i) paradox.records.push_back({"p" + std::to_string(i)});
    ASSERT_TRUE(engine::WriteParadoxTable(*engine::Env::Default(),
                                          (dir_.Path() / "db" / "places.db").string(), paradox)
                    .IsOk());
    test::UseAliases(dir_.Path(), "[SHOP]\nPATH=" + (dir_.Path() / "db").string() + "\n");
    form_ = std::make_unique<TDBUtilForm>();
    form_->show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(form_.get()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return answerer_.Seen().size() == 1; }));
    ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::activeModalWidget() == nullptr; }));
  }

  void TearDown() override {
    answerer_.SetBeforeAnswer(nullptr);
    form_.reset();
  }

  void Click(QAbstractButton* button) {
    QTest::mouseClick(button, Qt::LeftButton, Qt::NoModifier, button->rect().center());
  }

  void DoubleClickAlias() {
    ui::ListBox* list = form_->ListBox1;
    const QPoint point = list->visualItemRect(list->item(0)).center();
    QTest::mousePress(list->viewport(), Qt::LeftButton, Qt::NoModifier, point);
    QTest::mouseRelease(list->viewport(), Qt::LeftButton, Qt::NoModifier, point);
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, point);
    QTest::mouseRelease(list->viewport(), Qt::LeftButton, Qt::NoModifier, point);
  }

  void ExpectIdle() {
    EXPECT_FALSE(form_->BtnIndex->Down() || form_->BtnPack->Down() || form_->BtnBackup->Down());
    EXPECT_FALSE(form_->ListBox1->isEnabled());
    EXPECT_FALSE(form_->BtnStart->isEnabled());
    EXPECT_EQ(form_->ListBox2->count(), 0);
    EXPECT_EQ(form_->TableList(), nullptr);
    EXPECT_EQ(form_->ProgressBar1->value(), 0);
    EXPECT_FALSE(form_->Running());
  }

  // Checks the controls against the row of the table of resulting states that
  // the mode flags and the table list select.
  void ExpectAStateOfTheTable() {
    const QColor silver(192, 192, 192);
    struct Row {
      std::uint8_t index, pack, backup;
      bool tables;
      const char* label3;  // nullptr: unchanged
      bool dest_enabled;
      std::optional<QColor> dest_color;  // nullopt: unchanged
      bool dest_dir, start, list;
    };
    const std::vector<Row> rows = {
        {0, 0, 0, false, nullptr, false, silver, false, false, false},
        {0, 0, 0, true, nullptr, false, silver, false, false, false},
        {1, 0, 0, false, "Table being re-indexed", false, silver, false, false, true},
        {1, 0, 0, true, "Table being re-indexed", false, silver, false, true, true},
        {0, 1, 0, false, "Table being packed", false, silver, false, false, true},
        {0, 1, 0, true, "Table being packed", false, silver, false, true, true},
        {0, 0, 1, false, "Table being copied", false, std::nullopt, false, false, true},
        {0, 0, 1, true, "Table being copied", true, QColor(255, 255, 255), true, true, true},
    };
    const TDBUtilForm& form = *form_;
    const bool listed = form.ListBox2->count() > 0;
    const auto row = std::find_if(rows.begin(), rows.end(), [&](const Row& r) {
      return r.index == form.Reindex() && r.pack == form.Pack() && r.backup == form.Backup() &&
             r.tables == listed;
    });
    ASSERT_NE(row, rows.end()) << "modes " << int(form.Reindex()) << int(form.Pack())
                               << int(form.Backup());
    if (row->label3 != nullptr) {
      EXPECT_EQ(form.Label3->text(), row->label3);
    }
    EXPECT_EQ(form.EdtDesDir->isEnabled(), row->dest_enabled);
    if (row->dest_color) {
      EXPECT_EQ(form.EdtDesDir->Color(), *row->dest_color);
    }
    EXPECT_EQ(form.EdtDesDir->text(), "");
    EXPECT_EQ(form.BtnDesDir->isEnabled(), row->dest_dir);
    EXPECT_EQ(form.BtnIndex->Down(), row->index == 1);
    EXPECT_EQ(form.BtnPack->Down(), row->pack == 1);
    EXPECT_EQ(form.BtnBackup->Down(), row->backup == 1);
    EXPECT_EQ(form.BtnStart->isEnabled(), row->start);
    EXPECT_EQ(form.ListBox1->isEnabled(), row->list);
  }

  std::vector<QString> Texts() const {
    std::vector<QString> texts;
    for (const test::SeenBox& box : answerer_.Seen()) texts.push_back(box.text);
    return texts;
  }

  test::TempDir dir_;
  test::BoxAnswerer answerer_;
  std::unique_ptr<TDBUtilForm> form_;
};

TEST_F(RunsWindowTest, PackFromTheWindowPacksEveryTableAndReturnsToIdle) {
  Click(form_->BtnPack);
  DoubleClickAlias();
  Click(form_->BtnStart);
  ASSERT_EQ(answerer_.Seen().size(), 2u);
  EXPECT_EQ(answerer_.Seen()[1].caption, "Confirm");
  EXPECT_TRUE(answerer_.Seen()[1].text.startsWith("Tables in Database \"SHOP \""));
  EXPECT_EQ(form_->Edit1->text(), "All Tables packed");
  ExpectIdle();
  EXPECT_EQ(form_->Label3->text(), "Table being packed");

  // Deleted records counted too, the independent reader finds only the 15 live ones.
  const fs::path tool = fs::path(TABLESMITH_SHARED_DIR) / "tools" / "dbf-dump";
  ASSERT_TRUE(fs::exists(tool)) << tool << " is missing; scripts/deps.sh test installs it";
  FILE* pipe = ::popen((tool.string() + " --deleted " +
                        (dir_.Path() / "db" / "PEOPLE.DBF").string()).c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  int lines = 0;
  for (int c; (c = std::fgetc(pipe)) != EOF;) lines += c == '\n';
  EXPECT_EQ(::pclose(pipe), 0);
  EXPECT_EQ(lines, 15);
}

TEST_F(RunsWindowTest, DuringARunTheWindowCannotStartAnotherOrReplaceTheList) {
  Click(form_->BtnIndex);
  DoubleClickAlias();
  const std::vector<std::string> tables = *form_->TableList();
  int nested_checks = 0;
  answerer_.SetBeforeAnswer([&](const test::SeenBox& box) {
    if (!box.text.startsWith("Tables in Database")) return;
    // A mode click enables the list and Start again; neither may act now.
    Click(form_->BtnPack);
    EXPECT_TRUE(form_->BtnStart->isEnabled());
    DoubleClickAlias();
    Click(form_->BtnStart);
    EXPECT_EQ(*form_->TableList(), tables);
    ++nested_checks;
  });
  Click(form_->BtnStart);
  EXPECT_EQ(nested_checks, 1);
  // One batch question only: no run started inside the run.
  int batch_questions = 0;
  for (const QString& text : Texts()) batch_questions += text.startsWith("Tables in Database");
  EXPECT_EQ(batch_questions, 1);
  EXPECT_EQ(form_->Edit1->text(), "Re-generating indexes completed");
  // The end of the run clears every mode, also one clicked meanwhile.
  EXPECT_EQ(form_->Pack(), 0);
  EXPECT_EQ(form_->Reindex(), 0);
}

// A mode button clicked while a run of another mode is in progress.
struct CrossClick {
  const char* run;    // "Index", "Pack" or "Backup"
  const char* click;  // the mode clicked during the run
};

void PrintTo(const CrossClick& c, std::ostream* out) { *out << c.click << " during " << c.run; }

class CrossClickTest : public RunsWindowTest, public ::testing::WithParamInterface<CrossClick> {
 protected:
  ui::SpeedButton* Button(const std::string& mode) const {
    return mode == "Index" ? form_->BtnIndex : mode == "Pack" ? form_->BtnPack : form_->BtnBackup;
  }
};

TEST_P(CrossClickTest, TheRunEndsInAStateOfTheTableAndStartThenRunsNothing) {
  const CrossClick& c = GetParam();
  const fs::path copies = dir_.Path() / "copies";
  fs::create_directory(copies);
  const QString destination = QString::fromStdString(copies.string());
  Click(Button(c.run));
  DoubleClickAlias();
  if (std::string(c.run) == "Backup") QTest::keyClicks(form_->EdtDesDir, destination);
  // Delivered when the run lets pending events through.
  bool clicked = false;
  QMetaObject::invokeMethod(
      form_.get(),
      [&] {
        EXPECT_TRUE(form_->Running());
        Click(Button(c.click));
        clicked = true;
      },
      Qt::QueuedConnection);
  Click(form_->BtnStart);
  ASSERT_TRUE(clicked);
  const std::map<std::string, QString> completion = {{"Index", "Re-generating indexes completed"},
                                                     {"Pack", "All Tables packed"},
                                                     {"Backup", "All Tables copied"}};
  EXPECT_EQ(form_->Edit1->text(), completion.at(c.run));
  ExpectAStateOfTheTable();

  // The user types a destination wherever the window takes one, and presses Start.
  QTest::keyClicks(form_->EdtDesDir, destination);
  Click(form_->BtnStart);
  ExpectAStateOfTheTable();
  ExpectIdle();
  EXPECT_EQ(form_->Reindex() + form_->Pack() + form_->Backup(), 0);
}

INSTANTIATE_TEST_SUITE_P(ModeClickedDuringARun, CrossClickTest,
                         ::testing::Values(CrossClick{"Pack", "Backup"},
                                           CrossClick{"Index", "Backup"},
                                           CrossClick{"Backup", "Pack"},
                                           CrossClick{"Backup", "Index"}),
                         [](const ::testing::TestParamInfo<CrossClick>& info) {
                           return std::string(info.param.click) + "During" + info.param.run;
                         });

TEST_F(RunsWindowTest, ExitDuringARunEndsTheProgramBeforeTheNextTable) {
  Click(form_->BtnPack);
  DoubleClickAlias();
  answerer_.SetKey(Qt::Key_Escape);  // No to the batch question: one question per table
  answerer_.SetBeforeAnswer([&](const test::SeenBox& box) {
    if (box.text.startsWith("Tables in Database")) return;
    answerer_.SetKey(Qt::Key_Return);  // Yes to the table
    if (box.text.contains("\"PEOPLE.DBF\"")) form_->close();
  });
  Click(form_->BtnStart);
  for (const QString& text : Texts()) EXPECT_FALSE(text.contains("\"PLACES.DB\"")) << text.toStdString();
  EXPECT_TRUE(QTest::qWaitFor([&] { return !form_->isVisible(); }));
}

TEST_F(RunsWindowTest, ATableHeldElsewhereLeavesTheRunsStateForAnotherStart) {
  const std::string path = (dir_.Path() / "db" / "PEOPLE.DBF").string();
  const char* argv[] = {"flock", "--exclusive", "--no-fork", path.c_str(), "sleep", "30", nullptr};
  pid_t holder = 0;
  if (::posix_spawnp(&holder, "flock", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
    GTEST_SKIP() << "no flock command";
  }
  QTest::qWait(300);
  Click(form_->BtnBackup);
  DoubleClickAlias();
  form_->EdtDesDir->setText(QString::fromStdString(dir_.Path().string()));
  Click(form_->BtnStart);
  ::kill(holder, SIGTERM);
  ::waitpid(holder, nullptr, 0);

  ASSERT_EQ(answerer_.Seen().size(), 2u);
  EXPECT_EQ(answerer_.Seen()[1].caption, "Tablesmith - Database Utility");
  EXPECT_TRUE(answerer_.Seen()[1].text.contains("busy")) << answerer_.Seen()[1].text.toStdString();
  EXPECT_EQ(form_->Backup(), 1);
  EXPECT_EQ(form_->ListBox2->count(), 2);
  ASSERT_NE(form_->TableList(), nullptr);
  EXPECT_FALSE(form_->ListBox1->isEnabled());
  EXPECT_FALSE(form_->BtnStart->isEnabled());
  EXPECT_EQ(form_->Edit1->text(), "PEOPLE.DBF");
  // A mode click leads back to a window that can start again with the same list.
  Click(form_->BtnBackup);
  EXPECT_TRUE(form_->BtnStart->isEnabled());
  EXPECT_EQ(form_->ListBox2->count(), 2);
}

}  // namespace

namespace {

// Counts the paint events a widget receives while the stand-in engine is busy.
class PaintCounter : public QObject {
 public:
  explicit PaintCounter(std::function<bool()> busy) : busy_(std::move(busy)) {}
  int painted_while_busy = 0;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint && busy_()) ++painted_while_busy;
    return QObject::eventFilter(watched, event);
  }

 private:
  std::function<bool()> busy_;
};

// A table whose reindex takes over a second: the window goes on painting
// while the engine works, and its controls stay as the run set them.
TEST_F(RunsWindowTest, TheWindowRepaintsWhileTheEngineWorks) {
  setenv("TABLESMITH_SHIM_SLOW_MS", "1200", 1);
  maintenance::SetEngineLibrary(ENGINE_SHIM);
  auto busy = [] {
    void* shim = ::dlopen(ENGINE_SHIM, RTLD_NOW | RTLD_NOLOAD);
    if (shim == nullptr) return false;
    auto fn = reinterpret_cast<int (*)()>(::dlsym(shim, "TablesmithShimBusy"));
    ::dlclose(shim);
    return fn != nullptr && fn() != 0;
  };
  PaintCounter counter(busy);
  form_->Edit1->installEventFilter(&counter);

  struct Controls {
    bool start, aliases, index, pack, backup;
    QString text;
    bool operator==(const Controls&) const = default;
  };
  auto controls = [&] {
    return Controls{form_->BtnStart->isEnabled(), form_->ListBox1->isEnabled(),
                    form_->BtnIndex->Down(),      form_->BtnPack->Down(),
                    form_->BtnBackup->Down(),     form_->Edit1->text()};
  };
  std::optional<Controls> while_working;
  int busy_ticks = 0;
  bool controls_changed = false;
  QTimer ticker;
  QObject::connect(&ticker, &QTimer::timeout, [&] {
    if (!busy()) return;
    ++busy_ticks;
    if (!while_working) while_working = controls();
    if (!(controls() == *while_working) && form_->Edit1->text() == while_working->text) {
      controls_changed = true;
    }
    form_->Edit1->update();  // as the window system asks after an exposure
  });
  ticker.start(50);

  Click(form_->BtnIndex);
  DoubleClickAlias();
  Click(form_->BtnStart);
  ticker.stop();
  form_->Edit1->removeEventFilter(&counter);
  maintenance::SetEngineLibrary("libtablesmith-engine.so");
  unsetenv("TABLESMITH_SHIM_SLOW_MS");

  EXPECT_EQ(form_->Edit1->text(), "Re-generating indexes completed");
  EXPECT_GE(busy_ticks, 4);
  EXPECT_GE(counter.painted_while_busy, 4) << "the window did not paint while the engine worked";
  EXPECT_FALSE(controls_changed);
  ExpectIdle();
}

}  // namespace

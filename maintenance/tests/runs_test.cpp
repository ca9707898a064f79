#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "engine/engine.h"
#include "engine/table_ops.h"
#include "engine/testing/fox_writer.h"
#include "engine/testing/writer.h"
#include "maintenance/engine_interface.h"
#include "maintenance/runs.h"
#include "platform/data/db_error.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using maintenance::MessageKind;

// The window, as a script: every call is logged, questions answered in order.
class ScriptedHost : public maintenance::RunHost {
 public:
  std::vector<std::string> log;
  std::deque<bool> answers;
  std::string destination;
  int updates = 0;
  std::vector<int> progress;
  std::string text;

  void SetText(const std::string& value) override {
    text = value;
    log.push_back("text " + value);
  }
  void SetProgress(int position) override {
    progress.push_back(position);
    log.push_back("progress " + std::to_string(position));
  }
  bool Ask(const std::string& question) override {
    const bool yes = !answers.empty() && answers.front();
    if (!answers.empty()) answers.pop_front();
    log.push_back("ask " + question + (yes ? " -> Yes" : " -> No"));
    return yes;
  }
  void ShowMessage(MessageKind kind, const std::string& message) override {
    log.push_back((kind == MessageKind::kError ? "error " : "information ") + message);
  }
  void ProcessMessages() override {}
  std::string PrepareDestination() override { return destination; }
  void UpdateControls() override { ++updates; }
  bool StopRequested() override { return false; }

  std::vector<std::string> Matching(const std::string& prefix) const {
    std::vector<std::string> found;
    for (const std::string& line : log) {
      if (line.rfind(prefix, 0) == 0) found.push_back(line);
    }
    return found;
  }
};

std::string RunCommand(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[4096];
  while (std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, got);
  ::pclose(pipe);
  return output;
}

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool ToolUsable(const char* tool) { return fs::exists(tool) && fs::exists("/usr/bin/python3"); }

class RunsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tablesmith-runs-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    fs::create_directory(dir_ / "db");
    std::ofstream(dir_ / "engine.ini") << "[demo]\nPATH=" << (dir_ / "db").string() << "\n";
    engine::Engine::Default().SetConfigPath((dir_ / "engine.ini").string());
    maintenance::SetEngineLibrary("libtablesmith-engine.so");
    database_.SetAliasName("demo");
    database_.SetDatabaseName("demo");
    table_.SetDatabaseName("demo");
  }

  void TearDown() override {
    table_.Close();
    database_.Close();
    maintenance::SetEngineLibrary("libtablesmith-engine.so");
    fs::remove_all(dir_);
  }

  // A dBASE table of `live` records and `deleted` deleted ones.
  void WriteDbase(const std::string& name, int live, int deleted) {
    engine::DbaseTableSpec layout;
    layout.fields = {{"NAME", 'C', 12, 0}, {"QTY", 'N', 5, 0}};
    for (int i = 0; i < live + deleted; ++i) {
      layout.records.push_back({{"item" + std::to_string(i), std::to_string(i)}, i >= live});
    }
    ASSERT_TRUE(
        engine::WriteDbaseTable(*engine::Env::Default(), (dir_ / "db" / name).string(), layout)
            .IsOk());
  }

  void WriteParadox(const std::string& name, int records) {
    engine::ParadoxTableSpec layout;
    layout.fields = {{"Name", engine::ParadoxFieldType::kAlpha, 20},
                   {"Qty", engine::ParadoxFieldType::kLong, 0}};
    for (int i = 0; i < records; ++i) layout.records.push_back({"row" + std::to_string(i), std::to_string(i)});
    ASSERT_TRUE(
        engine::WriteParadoxTable(*engine::Env::Default(), (dir_ / "db" / name).string(), layout)
            .IsOk());
  }

  void List(std::vector<std::string> names) {
    list_ = std::make_unique<std::vector<std::string>>(std::move(names));
  }

  maintenance::RunState State() {
    return maintenance::RunState{database_, table_, list_, pack_, reindex_, backup_};
  }

  fs::path dir_;
  data::Database database_;
  data::Table table_;
  std::unique_ptr<std::vector<std::string>> list_;
  std::uint8_t pack_ = 0, reindex_ = 0, backup_ = 0;
  ScriptedHost host_;
};

TEST(RunTextsTest, QuestionsUseSingleCarriageReturnsAndAtoZUpperCase) {
  EXPECT_EQ(maintenance::UpperAtoZ("orders.dbf é~z"), "ORDERS.DBF é~Z");
  EXPECT_EQ(maintenance::BatchQuestion("demo"),
            "Tables in Database \"DEMO \" can be processed\rin a batch or individually\r\r"
            "Do you want to process all tables in a batch?");
  EXPECT_EQ(maintenance::TableQuestion("Do you want to pack table", "a.db"),
            "Do you want to pack table\r\r\"A.DB\" ?");
  EXPECT_EQ(maintenance::OverwriteQuestion("orders.dbf"),
            "File \"ORDERS.DBF\" exists in Destination Directory\r\rOverWrite it?");
}

TEST_F(RunsTest, PackRunOverDbaseParadoxAndAThirdDriver) {
  WriteDbase("A.DBF", 5, 3);
  WriteParadox("B.DB", 40);
  WriteDbase("OTHER.DBF", 2, 1);
  const std::string a_before = ReadAll(dir_ / "db" / "A.DBF");
  maintenance::SetEngineLibrary(ENGINE_SHIM);
  List({"A.DBF", "B.DB", "OTHER.DBF"});
  pack_ = 1;
  host_.answers = {true};  // batch
  auto state = State();
  maintenance::PackTables(host_, state, 1);

  EXPECT_EQ(host_.Matching("ask"),
            std::vector<std::string>({"ask " + maintenance::BatchQuestion("demo") + " -> Yes"}));
  EXPECT_EQ(host_.progress, std::vector<int>({0, 33, 66, 0}));
  EXPECT_EQ(host_.Matching("error"), std::vector<std::string>());
  EXPECT_EQ(host_.Matching("information"),
            std::vector<std::string>(
                {"information Only dBASE and Paradox tables \rcan be packed or re-indexed"}));
  EXPECT_EQ(host_.text, "All Tables packed");
  EXPECT_EQ(host_.updates, 1);
  EXPECT_EQ(list_, nullptr);
  EXPECT_EQ(pack_, 0);
  EXPECT_FALSE(database_.Connected());
  EXPECT_FALSE(table_.Active());
  EXPECT_FALSE(table_.Exclusive());
  EXPECT_FALSE(table_.ControlsDisabled());

  // The dBASE table lost its deleted records; the third table was not touched.
  EXPECT_NE(ReadAll(dir_ / "db" / "A.DBF"), a_before);
  if (ToolUsable(DBF_DUMP)) {
    const std::string dump = RunCommand(std::string(DBF_DUMP) + " --deleted " + (dir_ / "db" / "A.DBF").string());
    EXPECT_EQ(std::count(dump.begin(), dump.end(), '\n'), 5) << dump;
    EXPECT_EQ(dump.find("\"_deleted\": true"), std::string::npos) << dump;
  }
  if (ToolUsable(PX_DUMP)) {
    const std::string dump = RunCommand(std::string(PX_DUMP) + " " + (dir_ / "db" / "B.DB").string());
    EXPECT_NE(dump.find("\"records\": 40"), std::string::npos) << dump;
    EXPECT_NE(dump.find("\"row39\""), std::string::npos) << dump;
  }
}

// A FoxPro table is the engine's "FOXPRO": Pack leaves it with the message,
// Index rebuilds its .CDX, Backup copies its family.
TEST_F(RunsTest, AFoxProTableIsLeftByPackReindexedByIndexAndBackedUp) {
  engine::testing::FoxTable table;
  table.structural_index_flag = true;
  table.fields = {{"NAME", 'C', 10}, {"NOTE", 'M', 4}};
  for (int i = 0; i < 6; ++i) {
    table.records.push_back({i == 2, {"fox" + std::to_string(5 - i), i % 2 ? "a memo" : ""}});
  }
  const engine::testing::FoxFiles files = engine::testing::BuildFoxTable(table);
  std::ofstream(dir_ / "db" / "F.DBF", std::ios::binary) << files.dbf;
  std::ofstream(dir_ / "db" / "F.FPT", std::ios::binary) << files.fpt;
  const std::vector<std::uint8_t> cdx = engine::testing::EmptyCdx({{"NAME", "UPPER(NAME)"}});
  std::ofstream(dir_ / "db" / "F.CDX", std::ios::binary)
      .write(reinterpret_cast<const char*>(cdx.data()), static_cast<std::streamsize>(cdx.size()));
  const auto check = [&] {
    auto locked = engine::LockTableExclusive(*engine::Env::Default(), (dir_ / "db" / "F.DBF").string());
    if (!locked.IsOk()) return locked.status();
    std::vector<std::string> findings;
    return engine::CheckTable(*engine::Env::Default(), locked.Value(), &findings);
  };
  // The new .CDX holds no entries yet.
  EXPECT_EQ(check().Code(), engine::kCorruptIndex);
  const std::string before = ReadAll(dir_ / "db" / "F.DBF");

  List({"F.DBF"});
  pack_ = 1;
  host_.answers = {true};
  auto state = State();
  maintenance::PackTables(host_, state, 1);
  EXPECT_EQ(host_.Matching("information"),
            std::vector<std::string>(
                {"information Only dBASE and Paradox tables \rcan be packed or re-indexed"}));
  EXPECT_EQ(ReadAll(dir_ / "db" / "F.DBF"), before);

  List({"F.DBF"});
  reindex_ = 1;
  host_.answers = {true};
  maintenance::PackTables(host_, state, 0);
  EXPECT_TRUE(host_.Matching("error").empty());
  EXPECT_TRUE(check().IsOk());
  EXPECT_EQ(ReadAll(dir_ / "db" / "F.DBF"), before);

  const fs::path out = dir_ / "out";
  fs::create_directory(out);
  List({"F.DBF"});
  backup_ = 1;
  host_.destination = out.string();
  maintenance::BackupTables(host_, state);
  EXPECT_TRUE(host_.Matching("error").empty());
  for (const char* name : {"F.DBF", "F.FPT", "F.CDX"}) {
    EXPECT_EQ(ReadAll(out / name), ReadAll(dir_ / "db" / name)) << name;
  }
}

TEST_F(RunsTest, BatchNoAsksPerTableAndNoSkipsTheTable) {
  WriteDbase("a.dbf", 3, 0);
  WriteDbase("b.dbf", 3, 0);
  WriteDbase("c.dbf", 3, 0);
  List({"a.dbf", "b.dbf", "c.dbf"});
  reindex_ = 1;
  host_.answers = {false, true, false, true};
  auto state = State();
  maintenance::PackTables(host_, state, 0);

  const std::string prefix = "Do you want to regenerate indexes for table";
  EXPECT_EQ(host_.Matching("ask"),
            std::vector<std::string>({
                "ask " + maintenance::BatchQuestion("demo") + " -> No",
                "ask " + maintenance::TableQuestion(prefix, "a.dbf") + " -> Yes",
                "ask " + maintenance::TableQuestion(prefix, "b.dbf") + " -> No",
                "ask " + maintenance::TableQuestion(prefix, "c.dbf") + " -> Yes",
            }));
  // The skipped table is still shown, as listed.
  EXPECT_EQ(host_.Matching("text"),
            std::vector<std::string>({"text a.dbf", "text b.dbf", "text c.dbf",
                                      "text Re-generating indexes completed"}));
  EXPECT_EQ(host_.Matching("error"), std::vector<std::string>());
  EXPECT_EQ(reindex_, 0);
  EXPECT_EQ(table_.TableName(), "c.dbf");
}

TEST_F(RunsTest, OneTableHasNoBatchQuestion) {
  WriteDbase("only.dbf", 2, 2);
  List({"only.dbf"});
  pack_ = 1;
  host_.answers = {true};
  auto state = State();
  maintenance::PackTables(host_, state, 1);
  EXPECT_EQ(host_.Matching("ask"),
            std::vector<std::string>(
                {"ask Do you want to pack table\r\r\"ONLY.DBF\" ? -> Yes"}));
  EXPECT_EQ(host_.progress, std::vector<int>({0, 0}));
}

TEST_F(RunsTest, EmptyListEndsTheRunAtOnce) {
  List({});
  backup_ = 1;
  host_.destination = dir_.string();
  auto state = State();
  maintenance::BackupTables(host_, state);
  EXPECT_TRUE(host_.Matching("ask").empty());
  EXPECT_EQ(host_.text, "All Tables copied");
  EXPECT_EQ(host_.progress, std::vector<int>({0}));
  EXPECT_EQ(backup_, 0);
  EXPECT_EQ(host_.updates, 1);
}

TEST_F(RunsTest, EngineFailureIsReportedAndTheRunGoesOn) {
  WriteDbase("good1.dbf", 2, 1);
  // A table whose header says it has a production index that is not there.
  WriteDbase("noidx.dbf", 2, 1);
  {
    std::fstream file(dir_ / "db" / "noidx.dbf", std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(28);
    file.put('\x01');
  }
  WriteDbase("good2.dbf", 2, 1);
  List({"good1.dbf", "noidx.dbf", "good2.dbf"});
  reindex_ = 1;
  host_.answers = {true};
  database_.Open();  // already connected: stays connected
  auto state = State();
  maintenance::PackTables(host_, state, 0);
  const std::vector<std::string> errors = host_.Matching("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("noidx"), std::string::npos) << errors[0];
  // The error comes between the second and the third table.
  const auto at = std::find(host_.log.begin(), host_.log.end(), errors[0]);
  EXPECT_LT(std::find(host_.log.begin(), host_.log.end(), "text noidx.dbf"), at);
  EXPECT_GT(std::find(host_.log.begin(), host_.log.end(), "text good2.dbf"), at);
  EXPECT_EQ(host_.text, "Re-generating indexes completed");
  EXPECT_TRUE(database_.Connected());
}

// Holds a flock on a file from another process until destroyed.
class OtherProcessLock {
 public:
  explicit OtherProcessLock(const fs::path& file) {
    const std::string path = file.string();
    const char* argv[] = {"flock", "--exclusive", "--no-fork", path.c_str(), "sleep", "30", nullptr};
    ok_ = ::posix_spawnp(&pid_, "flock", nullptr, nullptr, const_cast<char**>(argv), environ) == 0;
    ::usleep(300000);
  }
  ~OtherProcessLock() {
    if (!ok_) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  bool ok() const { return ok_; }

 private:
  pid_t pid_ = 0;
  bool ok_ = false;
};

TEST_F(RunsTest, TableHeldByAnotherProgramEndsTheRunAfterTheRestore) {
  WriteDbase("first.dbf", 2, 1);
  WriteDbase("held.dbf", 2, 1);
  WriteDbase("last.dbf", 2, 1);
  const std::string last_before = ReadAll(dir_ / "db" / "last.dbf");
  OtherProcessLock holder(dir_ / "db" / "held.dbf");
  if (!holder.ok()) GTEST_SKIP() << "no flock command";
  List({"first.dbf", "held.dbf", "last.dbf"});
  pack_ = 1;
  host_.answers = {true};
  auto state = State();
  try {
    maintenance::PackTables(host_, state, 1);
    FAIL() << "opening a held table must raise";
  } catch (const data::EDBEngineError& error) {
    EXPECT_EQ(error.ErrorCode(), engine::kTableBusy);
    EXPECT_NE(error.Message().find((dir_ / "db" / "held.dbf").string()), std::string::npos)
        << error.Message();
  }
  // Restored, then nothing more: no end-of-run steps.
  EXPECT_FALSE(table_.Active());
  EXPECT_FALSE(table_.Exclusive());
  EXPECT_TRUE(database_.Connected());
  ASSERT_NE(list_, nullptr);
  EXPECT_EQ(pack_, 1);
  EXPECT_EQ(host_.text, "held.dbf");
  EXPECT_EQ(host_.progress.back(), 33);
  EXPECT_EQ(host_.updates, 0);
  EXPECT_EQ(ReadAll(dir_ / "db" / "last.dbf"), last_before);
}

// A read-only table of either kind is refused before any change; the
// window shows why, naming the file, and the run goes on.
TEST_F(RunsTest, ReadOnlyTablesAreReportedUnchangedAndTheRunGoesOn) {
  WriteDbase("ro.dbf", 2, 1);
  WriteParadox("ro.db", 3);
  WriteDbase("ok.dbf", 2, 1);
  for (const char* name : {"ro.dbf", "ro.db"}) fs::permissions(dir_ / "db" / name, fs::perms(0444));
  const std::string dbf_before = ReadAll(dir_ / "db" / "ro.dbf");
  const std::string db_before = ReadAll(dir_ / "db" / "ro.db");
  const std::string ok_before = ReadAll(dir_ / "db" / "ok.dbf");
  List({"ro.dbf", "ro.db", "ok.dbf"});
  pack_ = 1;
  host_.answers = {true};
  auto state = State();
  maintenance::PackTables(host_, state, 1);

  const std::vector<std::string> errors = host_.Matching("error");
  ASSERT_EQ(errors.size(), 2u);
  for (std::size_t i = 0; i < errors.size(); ++i) {
    const std::string file = (dir_ / "db" / (i == 0 ? "ro.dbf" : "ro.db")).string();
    const std::string start = "error " + engine::ErrorText(engine::kAccessDenied) + ": pack of ";
    EXPECT_EQ(errors[i].rfind(start + file, 0), 0u) << errors[i];
    EXPECT_NE(errors[i].find(file + ": the file is read-only"), std::string::npos) << errors[i];
  }
  EXPECT_EQ(ReadAll(dir_ / "db" / "ro.dbf"), dbf_before);
  EXPECT_EQ(ReadAll(dir_ / "db" / "ro.db"), db_before);
  EXPECT_NE(ReadAll(dir_ / "db" / "ok.dbf"), ok_before);
  EXPECT_EQ(host_.text, "All Tables packed");
}

TEST_F(RunsTest, BackupAsksBeforeOverwritingAndTheAnswerCarriesOver) {
  WriteDbase("t1.dbf", 3, 0);
  WriteDbase("t2.dbf", 4, 0);
  WriteDbase("t3.dbf", 5, 0);
  WriteDbase("t4.dbf", 6, 0);
  const fs::path out = dir_ / "out";
  fs::create_directory(out);
  std::ofstream(out / "t1.dbf") << "old one";
  std::ofstream(out / "t3.dbf") << "old three";
  // t4 comes before the first question: copied without overwrite.
  List({"t4.dbf", "t1.dbf", "t2.dbf", "t3.dbf"});
  backup_ = 1;
  host_.destination = out.string();  // no trailing separator: one is added
  host_.answers = {true, false};
  auto state = State();
  maintenance::BackupTables(host_, state);

  EXPECT_EQ(host_.Matching("ask"),
            std::vector<std::string>({"ask " + maintenance::OverwriteQuestion("t1.dbf") + " -> Yes",
                                      "ask " + maintenance::OverwriteQuestion("t3.dbf") + " -> No"}));
  EXPECT_TRUE(host_.Matching("error").empty());  // 13057 for t3 is not reported
  EXPECT_EQ(host_.progress, std::vector<int>({0, 25, 50, 75, 0}));
  for (const char* name : {"t1.dbf", "t2.dbf", "t4.dbf"}) {
    EXPECT_EQ(ReadAll(out / name), ReadAll(dir_ / "db" / name)) << name;
  }
  EXPECT_EQ(ReadAll(out / "t3.dbf"), "old three");
  EXPECT_EQ(host_.text, "All Tables copied");
  EXPECT_EQ(backup_, 0);
  if (ToolUsable(DBF_DUMP)) {
    EXPECT_EQ(RunCommand(std::string(DBF_DUMP) + " " + (out / "t2.dbf").string()),
              RunCommand(std::string(DBF_DUMP) + " " + (dir_ / "db" / "t2.dbf").string()));
  }
}

TEST_F(RunsTest, BackupIntoAMissingDirectoryReportsEachTable) {
  WriteDbase("x.dbf", 1, 0);
  WriteParadox("y.db", 3);
  List({"x.dbf", "y.db"});
  backup_ = 1;
  host_.destination = (dir_ / "nowhere").string() + "/";
  auto state = State();
  maintenance::BackupTables(host_, state);
  EXPECT_TRUE(host_.Matching("ask").empty());
  const std::vector<std::string> errors = host_.Matching("error");
  ASSERT_EQ(errors.size(), 2u);
  for (const std::string& error : errors) {
    EXPECT_NE(error.find((dir_ / "nowhere").string()), std::string::npos) << error;
  }
  EXPECT_EQ(host_.text, "All Tables copied");
}

TEST_F(RunsTest, BackupWithAnOverlongDestinationNamesTheTable) {
  WriteDbase("long.dbf", 1, 0);
  WriteDbase("fine.dbf", 1, 0);
  List({"long.dbf", "fine.dbf"});
  backup_ = 1;
  host_.destination = "/" + std::string(260, 'd');
  auto state = State();
  maintenance::BackupTables(host_, state);
  const std::vector<std::string> errors = host_.Matching("error");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_NE(errors[0].find("long.dbf"), std::string::npos) << errors[0];
  EXPECT_NE(errors[1].find("fine.dbf"), std::string::npos) << errors[1];
  EXPECT_EQ(host_.text, "All Tables copied");
}

TEST_F(RunsTest, AnEngineThatCannotBeLoadedIsAnEngineError) {
  WriteDbase("t.dbf", 1, 0);
  List({"t.dbf"});
  reindex_ = 1;
  host_.answers = {true};
  maintenance::SetEngineLibrary("libtablesmith-no-such-engine.so");
  auto state = State();
  try {
    maintenance::PackTables(host_, state, 0);
    FAIL() << "a missing engine must raise";
  } catch (const data::EDBEngineError& error) {
    EXPECT_NE(error.Message().find("libtablesmith-no-such-engine.so"), std::string::npos)
        << error.Message();
  }
  EXPECT_FALSE(table_.Active());
  EXPECT_EQ(reindex_, 1);
}

}  // namespace

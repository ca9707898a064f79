// The command-line front end, run as a separate process: exit codes, the
// error line, a table held by another process, and each command's effect as
// the independent readers see it.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "engine/dbase/index_create.h"
#include "engine/base/status.h"
#include "engine/testing/fox_writer.h"
#include "engine/testing/writer.h"
#include "engine/tests/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using engine::testing::ScratchDir;
using engine::testing::Snapshot;

std::string ShellQuote(const std::string& s) {
  std::string quoted = "'";
  for (char c : s) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct CliRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs `program` with `args`, capturing both streams through files.
CliRun Exec(const std::string& program, const std::vector<std::string>& args,
            const ScratchDir& scratch) {
  std::string command = ShellQuote(program);
  for (const auto& arg : args) command += " " + ShellQuote(arg);
  const std::string out = scratch / "stdout.txt", err = scratch / "stderr.txt";
  command += " >" + ShellQuote(out) + " 2>" + ShellQuote(err);
  CliRun run;
  const int status = std::system(command.c_str());
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = ReadText(out);
  run.err = ReadText(err);
  return run;
}

CliRun Cli(const std::vector<std::string>& args, const ScratchDir& scratch) {
  return Exec(TABLESMITH_ENGINE_CLI, args, scratch);
}

std::string Tool(const std::string& name) {
  const std::string path = std::string(TABLESMITH_SHARED_DIR) + "/tools/" + name;
  return fs::exists(path) ? path : std::string();
}

std::string ErrorLine(engine::ResultCode code) {
  return "error " + std::to_string(code) + ": " + engine::ErrorText(code);
}

// A small level 4 table with memos, two of its four records deleted.
void WriteTable(const std::string& path) {
  engine::DbaseTableSpec layout;
  layout.level = 4;
  layout.fields = {{"NAME", 'C', 10, 0}, {"NOTE", 'M', 10, 0}};
  layout.records = {{{"Ada", "first"}, false},
                  {{"Alan", "second"}, true},
                  {{"Grace", ""}, false},
                  {{"Ken", "fourth"}, true}};
  ASSERT_TRUE(engine::WriteDbaseTable(*engine::Env::Default(), path, layout).IsOk());
}

TEST(EngineCliTest, UsageErrorsExitWithTwo) {
  ScratchDir scratch;
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frobnicate", "T.DBF"},
      {"pack"},
      {"pack", "--alias"},
      {"copy", "--alias", "DEMO"},
      {"info", "--verbose", "T.DBF"},
      {"copy", "T.DBF"},
      {"copy", "--overwrite", "T.DBF"},
      {"pack", "--overwrite", "T.DBF"},
  };
  for (const auto& args : cases) {
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    SCOPED_TRACE(joined);
    const CliRun run = Cli(args, scratch);
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_NE(run.err.find("usage: tablesmith-engine"), std::string::npos) << run.err;
  }
}

TEST(EngineCliTest, EngineErrorsExitWithOneAndNameTheCode) {
  ScratchDir scratch;
  WriteTable(scratch / "T.DBF");
  struct Case {
    std::vector<std::string> args;
    engine::ResultCode code;
  };
  const std::vector<Case> cases = {
      {{"info", scratch / "MISSING.DBF"}, engine::kFileNotFound},
      {{"pack", scratch / "T.TXT"}, engine::kUnknownTableType},
      {{"copy", scratch / "T.DBF", scratch / "no-such-dir"}, engine::kDirectoryNotFound},
      {{"copy", scratch / "T.DBF", scratch.Path()}, engine::kInvalidParameter},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const CliRun run = Cli(c.args, scratch);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err.rfind(ErrorLine(c.code), 0), 0u) << run.err;
  }
}

TEST(EngineCliTest, ATableHeldByAnotherProcessIsBusy) {
  ScratchDir scratch;
  const std::string table = scratch / "T.DBF";
  WriteTable(table);
  const int fd = ::open(table.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_SH | LOCK_NB), 0);
  const std::string before = ReadText(table);
  for (const std::string command : {"info", "pack", "reindex", "check"}) {
    SCOPED_TRACE(command);
    const CliRun run = Cli({command, table}, scratch);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err.rfind(ErrorLine(engine::kTableBusy), 0), 0u) << run.err;
  }
  EXPECT_EQ(ReadText(table), before);
  ::close(fd);
  EXPECT_EQ(Cli({"info", table}, scratch).exit_code, 0);
}

// A program that holds `table` from another process until destroyed: the
// system's flock command, or a second engine through the lock holder. The
// holder writes "ready" to a file once it has the lock and lets go when
// its standard input closes.
class OtherHolder {
 public:
  OtherHolder(const std::string& command, const std::string& ready_file) {
    pipe_ = ::popen((command + " >" + ShellQuote(ready_file)).c_str(), "w");
    for (int i = 0; i < 800 && !Ready(ready_file); ++i) ::usleep(25000);
    ready_ = Ready(ready_file);
  }
  ~OtherHolder() {
    if (pipe_ != nullptr) ::pclose(pipe_);
  }
  bool ready() const { return ready_; }

 private:
  static bool Ready(const std::string& file) { return ReadText(file) == "ready\n"; }
  FILE* pipe_ = nullptr;
  bool ready_ = false;
};

TEST(EngineCliTest, PackIsBusyWhileASecondEngineOrTheFlockCommandHoldsTheTable) {
  const bool have_flock = std::system("command -v flock >/dev/null 2>&1") == 0;
  for (const char* name : {"T.DBF", "T.DB"}) {
    ScratchDir scratch;
    fs::create_directory(scratch / "data");
    const std::string table = scratch / ("data/" + std::string(name));
    if (std::string(name) == "T.DBF") {
      WriteTable(table);
    } else {
      engine::ParadoxTableSpec layout;
      layout.fields = {{"NAME", engine::ParadoxFieldType::kAlpha, 12}};
      layout.records = {{"Ada"}, {"Grace"}};
      ASSERT_TRUE(engine::WriteParadoxTable(*engine::Env::Default(), table, layout).IsOk());
    }
    std::ofstream(scratch / "engine.ini") << "[Data]\nPATH=" << scratch / "data" << "\n";
    const std::string lock_holder = ShellQuote(TABLESMITH_LOCK_HOLDER) + " " +
                                    ShellQuote(scratch / "engine.ini") + " Data " + name;
    auto flock = [&](const std::string& mode) {
      return "flock --" + mode + " " + ShellQuote(table) + " -c 'echo ready; exec cat >/dev/null'";
    };
    struct Case {
      std::string holder;
      std::string command;
      bool needs_flock;
    };
    const std::vector<Case> cases = {
        {"a second engine holding it shared", lock_holder + " shared", false},
        {"a second engine holding it exclusively", lock_holder + " exclusive", false},
        {"flock --shared", flock("shared"), true},
        {"flock --exclusive", flock("exclusive"), true},
    };
    const auto before = Snapshot(scratch / "data");
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(name) + " held by " + c.holder);
      if (c.needs_flock && !have_flock) {
        std::printf("no flock command: %s skipped\n", c.holder.c_str());
        continue;
      }
      OtherHolder holder(c.command, scratch / "ready.txt");
      ASSERT_TRUE(holder.ready());
      const CliRun run = Cli({"pack", table}, scratch);
      EXPECT_EQ(run.exit_code, 1);
      EXPECT_EQ(run.err, ErrorLine(engine::kTableBusy) + ": " + table + "\n");
      EXPECT_EQ(Snapshot(scratch / "data"), before);
      fs::remove(scratch / "ready.txt");
    }
    const CliRun run = Cli({"pack", table}, scratch);
    EXPECT_EQ(run.exit_code, 0) << run.err;
  }
}

// Read-only files and directories and missing companions: the error line
// names the code, the operation and the file, and nothing changes.
TEST(EngineCliTest, UserFaultsStopBeforeAnyChangeWithTheirErrorLine) {
  struct Case {
    std::string name;
    void (*spoil)(const ScratchDir& scratch);
    std::vector<std::string> args;  // "@" is the table, "out" the destination directory
    engine::ResultCode code;
    std::string names;  // the file or directory the line names
  };
  const std::vector<Case> cases = {
      {"read-only table", [](const ScratchDir& s) { ::chmod((s / "data/T.DBF").c_str(), 0444); },
       {"pack", "@"}, engine::kAccessDenied, "data/T.DBF: the file is read-only"},
      {"read-only memo file",
       [](const ScratchDir& s) { ::chmod((s / "data/T.DBT").c_str(), 0444); },
       {"reindex", "@"}, engine::kAccessDenied, "data/T.DBT: the file is read-only"},
      {"read-only directory", [](const ScratchDir& s) { ::chmod((s / "data").c_str(), 0555); },
       {"pack", "@"}, engine::kAccessDenied, "data: the directory is read-only"},
      {"read-only destination", [](const ScratchDir& s) { ::chmod((s / "out").c_str(), 0555); },
       {"copy", "@", "out"}, engine::kAccessDenied, "out: the directory is read-only"},
      {"missing memo file", [](const ScratchDir& s) { fs::remove(s / "data/T.DBT"); },
       {"pack", "@"}, engine::kFileNotFound, "data/T.DBT: the table header says"},
      {"missing production index",
       [](const ScratchDir& s) {
         std::string dbf = ReadText(s / "data/T.DBF");
         dbf[28] = 0x01;
         std::ofstream(s / "data/T.DBF", std::ios::binary | std::ios::trunc) << dbf;
       },
       {"copy", "@", "out"}, engine::kFileNotFound, "data/T.MDX: the table header says"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir scratch;
    fs::create_directory(scratch / "data");
    fs::create_directory(scratch / "out");
    WriteTable(scratch / "data/T.DBF");
    c.spoil(scratch);
    const auto data_before = Snapshot(scratch / "data");
    std::vector<std::string> args;
    for (const std::string& arg : c.args) {
      args.push_back(arg == "@" ? scratch / "data/T.DBF" : arg == "out" ? scratch / "out" : arg);
    }
    const CliRun run = Cli(args, scratch);
    ::chmod((scratch / "data").c_str(), 0755);
    ::chmod((scratch / "out").c_str(), 0755);
    EXPECT_EQ(run.exit_code, 1);
    const std::string start =
        ErrorLine(c.code) + ": " + c.args[0] + " of " + scratch / "data/T.DBF";
    EXPECT_EQ(run.err.rfind(start, 0), 0u) << run.err;
    EXPECT_NE(run.err.find(scratch / c.names), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("; no file was changed\n"), std::string::npos) << run.err;
    EXPECT_EQ(Snapshot(scratch / "data"), data_before);
    EXPECT_TRUE(Snapshot(scratch / "out").empty());
  }
}

TEST(EngineCliTest, CommandsDoTheirJob) {
  ScratchDir scratch;
  const std::string table = scratch / "T.DBF";
  WriteTable(table);
  fs::create_directory(scratch / "backup");

  CliRun run = Cli({"info", table}, scratch);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out.substr(0, 6), "DBASE\n");
  EXPECT_NE(run.out.find("records: 4\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("T.DBT"), std::string::npos) << run.out;

  const std::string dump = Tool("dbf-dump");
  const std::string live_before = dump.empty() ? "" : Exec(dump, {table}, scratch).out;

  run = Cli({"pack", table}, scratch);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  run = Cli({"info", table}, scratch);
  EXPECT_NE(run.out.find("records: 2\n"), std::string::npos) << run.out;
  if (!dump.empty()) {
    EXPECT_EQ(Exec(dump, {table}, scratch).out, live_before);
    run = Exec(dump, {"--deleted", table}, scratch);
    EXPECT_EQ(run.out.find("\"_deleted\": true"), std::string::npos) << run.out;
  }

  EXPECT_EQ(Cli({"reindex", table}, scratch).exit_code, 0);
  run = Cli({"check", table}, scratch);
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;

  run = Cli({"copy", table, scratch / "backup"}, scratch);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(ReadText(scratch / "backup/T.DBF"), ReadText(table));
  EXPECT_EQ(ReadText(scratch / "backup/T.DBT"), ReadText(scratch / "T.DBT"));
  run = Cli({"copy", table, scratch / "backup"}, scratch);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err.rfind(ErrorLine(engine::kTableExists), 0), 0u) << run.err;
  EXPECT_EQ(Cli({"copy", "--overwrite", table, scratch / "backup"}, scratch).exit_code, 0);
}

std::vector<std::string> Lines(const std::string& text, const std::string& prefix) {
  std::vector<std::string> found;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    if (line.rfind(prefix, 0) == 0) found.push_back(line.substr(prefix.size()));
    start = end + 1;
  }
  return found;
}

// Odd .INF files, as other programs and systems write them: the indexes
// they list come first in info, and with the other .NDX files beside the
// table whose keys name its fields, they are what reindex and pack rebuild,
// check verifies and copy takes along.
TEST(EngineCliTest, EveryCommandServesTheIndexesAnInfListsAndTheOthersOfTheTable) {
  struct Case {
    const char* name;
    std::string inf;
    std::vector<std::string> listed;  // as on disk; empty with `error`
    engine::ResultCode error = engine::kOk;
  };
  const std::string huge = "[dbase III+ indexes]\r\nNDX1=PARTNO.NDX\r\n" +
                           std::string(70 * 1024, ';') + "\r\n";
  const std::vector<Case> cases = {
      {"Windows path", "[dBASE III+ Indexes]\r\nNDX1=C:\\DATA\\PARTNO.NDX\r\n", {"PARTNO.NDX"}},
      {"Unix path, other case", "[dbase iii+ indexes]\nNDX1=/srv/data/city.ndx\n", {"CITY.NDX"}},
      {"drive only", "[dbase III+ indexes]\nNDX1=D:PARTNO.NDX\n", {"PARTNO.NDX"}},
      {"comments and other sections",
       "; written by hand\n[Other]\nNDX1=CITY.NDX\n[dbase III+ indexes]\n; NDX2=CITY.NDX\n"
       "# NDX3=OTHER.NDX\n  NDX1 = PARTNO.NDX  \n",
       {"PARTNO.NDX"}},
      {"duplicates in any case",
       "[dbase III+ indexes]\nNDX1=PARTNO.NDX\nNDX2=partno.ndx\nNDX3=CITY.NDX\nNDX4=C:\\X\\Partno.Ndx\n",
       {"PARTNO.NDX", "CITY.NDX"}},
      {"missing section", "[Other]\nNDX1=PARTNO.NDX\n", {}},
      {"empty file", "", {}},
      {"huge file", huge, {}, engine::kCorruptFile},
      {"missing listed file", "[dbase III+ indexes]\nNDX1=PARTNO.NDX\nNDX2=GONE.NDX\n", {},
       engine::kFileNotFound},
  };
  engine::Env& env = *engine::Env::Default();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir scratch;
    const std::string dir = scratch / "db";
    fs::create_directory(dir);
    fs::create_directory(scratch / "backup");
    const std::string table = dir + "/T.DBF";
    engine::DbaseTableSpec layout;
    layout.fields = {{"NAME", 'C', 10, 0}, {"CITY", 'C', 10, 0}};
    layout.records = {{{"Ada", "London"}, false},
                      {{"Alan", "Wilmslow"}, true},
                      {{"Grace", "Arlington"}, false},
                      {{"Ken", "Murray"}, false}};
    ASSERT_TRUE(engine::WriteDbaseTable(env, table, layout).IsOk());
    for (const auto& [file, field] : std::vector<std::pair<std::string, std::string>>{
             {"PARTNO.NDX", "NAME"}, {"CITY.NDX", "CITY"}, {"OTHER.NDX", "NAME"}}) {
      ASSERT_TRUE(engine::dbase::CreateNdxIndex(env, table, file, {"", field, ""}).IsOk());
    }
    const std::string pristine_partno = ReadText(dir + "/PARTNO.NDX");
    const std::string pristine_city = ReadText(dir + "/CITY.NDX");
    // Every index goes stale: a key of each no longer matches its record.
    for (const auto& [file, key] : std::vector<std::pair<std::string, std::string>>{
             {"PARTNO.NDX", "Grace"}, {"CITY.NDX", "London"}, {"OTHER.NDX", "Grace"}}) {
      std::string bytes = ReadText(dir + "/" + file);
      const auto at = bytes.find(key);
      ASSERT_NE(at, std::string::npos) << file;
      bytes[at + 1] = 'x';
      std::ofstream(dir + "/" + file, std::ios::binary | std::ios::trunc) << bytes;
    }
    std::ofstream(dir + "/T.INF", std::ios::binary | std::ios::trunc) << c.inf;

    if (c.error != engine::kOk) {
      const auto before = Snapshot(dir);
      for (const std::vector<std::string>& command :
           std::vector<std::vector<std::string>>{{"info", table},
                                                 {"reindex", table},
                                                 {"pack", table},
                                                 {"copy", table, scratch / "backup"}}) {
        const CliRun run = Cli(command, scratch);
        EXPECT_EQ(run.exit_code, 1) << command[0];
        EXPECT_EQ(run.err.rfind(ErrorLine(c.error), 0), 0u) << command[0] << ": " << run.err;
      }
      const CliRun check = Cli({"check", table}, scratch);
      EXPECT_EQ(check.exit_code, 1) << check.out << check.err;
      EXPECT_EQ(Snapshot(dir), before);
      EXPECT_TRUE(fs::is_empty(scratch / "backup"));
      continue;
    }

    // The .INF's indexes first, in its order; then the others beside the
    // table, which are its own too: their keys name its fields.
    std::vector<std::string> all = c.listed;
    for (const std::string index : {"CITY.NDX", "OTHER.NDX", "PARTNO.NDX"}) {
      if (std::count(all.begin(), all.end(), index) == 0) all.push_back(index);
    }
    CliRun run = Cli({"info", table}, scratch);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(Lines(run.out, "index: "), all) << run.out;
    EXPECT_EQ(Lines(run.out, "  belongs to: ").size(), all.size() - c.listed.size()) << run.out;
    // Check finds the damage of every one.
    run = Cli({"check", table}, scratch);
    EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
    for (const std::string& index : all) {
      EXPECT_NE(run.out.find(index + ": entry"), std::string::npos) << index << ": " << run.out;
    }

    run = Cli({"reindex", table}, scratch);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(ReadText(dir + "/PARTNO.NDX"), pristine_partno);
    EXPECT_EQ(ReadText(dir + "/CITY.NDX"), pristine_city);
    EXPECT_EQ(ReadText(dir + "/OTHER.NDX"), pristine_partno);
    if (all.size() > c.listed.size()) {
      EXPECT_NE(run.out.find("note: rebuilt with the table, though no .INF lists"), std::string::npos)
          << run.out;
    }
    EXPECT_EQ(Cli({"check", table}, scratch).exit_code, 0);

    run = Cli({"pack", table}, scratch);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    run = Cli({"check", table}, scratch);
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_NE(Cli({"info", table}, scratch).out.find("records: 3\n"), std::string::npos);

    run = Cli({"copy", table, scratch / "backup"}, scratch);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    std::vector<std::string> copied;
    for (const auto& [name, bytes] : Snapshot(scratch / "backup")) copied.push_back(name);
    std::vector<std::string> expected = {"T.DBF", "T.INF"};
    expected.insert(expected.end(), all.begin(), all.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(copied, expected);
  }
}

TEST(EngineCliTest, ChecksAndRebuildsTheIndexesOfARealTable) {
  const std::string folder = std::string(TABLESMITH_SHARED_DIR) + "/fixtures/dbase/generated";
  if (!fs::is_directory(folder)) GTEST_SKIP() << "no fixtures at " << folder;
  ScratchDir scratch;
  for (const char* name : {"WIDGETS.DBF", "WIDGETS.DBT", "WIDGETS.MDX"}) {
    fs::copy_file(folder + "/" + name, scratch / name);
    fs::permissions(scratch / name, fs::perms::owner_write, fs::perm_options::add);
  }
  const std::string table = scratch / "WIDGETS.DBF";
  CliRun run = Cli({"info", table}, scratch);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find("WIDGETS.MDX"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("PRICEDESC: PRICE"), std::string::npos) << run.out;
  EXPECT_EQ(Cli({"check", table}, scratch).exit_code, 0);

  // A key byte changed in the .MDX is found, and reindex repairs it.
  std::string mdx = ReadText(scratch / "WIDGETS.MDX");
  const auto key = mdx.find("W00198");
  ASSERT_NE(key, std::string::npos);
  mdx[key + 1] = '9';
  std::ofstream(scratch / "WIDGETS.MDX", std::ios::binary | std::ios::trunc) << mdx;
  run = Cli({"check", table}, scratch);
  EXPECT_EQ(run.exit_code, 1) << run.out;
  EXPECT_FALSE(run.out.empty());
  EXPECT_EQ(Cli({"reindex", table}, scratch).exit_code, 0);
  EXPECT_EQ(Cli({"check", table}, scratch).exit_code, 0);
  if (const std::string check = Tool("xbase-index-check"); !check.empty()) {
    run = Exec(check, {table}, scratch);
    EXPECT_EQ(run.exit_code, 0) << run.out;
  }
}

TEST(EngineCliTest, ServesParadoxTablesThroughTheSameCommands) {
  const std::string folder = std::string(TABLESMITH_SHARED_DIR) + "/fixtures/paradox/fields";
  if (!fs::is_directory(folder)) GTEST_SKIP() << "no fixtures at " << folder;
  ScratchDir scratch;
  for (const char* name : {"long.db", "long.px"}) {
    fs::copy_file(folder + "/" + name, scratch / name);
    fs::permissions(scratch / name, fs::perms::owner_write, fs::perm_options::add);
  }
  const std::string table = scratch / "long.db";
  CliRun run = Cli({"info", table}, scratch);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out.substr(0, 8), "PARADOX\n");
  EXPECT_NE(run.out.find("records: 3\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("long.px"), std::string::npos) << run.out;
  EXPECT_EQ(Cli({"check", table}, scratch).exit_code, 0);
  fs::create_directory(scratch / "copy");
  EXPECT_EQ(Cli({"copy", table, scratch / "copy"}, scratch).exit_code, 0);
  EXPECT_TRUE(fs::exists(scratch / "copy/long.db"));
  EXPECT_TRUE(fs::exists(scratch / "copy/long.px"));
}

}  // namespace

namespace {

// One line of --json output: a flat object of strings, numbers and nulls,
// parsed strictly so that a malformed line fails the test.
struct JsonLine {
  bool ok = false;
  std::map<std::string, std::string> values;  // strings unescaped, others as written
};

JsonLine ParseJsonLine(const std::string& line) {
  JsonLine parsed;
  std::size_t i = 0;
  auto skip = [&] { while (i < line.size() && line[i] == ' ') ++i; };
  auto string_at = [&](std::string* out) {
    if (i >= line.size() || line[i] != '"') return false;
    for (++i; i < line.size() && line[i] != '"'; ++i) {
      if (line[i] == '\\') {
        if (++i == line.size()) return false;
        const char c = line[i];
        if (c == 'n') *out += '\n';
        else if (c == 't') *out += '\t';
        else if (c == 'r') *out += '\r';
        else if (c == 'u') { *out += static_cast<char>(std::stoi(line.substr(i + 1, 4), nullptr, 16)); i += 4; }
        else *out += c;
      } else {
        *out += line[i];
      }
    }
    return i++ < line.size();
  };
  skip();
  if (i >= line.size() || line[i++] != '{') return parsed;
  for (;;) {
    skip();
    std::string key, value;
    if (!string_at(&key)) return parsed;
    skip();
    if (i >= line.size() || line[i++] != ':') return parsed;
    skip();
    if (i < line.size() && line[i] == '"') {
      if (!string_at(&value)) return parsed;
    } else {
      while (i < line.size() && line[i] != ',' && line[i] != '}') value += line[i++];
      if (value != "null" && value.find_first_not_of("0123456789") != std::string::npos) return parsed;
    }
    parsed.values[key] = value;
    skip();
    if (i < line.size() && line[i] == ',') { ++i; continue; }
    if (i < line.size() && line[i] == '}') { parsed.ok = ++i == line.size(); return parsed; }
    return parsed;
  }
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

TEST(EngineCliTest, HelpAndVersionGoToStandardOutput) {
  ScratchDir scratch;
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--help"}, {"-h"}, {"pack", "--help"}, {"copy", "-h"}, {"check", "T.DBF", "--help"}}) {
    SCOPED_TRACE(args[0]);
    const CliRun run = Cli(args, scratch);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out.rfind("usage: tablesmith-engine", 0), 0u) << run.out;
    EXPECT_NE(run.out.find("--alias NAME"), std::string::npos);
    EXPECT_EQ(run.err, "");
  }
  const CliRun version = Cli({"--version"}, scratch);
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out.rfind("tablesmith-engine ", 0), 0u) << version.out;
  EXPECT_NE(version.out.find_first_of("0123456789"), std::string::npos) << version.out;
}

// Several tables in one run: each gets its own JSON line, a failed table
// does not stop the next, the exit status says whether any failed, and the
// closing line counts them.
TEST(EngineCliTest, RunsEveryTableAndReportsEachAsJson) {
  ScratchDir scratch;
  WriteTable(scratch / "A.DBF");
  { std::ofstream(scratch / "BROKEN.DBF") << "not a table"; }
  WriteTable(scratch / "C.DBF");
  const CliRun run = Cli({"pack", "--json", scratch / "A.DBF", scratch / "BROKEN.DBF",
                          scratch / "C.DBF"}, scratch);
  EXPECT_EQ(run.exit_code, 1);
  const std::vector<std::string> lines = Lines(run.out);
  ASSERT_EQ(lines.size(), 3u) << run.out;
  const char* const tables[] = {"A.DBF", "BROKEN.DBF", "C.DBF"};
  for (std::size_t n = 0; n < lines.size(); ++n) {
    SCOPED_TRACE(lines[n]);
    const JsonLine line = ParseJsonLine(lines[n]);
    ASSERT_TRUE(line.ok);
    EXPECT_EQ(line.values.at("table"), scratch / tables[n]);
    EXPECT_EQ(line.values.at("command"), "pack");
    if (n == 1) {
      EXPECT_EQ(line.values.at("outcome"), "failed");
      EXPECT_TRUE(engine::IsKnownCode(static_cast<engine::ResultCode>(
          std::stoul(line.values.at("error_code")))));
      EXPECT_NE(line.values.at("error"), "null");
      EXPECT_EQ(line.values.at("records_after"), "null");
    } else {
      EXPECT_EQ(line.values.at("outcome"), "succeeded");
      EXPECT_EQ(line.values.at("error_code"), "null");
      EXPECT_EQ(line.values.at("records_before"), "4");
      EXPECT_EQ(line.values.at("records_after"), "2");
    }
  }
  EXPECT_NE(run.err.find("pack: 2 succeeded, 1 failed, 0 skipped"), std::string::npos) << run.err;
  const CliRun quiet = Cli({"check", "--quiet", scratch / "A.DBF", scratch / "C.DBF"}, scratch);
  EXPECT_EQ(quiet.exit_code, 0) << quiet.err;
  EXPECT_EQ(quiet.err, "");
}

// Whatever the bytes of a path, every --json line is valid UTF-8 that a real
// JSON reader takes, and the path's bytes come back from it exactly.
TEST(EngineCliTest, JsonLinesAreUtf8WhateverThePathsBytes) {
  ScratchDir scratch;
  const std::string folder = scratch / "caf\xE9";
  fs::create_directories(folder);
  const std::string table = folder + "/T\xE9ST.dbf";
  WriteTable(table);
  // A note that quotes the path: bytes left over after the end mark.
  { std::ofstream(table, std::ios::app | std::ios::binary) << std::string("\0\x1A\xFFjunk", 7); }
  const std::string checker = scratch / "check_json.py";
  {
    std::ofstream(checker) << R"(import json, sys
expected = bytes.fromhex(sys.argv[1])
count = 0
for raw in sys.stdin.buffer.read().splitlines():
    obj = json.loads(raw.decode("utf-8"))
    assert obj["table"].encode("utf-8", "surrogateescape") == expected, obj["table"]
    if obj["note"]:
        assert expected in obj["note"].encode("utf-8", "surrogateescape"), obj["note"]
    count += 1
print(count)
)";
  }
  std::string hex;
  for (unsigned char c : table) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", c);
    hex += two;
  }
  for (const char* command : {"info", "check", "pack"}) {
    SCOPED_TRACE(command);
    const CliRun run = Cli({command, "--json", table}, scratch);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    { std::ofstream(scratch / "out.jsonl", std::ios::binary) << run.out; }
    const CliRun parsed =
        Exec("sh", {"-c", "python3 \"$0\" \"$1\" < \"$2\"", checker, hex, scratch / "out.jsonl"},
             scratch);
    EXPECT_EQ(parsed.exit_code, 0) << parsed.err << run.out;
    EXPECT_EQ(parsed.out, "1\n") << parsed.err;
  }
}

// --alias stands for the alias's tables in the window's order; copy backs
// the whole alias up, and a table named again is skipped.
TEST(EngineCliTest, AnAliasStandsForItsTables) {
  ScratchDir scratch;
  fs::create_directories(scratch / "data");
  fs::create_directories(scratch / "backup");
  WriteTable(scratch / "data/b.dbf");
  WriteTable(scratch / "data/A.DBF");
  ASSERT_TRUE(engine::dbase::CreateProductionIndex(*engine::Env::Default(), scratch / "data/A.DBF",
                                                   {{"NAME", "NAME", "", false, false}})
                  .IsOk());
  { std::ofstream(scratch / "engine.ini") << "[NIGHT]\nPATH=" << (scratch / "data") << "\n"; }
  setenv("TABLESMITH_ENGINE_CONFIG", (scratch / "engine.ini").c_str(), 1);

  const CliRun reindex =
      Cli({"reindex", "--json", scratch / "data/b.dbf", "--alias", "night"}, scratch);
  EXPECT_EQ(reindex.exit_code, 0) << reindex.err;
  const std::vector<std::string> lines = Lines(reindex.out);
  ASSERT_EQ(lines.size(), 3u) << reindex.out;
  const std::string expected[][2] = {{"data/b.dbf", "succeeded"},
                                     {"data/A.DBF", "succeeded"},
                                     {"data/b.dbf", "skipped"}};
  for (std::size_t n = 0; n < lines.size(); ++n) {
    const JsonLine line = ParseJsonLine(lines[n]);
    ASSERT_TRUE(line.ok) << lines[n];
    EXPECT_EQ(line.values.at("table"), scratch / expected[n][0]);
    EXPECT_EQ(line.values.at("outcome"), expected[n][1]);
  }
  EXPECT_NE(reindex.err.find("reindex: 2 succeeded, 0 failed, 1 skipped"), std::string::npos);

  const CliRun copy = Cli({"copy", "--alias", "NIGHT", scratch / "backup"}, scratch);
  EXPECT_EQ(copy.exit_code, 0) << copy.err;
  EXPECT_TRUE(fs::exists(scratch / "backup/A.DBF"));
  EXPECT_TRUE(fs::exists(scratch / "backup/b.dbf"));

  const CliRun unknown = Cli({"check", "--alias", "NOSUCH"}, scratch);
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_NE(unknown.err.find("error " + std::to_string(engine::kUnknownAlias)), std::string::npos);
  unsetenv("TABLESMITH_ENGINE_CONFIG");
}

}  // namespace

namespace {

// On a terminal a table that takes longer than the delay gets a progress
// line, cleared before the next output; --quiet and a pipe get none.
TEST(EngineCliTest, ProgressShowsOnATerminalOnly) {
  ScratchDir scratch;
  WriteTable(scratch / "T.DBF");
  ASSERT_TRUE(engine::dbase::CreateProductionIndex(*engine::Env::Default(), scratch / "T.DBF",
                                                   {{"NAME", "NAME", "", false, false}})
                  .IsOk());
  auto on_terminal = [&](const std::string& options, const std::string& table = "T.DBF") {
    const std::string inner = "TABLESMITH_PROGRESS_DELAY_MS=0 " +
                              ShellQuote(TABLESMITH_ENGINE_CLI) + " reindex " + options + " " +
                              ShellQuote(scratch / table);
    return Exec("script", {"-qec", inner, "/dev/null"}, scratch);
  };
  const CliRun shown = on_terminal("");
  EXPECT_EQ(shown.exit_code, 0) << shown.out;
  EXPECT_NE(shown.out.find("T.DBF: reading records "), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("T.DBF: writing the index"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("%"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("\r\033[K"), std::string::npos) << shown.out;
  const std::string last_line = shown.out.substr(shown.out.rfind('\r'));
  EXPECT_EQ(last_line.find("reading"), std::string::npos) << "left drawn: " << shown.out;

  const CliRun quiet = on_terminal("--quiet");
  EXPECT_EQ(quiet.exit_code, 0);
  EXPECT_EQ(quiet.out.find("reading records"), std::string::npos) << quiet.out;

  // A FoxPro table's .CDX is an index too.
  engine::testing::FoxTable fox;
  fox.structural_index_flag = true;
  fox.fields = {{"NAME", 'C', 10}};
  for (int i = 0; i < 50; ++i) fox.records.push_back({false, {"fox" + std::to_string(i)}});
  std::ofstream(scratch / "F.DBF", std::ios::binary) << engine::testing::BuildFoxTable(fox).dbf;
  const std::vector<std::uint8_t> cdx = engine::testing::EmptyCdx({{"NAME", "NAME"}});
  std::ofstream(scratch / "F.CDX", std::ios::binary)
      .write(reinterpret_cast<const char*>(cdx.data()), static_cast<std::streamsize>(cdx.size()));
  const CliRun fox_shown = on_terminal("", "F.DBF");
  EXPECT_EQ(fox_shown.exit_code, 0) << fox_shown.out;
  EXPECT_NE(fox_shown.out.find("F.DBF: writing the index"), std::string::npos) << fox_shown.out;

  setenv("TABLESMITH_PROGRESS_DELAY_MS", "0", 1);
  const CliRun piped = Cli({"reindex", scratch / "T.DBF"}, scratch);
  unsetenv("TABLESMITH_PROGRESS_DELAY_MS");
  EXPECT_EQ(piped.exit_code, 0);
  EXPECT_EQ(piped.err, "");
}

}  // namespace

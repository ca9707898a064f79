// The command-line front end, run as a separate process: exit codes, the
// error line, a table held by another process, and each command's effect as
// the independent readers see it.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/status.h"
#include "engine/writer.h"

namespace {

namespace fs = std::filesystem;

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

class Scratch {
 public:
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "tablesmith-cli-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Runs `program` with `args`, capturing both streams through files.
CliRun Exec(const std::string& program, const std::vector<std::string>& args, const Scratch& scratch) {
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

CliRun Cli(const std::vector<std::string>& args, const Scratch& scratch) {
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
  Scratch scratch;
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frobnicate", "T.DBF"},
      {"pack"},
      {"pack", "A.DBF", "B.DBF"},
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
  Scratch scratch;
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
  Scratch scratch;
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

TEST(EngineCliTest, CommandsDoTheirJob) {
  Scratch scratch;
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

TEST(EngineCliTest, ChecksAndRebuildsTheIndexesOfARealTable) {
  const std::string folder = std::string(TABLESMITH_SHARED_DIR) + "/fixtures/dbase/generated";
  if (!fs::is_directory(folder)) GTEST_SKIP() << "no fixtures at " << folder;
  Scratch scratch;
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
  Scratch scratch;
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

#include "engine/testing/writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/base/byte_order.h"
#include "engine/storage/family_commit.h"
#include "engine/testing/fault_injection_env.h"
#include "engine/testing/paradox_writer.h"
#include "engine/table_ops.h"
#include "engine/table_probe.h"
#include "engine/tests/fault_sweep.h"
#include "engine/tests/table_test_util.h"

namespace engine {
namespace {

using testing::ReadBytes;
using testing::RunTool;
using testing::ScratchDir;

Result<TableDescription> ProbePath(const std::string& path, const Driver* kind) {
  auto file = Env::Default()->Open(path, OpenMode::kRead);
  if (!file.IsOk()) return file.status();
  return kind->Probe(*file.Value());
}

std::vector<std::string> SortedNames(const std::string& dir) {
  auto names = Env::Default()->ListDir(dir);
  if (!names.IsOk()) return {};
  std::vector<std::string> sorted = names.Value();
  std::sort(sorted.begin(), sorted.end());
  return sorted;
}

std::string Lines(const std::vector<std::string>& lines) {
  std::string all;
  for (const auto& line : lines) all += line + "\n";
  return all;
}

// ---- dBASE ----

struct DbaseCase {
  std::string name;
  DbaseTableSpec layout;
  std::string version;  // as dbf-dump prints it
  int level;            // as the probe reports it
  std::vector<std::string> dump;  // dbf-dump --deleted record lines
};

// PARTNO C8, PRICE N9.2, RATE F8.3, DUE D, OK L, NOTES M.
std::vector<FieldSpec> MemoFields() {
  return {{"PARTNO", 'C', 8, 0}, {"PRICE", 'N', 9, 2}, {"RATE", 'F', 8, 3},
          {"DUE", 'D', 0, 0},    {"OK", 'L', 0, 0},    {"NOTES", 'M', 0, 0}};
}

// Many records with memos of growing length, so that memos span blocks.
DbaseCase ManyMemos(int level, std::uint16_t block_size) {
  DbaseCase c;
  c.name = "level " + std::to_string(level) + " memos, " + std::to_string(block_size) +
           "-byte blocks";
  c.layout.level = level;
  c.layout.memo_block_size = block_size;
  c.layout.fields = MemoFields();
  c.version = level == 3 ? "0x83" : "0x8b";
  c.level = level;
  static const char* const kCents[][2] = {{"25", "25"}, {"50", "5"}, {"75", "75"}, {"00", "0"}};
  for (int i = 0; i < 60; ++i) {
    const std::string part = "P" + std::to_string(1000 + i);
    const std::string whole = std::to_string(i * 3);
    std::string memo;
    // Every fifth record has no memo; the others grow past several blocks.
    if (i % 5 != 0) {
      for (int k = 0; k <= i * 7; ++k) memo += static_cast<char>('a' + (i + k) % 26);
      if (level == 4 && i % 7 == 0) memo += "\x1A\x1A with the level 3 end mark inside";
    }
    char due[9];
    std::snprintf(due, sizeof due, "2023%02d%02d", i % 12 + 1, i % 28 + 1);
    const bool deleted = i % 9 == 4;
    c.layout.records.push_back(
        {{part, whole + "." + kCents[i % 4][0], "", due, i % 2 ? "T" : "F", memo}, deleted});
    std::string memo_json = memo.empty() ? "null" : "\"" + memo + "\"";
    if (memo.find('\x1A') != std::string::npos) {
      memo_json = "\"" + memo.substr(0, memo.find('\x1A')) +
                  "\\u001a\\u001a with the level 3 end mark inside\"";
    }
    char date_json[16];
    std::snprintf(date_json, sizeof date_json, "2023-%02d-%02d", i % 12 + 1, i % 28 + 1);
    c.dump.push_back(std::string("{\"_deleted\": ") + (deleted ? "true" : "false") +
                     ", \"PARTNO\": \"" + part + "\", \"PRICE\": " + whole + "." +
                     kCents[i % 4][1] + ", \"RATE\": null, \"DUE\": \"" + date_json +
                     "\", \"OK\": " + (i % 2 ? "true" : "false") + ", \"NOTES\": " + memo_json +
                     "}");
  }
  return c;
}

std::vector<DbaseCase> DbaseCases() {
  std::vector<DbaseCase> cases;
  {
    DbaseCase c;
    c.name = "level 3 without memo";
    c.layout.level = 3;
    c.layout.fields = {{"NAME", 'C', 12, 0}, {"QTY", 'N', 5, 0}, {"PRICE", 'N', 8, 2},
                     {"RATE", 'F', 10, 4}, {"BORN", 'D', 8, 0}, {"OK", 'L', 1, 0}};
    c.layout.records = {
        {{"Alpha", "12", "12.5", "0.125", "19991231", "T"}, false},
        {{"Beta gamma", "-7", "-3", "-1.5", "20000229", "F"}, true},
        {{"", "", "", "", "", ""}, false},
        {{"full width!!", "99999", "99999.99", "12345.6789", "18000101", "t"}, false},
    };
    c.version = "0x03";
    c.level = 3;
    c.dump = {
        R"({"_deleted": false, "NAME": "Alpha", "QTY": 12, "PRICE": 12.5, "RATE": 0.125, "BORN": "1999-12-31", "OK": true})",
        R"({"_deleted": true, "NAME": "Beta gamma", "QTY": -7, "PRICE": -3.0, "RATE": -1.5, "BORN": "2000-02-29", "OK": false})",
        R"({"_deleted": false, "NAME": "", "QTY": null, "PRICE": null, "RATE": null, "BORN": null, "OK": null})",
        R"({"_deleted": false, "NAME": "full width!!", "QTY": 99999, "PRICE": 99999.99, "RATE": 12345.6789, "BORN": "1800-01-01", "OK": true})",
    };
    cases.push_back(c);
  }
  {
    DbaseCase c;
    c.name = "empty level 4 memo table";
    c.layout.level = 4;
    c.layout.fields = MemoFields();
    c.version = "0x8b";
    c.level = 4;
    cases.push_back(c);
  }
  cases.push_back(ManyMemos(3, 512));
  cases.push_back(ManyMemos(4, 64));
  cases.push_back(ManyMemos(4, 1024));
  return cases;
}

TEST(WriterTest, DbaseTablesReadBackWithDbfDump) {
  const std::string dbf_dump = testing::ToolPath("dbf-dump");
  for (const auto& c : DbaseCases()) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string path = dir.File("TABLE.DBF");
    ASSERT_TRUE(WriteDbaseTable(*Env::Default(), path, c.layout).IsOk());

    const bool memo = c.version == "0x83" || c.version == "0x8b";
    std::vector<std::string> expected_names = {"TABLE.DBF"};
    if (memo) expected_names.push_back("TABLE.DBT");
    EXPECT_EQ(SortedNames(dir.Path()), expected_names) << "temporary files left behind";

    auto probed = ProbePath(path, DbaseDriver());
    ASSERT_TRUE(probed.IsOk()) << probed.status().Message();
    EXPECT_EQ(probed->level, c.level);
    EXPECT_EQ(probed->has_memo, memo);
    EXPECT_EQ(probed->record_count, c.layout.records.size());
    EXPECT_EQ(probed->fields.size(), c.layout.fields.size());
    const auto bytes = ReadBytes(path);
    EXPECT_EQ(bytes.size(), probed->header_length + c.layout.records.size() * probed->record_length + 1);
    EXPECT_EQ(bytes.back(), 0x1A);
    if (memo) {
      const auto dbt = ReadBytes(dir.File("TABLE.DBT"));
      const std::uint32_t block = c.level == 3 ? 512 : c.layout.memo_block_size;
      ASSERT_GE(dbt.size(), block);
      EXPECT_EQ(dbt.size() % block, 0u);
      EXPECT_EQ(GetLe32(dbt.data()), dbt.size() / block) << "next free block";
    }

    if (dbf_dump.empty()) continue;
    const auto run = RunTool(dbf_dump, {"--deleted", "--header", path}, dir.File("stderr"));
    const auto errors = ReadBytes(dir.File("stderr"));
    ASSERT_EQ(run.exit_code, 0) << std::string(errors.begin(), errors.end());
    EXPECT_TRUE(errors.empty()) << "dbf-dump warned: " << std::string(errors.begin(), errors.end());
    ASSERT_FALSE(run.lines.empty());
    const std::string& head = run.lines.front();
    EXPECT_EQ(testing::JsonScalar(head, "version"), "\"" + c.version + "\"");
    EXPECT_EQ(testing::JsonScalar(head, "records"), std::to_string(c.layout.records.size()));
    const std::time_t now = std::time(nullptr);
    std::tm today{};
    localtime_r(&now, &today);
    EXPECT_NE(head.find("\"last_update_bytes\": [" + std::to_string(today.tm_year) + ", " +
                        std::to_string(today.tm_mon + 1) + ", " + std::to_string(today.tm_mday) +
                        "]"),
              std::string::npos)
        << head;
    const std::vector<std::string> records(run.lines.begin() + 1, run.lines.end());
    EXPECT_EQ(Lines(records), Lines(c.dump));
  }
}

// ---- Paradox ----

struct ParadoxCase {
  std::string name;
  ParadoxTableSpec layout;
  std::size_t blocks;
  std::vector<std::string> dump;  // px-dump record lines
};

std::vector<ParadoxFieldSpec> ParadoxFields() {
  return {{"Name", ParadoxFieldType::kAlpha, 20}, {"Due", ParadoxFieldType::kDate, 0},
          {"Count", ParadoxFieldType::kShort, 0}, {"Total", ParadoxFieldType::kLong, 0},
          {"Price", ParadoxFieldType::kNumber, 0}, {"Done", ParadoxFieldType::kLogical, 0}};
}

// `count` records of 39 bytes: 52 fit a 2 KB block, 26 a 1 KB block.
ParadoxCase ManyRecords(int level, std::uint32_t block_size, int count) {
  ParadoxCase c;
  c.name = "level " + std::to_string(level) + ", " + std::to_string(block_size) + "-byte blocks, " +
           std::to_string(count) + " records";
  c.layout.level = level;
  c.layout.block_size = block_size;
  c.layout.fields = ParadoxFields();
  const std::size_t per_block = (block_size - 6) / 39;
  c.blocks = (count + per_block - 1) / per_block;
  for (int i = 0; i < count; ++i) {
    const std::string name = "Item " + std::to_string(i);
    char due[9];
    std::snprintf(due, sizeof due, "%04d%02d%02d", 1990 + i % 40, i % 12 + 1, i % 28 + 1);
    const int short_value = (i % 2 ? -1 : 1) * (i * 97 % 32767);
    const long long long_value = (i % 3 ? 1 : -1) * (1000003LL * i % 2147483647LL);
    char price[32];
    std::snprintf(price, sizeof price, "%d.%02d", i * 11, i % 100);
    const bool empty_row = i % 17 == 16;
    if (empty_row) {
      c.layout.records.push_back({"", "", "", "", "", ""});
      c.dump.push_back(
          R"({"Name": null, "Due": null, "Count": null, "Total": null, "Price": null, "Done": null})");
      continue;
    }
    c.layout.records.push_back({name, due, std::to_string(short_value),
                              std::to_string(long_value), price, i % 2 ? "T" : "F"});
    char due_json[16];
    std::snprintf(due_json, sizeof due_json, "%04d-%02d-%02d", 1990 + i % 40, i % 12 + 1,
                  i % 28 + 1);
    char price_json[32];
    std::snprintf(price_json, sizeof price_json, "%.15g", std::stod(price));
    c.dump.push_back("{\"Name\": \"" + name + "\", \"Due\": \"" + due_json +
                     "\", \"Count\": " + std::to_string(short_value) +
                     ", \"Total\": " + std::to_string(long_value) + ", \"Price\": " + price_json +
                     ", \"Done\": " + (i % 2 ? "true" : "false") + "}");
  }
  return c;
}

std::vector<ParadoxCase> ParadoxCases() {
  std::vector<ParadoxCase> cases;
  {
    ParadoxCase c;
    c.name = "values at their limits";
    c.layout.fields = ParadoxFields();
    c.layout.records = {
        {"12345678901234567890", "00010101", "32767", "2147483647", "123456789.125", "T"},
        {"x", "99991231", "-32767", "-2147483647", "-0.001", "F"},
        {"zero", "20000229", "0", "0", "0", "f"},
    };
    c.blocks = 1;
    c.dump = {
        R"({"Name": "12345678901234567890", "Due": "0001-01-01", "Count": 32767, "Total": 2147483647, "Price": 123456789.125, "Done": true})",
        R"({"Name": "x", "Due": "9999-12-31", "Count": -32767, "Total": -2147483647, "Price": -0.001, "Done": false})",
        R"({"Name": "zero", "Due": "2000-02-29", "Count": 0, "Total": 0, "Price": 0, "Done": false})",
    };
    cases.push_back(c);
  }
  {
    ParadoxCase c;
    c.name = "empty table";
    c.layout.fields = ParadoxFields();
    c.blocks = 0;
    cases.push_back(c);
  }
  cases.push_back(ManyRecords(50, 2048, 52));    // exactly one full block
  cases.push_back(ManyRecords(50, 2048, 300));   // six blocks, the last one part full
  cases.push_back(ManyRecords(40, 1024, 120));
  cases.push_back(ManyRecords(70, 4096, 400));
  cases.push_back(ManyRecords(35, 8192, 500));
  cases.push_back(ManyRecords(30, 32768, 900));
  return cases;
}

TEST(WriterTest, ParadoxTablesReadBackWithPxDump) {
  const std::string px_dump = testing::ToolPath("px-dump");
  for (const auto& c : ParadoxCases()) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string path = dir.File("table.db");
    ASSERT_TRUE(WriteParadoxTable(*Env::Default(), path, c.layout).IsOk());
    EXPECT_EQ(SortedNames(dir.Path()), std::vector<std::string>{"table.db"})
        << "temporary files left behind";

    auto probed = ProbePath(path, ParadoxDriver());
    ASSERT_TRUE(probed.IsOk()) << probed.status().Message();
    EXPECT_EQ(probed->level, c.layout.level);
    EXPECT_EQ(probed->file_type, 2);
    EXPECT_EQ(probed->block_size, c.layout.block_size);
    EXPECT_EQ(probed->record_count, c.layout.records.size());
    EXPECT_EQ(probed->record_length, 39u);
    EXPECT_EQ(probed->fields.size(), 6u);
    EXPECT_EQ(ReadBytes(path).size(), probed->header_length + c.blocks * c.layout.block_size);

    if (px_dump.empty()) continue;
    const auto run = RunTool(px_dump, {path}, dir.File("stderr"));
    const auto errors = ReadBytes(dir.File("stderr"));
    EXPECT_EQ(run.exit_code, 0) << std::string(errors.begin(), errors.end());
    ASSERT_FALSE(run.lines.empty());
    const std::string& head = run.lines.front();
    const std::string blocks = std::to_string(c.blocks);
    EXPECT_EQ(testing::JsonScalar(head, "version"), std::to_string(c.layout.level));
    EXPECT_EQ(testing::JsonScalar(head, "file_type"), "2");
    EXPECT_EQ(testing::JsonScalar(head, "block_size"), std::to_string(c.layout.block_size));
    EXPECT_EQ(testing::JsonScalar(head, "records"), std::to_string(c.layout.records.size()));
    EXPECT_EQ(testing::JsonScalar(head, "used_blocks"), blocks);
    EXPECT_EQ(testing::JsonScalar(head, "file_blocks"), blocks);
    EXPECT_EQ(testing::JsonScalar(head, "first_block"), c.blocks ? "1" : "0");
    EXPECT_EQ(testing::JsonScalar(head, "last_block"), blocks);
    EXPECT_EQ(testing::JsonScalar(head, "chain_blocks"), blocks);
    EXPECT_EQ(testing::JsonScalar(head, "chain_records"), std::to_string(c.layout.records.size()));
    EXPECT_EQ(testing::JsonScalar(head, "key_fields"), "0");
    EXPECT_EQ(testing::JsonScalar(head, "encrypted"), "false");
    EXPECT_NE(head.find(R"("fields": [["Name", 1, 20], ["Due", 2, 4], ["Count", 3, 2], )"
                        R"(["Total", 4, 4], ["Price", 6, 8], ["Done", 9, 1]])"),
              std::string::npos)
        << head;
    const std::vector<std::string> records(run.lines.begin() + 1, run.lines.end());
    EXPECT_EQ(Lines(records), Lines(c.dump));
  }
}

// ---- Refusals ----

TEST(WriterTest, ExistingFilesAreNotReplaced) {
  DbaseTableSpec dbase;
  dbase.fields = {{"NOTE", 'M', 0, 0}};
  dbase.records = {{{"text"}, false}};
  ParadoxTableSpec paradox;
  paradox.fields = {{"Name", ParadoxFieldType::kAlpha, 10}};
  paradox.records = {{"x"}};
  struct Case {
    std::string name;
    std::string existing;  // the file already there
    bool is_dbase;
  };
  const std::vector<Case> cases = {
      {"dBASE table", "T.DBF", true},
      {"dBASE memo file alone", "T.DBT", true},
      {"Paradox table", "t.db", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::vector<std::uint8_t> old_bytes = {'o', 'l', 'd'};
    testing::WriteBytes(dir.File(c.existing), old_bytes);
    const Status status = c.is_dbase ? WriteDbaseTable(*Env::Default(), dir.File("T.DBF"), dbase)
                                     : WriteParadoxTable(*Env::Default(), dir.File("t.db"), paradox);
    EXPECT_EQ(status.Code(), kTableExists) << status.Message();
    EXPECT_EQ(ReadBytes(dir.File(c.existing)), old_bytes);
    EXPECT_EQ(SortedNames(dir.Path()), std::vector<std::string>{c.existing});
  }
}

TEST(WriterTest, InvalidSpecsWriteNothing) {
  auto dbase = [](std::vector<FieldSpec> fields, std::vector<std::string> values, int level = 3) {
    DbaseTableSpec layout;
    layout.level = level;
    layout.fields = std::move(fields);
    layout.records = {{std::move(values), false}};
    return layout;
  };
  auto paradox = [](ParadoxFieldSpec field, std::string value, std::uint32_t block = 2048,
                    int level = 50) {
    ParadoxTableSpec layout;
    layout.level = level;
    layout.block_size = block;
    layout.fields = {std::move(field)};
    layout.records = {{std::move(value)}};
    return layout;
  };
  const FieldSpec c5{"NAME", 'C', 5, 0};
  const FieldSpec n62{"AMT", 'N', 6, 2};
  const ParadoxFieldSpec alpha{"Name", ParadoxFieldType::kAlpha, 5};
  const ParadoxFieldSpec shortf{"N", ParadoxFieldType::kShort, 0};
  const ParadoxFieldSpec date{"D", ParadoxFieldType::kDate, 0};
  ParadoxTableSpec wide = paradox(alpha, "", 1024);
  wide.fields.assign(5, {"Wide", ParadoxFieldType::kAlpha, 255});
  for (int i = 0; i < 5; ++i) wide.fields[i].name += std::to_string(i);
  wide.records = {{"", "", "", "", ""}};
  struct Case {
    std::string name;
    std::optional<DbaseTableSpec> dbase;
    std::optional<ParadoxTableSpec> paradox;
  };
  const std::vector<Case> cases = {
      {"text longer than the field", dbase({c5}, {"toolong"}), {}},
      {"number too wide", dbase({n62}, {"1234.5"}), {}},
      {"too many decimals", dbase({n62}, {"1.234"}), {}},
      {"not a number", dbase({n62}, {"12a"}), {}},
      {"no such date", dbase({{"D", 'D', 8, 0}}, {"20230230"}), {}},
      {"date in another form", dbase({{"D", 'D', 8, 0}}, {"2023-01-01"}), {}},
      {"logical not T or F", dbase({{"L", 'L', 1, 0}}, {"X"}), {}},
      {"date field of length 6", dbase({{"D", 'D', 6, 0}}, {""}), {}},
      {"unknown field type", dbase({{"X", 'Q', 4, 0}}, {""}), {}},
      {"field name of 11 characters", dbase({{"ELEVENCHARS", 'C', 4, 0}}, {""}), {}},
      {"values missing", dbase({c5, n62}, {"a"}), {}},
      {"level 7", dbase({c5}, {"a"}, 7), {}},
      {"level 3 memo with the end mark", dbase({{"M", 'M', 0, 0}}, {"a\x1A\x1A" "b"}), {}},
      {"alpha longer than the field", {}, paradox(alpha, "toolong")},
      {"short out of range", {}, paradox(shortf, "40000")},
      {"short with decimals", {}, paradox(shortf, "4.5")},
      {"no such Paradox date", {}, paradox(date, "20230229")},
      {"block size of 5 KB", {}, paradox(alpha, "a", 5120)},
      {"Paradox level 60", {}, paradox(alpha, "a", 2048, 60)},
      {"number in another form", {}, paradox({"P", ParadoxFieldType::kNumber, 0}, "1e3")},
      {"record larger than a block", {}, wide},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const Status status = c.dbase ? WriteDbaseTable(*Env::Default(), dir.File("T.DBF"), *c.dbase)
                                  : WriteParadoxTable(*Env::Default(), dir.File("t.db"), *c.paradox);
    EXPECT_EQ(status.Code(), kInvalidParameter) << status.Message();
    EXPECT_TRUE(SortedNames(dir.Path()).empty());
  }
}

// A memo's run of .MB blocks counts its 4 KB blocks in 16 bits: a memo one
// byte past the 65535 blocks is refused, not stored with a wrapped count.
TEST(WriterTest, KeyedTablesRefuseAMemoLongerThanARunOfMemoBlocks) {
  ScratchDir dir;
  paradox::KeyedTableSpec layout;
  layout.fields = {{"ID", paradox::KeyedFieldType::kLong, 0},
                   {"NOTE", paradox::KeyedFieldType::kMemo, 10}};
  const std::size_t longest = 0xFFFF * std::size_t{4096} - 9;
  layout.records = {{"1", "short memo, past its leader"}, {"2", ""}};
  layout.records[1][1].assign(longest + 1, 'm');
  const Status status = paradox::WriteKeyedTable(*Env::Default(), dir.File("T.DB"), layout);
  EXPECT_EQ(status.Code(), kInvalidParameter);
  EXPECT_NE(status.Detail().find(std::to_string(longest + 1) + " bytes"), std::string::npos)
      << status.Detail().substr(0, 200);
  EXPECT_LT(status.Detail().size(), 200u);
  EXPECT_TRUE(SortedNames(dir.Path()).empty());
}

// A folder's files with the moment of writing blanked: the .DBF's date
// and the .DB's time of last update.
testing::FolderSnapshot Unstamped(const std::string& dir) {
  testing::FolderSnapshot files = testing::Snapshot(dir);
  for (auto& [name, bytes] : files) {
    std::string ext = name.substr(name.rfind('.') + 1);
    for (char& c : ext) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (ext == "DBF" && bytes.size() >= 4) bytes.replace(1, 3, 3, '\0');
    if (ext == "DB" && bytes.size() >= 0x64) bytes.replace(0x60, 4, 4, '\0');
  }
  return files;
}

// The files of a new table go into place through one commit: a failed or
// interrupted write leaves no file once the folder is opened again (no
// table, memo file, temporary or journal), or the whole table.
TEST(WriterTest, AFailedStepLeavesNothingOrTheWholeTable) {
  const DbaseTableSpec dbase = ManyMemos(4, 512).layout;
  const ParadoxTableSpec paradox = ManyRecords(50, 2048, 120).layout;
  for (const bool is_dbase : {true, false}) {
    SCOPED_TRACE(is_dbase ? "dBASE" : "Paradox");
    const std::string table = is_dbase ? "T.DBF" : "t.db";
    testing::FaultSweep sweep;
    sweep.prepare = [](const std::string&) {};
    sweep.change = [&](Env& env, const std::string& dir) {
      const std::string path = JoinPath(dir, table);
      return is_dbase ? WriteDbaseTable(env, path, dbase) : WriteParadoxTable(env, path, paradox);
    };
    sweep.reopen = [&](const std::string& dir) {
      return RecoverFamily(*Env::Default(), JoinPath(dir, table));
    };
    sweep.read = Unstamped;
    sweep.codes = {kDiskFull};
    sweep.crashes = {true, false};
    const testing::SweepResult result = testing::RunFaultSweep(sweep);
    EXPECT_EQ(testing::Names(result.after), is_dbase ? "T.DBF T.DBT " : "t.db ");
    EXPECT_GT(result.as_before, 0u);
    EXPECT_GT(result.as_after, 0u);
  }
}

// A keyed family that replaces another: as long as the new data files are
// not committed, every file of the old family is as it was; once they are,
// the old files the new family lacks are gone, and the indexes are either
// built or waiting for a reindex.
TEST(WriterTest, AKeyedFamilyIsReplacedByOneCommit) {
  using paradox::KeyedFieldType;
  paradox::KeyedTableSpec old_layout;
  old_layout.level = 35;  // no time of update in any header
  // Secondary indexes without alpha fields: this level's sort order of
  // them is not one the engine reproduces.
  old_layout.fields = {{"ID", KeyedFieldType::kLong, 0},
                       {"NAME", KeyedFieldType::kAlpha, 10},
                       {"QTY", KeyedFieldType::kShort, 0},
                       {"PRICE", KeyedFieldType::kNumber, 0},
                       {"NOTE", KeyedFieldType::kMemo, 10}};
  for (int i = 0; i < 200; ++i) {
    old_layout.records.push_back({std::to_string(i * 7 % 200), "n" + std::to_string(i % 13),
                                  std::to_string(i % 17), std::to_string(i) + ".5",
                                  i % 3 ? "" : "a memo past its leader"});
  }
  old_layout.fill = {3, 0};
  old_layout.free_blocks = 2;
  old_layout.secondaries = {{{2}, "", true}};
  // No memo, and a composite index in place of the single one.
  paradox::KeyedTableSpec new_layout = old_layout;
  new_layout.fields.pop_back();
  new_layout.records.resize(150);
  for (auto& record : new_layout.records) record.pop_back();
  new_layout.fill = {};
  new_layout.free_blocks = 0;
  new_layout.secondaries = {{{2, 3}, "QtyPrice", true}};

  ScratchDir old_family;
  ASSERT_TRUE(
      paradox::WriteKeyedTable(*Env::Default(), old_family.File("T.DB"), old_layout).IsOk());
  const testing::FolderSnapshot before = testing::Snapshot(old_family.Path());
  ScratchDir replaced;
  testing::CopyFolder(old_family.Path(), replaced.Path());
  FaultInjectionEnv counting(Env::Default());
  const Status replacing = paradox::WriteKeyedTable(counting, replaced.File("T.DB"), new_layout);
  ASSERT_TRUE(replacing.IsOk()) << replacing.Message();
  const testing::FolderSnapshot after = testing::Snapshot(replaced.Path());
  EXPECT_EQ(testing::Names(after), "T.DB T.PX T.XG0 T.YG0 ");

  int as_before = 0;
  int as_after = 0;
  int waiting = 0;
  for (std::uint64_t step = 1; step <= counting.Steps(); ++step) {
    for (const bool crash : {true, false}) {
      SCOPED_TRACE("failing " + counting.Log()[step - 1] + (crash ? ", crash" : ""));
      ScratchDir dir;
      testing::CopyFolder(old_family.Path(), dir.Path());
      FaultInjectionEnv env(Env::Default());
      env.FailAt(step, kDiskFull, crash);
      const Status status = paradox::WriteKeyedTable(env, dir.File("T.DB"), new_layout);
      // The next open finishes or undoes an interrupted commit.
      ASSERT_TRUE(LockTableExclusive(*Env::Default(), dir.File("T.DB")).IsOk());
      const testing::FolderSnapshot now = testing::Snapshot(dir.Path());
      if (now == before) {
        ++as_before;
        EXPECT_EQ(status.Code(), kDiskFull) << status.Message();
        continue;
      }
      if (now == after) {
        ++as_after;
        EXPECT_EQ(status.Code(), crash ? kDiskFull : kOk) << status.Message();
        continue;
      }
      // The new data is in place; a reindex builds what the rebuild did not.
      ++waiting;
      EXPECT_EQ(status.Code(), kDiskFull) << status.Message();
      ASSERT_TRUE(now.count("T.DB") != 0 && now.at("T.DB") == after.at("T.DB"))
          << testing::Differences(now, after);
      {
        auto table = LockTableExclusive(*Env::Default(), dir.File("T.DB"));
        ASSERT_TRUE(table.IsOk()) << table.status().Message();
        ASSERT_TRUE(RegenerateIndexes(*Env::Default(), table.Value()).IsOk());
      }
      EXPECT_EQ(testing::Differences(testing::Snapshot(dir.Path()), after), "");
    }
  }
  EXPECT_GT(as_before, 0);
  EXPECT_GT(as_after, 0);
  EXPECT_GT(waiting, 0);
}

}  // namespace
}  // namespace engine

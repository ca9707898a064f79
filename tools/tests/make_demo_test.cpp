// The demo-database maker, run as a separate process: every table it makes
// reads clean with the independent readers and the engine's own check, a
// second run changes nothing, and a pack of each table keeps its live
// records and leaves no free block.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/tests/table_test_util.h"

namespace {

namespace fs = std::filesystem;
using engine::testing::JsonScalar;
using engine::testing::ReadBytes;
using engine::testing::RunTool;
using engine::testing::ScratchDir;
using engine::testing::Snapshot;
using engine::testing::ToolPath;
using engine::testing::ToolRun;

// The cast to unsigned char comes first because std::tolower is undefined for negative values,
// which a plain char above 127 can hold.
std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Each line gets a newline, the last one too, so an empty list gives an empty string. The tests
// use the result both as failure text and as the value they compare or search.
std::string Joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const auto& line : lines) all += line + "\n";
  return all;
}

// The paths are looked up once, when a test creates its Tools. Present() must be asked before any
// reader is run: a test skips itself if one path is empty or an interpreter is absent.
struct Tools {
  std::string dbf_dump = ToolPath("dbf-dump");
  std::string index_check = ToolPath("xbase-index-check");
  std::string px_dump = ToolPath("px-dump");
  bool Present() const {
    return !dbf_dump.empty() && !index_check.empty() && !px_dump.empty() &&
           fs::exists("/usr/bin/python3") && fs::exists("/usr/bin/perl");
  }
};

ToolRun MakeDemo(const std::string& dir) { return RunTool(TABLESMITH_MAKE_DEMO, {dir}); }
ToolRun Engine(const std::string& command, const std::string& table) {
  return RunTool(TABLESMITH_ENGINE_CLI, {command, table});
}

// The test ignores case, since the demo holds both CUSTOMER.DBF and stock.dbf. Whatever fails it
// is read as Paradox by DumpTable.
bool IsDbase(const fs::path& path) { return Lower(path.extension().string()) == ".dbf"; }

// The tables of the demo's two aliases, by path relative to the demo.
std::vector<std::string> Tables(const std::string& root) {
  std::vector<std::string> tables;
  for (const char* alias : {"DEMO", "ARCHIVE"}) {
    for (const auto& entry : fs::directory_iterator(fs::path(root) / alias)) {
      const std::string ext = Lower(entry.path().extension().string());
      // The whole extension is compared, so companions such as .DBT, .PX and .MB are not taken for
      // tables.
      if (ext == ".dbf" || ext == ".db") {
        tables.push_back(std::string(alias) + "/" + entry.path().filename().string());
      }
    }
  }
  // Directory order is unspecified, so sorting makes the list comparable with a fixed one. The
  // order is by byte, capitals first: DEMO/VENDORS.DB comes before DEMO/stock.dbf.
  std::sort(tables.begin(), tables.end());
  return tables;
}

// The arguments that make xbase-index-check walk every index of a dBASE
// table: the table (its .MDX is found beside it), then each .NDX its .INF
// lists. Empty when the table has no index.
std::vector<std::string> IndexCheckArgs(const fs::path& dbf) {
  // The table is already in args, so the length of args cannot tell whether an index exists. A
  // lone .MDX adds no argument and shows up only in this flag.
  bool any = false;
  std::vector<std::string> args = {dbf.string()};
  for (const auto& entry : fs::directory_iterator(dbf.parent_path())) {
    const fs::path& path = entry.path();
    // Only files sharing the table's base name count, in either case. An .NDX may have another
    // name, as PARTNO.NDX does for stock.dbf, and is reached through the .INF instead.
    if (Lower(path.stem().string()) != Lower(dbf.stem().string())) continue;
    const std::string ext = Lower(path.extension().string());
    if (ext == ".mdx") any = true;
    if (ext != ".inf") continue;
    const std::vector<std::uint8_t> bytes = ReadBytes(path.string());
    const std::string text(bytes.begin(), bytes.end());
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      // A last line without a newline runs to the end of the text. The next start then lies past
      // the size and ends the loop.
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(start, end - start);
      start = end + 1;
      // With CR LF line ends the carriage return would otherwise stay at the end of the index file
      // name.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const std::size_t eq = line.find('=');
      // For a line NDX1=PARTNO.NDX, eq is 4 and the name starts at 5. Without the npos test, eq +
      // 1 would wrap to 0 and the whole line would pass as a name.
      if (Lower(line.substr(0, 3)) == "ndx" && eq != std::string::npos) {
        args.push_back((dbf.parent_path() / line.substr(eq + 1)).string());
        any = true;
      }
    }
  }
  return any ? args : std::vector<std::string>{};
}

// The records as the independent reader prints them (live ones only), and
// for Paradox the header line apart.
struct Dump {
  // Starts as a failure, so a Dump that was never filled cannot pass for a successful read.
  int exit_code = -1;
  std::string header;
  std::string records;
};

// Both formats end up as one text of records, so callers can compare dumps directly. The header
// stays empty for dBASE, and with_index affects Paradox tables only.
Dump DumpTable(const Tools& tools, const fs::path& table, bool with_index = false) {
  Dump dump;
  if (IsDbase(table)) {
    const ToolRun run = RunTool(tools.dbf_dump, {table.string()});
    dump.exit_code = run.exit_code;
    dump.records = Joined(run.lines);
    return dump;
  }
  std::vector<std::string> args = {table.string()};
  if (with_index) args.insert(args.begin(), "--index");
  ToolRun run = RunTool(tools.px_dump, args);
  dump.exit_code = run.exit_code;
  // The header is the first output line and must be copied before the erase below removes it.
  if (!run.lines.empty()) dump.header = run.lines.front();
  // The index summary that --index adds is no record.
  if (with_index && !run.lines.empty() && run.lines.back().rfind("{\"_index\"", 0) == 0) {
    run.lines.pop_back();
  }
  // Emptiness is tested again because removing the summary may have taken the only line.
  if (!run.lines.empty()) run.lines.erase(run.lines.begin());
  dump.records = Joined(run.lines);
  return dump;
}

TEST(MakeDemoTest, EveryTableReadsCleanAndHasWorkForPackAndIndex) {
  const Tools tools;
  if (!tools.Present()) GTEST_SKIP() << "the independent readers are missing";
  ScratchDir scratch;
  const ToolRun made = MakeDemo(scratch.Path());
  ASSERT_EQ(made.exit_code, 0) << Joined(made.lines);
  const std::vector<std::string> tables = Tables(scratch.Path());
  // An exact match, so an extra table fails as well as a missing one. Adding a demo table means
  // adding it here, in byte order.
  EXPECT_EQ(tables,
            (std::vector<std::string>{"ARCHIVE/OLDSTOCK.DBF", "ARCHIVE/OLDVEND.DB", "DEMO/Bins.db",
                                      "DEMO/CUSTOMER.DBF", "DEMO/ORDERS.DBF", "DEMO/PARTS.DB",
                                      "DEMO/Suppliers.db", "DEMO/VENDORS.DB", "DEMO/stock.dbf"}));
  for (const std::string& name : tables) {
    SCOPED_TRACE(name);
    const fs::path table = fs::path(scratch.Path()) / name;
    const Dump dump = DumpTable(tools, table, true);
    EXPECT_EQ(dump.exit_code, 0);
    EXPECT_FALSE(dump.records.empty());
    if (IsDbase(table)) {
      // An empty list means there is no index to judge, so the checker is not run.
      const std::vector<std::string> args = IndexCheckArgs(table);
      if (!args.empty()) {
        const ToolRun judged = RunTool(tools.index_check, args);
        EXPECT_EQ(judged.exit_code, 0) << Joined(judged.lines);
      }
    }
    const ToolRun checked = Engine("check", table.string());
    EXPECT_EQ(checked.exit_code, 0) << Joined(checked.lines);
  }

  // What makes the work real: indexes, memos and deleted records in the
  // dBASE tables; free and half-empty blocks, secondary indexes and blobs in
  // the keyed Paradox tables.
  const fs::path demo = fs::path(scratch.Path()) / "DEMO";
  for (const char* name : {"CUSTOMER", "ORDERS"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(fs::exists(demo / (std::string(name) + ".MDX")));
    EXPECT_TRUE(fs::exists(demo / (std::string(name) + ".DBT")));
  }
  // Equality shows that the .INF leads to exactly one .NDX, with its path resolved beside the
  // table.
  EXPECT_EQ(
      IndexCheckArgs(demo / "stock.dbf"),
      (std::vector<std::string>{(demo / "stock.dbf").string(), (demo / "PARTNO.NDX").string()}));
  for (const char* name : {"CUSTOMER.DBF", "ORDERS.DBF", "stock.dbf"}) {
    SCOPED_TRACE(name);
    // Without --deleted the reader prints live records only, so the marker searched for below
    // needs this option.
    const ToolRun all = RunTool(tools.dbf_dump, {"--deleted", (demo / name).string()});
    EXPECT_NE(Joined(all.lines).find("\"_deleted\": true"), std::string::npos);
  }
  struct Keyed {
    const char* table;
    const char* version;
    const char* block_size;
    std::vector<const char*> companions;
  };
  // File names are spelled as on disk, since a case-sensitive file system tells Bins.px from
  // Bins.PX.
  const std::vector<Keyed> keyed = {
      {"PARTS.DB", "50", "2048", {"PARTS.PX", "PARTS.MB", "PARTS.X03", "PARTS.Y03", "PARTS.XG0"}},
      {"Bins.db", "70", "4096", {"Bins.px", "Bins.MB", "Bins.X02", "Bins.Y02"}}};
  for (const Keyed& k : keyed) {
    SCOPED_TRACE(k.table);
    const Dump dump = DumpTable(tools, demo / k.table);
    EXPECT_EQ(JsonScalar(dump.header, "file_type"), "0");
    EXPECT_EQ(JsonScalar(dump.header, "version"), k.version);
    EXPECT_EQ(JsonScalar(dump.header, "block_size"), k.block_size);
    const int used = std::stoi(JsonScalar(dump.header, "used_blocks"));
    const int blocks = std::stoi(JsonScalar(dump.header, "file_blocks"));
    const int records = std::stoi(JsonScalar(dump.header, "records"));
    // Whole records per block, after taking 6 bytes off the block size. With 2048-byte blocks and
    // 100-byte records, 2042 / 100 gives 20.
    const int per_block =
        (std::stoi(k.block_size) - 6) / std::stoi(JsonScalar(dump.header, "record_size"));
    EXPECT_LT(used, blocks);                   // free blocks
    // At 20 per block, 100 records fill 5 blocks, so at least 8 must be in use. The 2 extra cover
    // the rounded-down division and leave a margin.
    EXPECT_GT(used, records / per_block + 2);  // blocks far from full
    EXPECT_NE(dump.records.find("blob_size"), std::string::npos);
    for (const char* companion : k.companions)
      EXPECT_TRUE(fs::exists(demo / companion)) << companion;
  }
}

TEST(MakeDemoTest, ASecondRunChangesNoByteAndKeepsAnEditedConfig) {
  const Tools tools;
  if (!tools.Present()) GTEST_SKIP() << "the independent readers are missing";
  ScratchDir first;
  ASSERT_EQ(MakeDemo(first.Path()).exit_code, 0);
  const std::string config = first.File("engine.ini");
  {
    std::vector<std::uint8_t> text = ReadBytes(config);
    // The leading newline puts the section on its own line even if the file does not end with one.
    const std::string mine = "\n[MINE]\nPATH=/srv/tables\n";
    text.insert(text.end(), mine.begin(), mine.end());
    engine::testing::WriteBytes(config, text);
  }
  // Taken after the edit and before the second run, so any difference comes from that run,
  // including a config written over.
  const auto before = Snapshot(first.Path());
  const ToolRun again = MakeDemo(first.Path());
  EXPECT_EQ(again.exit_code, 0) << Joined(again.lines);
  EXPECT_TRUE(again.lines.empty()) << Joined(again.lines);  // nothing "created"
  EXPECT_TRUE(Snapshot(first.Path()) == before);

  // Another demo holds the same records.
  ScratchDir second;
  ASSERT_EQ(MakeDemo(second.Path()).exit_code, 0);
  for (const std::string& name : Tables(first.Path())) {
    SCOPED_TRACE(name);
    // Only the records are compared between the two demos, not headers or raw bytes.
    EXPECT_EQ(DumpTable(tools, fs::path(second.Path()) / name).records,
              DumpTable(tools, fs::path(first.Path()) / name).records);
  }
}

TEST(MakeDemoTest, PackKeepsTheLiveRecordsAndLeavesNoFreeBlock) {
  const Tools tools;
  if (!tools.Present()) GTEST_SKIP() << "the independent readers are missing";
  ScratchDir scratch;
  ASSERT_EQ(MakeDemo(scratch.Path()).exit_code, 0);
  // The list is complete before the first pack, so files that appear or vanish during packing do
  // not disturb the loop.
  for (const std::string& name : Tables(scratch.Path())) {
    SCOPED_TRACE(name);
    const fs::path table = fs::path(scratch.Path()) / name;
    const Dump before = DumpTable(tools, table);
    // Stops here on a failed read, since two failed dumps could be equally empty and pass the
    // comparison below.
    ASSERT_EQ(before.exit_code, 0);
    const ToolRun packed = Engine("pack", table.string());
    ASSERT_EQ(packed.exit_code, 0) << Joined(packed.lines);
    const Dump after = DumpTable(tools, table, true);
    EXPECT_EQ(after.exit_code, 0);
    // A text comparison, so the order of the live records must survive the pack as well as their
    // contents.
    EXPECT_EQ(after.records, before.records);
    if (IsDbase(table)) {
      const ToolRun all = RunTool(tools.dbf_dump, {"--deleted", table.string()});
      EXPECT_EQ(Joined(all.lines).find("\"_deleted\": true"), std::string::npos);
      const std::vector<std::string> args = IndexCheckArgs(table);
      if (!args.empty()) {
        const ToolRun judged = RunTool(tools.index_check, args);
        EXPECT_EQ(judged.exit_code, 0) << Joined(judged.lines);
      }
    } else {
      // Equal counts mean that each block in the file is in use. This reverses the first test,
      // where the keyed tables had fewer used blocks than file blocks.
      EXPECT_EQ(JsonScalar(after.header, "used_blocks"), JsonScalar(after.header, "file_blocks"));
    }
    const ToolRun checked = Engine("check", table.string());
    EXPECT_EQ(checked.exit_code, 0) << Joined(checked.lines);
  }
}

}  // namespace

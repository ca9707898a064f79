// FoxPro and Visual FoxPro tables: the driver that claims them, the pack of
// their records and .FPT memos, what it refuses, and the real tables of the
// dialect fixtures. Records and memos are compared with the independent
// reader dbf-dump (python3-dbfread) where it is installed.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "engine/base/byte_order.h"
#include "engine/engine.h"
#include "engine/table_ops.h"
#include "engine/testing/fox_writer.h"
#include "engine/xbase/compact_index.h"
#include "engine/tests/table_test_util.h"

namespace engine {
namespace {

namespace fs = std::filesystem;
using testing::BuildFoxTable;
using testing::FoxCurrency;
using testing::FoxDateTime;
using testing::FoxField;
using testing::FoxInteger;
using testing::FoxRecord;
using testing::FoxTable;
using testing::ReadBytes;
using testing::RunTool;
using testing::ScratchDir;
using testing::Snapshot;
using testing::ToolPath;

void WriteText(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string ReadText(const std::string& path) {
  const std::vector<std::uint8_t> bytes = ReadBytes(path);
  return std::string(bytes.begin(), bytes.end());
}

// A Visual FoxPro table with an autoincrement key, a backlink, text and
// general memos, a datetime, a currency and the null flags.
FoxTable VisualTable(std::uint16_t block_size) {
  FoxTable table;
  table.version = 0x31;
  table.backlink = "..\\data\\sales.dbc";
  table.block_size = block_size;
  table.fields = {
      {"ID", 'I', 4, 0, 0x0C, 7, 1},  {"NAME", 'C', 12},       {"NOTES", 'M', 4},
      {"PHOTO", 'G', 4, 0, 0x04},     {"SEEN", 'T', 8},         {"PRICE", 'Y', 8, 4},
      {"_NullFlags", '0', 1, 0, 0x05},
  };
  const std::string long_note(300, 'n');
  const auto row = [&](bool deleted, int id, const std::string& name, const std::string& notes,
                       const std::string& photo) {
    return FoxRecord{deleted,
                     {FoxInteger(id), name, notes, photo, FoxDateTime(2460000 + id, 1000u * id),
                      FoxCurrency(12345 * id), std::string(1, '\0')}};
  };
  table.records = {
      row(false, 1, "Alpha", "first note", ""),
      row(true, 2, "Beta", "deleted note", std::string("\x89PNG\x1A\x1A\0bin", 10)),
      row(false, 3, "Gamma", long_note, std::string("\0\x1A\xFF", 3)),
      row(true, 4, "Delta", "", ""),
      row(false, 5, "Epsilon", "", "blob five"),
      row(false, 6, "Zeta", "z", ""),
  };
  table.orphan_memos = {"left over from an edit", std::string(200, 'x')};
  return table;
}

FoxTable FoxPro2Table() {
  FoxTable table;
  table.version = 0xF5;
  table.block_size = 512;
  table.fields = {{"CODE", 'C', 6}, {"AMOUNT", 'N', 8, 2}, {"MEMO", 'M', 10}, {"DAY", 'D', 8}};
  table.records = {
      {true, {"A1", "   12.50", "gone", "20240101"}},
      {false, {"B2", "    3.00", "kept memo", "20240202"}},
      {false, {"C3", "   -1.25", "", "20240303"}},
      {true, {"D4", "    0.00", "", "        "}},
  };
  table.orphan_memos = {"orphan"};
  return table;
}

struct FoxFamily {
  std::string dbf;
  std::string fpt;  // "" without memos
};

FoxFamily Write(const ScratchDir& dir, const std::string& stem, const FoxTable& table) {
  const testing::FoxFiles files = BuildFoxTable(table);
  FoxFamily family{dir / (stem + ".dbf"), files.fpt.empty() ? "" : dir / (stem + ".FPT")};
  WriteText(family.dbf, files.dbf);
  if (!family.fpt.empty()) WriteText(family.fpt, files.fpt);
  return family;
}

// The live records with their memos, as dbf-dump reads them. The reader
// finds no memo file beside a .DBC (its memos are in the .DCT), nor one
// for a table without memo fields whose double fields it takes for memos.
std::vector<std::string> Dump(const std::string& dbf, bool memos = true) {
  const std::string dump = ToolPath("dbf-dump");
  if (dump.empty()) return {};
  std::vector<std::string> args = {dbf};
  if (!memos) args.insert(args.begin(), "--ignore-missing-memo");
  const std::string errors = dbf + ".dump-errors";
  const auto run = RunTool(dump, args, errors);
  EXPECT_EQ(run.exit_code, 0) << dbf << ": " << ReadText(errors);
  std::filesystem::remove(errors);
  return run.lines;
}

// The entries of every tag of a .CDX as Perl's XBase::Index reads them:
// "record key-hex" lines by tag. Empty without the reader or the file.
std::map<std::string, std::vector<std::string>> Entries(const std::string& index) {
  std::map<std::string, std::vector<std::string>> entries;
  if (index.empty()) return entries;
  auto file = Env::Default()->Open(index, OpenMode::kRead);
  if (!file.IsOk()) return entries;
  auto read = xbase::ReadCompactIndex(*file.Value(), index, true);
  if (!read.IsOk()) return entries;
  const std::string script = std::string(TABLESMITH_SOURCE_DIR) + "/engine/tests/cdx_entries.pl";
  for (const xbase::CompactTag& tag : read.Value().tags) {
    const auto run = RunTool("perl", {script, "--pad=00", index, tag.name});
    EXPECT_EQ(run.exit_code, 0) << index << " " << tag.name;
    entries[tag.name] = run.lines;
  }
  return entries;
}

// Every tag of the .CDX holds what the table's records make, as a second
// implementation of FoxPro's keys computes them.
void ExpectVerified(const std::string& table, const std::string& index) {
  const std::string script = std::string(TABLESMITH_SOURCE_DIR) + "/tools/tests/cdx_verify.py";
  const auto run = RunTool(script, {table, index});
  std::string lines;
  for (const std::string& line : run.lines) lines += line + "\n";
  EXPECT_EQ(run.exit_code, 0) << table << "\n" << lines;
  EXPECT_EQ(lines.find("skipped"), std::string::npos) << lines;
}

TEST(FoxProTest, TheHeaderChoosesTheFoxProDriver) {
  ScratchDir dir;
  for (const std::uint8_t version : {0x30, 0x31, 0x32, 0xF5, 0xFB}) {
    FoxTable table = FoxPro2Table();
    table.version = version;
    if (version != 0xF5) table.fields.pop_back(), table.fields.pop_back();
    for (FoxRecord& record : table.records) record.values.resize(table.fields.size());
    const FoxFamily family = Write(dir, "V" + std::to_string(version), table);
    auto locked = LockTableExclusive(*Env::Default(), family.dbf);
    ASSERT_TRUE(locked.IsOk()) << locked.status().Message();
    EXPECT_STREQ(locked->driver->Name(), "FOXPRO");
    EXPECT_STREQ(locked->description.type_name, "FOXPRO");
    EXPECT_EQ(locked->description.record_count, table.records.size());
  }
}

// Live records keep their bytes but for the memo blocks, which point to
// the same memos in a compacted memo file; the header keeps its backlink
// and autoincrement values; the memo file keeps its block size.
TEST(FoxProTest, PackKeepsLiveRecordsTheirMemosAndTheHeader) {
  struct Case {
    const char* name;
    FoxTable table;
  } cases[] = {
      {"Visual FoxPro, 64-byte blocks", VisualTable(64)},
      {"Visual FoxPro, 512-byte blocks, no end mark", [] {
         FoxTable t = VisualTable(512);
         t.end_mark = false;
         return t;
       }()},
      {"Visual FoxPro, 33-byte blocks", VisualTable(33)},
      {"FoxPro 2 with ten-digit memo fields", FoxPro2Table()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const FoxFamily family = Write(dir, "T", c.table);
    const std::vector<std::uint8_t> before = ReadBytes(family.dbf);
    const std::vector<std::string> dump_before = Dump(family.dbf);
    const std::uint64_t memo_before = fs::file_size(family.fpt);

    auto locked = LockTableExclusive(*Env::Default(), family.dbf);
    ASSERT_TRUE(locked.IsOk()) << locked.status().Message();
    const Status packed = PackTable(*Env::Default(), locked.Value(), true);
    ASSERT_TRUE(packed.IsOk()) << packed.Message();

    std::size_t live = 0;
    for (const FoxRecord& record : c.table.records) live += record.deleted ? 0 : 1;
    EXPECT_EQ(locked->description.record_count, live);
    const std::vector<std::uint8_t> after = ReadBytes(family.dbf);
    const std::size_t header_length = GetLe16(&before[8]);
    const std::size_t record_length = GetLe16(&before[10]);
    ASSERT_EQ(after.size(), header_length + live * record_length + 1);
    EXPECT_EQ(after.back(), 0x1A);
    // Only the date (bytes 1-3) and the count (4-7) change in the header.
    std::vector<std::uint8_t> expected_header(before.begin(), before.begin() + header_length);
    for (std::size_t i = 1; i < 8; ++i) expected_header[i] = after[i];
    EXPECT_EQ(std::vector<std::uint8_t>(after.begin(), after.begin() + header_length),
              expected_header);
    EXPECT_EQ(GetLe32(&after[4]), live);

    const std::vector<std::uint8_t> memo = ReadBytes(family.fpt);
    EXPECT_EQ(GetBe16(&memo[6]), c.table.block_size);
    EXPECT_LT(memo.size(), memo_before);
    EXPECT_EQ(std::uint64_t{GetBe32(&memo[0])} * c.table.block_size, memo.size());
    if (!dump_before.empty()) {
      EXPECT_EQ(Dump(family.dbf), dump_before);
    }
    // Nothing but the two files changed, and nothing was left behind.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.Path())) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"T.FPT", "T.dbf"}));
  }
}

// A new .CDX of every kind of tag over a table large enough for trees of
// three levels: filled by a reindex and again by a pack, as a second
// implementation of FoxPro's keys and Perl's reader see it.
TEST(FoxProTest, ReindexAndPackWriteTagsThatOthersReadAsTheRecordsSay) {
  FoxTable table;
  table.version = 0x30;
  table.structural_index_flag = true;
  table.fields = {{"ID", 'I', 4}, {"NAME", 'C', 30}, {"AMOUNT", 'N', 10, 2}, {"DAY", 'D', 8},
                  {"PAID", 'L', 1}, {"CODE", 'C', 4}};
  for (int i = 0; i < 6000; ++i) {
    FoxRecord record;
    record.deleted = i % 7 == 3;
    const int day = 1 + (i * 37) % 28;
    record.values = {FoxInteger(i % 11 == 0 ? -i : i * 3 + 1),
                     "name " + std::to_string((i * 7919) % 4001),
                     std::to_string((i * 131) % 20011 - 10000) + ".25",
                     i % 13 == 0 ? std::string(8, ' ')
                                 : "20" + std::to_string(10 + i % 15) + "0" + std::to_string(1 + i % 9) +
                                       (day < 10 ? "0" : "") + std::to_string(day),
                     i % 3 == 0 ? "T" : "F",
                     std::to_string(i)};
    table.records.push_back(std::move(record));
  }
  ScratchDir dir;
  const FoxFamily family = Write(dir, "T", table);
  const std::vector<std::uint8_t> cdx = testing::EmptyCdx({
      {"ID", "id", 4, 0x64},
      {"NAME", "UPPER(name)", 30},
      {"AMOUNT", "amount", 8},
      {"DAY", "day", 8, 0x60, "", true},
      {"PAID", "paid", 1},
      {"NAMES", "name", 30, 0x61},
      {"LIVE", "code+name", 34, 0x60, "!DELETED()"},
  });
  ASSERT_FALSE(cdx.empty());
  testing::WriteBytes(dir / "T.CDX", cdx);
  auto locked = LockTableExclusive(*Env::Default(), family.dbf);
  ASSERT_TRUE(locked.IsOk()) << locked.status().Message();
  ASSERT_TRUE(RegenerateIndexes(*Env::Default(), locked.Value()).IsOk());
  ExpectVerified(family.dbf, dir / "T.CDX");
  std::vector<std::string> findings;
  EXPECT_TRUE(CheckTable(*Env::Default(), locked.Value(), &findings).IsOk());
  ASSERT_TRUE(PackTable(*Env::Default(), locked.Value(), true).IsOk());
  ExpectVerified(family.dbf, dir / "T.CDX");
  findings.clear();
  EXPECT_TRUE(CheckTable(*Env::Default(), locked.Value(), &findings).IsOk());

  // A leaf whose entry layout is damaged: check names it, reindex mends it.
  std::vector<std::uint8_t> damaged = ReadBytes(dir / "T.CDX");
  {
    auto file = Env::Default()->Open(dir / "T.CDX", OpenMode::kRead);
    ASSERT_TRUE(file.IsOk());
    auto index = xbase::ReadCompactIndex(*file.Value(), dir / "T.CDX", true);
    ASSERT_TRUE(index.IsOk());
    // Down the first children of tag ID (4-byte keys) to its first leaf.
    const auto id = std::find_if(index->tags.begin(), index->tags.end(),
                                 [](const xbase::CompactTag& tag) { return tag.name == "ID"; });
    ASSERT_NE(id, index->tags.end());
    std::size_t at = id->root;
    while (at + 512 <= damaged.size() && !(damaged[at] & 0x02)) at = GetBe32(&damaged[at + 12 + 4 + 4]);
    ASSERT_LE(at + 512, damaged.size());
    damaged[at + 23] = 0;  // bytes per entry
  }
  testing::WriteBytes(dir / "T.CDX", damaged);
  findings.clear();
  EXPECT_EQ(CheckTable(*Env::Default(), locked.Value(), &findings).Code(), kCorruptIndex);
  ASSERT_TRUE(RegenerateIndexes(*Env::Default(), locked.Value()).IsOk());
  ExpectVerified(family.dbf, dir / "T.CDX");
}

// A structural .CDX that holds no tag, as one whose every tag was deleted:
// pack and reindex go through it and leave it without tags.
TEST(FoxProTest, AStructuralIndexWithoutTagsIsKeptEmpty) {
  FoxTable table;
  table.version = 0x30;
  table.structural_index_flag = true;
  table.fields = {{"NAME", 'C', 10}};
  for (int i = 0; i < 9000; ++i) {
    FoxRecord record;
    record.deleted = i % 4 == 0;
    record.values = {"n" + std::to_string(i)};
    table.records.push_back(std::move(record));
  }
  ScratchDir dir;
  const FoxFamily family = Write(dir, "T", table);
  const std::vector<std::uint8_t> cdx = testing::EmptyCdx({});
  ASSERT_FALSE(cdx.empty());
  testing::WriteBytes(dir / "T.CDX", cdx);
  auto locked = LockTableExclusive(*Env::Default(), family.dbf);
  ASSERT_TRUE(locked.IsOk()) << locked.status().Message();
  ASSERT_TRUE(RegenerateIndexes(*Env::Default(), locked.Value()).IsOk());
  ASSERT_TRUE(PackTable(*Env::Default(), locked.Value(), true).IsOk());
  EXPECT_EQ(locked.Value().description.record_count, 6750u);
  auto file = Env::Default()->Open(dir / "T.CDX", OpenMode::kRead);
  ASSERT_TRUE(file.IsOk());
  auto index = xbase::ReadCompactIndex(*file.Value(), dir / "T.CDX", true);
  ASSERT_TRUE(index.IsOk()) << index.status().Message();
  EXPECT_TRUE(index->tags.empty());
}

// An .IDX or a second .CDX beside the table is rebuilt with it when it is
// its own: its keys name only this table's fields, or its entries are this
// table's records. One that another table's fields key as well and that
// holds other entries cannot be told to be its own: refused, naming both.
TEST(FoxProTest, IndexesBesideTheTableAreRebuiltWhenTheyAreItsOwn) {
  FoxTable table;
  table.version = 0x30;
  table.fields = {{"CODE", 'C', 6}, {"NAME", 'C', 20}, {"AMOUNT", 'N', 8, 2}};
  for (int i = 0; i < 900; ++i) {
    table.records.push_back({i % 5 == 2,
                             {"C" + std::to_string(i % 37), "name " + std::to_string((i * 7919) % 613),
                              std::to_string((i * 31) % 997 - 400) + ".50"}});
  }
  ScratchDir dir;
  const FoxFamily family = Write(dir, "T", table);
  testing::WriteBytes(dir / "BYNAME.IDX", testing::EmptyIdx({"", "UPPER(name)", 20, 0x60}));
  testing::WriteBytes(dir / "EXTRA.CDX",
                      testing::EmptyCdx({{"CODE", "code", 6, 0x61},
                                         {"AMOUNT", "amount", 8, 0x60, "!DELETED()"}}));
  FoxTable other;
  other.version = 0x30;
  other.fields = {{"NAME", 'C', 20}};
  other.records = {{false, {"someone else"}}};
  Write(dir, "OTHER", other);

  auto locked = LockTableExclusive(*Env::Default(), family.dbf);
  ASSERT_TRUE(locked.IsOk()) << locked.status().Message();
  const auto before = Snapshot(dir.Path());
  for (const bool pack : {true, false}) {
    const Status refused = pack ? PackTable(*Env::Default(), locked.Value(), true)
                                : RegenerateIndexes(*Env::Default(), locked.Value());
    EXPECT_EQ(refused.Code(), kNotSupported) << refused.Message();
    EXPECT_NE(refused.Detail().find("BYNAME.IDX"), std::string::npos) << refused.Detail();
    EXPECT_NE(refused.Detail().find("OTHER.dbf"), std::string::npos) << refused.Detail();
    EXPECT_EQ(Snapshot(dir.Path()), before);
  }

  // Alone in the folder, the .IDX is the table's: both files are rebuilt.
  fs::rename(dir / "OTHER.dbf", dir / "OTHER.bak");
  ASSERT_TRUE(RegenerateIndexes(*Env::Default(), locked.Value()).IsOk());
  ExpectVerified(family.dbf, dir / "BYNAME.IDX");
  ExpectVerified(family.dbf, dir / "EXTRA.CDX");
  // Its entries now are the table's records: with the other table back,
  // the pack keeps it true.
  fs::rename(dir / "OTHER.bak", dir / "OTHER.dbf");
  const Status packed = PackTable(*Env::Default(), locked.Value(), true);
  ASSERT_TRUE(packed.IsOk()) << packed.Message();
  EXPECT_EQ(ReadBytes(family.dbf)[4], 720 % 256);  // 900 less the 180 deleted
  ExpectVerified(family.dbf, dir / "BYNAME.IDX");
  ExpectVerified(family.dbf, dir / "EXTRA.CDX");
  std::vector<std::string> findings;
  EXPECT_TRUE(CheckTable(*Env::Default(), locked.Value(), &findings).IsOk());
}

std::string Text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(FoxProTest, RefusalsNameTheFileAndChangeNothing) {
  struct Case {
    const char* name;
    std::string file;      // written beside the table ("" for none)
    std::string contents;
    ResultCode pack;       // kOk: the pack goes ahead
    const char* named;     // in the refusal's detail
  };
  const std::vector<Case> cases = {
      {"a structural index that cannot be read", "T.CDX", std::string(1024, '\0'), kCorruptIndex,
       "T.CDX"},
      {"an .IDX on its fields in another collation", "BYNAME.IDX",
       Text(testing::EmptyIdx({"", "UPPER(NAME)", 12}, "GENERAL")), kNotSupported, "BYNAME.IDX"},
      {"an .IDX that cannot be read", "BAD.IDX", "short", kCorruptIndex, "BAD.IDX"},
      {"an .IDX of another table", "OTHER.IDX", Text(testing::EmptyOldIdx({"", "CUSTNO+STR(AMOUNT)", 16})),
       kOk, ""},
      {"a memo block past the end", "", "", kCorruptMemo, "record 3 field NOTES"},
      {"no memo file", "", "", kFileNotFound, "T.FPT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const FoxFamily family = Write(dir, "T", VisualTable(64));
    if (!c.file.empty()) WriteText(dir / c.file, c.contents);
    if (std::string(c.name) == "a memo block past the end") {
      std::string dbf = ReadText(family.dbf);
      const std::size_t header_length = GetLe16(reinterpret_cast<const std::uint8_t*>(&dbf[8]));
      const std::size_t record_length = GetLe16(reinterpret_cast<const std::uint8_t*>(&dbf[10]));
      // Record 3's NOTES field: after the flag, ID (4) and NAME (12).
      const std::size_t at = header_length + 2 * record_length + 1 + 4 + 12;
      dbf[at] = '\x7F';
      dbf[at + 1] = '\x7F';
      WriteText(family.dbf, dbf);
    }
    if (std::string(c.name) == "no memo file") fs::remove(family.fpt);
    const auto before = Snapshot(dir.Path());
    auto locked = LockTableExclusive(*Env::Default(), family.dbf);
    ASSERT_TRUE(locked.IsOk()) << locked.status().Message();
    const Status packed = PackTable(*Env::Default(), locked.Value(), true);
    EXPECT_EQ(packed.Code(), c.pack) << packed.Message();
    if (c.pack == kOk) continue;
    EXPECT_NE(packed.Detail().find(c.named), std::string::npos) << packed.Detail();
    EXPECT_EQ(Snapshot(dir.Path()), before);
    const Status reindexed = RegenerateIndexes(*Env::Default(), locked.Value());
    if (c.pack == kNotSupported || c.pack == kCorruptIndex) {
      EXPECT_EQ(reindexed.Code(), c.pack);
      EXPECT_NE(reindexed.Detail().find(c.named), std::string::npos) << reindexed.Detail();
    }
    EXPECT_EQ(Snapshot(dir.Path()), before);
  }
}

TEST(FoxProTest, CheckNamesMemoDamageAndListsTheIndexes) {
  ScratchDir dir;
  const FoxFamily family = Write(dir, "T", VisualTable(64));
  WriteText(dir / "BYNAME.IDX", Text(testing::EmptyOldIdx({"", "UPPER(NAME)", 12})));
  auto locked = LockTableExclusive(*Env::Default(), family.dbf);
  ASSERT_TRUE(locked.IsOk());
  std::vector<std::string> findings;
  // The empty index holds none of the records' keys; a reindex fills it.
  EXPECT_EQ(CheckTable(*Env::Default(), locked.Value(), &findings).Code(), kCorruptIndex);
  ASSERT_TRUE(RegenerateIndexes(*Env::Default(), locked.Value()).IsOk());
  findings.clear();
  EXPECT_TRUE(CheckTable(*Env::Default(), locked.Value(), &findings).IsOk());
  ASSERT_FALSE(findings.empty());
  for (const std::string& line : findings) EXPECT_NE(line.find("BYNAME.IDX"), std::string::npos);

  // The memo file cut short: the memos past the cut are named.
  std::filesystem::resize_file(family.fpt, 64 * 10);
  findings.clear();
  EXPECT_EQ(CheckTable(*Env::Default(), locked.Value(), &findings).Code(), kCorruptFile);
  std::string all;
  for (const std::string& line : findings) all += line + "\n";
  EXPECT_NE(all.find("record 5 field PHOTO"), std::string::npos) << all;
  EXPECT_NE(all.find("past the end of the file"), std::string::npos) << all;

  // Cut inside its header, the memo file has no block size to read memos by.
  std::filesystem::resize_file(family.fpt, 284);
  findings.clear();
  EXPECT_EQ(CheckTable(*Env::Default(), locked.Value(), &findings).Code(), kCorruptFile);
  all.clear();
  for (const std::string& line : findings) all += line + "\n";
  EXPECT_NE(all.find("T.FPT, offset 284: the memo file ends inside its 512-byte header"),
            std::string::npos)
      << all;
}

// Every FoxPro table of the dialect fixtures: claimed, described, checked
// clean as far as this engine reads, copied with its family, and packed
// where it has no index, or refused naming the index with nothing changed.
TEST(FoxProTest, RealTablesOfTheDialectFixtures) {
  const std::string root = testing::SharedDir() + "/fixtures/dialects";
  if (!fs::is_directory(root)) GTEST_SKIP() << "no fixtures";
  ScratchDir scratch;
  testing::CopyFolder(root, scratch.Path());
  int tables = 0, packed = 0;
  for (const auto& entry : fs::recursive_directory_iterator(scratch.Path())) {
    const std::string path = entry.path().string();
    const std::string extension = entry.path().extension().string();
    if (!entry.is_regular_file() || (extension.size() != 4)) continue;
    std::string upper = extension;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (upper != ".DBF" && upper != ".DBC") continue;
    if (fs::path(path).parent_path().filename() == "copy") continue;
    auto locked = LockTableExclusive(*Env::Default(), path);
    // The 0x07 table of the German test set is no table of these drivers.
    if (!locked.IsOk() && locked.Code() == kUnsupportedVersion) continue;
    ASSERT_TRUE(locked.IsOk()) << locked.status().Message();
    if (std::string(locked->driver->Name()) != "FOXPRO") continue;
    SCOPED_TRACE(path);
    ++tables;
    auto info = DescribeFamily(*Env::Default(), locked.Value());
    ASSERT_TRUE(info.IsOk()) << info.status().Message();
    // The one stale tag of these tables is CheckNamesTheDamageThatRealIndexesHold's.
    if (entry.path().filename() != "b_k334.DBF") {
      std::vector<std::string> findings;
      const Status checked = CheckTable(*Env::Default(), locked.Value(), &findings);
      std::string lines;
      for (const std::string& line : findings) lines += line + "\n";
      EXPECT_TRUE(checked.IsOk()) << lines;
    }

    const std::string copies = scratch / ("copy" + std::to_string(tables));
    fs::create_directory(copies);
    ASSERT_TRUE(CopyTable(*Env::Default(), path, *locked->driver, copies + "/C", false).IsOk());
    for (const std::string& file : info->files) {
      const std::string stem = fs::path(path).stem().string();
      const std::string name = fs::path(file).stem().string() == stem
                                   ? "C" + fs::path(file).extension().string()
                                   : file;
      EXPECT_EQ(ReadBytes(copies + "/" + name), ReadBytes(fs::path(path).parent_path() / file))
          << file;
    }

    // Reindex, then pack: each rebuilt tag holds what the original held,
    // where that was up to date, and what the records make, as an
    // independent reader sees it.
    const std::vector<std::string> dump_before = Dump(path, /*memos=*/false);
    const std::string folder = fs::path(path).parent_path().string();
    const auto before = Snapshot(folder);
    const std::string index = info->indexes.empty() ? "" : folder + "/" + info->indexes.front().file;
    const std::map<std::string, std::vector<std::string>> entries_before = Entries(index);
    const Status reindexed = RegenerateIndexes(*Env::Default(), locked.Value());
    ASSERT_TRUE(reindexed.IsOk()) << reindexed.Message();
    if (!index.empty()) {
      if (entry.path().filename() != "b_k334.DBF") {
        EXPECT_EQ(Entries(index), entries_before);
      }
      ExpectVerified(path, index);
    }
    const Status status = PackTable(*Env::Default(), locked.Value(), true);
    ASSERT_TRUE(status.IsOk()) << status.Message();
    ++packed;
    if (!dump_before.empty()) {
      EXPECT_EQ(Dump(path, /*memos=*/false), dump_before);
    }
    if (!index.empty()) ExpectVerified(path, index);
    std::vector<std::string> findings;
    EXPECT_TRUE(CheckTable(*Env::Default(), locked.Value(), &findings).IsOk());
  }
  // The sixteen Visual FoxPro tables and containers that the fixtures
  // README lists; two key a long field name that their container holds.
  EXPECT_EQ(tables, 16);
  EXPECT_EQ(packed, 16);
}

// check compares every tag with the records and names what the fixtures
// README records: the out-of-date tag TI of b_k334 and the two entries too
// many in the damaged Corrupt3.CDX; and a tag written in an order that is
// not the byte order its collation says.
TEST(FoxProTest, CheckNamesTheDamageThatRealIndexesHold) {
  const std::string root = testing::SharedDir() + "/fixtures/dialects";
  if (!fs::is_directory(root)) GTEST_SKIP() << "no fixtures";
  struct Case {
    const char* table;
    std::vector<std::string> faults;
  } cases[] = {
      {"HZTPASERG-FOX9_213_b/ser_tab/b_k334.DBF",
       {"b_k334.CDX: tag TI: holds 14981 entries, the records make 15078; 9681 missing "
        "(record 7033, 7034, 7035, ...), 9584 that no record makes (record 6821, 6822, 6823, ...)"}},
      {"X-Sharp-XSharpPublic/src/Tests/CdxValidator/Corrupt3.DBF",
       {"Corrupt3.CDX: tag UID: holds 1136 entries, the records make 1134; 0 missing, 2 that no "
        "record makes (record 720, 879)"}},
      {"X-Sharp-XSharpPublic/src/Runtime/XSharp.Rdd.Tests/dbfs/TEST10K.DBF",
       {"TEST10K.CDX: tag CITY: its entries are out of the byte order that its MACHINE collation "
        "says: entry 5200 (record 22) follows entry 5199 (record 9905)",
        "TEST10K.CDX: tag FIRST: its entries are out of the byte order",
        "TEST10K.CDX: tag LAST: its entries are out of the byte order"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    ScratchDir dir;
    const fs::path source = fs::path(root) / c.table;
    for (const auto& entry : fs::directory_iterator(source.parent_path())) {
      const std::string copy = dir / entry.path().filename().string();
      fs::copy_file(entry.path(), copy);
      fs::permissions(copy, fs::perms::owner_write, fs::perm_options::add);
    }
    auto locked = LockTableExclusive(*Env::Default(), dir / source.filename().string());
    ASSERT_TRUE(locked.IsOk()) << locked.status().Message();
    std::vector<std::string> findings;
    EXPECT_EQ(CheckTable(*Env::Default(), locked.Value(), &findings).Code(), kCorruptIndex);
    std::string cdx_faults;
    for (const std::string& line : findings) {
      if (line.find(".CDX: tag") != std::string::npos && line.find("not checked") == std::string::npos) {
        cdx_faults += line + "\n";
      }
    }
    for (const std::string& fault : c.faults) {
      EXPECT_NE(cdx_faults.find(fault), std::string::npos) << fault << "\nfound:\n" << cdx_faults;
    }
    EXPECT_EQ(std::count(cdx_faults.begin(), cdx_faults.end(), '\n'),
              static_cast<std::ptrdiff_t>(c.faults.size()))
        << cdx_faults;

    // A reindex mends the damage; the tag out of its collation's order is
    // refused with nothing changed.
    const std::string cdx = (dir / source.stem().string()) + ".CDX";
    const auto before = Snapshot(dir.Path());
    const Status reindexed = RegenerateIndexes(*Env::Default(), locked.Value());
    if (source.filename() == "TEST10K.DBF") {
      EXPECT_EQ(reindexed.Code(), kUnsupportedSortOrder) << reindexed.Message();
      EXPECT_NE(reindexed.Detail().find("TEST10K.CDX: tag CITY"), std::string::npos);
      EXPECT_EQ(Snapshot(dir.Path()), before);
      continue;
    }
    ASSERT_TRUE(reindexed.IsOk()) << reindexed.Message();
    ExpectVerified(dir / source.filename().string(), cdx);
    findings.clear();
    EXPECT_TRUE(CheckTable(*Env::Default(), locked.Value(), &findings).IsOk());
  }
}

// The folder of infused-dbf's container, wherever that repository keeps it;
// "" without the fixtures.
std::string ContainerFolder() {
  const fs::path repository = testing::SharedDir() + "/fixtures/dialects/infused-dbf";
  if (!fs::is_directory(repository)) return "";
  for (const auto& entry : fs::recursive_directory_iterator(repository)) {
    if (entry.path().filename() == "FOXPRO-DB-TEST.DBC") return entry.path().parent_path().string();
  }
  return "";
}

// In the window a FoxPro table is named "FOXPRO", and its backup copies the
// family, a database container's .DCT and .DCX among it; the engine packs it.
TEST(FoxProTest, TheEngineNamesItFoxProAndBacksUpAContainer) {
  const std::string source = ContainerFolder();
  if (source.empty()) GTEST_SKIP() << "no fixtures";
  ScratchDir dir;
  testing::CopyFolder(source, dir.Path());
  fs::create_directory(dir / "backup");
  WriteText(dir / "engine.ini", "[FOX]\nPATH=" + dir.Path() + "\n");
  Engine engine(Env::Default(), dir / "engine.ini");
  auto db = engine.OpenDatabase("FOX");
  ASSERT_TRUE(db.IsOk()) << db.status().Message();
  auto tables = engine.ListTables(db.Value());
  ASSERT_TRUE(tables.IsOk());
  EXPECT_NE(std::find(tables->begin(), tables->end(), "FOXPRO-DB-TEST.DBC"), tables->end());
  auto cursor = engine.OpenTable(db.Value(), "FOXPRO-DB-TEST.DBC", TableType::kDefault,
                                 ShareMode::kExclusive);
  ASSERT_TRUE(cursor.IsOk()) << cursor.status().Message();
  TableProperties properties{};
  ASSERT_TRUE(engine.ReadTableProperties(cursor.Value(), &properties).IsOk());
  EXPECT_STREQ(reinterpret_cast<const char*>(properties.data() + kTablePropertiesDriverOffset),
               "FOXPRO");
  ASSERT_TRUE(engine.CopyTable(db.Value(), false, "FOXPRO-DB-TEST", "FOXPRO",
                               dir / "backup/FOXPRO-DB-TEST").IsOk());
  for (const char* name : {"FOXPRO-DB-TEST.DBC", "FOXPRO-DB-TEST.DCT", "FOXPRO-DB-TEST.DCX"}) {
    EXPECT_EQ(ReadBytes(dir / (std::string("backup/") + name)), ReadBytes(dir / name)) << name;
  }
  // The engine packs it, its deleted records gone and its .DCX rebuilt.
  ASSERT_TRUE(engine.PackTable(db.Value(), cursor.Value(), true).IsOk());
  auto description = engine.Describe(cursor.Value());
  ASSERT_TRUE(description.IsOk());
  EXPECT_EQ(description->record_count, 56u);
  ExpectVerified(dir / "FOXPRO-DB-TEST.DBC", dir / "FOXPRO-DB-TEST.DCX");
}

// A long field name is taken from the container only where the container
// plainly names the header's field: one whose name does not begin with the
// header's leaves the key's name unknown, and the rebuild is refused with
// nothing changed rather than keyed from a guess.
TEST(FoxProTest, ALongNameTheContainerDoesNotPlainlyGiveIsNotGuessed) {
  const std::string source = ContainerFolder();
  if (source.empty()) GTEST_SKIP() << "no fixtures";
  ScratchDir dir;
  testing::CopyFolder(source, dir.Path());
  auto locked = LockTableExclusive(*Env::Default(), dir / "types.dbf");
  ASSERT_TRUE(locked.IsOk()) << locked.status().Message();
  ASSERT_TRUE(RegenerateIndexes(*Env::Default(), locked.Value()).IsOk());
  locked = Status::Error(kInvalidParameter, "closed");

  // The container's first "contact_type_id", the field of types, renamed.
  std::string dbc = ReadText(dir / "FOXPRO-DB-TEST.DBC");
  const std::size_t at = dbc.find("contact_type_id");
  ASSERT_NE(at, std::string::npos);
  dbc.replace(at, 15, "kontakt_type_id");
  WriteText(dir / "FOXPRO-DB-TEST.DBC", dbc);
  const auto before = Snapshot(dir.Path());
  locked = LockTableExclusive(*Env::Default(), dir / "types.dbf");
  ASSERT_TRUE(locked.IsOk()) << locked.status().Message();
  const Status refused = RegenerateIndexes(*Env::Default(), locked.Value());
  EXPECT_EQ(refused.Code(), kNotSupported) << refused.Message();
  EXPECT_NE(refused.Detail().find("unknown field CONTACT_TYPE_ID"), std::string::npos)
      << refused.Detail();
  EXPECT_EQ(PackTable(*Env::Default(), locked.Value(), true).Code(), kNotSupported);
  EXPECT_EQ(Snapshot(dir.Path()), before);
}

}  // namespace
}  // namespace engine

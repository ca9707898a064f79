// Pack of dBASE tables: real files from other programs, random tables no
// test has seen, the oddities of real files, and a failure injected at
// every I/O step. Results are checked with the independent readers of the
// shared tools folder (dbf-dump, xbase-index-check) where they can read the
// table, and with this file's own small record and memo reader otherwise.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/base/byte_order.h"
#include "engine/dbase/dbase_driver.h"
#include "engine/testing/fault_injection_env.h"
#include "engine/table_ops.h"
#include "engine/tests/fault_sweep.h"
#include "engine/tests/table_test_util.h"
#include "engine/testing/writer.h"

namespace engine {
namespace {

namespace fs = std::filesystem;
using testing::CopyFolder;
using testing::ReadBytes;
using testing::RunTool;
using testing::ScratchDir;
using testing::ToolPath;
using testing::WriteBytes;
using Bytes = std::vector<std::uint8_t>;

// Every line gets its own newline, so an empty list gives "" and a list with one empty line gives
// "\n". Comparing two tool outputs as one string also makes a failed check print both in full.
std::string Lines(const std::vector<std::string>& lines) {
  std::string all;
  for (const auto& line : lines) all += line + "\n";
  return all;
}

// The names of hidden files (temporaries, journals) in `dir`.
std::string HiddenFiles(const std::string& dir) {
  std::string names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    // The directory iterator skips "." and "..", so a name that starts with a dot here is a real
    // entry. Tests that expect no temporaries compare the result with "".
    if (name[0] == '.') names += name + " ";
  }
  return names;
}

// The file beside `dbf` with extension `ext` in any letter case, or "".
std::string Companion(const std::string& dbf, const std::string& ext) {
  // `ext` comes with its dot, so stem plus ext is a whole file name: "odd.dbf" with ".DBT" looks
  // for "odd.dbt", "ODD.DBT" or any mix of the two. Both sides are put in upper case before they
  // are compared, because a case-sensitive file system keeps such names apart.
  const fs::path path(dbf);
  std::string stem = path.stem().string();
  for (const auto& entry : fs::directory_iterator(path.parent_path())) {
    const std::string name = entry.path().filename().string();
    if (name.size() != stem.size() + ext.size()) continue;
    std::string upper = name;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string want = stem + ext;
    for (char& c : want) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (upper == want) return entry.path().string();
  }
  return "";
}

// An independent reading of a table's live records: each record's bytes
// with every memo pointer replaced by the memo's bytes. Enough to compare a
// table before and after pack, level 7 included.
struct Table {
  Bytes header;
  // Taken from the header and counts deleted records too, so it can be larger than `live.size()`.
  // After a pack the two must be equal.
  std::uint32_t count = 0;
  std::uint32_t header_length = 0;
  std::uint32_t record_length = 0;
  std::vector<std::string> live;  // records with memos resolved
  // Stays 0 when the table has no memo file.
  std::uint64_t dbt_size = 0;
};

// A block number that leads nowhere gives a marker text, not a failure, so a lost memo shows up as
// a difference between two readings.
std::string MemoAt(const Bytes& dbt, std::uint32_t block_size, std::uint64_t block) {
  const std::uint64_t at = block * block_size;
  if (at >= dbt.size()) return "<past end>";
  // A memo that starts with FF FF 08 00 carries its length in the next four bytes. Anything else
  // is read as plain text up to its end mark.
  if (at + 8 <= dbt.size() && dbt[at] == 0xFF && dbt[at + 1] == 0xFF && dbt[at + 2] == 0x08 &&
      dbt[at + 3] == 0x00) {
    const std::uint64_t length = GetLe32(&dbt[at + 4]);
    if (at + length > dbt.size()) return "<truncated>";
    // The stored length includes the eight bytes in front of the text, so a memo of 701 bytes
    // stores 709. A length below 8 is raised to 8, which gives an empty memo and keeps the end of
    // the range from falling before its start.
    return std::string(dbt.begin() + at + 8, dbt.begin() + at + std::max<std::uint64_t>(length, 8));
  }
  std::string text;
  for (std::uint64_t i = at; i < dbt.size(); ++i) {
    // Plain text ends at two 0x1A bytes in a row; a single one is kept as text while a pair may
    // still follow.
    if (dbt[i] == 0x1A && i + 1 < dbt.size() && dbt[i + 1] == 0x1A) return text;
    text += static_cast<char>(dbt[i]);
  }
  // Reached when the file ends before a pair is found. The text is then cut at its first single
  // 0x1A, or kept whole if it has none, since `find` gives npos and `substr` takes that as
  // everything.
  return text.substr(0, text.find('\x1A'));
}

// Works in three steps: lay out the fields from the header, load the memo file beside the table,
// then build one string for each live record. A file too short for a header gives an empty Table.
Table ReadTable(const std::string& dbf) {
  Table t;
  const Bytes bytes = ReadBytes(dbf);
  if (bytes.size() < 32) return t;
  // Level 7 tables have a longer header start and wider field descriptors. This flag selects the
  // start (68 or 32), the step (48 or 32) and the places of type and length for the loop below.
  const bool level7 = bytes[0] == 0x04 || bytes[0] == 0x8C;
  t.count = GetLe32(&bytes[4]);
  t.header_length = GetLe16(&bytes[8]);
  t.record_length = GetLe16(&bytes[10]);
  t.header.assign(bytes.begin(), bytes.begin() + t.header_length);
  struct Field {
    char type;
    std::size_t offset, length;
  };
  std::vector<Field> fields;
  // Byte 0 of each record is the deletion flag, so the first field starts at 1. With fields of 6
  // and 10 bytes the offsets are 1 and 7.
  std::size_t offset = 1;
  // The 0x0D terminator ends the list even if the header goes on after it, as in the odd case with
  // an extra byte there.
  for (std::size_t at = level7 ? 68 : 32; at < t.header_length && bytes[at] != 0x0D;
       at += level7 ? 48 : 32) {
    const char type = static_cast<char>(bytes[at + (level7 ? 32 : 11)]);
    const std::size_t length = bytes[at + (level7 ? 33 : 16)];
    fields.push_back({type, offset, length});
    offset += length;
  }
  Bytes dbt;
  std::uint32_t block_size = 512;
  if (const std::string memo = Companion(dbf, ".DBT"); !memo.empty()) {
    dbt = ReadBytes(memo);
    t.dbt_size = dbt.size();
    // Version 0x83 keeps fixed 512-byte blocks, so bytes 20 and 21 are not consulted for it. For
    // the others a zero there also leaves 512 in place.
    if (bytes[0] != 0x83 && dbt.size() >= 22 && GetLe16(&dbt[20]) != 0) block_size = GetLe16(&dbt[20]);
  }
  for (std::uint32_t i = 0; i < t.count; ++i) {
    const std::size_t at = t.header_length + std::size_t{i} * t.record_length;
    // A header that counts more records than the file holds ends the reading at the last whole
    // record.
    if (at + t.record_length > bytes.size()) break;
    // Just '*' marks a record as deleted here; any other flag byte counts as live.
    if (bytes[at] == '*') continue;
    std::string record;
    for (const Field& f : fields) {
      const std::string value(bytes.begin() + at + f.offset, bytes.begin() + at + f.offset + f.length);
      // Pointers of ten digits are resolved. A memo type of another width is compared as raw
      // bytes, like any other field.
      if ((f.type == 'M' || f.type == 'B' || f.type == 'G') && f.length == 10) {
        // A pointer may be padded with blanks or zeros: "         3" and "0000000003" both give
        // block 3. All blanks and block 0 both mean no memo, since block 0 is the header of the
        // memo file.
        const auto digits = value.find_first_not_of(' ');
        const std::uint64_t block = digits == std::string::npos ? 0 : std::stoull(value.substr(digits));
        // The brackets stand where the pointer was, so a memo that moved to another block compares
        // equal while one that changed or vanished does not.
        record += "[" + (block == 0 ? std::string() : MemoAt(dbt, block_size, block)) + "]";
      } else {
        record += value;
      }
    }
    t.live.push_back(record);
  }
  return t;
}

// False for level 7 tables and for an empty file. Those are checked with ReadTable alone.
bool DumpReadable(const std::string& dbf) {
  const Bytes head = ReadBytes(dbf);
  return !head.empty() && head[0] != 0x04 && head[0] != 0x8C;
}

// Locks the table and packs it through the given Env, so the same helper serves healthy runs and
// runs with injected failures. A failed lock is returned as the result, before any packing.
Status Pack(Env& env, const std::string& dbf, bool regenerate = true) {
  auto table = LockTableExclusive(env, dbf);
  if (!table.IsOk()) return table.status();
  Status status = PackTable(env, table.Value(), regenerate);
  // A pack that reports success but leaves the table object without an open file is turned into an
  // error, so every caller that checks the status checks this too.
  if (status.IsOk() && !table->file) return Status::Error(kIoError, "no file after pack");
  return status;
}

// Checks a packed table against the reading taken before pack.
void ExpectPacked(const std::string& dbf, const Table& before,
                  const std::vector<std::string>& dump_before) {
  // `before` must be read after the test's last own change to the file, and `dump_before` must
  // come from Dump at that same point.
  const Bytes bytes = ReadBytes(dbf);
  const Table after = ReadTable(dbf);
  // The header comparison further down relies on equal lengths, so a mismatch ends this function
  // here. It does not end the calling test.
  ASSERT_EQ(after.header_length, before.header_length);
  EXPECT_EQ(after.count, before.live.size());
  EXPECT_EQ(after.live, before.live);
  // Header, records and one end mark, with nothing after them: a 97-byte header and three 17-byte
  // records make 97 + 51 + 1 = 149 bytes.
  ASSERT_EQ(bytes.size(), std::uint64_t{after.header_length} + std::uint64_t{after.count} * after.record_length + 1);
  EXPECT_EQ(bytes.back(), 0x1A);
  // Only the date and the count change in the header.
  Bytes expected_header = before.header;
  // Bytes 1 to 3 hold the date and 4 to 7 the count. They are taken from the packed file, so the
  // comparison below covers every other header byte.
  std::copy(bytes.begin() + 1, bytes.begin() + 8, expected_header.begin() + 1);
  EXPECT_EQ(after.header, expected_header);
  // The memo file may not grow, except that one smaller than 4096 bytes may reach that size.
  EXPECT_LE(after.dbt_size, std::max(before.dbt_size, std::uint64_t{4096}));
  // Level 7 tables stop here, as their dump is empty and the tool cannot read them. A readable
  // table whose dump was empty is still compared, so records that appear from nowhere are noticed.
  if (!dump_before.empty() || DumpReadable(dbf)) {
    const std::string dump = ToolPath("dbf-dump");
    if (!dump.empty()) {
      const auto run = RunTool(dump, {dbf});
      EXPECT_EQ(run.exit_code, 0);
      EXPECT_EQ(Lines(run.lines), Lines(dump_before));
    }
  }
}

// Bit 0 of header byte 28 says that the table has a production index.
bool HasProductionIndex(const std::string& dbf) {
  const Bytes head = ReadBytes(dbf);
  return head.size() > 28 && (head[28] & 1) != 0;
}

// Passes silently when the checker is not installed or the table has no production index. Separate
// .ndx files are therefore not covered here; the test for them runs the checker with their names.
void ExpectIndexesClean(const std::string& dbf) {
  const std::string check = ToolPath("xbase-index-check");
  if (check.empty() || !HasProductionIndex(dbf)) return;
  const auto run = RunTool(check, {dbf});
  EXPECT_EQ(run.exit_code, 0) << Lines(run.lines);
}

// Returns nothing both when the tool is missing and when it cannot read the table, so an empty
// result alone does not prove that the table is empty.
std::vector<std::string> Dump(const std::string& dbf) {
  const std::string dump = ToolPath("dbf-dump");
  if (dump.empty() || !DumpReadable(dbf)) return {};
  const auto run = RunTool(dump, {dbf});
  EXPECT_EQ(run.exit_code, 0) << dbf;
  return run.lines;
}

// ---- real files ----

// Copy and reindex change no record; pack keeps every live record and memo.

TEST(DbasePackTest, CopiesReindexesAndPacksEveryFixtureKeepingEveryRecordAndMemo) {
  const std::string fixtures = testing::SharedDir() + "/fixtures/dbase";
  if (!fs::is_directory(fixtures)) GTEST_SKIP() << "no fixtures at " << fixtures;
  int packed = 0;
  for (const auto& folder : fs::directory_iterator(fixtures)) {
    if (!folder.is_directory()) continue;
    for (const auto& entry : fs::directory_iterator(folder.path())) {
      std::string ext = entry.path().extension().string();
      for (char& c : ext) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (ext != ".DBF") continue;
      SCOPED_TRACE(entry.path().string());
      ScratchDir scratch;
      // The whole folder is copied, since the memo and index files beside the table belong to it.
      // Each table gets a fresh copy, so an earlier pack cannot affect a later one.
      CopyFolder(folder.path().string(), scratch.Path());
      const std::string dbf = scratch.File(entry.path().filename().string());
      const Table before = ReadTable(dbf);
      const std::vector<std::string> dump_before = Dump(dbf);

      // Copy: every file of the family, byte for byte, under the copy's name.
      fs::create_directory(scratch.File("copy"));
      const std::string stem = entry.path().stem().string();
      // The target is given without an extension; each copied file then carries the extension of
      // its source.
      ASSERT_TRUE(CopyTable(*Env::Default(), dbf, *DbaseDriver(), scratch.File("copy/" + stem),
                            /*overwrite=*/false)
                      .IsOk());
      auto family = dbase::FamilyFiles(*Env::Default(), dbf);
      ASSERT_TRUE(family.IsOk());
      for (const std::string& file : family.Value()) {
        const fs::path path(file);
        // The extension is taken from the source as it is spelled, so "T.dbt" must be copied as
        // "copy/T.dbt" and not with capitals.
        EXPECT_EQ(ReadBytes(scratch.File("copy/" + stem + path.extension().string())), ReadBytes(file))
            << file;
      }
      EXPECT_EQ(Dump(scratch.File("copy/" + entry.path().filename().string())), dump_before);

      // Reindex: the records stay, the indexes are sound.
      {
        // The inner block ends the life of the locked table before the checks read the files and
        // Pack locks the table again.
        auto table = LockTableExclusive(*Env::Default(), dbf);
        ASSERT_TRUE(table.IsOk()) << table.status().Message();
        const Status reindexed = RegenerateIndexes(*Env::Default(), table.Value());
        ASSERT_TRUE(reindexed.IsOk()) << reindexed.Message();
      }
      ExpectIndexesClean(dbf);
      EXPECT_EQ(Dump(dbf), dump_before);

      const Status status = Pack(*Env::Default(), dbf);
      ASSERT_TRUE(status.IsOk()) << status.Message();
      // `before` dates from before the reindex, so this also catches a record or memo that the
      // reindex changed.
      ExpectPacked(dbf, before, dump_before);
      ExpectIndexesClean(dbf);
      // A second pack finds nothing to remove and changes no record.
      ASSERT_TRUE(Pack(*Env::Default(), dbf).IsOk());
      ExpectPacked(dbf, before, dump_before);
      ++packed;
    }
  }
  // Guards against a pass with nothing tested, for example when the folders are there but hold no
  // tables.
  EXPECT_GE(packed, 15);
}

TEST(DbasePackTest, PackedWidgetsDropsTheDeletedRecordsAndTheirMemos) {
  const std::string folder = testing::SharedDir() + "/fixtures/dbase/generated";
  if (!fs::is_directory(folder)) GTEST_SKIP() << "no fixtures at " << folder;
  ScratchDir scratch;
  CopyFolder(folder, scratch.Path());
  const std::string dbf = scratch.File("WIDGETS.DBF");
  const Table before = ReadTable(dbf);
  // Pins the fixture: 500 records, of which 39 are deleted. Without deleted records the checks
  // below would prove nothing.
  ASSERT_EQ(before.count, 500u);
  ASSERT_EQ(before.live.size(), 461u);
  ASSERT_TRUE(Pack(*Env::Default(), dbf).IsOk());
  const Table after = ReadTable(dbf);
  EXPECT_EQ(after.count, 461u);
  EXPECT_LT(after.dbt_size, before.dbt_size);
  // The memo file holds the header block and the live memos, nothing else.
  const Bytes dbt = ReadBytes(scratch.File("WIDGETS.DBT"));
  // The first four bytes of a memo file give the next free block. Times the 1024-byte block size
  // this must be the file size, so no unused block is left at the end.
  EXPECT_EQ(GetLe32(&dbt[0]) * std::uint64_t{1024}, dbt.size());
}

TEST(DbasePackTest, PackRebuildsTheNdxFilesThatTheInfLists) {
  const std::string folder = testing::SharedDir() + "/fixtures/dbase/dbd-xbase";
  const std::string check = ToolPath("xbase-index-check");
  if (!fs::is_directory(folder) || check.empty()) {
    GTEST_SKIP() << "needs the fixtures and xbase-index-check";
  }
  for (const std::string name : {"ndx-char", "ndx-date", "ndx-num"}) {
    SCOPED_TRACE(name);
    ScratchDir scratch;
    CopyFolder(folder, scratch.Path());
    const std::string dbf = scratch.File(name + ".dbf");
    // The .inf file is what links the .ndx to the table. It has the table's stem and is written
    // before the pack, which finds the index through it.
    const std::string inf = "[dBASE III+ indexes]\nNDX1=" + name + ".ndx\n";
    WriteBytes(scratch.File(name + ".inf"), Bytes(inf.begin(), inf.end()));
    // Every fifth record deleted: the packed table's record numbers move.
    Bytes bytes = ReadBytes(dbf);
    const std::uint32_t count = GetLe32(&bytes[4]);
    // Marks records 0, 5, 10 and so on. As the first one goes, every record that stays gets a new
    // number, and an index left as it was would point to the wrong records.
    for (std::uint32_t i = 0; i < count; i += 5) {
      bytes[GetLe16(&bytes[8]) + std::size_t{i} * GetLe16(&bytes[10])] = '*';
    }
    WriteBytes(dbf, bytes);
    // Read after the marks are written, so `before.live` already leaves out the records that the
    // pack will drop.
    const Table before = ReadTable(dbf);
    const std::vector<std::string> dump_before = Dump(dbf);
    const Status status = Pack(*Env::Default(), dbf);
    ASSERT_TRUE(status.IsOk()) << status.Message();
    ExpectPacked(dbf, before, dump_before);
    const auto run = RunTool(check, {dbf, scratch.File(name + ".ndx")});
    EXPECT_EQ(run.exit_code, 0) << Lines(run.lines);
    // The space before the number makes the match exact: without it, 40 keys would also be found
    // in "140 keys".
    EXPECT_NE(Lines(run.lines).find(" " + std::to_string(before.live.size()) + " keys"),
              std::string::npos)
        << Lines(run.lines);
  }
}

// ---- tables no test has seen ----

struct RandomTable {
  DbaseTableSpec layout;
  // Printed with a failure to tell which shape was being tested.
  std::string name;
};

// All choices are drawn from `random` in sequence, so one seed gives the same tables again.
// Adding, removing or moving a draw changes everything drawn after it for every seed.
RandomTable MakeRandomTable(std::mt19937& random, int level, std::uint16_t block_size) {
  RandomTable t;
  t.name = "level " + std::to_string(level) + ", " + std::to_string(block_size) + "-byte blocks";
  t.layout.level = level;
  t.layout.memo_block_size = block_size;
  t.layout.fields = {{"ID", 'C', 8, 0},  {"NAME", 'C', 20, 0}, {"QTY", 'N', 7, 0},
                   {"PRICE", 'N', 10, 2}, {"DUE", 'D', 8, 0}, {"OK", 'L', 1, 0},
                   {"NOTE", 'M', 10, 0}, {"DOC", 'M', 10, 0}};
  // Gives 0 to n - 1; n must be above zero.
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  // Gives 50 to 449 records, of which about 5 to 44 percent are marked deleted.
  const int records = 50 + pick(400);
  const int deleted_percent = 5 + pick(40);
  auto memo = [&]() {
    if (pick(10) < 4) return std::string();
    // Four memos in ten are empty. Of the rest, one in ten may reach 5999 bytes and the others
    // 699, so many span several blocks: 699 bytes and an eight-byte start take 12 blocks of 64.
    const int length = pick(10) == 0 ? pick(6000) : pick(700);
    std::string text;
    for (int k = 0; k < length; ++k) {
      // Level 3 memos are text; level 4 memos may hold any byte.
      text += level == 3 ? static_cast<char>(' ' + pick(95)) : static_cast<char>(pick(256));
    }
    return text;
  };
  for (int i = 0; i < records; ++i) {
    char due[9];
    // Days stop at 28 so that every month has them. Eight digits and the closing null fill the
    // nine bytes exactly.
    std::snprintf(due, sizeof due, "%04d%02d%02d", 1950 + pick(80), 1 + pick(12), 1 + pick(28));
    RecordSpec r;
    r.values = {"R" + std::to_string(i), "Name " + std::to_string(pick(100000)),
                std::to_string(pick(2000000) - 1000000), std::to_string(pick(100000)) + ".25",
                pick(8) == 0 ? "" : due, pick(2) ? "T" : "F", memo(), memo()};
    r.deleted = pick(100) < deleted_percent;
    t.layout.records.push_back(std::move(r));
  }
  return t;
}

TEST(DbasePackTest, PacksRandomTablesWithMemosAndDeletedRecords) {
  unsigned seed = std::random_device{}();
  // Setting the variable to the seed printed by a failed run repeats that run.
  if (const char* fixed = std::getenv("TABLESMITH_PACK_SEED")) seed = static_cast<unsigned>(std::stoul(fixed));
  SCOPED_TRACE("TABLESMITH_PACK_SEED=" + std::to_string(seed));
  // One generator serves all shapes in turn, so a failure in a later shape is repeated by running
  // the whole test with the same seed, not that shape alone.
  std::mt19937 random(seed);
  const std::vector<std::pair<int, std::uint16_t>> shapes = {{3, 512}, {4, 64}, {4, 512}, {4, 1024}};
  for (const auto& [level, block_size] : shapes) {
    RandomTable t = MakeRandomTable(random, level, block_size);
    SCOPED_TRACE(t.name);
    ScratchDir scratch;
    const std::string dbf = scratch.File("RANDOM.DBF");
    ASSERT_TRUE(WriteDbaseTable(*Env::Default(), dbf, t.layout).IsOk());
    const Table before = ReadTable(dbf);
    std::size_t live = 0;
    for (const auto& r : t.layout.records) live += r.deleted ? 0 : 1;
    // Checks the small reader against the known specification before its reading is used to judge
    // the pack.
    ASSERT_EQ(before.live.size(), live);
    const std::vector<std::string> dump_before = Dump(dbf);
    ASSERT_TRUE(Pack(*Env::Default(), dbf).IsOk());
    ExpectPacked(dbf, before, dump_before);
  }
}

// ---- oddities of real files ----

// NAME C6, NOTE M; level 3. Records "A".."E", "B" and "D" deleted, memos on
// A, B and C.
DbaseTableSpec SmallMemoTable() {
  // With 512-byte blocks A and B take one block each and C, with 700 bytes, takes two. B lies
  // between the memos that stay, so dropping it forces C to a new block and its pointer to change.
  DbaseTableSpec layout;
  layout.level = 3;
  layout.fields = {{"NAME", 'C', 6, 0}, {"NOTE", 'M', 10, 0}};
  layout.records = {{{"A", "memo of A"}, false},
                  {{"B", "memo of B, deleted"}, true},
                  {{"C", std::string(700, 'c')}, false},
                  {{"D", ""}, true},
                  {{"E", ""}, false}};
  return layout;
}

// File header, two field descriptors and the terminator: 97 bytes. The test with the far memos
// uses the same two fields and relies on these sizes as well.
constexpr std::uint32_t kSmallHeader = 32 + 2 * 32 + 1;
// Flag, NAME and NOTE: 17 bytes, with the memo pointer starting at byte 7 of the record.
constexpr std::uint32_t kSmallRecord = 1 + 6 + 10;

struct OddCase {
  std::string name;
  // Changes the written .DBF and .DBT bytes.
  void (*damage)(Bytes& dbf, Bytes& dbt);
  // Any code but kOk also means that both files must stay byte for byte as the damage left them.
  ResultCode code;                 // expected result
  // Read just for kOk. The checks on memos expect A, C and E as the first three, so a new case
  // that succeeds must keep them there.
  std::vector<std::string> names;  // the NAME of each record after pack
};

// The count is stored in header bytes 4 to 7, low byte first.
void SetCount(Bytes& dbf, std::uint32_t count) { PutLe32(&dbf[4], count); }

// Builds a record with a blank memo pointer, so a record added this way refers to no memo. `name`
// must fit the six bytes of NAME, or it runs into the pointer.
Bytes SmallRecord(const std::string& name, char flag = ' ') {
  Bytes r(kSmallRecord, ' ');
  r[0] = static_cast<std::uint8_t>(flag);
  std::copy(name.begin(), name.end(), r.begin() + 1);
  return r;
}

std::vector<OddCase> OddCases() {
  return {
      {"as written", [](Bytes&, Bytes&) {}, kOk, {"A", "C", "E"}},
      {"no end marker", [](Bytes& dbf, Bytes&) { dbf.pop_back(); }, kOk, {"A", "C", "E"}},
      {"extra byte after the terminator",
       [](Bytes& dbf, Bytes&) {
         // The terminator is byte 96, so the new byte goes in at 97 and moves every record by one.
         // The header length must follow, to 98, or each record would be read one byte too early.
         dbf.insert(dbf.begin() + kSmallHeader, 0x00);
         PutLe16(&dbf[8], kSmallHeader + 1);
       },
       kOk, {"A", "C", "E"}},
      {"count below the records present",
       [](Bytes& dbf, Bytes&) {
         // The end mark is taken off first so that F and G follow E directly, and is put back
         // after them.
         dbf.pop_back();
         const Bytes f = SmallRecord("F"), g = SmallRecord("G", '*');
         dbf.insert(dbf.end(), f.begin(), f.end());
         dbf.insert(dbf.end(), g.begin(), g.end());
         dbf.push_back(0x1A);
         // Seven records are present but five are counted. F is live and must be kept; G is
         // deleted and must go.
         SetCount(dbf, 5);
       },
       kOk, {"A", "C", "E", "F"}},
      {"a record past the count neither live nor deleted, a live one after it",
       [](Bytes& dbf, Bytes&) {
         // D and E now lie past the count. D gets a flag that is neither blank nor '*' while E
         // after it still looks live, so stopping at D would lose E: the expected result is an
         // error.
         SetCount(dbf, 3);
         dbf[kSmallHeader + 3 * kSmallRecord] = 0x00;
       },
       kCorruptFile, {}},
      {"zero padding after the end marker",
       [](Bytes& dbf, Bytes&) { dbf.insert(dbf.end(), 3 * kSmallRecord, 0x00); }, kOk, {"A", "C", "E"}},
      // Real files: the end mark after a zero byte, then bytes of an older
      // version of the file, some of them looking like records.
      {"a zero byte, the end mark and left-over bytes after the records",
       [](Bytes& dbf, Bytes&) {
         // The old end mark becomes the zero byte and a new mark follows it. The two copies of Z,
         // the second three bytes short, come after that mark and must not be taken for records,
         // although the first looks like a live one.
         dbf.back() = 0x00;
         dbf.push_back(0x1A);
         const Bytes old = SmallRecord("Z");
         dbf.insert(dbf.end(), old.begin(), old.end());
         dbf.insert(dbf.end(), old.begin(), old.end() - 3);
       },
       kOk, {"A", "C", "E"}},
      {"partial last record", [](Bytes& dbf, Bytes&) { dbf.resize(dbf.size() - 5); }, kCorruptFile, {}},
      {"header counts more records than present",
       [](Bytes& dbf, Bytes&) { SetCount(dbf, 9); }, kCorruptFile, {}},
      {"memo pointer past the end of the memo file",
       [](Bytes& dbf, Bytes&) {
         // Ten characters, right-aligned like a real pointer, written over the one in the third
         // record. That is C, which is live, so its memo cannot be skipped.
         const std::string far = "      9999";
         std::copy(far.begin(), far.end(), dbf.begin() + kSmallHeader + 2 * kSmallRecord + 7);
       },
       kCorruptMemo, {}},
      // A memo type of another width may or may not point into the memo
      // file, which the pack compacts: refused rather than guessed.
      {"a character field retyped as a binary memo", [](Bytes& dbf, Bytes&) { dbf[32 + 11] = 'B'; },
       kCorruptHeader, {}},
      {"a character field retyped as a general memo", [](Bytes& dbf, Bytes&) { dbf[32 + 11] = 'G'; },
       kCorruptHeader, {}},
      {"memo pointer that is no number",
       [](Bytes& dbf, Bytes&) { dbf[kSmallHeader + 7 + 3] = 'x'; }, kCorruptFile, {}},
      {"memo without its end mark at the end of the memo file",
       [](Bytes&, Bytes& dbt) {
         // C's memo is the last; cut its 0x1A 0x1A and the padding.
         while (dbt.back() == 0x00) dbt.pop_back();
         // The file now ends with the last letter of C's memo, so the end of the file has to serve
         // as the end of the memo, and all 700 letters must survive.
         dbt.resize(dbt.size() - 2);
       },
       kOk, {"A", "C", "E"}},
  };
}

TEST(DbasePackTest, OdditiesOfRealFilesKeepEveryRecordOrChangeNothing) {
  for (const OddCase& c : OddCases()) {
    SCOPED_TRACE(c.name);
    ScratchDir scratch;
    const std::string dbf = scratch.File("ODD.DBF");
    const std::string dbt = scratch.File("ODD.DBT");
    ASSERT_TRUE(WriteDbaseTable(*Env::Default(), dbf, SmallMemoTable()).IsOk());
    // After `damage` these copies are the state that a refused pack must leave behind.
    Bytes dbf_bytes = ReadBytes(dbf), dbt_bytes = ReadBytes(dbt);
    c.damage(dbf_bytes, dbt_bytes);
    WriteBytes(dbf, dbf_bytes);
    WriteBytes(dbt, dbt_bytes);

    const Status status = Pack(*Env::Default(), dbf);
    ASSERT_EQ(status.Code(), c.code) << status.Message();
    if (c.code != kOk) {
      // A refusal has to come with a detail text, not just a code.
      EXPECT_FALSE(status.Detail().empty());
      EXPECT_EQ(ReadBytes(dbf), dbf_bytes);
      EXPECT_EQ(ReadBytes(dbt), dbt_bytes);
      EXPECT_EQ(HiddenFiles(scratch.Path()), "");
      continue;
    }
    const Bytes packed = ReadBytes(dbf);
    // Taken from the file, since one case makes the header 98 bytes long instead of 97.
    const std::uint32_t header_length = GetLe16(&packed[8]);
    ASSERT_EQ(GetLe32(&packed[4]), c.names.size());
    ASSERT_EQ(packed.size(), header_length + c.names.size() * kSmallRecord + 1);
    EXPECT_EQ(packed.back(), 0x1A);
    // The first eight bytes hold the version, the date and the count and are left out here. From
    // there on the header must be unchanged.
    EXPECT_TRUE(std::equal(packed.begin() + 8, packed.begin() + header_length, dbf_bytes.begin() + 8));
    const Table table = ReadTable(dbf);
    ASSERT_EQ(table.live.size(), c.names.size());
    for (std::size_t i = 0; i < c.names.size(); ++i) {
      // NAME is padded with blanks to six bytes, so "A" is compared as "A" and five blanks.
      EXPECT_EQ(table.live[i].substr(0, 6), (c.names[i] + "      ").substr(0, 6));
    }
    EXPECT_EQ(table.live[0].substr(6), "[memo of A]");
    EXPECT_EQ(table.live[1].substr(6), "[" + std::string(700, 'c') + "]");
    EXPECT_EQ(table.live[2].substr(6), "[]");
    // The dropped memo of B is gone: header, A (1 block), C (2 blocks).
    EXPECT_EQ(ReadBytes(dbt).size(), 4u * 512);
  }
}

TEST(DbasePackTest, AMemoPointerWithoutAMemoFileIsReported) {
  ScratchDir scratch;
  const std::string dbf = scratch.File("NOMEMO.DBF");
  ASSERT_TRUE(WriteDbaseTable(*Env::Default(), dbf, SmallMemoTable()).IsOk());
  // The live record A still names a block, so the pack cannot go on without this file and must
  // leave the table as it is.
  fs::remove(scratch.File("NOMEMO.DBT"));
  const Bytes before = ReadBytes(dbf);
  const Status status = Pack(*Env::Default(), dbf);
  EXPECT_EQ(status.Code(), kFileNotFound) << status.Message();
  EXPECT_EQ(ReadBytes(dbf), before);
}

TEST(DbasePackTest, MemoPointersKeepTheirFormInLevel7Tables) {
  const std::string folder = testing::SharedDir() + "/fixtures/dbase/php-xbase";
  if (!fs::is_directory(folder)) GTEST_SKIP() << "no fixtures at " << folder;
  ScratchDir scratch;
  CopyFolder(folder, scratch.Path());
  const std::string dbf = scratch.File("dBaseVII.dbf");
  Bytes bytes = ReadBytes(dbf);
  // Delete the first record: the others' memos move down.
  bytes[GetLe16(&bytes[8])] = '*';
  WriteBytes(dbf, bytes);
  const Table before = ReadTable(dbf);
  ASSERT_EQ(before.live.size(), 2u);
  ASSERT_TRUE(Pack(*Env::Default(), dbf).IsOk());
  const Table after = ReadTable(dbf);
  // This compares memo contents and so says nothing about how the pointers are written. The check
  // of raw bytes at the end covers that.
  EXPECT_EQ(after.live, before.live);
  const Bytes packed = ReadBytes(dbf);
  const std::size_t first = GetLe16(&packed[8]);
  // BIO is the fourth field (after NAME C20, BIRTHDAY D8, IS_MAN L1): zero filled.
  EXPECT_EQ(std::string(packed.begin() + first + 30, packed.begin() + first + 40), "0000000001");
}

// Memos whose byte offsets pass 2^31 and 2^32, in a sparse .DBT of which
// only the header and the memos are written: the pack reads each where its
// block number points and compacts them to the front.
TEST(DbasePackTest, MemosPastFourGigabytesIntoTheMemoFileAreKept) {
  ScratchDir scratch;
  const std::string dbf = scratch.File("FAR.DBF");
  DbaseTableSpec layout;
  layout.level = 4;
  layout.fields = {{"NAME", 'C', 6, 0}, {"NOTE", 'M', 10, 0}};
  layout.records = {{{"A", "a"}, false}, {{"B", "b"}, true}, {{"C", "c"}, false}};
  ASSERT_TRUE(WriteDbaseTable(*Env::Default(), dbf, layout).IsOk());
  // Block 4,194,305 starts 512 bytes past 2^31, block 8,388,609 512 bytes
  // past 2^32; each memo spans two 512-byte blocks.
  const std::uint64_t blocks[] = {4194305, 9000000, 8388609};
  Bytes table = ReadBytes(dbf);
  {
    // "r+b" keeps what the file holds; a mode that creates the file anew would lose its header
    // block.
    std::FILE* memo = std::fopen(scratch.File("FAR.DBT").c_str(), "r+b");
    ASSERT_NE(memo, nullptr);
    for (std::size_t r = 0; r < 3; ++r) {
      const std::string text = std::string(1, static_cast<char>('a' + r)) + std::string(700, '.');
      Bytes bytes = {0xFF, 0xFF, 0x08, 0x00, 0, 0, 0, 0};
      // 701 bytes of text and the eight in front of it give 709, more than one block of 512 and
      // less than two.
      PutLe32(&bytes[4], static_cast<std::uint32_t>(8 + text.size()));
      bytes.insert(bytes.end(), text.begin(), text.end());
      // The offset has to be 64 bits wide, as two of the three memos start past 2^32. Writing past
      // the end leaves a gap that reads as zeros and takes no space where the file system supports
      // sparse files.
      ASSERT_EQ(fseeko(memo, static_cast<off_t>(blocks[r] * 512), SEEK_SET), 0);
      ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), memo), bytes.size());
      char pointer[16];
      std::snprintf(pointer, sizeof pointer, "%10llu", static_cast<unsigned long long>(blocks[r]));
      // Copies the ten digits without the closing null, which would overwrite the first byte of
      // the next record.
      std::copy(pointer, pointer + 10, table.begin() + kSmallHeader + r * kSmallRecord + 7);
    }
    std::uint8_t next[4];
    // The deleted memo at block 9000000 reaches furthest and takes two blocks, so the next free
    // one is 9000002.
    PutLe32(next, 9000002);
    ASSERT_EQ(fseeko(memo, 0, SEEK_SET), 0);
    ASSERT_EQ(std::fwrite(next, 1, 4, memo), 4u);
    ASSERT_EQ(std::fclose(memo), 0);
  }
  WriteBytes(dbf, table);
  // Makes sure that the memo file really reaches past four gigabytes before the pack is tried.
  ASSERT_GT(fs::file_size(scratch.File("FAR.DBT")), std::uint64_t{9000001} * 512);
  // ReadTable would load the whole memo file, about 4.6 billion bytes, so the state before the
  // pack is taken from the dump and the expected records are spelled out below.
  const std::vector<std::string> dump_before = Dump(dbf);

  const Status status = Pack(*Env::Default(), dbf);
  ASSERT_TRUE(status.IsOk()) << status.Message();
  const Table after = ReadTable(dbf);
  EXPECT_EQ(after.live, (std::vector<std::string>{"A     [a" + std::string(700, '.') + "]",
                                                  "C     [c" + std::string(700, '.') + "]"}));
  // Two memos of two blocks after the header block.
  EXPECT_EQ(after.dbt_size, 5u * 512);
  // Blocks 0 to 4 are in use, so the next free block is 5.
  EXPECT_EQ(GetLe32(ReadBytes(scratch.File("FAR.DBT")).data()), 5u);
  if (!dump_before.empty()) {
    EXPECT_EQ(Lines(Dump(dbf)), Lines(dump_before));
  }
}

// ---- a failure at every I/O step ----

// Every record, deleted ones too, as dbf-dump prints them: tells the table
// before pack from the table after it, and a mix of the two from both.
std::string FullReading(const std::string& dbf) {
  // Needs dbf-dump; the test that uses this is skipped when the tool is missing.
  const auto run = RunTool(ToolPath("dbf-dump"), {"--deleted", dbf});
  EXPECT_EQ(run.exit_code, 0) << dbf;
  return Lines(run.lines);
}

// The live records of a full reading, as dbf-dump prints them without
// --deleted.
std::string LivePart(const std::string& full) {
  // Has to match the start of a line as the tool prints it with --deleted, blanks included. If it
  // did not, no line would count as live.
  const std::string live_mark = "{\"_deleted\": false, ";
  std::string live;
  std::size_t start = 0;
  while (start < full.size()) {
    // Relies on the newline that Lines puts after every line, the last one included.
    const std::size_t end = full.find('\n', start);
    const std::string line = full.substr(start, end - start);
    // `rfind` from position 0 tests just the start of the line. The mark is cut out and the brace
    // put back, so {"_deleted": false, "ID": 1} becomes {"ID": 1}.
    if (line.rfind(live_mark, 0) == 0) live += "{" + line.substr(live_mark.size()) + "\n";
    start = end + 1;
  }
  return live;
}

struct SweepJob {
  std::string name;
  Status (*run)(Env& env, const std::string& dbf);
};

// A function pointer carries no default arguments, so Pack with its third parameter does not fit
// SweepJob::run and needs this wrapper.
Status RunPack(Env& env, const std::string& dbf) { return Pack(env, dbf); }

Status RunReindex(Env& env, const std::string& dbf) {
  auto table = LockTableExclusive(env, dbf);
  if (!table.IsOk()) return table.status();
  return RegenerateIndexes(env, table.Value());
}

TEST(DbasePackTest, AFailureAtEveryStepLeavesTheTableAsItWasOrDone) {
  const std::string folder = testing::SharedDir() + "/fixtures/dbase/generated";
  if (!fs::is_directory(folder) || ToolPath("dbf-dump").empty()) {
    GTEST_SKIP() << "needs the fixtures and dbf-dump";
  }
  for (const SweepJob& job : {SweepJob{"pack", RunPack}, SweepJob{"reindex", RunReindex}}) {
    SCOPED_TRACE(job.name);
    // The live records, and the reading once the job is done and a pack
    // has followed it.
    ScratchDir reference;
    CopyFolder(folder, reference.Path());
    const std::string ref_dbf = reference.File("WIDGETS.DBF");
    const std::string live = LivePart(FullReading(ref_dbf));
    // Proves on the untouched fixture that LivePart gives what the tool prints without --deleted;
    // the checks after the sweep depend on it.
    ASSERT_EQ(live, Lines(Dump(ref_dbf)));
    ASSERT_TRUE(job.run(*Env::Default(), ref_dbf).IsOk());
    // The reference is the job followed by a pack. A run that was undone and one that was
    // completed must both come to this same reading once they are packed, so one reference serves
    // all of them.
    ASSERT_TRUE(Pack(*Env::Default(), ref_dbf).IsOk());
    const std::string packed = FullReading(ref_dbf);

    testing::FaultSweep sweep;
    sweep.prepare = [&](const std::string& dir) { CopyFolder(folder, dir); };
    // The change runs through the Env it is given, which is where failures can be injected. The
    // other steps of the sweep use the default one.
    sweep.change = [&job](Env& env, const std::string& dir) {
      return job.run(env, dir + "/WIDGETS.DBF");
    };
    // Opening with a healthy Env recovers.
    sweep.reopen = [](const std::string& dir) {
      return LockTableExclusive(*Env::Default(), dir + "/WIDGETS.DBF").status();
    };
    sweep.read = [](const std::string& dir) {
      // Hidden files are part of the snapshot, so a temporary left behind counts as a difference
      // even when the table itself reads well.
      return testing::FolderSnapshot{{"hidden files", HiddenFiles(dir)},
                                     {"full reading", FullReading(dir + "/WIDGETS.DBF")}};
    };
    sweep.then = [&](const std::string& dir, const testing::SweepFault&, const Status&) {
      const std::string dbf = dir + "/WIDGETS.DBF";
      ExpectIndexesClean(dbf);
      // A table that survived a failure must still be usable: a normal pack on it has to succeed
      // and give the reference reading.
      const Status later = Pack(*Env::Default(), dbf);
      ASSERT_TRUE(later.IsOk()) << later.Message();
      EXPECT_EQ(FullReading(dbf), packed);
    };
    const testing::SweepResult result = testing::RunFaultSweep(sweep);
    // A sweep that met hardly any I/O steps would pass without having tested the job.
    EXPECT_GT(result.steps, 3u);
    // Whether a run ends as before or as done, no temporary is left and the
    // live records are those of the table before.
    for (const testing::FolderSnapshot& end : {result.before, result.after}) {
      EXPECT_EQ(end.at("hidden files"), "");
      // The full readings may differ in their deleted records, which a pack removes and a reindex
      // keeps. The live part has to be the same in both.
      EXPECT_EQ(LivePart(end.at("full reading")), live);
    }
  }
}

TEST(DbasePackTest, ADiskFullWriteOrSyncChangesNothing) {
  const std::string folder = testing::SharedDir() + "/fixtures/dbase/generated";
  if (!fs::is_directory(folder)) GTEST_SKIP() << "no fixtures at " << folder;
  ScratchDir reference;
  CopyFolder(folder, reference.Path());
  FaultInjectionEnv counting(Env::Default());
  // Steps are numbered from 1, so 0 makes nothing fail and the run just fills the log.
  counting.FailAt(0);
  ASSERT_TRUE(Pack(counting, reference.File("WIDGETS.DBF")).IsOk());
  std::vector<std::pair<std::string, std::uint64_t>> chosen;
  for (const std::string kind : {"write", "sync"}) {
    for (std::size_t i = 0; i < counting.Log().size(); ++i) {
      if (counting.Log()[i].rfind(kind, 0) == 0) {
        // Log entries count from 0 and FailAt from 1, hence i + 1. The first step of each kind is
        // enough.
        chosen.push_back({counting.Log()[i], i + 1});
        break;
      }
    }
  }
  // Without this, a log with no write or no sync in it would silently leave that failure untested.
  ASSERT_EQ(chosen.size(), 2u);
  for (const auto& [what, n] : chosen) {
    SCOPED_TRACE(what);
    ScratchDir scratch;
    CopyFolder(folder, scratch.Path());
    const std::string dbf = scratch.File("WIDGETS.DBF");
    const Bytes dbf_before = ReadBytes(dbf), dbt_before = ReadBytes(scratch.File("WIDGETS.DBT")),
                mdx_before = ReadBytes(scratch.File("WIDGETS.MDX"));
    FaultInjectionEnv faulty(Env::Default());
    // The step fails with an error but the process is taken to live on, so the pack itself has to
    // clean up.
    faulty.FailAt(n, kDiskFull, /*crash=*/false);
    const Status status = Pack(faulty, dbf);
    EXPECT_EQ(status.Code(), kDiskFull) << status.Message();
    // The files are compared without opening the table again, so no later recovery can hide
    // something that the failed pack left behind.
    EXPECT_EQ(ReadBytes(dbf), dbf_before);
    EXPECT_EQ(ReadBytes(scratch.File("WIDGETS.DBT")), dbt_before);
    EXPECT_EQ(ReadBytes(scratch.File("WIDGETS.MDX")), mdx_before);
    EXPECT_EQ(HiddenFiles(scratch.Path()), "");
  }
}

}  // namespace
}  // namespace engine

// Index files beside a dBASE table that no header or .INF names: .NDX files
// of dBASE III programs, other tables' indexes, Clipper's .NTX and FoxPro's
// .IDX and .CDX. A pack rebuilds those that belong to the table and can be
// rebuilt, and refuses, changing nothing, while any other might be the
// table's; the rebuilt ones are judged by the independent checker.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/base/byte_order.h"
#include "engine/dbase/dbase_driver.h"
#include "engine/dbase/dbase_family.h"
#include "engine/xbase/foreign_index.h"
#include "engine/dbase/index_create.h"
#include "engine/xbase/key_expression.h"
#include "engine/dbase/ntx.h"
#include "engine/table_ops.h"
#include "engine/tests/table_test_util.h"
#include "engine/testing/fox_writer.h"
#include "engine/testing/writer.h"

namespace engine {
namespace {

namespace fs = std::filesystem;
using testing::ReadBytes;
using testing::RunTool;
using testing::ScratchDir;
using testing::ToolPath;
using testing::WriteBytes;
using Bytes = std::vector<std::uint8_t>;

std::string Joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& line : lines) all += line + "\n";
  return all;
}

// A ledger of `records` entries, every fifth deleted, so that a pack moves
// the records after the first.
void WriteLedger(const std::string& path, int records, int seed = 0) {
  DbaseTableSpec layout;
  layout.fields = {{"NAME", 'C', 16, 0}, {"AMT", 'N', 10, 2}};
  for (int i = 0; i < records; ++i) {
    const int n = (i * 7919 + seed * 104729) % 1000;
    RecordSpec record;
    record.values = {(n % 3 ? "Payee " : "payee ") + std::to_string(n),
                     std::to_string(n * 3 - 1500) + ".25"};
    record.deleted = i % 5 == 0;
    layout.records.push_back(record);
  }
  ASSERT_TRUE(WriteDbaseTable(*Env::Default(), path, layout).IsOk());
}

// An .NDX beside the table that no .INF lists, as dBASE III programs leave it.
void WriteUnlistedNdx(const std::string& dbf, const std::string& name, const std::string& key) {
  ASSERT_TRUE(dbase::CreateNdxIndex(*Env::Default(), dbf, name, {"", key, "", false, false}).IsOk());
  const fs::path inf = fs::path(dbf).replace_extension(".INF");
  ASSERT_TRUE(fs::remove(inf)) << inf;
}

// The entries of an .NTX as Perl's XBase::Index reads them, in its order:
// "record:key", the keys' bytes as they stand; empty when the reader is
// not there.
std::vector<std::string> NtxEntries(const std::string& ntx) {
  const std::string script = std::string(TABLESMITH_SOURCE_DIR) + "/engine/tests/ntx_entries.pl";
  const auto run = RunTool("perl", {script, ntx});
  if (run.exit_code != 0) return {};
  return run.lines;
}

// A FoxPro .IDX header: the old layout, or the compact one.
Bytes IdxHeader(const std::string& key, bool compact) {
  Bytes page(compact ? 1024 : 512, 0);
  page[12] = 16;  // the key length
  page[14] = compact ? 0x20 : 0x00;
  std::memcpy(page.data() + (compact ? 512 : 16), key.data(), key.size());
  return page;
}

struct Snapshot {
  std::vector<std::pair<std::string, Bytes>> files;
  explicit Snapshot(const std::string& dir) {
    for (const auto& entry : fs::directory_iterator(dir)) {
      files.emplace_back(entry.path().filename().string(), ReadBytes(entry.path().string()));
    }
    std::sort(files.begin(), files.end());
  }
  bool operator==(const Snapshot& other) const { return files == other.files; }
};

Status Pack(const std::string& dbf) {
  auto table = LockTableExclusive(*Env::Default(), dbf);
  if (!table.IsOk()) return table.status();
  return PackTable(*Env::Default(), table.Value(), /*regenerate_indexes=*/true);
}

Status Reindex(const std::string& dbf) {
  auto table = LockTableExclusive(*Env::Default(), dbf);
  if (!table.IsOk()) return table.status();
  return RegenerateIndexes(*Env::Default(), table.Value());
}

Status Check(const std::string& dbf, std::vector<std::string>* findings) {
  auto table = LockTableExclusive(*Env::Default(), dbf);
  if (!table.IsOk()) return table.status();
  return CheckTable(*Env::Default(), table.Value(), findings);
}

std::uint32_t RecordCount(const std::string& dbf) { return GetLe32(ReadBytes(dbf).data() + 4); }

// The live records of a table, each as its bytes.
std::vector<std::string> LiveRecords(const std::string& dbf) {
  const Bytes bytes = ReadBytes(dbf);
  const std::size_t header = GetLe16(bytes.data() + 8), length = GetLe16(bytes.data() + 10);
  std::vector<std::string> live;
  for (std::size_t i = 0; i < GetLe32(bytes.data() + 4); ++i) {
    const std::size_t at = header + i * length;
    if (bytes[at] != '*') live.emplace_back(bytes.begin() + at, bytes.begin() + at + length);
  }
  return live;
}

// The independent checker's verdict on `ndx` files of `dbf`; "" when it
// is not there.
testing::ToolRun IndependentCheck(const std::string& dbf, const std::vector<std::string>& ndx) {
  const std::string checker = ToolPath("xbase-index-check");
  if (checker.empty()) return {};
  std::vector<std::string> args = {dbf};
  args.insert(args.end(), ndx.begin(), ndx.end());
  return RunTool(checker, args);
}

TEST(NearbyIndexTest, PackRebuildsTheNdxFilesThatNoInfListsAndReindexKeepsThemTrue) {
  ScratchDir dir;
  const std::string dbf = dir / "LEDGER.DBF";
  WriteLedger(dbf, 400);
  WriteUnlistedNdx(dbf, "LEDGNAME.NDX", "UPPER(NAME)");
  WriteUnlistedNdx(dbf, "LEDGAMT.NDX", "AMT");
  const Bytes name_before = ReadBytes(dir / "LEDGNAME.NDX");
  const std::vector<std::string> live = LiveRecords(dbf);

  const Status packed = Pack(dbf);
  ASSERT_TRUE(packed.IsOk()) << packed.Message();
  EXPECT_EQ(RecordCount(dbf), 320u);
  EXPECT_EQ(LiveRecords(dbf), live);
  EXPECT_NE(ReadBytes(dir / "LEDGNAME.NDX"), name_before);
  EXPECT_NE(packed.Detail().find("LEDGAMT.NDX"), std::string::npos) << packed.Detail();
  EXPECT_NE(packed.Detail().find("LEDGNAME.NDX"), std::string::npos) << packed.Detail();
  const auto judged = IndependentCheck(dbf, {dir / "LEDGNAME.NDX", dir / "LEDGAMT.NDX"});
  if (judged.exit_code != -1) {
    EXPECT_EQ(judged.exit_code, 0) << Joined(judged.lines);
    EXPECT_EQ(std::count_if(judged.lines.begin(), judged.lines.end(),
                            [](const std::string& line) {
                              return line.find(" 320 keys") != std::string::npos;
                            }),
              2)
        << Joined(judged.lines);
  }
  std::vector<std::string> findings;
  EXPECT_TRUE(Check(dbf, &findings).IsOk()) << Joined(findings);

  // A record changed behind the index's back: check sees it, reindex mends it.
  Bytes bytes = ReadBytes(dbf);
  const std::size_t first = GetLe16(bytes.data() + 8);
  std::memcpy(bytes.data() + first + 1, "ZZZ", 3);
  WriteBytes(dbf, bytes);
  findings.clear();
  EXPECT_EQ(Check(dbf, &findings).Code(), kCorruptIndex) << Joined(findings);
  const Status reindexed = Reindex(dbf);
  ASSERT_TRUE(reindexed.IsOk()) << reindexed.Message();
  EXPECT_NE(reindexed.Detail().find("LEDGNAME.NDX"), std::string::npos) << reindexed.Detail();
  findings.clear();
  EXPECT_TRUE(Check(dbf, &findings).IsOk()) << Joined(findings);
}

// Tables of one folder with the same fields: the .NDX goes to the table
// whose records it holds; where the records cannot tell, a pack of either
// is refused and names both.
TEST(NearbyIndexTest, OfTwoTablesWithTheSameFieldsTheEntriesDecide) {
  ScratchDir dir;
  const std::string owner = dir / "A.DBF", other = dir / "B.DBF";
  WriteLedger(owner, 60, 1);
  WriteLedger(other, 70, 2);
  WriteUnlistedNdx(owner, "PAYEES.NDX", "NAME");
  const Bytes ndx_before = ReadBytes(dir / "PAYEES.NDX");

  const Status other_packed = Pack(other);
  ASSERT_TRUE(other_packed.IsOk()) << other_packed.Message();
  EXPECT_EQ(ReadBytes(dir / "PAYEES.NDX"), ndx_before);
  EXPECT_EQ(other_packed.Detail().find("PAYEES.NDX"), std::string::npos) << other_packed.Detail();

  const Status owner_packed = Pack(owner);
  ASSERT_TRUE(owner_packed.IsOk()) << owner_packed.Message();
  EXPECT_NE(ReadBytes(dir / "PAYEES.NDX"), ndx_before);
  const auto judged = IndependentCheck(owner, {dir / "PAYEES.NDX"});
  if (judged.exit_code != -1) {
    EXPECT_EQ(judged.exit_code, 0) << Joined(judged.lines);
  }

  // The same records in both: the entries fit either table.
  fs::copy_file(owner, other, fs::copy_options::overwrite_existing);
  const Snapshot before(dir.Path());
  for (const std::string& table : {owner, other}) {
    SCOPED_TRACE(table);
    const Status refused = Pack(table);
    EXPECT_EQ(refused.Code(), kNotSupported) << refused.Message();
    EXPECT_NE(refused.Detail().find("PAYEES.NDX"), std::string::npos) << refused.Detail();
    EXPECT_NE(refused.Detail().find("A.DBF or B.DBF"), std::string::npos) << refused.Message();
    EXPECT_TRUE(Snapshot(dir.Path()) == before);
  }
}

// FoxPro 2 keeps .IDX files beside its tables of dBASE III's layout: the
// old uncompressed ones, compact ones, and .CDX files of other names. Those
// that are the table's are rebuilt with it, every entry as a second
// implementation of FoxPro's keys computes it and Perl's XBase::Index
// reads it, in trees of several levels. One whose keys this engine cannot
// make (an order other than MACHINE) stops a pack with every file as it was
// and is left by a reindex, which says so.
TEST(NearbyIndexTest, FoxProIndexesBesideATableAreRebuiltWithIt) {
  ScratchDir dir;
  const std::string dbf = dir / "LEDGER.DBF";
  WriteLedger(dbf, 2000);
  WriteBytes(dir / "BYNAME.IDX", testing::EmptyOldIdx({"", "name", 16}));
  WriteBytes(dir / "LIVEAMT.IDX", testing::EmptyOldIdx({"", "amt", 8, 0, "!DELETED()"}));
  WriteBytes(dir / "UPNAME.IDX", testing::EmptyIdx({"", "UPPER(name)", 16, 0x60}));
  WriteBytes(dir / "MORE.CDX", testing::EmptyCdx({{"AMT", "amt", 8}, {"NAMES", "name", 16, 0x61}}));
  const std::string verify = std::string(TABLESMITH_SOURCE_DIR) + "/tools/tests/cdx_verify.py";
  const auto expect_verified = [&](const std::string& index) {
    const auto run = RunTool(verify, {dbf, dir / index});
    std::string lines;
    for (const std::string& line : run.lines) lines += line + "\n";
    EXPECT_EQ(run.exit_code, 0) << index << "\n" << lines;
    EXPECT_EQ(lines.find("skipped"), std::string::npos) << lines;
  };
  for (const auto& run : {Reindex, Pack}) {
    const Status done = run(dbf);
    ASSERT_TRUE(done.IsOk()) << done.Message();
    EXPECT_NE(done.Detail().find("BYNAME.IDX"), std::string::npos) << done.Detail();
    for (const char* index : {"BYNAME.IDX", "LIVEAMT.IDX", "UPNAME.IDX", "MORE.CDX"}) {
      expect_verified(index);
    }
    std::vector<std::string> findings;
    EXPECT_TRUE(Check(dbf, &findings).IsOk()) << Joined(findings);
  }
  EXPECT_EQ(GetLe32(ReadBytes(dbf).data() + 4), 1600u);  // 2000 less the 400 deleted
  // 1,600 names of 16 bytes, 25 a node: three levels, the root at 512.
  const Bytes old = ReadBytes(dir / "BYNAME.IDX");
  EXPECT_EQ(GetLe32(old.data()), 512u);
  EXPECT_EQ(old[512], 0x01);  // an interior root
  EXPECT_EQ(GetLe32(old.data() + 8), old.size());

  // Ordered by a collation: left as it is, and a pack refused.
  const Bytes collated = testing::EmptyIdx({"", "amt", 8, 0x60}, "SPANISH");
  WriteBytes(dir / "AMT.IDX", collated);
  const Snapshot before(dir.Path());
  const Status refused = Pack(dbf);
  EXPECT_EQ(refused.Code(), kNotSupported) << refused.Message();
  EXPECT_NE(refused.Detail().find("AMT.IDX"), std::string::npos) << refused.Detail();
  EXPECT_NE(refused.Detail().find("SPANISH"), std::string::npos) << refused.Detail();
  EXPECT_NE(refused.Detail().find("wrong records"), std::string::npos) << refused.Detail();
  EXPECT_TRUE(Snapshot(dir.Path()) == before);
  const Status reindexed = Reindex(dbf);
  ASSERT_TRUE(reindexed.IsOk()) << reindexed.Message();
  EXPECT_NE(reindexed.Detail().find("left as it is: AMT.IDX"), std::string::npos)
      << reindexed.Detail();
  EXPECT_EQ(ReadBytes(dir / "AMT.IDX"), collated);
  std::vector<std::string> findings;
  EXPECT_TRUE(Check(dbf, &findings).IsOk()) << Joined(findings);
  EXPECT_NE(Joined(findings).find("AMT.IDX: FoxPro index beside the table; belongs to this table; "
                                  "not checked"),
            std::string::npos)
      << Joined(findings);
}

// The expected key of an amount in an .NTX of 10 bytes and 2 decimals:
// the digits zero-padded, a negative amount's each taken from 92.
std::string AmountKey(const std::string& field) {
  const double value = std::stod(field);
  char digits[32];
  std::snprintf(digits, sizeof digits, "%010.2f", value < 0 ? -value : value);
  std::string key = digits;
  if (value < 0) {
    for (char& c : key) c = static_cast<char>(92 - c);
  }
  return key;
}

// Clipper's .NTX files beside a table are rebuilt with it in their own
// layout: character, numeric and descending keys, a FOR clause, an alias in
// the expression. Perl's XBase::Index reads back exactly the keys of the
// live records, in order.
TEST(NearbyIndexTest, ClipperIndexesBesideATableAreRebuiltWithIt) {
  ScratchDir dir;
  const std::string dbf = dir / "LEDGER.DBF";
  WriteLedger(dbf, 50);
  WriteBytes(dir / "CLIENTE1.NTX", EmptyNtx("upper(name)", 16));
  WriteBytes(dir / "BYAMT.ntx", EmptyNtx("LEDGER->amt", 10, "!Deleted()", 2));
  WriteBytes(dir / "AMTDOWN.NTX", EmptyNtx("amt", 10, "", 2, /*descending=*/true));
  const Status packed = Pack(dbf);
  ASSERT_TRUE(packed.IsOk()) << packed.Message();
  for (const char* file : {"CLIENTE1.NTX", "BYAMT.ntx", "AMTDOWN.NTX"}) {
    EXPECT_NE(packed.Detail().find(file), std::string::npos) << packed.Detail();
  }
  // The keys each index must hold, from the records as they stand.
  const Bytes table = ReadBytes(dbf);
  const std::size_t header = GetLe16(table.data() + 8), length = GetLe16(table.data() + 10);
  std::vector<std::pair<std::string, std::uint32_t>> names, amounts;
  for (std::uint32_t r = 0; r < GetLe32(table.data() + 4); ++r) {
    const auto at = table.begin() + static_cast<std::ptrdiff_t>(header + r * length);
    std::string name(at + 1, at + 17);
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    names.emplace_back(name, r + 1);
    amounts.emplace_back(AmountKey(std::string(at + 17, at + 27)), r + 1);
  }
  std::sort(names.begin(), names.end());
  std::sort(amounts.begin(), amounts.end());
  const auto lines = [](const std::vector<std::pair<std::string, std::uint32_t>>& keys) {
    std::vector<std::string> out;
    for (const auto& [key, record] : keys) out.push_back(std::to_string(record) + ":" + key);
    return out;
  };
  const std::vector<std::string> read = NtxEntries(dir / "CLIENTE1.NTX");
  if (read.empty()) GTEST_SKIP() << "Perl's XBase::Index is not there";
  EXPECT_EQ(read, lines(names));
  EXPECT_EQ(NtxEntries(dir / "BYAMT.ntx"), lines(amounts));
  std::reverse(amounts.begin(), amounts.end());
  EXPECT_EQ(NtxEntries(dir / "AMTDOWN.NTX"), lines(amounts));
  std::vector<std::string> findings;
  EXPECT_TRUE(Check(dbf, &findings).IsOk()) << Joined(findings);
}

// Real Clipper indexes, written by another program: rebuilt from the same
// records, those that were up to date hold the same entries; the one that
// was not is told by check and mended by the rebuild. An index kept in a
// language order of its program's own cannot be rebuilt as it was: it is
// refused, nothing changed.
TEST(NearbyIndexTest, RealClipperIndexesAreRebuiltEntryForEntry) {
  const std::string dialects = testing::SharedDir() + "/fixtures/dialects/X-Sharp-XSharpPublic";
  if (!fs::is_directory(dialects)) GTEST_SKIP() << "no fixtures";
  ScratchDir dir;
  const std::string from = dialects + "/src/Runtime/XSharp.Rdd.Tests/dbfs/";
  for (const char* name : {"TEST10K.DBF", "10kDate.ntx", "10kSalary.ntx", "10kState.ntx"}) {
    fs::copy_file(from + name, dir / name);
    fs::permissions(dir / name, fs::perms::owner_write, fs::perm_options::add);
  }
  // Its structural .CDX stays behind: the .NTX files alone are its indexes.
  Bytes header = ReadBytes(dir / "TEST10K.DBF");
  header[28] = 0;
  WriteBytes(dir / "TEST10K.DBF", header);
  const std::vector<std::string> dates = NtxEntries(dir / "10kDate.ntx");
  if (dates.empty()) GTEST_SKIP() << "Perl's XBase::Index is not there";
  const std::vector<std::string> salaries = NtxEntries(dir / "10kSalary.ntx");
  ASSERT_EQ(dates.size(), 10000u);
  std::vector<std::string> findings;
  EXPECT_EQ(Check(dir / "TEST10K.DBF", &findings).Code(), kCorruptIndex);
  EXPECT_NE(Joined(findings).find("10kState.ntx: entry"), std::string::npos) << Joined(findings);
  EXPECT_EQ(Joined(findings).find("10kDate.ntx: entry"), std::string::npos) << Joined(findings);
  const Status rebuilt = Reindex(dir / "TEST10K.DBF");
  ASSERT_TRUE(rebuilt.IsOk()) << rebuilt.Message();
  EXPECT_EQ(NtxEntries(dir / "10kDate.ntx"), dates);
  EXPECT_EQ(NtxEntries(dir / "10kSalary.ntx"), salaries);
  findings.clear();
  EXPECT_TRUE(Check(dir / "TEST10K.DBF", &findings).IsOk()) << Joined(findings);

  // A German collation's index: its table's version byte (0x07) made that
  // of a dBASE III table, which it is in all else.
  ScratchDir german;
  const std::string set = dialects + "/Runtime/XSharp.Rdd.Tests/tests/XSharp/German/";
  Bytes table = ReadBytes(set + "Test1Ansi.DBF");
  table[0] = 0x03;
  WriteBytes(german / "T.DBF", table);
  fs::copy_file(set + "test1Ansi1.ntx", german / "T1.NTX");
  fs::permissions(german / "T1.NTX", fs::perms::owner_write, fs::perm_options::add);
  const Snapshot before(german.Path());
  for (const auto& run : {Pack, Reindex}) {
    const Status refused = run(german / "T.DBF");
    EXPECT_EQ(refused.Code(), kUnsupportedSortOrder) << refused.Message();
    EXPECT_NE(refused.Detail().find("T1.NTX: entry"), std::string::npos) << refused.Detail();
    EXPECT_TRUE(Snapshot(german.Path()) == before);
  }
  findings.clear();
  EXPECT_TRUE(Check(german / "T.DBF", &findings).IsOk()) << Joined(findings);
  EXPECT_NE(Joined(findings).find("its order was not checked"), std::string::npos) << Joined(findings);
}

// Real Clipper folders. Livraria's three empty tables each have an empty
// .NTX, two of them keyed on a field both tables have: the index's own name
// tells whose it is, and each pack writes back the bytes Clipper wrote.
// The X# sample's indexes were not kept up with four changed records: check
// names exactly those, and a reindex makes them hold the data.
TEST(NearbyIndexTest, RealClipperFoldersPackAndCheckAsTheirFilesSay) {
  const std::string dialects = testing::SharedDir() + "/fixtures/dialects/";
  const std::string livraria = dialects + "enzoam-software-msdos-clipper-5-Livraria/";
  const std::string byor = dialects + "X-Sharp-XSharpPublic/src/Samples/BYOR/";
  if (!fs::is_directory(livraria) || !fs::is_directory(byor)) GTEST_SKIP() << "no fixtures";
  const auto copy_of = [](const std::string& from, const ScratchDir& to) {
    for (const auto& entry : fs::directory_iterator(from)) {
      const fs::path copy = to / entry.path().filename().string();
      fs::copy_file(entry.path(), copy);
      fs::permissions(copy, fs::perms::owner_write, fs::perm_options::add);
    }
  };

  ScratchDir shop;
  copy_of(livraria, shop);
  for (const char* table : {"CLIENTE", "LIVROS", "VENDAS"}) {
    SCOPED_TRACE(table);
    const std::string dbf = shop / (std::string(table) + ".DBF");
    const Status packed = Pack(dbf);
    ASSERT_TRUE(packed.IsOk()) << packed.Message();
    EXPECT_EQ(ReadBytes(shop / (std::string(table) + ".NTX")), ReadBytes(livraria + table + ".NTX"));
    std::vector<std::string> findings;
    EXPECT_TRUE(Check(dbf, &findings).IsOk()) << Joined(findings);
    EXPECT_NE(Joined(findings).find(std::string(table) + ".NTX: Clipper index beside the table; belongs to "
                                    "this table"),
              std::string::npos)
        << Joined(findings);
  }

  ScratchDir customers;
  copy_of(byor, customers);
  const std::string dbf = customers / "customer.dbf";
  std::vector<std::string> findings;
  EXPECT_EQ(Check(dbf, &findings).Code(), kCorruptIndex);
  std::vector<std::string> faults;
  for (const std::string& line : findings) {
    if (line.find(": entry ") != std::string::npos) faults.push_back(line.substr(line.find_last_of('/') + 1));
  }
  EXPECT_EQ(faults, (std::vector<std::string>{
                        "CUSTNAME.NTX: entry 8 (record 1, key 'Evans     Todd'): the data gives the key "
                        "'Evans     Robert'",
                        "CUSTNAME.NTX: entry 2 (record 2, key 'Byrne     Maria'): the data gives the key "
                        "'Borne     Maria'",
                        "CUSTNAME.NTX: entry 7 (record 3, key 'Duffy     Joseph'): the data gives the key "
                        "'Duffy     Robert'",
                        "CUSTNUM.NTX: entry 1 (record 1, key '00001'): the data gives the key '00002'"}));
  const std::vector<std::string> names = NtxEntries(customers / "CUSTNAME.NTX");
  const Status rebuilt = Reindex(dbf);
  ASSERT_TRUE(rebuilt.IsOk()) << rebuilt.Message();
  findings.clear();
  EXPECT_TRUE(Check(dbf, &findings).IsOk()) << Joined(findings);
  if (names.empty()) return;  // no Perl reader
  // The reader's view: the stale entries changed, every other kept.
  const std::vector<std::string> now = NtxEntries(customers / "CUSTNAME.NTX");
  ASSERT_EQ(now.size(), names.size());
  std::size_t changed = 0;
  for (std::size_t i = 0; i < now.size(); ++i) changed += now[i] != names[i];
  EXPECT_EQ(changed, 3u);
}

// Index files that are not the table's change nothing of its pack; one that
// cannot be read might be, so it stops the pack and fails the check.
TEST(NearbyIndexTest, OthersIndexesAreLeftAloneAndUnreadableOnesStopThePack) {
  ScratchDir dir;
  const std::string dbf = dir / "LEDGER.DBF";
  WriteLedger(dbf, 50);
  WriteBytes(dir / "PARTS.NTX", EmptyNtx("partno", 8));       // no table has PARTNO
  WriteBytes(dir / "OLD.IDX", IdxHeader("name+city", false)); // nor NAME and CITY
  const Bytes parts = ReadBytes(dir / "PARTS.NTX");
  const Status packed = Pack(dbf);
  ASSERT_TRUE(packed.IsOk()) << packed.Message();
  EXPECT_EQ(ReadBytes(dir / "PARTS.NTX"), parts);
  std::vector<std::string> findings;
  EXPECT_TRUE(Check(dbf, &findings).IsOk()) << Joined(findings);
  EXPECT_NE(Joined(findings).find("PARTS.NTX: Clipper index beside the table; belongs to no table of this folder"),
            std::string::npos)
      << Joined(findings);

  WriteBytes(dir / "BROKEN.NDX", Bytes(100, 0x41));
  const Snapshot before(dir.Path());
  const Status refused = Pack(dbf);
  EXPECT_EQ(refused.Code(), kCorruptIndex) << refused.Message();
  EXPECT_NE(refused.Detail().find("BROKEN.NDX"), std::string::npos) << refused.Detail();
  EXPECT_TRUE(Snapshot(dir.Path()) == before);
  findings.clear();
  EXPECT_EQ(Check(dbf, &findings).Code(), kCorruptIndex);
  EXPECT_NE(Joined(findings).find("BROKEN.NDX"), std::string::npos) << Joined(findings);
}

// A FoxPro 2 table flags its structural .CDX with the header byte that
// names an .MDX in dBASE. Pack and reindex rebuild it with the table, as
// FoxPro makes its tags; one that cannot be read is refused, naming the
// .CDX and the dialect; a backup takes the .CDX along.
TEST(NearbyIndexTest, AFoxProStructuralIndexIsNamedForWhatItIs) {
  ScratchDir dir;
  const std::string dbf = dir / "ABONADOS.DBF";
  WriteLedger(dbf, 20);
  Bytes bytes = ReadBytes(dbf);
  bytes[28] = 0x01;
  WriteBytes(dbf, bytes);
  WriteBytes(dir / "ABONADOS.CDX", Bytes(1536, 0));
  const Snapshot before(dir.Path());
  for (const auto& run : {Pack, Reindex}) {
    const Status refused = run(dbf);
    EXPECT_EQ(refused.Code(), kCorruptIndex) << refused.Message();
    EXPECT_NE(refused.Detail().find("ABONADOS.CDX"), std::string::npos) << refused.Detail();
    EXPECT_NE(refused.Detail().find("FoxPro"), std::string::npos) << refused.Detail();
    EXPECT_EQ(refused.Detail().find(".MDX:"), std::string::npos) << refused.Detail();
    EXPECT_TRUE(Snapshot(dir.Path()) == before);
  }
  // check reads its tags, and these zeros are none.
  std::vector<std::string> findings;
  EXPECT_EQ(Check(dbf, &findings).Code(), kCorruptIndex) << Joined(findings);
  EXPECT_NE(Joined(findings).find("ABONADOS.CDX: FoxPro's structural index"), std::string::npos)
      << Joined(findings);
  EXPECT_NE(Joined(findings).find("ABONADOS.CDX, offset 14: the options say no compact compound index"),
            std::string::npos)
      << Joined(findings);
  fs::create_directory(dir / "backup");
  ASSERT_TRUE(CopyTable(*Env::Default(), dbf, *DbaseDriver(), dir / "backup/ABONADOS", false).IsOk());
  EXPECT_EQ(ReadBytes(dir / "backup/ABONADOS.CDX"), ReadBytes(dir / "ABONADOS.CDX"));

  // One that can be read is rebuilt, every tag holding what the records
  // make as a second implementation of FoxPro's keys computes them.
  WriteBytes(dir / "ABONADOS.CDX", testing::EmptyCdx({{"NAME", "UPPER(name)", 16},
                                                      {"AMT", "amt", 8, 0x60, "!DELETED()"}}));
  const std::string verify = std::string(TABLESMITH_SOURCE_DIR) + "/tools/tests/cdx_verify.py";
  for (const auto& run : {Reindex, Pack}) {
    const Status done = run(dbf);
    ASSERT_TRUE(done.IsOk()) << done.Message();
    const auto verified = RunTool(verify, {dbf, dir / "ABONADOS.CDX"});
    std::string lines;
    for (const std::string& line : verified.lines) lines += line + "\n";
    EXPECT_EQ(verified.exit_code, 0) << lines;
    EXPECT_EQ(lines.find("skipped"), std::string::npos) << lines;
    findings.clear();
    EXPECT_TRUE(Check(dbf, &findings).IsOk()) << Joined(findings);
  }
  EXPECT_EQ(ReadBytes(dbf)[4], 16);  // 20 less the 4 deleted
}

// A backup takes the index files of the table, under their own names.
TEST(NearbyIndexTest, ABackupTakesTheTablesIndexesUnderTheirOwnNames) {
  ScratchDir dir;
  const std::string dbf = dir / "LEDGER.DBF";
  WriteLedger(dbf, 30);
  WriteUnlistedNdx(dbf, "LEDGNAME.NDX", "NAME");
  WriteBytes(dir / "BYAMT.NTX", EmptyNtx("amt", 10, "", 2));
  WriteBytes(dir / "PARTS.NTX", EmptyNtx("partno", 8));
  fs::create_directory(dir / "backup");
  ASSERT_TRUE(CopyTable(*Env::Default(), dbf, *DbaseDriver(), dir / "backup/COPY", false).IsOk());
  EXPECT_EQ(ReadBytes(dir / "backup/LEDGNAME.NDX"), ReadBytes(dir / "LEDGNAME.NDX"));
  EXPECT_EQ(ReadBytes(dir / "backup/BYAMT.NTX"), ReadBytes(dir / "BYAMT.NTX"));
  EXPECT_FALSE(fs::exists(dir / "backup/PARTS.NTX"));
}

TEST(ReferencedNamesTest, NamesTheFieldsOfEveryDialectsExpressions) {
  struct Case {
    const char* expression;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {"UPPER(LAST)+UPPER(FIRST)", {"LAST", "FIRST"}},
      {"lastname + firstname", {"LASTNAME", "FIRSTNAME"}},
      {"STR(parentid)+objecttype+LOWER(objectname)", {"PARENTID", "OBJECTTYPE", "OBJECTNAME"}},
      {"DTOS(BDATE)+STR(AMT,8,2)", {"BDATE", "AMT"}},
      {"CUST->NAME+ORDERS->NO", {"NAME", "NO"}},
      {"customer.city", {"CITY"}},
      {"IIF(QTY>0.AND.!DELETED(),'A'+\"B\"+[C],NAME)", {"QTY", "NAME"}},
      {".NOT. DELETED() .AND. ok = .T.", {"OK"}},
      {"-Salary", {"SALARY"}},
      {"name + name", {"NAME"}},
      {"SUBSTR ( code , 1 , 3 )", {"CODE"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReferencedNames(c.expression), c.names) << c.expression;
  }
}

// The headers of real files that other programs wrote.
TEST(ForeignIndexTest, ReadsTheKeysOfRealClipperAndFoxProIndexes) {
  const std::string folder = testing::SharedDir() + "/fixtures/dialects";
  if (!fs::is_directory(folder)) GTEST_SKIP() << "no fixtures at " << folder;
  struct Case {
    const char* name;  // found anywhere in the folder
    std::vector<std::string> keys;  // "TAG: expression FOR filter"
  };
  const std::vector<Case> cases = {
      {"CUSTNAME.NTX", {": lastname + firstname FOR !Deleted()"}},
      {"10kSalary.ntx", {": -Salary FOR "}},
      {"pagada.CDX", {"PAGO: pago FOR "}},
      {"calls.CDX", {"CALL_ID: call_id FOR ", "CONTACT_ID: contact_id FOR "}},
      {"TEST10K.CDX",
       {"AGE: AGE FOR ", "CITY: CITY FOR ", "FIRST: FIRST FOR ", "HIREDATE: HIREDATE FOR ",
        "LAST: LAST FOR ", "SALARY: SALARY FOR ", "STATE: STATE FOR "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      if (entry.path().filename() == c.name) path = entry.path().string();
    }
    ASSERT_FALSE(path.empty());
    auto file = Env::Default()->Open(path, OpenMode::kRead);
    ASSERT_TRUE(file.IsOk()) << file.status().Message();
    const bool ntx = path.find(".NTX") != std::string::npos || path.find(".ntx") != std::string::npos;
    std::vector<std::string> keys;
    if (ntx) {
      auto index = dbase::ReadNtx(*file.Value(), path);
      ASSERT_TRUE(index.IsOk()) << index.status().Message();
      keys.push_back(": " + index->expression + " FOR " + index->filter);
    } else {
      auto index = xbase::ReadCdxHeader(*file.Value(), path);
      ASSERT_TRUE(index.IsOk()) << index.status().Message();
      for (const auto& key : index->keys) keys.push_back(key.tag + ": " + key.expression + " FOR " + key.filter);
    }
    EXPECT_EQ(keys, c.keys);
  }
}

// Damaged headers are reported with where they failed, never trusted, and
// never read past the file.
TEST(ForeignIndexTest, DamagedHeadersAreReportedWhereTheyFail) {
  ScratchDir dir;
  struct Case {
    const char* name;
    Bytes bytes;
    std::function<Status(File&, const std::string&)> read;
    const char* what;
  };
  const auto ntx = [](File& file, const std::string& path) { return dbase::ReadNtx(file, path).status(); };
  const auto idx = [](File& file, const std::string& path) { return xbase::ReadIdxHeader(file, path).status(); };
  const auto cdx = [](File& file, const std::string& path) { return xbase::ReadCdxHeader(file, path).status(); };
  Bytes ntx_wide = EmptyNtx("name", 16);
  PutLe16(ntx_wide.data() + 18, 200);  // more keys than a page holds
  Bytes cdx_loop(2048, 0);
  cdx_loop[14] = 0x60;
  PutLe16(cdx_loop.data() + 12, 10);
  PutLe32(cdx_loop.data(), 1024);  // root: a leaf whose right sibling is itself
  PutLe16(cdx_loop.data() + 1024, 3);
  PutLe32(cdx_loop.data() + 1024 + 8, 1024);
  cdx_loop[1024 + 23] = 3;
  Bytes cdx_outside = cdx_loop;
  PutLe32(cdx_outside.data(), 8192);
  const std::vector<Case> cases = {
      {"short .NTX", Bytes(100, 0), ntx, "shorter than"},
      {".NTX without a key", Bytes(1024, 0), ntx, "no key expression"},
      {".NTX whose pages cannot hold its keys", ntx_wide, ntx, "do not fit a page"},
      {".IDX without a key", Bytes(512, 0), idx, "no key expression"},
      {".CDX that is no compound index", Bytes(1024, 0), cdx, "no compact compound"},
      {".CDX whose leaves loop", cdx_loop, cdx, "loop"},
      {".CDX whose root lies outside it", cdx_outside, cdx, "not a node of the file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / "X";
    WriteBytes(path, c.bytes);
    auto file = Env::Default()->Open(path, OpenMode::kRead);
    ASSERT_TRUE(file.IsOk());
    const Status read = c.read(*file.Value(), path);
    EXPECT_EQ(read.Code(), kCorruptIndex) << read.Message();
    EXPECT_NE(read.Detail().find(c.what), std::string::npos) << read.Detail();
    EXPECT_NE(read.Detail().find(path), std::string::npos) << read.Detail();
  }
}

// Real folders: a Clipper table's own .NTX files are rebuilt with its pack;
// the dBASE III folder's .NDX files each go to the one table whose records
// they hold, though two tables share the field name.
TEST(NearbyIndexTest, RealFoldersTellWhoseEachIndexIs) {
  const std::string shared = testing::SharedDir() + "/fixtures";
  if (!fs::is_directory(shared + "/dialects")) GTEST_SKIP() << "no fixtures";
  {
    ScratchDir dir;
    testing::CopyFolder(shared + "/dialects/X-Sharp-XSharpPublic/src/Samples/BYOR", dir.Path());
    const Status packed = Pack(dir / "customer.dbf");
    ASSERT_TRUE(packed.IsOk()) << packed.Message();
    EXPECT_NE(packed.Detail().find("CUSTNAME.NTX, CUSTNUM.NTX"), std::string::npos) << packed.Detail();
    std::vector<std::string> findings;
    EXPECT_TRUE(Check(dir / "customer.dbf", &findings).IsOk()) << Joined(findings);
  }
  ScratchDir dir;
  testing::CopyFolder(shared + "/dbase/dbd-xbase", dir.Path());
  for (const std::string name : {"ndx-char", "ndx-date", "ndx-num"}) {
    SCOPED_TRACE(name);
    auto table = LockTableExclusive(*Env::Default(), dir / (name + ".dbf"));
    ASSERT_TRUE(table.IsOk());
    auto info = DescribeFamily(*Env::Default(), table.Value());
    ASSERT_TRUE(info.IsOk()) << info.status().Message();
    for (const IndexSummary& index : info->indexes) {
      const bool own = index.file == name + ".ndx";
      EXPECT_EQ(index.owner, own ? "this table" : fs::path(index.file).stem().string() + ".dbf")
          << index.file;
    }
  }
}

}  // namespace
}  // namespace engine

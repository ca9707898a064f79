// dBASE indexes under the tables' language drivers: character keys in the
// driver's order (against the ordering oracle), byte order where the table
// names none or DBWINUS0, refusals for drivers no model holds, and the
// table's own sound indexes followed where they contradict the model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "engine/base/env.h"
#include "engine/collation/collation.h"
#include "engine/collation/tests/oracle_client.h"
#include "engine/dbase/dbase_driver.h"
#include "engine/dbase/dbf_header.h"
#include "engine/dbase/index_create.h"
#include "engine/dbase/index_tree.h"
#include "engine/dbase/language_driver.h"
#include "engine/dbase/mdx.h"
#include "engine/dbase/ndx.h"
#include "engine/table_ops.h"
#include "engine/tests/table_test_util.h"
#include "engine/testing/writer.h"

namespace engine::dbase {
namespace {

using engine::testing::ReadBytes;
using engine::testing::ScratchDir;
using engine::testing::SharedDir;
using engine::testing::WriteBytes;

namespace fs = std::filesystem;

constexpr std::uint16_t kNameLength = 8;

// An index entry: the stored key without its blanks, and the record.
struct Entry {
  std::string key;
  std::uint32_t record;
  bool operator==(const Entry& other) const {
    return key == other.key && record == other.record;
  }
};

std::string Trimmed(const std::uint8_t* bytes, std::size_t n) {
  std::string key(reinterpret_cast<const char*>(bytes), n);
  while (!key.empty() && key.back() == ' ') key.pop_back();
  return key;
}

class Entries : public TreeVisitor {
 public:
  explicit Entries(std::size_t length) : length_(length) {}
  Status Entry(const std::uint8_t* key, std::uint32_t record) override {
    entries.push_back({Trimmed(key, length_), record});
    return Status::Ok();
  }
  void Separator(const std::uint8_t*, const std::uint8_t*, std::uint64_t) override {}
  void Fault(const std::string& what) override { ADD_FAILURE() << what; }
  std::vector<dbase::Entry> entries;

 private:
  std::size_t length_;
};

// The entries of each tag of an .MDX by tag name, and of an .NDX as "NDX".
std::map<std::string, std::vector<Entry>> IndexEntries(const std::string& mdx_path,
                                                       const std::string& ndx_path) {
  std::map<std::string, std::vector<Entry>> result;
  auto mdx_file = Env::Default()->Open(mdx_path, OpenMode::kRead);
  EXPECT_TRUE(mdx_file.IsOk());
  if (!mdx_file.IsOk()) return result;
  auto mdx = ReadMdx(*mdx_file.Value(), mdx_path);
  EXPECT_TRUE(mdx.IsOk()) << mdx.status().Message();
  if (!mdx.IsOk()) return result;
  for (const MdxTag& tag : mdx->tags) {
    Entries walked(tag.format.length);
    EXPECT_TRUE(WalkTree(*mdx_file.Value(), mdx_path, tag.layout, tag.root_page, walked, nullptr)
                    .IsOk());
    result[tag.name] = walked.entries;
  }
  if (!ndx_path.empty()) {
    auto ndx_file = Env::Default()->Open(ndx_path, OpenMode::kRead);
    EXPECT_TRUE(ndx_file.IsOk());
    if (!ndx_file.IsOk()) return result;
    auto ndx = ReadNdx(*ndx_file.Value(), ndx_path);
    EXPECT_TRUE(ndx.IsOk());
    if (!ndx.IsOk()) return result;
    Entries walked(ndx->format.length);
    EXPECT_TRUE(
        WalkTree(*ndx_file.Value(), ndx_path, ndx->layout, ndx->root_page, walked, nullptr).IsOk());
    result["NDX"] = walked.entries;
  }
  return result;
}

// A table T.DBF of NAME C8 and N N4 (the record's number) under language
// driver `driver`, with a production index (NAME, NAME descending,
// UPPER(NAME), N) and NAME.NDX, made while the table names no driver when
// `indexed_bytewise`, and the driver set afterwards.
std::string MakeTable(const ScratchDir& dir, std::uint8_t driver,
                      const std::vector<std::string>& names, bool indexed_bytewise = false) {
  DbaseTableSpec table;
  table.level = 4;
  table.language_driver = indexed_bytewise ? 0 : driver;
  table.fields = {{"NAME", 'C', kNameLength, 0}, {"N", 'N', 4, 0}};
  for (std::size_t i = 0; i < names.size(); ++i) {
    table.records.push_back({{names[i], std::to_string(i + 1)}, false});
  }
  const std::string dbf = dir.File("T.DBF");
  Env& env = *Env::Default();
  EXPECT_TRUE(WriteDbaseTable(env, dbf, table).IsOk());
  IndexTagSpec descending{"DNAME", "NAME", "", true, false};
  const Status created = CreateProductionIndex(
      env, dbf, {{"NAME", "NAME", ""}, descending, {"UNAME", "UPPER(NAME)", ""}, {"N", "N", ""}});
  EXPECT_TRUE(created.IsOk()) << created.Message();
  const Status ndx = CreateNdxIndex(env, dbf, "NAME.NDX", {"", "NAME", ""});
  EXPECT_TRUE(ndx.IsOk()) << ndx.Message();
  if (indexed_bytewise) {
    std::vector<std::uint8_t> bytes = ReadBytes(dbf);
    bytes[kLanguageDriverOffset] = driver;
    WriteBytes(dbf, bytes);
  }
  return dbf;
}

Status Reindex(const std::string& dbf, const EngineOptions& options = {}) {
  auto table = LockTableExclusive(*Env::Default(), dbf, options);
  if (!table.IsOk()) return table.status();
  return engine::RegenerateIndexes(*Env::Default(), table.Value());
}

// Check's status and lines.
std::pair<Status, std::vector<std::string>> CheckLines(const std::string& dbf) {
  auto table = LockTableExclusive(*Env::Default(), dbf);
  if (!table.IsOk()) return {table.status(), {}};
  std::vector<std::string> findings;
  const Status status = engine::CheckTable(*Env::Default(), table.Value(), &findings);
  return {status, findings};
}

FamilyInfo Info(const std::string& dbf) {
  auto table = LockTableExclusive(*Env::Default(), dbf);
  EXPECT_TRUE(table.IsOk());
  if (!table.IsOk()) return {};
  auto info = engine::DescribeFamily(*Env::Default(), table.Value());
  EXPECT_TRUE(info.IsOk()) << info.status().Message();
  return info.IsOk() ? info.Value() : FamilyInfo{};
}

std::map<std::string, std::vector<std::uint8_t>> FolderBytes(const ScratchDir& dir) {
  std::map<std::string, std::vector<std::uint8_t>> files;
  for (const auto& entry : fs::directory_iterator(dir.Path())) {
    files[entry.path().filename().string()] = ReadBytes(entry.path().string());
  }
  return files;
}

using collation::testing::Hex;
using collation::testing::OracleRanks;

// Keys differing only in case, in accents, an umlaut against its two
// letters, digits against letters; some repeated. `a_umlaut`, `e_acute`,
// `E_acute` and `extra` are the code page's bytes.
std::vector<std::string> Names(const std::string& a_umlaut, const std::string& e_acute,
                               const std::string& E_acute, const std::vector<std::string>& extra) {
  std::vector<std::string> names = {"abc", "ABC", "Abc", "aBC", "abc", "b", "B", "ae", "af",
                                    "ad", a_umlaut, a_umlaut + "b", "aeb", "e", e_acute, "E",
                                    E_acute, "f", "1", "10", "9a", "a1", "A9", "zz", "Zz",
                                    "z z", "z-z", "", "abc"};
  names.insert(names.end(), extra.begin(), extra.end());
  return names;
}

// Rebuilt under a language driver, every character index keeps the
// oracle's order of its keys, equal keys by record; UPPER() keys are the
// code page's upper case; check passes it and info names the order.
TEST(DbaseCollationTest, RebuiltIndexesKeepTheOrderOfTheTablesDriver) {
  struct Case {
    std::uint8_t driver;
    const char* model;
    const char* charset;
    std::vector<std::string> names;
    std::string upper_of_a_umlaut;
  };
  const std::vector<Case> cases = {
      {0x0F, "DB_DEU437", "DOS437",
       Names("\x84", "\x82", "\x90", {"\x8E", "\x81", "\x9A", "\x83", "\xA1"}), "\x8E"},
      {0x10, "DB_DEU850", "DOS850", Names("\x84", "\x82", "\x90", {"\x8E", "\xE1", "ss", "st"}),
       "\x8E"},
      {0x26, "DB_RUS", "CYRL",
       Names("\xA0", "\xA5", "\x85", {"\x80", "\xA0\xA1", "\x80\x81", "\xF1", "\xF0", "\xE0"}),
       "\x80"},
      {0x08, "DB_DAN865", "DOS865",
       Names("\x84", "\x82", "\x90", {"\x86", "\x8F", "\x91", "\x92", "\x9B", "\x9D", "aa"}), "\x8E"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    const collation::Collation* order = collation::ForDbaseDriver(c.driver, "");
    ASSERT_NE(order, nullptr);
    ASSERT_EQ(order->Name(), c.model);
    ScratchDir dir;
    const std::string dbf = MakeTable(dir, c.driver, c.names);
    const auto created = IndexEntries(dir.File("T.MDX"), dir.File("NAME.NDX"));
    const Status rebuilt = Reindex(dbf);
    ASSERT_TRUE(rebuilt.IsOk()) << rebuilt.Message();
    EXPECT_TRUE(rebuilt.Detail().empty()) << rebuilt.Detail();
    const auto entries = IndexEntries(dir.File("T.MDX"), dir.File("NAME.NDX"));
    // A new index and a rebuilt one agree entry for entry, and so does one
    // whose keys went through the scratch file in runs of a few keys.
    EXPECT_EQ(entries, created);
    ASSERT_TRUE(Reindex(dbf, testing::SortMemoryOf(1024)).IsOk());
    EXPECT_EQ(IndexEntries(dir.File("T.MDX"), dir.File("NAME.NDX")), entries);

    std::vector<std::string> keys = c.names;
    for (const std::string& name : c.names) {
      std::string upper;
      for (char ch : name) upper += static_cast<char>(order->Upper(static_cast<std::uint8_t>(ch)));
      keys.push_back(upper);
    }
    const std::map<std::string, int> ranks = OracleRanks(c.model, c.charset, keys);
    ASSERT_EQ(ranks.size(), std::set<std::string>(keys.begin(), keys.end()).size())
        << "the oracle did not answer";
    for (const char* tag : {"NAME", "DNAME", "UNAME", "NDX"}) {
      SCOPED_TRACE(tag);
      const std::vector<Entry>& seen = entries.at(tag);
      ASSERT_EQ(seen.size(), c.names.size());
      const bool descending = std::string(tag) == "DNAME";
      for (std::size_t i = 1; i < seen.size(); ++i) {
        const int before = ranks.at(seen[i - 1].key);
        const int after = ranks.at(seen[i].key);
        EXPECT_TRUE(descending ? before >= after : before <= after)
            << Hex(seen[i - 1].key) << " before " << Hex(seen[i].key);
        if (seen[i - 1].key == seen[i].key) {
          EXPECT_LT(seen[i - 1].record, seen[i].record);
        }
      }
    }
    for (const Entry& e : entries.at("UNAME")) {
      if (c.names[e.record - 1] == c.names[10]) {
        EXPECT_EQ(e.key, c.upper_of_a_umlaut);
      }
    }
    const auto [status, findings] = CheckLines(dbf);
    EXPECT_TRUE(status.IsOk()) << status.Message();
    EXPECT_TRUE(findings.empty()) << findings.front();
    const FamilyInfo info = Info(dbf);
    EXPECT_NE(info.sort_order.find(c.model), std::string::npos) << info.sort_order;
    EXPECT_TRUE(info.sort_order_modelled);
  }
}

// Without a driver, under DBWINUS0 and DB437US0 and under a code page mark,
// keys keep
// byte order, equal keys by record.
TEST(DbaseCollationTest, TablesWithoutALanguageOrderKeepByteOrder) {
  const std::vector<std::string> names =
      Names("\xE4", "\xE9", "\xC9", {"\xC4", "\xDF", "ss", "\x7F", "\x80"});
  for (const std::uint8_t driver : {0x00, 0x57, 0x03, 0x1B}) {
    SCOPED_TRACE(static_cast<int>(driver));
    ScratchDir dir;
    const std::string dbf = MakeTable(dir, driver, names);
    const Status rebuilt = Reindex(dbf);
    ASSERT_TRUE(rebuilt.IsOk()) << rebuilt.Message();
    const auto entries = IndexEntries(dir.File("T.MDX"), dir.File("NAME.NDX"));
    std::vector<Entry> expected;
    for (std::size_t i = 0; i < names.size(); ++i) {
      expected.push_back({names[i], static_cast<std::uint32_t>(i + 1)});
    }
    std::stable_sort(expected.begin(), expected.end(),
                     [](const Entry& a, const Entry& b) {
                       // Stored keys are blank-padded: compare them so.
                       return (a.key + std::string(kNameLength - a.key.size(), ' ')) <
                              (b.key + std::string(kNameLength - b.key.size(), ' '));
                     });
    EXPECT_EQ(entries.at("NAME"), expected);
    EXPECT_EQ(entries.at("NDX"), expected);
    EXPECT_TRUE(CheckLines(dbf).second.empty());
    const FamilyInfo info = Info(dbf);
    EXPECT_NE(info.sort_order.find("byte order"), std::string::npos) << info.sort_order;
    // The independent checker compares character keys bytewise.
    const std::string checker = engine::testing::ToolPath("xbase-index-check");
    if (!checker.empty() && fs::exists("/usr/bin/perl")) {
      const auto run = engine::testing::RunTool(checker, {dbf});
      EXPECT_EQ(run.exit_code, 0);
    }
  }
}

// A driver that names an order no model holds: character indexes are
// refused with nothing changed; a table whose indexes are all numeric is
// rebuilt; check judges all but the order and says so; info says it.
TEST(DbaseCollationTest, ADriverWithoutModelRefusesCharacterIndexesUnchanged) {
  ScratchDir dir;
  const std::string dbf = MakeTable(dir, 0x58, {"b", "a", "C"}, /*indexed_bytewise=*/true);
  const auto before = FolderBytes(dir);
  const Status rebuilt = Reindex(dbf);
  EXPECT_EQ(rebuilt.Code(), kUnsupportedSortOrder) << rebuilt.Message();
  EXPECT_NE(rebuilt.Detail().find("0x58"), std::string::npos) << rebuilt.Detail();
  EXPECT_EQ(FolderBytes(dir), before);
  {
    auto table = LockTableExclusive(*Env::Default(), dbf);
    ASSERT_TRUE(table.IsOk());
    EXPECT_EQ(engine::PackTable(*Env::Default(), table.Value(), true).Code(), kUnsupportedSortOrder);
  }
  EXPECT_EQ(FolderBytes(dir), before);
  const auto [status, findings] = CheckLines(dbf);
  EXPECT_TRUE(status.IsOk()) << status.Message();
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_NE(findings[0].find("not checked"), std::string::npos) << findings[0];
  const FamilyInfo info = Info(dbf);
  EXPECT_FALSE(info.sort_order_modelled);

  ScratchDir numeric;
  DbaseTableSpec table;
  table.level = 4;
  table.language_driver = 0x58;
  table.fields = {{"NAME", 'C', kNameLength, 0}, {"N", 'N', 4, 0}};
  table.records = {{{"b", "2"}, false}, {{"a", "1"}, false}};
  const std::string numeric_dbf = numeric.File("T.DBF");
  ASSERT_TRUE(WriteDbaseTable(*Env::Default(), numeric_dbf, table).IsOk());
  ASSERT_TRUE(CreateProductionIndex(*Env::Default(), numeric_dbf, {{"N", "N", ""}}).IsOk());
  EXPECT_EQ(CreateNdxIndex(*Env::Default(), numeric_dbf, "NAME.NDX", {"", "NAME", ""}).Code(),
            kUnsupportedSortOrder);
  EXPECT_TRUE(Reindex(numeric_dbf).IsOk());
}

// Swaps the leaf items of two records in an .MDX whose tree is one leaf:
// each entry still holds its record's key, in neither order.
void SwapItems(const std::string& mdx, const std::string& key_a, const std::string& key_b) {
  std::vector<std::uint8_t> bytes = ReadBytes(mdx);
  const auto find = [&](const std::string& key) {
    const std::string padded = key + std::string(kNameLength - key.size(), ' ');
    const auto at = std::search(bytes.begin(), bytes.end(), padded.begin(), padded.end());
    EXPECT_NE(at, bytes.end());
    return static_cast<std::size_t>(at - bytes.begin()) - 4;  // the record number before
  };
  const std::size_t a = find(key_a);
  const std::size_t b = find(key_b);
  for (std::size_t i = 0; i < 4 + kNameLength; ++i) std::swap(bytes[a + i], bytes[b + i]);
  WriteBytes(mdx, bytes);
}

// The table's own index wins: a sound index in byte order under a
// language driver whose model orders its keys otherwise is rebuilt in byte
// order, entry for entry, and the result and check say so; a sound
// index in no known order is refused with nothing changed.
TEST(DbaseCollationTest, ASoundIndexInAnotherKnownOrderIsFollowed) {
  // Byte order: B < Z < a < b; DB_US850: a < b < B < Z.
  const std::vector<std::string> names = {"b", "Z", "a", "B"};
  const collation::Collation* model = collation::ForDbaseDriver(0x37, "");
  ASSERT_NE(model, nullptr);
  ASSERT_LT(model->Compare("b", "B"), 0);
  ASSERT_LT(model->Compare("a", "Z"), 0);
  {
    ScratchDir dir;
    const std::string dbf = MakeTable(dir, 0x37, names, /*indexed_bytewise=*/true);
    const auto before = IndexEntries(dir.File("T.MDX"), dir.File("NAME.NDX"));
    const Status rebuilt = Reindex(dbf);
    ASSERT_TRUE(rebuilt.IsOk()) << rebuilt.Message();
    EXPECT_NE(rebuilt.Detail().find("byte order"), std::string::npos) << rebuilt.Detail();
    EXPECT_EQ(IndexEntries(dir.File("T.MDX"), dir.File("NAME.NDX")), before);
    const auto [status, findings] = CheckLines(dbf);
    EXPECT_TRUE(status.IsOk()) << status.Message();
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_NE(findings[0].find("byte order followed"), std::string::npos) << findings[0];
    {
      // A pack too reads the order from the table as it was.
      auto table = LockTableExclusive(*Env::Default(), dbf);
      ASSERT_TRUE(table.IsOk());
      const Status packed = engine::PackTable(*Env::Default(), table.Value(), true);
      ASSERT_TRUE(packed.IsOk()) << packed.Message();
      EXPECT_NE(packed.Detail().find("byte order"), std::string::npos) << packed.Detail();
    }
    EXPECT_EQ(IndexEntries(dir.File("T.MDX"), dir.File("NAME.NDX")), before);
  }
  {
    // Rebuilt under the model, then two entries swapped: the check names
    // the order, and a rebuild neither follows nor overrides it.
    ScratchDir dir;
    const std::string dbf = MakeTable(dir, 0x37, names);
    SwapItems(dir.File("T.MDX"), "a", "B");
    const auto [status, findings] = CheckLines(dbf);
    EXPECT_EQ(status.Code(), kCorruptIndex);
    ASSERT_FALSE(findings.empty());
    EXPECT_NE(findings[0].find("out of order (DB_US850)"), std::string::npos) << findings[0];
    const auto before = FolderBytes(dir);
    const Status rebuilt = Reindex(dbf);
    EXPECT_EQ(rebuilt.Code(), kUnsupportedSortOrder) << rebuilt.Message();
    EXPECT_NE(rebuilt.Detail().find("T.MDX tag NAME"), std::string::npos) << rebuilt.Detail();
    EXPECT_EQ(FolderBytes(dir), before);
  }
}

// Real writers upper-case a-z only under drivers whose own tables change
// more: such a tag passes check, is kept entry for entry by a rebuild and a
// pack, and the result names the case it followed. Under DB437US0, whose
// own UPPER() is a-z only, the same keys are the driver's own.
TEST(DbaseCollationTest, AnUpperTagOfAZCaseOnlyIsFollowed) {
  // i acute (0xA1) upper-cases to I under DB_DEU437 and u umlaut (0x81) to
  // U umlaut (0x9A); a-z case leaves both.
  const std::vector<std::string> names = {"ABEL", "GARC\xA1" "A", "MEIER", "M\x81LLER", "ZANDER"};
  struct Case {
    std::uint8_t driver;
    bool indexed_bytewise;
    const char* note;  // "" for none
  };
  const Case cases[] = {
      {0x0F, true, "DB_DEU437 with a-z case only followed"},
      {0x1B, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.driver));
    ScratchDir dir;
    const std::string dbf = MakeTable(dir, c.driver, names, c.indexed_bytewise);
    const auto before = IndexEntries(dir.File("T.MDX"), dir.File("NAME.NDX"));
    for (const Entry& e : before.at("UNAME")) {
      if (e.record == 2 || e.record == 4) {
        EXPECT_EQ(e.key, names[e.record - 1]);
      }
    }
    const auto [status, findings] = CheckLines(dbf);
    EXPECT_TRUE(status.IsOk()) << status.Message();
    if (*c.note != 0) {
      ASSERT_EQ(findings.size(), 1u);
      EXPECT_NE(findings[0].find(c.note), std::string::npos) << findings[0];
      EXPECT_NE(findings[0].find("T.MDX tag UNAME"), std::string::npos) << findings[0];
    } else {
      EXPECT_TRUE(findings.empty()) << findings.front();
    }
    const Status rebuilt = Reindex(dbf);
    ASSERT_TRUE(rebuilt.IsOk()) << rebuilt.Message();
    EXPECT_NE(rebuilt.Detail().find(c.note), std::string::npos) << rebuilt.Detail();
    EXPECT_EQ(IndexEntries(dir.File("T.MDX"), dir.File("NAME.NDX")), before);
    auto table = LockTableExclusive(*Env::Default(), dbf);
    ASSERT_TRUE(table.IsOk());
    const Status packed = engine::PackTable(*Env::Default(), table.Value(), true);
    ASSERT_TRUE(packed.IsOk()) << packed.Message();
    EXPECT_EQ(IndexEntries(dir.File("T.MDX"), dir.File("NAME.NDX")), before);
  }
}

// Which order a header's driver gives: by name first (any case), else by
// id; ids no driver has are code page marks and keep byte order.
TEST(DbaseCollationTest, HeadersNameTheirOrderByDriverNameOrId) {
  struct Case {
    std::uint8_t id;
    const char* name;
    LanguageDriver::Kind kind;
    const char* order;  // nullptr: not modelled
  };
  using Kind = LanguageDriver::Kind;
  const Case cases[] = {
      {0x00, "", Kind::kNone, "byte order"},
      {0x57, "", Kind::kDriver, "byte order"},
      {0x00, "DBWINUS0", Kind::kDriver, "byte order"},
      {0x64, "db852hdc", Kind::kDriver, "DB_CSY"},  // the name wins over the id
      {0x1B, "", Kind::kDriver, "byte order"},  // real files: DB437US0 keeps byte order
      {0x01, "", Kind::kDriver, "byte order"},
      {0x00, "db850fr0", Kind::kDriver, "DB_FRA850"},
      {0x26, "", Kind::kDriver, "DB_RUS"},
      {0x02, "", Kind::kCodePageMark, "byte order"},
      {0x03, "", Kind::kCodePageMark, "byte order"},
      {0xC8, "", Kind::kCodePageMark, "byte order"},
      {0x58, "", Kind::kDriver, nullptr},
      {0x65, "", Kind::kDriver, nullptr},
      {0x00, "DBWINWE0", Kind::kDriver, nullptr},
      {0x1B, "XX999ZZ0", Kind::kDriver, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.id) + " " + c.name);
    TableDescription description;
    description.language_driver = c.id;
    description.language_driver_name = c.name;
    const LanguageDriver driver = LanguageDriverOf(description);
    EXPECT_EQ(driver.kind, c.kind);
    EXPECT_EQ(driver.Modelled(), c.order != nullptr);
    if (c.order != nullptr) {
      EXPECT_EQ(OrderName(driver.collation), c.order);
    }
  }
}

// What real tables' headers name, as info tells it.
TEST(DbaseCollationTest, InfoNamesTheDriversOfRealTables) {
  const std::string root = SharedDir() + "/fixtures/dbase/";
  if (!fs::is_directory(root)) GTEST_SKIP() << "no fixtures";
  struct Case {
    const char* file;
    const char* sort_order;
  };
  const Case cases[] = {
      {"php-xbase/dBaseVII_double.dbf", "DBWINUS0 (id 0x00): byte order"},
      {"php-xbase/dBaseVII_int.dbf", "DB866RU0 (id 0x00): DB_RUS"},
      {"ndbfreaderex/TEST_7_1024.dbf", "db852hdc (id 0x00): DB_CSY"},
      {"ndbfreaderex/TEST_4_64.dbf", "id 0x22: DB_CSY"},
      {"php-xbase/dBaseIII_nomemo.dbf", "none: byte order"},
      {"php-xbase/dBaseIV.dbf", "code page mark 0x03: byte order"},
      {"generated/T0.DBF", "id 0x1B: byte order"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    ScratchDir dir;
    const fs::path from = root + c.file;
    for (const auto& entry : fs::directory_iterator(from.parent_path())) {
      if (entry.path().stem() == from.stem()) {
        const std::string to = dir.File(entry.path().filename().string());
        fs::copy_file(entry.path(), to);
        fs::permissions(to, fs::perms::owner_read | fs::perms::owner_write,
                        fs::perm_options::add);
      }
    }
    const FamilyInfo info = Info(dir.File(from.filename().string()));
    EXPECT_EQ(info.sort_order, c.sort_order);
    EXPECT_TRUE(info.sort_order_modelled);
  }
}

}  // namespace
}  // namespace engine::dbase

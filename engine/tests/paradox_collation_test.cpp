// Paradox keys under the language sort orders: the chain, .PX and secondary
// indexes rebuilt in the order of the ordering oracle (tools/collation/oracle),
// the real fixtures rebuilt entry for entry, indexes that ignore case, and
// the family's own files overruling a model.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/base/byte_order.h"
#include "engine/base/env.h"
#include "engine/base/names.h"
#include "engine/collation/collation.h"
#include "engine/collation/tests/oracle_client.h"
#include "engine/paradox/blocks.h"
#include "engine/paradox/paradox_driver.h"
#include "engine/table_ops.h"
#include "engine/testing/paradox_build.h"
#include "engine/testing/paradox_writer.h"
#include "engine/tests/paradox_test_util.h"
#include "engine/tests/table_test_util.h"

namespace engine {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using paradox::KeyedFieldType;
using testing::CopyFolder;
using testing::Joined;
using testing::ReadBytes;
using testing::ScratchDir;
using testing::Snapshot;
using testing::WriteBytes;

Status Reindex(const std::string& path, const EngineOptions& options = {}) {
  auto table = LockTableExclusive(*Env::Default(), path, options);
  if (!table.IsOk()) return table.status();
  return RegenerateIndexes(*Env::Default(), table.Value());
}

Status Pack(const std::string& path) {
  auto table = LockTableExclusive(*Env::Default(), path);
  if (!table.IsOk()) return table.status();
  return PackTable(*Env::Default(), table.Value(), true);
}

Status Check(const std::string& path, std::vector<std::string>* findings) {
  auto table = LockTableExclusive(*Env::Default(), path);
  if (!table.IsOk()) return table.status();
  return CheckTable(*Env::Default(), table.Value(), findings);
}

// The records (or entries) of a block file in chain order.
std::vector<Bytes> ChainRecords(const std::string& path) {
  std::vector<Bytes> records;
  auto file = Env::Default()->Open(path, OpenMode::kRead);
  EXPECT_TRUE(file.IsOk()) << path;
  if (!file.IsOk()) return records;
  const Bytes bytes = ReadBytes(path);
  auto header = paradox::ParseBlockFileHeader(path, bytes.data(), bytes.size(), bytes.size());
  EXPECT_TRUE(header.IsOk()) << header.status().Message();
  if (!header.IsOk()) return records;
  auto chain = paradox::WalkChain(*file.Value(), path, header.Value());
  EXPECT_TRUE(chain.IsOk()) << chain.status().Message();
  if (!chain.IsOk()) return records;
  for (std::size_t b = 0; b < chain->blocks.size(); ++b) {
    const std::size_t at = header->BlockOffset(chain->blocks[b]) + 6;
    for (std::uint32_t r = 0; r < chain->counts[b]; ++r) {
      const auto first = bytes.begin() + static_cast<std::ptrdiff_t>(at + r * header->record_size);
      records.emplace_back(first, first + header->record_size);
    }
  }
  return records;
}

// The entries of an index file (.PX, .Xnn, .Ynn) after its header.
Bytes Entries(const std::string& path) {
  Bytes bytes = ReadBytes(path);
  const std::size_t header_size = GetLe16(bytes.data() + 2);
  return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(std::min(header_size, bytes.size())),
               bytes.end());
}

std::string Text(const Bytes& record, std::size_t at, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(record.data() + at), size);
  return text.substr(0, text.find('\0'));
}

using collation::testing::Hex;
using collation::testing::OracleRanks;

// The oracle's character set for a code page.
std::string Charset(int code_page) {
  switch (code_page) {
    case 437: return "DOS437";
    case 850: return "DOS850";
    case 865: return "DOS865";
    default: return "WIN1252";
  }
}

// Letters the oracle (version 3) wraps under some orders: left out of the
// comparison with it (the collation's own tests check them).
std::string Wrapped(const std::string& model) {
  if (model == "PXW_INTL850") return "\xC3\xC4\xE4";
  if (model == "PXW_SPAN") return "\xC5\xC6\xD8\xE6";
  return "";
}

// `word` (UTF-8) in a code page; nothing when a letter is not in it.
std::optional<std::string> InCodePage(const std::string& word, int code_page) {
  struct Letter {
    const char* utf8;
    char cp1252, cp437, cp865;
  };
  static const Letter kLetters[] = {
      {"ä", '\xE4', '\x84', '\x84'}, {"Ä", '\xC4', '\x8E', '\x8E'}, {"é", '\xE9', '\x82', '\x82'},
      {"É", '\xC9', '\x90', '\x90'}, {"ö", '\xF6', '\x94', '\x94'}, {"Ö", '\xD6', '\x99', '\x99'},
      {"å", '\xE5', '\x86', '\x86'}, {"Å", '\xC5', '\x8F', '\x8F'}, {"æ", '\xE6', '\x91', '\x91'},
      {"Æ", '\xC6', '\x92', '\x92'}, {"ø", '\xF8', 0, '\x9B'},      {"Ø", '\xD8', 0, '\x9D'},
      {"ß", '\xDF', '\xE1', '\xE1'}, {"ü", '\xFC', '\x81', '\x81'},
  };
  std::string out;
  for (std::size_t i = 0; i < word.size();) {
    if (static_cast<unsigned char>(word[i]) < 0x80) {
      out += word[i++];
      continue;
    }
    const Letter* found = nullptr;
    for (const Letter& l : kLetters) {
      if (word.compare(i, std::strlen(l.utf8), l.utf8) == 0) found = &l;
    }
    if (found == nullptr) return std::nullopt;
    const char byte = code_page == 437 ? found->cp437 : code_page == 865 ? found->cp865 : found->cp1252;
    if (byte == 0) return std::nullopt;
    out += byte;
    i += std::strlen(found->utf8);
  }
  return out;
}

// Keys that differ only in case, in accents, in an umlaut against its
// expansion, in digits against letters, and in the two-letter units some
// orders have.
const char* const kWords[] = {
    "a",  "A",  "b",   "B",   "ab",  "aB",  "Ab",  "AB",  "ae", "Ae", "AE", "aeb", "af", "ä",
    "Ä",  "äb", "Äb",  "äf",  "e",   "E",   "é",   "É",   "ea", "éa", "Éa", "eb",  "o",  "O",
    "ö",  "Ö",  "oe",  "öl",  "Öl",  "ol",  "å",   "Å",   "aa", "Aa", "ø",  "Ø",   "æ",  "Æ",
    "ss", "ß",  "sz",  "st",  "ü",   "ue",  "u",   "1",   "10", "2",  "9",  "a1",  "A1", "1a",
    "z",  "Z",  "zz",  "a b", "a-b", "ab1", "c",   "ch",  "Ch", "CH", "ci", "h",   "hz", "l",
    "ll", "lz"};

// Under every Paradox sort order that has a model, a table keyed on an
// alpha field, with a single-field index and a composite one over another
// alpha field, is rebuilt in the oracle's order: the chain (which the
// writer sorted and the rebuild verifies), the .Xnn rebuilt from nothing,
// and the composite, whose own entries settle its case.
TEST(ParadoxCollationTest, RebuiltKeysFollowTheOracleUnderEverySortOrder) {
  struct Case {
    const char* sort_order;
    std::uint8_t id;  // as the header stores it; the name decides
  };
  const Case cases[] = {
      {"ascii", 0},      {"DBWINUS0", 76},  {"ANSIINTL", 98}, {"ANSII850", 17},
      {"ANSISWFN", 105}, {"ANSISPAN", 93},  {"ANSINOR4", 0},  {"intl", 183},
      {"nordan40", 230}, {"swedfin", 240},
  };
  std::size_t modelled = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sort_order);
    const collation::Collation* model = collation::ForParadoxSortOrder(c.id, c.sort_order);
    if (model == nullptr) continue;
    ++modelled;
    const std::string wrapped = Wrapped(model->Name());
    std::vector<std::string> words;
    for (const char* w : kWords) {
      const auto word = InCodePage(w, model->CodePage());
      if (word && word->find_first_of(wrapped) == std::string::npos) words.push_back(*word);
    }
    const std::set<std::string> distinct(words.begin(), words.end());
    auto ranks = OracleRanks(model->Name(), Charset(model->CodePage()), distinct);
    ASSERT_EQ(ranks.size(), distinct.size()) << "the oracle did not answer";

    ScratchDir dir;
    const std::string path = dir.File("T.DB");
    paradox::KeyedTableSpec layout;
    layout.sort_order = c.sort_order;
    layout.sort_order_id = c.id;
    layout.code_page = static_cast<std::uint16_t>(model->CodePage());
    layout.fields = {{"NAME", KeyedFieldType::kAlpha, 12},
                     {"ID", KeyedFieldType::kLong, 0},
                     {"TAG", KeyedFieldType::kAlpha, 12}};
    for (std::size_t i = 0; i < words.size(); ++i) {
      layout.records.push_back(
          {words[i], std::to_string(i), words[(i * 7 + 3) % words.size()]});
    }
    layout.fill = {7, 0};
    layout.free_blocks = 2;
    layout.secondaries = {{{2}, "", true}, {{2, 1}, "TagId", true}};
    const Status written = paradox::WriteKeyedTable(*Env::Default(), path, layout);
    ASSERT_TRUE(written.IsOk()) << written.Message();
    // The single-field index, emptied, holds no evidence: the rebuild sorts
    // it by the model alone.
    Bytes x = ReadBytes(dir.File("T.X03"));
    x.resize(GetLe16(x.data() + 2));
    for (std::size_t at : {0x06, 0x0A, 0x0C, 0x0E, 0x10}) PutLe16(x.data() + at, 0);
    PutLe32(x.data() + 0x06, 0);
    WriteBytes(dir.File("T.X03"), x);

    const Status reindexed = Reindex(path);
    ASSERT_TRUE(reindexed.IsOk()) << reindexed.Message();
    EXPECT_EQ(reindexed.Detail(), "");
    const auto expect_oracle_order = [&](const std::string& file, std::size_t at) {
      SCOPED_TRACE(file);
      const std::vector<Bytes> records = ChainRecords(dir.File(file));
      ASSERT_EQ(records.size(), words.size());
      for (std::size_t i = 1; i < records.size(); ++i) {
        const std::string a = Text(records[i - 1], at, 12);
        const std::string b = Text(records[i], at, 12);
        EXPECT_LE(ranks.at(a), ranks.at(b)) << Hex(a) << " before " << Hex(b);
      }
    };
    expect_oracle_order("T.DB", 0);
    expect_oracle_order("T.X03", 0);
    expect_oracle_order("T.XG0", 0);
    std::vector<std::string> findings;
    EXPECT_TRUE(Check(path, &findings).IsOk()) << Joined(findings);
    EXPECT_TRUE(findings.empty()) << Joined(findings);
    // Sorted in runs through a scratch file, the sort keys give the same.
    const auto held = Snapshot(dir.Path());
    ASSERT_TRUE(Reindex(path, testing::SortMemoryOf(1024)).IsOk());
    EXPECT_EQ(Snapshot(dir.Path()), held);
    std::printf("%s (%s): %zu keys in the oracle's order\n", c.sort_order, model->Name().c_str(),
                words.size());
  }
  EXPECT_EQ(modelled, std::size(cases));
}

std::string FixtureDir() { return testing::SharedDir() + "/fixtures/paradox"; }

std::string DescribedCollation(const std::string& path) {
  auto table = LockTableExclusive(*Env::Default(), path);
  if (!table.IsOk()) return table.status().Message();
  auto info = DescribeFamily(*Env::Default(), table.Value());
  return info.IsOk() ? info->sort_order : info.status().Message();
}

// The real tables whose sort order is not ascii, rebuilt by a reindex and by
// a pack: every index entry as their owning program wrote it. Their keys
// agree with the models without telling them from byte order (C's indexes
// hold long integers, TypSammlung's key starts with five alpha values that
// byte order sorts alike), so the owning program's order is kept either way.
TEST(ParadoxCollationTest, RealIndexesUnderLanguageOrdersAreRebuiltAsTheirOwnersWroteThem) {
  if (!fs::is_directory(FixtureDir())) GTEST_SKIP() << "no fixtures at " << FixtureDir();
  struct Case {
    const char* folder;
    const char* table;
    const char* collation;  // as info names it
    std::vector<std::string> unchanged;
  };
  const Case cases[] = {
      {"joins", "C", "ANSII850, modelled as PXW_INTL850", {"PX", "X02", "Y02", "X03", "Y03"}},
      {"pxlib", "TypSammlung", "ANSIINTL, modelled as PXW_INTL", {"PX", "X02", "Y02"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    ScratchDir dir;
    CopyFolder(FixtureDir() + "/" + c.folder, dir.Path());
    const std::string stem = dir.File(c.table);
    const std::string original = FixtureDir() + "/" + c.folder + "/" + c.table;
    const std::string path = stem + ".DB";
    EXPECT_EQ(DescribedCollation(path), c.collation);
    for (const char* step : {"reindex", "pack"}) {
      SCOPED_TRACE(step);
      const Status done = std::string(step) == "reindex" ? Reindex(path) : Pack(path);
      ASSERT_TRUE(done.IsOk()) << done.Message();
      for (const std::string& extension : c.unchanged) {
        EXPECT_EQ(Entries(stem + "." + extension), Entries(original + "." + extension)) << extension;
      }
      std::vector<std::string> findings;
      EXPECT_TRUE(Check(path, &findings).IsOk()) << Joined(findings);
    }
  }
}

// An index that ignores case holds its alpha fields upper-cased by the code
// page and is ordered by those values: its own entries say so, and the
// rebuild keeps it that way, in the order of the upper-cased values.
TEST(ParadoxCollationTest, AnIndexThatIgnoresCaseIsRebuiltUpperCased) {
  struct Case {
    const char* sort_order;
    std::uint8_t id;
    std::uint16_t code_page;
  };
  const Case cases[] = {{"ANSIINTL", 98, 1252}, {"ascii", 0, 437}};
  const char* const cities[] = {"oslo", "Oslo", "OSLO", "bergen", "Bergen", "ärhus", "Ärhus",
                                "arhus", "zürich", "Zürich", "aalen", "Aalen", "bern"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sort_order);
    const collation::Collation* model = collation::ForParadoxSortOrder(c.id, c.sort_order);
    ASSERT_NE(model, nullptr);
    ScratchDir dir;
    const std::string path = dir.File("T.DB");
    paradox::KeyedTableSpec layout;
    layout.sort_order = c.sort_order;
    layout.sort_order_id = c.id;
    layout.code_page = c.code_page;
    layout.fields = {{"ID", KeyedFieldType::kLong, 0},
                     {"CITY", KeyedFieldType::kAlpha, 10},
                     {"QTY", KeyedFieldType::kLong, 0}};
    struct Row {
      std::string city;
      int qty;
      int id;
    };
    std::vector<Row> rows;
    for (int i = 0; i < 60; ++i) {
      const auto city = InCodePage(cities[i % std::size(cities)], c.code_page);
      ASSERT_TRUE(city.has_value());
      rows.push_back({*city, (i * 37) % 11, i + 1});
      layout.records.push_back({*city, std::to_string(rows.back().qty)});
      layout.records.back().insert(layout.records.back().begin(), std::to_string(i + 1));
    }
    layout.fill = {9, 0};
    layout.secondaries = {{{1, 2}, "CityQty", true, true}};
    const Status written = paradox::WriteKeyedTable(*Env::Default(), path, layout);
    ASSERT_TRUE(written.IsOk()) << written.Message();
    const Status reindexed = Reindex(path);
    ASSERT_TRUE(reindexed.IsOk()) << reindexed.Message();
    EXPECT_NE(reindexed.Detail().find("T.XG0: the index ignores case"), std::string::npos)
        << reindexed.Detail();

    // Expected: the cities upper-cased by the code page, in the model's
    // order of those, then by quantity and record.
    for (Row& row : rows) {
      for (char& ch : row.city) ch = static_cast<char>(model->Upper(static_cast<std::uint8_t>(ch)));
    }
    std::stable_sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) {
      const int by_city = model->Compare(a.city, b.city);
      if (by_city != 0) return by_city < 0;
      return a.qty != b.qty ? a.qty < b.qty : a.id < b.id;
    });
    const std::vector<Bytes> entries = ChainRecords(dir.File("T.XG0"));
    ASSERT_EQ(entries.size(), rows.size());
    bool umlaut_upper_cased = false;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      Bytes qty(4), id(4);
      paradox::PutLongValue(qty.data(), rows[i].qty);
      paradox::PutLongValue(id.data(), rows[i].id);
      EXPECT_EQ(Text(entries[i], 0, 10), rows[i].city) << "entry " << i + 1;
      EXPECT_TRUE(std::equal(qty.begin(), qty.end(), entries[i].begin() + 10)) << "entry " << i + 1;
      EXPECT_TRUE(std::equal(id.begin(), id.end(), entries[i].begin() + 14)) << "entry " << i + 1;
      umlaut_upper_cased |= rows[i].city.find(*InCodePage("Ä", c.code_page)) != std::string::npos;
    }
    EXPECT_TRUE(umlaut_upper_cased);
    std::vector<std::string> findings;
    EXPECT_TRUE(Check(path, &findings).IsOk()) << Joined(findings);
    ASSERT_EQ(findings.size(), 1u) << Joined(findings);
    EXPECT_NE(findings[0].find("ignores case"), std::string::npos) << findings[0];
  }
}

// An index that ignores case by upper-casing a-z only, as real writers do,
// under a sort order whose own tables change more: the entries show it,
// the rebuild keeps every entry and the result names the case followed.
TEST(ParadoxCollationTest, AnIndexThatUpperCasesAZOnlyIsFollowed) {
  ScratchDir dir;
  const std::string path = dir.File("T.DB");
  paradox::KeyedTableSpec layout;
  layout.sort_order = "DBWINUS0";
  layout.sort_order_id = 76;
  layout.code_page = 1252;
  layout.fields = {{"ID", KeyedFieldType::kLong, 0}, {"CITY", KeyedFieldType::kAlpha, 10}};
  const char* const cities[] = {"oslo", "Oslo", "\xE4rhus", "\xC4rhus", "bergen", "z\xFCrich",
                                "Z\xFCrich", "\xE9vian"};
  for (int i = 0; i < 24; ++i) layout.records.push_back({std::to_string(i + 1), cities[i % 8]});
  layout.secondaries = {{{1}, "CITY", true, true}};
  ASSERT_TRUE(paradox::WriteKeyedTable(*Env::Default(), path, layout).IsOk());
  for (const char* file : {"T.DB", "T.XG0"}) testing::SetSortOrder(dir.File(file), 98, "ANSIINTL");
  const Bytes x = Entries(dir.File("T.XG0"));
  // The writer upper-cased a-z only: the accented letters stayed small.
  bool small_umlaut = false;
  for (const Bytes& entry : ChainRecords(dir.File("T.XG0"))) {
    small_umlaut |= Text(entry, 0, 10) == "\xE4RHUS";
  }
  EXPECT_TRUE(small_umlaut);

  const Status reindexed = Reindex(path);
  ASSERT_TRUE(reindexed.IsOk()) << reindexed.Message();
  EXPECT_NE(reindexed.Detail().find("T.XG0: the index ignores case"), std::string::npos)
      << reindexed.Detail();
  EXPECT_NE(reindexed.Detail().find("with a-z case only followed"), std::string::npos)
      << reindexed.Detail();
  EXPECT_EQ(Entries(dir.File("T.XG0")), x);
  std::vector<std::string> findings;
  EXPECT_TRUE(Check(path, &findings).IsOk()) << Joined(findings);
}

// A table keyed on NAME, indexed on CITY, whose values byte order and the
// language orders sort differently.
paradox::KeyedTableSpec MixedCaseSpec(const std::string& sort_order, std::uint8_t id) {
  paradox::KeyedTableSpec layout;
  layout.sort_order = sort_order;
  layout.sort_order_id = id;
  layout.fields = {{"NAME", KeyedFieldType::kAlpha, 10},
                   {"ID", KeyedFieldType::kLong, 0},
                   {"CITY", KeyedFieldType::kAlpha, 10}};
  const char* const names[] = {"able", "acme", "Bern", "bonn", "Cork", "cusco", "Delft", "dover"};
  for (int i = 0; i < 40; ++i) {
    layout.records.push_back({std::string(names[i % 8]) + std::to_string(i / 8), std::to_string(i),
                              names[(i * 3) % 8]});
  }
  layout.fill = {6, 0};
  layout.free_blocks = 1;
  layout.secondaries = {{{2}, "", true}};
  return layout;
}

std::vector<std::string> Column(const std::string& path, std::size_t at, std::size_t size) {
  std::vector<std::string> values;
  for (const Bytes& record : ChainRecords(path)) values.push_back(Text(record, at, size));
  return values;
}

// A table written in byte order whose headers then name ANSIINTL: its chain
// and index, sound and up to date, contradict the model and fit byte
// order, so the reindex and the pack keep byte order and say so, and a
// reindex gives back every entry as it was.
TEST(ParadoxCollationTest, SoundFilesInByteOrderOverruleALanguageOrder) {
  ScratchDir dir;
  const std::string path = dir.File("T.DB");
  ASSERT_TRUE(paradox::WriteKeyedTable(*Env::Default(), path, MixedCaseSpec("ascii", 0)).IsOk());
  for (const char* file : {"T.DB", "T.X03"}) testing::SetSortOrder(dir.File(file), 98, "ANSIINTL");
  const std::vector<std::string> names = Column(path, 0, 10);
  ASSERT_FALSE(std::is_sorted(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return collation::Named("PXW_INTL")->Compare(a, b) < 0;
  }));
  const Bytes px = Entries(dir.File("T.PX"));
  const Bytes x = Entries(dir.File("T.X03"));
  const Bytes y = Entries(dir.File("T.Y03"));

  const Status reindexed = Reindex(path);
  ASSERT_TRUE(reindexed.IsOk()) << reindexed.Message();
  // The index follows the table's own order, which it fits: only the
  // records need saying.
  EXPECT_NE(reindexed.Detail().find("T.DB: record"), std::string::npos) << reindexed.Detail();
  EXPECT_EQ(reindexed.Detail().find("T.X03"), std::string::npos) << reindexed.Detail();
  EXPECT_NE(reindexed.Detail().find("PXW_INTL (sort order ANSIINTL)"), std::string::npos);
  EXPECT_NE(reindexed.Detail().find("byte order followed"), std::string::npos);
  EXPECT_EQ(Entries(dir.File("T.PX")), px);
  EXPECT_EQ(Entries(dir.File("T.X03")), x);
  EXPECT_EQ(Entries(dir.File("T.Y03")), y);
  std::vector<std::string> findings;
  EXPECT_TRUE(Check(path, &findings).IsOk()) << Joined(findings);
  EXPECT_EQ(findings.size(), 1u) << Joined(findings);

  const std::vector<std::string> cities = Column(dir.File("T.X03"), 0, 10);
  const Status packed = Pack(path);
  ASSERT_TRUE(packed.IsOk()) << packed.Message();
  EXPECT_NE(packed.Detail().find("byte order followed"), std::string::npos);
  EXPECT_EQ(Column(path, 0, 10), names);
  EXPECT_EQ(Column(dir.File("T.X03"), 0, 10), cities);
  findings.clear();
  EXPECT_TRUE(Check(path, &findings).IsOk()) << Joined(findings);
}

// Entries that match the records but follow neither the model nor byte
// order, or a chain that does not: no known order fits, the reindex refuses
// and changes nothing, and check names the collation they break. A pack
// keeps such an index as it is.
TEST(ParadoxCollationTest, FilesThatFitNoKnownOrderAreRefused) {
  struct Case {
    const char* what;
    const char* file;  // whose first two records change places
    const char* check_says;
  };
  const Case cases[] = {
      {"index", "T.X03", "T.X03, offset 2076: record 2 is not above the record before it in key "
                         "order under PXW_INTL (sort order ANSIINTL)"},
      {"chain", "T.DB", "is not above the record before it in key order under PXW_INTL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    const std::string path = dir.File("T.DB");
    paradox::KeyedTableSpec layout = MixedCaseSpec("ANSIINTL", 98);
    layout.fill = {};
    layout.free_blocks = 0;
    layout.file_order = true;
    ASSERT_TRUE(paradox::WriteKeyedTable(*Env::Default(), path, layout).IsOk());
    // The first two records, in order under the model and byte order alike,
    // change places.
    Bytes bytes = ReadBytes(dir.File(c.file));
    const std::size_t size = GetLe16(bytes.data());
    const std::size_t first = GetLe16(bytes.data() + 2) + 6;
    std::swap_ranges(bytes.begin() + static_cast<std::ptrdiff_t>(first),
                     bytes.begin() + static_cast<std::ptrdiff_t>(first + size),
                     bytes.begin() + static_cast<std::ptrdiff_t>(first + size));
    WriteBytes(dir.File(c.file), bytes);
    const auto before = Snapshot(dir.Path());

    const Status reindexed = Reindex(path);
    EXPECT_EQ(reindexed.Code(), kUnsupportedSortOrder) << reindexed.Message();
    EXPECT_NE(reindexed.Detail().find("no known order"), std::string::npos) << reindexed.Message();
    EXPECT_EQ(Snapshot(dir.Path()), before);
    std::vector<std::string> findings;
    EXPECT_EQ(Check(path, &findings).Code(), kCorruptIndex) << Joined(findings);
    EXPECT_NE(Joined(findings).find(c.check_says), std::string::npos) << Joined(findings);
    if (std::string(c.file) == "T.X03") {
      const std::vector<std::string> cities = Column(dir.File("T.X03"), 0, 10);
      const Status packed = Pack(path);
      ASSERT_TRUE(packed.IsOk()) << packed.Message();
      EXPECT_EQ(Column(dir.File("T.X03"), 0, 10), cities);
    }
  }
}

// info names each table's sort order and its model.
TEST(ParadoxCollationTest, InfoNamesTheSortOrderAndItsModel) {
  const struct {
    const char* sort_order;
    std::uint8_t id;
    const char* described;
  } cases[] = {
      {"ascii", 0, "ascii, modelled as byte order"},
      {"DBWINUS0", 76, "DBWINUS0, modelled as byte order"},
      {"nordan40", 230, "nordan40, modelled as PDOX_NORDAN4"},
      {"DBWINWE0", 64, "DBWINWE0, not modelled"},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    paradox::KeyedTableSpec layout;
    layout.sort_order = c.sort_order;
    layout.sort_order_id = c.id;
    layout.fields = {{"ID", KeyedFieldType::kLong, 0}};
    layout.records = {{"1"}, {"2"}};
    ASSERT_TRUE(paradox::WriteKeyedTable(*Env::Default(), dir.File("T.DB"), layout).IsOk());
    EXPECT_EQ(DescribedCollation(dir.File("T.DB")), c.described);
  }
}

}  // namespace
}  // namespace engine

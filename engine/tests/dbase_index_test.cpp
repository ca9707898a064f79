// Tests of the dBASE index files: key encoding, rebuilding the .MDX and .NDX
// fixtures written by other programs, rebuilding indexes of fresh random
// tables, repairing damaged indexes, and refusing bad bytes without a crash.
// Results are checked with the independent xbase-index-check where it can
// read them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <filesystem>
#include <numeric>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "engine/base/byte_order.h"
#include "engine/dbase/dbase_driver.h"
#include "engine/dbase/dbf_header.h"
#include "engine/dbase/index_create.h"
#include "engine/dbase/index_keys.h"
#include "engine/dbase/index_rebuild.h"
#include "engine/dbase/index_tree.h"
#include "engine/dbase/mdx.h"
#include "engine/dbase/mdx_format.h"
#include "engine/dbase/ndx.h"
#include "engine/base/env.h"
#include "engine/storage/family_commit.h"
#include "engine/table_ops.h"
#include "engine/tests/fault_sweep.h"
#include "engine/tests/table_test_util.h"
#include "engine/testing/writer.h"

namespace engine::dbase {
namespace {

using engine::testing::ReadBytes;
using engine::testing::RunTool;
using engine::testing::ScratchDir;
using engine::testing::SharedDir;
using engine::testing::Snapshot;
using engine::testing::ToolPath;
using engine::testing::WriteBytes;

namespace fs = std::filesystem;

// Turns bytes into lowercase hex, high half first, two characters for a byte. Keys hold bytes that
// do not print, so the tests compare and report them in this form; equal strings mean equal bytes.
std::string Hex(const std::uint8_t* p, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

// Gives an empty string when the fixture directory is not there. The callers test for that and
// skip, so a checkout without the shared fixtures does not fail.
std::string FixtureDir(const std::string& sub) {
  const std::string dir = SharedDir() + "/fixtures/dbase/" + sub;
  return fs::is_directory(dir) ? dir : std::string();
}

// Copies fixtures into a scratch directory, so that a test may damage or rebuild them while the
// shared originals stay as they are.
void CopyInto(const std::string& from_dir, const std::vector<std::string>& names,
              const ScratchDir& to) {
  for (const auto& name : names) {
    fs::copy_file(from_dir + "/" + name, to.File(name));
    // copy_file carries the permissions over. A fixture that is read-only in the shared directory
    // would give a copy that the read-write open in OpenTable cannot use, so the owner's read and
    // write bits are added.
    fs::permissions(to.File(name), fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::add);
  }
}

// Builds the LockedTable by hand from a plain read-write open instead of going through
// LockTableExclusive. A failed open is recorded as a test failure, and the table comes back
// without its file set. The file belongs to the returned table, so it stays open as long as that
// object lives.
LockedTable OpenTable(const std::string& path, const EngineOptions& options = {}) {
  LockedTable table;
  table.path = path;
  table.driver = DbaseDriver();
  table.options = options;
  auto file = Env::Default()->Open(path, OpenMode::kReadWrite);
  EXPECT_TRUE(file.IsOk()) << file.status().Message();
  if (file.IsOk()) table.file = std::move(file).Value();
  return table;
}

// The (stored key, record) sequence of a tree, as our walker reads it.
class SequenceVisitor : public TreeVisitor {
 public:
  explicit SequenceVisitor(std::size_t key_length) : key_length_(key_length) {}
  // The key is turned into text at once, so no pointer into the walker's page outlives the call.
  // An entry reads as hex key, '@', record number, which lets a plain string comparison cover both
  // key and record.
  Status Entry(const std::uint8_t* key, std::uint32_t record) override {
    entries.push_back(Hex(key, key_length_) + "@" + std::to_string(record));
    return Status::Ok();
  }
  // Separators are dropped on purpose: two trees that split their nodes differently but hold the
  // same entries in the same order give equal sequences.
  void Separator(const std::uint8_t*, const std::uint8_t*, std::uint64_t) override {}
  // A fault is collected and the walk is not told to stop, so the caller decides after the walk
  // what the faults mean.
  void Fault(const std::string& what) override { faults.push_back(what); }
  std::vector<std::string> entries;
  std::vector<std::string> faults;

 private:
  std::size_t key_length_;
};

// Every tag of an .MDX: its description and its entries in tree order.
std::vector<std::pair<std::string, std::vector<std::string>>> MdxSequences(
    const std::string& path) {
  std::vector<std::pair<std::string, std::vector<std::string>>> result;
  auto file = Env::Default()->Open(path, OpenMode::kRead);
  EXPECT_TRUE(file.IsOk());
  if (!file.IsOk()) return result;
  auto mdx = ReadMdx(*file.Value(), path);
  EXPECT_TRUE(mdx.IsOk()) << mdx.status().Message();
  if (!mdx.IsOk()) return result;
  for (const MdxTag& tag : mdx->tags) {
    SequenceVisitor visitor(tag.format.length);
    const Status walk = WalkTree(*file.Value(), path, tag.layout, tag.root_page, visitor, nullptr);
    EXPECT_TRUE(walk.IsOk()) << walk.Message();
    // The streamed message is evaluated only when the expectation fails. That is why front() may
    // stand here: it runs only if there is a fault to show.
    EXPECT_TRUE(visitor.faults.empty()) << visitor.faults.front();
    // Describe() holds the tag's name, expression and options, so comparing two results also
    // compares the tag definitions and their order, not just the keys.
    result.emplace_back(tag.Describe(), std::move(visitor.entries));
  }
  return result;
}

// The .NDX counterpart of MdxSequences. A file of this kind holds a single tree, so the result is
// one flat list of entries, empty when the file cannot be opened or its header cannot be read.
std::vector<std::string> NdxSequence(const std::string& path) {
  auto file = Env::Default()->Open(path, OpenMode::kRead);
  EXPECT_TRUE(file.IsOk());
  if (!file.IsOk()) return {};
  auto ndx = ReadNdx(*file.Value(), path);
  EXPECT_TRUE(ndx.IsOk()) << ndx.status().Message();
  if (!ndx.IsOk()) return {};
  SequenceVisitor visitor(ndx->format.length);
  const Status walk = WalkTree(*file.Value(), path, ndx->layout, ndx->root_page, visitor, nullptr);
  EXPECT_TRUE(walk.IsOk()) << walk.Message();
  return visitor.entries;
}

// Opens the table anew for every call, so a check sees what is on disk at that moment. It also
// holds CheckTable to a rule: the status is OK exactly when there are no findings. A table that
// earns a mere note breaks that rule, so a test expecting one must call CheckTable directly.
std::vector<std::string> Check(const std::string& dbf, const EngineOptions& options = {}) {
  LockedTable table = OpenTable(dbf, options);
  std::vector<std::string> findings;
  const Status status = dbase::CheckTable(*Env::Default(), table, &findings);
  EXPECT_EQ(status.IsOk(), findings.empty()) << status.Message();
  return findings;
}

// The table object dies on return and its file with it, so the caller can read the rebuilt files
// through fresh handles. The status is handed back without an expectation, because some tests want
// the rebuild to be refused.
Status Rebuild(const std::string& dbf, const EngineOptions& options = {}) {
  LockedTable table = OpenTable(dbf, options);
  return dbase::RegenerateIndexes(*Env::Default(), table);
}

// xbase-index-check's verdict: exit code and output. Exit -2: tool absent.
engine::testing::ToolRun IndependentCheck(const std::vector<std::string>& args) {
  const std::string tool = ToolPath("xbase-index-check");
  // The tool needs perl. With either one absent the result is the code -2, and the callers then
  // leave out this second opinion instead of failing.
  if (tool.empty() || !fs::exists("/usr/bin/perl")) return {-2, {}};
  return RunTool(tool, args);
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const auto& line : lines) all += line + "\n";
  return all;
}

// Bytes of the file header and tag headers that a rebuild must keep: all but
// page count, free list, update date, tag header pages, roots, tree page
// counts and leaf pages.
std::string KeptMdxBytes(const std::string& path) {
  // Returns the header parts with the changeable fields set to zero, so that two calls, before and
  // after a rebuild, can be compared as whole strings. A file too short for its header, or a tag
  // header reaching past the end, gives an empty string.
  std::vector<std::uint8_t> bytes = ReadBytes(path);
  if (bytes.size() < kMdxHeaderSize) return {};
  std::string kept(bytes.begin(), bytes.begin() + kMdxHeaderSize);
  // The fields from the page count up to the three bytes of the update date lie next to each other
  // and are wiped in one run.
  for (std::size_t i = kMdxPageCountOffset; i < kMdxUpdateDateOffset + 3; ++i) kept[i] = 0;
  const std::size_t tags = GetLe16(bytes.data() + kMdxTagsInUseOffset);
  for (std::size_t t = 0; t < tags; ++t) {
    const std::size_t entry = kMdxTagTableOffset + t * 32;
    // The tag table stores the header's place as a page number, so it is multiplied by the page
    // size. It is read from the untouched bytes, not from kept, where the next line wipes that
    // very number: a rebuild may move the tag headers.
    const std::size_t at = std::size_t{GetLe32(bytes.data() + entry)} * kIndexPageSize;
    for (std::size_t i = 0; i < 4; ++i) kept[entry + i] = 0;
    if (at + kMdxTagHeaderSize > bytes.size()) return {};
    std::string th(bytes.begin() + at, bytes.begin() + at + kMdxTagHeaderSize);
    // The first eight bytes of a tag header are the root page and the tree's page count. Both
    // depend on how the tree was laid out and may differ after a rebuild.
    for (std::size_t i = 0; i < 8; ++i) th[i] = 0;
    for (std::size_t i = kMdxTagFirstLeafOffset; i < kMdxTagLastLeafOffset + 4; ++i) th[i] = 0;
    kept += th;
  }
  return kept;
}

// A file that keeps only how far its writes reached, so that a writer can
// address pages terabytes into an index without a byte on disk.
class ExtentFile : public File {
 public:
  ExtentFile() : File("EXTENT.MDX") {}
  // Reports success with zero bytes read, which is how a read at the end of a file looks.
  // WriteTree is the only user here, and nothing written can be read back.
  Status ReadAt(std::uint64_t, void*, std::size_t, std::size_t* bytes_read) override {
    *bytes_read = 0;
    return Status::Ok();
  }
  Status WriteAt(std::uint64_t offset, const void*, std::size_t n) override {
    // Keeps the furthest end seen, so the order of the writes does not matter. The sum is 64 bits
    // wide; page 0xFFFFFFFF times 512 bytes is about 2 TB and still fits.
    end = std::max(end, offset + n);
    ++writes;
    return Status::Ok();
  }
  Status Sync() override { return Status::Ok(); }
  Result<std::uint64_t> Size() override { return end; }
  Status Truncate(std::uint64_t size) override {
    end = size;
    return Status::Ok();
  }
  Status TryLock(LockMode) override { return Status::Ok(); }

  std::uint64_t end = 0;
  // Counts the calls to WriteAt. It lets a test tell a refusal made before the first write from
  // one made halfway through the tree.
  int writes = 0;
};

TEST(IndexTreeTest, TreesPastThe32BitPageNumbersAreRefusedUnwritten) {
  // 1000 keys of 8 bytes in 1024-byte nodes of 84 keys: 12 leaves and a
  // root, 13 nodes of 2 pages.
  const KeyFormat format{IndexFileKind::kMdx, 'C', 8};
  TreeLayout layout;
  layout.node_bytes = 1024;
  layout.key_length = 8;
  layout.item_length = 12;
  // 84 entries of 12 bytes take 1008 of the node's 1024 bytes. 1000 keys fill 11 such leaves and
  // leave 76 keys for a twelfth, and one root is enough for 12 children.
  layout.max_keys = 84;
  constexpr std::uint32_t kTreePages = 26;
  struct Case {
    std::uint32_t first_page;
    bool fits;
  };
  // The last fit leaves page 0xFFFFFFFF as the page after the tree.
  const std::vector<Case> cases = {{1, true},
                                   {0xFFFFFFFFu - kTreePages, true},
                                   {0xFFFFFFFFu - kTreePages + 1, false},
                                   {0xFFFFFFF0u, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE("first page " + std::to_string(c.first_page));
    KeyList keys(format);
    for (std::uint32_t r = 1; r <= 1000; ++r) {
      char key[9];
      // 7919 and 1000 have no common factor, so r * 7919 % 1000 runs through all the numbers from
      // 0 to 999 once, out of order: 919, 838, 757 and so on. The sort gets real work and no two
      // keys are equal. Eight digits and the terminating zero fill key exactly.
      std::snprintf(key, sizeof key, "%08u", r * 7919 % 1000);
      keys.Add(reinterpret_cast<const std::uint8_t*>(key), r);
    }
    keys.Sort();
    ExtentFile out;
    auto shape = WriteTree(out, layout, keys, c.first_page);
    if (c.fits) {
      ASSERT_TRUE(shape.IsOk()) << shape.status().Message();
      EXPECT_EQ(shape->pages, kTreePages);
      // The leaves come first, two pages each: they start at offsets 0, 2, up to 22 from the first
      // page. The root follows at offset 24, which is kTreePages - 2.
      EXPECT_EQ(shape->root_page, c.first_page + kTreePages - 2);
      EXPECT_EQ(shape->last_leaf, c.first_page + 22);
      EXPECT_EQ(shape->depth, 2);
      // The first page is widened before the addition. In 32 bits the sum and the product with the
      // page size would wrap for the start near the top of the range.
      EXPECT_EQ(out.end, (std::uint64_t{c.first_page} + kTreePages) * kIndexPageSize);
    } else {
      EXPECT_EQ(shape.status().Code(), kNotSupported) << shape.status().Message();
      // The size has to be judged before anything is written. A refusal that came after some nodes
      // had gone out would leave half a tree in the file.
      EXPECT_EQ(out.writes, 0);
    }
  }
}

TEST(IndexKeysTest, BcdKeysMatchTheFixturesBytes) {
  // Values and keys as a dBASE-compatible writer stored them in T0.MDX.
  struct Case {
    double value;
    const char* hex;
  };
  const std::vector<Case> cases = {
      {-1296.75, "389912967500000000000000"}, {-997.75, "379599775000000000000000"},
      {-3.25, "358d32500000000000000000"},    {0.0, "340100000000000000000000"},
      {6.5, "350965000000000000000000"},      {13.0, "360913000000000000000000"},
      {1209.0, "381112090000000000000000"},   {1202.5, "381512025000000000000000"},
      {1170.0, "381111700000000000000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    std::uint8_t bcd[12];
    EncodeBcd(c.value, bcd);
    EXPECT_EQ(Hex(bcd, 12), c.hex);
    // Starts at a value that is not in the table. Were it 0, a decoder that leaves its output
    // alone would still pass for the 0.0 case.
    double back = 1;
    ASSERT_TRUE(DecodeBcd(bcd, &back));
    // Compared exactly, not within a tolerance: the values in the table must survive the way to
    // decimal digits and back without any loss.
    EXPECT_EQ(back, c.value);
  }
  std::uint8_t small[12];
  EncodeBcd(0.0625, small);  // 0.625 * 10^-1
  EXPECT_EQ(Hex(small, 12), "330d62500000000000000000");
  // The third byte has 10 in its upper half, which is no decimal digit, so decoding must fail and
  // not make up a number. The bytes not listed are zero.
  std::uint8_t bad[12] = {0x34, 0x05, 0xA0};
  double ignored = 0;
  EXPECT_FALSE(DecodeBcd(bad, &ignored));
}

TEST(IndexKeysTest, SortFormsOrderLikeTheValues) {
  // Only neighbours are compared, which is enough because order carries over from pair to pair.
  // The list crosses zero and mixes very large and very small magnitudes, where sign and exponent
  // handling would show a mistake.
  const std::vector<double> ascending = {-1e9, -2.5, -0.001, 0, 1e-7, 3, 3.5, 1e12};
  for (IndexFileKind kind : {IndexFileKind::kMdx, IndexFileKind::kNdx}) {
    KeyFormat format;
    format.file_kind = kind;
    format.type = 'N';
    // A numeric key takes 12 bytes in an .MDX and 8 in an .NDX. The stored buffer below has 12
    // bytes and so serves both.
    format.length = kind == IndexFileKind::kMdx ? 12 : 8;
    for (bool descending : {false, true}) {
      format.descending = descending;
      for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
        SCOPED_TRACE(std::to_string(ascending[i]) + (descending ? " descending" : ""));
        KeyValue a{KeyValueType::kNumeric, "", ascending[i]};
        KeyValue b{KeyValueType::kNumeric, "", ascending[i + 1]};
        std::vector<std::uint8_t> sa(format.SortWidth()), sb(sa.size()), again(sa.size());
        std::uint8_t stored[12];
        SortFormFromValue(format, a, sa.data());
        SortFormFromValue(format, b, sb.data());
        // For a descending format the comparison itself is turned round: -2.5 against -0.001 must
        // come out below zero when ascending and not when descending.
        EXPECT_EQ(CompareSortForms(format, sa.data(), sb.data()) < 0, !descending);
        // Goes from sort form to stored form and back. The bytes must be the same again, as keys
        // read from a file are otherwise not comparable with keys computed from the table's data.
        StoredFromSortForm(format, sa.data(), stored);
        ASSERT_TRUE(SortFormFromStored(format, stored, again.data()));
        EXPECT_EQ(sa, again);
      }
    }
  }
  KeyFormat text;
  text.type = 'C';
  text.length = 6;
  KeyValue value{KeyValueType::kCharacter, "abc"};
  std::uint8_t key[6];
  SortFormFromValue(text, value, key);
  // Text shorter than the key is filled up with blanks on the right, so "abc" in a key of 6
  // becomes "abc" and three blanks.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(key), 6), "abc   ");
  // A tag's key type and the type its expression yields must agree. A numeric result for a
  // character key is refused as an unsupported expression; the date pair below passes and the
  // logical one does not.
  EXPECT_EQ(CheckKeyFormat(text, KeyValueType::kNumeric, "tag").Code(), kUnsupportedExpression);
  KeyFormat date{IndexFileKind::kMdx, 'D', 8};
  EXPECT_TRUE(CheckKeyFormat(date, KeyValueType::kDate, "tag").IsOk());
  EXPECT_EQ(CheckKeyFormat(date, KeyValueType::kLogical, "tag").Code(), kUnsupportedExpression);
}

TEST(MdxFixtureTest, RebuildKeepsEveryTagsEntriesAndHeaderFields) {
  const std::string dir = FixtureDir("generated");
  if (dir.empty()) GTEST_SKIP() << "no fixtures";
  struct Case {
    std::string table;
    std::vector<std::string> files;
  };
  // The .MDX has to stand last in each list, because the test takes files.back() as the index.
  // WIDGETS.DBF brings its .DBT along so that the copied table is complete.
  const std::vector<Case> cases = {{"T0.DBF", {"T0.DBF", "T0.MDX"}},
                                   {"WIDGETS.DBF", {"WIDGETS.DBF", "WIDGETS.DBT", "WIDGETS.MDX"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    ScratchDir scratch;
    CopyInto(dir, c.files, scratch);
    const std::string dbf = scratch.File(c.table);
    const std::string mdx = scratch.File(c.files.back());
    const auto before = MdxSequences(mdx);
    const std::string kept_before = KeptMdxBytes(mdx);
    const std::vector<std::uint8_t> table_before = ReadBytes(dbf);
    ASSERT_FALSE(before.empty());
    // The fixture must pass before it is rebuilt; otherwise a finding afterwards would say nothing
    // about the rebuild. The second Check, in the message, runs only if the first one found
    // something.
    EXPECT_TRUE(Check(dbf).empty()) << Joined(Check(dbf));

    const Status rebuilt = Rebuild(dbf);
    ASSERT_TRUE(rebuilt.IsOk()) << rebuilt.Message();
    // Equal sequences mean the same tags with the same keys, and for equal keys the same order of
    // records as the other program wrote. The shape of the trees is free to differ.
    EXPECT_EQ(MdxSequences(mdx), before);
    EXPECT_EQ(KeptMdxBytes(mdx), kept_before);
    // A rebuild works on the index alone: not a single byte of the .DBF may change, its header
    // included.
    EXPECT_EQ(ReadBytes(dbf), table_before);
    EXPECT_TRUE(Check(dbf).empty()) << Joined(Check(dbf));
    const auto judge = IndependentCheck({dbf});
    if (judge.exit_code != -2) {
      EXPECT_EQ(judge.exit_code, 0) << Joined(judge.lines);
    }
    // The file must end on a whole block of 1024 bytes, which is two index pages.
    EXPECT_EQ(fs::file_size(mdx) % 1024, 0u);
  }
}

TEST(NdxFixtureTest, RebuildKeepsEntriesAndHeader) {
  const std::string dir = FixtureDir("dbd-xbase");
  if (dir.empty()) GTEST_SKIP() << "no fixtures";
  for (const std::string stem : {"ndx-char", "ndx-date", "ndx-num"}) {
    SCOPED_TRACE(stem);
    ScratchDir scratch;
    CopyInto(dir, {stem + ".dbf", stem + ".ndx"}, scratch);
    // An .NDX is tied to its table by the .INF beside it, so the test writes one. It lists the
    // name with the extension in capitals while the file on disk has it in small letters, so the
    // lookup must ignore case.
    engine::testing::WriteBytes(scratch.File(stem + ".inf"), [&] {
      const std::string text = "[dbase III+ indexes]\r\nNDX1=" + stem + ".NDX\r\n";
      return std::vector<std::uint8_t>(text.begin(), text.end());
    }());
    const std::string dbf = scratch.File(stem + ".dbf");
    const std::string ndx = scratch.File(stem + ".ndx");
    const auto before = NdxSequence(ndx);
    const std::vector<std::uint8_t> header_before = ReadBytes(ndx);
    ASSERT_FALSE(before.empty());
    EXPECT_TRUE(Check(dbf).empty()) << Joined(Check(dbf));

    const Status rebuilt = Rebuild(dbf);
    ASSERT_TRUE(rebuilt.IsOk()) << rebuilt.Message();
    EXPECT_EQ(NdxSequence(ndx), before);
    const std::vector<std::uint8_t> after = ReadBytes(ndx);
    // Guards the iterators below, which reach to the end of the first page: a shorter file has to
    // stop the test here.
    ASSERT_GE(after.size(), kIndexPageSize);
    // Root and page count change; the rest of the header page stays.
    EXPECT_TRUE(std::equal(after.begin() + 8, after.begin() + kIndexPageSize,
                           header_before.begin() + 8));
    // The header's page count, at byte 4, must describe the file as it now is: pages times page
    // size gives the length, with nothing left over behind the last page.
    EXPECT_EQ(after.size(), std::size_t{GetLe32(after.data() + 4)} * kIndexPageSize);
    EXPECT_TRUE(Check(dbf).empty()) << Joined(Check(dbf));
    const auto judge = IndependentCheck({dbf, ndx});
    if (judge.exit_code != -2) {
      EXPECT_EQ(judge.exit_code, 0) << Joined(judge.lines);
    }
  }
}

// A table nobody has seen: random names, numbers and dates, some records
// deleted, written by our writer.
void WriteRandomTable(const std::string& path, std::uint32_t seed, std::size_t records) {
  std::mt19937 random(seed);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(random); };
  DbaseTableSpec layout;
  layout.level = 4;
  layout.fields = {{"NAME", 'C', 12, 0}, {"QTY", 'N', 7, 0}, {"PRICE", 'N', 10, 3}, {"DUE", 'D', 8, 0}};
  for (std::size_t r = 0; r < records; ++r) {
    RecordSpec record;
    std::string name;
    const int letters = pick(0, 12);
    for (int i = 0; i < letters; ++i) {
      // Six letters in two cases, with about one in four small, make many names that are equal or
      // differ only in case. UPPER(NAME) and the unique tags need such duplicates to be put to the
      // test. A length of 0 gives blank names too.
      name += static_cast<char>(pick(0, 3) == 0 ? 'a' + pick(0, 5) : 'A' + pick(0, 5));
    }
    const std::string qty = std::to_string(pick(-500, 500));
    char price[32];
    std::snprintf(price, sizeof price, "%.3f", pick(-200000, 2000000) / 1000.0);
    char due[16] = "";
    // About one record in 21 keeps an empty date. The day stops at 28, so every other date exists
    // in whatever month is drawn.
    if (pick(0, 20) != 0) {
      std::snprintf(due, sizeof due, "%04d%02d%02d", pick(1900, 2100), pick(1, 12), pick(1, 28));
    }
    // About one price in 31 is left empty. The others lie between -200.000 and 2000.000 and fit
    // the field's 10 characters with 3 decimals.
    record.values = {name, qty, pick(0, 30) == 0 ? "" : price, due};
    record.deleted = pick(0, 9) == 0;
    layout.records.push_back(record);
  }
  // An ASSERT in a helper leaves only the helper. If the write fails the test is marked as failed
  // but runs on, and its next step meets a table that is missing.
  ASSERT_TRUE(WriteDbaseTable(*Env::Default(), path, layout).IsOk());
}

// The fields of a tag are name, expression, FOR clause, descending and unique, in that order. The
// order of the tags matters: tests pick them by position, such as 5 for the unique UQTY and 7 for
// LIVE. Add new ones at the end. The list is built on first use and shared.
const std::vector<IndexTagSpec>& RandomTableTags() {
  static const std::vector<IndexTagSpec> tags = {
      {"NAME", "NAME", ""},
      {"UNAME", "UPPER(NAME)", ""},
      {"QTY", "QTY", ""},
      {"PRICED", "PRICE", "", true},
      {"DUE", "DUE", ""},
      {"UQTY", "STR(QTY,7)", "", false, true},
      {"UPRICED", "PRICE", "", true, true},
      {"LIVE", "DTOS(DUE)+NAME", ".NOT. DELETED()"},
      {"PRICEPOS", "PRICE", "QTY > 0 .AND. .NOT. DELETED()"},
      {"TRIMMED", "TRIM(NAME)+STR(QTY,7)+'|'", ""},
  };
  return tags;
}

TEST(FreshTableTest, CreatedAndRebuiltIndexesOfRandomTablesPassBothCheckers) {
  struct Case {
    std::uint32_t seed;
    std::size_t records;
    std::uint16_t block_bytes;
  };
  // Sizes that give one, two and three levels; 512 and 2048-byte blocks,
  // which the independent checker does not read, are checked by ours.
  const std::vector<Case> cases = {{1, 0, 1024}, {2, 7, 1024}, {3, 3000, 1024},
                                   {4, 4500, 1024}, {5, 2000, 512}, {6, 2500, 2048}};
  Env& env = *Env::Default();
  for (const Case& c : cases) {
    SCOPED_TRACE("seed " + std::to_string(c.seed) + ", block " + std::to_string(c.block_bytes));
    ScratchDir scratch;
    const std::string dbf = scratch.File("FRESH.DBF");
    WriteRandomTable(dbf, c.seed, c.records);
    const Status created = CreateProductionIndex(env, dbf, RandomTableTags(), c.block_bytes);
    ASSERT_TRUE(created.IsOk()) << created.Message();
    for (const auto& [name, expression, unique] :
         std::vector<std::tuple<std::string, std::string, bool>>{{"qty.ndx", "QTY", false},
                                                                 {"due.ndx", "DUE", false},
                                                                 {"name.ndx", "UPPER(NAME)", false},
                                                                 {"uname.ndx", "NAME", true}}) {
      const Status ndx = CreateNdxIndex(env, dbf, name, {"", expression, "", false, unique});
      ASSERT_TRUE(ndx.IsOk()) << ndx.Message();
    }
    // Byte 28 of the table header is the flag for a production index, and creating the .MDX must
    // have set it.
    EXPECT_EQ(ReadBytes(dbf)[28], 1);
    EXPECT_TRUE(Check(dbf).empty()) << Joined(Check(dbf));
    const auto created_tags = MdxSequences(scratch.File("FRESH.MDX"));
    const auto created_qty = NdxSequence(scratch.File("qty.ndx"));

    // Names listed in another letter case than on disk are found all the same.
    const std::string inf =
        "[dbase III+ indexes]\nNDX1=QTY.NDX\nNDX2=due.ndx\nNDX3=NAME.NDX\nNDX4=uname.ndx\n";
    // Replaces the list that creating the .NDX files has built up, to put the changed spelling
    // before the rebuild.
    WriteBytes(scratch.File("FRESH.INF"), std::vector<std::uint8_t>(inf.begin(), inf.end()));
    const Status rebuilt = Rebuild(dbf);
    ASSERT_TRUE(rebuilt.IsOk()) << rebuilt.Message();
    EXPECT_TRUE(Check(dbf).empty()) << Joined(Check(dbf));
    // Creating and rebuilding must agree on each tag and each entry. The same holds for the .NDX
    // on the next line.
    EXPECT_EQ(MdxSequences(scratch.File("FRESH.MDX")), created_tags);
    EXPECT_EQ(NdxSequence(scratch.File("qty.ndx")), created_qty);
    if (c.block_bytes == 1024) {
      const auto judge = IndependentCheck({dbf, scratch.File("FRESH.MDX"), scratch.File("qty.ndx"),
                                           scratch.File("due.ndx"), scratch.File("name.ndx"),
                                           scratch.File("uname.ndx")});
      if (judge.exit_code != -2) {
        EXPECT_EQ(judge.exit_code, 0) << Joined(judge.lines);
      }
    }
    // The keys of each tag, counted independently of the tree code.
    const auto tags = MdxSequences(scratch.File("FRESH.MDX"));
    ASSERT_EQ(tags.size(), RandomTableTags().size());
    // An empty table would fail the comparisons with "less than" below, as no count is under zero.
    // For the others the LIVE line needs at least one deleted record; with 7 records that hangs on
    // the seed, so a change of seed or size for the small case can fail here.
    if (c.records > 0) {
      EXPECT_EQ(tags[0].second.size(), c.records);
      EXPECT_LT(tags[5].second.size(), 1002u);   // unique STR(QTY,7): at most 1001 keys
      EXPECT_LT(tags[7].second.size(), c.records);  // FOR drops the deleted ones
    }
  }
}

TEST(FreshTableTest, AnMdxOfFortySevenTagsIsRebuiltAndPacked) {
  // As many tags as the tag table holds: sixteen key expressions, each
  // plain, descending and unique, one in five with a FOR clause.
  const std::vector<std::string> expressions = {
      "NAME",           "UPPER(NAME)",          "LOWER(NAME)",    "QTY",
      "PRICE",          "DUE",                  "DTOS(DUE)+NAME", "STR(QTY,7)+NAME",
      "NAME+STR(PRICE,10,3)", "TRIM(NAME)+'|'", "LEFT(NAME,3)",   "RIGHT(NAME,4)",
      "SUBSTR(NAME,2,5)", "QTY*2+PRICE",        "STR(QTY,7)",     "IIF(QTY>0,'P','N')+NAME"};
  std::vector<IndexTagSpec> tags;
  // Sixteen expressions in three rounds would give 48 tags, and the loop stops at the limit of 47.
  // Dividing i by 16 gives the round: 0 plain, 1 descending, 2 unique. The last expression
  // therefore has no unique variant.
  for (std::size_t i = 0; tags.size() < kMdxMaxTags; ++i) {
    IndexTagSpec tag;
    // The names run from T10 to T56, so they differ from each other and have the same length.
    tag.name = "T" + std::to_string(tags.size() + 10);
    tag.expression = expressions[i % expressions.size()];
    tag.descending = i / expressions.size() == 1;
    tag.unique = i / expressions.size() == 2;
    // Takes i = 4, 9, 14 and so on. Even ones get the clause on deletion, odd ones the clause on
    // QTY, so both kinds are spread over the three rounds.
    if (i % 5 == 4) tag.filter = i % 2 == 0 ? ".NOT. DELETED()" : "QTY > 0";
    tags.push_back(tag);
  }
  ASSERT_EQ(tags.size(), 47u);
  Env& env = *Env::Default();
  ScratchDir scratch;
  const std::string dbf = scratch.File("MANY.DBF");
  const std::string mdx = scratch.File("MANY.MDX");
  WriteRandomTable(dbf, 47, 600);
  const Status created = CreateProductionIndex(env, dbf, tags);
  ASSERT_TRUE(created.IsOk()) << created.Message();
  const auto created_tags = MdxSequences(mdx);
  ASSERT_EQ(created_tags.size(), 47u);
  // The vector ReadBytes returns lives until the end of the full expression, so reading through
  // its data() here is sound.
  EXPECT_EQ(GetLe16(ReadBytes(mdx).data() + kMdxTagsInUseOffset), 47);

  const Status rebuilt = Rebuild(dbf);
  ASSERT_TRUE(rebuilt.IsOk()) << rebuilt.Message();
  EXPECT_EQ(MdxSequences(mdx), created_tags);
  EXPECT_TRUE(Check(dbf).empty()) << Joined(Check(dbf));
  auto judge = IndependentCheck({dbf});
  if (judge.exit_code != -2) {
    EXPECT_EQ(judge.exit_code, 0) << Joined(judge.lines);
  }

  {
    // The braces close the table before its files are read below, so the test sees what packing
    // left on disk.
    LockedTable table = OpenTable(dbf);
    const Status packed = dbase::PackTable(env, table, true);
    ASSERT_TRUE(packed.IsOk()) << packed.Message();
  }
  const std::uint32_t live = GetLe32(ReadBytes(dbf).data() + kRecordCountOffset);
  // Some records must have gone, or the comparison of tag sizes after packing would prove nothing.
  ASSERT_LT(live, 600u);
  const auto packed_tags = MdxSequences(mdx);
  ASSERT_EQ(packed_tags.size(), 47u);
  for (std::size_t t = 0; t < packed_tags.size(); ++t) {
    SCOPED_TRACE(packed_tags[t].first);
    // Only the descriptions can be compared with those from before: packing drops records and
    // renumbers the rest, so the entries themselves are bound to change.
    EXPECT_EQ(packed_tags[t].first, created_tags[t].first);
    // Plain and descending tags without FOR clause key every live record.
    if (!tags[t].unique && tags[t].filter.empty()) {
      EXPECT_EQ(packed_tags[t].second.size(), live);
    }
  }
  EXPECT_TRUE(Check(dbf).empty()) << Joined(Check(dbf));
  judge = IndependentCheck({dbf});
  if (judge.exit_code != -2) {
    EXPECT_EQ(judge.exit_code, 0) << Joined(judge.lines);
    EXPECT_EQ(judge.lines.size(), 49u) << Joined(judge.lines);  // table, file, 47 tags
  }
}

// The order in which a directory hands out its entries is not specified. The names are sorted so
// that two listings can be compared as they are.
std::vector<std::string> Listing(const ScratchDir& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.Path())) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(DamagedIndexTest, CheckFindsTheFaultAndRebuildRepairsIt) {
  const std::string dir = FixtureDir("generated");
  if (dir.empty()) GTEST_SKIP() << "no fixtures";
  struct Damage {
    std::string what;
    std::string expected;  // text a finding must contain
    std::function<void(std::vector<std::uint8_t>&)> apply;
  };
  // T0.MDX: UNAME's first leaf is at page 6 (entries of 16 bytes from
  // offset 8), AMT's root at page 46, LIVE (FOR clause) has its first leaf at 30.
  const std::size_t uname_leaf = 6 * 512;
  // The offsets are those of this one fixture, so a new T0.MDX needs new ones. Each damage touches
  // the trees or their entries and not the tag definitions. That is what lets the rebuild below
  // put the index right from the table's data.
  const std::vector<Damage> damages = {
      {"two record numbers swapped", "UNAME",
       [&](auto& b) {
         // Swaps the record numbers of the first two entries and leaves their keys. The keys are
         // still in order, so only a comparison with the table's data can show that they now
         // belong to the wrong records.
         std::swap_ranges(b.begin() + uname_leaf + 8, b.begin() + uname_leaf + 12,
                          b.begin() + uname_leaf + 24);
       }},
      {"a key changed", "the data gives the key",
       [&](auto& b) { b[uname_leaf + 8 + 16 * 3 + 4] = 'Z'; }},
      {"a child page outside the file", "outside the file",
       [&](auto& b) { PutLe32(b.data() + 46 * 512 + 8, 0x00FFFFFF); }},
      {"a child page pointing at its own node", "reached twice",
       [&](auto& b) { PutLe32(b.data() + 46 * 512 + 8, 46); }},
      {"a record indexed twice, another not at all", "have no entry",
       [&](auto& b) { std::copy_n(b.begin() + uname_leaf + 8, 4, b.begin() + uname_leaf + 24); }},
      {"a deleted record in the FOR tag", "FOR clause excludes it",
       [&](auto& b) { PutLe32(b.data() + 30 * 512 + 8, 4); }},
      {"a key count too large", "keys, at most",
       [&](auto& b) { PutLe32(b.data() + uname_leaf, 5000); }},
  };
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.what);
    ScratchDir scratch;
    CopyInto(dir, {"T0.DBF", "T0.MDX"}, scratch);
    const std::string mdx = scratch.File("T0.MDX");
    std::vector<std::uint8_t> bytes = ReadBytes(mdx);
    damage.apply(bytes);
    WriteBytes(mdx, bytes);

    const std::vector<std::string> findings = Check(scratch.File("T0.DBF"));
    ASSERT_FALSE(findings.empty());
    EXPECT_NE(Joined(findings).find(damage.expected), std::string::npos) << Joined(findings);
    EXPECT_EQ(ReadBytes(mdx), bytes);  // checking changes nothing
    {
      // Sorting through a scratch file, beside the table or, when its
      // directory is read-only, elsewhere, finds the same and leaves nothing.
      const std::vector<std::string> files = Listing(scratch);
      // A limit of 256 bytes for the sort makes it spill to a scratch file even for this small
      // table. The findings must be the same, in the same order, as those of the sort in memory.
      const EngineOptions small = testing::SortMemoryOf(256);
      EXPECT_EQ(Check(scratch.File("T0.DBF"), small), findings);
      // Without write permission no file can be made in the table's directory, so the scratch file
      // has to go elsewhere. Only the directory changes; the files in it can still be opened for
      // writing.
      fs::permissions(scratch.Path(), fs::perms::owner_write | fs::perms::group_write |
                                          fs::perms::others_write,
                      fs::perm_options::remove);
      EXPECT_EQ(Check(scratch.File("T0.DBF"), small), findings);
      // Given back before the rebuild, which writes to this directory, and before the scratch
      // directory has to be removed.
      fs::permissions(scratch.Path(), fs::perms::owner_write, fs::perm_options::add);
      EXPECT_EQ(Listing(scratch), files);
      EXPECT_EQ(ReadBytes(mdx), bytes);
    }

    const Status rebuilt = Rebuild(scratch.File("T0.DBF"));
    ASSERT_TRUE(rebuilt.IsOk()) << rebuilt.Message();
    EXPECT_TRUE(Check(scratch.File("T0.DBF")).empty()) << Joined(Check(scratch.File("T0.DBF")));
    const auto judge = IndependentCheck({scratch.File("T0.DBF")});
    if (judge.exit_code != -2) {
      EXPECT_EQ(judge.exit_code, 0) << Joined(judge.lines);
    }
  }
}

// A header that counts far more records than the file holds is that one
// fault: the index entries are judged against the records present, and the
// check never sizes its tables by the damaged count.
TEST(DamagedTableTest, CheckJudgesTheIndexesByTheRecordsPresent) {
  Env& env = *Env::Default();
  ScratchDir scratch;
  const std::string dbf = scratch.File("COUNT.DBF");
  WriteRandomTable(dbf, 11, 50);
  ASSERT_TRUE(CreateProductionIndex(env, dbf, RandomTableTags(), 1024).IsOk());
  ASSERT_TRUE(CreateNdxIndex(env, dbf, "qty.ndx", {"", "QTY", "", false, false}).IsOk());
  // A table without findings to start from, so that the finding below can only come from the
  // changed count.
  ASSERT_TRUE(Check(dbf).empty());
  // The largest count, the first one with the top bit set, and one record more than there is. The
  // last shows that being off by a single record is noticed as well.
  for (const std::uint32_t count : {0xFFFFFFFFu, 0x80000000u, 51u}) {
    SCOPED_TRACE("header count " + std::to_string(count));
    std::vector<std::uint8_t> bytes = ReadBytes(dbf);
    // The record count is at byte 4 of the header. Each round overwrites the count of the round
    // before, and the rest of the file stays the same throughout.
    PutLe32(bytes.data() + 4, count);
    WriteBytes(dbf, bytes);
    const std::vector<std::string> findings = Check(dbf);
    // One finding and no more: the entries of the .MDX and the .NDX still match the 50 records
    // present, so they must not be reported too.
    ASSERT_EQ(findings.size(), 1u) << Joined(findings);
    EXPECT_NE(findings[0].find("the header counts " + std::to_string(count) +
                               " records, the file holds 50"),
              std::string::npos)
        << findings[0];
    EXPECT_EQ(ReadBytes(dbf), bytes);
  }
}

// Bytes after the records' end mark are left over and only noted; bytes
// past the count that are records, or no end mark, still disagree with it.
TEST(DamagedTableTest, BytesAfterTheEndMarkAreANoteAndRecordsPastTheCountAFault) {
  Env& env = *Env::Default();
  struct Case {
    const char* name;
    std::vector<std::uint8_t> tail;  // after the records (the writer's end mark dropped)
    bool clean;
  };
  // A blank in the first byte of a record marks it as not deleted. In the tails it makes the
  // leftover bytes look like the start of a live record, which must not matter behind an end mark.
  const std::uint8_t live = ' ';
  // In the third case an end mark does occur, but only after three other bytes. It counts where
  // the records stop, or behind a zero byte there as in the second case, and not further on.
  const std::vector<Case> cases = {
      {"end mark, then old bytes", {0x1A, live, 'o', 'l', 'd', live, 'x'}, true},
      {"zero byte, end mark, then old bytes", {0x00, 0x1A, live, 'o', 'l', 'd'}, true},
      {"old bytes without an end mark", {'o', 'l', 'd', 0x1A, 'x', 'y'}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir scratch;
    const std::string dbf = scratch.File("TAIL.DBF");
    WriteRandomTable(dbf, 5, 20);
    ASSERT_TRUE(CreateNdxIndex(env, dbf, "qty.ndx", {"", "QTY", "", false, false}).IsOk());
    std::vector<std::uint8_t> bytes = ReadBytes(dbf);
    // Takes off the end mark the writer put behind the last record, so that the tail starts
    // directly after the records.
    bytes.pop_back();
    bytes.insert(bytes.end(), c.tail.begin(), c.tail.end());
    WriteBytes(dbf, bytes);
    // Calls CheckTable itself because a note comes with an OK status and one finding, a
    // combination the Check helper reports as a failure.
    LockedTable table = OpenTable(dbf);
    std::vector<std::string> findings;
    const Status status = dbase::CheckTable(env, table, &findings);
    EXPECT_EQ(status.IsOk(), c.clean) << status.Message();
    ASSERT_EQ(findings.size(), 1u) << Joined(findings);
    EXPECT_NE(findings[0].find(c.clean ? "left over from an earlier state of the file"
                                       : "the header counts 20 records, the file holds 20 and"),
              std::string::npos)
        << findings[0];
  }
  // A record appended past the count is the table's: the count is wrong.
  ScratchDir scratch;
  const std::string dbf = scratch.File("PAST.DBF");
  WriteRandomTable(dbf, 5, 20);
  std::vector<std::uint8_t> bytes = ReadBytes(dbf);
  // 20 records are in the file and the header now says 19, so the last record takes the place
  // where the end mark should be. That is a fault and not a leftover.
  PutLe32(bytes.data() + 4, 19);
  WriteBytes(dbf, bytes);
  LockedTable table = OpenTable(dbf);
  std::vector<std::string> findings;
  EXPECT_FALSE(dbase::CheckTable(env, table, &findings).IsOk());
}

TEST(RefusedRebuildTest, NothingChangesWhenAnIndexCannotBeRebuilt) {
  const std::string dir = FixtureDir("generated");
  if (dir.empty()) GTEST_SKIP() << "no fixtures";
  struct Case {
    std::string what;
    ResultCode code;
    std::vector<std::string> detail_parts;
    std::function<void(const ScratchDir&)> prepare;
  };
  // Overwrites a text field inside a tag header and leaves the rest of the file alone.
  auto patch_mdx = [](const ScratchDir& d, std::size_t at, const std::string& text) {
    std::vector<std::uint8_t> b = ReadBytes(d.File("T0.MDX"));
    // Copies the terminating zero as well. Without it the tail of a longer old expression would
    // stay joined to the new text.
    std::memcpy(b.data() + at, text.data(), text.size() + 1);
    WriteBytes(d.File("T0.MDX"), b);
  };
  // The tag headers of T0.MDX patched here are at page 4 for UNAME, 8 for AMT and 28 for LIVE. The
  // detail parts make sure that a refusal names the file or tag and the reason, so that a user can
  // find the index at fault.
  const std::vector<Case> cases = {
      {"unsupported key expression", kUnsupportedExpression, {"UNAME", "SOUNDEX(NAME)"},
       [&](const ScratchDir& d) { patch_mdx(d, 4 * 512 + kMdxTagExpressionOffset, "SOUNDEX(NAME)"); }},
      {"unsupported FOR clause", kUnsupportedExpression, {"LIVE", "RECNO() > 3"},
       [&](const ScratchDir& d) { patch_mdx(d, 28 * 512 + kMdxTagFilterOffset, "RECNO() > 3"); }},
      {"key type that does not fit the expression", kUnsupportedExpression, {"AMT"},
       [&](const ScratchDir& d) { patch_mdx(d, 8 * 512 + kMdxTagExpressionOffset, "NAME"); }},
      {"missing production index", kFileNotFound, {"T0.MDX"},
       [](const ScratchDir& d) { fs::remove(d.File("T0.MDX")); }},
      {"missing .NDX listed in the .INF", kFileNotFound, {"GONE.NDX"},
       [](const ScratchDir& d) {
         const std::string inf = "[dBASE III+ Indexes]\nNDX1=GONE.NDX\n";
         WriteBytes(d.File("T0.INF"), std::vector<std::uint8_t>(inf.begin(), inf.end()));
       }},
      {"truncated .MDX", kCorruptIndex, {"T0.MDX", "offset"},
       [](const ScratchDir& d) { fs::resize_file(d.File("T0.MDX"), 1500); }},
      {"tag header outside the file", kCorruptIndex, {"T0.MDX", "offset 576", "AMT"},
       [](const ScratchDir& d) {
         std::vector<std::uint8_t> b = ReadBytes(d.File("T0.MDX"));
         // Changes the header page of the second tag, AMT, whose table entry is 32 bytes after the
         // first. Page 99999 would start beyond 51 million bytes. The expected "offset 576" is the
         // place of this changed number, not the place it points to.
         PutLe32(b.data() + kMdxTagTableOffset + 32, 99999);
         WriteBytes(d.File("T0.MDX"), b);
       }},
      {"entry length too short for the key", kCorruptIndex, {"T0.MDX", "entry length"},
       [](const ScratchDir& d) {
         std::vector<std::uint8_t> b = ReadBytes(d.File("T0.MDX"));
         // An entry needs 4 bytes for the record number and then the key. With a length of 6 only
         // two bytes would be left for a key of 12, so entries would overlap.
         PutLe16(b.data() + 4 * 512 + kMdxTagItemLengthOffset, 6);
         WriteBytes(d.File("T0.MDX"), b);
       }},
      {"too many tags", kCorruptIndex, {"tags do not fit"},
       [](const ScratchDir& d) {
         std::vector<std::uint8_t> b = ReadBytes(d.File("T0.MDX"));
         // 300 tags are far more than the 47 the tag table holds. Trusting the count would mean
         // reading tag entries from bytes that are none.
         PutLe16(b.data() + kMdxTagsInUseOffset, 300);
         WriteBytes(d.File("T0.MDX"), b);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir scratch;
    CopyInto(dir, {"T0.DBF", "T0.MDX"}, scratch);
    c.prepare(scratch);
    // Taken after prepare, so that the comparison covers only what the rebuild itself does to the
    // directory, including any file it might leave behind.
    const auto listing = Listing(scratch);
    const auto mdx_before = ReadBytes(scratch.File("T0.MDX"));
    const Status rebuilt = Rebuild(scratch.File("T0.DBF"));
    EXPECT_EQ(rebuilt.Code(), c.code) << rebuilt.Message();
    for (const auto& part : c.detail_parts) {
      EXPECT_NE(rebuilt.Detail().find(part), std::string::npos) << rebuilt.Detail();
    }
    EXPECT_EQ(Listing(scratch), listing);
    EXPECT_EQ(ReadBytes(scratch.File("T0.MDX")), mdx_before);
    // What a rebuild refuses must also be reported by a check. Neither may pass over an index it
    // cannot read.
    EXPECT_FALSE(Check(scratch.File("T0.DBF")).empty());
  }
}

TEST(BadBytesTest, RandomDamageNeverCrashesAndRebuildsCheckClean) {
  const std::string dir = FixtureDir("generated");
  if (dir.empty()) GTEST_SKIP() << "no fixtures";
  ScratchDir source;
  CopyInto(dir, {"T0.DBF", "T0.MDX"}, source);
  // Kept in memory and copied afresh for each round, so that the damage of one round does not add
  // to that of the next.
  const std::vector<std::uint8_t> original = ReadBytes(source.File("T0.MDX"));
  std::mt19937 random(20240601);
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ScratchDir scratch;
    CopyInto(source.Path(), {"T0.DBF"}, scratch);
    std::vector<std::uint8_t> bytes = original;
    // Between 1 and 8 bytes are changed, in turn from round to round.
    const int flips = 1 + round % 8;
    for (int i = 0; i < flips; ++i) {
      // Aim at the header, the tag headers and the first nodes, where a
      // wrong byte matters most.
      const std::size_t at = std::uniform_int_distribution<std::size_t>(0, 40 * 512)(random);
      bytes[at] = static_cast<std::uint8_t>(random());
    }
    // Rounds 9, 19 and so on up to 59 also cut the file at a random length, which may be 0, after
    // the bytes have been changed.
    if (round % 10 == 9) bytes.resize(std::uniform_int_distribution<std::size_t>(0, bytes.size())(random));
    WriteBytes(scratch.File("T0.MDX"), bytes);
    // The findings are not looked at, since a changed byte may lie where it does no harm. The call
    // still matters: it must return, and the helper expects status and findings to agree.
    Check(scratch.File("T0.DBF"));
    EXPECT_EQ(ReadBytes(scratch.File("T0.MDX")), bytes);
    const Status rebuilt = Rebuild(scratch.File("T0.DBF"));
    // Two outcomes are allowed. Either the rebuild succeeds and the check then finds nothing, or
    // it is refused with one of two codes and the damaged file is still there byte for byte.
    if (rebuilt.IsOk()) {
      EXPECT_TRUE(Check(scratch.File("T0.DBF")).empty()) << Joined(Check(scratch.File("T0.DBF")));
    } else {
      EXPECT_TRUE(rebuilt.Code() == kCorruptIndex || rebuilt.Code() == kUnsupportedExpression)
          << rebuilt.Message();
      EXPECT_EQ(ReadBytes(scratch.File("T0.MDX")), bytes);
    }
  }
}

TEST(ListIndexTagsTest, DescribesEveryTagWithItsOptions) {
  const std::string dir = FixtureDir("generated");
  if (dir.empty()) GTEST_SKIP() << "no fixtures";
  ScratchDir scratch;
  CopyInto(dir, {"T0.DBF", "T0.MDX"}, scratch);
  auto file = Env::Default()->Open(scratch.File("T0.DBF"), OpenMode::kRead);
  ASSERT_TRUE(file.IsOk());
  // Listing takes two inputs, the description Probe reads from the table file and the family of
  // files around it, so both are fetched first.
  auto description = DbaseDriver()->Probe(*file.Value());
  ASSERT_TRUE(description.IsOk());
  auto family = LoadFamily(*Env::Default(), scratch.File("T0.DBF"));
  ASSERT_TRUE(family.IsOk()) << family.status().Message();
  auto list = ListIndexTags(*Env::Default(), description.Value(), family.Value());
  ASSERT_TRUE(list.IsOk()) << list.status().Message();
  // One index file, as T0 has its .MDX and no .NDX beside it.
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front().path, scratch.File("T0.MDX"));
  // The tags come in the order of the file's tag table. The text is name and expression, then
  // DESCENDING, UNIQUE or the FOR clause where the tag has one.
  EXPECT_EQ(list->front().tags,
            (std::vector<std::string>{"UNAME: UPPER(NAME)", "AMT: AMT", "BDATE: BDATE",
                                      "CITYNAME: CITY+NAME", "AMTDESC: AMT DESCENDING",
                                      "UCITY: CITY UNIQUE",
                                      "LIVE: DTOS(BDATE)+STR(AMT,8,2) FOR .NOT. DELETED()"}));
}

std::string TextOf(const std::string& path) {
  const std::vector<std::uint8_t> bytes = ReadBytes(path);
  return std::string(bytes.begin(), bytes.end());
}

TEST(CreateIndexTest, WritesTheTagsAsGivenAndListsEachNdxInTheInf) {
  ScratchDir scratch;
  const std::string dbf = scratch.File("stock.dbf");
  WriteRandomTable(dbf, 11, 400);
  // An .INF with another section: it stays, and the entries join their own.
  const std::string inf = "[Other]\r\nKEEP=1\r\n";
  WriteBytes(scratch.File("STOCK.INF"), std::vector<std::uint8_t>(inf.begin(), inf.end()));
  Env& env = *Env::Default();
  // The first name is in small letters on purpose: the listing below expects it as NAME, so names
  // are put in capitals when the tag is written.
  const std::vector<IndexTagSpec> tags = {{"name", "NAME", ""},
                                          {"LIVEQTY", "STR(QTY,7)+NAME", ".NOT. DELETED()"},
                                          {"PRICED", "PRICE", "", true},
                                          {"UQTY", "QTY", "", false, true}};
  Status status = CreateProductionIndex(env, dbf, tags);
  ASSERT_TRUE(status.IsOk()) << status.Message();
  status = CreateNdxIndex(env, dbf, "QTY.NDX", {"", "QTY", "", false, false});
  ASSERT_TRUE(status.IsOk()) << status.Message();
  status = CreateNdxIndex(env, dbf, "due.ndx", {"", "DUE", "", false, true});
  ASSERT_TRUE(status.IsOk()) << status.Message();

  // The index section goes behind the foreign one, and the two indexes are numbered in the order
  // they were created, with the names spelled as they were passed in.
  EXPECT_EQ(TextOf(scratch.File("STOCK.INF")),
            "[Other]\r\nKEEP=1\r\n[dbase III+ indexes]\r\nNDX1=QTY.NDX\r\nNDX2=due.ndx\r\n");
  // Capitals sort before small letters, hence this order. There is a single .INF: STOCK.INF was
  // taken as the one for stock.dbf although the case differs. The new .MDX takes the table's name
  // as it is spelled.
  EXPECT_EQ(Listing(scratch), (std::vector<std::string>{"QTY.NDX", "STOCK.INF", "due.ndx",
                                                        "stock.MDX", "stock.dbf"}));
  auto file = env.Open(dbf, OpenMode::kRead);
  ASSERT_TRUE(file.IsOk());
  auto description = DbaseDriver()->Probe(*file.Value());
  ASSERT_TRUE(description.IsOk());
  EXPECT_TRUE(description->has_production_index);
  auto family = LoadFamily(env, dbf);
  ASSERT_TRUE(family.IsOk()) << family.status().Message();
  auto list = ListIndexTags(env, description.Value(), family.Value());
  ASSERT_TRUE(list.IsOk()) << list.status().Message();
  // The production index comes first, then the two .NDX files in the order of the .INF.
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ(list.Value()[0].tags,
            (std::vector<std::string>{"NAME: NAME", "LIVEQTY: STR(QTY,7)+NAME FOR .NOT. DELETED()",
                                      "PRICED: PRICE DESCENDING", "UQTY: QTY UNIQUE"}));
  EXPECT_EQ(list.Value()[1].tags, (std::vector<std::string>{"QTY: QTY"}));
  // An .NDX has no tag name of its own, so the listing uses the file name without its extension,
  // in the case it has on disk.
  EXPECT_EQ(list.Value()[2].tags, (std::vector<std::string>{"due: DUE UNIQUE"}));
  EXPECT_TRUE(Check(dbf).empty()) << Joined(Check(dbf));
  const auto judge = IndependentCheck(
      {dbf, scratch.File("stock.MDX"), scratch.File("QTY.NDX"), scratch.File("due.ndx")});
  if (judge.exit_code != -2) {
    EXPECT_EQ(judge.exit_code, 0) << Joined(judge.lines);
  }
}

TEST(CreateIndexTest, RefusalsChangeNothing) {
  struct Case {
    std::string what;
    ResultCode code;
    std::vector<std::string> detail_parts;
    std::function<Status(const ScratchDir&)> run;
    std::string existing = "";  // a file there before the call
  };
  Env& env = *Env::Default();
  // Makes the function a case will run later. Tags and block size are captured by value, as the
  // parameters are gone by the time the case runs; env lives for the whole test and may be held by
  // reference.
  const auto mdx = [&](std::vector<IndexTagSpec> tags, std::uint16_t block = 1024) {
    return [&env, tags, block](const ScratchDir& d) {
      return CreateProductionIndex(env, d.File("T.DBF"), tags, block);
    };
  };
  const auto ndx = [&](std::string name, IndexTagSpec layout) {
    return [&env, name, layout](const ScratchDir& d) {
      return CreateNdxIndex(env, d.File("T.DBF"), name, layout);
    };
  };
  const IndexTagSpec good = {"QTY", "QTY", ""};
  // The 48 tags are copies of one tag, yet the count is what must be reported, so it is judged
  // before the repeated name. The existing files are in small letters while the new ones would be
  // in capitals: they count as the same file even where the file system tells them apart.
  const std::vector<Case> cases = {
      {"unknown function", kUnsupportedExpression, {"T.MDX tag SOUNDS", "SOUNDEX(NAME)"},
       mdx({good, {"SOUNDS", "SOUNDEX(NAME)", ""}})},
      {"unknown field in a FOR clause", kUnsupportedExpression, {"T.MDX tag LIVE", "FOR", "GONE"},
       mdx({{"LIVE", "NAME", "GONE > 1"}})},
      {"FOR clause that is not logical", kUnsupportedExpression, {"LIVE", "not logical"},
       mdx({{"LIVE", "NAME", "QTY"}})},
      {"logical key", kUnsupportedExpression, {"FLAG", "QTY > 1"}, mdx({{"FLAG", "QTY > 1", ""}})},
      {"bad tag name", kInvalidParameter, {"1QTY"}, mdx({{"1QTY", "QTY", ""}})},
      {"tag name too long", kInvalidParameter, {"ELEVENCHARS"}, mdx({{"ELEVENCHARS", "QTY", ""}})},
      {"tag name twice", kInvalidParameter, {"QTY"}, mdx({good, {"qty", "NAME", ""}})},
      {"no tags", kInvalidParameter, {"0 tags"}, mdx({})},
      {"more tags than the tag table holds", kInvalidParameter, {"48 tags"},
       mdx(std::vector<IndexTagSpec>(48, good))},
      {"block size", kInvalidParameter, {"1000"}, mdx({good}, 1000)},
      {"existing .MDX", kTableExists, {"t.mdx"}, mdx({good}), "t.mdx"},
      {"existing .NDX", kTableExists, {"qty.ndx"}, ndx("QTY.NDX", good), "qty.ndx"},
      {"bad .NDX expression", kUnsupportedExpression, {"QTY.NDX", "QTY+"},
       ndx("QTY.NDX", {"", "QTY+", ""})},
      {".NDX with a FOR clause", kInvalidParameter, {"FOR"},
       ndx("QTY.NDX", {"", "QTY", ".NOT. DELETED()"})},
      {".NDX descending", kInvalidParameter, {"descending"}, ndx("QTY.NDX", {"", "QTY", "", true})},
      {"not an .NDX name", kInvalidParameter, {"QTY.IDX"}, ndx("QTY.IDX", good)},
      {"a path for a name", kInvalidParameter, {"../QTY.NDX"}, ndx("../QTY.NDX", good)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir scratch;
    WriteRandomTable(scratch.File("T.DBF"), 21, 50);
    const std::string inf = "[dBASE III+ Indexes]\nNDX1=OLD.NDX\n";
    WriteBytes(scratch.File("T.INF"), std::vector<std::uint8_t>(inf.begin(), inf.end()));
    // An index the .INF lists but that is missing is created; the list stays.
    ASSERT_TRUE(CreateNdxIndex(env, scratch.File("T.DBF"), "OLD.NDX", {"", "NAME", ""}).IsOk());
    EXPECT_EQ(TextOf(scratch.File("T.INF")), inf);
    if (!c.existing.empty()) {
      WriteBytes(scratch.File(c.existing), std::vector<std::uint8_t>(2048, 0));
    }
    // Taken last, after the table, the list, OLD.NDX and any existing file are in place, so each
    // difference found later comes from the refused call.
    const auto before = Snapshot(scratch.Path());
    const Status status = c.run(scratch);
    EXPECT_EQ(status.Code(), c.code) << status.Message();
    for (const auto& part : c.detail_parts) {
      EXPECT_NE(status.Detail().find(part), std::string::npos) << status.Detail();
    }
    // The snapshot holds names and contents, so this covers changed bytes in the table or the list
    // as well as a new or missing file.
    EXPECT_EQ(Snapshot(scratch.Path()), before);
  }
}

TEST(CreateIndexTest, AFailureAtAnyStepLeavesTheTableAsItWasOrIndexed) {
  struct Operation {
    std::string what;
    // The first name is the index itself, and the test depends on that: its presence decides
    // whether a folder is read as unchanged or as indexed.
    std::vector<std::string> made;  // the files a finished operation adds
    int production_flag;            // header byte 28 once it is done
    std::function<Status(Env&, const std::string&)> run;
  };
  const std::vector<Operation> operations = {
      {"production index", {"T.MDX"}, 1,
       [](Env& env, const std::string& dbf) {
         return CreateProductionIndex(env, dbf, {{"NAME", "UPPER(NAME)", ""}, {"QTY", "QTY", ""}});
       }},
      {".NDX", {"QTY.NDX", "T.INF"}, 0,
       [](Env& env, const std::string& dbf) {
         return CreateNdxIndex(env, dbf, "QTY.NDX", {"", "QTY", ""});
       }},
  };
  for (const Operation& op : operations) {
    SCOPED_TRACE(op.what);
    ScratchDir golden;
    WriteRandomTable(golden.File("T.DBF"), 31, 500);
    // The sweep runs the change again and again with a failure at another step. After reopening,
    // the folder must read like the state before or the state after, with nothing in between.
    testing::FaultSweep sweep;
    sweep.prepare = [&](const std::string& dir) {
      fs::copy_file(golden.File("T.DBF"), dir + "/T.DBF");
    };
    // The change must go through the Env it is handed, since that is where the failures are
    // brought in. Using Env::Default() here would let every step succeed.
    sweep.change = [&op](Env& env, const std::string& dir) { return op.run(env, dir + "/T.DBF"); };
    // The next exclusive open finishes or undoes the change.
    sweep.reopen = [](const std::string& dir) {
      return LockTableExclusive(*Env::Default(), dir + "/T.DBF").status();
    };
    // Before: every file but hidden ones, byte for byte. Once indexed: which
    // of the files the operation adds are there, the header's flag of a
    // production index, and what the check finds.
    sweep.read = [&op](const std::string& dir) {
      testing::FolderSnapshot reading;
      // If only T.INF were left behind without its QTY.NDX, the folder would be read by this
      // branch. The extra file would then show up as a difference from the state before.
      if (!fs::exists(dir + "/" + op.made.front())) {
        for (const auto& [name, bytes] : Snapshot(dir)) {
          if (name.front() != '.') reading[name] = bytes;
        }
        return reading;
      }
      for (const std::string& name : op.made) {
        reading[name] = fs::exists(dir + "/" + name) ? "there" : "missing";
      }
      reading["production index flag"] = std::to_string(ReadBytes(dir + "/T.DBF")[28]);
      reading["findings"] = Joined(Check(dir + "/T.DBF"));
      return reading;
    };
    const testing::SweepResult result = testing::RunFaultSweep(sweep);
    // Guards against a sweep that stops almost at once and therefore passes without having tried
    // the steps of the change.
    EXPECT_GT(result.steps, 3u);
    EXPECT_EQ(result.before, Snapshot(golden.Path()));
    testing::FolderSnapshot indexed;
    for (const std::string& name : op.made) indexed[name] = "there";
    indexed["production index flag"] = std::to_string(op.production_flag);
    // An empty text means that the check had no findings, for the created index and the table
    // together.
    indexed["findings"] = "";
    EXPECT_EQ(result.after, indexed);
  }
}

// The sorted pairs of each format, as KeyList sorts them in memory and as
// KeySorter merges them from runs in a scratch file.
TEST(KeySorterTest, SpilledRunsHandOutWhatKeyListSorts) {
  struct Case {
    const char* what;
    KeyFormat format;
  };
  const std::vector<Case> cases = {
      {"character", {IndexFileKind::kMdx, 'C', 6}},
      {"character, descending, unique", {IndexFileKind::kMdx, 'C', 6, true, true}},
      {"numeric, unique", {IndexFileKind::kMdx, 'N', 12, false, true}},
      {"date, descending", {IndexFileKind::kMdx, 'D', 8, true}},
      {"numeric .NDX", {IndexFileKind::kNdx, 'N', 8}},
  };
  // 2048 bytes hold only a small part of 4000 keys, so the sorter has to write runs out and merge
  // them.
  const EngineOptions small = testing::SortMemoryOf(2048);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir scratch;
    std::mt19937 random(3);
    KeyList list(c.format);
    KeySorter sorter(c.format, *Env::Default(), scratch.Path(), 4000, small);
    std::vector<std::uint8_t> sort_form(c.format.SortWidth());
    for (std::uint32_t record = 1; record <= 4000; ++record) {
      KeyValue value;
      if (c.format.type == 'C') {
        // One to six copies of one of four letters make just 24 different texts, so equal keys are
        // frequent. The compiler may draw the two random numbers in either order; that does no
        // harm, as the same value goes to both sorters.
        value.text = std::string(1 + random() % 6, static_cast<char>('A' + random() % 4));
      } else {
        value.type = c.format.type == 'D' ? KeyValueType::kDate : KeyValueType::kNumeric;
        // Whole numbers from -350 to 349, at most 700 different ones among 4000 records, so the
        // unique case has many duplicates to drop.
        value.number = static_cast<double>(random() % 700) - 350;
      }
      SortFormFromValue(c.format, value, sort_form.data());
      list.Add(sort_form.data(), record);
      ASSERT_TRUE(sorter.Add(sort_form.data(), record).IsOk());
    }
    list.Sort();
    // Finish has to come before Size and Next, like Sort for the list: only then are the pairs in
    // their final order and the duplicates of a unique index gone.
    ASSERT_TRUE(sorter.Finish().IsOk());
    // Makes sure that the test does what its name says. If the sort fitted in memory, or in a few
    // runs, the merge would hardly be tried.
    EXPECT_GT(sorter.SpilledRuns(), 10u);
    // The directory looks empty even while the sorter still has its pairs to hand out, so the
    // scratch file has no name there that a crash could leave behind.
    EXPECT_TRUE(fs::is_empty(scratch.Path()));
    ASSERT_EQ(sorter.Size(), list.Size());
    for (std::uint64_t i = 0; i < list.Size(); ++i) {
      const std::uint8_t* expected_key = nullptr;
      const std::uint8_t* key = nullptr;
      std::uint32_t expected_record = 0;
      std::uint32_t record = 0;
      ASSERT_TRUE(list.Next(&expected_key, &expected_record).IsOk());
      ASSERT_TRUE(sorter.Next(&key, &record).IsOk());
      // Key and record are compared together. With so many equal keys the record numbers show
      // whether the merge keeps the same order among them as the list does.
      ASSERT_EQ(Hex(key, sort_form.size()) + "@" + std::to_string(record),
                Hex(expected_key, sort_form.size()) + "@" + std::to_string(expected_record))
          << "pair " << i;
    }
  }
}

// KeyList's order against a plain stable sort by CompareSortForms: keys
// longer than the 16 bytes a sort slot holds, long shared prefixes, many
// equal keys, descending and unique indexes, a language order.
TEST(KeyListTest, SortsAsAStableSortOfTheSortForms) {
  struct Case {
    const char* what;
    KeyFormat format;
    const char* letters;
  };
  const collation::Collation* us437 = collation::Named("DB_US437");
  // The cases below use this collation. A null pointer would stand for no language order at all
  // and the test would not cover what it claims to.
  ASSERT_NE(us437, nullptr);
  const std::vector<Case> cases = {
      {"character 30", {IndexFileKind::kMdx, 'C', 30}, "AB"},
      {"character 30, descending", {IndexFileKind::kMdx, 'C', 30, true}, "AB "},
      {"character 20, unique", {IndexFileKind::kMdx, 'C', 20, false, true}, "AB"},
      {"character 9, descending, unique", {IndexFileKind::kNdx, 'C', 9, true, true}, "ABC"},
      {"character 24 in DB_US437", {IndexFileKind::kMdx, 'C', 24, false, false, us437},
       "aAbB\x84\x8e "},
      {"character 24 in DB_US437, unique", {IndexFileKind::kMdx, 'C', 24, false, true, us437},
       "aAbB"},
      {"numeric, descending", {IndexFileKind::kMdx, 'N', 12, true}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::mt19937 random(11);
    const std::string letters = c.letters;
    const std::size_t width = c.format.SortWidth();
    std::vector<std::vector<std::uint8_t>> forms;
    KeyList list(c.format);
    for (std::uint32_t record = 1; record <= 20000; ++record) {
      KeyValue value;
      if (c.format.type == 'C') {
        // A shared head of 0 to 22 letters, then a few random ones.
        value.text = std::string(random() % 23, letters[0]);
        // Up to 3 more letters, so a text has 0 to 25. That is longer than some of the keys and
        // shorter than others. The number is drawn once, in the loop's first part, and not again
        // for each round.
        for (std::size_t i = 0, n = random() % 4; i < n; ++i) {
          value.text += letters[random() % letters.size()];
        }
      } else {
        value.type = KeyValueType::kNumeric;
        // The remainder becomes an int before 1500 is taken off, as an unsigned result would wrap
        // below zero. Eighths from -187.5 to 187.375 are exact in binary, and 3000 values among
        // 20000 records give many equal keys.
        value.number = static_cast<double>(static_cast<int>(random() % 3000) - 1500) / 8;
      }
      std::vector<std::uint8_t> form(width);
      SortFormFromValue(c.format, value, form.data());
      list.Add(form.data(), record);
      forms.push_back(std::move(form));
    }
    list.Sort();
    // Sorts positions, not the forms themselves. Position i belongs to record i + 1, which is why
    // 1 is added in the comparison below.
    std::vector<std::uint32_t> expected(forms.size());
    std::iota(expected.begin(), expected.end(), 0u);
    // Stable, so records with equal keys stay in the order they were added, by rising number.
    // KeyList must give that order too, also when the index is descending.
    std::stable_sort(expected.begin(), expected.end(), [&](std::uint32_t a, std::uint32_t b) {
      return CompareSortForms(c.format, forms[a].data(), forms[b].data()) < 0;
    });
    if (c.format.unique) {
      // std::unique keeps the first of each run of equal keys. After the stable sort that is the
      // lowest record number, and a unique index must hold that record and none of the others.
      expected.erase(std::unique(expected.begin(), expected.end(),
                                 [&](std::uint32_t a, std::uint32_t b) {
                                   return CompareSortForms(c.format, forms[a].data(),
                                                           forms[b].data()) == 0;
                                 }),
                     expected.end());
    }
    ASSERT_EQ(list.Size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const std::uint8_t* key = nullptr;
      std::uint32_t record = 0;
      ASSERT_TRUE(list.Next(&key, &record).IsOk());
      ASSERT_EQ(record, expected[i] + 1) << "pair " << i;
      // Compares the bytes too: where the order treats different keys as equal, the one handed out
      // must be the key of the record it comes with.
      ASSERT_EQ(Hex(key, width), Hex(forms[expected[i]].data(), width)) << "pair " << i;
    }
  }
}

// Index rebuilds whose keys pass the memory a sort may hold write the same
// files as those held in memory, and leave no scratch file behind.
TEST(FreshTableTest, RebuildAndPackInBoundedMemoryWriteTheSameIndexes) {
  Env& env = *Env::Default();
  ScratchDir held;
  ScratchDir spilled;
  WriteRandomTable(held.File("FRESH.DBF"), 8, 3000);
  ASSERT_TRUE(CreateProductionIndex(env, held.File("FRESH.DBF"), RandomTableTags()).IsOk());
  ASSERT_TRUE(CreateNdxIndex(env, held.File("FRESH.DBF"), "UNAME.NDX",
                             {"", "UPPER(NAME)", "", false, true})
                  .IsOk());
  // Both directories start out with the same bytes, index files and .INF included, so any later
  // difference comes from the memory limit alone.
  CopyInto(held.Path(), Listing(held), spilled);
  using Files = testing::FolderSnapshot;
  // Takes the snapshot between the two steps, since packing rewrites the indexes again. Comparing
  // only at the end could hide a difference made by the rebuild. The lambda returns nothing, as
  // ASSERT needs; a failure leaves the lambda but not the test.
  const auto rebuild_and_pack = [&](const ScratchDir& dir, Files* rebuilt,
                                    const EngineOptions& options) {
    ASSERT_TRUE(Rebuild(dir.File("FRESH.DBF"), options).IsOk());
    *rebuilt = Snapshot(dir.Path());
    LockedTable table = OpenTable(dir.File("FRESH.DBF"), options);
    ASSERT_TRUE(dbase::PackTable(env, table, true).IsOk());
  };
  Files rebuilt;
  rebuild_and_pack(held, &rebuilt, EngineOptions{});
  Files rebuilt_spilled;
  // With 4096 bytes the keys of 3000 records do not fit, so the sorts go through scratch files.
  // The run before uses the default options.
  rebuild_and_pack(spilled, &rebuilt_spilled, testing::SortMemoryOf(4096));
  // Whole files are compared, byte for byte. Here even the shape of the trees has to be the same,
  // which the sequences used elsewhere would not show. Because the snapshots also hold the names,
  // a scratch file left behind would be seen.
  EXPECT_EQ(rebuilt_spilled, rebuilt);
  EXPECT_EQ(Snapshot(spilled.Path()), Snapshot(held.Path()));
  EXPECT_TRUE(Check(spilled.File("FRESH.DBF")).empty()) << Joined(Check(spilled.File("FRESH.DBF")));
  const auto judge = IndependentCheck({spilled.File("FRESH.DBF"), spilled.File("FRESH.MDX"),
                                       spilled.File("UNAME.NDX")});
  if (judge.exit_code != -2) {
    EXPECT_EQ(judge.exit_code, 0) << Joined(judge.lines);
  }
}

}  // namespace
}  // namespace engine::dbase

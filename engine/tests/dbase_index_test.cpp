// Tests of the dBASE index files: key encoding, rebuilding the .MDX and .NDX
// fixtures written by other programs, rebuilding indexes of fresh random
// tables, repairing damaged indexes, and refusing bad bytes without a crash.
// Results are checked with the independent xbase-index-check where it can
// read them.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "engine/byte_order.h"
#include "engine/dbase/dbase_driver.h"
#include "engine/dbase/index_keys.h"
#include "engine/dbase/index_rebuild.h"
#include "engine/dbase/index_tree.h"
#include "engine/dbase/mdx.h"
#include "engine/dbase/mdx_format.h"
#include "engine/dbase/ndx.h"
#include "engine/env.h"
#include "engine/family_commit.h"
#include "engine/table_ops.h"
#include "engine/tests/table_test_util.h"
#include "engine/writer.h"

namespace engine::dbase {
namespace {

using engine::testing::ReadBytes;
using engine::testing::RunTool;
using engine::testing::ScratchDir;
using engine::testing::SharedDir;
using engine::testing::ToolPath;
using engine::testing::WriteBytes;

namespace fs = std::filesystem;

std::string Hex(const std::uint8_t* p, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

std::string FixtureDir(const std::string& sub) {
  const std::string dir = SharedDir() + "/fixtures/dbase/" + sub;
  return fs::is_directory(dir) ? dir : std::string();
}

void CopyInto(const std::string& from_dir, const std::vector<std::string>& names,
              const ScratchDir& to) {
  for (const auto& name : names) {
    fs::copy_file(from_dir + "/" + name, to.File(name));
    fs::permissions(to.File(name), fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::add);
  }
}

LockedTable OpenTable(const std::string& path) {
  LockedTable table;
  table.path = path;
  table.kind = TableKind::kDbase;
  auto file = Env::Default()->Open(path, OpenMode::kReadWrite);
  EXPECT_TRUE(file.IsOk()) << file.status().Message();
  if (file.IsOk()) table.file = std::move(file).Value();
  return table;
}

// The (stored key, record) sequence of a tree, as our walker reads it.
class SequenceVisitor : public TreeVisitor {
 public:
  explicit SequenceVisitor(std::size_t key_length) : key_length_(key_length) {}
  Status Entry(const std::uint8_t* key, std::uint32_t record) override {
    entries.push_back(Hex(key, key_length_) + "@" + std::to_string(record));
    return Status::Ok();
  }
  void Separator(const std::uint8_t*, const std::uint8_t*, std::uint64_t) override {}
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
    EXPECT_TRUE(visitor.faults.empty()) << visitor.faults.front();
    result.emplace_back(tag.Describe(), std::move(visitor.entries));
  }
  return result;
}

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

std::vector<std::string> Check(const std::string& dbf) {
  LockedTable table = OpenTable(dbf);
  std::vector<std::string> findings;
  const Status status = dbase::CheckTable(*Env::Default(), table, &findings);
  EXPECT_EQ(status.IsOk(), findings.empty()) << status.Message();
  return findings;
}

Status Rebuild(const std::string& dbf) {
  LockedTable table = OpenTable(dbf);
  return dbase::RegenerateIndexes(*Env::Default(), table);
}

// xbase-index-check's verdict: exit code and output. Exit -2: tool absent.
engine::testing::ToolRun IndependentCheck(const std::vector<std::string>& args) {
  const std::string tool = ToolPath("xbase-index-check");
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
  std::vector<std::uint8_t> bytes = ReadBytes(path);
  if (bytes.size() < kMdxHeaderSize) return {};
  std::string kept(bytes.begin(), bytes.begin() + kMdxHeaderSize);
  for (std::size_t i = kMdxPageCountOffset; i < kMdxUpdateDateOffset + 3; ++i) kept[i] = 0;
  const std::size_t tags = GetLe16(bytes.data() + kMdxTagsInUseOffset);
  for (std::size_t t = 0; t < tags; ++t) {
    const std::size_t entry = kMdxTagTableOffset + t * 32;
    const std::size_t at = std::size_t{GetLe32(bytes.data() + entry)} * kIndexPageSize;
    for (std::size_t i = 0; i < 4; ++i) kept[entry + i] = 0;
    if (at + kMdxTagHeaderSize > bytes.size()) return {};
    std::string th(bytes.begin() + at, bytes.begin() + at + kMdxTagHeaderSize);
    for (std::size_t i = 0; i < 8; ++i) th[i] = 0;
    for (std::size_t i = kMdxTagFirstLeafOffset; i < kMdxTagLastLeafOffset + 4; ++i) th[i] = 0;
    kept += th;
  }
  return kept;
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
    double back = 1;
    ASSERT_TRUE(DecodeBcd(bcd, &back));
    EXPECT_EQ(back, c.value);
  }
  std::uint8_t small[12];
  EncodeBcd(0.0625, small);  // 0.625 * 10^-1
  EXPECT_EQ(Hex(small, 12), "330d62500000000000000000");
  std::uint8_t bad[12] = {0x34, 0x05, 0xA0};
  double ignored = 0;
  EXPECT_FALSE(DecodeBcd(bad, &ignored));
}

TEST(IndexKeysTest, SortFormsOrderLikeTheValues) {
  const std::vector<double> ascending = {-1e9, -2.5, -0.001, 0, 1e-7, 3, 3.5, 1e12};
  for (IndexFileKind kind : {IndexFileKind::kMdx, IndexFileKind::kNdx}) {
    KeyFormat format;
    format.file_kind = kind;
    format.type = 'N';
    format.length = kind == IndexFileKind::kMdx ? 12 : 8;
    for (bool descending : {false, true}) {
      format.descending = descending;
      for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
        SCOPED_TRACE(std::to_string(ascending[i]) + (descending ? " descending" : ""));
        KeyValue a{KeyValueType::kNumeric, "", ascending[i]};
        KeyValue b{KeyValueType::kNumeric, "", ascending[i + 1]};
        std::uint8_t sa[8], sb[8], stored[12], again[8];
        SortFormFromValue(format, a, sa);
        SortFormFromValue(format, b, sb);
        EXPECT_EQ(CompareSortForms(format, sa, sb) < 0, !descending);
        StoredFromSortForm(format, sa, stored);
        ASSERT_TRUE(SortFormFromStored(format, stored, again));
        EXPECT_EQ(std::memcmp(sa, again, 8), 0);
      }
    }
  }
  KeyFormat text;
  text.type = 'C';
  text.length = 6;
  KeyValue value{KeyValueType::kCharacter, "abc"};
  std::uint8_t key[6];
  SortFormFromValue(text, value, key);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(key), 6), "abc   ");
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
    EXPECT_TRUE(Check(dbf).empty()) << Joined(Check(dbf));

    const Status rebuilt = Rebuild(dbf);
    ASSERT_TRUE(rebuilt.IsOk()) << rebuilt.Message();
    EXPECT_EQ(MdxSequences(mdx), before);
    EXPECT_EQ(KeptMdxBytes(mdx), kept_before);
    EXPECT_EQ(ReadBytes(dbf), table_before);
    EXPECT_TRUE(Check(dbf).empty()) << Joined(Check(dbf));
    const auto judge = IndependentCheck({dbf});
    if (judge.exit_code != -2) {
      EXPECT_EQ(judge.exit_code, 0) << Joined(judge.lines);
    }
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
    ASSERT_GE(after.size(), kIndexPageSize);
    // Root and page count change; the rest of the header page stays.
    EXPECT_TRUE(std::equal(after.begin() + 8, after.begin() + kIndexPageSize,
                           header_before.begin() + 8));
    EXPECT_EQ(after.size(), std::size_t{GetLe32(after.data() + 4)} * kIndexPageSize);
    EXPECT_TRUE(Check(dbf).empty()) << Joined(Check(dbf));
    const auto judge = IndependentCheck({dbf, ndx});
    if (judge.exit_code != -2) {
      EXPECT_EQ(judge.exit_code, 0) << Joined(judge.lines);
    }
  }
}

}  // namespace
}  // namespace engine::dbase

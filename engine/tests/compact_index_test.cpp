// The .CDX writer against two readers: the engine's own walk and Perl's
// XBase::Index, over the shapes that stress a compact tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/base/env.h"
#include "engine/xbase/compact_index.h"
#include "engine/xbase/compact_writer.h"
#include "engine/tests/table_test_util.h"

namespace engine {
namespace {

using testing::RunTool;
using testing::ScratchDir;
using Entry = std::pair<std::string, std::uint32_t>;

std::vector<std::uint8_t> TagHeader(std::uint16_t key_length, const std::string& expression) {
  std::vector<std::uint8_t> header(1024, 0);
  header[12] = static_cast<std::uint8_t>(key_length & 0xFF);
  header[13] = static_cast<std::uint8_t>(key_length >> 8);
  header[14] = 0x60;
  header[15] = 1;
  std::copy(expression.begin(), expression.end(), header.begin() + 512);
  return header;
}

std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string text;
  for (unsigned char c : bytes) {
    text += digits[c >> 4];
    text += digits[c & 15];
  }
  return text;
}

// Writes a .CDX of one tag, KEY, holding `tag`'s entries as given, to `path`.
void WriteOneTagCdx(const xbase::TagEntries& tag, std::uint32_t highest_record,
                    const std::string& path) {
  std::vector<std::uint8_t> file_header(1024, 0);
  file_header[12] = 10;
  file_header[14] = 0xE0;
  file_header[15] = 1;
  auto built = xbase::BuildCdx(file_header, {"KEY"}, {tag}, highest_record);
  ASSERT_TRUE(built.IsOk()) << built.status().Message();
  testing::WriteBytes(path, built.Value());
}

TEST(CompactIndexTest, WrittenTreesReadBackEntryForEntry) {
  struct Case {
    const char* name;
    std::uint16_t key_length;
    std::uint8_t fill;
    std::size_t entries;
    std::uint32_t highest_record;
    std::function<std::string(std::size_t, std::mt19937&)> key;
  };
  const std::vector<Case> cases = {
      {"no entries", 10, ' ', 0, 1, nullptr},
      {"one entry", 10, ' ', 1, 1, [](std::size_t, std::mt19937&) { return std::string("ONE       "); }},
      {"blank keys only", 12, ' ', 700, 700,
       [](std::size_t, std::mt19937&) { return std::string(12, ' '); }},
      {"one key repeated", 8, 0, 3000, 3000,
       [](std::size_t, std::mt19937&) { return std::string("\xC0\x6B\x60\0\0\0\0\0", 8); }},
      {"the longest keys, two to an interior node", 240, ' ', 900, 900,
       [](std::size_t i, std::mt19937& random) {
         std::string key = std::to_string(random() % 500) + "-" + std::to_string(i % 7);
         key.resize(240, ' ');
         return key;
       }},
      {"random binary keys, record numbers of 28 bits", 8, 0, 5000, 200000000,
       [](std::size_t, std::mt19937& random) {
         std::string key(8, '\0');
         for (char& c : key) c = static_cast<char>(random() % 4 == 0 ? 0 : random());
         return key;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 random(7);
    std::vector<Entry> entries;
    for (std::size_t i = 0; i < c.entries; ++i) {
      const auto record = static_cast<std::uint32_t>(
          c.highest_record == c.entries ? i + 1 : 1 + random() % c.highest_record);
      entries.emplace_back(c.key(i, random), record);
    }
    std::sort(entries.begin(), entries.end());
    xbase::TagEntries tag;
    tag.header = TagHeader(c.key_length, "KEY");
    tag.key_length = c.key_length;
    tag.trailing_fill = c.fill;
    tag.entries = entries;
    ScratchDir dir;
    const std::string path = dir / "T.CDX";
    ASSERT_NO_FATAL_FAILURE(WriteOneTagCdx(tag, c.highest_record, path));

    auto file = Env::Default()->Open(path, OpenMode::kRead);
    ASSERT_TRUE(file.IsOk());
    auto index = xbase::ReadCompactIndex(*file.Value(), path, true);
    ASSERT_TRUE(index.IsOk()) << index.status().Message();
    ASSERT_EQ(index->tags.size(), 1u);
    std::vector<Entry> walked;
    ASSERT_TRUE(xbase::WalkCompactTag(*file.Value(), path, index->tags[0], c.fill,
                                      [&](const std::string& key, std::uint32_t record) {
                                        walked.emplace_back(key, record);
                                        return Status::Ok();
                                      })
                    .IsOk());
    EXPECT_EQ(walked, entries);

    const std::string script = std::string(TABLESMITH_SOURCE_DIR) + "/engine/tests/cdx_entries.pl";
    const auto run = RunTool("perl", {script, c.fill == 0 ? "--pad=00" : "--pad=20", path, "KEY"});
    ASSERT_EQ(run.exit_code, 0);
    std::vector<std::string> expected;
    for (const Entry& entry : entries) expected.push_back(std::to_string(entry.second) + " " + Hex(entry.first));
    EXPECT_EQ(run.lines, expected);
  }
}

TEST(CompactIndexTest, TheFirstEntryOutOfByteOrderIsFound) {
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::optional<std::pair<std::uint64_t, std::uint32_t>> expected;  // entry, record
  };
  const std::vector<Case> cases = {
      {"in order, equal keys by record", {{"AA", 1}, {"AB", 4}, {"AB", 7}, {"B ", 2}}, std::nullopt},
      {"a key before the one ahead of it", {{"AA", 1}, {"AC", 2}, {"AB", 3}, {"B ", 4}},
       std::make_pair(std::uint64_t{3}, std::uint32_t{3})},
      {"equal keys out of record order", {{"AA", 1}, {"AB", 7}, {"AB", 4}, {"B ", 2}},
       std::make_pair(std::uint64_t{3}, std::uint32_t{4})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    xbase::TagEntries tag;
    tag.header = TagHeader(2, "KEY");
    tag.key_length = 2;
    tag.entries = c.entries;
    ScratchDir dir;
    const std::string path = dir / "T.CDX";
    ASSERT_NO_FATAL_FAILURE(WriteOneTagCdx(tag, 10, path));
    auto file = Env::Default()->Open(path, OpenMode::kRead);
    ASSERT_TRUE(file.IsOk());
    auto index = xbase::ReadCompactIndex(*file.Value(), path, true);
    ASSERT_TRUE(index.IsOk()) << index.status().Message();
    auto found = xbase::FindOrderBreak(*file.Value(), path, index->tags[0], ' ');
    ASSERT_TRUE(found.IsOk()) << found.status().Message();
    ASSERT_EQ(found->has_value(), c.expected.has_value());
    if (c.expected) {
      EXPECT_EQ(found.Value()->entry, c.expected->first);
      EXPECT_EQ(found.Value()->record, c.expected->second);
    }
  }
}

}  // namespace
}  // namespace engine

// Pack, regenerate and check of Paradox tables: the real fixtures and
// random keyed tables, verified through px-dump (pxlib).
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine/catalog.h"
#include "engine/base/env.h"
#include "engine/testing/paradox_writer.h"
#include "engine/paradox/blocks.h"
#include "engine/paradox/paradox_driver.h"
#include "engine/paradox/secondary_index.h"
#include "engine/table_ops.h"
#include "engine/tests/paradox_test_util.h"
#include "engine/tests/table_test_util.h"

namespace engine {
namespace {

namespace fs = std::filesystem;
using testing::CopyFolder;
using testing::Joined;
using testing::JsonScalar;
using testing::PxDump;
using testing::RunPxDump;
using testing::ScratchDir;
using testing::Snapshot;

std::string FixtureDir() { return testing::SharedDir() + "/fixtures/paradox"; }

Status Pack(const std::string& path) {
  auto table = LockTableExclusive(*Env::Default(), path);
  if (!table.IsOk()) return table.status();
  return paradox::PackTable(*Env::Default(), table.Value(), false);
}

Status Reindex(const std::string& path, const EngineOptions& options = {}) {
  auto table = LockTableExclusive(*Env::Default(), path, options);
  if (!table.IsOk()) return table.status();
  return paradox::RegenerateIndexes(*Env::Default(), table.Value());
}

Status Check(const std::string& path, std::vector<std::string>* findings) {
  auto table = LockTableExclusive(*Env::Default(), path);
  if (!table.IsOk()) return table.status();
  return paradox::CheckTable(*Env::Default(), table.Value(), findings);
}

// The table after an operation: same records in the same order, a clean
// index, every block of the file in the chain when `packed`.
void ExpectSound(const std::string& path, const PxDump& before, bool packed,
                 const std::string& scratch) {
  const PxDump after = RunPxDump(path, true, scratch);
  EXPECT_EQ(after.exit_code, 0) << after.faults;
  EXPECT_EQ(after.records, before.records);
  EXPECT_EQ(JsonScalar(after.header, "records"), JsonScalar(before.header, "records"));
  if (JsonScalar(after.header, "file_type") == "0") {
    EXPECT_EQ(JsonScalar(after.index, "faults"), "0") << after.index << after.faults;
  }
  if (packed) {
    EXPECT_EQ(JsonScalar(after.header, "used_blocks"), JsonScalar(after.header, "file_blocks"));
    EXPECT_EQ(JsonScalar(after.header, "chain_blocks"), JsonScalar(after.header, "file_blocks"));
  }
  std::vector<std::string> findings;
  EXPECT_TRUE(Check(path, &findings).IsOk()) << Joined(findings);
}

TEST(ParadoxPackTest, PacksAndReindexesEveryFixture) {
  if (!fs::is_directory(FixtureDir())) GTEST_SKIP() << "no fixtures at " << FixtureDir();
  if (!testing::HavePxDump()) GTEST_SKIP() << "px-dump is missing";
  for (const char* folder : {"fields", "joins", "pxlib"}) {
    ScratchDir dir;
    CopyFolder(FixtureDir() + "/" + folder, dir.Path());
    for (const auto& entry : fs::directory_iterator(dir.Path())) {
      const std::string name = entry.path().filename().string();
      if (!EqualsIgnoreCase(Extension(name), "DB")) continue;
      SCOPED_TRACE(name);
      const std::string path = entry.path().string();
      const PxDump before = RunPxDump(path, true, dir.Path());
      ASSERT_EQ(before.exit_code, 0) << before.faults;
      std::vector<std::string> findings;
      EXPECT_TRUE(Check(path, &findings).IsOk()) << Joined(findings);

      const Status packed = Pack(path);
      ASSERT_TRUE(packed.IsOk()) << packed.Message();
      ExpectSound(path, before, true, dir.Path());

      // TypSammlung's primary key holds an alpha field under ANSIINTL,
      // which the reindex verifies in the order of its model.
      const Status reindexed = Reindex(path);
      ASSERT_TRUE(reindexed.IsOk()) << reindexed.Message();
      ExpectSound(path, before, true, dir.Path());

      // Copy: every file of the family, byte for byte, under the copy's name.
      ScratchDir copy;
      const std::string stem = StripExtension(name);
      const Status copied =
          CopyTable(*Env::Default(), path, *ParadoxDriver(), copy.File(stem), false);
      ASSERT_TRUE(copied.IsOk()) << copied.Message();
      auto family = paradox::FamilyFiles(*Env::Default(), path);
      ASSERT_TRUE(family.IsOk());
      for (const std::string& file : family.Value()) {
        EXPECT_EQ(testing::ReadBytes(copy.File(stem + fs::path(file).extension().string())),
                  testing::ReadBytes(file))
            << file;
      }
      ExpectSound(copy.File(name), before, true, copy.Path());
    }
  }
}

// Keyed tables no test has seen: half-empty blocks, free blocks, blocks out
// of file order, two secondary indexes and memos, in every file version and
// block size.
TEST(ParadoxPackTest, PacksAndReindexesUnseenKeyedTables) {
  if (!testing::HavePxDump()) GTEST_SKIP() << "px-dump is missing";
  struct Case {
    int level;
    std::uint32_t block_size;
    std::size_t records;
    std::uint16_t free_blocks;
  };
  const Case cases[] = {{50, 2048, 2500, 9}, {70, 16384, 4000, 3}, {50, 2048, 1, 2},
                        {30, 1024, 700, 5},  {35, 3072, 900, 2},  {40, 4096, 1500, 4},
                        {70, 8192, 1200, 1}, {70, 32768, 3000, 2}};
  std::uint32_t seed = 7;
  for (const Case& c : cases) {
    SCOPED_TRACE("level " + std::to_string(c.level) + ", block size " +
                 std::to_string(c.block_size) + ", " + std::to_string(c.records) + " records");
    ScratchDir dir;
    const std::string path = dir.File("T.DB");
    auto layout = testing::RandomKeyedSpec(++seed, c.block_size, c.records, c.free_blocks);
    layout.level = c.level;
    const Status written = paradox::WriteKeyedTable(*Env::Default(), path, layout);
    ASSERT_TRUE(written.IsOk()) << written.Message();
    const PxDump before = RunPxDump(path, true, dir.Path());
    ASSERT_EQ(before.exit_code, 0) << before.faults;
    ASSERT_EQ(before.records.size(), c.records);
    ASSERT_EQ(JsonScalar(before.index, "faults"), "0") << before.index;
    ASSERT_NE(JsonScalar(before.header, "used_blocks"), JsonScalar(before.header, "file_blocks"));
    std::vector<std::string> findings;
    ASSERT_TRUE(Check(path, &findings).IsOk()) << Joined(findings);
    const auto memo = testing::ReadBytes(dir.File("T.MB"));

    const Status packed = Pack(path);
    ASSERT_TRUE(packed.IsOk()) << packed.Message();
    ExpectSound(path, before, true, dir.Path());
    EXPECT_EQ(testing::ReadBytes(dir.File("T.MB")), memo);
    const std::uint32_t capacity = (c.block_size - 6) / 54;
    EXPECT_EQ(JsonScalar(RunPxDump(path, false, dir.Path()).header, "file_blocks"),
              std::to_string((c.records + capacity - 1) / capacity));

    const Status reindexed = Reindex(path);
    ASSERT_TRUE(reindexed.IsOk()) << reindexed.Message();
    ExpectSound(path, before, true, dir.Path());
  }
}

// What the family looks like to the engine's callers.
TEST(ParadoxPackTest, DescribesTheFamily) {
  ScratchDir dir;
  const std::string path = dir.File("T.DB");
  ASSERT_TRUE(paradox::WriteKeyedTable(*Env::Default(), path,
                                       testing::RandomKeyedSpec(2, 2048, 50, 1))
                  .IsOk());
  auto table = LockTableExclusive(*Env::Default(), path);
  ASSERT_TRUE(table.IsOk());
  auto info = paradox::DescribeFamily(*Env::Default(), table.Value());
  ASSERT_TRUE(info.IsOk()) << info.status().Message();
  EXPECT_EQ(info->live_records, 50u);
  EXPECT_EQ(info->description.file_type, 0);
  EXPECT_EQ(info->files.size(), 7u);  // .DB .MB .PX .X02 .XG0 .Y02 .YG0
  ASSERT_EQ(info->indexes.size(), 3u);
  EXPECT_EQ(info->indexes[0].file, "T.PX");
  EXPECT_EQ(info->indexes[0].tags, std::vector<std::string>{"primary: ID"});
  EXPECT_EQ(info->indexes[1].tags, std::vector<std::string>{"NAME: NAME"});
  EXPECT_EQ(info->indexes[2].tags, std::vector<std::string>{"codeamount: CODE, AMOUNT"});
}

// Two blocks claimed for one hash are told apart by reading the records.
TEST(ParadoxPackTest, KeyMapSettlesASharedHashByTheRecords) {
  ScratchDir dir;
  paradox::BlockFileHeader header;
  header.header_size = 2048;
  header.block_size = 1024;
  header.record_size = 8;
  header.file_blocks = 2;
  std::vector<std::uint8_t> bytes(2048 + 2 * 1024, 0);
  const std::uint8_t first[8] = {0x80, 0, 0, 7, 1, 1, 1, 1};
  const std::uint8_t second[8] = {0x80, 0, 0, 9, 2, 2, 2, 2};
  // Block 1 holds key 9, block 2 key 7; each block one record.
  std::copy(second, second + 8, bytes.begin() + 2048 + 6);
  std::copy(first, first + 8, bytes.begin() + 2048 + 1024 + 6);
  testing::WriteBytes(dir.File("K.DB"), bytes);
  auto file = Env::Default()->Open(dir.File("K.DB"), OpenMode::kRead);
  ASSERT_TRUE(file.IsOk());

  paradox::KeyBlockMap map;
  map.Reserve(3);
  map.Add(first, 4, 1);
  map.Add(first, 4, 2);
  map.Add(second, 4, 1);
  auto found = map.Find(first, 4, *file.Value(), header);
  ASSERT_TRUE(found.IsOk());
  EXPECT_EQ(found.Value(), 2);
  found = map.Find(second, 4, *file.Value(), header);
  ASSERT_TRUE(found.IsOk());
  EXPECT_EQ(found.Value(), 1);
  const std::uint8_t absent[4] = {0x80, 0, 0, 8};
  found = map.Find(absent, 4, *file.Value(), header);
  ASSERT_TRUE(found.IsOk());
  EXPECT_EQ(found.Value(), 0);
}


// A table whose primary key (NAME, ID) is longer than eight bytes and whose
// keys share their first eight bytes in long runs.
paradox::KeyedTableSpec LongKeySpec() {
  using paradox::KeyedFieldType;
  paradox::KeyedTableSpec layout;
  layout.block_size = 1024;
  layout.fields = {{"NAME", KeyedFieldType::kAlpha, 10},
                   {"ID", KeyedFieldType::kLong, 0},
                   {"CITY", KeyedFieldType::kAlpha, 12},
                   {"CODE", KeyedFieldType::kShort, 0}};
  layout.key_fields = 2;
  static const char* const kCities[] = {"Aberdeen", "Bergen", "Cork", "Dover", "Esbjerg"};
  for (int i = 0; i < 900; ++i) {
    layout.records.push_back({"longname" + std::to_string(i % 3), std::to_string(i * 7 - 3000),
                              kCities[(i * 13) % 5], std::to_string(i % 11)});
  }
  layout.fill = {9, 0, 4};
  layout.free_blocks = 3;
  layout.secondaries = {{{2}, "", true}, {{3}, "", true}};
  return layout;
}

Status PackRegenerating(const std::string& path, const EngineOptions& options = {}) {
  auto table = LockTableExclusive(*Env::Default(), path, options);
  if (!table.IsOk()) return table.status();
  return paradox::PackTable(*Env::Default(), table.Value(), true);
}

// The pack keeps a secondary index that holds exactly the table's records
// and rewrites its hints; one that does not is rebuilt when the indexes
// are regenerated, and refused otherwise. Either way the result is what a
// rebuild from the packed records writes.
TEST(ParadoxPackTest, PackKeepsOrRebuildsEachSecondaryIndex) {
  if (!testing::HavePxDump()) GTEST_SKIP() << "px-dump is missing";
  struct Case {
    const char* what;
    // Changes the bytes of T.X03, the index on CITY.
    std::function<void(std::vector<std::uint8_t>&, std::size_t first, std::size_t size)> damage;
    bool kept_by_plain_pack;
  };
  const Case cases[] = {
      {"a sound index", [](auto&, std::size_t, std::size_t) {}, true},
      {"a primary key changed in the second record",
       [](auto& x, std::size_t first, std::size_t size) { x[first + size + 15] ^= 0x01; }, false},
      {"the first two records swapped",
       [](auto& x, std::size_t first, std::size_t size) {
         std::swap_ranges(x.begin() + first, x.begin() + first + size, x.begin() + first + size);
       },
       true},
  };
  for (const Case& c : cases) {
    for (bool regenerate : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (regenerate ? ", regenerating" : ""));
      ScratchDir dir;
      const std::string path = dir.File("T.DB");
      const Status written = paradox::WriteKeyedTable(*Env::Default(), path, LongKeySpec());
      ASSERT_TRUE(written.IsOk()) << written.Message();
      auto x = testing::ReadBytes(dir.File("T.X03"));
      const std::size_t record_size = x[0] | x[1] << 8;
      const std::size_t first = (x[2] | x[3] << 8) + 6;
      c.damage(x, first, record_size);
      testing::WriteBytes(dir.File("T.X03"), x);
      const PxDump before = RunPxDump(path, false, dir.Path());
      ASSERT_EQ(before.records.size(), 900u);
      const auto files_before = Snapshot(dir.Path());

      const Status packed = regenerate ? PackRegenerating(path) : Pack(path);
      if (!regenerate && !c.kept_by_plain_pack) {
        EXPECT_EQ(packed.Code(), kCorruptIndex) << packed.Message();
        EXPECT_EQ(Snapshot(dir.Path()), files_before);
        continue;
      }
      ASSERT_TRUE(packed.IsOk()) << packed.Message();
      const auto after_pack = Snapshot(dir.Path());
      if (regenerate || std::string(c.what) == "a sound index") {
        ExpectSound(path, before, true, dir.Path());
        ASSERT_TRUE(Reindex(path).IsOk());
        EXPECT_EQ(Snapshot(dir.Path()), after_pack);
      }
    }
  }
}

// Secondary indexes whose records pass the memory a sort may hold are
// merged from sorted runs in a scratch file: the reindex, and the pack of
// an index it must rebuild, write the same files as when everything is
// held, and an order that cannot be proved is still refused untouched.
TEST(ParadoxPackTest, IndexesBuiltInBoundedMemoryAreTheSame) {
  ScratchDir held;
  ScratchDir spilled;
  const Status written =
      paradox::WriteKeyedTable(*Env::Default(), held.File("T.DB"), LongKeySpec());
  ASSERT_TRUE(written.IsOk()) << written.Message();
  // The first two records of the index on CITY swapped: the pack cannot
  // keep it and rebuilds it.
  auto x = testing::ReadBytes(held.File("T.X03"));
  const std::size_t record_size = x[0] | x[1] << 8;
  const std::size_t first = (x[2] | x[3] << 8) + 6;
  std::swap_ranges(x.begin() + first, x.begin() + first + record_size,
                   x.begin() + first + record_size);
  testing::WriteBytes(held.File("T.X03"), x);
  CopyFolder(held.Path(), spilled.Path());
  const auto pack_and_reindex = [](const ScratchDir& dir, testing::FolderSnapshot* packed,
                                    const EngineOptions& options) {
    ASSERT_TRUE(PackRegenerating(dir.File("T.DB"), options).IsOk());
    *packed = Snapshot(dir.Path());
    ASSERT_TRUE(Reindex(dir.File("T.DB"), options).IsOk());
  };
  testing::FolderSnapshot packed;
  pack_and_reindex(held, &packed, EngineOptions{});
  testing::FolderSnapshot packed_spilled;
  pack_and_reindex(spilled, &packed_spilled, testing::SortMemoryOf(2048));
  EXPECT_EQ(packed_spilled, packed);
  EXPECT_EQ(Snapshot(spilled.Path()), Snapshot(held.Path()));
  std::vector<std::string> findings;
  EXPECT_TRUE(Check(spilled.File("T.DB"), &findings).IsOk()) << Joined(findings);

  // Alpha keys under a sort order that has no model have no known order.
  ScratchDir refused;
  paradox::KeyedTableSpec layout;
  layout.fields = {{"CODE", paradox::KeyedFieldType::kLong, 0},
                   {"CITY", paradox::KeyedFieldType::kAlpha, 10}};
  for (int i = 0; i < 300; ++i) {
    layout.records.push_back({std::to_string(i), i % 3 ? "Oslo" + std::to_string(i) : "bern"});
  }
  layout.secondaries = {{{1}, "", true}};
  ASSERT_TRUE(paradox::WriteKeyedTable(*Env::Default(), refused.File("K.DB"), layout).IsOk());
  testing::SetSortOrder(refused.File("K.X02"), 64, "DBWINWE0");
  const auto before = Snapshot(refused.Path());
  EXPECT_EQ(Reindex(refused.File("K.DB"), testing::SortMemoryOf(1024)).Code(),
            kUnsupportedSortOrder);
  EXPECT_EQ(Snapshot(refused.Path()), before);
}

// A key's block is the last whose first key is not above it, also where
// keys agree in their first eight bytes; a hint naming the key's old block
// places it without a search, a wrong hint is not trusted.
TEST(ParadoxPackTest, PackedKeysFindTheBlockOfLongKeys) {
  auto key = [](const std::string& text) { return std::vector<std::uint8_t>(text.begin(), text.end()); };
  // Old block 3 held "aaaaaaaa00" to "aaaaaaaa07", old block 1 "aaaaaaab00"
  // to "b000000000"; new block 1 took the first five, block 2 the rest.
  paradox::PackedKeys blocks(10, 4, 2);
  blocks.SetOldBlock(3, key("aaaaaaaa00").data(), key("aaaaaaaa07").data(), 1);
  blocks.SetOldBlock(1, key("aaaaaaab00").data(), key("b000000000").data(), 2);
  blocks.SetNewFirstKey(1, key("aaaaaaaa00").data());
  blocks.SetNewFirstKey(2, key("aaaaaaaa07").data());
  const struct {
    const char* key;
    std::uint16_t hint;
    std::uint16_t block;
  } cases[] = {{"0000000000", 0, 0}, {"aaaaaaaa00", 0, 1}, {"aaaaaaaa05", 0, 1},
               {"aaaaaaaa07", 0, 2}, {"aaaaaaaa99", 0, 2}, {"zzzzzzzzzz", 0, 2},
               {"aaaaaaaa04", 3, 1}, {"aaaaaaaa07", 3, 2}, {"b000000000", 1, 2},
               {"aaaaaaaa07", 1, 2}, {"aaaaaaaa03", 1, 1}, {"aaaaaaaa03", 2, 1},
               {"aaaaaaaa03", 9, 1}};
  for (const auto& c : cases) {
    EXPECT_EQ(blocks.BlockOf(key(c.key).data(), c.hint), c.block) << c.key << " hint " << c.hint;
  }
}

// The key map made by reading the old table front to back places every
// key in the block the pack puts it in, with its old block as the hint and
// without one, whether new blocks begin at an old block's first record or
// within it, and however the chain runs through the file.
TEST(ParadoxPackTest, KeyMapPlacesEveryRecordWhereThePackPutsIt) {
  struct Case {
    std::uint32_t block_size;
    std::size_t records;
    std::vector<std::uint16_t> fill;  // 0: full
    bool file_order;
  };
  const Case cases[] = {{2048, 3000, {18, 0, 0}, false},
                        {2048, 3000, {1, 36, 7, 0}, false},
                        {4096, 2500, {0}, true},
                        {16384, 4000, {100, 3, 0}, true}};
  std::uint32_t seed = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.block_size) + "-byte blocks, " + std::to_string(c.records) +
                 " records, " + (c.file_order ? "front to back" : "shuffled"));
    ScratchDir dir;
    const std::string path = dir.File("T.DB");
    auto layout = testing::RandomKeyedSpec(++seed, c.block_size, c.records, 3);
    layout.fill = c.fill;
    layout.file_order = c.file_order;
    ASSERT_TRUE(paradox::WriteKeyedTable(*Env::Default(), path, layout).IsOk());
    auto file = Env::Default()->Open(path, OpenMode::kRead);
    ASSERT_TRUE(file.IsOk());
    auto table = paradox::LoadDbTable(*file.Value(), path);
    ASSERT_TRUE(table.IsOk()) << table.status().Message();
    auto chain = paradox::WalkChain(*file.Value(), path, table->blocks);
    ASSERT_TRUE(chain.IsOk()) << chain.status().Message();
    auto keys = paradox::MapPackedKeys(*file.Value(), table.Value(), chain.Value());
    ASSERT_TRUE(keys.IsOk()) << keys.status().Message();

    const std::uint32_t capacity = table->blocks.Capacity();
    std::uint64_t number = 0;  // in table order, from 0
    std::vector<std::uint8_t> block(table->blocks.block_size);
    for (std::size_t b = 0; b < chain->blocks.size(); ++b) {
      ASSERT_TRUE(paradox::ReadBlock(*file.Value(), table->blocks, chain->blocks[b], block.data()).IsOk());
      for (std::uint32_t r = 0; r < chain->counts[b]; ++r, ++number) {
        const std::uint8_t* key = block.data() + 6 + r * table->blocks.record_size;
        const auto expected = static_cast<std::uint16_t>(number / capacity + 1);
        ASSERT_EQ(keys->BlockOf(key, chain->blocks[b]), expected) << "record " << number;
        ASSERT_EQ(keys->BlockOf(key), expected) << "record " << number;
      }
    }
    EXPECT_EQ(number, c.records);
  }
}

// A chain's blocks come back in chain order however the chain runs through
// the file: front to back (runs of blocks), shuffled (whole 1 MB spans of
// the file, in one window or in many), and a few blocks spread over a large
// file (one read a block).
TEST(ChainReaderTest, HandsOutEveryBlockInChainOrder) {
  constexpr std::uint32_t kBlocks = 3000;
  constexpr std::uint32_t kBlockSize = 2048;
  paradox::BlockFileHeader header;
  header.header_size = 2048;
  header.block_size = kBlockSize;
  header.record_size = 32;
  const auto content = [](std::uint32_t block, std::size_t i) {
    return static_cast<std::uint8_t>((block * 7 + i * 13 + block / 251) & 0xFF);
  };
  ScratchDir dir;
  {
    std::vector<std::uint8_t> bytes(header.header_size + std::size_t{kBlocks} * kBlockSize);
    for (std::uint32_t block = 1; block <= kBlocks; ++block) {
      for (std::size_t i = 0; i < kBlockSize; ++i) {
        bytes[header.BlockOffset(block) + i] = content(block, i);
      }
    }
    auto file = Env::Default()->Open(dir / "T.DB", OpenMode::kCreateExclusive);
    ASSERT_TRUE(file.IsOk());
    ASSERT_TRUE(file.Value()->WriteAt(0, bytes.data(), bytes.size()).IsOk());
  }
  std::mt19937 random(5);
  std::vector<std::uint16_t> all(kBlocks);
  std::iota(all.begin(), all.end(), std::uint16_t{1});
  std::vector<std::uint16_t> shuffled = all;
  std::shuffle(shuffled.begin(), shuffled.end(), random);
  std::vector<std::uint16_t> spread(shuffled.begin(), shuffled.begin() + 60);
  struct Case {
    const char* what;
    std::vector<std::uint16_t> blocks;
    std::size_t window_bytes;
  };
  const std::vector<Case> cases = {
      {"front to back", all, std::size_t{64} << 20},
      {"shuffled, one window", shuffled, std::size_t{64} << 20},
      {"shuffled, windows of 100 blocks", shuffled, 100 * kBlockSize},
      {"60 blocks spread over the file", spread, std::size_t{64} << 20},
  };
  auto file = Env::Default()->Open(dir / "T.DB", OpenMode::kRead);
  ASSERT_TRUE(file.IsOk());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    paradox::Chain chain;
    chain.blocks = c.blocks;
    chain.counts.assign(c.blocks.size(), 1);
    chain.records = c.blocks.size();
    const EngineOptions options;
    paradox::ChainReader reader(*file.Value(), header, chain, options, c.window_bytes);
    for (std::size_t at = 0; at < chain.blocks.size(); ++at) {
      auto block = reader.Block(at);
      ASSERT_TRUE(block.IsOk()) << block.status().Message();
      for (std::size_t i = 0; i < kBlockSize; ++i) {
        ASSERT_EQ(block.Value()[i], content(chain.blocks[at], i))
            << "chain position " << at << ", block " << chain.blocks[at] << ", byte " << i;
      }
    }
  }
}

}  // namespace
}  // namespace engine

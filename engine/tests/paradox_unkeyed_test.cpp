// Secondary indexes of Paradox tables without primary key: what pack and
// regenerate may do with them while the numbering of their record
// pointers is unknown. The index headers come from the fixture case.x01 /
// case.y01 (field C, A10, version 4); these tests skip without it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/base/byte_order.h"
#include "engine/catalog.h"
#include "engine/base/env.h"
#include "engine/paradox/blocks.h"
#include "engine/paradox/db_table.h"
#include "engine/paradox/index_tree.h"
#include "engine/testing/paradox_writer.h"
#include "engine/paradox/paradox_driver.h"
#include "engine/paradox/secondary_index.h"
#include "engine/table_ops.h"
#include "engine/tests/paradox_test_util.h"
#include "engine/tests/table_test_util.h"

namespace engine {
namespace {

namespace fs = std::filesystem;
using testing::Joined;
using testing::JsonScalar;
using testing::PxDump;
using testing::ReadBytes;
using testing::RunPxDump;
using testing::ScratchDir;
using testing::Snapshot;

std::string CaseFixture(const std::string& extension) {
  return testing::SharedDir() + "/fixtures/paradox/joins/case." + extension;
}

Status Pack(const std::string& path) {
  auto table = LockTableExclusive(*Env::Default(), path);
  if (!table.IsOk()) return table.status();
  return paradox::PackTable(*Env::Default(), table.Value(), false);
}

Status Reindex(const std::string& path) {
  auto table = LockTableExclusive(*Env::Default(), path);
  if (!table.IsOk()) return table.status();
  return paradox::RegenerateIndexes(*Env::Default(), table.Value());
}

Status Check(const std::string& path, std::vector<std::string>* findings) {
  auto table = LockTableExclusive(*Env::Default(), path);
  if (!table.IsOk()) return table.status();
  return paradox::CheckTable(*Env::Default(), table.Value(), findings);
}

void WriteBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  fs::remove(path);
  auto file = Env::Default()->Open(path, OpenMode::kCreateExclusive);
  ASSERT_TRUE(file.IsOk()) << file.status().Message();
  ASSERT_TRUE(file.Value()->WriteAt(0, bytes.data(), bytes.size()).IsOk());
}

// A version 4 table without key, one field C (A10), `count` records with
// distinct values; `fill` records per block along the chain (0: full), and
// `free_blocks` free blocks. Its .X01/.Y01 are the fixture's empty ones.
void WriteUnkeyedTable(const std::string& dir, std::size_t count, std::uint16_t fill,
                       std::uint16_t free_blocks) {
  paradox::KeyedTableSpec layout;
  layout.level = 40;
  layout.fields = {{"C", paradox::KeyedFieldType::kAlpha, 10}};
  layout.key_fields = 1;
  for (std::size_t i = 0; i < count; ++i) {
    layout.records.push_back({"v" + std::to_string(100000 + (i * 7919) % 900000)});
  }
  layout.fill = {fill};
  layout.free_blocks = free_blocks;
  const std::string path = dir + "/T.DB";
  ASSERT_TRUE(paradox::WriteKeyedTable(*Env::Default(), path, layout).IsOk());
  // The same table without its key: file type 2, no key fields, no .PX.
  std::vector<std::uint8_t> header = ReadBytes(path);
  header[0x04] = 2;
  PutLe16(header.data() + 0x23, 0);
  WriteBytes(path, header);
  fs::remove(dir + "/T.PX");
  WriteBytes(dir + "/T.X01", ReadBytes(CaseFixture("x01")));
  WriteBytes(dir + "/T.Y01", ReadBytes(CaseFixture("y01")));
}

std::vector<std::uint8_t> Encoded(std::uint32_t value, int size) {
  std::vector<std::uint8_t> bytes(size);
  const std::uint32_t flipped = value ^ (size == 4 ? 0x80000000u : 0x8000u);
  for (int i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(flipped >> (8 * (size - 1 - i)));
  return bytes;
}

// Fills T.X01/T.Y01 with one record per table record: C, then a record
// number, block and slot. Their numbering is made up (from 1, slots from
// 0): the engine must keep such records, never write its own.
void FillIndex(const std::string& dir) {
  Env& env = *Env::Default();
  auto db_file = env.Open(dir + "/T.DB", OpenMode::kRead);
  ASSERT_TRUE(db_file.IsOk());
  auto db = paradox::LoadDbTable(*db_file.Value(), dir + "/T.DB");
  ASSERT_TRUE(db.IsOk()) << db.status().Message();
  auto chain = paradox::WalkChain(*db_file.Value(), dir + "/T.DB", db->blocks);
  ASSERT_TRUE(chain.IsOk()) << chain.status().Message();
  std::vector<std::vector<std::uint8_t>> records;
  std::vector<std::uint8_t> block(db->blocks.block_size);
  for (std::size_t b = 0; b < chain->blocks.size(); ++b) {
    ASSERT_TRUE(paradox::ReadBlock(*db_file.Value(), db->blocks, chain->blocks[b], block.data()).IsOk());
    for (std::uint32_t r = 0; r < chain->counts[b]; ++r) {
      std::vector<std::uint8_t> record(block.begin() + 6 + r * 10, block.begin() + 16 + r * 10);
      for (const auto& part : {Encoded(static_cast<std::uint32_t>(records.size() + 1), 4),
                               Encoded(chain->blocks[b], 2), Encoded(r, 2)}) {
        record.insert(record.end(), part.begin(), part.end());
      }
      records.push_back(record);
    }
  }
  std::sort(records.begin(), records.end());

  std::vector<std::uint8_t> x_header = ReadBytes(CaseFixture("x01"));
  std::vector<std::uint8_t> y_header = ReadBytes(CaseFixture("y01"));
  fs::remove(dir + "/T.X01");
  fs::remove(dir + "/T.Y01");
  auto x = env.Open(dir + "/T.X01", OpenMode::kCreateExclusive);
  auto y = env.Open(dir + "/T.Y01", OpenMode::kCreateExclusive);
  ASSERT_TRUE(x.IsOk() && y.IsOk());
  paradox::IndexTreeWriter tree(*y.Value(), 2048, 2048, 16);
  paradox::BlockWriter writer(*x.Value(), 2048, 2048, 18,
                              [&](std::uint16_t number, const std::uint8_t* bytes, std::uint32_t n) {
                                return tree.Add(bytes + 6, number, n);
                              });
  for (const auto& record : records) ASSERT_TRUE(writer.Add(record.data()).IsOk());
  ASSERT_TRUE(writer.Finish().IsOk());
  auto shape = tree.Finish();
  ASSERT_TRUE(shape.IsOk());
  paradox::SetBlockCounts(&x_header, static_cast<std::uint32_t>(records.size()), writer.Blocks());
  paradox::SetTreeShape(&y_header, shape.Value());
  ASSERT_TRUE(x.Value()->WriteAt(0, x_header.data(), x_header.size()).IsOk());
  ASSERT_TRUE(y.Value()->WriteAt(0, y_header.data(), y_header.size()).IsOk());
}

void ExpectClean(const std::string& path) {
  std::vector<std::string> findings;
  EXPECT_TRUE(Check(path, &findings).IsOk()) << Joined(findings);
}

bool FixtureMissing() { return !fs::exists(CaseFixture("db")) || !fs::exists(CaseFixture("x01")); }

// case.db holds one record; its .X01 (not maintained) none.
TEST(ParadoxUnkeyedTest, CaseFixturePacksUnchangedAndRefusesReindex) {
  if (FixtureMissing()) GTEST_SKIP() << "no fixture " << CaseFixture("db");
  ScratchDir dir;
  for (const char* extension : {"db", "x01", "y01"}) {
    WriteBytes(dir.Path() + "/case." + extension, ReadBytes(CaseFixture(extension)));
  }
  const std::string path = dir.Path() + "/case.db";
  const auto original = Snapshot(dir.Path());

  ASSERT_TRUE(Pack(path).IsOk());
  EXPECT_EQ(Snapshot(dir.Path()), original);
  ExpectClean(path);

  const Status reindexed = Reindex(path);
  EXPECT_EQ(reindexed.Code(), kNotSupported);
  EXPECT_NE(reindexed.Message().find("record number, block and place"), std::string::npos)
      << reindexed.Message();
  EXPECT_EQ(Snapshot(dir.Path()), original);
  if (testing::HavePxDump()) {
    const PxDump dump = RunPxDump(path, true, dir.Path());
    EXPECT_EQ(dump.exit_code, 0) << dump.faults;
    EXPECT_EQ(dump.records, std::vector<std::string>{"{\"C\": \"case\"}"});
  }
}

// 600 records in half-full blocks with free blocks: a pack that moves
// records refuses while the index holds records, packs around an empty
// one, and then keeps a filled one byte for byte.
TEST(ParadoxUnkeyedTest, PackKeepsAnIndexOnlyWhereNoRecordMoves) {
  if (FixtureMissing()) GTEST_SKIP() << "no fixture " << CaseFixture("db");
  ScratchDir dir;
  ScratchDir tool_output;  // px-dump's files stay out of the snapshots
  const std::string path = dir.Path() + "/T.DB";
  WriteUnkeyedTable(dir.Path(), 600, 60, 3);
  FillIndex(dir.Path());
  ExpectClean(path);
  const auto scattered = Snapshot(dir.Path());
  PxDump before;
  if (testing::HavePxDump()) {
    before = RunPxDump(path, false, tool_output.Path());
    ASSERT_EQ(before.exit_code, 0) << before.faults;
    ASSERT_EQ(before.records.size(), 600u);
  }

  for (const Status& status : {Pack(path), Reindex(path)}) {
    EXPECT_EQ(status.Code(), kNotSupported) << status.Message();
    EXPECT_EQ(Snapshot(dir.Path()), scattered);
  }

  // An empty index does not stop the pack and stays as it is.
  WriteBytes(dir.Path() + "/T.X01", ReadBytes(CaseFixture("x01")));
  WriteBytes(dir.Path() + "/T.Y01", ReadBytes(CaseFixture("y01")));
  ASSERT_TRUE(Pack(path).IsOk());
  EXPECT_EQ(ReadBytes(dir.Path() + "/T.X01"), ReadBytes(CaseFixture("x01")));
  EXPECT_EQ(ReadBytes(dir.Path() + "/T.Y01"), ReadBytes(CaseFixture("y01")));
  ExpectClean(path);

  // Packed, the records stay where they are: the index is kept.
  FillIndex(dir.Path());
  ExpectClean(path);
  const auto packed = Snapshot(dir.Path());
  ASSERT_TRUE(Pack(path).IsOk());
  EXPECT_EQ(Snapshot(dir.Path()), packed);
  ExpectClean(path);
  EXPECT_EQ(Reindex(path).Code(), kNotSupported);
  EXPECT_EQ(Snapshot(dir.Path()), packed);

  if (testing::HavePxDump()) {
    const PxDump after = RunPxDump(path, true, tool_output.Path());
    EXPECT_EQ(after.exit_code, 0) << after.faults;
    EXPECT_EQ(after.records, before.records);
    EXPECT_EQ(JsonScalar(after.header, "used_blocks"), JsonScalar(after.header, "file_blocks"));
    EXPECT_EQ(JsonScalar(after.header, "file_blocks"), "3");
  }
}

// Without records the index is empty whatever its pointers mean: the
// rebuild writes it, identical to the one the other program wrote. A
// header whose pointer fields are not a long and two shorts is refused.
TEST(ParadoxUnkeyedTest, EmptyTableRebuildsItsIndexAndChecksThePointerFields) {
  if (FixtureMissing()) GTEST_SKIP() << "no fixture " << CaseFixture("db");
  ScratchDir dir;
  const std::string path = dir.Path() + "/T.DB";
  WriteUnkeyedTable(dir.Path(), 0, 0, 0);
  ASSERT_TRUE(Reindex(path).IsOk());
  EXPECT_EQ(ReadBytes(dir.Path() + "/T.X01"), ReadBytes(CaseFixture("x01")));
  EXPECT_EQ(ReadBytes(dir.Path() + "/T.Y01"), ReadBytes(CaseFixture("y01")));
  ExpectClean(path);

  struct Case {
    std::size_t offset;  // a type byte in the field list at 0x78
    std::uint8_t value;
  };
  for (const Case& c : {Case{0x7A, 0x03}, Case{0x7C, 0x04}, Case{0x7E, 0x01}}) {
    SCOPED_TRACE(c.offset);
    std::vector<std::uint8_t> header = ReadBytes(CaseFixture("x01"));
    header[c.offset] = c.value;
    WriteBytes(dir.Path() + "/T.X01", header);
    const auto snapshot = Snapshot(dir.Path());
    EXPECT_EQ(Reindex(path).Code(), kCorruptIndex);
    EXPECT_EQ(Snapshot(dir.Path()), snapshot);
  }
}

}  // namespace
}  // namespace engine

// Secondary indexes that are not maintained, in Paradox tables without
// primary key: each entry points at its record by the record's number in
// table order, its block in the file and its byte offset in the block. The
// index headers come from the fixture case.x01 / case.y01 (field C, A10,
// version 4, sort order ANSII850, renamed where a test needs another);
// these tests skip without it.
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
#include "engine/paradox/db_header.h"
#include "engine/paradox/db_table.h"
#include "engine/paradox/index_tree.h"
#include "engine/testing/paradox_writer.h"
#include "engine/paradox/paradox_driver.h"
#include "engine/paradox/px_format.h"
#include "engine/paradox/secondary_index.h"
#include "engine/storage/sort_runs.h"
#include "engine/table_ops.h"
#include "engine/tests/fault_sweep.h"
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
                       std::uint16_t free_blocks, std::uint32_t block_size = 2048) {
  paradox::KeyedTableSpec layout;
  layout.level = 40;
  layout.block_size = block_size;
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

// Fills T.X01/T.Y01 with one record per table record, as the owning
// program writes them: C, then the record's number in table order, its
// block and its byte offset in the block.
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
                               Encoded(chain->blocks[b], 2), Encoded(r * 10, 2)}) {
        record.insert(record.end(), part.begin(), part.end());
      }
      records.push_back(record);
    }
  }
  std::sort(records.begin(), records.end());

  std::vector<std::uint8_t> x_header = ReadBytes(dir + "/T.X01");
  x_header.resize(2048);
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

// The entries of a table's non-maintained index `x_path`, each checked to
// point at its record: the record at its block and offset holds its key,
// and it is the record of that number in table order.
void ExpectEveryEntryPointsAtItsRecord(const std::string& db_path, const std::string& x_path,
                                       std::size_t expected_entries) {
  Env& env = *Env::Default();
  auto db_file = env.Open(db_path, OpenMode::kRead);
  ASSERT_TRUE(db_file.IsOk());
  auto db = paradox::LoadDbTable(*db_file.Value(), db_path);
  ASSERT_TRUE(db.IsOk()) << db.status().Message();
  auto db_chain = paradox::WalkChain(*db_file.Value(), db_path, db->blocks);
  ASSERT_TRUE(db_chain.IsOk());
  // Table order: the chain's records, numbered from 1.
  std::vector<std::pair<std::uint16_t, std::uint32_t>> places;  // block, slot
  for (std::size_t b = 0; b < db_chain->blocks.size(); ++b) {
    for (std::uint32_t r = 0; r < db_chain->counts[b]; ++r) {
      places.emplace_back(db_chain->blocks[b], r);
    }
  }
  auto x_file = env.Open(x_path, OpenMode::kRead);
  ASSERT_TRUE(x_file.IsOk());
  auto index = paradox::LoadSecondary(*x_file.Value(), x_path, nullptr, "", db.Value());
  ASSERT_TRUE(index.IsOk()) << index.status().Message();
  ASSERT_FALSE(index->maintained);
  auto x_chain = paradox::WalkChain(*x_file.Value(), x_path, index->x);
  ASSERT_TRUE(x_chain.IsOk());
  const std::uint32_t size = index->x.record_size;
  std::vector<std::uint8_t> x_block(index->x.block_size), db_block(db->blocks.block_size);
  std::vector<std::uint64_t> numbers;
  for (std::size_t b = 0; b < x_chain->blocks.size(); ++b) {
    ASSERT_TRUE(
        paradox::ReadBlock(*x_file.Value(), index->x, x_chain->blocks[b], x_block.data()).IsOk());
    for (std::uint32_t r = 0; r < x_chain->counts[b]; ++r) {
      const std::uint8_t* entry = x_block.data() + 6 + r * size;
      const std::uint32_t number =
          ((std::uint32_t{entry[10]} << 24) | (entry[11] << 16) | (entry[12] << 8) | entry[13]) ^
          0x80000000u;
      const std::uint16_t block = paradox::GetIndexNumber(entry + 14);
      const std::uint16_t offset = paradox::GetIndexNumber(entry + 16);
      SCOPED_TRACE("entry " + std::string(reinterpret_cast<const char*>(entry), 10) +
                   " -> record " + std::to_string(number));
      ASSERT_GE(number, 1u);
      ASSERT_LE(number, places.size());
      EXPECT_EQ(block, places[number - 1].first);
      EXPECT_EQ(offset, places[number - 1].second * db->blocks.record_size);
      ASSERT_TRUE(paradox::ReadBlock(*db_file.Value(), db->blocks, block, db_block.data()).IsOk());
      EXPECT_EQ(std::memcmp(db_block.data() + 6 + offset, entry, 10), 0);
      numbers.push_back(number);
    }
  }
  EXPECT_EQ(numbers.size(), expected_entries);
  std::sort(numbers.begin(), numbers.end());
  EXPECT_TRUE(std::adjacent_find(numbers.begin(), numbers.end()) == numbers.end());
}

// The fixture's index, its sort order named ascii: an order the engine
// reproduces.
std::vector<std::uint8_t> AsciiIndexHeader() {
  std::vector<std::uint8_t> header = ReadBytes(CaseFixture("x01"));
  header[paradox::kSortOrderOffset] = 0;
  const std::string name = "ANSII850";
  auto at = std::search(header.begin(), header.end(), name.begin(), name.end());
  EXPECT_NE(at, header.end());
  if (at != header.end()) std::copy_n("ascii\0\0\0", 8, at);
  return header;
}

// The fixture's index under a sort order that has no model.
std::vector<std::uint8_t> UnmodelledIndexHeader() {
  std::vector<std::uint8_t> header = ReadBytes(CaseFixture("x01"));
  testing::SetSortOrder(&header, 64, "DBWINWE0");
  return header;
}

// case.db holds one record, its .X01 none: pack and reindex both write the
// entry that points at it.
TEST(ParadoxUnkeyedTest, CaseFixtureGetsTheEntryOfItsRecord) {
  if (FixtureMissing()) GTEST_SKIP() << "no fixture " << CaseFixture("db");
  ScratchDir dir;
  for (const char* extension : {"db", "x01", "y01"}) {
    WriteBytes(dir.Path() + "/case." + extension, ReadBytes(CaseFixture(extension)));
  }
  const std::string path = dir.Path() + "/case.db";
  std::vector<std::string> findings;
  ASSERT_TRUE(Check(path, &findings).IsOk()) << Joined(findings);
  EXPECT_NE(Joined(findings).find("out of date"), std::string::npos) << Joined(findings);

  ASSERT_TRUE(Pack(path).IsOk());
  EXPECT_EQ(ReadBytes(path), ReadBytes(CaseFixture("db")));
  ExpectEveryEntryPointsAtItsRecord(path, dir.Path() + "/case.x01", 1);
  ExpectClean(path);
  const auto packed = Snapshot(dir.Path());
  ASSERT_TRUE(Reindex(path).IsOk());
  EXPECT_EQ(Snapshot(dir.Path()), packed);
  if (testing::HavePxDump()) {
    const PxDump dump = RunPxDump(path, true, dir.Path());
    EXPECT_EQ(dump.exit_code, 0) << dump.faults;
    EXPECT_EQ(dump.records, std::vector<std::string>{"{\"C\": \"case\"}"});
  }
}

// 600 records in partly filled blocks with free blocks, under an index of
// an order the engine reproduces: reindex points every entry at its
// record where it is, pack at its new place; in blocks of 2, 4 and 16 KB.
TEST(ParadoxUnkeyedTest, ReindexAndPackPointEveryEntryAtItsRecord) {
  if (FixtureMissing()) GTEST_SKIP() << "no fixture " << CaseFixture("db");
  for (const std::uint32_t block_size : {2048u, 4096u, 16384u}) {
    SCOPED_TRACE("blocks of " + std::to_string(block_size) + " bytes");
    ScratchDir dir;
    ScratchDir tool_output;  // px-dump's files stay out of the folder
    const std::string path = dir.Path() + "/T.DB";
    WriteUnkeyedTable(dir.Path(), 600, 60, 3, block_size);
    WriteBytes(dir.Path() + "/T.X01", AsciiIndexHeader());
    PxDump before;
    if (testing::HavePxDump()) {
      before = RunPxDump(path, false, tool_output.Path());
      ASSERT_EQ(before.exit_code, 0) << before.faults;
      ASSERT_EQ(before.records.size(), 600u);
    }

    ASSERT_TRUE(Reindex(path).IsOk());
    ExpectEveryEntryPointsAtItsRecord(path, dir.Path() + "/T.X01", 600);
    ExpectClean(path);

    ASSERT_TRUE(Pack(path).IsOk());
    ExpectEveryEntryPointsAtItsRecord(path, dir.Path() + "/T.X01", 600);
    ExpectClean(path);
    if (testing::HavePxDump()) {
      const PxDump after = RunPxDump(path, true, tool_output.Path());
      EXPECT_EQ(after.exit_code, 0) << after.faults;
      EXPECT_EQ(after.records, before.records);
      EXPECT_EQ(JsonScalar(after.header, "used_blocks"), JsonScalar(after.header, "file_blocks"));
    }
    // Once packed, a change of a record leaves the index out of date: a note
    // of check, no fault, and the next pack rebuilds it.
    std::vector<std::uint8_t> table = ReadBytes(path);
    const std::uint32_t header_size = GetLe16(table.data() + 2);
    table[header_size + 6 + 1] ^= 0x01;
    WriteBytes(path, table);
    std::vector<std::string> findings;
    EXPECT_TRUE(Check(path, &findings).IsOk()) << Joined(findings);
    EXPECT_NE(Joined(findings).find("out of date"), std::string::npos) << Joined(findings);
    ASSERT_TRUE(Pack(path).IsOk());
    ExpectEveryEntryPointsAtItsRecord(path, dir.Path() + "/T.X01", 600);
    ExpectClean(path);
  }
}

// Under an order the engine cannot reproduce (one without a model) the
// index cannot be rebuilt: a pack that moves records and a reindex refuse,
// changing nothing; a pack that moves none keeps the index byte for byte.
TEST(ParadoxUnkeyedTest, AnIndexOfAnUnknownOrderIsKeptOnlyWhereNoRecordMoves) {
  if (FixtureMissing()) GTEST_SKIP() << "no fixture " << CaseFixture("db");
  ScratchDir dir;
  const std::string path = dir.Path() + "/T.DB";
  WriteUnkeyedTable(dir.Path(), 600, 60, 3);
  WriteBytes(dir.Path() + "/T.X01", UnmodelledIndexHeader());
  FillIndex(dir.Path());
  ExpectClean(path);
  const auto scattered = Snapshot(dir.Path());
  for (const Status& status : {Pack(path), Reindex(path)}) {
    EXPECT_EQ(status.Code(), kUnsupportedSortOrder) << status.Message();
    EXPECT_EQ(Snapshot(dir.Path()), scattered);
  }

  // An empty index is out of date too. Without an index the pack puts the
  // records in place; an index filled then is kept as it is.
  WriteBytes(dir.Path() + "/T.X01", UnmodelledIndexHeader());
  WriteBytes(dir.Path() + "/T.Y01", ReadBytes(CaseFixture("y01")));
  EXPECT_EQ(Pack(path).Code(), kUnsupportedSortOrder);
  fs::remove(dir.Path() + "/T.X01");
  fs::remove(dir.Path() + "/T.Y01");
  ASSERT_TRUE(Pack(path).IsOk());
  WriteBytes(dir.Path() + "/T.X01", UnmodelledIndexHeader());
  FillIndex(dir.Path());
  ExpectClean(path);
  ExpectEveryEntryPointsAtItsRecord(path, dir.Path() + "/T.X01", 600);
  const auto packed = Snapshot(dir.Path());
  const Status kept = Pack(path);
  ASSERT_TRUE(kept.IsOk()) << kept.Message();
  EXPECT_EQ(Snapshot(dir.Path()), packed);
  EXPECT_EQ(Reindex(path).Code(), kUnsupportedSortOrder);
  EXPECT_EQ(Snapshot(dir.Path()), packed);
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

// A failure at any step of the pack of a table without key, whose records
// move and whose index is rebuilt: once reopened, the table and its index
// read back as before the pack or as after it, and check passes either.
TEST(ParadoxUnkeyedTest, AFailureAtEveryStepOfAPackLeavesTableAndIndexWhole) {
  if (FixtureMissing()) GTEST_SKIP() << "no fixture " << CaseFixture("db");
  ScratchDir golden;
  WriteUnkeyedTable(golden.Path(), 300, 40, 2);
  WriteBytes(golden.Path() + "/T.X01", AsciiIndexHeader());
  ASSERT_TRUE(Reindex(golden.Path() + "/T.DB").IsOk());

  testing::FaultSweep sweep;
  sweep.prepare = [&](const std::string& dir) { testing::CopyFolder(golden.Path(), dir); };
  sweep.change = [](Env& env, const std::string& dir) {
    auto table = LockTableExclusive(env, dir + "/T.DB");
    if (!table.IsOk()) return table.status();
    return paradox::PackTable(env, table.Value(), false);
  };
  sweep.reopen = [](const std::string& dir) {
    return LockTableExclusive(*Env::Default(), dir + "/T.DB").status();
  };
  sweep.then = [](const std::string& dir, const testing::SweepFault&, const Status&) {
    ExpectClean(dir + "/T.DB");
    ExpectEveryEntryPointsAtItsRecord(dir + "/T.DB", dir + "/T.X01", 300);
  };
  sweep.crashes = {true, false};
  const testing::SweepResult result = testing::RunFaultSweep(sweep);
  EXPECT_NE(result.before, result.after);
  EXPECT_GT(result.steps, 10u);
  EXPECT_EQ(result.runs, 2 * result.steps);
  EXPECT_GT(result.as_before, 0u);
  EXPECT_GT(result.as_after, 0u);
}

// The keyed fixture TypSammlung has two indexes that are not maintained:
// X02, sound, and X0C, out of date. Check names X0C and passes the table;
// X02 built from the records is the file the owning program wrote, and a
// pack rebuilds X0C.
TEST(NonMaintainedIndexTest, TypSammlungX02IsBuiltAsItsOwnerWroteIt) {
  const std::string folder = testing::SharedDir() + "/fixtures/paradox/pxlib";
  if (!fs::exists(folder + "/TypSammlung.X02")) GTEST_SKIP() << "no fixture in " << folder;
  ScratchDir dir;
  testing::CopyFolder(folder, dir.Path());
  const std::string path = dir.File("TypSammlung.DB");
  std::vector<std::string> findings;
  ASSERT_TRUE(Check(path, &findings).IsOk()) << Joined(findings);
  ASSERT_EQ(findings.size(), 1u) << Joined(findings);
  EXPECT_NE(findings[0].find("TypSammlung.X0C: out of date"), std::string::npos) << findings[0];

  Env& env = *Env::Default();
  auto db_file = env.Open(path, OpenMode::kRead);
  ASSERT_TRUE(db_file.IsOk());
  auto db = paradox::LoadDbTable(*db_file.Value(), path);
  ASSERT_TRUE(db.IsOk()) << db.status().Message();
  auto chain = paradox::WalkChain(*db_file.Value(), path, db->blocks);
  ASSERT_TRUE(chain.IsOk());
  auto x_in = env.Open(dir.File("TypSammlung.X02"), OpenMode::kRead);
  auto y_in = env.Open(dir.File("TypSammlung.Y02"), OpenMode::kRead);
  ASSERT_TRUE(x_in.IsOk() && y_in.IsOk());
  auto index = paradox::LoadSecondary(*x_in.Value(), dir.File("TypSammlung.X02"),
                                      y_in.Value().get(), dir.File("TypSammlung.Y02"), db.Value());
  ASSERT_TRUE(index.IsOk()) << index.status().Message();
  EXPECT_FALSE(index->maintained);

  paradox::SecondaryBuilder builder(index.Value(), db.Value(), env, dir.Path(),
                                    EngineOptions{}.sort_memory);
  std::vector<std::uint8_t> block(db->blocks.block_size);
  std::uint64_t number = 0;
  for (std::size_t b = 0; b < chain->blocks.size(); ++b) {
    ASSERT_TRUE(
        paradox::ReadBlock(*db_file.Value(), db->blocks, chain->blocks[b], block.data()).IsOk());
    for (std::uint32_t r = 0; r < chain->counts[b]; ++r) {
      ASSERT_TRUE(builder
                      .Add(block.data() + 6 + r * db->blocks.record_size,
                           {chain->blocks[b], r, ++number})
                      .IsOk());
    }
  }
  auto x_out = env.Open(dir.File("new.X02"), OpenMode::kCreateExclusive);
  auto y_out = env.Open(dir.File("new.Y02"), OpenMode::kCreateExclusive);
  ASSERT_TRUE(x_out.IsOk() && y_out.IsOk());
  ASSERT_TRUE(builder.Write(*x_out.Value(), *y_out.Value()).IsOk());
  EXPECT_EQ(ReadBytes(dir.File("new.X02")), ReadBytes(folder + "/TypSammlung.X02"));
  EXPECT_EQ(ReadBytes(dir.File("new.Y02")), ReadBytes(folder + "/TypSammlung.Y02"));

  // The engine's pack builds the same X02, and X0C anew from the records.
  ASSERT_TRUE(Pack(path).IsOk());
  EXPECT_EQ(ReadBytes(dir.File("TypSammlung.X02")), ReadBytes(folder + "/TypSammlung.X02"));
  EXPECT_NE(ReadBytes(dir.File("TypSammlung.X0C")), ReadBytes(folder + "/TypSammlung.X0C"));
  ExpectClean(path);
}

}  // namespace
}  // namespace engine

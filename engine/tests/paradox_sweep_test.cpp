// The fault-injection sweep: a pack and a reindex of a keyed table with
// secondary indexes and memos, failed at every I/O step in turn. After each
// failure and the recovery that the next exclusive open runs, every record
// and memo reads back as before, the indexes agree with the data, and a
// later pack succeeds.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/base/env.h"
#include "engine/paradox/blocks.h"
#include "engine/paradox/db_table.h"
#include "engine/testing/paradox_writer.h"
#include "engine/paradox/paradox_driver.h"
#include "engine/table_ops.h"
#include "engine/tests/fault_sweep.h"
#include "engine/tests/paradox_test_util.h"
#include "engine/tests/table_test_util.h"

namespace engine {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::ScratchDir;

// The table's records in chain order, read through the engine's checked
// chain walk.
std::vector<Bytes> Records(const std::string& path) {
  std::vector<Bytes> records;
  auto file = Env::Default()->Open(path, OpenMode::kRead);
  EXPECT_TRUE(file.IsOk());
  if (!file.IsOk()) return records;
  auto table = paradox::LoadDbTable(*file.Value(), path);
  EXPECT_TRUE(table.IsOk()) << table.status().Message();
  if (!table.IsOk()) return records;
  auto chain = paradox::WalkChain(*file.Value(), path, table->blocks);
  EXPECT_TRUE(chain.IsOk()) << chain.status().Message();
  if (!chain.IsOk()) return records;
  Bytes block(table->blocks.block_size);
  for (std::size_t b = 0; b < chain->blocks.size(); ++b) {
    EXPECT_TRUE(paradox::ReadBlock(*file.Value(), table->blocks, chain->blocks[b], block.data()).IsOk());
    for (std::uint32_t r = 0; r < chain->counts[b]; ++r) {
      const auto at = block.begin() + 6 + r * table->blocks.record_size;
      records.emplace_back(at, at + table->blocks.record_size);
    }
  }
  return records;
}

enum class Operation { kPack, kPackRegenerating, kReindex };

Status RunOperation(Env& env, const std::string& path, Operation op) {
  auto table = LockTableExclusive(env, path);
  if (!table.IsOk()) return table.status();
  switch (op) {
    case Operation::kPack: return paradox::PackTable(env, table.Value(), false);
    case Operation::kPackRegenerating: return paradox::PackTable(env, table.Value(), true);
    case Operation::kReindex: return paradox::RegenerateIndexes(env, table.Value());
  }
  return Status::Ok();
}

// The records in chain order and the memo file, which neither a pack nor a
// reindex changes, and the hidden files (temporaries, journals), of which
// there are none before or after.
testing::FolderSnapshot Reading(const std::string& dir) {
  std::string records;
  for (const Bytes& record : Records(dir + "/T.DB")) records.append(record.begin(), record.end());
  const testing::FolderSnapshot files = testing::Snapshot(dir);
  std::string hidden;
  for (const auto& entry : files) {
    if (entry.first.front() == '.') hidden += entry.first + " ";
  }
  return {{"records", records}, {"T.MB", files.at("T.MB")}, {"hidden files", hidden}};
}

TEST(ParadoxSweepTest, EveryFailedStepLeavesTheFamilyWhole) {
  const bool px_dump = testing::HavePxDump();
  ScratchDir golden;
  const Status written = paradox::WriteKeyedTable(
      *Env::Default(), golden.File("T.DB"), testing::RandomKeyedSpec(3, 2048, 400, 4));
  ASSERT_TRUE(written.IsOk()) << written.Message();
  const testing::FolderSnapshot original = Reading(golden.Path());
  ASSERT_GT(Records(golden.File("T.DB")).size(), 0u);
  const std::string expected_dump =
      px_dump ? testing::Joined(testing::RunPxDump(golden.File("T.DB"), false, golden.Path()).records)
              : "";

  for (Operation op : {Operation::kPack, Operation::kPackRegenerating, Operation::kReindex}) {
    SCOPED_TRACE(op == Operation::kPack ? "pack"
                 : op == Operation::kPackRegenerating ? "pack regenerating" : "reindex");
    testing::FaultSweep sweep;
    sweep.prepare = [&](const std::string& dir) { testing::CopyFolder(golden.Path(), dir); };
    sweep.change = [op](Env& env, const std::string& dir) {
      return RunOperation(env, dir + "/T.DB", op);
    };
    // The next exclusive open finishes or undoes the change.
    sweep.reopen = [](const std::string& dir) {
      return LockTableExclusive(*Env::Default(), dir + "/T.DB").status();
    };
    sweep.read = Reading;
    sweep.then = [&](const std::string& dir, const testing::SweepFault& fault, const Status&) {
      const std::string path = dir + "/T.DB";
      auto table = LockTableExclusive(*Env::Default(), path);
      ASSERT_TRUE(table.IsOk()) << table.status().Message();
      std::vector<std::string> findings;
      const Status checked = paradox::CheckTable(*Env::Default(), table.Value(), &findings);
      EXPECT_TRUE(checked.IsOk()) << testing::Joined(findings);

      const Status later = paradox::PackTable(*Env::Default(), table.Value(), false);
      ASSERT_TRUE(later.IsOk()) << later.Message();
      EXPECT_EQ(Reading(dir), original);
      findings.clear();
      EXPECT_TRUE(paradox::CheckTable(*Env::Default(), table.Value(), &findings).IsOk())
          << testing::Joined(findings);
      if (px_dump && fault.step % 7 == 0) {
        const auto dump = testing::RunPxDump(path, true, dir);
        EXPECT_EQ(dump.exit_code, 0) << dump.faults;
        EXPECT_EQ(testing::Joined(dump.records), expected_dump);
      }
    };
    // A lone failure after the commit is decided is made good by the commit
    // itself; a crash always shows.
    sweep.crashes = {true, false};
    const testing::SweepResult result = testing::RunFaultSweep(sweep);
    EXPECT_EQ(result.before, original);
    EXPECT_EQ(result.after, original);
    EXPECT_EQ(original.at("hidden files"), "");
    EXPECT_GT(result.steps, 5u);
  }
}

}  // namespace
}  // namespace engine

// The machine stops at every step of a pack, a reindex and a copy of both
// formats: what the file system keeps is what was synced (the rest of each
// file dropped, or torn at a random byte), and a create, rename or remove
// stands only once its directory was synced. After the cut the next open
// recovers, and the folder must read byte for byte as before the change or
// as after it. A sweep that leaves out one of the commit's syncs must fail:
// the model can tell a commit that is not durable.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/dbase/index_create.h"
#include "engine/storage/family_commit.h"
#include "engine/table_ops.h"
#include "engine/testing/fault_injection_env.h"
#include "engine/testing/paradox_writer.h"
#include "engine/testing/writer.h"
#include "engine/tests/fault_sweep.h"
#include "engine/tests/paradox_test_util.h"
#include "engine/tests/table_test_util.h"

namespace engine {
namespace {

using testing::FolderSnapshot;

// A level 4 table with memos, deleted records, a production index and an
// .NDX its .INF lists, all of which a record changed since has left stale.
void MakeDbase(const std::string& dir) {
  DbaseTableSpec layout;
  layout.level = 4;
  layout.fields = {{"NAME", 'C', 12, 0}, {"QTY", 'N', 6, 0}, {"NOTE", 'M', 10, 0}};
  for (int i = 0; i < 30; ++i) {
    RecordSpec record;
    record.values = {"name" + std::to_string(i * 7 % 30), std::to_string(i * 11 % 17),
                     i % 3 == 0 ? std::string(100 + i * 40, static_cast<char>('a' + i % 26)) : ""};
    record.deleted = i % 4 == 1;
    layout.records.push_back(record);
  }
  Env& env = *Env::Default();
  const std::string dbf = dir + "/T.DBF";
  ASSERT_TRUE(WriteDbaseTable(env, dbf, layout).IsOk());
  ASSERT_TRUE(dbase::CreateProductionIndex(env, dbf, {{"NAME", "UPPER(NAME)", ""}, {"QTY", "QTY", ""}})
                  .IsOk());
  ASSERT_TRUE(dbase::CreateNdxIndex(env, dbf, "QTY.NDX", {"", "QTY", ""}).IsOk());
  std::vector<std::uint8_t> bytes = testing::ReadBytes(dbf);
  const std::size_t first = bytes[8] | (bytes[9] << 8);
  bytes[first + 1] = 'Z';                  // NAME of record 1
  bytes[first + 1 + 12 + 5] = '9';         // QTY of record 1
  testing::WriteBytes(dbf, bytes);
}

// A keyed table with memos and two secondary indexes, its blocks shuffled
// and a key of its primary index damaged, which a rebuild mends.
void MakeParadox(const std::string& dir) {
  ASSERT_TRUE(
      paradox::WriteKeyedTable(*Env::Default(), dir + "/T.DB", testing::RandomKeyedSpec(9, 2048, 60, 3))
          .IsOk());
  std::vector<std::uint8_t> px = testing::ReadBytes(dir + "/T.PX");
  ASSERT_GT(px.size(), 2048u + 8);
  px[2048 + 6] ^= 0x5A;
  testing::WriteBytes(dir + "/T.PX", px);
}

struct Job {
  const char* name;
  std::function<void(const std::string& dir)> prepare;
  std::function<Status(Env& env, const std::string& dir)> change;
  std::function<Status(const std::string& dir)> reopen;
};

Status OnTable(Env& env, const std::string& path, bool pack) {
  auto table = LockTableExclusive(env, path);
  if (!table.IsOk()) return table.status();
  return pack ? PackTable(env, table.Value(), true) : RegenerateIndexes(env, table.Value());
}

// Copies the table into the folder's subfolder "copy", replacing an older
// copy there.
Status CopyInto(Env& env, const std::string& dir, const std::string& table, TableKind kind) {
  return CopyTable(env, dir + "/" + table, kind, dir + "/copy/T", /*overwrite=*/true);
}

std::vector<Job> Jobs() {
  const auto opens = [](const char* table) {
    return [table](const std::string& dir) {
      return LockTableExclusive(*Env::Default(), dir + "/" + table).status();
    };
  };
  const auto with_old_copy = [](std::function<void(const std::string&)> make, const char* table,
                                TableKind kind) {
    return [=](const std::string& dir) {
      make(dir);
      std::filesystem::create_directory(dir + "/copy");
      // An older copy, which the copy replaces.
      ASSERT_TRUE(CopyTable(*Env::Default(), dir + "/" + table, kind, dir + "/copy/T", false).IsOk());
      auto older = LockTableExclusive(*Env::Default(), dir + "/copy/" + table);
      ASSERT_TRUE(older.IsOk());
      ASSERT_TRUE(PackTable(*Env::Default(), older.Value(), true).IsOk());
    };
  };
  const auto recovers_copy = [](const char* table) {
    return [table](const std::string& dir) {
      return RecoverFamily(*Env::Default(), dir + "/copy/" + table);
    };
  };
  return {
      {"dBASE pack", MakeDbase,
       [](Env& env, const std::string& dir) { return OnTable(env, dir + "/T.DBF", true); },
       opens("T.DBF")},
      {"dBASE reindex", MakeDbase,
       [](Env& env, const std::string& dir) { return OnTable(env, dir + "/T.DBF", false); },
       opens("T.DBF")},
      {"dBASE copy", with_old_copy(MakeDbase, "T.DBF", TableKind::kDbase),
       [](Env& env, const std::string& dir) { return CopyInto(env, dir, "T.DBF", TableKind::kDbase); },
       recovers_copy("T.DBF")},
      {"Paradox pack", MakeParadox,
       [](Env& env, const std::string& dir) { return OnTable(env, dir + "/T.DB", true); },
       opens("T.DB")},
      {"Paradox reindex", MakeParadox,
       [](Env& env, const std::string& dir) { return OnTable(env, dir + "/T.DB", false); },
       opens("T.DB")},
      {"Paradox copy", with_old_copy(MakeParadox, "T.DB", TableKind::kParadox),
       [](Env& env, const std::string& dir) { return CopyInto(env, dir, "T.DB", TableKind::kParadox); },
       recovers_copy("T.DB")},
  };
}

// The job's starting folder, made once and copied for every run: the
// writers place blocks and name temporaries at random.
testing::FaultSweep SweepOf(const Job& job, PowerLoss loss) {
  auto golden = std::make_shared<testing::ScratchDir>();
  job.prepare(golden->Path());
  testing::FaultSweep sweep;
  sweep.prepare = [golden](const std::string& dir) { testing::CopyFolder(golden->Path(), dir); };
  sweep.change = job.change;
  sweep.reopen = job.reopen;
  sweep.power_loss = loss;
  return sweep;
}

TEST(PowerLossTest, EveryStepOfEveryChangeLeavesTheFolderAsBeforeOrAsAfter) {
  for (const Job& job : Jobs()) {
    for (const PowerLoss loss : {PowerLoss::kDropUnsynced, PowerLoss::kTornUnsynced}) {
      SCOPED_TRACE(std::string(job.name) +
                   (loss == PowerLoss::kDropUnsynced ? ", unsynced data dropped" : ", torn"));
      const testing::SweepResult result = testing::RunFaultSweep(SweepOf(job, loss));
      EXPECT_GT(result.steps, 5u);
      EXPECT_NE(result.before, result.after);
      EXPECT_EQ(result.runs, result.steps + 1);
      // Early cuts find the change undone, late ones find it done.
      EXPECT_GT(result.as_before, 0u);
      EXPECT_GT(result.as_after, 0u);
    }
  }
}

// Each sync the commit makes is needed: a change run without it loses or
// tears what it wrote when the power goes, and the sweep says so.
TEST(PowerLossTest, ACommitWithoutOneOfItsSyncsFailsTheSweep) {
  const Job job = Jobs()[0];  // the dBASE pack
  struct Missing {
    const char* name;
    std::function<bool(const std::string& what)> sync;
  };
  const std::vector<Missing> cases = {
      {"the sync of the new files",
       [](const std::string& what) {
         return what.rfind("sync ", 0) == 0 && what.find("directory") == std::string::npos &&
                what.find(".tmp") != std::string::npos;
       }},
      {"the directory syncs",
       [](const std::string& what) { return what.rfind("sync directory ", 0) == 0; }},
  };
  for (const Missing& missing : cases) {
    SCOPED_TRACE(missing.name);
    testing::FaultSweep sweep = SweepOf(job, PowerLoss::kDropUnsynced);
    sweep.skip_syncs = missing.sync;
    sweep.expect_whole = false;
    const testing::SweepResult result = testing::RunFaultSweep(sweep);
    EXPECT_GT(result.broken, 0u) << "of " << result.runs << " runs";
  }
}

}  // namespace
}  // namespace engine

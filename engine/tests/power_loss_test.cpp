// The machine stops at every step of a pack, a reindex and a copy of both
// formats: what the file system keeps is what was synced (the rest of each
// file dropped, or torn at a random byte), and a create, rename or remove
// stands only once its directory was synced. After the cut the next open
// recovers, and the folder must read byte for byte as before the change or
// as after it. A sweep that leaves out one of the commit's syncs must fail:
// the model can tell a commit that is not durable.
#include <gtest/gtest.h>

#include <filesystem>
#include <cstdio>
#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/dbase/index_create.h"
#include "engine/storage/family_commit.h"
#include "engine/table_ops.h"
#include "engine/testing/fault_injection_env.h"
#include "engine/testing/fox_writer.h"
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

// A dBASE III table with memos and deleted records and two Clipper .NTX
// files beside it, written by a reindex and left stale by a record changed
// since.
void MakeClipper(const std::string& dir) {
  DbaseTableSpec layout;
  layout.level = 3;
  layout.fields = {{"NAME", 'C', 12, 0}, {"AMT", 'N', 8, 2}, {"NOTE", 'M', 10, 0}};
  for (int i = 0; i < 40; ++i) {
    RecordSpec record;
    record.values = {"name" + std::to_string(i * 13 % 40), std::to_string(i * 7 % 23) + ".50",
                     i % 5 == 0 ? std::string(80 + i * 30, static_cast<char>('A' + i % 26)) : ""};
    record.deleted = i % 3 == 2;
    layout.records.push_back(record);
  }
  Env& env = *Env::Default();
  const std::string dbf = dir + "/T.DBF";
  ASSERT_TRUE(WriteDbaseTable(env, dbf, layout).IsOk());
  testing::WriteBytes(dir + "/BYNAME.NTX", EmptyNtx("UPPER(NAME)", 12));
  testing::WriteBytes(dir + "/BYAMT.NTX", EmptyNtx("AMT", 8, "", 2));
  {
    auto table = LockTableExclusive(env, dbf);
    ASSERT_TRUE(table.IsOk());
    ASSERT_TRUE(RegenerateIndexes(env, table.Value()).IsOk());
  }
  std::vector<std::uint8_t> bytes = testing::ReadBytes(dbf);
  const std::size_t first = bytes[8] | (bytes[9] << 8);
  bytes[first + 1] = 'Z';  // NAME of record 1
  testing::WriteBytes(dbf, bytes);
}

// A Visual FoxPro table with text and general memos in 64-byte blocks,
// deleted records and memos that no record points to, and a structural
// .CDX of three tags, reindexed.
void MakeFoxPro(const std::string& dir) {
  testing::FoxTable table;
  table.version = 0x31;
  table.structural_index_flag = true;
  table.backlink = "sales.dbc";
  table.fields = {{"ID", 'I', 4, 0, 0x0C, 41, 1}, {"NAME", 'C', 12}, {"NOTE", 'M', 4},
                  {"PIC", 'G', 4, 0, 0x04}};
  for (int i = 0; i < 40; ++i) {
    testing::FoxRecord record;
    record.deleted = i % 3 == 1;
    record.values = {testing::FoxInteger(i + 1), "name" + std::to_string(i),
                     i % 4 == 0 ? std::string(70 + i * 11, static_cast<char>('a' + i % 26)) : "",
                     i % 5 == 0 ? std::string(30 + i, '\x1A') : ""};
    table.records.push_back(std::move(record));
  }
  table.orphan_memos = {std::string(150, 'o'), "old"};
  const testing::FoxFiles files = testing::BuildFoxTable(table);
  testing::WriteBytes(dir + "/T.DBF", std::vector<std::uint8_t>(files.dbf.begin(), files.dbf.end()));
  testing::WriteBytes(dir + "/T.FPT", std::vector<std::uint8_t>(files.fpt.begin(), files.fpt.end()));
  testing::WriteBytes(dir + "/T.CDX", testing::EmptyCdx({{"ID", "ID", 4, 0x64},
                                                         {"NAME", "UPPER(NAME)", 12},
                                                         {"LIVE", "NAME", 12, 0x60, "!DELETED()"}}));
  auto locked = LockTableExclusive(*Env::Default(), dir + "/T.DBF");
  ASSERT_TRUE(locked.IsOk());
  ASSERT_TRUE(RegenerateIndexes(*Env::Default(), locked.Value()).IsOk());
}

// A FoxPro 2 table of dBASE III's layout with deleted records, its
// structural .CDX of two tags and an old and a compact .IDX beside it,
// reindexed.
void MakeFoxPro2(const std::string& dir) {
  DbaseTableSpec layout;
  layout.level = 3;
  layout.fields = {{"CODE", 'C', 6, 0}, {"AMT", 'N', 8, 2}};
  for (int i = 0; i < 45; ++i) {
    RecordSpec record;
    record.values = {"c" + std::to_string(i * 17 % 45), std::to_string(i * 7 % 23) + ".25"};
    record.deleted = i % 4 == 1;
    layout.records.push_back(record);
  }
  Env& env = *Env::Default();
  const std::string dbf = dir + "/T.DBF";
  ASSERT_TRUE(WriteDbaseTable(env, dbf, layout).IsOk());
  std::vector<std::uint8_t> bytes = testing::ReadBytes(dbf);
  bytes[28] = 0x01;  // FoxPro's structural .CDX
  testing::WriteBytes(dbf, bytes);
  testing::WriteBytes(dir + "/T.CDX", testing::EmptyCdx({{"CODE", "UPPER(CODE)", 6},
                                                         {"AMT", "AMT", 8, 0x60, "!DELETED()"}}));
  testing::WriteBytes(dir + "/BYCODE.IDX", testing::EmptyOldIdx({"", "CODE", 6}));
  testing::WriteBytes(dir + "/BYAMT.IDX", testing::EmptyIdx({"", "AMT", 8, 0x60}));
  auto table = LockTableExclusive(env, dbf);
  ASSERT_TRUE(table.IsOk());
  ASSERT_TRUE(RegenerateIndexes(env, table.Value()).IsOk());
}

struct Job {
  const char* name;
  std::function<void(const std::string& dir)> prepare;
  std::function<Status(Env& env, const std::string& dir, const EngineOptions& options)> change;
  std::function<Status(const std::string& dir)> reopen;
  bool copies = false;  // a copy: no knob changes its path
};

Status OnTable(Env& env, const std::string& path, bool pack, const EngineOptions& options) {
  auto table = LockTableExclusive(env, path, options);
  if (!table.IsOk()) return table.status();
  return pack ? PackTable(env, table.Value(), true) : RegenerateIndexes(env, table.Value());
}

// Copies the table into the folder's subfolder "copy", replacing an older
// copy there.
Status CopyInto(Env& env, const std::string& dir, const std::string& table, const Driver* kind,
                const EngineOptions& options) {
  return CopyTable(env, dir + "/" + table, *kind, dir + "/copy/T", /*overwrite=*/true, options);
}

std::vector<Job> Jobs() {
  const auto opens = [](const char* table) {
    return [table](const std::string& dir) {
      return LockTableExclusive(*Env::Default(), dir + "/" + table).status();
    };
  };
  const auto with_old_copy = [](std::function<void(const std::string&)> make, const char* table,
                                const Driver* kind) {
    return [=](const std::string& dir) {
      make(dir);
      std::filesystem::create_directory(dir + "/copy");
      // An older copy, which the copy replaces.
      ASSERT_TRUE(CopyTable(*Env::Default(), dir + "/" + table, *kind, dir + "/copy/T", false).IsOk());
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
       [](Env& env, const std::string& dir, const EngineOptions& options) {
         return OnTable(env, dir + "/T.DBF", true, options);
       },
       opens("T.DBF")},
      {"dBASE reindex", MakeDbase,
       [](Env& env, const std::string& dir, const EngineOptions& options) {
         return OnTable(env, dir + "/T.DBF", false, options);
       },
       opens("T.DBF")},
      {"dBASE copy", with_old_copy(MakeDbase, "T.DBF", DbaseDriver()),
       [](Env& env, const std::string& dir, const EngineOptions& options) {
         return CopyInto(env, dir, "T.DBF", DbaseDriver(), options);
       },
       recovers_copy("T.DBF"), true},
      {"Clipper pack", MakeClipper,
       [](Env& env, const std::string& dir, const EngineOptions& options) {
         return OnTable(env, dir + "/T.DBF", true, options);
       },
       opens("T.DBF")},
      {"FoxPro pack", MakeFoxPro,
       [](Env& env, const std::string& dir, const EngineOptions& options) {
         return OnTable(env, dir + "/T.DBF", true, options);
       },
       opens("T.DBF")},
      {"FoxPro 2 pack", MakeFoxPro2,
       [](Env& env, const std::string& dir, const EngineOptions& options) {
         return OnTable(env, dir + "/T.DBF", true, options);
       },
       opens("T.DBF")},
      {"FoxPro reindex", MakeFoxPro,
       [](Env& env, const std::string& dir, const EngineOptions& options) {
         return OnTable(env, dir + "/T.DBF", false, options);
       },
       opens("T.DBF")},
      {"Paradox pack", MakeParadox,
       [](Env& env, const std::string& dir, const EngineOptions& options) {
         return OnTable(env, dir + "/T.DB", true, options);
       },
       opens("T.DB")},
      {"Paradox reindex", MakeParadox,
       [](Env& env, const std::string& dir, const EngineOptions& options) {
         return OnTable(env, dir + "/T.DB", false, options);
       },
       opens("T.DB")},
      {"Paradox copy", with_old_copy(MakeParadox, "T.DB", ParadoxDriver()),
       [](Env& env, const std::string& dir, const EngineOptions& options) {
         return CopyInto(env, dir, "T.DB", ParadoxDriver(), options);
       },
       recovers_copy("T.DB"), true},
  };
}

// The job's starting folder, made once and copied for every run: the
// writers place blocks and name temporaries at random.
testing::FaultSweep SweepOf(const Job& job, std::optional<PowerLoss> loss,
                            const EngineOptions& options = {}) {
  auto golden = std::make_shared<testing::ScratchDir>();
  job.prepare(golden->Path());
  testing::FaultSweep sweep;
  sweep.prepare = [golden](const std::string& dir) { testing::CopyFolder(golden->Path(), dir); };
  sweep.change = [change = job.change, options](Env& env, const std::string& dir) {
    return change(env, dir, options);
  };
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

// Every change tells how far it is as it goes: its steps in the order it
// takes them, never more done than the whole, and committing last.
TEST(ProgressTest, EveryChangeReportsItsStepsAndCommitsLast) {
  struct Heard : ProgressListener {
    std::mutex mutex;
    std::vector<ProgressStep> steps;
    bool past_whole = false;
    void Progress(ProgressStep step, std::uint64_t done, std::uint64_t total) override {
      const std::lock_guard<std::mutex> lock(mutex);
      if (steps.empty() || steps.back() != step) steps.push_back(step);
      if (total > 0 && done > total) past_whole = true;
    }
  };
  const auto has = [](const std::vector<ProgressStep>& steps, ProgressStep step) {
    return std::find(steps.begin(), steps.end(), step) != steps.end();
  };
  for (const Job& job : Jobs()) {
    SCOPED_TRACE(job.name);
    testing::ScratchDir dir;
    job.prepare(dir.Path());
    Heard heard;
    EngineOptions options;
    options.progress = &heard;
    const Status changed = job.change(*Env::Default(), dir.Path(), options);
    ASSERT_TRUE(changed.IsOk()) << changed.Message();
    ASSERT_FALSE(heard.steps.empty());
    EXPECT_EQ(heard.steps.back(), ProgressStep::kCommitting);
    EXPECT_FALSE(heard.past_whole);
    const std::string name = job.name;
    if (name.find("copy") != std::string::npos) {
      EXPECT_TRUE(has(heard.steps, ProgressStep::kCopying));
    } else if (name.find("pack") != std::string::npos) {
      EXPECT_TRUE(has(heard.steps, ProgressStep::kWritingTable));
    } else {
      EXPECT_TRUE(has(heard.steps, ProgressStep::kReadingRecords));
      EXPECT_TRUE(has(heard.steps, ProgressStep::kWritingIndex));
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

// The knobs small, so that these small tables take every path of a large
// one: files synced behind their writer, a shuffled chain read a window at
// a time, sorts through their scratch file, indexes sorted and hints
// streamed on other threads.
EngineOptions SmallKnobs(PathsTaken* taken) {
  EngineOptions options;
  options.sync_behind_bytes = 4 << 10;
  options.sync_step_bytes = 2 << 10;
  options.least_window_bytes = 4 << 10;
  options.most_window_bytes = 8 << 10;
  options.sort_memory = 512;
  options.threads = 2;
  options.taken = taken;
  return options;
}

// The crash, power-loss and full-disk sweeps, and one that fails reads too,
// again with the knobs small. A failure on any thread, the workers' among
// them, ends the change with every thread joined, no temporary left and
// the family as it was, or as done.
TEST(SmallKnobsTest, EverySweepPassesOnThePathsOfLargeTables) {
  struct Sweep {
    const char* name;
    std::function<void(testing::FaultSweep*)> set;
  };
  const std::vector<Sweep> sweeps = {
      {"crash", [](testing::FaultSweep*) {}},
      {"power lost", [](testing::FaultSweep* s) { s->power_loss = PowerLoss::kTornUnsynced; }},
      {"disk full",
       [](testing::FaultSweep* s) {
         s->codes = {kDiskFull};
         s->crashes = {true, false};
       }},
      {"reads fail too", [](testing::FaultSweep* s) { s->fail_reads = true; }},
  };
  PathsTaken taken;
  for (const Job& job : Jobs()) {
    if (job.copies) continue;
    for (const Sweep& kind : sweeps) {
      SCOPED_TRACE(std::string(job.name) + ", " + kind.name);
      testing::FaultSweep sweep = SweepOf(job, std::nullopt, SmallKnobs(&taken));
      sweep.steps_vary = true;
      kind.set(&sweep);
      const testing::SweepResult result = testing::RunFaultSweep(sweep);
      EXPECT_GT(result.runs, 10u);
      EXPECT_GT(result.as_before, 0u);
      EXPECT_GT(result.as_after, 0u);
      std::printf("%s, %s: %llu runs, %llu as before, %llu as after\n", job.name, kind.name,
                  static_cast<unsigned long long>(result.runs),
                  static_cast<unsigned long long>(result.as_before),
                  static_cast<unsigned long long>(result.as_after));
    }
  }
  // Every path was taken, and each is named with how often.
  const std::pair<const char*, std::uint64_t> paths[] = {
      {"files synced behind their writer", taken.sync_behind.load()},
      {"shuffled chains read a window at a time", taken.windowed_chain.load()},
      {"sorts through their scratch file", taken.spilled_sort.load()},
      {"indexes sorted on other threads", taken.sorts_on_threads.load()},
      {"hints streamed on a second thread", taken.hints_on_thread.load()},
  };
  for (const auto& [path, times] : paths) {
    EXPECT_GT(times, 0u) << path;
    std::printf("%s: %llu\n", path, static_cast<unsigned long long>(times));
  }
}

}  // namespace
}  // namespace engine

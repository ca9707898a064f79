/*
 * Exercises whole table families, that is a table file with its memo, index and other companion
 * files, as they are locked, described, copied and recovered. Helper functions build small dBASE
 * families or copy Paradox fixtures into scratch directories, and CopyCases pairs each family with
 * the file names its copy must have. Most checks compare snapshots of a directory's full contents,
 * so an extra file fails a test just as a missing or altered one does. Fault injection stops
 * commits and copies at chosen steps, after which recovery must leave one whole state.
 */
#include "engine/table_ops.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "engine/dbase/dbase_driver.h"
#include "engine/storage/family_commit.h"
#include "engine/testing/fault_injection_env.h"
#include "engine/paradox/paradox_driver.h"
#include "engine/tests/core_test_util.h"
#include "engine/tests/fault_sweep.h"
#include "engine/tests/table_test_util.h"
#include "engine/testing/writer.h"

namespace engine {
namespace {

using testing::FolderSnapshot;
using testing::Names;
using testing::ReadFile;
using testing::ScratchDir;
using testing::Snapshot;
using testing::WriteFile;

std::string ParadoxJoins() { return testing::SharedDir() + "/fixtures/paradox/joins"; }

// CUST.DBF (level 4, memo field, two of five records deleted) with its
// CUST.dbt and a production index Cust.MDX; the index bytes only need to be
// there for the family to be complete.
void MakeDbaseWithMemoAndMdx(const std::string& dir) {
  DbaseTableSpec layout;
  layout.level = 4;
  layout.fields = {{"NAME", 'C', 10, 0}, {"NOTE", 'M', 0, 0}};
  for (int i = 0; i < 5; ++i) {
    // The last value marks a record deleted: i = 1 and i = 3 are, which leaves the three live
    // records that DescribesADbaseFamily expects. Each memo differs in letter and length, from 300
    // to 304 bytes.
    layout.records.push_back({{"N" + std::to_string(i), std::string(300 + i, 'a' + i)}, i % 2 == 1});
  }
  ASSERT_TRUE(WriteDbaseTable(*Env::Default(), dir + "/CUST.DBF", layout).IsOk());
  // The lower-case extension lets the copy tests see that a companion keeps the case of its
  // extension, as CUST.dbt must become BACK.dbt.
  std::filesystem::rename(dir + "/CUST.DBT", dir + "/CUST.dbt");
  std::string dbf = ReadFile(dir + "/CUST.DBF");
  // Byte 28 of the header is the production index flag. It ties the .MDX to the table, so that
  // removing the index later makes the family incomplete.
  dbf[28] = 0x01;
  WriteFile(dir + "/CUST.DBF", dbf);
  WriteFile(dir + "/Cust.MDX", std::string(1024, 'x'));
}

// ORDERS.DBF with an ORDERS.INF that lists two .NDX files, one of them in
// another case than on disk.
void MakeDbaseWithInf(const std::string& dir) {
  DbaseTableSpec layout;
  layout.fields = {{"NO", 'N', 5, 0}};
  layout.records = {{{"1"}}, {{"2"}}};
  ASSERT_TRUE(WriteDbaseTable(*Env::Default(), dir + "/ORDERS.DBF", layout).IsOk());
  // The first entry is spelled byno.ndx while the file below is ByNo.NDX, so finding it takes a
  // search that ignores case.
  WriteFile(dir + "/ORDERS.INF", "[dBASE III+ Indexes]\r\nNDX1=byno.ndx\r\nNDX2=BYDATE.NDX\r\n");
  WriteFile(dir + "/ByNo.NDX", std::string(512, 'n'));
  WriteFile(dir + "/BYDATE.NDX", std::string(512, 'd'));
  // No .INF entry names this index, so a copy of ORDERS must leave it behind.
  WriteFile(dir + "/OTHER.NDX", "not listed");
}

// Copies the named files of a fixture folder into `dir`.
void CopyFixtures(const std::string& dir, const std::vector<std::string>& names) {
  for (const auto& name : names) {
    WriteFile(dir + "/" + name, ReadFile(ParadoxJoins() + "/" + name));
  }
}

// One family to copy, together with the exact outcome. CopiesTheWholeFamily takes each case
// through a fresh copy, a refused one and an overwriting one.
struct CopyCase {
  std::string name;
  const Driver* kind;
  std::string table;                            // the source table file
  // Every file of the family has to be a key here, because the destination is compared as a whole.
  // The .NDX files keep their own names: the .INF is copied byte for byte and refers to them by
  // name.
  std::map<std::string, std::string> copies;    // source name -> copy name (base BACK)
  std::string stale;                            // a destination companion the source lacks
  void (*make)(const std::string& dir);
  // Defaults to false, so the dBASE cases, which build their own files, can leave it out.
  bool needs_fixtures = false;
};

// The stale names differ in case and kind on purpose: back.mdx and back.x02 belong to the
// destination BACK although they are in lower case.
std::vector<CopyCase> CopyCases() {
  return {
      {"dBASE with memo and production index", DbaseDriver(), "CUST.DBF",
       {{"CUST.DBF", "BACK.DBF"}, {"CUST.dbt", "BACK.dbt"}, {"Cust.MDX", "BACK.MDX"}},
       "BACK.INF", MakeDbaseWithMemoAndMdx},
      {"dBASE with .INF and NDX files", DbaseDriver(), "ORDERS.DBF",
       {{"ORDERS.DBF", "BACK.DBF"}, {"ORDERS.INF", "BACK.INF"}, {"ByNo.NDX", "ByNo.NDX"},
        {"BYDATE.NDX", "BYDATE.NDX"}},
       "back.mdx", MakeDbaseWithInf},
      {"Paradox with secondary indexes", ParadoxDriver(), "C.DB",
       {{"C.DB", "BACK.DB"}, {"C.PX", "BACK.PX"}, {"C.VAL", "BACK.VAL"}, {"C.X02", "BACK.X02"},
        {"C.Y02", "BACK.Y02"}, {"C.X03", "BACK.X03"}, {"C.Y03", "BACK.Y03"}},
       "BACK.X04",
       [](const std::string& dir) {
         // The two A files and case.db are neighbours that do not belong to C; a copy that picked
         // them up would differ from the expected snapshot.
         CopyFixtures(dir, {"C.DB", "C.PX", "C.VAL", "C.X02", "C.Y02", "C.X03", "C.Y03", "A.db",
                            "A.PX", "case.db"});
       },
       true},
      {"Paradox with mixed-case extensions", ParadoxDriver(), "A.db",
       {{"A.db", "BACK.db"}, {"A.PX", "BACK.PX"}, {"A.VAL", "BACK.VAL"}},
       "back.x02", [](const std::string& dir) { CopyFixtures(dir, {"A.db", "A.PX", "A.VAL", "B.db"}); },
       true},
      {"Paradox with composite index files", ParadoxDriver(), "fk4.db",
       {{"fk4.db", "BACK.db"}, {"fk4.px", "BACK.px"}, {"fk4.val", "BACK.val"},
        {"fk4.XG0", "BACK.XG0"}, {"fk4.YG0", "BACK.YG0"}},
       "BACK.MB",
       [](const std::string& dir) {
         CopyFixtures(dir, {"fk4.db", "fk4.px", "fk4.val", "fk4.XG0", "fk4.YG0", "fk1.db"});
       },
       true},
  };
}

// One file stands for the whole fixture folder; if it is there, the others are taken to be there
// as well.
bool FixturesPresent() {
  return std::filesystem::exists(ParadoxJoins() + "/C.DB");
}

// Takes the lock against a holder of each mode in turn, then checks the opposite direction while
// the table is ours. Even a shared holder is enough to refuse an exclusive lock.
TEST(TableOpsTest, LockIsRefusedWhileAnotherHolderHasTheTable) {
  ScratchDir dir;
  MakeDbaseWithMemoAndMdx(dir.Path());
  for (LockMode mode : {LockMode::kShared, LockMode::kExclusive}) {
    SCOPED_TRACE(mode == LockMode::kShared ? "shared" : "exclusive");
    auto other = Env::Default()->Open(dir / "CUST.DBF", OpenMode::kRead);
    ASSERT_TRUE(other.IsOk());
    ASSERT_TRUE(other.Value()->TryLock(mode).IsOk());
    EXPECT_EQ(LockTableExclusive(*Env::Default(), dir / "CUST.DBF").Code(), kTableBusy);
    // Dropping the file object gives up its lock; if it lived on, the next attempt would be
    // refused as busy too.
    other.Value().reset();
    auto table = LockTableExclusive(*Env::Default(), dir / "CUST.DBF");
    ASSERT_TRUE(table.IsOk()) << table.status().Message();
    EXPECT_EQ(table->driver, DbaseDriver());
    // While we hold it, nobody else gets even a shared lock.
    auto third = Env::Default()->Open(dir / "CUST.DBF", OpenMode::kRead);
    ASSERT_TRUE(third.IsOk());
    // The lock in table is held until the end of this loop pass, so the next mode starts with the
    // file free again.
    EXPECT_EQ(third.Value()->TryLock(LockMode::kShared).Code(), kTableBusy);
  }
}

TEST(TableOpsTest, LockRejectsWhatIsNoTable) {
  ScratchDir dir;
  WriteFile(dir / "BAD.DBF", "short");
  EXPECT_FALSE(LockTableExclusive(*Env::Default(), dir / "BAD.DBF").IsOk());
  EXPECT_EQ(LockTableExclusive(*Env::Default(), dir / "NONE.DBF").Code(), kFileNotFound);
  // BAD.TXT is never created, yet the code expected is kUnknownTableType and not kFileNotFound: an
  // extension that belongs to no driver is reported ahead of the missing file.
  EXPECT_EQ(LockTableExclusive(*Env::Default(), dir / "BAD.TXT").Code(), kUnknownTableType);
}

TEST(TableOpsTest, LockFinishesAnInterruptedCommit) {
  ScratchDir dir;
  MakeDbaseWithMemoAndMdx(dir.Path());
  // Two records against the three live ones of the old table, so the count at the end tells which
  // table was read.
  const std::string new_table = testing::DbaseTableBytes({"ALPHA", "BETA"});
  // Replaces the table and drops its memo in a single commit. The function is run twice with the
  // same steps, first to find the step to stop at and then to stop there.
  auto commit_new_table = [&](Env& env) {
    FamilyCommit commit(env, dir / "CUST.DBF");
    auto file = commit.Stage(dir / "CUST.DBF");
    if (!file.IsOk()) return file.status();
    TS_RETURN_IF_ERROR(file.Value()->WriteAt(0, new_table.data(), new_table.size()));
    commit.RemoveWithCommit(dir / "CUST.dbt");
    return commit.Commit();
  };
  // Stop at the first rename of a family file: the journal is in place,
  // so the change is decided, and no target has moved yet.
  FaultInjectionEnv env(Env::Default());
  // Step 0 makes nothing fail, since steps count from 1. This run serves only to fill the log with
  // the order of operations.
  env.FailAt(0);
  const FolderSnapshot before = Snapshot(dir.Path());
  ASSERT_TRUE(commit_new_table(env).IsOk());
  std::uint64_t decided = 0;
  for (std::size_t i = 0; i < env.Log().size() && decided == 0; ++i) {
    // A search with rfind at position 0 is a test for a prefix. Renames that mention the journal
    // are passed over, because they come before the change is decided.
    if (env.Log()[i].rfind("rename", 0) == 0 &&
        env.Log()[i].find("ts-journal") == std::string::npos) {
      // The log counts from 0 and steps from 1, so entry i is step i + 1. Zero stays free to mean
      // that no such rename was found.
      decided = i + 1;
    }
  }
  ASSERT_GT(decided, 0u);
  // The rehearsal really committed, so the old table and the removed memo are written back.
  // Without this the second run would start from other files, and the step number might no longer
  // point at the same rename.
  for (const auto& [name, bytes] : before) WriteFile(dir / name, bytes);
  env.FailAt(decided, kIoError, true);
  ASSERT_FALSE(commit_new_table(env).IsOk());
  ASSERT_TRUE(HasPendingCommit(*Env::Default(), dir / "CUST.DBF"));
  EXPECT_EQ(ReadFile(dir / "CUST.DBF"), before.at("CUST.DBF"));

  // Locking the table is what completes the pending commit here; the test makes no separate call
  // to recover.
  auto table = LockTableExclusive(*Env::Default(), dir / "CUST.DBF");
  ASSERT_TRUE(table.IsOk()) << table.status().Message();
  EXPECT_FALSE(HasPendingCommit(*Env::Default(), dir / "CUST.DBF"));
  EXPECT_EQ(ReadFile(dir / "CUST.DBF"), new_table);
  EXPECT_FALSE(std::filesystem::exists(dir / "CUST.dbt"));
  // The lock is on the recovered file, not on the one it replaced.
  auto other = Env::Default()->Open(dir / "CUST.DBF", OpenMode::kRead);
  ASSERT_TRUE(other.IsOk());
  EXPECT_EQ(other.Value()->TryLock(LockMode::kShared).Code(), kTableBusy);
  auto info = DescribeFamily(*Env::Default(), table.Value());
  ASSERT_TRUE(info.IsOk()) << info.status().Message();
  EXPECT_EQ(info->live_records, 2u);
}

TEST(TableOpsTest, DescribesADbaseFamily) {
  ScratchDir dir;
  MakeDbaseWithMemoAndMdx(dir.Path());
  MakeDbaseWithInf(dir.Path());
  struct Case {
    const char* table;
    std::vector<std::string> files;
    std::vector<std::string> indexes;
    std::uint64_t live;
  };
  // OTHER.NDX, which no .INF lists, is listed beside either table: whose it
  // is cannot be told, since it cannot be read.
  const std::vector<Case> cases = {
      {"CUST.DBF", {"CUST.DBF", "CUST.dbt", "Cust.MDX"}, {"Cust.MDX", "OTHER.NDX"}, 3},
      {"ORDERS.DBF", {"ORDERS.DBF", "ORDERS.INF", "ByNo.NDX", "BYDATE.NDX"},
       {"ByNo.NDX", "BYDATE.NDX", "OTHER.NDX"}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    auto table = LockTableExclusive(*Env::Default(), dir / c.table);
    ASSERT_TRUE(table.IsOk()) << table.status().Message();
    auto info = DescribeFamily(*Env::Default(), table.Value());
    ASSERT_TRUE(info.IsOk()) << info.status().Message();
    EXPECT_EQ(info->files, c.files);
    std::vector<std::string> indexes;
    for (const auto& index : info->indexes) {
      indexes.push_back(index.file);
      EXPECT_TRUE(index.tags.empty());
      // Compares two truths, so it checks both ways: OTHER.NDX must carry the unreadable note as
      // its owner, and no other index may.
      EXPECT_EQ(index.owner.rfind("cannot be read: ", 0) == 0, index.file == "OTHER.NDX")
          << index.file << ": " << index.owner;
    }
    EXPECT_EQ(indexes, c.indexes);
    EXPECT_EQ(info->live_records, c.live);
    EXPECT_STREQ(info->description.type_name, "DBASE");
  }
}

// Removes one index of each family: the .MDX that the header flag calls for, and an .NDX that the
// .INF lists. A family with a gap is an error, not a shorter list.
TEST(TableOpsTest, AMissingIndexOfTheFamilyIsReported) {
  ScratchDir dir;
  MakeDbaseWithMemoAndMdx(dir.Path());
  MakeDbaseWithInf(dir.Path());
  ASSERT_EQ(::unlink((dir / "Cust.MDX").c_str()), 0);
  ASSERT_EQ(::unlink((dir / "BYDATE.NDX").c_str()), 0);
  auto mdx = dbase::FamilyFiles(*Env::Default(), dir / "CUST.DBF");
  EXPECT_EQ(mdx.Code(), kFileNotFound);
  // With no file on disk to take a spelling from, the name reported is the table's own with .MDX,
  // not the Cust.MDX that was deleted.
  EXPECT_NE(mdx.status().Detail().find("CUST.MDX"), std::string::npos);
  auto ndx = dbase::FamilyFiles(*Env::Default(), dir / "ORDERS.DBF");
  EXPECT_EQ(ndx.Code(), kFileNotFound);
  EXPECT_NE(ndx.status().Detail().find("BYDATE.NDX"), std::string::npos);
  ScratchDir destination;
  EXPECT_EQ(CopyTable(*Env::Default(), dir / "CUST.DBF", *DbaseDriver(),
                      destination / "BACK", false)
                .Code(),
            kFileNotFound);
  // The gap must be noticed before anything is left in the destination.
  EXPECT_TRUE(Snapshot(destination.Path()).empty());
}

TEST(TableOpsTest, CopiesTheWholeFamily) {
  for (const CopyCase& c : CopyCases()) {
    SCOPED_TRACE(c.name);
    // Goes on to the next case instead of skipping the test, so the dBASE families are checked
    // even without fixtures.
    if (c.needs_fixtures && !FixturesPresent()) continue;
    ScratchDir source;
    ScratchDir destination;
    c.make(source.Path());
    const FolderSnapshot source_before = Snapshot(source.Path());
    FolderSnapshot expected;
    // Using at() throws when a case names a source file that its make function did not create, so
    // a mistake in the table cannot pass unnoticed.
    for (const auto& [from, to] : c.copies) expected[to] = source_before.at(from);

    ASSERT_TRUE(CopyTable(*Env::Default(), source / c.table, *c.kind, destination / "BACK", false)
                    .IsOk());
    EXPECT_EQ(Snapshot(destination.Path()), expected) << Names(Snapshot(destination.Path()));
    EXPECT_EQ(Snapshot(source.Path()), source_before);

    // Without overwrite an existing copy stays exactly as it is.
    const std::string copy_table = c.copies.at(c.table);
    WriteFile(destination / copy_table, "an older table");
    const FolderSnapshot older = Snapshot(destination.Path());
    Status exists =
        CopyTable(*Env::Default(), source / c.table, *c.kind, destination / "BACK", false);
    EXPECT_EQ(exists.Code(), kTableExists);
    // Pins the number itself, which the comparison with the constant above would not: renumbering
    // kTableExists fails here.
    EXPECT_EQ(exists.Code(), 13057);
    EXPECT_EQ(Snapshot(destination.Path()), older);

    // With overwrite the copy is replaced and companions the source lacks go.
    WriteFile(destination / c.stale, "stale companion");
    // BACKUP.DB begins with the same letters as BACK but is a different table. Clearing out
    // companions by a bare name prefix would delete it.
    WriteFile(destination / "BACKUP.DB", "another table");
    ASSERT_TRUE(CopyTable(*Env::Default(), source / c.table, *c.kind, destination / "BACK", true)
                    .IsOk());
    // Only the neighbour is added to the expected files. The stale companion is not, so it has to
    // be gone, and the older table must again hold the source's bytes.
    expected["BACKUP.DB"] = "another table";
    EXPECT_EQ(Snapshot(destination.Path()), expected) << Names(Snapshot(destination.Path()));
  }
}

// The table comes first and its companions after it, and the comparison depends on that order.
TEST(TableOpsTest, ListsParadoxCompanionsOfEveryCase) {
  if (!FixturesPresent()) GTEST_SKIP() << "no fixtures at " << ParadoxJoins();
  auto files = paradox::FamilyFiles(*Env::Default(), ParadoxJoins() + "/case.db");
  ASSERT_TRUE(files.IsOk());
  EXPECT_EQ(files.Value(), (std::vector<std::string>{ParadoxJoins() + "/case.db",
                                                     ParadoxJoins() + "/case.x01",
                                                     ParadoxJoins() + "/case.y01"}));
}

TEST(TableOpsTest, ACopyNeedsItsDestinationDirectory) {
  ScratchDir source;
  MakeDbaseWithMemoAndMdx(source.Path());
  Status status = CopyTable(*Env::Default(), source / "CUST.DBF", *DbaseDriver(),
                            source / "nowhere/BACK", false);
  EXPECT_EQ(status.Code(), kDirectoryNotFound);
  EXPECT_NE(status.Detail().find(source / "nowhere"), std::string::npos);
}

// Spells the source directory in several ways, through a doubled slash, a dot and a symbolic link,
// and the table name in different case. Comparing path strings would miss these; an overwriting
// copy could then destroy its own source.
TEST(TableOpsTest, NeverCopiesATableOntoItself) {
  ScratchDir source;
  ScratchDir links;
  MakeDbaseWithMemoAndMdx(source.Path());
  ASSERT_EQ(::symlink(source.Path().c_str(), (links / "same").c_str()), 0);
  const FolderSnapshot before = Snapshot(source.Path());
  const std::vector<std::string> spellings = {
      source / "CUST", source / "cust", source.Path() + "//CUST", source.Path() + "/./Cust",
      links / "same/CUST",
  };
  for (const std::string& destination : spellings) {
    // Without overwrite the answer is still kInvalidParameter and not kTableExists, so the check
    // for the same table takes precedence over the check for an existing one.
    for (bool overwrite : {false, true}) {
      SCOPED_TRACE(destination + (overwrite ? " with overwrite" : ""));
      Status status =
          CopyTable(*Env::Default(), source / "CUST.DBF", *DbaseDriver(), destination, overwrite);
      EXPECT_EQ(status.Code(), kInvalidParameter);
      EXPECT_NE(status.Detail().find("onto itself"), std::string::npos);
      EXPECT_EQ(Snapshot(source.Path()), before);
    }
  }
  // Another name in the same directory is a copy like any other.
  ASSERT_TRUE(
      CopyTable(*Env::Default(), source / "CUST.DBF", *DbaseDriver(), source / "BACK", false)
          .IsOk());
  EXPECT_EQ(ReadFile(source / "BACK.dbt"), before.at("CUST.dbt"));
}

// Fails every step of a copy over an older copy. After recovery the
// destination is the older copy or the new one, whole, and the source is
// never touched.
TEST(TableOpsTest, AFailedCopyLeavesTheDestinationAsItWas) {
  ScratchDir source;
  MakeDbaseWithMemoAndMdx(source.Path());
  const FolderSnapshot source_before = Snapshot(source.Path());
  // The two states differ in every file: BACK.INF exists only in the older and BACK.MDX only in
  // the newer. A mixture of both therefore equals neither.
  const FolderSnapshot older = {{"BACK.DBF", "older table"}, {"BACK.dbt", "older memo"},
                                {"BACK.INF", "stale"}};
  const FolderSnapshot newer = {{"BACK.DBF", source_before.at("CUST.DBF")},
                                {"BACK.dbt", source_before.at("CUST.dbt")},
                                {"BACK.MDX", source_before.at("Cust.MDX")}};
  // The environment is a parameter, so the sweep can pass one that fails while the retry below
  // passes the real one.
  const auto copy = [&](Env& env, const std::string& destination) {
    return CopyTable(env, source / "CUST.DBF", *DbaseDriver(), destination + "/BACK", true);
  };
  testing::FaultSweep sweep;
  sweep.prepare = [&](const std::string& dir) {
    for (const auto& [name, bytes] : older) WriteFile(dir + "/" + name, bytes);
  };
  sweep.change = copy;
  // Recovery runs on the default environment, as a later program would find the directory after
  // the fault.
  sweep.reopen = [](const std::string& dir) {
    return RecoverFamily(*Env::Default(), dir + "/BACK.DBF");
  };
  // Runs after a fault with its directory: the source must be unchanged, and repeating the copy
  // must succeed whichever of the two states recovery left.
  sweep.then = [&](const std::string& dir, const testing::SweepFault&, const Status&) {
    EXPECT_EQ(Snapshot(source.Path()), source_before);
    ASSERT_TRUE(copy(*Env::Default(), dir).IsOk());
    EXPECT_EQ(Snapshot(dir), newer);
  };
  sweep.codes = {kDiskFull};
  sweep.crashes = {true, false};
  const testing::SweepResult result = testing::RunFaultSweep(sweep);
  EXPECT_EQ(result.before, older);
  EXPECT_EQ(result.after, newer);
  // Guards against a sweep that passes because it met hardly any steps to fail.
  EXPECT_GT(result.steps, 10u);
}

}  // namespace
}  // namespace engine

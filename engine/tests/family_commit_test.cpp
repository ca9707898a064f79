#include "engine/storage/family_commit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "engine/testing/fault_injection_env.h"
#include "engine/tests/core_test_util.h"
#include "engine/tests/fault_sweep.h"

namespace engine {
namespace {

using testing::FolderSnapshot;
using testing::ReadFile;
using testing::ScratchDir;
using testing::Snapshot;
using testing::WriteFile;

const FolderSnapshot kOldFamily = {{"T.DBF", "old table bytes"},
                                   {"T.DBT", std::string(700, 'm')},
                                   {"T.MDX", "old index"},
                                   {"T.X01", "stale index"}};
const FolderSnapshot kNewFamily = {{"T.DBF", "the new table, longer than before"},
                                   {"T.DBT", "short memo"},
                                   {"T.MDX", std::string(3000, 'i')}};

void WriteFamily(const std::string& dir, const FolderSnapshot& family) {
  for (const auto& [name, bytes] : family) WriteFile(dir + "/" + name, bytes);
}

// Replaces T.DBF, T.DBT and T.MDX and removes T.X01, as one change.
Status CommitNewFamily(Env& env, const std::string& dir) {
  FamilyCommit commit(env, dir + "/T.DBF");
  for (const auto& [name, bytes] : kNewFamily) {
    TS_ASSIGN_OR_RETURN(File * file, commit.Stage(dir + "/" + name));
    // Two writes per file, so a fault can land between them.
    const std::size_t half = bytes.size() / 2;
    TS_RETURN_IF_ERROR(file->WriteAt(0, bytes.data(), half));
    TS_RETURN_IF_ERROR(file->WriteAt(half, bytes.data() + half, bytes.size() - half));
  }
  commit.RemoveWithCommit(dir + "/T.X01");
  return commit.Commit();
}

TEST(FaultInjectionEnvTest, CountsChangesAndFailsTheChosenStep) {
  ScratchDir dir;
  WriteFile(dir / "A", "abc");
  for (bool crash : {true, false}) {
    SCOPED_TRACE(crash ? "crash" : "single failure");
    FaultInjectionEnv env(Env::Default());
    env.FailAt(3, kDiskFull, crash);
    auto file = env.Open(dir / "B", OpenMode::kCreateExclusive);  // step 1
    ASSERT_TRUE(file.IsOk());
    char buf[3];
    std::size_t got = 0;
    auto source = env.Open(dir / "A", OpenMode::kRead);  // no step
    ASSERT_TRUE(source.IsOk());
    ASSERT_TRUE(source.Value()->ReadAt(0, buf, 3, &got).IsOk());
    EXPECT_TRUE(source.Value()->TryLock(LockMode::kShared).IsOk());
    EXPECT_TRUE(file.Value()->WriteAt(0, buf, 3).IsOk());  // step 2
    Status failed = file.Value()->Sync();                  // step 3
    EXPECT_EQ(failed.Code(), kDiskFull);
    EXPECT_TRUE(env.Failed());
    Status after = env.Rename(dir / "B", dir / "C");  // step 4
    EXPECT_EQ(after.IsOk(), !crash);
    EXPECT_EQ(env.Kind(dir / "C") == FileKind::kRegular, !crash);
    EXPECT_EQ(env.Steps(), 4u);
    EXPECT_EQ(env.Log().size(), 4u);
    ASSERT_TRUE(Env::Default()->Remove(crash ? dir / "B" : dir / "C").IsOk());
  }
}

TEST(FaultInjectionEnvTest, CountsTheWritesOfACopy) {
  ScratchDir dir;
  WriteFile(dir / "A", std::string((1 << 20) + 10, 'x'));
  FaultInjectionEnv env(Env::Default());
  env.FailAt(0);
  auto from = env.Open(dir / "A", OpenMode::kRead);
  auto to = env.Open(dir / "B", OpenMode::kCreateExclusive);
  ASSERT_TRUE(from.IsOk() && to.IsOk());
  ASSERT_TRUE(env.CopyFileData(*from.Value(), *to.Value(), (1 << 20) + 10).IsOk());
  EXPECT_EQ(env.Steps(), 3u);  // create, two chunk writes
  EXPECT_EQ(ReadFile(dir / "B"), ReadFile(dir / "A"));
}

TEST(FamilyCommitTest, ReplacesAndRemovesAsOneChange) {
  ScratchDir dir;
  WriteFamily(dir.Path(), kOldFamily);
  FamilyCommit commit(*Env::Default(), dir / "T.DBF");
  auto file = commit.Stage(dir / "T.DBF");
  ASSERT_TRUE(file.IsOk());
  ASSERT_TRUE(file.Value()->WriteAt(0, "NEW", 3).IsOk());
  EXPECT_EQ(commit.Stage(dir / "T.DBF").Code(), kInvalidParameter);
  commit.RemoveWithCommit(dir / "T.X01");
  // Nothing is visible before the commit.
  EXPECT_EQ(ReadFile(dir / "T.DBF"), "old table bytes");
  ASSERT_TRUE(commit.Commit().IsOk());
  FolderSnapshot expected = kOldFamily;
  expected["T.DBF"] = "NEW";
  expected.erase("T.X01");
  EXPECT_EQ(Snapshot(dir.Path()), expected);
  std::unique_ptr<File> taken = commit.TakeFile(dir / "T.DBF");
  ASSERT_NE(taken, nullptr);
  char buf[3];
  std::size_t got = 0;
  ASSERT_TRUE(taken->ReadAt(0, buf, 3, &got).IsOk());
  EXPECT_EQ(std::string(buf, got), "NEW");
}

TEST(FamilyCommitTest, AnAbandonedChangeLeavesNoTrace) {
  ScratchDir dir;
  WriteFamily(dir.Path(), kOldFamily);
  {
    FamilyCommit commit(*Env::Default(), dir / "T.DBF");
    auto file = commit.Stage(dir / "T.DBT");
    ASSERT_TRUE(file.IsOk());
    ASSERT_TRUE(file.Value()->WriteAt(0, "x", 1).IsOk());
    EXPECT_TRUE(HasPendingCommit(*Env::Default(), dir / "T.DBF"));
  }
  EXPECT_EQ(Snapshot(dir.Path()), kOldFamily);
  EXPECT_FALSE(HasPendingCommit(*Env::Default(), dir / "T.DBF"));
}

// Fails every step in turn. In crash mode nothing reaches the disk after the
// fault, and recovery with a healthy Env must give the old family or the new
// one, whole. With a single failure the status itself says which it is.
TEST(FamilyCommitTest, EveryFailedStepLeavesTheOldOrTheNewFamily) {
  testing::FaultSweep sweep;
  sweep.prepare = [](const std::string& dir) { WriteFamily(dir, kOldFamily); };
  sweep.change = CommitNewFamily;
  sweep.reopen = [](const std::string& dir) {
    return RecoverFamily(*Env::Default(), dir + "/T.DBF");
  };
  sweep.then = [](const std::string& dir, const testing::SweepFault&, const Status&) {
    EXPECT_FALSE(HasPendingCommit(*Env::Default(), dir + "/T.DBF"));
    ASSERT_TRUE(CommitNewFamily(*Env::Default(), dir).IsOk());
    EXPECT_EQ(Snapshot(dir), kNewFamily);
  };
  sweep.codes = {kIoError, kDiskFull};
  sweep.crashes = {true, false};
  const testing::SweepResult result = testing::RunFaultSweep(sweep);
  EXPECT_EQ(result.before, kOldFamily);
  EXPECT_EQ(result.after, kNewFamily);
  EXPECT_GT(result.steps, 15u);
  // Faults before the journal undo the change, faults after it finish it.
  EXPECT_GT(result.as_before, 0u);
  EXPECT_GT(result.as_after, 0u);
}

// Leaves a decided change whose renames have not happened yet: the journal
// and the temporaries are on disk, every target still old.
void LeaveDecidedChange(const std::string& dir) {
  FaultInjectionEnv counter(Env::Default());
  counter.FailAt(0);
  ASSERT_TRUE(CommitNewFamily(counter, dir).IsOk());
  std::uint64_t first_rename = 0;
  for (std::size_t i = 0; i < counter.Log().size(); ++i) {
    if (counter.Log()[i].rfind("rename", 0) == 0 &&
        counter.Log()[i].find("ts-journal") == std::string::npos) {
      first_rename = i + 1;
      break;
    }
  }
  ASSERT_GT(first_rename, 0u);
  WriteFamily(dir, kOldFamily);
  FaultInjectionEnv env(Env::Default());
  env.FailAt(first_rename, kIoError, true);
  ASSERT_FALSE(CommitNewFamily(env, dir).IsOk());
}

TEST(FamilyCommitTest, ATornJournalUndoesTheChange) {
  struct Case {
    const char* name;
    std::string (*tear)(const std::string&);
  };
  const std::vector<Case> cases = {
      {"cut in half", [](const std::string& j) { return j.substr(0, j.size() / 2); }},
      {"last byte lost", [](const std::string& j) { return j.substr(0, j.size() - 1); }},
      {"one byte changed",
       [](const std::string& j) {
         std::string torn = j;
         torn[torn.size() / 2] ^= 0x20;
         return torn;
       }},
      {"empty", [](const std::string&) { return std::string(); }},
      {"zeros", [](const std::string& j) { return std::string(j.size(), '\0'); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    WriteFamily(dir.Path(), kOldFamily);
    LeaveDecidedChange(dir.Path());
    const std::string journal = dir / ".T.DBF.ts-journal";
    ASSERT_EQ(Env::Default()->Kind(journal), FileKind::kRegular);
    EXPECT_TRUE(HasPendingCommit(*Env::Default(), dir / "T.DBF"));
    WriteFile(journal, c.tear(ReadFile(journal)));
    ASSERT_TRUE(RecoverFamily(*Env::Default(), dir / "T.DBF").IsOk());
    EXPECT_EQ(Snapshot(dir.Path()), kOldFamily);
  }
  // The same state with the journal intact is finished.
  ScratchDir dir;
  WriteFamily(dir.Path(), kOldFamily);
  LeaveDecidedChange(dir.Path());
  ASSERT_TRUE(RecoverFamily(*Env::Default(), dir / "T.DBF").IsOk());
  EXPECT_EQ(Snapshot(dir.Path()), kNewFamily);
}

TEST(FamilyCommitTest, RecoveryLeavesOtherTablesTemporariesAlone) {
  ScratchDir dir;
  WriteFamily(dir.Path(), kOldFamily);
  WriteFile(dir / ".U.DBT.ts-U.DBF-0123abcd.tmp", "another table's change");
  WriteFile(dir / ".T.DBT.ts-T.DBF-0123abcd.tmp", "a stray of ours");
  EXPECT_TRUE(HasPendingCommit(*Env::Default(), dir / "T.DBF"));
  ASSERT_TRUE(RecoverFamily(*Env::Default(), dir / "T.DBF").IsOk());
  FolderSnapshot expected = kOldFamily;
  expected[".U.DBT.ts-U.DBF-0123abcd.tmp"] = "another table's change";
  EXPECT_EQ(Snapshot(dir.Path()), expected);
}

TEST(FamilyCommitTest, KeepsPermissionBits) {
  ScratchDir dir;
  WriteFamily(dir.Path(), kOldFamily);
  ASSERT_EQ(::chmod((dir / "T.DBF").c_str(), 0640), 0);
  ASSERT_EQ(::chmod((dir / "T.MDX").c_str(), 0604), 0);
  ASSERT_TRUE(CommitNewFamily(*Env::Default(), dir.Path()).IsOk());
  struct stat st;
  ASSERT_EQ(::stat((dir / "T.DBF").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ASSERT_EQ(::stat((dir / "T.MDX").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  EXPECT_EQ(st.st_uid, ::getuid());
}

TEST(FamilyCommitTest, ReplacesALinkedTableWhereTheLinkPoints) {
  ScratchDir dir;
  ScratchDir elsewhere;
  WriteFamily(dir.Path(), kOldFamily);
  WriteFile(elsewhere / "REAL.DBF", "old table bytes");
  ASSERT_EQ(::unlink((dir / "T.DBF").c_str()), 0);
  ASSERT_EQ(::symlink((elsewhere / "REAL.DBF").c_str(), (dir / "T.DBF").c_str()), 0);
  ASSERT_TRUE(CommitNewFamily(*Env::Default(), dir.Path()).IsOk());
  struct stat st;
  ASSERT_EQ(::lstat((dir / "T.DBF").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(ReadFile(elsewhere / "REAL.DBF"), kNewFamily.at("T.DBF"));
  EXPECT_EQ(Snapshot(dir.Path()), kNewFamily);  // reads through the link
  EXPECT_EQ(Snapshot(elsewhere.Path()).size(), 1u);
}

}  // namespace
}  // namespace engine

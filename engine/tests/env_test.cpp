#include "engine/base/env.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/tests/core_test_util.h"

namespace engine {
namespace {

TEST(EnvTest, PathHelpers) {
  struct Case {
    std::string dir, name, joined;
  };
  for (const Case& c : std::vector<Case>{{"/", "a", "/a"},
                                         {"/data", "A.DB", "/data/A.DB"},
                                         {"/data/", "A.DB", "/data/A.DB"},
                                         {"", "A.DB", "A.DB"},
                                         {"rel", "x", "rel/x"}}) {
    SCOPED_TRACE(c.dir + " + " + c.name);
    EXPECT_EQ(JoinPath(c.dir, c.name), c.joined);
  }
  struct Split {
    std::string path, dir, base;
  };
  for (const Split& c : std::vector<Split>{{"/data/A.DB", "/data", "A.DB"},
                                           {"/data/sub/", "/data", "sub"},
                                           {"/A.DB", "/", "A.DB"},
                                           {"A.DB", ".", "A.DB"},
                                           {"/", "/", "/"}}) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(DirName(c.path), c.dir);
    EXPECT_EQ(BaseName(c.path), c.base);
  }
}

TEST(EnvTest, OpenFailuresNameThePathAndMapErrno) {
  testing::ScratchDir dir;
  Env& env = *Env::Default();

  auto missing = env.Open(dir / "none.db", OpenMode::kRead);
  EXPECT_EQ(missing.Code(), kFileNotFound);
  EXPECT_EQ(missing.status().Detail(), dir / "none.db" + ": No such file or directory");

  testing::WriteFile(dir / "old.db", "keep");
  auto exists = env.Open(dir / "old.db", OpenMode::kCreateExclusive);
  EXPECT_FALSE(exists.IsOk());
  EXPECT_NE(exists.status().Detail().find(dir / "old.db"), std::string::npos);
  EXPECT_EQ(testing::ReadFile(dir / "old.db"), "keep");

  EXPECT_FALSE(env.Open(dir.Path(), OpenMode::kRead).IsOk());

  if (::geteuid() != 0) {
    ASSERT_EQ(::chmod((dir / "old.db").c_str(), 0444), 0);
    EXPECT_EQ(env.Open(dir / "old.db", OpenMode::kReadWrite).Code(), kAccessDenied);
  }

  auto listed = env.ListDir(dir / "nowhere");
  EXPECT_EQ(listed.Code(), kDirectoryNotFound);
  EXPECT_NE(listed.status().Detail().find(dir / "nowhere"), std::string::npos);
}

TEST(EnvTest, FilesReadWriteAndList) {
  testing::ScratchDir dir;
  Env& env = *Env::Default();
  {
    auto file = env.Open(dir / "new.db", OpenMode::kCreateExclusive);
    ASSERT_TRUE(file.IsOk()) << file.status().Message();
    ASSERT_TRUE(file.Value()->WriteAt(0, "abcdef", 6).IsOk());
    ASSERT_TRUE(file.Value()->Truncate(4).IsOk());
    ASSERT_TRUE(file.Value()->Sync().IsOk());
    EXPECT_EQ(file.Value()->Size().Value(), 4u);

    char buf[8] = {};
    std::size_t got = 0;
    ASSERT_TRUE(file.Value()->ReadAt(2, buf, sizeof buf, &got).IsOk());
    EXPECT_EQ(std::string(buf, got), "cd");

    Status short_read = ReadExactly(*file.Value(), 1, buf, 5, "record 1");
    EXPECT_EQ(short_read.Code(), kCorruptFile);
    EXPECT_EQ(short_read.Detail().rfind(dir / "new.db" + ", offset 1: record 1", 0), 0u)
        << short_read.Detail();
    EXPECT_TRUE(ReadExactly(*file.Value(), 0, buf, 4, "header").IsOk());
  }
  ASSERT_TRUE(env.Rename(dir / "new.db", dir / "moved.db").IsOk());
  ASSERT_TRUE(env.SyncDir(dir.Path()).IsOk());
  EXPECT_EQ(env.Kind(dir / "new.db"), FileKind::kMissing);
  EXPECT_EQ(env.Kind(dir / "moved.db"), FileKind::kRegular);
  EXPECT_EQ(env.Kind(dir.Path()), FileKind::kDirectory);
  EXPECT_EQ(env.ListDir(dir.Path()).Value(), std::vector<std::string>{"moved.db"});
  ASSERT_TRUE(env.Remove(dir / "moved.db").IsOk());
  EXPECT_EQ(env.Remove(dir / "moved.db").Code(), kFileNotFound);
}

TEST(EnvTest, LocksConflictBetweenOpenFilesUntilClosed) {
  testing::ScratchDir dir;
  Env& env = *Env::Default();
  testing::WriteFile(dir / "t.db", "x");
  auto open = [&] { return std::move(env.Open(dir / "t.db", OpenMode::kRead)).Value(); };

  auto first = open();
  auto second = open();
  ASSERT_TRUE(first->TryLock(LockMode::kShared).IsOk());
  EXPECT_TRUE(second->TryLock(LockMode::kShared).IsOk());
  auto third = open();
  Status busy = third->TryLock(LockMode::kExclusive);
  EXPECT_EQ(busy.Code(), kTableBusy);
  EXPECT_NE(busy.Detail().find(dir / "t.db"), std::string::npos);

  first.reset();
  second.reset();
  EXPECT_TRUE(third->TryLock(LockMode::kExclusive).IsOk());
  EXPECT_EQ(open()->TryLock(LockMode::kShared).Code(), kTableBusy);
}

}  // namespace
}  // namespace engine

// Locks seen from another process: our own engine in a helper program, and
// the system's flock command.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/tests/core_test_util.h"

// Checks that table locks hold between processes, both when a child holds the table and when this
// process does. A test starts the child over a pair of pipes, reads its first line, tries its own
// opens, then closes the child's stdin to let it go and collects its exit status. The line "ready"
// is taken as the sign that the lock is held, so it must be read before the opens, which would
// otherwise race the child.
extern char** environ;

namespace engine {
namespace {

// A child process whose stdin and stdout are pipes to the test.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv) {
    int in[2], out[2];
    // Close-on-exec keeps the parent's pipe ends out of the child; with its own copy of in[1], the
    // child would not see end of input when Finish closes ours. The dup2 copies on 0 and 1 do not
    // carry the flag.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn does not search PATH, so argv[0] must be a path. On failure pid_ stays -1, which
    // Started reports.
    if (::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) pid_ = pid;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }

  // Covers a test that an ASSERT ends early; after Finish, pid_ is -1 and nothing is signalled.
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (stdin_ >= 0) ::close(stdin_);
    if (stdout_ >= 0) ::close(stdout_);
  }

  bool Started() const { return pid_ > 0; }

  // The next line the child prints, without its newline; empty at end of
  // output or when nothing comes within a generous grace period.
  std::string ReadLine() {
    std::string line;
    char c;
    // The 20 seconds apply to each byte, not to the whole line. Reading single bytes leaves
    // whatever follows the newline in the pipe for the next call.
    pollfd fd{stdout_, POLLIN, 0};
    while (::poll(&fd, 1, 20000) == 1 && ::read(stdout_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }

  // Closes the child's stdin and waits for it; its exit status, or -1.
  int Finish() {
    ::close(stdin_);
    // Cleared so that the destructor does not close a descriptor number that may be in use again.
    stdin_ = -1;
    int status = 0;
    pid_t pid = pid_;
    pid_ = -1;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
};

// An empty entry means the current directory: "/a::/b" tries /a, then ".", then /b.
std::optional<std::string> FindInPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

class LockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(data_dir_.c_str(), 0755), 0);
    testing::WriteFile(table_path_, testing::DbaseTableBytes({"ann", "bob"}));
    testing::WriteFile(config_path_, "[Demo]\nPATH=" + data_dir_ + "\n");
    auto db = engine_.OpenDatabase("Demo");
    ASSERT_TRUE(db.IsOk()) << db.status().Message();
    db_ = db.Value();
  }

  Child StartHolder(const char* mode) {
    // Returned as a temporary, so it is built in the caller's variable; a copy's destructor would
    // kill the child and close the pipes.
    return Child({TABLESMITH_LOCK_HOLDER, config_path_, "Demo", "ORDERS.DBF", mode});
  }

  // Our own open of the table in `mode`: kOk (and closed again) or its code.
  ResultCode TryOpen(ShareMode mode) {
    auto cursor = engine_.OpenTable(db_, "ORDERS.DBF", TableType::kDbase, mode);
    if (!cursor.IsOk()) return cursor.Code();
    // Closed at once so that one probe's lock cannot affect the next.
    EXPECT_TRUE(engine_.CloseCursor(cursor.Value()).IsOk());
    return kOk;
  }

  // Members are initialised in this order, and the paths below are built from root_.
  testing::ScratchDir root_;
  std::string data_dir_ = root_ / "data";
  std::string table_path_ = data_dir_ + "/ORDERS.DBF";
  std::string config_path_ = root_ / "engine.ini";
  Engine engine_{Env::Default(), config_path_};
  DatabaseHandle db_ = 0;
};

TEST_F(LockTest, SharedHolderInAnotherProcess) {
  Child holder = StartHolder("shared");
  ASSERT_TRUE(holder.Started());
  ASSERT_EQ(holder.ReadLine(), "ready");

  EXPECT_EQ(TryOpen(ShareMode::kExclusive), kTableBusy);
  EXPECT_NE(engine_.ErrorText(kTableBusy).find(table_path_), std::string::npos)
      << engine_.ErrorText(kTableBusy);
  EXPECT_EQ(TryOpen(ShareMode::kShared), kOk);

  EXPECT_EQ(holder.Finish(), 0);
  EXPECT_EQ(TryOpen(ShareMode::kExclusive), kOk);
}

TEST_F(LockTest, ExclusiveHolderInAnotherProcess) {
  Child holder = StartHolder("exclusive");
  ASSERT_TRUE(holder.Started());
  ASSERT_EQ(holder.ReadLine(), "ready");

  EXPECT_EQ(TryOpen(ShareMode::kShared), kTableBusy);
  EXPECT_EQ(TryOpen(ShareMode::kExclusive), kTableBusy);

  EXPECT_EQ(holder.Finish(), 0);
  EXPECT_EQ(TryOpen(ShareMode::kExclusive), kOk);
}

TEST_F(LockTest, OurCursorKeepsTheOtherProcessOut) {
  auto cursor = engine_.OpenTable(db_, "ORDERS.DBF", TableType::kDbase, ShareMode::kExclusive);
  ASSERT_TRUE(cursor.IsOk()) << cursor.status().Message();
  {
    Child holder = StartHolder("shared");
    ASSERT_TRUE(holder.Started());
    std::string line = holder.ReadLine();
    // rfind from position 0 tests for a prefix, so the child may print more after the error text.
    EXPECT_EQ(line.rfind("error: " + ErrorText(kTableBusy), 0), 0u) << line;
    EXPECT_EQ(holder.Finish(), 2);
  }
  ASSERT_TRUE(engine_.CloseCursor(cursor.Value()).IsOk());
  Child holder = StartHolder("shared");
  ASSERT_TRUE(holder.Started());
  EXPECT_EQ(holder.ReadLine(), "ready");
  EXPECT_EQ(holder.Finish(), 0);
}

TEST_F(LockTest, FlockCommandHolder) {
  std::optional<std::string> flock = FindInPath("flock");
  if (!flock) GTEST_SKIP() << "no flock command";
  struct Case {
    const char* option;
    ResultCode shared_open;
  };
  for (const Case& c : {Case{"--shared", kOk}, Case{"--exclusive", kTableBusy}}) {
    SCOPED_TRACE(c.option);
    // flock holds the lock while its command runs; cat ends when Finish closes stdin, which
    // releases it.
    Child holder({*flock, c.option, table_path_, "-c", "echo ready; cat >/dev/null"});
    ASSERT_TRUE(holder.Started());
    ASSERT_EQ(holder.ReadLine(), "ready");
    EXPECT_EQ(TryOpen(ShareMode::kExclusive), kTableBusy);
    EXPECT_EQ(TryOpen(ShareMode::kShared), c.shared_open);
    EXPECT_EQ(holder.Finish(), 0);
  }
  EXPECT_EQ(TryOpen(ShareMode::kExclusive), kOk);
}

}  // namespace
}  // namespace engine

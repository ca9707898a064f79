// The inputs that once crashed a fuzz target or broke one of its promises,
// run again through the same code: fuzz/regressions/<target>/<input>.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "fuzz/fuzz_runners.h"

namespace engine::fuzz {
namespace {

namespace fs = std::filesystem;

TEST(FuzzRegressionTest, EveryKeptInputRunsCleanly) {
  const fs::path root = TABLESMITH_FUZZ_REGRESSIONS;
  ASSERT_TRUE(fs::is_directory(root));
  for (Target target : AllTargets()) {
    const fs::path dir = root / TargetName(target);
    if (!fs::is_directory(dir)) continue;
    if (!TargetAvailable(target)) {
      std::printf("skipping %s: its fixed tables need the shared fixtures\n", TargetName(target));
      continue;
    }
    for (const auto& entry : fs::directory_iterator(dir)) {
      SCOPED_TRACE(entry.path().string());
      std::ifstream in(entry.path(), std::ios::binary);
      const std::vector<std::uint8_t> input(std::istreambuf_iterator<char>(in), {});
      EXPECT_EQ(RunInput(target, input), "");
    }
  }
}

// The seeds are valid tables: every promise holds on them too, and each
// target has some.
TEST(FuzzRegressionTest, TheSeedsRunCleanly) {
  // Their fixed tables come from the engine's writers alone.
  for (Target target : {Target::kDbt, Target::kFpt, Target::kCdx, Target::kIdx,
                        Target::kParadoxCompanion}) {
    EXPECT_TRUE(TargetAvailable(target)) << TargetName(target);
  }
  for (Target target : AllTargets()) {
    SCOPED_TRACE(TargetName(target));
    if (!TargetAvailable(target)) continue;
    const fs::path dir = fs::temp_directory_path() / ("tablesmith-seeds-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    ASSERT_TRUE(WriteSeeds(target, dir.string()).IsOk());
    for (const auto& entry : fs::directory_iterator(dir)) {
      SCOPED_TRACE(entry.path().filename().string());
      std::ifstream in(entry.path(), std::ios::binary);
      const std::vector<std::uint8_t> input(std::istreambuf_iterator<char>(in), {});
      EXPECT_EQ(RunInput(target, input), "");
    }
    fs::remove_all(dir);
  }
}

}  // namespace
}  // namespace engine::fuzz

// tablesmith-fuzz-seeds DIR: writes each fuzz target's seed inputs into
// DIR/<target>/, creating the folders.
#include <cstdio>
#include <filesystem>

#include "fuzz/fuzz_runners.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tablesmith-fuzz-seeds DIR\n");
    return 2;
  }
  int status = 0;
  for (engine::fuzz::Target target : engine::fuzz::AllTargets()) {
    const std::filesystem::path dir = std::filesystem::path(argv[1]) / engine::fuzz::TargetName(target);
    std::filesystem::create_directories(dir);
    const engine::Status written = engine::fuzz::WriteSeeds(target, dir.string());
    if (!written.IsOk()) {
      std::fprintf(stderr, "%s\n", written.Message().c_str());
      status = 1;
    }
  }
  return status;
}

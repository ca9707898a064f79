// One libFuzzer target; TABLESMITH_FUZZ_TARGET names which (an engine::fuzz::Target).
#include <cstdio>
#include <cstdlib>

#include "fuzz/fuzz_runners.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using engine::fuzz::Target;
  if (!engine::fuzz::TargetAvailable(Target::TABLESMITH_FUZZ_TARGET)) {
    std::fprintf(stderr, "The fixed tables of this target are missing (the shared fixtures).\n");
    std::exit(2);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using engine::fuzz::Target;
  const std::string fault = engine::fuzz::RunInput(Target::TABLESMITH_FUZZ_TARGET, {data, size});
  if (!fault.empty()) {
    std::fprintf(stderr, "Broken promise: %s\n", fault.c_str());
    std::abort();
  }
  return 0;
}

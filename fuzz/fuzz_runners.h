// What each fuzz target does with one input, shared by the libFuzzer targets
// (fuzz_target.cpp) and the regression tests of the inputs they once crashed.
//
// Every table target writes its input into a fresh scratch directory (under
// /dev/shm when there is one), beside a fixed table family where the input is
// a companion file, and runs what a user's table meets: probe, copy, the
// exclusive open, describe, check, reindex and pack. The directory is removed
// afterwards. Besides not crashing, the engine must keep two promises that the
// runner checks: an operation that fails leaves every file byte-identical,
// and a pack that succeeds keeps every live record.
//
// Targets with several fixed tables (or several companion files) take the
// first input byte as the selector; the rest is the file.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/base/status.h"

namespace engine::fuzz {

enum class Target {
  kDbf,             // the .DBF, header and records
  kDbt,             // selector + the .DBT beside a fixed table with memos
  kMdx,             // selector + the production .MDX beside a fixed table
  kNdx,             // selector + an .NDX listed in the .INF of a fixed table
  kNearbyIndex,     // selector + an index file that nothing names, beside a fixed table
  kKeyExpression,   // expression text, then 0x00 and bytes laid over a fixed record
  kParadoxDb,       // the .DB, header and blocks
  kParadoxCompanion,// selector + the .PX, .Xnn, .Ynn or .MB of a fixed keyed table
  kConfig,          // the engine's alias file
  kFpt,             // selector + the .FPT beside a fixed FoxPro table with memos
  kCdx,             // selector + the structural .CDX beside a fixed FoxPro table
  kFoxKeyExpression,// as kKeyExpression, over FoxPro's fields
  kIdx,             // selector + a compact .IDX beside a fixed FoxPro table, its own
};

// Every target, in a fixed order.
const std::vector<Target>& AllTargets();

// The target's name as in file and directory names: "dbf", "dbt", "mdx", ...
const char* TargetName(Target target);

// False when the fixed tables that the target needs are absent (the .MDX and
// .NDX targets use tables of the shared fixtures).
bool TargetAvailable(Target target);

// Runs one input. Returns "" or the promise the engine broke; a crash, leak
// or undefined behaviour shows through the sanitizers instead.
std::string RunInput(Target target, std::span<const std::uint8_t> input);

// Writes the target's seed inputs into `dir` (which must exist): the shared
// fixtures of its kind and tables the engine's writer makes.
Status WriteSeeds(Target target, const std::string& dir);

}  // namespace engine::fuzz

// The fault sweep that the engine's tests run on every change that writes
// a table: count the I/O steps of the change, then for each step make a
// fresh starting folder, fail that step, reopen, and expect the folder to
// read as it did before the change or as it does after it, never as
// anything between.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/base/env.h"
#include "engine/base/status.h"
#include "engine/testing/fault_injection_env.h"
#include "engine/tests/scratch_dir.h"

namespace engine::testing {

// The step that one run of a sweep fails, and how.
struct SweepFault {
  std::uint64_t step = 0;   // 1-based
  std::uint64_t steps = 0;  // the steps of the change without a fault
  std::string what;         // the step as the Env logs it: "write /x/T.DBF"
  ResultCode code = kIoError;
  bool crash = true;  // every later step fails too, as if the process stopped
};

struct FaultSweep {
  // Makes the starting folder in `dir`, an empty scratch directory.
  std::function<void(const std::string& dir)> prepare;
  // The change under test, run on a prepared folder through `env`.
  std::function<Status(Env& env, const std::string& dir)> change;
  // Opens the folder again with a healthy Env after a crash, which
  // finishes or undoes the change: an exclusive lock or RecoverFamily. It
  // must succeed. A single failure gets no reopen: the change itself must
  // have finished or undone what it began.
  std::function<Status(const std::string& dir)> reopen;
  // What the test compares of a folder, by name: a snapshot of its files,
  // or what a reader makes of them.
  std::function<FolderSnapshot(const std::string& dir)> read = Snapshot;
  // Further checks of each run, once its folder has read as before or
  // after. `status` is what the failed change returned.
  std::function<void(const std::string& dir, const SweepFault& fault, const Status& status)> then;

  // Each step is failed with each code in each mode.
  std::vector<ResultCode> codes = {kIoError};
  std::vector<bool> crashes = {true};
  // Fails only the steps for which this holds; every step when empty.
  std::function<bool(const std::string& what)> only;

  // Power loss instead of a crash of the process: each run stops the change
  // at its step as a crash does, then cuts the power, which keeps only what
  // was synced (FaultInjectionEnv::CutPower), before the reopen. One more
  // run cuts it once the change has succeeded: the folder must then read
  // as after. `codes` and `crashes` are not used.
  std::optional<PowerLoss> power_loss;
  // The sync steps the change is run without (FaultInjectionEnv::SkipSyncs),
  // to show that the sweep fails when a sync is missing.
  std::function<bool(const std::string& what)> skip_syncs;
  // False: a run whose folder is neither as before nor as after (or whose
  // reopen fails) is counted in `broken`, not reported as a test failure.
  bool expect_whole = true;
  // The change's steps come from several threads, and how many there are
  // depends on their timing (syncs behind a writer start only when none
  // runs): a run may then end before its step, which counts as a change
  // that succeeded, and a step's description may name another step.
  bool steps_vary = false;
  // Reads are steps too, and fail as the others do.
  bool fail_reads = false;
};

struct SweepResult {
  std::uint64_t steps = 0;        // of the change without a fault
  std::vector<std::string> log;   // those steps, as the Env logs them
  FolderSnapshot before;          // the reading of a prepared folder
  FolderSnapshot after;           // the reading once the change is done
  std::uint64_t runs = 0;         // runs with a fault
  std::uint64_t as_before = 0;    // runs whose folder read as before
  std::uint64_t as_after = 0;     // runs whose folder read as after, not as before
  std::uint64_t refused = 0;      // runs whose change returned an error
  std::uint64_t broken = 0;       // runs that left the folder neither way
};

// Runs the sweep, reporting each broken expectation as a test failure:
//   - the change without a fault succeeds;
//   - each fresh folder reads as before;
//   - each run reaches the failed step, and a crash returns the injected
//     code, as does a single failure that the change reports;
//   - after a crash, `reopen` succeeds;
//   - the folder then reads as before or as after; after a single failure,
//     as after when the change succeeded and as before when it did not.
// A fatal failure ends the sweep early.
SweepResult RunFaultSweep(const FaultSweep& sweep);

}  // namespace engine::testing

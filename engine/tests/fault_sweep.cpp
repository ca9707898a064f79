#include "engine/tests/fault_sweep.h"

#include <gtest/gtest.h>

#include "engine/testing/fault_injection_env.h"

namespace engine::testing {
namespace {

std::string Describe(const SweepFault& fault) {
  return "step " + std::to_string(fault.step) + " of " + std::to_string(fault.steps) + " (" +
         fault.what + "), code " + std::to_string(fault.code) +
         (fault.crash ? ", crash" : ", single failure");
}

// One run: a fresh folder, the change with `fault`, the reopen and the
// checks. Returns early on a fatal failure.
void RunOne(const FaultSweep& sweep, const SweepFault& fault, SweepResult* result) {
  SCOPED_TRACE(Describe(fault));
  ScratchDir dir;
  sweep.prepare(dir.Path());
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  const FolderSnapshot fresh = sweep.read(dir.Path());
  ASSERT_EQ(fresh, result->before)
      << "a fresh folder differs in " << Differences(fresh, result->before);

  FaultInjectionEnv env(Env::Default());
  env.FailAt(fault.step, fault.code, fault.crash);
  const Status status = sweep.change(env, dir.Path());
  ++result->runs;
  ASSERT_TRUE(env.Failed());
  // A crash always shows; a single failure may be made good by the change.
  if (fault.crash || !status.IsOk()) {
    EXPECT_EQ(status.Code(), fault.code) << status.Message();
  }
  if (!status.IsOk()) ++result->refused;
  if (fault.crash && sweep.reopen) {
    const Status reopened = sweep.reopen(dir.Path());
    ASSERT_TRUE(reopened.IsOk()) << reopened.Message();
  }

  const FolderSnapshot now = sweep.read(dir.Path());
  if (!fault.crash) {
    const FolderSnapshot& expected = status.IsOk() ? result->after : result->before;
    EXPECT_EQ(now, expected) << (status.IsOk() ? "the change succeeded" : "the change failed")
                             << ", yet the folder differs in " << Differences(now, expected);
  }
  if (now == result->before) {
    ++result->as_before;
  } else if (now == result->after) {
    ++result->as_after;
  } else {
    ADD_FAILURE() << "the folder reads neither as before nor as after; it differs from before in "
                  << Differences(now, result->before) << "and from after in "
                  << Differences(now, result->after);
  }
  if (sweep.then) sweep.then(dir.Path(), fault, status);
}

void Sweep(const FaultSweep& sweep, SweepResult* result) {
  {
    ScratchDir dir;
    sweep.prepare(dir.Path());
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    result->before = sweep.read(dir.Path());
    FaultInjectionEnv counting(Env::Default());
    counting.FailAt(0);
    const Status done = sweep.change(counting, dir.Path());
    ASSERT_TRUE(done.IsOk()) << done.Message();
    result->steps = counting.Steps();
    result->log = counting.Log();
    result->after = sweep.read(dir.Path());
  }
  for (std::uint64_t n = 1; n <= result->steps; ++n) {
    const std::string& what = result->log[n - 1];
    if (sweep.only && !sweep.only(what)) continue;
    for (ResultCode code : sweep.codes) {
      for (bool crash : sweep.crashes) {
        RunOne(sweep, {n, result->steps, what, code, crash}, result);
        if (::testing::Test::HasFatalFailure()) return;
      }
    }
  }
}

}  // namespace

SweepResult RunFaultSweep(const FaultSweep& sweep) {
  SweepResult result;
  Sweep(sweep, &result);
  return result;
}

}  // namespace engine::testing

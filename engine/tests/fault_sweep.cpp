#include "engine/tests/fault_sweep.h"

#include <gtest/gtest.h>

#include "engine/testing/fault_injection_env.h"

namespace engine::testing {
namespace {

std::string Describe(const SweepFault& fault, const FaultSweep& sweep) {
  std::string text = "step " + std::to_string(fault.step) + " of " + std::to_string(fault.steps) +
                     " (" + fault.what + ")";
  if (sweep.power_loss) {
    return text + (*sweep.power_loss == PowerLoss::kDropUnsynced ? ", power lost"
                                                                 : ", power lost, writes torn");
  }
  return text + ", code " + std::to_string(fault.code) +
         (fault.crash ? ", crash" : ", single failure");
}

// The run's folder read neither as before nor as after: a test failure,
// or only counted where the sweep expects broken runs.
void Broken(const FaultSweep& sweep, SweepResult* result, const std::string& what) {
  ++result->broken;
  if (sweep.expect_whole) ADD_FAILURE() << what;
}

// One run: a fresh folder, the change with `fault`, the reopen and the
// checks. Returns early on a fatal failure.
void RunOne(const FaultSweep& sweep, const SweepFault& fault, SweepResult* result) {
  SCOPED_TRACE(Describe(fault, sweep));
  ScratchDir dir;
  sweep.prepare(dir.Path());
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  const FolderSnapshot fresh = sweep.read(dir.Path());
  ASSERT_EQ(fresh, result->before)
      << "a fresh folder differs in " << Differences(fresh, result->before);

  FaultInjectionEnv env(Env::Default());
  if (sweep.skip_syncs) env.SkipSyncs(sweep.skip_syncs);
  env.CountReads(sweep.fail_reads);
  env.TrackDurability(sweep.power_loss.has_value());
  env.FailAt(fault.step, fault.code, fault.crash);
  const Status status = sweep.change(env, dir.Path());
  ++result->runs;
  // A power cut after the whole change comes past its last step; where the
  // steps vary, a run may also end before its step.
  const bool past_the_end = fault.step > fault.steps;
  if (!sweep.steps_vary) {
    ASSERT_EQ(env.Failed(), !past_the_end);
  }
  const bool completed = !env.Failed();
  // A crash always shows; a single failure may be made good by the change.
  if (!completed && (fault.crash || !status.IsOk())) {
    EXPECT_EQ(status.Code(), fault.code) << status.Message();
  }
  if (completed) {
    EXPECT_TRUE(status.IsOk()) << status.Message();
  }
  if (!status.IsOk()) ++result->refused;
  if (sweep.power_loss) {
    const Status cut = env.CutPower(*sweep.power_loss, static_cast<std::uint32_t>(fault.step));
    ASSERT_TRUE(cut.IsOk()) << cut.Message();
  }
  if (fault.crash && sweep.reopen) {
    const Status reopened = sweep.reopen(dir.Path());
    if (!reopened.IsOk()) {
      Broken(sweep, result, "the reopen failed: " + reopened.Message());
      return;
    }
  }

  const FolderSnapshot now = sweep.read(dir.Path());
  if (!fault.crash || completed) {
    const FolderSnapshot& expected = status.IsOk() ? result->after : result->before;
    if (now != expected) {
      Broken(sweep, result,
             std::string(status.IsOk() ? "the change succeeded" : "the change failed") +
                 ", yet the folder differs in " + Differences(now, expected));
      return;
    }
  }
  if (now == result->before) {
    ++result->as_before;
  } else if (now == result->after) {
    ++result->as_after;
  } else {
    Broken(sweep, result,
           "the folder reads neither as before nor as after; it differs from before in " +
               Differences(now, result->before) + "and from after in " +
               Differences(now, result->after));
    return;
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
    counting.CountReads(sweep.fail_reads);
    counting.FailAt(0);
    const Status done = sweep.change(counting, dir.Path());
    ASSERT_TRUE(done.IsOk()) << done.Message();
    result->steps = counting.Steps();
    result->log = counting.Log();
    result->after = sweep.read(dir.Path());
  }
  if (sweep.power_loss) {
    // The power goes at each step, and once more when the change is done.
    for (std::uint64_t n = 1; n <= result->steps + 1; ++n) {
      const std::string what = n <= result->steps ? result->log[n - 1] : "after the change";
      if (n <= result->steps && sweep.only && !sweep.only(what)) continue;
      RunOne(sweep, {n, result->steps, what, kIoError, true}, result);
      if (::testing::Test::HasFatalFailure()) return;
    }
    return;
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

// The runtime's own threads at an end of the process that the guest asks for: the orderly exit
// stops the kernel tick thread before the exit handlers run, and an orderly shutdown takes the
// stop back so a later exit has nothing to wait for.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "bench/testbench.h"
#include "runtime/host/startup_internal.h"
#include "runtime/kernel/kernel.h"

namespace {

using ::testing::Contains;

HANDLE observedTick = nullptr;

void ReportTickAtExit() {
  const bool ended =
      observedTick != nullptr && WaitForSingleObject(observedTick, 0) == WAIT_OBJECT_0;
  std::printf("tick-thread-ended=%d handle-cleared=%d\n", ended ? 1 : 0,
              host_Startup.tickThread == nullptr ? 1 : 0);
  std::fflush(stdout);
}

// Starts the tick thread as start-up does, then ends the process the way HalReturnToFirmware
// and the bug checks do; the exit handler registered first runs last and reports.
KV_CHILD_CASE(GuestEndStopsTheTickThread) {
  host_StartTickThread();
  if (host_Startup.tickThread == nullptr) return 3;
  if (!DuplicateHandle(GetCurrentProcess(), host_Startup.tickThread, GetCurrentProcess(),
                       &observedTick, SYNCHRONIZE, FALSE, 0)) {
    return 4;
  }
  std::atexit(ReportTickAtExit);
  xbox_OrderlyExit(0);
}

TEST(RuntimeProcessEnd, GuestEndStopsTheTickThreadBeforeTheExitHandlers) {
  const kvtest::ChildResult child = kvtest::RunChild("GuestEndStopsTheTickThread");
  ASSERT_TRUE(child.started);
  EXPECT_EQ(child.exitCode, 0u) << child.standardError;
  EXPECT_THAT(kvtest::Lines(child.standardOutput),
              Contains("tick-thread-ended=1 handle-cleared=1"));
}

TEST(RuntimeProcessEnd, StoppedTickThreadLeavesNothingForTheOrderlyExit) {
  host_StartTickThread();
  ASSERT_NE(host_Startup.tickThread, nullptr);
  xbox_RegisterExitStop(kExitStopTickThread, nullptr, nullptr);  // as the orderly shutdown does
  host_StopTickThread();
  EXPECT_EQ(host_Startup.tickThread, nullptr);
  xbox_RunExitStops();    // nothing registered: returns at once
  host_StopTickThread();  // and a second stop is harmless
  EXPECT_EQ(host_Startup.tickThread, nullptr);
}

}  // namespace

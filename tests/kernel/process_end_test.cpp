// The orderly end of the process: the registered stops of the audio and tick threads run once,
// in that order, before the exit handlers; the guest's return to firmware, the shutdown and
// the bug checks all end through it (in child processes, which they end).
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/core/core.h"
#include "runtime/kernel/kernel.h"
#include "tests/bench/testbench.h"
#include "tests/fixtures/guest_memory.h"
#include "tests/kernel/service_fixture.h"

namespace {

using ::testing::HasSubstr;

// A host thread standing in for one that produces guest events: it runs until its flag is 1.
struct WorkerThread {
  volatile LONG stop = 0;
  HANDLE thread = nullptr;
};

DWORD WINAPI AudioLikeThread(void* parameter) {
  auto* worker = static_cast<WorkerThread*>(parameter);
  while (InterlockedCompareExchange(&worker->stop, 0, 0) != 1) {
    guest_RaiseInterruptLine(5);
    Sleep(1);
  }
  return 0;
}

DWORD WINAPI TickThread(void* parameter) {
  return host_KernelTickThread(const_cast<LONG*>(&static_cast<WorkerThread*>(parameter)->stop));
}

WorkerThread audio, tick;
std::string stopOrder;

// The stop an owner registers: raise the flag, join the thread.
void StopAndJoin(void* context) {
  auto* worker = static_cast<WorkerThread*>(context);
  stopOrder += worker == &audio ? "audio " : "tick ";
  InterlockedExchange(&worker->stop, 1);
  WaitForSingleObject(worker->thread, INFINITE);
}

bool Ended(const WorkerThread& worker) {
  return WaitForSingleObject(worker.thread, 0) == WAIT_OBJECT_0;
}

// An exit handler: what it finds still running is what would run on into the exit.
void ReportAtExit() {
  std::printf("exit handler: stops=[%s] audio ended=%d tick ended=%d\n", stopOrder.c_str(),
              Ended(audio) ? 1 : 0, Ended(tick) ? 1 : 0);
  std::fflush(stdout);
}

// Starts both threads and registers their stops (tick registered first, on purpose).
void StartThreads() {
  static kvtest::GuestMemory memory;  // lives until the process ends
  kvtest::ResetKernelServices();
  tick.thread = CreateThread(nullptr, 0, &TickThread, &tick, 0, nullptr);
  audio.thread = CreateThread(nullptr, 0, &AudioLikeThread, &audio, 0, nullptr);
  xbox_RegisterExitStop(kExitStopTickThread, &StopAndJoin, &tick);
  xbox_RegisterExitStop(kExitStopAudioThread, &StopAndJoin, &audio);
  std::atexit(&ReportAtExit);
  Sleep(20);
}

KV_CHILD_CASE(KernelReturnToFirmware) {
  StartThreads();
  guest_Context.currentFunction = 0x00123456;
  guest_Context.recentFunctions[0] = 0x11111;
  guest_Context.recentFunctions[1] = 0x22222;
  guest_Context.recentFunctionCount = 2;
  kvtest::CallBridge(49, {2});
  return 3;  // never reached
}

KV_CHILD_CASE(KernelInitiateShutdown) {
  StartThreads();
  HalInitiateShutdown();
}

KV_CHILD_CASE(KernelBugCheck) {
  StartThreads();
  KeBugCheckEx(0xDEAD, nullptr, nullptr, nullptr, nullptr);
}

KV_CHILD_CASE(KernelEndWithoutStops) {
  std::atexit(&ReportAtExit);
  xbox_OrderlyExit(7);
}

TEST(ProcessEnd, EveryEndStopsAudioThenTickBeforeTheExitHandlers) {
  struct Case {
    const char* name;
    uint32_t exitCode;
  };
  const Case cases[] = {
      {"KernelReturnToFirmware", 0}, {"KernelInitiateShutdown", 0}, {"KernelBugCheck", 0xDEAD}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const kvtest::ChildResult r = kvtest::RunChild(c.name);
    ASSERT_TRUE(r.started);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_THAT(r.standardOutput,
                HasSubstr("exit handler: stops=[audio tick ] audio ended=1 tick ended=1"));
  }
}

TEST(ProcessEnd, ReturnToFirmwareReportsItsCallers) {
  const kvtest::ChildResult r = kvtest::RunChild("KernelReturnToFirmware");
  ASSERT_EQ(r.exitCode, 0u);
  EXPECT_THAT(r.standardError,
              HasSubstr("  [KERNEL] HalReturnToFirmware: routine=2, native caller RVAs: 0x"));
  EXPECT_THAT(r.standardError,
              HasSubstr("  [KERNEL] HalReturnToFirmware: guest current=00123456 recent: 00011111 "
                        "00022222"));
}

TEST(ProcessEnd, AnEndWithoutRegisteredStopsStillRunsTheExitHandlers) {
  const kvtest::ChildResult r = kvtest::RunChild("KernelEndWithoutStops");
  EXPECT_EQ(r.exitCode, 7u);
  EXPECT_THAT(r.standardOutput, HasSubstr("exit handler: stops=[]"));
}

int stopRuns[2];
void CountStop(void* context) {
  ++stopRuns[*static_cast<int*>(context)];
}

TEST(ProcessEnd, StopsRunOnceAndSlotsAreChecked) {
  int first = 0, second = 1;
  stopRuns[0] = stopRuns[1] = 0;
  EXPECT_FALSE(xbox_RegisterExitStop(kExitStopSlots, &CountStop, &first));
  EXPECT_TRUE(xbox_RegisterExitStop(kExitStopAudioThread, &CountStop, &first));
  EXPECT_TRUE(xbox_RegisterExitStop(kExitStopTickThread, &CountStop, &second));
  xbox_RunExitStops();
  xbox_RunExitStops();
  EXPECT_EQ(stopRuns[0], 1);
  EXPECT_EQ(stopRuns[1], 1);
  // A cleared slot runs nothing.
  EXPECT_TRUE(xbox_RegisterExitStop(kExitStopTickThread, &CountStop, &second));
  EXPECT_TRUE(xbox_RegisterExitStop(kExitStopTickThread, nullptr, nullptr));
  xbox_RunExitStops();
  EXPECT_EQ(stopRuns[1], 1);
}

}  // namespace

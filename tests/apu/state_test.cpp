// The audio processor's life cycle over synthetic guest memory: the thread runs after apu_Init
// and has rendered nothing, it serves interrupt requests, shutdown is prompt and clears the
// current instance, a thread that cannot start leaves nothing behind, and the start-up and
// shutdown lines (child processes, for their standard error).
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "bench/testbench.h"
#include "runtime/apu/apu_internal.h"
#include "runtime/core/core.h"
#include "tests/apu/apu_fixture.h"

namespace kvtest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(ApuLifeCycle, InitStartsTheThreadWithoutAFrameAndShutdownIsPrompt) {
  GuestMemory memory;
  ASSERT_TRUE(memory.Ready());
  MCPXAPUState* state = apu_Init(memory.Base());
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(apu_CurrentInstance(), state);
  EXPECT_EQ(state->guest_ram, memory.Base());
  // Released by the hand-shake: no pause is requested and the thread leaves its park.
  EXPECT_EQ(state->pause_request.load(), 0);
  EXPECT_TRUE(WaitFor([&] { return state->pause_ack.load() == 0; }));
  EXPECT_EQ(WaitForSingleObject(state->thread, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(state->frame_count.load(), 0u);
  EXPECT_EQ(state->heartbeat.load(), 0u);
  // Both cores exist whatever the switches say; without them the downmix is the output.
  EXPECT_NE(state->gp_core, nullptr);
  EXPECT_NE(state->ep_core, nullptr);
  EXPECT_EQ(state->gp_active, 0);
  EXPECT_EQ(state->output_mode, 0u);

  // A voice notification asks the thread to evaluate the interrupt.
  guest_ClearInterruptLine(5);
  apu_RegWrite(state, kApuIen, 0x21, 4);
  state->regs[kApuIsts].fetch_or(0x20);
  state->irq_update_requested.store(1);
  EXPECT_TRUE(WaitFor([&] {
    return (guest_EventState.pendingInterruptMask.load() & (1u << 5)) != 0 &&
           state->irq_update_requested.load() == 0;
  }));
  EXPECT_EQ(state->regs[kApuIsts].load(), 0x21u);

  // The thread waits 5 ms at a time; the pause request of shutdown ends that wait at once.
  const auto start = std::chrono::steady_clock::now();
  apu_Shutdown(state);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_LT(elapsed, std::chrono::milliseconds(1000));
  EXPECT_EQ(apu_CurrentInstance(), nullptr);
  guest_ClearInterruptLine(5);

  apu_Shutdown(nullptr);  // ignored
}

TEST(ApuLifeCycle, InitAndShutdownAgainAndAgain) {
  GuestMemory memory;
  for (int round = 0; round < 10; ++round) {
    MCPXAPUState* state = apu_Init(memory.Base());
    ASSERT_NE(state, nullptr);
    apu_Shutdown(state);
  }
  EXPECT_EQ(apu_CurrentInstance(), nullptr);
}

HANDLE RefusingThreadStarter(LPTHREAD_START_ROUTINE, void*) {
  SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return nullptr;
}

TEST(ApuLifeCycle, AThreadThatCannotStartLeavesNothingBehind) {
  GuestMemory memory;
  const ApuThreadStarter previous = apu_SetThreadStarter(&RefusingThreadStarter);
  EXPECT_EQ(apu_Init(memory.Base()), nullptr);
  EXPECT_EQ(apu_CurrentInstance(), nullptr);
  apu_SetThreadStarter(previous);
  // Everything was undone: a later start works.
  MCPXAPUState* state = apu_Init(memory.Base());
  ASSERT_NE(state, nullptr);
  apu_Shutdown(state);
}

// ---- lines on standard error (child processes) ----

KV_CHILD_CASE(ApuInitAndShutdownLines) {
  GuestMemory memory;
  MCPXAPUState* state = apu_Init(memory.Base());
  if (state == nullptr) return 2;
  std::fprintf(stderr, "ram=%p\n", static_cast<void*>(memory.Base()));
  apu_Shutdown(state);
  apu_Shutdown(nullptr);
  return 0;
}

KV_CHILD_CASE(ApuThreadRefused) {
  GuestMemory memory;
  apu_SetThreadStarter(&RefusingThreadStarter);
  return apu_Init(memory.Base()) == nullptr ? 0 : 2;
}

TEST(ApuLifeCycle, StartAndEndLinesOnStandardError) {
  const ChildResult run =
      RunChild("ApuInitAndShutdownLines", {{"KESTRION_TEST_APU_HIGH_PRIORITY", "1"}});
  ASSERT_TRUE(run.started);
  EXPECT_EQ(run.exitCode, 0u) << run.standardError;
  const std::string err = PlainText(run.standardError);
  const size_t ram = err.find("ram=");
  ASSERT_NE(ram, std::string::npos);
  const std::string pointer = err.substr(ram + 4, err.find('\n', ram) - ram - 4);
  EXPECT_THAT(err, HasSubstr("[APU-PRIORITY] highest=1 error=0\n"
                             "[APU] MCPX APU initialized (standalone)\n"
                             "[APU]   RAM pointer: " +
                             pointer +
                             "\n"
                             "[APU]   MMIO base: 0xFE800000 (512KB)\n"
                             "[APU]   VP: 256 max voices, 32 samples/frame\n"));
  // The output's own lines come between the two.
  const size_t down = err.find("[APU] Shutting down MCPX APU...\n");
  ASSERT_NE(down, std::string::npos);
  EXPECT_NE(err.find("[APU] Shutdown complete\n", down), std::string::npos);
  EXPECT_EQ(Count(err, "[APU] Shutting down"), 1u);  // the null shutdown prints nothing

  const ChildResult refused = RunChild("ApuThreadRefused");
  ASSERT_TRUE(refused.started);
  EXPECT_EQ(refused.exitCode, 0u);
  EXPECT_THAT(PlainText(refused.standardError),
              HasSubstr("[APU] Failed to start the APU thread (error 8)\n"));
  EXPECT_THAT(refused.standardError, Not(HasSubstr("MCPX APU initialized")));
}

}  // namespace
}  // namespace kvtest

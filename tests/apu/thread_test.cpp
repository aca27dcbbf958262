// The APU thread's pacing through a fake clock and queue depth: a short queue renders a group
// at full speed, a full queue waits in 1 ms steps until a pause request, a queue of 5-7 releases
// a group every 5333 us, a stall gives no catch-up; the real thread renders only while the gate
// registers allow; the first frame's performance report (child process).
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "bench/testbench.h"
#include "runtime/apu/apu_internal.h"
#include "tests/apu/apu_fixture.h"

namespace kvtest {
namespace {

using ::testing::HasSubstr;

// The fake clock: a wait advances time by its length; the queue depth is a number.
struct FakePacing {
  static int64_t now;
  static int32_t queued;
  static std::vector<uint32_t> waits;
  static MCPXAPUState* pauseAfterWaits;
  static size_t pauseAt;

  static int64_t Now() { return now; }
  static void Wait(MCPXAPUState* state, uint32_t milliseconds) {
    waits.push_back(milliseconds);
    now += int64_t{milliseconds} * 1000;
    if (pauseAfterWaits == state && waits.size() == pauseAt) state->pause_request.store(1);
  }
  static int32_t Queued() { return queued; }
};
int64_t FakePacing::now = 0;
int32_t FakePacing::queued = -1;
std::vector<uint32_t> FakePacing::waits;
MCPXAPUState* FakePacing::pauseAfterWaits = nullptr;
size_t FakePacing::pauseAt = 0;

class ApuPacing : public ::testing::Test {
 protected:
  void SetUp() override {
    FakePacing::now = 1000000;
    FakePacing::queued = -1;
    FakePacing::waits.clear();
    FakePacing::pauseAfterWaits = nullptr;
    const ApuPacingClock fake{&FakePacing::Now, &FakePacing::Wait, &FakePacing::Queued};
    previous = apu_SetPacingClock(&fake);
  }
  void TearDown() override { apu_SetPacingClock(&previous); }

  // One group of eight frames as the thread runs it: a pacing call before each frame.
  void RenderGroup() {
    for (int i = 0; i < 8; ++i) {
      apu_PaceFrames(bare.state);
      apu_RenderFrame(bare.state);
    }
  }

  BareApuState bare;
  ApuPacingClock previous{};
};

TEST_F(ApuPacing, AShortQueueRendersAGroupBackToBack) {
  for (int32_t queued : {0, 4}) {
    FakePacing::queued = queued;
    RenderGroup();
    RenderGroup();
    EXPECT_TRUE(FakePacing::waits.empty()) << queued;
  }
  EXPECT_EQ(bare.state->frame_count.load(), 32u);
  EXPECT_EQ(apu_RegRead(bare.state, kApuXgscnt, 4), 32u * 32u);
}

TEST_F(ApuPacing, AFullQueueWaitsInMillisecondStepsUntilAPauseRequest) {
  FakePacing::queued = 8;
  FakePacing::pauseAfterWaits = bare.state;
  FakePacing::pauseAt = 8;
  apu_PaceFrames(bare.state);
  EXPECT_EQ(FakePacing::waits, std::vector<uint32_t>(8, 1));
  // A pending pause request does not wait at all.
  FakePacing::waits.clear();
  apu_PaceFrames(bare.state);
  EXPECT_TRUE(FakePacing::waits.empty());
}

TEST_F(ApuPacing, AQueueOfFiveToSevenReleasesAGroupEvery5333Microseconds) {
  for (int32_t queued : {5, 7}) {
    FakePacing::queued = queued;
    bare.state->pace_deadline_us = 0;
    bare.state->frame_count.store(0);
    const int64_t start = FakePacing::now;
    std::vector<int64_t> releases;
    for (int group = 0; group < 31; ++group) {
      apu_PaceFrames(bare.state);
      releases.push_back(FakePacing::now);
      FakePacing::now += 700;  // the group's rendering
      bare.state->frame_count.fetch_add(8);
    }
    // Whole-millisecond waits release each group within a millisecond of its deadline.
    for (size_t i = 0; i < releases.size(); ++i) {
      const int64_t deadline = start + 5333 * static_cast<int64_t>(i);
      EXPECT_LE(releases[i], deadline) << queued << " group " << i;
      EXPECT_GT(releases[i], deadline - 1000) << queued << " group " << i;
    }
  }
  // Frames inside a group are never paced.
  FakePacing::waits.clear();
  bare.state->frame_count.store(3);
  apu_PaceFrames(bare.state);
  EXPECT_TRUE(FakePacing::waits.empty());
}

TEST_F(ApuPacing, AStallGivesNoCatchUp) {
  // waveOut (no queue depth) paces by the clock alone.
  for (int group = 0; group < 4; ++group) {
    apu_PaceFrames(bare.state);
    bare.state->frame_count.fetch_add(8);
  }
  FakePacing::now += 20000;
  FakePacing::waits.clear();
  const int64_t stalled = FakePacing::now;
  apu_PaceFrames(bare.state);
  EXPECT_TRUE(FakePacing::waits.empty());
  EXPECT_EQ(bare.state->pace_deadline_us, stalled + 5333);
  // The next group waits for its own deadline instead of following at once.
  bare.state->frame_count.fetch_add(8);
  apu_PaceFrames(bare.state);
  EXPECT_EQ(FakePacing::waits, std::vector<uint32_t>{5});
}

TEST(ApuThread, RendersOnlyWhileTheGateIsOpen) {
  GuestMemory memory;
  ASSERT_TRUE(memory.Ready());
  MCPXAPUState* state = apu_Init(memory.Base());
  ASSERT_NE(state, nullptr);
  Sleep(30);
  EXPECT_EQ(apu_RegRead(state, kApuXgscnt, 4), 0u);  // SECTL & 0x18 is 0
  apu_RegWrite(state, kApuSectl, 0x18, 4);
  EXPECT_TRUE(WaitFor([&] { return apu_RegRead(state, kApuXgscnt, 4) >= 32 * 64; }));
  apu_RegWrite(state, kApuFectl, 0x20, 4);  // a stopped front end closes the gate
  Sleep(20);
  const uint64_t closed = apu_RegRead(state, kApuXgscnt, 4);
  Sleep(40);
  EXPECT_EQ(apu_RegRead(state, kApuXgscnt, 4), closed);
  EXPECT_EQ(state->heartbeat.load(), state->frame_count.load());
  EXPECT_EQ(state->progress_stage.load(), 14u);
  apu_Shutdown(state);
}

KV_CHILD_CASE(ApuFirstFrameReport) {
  BareApuState bare;
  EnterCriticalSection(&bare.state->lock);
  apu_RenderFrame(bare.state);
  apu_RenderFrame(bare.state);
  LeaveCriticalSection(&bare.state->lock);
  return bare.state->subframes == 2 ? 0 : 2;
}

TEST(ApuThread, TheFirstFrameReportsAtOnce) {
  const ChildResult run = RunChild("ApuFirstFrameReport", {{"KESTRION_TRACE_APU_PERF", "1"}});
  ASSERT_TRUE(run.started);
  EXPECT_EQ(run.exitCode, 0u) << run.standardError;
  const std::string err = PlainText(run.standardError);
  EXPECT_THAT(err, HasSubstr("[APU-PERF] ep=0 samples=0 elapsed_ms="));
  EXPECT_THAT(err, HasSubstr(" subframes=0 rate=0.0 vp_us=0 dsp_us=0 monitor_us=0 pause=0 "
                             "idle=0 muted=0\n"));
  EXPECT_EQ(Count(err, "[APU-PERF]"), 1u);
}

}  // namespace
}  // namespace kvtest

// Presentation: flip pacing on a scripted clock, the frame-time ring and its statistics, the
// swap-chain present's callbacks, tearing and rebind rules on a scripted swap chain, the message
// pumps' quit handling, swap-chain resizing on the real device and the presentation apply.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/bench/testbench.h"
#include "tests/d3d/d3d_harness.h"
#include "tests/d3d/scripted_swap_chain.h"

namespace {

// A clock of whole microsecond ticks that moves only when the code sleeps or spins; each sleep
// returns `sleepLate` microseconds after the time it was asked for.
struct ScriptedClock {
  // The clock is a table of plain functions that carry no object, so its state is static and
  // shared by the tests. SetUp puts it back to known values.
  static int64_t now;
  static int64_t sleepLate;
  static uint32_t sleeps, yields;
  static int64_t Counter() { return now; }
  // A million ticks a second makes one tick one microsecond, so tick counts below can be read as
  // microseconds.
  static int64_t Frequency() { return 1000000; }
  static void SleepUs(uint32_t us) {
    ++sleeps;
    now += static_cast<int64_t>(us) + sleepLate;
  }
  static void SpinNow() {
    ++yields;
    // Each spin moves time by 100 us. Without that a wait loop would never end, and it also means
    // a wait can pass its deadline by up to one such step.
    now += 100;
  }
  static uint64_t Tick() { return static_cast<uint64_t>(now / 1000); }
  static const HostPresentClock kClock;
};
int64_t ScriptedClock::now = 0;
int64_t ScriptedClock::sleepLate = 0;
uint32_t ScriptedClock::sleeps = 0;
uint32_t ScriptedClock::yields = 0;
// The entries are positional and must follow the order of HostPresentClock's fields.
const HostPresentClock ScriptedClock::kClock{Counter, Frequency, SleepUs, SpinNow, Tick};

// Gives each test the scripted clock and a reset pacing state, and undoes both afterwards so that
// other suites do not run on a clock that stands still.
class PresentTest : public testing::Test {
 protected:
  void SetUp() override {
    ScriptedClock::now = 1000;
    ScriptedClock::sleepLate = 0;
    ScriptedClock::sleeps = ScriptedClock::yields = 0;
    d3d8_SetPresentClock(&ScriptedClock::kClock);
    d3d8_ResetPresentation();
  }
  void TearDown() override {
    d3d8_ResetPresentation();
    d3d8_SetPresentClock(nullptr);
  }
};

using d3dtest::ScriptedSwapChain;

TEST_F(PresentTest, PacingWaitsOnePeriodFirstRestartsAfterALateFrameAndKeepsItsCadence) {
  // Integer division gives 33333 us. The expected deadlines must use the same truncated period, or
  // they would drift away from the code's.
  const int64_t period = 1000000 / 30;
  int64_t start = ScriptedClock::now;
  d3d8_WaitFlipPacing();
  // With the clock starting at 1000, the first deadline is 34333 and the one stored for the next
  // frame is 67666.
  int64_t firstDeadline = start + period;
  EXPECT_GE(ScriptedClock::now, firstDeadline);
  // The wait may pass the deadline by less than two spin steps of 100 us.
  EXPECT_LT(ScriptedClock::now, firstDeadline + 200);
  EXPECT_GT(ScriptedClock::sleeps, 0u);
  EXPECT_GT(ScriptedClock::yields, 0u);
  EXPECT_EQ(d3d8_PacingState().pacingDeadline, firstDeadline + period);
  EXPECT_EQ(d3d8_PacingState().pacingLate, ScriptedClock::now - firstDeadline);

  // Three periods late: no wait, and the schedule restarts from now.
  ScriptedClock::now = firstDeadline + 4 * period;
  int64_t late = ScriptedClock::now;
  d3d8_WaitFlipPacing();
  EXPECT_EQ(ScriptedClock::now, late);
  EXPECT_EQ(d3d8_PacingState().pacingDeadline, late + period);

  // On time: waits for the deadline and the next one is exactly a period later.
  for (int frame = 0; frame < 3; ++frame) {
    int64_t deadline = d3d8_PacingState().pacingDeadline;
    // 5 ms before the deadline leaves time to wait. The next deadline is counted from this one and
    // not from the moment the wait ended, so spin overshoot does not add up over the frames.
    ScriptedClock::now = deadline - 5000;
    d3d8_WaitFlipPacing();
    EXPECT_GE(ScriptedClock::now, deadline);
    EXPECT_EQ(d3d8_PacingState().pacingDeadline, deadline + period);
  }
}

// 5 ms of work and the pacing wait, frame after frame: returns the last frame's lateness.
int64_t RunPacedFrames(int frames) {
  for (int frame = 0; frame < frames; ++frame) {
    // The 5 ms of work fit into a period at both 30 and 60 fps, so there is time left for a sleep
    // in each frame.
    ScriptedClock::now += 5000;
    d3d8_WaitFlipPacing();
  }
  return d3d8_PacingState().pacingLate;
}

TEST_F(PresentTest, PacingSleepsUntilItsSpinMarginAndLearnsHowLateTheSleepWakes) {
  d3d8_SetFpsCap(60);
  struct Case {
    int64_t sleepLate;  // how late each sleep of the clock returns
    int64_t margin;     // the spin margin learnt: the latest wake + 0.25 ms, 0.5 .. 4 ms
    int64_t late;       // the lateness of a frame once learnt
  };
  // The margin is the lateness plus 250 us, held between 500 and 4000. 0 gives 250, raised to 500;
  // 1500 gives 1750; 6000 gives 6250, cut to 4000, which leaves 6000 - 4000 = 2000 us of lateness.
  const Case cases[] = {
      {0, 500, 0},        // a precise sleep: half a millisecond of spin
      {1500, 1750, 0},    // a sleep that overshoots like a loaded system's: woken earlier
      {6000, 4000, 2000}, // beyond the cap the wait stays late by what the margin cannot cover
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sleepLate);
    d3d8_ResetPresentation();
    // Set again after the reset, so each case runs at 60 fps whatever cap the reset leaves.
    d3d8_SetFpsCap(60);
    ScriptedClock::sleepLate = c.sleepLate;
    EXPECT_EQ(d3d8_PacingState().pacingSpinMargin, 1000);  // nothing learnt yet: 1 ms
    RunPacedFrames(4);
    EXPECT_EQ(d3d8_PacingState().pacingSpinMargin, c.margin);
    // The four learning frames are not counted: the sleep and spin totals below cover the next ten
    // frames only.
    ScriptedClock::sleeps = ScriptedClock::yields = 0;
    // The extra 100 us is one spin step, the most by which a wait can overshoot once the margin is
    // learnt.
    EXPECT_LT(RunPacedFrames(10), c.late + 100);
    EXPECT_GE(d3d8_PacingState().pacingLate, c.late);
    // One sleep a frame, and spins only for the margin's stretch (100 us each here).
    EXPECT_EQ(ScriptedClock::sleeps, 10u);
    // The bound per frame is the margin in spin steps plus one: 6 for 500 us, 18 for 1750 us and
    // 41 for 4000 us.
    EXPECT_LE(ScriptedClock::yields, 10u * static_cast<uint32_t>(c.margin / 100 + 1));
  }
  // One late wake holds the margin for the next 127 sleeps, however calm they are (late wakes
  // come rarely and in no pattern); the 128th calm one lets it drop at once.
  d3d8_ResetPresentation();
  d3d8_SetFpsCap(60);
  ScriptedClock::sleepLate = 1500;
  // This single frame with a late sleep teaches the margin of 1500 + 250 = 1750 us that has to
  // last through the calm frames.
  RunPacedFrames(1);
  ScriptedClock::sleepLate = 0;
  ScriptedClock::sleeps = 0;
  RunPacedFrames(127);
  // One sleep for each frame confirms that 127 frames really are 127 sleeps, the unit in which the
  // margin's memory is counted.
  EXPECT_EQ(ScriptedClock::sleeps, 127u);
  EXPECT_EQ(d3d8_PacingState().pacingSpinMargin, 1750);
  EXPECT_LT(d3d8_PacingState().pacingLate, 100);  // within one spin step of the deadline
  RunPacedFrames(1);
  EXPECT_EQ(d3d8_PacingState().pacingSpinMargin, 500);
}

TEST_F(PresentTest, CapAndVSyncSettersStoreOnlyTheirValuesAndResetTheScheduleOnChange) {
  // 45 is not an accepted cap, so the setting stays at 30. The accepted values tried here are 30,
  // 60, 90, 120 and 0.
  d3d8_SetFpsCap(45);
  EXPECT_EQ(d3d8_GetFpsCap(), 30u);
  d3d8_WaitFlipPacing();
  int64_t deadline = d3d8_PacingState().pacingDeadline;
  ASSERT_NE(deadline, 0);
  // Setting the value already in force must leave the running schedule alone. A real change to 60
  // clears it, and a deadline of 0 means that no schedule exists.
  d3d8_SetFpsCap(30);
  EXPECT_EQ(d3d8_PacingState().pacingDeadline, deadline);
  d3d8_SetFpsCap(60);
  EXPECT_EQ(d3d8_GetFpsCap(), 60u);
  EXPECT_EQ(d3d8_PacingState().pacingDeadline, 0);
  for (uint32_t fps : {90u, 120u, 0u}) {
    d3d8_SetFpsCap(fps);
    EXPECT_EQ(d3d8_GetFpsCap(), fps);
  }
  // Uncapped: no wait and no schedule.
  int64_t before = ScriptedClock::now;
  d3d8_WaitFlipPacing();
  EXPECT_EQ(ScriptedClock::now, before);
  EXPECT_EQ(d3d8_PacingState().pacingDeadline, 0);
  // Builds a schedule again, so the zero deadline after SetVSync shows that the VSync change
  // cleared it.
  d3d8_SetFpsCap(30);
  d3d8_WaitFlipPacing();
  // The setter returns the value it stored, and a nonzero argument such as 7 is stored as 1.
  EXPECT_EQ(d3d8_SetVSync(7), 1);
  EXPECT_EQ(d3d8_PacingState().pacingDeadline, 0);
  EXPECT_EQ(d3d8_SetVSync(0), 0);
}

// Presents on a scripted swap chain with the clock moved by each interval (in ms) first.
void PresentAfter(ScriptedSwapChain& chain, std::initializer_list<int64_t> intervalsMs) {
  for (int64_t ms : intervalsMs) {
    ScriptedClock::now += ms * 1000;
    d3d8_SwapChainPresent(&chain, 0);
  }
}

// Follows the ring from empty through partly filled to wrapped, then checks reading in increments
// and the largest storable interval.
TEST_F(PresentTest, FrameTimesStatisticsWrapAndCatchUp) {
  ScriptedSwapChain chain;
  FrameTimeStats stats{};
  d3d8_GetFrameTimeStats(&stats);
  EXPECT_EQ(stats.sampleCount, 0u);
  EXPECT_EQ(stats.maxMs, 0.0);
  // Five presents make four intervals, because the first has no predecessor to measure from. That
  // is why totalPresents is 5 and sampleCount 4.
  PresentAfter(chain, {0, 10, 20, 30, 40});
  d3d8_GetFrameTimeStats(&stats);
  EXPECT_EQ(stats.totalPresents, 5u);
  EXPECT_EQ(stats.sampleCount, 4u);
  EXPECT_DOUBLE_EQ(stats.meanMs, 25.0);
  // The percentiles pick a real sample by rank. Of 10, 20, 30 and 40, the median is the second,
  // and rank 0.95 * 4 = 3.8 is rounded up to the fourth.
  EXPECT_DOUBLE_EQ(stats.p50Ms, 20.0);
  EXPECT_DOUBLE_EQ(stats.p95Ms, 40.0);
  EXPECT_DOUBLE_EQ(stats.p99Ms, 40.0);
  EXPECT_DOUBLE_EQ(stats.maxMs, 40.0);
  // A null destination is accepted and ignored.
  d3d8_GetFrameTimeStats(nullptr);

  uint64_t total = 0;
  uint32_t out[600];
  EXPECT_EQ(d3d8_GetFrameTimes(0, out, 600, &total), 4u);
  EXPECT_EQ(total, 4u);
  // The ring stores microseconds, oldest first, while the statistics are in milliseconds.
  EXPECT_EQ(out[0], 10000u);
  EXPECT_EQ(out[3], 40000u);
  // A starting point beyond the total yields no samples but still reports the true total.
  EXPECT_EQ(d3d8_GetFrameTimes(99, out, 600, &total), 0u);
  EXPECT_EQ(total, 4u);
  EXPECT_EQ(d3d8_GetFrameTimes(0, nullptr, 600, &total), 0u);

  // 600 more intervals of 1..600 us: the ring keeps the newest 512 in order.
  for (int64_t i = 1; i <= 600; ++i) {
    ScriptedClock::now += i;
    d3d8_SwapChainPresent(&chain, 0);
  }
  EXPECT_EQ(d3d8_GetFrameTimes(0, out, 600, &total), 512u);
  EXPECT_EQ(total, 604u);
  // The total is 4 + 600 = 604. The last 512 intervals are 89 to 600, since 600 - 512 + 1 = 89.
  EXPECT_EQ(out[0], 89u);
  EXPECT_EQ(out[511], 600u);
  // Passing back the last total gives exactly what came since.
  PresentAfter(chain, {3, 4});
  uint64_t since = total;
  EXPECT_EQ(d3d8_GetFrameTimes(since, out, 600, &total), 2u);
  EXPECT_EQ(out[0], 3000u);
  EXPECT_EQ(out[1], 4000u);
  // With room for one of two new samples, the call gives the newest, 4000, and not the older 3000.
  EXPECT_EQ(d3d8_GetFrameTimes(since, out, 1, &total), 1u);
  EXPECT_EQ(out[0], 4000u);
  // An interval of more than 71.6 minutes is stored as the largest value.
  ScriptedClock::now += 4295000000ll;
  d3d8_SwapChainPresent(&chain, 0);
  // The old total is passed by value before the call stores the new one, so the same variable can
  // serve as both. The interval of 4295000000 us is above 4294967295, the largest 32-bit value.
  d3d8_GetFrameTimes(total, out, 1, &total);
  EXPECT_EQ(out[0], 0xFFFFFFFFu);
}

// The callbacks are plain functions without a context argument, so they reach the test's log
// through this pointer. It has to be set before they are installed.
std::vector<std::string>* g_events = nullptr;
void OnOverlay() {
  g_events->push_back("overlay");
}
// The counter value is left out of the log, and the frequency is the scripted clock's 1000000.
void OnTiming(uint64_t total, int64_t, int64_t frequency) {
  g_events->push_back("timing " + std::to_string(total) + " " + std::to_string(frequency));
}

// The scripted chain logs "present" into the same list as the callbacks, so one comparison covers
// which of them ran and in what order.
TEST_F(PresentTest, OverlayRunsBeforeAndTimingAfterOnlyRealPresentsThatSucceed) {
  std::vector<std::string> events;
  g_events = &events;
  ScriptedSwapChain chain;
  chain.events = &events;
  d3d8_SetPresentOverlayCallback(OnOverlay);
  d3d8_SetPresentTimingCallback(OnTiming);
  d3d8_SwapChainPresent(&chain, 0);
  d3d8_SwapChainPresent(&chain, DXGI_PRESENT_TEST);
  chain.result = DXGI_STATUS_OCCLUDED;
  EXPECT_EQ(d3d8_SwapChainPresent(&chain, 0), DXGI_STATUS_OCCLUDED);
  chain.result = DXGI_ERROR_DEVICE_REMOVED;
  EXPECT_EQ(d3d8_SwapChainPresent(&chain, 0), DXGI_ERROR_DEVICE_REMOVED);
  // The DXGI_PRESENT_TEST call gets no overlay, but it succeeds and so is timed as number 2. The
  // occluded and the removed results get their overlay first and no timing after.
  // DXGI_STATUS_OCCLUDED is no error code, yet it is not counted either.
  std::vector<std::string> expected = {"overlay", "present",           "timing 1 1000000",
                                       "present", "timing 2 1000000", "overlay",
                                       "present", "overlay",           "present"};
  EXPECT_EQ(events, expected);
  EXPECT_EQ(d3d8_PacingState().totalPresents, 2u);
  // The callbacks are removed before the pointer is cleared and the local list goes away, because
  // they use it without a check.
  d3d8_SetPresentOverlayCallback(nullptr);
  d3d8_SetPresentTimingCallback(nullptr);
  g_events = nullptr;
}

// DXGI accepts the tearing flag just with sync interval 0, in a window and on a chain created for
// it. The first row meets every condition, and each of the next five breaks one of them.
TEST(PresentFlags, TearingOnlyWindowedFlipWithoutVSyncOnATearingSwapChain) {
  constexpr uint32_t kTearing = DXGI_PRESENT_ALLOW_TEARING;
  constexpr uint32_t kChain = DXGI_SWAP_CHAIN_FLAG_ALLOW_TEARING;
  EXPECT_EQ(d3d8_ChoosePresentFlags(true, false, kChain, 0, 0), kTearing);
  EXPECT_EQ(d3d8_ChoosePresentFlags(true, false, kChain, 1, 0), 0u);
  EXPECT_EQ(d3d8_ChoosePresentFlags(true, false, kChain, -1, 0), 0u);
  EXPECT_EQ(d3d8_ChoosePresentFlags(true, true, kChain, 0, 0), 0u);
  EXPECT_EQ(d3d8_ChoosePresentFlags(false, false, kChain, 0, 0), 0u);
  EXPECT_EQ(d3d8_ChoosePresentFlags(true, false, 0, 0, 0), 0u);
  // A tearing flag passed in by the caller is taken out when it is not allowed, while the other
  // bit, 1, goes through.
  EXPECT_EQ(d3d8_ChoosePresentFlags(false, false, 0, 0, kTearing | 1), 1u);
}

TEST_F(PresentTest, TheFlipModelGetsItsTargetsBackAndATearingPresentWhenWindowed) {
  d3dtest::Device device;
  ASSERT_EQ(device.Result(), S_OK);
  HostDeviceState& s = d3d8_State();
  int32_t flip = s.flipModel;
  uint32_t chainFlags = s.swapChainFlags;
  // Overrides two fields of the live device state, so the flip rules can be tested whatever kind
  // of chain the device really has. Both are put back at the end.
  s.flipModel = 1;
  s.swapChainFlags = DXGI_SWAP_CHAIN_FLAG_ALLOW_TEARING;
  ScriptedSwapChain chain;
  // Flip-model presents unbind the back buffer. The scripted chain does the same here, so the
  // targets found bound afterwards must have been set again by d3d8_SwapChainPresent.
  chain.unbindOnPresent = true;
  EXPECT_EQ(d3d8_SwapChainPresent(&chain, 0), S_OK);
  ID3D11RenderTargetView* rtv = nullptr;
  ID3D11DepthStencilView* dsv = nullptr;
  d3d8_GetContext()->OMGetRenderTargets(1, &rtv, &dsv);
  EXPECT_EQ(rtv, s.currentRtv);
  EXPECT_EQ(dsv, s.currentDsv);
  // OMGetRenderTargets added a reference to each view it returned.
  if (rtv != nullptr) rtv->Release();
  if (dsv != nullptr) dsv->Release();
  // The second present differs only in being fullscreen, which has to remove the tearing flag.
  chain.fullscreen = TRUE;
  d3d8_SwapChainPresent(&chain, 0);
  ASSERT_EQ(chain.flags.size(), 2u);
  EXPECT_EQ(chain.flags[0], static_cast<UINT>(DXGI_PRESENT_ALLOW_TEARING));
  EXPECT_EQ(chain.flags[1], 0u);
  s.flipModel = flip;
  s.swapChainFlags = chainFlags;
}

TEST_F(PresentTest, ServiceRefreshKeepsA60HzCadenceAndPresentsOnlyAPendingFrame) {
  d3dtest::Device device;
  ASSERT_EQ(device.Result(), S_OK);
  const int64_t period = 1000000 / 60;
  int64_t start = ScriptedClock::now;
  // The first call returns 1 and starts the cadence, but with no frame pending it presents
  // nothing.
  EXPECT_EQ(d3d8_ServiceRefresh(0), 1);
  EXPECT_EQ(d3d8_PacingState().refreshDeadline, start + period);
  EXPECT_EQ(d3d8_PacingState().totalPresents, 0u);
  ScriptedClock::now += period / 2;
  // Half a period is too early, so the call returns 0. The request is remembered as pending and is
  // served by the next call that is due, even though that one passes 0.
  EXPECT_EQ(d3d8_ServiceRefresh(1), 0);
  EXPECT_EQ(d3d8_PacingState().refreshPending, 1);
  ScriptedClock::now = start + period + 10;
  EXPECT_EQ(d3d8_ServiceRefresh(0), 1);
  EXPECT_EQ(d3d8_PacingState().refreshPending, 0);
  EXPECT_EQ(d3d8_GetPresentSite(), 5);
  // Although the call came 10 us late, the next deadline is counted from the schedule, so it is
  // start + 2 * period and not 10 us more.
  EXPECT_EQ(d3d8_PacingState().refreshDeadline, start + 2 * period);
  // A whole period or more behind: the cadence restarts from now.
  ScriptedClock::now = start + 10 * period;
  EXPECT_EQ(d3d8_ServiceRefresh(0), 1);
  EXPECT_EQ(d3d8_PacingState().refreshDeadline, start + 11 * period);
}

uint32_t g_frames = 0;
void OnFrame() {
  ++g_frames;
}

TEST_F(PresentTest, PresentFrameCountsRunsTheFrameCallbackPacesAndPresents) {
  d3dtest::Device device;
  ASSERT_EQ(device.Result(), S_OK);
  g_frames = 0;
  d3d8_SetFrameCallback(OnFrame);
  int64_t start = ScriptedClock::now;
  d3d8_PresentFrame();
  d3d8_PresentFrame();
  EXPECT_EQ(d3d8_FrameCounter(), 2u);
  EXPECT_EQ(g_frames, 2u);
  // Two frames at the fixture's cap of 30 fps each wait one period, at least 66666 us of scripted
  // time together.
  EXPECT_GE(ScriptedClock::now, start + 2 * (1000000 / 30));
  HostPacingState state = d3d8_PacingState();
  EXPECT_GE(state.totalPresents, 1u);
  d3d8_SetFrameCallback(nullptr);
}

// Posts WM_QUIT to its own queue before the call that pumps it. The process is expected to end
// inside that call, so the return of 3 is reached only when the quit was not handled.
KV_CHILD_CASE(D3dQuitInFramePump) {
  PostQuitMessage(7);
  d3d8_PresentFrame();
  return 3;
}
KV_CHILD_CASE(D3dQuitInServicePump) {
  PostQuitMessage(8);
  d3d8_ServiceRefresh(1);
  return 3;
}
KV_CHILD_CASE(D3dQuitInPresentSlot) {
  PostQuitMessage(9);
  // Called with null arguments and no device created: the quit must end the process before any of
  // that matters.
  d3d8_DeviceOps().Present(nullptr, nullptr, nullptr, nullptr, nullptr);
  return 3;
}
KV_CHILD_CASE(D3dQuitInSwapSlot) {
  PostQuitMessage(10);
  d3d8_DeviceOps().Swap(nullptr, 0);
  return 3;
}

// Each child posts a different code, so its line in the log can be told from the others. The exit
// code is 0 whatever code was posted, and the service pump reports the same site name as the frame
// pump.
TEST(PresentPumps, QuitInEveryPumpEndsTheProcessWithZeroAfterItsLine) {
  const struct {
    const char* childCase;
    const char* line;
  } kCases[] = {
      {"D3dQuitInFramePump", "[HOST-WINDOW] WM_QUIT site=frame-pump code=7"},
      {"D3dQuitInServicePump", "[HOST-WINDOW] WM_QUIT site=frame-pump code=8"},
      {"D3dQuitInPresentSlot", "[HOST-WINDOW] WM_QUIT site=present code=9"},
      {"D3dQuitInSwapSlot", "[HOST-WINDOW] WM_QUIT site=swap code=10"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.childCase);
    kvtest::ChildResult result = kvtest::RunChild(c.childCase);
    ASSERT_TRUE(result.started);
    EXPECT_EQ(result.exitCode, 0u);
    EXPECT_NE(result.standardError.find(c.line), std::string::npos) << result.standardError;
  }
}

// ---- Resizing and the presentation apply ----

TEST(Resize, SwapChainGrowsAndAClearReadsBackAtTheNewSize) {
  d3dtest::Device device(640, 480);
  ASSERT_EQ(device.Result(), S_OK);
  // A zero width is refused before the real resize is tried.
  EXPECT_EQ(d3d8_ResizeSwapChain(0, 720, 0), 0);
  ASSERT_EQ(d3d8_ResizeSwapChain(1280, 720, 0), 1);
  HostDeviceState& s = d3d8_State();
  EXPECT_EQ(s.backBufferWidth, 1280u);
  EXPECT_EQ(s.backBufferHeight, 720u);
  // The bound size and the current target must follow the new buffer, since ResizeBuffers needs
  // the views of the old one released.
  EXPECT_EQ(s.boundWidth, 1280u);
  EXPECT_EQ(s.currentRtv, s.backBufferRtv);
  ASSERT_EQ(device.Ops().Clear(device.Host(), 0, nullptr, 1, 0xFF204060, 1.0f, 0), S_OK);
  ID3D11Resource* resource = nullptr;
  s.backBufferRtv->GetResource(&resource);
  ID3D11Texture2D* texture = nullptr;
  resource->QueryInterface(__uuidof(ID3D11Texture2D), reinterpret_cast<void**>(&texture));
  // QueryInterface gave the texture a reference of its own, so the one from GetResource can go
  // already.
  resource->Release();
  std::vector<uint8_t> bytes = d3dtest::ReadTexture(texture, 0, 1280 * 4, 720);
  texture->Release();
  ASSERT_EQ(bytes.size(), 1280u * 720u * 4u);
  // The last pixel, at (1279, 719), lies outside the old 640x480 area, so its colour shows that
  // the clear covers the grown buffer. Its bytes are in R, G, B order.
  size_t last = bytes.size() - 4;
  EXPECT_EQ(bytes[last], 0x20);
  EXPECT_EQ(bytes[last + 1], 0x40);
  EXPECT_EQ(bytes[last + 2], 0x60);
  EXPECT_EQ(device.Ops().Present(device.Host(), nullptr, nullptr, nullptr, nullptr), S_OK);
}

TEST(Resize, ARefusedResizeKeepsPresentingAtTheOldSize) {
  d3dtest::Device device(640, 480);
  ASSERT_EQ(device.Result(), S_OK);
  HostDeviceState& s = d3d8_State();
  // A reference to the back buffer held outside makes ResizeBuffers fail.
  ID3D11Texture2D* held = nullptr;
  ASSERT_EQ(s.swapChain->GetBuffer(0, __uuidof(ID3D11Texture2D), reinterpret_cast<void**>(&held)),
            S_OK);
  EXPECT_EQ(d3d8_ResizeSwapChain(1280, 720, 0), 0);
  // The failed resize has returned by now. The checks that follow show that the device has a
  // usable back-buffer view again at the old size.
  held->Release();
  EXPECT_EQ(s.backBufferWidth, 640u);
  EXPECT_NE(s.backBufferRtv, nullptr);
  EXPECT_EQ(s.currentRtv, s.backBufferRtv);
  EXPECT_EQ(s.boundWidth, 640u);
  EXPECT_EQ(device.Ops().Clear(device.Host(), 0, nullptr, 1, 0xFF00FF00, 1.0f, 0), S_OK);
  // The last pixel of the old size, 640 * 480 - 1, confirms that drawing still covers the complete
  // buffer.
  EXPECT_EQ(device.ReadColour()[640 * 480 - 1], d3dtest::Rgba(0, 255, 0));
  EXPECT_EQ(device.Ops().Present(device.Host(), nullptr, nullptr, nullptr, nullptr), S_OK);
}

TEST(PresentGeometry, TheModeToolsAndFocusChooseSizeExclusivityStyleAndWindow) {
  const RECT monitor{0, 0, 1920, 1080};
  struct Case {
    int32_t mode, tools, inactive;
    uint32_t swapWidth, swapHeight;
    int32_t exclusive;
    DWORD style;
    LONG windowWidth, windowHeight;
  };
  // The outer size depends on the system's frame metrics, so it is computed here from a 1280x720
  // client area instead of being written as numbers.
  RECT framed{0, 0, 1280, 720};
  AdjustWindowRect(&framed, WS_OVERLAPPEDWINDOW, FALSE);
  // Mode 2 is exclusive at the chosen size, but shown tools or a lost focus turn it into a
  // borderless window of the monitor's size, just like mode 1. Mode 0 keeps the chosen size as the
  // client area inside a normal frame.
  const Case kCases[] = {
      {2, 0, 0, 1280, 720, 1, WS_POPUP, 1280, 720},
      {2, 1, 0, 1920, 1080, 0, WS_POPUP, 1920, 1080},
      {2, 0, 1, 1920, 1080, 0, WS_POPUP, 1920, 1080},
      {1, 0, 0, 1920, 1080, 0, WS_POPUP, 1920, 1080},
      {0, 0, 0, 1280, 720, 0, WS_OVERLAPPEDWINDOW, framed.right - framed.left,
       framed.bottom - framed.top},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " tools " << c.tools);
    HostPresentGeometry g =
        d3d8_ChoosePresentGeometry({c.mode, c.tools, c.inactive, monitor, 1280, 720});
    EXPECT_EQ(g.swapWidth, c.swapWidth);
    EXPECT_EQ(g.swapHeight, c.swapHeight);
    EXPECT_EQ(g.exclusive, c.exclusive);
    EXPECT_EQ(g.style, c.style);
    EXPECT_EQ(g.window.right - g.window.left, c.windowWidth);
    EXPECT_EQ(g.window.bottom - g.window.top, c.windowHeight);
  }
  // Windowed: the client area starts at the screen origin.
  HostPresentGeometry g = d3d8_ChoosePresentGeometry({0, 0, 0, monitor, 1280, 720});
  // With the client area at 0, 0, the frame and title bar reach into negative coordinates.
  EXPECT_LT(g.window.left, 0);
  EXPECT_LT(g.window.top, 0);
}

struct ApplyLog {
  std::vector<std::string> calls;
};
// The service table takes lambdas without captures, so they can reach the test's log only through
// a global.
ApplyLog* g_apply = nullptr;

TEST(PresentationApply, MasksChooseWhatIsRebuiltAndTheValuesReachTheirOwners) {
  ApplyLog log;
  g_apply = &log;
  // The entries are matched by position. The results can be followed below: 60 becomes the fps
  // cap, 2 the haze mode, 16 and 9 the aspect, 1280x720 the swap chain's size and 960x720 the
  // internal size.
  const HostPresentationServices services{
      [] { return 60; },
      [] { return 1; },
      [] { return 0; },
      [] { return 2; },
      [] { return 1; },
      [](uint32_t* n, uint32_t* d) {
        *n = 16;
        *d = 9;
      },
      [](uint32_t* w, uint32_t* h) {
        *w = 1280;
        *h = 720;
      },
      [](uint32_t* w, uint32_t* h) {
        *w = 960;
        *h = 720;
      },
      [] { return 0; },
      [](int mode) { g_apply->calls.push_back("haze " + std::to_string(mode)); },
      [](uint32_t w, uint32_t h) {
        g_apply->calls.push_back("internal " + std::to_string(w) + "x" + std::to_string(h));
      },
      [](bool on) {
        g_apply->calls.push_back(on ? "widescreen 1" : "widescreen 0");
        return on;
      },
      [] { g_apply->calls.push_back("projection"); },
  };
  host_SetPresentationServices(&services);
  d3d8_SetFpsCap(30);
  d3d8_SetVSync(0);
  d3d8_SetDisplayAspect(16, 0);
  uint32_t n = 0, d = 0;
  d3d8_GetDisplayAspect(&n, &d);
  // A zero denominator must not end up in the aspect: it reads back as 4:3, and 4 * 10 + 3 = 43
  // checks both numbers at once.
  EXPECT_EQ(n * 10 + d, 43u);

  // With no window shell set, the apply has to work on the settings alone.
  host_SetWindowShell(nullptr);
  // Mask 0x1 pushes haze and widescreen, the cap and the aspect, but rebuilds nothing. Mask 0x2
  // below adds the projection and then the internal size, in that order.
  host_ApplyPresentationSettings(0x1);
  EXPECT_EQ(log.calls, (std::vector<std::string>{"haze 2", "widescreen 1"}));
  EXPECT_EQ(d3d8_GetFpsCap(), 60u);
  d3d8_GetDisplayAspect(&n, &d);
  EXPECT_EQ(n, 16u);
  EXPECT_EQ(d, 9u);
  log.calls.clear();
  host_ApplyPresentationSettings(0x2);
  EXPECT_EQ(log.calls, (std::vector<std::string>{"haze 2", "widescreen 1", "projection",
                                                 "internal 960x720"}));

  // With a device and its window, the aspect alone leaves the swap chain as it is; the display
  // mode resizes it to the windowed output size.
  {
    d3dtest::Device device(640, 480);
    ASSERT_EQ(device.Result(), S_OK);
    HWND window = device.Window();
    const int32_t toolsShown = 0, inactive = 0;
    int32_t applyInProgress = 0;
    // The shell holds pointers to these locals, so it has to be taken out again before the block
    // ends.
    const HostWindowShell shell{&window, &toolsShown, &inactive, &applyInProgress};
    host_SetWindowShell(&shell);
    host_ApplyPresentationSettings(0x2);
    EXPECT_EQ(d3d8_State().backBufferWidth, 640u);
    host_ApplyPresentationSettings(0x20);
    EXPECT_EQ(d3d8_State().backBufferWidth, 1280u);
    EXPECT_EQ(d3d8_State().backBufferHeight, 720u);
    // The flag the apply can raise through the shell must be back at 0 once the call has returned.
    EXPECT_EQ(applyInProgress, 0);
    RECT client{};
    GetClientRect(device.Window(), &client);
    EXPECT_EQ(client.right - client.left, 1280);
    host_SetWindowShell(nullptr);
  }
  // The table is a local too, so it is unregistered before the test returns. The cap, VSync and
  // aspect are then put back for later tests.
  host_SetPresentationServices(nullptr);
  d3d8_SetFpsCap(30);
  d3d8_SetVSync(0);
  d3d8_SetDisplayAspect(4, 3);
  g_apply = nullptr;
}

}  // namespace

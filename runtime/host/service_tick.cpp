// The host service tick: the kernel's delay service runs it around every sleep slice of the
// game, so the display keeps its scanout and 60 Hz refresh and the game's vertical-blank counter
// keeps moving while the game waits.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/d3d/d3d.h"
#include "runtime/host/host.h"
#include "runtime/host/startup_internal.h"
#include "runtime/nv2a/nv2a.h"

namespace {

// Performs one display poll per tick and lets its results drive the rest. The scanout result
// decides whether to wait for flip pacing and is passed to the refresh; the refresh result decides
// whether the guest's vertical-blank counter advances. Both feed the frame reports and the
// optional timing trace, while the resolution test uses the scanout result alone. Two records keep
// the trace's and the test's state between ticks, and each reads its environment switches once, on
// the first tick.
constexpr uint32_t kVerticalBlankCounter = 0x793564;
constexpr uint32_t kDeviceRecordPointer = 0x299378;
constexpr uint32_t kDeviceVerticalBlankOffset = 0x1DE8;

struct PresentTiming {
  bool read = false;
  bool on = false;
  LARGE_INTEGER frequency{};
  LARGE_INTEGER previousPoll{};
  LARGE_INTEGER intervalStart{};
  double maxPollGapMs = 0, maxScanoutMs = 0, maxRefreshMs = 0;
  uint32_t polls = 0, refreshes = 0, frames = 0;
};
PresentTiming timing;

struct TransitionTest {
  bool read = false;
  bool internal = false;
  bool resize = false;
  uint64_t delayMs = 0;
  ULONGLONG startMs = 0;
  uint32_t frames = 0;
};
TransitionTest transition;

double Milliseconds(LONGLONG ticks) {
  // Needs a nonzero frequency, which the tick checks before it lets timing run. At 10,000,000
  // ticks a second, 166,667 ticks are about 16.667 ms.
  return static_cast<double>(ticks) * 1000.0 / static_cast<double>(timing.frequency.QuadPart);
}

void SwitchInternalResolution(uint32_t frame, uint32_t width, uint32_t height) {
  std::printf("[TEST-RESOLUTION-TRANSITION] frame=%u size=%ux%u\n", frame, width, height);
  nv2a_SetInternalResolution(width, height);
  if (transition.resize) {
    d3d8_ResizeSwapChain(static_cast<uint32_t>(GetSystemMetrics(SM_CXSCREEN)),
                         static_cast<uint32_t>(GetSystemMetrics(SM_CYSCREEN)), 1);
  }
}

void RunTransitionTest(bool ready) {
  if (!transition.read) {
    transition.read = true;
    transition.internal = host_EnvironmentNonEmpty("KESTRION_TEST_INTERNAL_RESOLUTION_TRANSITIONS");
    transition.resize = host_EnvironmentNonEmpty("KESTRION_TEST_PRESENTATION_RESIZE_TRANSITIONS");
    const std::optional<std::string> delay =
        host_ReadEnvironment("KESTRION_TEST_INTERNAL_RESOLUTION_TRANSITIONS_DELAY_MS");
    // Text that is not a number parses as 0, which means no delay. The delay runs from the first
    // tick, not from process start.
    if (delay.has_value()) transition.delayMs = std::strtoull(delay->c_str(), nullptr, 10);
    transition.startMs = GetTickCount64();
  }
  if (!transition.internal || !ready) return;
  if (GetTickCount64() - transition.startMs < transition.delayMs) return;
  // True just for the first counted frame, so the capture is armed once, ahead of both switches.
  if (transition.frames == 0) {
    const std::optional<std::string> prefix =
        host_ReadEnvironment("KESTRION_TEST_INTERNAL_RESOLUTION_CAPTURE_PREFIX");
    if (prefix.has_value() && !prefix->empty()) d3d8_ArmTimedCapture(prefix->c_str(), 500, 64);
  }
  // Counts ready frames after the delay, not ticks, so the switches at 10 and 30 follow the
  // picture's progress.
  ++transition.frames;
  if (transition.frames == 10) SwitchInternalResolution(10, 2880, 2160);
  if (transition.frames == 30) SwitchInternalResolution(30, 640, 480);
}

void ReportTiming(const LARGE_INTEGER& t0, const LARGE_INTEGER& t1, bool ready, bool refreshed) {
  LARGE_INTEGER t2;
  QueryPerformanceCounter(&t2);
  // The first poll has no predecessor to measure a gap from; it opens the interval instead.
  if (timing.previousPoll.QuadPart != 0) {
    const double gap = Milliseconds(t0.QuadPart - timing.previousPoll.QuadPart);
    if (gap > timing.maxPollGapMs) timing.maxPollGapMs = gap;
  } else {
    timing.intervalStart = t0;
  }
  timing.previousPoll = t0;
  // The scanout time includes the flip-pacing wait. The refresh time runs up to this function's
  // entry, so it also covers the frame reports, the resolution test and the counter update.
  const double scanout = Milliseconds(t1.QuadPart - t0.QuadPart);
  const double refresh = Milliseconds(t2.QuadPart - t1.QuadPart);
  if (scanout > timing.maxScanoutMs) timing.maxScanoutMs = scanout;
  if (refresh > timing.maxRefreshMs) timing.maxRefreshMs = refresh;
  ++timing.polls;
  if (refreshed) ++timing.refreshes;
  if (ready) ++timing.frames;
  // The frequency is the number of ticks in one second, so this holds the line back until a second
  // has passed.
  if (t2.QuadPart - timing.intervalStart.QuadPart < timing.frequency.QuadPart) return;
  std::fprintf(stderr,
               "[HOST-SERVICE-TIMING] polls=%u refreshes=%u frames=%u interval_ms=%.3f "
               "max_poll_gap_ms=%.3f max_scanout_ms=%.3f max_refresh_ms=%.3f\n",
               timing.polls, timing.refreshes, timing.frames,
               Milliseconds(t2.QuadPart - timing.intervalStart.QuadPart), timing.maxPollGapMs,
               timing.maxScanoutMs, timing.maxRefreshMs);
  std::fflush(stderr);
  // The previous poll time is kept, so the time spent writing this line shows up in the next gap.
  timing.intervalStart = t2;
  timing.maxPollGapMs = timing.maxScanoutMs = timing.maxRefreshMs = 0;
  timing.polls = timing.refreshes = timing.frames = 0;
}

}  // namespace

void host_AdvanceVerticalBlank() {
  uint8_t* base = guest_Context.memoryBase;
  if (base == nullptr) return;
  uint32_t counter;
  std::memcpy(&counter, base + kVerticalBlankCounter, 4);
  ++counter;
  std::memcpy(base + kVerticalBlankCounter, &counter, 4);
  uint32_t device;
  std::memcpy(&device, base + kDeviceRecordPointer, 4);
  // Only a device record whose word lies wholly inside guest RAM is followed.
  if (!guest_IsPointerRange(device, uint64_t{kDeviceVerticalBlankOffset} + 4)) return;
  uint8_t* word = base + device + kDeviceVerticalBlankOffset;
  uint32_t seen;
  // The signed difference handles wrap-around: counter 0 against 0xFFFFFFFF gives 1 and is stored,
  // while 5 against 7 gives -2 and is not.
  std::memcpy(&seen, word, 4);
  // Raised only, with wrap-around: a word ahead of the counter stays.
  if (static_cast<int32_t>(counter - seen) > 0) std::memcpy(word, &counter, 4);
}

void host_HostServiceTick() {
  if (!timing.read) {
    timing.read = true;
    timing.on = host_EnvironmentNonEmpty("KESTRION_TRACE_PRESENT_TIMING");
    // Without a usable counter frequency the trace stays off even when requested.
    if (!QueryPerformanceFrequency(&timing.frequency) || timing.frequency.QuadPart < 1) {
      timing.on = false;
    }
  }
  LARGE_INTEGER t0{}, t1{};
  if (timing.on) QueryPerformanceCounter(&t0);
  const bool ready = nv2a_ServiceScanout();
  if (ready) d3d8_WaitFlipPacing();
  if (timing.on) QueryPerformanceCounter(&t1);
  const bool refreshed = d3d8_ServiceRefresh(ready ? 1 : 0) != 0;
  host_FrameReports(ready, refreshed);
  RunTransitionTest(ready);
  // Tied to the refresh and not to the tick, so frequent short sleeps do not speed up the game's
  // counter.
  if (refreshed) host_AdvanceVerticalBlank();
  if (timing.on) ReportTiming(t0, t1, ready, refreshed);
}

// Presentation: the frame road's present, the service road's 60 Hz refresh, flip pacing to the
// frame-rate cap, the one swap-chain present with its tearing, overlay and rebind rules, the
// window-message pumps, the per-frame callbacks, the frame-time ring and its statistics, and the
// present timing trace.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "runtime/core/core.h"
#include "runtime/d3d/d3d.h"
#include "runtime/d3d/d3d_internal.h"

namespace {

// Two roads lead to the swap chain and meet in d3d8_SwapChainPresent. d3d8_PresentFrame pumps
// messages, runs the callback and captures, waits out the pacing and presents; d3d8_ServiceRefresh
// presents only if a refresh is pending and its own deadline has passed. They share g_present, so
// a present from one road clears the refresh the other was waiting to show. A present that returns
// S_OK raises the total and records an interval in the ring, which the statistics functions later
// read. Time comes through the replaceable clock in g_present, and a zero in a deadline, cached
// frequency or last-present field means "not set yet".
int64_t RealCounter() {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return now.QuadPart;
}
int64_t RealFrequency() {
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  return frequency.QuadPart;
}
#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
// A system that does not know this flag fails the create call, which is what leads to the fallback
// below.
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

// A waitable timer of sub-millisecond resolution where the system has one; else the system
// timer is asked for 1 ms periods once and the wait sleeps in whole milliseconds, rounded down
// (the final spin of the pacing wait covers the rest).
HANDLE HighResolutionTimer() {
  // The initialiser runs once, at the first sleep. A null result is kept too, so a failed creation
  // is not tried again and RealSleep then goes straight to Sleep.
  static const HANDLE timer = [] {
    HANDLE made = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                         TIMER_ALL_ACCESS);
    if (made == nullptr) {
      // winmm is loaded here rather than linked: only this fallback needs it.
      if (HMODULE winmm = LoadLibraryW(L"winmm.dll")) {
        using BeginPeriod = UINT(WINAPI*)(UINT);
        auto begin = reinterpret_cast<BeginPeriod>(
            reinterpret_cast<void*>(GetProcAddress(winmm, "timeBeginPeriod")));
        if (begin != nullptr) begin(1);
      }
    }
    return made;
  }();
  return timer;
}

void RealSleep(uint32_t us) {
  HANDLE timer = HighResolutionTimer();
  if (timer != nullptr) {
    LARGE_INTEGER due;
    // The cast comes before the minus, so the negation is signed: 1500 us becomes -15000.
    due.QuadPart = -static_cast<LONGLONG>(us) * 10;  // relative, in 100 ns units
    if (SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE) &&
        WaitForSingleObject(timer, INFINITE) == WAIT_OBJECT_0)
      return;
  }
  // Reached without a timer or when setting or waiting on it fails. Under 1000 us it returns at
  // once, and the pacing loop reads the clock and asks again.
  if (us >= 1000) Sleep(us / 1000);
}
void RealSpin() {
  for (int i = 0; i < 16; ++i) YieldProcessor();
}
uint64_t RealTick() {
  return GetTickCount64();
}
// The order must follow the fields of HostPresentClock: the first two functions have the same
// signature, so swapping them would still compile.
const HostPresentClock kRealClock{RealCounter, RealFrequency, RealSleep, RealSpin, RealTick};

// The pacing wait's margin covers the latest wake among this many sleeps (about two seconds at
// 60 Hz): the system timer's late wakes come rarely but in no pattern, so a margin that decays
// toward the typical wake between them is short when the next late one comes.
constexpr uint32_t kSleepLatenessWindow = 128;

struct Presentation {
  HostPresentClock clock = kRealClock;
  // Zero turns pacing off; d3d8_SetFpsCap admits only 30, 60, 90 and 120 besides.
  uint32_t fpsCap = 30;
  int32_t vsync = 0;
  int64_t pacingDeadline = 0;
  // Ticks by which the last wait overran its deadline; zero when that call did not wait.
  int64_t pacingLate = 0;
  int64_t pacingFrequency = 0;
  // How late the last sleeps woke (ticks): a ring of `sleepsSeen` values, the next at `sleepNext`.
  int64_t sleepLate[kSleepLatenessWindow] = {};
  uint32_t sleepsSeen = 0;
  uint32_t sleepNext = 0;
  // Set by d3d8_ServiceRefresh and cleared by a present from either road.
  int32_t refreshPending = 0;
  int64_t refreshDeadline = 0;
  int64_t refreshFrequency = 0;
  uint32_t frameCounter = 0;
  int32_t presentSite = 0;
  HostFrameCallback frameCallback = nullptr;
  HostPresentTimingCallback timingCallback = nullptr;
  HostPresentOverlayCallback overlayCallback = nullptr;
  // The frame-time ring.
  uint32_t ring[kD3d8FrameTimeRingSize] = {};
  uint32_t writeIndex = 0;
  uint32_t filled = 0;
  // Keeps growing after `filled` stops at the ring size, so a reader can tell how many intervals
  // are new since its last call.
  uint64_t written = 0;
  int64_t lastPresent = 0;
  int64_t ringFrequency = 0;
  uint64_t totalPresents = 0;
};
Presentation g_present;

// Present timing trace (KESTRION_TRACE_PRESENT_TIMING).
struct PresentTiming {
  int64_t frequency = 0;
  int64_t lastStart = 0, lastEnd = 0;
  // Total presents when the last traced frame ended; the growth since then is what the other road
  // submitted.
  uint64_t presentsAtEnd = 0;
  uint32_t calls = 0;
  double maxDuration = 0, maxGap = 0, maxPrepare = 0, maxWait = 0, maxPresent = 0;
  uint64_t alternate = 0;
  int64_t lastReport = 0;
};
PresentTiming g_timing;

// The caller passes its own cache. A zero answer leaves the cache unset, so the clock is asked
// again next time.
int64_t Frequency(int64_t& cached) {
  if (cached == 0) cached = g_present.clock.frequency();
  return cached;
}

// The switch is read once per process. The call also fills g_timing.frequency, which Ms divides
// by, so Ms may be used only after this has returned true.
bool TimingTraceOn() {
  static const bool on = d3d8_EnvSwitch("KESTRION_TRACE_PRESENT_TIMING") != nullptr;
  if (!on) return false;
  return Frequency(g_timing.frequency) > 0;
}

double Ms(int64_t ticks) {
  return static_cast<double>(ticks) * 1000.0 / static_cast<double>(g_timing.frequency);
}

// The pacing wait sleeps until this far before its deadline and spins the rest: the latest wake
// of the recent sleeps plus a quarter of a millisecond, within 0.5 .. 4 ms (1 ms before the
// first sleep).
int64_t SpinMargin(int64_t frequency) {
  const Presentation& p = g_present;
  if (p.sleepsSeen == 0) return frequency / 1000;
  // Until the ring is full only the first `sleepsSeen` slots hold values; afterwards the whole
  // ring does, and order does not matter for a maximum.
  const int64_t latest = *std::max_element(p.sleepLate, p.sleepLate + p.sleepsSeen);
  // At 10,000,000 ticks a second the bounds are 5000 and 40000 ticks: a latest wake of 12000 gives
  // 12000 + 2500 = 14500, or 1.45 ms.
  return std::clamp<int64_t>(latest + frequency / 4000, frequency / 2000, frequency / 250);
}

void LearnSleepLateness(int64_t late, int64_t frequency) {
  Presentation& p = g_present;
  // An early wake counts as zero. The upper limit equals the largest margin, since a longer stall
  // could not widen it further.
  p.sleepLate[p.sleepNext] = std::clamp<int64_t>(late, 0, frequency / 250);
  p.sleepNext = (p.sleepNext + 1) % kSleepLatenessWindow;
  p.sleepsSeen = std::min(p.sleepsSeen + 1, kSleepLatenessWindow);
}

void RecordInterval() {
  Presentation& p = g_present;
  int64_t frequency = Frequency(p.ringFrequency);
  if (frequency <= 0) return;
  int64_t now = p.clock.counter();
  // The first present has no predecessor, and a counter that went backwards gives no usable
  // interval; both only set the new starting point.
  if (p.lastPresent != 0 && now >= p.lastPresent) {
    // Multiplying first keeps the microseconds: 166667 ticks at 10 MHz give 16666 us. A value too
    // large for 32 bits is stored as the maximum instead of wrapping.
    uint64_t us = static_cast<uint64_t>(now - p.lastPresent) * 1000000ull /
                  static_cast<uint64_t>(frequency);
    p.ring[p.writeIndex] = us > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(us);
    p.writeIndex = (p.writeIndex + 1) % kD3d8FrameTimeRingSize;
    if (p.filled < kD3d8FrameTimeRingSize) ++p.filled;
    ++p.written;
  }
  p.lastPresent = now;
  // Runs for the first present too, although that one adds no interval; the total already includes
  // this present.
  if (p.timingCallback != nullptr) p.timingCallback(p.totalPresents, now, frequency);
}

}  // namespace

// The clock is copied, and null brings back the system one. The cached frequencies belong to the
// old clock, so they are dropped and read again on next use.
void d3d8_SetPresentClock(const HostPresentClock* clock) {
  g_present.clock = clock != nullptr ? *clock : kRealClock;
  g_present.pacingFrequency = g_present.refreshFrequency = g_present.ringFrequency = 0;
}

// Callbacks, cap, vsync and the ring return to their defaults; only the clock survives, so a
// replaced clock stays in force.
void d3d8_ResetPresentation() {
  HostPresentClock clock = g_present.clock;
  g_present = Presentation{};
  g_present.clock = clock;
}

void d3d8_PumpMessages(const char* site) {
  MSG message;
  // The null window handle takes messages for all windows of the calling thread, and the loop runs
  // until its queue is empty.
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    if (message.message == WM_QUIT) {
      std::fprintf(stderr, "[HOST-WINDOW] WM_QUIT site=%s code=%llu\n", site,
                   static_cast<unsigned long long>(message.wParam));
      std::fflush(stderr);
      // The process ends here with code 0 whatever the message carried, so a caller must not count
      // on the pump returning.
      std::exit(0);
    }
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

uint32_t d3d8_ChoosePresentFlags(bool flipModel, bool vsync, uint32_t swapChainFlags,
                                 int32_t fullscreenState, uint32_t flags) {
  // A tearing bit from the caller is dropped first, so the rule below alone decides it.
  flags &= ~static_cast<uint32_t>(DXGI_PRESENT_ALLOW_TEARING);
  // DXGI accepts tearing only with sync interval 0, on a chain created for it and outside
  // exclusive fullscreen. A fullscreen state of -1 means unknown and counts as a refusal.
  if (flipModel && !vsync && (swapChainFlags & DXGI_SWAP_CHAIN_FLAG_ALLOW_TEARING) != 0 &&
      fullscreenState == 0)
    flags |= DXGI_PRESENT_ALLOW_TEARING;
  return flags;
}

HRESULT d3d8_SwapChainPresent(IDXGISwapChain* swapChain, uint32_t flags) {
  if (swapChain == nullptr) return kD3dFail;
  HostDeviceState& s = d3d8_State();
  Presentation& p = g_present;
  UINT interval = p.vsync ? 1 : 0;
  int32_t fullscreenState = -1;
  // The fullscreen query is made only when its answer can still change the flags; if it fails, the
  // state stays -1.
  if (s.flipModel && !p.vsync && (s.swapChainFlags & DXGI_SWAP_CHAIN_FLAG_ALLOW_TEARING)) {
    BOOL fullscreen = FALSE;
    if (SUCCEEDED(swapChain->GetFullscreenState(&fullscreen, nullptr)))
      fullscreenState = fullscreen ? 1 : 0;
  }
  flags = d3d8_ChoosePresentFlags(s.flipModel != 0, p.vsync != 0, s.swapChainFlags,
                                  fullscreenState, flags);
  // A test present shows nothing and so gets no overlay. The overlay runs before Present so that
  // its drawing is part of the image shown.
  if (!(flags & DXGI_PRESENT_TEST) && p.overlayCallback != nullptr) p.overlayCallback();
  HRESULT hr = swapChain->Present(interval, flags);
  // The flip model unbinds the back buffer at every present.
  if (s.flipModel && SUCCEEDED(hr) && s.context != nullptr)
    s.context->OMSetRenderTargets(1, &s.currentRtv, s.currentDsv);
  // Cleared whatever the result, so a failed present is not retried by the refresh road until a
  // new mark comes.
  p.refreshPending = 0;
  // Only S_OK counts as a shown frame. Other success codes, such as the one for an occluded
  // window, are neither counted nor logged as errors.
  if (hr == S_OK) {
    ++p.totalPresents;
    RecordInterval();
  } else if (FAILED(hr)) {
    HRESULT reason = s.device != nullptr ? s.device->GetDeviceRemovedReason() : 0;
    host_PreviewLog("graphics-error", "Present HRESULT=%08lX removal_reason=%08lX",
                    static_cast<unsigned long>(hr), static_cast<unsigned long>(reason));
  }
  return hr;
}

void d3d8_WaitFlipPacing() {
  Presentation& p = g_present;
  p.pacingLate = 0;
  if (p.fpsCap == 0 || d3d8_EnvSwitch("KESTRION_DISABLE_FLIP_PACING") != nullptr) {
    // Forgetting the deadline makes pacing start a new schedule when it is turned on again.
    p.pacingDeadline = 0;
    return;
  }
  int64_t frequency = Frequency(p.pacingFrequency);
  if (frequency <= 0) return;
  int64_t now = p.clock.counter();
  // At 10 MHz and a cap of 60 this is 166666 ticks; the floor of 1 keeps the schedule moving on a
  // very coarse clock.
  int64_t period = std::max<int64_t>(frequency / p.fpsCap, 1);
  if (p.pacingDeadline == 0) {
    // With no schedule yet, the first call waits one full period below.
    p.pacingDeadline = now + period;
  } else if (now >= p.pacingDeadline) {
    // A late frame does not wait and the schedule restarts from it: lateness never accumulates.
    p.pacingDeadline = now + period;
    return;
  }
  int64_t deadline = p.pacingDeadline;
  // One margin for the whole wait: one learnt from this wait's own sleep would sleep again.
  const int64_t margin = SpinMargin(frequency);
  while (now < deadline) {
    const int64_t left = deadline - now;
    if (left > margin) {
      const int64_t sleepTicks = left - margin;
      // With 100000 ticks left at 10 MHz and a margin of 10000, the sleep is 90000 ticks or 9000
      // us. A remainder under one microsecond rounds to zero and is spun instead.
      const auto us = static_cast<uint32_t>(std::min<int64_t>(
          sleepTicks * 1000000 / frequency, static_cast<int64_t>(UINT32_MAX)));
      if (us == 0) {
        p.clock.spin();
      } else {
        p.clock.sleepUs(us);
        const int64_t woke = p.clock.counter();
        // Lateness is measured from the intended wake, not from the deadline. After an early wake
        // the loop may sleep again.
        LearnSleepLateness(woke - (now + sleepTicks), frequency);
        now = woke;
        continue;
      }
    } else {
      p.clock.spin();
    }
    now = p.clock.counter();
  }
  p.pacingLate = now - deadline;
  // Counted from the deadline, not from now, so a small overrun does not shift the schedule:
  // deadline 1000000 met at 1000300 is 300 late, and the next is still 1166666.
  p.pacingDeadline = deadline + period;
}

void d3d8_PresentFrame() {
  Presentation& p = g_present;
  bool trace = TimingTraceOn();
  int64_t start = trace ? p.clock.counter() : 0;
  uint64_t presentsBefore = p.totalPresents;
  d3d8_PumpMessages("frame-pump");
  // Raised before the callback, so the callback already sees this frame's number.
  ++p.frameCounter;
  if (p.frameCallback != nullptr) p.frameCallback();
  // Captures run before the pacing wait, so their time comes out of the wait instead of adding to
  // the frame.
  if (d3d8_FlipCaptureWanted()) d3d8_RunFlipCapture();
  d3d8_RunCaptureSchedule(p.clock.tickMs());
  int64_t prepared = trace ? p.clock.counter() : 0;
  d3d8_WaitFlipPacing();
  int64_t waited = trace ? p.clock.counter() : 0;
  HostDeviceState& s = d3d8_State();
  HRESULT hr = kD3dFail;
  if (s.swapChain != nullptr) hr = d3d8_SwapChainPresent(s.swapChain, 0);
  if (!trace) return;
  PresentTiming& t = g_timing;
  int64_t end = p.clock.counter();
  double gap = t.lastStart != 0 ? Ms(start - t.lastStart) : 0.0;
  double outside = t.lastEnd != 0 ? Ms(start - t.lastEnd) : 0.0;
  double prepare = Ms(prepared - start), wait = Ms(waited - prepared),
         present = Ms(end - waited), total = Ms(end - start);
  uint64_t other = t.lastEnd != 0 ? presentsBefore - t.presentsAtEnd : 0;
  uint32_t interval = 0;
  // The newest interval sits just behind the write index; adding the ring size first keeps the
  // index from going below zero.
  if (hr == S_OK && p.filled > 0)
    interval = p.ring[(p.writeIndex + kD3d8FrameTimeRingSize - 1) % kD3d8FrameTimeRingSize];
  // 1.08 frame periods in microseconds: 18000 at a cap of 60, 36000 at 30. The wait is left out of
  // the slow test below because it is intended.
  uint32_t limit = p.fpsCap != 0 ? 1080000u / p.fpsCap : 18000u;
  if (present + prepare >= 8.0 || interval > limit)
    host_PreviewLogEvery(
        "present-slow",
        "frame=%u direct_gap_ms=%.3f outside_ms=%.3f prepare_ms=%.3f wait_ms=%.3f "
        "present_ms=%.3f total_ms=%.3f other_submissions=%llu submitted_interval_us=%u "
        "pacing_late_ms=%.3f",
        p.frameCounter, gap, outside, prepare, wait, present, total,
        static_cast<unsigned long long>(other), interval, Ms(p.pacingLate));
  ++t.calls;
  t.maxDuration = std::max(t.maxDuration, total);
  t.maxGap = std::max(t.maxGap, gap);
  t.maxPrepare = std::max(t.maxPrepare, prepare);
  t.maxWait = std::max(t.maxWait, wait);
  t.maxPresent = std::max(t.maxPresent, present);
  t.alternate += other;
  if (t.lastReport == 0) t.lastReport = end;
  // One second of ticks between summaries; the maxima and sums then start again from zero.
  if (end - t.lastReport >= t.frequency) {
    std::fprintf(stderr,
                 "[D3D-PRESENT-TIMING] calls=%u max_duration_ms=%.3f max_start_gap_ms=%.3f "
                 "max_prepare_ms=%.3f max_wait_ms=%.3f max_present_ms=%.3f "
                 "alternate_submissions=%llu\n",
                 t.calls, t.maxDuration, t.maxGap, t.maxPrepare, t.maxWait, t.maxPresent,
                 static_cast<unsigned long long>(t.alternate));
    t.calls = 0;
    t.maxDuration = t.maxGap = t.maxPrepare = t.maxWait = t.maxPresent = 0;
    t.alternate = 0;
    t.lastReport = end;
  }
  t.lastStart = start;
  // `end` was read before the logging above, so time spent printing shows up as the next frame's
  // outside time.
  t.lastEnd = end;
  t.presentsAtEnd = p.totalPresents;
}

// Returns 1 when a refresh was due and a swap chain exists, even if nothing was pending and so
// nothing was presented.
int32_t d3d8_ServiceRefresh(int32_t markPending) {
  Presentation& p = g_present;
  d3d8_PumpMessages("frame-pump");
  // The mark outlasts this call, so a request made before the deadline is served by a later one.
  if (markPending) p.refreshPending = 1;
  int64_t frequency = Frequency(p.refreshFrequency);
  if (frequency <= 0) return 0;
  int64_t now = p.clock.counter();
  int64_t period = std::max<int64_t>(frequency / 60, 1);
  int64_t deadline = p.refreshDeadline != 0 ? p.refreshDeadline : now;
  if (now < deadline) return 0;
  // A short delay keeps the beat, a full missed period restarts it. With a period of 166666 and a
  // deadline of 1000000, a call at 1050000 sets 1166666, while one at 1200000 sets 1366666.
  p.refreshDeadline = now - deadline >= period ? now + period : deadline + period;
  HostDeviceState& s = d3d8_State();
  if (s.swapChain == nullptr) return 0;
  if (p.refreshPending) {
    p.presentSite = 5;
    d3d8_RunCaptureSchedule(p.clock.tickMs());
    d3d8_SwapChainPresent(s.swapChain, 0);
    p.refreshPending = 0;
  }
  return 1;
}

void d3d8_SetFpsCap(uint32_t fps) {
  // An unsupported rate becomes 30, so a request for 75 gives 30. A real change also drops the
  // deadline, which was built on the old period.
  if (fps != 0 && fps != 30 && fps != 60 && fps != 90 && fps != 120) fps = 30;
  if (fps != g_present.fpsCap) g_present.pacingDeadline = 0;
  g_present.fpsCap = fps;
}
uint32_t d3d8_GetFpsCap() {
  return g_present.fpsCap;
}

int32_t d3d8_SetVSync(int32_t on) {
  int32_t value = on != 0 ? 1 : 0;
  if (value != g_present.vsync) g_present.pacingDeadline = 0;
  g_present.vsync = value;
  return value;
}

void d3d8_SetFrameCallback(HostFrameCallback fn) {
  g_present.frameCallback = fn;
}
void d3d8_SetPresentTimingCallback(HostPresentTimingCallback fn) {
  g_present.timingCallback = fn;
}
void d3d8_SetPresentOverlayCallback(HostPresentOverlayCallback fn) {
  g_present.overlayCallback = fn;
}
void d3d8_SetPresentSite(int32_t site) {
  g_present.presentSite = site;
}
int32_t d3d8_GetPresentSite() {
  return g_present.presentSite;
}

HostPacingState d3d8_PacingState() {
  const Presentation& p = g_present;
  // Before the first paced frame the clock is asked directly and the answer is not cached, so this
  // query changes no state.
  const int64_t frequency = p.pacingFrequency > 0 ? p.pacingFrequency : p.clock.frequency();
  return {p.pacingDeadline, p.pacingLate, frequency > 0 ? SpinMargin(frequency) : 0,
          p.refreshPending, p.refreshDeadline, p.frameCounter, p.totalPresents};
}

uint32_t d3d8_GetFrameTimes(uint64_t sinceTotal, uint32_t* out, uint32_t capacity,
                            uint64_t* outTotal) {
  const Presentation& p = g_present;
  uint64_t total = p.written;
  // A caller passes the total from its last call. A number above the current total, as after a
  // reset, yields nothing.
  uint64_t fresh = sinceTotal > total ? 0 : total - sinceTotal;
  if (outTotal != nullptr) *outTotal = total;
  if (out == nullptr || capacity == 0) return 0;
  // With 100 written and 97 seen, up to three values come back, oldest first. If the ring or the
  // buffer holds fewer than are new, the newest are kept.
  uint32_t n = static_cast<uint32_t>(std::min<uint64_t>({fresh, p.filled, capacity}));
  for (uint32_t i = 0; i < n; ++i)
    out[i] = p.ring[(p.writeIndex + kD3d8FrameTimeRingSize - n + i) % kD3d8FrameTimeRingSize];
  return n;
}

void d3d8_GetFrameTimeStats(FrameTimeStats* out) {
  if (out == nullptr) return;
  const Presentation& p = g_present;
  *out = FrameTimeStats{};
  out->totalPresents = p.totalPresents;
  out->sampleCount = p.filled;
  if (p.filled == 0) return;
  // Sorting a copy leaves the ring's time order intact for d3d8_GetFrameTimes.
  std::vector<uint32_t> sorted(p.ring, p.ring + p.filled);
  std::sort(sorted.begin(), sorted.end());
  uint64_t sum = 0;
  for (uint32_t v : sorted) sum += v;
  uint64_t count = sorted.size();
  auto pick = [&](uint64_t percent) {
    // Nearest rank, rounded up: for 10 samples the 95th percentile is (950 + 99) / 100 = 10, so
    // index 9. One sample gives index 0.
    return sorted[(count * percent + 99) / 100 - 1] / 1000.0;
  };
  out->meanMs = static_cast<double>(sum) / static_cast<double>(count) / 1000.0;
  out->p50Ms = pick(50);
  out->p95Ms = pick(95);
  out->p99Ms = pick(99);
  out->maxMs = sorted[count - 1] / 1000.0;
}

uint32_t d3d8_FrameCounter() {
  return g_present.frameCounter;
}

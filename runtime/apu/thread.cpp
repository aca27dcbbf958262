// The APU thread: renders 32-sample frames while the guest's gate registers allow, paces each
// group of eight frames (one host block) against the host queue and a 5333 us clock, and keeps
// the guest interrupt current. It holds the APU lock except while it waits.
#include <windows.h>
#include <xmmintrin.h>

#include <atomic>
#include <cstdio>

#include "runtime/apu/apu_internal.h"

namespace {

// One block is 8 frames of 32 samples. 256 samples in 5333 us comes to about 48,000 samples a
// second.
constexpr int64_t kBlockMicroseconds = 5333;
// At 8 or more queued buffers the thread waits for the queue to drain; at 4 or fewer it skips the
// clock; from 5 to 7 the clock alone sets the pace.
constexpr int32_t kQueueCapacity = 8;
constexpr int32_t kQueueHalf = 4;

int64_t PlatformNow() {
  LARGE_INTEGER count;
  LARGE_INTEGER frequency;
  QueryPerformanceCounter(&count);
  QueryPerformanceFrequency(&frequency);
  // Whole seconds and the remainder are scaled apart, because count * 1000000 could overflow 64
  // bits on a long-running machine. With a frequency of 10,000,000, a count of 25,000,000 gives
  // 2,000,000 + 500,000 us.
  const int64_t whole = count.QuadPart / frequency.QuadPart;
  const int64_t rest = count.QuadPart % frequency.QuadPart;
  return whole * 1000000 + rest * 1000000 / frequency.QuadPart;
}

// The caller must hold the APU lock. It is released during the sleep, and a wake signal can end
// the wait early, so callers test their condition again.
void PlatformWait(MCPXAPUState* state, uint32_t milliseconds) {
  SleepConditionVariableCS(&state->wake, &state->lock, milliseconds);
}

int32_t PlatformQueued() {
  return audio_QueuedBuffers();
}

const ApuPacingClock kPlatformClock{&PlatformNow, &PlatformWait, &PlatformQueued};
ApuPacingClock pacingClock = kPlatformClock;

// The stage counters are written by the APU thread only; the report and the benchmark read them.
std::atomic<int64_t> vpMicroseconds{0};
std::atomic<int64_t> dspMicroseconds{0};
std::atomic<int64_t> monitorMicroseconds{0};

bool TraceApuPerf() {
  static const bool on = apu_EnvSet("KESTRION_TRACE_APU_PERF");
  return on;
}

bool PauseRequested(const MCPXAPUState* state) {
  return state->pause_request.load(std::memory_order_relaxed) != 0;
}

// Open when SECTL has bit 3 or 4 set and FECTL has bits 5 to 7 all clear. SECTL 0x08 with FECTL 0
// opens it; FECTL 0x20 closes it, the state apu_UpdateIrq reports as a stopped front end.
bool GateOpen(const MCPXAPUState* state) {
  const uint32_t sectl = state->regs[kApuSectl].load(std::memory_order_relaxed);
  const uint32_t fectl = state->regs[kApuFectl].load(std::memory_order_relaxed);
  return (sectl & 0x18) != 0 && (fectl & 0xE0) == 0;
}

void PerformanceReport(MCPXAPUState* state) {
  const int64_t nowMs = pacingClock.now_us() / 1000;
  const int64_t elapsed = nowMs - state->last_perf_ms;
  if (elapsed < 1000) return;
  if (TraceApuPerf()) {
    const uint32_t frames = state->frame_count.load(std::memory_order_relaxed);
    std::fprintf(stderr,
                 "[APU-PERF] ep=%d samples=%llu elapsed_ms=%lld subframes=%d rate=%.1f "
                 "vp_us=%lld dsp_us=%lld monitor_us=%lld pause=%d idle=%d muted=%d\n",
                 static_cast<int>(frames),
                 static_cast<unsigned long long>(uint64_t{frames} * kApuFrameSamples),
                 static_cast<long long>(elapsed), state->subframes,
                 state->subframes * 1000.0 / static_cast<double>(elapsed),
                 static_cast<long long>(vpMicroseconds.load()),
                 static_cast<long long>(dspMicroseconds.load()),
                 static_cast<long long>(monitorMicroseconds.load()),
                 static_cast<int>(state->pause_request.load()),
                 static_cast<int>(state->pause_ack.load()), 0);
    std::fflush(stderr);
  }
  // The window restarts with tracing off too, so apu_StageTimes covers only the time since the
  // last reset.
  state->last_perf_ms = nowMs;
  state->idle_us = 0;
  state->subframes = 0;
  vpMicroseconds.store(0);
  dspMicroseconds.store(0);
  monitorMicroseconds.store(0);
}

}  // namespace

ApuPacingClock apu_SetPacingClock(const ApuPacingClock* clock) {
  const ApuPacingClock previous = pacingClock;
  pacingClock = clock != nullptr ? *clock : kPlatformClock;
  return previous;
}

void apu_FlushDenormals() {
  // Flush-to-zero (bit 15) and denormals-are-zero (bit 6).
  _mm_setcsr(_mm_getcsr() | 0x8040);
}

void apu_WaitOnWake(MCPXAPUState* state, uint32_t milliseconds) {
  pacingClock.wait_ms(state, milliseconds);
}

// Reads the platform counter even while apu_SetPacingClock has another clock installed.
int64_t apu_NowMicroseconds() {
  return PlatformNow();
}

ApuStageTimes apu_StageTimes() {
  return {vpMicroseconds.load(), dspMicroseconds.load(), monitorMicroseconds.load()};
}

unsigned long __stdcall apu_ThreadMain(void* parameter) {
  MCPXAPUState* state = static_cast<MCPXAPUState*>(parameter);
  apu_FlushDenormals();
  EnterCriticalSection(&state->lock);
  while (state->quit.load(std::memory_order_relaxed) == 0) {
    if (PauseRequested(state)) {
      // The acknowledgement is set before the signal because apu_PauseThread loops on it. Any
      // signal on wake ends the sleep; if the pause still stands, the next pass parks again.
      // apu_Shutdown leaves the request set, so quit is tested first.
      state->pause_ack.store(1, std::memory_order_relaxed);
      WakeAllConditionVariable(&state->idle);
      SleepConditionVariableCS(&state->wake, &state->lock, INFINITE);
      state->pause_ack.store(0, std::memory_order_relaxed);
      continue;
    }
    if (state->irq_update_requested.load(std::memory_order_relaxed) != 0) {
      apu_UpdateIrq(state);
      state->irq_update_requested.store(0, std::memory_order_relaxed);
    }
    // A pause request cuts the pacing short, but with the gate open one more frame is rendered
    // before the thread parks.
    apu_PaceFrames(state);
    if (GateOpen(state)) {
      apu_RenderFrame(state);
      continue;
    }
    // A gate register write signals wake, so the gate is looked at again before the 5 ms are over.
    pacingClock.wait_ms(state, 5);
  }
  LeaveCriticalSection(&state->lock);
  return 0;
}

void apu_PaceFrames(MCPXAPUState* state) {
  if (state->frame_count.load(std::memory_order_relaxed) % 8 != 0) return;
  int32_t queued = pacingClock.queued_buffers();
  // A negative count bypasses the queue rules and leaves pacing to the clock.
  if (queued >= 0) {
    while (queued >= kQueueCapacity && !PauseRequested(state)) {
      pacingClock.wait_ms(state, 1);
      queued = pacingClock.queued_buffers();
    }
    // A short queue is refilled at full speed.
    if (queued >= 0 && queued <= kQueueHalf) return;
  }
  int64_t now = pacingClock.now_us();
  // A delay of up to one block is caught up. With a deadline of 10,000, a now of 15,333 keeps it
  // and 15,334 resets it.
  if (state->pace_deadline_us == 0 || now - state->pace_deadline_us > kBlockMicroseconds) {
    state->pace_deadline_us = now;  // no catch-up after a stall
  }
  const int64_t waitStart = now;
  while (!PauseRequested(state)) {
    now = pacingClock.now_us();
    // Division drops the part below 1 ms: 5333 us left waits 5 ms, then 333 us gives 0 and ends
    // the loop. A block may start slightly early, but the error does not add up, since the
    // deadline advances from itself and not from now.
    const int64_t milliseconds = (state->pace_deadline_us - now) / 1000;
    if (milliseconds <= 0) break;
    pacingClock.wait_ms(state, static_cast<uint32_t>(milliseconds));
  }
  state->pace_deadline_us += kBlockMicroseconds;
  state->idle_us += static_cast<int32_t>(pacingClock.now_us() - waitStart);
}

void apu_RenderFrame(MCPXAPUState* state) {
  state->progress_stage.exchange(10);
  apu_CheckDspStage(state);
  PerformanceReport(state);
  state->subframes += 1;

  ApuMixbins mixbins = {};
  const int64_t t0 = pacingClock.now_us();
  state->progress_stage.exchange(11);
  apu_MixVoices(state, &mixbins);
  const int64_t t1 = pacingClock.now_us();
  state->progress_stage.exchange(12);
  apu_RunDspFrame(state, &mixbins);
  const int64_t t2 = pacingClock.now_us();
  state->progress_stage.exchange(13);
  audio_OutputBlock(state);
  const int64_t t3 = pacingClock.now_us();
  vpMicroseconds.fetch_add(t1 - t0, std::memory_order_relaxed);
  dspMicroseconds.fetch_add(t2 - t1, std::memory_order_relaxed);
  monitorMicroseconds.fetch_add(t3 - t2, std::memory_order_relaxed);

  // Counted only after output, so during the stages frame_count is the number of finished frames,
  // and XGSCNT then moves on by 32.
  state->frame_count.fetch_add(1, std::memory_order_relaxed);
  state->heartbeat.fetch_add(1);
  state->progress_stage.exchange(14);
}

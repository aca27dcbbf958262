// The voice processor's frame: the walk of the three voice lists, serial rendering or the hand-off
// to the voice workers, the idle-voice method, the progress words and the monitor's output. The
// APU thread mixes under the APU lock; the workers take only the VP lock (always after it).
#include <windows.h>
#include <emmintrin.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

#include "runtime/apu/apu_internal.h"

namespace {

constexpr uint32_t kVisitsPerList = 256;
constexpr uint32_t kNoProgress = 0xFFFFFFFF;  // -1 in the progress report
constexpr int32_t kMaxWorkers = 8;

bool Active(MCPXAPUState* state, uint32_t voice) {
  return (apu_VoiceField(state, voice, kVoiceState) >> 21) & 1;
}

int32_t ProcessorCount() {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return static_cast<int32_t>(info.dwNumberOfProcessors);
}

bool HrtfSwitch() {
  static const bool on =
      apu_EnvSet("KESTRION_ENABLE_APU_HRTF") && !apu_EnvSet("KESTRION_TEST_DISABLE_HRTF");
  return on;
}

bool WorkersDisabled() {
  static const bool on = apu_EnvSet("KESTRION_DISABLE_APU_WORKERS");
  return on;
}

void AddBins(float into[kApuMixbins][kApuFrameSamples],
             const float from[kApuMixbins][kApuFrameSamples]) {
  for (uint32_t b = 0; b < kApuMixbins; ++b) {
    for (uint32_t j = 0; j < kApuFrameSamples; j += 4) {
      _mm_storeu_ps(&into[b][j], _mm_add_ps(_mm_loadu_ps(&into[b][j]), _mm_loadu_ps(&from[b][j])));
    }
  }
}

// How long a worker looks for the next frame before it sleeps (the APU thread renders a host
// block's eight frames back to back), and how long the dispatcher looks for the workers' end.
constexpr int64_t kWorkerSpinUs = 200;
constexpr int64_t kDispatcherSpinUs = 2000;

// Spins (pausing the core between looks) until the condition holds, at most `microseconds`;
// whether it held.
template <typename Condition>
bool SpinUntil(int64_t microseconds, Condition condition) {
  int64_t deadline = 0;
  for (uint32_t looks = 0;; ++looks) {
    if (condition()) return true;
    _mm_pause();
    if ((looks & 255) != 255) continue;
    const int64_t now = apu_NowMicroseconds();
    if (deadline == 0) {
      deadline = now + microseconds;
    } else if (now >= deadline) {
      return condition();
    }
  }
}

// A frame's time folded into the running figure of its way (a quarter of it a frame), so that
// one frame the host delayed does not decide the next ones; the first frame stands alone.
int64_t Smoothed(int64_t figure, int64_t frame) {
  return figure == 0 ? (frame > 0 ? frame : 1) : (3 * figure + frame) / 4;
}

// Asks the first `count` workers to quit and waits for their threads.
void StopWorkers(MCPXAPUState* state, int32_t count) {
  state->worker_quit.store(1);
  AcquireSRWLockExclusive(&state->vp_lock);
  ReleaseSRWLockExclusive(&state->vp_lock);
  WakeAllConditionVariable(&state->work_ready);
  for (int32_t k = 0; k < count; ++k) {
    WaitForSingleObject(state->workers[k].thread, INFINITE);
    CloseHandle(state->workers[k].thread);
  }
}

// The monitor mix into the slot of the output block that this frame fills: samples scaled to
// 16 bits (clamped, truncated) and added with 16-bit wrap-around to what the slot holds.
void MonitorIntoBlock(MCPXAPUState* state) {
  const uint32_t slot = state->frame_count.load(std::memory_order_relaxed) % 8;
  int16_t* out = &state->output_block[2 * kApuFrameSamples * slot];
  for (uint32_t j = 0; j < kApuFrameSamples; ++j) {
    for (uint32_t c = 0; c < 2; ++c) {
      float value = state->vp_monitor.frames[j][c] * 32767.0f;
      value = value < -32768.0f ? -32768.0f : value > 32767.0f ? 32767.0f : value;
      const uint16_t sum = static_cast<uint16_t>(static_cast<uint16_t>(out[2 * j + c]) +
                                                 static_cast<uint16_t>(static_cast<int32_t>(value)));
      out[2 * j + c] = static_cast<int16_t>(sum);
    }
  }
}

// Renders one voice on the APU thread, timed for the voices report when it is on.
void RenderSerial(MCPXAPUState* state, ApuMixbins* mixbins, uint32_t voice, uint32_t list,
                  int64_t* renderUs) {
  if (!apu_TraceVoicesEnabled()) {
    apu_RenderVoice(state, mixbins->bins, state->vp_monitor.frames, voice, list);
    return;
  }
  const int64_t start = apu_NowMicroseconds();
  apu_RenderVoice(state, mixbins->bins, state->vp_monitor.frames, voice, list);
  const int64_t spent = apu_NowMicroseconds() - start;
  *renderUs += spent;
  apu_TraceVoiceTime(voice, spent);
}

}  // namespace

void apu_InitVoiceWorkers(MCPXAPUState* state) {
  state->hrtf_enabled = HrtfSwitch() ? 1 : 0;
  state->worker_count = 0;
  state->workers = nullptr;
  if (WorkersDisabled()) {
    std::fprintf(stderr, "[APU] VP voice workers disabled\n");
    return;
  }
  apu_StartVoiceWorkers(state, ProcessorCount());
}

void apu_StartVoiceWorkers(MCPXAPUState* state, int32_t count) {
  const int32_t n = count < 1 ? 1 : count > kMaxWorkers ? kMaxWorkers : count;
  VoiceWorker* workers = new (std::nothrow) VoiceWorker[n]();
  if (workers == nullptr) {
    std::fprintf(stderr, "[APU] VP worker allocation failed; using serial mixer\n");
    state->worker_count = 0;
    return;
  }
  state->worker_quit.store(0);
  state->busy_mask = 0;
  state->work_count = 0;
  state->work_generation.store(0);
  state->workers_running.store(0);
  state->workers_from_us = kApuWorkersFromUs;
  state->voice_cost_us = 0;
  state->worker_cost_us = 0;
  state->frames_since_probe = 0;
  InitializeSRWLock(&state->vp_lock);
  InitializeConditionVariable(&state->work_ready);
  InitializeConditionVariable(&state->work_done);
  AcquireSRWLockExclusive(&state->vp_lock);
  state->workers = workers;
  state->worker_count = n;
  int32_t created = 0;
  DWORD error = 0;
  for (int32_t k = 0; k < n; ++k) {
    state->busy_mask |= uint64_t{1} << k;
    workers[k].thread = apu_StartThread(&apu_VoiceWorkerMain, state);
    if (workers[k].thread == nullptr) {
      // Nobody would ever clear this bit.
      error = GetLastError();
      state->busy_mask &= ~(uint64_t{1} << k);
      break;
    }
    ++created;
  }
  while (state->busy_mask != 0) {
    SleepConditionVariableSRW(&state->work_done, &state->vp_lock, INFINITE, 0);
  }
  ReleaseSRWLockExclusive(&state->vp_lock);
  if (created < n) {
    StopWorkers(state, created);
    delete[] workers;
    state->workers = nullptr;
    state->worker_count = 0;
    std::fprintf(stderr,
                 "[APU] VP worker thread %d could not start (error %lu); using serial mixer\n",
                 static_cast<int>(created), static_cast<unsigned long>(error));
    return;
  }
  std::fprintf(stderr, "[APU] VP voice workers initialized: %d\n", static_cast<int>(n));
}

unsigned long __stdcall apu_VoiceWorkerMain(void* parameter) {
  MCPXAPUState* state = static_cast<MCPXAPUState*>(parameter);
  apu_FlushDenormals();
  AcquireSRWLockExclusive(&state->vp_lock);
  // The creator holds the lock until every worker is started, so the workers come in one at a
  // time and each takes the lowest bit still set.
  int32_t k = 0;
  while (k < kMaxWorkers - 1 && !((state->busy_mask >> k) & 1)) ++k;
  VoiceWorker& worker = state->workers[k];
  worker.item_count = 0;
  uint32_t seen = state->work_generation.load();
  state->busy_mask &= ~(uint64_t{1} << k);
  if (state->busy_mask == 0) WakeConditionVariable(&state->work_done);
  ReleaseSRWLockExclusive(&state->vp_lock);
  while (true) {
    const bool spun = SpinUntil(kWorkerSpinUs, [&] {
      return state->work_generation.load(std::memory_order_acquire) != seen ||
             state->worker_quit.load(std::memory_order_relaxed) != 0;
    });
    if (!spun) {
      AcquireSRWLockExclusive(&state->vp_lock);
      while (state->work_generation.load(std::memory_order_acquire) == seen &&
             state->worker_quit.load(std::memory_order_relaxed) == 0) {
        SleepConditionVariableSRW(&state->work_ready, &state->vp_lock, INFINITE, 0);
      }
      ReleaseSRWLockExclusive(&state->vp_lock);
    }
    if (state->worker_quit.load(std::memory_order_relaxed) != 0) break;
    seen = state->work_generation.load(std::memory_order_acquire);
    worker.render_us = 0;
    if (worker.item_count > 0) {
      const int64_t start = apu_NowMicroseconds();
      std::memset(worker.bins, 0, sizeof worker.bins);
      std::memset(worker.monitor, 0, sizeof worker.monitor);
      for (int32_t i = 0; i < worker.item_count; ++i) {
        apu_RenderVoice(state, worker.bins, worker.monitor, worker.items[i].voice,
                        worker.items[i].list);
      }
      worker.render_us = apu_NowMicroseconds() - start;
    }
    if (state->workers_running.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      // The dispatcher checks the count under the lock before it sleeps: no lost wake.
      AcquireSRWLockExclusive(&state->vp_lock);
      ReleaseSRWLockExclusive(&state->vp_lock);
      WakeConditionVariable(&state->work_done);
    }
  }
  return 0;
}

void apu_AssignVoiceWork(MCPXAPUState* state) {
  constexpr uint32_t kBin31 = 1u << 31;
  int32_t w = 0;
  bool sticky = false;
  uint32_t pending = 0;
  for (int32_t i = 0; i < state->work_count; ++i) {
    const VoiceWorkItem item = state->work_list[i];
    const uint32_t fmt = apu_VoiceField(state, item.voice, kVoiceFmt);
    const uint32_t reads = ((fmt >> 21) & 1) && ((fmt >> 26) & 1) ? 1u << ((fmt >> 16) & 31) : 0;
    uint32_t bins[8];
    apu_VoiceDestinationBins(state, item.voice, bins);
    uint32_t writes = 0;
    for (uint32_t bin : bins) writes |= 1u << bin;
    if ((writes & kBin31) && !(pending & kBin31)) sticky = true;
    VoiceWorker& worker = state->workers[w];
    worker.items[worker.item_count++] = item;
    state->busy_mask |= uint64_t{1} << w;
    pending = (pending & ~reads) | writes;
    if (reads == kBin31) sticky = false;
    if (!sticky) w = (w + 1) % state->worker_count;
  }
}

void apu_DispatchVoiceWorkers(MCPXAPUState* state, ApuMixbins* mixbins) {
  for (int32_t i = 0; i < state->work_count;) {
    if (!apu_VoiceLocked(state, state->work_list[i].voice)) {
      ++i;
      continue;
    }
    if (state->pause_request.load(std::memory_order_relaxed) != 0) {
      state->work_count = 0;
      return;
    }
    // The APU lock is released meanwhile, so a method thread can finish its change.
    apu_WaitOnWake(state, 1);
    i = 0;
  }
  if (state->work_count == 0) return;
  const bool probe = ++state->frames_since_probe >= kApuMixProbeFrames;
  if (probe) state->frames_since_probe = 0;
  bool workers = state->voice_cost_us >= state->workers_from_us &&
                 (state->worker_cost_us == 0 || state->worker_cost_us < state->voice_cost_us);
  // Cheap frames never probe the workers; costly ones time the way not taken now and then.
  if (probe && state->voice_cost_us >= state->workers_from_us) workers = !workers;
  if (state->workers_from_us <= 0) workers = true;
  const int64_t start = apu_NowMicroseconds();
  if (!workers) {
    for (int32_t i = 0; i < state->work_count; ++i) {
      apu_RenderVoice(state, mixbins->bins, state->vp_monitor.frames, state->work_list[i].voice,
                      state->work_list[i].list);
    }
    state->voice_cost_us = Smoothed(state->voice_cost_us, apu_NowMicroseconds() - start);
    state->work_count = 0;
    return;
  }
  apu_AssignVoiceWork(state);
  state->workers_running.store(state->worker_count, std::memory_order_relaxed);
  state->work_generation.fetch_add(1, std::memory_order_acq_rel);
  // A worker checks the generation under the lock before it sleeps: no lost wake.
  AcquireSRWLockExclusive(&state->vp_lock);
  ReleaseSRWLockExclusive(&state->vp_lock);
  WakeAllConditionVariable(&state->work_ready);
  const auto done = [&] { return state->workers_running.load(std::memory_order_acquire) == 0; };
  if (!SpinUntil(kDispatcherSpinUs, done)) {
    AcquireSRWLockExclusive(&state->vp_lock);
    while (!done()) SleepConditionVariableSRW(&state->work_done, &state->vp_lock, INFINITE, 0);
    ReleaseSRWLockExclusive(&state->vp_lock);
  }
  int64_t cost = 0;
  for (int32_t k = 0; k < state->worker_count; ++k) {
    VoiceWorker& worker = state->workers[k];
    cost += worker.render_us;
    if (worker.item_count == 0) continue;
    AddBins(mixbins->bins, worker.bins);
    if (state->output_mode == 1) {
      for (uint32_t j = 0; j < kApuFrameSamples; ++j) {
        state->vp_monitor.frames[j][0] += worker.monitor[j][0];
        state->vp_monitor.frames[j][1] += worker.monitor[j][1];
      }
    }
    worker.item_count = 0;
  }
  state->worker_cost_us = Smoothed(state->worker_cost_us, apu_NowMicroseconds() - start);
  // Before any serial frame (a start on the workers) their summed time stands for it.
  if (state->voice_cost_us == 0) state->voice_cost_us = cost;
  state->busy_mask = 0;
  state->work_count = 0;
}

void apu_StopVoiceWorkers(MCPXAPUState* state) {
  if (state->worker_count > 0) {
    StopWorkers(state, state->worker_count);
    delete[] state->workers;
    state->workers = nullptr;
  }
  state->worker_count = 0;
  // The last of the voice processor's teardown: the resamplers live as long as the state.
  for (ApuVoice& voice : state->voices) {
    delete voice.resampler;
    voice.resampler = nullptr;
  }
}

void apu_MixVoices(MCPXAPUState* state, ApuMixbins* mixbins) {
  std::memset(&state->vp_monitor, 0, sizeof state->vp_monitor);
  const bool workers = state->worker_count > 0;
  state->work_count = 0;
  uint64_t queued[kApuVoices / 64] = {};
  uint32_t visited = 0;
  uint32_t active = 0;
  int64_t renderUs = 0;
  for (uint32_t list = 0; list < 3; ++list) {
    state->progress_list.exchange(list);
    const uint32_t top = kApuListTop0 + 12 * list;
    std::atomic<uint32_t>& currentRegister = state->regs[top + 4];
    uint32_t current = state->regs[top].load(std::memory_order_relaxed) & 0xFFFF;
    currentRegister.store(current, std::memory_order_relaxed);
    // A handle of 256 or more (0xFFFF included) names no voice and ends the list.
    for (uint32_t j = 0; j < kVisitsPerList && current < kApuVoices; ++j) {
      const uint32_t v = current;
      // Per visited voice: plain atomic stores (a locked exchange a voice would cost more than
      // the report that reads them needs).
      state->progress_iteration.store(j, std::memory_order_release);
      state->progress_voice.store(v, std::memory_order_release);
      state->progress_stage.store(20, std::memory_order_release);
      const uint32_t next = apu_VoiceField(state, v, kVoiceLink) & 0xFFFF;
      ++visited;
      if (Active(state, v)) {
        ++active;
        uint64_t& word = queued[v / 64];
        const uint64_t bit = uint64_t{1} << (v % 64);
        // A voice reached twice in one frame (listed twice, on two lists, linked to itself) is
        // rendered once, at its first visit, serially or on a worker alike; with no repeats the
        // list cannot fill, the bound is kept all the same.
        if ((word & bit) != 0 || state->work_count >= static_cast<int32_t>(kApuVoices)) {
          state->work_skipped += 1;
        } else if (!workers) {
          word |= bit;
          RenderSerial(state, mixbins, v, list, &renderUs);
        } else {
          word |= bit;
          state->work_list[state->work_count++] = {v, list};
        }
      }
      state->progress_stage.store(21, std::memory_order_release);
      if (!Active(state, v)) apu_VoiceMethod(state, 0x8000, v);
      current = next;
      currentRegister.store(current, std::memory_order_relaxed);
    }
  }
  if (workers) {
    const bool timed = apu_TraceVoicesEnabled();
    const int64_t start = timed ? apu_NowMicroseconds() : 0;
    apu_DispatchVoiceWorkers(state, mixbins);
    if (timed) renderUs = apu_NowMicroseconds() - start;
  }
  apu_TraceMixFrame(state, mixbins, visited, active, renderUs);
  state->progress_voice.exchange(kNoProgress);
  state->progress_list.exchange(kNoProgress);
  state->progress_iteration.exchange(kNoProgress);
  if (state->output_mode == 1) {
    MonitorIntoBlock(state);
    std::memset(&state->vp_monitor, 0, sizeof state->vp_monitor);
    std::memset(mixbins, 0, sizeof *mixbins);
  }
}

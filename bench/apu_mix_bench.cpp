// Figures of the voice processor's frame: one frame of 256 active looping S16 voices mixed
// serially and by the voice workers (which take a frame when it costs enough), without and with
// the voices' filter and the binaural step of voices 0..63, against the goal of a tenth of one
// core at 1500 frames a second; the same voices at the highest pitch; the workers' hand-off;
// and the binaural filter of one voice for one frame. All over a bare state record and synthetic memory.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "bench/apu_voice_state.h"
#include "bench/bench_clock.h"
#include "runtime/apu/apu_internal.h"
#include "tests/fixtures/guest_memory.h"

namespace {

constexpr uint32_t kVpv = kvbench::kVoiceRecords;
constexpr double kGoalUs = 1e6 / 1500.0 / 10.0;

struct Bench : kvbench::VoiceBenchState {
  Bench() {
    if (!memory.Ready()) return;
    // One list of all 256 voices, each a looping mono S16 buffer of its own at a pitch a little
    // above 1, three slots heard on bins of its own.
    state->regs[kApuListTop0] = 0;
    state->regs[kApuListTop0 + 12] = kVoiceNone;
    state->regs[kApuListTop0 + 24] = kVoiceNone;
    for (uint32_t v = 0; v < kApuVoices; ++v) {
      const uint32_t record = kVpv + 128 * v;
      const uint32_t bin = v % 24;
      memory.WriteU32(record + kVoiceFmt, (1u << 30) | (1u << 28) | (1u << 25));
      memory.WriteU32(record + kVoiceBa, 4096 * v);
      memory.WriteU32(record + kVoiceEbo, 1999);
      memory.WriteU32(record + kVoiceVbin, bin | (bin + 1) << 5 | (bin + 2) << 10);
      memory.WriteU32(record + kVoiceVolA, 0x10000000 | (200 << 4));
      memory.WriteU32(record + kVoiceVolB, 0xFFF00000 | (300 << 4));
      memory.WriteU32(record + kVoiceVolC, 0xFFFFFFFF);
      memory.WriteU32(record + kVoiceHrtf, v < 64 ? v % 8 : kVoiceNone);
      memory.WriteU32(record + kVoiceFilter0, 0x4000F000);
      memory.WriteU32(record + kVoiceLink, 0x0100'0000u | (v + 1 < kApuVoices ? v + 1 : kVoiceNone));
      memory.WriteU32(record + kVoiceState, 1u << 21);
    }
    for (uint32_t entry = 0; entry < 8; ++entry) {
      HrtfEntry& row = state->hrtf_table[entry];
      for (int k = 0; k < kHrtfTaps; ++k) {
        row.left[k] = 1.0f / static_cast<float>(k + 1 + entry);
        row.right[k] = 0.5f / static_cast<float>(k + 2);
      }
      row.itd = static_cast<float>(entry) * 5.0f - 17.5f;
    }
    for (uint32_t v = 0; v < 64; ++v) {
      const HrtfEntry& row = state->hrtf_table[v % 8];
      apu_HrtfSetTarget(&state->voices[v].binaural, row.left, row.right, row.itd);
    }
  }
  void Filter(bool on) {
    for (uint32_t v = 0; v < kApuVoices; ++v) {
      memory.WriteU32(kVpv + 128 * v + kVoiceMisc, on ? 1u << 16 : 0);
    }
  }
};

double FrameMicroseconds(Bench& bench) {
  volatile uint32_t sink = 0;
  ApuMixbins mixbins;
  EnterCriticalSection(&bench.state->lock);
  const double seconds = kvbench::MedianSecondsPerCall(
      1000,
      [&](uint32_t) {
        std::memset(&mixbins, 0, sizeof mixbins);
        apu_MixVoices(bench.state.get(), &mixbins);
        return static_cast<uint32_t>(mixbins.bins[0][0] != 0.0f);
      },
      sink);
  LeaveCriticalSection(&bench.state->lock);
  return seconds * 1e6;
}

bool BenchFrames(int32_t workers) {
  for (bool binaural : {false, true}) {
    for (bool filter : {false, true}) {
      Bench bench;
      if (!bench.memory.Ready()) {
        std::fprintf(stderr, "no guest window\n");
        return false;
      }
      bench.state->hrtf_enabled = binaural ? 1 : 0;
      bench.Filter(filter);
      if (workers > 0) apu_StartVoiceWorkers(bench.state.get(), workers);
      const double us = FrameMicroseconds(bench);
      char mode[32];
      if (workers > 0) {
        std::snprintf(mode, sizeof mode, "%d workers", static_cast<int>(workers));
      } else {
        std::snprintf(mode, sizeof mode, "serial");
      }
      std::printf("frame of 256 voices, %s, filter %s, binaural %s: %.1f us (%.0f%% of the "
                  "%.1f us goal)\n",
                  mode, filter ? "on" : "off", binaural ? "on (voices 0..63)" : "off", us,
                  100.0 * us / kGoalUs, kGoalUs);
    }
  }
  return true;
}

// A frame of 256 voices at the highest pitch the records can name (pitch 32767 and a full
// pitch envelope at scale 127, 512 source frames an output frame before the bound).
void BenchHighestPitch() {
  Bench bench;
  if (!bench.memory.Ready()) return;
  for (uint32_t v = 0; v < kApuVoices; ++v) {
    const uint32_t record = kVpv + 128 * v;
    bench.memory.WriteU32(record + kVoiceEa0, 127u << 24);
    const uint32_t link = bench.memory.ReadU32(record + kVoiceLink) & 0xFFFF;
    bench.memory.WriteU32(record + kVoiceLink, 0x7FFF'0000u | link);
  }
  const double us = FrameMicroseconds(bench);
  std::printf("frame of 256 voices at the highest pitch, serial: %.1f us (%.0f%% of the %.1f us "
              "goal)\n",
              us, 100.0 * us / kGoalUs, kGoalUs);
}

// The workers' hand-off alone: a frame of the list's last two voices, serially, on workers
// made to take every frame, and on workers that take a frame only when it costs enough.
void BenchHandOff(int32_t workers) {
  for (int32_t mode = 0; mode < 3; ++mode) {
    Bench bench;
    if (!bench.memory.Ready()) return;
    bench.state->regs[kApuListTop0] = kApuVoices - 2;
    if (mode > 0) apu_StartVoiceWorkers(bench.state.get(), workers);
    if (mode == 1) bench.state->workers_from_us = 0;
    const double us = FrameMicroseconds(bench);
    if (mode == 0) {
      std::printf("frame of 2 voices (the hand-off), serial: %.1f us\n", us);
    } else {
      std::printf("frame of 2 voices (the hand-off), %d workers%s: %.1f us (goal: %.1f us "
                  "over serial)\n",
                  static_cast<int>(workers), mode == 1 ? " taking every frame" : " by cost", us,
                  10.0);
    }
  }
}

void BenchBinaural() {
  VoiceBinauralState binaural = {};
  float left[kHrtfTaps];
  float right[kHrtfTaps];
  for (int k = 0; k < kHrtfTaps; ++k) {
    left[k] = 1.0f / static_cast<float>(k + 1);
    right[k] = 0.5f / static_cast<float>(k + 2);
  }
  apu_HrtfSetTarget(&binaural, left, right, 13.25f);
  float frames[kApuFrameSamples][2];
  volatile uint32_t sink = 0;
  const double seconds = kvbench::MedianSecondsPerCall(
      50000,
      [&](uint32_t i) {
        for (uint32_t j = 0; j < kApuFrameSamples; ++j) {
          frames[j][0] = frames[j][1] = static_cast<float>((i + j) % 7) * 0.1f;
        }
        apu_HrtfFilter(&binaural, frames);
        return static_cast<uint32_t>(frames[5][0] > 0.0f);
      },
      sink);
  std::printf("binaural filter, one voice one frame: %.2f us\n", seconds * 1e6);
}

// A voice on an all-zero entry after its fade: the glide's values end in denormals.
double FadedBinauralMicroseconds() {
  VoiceBinauralState binaural = {};
  const float zero[kHrtfTaps] = {};
  float one[kHrtfTaps] = {};
  one[0] = 1.0f;
  apu_HrtfSetTarget(&binaural, one, one, 3.0f);
  float frames[kApuFrameSamples][2] = {};
  for (int i = 0; i < 400; ++i) apu_HrtfFilter(&binaural, frames);
  apu_HrtfSetTarget(&binaural, zero, zero, 0.0f);
  for (int i = 0; i < 2000; ++i) apu_HrtfFilter(&binaural, frames);
  volatile uint32_t sink = 0;
  return 1e6 * kvbench::MedianSecondsPerCall(
                   20000,
                   [&](uint32_t i) {
                     frames[0][0] = frames[0][1] = static_cast<float>(i % 2) * 1e-3f;
                     apu_HrtfFilter(&binaural, frames);
                     return static_cast<uint32_t>(frames[3][0] != 0.0f);
                   },
                   sink);
}

}  // namespace

int main() {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  const int32_t processors = static_cast<int32_t>(info.dwNumberOfProcessors);
  std::printf("host processors: %d\n", static_cast<int>(processors));
  if (!BenchFrames(0)) return 1;
  BenchFrames(processors < 8 ? processors : 8);
  if (processors > 4) BenchFrames(4);
  BenchHighestPitch();
  for (int32_t workers : {1, 2, 4}) BenchHandOff(workers);
  BenchBinaural();
  const double plain = FadedBinauralMicroseconds();
  apu_FlushDenormals();  // as the APU thread and the workers run
  const double flushed = FadedBinauralMicroseconds();
  std::printf("binaural filter after an all-zero entry's fade: %.2f us, %.2f us with denormals "
              "flushed as the rendering threads run\n",
              plain, flushed);
  return 0;
}

// Figures of the voice processor's frame: one frame of 256 active looping S16 voices mixed
// serially and by the voice workers, without and with the voices' filter and the binaural step
// of voices 0..63, against the goal of a tenth of one core at 1500 frames a second; and the
// binaural filter of one voice for one frame. All over a bare state record and synthetic memory.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "bench/bench_clock.h"
#include "runtime/apu/apu_internal.h"
#include "tests/fixtures/guest_memory.h"

namespace {

constexpr uint32_t kVpv = 0x100000;
constexpr uint32_t kSge = 0x200000;
constexpr uint32_t kSamples = 0x400000;  // 1 MiB of sample data through 256 SGE pages
constexpr double kGoalUs = 1e6 / 1500.0 / 10.0;

struct Bench {
  Bench() : state(new MCPXAPUState()) {
    state->guest_ram = memory.Base();
    InitializeCriticalSection(&state->lock);
    InitializeConditionVariable(&state->wake);
    state->regs[kApuVpv] = kVpv;
    state->regs[kApuSgeTable] = kSge;
    for (uint32_t page = 0; page < 256; ++page) {
      memory.WriteU32(kSge + 8 * page, kSamples + 4096 * page);
    }
    for (uint32_t i = 0; i < 0x100000; ++i) *memory.At(kSamples + i) = static_cast<uint8_t>(i * 37);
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
  ~Bench() {
    apu_StopVoiceWorkers(state.get());
    DeleteCriticalSection(&state->lock);
  }
  void Filter(bool on) {
    for (uint32_t v = 0; v < kApuVoices; ++v) {
      memory.WriteU32(kVpv + 128 * v + kVoiceMisc, on ? 1u << 16 : 0);
    }
  }
  kvtest::GuestMemory memory;
  std::unique_ptr<MCPXAPUState> state;
};

double FrameMicroseconds(Bench& bench) {
  volatile uint32_t sink = 0;
  ApuMixbins mixbins;
  EnterCriticalSection(&bench.state->lock);
  const double seconds = kvbench::MedianSecondsPerCall(
      3000,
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

}  // namespace

int main() {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  const int32_t processors = static_cast<int32_t>(info.dwNumberOfProcessors);
  std::printf("host processors: %d\n", static_cast<int>(processors));
  if (!BenchFrames(0)) return 1;
  BenchFrames(processors < 8 ? processors : 8);
  if (processors > 4) BenchFrames(4);
  BenchBinaural();
  return 0;
}

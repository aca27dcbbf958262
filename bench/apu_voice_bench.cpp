// Figures of the voice processor: the resampler's output rate against a plain copy of the same
// frames, sample fetch and conversion per format, and one voice's render of one APU frame with
// and without its filter. All over a bare state record and synthetic guest memory.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "bench/apu_voice_state.h"
#include "bench/bench_clock.h"
#include "runtime/apu/apu_internal.h"
#include "tests/fixtures/guest_memory.h"

namespace {

constexpr uint32_t kVpv = kvbench::kVoiceRecords;
constexpr uint32_t kSamples = kvbench::kSampleBytes;

// The one block of stereo frames that Source hands out again and again. Its 32 frames must match
// the count that Source returns, or the resampler would read past the end.
float g_source[32][2];

// Gives the resampler a pointer to the same 32 frames on each call and copies nothing, so the
// measured time is almost wholly the resampler's own.
int32_t Source(void*, float** frames) {
  *frames = g_source[0];
  return 32;
}

void BenchResampler() {
  for (int i = 0; i < 32; ++i) g_source[i][0] = g_source[i][1] = static_cast<float>(i);
  constexpr int kReads = 200000;
  std::vector<float> out(2 * 32);
  volatile uint32_t sink = 0;
  for (double period : {1.0, 0.75}) {
    // A new resampler for each period, so that no position or leftover frames carry over from the
    // period before.
    VoiceResampler resampler{};
    resampler.source = Source;
    resampler.channels = 2;
    const double seconds = kvbench::MedianSecondsPerCall(
        kReads, [&](uint32_t) { return apu_ResamplerRead(&resampler, period, 32, out.data()); },
        sink);
    // A frame is two floats, 8 bytes, so each read counts as 32 * 8 = 256 bytes; the copy below is
    // counted the same way.
    std::printf("resampler period %.2f: %.0f MB/s of output frames\n", period,
                32 * 8 / seconds / 1e6);
  }
  std::vector<float> from(2 * 32, 1.0f);
  const double copy = kvbench::MedianSecondsPerCall(
      kReads * 10,
      [&](uint32_t i) {
        // The source changes with each call and the result is read back, which keeps the compiler
        // from dropping the copy.
        from[0] = static_cast<float>(i);
        std::memcpy(out.data(), from.data(), 32 * 8);
        return static_cast<uint32_t>(out[0]);
      },
      sink);
  std::printf("memcpy of the same frames: %.0f MB/s\n", 32 * 8 / copy / 1e6);
}

struct Bench : kvbench::VoiceBenchState {
  // Valid stereo ADPCM headers (step index below 89, reserved byte 0) in every 72-byte block.
  void AdpcmHeaders() {
    // Steps through the 1 MiB of samples by whole blocks: 14563 fit, and the last 40 bytes keep
    // their pattern. Without this the pattern would leave step indexes beyond the decoder's table.
    for (uint32_t block = kSamples; block + 72 <= kSamples + 0x100000; block += 72) {
      for (uint32_t c = 0; c < 2; ++c) {
        *memory.At(block + 4 * c + 2) = 40;
        *memory.At(block + 4 * c + 3) = 0;
      }
    }
  }
  // Lays out one voice's record from offset 0 of the samples. Fields not written here, such as
  // kVoiceMisc, keep their earlier values, so a caller that depends on them must set them itself.
  void Voice(uint32_t voice, uint32_t fmt, uint32_t ebo) {
    const uint32_t record = kVpv + 128 * voice;
    // BenchFetch asks for 4000 * 5 * 256 = 5120000 frames of a 131072-frame buffer, so a voice
    // that did not loop would run out early in the measurement.
    memory.WriteU32(record + kVoiceFmt, fmt | (1u << 25));  // looping
    memory.WriteU32(record + kVoiceEbo, ebo);
    memory.WriteU32(record + kVoiceState, 1u << 21);
    memory.WriteU32(record + kVoiceVbin, 3);
    // The first slot's volume field, from bit 4, holds 256 and is heard; the field above it is
    // 0xFFF, which mutes. The heard slot goes to bin 3, the bin that BenchRender reads back.
    memory.WriteU32(record + kVoiceVolA, 0xFFFF0000 | (256 << 4));
    memory.WriteU32(record + kVoiceVolB, 0xFFFFFFFF);
    memory.WriteU32(record + kVoiceVolC, 0xFFFFFFFF);
    memory.WriteU32(record + kVoiceLink, 0x0100FFFF);  // a pitch slightly above 1.0
  }
};

void BenchFetch(Bench& bench) {
  const struct {
    const char* name;
    // Bits 30-31 choose the container, where 2 is ADPCM, bits 28-29 the sample size, and bit 27
    // stereo. S24 and S32 share container 3, as both take 32 bits.
    uint32_t fmt;
  } formats[] = {
      {"U8 mono", 0},
      {"S16 stereo", (1u << 30) | (1u << 28) | (1u << 27) | (1u << 16)},
      {"S24 mono", (3u << 30) | (2u << 28)},
      {"S32 stereo", (3u << 30) | (3u << 28) | (1u << 27) | (1u << 16)},
      {"ADPCM stereo", (2u << 30) | (1u << 27) | (1u << 16)},
  };
  float frames[256][2];
  volatile uint32_t sink = 0;
  bench.AdpcmHeaders();
  for (const auto& format : formats) {
    // The end is the index of the last frame. The widest format, S32 stereo, has 8-byte frames, so
    // 131072 of them fill the 1 MiB exactly and the narrower formats stay well inside it.
    bench.Voice(0, format.fmt, 0x100000 / 8 - 1);
    const double seconds = kvbench::MedianSecondsPerCall(
        4000,
        [&](uint32_t) {
          return static_cast<uint32_t>(apu_FetchVoiceSamples(bench.state.get(), 0, frames[0], 256));
        },
        sink);
    std::printf("fetch %s: %.1f M frames/s\n", format.name, 256 / seconds / 1e6);
  }
}

void BenchRender(Bench& bench) {
  static float bins[kApuMixbins][kApuFrameSamples];
  static float monitor[kApuFrameSamples][2];
  volatile uint32_t sink = 0;
  for (bool filter : {false, true}) {
    // Voice 70 lies outside voices 0..63, the ones that can take the binaural step, so that step
    // stays out of the figure. Its 65536 mono S16 frames cover 128 KiB of the samples.
    bench.Voice(70, (1u << 30) | (1u << 28), 0xFFFF);
    // Written in both rounds because Voice leaves this field alone; bit 16 switches the filter on.
    bench.memory.WriteU32(kVpv + 128 * 70 + kVoiceMisc, filter ? 1u << 16 : 0);
    bench.memory.WriteU32(kVpv + 128 * 70 + kVoiceFilter0, 0x4000F000);
    const double seconds = kvbench::MedianSecondsPerCall(
        20000,
        [&](uint32_t) {
          apu_RenderVoice(bench.state.get(), bins, monitor, 70, 0);
          return static_cast<uint32_t>(bins[3][0] != 0);
        },
        sink);
    std::printf("render one voice one frame, %s filter: %.2f us\n", filter ? "with" : "without",
                seconds * 1e6);
  }
}

}  // namespace

int main() {
  Bench bench;
  if (!bench.memory.Ready()) {
    std::fprintf(stderr, "no guest window\n");
    return 1;
  }
  BenchResampler();
  BenchFetch(bench);
  BenchRender(bench);
  return 0;
}

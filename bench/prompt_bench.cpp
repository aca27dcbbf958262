// Figures of the button prompts and the upgrade assets: a glyph's decode beside a copy of its
// 16 KiB of pixels, the 4:3 squeeze of a glyph and the composition of a four-direction image
// beside the decodes they start from; building the patched copy of each weapon bank (what the
// first load of a recognised bank costs once) beside the digest every load of a bank of that size
// computes anyway, and the WAVE parse of a one-second sound beside a copy of its bytes.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "bench/bench_clock.h"
#include "runtime/input/input.h"
#include "runtime/options/options.h"
#include "tests/fixtures/sound_bank.h"

int main() {
  volatile uint32_t sink = 0;
  std::vector<uint32_t> pixels(kPromptPixels), copy16(kPromptPixels), squeezed(kPromptPixels);
  const double decode = kvbench::MedianSecondsPerCall(
      2000,
      [&](uint32_t i) {
        uint32_t* glyph = input_DecodePromptGlyph(i % kPromptGlyphCount);
        const uint32_t v = glyph[2080];
        input_FreePromptPixels(glyph);
        return v;
      },
      sink);
  const double copied16 = kvbench::MedianSecondsPerCall(
      2000,
      [&](uint32_t i) {
        std::memcpy(copy16.data(), pixels.data(), sizeof(uint32_t) * kPromptPixels);
        return copy16[i % kPromptPixels];
      },
      sink);
  std::printf("glyph decode, 209 glyphs in turn: %.3f us (a copy of 16 KiB: %.3f us)\n",
              decode * 1e6, copied16 * 1e6);
  uint32_t* a = input_DecodePromptGlyph(174);
  const double squeeze = kvbench::MedianSecondsPerCall(
      2000,
      [&](uint32_t) {
        input_SqueezePromptImage(a, 48, 64, squeezed.data());
        return squeezed[2080];
      },
      sink);
  input_FreePromptPixels(a);
  std::printf("glyph squeeze to 48 columns: %.3f us (a decode: %.3f us)\n", squeeze * 1e6,
              decode * 1e6);
  // A new four-direction image each call (the cache is emptied each time).
  const double compose = kvbench::MedianSecondsPerCall(
      200,
      [&](uint32_t) {
        input_ResetPrompts();
        return input_ComposeDirectionGlyph(0, 2);
      },
      sink);
  std::printf("four-direction compose, keyboard: %.3f us (four decodes: %.3f us)\n",
              compose * 1e6, 4 * decode * 1e6);
  const struct {
    int row;
    kvtest::SyntheticBank bank;
  } banks[] = {{0, kvtest::AutocannonBank()}, {1, kvtest::DragonGunBank()}};
  for (const auto& b : banks) {
    const std::vector<uint8_t> bytes = kvtest::BuildSoundBank(b.bank);
    const auto size = static_cast<uint32_t>(bytes.size());
    static uint8_t out[kUpgradeBankCapacity];
    uint32_t made = 0;
    const double build = kvbench::MedianSecondsPerCall(
        20000,
        [&](uint32_t) {
          made = options_UpgradeBuildBank(b.row, bytes.data(), size, out);
          return made;
        },
        sink);
    const double digest = kvbench::MedianSecondsPerCall(
        20000, [&](uint32_t) { return options_Fnv1a32(bytes.data(), bytes.size()); }, sink);
    std::printf("bank build, %s %u -> %u bytes: %.3f us (its digest: %.3f us)\n",
                b.bank.name.c_str(), size, made, build * 1e6, digest * 1e6);
  }

  // One second of 22050 Hz mono 16-bit PCM in a WAVE file.
  const uint32_t dataBytes = 44100;
  std::vector<uint8_t> wave(44 + dataBytes, 0);
  auto put32 = [&](size_t at, uint32_t v) { std::memcpy(wave.data() + at, &v, 4); };
  std::memcpy(wave.data(), "RIFF", 4);
  put32(4, 36 + dataBytes);
  std::memcpy(wave.data() + 8, "WAVEfmt ", 8);
  put32(16, 16);
  put32(20, 1 | 1u << 16);
  put32(24, 22050);
  put32(28, 44100);
  put32(32, 2 | 16u << 16);
  std::memcpy(wave.data() + 36, "data", 4);
  put32(40, dataBytes);
  std::vector<uint8_t> copy(dataBytes);
  const double parse = kvbench::MedianSecondsPerCall(
      20000,
      [&](uint32_t) {
        UpgradeWave parsed{};
        return options_UpgradeParseWave(wave.data(), wave.size(), &parsed) ? parsed.length : 0u;
      },
      sink);
  const double copied = kvbench::MedianSecondsPerCall(
      2000,
      [&](uint32_t) {
        std::memcpy(copy.data(), wave.data() + 44, dataBytes);
        return static_cast<uint32_t>(copy[dataBytes / 2]);
      },
      sink);
  std::printf("WAVE parse, 1 s of 22050 Hz mono: %.3f us (a copy of its samples: %.3f us)\n",
              parse * 1e6, copied * 1e6);
  return sink == 0xFFFFFFFFu ? 1 : 0;
}

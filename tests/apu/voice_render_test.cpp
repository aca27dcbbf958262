// Voice rendering over synthetic guest memory: the envelope state table, volumes and the
// monitor on a DC buffer, pitch 0 against the source, the filter modes, multipass clear-mix, a
// paused voice and a voice that ends in its fetch.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "tests/apu/voice_fixture.h"

namespace kvtest {
namespace {

constexpr uint32_t kActive = 1u << 21;
constexpr uint32_t kS16 = (1u << 30) | (1u << 28);

struct Bins {
  Bins() { memset(bins, 0, sizeof(bins)); memset(monitor, 0, sizeof(monitor)); }
  float bins[kApuMixbins][kApuFrameSamples];
  float monitor[kApuFrameSamples][2];
};

TEST(ApuVoiceRender, EnvelopeStates) {
  struct EnvelopeCase {
    const char* name;
    uint32_t st, count, level;
    uint32_t word0, word1, release;
    float value;
    uint32_t stAfter, countAfter, levelAfter;
  };
  const std::vector<EnvelopeCase> cases = {
      {"off", 0, 7, 3, 0, 0, 0, 1.0f, 0, 0, 255},
      {"delay ends", 1, 0, 9, 0, 0, 0, 0.0f, 2, 0, 0},
      {"delay counts", 1, 5, 9, 0, 0, 0, 0.0f, 1, 4, 0},
      {"attack at rate 0 holds at once", 2, 0, 0, 0, 0x3000, 0, 1.0f, 3, 48, 255},
      {"attack half way", 2, 16, 0, 2, 0, 0, 0.5f, 2, 17, 127},
      {"attack count past its end holds", 2, 100, 0, 2, 0x1000, 0, 1.0f, 3, 16, 255},
      {"hold ends into decay", 3, 0, 0, 0, 0x005, 0, 1.0f, 4, 80, 255},
      {"decay at rate 0 sustains", 4, 9, 200, 0, 0x40000000, 0, 0.0f, 5, 9, 200},
      {"sustain", 5, 9, 0, 0, 0x40000000, 0, 64.0f / 255.0f, 5, 0, 64},
      {"release at rate 0", 6, 9, 200, 0, 0, 0, 0.0f, 7, 9, 200},
      {"release starts at its level", 6, 16, 255, 0, 0, 1, 1.0f, 6, 15, 255},
      {"unknown state", 9, 3, 4, 0, 0, 0, 0.0f, 9, 3, 4},
  };
  for (const EnvelopeCase& item : cases) {
    SCOPED_TRACE(item.name);
    VoiceBench b;
    b.SetField(70, kVoiceEa0, item.word0);
    b.SetField(70, kVoiceEa1, item.word1);
    b.SetField(70, kVoiceEaRelease, item.release);
    b.SetField(70, kVoiceCbo, item.level << 24 | 0x12);
    b.SetField(70, kVoiceCounters, 0xABCD0000 | item.count);
    b.SetField(70, kVoiceState, item.st << 28 | 0x05000000 | kActive);
    EXPECT_FLOAT_EQ(apu_StepEnvelope(b.state, 70, false), item.value);
    EXPECT_EQ(b.Field(70, kVoiceState), item.stAfter << 28 | 0x05000000 | kActive);
    EXPECT_EQ(b.Field(70, kVoiceCounters), 0xABCD0000 | item.countAfter);
    EXPECT_EQ(b.Field(70, kVoiceCbo), item.levelAfter << 24 | 0x12);
  }
  // The amplitude release at rate 0 ends the voice on the next frame's step; the pitch
  // envelope's released state does not.
  VoiceBench b;
  b.SetField(70, kVoiceState, 0x77000000 | kActive);
  EXPECT_EQ(apu_StepEnvelope(b.state, 70, true), 0.0f);
  EXPECT_TRUE(b.Field(70, kVoiceState) & kActive);
  EXPECT_EQ(apu_StepEnvelope(b.state, 70, false), 0.0f);
  EXPECT_FALSE(b.Field(70, kVoiceState) & kActive);
  EXPECT_EQ(b.Notifier(70, 0, 15), 1);
}

// Voice 70 (no HRTF bins) as a looping mono S16 buffer of `samples`, slot 0 to bin 3 at
// volume `volume`, every other slot silent.
void DcVoice(VoiceBench& b, const std::vector<int16_t>& samples, uint32_t volume,
             uint32_t extraFmt = 0) {
  b.memory.Write(kTestSamples, samples.data(), static_cast<uint32_t>(2 * samples.size()));
  b.SetField(70, kVoiceFmt, kS16 | (1u << 25) | extraFmt);
  b.SetField(70, kVoiceEbo, static_cast<uint32_t>(samples.size() - 1));
  b.SetField(70, kVoiceVbin, 3);
  b.SetField(70, kVoiceVolA, 0xFFFF000F | (volume << 4));
  b.SetField(70, kVoiceVolB, 0xFFFFFFFF);
  b.SetField(70, kVoiceVolC, 0xFFFFFFFF);
  b.SetField(70, kVoiceLink, 0x0000FFFF);
  b.SetField(70, kVoiceState, kActive);
}

TEST(ApuVoiceRender, VolumesMonitorAndPitch) {
  const struct {
    uint32_t volume;
    float level;
  } cases[] = {{0, 0.5f}, {1280, 0.05f}, {0xFFF, 0.0f}};
  for (const auto& item : cases) {
    SCOPED_TRACE(item.volume);
    VoiceBench b;
    b.state->output_mode = 1;
    DcVoice(b, std::vector<int16_t>(64, 16384), item.volume);
    Bins out;
    apu_RenderVoice(b.state, out.bins, out.monitor, 70, 0);
    for (uint32_t j = 0; j < kApuFrameSamples; ++j) {
      EXPECT_NEAR(out.bins[3][j], item.level, 1e-6) << j;
      EXPECT_NEAR(out.monitor[j][0], item.level, 1e-6) << j;
      EXPECT_NEAR(out.monitor[j][1], item.level, 1e-6) << j;
    }
    EXPECT_EQ(out.bins[0][0], 0.0f);
  }
  // Pitch 0 plays the source as it stands, over frames of several fills.
  VoiceBench b;
  std::vector<int16_t> ramp(100);
  for (int i = 0; i < 100; ++i) ramp[i] = static_cast<int16_t>(300 * i - 15000);
  DcVoice(b, ramp, 0);
  for (int frame = 0; frame < 3; ++frame) {
    Bins out;
    apu_RenderVoice(b.state, out.bins, out.monitor, 70, 0);
    for (uint32_t j = 0; j < kApuFrameSamples; ++j) {
      ASSERT_EQ(out.bins[3][j], ramp[(32 * frame + j) % 100] / 32768.0f) << frame << " " << j;
    }
  }
  // Pitch -4096 plays at half speed.
  VoiceBench h;
  DcVoice(h, ramp, 0);
  h.SetField(70, kVoiceLink, 0xF000FFFF);
  Bins out;
  apu_RenderVoice(h.state, out.bins, out.monitor, 70, 0);
  EXPECT_EQ(out.bins[3][2], ramp[1] / 32768.0f);
  EXPECT_EQ(out.bins[3][3], (ramp[1] + ramp[2]) / 2 / 32768.0f);
}

TEST(ApuVoiceRender, FilterModes) {
  const struct {
    uint32_t mode;
    bool stereo;
    bool filtered;
  } cases[] = {{1, false, true}, {3, false, true}, {3, true, false}, {0, false, false}};
  for (const auto& item : cases) {
    SCOPED_TRACE(item.mode * 10 + item.stereo);
    VoiceBench b;
    DcVoice(b, std::vector<int16_t>(64, 16384), 0, item.stereo ? 1u << 27 : 0);
    b.SetField(70, kVoiceMisc, item.mode << 16);
    b.SetField(70, kVoiceFilter0, 0x4000F000);  // f = 2^-1, q = 0.5
    Bins out;
    apu_RenderVoice(b.state, out.bins, out.monitor, 70, 0);
    EXPECT_EQ(out.bins[3][0] != 0.5f, item.filtered);
    EXPECT_EQ(out.bins[3][31] != 0.5f, item.filtered);
    if (item.filtered) {
      // The state-variable low-pass of the first frame: g x, then B and L from it.
      const float g = static_cast<float>(std::sqrt(0.5 * 0.5 + 0.01));
      const float high = g * 0.5f;
      const float band = 0.5f * high;
      EXPECT_FLOAT_EQ(out.bins[3][0], 0.5f * band);
      EXPECT_EQ(b.state->voices[70].filters[0].output, &b.state->voices[70].filters[0].low);
    }
  }
}

TEST(ApuVoiceRender, MultipassPausedAndEndingVoices) {
  {
    VoiceBench b;
    b.SetField(80, kVoiceFmt, (1u << 21) | (5u << 16) | (1u << 26));
    b.SetField(80, kVoiceVbin, 7);
    b.SetField(80, kVoiceVolA, 0xFFFF000F);
    b.SetField(80, kVoiceVolB, 0xFFFFFFFF);
    b.SetField(80, kVoiceVolC, 0xFFFFFFFF);
    b.SetField(80, kVoiceState, kActive);
    Bins out;
    for (uint32_t j = 0; j < kApuFrameSamples; ++j) out.bins[5][j] = 0.25f * j;
    apu_RenderVoice(b.state, out.bins, out.monitor, 80, 2);
    for (uint32_t j = 0; j < kApuFrameSamples; ++j) {
      EXPECT_EQ(out.bins[7][j], 0.25f * j);
      EXPECT_EQ(out.bins[5][j], 0.0f);
    }
  }
  {
    VoiceBench b;
    DcVoice(b, std::vector<int16_t>(64, 16384), 0);
    b.SetField(70, kVoiceState, kActive | (1u << 18) | 0x22000000);
    b.SetField(70, kVoiceCounters, 0x00050005);
    Bins out;
    apu_RenderVoice(b.state, out.bins, out.monitor, 70, 0);
    for (const auto& bin : out.bins) {
      for (float sample : bin) ASSERT_EQ(sample, 0.0f);
    }
    EXPECT_EQ(b.Field(70, kVoiceCounters), 0x00050005u);
    EXPECT_EQ(b.Field(70, kVoiceCbo), 0u);
  }
  {
    VoiceBench b;
    DcVoice(b, std::vector<int16_t>(10, 16384), 0);
    b.SetField(70, kVoiceFmt, kS16);  // no loop: ends at frame 9
    Bins out;
    apu_RenderVoice(b.state, out.bins, out.monitor, 70, 0);
    EXPECT_FALSE(b.Field(70, kVoiceState) & kActive);
    for (float sample : out.bins[3]) ASSERT_EQ(sample, 0.0f);
  }
}

}  // namespace
}  // namespace kvtest

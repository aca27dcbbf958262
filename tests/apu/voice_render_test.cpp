// Voice rendering over synthetic guest memory: the envelope state table, volumes and the
// monitor on a DC buffer, pitch 0 against the source, the filter modes, multipass clear-mix, a
// paused voice, a voice that ends in its fetch, loops and one-shots frame for frame, and both
// envelopes' effect on the mix and the rate.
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
    // A voice whose data ends inside this frame is heard to its last frame, then ends.
    VoiceBench b;
    DcVoice(b, std::vector<int16_t>(10, 16384), 0);
    b.SetField(70, kVoiceFmt, kS16);  // no loop: ends at frame 9
    Bins out;
    apu_RenderVoice(b.state, out.bins, out.monitor, 70, 0);
    EXPECT_FALSE(b.Field(70, kVoiceState) & kActive);
    EXPECT_EQ(b.Notifier(70, 0, 15), 1);
    for (uint32_t j = 0; j < kApuFrameSamples; ++j) {
      ASSERT_EQ(out.bins[3][j], j < 10 ? 0.5f : 0.0f) << j;
    }
  }
}

// The voice's output over `frames` APU frames, bin 3 only.
std::vector<float> Heard(VoiceBench& b, uint32_t frames) {
  std::vector<float> heard;
  for (uint32_t frame = 0; frame < frames; ++frame) {
    Bins out;
    apu_RenderVoice(b.state, out.bins, out.monitor, 70, 0);
    heard.insert(heard.end(), out.bins[3], out.bins[3] + kApuFrameSamples);
  }
  return heard;
}

TEST(ApuVoiceRender, LoopsAndOneShotsKeepEveryFrame) {
  // One period of a sine as the whole loop: fills of 32 frames end on the loop's last frame
  // at one lap or another, and every lap must still play all of it.
  for (uint32_t length : {33u, 47u, 48u, 100u}) {
    SCOPED_TRACE(length);
    VoiceBench b;
    std::vector<int16_t> sine(length);
    for (uint32_t i = 0; i < length; ++i) {
      sine[i] = static_cast<int16_t>(std::lround(16000.0 * std::sin(6.283185307 * i / length)));
    }
    DcVoice(b, sine, 0);
    const std::vector<float> heard = Heard(b, 48000 / kApuFrameSamples);
    for (size_t k = 0; k < heard.size(); ++k) {
      ASSERT_EQ(heard[k], sine[k % length] / 32768.0f) << "sample " << k;
    }
    EXPECT_TRUE(b.Field(70, kVoiceState) & kActive);
  }
  // A one-shot voice of 2048 frames is heard for exactly 2048 frames; it ends (with its
  // notification) in the frame that mixes its last frame.
  VoiceBench b;
  DcVoice(b, std::vector<int16_t>(2048, 16384), 0);
  b.SetField(70, kVoiceFmt, kS16);
  const std::vector<float> heard = Heard(b, 63);
  EXPECT_TRUE(b.Field(70, kVoiceState) & kActive);
  EXPECT_EQ(b.Notifier(70, 0, 15), 0);
  std::vector<float> last = Heard(b, 2);
  EXPECT_FALSE(b.Field(70, kVoiceState) & kActive);
  EXPECT_EQ(b.Notifier(70, 0, 15), 1);
  std::vector<float> all = heard;
  all.insert(all.end(), last.begin(), last.end());
  size_t played = 0;
  while (played < all.size() && all[played] == 0.5f) ++played;
  EXPECT_EQ(played, 2048u);
  for (size_t k = played; k < all.size(); ++k) ASSERT_EQ(all[k], 0.0f) << k;
}

TEST(ApuVoiceRender, EnvelopesReachTheMixAndTheRate) {
  // The amplitude envelope scales every slot: state (bits 28-31), EA word 1 (sustain level in
  // bits 24-31), EA word 0 (attack rate), count.
  const struct {
    const char* name;
    uint32_t st, word0, word1, count;
    float gain;
  } amplitude[] = {
      {"off", 0, 0, 0, 0, 1.0f},
      {"sustain at 128", 5, 0, 128u << 24, 0, 128.0f / 255.0f},
      {"half way through the attack", 2, 2, 0, 16, 0.5f},
      {"delay", 1, 0, 0, 5, 0.0f},
  };
  for (const auto& item : amplitude) {
    SCOPED_TRACE(item.name);
    VoiceBench b;
    DcVoice(b, std::vector<int16_t>(64, 16384), 0);
    b.SetField(70, kVoiceEa0, item.word0);
    b.SetField(70, kVoiceEa1, item.word1);
    b.SetField(70, kVoiceCounters, item.count);
    b.SetField(70, kVoiceState, kActive | item.st << 28);
    Bins out;
    apu_RenderVoice(b.state, out.bins, out.monitor, 70, 0);
    for (uint32_t j = 0; j < kApuFrameSamples; ++j) {
      ASSERT_FLOAT_EQ(out.bins[3][j], 0.5f * item.gain) << j;
    }
  }
  // The pitch envelope's value scales the pitch-scale (EA word 0 bits 24-31) in the rate:
  // 2 ^ (scale x 32 x ef / 4096) at pitch 0.
  const struct {
    const char* name;
    int8_t scale;
    uint32_t efState, efSustain;
    double rate;
  } pitch[] = {
      {"full envelope, scale 64", 64, 0, 0, std::sqrt(2.0)},
      {"envelope at 0, scale 64", 64, 5, 0, 1.0},
      {"envelope at 51/255, scale 64", 64, 5, 51, std::pow(2.0, 0.1)},
      {"full envelope, scale -128", -128, 0, 0, 0.5},
  };
  for (const auto& item : pitch) {
    SCOPED_TRACE(item.name);
    VoiceBench b;
    std::vector<int16_t> ramp(100);
    for (int i = 0; i < 100; ++i) ramp[i] = static_cast<int16_t>(300 * i - 15000);
    DcVoice(b, ramp, 0);
    b.SetField(70, kVoiceEa0, static_cast<uint32_t>(static_cast<uint8_t>(item.scale)) << 24);
    b.SetField(70, kVoiceEf1, item.efSustain << 24);
    b.SetField(70, kVoiceState, kActive | item.efState << 24);
    Bins out;
    apu_RenderVoice(b.state, out.bins, out.monitor, 70, 0);
    for (uint32_t j = 0; j < kApuFrameSamples; ++j) {
      const double expected = (300.0 * j * item.rate - 15000.0) / 32768.0;
      ASSERT_NEAR(out.bins[3][j], expected, 2e-4) << j;
    }
  }
}

}  // namespace
}  // namespace kvtest

// The binaural filter: target normalisation and the ITD clamp, delays and taps after a long
// glide, the fade of an all-zero entry, and the start-up switch that keeps it off.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/testbench.h"
#include "tests/apu/voice_fixture.h"

namespace kvtest {
namespace {

using ::testing::HasSubstr;

struct Taps {
  float left[kHrtfTaps] = {};
  float right[kHrtfTaps] = {};
};

Taps SingleTap(int at, float value) {
  Taps taps;
  taps.left[at] = taps.right[at] = value;
  return taps;
}

// Frames of silence until the current response has all but reached the target.
void Glide(VoiceBinauralState* binaural) {
  for (int frame = 0; frame < 400; ++frame) {
    float frames[kApuFrameSamples][2] = {};
    apu_HrtfFilter(binaural, frames);
  }
}

TEST(ApuHrtf, TargetsAreNormalisedPerEarAndTheDelayClamped) {
  struct TargetCase {
    const char* name;
    std::vector<float> left;
    std::vector<float> right;
    float itd;
    std::vector<float> leftAfter;
    std::vector<float> rightAfter;
    float itdAfter;
  };
  const std::vector<TargetCase> cases = {
      {"a single tap of 1 is kept", {1.0f}, {0.0f, 1.0f}, 10.0f, {1.0f}, {0.0f, 1.0f}, 10.0f},
      {"a sum of 2 is halved", {0.5f, 0.5f, -1.0f}, {0.25f}, -3.5f, {0.25f, 0.25f, -0.5f},
       {1.0f}, -3.5f},
      {"all zero stays zero", {0.0f}, {0.0f}, 0.0f, {0.0f}, {0.0f}, 0.0f},
      {"ITD 60 is 42", {1.0f}, {1.0f}, 60.0f, {1.0f}, {1.0f}, 42.0f},
      {"ITD -60 is -42", {1.0f}, {1.0f}, -60.0f, {1.0f}, {1.0f}, -42.0f},
  };
  for (const TargetCase& item : cases) {
    SCOPED_TRACE(item.name);
    Taps taps;
    for (size_t k = 0; k < item.left.size(); ++k) taps.left[k] = item.left[k];
    for (size_t k = 0; k < item.right.size(); ++k) taps.right[k] = item.right[k];
    VoiceBinauralState binaural = {};
    apu_HrtfSetTarget(&binaural, taps.left, taps.right, item.itd);
    for (int k = 0; k < kHrtfTaps; ++k) {
      const float left = k < static_cast<int>(item.leftAfter.size()) ? item.leftAfter[k] : 0.0f;
      const float right = k < static_cast<int>(item.rightAfter.size()) ? item.rightAfter[k] : 0.0f;
      EXPECT_EQ(binaural.channels[0].target_taps[k], left) << k;
      EXPECT_EQ(binaural.channels[1].target_taps[k], right) << k;
    }
    EXPECT_EQ(binaural.target_itd, item.itdAfter);
    // Only the target changed: the glide starts from where the voice stands.
    EXPECT_EQ(binaural.channels[0].current_taps[0], 0.0f);
    EXPECT_EQ(binaural.current_itd, 0.0f);
  }
}

TEST(ApuHrtf, AfterTheGlideAnImpulseComesOutDelayedByTheItdAndTheTaps) {
  struct ImpulseCase {
    const char* name;
    int tap;
    float itd;
    // Samples of 64 (two frames) that carry the impulse, with their levels, per ear.
    std::vector<std::pair<int, float>> left;
    std::vector<std::pair<int, float>> right;
  };
  const std::vector<ImpulseCase> cases = {
      {"ITD 10 delays the left ear", 0, 10.0f, {{10, 1.0f}}, {{0, 1.0f}}},
      {"ITD -10.5 delays the right ear between two samples", 0, -10.5f, {{0, 1.0f}},
       {{10, 0.5f}, {11, 0.5f}}},
      {"ITD 60 acts as 42", 0, 60.0f, {{42, 1.0f}}, {{0, 1.0f}}},
      {"tap 3 delays both ears by 3", 3, 0.0f, {{3, 1.0f}}, {{3, 1.0f}}},
      {"tap 30 and ITD -42 reach the end of the line", 30, -42.0f, {{30, 1.0f}}, {{72, 1.0f}}},
  };
  for (const ImpulseCase& item : cases) {
    SCOPED_TRACE(item.name);
    VoiceBinauralState binaural = {};
    const Taps taps = SingleTap(item.tap, 1.0f);
    apu_HrtfSetTarget(&binaural, taps.left, taps.right, item.itd);
    Glide(&binaural);
    float out[3 * kApuFrameSamples][2] = {};
    for (int frame = 0; frame < 3; ++frame) {
      float frames[kApuFrameSamples][2] = {};
      if (frame == 0) frames[0][0] = frames[0][1] = 1.0f;
      apu_HrtfFilter(&binaural, frames);
      for (uint32_t j = 0; j < kApuFrameSamples; ++j) {
        out[kApuFrameSamples * frame + j][0] = frames[j][0];
        out[kApuFrameSamples * frame + j][1] = frames[j][1];
      }
    }
    for (int e = 0; e < 2; ++e) {
      std::vector<float> expected(3 * kApuFrameSamples, 0.0f);
      for (const auto& [at, level] : e == 0 ? item.left : item.right) expected[at] = level;
      for (uint32_t n = 0; n < 3 * kApuFrameSamples; ++n) {
        ASSERT_NEAR(out[n][e], expected[n], 1e-3f) << "ear " << e << " sample " << n;
      }
    }
  }
}

TEST(ApuHrtf, AnAllZeroEntryFadesTheVoiceToSilence) {
  VoiceBinauralState binaural = {};
  const Taps one = SingleTap(0, 1.0f);
  apu_HrtfSetTarget(&binaural, one.left, one.right, 0.0f);
  Glide(&binaural);
  const Taps zero;
  apu_HrtfSetTarget(&binaural, zero.left, zero.right, 0.0f);
  std::vector<float> levels;
  for (int frame = 0; frame < 400; ++frame) {
    float frames[kApuFrameSamples][2];
    for (auto& sample : frames) sample[0] = sample[1] = 1.0f;
    apu_HrtfFilter(&binaural, frames);
    levels.push_back(frames[31][0]);
    ASSERT_EQ(frames[31][0], frames[31][1]);
  }
  EXPECT_NEAR(levels[0], std::pow(0.99f, 32.0f), 1e-4f);
  for (size_t i = 1; i < levels.size(); ++i) ASSERT_LE(levels[i], levels[i - 1]) << i;
  EXPECT_LT(levels.back(), 1e-6f);
  EXPECT_FALSE(std::isnan(levels.back()));
}

// A method thread flips the target between an entry of 31 equal taps and an all-zero one while
// the rendering thread filters: a frame that took a half-written target would glide some taps
// towards one entry and the rest towards the other, and the taps would no longer be equal.
TEST(ApuHrtf, AFrameNeverUsesAHalfWrittenTarget) {
  VoiceBinauralState binaural = {};
  std::atomic<bool> done{false};
  std::atomic<uint32_t> flips{0};
  std::thread methods([&] {
    Taps equal;
    for (int k = 0; k < kHrtfTaps; ++k) equal.left[k] = equal.right[k] = 0.5f;
    const Taps zero;
    for (uint32_t i = 0; !done.load(); ++i) {
      const Taps& target = i % 2 == 0 ? equal : zero;
      apu_HrtfSetTarget(&binaural, target.left, target.right, i % 2 == 0 ? 7.0f : -3.0f);
      flips.store(i + 1);
    }
  });
  while (flips.load() == 0) std::this_thread::yield();
  const uint32_t before = flips.load();
  float frames[kApuFrameSamples][2] = {};
  for (int frame = 0; frame < 20000; ++frame) apu_HrtfFilter(&binaural, frames);
  const uint32_t during = flips.load() - before;
  done.store(true);
  methods.join();
  for (int e = 0; e < 2; ++e) {
    for (int k = 1; k < kHrtfTaps; ++k) {
      ASSERT_EQ(binaural.channels[e].current_taps[k], binaural.channels[e].current_taps[0])
          << "ear " << e << " tap " << k;
    }
  }
  // The targets changed while the frames ran.
  EXPECT_GT(during, 1u);
}

// Voice 5 with an HRTF entry and voice 6 without one, the same DC buffer into the submix bins:
// the first frame of each, after the start-up decision.
KV_CHILD_CASE(ApuHrtfAtStartUp) {
  VoiceBench b;
  apu_InitVoiceWorkers(b.state);
  std::vector<int16_t> dc(64, 16384);
  b.memory.Write(kTestSamples, dc.data(), 128);
  b.state->hrtf_table[0].left[0] = b.state->hrtf_table[0].right[0] = 1.0f;
  b.state->hrtf_table[0].itd = 4.0f;
  for (uint32_t voice : {5u, 6u}) {
    b.SetField(voice, kVoiceFmt, (1u << 30) | (1u << 28) | (1u << 25));
    b.SetField(voice, kVoiceEbo, 63);
    b.SetField(voice, kVoiceVolA, 0xFFFF000F);
    b.SetField(voice, kVoiceVolB, 0xFFFFFFFF);
    b.SetField(voice, kVoiceVolC, 0xFFFFFFFF);
    b.SetField(voice, kVoiceLink, kVoiceNone);
    b.SetField(voice, kVoiceHrtf, kVoiceNone);
    b.SetField(voice, kVoiceState, 1u << 21);
  }
  b.Method(0x2F8, 5);
  b.Method(0x31C, 0);
  float levels[2];
  for (uint32_t voice : {5u, 6u}) {
    float bins[kApuMixbins][kApuFrameSamples] = {};
    float monitor[kApuFrameSamples][2] = {};
    apu_RenderVoice(b.state, bins, monitor, voice, 0);
    levels[voice - 5] = bins[0][31];
  }
  std::fprintf(stderr, "hrtf=%d voice5=%.6f voice6=%.6f\n", b.state->hrtf_enabled,
               static_cast<double>(levels[0]), static_cast<double>(levels[1]));
  return 0;
}

TEST(ApuHrtf, TheFilterRunsOnlyWhenSwitchedOnAtStartUp) {
  // Off, voice 5 mixes like voice 6: DC 0.5 at full volume in slot 0. On, its taps start at 0
  // and the glide has barely begun: the frame's last sample is 0.5 x (1 - 0.99^32).
  const float glided = 0.5f * (1.0f - std::pow(0.99f, 32.0f));
  struct SwitchCase {
    std::vector<EnvChange> env;
    int hrtf;
    float voice5;
  };
  const std::vector<SwitchCase> cases = {
      {{}, 0, 0.5f},
      {{{"KESTRION_ENABLE_APU_HRTF", "1"}}, 1, glided},
      {{{"KESTRION_ENABLE_APU_HRTF", "1"}, {"KESTRION_TEST_DISABLE_HRTF", "1"}}, 0, 0.5f},
  };
  for (const SwitchCase& item : cases) {
    SCOPED_TRACE(item.hrtf);
    std::vector<EnvChange> env = item.env;
    env.push_back({"KESTRION_DISABLE_APU_WORKERS", "1"});
    const ChildResult run = RunChild("ApuHrtfAtStartUp", env);
    ASSERT_EQ(run.exitCode, 0u) << run.standardError;
    const std::string err = PlainText(run.standardError);
    const size_t at = err.find("hrtf=");
    ASSERT_NE(at, std::string::npos) << err;
    int hrtf = -1;
    float voice5 = -1.0f;
    float voice6 = -1.0f;
    ASSERT_EQ(std::sscanf(err.c_str() + at, "hrtf=%d voice5=%f voice6=%f", &hrtf, &voice5, &voice6),
              3);
    EXPECT_EQ(hrtf, item.hrtf);
    EXPECT_NEAR(voice5, item.voice5, 1e-5f);
    EXPECT_NEAR(voice6, 0.5f, 1e-6f);
  }
}

}  // namespace
}  // namespace kvtest

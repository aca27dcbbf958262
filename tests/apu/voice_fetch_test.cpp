// Sample fetch over synthetic guest memory: every sample format, buffer voices at their end and
// loop, a stream over two lists with an empty segment, stereo ADPCM against values worked out
// by hand from the published step table, and the resampler at its periods and its bound.
#include <gtest/gtest.h>

#include <vector>

#include "tests/apu/voice_fixture.h"

namespace kvtest {
namespace {

constexpr uint32_t kActive = 1u << 21;
constexpr uint32_t kLoop = 1u << 25;

uint32_t Fmt(uint32_t sample, uint32_t container, bool stereo = false, uint32_t spb = 1) {
  return (container << 30) | (sample << 28) | (stereo ? 1u << 27 : 0) | ((spb - 1) << 16);
}

// A mono S16 buffer voice whose frame i holds i.
void RampVoice(VoiceBench& b, uint32_t voice, uint32_t ebo, uint32_t extra = 0) {
  for (int16_t i = 0; i < 64; ++i) b.memory.Write(kTestSamples + 2 * i, &i, 2);
  b.SetField(voice, kVoiceFmt, Fmt(1, 1) | extra);
  b.SetField(voice, kVoiceEbo, ebo);
  b.SetField(voice, kVoiceState, kActive);
}

TEST(ApuVoiceFetch, SampleFormats) {
  struct FormatCase {
    uint32_t fmt;
    std::vector<uint8_t> bytes;
    float left;
    float right;
  };
  const std::vector<FormatCase> cases = {
      {Fmt(0, 0), {0x00}, -1.0f, -1.0f},
      {Fmt(0, 0), {0x80}, 0.0f, 0.0f},
      {Fmt(0, 0), {0xFF}, 127.0f / 128.0f, 127.0f / 128.0f},
      {Fmt(1, 1), {0x00, 0x80}, -1.0f, -1.0f},
      {Fmt(1, 1, true), {0x00, 0x40, 0x00, 0xC0}, 0.5f, -0.5f},
      {Fmt(2, 3), {0x00, 0x00, 0x80, 0x00}, -1.0f, -1.0f},
      {Fmt(2, 3), {0xFF, 0xFF, 0x7F, 0x00}, static_cast<float>(0x7FFFFF / 8388608.0),
       static_cast<float>(0x7FFFFF / 8388608.0)},
      {Fmt(3, 3), {0x00, 0x00, 0x00, 0x40}, 0.5f, 0.5f},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    VoiceBench b;
    b.memory.Write(kTestSamples, cases[i].bytes.data(),
                   static_cast<uint32_t>(cases[i].bytes.size()));
    b.SetField(0, kVoiceFmt, cases[i].fmt);
    b.SetField(0, kVoiceState, kActive | (1u << 20));
    float frame[2] = {9.0f, 9.0f};
    EXPECT_EQ(apu_FetchVoiceSamples(b.state, 0, frame, 1), 1);
    EXPECT_EQ(frame[0], cases[i].left);
    EXPECT_EQ(frame[1], cases[i].right);
    EXPECT_FALSE((b.Field(0, kVoiceState) >> 20) & 1);  // the new-voice flag
  }
}

TEST(ApuVoiceFetch, BufferEndLoopAndPause) {
  float frames[32][2];
  {
    VoiceBench b;
    RampVoice(b, 3, 9);
    EXPECT_EQ(apu_FetchVoiceSamples(b.state, 3, frames[0], 32), 10);
    EXPECT_EQ(frames[9][0], 9.0f / 32768.0f);
    EXPECT_EQ(b.Field(3, kVoiceCbo) & 0xFFFFFF, 9u);
    EXPECT_EQ(b.state->voices[3].source_ended, 1);
  }
  {
    VoiceBench b;
    RampVoice(b, 3, 9, kLoop);
    b.SetField(3, kVoiceLbo, 2);
    EXPECT_EQ(apu_FetchVoiceSamples(b.state, 3, frames[0], 32), 10);
    EXPECT_EQ(apu_FetchVoiceSamples(b.state, 3, frames[0], 1), 1);
    EXPECT_EQ(frames[0][0], 2.0f / 32768.0f);
    EXPECT_TRUE(b.Field(3, kVoiceState) & kActive);
  }
  for (bool loop : {false, true}) {
    // A request ending with cbo = end leaves frame 9 for the next request; the end handling
    // follows that frame.
    SCOPED_TRACE(loop);
    VoiceBench b;
    RampVoice(b, 3, 9, loop ? kLoop : 0);
    b.SetField(3, kVoiceLbo, 2);
    b.SetField(3, kVoiceCbo, 0xAB000000);
    EXPECT_EQ(apu_FetchVoiceSamples(b.state, 3, frames[0], 9), 9);
    EXPECT_EQ(b.Field(3, kVoiceCbo), 0xAB000009u);
    EXPECT_EQ(b.state->voices[3].source_ended, 0);
    EXPECT_EQ(apu_FetchVoiceSamples(b.state, 3, frames[0], 2), 1);
    EXPECT_EQ(frames[0][0], 9.0f / 32768.0f);
    EXPECT_EQ(b.Field(3, kVoiceCbo), loop ? 0xAB000002u : 0xAB000009u);
    // A one-shot's end is the renderer's to act on: the voice stays on, the source gives no
    // more frames until the next voice-on.
    EXPECT_EQ(b.state->voices[3].source_ended, loop ? 0 : 1);
    EXPECT_TRUE(b.Field(3, kVoiceState) & kActive);
    if (!loop) {
      EXPECT_EQ(apu_FetchVoiceSamples(b.state, 3, frames[0], 32), 0);
    }
  }
  {
    VoiceBench b;
    RampVoice(b, 3, 9);
    b.SetField(3, kVoiceState, kActive | (1u << 18));
    EXPECT_EQ(apu_FetchVoiceSamples(b.state, 3, frames[0], 32), -1);
    EXPECT_EQ(b.Field(3, kVoiceCbo), 0u);
  }
}

TEST(ApuVoiceFetch, FillEndsAtTheVoiceEndAndAtALoopThatGivesNothing) {
  for (bool badLoop : {false, true}) {
    SCOPED_TRACE(badLoop);
    VoiceBench b;
    RampVoice(b, 5, 9, badLoop ? kLoop : 0);
    b.SetField(5, kVoiceLbo, 20);  // past ebo
    b.state->voices[5].handle = 5;
    float* frames = nullptr;
    EXPECT_EQ(apu_ResamplerFill(&b.state->voices[5], &frames), 32);
    ASSERT_EQ(frames, b.state->voices[5].fetch_buffer[0]);
    EXPECT_EQ(frames[2 * 9], 9.0f / 32768.0f);
    for (int i = 10; i < 32; ++i) EXPECT_EQ(frames[2 * i], 0.0f) << i;
    // The voice stays on either way: a one-shot ends in the renderer, after its last frame.
    EXPECT_TRUE(b.Field(5, kVoiceState) & kActive);
    EXPECT_EQ(b.state->voices[5].source_ended, badLoop ? 0 : 1);
  }
}

TEST(ApuVoiceFetch, StreamListsSegmentsAndNotifier) {
  VoiceBench b;
  // Segments 0, 1 (list A) and 3 (list B after an empty segment 2): 100 S16 frames each,
  // frame i of segment s holding 1000 s + i.
  for (uint32_t s = 0; s < 4; ++s) {
    const uint32_t data = kTestSamples + 0x1000 * s;
    b.memory.WriteU32(kTestVpssl + 8 * s, data);
    b.memory.WriteU32(kTestVpssl + 8 * s + 4, s == 2 ? 0 : 100 | (1u << 16));
    for (int16_t i = 0; i < 100; ++i) {
      const int16_t value = static_cast<int16_t>(1000 * s + i);
      b.memory.Write(data + 2 * i, &value, 2);
    }
  }
  b.SetField(1, kVoiceFmt, (1u << 24) | (1u << 23) | Fmt(1, 0));
  b.SetField(1, kVoiceState, kActive);
  b.Method(0x2F8, 1);
  b.Method(0x320, (0 << 8) | 2);
  b.Method(0x35C, (2 << 8) | 2);
  float frames[32][2];
  const int32_t expected[] = {32, 32, 32, 4};
  for (uint32_t s = 0; s < 2; ++s) {
    for (int32_t n : expected) EXPECT_EQ(apu_FetchVoiceSamples(b.state, 1, frames[0], 32), n);
    EXPECT_EQ(frames[3][0], (1000.0f * s + 99) / 32768.0f);
  }
  EXPECT_EQ(b.state->voice_ssl[1].current_list, 1);
  EXPECT_EQ(b.Notifier(1, 0, 15), 1);
  EXPECT_EQ(b.Notifier(1, 1, 15), 0);
  EXPECT_EQ(b.Reg(kApuIsts) & 0x60, 0x60u);
  EXPECT_EQ(apu_FetchVoiceSamples(b.state, 1, frames[0], 1), 1);
  EXPECT_EQ(frames[0][0], 3000.0f / 32768.0f);
  EXPECT_EQ(b.state->voice_ssl[1].current_segment, 1);

  // A list with no segments: persist pads (-1) and notifies; without persist the voice ends.
  b.Method(0x35C, 0);
  EXPECT_EQ(apu_FetchVoiceSamples(b.state, 1, frames[0], 32), -1);
  EXPECT_EQ(b.Notifier(1, 1, 15), 1);
  EXPECT_TRUE(b.Field(1, kVoiceState) & kActive);
  b.SetField(1, kVoiceFmt, (1u << 24) | Fmt(1, 0));
  b.SetField(1, kVoiceState, kActive | 0x60000000);  // in release
  EXPECT_EQ(apu_FetchVoiceSamples(b.state, 1, frames[0], 32), -1);
  EXPECT_FALSE(b.Field(1, kVoiceState) & kActive);
  EXPECT_EQ(b.state->voice_ssl[1].current_list, 0);
}

TEST(ApuVoiceFetch, StereoAdpcmBlocks) {
  VoiceBench b;
  // Block 0: left predictor 0 at index 0, right 100 at index 10; the first groups carry
  // nibbles 7, 0, 0 (left) and 8, 1, 0 (right).
  std::vector<uint8_t> block(72 * 3, 0);
  block[4] = 100;
  block[6] = 10;
  block[8] = 0x07;
  block[12] = 0x18;
  // Block 1: left predictor 0x1234. Block 2: a step index past 88.
  block[72] = 0x34;
  block[73] = 0x12;
  block[144 + 2] = 89;
  b.memory.Write(kTestSamples, block.data(), static_cast<uint32_t>(block.size()));
  b.SetField(2, kVoiceFmt, Fmt(1, 2, true, 2));
  b.SetField(2, kVoiceEbo, 1000);
  b.SetField(2, kVoiceState, kActive);
  std::vector<float> frames(2 * 192, 9.0f);
  EXPECT_EQ(apu_FetchVoiceSamples(b.state, 2, frames.data(), 192), 192);
  const float expected[][2] = {{0, 100}, {11, 98}, {13, 104}, {14, 106}};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(frames[2 * i], expected[i][0] / 32768.0f) << i;
    EXPECT_EQ(frames[2 * i + 1], expected[i][1] / 32768.0f) << i;
  }
  EXPECT_EQ(frames[2 * 64], 0x1234 / 32768.0f);
  for (int i = 128; i < 192; ++i) EXPECT_EQ(frames[2 * i], 0.0f) << i;

  int16_t decoded[kAdpcmMaxFrames * 2];
  EXPECT_EQ(apu_DecodeAdpcmBlock(decoded, block.data(), 7, 2), 0);
  EXPECT_EQ(apu_DecodeAdpcmBlock(decoded, block.data(), 72, 2), 65);
  std::vector<uint8_t> largest(kAdpcmMaxBlockBytes, 0x77);
  largest[2] = 0;
  largest[3] = 0;
  EXPECT_EQ(apu_DecodeAdpcmBlock(decoded, largest.data(), kAdpcmMaxBlockBytes, 1),
            kAdpcmMaxFrames);
}

struct RampSource {
  int32_t next = 0;
  float frames[32][2];
};

int32_t RampFill(void* user, float** out) {
  RampSource* source = static_cast<RampSource*>(user);
  for (int i = 0; i < 32; ++i) {
    source->frames[i][0] = static_cast<float>(source->next);
    source->frames[i][1] = -static_cast<float>(source->next++);
  }
  *out = source->frames[0];
  return 32;
}

TEST(ApuVoiceFetch, ResamplerPeriods) {
  // Above 16 source frames an output frame the read advances by 16.
  const struct {
    double period;
    double step;
  } cases[] = {{0.5, 2.0}, {2.0, 0.5}, {1.0, 1.0}, {1.0 / 16, 16.0}, {1.0 / 512, 16.0}};
  for (const auto& item : cases) {
    const double period = 1.0 / item.step;
    SCOPED_TRACE(item.period);
    RampSource source;
    VoiceResampler resampler{};
    resampler.source = RampFill;
    resampler.user = &source;
    resampler.channels = 2;
    std::vector<float> out(2 * 200);
    for (int part = 0; part < 2; ++part) {
      EXPECT_EQ(apu_ResamplerRead(&resampler, item.period, 100, out.data() + 200 * part), 100);
    }
    // Each source call gives 32 frames: the reads took what they used and one fill ahead.
    EXPECT_LE(source.next, static_cast<int32_t>(200 * item.step) + 64);
    for (int i = 0; i < 200; ++i) {
      EXPECT_EQ(out[2 * i], static_cast<float>(i / period)) << i;
      EXPECT_EQ(out[2 * i + 1], -static_cast<float>(i / period)) << i;
    }
    EXPECT_LE(resampler.buffered, 128);
  }
}

}  // namespace
}  // namespace kvtest

// The voice processor's frame over synthetic guest memory: the list walk and its bounds, the
// work assignment to the voice workers, serial against worker mixing, the voice-lock wait with
// its pause, the monitor's output, and the workers' start-up with its failures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/apu/voice_fixture.h"
#include "bench/testbench.h"

namespace kvtest {
namespace {

using ::testing::HasSubstr;

constexpr uint32_t kActive = 1u << 21;
constexpr uint32_t kS16 = (1u << 30) | (1u << 28);
constexpr uint32_t kLoop = 1u << 25;
constexpr uint32_t kMultipass = 1u << 21;
constexpr uint32_t kClearMix = 1u << 26;

// All eight destination slots of a voice on one bin.
uint32_t VbinAll(uint32_t bin) {
  return bin | bin << 5 | bin << 10 | bin << 16 | bin << 21 | bin << 26;
}
uint32_t FmtBins(uint32_t bin) {
  return bin | bin << 5;
}

// A looping S16 voice over `frames` frames of the sample pages from byte `offset`, every slot on
// `bin`, slot 0 at `volume` and the others silent; envelopes off, pitch 0.
void BufferVoice(VoiceBench& b, uint32_t voice, uint32_t offset, uint32_t frames, uint32_t bin,
                 uint32_t volume, uint32_t link) {
  b.SetField(voice, kVoiceFmt, kS16 | kLoop | FmtBins(bin));
  b.SetField(voice, kVoiceVbin, VbinAll(bin));
  b.SetField(voice, kVoiceBa, offset);
  b.SetField(voice, kVoiceLbo, 0);
  b.SetField(voice, kVoiceEbo, frames - 1);
  b.SetField(voice, kVoiceVolA, 0xFFFF000F | volume << 4);
  b.SetField(voice, kVoiceVolB, 0xFFFFFFFF);
  b.SetField(voice, kVoiceVolC, 0xFFFFFFFF);
  b.SetField(voice, kVoiceLink, link);
  b.SetField(voice, kVoiceState, kActive);
}

// A multipass voice reading `source` (and clearing it), every slot on `bin` at full volume.
void MultipassVoice(VoiceBench& b, uint32_t voice, uint32_t source, uint32_t bin, uint32_t link) {
  b.SetField(voice, kVoiceFmt, kMultipass | kClearMix | source << 16 | FmtBins(bin));
  b.SetField(voice, kVoiceVbin, VbinAll(bin));
  b.SetField(voice, kVoiceVolA, 0xFFFF000F);
  b.SetField(voice, kVoiceVolB, 0xFFFFFFFF);
  b.SetField(voice, kVoiceVolC, 0xFFFFFFFF);
  b.SetField(voice, kVoiceLink, link);
  b.SetField(voice, kVoiceState, kActive);
}

void FillSamples(VoiceBench& b, uint32_t frames, int16_t (*sample)(uint32_t)) {
  std::vector<int16_t> data(frames);
  for (uint32_t i = 0; i < frames; ++i) data[i] = sample(i);
  b.memory.Write(kTestSamples, data.data(), 2 * frames);
}

void SetTop(VoiceBench& b, uint32_t list, uint32_t voice) {
  apu_RegWrite(b.state, kApuListTop0 + 12 * list, voice, 4);
}

// One frame as the APU thread mixes it, with the APU lock held.
ApuMixbins MixFrame(VoiceBench& b) {
  ApuMixbins mixbins = {};
  EnterCriticalSection(&b.state->lock);
  apu_MixVoices(b.state, &mixbins);
  LeaveCriticalSection(&b.state->lock);
  return mixbins;
}

// ---- work assignment ----

TEST(ApuVoiceMix, WorkGoesOutInTurnAndABin31ChainStaysOnOneWorker) {
  struct Voice {
    uint32_t handle;
    uint32_t bin;
    bool multipassFrom31;
  };
  struct AssignCase {
    const char* name;
    int32_t workers;
    std::vector<Voice> voices;
    std::vector<int32_t> expected;  // worker of each voice
  };
  const std::vector<AssignCase> cases = {
      {"four workers, six voices", 4,
       {{100, 1, false}, {101, 2, false}, {102, 3, false}, {103, 4, false}, {104, 5, false},
        {105, 6, false}},
       {0, 1, 2, 3, 0, 1}},
      {"a chain through bin 31", 2,
       {{100, 31, false}, {101, 3, false}, {102, 0, true}, {103, 5, false}},
       {0, 0, 0, 1}},
      // Voices 0..63 add into the HRTF submix bins in their first four slots.
      {"an HRTF voice reaches bin 31 through the submix bins", 2,
       {{10, 4, false}, {101, 3, false}, {102, 0, true}, {103, 5, false}},
       {0, 0, 0, 1}},
  };
  for (const AssignCase& item : cases) {
    SCOPED_TRACE(item.name);
    VoiceBench b;
    for (uint8_t& bin : b.state->hrtf_submix_bins) bin = 31;
    std::vector<VoiceWorker> workers(static_cast<size_t>(item.workers));
    b.state->workers = workers.data();
    b.state->worker_count = item.workers;
    for (size_t i = 0; i < item.voices.size(); ++i) {
      const Voice& voice = item.voices[i];
      if (voice.multipassFrom31) {
        MultipassVoice(b, voice.handle, 31, voice.bin, kVoiceNone);
      } else {
        BufferVoice(b, voice.handle, 0, 64, voice.bin, 0, kVoiceNone);
      }
      b.state->work_list[i] = {voice.handle, static_cast<uint32_t>(i % 3)};
    }
    b.state->work_count = static_cast<int32_t>(item.voices.size());
    apu_AssignVoiceWork(b.state);
    std::vector<int32_t> seen(item.voices.size(), -1);
    uint64_t busy = 0;
    for (int32_t w = 0; w < item.workers; ++w) {
      for (int32_t k = 0; k < workers[w].item_count; ++k) {
        for (size_t i = 0; i < item.voices.size(); ++i) {
          if (workers[w].items[k].voice == item.voices[i].handle) {
            seen[i] = w;
            EXPECT_EQ(workers[w].items[k].list, i % 3);
          }
        }
      }
      if (workers[w].item_count > 0) busy |= uint64_t{1} << w;
    }
    EXPECT_EQ(seen, item.expected);
    EXPECT_EQ(b.state->busy_mask, busy);
    b.state->worker_count = 0;  // the records are the test's, no threads to stop
    b.state->workers = nullptr;
  }
}

// ---- serial against workers ----

// Every sample of two frames' mixbins within the tolerance (the workers add in another order).
void ExpectSameMix(const ApuMixbins& got, const ApuMixbins& expected, float tolerance) {
  for (uint32_t bin = 0; bin < kApuMixbins; ++bin) {
    for (uint32_t j = 0; j < kApuFrameSamples; ++j) {
      ASSERT_NEAR(got.bins[bin][j], expected.bins[bin][j], tolerance) << bin << " " << j;
    }
  }
}

int16_t Ramp(uint32_t i) {
  return static_cast<int16_t>((i * 37) % 20000 - 10000);
}

// About forty voices: list 0 adds into bin 31 (two HRTF voices among them) and other bins,
// list 1 into bins 4..9, and the multipass voice of list 2 reads bin 31, clears it and adds it
// into bin 0.
void ChainScene(VoiceBench& b) {
  FillSamples(b, 16 * 2048, &Ramp);
  for (uint8_t& bin : b.state->hrtf_submix_bins) bin = 31;
  std::vector<uint32_t> list0 = {5, 6};
  for (uint32_t v = 100; v < 120; ++v) list0.push_back(v);
  for (size_t i = 0; i < list0.size(); ++i) {
    const uint32_t v = list0[i];
    const uint32_t link = i + 1 < list0.size() ? list0[i + 1] : kVoiceNone;
    BufferVoice(b, v, 2 * (v * 97 % 30000), 200 + v, i % 3 == 0 ? 31 : 10 + i % 7, 64 * (i % 5),
                link);
  }
  for (uint32_t v = 120; v < 140; ++v) {
    BufferVoice(b, v, 2 * (v * 131 % 30000), 100 + v, 4 + v % 6, 32 * (v % 4),
                v + 1 < 140 ? v + 1 : kVoiceNone);
  }
  MultipassVoice(b, 140, 31, 0, kVoiceNone);
  SetTop(b, 0, 5);
  SetTop(b, 1, 120);
  SetTop(b, 2, 140);
}

TEST(ApuVoiceMix, FourWorkersMixWhatTheSerialMixerMixes) {
  VoiceBench serial;
  VoiceBench parallel;
  ChainScene(serial);
  ChainScene(parallel);
  parallel.StartWorkers(4);
  ASSERT_EQ(parallel.state->worker_count, 4);
  for (int frame = 0; frame < 3; ++frame) {
    SCOPED_TRACE(frame);
    const ApuMixbins expected = MixFrame(serial);
    const ApuMixbins got = MixFrame(parallel);
    ExpectSameMix(got, expected, 1e-5f);
    // The scene reached every stage: the multipass voice's bin has sound, its source is empty.
    float bin0 = 0.0f;
    float bin5 = 0.0f;
    for (uint32_t j = 0; j < kApuFrameSamples; ++j) {
      bin0 += std::fabs(expected.bins[0][j]);
      bin5 += std::fabs(expected.bins[5][j]);
      EXPECT_EQ(got.bins[31][j], 0.0f);
    }
    EXPECT_GT(bin0, 0.1f);
    EXPECT_GT(bin5, 0.1f);
  }
  EXPECT_EQ(parallel.state->work_skipped, 0u);
}

int16_t Dc256(uint32_t) {
  return 256;  // 1/128
}

TEST(ApuVoiceMix, OnlyAFrameThatCostsEnoughGoesToTheWorkers) {
  // The last serial frame's cost against the threshold and against the workers' last frame;
  // either way the mix is the serial one.
  const struct {
    int64_t cost;
    int64_t workerCost;  // 0: not timed yet
    bool workers;
  } cases[] = {{0, 0, false},
               {kApuWorkersFromUs - 1, 0, false},
               {kApuWorkersFromUs - 1, 1, false},
               {kApuWorkersFromUs, 0, true},
               {1000000, 0, true},
               {1000000, 999999, true},
               {1000000, 1000000, false},
               {kApuWorkersFromUs, 5000, false}};
  for (const auto& item : cases) {
    SCOPED_TRACE(item.cost);
    SCOPED_TRACE(item.workerCost);
    VoiceBench serial;
    VoiceBench gated;
    ChainScene(serial);
    ChainScene(gated);
    apu_StartVoiceWorkers(gated.state, 2);
    ASSERT_EQ(gated.state->workers_from_us, kApuWorkersFromUs);
    gated.state->voice_cost_us = item.cost;
    gated.state->worker_cost_us = item.workerCost;
    const uint32_t generation = gated.state->work_generation.load();
    const ApuMixbins expected = MixFrame(serial);
    const ApuMixbins got = MixFrame(gated);
    EXPECT_EQ(gated.state->work_generation.load() != generation, item.workers);
    ExpectSameMix(got, expected, 1e-5f);
    // Each frame leaves its own time for the next frame's choice.
    if (item.workers) {
      EXPECT_NE(gated.state->worker_cost_us, item.workerCost);
    } else {
      EXPECT_LT(gated.state->voice_cost_us, 1000000);
    }
    EXPECT_EQ(gated.state->work_count, 0);
  }
  // A costly frame times the way not taken every 64th frame, then goes back.
  VoiceBench b;
  ChainScene(b);
  apu_StartVoiceWorkers(b.state, 2);
  std::vector<int> taken;
  for (uint32_t frame = 0; frame < 2 * kApuMixProbeFrames; ++frame) {
    b.state->voice_cost_us = 1000000;  // serial stays the costlier way
    b.state->worker_cost_us = 1;
    const uint32_t generation = b.state->work_generation.load();
    MixFrame(b);
    if (b.state->work_generation.load() == generation) taken.push_back(static_cast<int>(frame));
  }
  EXPECT_EQ(taken, (std::vector<int>{static_cast<int>(kApuMixProbeFrames) - 1,
                                      2 * static_cast<int>(kApuMixProbeFrames) - 1}));
}

// Lists a guest may build on purpose or by mistake: each reaches some voice more than once.
struct HostileLists {
  const char* name;
  void (*build)(VoiceBench& b);
  uint64_t skipped;  // visits of a voice already rendered this frame
};

void SelfLinked(VoiceBench& b) {
  BufferVoice(b, 100, 0, 64, 3, 0, 100);
  SetTop(b, 0, 100);
}
void TwoVoiceCycle(VoiceBench& b) {
  BufferVoice(b, 100, 0, 64, 3, 0, 101);
  BufferVoice(b, 101, 0, 64, 4, 64, 100);
  SetTop(b, 0, 100);
}
void OneVoiceOnTwoLists(VoiceBench& b) {
  BufferVoice(b, 130, 0, 64, 3, 0, 101);
  BufferVoice(b, 101, 0, 64, 4, 0, kVoiceNone);
  SetTop(b, 0, 130);
  SetTop(b, 1, 130);
}
void AllVoicesTwice(VoiceBench& b) {
  for (uint32_t v = 0; v < kApuVoices; ++v) {
    BufferVoice(b, v, 0, 64, 6, 32 * (v % 8), v + 1 < kApuVoices ? v + 1 : kVoiceNone);
  }
  SetTop(b, 0, 0);
  SetTop(b, 1, 0);
  SetTop(b, 2, 128);
}

TEST(ApuVoiceMix, HostileListsMixTheSameSeriallyAndOnWorkers) {
  const HostileLists cases[] = {
      {"a voice linked to itself", &SelfLinked, 255},
      {"a cycle of two voices", &TwoVoiceCycle, 254},
      {"a voice on two lists", &OneVoiceOnTwoLists, 2},
      {"every voice on all three lists", &AllVoicesTwice, 256 + 128},
  };
  for (const HostileLists& item : cases) {
    SCOPED_TRACE(item.name);
    VoiceBench serial;
    VoiceBench parallel;
    for (VoiceBench* b : {&serial, &parallel}) {
      FillSamples(*b, 64, &Dc256);
      item.build(*b);
    }
    parallel.StartWorkers(3);
    ASSERT_EQ(parallel.state->worker_count, 3);
    for (int frame = 0; frame < 2; ++frame) {
      SCOPED_TRACE(frame);
      const ApuMixbins expected = MixFrame(serial);
      const ApuMixbins got = MixFrame(parallel);
      ExpectSameMix(got, expected, 1e-6f);
      // Heard once: each voice adds its level once, not once per visit.
      if (item.build == &AllVoicesTwice) {
        double level = 0.0;
        for (uint32_t v = 64; v < kApuVoices; ++v) level += std::pow(10.0, -32.0 * (v % 8) / 1280);
        EXPECT_NEAR(expected.bins[6][0], level / 128.0, 1e-5);
      } else {
        EXPECT_EQ(expected.bins[3][0], 1.0f / 128.0f);
      }
    }
    EXPECT_EQ(serial.state->work_skipped, 2 * item.skipped);
    EXPECT_EQ(parallel.state->work_skipped, 2 * item.skipped);
  }
}

// ---- list walk ----

TEST(ApuVoiceMix, ListWalkBounds) {
  constexpr float kDc = 1.0f / 128.0f;
  for (int32_t workers : {0, 2}) {
    SCOPED_TRACE("a cycle is cut after 256 visits");
    SCOPED_TRACE(workers);
    VoiceBench b;
    FillSamples(b, 64, &Dc256);
    BufferVoice(b, 100, 0, 64, 3, 0, 101);
    BufferVoice(b, 101, 0, 64, 4, 0, 100);
    SetTop(b, 0, 100);
    if (workers > 0) b.StartWorkers(workers);
    // Each voice is rendered once; the other 254 visits are skipped and counted.
    const ApuMixbins mix = MixFrame(b);
    EXPECT_EQ(mix.bins[3][0], kDc);
    EXPECT_EQ(mix.bins[4][31], kDc);
    EXPECT_EQ(b.state->work_skipped, 254u);
  }
  {
    SCOPED_TRACE("more than 256 listed entries");
    VoiceBench b;
    FillSamples(b, 64, &Dc256);
    for (uint32_t v = 0; v < kApuVoices; ++v) {
      BufferVoice(b, v, 0, 64, 6, 0xFFF, v + 1 < kApuVoices ? v + 1 : kVoiceNone);
      // Slot 4 alone (volume 4, vbin bits 21-25) is heard, on bin 5: HRTF voices too.
      b.SetField(v, kVoiceVbin, (VbinAll(6) & ~(31u << 21)) | 5u << 21);
      b.SetField(v, kVoiceVolC, 0xFFFF000F);
    }
    SetTop(b, 0, 0);
    SetTop(b, 1, 200);  // list 1 runs through 200..255 again
    b.StartWorkers(3);
    const ApuMixbins mix = MixFrame(b);
    for (uint32_t j = 0; j < kApuFrameSamples; ++j) ASSERT_EQ(mix.bins[5][j], 256 * kDc) << j;
    EXPECT_EQ(b.state->work_skipped, 56u);
  }
  {
    SCOPED_TRACE("a link of 0x1234 ends the list");
    VoiceBench b;
    FillSamples(b, 64, &Dc256);
    BufferVoice(b, 100, 0, 64, 3, 0, 0x1234);
    SetTop(b, 0, 100);
    const ApuMixbins mix = MixFrame(b);
    EXPECT_EQ(mix.bins[3][0], kDc);
    // Nothing past the link was taken for a voice: no idle-voice method was issued for it.
    EXPECT_NE(b.Reg(kApuLastMethod), 0x8000u);
    EXPECT_EQ(b.state->progress_voice.load(), 0xFFFFFFFFu);
  }
  {
    SCOPED_TRACE("empty lists");
    VoiceBench b;
    for (uint32_t list = 0; list < 3; ++list) {
      apu_RegWrite(b.state, kApuListTop0 + 12 * list + 4, 0x1111, 4);
    }
    const ApuMixbins mix = MixFrame(b);
    for (uint32_t list = 0; list < 3; ++list) {
      EXPECT_EQ(b.Reg(kApuListTop0 + 12 * list + 4), kVoiceNone) << list;
    }
    for (const auto& bin : mix.bins) {
      for (float sample : bin) ASSERT_EQ(sample, 0.0f);
    }
    EXPECT_EQ(b.Reg(kApuLastMethod), 0u);
  }
}

TEST(ApuVoiceMix, AListedIdleVoiceGetsTheIdleMethodEveryFrame) {
  for (int32_t workers : {0, 2}) {
    SCOPED_TRACE(workers);
    VoiceBench b;
    if (workers > 0) b.StartWorkers(workers);
    BufferVoice(b, 90, 0, 64, 3, 0, kVoiceNone);
    b.SetField(90, kVoiceState, 0);
    SetTop(b, 2, 90);
    apu_RegWrite(b.state, kApuFeTrapControl, 0x8000, 4);
    MixFrame(b);
    EXPECT_EQ(b.Reg(kApuLastMethod), 0x8000u);
    EXPECT_EQ(b.Reg(kApuLastArgument), 90u);
    EXPECT_EQ(b.Reg(kApuFectl) & 0xFE0, 0xFE0u);
    EXPECT_EQ(b.state->irq_update_requested.load(), 1);
  }
}

// ---- the voice-lock wait ----

struct LockWaitScript {
  MCPXAPUState* state = nullptr;
  std::vector<uint32_t> waits;
  size_t waitsBefore = 3;
  bool pause = false;  // else the lock is given back
};
LockWaitScript lockScript;

void ScriptedWait(MCPXAPUState*, uint32_t milliseconds) {
  lockScript.waits.push_back(milliseconds);
  if (lockScript.waits.size() < lockScript.waitsBefore) return;
  if (lockScript.pause) {
    lockScript.state->pause_request.store(1);
  } else {
    apu_SetVoiceLock(lockScript.state, 7, false);
  }
}

TEST(ApuVoiceMix, ALockedVoiceHoldsTheFrameInMillisecondStepsUntilReleasedOrPaused) {
  for (bool pause : {false, true}) {
    SCOPED_TRACE(pause ? "paused" : "released");
    VoiceBench b;
    FillSamples(b, 64, &Dc256);
    BufferVoice(b, 7, 0, 64, 8, 0, 100);
    BufferVoice(b, 100, 0, 64, 9, 0, kVoiceNone);
    SetTop(b, 0, 7);
    b.StartWorkers(2);
    apu_SetVoiceLock(b.state, 7, true);  // a voice-on in progress on the method thread
    lockScript = LockWaitScript{};
    lockScript.state = b.state;
    lockScript.pause = pause;
    const ApuPacingClock platform = apu_SetPacingClock(nullptr);
    ApuPacingClock scripted = platform;
    scripted.wait_ms = &ScriptedWait;
    apu_SetPacingClock(&scripted);
    const ApuMixbins mix = MixFrame(b);
    apu_SetPacingClock(&platform);
    EXPECT_EQ(lockScript.waits, std::vector<uint32_t>(3, 1u));
    EXPECT_EQ(b.state->work_count, 0);
    // Paused: the frame gets none of the queued voices. Released: both voices play.
    const float expected = pause ? 0.0f : 1.0f / 128.0f;
    EXPECT_EQ(mix.bins[9][0], expected);
    EXPECT_EQ(mix.bins[9][31], expected);
  }
}

// ---- the monitor ----

TEST(ApuVoiceMix, MonitorModeAddsIntoItsSlotOfTheOutputBlockAndLeavesTheBinsEmpty) {
  for (int32_t workers : {0, 3}) {
    SCOPED_TRACE(workers);
    VoiceBench b;
    if (workers > 0) b.StartWorkers(workers);
    FillSamples(b, 64, [](uint32_t) -> int16_t { return 16384; });  // 0.5
    BufferVoice(b, 70, 0, 64, 3, 0, kVoiceNone);
    SetTop(b, 0, 70);
    b.state->output_mode = 1;
    b.state->frame_count.store(13);  // slot 5
    for (int16_t& sample : b.state->output_block) sample = 100;
    for (uint32_t i = 0; i < 64; ++i) b.state->output_block[64 * 5 + i] = 0x7FFF;
    const ApuMixbins mix = MixFrame(b);
    // 0.5 x 32767 truncates to 16383; added to 32767 it wraps to -16386.
    for (uint32_t i = 0; i < 64; ++i) ASSERT_EQ(b.state->output_block[64 * 5 + i], -16386) << i;
    for (uint32_t i = 0; i < 64 * 8; ++i) {
      if (i / 64 != 5) {
        ASSERT_EQ(b.state->output_block[i], 100) << i;
      }
    }
    for (const auto& bin : mix.bins) {
      for (float sample : bin) ASSERT_EQ(sample, 0.0f);
    }
    for (const auto& frame : b.state->vp_monitor.frames) {
      EXPECT_EQ(frame[0], 0.0f);
      EXPECT_EQ(frame[1], 0.0f);
    }
  }
}

// ---- worker start-up ----

int startsLeft = 0;
HANDLE StartTwoThenRefuse(LPTHREAD_START_ROUTINE procedure, void* argument) {
  if (startsLeft-- > 0) return CreateThread(nullptr, 0, procedure, argument, 0, nullptr);
  SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return nullptr;
}

KV_CHILD_CASE(ApuWorkerThatCannotStart) {
  VoiceBench b;
  startsLeft = 2;
  apu_SetThreadStarter(&StartTwoThenRefuse);
  apu_StartVoiceWorkers(b.state, 4);
  apu_SetThreadStarter(nullptr);
  if (b.state->worker_count != 0 || b.state->workers != nullptr) return 2;
  // The serial mixer plays on.
  FillSamples(b, 64, &Dc256);
  BufferVoice(b, 100, 0, 64, 3, 0, kVoiceNone);
  SetTop(b, 0, 100);
  return MixFrame(b).bins[3][0] == 1.0f / 128.0f ? 0 : 3;
}

KV_CHILD_CASE(ApuWorkersAtStartUp) {
  GuestMemory memory;
  MCPXAPUState* state = apu_Init(memory.Base());
  if (state == nullptr) return 2;
  std::fprintf(stderr, "workers=%d\n", static_cast<int>(state->worker_count));
  apu_Shutdown(state);
  return 0;
}

TEST(ApuVoiceMix, WorkerStartUp) {
  const ChildResult refused = RunChild("ApuWorkerThatCannotStart");
  ASSERT_TRUE(refused.started);
  EXPECT_EQ(refused.exitCode, 0u) << refused.standardError;
  EXPECT_THAT(PlainText(refused.standardError),
              HasSubstr("[APU] VP worker thread 2 could not start (error 8); using serial mixer\n"));

  SYSTEM_INFO info;
  GetSystemInfo(&info);
  const int expected = info.dwNumberOfProcessors > 8 ? 8 : static_cast<int>(info.dwNumberOfProcessors);
  const ChildResult normal = RunChild("ApuWorkersAtStartUp");
  ASSERT_EQ(normal.exitCode, 0u) << normal.standardError;
  EXPECT_THAT(PlainText(normal.standardError),
              HasSubstr("[APU] VP voice workers initialized: " + std::to_string(expected) + "\n"));
  EXPECT_THAT(PlainText(normal.standardError), HasSubstr("workers=" + std::to_string(expected)));

  const ChildResult disabled =
      RunChild("ApuWorkersAtStartUp", {{"KESTRION_DISABLE_APU_WORKERS", "1"}});
  ASSERT_EQ(disabled.exitCode, 0u) << disabled.standardError;
  EXPECT_THAT(PlainText(disabled.standardError), HasSubstr("[APU] VP voice workers disabled\n"));
  EXPECT_THAT(PlainText(disabled.standardError), HasSubstr("workers=0\n"));
}

}  // namespace
}  // namespace kvtest

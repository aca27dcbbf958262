// The voice processor's diagnostics in child processes, one per switch setting: the trace lines
// with their limits, the monitor chain's line, and the progress and stream reports.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/testbench.h"
#include "tests/apu/voice_fixture.h"

namespace kvtest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The same methods and renders whatever the switches say.
KV_CHILD_CASE(ApuVoiceTraces) {
  VoiceBench b;
  for (uint32_t i = 0; i < 8200; ++i) b.Method(0x600, i);
  b.Method(0x2F8, 4);
  for (uint32_t argument : {0x10000000u, 0x10000000u, 0x1000FFFFu, 0x20000000u}) {
    b.Method(0x37C, argument);
  }
  b.Method(0x204, 0x0B);
  // Voice 70 of list 2 leads back to itself through voice 71: each monitor walk meets a repeat.
  std::vector<int16_t> dc(64, 1000);
  b.memory.Write(kTestSamples, dc.data(), 128);
  for (uint32_t voice : {70u, 71u}) {
    b.SetField(voice, kVoiceFmt, (1u << 30) | (1u << 28) | (1u << 25));
    b.SetField(voice, kVoiceEbo, 63);
    b.SetField(voice, kVoiceLink, voice == 70 ? 71 : 70);
    b.SetField(voice, kVoiceState, 1u << 21);
  }
  b.state->output_mode = 1;
  for (int frame = 0; frame < 20; ++frame) {
    float bins[kApuMixbins][kApuFrameSamples] = {};
    float monitor[kApuFrameSamples][2] = {};
    apu_RenderVoice(b.state, bins, monitor, 70, 2);
  }
  b.state->output_mode = 0;
  // Voice 20's voice-on at the head of list 1, its HRTF entry and its release.
  b.SetField(20, kVoiceFmt, 0x58030000);  // stereo S16, spb 4
  b.SetField(20, kVoiceEa0, 0xF0000000);  // pitch-scale -16
  b.SetField(20, kVoiceLink, 0x1000FFFF);  // pitch 4096
  b.SetField(20, kVoiceBa, 0x00123456);
  b.SetField(20, kVoiceLbo, 0x00000010);
  b.SetField(20, kVoiceEbo, 0x000007FF);
  b.SetField(20, kVoiceVbin, 0x00001234);
  b.SetField(20, kVoiceVolA, 0x11111111);
  b.SetField(20, kVoiceVolB, 0x22222222);
  b.SetField(20, kVoiceVolC, 0x33333333);
  b.SetField(20, kVoiceHrtf, kVoiceNone);
  b.Method(0x2F8, 20);
  b.Method(0x320, 5 << 8 | 3);
  b.Method(0x35C, 9 << 8 | 2);
  b.Method(0x120, 0x20000);
  b.Method(0x124, 20);
  b.Method(0x31C, 3);
  b.Method(0x12C, 20);
  // A second and a bit of frames of one DC voice for the reports that come once a second.
  b.SetField(20, kVoiceState, 0);
  for (uint32_t voice : {90u}) {
    b.SetField(voice, kVoiceFmt, (1u << 30) | (1u << 28) | (1u << 25));
    b.SetField(voice, kVoiceEbo, 63);
    b.SetField(voice, kVoiceVbin, 3);
    b.SetField(voice, kVoiceVolA, 0xFFFF000F);
    b.SetField(voice, kVoiceVolB, 0xFFFFFFFF);
    b.SetField(voice, kVoiceVolC, 0xFFFFFFFF);
    b.SetField(voice, kVoiceLink, kVoiceNone);
    b.SetField(voice, kVoiceState, 1u << 21);
  }
  apu_RegWrite(b.state, kApuListTop0, 90, 4);
  apu_RegWrite(b.state, kApuListTop0 + 12, kVoiceNone, 4);
  const ULONGLONG start = GetTickCount64();
  EnterCriticalSection(&b.state->lock);
  while (GetTickCount64() - start < 1300) {
    ApuMixbins mixbins = {};
    apu_MixVoices(b.state, &mixbins);
    Sleep(1);
  }
  LeaveCriticalSection(&b.state->lock);
  return 0;
}

// Standard error of the traces' child with one switch set (none for an empty name).
std::string TracesWith(const char* name) {
  std::vector<EnvChange> env;
  if (name[0] != '\0') env.push_back({name, "1"});
  const ChildResult run = RunChild("ApuVoiceTraces", env);
  EXPECT_EQ(run.exitCode, 0u) << name << "\n" << run.standardError;
  return PlainText(run.standardError);
}

TEST(ApuVoiceTrace, EachSwitchPrintsItsLinesWithinItsLimit) {
  const std::string none = TracesWith("");
  EXPECT_EQ(Count(none, "[APU-SSL]"), 0u);
  EXPECT_EQ(Count(none, "[APU-PITCH]"), 0u);
  EXPECT_EQ(Count(none, "[APU-HEADROOM]"), 0u);
  // The chain line has no switch: the first 16 repeats only.
  EXPECT_EQ(Count(none, "[APU-MP-CHAIN] start=70 invalid-or-repeated=70 ep=0\n"), 16u) << none;
  EXPECT_EQ(Count(none, "[APU-MP-CHAIN]"), 16u);

  const std::string sslText = TracesWith("KESTRION_TRACE_APU_SSL");
  EXPECT_EQ(Count(sslText, "[APU-SSL] event=set-offset voice=0 ssl=-1 seg=0 base=0 count=0 "
                           "offset=00300000 length="),
            8192u);
  EXPECT_THAT(sslText, HasSubstr("length=00001FFF ep=0\n"));
  EXPECT_THAT(sslText, Not(HasSubstr("length=00002000")));  // the 8193rd
  EXPECT_EQ(Count(sslText, "[APU-PITCH]"), 0u);

  const std::string pitchText = TracesWith("KESTRION_TRACE_APU_PITCH");
  // The same pitch again prints nothing, also when the method's low half differs.
  EXPECT_EQ(Count(pitchText, "[APU-PITCH]"), 2u) << pitchText;
  EXPECT_THAT(pitchText, HasSubstr("[APU-PITCH] voice=4 argument=10000000 pitch=4096 rate=0.5 "
                                   "ep=0\n[APU-PITCH] voice=4 argument=20000000 pitch=8192 "
                                   "rate=0.25 ep=0\n"));

  EXPECT_THAT(TracesWith("KESTRION_TRACE_APU_HEADROOM"),
              HasSubstr("[APU-HEADROOM] type=submix bin=1 amount=3 raw=0000000B\n"));
  EXPECT_EQ(Count(none, "[APU-VOICE-ON]") + Count(none, "[APU-HRTF") + Count(none, "[APU-ENV") +
                Count(none, "[APU-MIXBINS]") + Count(none, "[APU-VOICES]") +
                Count(none, "[APU-VOICE-ENERGY]"),
            0u);
}

TEST(ApuVoiceTrace, VoiceOnEntryReleaseAndTheReportsOfEachSecond) {
  EXPECT_THAT(TracesWith("KESTRION_TRACE_APU_VOICE_ON"),
              HasSubstr("[APU-VOICE-ON] handle=20 list=2 argument=00000014 antecedent=00020000 "
                        "previous-link=FFFF previous-active=0 fmt=58030000 stream=0 stereo=1 "
                        "sample=1 container=1 spb=4 pitch=4096 pitch-scale=-16 base-rate=0.5 "
                        "ba=123456 lbo=000010 ebo=0007FF ssl=5+3/9+2 vbin=00001234 "
                        "vol=11111111/22222222/33333333\n"));

  EXPECT_THAT(TracesWith("KESTRION_TRACE_APU_HRTF"),
              HasSubstr("[APU-HRTF-TARGET] voice=20 previous=65535 target=3\n"));

  const std::string envelopeText = TracesWith("KESTRION_TRACE_APU_ENVELOPE");
  EXPECT_THAT(envelopeText, HasSubstr("[APU-ENVELOPE] event=release us="));
  EXPECT_THAT(envelopeText, HasSubstr(" voice=20 state="));

  // DC 1000 / 32768 on bin 3 of one voice, every frame.
  EXPECT_THAT(TracesWith("KESTRION_TRACE_APU_MIXBINS"),
              HasSubstr(" monitor_l=0.000000/0.000000 monitor_r=0.000000/0.000000 "
                        "bin3=0.030518/0.030518\n"));
  const std::string voicesText = TracesWith("KESTRION_TRACE_APU_VOICES");
  EXPECT_THAT(voicesText, HasSubstr(" active_per_frame=1.00 voice_us="));
  EXPECT_THAT(voicesText, HasSubstr("  [APU-VOICE] handle=90 calls="));
  EXPECT_THAT(TracesWith("KESTRION_TRACE_APU_VOICE_ENERGY"),
              HasSubstr(" pre=0.03051758 post=0.03051758 avg_gain=0.00000000\n"));
}

// A running instance with its gate closed: a stream voice, a frame mixed by hand, then the
// reports, and both again after shutdown.
KV_CHILD_CASE(ApuReports) {
  apu_PrintProgress();
  GuestMemory memory;
  MCPXAPUState* state = apu_Init(memory.Base());
  if (state == nullptr) return 2;
  apu_RegWrite(state, kApuVpv, kTestVpv, 4);
  apu_RegWrite(state, kApuVpssl, kTestVpssl, 4);
  apu_RegWrite(state, kApuFen, kTestFen, 4);
  for (uint32_t list = 0; list < 3; ++list) {
    apu_RegWrite(state, kApuListTop0 + 12 * list, list == 1 ? 12 : kVoiceNone, 4);
  }
  const uint32_t record = kTestVpv + 128 * 12;
  memory.WriteU32(record + kVoiceFmt, 0x51000000);  // a stream voice, not active
  memory.WriteU32(record + kVoiceCbo, 0x12345678);
  memory.WriteU32(record + kVoiceEbo, 0x00000FFF);
  memory.WriteU32(record + kVoiceVbin, 0x00001234);
  memory.WriteU32(record + kVoiceHrtf, 0x0000FFFF);
  memory.WriteU32(record + kVoiceVolA, 0x11111111);
  memory.WriteU32(record + kVoiceVolB, 0x22222222);
  memory.WriteU32(record + kVoiceVolC, 0x33333333);
  memory.WriteU32(record + kVoiceLink, kVoiceNone);
  memory.WriteU32(kTestVpssl + 8 * 5, 0x00123456);
  memory.WriteU32(kTestVpssl + 8 * 5 + 4, 0x00020040);
  *memory.At(kTestFen + 16 * (2 + 4 * 12 + 1) + 15) = 1;
  apu_RegWrite(state, kApuVoiceWindow + 0x2F8, 12, 4);
  apu_RegWrite(state, kApuVoiceWindow + 0x320, 5 << 8 | 3, 4);
  apu_RegWrite(state, kApuVoiceWindow + 0x35C, 9 << 8 | 2, 4);
  EnterCriticalSection(&state->lock);
  ApuMixbins mixbins = {};
  apu_MixVoices(state, &mixbins);
  LeaveCriticalSection(&state->lock);
  apu_PrintProgress();
  apu_DumpStreams();
  apu_Shutdown(state);
  apu_PrintProgress();
  apu_DumpStreams();
  return 0;
}

TEST(ApuVoiceTrace, ProgressAndStreamReports) {
  const ChildResult run = RunChild("ApuReports");
  ASSERT_EQ(run.exitCode, 0u) << run.standardError;
  const std::string err = PlainText(run.standardError);
  EXPECT_EQ(Count(err, "[APU-PROGRESS] unavailable\n"), 2u) << err;
  EXPECT_EQ(Count(err, "[APU-STREAM-DUMP] unavailable\n"), 1u);
  // Between frames: the mixer's last stage (the idle voice of list 1), no voice, list or step.
  EXPECT_THAT(err, HasSubstr("[APU-PROGRESS] stage=21 heartbeat=0 ep=0 voice=-1 list=-1 "
                             "iteration=-1 SECTL=00000000 FECTL=00000000\n"));
  EXPECT_THAT(err, HasSubstr("[APU-STREAM-DUMP] frame=0 ep=0 samples=0 next_us="));
  EXPECT_THAT(err, HasSubstr(" pause=0 idle=0 muted=0 SECTL=00000000 FECTL=00000000 "
                             "ISTS=00000000 IEN=00000000 VPV=00100000 VPSSL=00300000 "
                             "FEN=00400000 lists=FFFF/000C/FFFF\n"));
  EXPECT_THAT(err, HasSubstr("  voice=12 fmt=51000000 state=00000000 cbo=345678 ebo=000FFF "
                             "ssl=0:0 A=5+3 B=9+2 seg=00123456/00020040 vbin=00001234 "
                             "hrtf=FFFF vol=11111111/22222222/33333333 "
                             "notify=00/01/00/00\n"));
  EXPECT_EQ(Count(err, "  voice="), 1u);
}

}  // namespace
}  // namespace kvtest

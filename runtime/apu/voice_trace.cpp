// The voice processor's diagnostics: trace lines on standard error behind their switches (each
// read once per process), the statistics behind the once-a-second reports, and the on-demand
// progress and stream reports that hooks call to see where audio is stuck.
#include <windows.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "runtime/apu/apu_internal.h"

namespace {

// Used by the report clocks and also by the per-voice limit in apu_TraceHrtfVoice.
constexpr int64_t kReportMicroseconds = 1000000;
// This cap and the two after it count lines per process, not per second: their counters are never
// reset by a report.
constexpr uint32_t kPitchLines = 4096;
constexpr uint32_t kSslLines = 8192;
constexpr uint32_t kMpChainLines = 16;

// One switch: its presence counts, read on first use.
struct Switch {
  const char* name;
  // -1 means not read yet; after the first On() it holds 0 or 1.
  std::atomic<int> value{-1};
  // Two threads may both find -1 and both read the environment. Each stores what it found and
  // nothing else is published through the value, so relaxed order is enough.
  bool On() {
    int known = value.load(std::memory_order_relaxed);
    if (known < 0) {
      known = apu_EnvSet(name) ? 1 : 0;
      value.store(known, std::memory_order_relaxed);
    }
    return known != 0;
  }
};

Switch voiceOnSwitch{"KESTRION_TRACE_APU_VOICE_ON"};
Switch pitchSwitch{"KESTRION_TRACE_APU_PITCH"};
Switch headroomSwitch{"KESTRION_TRACE_APU_HEADROOM"};
Switch hrtfSwitch{"KESTRION_TRACE_APU_HRTF"};
Switch sslSwitch{"KESTRION_TRACE_APU_SSL"};
Switch starvationSwitch{"KESTRION_TRACE_APU_STARVATION"};
Switch envelopeSwitch{"KESTRION_TRACE_APU_ENVELOPE"};
Switch energySwitch{"KESTRION_TRACE_APU_VOICE_ENERGY"};
Switch voicesSwitch{"KESTRION_TRACE_APU_VOICES"};
Switch mixbinsSwitch{"KESTRION_TRACE_APU_MIXBINS"};

// A once-a-second report: due when a second has passed since the last; the first call starts
// the clock.
struct ReportClock {
  // -1 marks a clock that has not started, since 0 could be a real time.
  int64_t last_us = -1;
  // last_us is plain memory, so calls on one clock must not overlap. If the first call comes at
  // 5000000 it returns false, a call at 5999999 is still false, and one at 6000000 is true.
  bool Due() {
    const int64_t now = apu_NowMicroseconds();
    if (last_us < 0) {
      last_us = now;
      return false;
    }
    if (now - last_us < kReportMicroseconds) return false;
    // The next second runs from this call, not from the moment it fell due, so a late call does
    // not cause a burst of reports to catch up.
    last_us = now;
    return true;
  }
};

// One voice's padding since the last report. Calls that needed no padding are not counted in
// calls; they only end the run.
struct Starvation {
  uint64_t calls;
  uint64_t padded;
  uint32_t run;
  uint32_t max_run;
};

// Sums for one voice: pre and post are divided by samples under a square root, so they must be
// sums of squares, while gain grows by one value per call.
struct Energy {
  uint64_t samples;
  double pre;
  double post;
  double gain;
};

// Totals since the last voices report. The first four fields come from apu_TraceMixFrame, the two
// per-voice arrays from apu_TraceVoiceTime.
struct Mixer {
  uint64_t frames;
  uint64_t traversed;
  uint64_t active;
  uint64_t voice_us;
  uint64_t calls[kApuVoices];
  uint64_t us[kApuVoices];
};

struct MixbinLevels {
  uint64_t frames;
  double squares[kApuMixbins + 2];  // the bins, then the monitor's left and right
  float peaks[kApuMixbins + 2];
};

// What the last "consume" line of a voice showed, kept so that apu_TraceSsl can drop repeats.
// traced tells an empty row from a real position of all zeros.
struct StreamPosition {
  bool traced;
  int32_t list;
  int32_t segment;
  uint32_t offset;
  uint32_t length;
};

// Rendering threads write a voice's starvation and stream rows only while they render it; the
// reports read them on the APU thread after the frame's workers are done.
Starvation starvation[kApuVoices];
StreamPosition streams[kApuVoices];
// Guarded by energyLock, both when a call adds to a row and when the report reads and clears it.
Energy energy[kApuVoices];
SRWLOCK energyLock = SRWLOCK_INIT;
Mixer mixer;
MixbinLevels levels;
// Each report has a clock of its own, because a shared one would be restarted by whichever report
// asked first.
ReportClock starvationClock, energyClock, voicesClock, mixbinsClock, tableClock;
int64_t hrtfVoiceLast[64];
// Lets a voice's first line out at once, whatever the clock reads; hrtfVoiceLast means nothing
// until this is set. Both arrays are guarded by hrtfVoiceLock.
bool hrtfVoiceSeen[64];
SRWLOCK hrtfVoiceLock = SRWLOCK_INIT;

// Tells a voice that was never traced from one whose last pitch was 0.
bool pitchTraced[kApuVoices];
int32_t pitchLast[kApuVoices];
std::atomic<uint32_t> pitchLines{0};
std::atomic<uint32_t> sslLines{0};
std::atomic<uint32_t> mpChainLines{0};

int Ep(MCPXAPUState* state) {
  return static_cast<int>(state->frame_count.load(std::memory_order_relaxed));
}

// The pitch is a signed exponent with 4096 steps to the octave, and the result is the reciprocal:
// 0 gives 1.0, 4096 gives 0.5 and -4096 gives 2.0.
double BaseRate(int32_t pitch) {
  return 1.0 / std::exp2(static_cast<double>(pitch) / 4096.0);
}

// The pitch is the upper half of the word, and the int16_t cast restores its sign: 0xF0000000
// gives 0xF000, which is -4096.
int32_t PitchOf(uint32_t linkWord) {
  return static_cast<int16_t>(linkWord >> 16);
}

// The counters cover the interval since the last report, but the list, segment and counts are
// those at the time of printing, not at the time of the padding.
void ReportStarvation(MCPXAPUState* state) {
  for (uint32_t v = 0; v < kApuVoices; ++v) {
    Starvation& row = starvation[v];
    if (row.calls == 0) continue;
    const VoiceSslState& ssl = state->voice_ssl[v];
    std::fprintf(stderr,
                 "[APU-STARVE] voice=%u calls=%llu padded=%llu max_consecutive=%u ssl=%u seg=%u "
                 "counts=%u/%u\n",
                 v, static_cast<unsigned long long>(row.calls),
                 static_cast<unsigned long long>(row.padded), row.max_run,
                 static_cast<unsigned>(ssl.current_list),
                 static_cast<unsigned>(ssl.current_segment), static_cast<unsigned>(ssl.count_a),
                 static_cast<unsigned>(ssl.count_b));
    // This clears run as well, so a starvation that goes on across a report starts again from 0
    // and max_consecutive cannot exceed calls.
    row = Starvation{};
  }
}

// The lock is held while printing, so an apu_TraceVoiceEnergy call on another thread waits until
// every row is printed and cleared.
void ReportEnergy() {
  AcquireSRWLockExclusive(&energyLock);
  for (uint32_t v = 0; v < kApuVoices; ++v) {
    Energy& row = energy[v];
    if (row.samples == 0) continue;
    const double samples = static_cast<double>(row.samples);
    // samples / 64 gives back the number of calls, because each call adds 64: 640 samples are 10
    // calls, so a gain sum of 5.0 prints as 0.5. The skip above keeps the divisors from being
    // zero.
    std::fprintf(stderr, "[APU-VOICE-ENERGY] voice=%u samples=%llu pre=%.8f post=%.8f avg_gain=%.8f\n",
                 v, static_cast<unsigned long long>(row.samples), std::sqrt(row.pre / samples),
                 std::sqrt(row.post / samples), row.gain / (samples / 64.0));
    row = Energy{};
  }
  ReleaseSRWLockExclusive(&energyLock);
  std::fflush(stderr);
}

void ReportVoices() {
  // Both divisors fall back to 1 so that an interval without frames or active voices prints 0.00
  // instead of dividing by zero.
  const double frames = mixer.frames == 0 ? 1.0 : static_cast<double>(mixer.frames);
  const double active = mixer.active == 0 ? 1.0 : static_cast<double>(mixer.active);
  std::fprintf(stderr,
               "[APU-VOICES] frames=%llu traversed=%llu active=%llu active_per_frame=%.2f "
               "voice_us=%llu us_per_voice=%.2f\n",
               static_cast<unsigned long long>(mixer.frames),
               static_cast<unsigned long long>(mixer.traversed),
               static_cast<unsigned long long>(mixer.active),
               static_cast<double>(mixer.active) / frames,
               static_cast<unsigned long long>(mixer.voice_us),
               static_cast<double>(mixer.voice_us) / active);
  for (uint32_t v = 0; v < kApuVoices; ++v) {
    // Besides keeping the report short, this protects the division for avg_us.
    if (mixer.calls[v] == 0) continue;
    std::fprintf(stderr, "  [APU-VOICE] handle=%u calls=%llu us=%llu avg_us=%.2f\n", v,
                 static_cast<unsigned long long>(mixer.calls[v]),
                 static_cast<unsigned long long>(mixer.us[v]),
                 static_cast<double>(mixer.us[v]) / static_cast<double>(mixer.calls[v]));
  }
  // Clears the per-voice arrays along with the totals, so that the next report covers only its own
  // interval.
  mixer = Mixer{};
}

// Each level is printed as RMS/peak over the interval. The monitor's two channels come first and
// are always shown; the bins follow on the same line.
void ReportMixbins() {
  // A frame adds 32 samples to each row, so 10 frames divide the squares by 320. The fallback to 1
  // avoids dividing by zero.
  const double samples = 32.0 * static_cast<double>(levels.frames == 0 ? 1 : levels.frames);
  auto rms = [&](uint32_t i) { return std::sqrt(levels.squares[i] / samples); };
  std::fprintf(stderr, "[APU-MIXBINS] frames=%llu monitor_l=%.6f/%.6f monitor_r=%.6f/%.6f",
               static_cast<unsigned long long>(levels.frames), rms(kApuMixbins),
               static_cast<double>(levels.peaks[kApuMixbins]), rms(kApuMixbins + 1),
               static_cast<double>(levels.peaks[kApuMixbins + 1]));
  for (uint32_t b = 0; b < kApuMixbins; ++b) {
    // Bins whose RMS and peak are both at or below 1e-6, which is -120 dB relative to 1.0, are
    // left out to keep the line readable.
    if (rms(b) > 1e-6 || levels.peaks[b] > 1e-6f) {
      std::fprintf(stderr, " bin%d=%.6f/%.6f", static_cast<int>(b), rms(b),
                   static_cast<double>(levels.peaks[b]));
    }
  }
  std::fprintf(stderr, "\n");
  std::fflush(stderr);
  levels = MixbinLevels{};
}

// index must be below kApuMixbins + 2; the last two rows are the monitor's.
void AddLevel(uint32_t index, float sample) {
  // Widening before the multiplication keeps the small squares exact, and the double sum does not
  // lose them over a second of frames.
  levels.squares[index] += double{sample} * sample;
  const float magnitude = std::fabs(sample);
  if (magnitude > levels.peaks[index]) levels.peaks[index] = magnitude;
}

// A stride of 2 picks one ear out of interleaved left/right frames. count must be above zero, as
// it is the divisor.
double Rms(const float* values, int32_t count, int32_t stride) {
  double sum = 0.0;
  for (int32_t i = 0; i < count; ++i) sum += double{values[i * stride]} * values[i * stride];
  return std::sqrt(sum / count);
}

// The offset and length word of the voice's current segment; 0/0 when its list is neither A nor
// B or the segment lies outside it.
void CurrentSegmentWords(MCPXAPUState* state, uint32_t voice, uint32_t* offset,
                         uint32_t* length) {
  const VoiceSslState& ssl = state->voice_ssl[voice];
  *offset = *length = 0;
  // List 0 is A and list 1 is B; with another value there is no base or count to look up, so the
  // zeros set above stand.
  if (ssl.current_list != 0 && ssl.current_list != 1) return;
  const uint32_t count = ssl.current_list == 0 ? ssl.count_a : ssl.count_b;
  if (ssl.current_segment < 0 || static_cast<uint32_t>(ssl.current_segment) >= count) return;
  const int32_t base = ssl.current_list == 0 ? ssl.base_a : ssl.base_b;
  // A descriptor takes 8 bytes, the offset word and then the length word. With base 16 and segment
  // 3 it is entry 19, which lies 152 bytes past VPSSL.
  const uint32_t address = state->regs[kApuVpssl].load(std::memory_order_relaxed) +
                           8 * static_cast<uint32_t>(base + ssl.current_segment);
  *offset = apu_GuestRead32(state, address);
  *length = apu_GuestRead32(state, address + 4);
}

uint32_t Reg(MCPXAPUState* state, uint32_t offset) {
  return state->regs[offset].load(std::memory_order_relaxed);
}

// The instance the reports describe, loaded once; without one the report's tag says so.
MCPXAPUState* InstanceOrUnavailable(const char* tag) {
  MCPXAPUState* state = apu_CurrentInstance();
  if (state == nullptr) {
    std::fprintf(stderr, "%s unavailable\n", tag);
    std::fflush(stderr);
  }
  return state;
}

}  // namespace

// This and the next two functions let code outside this file ask a switch before it gathers
// figures. After the first call the cost is one relaxed load.
bool apu_HrtfTraceEnabled() {
  return hrtfSwitch.On();
}

bool apu_TraceVoicesEnabled() {
  return voicesSwitch.On();
}

bool apu_VoiceEnergyTraceEnabled() {
  return energySwitch.On();
}

// Apart from the arguments, the values are read back from the voice record and voice_ssl at the
// time of the call, so the line shows what had been written by then.
void apu_TraceVoiceOn(MCPXAPUState* state, uint32_t voice, uint32_t argument,
                      uint32_t antecedent, uint32_t previousLink, uint32_t previousActive) {
  if (!voiceOnSwitch.On() || voice >= kApuVoices) return;
  const uint32_t fmt = apu_VoiceField(state, voice, kVoiceFmt);
  const uint32_t ea0 = apu_VoiceField(state, voice, kVoiceEa0);
  const int32_t pitch = PitchOf(apu_VoiceField(state, voice, kVoiceLink));
  const VoiceSslState& ssl = state->voice_ssl[voice];
  // The format word is split into its bit fields, with samples per block stored as one less than
  // its value. For example, fmt=59010000 prints stream=1 stereo=1 sample=1 container=1 spb=2. The
  // pitch scale is the signed top byte of the Ea0 word.
  std::fprintf(
      stderr,
      "[APU-VOICE-ON] handle=%u list=%u argument=%08X antecedent=%08X previous-link=%04X "
      "previous-active=%u fmt=%08X stream=%u stereo=%u sample=%u container=%u spb=%u pitch=%d "
      "pitch-scale=%d base-rate=%.7g ba=%06X lbo=%06X ebo=%06X ssl=%u+%u/%u+%u vbin=%08X "
      "vol=%08X/%08X/%08X\n",
      voice, (antecedent >> 16) & 3, argument, antecedent, previousLink, previousActive, fmt,
      (fmt >> 24) & 1, (fmt >> 27) & 1, (fmt >> 28) & 3, (fmt >> 30) & 3, ((fmt >> 16) & 31) + 1,
      static_cast<int>(pitch), static_cast<int>(static_cast<int8_t>(ea0 >> 24)), BaseRate(pitch),
      apu_VoiceField(state, voice, kVoiceBa) & 0xFFFFFF,
      apu_VoiceField(state, voice, kVoiceLbo) & 0xFFFFFF,
      apu_VoiceField(state, voice, kVoiceEbo) & 0xFFFFFF, static_cast<unsigned>(ssl.base_a),
      static_cast<unsigned>(ssl.count_a), static_cast<unsigned>(ssl.base_b),
      static_cast<unsigned>(ssl.count_b), apu_VoiceField(state, voice, kVoiceVbin),
      apu_VoiceField(state, voice, kVoiceVolA), apu_VoiceField(state, voice, kVoiceVolB),
      apu_VoiceField(state, voice, kVoiceVolC));
  std::fflush(stderr);
}

// Prints only when the voice's pitch differs from the last one seen. The lower half of the
// argument is not compared, so a change there alone stays silent.
void apu_TracePitch(MCPXAPUState* state, uint32_t voice, uint32_t argument) {
  if (!pitchSwitch.On() || voice >= kApuVoices) return;
  const int32_t pitch = PitchOf(argument);
  // Methods run on the main thread only, so the per-voice memory needs no lock.
  if (pitchTraced[voice] && pitchLast[voice] == pitch) return;
  pitchTraced[voice] = true;
  pitchLast[voice] = pitch;
  // fetch_add returns the count before the addition, so the values 0 to 4095 pass. Repeats have
  // returned earlier and do not use up the limit.
  if (pitchLines.fetch_add(1) >= kPitchLines) return;
  std::fprintf(stderr, "[APU-PITCH] voice=%u argument=%08X pitch=%d rate=%.7g ep=%d\n", voice,
               argument, static_cast<int>(pitch), BaseRate(pitch), Ep(state));
}

void apu_TraceHeadroom(uint32_t method, uint32_t argument) {
  if (!headroomSwitch.On()) return;
  // The range holds 32 methods 4 bytes apart, one per bin: 0x208 is bin 2 and 0x27C is bin 31. The
  // amount is the low three bits.
  if (method >= 0x200 && method <= 0x27C) {
    std::fprintf(stderr, "[APU-HEADROOM] type=submix bin=%u amount=%u raw=%08X\n",
                 (method - 0x200) / 4, argument & 7, argument);
  } else if (method == 0x280) {
    std::fprintf(stderr, "[APU-HEADROOM] type=hrtf amount=%u raw=%08X\n", argument & 7, argument);
  } else if (method == 0x2C0) {
    // One word carries four bin numbers, one in the low five bits of each byte: 03020100 prints
    // 0/1/2/3.
    std::fprintf(stderr, "[APU-HEADROOM] type=hrtf-submix bins=%u/%u/%u/%u raw=%08X\n",
                 argument & 31, (argument >> 8) & 31, (argument >> 16) & 31,
                 (argument >> 24) & 31, argument);
  }
  std::fflush(stderr);
}

void apu_TraceHrtfTarget(uint32_t voice, uint32_t previous, uint32_t target) {
  if (!hrtfSwitch.On()) return;
  // The signed casts print an all-ones handle as -1.
  std::fprintf(stderr, "[APU-HRTF-TARGET] voice=%d previous=%d target=%d\n",
               static_cast<int>(voice), static_cast<int>(previous), static_cast<int>(target));
}

void apu_TraceHrtfTable(MCPXAPUState* state, uint32_t entry) {
  // The clock is asked last, so a call turned away by the switch or the range does not use up the
  // second. One clock serves the whole table: at most one entry is printed per second, and the
  // first valid call only starts the clock.
  if (!hrtfSwitch.On() || entry >= 128 || !tableClock.Due()) return;
  const HrtfEntry& row = state->hrtf_table[entry];
  // Per ear: the RMS of the taps, the sum of their magnitudes and their signed sum.
  double stats[2][3] = {};
  const float* ears[2] = {row.left, row.right};
  for (int e = 0; e < 2; ++e) {
    for (int k = 0; k < kHrtfTaps; ++k) {
      stats[e][0] += double{ears[e][k]} * ears[e][k];
      // For a filter's taps the magnitude sum bounds the output for input within -1 to 1, while
      // the signed sum is the gain for a constant input.
      stats[e][1] += std::fabs(ears[e][k]);
      stats[e][2] += ears[e][k];
    }
    stats[e][0] = std::sqrt(stats[e][0] / kHrtfTaps);
  }
  std::fprintf(stderr,
               "[APU-HRTF-TABLE] entry=%d itd=%.6f left_rms=%.8f left_l1=%.8f left_sum=%.8f "
               "right_rms=%.8f right_l1=%.8f right_sum=%.8f\n",
               static_cast<int>(entry), static_cast<double>(row.itd), stats[0][0], stats[0][1],
               stats[0][2], stats[1][0], stats[1][1], stats[1][2]);
}

void apu_TraceHrtfVoice(MCPXAPUState* state, uint32_t voice, float input,
                        float frames[kApuFrameSamples][2]) {
  // 64 is the size of the two hrtfVoice arrays, so higher voices are not traced here.
  if (!hrtfSwitch.On() || voice >= 64) return;
  // Drops inputs below about 1.25e-6 before the lock is taken, so a silent voice does not spend
  // its line for the second.
  if (double{input} * input * 64.0 < 1e-10) return;
  const int64_t now = apu_NowMicroseconds();
  AcquireSRWLockExclusive(&hrtfVoiceLock);
  // The test and the marking happen under one hold of the lock, so two threads cannot both claim
  // the same voice's line.
  const bool due = !hrtfVoiceSeen[voice] || now - hrtfVoiceLast[voice] >= kReportMicroseconds;
  if (due) {
    hrtfVoiceSeen[voice] = true;
    hrtfVoiceLast[voice] = now;
  }
  // Released before the figures are gathered and printed, so other voices' calls do not wait for
  // the output.
  ReleaseSRWLockExclusive(&hrtfVoiceLock);
  if (!due) return;
  VoiceBinauralState& binaural = state->voices[voice].binaural;
  double l1[2] = {};
  for (int e = 0; e < 2; ++e) {
    for (float tap : binaural.channels[e].current_taps) l1[e] += std::fabs(tap);
  }
  // A shared hold is enough for reading; the value is copied out so that the lock is not held
  // while printing.
  AcquireSRWLockShared(&binaural.target_lock);
  const float itd = binaural.target_itd;
  ReleaseSRWLockShared(&binaural.target_lock);
  // All eight destination bins are fetched, but only the first four are printed, next to the four
  // volumes unpacked below.
  uint32_t bins[8];
  apu_VoiceDestinationBins(state, voice, bins);
  const uint32_t volA = apu_VoiceField(state, voice, kVoiceVolA);
  const uint32_t volB = apu_VoiceField(state, voice, kVoiceVolB);
  // Each volume word holds two 12-bit volumes, at bits 4 to 15 and 20 to 31: 12345678 gives 567
  // and then 123. The nibbles between them are ignored.
  const uint32_t volumes[4] = {(volA >> 4) & 0xFFF, volA >> 20, (volB >> 4) & 0xFFF, volB >> 20};
  std::fprintf(stderr,
               "[APU-HRTF-VOICE] voice=%u handle=%u input=%.8f left=%.8f right=%.8f "
               "coeff_l1=%.5f/%.5f itd=%.3f routes=%d:%03X,%d:%03X,%d:%03X,%d:%03X\n",
               voice, voice, static_cast<double>(input), Rms(&frames[0][0], 32, 2),
               Rms(&frames[0][1], 32, 2), l1[0], l1[1], static_cast<double>(itd),
               static_cast<int>(bins[0]), volumes[0], static_cast<int>(bins[1]), volumes[1],
               static_cast<int>(bins[2]), volumes[2], static_cast<int>(bins[3]), volumes[3]);
}

void apu_TraceSsl(MCPXAPUState* state, const char* event, uint32_t voice, int32_t ssl,
                  int32_t segment, uint32_t base, uint32_t count, uint32_t offset,
                  uint32_t length) {
  if (!sslSwitch.On()) return;
  // Only "consume" events are filtered; other events are printed even when they repeat. A voice
  // out of range skips the filter too, since it has no row in streams.
  if (std::strcmp(event, "consume") == 0 && voice < kApuVoices) {
    StreamPosition& last = streams[voice];
    // Base and count take no part in the comparison, so a change in those alone prints no new
    // line.
    if (last.traced && last.list == ssl && last.segment == segment && last.offset == offset &&
        last.length == length) {
      return;
    }
    last = {true, ssl, segment, offset, length};
  }
  // Counted after the repeats are dropped, so a voice that stays on one segment does not eat into
  // the limit.
  if (sslLines.fetch_add(1) >= kSslLines) return;
  std::fprintf(stderr,
               "[APU-SSL] event=%s voice=%u ssl=%d seg=%d base=%u count=%u offset=%08X "
               "length=%08X ep=%d\n",
               event, voice, static_cast<int>(ssl), static_cast<int>(segment), base, count, offset,
               length, Ep(state));
}

// The state word is read during the call, so the caller's order matters: apu_VoiceOff traces
// first, and its line therefore shows the state before bit 21 is cleared.
void apu_TraceEnvelope(MCPXAPUState* state, const char* event, uint32_t voice) {
  if (!envelopeSwitch.On()) return;
  std::fprintf(stderr, "[APU-ENVELOPE] event=%s us=%lld voice=%u state=%08X count=%08X release=%u\n",
               event, static_cast<long long>(apu_NowMicroseconds()), voice,
               apu_VoiceField(state, voice, kVoiceState),
               apu_VoiceField(state, voice, kVoiceCounters),
               apu_VoiceField(state, voice, kVoiceEaRelease) & 0xFFF);
}

void apu_TraceStarvation(MCPXAPUState*, uint32_t voice, int32_t padded) {
  if (!starvationSwitch.On() || voice >= kApuVoices) return;
  Starvation& row = starvation[voice];
  // A call without padding ends the run but keeps the totals and the longest run for the next
  // report.
  if (padded <= 0) {
    row.run = 0;
    return;
  }
  row.calls += 1;
  row.padded += static_cast<uint64_t>(padded);
  row.run += 1;
  if (row.run > row.max_run) row.max_run = row.run;
}

void apu_TraceVoiceEnergy(uint32_t voice, double pre, double post, float gain) {
  if (!energySwitch.On() || voice >= kApuVoices) return;
  AcquireSRWLockExclusive(&energyLock);
  Energy& row = energy[voice];
  // Every call stands for 64 samples, so pre and post must each be summed over exactly that many.
  // ReportEnergy relies on the same 64 to get the number of calls back.
  row.samples += 64;
  row.pre += pre;
  row.post += post;
  row.gain += gain;
  ReleaseSRWLockExclusive(&energyLock);
}

// Has no switch: the first 16 calls of the process print, and later ones return at the limit.
void apu_TraceMpChain(MCPXAPUState* state, uint32_t start, uint32_t invalid) {
  if (mpChainLines.fetch_add(1) >= kMpChainLines) return;
  std::fprintf(stderr, "[APU-MP-CHAIN] start=%u invalid-or-repeated=%u ep=%d\n", start, invalid,
               Ep(state));
}

// Does not ask the voices switch itself; apu_TraceVoicesEnabled is the test for it. The counts are
// plain memory that ReportVoices reads and clears.
void apu_TraceVoiceTime(uint32_t voice, int64_t microseconds) {
  if (voice >= kApuVoices) return;
  mixer.calls[voice] += 1;
  mixer.us[voice] += static_cast<uint64_t>(microseconds);
}

// Runs the once-a-second reports and takes in one frame's figures. It clears rows that rendering
// writes without a lock, so the frame's rendering must be finished when it is called.
void apu_TraceMixFrame(MCPXAPUState* state, const ApuMixbins* mixbins, uint32_t visited,
                       uint32_t active, int64_t renderUs) {
  // The switch is asked before the clock, so a clock starts at the first frame with its switch on
  // and a report that is off costs no time reading.
  if (starvationSwitch.On() && starvationClock.Due()) ReportStarvation(state);
  if (energySwitch.On() && energyClock.Due()) ReportEnergy();
  if (voicesSwitch.On()) {
    mixer.frames += 1;
    mixer.traversed += visited;
    mixer.active += active;
    mixer.voice_us += static_cast<uint64_t>(renderUs);
    // Asked after the frame has been added, so the report includes the frame that made it due.
    if (voicesClock.Due()) ReportVoices();
  }
  if (mixbinsSwitch.On()) {
    levels.frames += 1;
    for (uint32_t b = 0; b < kApuMixbins; ++b) {
      for (float sample : mixbins->bins[b]) AddLevel(b, sample);
    }
    // The monitor's channels go into the two rows after the bins, where ReportMixbins looks for
    // them.
    for (uint32_t j = 0; j < kApuFrameSamples; ++j) {
      AddLevel(kApuMixbins, state->vp_monitor.frames[j][0]);
      AddLevel(kApuMixbins + 1, state->vp_monitor.frames[j][1]);
    }
    if (mixbinsClock.Due()) ReportMixbins();
  }
}

// Takes no state lock and reads only atomics, so it can still print when another thread is stuck
// while holding state->lock. apu_DumpStreams would wait there.
void apu_PrintProgress() {
  MCPXAPUState* state = InstanceOrUnavailable("[APU-PROGRESS]");
  if (state == nullptr) return;
  auto signedWord = [](const std::atomic<uint32_t>& word) {
    // The int32_t cast comes before the widening, so an all-ones word prints as -1.
    return static_cast<long>(static_cast<int32_t>(word.load()));
  };
  std::fprintf(stderr,
               "[APU-PROGRESS] stage=%ld heartbeat=%ld ep=%d voice=%ld list=%ld iteration=%ld "
               "SECTL=%08X FECTL=%08X\n",
               signedWord(state->progress_stage), signedWord(state->heartbeat), Ep(state),
               signedWord(state->progress_voice), signedWord(state->progress_list),
               signedWord(state->progress_iteration), Reg(state, kApuSectl),
               Reg(state, kApuFectl));
  std::fflush(stderr);
}

void apu_DumpStreams() {
  MCPXAPUState* state = InstanceOrUnavailable("[APU-STREAM-DUMP]");
  if (state == nullptr) return;
  // Held until the last voice is printed, so code that takes this lock cannot change things
  // between the lines. The call blocks for as long as another thread holds it.
  EnterCriticalSection(&state->lock);
  const uint32_t frames = state->frame_count.load(std::memory_order_relaxed);
  // The sample total is widened to 64 bits before the multiplication so that it does not wrap in a
  // long run. The three list values are the low halves of registers 12 bytes apart.
  std::fprintf(stderr,
               "[APU-STREAM-DUMP] frame=%d ep=%d samples=%llu next_us=%lld now_us=%lld pause=%d "
               "idle=%d muted=%d SECTL=%08X FECTL=%08X ISTS=%08X IEN=%08X VPV=%08X VPSSL=%08X "
               "FEN=%08X lists=%04X/%04X/%04X\n",
               state->subframes, static_cast<int>(frames),
               static_cast<unsigned long long>(uint64_t{frames} * kApuFrameSamples),
               static_cast<long long>(state->pace_deadline_us),
               static_cast<long long>(apu_NowMicroseconds()),
               static_cast<int>(state->pause_request.load()),
               static_cast<int>(state->pause_ack.load()), audio_Muted() ? 1 : 0,
               Reg(state, kApuSectl), Reg(state, kApuFectl), Reg(state, kApuIsts),
               Reg(state, kApuIen), Reg(state, kApuVpv), Reg(state, kApuVpssl),
               Reg(state, kApuFen), Reg(state, kApuListTop0) & 0xFFFF,
               Reg(state, kApuListTop0 + 12) & 0xFFFF, Reg(state, kApuListTop0 + 24) & 0xFFFF);
  const uint32_t fen = Reg(state, kApuFen);
  for (uint32_t v = 0; v < kApuVoices; ++v) {
    const uint32_t fmt = apu_VoiceField(state, v, kVoiceFmt);
    const uint32_t status = apu_VoiceField(state, v, kVoiceState);
    // A voice is listed if its format has the stream bit (24) or its state has bit 21, the one
    // apu_VoiceOff clears. A stream voice therefore still appears after it has been turned off.
    if (!((fmt >> 24) & 1) && !((status >> 21) & 1)) continue;
    const VoiceSslState& ssl = state->voice_ssl[v];
    uint32_t offset;
    uint32_t length;
    // Sets both words to 0 before it looks anything up, so they are defined even without a current
    // segment.
    CurrentSegmentWords(state, v, &offset, &length);
    uint8_t notify[4];
    for (uint32_t slot = 0; slot < 4; ++slot) {
      // The same address that apu_VoiceNotify writes: four 16-byte records per voice after the
      // first two, with the status in byte 15.
      notify[slot] = apu_GuestRead8(state, fen + 16 * (2 + 4 * v + slot) + 15);
    }
    std::fprintf(stderr,
                 "  voice=%u fmt=%08X state=%08X cbo=%06X ebo=%06X ssl=%d:%d A=%u+%u B=%u+%u "
                 "seg=%08X/%08X vbin=%08X hrtf=%03X vol=%08X/%08X/%08X "
                 "notify=%02X/%02X/%02X/%02X\n",
                 v, fmt, status, apu_VoiceField(state, v, kVoiceCbo) & 0xFFFFFF,
                 apu_VoiceField(state, v, kVoiceEbo) & 0xFFFFFF,
                 static_cast<int>(ssl.current_list), static_cast<int>(ssl.current_segment),
                 static_cast<unsigned>(ssl.base_a), static_cast<unsigned>(ssl.count_a),
                 static_cast<unsigned>(ssl.base_b), static_cast<unsigned>(ssl.count_b), offset,
                 length, apu_VoiceField(state, v, kVoiceVbin),
                 apu_VoiceField(state, v, kVoiceHrtf) & 0xFFFF,
                 apu_VoiceField(state, v, kVoiceVolA), apu_VoiceField(state, v, kVoiceVolB),
                 apu_VoiceField(state, v, kVoiceVolC), notify[0], notify[1], notify[2],
                 notify[3]);
  }
  LeaveCriticalSection(&state->lock);
  std::fflush(stderr);
}

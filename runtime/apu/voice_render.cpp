// Voice rendering: one APU frame of one voice. The two envelopes step, the pitch gives the
// resampling period, the source frames (resampled, or a mixbin for a multipass voice) run
// through the voice's filter and binaural filter and are added into eight mixbins.
#include <emmintrin.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "runtime/apu/apu_internal.h"

namespace {

float Clamp01(float value) {
  return value < 0.0f ? 0.0f : value > 1.0f ? 1.0f : value;
}

// A voice's record for one render: its host words found once, each field read and written
// as the field functions do (relaxed words; the method thread may change them meanwhile).
class VoiceRecord {
 public:
  VoiceRecord(MCPXAPUState* state, uint32_t voice)
      : state_(state), voice_(voice), words_(apu_VoiceRecordWords(state, voice)) {}
  uint32_t Get(uint32_t field) const {
    if (words_ == nullptr) return apu_VoiceField(state_, voice_, field);
    return std::atomic_ref<uint32_t>(words_[field / 4]).load(std::memory_order_relaxed);
  }
  void Set(uint32_t field, uint32_t value) const {
    if (words_ == nullptr) {
      apu_SetVoiceField(state_, voice_, field, value);
      return;
    }
    std::atomic_ref<uint32_t>(words_[field / 4]).store(value, std::memory_order_relaxed);
  }
  MCPXAPUState* state() const { return state_; }
  uint32_t voice() const { return voice_; }

 private:
  MCPXAPUState* state_;
  uint32_t voice_;
  uint32_t* words_;
};

// 12 bits of attenuation in 1/64 dB; 0xFFF is silence. Eight lookups a voice a frame: the
// table holds the same values the power gives.
struct VolumeTable {
  VolumeTable() {
    for (uint32_t volume = 0; volume < 0xFFF; ++volume) {
      gains[volume] = std::pow(10.0f, static_cast<float>(volume) / -1280.0f);
    }
    gains[0xFFF] = 0.0f;
  }
  float gains[0x1000];
};
const VolumeTable volumeTable;

float VolumeGain(uint32_t volume) {
  return volumeTable.gains[volume & 0xFFF];
}

bool EnsureResampler(MCPXAPUState* state, uint32_t voice) {
  ApuVoice& host = state->voices[voice];
  if (host.resampler != nullptr) return true;
  host.resampler = new (std::nothrow) VoiceResampler{};
  if (host.resampler == nullptr) {
    fprintf(stderr, "[APU] resampler init failed: %s\n", "resampler allocation failed");
    return false;
  }
  host.handle = static_cast<uint16_t>(voice);
  host.resampler->source = apu_ResamplerFill;
  host.resampler->user = &host;
  host.resampler->channels = 2;
  return true;
}

void RunFilter(VoiceFilterState* filter, uint32_t word, float frames[kApuFrameSamples][2],
               int channel) {
  float f = std::pow(2.0f, static_cast<float>(static_cast<int16_t>(word)) / 4096.0f);
  f = f < 0.003906f ? 0.003906f : f > 1.0f ? 1.0f : f;
  float q = static_cast<float>(word >> 16) / 32768.0f;
  q = q < 0.079407f ? 0.079407f : q > 1.0f ? 1.0f : q;
  const float g = static_cast<float>(std::sqrt(0.5 * q + 0.01));
  filter->cutoff = f;
  filter->resonance = q;
  filter->input_gain = g;
  filter->output = &filter->low;
  // The carried state in locals: the frames cannot alias it then.
  float high = filter->high;
  float band = filter->band;
  float low = filter->low;
  for (uint32_t j = 0; j < kApuFrameSamples; ++j) {
    const float bent = band - 0.001f * band * band * band;
    high = g * frames[j][channel] - low - q * bent;
    band = f * high + bent;
    low = f * band + low;
    frames[j][channel] = low < -1.0f ? -1.0f : low > 1.0f ? 1.0f : low;
  }
  filter->high = high;
  filter->band = band;
  filter->low = low;
  filter->low_minus_high = low - high;
  filter->low_plus_high = low + high;
}

bool SameBits(float a, float b) {
  uint32_t x;
  uint32_t y;
  std::memcpy(&x, &a, 4);
  std::memcpy(&y, &b, 4);
  return x == y;
}

// Whether both channels' filters would run the same: the same carried state and input.
bool SameFilterRun(const VoiceFilterState& a, const VoiceFilterState& b,
                   const float frames[kApuFrameSamples][2]) {
  if (!SameBits(a.band, b.band) || !SameBits(a.low, b.low)) return false;
  for (uint32_t j = 0; j < kApuFrameSamples; ++j) {
    if (!SameBits(frames[j][0], frames[j][1])) return false;
  }
  return true;
}

// The monitor's excluded bin of a list-2 voice: the source bin of the first multipass voice
// the list reaches from it, 255 for none.
uint32_t MonitorExcludedBin(MCPXAPUState* state, uint32_t voice) {
  bool visited[kApuVoices] = {};
  uint32_t at = voice;
  while (true) {
    if (at == kVoiceNone) return 255;
    if (at >= kApuVoices || visited[at]) {
      apu_TraceMpChain(state, voice, at);
      return 255;
    }
    visited[at] = true;
    const uint32_t fmt = apu_VoiceField(state, at, kVoiceFmt);
    if ((fmt >> 21) & 1) return at == voice ? 255 : (fmt >> 16) & 31;
    at = apu_VoiceField(state, at, kVoiceLink) & 0xFFFF;
  }
}

// into[j] += gain x from[j] for the 32 samples of a frame.
void AddScaled(float into[kApuFrameSamples], const float from[kApuFrameSamples], float gain) {
  const __m128 scale = _mm_set1_ps(gain);
  for (uint32_t j = 0; j < kApuFrameSamples; j += 4) {
    const __m128 sum = _mm_add_ps(_mm_loadu_ps(into + j), _mm_mul_ps(scale, _mm_load_ps(from + j)));
    _mm_storeu_ps(into + j, sum);
  }
}

double Energy(float frames[kApuFrameSamples][2]) {
  double sum = 0.0;
  for (uint32_t j = 0; j < kApuFrameSamples; ++j) {
    sum += double{frames[j][0]} * frames[j][0] + double{frames[j][1]} * frames[j][1];
  }
  return sum;
}

}  // namespace

namespace {

void DestinationBins(const VoiceRecord& record, uint32_t bins[8]) {
  MCPXAPUState* state = record.state();
  const uint32_t voice = record.voice();
  const uint32_t vbin = record.Get(kVoiceVbin);
  const uint32_t fmt = record.Get(kVoiceFmt);
  const uint32_t fromRecord[8] = {vbin & 31,         (vbin >> 5) & 31,  (vbin >> 10) & 31,
                                  (vbin >> 16) & 31, (vbin >> 21) & 31, (vbin >> 26) & 31,
                                  fmt & 31,          (fmt >> 5) & 31};
  for (int i = 0; i < 8; ++i) bins[i] = fromRecord[i];
  if (voice < 64) {
    for (int i = 0; i < 4; ++i) bins[i] = state->hrtf_submix_bins[i] & 31u;
  }
}

float StepEnvelope(const VoiceRecord& record, bool ef) {
  MCPXAPUState* state = record.state();
  const uint32_t voice = record.voice();
  const uint32_t word0 = record.Get(ef ? kVoiceEf0 : kVoiceEa0);
  const uint32_t word1 = record.Get(ef ? kVoiceEf1 : kVoiceEa1);
  const uint32_t release = record.Get(ef ? kVoiceMisc : kVoiceEaRelease) & 0xFFF;
  const uint32_t levelField = ef ? kVoiceEbo : kVoiceCbo;
  const uint32_t levelWord = record.Get(levelField);
  const uint32_t counters = record.Get(kVoiceCounters);
  const uint32_t status = record.Get(kVoiceState);
  const uint32_t stateShift = ef ? 24 : 28;
  const uint32_t countShift = ef ? 16 : 0;
  uint32_t st = (status >> stateShift) & 0xF;
  uint32_t count = (counters >> countShift) & 0xFFFF;
  uint32_t level = levelWord >> 24;
  const uint32_t sustain = word1 >> 24;
  float value = 0.0f;
  switch (st) {
    case 0:
      count = 0;
      level = 255;
      value = 1.0f;
      break;
    case 1:
      level = 0;
      if (count == 0) {
        st = 2;
      } else {
        --count;
      }
      break;
    case 2: {
      const uint32_t span = 16 * (word0 & 0xFFF);
      const float v = span == 0 || count > span
                          ? 255.0f
                          : static_cast<float>(count * 255) / static_cast<float>(span);
      level = static_cast<uint32_t>(v);
      // A count the guest set past the end of the attack ends it as well.
      if (count >= span) {
        st = 3;
        count = 16 * ((word1 >> 12) & 0xFFF);
      } else {
        ++count;
      }
      value = v / 255.0f;
      break;
    }
    case 3:
      level = 255;
      if (count == 0) {
        st = 4;
        count = 16 * (word1 & 0xFFF);
      } else {
        --count;
      }
      value = 1.0f;
      break;
    case 4: {
      const uint32_t decay = word1 & 0xFFF;
      float v = 0.0f;
      if (decay != 0) {
        const int32_t elapsed = static_cast<int32_t>(16 * decay - count);
        v = 255.0f * std::pow(0.999888f, static_cast<float>(elapsed) * 4096.0f /
                                             static_cast<float>(decay));
      }
      if (static_cast<float>(sustain) + 0.2f >= v || v > 255.0f) {
        st = 5;
      } else {
        --count;
        level = static_cast<uint32_t>(v);
      }
      value = v / 255.0f;
      break;
    }
    case 5:
      count = 0;
      level = sustain;
      value = static_cast<float>(sustain) / 255.0f;
      break;
    case 6:
      if (release == 0 || count == 0) {
        st = 7;
      } else {
        const float t = Clamp01(1.0f - static_cast<float>(count) /
                                           static_cast<float>(16 * release));
        --count;
        value = std::exp(-6.91f * t) * static_cast<float>(level) / 255.0f;
      }
      break;
    case 7:
      if (!ef) apu_VoiceOff(state, voice);
      break;
    default:
      fprintf(stderr, "[APU] Unknown envelope state 0x%x\n", st);
      break;
  }
  record.Set(levelField, (levelWord & 0xFFFFFF) | ((level & 0xFF) << 24));
  const uint32_t countMask = 0xFFFFu << countShift;
  record.Set(kVoiceCounters, (counters & ~countMask) | ((count & 0xFFFF) << countShift));
  // Voice-off above may have changed the state word: only the envelope's nibble is written.
  const uint32_t now = record.Get(kVoiceState);
  const uint32_t stateMask = 0xFu << stateShift;
  record.Set(kVoiceState, (now & ~stateMask) | (st << stateShift));
  return value;
}

}  // namespace

void apu_VoiceDestinationBins(MCPXAPUState* state, uint32_t voice, uint32_t bins[8]) {
  DestinationBins(VoiceRecord(state, voice), bins);
}

float apu_StepEnvelope(MCPXAPUState* state, uint32_t voice, bool ef) {
  return StepEnvelope(VoiceRecord(state, voice), ef);
}

void apu_RenderVoice(MCPXAPUState* state, float bins[kApuMixbins][kApuFrameSamples],
                     float monitor[kApuFrameSamples][2], uint32_t voice, uint32_t list) {
  if (voice >= kApuVoices) return;
  const VoiceRecord record(state, voice);
  if ((record.Get(kVoiceState) >> 18) & 1) return;
  const float ef = Clamp01(StepEnvelope(record, true));
  const uint32_t ea0 = record.Get(kVoiceEa0);
  const uint32_t link = record.Get(kVoiceLink);
  // The period changes only with the pitch, the pitch-scale and the pitch envelope's value:
  // the last one is kept with what it came from.
  ApuVoice& host = state->voices[voice];
  const uint32_t periodKey = (ea0 >> 24) | (link & 0xFFFF0000u);
  uint32_t efBits;
  std::memcpy(&efBits, &ef, 4);
  if (host.period_valid == 0 || host.period_key != periodKey || host.period_ef != efBits) {
    const float pitchScale = static_cast<float>(static_cast<int8_t>(ea0 >> 24));
    const float pitch = static_cast<float>(static_cast<int16_t>(link >> 16));
    const float rate = std::exp2(((pitchScale * 32.0f) * ef + pitch) / 4096.0f);
    host.period = 1.0f / rate;
    host.period_key = periodKey;
    host.period_ef = efBits;
    host.period_valid = 1;
  }
  const float period = host.period;
  const float ea = Clamp01(StepEnvelope(record, false));

  float frames[kApuFrameSamples][2] = {};
  const uint32_t fmt = record.Get(kVoiceFmt);
  // A one-shot source whose last frame this frame reads past: the voice ends once it is mixed.
  bool tailMixed = false;
  if ((fmt >> 21) & 1) {
    const uint32_t source = (fmt >> 16) & 31;
    for (uint32_t j = 0; j < kApuFrameSamples; ++j) frames[j][0] = frames[j][1] = bins[source][j];
    if ((fmt >> 26) & 1) {
      for (float& sample : bins[source]) sample = 0.0f;
    }
  } else {
    int32_t produced = 0;
    while (produced < static_cast<int32_t>(kApuFrameSamples)) {
      if (!((record.Get(kVoiceState) >> 21) & 1)) return;
      if (!EnsureResampler(state, voice)) break;
      const int32_t n = apu_ResamplerRead(state->voices[voice].resampler, period,
                                          static_cast<int32_t>(kApuFrameSamples) - produced,
                                          frames[produced]);
      if (n <= 0) break;
      produced += n;
    }
    const VoiceResampler* resampler = state->voices[voice].resampler;
    tailMixed = resampler != nullptr && resampler->source_end >= 0 &&
                resampler->position >= static_cast<double>(resampler->source_end);
  }
  if (!((record.Get(kVoiceState) >> 21) & 1)) return;
  // The energies feed only the energy trace.
  const bool energyTrace = apu_VoiceEnergyTraceEnabled();
  const double preEnergy = energyTrace ? Energy(frames) : 0.0;

  uint32_t slotBins[8];
  DestinationBins(record, slotBins);
  const uint32_t volA = record.Get(kVoiceVolA);
  const uint32_t volB = record.Get(kVoiceVolB);
  const uint32_t volC = record.Get(kVoiceVolC);
  const uint32_t volumes[8] = {
      (volA >> 4) & 0xFFF,
      volA >> 20,
      (volB >> 4) & 0xFFF,
      volB >> 20,
      (volC >> 4) & 0xFFF,
      volC >> 20,
      (volA & 0xF) + 16 * (volB & 0xF) + 256 * (volC & 0xF),
      ((volA >> 16) & 0xF) + 16 * ((volB >> 16) & 0xF) + 256 * ((volC >> 16) & 0xF)};

  const bool stereo = (fmt >> 27) & 1;
  const int channels = stereo ? 2 : 1;
  const uint32_t misc = record.Get(kVoiceMisc);
  const uint32_t mode = (misc >> 16) & 3;
  if (mode == 1 || (mode == 3 && !stereo && voice >= 64)) {
    VoiceFilterState* filters = state->voices[voice].filters;
    const uint32_t word0 = record.Get(kVoiceFilter0);
    // A mono voice's channels carry the same frames through the same filter word: from the
    // same state the second channel's run is the first one's, bit for bit.
    const bool twin = !stereo && SameFilterRun(filters[0], filters[1], frames);
    RunFilter(&filters[0], word0, frames, 0);
    if (twin) {
      filters[1] = filters[0];
      filters[1].output = &filters[1].low;
      for (uint32_t j = 0; j < kApuFrameSamples; ++j) frames[j][1] = frames[j][0];
    } else {
      const uint32_t word1 = stereo ? record.Get(kVoiceFilter1) : word0;
      RunFilter(&filters[1], word1, frames, 1);
    }
  }

  // An entry number past the 128 of the table names no filter.
  const uint32_t hrtf = record.Get(kVoiceHrtf) & 0xFFFF;
  const bool binaural = voice < 64 && state->hrtf_enabled && hrtf < 128;
  if (binaural) {
    for (uint32_t j = 0; j < kApuFrameSamples; ++j) frames[j][1] = frames[j][0];
    const float input =
        apu_HrtfTraceEnabled() ? static_cast<float>(std::sqrt(Energy(frames) / 64.0)) : 0.0f;
    apu_HrtfFilter(&state->voices[voice].binaural, frames);
    apu_TraceHrtfVoice(state, voice, input, frames);
  }

  // The two channels apart, so that each slot adds four samples at a time.
  alignas(16) float channelFrames[2][kApuFrameSamples];
  for (uint32_t j = 0; j < kApuFrameSamples; ++j) {
    channelFrames[0][j] = frames[j][0];
    channelFrames[1][j] = frames[j][1];
  }
  for (int i = 0; i < 8; ++i) {
    const uint32_t bin = slotBins[i];
    const uint32_t headroom =
        voice < 64 && i < 4 ? state->hrtf_headroom : state->submix_headroom[bin];
    const float gain =
        VolumeGain(volumes[i]) / static_cast<float>(1u << (headroom & 7)) * ea;
    // A silent slot adds nothing but zeros (a NaN sample stays out of the bin: it is heard on
    // no slot at volume 0xFFF).
    if (gain == 0.0f) continue;
    const int channel = binaural && i < 4 ? i / 2 : i % channels;
    AddScaled(bins[bin], channelFrames[channel], gain);
  }

  float monitorGain = 0.0f;
  if (state->output_mode == 1 && monitor != nullptr) {
    const uint32_t excluded = list == 2 ? MonitorExcludedBin(state, voice) : 255;
    for (int i = 0; i < 8; ++i) {
      if (slotBins[i] == excluded) continue;
      const float gain = VolumeGain(volumes[i]) /
                         static_cast<float>(1u << (state->submix_headroom[slotBins[i]] & 7));
      if (gain > monitorGain) monitorGain = gain;
    }
    monitorGain *= ea;
    for (uint32_t j = 0; j < kApuFrameSamples; ++j) {
      monitor[j][0] += monitorGain * frames[j][0];
      monitor[j][1] += monitorGain * frames[j][1];
    }
  }
  if (energyTrace) apu_TraceVoiceEnergy(voice, preEnergy, Energy(frames), monitorGain);
  if (tailMixed) apu_VoiceOff(state, voice);
}

// The binaural filter of voices 0..63: a 31-tap filter per ear after a fractional interaural
// delay, gliding from the voice's current response to its target by 1% a sample. The method
// thread sets targets and the rendering thread reads them, both under the voice's target lock.
#include <cmath>

#include "runtime/apu/apu_internal.h"

namespace {

constexpr float kGlide = 0.01f;
constexpr float kMaxItd = 42.0f;

// The ring position of sample n (any integer).
int32_t Wrap(int32_t n) {
  return ((n % kHrtfDelayLine) + kHrtfDelayLine) % kHrtfDelayLine;
}

}  // namespace

void apu_HrtfSetTarget(VoiceBinauralState* binaural, const float left[kHrtfTaps],
                       const float right[kHrtfTaps], float itd) {
  float taps[2][kHrtfTaps];
  const float* ears[2] = {left, right};
  for (int e = 0; e < 2; ++e) {
    float sum = 0.0f;
    for (int k = 0; k < kHrtfTaps; ++k) sum += std::fabs(ears[e][k]);
    // A sum that is not a number fails both tests and is divided like any other.
    const bool keep = sum == 0.0f || sum == 1.0f;
    for (int k = 0; k < kHrtfTaps; ++k) taps[e][k] = keep ? ears[e][k] : ears[e][k] / sum;
  }
  const float clamped = itd < -kMaxItd ? -kMaxItd : itd > kMaxItd ? kMaxItd : itd;
  AcquireSRWLockExclusive(&binaural->target_lock);
  for (int e = 0; e < 2; ++e) {
    for (int k = 0; k < kHrtfTaps; ++k) binaural->channels[e].target_taps[k] = taps[e][k];
  }
  // A NaN entry ITD fails both comparisons and stays NaN, as the entry gave it.
  binaural->target_itd = clamped;
  ReleaseSRWLockExclusive(&binaural->target_lock);
}

void apu_HrtfFilter(VoiceBinauralState* binaural, float frames[kApuFrameSamples][2]) {
  // One consistent target for the whole frame.
  float target[2][kHrtfTaps];
  AcquireSRWLockShared(&binaural->target_lock);
  for (int e = 0; e < 2; ++e) {
    for (int k = 0; k < kHrtfTaps; ++k) target[e][k] = binaural->channels[e].target_taps[k];
  }
  const float targetItd = binaural->target_itd;
  ReleaseSRWLockShared(&binaural->target_lock);

  int32_t w = Wrap(binaural->ring_index);
  for (uint32_t j = 0; j < kApuFrameSamples; ++j) {
    for (int e = 0; e < 2; ++e) {
      float* current = binaural->channels[e].current_taps;
      for (int k = 0; k < kHrtfTaps; ++k) current[k] += (target[e][k] - current[k]) * kGlide;
    }
    binaural->current_itd += (targetItd - binaural->current_itd) * kGlide;
    for (int e = 0; e < 2; ++e) {
      VoiceBinauralChannel& channel = binaural->channels[e];
      channel.delay_line[w] = frames[j][e];
      const float itd = e == 0 ? binaural->current_itd : -binaural->current_itd;
      // The glide never leaves -42..42; the bound also keeps a NaN delay inside the line.
      const float d = itd > 0.0f ? (itd < kMaxItd ? itd : kMaxItd) : 0.0f;
      const int32_t di = static_cast<int32_t>(d);
      const float fr = d - static_cast<float>(di);
      // The 32 samples the taps reach, newest first: s(w - di - m) for m = 0..31.
      float window[kHrtfTaps + 1];
      int32_t at = Wrap(w - di);
      for (int m = 0; m <= kHrtfTaps; ++m) {
        window[m] = channel.delay_line[at];
        at = at == 0 ? kHrtfDelayLine - 1 : at - 1;
      }
      float y = 0.0f;
      if (fr > 0.0f) {
        for (int k = 0; k < kHrtfTaps; ++k) {
          y += channel.current_taps[k] * ((1.0f - fr) * window[k] + fr * window[k + 1]);
        }
      } else {
        for (int k = 0; k < kHrtfTaps; ++k) y += channel.current_taps[k] * window[k];
      }
      frames[j][e] = y;
    }
    w = (w + 1) % kHrtfDelayLine;
  }
  binaural->ring_index = w;
}

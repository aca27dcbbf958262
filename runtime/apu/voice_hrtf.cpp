// The binaural filter of voices 0..63: a 31-tap filter per ear after a fractional interaural
// delay, gliding from the voice's current response to its target by 1% a sample. The method
// thread sets targets and the rendering thread reads them, both under the voice's target lock.
#include <emmintrin.h>

#include <cmath>

#include "runtime/apu/apu_internal.h"

namespace {

constexpr float kGlide = 0.01f;
constexpr float kMaxItd = 42.0f;
constexpr int kPaddedTaps = 32;
// A frame's samples and the line's, newest first, with room for the last group's reach.
constexpr int kHistory = 112;
static_assert(kHistory >= 32 + kHrtfDelayLine + 1 && kHistory % 4 == 0);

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
  // Taps padded to 32 with a zero that the glide keeps at zero: eight groups of four.
  alignas(16) float target[2][kPaddedTaps];
  alignas(16) float current[2][kPaddedTaps];
  // One consistent target for the whole frame.
  AcquireSRWLockShared(&binaural->target_lock);
  for (int e = 0; e < 2; ++e) {
    for (int k = 0; k < kHrtfTaps; ++k) target[e][k] = binaural->channels[e].target_taps[k];
  }
  const float targetItd = binaural->target_itd;
  ReleaseSRWLockShared(&binaural->target_lock);
  for (int e = 0; e < 2; ++e) {
    for (int k = 0; k < kHrtfTaps; ++k) current[e][k] = binaural->channels[e].current_taps[k];
    target[e][kHrtfTaps] = current[e][kHrtfTaps] = 0.0f;
  }

  // Each ear's samples newest first: the frame's 32 in reverse, then the line's 73 from the
  // newest back. The taps of output j at delay di read 32 of them in a row from 31 - j + di.
  const int32_t w0 = Wrap(binaural->ring_index);
  alignas(16) float history[2][kHistory];
  for (int e = 0; e < 2; ++e) {
    const float* line = binaural->channels[e].delay_line;
    float* newestFirst = history[e];
    for (int j = 0; j < static_cast<int>(kApuFrameSamples); ++j) {
      newestFirst[kApuFrameSamples - 1 - j] = frames[j][e];
    }
    // The line's slot w0 - 1 holds the newest sample before this frame, w0 the oldest.
    int32_t at = w0 == 0 ? kHrtfDelayLine - 1 : w0 - 1;
    for (int m = 0; m < kHrtfDelayLine; ++m) {
      newestFirst[kApuFrameSamples + m] = line[at];
      at = at == 0 ? kHrtfDelayLine - 1 : at - 1;
    }
    for (int x = kApuFrameSamples + kHrtfDelayLine; x < kHistory; ++x) newestFirst[x] = 0.0f;
  }

  const __m128 glide = _mm_set1_ps(kGlide);
  for (uint32_t j = 0; j < kApuFrameSamples; ++j) {
    for (int e = 0; e < 2; ++e) {
      for (int k = 0; k < kPaddedTaps; k += 4) {
        const __m128 now = _mm_load_ps(&current[e][k]);
        const __m128 toward = _mm_sub_ps(_mm_load_ps(&target[e][k]), now);
        _mm_store_ps(&current[e][k], _mm_add_ps(now, _mm_mul_ps(toward, glide)));
      }
    }
    binaural->current_itd += (targetItd - binaural->current_itd) * kGlide;
    for (int e = 0; e < 2; ++e) {
      const float itd = e == 0 ? binaural->current_itd : -binaural->current_itd;
      // The glide never leaves -42..42; the bound also keeps a NaN delay inside the line.
      const float d = itd > 0.0f ? (itd < kMaxItd ? itd : kMaxItd) : 0.0f;
      const int32_t di = static_cast<int32_t>(d);
      const float fr = d - static_cast<float>(di);
      const float* window = &history[e][kApuFrameSamples - 1 - j + di];
      __m128 sum = _mm_setzero_ps();
      if (fr > 0.0f) {
        const __m128 here = _mm_set1_ps(1.0f - fr);
        const __m128 next = _mm_set1_ps(fr);
        for (int k = 0; k < kPaddedTaps; k += 4) {
          const __m128 between = _mm_add_ps(_mm_mul_ps(here, _mm_loadu_ps(window + k)),
                                            _mm_mul_ps(next, _mm_loadu_ps(window + k + 1)));
          sum = _mm_add_ps(sum, _mm_mul_ps(_mm_load_ps(&current[e][k]), between));
        }
      } else {
        for (int k = 0; k < kPaddedTaps; k += 4) {
          sum = _mm_add_ps(sum, _mm_mul_ps(_mm_load_ps(&current[e][k]), _mm_loadu_ps(window + k)));
        }
      }
      alignas(16) float lanes[4];
      _mm_store_ps(lanes, sum);
      frames[j][e] = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
    }
  }

  for (int e = 0; e < 2; ++e) {
    VoiceBinauralChannel& channel = binaural->channels[e];
    for (int k = 0; k < kHrtfTaps; ++k) channel.current_taps[k] = current[e][k];
    for (uint32_t j = 0; j < kApuFrameSamples; ++j) {
      channel.delay_line[(w0 + static_cast<int32_t>(j)) % kHrtfDelayLine] =
          history[e][kApuFrameSamples - 1 - j];
    }
  }
  binaural->ring_index = (w0 + static_cast<int32_t>(kApuFrameSamples)) % kHrtfDelayLine;
}

// Developer tools: the seagull flock's simulation. Single precision throughout, as the flock was
// tuned: the same seed gives the same flock, and each step reads the birds' old state only.
#include "runtime/devtools/devtools.h"

#include <cmath>
#include <cstring>

namespace {

constexpr float kTwoPi = 6.2831855f;
constexpr float kStep = 0.033333335f;  // 1/30 s in single precision
constexpr double kStepSeconds = 1.0 / 30.0;
// One call to devtools_BoidsAdvance takes in at most a quarter of a second, so a long stall costs
// 7 or 8 steps and the rest of the time is dropped.
constexpr double kFrameLimit = 0.25;

BoidFlock flock;

// The three successors of a generator state (one, two and three steps).
uint32_t Successor1(uint32_t s) {
  return s * 1664525u + 1013904223u;
}
// Equal to Successor1 applied twice: 1664525 squared is 389569705 modulo 2^32, and unsigned
// arithmetic wraps the same way, so a jump and single steps give the same sequence.
uint32_t Successor2(uint32_t s) {
  return s * 389569705u + 1196435762u;
}
uint32_t Successor3(uint32_t s) {
  return s * 0xAF490A95u + 0xD1CCF6E9u;
}
float Uniform(uint32_t state) {
  return static_cast<float>(state >> 8) / 16777216.0f;
}

// Three draws from the state; the state moves on by three steps.
void Draw3(uint32_t* state, float* u1, float* u2, float* u3) {
  const uint32_t s = *state;
  const uint32_t s1 = Successor1(s), s2 = Successor2(s), s3 = Successor3(s);
  *u1 = Uniform(s1);
  *u2 = Uniform(s2);
  *u3 = Uniform(s3);
  *state = s3;
}
float Draw1(uint32_t* state) {
  *state = Successor1(*state);
  return Uniform(*state);
}

// Mode 1 aims 65 to 95 units from the centre, at an angle within half a radian of the bird's
// heading, for 900 to 1199 steps. Otherwise the angle is free, the distance 10 to 25 units and the
// time 750 to 1049 steps. Both branches use four draws, so the generator moves on equally.
void PickTarget(const BoidBird& bird, float target[3], int32_t* timer, int32_t mode,
                const float centre[3], uint32_t* state) {
  float u1, u2, u3;
  Draw3(state, &u1, &u2, &u3);
  float angle, distance;
  if (mode == 1) {
    angle = std::atan2(bird.velocity[2], bird.velocity[0]) + u1 - 0.5f;
    distance = 65.0f + 30.0f * u2;
    *timer = 900 + static_cast<int32_t>(300.0f * u3);
  } else {
    angle = kTwoPi * u1;
    distance = 10.0f + 15.0f * u2;
    *timer = 750 + static_cast<int32_t>(300.0f * u3);
  }
  const float u4 = Draw1(state);
  target[0] = centre[0] + distance * std::cos(angle);
  target[1] = centre[1] + 6.0f + 10.0f * u4;
  target[2] = centre[2] + distance * std::sin(angle);
}

void ScaleTo(float v[3], float lengthSquared, float length) {
  const float scale = length / std::sqrt(lengthSquared);
  v[0] *= scale;
  v[1] *= scale;
  v[2] *= scale;
}

}  // namespace

BoidFlock* devtools_BoidsFlock() {
  return &flock;
}

void devtools_BoidsInit(BoidFlock* f, const float centre[3], uint32_t seed) {
  std::memset(f, 0, sizeof *f);
  std::memcpy(f->centre, centre, sizeof f->centre);
  f->randomState = seed;
  for (uint32_t i = 0; i < kBoidCount; ++i) {
    float u1, u2, u3;
    Draw3(&f->randomState, &u1, &u2, &u3);
    // Birds stand 24 degrees apart on a ring, each shifted by up to 0.15 of that gap (3.6
    // degrees), so neighbours cannot swap places.
    const float a = (0.15f * u1 + static_cast<float>(i)) * kTwoPi / 15.0f;
    const float r = 10.0f + 2.0f * u2;
    BoidBird& bird = f->birds[i];
    bird.position[0] = centre[0] + r * std::cos(a);
    bird.position[1] = centre[1] + 8.0f + 4.0f * u3;
    bird.position[2] = centre[2] + r * std::sin(a);
    bird.velocity[0] = -4.5f * std::sin(a);
    bird.velocity[1] = 0.0f;
    bird.velocity[2] = 4.5f * std::cos(a);
  }
  for (uint32_t i = 0; i < kBoidCount; ++i) {
    f->modes[i] = 0;
    devtools_BoidsPickTarget(f, i);
    // Replaces the long timer PickTarget just set with 90 to 269 steps, about 3 to 9 seconds, so
    // the first mode changes come early and spread out.
    f->timers[i] = 90 + static_cast<int32_t>(180.0f * Draw1(&f->randomState));
  }
}

void devtools_BoidsPickTarget(BoidFlock* f, uint32_t i) {
  if (i >= kBoidCount) return;
  PickTarget(f->birds[i], f->targets[i], &f->timers[i], f->modes[i], f->centre, &f->randomState);
}

uint32_t devtools_BoidsAdvance(BoidFlock* f, double seconds) {
  if (!std::isfinite(seconds) || seconds <= 0.0) return 0;
  f->stepAccumulator += seconds < kFrameLimit ? seconds : kFrameLimit;
  uint32_t steps = 0;
  // The small allowance absorbs rounding: two calls of 0.05 s give one step, then two, though the
  // sum may land just under 2/30. The remainder is kept for the next call.
  while (f->stepAccumulator + 1e-8 >= kStepSeconds) {
    devtools_BoidsStep(f);
    f->stepAccumulator -= kStepSeconds;
    ++steps;
  }
  return steps;
}

void devtools_BoidsStep(BoidFlock* f) {
  BoidBird next[kBoidCount];
  devtools_BoidsStepBirds(f->birds, f->targets, f->timers, f->modes, kBoidCount, f->centre,
                          &f->randomState, next);
}

void devtools_BoidsStepBirds(BoidBird* birds, float (*targets)[3], int32_t* timers, int32_t* modes,
                             uint32_t count, const float centre[3], uint32_t* randomState,
                             BoidBird* next) {
  for (uint32_t i = 0; i < count; ++i) {
    const float* p = birds[i].position;
    const float* v = birds[i].velocity;
    float* target = targets[i];

    const float tx = target[0] - p[0], ty = target[1] - p[1], tz = target[2] - p[2];
    // A bird within 6 units of its target, or out of time, swaps mode and target. The timer test
    // is for exactly zero, so timers must not start negative. The steering below already uses the
    // new target.
    if (timers[i] == 0 || tx * tx + ty * ty + tz * tz < 36.0f) {
      modes[i] = modes[i] == 0 ? 1 : 0;
      PickTarget(birds[i], target, &timers[i], modes[i], centre, randomState);
    }
    timers[i] -= 1;

    uint32_t k = 0;
    float sumP[3] = {0, 0, 0}, sumV[3] = {0, 0, 0}, s[3] = {0, 0, 0};
    for (uint32_t j = 0; j < count; ++j) {
      if (j == i) continue;
      float d[3] = {p[0] - birds[j].position[0], p[1] - birds[j].position[1],
                    p[2] - birds[j].position[2]};
      float q = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
      if (q < 144.0f) {
        ++k;
        for (int c = 0; c < 3; ++c) {
          sumP[c] += birds[j].position[c];
          sumV[c] += birds[j].velocity[c];
        }
      }
      if (q < 36.0f) {
        // Birds at practically the same point have no usable direction, so the lower index is
        // pushed towards -x and the higher towards +x, each by 1/1.25 = 0.8 before the gain of 18.
        if (q < 1e-4f) {
          d[0] = i < j ? -1.0f : 1.0f;
          d[1] = 0.0f;
          d[2] = 0.0f;
          q = 1.0f;
        }
        const float weight = q + 0.25f;
        for (int c = 0; c < 3; ++c) s[c] += d[c] / weight;
      }
    }

    float w[3];
    for (int c = 0; c < 3; ++c) {
      w[c] = 18.0f * s[c] + 0.3f * (target[c] - p[c]);
      // A bird with no other within 12 units has no average to follow, and dividing by k would be
      // a division by zero.
      if (k > 0) {
        const float n = static_cast<float>(k);
        w[c] += 0.06f * (sumP[c] / n - p[c]) + 0.25f * (sumV[c] / n);
      }
    }
    w[1] += 0.8f * (10.0f - (p[1] - centre[1]));
    w[1] = w[1] < -1.5f ? -1.5f : (w[1] > 1.5f ? 1.5f : w[1]);
    // Visits x and z alone. Past 108 units the pull back grows with the excess: e = 118 takes 12
    // from w, e = -118 adds 12.
    for (int c = 0; c < 3; c += 2) {
      const float e = p[c] - centre[c];
      if (e > 108.0f) w[c] -= 1.2f * (e - 108.0f);
      if (e < -108.0f) w[c] -= 1.2f * (e + 108.0f);
    }
    const float wq = w[0] * w[0] + w[1] * w[1] + w[2] * w[2];
    if (wq > 42.25f) ScaleTo(w, wq, 6.5f);

    float f[3] = {1.8f * (w[0] - v[0]), 1.8f * (w[1] - v[1]), 1.8f * (w[2] - v[2])};
    const float fq = f[0] * f[0] + f[1] * f[1] + f[2] * f[2];
    if (fq > 16.0f) ScaleTo(f, fq, 4.0f);
    float* nv = next[i].velocity;
    for (int c = 0; c < 3; ++c) nv[c] = v[c] + f[c] * kStep;
    const float vq = nv[0] * nv[0] + nv[1] * nv[1] + nv[2] * nv[2];
    if (vq > 42.25f) ScaleTo(nv, vq, 6.5f);
    const float hq = nv[0] * nv[0] + nv[2] * nv[2];
    // Keeps at least 2.5 units a second of horizontal speed, so a bird does not hover and Pose has
    // a direction to face; a nearly still bird is sent along +x.
    if (hq < 6.25f) {
      if (hq < 1e-4f) {
        nv[0] = 2.5f;
        nv[2] = 0.0f;
      } else {
        const float scale = 2.5f / std::sqrt(hq);
        nv[0] *= scale;
        nv[2] *= scale;
      }
    }
    for (int c = 0; c < 3; ++c) next[i].position[c] = p[c] + nv[c] * kStep;
  }
  // Copied once the loop is over, so birds later in it still saw the old positions. The next array
  // needs room for count birds and must not overlap birds.
  std::memcpy(birds, next, sizeof(BoidBird) * count);
}

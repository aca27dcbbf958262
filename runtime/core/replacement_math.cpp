// Host replacements of the game's vector, matrix, quaternion and trigonometry routines: exact
// float arithmetic, inputs read before the destination is written (so aliasing is safe), and
// reports of bad input behind the XG trace switches. Also the numeric routines of the hooks.
#include <cmath>
#include <cstdio>

#include "runtime/core/core.h"
#include "runtime/core/events_internal.h"

using namespace kv_events;

namespace {

// Vectors, matrices and quaternions are copied from guest memory into host floats, computed there
// and copied back, with the destination address left in EAX; sine and cosine go to the x87 stack
// or to two output addresses. A matrix is 16 consecutive floats, row by row, and vectors multiply
// it from the left, so row 3 holds the translation. Trace switches affect only what is printed,
// not results. The two hook routines further down work on plain host values and re-time steps
// tuned to a fixed frame rate. The camera sampler at the end gathers collision distances in one
// global record and logs them periodically.
struct Matrix {
  float m[4][4];
};

Matrix ReadMatrix(uint32_t address) {
  Matrix matrix;
  std::memcpy(&matrix, guest_HostAddress(address), sizeof(matrix));
  return matrix;
}

void WriteMatrix(uint32_t address, const Matrix& matrix) {
  std::memcpy(guest_HostAddress(address), &matrix, sizeof(matrix));
}

// The address is not checked here: the caller must pass one with room for count floats.
void ReadFloats(uint32_t address, float* out, int count) {
  std::memcpy(out, guest_HostAddress(address), 4 * static_cast<size_t>(count));
}

void WriteFloats(uint32_t address, const float* values, int count) {
  std::memcpy(guest_HostAddress(address), values, 4 * static_cast<size_t>(count));
}

bool AllFinite(const float* values, int count) {
  for (int i = 0; i < count; ++i) {
    if (!std::isfinite(values[i])) return false;
  }
  return true;
}

bool Switch(const char* name) {
  return host_EnvSwitch(name) != nullptr;
}

bool IsPowerOfTwo(uint32_t value) {
  return value != 0 && (value & (value - 1)) == 0;
}

uint32_t FloatBits(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, 4);
  return bits;
}

// The most recent guest function entries, newest first, as "<prefix>[-n]=address" lines.
void PrintRecentFunctions(const char* prefix, uint32_t limit) {
  const uint32_t count = guest_Context.recentFunctionCount;
  const uint32_t shown = count < limit ? count : limit;
  // The history is a ring of 64 entries, so limit must not exceed 64 or entries would repeat. With
  // a count of 70 the newest entry is at 69 & 63 = 5.
  for (uint32_t i = 1; i <= shown; ++i) {
    std::fprintf(stderr, "  %s[-%u]=%08X\n", prefix, i,
                 guest_Context.recentFunctions[(count - i) & 63]);
  }
}

// These advance only while their trace switch is on. The two named Calls count calls; the others
// count printed reports and stop at their cap.
uint32_t transformCoordCalls = 0;
uint32_t transformNormalReports = 0;
uint32_t multiplyReports = 0;
uint32_t scalingCalls = 0;
uint32_t quaternionRotationSamples = 0;
uint32_t quaternionNormalizeSamples = 0;

constexpr uint32_t kBadInputReportCap = 24;
constexpr uint32_t kQuaternionSampleCap = 128;

// The quantisation of the game's sine table: 8192 steps per turn, rounded by adding one half
// and truncating toward zero, as the x87 integer store under truncation does (an out-of-range
// or NaN angle becomes the integer indefinite 0x80000000, which masks to 0).
uint32_t QuantisedIndex(float angle) {
  const double scaled = static_cast<double>(angle) * 1303.7972 + 0.5;
  int64_t whole = INT64_C(0x80000000);
  // An angle of 1.0 scales to 1304.297 and gives 1304. For -1.0 the sum is -1303.297, truncated to
  // -1303, and the mask wraps it to 6889. NaN fails both comparisons and keeps the indefinite
  // value.
  if (scaled > -2147483649.0 && scaled < 2147483648.0) whole = static_cast<int64_t>(scaled);
  return static_cast<uint32_t>(whole) & 0x1FFF;
}

constexpr float kQuantisedStep = 0.0007669904f;

}  // namespace

float guest_QuantisedSin(float angle) {
  return std::sin(static_cast<float>(QuantisedIndex(angle)) * kQuantisedStep);
}

float guest_QuantisedCos(float angle) {
  // Cosine is the negated sine a quarter turn (2048 steps) earlier, so both share one
  // quantisation. Angle 0 gives -2048, masked to 6144, three quarters of a turn, whose sine is -1;
  // negated, that is 1.
  const uint32_t index = (QuantisedIndex(angle) - 2048) & 0x1FFF;
  return -std::sin(static_cast<float>(index) * kQuantisedStep);
}

void guest_OverrideSin() {
  guest_X87Push(guest_QuantisedSin(FloatArgument(0)));
  Return(0);
}

void guest_OverrideCos() {
  guest_X87Push(guest_QuantisedCos(FloatArgument(0)));
  Return(0);
}

void guest_OverrideSinCos() {
  const uint32_t sineOut = Argument(0);
  const uint32_t cosineOut = Argument(1);
  const float angle = FloatArgument(2);
  // The angle was read before this first write, so an output may overlie the argument.
  WriteFloat(sineOut, guest_QuantisedSin(angle));
  WriteFloat(cosineOut, guest_QuantisedCos(angle));
  Return(0);
}

void guest_OverrideVec3Normalize() {
  const uint32_t destination = Argument(0);
  float v[3];
  ReadFloats(Argument(1), v, 3);
  const float length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  float result[3] = {0.0f, 0.0f, 0.0f};
  // A zero vector stays zero instead of being divided by 0. (3, 0, 4) has length 5 and becomes
  // (0.6, 0, 0.8).
  if (length != 0.0f) {
    for (int i = 0; i < 3; ++i) result[i] = v[i] / length;
  }
  WriteFloats(destination, result, 3);
  guest_Context.eax = destination;
  Return(0);
}

void guest_OverrideXGVec3TransformCoord() {
  const uint32_t destination = Argument(0);
  float v[3];
  ReadFloats(Argument(1), v, 3);
  const Matrix m = ReadMatrix(Argument(2));
  float out[4];
  for (int j = 0; j < 4; ++j) {
    // The vector is taken as (x, y, z, 1), which is why row 3 is added unscaled. The fourth column
    // gives w.
    out[j] = v[0] * m.m[0][j] + v[1] * m.m[1][j] + v[2] * m.m[2][j] + m.m[3][j];
  }
  if (out[3] != 1.0f) {
    // Only x, y and z are divided; out[3] keeps the original w for the trace line.
    for (int j = 0; j < 3; ++j) out[j] /= out[3];
  }
  WriteFloats(destination, out, 3);
  guest_Context.eax = destination;
  if (Switch("KESTRION_TRACE_XG_MATH")) {
    const uint32_t call = ++transformCoordCalls;
    if (call <= 32 || IsPowerOfTwo(call)) {
      std::fprintf(stderr,
                   "XGVec3TransformCoord n=%u dst=%08X v=(%.6g,%.6g,%.6g) "
                   "result=(%.6g,%.6g,%.6g,%.6g)\n",
                   call, destination, v[0], v[1], v[2], out[0], out[1], out[2], out[3]);
    }
  }
  Return(12);
}

void guest_OverrideXGVec3TransformNormal() {
  const uint32_t destination = Argument(0);
  const uint32_t vectorAddress = Argument(1);
  const uint32_t matrixAddress = Argument(2);
  float v[3];
  ReadFloats(vectorAddress, v, 3);
  const Matrix m = ReadMatrix(matrixAddress);
  float out[3];
  // Row 3 and the w column are left out, so a direction is turned and scaled but not moved or
  // divided.
  for (int j = 0; j < 3; ++j) out[j] = v[0] * m.m[0][j] + v[1] * m.m[1][j] + v[2] * m.m[2][j];
  WriteFloats(destination, out, 3);
  guest_Context.eax = destination;
  // The switch is tested first, so the finite checks cost nothing when tracing is off. They cover
  // the whole matrix, including row 3, which the result does not use.
  if (Switch("KESTRION_TRACE_XG_MATH") && (!AllFinite(v, 3) || !AllFinite(&m.m[0][0], 16)) &&
      transformNormalReports < kBadInputReportCap) {
    ++transformNormalReports;
    std::fprintf(
        stderr,
        "XGVec3TransformNormal bad input dst=%08X vec=%08X matrix=%08X v=(%.9g %.9g %.9g)\n",
        destination, vectorAddress, matrixAddress, v[0], v[1], v[2]);
    for (uint32_t row = 0; row < 4; ++row) {
      std::fprintf(stderr, "  M%u=(%.9g %.9g %.9g %.9g)\n", row, m.m[row][0], m.m[row][1],
                   m.m[row][2], m.m[row][3]);
    }
    if (transformNormalReports == 1) PrintRecentFunctions("xg-bad-source-recent", 64);
  }
  Return(12);
}

void guest_OverrideXGMatrixMultiply() {
  const uint32_t destination = Argument(0);
  const uint32_t leftAddress = Argument(1);
  const uint32_t rightAddress = Argument(2);
  const Matrix left = ReadMatrix(leftAddress);
  const Matrix right = ReadMatrix(rightAddress);
  Matrix out;
  for (int j = 0; j < 4; ++j) {
    for (int i = 0; i < 4; ++i) {
      // With row vectors, the product applies left first and right second; swapping the operands
      // changes the transform.
      out.m[j][i] = left.m[j][0] * right.m[0][i] + left.m[j][1] * right.m[1][i] +
                    left.m[j][2] * right.m[2][i] + left.m[j][3] * right.m[3][i];
    }
  }
  WriteMatrix(destination, out);
  guest_Context.eax = destination;
  if (Switch("KESTRION_TRACE_XG_MATH") &&
      (!AllFinite(&left.m[0][0], 16) || !AllFinite(&right.m[0][0], 16)) &&
      multiplyReports < kBadInputReportCap) {
    ++multiplyReports;
    std::fprintf(stderr, "XGMatrixMultiply bad input dst=%08X left=%08X right=%08X\n", destination,
                 leftAddress, rightAddress);
    for (uint32_t row = 0; row < 4; ++row) {
      std::fprintf(stderr, "  L%u=(%.9g %.9g %.9g %.9g) R%u=(%.9g %.9g %.9g %.9g)\n", row,
                   left.m[row][0], left.m[row][1], left.m[row][2], left.m[row][3], row,
                   right.m[row][0], right.m[row][1], right.m[row][2], right.m[row][3]);
    }
  }
  Return(12);
}

void guest_OverrideMatrixTranspose() {
  const uint32_t destination = Argument(0);
  const Matrix source = ReadMatrix(Argument(1));
  Matrix out;
  for (int j = 0; j < 4; ++j) {
    for (int i = 0; i < 4; ++i) out.m[j][i] = source.m[i][j];
  }
  WriteMatrix(destination, out);
  guest_Context.eax = destination;
  Return(8);
}

void guest_OverrideXGMatrixScaling() {
  const uint32_t destination = Argument(0);
  const float sx = FloatArgument(1);
  const float sy = FloatArgument(2);
  const float sz = FloatArgument(3);
  Matrix out{};
  out.m[0][0] = sx;
  out.m[1][1] = sy;
  out.m[2][2] = sz;
  out.m[3][3] = 1.0f;
  WriteMatrix(destination, out);
  guest_Context.eax = destination;
  if (Switch("KESTRION_TRACE_XG_SCALING")) {
    const uint32_t call = ++scalingCalls;
    const bool allZero = sx == 0.0f && sy == 0.0f && sz == 0.0f;
    // A scale of zero on all three axes is printed beyond the 128-call limit too, along with the
    // functions that led to it.
    if (call <= 128 || allZero) {
      std::fprintf(stderr, "XGMatrixScaling n=%u dst=%08X scale=(%.9g,%.9g,%.9g)\n", call,
                   destination, sx, sy, sz);
    }
    if (allZero) PrintRecentFunctions("scale-source-recent", 24);
  }
  Return(16);
}

void guest_OverrideXGMatrixRotationY() {
  const uint32_t destination = Argument(0);
  const float angle = FloatArgument(1);
  // This uses the exact library functions, not the quantised pair above. At a quarter turn s is 1
  // and c about 0, so (0, 0, 1) turns to (1, 0, 0).
  const float s = std::sin(angle);
  const float c = std::cos(angle);
  const Matrix out{{{c, 0.0f, -s, 0.0f},
                    {0.0f, 1.0f, 0.0f, 0.0f},
                    {s, 0.0f, c, 0.0f},
                    {0.0f, 0.0f, 0.0f, 1.0f}}};
  WriteMatrix(destination, out);
  guest_Context.eax = destination;
  if (!std::isfinite(angle) && Switch("KESTRION_TRACE_XG_MATH")) {
    std::fprintf(stderr, "XGMatrixRotationY non-finite angle at dst=%08X bits=%08X\n", destination,
                 FloatBits(angle));
  }
  Return(8);
}

void guest_OverrideQuaternionToMatrix() {
  const uint32_t destination = Argument(0);
  const uint32_t source = Argument(1);
  float q[4];
  ReadFloats(source, q, 4);
  const float x = q[0], y = q[1], z = q[2], w = q[3];
  // The formula expects a unit quaternion and does not normalise it. With z = w = 0.7071, 1 - 2zz
  // is 0 and 2zw is 1, so row 0 becomes (0, 1, 0): the x axis turns to y. A zero quaternion, which
  // the normaliser below can return, gives the identity.
  const Matrix out{{{1 - 2 * y * y - 2 * z * z, 2 * x * y + 2 * z * w, 2 * x * z - 2 * y * w, 0.0f},
                    {2 * x * y - 2 * z * w, 1 - 2 * x * x - 2 * z * z, 2 * y * z + 2 * x * w, 0.0f},
                    {2 * x * z + 2 * y * w, 2 * y * z - 2 * x * w, 1 - 2 * x * x - 2 * y * y, 0.0f},
                    {0.0f, 0.0f, 0.0f, 1.0f}}};
  WriteMatrix(destination, out);
  guest_Context.eax = destination;
  const float lengthSquared = x * x + y * y + z * z + w * w;
  // The negated range test is also true for NaN, which a plain test for too small or too large
  // would miss.
  if (!(lengthSquared >= 0.999f && lengthSquared <= 1.001f) &&
      Switch("KESTRION_TRACE_XG_QUATERNION") && quaternionRotationSamples < kQuaternionSampleCap) {
    const uint32_t sample = ++quaternionRotationSamples;
    std::fprintf(stderr,
                 "[XG-QUAT-ROTATION] sample=%u caller=%08X dst=%08X src=%08X "
                 "q=(%.9g,%.9g,%.9g,%.9g) len2=%.9g diag=(%.9g,%.9g,%.9g)\n",
                 sample, guest_Context.currentFunction, destination, source, x, y, z, w,
                 lengthSquared, out.m[0][0], out.m[1][1], out.m[2][2]);
    PrintRecentFunctions("quat-rotation-recent", 16);
  }
  Return(8);
}

void guest_OverrideQuaternionNormalize() {
  const uint32_t destination = Argument(0);
  const uint32_t source = Argument(1);
  float q[4];
  ReadFloats(source, q, 4);
  const float lengthSquared = q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3];
  float out[4] = {q[0], q[1], q[2], q[3]};
  // A quaternion already within 0.00001 of unit squared length is copied bit for bit, so repeated
  // calls do not add rounding. (0, 0, 0, 2) has squared length 4 and is scaled by 0.5. A squared
  // length of 1e-10 or less, or NaN, gives four zeros.
  if (!(lengthSquared >= 0.99999f && lengthSquared <= 1.00001f)) {
    if (lengthSquared > 1e-10f) {
      const float scale = 1.0f / std::sqrt(lengthSquared);
      for (float& value : out) value *= scale;
    } else {
      for (float& value : out) value = 0.0f;
    }
  }
  WriteFloats(destination, out, 4);
  guest_Context.eax = destination;
  // This tolerance is wider than the one above: a squared length of 1.0005 is rescaled without a
  // report.
  if (!(lengthSquared >= 0.999f && lengthSquared <= 1.001f) &&
      Switch("KESTRION_TRACE_XG_QUATERNION") && quaternionNormalizeSamples < kQuaternionSampleCap) {
    const uint32_t sample = ++quaternionNormalizeSamples;
    std::fprintf(stderr,
                 "[XG-QUAT-NORMALIZE] sample=%u caller=%08X dst=%08X src=%08X "
                 "q=(%.9g,%.9g,%.9g,%.9g) len2=%.9g\n",
                 sample, guest_Context.currentFunction, destination, source, q[0], q[1], q[2], q[3],
                 lengthSquared);
  }
  Return(8);
}

// ---- Numeric routines of the hooks ----

int guest_CorrectMotionStep(float dt, const float direction[3], const float start[3], float end[3],
                            float velocity[3]) {
  // The step is taken as right for one frame of 1/60 s and is corrected for other durations. A
  // return of 1 means that end and velocity were left untouched.
  const float frame = 1.0f / 60.0f;
  if (!std::isfinite(dt) || !(dt > 0.0f) || dt == frame) return 1;
  if (!AllFinite(direction, 3) || !AllFinite(start, 3) || !AllFinite(end, 3) ||
      !AllFinite(velocity, 3)) {
    return 1;
  }
  const double dx = direction[0], dy = direction[1], dz = direction[2];
  const double lengthSquared = dx * dx + dy * dy + dz * dz;
  if (lengthSquared < 0.99 || lengthSquared > 1.01) return 1;
  // Both ends are excluded because 0 would divide by zero below and 1 would take the logarithm of
  // zero.
  if (!(dy > 0.0 && dy < 1.0)) return 1;
  const double c2 = dy * dy;
  // e is the duration in frames, and f the sum of the powers of (1 - c^2) over that many frames.
  // With dt = 1/30 and dy = 0.5, e is 2 and f is (1 - 0.5625) / 0.25 = 1.75, which equals 1 +
  // 0.75.
  const double e = static_cast<double>(dt) / static_cast<double>(frame);
  // (1 - (1 - c^2)^e) / c^2 without cancellation for small c.
  const double f = -std::expm1(std::log1p(-c2) * e) / c2;
  const double horizontal = dx * dx + dz * dz;
  if (!(horizontal > 0.0)) return 0;
  // The horizontal part of the step along direction is projected out and extended by f - 1, so it
  // ends up f times as long. Sideways movement and the height end[1] stay as they were.
  const double g = ((static_cast<double>(end[2]) - start[2]) * dz +
                    (static_cast<double>(end[0]) - start[0]) * dx) /
                   horizontal * (f - 1.0);
  end[0] = static_cast<float>(end[0] + g * dx);
  end[2] = static_cast<float>(end[2] + g * dz);
  // The distance grows by f over e frames, so the mean speed changes by f / e, 0.875 in the
  // example above.
  const double velocityScale = f / e;
  for (int i = 0; i < 3; ++i) velocity[i] = static_cast<float>(velocity[i] * velocityScale);
  return 0;
}

float guest_SmoothTurretAngle(float target, float current, float y, float x, float dt) {
  float blend = dt * 12.5f;
  blend = blend < 0.0f ? 0.0f : (blend > 1.0f ? 1.0f : blend);
  // The single blend is the answer whenever a check below declines the finer method.
  const float plain = current + blend * (target - current);
  const float inputs[5] = {target, current, y, x, dt};
  if (!AllFinite(inputs, 5) || dt < 0.0f || dt > 0.25f) return plain;
  const double step = 1.0 / 30.0;
  // At exactly one 1/30 s step the plain blend is already the reference, as 12.5 / 30 is the
  // loop's factor. The tolerance absorbs the float rounding of dt.
  if (std::fabs(static_cast<double>(dt) - step) <= 1e-8) return plain;
  const double reach = std::hypot(static_cast<double>(y), static_cast<double>(x));
  // A vector near zero has no usable direction. Refusing negative x keeps atan2 within a quarter
  // turn either side of zero, the range asin returns.
  if (reach < 1e-5 || reach > 1.0001 || x < 0.0f) return plain;
  double n = dt / step;
  double a = std::atan2(static_cast<double>(y), static_cast<double>(x));
  double angle = current;
  double b;
  const double limit = reach < 1.0 ? reach : 1.0;
  // Whole 1/30 s steps are replayed, and the rest is interpolated between the last two blended
  // angles a and b. For dt = 0.05, n is 1.5: one full step, then halfway to the next. The dt limit
  // of 0.25 means n is at most about 7.5, so the loop stays short.
  for (;;) {
    b = angle + (target - angle) * 0.41666669;
    if (n < 1.0) break;
    double s = std::sin(b) * limit;
    // Clamping keeps rounding from pushing the value outside the domain of asin.
    s = s < -1.0 ? -1.0 : (s > 1.0 ? 1.0 : s);
    angle = std::asin(s);
    n -= 1.0;
    a = b;
  }
  // For dt = 0 this is the angle of (y, x), not current.
  return static_cast<float>(a + (b - a) * n);
}

// ---- The winch-camera sampler ----

namespace {

// Fields of the game's camera controller (class word 0x2E6FD4) that the sampler line reports.
constexpr uint32_t kControllerFollowId = 0x60;
constexpr uint32_t kControllerStickLength = 0xF8;
constexpr uint32_t kControllerStickMinimum = 0xFC;
constexpr uint32_t kControllerMode = 0x158;
constexpr uint32_t kControllerBlend = 0x180;
// The range check uses this size, so it must reach past the highest offset read; a field beyond
// kControllerBlend would need it raised.
constexpr uint32_t kControllerBytes = kControllerBlend + 4;
constexpr uint64_t kWinchReportIntervalMs = 1000;

}  // namespace

// It starts zeroed, so samples are ignored until armed, saved and controller are set.
WinchCameraSampler guest_WinchCameraSampler{};

void guest_WinchCameraCollisionSample(uint32_t site, uint32_t state, uint32_t focus,
                                      uint32_t direction, float collision) {
  WinchCameraSampler& sampler = guest_WinchCameraSampler;
  if (site != kWinchCameraSite || sampler.armed == 0 || sampler.saved == 0 || state == 0 ||
      sampler.controller != state || guest_Context.memoryBase == nullptr) {
    return;
  }
  // Guest pointers are the game's: each is followed only with room for what is read.
  if (!guest_IsPointerRange(state, kControllerBytes) || !guest_IsPointerRange(focus, 12) ||
      !guest_IsPointerRange(direction, 12)) {
    return;
  }
  // The count is reset after each report, so the first sample afterwards starts a new range.
  if (sampler.sampleCount == 0) {
    sampler.minimumCollision = collision;
    sampler.maximumCollision = collision;
  } else {
    if (collision < sampler.minimumCollision) sampler.minimumCollision = collision;
    if (collision > sampler.maximumCollision) sampler.maximumCollision = collision;
  }
  ++sampler.sampleCount;

  const uint64_t now = host_PreviewLogTime();
  // A call within the interval has already entered the range and the count. A lastReportMs of 0
  // means no report yet, so the first sample is logged at once.
  if (sampler.lastReportMs != 0 && now - sampler.lastReportMs < kWinchReportIntervalMs) return;

  float from[3], along[3];
  ReadFloats(focus, from, 3);
  ReadFloats(direction, along, 3);
  const float toDesired[3] = {sampler.desired[0] - from[0], sampler.desired[1] - from[1],
                              sampler.desired[2] - from[2]};
  // This is the distance from the focus to the desired position, for comparison with the collision
  // distance.
  const float wanted = std::sqrt(toDesired[0] * toDesired[0] + toDesired[1] * toDesired[1] +
                                 toDesired[2] * toDesired[2]);
  // With focus (0, 0, 0), direction (0, 0, 1) and collision 5 the hit point is (0, 0, 5).
  const float hit[3] = {from[0] + along[0] * collision, from[1] + along[1] * collision,
                        from[2] + along[2] * collision};
  // Written once a second at most by this routine itself, so no repeat check applies.
  host_PreviewLogEvery(
      "winch-camera",
      "state=%08X vehicle=%08X self_obstacle=%08X mode=%08X guid=%08X blend=%.4g samples=%u "
      "wanted=%.5g collision=%.5g range=%.5g..%.5g stick=%.5g min=%.5g desired=(%.5g,%.5g,%.5g) "
      "hit=(%.5g,%.5g,%.5g) output=(%.5g,%.5g,%.5g)",
      state, sampler.armingEdi, sampler.armingEax, Read32(state + kControllerMode),
      Read32(state + kControllerFollowId), ReadFloat(state + kControllerBlend), sampler.sampleCount,
      wanted, collision, sampler.minimumCollision, sampler.maximumCollision,
      ReadFloat(state + kControllerStickLength), ReadFloat(state + kControllerStickMinimum),
      sampler.desired[0], sampler.desired[1], sampler.desired[2], hit[0], hit[1], hit[2],
      sampler.result[0], sampler.result[1], sampler.result[2]);
  sampler.lastReportMs = now;
  sampler.sampleCount = 0;
}

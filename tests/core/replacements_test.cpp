// Host replacements of guest functions, called the way translated code calls them (arguments
// on the guest stack above a 0 return slot) and checked against plain C++ arithmetic and the
// edge cases of the game's routines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <vector>

#include "runtime/core/core.h"
#include "runtime/core/memory_internal.h"
#include "tests/core/memory_test_support.h"
#include "tests/fixtures/guest_memory.h"
#include "tests/fixtures/module/event_routines.h"
#include "tests/fixtures/module/fixture_module.h"
#include "tests/fixtures/module/replacement_callees.h"

namespace {

using ::testing::HasSubstr;

// Row-major: m[j][i] is row j, column i, and vectors multiply from the left, so row 3 holds the
// translation. The sixteen floats fill exactly 64 bytes without padding, which is what lets the
// tests copy it to guest memory whole and compare results with memcmp.
struct Matrix {
  float m[4][4];
};

// Calls the replacement that the override stage finds for `address` with 32-bit arguments, as
// translated code calls it; returns how far ESP moved (4 + the released bytes).
uint32_t CallReplacement(uint32_t address, std::initializer_list<uint32_t> arguments) {
  const GuestFunction replacement = guest_OverrideLookup(address);
  // An ASSERT cannot stand in a function that returns a value. The 0 returned after this failure
  // also fails the callers' ESP checks, since a real call moves ESP by at least the 4 bytes of its
  // return slot.
  EXPECT_NE(replacement, nullptr);
  if (replacement == nullptr) return 0;
  const std::vector<uint32_t> values(arguments);
  // Pushed last to first, so the first argument ends at the lowest address, directly above the
  // return slot.
  for (size_t i = values.size(); i > 0; --i) guest_Push(values[i - 1]);
  guest_Push(0);
  // Taken below the 0 slot, so popping that slot counts as 4. A routine that also removes three
  // arguments returns 4 + 12 = 16; one that leaves them to its caller returns 4 and they stay on
  // the guest stack.
  const uint32_t before = guest_Context.esp;
  replacement();
  return guest_Context.esp - before;
}

// Gives each test its own guest memory and the helpers that place operands in it and read results
// back. It does not reset ESP between calls, so arguments a routine leaves behind add up; a test
// that needs a known ESP sets it or records it first.
class ReplacementsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(memory.Ready()); }

  uint32_t Call(uint32_t address, std::initializer_list<uint32_t> arguments) {
    return CallReplacement(address, arguments);
  }

  // The float's bit pattern, used to pass floats as 32-bit stack arguments and to compare results
  // exactly. Unlike ==, comparing the bits tells -0 from +0.
  static uint32_t Bits(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, 4);
    return bits;
  }

  void WriteFloats(uint32_t address, std::initializer_list<float> values) {
    uint32_t offset = 0;
    for (float value : values) {
      std::memcpy(memory.At(address + offset), &value, 4);
      offset += 4;
    }
  }
  float ReadFloat(uint32_t address) {
    float value;
    std::memcpy(&value, memory.At(address), 4);
    return value;
  }
  void WriteMatrix(uint32_t address, const Matrix& matrix) {
    memory.Write(address, &matrix, sizeof matrix);
  }
  Matrix ReadMatrix(uint32_t address) {
    Matrix matrix;
    std::memcpy(&matrix, memory.At(address), sizeof matrix);
    return matrix;
  }

  // Row of a times column of b, summed from left to right. The results are compared byte for byte,
  // so regrouping these additions could change the rounding and fail a correct replacement.
  static Matrix Multiply(const Matrix& a, const Matrix& b) {
    Matrix out{};
    for (int j = 0; j < 4; ++j)
      for (int i = 0; i < 4; ++i)
        out.m[j][i] = a.m[j][0] * b.m[0][i] + a.m[j][1] * b.m[1][i] + a.m[j][2] * b.m[2][i] +
                      a.m[j][3] * b.m[3][i];
    return out;
  }

  // Sixteen different values 0.37 apart, starting at seed - 2: Sample(1) runs from -1 at [0][0] to
  // about 4.55 at [3][3]. The matrix is not symmetric, so swapped indices or swapped operands show
  // up in the result.
  static Matrix Sample(float seed) {
    Matrix matrix;
    for (int j = 0; j < 4; ++j)
      for (int i = 0; i < 4; ++i)
        matrix.m[j][i] = seed + static_cast<float>(j * 4 + i) * 0.37f - 2.0f;
    return matrix;
  }

  kvtest::GuestMemory memory;
};

// Operand slots 0x100 bytes apart, more than the 64 bytes of a matrix, so operands overlap only
// where a test passes the same address twice.
constexpr uint32_t kA = 0x300000;
constexpr uint32_t kB = 0x300100;
constexpr uint32_t kC = 0x300200;

// Checks both ways to a replacement: the override lookup itself and the general resolver, which
// must return the override for these addresses too. A replacement added to the table needs a row
// here to be covered.
TEST_F(ReplacementsTest, OverrideTableHoldsEveryReplacementAddress) {
  struct Row {
    uint32_t address;
    GuestFunction replacement;
  };
  const Row rows[] = {
      {0x112B0, &guest_OverrideVec3Normalize},
      {0x11EA00, &guest_OverrideVoiceCompleteCallback},
      {0x178870, &guest_OverrideLuaRealloc},
      {0x1DC460, &guest_OverrideLuaStringReader},
      {0x1DD580, &guest_OverrideAt1DD580},
      {0x1E26E0, &guest_OverrideLuaStringChainRepair},
      {0x1E89E0, &guest_OverrideLuaPatchCall},
      {0x1E91ED, &guest_OverrideAt1E91ED},
      {0x1F9D70, &guest_OverrideSin},
      {0x1F9DA0, &guest_OverrideCos},
      {0x1F9DE0, &guest_OverrideSinCos},
      {0x22B150, &guest_OverrideGetHeldValue},
      {0x22B178, &guest_OverrideSetHeldValue},
      {0x22DDA4, &guest_OverrideArenaAlloc},
      {0x22E51F, &guest_OverrideArenaFree},
      {0x22E713, &guest_OverrideArenaResize},
      {0x22F49E, &guest_OverrideXGVec3TransformCoord},
      {0x22F51C, &guest_OverrideXGVec3TransformNormal},
      {0x22F5A7, &guest_OverrideXGMatrixMultiply},
      {0x22F6A5, &guest_OverrideMatrixTranspose},
      {0x22F6F0, &guest_OverrideXGMatrixScaling},
      {0x22F7C6, &guest_OverrideXGMatrixRotationY},
      {0x22F9BC, &guest_OverrideQuaternionToMatrix},
      {0x22FA9E, &guest_OverrideQuaternionNormalize},
      {0x23BE3C, &guest_OverrideArenaBlockSize},
      {0x2830EC, &guest_OverrideVirtualCallTrampoline},
      {0x2A1810, &guest_OverrideAt2A1810},
      {0x2A19F0, &guest_OverrideAt2A19F0},
      {0x2A6713, &guest_OverrideStreamScramble},
      {0x2A7A8C, &guest_OverrideAt2A7A8C},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(guest_OverrideLookup(row.address), row.replacement) << std::hex << row.address;
    EXPECT_EQ(guest_ResolveRoutine(row.address), row.replacement) << std::hex << row.address;
  }
  // Sixteen entry points inside one guest block copy routine. They share a single replacement,
  // which can finish the copy from any of them because it reads its operands from the stack frame.
  const uint32_t tails[] = {0x238C70, 0x238C9C, 0x238CC0, 0x238D00, 0x238D08, 0x238D10,
                            0x238D18, 0x238D20, 0x238D28, 0x238D30, 0x238D43, 0x238D5C,
                            0x238D64, 0x238D70, 0x238D84, 0x238D9C};
  for (uint32_t address : tails) {
    EXPECT_EQ(guest_OverrideLookup(address), &guest_OverrideBlockCopyTail) << std::hex << address;
  }
  // The lookup matches exact addresses only: 4 bytes past one entry or 1 byte past another must
  // find nothing.
  EXPECT_EQ(guest_OverrideLookup(0x112B4), nullptr);
  EXPECT_EQ(guest_OverrideLookup(0x238C71), nullptr);
}

// Guards the calling convention. A replacement that releases the wrong number of bytes would shift
// the guest stack for its caller. 0 means the caller removes the arguments; 12 means the routine
// removes three words itself.
TEST_F(ReplacementsTest, EachReplacementReleasesItsArgumentBytes) {
  struct Case {
    uint32_t address;
    uint32_t released;
  };
  // Arguments point at harmless zeroed guest memory.
  const Case cases[] = {{0x112B0, 0},   {0x1F9D70, 0}, {0x1F9DA0, 0},  {0x1F9DE0, 0},
                        {0x22B150, 0},  {0x22B178, 4}, {0x22F49E, 12}, {0x22F51C, 12},
                        {0x22F5A7, 12}, {0x22F6A5, 8}, {0x22F6F0, 16}, {0x22F7C6, 8},
                        {0x22F9BC, 8},  {0x22FA9E, 8}};
  for (const Case& c : cases) {
    // Four words are pushed whatever the routine takes, and the ones it does not release stay
    // behind, so each round starts again from the stack top.
    guest_Context.esp = kvtest::kGuestStackTop;
    EXPECT_EQ(Call(c.address, {kA, kB, kC, 0}), 4 + c.released) << std::hex << c.address;
  }
}

TEST_F(ReplacementsTest, Vec3NormalizeMatchesPlainArithmetic) {
  struct Case {
    float x, y, z;
  };
  // Covers a 3-4-12 vector of length 13, the zero vector that must not be divided by its length,
  // and both ends of the float range. 1e20f squared is 1e40, beyond the float limit of about
  // 3.4e38, so the length becomes infinite and the quotients are 0.
  const Case cases[] = {
      {3, 4, 12}, {0, 0, 0}, {-1e-20f, 0, 0}, {1e20f, 1e20f, 0}, {0.5f, -0.25f, 2}};
  for (const Case& c : cases) {
    WriteFloats(kB, {c.x, c.y, c.z});
    EXPECT_EQ(Call(0x112B0, {kA, kB}), 4u);
    EXPECT_EQ(guest_Context.eax, kA);
    const float length = std::sqrt(c.x * c.x + c.y * c.y + c.z * c.z);
    const float expected[3] = {length == 0 ? 0 : c.x / length, length == 0 ? 0 : c.y / length,
                               length == 0 ? 0 : c.z / length};
    // Compared as bits, so the replacement must round exactly as the float expressions above do
    // and also agree on the sign of a zero.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Bits(ReadFloat(kA + 4 * i)), Bits(expected[i])) << c.x;
  }
  // In place.
  WriteFloats(kA, {0, 3, 4});
  // Source and destination are the same vector, so the length, 5 here, must be taken from all
  // three components before one of them is overwritten.
  Call(0x112B0, {kA, kA});
  EXPECT_FLOAT_EQ(ReadFloat(kA + 4), 0.6f);
  EXPECT_FLOAT_EQ(ReadFloat(kA + 8), 0.8f);
}

TEST_F(ReplacementsTest, TransformCoordDividesByWUnlessItIsOne) {
  // Scales by 1, 2, 3 and moves by 10, 20, 30. The point (1, 1, 1) becomes (1 + 10, 2 + 20, 3 +
  // 30) = (11, 22, 33) with w = 1, so no division applies.
  Matrix affine{{{1, 0, 0, 0}, {0, 2, 0, 0}, {0, 0, 3, 0}, {10, 20, 30, 1}}};
  WriteMatrix(kC, affine);
  WriteFloats(kB, {1, 1, 1});
  EXPECT_EQ(Call(0x22F49E, {kA, kB, kC}), 16u);
  EXPECT_EQ(guest_Context.eax, kA);
  EXPECT_FLOAT_EQ(ReadFloat(kA), 11);
  EXPECT_FLOAT_EQ(ReadFloat(kA + 4), 22);
  EXPECT_FLOAT_EQ(ReadFloat(kA + 8), 33);
  Matrix projective = affine;
  projective.m[2][3] = 1;  // w = z + 1 = 2
  WriteMatrix(kC, projective);
  Call(0x22F49E, {kA, kB, kC});
  // The same point with w = 2: 11 / 2 = 5.5 and 33 / 2 = 16.5.
  EXPECT_FLOAT_EQ(ReadFloat(kA), 5.5f);
  EXPECT_FLOAT_EQ(ReadFloat(kA + 8), 16.5f);
}

TEST_F(ReplacementsTest, TransformNormalUsesTheUpperThreeByThree) {
  // Row 3 of this sample is not zero (it starts at about 3.44), so a routine that wrongly added
  // the translation to a normal would fail the comparison below.
  const Matrix m = Sample(1.0f);
  WriteMatrix(kC, m);
  WriteFloats(kB, {2, -1, 0.5f});
  EXPECT_EQ(Call(0x22F51C, {kA, kB, kC}), 16u);
  for (int j = 0; j < 3; ++j) {
    const float expected = 2 * m.m[0][j] + -1 * m.m[1][j] + 0.5f * m.m[2][j];
    EXPECT_EQ(Bits(ReadFloat(kA + 4 * j)), Bits(expected));
  }
}

TEST_F(ReplacementsTest, MatrixMultiplyReadsBothInputsBeforeWriting) {
  const Matrix left = Sample(0.5f);
  const Matrix right = Sample(-1.25f);
  const Matrix expected = Multiply(left, right);
  struct Case {
    const char* name;
    uint32_t destination, leftAt, rightAt;
  };
  // The destination may be either input. A routine that stored elements while still reading would
  // then multiply by values it had just overwritten.
  const Case cases[] = {{"separate", kC, kA, kB},
                        {"destination is left", kA, kA, kB},
                        {"destination is right", kB, kA, kB}};
  for (const Case& c : cases) {
    WriteMatrix(kA, left);
    WriteMatrix(kB, right);
    EXPECT_EQ(Call(0x22F5A7, {c.destination, c.leftAt, c.rightAt}), 16u) << c.name;
    EXPECT_EQ(guest_Context.eax, c.destination);
    EXPECT_EQ(std::memcmp(memory.At(c.destination), &expected, sizeof expected), 0) << c.name;
  }
  // One matrix squared in place.
  WriteMatrix(kA, left);
  // All three arguments are one address, the hardest case of overlap: both factors are lost as
  // soon as the first element is stored.
  Call(0x22F5A7, {kA, kA, kA});
  const Matrix squared = Multiply(left, left);
  EXPECT_EQ(std::memcmp(memory.At(kA), &squared, sizeof squared), 0);
}

TEST_F(ReplacementsTest, TransposeWorksInPlace) {
  const Matrix m = Sample(3.0f);
  WriteMatrix(kA, m);
  // With source and destination equal, an element and its mirror must both be read before either
  // is written; otherwise one half of the matrix would be copied over the other. Two arguments are
  // released: 4 + 8 = 12.
  EXPECT_EQ(Call(0x22F6A5, {kA, kA}), 12u);
  const Matrix t = ReadMatrix(kA);
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i) EXPECT_EQ(t.m[j][i], m.m[i][j]);
}

TEST_F(ReplacementsTest, ScalingRotationAndQuaternionMatrices) {
  // Fills the destination with unrelated values first, so the zeros and ones of the scaling matrix
  // must really be written and cannot be left over from fresh memory.
  WriteMatrix(kA, Sample(9.0f));
  // Floats travel as raw 32-bit words on the guest stack, hence Bits and not an integer
  // conversion, which would pass the denormal whose bits are 2 instead of 2.0f.
  Call(0x22F6F0, {kA, Bits(2), Bits(3), Bits(4)});
  const Matrix scaling = ReadMatrix(kA);
  const Matrix expectedScaling{{{2, 0, 0, 0}, {0, 3, 0, 0}, {0, 0, 4, 0}, {0, 0, 0, 1}}};
  EXPECT_EQ(std::memcmp(&scaling, &expectedScaling, sizeof scaling), 0);

  const float angle = 0.7f;
  Call(0x22F7C6, {kA, Bits(angle)});
  const Matrix rotation = ReadMatrix(kA);
  const float s = std::sin(angle), c = std::cos(angle);
  // Rotation about y for row vectors: -sin stands in row 0 and +sin in row 2. The comparison is by
  // bytes, so the replacement must also take sine and cosine in float precision and write plain +0
  // elsewhere.
  const Matrix expectedRotation{{{c, 0, -s, 0}, {0, 1, 0, 0}, {s, 0, c, 0}, {0, 0, 0, 1}}};
  EXPECT_EQ(std::memcmp(&rotation, &expectedRotation, sizeof rotation), 0);

  // A quarter turn about y: rows (1-2y^2, 0, -2yw), (0, 1, 0), (2yw, 0, 1-2y^2).
  const float h = std::sqrt(0.5f);
  // y = w = sqrt(0.5), so 1 - 2y^2 = 0 and 2yw = 1. The root is rounded, which is why the affected
  // elements are checked with a tolerance and not for equality.
  WriteFloats(kB, {0, h, 0, h});
  Call(0x22F9BC, {kA, kB});
  const Matrix q = ReadMatrix(kA);
  EXPECT_NEAR(q.m[0][0], 0, 1e-6);
  EXPECT_NEAR(q.m[0][2], -1, 1e-6);
  EXPECT_NEAR(q.m[2][0], 1, 1e-6);
  EXPECT_NEAR(q.m[1][1], 1, 1e-6);
  EXPECT_EQ(q.m[3][3], 1);
  // Not normalised: a quaternion of length 2 is taken as it is.
  WriteFloats(kB, {0, 0, 0, 2});
  Call(0x22F9BC, {kA, kB});
  EXPECT_EQ(ReadMatrix(kA).m[0][0], 1);
}

// Three ranges of the squared length matter: a tiny one gives the zero quaternion, one close to 1
// is copied without a division, and others are divided by the length, as {3, 0, 4, 0} / 5 = {0.6,
// 0, 0.8, 0}.
TEST_F(ReplacementsTest, QuaternionNormalizeEdgeCases) {
  struct Case {
    float in[4];
    float out[4];
  };
  const Case cases[] = {
      {{0, 0, 0, 0}, {0, 0, 0, 0}},
      {{0, 0, 0, 1.000005f}, {0, 0, 0, 1.000005f}},  // within the tolerance: copied unchanged
      {{0, 0, 0, 2}, {0, 0, 0, 1}},
      {{3, 0, 4, 0}, {0.6f, 0, 0.8f, 0}},
      {{1e-6f, 0, 0, 0}, {0, 0, 0, 0}},  // len^2 = 1e-12, below 1e-10
  };
  for (const Case& c : cases) {
    WriteFloats(kB, {c.in[0], c.in[1], c.in[2], c.in[3]});
    EXPECT_EQ(Call(0x22FA9E, {kA, kB}), 12u);
    for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(ReadFloat(kA + 4 * i), c.out[i]) << c.in[0];
  }
}

TEST_F(ReplacementsTest, QuantisedSineTable) {
  struct Case {
    float angle;
    uint32_t index;  // 8192 steps per turn, truncated toward zero before masking
  };
  // A quarter turn is 8192 / 4 = 2048 steps. -0.0003 is about -0.39 steps and truncates to 0,
  // where rounding down would give 8191. A full turn reaches step 8192, which the 13-bit mask
  // brings back to 0. NaN and values too large for an integer must also give index 0.
  const Case cases[] = {{0.0f, 0},          {1.5707964f, 2048}, {-0.01f, 8180}, {-0.0003f, 0},
                        {3.1415927f, 4096}, {6.2831855f, 0},    {NAN, 0},       {1e30f, 0}};
  for (const Case& c : cases) {
    const float sine = std::sin(static_cast<float>(c.index) * 0.0007669904f);
    // Cosine comes from the same steps through cos(a) = -sin(a - quarter turn). For index 0 the
    // unsigned subtraction wraps and the mask gives 6144, three quarters of a turn, whose sine is
    // -1; negated that is 1.
    const float cosine = -std::sin(static_cast<float>((c.index - 2048) & 0x1FFF) * 0.0007669904f);
    EXPECT_EQ(Bits(guest_QuantisedSin(c.angle)), Bits(sine)) << c.angle;
    EXPECT_EQ(Bits(guest_QuantisedCos(c.angle)), Bits(cosine)) << c.angle;
  }
  // The x87 results: a push writes register (TOP - 1) & 7.
  guest_Context.x87Top = 0;
  EXPECT_EQ(Call(0x1F9D70, {Bits(0.0f)}), 4u);
  // x87Top is a running signed count, masked only when it selects a register: from 0 the push
  // moves it to -1, and -1 & 7 is register 7.
  EXPECT_EQ(guest_Context.x87Top, -1);
  EXPECT_EQ(guest_Context.x87[7], 0.0);
  // -0.0 also equals 0.0 in the check above, so the sign is checked on its own.
  EXPECT_FALSE(std::signbit(guest_Context.x87[7]));
  Call(0x1F9DA0, {Bits(0.0f)});
  // The second push lands in register 6. The register holds the float result widened to double,
  // not a cosine computed in double precision.
  EXPECT_EQ(guest_Context.x87[6], static_cast<double>(guest_QuantisedCos(0.0f)));
  EXPECT_NEAR(guest_Context.x87[6], 1.0, 1e-6);
  // This routine stores sine and cosine through its two pointers and pushes nothing, so the count
  // stays at the -2 left by the two calls before it.
  Call(0x1F9DE0, {kA, kB, Bits(1.5707964f)});
  EXPECT_EQ(ReadFloat(kA), guest_QuantisedSin(1.5707964f));
  EXPECT_EQ(ReadFloat(kB), guest_QuantisedCos(1.5707964f));
  EXPECT_EQ(guest_Context.x87Top, -2);
}

TEST_F(ReplacementsTest, HeldValueIsSharedByItsTwoRoutines) {
  // The setter releases its one argument (4 + 4 = 8); the getter takes none. The value has to
  // outlive the call that stored it.
  EXPECT_EQ(Call(0x22B178, {0xCAFE}), 8u);
  EXPECT_EQ(Call(0x22B150, {}), 4u);
  EXPECT_EQ(guest_Context.eax, 0xCAFEu);
}

// The heap replacements work on the real guest heap arena, which needs the memory layout.
class ArenaReplacementsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::testing::internal::CaptureStdout();
    // Setting up the layout can print to stdout; the text is captured and dropped so that it does
    // not mix with the test output.
    layout = std::make_unique<kvtest::LayoutScope>(std::vector<uint8_t>(0x100, 0));
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(layout->Ok());
    // The arena, the flag and the guest ESP live outside this fixture, so each test puts them into
    // a known state. The arena is reset only after the layout is known to be in place.
    xbox_ArenaReset();
    HqGuardHeapTestFlag = 0;
    guest_Context.esp = kvtest::kGuestStackTop;
  }
  void TearDown() override {
    ::testing::internal::CaptureStdout();
    // Released here by hand, between the capture calls, because the member's own destructor would
    // run after the capture has ended.
    layout.reset();
    ::testing::internal::GetCapturedStdout();
  }
  uint32_t Call(uint32_t address, std::initializer_list<uint32_t> arguments) {
    return CallReplacement(address, arguments);
  }

  std::unique_ptr<kvtest::LayoutScope> layout;
};

// Follows one block through allocate, size query, resize and free, each step using the address the
// previous one left in EAX. The expected ESP moves show the split: the size query leaves its
// argument to the caller, the other three release theirs.
TEST_F(ArenaReplacementsTest, ArenaEntryPointsServeTheGame) {
  EXPECT_EQ(Call(0x22DDA4, {0x1234, 8, 40}), 16u);
  const uint32_t block = guest_Context.eax;
  ASSERT_NE(block, 0u);
  EXPECT_EQ(Call(0x23BE3C, {block}), 4u);
  // The query reports the block's size, not the requested one: 40 bytes asked for come back as 48.
  EXPECT_EQ(guest_Context.eax, 48u);
  EXPECT_EQ(Call(0x22E713, {0x1234, 0, block, 100}), 20u);
  const uint32_t grown = guest_Context.eax;
  ASSERT_NE(grown, 0u);
  EXPECT_EQ(Call(0x22E51F, {0x1234, 0, grown}), 16u);
  EXPECT_EQ(guest_Context.eax, 1u);
  // A null block has size 0, which differs from the 0xFFFFFFFF given for an address that is not a
  // live block.
  Call(0x23BE3C, {0});
  EXPECT_EQ(guest_Context.eax, 0u);
}

// A block outside the host arena is sized from the 24-byte header in front of it. With flags 0x09
// the size is word24 - units, 5000 - 200 = 4800, and EDX receives the units. With flags 0x01 it is
// units * 16 - byte10, 20 * 16 - 7 = 313. With flags 0 the block is not live and the answer is
// 0xFFFFFFFF.
TEST_F(ReplacementsTest, BlockSizeOfAForeignBlockReadsTheGameHeader) {
  struct Case {
    uint8_t flags;
    uint32_t word24;
    uint16_t units;
    uint8_t byte10;
    uint32_t expected;
    uint32_t edx;
  };
  const Case cases[] = {{0x00, 0, 0, 0, 0xFFFFFFFF, 0x5555},
                        {0x09, 5000, 200, 0, 4800, 200},
                        {0x01, 0, 20, 7, 20 * 16 - 7, 0x5555}};
  const uint32_t block = 0x2F0040;
  for (const Case& c : cases) {
    *memory.At(block - 11) = c.flags;
    memory.WriteU32(block - 24, c.word24);
    std::memcpy(memory.At(block - 16), &c.units, 2);
    *memory.At(block - 10) = c.byte10;
    // A marker value: only the 0x09 case may change EDX, so the other rows expect to find 0x5555
    // again.
    guest_Context.edx = 0x5555;
    Call(0x23BE3C, {block});
    EXPECT_EQ(guest_Context.eax, c.expected);
    EXPECT_EQ(guest_Context.edx, c.edx);
  }
}

TEST_F(ReplacementsTest, BlockSizeWithoutRoomForAHeaderIsNoGameBlock) {
  // Headers that would read as a live block of 0x100 bytes wherever they are read.
  for (uint32_t header : {0x0u, 0x3FFFFE8u}) {
    *memory.At(header + 24 - 11) = 0x01;
    // 16 units of 16 bytes make the 0x100 that only the last case may return. For block 24 this
    // plausible header sits at address 0, so the refusal must come from the address check and not
    // from the flags.
    const uint16_t units = 0x10;
    std::memcpy(memory.At(header + 24 - 16), &units, 2);
  }
  struct Case {
    uint32_t block;
    uint32_t expected;
  };
  // The header spans block - 24 to block, and all of it must lie in guest RAM. Block 0x10017 puts
  // its start at 0xFFFF, one byte too low; block 0x4000008 puts its end 8 bytes past 0x4000000;
  // block 0x4000000 ends exactly at the limit and is accepted.
  const Case cases[] = {
      {8, 0xFFFFFFFF},                                    // below 24: the header would wrap
      {0x17, 0xFFFFFFFF},       {24, 0xFFFFFFFF},         // the header below guest RAM
      {0x10017, 0xFFFFFFFF},    {0x4000008, 0xFFFFFFFF},  // above guest RAM
      {0xFFFFFFF0, 0xFFFFFFFF}, {0x4000000, 0x100}};      // the highest header that fits
  for (const Case& c : cases) {
    guest_Context.edx = 0x5555;
    EXPECT_EQ(Call(0x23BE3C, {c.block}), 4u);
    EXPECT_EQ(guest_Context.eax, c.expected) << std::hex << c.block;
    EXPECT_EQ(guest_Context.edx, 0x5555u);
  }
}

// The arguments are block, new size and old size, and the pair of block and new size selects the
// path: allocate, grow, shrink, free, or the empty request that yields the placeholder 1 instead
// of an address.
TEST_F(ArenaReplacementsTest, LuaReallocPaths) {
  EXPECT_EQ(Call(0x178870, {0, 0, 0}), 4u);
  EXPECT_EQ(guest_Context.eax, 1u);
  Call(0x178870, {0, 24, 0});
  const uint32_t block = guest_Context.eax;
  ASSERT_NE(block, 0u);
  std::memcpy(guest_HostAddress(block), "0123456789abcdefghijklmn", 24);
  // The old size tells how much to carry over: growing from 24 to 64 must keep the first 24 bytes,
  // and the rest has no promised content.
  Call(0x178870, {block, 64, 24});
  const uint32_t moved = guest_Context.eax;
  ASSERT_NE(moved, 0u);
  EXPECT_EQ(std::memcmp(guest_HostAddress(moved), "0123456789abcdefghijklmn", 24), 0);
  Call(0x178870, {moved, 8, 64});  // shrinking copies the first 8 bytes
  const uint32_t shrunk = guest_Context.eax;
  EXPECT_EQ(std::memcmp(guest_HostAddress(shrunk), "01234567", 8), 0);
  // New size 0 frees the block and returns 0, whereas block 0 with size 0 returned 1 above.
  Call(0x178870, {shrunk, 0, 8});
  EXPECT_EQ(guest_Context.eax, 0u);
  Call(0x178870, {1, 0, 0});  // the "1" block of an empty realloc is never freed
  EXPECT_EQ(guest_Context.eax, 0u);
}

TEST_F(ReplacementsTest, LuaStringReaderHandsOutThePendingTextOnce) {
  // The record is two words, the text address and its remaining length. The first call returns
  // both and sets the length to 0; the second sees that 0 and returns a null address, which ends
  // the reading.
  const uint32_t record = 0x301000, sizeOut = 0x301010;
  memory.WriteU32(record, 0x302000);
  memory.WriteU32(record + 4, 17);
  Call(0x1DC460, {0, record, sizeOut});
  EXPECT_EQ(guest_Context.eax, 0x302000u);
  EXPECT_EQ(memory.ReadU32(sizeOut), 17u);
  EXPECT_EQ(memory.ReadU32(record + 4), 0u);
  Call(0x1DC460, {0, record, sizeOut});
  EXPECT_EQ(guest_Context.eax, 0u);
}

// A Lua state whose global state's string table has `size` buckets at kTable.
class LuaStringsTest : public ReplacementsTest {
 protected:
  static constexpr uint32_t kState = 0x310000;
  static constexpr uint32_t kGlobal = 0x310100;
  static constexpr uint32_t kTable = 0x311000;
  static constexpr uint32_t kText = 0x312000;
  // Must stay a power of two, because the bucket index is taken with the mask kSize - 1.
  static constexpr uint32_t kSize = 16;

  void SetUp() override {
    ReplacementsTest::SetUp();
    // Builds the pointer path the lookup follows: state + 16 leads to the global state, whose
    // first word is the bucket array and whose word at + 8 is the bucket count.
    memory.WriteU32(kState + 16, kGlobal);
    memory.WriteU32(kGlobal, kTable);
    memory.WriteU32(kGlobal + 8, kSize);
  }

  // Must agree with the hash of the tested lookup, or the tests would hang their chains on a
  // bucket it does not visit. It starts from the length and mixes characters from last to first,
  // skipping some in long strings: 5 characters give step 1, 32 give step 2 and so 16 characters.
  // The condition i >= step keeps the unsigned i from wrapping.
  static uint32_t Hash(const std::string& text) {
    const uint32_t length = static_cast<uint32_t>(text.size());
    uint32_t h = length;
    const uint32_t step = (length >> 5) + 1;
    for (uint32_t i = length; i >= step; i -= step) {
      h ^= (h << 5) + (h >> 2) + static_cast<uint8_t>(text[i - 1]);
    }
    return h;
  }

  // Lays out one chain node: next pointer at 0, length at 12, characters from 16. No terminator is
  // written, so a match has to rely on the stored length.
  void Node(uint32_t node, uint32_t next, const std::string& text) {
    memory.WriteU32(node, next);
    memory.WriteU32(node + 12, static_cast<uint32_t>(text.size()));
    memory.Write(node + 16, text.data(), static_cast<uint32_t>(text.size()));
  }

  uint32_t Bucket(const std::string& text) { return kTable + 4 * (Hash(text) & (kSize - 1)); }
};

TEST_F(LuaStringsTest, FindsAnInternedStringDownTheChain) {
  const std::string text = "velko";
  memory.Write(kText, text.data(), 5);
  memory.WriteU32(Bucket(text), 0x313000);
  // "other" has the same length as "velko", so the length alone cannot reject it; the characters
  // must be compared before the walk goes on.
  Node(0x313000, 0x313100, "other");
  Node(0x313100, 0, text);
  // Small marker values: the caller expects EBX, ESI and EDI back unchanged, and their sum is
  // checked after the call.
  guest_Context.ebx = 1;
  guest_Context.esi = 2;
  guest_Context.edi = 3;
  EXPECT_EQ(Call(0x1E26E0, {kState, kText, 5}), 4u);
  EXPECT_EQ(guest_Context.eax, 0x313100u);
  EXPECT_EQ(guest_Context.ebx + guest_Context.esi + guest_Context.edi, 6u);
}

TEST_F(LuaStringsTest, CorruptNodeIsCutAndTheLookupFallsThrough) {
  const std::string text = "velko";
  memory.Write(kText, text.data(), 5);
  memory.WriteU32(Bucket(text), 0x313000);
  Node(0x313000, 0x50, "other");  // the second node lies at guest 0x50
  ::testing::internal::CaptureStderr();
  Call(0x1E26E0, {kState, kText, 5});
  const std::string output = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(output,
              HasSubstr("[LUA] discarded corrupt string-chain node=00000050 link=00313000"));
  // The link that held the bad pointer is set to 0, which ends the chain there and keeps the sound
  // node in front of it.
  EXPECT_EQ(memory.ReadU32(0x313000), 0u);
  // The creation routine (guest 0x1E2640) has no fixture row, so nothing ran: EAX = 0.
  EXPECT_EQ(guest_Context.eax, 0u);
}

TEST_F(LuaStringsTest, LoopingChainIsCutAfterTheWalkLimit) {
  const std::string text = "velko";
  memory.Write(kText, text.data(), 5);
  struct Case {
    const char* what;
    uint32_t second;  // the first node links to it; it links back to the first
  };
  const Case cases[] = {{"a node linking to itself", 0x313000}, {"two nodes in a loop", 0x313100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    memory.WriteU32(Bucket(text), 0x313000);
    Node(0x313000, c.second, "other");
    // Skipped for the self-loop, where both addresses are one node and a second write would
    // replace it.
    if (c.second != 0x313000) Node(c.second, 0x313000, "third");
    // A nonzero start value, so the 0 expected below must have been produced by this call.
    guest_Context.eax = 0x1234;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(Call(0x1E26E0, {kState, kText, 5}), 4u);
    const std::string output = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(output, HasSubstr("[LUA] discarded corrupt string-chain node=00313"));
    // One link of the loop now ends the chain; the bucket still starts it.
    EXPECT_EQ(memory.ReadU32(Bucket(text)), 0x313000u);
    // Which of the two links is cut depends on where the walk stands when it reaches its limit, so
    // either one is accepted.
    EXPECT_TRUE(memory.ReadU32(0x313000) == 0 || memory.ReadU32(c.second) == 0);
    EXPECT_EQ(guest_Context.eax, 0u);  // fell through to the creation routine (no fixture row)
  }
}

TEST_F(LuaStringsTest, NodeTextPastGuestMemoryIsNoMatch) {
  const std::string text(32, 'k');
  memory.Write(kText, text.data(), 32);
  // A node of the same length whose characters would run past 0x4000000, then the match.
  const uint32_t high = 0x3FFFFEC;
  memory.WriteU32(Bucket(text), high);
  memory.WriteU32(high, 0x313000);
  memory.WriteU32(high + 12, 32);
  Node(0x313000, 0, text);
  EXPECT_EQ(Call(0x1E26E0, {kState, kText, 32}), 4u);
  EXPECT_EQ(guest_Context.eax, 0x313000u);
}

// Lua code: instructions are words with the opcode in bits 0-5, A in 24-31, sBx in 6-23.
class LuaPatchTest : public ReplacementsTest {
 protected:
  static constexpr uint32_t kFunctionState = 0x320000;
  static constexpr uint32_t kPrototype = 0x320100;
  static constexpr uint32_t kCode = 0x321000;
  static constexpr uint32_t kJumpOpcode = 22;
  static constexpr uint32_t kTestSetOpcode = 24;

  void SetUp() override {
    ReplacementsTest::SetUp();
    // The function state's first word points to the prototype, whose word at + 12 points to the
    // instructions; the count the patcher checks against is at + 24 of the function state.
    memory.WriteU32(kFunctionState, kPrototype);
    memory.WriteU32(kPrototype + 12, kCode);
    *memory.At(0x2FC144 + kTestSetOpcode) = 0x80;  // test mode
  }

  // The offset is stored with 131071 added, so that negative jumps fit the 18 unsigned bits: -1
  // becomes 131070. A jump at pc leads to pc + 1 + offset, and in an unpatched list the offset -1
  // marks the end.
  static uint32_t Jump(int32_t offset) {
    return kJumpOpcode | (static_cast<uint32_t>(offset + 131071) & 0x3FFFF) << 6;
  }
  static int32_t Offset(uint32_t instruction) {
    return static_cast<int32_t>((instruction >> 6) & 0x3FFFF) - 131071;
  }
  void Code(uint32_t index, uint32_t instruction) {
    memory.WriteU32(kCode + 4 * index, instruction);
  }
  void Count(uint32_t count) { memory.WriteU32(kFunctionState + 24, count); }
  uint32_t At(uint32_t index) { return memory.ReadU32(kCode + 4 * index); }

  void Patch(int32_t head, uint32_t target, uint32_t reg, uint32_t altTarget, uint32_t altReg,
             uint32_t defaultTarget) {
    // The function state and the list head arrive in EBX and EDX; the other five arguments lie on
    // the stack and stay there for the caller. EDX must end as -1, also when the list is refused.
    guest_Context.ebx = kFunctionState;
    guest_Context.edx = static_cast<uint32_t>(head);
    EXPECT_EQ(Call(0x1E89E0, {target, reg, altTarget, altReg, defaultTarget}), 4u);
    EXPECT_EQ(guest_Context.edx, 0xFFFFFFFFu);
  }
};

TEST_F(LuaPatchTest, WalksTheListAndPatchesEachJump) {
  // Jump list 5 -> 2 -> end; 1 is a test-set instruction controlling the jump at 2.
  Count(8);
  Code(1, kTestSetOpcode | (7u << 24) | (1u << 6) | (3u << 15));  // bits 6-14 non-zero
  Code(2, Jump(-1));                                              // end of list
  // 5 + 1 + (2 - 5 - 1) = 2, so the jump at 5 links to the one at 2.
  Code(5, Jump(2 - 5 - 1));
  guest_Context.ecx = 0x1111;
  guest_Context.esi = 0x2222;
  Patch(5, 7, 4, 9, 6, 3);
  // Word 4, in front of this jump, was never written and is no test instruction, so neither the
  // main nor the alternative target applies.
  EXPECT_EQ(Offset(At(5)), 3 - 5 - 1);  // plain jump: the default target
  EXPECT_EQ(Offset(At(2)), 7 - 2 - 1);  // test-set: the main target
  EXPECT_EQ(At(1) >> 24, 4u);           // and its register
  // EAX is left holding the instruction patched last, the one at 2 after its new offset was
  // stored.
  EXPECT_EQ(guest_Context.eax, At(2));
  EXPECT_EQ(guest_Context.ecx, 0x1111u);
  EXPECT_EQ(guest_Context.esi, 0x2222u);
}

TEST_F(LuaPatchTest, AlternativePairAndRegisterFromTheInstruction) {
  Count(4);
  Code(0, kTestSetOpcode | (3u << 15));  // bits 6-14 zero: the alternative pair applies
  Code(1, Jump(-1));
  // Alternative target 3 with register 255, which stands for "no register given". The main pair, 2
  // and 4, must leave no trace in the code.
  Patch(1, 2, 4, 3, 255, 0);
  EXPECT_EQ(Offset(At(1)), 3 - 1 - 1);
  EXPECT_EQ(At(0) >> 24, 3u);  // register 255: the instruction's own bits 15 and up
}

TEST_F(LuaPatchTest, ListPointingPastTheCodeIsRefused) {
  Count(4);
  // The link leads to 2 + 1 + 10 = 13, but the function has only 4 instructions. Following it
  // would read and patch words outside the code.
  Code(2, Jump(10));  // next index 13
  ::testing::internal::CaptureStderr();
  Patch(2, 1, 0, 1, 0, 1);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("[LUA PATCH] invalid jump list=13 pc=4 fs=00320000 code=00321000\n"));
  ::testing::internal::CaptureStderr();
  // Of the negative indexes only -1 means the end of the list; -5 as the head must be reported in
  // the same way.
  Patch(-5, 1, 0, 1, 0, 1);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("invalid jump list=-5"));
}

TEST_F(ReplacementsTest, BlockCopyTailFinishesTheCopyAndLeavesTheFrame) {
  struct Case {
    uint32_t destination, source, length;
  };
  // Two copies of 32 bytes between areas 16 bytes apart, one in each direction, so that a fixed
  // copy order would overwrite source bytes before reading them in one of them. A length of 0 must
  // change nothing and still unwind the frame.
  const Case cases[] = {
      {0x330010, 0x330000, 32}, {0x330000, 0x330010, 32}, {0x330100, 0x330000, 0}};
  for (const Case& c : cases) {
    for (uint32_t i = 0; i < 64; ++i) *memory.At(0x330000 + i) = static_cast<uint8_t>(i);
    // Taken after the pattern is laid again and covering 0x200 bytes, so the comparison also
    // catches writes outside the destination.
    std::vector<uint8_t> expected(memory.At(0x330000), memory.At(0x330000) + 0x200);
    std::memmove(expected.data() + (c.destination - 0x330000),
                 expected.data() + (c.source - 0x330000), c.length);
    // The frame: return slot and arguments above the saved EBP; EDI and ESI pushed below it.
    const uint32_t frame = 0x340000;
    memory.WriteU32(frame, 0xEBEBEBEB);
    memory.WriteU32(frame + 8, c.destination);
    memory.WriteU32(frame + 12, c.source);
    memory.WriteU32(frame + 16, c.length);
    memory.WriteU32(frame - 4, 0xD1D1D1D1);  // saved EDI
    memory.WriteU32(frame - 8, 0x5A5A5A5A);  // saved ESI
    guest_Context.ebp = frame;
    guest_Context.esp = frame - 12;  // the 0 slot of the jump
    // Called directly and not through Call, because the routine leaves the frame built here, not
    // one made of pushed arguments.
    guest_OverrideLookup(0x238D43)();
    EXPECT_EQ(std::memcmp(memory.At(0x330000), expected.data(), expected.size()), 0);
    EXPECT_EQ(guest_Context.eax, c.destination);
    EXPECT_EQ(guest_Context.esi, 0x5A5A5A5Au);
    EXPECT_EQ(guest_Context.edi, 0xD1D1D1D1u);
    EXPECT_EQ(guest_Context.ebp, 0xEBEBEBEBu);
    // The saved EBP at frame and the return slot at frame + 4 are gone; the three arguments from
    // frame + 8 on stay for the caller. EAX returns the destination, as memcpy does.
    EXPECT_EQ(guest_Context.esp, frame + 8);
  }
}

TEST_F(ReplacementsTest, VirtualCallTrampolineCallsSlotOneOfTheObject) {
  const uint32_t object = 0x350000, table = 0x350100;
  memory.WriteU32(object, table);
  memory.WriteU32(table + 4, kFixtureIncrementStdcall);  // (v) -> v + 1, releases 4
  guest_Context.ebx = 0xB;
  guest_Context.esi = 0x5;
  guest_Context.edi = 0xD;
  const uint32_t entry = guest_Context.esp;
  // The object is the second argument. Its first word gives the table, the word at table + 4 the
  // routine, and the object's address is handed on as that routine's argument, hence the result
  // object + 1.
  EXPECT_EQ(Call(0x2830EC, {1, object, 3, 4}), 20u);
  EXPECT_EQ(guest_Context.eax, object + 1);
  EXPECT_EQ(guest_Context.esp, entry);
  EXPECT_EQ(guest_Context.ebx, 0xBu);
  // The trampoline notes its own address among the recent functions, so it still appears in the
  // trace although it is host code.
  EXPECT_EQ(guest_Context.recentFunctions[0], 0x2830ECu);
  EXPECT_EQ(guest_Context.recentFunctionCount, 1u);
}

TEST_F(ReplacementsTest, VirtualCallToNothingIsReported) {
  const uint32_t object = 0x350000, table = 0x350100;
  memory.WriteU32(object, table);
  memory.WriteU32(table + 4, kFixtureMissingRoutine);
  // Seeds the recent-call ring and the total, so the report below has a known entry and count to
  // print.
  guest_Context.indirectCallRing[3] = 0x4444;
  guest_Context.indirectCallTotal = 9;
  const uint32_t entry = guest_Context.esp;
  ::testing::internal::CaptureStderr();
  Call(0x2830EC, {1, object, 3, 4});
  const std::string output = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(output, HasSubstr("[ICALL] Failed to resolve VA 0x000120C0 (total calls: 9)\n"
                                "  Recent ICALL targets:\n    [ 3] 0x00004444\n"));
  // The failed call must look like one that returned 0 and still released its arguments, so that
  // the caller goes on with a balanced stack.
  EXPECT_EQ(guest_Context.eax, 0u);
  EXPECT_EQ(guest_Context.esp, entry);
}

TEST_F(ReplacementsTest, ThunkReplacementsRunTheBodyRoutine) {
  auto* record = memory.At<FixtureThunkBodyRecord>(kFixtureThunkBodyRecord);
  const uint32_t entry = guest_Context.esp;
  EXPECT_EQ(Call(0x2A1810, {1, 0xC0FFEE, 3, 4}), 20u);
  EXPECT_EQ(record->calls1774, 1u);
  EXPECT_EQ(record->ecx1774, 0xC0FFEEu);    // the word at ESP + 8
  // Four arguments take 16 bytes, and the two return slots 4 each: 24. The second thunk has two
  // arguments, so there it is 8 + 8 = 16.
  EXPECT_EQ(record->esp1774, entry - 24);   // the arguments, the call's and the body's 0 slots
  EXPECT_EQ(guest_Context.eax, 0xC0FFEFu);  // the body's result
  EXPECT_EQ(guest_Context.esp, entry);
  EXPECT_EQ(Call(0x2A19F0, {1, 0xBEEF}), 12u);
  EXPECT_EQ(record->calls1954, 1u);
  EXPECT_EQ(record->ecx1954, 0xBEEFu);
  EXPECT_EQ(record->esp1954, entry - 16);
  EXPECT_EQ(guest_Context.eax, 0xBEF1u);
  EXPECT_EQ(guest_Context.esp, entry);
  // Unchanged, so the second thunk ran its own body and not the first one's.
  EXPECT_EQ(record->calls1774, 1u);

  // 0x2A7A8C's body (the fixture's EAX = ECX) is followed by "EAX low byte = EAX != 0".
  struct Case {
    uint32_t ecx, eax;
  };
  // The test looks at the whole of EAX but replaces only its low byte: 0x12345600 has a zero low
  // byte, yet is not 0 and becomes 0x12345601.
  const Case cases[] = {{0x12345600, 0x12345601}, {0, 0}, {0x12345678, 0x12345601}};
  for (const Case& c : cases) {
    EXPECT_EQ(Call(0x2A7A8C, {0, c.ecx}), 12u);
    EXPECT_EQ(guest_Context.eax, c.eax);
  }
}

// Safe points are counted by a connected interrupt routine that raises its own line again each
// time it runs: every translated function entry then delivers it once more.
TEST_F(ReplacementsTest, DirectCallOf2A1810PassesItsSafePointAndAVirtualCallDoesNot) {
  constexpr uint32_t kIsrRecord = 0x100100, kObject = 0x350000, kTable = 0x350100;
  GuestInterruptEntry& entry = guest_EventState.interrupts[guest_EventState.interruptCount++];
  entry.interruptObject = 0x100000;
  entry.serviceRoutine = kFixtureRecordingIsr;
  entry.serviceContext = kIsrRecord;
  entry.bus = 5;
  entry.irql = 10;
  // Set after the other fields, so the entry is complete before it counts as connected.
  entry.connected.store(1);
  auto* isr = memory.At<FixtureEventRecord>(kIsrRecord);
  isr->raiseLine = 5 + 1;
  memory.WriteU32(kObject, kTable);
  memory.WriteU32(kTable + 4, 0x2A1810);
  guest_Context.entryTraceSwitch = 1;
  // Searches the whole ring of 64 addresses, as the position of an entry is of no interest here.
  auto ringHolds = [](uint32_t address) {
    const uint32_t* ring = guest_Context.recentFunctions;
    return std::find(ring, ring + 64, address) != ring + 64;
  };
  struct Case {
    const char* what;
    bool direct;
    uint32_t safePoints;  // the entries of 0x2A1810 and of its body, or of the body alone
    bool entered2A1810;
  };
  const Case cases[] = {{"direct call of the translated routine", true, 2, true},
                        {"indirect call through the virtual table", false, 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared for each case; otherwise the address recorded by the direct call would still be
    // found after the indirect one.
    std::memset(guest_Context.recentFunctions, 0, sizeof guest_Context.recentFunctions);
    isr->calls = 0;
    guest_RaiseInterruptLine(5);
    const uint32_t before = guest_Context.esp;
    for (uint32_t argument : {4u, 3u, 0xC0FFEEu, 1u}) guest_Push(argument);
    if (c.direct) {
      // guest_DirectCall supplies the return slot itself, whereas the indirect path needs the 0
      // pushed by hand. It runs the translated routine, whose entry is a safe point; the indirect
      // call resolves to the replacement and reaches only the body's entry.
      guest_DirectCall(&sub_002A1810);
    } else {
      guest_Push(0);
      EXPECT_TRUE(guest_IndirectCall(memory.ReadU32(kTable + 4), before, "sub_00011000", 1));
    }
    EXPECT_EQ(guest_Context.esp, before);
    EXPECT_EQ(guest_Context.eax, 0xC0FFEFu);
    EXPECT_EQ(isr->calls, c.safePoints);
    EXPECT_EQ(ringHolds(0x2A1810), c.entered2A1810);
    EXPECT_TRUE(ringHolds(kFixtureThunkBody1774));
  }
}

TEST_F(ReplacementsTest, LuaCodeGeneratorStepStoresTheValue) {
  // The inputs come in registers, as the replaced code sits in the middle of a routine: EBX points
  // to a two-word record. Its first word becomes 11 and the 9 in its second word is replaced by
  // the 12 from ESI.
  const uint32_t expression = 0x360000;
  memory.WriteU32(expression + 4, 9);
  guest_Context.ebx = expression;
  guest_Context.esi = 12;
  guest_Context.edi = 1;
  EXPECT_EQ(Call(0x1E91ED, {}), 4u);
  EXPECT_EQ(memory.ReadU32(expression), 11u);
  EXPECT_EQ(memory.ReadU32(expression + 4), 12u);
}

// ---- numeric routines of the hooks ----

TEST(MotionStep, RefusesUnusableInputsWithoutChangingAnything) {
  struct Case {
    const char* name;
    float dt;
    float direction[3];
    float end0;
  };
  // Makes (d, 0.5, 0) a unit vector: 0.75 + 0.25 = 1. The rows that use it are refused because of
  // their one bad value and not because of the direction.
  const float d = std::sqrt(1.0f - 0.25f);
  const Case cases[] = {
      {"nan dt", NAN, {d, 0.5f, 0}, 1},        {"zero dt", 0, {d, 0.5f, 0}, 1},
      {"negative dt", -0.1f, {d, 0.5f, 0}, 1}, {"exact frame", 1.0f / 60.0f, {d, 0.5f, 0}, 1},
      {"not unit", 0.05f, {1, 0.5f, 0}, 1},    {"flat", 0.05f, {1, 0, 0}, 1},
      {"vertical", 0.05f, {0, 1, 0}, 1},       {"non-finite end", 0.05f, {d, 0.5f, 0}, INFINITY}};
  for (const Case& c : cases) {
    const float start[3] = {0, 0, 0};
    float end[3] = {c.end0, 2, 3};
    float velocity[3] = {4, 5, 6};
    // Nonzero means "not corrected", in which case the position and velocity passed in must keep
    // their values. A step of exactly one 60 Hz frame belongs here too, as it needs no correction.
    EXPECT_NE(guest_CorrectMotionStep(c.dt, c.direction, start, end, velocity), 0) << c.name;
    EXPECT_EQ(end[1], 2);
    EXPECT_EQ(velocity[0], 4) << c.name;
  }
}

TEST(MotionStep, TwoFrameStepMatchesTheClosedForm) {
  // dt = 2 frames: f = (1 - (1 - c^2)^2) / c^2 = 2 - c^2; with c = 0.5, f = 1.75.
  const float horizontal = std::sqrt(0.75f);
  const float direction[3] = {horizontal, 0.5f, 0};
  const float start[3] = {0, 0, 0};
  float end[3] = {2, 7, 0};
  float velocity[3] = {1, 2, 3};
  EXPECT_EQ(guest_CorrectMotionStep(2.0f / 60.0f, direction, start, end, velocity), 0);
  const double f = 1.75;
  // The horizontal travel is 2, so the end moves on by 2 * (1.75 - 1) = 1.5, to 3.5. The vertical
  // position keeps its 7, and the velocity is scaled by f over the two frames, 1.75 / 2 = 0.875.
  const double g = (2.0 * horizontal) / (horizontal * horizontal) * (f - 1.0);
  EXPECT_NEAR(end[0], 2 + g * horizontal, 1e-5);
  EXPECT_EQ(end[1], 7);
  EXPECT_NEAR(velocity[0], 1 * f / 2, 1e-5);
  EXPECT_NEAR(velocity[2], 3 * f / 2, 1e-5);
}

TEST(TurretAngle, PlainBlendOutsideTheSubStepConditions) {
  struct Case {
    float target, current, y, x, dt;
  };
  const Case cases[] = {{1, 0, 0.5f, 0.5f, 1.0f / 30.0f},  // exactly one step
                        {1, 0, 0.5f, -0.5f, 0.05f},        // x below zero
                        {1, 0, 2.0f, 0.0f, 0.05f},         // outside the unit circle
                        {1, 0, 0.5f, 0.5f, 0.5f},          // dt above 0.25
                        {1, 0, NAN, 0.5f, 0.05f}};
  for (const Case& c : cases) {
    // The plain blend is 12.5 per second, capped at 1: 0.05 s gives 0.625, while 0.5 s would give
    // 6.25 and so lands exactly on the target.
    float blend = c.dt * 12.5f;
    blend = blend > 1 ? 1 : blend;
    EXPECT_FLOAT_EQ(guest_SmoothTurretAngle(c.target, c.current, c.y, c.x, c.dt),
                    c.current + blend * (c.target - c.current));
  }
}

TEST(TurretAngle, SubStepsOfOneThirtiethSecond) {
  // dt = 0.05 s = 1.5 steps: one full step, then half of the next blend.
  const double target = 1.0, current = 0.2;  // at (y, x) = (0.6, 0.8), on the unit circle
  // One full step blends by 12.5 / 30: 0.2 + 0.8 * 0.41666669 is about 0.5333.
  const double b1 = current + (target - current) * 0.41666669;
  const double next = std::asin(std::sin(b1) * 1.0);
  const double b2 = next + (target - next) * 0.41666669;
  // The second step would reach about 0.7278; only half of it fits into the remaining time, giving
  // about 0.6306. The expectation is computed in double, hence the small tolerance for the float
  // routine.
  const double expected = b1 + (b2 - b1) * 0.5;
  EXPECT_NEAR(guest_SmoothTurretAngle(1.0f, 0.2f, 0.6f, 0.8f, 0.05f), expected, 2e-6);
}

}  // namespace

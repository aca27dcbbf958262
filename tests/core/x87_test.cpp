// The x87 stack of the guest context and the two x87 conversions.
#include "runtime/core/core.h"
#include "tests/fixtures/guest_memory.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();
// Status-word bit 5, which the x87 sets when a result had to be rounded.
constexpr uint16_t kPrecision = 0x20;

// Puts `rounding` into control-word bits 10-11 and leaves the rest of 0x027F alone, so 3 gives
// 0x0E7F. The argument must be 0 to 3, since a larger value would spill into bit 12 and above.
uint16_t ControlWithRounding(uint16_t rounding) {
  return static_cast<uint16_t>((0x027F & ~0x0C00) | (rounding << 10));
}

// A push lowers TOP by one first and then writes the register the new TOP selects. From -8 TOP
// becomes -9, and -9 & 7 is 7.
struct PushCase {
  int32_t top;
  uint32_t registerWritten;
  int32_t topAfter;
};
void PrintTo(const PushCase& c, std::ostream* out) {
  *out << "top " << c.top;
}

class X87Stack : public testing::TestWithParam<PushCase> {
 protected:
  kvtest::GuestMemory memory_;
};

// A push from TOP 0 writes register 7: the register is TOP & 7 for every signed TOP, never an
// index outside the register file.
TEST_P(X87Stack, PushWritesRegisterTopAndSeven) {
  const PushCase& c = GetParam();
  // A signed `%` would turn TOP -1 into index -1 and store the double over this word, so the
  // marker catches a write below the register file.
  guest_Context.callHistory[255] = 0x5E5E5E5E;  // the word just before the register file
  guest_Context.x87Top = c.top;
  // No pushed value equals -1.0, so the loop below can tell the one written register from the
  // seven that must stay untouched.
  for (double& value : guest_Context.x87) value = -1.0;

  guest_X87Push(2.75);

  EXPECT_EQ(guest_Context.x87Top, c.topAfter);
  for (uint32_t i = 0; i < 8; ++i) {
    EXPECT_EQ(guest_Context.x87[i], i == c.registerWritten ? 2.75 : -1.0) << "register " << i;
  }
  EXPECT_EQ(guest_Context.callHistory[255], 0x5E5E5E5Eu);
  EXPECT_EQ(guest_X87Register(), 2.75);
  EXPECT_EQ(guest_X87Pop(), 2.75);
  // The pop must undo the push exactly. The INT32_MIN row steps to INT32_MAX and back, so TOP has
  // to wrap in both directions.
  EXPECT_EQ(guest_Context.x87Top, c.top);
}

INSTANTIATE_TEST_SUITE_P(Tops, X87Stack,
                         testing::Values(PushCase{0, 7, -1}, PushCase{-1, 6, -2},
                                         PushCase{-8, 7, -9}, PushCase{8, 7, 7}, PushCase{1, 0, 0},
                                         PushCase{INT32_MIN, 7, INT32_MAX}));

// The index counts from the newest value. Starting at TOP 0, the three pushes fill registers 7, 6
// and 5, so index 0 reads register 5 and index 2 reads register 7.
TEST(X87StackOrder, PopsInReverseAndRegistersCountFromTheTop) {
  kvtest::GuestMemory memory;
  guest_X87Push(1.0);
  guest_X87Push(2.0);
  guest_X87Push(3.0);
  EXPECT_EQ(guest_X87Register(0), 3.0);
  EXPECT_EQ(guest_X87Register(1), 2.0);
  EXPECT_EQ(guest_X87Register(2), 1.0);
  EXPECT_EQ(guest_X87Pop(), 3.0);
  EXPECT_EQ(guest_X87Pop(), 2.0);
  EXPECT_EQ(guest_X87Pop(), 1.0);
  EXPECT_EQ(guest_Context.x87Top, 0);
}

struct ConversionCase {
  double value;
  uint16_t rounding;  // control word bits 10-11
  int32_t integer;    // guest_X87FistInt32
  double integral;    // guest_X87Frndint (NaN: expect NaN)
  // One expectation serves both conversions, because each is checked against it separately.
  bool precision;     // status bit 0x20 afterwards
};
void PrintTo(const ConversionCase& c, std::ostream* out) {
  *out << c.value << " rounding " << c.rounding;
}

class X87Conversion : public testing::TestWithParam<ConversionCase> {
 protected:
  kvtest::GuestMemory memory_;
};

TEST_P(X87Conversion, FollowsRoundingControlAndPrecisionBit) {
  const ConversionCase& c = GetParam();
  guest_Context.x87ControlWord = ControlWithRounding(c.rounding);

  // The conversions add to the status word without clearing it, so it is zeroed before each call.
  // Otherwise the bit from the first conversion could hide a missing one in the second.
  guest_Context.x87StatusWord = 0;
  EXPECT_EQ(guest_X87FistInt32(c.value), c.integer);
  EXPECT_EQ(guest_Context.x87StatusWord, c.precision ? kPrecision : 0);

  guest_Context.x87StatusWord = 0;
  const double integral = guest_X87Frndint(c.value);
  // NaN compares unequal even to itself, so an equality check would fail on a correct result.
  if (std::isnan(c.integral)) {
    EXPECT_TRUE(std::isnan(integral));
  } else {
    EXPECT_EQ(integral, c.integral);
    // -0.0 == 0.0 holds, so only the sign bit shows that rounding -0.5 keeps its sign.
    EXPECT_EQ(std::signbit(integral), std::signbit(c.integral));
  }
  EXPECT_EQ(guest_Context.x87StatusWord, c.precision ? kPrecision : 0);
}

// Range is judged after rounding: 2147483647.5 ties to 2147483648, which no longer fits and gives
// INT32_MIN, yet the lost fraction still sets the bit. The value 0.49999999999999994 catches
// rounding done by adding 0.5 and flooring, as that sum is already 1.0 in a double.
INSTANTIATE_TEST_SUITE_P(
    Values, X87Conversion,
    testing::Values(
        // Out of range but integral: 0x80000000 without the precision bit.
        ConversionCase{2147483648.0, 0, INT32_MIN, 2147483648.0, false},
        ConversionCase{-2147483648.0, 0, INT32_MIN, -2147483648.0, false},
        ConversionCase{2147483647.0, 0, INT32_MAX, 2147483647.0, false},
        ConversionCase{2147483647.5, 0, INT32_MIN, 2147483648.0, true},
        ConversionCase{-2147483648.5, 0, INT32_MIN, -2147483648.0, true},
        ConversionCase{-2147483649.0, 3, INT32_MIN, -2147483649.0, false},
        // Ties go to the even neighbour under rounding control 0.
        ConversionCase{2.5, 0, 2, 2.0, true}, ConversionCase{3.5, 0, 4, 4.0, true},
        ConversionCase{-2.5, 0, -2, -2.0, true}, ConversionCase{-0.5, 0, 0, -0.0, true},
        ConversionCase{0.49999999999999994, 0, 0, 0.0, true}, ConversionCase{2.6, 0, 3, 3.0, true},
        // Down, up, toward zero.
        ConversionCase{2.5, 1, 2, 2.0, true}, ConversionCase{-2.5, 1, -3, -3.0, true},
        ConversionCase{2.1, 2, 3, 3.0, true}, ConversionCase{-2.9, 2, -2, -2.0, true},
        ConversionCase{-0.3, 2, 0, -0.0, true}, ConversionCase{-2.9, 3, -2, -2.0, true},
        ConversionCase{2.9, 3, 2, 2.0, true},
        // Integral input never sets the bit.
        ConversionCase{-7.0, 1, -7, -7.0, false}, ConversionCase{0.0, 2, 0, 0.0, false},
        // NaN and infinities.
        ConversionCase{kNaN, 0, INT32_MIN, kNaN, true},
        ConversionCase{kInfinity, 0, INT32_MIN, kInfinity, false},
        ConversionCase{-kInfinity, 3, INT32_MIN, -kInfinity, false}));

// The word starts with other bits set, and 1.25 only adds 0x20: 0x4001 becomes 0x4021. The word is
// not reset before 1e300, which is integral, so the second call must neither add a bit nor clear
// the earlier one.
TEST(X87Status, PrecisionBitAddsToTheStatusWordAndSetsNothingElse) {
  kvtest::GuestMemory memory;
  guest_Context.x87StatusWord = 0x4001;
  guest_X87FistInt32(1.25);
  EXPECT_EQ(guest_Context.x87StatusWord, 0x4021);
  guest_X87FistInt32(1e300);
  EXPECT_EQ(guest_Context.x87StatusWord, 0x4021);
}

}  // namespace

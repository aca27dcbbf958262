// The two x87 conversions translated code calls: store-integer and round-to-integral, both under
// the rounding control of the guest's x87 control word.
#include "runtime/core/core.h"

#include <cmath>

namespace {

constexpr uint16_t kX87PrecisionFlag = 0x20;

// Rounds by the rounding control (control word bits 10-11): 0 to nearest with ties to even,
// 1 down, 2 up, 3 toward zero. Independent of the host's own rounding mode.
double RoundByControl(double value) {
  switch ((guest_Context.x87ControlWord >> 10) & 3) {
    case 0: {
      const double below = std::floor(value);
      const double fraction = value - below;
      double rounded;
      if (fraction > 0.5) {
        rounded = below + 1.0;
      } else if (fraction < 0.5) {
        rounded = below;
      } else {  // an exact tie (or not finite): the even neighbour
        rounded = std::fmod(below, 2.0) == 0.0 ? below : below + 1.0;
      }
      // A value rounded to zero keeps its sign, as the hardware does.
      return rounded == 0.0 ? std::copysign(0.0, value) : rounded;
    }
    case 1:
      return std::floor(value);
    case 2:
      return std::ceil(value);
    default:
      return std::trunc(value);
  }
}

void NotePrecision(double value, double rounded) {
  if (std::isnan(value) || std::isnan(rounded) || rounded != value) {
    guest_Context.x87StatusWord |= kX87PrecisionFlag;
  }
}

}  // namespace

int32_t guest_X87FistInt32(double value) {
  const double rounded = RoundByControl(value);
  NotePrecision(value, rounded);
  if (std::isfinite(rounded) && rounded >= -2147483648.0 && rounded < 2147483648.0) {
    return static_cast<int32_t>(rounded);
  }
  return INT32_MIN;
}

double guest_X87Frndint(double value) {
  const double rounded = RoundByControl(value);
  NotePrecision(value, rounded);
  return rounded;
}

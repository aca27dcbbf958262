// The third stage of indirect-call resolution: synthetic kernel thunk addresses map back to
// their slot, and the kernel call dispatcher takes the call.
#include "runtime/core/core.h"

namespace {

constexpr uint32_t kThunkRangeFirst = 0xFE000000;
constexpr uint32_t kThunkSlots = 378;

}  // namespace

int32_t xbox_KernelCurrentSlot = 0;

GuestFunction xbox_ResolveThunkAddress(uint32_t guestAddress) {
  const uint32_t offset = guestAddress - kThunkRangeFirst;  // modulo 2^32
  if (offset > kThunkSlots * 4 - 1) return nullptr;
  xbox_KernelCurrentSlot = static_cast<int32_t>(offset / 4);
  return &xbox_KernelCallDispatch;
}

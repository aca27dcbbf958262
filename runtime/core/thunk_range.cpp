// The third stage of indirect-call resolution: synthetic kernel thunk addresses map back to
// their slot, and the kernel call dispatcher the start-up installed takes the call.
#include "runtime/core/core.h"

namespace {

constexpr uint32_t kThunkRangeFirst = 0xFE000000;
constexpr uint32_t kThunkSlots = 378;

GuestFunction kernelDispatcher = nullptr;

}  // namespace

void guest_SetKernelDispatcher(GuestFunction dispatcher) {
  kernelDispatcher = dispatcher;
}

int32_t xbox_KernelCurrentSlot = 0;

GuestFunction xbox_ResolveThunkAddress(uint32_t guestAddress) {
  const uint32_t offset = guestAddress - kThunkRangeFirst;  // modulo 2^32
  if (offset > kThunkSlots * 4 - 1 || kernelDispatcher == nullptr) return nullptr;
  xbox_KernelCurrentSlot = static_cast<int32_t>(offset / 4);
  return kernelDispatcher;
}

// The kernel call dispatcher as the core's tests see it (the kernel bridge brings the real one).
#include "tests/core/kernel_dispatch_stand_in.h"

#include "runtime/core/core.h"

namespace kvtest {

std::vector<int32_t>& DispatchedSlots() {
  static std::vector<int32_t> slots;
  return slots;
}

}  // namespace kvtest

void xbox_KernelCallDispatch() {
  kvtest::DispatchedSlots().push_back(xbox_KernelCurrentSlot);
  guest_Context.esp += 4;  // the 0 return slot; the stand-in's bridge takes no arguments
  guest_Context.eax = kvtest::kDispatchResultBase + static_cast<uint32_t>(xbox_KernelCurrentSlot);
}

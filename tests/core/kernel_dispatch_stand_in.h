// A stand-in for the kernel bridge's call dispatcher in the core's test program: it records the
// slot the thunk-range stage chose and returns as a bridge without arguments would.
#pragma once

#include <cstdint>
#include <vector>

namespace kvtest {

// The stand-in leaves EAX = this value + the slot.
inline constexpr uint32_t kDispatchResultBase = 0xC0DE0000;

// Slots dispatched since the last clear, oldest first.
std::vector<int32_t>& DispatchedSlots();

}  // namespace kvtest

// The stand-in itself, under the kernel bridge's name; the fixture module's start installs it as
// the core's kernel dispatcher (guest_SetKernelDispatcher).
void xbox_KernelCallDispatch();

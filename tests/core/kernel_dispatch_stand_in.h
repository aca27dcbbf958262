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

// Helpers of the guest-memory tests: a layout scope that records the thunk table the image load
// found, as the start-up hands it to the kernel bridge.
#include "tests/core/memory_test_support.h"

#include <cstring>

#include "runtime/core/core.h"

namespace kvtest {

std::vector<ThunkRegistration>& ThunkRegistrations() {
  static std::vector<ThunkRegistration> registrations;
  return registrations;
}

LayoutScope::LayoutScope(const std::vector<uint8_t>& image, bool extendedBank) {
  ThunkRegistrations().clear();
  xbox_SetExtendedBank(extendedBank);
  ok_ = xbox_MemoryLayoutInit(image.data(), image.size());
  base_ = xbox_GetMemoryBase();
  const XbeThunkTable thunks = xbox_LoadedThunkTable();
  if (ok_ && thunks.address != 0) ThunkRegistrations().push_back({thunks.address, thunks.count});
}

LayoutScope::~LayoutScope() {
  xbox_MemoryLayoutShutdown();
  xbox_SetExtendedBank(false);
}

uint32_t LayoutScope::U32(uint32_t guestAddress) const {
  uint32_t value;
  std::memcpy(&value, At(guestAddress), 4);
  return value;
}

DWORD HostState(const void* address) {
  MEMORY_BASIC_INFORMATION info{};
  if (VirtualQuery(address, &info, sizeof(info)) == 0) return 0;
  return info.State;
}

}  // namespace kvtest

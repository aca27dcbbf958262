// Helpers of the guest-memory tests: a layout built from an image for one test, the record of
// the thunk table the image loader registered, and a reader of the host window's state.
#pragma once

#include <windows.h>

#include <cstdint>
#include <vector>

namespace kvtest {

// The thunk tables the start-up would hand to the kernel bridge (xbox_LoadedThunkTable after
// each LayoutScope), since the last clear.
struct ThunkRegistration {
  uint32_t address;
  uint32_t count;
};
std::vector<ThunkRegistration>& ThunkRegistrations();

// Builds the guest memory layout from an image for the lifetime of the object.
class LayoutScope {
 public:
  explicit LayoutScope(const std::vector<uint8_t>& image, bool extendedBank = false);
  ~LayoutScope();
  LayoutScope(const LayoutScope&) = delete;
  LayoutScope& operator=(const LayoutScope&) = delete;
  bool Ok() const { return ok_; }
  uint8_t* At(uint64_t guestAddress) const { return base_ + guestAddress; }
  uint32_t U32(uint32_t guestAddress) const;

 private:
  bool ok_ = false;
  uint8_t* base_ = nullptr;
};

// The state (MEM_FREE, MEM_RESERVE, MEM_COMMIT) of one host address.
DWORD HostState(const void* address);

}  // namespace kvtest

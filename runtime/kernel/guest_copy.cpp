// The one checked copy of the kernel services: every copy into or out of guest memory that a
// service makes goes through these, so a page the guest made read-only or no-access with the
// protection service gives a failure status, never a host access violation.
#include <windows.h>

#include <atomic>
#include <cstring>

#include "runtime/core/core.h"
#include "runtime/kernel/bridge_helpers.h"

namespace {

// Until the guest changes a protection every page of guest RAM is read-write, and the checks
// need no host query.
std::atomic<bool> protectionChanged{false};

bool Allows(DWORD protect, bool write) {
  if (protect & (PAGE_GUARD | PAGE_NOACCESS)) return false;
  const DWORD access = protect & 0xFF;
  if (write) {
    return access == PAGE_READWRITE || access == PAGE_WRITECOPY ||
           access == PAGE_EXECUTE_READWRITE || access == PAGE_EXECUTE_WRITECOPY;
  }
  return access == PAGE_READONLY || access == PAGE_READWRITE || access == PAGE_WRITECOPY ||
         access == PAGE_EXECUTE_READ || access == PAGE_EXECUTE_READWRITE ||
         access == PAGE_EXECUTE_WRITECOPY;
}

}  // namespace

namespace kv_bridge {

void NoteGuestProtectionChange() {
  protectionChanged.store(true, std::memory_order_release);
}

bool GuestRangeUsable(uint32_t address, uint64_t bytes, bool write) {
  if (!guest_IsPointerRange(address, bytes)) return false;
  if (bytes == 0 || !protectionChanged.load(std::memory_order_acquire)) return true;
  const uint8_t* at = guest_HostAddress(address);
  const uint8_t* end = at + bytes;
  while (at < end) {
    MEMORY_BASIC_INFORMATION info{};
    if (VirtualQuery(at, &info, sizeof(info)) == 0) return false;
    if (info.State != MEM_COMMIT || !Allows(info.Protect, write)) return false;
    at = static_cast<const uint8_t*>(info.BaseAddress) + info.RegionSize;
  }
  return true;
}

bool CopyToGuest(uint32_t address, const void* from, uint32_t bytes) {
  if (!GuestRangeUsable(address, bytes, true)) return false;
  if (bytes) std::memcpy(guest_HostAddress(address), from, bytes);
  return true;
}

bool CopyFromGuest(void* to, uint32_t address, uint32_t bytes) {
  if (!GuestRangeUsable(address, bytes, false)) return false;
  if (bytes) std::memcpy(to, guest_HostAddress(address), bytes);
  return true;
}

}  // namespace kv_bridge

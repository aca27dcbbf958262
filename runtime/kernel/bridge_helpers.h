// The bridge helper library: how a kernel bridge reads its stdcall arguments from the guest
// stack, turns guest pointers into host pointers, writes guest records back and leaves its
// result in guest EAX. Every bridge of the kernel folder is written with these.
#pragma once

#include <cstdint>
#include <cstring>

#include "runtime/core/core.h"

namespace kv_bridge {

inline uint32_t Read32(uint32_t address) {
  uint32_t value;
  std::memcpy(&value, guest_HostAddress(address), 4);
  return value;
}
inline uint16_t Read16(uint32_t address) {
  uint16_t value;
  std::memcpy(&value, guest_HostAddress(address), 2);
  return value;
}
inline uint8_t Read8(uint32_t address) {
  return *guest_HostAddress(address);
}
inline void Write32(uint32_t address, uint32_t value) {
  std::memcpy(guest_HostAddress(address), &value, 4);
}
inline void Write16(uint32_t address, uint16_t value) {
  std::memcpy(guest_HostAddress(address), &value, 2);
}
inline void Write8(uint32_t address, uint8_t value) {
  *guest_HostAddress(address) = value;
}

// ---- The checked copy ----
// A guest range a service may copy into (`write`) or out of: the guest pointer rule, and host
// pages that allow the access (the guest can make pages read-only or no-access with the
// protection service). Services copy guest data only through these.
bool GuestRangeUsable(uint32_t address, uint64_t bytes, bool write);
inline bool GuestWritable(uint32_t address, uint64_t bytes) {
  return GuestRangeUsable(address, bytes, true);
}
inline bool GuestReadable(uint32_t address, uint64_t bytes) {
  return GuestRangeUsable(address, bytes, false);
}
// False (nothing copied) when the range is not usable.
bool CopyToGuest(uint32_t address, const void* from, uint32_t bytes);
bool CopyFromGuest(void* to, uint32_t address, uint32_t bytes);
// The protection service tells the copies that pages may no longer be read-write.
void NoteGuestProtectionChange();

// The number of stack arguments the running bridge has read (highest index + 1). The dispatcher
// clears it before each bridge; tests compare it with the argument bytes the slot pops.
inline uint32_t argumentsRead = 0;

// Argument i (from 0) of the running bridge: the u32 at guest ESP + 4 * i.
inline uint32_t Argument(uint32_t index) {
  if (index >= argumentsRead) argumentsRead = index + 1;
  return Read32(guest_Context.esp + 4 * index);
}

// Host address of a guest pointer argument; 0 stays a null pointer.
inline uint8_t* HostPointer(uint32_t guestAddress) {
  return guestAddress == 0 ? nullptr : guest_HostAddress(guestAddress);
}

// The bridge's result in EAX, or a 64-bit result in EDX:EAX.
inline void SetResult(uint32_t value) {
  guest_Context.eax = value;
}
inline void SetResult64(uint64_t value) {
  guest_Context.eax = static_cast<uint32_t>(value);
  guest_Context.edx = static_cast<uint32_t>(value >> 32);
}

// Guest form of a narrow counted string.
struct GuestAnsiString {
  uint16_t length;
  uint16_t maximumLength;
  uint32_t buffer;
};
static_assert(sizeof(GuestAnsiString) == 8, "guest counted string is 8 bytes");

// Guest form of object attributes.
struct GuestObjectAttributes {
  uint32_t rootDirectory;
  uint32_t objectName;  // guest GuestAnsiString
  uint32_t attributes;
};
static_assert(sizeof(GuestObjectAttributes) == 12, "guest object attributes are 12 bytes");

// Reads a guest counted string; false when its record lies outside guest memory.
inline bool ReadAnsiString(uint32_t address, GuestAnsiString* out) {
  return CopyFromGuest(out, address, sizeof(GuestAnsiString));
}

// Writes {status, information} to a guest I/O status block when its address is non-zero and
// inside guest memory.
inline void WriteStatusBlock(uint32_t address, uint32_t status, uint32_t information) {
  if (address == 0) return;
  const uint32_t block[2] = {status, information};
  CopyToGuest(address, block, sizeof(block));
}

// Writes a u32 through a guest out-pointer when it is non-zero and inside guest memory; false
// when nothing was written.
inline bool WriteOut32(uint32_t address, uint32_t value) {
  return address != 0 && CopyToGuest(address, &value, 4);
}

// Calls a guest routine given as a host function with stdcall arguments: pushes them last
// first, pushes the zero return slot and calls. ESP afterwards is whatever the routine left.
inline void CallGuest(void (*routine)(), const uint32_t* arguments, uint32_t count) {
  for (uint32_t i = count; i > 0; --i) {
    guest_Context.esp -= 4;
    Write32(guest_Context.esp, arguments[i - 1]);
  }
  guest_Context.esp -= 4;
  Write32(guest_Context.esp, 0);
  routine();
}

}  // namespace kv_bridge

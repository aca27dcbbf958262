// What the watches and integrity reports share: the call history printed oldest first or read
// newest first, the aligned-range tests their pointer checks use, and the guest registers line.
#pragma once

#include <cstdint>
#include <cstring>

#include "runtime/core/core.h"

// The number of call-history entries a report lists: min(entries recorded, cap).
uint32_t hook_CallHistoryDepth(uint32_t cap);
// Writes the newest `count` entries of the call history, oldest first, as "  [%03u] %08X\n".
void hook_PrintCallHistory(uint32_t count);
// The call-history entry `back` places before the newest (0 = newest); 0 past the recorded ones.
uint32_t hook_CallHistoryBack(uint32_t back);

// True when `address` lies in first..last (inclusive).
inline bool hook_InRange(uint32_t address, uint32_t first, uint32_t last) {
  return address >= first && address <= last;
}
// True when `address` is 4-aligned and lies in first..last (inclusive).
inline bool hook_AlignedInRange(uint32_t address, uint32_t first, uint32_t last) {
  return (address & 3) == 0 && address >= first && address <= last;
}

// Guest reads for report fields: the value when the guest range holds it whole, else 0.
inline float hook_GuestFloatOrZero(uint32_t address) {
  if (!guest_IsPointerRange(address, 4)) return 0.0f;
  float value;
  std::memcpy(&value, guest_HostAddress(address), 4);
  return value;
}
inline uint16_t hook_ReadGuestU16(uint32_t address) {
  if (!guest_IsPointerRange(address, 2)) return 0;
  uint16_t value;
  std::memcpy(&value, guest_HostAddress(address), 2);
  return value;
}
inline uint8_t hook_ReadGuestByte(uint32_t address) {
  return guest_IsPointerRange(address, 1) ? *guest_HostAddress(address) : 0;
}

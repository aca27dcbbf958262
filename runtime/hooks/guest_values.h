// Float and vector access to guest memory for the display, camera and render hooks. Callers check
// the address range first (guest_IsPointerRange); these only move the bytes.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "runtime/core/core.h"
#include "runtime/hooks/hooks_internal.h"

inline void hook_SetGuestF32(uint32_t address, float value) {
  std::memcpy(guest_HostAddress(address), &value, 4);
}

inline void hook_GuestVec3(uint32_t address, float out[3]) {
  std::memcpy(out, guest_HostAddress(address), 12);
}

inline void hook_SetGuestVec3(uint32_t address, const float value[3]) {
  std::memcpy(guest_HostAddress(address), value, 12);
}


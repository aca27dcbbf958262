// Private state and helpers of the guest events, the exception handler and the host
// replacements: guest memory access by guest address and the guest stack conventions.
#pragma once

#include "kv_release_constants.h"

#include <cstdint>
#include <cstring>

#include "runtime/core/core.h"

namespace kv_events {

inline uint32_t Read32(uint32_t address) {
  return guest_ReadU32(address);
}
inline void Write32(uint32_t address, uint32_t value) {
  guest_WriteU32(address, value);
}
inline uint16_t Read16(uint32_t address) {
  uint16_t value;
  std::memcpy(&value, guest_HostAddress(address), 2);
  return value;
}
inline uint8_t Read8(uint32_t address) {
  return *guest_HostAddress(address);
}
inline void Write8(uint32_t address, uint8_t value) {
  *guest_HostAddress(address) = value;
}
inline float ReadFloat(uint32_t address) {
  float value;
  std::memcpy(&value, guest_HostAddress(address), 4);
  return value;
}
inline void WriteFloat(uint32_t address, float value) {
  std::memcpy(guest_HostAddress(address), &value, 4);
}

// The n-th 32-bit argument of the running replacement (n = 0 is the first, at ESP + 4).
inline uint32_t Argument(uint32_t index) {
  return Read32(guest_Context.esp + 4 + 4 * index);
}
inline float FloatArgument(uint32_t index) {
  return ReadFloat(guest_Context.esp + 4 + 4 * index);
}

// Ends a replacement: the return slot and `releasedBytes` of arguments leave the stack.
inline void Return(uint32_t releasedBytes) {
  guest_Return(releasedBytes);
}

}  // namespace kv_events

namespace kv_events {
// The clock installed with guest_SetEventClock.
const GuestEventClock& EventClock();
}  // namespace kv_events

struct _EXCEPTION_POINTERS;

namespace kv_events {
// The guest offset of a host fault address: true only while guest memory is mapped and the
// address lies inside the 4 GiB window (0 <= address - base < 2^32).
bool GuestWindowOffset(uint64_t faultAddress, uint32_t* guestOffset);
// The crash reports of the exception handler (standard error and the preview-log crash record).
void ReportAccessViolation(_EXCEPTION_POINTERS* exception);
void ReportBreakpoint(_EXCEPTION_POINTERS* exception);
void ReportDivideByZero(_EXCEPTION_POINTERS* exception);
}  // namespace kv_events

namespace kv_events {
// The fixed seed of the game's stream scrambler (low word, high word), a release constant of the
// build, and its warm-up steps.
inline constexpr uint32_t kScramblerSeedLow = static_cast<uint32_t>(KV_RELEASE_SCRAMBLER_SEED);
inline constexpr uint32_t kScramblerSeedHigh =
    static_cast<uint32_t>(KV_RELEASE_SCRAMBLER_SEED >> 32);
inline constexpr int kScramblerWarmUpSteps = 81;
}  // namespace kv_events

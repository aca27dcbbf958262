// What the hook files share inside this folder: switch readings with kept answers, guest access
// and the guest call, and the output kit (sample caps, one-shot reports, the clock).
#pragma once

#include "runtime/hooks/hooks.h"

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstring>

// ---- Switch readings (the value comes from host_EnvSwitch; `name` is a string literal) ----

// A hook's own answer to one switch: -1 until the first read, then 0 or 1 for the run.
using HookSwitchAnswer = int32_t;

// Presence: on when the variable exists, whatever its value.
bool hook_SwitchPresent(const char* name, HookSwitchAnswer* answer);
// Non-empty: on when it exists and its value is not empty.
bool hook_SwitchNonEmpty(const char* name, HookSwitchAnswer* answer);
// One: on when the value's first character is "1".
bool hook_SwitchOne(const char* name, HookSwitchAnswer* answer);
// Number: the value parsed with base detection (decimal, "0x" hexadecimal, leading-0 octal),
// stopping at the first character that does not fit; `fallback` when unset or empty.
uint64_t hook_SwitchNumber(const char* name, uint64_t fallback);
// The same parse of a value text (null or empty gives `fallback`).
uint64_t hook_ParseSwitchNumber(const char* value, uint64_t fallback);

// A number switch read once: {known, value}.
struct HookSwitchValue {
  bool known;
  uint64_t value;
};
uint64_t hook_SwitchNumberOnce(const char* name, uint64_t fallback, HookSwitchValue* kept);

// Hex filter: *on says whether the trace runs; *object is the one guest object it is restricted
// to, 0 for all. A value after "0x" that is not 1 to 8 hex digits of a nonzero number turns the
// trace off.
void hook_ReadHexFilter(const char* value, bool* on, uint32_t* object);

// ---- Guest access ----

// The 32-bit word at a guest address when `address` is valid for `extent` bytes (the hook's whole
// reach from there), else `fallback`.
uint32_t hook_ReadGuestWord(uint32_t address, uint32_t extent = 4, uint32_t fallback = 0);
// True when the object is valid for `extent` bytes and its first word is `classWord`.
bool hook_HasClassWord(uint32_t object, uint32_t classWord, uint32_t extent);
// A float as its 32-bit pattern and back, and the float at a guest address the caller has tested.
inline uint32_t hook_FloatBits(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, 4);
  return bits;
}
inline float hook_BitsFloat(uint32_t bits) {
  float value;
  std::memcpy(&value, &bits, 4);
  return value;
}
inline float hook_ReadGuestFloat(uint32_t address) {
  return hook_BitsFloat(guest_ReadU32(address));
}

// How far below the current ESP a guest call's scratch area starts.
enum class HookScratch : uint32_t { None = 0, Small = 256, Page = 4096, Large = 16384 };

// One call of a guest routine from a hook.
struct HookGuestCall {
  uint32_t function;          // guest address of the routine
  uint32_t thisObject;        // guest ECX for a method, 0 otherwise
  const uint32_t* arguments;  // 32-bit words, first argument first (floats as bit patterns)
  uint32_t argumentCount;
  HookScratch scratch;  // area below ESP; None keeps ESP where it is
  const void* data;     // copied into the scratch area (16-aligned), may be null
  uint32_t dataBytes;
};
// Result of a guest call: guest EAX and, for a floating routine, the x87 top.
struct HookGuestResult {
  uint32_t eax;
  double x87Top;
};
// Guest address where the call's data lands: ((ESP - scratch) & ~15), so a caller can pass it as
// an argument before it calls.
uint32_t hook_GuestCallDataAddress(HookScratch scratch);
// Saves the context, lowers ESP below the copied data, pushes the arguments and a zero return
// slot, sets ECX, calls the routine's host function and restores the context (every register,
// ESP, the x87 stack and the current function). False (nothing called, context unchanged) when
// the routine is not in the function table, the data does not fit the scratch area, or the
// scratch area or the pushes would leave guest RAM.
bool hook_CallGuest(const HookGuestCall& call, HookGuestResult* result);

// A hook that runs guest code holds its busy flag meanwhile, so that a nested call of the same hook
// (from the guest code it runs) takes its fallback instead of recursing.
class HookBusy {
 public:
  explicit HookBusy(uint32_t* flag) : flag_(*flag == 0 ? flag : nullptr) {
    if (flag_ != nullptr) *flag_ = 1;
  }
  ~HookBusy() {
    if (flag_ != nullptr) *flag_ = 0;
  }
  HookBusy(const HookBusy&) = delete;
  HookBusy& operator=(const HookBusy&) = delete;
  bool acquired() const { return flag_ != nullptr; }

 private:
  uint32_t* flag_;
};

// ---- Output kit ----

// Counts one event; true while the count before it was below `cap`.
bool hook_TakeSample(uint32_t* counter, uint32_t cap);
bool hook_TakeSample64(uint64_t* counter, uint64_t cap);
// The n-th event (from 1) is written when n <= first, or n is a power of two.
bool hook_FirstOrPowerOfTwo(uint64_t n, uint64_t first = 32);
// A one-shot report: true for the one caller that changed the flag from 0 to 1.
bool hook_OneShot(std::atomic<uint32_t>* flag);
// Writes one formatted line (or block) to standard error and flushes.
void hook_Report(const char* format, ...);
// The hooks' millisecond clock (the system tick count unless a test installed its own); returns
// the previous clock, null meaning the host clock.
uint64_t hook_NowMs();
HostMillisecondClock hook_SetClock(HostMillisecondClock clock);

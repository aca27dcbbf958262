// Test helpers of the kernel services: bridges called through a thunk slot the way translated
// code calls them, host functions standing in for guest routines (reached through the thunk
// range, so they behave as stdcall routines of any argument count), and a delay clock that
// moves only when the delay service sleeps.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "runtime/kernel/kernel.h"

namespace kvtest {

// The slot that CallBridge uses, and the first slot of the routines of InstallThunkRoutine.
inline constexpr uint32_t kBridgeSlot = 0;
inline constexpr uint32_t kFirstRoutineSlot = 300;

// Resets the thunk slots, the handle table and the kernel services' own values.
void ResetKernelServices();

// Calls the bridge of `ordinal` through kBridgeSlot with the arguments pushed as a kernel call;
// returns guest EAX. The slot pops the ordinal's argument bytes.
uint32_t CallBridge(uint32_t ordinal, std::initializer_list<uint32_t> arguments);

// Makes a host function a guest routine at the thunk address of `slot`: a call runs it with ESP
// at its first argument and then pops `argumentBytes`, as a stdcall routine's return would.
// Returns the routine's guest address.
uint32_t InstallThunkRoutine(uint32_t slot, KernelBridge routine, uint32_t argumentBytes);

// One call of a recording routine: its stack arguments and the guest IRQL and ESP it saw.
struct RoutineCall {
  std::vector<uint32_t> arguments;
  uint32_t esp;
  uint8_t guestIrql;
  uint8_t threadIrql;
};
// Routines that record their first `count` arguments (RecordingRoutine<3> for three) and leave
// EAX = 0x5A5A0000 + the number of calls so far.
std::vector<RoutineCall>& RoutineCalls();
template <uint32_t Count>
void RecordingRoutine();

// A routine that overwrites every register of the guest context, ESP included.
void ClobberEverythingRoutine();
// The values ClobberEverythingRoutine leaves.
inline constexpr uint32_t kClobberedValue = 0xC10BBE00;

// A delay clock for the duration of a scope: time moves only by the slices the delay service
// sleeps; each sleep is recorded, and a sleep can be made to report a host APC.
class SteppedDelayClock {
 public:
  SteppedDelayClock();
  ~SteppedDelayClock();
  SteppedDelayClock(const SteppedDelayClock&) = delete;
  SteppedDelayClock& operator=(const SteppedDelayClock&) = delete;

  const std::vector<uint32_t>& Slices() const;
  // The sleep with this index (0 = first) reports a host APC.
  void ApcDuringSleep(int index);
  // System time of the clock (100 ns units since 1601); moves with the sleeps.
  int64_t SystemTime() const;
};

// The host service callback that counts its calls and the clock time of each call.
void CountingServiceCallback();
std::vector<double>& ServiceCallTimes();

}  // namespace kvtest

// Test helpers of the kernel services (see service_fixture.h).
#include "tests/kernel/service_fixture.h"

#include <cstring>

#include "runtime/core/core.h"
#include "runtime/kernel/bridge_helpers.h"
#include "tests/kernel/kernel_fixture.h"

namespace kvtest {

namespace {

// Counted in units of 100 ns, so one millisecond is 10000 units.
constexpr int64_t kSteppedStartSystemTime = 132223104000000000;  // 2020-01-01 00:00 UTC

// The clock is a set of plain functions without a context argument, so its state lives at file
// scope and is shared by all SteppedDelayClock objects.
double steppedNow = 0;
int64_t steppedSystemTime = kSteppedStartSystemTime;
std::vector<uint32_t> steppedSlices;
// Index of the sleep that reports an APC; -1 matches none.
int apcSleep = -1;

double SteppedNowMs() {
  return steppedNow;
}
int64_t SteppedSystemTime() {
  return steppedSystemTime;
}
// Returns at once and moves both clocks instead. The index is taken before the push, so the first
// sleep is 0. A 5 ms sleep adds 5 to steppedNow and 50000 to the system time, even when it reports
// an APC.
bool SteppedSleep(uint32_t milliseconds, bool alertable) {
  const int index = static_cast<int>(steppedSlices.size());
  steppedSlices.push_back(milliseconds);
  steppedNow += milliseconds;
  // Widening first keeps the product from wrapping in 32 bits, which would happen above 429496 ms.
  steppedSystemTime += int64_t{milliseconds} * 10000;
  return alertable && index == apcSleep;
}

const XboxDelayClock steppedClock{&SteppedNowMs, &SteppedSystemTime, &SteppedSleep};

}  // namespace

void ResetKernelServices() {
  ResetKernelBridge();
  xbox_ResetKernelServices();
  RoutineCalls().clear();
}

// Fills one thunk slot and calls through its guest address, so the bridge is reached the way an
// import is. The result is whatever the routine left in eax.
uint32_t CallBridge(uint32_t ordinal, std::initializer_list<uint32_t> arguments) {
  xbox_ThunkSlots.ordinal[kBridgeSlot] = ordinal;
  xbox_ThunkSlots.bridge[kBridgeSlot] = xbox_BridgeForOrdinal(ordinal);
  xbox_ThunkSlots.argumentBytes[kBridgeSlot] = xbox_ArgumentBytesForOrdinal(ordinal);
  CallKernelImport(kKernelThunkBase + 4 * kBridgeSlot, arguments);
  return guest_Context.eax;
}

// Returns the guest address of the slot, 4 bytes per slot: slot 3 gives kKernelThunkBase + 12.
uint32_t InstallThunkRoutine(uint32_t slot, KernelBridge routine, uint32_t argumentBytes) {
  xbox_ThunkSlots.ordinal[slot] = 0;
  xbox_ThunkSlots.bridge[slot] = routine;
  xbox_ThunkSlots.argumentBytes[slot] = argumentBytes;
  return kKernelThunkBase + 4 * slot;
}

std::vector<RoutineCall>& RoutineCalls() {
  static std::vector<RoutineCall> calls;
  return calls;
}

template <uint32_t Count>
void RecordingRoutine() {
  RoutineCall call;
  for (uint32_t i = 0; i < Count; ++i) call.arguments.push_back(kv_bridge::Argument(i));
  call.esp = guest_Context.esp;
  call.guestIrql = guest_GuestIrql();
  call.threadIrql = guest_ThreadIrql();
  RoutineCalls().push_back(call);
  // Computed after the push, so the first recorded call returns 0x5A5A0001 and each later one a
  // different value.
  guest_Context.eax = 0x5A5A0000u + static_cast<uint32_t>(RoutineCalls().size());
}
// The template body is visible only in this source file, so other files can link just the counts
// instantiated here.
template void RecordingRoutine<0>();
template void RecordingRoutine<1>();
template void RecordingRoutine<2>();
template void RecordingRoutine<3>();

// Overwrites the guest registers and moves esp down by 256 bytes, so a caller that fails to
// restore its context is noticed.
void ClobberEverythingRoutine() {
  GuestContext& c = guest_Context;
  c.eax = c.ecx = c.edx = c.ebx = c.esi = c.edi = c.ebp = kClobberedValue;
  c.esp -= 0x100;
  for (double& value : c.x87) value = -1.5;
  c.x87Top = 3;
  c.x87ControlWord = 0x0C7F;
  c.x87StatusWord = 0x20;
  std::memset(c.xmm, 0xEE, sizeof(c.xmm));
  for (uint64_t& value : c.mm) value = 0xDDDDDDDDDDDDDDDDull;
  c.currentFunction = kClobberedValue;
}

// The shared state is reset before the clock is installed, so nothing carries over from an earlier
// object.
SteppedDelayClock::SteppedDelayClock() {
  steppedNow = 1000.0;
  steppedSystemTime = kSteppedStartSystemTime;
  steppedSlices.clear();
  apcSleep = -1;
  ServiceCallTimes().clear();
  xbox_SetDelayClock(&steppedClock);
  xbox_SetDelayServiceCallback(&CountingServiceCallback);
}

SteppedDelayClock::~SteppedDelayClock() {
  xbox_SetDelayClock(nullptr);
  xbox_SetDelayServiceCallback(nullptr);
}

const std::vector<uint32_t>& SteppedDelayClock::Slices() const {
  return steppedSlices;
}
void SteppedDelayClock::ApcDuringSleep(int index) {
  apcSleep = index;
}
int64_t SteppedDelayClock::SystemTime() const {
  return steppedSystemTime;
}

void CountingServiceCallback() {
  ServiceCallTimes().push_back(steppedNow);
}

std::vector<double>& ServiceCallTimes() {
  static std::vector<double> times;
  return times;
}

}  // namespace kvtest

// Nanoseconds per kernel call of translated code through the thunk range and the kernel call
// dispatcher with no guest event pending, against a direct call of the same bridge. The kernel
// slots come from a rewritten synthetic thunk table. Prints one line per figure.
#include "bench/bench_clock.h"
#include "runtime/core/core.h"
#include "runtime/kernel/kernel.h"
#include "tests/fixtures/guest_memory.h"

#include <cstdint>
#include <cstdio>

#include <windows.h>

namespace {

using kvbench::Now;

constexpr uint32_t kTable = 0x20000;
constexpr uint32_t kCalls = 20'000'000;

}  // namespace

int main() {
  kvtest::GuestMemory memory;
  if (!memory.Ready()) {
    std::fprintf(stderr, "guest memory could not be reserved\n");
    return 1;
  }
  // Slot 0: critical-section entry (ordinal 277, one argument, 4 bytes popped);
  // slot 1: NtClose (ordinal 187) of the fixed thread handle.
  memory.WriteU32(kTable, 0x80000000u | 277);
  memory.WriteU32(kTable + 4, 0x80000000u | 187);
  memory.WriteU32(kTable + 8, 0);
  xbox_RegisterThunkTable(kTable, 3);
  xbox_KernelBridgeInit();
  const uint32_t enterThunk = memory.ReadU32(kTable);
  const uint32_t closeThunk = memory.ReadU32(kTable + 4);
  const KernelBridge enterBridge = xbox_BridgeForOrdinal(277);
  const uint32_t esp = guest_Context.esp;

  struct Figure {
    const char* name;
    double seconds;
  } figures[3] = {};

  // Direct call of the bridge: the arguments and the return slot as the call site leaves them.
  double start = Now();
  for (uint32_t i = 0; i < kCalls; ++i) {
    guest_Push(i);
    guest_Push(0);
    guest_Context.esp += 4;
    enterBridge();
    guest_Context.esp += 4;
  }
  figures[0] = {"direct bridge call", Now() - start};

  // The same call through the thunk range and the dispatcher.
  start = Now();
  for (uint32_t i = 0; i < kCalls; ++i) {
    guest_Push(i);
    guest_Push(0);
    xbox_ResolveThunkAddress(enterThunk)();
  }
  figures[1] = {"kernel call (critical section) through the dispatcher", Now() - start};

  start = Now();
  for (uint32_t i = 0; i < kCalls; ++i) {
    guest_Push(kSystemThreadHandle);
    guest_Push(0);
    xbox_ResolveThunkAddress(closeThunk)();
  }
  figures[2] = {"kernel call (NtClose of a fixed handle) through the dispatcher", Now() - start};

  if (guest_Context.esp != esp) {
    std::fprintf(stderr, "stack out of balance: 0x%08X != 0x%08X\n", guest_Context.esp, esp);
    return 1;
  }
  for (const Figure& f : figures) {
    std::printf("%-64s %7.2f ns per call (%u calls)\n", f.name, f.seconds * 1e9 / kCalls, kCalls);
  }
  std::printf("kernel calls dispatched: %d\n", xbox_ThunkSlots.callCount);
  return 0;
}

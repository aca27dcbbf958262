// Figures of the audio processor's register window: one trapped store and one trapped load of a
// plain register cell (fault, exception handler, decoder, register, resume), against the same
// store and load through the register hooks' route, which needs no fault. The window's fault
// owner is wrapped to count the traps, so each trapped figure shows that every access trapped.
#include <windows.h>

#include <cstdio>

#include "bench/bench_clock.h"
#include "runtime/apu/apu.h"
#include "runtime/core/core.h"
#include "tests/fixtures/guest_memory.h"

namespace {

constexpr uint32_t kCell = kApuWindowBase + 0x1800;  // plain storage: no side effect

// The APU window's own fault owner, called through a counting wrapper.
GuestWindowTrap apuTrap = nullptr;
volatile long trapped = 0;

bool CountingTrap(_CONTEXT* context, void* faultAddress, uint32_t guestAddress, bool write) {
  const bool served = apuTrap(context, faultAddress, guestAddress, write);
  if (served) InterlockedIncrement(&trapped);
  return served;
}

void CountTraps() {
  GuestFaultOwners owners = host_GetFaultOwners();
  apuTrap = owners.apuMmioTrap;
  owners.apuMmioTrap = &CountingTrap;
  host_SetFaultOwners(owners);
}

void BenchTrapped(const kvtest::GuestMemory& memory) {
  constexpr int kAccesses = 20000;
  volatile uint32_t* cell = memory.At<volatile uint32_t>(kCell);
  for (int i = 0; i < 1000; ++i) *cell = static_cast<uint32_t>(i);  // warm up
  trapped = 0;
  double start = kvbench::Now();
  for (int i = 0; i < kAccesses; ++i) *cell = static_cast<uint32_t>(i);
  const double writeSeconds = kvbench::Now() - start;
  const long writeTraps = trapped;
  trapped = 0;
  uint32_t sum = 0;
  start = kvbench::Now();
  for (int i = 0; i < kAccesses; ++i) sum += *cell;
  const double readSeconds = kvbench::Now() - start;
  const long readTraps = trapped;
  std::printf("trapped register write: %.2f us (%d stores, %ld trapped)\n",
              writeSeconds * 1e6 / kAccesses, kAccesses, writeTraps);
  std::printf("trapped register read: %.2f us (%d loads, %ld trapped, sum %u)\n",
              readSeconds * 1e6 / kAccesses, kAccesses, readTraps, sum);
  if (writeTraps != kAccesses || readTraps != kAccesses) {
    std::printf("not every access trapped: the trapped figures are not of trapped accesses\n");
  }
}

void BenchHookRoute() {
  constexpr int kAccesses = 10000000;
  for (int i = 0; i < 100000; ++i) apu_WriteRegister32(kCell, static_cast<uint32_t>(i));
  double start = kvbench::Now();
  for (int i = 0; i < kAccesses; ++i) apu_WriteRegister32(kCell, static_cast<uint32_t>(i));
  const double writeSeconds = kvbench::Now() - start;
  uint32_t sum = 0;
  start = kvbench::Now();
  for (int i = 0; i < kAccesses; ++i) {
    uint32_t value = 0;
    apu_ReadRegister32(kCell, &value);
    sum += value;
  }
  const double readSeconds = kvbench::Now() - start;
  std::printf("apu_WriteRegister32: %.1f ns (%d stores)\n", writeSeconds * 1e9 / kAccesses,
              kAccesses);
  std::printf("apu_ReadRegister32: %.1f ns (%d loads, sum %u)\n", readSeconds * 1e9 / kAccesses,
              kAccesses, sum);
}

}  // namespace

int main() {
  kvtest::GuestMemory memory;
  if (!memory.Ready()) {
    std::fprintf(stderr, "no guest window\n");
    return 1;
  }
  MCPXAPUState* state = apu_Init(memory.Base());
  if (state == nullptr) return 1;
  apu_SetTrapTarget(state);
  CountTraps();
  host_InstallCrashHandler();
  std::printf(
      "apu_register_bench: a trapped access against the same register access through the hooks' "
      "route (no fault); the traps are counted\n");
  BenchTrapped(memory);
  BenchHookRoute();
  host_RemoveCrashHandler();
  apu_SetTrapTarget(nullptr);
  apu_Shutdown(state);
  return 0;
}

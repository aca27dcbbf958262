// Figures of the safe points and the exception handler: the prologue's cost on a chain of
// fixture functions with nothing pending, and one round trip through the vectored exception
// handler for a trapped store into the GPU register window.
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "runtime/core/core.h"
#include "tests/fixtures/guest_memory.h"
#include "tests/fixtures/module/fixture_module.h"

namespace {

double Seconds(LARGE_INTEGER start, LARGE_INTEGER end) {
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  return static_cast<double>(end.QuadPart - start.QuadPart) / static_cast<double>(frequency.QuadPart);
}

uint64_t trappedStores = 0;

// The bench's window owner: counts the store and steps over "mov [rcx], edx" (2 bytes).
bool CountingOwner(_CONTEXT* context, void*, uint32_t, bool) {
  ++trappedStores;
  reinterpret_cast<CONTEXT*>(context)->Rip += 2;
  return true;
}

void BenchPrologue() {
  constexpr uint32_t kCalls = 2000000;
  const uint32_t arguments[2] = {1, 2};
  uint32_t sum = 0;
  LARGE_INTEGER start, end;
  // Warm up, then time: each call enters two translated functions (the cdecl caller and the
  // stdcall adder it calls directly), so two prologues with their three safe-point tests.
  for (uint32_t i = 0; i < 10000; ++i) {
    sum += guest_CallWithArgs(kvtest::kGuestStackTop, kFixtureCallAddCdecl, 0, 2, arguments);
  }
  QueryPerformanceCounter(&start);
  for (uint32_t i = 0; i < kCalls; ++i) {
    sum += guest_CallWithArgs(kvtest::kGuestStackTop, kFixtureCallAddCdecl, 0, 2, arguments);
  }
  QueryPerformanceCounter(&end);
  const double ns = Seconds(start, end) * 1e9 / kCalls;
  std::printf("prologue chain: %.2f ns per host-to-guest call of 2 functions (%.2f ns per entry), "
              "nothing pending (checksum %u)\n",
              ns, ns / 2, sum);

  // The same entries with the function itself called directly (no table lookup).
  QueryPerformanceCounter(&start);
  for (uint32_t i = 0; i < kCalls; ++i) {
    guest_Context.esp = kvtest::kGuestStackTop;
    guest_Push(2);
    guest_Push(1);
    guest_Push(0);
    sub_00011000();
    sum += guest_Context.eax;
  }
  QueryPerformanceCounter(&end);
  std::printf("direct call of one fixture function: %.2f ns per call (checksum %u)\n",
              Seconds(start, end) * 1e9 / kCalls, sum);
}

void BenchTrappedStore() {
  uint8_t* code = static_cast<uint8_t*>(
      VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE));
  const uint8_t store[] = {0x89, 0x11, 0xC3};  // mov [rcx], edx; ret
  std::memcpy(code, store, sizeof store);
  FlushInstructionCache(GetCurrentProcess(), code, 4096);
  auto routine = reinterpret_cast<void (*)(void*, uint32_t)>(code);

  host_InstallCrashHandler();
  GuestFaultOwners owners{};
  owners.nv2aHandleMmioFault = &CountingOwner;
  host_SetFaultOwners(owners);
  void* target = guest_HostAddress(0xFD000400);
  constexpr uint32_t kStores = 20000;
  for (uint32_t i = 0; i < 200; ++i) routine(target, i);
  LARGE_INTEGER start, end;
  QueryPerformanceCounter(&start);
  for (uint32_t i = 0; i < kStores; ++i) routine(target, i);
  QueryPerformanceCounter(&end);
  std::printf("trapped store round trip: %.2f us per store through the exception handler "
              "(%llu stores trapped)\n",
              Seconds(start, end) * 1e6 / kStores, static_cast<unsigned long long>(trappedStores));
  host_SetFaultOwners(GuestFaultOwners{});
  host_RemoveCrashHandler();
  VirtualFree(code, 0, MEM_RELEASE);
}

}  // namespace

// The crash report's call-history dump calls the hooks' front-end probe dump; the bench never
// crashes, so an empty one stands in while no hooks library exists.
void hook_FrontendPostLuaDump() {}

int main() {
  kvtest::GuestMemory memory;
  if (!memory.Ready()) {
    std::printf("guest memory unavailable\n");
    return 1;
  }
  BenchPrologue();
  BenchTrappedStore();
  return 0;
}

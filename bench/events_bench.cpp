// Figures of the safe points and the exception handler: the host-to-guest call path through
// the function table, a direct call of one fixture function with and without its prologue (the
// difference is the prologue's cost, printed last beside the prologue alone in a loop), and one
// round trip through the vectored exception handler for a trapped store into the GPU register
// window.
#include <windows.h>
#if defined(_MSC_VER)
#include <intrin.h>
#endif

#include <cstdio>
#include <cstring>

#include "runtime/core/core.h"
#include "runtime/core/prologue.h"
#include "tests/fixtures/guest_memory.h"
#include "tests/fixtures/module/fixture_module.h"

namespace {

double Seconds(LARGE_INTEGER start, LARGE_INTEGER end) {
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  return static_cast<double>(end.QuadPart - start.QuadPart) /
         static_cast<double>(frequency.QuadPart);
}

uint64_t trappedStores = 0;

// Keeps the compiler from merging or hoisting guest-state accesses across loop iterations, so
// each iteration pays for its prologue as a translated function entry does.
#if defined(_MSC_VER)
#define KV_BENCH_BARRIER() _ReadWriteBarrier()
#define KV_BENCH_NOINLINE __declspec(noinline)
#else
#define KV_BENCH_BARRIER() __asm__ __volatile__("" ::: "memory")
#define KV_BENCH_NOINLINE __attribute__((noinline))
#endif

// The fixture stdcall adder (guest 0x11000) without its prologue: the same body and release,
// and a real call as the fixture function in the module library is.
KV_BENCH_NOINLINE void AdderWithoutPrologue() {
  guest_Context.eax = guest_StackU32(4) + guest_StackU32(8);
  guest_Return(8);
}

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
  std::printf(
      "host-to-guest call path: %.2f ns per call of 2 functions through the function table "
      "(%.2f ns per entry; lookup, pushes and stack restore included, not the prologue's cost), "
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
    KV_BENCH_BARRIER();
  }
  QueryPerformanceCounter(&end);
  const double withPrologue = Seconds(start, end) * 1e9 / kCalls;
  std::printf("direct call of one fixture function: %.2f ns per call (checksum %u)\n", withPrologue,
              sum);

  // The same call path with the body alone: the difference is the prologue's share.
  QueryPerformanceCounter(&start);
  for (uint32_t i = 0; i < kCalls; ++i) {
    guest_Context.esp = kvtest::kGuestStackTop;
    guest_Push(2);
    guest_Push(1);
    guest_Push(0);
    AdderWithoutPrologue();
    sum += guest_Context.eax;
    KV_BENCH_BARRIER();
  }
  QueryPerformanceCounter(&end);
  const double withoutPrologue = Seconds(start, end) * 1e9 / kCalls;
  std::printf(
      "the same call without the prologue: %.2f ns per call (checksum %u); "
      "prologue share %.2f ns\n",
      withoutPrologue, sum, withPrologue - withoutPrologue);

  // The prologue alone: three safe-point tests, the current-function store, four watch flags,
  // the entry counter and the entry-trace test, nothing pending and every switch off.
  constexpr uint32_t kEntries = 20000000;
  QueryPerformanceCounter(&start);
  for (uint32_t i = 0; i < kEntries; ++i) {
    guest_Prologue<kFixtureAddStdcall>();
    KV_BENCH_BARRIER();
  }
  QueryPerformanceCounter(&end);
  const double alone = Seconds(start, end) * 1e9 / kEntries;
  std::printf("prologue alone: %.2f ns per entry, nothing pending\n", alone);
  std::printf(
      "prologue's cost: %.2f ns per entry (the share of a direct call; %.2f ns alone in a loop)\n",
      withPrologue - withoutPrologue, alone);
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
  std::printf(
      "trapped store round trip: %.2f us per store through the exception handler "
      "(%llu stores trapped)\n",
      Seconds(start, end) * 1e6 / kStores, static_cast<unsigned long long>(trappedStores));
  host_SetFaultOwners(GuestFaultOwners{});
  host_RemoveCrashHandler();
  VirtualFree(code, 0, MEM_RELEASE);
}

}  // namespace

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

// Nanoseconds of the hooks' hot paths: the translated prologue with every hook flag off against a
// function without one, a cached switch read (pointer-keyed cache and a hook's kept answer), a
// guest call through the hooks' helper, the player finder's hit, full scan and limited miss, and
// the movie, audio and voice hooks with no switch set. Prints one line per figure beside its
// yardstick.
#include "bench/bench_clock.h"
#include "runtime/core/prologue.h"
#include "runtime/hooks/hooks_internal.h"

#include <windows.h>
#include "tests/fixtures/guest_memory.h"
#include "tests/fixtures/module/fixture_module.h"

#include <cstdint>
#include <cstdio>

namespace {

using kvbench::Now;

constexpr uint32_t kStack = 0x200000;
constexpr uint32_t kCalls = 20'000'000;

#ifdef _MSC_VER
#define KV_BENCH_NOINLINE __declspec(noinline)
#else
#define KV_BENCH_NOINLINE __attribute__((noinline))
#endif

// The same body with and without the prologue; kept out of line so both pay one call.
KV_BENCH_NOINLINE void WithPrologue() {
  guest_Prologue<0x11000>();
  guest_Context.eax = guest_StackU32(4) + 1;
  guest_Return(4);
}
KV_BENCH_NOINLINE void WithoutPrologue() {
  guest_Context.eax = guest_StackU32(4) + 1;
  guest_Return(4);
}

double NsPerCall(void (*function)(), uint32_t calls) {
  const double start = Now();
  for (uint32_t i = 0; i < calls; ++i) {
    guest_Push(i);
    guest_Push(0);
    function();
  }
  return (Now() - start) / calls * 1e9;
}

KV_BENCH_NOINLINE uint32_t EmptyCall(uint32_t value) {
  return value + 1;
}

// The low-level check's work on host memory: one scan of {handle, wrapper} pairs.
KV_BENCH_NOINLINE uint32_t ScanPairs(const uint32_t* pairs, uint32_t count, uint32_t handle) {
  for (uint32_t i = 0; i < count; ++i) {
    if (pairs[2 * i] == handle) return 1;
  }
  return 0;
}

uint64_t benchNowMs = 1'000'000;
uint64_t BenchClock() {
  return benchNowMs;
}

}  // namespace

int main() {
  kvtest::GuestMemory memory;
  if (!memory.Ready()) {
    std::printf("guest memory unavailable\n");
    return 1;
  }
  guest_Context.esp = kStack;
  NsPerCall(&WithPrologue, kCalls / 10);  // warm-up
  const double with = NsPerCall(&WithPrologue, kCalls);
  const double without = NsPerCall(&WithoutPrologue, kCalls);
  std::printf("prologue, hook flags off: %.2f ns per call (no prologue: %.2f ns)\n", with, without);

  static const char kSwitch[] = "KESTRION_TRACE_HOOKS_BENCH";
  uint64_t seen = 0;
  double start = Now();
  for (uint32_t i = 0; i < kCalls; ++i) seen += host_EnvSwitch(kSwitch) != nullptr;
  const double cached = (Now() - start) / kCalls * 1e9;
  HookSwitchAnswer answer = -1;
  start = Now();
  for (uint32_t i = 0; i < kCalls; ++i) seen += hook_SwitchPresent(kSwitch, &answer);
  const double kept = (Now() - start) / kCalls * 1e9;
  std::printf("cached switch: %.2f ns per read (kept answer: %.2f ns) [%llu]\n", cached, kept,
              static_cast<unsigned long long>(seen));

  const uint32_t arguments[] = {20, 22};
  const HookGuestCall call{kFixtureAddStdcall, 0, arguments, 2, HookScratch::Small, nullptr, 0};
  HookGuestResult result{};
  constexpr uint32_t kGuestCalls = 2'000'000;
  uint64_t sum = 0;
  start = Now();
  for (uint32_t i = 0; i < kGuestCalls; ++i) {
    hook_CallGuest(call, &result);
    sum += result.eax;
  }
  std::printf("guest call (save, 2 pushes, table lookup, call, restore): %.1f ns [%llu]\n",
              (Now() - start) / kGuestCalls * 1e9, static_cast<unsigned long long>(sum));

  hook_SetClock(&BenchClock);
  memory.WriteU32(0x3000000, kPlayerClassWord);
  hook_PlayerObjectFind();
  start = Now();
  for (uint32_t i = 0; i < kCalls; ++i) sum += hook_PlayerObjectFind();
  std::printf("player finder hit: %.2f ns [%llu]\n", (Now() - start) / kCalls * 1e9,
              static_cast<unsigned long long>(sum));

  memory.WriteU32(0x3000000, 0);
  constexpr uint32_t kScans = 40;
  start = Now();
  for (uint32_t i = 0; i < kScans; ++i) {
    benchNowMs += 250;  // every call may scan again
    sum += hook_PlayerObjectFind();
  }
  std::printf("player finder scan of 56 MiB (miss): %.0f ns\n", (Now() - start) / kScans * 1e9);
  start = Now();
  for (uint32_t i = 0; i < kCalls; ++i) sum += hook_PlayerObjectFind();
  std::printf("player finder limited miss (within 250 ms of a scan): %.2f ns [%llu]\n",
              (Now() - start) / kCalls * 1e9, static_cast<unsigned long long>(sum));
  hook_SetClock(nullptr);

  // The movie, audio and voice hooks with no switch set.
  constexpr uint32_t kMovie = 0x500000;
  memory.WriteU32(kMovie + 36, 2);
  for (uint32_t i = 0; i < 2; ++i) {
    const uint32_t stream = 0x510000 + 0x100 * i;
    memory.WriteU32(kMovie + 4 + 4 * i, stream);
    memory.WriteU32(stream + 20, stream + 0x80);
    memory.WriteU32(stream + 0x80 + 28, static_cast<uint32_t>(-300));
  }
  *memory.At(kMovie + 20) = 1;
  const float level = -300.0f;
  memory.Write(0x842130, &level, 4);
  constexpr uint32_t kHookCalls = 5'000'000;
  start = Now();
  for (uint32_t i = 0; i < kHookCalls; ++i) hook_RetailMovie(6, kMovie, 0x520000, i & 1, 0);
  const double movie = (Now() - start) / kHookCalls * 1e9;
  start = Now();
  for (uint32_t i = 0; i < kHookCalls; ++i) seen += host_EnvSwitch(kSwitch) != nullptr;
  std::printf("hook_RetailMovie poll, no switch: %.2f ns (one cached switch read: %.2f ns)\n",
              movie, (Now() - start) / kHookCalls * 1e9);

  start = Now();
  for (uint32_t i = 0; i < kHookCalls; ++i) hook_FmvVolume(kMovie);
  const double atLevel = (Now() - start) / kHookCalls * 1e9;
  memory.WriteU32(0x510000 + 0x80 + 28, 0);
  constexpr uint32_t kVolumeCalls = 1'000'000;
  start = Now();
  for (uint32_t i = 0; i < kVolumeCalls; ++i) {
    memory.WriteU32(0x510000 + 0x80 + 28, 0);  // the routine stand-in never reaches the level
    hook_FmvVolume(kMovie);
  }
  std::printf(
      "hook_FmvVolume, 2 streams at level: %.2f ns (one stream set through the guest "
      "routine: %.1f ns)\n",
      atLevel, (Now() - start) / kVolumeCalls * 1e9);

  uint32_t pairs[256] = {};
  for (uint32_t i = 0; i < 128; ++i) {
    pairs[2 * i] = 0x1000 + i;
    memory.WriteU32(0x8657EC + 8 * i, pairs[2 * i]);
  }
  memory.WriteU32(0x863B68, 128);
  start = Now();
  for (uint32_t i = 0; i < kHookCalls; ++i) sum += hook_XactLowLevelCheck(0x9000 + (i & 255));
  const double lowLevel = (Now() - start) / kHookCalls * 1e9;
  start = Now();
  for (uint32_t i = 0; i < kHookCalls; ++i) sum += ScanPairs(pairs, 128, 0x9000 + (i & 255));
  std::printf(
      "hook_XactLowLevelCheck miss over 128 sources: %.1f ns (the same scan of host "
      "memory: %.1f ns) [%llu]\n",
      lowLevel, (Now() - start) / kHookCalls * 1e9, static_cast<unsigned long long>(sum));

  const uint32_t device = 0x600000;
  memory.WriteU32(0x299378, device);
  start = Now();
  for (uint32_t i = 0; i < kHookCalls; ++i) sum += hook_DsoundClockPace(device, 0);
  const double clock = (Now() - start) / kHookCalls * 1e9;
  start = Now();
  for (uint32_t i = 0; i < kHookCalls; ++i) sum += GetTickCount64();
  std::printf("hook_DsoundClockPace: %.2f ns (GetTickCount64 alone: %.2f ns) [%llu]\n", clock,
              (Now() - start) / kHookCalls * 1e9, static_cast<unsigned long long>(sum));

  start = Now();
  for (uint32_t i = 0; i < kCalls; ++i) hook_XmvFunctionCount(0x255620 + 16 * (i & 63));
  const double count = (Now() - start) / kCalls * 1e9;
  start = Now();
  for (uint32_t i = 0; i < kCalls; ++i) sum += EmptyCall(i);
  std::printf("hook_XmvFunctionCount, no switch: %.2f ns (an empty out-of-line call: %.2f ns)\n",
              count, (Now() - start) / kCalls * 1e9);

  start = Now();
  for (uint32_t i = 0; i < kCalls; ++i) hook_VoiceFallbackDispatch(hook_VoiceFallbackEnter(), 1);
  const double voice = (Now() - start) / kCalls * 1e9;
  start = Now();
  for (uint32_t i = 0; i < kCalls; ++i) sum += EmptyCall(EmptyCall(i));
  std::printf(
      "voice fallback enter and dispatch, empty queue: %.2f ns (two empty out-of-line "
      "calls: %.2f ns) [%llu]\n",
      voice, (Now() - start) / kCalls * 1e9, static_cast<unsigned long long>(sum));
  return 0;
}

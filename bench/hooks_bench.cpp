// Nanoseconds of the hooks' hot paths: the translated prologue with every hook flag off against a
// function without one, a cached switch read (pointer-keyed cache and a hook's kept answer), a
// guest call through the hooks' helper, the player finder's hit, full scan and limited miss; the
// per-frame service point with nothing to do, a Lua protected call's host half and a long jump
// over three protected calls. Prints one line per figure.
#include "bench/bench_clock.h"
#include "runtime/core/prologue.h"
#include "runtime/hooks/hooks_internal.h"
#include "tests/fixtures/guest_memory.h"
#include "tests/fixtures/module/fixture_module.h"
#include "runtime/plugins/plugins.h"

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

  // ---- The per-frame service point and Lua protected calls ----
  guest_Context.esp = kStack;
  constexpr uint32_t kFrames = 2'000'000;
  start = Now();
  for (uint32_t i = 0; i < kFrames; ++i) hook_InputUpdateFrame(0);
  const double frame = (Now() - start) / kFrames * 1e9;
  HookSwitchAnswer frameSwitch = -1;
  start = Now();
  for (uint32_t i = 0; i < kFrames; ++i) {
    if (!plugin_HostFrame()) plugin_ShowError();
    hook_PermadeathResetToShell();
    hook_DevMissionCommandRun();
    seen += hook_SwitchPresent("KESTRION_TRACE_INPUT", &frameSwitch);
  }
  const double services = (Now() - start) / kFrames * 1e9;
  std::printf("input update frame, nothing to do: %.1f ns per frame (its three services and switch "
              "called in a row: %.1f ns)\n",
              frame, services);

  constexpr uint32_t kLuaState = 0x300000;
  constexpr uint32_t kPlan = 0x301000;
  constexpr uint32_t kProtectedCalls = 1'000'000;
  memory.WriteU32(kLuaState + 88, 0);
  start = Now();
  for (uint32_t i = 0; i < kProtectedCalls; ++i) {
    guest_Push(i);
    guest_Push(kFixtureCallAddCdecl);
    guest_Push(kLuaState);
    guest_DirectCall(&sub_001DE970);
    guest_Context.esp += 12;
  }
  const double protectedCall = (Now() - start) / kProtectedCalls * 1e9;
  start = Now();
  for (uint32_t i = 0; i < kProtectedCalls; ++i) {
    const uint32_t espBeforeCall = guest_Context.esp;
    guest_Push(i);
    guest_Push(kLuaState);
    guest_Push(0);
    guest_IndirectCall(kFixtureCallAddCdecl, espBeforeCall, "sub_001DE970", 1);
    guest_Context.esp = espBeforeCall;
  }
  const double unprotected = (Now() - start) / kProtectedCalls * 1e9;
  std::printf("protected call (push, host setjmp, pop): %.1f ns per call (the same call "
              "unprotected: %.1f ns)\n",
              protectedCall, unprotected);

  FixtureLuaJumpPlan* plan = memory.At<FixtureLuaJumpPlan>(kPlan);
  constexpr uint32_t kRuns = 200'000;
  double runs[2];
  for (uint32_t target : {1u, 0u}) {  // 1: the innermost jumps to the outermost; 0: all return
    start = Now();
    for (uint32_t i = 0; i < kRuns; ++i) {
      *plan = FixtureLuaJumpPlan{};
      plan->levels = 3;
      plan->targetLevel = target;
      plan->status = 2;
      plan->stray = 0x302000;
      sum += fixture_LuaProtectedCall(kLuaState, kPlan);
    }
    runs[target] = (Now() - start) / kRuns * 1e9;
  }
  std::printf("long jump over three frames (three nested protected calls, an error to the "
              "outermost): %.1f ns per run (the same calls returning normally: %.1f ns) [%llu]\n",
              runs[1], runs[0], static_cast<unsigned long long>(sum + seen));
  return 0;
}

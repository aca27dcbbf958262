// Nanoseconds of the hooks' hot paths: the translated prologue with every hook flag off against a
// function without one, a cached switch read (pointer-keyed cache and a hook's kept answer), a
// guest call through the hooks' helper, the player finder's hit, full scan and limited miss, and
// the watch, list, scene and physics guards. Prints one line per figure.
#include "bench/bench_clock.h"
#include "runtime/core/prologue.h"
#include "runtime/hooks/hooks_internal.h"
#include "tests/fixtures/guest_memory.h"
#include "tests/fixtures/module/fixture_module.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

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

// Yardsticks of the hook figures below: out-of-line calls with the hooks' arguments that only
// hand one back, so a figure and its yardstick differ by the hook's own work. GCC would otherwise
// see through them (a pure call with loop-invariant arguments leaves the loop).
#if defined(__GNUC__) && !defined(__clang__)
#define KV_BENCH_OPAQUE __attribute__((noipa))
#else
#define KV_BENCH_OPAQUE KV_BENCH_NOINLINE
#endif
KV_BENCH_OPAQUE uint32_t PassTwo(uint32_t, uint32_t value) {
  return value;
}
KV_BENCH_OPAQUE uint32_t PassThree(uint32_t, uint32_t, uint32_t value) {
  return value;
}
KV_BENCH_OPAQUE uint32_t PassFour(uint32_t, uint32_t, uint32_t, uint32_t value) {
  return value;
}
KV_BENCH_OPAQUE void PassNone() {
  guest_Context.eax += 1;
}

// ns per call of `calls` calls of f(i), the sum of its results kept in *sink.
template <typename F>
double NsPer(uint32_t calls, uint64_t* sink, F f) {
  const double start = Now();
  for (uint32_t i = 0; i < calls; ++i) *sink += f(i);
  return (Now() - start) / calls * 1e9;
}

uint64_t benchNowMs = 1'000'000;

// The yardstick of the per-call guards: an out-of-line call that hands its argument back.
KV_BENCH_NOINLINE uint32_t PassThrough(uint32_t value) {
  return value;
}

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

  // ---- Actor, AI, cargo-seat and developer command hooks (their default paths) ----
  const uint32_t actor = 0x900000, ai = 0x901000, seat = 0x902000, rider = 0x903000;
  memory.WriteU32(actor, 0x2E0000);
  memory.WriteU32(ai, 0x2E0400);
  memory.WriteU32(seat, 0x904000);  // seat group -> vehicle of another model
  memory.WriteU32(0x904000, 0x905000);
  memory.WriteU32(0x905000 + 88, 0x11111111);
  memory.WriteU32(seat + 276, 2);
  const auto both = [&](const char* what, double figure, double yardstick) {
    std::printf("%s: %.2f ns per call (out-of-line pass-through: %.2f ns)\n", what, figure,
                yardstick);
  };
  both("actor count clamp, count 40",
       NsPer(kCalls, &sum,
             [](uint32_t i) { return hook_ActorQueryCountClamp(0x1707A8, 40 + (i & 1)); }),
       NsPer(kCalls, &sum, [](uint32_t i) { return PassTwo(0x1707A8, 40 + (i & 1)); }));
  both("actor filter, valid actor",
       NsPer(kCalls, &sum, [&](uint32_t i) { return hook_ActorQueryFilter(i & 127, 0, actor); }),
       NsPer(kCalls, &sum, [&](uint32_t i) { return PassThree(i & 127, 0, actor); }));
  both("AI entry guard",
       NsPer(kCalls, &sum, [&](uint32_t i) { return hook_AiVtableRepair(0x6B150, ai, i & 1); }),
       NsPer(kCalls, &sum, [&](uint32_t i) { return PassThree(0x6B150, ai, i & 1); }));
  both("AI exit guard, snapshots off",
       NsPer(kCalls, &sum,
             [&](uint32_t i) { return hook_AiStimulusSnapshot(1, ai, 0x2E0400, i & 3); }),
       NsPer(kCalls, &sum, [&](uint32_t i) { return PassFour(1, ai, 0x2E0400, i & 3); }));
  both("cargo animation select, another model's seat",
       NsPer(kCalls, &sum, [&](uint32_t i) { return hook_CargoSeatAnimSelect(seat, i & 1); }),
       NsPer(kCalls, &sum, [&](uint32_t i) { return PassTwo(seat, i & 1); }));
  both("cargo boarding type, another model's seat",
       NsPer(kCalls, &sum,
             [&](uint32_t i) { return hook_CargoBoardingType(seat, rider, 3 + (i & 1)); }),
       NsPer(kCalls, &sum, [&](uint32_t i) { return PassThree(seat, rider, 3 + (i & 1)); }));
  both("untargetable check, no flags",
       NsPer(kCalls, &sum,
             [&](uint32_t i) { return hook_DevUntargetableCheck(ai, rider + (i & 1)); }),
       NsPer(kCalls, &sum, [&](uint32_t i) { return PassTwo(ai, rider + (i & 1)); }));
  both("developer commands frame, no request",
       NsPer(kCalls / 10, &sum,
             [](uint32_t) {
               hook_DevCommandsFrame();
               return 0u;
             }),
       NsPer(kCalls / 10, &sum, [](uint32_t) {
         PassNone();
         return 0u;
       }));
  std::printf("[%llu]\n", static_cast<unsigned long long>(sum));
  // ---- The watch, list, scene and physics guards ----
  // Per entry: the translated prologue with one watch armed, beside the prologue with every flag
  // off. Per call: each always-on guard on its sound path, beside an out-of-line pass-through.
  {
    _putenv_s("KESTRION_WATCH_GUEST_DWORD", "600000");
    _putenv_s("KESTRION_COLLISION_POLL_WATCH", "1");
    _putenv_s("KESTRION_TRACE_TARGET_MANAGER", "1");
    constexpr uint32_t kEntries = 2'000'000;
    const double flagsOff = NsPerCall(&WithPrologue, kEntries);

    guest_Context.entryTraceSwitch = 1;
    const double guestWatch = NsPerCall(&WithPrologue, kEntries);
    guest_Context.entryTraceSwitch = 0;
    std::printf("entry trace with the guest watch: %.2f ns per entry (flags off: %.2f ns)\n",
                guestWatch, flagsOff);

    for (uint32_t i = 0; i < 4096; ++i) {
      const uint32_t agent = 0x1000000 + 0x40 * i;
      memory.WriteU32(agent, 0x2F30F4);
      memory.WriteU32(agent + 32, agent + 8);
      hook_CollisionWriteSlotWatch(9, agent, agent + 8);
    }
    guest_EntryWatchArmed.collisionPoll = 1;
    const double poll = NsPerCall(&WithPrologue, kEntries);
    guest_EntryWatchArmed.collisionPoll = 0;
    std::printf("collision poll of 4096 slots: %.2f ns per entry (flags off: %.2f ns)\n", poll,
                flagsOff);

    for (uint32_t i = 0; i < 64; ++i) {
      const uint32_t target = 0x1200000 + 0x100 * i;
      memory.WriteU32(target + 4, target + 0x84);
      memory.WriteU32(target + 8, target + 0xC4);
      memory.WriteU32(target + 12, target);
      memory.WriteU32(target + 16, 0x1300000);
      memory.WriteU32(target + 0x88, target + 4);
      memory.WriteU32(target + 0xC4, target + 4);
      hook_TargetListArm(1, 0x1300000, target);
    }
    const double targets = NsPerCall(&WithPrologue, kEntries);
    guest_EntryWatchArmed.targetList = 0;
    std::printf("target-list watch of 64 targets: %.2f ns per entry (flags off: %.2f ns)\n",
                targets, flagsOff);

    memory.WriteU32(0x30DC94, 0x1400000);
    for (uint32_t i = 0; i < 1000; ++i) {
      const uint32_t node = 0x1400000 + 16 * i;
      memory.WriteU32(node, node + 16);
      memory.WriteU32(node + 8, i + 1 < 1000 ? 0x1500000 : 0);
    }
    guest_EntryWatchArmed.particleList = 1;
    const double particles = NsPerCall(&WithPrologue, kEntries);
    guest_EntryWatchArmed.particleList = 0;
    std::printf("particle watch of 1000 nodes (walks every 16th entry): %.2f ns per entry "
                "(flags off: %.2f ns)\n",
                particles, flagsOff);

    constexpr uint32_t kGuards = 5'000'000;
    const uint32_t agent = 0x1000000;
    memory.WriteU32(0x1600000, 0x1600010);  // a two-node ring for the cursor guard
    memory.WriteU32(0x1600004, 0x1600010);
    memory.WriteU32(0x1600010, 0x1600000);
    memory.WriteU32(0x1600014, 0x1600000);
    memory.WriteU32(0x1700000, 0x2C0000);  // a scene item
    memory.WriteU32(0x1800000 + 132, 0);    // a sane entity: empty arrays
    const double baseline = NsPer(kGuards, &sum, [](uint32_t i) { return PassThrough(i); });
    const double reject = NsPer(kGuards, &sum, [agent](uint32_t) {
      return hook_CollisionDispatchReject(agent, agent + 8);
    });
    const double cursor =
        NsPer(kGuards, &sum, [](uint32_t) { return hook_NotificationCursorGuard(0x1600000); });
    const double spore =
        NsPer(kGuards, &sum, [](uint32_t) { return hook_SporePpdGuard(0x1EC900, 0, 0x1900000, 1); });
    const double callbacks = NsPer(kGuards, &sum, [](uint32_t) {
      return hook_HavokCallbackListTrace(0x1A00000, 0x1B00000, 16, 0, 0x8BFF00);
    });
    const double filter = NsPer(kGuards, &sum, [](uint32_t i) {
      return hook_RedsceneItemFilter(0x1C00000, i, 0x1700000, i);
    });
    const double removal = NsPer(kGuards, &sum, [](uint32_t) {
      hook_HavokEntityRemovalWatch(0, 0x1800000, 0x1D00000, 0x8BFF00);
      return 0u;
    });
    std::printf("dispatch reject: %.2f ns per call (pass-through call: %.2f ns)\n", reject,
                baseline);
    std::printf("notification cursor guard: %.2f ns per call (pass-through call: %.2f ns)\n",
                cursor, baseline);
    std::printf("spore guard: %.2f ns per call (pass-through call: %.2f ns)\n", spore, baseline);
    std::printf("callback-list guard, 16 entries: %.2f ns per call (pass-through call: %.2f ns)\n",
                callbacks, baseline);
    std::printf("scene item filter: %.2f ns per call (pass-through call: %.2f ns)\n", filter,
                baseline);
    std::printf("entity-removal watch: %.2f ns per call (pass-through call: %.2f ns) [%llu]\n",
                removal, baseline, static_cast<unsigned long long>(sum));
  }
  return 0;
}

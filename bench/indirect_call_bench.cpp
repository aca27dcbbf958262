// Nanoseconds per indirect call of translated code through the three resolution stages, on a
// synthetic function table of the game's size (14,083 rows from 0x11000 to 0x2DBC98), against a
// direct call of the same callee. Calls that resolve nowhere are timed while their reports are
// still being handed out and after the 256 reports are used up (each such target is reported
// once on standard error). Prints one line per figure.
#include "bench/bench_clock.h"
#include "runtime/core/core.h"
#include "runtime/core/override_rows.h"
#include "runtime/core/prologue.h"
#include "tests/fixtures/guest_memory.h"

#include <cstdint>
#include <cstdio>
#include <vector>

#include <windows.h>

namespace {

using kvbench::Now;

constexpr uint32_t kRows = 14083;
constexpr uint32_t kFirstAddress = 0x11000;
constexpr uint32_t kLastAddress = 0x2DBC98;
constexpr uint32_t kStack = 0x200000;
constexpr uint32_t kCalls = 20'000'000;
constexpr uint32_t kTargetMask = 4095;  // 4096 pre-drawn targets, taken in turn

GuestFunctionRow benchRows[kRows];

// A translated function's shape: prologue, one stdcall argument, EAX = argument + 1, ret 4.
void BenchCallee() {
  guest_Prologue<kFirstAddress>();
  guest_Context.eax = guest_StackU32(4) + 1;
  guest_Return(4);
}

uint32_t RowAddress(uint32_t row) {
  // Uneven gaps, ascending, ending exactly at the last address.
  if (row + 1 == kRows) return kLastAddress;
  return kFirstAddress + row * 0xCB + (row % 7) * 3;
}

void BuildTable() {
  for (uint32_t row = 0; row < kRows; ++row) benchRows[row] = {RowAddress(row), 0, &BenchCallee};
}

// Deterministic pseudo-random sequence (xorshift).
uint32_t NextRandom(uint32_t* state) {
  uint32_t x = *state;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  *state = x;
  return x;
}

volatile uint32_t sink;

template <typename Body>
double NanosecondsPerCall(Body body) {
  const double start = Now();
  for (uint32_t i = 0; i < kCalls; ++i) body(i);
  const double elapsed = Now() - start;
  sink = guest_Context.eax;
  return elapsed * 1e9 / kCalls;
}

void Report(const char* what, double nanoseconds) {
  std::printf("%-58s %7.2f ns\n", what, nanoseconds);
}

}  // namespace

// The benchmark's translated module: the synthetic table.
const GuestFunctionTableRows GuestFunctionTable{benchRows, kRows};

// The kernel bridge is not linked: its dispatcher stands for a bridge without arguments, and the
// executable loader's thunk-table registration (reached through the core's heap code) is unused.
void xbox_KernelCallDispatch() {
  guest_Context.esp += 4;
  guest_Context.eax = static_cast<uint32_t>(xbox_KernelCurrentSlot);
}
void xbox_RegisterThunkTable(uint32_t, uint32_t) {}

int main() {
  kvtest::GuestMemory memory;
  if (!memory.Ready()) {
    std::fprintf(stderr, "could not reserve the guest window\n");
    return 1;
  }
  BuildTable();

  std::vector<uint32_t> tableTargets(kTargetMask + 1);
  std::vector<uint32_t> thunkTargets(kTargetMask + 1);
  std::vector<uint32_t> missTargets(kTargetMask + 1);
  uint32_t random = 0x2545F491;
  for (uint32_t i = 0; i <= kTargetMask; ++i) {
    tableTargets[i] = RowAddress(NextRandom(&random) % kRows);
    thunkTargets[i] = 0xFE000000 + 4 * (NextRandom(&random) % 378);
    missTargets[i] = RowAddress(NextRandom(&random) % (kRows - 1)) + 1;  // inside a function
  }
  const uint32_t* table = tableTargets.data();
  const uint32_t* thunk = thunkTargets.data();
  const uint32_t* miss = missTargets.data();

  // Every target of the table resolves to the bench callee.
  for (uint32_t row = 0; row < kRows; ++row) {
    if (guest_FunctionTableLookup(RowAddress(row)) != &BenchCallee) {
      std::fprintf(stderr, "row %u not found\n", row);
      return 1;
    }
  }

  std::printf(
      "indirect_call_bench: %u rows, %u calls per figure; every indirect figure is the same call "
      "sequence, beside a direct call of the same callee\n",
      kRows, kCalls);
  guest_Context.esp = kStack;

  const double direct = NanosecondsPerCall([](uint32_t i) {
    guest_Push(i);
    guest_DirectCall(&BenchCallee);
  });
  Report("direct call (push, return slot, prologue, body)", direct);

  const double lookup = NanosecondsPerCall([table](uint32_t i) {
    guest_Context.eax =
        reinterpret_cast<uintptr_t>(guest_FunctionTableLookup(table[i & kTargetMask])) != 0;
  });
  Report("stage 2 lookup alone, random rows", lookup);

  const double bisection = NanosecondsPerCall([table](uint32_t i) {
    guest_Context.eax = reinterpret_cast<uintptr_t>(guest_FunctionTableSearch(
                            benchRows, kRows, table[i & kTargetMask])) != 0;
  });
  Report("whole-table bisection alone, random rows (reference)", bisection);

  // Stage 1: the compiled switch over the 46 override addresses, hit in turn, and missed.
  static constexpr uint32_t kOverrideAddresses[] = {
#define KV_BENCH_OVERRIDE_ADDRESS(address, function, direct) (address),
      KV_GUEST_OVERRIDE_ROWS(KV_BENCH_OVERRIDE_ADDRESS)
#undef KV_BENCH_OVERRIDE_ADDRESS
  };
  constexpr uint32_t kOverrideCount = sizeof kOverrideAddresses / sizeof kOverrideAddresses[0];
  std::vector<uint32_t> overrideTargets(kTargetMask + 1);
  for (uint32_t i = 0; i <= kTargetMask; ++i) {
    overrideTargets[i] = kOverrideAddresses[NextRandom(&random) % kOverrideCount];
  }
  const uint32_t* overrides = overrideTargets.data();
  const double overrideHit = NanosecondsPerCall([overrides](uint32_t i) {
    guest_Context.eax =
        reinterpret_cast<uintptr_t>(guest_OverrideLookup(overrides[i & kTargetMask])) != 0;
  });
  Report("stage 1 lookup alone, random override addresses", overrideHit);
  const double overrideMiss = NanosecondsPerCall([table](uint32_t i) {
    guest_Context.eax =
        reinterpret_cast<uintptr_t>(guest_OverrideLookup(table[i & kTargetMask])) != 0;
  });
  Report("stage 1 lookup alone, random table rows (misses)", overrideMiss);

  const double resolve = NanosecondsPerCall([table](uint32_t i) {
    guest_Context.eax =
        reinterpret_cast<uintptr_t>(guest_ResolveRoutine(table[i & kTargetMask])) != 0;
  });
  Report("three-stage resolution alone, random table rows", resolve);

  const double sameTarget = NanosecondsPerCall([](uint32_t i) {
    guest_Push(i);
    guest_Push(0);
    guest_IndirectCall(0x1C0000, kStack, "sub_00011000", 1);
  });
  // Unresolved targets already reported, while reports are left: the seen-target lookup.
  constexpr uint32_t kSeenTargets = 128;
  for (uint32_t i = 0; i < kSeenTargets; ++i) {
    guest_Push(0);
    guest_IndirectCall(miss[i], kStack, "sub_00011000", 8);
  }
  const double seenMiss = NanosecondsPerCall([miss](uint32_t i) {
    guest_Push(i);
    guest_Push(0);
    guest_IndirectCall(miss[i % kSeenTargets], kStack, "sub_00011000", 8);
  });
  const double indirectTable = NanosecondsPerCall([table](uint32_t i) {
    guest_Push(i);
    guest_Push(0);
    guest_IndirectCall(table[i & kTargetMask], kStack, "sub_00011000", 2);
  });
  const double indirectRepeat = NanosecondsPerCall([](uint32_t i) {
    guest_Push(i);
    guest_Push(0);
    guest_IndirectCall(RowAddress(7000), kStack, "sub_00011000", 3);
  });
  const double indirectThunk = NanosecondsPerCall([thunk](uint32_t i) {
    guest_Push(0);
    guest_IndirectCall(thunk[i & kTargetMask], kStack, "sub_00011000", 4);
  });
  // The held-value query (0x22B150): no arguments, EAX = the held value, plain return.
  const double indirectOverride = NanosecondsPerCall([](uint32_t) {
    guest_Push(0);
    guest_IndirectCall(0x22B150, kStack, "sub_00011000", 7);
  });
  const double overrideDirect =
      NanosecondsPerCall([](uint32_t) { guest_DirectCall(&guest_OverrideGetHeldValue); });
  const double indirectMiss = NanosecondsPerCall([miss](uint32_t i) {
    guest_Push(i);
    guest_Push(0);
    guest_IndirectCall(miss[i & kTargetMask], kStack, "sub_00011000", 5);
  });
  // Every report is used up by now: a target never seen before costs what a seen one does.
  const double newEachCall = NanosecondsPerCall([](uint32_t i) {
    guest_Push(i);
    guest_Push(0);
    guest_IndirectCall(0x2DBD00 + i % 0x120000, kStack, "sub_00011000", 9);
  });
  const double indirectSkipped = NanosecondsPerCall([](uint32_t i) {
    guest_Push(i);
    guest_Push(0);
    guest_IndirectCall(0x500000 + (i & 0xFFF0), kStack, "sub_00011000", 6);
  });
  Report("indirect call, random table rows (stage 2)", indirectTable);
  Report("indirect call, one table row repeated (stage 2)", indirectRepeat);
  Report("indirect call, an override target (stage 1)", indirectOverride);
  Report("direct call of the same replacement (reference)", overrideDirect);
  Report("indirect call, random kernel slots (stage 3)", indirectThunk);
  Report("indirect call, inside a function (all stages miss)", indirectMiss);
  Report("indirect call, skipped range 0x400000..0xFDFFFFFF", indirectSkipped);
  Report("indirect call, one target that is no row, repeated", sameTarget);
  Report("indirect call, unresolved, 128 reported targets in turn", seenMiss);
  Report("indirect call, unresolved, new targets, reports used up", newEachCall);
  Report("indirect call overhead over direct, random table rows", indirectTable - direct);
  std::printf("goal: stage 2 lookup under 15 ns: %s\n", lookup < 15.0 ? "met" : "missed");
  return 0;
}

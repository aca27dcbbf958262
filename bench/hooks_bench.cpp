// Nanoseconds of the hooks' hot paths: the translated prologue with every hook flag off against a
// function without one, a cached switch read (pointer-keyed cache and a hook's kept answer), a
// guest call through the hooks' helper, and the player finder's hit, full scan and limited miss.
// Prints one line per figure.
#include "bench/bench_clock.h"
#include "runtime/core/prologue.h"
#include "runtime/hooks/hooks_internal.h"
#include "tests/fixtures/guest_memory.h"
#include "tests/fixtures/module/fixture_module.h"
#include "runtime/hooks/test_drive.h"
#include "tests/hooks/toy_world.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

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

// The test drivers: five out-of-line calls that return at once, the yardstick of the chain.
KV_BENCH_NOINLINE int32_t NoDriver(PadState* pad, uint64_t now) {
  return pad->packet == static_cast<uint32_t>(now) ? 1 : 0;
}
uint32_t EmptyChain(PadState* pad, uint64_t now) {
  if (NoDriver(pad, now) != 0) return 1;
  NoDriver(pad, now);
  NoDriver(pad, now);
  return NoDriver(pad, now) == 0 ? static_cast<uint32_t>(NoDriver(pad, now)) : 1u;
}
uint32_t DriverChain(PadState* pad, uint64_t now) {
  if (hook_TestGamepadFilePlay(pad, now) != 0) return 1;
  hook_PdaRouteTestDrive(pad, now);
  hook_AircraftRouteTestDrive(pad, now);
  return hook_GateRouteTestDrive(pad, now) == 0
             ? static_cast<uint32_t>(hook_AlliedHqTestDrive(pad, now))
             : 1u;
}

// The figures that need their switches run on a thread of their own: each thread reads a switch
// once, and the main thread has read them absent.
void DriverFiguresWithSwitches(kvtest::GuestMemory& memory, double chainNs) {
  char folder[MAX_PATH];
  GetTempPathA(MAX_PATH, folder);
  const std::string path = std::string(folder) + "kv_hooks_bench_pad.txt";
  if (std::FILE* file = std::fopen(path.c_str(), "w")) {
    for (int i = 0; i < 127; ++i) std::fputs("0 1 0 8 1 0 0 0 0 0 and more\n", file);
    std::fputs("1 1 0 8 1 0 0 0 0 0\n", file);
    std::fclose(file);
  }
  constexpr uint32_t kReads = 2000;
  uint64_t sum = 0;
  double start = Now();
  for (uint32_t i = 0; i < kReads; ++i) {
    TestGamepadCommand command{};
    sum += hook_ReadGamepadFile(path.c_str(), 0, &command) ? command.digital : 0;
  }
  const double readUs = (Now() - start) / kReads * 1e6;
  char line[192];
  start = Now();
  for (uint32_t i = 0; i < kReads; ++i) {
    if (std::FILE* file = std::fopen(path.c_str(), "r")) {
      while (std::fgets(line, sizeof line, file) != nullptr) sum += static_cast<uint8_t>(line[0]);
      std::fclose(file);
    }
  }
  const double plainUs = (Now() - start) / kReads * 1e6;
  std::remove(path.c_str());
  std::printf(
      "gamepad-file read, 128 lines with the last one taken: %.1f us (open, fgets and "
      "close alone: %.1f us) [%llu]\n",
      readUs, plainUs, static_cast<unsigned long long>(sum));

  // The gate road from its start, 33 ms a poll; its lines go to NUL.
  _putenv_s("KESTRION_TEST_AUTO_DRIVE_GATE_ROUTE", "1");
  _putenv_s("KESTRION_TEST_AUTO_DRIVE_AFTER_AIRCRAFT_DELAY_MS", "0");
  std::FILE* lines = std::freopen("NUL", "w", stderr);
  kvtest::ToyWorld world(memory);
  world.PlaceVehicle(1548.554f, 1795.0f, -1.5707964f);
  world.Board();
  TestRouteState& route = input_TestRouteState;
  route.vehicle = kvtest::ToyWorld::kVehicle;
  route.aircraftDone = 1;
  route.aircraftDoneMs = 0;
  // Each step's poll runs once untimed (it may print a line and change stage), then the same
  // poll again at the same time, timed: the driver's work on a poll that prints nothing.
  constexpr uint32_t kPolls = 2500;
  constexpr uint32_t kRepeats = 100;
  double polling = 0;
  for (uint32_t i = 0; i < kPolls; ++i) {
    const uint64_t now = 33ull * i;
    kvtest::SetTestNow(now);
    PadState pad{};
    sum += hook_GateRouteTestDrive(&pad, now);
    const double before = Now();
    for (uint32_t r = 0; r < kRepeats; ++r) {
      PadState again{};
      sum += hook_GateRouteTestDrive(&again, now) + again.analog[kPadA];
    }
    polling += Now() - before;
    world.Step(pad, 33);
  }
  if (lines != nullptr) std::freopen("CONOUT$", "w", stderr);
  std::printf(
      "gate-driver poll in the toy world (driving, no line printed): %.1f ns (driver "
      "chain, no switch: %.1f ns) [%llu]\n",
      polling / (kPolls * kRepeats) * 1e9, chainNs, static_cast<unsigned long long>(sum));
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

  // ---- Test drivers ----
  {
    PadState pad{};
    volatile uint32_t sink = 0;
    const double chain = kvbench::MedianSecondsPerCall(
                             kCalls / 4, [&](uint32_t i) { return DriverChain(&pad, i); }, sink) *
                         1e9;
    const double empty = kvbench::MedianSecondsPerCall(
                             kCalls / 4, [&](uint32_t i) { return EmptyChain(&pad, i); }, sink) *
                         1e9;
    std::printf(
        "test-driver chain per poll, no switch: %.1f ns (five empty driver calls: %.1f ns)\n",
        chain, empty);
    std::thread worker([&] { DriverFiguresWithSwitches(memory, chain); });
    worker.join();
  }
  hook_SetClock(nullptr);
  return 0;
}

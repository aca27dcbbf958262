// Nanoseconds of the hooks' hot paths: the translated prologue with every hook flag off against a
// function without one, a cached switch read (pointer-keyed cache and a hook's kept answer), a
// guest call through the hooks' helper, the player finder's hit, full scan and limited miss, the
// watch, list, scene and physics guards, the display, camera and render hooks, the per-frame
// service point with nothing to do, a Lua protected call's host half and a long jump over three
// protected calls, and the movie, audio and voice hooks with no switch set, each beside the
// yardstick the line names. Prints one line per figure.
#include "bench/bench_clock.h"
#include "runtime/core/prologue.h"
#include "runtime/hooks/hooks_internal.h"
#include "runtime/nv2a/nv2a.h"
#include "runtime/options/options.h"

#include <windows.h>
#include "tests/fixtures/guest_memory.h"
#include "tests/fixtures/module/display_routines.h"
#include "tests/fixtures/module/fixture_module.h"
#include "runtime/hooks/test_drive.h"
#include "tests/hooks/toy_world.h"
#include "runtime/plugins/plugins.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

using kvbench::Now;

// Start of the guest stack for this bench. main loads it into guest_Context.esp before the
// prologue runs, because the timed loops push guest arguments there, and loads it again before the
// Lua calls so that they begin at the same depth.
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
  // NsPerCall pushes the loop index first and a zero second, so the zero lies at esp in the place
  // of a return address and the index at esp + 4. With index 7 the result is eax = 8.
  guest_Context.eax = guest_StackU32(4) + 1;
  guest_Return(4);
}
KV_BENCH_NOINLINE void WithoutPrologue() {
  guest_Context.eax = guest_StackU32(4) + 1;
  guest_Return(4);
}

// Plays the guest caller: the argument goes on first, then a word for the return address. The
// function's guest_Return(4) has to take both off again, 8 bytes in all; otherwise 20 million
// calls would move esp by 160 MB. The pushes and the loop are inside the timed span, so a figure
// means something only beside another one taken with this same function.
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
// The other compilers get only the no-inline attribute; the loops pass arguments that change with
// the index and add up the results, which also gives those compilers a reason to keep the calls.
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
// Takes nothing and returns nothing, so it changes eax to have a visible effect; an empty body
// would leave the compiler free to drop the call and time a bare loop.
KV_BENCH_OPAQUE void PassNone() {
  guest_Context.eax += 1;
}

// ns per call of `calls` calls of f(i), the sum of its results kept in *sink.
template <typename F>
double NsPer(uint32_t calls, uint64_t* sink, F f) {
  // The loop and the addition are timed along with f, which is why a hook and its yardstick both
  // go through here with the same argument pattern. The caller has to use *sink afterwards, or the
  // work could be optimized away.
  const double start = Now();
  for (uint32_t i = 0; i < calls; ++i) *sink += f(i);
  return (Now() - start) / calls * 1e9;
}

// The yardstick of the small hooks: an out-of-line call that hands its value back.
KV_BENCH_NOINLINE float IdentityFloat(float value) {
  return value;
}

// Writes the option state directly instead of loading a settings file. The value persists: after
// the HUD figures the aspect stays at 1 for the rest of the program.
void SetAspect(int aspect) {
  options_State()->loaded = 1;
  options_State()->applied.aspectRatio = aspect;
}

// A HUD element drawn inside its scope: push, 64 vertices and 16 quads, pop.
double HudScopeNs(const kvtest::GuestMemory& memory, uint32_t rounds) {
  // Has to match the vertex start that the caller stores at 0x7AC800. The caller also fills the
  // vertices once, before the first round; a round moves only the two cursors and never rewrites
  // the vertices.
  constexpr uint32_t kBase = 0x700000;
  const double start = Now();
  for (uint32_t i = 0; i < rounds; ++i) {
    memory.WriteU32(0x7AC804, kBase);
    memory.WriteU32(0x7AC814, 0);
    hook_HudAspectPush(0x342F80);
    // Moves the cursors as drawing would between push and pop: 64 vertices of 20 bytes advance the
    // first by 1280 bytes, and 64 / 4 = 16 quads set the second. The pop can tell from the
    // difference what was drawn inside the scope. These four small writes are part of the figure.
    memory.WriteU32(0x7AC804, kBase + 20 * 64);
    memory.WriteU32(0x7AC814, 16);
    hook_HudAspectPop();
  }
  return (Now() - start) / rounds * 1e9;
}

// The display, camera and render hooks on their common paths.
void DisplayCameraRenderFigures(const kvtest::GuestMemory& memory) {
  constexpr uint32_t kSmallCalls = 5'000'000;
  double start;
  float sink = 0.0f;
  uint64_t words = 0;

  // HUD: a listed element (its scope is active at every aspect) with 64 vertices and 16 quads.
  memory.WriteU32(0x342F80, 0x500000);
  memory.WriteU32(0x342F84, 0x342F30);
  memory.WriteU32(0x500000 + 24, 0x20AB50);
  memory.WriteU32(0x7AC800, 0x700000);
  memory.WriteU32(0x7AC810, 0x710000);
  for (uint32_t v = 0; v < 64; ++v) {
    // Only the first float of each 20-byte vertex is set, giving x values from 100 to 163; the
    // other 16 bytes stay as the guest memory holds them.
    const float x = 100.0f + v;
    memory.Write(0x700000 + 20 * v, &x, 4);
  }
  constexpr uint32_t kHudRounds = 1'000'000;
  SetAspect(0);
  const double hud43 = HudScopeNs(memory, kHudRounds);
  SetAspect(1);
  const double hud169 = HudScopeNs(memory, kHudRounds);
  std::printf(
      "HUD push and pop, 64 vertices and 16 quads: %.1f ns at 16:9 (4:3, squeeze 1: %.1f ns)\n",
      hud169, hud43);

  // This figure serves as the yardstick for several lines below. Its results go into the same
  // float sum as the hooks', and that sum is printed at the end of the function so the calls stay
  // in the program.
  start = Now();
  for (uint32_t i = 0; i < kSmallCalls; ++i) sink += IdentityFloat(static_cast<float>(i));
  const double identity = (Now() - start) / kSmallCalls * 1e9;

  uint32_t flag = 0;
  start = Now();
  for (uint32_t i = 0; i < kSmallCalls; ++i) {
    sink += hook_FrameStep60Gate(0x580000, i, 1 / 120.0f, 0.5f, &flag);
  }
  const double gate = (Now() - start) / kSmallCalls * 1e9;
  start = Now();
  for (uint32_t i = 0; i < kSmallCalls; ++i) {
    sink += static_cast<float>(hook_FrameFractionCarry(0.4));
  }
  const double carry = (Now() - start) / kSmallCalls * 1e9;
  start = Now();
  for (uint32_t i = 0; i < kSmallCalls; ++i) sink += hook_TurbulenceDampingFix(1 / 60.0f);
  const double turbulence = (Now() - start) / kSmallCalls * 1e9;
  memory.WriteU32(0x590000, 0x2E70E4);
  start = Now();
  for (uint32_t i = 0; i < kSmallCalls; ++i) {
    sink += hook_TurretRollStability(0x590000, 1.0f, 0.0f, 1 / 60.0f);
  }
  const double turret = (Now() - start) / kSmallCalls * 1e9;
  std::printf("frame-rate repairs: step gate %.2f ns, fraction carry %.2f ns, turbulence %.2f ns, "
              "turret %.2f ns (out-of-line identity call: %.2f ns)\n",
              gate, carry, turbulence, turret, identity);

  // The ray guard with a count the game's buffer holds, and the direction repair.
  memory.WriteU32(0x720000 - 4, 64);
  start = Now();
  for (uint32_t i = 0; i < kSmallCalls; ++i) {
    // The mask keeps the count between 0 and 1023, so the loop stays on the path for counts that
    // fit, while the value still changes from call to call.
    words += hook_CameraRayGuard(0x720000, 0, 0, i & 1023, 0x8BFE00);
  }
  const double ray = (Now() - start) / kSmallCalls * 1e9;
  memory.WriteU32(0x730000, 0x2E6FD4);
  constexpr uint32_t kDirection = 0x740100;
  // Both directions have unit length (0.36 + 0.64 = 1 for this one) but point different ways, so
  // the repair gets two distinct, well-formed vectors to work with.
  const float raw[3] = {0.6f, 0.0f, 0.8f};
  const float noiseFree[3] = {0.0f, 0.0f, 1.0f};
  const float angles[2] = {0.1f, 0.2f};
  start = Now();
  for (uint32_t i = 0; i < kSmallCalls; ++i) {
    // The inputs are written again before each call, so a call starts from the same values
    // whatever the previous one left at kDirection. The cost of the four writes is included in the
    // figure, unlike in the identity call printed beside it.
    memory.Write(kDirection, raw, 12);
    memory.Write(kDirection + 36, noiseFree, 12);
    memory.Write(kDirection - 0x34, &angles[0], 4);
    memory.Write(kDirection - 0x18, &angles[1], 4);
    hook_CameraDirectionRepair(0x730000, kDirection);
  }
  const double direction = (Now() - start) / kSmallCalls * 1e9;
  std::printf("ray guard, count <= 1024: %.2f ns; direction repair: %.1f ns (out-of-line identity "
              "call: %.2f ns)\n",
              ray, direction, identity);

  // The hair repair over four lists of 200 plain items against a plain walk of the same links.
  FixtureDisplayRoutines routines;
  // One table of routines at 0x621000 serves all four renderers, whose first words point to it.
  // The routine addresses belong to the fixture object declared just above, which therefore has to
  // stay in scope until the hair loop is done.
  memory.WriteU32(0x621000 + 0x08, kFixtureRendererBegin);
  memory.WriteU32(0x621000 + 0x0C, kFixtureRendererDraw);
  memory.WriteU32(0x621000 + 0x10, kFixtureRendererEnd);
  memory.WriteU32(0x621000 + 0x14, kFixtureRendererEnd);
  for (uint32_t k = 0; k < 4; ++k) {
    const uint32_t renderer = 0x620000 + 0x200 * k;
    memory.WriteU32(renderer, 0x621000);
    memory.WriteU32(0x842A00 + 4 * k, renderer);
    // link is the address of the word that should point to the next item: first the list head,
    // then the field at +0x90 of the item just written. For k = 1 the head at 0x7ACF5C gets
    // 0x1040000, and the word at 0x1040090 gets 0x1040100. The items of one list span 200 * 0x100
    // = 0xC800 bytes, well inside the 0x40000 between lists, so the lists cannot overlap.
    uint32_t link = 0x7ACF58 + 4 * k;
    for (uint32_t n = 0; n < 200; ++n) {
      const uint32_t item = 0x1000000 + 0x40000 * k + 0x100 * n;
      memory.WriteU32(link, item);
      memory.WriteU32(item + 0x60, 0x622000);
      memory.WriteU32(item + 0x70, 0x623000);
      link = item + 0x90;
    }
    // Ends the list after its 200th item. The plain walk below stops only on a zero link, so
    // without this it would run on into whatever the memory holds.
    memory.WriteU32(link, 0);
  }
  constexpr uint32_t kHairCalls = 20'000;
  start = Now();
  for (uint32_t i = 0; i < kHairCalls; ++i) hook_HairOrder();
  const double hair = (Now() - start) / kHairCalls * 1e9;
  // The lower bound for the repair: the same 800 links followed with one field read per item and
  // nothing decided. The reads are summed into words so the walk is not removed.
  start = Now();
  for (uint32_t i = 0; i < kHairCalls; ++i) {
    for (uint32_t k = 0; k < 4; ++k) {
      for (uint32_t item = guest_ReadU32(0x7ACF58 + 4 * k); item != 0;
           item = guest_ReadU32(item + 0x90)) {
        words += guest_ReadU32(item + 0x60);
      }
    }
  }
  const double walk = (Now() - start) / kHairCalls * 1e9;
  std::printf("hair repair, four lists of 200 items: %.0f ns (plain walk of the links: %.0f ns)\n",
              hair, walk);

  // Texture bind and the stream-source feed with every trace off.
  start = Now();
  for (uint32_t i = 0; i < kSmallCalls; ++i) words += hook_TextureBindInvalid(0x10000, 0, 0x400000);
  const double texture = (Now() - start) / kSmallCalls * 1e9;
  // The resource's word at +4 holds the same address that the direct nv2a_SetVertexStream loop
  // passes, with the same stride of 24 and the same alternation between streams 0 and 1. The two
  // figures therefore differ by what the hook does around the stream call.
  memory.WriteU32(0x640004, 0x300000);
  start = Now();
  for (uint32_t i = 0; i < kSmallCalls; ++i) hook_D3dStreamSourceTrace(0x640000, 24, i & 1);
  const double stream = (Now() - start) / kSmallCalls * 1e9;
  start = Now();
  for (uint32_t i = 0; i < kSmallCalls; ++i) nv2a_SetVertexStream(i & 1, 0x300000, 24);
  const double direct = (Now() - start) / kSmallCalls * 1e9;
  std::printf("texture bind: %.2f ns (out-of-line identity call: %.2f ns); stream-source feed, "
              "traces off: %.2f ns (the GPU emulation's stream call alone: %.2f ns) [%g %llu]\n",
              texture, identity, stream, direct, static_cast<double>(sink),
              static_cast<unsigned long long>(words));
}

KV_BENCH_NOINLINE uint32_t EmptyCall(uint32_t value) {
  return value + 1;
}

// The low-level check's work on host memory: one scan of {handle, wrapper} pairs.
KV_BENCH_NOINLINE uint32_t ScanPairs(const uint32_t* pairs, uint32_t count, uint32_t handle) {
  // A handle that is absent costs the full count, which is the case main times. The step of two
  // skips the wrapper half of each pair, so the memory touched matches a table of 8-byte entries.
  for (uint32_t i = 0; i < count; ++i) {
    if (pairs[2 * i] == handle) return 1;
  }
  return 0;
}

// The time in milliseconds that the hooks see while BenchClock is installed. It stands still
// unless the bench moves it, which lets main decide whether the player finder may scan again.
uint64_t benchNowMs = 1'000'000;

// The yardstick of the per-call guards: an out-of-line call that hands its argument back.
KV_BENCH_NOINLINE uint32_t PassThrough(uint32_t value) {
  return value;
}

uint64_t BenchClock() {
  return benchNowMs;
}

// The test drivers: five out-of-line calls that return at once, the yardstick of the chain.
KV_BENCH_NOINLINE int32_t NoDriver(PadState* pad, uint64_t now) {
  // With a zeroed pad the comparison holds only when the low 32 bits of now are zero, so apart
  // from that poll the answer is 0 and EmptyChain goes through all five calls. Reading the pad and
  // the time keeps the calls from being treated as constant.
  return pad->packet == static_cast<uint32_t>(now) ? 1 : 0;
}
uint32_t EmptyChain(PadState* pad, uint64_t now) {
  if (NoDriver(pad, now) != 0) return 1;
  NoDriver(pad, now);
  NoDriver(pad, now);
  return NoDriver(pad, now) == 0 ? static_cast<uint32_t>(NoDriver(pad, now)) : 1u;
}
// Asks the drivers in a fixed order. A nonzero answer from the file player ends the poll at once,
// the next two run for their effect on the pad alone, and the last one is asked only if the gate
// driver answered 0. EmptyChain has the same shape, so both pay for the same branches.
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
  // GetTempPathA returns a folder that already ends in a backslash, so the file name can be
  // appended directly.
  const std::string path = std::string(folder) + "kv_hooks_bench_pad.txt";
  if (std::FILE* file = std::fopen(path.c_str(), "w")) {
    // The first 127 lines start with 0 and the last with 1; the reader is given 0 and takes only
    // the last, so each read has to parse its way through the whole file. The trailing words make
    // the earlier lines longer than the numbers they carry.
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
  // Longer than the longest line of the file (29 characters with its newline), so one fgets call
  // takes one line and the plain loop makes 128 successful reads.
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
  // Both variables have to be set before this thread's first gate-driver poll, because the answer
  // found then is kept. The delay of 0 together with the route state below lets the gate leg begin
  // at time 0.
  _putenv_s("KESTRION_TEST_AUTO_DRIVE_AFTER_AIRCRAFT_DELAY_MS", "0");
  std::FILE* lines = std::freopen("NUL", "w", stderr);
  kvtest::ToyWorld world(memory);
  world.PlaceVehicle(1548.554f, 1795.0f, -1.5707964f);
  world.Board();
  // A reference to the state the drivers share, not a copy. Marking the aircraft leg as done at
  // time 0 skips straight to the gate leg, so the polls below time that driver alone.
  TestRouteState& route = input_TestRouteState;
  route.vehicle = kvtest::ToyWorld::kVehicle;
  route.aircraftDone = 1;
  route.aircraftDoneMs = 0;
  // Each step's poll runs once untimed (it may print a line and change stage), then the same
  // poll again at the same time, timed: the driver's work on a poll that prints nothing.
  constexpr uint32_t kPolls = 2500;
  // 2500 polls of 33 ms cover 82.5 seconds of toy time, and 100 repeats of each give 250,000 timed
  // calls. Repeating also spreads the cost of the two clock reads around the inner loop over 100
  // calls.
  constexpr uint32_t kRepeats = 100;
  double polling = 0;
  for (uint32_t i = 0; i < kPolls; ++i) {
    const uint64_t now = 33ull * i;
    kvtest::SetTestNow(now);
    PadState pad{};
    sum += hook_GateRouteTestDrive(&pad, now);
    const double before = Now();
    for (uint32_t r = 0; r < kRepeats; ++r) {
      // Each repeat fills its own pad and throws it away. Only the untimed poll's pad reaches
      // world.Step, so the vehicle moves once per 33 ms however often the poll is repeated.
      PadState again{};
      sum += hook_GateRouteTestDrive(&again, now) + again.analog[kPadA];
    }
    polling += Now() - before;
    world.Step(pad, 33);
  }
  // The stream goes back to the console only after the last poll, since a driver may print on any
  // of them. The result line itself goes to stdout, which was never redirected here.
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
  // A tenth of the calls, with the result dropped, so that first-use costs such as cold caches do
  // not fall on the first figure.
  NsPerCall(&WithPrologue, kCalls / 10);  // warm-up
  const double with = NsPerCall(&WithPrologue, kCalls);
  const double without = NsPerCall(&WithoutPrologue, kCalls);
  std::printf("prologue, hook flags off: %.2f ns per call (no prologue: %.2f ns)\n", with, without);

  // The cache is keyed by pointer, so the name has to keep one address for the whole run; a static
  // array does. The movie section reads it again through the same pointer, so its yardstick is a
  // cached read too.
  static const char kSwitch[] = "KESTRION_TRACE_HOOKS_BENCH";
  uint64_t seen = 0;
  double start = Now();
  for (uint32_t i = 0; i < kCalls; ++i) seen += host_EnvSwitch(kSwitch) != nullptr;
  const double cached = (Now() - start) / kCalls * 1e9;
  // Starts at -1 and lives outside the loop, so that the first call can settle the answer and the
  // later ones find it kept. A variable inside the loop would time the first read over and over.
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
  // Finds the object once before the clock starts, so the scan is not counted and the timed loop
  // sees only hits on an object already known.
  hook_PlayerObjectFind();
  start = Now();
  for (uint32_t i = 0; i < kCalls; ++i) sum += hook_PlayerObjectFind();
  std::printf("player finder hit: %.2f ns [%llu]\n", (Now() - start) / kCalls * 1e9,
              static_cast<unsigned long long>(sum));

  // Removing the class word turns the hits into misses for the next two figures.
  memory.WriteU32(0x3000000, 0);
  constexpr uint32_t kScans = 40;
  start = Now();
  for (uint32_t i = 0; i < kScans; ++i) {
    benchNowMs += 250;  // every call may scan again
    sum += hook_PlayerObjectFind();
  }
  std::printf("player finder scan of 56 MiB (miss): %.0f ns\n", (Now() - start) / kScans * 1e9);
  // The bench clock has not moved since the last scan, so these calls all fall within its 250 ms
  // and return without scanning. This loop has to come directly after the scan loop.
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
    // The lambda captures memory and chain by reference; joining at once keeps both alive for the
    // thread and makes sure its work does not overlap with the timings that follow.
    std::thread worker([&] { DriverFiguresWithSwitches(memory, chain); });
    worker.join();
  }
  hook_SetClock(nullptr);

  // ---- Actor, AI, cargo-seat and developer command hooks (their default paths) ----
  const uint32_t actor = 0x900000, ai = 0x901000, seat = 0x902000, rider = 0x903000;
  memory.WriteU32(actor, 0x2E0000);
  memory.WriteU32(ai, 0x2E0400);
  memory.WriteU32(seat, 0x904000);  // seat group -> vehicle of another model
  memory.WriteU32(0x904000, 0x905000);
  // The path from the seat is three reads long: seat to 0x904000, from there to 0x905000, and then
  // this word at +88. Its value marks another model, so both cargo figures measure the path that
  // leaves the seat alone.
  memory.WriteU32(0x905000 + 88, 0x11111111);
  memory.WriteU32(seat + 276, 2);
  const auto both = [&](const char* what, double figure, double yardstick) {
    std::printf("%s: %.2f ns per call (out-of-line pass-through: %.2f ns)\n", what, figure,
                yardstick);
  };
  // The low bit of the index makes the count alternate between 40 and 41, and the yardstick gets
  // the same arguments. The comparisons below follow this pattern: something varies with i, so
  // neither call can be moved out of its loop.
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
  // The third argument equals the word stored at ai earlier, so the exit guard finds the object
  // unchanged and stays on its quiet path.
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
  // The hook returns nothing, while NsPer adds up results, so both lambdas return 0. A tenth of
  // the usual calls is enough here.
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
    // Set before any of the watches is armed, because a thread reads a switch once and would keep
    // the answer that it is absent.
    _putenv_s("KESTRION_WATCH_GUEST_DWORD", "600000");
    _putenv_s("KESTRION_COLLISION_POLL_WATCH", "1");
    _putenv_s("KESTRION_TRACE_TARGET_MANAGER", "1");
    constexpr uint32_t kEntries = 2'000'000;
    const double flagsOff = NsPerCall(&WithPrologue, kEntries);

    // The flag is up only around its own timed run. Clearing it afterwards matters: the prologue
    // would otherwise carry this watch into the next figures, which are compared with flagsOff.
    // The watches below are lowered in the same way.
    guest_Context.entryTraceSwitch = 1;
    const double guestWatch = NsPerCall(&WithPrologue, kEntries);
    guest_Context.entryTraceSwitch = 0;
    std::printf("entry trace with the guest watch: %.2f ns per entry (flags off: %.2f ns)\n",
                guestWatch, flagsOff);

    for (uint32_t i = 0; i < 4096; ++i) {
      const uint32_t agent = 0x1000000 + 0x40 * i;
      memory.WriteU32(agent, 0x2F30F4);
      // The word at +32 points back to agent + 8, the value registered with the watch, so the poll
      // finds each slot intact and reports nothing. For i = 2 the agent is 0x1000080 and the word
      // at 0x10000A0 holds 0x1000088.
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
      // Builds a consistent double link around the node at target + 4. Its next is target + 0x84,
      // whose back link at target + 0x88 returns to the node; its previous is target + 0xC4, whose
      // first word returns there too. The word at +16 names the same list that is passed to
      // hook_TargetListArm. A link that did not return would take the watch off its sound path.
      memory.WriteU32(target + 4, target + 0x84);
      memory.WriteU32(target + 8, target + 0xC4);
      memory.WriteU32(target + 12, target);
      memory.WriteU32(target + 16, 0x1300000);
      memory.WriteU32(target + 0x88, target + 4);
      memory.WriteU32(target + 0xC4, target + 4);
      hook_TargetListArm(1, 0x1300000, target);
    }
    // No flag is raised here by hand; the hook_TargetListArm calls above are the only arming step,
    // and the flag is cleared after the run like the others.
    const double targets = NsPerCall(&WithPrologue, kEntries);
    guest_EntryWatchArmed.targetList = 0;
    std::printf("target-list watch of 64 targets: %.2f ns per entry (flags off: %.2f ns)\n",
                targets, flagsOff);

    memory.WriteU32(0x30DC94, 0x1400000);
    for (uint32_t i = 0; i < 1000; ++i) {
      const uint32_t node = 0x1400000 + 16 * i;
      memory.WriteU32(node, node + 16);
      // The zero at +8 marks the last node, 0x1403E70 for i = 999; its first word still points on
      // to 0x1403E80. The end of this list is therefore told by this field and not by a null link.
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
    // One baseline serves the six guards below. They take different numbers of arguments, so small
    // differences from it are partly the cost of passing those.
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
  // The hair lists built in here start at 0x1000000, over the agents that were registered with the
  // collision watch. The poll flag has to be down by now, or the prologue would check slots that
  // no longer hold their values.
  DisplayCameraRenderFigures(memory);

  // ---- The per-frame service point and Lua protected calls ----
  guest_Context.esp = kStack;
  constexpr uint32_t kFrames = 2'000'000;
  start = Now();
  for (uint32_t i = 0; i < kFrames; ++i) hook_InputUpdateFrame(0);
  const double frame = (Now() - start) / kFrames * 1e9;
  // Kept apart from the earlier answer because it belongs to another switch name; sharing one
  // variable would return the result of the wrong switch.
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
    // Arguments go on from last to first: the value, the function to protect, then the Lua state
    // on top. The callee leaves them in place, so the caller drops 3 * 4 = 12 bytes afterwards;
    // without that the stack would sink by 12 MB over a million calls.
    guest_Push(i);
    guest_Push(kFixtureCallAddCdecl);
    guest_Push(kLuaState);
    guest_DirectCall(&sub_001DE970);
    guest_Context.esp += 12;
  }
  const double protectedCall = (Now() - start) / kProtectedCalls * 1e9;
  start = Now();
  for (uint32_t i = 0; i < kProtectedCalls; ++i) {
    // The unprotected call passes the same state and value to the same function, without the
    // function argument, and pushes a zero in the place of the return address. Restoring the saved
    // esp clears whatever remains on the stack.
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

  // The plan lies in guest memory: the host fills it through this pointer, while the fixture
  // receives its guest address, kPlan.
  FixtureLuaJumpPlan* plan = memory.At<FixtureLuaJumpPlan>(kPlan);
  constexpr uint32_t kRuns = 200'000;
  double runs[2];
  for (uint32_t target : {1u, 0u}) {  // 1: the innermost jumps to the outermost; 0: all return
    start = Now();
    for (uint32_t i = 0; i < kRuns; ++i) {
      *plan = FixtureLuaJumpPlan{};
      // The plan is rebuilt inside the timed loop for both cases, so a run never depends on what
      // the last one left in it and both figures carry the same cost. The target also serves as
      // the index into runs.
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

  // The movie, audio and voice hooks with no switch set.
  constexpr uint32_t kMovie = 0x500000;
  memory.WriteU32(kMovie + 36, 2);
  for (uint32_t i = 0; i < 2; ++i) {
    const uint32_t stream = 0x510000 + 0x100 * i;
    memory.WriteU32(kMovie + 4 + 4 * i, stream);
    memory.WriteU32(stream + 20, stream + 0x80);
    // Stream 0 keeps its volume at 0x51009C: the stream at 0x510000 points to 0x510080, and the
    // field lies 28 bytes in. It is stored as the integer -300 and matches the float level written
    // below, so the first volume loop finds both streams already set.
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
  // The yardstick's end time is read while the arguments are evaluated, before printf does any
  // work, so printing is not part of the figure. The lines below do the same.
  std::printf("hook_RetailMovie poll, no switch: %.2f ns (one cached switch read: %.2f ns)\n",
              movie, (Now() - start) / kHookCalls * 1e9);

  start = Now();
  for (uint32_t i = 0; i < kHookCalls; ++i) hook_FmvVolume(kMovie);
  const double atLevel = (Now() - start) / kHookCalls * 1e9;
  // Only the first stream leaves the level; the second stays at -300, so each call in the next
  // loop has exactly one stream to set. The figure includes the write that moves it away again.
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
    // The same handles, 0x1000 to 0x107F, go to the host array and to the guest table, both with 8
    // bytes per entry. The lookups use 0x9000 to 0x90FF, so none can match and both scans run over
    // all 128 entries.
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
  // The hook is called with the same address that this global holds, so the device it is given is
  // the one the guest memory names.
  memory.WriteU32(0x299378, device);
  start = Now();
  for (uint32_t i = 0; i < kHookCalls; ++i) sum += hook_DsoundClockPace(device, 0);
  const double clock = (Now() - start) / kHookCalls * 1e9;
  start = Now();
  for (uint32_t i = 0; i < kHookCalls; ++i) sum += GetTickCount64();
  std::printf("hook_DsoundClockPace: %.2f ns (GetTickCount64 alone: %.2f ns) [%llu]\n", clock,
              (Now() - start) / kHookCalls * 1e9, static_cast<unsigned long long>(sum));

  start = Now();
  // Cycles through 64 addresses 16 bytes apart, from 0x255620 to 0x255A10, so the call does not
  // see one constant argument.
  for (uint32_t i = 0; i < kCalls; ++i) hook_XmvFunctionCount(0x255620 + 16 * (i & 63));
  const double count = (Now() - start) / kCalls * 1e9;
  start = Now();
  for (uint32_t i = 0; i < kCalls; ++i) sum += EmptyCall(i);
  std::printf("hook_XmvFunctionCount, no switch: %.2f ns (an empty out-of-line call: %.2f ns)\n",
              count, (Now() - start) / kCalls * 1e9);

  start = Now();
  // The result of the enter call is the argument of the dispatch, which fixes their order. The
  // yardstick nests two empty calls in the same way, so it has the same dependency between the
  // first and the second.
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

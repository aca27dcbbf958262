// The pad-state routine's cost per poll under Wine with no pad: port 0 (XInput's miss, then the
// keyboard source with one look at the foreground window) and port 1 (XInput's miss alone), and
// the control context's update (guest values to flags, the wheel) in nanoseconds. For scale, the
// host calls a poll is made of: GetAsyncKeyState, the foreground window with its process, and
// XInputGetState of an empty port. Prints one line per figure.
#include "bench/bench_clock.h"
#include "runtime/input/input.h"
#include "tests/fixtures/guest_memory.h"

#include <cstdint>
#include <cstdio>

namespace {

constexpr uint32_t kRecord = 0x200000;

}  // namespace

int main() {
  kvtest::GuestMemory memory;
  if (!memory.Ready()) {
    std::fprintf(stderr, "input_poll_bench: no guest memory\n");
    return 1;
  }
  memory.WriteU32(kGuestScreenId, kScreenGameplay);
  memory.WriteU32(kGuestScreenState, kStateGameplayHud);
  memory.WriteU32(kGuestControlState, 4);
  *memory.At(kGuestInputReady) = 1;
  volatile uint32_t sink = 0;
  input_PadApiGetState(1, kRecord);  // starts input (Wine's XInput from the system folder)

  const double port0 = kvbench::MedianSecondsPerCall(
      2000, [](uint32_t) { return input_PadApiGetState(1, kRecord); }, sink);
  const double port1 = kvbench::MedianSecondsPerCall(
      2000, [](uint32_t) { return input_PadApiGetState(2, kRecord); }, sink);
  const double context = kvbench::MedianSecondsPerCall(
      1'000'000,
      [](uint32_t i) {
        input_UpdateGameContext(kScreenGameplay, kStateGameplayHud, 1 + (i & 7), 1);
        return static_cast<uint32_t>(input_CurrentRow());
      },
      sink);

  const double asyncKey = kvbench::MedianSecondsPerCall(
      20000, [](uint32_t) { return static_cast<uint32_t>(GetAsyncKeyState('Z')); }, sink);
  const double foreground = kvbench::MedianSecondsPerCall(
      20000,
      [](uint32_t) {
        DWORD owner = 0;
        GetWindowThreadProcessId(GetForegroundWindow(), &owner);
        return static_cast<uint32_t>(owner == GetCurrentProcessId());
      },
      sink);
  const InputXInputApi xinput = input_LoadSystemXInput();
  double xinputMiss = 0;
  if (xinput.getState != nullptr) {
    xinputMiss = kvbench::MedianSecondsPerCall(
        20000,
        [&xinput](uint32_t) {
          XINPUT_STATE state;
          return static_cast<uint32_t>(xinput.getState(1, &state));
        },
        sink);
  }

  std::printf("input poll: port 0 (keyboard, no pad) %.2f us per poll\n", port0 * 1e6);
  std::printf("input poll: port 1 (no pad) %.2f us per poll\n", port1 * 1e6);
  std::printf("input context: update %.1f ns per poll\n", context * 1e9);
  std::printf("host: GetAsyncKeyState %.2f us, foreground window and process %.2f us, "
              "XInputGetState without a pad %.2f us\n",
              asyncKey * 1e6, foreground * 1e6, xinputMiss * 1e6);
  return sink == 0xFFFFFFFF ? 2 : 0;
}

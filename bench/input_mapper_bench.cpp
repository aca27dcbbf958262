// The keyboard-and-mouse mapper's cost under Wine on a window in front, in the gameplay situation:
// the keyboard pass (the 258-value key read and latch sweep included) and the gamepad pass in
// microseconds, one raw mouse record and one mouse-aim call in nanoseconds. Prints one line per
// figure.
#include "bench/bench_clock.h"
#include "runtime/input/input_internal.h"

#include <cstdint>
#include <cstdio>

namespace {

// Returns null only when the window can't be created. Otherwise it tries up to 200 times, 10 ms
// apart (about two seconds), to bring the window to the front, and returns it even if that never
// succeeds.
HWND MakeWindow() {
  WNDCLASSW wc{};
  wc.lpfnWndProc = DefWindowProcW;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"KestrionMapperBench";
  RegisterClassW(&wc);
  HWND window = CreateWindowExW(0, wc.lpszClassName, L"mapper bench", WS_OVERLAPPEDWINDOW | WS_VISIBLE,
                                50, 50, 320, 240, nullptr, nullptr, wc.hInstance, nullptr);
  for (int i = 0; window != nullptr && i < 200 && GetForegroundWindow() != window; ++i) {
    SetForegroundWindow(window);
    // The window belongs to this thread, so its activation messages are handled only if they are
    // pumped here between tries.
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
    Sleep(10);
  }
  return window;
}

}  // namespace

int main() {
  HWND window = MakeWindow();
  if (window == nullptr) {
    std::fprintf(stderr, "input_mapper_bench: no window\n");
    return 1;
  }
  input_SetMainWindow(window);
  ControlBindingTable& table = *input_Bindings();
  for (int row = 0; row < kBindingRowCount; ++row) {
    for (uint16_t action = 0; action < kBindingActionCount; ++action) {
      // Bindings are filled in memory: action 0 gets 'A' and action 1 gets 'B' in the first set,
      // while the second maps actions 0 to 23 to their own index and leaves later ones unbound.
      table.values[0][row][action] = static_cast<uint16_t>('A' + action);
      table.values[1][row][action] = action < 24 ? action : kBindingUnbound;
    }
  }
  input_Context.controlsLoaded = 1;
  input_UpdateGameContext(kScreenGameplay, kStateGameplayHud, 4, 1);
  input_SetControlSubMode(0);
  volatile uint32_t sink = 0;

  // A fresh state for each call keeps one pass's buttons out of the next.
  const double keyboardPass = kvbench::MedianSecondsPerCall(
      2000,
      [](uint32_t) {
        PadState state{};
        return static_cast<uint32_t>(input_MapKeyboardMouse(&state, 1) + state.buttons);
      },
      sink);
  const double gamepadPass = kvbench::MedianSecondsPerCall(
      200000,
      [](uint32_t i) {
        // Inputs change with each call and wrap by the casts: i = 300 gives analog 44 and stick
        // 2100.
        PadState state{};
        state.analog[0] = static_cast<uint8_t>(i);
        state.thumbLX = static_cast<int16_t>(i * 7);
        return static_cast<uint32_t>(input_MapKeyboardMouse(&state, 0) + state.analog[0]);
      },
      sink);

  RAWINPUT record{};
  record.header.dwType = RIM_TYPEMOUSE;
  record.header.dwSize = sizeof record;
  record.data.mouse.lLastX = 3;
  record.data.mouse.lLastY = -2;
  // Stays set through both mouse figures and is cleared before the window goes.
  input_Mouse.captured = 1;
  const double rawRecord = kvbench::MedianSecondsPerCall(
      1'000'000,
      [&record](uint32_t) {
        return static_cast<uint32_t>(input_TakeRawInputRecord(&record, sizeof record));
      },
      sink);
  input_UpdateGameContext(kScreenGameplay, kStateGameplayHud, 3, 1);  // context 2 aims
  const double aim = kvbench::MedianSecondsPerCall(
      1'000'000,
      [](uint32_t i) {
        // Storing the count anew, 0 to 15, gives each call known movement, whatever the raw
        // records or the previous call left.
        input_Mouse.countX.store(static_cast<int32_t>(i & 15));
        const float value = input_MouseAimAxis(0xEAA0CE27, 0.0f, 1.0f / 60.0f);
        return static_cast<uint32_t>(value * 1000.0f);
      },
      sink);
  input_Mouse.captured = 0;

  std::printf("input mapper: keyboard pass %.2f us, gamepad pass %.2f us (gameplay, ON FOOT)\n",
              keyboardPass * 1e6, gamepadPass * 1e6);
  std::printf("input mouse: raw record %.1f ns, aim axis call %.1f ns\n", rawRecord * 1e9,
              aim * 1e9);
  DestroyWindow(window);
  // Exit code 1 means no window; 2 needs the sink to hold exactly 0xFFFFFFFF.
  return sink == 0xFFFFFFFF ? 2 : 0;
}

// The recording doubles and the scripted XInput of the input tests.
#include "tests/input/neighbour_doubles.h"

#include <cstring>

#include "runtime/apu/apu.h"
#include "runtime/d3d/d3d.h"
#include "runtime/devtools/devtools.h"
#include "runtime/hooks/hooks.h"
#include "tests/bench/testbench.h"

namespace kvtest {

// Stands in for what the input code calls outside itself: the global functions at the end log to
// or answer from one InputNeighbours record, and three XInput entries answer from one
// ScriptedXInput. Both records are function-local statics, so every caller in the process shares
// them. A test calls ResetInput first, since it installs the XInput table and wipes both records,
// then fills in the script, runs the input code and reads what was logged.
InputNeighbours& Neighbours() {
  static InputNeighbours neighbours;
  return neighbours;
}

ScriptedXInput& XInputScript() {
  static ScriptedXInput script;
  return script;
}

namespace {

// The port is checked before it indexes the four-element arrays. With a failing result *state
// stays as the caller left it, so a scripted state cannot leak out of an absent port.
DWORD WINAPI GetState(DWORD port, XINPUT_STATE* state) {
  const ScriptedXInput& script = XInputScript();
  if (port >= 4) return 1167;
  if (script.result[port] == 0) *state = script.state[port];
  return script.result[port];
}

// Counts the call before the port check, so a call for port 4 still raises rumbleCalls. The speeds
// are stored even when rumbleResult is a failure, which lets a test see what was asked of an
// absent pad.
DWORD WINAPI SetState(DWORD port, XINPUT_VIBRATION* vibration) {
  ScriptedXInput& script = XInputScript();
  ++script.rumbleCalls;
  if (port >= 4) return 1167;
  script.rumble[port] = *vibration;
  return script.rumbleResult[port];
}

DWORD WINAPI GetCapabilities(DWORD port, DWORD, XINPUT_CAPABILITIES* capabilities) {
  const ScriptedXInput& script = XInputScript();
  if (port >= 4) return 1167;
  if (script.capabilitiesResult[port] == 0) *capabilities = script.capabilities[port];
  return script.capabilitiesResult[port];
}

}  // namespace

void ResetInput() {
  // The pad routine reaches the hooks library through the table the start-up fills.
  input_SetPadHooks(hook_PadHooks());
  XInputScript() = ScriptedXInput{};
  Neighbours() = InputNeighbours{};
  // Static, so the address handed to the layer stays valid after this function returns.
  static const InputXInputApi api = {&GetState, &SetState, &GetCapabilities};
  input_SetXInputApi(&api);
  InputLayerState& layer = input_Layer;
  for (int i = 0; i < 4; ++i) {
    layer.portPresent[i].store(0);
    layer.lastPacket[i] = 0;
    layer.saturationLatch[i][0] = layer.saturationLatch[i][1] = 0;
    layer.keyLatch[i].store(0);
  }
  layer.lastInputDevice.store(0);
  layer.lastPadFamily.store(-1);
  layer.keyboardSuppressed.store(0);
  layer.keyboardPacket = 0;
  layer.mapper = nullptr;
  layer.xinputTracker = layer.sdlTracker = ActivityTracker{};
  InputContextState& c = input_Context;
  c.wheelAccumulator.store(0);
  c.wheelNotch = c.notchDelivered = 0;
  c.controlsLoaded = 0;
  c.startOnly = 0;
  c.scopeActive = 0;
  c.deliveredNotches = 0;
  c.mainWindow = nullptr;
  input_SetTickClock(nullptr);
  if (input_Mouse.captured != 0) input_ReleaseMouseCapture();
  input_ClearRawMouseCounts();
  input_Mouse.wheelRemainder.store(0);
  input_Mouse.hudHidden.store(0);
  input_Mouse.scriptedX = input_Mouse.scriptedY = 0;
  std::memset(&input_Mapper, 0, sizeof input_Mapper);
  *input_Bindings() = ControlBindingTable{};
  *input_ControlsSettings() = ControlsSettings{1, 5, 0, 1, 0};
  input_ResetControlsPage();
}

void HeldKeys::Hold(const std::set<WORD>& keys) {
  // Releases go out before presses, and a key in both sets gets no event: with {A, B} held,
  // Hold({B, C}) sends A up and then C down. An empty set releases everything.
  for (WORD key : held_) {
    if (keys.count(key) == 0) SendKey(key, false);
  }
  for (WORD key : keys) {
    if (held_.count(key) == 0) SendKey(key, true);
  }
  held_ = keys;
}

void PumpMessages() {
  MSG message;
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

HWND MakeForegroundWindow(const wchar_t* title, WNDPROC procedure) {
  static const ATOM windowClass = [] {
    WNDCLASSW wc{};
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"KestrionInputTestWindow";
    return RegisterClassW(&wc);
  }();
  (void)windowClass;
  HWND window = CreateWindowExW(0, L"KestrionInputTestWindow", title,
                                WS_OVERLAPPEDWINDOW | WS_VISIBLE, 50, 50, 320, 240, nullptr,
                                nullptr, GetModuleHandleW(nullptr), nullptr);
  if (window == nullptr) return nullptr;
  // The class is registered once with DefWindowProcW, and a test's own procedure replaces it only
  // here, so that procedure never sees the messages sent during creation, such as WM_CREATE.
  if (procedure != DefWindowProcW) {
    SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(procedure));
  }
  ShowWindow(window, SW_SHOW);
  // Tries for about two seconds (200 rounds of 10 ms), pumping messages so the activation can be
  // processed. The window is returned even if it never reached the front.
  for (int i = 0; i < 200 && GetForegroundWindow() != window; ++i) {
    SetForegroundWindow(window);
    PumpMessages();
    Sleep(10);
  }
  return window;
}

}  // namespace kvtest

void d3d8_CaptureDraw(const char* path) {
  kvtest::Neighbours().calls.push_back(std::string("capture-draw ") + path);
}
void d3d8_ArmFlipCapture(const char* path) {
  kvtest::Neighbours().calls.push_back(std::string("arm-flip ") + path);
}
void d3d8_PresentFrame() {
  kvtest::Neighbours().calls.push_back("present");
}
void d3d8_ArmTimedCapture(const char* prefix, uint32_t milliseconds, uint32_t frames) {
  kvtest::Neighbours().calls.push_back(std::string("timed ") + prefix + " " +
                                       std::to_string(milliseconds) + " " +
                                       std::to_string(frames));
}
int devtools_FreeCamEnabled() {
  return kvtest::Neighbours().freeCamEnabled;
}
void devtools_FreeCamSetEnabled(int on) {
  kvtest::Neighbours().freeCamSwitches.push_back(on);
  kvtest::Neighbours().freeCamEnabled = on;
}
int devtools_WindowVisible() {
  return kvtest::Neighbours().windowVisible;
}
// A setting of 0 or more wins over the free camera: freeCamKeysThrough = 0 with freeCamEnabled = 1
// gives 0, while -1 gives 1.
int devtools_FreeCamKeysActive(int) {
  const kvtest::InputNeighbours& n = kvtest::Neighbours();
  return n.freeCamKeysThrough >= 0 ? n.freeCamKeysThrough : n.freeCamEnabled;
}
void devtools_FreeCamCapturePad(PadState* state, int gameplay, int) {
  kvtest::Neighbours().capturedGameplay.push_back(gameplay);
  kvtest::Neighbours().lastCaptured = *state;
}
void devtools_FreeCamTimeKey(int vk) {
  kvtest::Neighbours().timeKeys.push_back(vk);
  kvtest::Neighbours().calls.push_back("time-key " + std::to_string(vk));
}
void devtools_FreeCamPollTestFile(uint32_t) {}
void apu_DumpStreams() {
  ++kvtest::Neighbours().streamDumps;
}

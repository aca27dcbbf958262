// The recording doubles and the scripted XInput of the input tests.
#include "tests/input/neighbour_doubles.h"

#include "runtime/apu/apu.h"
#include "runtime/d3d/d3d.h"
#include "runtime/devtools/devtools.h"

namespace kvtest {

InputNeighbours& Neighbours() {
  static InputNeighbours neighbours;
  return neighbours;
}

ScriptedXInput& XInputScript() {
  static ScriptedXInput script;
  return script;
}

namespace {

DWORD WINAPI GetState(DWORD port, XINPUT_STATE* state) {
  const ScriptedXInput& script = XInputScript();
  if (port >= 4) return 1167;
  if (script.result[port] == 0) *state = script.state[port];
  return script.result[port];
}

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
  XInputScript() = ScriptedXInput{};
  Neighbours() = InputNeighbours{};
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
  input_SetTickClock(nullptr);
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
  return 0;
}
int devtools_FreeCamKeysActive(int) {
  return kvtest::Neighbours().freeCamEnabled;
}
void devtools_FreeCamPollTestFile(uint32_t) {}
void apu_DumpStreams() {
  ++kvtest::Neighbours().streamDumps;
}

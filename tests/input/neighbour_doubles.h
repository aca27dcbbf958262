// Recording doubles of what the input folder reaches in the presentation, the developer tools and
// the audio diagnostics, and a scripted XInput for the four ports.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "runtime/input/input_internal.h"

namespace kvtest {

struct InputNeighbours {
  std::vector<std::string> calls;  // "capture-draw <path>", "arm-flip <path>", "present", ...
  int freeCamEnabled = 0;
  std::vector<int> freeCamSwitches;  // every devtools_FreeCamSetEnabled argument
  uint32_t streamDumps = 0;
  int windowVisible = 0;     // devtools_WindowVisible
  int freeCamKeysThrough = -1;  // devtools_FreeCamKeysActive; -1: as the free camera
  std::vector<int> timeKeys;    // every devtools_FreeCamTimeKey argument
  std::vector<int> capturedGameplay;  // the gameplay argument of every devtools_FreeCamCapturePad
  PadState lastCaptured{};
};
InputNeighbours& Neighbours();

// The scripted XInput: a result and a state per port, and the last rumble asked of each.
struct ScriptedXInput {
  DWORD result[4] = {1167, 1167, 1167, 1167};
  XINPUT_STATE state[4] = {};
  DWORD rumbleResult[4] = {1167, 1167, 1167, 1167};
  XINPUT_VIBRATION rumble[4] = {};
  uint32_t rumbleCalls = 0;
  DWORD capabilitiesResult[4] = {1167, 1167, 1167, 1167};
  XINPUT_CAPABILITIES capabilities[4] = {};
};
ScriptedXInput& XInputScript();
// Installs the scripted XInput (all ports absent) as the layer's, and puts the layer, the context,
// the mouse, the mapper, the bindings and the doubles back to their start values.
void ResetInput();

// Runs this thread's pending messages through their window procedures.
void PumpMessages();
// A shown window of this process brought to the front (null when it could not be created).
HWND MakeForegroundWindow(const wchar_t* title, WNDPROC procedure = DefWindowProcW);

// The keys a test holds down through SendInput.
class HeldKeys {
 public:
  // Releases the held keys that `keys` lacks and presses its new ones.
  void Hold(const std::set<WORD>& keys);

 private:
  std::set<WORD> held_;
};

}  // namespace kvtest

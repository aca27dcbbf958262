// The host input layer: one Xbox pad state per port, merged on port 0 from the XInput pad, the
// PlayStation controller, the keyboard and mouse and the scripted input; sticks kept from shrinking
// at the rim, the last used device, and the capability and rumble answers of the pad routines.
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>

#include "runtime/input/input_internal.h"

// Answers the pad calls from one shared state object that keeps port presence, key latches,
// saturation latches and activity trackers between polls. A poll settles suppression, isolation
// and the forced keyboard first, then reads XInput and SDL, lays the SDL pad over the XInput one,
// runs the mapper's gamepad pass, adds the keyboard and at the end stretches the sticks. Polling
// also feeds the last-device answers and the stored port presence, so those are as fresh as the
// last poll. Capabilities and rumble ask the devices directly, XInput first.
InputLayerState input_Layer{};

namespace {

// The layer starts with no pad family seen.
const bool layerDefaults = [] {
  // -1 lets the compare-exchange in TrackActivity adopt the first pad found; input_LastPadFamily
  // reports it as 0 until then.
  input_Layer.lastPadFamily.store(-1);
  return true;
}();

// Squared stick lengths, compared without a square root. They are 64-bit because two axes at
// -32768 sum to 2147483648, one more than int32_t holds.
constexpr int64_t kSaturateEnter = 30000LL * 30000LL;
constexpr int64_t kSaturateLeave = 29500LL * 29500LL;
constexpr int64_t kStickRim = 32767LL * 32767LL;

void SetPresent(uint32_t port, int present) {
  input_Layer.portPresent[port].store(present);
}

// A zeroed tracker makes a pad that comes back with a button held count as newly used.
void ClearTracker(ActivityTracker* tracker) {
  *tracker = ActivityTracker{};
}

// XInput's button word and triggers in the Xbox layout.
void FromXInput(const XINPUT_STATE& x, PadState* out) {
  const XINPUT_GAMEPAD& pad = x.Gamepad;
  out->packet = x.dwPacketNumber;
  // The low byte carries over bit for bit; the face and shoulder buttons sit in the high byte and
  // become full or zero analog values below.
  out->buttons = static_cast<uint16_t>(pad.wButtons & 0x00FF);
  static constexpr uint16_t kFaceBits[4] = {XINPUT_GAMEPAD_A, XINPUT_GAMEPAD_B, XINPUT_GAMEPAD_X,
                                            XINPUT_GAMEPAD_Y};
  for (int i = 0; i < 4; ++i) out->analog[i] = (pad.wButtons & kFaceBits[i]) != 0 ? 255 : 0;
  out->analog[kPadBlack] = (pad.wButtons & XINPUT_GAMEPAD_RIGHT_SHOULDER) != 0 ? 255 : 0;
  out->analog[kPadWhite] = (pad.wButtons & XINPUT_GAMEPAD_LEFT_SHOULDER) != 0 ? 255 : 0;
  out->analog[kPadLeftTrigger] = pad.bLeftTrigger;
  out->analog[kPadRightTrigger] = pad.bRightTrigger;
  out->thumbLX = pad.sThumbLX;
  out->thumbLY = pad.sThumbLY;
  out->thumbRX = pad.sThumbRX;
  out->thumbRY = pad.sThumbRY;
}

void Sticks(const PadState& state, int16_t sticks[4]) {
  sticks[0] = state.thumbLX;
  sticks[1] = state.thumbLY;
  sticks[2] = state.thumbRX;
  sticks[3] = state.thumbRY;
}

// Buttons OR, analog bytes the larger; the packet is the merged source's.
void MergeButtons(PadState* out, const PadState& source) {
  // Once the keyboard is merged on port 0, the packet is the keyboard counter, which rises on each
  // read, so such a poll looks new even when nothing moved.
  out->packet = source.packet;
  out->buttons = static_cast<uint16_t>(out->buttons | source.buttons);
  for (int i = 0; i < 8; ++i) {
    if (source.analog[i] > out->analog[i]) out->analog[i] = source.analog[i];
  }
}

// The keyboard source alone on port 0: present, unsaturated.
uint32_t KeyboardOnly(PadState* out) {
  SetPresent(0, 1);
  input_KeyboardAndTestSource(out);
  return 0;
}

const char* AxesSource(uint32_t sdlResult, uint32_t xinputResult) {
  // SDL is tested first because its sticks replace XInput's when both pads answer.
  if (sdlResult == 0) return "sdl-playstation";
  if (xinputResult == 0) return "xinput";
  return "keyboard";
}

void TraceAxes(const PadState& state, uint32_t sdlResult, uint32_t xinputResult) {
  InputLayerState& layer = input_Layer;
  const int16_t lx = state.thumbLX;
  const int16_t ly = state.thumbLY;
  // The extrema take in each traced poll, before the half-deflection and 250 ms limits below
  // decide whether a line is printed.
  if (lx < layer.axesMinLX) layer.axesMinLX = lx;
  if (lx > layer.axesMaxLX) layer.axesMaxLX = lx;
  if (ly < layer.axesMinLY) layer.axesMinLY = ly;
  if (ly > layer.axesMaxLY) layer.axesMaxLY = ly;
  if (lx >= -16384 && lx <= 16384 && ly >= -16384 && ly <= 16384) return;
  const uint64_t now = input_NowMs();
  if (layer.lastAxesTraceMs != 0 && now - layer.lastAxesTraceMs < 250) return;
  layer.lastAxesTraceMs = now;
  const long long magnitude2 = static_cast<long long>(lx) * lx + static_cast<long long>(ly) * ly;
  std::fprintf(stderr,
               "[INPUT-AXES] source=%s raw=%d,%d extrema=%d..%d,%d..%d magnitude2=%lld\n",
               AxesSource(sdlResult, xinputResult), lx, ly, layer.axesMinLX, layer.axesMaxLX,
               layer.axesMinLY, layer.axesMaxLY, magnitude2);
  std::fflush(stderr);
}

// Port 0's last-device choice from what each pad did this poll.
void TrackActivity(uint32_t xinputResult, const PadState& xinputState, uint32_t sdlResult,
                   const PadState& sdlState) {
  InputLayerState& layer = input_Layer;
  int expected = -1;
  if (xinputResult == 0) {
    // A connected pad sets the family even while idle, but just when none is set yet; real
    // activity then overrides it.
    layer.lastPadFamily.compare_exchange_strong(expected, 0);
    int16_t sticks[4];
    Sticks(xinputState, sticks);
    if (input_DetectActivity(&layer.xinputTracker, xinputState.buttons, xinputState.analog,
                             sticks)) {
      layer.lastPadFamily.store(0);
      layer.lastInputDevice.store(kInputDeviceXInput);
    }
  } else {
    ClearTracker(&layer.xinputTracker);
  }
  if (sdlResult == 0) {
    // A failed compare-exchange writes the current value into expected, so it must be set back to
    // -1 before the second try. SDL is handled last and therefore wins when both pads are used in
    // the same poll.
    expected = -1;
    layer.lastPadFamily.compare_exchange_strong(expected, 1);
    int16_t sticks[4];
    Sticks(sdlState, sticks);
    if (input_DetectActivity(&layer.sdlTracker, sdlState.buttons, sdlState.analog, sticks)) {
      layer.lastPadFamily.store(1);
      layer.lastInputDevice.store(kInputDeviceSdlPlayStation);
    }
  } else {
    ClearTracker(&layer.sdlTracker);
  }
}

}  // namespace

// Returns 0 with a filled state, or an error code. When neither pad answers and the keyboard does
// not stand in, out is left unwritten.
uint32_t input_GetPadState(uint32_t port, PadState* out, int ignoreSuppression) {
  InputLayerState& layer = input_Layer;
  if (port >= 4 || out == nullptr) return kInputNotConnected;
  if (layer.keyboardSuppressed.load() == 0) {
    for (int i = 0; i < 4; ++i) {
      // A latch set when suppression ended is dropped once its key is seen up, and the next press
      // reaches the game. While suppression is on, the latches are left alone.
      if (layer.keyLatch[i].load() != 0 && GetAsyncKeyState(kLatchedKeys[i]) >= 0) {
        layer.keyLatch[i].store(0);
      }
    }
  } else if (ignoreSuppression == 0) {
    *out = PadState{};
    // Suppression reports success with a neutral state, so the game sees idle pads rather than
    // unplugged ones.
    return 0;
  }
  if (input_IsolateInputEnabled()) {
    if (port != 0) return kInputNotConnected;
    return KeyboardOnly(out);
  }
  if (port == 0 && input_SwitchSet("KESTRION_TEST_FORCE_KEYBOARD")) {
    if (layer.forcedKeyboardTraced == 0) {
      // Set before the trace switch is looked at, so the message can belong to the first forced
      // poll and to no later one.
      layer.forcedKeyboardTraced = 1;
      if (input_SwitchSet("KESTRION_TRACE_TEST_INPUT")) {
        std::fprintf(stderr, "[TEST-INPUT] first forced-keyboard poll\n");
        std::fflush(stderr);
      }
    }
    return KeyboardOnly(out);
  }

  const InputXInputApi& xinput = input_XInput();
  XINPUT_STATE x{};
  const uint32_t xinputResult =
      xinput.getState != nullptr ? xinput.getState(port, &x) : kInputNotConnected;
  PadState sdl{};
  const uint32_t sdlResult = input_SdlGetState(port, &sdl);
  if (sdlResult == 0 && layer.sdlActiveTraced == 0 && input_SwitchSet("KESTRION_TRACE_CONTROLLER")) {
    layer.sdlActiveTraced = 1;
    std::fprintf(stderr,
                 "[INPUT-SDL] PlayStation controller active on Xbox port %lu axes=%d,%d,%d,%d "
                 "triggers=%u,%u\n",
                 static_cast<unsigned long>(port), sdl.thumbLX, sdl.thumbLY, sdl.thumbRX,
                 sdl.thumbRY, sdl.analog[kPadLeftTrigger], sdl.analog[kPadRightTrigger]);
    std::fflush(stderr);
  }

  if (xinputResult != 0 && sdlResult != 0) {
    if (port == 0) {
      ClearTracker(&layer.xinputTracker);
      ClearTracker(&layer.sdlTracker);
      // With the keyboard enabled, port 0 stays present without a pad. This path skips the
      // mapper's gamepad pass and the saturation.
      if (input_KeyboardEnabled()) return KeyboardOnly(out);
    }
    SetPresent(port, 0);
    // A pad plugged in later must reach the entering threshold again before its sticks are
    // stretched.
    layer.saturationLatch[port][0] = 0;
    layer.saturationLatch[port][1] = 0;
    return xinputResult;
  }

  *out = PadState{};
  PadState xinputState{};
  if (xinputResult == 0) {
    FromXInput(x, &xinputState);
    *out = xinputState;
    layer.lastPacket[port] = xinputState.packet;
  }
  bool mergeSdl = sdlResult == 0;
  if (port == 0) {
    TrackActivity(xinputResult, xinputState, sdlResult, sdl);
    if (sdlResult != 0) SetPresent(port, 1);
  }
  if (mergeSdl) {
    // Buttons and analog values combine, but the SDL sticks replace XInput's outright, even when
    // centred.
    MergeButtons(out, sdl);
    out->thumbLX = sdl.thumbLX;
    out->thumbLY = sdl.thumbLY;
    out->thumbRX = sdl.thumbRX;
    out->thumbRY = sdl.thumbRY;
  }
  SetPresent(port, 1);

  if (port == 0) {
    // Runs on the merged pads before the keyboard is added, so keys are not mapped a second time.
    // The result is ignored: input_MapKeyboardMouse leaves the pad state as read when it declines
    // this pass.
    if (layer.mapper != nullptr) layer.mapper(out, 0);
    if (input_KeyboardEnabled()) {
      PadState keyboard{};
      input_KeyboardAndTestSource(&keyboard);
      MergeButtons(out, keyboard);
      // Each axis is taken over by itself and just when the keyboard moves it: with the pad at LX
      // 12000 and LY 5000, a held D gives LX 32767 and keeps LY 5000.
      if (keyboard.thumbLX != 0) out->thumbLX = keyboard.thumbLX;
      if (keyboard.thumbLY != 0) out->thumbLY = keyboard.thumbLY;
      if (keyboard.thumbRX != 0) out->thumbRX = keyboard.thumbRX;
      if (keyboard.thumbRY != 0) out->thumbRY = keyboard.thumbRY;
    }
    // Traced ahead of the saturation, so the printed values are the unstretched ones.
    if (input_SwitchSet("KESTRION_TRACE_CONTROLLER_AXES")) TraceAxes(*out, sdlResult, xinputResult);
  }
  input_StickSaturate(&out->thumbLX, &out->thumbLY, &layer.saturationLatch[port][0]);
  input_StickSaturate(&out->thumbRX, &out->thumbRY, &layer.saturationLatch[port][1]);
  return 0;
}

uint32_t input_GetPadStateForGame(uint32_t port, PadState* out) {
  return input_GetPadState(port, out, 0);
}

uint32_t input_GetPadStateUnsuppressed(uint32_t port, PadState* out) {
  return input_GetPadState(port, out, 1);
}

int16_t input_RoundToInt16(double value) {
  // Rounds halves away from zero: 2.5 gives 3 and -2.5 gives -3. The clamps below come before the
  // cast, which is undefined for a value outside the target range.
  double rounded = std::trunc(value < 0 ? value - 0.5 : value + 0.5);
  if (!(rounded >= -32768.0)) rounded = -32768.0;  // NaN lands here too
  if (rounded > 32767.0) rounded = 32767.0;
  return static_cast<int16_t>(rounded);
}

// Stretches a nearly full deflection to length 32767 while keeping its direction. The latch sets
// at 30000 and clears below 29500, so a stick hovering between them does not flicker. For example,
// (24000, 18000) has length 30000, is scaled by about 1.0922 and becomes (26214, 19660).
void input_StickSaturate(int16_t* x, int16_t* y, int32_t* latch) {
  const int64_t m = int64_t{*x} * *x + int64_t{*y} * *y;
  if (*latch == 0) {
    if (m < kSaturateEnter) return;
    *latch = 1;
  } else if (m < kSaturateLeave) {
    *latch = 0;
    return;
  }
  // Already at or past the rim: the values stay as they are, and the latch stays set.
  if (m >= kStickRim) return;
  const double scale = 32767.0 / std::sqrt(static_cast<double>(m));
  *x = input_RoundToInt16(*x * scale);
  *y = input_RoundToInt16(*y * scale);
}

// Reports new use, not held input. It runs through all inputs without an early return because each
// one's tracker must be refreshed for the next poll.
int input_DetectActivity(ActivityTracker* tracker, uint16_t buttons, const uint8_t analog[8],
                         const int16_t sticks[4]) {
  int used = (buttons & ~tracker->buttons) != 0 ? 1 : 0;
  tracker->buttons = buttons;
  for (int i = 0; i < 8; ++i) {
    const int now = analog[i];
    const int before = tracker->analog[i];
    // Counts when the value crosses 48 or jumps by more than 16 since the last poll: 40 to 50 and
    // 100 to 120 count, 100 to 110 does not.
    if (now >= 48 && (before < 48 || now - before > 16)) used = 1;
    tracker->analog[i] = analog[i];
  }
  for (int i = 0; i < 4; ++i) {
    const int v = sticks[i];
    if (std::abs(v) <= 8192) {
      tracker->sticks[i] = 0;
    } else if (std::abs(v - tracker->sticks[i]) > 1536) {
      // The reference moves just when a change counts, so slow motion adds up: from 10000, a poll
      // at 11000 is ignored and one at 11600 counts.
      tracker->sticks[i] = sticks[i];
      used = 1;
    }
  }
  return used;
}

int input_IsPortConnected(uint32_t port) {
  if (port >= 4) return 0;
  if (input_IsolateInputEnabled()) return port == 0 ? 1 : 0;
  if (port == 0 && input_KeyboardEnabled()) return 1;
  // portPresent is what the last poll of this port found, while the SDL side is asked now.
  return input_Layer.portPresent[port].load() != 0 || input_SdlPortAttached(port) ? 1 : 0;
}

namespace {

// The answer for a port without an XInput pad, or under isolation; the other fields stay zero.
uint32_t FixedCapabilities(PadCapabilities* out) {
  *out = PadCapabilities{};
  out->type = 1;
  out->subtype = 1;
  return 0;
}

}  // namespace

uint32_t input_GetCapabilities(uint32_t port, uint32_t flags, PadCapabilities* out) {
  if (port >= 4 || out == nullptr) return kInputNotConnected;
  if (input_IsolateInputEnabled()) {
    return port == 0 ? FixedCapabilities(out) : kInputNotConnected;
  }
  const InputXInputApi& xinput = input_XInput();
  XINPUT_CAPABILITIES host{};
  const uint32_t result = xinput.getCapabilities != nullptr
                              ? xinput.getCapabilities(port, flags, &host)
                              : kInputNotConnected;
  if (result == 0) {
    *out = PadCapabilities{};
    out->type = host.Type;
    out->subtype = host.SubType;
    out->flags = host.Flags;
    return 0;
  }
  if (input_SdlPortAttached(port) || (port == 0 && input_KeyboardEnabled())) {
    return FixedCapabilities(out);
  }
  return result;
}

// The first device that accepts the speeds ends the call, so with both pads on a port the SDL one
// is tried just when XInput fails. Isolation reports success on port 0 without driving a motor.
uint32_t input_SetRumble(uint32_t port, const uint16_t speeds[2]) {
  if (port >= 4 || speeds == nullptr) return kInputNotConnected;
  if (input_IsolateInputEnabled()) return port == 0 ? 0 : kInputNotConnected;
  const InputXInputApi& xinput = input_XInput();
  XINPUT_VIBRATION vibration{speeds[0], speeds[1]};
  const uint32_t result =
      xinput.setState != nullptr ? xinput.setState(port, &vibration) : kInputNotConnected;
  if (result == 0) return 0;
  if (input_SdlRumble(port, speeds) == 0) return 0;
  // A keyboard has nothing to vibrate, but port 0 must still look like a working pad.
  if (port == 0 && input_KeyboardEnabled()) return 0;
  return result;
}

// Called by the window message filter for fresh presses, clicks and the wheel; TrackActivity
// overwrites it when a pad is used.
void input_MarkKeyboardMouseUsed() {
  input_Layer.lastInputDevice.store(kInputDeviceKeyboard);
}

InputDeviceKind input_LastInputDevice() {
  return static_cast<InputDeviceKind>(input_Layer.lastInputDevice.load());
}

int input_LastPadFamily() {
  return input_Layer.lastPadFamily.load() == 1 ? 1 : 0;
}

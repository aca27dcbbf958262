// The per-frame service point at the end of the game's input update: the plugins' frame
// callbacks, the permadeath reset and follower update, a pending developer mission command and
// the logical-input trace, once per game frame and in this order.
#include "runtime/hooks/hooks_internal.h"
#include "runtime/hooks/game_input.h"

#include <cstdio>
#include <cstring>

#include "runtime/plugins/plugins.h"

namespace {

constexpr uint32_t kJoystickTraceExtent = 0xD0;
constexpr uint32_t kUsePressedBit = 0x10;
constexpr uint32_t kRepeatFreeLines = 5;
constexpr uint32_t kUseDispatchEntries = 256;

HookSwitchAnswer inputTrace = -1;
uint32_t inputLines = 0;
uint32_t lastDevice = 0, lastDown = 0, lastPressed = 0;
bool useDumpArmed = false;
bool useDumpDone = false;

uint16_t GuestU16(uint32_t address) {
  uint16_t value = 0;
  if (guest_IsPointerRange(address, 2)) std::memcpy(&value, guest_HostAddress(address), 2);
  return value;
}

// The guest functions entered before the first use press, oldest first, eight a line.
void WriteUseDispatchDump() {
  const GuestContext& c = guest_Context;
  const uint32_t n = c.callHistoryCount < kUseDispatchEntries ? c.callHistoryCount
                                                                 : kUseDispatchEntries;
  std::fprintf(stderr, "[USE-DISPATCH-AFTER] count=%u", n);
  for (uint32_t i = 0; i < n; ++i) {
    if (i % 8 == 0) std::fputs("\n  ", stderr);
    std::fprintf(stderr, "%08X ", c.callHistory[(c.callHistoryCount - n + i) % kUseDispatchEntries]);
  }
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

void TraceLogicalInput(uint32_t joystick) {
  if (useDumpArmed && !useDumpDone) {
    WriteUseDispatchDump();
    useDumpDone = true;
    useDumpArmed = false;
  }
  const uint32_t device = guest_ReadU32(joystick + kJoystickCurrentDevice);
  const uint32_t down = guest_ReadU32(joystick + kJoystickDown);
  const uint32_t pressed = guest_ReadU32(joystick + kJoystickPressed);
  if ((pressed & kUsePressedBit) != 0 && !useDumpDone) useDumpArmed = true;
  if (inputLines > kRepeatFreeLines && device == lastDevice && down == lastDown &&
      pressed == lastPressed) {
    return;
  }
  const uint16_t pad0 = GuestU16(kGamePad0Data);
  hook_Report(
      "Retail logical input: joystick=%08X current=%d standby=%u down=%04X pressed=%04X "
      "released=%04X pad0_data=%02X%02X pad0_old=%04X\n",
      joystick, static_cast<int32_t>(device), *guest_HostAddress(joystick + kJoystickStandby),
      down, pressed, guest_ReadU32(joystick + kJoystickReleased), pad0 >> 8, pad0 & 0xFF,
      GuestU16(kGamePad0Previous));
  if (inputLines != UINT32_MAX) ++inputLines;
  lastDevice = device;
  lastDown = down;
  lastPressed = pressed;
}

}  // namespace

void hook_InputUpdateFrame(uint32_t joystick) {
  if (!plugin_HostFrame()) plugin_ShowError();
  hook_PermadeathResetToShell();
  hook_DevMissionCommandRun();
  if (hook_SwitchPresent("KESTRION_TRACE_INPUT", &inputTrace) &&
      guest_IsPointerRange(joystick, kJoystickTraceExtent)) {
    TraceLogicalInput(joystick);
  }
}

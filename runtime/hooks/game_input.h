// The game's logical input as the hooks read and write it: the joystick object (the guest word at
// kGameJoystickPointer points to it) and pad 0's raw 16-bit words.
#pragma once

#include <cstdint>

inline constexpr uint32_t kGameJoystickPointer = 0x413F90;
inline constexpr uint32_t kJoystickCurrentDevice = 28;
inline constexpr uint32_t kJoystickDown = 192;
inline constexpr uint32_t kJoystickPressed = 196;
inline constexpr uint32_t kJoystickReleased = 200;
inline constexpr uint32_t kJoystickStandby = 206;
inline constexpr uint32_t kGamePad0Data = 0x7AC848;
inline constexpr uint32_t kGamePad0Previous = 0x7AC85A;

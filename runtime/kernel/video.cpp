// Video and HAL questions of the game: the stored display address, the AV encoder's answers
// (AV pack, video flags, field toggle), the display mode, the widescreen flag that the
// presentation options set, PCI space and shutdown notifications.
#include <windows.h>

#include <cstring>

#include "runtime/core/core.h"
#include "runtime/kernel/bridge_helpers.h"
#include "runtime/kernel/kernel_internal.h"
#include "runtime/kernel/services_internal.h"

using kv_bridge::Argument;
using kv_bridge::SetResult;
using kv_services::state;

namespace {

// Answers the guest's display and hardware questions from a shared state record and named
// switches. A mode passed to AvSetDisplayMode is stored there and comes back through
// xbox_DisplayMode and encoder option 13, while option 6 merges the AV pack and video flags into
// one word. The bridges fetch guest arguments, turn unusable buffer addresses into null and
// forward the call.
constexpr uint32_t kWidescreenFlag = 0x10000;
constexpr uint32_t kHdtvFlags = 0xA0000;
// Option 6 ORs this with the pack and the flags. With neither HDTV nor widescreen the answer is
// 0x400101; with both it is 0x4B0104.
constexpr uint32_t kEncoderBaseAnswer = 0x400100;

}  // namespace

// Stores an explicit 0 or 1. From then on the stored value decides, and the widescreen switch is
// no longer asked.
bool xbox_SetWidescreen(bool enabled) {
  state.widescreen = enabled ? 1 : 0;
  return enabled;
}

uint32_t xbox_AvPack() {
  return kv_services::SwitchOn("VOVODEDUV_VIDEO_HDTV") ? 4 : 1;
}

uint32_t xbox_VideoFlags() {
  uint32_t flags = 0;
  // Three cases: a negative state means nothing was chosen and the switch decides, 1 means wide,
  // and 0 or any other value means not wide, whatever the switch says.
  const bool widescreen = state.widescreen >= 0
                              ? state.widescreen == 1
                              : kv_services::SwitchOn("VOVODEDUV_VIDEO_WIDESCREEN");
  if (widescreen) flags |= kWidescreenFlag;
  if (kv_services::SwitchOn("VOVODEDUV_VIDEO_HDTV")) flags |= kHdtvFlags;
  return flags;
}

uint32_t xbox_DisplayMode() {
  return state.displayMode;
}

// The return value is 0 for every option; the answer travels through result. registerBase is not
// used.
uint32_t AvSendTVEncoderOption(void* registerBase, uint32_t option, uint32_t parameter,
                               uint32_t* result) {
  xbox_KernelLog(kKernelLogDebug, "HAL", "AvSendTVEncoderOption: option=0x%02X param=0x%X", option,
                 parameter);
  // Leaving here also keeps option 15 from flipping the field toggle when nobody receives the
  // answer.
  if (result == nullptr) return 0;
  uint32_t answer = 0;
  switch (option) {
    case 6:
      answer = xbox_AvPack() | xbox_VideoFlags() | kEncoderBaseAnswer;
      break;
    case 13:
      answer = state.displayMode;
      break;
    case 15:
      // Flipped before it is reported, so two successive queries get different values, as
      // alternating fields would.
      state.fieldToggle ^= 1;
      answer = state.fieldToggle;
      break;
    case 16:
      answer = 4;
      break;
    case 0:
    case 7:
    case 8:
      xbox_KernelLog(kKernelLogWarn, "HAL", "AvSendTVEncoderOption: unknown option 0x%02X", option);
      break;
    default:
      // Options up to 19 without a case of their own get 0 silently; higher ones get 0 with a
      // warning.
      if (option > 19) {
        xbox_KernelLog(kKernelLogWarn, "HAL", "AvSendTVEncoderOption: unknown option 0x%02X",
                       option);
      }
      break;
  }
  *result = answer;
  return 0;
}

// Only mode is kept, for later queries. The step, format, pitch and frame buffer go no further
// than the log.
uint32_t AvSetDisplayMode(void* registerBase, uint32_t step, uint32_t mode, uint32_t format,
                          uint32_t pitch, uint32_t frameBuffer) {
  state.displayMode = mode;
  xbox_KernelLog(kKernelLogInfo, "HAL",
                 "AvSetDisplayMode: step=%u mode=0x%X format=0x%X pitch=%u fb=0x%X", step, mode,
                 format, pitch, frameBuffer);
  return 0;
}

uint32_t HalReadWritePCISpace(uint32_t bus, uint32_t slot, uint32_t registerNumber, void* buffer,
                              uint32_t length, uint8_t write) {
  // A read is answered with zeros over the full length, so the caller does not see old buffer
  // contents. A write changes nothing.
  if (!write && buffer != nullptr) std::memset(buffer, 0, length);
  xbox_KernelLog(kKernelLogTrace, "HAL",
                 "HalReadWritePCISpace: bus=%u slot=%u reg=0x%X len=%u %s (stubbed)", bus, slot,
                 registerNumber, length, write ? "WRITE" : "READ");
  return 0;
}

uint32_t HalRegisterShutdownNotification(void* registration, uint8_t doRegister) {
  xbox_KernelLog(kKernelLogDebug, "HAL",
                 "HalRegisterShutdownNotification: %s registration=%p (never invoked)",
                 doRegister ? "register" : "unregister", registration);
  return 0;
}

// ---- Bridges ----

// xbox_GetStoredDisplayAddress: the address ordinal 4 stored.
void xbox_BridgeGetStoredDisplayAddress() {
  SetResult(state.storedDisplayAddress);
}

// xbox_SetStoredDisplayAddress (address).
void xbox_BridgeSetStoredDisplayAddress() {
  state.storedDisplayAddress = Argument(0);
  SetResult(0);
}

// AvSendTVEncoderOption (register base, option, parameter, result pointer).
void xbox_BridgeSendTvEncoderOption() {
  const uint32_t resultPointer = Argument(3);
  uint32_t answer = 0;
  // The answer goes to a host local first and reaches the guest only through a checked address. An
  // unusable address becomes a null result, which also skips the option's side effects.
  const bool writable = resultPointer != 0 && kv_bridge::GuestWritable(resultPointer, 4);
  AvSendTVEncoderOption(nullptr, Argument(1), Argument(2), writable ? &answer : nullptr);
  if (writable) kv_bridge::Write32(resultPointer, answer);
  SetResult(0);
}

// AvSetDisplayMode (register base, step, mode, format, pitch, frame buffer).
void xbox_BridgeSetDisplayMode() {
  AvSetDisplayMode(nullptr, Argument(1), Argument(2), Argument(3), Argument(4), Argument(5));
  SetResult(0);
}

// HalReadWritePCISpace (bus, slot, register, buffer, length, write): reads give zeros.
void xbox_BridgeReadWritePciSpace() {
  const uint32_t buffer = Argument(3);
  const uint32_t length = Argument(4);
  // The check covers the whole length because that many bytes are cleared through the host
  // pointer. When it fails, null is passed and the call is only logged.
  const bool usable = buffer != 0 && kv_bridge::GuestWritable(buffer, length);
  HalReadWritePCISpace(Argument(0), Argument(1), Argument(2),
                       usable ? guest_HostAddress(buffer) : nullptr, length,
                       static_cast<uint8_t>(Argument(5) != 0));
  SetResult(0);
}

// HalRegisterShutdownNotification (registration, register): logged only.
void xbox_BridgeRegisterShutdownNotification() {
  const uint32_t registration = Argument(0);
  // The guest address is merely widened to pointer size for the log. It is not a host address and
  // must not be dereferenced.
  HalRegisterShutdownNotification(reinterpret_cast<void*>(uintptr_t{registration}),
                                  static_cast<uint8_t>(Argument(1) != 0));
  SetResult(0);
}

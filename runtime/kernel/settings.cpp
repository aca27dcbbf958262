// Console settings: the non-volatile (EEPROM) settings the game reads, answered from the
// host's time zone and the video switches, and the native export table's settings and SMBus
// services. Nothing is ever written back.
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "runtime/core/core.h"
#include "runtime/kernel/bridge_helpers.h"
#include "runtime/kernel/kernel_internal.h"
#include "runtime/kernel/services_internal.h"

using kv_bridge::Argument;
using kv_bridge::SetResult;

namespace {

// Answers setting queries from constants, the host's time zone and the video switches, so a save
// reports success and a later query still gives the computed value. A guest query enters through
// the bridge, which checks the guest pointers, runs ExQueryNonVolatileSetting on local copies of
// the type and length words and then writes those back, while the value itself goes straight into
// guest memory. The query tries the time zone index, then the four-byte table, then the 96-byte
// block, and answers other indexes with zeros. The SMBus and disc tray functions keep no state
// between calls.
constexpr uint32_t kBufferTooSmall = 0xC0000023;
constexpr uint32_t kDwordType = 4;
constexpr uint32_t kBinaryType = 3;
constexpr uint32_t kUserSettingsBytes = 96;
constexpr uint32_t kTimeZoneIndex = 0x00;
constexpr uint32_t kUserSettingsIndex = 0xFF;

// The four-byte settings: index and value (video flags are filled in when asked).
struct DwordSetting {
  uint32_t index;
  uint32_t value;
  // When set, value is ignored and xbox_VideoFlags() is asked at query time.
  bool videoFlags;
};
// Searched front to back and the first match wins, so a second row with the same index would have
// no effect. A row for 0x00 would not be reached, because the time zone test comes first, and a
// row for 0xFF would hide the 96-byte block.
constexpr DwordSetting kDwordSettings[] = {
    {0x07, 1, false}, {0x08, 0, true},  {0x09, 0x10001, false},   {0x0A, 0, false},
    {0x11, 0, false}, {0x12, 1, false}, {0x103, 0x400100, false},
};

// The offset is in bytes and is not checked here; callers compare valueLength first. memcpy keeps
// the store valid for a guest address that is not four-byte aligned.
void Put32(void* value, uint32_t offset, uint32_t word) {
  std::memcpy(static_cast<uint8_t*>(value) + offset, &word, 4);
}

}  // namespace

// Minutes to add to local time to get UTC. With Bias -60 and DaylightBias -60 the summer answer is
// -120; in winter, with StandardBias 0, it is -60.
int32_t xbox_TimeZoneBias() {
  TIME_ZONE_INFORMATION zone{};
  switch (GetTimeZoneInformation(&zone)) {
    case TIME_ZONE_ID_DAYLIGHT:
      return zone.Bias + zone.DaylightBias;
    case TIME_ZONE_ID_STANDARD:
      return zone.Bias + zone.StandardBias;
    case TIME_ZONE_ID_UNKNOWN:
      return zone.Bias;  // no daylight saving here
    // A failed call (TIME_ZONE_ID_INVALID) ends here and reads as UTC.
    default:
      return 0;
  }
}

// Only value is required; type and resultLength may be null and are then skipped.
uint32_t ExQueryNonVolatileSetting(uint32_t index, uint32_t* type, void* value,
                                   uint32_t valueLength, uint32_t* resultLength) {
  if (value == nullptr) return kStatusInvalidParameter;
  xbox_KernelLog(kKernelLogDebug, "XBOX", "ExQueryNonVolatileSetting: index=0x%02X len=%u", index,
                 valueLength);
  if (index == kTimeZoneIndex) {
    // Type and length are stored before the size test, so a caller whose buffer is too small still
    // learns how many bytes to bring.
    if (type) *type = kDwordType;
    if (resultLength) *resultLength = 4;
    if (valueLength < 4) return kBufferTooSmall;
    // The signed bias is stored as two's complement: -120 becomes 0xFFFFFF88.
    Put32(value, 0, static_cast<uint32_t>(xbox_TimeZoneBias()));
    return kStatusSuccess;
  }
  for (const DwordSetting& setting : kDwordSettings) {
    if (setting.index != index) continue;
    if (valueLength < 4) return kStatusSuccess;
    Put32(value, 0, setting.videoFlags ? xbox_VideoFlags() : setting.value);
    if (type) *type = kDwordType;
    if (resultLength) *resultLength = 4;
    return kStatusSuccess;
  }
  if (index == kUserSettingsIndex) {
    if (type) *type = kBinaryType;
    if (resultLength) *resultLength = kUserSettingsBytes;
    // Must come before the writes below, which use fixed offsets up to byte 95.
    if (valueLength < kUserSettingsBytes) return kBufferTooSmall;
    // Clears the whole block first, so the bytes not set below read as zero instead of old buffer
    // contents.
    std::memset(value, 0, kUserSettingsBytes);
    Put32(value, 4, static_cast<uint32_t>(xbox_TimeZoneBias()));
    Put32(value, 48, 1);
    // The words at 4, 52 and 56 repeat what indexes 0x00, 0x08 and 0x09 return on their own;
    // change them together, or the two ways of asking will disagree.
    Put32(value, 52, xbox_VideoFlags());
    Put32(value, 56, 0x10001);
    Put32(value, 92, 1);
    return kStatusSuccess;
  }
  xbox_KernelLog(kKernelLogWarn, "XBOX", "ExQueryNonVolatileSetting: unhandled index 0x%02X",
                 index);
  // An unknown index succeeds with a zeroed buffer of the caller's full length, so valueLength has
  // to be the real size of the buffer.
  std::memset(value, 0, valueLength);
  if (type) *type = kDwordType;
  if (resultLength) *resultLength = valueLength;
  return kStatusSuccess;
}

// Neither type nor value is read, so the content of the caller's buffer has no influence.
uint32_t ExSaveNonVolatileSetting(uint32_t index, uint32_t type, const void* value,
                                  uint32_t valueLength) {
  xbox_KernelLog(kKernelLogInfo, "XBOX",
                 "ExSaveNonVolatileSetting: index=0x%02X len=%u (ignored - read-only on PC)", index,
                 valueLength);
  return kStatusSuccess;
}

// readWord only appears in the trace line; the same value is returned for byte and word reads.
// Unknown devices and commands give 0 with success, so a caller cannot tell them from a real zero.
uint32_t HalReadSMBusValue(uint8_t slave, uint8_t command, uint8_t readWord, uint32_t* result) {
  if (result == nullptr) return kStatusInvalidParameter;
  uint32_t value = 0;
  if (slave == 0x20) {  // the system management controller
    switch (command) {
      case 1:
        value = 0x50;
        break;
      case 3:
        value = 0x60;
        break;
      case 4:
        value = xbox_AvPack();
        break;
      case 9:
        value = 40;
        break;
      case 10:
        value = 35;
        break;
      case 14:
      case 17:
        value = 0;
        break;
      case 16:
        value = 50;
        break;
      default:
        xbox_KernelLog(kKernelLogDebug, "HAL", "HalReadSMBusValue: SMC unknown cmd=0x%02X",
                       command);
        break;
    }
  } else if (slave == 0x98) {  // the temperature sensor
    // Commands 0 and 1 give 35 and 40, the same figures the controller above reports for commands
    // 10 and 9; other commands give 30.
    value = command == 0 ? 35 : command == 1 ? 40 : 30;
  } else if (slave != 0xD4) {
    // Address 0xD4 is left out by the test above, so it answers 0 without this log line.
    xbox_KernelLog(kKernelLogDebug, "HAL", "HalReadSMBusValue: unknown slave=0x%02X cmd=0x%02X",
                   slave, command);
  }
  *result = value;
  xbox_KernelLog(kKernelLogTrace, "HAL",
                 "HalReadSMBusValue: slave=0x%02X cmd=0x%02X word=%d -> 0x%X", slave, command,
                 readWord ? 1 : 0, value);
  return kStatusSuccess;
}

uint32_t HalWriteSMBusValue(uint8_t slave, uint8_t command, uint8_t writeWord, uint32_t value) {
  xbox_KernelLog(kKernelLogTrace, "HAL",
                 "HalWriteSMBusValue: slave=0x%02X cmd=0x%02X word=%d val=0x%X (ignored)", slave,
                 command, writeWord ? 1 : 0, value);
  return kStatusSuccess;
}

// Reports a fixed state; either pointer may be null.
uint32_t xbox_ReadDiscTrayState(uint32_t* state, uint32_t* count) {
  if (state) *state = 16;
  if (count) *count = 0;
  return kStatusSuccess;
}

// ---- Bridge ----

// ExQueryNonVolatileSetting (index, type pointer, value pointer, value length, result-length
// pointer). Guest pointers outside guest memory count as missing.
void xbox_BridgeQueryNonVolatileSetting() {
  const uint32_t index = Argument(0);
  const uint32_t typePointer = Argument(1);
  const uint32_t valuePointer = Argument(2);
  const uint32_t length = Argument(3);
  const uint32_t resultPointer = Argument(4);
  // The check covers the full length the guest claims, since the query may fill all of it. An
  // unusable pointer is passed on as null, which the query turns into an invalid-parameter status.
  const bool valueUsable = valuePointer != 0 && kv_bridge::GuestWritable(valuePointer, length);
  const bool typeUsable = typePointer != 0 && kv_bridge::GuestWritable(typePointer, 4);
  const bool resultUsable = resultPointer != 0 && kv_bridge::GuestWritable(resultPointer, 4);
  // The query works on copies of the guest's words; a word it leaves alone keeps its value.
  uint32_t type = typeUsable ? kv_bridge::Read32(typePointer) : 0;
  uint32_t resultLength = resultUsable ? kv_bridge::Read32(resultPointer) : 0;
  const uint32_t status = ExQueryNonVolatileSetting(
      index, typeUsable ? &type : nullptr, valueUsable ? guest_HostAddress(valuePointer) : nullptr,
      length, resultUsable ? &resultLength : nullptr);
  // Written back whatever the status is, so a too-small buffer for index 0xFF still tells the
  // guest that 96 bytes are needed.
  if (typeUsable) kv_bridge::Write32(typePointer, type);
  if (resultUsable) kv_bridge::Write32(resultPointer, resultLength);
  // Only for the trace line. The length test keeps this four-byte read inside the range checked
  // above; after a failed query it shows what the memory held before.
  const uint32_t shown = valueUsable && length > 3 ? kv_bridge::Read32(valuePointer) : 0;
  std::fprintf(
      stderr, "  [EEPROM] index=0x%08X len=%u status=0x%08X type=%u result=%u value=0x%08X\n",
      index, length, status, typeUsable ? type : 0, resultUsable ? resultLength : 0, shown);
  std::fflush(stderr);
  SetResult(status);
}

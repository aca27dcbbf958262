// Hooks that stand for a guest routine or a call inside one: the memory move, the text-to-double
// conversion, the Lua number format, the debug print and the cache-volume preparation. The game
// passes sound ranges; a range outside guest RAM is still never followed into host memory.
#include "runtime/hooks/hooks_internal.h"
#include "runtime/kernel/kernel.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

std::atomic<uint32_t> memmoveRangeReported{0};
HookSwitchAnswer strtodTrace = -1;
uint32_t strtodCalls = 0;

// Longest number text the conversion looks at; a longer text converts its first part.
constexpr uint32_t kStrtodTextLimit = 511;

}  // namespace

void hook_MemmoveStub() {
  const uint32_t esp = guest_Context.esp;
  if (!guest_IsPointerRange(esp, 16)) {
    // Not even the arguments are readable: return as the routine would, moving nothing.
    guest_Context.eax = 0;
    guest_Return();
    return;
  }
  const uint32_t destination = guest_ReadU32(esp + 4);
  const uint32_t source = guest_ReadU32(esp + 8);
  const uint32_t count = guest_ReadU32(esp + 12);
  if (count != 0) {
    if (guest_IsPointerRange(destination, count) && guest_IsPointerRange(source, count)) {
      std::memmove(guest_HostAddress(destination), guest_HostAddress(source), count);
    } else if (hook_OneShot(&memmoveRangeReported)) {
      hook_Report(
          "[MEMMOVE-STUB] range outside guest memory: destination=%08X source=%08X "
          "count=%u; nothing copied\n",
          destination, source, count);
    }
  }
  guest_Context.eax = destination;
  guest_Return();
}

void hook_NativeStrtod() {
  const uint32_t esp = guest_Context.esp;
  double value = 0.0;
  if (guest_IsPointerRange(esp, 12)) {
    const uint32_t text = guest_ReadU32(esp + 4);
    const uint32_t endPointer = guest_ReadU32(esp + 8);
    const bool endUsable = guest_IsPointerRange(endPointer, 4);
    if (!guest_IsPointerRange(text, 1)) {
      if (endUsable) guest_WriteU32(endPointer, text);
    } else {
      // A bounded copy: the conversion never reads past guest RAM, even without a NUL.
      char copy[kStrtodTextLimit + 1];
      const uint64_t available = kGuestPointerEnd - text;
      const uint32_t limit =
          available < kStrtodTextLimit ? static_cast<uint32_t>(available) : kStrtodTextLimit;
      uint32_t length = 0;
      while (length < limit && *guest_HostAddress(text + length) != 0) {
        copy[length] = static_cast<char>(*guest_HostAddress(text + length));
        ++length;
      }
      copy[length] = '\0';
      char* end = copy;
      value = std::strtod(copy, &end);
      const uint32_t consumed = static_cast<uint32_t>(end - copy);
      if (hook_SwitchPresent("KESTRION_TRACE_NATIVE_STRTOD", &strtodTrace)) {
        const uint32_t before = strtodCalls;
        hook_TakeSample(&strtodCalls, UINT32_MAX);
        if (before < 64 || std::strncmp(copy, "0.4", 3) == 0) {
          hook_Report(
              "[NATIVE-STRTOD] source=%08X end-pointer=%08X text=%.32s result=%.17g "
              "consumed=%u\n",
              text, endPointer, copy, value, consumed);
        }
      }
      if (endUsable) guest_WriteU32(endPointer, text + consumed);
    }
  }
  guest_X87Push(value);
  guest_Return();
}

uint32_t hook_LuaNumberFormat(uint32_t buffer, double number) {
  if (buffer - kGuestPointerFirst > 0x3FEFFDFu) return 0;
  char text[32];
  const int n = std::snprintf(text, sizeof text, "%.14g", number);
  uint8_t* out = guest_HostAddress(buffer);
  if (n < 0 || n >= 32) {
    out[0] = 0;
    return 0;
  }
  std::memcpy(out, text, static_cast<size_t>(n) + 1);
  return static_cast<uint32_t>(n);
}

void hook_XboxDebugPrint(uint32_t text, uint32_t length) {
  length &= 0xFFFF;
  std::fputs("[XBOX-DBG] ", stderr);
  if (!guest_IsPointerRange(text, 1)) {
    std::fputs("-", stderr);
  } else {
    const uint64_t available = kGuestPointerEnd - text;
    const size_t bytes = length < available ? length : static_cast<size_t>(available);
    std::fwrite(guest_HostAddress(text), 1, bytes, stderr);
  }
  std::fflush(stderr);
}

uint32_t hook_CachePrepareVolume() {
  const uint32_t esp = guest_Context.esp;
  if (esp - kGuestPointerFirst > 0x3FEFFF4u) return 0;
  const uint32_t name = guest_ReadU32(esp + 4);
  if (!guest_IsPointerRange(name, 8)) return 0;
  uint16_t length;
  std::memcpy(&length, guest_HostAddress(name), 2);
  const uint32_t text = guest_ReadU32(name + 4);
  if (length < 1 || length > 63 || !guest_IsPointerRange(text, length)) return 0;
  char path[64];
  std::memcpy(path, guest_HostAddress(text), length);
  if (std::memchr(path, 0, length) != nullptr) return 0;
  path[length] = '\0';
  if (!xbox_IsEmptyCachePartition(path)) return 0;
  hook_Report("[CACHE] Prepared empty host-backed volume %s\n", path);
  guest_Context.eax = 1;
  guest_Return(8);
  return 1;
}

void hook_NoOp() {}

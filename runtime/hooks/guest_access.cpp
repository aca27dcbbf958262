// Guest access of the hooks: pointer-checked reads, the class-word test and the one way a hook
// runs a guest routine.
#include "runtime/hooks/hooks_internal.h"

#include <cstring>

// Checks the whole extent, raised to at least 4, but reads only the first word.
uint32_t hook_ReadGuestWord(uint32_t address, uint32_t extent, uint32_t fallback) {
  if (extent < 4) extent = 4;
  if (!guest_IsPointerRange(address, extent)) return fallback;
  return guest_ReadU32(address);
}

bool hook_HasClassWord(uint32_t object, uint32_t classWord, uint32_t extent) {
  if (extent < 4) extent = 4;
  return guest_IsPointerRange(object, extent) && guest_ReadU32(object) == classWord;
}

// Lies below ESP, rounded down to 16: ESP 0x8BF83C less 64 bytes gives 0x8BF7F0. The result holds
// only while ESP is unchanged.
uint32_t hook_GuestCallDataAddress(HookScratch scratch) {
  return (guest_Context.esp - static_cast<uint32_t>(scratch)) & ~uint32_t{15};
}

// Each false return comes before guest memory or registers change.
bool hook_CallGuest(const HookGuestCall& call, HookGuestResult* result) {
  const GuestFunction function = guest_FunctionTableLookup(call.function);
  if (function == nullptr) return false;
  const uint32_t scratchBytes = static_cast<uint32_t>(call.scratch);
  // The extra word is for the return address.
  const uint64_t pushBytes = 4 * (uint64_t{call.argumentCount} + 1);
  if (call.dataBytes > scratchBytes) return false;
  // The whole reach: the scratch area (or the current ESP) and the pushes below it.
  uint32_t top = guest_Context.esp;
  if (call.scratch != HookScratch::None) {
    if (guest_Context.esp < scratchBytes) return false;
    top = hook_GuestCallDataAddress(call.scratch);
  }
  // The first test keeps the subtraction from wrapping.
  if (top < pushBytes ||
      !guest_IsPointerRange(top - static_cast<uint32_t>(pushBytes), pushBytes + call.dataBytes)) {
    return false;
  }

  GuestContextSnapshot snapshot;
  guest_SaveContext(&snapshot);
  if (call.data != nullptr && call.dataBytes != 0) {
    std::memcpy(guest_HostAddress(top), call.data, call.dataBytes);
  }
  guest_Context.esp = top;
  // Pushed last to first, so the first argument ends up lowest, right above the return slot.
  for (uint32_t i = call.argumentCount; i > 0; --i) guest_Push(call.arguments[i - 1]);
  guest_Push(0);
  guest_Context.ecx = call.thisObject;
  function();
  // Results must be taken before the restore overwrites the registers.
  if (result != nullptr) {
    result->eax = guest_Context.eax;
    result->x87Top = guest_X87Register();
  }
  guest_RestoreContext(&snapshot);
  return true;
}

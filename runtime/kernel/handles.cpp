// Kernel handles: the table that gives host objects 32-bit guest handles, the fixed handles of
// the objects the system does not model, and the object services behind the bridges (close,
// object from handle, object release, directory and symbolic-link objects).
#include <cstdio>
#include <cstdlib>

#include "runtime/core/core.h"
#include "runtime/kernel/bridge_helpers.h"
#include "runtime/kernel/kernel_internal.h"

using kv_bridge::Argument;
using kv_bridge::SetResult;

namespace kv_kernel {
KernelHandleTable handleTable{};
}  // namespace kv_kernel

uint32_t xbox_TracedSaveFolderHandle = 0;

namespace {

constexpr uint32_t kHandleFormMask = 0xFF000000;
constexpr uint32_t kHandleIndexMask = 0x00FFFFFF;

void* const kAllOnes = reinterpret_cast<void*>(~uintptr_t{0});

// The table index (1..16,383) of a handle of table form, or 0 when it is none.
uint32_t TableIndex(uint32_t handle) {
  if ((handle & kHandleFormMask) != kKernelHandleBase) return 0;
  const uint32_t index = handle & kHandleIndexMask;
  return index >= 1 && index <= kKernelHandleSlots ? index : 0;
}

bool TraceSaveIo() {
  static const bool on = kv_kernel::ReadSwitch("KESTRION_TRACE_SAVE_IO", nullptr, 0);
  return on;
}

}  // namespace

bool xbox_IsFixedHandle(uint32_t handle) {
  return handle == kSystemThreadHandle || handle == kDirectoryObjectHandle ||
         handle == kSymbolicLinkHandle;
}

void xbox_HandleTableReset() {
  for (void*& object : kv_kernel::handleTable.objects) object = nullptr;
}

uint32_t xbox_HandleInsert(uint32_t guestHandleAddress, void* hostObject) {
  const bool addressUsable =
      guestHandleAddress != 0 && kv_bridge::GuestWritable(guestHandleAddress, 4);
  if (hostObject == nullptr || hostObject == kAllOnes) {
    if (addressUsable) kv_bridge::Write32(guestHandleAddress, 0);
    return kStatusInvalidHandle;
  }
  if (!addressUsable) {
    // Nobody could ever close the object: close it now.
    (void)xbox_HostClose(hostObject);
    return kStatusInvalidParameter;
  }
  void** objects = kv_kernel::handleTable.objects;
  uint32_t freeSlot = kKernelHandleSlots;
  for (uint32_t k = 0; k < kKernelHandleSlots; ++k) {
    if (objects[k] == hostObject) {
      kv_bridge::Write32(guestHandleAddress, kKernelHandleBase | (k + 1));
      return kStatusSuccess;
    }
    if (objects[k] == nullptr && freeSlot == kKernelHandleSlots) freeSlot = k;
  }
  if (freeSlot == kKernelHandleSlots) {
    std::fprintf(stderr, "  [BRIDGE] handle table full\n");
    std::fflush(stderr);
    kv_bridge::Write32(guestHandleAddress, 0);
    (void)xbox_HostClose(hostObject);
    return kStatusInsufficientResources;
  }
  objects[freeSlot] = hostObject;
  kv_bridge::Write32(guestHandleAddress, kKernelHandleBase | (freeSlot + 1));
  return kStatusSuccess;
}

void* xbox_HandleGet(uint32_t handle) {
  const uint32_t index = TableIndex(handle);
  return index == 0 ? nullptr : kv_kernel::handleTable.objects[index - 1];
}

uint32_t xbox_HandleLookup(uint32_t handle, void** hostObject) {
  void* object = xbox_HandleGet(handle);
  if (hostObject) *hostObject = object;
  return object ? kStatusSuccess : kStatusInvalidHandle;
}

uint32_t NtClose(uint32_t handle) {
  if (xbox_TraceKernelCallsEnabled() && xbox_ThunkSlots.callCount <= 200) {
    std::fprintf(stderr, "  [KERNEL] NtClose: handle=0x%08X\n", handle);
    std::fflush(stderr);
  }
  if (handle == 0 || xbox_IsFixedHandle(handle)) return kStatusSuccess;

  const uint32_t index = TableIndex(handle);
  void* object = index ? kv_kernel::handleTable.objects[index - 1] : nullptr;
  if (TraceSaveIo() && xbox_TracedSaveFolderHandle != 0 && handle == xbox_TracedSaveFolderHandle) {
    std::fprintf(stderr, "[SAVE-IO] close func=%08X token=%08X host=%p\n",
                 guest_Context.currentFunction, handle, object);
    std::fflush(stderr);
    xbox_TracedSaveFolderHandle = 0;
  }
  // Anything that is not of table form is refused: it must never reach the host as a handle.
  if (index == 0) return kStatusInvalidHandle;
  kv_kernel::handleTable.objects[index - 1] = nullptr;  // invalid even if the close fails
  if (object == nullptr || object == kAllOnes) return kStatusSuccess;  // closed twice
  return xbox_HostClose(object);
}

// ---- Bridges ----

void xbox_BridgeNtClose() {
  SetResult(NtClose(Argument(0)));
}

// Directory object creation: the fixed directory handle through argument 0.
void xbox_BridgeDirectoryObjectCreate() {
  kv_bridge::WriteOut32(Argument(0), kDirectoryObjectHandle);
  SetResult(kStatusSuccess);
}

// Symbolic-link open: the fixed symbolic-link handle through argument 0.
void xbox_BridgeSymbolicLinkOpen() {
  kv_bridge::WriteOut32(Argument(0), kSymbolicLinkHandle);
  SetResult(kStatusSuccess);
}

// Object from handle: no guest object is modelled, so the returned object is null. Only live
// table handles and the fixed handles name an object; any other value is an invalid handle.
void xbox_BridgeObjectFromHandle() {
  const uint32_t handle = Argument(0);
  kv_bridge::WriteOut32(Argument(2), 0);
  const bool known = xbox_IsFixedHandle(handle) || xbox_HandleGet(handle) != nullptr;
  SetResult(known ? kStatusSuccess : kStatusInvalidHandle);
}

// Object release (fastcall, object in ECX): nothing is reference counted.
void xbox_BridgeObjectRelease() {
  SetResult(0);
}

// Exports whose effect this system does not need (symbolic-link creation, persisting
// contiguous memory).
void xbox_BridgeNoEffect() {
  SetResult(0);
}

// Critical sections: there is one guest thread, so entering, leaving and initialising do
// nothing.
void xbox_BridgeCriticalSection() {
  SetResult(0);
}

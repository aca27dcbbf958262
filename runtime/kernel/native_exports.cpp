// The native export table: the host implementation (or host record) that each kernel ordinal
// has on the host side, and the families that exist only behind it: the object and I/O
// manager services (device objects, symbolic links, request packets) and bounded formatting.
// Nothing reaches these through the guest; the guest calls the kernel only through bridges.
#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "runtime/kernel/kernel_internal.h"

namespace {

// ---- Shared trivial implementations ----

void NativeDoNothing() {}
// Shared by exports whose whole host side is a zero result, such as saving and restoring the
// floating-point state. Arguments are ignored and nothing is written through them.
uint32_t NativeReturnZero() {
  return 0;
}
// Stands behind PhyGetLinkState, so that query gets a fixed nonzero answer whatever the host
// network is doing.
uint32_t NativeReturnOne() {
  return 1;
}
// The one-byte counterpart of NativeReturnZero, for exports that answer with a boolean. As the
// answer for xbox_DpcDequeue, it says that nothing was removed from a queue.
uint8_t NativeReturnFalse() {
  return 0;
}

// ---- Host-side records of the data exports ----

struct HostHardwareInfo {
  // The fields add up to 4 + 1 + 1 + 2 = 8 bytes with no padding. The table publishes the record's
  // address, so readers depend on this layout.
  uint32_t flags;
  uint8_t gpuRevision;
  uint8_t mcpRevision;
  uint8_t reserved[2];
};
struct HostKernelVersion {
  uint16_t major, minor, build, qfe;
};

HostHardwareInfo hostHardwareInfo{0, 0xA1, 0xB1, {0, 0}};
HostKernelVersion hostKernelVersion{1, 0, 5849, 0};
// Data exports are reached by address: the table row holds a pointer to this variable, not its
// value. FillNativeExportTable stores the host tick count here on each fill.
uint32_t hostTickCount = 0;
uint32_t hostLaunchPage = 0;
// Separate variables, so that each of the five object types has an address of its own. The table
// hands out those addresses.
uint32_t hostThreadType = 0, hostEventType = 0, hostCompletionType = 0, hostDeviceType = 0,
         hostFileType = 0;
char hostImageFileNameText[] = "\\Device\\CdRom0\\default.xbe";
// The text has 26 characters, and 27 with its terminator. Both numbers are written by hand and
// must change together with the string above.
XboxAnsiString hostImageFileName{26, 27, hostImageFileNameText};
uint32_t hostCachePartitionCount = 3;
uint32_t hostBootVideoMode = 0;
uint32_t hostIdeChannel[2] = {0x49444558, 0};
// No key material exists anywhere in the system: the key records stay zero.
uint8_t hostEepromKey[16], hostDiskKey[16], hostSignatureKey[16], hostLanKey[16];
uint8_t hostAltSignatureKeys[256];
uint8_t hostPublicKey[284];

// ---- Symbolic links ----

constexpr int kSymbolicLinkRows = 32;

// Both strings are stored terminated, so they hold at most 63 and 127 characters. `used` alone
// decides whether a row counts; a search must test it before looking at the name.
struct SymbolicLinkRow {
  char name[64];
  char target[128];
  bool used;
};
SymbolicLinkRow symbolicLinks[kSymbolicLinkRows];

// Copies a counted string into a terminated buffer, truncated to capacity - 1 characters.
void CopyCounted(const XboxAnsiString* text, char* out, size_t capacity) {
  size_t length = 0;
  if (text && text->buffer) {
    length = text->length;
    if (length > capacity - 1) length = capacity - 1;
    std::memcpy(out, text->buffer, length);
  }
  out[length] = '\0';
}

// Turns a function of whatever signature into the plain pointer that a table row stores. The
// signature is lost here, so whoever calls through the table has to know the right one for the
// ordinal.
template <typename Function>
const void* Entry(Function* function) {
  return reinterpret_cast<const void*>(function);
}

}  // namespace

// ---- Object and I/O services ----

uint32_t ObReferenceObjectByName(const XboxAnsiString* name, uint32_t attributes, void* objectType,
                                 void* parseContext, void** object) {
  // The output pointer is the one required argument. It is cleared before anything else, so a
  // caller that ignores the status finds null and not a stale object.
  if (object == nullptr) return kStatusInvalidParameter;
  *object = nullptr;
  if (name && name->buffer) {
    // Counted strings need not end in a zero, so the length goes along as the precision. The
    // branch below passes 6, the length of "<null>", to the same format.
    xbox_KernelLog(kKernelLogWarn, "OB", "ObReferenceObjectByName: '%.*s' (not found - stubbed)",
                   static_cast<int>(name->length), name->buffer);
  } else {
    xbox_KernelLog(kKernelLogWarn, "OB", "ObReferenceObjectByName: '%.*s' (not found - stubbed)", 6,
                   "<null>");
  }
  return kStatusNameNotFound;
}

// There is no driver stack to send a packet to, so none is built. The status block is zeroed and
// the result is null, which callers must treat as "no packet" and not pass on.
void* xbox_BuildDeviceControlPacket(uint32_t controlCode, void* device, void* input,
                                    uint32_t inputLength, void* output, uint32_t outputLength,
                                    uint8_t internal, void* event, XboxIoStatusBlock* status) {
  if (status) *status = XboxIoStatusBlock{};
  return nullptr;
}

// Same contract as xbox_BuildDeviceControlPacket: a zeroed status block and a null packet. This
// one also logs the request, at warning level.
void* IoBuildSynchronousFsdRequest(uint32_t majorFunction, void* device, void* buffer,
                                   uint32_t length, int64_t* offset, void* event,
                                   XboxIoStatusBlock* status) {
  if (status) *status = XboxIoStatusBlock{};
  xbox_KernelLog(kKernelLogWarn, "IO",
                 "IoBuildSynchronousFsdRequest: major=%u len=%u - no driver stack, returning NULL",
                 majorFunction, length);
  return nullptr;
}

// Puts the device object and its extension in one zeroed heap block, with the extension directly
// behind the object. An extension size of 16 gives sizeof(XboxDeviceObject) + 16 bytes; a size of
// 0 leaves the extension pointer null.
uint32_t IoCreateDevice(void* driverObject, uint32_t extensionSize, const XboxAnsiString* name,
                        uint32_t type, uint8_t exclusive, XboxDeviceObject** device) {
  if (device == nullptr) return kStatusInvalidParameter;
  // Added in 64 bits, because an extension size near 0xFFFFFFFF would wrap in 32 bits and yield a
  // block far too small. Sums that do not fit the 32-bit size field take the out-of-memory path.
  const uint64_t bytes = uint64_t{sizeof(XboxDeviceObject)} + extensionSize;
  void* block = bytes <= 0xFFFFFFFFu
                    ? HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, static_cast<SIZE_T>(bytes))
                    : nullptr;
  if (block == nullptr) {
    *device = nullptr;
    return kStatusNoMemory;
  }
  auto* object = static_cast<XboxDeviceObject*>(block);
  object->type = type;
  object->size = static_cast<uint32_t>(bytes);
  object->extension =
      extensionSize ? static_cast<uint8_t*>(block) + sizeof(XboxDeviceObject) : nullptr;
  object->driverObject = driverObject;
  *device = object;
  const bool named = name && name->buffer;
  // The escaped bytes are a right arrow in UTF-8. The space after them matters: a hex escape
  // swallows every hex digit that follows it.
  xbox_KernelLog(kKernelLogDebug, "IO",
                 "IoCreateDevice: '%.*s' type=%u ext_size=%u \xE2\x86\x92 %p",
                 named ? static_cast<int>(name->length) : 0, named ? name->buffer : "", type,
                 extensionSize, static_cast<void*>(object));
  return kStatusSuccess;
}

// One free releases the extension too, since it lies in the same block; pointers to either are
// dead afterwards. The block must come from IoCreateDevice, which uses the same process heap. Null
// is logged and otherwise ignored.
void IoDeleteDevice(XboxDeviceObject* device) {
  xbox_KernelLog(kKernelLogDebug, "IO", "IoDeleteDevice: %p", static_cast<void*>(device));
  if (device) HeapFree(GetProcessHeap(), 0, device);
}

// The link name must be present and not empty. A missing target is accepted and stored as an empty
// string. Existing links are never replaced: a second create with the same name returns a
// collision.
uint32_t IoCreateSymbolicLink(const XboxAnsiString* link, const XboxAnsiString* target) {
  if (link == nullptr || link->buffer == nullptr || link->length == 0) {
    return kStatusInvalidParameter;
  }
  char name[64];
  char destination[128];
  CopyCounted(link, name, sizeof(name));
  CopyCounted(target, destination, sizeof(destination));
  int freeRow = -1;
  // One pass both looks for the name and remembers the first free row. It cannot stop at a free
  // row: if row 1 was deleted and row 2 holds the same name, the collision shows up only later in
  // the table.
  for (int i = 0; i < kSymbolicLinkRows; ++i) {
    if (symbolicLinks[i].used && std::strcmp(symbolicLinks[i].name, name) == 0) {
      xbox_KernelLog(kKernelLogWarn, "IO", "IoCreateSymbolicLink: '%s' already exists", name);
      return kStatusNameCollision;
    }
    if (!symbolicLinks[i].used && freeRow < 0) freeRow = i;
  }
  // Reached only after the whole table was searched, so a duplicate name reports a collision even
  // when all 32 rows are taken.
  if (freeRow < 0) {
    xbox_KernelLog(kKernelLogError, "IO", "IoCreateSymbolicLink: table full (%d), dropping '%s'",
                   kSymbolicLinkRows, name);
    return kStatusInsufficientResources;
  }
  SymbolicLinkRow& row = symbolicLinks[freeRow];
  // Copies whole arrays, terminator included. The local buffers must keep the same sizes as the
  // row's fields, because sizeof is taken from the locals.
  std::memcpy(row.name, name, sizeof(name));
  std::memcpy(row.target, destination, sizeof(destination));
  row.used = true;
  xbox_KernelLog(kKernelLogDebug, "IO", "IoCreateSymbolicLink: '%s' -> '%s'", row.name, row.target);
  return kStatusSuccess;
}

// Cuts the name to 63 characters just as IoCreateSymbolicLink does, so a link made under a longer
// name can be deleted with that same name.
uint32_t IoDeleteSymbolicLink(const XboxAnsiString* link) {
  if (link == nullptr) return kStatusInvalidParameter;
  char name[64];
  CopyCounted(link, name, sizeof(name));
  for (SymbolicLinkRow& row : symbolicLinks) {
    if (row.used && std::strcmp(row.name, name) == 0) {
      // Clearing the row also clears `used`, which makes it available to the next create. Other
      // rows do not move, so target pointers into them stay valid.
      row = SymbolicLinkRow{};
      xbox_KernelLog(kKernelLogDebug, "IO", "IoDeleteSymbolicLink: '%s'", name);
      return kStatusSuccess;
    }
  }
  xbox_KernelLog(kKernelLogWarn, "IO", "IoDeleteSymbolicLink: '%s' not found", name);
  return kStatusNameNotFound;
}

// Takes a terminated string and matches it exactly, letter case included. The result points into
// the table: it must not be freed, and its text vanishes when the link is deleted or the table is
// reset. Null means there is no such link.
const char* xbox_SymbolicLinkTarget(const char* name) {
  if (name == nullptr) return nullptr;
  for (const SymbolicLinkRow& row : symbolicLinks) {
    if (row.used && std::strcmp(row.name, name) == 0) return row.target;
  }
  return nullptr;
}

// Empties every row, so targets returned earlier by xbox_SymbolicLinkTarget no longer hold their
// text.
void xbox_SymbolicLinkTableReset() {
  for (SymbolicLinkRow& row : symbolicLinks) row = SymbolicLinkRow{};
}

// Zeroes packetSize bytes from the start of the packet, so the caller's block must be at least
// that large. A null packet is skipped.
void xbox_IoPacketInit(void* packet, uint16_t packetSize, uint8_t stackSize) {
  if (packet) std::memset(packet, 0, packetSize);
}

// Refuses through the return value alone: the packet itself is neither changed nor completed.
uint32_t xbox_IoPacketReject(void* device, void* packet) {
  return kStatusInvalidDeviceRequest;
}

// Reports success but posts nothing to the completion object, so no waiter is woken by this call.
// The trace line is its one effect.
uint32_t IoSetIoCompletion(void* completion, void* key, void* apcContext, uint32_t status,
                           uint32_t information) {
  xbox_KernelLog(kKernelLogTrace, "IO", "IoSetIoCompletion: completion=%p status=0x%08X (stubbed)",
                 completion, status);
  return kStatusSuccess;
}

uint32_t IoSynchronousDeviceIoControlRequest(uint32_t controlCode, void* device, void* input,
                                             uint32_t inputLength, void* output,
                                             uint32_t outputLength, uint32_t* returnedLength,
                                             uint8_t internal) {
  // Success is reported without any transfer, so the count must say zero. The output buffer is not
  // written, and a caller has to go by the count before reading it.
  if (returnedLength) *returnedLength = 0;
  xbox_KernelLog(kKernelLogTrace, "IO",
                 "IoSynchronousDeviceIoControlRequest: ioctl=0x%08X device=%p (stubbed)",
                 controlCode, device);
  return kStatusSuccess;
}

// Succeeds without moving data: after a read request, the buffer still holds whatever the caller
// had in it.
uint32_t IoSynchronousFsdRequest(uint32_t majorFunction, void* device, void* buffer,
                                 uint32_t length, int64_t* offset) {
  xbox_KernelLog(kKernelLogTrace, "IO", "IoSynchronousFsdRequest: major=%u device=%p (stubbed)",
                 majorFunction, device);
  return kStatusSuccess;
}

// Neither runs a driver nor completes the packet. The success status says only that the call
// returned.
uint32_t IofCallDriver(void* device, void* packet) {
  xbox_KernelLog(kKernelLogTrace, "IO", "IofCallDriver: device=%p irp=%p (stubbed)", device,
                 packet);
  return kStatusSuccess;
}

// ---- Bounded formatting ----

int xbox_FormatBoundedVa(char* buffer, size_t count, const char* format, va_list arguments) {
  // With a null buffer or zero count there is no room even for a terminator, so these are refused
  // before vsnprintf runs.
  if (buffer == nullptr || count == 0 || format == nullptr) return -1;
  // The result is the length the full text would have, without its terminator. With count 8,
  // "1234567" returns 7, while "12345678" gives 8 and is reported as -1, leaving the terminated
  // "1234567" in the buffer. The argument list is used up, so a caller must not read from it
  // again.
  const int written = std::vsnprintf(buffer, count, format, arguments);
  if (written < 0 || static_cast<size_t>(written) >= count) return -1;  // error, or cut short
  return written;
}

// Wraps the variable arguments and leaves all checks to xbox_FormatBoundedVa, so both forms share
// the same limits and the same -1 result.
int xbox_FormatBounded(char* buffer, size_t count, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const int written = xbox_FormatBoundedVa(buffer, count, format, arguments);
  va_end(arguments);
  return written;
}

// ---- The table ----

namespace {

// One row per listed ordinal, in position order. Rows whose implementation is null belong to
// services whose host side on this table is not built yet; the unbounded formatting exports
// (362, 364) are left without one on purpose: without a buffer size they cannot be made safe.
const NativeExportRow kNativeExportRows[] = {
    {5, "DbgBreakPoint", Entry(&xbox_DebugBreakPoint)},
    {8, "xbox_DebugPrintf", Entry(&xbox_DebugPrintf)},
    {9, "xbox_ReadDiscTrayState", Entry(&xbox_ReadDiscTrayState)},
    {14, "ExAllocatePool", Entry(&ExAllocatePool)},
    {15, "ExAllocatePoolWithTag", Entry(&ExAllocatePoolWithTag)},
    {16, "xbox_EventTypeRecord", &hostEventType},
    {17, "xbox_PoolBlockFree", Entry(&xbox_PoolBlockFree)},
    {23, "xbox_PoolBlockSizeQuery", Entry(&xbox_PoolBlockSizeQuery)},
    {29, "ExSaveNonVolatileSetting", Entry(&ExSaveNonVolatileSetting)},
    {38, "HalClearSoftwareInterrupt", Entry(&NativeDoNothing)},
    {39, "HalDisableSystemInterrupt", Entry(&NativeDoNothing)},
    {40, "xbox_CachePartitionCountData", &hostCachePartitionCount},
    {45, "HalReadSMBusValue", Entry(&HalReadSMBusValue)},
    {48, "HalRequestSoftwareInterrupt", Entry(&NativeDoNothing)},
    {50, "HalWriteSMBusValue", Entry(&HalWriteSMBusValue)},
    {61, "xbox_BuildDeviceControlPacket", Entry(&xbox_BuildDeviceControlPacket)},
    {62, "IoBuildSynchronousFsdRequest", Entry(&IoBuildSynchronousFsdRequest)},
    {64, "xbox_CompletionTypeRecord", &hostCompletionType},
    {65, "IoCreateDevice", Entry(&IoCreateDevice)},
    {67, "IoCreateSymbolicLink", Entry(&IoCreateSymbolicLink)},
    {68, "IoDeleteDevice", Entry(&IoDeleteDevice)},
    {69, "IoDeleteSymbolicLink", Entry(&IoDeleteSymbolicLink)},
    {70, "xbox_DeviceTypeRecord", &hostDeviceType},
    {71, "xbox_FileTypeRecord", &hostFileType},
    {73, "xbox_IoPacketInit", Entry(&xbox_IoPacketInit)},
    {74, "xbox_IoPacketReject", Entry(&xbox_IoPacketReject)},
    {79, "IoSetIoCompletion", Entry(&IoSetIoCompletion)},
    {81, "IoStartNextPacket", Entry(&NativeDoNothing)},
    {82, "IoStartNextPacketByKey", Entry(&NativeDoNothing)},
    {83, "IoStartPacket", Entry(&NativeDoNothing)},
    {84, "IoSynchronousDeviceIoControlRequest", Entry(&IoSynchronousDeviceIoControlRequest)},
    {85, "IoSynchronousFsdRequest", Entry(&IoSynchronousFsdRequest)},
    {86, "IofCallDriver", Entry(&IofCallDriver)},
    {87, "IofCompleteRequest", Entry(&NativeDoNothing)},
    {93, "KeAlertThread", Entry(&KeAlertThread)},
    {95, "KeBugCheck", Entry(&KeBugCheck)},
    {96, "KeBugCheckEx", Entry(&KeBugCheckEx)},
    {97, "KeCancelTimer", Entry(&KeCancelTimer)},
    {98, "KeConnectInterrupt", Entry(&KeConnectInterrupt)},
    {100, "KeDisconnectInterrupt", Entry(&KeDisconnectInterrupt)},
    {107, "KeInitializeDpc", Entry(&KeInitializeDpc)},
    {109, "KeInitializeInterrupt", Entry(&KeInitializeInterrupt)},
    {113, "KeInitializeTimerEx", Entry(&KeInitializeTimerEx)},
    {119, "KeInsertQueueDpc", Entry(&KeInsertQueueDpc)},
    {124, "xbox_ThreadBasePriorityQuery", Entry(&xbox_ThreadBasePriorityQuery)},
    {125, "xbox_InterruptTimeQuery", Entry(&xbox_InterruptTimeQuery)},
    {137, "xbox_DpcDequeue", Entry(&NativeReturnFalse)},
    {139, "KeRestoreFloatingPointState", Entry(&NativeReturnZero)},
    {142, "KeSaveFloatingPointState", Entry(&NativeReturnZero)},
    {143, "KeSetBasePriorityThread", Entry(&KeSetBasePriorityThread)},
    {145, "xbox_EventSignal", Entry(&xbox_EventSignal)},
    {149, "xbox_TimerArm", Entry(&xbox_TimerArm)},
    {150, "KeSetTimerEx", Entry(&KeSetTimerEx)},
    {153, "xbox_RunSynchronizedWithIsr", Entry(&xbox_RunSynchronizedWithIsr)},
    {156, "xbox_TickCountData", &hostTickCount},
    {158, "xbox_WaitMultiple", Entry(&xbox_WaitMultiple)},
    {159, "xbox_WaitSingle", Entry(&xbox_WaitSingle)},
    {164, "xbox_LaunchPageData", &hostLaunchPage},
    {165, "MmAllocateContiguousMemory", Entry(&MmAllocateContiguousMemory)},
    {166, "MmAllocateContiguousMemoryEx", Entry(&MmAllocateContiguousMemoryEx)},
    {167, "xbox_SystemMemoryAlloc", Entry(&xbox_SystemMemoryAlloc)},
    {169, "MmCreateKernelStack", Entry(&MmCreateKernelStack)},
    {170, "MmDeleteKernelStack", Entry(&MmDeleteKernelStack)},
    {171, "xbox_ContiguousMemoryFree", Entry(&xbox_ContiguousMemoryFree)},
    {172, "xbox_SystemMemoryFree", Entry(&xbox_SystemMemoryFree)},
    {173, "xbox_PhysicalAddressOf", Entry(&xbox_PhysicalAddressOf)},
    {175, "xbox_BufferPagesLock", Entry(&NativeDoNothing)},
    {176, "MmLockUnlockPhysicalPage", Entry(&NativeDoNothing)},
    {177, "MmMapIoSpace", Entry(&MmMapIoSpace)},
    {178, "xbox_ContiguousMemoryPersist", Entry(&NativeDoNothing)},
    {179, "MmQueryAddressProtect", Entry(&MmQueryAddressProtect)},
    {180, "xbox_AllocationSizeQuery", Entry(&xbox_AllocationSizeQuery)},
    {181, "xbox_MemoryStatisticsQuery", Entry(&xbox_MemoryStatisticsQuery)},
    {182, "xbox_AddressProtectSet", Entry(&xbox_AddressProtectSet)},
    {183, "MmUnmapIoSpace", Entry(&MmUnmapIoSpace)},
    {184, "NtAllocateVirtualMemory", Entry(&NtAllocateVirtualMemory)},
    {186, "NtClearEvent", Entry(&NtClearEvent)},
    {189, "NtCreateEvent", Entry(&NtCreateEvent)},
    {190, "NtCreateFile", Entry(&NtCreateFile)},
    {192, "NtCreateMutant", Entry(&NtCreateMutant)},
    {193, "NtCreateSemaphore", Entry(&NtCreateSemaphore)},
    {196, "NtDeviceIoControlFile", Entry(&NtDeviceIoControlFile)},
    {197, "NtDuplicateObject", Entry(&NtDuplicateObject)},
    {198, "xbox_FileFlush", Entry(&xbox_FileFlush)},
    {199, "NtFreeVirtualMemory", Entry(&NtFreeVirtualMemory)},
    {200, "NtFsControlFile", Entry(&NtFsControlFile)},
    {207, "xbox_DirectoryQuery", Entry(&xbox_DirectoryQuery)},
    {211, "NtQueryInformationFile", Entry(&NtQueryInformationFile)},
    {217, "NtQueryVirtualMemory", Entry(&NtQueryVirtualMemory)},
    {218, "NtQueryVolumeInformationFile", Entry(&NtQueryVolumeInformationFile)},
    {219, "xbox_FileRead", Entry(&xbox_FileRead)},
    {221, "NtReleaseMutant", Entry(&NtReleaseMutant)},
    {222, "NtReleaseSemaphore", Entry(&NtReleaseSemaphore)},
    {224, "NtResumeThread", Entry(&NtResumeThread)},
    {225, "NtSetEvent", Entry(&NtSetEvent)},
    {226, "NtSetInformationFile", Entry(&NtSetInformationFile)},
    {228, "NtSetSystemTime", Entry(&NtSetSystemTime)},
    {231, "NtSuspendThread", Entry(&NtSuspendThread)},
    {233, "xbox_HandleWait", Entry(&xbox_HandleWait)},
    {234, "xbox_HandleWaitAlertable", Entry(&xbox_HandleWaitAlertable)},
    {235, "xbox_HandlesWaitMultiple", Entry(&xbox_HandlesWaitMultiple)},
    {236, "NtWriteFile", Entry(&NtWriteFile)},
    {246, "xbox_ObjectFromHandle", Entry(&xbox_ObjectFromHandle)},
    {247, "ObReferenceObjectByName", Entry(&ObReferenceObjectByName)},
    {250, "xbox_ObjectRelease", Entry(&NativeDoNothing)},
    {251, "ObfReferenceObject", Entry(&NativeDoNothing)},
    {252, "PhyGetLinkState", Entry(&NativeReturnOne)},
    {253, "PhyInitialize", Entry(&NativeReturnZero)},
    {255, "PsCreateSystemThreadEx", Entry(&PsCreateSystemThreadEx)},
    {258, "PsTerminateSystemThread", Entry(&PsTerminateSystemThread)},
    {259, "xbox_ThreadTypeRecord", &hostThreadType},
    {260, "xbox_AnsiToUnicodeString", Entry(&xbox_AnsiToUnicodeString)},
    {269, "xbox_CompareMemoryWord", Entry(&xbox_CompareMemoryWord)},
    {277, "xbox_CriticalSectionEnter", Entry(&NativeDoNothing)},
    {290, "xbox_UnicodeStringInit", Entry(&xbox_UnicodeStringInit)},
    {291, "xbox_CriticalSectionInit", Entry(&NativeDoNothing)},
    {294, "xbox_CriticalSectionLeave", Entry(&NativeDoNothing)},
    {302, "RtlRaiseException", Entry(&xbox_RaiseHostException)},
    {308, "xbox_UnicodeToAnsiString", Entry(&xbox_UnicodeToAnsiString)},
    {312, "RtlUnwind", Entry(&xbox_HostUnwind)},
    {321, "xbox_EepromKeyData", hostEepromKey},
    {322, "xbox_HardwareInfoData", &hostHardwareInfo},
    {323, "xbox_DiskKeyData", hostDiskKey},
    {324, "xbox_KernelVersionData", &hostKernelVersion},
    {325, "xbox_SignatureKeyData", hostSignatureKey},
    {326, "xbox_ImageFileNameData", &hostImageFileName},
    {327, "XeLoadSection", Entry(&XeLoadSection)},
    {328, "XeUnloadSection", Entry(&XeUnloadSection)},
    {333, "WRITE_PORT_BUFFER_USHORT", Entry(&NativeDoNothing)},
    {334, "WRITE_PORT_BUFFER_ULONG", Entry(&NativeDoNothing)},
    {335, "xbox_Sha1Init", Entry(&xbox_Sha1Init)},
    {336, "xbox_Sha1Update", Entry(&xbox_Sha1Update)},
    {337, "xbox_Sha1Final", Entry(&xbox_Sha1Final)},
    {338, "xbox_Rc4Schedule", Entry(&xbox_Rc4Schedule)},
    {339, "xbox_Rc4Apply", Entry(&xbox_Rc4Apply)},
    {340, "xbox_HmacSha1", Entry(&xbox_HmacSha1)},
    {341, "XcPKEncPublic", Entry(&XcPKEncPublic)},
    {342, "XcPKDecPrivate", Entry(&XcPKDecPrivate)},
    {343, "xbox_PublicKeyLength", Entry(&xbox_PublicKeyLength)},
    {344, "xbox_Pkcs1SignatureCheck", Entry(&xbox_Pkcs1SignatureCheck)},
    {345, "XcModExp", Entry(&XcModExp)},
    {346, "XcDESKeyParity", Entry(&NativeDoNothing)},
    {347, "XcKeyTable", Entry(&NativeDoNothing)},
    {348, "XcBlockCrypt", Entry(&NativeDoNothing)},
    {349, "XcBlockCryptCBC", Entry(&NativeDoNothing)},
    {350, "XcCryptService", Entry(&NativeDoNothing)},
    {351, "XcUpdateCrypto", Entry(&NativeDoNothing)},
    {352, "RtlRip", Entry(&RtlRip)},
    {353, "xbox_LanKeyData", hostLanKey},
    {354, "xbox_AltSignatureKeysData", hostAltSignatureKeys},
    {355, "xbox_PublicKeyData", hostPublicKey},
    {356, "xbox_BootVideoModeData", &hostBootVideoMode},
    {357, "xbox_IdeChannelData", hostIdeChannel},
    {358, "xbox_ResetPendingQuery", Entry(&NativeReturnFalse)},
    {359, "IoMarkIrpMustComplete", Entry(&NativeDoNothing)},
    {360, "HalInitiateShutdown", Entry(&HalInitiateShutdown)},
    {361, "xbox_FormatBounded", Entry(&xbox_FormatBounded)},
    {362, "xbox_Format", nullptr},
    {363, "xbox_FormatBoundedVa", Entry(&xbox_FormatBoundedVa)},
    {364, "xbox_FormatVa", nullptr},
};

// Taken from the array itself, so adding a row needs no second edit. The check below stops the
// build if the rows outgrow the positions.
constexpr uint32_t kNativeExportRowCount =
    static_cast<uint32_t>(sizeof(kNativeExportRows) / sizeof(kNativeExportRows[0]));
static_assert(kNativeExportRowCount <= kNativeExportPositions, "the table has 378 positions");

}  // namespace

namespace kv_kernel {

// Zero-initialized, so every position reads as null and both counts as 0 until
// FillNativeExportTable runs.
NativeExportTable nativeTable{};

// Can be run again: it resets both counters and rewrites every position. Positions follow the
// order of the rows, not the ordinals, so position 0 holds the entry for ordinal 5 and position 1
// the one for ordinal 8.
void FillNativeExportTable() {
  NativeExportTable& table = nativeTable;
  table.resolved = 0;
  table.unresolved = 0;
  hostTickCount = GetTickCount();
  // Only the listed positions count; positions past the list are empty, not unresolved.
  for (uint32_t position = 0; position < kNativeExportPositions; ++position) {
    if (position >= kNativeExportRowCount) {
      table.positions[position] = nullptr;
      continue;
    }
    // Goes through the ordinal search, so the table holds the same pointer that a direct query by
    // ordinal returns.
    const void* implementation = xbox_NativeExportFor(kNativeExportRows[position].ordinal);
    if (implementation) {
      table.positions[position] = implementation;
      ++table.resolved;
    } else {
      // A listed row without an implementation gets a callable placeholder instead of null.
      // Ordinals 362 and 364 end up here, and each adds one to the unresolved count.
      table.positions[position] = Entry(&xbox_UnresolvedThunk);
      ++table.unresolved;
    }
  }
}

// Nulls the positions but keeps both counters, so xbox_NativeExportCounts goes on reporting the
// last fill.
void ClearNativeExportTable() {
  for (const void*& position : nativeTable.positions) position = nullptr;
}

}  // namespace kv_kernel

// Returns the constant row list itself, which lives as long as the program and must not be freed.
// It can be read before the table is filled. The count is optional.
const NativeExportRow* xbox_NativeExportRows(uint32_t* count) {
  if (count) *count = kNativeExportRowCount;
  return kNativeExportRows;
}

// Searches by ordinal and does not need the filled table. Null has two meanings: the ordinal is
// not listed, or its row has no implementation. The result may be the address of a data record, so
// not every pointer can be called.
const void* xbox_NativeExportFor(uint32_t ordinal) {
  for (const NativeExportRow& row : kNativeExportRows) {
    if (row.ordinal == ordinal) return row.implementation;
  }
  return nullptr;
}

// Takes a position, not an ordinal: ordinal 5 is found at position 0. Null comes back for a
// position out of range, one past the listed rows, or any position while the table is cleared.
const void* xbox_NativeExportAt(uint32_t position) {
  return position < kNativeExportPositions ? kv_kernel::nativeTable.positions[position] : nullptr;
}

// Either output may be null when the caller wants just the other. The two values add up to the
// number of listed rows after a fill; empty positions past the list are in neither.
void xbox_NativeExportCounts(uint32_t* resolved, uint32_t* unresolved) {
  if (resolved) *resolved = kv_kernel::nativeTable.resolved;
  if (unresolved) *unresolved = kv_kernel::nativeTable.unresolved;
}

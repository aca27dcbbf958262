// The kernel call bridge at start-up: the executable's thunk table registration, the kernel
// data block at guest 0x87E000 and the rewrite of every kernel import into a synthetic thunk
// address (functions) or a data-block address (data), with the tables the rewrite uses.
#include <windows.h>

#include <array>
#include <initializer_list>
#include <cstdio>
#include <cstring>

#include "runtime/core/core.h"
#include "runtime/kernel/bridge_helpers.h"
#include "runtime/kernel/kernel_internal.h"

KernelThunkSlots xbox_ThunkSlots{};

// The core's thunk-range stage hands kernel calls to the dispatcher; naming it here keeps the
// dispatcher linked into every program that starts the bridge, whatever the link order.
const KernelBridge kv_kernel::dispatchEntry = &xbox_KernelCallDispatch;

namespace {

using kv_bridge::Write16;
using kv_bridge::Write32;
using kv_bridge::Write8;

// Stdcall argument bytes by ordinal; every ordinal not listed pops nothing. Ordinal 188
// (directory object creation) takes two arguments and pops their 8 bytes.
struct ArgumentBytesRow {
  uint32_t bytes;
  std::initializer_list<uint16_t> ordinals;
};

constexpr uint32_t kMaxOrdinal = 512;

std::array<uint8_t, kMaxOrdinal> BuildArgumentBytes() {
  const ArgumentBytesRow rows[] = {
      {4, {4,   14,  17,  23,  40,  49,  69,  97,  98,  100, 124, 128, 137, 139, 142, 151, 165,
           171, 173, 179, 180, 181, 187, 195, 252, 258, 277, 291, 294, 301, 302, 337, 345, 359}},
      {8, {15,  41,  44,  47,  67,  83,  95,  113, 143, 167, 168, 169, 170, 172,
           176, 188, 198, 203, 210, 225, 228, 253, 289, 304, 305, 339, 353}},
      {12, {74,  84,  99,  107, 119, 145, 153, 175, 177, 178, 182, 197, 199, 215, 222, 232,
            233, 246, 256, 260, 269, 279, 308, 335, 336, 338, 340, 344, 346, 349, 354}},
      {16, {2, 85, 149, 189, 193, 217, 234, 312}},
      {20, {24, 81, 87, 150, 159, 166, 184, 211, 218, 226, 247, 347}},
      {24, {3, 46, 202, 235}},
      {28, {109}},
      {32, {86, 158, 219, 236}},
      {36, {62, 190}},
      {40, {66, 196, 200, 207, 255}},
  };
  std::array<uint8_t, kMaxOrdinal> table{};
  for (const ArgumentBytesRow& row : rows) {
    for (uint16_t ordinal : row.ordinals) table[ordinal] = static_cast<uint8_t>(row.bytes);
  }
  return table;
}

const std::array<uint8_t, kMaxOrdinal> kArgumentBytes = BuildArgumentBytes();

// The data exports: each points at its record inside the kernel data block.
struct DataExportRow {
  uint32_t ordinal;
  uint32_t offset;
  const char* name;
};

const DataExportRow kDataExports[] = {
    {16, 0x050, "xbox_EventTypeRecord"},      {40, 0x094, "xbox_CachePartitionCountData"},
    {64, 0x070, "xbox_CompletionTypeRecord"}, {70, 0x080, "xbox_DeviceTypeRecord"},
    {71, 0x090, "xbox_FileTypeRecord"},       {156, 0x020, "xbox_TickCountData"},
    {164, 0x030, "xbox_LaunchPageData"},      {259, 0x040, "xbox_ThreadTypeRecord"},
    {321, 0x0A0, "xbox_EepromKeyData"},       {322, 0x000, "xbox_HardwareInfoData"},
    {323, 0x100, "xbox_DiskKeyData"},         {324, 0x010, "xbox_KernelVersionData"},
    {325, 0x110, "xbox_SignatureKeyData"},    {326, 0x060, "xbox_ImageFileNameData"},
    {353, 0x120, "xbox_LanKeyData"},          {354, 0x130, "xbox_AltSignatureKeysData"},
    {355, 0x300, "xbox_PublicKeyData"},       {356, 0x098, "xbox_BootVideoModeData"},
    {357, 0x0B0, "xbox_IdeChannelData"},
};

// The bridged exports, in ordinal order.
#define KV_KERNEL_BRIDGE_ROW(ordinal, name, bridge, arguments) {ordinal, name, &bridge, arguments},
const KernelBridgeRow kBridgeRows[] = {KV_KERNEL_BRIDGE_ROWS(KV_KERNEL_BRIDGE_ROW)};
#undef KV_KERNEL_BRIDGE_ROW

std::array<KernelBridge, kMaxOrdinal> BuildBridgeIndex() {
  std::array<KernelBridge, kMaxOrdinal> index{};
  for (const KernelBridgeRow& row : kBridgeRows) {
    if (row.ordinal < kMaxOrdinal) index[row.ordinal] = row.bridge;
  }
  return index;
}

const std::array<KernelBridge, kMaxOrdinal> kBridgeIndex = BuildBridgeIndex();

constexpr const char kImageFileName[] = "\\Device\\CdRom0\\default.xbe";
static_assert(sizeof(kImageFileName) == 27, "image file name with its terminator is 27 bytes");

// The kernel data block as the guest sees it; bytes not written here are zero.
void WriteKernelDataBlock() {
  const uint32_t base = kKernelDataBlockAddress;
  std::memset(guest_HostAddress(base), 0, kKernelDataBlockSize);
  Write32(base + 0x000, 0);  // hardware flags
  Write8(base + 0x004, 0xA1);
  Write8(base + 0x005, 0xB1);
  Write16(base + 0x010, 1);  // kernel version 1.0.5849.0
  Write16(base + 0x012, 0);
  Write16(base + 0x014, 5849);
  Write16(base + 0x016, 0);
  Write32(base + 0x020, GetTickCount());
  Write32(base + 0x030, 0);   // no launch data page
  Write16(base + 0x060, 26);  // image file name: length, maximum, buffer
  Write16(base + 0x062, 27);
  Write32(base + 0x064, base + 0x500);
  Write32(base + 0x094, 3);  // cache partitions
  Write32(base + 0x098, 0);  // boot video mode
  Write32(base + 0x09C, base + 0x0B0);
  Write32(base + 0x0B0, 0x49444558);    // "XEDI"
  Write32(base + 0x0D8, base + 0x0D8);  // empty list head
  Write32(base + 0x0DC, base + 0x0D8);
  std::memcpy(guest_HostAddress(base + 0x500), kImageFileName, sizeof(kImageFileName));
}

// Timers, DPC queue and their flags start empty when the kernel bridge starts.
void ResetTimersAndDpcs() {
  GuestEventState& events = guest_EventState;
  for (GuestTimerEntry& timer : events.timers) timer = GuestTimerEntry{};
  events.dpcQueueLength = 0;
  events.dpcPending.store(0);
  events.timerDue.store(0);
  events.expiringTimers = 0;
  events.earliestDueTime.store(0);
}

}  // namespace

namespace kv_kernel {

bool ReadSwitch(const char* name, char* value, uint32_t capacity) {
  char local[2];
  char* target = capacity > 0 ? value : local;
  DWORD size = capacity > 0 ? capacity : sizeof(local);
  SetLastError(ERROR_SUCCESS);
  DWORD n = GetEnvironmentVariableA(name, target, size);
  if (n == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return false;
    target[0] = '\0';
    return true;
  }
  if (n >= size) target[0] = '\0';  // too long for the buffer: treated as unreadable text
  return true;
}

}  // namespace kv_kernel

void xbox_RegisterThunkTable(uint32_t guestAddress, uint32_t count) {
  if (guestAddress == 0) return;
  xbox_ThunkSlots.thunkTableAddress = guestAddress;
  if (count == 0) return;
  if (count > kKernelThunkSlotCount) {
    std::fprintf(stderr, "  Kernel thunk bridge: XBE declares %u thunk slots, clamping to %d\n",
                 count, static_cast<int>(kKernelThunkSlotCount));
    std::fflush(stderr);
    count = kKernelThunkSlotCount;
  }
  xbox_ThunkSlots.slotCount = count;
}

uint32_t xbox_ArgumentBytesForOrdinal(uint32_t ordinal) {
  return ordinal < kMaxOrdinal ? kArgumentBytes[ordinal] : 0;
}

KernelBridge xbox_BridgeForOrdinal(uint32_t ordinal) {
  return ordinal < kMaxOrdinal ? kBridgeIndex[ordinal] : nullptr;
}

const KernelBridgeRow* xbox_BridgeRows(uint32_t* count) {
  if (count) *count = static_cast<uint32_t>(sizeof(kBridgeRows) / sizeof(kBridgeRows[0]));
  return kBridgeRows;
}

uint32_t xbox_DataExportAddress(uint32_t ordinal) {
  for (const DataExportRow& row : kDataExports) {
    if (row.ordinal == ordinal) return kKernelDataBlockAddress + row.offset;
  }
  return 0;
}

bool xbox_TraceKernelCallsEnabled() {
  static const bool enabled = [] {
    char value[64];
    if (!kv_kernel::ReadSwitch("KESTRION_TRACE_KERNEL_CALLS", value, sizeof(value))) return false;
    return value[0] != '\0' && std::strcmp(value, "0") != 0;
  }();
  return enabled;
}

void xbox_KernelBridgeInit() {
  KernelThunkSlots& slots = xbox_ThunkSlots;
  const uint32_t table = slots.thunkTableAddress;
  const uint32_t count = slots.slotCount;
  std::fprintf(stderr, "  Kernel thunk bridge: resolving %d entries at 0x%08X\n",
               static_cast<int>(count), table);

  ResetTimersAndDpcs();

  // The table comes from the executable: it must lie wholly inside guest RAM.
  const bool tableUsable = table != 0 && guest_IsPointerRange(table, uint64_t{count} * 4);
  if (table != 0 && !tableUsable) {
    std::fprintf(stderr,
                 "  Kernel thunk bridge: thunk table 0x%08X (%u entries) lies outside guest "
                 "memory, not rewritten\n",
                 table, count);
  }

  DWORD previousProtection = 0;
  bool protectionChanged = false;
  if (tableUsable && count > 0) {
    protectionChanged = VirtualProtect(guest_HostAddress(table), SIZE_T{count} * 4, PAGE_READWRITE,
                                       &previousProtection) != 0;
  }

  WriteKernelDataBlock();
  std::fprintf(stderr, "  Kernel data exports: initialized at Xbox VA 0x%08X\n",
               kKernelDataBlockAddress);

  int resolved = 0, bridged = 0, stubs = 0;
  const uint32_t rewritten = tableUsable ? count : 0;
  for (uint32_t i = 0; i < rewritten; ++i) {
    const uint32_t entryAddress = table + 4 * i;
    const uint32_t entry = kv_bridge::Read32(entryAddress);
    if ((entry & 0x80000000u) == 0) continue;  // import by name, or the terminating zero
    const uint32_t ordinal = entry & 0x7FFFFFFFu;
    slots.ordinal[i] = ordinal;
    ++resolved;
    if (uint32_t data = xbox_DataExportAddress(ordinal)) {
      Write32(entryAddress, data);
      ++bridged;
      continue;
    }
    slots.bridge[i] = xbox_BridgeForOrdinal(ordinal);
    slots.argumentBytes[i] = xbox_ArgumentBytesForOrdinal(ordinal);
    Write32(entryAddress, kKernelThunkBase + 4 * i);
    if (slots.bridge[i]) {
      ++bridged;
    } else {
      ++stubs;
    }
  }

  if (protectionChanged) {
    DWORD ignored = 0;
    VirtualProtect(guest_HostAddress(table), SIZE_T{count} * 4, previousProtection, &ignored);
  }

  std::fprintf(stderr, "  Kernel thunk bridge: %d/%d resolved (%d bridged, %d stub)\n", resolved,
               static_cast<int>(count), bridged, stubs);
  std::fprintf(stderr, "  Synthetic VA range: 0x%08X-0x%08X\n", kKernelThunkBase,
               kKernelThunkBase + 4u * static_cast<uint32_t>(resolved) - 4u);
  std::fflush(stderr);
}

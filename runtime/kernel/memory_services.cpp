// Memory services: every block the game asks the kernel for lies in guest memory, served by
// XboxHeap (pool and system memory from its bottom, contiguous memory page-rounded from its
// top). Protection changes act on the host pages behind guest memory. The native export
// table's host-memory implementations live here too.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <malloc.h>

#include "runtime/core/core.h"
#include "runtime/kernel/bridge_helpers.h"
#include "runtime/kernel/kernel_internal.h"
#include "runtime/kernel/services_internal.h"

using kv_bridge::Argument;
using kv_bridge::SetResult;

namespace {

constexpr uint32_t kPageBytes = 4096;
constexpr uint32_t kPoolAlignment = 16;
// Same values as the Win32 MEM_RESERVE and MEM_RELEASE flags, which lets the host-memory functions
// below pass the caller's type straight to VirtualAlloc and VirtualFree.
constexpr uint32_t kMemReserve = 0x2000;
constexpr uint32_t kMemRelease = 0x8000;
constexpr uint32_t kGpuInstanceMemory = 0x03FF0000;
constexpr uint32_t kGpuInstancePadding = 0x10000;
// Guest size of the statistics record: this many bytes are checked as writable and stored as its
// length, while the copy uses sizeof(XboxMemoryStatistics), so the two must stay equal.
constexpr uint32_t kStatisticsBytes = 36;
// 0x4000 pages of 4096 bytes are 64 MB, the total that the game is told.
constexpr uint32_t kTotalPages = 0x4000;
constexpr int32_t kTracedCalls = 200;
constexpr int32_t kContiguousReportCalls = 100;

// XboxHeap serves guest blocks only while the guest memory layout that it lives in is mapped
// (and is the memory the guest context uses); before that every allocation fails.
bool HeapReady() {
  const uint8_t* base = xbox_GetMemoryBase();
  // The null test is needed as well as the comparison: two null pointers would compare equal and
  // pass as ready.
  return base != nullptr && base == guest_Context.memoryBase;
}
// The bridges reach XboxHeap through these wrappers and not directly. Before the layout is mapped
// an allocation or size query gives 0, which a bridge hands on as a null guest address or an
// unknown size, and a free does nothing.
uint32_t GuestHeapAllocDefault(uint32_t size, uint32_t alignment) {
  return HeapReady() ? xbox_HeapAllocDefault(size, alignment) : 0;
}
uint32_t GuestHeapAllocPages(uint32_t size, uint32_t alignment) {
  return HeapReady() ? xbox_HeapAllocPages(size, alignment) : 0;
}
void GuestHeapFree(uint32_t address) {
  if (HeapReady()) xbox_HeapFree(address);
}
uint32_t GuestHeapBlockSize(uint32_t address) {
  return HeapReady() ? xbox_HeapBlockSize(address) : 0;
}
uint32_t GuestHeapBlockInfo(uint32_t address) {
  return HeapReady() ? xbox_HeapBlockInfo(address) : 0;
}

// Limits the trace to the start of a run: the counter covers all kernel calls and not just memory
// calls, so an allocation after call 200 is not printed even if it is the first one.
bool TracingCall() {
  return xbox_TraceKernelCallsEnabled() && xbox_ThunkSlots.callCount <= kTracedCalls;
}

// ---- Contiguous-allocation trace ----

struct ContiguousTraceBlock {
  uint32_t address;
  uint32_t size;
};
constexpr uint32_t kContiguousTraceBlocks = 160;
// Traced blocks not yet freed, packed in the first contiguousTraceCount slots in no fixed order.
ContiguousTraceBlock contiguousTrace[kContiguousTraceBlocks];
uint32_t contiguousTraceCount = 0;

bool TracedContiguousSize(uint32_t size) {
  // With no buffer the switch is only tested for existence, so its value does not matter. The
  // static keeps the first answer, so a change of the environment during the run has no effect.
  static const bool small = kv_kernel::ReadSwitch("KESTRION_TRACE_CONTIG_36K", nullptr, 0);
  static const bool surfaces = kv_kernel::ReadSwitch("KESTRION_TRACE_CONTIG_SURFACES", nullptr, 0);
  // The size is compared as the game requested it, before any page rounding: 18432 or 36864 bytes
  // here, and the three larger sizes below under the other switch.
  if (small && (size == 0x4800 || size == 0x9000)) return true;
  return surfaces && (size == 614400 || size == 1228800 || size == 2457600);
}

void ContiguousTraceLine(const char* what, uint32_t address, uint32_t size, uint32_t alignment) {
  const GuestContext& c = guest_Context;
  std::fprintf(stderr, "[CONTIG-TRACE] %s=%08X size=%u align=%u guest=%08X game=", what, address,
               size, alignment, c.currentFunction);
  // Both histories are rings whose counters keep growing, so the newest entries are found by
  // counting back from the counter, and they print oldest first. With callHistoryCount = 300,
  // entries 276 to 299 are shown, from slots 20 to 43 of 256. With a count of 10, only those 10
  // are shown.
  const uint32_t history = std::min<uint32_t>(c.callHistoryCount, 24);
  for (uint32_t i = 0; i < history; ++i) {
    std::fprintf(stderr, "%s%08X", i ? "," : "",
                 c.callHistory[(c.callHistoryCount - history + i) % 256]);
  }
  std::fprintf(stderr, " full=");
  // The second ring has 64 slots, so the 48 shown here must not grow past 64, or slots would
  // repeat. With a count of 100, entries 52 to 99 are read, wrapping from slot 63 to slot 0.
  const uint32_t recent = std::min<uint32_t>(c.recentFunctionCount, 48);
  for (uint32_t i = 0; i < recent; ++i) {
    std::fprintf(stderr, "%s%08X", i ? "," : "",
                 c.recentFunctions[(c.recentFunctionCount - recent + i) % 64]);
  }
  std::fprintf(stderr, "\n");
  std::fflush(stderr);
}

void TraceContiguousAlloc(uint32_t address, uint32_t size, uint32_t alignment) {
  if (address == 0 || !TracedContiguousSize(size)) return;
  // A full table drops the new block without a line, so its later free is not reported either:
  // each free line has a matching alloc line before it.
  if (contiguousTraceCount >= kContiguousTraceBlocks) return;
  contiguousTrace[contiguousTraceCount++] = ContiguousTraceBlock{address, size};
  ContiguousTraceLine("alloc", address, size, alignment);
}

void TraceContiguousFree(uint32_t address) {
  for (uint32_t i = 0; i < contiguousTraceCount; ++i) {
    if (contiguousTrace[i].address != address) continue;
    // The free call carries only an address, so the size comes from the table. The alignment was
    // not recorded, and the page size is printed even for a block allocated with a larger one.
    ContiguousTraceLine("free", address, contiguousTrace[i].size, kPageBytes);
    // The last entry fills the gap, which keeps the table packed without shifting. With three
    // entries and a match in slot 0, slot 2 moves to slot 0 and the count becomes 2.
    contiguousTrace[i] = contiguousTrace[--contiguousTraceCount];
    return;
  }
}

uint32_t AvailablePages(bool* known) {
  MEMORYSTATUSEX status{};
  // GlobalMemoryStatusEx fails unless the length is set before the call.
  status.dwLength = sizeof(status);
  *known = GlobalMemoryStatusEx(&status) != 0;
  if (!*known) return 0;
  const uint64_t pages = status.ullAvailPhys / kPageBytes;
  // A host usually has far more free memory than the 16384 pages reported as the total, so a
  // larger count becomes half the total and available never exceeds total. For example, 8 GB free
  // is 2097152 pages and is reported as 8192, while 16384 or fewer pass unchanged.
  return pages <= kTotalPages ? static_cast<uint32_t>(pages) : kTotalPages / 2;
}

}  // namespace

uint32_t xbox_HostProtection(uint32_t xboxProtection) {
  // Only the low byte selects the protection, so modifier bits above it are dropped: 0x204 is
  // handled as 0x04 and gives PAGE_READWRITE, as does any value without a case of its own.
  switch (xboxProtection & 0xFF) {
    case 0x01:
      return PAGE_NOACCESS;
    case 0x02:
      return PAGE_READONLY;
    case 0x08:
      return PAGE_WRITECOPY;
    case 0x10:
      return PAGE_EXECUTE;
    case 0x20:
      return PAGE_EXECUTE_READ;
    case 0x40:
      return PAGE_EXECUTE_READWRITE;
    default:
      return PAGE_READWRITE;
  }
}

uint32_t xbox_GuestRamProtection(uint32_t xboxProtection) {
  // Guest code never runs on the host (it is translated ahead of time), so no protection makes
  // guest RAM executable; and a copy-on-write view would split RAM from its other views.
  switch (xboxProtection & 0xFF) {
    // Execute-only (0x10) and execute-read (0x20) become read-only, since the game may still read
    // its code as data. 0x08 and 0x40 have no case and fall to read-write.
    case 0x01:
      return PAGE_NOACCESS;
    case 0x02:
    case 0x10:
    case 0x20:
      return PAGE_READONLY;
    default:
      return PAGE_READWRITE;
  }
}

uint32_t xbox_MemoryStatisticsQuery(XboxMemoryStatistics* statistics) {
  if (statistics == nullptr) return kStatusInvalidParameter;
  bool known = false;
  const uint32_t available = AvailablePages(&known);
  // Both failures return before the record is touched. On success it is cleared first, so the
  // fields not set below read as zero.
  if (!known) return kStatusUnsuccessful;
  *statistics = XboxMemoryStatistics{};
  statistics->length = kStatisticsBytes;
  statistics->totalPages = kTotalPages;
  statistics->availablePages = available;
  return kStatusSuccess;
}

// ---- Bridges ----

// ExAllocatePool (size).
void xbox_BridgeAllocatePool() {
  const uint32_t size = Argument(0);
  const uint32_t address = GuestHeapAllocDefault(size, kPoolAlignment);
  if (TracingCall()) {
    std::fprintf(stderr, "  [KERNEL] ExAllocatePool: size=%u -> Xbox VA 0x%08X\n", size, address);
    std::fflush(stderr);
  }
  SetResult(address);
}

// ExAllocatePoolWithTag (size, tag): the tag only shows in the trace.
void xbox_BridgeAllocatePoolWithTag() {
  const uint32_t size = Argument(0);
  const uint32_t tag = Argument(1);
  const uint32_t address = GuestHeapAllocDefault(size, kPoolAlignment);
  if (TracingCall()) {
    // Tag bytes are printed from the lowest up, which is their order in memory: 0x31304741 shows
    // as 'AG01'. A byte outside printable ASCII shows as a dot, so it cannot disturb the terminal.
    auto printable = [](uint32_t byte) { return byte >= 0x20 && byte < 0x7F ? char(byte) : '.'; };
    std::fprintf(stderr,
                 "  [KERNEL] ExAllocatePoolWithTag: size=%u tag='%c%c%c%c' -> Xbox VA 0x%08X\n",
                 size, printable(tag & 0xFF), printable((tag >> 8) & 0xFF),
                 printable((tag >> 16) & 0xFF), printable(tag >> 24), address);
    std::fflush(stderr);
  }
  SetResult(address);
}

// xbox_PoolBlockFree (address) and xbox_ContiguousMemoryFree (address).
void xbox_BridgePoolBlockFree() {
  const uint32_t address = Argument(0);
  GuestHeapFree(address);
  SetResult(0);
}

void xbox_BridgeContiguousMemoryFree() {
  const uint32_t address = Argument(0);
  // The entry leaves the trace table before the heap can hand the address out again; otherwise a
  // new block could be listed beside the old one under the same address. An address that was not
  // traced is ignored.
  TraceContiguousFree(address);
  GuestHeapFree(address);
  SetResult(0);
}

// xbox_PoolBlockSizeQuery (address): the requested length, else the block size.
void xbox_BridgePoolBlockSizeQuery() {
  const uint32_t address = Argument(0);
  const uint32_t requested = GuestHeapBlockInfo(address);
  // A requested length of 0 means that none is available, and the block size is used instead.
  SetResult(requested != 0 ? requested : GuestHeapBlockSize(address));
}

// MmAllocateContiguousMemory (size): whole pages from the top of XboxHeap.
void xbox_BridgeAllocateContiguous() {
  const uint32_t size = Argument(0);
  const uint32_t address = GuestHeapAllocPages(size, kPageBytes);
  // Unlike the other allocation traces, this report needs no trace switch: it prints whenever the
  // kernel call count is at most 100.
  if (xbox_ThunkSlots.callCount <= kContiguousReportCalls) {
    std::fprintf(stderr, "  [KERNEL] MmAllocateContiguousMemory: size=%u -> Xbox VA 0x%08X\n", size,
                 address);
    std::fflush(stderr);
  }
  TraceContiguousAlloc(address, size, kPageBytes);
  SetResult(address);
}

// MmAllocateContiguousMemoryEx (size, lowest, highest, alignment, protection): the address
// bounds and the protection are not used.
void xbox_BridgeAllocateContiguousEx() {
  const uint32_t size = Argument(0);
  // The page size is the least alignment: a request for 0 or 16 becomes 4096, while 65536 is kept.
  const uint32_t alignment = std::max(kPageBytes, Argument(3));
  const uint32_t address = GuestHeapAllocPages(size, alignment);
  if (xbox_ThunkSlots.callCount <= kContiguousReportCalls) {
    std::fprintf(stderr,
                 "  [KERNEL] MmAllocateContiguousMemoryEx: size=%u align=%u -> Xbox VA 0x%08X\n",
                 size, alignment, address);
    std::fflush(stderr);
  }
  TraceContiguousAlloc(address, size, alignment);
  SetResult(address);
}

// xbox_SystemMemoryAlloc (size, protection).
void xbox_BridgeSystemMemoryAlloc() {
  SetResult(GuestHeapAllocDefault(Argument(0), kPageBytes));
}

// MmClaimGpuInstanceMemory (size, padding pointer): the fixed instance-memory answer.
void xbox_BridgeClaimGpuInstanceMemory() {
  const uint32_t size = Argument(0);
  const uint32_t paddingPointer = Argument(1);
  uint32_t padding = 0;
  // The padding variable serves the trace alone and stays 0 when the guest pointer could not be
  // written. The instance address is returned in either case, whatever the size. Address plus
  // padding is 0x04000000, the end of the 64 MB reported as total memory.
  if (kv_bridge::WriteOut32(paddingPointer, kGpuInstancePadding)) padding = kGpuInstancePadding;
  if (TracingCall()) {
    std::fprintf(stderr,
                 "  [KERNEL] MmClaimGpuInstanceMemory: size=%u padding_va=%08X padding=%08X "
                 "result=%08X\n",
                 size, paddingPointer, padding, kGpuInstanceMemory);
    std::fflush(stderr);
  }
  SetResult(kGpuInstanceMemory);
}

// xbox_SystemMemoryFree (address, size): EAX = the pages the block held.
void xbox_BridgeSystemMemoryFree() {
  const uint32_t address = Argument(0);
  // The size must be read before the free, after which the block is gone. The sum is done in 64
  // bits so that rounding up cannot wrap: 5000 bytes give 9095 / 4096 = 2 pages, and a size of 0
  // gives 0.
  const uint32_t pages =
      static_cast<uint32_t>((uint64_t{GuestHeapBlockSize(address)} + 4095) / 4096);
  GuestHeapFree(address);
  SetResult(pages);
}

// xbox_PhysicalAddressOf (address): guest addresses are their own physical addresses.
void xbox_BridgePhysicalAddressOf() {
  SetResult(Argument(0));
}

// xbox_BufferPagesLock (buffer, size, unlock): nothing to lock.
void xbox_BridgeBufferPagesLock() {
  SetResult(0);
}

// MmMapIoSpace (physical address, size, protection): fresh guest memory; the physical
// address is not mapped.
void xbox_BridgeMapIoSpace() {
  const uint32_t physical = Argument(0);
  const uint32_t size = Argument(1);
  const uint32_t address = GuestHeapAllocDefault(size, kPageBytes);
  std::fprintf(stderr, "  [KERNEL] MmMapIoSpace: phys=0x%08X size=%u -> Xbox VA 0x%08X\n", physical,
               size, address);
  std::fflush(stderr);
  SetResult(address);
}

// xbox_AllocationSizeQuery (address).
void xbox_BridgeAllocationSizeQuery() {
  SetResult(GuestHeapBlockSize(Argument(0)));
}

// xbox_MemoryStatisticsQuery (statistics record).
void xbox_BridgeMemoryStatisticsQuery() {
  const uint32_t record = Argument(0);
  if (record == 0 || !kv_bridge::GuestWritable(record, kStatisticsBytes)) {
    SetResult(kStatusInvalidParameter);
    return;
  }
  // The query fills a host copy, which goes to the guest in one step and only on success, so a
  // failed query leaves the game's record as it was.
  XboxMemoryStatistics statistics{};
  const uint32_t status = xbox_MemoryStatisticsQuery(&statistics);
  if (status == kStatusSuccess) kv_bridge::CopyToGuest(record, &statistics, sizeof(statistics));
  SetResult(status);
}

// xbox_AddressProtectSet (address, size, protection): the host protection of the guest pages
// (only pages inside guest RAM are touched); the host result is not reported.
void xbox_BridgeAddressProtectSet() {
  const uint32_t address = Argument(0);
  const uint32_t size = Argument(1);
  const uint32_t protection = Argument(2);
  if (size != 0 && guest_IsPointerRange(address, size)) {
    DWORD previous = 0;
    kv_bridge::NoteGuestProtectionChange();
    // VirtualProtect works on whole host pages: a range of 4 bytes at 0x1FFE changes both pages it
    // touches. The previous protection is not used, but the call fails without a place to store
    // it.
    VirtualProtect(guest_HostAddress(address), size, xbox_GuestRamProtection(protection),
                   &previous);
  }
  SetResult(0);
}

// NtAllocateVirtualMemory (base pointer, zero bits, size pointer, allocation type, protection).
void xbox_BridgeAllocateVirtualMemory() {
  const uint32_t basePointer = Argument(0);
  const uint32_t sizePointer = Argument(2);
  const uint32_t type = Argument(3);
  const uint32_t protection = Argument(4);
  uint32_t size = 0;
  uint32_t base = 0;
  // An unreadable pointer leaves its value at 0: a missing base then means that the kernel chooses
  // the address, and a missing size ends as a zero-size request.
  const bool baseReadable = basePointer != 0 && kv_bridge::CopyFromGuest(&base, basePointer, 4);
  const bool sizeReadable = sizePointer != 0 && kv_bridge::CopyFromGuest(&size, sizePointer, 4);
  if (TracingCall()) {
    std::fprintf(stderr,
                 "  [KERNEL] NtAllocateVirtualMemory: base=0x%08X size=%u type=0x%X prot=0x%X\n",
                 base, size, type, protection);
    std::fflush(stderr);
  }
  if (size == 0) {
    SetResult(kStatusZeroSizeRequest);
    return;
  }
  // A reserve always gets a fresh block, even when the game names a base, so the address it must
  // use is the one written back. The size is written back as requested and not rounded to pages:
  // 5000 stays 5000.
  if (base == 0 || (type & kMemReserve) != 0) {
    const uint32_t address = GuestHeapAllocDefault(size, kPageBytes);
    if (address == 0) {
      SetResult(kStatusNoMemory);
      return;
    }
    if (baseReadable) kv_bridge::WriteOut32(basePointer, address);
    if (sizeReadable) kv_bridge::WriteOut32(sizePointer, size);
    SetResult(kStatusSuccess);
    return;
  }
  // A commit inside a region the game already has: XboxHeap blocks are always backed.
  if (TracingCall()) {
    std::fprintf(stderr, "  [KERNEL] -> MEM_COMMIT on existing region 0x%08X, no-op\n", base);
    std::fflush(stderr);
  }
  SetResult(kStatusSuccess);
}

// NtFreeVirtualMemory (base pointer, size pointer, free type): only a release gives the block
// back; a decommit keeps it, so the game's later use of the region stays its own.
void xbox_BridgeFreeVirtualMemory() {
  const uint32_t basePointer = Argument(0);
  const uint32_t freeType = Argument(2);
  uint32_t base = 0;
  // The pointer must be writable and not just readable, because a release stores 0 through it. The
  // size argument is not read: a release gives back the whole block.
  if (basePointer == 0 || !kv_bridge::GuestWritable(basePointer, 4)) {
    SetResult(kStatusInvalidParameter);
    return;
  }
  kv_bridge::CopyFromGuest(&base, basePointer, 4);
  if (base == 0) {
    SetResult(kStatusInvalidParameter);
    return;
  }
  if ((freeType & kMemRelease) != 0) {
    GuestHeapFree(base);
    kv_bridge::WriteOut32(basePointer, 0);
  }
  SetResult(kStatusSuccess);
}

// ---- Host memory of the native export table ----

namespace {

bool IsPowerOfTwo(uint64_t value) {
  // Clearing the lowest set bit leaves 0 only for a power of two: 4096 & 4095 is 0, but 6 & 5 is
  // 4. Zero needs its own test, as it would pass otherwise.
  return value != 0 && (value & (value - 1)) == 0;
}

// True when the address starts a region of host pages made by VirtualAlloc.
bool IsHostPageRegion(const void* address) {
  MEMORY_BASIC_INFORMATION info{};
  if (VirtualQuery(address, &info, sizeof(info)) == 0) return false;
  // This tells the two kinds of contiguous block apart when they are freed. A block from
  // _aligned_malloc has heap data in front of it, so it does not start its region. MEM_PRIVATE
  // rules out mapped files and images.
  return info.AllocationBase == address && info.Type == MEM_PRIVATE;
}

void* HostPages(size_t size, uint32_t protection) {
  // The pages come zeroed, and the size is rounded up to whole pages.
  return VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, protection);
}

}  // namespace

void* ExAllocatePool(uint32_t size) {
  // Pool blocks belong to the process heap, so they must be freed with xbox_PoolBlockFree and not
  // with the page-based functions. A size of 0 still gives a block, unlike the page allocators
  // below, which return null.
  return HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, size);
}

void* ExAllocatePoolWithTag(uint32_t size, uint32_t tag) {
  return ExAllocatePool(size);
}

void xbox_PoolBlockFree(void* block) {
  if (block) HeapFree(GetProcessHeap(), 0, block);
}

uint32_t xbox_PoolBlockSizeQuery(void* block) {
  if (block == nullptr) return 0;
  const SIZE_T size = HeapSize(GetProcessHeap(), 0, block);
  // HeapSize reports failure as the largest SIZE_T value, which is turned into 0 here, the same
  // answer as for null.
  return size == static_cast<SIZE_T>(-1) ? 0 : static_cast<uint32_t>(size);
}

void* MmAllocateContiguousMemory(uint32_t size) {
  return size != 0 ? HostPages(size, PAGE_READWRITE) : nullptr;
}

void* MmAllocateContiguousMemoryEx(uint32_t size, uint64_t lowest, uint64_t highest,
                                   uint32_t alignment, uint32_t protection) {
  if (size == 0) return nullptr;
  // A power-of-two alignment is served from the C runtime heap, where the protection is not
  // applied. Other values, 0 included, get host pages with the protection asked for. The address
  // bounds are not used on either path.
  if (IsPowerOfTwo(alignment)) {
    void* block = _aligned_malloc(size, alignment);
    // _aligned_malloc does not clear memory; this gives both paths the same zeroed contents.
    if (block) std::memset(block, 0, size);
    return block;
  }
  return HostPages(size, xbox_HostProtection(protection));
}

void xbox_ContiguousMemoryFree(void* block) {
  if (block == nullptr) return;
  // The caller does not say which path made the block, so its region is examined: VirtualFree and
  // _aligned_free each accept only their own blocks. MEM_RELEASE requires a size of 0 and frees
  // the whole region.
  if (IsHostPageRegion(block)) {
    VirtualFree(block, 0, MEM_RELEASE);
  } else {
    _aligned_free(block);
  }
}

void* xbox_SystemMemoryAlloc(uint32_t size, uint32_t protection) {
  return size != 0 ? HostPages(size, xbox_HostProtection(protection)) : nullptr;
}

uint32_t xbox_SystemMemoryFree(void* block, uint32_t size) {
  if (block == nullptr) return 0;
  MEMORY_BASIC_INFORMATION info{};
  // Only the start of a region is accepted; an address inside one returns 0 and frees nothing. The
  // page count has to be taken before the release, since the region size is no longer available
  // afterwards.
  if (VirtualQuery(block, &info, sizeof(info)) == 0 || info.AllocationBase != block) return 0;
  const uint32_t pages = static_cast<uint32_t>((info.RegionSize + 4095) / 4096);
  return VirtualFree(block, 0, MEM_RELEASE) ? pages : 0;
}

void* MmCreateKernelStack(uint32_t size, uint8_t debuggerThread) {
  if (size == 0) return nullptr;
  auto* stack = static_cast<uint8_t*>(HostPages(size, PAGE_READWRITE));
  // A stack grows downwards, so the caller gets the address just past its end: 0x4000 bytes at
  // 0x10000 return 0x14000. That is not the address to free; MmDeleteKernelStack needs the lower
  // end.
  return stack != nullptr ? stack + size : nullptr;
}

void MmDeleteKernelStack(void* stackBase, void* stackLimit) {
  if (stackLimit == nullptr) return;
  MEMORY_BASIC_INFORMATION info{};
  // The region is looked up from the limit, which lies inside the stack. The base is one past the
  // end and may belong to another region, so it is not used. Any address within the stack works as
  // the limit, because the allocation base is what gets freed.
  if (VirtualQuery(stackLimit, &info, sizeof(info)) == 0 || info.Type != MEM_PRIVATE) return;
  VirtualFree(info.AllocationBase, 0, MEM_RELEASE);
}

uint64_t xbox_PhysicalAddressOf(const void* address) {
  return reinterpret_cast<uintptr_t>(address);
}

void* MmMapIoSpace(uint64_t physicalAddress, uint32_t size, uint32_t protection) {
  // As in the bridge, the physical address is not mapped: the caller gets fresh zeroed pages,
  // always read-write whatever the protection.
  return size != 0 ? HostPages(size, PAGE_READWRITE) : nullptr;
}

void MmUnmapIoSpace(void* base, uint32_t size) {
  // An address that does not start a page region is ignored, so a stray call leaves other memory
  // alone.
  if (base && IsHostPageRegion(base)) VirtualFree(base, 0, MEM_RELEASE);
}

uint32_t MmQueryAddressProtect(const void* address) {
  MEMORY_BASIC_INFORMATION info{};
  // The answer is a host PAGE_ constant, not converted to a guest value; 0 means that the query
  // failed.
  return VirtualQuery(address, &info, sizeof(info)) != 0 ? info.Protect : 0;
}

uint32_t xbox_AllocationSizeQuery(const void* address) {
  MEMORY_BASIC_INFORMATION info{};
  if (VirtualQuery(address, &info, sizeof(info)) == 0) return 0;
  // VirtualQuery counts from the page holding the address to the end of the run of pages with the
  // same attributes, so an address inside a block gives only the rest of it. A size beyond 32 bits
  // is held at 0xFFFFFFFF instead of being cut to its low bits.
  return info.RegionSize > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(info.RegionSize);
}

uint32_t xbox_AddressProtectSet(void* address, uint32_t size, uint32_t protection) {
  DWORD previous = 0;
  if (address && size) VirtualProtect(address, size, xbox_HostProtection(protection), &previous);
  return 0;
}

uint32_t NtAllocateVirtualMemory(void** base, uint32_t zeroBits, size_t* size,
                                 uint32_t allocationType, uint32_t protection) {
  if (base == nullptr || size == nullptr) return kStatusInvalidParameter;
  // The type flags go to the host unchanged, so reserve and commit stay separate steps here,
  // unlike in the bridge. The host may round a requested base down, which is why the resulting
  // address is stored back; the size is left as given.
  void* address = VirtualAlloc(*base, *size, allocationType, xbox_HostProtection(protection));
  if (address == nullptr) {
    xbox_KernelLog(
        kKernelLogWarn, "MEM", "NtAllocateVirtualMemory failed: base=%p size=%u type=0x%X err=%u",
        *base, static_cast<unsigned>(*size), allocationType, static_cast<unsigned>(GetLastError()));
    return kStatusNoMemory;
  }
  *base = address;
  return kStatusSuccess;
}

uint32_t NtFreeVirtualMemory(void** base, size_t* size, uint32_t freeType) {
  if (base == nullptr) return kStatusInvalidParameter;
  // VirtualFree refuses a release with a size other than 0, so the caller's size is used only for
  // a decommit.
  const SIZE_T bytes = (freeType & kMemRelease) != 0 ? 0 : (size ? *size : 0);
  if (!VirtualFree(*base, bytes, freeType)) {
    xbox_KernelLog(kKernelLogWarn, "MEM", "NtFreeVirtualMemory failed: base=%p type=0x%X err=%u",
                   *base, freeType, static_cast<unsigned>(GetLastError()));
    return kStatusUnsuccessful;
  }
  // After a decommit the address range is still reserved, so the caller keeps its pointer; only a
  // release clears it.
  if ((freeType & kMemRelease) != 0) *base = nullptr;
  return kStatusSuccess;
}

uint32_t NtQueryVirtualMemory(const void* base, void* information) {
  if (information == nullptr) return kStatusInvalidParameter;
  MEMORY_BASIC_INFORMATION info{};
  if (VirtualQuery(base, &info, sizeof(info)) == 0) return kStatusInvalidParameter;
  // The caller receives the host's own structure, at most 48 bytes, which is its full size in a
  // 64-bit process. The buffer must have room for that, as no length is passed.
  std::memcpy(information, &info, std::min<size_t>(sizeof(info), 48));
  return kStatusSuccess;
}

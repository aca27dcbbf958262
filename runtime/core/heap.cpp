// XboxHeap: the kernel-side heap over guest 0x8C0000..0x3FFFFFF. Class-0 blocks grow upward
// from the bottom, class-1 page blocks downward from the top; every block is tracked in a
// host-side record table so that it can be freed, merged, reused and reported.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "runtime/core/memory_internal.h"

// Hands out, frees and reports guest memory by moving two edges toward each other and keeping one
// host-side record for each block. An allocation first tries a free record of its own class, then
// the untouched space between the edges, then a free record of either class. Freeing marks the
// record, merges it with its neighbours and pulls an edge back when a free block touches it.
// xbox_HeapReset has to run before the first allocation, because edges that are both zero leave no
// fresh space.
XboxHeap xbox_Heap{};

namespace {

// Zero needs its own test, because value & (value - 1) is 0 for it too.
bool IsPowerOfTwo(uint32_t value) {
  return value != 0 && (value & (value - 1)) == 0;
}

// The mask is right only for a power of two, which xbox_HeapAlloc checks before it gets here. The
// sum is 64-bit so that an address near 4 GiB cannot wrap to a low one. Example: 0x8C0004 with
// alignment 0x1000 becomes 0x8C1003, masked to 0x8C1000.
uint64_t AlignUp(uint64_t value, uint32_t alignment) {
  return (value + alignment - 1) & ~(uint64_t{alignment} - 1);
}

// The capacity less the untouched space between the edges. Free records below the bottom edge or
// above the top edge therefore still count as used.
uint32_t UsedBytes() {
  return xbox_Heap.bottom - xbox_Heap.top + kXboxHeapCapacity;
}

void ZeroGuest(uint32_t address, uint32_t size) {
  std::memset(guest_HostAddress(address), 0, size);
}

// The 8 most recent call-history entries, most recent first; 0 where the history is shorter.
void TakeOwners(uint32_t owners[8]) {
  const uint32_t count = guest_Context.callHistoryCount;
  for (uint32_t i = 0; i < 8; ++i) {
    // The history is a ring of 256 entries under a running count. With a count of 258 the newest
    // entry sits at 257 % 256 = 1, the next ones at 0 and 255.
    owners[i] = i < count ? guest_Context.callHistory[(count - 1 - i) % 256] : 0;
  }
}

// A size of 0 is what marks a slot as empty. recordCount does not shrink here, so the slot stays
// as a hole that xbox_HeapRecord fills again.
void ClearRecord(XboxHeapRecord& record) {
  record = XboxHeapRecord{};
}

// Adds the never-used tail of the table to the holes below recordCount. Code that splits a block
// asks this first, since a remainder without a record would be lost to the heap.
int32_t EmptySlots() {
  int32_t empty = static_cast<int32_t>(kXboxHeapRecords) - xbox_Heap.recordCount;
  for (int32_t i = 0; i < xbox_Heap.recordCount; ++i) {
    if (xbox_Heap.records[i].size == 0) ++empty;
  }
  return empty;
}

bool CensusEnabled() {
  // Read once, on the first call; the answer then holds for the life of the process.
  static const bool enabled = host_EnvSwitch("KESTRION_TRACE_HEAP_CENSUS") != nullptr;
  return enabled;
}

void ReportOutOfMemory(uint32_t requested) {
  const uint32_t failure = ++xbox_Heap.outOfMemoryCount;
  const bool trace = xbox_HeapTraceEnabled();
  // Without tracing, failures 1 to 8 are printed and then the 16th, 32nd, 64th and so on, which
  // keeps a guest that retries in a loop from flooding the output.
  if (trace || failure <= 8 || IsPowerOfTwo(failure)) {
    std::fprintf(stderr,
                 "xbox_HeapAlloc: out of memory #%u (requested %u, used %u/%u, guest=%08X)\n",
                 failure, requested, UsedBytes(), kXboxHeapCapacity, guest_Context.currentFunction);
    // Separates fragmentation from exhaustion: a large reusable total with a small largest block
    // means the free memory is there but in pieces.
    unsigned long long reusable = 0;
    int blocks = 0;
    uint32_t largest = 0;
    for (int32_t i = 0; i < xbox_Heap.recordCount; ++i) {
      const XboxHeapRecord& record = xbox_Heap.records[i];
      if (record.size == 0 || record.inUse) continue;
      reusable += record.size;
      ++blocks;
      largest = std::max(largest, record.size);
    }
    std::fprintf(stderr, "  [HEAP] reusable=%llu bytes in %d blocks, largest=%u\n", reusable,
                 blocks, largest);
    if (trace) {
      std::fprintf(stderr, "  [HEAP] recent guest functions at OOM:");
      const uint32_t count = guest_Context.callHistoryCount;
      const uint32_t shown = std::min<uint32_t>(count, 256);
      // Printed oldest first, the reverse of the order TakeOwners stores.
      for (uint32_t i = 0; i < shown; ++i) {
        std::fprintf(stderr, " %08X", guest_Context.callHistory[(count - shown + i) % 256]);
      }
      std::fprintf(stderr, "\n");
    }
    std::fflush(stderr);
  }
  // Outside the print condition, because the census has its own switch and its own once-only
  // guard.
  xbox_HeapCensus();
}

}  // namespace

bool xbox_HeapTraceEnabled() {
  static const bool enabled = host_EnvSwitch("VOVODEDUV_TRACE_HEAP") != nullptr ||
                              host_EnvSwitch("KESTRION_TRACE_HEAP") != nullptr;
  return enabled;
}

// Forgets every block without touching guest memory, so addresses handed out earlier are untracked
// afterwards. censusDone is not reset here.
void xbox_HeapReset() {
  xbox_Heap.bottom = kGuestHeapBottom;
  xbox_Heap.top = kGuestHeapTop;
  xbox_Heap.recordCount = 0;
  xbox_Heap.freeCount = 0;
  xbox_Heap.outOfMemoryCount = 0;
  std::memset(xbox_Heap.records, 0, sizeof(xbox_Heap.records));
}

// Fills the lowest empty slot, or extends recordCount when there is no hole, and returns the slot
// number. It returns -1 for size 0, which would read as an empty slot, and when the table is full.
// Free records carry no requested length and no owners.
int32_t xbox_HeapRecord(uint32_t address, uint32_t requested, uint32_t size, bool inUse,
                        uint8_t allocationClass) {
  if (size == 0) return -1;
  int32_t slot = -1;
  for (int32_t i = 0; i < xbox_Heap.recordCount; ++i) {
    if (xbox_Heap.records[i].size == 0) {
      slot = i;
      break;
    }
  }
  if (slot < 0) {
    if (xbox_Heap.recordCount >= static_cast<int32_t>(kXboxHeapRecords)) return -1;
    slot = xbox_Heap.recordCount++;
  }
  XboxHeapRecord& record = xbox_Heap.records[slot];
  record = XboxHeapRecord{};
  record.address = address;
  record.requestedLength = inUse ? requested : 0;
  record.size = size;
  record.inUse = inUse ? 1 : 0;
  record.allocationClass = allocationClass;
  if (inUse) {
    TakeOwners(record.owners);
  } else {
    // freeCount must match the number of free records, because xbox_HeapReuse skips its scan when
    // it is 0.
    ++xbox_Heap.freeCount;
  }
  return slot;
}

// Best fit over the free records: the candidate with the least leftover wins, and the lower slot
// wins a tie. sameClassPass keeps to records of the wanted class, exactPass to records with little
// to spare. Returns 0 when nothing suits, and the caller goes on to its next source.
uint32_t xbox_HeapReuse(uint32_t size, uint32_t alignment, uint32_t requested,
                        uint8_t allocationClass, bool sameClassPass, bool exactPass) {
  if (xbox_Heap.freeCount == 0) return 0;
  int32_t best = -1;
  uint32_t bestLeftover = 0;
  uint64_t bestStart = 0;
  for (int32_t i = 0; i < xbox_Heap.recordCount; ++i) {
    const XboxHeapRecord& record = xbox_Heap.records[i];
    if (record.size == 0 || record.inUse) continue;
    if (sameClassPass && record.allocationClass != allocationClass) continue;
    const uint64_t end = uint64_t{record.address} + record.size;
    const uint64_t start = AlignUp(record.address, alignment);
    // The aligned start may lie past the end of a small record, so that is tested before the
    // subtraction, which would otherwise wrap.
    if (start >= end || end - start < size) continue;
    const uint32_t leftover = record.size - size;
    // With size and alignment 0x1000, a record of 0x1800 leaves 0x800 and is taken, while one of
    // 0x2000 leaves 0x1000 and is passed over.
    if (exactPass && leftover >= alignment) continue;
    if (best < 0 || leftover < bestLeftover) {
      best = i;
      bestLeftover = leftover;
      bestStart = start;
    }
  }
  if (best < 0) return 0;
  XboxHeapRecord& record = xbox_Heap.records[best];
  // A record at 0x900010 of size 0x100, asked for 0x40 bytes aligned to 0x20, starts the block at
  // 0x900020 with a prefix of 0x10 and a suffix of 0xB0.
  const uint32_t prefix = static_cast<uint32_t>(bestStart - record.address);
  const uint32_t suffix = record.size - prefix - size;
  const int32_t needed = (prefix > 0 ? 1 : 0) + (suffix > 0 ? 1 : 0);
  // Checked before anything changes, so a full table leaves the free record whole.
  if (needed > 0 && EmptySlots() < needed) return 0;
  // The record is rewritten in place for the allocated part, so the old address and class are
  // saved first for the prefix and suffix, which stay free under the old class.
  const uint32_t oldAddress = record.address;
  const uint8_t oldClass = record.allocationClass;
  const uint32_t address = static_cast<uint32_t>(bestStart);
  record.address = address;
  record.requestedLength = requested;
  record.size = size;
  record.inUse = 1;
  record.allocationClass = allocationClass;
  TakeOwners(record.owners);
  --xbox_Heap.freeCount;
  if (prefix > 0) xbox_HeapRecord(oldAddress, 0, prefix, false, oldClass);
  if (suffix > 0) xbox_HeapRecord(address + size, 0, suffix, false, oldClass);
  ZeroGuest(address, size);
  if (xbox_HeapTraceEnabled()) {
    std::fprintf(stderr,
                 "  [HEAP] reuse: size=%u align=%u class=%u -> 0x%08X (prefix=%u suffix=%u, "
                 "guest=%08X)\n",
                 size, alignment, allocationClass, address, prefix, suffix,
                 guest_Context.currentFunction);
  }
  return address;
}

// Returns the guest address of a zeroed block, or 0 on failure. Sizes and alignments below 4 are
// raised to 4, any nonzero class counts as class 1, and the caller's original size is kept in the
// record as the requested length.
uint32_t xbox_HeapAlloc(uint32_t size, uint32_t alignment, uint32_t allocationClass) {
  const uint32_t requested = size;
  size = std::max<uint32_t>(size, 4);
  alignment = std::max<uint32_t>(alignment, 4);
  const uint8_t heapClass = allocationClass != 0 ? 1 : 0;
  if (!IsPowerOfTwo(alignment)) {
    if (xbox_HeapTraceEnabled()) {
      std::fprintf(stderr, "  [HEAP] refused: alignment %u is not a power of two\n", alignment);
    }
    return 0;
  }
  // Page blocks demand a close fit here, so a small page request does not cut up a large free
  // block while fresh space remains.
  if (uint32_t address =
          xbox_HeapReuse(size, alignment, requested, heapClass, true, heapClass == 1)) {
    return address;
  }

  // Fresh space, every bound in 64 bits so that no size or alignment wraps into a fit.
  uint64_t start = 0;
  bool fits = false;
  if (heapClass == 1) {
    // A heap that was never set up has top 0: nothing fits below it.
    if (uint64_t{xbox_Heap.top} >= uint64_t{kGuestHeapBottom} + size) {
      // Rounded down, since this class grows downward. With top at 0x3F00000, size 0x1800 and
      // alignment 0x1000 the start is 0x3EFE000, the block ends at 0x3EFF800 and 0x800 bytes are
      // left as a gap.
      start = (uint64_t{xbox_Heap.top} - size) & ~(uint64_t{alignment} - 1);
      fits = start >= xbox_Heap.bottom;
    }
  } else {
    start = AlignUp(xbox_Heap.bottom, alignment);
    fits = start + size <= xbox_Heap.top;
  }
  if (fits) {
    const uint32_t address = static_cast<uint32_t>(start);
    int32_t slot;
    if (heapClass == 1) {
      const uint32_t gap = xbox_Heap.top - (address + size);
      // The alignment gap gets a free record of its own; without one the top could not retreat
      // across it later, because retreat moves from record to record.
      if (gap > 0) xbox_HeapRecord(address + size, 0, gap, false, 1);
      xbox_Heap.top = address;
    } else {
      const uint32_t gap = address - xbox_Heap.bottom;
      if (gap > 0) xbox_HeapRecord(xbox_Heap.bottom, 0, gap, false, 0);
      xbox_Heap.bottom = address + size;
    }
    ZeroGuest(address, size);
    slot = xbox_HeapRecord(address, requested, size, true, heapClass);
    if (xbox_HeapTraceEnabled()) {
      std::fprintf(stderr,
                   "  [HEAP] #%d: size=%u align=%u class=%u -> 0x%08X..0x%08X (used %u/%u, "
                   "guest=%08X)\n",
                   slot, size, alignment, heapClass, address, address + size - 1, UsedBytes(),
                   kXboxHeapCapacity, guest_Context.currentFunction);
    }
    return address;
  }

  // The last resort takes free records of both classes and splits them freely; the allocated part
  // then changes to the requested class.
  if (uint32_t address = xbox_HeapReuse(size, alignment, requested, heapClass, false, false)) {
    return address;
  }
  ReportOutOfMemory(requested);
  return 0;
}

uint32_t xbox_HeapAllocDefault(uint32_t size, uint32_t alignment) {
  return xbox_HeapAlloc(size, alignment, 0);
}

uint32_t xbox_HeapAllocPages(uint32_t size, uint32_t alignment) {
  // Above 0xFFFFF000 the rounding would wrap: 0xFFFFF001 + 0xFFF is 0 in 32 bits. The rounded size
  // is what reaches xbox_HeapAlloc, so it is also the recorded requested length.
  if (size == 0 || size > 0xFFFFF000u) return 0;
  return xbox_HeapAlloc((size + 0xFFFu) & ~0xFFFu, alignment, 1);
}

// Accepts the start address of a live block; an inner address or a second free matches no record
// and is reported and ignored.
void xbox_HeapFree(uint32_t address) {
  if (address >= 0x80000000u) {
    // Folds a KSEG0 alias back to the RAM address the records use, so 0x80900000 frees the block
    // at 0x900000.
    address &= xbox_Layout.extendedBank ? 0x7FFFFFFu : 0x3FFFFFFu;
  }
  int32_t slot = -1;
  for (int32_t i = xbox_Heap.recordCount - 1; i >= 0; --i) {
    const XboxHeapRecord& record = xbox_Heap.records[i];
    if (record.size != 0 && record.inUse && record.address == address) {
      slot = i;
      break;
    }
  }
  if (slot < 0) {
    std::fprintf(stderr, "  [HEAP] free ignored: untracked 0x%08X\n", address);
    std::fflush(stderr);
    return;
  }
  XboxHeapRecord& freed = xbox_Heap.records[slot];
  freed.inUse = 0;
  freed.requestedLength = 0;
  std::memset(freed.owners, 0, sizeof(freed.owners));
  ++xbox_Heap.freeCount;
  if (xbox_HeapTraceEnabled()) {
    std::fprintf(stderr, "  [HEAP] free: 0x%08X size=%u (slot=%d)\n", address, freed.size, slot);
  }

  // Merge with a free record ending at this block, then with one starting at its end.
  int32_t survivor = slot;
  for (int32_t i = 0; i < xbox_Heap.recordCount; ++i) {
    XboxHeapRecord& before = xbox_Heap.records[i];
    if (i == survivor || before.size == 0 || before.inUse) continue;
    if (uint64_t{before.address} + before.size == xbox_Heap.records[survivor].address) {
      before.size += xbox_Heap.records[survivor].size;
      // Joining a class 0 and a class 1 block gives class 1, which decides which edge may later
      // retreat over it.
      before.allocationClass |= xbox_Heap.records[survivor].allocationClass;
      ClearRecord(xbox_Heap.records[survivor]);
      --xbox_Heap.freeCount;
      survivor = i;
      break;
    }
  }
  // Uses the survivor of the first merge, so a block freed between two free neighbours ends up as
  // one record covering all three.
  for (int32_t i = 0; i < xbox_Heap.recordCount; ++i) {
    XboxHeapRecord& after = xbox_Heap.records[i];
    XboxHeapRecord& merged = xbox_Heap.records[survivor];
    if (i == survivor || after.size == 0 || after.inUse) continue;
    if (uint64_t{merged.address} + merged.size == after.address) {
      merged.size += after.size;
      merged.allocationClass |= after.allocationClass;
      ClearRecord(after);
      --xbox_Heap.freeCount;
      break;
    }
  }

  // Retreat the edges over free blocks that touch them.
  for (bool moved = true; moved;) {
    moved = false;
    for (int32_t i = 0; i < xbox_Heap.recordCount; ++i) {
      XboxHeapRecord& record = xbox_Heap.records[i];
      if (record.size == 0 || record.inUse) continue;
      if (record.allocationClass == 0 &&
          uint64_t{record.address} + record.size == xbox_Heap.bottom) {
        xbox_Heap.bottom = record.address;
      } else if (record.allocationClass == 1 && record.address == xbox_Heap.top) {
        xbox_Heap.top = record.address + record.size;
      } else {
        continue;
      }
      ClearRecord(record);
      --xbox_Heap.freeCount;
      moved = true;
    }
  }
}

// Gives the tracked size, at least 4 for blocks from xbox_HeapAlloc, or 0 if no live block starts
// here. The address is compared as given, without the alias folding of xbox_HeapFree.
uint32_t xbox_HeapBlockSize(uint32_t address) {
  for (int32_t i = xbox_Heap.recordCount - 1; i >= 0; --i) {
    const XboxHeapRecord& record = xbox_Heap.records[i];
    if (record.size != 0 && record.inUse && record.address == address) return record.size;
  }
  return 0;
}

// Gives the length originally asked for. A 0 can mean an untracked address or a live block
// requested with size 0.
uint32_t xbox_HeapBlockInfo(uint32_t address) {
  for (int32_t i = xbox_Heap.recordCount - 1; i >= 0; --i) {
    const XboxHeapRecord& record = xbox_Heap.records[i];
    if (record.size != 0 && record.inUse && record.address == address) {
      return record.requestedLength;
    }
  }
  return 0;
}

// Takes a block at a fixed address, as class 0 and zeroed. The range must lie wholly between the
// edges or wholly inside one free record; one that crosses such a boundary or touches a live block
// is refused.
bool xbox_HeapClaimRange(uint32_t address, uint32_t size) {
  if (size == 0) return false;
  const uint64_t end = uint64_t{address} + size;
  if (address >= xbox_Heap.bottom && end <= xbox_Heap.top) {
    // With bottom at 0x900000, claiming 0x910000 needs two slots: one for the skipped 0x10000
    // bytes, which become a free record, and one for the block.
    if (EmptySlots() < (address > xbox_Heap.bottom ? 2 : 1)) return false;
    if (address > xbox_Heap.bottom) {
      xbox_HeapRecord(xbox_Heap.bottom, 0, address - xbox_Heap.bottom, false, 0);
    }
    xbox_Heap.bottom = static_cast<uint32_t>(end);
    ZeroGuest(address, size);
    return xbox_HeapRecord(address, size, size, true, 0) >= 0;
  }
  for (int32_t i = 0; i < xbox_Heap.recordCount; ++i) {
    XboxHeapRecord& record = xbox_Heap.records[i];
    if (record.size == 0 || record.inUse) continue;
    const uint64_t recordEnd = uint64_t{record.address} + record.size;
    if (address < record.address || end > recordEnd) continue;
    const uint32_t prefix = address - record.address;
    const uint32_t suffix = static_cast<uint32_t>(recordEnd - end);
    if (EmptySlots() < (prefix > 0 ? 1 : 0) + (suffix > 0 ? 1 : 0)) return false;
    const uint32_t oldAddress = record.address;
    const uint8_t oldClass = record.allocationClass;
    record.address = address;
    record.requestedLength = size;
    record.size = size;
    record.inUse = 1;
    record.allocationClass = 0;
    TakeOwners(record.owners);
    --xbox_Heap.freeCount;
    if (prefix > 0) xbox_HeapRecord(oldAddress, 0, prefix, false, oldClass);
    if (suffix > 0) xbox_HeapRecord(address + size, 0, suffix, false, oldClass);
    ZeroGuest(address, size);
    return true;
  }
  return false;
}

// Lists the largest live blocks with their owners, at most once, because the flag is set before
// any output.
void xbox_HeapCensus() {
  if (!CensusEnabled() || xbox_Heap.censusDone) return;
  xbox_Heap.censusDone = true;
  std::vector<int32_t> live;
  unsigned long long liveBytes = 0;
  for (int32_t i = 0; i < xbox_Heap.recordCount; ++i) {
    const XboxHeapRecord& record = xbox_Heap.records[i];
    if (record.size == 0 || !record.inUse) continue;
    live.push_back(i);
    liveBytes += record.size;
  }
  // Taken before the list is cut to 96, so the header line gives the true number of live blocks.
  const int liveCount = static_cast<int>(live.size());
  std::stable_sort(live.begin(), live.end(), [](int32_t a, int32_t b) {
    return xbox_Heap.records[a].size > xbox_Heap.records[b].size;
  });
  if (live.size() > 96) live.resize(96);
  std::fprintf(stderr, "[HEAP-CENSUS] live=%d bytes=%llu tracked=%d top=%d\n", liveCount, liveBytes,
               xbox_Heap.recordCount, static_cast<int>(live.size()));
  for (size_t n = 0; n < live.size(); ++n) {
    const XboxHeapRecord& record = xbox_Heap.records[live[n]];
    std::fprintf(stderr,
                 "[HEAP-CENSUS] #%d va=%08X size=%u requested=%u owner=", static_cast<int>(n),
                 record.address, record.size, record.requestedLength);
    for (int o = 0; o < 8; ++o) {
      std::fprintf(stderr, "%s%08X", o ? "," : "", record.owners[o]);
    }
    std::fprintf(stderr, "\n");
  }
  std::fflush(stderr);
}

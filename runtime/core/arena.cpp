// GuestHeapArena: the game's own heap, served by the host. Its first MiB is one XboxHeap block
// (so the two allocators never hand out the same bytes); beyond it, blocks come from XboxHeap
// one by one. One SRW lock guards the records; it is never held while guest code runs.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/core/memory_internal.h"

namespace {

// Serves guest allocations from one ordered array of records, each giving a block's address,
// requested size, rounded length and live flag. Records of the initial range come first, in
// address order and without gaps, so a block's neighbour in memory is its neighbour in the array;
// single XboxHeap blocks are appended behind them and are live for as long as they have a record.
// Allocation takes the first free record that fits and splits it, and falls back to XboxHeap;
// freeing merges free neighbours again. Allocate, free and reset take no lock, so callers hold it,
// while resize and the length query lock for themselves.
GuestHeapArenaRecord staticRecords[kArenaStaticRecords];
MainPoolFallbackList luaFallbackList{nullptr};

}  // namespace

// The Lua allocator passes this list to the main-pool calls, and the reset empties it, so both
// must reach the same object.
MainPoolFallbackList* xbox_ArenaLuaFallbackList() {
  return &luaFallbackList;
}

GuestHeapArena xbox_Arena{false, 0, staticRecords, 0, kArenaStaticRecords, false, SRWLOCK_INIT,
                          0,     0};

namespace {

// Sizes above 0xFFFFFFF0 must be refused before this: 0xFFFFFFF1 + 15 wraps to 0. Examples: 0
// gives 16, 17 gives 32.
uint32_t RoundedLength(uint32_t size) {
  return size == 0 ? 16 : (size + 15) & ~15u;
}

// The end is exclusive. With no initial range both bounds are 0 and every address counts as
// outside.
bool InsideInitialRange(uint32_t address) {
  return address >= xbox_Arena.initialStart && address < xbox_Arena.initialEnd;
}

// True when one more record fits, doubling the array (up to 4,194,304 records) when full.
bool EnsureRecordRoom() {
  if (xbox_Arena.recordCount < xbox_Arena.capacity) return true;
  if (xbox_Arena.capacity >= kArenaMaxRecords) return false;
  const uint32_t capacity = xbox_Arena.capacity * 2;
  // A new array and a copy, not realloc, because the first array is static. If this fails the old
  // array stays in use. Success moves the records, so references taken earlier are dead.
  auto* records =
      static_cast<GuestHeapArenaRecord*>(std::calloc(capacity, sizeof(GuestHeapArenaRecord)));
  if (records == nullptr) return false;
  std::memcpy(records, xbox_Arena.records, xbox_Arena.recordCount * sizeof(GuestHeapArenaRecord));
  if (xbox_Arena.records != staticRecords) std::free(xbox_Arena.records);
  xbox_Arena.records = records;
  xbox_Arena.capacity = capacity;
  return true;
}

// The caller has made sure of room with EnsureRecordRoom. An index equal to the record count
// appends.
void InsertRecord(uint32_t index, const GuestHeapArenaRecord& record) {
  GuestHeapArenaRecord* records = xbox_Arena.records;
  std::memmove(records + index + 1, records + index,
               (xbox_Arena.recordCount - index) * sizeof(GuestHeapArenaRecord));
  records[index] = record;
  ++xbox_Arena.recordCount;
}

void EraseRecord(uint32_t index) {
  GuestHeapArenaRecord* records = xbox_Arena.records;
  std::memmove(records + index, records + index + 1,
               (xbox_Arena.recordCount - index - 1) * sizeof(GuestHeapArenaRecord));
  --xbox_Arena.recordCount;
}

// Index of the live record at that address, searched from the first record; -1 when none.
int64_t FindLive(uint32_t address) {
  // Matches block starts only, not addresses inside a block. The live test matters because a freed
  // record keeps its address: without it a second free of the same block would succeed.
  for (uint32_t i = 0; i < xbox_Arena.recordCount; ++i) {
    const GuestHeapArenaRecord& record = xbox_Arena.records[i];
    if (record.inUse && record.address == address) return i;
  }
  return -1;
}

void InitialiseArena(uint32_t gameHeap) {
  // Set before the range is claimed, so a failed claim is not tried again until the next reset.
  xbox_Arena.initialised = true;
  xbox_Arena.gameHeap = gameHeap;
  // The first MiB must belong to a live XboxHeap block before it is handed out; when someone
  // already took bytes of 0x8C1000..0x9BFFFF, the arena's first MiB lies wherever the heap has
  // room for it instead.
  uint32_t start = 0;
  if (xbox_HeapClaimRange(kArenaInitialAddress, kArenaInitialSize)) {
    start = kArenaInitialAddress;
  } else {
    start = xbox_HeapAllocDefault(kArenaInitialSize, 0x1000);
  }
  // Without a range no record is made, and each allocation goes to XboxHeap.
  if (start != 0) {
    xbox_Arena.initialStart = start;
    xbox_Arena.initialEnd = start + kArenaInitialSize;
    xbox_Arena.records[0] = {start, 0, kArenaInitialSize, 0};
    xbox_Arena.recordCount = 1;
  }
  std::fprintf(stderr, "[VELKO HEAP] retail heap=%08X manual arena=%08X..%08X (%u bytes)\n",
               gameHeap, xbox_Arena.initialStart, xbox_Arena.initialEnd,
               xbox_Arena.initialEnd - xbox_Arena.initialStart);
  std::fflush(stderr);
}

}  // namespace

// Clears host bookkeeping only: no block goes back to XboxHeap or the main pool here. The next
// allocation sets the arena up again.
void xbox_ArenaReset() {
  if (xbox_Arena.records != staticRecords) std::free(xbox_Arena.records);
  xbox_Arena.records = staticRecords;
  xbox_Arena.capacity = kArenaStaticRecords;
  xbox_Arena.recordCount = 0;
  xbox_Arena.initialised = false;
  xbox_Arena.gameHeap = 0;
  xbox_Arena.failureReported = false;
  xbox_Arena.initialStart = 0;
  xbox_Arena.initialEnd = 0;
  MainPoolFallbackList* lua = xbox_ArenaLuaFallbackList();
  while (lua->head != nullptr) {
    MainPoolFallbackNode* next = lua->head->next;
    delete lua->head;
    lua->head = next;
  }
}

uint32_t xbox_ArenaAlloc(uint32_t gameHeap, uint32_t flags, uint32_t size) {
  if (!xbox_Arena.initialised) InitialiseArena(gameHeap);
  // Larger sizes would wrap in the rounding; they go straight to the failure report.
  if (size < 0xFFFFFFF1u) {
    const uint32_t length = RoundedLength(size);
    for (uint32_t i = 0; i < xbox_Arena.recordCount; ++i) {
      GuestHeapArenaRecord& candidate = xbox_Arena.records[i];
      if (candidate.inUse || candidate.length < length) continue;
      // Splits off the unused tail. From a free MiB at 0x8C1000, 100 bytes take 112 (0x70) and
      // leave a free record at 0x8C1070 of 0xFFF90 bytes. When no record can be added, the block
      // is handed out whole with its full length.
      if (candidate.length > length && EnsureRecordRoom()) {
        GuestHeapArenaRecord& record = xbox_Arena.records[i];  // the array may have moved
        InsertRecord(i + 1, {record.address + length, 0, record.length - length, 0});
        xbox_Arena.records[i].length = length;
      }
      // Fetched again, since candidate may refer to an array that growing has released.
      GuestHeapArenaRecord& record = xbox_Arena.records[i];
      record.requestedSize = size;
      record.inUse = 1;
      if (flags & kArenaZeroMemory)
        std::memset(guest_HostAddress(record.address), 0, record.length);
      return record.address;
    }
    // Room is secured first, so that XboxHeap never gives a block the arena could not record and
    // later free.
    if (EnsureRecordRoom()) {
      // The zero flag needs no work here: XboxHeap blocks arrive zeroed.
      const uint32_t address = xbox_HeapAllocDefault(length, 16);
      if (address != 0) {
        InsertRecord(xbox_Arena.recordCount, {address, size, length, 1});
        return address;
      }
    }
  }
  // One report until the next reset; later failures just return 0.
  if (!xbox_Arena.failureReported) {
    xbox_Arena.failureReported = true;
    std::fprintf(stderr,
                 "[VELKO HEAP] allocation failed for %u bytes (heap=%08X, initial heap=%08X, "
                 "records=%u/%u)\n",
                 size, gameHeap, xbox_Arena.gameHeap, xbox_Arena.recordCount, xbox_Arena.capacity);
    std::fflush(stderr);
  }
  return 0;
}

uint32_t xbox_ArenaFree(uint32_t address) {
  if (address == 0) return 1;
  const int64_t found = FindLive(address);
  if (found < 0) return 0;
  uint32_t index = static_cast<uint32_t>(found);
  // A block from XboxHeap goes back whole and is not merged with anything.
  if (!InsideInitialRange(address)) {
    xbox_HeapFree(address);
    EraseRecord(index);
    return 1;
  }
  GuestHeapArenaRecord* records = xbox_Arena.records;
  records[index].inUse = 0;
  records[index].requestedSize = 0;
  // Merges backwards first and steps the index back, so the forward test below sees the joined
  // block. Freeing 0x10 bytes between free blocks of 0x20 and 0x40 leaves one record of 0x70.
  if (index > 0 && !records[index - 1].inUse &&
      uint64_t{records[index - 1].address} + records[index - 1].length == address) {
    records[index - 1].length += records[index].length;
    EraseRecord(index);
    --index;
  }
  if (index + 1 < xbox_Arena.recordCount && !records[index + 1].inUse &&
      uint64_t{records[index].address} + records[index].length == records[index + 1].address) {
    records[index].length += records[index + 1].length;
    EraseRecord(index + 1);
  }
  return 1;
}

// Must be called without the lock, which an SRW lock cannot take twice on one thread; inside, the
// lock-free allocate and free are used.
uint32_t xbox_ArenaResize(uint32_t gameHeap, uint32_t flags, uint32_t address, uint32_t size) {
  xbox_ArenaLockExclusive();
  uint32_t result = 0;
  if (address == 0) {
    result = xbox_ArenaAlloc(gameHeap, flags, size);
    xbox_ArenaUnlockExclusive();
    return result;
  }
  const int64_t found = FindLive(address);
  if (found < 0 || size >= 0xFFFFFFF1u) {
    xbox_ArenaUnlockExclusive();
    return 0;
  }
  const uint32_t index = static_cast<uint32_t>(found);
  GuestHeapArenaRecord* records = xbox_Arena.records;
  const uint32_t length = RoundedLength(size);
  const uint32_t oldRequested = records[index].requestedSize;
  // A shrink keeps the record's length: a 112-byte block resized to 40 still owns 112 and can grow
  // back without moving. Size 0 counts as 16 and does not free.
  bool inPlace = length <= records[index].length;
  if (!inPlace && index + 1 < xbox_Arena.recordCount) {
    GuestHeapArenaRecord& next = records[index + 1];
    const uint64_t end = uint64_t{records[index].address} + records[index].length;
    if (!next.inUse && next.address == end &&
        uint64_t{records[index].length} + next.length >= length) {
      // Takes just the missing bytes from the free neighbour: growing 0x20 to 0x50 moves a
      // 0x100-byte neighbour up by 0x30 and leaves it 0xD0. An exact fit erases it, so no record
      // of length 0 remains.
      const uint32_t growth = length - records[index].length;
      records[index].length = length;
      if (next.length == growth) {
        EraseRecord(index + 1);
      } else {
        next.address += growth;
        next.length -= growth;
      }
      inPlace = true;
    }
  }
  if (inPlace) {
    GuestHeapArenaRecord& record = xbox_Arena.records[index];
    // Zeroing starts at the old requested size, not the rounded length, so stale padding bytes are
    // cleared too.
    if ((flags & kArenaZeroMemory) && size > oldRequested) {
      std::memset(guest_HostAddress(record.address + oldRequested), 0, size - oldRequested);
    }
    record.requestedSize = size;
    result = record.address;
  } else if (!(flags & kArenaInPlaceOnly)) {
    // The old block stays live until its bytes are copied. This call may move the record array, so
    // the records pointer and index above are not used after it.
    result = xbox_ArenaAlloc(gameHeap, flags & kArenaZeroMemory, size);
    if (result != 0) {
      std::memmove(guest_HostAddress(result), guest_HostAddress(address),
                   oldRequested < size ? oldRequested : size);
      xbox_ArenaFree(address);
    }
  }
  xbox_ArenaUnlockExclusive();
  return result;
}

void xbox_ArenaLockExclusive() {
  AcquireSRWLockExclusive(&xbox_Arena.lock);
}
void xbox_ArenaUnlockExclusive() {
  ReleaseSRWLockExclusive(&xbox_Arena.lock);
}
void xbox_ArenaLockShared() {
  AcquireSRWLockShared(&xbox_Arena.lock);
}
void xbox_ArenaUnlockShared() {
  ReleaseSRWLockShared(&xbox_Arena.lock);
}

// Takes the shared lock, so a thread that already holds the exclusive one must not call it. Live
// lengths are at least 16, which leaves 0 free to mean unknown.
uint32_t xbox_ArenaTrackedLength(uint32_t address) {
  xbox_ArenaLockShared();
  const int64_t found = FindLive(address);
  const uint32_t length = found >= 0 ? xbox_Arena.records[found].length : 0;
  xbox_ArenaUnlockShared();
  return length;
}

// Counts free records of the initial range as well as live blocks.
uint32_t xbox_ArenaRecordCount() {
  return xbox_Arena.recordCount;
}

uint32_t xbox_ArenaGameHeap() {
  return xbox_Arena.initialised ? xbox_Arena.gameHeap : 0;
}

// Private state of guest memory: the layout of the 4 GiB guest window, the XBE records the
// image loader reads, the kernel-side heap and the guest heap arena. Only the memory files of
// runtime/core (and their tests) include this header.
#pragma once

#include <windows.h>

#include <cstdint>
#include <vector>

#include "runtime/core/core.h"

// ---- Fixed guest addresses of the layout ----
inline constexpr uint32_t kGuestRamSizeStandard = 0x4000000;
inline constexpr uint32_t kGuestRamSizeExtended = 0x8000000;
inline constexpr uint32_t kGuestImageLimit = 0x4000000;  // sections and TLS live below 64 MiB
inline constexpr uint32_t kGuestHeaderAddress = 0x10000;
inline constexpr uint32_t kGuestControlBlockEnd = 0x10000;
inline constexpr uint32_t kGuestTlsBlock = 0x700000;
inline constexpr uint32_t kGuestThreadBlock = 0x760000;
inline constexpr uint32_t kGuestThreadBlockSize = 0x1000;
inline constexpr uint32_t kGuestKernelDataBlock = 0x87E000;
inline constexpr uint32_t kGuestKernelDataBlockSize = 0x2000;
inline constexpr uint32_t kGuestStackBase = 0x880000;
inline constexpr uint32_t kGuestStackSize = 0x40000;
inline constexpr uint32_t kGuestInitialEsp = 0x8BFFF0;
inline constexpr uint32_t kGuestHeapBottom = 0x8C0000;
inline constexpr uint32_t kGuestHeapTop = 0x4000000;
inline constexpr uint32_t kGuestFencePage = 0x80000000;
inline constexpr uint32_t kGuestKernelPage = 0x80010000;
inline constexpr uint32_t kGuestKseg0Base = 0x80000000;
inline constexpr uint32_t kGuestKseg0Slots = 16384;  // 64 KiB each, up to 0xBFFFFFFF
inline constexpr uint32_t kGuestGpuAperture = 0xF0000000;
inline constexpr uint32_t kGuestGpuRegisters = 0xFD000000;
inline constexpr uint32_t kGuestMirrorViewsMax = 28;
inline constexpr uint64_t kGuestWindowSize = 0x100000000ull;

// ---- XBE records (the executable format's own layout) ----
inline constexpr uint32_t kXbeBaseAddressOffset = 0x104;
inline constexpr uint32_t kXbeHeaderSizeOffset = 0x108;
inline constexpr uint32_t kXbeSectionCountOffset = 0x11C;
inline constexpr uint32_t kXbeSectionHeadersOffset = 0x120;
inline constexpr uint32_t kXbeTlsDirectoryOffset = 0x12C;
inline constexpr uint32_t kXbeKernelThunkOffset = 0x158;
inline constexpr uint32_t kXbeRetailThunkKey = 0x5B6D40B6;
inline constexpr uint32_t kXbeDebugThunkKey = 0xEFB1F152;
inline constexpr uint32_t kXbeMaxSections = 64;
inline constexpr uint32_t kXbeMaxThunks = 378;

struct XbeSectionHeader {
  uint32_t flags;
  uint32_t virtualAddress;
  uint32_t virtualSize;
  uint32_t rawAddress;
  uint32_t rawSize;
  uint32_t nameAddress;
  uint32_t nameReferenceCount;
  uint32_t headSharedPageReference;
  uint32_t tailSharedPageReference;
  uint8_t digest[20];
};
static_assert(sizeof(XbeSectionHeader) == 56);

struct XbeTlsDirectory {
  uint32_t rawDataStart;
  uint32_t rawDataEnd;
  uint32_t indexAddress;
  uint32_t callbackAddress;
  uint32_t zeroFillSize;
  uint32_t characteristics;
};
static_assert(sizeof(XbeTlsDirectory) == 24);

// ---- The guest window ----

// One span of the 4 GiB window: a reservation (possibly with committed pages) or a view.
enum class GuestWindowSpanState : uint8_t { Reserved, View };
struct GuestWindowSpan {
  uint64_t guestStart;
  uint64_t size;
  GuestWindowSpanState state;
};

struct GuestMemoryLayout {
  HANDLE ramMapping;
  uint32_t ramSize;
  bool extendedBank;
  uint8_t* hostBase;
  uint8_t* mirrorViews[kGuestMirrorViewsMax];
  uint8_t* aliasViews[kGuestKseg0Slots];
  uint8_t* fencePage;
  uint8_t* kernelPage;
  // The KSEG0 slots of the fence and kernel pages belong to those pages, not to a RAM alias:
  // true once the rest of that 64 KiB slot is committed (zero-filled) after a fault in it.
  bool fenceSlotFilled;
  bool kernelSlotFilled;
  char lastError[512];
  // Everything of the window that is not a view stays reserved, so nothing of the host can be
  // placed where guest accesses must fault. Sorted by guest start.
  std::vector<GuestWindowSpan> spans;
  bool complete;
  // Bases the last set-up tried, in order (diagnostics and tests).
  uint64_t baseAttempts[96];
  uint32_t baseAttemptCount;
};
extern GuestMemoryLayout xbox_Layout;

// True when the process runs under Wine (ntdll exports wine_get_version).
bool xbox_RunningUnderWine();
// Chooses the host base and maps the primary view there with the rest of the window reserved;
// `underWine` selects the branch (the fixed low bases are tried only outside Wine). On success
// xbox_Layout.hostBase and .spans describe the window; on failure *lastError holds the error
// of the last attempt and nothing is left mapped.
bool xbox_ChooseHostBase(HANDLE mapping, uint32_t ramSize, bool underWine, DWORD* lastError);
// Releases every span of the window (views unmapped, reservations freed).
void xbox_ReleaseWindow();

// ---- Executable image ----

// A fixed region of the layout that no section may overlap.
struct GuestFixedRegion {
  const char* name;
  uint64_t start;
  uint64_t end;  // exclusive
};

// Result of the image load, handed to the layout checks.
struct XbeLoadResult {
  uint32_t sectionsLoaded;
  uint32_t tlsSize;
  uint32_t tlsRawStart;
  uint32_t tlsRawLength;
  uint32_t tlsIndexAddress;
  bool tlsDirectoryValid;
  struct Range {
    uint32_t index;
    uint32_t start;
    uint64_t end;
    char name[16];
  };
  std::vector<Range> loaded;
};

// Steps of the set-up that read the image; each bounds-checks the image and guest RAM.
void xbox_LoadImageHeaders(const uint8_t* image, size_t imageSize);
void xbox_LoadImageSections(const uint8_t* image, size_t imageSize, XbeLoadResult* result);
// Reads the TLS directory (from loaded guest memory) and computes the TLS size.
void xbox_ReadTlsDirectory(const uint8_t* image, size_t imageSize, XbeLoadResult* result);
// Prints a warning for every loaded section that overlaps a fixed region of the layout (the
// fixed regions are written over it all the same); the number of overlaps.
uint32_t xbox_ReportFixedRegionOverlaps(const XbeLoadResult& result);
// Decodes the kernel thunk table address, counts its entries and registers it.
void xbox_LoadKernelThunks(const uint8_t* image, size_t imageSize);
// Writes the TLS block, the control-block TLS words and the thread block.
void xbox_WriteTlsBlock(const XbeLoadResult& result);

// ---- XboxHeap ----
inline constexpr uint32_t kXboxHeapRecords = 16384;
inline constexpr uint32_t kXboxHeapCapacity = kGuestHeapTop - kGuestHeapBottom;

struct XboxHeapRecord {
  uint32_t address;
  uint32_t requestedLength;
  uint32_t size;  // 0 marks an empty slot
  uint32_t owners[8];
  uint8_t inUse;
  uint8_t allocationClass;  // 1 = page allocation from the top, 0 = from the bottom
};

struct XboxHeap {
  uint32_t bottom;
  uint32_t top;
  XboxHeapRecord records[kXboxHeapRecords];
  int32_t recordCount;
  int32_t freeCount;
  uint32_t outOfMemoryCount;
  bool censusDone;
};
extern XboxHeap xbox_Heap;

// Empties the heap: bottom 0x8C0000, top 0x4000000, no records.
void xbox_HeapReset();
// Records a block (size 0 records nothing); the slot index, or -1 when it stays untracked.
int32_t xbox_HeapRecord(uint32_t address, uint32_t requested, uint32_t size, bool inUse,
                        uint8_t allocationClass);
// Best-fit reuse of a free record; the guest address or 0.
uint32_t xbox_HeapReuse(uint32_t size, uint32_t alignment, uint32_t requested,
                        uint8_t allocationClass, bool sameClassPass, bool exactPass);
// Claims exactly [address, address + size) as an in-use class-0 block when none of it is
// handed out yet (fresh space or one free record); false otherwise.
bool xbox_HeapClaimRange(uint32_t address, uint32_t size);
// The once-only census of live blocks under KESTRION_TRACE_HEAP_CENSUS.
void xbox_HeapCensus();
// The heap trace switch (VOVODEDUV_TRACE_HEAP or KESTRION_TRACE_HEAP).
bool xbox_HeapTraceEnabled();

// ---- GuestHeapArena ----
inline constexpr uint32_t kArenaInitialAddress = 0x8C1000;
inline constexpr uint32_t kArenaInitialSize = 0xFF000;
inline constexpr uint32_t kArenaStaticRecords = 16384;
inline constexpr uint32_t kArenaMaxRecords = 4194304;

struct GuestHeapArenaRecord {
  uint32_t address;
  uint32_t requestedSize;  // 0 when free
  uint32_t length;         // a multiple of 16
  uint8_t inUse;
};

struct GuestHeapArena {
  bool initialised;
  uint32_t gameHeap;
  GuestHeapArenaRecord* records;
  uint32_t recordCount;
  uint32_t capacity;
  bool failureReported;
  SRWLOCK lock;
  // The arena's first MiB, owned by one XboxHeap block ([start, end); empty when the heap
  // could not give it).
  uint32_t initialStart;
  uint32_t initialEnd;
};
extern GuestHeapArena xbox_Arena;

// Forgets every record (a new guest memory layout starts with an empty arena).
void xbox_ArenaReset();
// The main pool's admission rules: the pool object at guest 0x645984 and the guest stack look
// sound for a request of `bytes`.
bool guest_MainPoolAdmits(uint32_t bytes);
// The Lua allocator's main-pool fallback list.
MainPoolFallbackList* xbox_ArenaLuaFallbackList();

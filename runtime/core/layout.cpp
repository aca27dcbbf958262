// The guest memory layout: the page-file mapping of guest RAM, the choice of the host base, the
// 4 GiB window around it (primary view, mirrors, KSEG0 alias, fence and kernel pages, reserved
// rest), the set-up that loads default.xbe into it and the shutdown.
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "runtime/core/memory_internal.h"

// Builds the guest's 4 GiB address space inside the host process and takes it down again. One
// page-file mapping serves as RAM, and a sorted list of spans records whether each piece of the
// window is a view of it or a reservation. xbox_MemoryLayoutInit chooses the base, loads the
// image, commits the special pages and maps the mirrors. KSEG0 slots stay reserved until a fault
// reaches xbox_MapKseg0Alias, which swaps in a view. Functions that place or release memory go
// through the span list, so it must match what the host has mapped.
GuestMemoryLayout xbox_Layout{};

namespace {

constexpr DWORD kErrorInvalidAddress = 487;  // ERROR_INVALID_ADDRESS
constexpr uint64_t kGiB = 0x40000000ull;

// Mirrors follow the primary view at multiples of the RAM size. With 64 MiB of RAM, 28 mirrors and
// the primary view cover 29 * 64 = 1856 MiB, which stays below KSEG0 at 2 GiB.
uint32_t MirrorCount(bool extendedBank) {
  return extendedBank ? 14 : 28;
}

// Forms "%s (Windows error %lu).\n%s", keeps it as the last error, prints it and sets the
// thread's last error. Always false, so a failing step can return it.
bool LayoutFail(const char* message, DWORD error) {
  char systemText[256] = {};
  DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                error, 0, systemText, sizeof(systemText) - 1, nullptr);
  // System messages end in a line break, which would split the stored error text.
  while (length > 0 && (systemText[length - 1] == '\n' || systemText[length - 1] == '\r')) {
    systemText[--length] = '\0';
  }
  std::snprintf(xbox_Layout.lastError, sizeof(xbox_Layout.lastError), "%s (Windows error %lu).\n%s",
                message, static_cast<unsigned long>(error), systemText);
  std::printf("xbox_MemoryLayoutInit: %s\n", xbox_Layout.lastError);
  std::fflush(stdout);
  // Comes last, because the formatting and printing calls above may change the thread's last
  // error.
  SetLastError(error);
  return false;
}

// Needs hostBase, which TryBase sets before it reserves the first span and xbox_ReleaseWindow
// clears after the last release.
uint8_t* HostOf(uint64_t guestAddress) {
  return xbox_Layout.hostBase + guestAddress;
}

// Index of the span that starts exactly at guestStart, or -1.
int64_t FindSpan(uint64_t guestStart) {
  const auto& spans = xbox_Layout.spans;
  size_t low = 0, high = spans.size();
  while (low < high) {
    const size_t mid = low + (high - low) / 2;
    if (spans[mid].guestStart < guestStart) {
      low = mid + 1;
    } else if (spans[mid].guestStart > guestStart) {
      high = mid;
    } else {
      return static_cast<int64_t>(mid);
    }
  }
  return -1;
}

// Index of the span that holds guestAddress, or -1.
int64_t FindSpanHolding(uint64_t guestAddress) {
  const auto& spans = xbox_Layout.spans;
  size_t low = 0, high = spans.size();
  while (low < high) {
    const size_t mid = low + (high - low) / 2;
    // A span's end is exclusive: the address guestStart + size belongs to the next span.
    if (spans[mid].guestStart + spans[mid].size <= guestAddress) {
      low = mid + 1;
    } else if (spans[mid].guestStart > guestAddress) {
      high = mid;
    } else {
      return static_cast<int64_t>(mid);
    }
  }
  return -1;
}

// Each span is a separate reservation because Windows releases a reservation only as a whole. That
// lets ViewOverSpan swap one piece without disturbing its neighbours.
bool ReserveSpan(uint64_t guestStart, uint64_t size) {
  void* want = HostOf(guestStart);
  void* got = VirtualAlloc(want, size, MEM_RESERVE, PAGE_NOACCESS);
  if (got != want) {
    // Windows may round the address down to its allocation granularity; memory at another place is
    // useless here and is given back.
    if (got != nullptr) VirtualFree(got, 0, MEM_RELEASE);
    return false;
  }
  xbox_Layout.spans.push_back({guestStart, size, GuestWindowSpanState::Reserved});
  return true;
}

// Views and reservations need different calls. Releasing a reservation also drops the pages
// committed in it, and size 0 then marks the span as gone.
void ReleaseSpan(GuestWindowSpan& span) {
  void* host = HostOf(span.guestStart);
  if (span.state == GuestWindowSpanState::View) {
    UnmapViewOfFile(host);
  } else {
    VirtualFree(host, 0, MEM_RELEASE);
  }
  span.size = 0;
}

// Replaces the reservation of one span by a view of the RAM mapping at the same address. On
// failure the reservation is put back and the error is returned through *error.
uint8_t* ViewOverSpan(int64_t index, uint64_t physicalOffset, DWORD* error) {
  GuestWindowSpan& span = xbox_Layout.spans[static_cast<size_t>(index)];
  void* want = HostOf(span.guestStart);
  // A view cannot be mapped over a reservation, so the reservation goes first. For a moment the
  // range is free and another allocation in the process could take it, hence the address check and
  // the way back below.
  VirtualFree(want, 0, MEM_RELEASE);
  void* got = MapViewOfFileEx(xbox_Layout.ramMapping, FILE_MAP_ALL_ACCESS,
                              static_cast<DWORD>(physicalOffset >> 32),
                              static_cast<DWORD>(physicalOffset), span.size, want);
  if (got == want) {
    span.state = GuestWindowSpanState::View;
    return static_cast<uint8_t*>(got);
  }
  *error = got ? kErrorInvalidAddress : GetLastError();
  if (got != nullptr) UnmapViewOfFile(got);
  // Put the reservation back; if even that fails the span is simply lost to the window.
  if (VirtualAlloc(want, span.size, MEM_RESERVE, PAGE_NOACCESS) != want) span.size = 0;
  return nullptr;
}

// The primary view at `base` and every other span of the window reserved. Nothing stays
// mapped on failure.
bool TryBase(uint64_t base, HANDLE mapping, uint32_t ramSize, bool extendedBank, DWORD* error) {
  // xbox_ChooseHostBase makes at most 5 + 3 + 64 = 72 attempts, so its log fits in the 96 entries.
  if (xbox_Layout.baseAttemptCount < 96) {
    xbox_Layout.baseAttempts[xbox_Layout.baseAttemptCount++] = base;
  }
  void* want = reinterpret_cast<void*>(base);
  void* view = MapViewOfFileEx(mapping, FILE_MAP_ALL_ACCESS, 0, 0, ramSize, want);
  if (view != want) {
    *error = view ? kErrorInvalidAddress : GetLastError();
    if (*error == 0) *error = kErrorInvalidAddress;
    if (view != nullptr) UnmapViewOfFile(view);
    return false;
  }
  xbox_Layout.hostBase = static_cast<uint8_t*>(view);
  xbox_Layout.spans.clear();
  // Besides the mirrors and the KSEG0 slots there are six spans: the primary view, the gap below
  // KSEG0 and four from 0xC0000000 up.
  xbox_Layout.spans.reserve(kGuestKseg0Slots + kGuestMirrorViewsMax + 8);
  xbox_Layout.spans.push_back({0, ramSize, GuestWindowSpanState::View});

  bool ok = true;
  const uint32_t mirrors = MirrorCount(extendedBank);
  for (uint32_t k = 1; ok && k <= mirrors; ++k) {
    ok = ReserveSpan(static_cast<uint64_t>(k) * ramSize, ramSize);
  }
  const uint64_t mirrorEnd = static_cast<uint64_t>(mirrors + 1) * ramSize;
  if (ok && mirrorEnd < kGuestKseg0Base) ok = ReserveSpan(mirrorEnd, kGuestKseg0Base - mirrorEnd);
  // KSEG0 is cut into 64 KiB pieces, the Windows allocation granularity and so the smallest unit
  // that a view can replace.
  for (uint32_t slot = 0; ok && slot < kGuestKseg0Slots; ++slot) {
    ok = ReserveSpan(kGuestKseg0Base + static_cast<uint64_t>(slot) * 0x10000, 0x10000);
  }
  if (ok) ok = ReserveSpan(0xC0000000ull, kGuestGpuAperture - 0xC0000000ull);
  // The aperture gets a span of exactly the RAM size, since xbox_GuestWindowMapView replaces whole
  // spans only.
  if (ok) ok = ReserveSpan(kGuestGpuAperture, ramSize);
  if (ok)
    ok = ReserveSpan(kGuestGpuAperture + uint64_t{ramSize},
                     kGuestGpuRegisters - (kGuestGpuAperture + uint64_t{ramSize}));
  if (ok) ok = ReserveSpan(kGuestGpuRegisters, kGuestWindowSize - kGuestGpuRegisters);
  if (!ok) {
    *error = GetLastError();
    if (*error == 0) *error = kErrorInvalidAddress;
    // Runs after the error has been read, because the release calls may overwrite it. It also
    // unmaps the primary view.
    xbox_ReleaseWindow();
    return false;
  }
  return true;
}

// True when [start, start + 4 GiB) is free address space (consecutive free ranges cover it).
bool WindowIsFree(uint64_t start) {
  uint64_t cursor = start;
  const uint64_t end = start + kGuestWindowSize;
  while (cursor < end) {
    MEMORY_BASIC_INFORMATION info{};
    if (VirtualQuery(reinterpret_cast<void*>(cursor), &info, sizeof(info)) == 0) return false;
    if (info.State != MEM_FREE) return false;
    // The region may begin before the cursor, so the next position is computed from the region's
    // own base.
    cursor = reinterpret_cast<uint64_t>(info.BaseAddress) + info.RegionSize;
  }
  return true;
}

}  // namespace

// Wine's ntdll exports wine_get_version, which the Windows one does not have.
bool xbox_RunningUnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

void xbox_ReleaseWindow() {
  auto& spans = xbox_Layout.spans;
  for (auto& span : spans) {
    if (span.size != 0) ReleaseSpan(span);
  }
  spans.clear();
  // Cleared after the loop, since ReleaseSpan derives each host address from it.
  xbox_Layout.hostBase = nullptr;
}

// Tries fixed low bases, then 64, 128 and 192 GiB, then scans upward from 64 GiB for free room.
// Under Wine the low bases are skipped. On success the window is in place in xbox_Layout; on
// failure lastError holds the error of the last attempt, or the preset value if none was made.
bool xbox_ChooseHostBase(HANDLE mapping, uint32_t ramSize, bool underWine, DWORD* lastError) {
  const bool extendedBank = ramSize == kGuestRamSizeExtended;
  *lastError = kErrorInvalidAddress;
  xbox_Layout.baseAttemptCount = 0;
  if (!underWine) {
    static constexpr uint64_t kFixedBases[] = {0x10000, 0x800000, 0x1000000, 0x2000000, 0x10000000};
    for (uint64_t base : kFixedBases) {
      if (TryBase(base, mapping, ramSize, extendedBank, lastError)) return true;
    }
  }
  for (uint64_t base : {64 * kGiB, 128 * kGiB, 192 * kGiB}) {
    if (WindowIsFree(base) && TryBase(base, mapping, ramSize, extendedBank, lastError)) {
      return true;
    }
  }
  SYSTEM_INFO system{};
  GetSystemInfo(&system);
  const uint64_t granularity =
      system.dwAllocationGranularity ? system.dwAllocationGranularity : 0x10000;
  const uint64_t highest = reinterpret_cast<uint64_t>(system.lpMaximumApplicationAddress);
  uint64_t cursor = 64 * kGiB;
  // Only ranges actually handed to TryBase count toward the 64, not the regions stepped over.
  for (int candidates = 0; cursor < highest && candidates < 64;) {
    MEMORY_BASIC_INFORMATION info{};
    if (VirtualQuery(reinterpret_cast<void*>(cursor), &info, sizeof(info)) == 0) break;
    const uint64_t regionStart = reinterpret_cast<uint64_t>(info.BaseAddress);
    const uint64_t regionEnd = regionStart + info.RegionSize;
    if (info.State == MEM_FREE) {
      // Rounds up to the granularity: with 0x10000, a cursor of 0x1000012000 gives a start of
      // 0x1000020000.
      const uint64_t start = (cursor + granularity - 1) / granularity * granularity;
      // The rounding can pass the region's end, so that is tested before the unsigned subtraction.
      if (start < regionEnd && regionEnd - start >= kGuestWindowSize) {
        ++candidates;
        if (TryBase(start, mapping, ramSize, extendedBank, lastError)) return true;
        // A free region larger than 4 GiB may hold several candidates, so the scan goes on within
        // it.
        cursor = start + kGuestWindowSize;
        continue;
      }
    }
    // Always moves forward, even if the reported region does not end beyond the cursor.
    cursor = regionEnd > cursor ? regionEnd : cursor + granularity;
  }
  return false;
}

// Ignored while memory is mapped, because the RAM size, the mirror count and the KSEG0 address
// masks all depend on this setting.
void xbox_SetExtendedBank(bool enabled) {
  if (xbox_Layout.ramMapping == nullptr) xbox_Layout.extendedBank = enabled;
}

// Failing to create the RAM mapping or find a base ends the set-up with false. A missing fence
// page, kernel page or mirror is only printed, and the set-up still completes. A second call needs
// xbox_MemoryLayoutShutdown first.
bool xbox_MemoryLayoutInit(const uint8_t* image, size_t imageSize) {
  if (xbox_Layout.ramMapping != nullptr) {
    return LayoutFail("Xbox memory is already initialized", 183);
  }
  xbox_HeapReset();
  xbox_ArenaReset();
  xbox_Layout.complete = false;
  std::memset(xbox_Layout.mirrorViews, 0, sizeof(xbox_Layout.mirrorViews));
  std::memset(xbox_Layout.aliasViews, 0, sizeof(xbox_Layout.aliasViews));
  xbox_Layout.fencePage = nullptr;
  xbox_Layout.kernelPage = nullptr;
  xbox_Layout.fenceSlotFilled = false;
  xbox_Layout.kernelSlotFilled = false;
  // Without an image the loaders get a length of 0, and the rest of the memory is still set up.
  if (image == nullptr) imageSize = 0;

  const uint32_t ramSize = xbox_Layout.extendedBank ? kGuestRamSizeExtended : kGuestRamSizeStandard;
  // Backed by the page file rather than plain memory, because a mapping can appear at several
  // addresses at once; the mirrors and aliases depend on that.
  HANDLE mapping =
      CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, ramSize, nullptr);
  if (mapping == nullptr) {
    return LayoutFail("Could not allocate Xbox backing memory", GetLastError());
  }
  xbox_Layout.ramMapping = mapping;
  xbox_Layout.ramSize = ramSize;

  DWORD baseError = kErrorInvalidAddress;
  if (!xbox_ChooseHostBase(mapping, ramSize, xbox_RunningUnderWine(), &baseError)) {
    // Dropping the mapping and clearing the field lets a later call try again instead of reporting
    // memory as already initialized.
    CloseHandle(mapping);
    xbox_Layout.ramMapping = nullptr;
    xbox_Layout.ramSize = 0;
    return LayoutFail("Could not map the Xbox virtual address range", baseError);
  }
  uint8_t* base = xbox_Layout.hostBase;
  // The loader writes through the guest context's memory base, so it points at the new RAM
  // from here on.
  guest_Context.memoryBase = base;
  std::printf("xbox_MemoryLayoutInit: mapped %zu KB at 0x%p (offset %+td from Xbox base)\n",
              static_cast<size_t>(ramSize) / 1024, static_cast<void*>(base),
              reinterpret_cast<ptrdiff_t>(base));

  xbox_LoadImageHeaders(image, imageSize);
  XbeLoadResult result{};
  // Fills the result that the TLS step extends, the overlap report reads and xbox_WriteTlsBlock
  // uses further down, so these steps keep their order.
  xbox_LoadImageSections(image, imageSize, &result);
  xbox_ReadTlsDirectory(image, imageSize, &result);
  xbox_ReportFixedRegionOverlaps(result);
  xbox_LoadKernelThunks(image, imageSize);

  guest_Context.memoryBase = base;
  guest_Context.esp = kGuestInitialEsp;
  std::printf("  Stack: %u KB at Xbox VA 0x%08X (ESP = 0x%08X)\n", 256u, kGuestStackBase,
              guest_Context.esp);

  // Written after the image is loaded, so these values replace anything the loader put at the same
  // four addresses.
  guest_WriteU32(0x0, 0xFFFFFFFF);
  guest_WriteU32(0x8, kGuestStackBase);
  guest_WriteU32(0x18, 0);
  guest_WriteU32(0x20, 0);
  xbox_WriteTlsBlock(result);

  DWORD error = 0;
  // The page lies at the start of a 64 KiB KSEG0 slot, so its address is also a span start. One
  // page is committed here; FillSpecialSlot commits the rest when the guest first touches it.
  const int64_t fenceSlot = FindSpan(kGuestFencePage);
  void* fence = fenceSlot >= 0
                    ? VirtualAlloc(HostOf(kGuestFencePage), 0x1000, MEM_COMMIT, PAGE_READWRITE)
                    : nullptr;
  if (fence == HostOf(kGuestFencePage)) {
    std::memset(fence, 0, 0x1000);
    xbox_Layout.fencePage = static_cast<uint8_t*>(fence);
    std::printf("  D3D: cache fence at Xbox VA 0x%08X (native %p)\n", kGuestFencePage, fence);
  } else {
    std::printf("  WARNING: could not map D3D fence VA 0x%08X\n", kGuestFencePage);
  }
  const int64_t kernelSlot = FindSpan(kGuestKernelPage);
  void* kernel = kernelSlot >= 0
                     ? VirtualAlloc(HostOf(kGuestKernelPage), 0x1000, MEM_COMMIT, PAGE_READWRITE)
                     : nullptr;
  if (kernel == HostOf(kGuestKernelPage)) {
    std::memset(kernel, 0, 0x1000);
    // A PE image keeps the offset of its PE header at 0x3C. Here it leads to 0x80, where this page
    // holds zeros.
    const uint32_t peOffset = 0x80;
    std::memcpy(static_cast<uint8_t*>(kernel) + 0x3C, &peOffset, 4);
    xbox_Layout.kernelPage = static_cast<uint8_t*>(kernel);
    std::printf("  Kernel: fake PE header at Xbox VA 0x%08X (native %p)\n", kGuestKernelPage,
                kernel);
  } else {
    std::printf("  WARNING: could not map Xbox kernel VA 0x%08X\n", kGuestKernelPage);
  }
  std::printf("  Heap: %u MB at Xbox VA 0x%08X-0x%08X\n", 55u, kGuestHeapBottom, kGuestHeapTop);

  const uint32_t mirrors = MirrorCount(xbox_Layout.extendedBank);
  int mapped = 0;
  for (uint32_t k = 1; k <= mirrors; ++k) {
    const uint64_t guestStart = static_cast<uint64_t>(k) * ramSize;
    const int64_t index = FindSpan(guestStart);
    // Each mirror shows RAM from offset 0, so a write through one view is visible in all of them.
    // If mapping fails, the guest range stays inaccessible and an access there ends in the crash
    // report.
    uint8_t* view = index >= 0 ? ViewOverSpan(index, 0, &error) : nullptr;
    if (view == nullptr) {
      std::printf("  Mirror %d: FAILED at %p (error %lu)\n", static_cast<int>(k),
                  static_cast<void*>(HostOf(guestStart)), static_cast<unsigned long>(error));
      continue;
    }
    xbox_Layout.mirrorViews[k - 1] = view;
    ++mapped;
  }
  // The covered size counts the primary view too, hence mapped + 1.
  std::printf("  RAM mirror: %d/%d views mapped (covers %d MB)\n", mapped,
              static_cast<int>(mirrors), (mapped + 1) * static_cast<int>(ramSize >> 20));
  if (xbox_Layout.extendedBank) {
    std::printf("  Graphics: extended bank enabled; CPU heap remains 64 MiB\n");
  }
  // Cleared only on success, so after a failed set-up xbox_GetMemoryLayoutError still returns its
  // message.
  xbox_Layout.lastError[0] = '\0';
  xbox_Layout.complete = true;
  std::printf("xbox_MemoryLayoutInit: complete\n");
  std::fflush(stdout);
  return true;
}

// Does nothing when no memory is mapped, so a repeated call is harmless. The heap records stay as
// they are until the next set-up resets them.
void xbox_MemoryLayoutShutdown() {
  if (xbox_Layout.ramMapping == nullptr) return;
  // A released span has size 0 and is skipped, so no piece is released twice, even though
  // xbox_ReleaseWindow walks the same list later.
  auto release = [](uint64_t guestStart) {
    const int64_t index = FindSpan(guestStart);
    if (index >= 0 && xbox_Layout.spans[static_cast<size_t>(index)].size != 0) {
      ReleaseSpan(xbox_Layout.spans[static_cast<size_t>(index)]);
    }
  };
  for (uint32_t slot = 0; slot < kGuestKseg0Slots; ++slot) {
    if (xbox_Layout.aliasViews[slot] != nullptr) {
      release(kGuestKseg0Base + static_cast<uint64_t>(slot) * 0x10000);
      xbox_Layout.aliasViews[slot] = nullptr;
    }
  }
  release(kGuestFencePage);
  release(kGuestKernelPage);
  xbox_Layout.fencePage = nullptr;
  xbox_Layout.kernelPage = nullptr;
  xbox_Layout.fenceSlotFilled = false;
  xbox_Layout.kernelSlotFilled = false;
  for (uint32_t k = 1; k <= kGuestMirrorViewsMax; ++k) {
    if (xbox_Layout.mirrorViews[k - 1] != nullptr) {
      // Mirror addresses are multiples of ramSize, which therefore has to keep its value until
      // this loop is done.
      release(static_cast<uint64_t>(k) * xbox_Layout.ramSize);
      xbox_Layout.mirrorViews[k - 1] = nullptr;
    }
  }
  release(0);
  xbox_ReleaseWindow();  // the reserved rest and any view placed by another subsystem
  CloseHandle(xbox_Layout.ramMapping);
  xbox_Layout.ramMapping = nullptr;
  xbox_Layout.ramSize = 0;
  xbox_Layout.complete = false;
  // With no memory base, GuestWindowOffset reports later faults as host faults instead of looking
  // for a guest address.
  if (guest_Context.memoryBase != nullptr) guest_Context.memoryBase = nullptr;
  std::printf("xbox_MemoryLayoutShutdown: released\n");
  std::fflush(stdout);
}

namespace {

// A KSEG0 fault in the slot of the fence or kernel page, outside that page: a RAM view cannot
// share its 64 KiB slot with the page, and the page must stay as the set-up wrote it, so the
// rest of the slot is committed zero-filled (as the GPU apertures are) and the access runs
// again there. True when the rest of the slot is committed now or was already.
bool FillSpecialSlot(uint32_t slotAddress, const uint8_t* specialPage, bool* filled,
                     uint32_t physical) {
  if (*filled) return true;
  const int64_t index = FindSpan(slotAddress);
  DWORD error = kErrorInvalidAddress;
  if (index >= 0 && xbox_Layout.spans[static_cast<size_t>(index)].size != 0) {
    // Without its page (the set-up could not commit it) the whole slot is filled.
    const uint32_t skip = specialPage != nullptr ? 0x1000u : 0u;
    void* want = HostOf(uint64_t{slotAddress} + skip);
    // With the page present this commits 0xF000 bytes after it, leaving the page's contents alone.
    if (VirtualAlloc(want, 0x10000 - skip, MEM_COMMIT, PAGE_READWRITE) == want) {
      *filled = true;
      return true;
    }
    error = GetLastError();
  }
  std::printf("  KSEG0: failed to alias Xbox VA 0x%08X to physical 0x%08X (error %lu)\n",
              slotAddress, physical, static_cast<unsigned long>(error));
  std::fflush(stdout);
  return false;
}

}  // namespace

// Called from the exception handler for a KSEG0 fault. True makes the handler resume and the
// faulting instruction run again, so it may be returned only once the slot can be accessed; false
// leads to the crash report.
bool xbox_MapKseg0Alias(uint32_t guestOffset) {
  if (guestOffset < kGuestKseg0Base || guestOffset > 0xBFFFFFFF) return false;
  if (xbox_Layout.ramMapping == nullptr || xbox_Layout.hostBase == nullptr) return false;
  const uint32_t slotAddress = guestOffset & 0xFFFF0000u;
  const uint32_t slot = (slotAddress - kGuestKseg0Base) >> 16;
  if (xbox_Layout.aliasViews[slot] != nullptr) return true;
  // Keeps the 64 KiB-aligned offset within RAM. Without the extended bank, 0x80123456 gives slot
  // 0x12 and physical 0x120000, and 0x84123456 wraps to the same physical address in another slot.
  const uint32_t physical = guestOffset & (xbox_Layout.extendedBank ? 0x7FF0000u : 0x3FF0000u);
  if (slotAddress == kGuestFencePage) {
    return FillSpecialSlot(slotAddress, xbox_Layout.fencePage, &xbox_Layout.fenceSlotFilled,
                           physical);
  }
  if (slotAddress == kGuestKernelPage) {
    return FillSpecialSlot(slotAddress, xbox_Layout.kernelPage, &xbox_Layout.kernelSlotFilled,
                           physical);
  }
  DWORD error = kErrorInvalidAddress;
  const int64_t index = FindSpan(slotAddress);
  uint8_t* view = nullptr;
  // A span that is already a view is not replaced; the call then fails and leaves it in place.
  if (index >= 0 &&
      xbox_Layout.spans[static_cast<size_t>(index)].state == GuestWindowSpanState::Reserved) {
    view = ViewOverSpan(index, physical, &error);
  }
  if (view == nullptr) {
    std::printf("  KSEG0: failed to alias Xbox VA 0x%08X to physical 0x%08X (error %lu)\n",
                slotAddress, physical, static_cast<unsigned long>(error));
    std::fflush(stdout);
    return false;
  }
  xbox_Layout.aliasViews[slot] = view;
  if (xbox_HeapTraceEnabled()) {
    std::printf("  CPU alias: Xbox VA 0x%08X aliases physical 0x%08X (native %p)\n", slotAddress,
                physical, static_cast<void*>(view));
    std::fflush(stdout);
  }
  return true;
}

// Puts a RAM view over one whole reserved span, so address and size must match the span exactly.
// The view is kept in the span list alone, and xbox_ReleaseWindow removes it at shutdown. Null
// means nothing was mapped.
uint8_t* xbox_GuestWindowMapView(uint32_t guestAddress, uint32_t size, uint32_t physicalOffset) {
  if (xbox_Layout.ramMapping == nullptr || size == 0) return nullptr;
  // Windows maps views only at offsets that are multiples of 64 KiB. The sum is 64-bit so that a
  // large size cannot wrap past the RAM check.
  if ((physicalOffset & 0xFFFF) != 0 ||
      uint64_t{physicalOffset} + size > uint64_t{xbox_Layout.ramSize}) {
    return nullptr;
  }
  const int64_t index = FindSpan(guestAddress);
  if (index < 0) return nullptr;
  const GuestWindowSpan& span = xbox_Layout.spans[static_cast<size_t>(index)];
  if (span.state != GuestWindowSpanState::Reserved || span.size != size) return nullptr;
  DWORD error = 0;
  return ViewOverSpan(index, physicalOffset, &error);
}

// Commits private zero-filled memory inside one reserved span, not a view of RAM. The range may
// start anywhere in the span but may not cross its end. The span stays Reserved, so ReleaseSpan
// later frees it with VirtualFree.
uint8_t* xbox_GuestWindowCommit(uint32_t guestAddress, uint32_t size) {
  if (xbox_Layout.ramMapping == nullptr || size == 0) return nullptr;
  const int64_t index = FindSpanHolding(guestAddress);
  if (index < 0) return nullptr;
  const GuestWindowSpan& span = xbox_Layout.spans[static_cast<size_t>(index)];
  if (span.state != GuestWindowSpanState::Reserved ||
      uint64_t{guestAddress} + size > span.guestStart + span.size) {
    return nullptr;
  }
  void* want = HostOf(guestAddress);
  // Works in whole pages: a request at 0xF0001234 returns the host address of 0xF0001000.
  // Committing a page again keeps its contents.
  void* got = VirtualAlloc(want, size, MEM_COMMIT, PAGE_READWRITE);
  return got ? static_cast<uint8_t*>(got) : nullptr;
}

const char* xbox_GetMemoryLayoutError() {
  return xbox_Layout.lastError;
}
void* xbox_GetMemoryMapping() {
  return xbox_Layout.ramMapping;
}
uint8_t* xbox_GetMemoryBase() {
  return xbox_Layout.ramMapping ? xbox_Layout.hostBase : nullptr;
}
// The number to add to a guest address to get its host address; 0 while nothing is mapped.
uintptr_t xbox_GetMemoryOffset() {
  return xbox_Layout.ramMapping ? reinterpret_cast<uintptr_t>(xbox_Layout.hostBase) : 0;
}
// Follows the setting, so it is valid before the set-up, unlike xbox_ExtendedBankBytes, which
// stays 0 until RAM is mapped.
uint32_t xbox_GuestRamSize() {
  return xbox_Layout.extendedBank ? kGuestRamSizeExtended : kGuestRamSizeStandard;
}
uint32_t xbox_ExtendedBankBytes() {
  return (xbox_Layout.ramMapping != nullptr && xbox_Layout.extendedBank) ? 0x4000000u : 0u;
}

// The vectored exception handler, first in the process's chain. Guest accesses to the unmapped
// hardware windows of the 4 GiB guest window fault here and go to the window's emulator, which
// performs the access and resumes; watch hits go to the watches; everything else is reported
// and passed on so the process ends with the exception code.
#include <windows.h>

#include <atomic>

#include "runtime/core/core.h"
#include "runtime/core/events_internal.h"

namespace {

std::atomic<GuestWindowTrap> nv2aMmioOwner{nullptr};
std::atomic<GuestWindowTrap> apuMmioOwner{nullptr};
std::atomic<GuestWindowTrap> ac97MmioOwner{nullptr};
std::atomic<GuestPageCommit> pageCommitOwner{nullptr};
std::atomic<void*> installedHandler{nullptr};

constexpr DWORD kDebugStatusWatch0 = 0x1;

// Set while this thread writes a crash report: a fault inside the report is passed on at once
// instead of starting another report.
thread_local bool reporting = false;

template <typename Report>
long ReportOnce(Report report, _EXCEPTION_POINTERS* exception) {
  if (!reporting) {
    reporting = true;
    report(exception);
    reporting = false;
  }
  return EXCEPTION_CONTINUE_SEARCH;
}

// Hands an access violation inside the guest window to the owner of its range; true when the
// owner dealt with it (the context is already advanced or the page repaired).
bool DispatchGuestFault(CONTEXT* context, void* faultAddress, uint32_t guestOffset, bool isWrite) {
  if (guestOffset >= 0x80000000u && guestOffset <= 0xBFFFFFFFu) {
    return xbox_MapKseg0Alias(guestOffset);
  }
  if (guestOffset >= 0xFD000000u && guestOffset <= 0xFDFFFFFFu) {
    const GuestWindowTrap owner = nv2aMmioOwner.load(std::memory_order_acquire);
    return owner != nullptr && owner(context, faultAddress, guestOffset, isWrite);
  }
  if (guestOffset >= 0xFE800000u && guestOffset <= 0xFE87FFFFu) {
    const GuestWindowTrap owner = apuMmioOwner.load(std::memory_order_acquire);
    return owner != nullptr && owner(context, faultAddress, guestOffset, isWrite);
  }
  if (guestOffset >= 0xFEC00000u && guestOffset <= 0xFEC00FFFu) {
    const GuestWindowTrap owner = ac97MmioOwner.load(std::memory_order_acquire);
    return owner != nullptr && owner(context, faultAddress, guestOffset, isWrite);
  }
  if (guestOffset >= 0xF0000000u && guestOffset <= 0xFCFFFFFFu) {
    const GuestPageCommit owner = pageCommitOwner.load(std::memory_order_acquire);
    return owner != nullptr && owner(faultAddress, guestOffset);
  }
  return false;
}

}  // namespace

void host_SetFaultOwners(const GuestFaultOwners& owners) {
  nv2aMmioOwner.store(owners.nv2aHandleMmioFault, std::memory_order_release);
  apuMmioOwner.store(owners.apuMmioTrap, std::memory_order_release);
  ac97MmioOwner.store(owners.apuAc97MmioTrap, std::memory_order_release);
  pageCommitOwner.store(owners.nv2aCommitGuestPage, std::memory_order_release);
}

GuestFaultOwners host_GetFaultOwners() {
  return GuestFaultOwners{nv2aMmioOwner.load(), apuMmioOwner.load(), ac97MmioOwner.load(),
                          pageCommitOwner.load()};
}

bool kv_events::GuestWindowOffset(uint64_t faultAddress, uint32_t* guestOffset) {
  const uint8_t* base = guest_Context.memoryBase;
  if (base == nullptr) return false;
  const uint64_t baseAddress = reinterpret_cast<uintptr_t>(base);
  // Only addresses inside the 4 GiB window belong to the guest; anything below the base or
  // beyond its end is a host fault and must not be mistaken for a hardware window.
  if (faultAddress < baseAddress) return false;
  const uint64_t offset = faultAddress - baseAddress;
  if (offset >= (uint64_t{1} << 32)) return false;
  *guestOffset = static_cast<uint32_t>(offset);
  return true;
}

long __stdcall host_CrashHandler(_EXCEPTION_POINTERS* exception) {
  EXCEPTION_RECORD* record = exception->ExceptionRecord;
  CONTEXT* context = exception->ContextRecord;
  switch (record->ExceptionCode) {
    case EXCEPTION_SINGLE_STEP:
      if ((context->Dr6 & kDebugStatusWatch0) == 0) return EXCEPTION_CONTINUE_SEARCH;
      host_HandleWatchHit(context);
      context->Dr6 = 0;
      return EXCEPTION_CONTINUE_EXECUTION;
    case EXCEPTION_ACCESS_VIOLATION: {
      const bool isWrite = record->NumberParameters >= 1 && record->ExceptionInformation[0] != 0;
      const uint64_t faultAddress =
          record->NumberParameters >= 2 ? record->ExceptionInformation[1] : 0;
      uint32_t guestOffset = 0;
      if (record->NumberParameters >= 2 &&
          kv_events::GuestWindowOffset(faultAddress, &guestOffset) &&
          DispatchGuestFault(context, reinterpret_cast<void*>(faultAddress), guestOffset,
                             isWrite)) {
        return EXCEPTION_CONTINUE_EXECUTION;
      }
      return ReportOnce(&kv_events::ReportAccessViolation, exception);
    }
    case EXCEPTION_BREAKPOINT:
      return ReportOnce(&kv_events::ReportBreakpoint, exception);
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
      return ReportOnce(&kv_events::ReportDivideByZero, exception);
    default:
      return EXCEPTION_CONTINUE_SEARCH;
  }
}

bool host_InstallCrashHandler() {
  if (installedHandler.load() != nullptr) return true;
  void* handle = AddVectoredExceptionHandler(1, &host_CrashHandler);
  if (handle == nullptr) return false;
  installedHandler.store(handle);
  return true;
}

void host_RemoveCrashHandler() {
  void* handle = installedHandler.exchange(nullptr);
  if (handle != nullptr) RemoveVectoredExceptionHandler(handle);
}

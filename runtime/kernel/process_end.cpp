// The ends of the process that the kernel owns: the guest's return to firmware, the native
// export table's shutdown and bug checks. Each ends through the orderly exit, which stops the
// host threads that would otherwise run on into the exit handlers (audio, then the kernel
// tick) before the process exits.
#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "runtime/core/core.h"
#include "runtime/kernel/bridge_helpers.h"
#include "runtime/kernel/kernel_internal.h"
#include "runtime/kernel/services_internal.h"

using kv_bridge::Argument;

namespace {

struct ExitStopRow {
  XboxExitStop stop;
  void* context;
};
ExitStopRow exitStops[kExitStopSlots];
SRWLOCK exitStopLock = SRWLOCK_INIT;

constexpr int kCallerFrames = 8;
constexpr uint32_t kRecentShown = 16;

// Host return addresses inside this program, as offsets from its load address.
void PrintNativeCallers() {
  const auto* module = reinterpret_cast<const uint8_t*>(GetModuleHandleW(nullptr));
  uint64_t imageSize = 0;
  if (module != nullptr) {
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(module);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(module + dos->e_lfanew);
    imageSize = nt->OptionalHeader.SizeOfImage;
  }
  void* frames[64];
  const USHORT captured = RtlCaptureStackBackTrace(1, 64, frames, nullptr);
  int shown = 0;
  for (USHORT i = 0; i < captured && shown < kCallerFrames; ++i) {
    const auto address = reinterpret_cast<const uint8_t*>(frames[i]);
    if (module == nullptr || address < module || address >= module + imageSize) continue;
    std::fprintf(stderr, " 0x%llX", static_cast<unsigned long long>(address - module));
    ++shown;
  }
  std::fprintf(stderr, "\n");
}

}  // namespace

bool xbox_RegisterExitStop(uint32_t slot, XboxExitStop stop, void* context) {
  if (slot >= kExitStopSlots) return false;
  AcquireSRWLockExclusive(&exitStopLock);
  exitStops[slot] = ExitStopRow{stop, context};
  ReleaseSRWLockExclusive(&exitStopLock);
  return true;
}

void xbox_RunExitStops() {
  for (uint32_t slot = 0; slot < kExitStopSlots; ++slot) {
    // Taken out of the table first, so that every stop runs once even when ends overlap.
    AcquireSRWLockExclusive(&exitStopLock);
    const ExitStopRow row = exitStops[slot];
    exitStops[slot] = ExitStopRow{nullptr, nullptr};
    ReleaseSRWLockExclusive(&exitStopLock);
    if (row.stop) row.stop(row.context);
  }
}

void xbox_OrderlyExit(uint32_t exitCode) {
  xbox_RunExitStops();
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(static_cast<int>(exitCode));
}

// HalReturnToFirmware (routine): the caller report, then the process ends with 0.
void xbox_BridgeReturnToFirmware() {
  const uint32_t routine = Argument(0);
  std::fprintf(stderr, "  [KERNEL] HalReturnToFirmware: routine=%u, native caller RVAs:", routine);
  PrintNativeCallers();
  const GuestContext& c = guest_Context;
  std::fprintf(stderr,
               "  [KERNEL] HalReturnToFirmware: guest current=%08X recent:", c.currentFunction);
  const uint32_t shown =
      c.recentFunctionCount < kRecentShown ? c.recentFunctionCount : kRecentShown;
  for (uint32_t i = 0; i < shown; ++i) {
    std::fprintf(stderr, " %08X", c.recentFunctions[(c.recentFunctionCount - shown + i) % 64]);
  }
  std::fprintf(stderr, "\n");
  std::fflush(stderr);
  xbox_KernelLog(kKernelLogInfo, "HAL", "HalReturnToFirmware: routine=%u (exiting)", routine);
  xbox_OrderlyExit(0);
}

// ---- Native export table ----

void HalInitiateShutdown() {
  xbox_KernelLog(kKernelLogInfo, "HAL", "HalInitiateShutdown (exiting)");
  xbox_OrderlyExit(0);
}

void KeBugCheck(uint32_t code) {
  xbox_KernelLog(kKernelLogError, "HAL", "*** KeBugCheck: code=0x%08X ***", code);
  xbox_OrderlyExit(code);
}

void KeBugCheckEx(uint32_t code, void* parameter1, void* parameter2, void* parameter3,
                  void* parameter4) {
  xbox_KernelLog(kKernelLogError, "HAL",
                 "*** KeBugCheckEx: code=0x%08X, params=(0x%p, 0x%p, 0x%p, 0x%p) ***", code,
                 parameter1, parameter2, parameter3, parameter4);
  xbox_OrderlyExit(code);
}

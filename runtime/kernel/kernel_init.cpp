// Start and end of the kernel layer: the log's lock and file, the log level from
// XBOX_LOG_LEVEL and the native export table.
#include <windows.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "runtime/kernel/kernel_internal.h"

namespace {

// XBOX_LOG_LEVEL: the leading decimal integer (text without digits reads as 0), clamped 0..4.
bool ReadLogLevel(int* level) {
  char text[64];
  if (!kv_kernel::ReadSwitch("XBOX_LOG_LEVEL", text, sizeof(text))) return false;
  const long value = std::strtol(text, nullptr, 10);
  *level = value < 0 ? 0 : value > 4 ? 4 : static_cast<int>(value);
  return true;
}

}  // namespace

void xbox_KernelInit() {
  kv_kernel::KernelLogState& log = kv_kernel::logState;
  {
    kv_kernel::LogLockGuard guard;
    log.lock = kv_kernel::LogLock();
    if (log.loggingOn && log.file == nullptr) log.file = std::fopen("xbox_kernel.log", "w");
  }
  int level = 0;
  if (ReadLogLevel(&level)) log.level = level;

  xbox_KernelLog(kKernelLogInfo, "THUNK", "=== Xbox Kernel Replacement Layer initializing ===");
  xbox_KernelLog(kKernelLogInfo, "THUNK", "Kernel version: %u.%u.%u.%u (emulated)", 1u, 0u, 5849u,
                 0u);

  kv_kernel::FillNativeExportTable();
  const kv_kernel::NativeExportTable& table = kv_kernel::nativeTable;
  xbox_KernelLog(kKernelLogInfo, "THUNK", "Thunk table: %u/%u resolved, %u unresolved",
                 table.resolved, kNativeExportPositions, table.unresolved);
  if (table.unresolved > 0) {
    xbox_KernelLog(kKernelLogWarn, "THUNK",
                   "WARNING: %u kernel imports are unresolved - game may crash!", table.unresolved);
  }
  xbox_KernelLog(kKernelLogInfo, "THUNK", "=== Xbox Kernel Replacement Layer ready ===");
}

void xbox_KernelShutdown() {
  kv_kernel::KernelLogState& log = kv_kernel::logState;
  xbox_KernelLog(kKernelLogInfo, "THUNK", "=== Xbox Kernel Replacement Layer shutting down ===");
  {
    kv_kernel::LogLockGuard guard;  // no line is half written when the file goes
    if (log.file) {
      std::fclose(static_cast<FILE*>(log.file));
      log.file = nullptr;
    }
    log.lock = nullptr;
  }
  kv_kernel::ClearNativeExportTable();
}

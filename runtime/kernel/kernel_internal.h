// Private state of the kernel folder: the handle table, the kernel log, the native export
// table and the symbolic links, plus the declarations of every bridge.
#pragma once

#include <cstdint>

#include "runtime/kernel/bridge_rows.h"
#include "runtime/kernel/kernel.h"

// Every bridge named by a row of the bridged-export lists (a shared bridge is declared once
// per row, which C++ allows).
#define KV_KERNEL_DECLARE_BRIDGE(ordinal, name, bridge, arguments) void bridge();
KV_KERNEL_BRIDGE_ROWS(KV_KERNEL_DECLARE_BRIDGE)
#undef KV_KERNEL_DECLARE_BRIDGE

namespace kv_kernel {

extern KernelHandleTable handleTable;

// The kernel log's state (see kernel_log.cpp).
struct KernelLogState {
  int loggingOn;  // initial 1
  int level;      // 0..4, initial 2
  void* file;     // FILE* of xbox_kernel.log, or null
  void* lock;     // the log's lock between init and shutdown, else null (never deleted)
};
extern KernelLogState logState;

// Holds the kernel log's lock: one line, or the change of the log file, at a time.
class LogLockGuard {
 public:
  LogLockGuard();
  ~LogLockGuard();
  LogLockGuard(const LogLockGuard&) = delete;
  LogLockGuard& operator=(const LogLockGuard&) = delete;
};
void* LogLock();

// The native export table filled by xbox_KernelInit.
struct NativeExportTable {
  const void* positions[kNativeExportPositions];
  uint32_t resolved;
  uint32_t unresolved;
};
extern NativeExportTable nativeTable;

// Fills / clears the native export table (kernel layer start and end).
void FillNativeExportTable();
void ClearNativeExportTable();

// The kernel call dispatcher, as the rewritten thunk entries lead to it.
extern const KernelBridge dispatchEntry;

// Reads an environment switch as text; false when the variable does not exist.
bool ReadSwitch(const char* name, char* value, uint32_t capacity);

}  // namespace kv_kernel

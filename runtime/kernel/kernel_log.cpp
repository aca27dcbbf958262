// The kernel log: leveled, categorised lines of the kernel layer in xbox_kernel.log (or on
// standard error before the file exists and after it is closed), serialised by a critical
// lock that lives as long as the process. With logging off nothing is written anywhere.
#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <string>

#include "runtime/core/core.h"
#include "runtime/kernel/file_internal.h"
#include "runtime/kernel/kernel_internal.h"

namespace kv_kernel {
KernelLogState logState{1, kKernelLogInfo, nullptr, nullptr};

namespace {
// Made once and never deleted: a line written on another thread while the layer shuts down
// still finds a working lock.
SRWLOCK logLock = SRWLOCK_INIT;
}  // namespace

LogLockGuard::LogLockGuard() {
  AcquireSRWLockExclusive(&logLock);
}
LogLockGuard::~LogLockGuard() {
  ReleaseSRWLockExclusive(&logLock);
}
void* LogLock() {
  return &logLock;
}
}  // namespace kv_kernel

namespace {

const char* LevelWord(int level) {
  switch (level) {
    case kKernelLogError:
      return "ERROR";
    case kKernelLogWarn:
      return "WARN ";
    case kKernelLogInfo:
      return "INFO ";
    case kKernelLogDebug:
      return "DEBUG";
    case kKernelLogTrace:
      return "TRACE";
    default:
      return "?????";
  }
}

}  // namespace

bool xbox_SetKernelLogging(bool on) {
  kv_kernel::logState.loggingOn = on ? 1 : 0;
  return kv_kernel::logState.loggingOn != 0;
}

bool xbox_KernelLoggingEnabled() {
  return kv_kernel::logState.loggingOn != 0;
}

int xbox_KernelLogLevel() {
  return kv_kernel::logState.level;
}

void xbox_KernelLogV(int level, const char* category, const char* format, va_list arguments) {
  kv_kernel::KernelLogState& log = kv_kernel::logState;
  if (!log.loggingOn || level > log.level || format == nullptr) return;
  if (category == nullptr) category = "";

  if (level <= kKernelLogWarn) {
    va_list copy;
    va_copy(copy, arguments);
    host_PreviewLogV(category, format, copy);
    va_end(copy);
  }

  SYSTEMTIME time;
  GetLocalTime(&time);
  char stamp[16];
  std::snprintf(stamp, sizeof(stamp), "%02d:%02d:%02d.%03d", time.wHour, time.wMinute, time.wSecond,
                time.wMilliseconds);

  // Guest text (paths, names) reaches these lines: control characters are escaped, so a guest
  // cannot end a line early or forge one.
  char first[1024];
  va_list copy;
  va_copy(copy, arguments);
  const int length = std::vsnprintf(first, sizeof(first), format, copy);
  va_end(copy);
  std::string message;
  if (length >= static_cast<int>(sizeof(first))) {
    message.resize(static_cast<size_t>(length) + 1);
    std::vsnprintf(message.data(), message.size(), format, arguments);
    message.resize(static_cast<size_t>(length));
  } else if (length > 0) {
    message.assign(first, static_cast<size_t>(length));
  }
  const std::string shown = kv_file::LogText(message);

  kv_kernel::LogLockGuard guard;
  FILE* out = log.file ? static_cast<FILE*>(log.file) : stderr;
  std::fprintf(out, "[%s] %s [%-6s] %s\n", stamp, LevelWord(level), category, shown.c_str());
  std::fflush(out);
}

void xbox_KernelLog(int level, const char* category, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  xbox_KernelLogV(level, category, format, arguments);
  va_end(arguments);
}

void xbox_UnresolvedThunk() {
  xbox_KernelLog(kKernelLogError, "THUNK",
                 "Call to unresolved kernel thunk! Return address is on the stack.");
}

// The functions plugins call (log, guest read, guest write) with the two checks every copy
// passes, and the fault reporter that names the plugin whose code faulted. Misuse is answered
// only by a 0 result or an ignored call, never by an error text.
#include <cstdio>
#include <cstring>

#include "runtime/plugins/plugins_internal.h"

namespace {

constexpr uint32_t kLowestGuestAddress = 0x10000;

bool InsideCallbackOf(void* context) {
  const PluginHostState& host = plugin_State;
  return GetCurrentThreadId() == host.mainThreadId && host.current != nullptr &&
         context == host.current;
}

bool ProtectionAllows(DWORD protect, bool needsWrite) {
  if (protect & (PAGE_NOACCESS | PAGE_GUARD)) return false;
  switch (protect & 0xFF) {
    case PAGE_READWRITE:
    case PAGE_WRITECOPY:
    case PAGE_EXECUTE_READWRITE:
    case PAGE_EXECUTE_WRITECOPY:
      return true;
    case PAGE_READONLY:
    case PAGE_EXECUTE_READ:
      return !needsWrite;
    default:
      return false;
  }
}

const char* CallbackName(PluginCallbackKind kind) {
  switch (kind) {
    case PluginCallbackKind::kInit:
      return "KestrionPlugin_Init";
    case PluginCallbackKind::kFrame:
      return "on_frame";
    case PluginCallbackKind::kShutdown:
      return "on_shutdown";
    case PluginCallbackKind::kNone:
      break;
  }
  return "?";
}

bool IsHardwareFault(DWORD code) {
  switch (code) {
    case EXCEPTION_ACCESS_VIOLATION:
    case EXCEPTION_ILLEGAL_INSTRUCTION:
    case EXCEPTION_PRIV_INSTRUCTION:
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
    case EXCEPTION_STACK_OVERFLOW:
    case EXCEPTION_IN_PAGE_ERROR:
    case EXCEPTION_DATATYPE_MISALIGNMENT:
      return true;
    default:
      return false;
  }
}

// "[plugins] ": standard error carries it, plugins.log and the box do not.
constexpr int kLogPrefixLength = 10;

// A plugin that faults in its init has not started: the game has run no code yet, so the run
// ends as every other refused plugin ends it, with the box and the host's failure code, instead
// of as a crash that names nobody to the player.
[[noreturn]] void EndAfterInitFault(const char* line) {
  PluginHostState& host = plugin_State;
  host.current = nullptr;
  host.currentCallback = PluginCallbackKind::kNone;
  std::string text = line + kLogPrefixLength;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  host.errorText = text;
  plugin_ShowError();
  std::fflush(nullptr);
  // Nothing of the faulted plugin runs again: no exit handlers, no on_shutdown.
  TerminateProcess(GetCurrentProcess(), kPluginHostFailureExitCode);
  for (;;) Sleep(INFINITE);
}

// Runs ahead of the crash report (it is added later, also at the front of the chain) and lets
// the fault go on to it: a fault in plugin code is not recoverable, but the report must not
// blame the game. A fault in an init ends the run here instead. C++ exceptions pass through
// here too and are not faults.
LONG CALLBACK ReportPluginFault(EXCEPTION_POINTERS* exception) {
  const PluginHostState& host = plugin_State;
  const PluginRecord* record = host.current;
  if (record == nullptr || GetCurrentThreadId() != host.mainThreadId ||
      !IsHardwareFault(exception->ExceptionRecord->ExceptionCode)) {
    return EXCEPTION_CONTINUE_SEARCH;
  }
  char line[512];
  const int length = _snprintf_s(
      line, sizeof line, _TRUNCATE,
      "[plugins] Plugin %s [%s] faulted (exception 0x%08lX) in %s; the game code is not at "
      "fault.\n",
      record->name.c_str(), record->id.c_str(), exception->ExceptionRecord->ExceptionCode,
      CallbackName(host.currentCallback));
  if (length > 0) {
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), line, static_cast<DWORD>(length), &written, nullptr);
    if (host.log != nullptr) {
      std::fputs(line + kLogPrefixLength, host.log);
      std::fflush(host.log);
    }
  }
  if (host.currentCallback == PluginCallbackKind::kInit) EndAfterInitFault(line);
  return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

void plugin_InstallFaultReporter() {
  static void* handler = nullptr;
  if (handler == nullptr) handler = AddVectoredExceptionHandler(1, &ReportPluginFault);
}

void plugin_ApiLog(void* context, const char* text) {
  if (!InsideCallbackOf(context) || text == nullptr) return;
  plugin_Log(plugin_State.current->id + ": " + text);
}

bool plugin_CheckHostBuffer(const void* address, uint64_t size, bool needsWrite) {
  const uintptr_t start = reinterpret_cast<uintptr_t>(address);
  if (start + size < start) return false;
  const uintptr_t end = start + size;
  uintptr_t at = start;
  while (at < end) {
    MEMORY_BASIC_INFORMATION region;
    if (VirtualQuery(reinterpret_cast<const void*>(at), &region, sizeof region) == 0) {
      return false;
    }
    if (region.State != MEM_COMMIT || !ProtectionAllows(region.Protect, needsWrite)) return false;
    const uintptr_t next = reinterpret_cast<uintptr_t>(region.BaseAddress) + region.RegionSize;
    if (next <= at) return false;
    at = next;
  }
  return true;
}

bool plugin_CheckGuestRange(void* context, uint32_t guestAddress, uint64_t size, bool needsWrite) {
  const PluginHostState& host = plugin_State;
  if (!InsideCallbackOf(context) || host.guestMemoryBase == nullptr || size == 0) return false;
  if (guestAddress < kLowestGuestAddress || guestAddress >= host.guestRamBytes ||
      size > host.guestRamBytes - guestAddress) {
    return false;
  }
  return plugin_CheckHostBuffer(host.guestMemoryBase + guestAddress, size, needsWrite);
}

int32_t plugin_ApiReadGuest(void* context, uint32_t guestAddress, void* destination,
                            uint64_t size) {
  if (destination == nullptr || !plugin_CheckGuestRange(context, guestAddress, size, false) ||
      !plugin_CheckHostBuffer(destination, size, true)) {
    return 0;
  }
  std::memcpy(destination, plugin_State.guestMemoryBase + guestAddress, size);
  return 1;
}

int32_t plugin_ApiWriteGuest(void* context, uint32_t guestAddress, const void* source,
                             uint64_t size) {
  if (source == nullptr || !plugin_CheckGuestRange(context, guestAddress, size, true) ||
      !plugin_CheckHostBuffer(source, size, false)) {
    return 0;
  }
  std::memcpy(plugin_State.guestMemoryBase + guestAddress, source, size);
  return 1;
}

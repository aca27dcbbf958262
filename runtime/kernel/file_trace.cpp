// Diagnostics of the guest file system behind KESTRION_ switches: asynchronous reads and
// opens, the cache-partition opens and volume queries, and the preview-log lines of file
// reads. Every switch is read once; with none set nothing is printed.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>

#include "runtime/core/core.h"
#include "runtime/kernel/file_internal.h"
#include "runtime/kernel/kernel_internal.h"

namespace {

// asyncIoAll is set only together with asyncIo and lifts the limit on traced reads.
struct TraceSwitches {
  bool asyncIo;
  bool asyncIoAll;
  bool cacheIo;
  bool fileReads;
};

// The function-local static is filled on the first call, so later changes to the environment have
// no effect.
const TraceSwitches& Switches() {
  static const TraceSwitches switches = [] {
    TraceSwitches s{};
    char value[16];
    s.asyncIo = kv_kernel::ReadSwitch("KESTRION_TRACE_ASYNC_IO", value, sizeof(value));
    // The order matters: value is filled only when the switch was read, so it must not be compared
    // before asyncIo is known to be true.
    s.asyncIoAll = s.asyncIo && std::strcmp(value, "all") == 0;
    s.cacheIo = kv_file::SwitchExists("KESTRION_TRACE_CACHE_IO");
    s.fileReads = kv_file::SwitchExists("KESTRION_TRACE_FILE_READS");
    return s;
  }();
  return switches;
}

// Counts every asynchronous read while the switch is on, including those past the print limit, so
// the numbers stay true positions.
uint32_t asyncReads = 0;
uint32_t fileReads = 0;
uint32_t volumeQueries = 0;
// Set by the first traced open on drive Z and never cleared. Until then the cache trace prints
// neither opens nor volume queries.
bool cacheOpenSeen = false;

// Prints two rings, oldest entry first: the last 64 functions and the last 256 calls.
void PrintCallers() {
  const GuestContext& c = guest_Context;
  const uint32_t recent = c.recentFunctionCount < 64 ? c.recentFunctionCount : 64;
  std::fprintf(stderr, "[ASYNC-OPEN CALLERS] count=%u\n", recent);
  for (uint32_t i = 0; i < recent; ++i) {
    // With a count of 70, recent is 64 and the slots run from 6 to 63 and then 0 to 5. Below 64
    // the start is slot 0.
    const uint32_t slot = (c.recentFunctionCount - recent + i) % 64;
    std::fprintf(stderr, "  [%02u] %08X\n", i, c.recentFunctions[slot]);
  }
  const uint32_t history = c.callHistoryCount < 256 ? c.callHistoryCount : 256;
  std::fprintf(stderr, "[ASYNC-OPEN GAME CALLERS] count=%u\n", history);
  for (uint32_t i = 0; i < history; ++i) {
    const uint32_t slot = (c.callHistoryCount - history + i) % 256;
    std::fprintf(stderr, "  [%03u] %08X\n", i, c.callHistory[slot]);
  }
}

}  // namespace

namespace kv_file {

// Numbers a read and tells whether to print it. The caller passes the number to the start and end
// lines so they can be paired. With the switch off, *index is not written.
bool TraceAsyncRead(uint32_t* index) {
  if (!Switches().asyncIo) return false;
  *index = ++asyncReads;
  // Without "all", reads 1 to 128 are printed and later ones are only counted.
  return Switches().asyncIoAll || *index <= 128;
}

void TraceAsyncReadStart(uint32_t index, uint32_t handle, void* host, uint32_t apc,
                         uint32_t context, uint32_t statusBlock, uint32_t buffer, uint32_t length,
                         uint32_t offsetPointer) {
  std::fprintf(stderr,
               "[ASYNC-IO] #%u func=%08X handle=%08X host=%p apc=%08X context=%08X iosb=%08X "
               "buffer=%08X length=%u offset=%08X\n",
               index, guest_Context.currentFunction, handle, host, apc, context, statusBlock,
               buffer, length, offsetPointer);
  // Flushed at once, so the start line is out even if the read never finishes.
  std::fflush(stderr);
}

void TraceAsyncReadEnd(uint32_t index, uint32_t result, uint32_t status, uint32_t transferred) {
  std::fprintf(stderr, "[ASYNC-IO] #%u result=%08X status=%08X transferred=%u\n", index, result,
               status, transferred);
  std::fflush(stderr);
}

// Receives failed opens too, with a null host handle and a guest handle of 0.
void TraceOpen(const std::string& name, uint32_t handleAddress, uint32_t rootDirectory,
               uint32_t access, uint32_t share, uint32_t disposition, uint32_t options,
               uint32_t status, void* host, uint32_t guestHandle, uint32_t statusBlock,
               uint32_t iosStatus, uint32_t iosInformation) {
  const TraceSwitches& s = Switches();
  if (!s.asyncIo && !s.cacheIo) return;
  const std::string shown = LogText(name);
  if (s.asyncIo) {
    std::fprintf(stderr, "[ASYNC-OPEN] func=%08X handle_va=%08X path=%.*s status=%08X host=%p\n",
                 guest_Context.currentFunction, handleAddress, static_cast<int>(shown.size()),
                 shown.c_str(), status, host);
    std::fprintf(stderr, "[ASYNC-OPEN] guest_handle=%08X iosb=%08X/%08X\n", guestHandle, iosStatus,
                 iosInformation);
    // Only a path containing this name prints the caller rings, which can add over 300 lines.
    if (name.find("shl_streams.xwb") != std::string::npos) PrintCallers();
    std::fflush(stderr);
  }
  if (s.cacheIo) {
    // Either case of the drive letter counts. The latch is set before the test below, so the open
    // that sets it is printed too, and from then on opens on every drive are.
    if (name.size() >= 2 && (name[0] == 'Z' || name[0] == 'z') && name[1] == ':') {
      cacheOpenSeen = true;
    }
    if (cacheOpenSeen) {
      std::fprintf(stderr,
                   "  [CACHE IO] open path=%.*s root=%08X access=%08X share=%X disp=%u "
                   "opts=%08X status=%08X handle=%p\n",
                   static_cast<int>(shown.size()), shown.c_str(), rootDirectory, access, share,
                   disposition, options, status, host);
      std::fflush(stderr);
    }
  }
  (void)statusBlock;
}

void TraceVolumeQuery(void* host, uint32_t infoClass, uint32_t length, uint32_t status,
                      uint32_t information, const XboxSizeInformation* size) {
  // Queries before the first drive Z open are not counted, so they do not use up the 16 lines.
  if (!Switches().cacheIo || !cacheOpenSeen || volumeQueries >= 16) return;
  ++volumeQueries;
  std::fprintf(stderr, "  [CACHE IO] volume handle=%p class=%u len=%u status=%08X info=%u\n", host,
               infoClass, length, status, information);
  // Class 3 is the size query, the one whose result carries the unit counts; size may be null.
  if (status == kStatusSuccess && infoClass == 3 && size) {
    std::fprintf(stderr,
                 "  [CACHE IO] volume total_units=%lld avail_units=%lld sectors_per_unit=%u "
                 "bytes_per_sector=%u\n",
                 static_cast<long long>(size->totalUnits),
                 static_cast<long long>(size->availableUnits), size->sectorsPerUnit,
                 size->bytesPerSector);
  }
  std::fflush(stderr);
}

void TraceFileRead(void* host, uint32_t length, int64_t offset, uint32_t bytes, bool ok,
                   unsigned long error, uint64_t microseconds, bool cached) {
  if (!Switches().fileReads) return;
  // Counted before the filter, so gaps in the printed numbers show how many quick reads were left
  // out.
  const uint32_t index = ++fileReads;
  // After the first 16 reads, only failed ones or those of 1000 microseconds and more are printed.
  // Read 17 at 999 microseconds is skipped if it succeeded. The path query below is therefore not
  // paid for by skipped reads.
  if (index > 16 && microseconds <= 999 && ok) return;
  wchar_t path[kHostPathCapacity + 8] = L"";
  const DWORD n =
      GetFinalPathNameByHandleW(static_cast<HANDLE>(host), path, kHostPathCapacity + 8, 0);
  // 0 means the query failed and a value at or above the capacity means the path did not fit; the
  // line then shows an empty path.
  if (n == 0 || n >= kHostPathCapacity + 8) path[0] = L'\0';
  // Skips the four-character prefix that the query puts before a drive path.
  const wchar_t* shown = std::wcsncmp(path, L"\\\\?\\", 4) == 0 ? path + 4 : path;
  host_PreviewLogEvery("file-read",
                       "index=%u func=%08X length=%u offset=%lld bytes=%u result=%u error=%lu "
                       "duration_us=%llu cached=%u path=%S",
                       index, guest_Context.currentFunction, length, static_cast<long long>(offset),
                       bytes, ok ? 1u : 0u, error, static_cast<unsigned long long>(microseconds),
                       cached ? 1u : 0u, LogText(shown).c_str());
}

// Lets a caller ask about the switch without counting a read.
bool FileReadTraceOn() {
  return Switches().fileReads;
}

}  // namespace kv_file

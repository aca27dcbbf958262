// File reads and writes: the recent-read cache that turns the game's small sector reads of big
// archives into few large host reads, the read, write and flush services with their bridges,
// and the save-file observers.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "runtime/core/core.h"
#include "runtime/kernel/bridge_helpers.h"
#include "runtime/kernel/file_internal.h"
#include "runtime/kernel/kernel_internal.h"

using kv_bridge::Argument;
using kv_bridge::SetResult;

namespace kv_file {
// Null means that nobody observes; NtWriteFile tests the write observer before each use.
XboxSaveWriteObserver saveWriteObserver = nullptr;
XboxSaveCloseObserver saveCloseObserver = nullptr;

bool SwitchExists(const char* name) {
  // No buffer is passed, so only the presence of the switch is asked for and its value plays no
  // part.
  return kv_kernel::ReadSwitch(name, nullptr, 0);
}
}  // namespace kv_file

namespace {

// The number of files cached at once. Further files are read straight from the host.
constexpr uint32_t kCacheEntries = 16;
// Windows 0 and 1 of an entry are the large read-ahead windows; the 16 from index 2 up to kWindows
// are the small slots. The loops below rely on this split.
constexpr uint32_t kReadAheadWindows = 2;
constexpr uint32_t kWindows = 18;
// Both the size of a read-ahead buffer and the longest request the cache takes on.
constexpr uint32_t kReadAheadBytes = 0x800000;
constexpr uint32_t kSmallSlotBytes = 0x20000;

// A window with valid at 0 keeps its buffer for the next fill, so the buffer pointer alone does
// not tell whether there is data. All zeros is an empty window.
struct CacheWindow {
  uint8_t* buffer;  // allocated on first use: 8 MiB or 128 KiB
  uint64_t start;   // file offset of the first byte
  uint32_t length;  // valid bytes
  // Value of the shared use counter at the last use; the smallest one marks the window to replace.
  uint64_t lastUse;
  uint32_t valid;
};

// One open handle and its windows. All zeros is a free entry, a state that calloc and
// ReadCacheRelease both produce.
struct CacheEntry {
  HANDLE file;  // null = free
  // The file's identity, so that a write through any handle drops every copy of its bytes.
  bool identified;
  uint32_t volumeSerial;
  uint64_t fileIndex;
  // Where the file's last read ended: a miss that starts here (or at a read-ahead window's end)
  // continues a stream and refills a whole read-ahead window.
  uint64_t streamEnd;
  // Fully used, an entry holds 2 * 8 MiB + 16 * 128 KiB = 18 MiB, so 16 entries can reach 288 MiB.
  CacheWindow windows[kWindows];
};

// One lock guards all entries and is held during the cache's own host reads, so a slow read of one
// file delays cached reads of the others.
struct RecentReadCache {
  CRITICAL_SECTION lock;
  bool smallSlots;
  uint64_t useCounter;
  CacheEntry entries[kCacheEntries];
};

RecentReadCache* cache = nullptr;
XboxFileReadCounters counters{};

// Built by the first user, while other threads that arrive meanwhile wait in call_once. Use this
// function rather than the pointer, which is null until then.
RecentReadCache& Cache() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Zeroed memory is a valid start: every entry is free and every window is empty.
    cache = static_cast<RecentReadCache*>(std::calloc(1, sizeof(RecentReadCache)));
    if (cache == nullptr) std::abort();
    InitializeCriticalSection(&cache->lock);
    // The switch turns off only the small slots; the read-ahead windows work either way.
    cache->smallSlots = !kv_file::SwitchExists("KESTRION_DISABLE_RECENT_READ_CACHE");
  });
  return *cache;
}

// Holds the cache lock for a scope, so early returns release it. Cache() runs in the initializer,
// which guarantees that the critical section exists before it is entered.
class CacheLock {
 public:
  CacheLock() : cache_(Cache()) { EnterCriticalSection(&cache_.lock); }
  ~CacheLock() { LeaveCriticalSection(&cache_.lock); }
  RecentReadCache& cache() { return cache_; }

 private:
  RecentReadCache& cache_;
};

// Searching for null finds a free entry, which ReadCacheRegister uses on purpose. The returned
// pointer may be used only while the lock is held.
CacheEntry* FindEntry(RecentReadCache& c, HANDLE file) {
  for (CacheEntry& entry : c.entries) {
    if (entry.file == file) return &entry;
  }
  return nullptr;
}

// Volume serial and file index together name a file whichever handle it was opened with. On
// failure the outputs are not written.
bool Identify(HANDLE file, uint32_t* serial, uint64_t* index) {
  BY_HANDLE_FILE_INFORMATION information;
  if (!GetFileInformationByHandle(file, &information)) return false;
  *serial = information.dwVolumeSerialNumber;
  *index = (uint64_t{information.nFileIndexHigh} << 32) | information.nFileIndexLow;
  return true;
}

// One host read at an offset (or at the file position when offset < 0); end of file is a
// successful read of 0 bytes. Counted.
bool HostRead(HANDLE file, int64_t offset, void* buffer, uint32_t length, uint32_t* bytes,
              DWORD* error) {
  DWORD got = 0;
  BOOL ok;
  if (offset >= 0) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    // The offset is split into two 32-bit halves: 0x180000000 becomes Offset 0x80000000 and
    // OffsetHigh 1.
    at.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
    ok = ReadFile(file, buffer, length, &got, &at);
  } else {
    ok = ReadFile(file, buffer, length, &got, nullptr);
  }
  *error = ok ? ERROR_SUCCESS : GetLastError();
  // At the end of a file, a read with an explicit offset fails with this error, while a read at
  // the position succeeds with 0 bytes. Both are brought to the second form.
  if (!ok && *error == ERROR_HANDLE_EOF) {
    ok = TRUE;
    got = 0;
  }
  // Failed reads are counted as well, with 0 bytes where the host returned none.
  ++counters.hostReads;
  counters.hostBytes += got;
  *bytes = ok ? got : 0;
  return ok != FALSE;
}

// The whole request must lie inside the window. With bytes 0 to 99 cached, 10 bytes at 90 are a
// hit and 11 bytes at 90 are a miss.
bool Contains(const CacheWindow& window, uint64_t offset, uint32_t length) {
  return window.valid && offset >= window.start && offset + length <= window.start + window.length;
}

// Copies what the window has of the request, which is less than asked near the end of the file.
// For a window of 500 bytes at 1000, a request for 200 bytes at 1400 yields 100.
void CopyOut(RecentReadCache& c, CacheWindow& window, uint64_t offset, uint32_t length,
             void* buffer, uint32_t* bytes) {
  const uint64_t end = window.start + window.length;
  const uint64_t available = offset < end ? end - offset : 0;
  const uint32_t copy = static_cast<uint32_t>(available < length ? available : length);
  if (copy) std::memcpy(buffer, window.buffer + (offset - window.start), copy);
  window.lastUse = ++c.useCounter;
  *bytes = copy;
}

// Least recently used window among [first, last), unused ones first (the later one of several).
CacheWindow* ChooseWindow(CacheEntry& entry, uint32_t first, uint32_t last) {
  CacheWindow* unused = nullptr;
  CacheWindow* oldest = nullptr;
  for (uint32_t i = first; i < last; ++i) {
    CacheWindow& window = entry.windows[i];
    // An empty window is preferred, so cached data is given up only when the whole range is in
    // use. The range must not be empty, or the result is null.
    if (!window.valid) {
      unused = &window;
      if (first == 0) continue;  // read-ahead: the later unused window
      break;                     // small slots: the first unused one
    }
    if (oldest == nullptr || window.lastUse < oldest->lastUse) oldest = &window;
  }
  return unused ? unused : oldest;
}

// kNotHandled means the caller still has to read from the host. kFailed means the host read was
// made and went wrong, so the caller reports it and does not try again.
enum class CacheAnswer { kNotHandled, kServed, kFailed };

// True when a read at `start` continues a stream: it starts where the file's last read or a
// read-ahead window ended.
bool ContinuesStream(const CacheEntry& entry, uint64_t start) {
  // A new entry has streamEnd 0, so a first read at the start of the file counts as a stream and
  // reads ahead.
  if (start == entry.streamEnd) return true;
  // Testing the window ends as well lets a stream go on after a read elsewhere in the file has
  // moved streamEnd.
  for (uint32_t i = 0; i < kReadAheadWindows; ++i) {
    const CacheWindow& window = entry.windows[i];
    if (window.valid && start == window.start + window.length) return true;
  }
  return false;
}

// Fills a window's buffer (allocated on first use) with one host read at `start`; kNotHandled
// when the buffer cannot be allocated.
CacheAnswer Fill(HANDLE file, CacheWindow& window, uint32_t bufferBytes, uint32_t readBytes,
                 uint64_t start, DWORD* error) {
  // The buffer is never resized, so a window must be filled with the same bufferBytes each time,
  // and readBytes must not exceed it.
  if (window.buffer == nullptr) {
    window.buffer = static_cast<uint8_t*>(std::malloc(bufferBytes));
    if (window.buffer == nullptr) return CacheAnswer::kNotHandled;
  }
  uint32_t got = 0;
  if (!HostRead(file, static_cast<int64_t>(start), window.buffer, readBytes, &got, error)) {
    // The failed read may have overwritten part of the buffer, so the window's earlier contents
    // can no longer be used.
    window.valid = 0;
    return CacheAnswer::kFailed;
  }
  window.start = start;
  // May be shorter than readBytes, or 0, at the end of the file; CopyOut then hands out only what
  // is there.
  window.length = got;
  window.valid = 1;
  return CacheAnswer::kServed;
}

CacheAnswer CacheRead(HANDLE file, int64_t offset, uint32_t length, void* buffer, uint32_t* bytes,
                      DWORD* error) {
  // Reads at the file position, empty reads and reads longer than a read-ahead window go to the
  // host directly.
  if (offset < 0 || length == 0 || length > kReadAheadBytes) return CacheAnswer::kNotHandled;
  const uint64_t start = static_cast<uint64_t>(offset);
  if (start + length < start) return CacheAnswer::kNotHandled;
  CacheLock lock;
  RecentReadCache& c = lock.cache();
  CacheEntry* entry = FindEntry(c, file);
  if (entry == nullptr) return CacheAnswer::kNotHandled;

  if (c.smallSlots) {
    // The small slots are searched first, and a hit there returns at once. It still moves
    // streamEnd, so a read that follows on from it counts as a stream.
    for (uint32_t i = kReadAheadWindows; i < kWindows; ++i) {
      if (Contains(entry->windows[i], start, length)) {
        CopyOut(c, entry->windows[i], start, length, buffer, bytes);
        entry->streamEnd = start + *bytes;
        ++counters.cacheServed;
        return CacheAnswer::kServed;
      }
    }
  }
  CacheWindow* window = nullptr;
  for (uint32_t i = 0; i < kReadAheadWindows; ++i) {
    // A hit does not return yet, because the bytes are also copied into a small slot further down.
    if (Contains(entry->windows[i], start, length)) window = &entry->windows[i];
  }
  // Suppose 2048 bytes are read at 50 MiB with nothing cached there: only those are fetched. If
  // the next read starts at 50 MiB + 2048, it equals streamEnd and loads 8 MiB from there, which
  // serves the reads after it.
  if (window == nullptr && !ContinuesStream(*entry, start)) {
    // A random read: what one small-read slot keeps (the request itself), not a whole
    // read-ahead window. Reading the slot's full 128 KiB instead costs more than the host read
    // of the request saves (measured by file_read_bench), so repeats are what the slot serves.
    if (c.smallSlots && length <= kSmallSlotBytes) {
      CacheWindow* slot = ChooseWindow(*entry, kReadAheadWindows, kWindows);
      const CacheAnswer filled = Fill(file, *slot, kSmallSlotBytes, length, start, error);
      // If the slot has no buffer, this hands kNotHandled to xbox_FileRead, which then reads
      // without the cache.
      if (filled != CacheAnswer::kServed) return filled;
      CopyOut(c, *slot, start, length, buffer, bytes);
    } else {
      // Too long for a slot, or slots are off: the bytes go straight to the caller and nothing is
      // kept.
      if (!HostRead(file, offset, buffer, length, bytes, error)) return CacheAnswer::kFailed;
    }
    entry->streamEnd = start + *bytes;
    return CacheAnswer::kServed;
  }
  if (window == nullptr) {
    window = ChooseWindow(*entry, 0, kReadAheadWindows);
    // The window begins exactly at the request, not at an aligned offset, so the request is always
    // at its front.
    const CacheAnswer filled = Fill(file, *window, kReadAheadBytes, kReadAheadBytes, start, error);
    if (filled != CacheAnswer::kServed) return filled;
  } else {
    // Counts only requests that needed no host read; a window that was just filled is not counted.
    ++counters.cacheServed;
  }
  CopyOut(c, *window, start, length, buffer, bytes);
  entry->streamEnd = start + *bytes;

  // Keeping a copy lets a repeated small read be served after its read-ahead window has been
  // refilled. A short read is left out because the slot is recorded with the full requested
  // length.
  if (c.smallSlots && length <= kSmallSlotBytes && *bytes == length) {
    CacheWindow* slot = ChooseWindow(*entry, kReadAheadWindows, kWindows);
    if (slot->buffer == nullptr) slot->buffer = static_cast<uint8_t*>(std::malloc(kSmallSlotBytes));
    // Without memory for the slot only the copy is skipped; the request itself has already been
    // served.
    if (slot->buffer) {
      std::memcpy(slot->buffer, buffer, length);
      slot->start = start;
      slot->length = length;
      slot->valid = 1;
      slot->lastUse = ++c.useCounter;
    }
  }
  return CacheAnswer::kServed;
}

// Clears only the valid flags; the buffers stay allocated for the next fill and streamEnd is kept.
void InvalidateEntry(CacheEntry& entry) {
  for (CacheWindow& window : entry.windows) window.valid = 0;
}

void TraceSaveIo(const char* kind, uint32_t handle, uint32_t buffer, int64_t offset,
                 uint32_t length, uint32_t result, uint32_t statusBlock, uint32_t apc) {
  static const bool on = kv_file::SwitchExists("KESTRION_TRACE_SAVE_IO");
  // Only transfers on the one traced handle are printed, and a traced handle of 0 means there is
  // none.
  if (!on || xbox_TracedSaveFolderHandle == 0 || handle != xbox_TracedSaveFolderHandle) return;
  uint32_t iosStatus = 0;
  uint32_t iosInformation = 0;
  uint32_t block[2] = {0, 0};
  // The block is read back from guest memory after the bridge has written it, so the line shows
  // what the guest will find. An unreadable block prints as zeros.
  if (statusBlock != 0 && kv_bridge::CopyFromGuest(block, statusBlock, 8)) {
    iosStatus = block[0];
    iosInformation = block[1];
  }
  if (std::strcmp(kind, "read") == 0) {
    std::fprintf(stderr,
                 "[SAVE-IO] read func=%08X token=%08X buffer=%08X offset=%lld length=%u "
                 "result=%08X ios=%08X/%u apc=%08X\n",
                 guest_Context.currentFunction, handle, buffer, static_cast<long long>(offset),
                 length, result, iosStatus, iosInformation, apc);
  } else {
    std::fprintf(stderr,
                 "[SAVE-IO] write func=%08X token=%08X offset=%lld length=%u result=%08X "
                 "ios=%08X/%u apc=%08X\n",
                 guest_Context.currentFunction, handle, static_cast<long long>(offset), length,
                 result, iosStatus, iosInformation, apc);
  }
  std::fflush(stderr);
}

// The shared body of the read and write bridges: handle, event, APC routine, APC context,
// status block, buffer, length, byte offset pointer.
void TransferBridge(bool write) {
  const uint32_t handle = Argument(0);
  const uint32_t apcRoutine = Argument(2);
  const uint32_t apcContext = Argument(3);
  const uint32_t statusBlock = Argument(4);
  const uint32_t buffer = Argument(5);
  const uint32_t length = Argument(6);
  const uint32_t offsetPointer = Argument(7);
  // -1 stands for a transfer at the handle's current position.
  int64_t offset = -1;
  bool offsetGiven = false;
  bool offsetValid = true;
  if (offsetPointer != 0) {
    // A pointer that is not a readable guest range is a bad argument, never "no offset".
    offsetValid = kv_bridge::CopyFromGuest(&offset, offsetPointer, 8);
    offsetGiven = offsetValid;
    if (!offsetValid) offset = -1;
  }
  const bool statusUsable = statusBlock != 0 && kv_bridge::GuestWritable(statusBlock, 8);
  XboxIoStatusBlock hostStatus{};
  uint32_t status;
  void* file = xbox_HandleGet(handle);
  uint32_t traceIndex = 0;
  // The direction is tested first, so a write does not use up a number of the read trace.
  const bool traced = !write && kv_file::TraceAsyncRead(&traceIndex);
  if (traced) {
    kv_file::TraceAsyncReadStart(traceIndex, handle, file, apcRoutine, apcContext, statusBlock,
                                 buffer, length, offsetPointer);
  }
  if (file == nullptr) {
    status = kStatusInvalidHandle;
    hostStatus = XboxIoStatusBlock{status, 0};
  } else if (!offsetValid || (length != 0 && !guest_IsPointerRange(buffer, length))) {
    // An empty transfer may carry any buffer address, so the buffer is checked only when the
    // length is not 0.
    status = kStatusInvalidParameter;
    hostStatus = XboxIoStatusBlock{status, 0};
  } else if (length != 0 && !kv_bridge::GuestRangeUsable(buffer, length, !write)) {
    // A page the guest protected: the host would fault (or fail) on it.
    status = kStatusAccessViolation;
    hostStatus = XboxIoStatusBlock{status, 0};
  } else {
    // Both services turn down a null status block before they transfer anything, so without a
    // usable block no data moves.
    XboxIoStatusBlock* target = statusUsable ? &hostStatus : nullptr;
    uint8_t* data = kv_bridge::HostPointer(buffer);
    const int64_t* at = offsetGiven ? &offset : nullptr;
    status = write ? NtWriteFile(file, nullptr, nullptr, nullptr, target, data, length, at)
                   : xbox_FileRead(file, nullptr, nullptr, nullptr, target, data, length, at);
  }
  if (statusUsable)
    kv_bridge::WriteStatusBlock(statusBlock, hostStatus.status, hostStatus.information);
  if (traced)
    kv_file::TraceAsyncReadEnd(traceIndex, status, hostStatus.status, hostStatus.information);
  // The transfer is finished by now, and the status block has to be written before the routine can
  // look at it. The routine is queued for failed transfers too.
  if (apcRoutine != 0) guest_QueueApc(apcRoutine, apcContext, statusBlock);
  TraceSaveIo(write ? "write" : "read", handle, buffer, offsetGiven ? offset : -1, length, status,
              statusBlock, apcRoutine);
  SetResult(status);
}

}  // namespace

namespace kv_file {

void ReadCacheRegister(void* file) {
  CacheLock lock;
  RecentReadCache& c = lock.cache();
  // Registering a handle twice changes nothing and keeps its cached windows.
  if (FindEntry(c, file)) return;
  CacheEntry* entry = FindEntry(c, nullptr);
  if (entry == nullptr) return;  // all 16 in use: the file is read without the cache
  entry->file = file;
  // A file that cannot be identified is cached all the same, but its windows are then dropped only
  // through its own handle.
  entry->identified = Identify(file, &entry->volumeSerial, &entry->fileIndex);
  InvalidateEntry(*entry);
}

void ReadCacheRelease(void* file) {
  // Null would match a free entry in FindEntry.
  if (file == nullptr) return;
  CacheLock lock;
  CacheEntry* entry = FindEntry(lock.cache(), file);
  if (entry == nullptr) return;
  // The buffers are freed before the entry is reset, since the reset erases the only pointers to
  // them.
  for (CacheWindow& window : entry->windows) std::free(window.buffer);
  *entry = CacheEntry{};
}

void ReadCacheInvalidate(void* file) {
  CacheLock lock;
  RecentReadCache& c = lock.cache();
  bool any = false;
  // With no file registered, the host call that identifies the file is spared on every write.
  for (const CacheEntry& entry : c.entries) any = any || entry.file != nullptr;
  if (!any) return;
  CacheEntry* own = FindEntry(c, file);
  // Done before the identity is known, so the handle's own windows go even when the file cannot be
  // identified.
  if (own) InvalidateEntry(*own);
  uint32_t serial = 0;
  uint64_t index = 0;
  bool identified = false;
  if (own && own->identified) {
    serial = own->volumeSerial;
    index = own->fileIndex;
    identified = true;
  } else {
    // A handle outside the cache can still change a file that is cached under another handle, so
    // its identity is asked from the host.
    identified = Identify(static_cast<HANDLE>(file), &serial, &index);
  }
  if (!identified) return;
  for (CacheEntry& entry : c.entries) {
    if (entry.file && entry.identified && entry.volumeSerial == serial &&
        entry.fileIndex == index) {
      InvalidateEntry(entry);
    }
  }
}

}  // namespace kv_file

bool xbox_ReadCacheFind(void* file) {
  if (file == nullptr) return false;
  CacheLock lock;
  return FindEntry(lock.cache(), file) != nullptr;
}

void xbox_SetSaveFileCallbacks(XboxSaveWriteObserver writeObserver,
                               XboxSaveCloseObserver closeObserver) {
  kv_file::saveWriteObserver = writeObserver;
  kv_file::saveCloseObserver = closeObserver;
}

XboxFileReadCounters xbox_FileReadCounters() {
  return counters;
}

void xbox_ResetFileReadCounters() {
  counters = XboxFileReadCounters{};
}

// Tries the cache first and falls back to one host read. Either way the call finishes before it
// returns, and the handle's position ends behind the bytes delivered.
uint32_t xbox_FileRead(void* file, void* event, void* apcRoutine, void* apcContext,
                       XboxIoStatusBlock* status, void* buffer, uint32_t length,
                       const int64_t* byteOffset) {
  (void)event;
  (void)apcRoutine;
  (void)apcContext;
  // A null buffer is allowed for an empty read. A null status block ends the call before anything
  // is read.
  if (status == nullptr || (buffer == nullptr && length != 0)) return kStatusInvalidParameter;
  HANDLE host = static_cast<HANDLE>(file);
  // Every negative offset is treated like a missing one and means the current position.
  const int64_t offset = byteOffset && *byteOffset >= 0 ? *byteOffset : -1;
  uint32_t bytes = 0;
  DWORD error = ERROR_SUCCESS;
  bool ok;
  const bool traced = kv_file::FileReadTraceOn();
  LARGE_INTEGER started{};
  if (traced) QueryPerformanceCounter(&started);
  const CacheAnswer answer = CacheRead(host, offset, length, buffer, &bytes, &error);
  if (answer == CacheAnswer::kNotHandled) {
    ok = HostRead(host, offset, buffer, length, &bytes, &error);
  } else {
    ok = answer == CacheAnswer::kServed;
    // The file position ends where a read of the host file would have left it.
    LARGE_INTEGER position{};
    // The host's own position may be 8 MiB further on after a read-ahead, or unmoved after a hit.
    // A read of 2048 bytes at 4096 must leave it at 6144. The offset is never negative here,
    // because the cache does not take on such reads.
    position.QuadPart = offset + bytes;
    if (ok) SetFilePointerEx(host, position, nullptr, FILE_BEGIN);
  }
  if (traced) {
    LARGE_INTEGER ended{};
    LARGE_INTEGER frequency{};
    QueryPerformanceCounter(&ended);
    QueryPerformanceFrequency(&frequency);
    // Multiplied before dividing to keep the fraction of a second: 25000 ticks at 10000000 per
    // second are 2500 microseconds.
    const uint64_t microseconds =
        static_cast<uint64_t>(ended.QuadPart - started.QuadPart) * 1000000 /
        static_cast<uint64_t>(frequency.QuadPart ? frequency.QuadPart : 1);
    kv_file::TraceFileRead(file, length, offset, bytes, ok, error, microseconds,
                           answer != CacheAnswer::kNotHandled);
  }
  if (!ok) {
    *status = XboxIoStatusBlock{kStatusUnsuccessful, 0};
    return kStatusUnsuccessful;
  }
  // No bytes for a nonempty request means the end of the file. A partly filled read is a success
  // with its smaller count, and so is an empty request.
  if (bytes == 0 && length != 0) {
    *status = XboxIoStatusBlock{kStatusEndOfFile, 0};
    return kStatusEndOfFile;
  }
  *status = XboxIoStatusBlock{kStatusSuccess, bytes};
  return kStatusSuccess;
}

uint32_t NtWriteFile(void* file, void* event, void* apcRoutine, void* apcContext,
                     XboxIoStatusBlock* status, const void* buffer, uint32_t length,
                     const int64_t* byteOffset) {
  (void)event;
  (void)apcRoutine;
  (void)apcContext;
  if (status == nullptr || (buffer == nullptr && length != 0)) return kStatusInvalidParameter;
  HANDLE host = static_cast<HANDLE>(file);
  // Otherwise a later read, through this or another handle of the same file, could be served the
  // bytes from before the write.
  kv_file::ReadCacheInvalidate(file);
  int64_t offset = byteOffset && *byteOffset >= 0 ? *byteOffset : -1;
  int64_t observedOffset = offset;
  // The observer is told an absolute offset, and the position has to be taken before the write
  // moves it. The host is asked only when there is an observer.
  if (kv_file::saveWriteObserver && offset < 0) {
    LARGE_INTEGER zero{};
    LARGE_INTEGER position{};
    if (SetFilePointerEx(host, zero, &position, FILE_CURRENT)) observedOffset = position.QuadPart;
  }
  DWORD written = 0;
  BOOL ok;
  if (offset >= 0) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
    ok = WriteFile(host, buffer, length, &written, &at);
  } else {
    ok = WriteFile(host, buffer, length, &written, nullptr);
  }
  if (!ok) {
    *status = XboxIoStatusBlock{kStatusUnsuccessful, 0};
    return kStatusUnsuccessful;
  }
  // Called only after a successful write, with the count actually written. If the position could
  // not be read, observedOffset is still negative and the observer is skipped.
  if (kv_file::saveWriteObserver && observedOffset >= 0) {
    kv_file::saveWriteObserver(file, observedOffset, buffer, written);
  }
  *status = XboxIoStatusBlock{kStatusSuccess, written};
  return kStatusSuccess;
}

// The status block is optional here, unlike in the read and write services, and its information
// value is 0.
uint32_t xbox_FileFlush(void* file, XboxIoStatusBlock* status) {
  uint32_t result = kStatusSuccess;
  if (!FlushFileBuffers(static_cast<HANDLE>(file))) {
    result = kv_file::StatusFromHostError(GetLastError());
  }
  if (status) *status = XboxIoStatusBlock{result, 0};
  return result;
}

// ---- Bridges ----

void xbox_BridgeFileRead() {
  TransferBridge(false);
}

void xbox_BridgeFileWrite() {
  TransferBridge(true);
}

// Flush: handle, status block.
void xbox_BridgeFileFlush() {
  const uint32_t statusBlock = Argument(1);
  void* file = xbox_HandleGet(Argument(0));
  // Starts as an invalid handle, so the block is already right when the lookup fails and the flush
  // is not called.
  XboxIoStatusBlock hostStatus{kStatusInvalidHandle, 0};
  const uint32_t status = file ? xbox_FileFlush(file, &hostStatus) : kStatusInvalidHandle;
  kv_bridge::WriteStatusBlock(statusBlock, hostStatus.status, hostStatus.information);
  SetResult(status);
}

// The session preview log: a fixed ring of formatted lines filled by producers on any thread
// under a try-lock, drained by a below-normal-priority writer into rotating files of at most
// 4 MiB, the newest 16 of which stay in the log folder; plus the crash file of the session.
#include <windows.h>
#include <psapi.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <vector>

#include "runtime/core/core.h"
#include "runtime/core/diagnostics_internal.h"

// Queues formatted lines from producer threads in a shared ring and hands them to one writer
// thread, which batches them into numbered files. Producers and writer meet in this one object:
// its SRW lock guards the ring, the repeat table and the per-second count, while the open file,
// its size and its header are used by the writer alone once it runs. host_PreviewLogStart must
// fill in the state before lines are accepted, and host_PreviewLogStop lets the writer empty the
// ring before it closes the handles. The crash record bypasses ring and lock and writes to its own
// file, opened at start.
PreviewLogState host_PreviewLogState{};

namespace {

uint64_t HostTickClock() {
  return GetTickCount64();
}

// A replacement clock must not run behind sessionStart during a session: the elapsed time is an
// unsigned difference and would wrap to a huge number.
std::atomic<HostMillisecondClock> g_clock{&HostTickClock};

// A privileged producer retries (yielding, then sleeping 1 ms) for at most this long before it
// gives a line up: long enough for the writer to copy a batch or free ring slots, short enough
// that a stuck writer never holds a producer for long. Real time, not the log's clock.
constexpr int kPrivilegedYieldAttempts = 32;
constexpr ULONGLONG kPrivilegedWaitMs = 500;

// Privileged lines skip the repeat filter and the per-second limit, may fill the whole ring and
// wait for room. The marker tag is compared by its first 11 characters, so a suffix is accepted;
// the other two must match exactly.
bool IsPrivilegedTag(const char* tag) {
  return std::strcmp(tag, "session") == 0 || std::strcmp(tag, "renderer-recovery") == 0 ||
         std::strncmp(tag, "USER-MARKER", 11) == 0;
}

// Attempts 0 to 31 just yield the processor; from attempt 32 on the producer sleeps between tries.
void PauseForRing(int attempt) {
  SetEvent(host_PreviewLogState.wake);  // let the writer drain while we wait
  if (attempt < kPrivilegedYieldAttempts) {
    SwitchToThread();
  } else {
    Sleep(1);
  }
}

// Forms "[ms] [tag] message\n" in a ring slot: line breaks inside become spaces, the line is cut
// to 765 characters before its line feed.
void FormLine(char* slot, uint64_t elapsed, const char* tag, const char* format,
              va_list arguments) {
  // A slot must hold two bytes more than the text limit, for the line feed and the terminator: 765
  // + 2 = 767.
  constexpr size_t kTextRoom = kPreviewLogLineCharacters + 1;
  int prefix =
      std::snprintf(slot, kTextRoom, "[%llu] [%s] ", static_cast<unsigned long long>(elapsed), tag);
  size_t length = prefix < 0 ? 0 : static_cast<size_t>(prefix);
  // snprintf returns the length the uncut prefix would have had, so a very long tag could
  // otherwise put the terminator below past the slot.
  if (length > kPreviewLogLineCharacters) length = kPreviewLogLineCharacters;
  slot[length] = '\0';
  if (length < kPreviewLogLineCharacters && format != nullptr) {
    std::vsnprintf(slot + length, kTextRoom - length, format, arguments);
  }
  // The length is measured again because vsnprintf, too, reports the uncut length, which may lie
  // beyond what was stored.
  size_t end = std::strlen(slot);
  for (size_t i = length; i < end; ++i) {
    if (slot[i] == '\r' || slot[i] == '\n') slot[i] = ' ';
  }
  slot[end] = '\n';
  slot[end + 1] = '\0';
}

// Keeps pruning away from foreign files that happen to match the search pattern. The parts add up
// to 8 + 16 + 1 + 8 + 1 + 4 + 4 = 42 characters, and the hex digits must be upper case, as
// host_PreviewLogStart prints them.
bool ValidLogFileName(const wchar_t* name) {
  // "preview-" + 16 hex + "-" + 8 hex + "-" + 4 digits + ".log"
  if (std::wcslen(name) != 42) return false;
  if (std::wcsncmp(name, L"preview-", 8) != 0) return false;
  auto hex = [](wchar_t c) { return (c >= L'0' && c <= L'9') || (c >= L'A' && c <= L'F'); };
  for (int i = 8; i < 24; ++i) {
    if (!hex(name[i])) return false;
  }
  if (name[24] != L'-') return false;
  for (int i = 25; i < 33; ++i) {
    if (!hex(name[i])) return false;
  }
  if (name[33] != L'-') return false;
  for (int i = 34; i < 38; ++i) {
    if (name[i] < L'0' || name[i] > L'9') return false;
  }
  return std::wcscmp(name + 38, L".log") == 0;
}

// A short write counts as a failure, just like an error from WriteFile.
bool WriteAll(HANDLE file, const void* bytes, DWORD size) {
  DWORD written = 0;
  return WriteFile(file, bytes, size, &written, nullptr) && written == size;
}

// Accepts both null, the value in the zero-initialised state, and INVALID_HANDLE_VALUE, left by a
// failed CreateFileW. Resetting the handle makes a second call harmless.
void CloseIfOpen(HANDLE* handle) {
  if (*handle != nullptr && *handle != INVALID_HANDLE_VALUE) CloseHandle(*handle);
  *handle = INVALID_HANDLE_VALUE;
}

// The writer's view of the ring: copies whole lines into the batch while a full slot still fits.
size_t DrainBatch(char* batch) {
  PreviewLogState& log = host_PreviewLogState;
  size_t used = 0;
  AcquireSRWLockExclusive(&log.lock);
  // Room is tested for a full slot before the line's length is known, so a line is not split
  // between batches, nor therefore between files.
  while (log.count > 0 && used + kPreviewLogSlotBytes <= kPreviewLogBatchBytes) {
    const char* line = log.ring[log.readIndex];
    size_t length = std::strlen(line);
    std::memcpy(batch + used, line, length);
    used += length;
    log.readIndex = (log.readIndex + 1) % kPreviewLogRingSlots;
    --log.count;
  }
  ReleaseSRWLockExclusive(&log.lock);
  return used;
}

bool RingEmpty() {
  PreviewLogState& log = host_PreviewLogState;
  AcquireSRWLockShared(&log.lock);
  bool empty = log.count == 0;
  ReleaseSRWLockShared(&log.lock);
  return empty;
}

bool StartNextFile() {
  PreviewLogState& log = host_PreviewLogState;
  // The old file is closed before the next is opened, so the prune inside host_PreviewLogOpenFile
  // can already count it and, if it is the oldest, delete it.
  CloseIfOpen(&log.file);
  if (log.nextFileNumber > kPreviewLogLastRunningFile) return false;
  log.file = host_PreviewLogOpenFile(log.nextFileNumber);
  if (log.file == INVALID_HANDLE_VALUE) return false;
  ++log.nextFileNumber;
  size_t length = std::strlen(log.header);
  if (!WriteAll(log.file, log.header, static_cast<DWORD>(length))) return false;
  // The header counts towards the size limit of the file.
  log.fileBytes = length;
  return true;
}

void WriteHostReport() {
  PROCESS_MEMORY_COUNTERS_EX counters{};
  counters.cb = sizeof counters;
  unsigned long long privateMb = 0;
  unsigned long long residentMb = 0;
  if (GetProcessMemoryInfo(GetCurrentProcess(),
                           reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                           sizeof counters)) {
    privateMb = counters.PrivateUsage / (1024 * 1024);
    residentMb = counters.WorkingSetSize / (1024 * 1024);
  }
  // Taking the count and zeroing it in one step makes each report cover the drops since the
  // previous one; host_PreviewLogDroppedCount therefore restarts from 0 too.
  long dropped = host_PreviewLogState.dropped.exchange(0);
  host_PreviewLogEvery("host", "private_mb=%llu resident_mb=%llu dropped_or_rate_limited=%ld",
                       privateMb, residentMb, dropped);
}

}  // namespace

// Returns the previous clock so that a caller can put it back; null selects the system tick clock.
HostMillisecondClock host_SetPreviewLogClock(HostMillisecondClock clock) {
  return g_clock.exchange(clock != nullptr ? clock : &HostTickClock);
}

uint64_t host_PreviewLogNow() {
  return g_clock.load()();
}

uint64_t host_PreviewLogTime() {
  return host_PreviewLogNow();
}

bool host_PreviewLogActive() {
  return host_PreviewLogState.active.load() != 0;
}

long host_PreviewLogDroppedCount() {
  return host_PreviewLogState.dropped.load();
}

// Tries to queue one line, looping only for privileged tags. The argument list is consumed once at
// most, because the call returns right after FormLine; a retry therefore still finds it untouched.
void host_PreviewLogAppend(const char* tag, const char* format, va_list arguments,
                           bool deduplicate) {
  PreviewLogState& log = host_PreviewLogState;
  if (tag == nullptr) tag = "";
  const bool privileged = IsPrivilegedTag(tag);
  const uint32_t room = privileged ? kPreviewLogRingSlots : kPreviewLogRingRoomOthers;
  ULONGLONG waitUntil = 0;
  for (int attempt = 0;; ++attempt) {
    // Checked again on each attempt, so a waiting producer leaves as soon as the writer has failed
    // or the log is stopping. Such a line is not counted as dropped.
    if (log.active.load() == 0) return;
    if (TryAcquireSRWLockExclusive(&log.lock)) {
      const uint64_t now = host_PreviewLogNow();
      // Repeats are recognised by the address of the format string, not by the finished text, so
      // the same format with other arguments is also a repeat. The mask needs a table size that is
      // a power of two. Formats can share an entry: 0x1230 and 0x1238 both shift to 0x123, and the
      // later accepted one replaces the earlier.
      PreviewLogRepeatEntry& repeat = log.repeats[(reinterpret_cast<uintptr_t>(format) >> 4) &
                                                  (kPreviewLogRepeatTableSize - 1)];
      if (!privileged && deduplicate && repeat.format == format &&
          now - repeat.time < kPreviewLogRepeatWindowMs) {
        ReleaseSRWLockExclusive(&log.lock);
        ++log.dropped;
        return;
      }
      if (log.count < room) {
        // The limit applies to whole seconds of the clock, not to a sliding window: lines at 1999
        // ms and 2000 ms fall into seconds 1 and 2 and are counted separately.
        const uint64_t second = now / 1000;
        if (second != log.currentSecond) {
          log.currentSecond = second;
          log.linesThisSecond = 0;
        }
        bool accepted = true;
        if (!privileged) {
          if (log.linesThisSecond < kPreviewLogLinesPerSecond) {
            ++log.linesThisSecond;
          } else {
            accepted = false;
          }
        }
        if (!accepted) {
          ReleaseSRWLockExclusive(&log.lock);
          ++log.dropped;
          return;
        }
        // Stamped only for accepted lines. Suppressed repeats do not extend the window, so a
        // steadily repeated line still gets through once per window.
        if (deduplicate && !privileged) repeat = {format, now};
        FormLine(log.ring[log.writeIndex], now - log.sessionStart, tag, format, arguments);
        ++log.count;
        log.writeIndex = (log.writeIndex + 1) % kPreviewLogRingSlots;
        ReleaseSRWLockExclusive(&log.lock);
        // The event stays signalled until a wait consumes it, so a line queued while the writer is
        // busy still wakes it afterwards.
        SetEvent(log.wake);
        return;
      }
      ReleaseSRWLockExclusive(&log.lock);  // ring full
    }
    // Busy lock or full ring: everyone but a privileged producer gives the line up at once.
    if (!privileged) {
      ++log.dropped;
      return;
    }
    const ULONGLONG realNow = GetTickCount64();
    // Zero means that the wait has not begun. With a first failure at tick 10000, the line is
    // given up at the first failed attempt at or after 10500.
    if (waitUntil == 0) waitUntil = realNow + kPrivilegedWaitMs;
    if (realNow >= waitUntil) {
      ++log.dropped;
      return;
    }
    PauseForRing(attempt);
  }
}

void host_PreviewLogV(const char* tag, const char* format, va_list arguments) {
  host_PreviewLogAppend(tag, format, arguments, true);
}

void host_PreviewLog(const char* tag, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  host_PreviewLogAppend(tag, format, arguments, true);
  va_end(arguments);
}

// Skips the repeat filter, for lines whose every occurrence counts; the per-second limit still
// applies to ordinary tags.
void host_PreviewLogEvery(const char* tag, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  host_PreviewLogAppend(tag, format, arguments, false);
  va_end(arguments);
}

// Deletes the oldest closed log and searches again until fewer than kPreviewLogRetainedFiles
// remain, which leaves room for the file about to be created: with a limit of 16 it stops at 15.
void host_PreviewLogPrune() {
  PreviewLogState& log = host_PreviewLogState;
  wchar_t pattern[MAX_PATH + 64];
  std::swprintf(pattern, sizeof pattern / sizeof pattern[0], L"%ls\\preview-*.log", log.folder);
  for (;;) {
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(pattern, &found);
    if (search == INVALID_HANDLE_VALUE) return;
    uint32_t counted = 0;
    wchar_t oldest[64] = L"";
    do {
      if (found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) {
        continue;
      }
      if (!ValidLogFileName(found.cFileName)) continue;
      wchar_t path[MAX_PATH + 64];
      std::swprintf(path, sizeof path / sizeof path[0], L"%ls\\%ls", log.folder, found.cFileName);
      // Files of a running session are open without delete sharing and so never count.
      HANDLE probe =
          CreateFileW(path, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
      if (probe == INVALID_HANDLE_VALUE) continue;
      CloseHandle(probe);
      ++counted;
      // Name order is age order, because the fixed-width hexadecimal file time comes first after
      // the common prefix; process id and file number only break ties.
      if (oldest[0] == L'\0' || std::wcscmp(found.cFileName, oldest) < 0) {
        std::wmemcpy(oldest, found.cFileName, 43);  // valid names are 42 characters
      }
    } while (FindNextFileW(search, &found));
    FindClose(search);
    if (counted < kPreviewLogRetainedFiles) return;
    wchar_t path[MAX_PATH + 64];
    std::swprintf(path, sizeof path / sizeof path[0], L"%ls\\%ls", log.folder, oldest);
    // Giving up here matters: a file that cannot be deleted would be found as the oldest again and
    // the loop would not end.
    if (!DeleteFileW(path)) return;
  }
}

// CREATE_NEW makes an existing name an error instead of overwriting it. Sharing for reading alone
// lets others view the log while it grows, and makes the delete probe in host_PreviewLogPrune fail
// for it.
HANDLE host_PreviewLogOpenFile(uint32_t number) {
  PreviewLogState& log = host_PreviewLogState;
  host_PreviewLogPrune();
  wchar_t path[MAX_PATH + 64];
  std::swprintf(path, sizeof path / sizeof path[0], L"%ls\\%ls-%04u.log", log.folder,
                log.sessionName, number);
  return CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

DWORD WINAPI host_PreviewLogWriterThread(void*) {
  PreviewLogState& log = host_PreviewLogState;
  char digest[65];
  // The executable is hashed here, on the writer thread, so host_PreviewLogStart does not wait for
  // it; lines logged meanwhile collect in the ring.
  host_ExecutableSha256(digest);
  std::snprintf(log.header, sizeof log.header,
                "preview-log-v1 session=%ls utc=%s pid=%lu exe_sha256=%s\n"
                "Times below are monotonic milliseconds since session start. F8 marks a glitch.\n",
                log.sessionName, log.utcText, GetCurrentProcessId(), digest);
  log.file = INVALID_HANDLE_VALUE;
  log.nextFileNumber = 0;
  if (!StartNextFile()) {
    log.active.store(0);
    CloseIfOpen(&log.file);
    return 1;
  }
  static char batch[kPreviewLogBatchBytes];
  uint64_t lastReport = host_PreviewLogNow();
  bool failed = false;
  while (!failed) {
    // The timeout lets the host report and the stop check run even when no line arrives.
    WaitForSingleObject(log.wake, 1000);
    for (;;) {
      size_t used = DrainBatch(batch);
      if (used == 0) break;
      // The file is changed before the write that would cross the limit: with 4190000 bytes
      // written and a batch of 5000, the sum 4195000 exceeds 4194304, so the whole batch goes into
      // the next file.
      if (log.fileBytes + used > kPreviewLogFileLimit && !StartNextFile()) {
        failed = true;
        break;
      }
      if (!WriteAll(log.file, batch, static_cast<DWORD>(used))) {
        failed = true;
        break;
      }
      log.fileBytes += used;
    }
    if (failed) break;
    const uint64_t now = host_PreviewLogNow();
    if (now - lastReport >= kPreviewLogHostReportMs) {
      lastReport = now;
      WriteHostReport();
    }
    // A stop request is honoured only once the ring is empty, so lines queued before it are still
    // written.
    if (log.stop.load() != 0 && RingEmpty()) break;
  }
  log.active.store(0);
  CloseIfOpen(&log.file);
  return failed ? 1 : 0;
}

// Allows one writer per process: writerExisted stays set after a stop, so a later start returns
// false, while a call during a running session returns true.
bool host_PreviewLogStart(const wchar_t* folder) {
  PreviewLogState& log = host_PreviewLogState;
  if (log.active.load() != 0 || log.writerExisted ||
      host_EnvSwitch("KESTRION_DISABLE_PREVIEW_LOGS") != nullptr) {
    return log.active.load() != 0;
  }
  if (folder == nullptr || std::wcslen(folder) > kPreviewLogFolderCharacters) return false;
  if (!CreateDirectoryW(folder, nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return false;
  // ERROR_ALREADY_EXISTS may also mean a plain file of that name, so the path is checked to be a
  // real directory and not a reparse point.
  DWORD attributes = GetFileAttributesW(folder);
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY) ||
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return false;
  }
  std::wmemcpy(log.folder, folder, std::wcslen(folder) + 1);

  InitializeSRWLock(&log.lock);
  log.writeIndex = log.readIndex = log.count = 0;
  log.currentSecond = 0;
  log.linesThisSecond = 0;
  for (PreviewLogRepeatEntry& entry : log.repeats) entry = {nullptr, 0};
  log.crashTextLength.store(0);
  log.stop.store(0);
  log.dropped.store(0);
  log.nextFileNumber = 0;

  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  const unsigned long long fileTime =
      (static_cast<unsigned long long>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  SYSTEMTIME utc{};
  FileTimeToSystemTime(&now, &utc);
  // Name and UTC text come from the same time reading. The padded widths of 16 and 8 digits are
  // what ValidLogFileName expects and what the age order in host_PreviewLogPrune relies on.
  std::swprintf(log.sessionName, sizeof log.sessionName / sizeof log.sessionName[0],
                L"preview-%016llX-%08lX", fileTime, GetCurrentProcessId());
  std::snprintf(log.utcText, sizeof log.utcText, "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ", utc.wYear,
                utc.wMonth, utc.wDay, utc.wHour, utc.wMinute, utc.wSecond, utc.wMilliseconds);
  log.sessionStart = host_PreviewLogNow();
  // Opened in advance so that a crash needs only writes. A failed open does not stop the log;
  // host_PreviewLogCrashRecord then does nothing.
  log.crashFile = host_PreviewLogOpenFile(kPreviewLogCrashFileNumber);

  log.wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (log.wake == nullptr) {
    CloseIfOpen(&log.crashFile);
    return false;
  }
  // Must precede the thread's creation: the writer clears this flag when it cannot open its first
  // file, and setting it later could undo that.
  log.active.store(1);
  log.writer = CreateThread(nullptr, 0, &host_PreviewLogWriterThread, nullptr, 0, nullptr);
  if (log.writer == nullptr) {
    log.active.store(0);
    CloseHandle(log.wake);
    log.wake = nullptr;
    CloseIfOpen(&log.crashFile);
    return false;
  }
  log.writerExisted = true;
  SetThreadPriority(log.writer, THREAD_PRIORITY_BELOW_NORMAL);

  SYSTEM_INFO system{};
  GetSystemInfo(&system);
  MEMORYSTATUSEX memory{};
  memory.dwLength = sizeof memory;
  unsigned long long ramMb =
      GlobalMemoryStatusEx(&memory) ? memory.ullTotalPhys / (1024 * 1024) : 0;
  host_PreviewLog("session",
                  "utc_filetime=%llu logical_cpus=%lu ram_mb=%llu limit_mb=4 retained_files=16",
                  fileTime, static_cast<unsigned long>(system.dwNumberOfProcessors), ramMb);
  return true;
}

void host_PreviewLogStop() {
  PreviewLogState& log = host_PreviewLogState;
  if (log.writer == nullptr) return;
  host_PreviewLog("session", "clean shutdown");
  // Closing the log to producers before asking for the stop lets the ring run empty; the shutdown
  // line above had to be queued while the log was still active.
  log.active.store(0);
  log.stop.store(1);
  SetEvent(log.wake);
  // After a timeout the writer may still be waiting on the wake event or writing, so nothing it
  // could use is closed.
  if (WaitForSingleObject(log.writer, 2000) != WAIT_OBJECT_0) return;  // handles stay open
  CloseHandle(log.writer);
  log.writer = nullptr;
  CloseHandle(log.wake);
  log.wake = nullptr;
  CloseIfOpen(&log.crashFile);
}

void host_PreviewLogPostText(const char* text) {
  PreviewLogState& log = host_PreviewLogState;
  // Length 0 marks the text as absent while its bytes change; the real length is published last. A
  // null text thus clears the earlier one.
  log.crashTextLength.exchange(0);
  if (log.active.load() == 0 || text == nullptr) return;
  size_t length = std::strlen(text);
  if (length > kPreviewLogCrashTextCharacters) length = kPreviewLogCrashTextCharacters;
  std::memcpy(log.crashText, text, length);
  log.crashText[length] = '\0';
  log.crashTextLength.exchange(static_cast<uint32_t>(length));
}

// Takes no log lock and does not need the writer, so it can still record a crash that happened
// while a thread held the ring.
void host_PreviewLogCrashRecord(uint32_t exceptionCode, uint64_t hostInstruction,
                                uint32_t guestFunction, uint32_t eax, uint32_t ecx, uint32_t edx,
                                uint32_t esp) {
  PreviewLogState& log = host_PreviewLogState;
  HANDLE file = log.crashFile;
  if (file == nullptr || file == INVALID_HANDLE_VALUE) return;
  // The instruction is logged relative to the main executable, which makes it independent of the
  // load address: 0x140012345 with base 0x140000000 gives 12345.
  const uint64_t moduleBase = reinterpret_cast<uint64_t>(GetModuleHandleW(nullptr));
  char line[512];
  int length = std::snprintf(
      line, sizeof line,
      "session=%ls elapsed_ms=%llu exception=%08X native_rva=%llX guest_pc=%08X eax=%08X "
      "ecx=%08X edx=%08X esp=%08X\n",
      log.sessionName, static_cast<unsigned long long>(host_PreviewLogNow() - log.sessionStart),
      exceptionCode, static_cast<unsigned long long>(hostInstruction - moduleBase), guestFunction,
      eax, ecx, edx, esp);
  // A result of the buffer's size or more means the line was cut; then nothing is written.
  if (length <= 0 || length >= static_cast<int>(sizeof line)) return;
  WriteAll(file, line, static_cast<DWORD>(length));
  const uint32_t textLength = log.crashTextLength.load();
  if (textLength >= 1 && textLength <= kPreviewLogCrashTextCharacters) {
    WriteAll(file, log.crashText, textLength);
  }
  FlushFileBuffers(file);
}

namespace {
void MarkUnavailable(char hex[65]) {
  std::memcpy(hex, "unavailable", sizeof "unavailable");
}
}  // namespace

bool host_FileSha256(const wchar_t* path, char hex[65]) {
  // Filled in first, so each failure return leaves a printable, terminated string for the caller,
  // such as the log header.
  MarkUnavailable(hex);
  if (path == nullptr) return false;
  HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  HostSha256 sha;
  bool ok = host_Sha256Begin(&sha);
  std::vector<unsigned char> chunk(64 * 1024);
  while (ok) {
    DWORD got = 0;
    if (!ReadFile(file, chunk.data(), static_cast<DWORD>(chunk.size()), &got, nullptr)) {
      ok = false;
      break;
    }
    if (got == 0) break;
    ok = host_Sha256Add(&sha, chunk.data(), got);
  }
  unsigned char digest[32];
  // Finish stands left of the && so that it runs even after a failed read.
  ok = host_Sha256Finish(&sha, digest) && ok;
  CloseHandle(file);
  if (!ok) return false;
  static const char kDigits[] = "0123456789ABCDEF";
  for (int i = 0; i < 32; ++i) {
    // High half first: byte 0xA7 becomes 'A' then '7'.
    hex[2 * i] = kDigits[digest[i] >> 4];
    hex[2 * i + 1] = kDigits[digest[i] & 15];
  }
  hex[64] = '\0';
  return true;
}

bool host_ExecutableSha256(char hex[65]) {
  std::vector<wchar_t> path(32768);
  DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  // When the path does not fit, GetModuleFileNameW cuts it and returns the buffer size, so that
  // value counts as a failure.
  if (length == 0 || length >= path.size()) {
    MarkUnavailable(hex);
    return false;
  }
  return host_FileSha256(path.data(), hex);
}

// Private state of the core's diagnostics: the preview log's ring and writer, and the
// hardware-watch records. Only the diagnostics files of runtime/core (and white-box tests of
// the ring) include this header.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>

#include "runtime/core/core.h"

inline constexpr uint32_t kPreviewLogRingSlots = 256;
inline constexpr uint32_t kPreviewLogSlotBytes = 768;
inline constexpr uint32_t kPreviewLogLineCharacters = 765;  // before the line feed
inline constexpr uint32_t kPreviewLogRingRoomOthers = 248;  // privileged lines may use all 256
inline constexpr uint32_t kPreviewLogLinesPerSecond = 64;
inline constexpr uint64_t kPreviewLogRepeatWindowMs = 1000;
inline constexpr uint32_t kPreviewLogRepeatTableSize = 128;
inline constexpr uint32_t kPreviewLogFolderCharacters = 180;
inline constexpr uint64_t kPreviewLogFileLimit = 0x400000;
inline constexpr uint32_t kPreviewLogBatchBytes = 0x6000;
inline constexpr uint32_t kPreviewLogRetainedFiles = 16;
inline constexpr uint32_t kPreviewLogLastRunningFile = 9998;
inline constexpr uint32_t kPreviewLogCrashFileNumber = 9999;
inline constexpr uint32_t kPreviewLogCrashTextCharacters = 16383;
inline constexpr uint64_t kPreviewLogHostReportMs = 5000;

struct PreviewLogRepeatEntry {
  const char* format;
  uint64_t time;
};

struct PreviewLogState {
  std::atomic<uint32_t> active;
  std::atomic<uint32_t> stop;
  HANDLE writer;
  HANDLE wake;         // auto-reset
  bool writerExisted;  // a second session never starts in the same process
  wchar_t folder[kPreviewLogFolderCharacters + 1];
  wchar_t sessionName[48];
  char utcText[32];
  uint64_t sessionStart;

  SRWLOCK lock;  // guards the ring, the rate window and the repeat table
  char ring[kPreviewLogRingSlots][kPreviewLogSlotBytes];
  uint32_t writeIndex;
  uint32_t readIndex;
  uint32_t count;
  uint64_t currentSecond;
  uint32_t linesThisSecond;
  PreviewLogRepeatEntry repeats[kPreviewLogRepeatTableSize];

  std::atomic<long> dropped;
  uint32_t nextFileNumber;
  HANDLE crashFile;  // INVALID_HANDLE_VALUE when none
  char crashText[kPreviewLogCrashTextCharacters + 1];
  std::atomic<uint32_t> crashTextLength;
  char header[512];

  // Writer thread only.
  HANDLE file;
  uint64_t fileBytes;
};

extern PreviewLogState host_PreviewLogState;

// The clock in force (the host tick count unless a test installed another).
uint64_t host_PreviewLogNow();
// Prunes the folder, then creates the file of that number (never overwriting one); the handle
// or INVALID_HANDLE_VALUE.
HANDLE host_PreviewLogOpenFile(uint32_t number);
// Deletes the oldest preview-log files of the folder until at most 15 deletable ones remain.
void host_PreviewLogPrune();
// The writer thread.
DWORD WINAPI host_PreviewLogWriterThread(void* parameter);

// ---- Hardware watches ----

inline constexpr uint32_t kHavokHistorySize = 64;
inline constexpr uint32_t kHavokHistoryPrinted = 24;
inline constexpr uint32_t kRecentAssetRingSize = 512;
inline constexpr uint32_t kAllocatorWatchAddress = 0xFA67C8;
inline constexpr uint32_t kGlobalPointerWatchAddress = 0x643844;
inline constexpr uint32_t kHavokClearFunction = 0x1F2A90;

struct HavokHistoryEntry {
  uint64_t nativeOffset;
  uint32_t oldValue, newValue, guestFunction;
  uint32_t eax, ebx, ecx, edx, esi, edi, esp;
};

struct WatchState {
  // pointer watch
  std::atomic<uint32_t> pointerAddress;  // 0 = not armed
  std::atomic<uint32_t> pointerLast;
  std::atomic<uint32_t> pointerFromSwitch;
  // Havok-stack watch (the word at record + 8)
  std::atomic<uint32_t> havokAddress;
  std::atomic<uint32_t> havokFloor;
  std::atomic<uint32_t> havokLast;
  std::atomic<uint32_t> havokReinitPending;
  std::atomic<uint32_t> havokArmedOnce;
  HavokHistoryEntry havokHistory[kHavokHistorySize];
  uint32_t havokHistoryCount;
  // red-scene watch
  std::atomic<uint32_t> redsceneAddress;
  std::atomic<uint32_t> redsceneLast;
  std::atomic<uint32_t> redsceneSlotMode;
  std::atomic<uint32_t> redsceneArmedOnce;
  // transition-pool watch
  std::atomic<uint32_t> transitionAddress;
  std::atomic<uint32_t> transitionLast;
  std::atomic<uint32_t> transitionArmedOnce;
  // recent asset requests
  uint32_t recentAssets[kRecentAssetRingSize];
  std::atomic<uint32_t> recentAssetCount;
};

extern WatchState host_WatchState;

// What host_PointerWatchArmThread receives.
struct WatchArmRequest {
  DWORD threadId;
  HANDLE done;
  uint32_t guestAddress;
  bool armed;  // set by the thread when the context was written back
};

// Writes DR0 = memory base + guest address (write access, 4 bytes) into the calling thread's
// debug registers through the arming thread; true when the context was written.
bool host_ArmDebugRegister(uint32_t guestAddress);

// Guest pointer rule of the reports: an address in 0x10000..0x3FFFFFF with room for `bytes`
// below 0x4000000, and guest memory present.
bool host_GuestRangeReadable(uint32_t guestAddress, uint32_t bytes);
// The word or byte at a guest address (0 when the range is not readable).
uint32_t host_GuestWord(uint32_t guestAddress);
uint8_t host_GuestByte(uint32_t guestAddress);
// Host instruction address minus the program's module base.
uint64_t host_ModuleOffset(uint64_t hostAddress);
// Prints the recent-function and call-history dumps, flushes and ends the process at once
// (no exit handlers) with the code.
[[noreturn]] void host_DumpAndTerminate(uint32_t exitCode);

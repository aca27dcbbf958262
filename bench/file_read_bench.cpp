// Sequential and random 2 KiB reads of a 64 MiB archive through the guest read bridge, with
// the file opened for the recent-read cache (no intermediate buffering) and without it, and the
// same offsets read by the host's ReadFile straight from the file (the yardstick of both).
// Prints host reads per guest read and MB/s for each run, then the figures side by side (goal:
// random reads through the cache at least 80 % of the bridge without it).
#include "bench/bench_clock.h"
#include "runtime/core/core.h"
#include "runtime/kernel/kernel.h"
#include "tests/fixtures/guest_memory.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <windows.h>

namespace {

using kvbench::Now;

// The archive holds exactly 32768 blocks of 2048 bytes, so the sequential and the random list have
// equal length and each run moves the same 64 MiB. WriteArchive writes whole 1 MiB chunks, so keep
// the size a multiple of that.
constexpr uint64_t kArchiveBytes = 64ull << 20;
constexpr uint32_t kReadBytes = 2048;
constexpr uint32_t kRandomReads = 32768;

// Guest addresses of the call structures and the 2 KiB read target. They are spaced so that none
// overlaps: the 12-byte attribute block, for example, ends at 0x4081C, before the handle.
constexpr uint32_t kName = 0x40000, kNameString = 0x40800, kAttributes = 0x40810;
constexpr uint32_t kHandle = 0x40830, kStatus = 0x40840, kOffset = 0x40850, kBuffer = 0x100000;

// Pushes the arguments last to first, so the first one lies at esp when the bridge runs; no return
// address is pushed. Restoring esp afterwards keeps the stack level over thousands of calls,
// however much the bridge pops. The result comes back in eax.
uint32_t Call(uint32_t ordinal, const std::vector<uint32_t>& arguments) {
  const uint32_t esp = guest_Context.esp;
  for (size_t i = arguments.size(); i > 0; --i) guest_Push(arguments[i - 1]);
  xbox_BridgeForOrdinal(ordinal)();
  guest_Context.esp = esp;
  return guest_Context.eax;
}

// Builds the counted name and the attribute block in guest memory, then calls the bridge. Zero
// means failure, so callers must test for it before reading.
uint32_t Open(uint32_t options) {
  const char name[] = "U:\\bench.dsk";
  std::memcpy(guest_HostAddress(kName), name, sizeof(name) - 1);
  // Both halves hold the length without the terminator, which is not copied either: 12 characters
  // give 0x000C000C.
  guest_WriteU32(kNameString, (sizeof(name) - 1) | ((sizeof(name) - 1) << 16));
  guest_WriteU32(kNameString + 4, kName);
  guest_WriteU32(kAttributes, 0);
  guest_WriteU32(kAttributes + 4, kNameString);
  guest_WriteU32(kAttributes + 8, 0);
  if (Call(190, {kHandle, 0x80000000, kAttributes, kStatus, 0, 0, 7, 1, options}) != 0) return 0;
  return guest_ReadU32(kHandle);
}

// The 64-bit offset goes in as two words, low half first. Any nonzero status counts as a failure,
// and each read overwrites the same guest buffer.
bool Read(uint32_t handle, uint64_t offset) {
  guest_WriteU32(kOffset, static_cast<uint32_t>(offset));
  guest_WriteU32(kOffset + 4, static_cast<uint32_t>(offset >> 32));
  return Call(219, {handle, 0, 0, 0, kStatus, kBuffer, kReadBytes, kOffset}) == 0;
}

bool WriteArchive(const std::wstring& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  std::vector<uint8_t> chunk(1 << 20);
  bool ok = true;
  for (uint64_t base = 0; base < kArchiveBytes && ok; base += chunk.size()) {
    // The low byte of position times 131, which repeats every 256 bytes: position 2 gives 262,
    // stored as 6.
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<uint8_t>((base + i) * 131);
    DWORD written = 0;
    ok = WriteFile(file, chunk.data(), static_cast<DWORD>(chunk.size()), &written, nullptr) != 0;
  }
  CloseHandle(file);
  return ok;
}

double Run(const char* name, uint32_t options, const std::vector<uint64_t>& offsets) {
  const uint32_t handle = Open(options);
  if (handle == 0) {
    std::printf("%s: open failed\n", name);
    return 0;
  }
  // Reset after the open and sampled before the close, so the ratio covers the timed reads alone.
  xbox_ResetFileReadCounters();
  const double start = Now();
  uint32_t failures = 0;
  for (uint64_t offset : offsets) failures += Read(handle, offset) ? 0 : 1;
  const double seconds = Now() - start;
  const XboxFileReadCounters counters = xbox_FileReadCounters();
  NtClose(handle);
  // Decimal megabytes: 32768 reads of 2048 bytes make 67.1 MB.
  const double megabytes = static_cast<double>(offsets.size()) * kReadBytes / 1e6;
  // A ratio below 1 means one host read served several guest reads: 1024 host reads for 32768
  // guest reads print 0.03125.
  std::printf("%-28s %6zu reads  host reads/read %.5f  %8.1f MB/s  failures %u\n", name,
              offsets.size(), static_cast<double>(counters.hostReads) / offsets.size(),
              megabytes / seconds, failures);
  // One failed read voids the whole figure; main takes 0 as no result.
  return failures == 0 ? megabytes / seconds : 0;
}

// The same reads by the host alone: one file position and one ReadFile of 2 KiB each.
double RunHost(const char* name, const std::wstring& path, const std::vector<uint64_t>& offsets) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    std::printf("%s: open failed\n", name);
    return 0;
  }
  std::vector<uint8_t> buffer(kReadBytes);
  uint32_t failures = 0;
  uint32_t sum = 0;
  const double start = Now();
  for (uint64_t offset : offsets) {
    LARGE_INTEGER position;
    position.QuadPart = static_cast<LONGLONG>(offset);
    DWORD done = 0;
    // A short read counts as a failure too, so the full 2 KiB must arrive.
    const bool ok = SetFilePointerEx(file, position, nullptr, FILE_BEGIN) &&
                    ReadFile(file, buffer.data(), kReadBytes, &done, nullptr) && done == kReadBytes;
    failures += ok ? 0 : 1;
    // Both lists hold multiples of 2048, so the index is 0, where the pattern byte is also 0.
    sum += buffer[offset % kReadBytes];
  }
  const double seconds = Now() - start;
  CloseHandle(file);
  const double megabytes = static_cast<double>(offsets.size()) * kReadBytes / 1e6;
  std::printf("%-28s %6zu reads  host reads/read %.5f  %8.1f MB/s  failures %u (sum %u)\n", name,
              offsets.size(), 1.0, megabytes / seconds, failures, sum);
  return failures == 0 ? megabytes / seconds : 0;
}

}  // namespace

int main() {
  kvtest::GuestMemory memory;
  if (!memory.Ready()) {
    std::fprintf(stderr, "guest memory could not be reserved\n");
    return 1;
  }
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  // The process id keeps simultaneous runs in separate folders.
  const std::wstring root =
      std::wstring(temp) + L"kv-file-read-bench-" + std::to_wstring(GetCurrentProcessId());
  const std::wstring game = root + L"\\game";
  const std::wstring save = root + L"\\save";
  CreateDirectoryW(root.c_str(), nullptr);
  CreateDirectoryW(game.c_str(), nullptr);
  auto utf8 = [](const std::wstring& text) {
    // A UTF-16 unit needs at most three UTF-8 bytes.
    char buffer[MAX_PATH * 3];
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, buffer, sizeof(buffer), nullptr, nullptr);
    return std::string(buffer);
  };
  xbox_InitPathRoots(utf8(game).c_str(), utf8(save).c_str());
  CreateDirectoryW((save + L"\\UserData").c_str(), nullptr);
  // The same file that Open reaches as U:\bench.dsk, so bridge and host runs read identical data.
  const std::wstring archive = save + L"\\UserData\\bench.dsk";
  if (!WriteArchive(archive)) {
    std::fprintf(stderr, "archive could not be written\n");
    return 1;
  }

  std::vector<uint64_t> sequential;
  for (uint64_t offset = 0; offset + kReadBytes <= kArchiveBytes; offset += kReadBytes) {
    sequential.push_back(offset);
  }
  std::vector<uint64_t> random;
  // The fixed seed gives the same offsets on every run, keeping results comparable.
  std::mt19937_64 generator(12345);
  for (uint32_t i = 0; i < kRandomReads; ++i) {
    // Picks a block from 0 to 32767 and scales it, so each read is aligned and inside the file;
    // blocks may repeat.
    random.push_back((generator() % (kArchiveBytes / kReadBytes)) * kReadBytes);
  }
  std::printf(
      "file_read_bench: archive %llu MiB, reads of %u bytes; every run reads the same offsets, "
      "the host ReadFile runs read them without the bridge (yardstick)\n",
      static_cast<unsigned long long>(kArchiveBytes >> 20), kReadBytes);
  const double sequentialCached = Run("sequential, read cache", 8, sequential);
  const double sequentialPlain = Run("sequential, no cache", 0, sequential);
  const double sequentialHost = RunHost("sequential, host ReadFile", archive, sequential);
  const double randomCached = Run("random, read cache", 8, random);
  const double randomPlain = Run("random, no cache", 0, random);
  const double randomHost = RunHost("random, host ReadFile", archive, random);
  std::printf(
      "sequential: read cache %.1f MB/s, no cache %.1f MB/s (%.1f times), host ReadFile %.1f "
      "MB/s\n",
      sequentialCached, sequentialPlain,
      sequentialPlain > 0 ? sequentialCached / sequentialPlain : 0.0, sequentialHost);
  // If the uncached run failed, the share is 0 and the goal prints as missed. Otherwise 900
  // against 1000 MB/s gives 90 %, which meets it.
  const double share = randomPlain > 0 ? 100.0 * randomCached / randomPlain : 0.0;
  std::printf(
      "random: read cache %.1f MB/s, no cache %.1f MB/s (%.0f %%; goal at least 80 %%: %s), host "
      "ReadFile %.1f MB/s\n",
      randomCached, randomPlain, share, share >= 80.0 ? "met" : "missed", randomHost);

  // RemoveDirectoryW removes only empty folders, so files go first, then subfolders, then the save
  // folder itself through the empty suffix, and the root last.
  DeleteFileW(archive.c_str());
  DeleteFileW((save + L"\\System\\partition0.bin").c_str());
  for (const wchar_t* folder : {L"\\UserData", L"\\System", L""}) {
    RemoveDirectoryW((save + folder).c_str());
  }
  RemoveDirectoryW(game.c_str());
  RemoveDirectoryW(root.c_str());
  return 0;
}

// File reads and writes through the bridges: the recent-read cache over a 17 MiB file whose
// bytes derive from their offset (counted host reads, file position, invalidation through
// other handles of the same file), end of file, flush, APCs and the save-file observers.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/core/core.h"
#include "runtime/kernel/kernel.h"
#include "tests/bench/testbench.h"
#include "tests/fixtures/guest_memory.h"
#include "tests/fixtures/preview_log_drain.h"
#include "tests/kernel/file_fixture.h"
#include "tests/kernel/kernel_fixture.h"

namespace {

constexpr uint32_t kRead = 0x80000000;
constexpr uint32_t kWrite = 0x40000000;
constexpr uint32_t kNoBuffering = 8;
constexpr uint64_t kArchiveBytes = 17 * 1024 * 1024;

// The byte at a file offset: the low byte of a mix of the offset, so that a read from a wrong
// place never matches.
uint8_t ByteAt(uint64_t offset) {
  return static_cast<uint8_t>((offset * 2654435761u) >> 11 ^ offset >> 20);
}

bool WriteArchive(const std::wstring& path) {
  CreateDirectoryW(path.substr(0, path.rfind(L'\\')).c_str(), nullptr);
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  std::vector<uint8_t> chunk(1 << 20);
  bool ok = true;
  for (uint64_t base = 0; base < kArchiveBytes && ok; base += chunk.size()) {
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = ByteAt(base + i);
    DWORD written = 0;
    ok = WriteFile(file, chunk.data(), static_cast<DWORD>(chunk.size()), &written, nullptr) &&
         written == chunk.size();
  }
  CloseHandle(file);
  return ok;
}

// True when the guest buffer holds the archive's bytes of [offset, offset + length).
bool HoldsArchiveBytes(uint64_t offset, uint32_t length) {
  const uint8_t* data = guest_HostAddress(kvtest::kGuestBuffer);
  for (uint32_t i = 0; i < length; ++i) {
    if (data[i] != ByteAt(offset + i)) return false;
  }
  return true;
}

int64_t Position(uint32_t handle) {
  constexpr uint32_t kOut = 0x43000;
  if (kvtest::CallFileBridge(211, {handle, kvtest::kGuestStatusBlock, kOut, 8, 14}) != 0) {
    return -1;
  }
  return static_cast<int64_t>(guest_ReadU32(kOut)) | static_cast<int64_t>(guest_ReadU32(kOut + 4))
                                                         << 32;
}

struct ObservedWrite {
  void* file;
  int64_t offset;
  std::string data;
};
std::vector<ObservedWrite> observedWrites;
void RecordWrite(void* file, int64_t offset, const void* data, uint32_t bytes) {
  observedWrites.push_back({file, offset, std::string(static_cast<const char*>(data), bytes)});
}

class FileIoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(memory.Ready());
    kvtest::ResetKernelBridge();
    xbox_ResetFileReadCounters();
    observedWrites.clear();
  }
  void TearDown() override { xbox_SetSaveFileCallbacks(nullptr, nullptr); }
  uint32_t OpenArchive(uint32_t options, uint32_t access = kRead) {
    if (!archiveWritten) {
      EXPECT_TRUE(WriteArchive(roots.save.Join(L"UserData\\archive.dsk")));
      archiveWritten = true;
    }
    uint32_t handle = 0;
    EXPECT_EQ(kvtest::GuestOpen("U:\\archive.dsk", access, 1, options, &handle), kStatusSuccess);
    return handle;
  }
  void PutText(const std::string& text) {
    std::memcpy(guest_HostAddress(kvtest::kGuestBuffer), text.data(), text.size());
  }
  std::string BufferText(uint32_t length) {
    return std::string(reinterpret_cast<const char*>(guest_HostAddress(kvtest::kGuestBuffer)),
                       length);
  }
  kvtest::GuestMemory memory;
  kvtest::GuestRoots roots;
  bool archiveWritten = false;
};

// Reads of the table, in order, with the host reads counted after each.
struct CachedRead {
  uint64_t offset;
  uint32_t length;
  uint32_t status;
  uint32_t bytes;
  uint64_t hostReads;
};

TEST_F(FileIoTest, ReadCacheTurnsSmallReadsIntoFewHostReads) {
  const uint32_t handle = OpenArchive(kNoBuffering);
  const CachedRead reads[] = {
      {0, 2048, kStatusSuccess, 2048, 1},  // one 8 MiB read
      {2048, 2048, kStatusSuccess, 2048, 1},
      {0x7FF800, 2048, kStatusSuccess, 2048, 1},           // ends at the window's end
      {0x7FFC00, 2048, kStatusSuccess, 2048, 2},           // crosses it: read into a small slot
      {0x100, 16, kStatusSuccess, 16, 2},                  // a small slot holds it
      {0x1000000, 0x100000, kStatusSuccess, 0x100000, 3},  // the last MiB
      {0x10FFF00, 0x200, kStatusSuccess, 0x100, 4},        // cut at the end of the file
      {0x1100000, 16, kStatusEndOfFile, 0, 5},             // past the end
      {0x800000, 0x800000, kStatusSuccess, 0x800000, 6},   // the largest cached read
  };
  for (const CachedRead& r : reads) {
    SCOPED_TRACE(r.offset);
    EXPECT_EQ(kvtest::GuestRead(handle, kvtest::kGuestBuffer, r.length, r.offset), r.status);
    EXPECT_EQ(kvtest::StatusBlockStatus(), r.status);
    EXPECT_EQ(kvtest::StatusBlockInformation(), r.bytes);
    EXPECT_TRUE(HoldsArchiveBytes(r.offset, r.bytes));
    EXPECT_EQ(xbox_FileReadCounters().hostReads, r.hostReads);
    if (r.bytes) {
      EXPECT_EQ(Position(handle), static_cast<int64_t>(r.offset + r.bytes));
    }
  }
  // A read above 8 MiB is not cached: one plain host read.
  EXPECT_EQ(kvtest::GuestRead(handle, kvtest::kGuestBuffer, 0x800001, 0), kStatusSuccess);
  EXPECT_TRUE(HoldsArchiveBytes(0, 0x800001));
  EXPECT_EQ(xbox_FileReadCounters().hostReads, 7u);
  EXPECT_EQ(NtClose(handle), kStatusSuccess);
}

TEST_F(FileIoTest, CachedReadLeavesThePositionOfAnUncachedRead) {
  for (const uint32_t options : {kNoBuffering, 0u}) {
    SCOPED_TRACE(options);
    const uint32_t handle = OpenArchive(options);
    ASSERT_EQ(kvtest::GuestRead(handle, kvtest::kGuestBuffer, 2048, 0x40000), kStatusSuccess);
    // A read without an offset continues where the last one stopped.
    ASSERT_EQ(kvtest::GuestRead(handle, kvtest::kGuestBuffer, 512, -1), kStatusSuccess);
    EXPECT_EQ(kvtest::StatusBlockInformation(), 512u);
    EXPECT_TRUE(HoldsArchiveBytes(0x40000 + 2048, 512));
    EXPECT_EQ(Position(handle), 0x40000 + 2048 + 512);
    EXPECT_EQ(NtClose(handle), kStatusSuccess);
  }
}

TEST_F(FileIoTest, WritesInvalidateEveryCachedCopyOfTheFile) {
  const uint32_t first = OpenArchive(kNoBuffering, kRead | kWrite);
  const uint32_t second = OpenArchive(kNoBuffering, kRead | kWrite);
  const uint32_t plain = OpenArchive(0, kRead | kWrite);
  for (const uint32_t handle : {first, second}) {
    ASSERT_EQ(kvtest::GuestRead(handle, kvtest::kGuestBuffer, 64, 0), kStatusSuccess);
  }
  struct Case {
    uint32_t writer;
    const char* text;
  };
  const Case cases[] = {
      {first, "written by first"}, {second, "then by second"}, {plain, "and by a plain handle"}};
  for (const Case& c : cases) {
    PutText(c.text);
    const uint32_t length = static_cast<uint32_t>(std::strlen(c.text));
    ASSERT_EQ(kvtest::GuestWrite(c.writer, kvtest::kGuestBuffer, length, 0), kStatusSuccess);
    EXPECT_EQ(kvtest::StatusBlockInformation(), length);
    for (const uint32_t reader : {first, second}) {
      std::memset(guest_HostAddress(kvtest::kGuestBuffer), 0, 64);
      ASSERT_EQ(kvtest::GuestRead(reader, kvtest::kGuestBuffer, length, 0), kStatusSuccess);
      EXPECT_EQ(BufferText(length), c.text) << "read back through " << std::hex << reader;
    }
  }
  for (const uint32_t handle : {first, second, plain}) {
    EXPECT_EQ(NtClose(handle), kStatusSuccess);
  }
}

TEST_F(FileIoTest, EndOfFileChangeDropsCachedBytes) {
  const uint32_t handle = OpenArchive(kNoBuffering, kRead | kWrite);
  ASSERT_EQ(kvtest::GuestRead(handle, kvtest::kGuestBuffer, 2048, 0), kStatusSuccess);
  constexpr uint32_t kRecord = 0x43100;
  guest_WriteU32(kRecord, 100);
  guest_WriteU32(kRecord + 4, 0);
  ASSERT_EQ(kvtest::CallFileBridge(226, {handle, kvtest::kGuestStatusBlock, kRecord, 8, 20}),
            kStatusSuccess);
  EXPECT_EQ(kvtest::GuestRead(handle, kvtest::kGuestBuffer, 2048, 0), kStatusSuccess);
  EXPECT_EQ(kvtest::StatusBlockInformation(), 100u);
  EXPECT_EQ(kvtest::GuestRead(handle, kvtest::kGuestBuffer, 16, 100), kStatusEndOfFile);
  EXPECT_EQ(kvtest::StatusBlockInformation(), 0u);
  EXPECT_EQ(NtClose(handle), kStatusSuccess);
}

// The window sequence of the small-slot case: after it the read at 0 comes from a small slot
// when they are enabled, else from one more host read.
uint64_t HostReadsOfSmallSlotSequence(uint32_t handle) {
  const uint64_t sequence[][2] = {{0, 2048},      {0x900000, 16},  {0x10, 16},
                                  {0x800000, 16}, {0x1000000, 16}, {0, 2048}};
  for (const auto& read : sequence) {
    if (kvtest::GuestRead(handle, kvtest::kGuestBuffer, static_cast<uint32_t>(read[1]),
                          static_cast<int64_t>(read[0])) != 0 ||
        !HoldsArchiveBytes(read[0], static_cast<uint32_t>(read[1]))) {
      return 0;
    }
  }
  return xbox_FileReadCounters().hostReads;
}

KV_CHILD_CASE(SmallSlotSequenceChild) {
  kvtest::GuestMemory memory;
  kvtest::GuestRoots roots;
  if (!WriteArchive(roots.save.Join(L"UserData\\archive.dsk"))) return 100;
  uint32_t handle = 0;
  if (kvtest::GuestOpen("U:\\archive.dsk", kRead, 1, kNoBuffering, &handle) != 0) return 101;
  xbox_ResetFileReadCounters();
  return static_cast<int>(HostReadsOfSmallSlotSequence(handle));
}

TEST_F(FileIoTest, SmallSlotsServeRepeatsAndTheSwitchTurnsThemOff) {
  const uint32_t handle = OpenArchive(kNoBuffering);
  // With small slots the reads at 0x10 and 0 never touch a window: two window fills for the
  // streams that continue at 0x800000 and 0x1000000, one small slot for the random read at
  // 0x900000, four host reads in all.
  EXPECT_EQ(HostReadsOfSmallSlotSequence(handle), 4u);
  EXPECT_EQ(NtClose(handle), kStatusSuccess);
  const kvtest::ChildResult enabled = kvtest::RunChild("SmallSlotSequenceChild");
  EXPECT_EQ(enabled.exitCode, 4u);
  const kvtest::ChildResult disabled =
      kvtest::RunChild("SmallSlotSequenceChild", {{"KESTRION_DISABLE_RECENT_READ_CACHE", "1"}});
  // Without them the windows still serve what they hold; only the evicted start costs more.
  EXPECT_EQ(disabled.exitCode, 5u);
}

// Only a read that continues a stream (it starts where the file's last read or a read-ahead
// window ended) refills a whole window; any other miss reads what one small slot keeps: the
// request.
TEST_F(FileIoTest, RandomMissesReadOneSlotAndStreamsRefillWindows) {
  const uint32_t handle = OpenArchive(kNoBuffering);
  struct Case {
    uint64_t offset;
    uint64_t hostReads;
    uint64_t hostBytes;
  };
  constexpr uint64_t kWindow = 0x800000;
  const Case cases[] = {
      {0x400000, 1, 2048},                       // random: into a small slot
      {0x400000, 1, 2048},                       // a repeat: served by it
      {0x400800, 2, 2048 + kWindow},             // continues the read: a window
      {0x900000, 2, 2048 + kWindow},             // inside it
      {0x10000, 3, 4096 + kWindow},              // random again
      {0xC00800, 4, 4096 + kWindow + 0x4FF800},  // the window's end: the other, to the end
      {0xFFF000, 4, 4096 + kWindow + 0x4FF800},  // inside that one
      {0x10000, 4, 4096 + kWindow + 0x4FF800},   // the random read's slot
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    EXPECT_EQ(kvtest::GuestRead(handle, kvtest::kGuestBuffer, 2048, c.offset), kStatusSuccess);
    EXPECT_EQ(kvtest::StatusBlockInformation(), 2048u);
    EXPECT_TRUE(HoldsArchiveBytes(c.offset, 2048));
    EXPECT_EQ(Position(handle), static_cast<int64_t>(c.offset + 2048));
    EXPECT_EQ(xbox_FileReadCounters().hostReads, c.hostReads);
    EXPECT_EQ(xbox_FileReadCounters().hostBytes, c.hostBytes);
  }
  EXPECT_EQ(NtClose(handle), kStatusSuccess);
}

TEST_F(FileIoTest, SixteenCacheEntriesThenPlainReads) {
  std::vector<uint32_t> handles;
  for (int i = 0; i < 17; ++i) handles.push_back(OpenArchive(kNoBuffering));
  for (int i = 0; i < 17; ++i) {
    EXPECT_EQ(xbox_ReadCacheFind(xbox_HandleGet(handles[i])), i < 16) << i;
    EXPECT_EQ(kvtest::GuestRead(handles[i], kvtest::kGuestBuffer, 4096, 0x123456), kStatusSuccess);
    EXPECT_TRUE(HoldsArchiveBytes(0x123456, 4096)) << i;
  }
  // Closing one frees its entry for the next open.
  EXPECT_EQ(NtClose(handles[3]), kStatusSuccess);
  EXPECT_EQ(NtClose(handles[16]), kStatusSuccess);
  handles[3] = OpenArchive(kNoBuffering);
  EXPECT_TRUE(xbox_ReadCacheFind(xbox_HandleGet(handles[3])));
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(NtClose(handles[i]), kStatusSuccess);
  }
}

TEST_F(FileIoTest, BadArgumentsAreRefusedAndApcsQueued) {
  const uint32_t handle = OpenArchive(0);
  struct Case {
    uint32_t handle, statusBlock, buffer, length;
    uint32_t status;
  };
  const Case cases[] = {
      {0x48003000, kvtest::kGuestStatusBlock, kvtest::kGuestBuffer, 16, kStatusInvalidHandle},
      {0x00001234, kvtest::kGuestStatusBlock, kvtest::kGuestBuffer, 16, kStatusInvalidHandle},
      {handle, 0, kvtest::kGuestBuffer, 16, kStatusInvalidParameter},
      {handle, kvtest::kGuestStatusBlock, 0x3FFFFF0, 32, kStatusInvalidParameter},
      {handle, kvtest::kGuestStatusBlock, 0, 16, kStatusInvalidParameter},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        kvtest::CallFileBridge(219, {c.handle, 0, 0, 0, c.statusBlock, c.buffer, c.length, 0}),
        c.status)
        << std::hex << c.handle << " " << c.buffer;
  }
  // A byte-offset pointer that is not a guest range is a bad argument, not "no offset": the
  // read and the write do nothing.
  PutText("untouched");
  for (const uint32_t ordinal : {219u, 236u}) {
    for (const uint32_t offsetPointer : {0x100u, 0x3FFFFFCu, 0xFFFFFFF8u}) {
      EXPECT_EQ(kvtest::CallFileBridge(ordinal, {handle, 0, 0, 0, kvtest::kGuestStatusBlock,
                                                 kvtest::kGuestBuffer, 9, offsetPointer}),
                kStatusInvalidParameter)
          << ordinal << " " << std::hex << offsetPointer;
      EXPECT_EQ(kvtest::StatusBlockStatus(), kStatusInvalidParameter);
      EXPECT_EQ(kvtest::StatusBlockInformation(), 0u);
    }
  }
  EXPECT_EQ(BufferText(9), "untouched");
  EXPECT_EQ(Position(handle), 0);
  // A completion routine is queued with its context and status block, whatever the status.
  GuestApcEntry apc{};
  while (guest_TakeApc(&apc)) {
  }
  kvtest::CallFileBridge(
      219, {handle, 0, 0x123450, 0x777, kvtest::kGuestStatusBlock, kvtest::kGuestBuffer, 16, 0});
  kvtest::CallFileBridge(219, {0x48003000, 0, 0x123460, 0x778, kvtest::kGuestStatusBlock,
                               kvtest::kGuestBuffer, 16, 0});
  ASSERT_TRUE(guest_TakeApc(&apc));
  EXPECT_EQ(apc.routine, 0x123450u);
  EXPECT_EQ(apc.context, 0x777u);
  EXPECT_EQ(apc.ioStatusBlock, kvtest::kGuestStatusBlock);
  ASSERT_TRUE(guest_TakeApc(&apc));
  EXPECT_EQ(apc.routine, 0x123460u);
  EXPECT_FALSE(guest_TakeApc(&apc));
  EXPECT_EQ(NtClose(handle), kStatusSuccess);
}

// Guest pages made read-only or no-access with the protection service: reads into them, on
// the cached and the uncached path, writes and queries out of or into them fail with a status
// instead of a host access violation.
KV_CHILD_CASE(ProtectedBufferChild) {
  kvtest::GuestMemory memory;
  kvtest::GuestRoots roots;
  if (!WriteArchive(roots.save.Join(L"UserData\\archive.dsk"))) return 100;
  uint32_t cached = 0;
  uint32_t plain = 0;
  if (kvtest::GuestOpen("U:\\archive.dsk", kRead | kWrite, 1, kNoBuffering, &cached) != 0 ||
      kvtest::GuestOpen("U:\\archive.dsk", kRead | kWrite, 1, 0, &plain) != 0) {
    return 101;
  }
  constexpr uint32_t kPage = kvtest::kGuestBuffer;
  constexpr uint32_t kStatusPage = kvtest::kGuestBuffer + 0x1000;
  int failures = 0;
  int check = 0;
  auto expect = [&failures, &check](bool ok) {
    ++check;
    if (!ok) std::fprintf(stderr, "check %d failed\n", check);
    failures += ok ? 0 : 1;
  };
  for (const uint32_t protection : {0x02u, 0x01u}) {  // read-only, no access
    kvtest::CallFileBridge(182, {kPage, 0x1000, protection});
    for (const uint32_t handle : {cached, plain}) {
      // Reads into the page (at the start of the file and later, from a window once filled).
      for (const int64_t offset : {0, 4096, 0x2000}) {
        expect(kvtest::GuestRead(handle, kPage, 2048, offset) == kStatusAccessViolation);
        expect(kvtest::StatusBlockStatus() == kStatusAccessViolation);
      }
      expect(kvtest::GuestRead(handle, kPage + 0xF00, 0x200, 0) == kStatusAccessViolation);
    }
    const uint32_t written = kvtest::GuestWrite(plain, kPage, 16, 0x1000000);
    expect(protection == 0x02 ? written == kStatusSuccess : written == kStatusAccessViolation);
    expect(kvtest::CallFileBridge(211, {plain, kvtest::kGuestStatusBlock, kPage, 40, 4}) ==
           kStatusAccessViolation);
    expect(kvtest::CallFileBridge(210, {kvtest::PlaceGuestName("U:\\archive.dsk"), kPage}) ==
           kStatusInvalidParameter);
    expect(kvtest::CallFileBridge(181, {kPage}) == kStatusInvalidParameter);
  }
  // A status block on such a page is left alone, and the read refused as one without it.
  kvtest::CallFileBridge(182, {kStatusPage, 0x1000, 0x02});
  expect(kvtest::CallFileBridge(219, {plain, 0, 0, 0, kStatusPage, kvtest::kGuestBuffer + 0x2000,
                                      16, 0}) == kStatusInvalidParameter);
  kvtest::CallFileBridge(182, {kPage, 0x2000, 0x04});
  expect(guest_ReadU32(kStatusPage) == 0);
  expect(kvtest::GuestRead(cached, kPage, 2048, 0) == kStatusSuccess && HoldsArchiveBytes(0, 2048));
  NtClose(cached);
  NtClose(plain);
  return failures;
}

TEST(FileIoProtection, ProtectedGuestPagesGiveAFailureStatus) {
  const kvtest::ChildResult r = kvtest::RunChild("ProtectedBufferChild");
  EXPECT_EQ(r.exitCode, 0u) << r.standardError;
}

TEST_F(FileIoTest, WriteObserverSeesWhereEachWriteStarted) {
  xbox_SetSaveFileCallbacks(&RecordWrite, nullptr);
  uint32_t handle = 0;
  ASSERT_EQ(kvtest::GuestOpen("U:\\save.bin", kRead | kWrite, 2, 0, &handle), kStatusSuccess);
  void* host = xbox_HandleGet(handle);
  PutText("abcdef");
  ASSERT_EQ(kvtest::GuestWrite(handle, kvtest::kGuestBuffer, 6, 10), kStatusSuccess);
  ASSERT_EQ(kvtest::GuestWrite(handle, kvtest::kGuestBuffer, 3, -1), kStatusSuccess);
  ASSERT_EQ(observedWrites.size(), 2u);
  EXPECT_EQ(observedWrites[0].file, host);
  EXPECT_EQ(observedWrites[0].offset, 10);
  EXPECT_EQ(observedWrites[0].data, "abcdef");
  EXPECT_EQ(observedWrites[1].offset, 16);  // the position the first write left
  EXPECT_EQ(observedWrites[1].data, "abc");
  EXPECT_EQ(NtClose(handle), kStatusSuccess);

  // A failed write tells nobody.
  ASSERT_EQ(kvtest::GuestOpen("U:\\save.bin", kRead, 1, 0, &handle), kStatusSuccess);
  EXPECT_EQ(kvtest::GuestWrite(handle, kvtest::kGuestBuffer, 3, 0), kStatusUnsuccessful);
  EXPECT_EQ(kvtest::StatusBlockStatus(), kStatusUnsuccessful);
  EXPECT_EQ(observedWrites.size(), 2u);
  EXPECT_EQ(NtClose(handle), kStatusSuccess);
  EXPECT_EQ(kvtest::HostFileText(roots.save.Join(L"UserData\\save.bin")),
            std::string(10, '\0') + "abcdefabc");
}

TEST_F(FileIoTest, FlushReportsAHostFailure) {
  uint32_t handle = 0;
  ASSERT_EQ(kvtest::GuestOpen("U:\\flush.bin", kRead | kWrite, 2, 0, &handle), kStatusSuccess);
  guest_WriteU32(kvtest::kGuestStatusBlock, 0x55555555);
  EXPECT_EQ(kvtest::CallFileBridge(198, {handle, kvtest::kGuestStatusBlock}), kStatusSuccess);
  EXPECT_EQ(kvtest::StatusBlockStatus(), kStatusSuccess);
  EXPECT_EQ(NtClose(handle), kStatusSuccess);

  // A handle opened for reading only cannot be flushed: the flush fails and says so, on the
  // host side and through the bridge.
  HANDLE readOnly = CreateFileW(roots.save.Join(L"UserData\\flush.bin").c_str(), GENERIC_READ, 7,
                                nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(readOnly, INVALID_HANDLE_VALUE);
  XboxIoStatusBlock status{0x55555555, 0x55555555};
  EXPECT_NE(xbox_FileFlush(readOnly, &status), kStatusSuccess);
  EXPECT_NE(status.status, kStatusSuccess);
  EXPECT_EQ(status.information, 0u);
  CloseHandle(readOnly);

  ASSERT_EQ(kvtest::GuestOpen("U:\\flush.bin", kRead, 1, 0, &handle), kStatusSuccess);
  guest_WriteU32(kvtest::kGuestStatusBlock, 0x55555555);
  const uint32_t bridged = kvtest::CallFileBridge(198, {handle, kvtest::kGuestStatusBlock});
  EXPECT_NE(bridged, kStatusSuccess);
  EXPECT_EQ(kvtest::StatusBlockStatus(), bridged);
  EXPECT_EQ(NtClose(handle), kStatusSuccess);
}

}  // namespace

namespace {

KV_CHILD_CASE(FileTraceChild) {
  kvtest::GuestMemory memory;
  kvtest::GuestRoots roots;
  CreateDirectoryW(roots.save.Join(L"UserData").c_str(), nullptr);
  CreateDirectoryW(roots.save.Join(L"UserData\\9AA9F19E10CF").c_str(), nullptr);
  uint32_t cache = 0;
  uint32_t saves = 0;
  kvtest::GuestOpen("U:\\before.bin", kRead | kWrite, 2, 0, &cache);
  if (kvtest::GuestOpen("Z:\\c.bin", kRead | kWrite, 2, 0, &cache) != 0) return 10;
  kvtest::CallFileBridge(218, {cache, kvtest::kGuestStatusBlock, 0x43000, 24, 3});
  if (kvtest::GuestOpen("U:\\9AA9F19E10CF\\Kestrion Saves", kRead, 3, 1, &saves) != 0) return 11;
  kvtest::CallFileBridge(
      219, {cache, 0, 0x123450, 0x99, kvtest::kGuestStatusBlock, kvtest::kGuestBuffer, 16, 0});
  kvtest::GuestWrite(saves, kvtest::kGuestBuffer, 4, 8);
  NtClose(saves);
  return 0;
}

TEST(FileIoOutput, SwitchesTraceOpensReadsAndTheSaveFolder) {
  const kvtest::ChildResult quiet = kvtest::RunChild("FileTraceChild");
  EXPECT_EQ(quiet.exitCode, 0u);
  EXPECT_EQ(quiet.standardError.find("[ASYNC-"), std::string::npos);
  EXPECT_EQ(quiet.standardError.find("[CACHE IO]"), std::string::npos);
  EXPECT_EQ(quiet.standardError.find("[SAVE-IO]"), std::string::npos);

  const kvtest::ChildResult traced =
      kvtest::RunChild("FileTraceChild", {{"KESTRION_TRACE_ASYNC_IO", "1"},
                                          {"KESTRION_TRACE_CACHE_IO", "1"},
                                          {"KESTRION_TRACE_SAVE_IO", "1"}});
  EXPECT_EQ(traced.exitCode, 0u);
  const std::string err = kvtest::WithoutCarriageReturns(traced.standardError);
  const char* const expected[] = {
      "[ASYNC-OPEN] func=00000000 handle_va=00040830 path=Z:\\c.bin status=00000000 host=",
      "[ASYNC-OPEN] guest_handle=48000002 iosb=00000000/00000002\n",
      "  [CACHE IO] open path=Z:\\c.bin root=00000000 access=C0000000 share=7 disp=2 "
      "opts=00000000 status=00000000 handle=",
      "  [CACHE IO] volume handle=",
      " class=3 len=24 status=00000000 info=24\n",
      " sectors_per_unit=32 bytes_per_sector=512\n",
      "[SAVE-IO] open func=00000000 token=48000003 host=",
      "[ASYNC-IO] #1 func=00000000 handle=48000002 host=",
      " apc=00123450 context=00000099 iosb=00040840 buffer=00100000 length=16 offset=00000000\n",
      "[ASYNC-IO] #1 result=C0000011 status=C0000011 transferred=0\n",
      "[SAVE-IO] write func=00000000 token=48000003 offset=8 length=4 result=",
      "[SAVE-IO] close func=00000000 token=48000003 host=",
  };
  for (const char* line : expected) {
    EXPECT_NE(err.find(line), std::string::npos) << line << "\n--- in ---\n" << err;
  }
  // The cache trace starts with the first open of a Z: path.
  EXPECT_EQ(err.find("  [CACHE IO] open path=U:\\before.bin"), std::string::npos);
}

}  // namespace

namespace {

// Reads through the file-read trace into a preview log in the given folder.
KV_CHILD_CASE(FileReadPreviewChild) {
  wchar_t folder[MAX_PATH];
  if (GetEnvironmentVariableW(L"KV_TEST_PREVIEW_FOLDER", folder, MAX_PATH) == 0) return 10;
  kvtest::GuestMemory memory;
  kvtest::GuestRoots roots;
  if (!roots.save.WriteFile(L"UserData\\small.bin", std::string(100, 's'))) return 11;
  if (!host_PreviewLogStart(folder)) return 12;
  uint32_t handle = 0;
  if (kvtest::GuestOpen("U:\\small.bin", kRead, 1, kNoBuffering, &handle) != 0) return 13;
  kvtest::GuestRead(handle, kvtest::kGuestBuffer, 64, 0);
  kvtest::GuestRead(handle, kvtest::kGuestBuffer, 64, 4096);  // end of file
  NtClose(handle);
  kvtest::StopPreviewLogWhenWritten(folder);
  return 0;
}

TEST(FileIoOutput, FileReadTraceWritesPreviewLogLines) {
  kvtest::TempFolder folder;
  const kvtest::ChildResult result = kvtest::RunChild(
      "FileReadPreviewChild", {{"KESTRION_TRACE_FILE_READS", "1"},
                               {"KV_TEST_PREVIEW_FOLDER", kvtest::Utf8(folder.Path())}});
  ASSERT_EQ(result.exitCode, 0u) << result.standardError;
  std::string text;
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(folder.Join(L"preview-*.log").c_str(), &found);
  ASSERT_NE(search, INVALID_HANDLE_VALUE);
  do {
    text += folder.ReadFile(found.cFileName).value_or("");
  } while (FindNextFileW(search, &found));
  FindClose(search);
  const char* const expected[] = {
      "index=1 func=00000000 length=64 offset=0 bytes=64 result=1 error=0 duration_us=",
      "index=2 func=00000000 length=64 offset=4096 bytes=0 result=1 error=38 duration_us=",  // end
                                                                                             // of
                                                                                             // file
      " cached=1 path=C:\\",
      "\\UserData\\small.bin",
      "file-read",
  };
  for (const char* line : expected) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n--- in ---\n" << text;
  }
}

}  // namespace

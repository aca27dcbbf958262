// File information through the bridges: the query records and their lengths, the set
// classes, attributes by name, the volume size and device and file-system control.
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "runtime/core/core.h"
#include "runtime/kernel/kernel.h"
#include "tests/bench/testbench.h"
#include "tests/fixtures/guest_memory.h"
#include "tests/kernel/file_fixture.h"
#include "tests/kernel/kernel_fixture.h"

namespace {

// Checks the file information services through their bridges: ordinal 211 queries, 226 sets, 210
// asks by name, 218 asks about the volume, and 196 and 200 are control calls. Query and Set share
// the record at kRecord, and Query refills it with 0xEE, so a test must write its input again
// before the next Set. Most checks go in a circle: set a value, query it back, then look at the
// host file after the handle is closed. Disk geometry depends on an environment variable and is
// therefore tested in child processes.
constexpr uint32_t kRead = 0x80000000;
constexpr uint32_t kWrite = 0x40000000;
constexpr uint32_t kDelete = 0x10000;
constexpr uint32_t kRecord = 0x45000;  // record buffer, with a sentinel area after it

// Guest 64-bit values are stored as two words, the low one first.
uint64_t U64At(uint32_t address) {
  return uint64_t{guest_ReadU32(address)} | uint64_t{guest_ReadU32(address + 4)} << 32;
}
void PutU64(uint32_t address, uint64_t value) {
  guest_WriteU32(address, static_cast<uint32_t>(value));
  guest_WriteU32(address + 4, static_cast<uint32_t>(value >> 32));
}

class FileInformationTest : public ::testing::Test {
 protected:
  // The size of 5000 is deliberately no multiple of 4096, so end of file (5000) and allocation
  // (8192) can be told apart.
  void SetUp() override {
    ASSERT_TRUE(memory.Ready());
    kvtest::ResetKernelBridge();
    ASSERT_TRUE(roots.save.WriteFile(L"UserData\\info.bin", std::string(5000, 'i')));
  }
  // Opens an existing file; a failure is recorded and gives handle 0.
  uint32_t Open(const char* name, uint32_t access) {
    uint32_t handle = 0;
    EXPECT_EQ(kvtest::GuestOpen(name, access, 1, 0, &handle), kStatusSuccess);
    return handle;
  }
  // Serves both 211 and 218, which take their arguments in the same order. The length may be at
  // most 192, since 256 bytes are filled and the 64 behind the record are checked.
  uint32_t Query(uint32_t ordinal, uint32_t handle, uint32_t length, uint32_t infoClass) {
    std::memset(guest_HostAddress(kRecord), 0xEE, 256);
    const uint32_t status = kvtest::CallFileBridge(
        ordinal, {handle, kvtest::kGuestStatusBlock, kRecord, length, infoClass});
    const uint8_t* after = guest_HostAddress(kRecord + length);
    EXPECT_TRUE(std::all_of(after, after + 64, [](uint8_t b) { return b == 0xEE; }))
        << "written past " << length << " bytes, class " << infoClass;
    return status;
  }
  // Sends whatever the test has put at kRecord. The length is passed on as given, so a test can
  // announce a record that is too short.
  uint32_t Set(uint32_t handle, uint32_t length, uint32_t infoClass) {
    return kvtest::CallFileBridge(226,
                                  {handle, kvtest::kGuestStatusBlock, kRecord, length, infoClass});
  }
  kvtest::GuestMemory memory;
  kvtest::GuestRoots roots;
};

TEST_F(FileInformationTest, QueryClassesFillTheirRecordsOnly) {
  const uint32_t handle = Open("U:\\info.bin", kRead);
  struct Case {
    uint32_t infoClass;
    uint32_t length;
    uint32_t status;
    uint32_t information;
  };
  // Known classes appear with a length that is accepted and one that is too short; class 9 is
  // unsupported at any rate with a roomy 64 bytes. A failure must still reach the status block,
  // with an information value of 0.
  const Case cases[] = {
      {4, 40, kStatusSuccess, 40},       {4, 39, kStatusInfoLengthMismatch, 0},
      {5, 24, kStatusSuccess, 24},       {5, 8, kStatusInfoLengthMismatch, 0},
      {14, 8, kStatusSuccess, 8},        {14, 7, kStatusInfoLengthMismatch, 0},
      {34, 56, kStatusSuccess, 56},      {34, 55, kStatusInfoLengthMismatch, 0},
      {9, 64, kStatusNotImplemented, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Query(211, handle, c.length, c.infoClass), c.status) << c.infoClass;
    EXPECT_EQ(kvtest::StatusBlockStatus(), c.status) << c.infoClass;
    EXPECT_EQ(kvtest::StatusBlockInformation(), c.information) << c.infoClass;
  }
  // Asked again because the last row of the loop replaced the record.
  ASSERT_EQ(Query(211, handle, 24, 5), kStatusSuccess);
  EXPECT_EQ(U64At(kRecord), 8192u);      // allocation: 5000 rounded up to 4096
  EXPECT_EQ(U64At(kRecord + 8), 5000u);  // end of file
  EXPECT_EQ(guest_ReadU32(kRecord + 16), 1u);
  EXPECT_EQ(guest_HostAddress(kRecord)[21], 0u);  // not a directory
  ASSERT_EQ(Query(211, handle, 56, 34), kStatusSuccess);
  // Class 34 holds four times from offset 0, then the allocation at 32 and the end of file at 40.
  EXPECT_EQ(U64At(kRecord + 24), U64At(kRecord + 16));  // change time = last write time
  EXPECT_EQ(U64At(kRecord + 32), 8192u);
  EXPECT_EQ(U64At(kRecord + 40), 5000u);
  EXPECT_EQ(NtClose(handle), kStatusSuccess);
}

// Class 14 is the position, 19 the allocation and 20 the end of file. The rows work on one handle
// and each starts from the state the row before left, so they cannot be reordered.
TEST_F(FileInformationTest, PositionAndEndOfFileFollowTheirRules) {
  const uint32_t handle = Open("U:\\info.bin", kRead | kWrite);
  struct Case {
    uint32_t infoClass;
    uint64_t value;
    uint32_t status;
    uint64_t positionAfter;
    uint64_t sizeAfter;
  };
  // The position starts at 3000. Cutting the file to 4000 leaves it there, cutting to 2000 pulls
  // it back to 2000, and growing to 6000 does not move it again. The two refused rows must leave
  // both values as they were.
  const Case cases[] = {
      {14, 3000, kStatusSuccess, 3000, 5000},
      {20, 4000, kStatusSuccess, 3000, 4000},  // the old position stays: not past the end
      {20, 2000, kStatusSuccess, 2000, 2000},  // the position stays at the new end
      {20, 6000, kStatusSuccess, 2000, 6000},
      {19, 8192, kStatusSuccess, 2000, 6000},  // above the end: nothing changes
      {19, 5000, kStatusSuccess, 2000, 5000},  // below it: the file is cut
      {20, 6000, kStatusSuccess, 2000, 6000},
      {19, ~uint64_t{0}, kStatusInvalidParameter, 2000, 6000},  // negative allocation
      {20, ~uint64_t{0}, kStatusUnsuccessful, 2000, 6000},      // negative end
  };
  for (const Case& c : cases) {
    PutU64(kRecord, c.value);
    EXPECT_EQ(Set(handle, 8, c.infoClass), c.status) << c.infoClass << " " << c.value;
    // Reading the position and the size overwrites kRecord, which is why the value is written anew
    // for each row.
    ASSERT_EQ(Query(211, handle, 8, 14), kStatusSuccess);
    EXPECT_EQ(U64At(kRecord), c.positionAfter) << c.infoClass << " " << c.value;
    ASSERT_EQ(Query(211, handle, 24, 5), kStatusSuccess);
    EXPECT_EQ(U64At(kRecord + 8), c.sizeAfter) << c.infoClass << " " << c.value;
  }
  // Seven bytes are one short of the 64-bit value. Class 19 reports this with a different status
  // from the other two.
  for (const uint32_t infoClass : {14u, 19u, 20u}) {
    const uint32_t expected = infoClass == 19 ? kStatusInvalidParameter : kStatusInfoLengthMismatch;
    EXPECT_EQ(Set(handle, 7, infoClass), expected) << infoClass;
  }
  EXPECT_EQ(Set(handle, 23, 4), kStatusInfoLengthMismatch);
  // Sixty-four bytes are plenty, so this refusal is about the unknown class and not the length.
  EXPECT_EQ(Set(handle, 64, 99), kStatusNotImplemented);
  EXPECT_EQ(kvtest::CallFileBridge(226, {handle, 0, kRecord, 8, 14}), kStatusInvalidParameter);
  EXPECT_EQ(NtClose(handle), kStatusSuccess);
}

TEST_F(FileInformationTest, TimesAndDeleteDispositionReachTheHost) {
  // Delete access is asked for because the same handle later marks the file for deletion.
  const uint32_t handle = Open("U:\\info.bin", kRead | kWrite | kDelete | 0x100);
  constexpr uint64_t kTime = 0x01D9000000000000;
  PutU64(kRecord, 0);  // creation unchanged
  PutU64(kRecord + 8, kTime);
  // File times count units of 100 ns, so this is one second later than the value in the slot
  // before it. Reading it back shows that the two slots were not swapped.
  PutU64(kRecord + 16, kTime + 10000000);
  PutU64(kRecord + 24, 0);
  guest_WriteU32(kRecord + 32, 0);
  ASSERT_EQ(Set(handle, 40, 4), kStatusSuccess);
  ASSERT_EQ(Query(211, handle, 40, 4), kStatusSuccess);
  // The zero passed for the creation time meant "leave it", so it must not come back as zero.
  EXPECT_NE(U64At(kRecord), 0u);
  EXPECT_EQ(U64At(kRecord + 16), kTime + 10000000);
  // The query has just refilled the record. Class 13 takes a single byte, where 1 marks the file
  // for deletion.
  guest_HostAddress(kRecord)[0] = 1;
  ASSERT_EQ(Set(handle, 1, 13), kStatusSuccess);
  // The file goes away when the handle is closed, so the host is checked after this line.
  EXPECT_EQ(NtClose(handle), kStatusSuccess);
  EXPECT_FALSE(kvtest::HostExists(roots.save.Join(L"UserData\\info.bin")));

  // Without delete access the host refuses, and so does the service.
  ASSERT_TRUE(roots.save.WriteFile(L"UserData\\keep.bin", "k"));
  const uint32_t reader = Open("U:\\keep.bin", kRead);
  guest_HostAddress(kRecord)[0] = 1;
  // Only the refusal matters here, not which status expresses it.
  EXPECT_NE(Set(reader, 1, 13), kStatusSuccess);
  EXPECT_EQ(NtClose(reader), kStatusSuccess);
  EXPECT_TRUE(kvtest::HostExists(roots.save.Join(L"UserData\\keep.bin")));
}

// A handle without write access, or on a read-only row, changes nothing whatever the host
// call would allow (Wine lets a read-only handle set a file's times).
TEST_F(FileInformationTest, HandlesWithoutWriteAccessNeverChangeTheFile) {
  ASSERT_TRUE(roots.game.WriteFile(L"data\\x.bin", std::string(3000, 'g')));
  constexpr uint64_t kTime = 0x01D9000000000000;
  struct Case {
    const char* name;
    uint32_t access;
    bool changes;  // the four changing classes succeed
  };
  // The last row is the control: the same calls succeed with write and delete access, so the
  // refusals above it come from the access or the row and not from a bad record.
  const Case cases[] = {
      {"D:\\data\\x.bin", kRead, false},
      {"D:\\data\\x.bin", kRead | 0x100000, false},
      {"U:\\info.bin", kRead, false},
      {"U:\\info.bin", kRead | 0x80, false},  // read attributes only
      {"U:\\info.bin", kRead | kWrite | kDelete, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.access));
    const uint32_t handle = Open(c.name, c.access);
    ASSERT_EQ(Query(211, handle, 40, 4), kStatusSuccess);
    // Time and size are saved before the attempts, as a refused change must leave exactly these
    // values.
    const uint64_t writeTime = U64At(kRecord + 16);
    ASSERT_EQ(Query(211, handle, 24, 5), kStatusSuccess);
    const uint64_t size = U64At(kRecord + 8);

    // The three times get the same value, and the last slot stays 0 so that it is not changed.
    PutU64(kRecord, kTime);
    PutU64(kRecord + 8, kTime);
    PutU64(kRecord + 16, kTime);
    PutU64(kRecord + 24, 0);
    guest_WriteU32(kRecord + 32, 0);
    const uint32_t expected = c.changes ? kStatusSuccess : kStatusAccessDenied;
    EXPECT_EQ(Set(handle, 40, 4), expected);
    EXPECT_EQ(kvtest::StatusBlockStatus(), expected);
    ASSERT_EQ(Query(211, handle, 40, 4), kStatusSuccess);
    EXPECT_EQ(U64At(kRecord + 16), c.changes ? kTime : writeTime);
    // 1000 is below both file sizes, 3000 and 5000, so either class would visibly cut the file if
    // it were let through.
    for (const uint32_t infoClass : {19u, 20u}) {
      PutU64(kRecord, 1000);
      EXPECT_EQ(Set(handle, 8, infoClass), expected) << infoClass;
    }
    guest_HostAddress(kRecord)[0] = 0;  // even clearing the flag needs delete access
    EXPECT_EQ(Set(handle, 1, 13), expected);
    // The position moves on every handle.
    PutU64(kRecord, 10);
    // Moving the position alters the handle and not the file, so it is allowed even where the
    // other classes are denied.
    EXPECT_EQ(Set(handle, 8, 14), kStatusSuccess);

    ASSERT_EQ(Query(211, handle, 24, 5), kStatusSuccess);
    // With write access info.bin ends at 1000 bytes; otherwise the size saved at the start of the
    // row is expected.
    EXPECT_EQ(U64At(kRecord + 8), c.changes ? 1000u : size);
    EXPECT_EQ(NtClose(handle), kStatusSuccess);
  }
  // Compares the contents too, since an equal size alone would not show that the game file was
  // untouched.
  EXPECT_EQ(kvtest::HostFileText(roots.game.Join(L"data\\x.bin")), std::string(3000, 'g'));
}

// A row's own folder must survive a delete request even from a handle opened with delete access,
// while an ordinary empty folder below it can be deleted.
TEST_F(FileInformationTest, RowFoldersAreNeverMarkedForDeletion) {
  ASSERT_TRUE(roots.save.WriteFile(L"UserData\\sub\\keep.txt", "k"));
  ASSERT_TRUE(CreateDirectoryW(roots.save.Join(L"UserData\\empty").c_str(), nullptr));
  struct Case {
    const char* name;
    std::wstring host;
    uint32_t status;
  };
  // Roots are named with and without the trailing backslash, because both spellings lead to the
  // same host folder. Partition1 stands for the whole save root, so its deletion would reach the
  // other rows as well.
  const Case cases[] = {
      {"U:\\", roots.save.Join(L"UserData"), kStatusAccessDenied},
      {"U:", roots.save.Join(L"UserData"), kStatusAccessDenied},
      {"T:\\", roots.save.Join(L"TitleData"), kStatusAccessDenied},
      {"Z:\\", roots.save.Join(L"Cache"), kStatusAccessDenied},
      {"\\Device\\Harddisk0\\Partition1\\", roots.save.Path(), kStatusAccessDenied},
      {"\\Device\\Harddisk0\\Partition1", roots.save.Path(), kStatusAccessDenied},
      {"U:\\empty", roots.save.Join(L"UserData\\empty"), kStatusSuccess},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t handle = 0;
    // Unlike Open, this passes 1 as the last option, as the directory tests do to open a folder.
    ASSERT_EQ(kvtest::GuestOpen(c.name, kRead | kDelete, 1, 1, &handle), kStatusSuccess);
    guest_HostAddress(kRecord)[0] = 1;
    EXPECT_EQ(Set(handle, 1, 13), c.status);
    EXPECT_EQ(NtClose(handle), kStatusSuccess);
    // Checked after the close, when a deletion would have taken effect. The folder must be gone
    // exactly when the request succeeded.
    EXPECT_EQ(kvtest::HostExists(c.host), c.status != kStatusSuccess);
  }
  EXPECT_EQ(kvtest::HostFileText(roots.save.Join(L"UserData\\sub\\keep.txt")), "k");
}

TEST_F(FileInformationTest, AttributesByName) {
  struct Case {
    const char* name;
    uint32_t status;
  };
  // A missing file and a missing parent folder give the same status. An unknown drive and a path
  // with ".." get a different one, although the latter would lead back to an existing file.
  const Case cases[] = {
      {"U:\\info.bin", kStatusSuccess},
      {"U:\\missing.bin", kStatusNameNotFound},
      {"U:\\nofolder\\missing.bin", kStatusNameNotFound},
      {"Q:\\info.bin", kStatusPathNotFound},
      {"U:\\..\\UserData\\info.bin", kStatusPathNotFound},
  };
  for (const Case& c : cases) {
    std::memset(guest_HostAddress(kRecord), 0xEE, 128);
    EXPECT_EQ(kvtest::CallFileBridge(210, {kvtest::PlaceGuestName(c.name), kRecord}), c.status)
        << c.name;
    if (c.status == kStatusSuccess) {
      // The record is laid out like class 34, with the end of file at 40 and the allocation at 32.
      EXPECT_EQ(U64At(kRecord + 40), 5000u);
      EXPECT_EQ(U64At(kRecord + 32), 8192u);
    }
    // The record has 56 bytes, offsets 0 to 55, so this is the first byte behind it. It must stay
    // untouched after a failure too.
    EXPECT_EQ(guest_HostAddress(kRecord)[56], 0xEE) << c.name;
  }
  // The name is valid, so the refusal comes from the missing record address.
  EXPECT_EQ(kvtest::CallFileBridge(210, {kvtest::PlaceGuestName("U:\\info.bin"), 0}),
            kStatusInvalidParameter);
}

// A unit is 32 sectors of 512 bytes, 16384 bytes in all. The totals depend on the host disk, so
// they are compared with each other and not with fixed numbers.
TEST_F(FileInformationTest, VolumeSizeComesInUnitsOf16KiB) {
  const uint32_t handle = Open("U:\\info.bin", kRead);
  ASSERT_EQ(Query(218, handle, 24, 3), kStatusSuccess);
  EXPECT_EQ(kvtest::StatusBlockInformation(), 24u);
  EXPECT_GT(U64At(kRecord), 0u);
  EXPECT_LE(U64At(kRecord + 8), U64At(kRecord));
  EXPECT_EQ(guest_ReadU32(kRecord + 16), 32u);
  EXPECT_EQ(guest_ReadU32(kRecord + 20), 512u);
  EXPECT_EQ(Query(218, handle, 23, 3), kStatusInfoLengthMismatch);
  EXPECT_EQ(Query(218, handle, 64, 1), kStatusNotImplemented);
  EXPECT_EQ(NtClose(handle), kStatusSuccess);
}

// Runs in its own process and reports through its exit code: 1 when the geometry was answered and
// filled in, 2 when all three calls were refused, 3 for any other mix. It opens no file; the
// handle is a plain number.
KV_CHILD_CASE(DeviceControlChild) {
  kvtest::GuestMemory memory;
  std::memset(guest_HostAddress(kRecord), 0xEE, 64);
  const uint32_t geometry = kvtest::CallFileBridge(
      196, {0x48000001, 0, 0, 0, kvtest::kGuestStatusBlock, 0x70000, 0, 0, kRecord, 24});
  // Success alone is not enough: three fields and the information value of 24 must match as well.
  const bool written = U64At(kRecord) == 0x1400000 && guest_ReadU32(kRecord + 8) == 12 &&
                       guest_ReadU32(kRecord + 20) == 512 && kvtest::StatusBlockInformation() == 24;
  const uint32_t other = kvtest::CallFileBridge(
      196, {0x48000001, 0, 0, 0, kvtest::kGuestStatusBlock, 0x74004, 0, 0, kRecord, 24});
  const uint32_t control = kvtest::CallFileBridge(
      200, {0x48000001, 0, 0, 0, kvtest::kGuestStatusBlock, 0x90018, 0, 0, 0, 0});
  // A geometry call that succeeds without the right record fails this test and the next one too,
  // and so ends in 3.
  if (geometry == 0 && written)
    return other == kStatusNotSupported && control == kStatusNotSupported ? 1 : 3;
  return geometry == kStatusNotSupported && other == kStatusNotSupported &&
                 control == kStatusNotSupported
             ? 2
             : 3;
}

// Runs the same child without and with the variable. The exit code shows the answers and the error
// output shows which path was logged.
TEST(FileInformationOutput, DiskGeometryAnswersOnlyWithItsSwitch) {
  const kvtest::ChildResult plain = kvtest::RunChild("DeviceControlChild");
  EXPECT_EQ(plain.exitCode, 2u);
  // Carriage returns are removed so that the expected text can end in a plain newline.
  const std::string err = kvtest::WithoutCarriageReturns(plain.standardError);
  EXPECT_NE(err.find("  [FILE] NtDeviceIoControlFile(0x70000) - stub\n"), std::string::npos);
  EXPECT_NE(err.find("  [FILE] NtFsControlFile(0x90018) - stub\n"), std::string::npos);
  const kvtest::ChildResult enabled =
      kvtest::RunChild("DeviceControlChild", {{"KESTRION_ENABLE_DISK_GEOMETRY", "1"}});
  EXPECT_EQ(enabled.exitCode, 1u);
  EXPECT_NE(kvtest::WithoutCarriageReturns(enabled.standardError)
                .find("  [FILE] NtDeviceIoControlFile(0x70000) - Xbox HDD geometry\n"),
            std::string::npos);
}

// Calls the services directly with host pointers, so neither guest memory nor a bridge is
// involved. They answer "not implemented", while the bridges in the child answer "not supported".
TEST(FileInformationNative, NativeControlServicesAreNotImplemented) {
  // Both fields start with a marker, so the checks below show that each was written, the
  // information with 0.
  XboxIoStatusBlock status{0x55555555, 0x55555555};
  EXPECT_EQ(NtDeviceIoControlFile(nullptr, nullptr, nullptr, nullptr, &status, 0x70000, nullptr, 0,
                                  nullptr, 0),
            kStatusNotImplemented);
  EXPECT_EQ(status.status, kStatusNotImplemented);
  EXPECT_EQ(status.information, 0u);
  // The same status must come back when there is no status block to fill.
  EXPECT_EQ(NtFsControlFile(nullptr, nullptr, nullptr, nullptr, nullptr, 1, nullptr, 0, nullptr, 0),
            kStatusNotImplemented);
  // Ordinals 219 and 190 are the ones GuestRead and GuestOpen use through the bridges; here the
  // lookup must give the native functions.
  EXPECT_EQ(xbox_NativeExportFor(219), reinterpret_cast<const void*>(&xbox_FileRead));
  EXPECT_EQ(xbox_NativeExportFor(190), reinterpret_cast<const void*>(&NtCreateFile));
}

}  // namespace

// Directory listing through the bridge: one entry per call with masks, the end of a listing
// and its restart, buffers too short for the record or the name, refused masks, the table's
// limit and overlay attributes in listings.
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "runtime/core/core.h"
#include "runtime/kernel/kernel.h"
#include "tests/bench/testbench.h"
#include "tests/fixtures/guest_memory.h"
#include "tests/kernel/file_fixture.h"
#include "tests/kernel/kernel_fixture.h"

namespace {

// Drives directory listing through the bridge of ordinal 207, as a guest program would. Query
// writes the mask into guest memory, makes one call, decodes the record at kEntry and checks the
// sentinel bytes behind it; ListAll repeats Query until the listing ends. The place in a listing
// belongs to the open folder handle, so the order of calls on a handle decides what the next one
// returns. Mask, record and status block sit at fixed guest addresses that the next call
// overwrites.
constexpr uint32_t kRead = 0x80000000;
constexpr uint32_t kEntry = 0x44000;  // listing buffer, with a sentinel area after it

// One decoded answer. After a failed call the name is empty, while size and attributes are
// whatever the buffer holds, which is the 0xEE fill if the bridge wrote nothing there.
struct Listed {
  uint32_t status;
  uint32_t information;
  std::string name;
  uint64_t size;
  uint32_t attributes;
};

class DirectorySearchTest : public ::testing::Test {
 protected:
  // The *.txt mask matches one file and *.sav matches two, so tests can choose between a listing
  // that ends after one call and one that goes on.
  void SetUp() override {
    ASSERT_TRUE(memory.Ready());
    kvtest::ResetKernelBridge();
    ASSERT_TRUE(roots.save.WriteFile(L"UserData\\saves\\one.sav", "1"));
    ASSERT_TRUE(roots.save.WriteFile(L"UserData\\saves\\two.sav", "22"));
    ASSERT_TRUE(roots.save.WriteFile(L"UserData\\saves\\notes.txt", std::string(5000, 'n')));
  }
  // A failed open is recorded but does not stop the test; the handle is then 0.
  uint32_t OpenFolder(const std::string& name) {
    uint32_t handle = 0;
    EXPECT_EQ(kvtest::GuestOpen(name, kRead, 1, 1, &handle), kStatusSuccess);
    return handle;
  }
  // A null mask passes address 0 instead of a counted string. The length may be at most 960: 1024
  // bytes are filled and the 64 bytes behind the length must still lie inside the fill.
  Listed Query(uint32_t handle, const char* mask, bool restart, uint32_t length = 512) {
    uint32_t maskAddress = 0;
    if (mask) {
      const uint32_t n = static_cast<uint32_t>(std::strlen(mask));
      std::memcpy(guest_HostAddress(kvtest::kGuestMaskText), mask, n);
      // The length goes in both halves of the word, so "two.*" gives 0x00050005. No terminator is
      // copied; the length alone ends the mask.
      guest_WriteU32(kvtest::kGuestMaskString, n | (n << 16));
      guest_WriteU32(kvtest::kGuestMaskString + 4, kvtest::kGuestMaskText);
      maskAddress = kvtest::kGuestMaskString;
    }
    // Filling before the call keeps a record from an earlier call from passing as a new answer.
    std::memset(guest_HostAddress(kEntry), 0xEE, 1024);
    // A marker no expected status equals, so a test can tell that a call left the status block
    // alone.
    guest_WriteU32(kvtest::kGuestStatusBlock, 0x55555555);
    Listed out{};
    // The 1 after the length is the information class; the last argument asks for a restart of the
    // listing.
    out.status = kvtest::CallFileBridge(207, {handle, 0, 0, 0, kvtest::kGuestStatusBlock, kEntry,
                                              length, 1, maskAddress, restart ? 1u : 0u});
    out.information = kvtest::StatusBlockInformation();
    XboxDirectoryRecord record;
    std::memcpy(&record, guest_HostAddress(kEntry), sizeof(record));
    out.size = record.endOfFile;
    out.attributes = record.attributes;
    // On an overflow the record already states the full name length although the whole name did
    // not fit, so the name is read after a success and not otherwise.
    if (out.status == kStatusSuccess) {
      out.name.assign(reinterpret_cast<const char*>(guest_HostAddress(kEntry + 64)),
                      record.nameLength);
    }
    // Nothing is written past the length the caller gave.
    const uint8_t* after = guest_HostAddress(kEntry + length);
    EXPECT_TRUE(std::all_of(after, after + 64, [](uint8_t b) { return b == 0xEE; }));
    return out;
  }
  // Restarts the listing on its first call and continues it afterwards. The loop stops at any
  // failure, so the checks behind it tell the normal end from an error. Collecting into a set
  // makes the order of entries irrelevant.
  std::set<std::string> ListAll(uint32_t handle, const char* mask) {
    std::set<std::string> names;
    Listed entry = Query(handle, mask, true);
    while (entry.status == kStatusSuccess) {
      // The name follows the 64-byte fixed part directly: "one.sav" gives 64 + 7 = 71.
      EXPECT_EQ(entry.information, 64 + entry.name.size());
      names.insert(entry.name);
      entry = Query(handle, mask, false);
    }
    EXPECT_EQ(entry.status, kStatusNoMoreFiles);
    EXPECT_EQ(kvtest::StatusBlockStatus(), kStatusNoMoreFiles);
    return names;
  }
  kvtest::GuestMemory memory;
  kvtest::GuestRoots roots;
};

// One handle serves all the masks, which works because ListAll begins with a restart that also
// takes the new mask.
TEST_F(DirectorySearchTest, MasksSelectEntriesOnePerCall) {
  const uint32_t folder = OpenFolder("U:\\saves");
  struct Case {
    const char* mask;
    std::set<std::string> names;
  };
  const Case cases[] = {
      {"*.sav", {"one.sav", "two.sav"}},
      {"two.*", {"two.sav"}},
      {"*.none", {}},
      {nullptr, {".", "..", "notes.txt", "one.sav", "two.sav"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ListAll(folder, c.mask), c.names) << (c.mask ? c.mask : "<no mask>");
  }
  EXPECT_EQ(NtClose(folder), kStatusSuccess);
}

TEST_F(DirectorySearchTest, ListingStartsAgainAfterItsEnd) {
  const uint32_t folder = OpenFolder("U:\\saves");
  // No restart flag here: the first call on a fresh handle begins the listing by itself.
  const Listed first = Query(folder, "*.txt", false);
  ASSERT_EQ(first.status, kStatusSuccess);
  EXPECT_EQ(first.name, "notes.txt");
  EXPECT_EQ(first.size, 5000u);
  EXPECT_EQ(Query(folder, "*.txt", false).status, kStatusNoMoreFiles);
  EXPECT_EQ(Query(folder, "*.txt", false).name, "notes.txt");  // from the first entry again
  EXPECT_EQ(NtClose(folder), kStatusSuccess);
}

// The rows share one listing and must stay in this order: the short calls come first, and the
// 73-byte call then has to find the entry still waiting.
TEST_F(DirectorySearchTest, ShortBuffersKeepTheEntryForTheNextCall) {
  const uint32_t folder = OpenFolder("U:\\saves");
  struct Case {
    uint32_t length;
    uint32_t status;
    uint32_t information;
  };
  const Case cases[] = {
      {0, kStatusBufferTooSmall, 0},   {63, kStatusBufferTooSmall, 0},
      {64, kStatusBufferOverflow, 64},  // the fixed part only: the name needs 9 more bytes
      {72, kStatusBufferOverflow, 64}, {73, kStatusSuccess, 73},  // the same entry, now whole
  };
  for (const Case& c : cases) {
    const Listed entry = Query(folder, "*.txt", false, c.length);
    EXPECT_EQ(entry.status, c.status) << c.length;
    EXPECT_EQ(kvtest::StatusBlockStatus(), c.status) << c.length;
    EXPECT_EQ(entry.information, c.information) << c.length;
    if (c.status == kStatusBufferOverflow) {
      // The name length is the last field of the fixed part, so even a 64-byte buffer tells the
      // caller to come back with 64 + 9 = 73 bytes.
      EXPECT_EQ(guest_ReadU32(kEntry + 60), 9u);  // the name length it needs
    }
    if (c.status == kStatusSuccess) {
      EXPECT_EQ(entry.name, "notes.txt");
    }
  }
  // The successful call used up the single match, unlike the short ones before it.
  EXPECT_EQ(Query(folder, "*.txt", false).status, kStatusNoMoreFiles);
  EXPECT_EQ(NtClose(folder), kStatusSuccess);
}

TEST_F(DirectorySearchTest, MasksThatLeaveTheFolderAndOtherClassesAreRefused) {
  // This file lies one level above the opened folder, so a mask that climbed out would have
  // something to find.
  ASSERT_TRUE(roots.save.WriteFile(L"UserData\\secret.bin", "s"));
  const uint32_t folder = OpenFolder("U:\\saves");
  for (const char* mask : {"..\\*", "..", "a..b", "sub\\*", "sub/*", "C:*", "\\*"}) {
    EXPECT_EQ(Query(folder, mask, true).status, kStatusInvalidParameter) << mask;
    EXPECT_EQ(kvtest::StatusBlockStatus(), kStatusInvalidParameter) << mask;
  }
  // Three direct calls with values Query keeps fixed: class 3 instead of 1, no status block, and a
  // buffer whose 512 bytes from 0x3FFFF00 would run past 0x4000000.
  EXPECT_EQ(kvtest::CallFileBridge(
                207, {folder, 0, 0, 0, kvtest::kGuestStatusBlock, kEntry, 512, 3, 0, 1}),
            kStatusInvalidParameter);
  EXPECT_EQ(kvtest::CallFileBridge(207, {folder, 0, 0, 0, 0, kEntry, 512, 1, 0, 1}),
            kStatusInvalidParameter);
  EXPECT_EQ(kvtest::CallFileBridge(
                207, {folder, 0, 0, 0, kvtest::kGuestStatusBlock, 0x3FFFF00, 512, 1, 0, 1}),
            kStatusInvalidParameter);
  EXPECT_EQ(NtClose(folder), kStatusSuccess);
}

TEST_F(DirectorySearchTest, TableOf64ListingsRunsOutWithoutTouchingTheStatusBlock) {
  std::vector<uint32_t> folders;
  // Opening 65 handles succeeds although the table holds 64 listings: an entry is taken by the
  // first query on a handle, not by the open.
  for (int i = 0; i < 65; ++i) folders.push_back(OpenFolder("U:\\saves"));
  for (int i = 0; i < 64; ++i) {
    ASSERT_EQ(Query(folders[i], nullptr, true).status, kStatusSuccess) << i;
  }
  EXPECT_EQ(Query(folders[64], nullptr, true).status, kStatusInsufficientResources);
  // Still the marker Query wrote before the call.
  EXPECT_EQ(kvtest::StatusBlockStatus(), 0x55555555u);
  // Closing a folder ends its listing and frees its entry.
  EXPECT_EQ(NtClose(folders[0]), kStatusSuccess);
  EXPECT_EQ(Query(folders[64], nullptr, true).status, kStatusSuccess);
  for (int i = 1; i < 65; ++i) {
    EXPECT_EQ(NtClose(folders[i]), kStatusSuccess);
  }
}

TEST_F(DirectorySearchTest, ListedReplacementsReportTheReplacement) {
  kvtest::TempFolder cache;
  kvtest::TempFolder mods;
  ASSERT_TRUE(mods.WriteFile(L"big.bin", std::string(1000000, 'b')));
  ASSERT_TRUE(roots.game.WriteFile(L"data\\a.bin", "old"));
  ASSERT_TRUE(roots.game.WriteFile(L"data\\b.bin", "bee"));
  ASSERT_TRUE(kvtest::LoadOverlay(
      cache, kvtest::OverlayIndexWriter().Entry(L"data\\a.bin", mods.Join(L"big.bin")).Bytes(),
      cache.Join(L"storage")));
  // The roots were first set when the fixture was built, before this overlay was loaded, so they
  // are set again.
  roots.Init();
  const uint32_t folder = OpenFolder("D:\\data");
  const Listed a = Query(folder, "a.bin", true);
  ASSERT_EQ(a.status, kStatusSuccess);
  EXPECT_EQ(a.size, 1000000u);
  EXPECT_TRUE(a.attributes & FILE_ATTRIBUTE_READONLY);
  // The file without a replacement is the control: it keeps its own 3 bytes and is not read-only.
  const Listed b = Query(folder, "b.bin", true);
  ASSERT_EQ(b.status, kStatusSuccess);
  EXPECT_EQ(b.size, 3u);
  EXPECT_FALSE(b.attributes & FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(NtClose(folder), kStatusSuccess);
}

}  // namespace

// File open, close and delete through the bridges: dispositions and their status blocks, the
// rows that are never written, overlay files, deletion, closing with the close observer, the
// symbolic-link target query, and the open trace.
#include <windows.h>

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

// Generic-read and generic-write bits of a Windows access mask. The read-only table below also
// asks for single rights, such as 0x2 or 0x10000, which count as writing too.
constexpr uint32_t kRead = 0x80000000;
constexpr uint32_t kWrite = 0x40000000;

// Kept at file level because the observer is installed as a plain function pointer, with no place
// for a test object. SetUp empties it, so sizes count from the start of each test.
std::vector<void*> closedByObserver;
void RecordClose(void* file) {
  closedByObserver.push_back(file);
}

// Members are built in declaration order and destroyed in reverse, so guest memory exists before
// the roots are set up and is still there when they go.
class FileOpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(memory.Ready());
    // Also puts the host close status back to success, so a test that made closing fail does not
    // affect the next one.
    kvtest::ResetKernelBridge();
    closedByObserver.clear();
  }
  // The observer is installed outside the fixture object and would outlive it; removing it here
  // keeps later tests from appending to the list.
  void TearDown() override { xbox_SetSaveFileCallbacks(nullptr, nullptr); }
  // Ordinal 195 takes one argument, the guest address of the object attributes that PlaceGuestName
  // has filled in for the name. The result is the status.
  uint32_t Delete(const std::string& name) {
    return kvtest::CallFileBridge(195, {kvtest::PlaceGuestName(name)});
  }
  kvtest::GuestMemory memory;
  kvtest::GuestRoots roots;
};

// The rows share one save folder and run in order, so later rows depend on earlier ones. Row 1
// creates new.bin and row 2 collides with it; old.bin must be opened with its contents before a
// later row truncates it.
TEST_F(FileOpenTest, DispositionsGiveTheirStatusAndInformation) {
  ASSERT_TRUE(roots.save.WriteFile(L"UserData\\old.bin", "old contents"));
  struct Case {
    const char* name;
    uint32_t disposition;
    uint32_t status;
    // Second word of the status block: 0 superseded, 1 opened, 2 created, 3 overwritten. Failures
    // give 0 as well, so this value means something only together with the status.
    uint32_t information;
    const char* contentsAfter;  // of the host file, or null to skip
  };
  // Dispositions: 0 supersede, 1 open, 2 create, 3 open-if, 4 overwrite, 5 overwrite-if. Those
  // that may create appear twice, first for a missing file and then for the one just made, except
  // plain create, whose second row must fail.
  const Case cases[] = {
      {"U:\\new.bin", 2, kStatusSuccess, 2, ""},
      {"U:\\new.bin", 2, kStatusNameCollision, 0, ""},
      {"U:\\old.bin", 1, kStatusSuccess, 1, "old contents"},
      {"U:\\missing.bin", 1, kStatusNameNotFound, 0, nullptr},
      {"U:\\nofolder\\x.bin", 1, kStatusPathNotFound, 0, nullptr},
      {"U:\\openif.bin", 3, kStatusSuccess, 2, ""},  // created
      {"U:\\openif.bin", 3, kStatusSuccess, 1, ""},  // opened
      {"U:\\old.bin", 4, kStatusSuccess, 3, ""},     // overwrite truncates
      {"U:\\superseded.bin", 0, kStatusSuccess, 2, ""},
      {"U:\\superseded.bin", 0, kStatusSuccess, 0, ""},  // superseded
      {"U:\\overwriteif.bin", 5, kStatusSuccess, 2, ""},
      {"U:\\overwriteif.bin", 5, kStatusSuccess, 3, ""},
      {"U:\\missing.bin", 4, kStatusNameNotFound, 0, nullptr},
  };
  for (const Case& c : cases) {
    // A recognisable preset shows whether the call wrote the variable at all; a zero preset could
    // not be told from a call that clears it.
    guest_WriteU32(kvtest::kGuestHandleVariable, 0x77777777);
    const uint32_t attributes = kvtest::PlaceGuestName(c.name);
    // Ordinal 190 takes the nine arguments of NtCreateFile. After the status block come allocation
    // size and file attributes, both 0 here, then sharing (7: read, write and delete), disposition
    // and options.
    const uint32_t status =
        kvtest::CallFileBridge(190, {kvtest::kGuestHandleVariable, kRead | kWrite, attributes,
                                     kvtest::kGuestStatusBlock, 0, 0, 7, c.disposition, 0});
    EXPECT_EQ(status, c.status) << c.name << " " << c.disposition;
    EXPECT_EQ(kvtest::StatusBlockStatus(), c.status) << c.name;
    EXPECT_EQ(kvtest::StatusBlockInformation(), c.information) << c.name;
    const uint32_t handle = guest_ReadU32(kvtest::kGuestHandleVariable);
    if (c.status == kStatusSuccess) {
      EXPECT_NE(xbox_HandleGet(handle), nullptr) << c.name;
      // Closed before the host file is read back and before the next row, which may use the same
      // name.
      EXPECT_EQ(NtClose(handle), kStatusSuccess);
    } else {
      EXPECT_EQ(handle, 0x77777777u) << c.name;  // failures leave the variable alone
    }
    if (c.contentsAfter) {
      // Adding 3 skips the drive prefix, so U:\new.bin is looked for as UserData\new.bin under the
      // save root.
      const std::wstring file =
          roots.save.Join(L"UserData\\" + kvtest::Wide(std::string(c.name + 3)));
      EXPECT_EQ(kvtest::HostFileText(file), c.contentsAfter) << c.name;
    }
  }
}

TEST_F(FileOpenTest, ReadOnlyRowsAreNeverWrittenCreatedOrDeleted) {
  ASSERT_TRUE(roots.game.WriteFile(L"data\\x.bin", "game data"));
  struct Case {
    const char* name;
    uint32_t access;
    uint32_t disposition;
    uint32_t options;
    uint32_t status;
  };
  // Two separate rules are covered. Rights that could change the file are refused even for a plain
  // open, and dispositions 0, 2, 4 and 5 are refused even with read access. Disposition 3 is let
  // through as an open, so a missing file gives name-not-found instead of access-denied. Option 1
  // in the last row asks for a folder.
  const Case cases[] = {
      {"D:\\data\\x.bin", kRead, 1, 0, kStatusSuccess},
      {"\\Device\\CdRom0\\data\\x.bin", kRead | 0x100000, 1, 0, kStatusSuccess},
      {"D:\\data\\x.bin", kRead, 3, 0, kStatusSuccess},         // open-if opens
      {"D:\\data\\new.bin", kRead, 3, 0, kStatusNameNotFound},  // but never creates
      {"D:\\data\\x.bin", kWrite, 1, 0, kStatusAccessDenied},
      {"D:\\data\\x.bin", 0x2, 1, 0, kStatusAccessDenied},         // write data
      {"D:\\data\\x.bin", 0x4, 1, 0, kStatusAccessDenied},         // append
      {"D:\\data\\x.bin", 0x100, 1, 0, kStatusAccessDenied},       // write attributes
      {"D:\\data\\x.bin", 0x10000, 1, 0, kStatusAccessDenied},     // delete
      {"D:\\data\\x.bin", 0x10000000, 1, 0, kStatusAccessDenied},  // generic all
      {"D:\\data\\x.bin", kRead, 0, 0, kStatusAccessDenied},
      {"D:\\data\\new.bin", kRead, 2, 0, kStatusAccessDenied},
      {"D:\\data\\x.bin", kRead, 4, 0, kStatusAccessDenied},
      {"D:\\data\\x.bin", kRead, 5, 0, kStatusAccessDenied},
      {"D:\\data\\x.bin", kRead, 1, 0x1000, kStatusAccessDenied},  // delete on close
      {"D:\\newfolder", kRead, 2, 1, kStatusAccessDenied},
  };
  for (const Case& c : cases) {
    // Starts at zero in every row, so a refused open cannot make the check below close a handle of
    // an earlier row again.
    uint32_t handle = 0;
    EXPECT_EQ(kvtest::GuestOpen(c.name, c.access, c.disposition, c.options, &handle), c.status)
        << c.name << " access " << std::hex << c.access << " disposition " << c.disposition;
    if (handle) {
      EXPECT_EQ(NtClose(handle), kStatusSuccess);
    }
  }
  EXPECT_EQ(Delete("D:\\data\\x.bin"), kStatusAccessDenied);
  // A status alone would not reveal a file that was changed or created before the refusal, so the
  // host folder is checked as well.
  EXPECT_EQ(kvtest::HostFileText(roots.game.Join(L"data\\x.bin")), "game data");
  EXPECT_FALSE(kvtest::HostExists(roots.game.Join(L"data\\new.bin")));
  EXPECT_FALSE(kvtest::HostExists(roots.game.Join(L"newfolder")));
}

// This test puts no data\a.bin under the game root, so the text read back has to come from the
// overlay entry, which maps that guest path to a host file in another folder.
TEST_F(FileOpenTest, OverlayReplacementsCanBeReadButNotWritten) {
  kvtest::TempFolder cache;
  kvtest::TempFolder mods;
  ASSERT_TRUE(mods.WriteFile(L"a.bin", "replacement"));
  ASSERT_TRUE(kvtest::LoadOverlay(
      cache, kvtest::OverlayIndexWriter().Entry(L"data\\a.bin", mods.Join(L"a.bin")).Bytes(),
      cache.Join(L"storage")));
  roots.Init();
  uint32_t handle = 0;
  EXPECT_EQ(kvtest::GuestOpen("D:\\data\\a.bin", kWrite, 1, 0, &handle), kStatusAccessDenied);
  EXPECT_EQ(kvtest::StatusBlockStatus(), kStatusAccessDenied);
  ASSERT_EQ(kvtest::GuestOpen("D:\\data\\a.bin", kRead, 1, 0, &handle), kStatusSuccess);
  // Asks for 64 bytes from offset 0, more than the 11 in the file. The information word must hold
  // the count actually read, and it sets the length of the string compared, so a wrong count fails
  // too.
  EXPECT_EQ(kvtest::GuestRead(handle, kvtest::kGuestBuffer, 64, 0), kStatusSuccess);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(guest_HostAddress(kvtest::kGuestBuffer)),
                        kvtest::StatusBlockInformation()),
            "replacement");
  EXPECT_EQ(NtClose(handle), kStatusSuccess);
  EXPECT_EQ(kvtest::HostFileText(mods.Join(L"a.bin")), "replacement");
}

// Order matters in the table: the second gone.bin row expects name-not-found because the first row
// removed the file. A folder that still has contents also answers name-not-found, and its contents
// must survive.
TEST_F(FileOpenTest, DeleteRemovesFilesAndEmptyFolders) {
  ASSERT_TRUE(roots.save.WriteFile(L"UserData\\gone.bin", "x"));
  ASSERT_TRUE(roots.save.WriteFile(L"UserData\\full\\keep.bin", "x"));
  ASSERT_TRUE(CreateDirectoryW(roots.save.Join(L"UserData\\empty").c_str(), nullptr));
  struct Case {
    const char* name;
    uint32_t status;
  };
  const Case cases[] = {
      {"U:\\gone.bin", kStatusSuccess},
      {"U:\\gone.bin", kStatusNameNotFound},
      {"U:\\empty", kStatusSuccess},
      {"U:\\full", kStatusNameNotFound},
      {"U:\\..\\outside", kStatusPathNotFound},
      {"X:\\unknown", kStatusPathNotFound},
      // A row's own folder is a root, even when it is empty.
      {"U:\\", kStatusAccessDenied},
      {"\\Device\\Harddisk0\\Partition1\\", kStatusAccessDenied},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Delete(c.name), c.status) << c.name;
  }
  // The root rows must be refused before anything is removed, so UserData itself has to be there
  // still.
  EXPECT_TRUE(kvtest::HostExists(roots.save.Join(L"UserData")));
  EXPECT_FALSE(kvtest::HostExists(roots.save.Join(L"UserData\\gone.bin")));
  EXPECT_TRUE(kvtest::HostExists(roots.save.Join(L"UserData\\full\\keep.bin")));
  // A zero address for the object attributes is answered with a status, just like a path that
  // leads nowhere.
  EXPECT_EQ(kvtest::CallFileBridge(195, {0}), kStatusPathNotFound);
}

TEST_F(FileOpenTest, NamesMissingOrTooLongAreRefused) {
  uint32_t handle = 0;
  // Three prefix characters plus 1021 make a name of 1024. Disposition 3 would create a missing
  // file, so the refusal is due to the length and not to absence.
  EXPECT_EQ(kvtest::GuestOpen("U:\\" + std::string(1021, 'n'), kRead, 3, 0, &handle),
            kStatusPathNotFound);
  // The pointer to the name is the second word of the object attributes, at offset 4. Clearing it
  // leaves a readable block that names nothing.
  guest_WriteU32(kvtest::kGuestObjectAttributes + 4, 0);  // no name string
  EXPECT_EQ(kvtest::CallFileBridge(
                190, {kvtest::kGuestHandleVariable, kRead, kvtest::kGuestObjectAttributes,
                      kvtest::kGuestStatusBlock, 0, 0, 7, 1, 0}),
            kStatusPathNotFound);
  EXPECT_EQ(kvtest::StatusBlockStatus(), kStatusPathNotFound);
  void* host = nullptr;
  // Without a place for the handle the answer is invalid-parameter, although the attributes are
  // null too: the handle pointer decides first. With a handle pointer present, the call below gets
  // as far as the missing name.
  EXPECT_EQ(NtCreateFile(nullptr, kRead, nullptr, nullptr, nullptr, 0, 7, 1, 0),
            kStatusInvalidParameter);
  XboxObjectAttributes none{nullptr, nullptr, 0};
  EXPECT_EQ(NtCreateFile(&host, kRead, &none, nullptr, nullptr, 0, 7, 1, 0), kStatusPathNotFound);
}

TEST_F(FileOpenTest, FoldersAreCreatedAndOpenedForListing) {
  uint32_t handle = 0;
  // Only the last part of a path is created. The parent U:\saves does not exist yet, so nothing is
  // made and the next line can still create it.
  ASSERT_EQ(kvtest::GuestOpen("U:\\saves\\slot1", kRead, 2, 1, &handle), kStatusPathNotFound);
  ASSERT_EQ(kvtest::GuestOpen("U:\\saves", kRead, 2, 1, &handle), kStatusSuccess);
  EXPECT_TRUE(GetFileAttributesW(roots.save.Join(L"UserData\\saves").c_str()) &
              FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(NtClose(handle), kStatusSuccess);
  // The plain open (six arguments) opens existing entries only.
  const uint32_t attributes = kvtest::PlaceGuestName("U:\\saves");
  // Ordinal 202 has no allocation size, file attributes or disposition; sharing 7 and option 1
  // (folder) follow the status block. Information 1 therefore means opened.
  EXPECT_EQ(kvtest::CallFileBridge(202, {kvtest::kGuestHandleVariable, kRead, attributes,
                                         kvtest::kGuestStatusBlock, 7, 1}),
            kStatusSuccess);
  EXPECT_EQ(kvtest::StatusBlockInformation(), 1u);
  EXPECT_EQ(NtClose(guest_ReadU32(kvtest::kGuestHandleVariable)), kStatusSuccess);
}

TEST_F(FileOpenTest, CloseEndsTheHandleAndTellsTheCloseObserver) {
  xbox_SetSaveFileCallbacks(nullptr, &RecordClose);
  uint32_t handle = 0;
  // Option 8 is no intermediate buffering, which gives the new file its read cache entry.
  ASSERT_EQ(kvtest::GuestOpen("U:\\c.bin", kWrite, 2, 8, &handle), kStatusSuccess);
  // Fetched while the handle is live, because after NtClose the table no longer leads to the host
  // object.
  void* host = xbox_HandleGet(handle);
  EXPECT_TRUE(xbox_ReadCacheFind(host));  // opened without intermediate buffering
  EXPECT_EQ(NtClose(handle), kStatusSuccess);
  // The cache is looked up by host object, and Windows may give the same handle value to a later
  // file, so the entry must go with the close.
  EXPECT_FALSE(xbox_ReadCacheFind(host));
  EXPECT_EQ(kvtest::HostClosedObjects(), std::vector<void*>{host});
  EXPECT_EQ(closedByObserver, std::vector<void*>{host});

  // A failed host close is reported and the observer hears nothing.
  ASSERT_EQ(kvtest::GuestOpen("U:\\c.bin", kRead, 1, 0, &handle), kStatusSuccess);
  kvtest::SetHostCloseStatus(kStatusInvalidHandle);
  EXPECT_EQ(NtClose(handle), kStatusInvalidHandle);
  // The one entry is still that of the first, successful close.
  EXPECT_EQ(closedByObserver.size(), 1u);
  EXPECT_EQ(xbox_HostClose(nullptr), kStatusInvalidHandle);
  EXPECT_EQ(xbox_HostClose(INVALID_HANDLE_VALUE), kStatusInvalidHandle);
}

TEST_F(FileOpenTest, SymbolicLinkTargetIsTheDisc) {
  constexpr uint32_t kString = 0x42000;
  constexpr uint32_t kText = 0x42100;
  constexpr uint32_t kLength = 0x42200;
  struct Case {
    uint16_t maximumLength;
    bool copied;
  };
  // The target \Device\CdRom0 has 14 characters and a closing null, so 15 is the smallest maximum
  // length that receives it. At 14 the null would not fit and nothing is copied, not even a
  // shortened text.
  const Case cases[] = {{15, true}, {64, true}, {14, false}, {0, false}};
  for (const Case& c : cases) {
    std::memset(guest_HostAddress(kText), 'z', 32);
    // A counted string keeps its length in the low 16 bits and its maximum length in the high 16,
    // so a maximum of 15 gives 0x000F0003. The preset length 3 shows whether the bridge updated it
    // to 14.
    guest_WriteU32(kString, 3u | (uint32_t{c.maximumLength} << 16));
    guest_WriteU32(kString + 4, kText);
    guest_WriteU32(kLength, 0);
    // The status is success and the needed length is reported as 14 even when the buffer is too
    // small, so a caller has to compare the lengths itself.
    EXPECT_EQ(kvtest::CallFileBridge(215, {kSymbolicLinkHandle, kString, kLength}), 0u);
    EXPECT_EQ(guest_ReadU32(kLength), 14u);
    // Fifteen characters take in the closing null; the fill of z before the call makes a missing
    // one visible.
    const std::string text(reinterpret_cast<const char*>(guest_HostAddress(kText)), 15);
    if (c.copied) {
      EXPECT_EQ(text, std::string("\\Device\\CdRom0\0", 15)) << c.maximumLength;
      EXPECT_EQ(guest_ReadU32(kString) & 0xFFFF, 14u);
    } else {
      EXPECT_EQ(text, std::string(15, 'z')) << c.maximumLength;
    }
  }
  // Both output addresses may be zero; the call still succeeds.
  EXPECT_EQ(kvtest::CallFileBridge(215, {kSymbolicLinkHandle, 0, 0}), 0u);
}

// Runs in a process of its own because the dump case ends the process, and because the parent
// reads the trace from its standard error. No trace.bin is written, so each open also logs its
// failure.
KV_CHILD_CASE(FileOpenTraceChild) {
  kvtest::GuestMemory memory;
  kvtest::GuestRoots roots;
  uint32_t handle = 0;
  for (int i = 0; i < 3; ++i) kvtest::GuestOpen("D:\\trace.bin", kRead, 1, 0x40, &handle);
  return 0;
}

TEST(FileOpenOutput, OpensAreTracedAndTheDumpEndsWithCode90) {
  const kvtest::ChildResult plain = kvtest::RunChild("FileOpenTraceChild");
  ASSERT_TRUE(plain.started);
  EXPECT_EQ(plain.exitCode, 0u);
  const std::string err = kvtest::WithoutCarriageReturns(plain.standardError);
  EXPECT_NE(err.find("  [FILE] #1 oa=00040810 root=00000000 ansi=00040800 path=D:\\trace.bin "
                     "disp=1 opts=00000040\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("  [FILE] #3 "), std::string::npos);
  EXPECT_NE(err.find("  [FILE] NtCreateFile failed: xbox=D:\\trace.bin host="), std::string::npos);

  // The dump count may be given in hexadecimal. At 0x2 the child stops during its second open,
  // which is why open #3 must be absent from the output and the exit code is 90 instead of 0.
  const kvtest::ChildResult dump =
      kvtest::RunChild("FileOpenTraceChild", {{"KESTRION_TRACE_FILE_OPEN_DUMP_AT", "0x2"}});
  ASSERT_TRUE(dump.started);
  EXPECT_EQ(dump.exitCode, 90u);
  const std::string dumped = kvtest::WithoutCarriageReturns(dump.standardError);
  EXPECT_NE(dumped.find("[FILE-OPEN-TRACE] requesting translated-function dump at open #2 "
                        "path=D:\\trace.bin esp="),
            std::string::npos)
      << dumped;
  EXPECT_NE(dumped.find("[FILE-OPEN-TRACE-STATE] current="), std::string::npos);
  EXPECT_EQ(dumped.find("  [FILE] #3 "), std::string::npos);
}

}  // namespace

namespace {

// A guest name that tries to end its log line and start a forged one.
constexpr char kForgingName[] = "U:\\a\n[00:00:00.000] ERROR [FILE  ] forged\r\x01.bin";

// Sends names with control characters through two separate log paths: the open with its trace, and
// the path translation called directly with a drive it does not know.
KV_CHILD_CASE(ForgedLogLineChild) {
  kvtest::GuestMemory memory;
  kvtest::GuestRoots roots;
  uint32_t handle = 0;
  kvtest::GuestOpen(kForgingName, kRead, 1, 0, &handle);  // the open trace and its failure
  wchar_t host[kHostPathCapacity];
  xbox_TranslatePath("Q:\\b\n[00:00:00.000] ERROR [PATH  ] forged", host, kHostPathCapacity);
  return 0;
}

TEST(FileOpenOutput, GuestNamesCannotForgeLogLines) {
  const kvtest::ChildResult r = kvtest::RunChild("ForgedLogLineChild");
  ASSERT_EQ(r.exitCode, 0u) << r.standardError;
  for (const std::string& line : kvtest::Lines(r.standardError)) {
    // With a start position of 0, rfind matches only at the beginning of a line. The bracketed
    // time may therefore appear inside a line, as long as it never starts one.
    EXPECT_NE(line.rfind("[00:00:00.000]", 0), 0u) << "a forged line: " << line;
    EXPECT_EQ(line.find('\r'), std::string::npos) << line;
    EXPECT_EQ(line.find('\x01'), std::string::npos) << line;
  }
  const std::string err = kvtest::WithoutCarriageReturns(r.standardError);
  // Control characters are printed as \x and two upper-case hex digits, so a newline becomes \x0A
  // and a carriage return \x0D. The whole name stays readable on a single line.
  EXPECT_NE(err.find("path=U:\\a\\x0A[00:00:00.000] ERROR [FILE  ] forged\\x0D\\x01.bin disp=1"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("ERROR [PATH  ] Refused Xbox path: U:\\a\\x0A[00:00:00.000] ERROR [FILE  ] "
                     "forged\\x0D\\x01.bin\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("Unrecognized Xbox path: Q:\\b\\x0A[00:00:00.000] ERROR [PATH  ] forged\n"),
            std::string::npos)
      << err;
}

}  // namespace

// Guest paths: the prefix table onto the game and save roots, partition0.bin, refusals of
// paths that match no row or would leave their root, and the empty cache-partition test.
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/core/core.h"
#include "runtime/kernel/kernel.h"
#include "tests/bench/testbench.h"
#include "tests/fixtures/guest_memory.h"
#include "tests/kernel/file_fixture.h"
#include "tests/kernel/kernel_fixture.h"

namespace {

// kNone is the expectation of a refusal: Expected turns it into the same marker that Translate
// returns, so both sides can be compared as plain strings.
enum class Root { kGame, kSave, kNone };

// The buffer starts out non-empty so that a refusal can be told from a refusal that also empties
// the output. A false return with an empty buffer gives "<refused>"; a false return that leaves
// old text gives the second marker, which no test expects. Neither marker can be mistaken for a
// host path, as '<' is not allowed in Windows file names.
std::wstring Translate(const std::string& path) {
  wchar_t host[kHostPathCapacity] = L"unchanged";
  if (!xbox_TranslatePath(path.c_str(), host, kHostPathCapacity)) {
    return host[0] == L'\0' ? L"<refused>" : L"<refused, not emptied>";
  }
  return host;
}

// GoogleTest builds a new fixture object for each test, and the members are built in the order
// memory, then roots, before SetUp runs.
class GuestPathTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no test touches guest memory that is
  // not ready.
  void SetUp() override {
    ASSERT_TRUE(memory.Ready());
    kvtest::ResetKernelBridge();
  }
  // The separator is added even when rest is empty. "\Device\CdRom0" is therefore expected as the
  // game root followed by one backslash, the same result as for "D:\".
  std::wstring Expected(Root root, const std::wstring& rest) const {
    if (root == Root::kNone) return L"<refused>";
    return (root == Root::kGame ? roots.game.Path() : roots.save.Path()) + L"\\" + rest;
  }
  kvtest::GuestMemory memory;
  kvtest::GuestRoots roots;
};

TEST_F(GuestPathTest, PrefixRowsMapOntoTheirRoots) {
  struct Case {
    const char* xbox;
    Root root;
    const wchar_t* rest;
  };
  // Prefixes match in either case, but what follows keeps its own: "\device\cdrom0\DATA\X.BIN"
  // ends in "DATA\X.BIN". Forward slashes come out as backslashes, and a trailing separator
  // survives, as in "Partition5\" to "Cache\Z\". Z: is the Cache folder itself, while partitions 3
  // and 5 are folders inside it.
  const Case cases[] = {
      {"d:\\data\\x.bin", Root::kGame, L"data\\x.bin"},
      {"\\Device\\CdRom0\\data\\x.bin", Root::kGame, L"data\\x.bin"},
      {"\\device\\cdrom0\\DATA\\X.BIN", Root::kGame, L"DATA\\X.BIN"},
      {"\\Device\\CdRom0", Root::kGame, L""},
      {"D:\\", Root::kGame, L""},
      {"Y:\\font.xpr", Root::kGame, L"font.xpr"},
      {"\\??\\D:\\media\\a.wmv", Root::kGame, L"media\\a.wmv"},
      {"U:\\abc", Root::kSave, L"UserData\\abc"},
      {"T:/a/b", Root::kSave, L"TitleData\\a\\b"},
      {"\\??\\T:\\x", Root::kSave, L"TitleData\\x"},
      {"Z:\\f", Root::kSave, L"Cache\\f"},
      {"\\Device\\Harddisk0\\Partition1\\p", Root::kSave, L"p"},
      {"\\Device\\Harddisk0\\Partition2\\q", Root::kSave, L"System\\Partition2\\q"},
      {"\\Device\\Harddisk0\\Partition3\\r", Root::kSave, L"Cache\\X\\r"},
      {"\\Device\\Harddisk0\\Partition5\\", Root::kSave, L"Cache\\Z\\"},
      {"U:\\a\\b\\", Root::kSave, L"UserData\\a\\b\\"},
      {"\\DEVICE\\HARDDISK0\\PARTITION0", Root::kSave, L"System\\partition0.bin"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Translate(c.xbox), Expected(c.root, c.rest)) << c.xbox;
  }
  // Folders of the rows are created on use.
  EXPECT_TRUE(kvtest::HostExists(roots.save.Join(L"UserData")));
  // Translating "Partition2\q" is enough to create the row's folder; nothing in this test opens a
  // file.
  EXPECT_TRUE(kvtest::HostExists(roots.save.Join(L"System\\Partition2")));
  // The game root is treated differently: several paths under "data" were translated, yet the
  // folder must not appear.
  EXPECT_FALSE(kvtest::HostExists(roots.game.Join(L"data")));
}

TEST_F(GuestPathTest, PathsOutsideTheTableOrTheirRootAreRefused) {
  // These fall into three groups: names that match no row, names that climb above their root, and
  // components that the host would read as something else. "D:\a\..\..\x" goes down one level and
  // up two, so it would end outside the game root.
  const char* const refused[] = {
      "\\Device\\Harddisk0\\Partition0\\x",  // no row matches
      "C:\\Windows\\win.ini",
      "E:\\x",
      "relative.txt",
      "",
      "D:\\..\\x",
      "D:\\a\\..\\..\\x",
      "D:/../x",     // '/' becomes '\' before the check
      "U:\\a\\\\b",  // empty component
      "D:\\\\x",     // empty first component
      "D:\\a:b",     // stream or drive
      "U:\\con",     // device names, with or without an extension
      "U:\\dir\\NUL.txt",
      "T:\\com1",
      "D:\\a\\.",
      "U:\\a.",     // trailing dot (trimmed by the host to another name)
      "U:\\a \\x",  // trailing space
      "U:\\x*",
  };
  for (const char* path : refused) {
    // Comparing with the marker checks two things at once: the call returned false and it left an
    // empty string in the buffer.
    EXPECT_EQ(Translate(path), L"<refused>") << path;
  }
  wchar_t host[4];
  // "D:\x" would otherwise translate, so in the next calls only the null buffer or the zero
  // capacity can be the reason for the refusal.
  EXPECT_FALSE(xbox_TranslatePath(nullptr, host, 4));
  EXPECT_FALSE(xbox_TranslatePath("D:\\x", nullptr, 4));
  EXPECT_FALSE(xbox_TranslatePath("D:\\x", host, 0));
  // The result would start with the full path of the game root, and four elements hold just three
  // characters and the terminator.
  EXPECT_FALSE(xbox_TranslatePath("D:\\long-name", host, 4));  // does not fit
}

// The test writes no partition file before looking, so the file must already come from setting the
// roots or from asking for its path. Its fresh size is exactly 2560 bytes; the "at least" in the
// name is covered by the longer file below.
TEST_F(GuestPathTest, PartitionZeroIsAHiddenFileOfAtLeast2560Bytes) {
  const std::wstring path = roots.save.Join(L"System\\partition0.bin");
  EXPECT_EQ(std::wstring(xbox_PartitionZeroPath()), path);
  WIN32_FILE_ATTRIBUTE_DATA data;
  ASSERT_TRUE(GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data));
  EXPECT_EQ(data.nFileSizeLow, 2560u);
  EXPECT_TRUE(data.dwFileAttributes & FILE_ATTRIBUTE_HIDDEN);
  // A longer partition file keeps its size and bytes when the roots are set again.
  const std::string bigger(4096, 'p');
  ASSERT_TRUE(roots.save.WriteFile(L"System\\partition0.bin", bigger));
  // Setting the roots a second time meets the 4096-byte file. Comparing the whole text afterwards
  // catches truncation to 2560 bytes as well as a rewrite at the same length.
  roots.Init();
  EXPECT_EQ(kvtest::HostFileText(path), bigger);
}

TEST_F(GuestPathTest, DirectoryLinksBelowARootAreNotFollowed) {
  kvtest::TempFolder outside;
  ASSERT_TRUE(outside.WriteFile(L"secret.txt", "outside"));
  // This has to come before any U: path is translated: translation creates UserData, and
  // CreateDirectoryW fails on a folder that exists. The link below needs the folder as its parent.
  ASSERT_TRUE(CreateDirectoryW(roots.save.Join(L"UserData").c_str(), nullptr));
  // One link sits directly in the game root and the other one level down in the save root. If
  // either cannot be made, the test is skipped rather than failed.
  if (!kvtest::MakeDirectoryLink(roots.game.Join(L"escape"), outside.Path()) ||
      !kvtest::MakeDirectoryLink(roots.save.Join(L"UserData\\escape"), outside.Path())) {
    GTEST_SKIP() << "directory links are not available";
  }
  // The link is tried as a middle component, as the last component, and as the parent of a file
  // that does not exist yet, so the refusal cannot depend on the target file being there.
  EXPECT_EQ(Translate("D:\\escape\\secret.txt"), L"<refused>");
  EXPECT_EQ(Translate("D:\\escape"), L"<refused>");
  EXPECT_EQ(Translate("U:\\escape\\new.txt"), L"<refused>");

  uint32_t handle = 0;
  EXPECT_EQ(kvtest::GuestOpen("D:\\escape\\secret.txt", 0x80000000, 1, 0, &handle),
            kStatusPathNotFound);
  EXPECT_EQ(kvtest::GuestOpen("U:\\escape\\new.txt", 0x40000000, 2, 0, &handle),
            kStatusPathNotFound);
  // The status block must carry the same refusal as the return value; it is read after the last
  // open, that of new.txt.
  EXPECT_EQ(kvtest::StatusBlockStatus(), kStatusPathNotFound);
  // Beyond the status, the outside folder itself is checked: no new file in it and the old one
  // unchanged.
  EXPECT_FALSE(kvtest::HostExists(outside.Join(L"new.txt")));
  EXPECT_EQ(kvtest::HostFileText(outside.Join(L"secret.txt")), "outside");
}

TEST_F(GuestPathTest, FileLinksBelowARootAreNotFollowed) {
  kvtest::TempFolder outside;
  ASSERT_TRUE(outside.WriteFile(L"secret.txt", "outside"));
  ASSERT_TRUE(outside.WriteFile(L"victim.txt", "keep"));
  ASSERT_TRUE(outside.WriteFile(L"gone.txt", "x"));
  // Created by hand because no U: path has been translated yet, and two of the links go into it.
  ASSERT_TRUE(CreateDirectoryW(roots.save.Join(L"UserData").c_str(), nullptr));
  // The third link is made while gone.txt still exists; the file is deleted only after all the
  // links are in place.
  if (!kvtest::MakeFileLink(roots.game.Join(L"flink.bin"), outside.Join(L"secret.txt")) ||
      !kvtest::MakeFileLink(roots.save.Join(L"UserData\\save.bin"), outside.Join(L"victim.txt")) ||
      !kvtest::MakeFileLink(roots.save.Join(L"UserData\\dangling.bin"),
                            outside.Join(L"gone.txt"))) {
    GTEST_SKIP() << "file links are not available";
  }
  // DeleteFileW removes the target by its own path, so the link entry in UserData stays behind and
  // points at nothing.
  ASSERT_TRUE(DeleteFileW(outside.Join(L"gone.txt").c_str()));  // the last link now dangles

  uint32_t handle = 0;
  EXPECT_EQ(kvtest::GuestOpen("D:\\flink.bin", 0x80000000, 1, 0, &handle), kStatusPathNotFound);
  // save.bin is opened with two different sets of access and disposition arguments, and both must
  // be refused. The later check for "keep" shows that the first did not overwrite the target
  // before failing.
  EXPECT_EQ(kvtest::GuestOpen("U:\\save.bin", 0x40000000, 5, 0, &handle), kStatusPathNotFound);
  EXPECT_EQ(kvtest::GuestOpen("U:\\save.bin", 0x80000000, 1, 0, &handle), kStatusPathNotFound);
  // Creating through a dangling link would make the file outside: refused, nothing left there.
  EXPECT_EQ(kvtest::GuestOpen("U:\\dangling.bin", 0x40000000, 5, 0, &handle), kStatusPathNotFound);
  EXPECT_EQ(kvtest::StatusBlockStatus(), kStatusPathNotFound);
  EXPECT_EQ(kvtest::HostFileText(outside.Join(L"victim.txt")), "keep");
  EXPECT_EQ(kvtest::HostFileText(outside.Join(L"secret.txt")), "outside");
  // gone.txt must not reappear, which is what creating through the dangling link would have
  // caused.
  EXPECT_FALSE(kvtest::HostExists(outside.Join(L"gone.txt")));
  // Plain files of both roots still open.
  ASSERT_TRUE(roots.game.WriteFile(L"plain.bin", "p"));
  EXPECT_EQ(kvtest::GuestOpen("D:\\plain.bin", 0x80000000, 1, 0, &handle), kStatusSuccess);
  EXPECT_EQ(NtClose(handle), kStatusSuccess);
  // These are the arguments that were refused for dangling.bin. Here they succeed on a name that
  // does not exist yet, so the earlier refusal came from the link and not from the arguments.
  EXPECT_EQ(kvtest::GuestOpen("U:\\fresh.bin", 0x40000000, 5, 0, &handle), kStatusSuccess);
  EXPECT_EQ(NtClose(handle), kStatusSuccess);
}

// A delete goes through the entry's own handle: a file link, out of the root or onto another
// save of the same root, is refused as an open of it is, and neither the link's target nor
// anything else is removed.
TEST_F(GuestPathTest, DeleteRefusesFileLinksAndKeepsTheirTargets) {
  kvtest::TempFolder outside;
  ASSERT_TRUE(outside.WriteFile(L"victim.txt", "keep"));
  ASSERT_TRUE(roots.save.WriteFile(L"UserData\\other.sav", "another save"));
  ASSERT_TRUE(roots.save.WriteFile(L"UserData\\plain.sav", "p"));
  if (!kvtest::MakeFileLink(roots.save.Join(L"UserData\\out.sav"), outside.Join(L"victim.txt")) ||
      !kvtest::MakeFileLink(roots.save.Join(L"UserData\\alias.sav"),
                            roots.save.Join(L"UserData\\other.sav"))) {
    GTEST_SKIP() << "file links are not available";
  }
  const auto remove = [](const char* name) {
    return kvtest::CallFileBridge(195, {kvtest::PlaceGuestName(name)});
  };
  // The rows run in order on the same folder. "ALIAS.SAV" comes before "alias.sav", so the second
  // refusal also shows that the first attempt left the link in place. "PLAIN.sav" differs from the
  // stored name only in case and must still delete plain.sav.
  const struct {
    const char* name;
    uint32_t status;
  } cases[] = {
      {"U:\\out.sav", kStatusPathNotFound},
      {"U:\\ALIAS.SAV", kStatusPathNotFound},
      {"U:\\alias.sav", kStatusPathNotFound},
      {"U:\\PLAIN.sav", kStatusSuccess},  // the folder's case of a plain file is no link
  };
  for (const auto& c : cases) EXPECT_EQ(remove(c.name), c.status) << c.name;
  EXPECT_EQ(kvtest::HostFileText(outside.Join(L"victim.txt")), "keep");
  EXPECT_EQ(kvtest::HostFileText(roots.save.Join(L"UserData\\other.sav")), "another save");
  // The links themselves must survive too, not only the files they point at.
  EXPECT_TRUE(kvtest::HostExists(roots.save.Join(L"UserData\\out.sav")));
  EXPECT_TRUE(kvtest::HostExists(roots.save.Join(L"UserData\\alias.sav")));
  EXPECT_FALSE(kvtest::HostExists(roots.save.Join(L"UserData\\plain.sav")));
  uint32_t handle = 0;
  // Opening and deleting the same link must give the same status. Both are refused and change
  // nothing, so it does not matter which argument is evaluated first.
  EXPECT_EQ(kvtest::GuestOpen("U:\\out.sav", 0x80000000, 1, 0, &handle), remove("U:\\out.sav"));
}

// Queries by name and listings follow the rule of opens: a file link that leads out of its
// root is neither described nor listed.
TEST_F(GuestPathTest, FileLinksOutsideARootAreNeitherDescribedNorListed) {
  kvtest::TempFolder outside;
  // The odd size of 7777 bytes serves as a fingerprint: if it turns up in a listing record, the
  // link's target was described.
  ASSERT_TRUE(outside.WriteFile(L"secret.txt", std::string(7777, 's')));
  ASSERT_TRUE(roots.save.WriteFile(L"UserData\\list\\plain.sav", "p"));
  ASSERT_TRUE(roots.game.WriteFile(L"data\\plain.bin", "g"));
  if (!kvtest::MakeFileLink(roots.save.Join(L"UserData\\list\\link.sav"),
                            outside.Join(L"secret.txt")) ||
      !kvtest::MakeFileLink(roots.game.Join(L"data\\link.bin"), outside.Join(L"secret.txt"))) {
    GTEST_SKIP() << "file links are not available";
  }
  constexpr uint32_t kRecord = 0x45000;
  const struct {
    const char* name;
    uint32_t status;
  } queries[] = {{"U:\\list\\link.sav", kStatusPathNotFound},
                 {"D:\\data\\link.bin", kStatusPathNotFound},
                 {"U:\\list\\plain.sav", kStatusSuccess},
                 {"D:\\data\\plain.bin", kStatusSuccess}};
  for (const auto& q : queries) {
    // The record area is refilled before every query, so bytes left by an earlier successful one
    // cannot hide a write. After a refusal, byte 40 must still be 0xEE.
    std::memset(guest_HostAddress(kRecord), 0xEE, 56);
    EXPECT_EQ(kvtest::CallFileBridge(210, {kvtest::PlaceGuestName(q.name), kRecord}), q.status)
        << q.name;
    if (q.status != kStatusSuccess) {
      EXPECT_EQ(guest_HostAddress(kRecord)[40], 0xEE) << q.name;
    }
  }

  for (const char* folder : {"U:\\list", "D:\\data"}) {
    uint32_t handle = 0;
    ASSERT_EQ(kvtest::GuestOpen(folder, 0x80000000, 1, 1, &handle), kStatusSuccess);
    std::vector<std::string> names;
    // Only the first call passes restart as 1; later calls pass 0 to continue the same listing.
    // The loop ends at the first status other than success, which must be the one for no more
    // files.
    for (uint32_t restart = 1;; restart = 0) {
      const uint32_t status = kvtest::CallFileBridge(
          207, {handle, 0, 0, 0, kvtest::kGuestStatusBlock, kRecord, 512, 1, 0, restart});
      if (status != kStatusSuccess) {
        EXPECT_EQ(status, kStatusNoMoreFiles);
        break;
      }
      XboxDirectoryRecord record;
      std::memcpy(&record, guest_HostAddress(kRecord), sizeof(record));
      // The name is read from 64 bytes past the record start, with its length taken from the
      // record, so no terminator is relied on.
      names.emplace_back(reinterpret_cast<const char*>(guest_HostAddress(kRecord + 64)),
                         record.nameLength);
      EXPECT_NE(record.endOfFile, 7777u) << names.back();
    }
    EXPECT_EQ(std::count(names.begin(), names.end(), "link.sav"), 0) << folder;
    EXPECT_EQ(std::count(names.begin(), names.end(), "link.bin"), 0) << folder;
    // The exact count also catches a link listed under some other name, or a plain file that was
    // dropped along with it.
    EXPECT_EQ(names.size(), 3u) << folder;  // ".", ".." and the plain file
    EXPECT_EQ(NtClose(handle), kStatusSuccess);
  }
}

TEST_F(GuestPathTest, UnrecognizedPathsTouchNoHostFile) {
  kvtest::TempFolder working;
  wchar_t previous[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, previous);
  // A relative name handed on to the host would resolve against the current directory. Pointing
  // that at an empty temporary folder makes such a file easy to detect.
  ASSERT_TRUE(SetCurrentDirectoryW(working.Path().c_str()));
  uint32_t handle = 0;
  const uint32_t status = kvtest::GuestOpen("newfile.bin", 0x40000000, 2, 0, &handle);
  // Results are gathered first and checked only after the directory is restored. The restore also
  // has to precede the destruction of working, since Windows does not remove a folder that is a
  // process's current directory.
  const bool created = kvtest::HostExists(working.Join(L"newfile.bin"));
  SetCurrentDirectoryW(previous);
  EXPECT_EQ(status, kStatusPathNotFound);
  EXPECT_EQ(kvtest::StatusBlockStatus(), kStatusPathNotFound);
  EXPECT_EQ(handle, 0u);
  EXPECT_FALSE(created);
}

TEST_F(GuestPathTest, EmptyCachePartitionNeedsAPlainEmptyFolder) {
  // Puts one file in the folder of partition 3, so that row fails for its content and not for its
  // name.
  ASSERT_TRUE(roots.save.WriteFile(L"Cache\\X\\used.bin", "x"));
  struct Case {
    const char* path;
    bool empty;
  };
  // A cache partition is accepted in either case and with or without the trailing backslash, but
  // not with a component after it. Z: is refused although it leads to the Cache folder.
  const Case cases[] = {
      {"\\Device\\Harddisk0\\Partition4", true},  // fresh: created and empty
      {"\\device\\harddisk0\\partition5\\", true},
      {"\\Device\\Harddisk0\\Partition3\\", false},  // holds a file
      {"\\Device\\Harddisk0\\Partition1\\", false},  // not a cache partition
      {"\\Device\\Harddisk0\\Partition4\\x", false},
      {"Z:\\", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(xbox_IsEmptyCachePartition(c.path), c.empty) << c.path;
  }
  // Cache\Y was created by the query for partition 4, as nothing else in this test makes it.
  EXPECT_TRUE(kvtest::HostExists(roots.save.Join(L"Cache\\Y")));
  EXPECT_FALSE(xbox_IsEmptyCachePartition(nullptr));
}

TEST_F(GuestPathTest, CachePartitionThatIsALinkIsNotEmpty) {
  kvtest::TempFolder outside;
  // The Cache folder may or may not exist at this point, so both outcomes are accepted; only
  // another error stops the test.
  ASSERT_TRUE(CreateDirectoryW(roots.save.Join(L"Cache").c_str(), nullptr) ||
              GetLastError() == ERROR_ALREADY_EXISTS);
  // The link must be made before partition 4 is queried, because a query creates Cache\Y as a
  // plain folder and would take the name. Its target is empty, so looking at the content alone
  // would answer true; the link is what makes the answer false.
  if (!kvtest::MakeDirectoryLink(roots.save.Join(L"Cache\\Y"), outside.Path())) {
    GTEST_SKIP() << "directory links are not available";
  }
  EXPECT_FALSE(xbox_IsEmptyCachePartition("\\Device\\Harddisk0\\Partition4\\"));
}

}  // namespace

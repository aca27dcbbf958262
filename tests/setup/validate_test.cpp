// Validation of game folders against the release constants, the installer's folder operations,
// the digest routine and the extractor's command-line quoting and progress arithmetic.
#include <windows.h>
#include <shellapi.h>
#include <bcrypt.h>

#include <cstdio>

#include <gtest/gtest.h>

#include <functional>

#include "kv_release_constants.h"
#include "setup/setup.h"
#include "tests/runtime/runtime_fixture.h"
#include "tests/setup/modlib/modlib_fixtures.h"
#include "tests/setup/setup_fixture.h"

namespace kvtest {
namespace {

// Checks the setup code in-process, with real files in temporary folders. The validation tests
// damage fresh copies of the fixture game tree and compare the exact message the validator
// returns; they also cover the install marker, the digest routine and the inventory count. The
// folder tests drive creation, deletion and byte counting against links, files in the way and very
// deep trees, and the last two tests cover argument quoting and progress arithmetic. Hashing and
// counting both read the process-wide g_setupState, so a test that requests a cancel must set the
// state back to idle before it ends.
std::wstring Message(const std::wstring& folder, bool quick, bool* passed) {
  // The filler text makes a validator that leaves the buffer alone visible: a passing check has to
  // write an empty string over it, or the comparison with L"" fails.
  wchar_t message[kSetupMessageCapacity] = L"untouched";
  *passed = setup_ValidateGameFiles(folder.c_str(), quick, message, kSetupMessageCapacity);
  return message;
}

// Replaces the content of an existing file, because CREATE_ALWAYS truncates it. Empty input gives
// a file of zero bytes and still succeeds, which the damage table and the marker test use. A
// missing parent folder makes it return false.
bool WriteBytes(const std::wstring& path, const std::string& bytes) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const bool ok =
      WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
      written == bytes.size();
  CloseHandle(file);
  return ok;
}

// Reference digest for inputs without a published value: the whole string goes to the platform in
// a single BCryptHashData call, so piecewise reading cannot affect it. If the provider or the hash
// object cannot be created, the digest stays all zeros and the comparison fails. Returns 64
// lower-case hex digits.
std::string OnePieceSha256(const std::string& bytes) {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  uint8_t digest[32] = {};
  if (BCRYPT_SUCCESS(
          BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
    if (BCRYPT_SUCCESS(BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0))) {
      BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())),
                     static_cast<ULONG>(bytes.size()), 0);
      BCryptFinishHash(hash, digest, 32, 0);
      BCryptDestroyHash(hash);
    }
    BCryptCloseAlgorithmProvider(algorithm, 0);
  }
  char hex[65];
  for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  return hex;
}

// One row of the damage table. The change is applied to a fresh copy of the fixture and returns
// whether it could be made, so a damage that failed to happen stops the test and is not taken for
// a validator result.
struct ValidationCase {
  const char* name;
  std::function<bool(const std::wstring& game, TempFolder& root)> change;
  const wchar_t* fullMessage;  // empty: passes
};

TEST(Validation, FullCheckOfAFixtureCopyTableOfDamages) {
  // The rows keep raw pointers into these two strings, so both must outlive the table and the loop
  // over it.
  const std::wstring inventory = L"The installed game-file inventory is incomplete or damaged.";
  const std::wstring digest = L"default.xbe is not the supported retail Kestrion release.";
  const ValidationCase cases[] = {
      {"as written", [](const std::wstring&, TempFolder&) { return true; }, L""},
      {"marker and kernel logs in any case are not inventory",
       [](const std::wstring& game, TempFolder&) {
         // These three files are absent from the fixture, so counting even one of them would break
         // the file count. The pass shows that the marker and the logs are left out, the logs at
         // any depth and in any letter case.
         return setup_WriteInstallMarker(game.c_str()) &&
                WriteBytes(game + L"\\xbox_kernel.log", "log") &&
                WriteBytes(game + L"\\DATAxbox\\SOUND\\XBOX_Kernel.LOG", "log");
       },
       L""},
      {"missing required file",
       [](const std::wstring& game, TempFolder&) {
         return DeleteFileW((game + L"\\DATAxbox\\locked.dsk").c_str()) != 0;
       },
       L"A required game file is missing: DATAxbox\\locked.dsk"},
      {"empty required file",
       [](const std::wstring& game, TempFolder&) {
         // A zero-length file is reported with the same words as an absent one.
         return WriteBytes(game + L"\\DATAxbox\\MOVIES\\attract.xmv", "");
       },
       L"A required game file is missing: DATAxbox\\MOVIES\\attract.xmv"},
      {"required file is a folder",
       [](const std::wstring& game, TempFolder&) {
         return DeleteFileW((game + L"\\DATAxbox\\english.dsk").c_str()) &&
                CreateDirectoryW((game + L"\\DATAxbox\\english.dsk").c_str(), nullptr);
       },
       L"A required game file is missing: DATAxbox\\english.dsk"},
      {"missing required folder",
       [](const std::wstring& game, TempFolder&) {
         // RemoveDirectoryW removes only an empty folder, so the file inside has to go first. The
         // expected message names the folder, not the file that went with it.
         return DeleteFileW((game + L"\\DATAxbox\\NW\\world.txt").c_str()) &&
                RemoveDirectoryW((game + L"\\DATAxbox\\NW").c_str());
       },
       L"A required game directory is missing: DATAxbox\\NW"},
      {"one file too many",
       [](const std::wstring& game, TempFolder&) {
         // Nothing required is missing here, so only the totals can give the change away and the
         // general inventory message is expected.
         return WriteBytes(game + L"\\DATAxbox\\HUD\\extra.bin", "x");
       },
       inventory.c_str()},
      {"marker name in another case is inventory",
       [](const std::wstring& game, TempFolder&) {
         // Unlike the kernel logs, the marker is left out of the inventory only in its exact
         // spelling; this variant counts as one file too many.
         return WriteBytes(game + L"\\.KESTRION-ASHBOUND-INSTALL-V1", "x");
       },
       inventory.c_str()},
      {"one byte more in a file",
       [](const std::wstring& game, TempFolder&) {
         // The number of files stays the same and only the byte total moves, so this row fails if
         // the validator compares counts alone.
         return WriteBytes(game + L"\\DATAxbox\\HUD\\hud.txt", "fixture hud!");
       },
       inventory.c_str()},
      {"default.xbe with one byte changed",
       [](const std::wstring& game, TempFolder&) {
         // The edit keeps the size and the file count, so the inventory still matches and only the
         // digest can tell. Flipping the top bit changes the byte whatever its value, for example
         // 0x41 becomes 0xC1. The read moves the file position on by one, hence the second seek
         // before the write.
         HANDLE file = CreateFileW((game + L"\\default.xbe").c_str(), GENERIC_READ | GENERIC_WRITE,
                                   0, nullptr, OPEN_EXISTING, 0, nullptr);
         if (file == INVALID_HANDLE_VALUE) return false;
         unsigned char byte = 0;
         DWORD done = 0;
         SetFilePointer(file, 0x200, nullptr, FILE_BEGIN);
         bool ok = ReadFile(file, &byte, 1, &done, nullptr) && done == 1;
         byte ^= 0x80;
         SetFilePointer(file, 0x200, nullptr, FILE_BEGIN);
         ok = ok && WriteFile(file, &byte, 1, &done, nullptr) && done == 1;
         CloseHandle(file);
         return ok;
       },
       digest.c_str()},
  };
  for (const ValidationCase& row : cases) {
    SCOPED_TRACE(row.name);
    // A new folder for each row keeps the damages from adding up.
    TempFolder root;
    const std::wstring game = root.Join(L"game");
    ASSERT_TRUE(CopyTree(FixtureGamePath(), game));
    ASSERT_TRUE(row.change(game, root));
    bool passed = false;
    const std::wstring message = Message(game, false, &passed);
    EXPECT_EQ(Utf8(message), Utf8(row.fullMessage));
    // Success and an empty message must go together in every row.
    EXPECT_EQ(passed, message.empty());
  }
}

TEST(Validation, QuickCheckAsksOnlyForANonEmptyMarker) {
  TempFolder root;
  bool passed = true;
  EXPECT_EQ(Message(root.Join(L"absent"), true, &passed),
            L"Game files have not been installed yet.");
  EXPECT_FALSE(passed);
  EXPECT_EQ(Message(root.Join(L"absent"), false, &passed),
            L"Game files have not been installed yet.");
  // A plain file at the game path counts as no installation, the same as a path that does not
  // exist.
  ASSERT_TRUE(root.WriteFile(L"file", "x"));
  EXPECT_EQ(Message(root.Join(L"file"), true, &passed), L"Game files have not been installed yet.");

  const std::wstring game = root.Join(L"game");
  ASSERT_TRUE(CreateDirectoryW(game.c_str(), nullptr));
  const std::wstring marker = game + L"\\" + kSetupInstallMarkerName;
  const std::wstring incomplete = L"The previous installation did not complete.";
  // Once the folder exists the message changes. The marker then goes through four states: absent,
  // empty, a folder of that name, and a non-empty file. Only the last passes the quick check.
  EXPECT_EQ(Message(game, true, &passed), incomplete);
  ASSERT_TRUE(WriteBytes(marker, ""));
  EXPECT_EQ(Message(game, true, &passed), incomplete);
  ASSERT_TRUE(DeleteFileW(marker.c_str()) && CreateDirectoryW(marker.c_str(), nullptr));
  EXPECT_EQ(Message(game, true, &passed), incomplete);
  // The content is arbitrary and the game folder holds nothing else, so the quick check looks
  // neither at the marker's text nor at the game files.
  ASSERT_TRUE(RemoveDirectoryW(marker.c_str()) && WriteBytes(marker, "anything"));
  EXPECT_EQ(Message(game, true, &passed), L"");
  EXPECT_TRUE(passed);
  // A zero capacity writes nothing; a small one truncates.
  EXPECT_TRUE(setup_ValidateGameFiles(game.c_str(), true, nullptr, 0));
  // Capacity 5 leaves room for four characters and the terminator, so the message "Game files have
  // not..." is cut to "Game".
  wchar_t small[5] = L"xxxx";
  EXPECT_FALSE(setup_ValidateGameFiles(root.Join(L"absent").c_str(), true, small, 5));
  EXPECT_EQ(std::wstring(small), L"Game");
}

TEST(Validation, MarkerHoldsTheReleaseDigestInUpperCaseAndIsHidden) {
  TempFolder root;
  std::string digest = KV_RELEASE_XBE_SHA256;
  // The cast to unsigned char is needed because toupper has undefined behaviour for negative
  // values other than EOF.
  for (char& c : digest) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  // An older hidden marker is replaced.
  ASSERT_TRUE(root.WriteFile(kSetupInstallMarkerName, "old"));
  const std::wstring marker = root.Join(kSetupInstallMarkerName);
  // Windows refuses CREATE_ALWAYS on an existing hidden file unless the hidden attribute is passed
  // as well, so an overwrite that ignores the attribute would fail here.
  ASSERT_TRUE(SetFileAttributesW(marker.c_str(), FILE_ATTRIBUTE_HIDDEN));
  ASSERT_TRUE(setup_WriteInstallMarker(root.Path().c_str()));
  EXPECT_EQ(root.ReadFile(kSetupInstallMarkerName).value_or(""),
            "Kestrion Ashbound asset install v1\r\nretail_xbe_sha256=" + digest + "\r\n");
  EXPECT_TRUE(GetFileAttributesW(marker.c_str()) & FILE_ATTRIBUTE_HIDDEN);
  // Writing a marker must not create the game folder as a side effect; otherwise a failed install
  // could leave a folder behind.
  EXPECT_FALSE(setup_WriteInstallMarker(root.Join(L"absent").c_str()));
  EXPECT_FALSE(PathExists(root.Join(L"absent")));
}

TEST(Validation, Sha256OfFilesAndCancelRequests) {
  TempFolder root;
  const struct {
    std::string bytes;
    const char* hex;
  } vectors[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      // Two blocks and a piece: checked against a one-piece digest of the platform below.
      {std::string(2 * 1024 * 1024 + 3, 'a'), nullptr},
  };
  for (const auto& row : vectors) {
    // Each row overwrites the same file, so after the loop data.bin holds the last row's 2097155
    // bytes. The inventory check at the end of the test relies on that.
    ASSERT_TRUE(root.WriteFile(L"data.bin", row.bytes));
    uint8_t digest[32];
    ASSERT_TRUE(setup_Sha256File(root.Join(L"data.bin").c_str(), digest));
    char hex[65];
    for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    EXPECT_EQ(std::string(hex), row.hex != nullptr ? row.hex : OnePieceSha256(row.bytes));
  }
  uint8_t digest[32];
  EXPECT_FALSE(setup_Sha256File(root.Join(L"absent").c_str(), digest));
  EXPECT_FALSE(setup_Sha256File(root.Path().c_str(), digest));
  ZeroMemory(&g_setupState, sizeof g_setupState);
  // A pending cancel makes both the digest and the count return false, although the file and the
  // folder are readable.
  InterlockedExchange(&g_setupState.install_state, kInstallCancelRequested);
  EXPECT_FALSE(setup_Sha256File(root.Join(L"data.bin").c_str(), digest));
  uint64_t files = 0, bytes = 0;
  EXPECT_FALSE(setup_CountInventory(root.Path().c_str(), &files, &bytes));
  // The state is shared by the whole test process; left at cancel requested, it would make later
  // hashing and counting fail. The same count succeeding now also shows that the cancel was the
  // cause above.
  InterlockedExchange(&g_setupState.install_state, kInstallIdle);
  EXPECT_TRUE(setup_CountInventory(root.Path().c_str(), &files, &bytes));
  EXPECT_EQ(files, 1u);
  EXPECT_EQ(bytes, 2u * 1024 * 1024 + 3);
}

TEST(Validation, FixtureInventoryMatchesTheReleaseConstants) {
  uint64_t files = 0, bytes = 0;
  // The full check can pass on a fixture copy only while the fixture and the constants agree, so a
  // change to the fixture files has to come with new constants. When this fails, look here before
  // the damage table.
  ASSERT_TRUE(setup_CountInventory(FixtureGamePath().c_str(), &files, &bytes));
  EXPECT_EQ(files, KV_RELEASE_INVENTORY_FILE_COUNT);
  EXPECT_EQ(bytes, KV_RELEASE_INVENTORY_BYTE_TOTAL);
}

TEST(Folders, CreateFolderPathMakesEveryMissingParent) {
  TempFolder root;
  const std::wstring deep = root.Join(L"a\\b c\\d");
  EXPECT_TRUE(setup_CreateFolderPath(deep.c_str()));
  EXPECT_TRUE(setup_CreateFolderPath(deep.c_str()));  // existing is fine
  EXPECT_TRUE(GetFileAttributesW(deep.c_str()) & FILE_ATTRIBUTE_DIRECTORY);
  ASSERT_TRUE(root.WriteFile(L"file", "x"));
  // A file in the position of a parent folder cannot be passed through, so creation must fail.
  EXPECT_FALSE(setup_CreateFolderPath(root.Join(L"file\\below").c_str()));
  EXPECT_FALSE(setup_CreateFolderPath(L""));
  // The last component alone has kSetupPathMaxLength characters, so the whole path is over the
  // limit however short the temporary root is.
  const std::wstring tooLong = root.Path() + L"\\" + std::wstring(kSetupPathMaxLength, L'x');
  EXPECT_FALSE(setup_CreateFolderPath(tooLong.c_str()));
}

TEST(Folders, DeleteTreeRemovesHiddenAndReadOnlyFilesButNeverEntersALink) {
  TempFolder root;
  ASSERT_TRUE(root.WriteFile(L"tree\\a\\b\\deep.txt", "x"));
  ASSERT_TRUE(root.WriteFile(L"tree\\top.txt", "x"));
  // Windows does not delete a read-only file until that attribute is cleared, so the deletion has
  // to reset attributes first.
  ASSERT_TRUE(SetFileAttributesW(root.Join(L"tree\\top.txt").c_str(),
                                 FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
  ASSERT_TRUE(CreateDirectoryW(root.Join(L"tree\\empty").c_str(), nullptr));
  EXPECT_TRUE(setup_DeleteTree(root.Join(L"tree").c_str()));
  EXPECT_FALSE(PathExists(root.Join(L"tree")));
  // A missing tree counts as removed, so callers need not test for it before cleaning up.
  EXPECT_TRUE(setup_DeleteTree(root.Join(L"absent").c_str()));
  ASSERT_TRUE(root.WriteFile(L"plain", "x"));
  EXPECT_TRUE(setup_DeleteTree(root.Join(L"plain").c_str()));  // not a folder: counts as removed
  EXPECT_TRUE(PathExists(root.Join(L"plain")));

  ASSERT_TRUE(root.WriteFile(L"outside\\keep.txt", "keep"));
  ASSERT_TRUE(root.WriteFile(L"linked\\z.txt", "x"));
  if (!MakeDirectoryLink(root.Join(L"linked\\link"), root.Join(L"outside"))) {
    GTEST_SKIP() << "directory links are not available here";
  }
  // A link inside the tree makes the deletion report failure, and the file behind it must survive.
  // The inventory count refuses the same tree, and a link given as the root itself is refused too.
  EXPECT_FALSE(setup_DeleteTree(root.Join(L"linked").c_str()));
  EXPECT_EQ(root.ReadFile(L"outside\\keep.txt").value_or(""), "keep");
  uint64_t files = 0, bytes = 0;
  EXPECT_FALSE(setup_CountInventory(root.Join(L"linked").c_str(), &files, &bytes));
  EXPECT_FALSE(setup_DeleteTree(root.Join(L"linked\\link").c_str()));
  EXPECT_EQ(root.ReadFile(L"outside\\keep.txt").value_or(""), "keep");
}

TEST(Folders, DeleteTreeAndInventoryRefuseATreeDeeperThanTheWalkAllows) {
  TempFolder root;
  std::wstring path = root.Join(L"deep");
  // 140 levels add 280 characters, so the path is also longer than the classic MAX_PATH of 260 and
  // creating it needs long-path handling.
  for (int level = 0; level < 140; ++level) path += L"\\d";
  ASSERT_TRUE(setup_CreateFolderPath(path.c_str()));
  uint64_t files = 0, bytes = 0;
  EXPECT_FALSE(setup_CountInventory(root.Join(L"deep").c_str(), &files, &bytes));
  EXPECT_FALSE(setup_DeleteTree(root.Join(L"deep").c_str()));
  EXPECT_TRUE(PathExists(root.Join(L"deep")));
}

// Entries made on the host side, as Wine shows them: a link to a file outside looks like a plain
// file whose deletion deletes its target, and a name holding backslashes joined to its folder
// names a file above the tree. The clean-up refuses the tree whole and deletes nothing.
TEST(Folders, DeleteTreeRefusesHostEntriesThatLeadOutOfTheTree) {
  // Joined to tree\sub, the name ..\..\victim.txt resolves to victim.txt beside the tree. The
  // set-up below puts a real file and a real folder there, so a deletion that follows the name
  // destroys something the test can see.
  const struct {
    const char* name;
    const char* kind;
    bool linkToOutside;
  } cases[] = {
      {"shown-as-file.txt", "link", true},
      {"..\\..\\victim.txt", "file", false},
      {"..\\..\\victim", "folder", false},
      {"fifo", "pipe", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    modlibtest::HostileFolder root;
    ASSERT_TRUE(root.Folder().WriteFile(L"outside.txt", "outside the tree"));
    ASSERT_TRUE(root.Folder().WriteFile(L"victim.txt", "beside the tree"));
    ASSERT_TRUE(CreateDirectoryW(root.Join(L"victim").c_str(), nullptr));
    ASSERT_TRUE(root.Folder().WriteFile(L"victim\\keep.txt", "kept"));
    ASSERT_TRUE(root.Folder().WriteFile(L"tree\\sub\\a.txt", "a"));
    ASSERT_TRUE(root.Folder().WriteFile(L"tree\\top.txt", "b"));
    if (!modlibtest::RunningUnderWine()) GTEST_SKIP() << "host entries are made under Wine";
    ASSERT_TRUE(root.Make(L"tree\\sub", c.name, c.kind,
                          c.linkToOutside ? HostPath(root.Join(L"outside.txt")) : ""));
    EXPECT_FALSE(setup_DeleteTree(root.Join(L"tree").c_str()));
    EXPECT_EQ(root.Folder().ReadFile(L"outside.txt").value_or(""), "outside the tree");
    EXPECT_EQ(root.Folder().ReadFile(L"victim.txt").value_or(""), "beside the tree");
    EXPECT_EQ(root.Folder().ReadFile(L"victim\\keep.txt").value_or(""), "kept");
    // The ordinary files must survive as well: the refusal has to come before the first deletion,
    // not halfway through.
    EXPECT_TRUE(root.Folder().ReadFile(L"tree\\sub\\a.txt").has_value());
    EXPECT_TRUE(root.Folder().ReadFile(L"tree\\top.txt").has_value());
    // With the entry gone the same tree is deleted, which proves that the entry alone caused the
    // refusal.
    ASSERT_TRUE(root.Remove(L"tree\\sub", c.name));
    EXPECT_TRUE(setup_DeleteTree(root.Join(L"tree").c_str())) << "the tree without the entry";
    EXPECT_FALSE(PathExists(root.Join(L"tree")));
  }
}

TEST(Folders, StagedBytesCountTheListedFilesAndNeverFollowALink) {
  TempFolder root;
  // Starting at 1 shows that the count is reset to 0 even when the folder is absent and the call
  // fails.
  uint64_t bytes = 1;
  EXPECT_FALSE(setup_StagedBytes(root.Join(L"absent"), &bytes));
  EXPECT_EQ(bytes, 0u);
  ASSERT_TRUE(CreateDirectoryW(root.Join(L"staging").c_str(), nullptr));
  EXPECT_TRUE(setup_StagedBytes(root.Join(L"staging"), &bytes));
  EXPECT_EQ(bytes, 0u);
  ASSERT_TRUE(root.WriteFile(L"staging\\a.bin", std::string(1000, 'a')));
  ASSERT_TRUE(root.WriteFile(L"staging\\DATAxbox\\b.bin", std::string(300, 'b')));
  ASSERT_TRUE(root.WriteFile(L"staging\\DATAxbox\\deep\\er\\c.bin", std::string(24, 'c')));
  ASSERT_TRUE(CreateDirectoryW(root.Join(L"staging\\empty").c_str(), nullptr));
  EXPECT_TRUE(setup_StagedBytes(root.Join(L"staging"), &bytes));
  // 1000 + 300 + 24 bytes from three depths; the empty folder adds nothing.
  EXPECT_EQ(bytes, 1324u);
  ASSERT_TRUE(root.WriteFile(L"outside\\big.bin", std::string(5000, 'o')));
  if (!MakeDirectoryLink(root.Join(L"staging\\link"), root.Join(L"outside"))) {
    GTEST_SKIP() << "directory links are not available here";
  }
  // Here a link is passed over and the call still succeeds, unlike the deletion and the inventory
  // count, which fail on one. The 5000 bytes behind it stay out of the sum.
  EXPECT_TRUE(setup_StagedBytes(root.Join(L"staging"), &bytes));
  EXPECT_EQ(bytes, 1324u);
}

TEST(Extractor, ArgumentsRoundTripThroughTheWindowsCommandLineRules) {
  const std::wstring arguments[] = {
      L"C:\\Program Files\\Kestrion\\tools\\xdvdfs.exe",
      L"D:\\images\\",
      L"ends with two\\\\",
      L"quote \" inside",
      L"backslashes before \\\\\" a quote",
      L"\"",
      L"",
      L"tab\tand space",
  };
  for (const std::wstring& argument : arguments) {
    SCOPED_TRACE(Utf8(argument));
    const std::wstring line = L"program.exe " + setup_QuoteArgument(argument) + L" next";
    int count = 0;
    wchar_t** split = CommandLineToArgvW(line.c_str(), &count);
    ASSERT_NE(split, nullptr);
    // An empty argument has to be written as a pair of quotes; otherwise it would vanish and the
    // count would be 2.
    ASSERT_EQ(count, 3);
    EXPECT_EQ(std::wstring(split[1]), argument);
    EXPECT_EQ(std::wstring(split[2]), L"next");
    LocalFree(split);
  }
}

TEST(Extractor, ProgressPercentTable) {
  // The rows fit 5 + 85 * written / total, rounded down: 500 of 1000 gives 5 + 42 = 47 and 999 of
  // 1000 gives 5 + 84 = 89. A zero total stays at 5, and more written than expected stops at 90.
  // The UINT64_MAX rows fail if the product is formed in 64 bits, where it would wrap.
  const struct {
    uint64_t written, total;
    uint32_t percent;
  } rows[] = {
      {0, 0, 5},
      {12345, 0, 5},
      {0, 1000, 5},
      {500, 1000, 47},
      {999, 1000, 89},
      {1000, 1000, 90},
      {5000, 1000, 90},
      {UINT64_MAX, 0, 5},
      {UINT64_MAX, UINT64_MAX, 90},
      {UINT64_MAX / 2, UINT64_MAX, 47},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(setup_ExtractionPercent(row.written, row.total), row.percent)
        << row.written << " of " << row.total;
  }
}

}  // namespace
}  // namespace kvtest

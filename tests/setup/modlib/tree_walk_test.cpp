// Tests of the mod-tree walk (keys, order, the rules for mod folders) and of tree removal, both
// on trees holding directory links that must never be followed.
#include "setup/modlib/modlib_fixtures.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>

namespace {

using modlibtest::ErrorOf;
using modlibtest::MakeDirectoryLink;

const char kLinkInside[] = "Links and junctions inside mods are not supported.";

using modlibtest::HostileFolder;
using modlibtest::NamesIn;

const char kBadName[] = "Unsupported file name in a mod: ";
const char kNotOrdinary[] = "Mods may contain only ordinary files and folders: ";

TEST(ModTreeWalk, MissingAndEmptyFoldersGiveEmptyMaps) {
  kvtest::TempFolder root;
  EXPECT_TRUE(modsel_WalkModTree(root.Join(L"absent")).empty());
  ASSERT_TRUE(CreateDirectoryW(root.Join(L"empty").c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW(root.Join(L"empty\\inner").c_str(), nullptr));
  EXPECT_TRUE(modsel_WalkModTree(root.Join(L"empty")).empty());

  // A file where a folder is expected is an enumeration error, not an empty mod.
  ASSERT_TRUE(root.WriteFile(L"file", "x"));
  try {
    modsel_WalkModTree(root.Join(L"file"));
    ADD_FAILURE() << "a file was walked as a folder";
  } catch (const std::filesystem::filesystem_error& error) {
    EXPECT_NE(std::string(error.what()).find("recursive_directory_iterator"), std::string::npos)
        << error.what();
  }
}

TEST(ModTreeWalk, KeysAreLowerCasedRelativePathsInCodeUnitOrder) {
  kvtest::TempFolder root;
  const std::wstring files[] = {
      L"DATAxbox\\Assets.DSK", L"dataxbox\\sub\\a.bin", L"Readme.TXT", L"b", L"b_",
      L"\x00C4rger.txt",       L"z\\y\\x\\deep.txt"};
  for (const auto& file : files) ASSERT_TRUE(root.WriteFile(L"mod\\" + file, "x"));
  const std::wstring mod = root.Join(L"mod");
  const ModFileMap map = modsel_WalkModTree(mod);

  const std::vector<std::pair<std::wstring, std::wstring>> expected = {
      {L"b", mod + L"\\b"},
      {L"b_", mod + L"\\b_"},
      {L"dataxbox\\assets.dsk", mod + L"\\DATAxbox\\Assets.DSK"},
      {L"dataxbox\\sub\\a.bin", mod + L"\\DATAxbox\\sub\\a.bin"},
      {L"readme.txt", mod + L"\\Readme.TXT"},
      {L"z\\y\\x\\deep.txt", mod + L"\\z\\y\\x\\deep.txt"},
      {L"\x00C4rger.txt", mod + L"\\\x00C4rger.txt"},  // only A-Z are lowered
  };
  using Rows = std::vector<std::pair<std::wstring, std::wstring>>;
  EXPECT_EQ(Rows(map.begin(), map.end()), expected);
}

TEST(ModTreeWalk, LinksAreRefusedWithoutBeingFollowed) {
  kvtest::TempFolder root;
  ASSERT_TRUE(root.WriteFile(L"outside\\secret.txt", "s"));
  ASSERT_TRUE(root.WriteFile(L"mod\\data\\a.txt", "a"));
  if (!MakeDirectoryLink(root.Join(L"mod\\data\\out"), root.Join(L"outside"))) {
    GTEST_SKIP() << "directory links are not available here";
  }
  EXPECT_EQ(ErrorOf([&] { modsel_WalkModTree(root.Join(L"mod")); }), kLinkInside);
  EXPECT_EQ(ErrorOf([&] { modsel_CheckModTree(root.Join(L"mod")); }), kLinkInside);

  // A link pointing into the same mod is refused as well.
  ASSERT_TRUE(root.WriteFile(L"self\\inner\\b.txt", "b"));
  ASSERT_TRUE(MakeDirectoryLink(root.Join(L"self\\again"), root.Join(L"self\\inner")));
  EXPECT_EQ(ErrorOf([&] { modsel_WalkModTree(root.Join(L"self")); }), kLinkInside);

  // A mod folder that is itself a link, also when given with trailing separators (under Wine
  // the attributes of "link\" are those of its target).
  ASSERT_TRUE(MakeDirectoryLink(root.Join(L"linked-mod"), root.Join(L"outside")));
  for (const wchar_t* suffix : {L"", L"\\", L"/", L"\\\\"}) {
    EXPECT_EQ(ErrorOf([&] { modsel_WalkModTree(root.Join(L"linked-mod") + suffix); }),
              "Mod folders must be ordinary folders, not links or junctions.")
        << kvtest::Utf8(suffix);
  }
  // A plain folder given with a trailing separator is walked as without it.
  ASSERT_TRUE(root.WriteFile(L"plain\\data\\a.txt", "a"));
  EXPECT_EQ(modsel_WalkModTree(root.Join(L"plain\\")),
            (ModFileMap{{L"data\\a.txt", root.Join(L"plain\\data\\a.txt")}}));
}

TEST(ModTreeWalk, PathLengthLimit) {
  // Full path of the file = folder + '\' + name; sizes chosen to land on 258 and 259.
  for (size_t total : {size_t{258}, size_t{259}}) {
    kvtest::TempFolder mod;
    const std::wstring base = mod.Path() + L"\\d";
    ASSERT_LT(base.size() + 2, total);
    const std::wstring name(total - base.size() - 1, L'n');
    ASSERT_TRUE(mod.WriteFile(L"d\\" + name, "x"));
    const std::wstring full = base + L"\\" + name;
    ASSERT_EQ(full.size(), total);
    if (total == 258) {
      EXPECT_EQ(modsel_WalkModTree(base).size(), 1u);
      EXPECT_EQ(ErrorOf([&] { modsel_CheckPathLength(full); }), "(no exception)");
    } else {
      EXPECT_EQ(ErrorOf([&] { modsel_WalkModTree(base); }),
                "A mod path is too long. Move the installation to a shorter path.");
    }
  }
}

TEST(ModTreeWalk, NamesEqualButForCaseAreRefused) {
  kvtest::TempFolder root;
  ASSERT_TRUE(root.WriteFile(L"mod\\Texture.dds", "1"));
  ASSERT_TRUE(root.WriteFile(L"other\\texture.DDS", "2"));
  // The same two names in different mods are no clash: each mod is walked alone.
  EXPECT_EQ(modsel_WalkModTree(root.Join(L"mod")).count(L"texture.dds"), 1u);
  EXPECT_EQ(modsel_WalkModTree(root.Join(L"other")).count(L"texture.dds"), 1u);

  const auto both = [&] { return NamesIn(root.Join(L"mod")).size() == 2; };
  HANDLE second = CreateFileW(root.Join(L"mod\\texture.DDS").c_str(), GENERIC_WRITE, 0, nullptr,
                              CREATE_NEW, FILE_FLAG_POSIX_SEMANTICS, nullptr);
  if (second != INVALID_HANDLE_VALUE) CloseHandle(second);
  if (!both() && !modlibtest::MakeHostFile(root.Join(L"mod"), "texture.DDS", both)) {
    GTEST_SKIP() << "this file system cannot hold two names that differ only by case";
  }
  EXPECT_EQ(ErrorOf([&] { modsel_WalkModTree(root.Join(L"mod")); }),
            "Duplicate filenames differ only by case.");
}

TEST(ModTreeWalk, ControlCharacterInANameIsRefused) {
  kvtest::TempFolder root;
  ASSERT_TRUE(root.WriteFile(L"mod\\plain.txt", "1"));
  const auto created = [&] { return NamesIn(root.Join(L"mod")).size() == 2; };
  HANDLE file = CreateFileW(root.Join(L"mod\\tab\there.txt").c_str(), GENERIC_WRITE, 0, nullptr,
                            CREATE_NEW, 0, nullptr);
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  if (!created() && !modlibtest::MakeHostFile(root.Join(L"mod"), "tab\there.txt", created)) {
    GTEST_SKIP() << "this file system refuses a tab in a file name";
  }
  EXPECT_EQ(ErrorOf([&] { modsel_WalkModTree(root.Join(L"mod")); }),
            "Unsupported control character in a mod filename.");
}

// Under Wine a host link to a file is shown as a plain file; only its handle's final path tells
// where it leads. Such a link, and a pipe or a device behind a plain-looking name, is refused.
TEST(ModTreeWalk, EntriesThatAreNotOrdinaryFilesAreRefused) {
  HostileFolder root;
  ASSERT_TRUE(root.Folder().WriteFile(L"outside\\secret.txt", "secret"));
  ASSERT_TRUE(root.Folder().WriteFile(L"mod\\sub\\plain.txt", "plain"));
  const struct {
    const char* name;
    const char* kind;
    std::string target;  // host path of a link's target
    std::string message;
  } cases[] = {
      {"secret.txt", "link", kvtest::HostPath(root.Join(L"outside\\secret.txt")),
       "Links and junctions inside mods are not supported."},
      {"zero.bin", "link", "/dev/zero", ""},
      {"fifo.bin", "pipe", "", ""},
  };
  for (const auto& c : cases) {
    if (!modlibtest::RunningUnderWine()) GTEST_SKIP() << "host entries are made under Wine";
    ASSERT_TRUE(root.Make(L"mod\\sub", c.name, c.kind, c.target)) << c.name;
    const std::wstring entry = root.Join(L"mod\\sub\\") + kvtest::Wide(c.name);
    const std::string expected = c.message.empty() ? kNotOrdinary + kvtest::Utf8(entry) : c.message;
    EXPECT_EQ(ErrorOf([&] { modsel_WalkModTree(root.Join(L"mod")); }), expected) << c.name;
    // Fed directly, none of them is read: a device or a pipe never ends or ends anywhere.
    if (c.message.empty()) {
      EXPECT_EQ(ErrorOf([&] {
                  ModFingerprint fingerprint = modsel_FingerprintBegin();
                  modsel_FingerprintFile(fingerprint, entry);
                }),
                "Cannot read a mod or game file.")
          << c.name;
    }
    ASSERT_TRUE(root.Remove(L"mod\\sub", c.name)) << c.name;
  }
}

// Names Windows cannot hold reach Wine from the host as they stand: "..\..\x" is one name with
// separators that, joined to its folder, leads out of the mod; a device name opens the device.
TEST(ModTreeWalk, NamesWindowsCannotHoldAreRefusedNamingTheEntry) {
  HostileFolder root;
  ASSERT_TRUE(root.Folder().WriteFile(L"secret.txt", "outside the mod"));
  ASSERT_TRUE(root.Folder().WriteFile(L"mod\\data\\plain.txt", "plain"));
  const struct {
    const char* name;
    const char* kind;
  } cases[] = {
      {"..\\..\\secret.txt", "file"},
      {"..\\..", "folder"},
      {"a*b", "file"},
      {"what?", "file"},
      {"less<", "file"},
      {"more>", "file"},
      {"pipe|", "file"},
      {"drive:x", "file"},
      {"dot.", "file"},
      {"space ", "file"},
      {"dots..", "folder"},
      {"bell\x07", "file"},
      {"aux.dsk", "file"},
      {"COM1", "file"},
      {"nul.txt", "file"},
      {"Con", "folder"},
      {"lpt9.a.b", "file"},
      {"prn .txt", "file"},
      {"CONIN$", "file"},
      {"conout$.txt", "file"},
      {"Clock$", "folder"},
      {"COM\xC2\xB9", "file"},
      {"lpt\xC2\xB3.dsk", "file"},
      {"com\xC2\xB2 .bin", "file"},
  };
  for (const auto& c : cases) {
    if (!modlibtest::RunningUnderWine()) GTEST_SKIP() << "host entries are made under Wine";
    ASSERT_TRUE(root.Make(L"mod\\data", c.name, c.kind)) << c.name;
    const std::wstring entry = root.Join(L"mod\\data\\") + kvtest::Wide(c.name);
    EXPECT_EQ(ErrorOf([&] { modsel_WalkModTree(root.Join(L"mod")); }),
              kBadName + kvtest::Utf8(entry))
        << c.name;
    if (std::string(c.name) == "nul.txt") {
      // Opened by name it is the null device, whose zero bytes are not the file's.
      EXPECT_EQ(ErrorOf([&] { modsel_Sha256Hex(entry); }), "Cannot read a mod or game file.");
    }
    ASSERT_TRUE(root.Remove(L"mod\\data", c.name)) << c.name;
  }
  EXPECT_EQ(root.Folder().ReadFile(L"secret.txt").value_or(""), "outside the mod");
  // Names next to the device names are plain files.
  const wchar_t* const closeNames[] = {L"clock",    L"conin.txt", L"com\x00B9x.txt",
                                       L"com0.dsk", L"lpt10",     L"console$"};
  for (const wchar_t* name : closeNames) {
    ASSERT_TRUE(root.Folder().WriteFile(std::wstring(L"near\\") + name, "x")) << kvtest::Utf8(name);
  }
  EXPECT_EQ(modsel_WalkModTree(root.Join(L"near")).size(), std::size(closeNames));
}

TEST(ModTreeRemoval, RemovesPlainTreesWithReadOnlyEntries) {
  kvtest::TempFolder root;
  ASSERT_TRUE(root.WriteFile(L"cache\\a\\b\\file.txt", "x"));
  ASSERT_TRUE(root.WriteFile(L"cache\\top.txt", "y"));
  ASSERT_TRUE(root.WriteFile(L"cache\\locked.txt", "z"));
  ASSERT_TRUE(CreateDirectoryW(root.Join(L"cache\\empty").c_str(), nullptr));
  ASSERT_TRUE(SetFileAttributesW(root.Join(L"cache\\locked.txt").c_str(), FILE_ATTRIBUTE_READONLY));
  // cache, a, b, file.txt, top.txt, locked.txt, empty.
  EXPECT_EQ(modsel_RemoveTree(root.Join(L"cache\\")), 7u);
  EXPECT_EQ(GetFileAttributesW(root.Join(L"cache").c_str()), INVALID_FILE_ATTRIBUTES);

  ASSERT_TRUE(root.WriteFile(L"single.txt", "s"));
  EXPECT_EQ(modsel_RemoveTree(root.Join(L"single.txt")), 1u);
  EXPECT_EQ(GetFileAttributesW(root.Join(L"single.txt").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(modsel_RemoveTree(root.Join(L"absent")), 0u);
  EXPECT_EQ(NamesIn(root.Path()), std::vector<std::wstring>());
}

// The path a removal error names, or "(no error)".
std::wstring RemovalErrorPath(const std::wstring& tree) {
  try {
    modsel_RemoveTree(tree);
  } catch (const std::filesystem::filesystem_error& error) {
    EXPECT_NE(std::string(error.what()).find("remove_all"), std::string::npos) << error.what();
    return error.path1().wstring();
  }
  return L"(no error)";
}

// Under Wine deleting a link to a file deletes the file, and deleting a link to an empty folder
// deletes that folder while the link stays: a tree holding any link is refused whole.
TEST(ModTreeRemoval, ATreeHoldingALinkIsRefusedBeforeAnythingIsDeleted) {
  kvtest::TempFolder outside;
  ASSERT_TRUE(outside.WriteFile(L"keep\\precious.txt", "data"));
  ASSERT_TRUE(outside.WriteFile(L"file.txt", "file"));
  ASSERT_TRUE(CreateDirectoryW(outside.Join(L"empty").c_str(), nullptr));
  const struct {
    const wchar_t* target;
    bool folder;
  } cases[] = {{L"keep", true}, {L"empty", true}, {L"file.txt", false}};
  for (const auto& c : cases) {
    HostileFolder root;
    ASSERT_TRUE(root.Folder().WriteFile(L"cache\\a\\b\\file.txt", "x"));
    ASSERT_TRUE(root.Folder().WriteFile(L"cache\\top.txt", "y"));
    ASSERT_TRUE(root.Folder().WriteFile(L"cache\\z\\last.txt", "z"));
    const std::wstring link = root.Join(L"cache\\a\\link");
    const bool made = c.folder ? MakeDirectoryLink(link, outside.Join(c.target))
                               : modlibtest::MakeFileLink(link, outside.Join(c.target));
    if (!made) GTEST_SKIP() << "links are not available here";
    EXPECT_EQ(RemovalErrorPath(root.Join(L"cache")), link) << kvtest::Utf8(c.target);
    for (const wchar_t* kept :
         {L"cache\\a\\b\\file.txt", L"cache\\top.txt", L"cache\\z\\last.txt"}) {
      EXPECT_TRUE(root.Folder().ReadFile(kept).has_value()) << kvtest::Utf8(kept);
    }
    EXPECT_NE(GetFileAttributesW(link.c_str()), INVALID_FILE_ATTRIBUTES);
  }
  EXPECT_EQ(outside.ReadFile(L"keep\\precious.txt").value_or(""), "data");
  EXPECT_EQ(outside.ReadFile(L"file.txt").value_or(""), "file");
  EXPECT_NE(GetFileAttributesW(outside.Join(L"empty").c_str()), INVALID_FILE_ATTRIBUTES);

  // A link given as the tree itself is removed as a link where the platform can open the link
  // itself; Wine opens its target, so there it is refused and both stay.
  HostileFolder root;
  const std::wstring alias = root.Join(L"alias");
  ASSERT_TRUE(MakeDirectoryLink(alias, outside.Join(L"empty")));
  if (modlibtest::RunningUnderWine()) {
    EXPECT_EQ(RemovalErrorPath(alias), alias);
    EXPECT_NE(GetFileAttributesW(alias.c_str()), INVALID_FILE_ATTRIBUTES);
  } else {
    EXPECT_EQ(modsel_RemoveTree(alias), 1u);
    EXPECT_EQ(GetFileAttributesW(alias.c_str()), INVALID_FILE_ATTRIBUTES);
  }
  EXPECT_NE(GetFileAttributesW(outside.Join(L"empty").c_str()), INVALID_FILE_ATTRIBUTES);
}

// A tree below a linked folder lies in the link's target: the removal names the link and
// deletes nothing there, however the tree is written.
TEST(ModTreeRemoval, ATreeBelowALinkedAncestorIsRefused) {
  kvtest::TempFolder outside;
  ASSERT_TRUE(outside.WriteFile(L"cache\\digest\\sub\\file.txt", "keep"));
  ASSERT_TRUE(outside.WriteFile(L"cache\\digest\\top.txt", "keep"));
  kvtest::TempFolder root;
  ASSERT_TRUE(CreateDirectoryW(root.Join(L"program").c_str(), nullptr));
  const std::wstring link = root.Join(L"program\\mod-cache");
  if (!MakeDirectoryLink(link, outside.Join(L"cache"))) {
    GTEST_SKIP() << "directory links are not available here";
  }
  for (const std::wstring& tree :
       {link + L"\\digest", link + L"\\digest\\", link + L"\\digest\\sub\\file.txt",
        link + L"/digest/sub", root.Join(L"program\\.\\mod-cache\\digest"), link + L"\\absent"}) {
    EXPECT_EQ(RemovalErrorPath(tree), link) << kvtest::Utf8(tree);
  }
  EXPECT_EQ(outside.ReadFile(L"cache\\digest\\sub\\file.txt").value_or(""), "keep");
  EXPECT_EQ(outside.ReadFile(L"cache\\digest\\top.txt").value_or(""), "keep");
  // A plain tree beside the link goes as before.
  ASSERT_TRUE(root.WriteFile(L"program\\plain\\a.txt", "a"));
  EXPECT_EQ(modsel_RemoveTree(root.Join(L"program\\plain")), 2u);
}

// A host name "..\victim.txt" joined to its folder names a file beside the tree; a pipe is no
// plain file. Either stops the removal before anything is deleted.
TEST(ModTreeRemoval, NamesAndEntriesTheWalkRefusesStopTheRemoval) {
  const struct {
    const char* name;
    const char* kind;
  } cases[] = {{"..\\victim.txt", "file"},
               {"..\\victim", "folder"},
               {"trailing.", "file"},
               {"fifo", "pipe"}};
  for (const auto& c : cases) {
    HostileFolder root;
    ASSERT_TRUE(root.Folder().WriteFile(L"victim.txt", "beside the tree"));
    ASSERT_TRUE(CreateDirectoryW(root.Join(L"victim").c_str(), nullptr));
    ASSERT_TRUE(root.Folder().WriteFile(L"cache\\sub\\a.txt", "a"));
    ASSERT_TRUE(root.Folder().WriteFile(L"cache\\top.txt", "b"));
    if (!modlibtest::RunningUnderWine()) GTEST_SKIP() << "host entries are made under Wine";
    ASSERT_TRUE(root.Make(L"cache\\sub", c.name, c.kind)) << c.name;
    EXPECT_EQ(RemovalErrorPath(root.Join(L"cache")),
              root.Join(L"cache\\sub\\") + kvtest::Wide(c.name))
        << c.name;
    EXPECT_EQ(root.Folder().ReadFile(L"victim.txt").value_or(""), "beside the tree") << c.name;
    EXPECT_NE(GetFileAttributesW(root.Join(L"victim").c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_TRUE(root.Folder().ReadFile(L"cache\\sub\\a.txt").has_value()) << c.name;
    EXPECT_TRUE(root.Folder().ReadFile(L"cache\\top.txt").has_value()) << c.name;
  }
}

}  // namespace

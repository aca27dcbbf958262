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

// Names of the entries directly in a folder, as the file system holds them.
std::vector<std::wstring> NamesIn(const std::wstring& folder) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return names;
  do {
    std::wstring name = data.cFileName;
    if (name != L"." && name != L"..") names.push_back(name);
  } while (FindNextFileW(find, &data));
  FindClose(find);
  return names;
}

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

  // A mod folder that is itself a link.
  ASSERT_TRUE(MakeDirectoryLink(root.Join(L"linked-mod"), root.Join(L"outside")));
  EXPECT_EQ(ErrorOf([&] { modsel_WalkModTree(root.Join(L"linked-mod")); }),
            "Mod folders must be ordinary folders, not links or junctions.");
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

TEST(ModTreeRemoval, RemovesTheTreeButNothingBehindItsLinks) {
  kvtest::TempFolder outside;
  ASSERT_TRUE(outside.WriteFile(L"keep\\precious.txt", "data"));
  ASSERT_TRUE(outside.WriteFile(L"keep\\deeper\\more.txt", "more"));
  kvtest::TempFolder root;
  ASSERT_TRUE(root.WriteFile(L"cache\\a\\b\\file.txt", "x"));
  ASSERT_TRUE(root.WriteFile(L"cache\\top.txt", "y"));
  ASSERT_TRUE(root.WriteFile(L"cache\\locked.txt", "z"));
  ASSERT_TRUE(SetFileAttributesW(root.Join(L"cache\\locked.txt").c_str(), FILE_ATTRIBUTE_READONLY));
  if (!MakeDirectoryLink(root.Join(L"cache\\a\\link"), outside.Join(L"keep"))) {
    GTEST_SKIP() << "directory links are not available here";
  }
  if (modlibtest::RunningUnderWine()) {
    // Wine cannot delete a host link to a folder with entries: the removal stops at the link
    // with an error naming it, and nothing behind the link is touched.
    try {
      modsel_RemoveTree(root.Join(L"cache"));
      ADD_FAILURE() << "the link was expected to stop the removal under Wine";
    } catch (const std::filesystem::filesystem_error& error) {
      EXPECT_NE(std::string(error.what()).find("remove_all"), std::string::npos);
      EXPECT_EQ(error.path1().wstring(), root.Join(L"cache\\a\\link"));
    }
    EXPECT_EQ(GetFileAttributesW(root.Join(L"cache\\top.txt").c_str()), INVALID_FILE_ATTRIBUTES);
  } else {
    // cache, a, b, file.txt, top.txt, locked.txt and the link itself.
    EXPECT_EQ(modsel_RemoveTree(root.Join(L"cache")), 7u);
    EXPECT_EQ(GetFileAttributesW(root.Join(L"cache").c_str()), INVALID_FILE_ATTRIBUTES);

    // A link given as the tree itself is removed as a link.
    ASSERT_TRUE(MakeDirectoryLink(root.Join(L"alias"), outside.Join(L"keep")));
    EXPECT_EQ(modsel_RemoveTree(root.Join(L"alias")), 1u);
    EXPECT_EQ(GetFileAttributesW(root.Join(L"alias").c_str()), INVALID_FILE_ATTRIBUTES);
  }
  EXPECT_EQ(outside.ReadFile(L"keep\\precious.txt").value_or(""), "data");
  EXPECT_EQ(outside.ReadFile(L"keep\\deeper\\more.txt").value_or(""), "more");

  EXPECT_EQ(modsel_RemoveTree(root.Join(L"absent")), 0u);
}

}  // namespace

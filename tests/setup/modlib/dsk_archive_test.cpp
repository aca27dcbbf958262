// Tests of DSK archives: the reader over valid, truncated, overlapping and oversized archives,
// the asset comparison, and merges compared byte for byte with archives built independently.
#include "setup/modlib/modlib_fixtures.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <unordered_set>

namespace {

using modlibtest::Asset;
using modlibtest::BuildArchive;
using modlibtest::ErrorOf;
using modlibtest::MakeDirectoryLink;
using modlibtest::RawArchive;
using modlibtest::U32;

// Archive errors carry the full path of the archive they concern, so a merge of several files
// shows which one was refused. Failures to open or to compare an archive have fixed texts without
// this prefix and are compared directly.
std::string DskError(const kvtest::TempFolder& root, const std::wstring& name,
                     const std::string& message) {
  return "Cannot merge DSK '" + kvtest::Utf8(root.Join(name)) + "': " + message;
}

// The trailer flag is checked for valid archives alone, since a refused one returns no contents.
struct ReadCase {
  const char* name;
  std::string bytes;
  std::string message;  // empty: valid
  bool trailer = false;
};

TEST(DskArchiveRead, ValidAndBrokenArchives) {
  const std::string zeros2048(2048, '\0');
  std::string lastWordSet = zeros2048;
  // Byte 2047 lies in the trailer's last four bytes, 2044 to 2047, which may hold anything.
  lastWordSet[2047] = '\x7F';
  std::string paddingNotZero = zeros2048;
  // Byte 2043 is the last one before that word, so it marks the end of the range that has to be
  // zero.
  paddingNotZero[2043] = 1;
  // RawArchive takes each row as size, then id, the reverse of Asset. This one has 8 bytes of
  // header, 24 of directory and 5 of data, 37 in all: asset 1 is "abc", asset 2 is "de".
  const std::string twoAssets = RawArchive(2, {{3, 1}, {2, 2}}, "abcde");
  const char kBounds[] = "Invalid asset bounds or duplicate asset identifiers.";
  // Some sizes matter. Three rows need 8 + 36 = 44 bytes, but the file with the short directory
  // has 36. The sizes that would wrap add up to 0x200000000, which is 0 in 32 bits, so the sum
  // needs 64. Ids count as duplicates when both words agree, also when another row lies between
  // them. After the data, nothing or exactly 2048 bytes may follow; the grid marker is recognised
  // before that length is judged, so it gives its own message at 4, 2048 and 5000 bytes.
  const ReadCase cases[] = {
      {"empty archive", RawArchive(0, {}, ""), ""},
      {"empty archive with trailer", RawArchive(0, {}, zeros2048), "", true},
      {"two assets", twoAssets, ""},
      {"two assets with trailer", twoAssets + zeros2048, "", true},
      {"trailer's last word is not checked", twoAssets + lastWordSet, "", true},
      {"same low word, other high word", RawArchive(2, {{1, 0x100000005ull}, {1, 5}}, "xy"), ""},
      {"zero-size assets", RawArchive(3, {{0, 1}, {0, 2}, {0, 3}}, ""), ""},
      {"no bytes", "", "Truncated archive header."},
      {"seven bytes", std::string(7, '\0'), "Truncated archive header."},
      {"count above the limit", U32(1000001) + U32(0), "Invalid archive directory."},
      {"huge count", U32(0xFFFFFFFF) + U32(0) + std::string(64, '\0'),
       "Invalid archive directory."},
      {"directory longer than the file", RawArchive(3, {{0, 1}, {0, 2}}, "") + "1234",
       "Invalid archive directory."},
      {"asset past the end", RawArchive(2, {{3, 1}, {3, 2}}, "abcde"), kBounds},
      {"sizes that would wrap", RawArchive(3, {{0xFFFFFFFF, 1}, {0xFFFFFFFF, 2}, {2, 3}}, "ab"),
       kBounds},
      {"duplicate id", RawArchive(2, {{1, 0x700000007ull}, {1, 0x700000007ull}}, "xy"), kBounds},
      {"duplicate id far apart", RawArchive(3, {{0, 9}, {0, 4}, {0, 9}}, ""), kBounds},
      {"one byte after the data", twoAssets + "z", "Unsupported data after the indexed assets."},
      {"2047 trailer bytes", twoAssets + std::string(2047, '\0'),
       "Unsupported data after the indexed assets."},
      {"2049 trailer bytes", twoAssets + std::string(2049, '\0'),
       "Unsupported data after the indexed assets."},
      {"grid marker, 4 bytes", twoAssets + std::string("\x40\x80\xFF\x00", 4),
       "Grid-indexed archives are not supported by the asset merger."},
      {"grid marker, 2048 bytes", twoAssets + "\x40\x80\xFF" + std::string(2045, '\0'),
       "Grid-indexed archives are not supported by the asset merger."},
      {"grid marker, 5000 bytes", twoAssets + "\x40\x80\xFF" + std::string(4997, '\0'),
       "Grid-indexed archives are not supported by the asset merger."},
      {"padding not zero", twoAssets + paddingNotZero,
       "Unsupported non-padding data after the indexed assets."},
  };
  for (const auto& c : cases) {
    kvtest::TempFolder root;
    ASSERT_TRUE(root.WriteFile(L"a.dsk", c.bytes));
    DskArchiveContents contents;
    const std::string error =
        ErrorOf([&] { contents = modsel_ReadDskArchive(root.Join(L"a.dsk")); });
    if (c.message.empty()) {
      EXPECT_EQ(error, "(no exception)") << c.name;
      EXPECT_EQ(contents.has_trailer, c.trailer) << c.name;
    } else {
      EXPECT_EQ(error, DskError(root, L"a.dsk", c.message)) << c.name;
    }
  }
}

// An archive of `count` empty assets with the ids first, first + step, ...
std::string EmptyAssets(uint32_t count, uint64_t first, uint64_t step) {
  // The string starts as zeros, 8 bytes of header and 12 for each row, so the header word and the
  // sizes need no writing. EmptyAssets(2, 5, 3) gives 32 bytes with the ids 5 and 8.
  std::string bytes(8 + 12 * size_t{count}, '\0');
  const auto put = [&](size_t at, uint32_t value) {
    // Stores the value low byte first, as the archive's words are laid out.
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
  };
  put(0, count);
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t id = first + i * step;
    // A row holds size, high id word and low id word, at offsets 0, 4 and 8. The size stays 0.
    put(8 + 12 * size_t{i} + 4, static_cast<uint32_t>(id >> 32));
    put(8 + 12 * size_t{i} + 8, static_cast<uint32_t>(id));
  }
  return bytes;
}

TEST(DskArchiveRead, AssetCountLimit) {
  // Both directories fit their files: only the count limit tells them apart.
  kvtest::TempFolder root;
  // The case with 1000001 assets in the table above has no rows at all, so it would fail for its
  // length too. Here the rows are present.
  ASSERT_TRUE(root.WriteFile(L"limit.dsk", EmptyAssets(kDskMaxAssets, 0, 1)));
  ASSERT_TRUE(root.WriteFile(L"above.dsk", EmptyAssets(kDskMaxAssets + 1, 0, 1)));
  EXPECT_EQ(modsel_ReadDskArchive(root.Join(L"limit.dsk")).entries.size(), kDskMaxAssets);
  EXPECT_EQ(ErrorOf([&] { modsel_ReadDskArchive(root.Join(L"above.dsk")); }),
            DskError(root, L"above.dsk", "Invalid archive directory."));
}

TEST(DskArchiveRead, EntriesCarryOffsetsIdsAndTheHeaderWord) {
  kvtest::TempFolder root;
  // The ids cover both words set, the low word alone and the high word alone, so swapped or
  // dropped halves would show.
  const std::vector<Asset> assets = {
      {0x1122334455667788ull, "first"}, {7, ""}, {0x9ull << 32, "xyz"}};
  ASSERT_TRUE(root.WriteFile(L"a.dsk", BuildArchive(assets, {true, 0xCAFEF00D})));
  const DskArchiveContents contents = modsel_ReadDskArchive(root.Join(L"a.dsk"));
  EXPECT_TRUE(contents.has_trailer);
  EXPECT_EQ(contents.header_word, 0xCAFEF00Du);
  ASSERT_EQ(contents.entries.size(), 3u);
  const uint64_t data = 8 + 12 * 3;
  // The data starts at 8 + 36 = 44. "first" moves the next offset to 49, and the empty asset adds
  // nothing, so the third asset starts at 49 as well.
  const uint64_t offsets[] = {data, data + 5, data + 5};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(contents.entries[i].Id(), assets[i].id);
    EXPECT_EQ(contents.entries[i].size, assets[i].bytes.size());
    EXPECT_EQ(contents.entries[i].offset, offsets[i]);
    EXPECT_EQ(*contents.entries[i].path, root.Join(L"a.dsk"));
  }
  EXPECT_EQ(contents.entries[0].id_high, 0x11223344u);
  EXPECT_EQ(contents.entries[0].id_low, 0x55667788u);

  EXPECT_EQ(ErrorOf([&] { modsel_ReadDskArchive(root.Join(L"absent.dsk")); }),
            "Cannot open DSK archive.");
}

TEST(DskArchiveCompare, SizeThenBytes) {
  kvtest::TempFolder root;
  std::string big(200000, 'q');
  std::string bigChanged = big;
  bigChanged.back() = 'r';
  ASSERT_TRUE(root.WriteFile(L"a.dsk", BuildArchive({{1, "same"}, {2, big}, {3, "abc"}})));
  // The extra asset in front shifts the others, so asset 1 is a[0] here but b[1] there, at a
  // different offset in its file.
  ASSERT_TRUE(root.WriteFile(L"b.dsk",
                             BuildArchive({{9, "x"}, {1, "same"}, {2, bigChanged}, {3, "abcd"}})));
  const auto a = modsel_ReadDskArchive(root.Join(L"a.dsk")).entries;
  const auto b = modsel_ReadDskArchive(root.Join(L"b.dsk")).entries;
  EXPECT_TRUE(modsel_CompareDskAssets(a[0], b[1]));   // equal at different offsets
  EXPECT_FALSE(modsel_CompareDskAssets(a[1], b[2]));  // differs in the last byte
  EXPECT_TRUE(modsel_CompareDskAssets(a[1], a[1]));
  EXPECT_FALSE(modsel_CompareDskAssets(a[2], b[3]));  // sizes differ
  EXPECT_FALSE(modsel_CompareDskAssets(a[0], b[0]));  // ids are not what is compared

  // An archive cut short after it was read cannot be compared.
  ASSERT_TRUE(root.WriteFile(L"b.dsk", "short"));
  // Both entries still say 200000 bytes, so the sizes cannot settle it and the bytes must be read.
  // The missing bytes have to raise an error, not count as a difference.
  EXPECT_EQ(ErrorOf([&] { modsel_CompareDskAssets(a[1], b[2]); }), "Cannot compare DSK assets.");
}

// The mods are listed in load order, so a later one wins over an earlier one.
struct MergeCase {
  const char* name;
  std::vector<Asset> game;
  std::vector<std::vector<Asset>> mods;
  std::vector<Asset> merged;
};

TEST(DskArchiveMerge, ResultsMatchByteForByte) {
  const std::vector<Asset> game = {{1, "one"}, {2, "two"}, {3, "three"}, {4, "four"}};
  // The rules behind the results: a mod's asset counts as a change if it differs from the game's,
  // so an unchanged copy neither undoes an earlier change nor restores a deleted asset. A game
  // asset that a mod lacks is deleted, and a later changed copy returns it to its game position.
  // New assets follow the game's in the order first met: the first mod places 77 and 88, the
  // second adds 99 behind them although it lists 99 first, and 77 takes the second mod's bytes. An
  // addition that a later mod lacks stays.
  const MergeCase cases[] = {
      {"two mods change different assets",
       game,
       {{{1, "ONE"}, {2, "two"}, {3, "three"}, {4, "four"}},
        {{1, "one"}, {2, "two"}, {3, "THREE!"}, {4, "four"}}},
       {{1, "ONE"}, {2, "two"}, {3, "THREE!"}, {4, "four"}}},
      {"two mods change the same asset",
       game,
       {{{1, "one"}, {2, "first"}, {3, "three"}, {4, "four"}},
        {{1, "one"}, {2, "second"}, {3, "three"}, {4, "four"}}},
       {{1, "one"}, {2, "second"}, {3, "three"}, {4, "four"}}},
      {"an unchanged copy keeps an earlier change",
       game,
       {{{1, "one"}, {2, "changed"}, {3, "three"}, {4, "four"}}, game},
       {{1, "one"}, {2, "changed"}, {3, "three"}, {4, "four"}}},
      {"a missing asset is deleted",
       game,
       {{{1, "one"}, {3, "three"}, {4, "four"}}},
       {{1, "one"}, {3, "three"}, {4, "four"}}},
      {"a later change brings a deleted asset back in place",
       game,
       {{{1, "one"}, {3, "three"}, {4, "four"}},
        {{4, "four"}, {2, "TWO"}, {1, "one"}, {3, "three"}}},
       {{1, "one"}, {2, "TWO"}, {3, "three"}, {4, "four"}}},
      {"a later unchanged copy does not bring it back",
       game,
       {{{1, "one"}, {3, "three"}, {4, "four"}}, game},
       {{1, "one"}, {3, "three"}, {4, "four"}}},
      {"a partial mod removes everything it lacks", game, {{{3, "3"}}}, {{3, "3"}}},
      {"a new asset from two mods lands once where it was first met",
       game,
       {{{1, "one"}, {2, "two"}, {77, "new-a"}, {3, "three"}, {4, "four"}, {88, "other"}},
        {{99, "late"},
         {1, "one"},
         {2, "two"},
         {3, "three"},
         {4, "four"},
         {77, "new-b"},
         {88, "other"}}},
       {{1, "one"},
        {2, "two"},
        {3, "three"},
        {4, "four"},
        {77, "new-b"},
        {88, "other"},
        {99, "late"}}},
      {"additions are never deleted by a later mod",
       {},
       {{{5, "five"}}, {{6, "six"}}},
       {{5, "five"}, {6, "six"}}},
  };
  for (const auto& c : cases) {
    kvtest::TempFolder root;
    ASSERT_TRUE(root.WriteFile(L"game\\assets.dsk", BuildArchive(c.game)));
    std::vector<std::wstring> mods;
    for (size_t i = 0; i < c.mods.size(); ++i) {
      const std::wstring name = L"mod" + std::to_wstring(i) + L"\\assets.dsk";
      ASSERT_TRUE(root.WriteFile(name, BuildArchive(c.mods[i])));
      mods.push_back(root.Join(name));
    }
    ASSERT_EQ(ErrorOf([&] {
                // The folders cache\merged\dataxbox do not exist yet; the merge has to create
                // them.
                modsel_MergeDskArchive(root.Join(L"game\\assets.dsk"), mods,
                                       root.Join(L"cache\\merged\\dataxbox\\assets.dsk"));
              }),
              "(no exception)")
        << c.name;
    EXPECT_EQ(root.ReadFile(L"cache\\merged\\dataxbox\\assets.dsk").value_or("(missing)"),
              BuildArchive(c.merged))
        << c.name;
  }
}

// The mods differ from the game in both header word and trailer, so a value taken from a mod would
// show in the output.
TEST(DskArchiveMerge, HeaderWordAndTrailerFollowTheGameArchive) {
  kvtest::TempFolder root;
  const std::vector<Asset> game = {{1, "one"}, {2, "two"}};
  ASSERT_TRUE(root.WriteFile(L"game.dsk", BuildArchive(game, {true, 0x00010203})));
  ASSERT_TRUE(root.WriteFile(L"a.dsk", BuildArchive({{1, "ONE"}, {2, "two"}}, {false, 0x55})));
  ASSERT_TRUE(root.WriteFile(L"b.dsk", BuildArchive({{1, "one"}, {2, "TWO"}}, {true, 0x66})));
  modsel_MergeDskArchive(root.Join(L"game.dsk"), {root.Join(L"a.dsk"), root.Join(L"b.dsk")},
                         root.Join(L"out.dsk"));
  EXPECT_EQ(root.ReadFile(L"out.dsk").value_or(""),
            BuildArchive({{1, "ONE"}, {2, "TWO"}}, {true, 0x00010203}));

  // The reverse case: the game has no trailer while b.dsk has one. The mods are also swapped,
  // which changes nothing because they touch different assets, and the output of the first merge
  // is replaced.
  ASSERT_TRUE(root.WriteFile(L"plain.dsk", BuildArchive(game, {false, 7})));
  modsel_MergeDskArchive(root.Join(L"plain.dsk"), {root.Join(L"b.dsk"), root.Join(L"a.dsk")},
                         root.Join(L"out.dsk"));
  EXPECT_EQ(root.ReadFile(L"out.dsk").value_or(""),
            BuildArchive({{1, "ONE"}, {2, "TWO"}}, {false, 7}));
}

TEST(DskArchiveMerge, LargeAssetsAreCopiedWhole) {
  kvtest::TempFolder root;
  // An odd size, so that a copy in even-sized blocks ends with a partial one.
  std::string big(300001, '\0');
  // i * 31 alone would repeat every 256 bytes. The second term rises by one every 512 bytes, so
  // neighbouring stretches differ and a block that is skipped or written twice shows.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + (i >> 9));
  std::string bigChanged = big;
  // One flipped bit in the middle leaves the size equal, so the change is found by comparing the
  // bytes.
  bigChanged[150000] ^= 1;
  ASSERT_TRUE(root.WriteFile(L"game.dsk", BuildArchive({{1, big}, {2, "x"}})));
  ASSERT_TRUE(root.WriteFile(L"a.dsk", BuildArchive({{1, bigChanged}, {2, "x"}})));
  // This mod's first asset equals the game's, so the bytes changed by a.dsk must survive the
  // second mod.
  ASSERT_TRUE(root.WriteFile(L"b.dsk", BuildArchive({{1, big}, {2, "y"}})));
  modsel_MergeDskArchive(root.Join(L"game.dsk"), {root.Join(L"a.dsk"), root.Join(L"b.dsk")},
                         root.Join(L"out.dsk"));
  EXPECT_EQ(root.ReadFile(L"out.dsk").value_or(""), BuildArchive({{1, bigChanged}, {2, "y"}}));
}

TEST(DskArchiveMerge, FailuresLeaveTheOldOutputAndNoTemporaryFile) {
  kvtest::TempFolder root;
  ASSERT_TRUE(root.WriteFile(L"game.dsk", BuildArchive({{1, "one"}})));
  // Four bytes behind the data make the mod unreadable, so the merge fails while it reads its
  // sources.
  ASSERT_TRUE(root.WriteFile(L"bad.dsk", BuildArchive({{1, "one"}}) + "junk"));
  ASSERT_TRUE(root.WriteFile(L"out\\out.dsk", "previous"));
  EXPECT_EQ(ErrorOf([&] {
              modsel_MergeDskArchive(root.Join(L"game.dsk"), {root.Join(L"bad.dsk")},
                                     root.Join(L"out\\out.dsk"));
            }),
            DskError(root, L"bad.dsk", "Unsupported data after the indexed assets."));
  EXPECT_EQ(root.ReadFile(L"out\\out.dsk").value_or(""), "previous");

  // The output's name is taken by a folder: the merged file is written, then cannot replace it.
  ASSERT_TRUE(CreateDirectoryW(root.Join(L"out\\folder.dsk").c_str(), nullptr));
  // The file inside keeps the folder from being empty and later shows that its content was left
  // alone.
  ASSERT_TRUE(root.WriteFile(L"out\\folder.dsk\\inside", "i"));
  const std::string error = ErrorOf([&] {
    // The game archive serves as its own mod: a valid merge without changes, so nothing fails
    // before the last step.
    modsel_MergeDskArchive(root.Join(L"game.dsk"), {root.Join(L"game.dsk")},
                           root.Join(L"out\\folder.dsk"));
  });
  // The word in the error's text shows that the failure came from the final replacement and not
  // from an earlier step.
  EXPECT_NE(error.find("rename"), std::string::npos) << error;
  EXPECT_EQ(root.ReadFile(L"out\\folder.dsk\\inside").value_or(""), "i");

  WIN32_FIND_DATAW data;
  // Lists what both failed merges left in the folder. A temporary file beside the output would
  // appear as a third name.
  HANDLE find = FindFirstFileW(root.Join(L"out\\*").c_str(), &data);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  std::vector<std::wstring> names;
  do {
    // The wildcard also returns the entries . and .., which are dropped here.
    if (data.cFileName[0] != L'.') names.push_back(data.cFileName);
  } while (FindNextFileW(find, &data));
  FindClose(find);
  // FindFirstFileW promises no order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::wstring>{L"folder.dsk", L"out.dsk"}));
}

TEST(DskArchiveMerge, NeverWritesThroughALinkAtTheOutputName) {
  kvtest::TempFolder root;
  ASSERT_TRUE(root.WriteFile(L"game.dsk", BuildArchive({{1, "one"}})));
  ASSERT_TRUE(root.WriteFile(L"mod.dsk", BuildArchive({{1, "ONE"}})));
  ASSERT_TRUE(root.WriteFile(L"victim.txt", "do not touch"));
  // Windows may refuse to create links without the needed right, so the test is skipped then
  // instead of failing.
  if (!modlibtest::MakeFileLink(root.Join(L"out.dsk"), root.Join(L"victim.txt"))) {
    GTEST_SKIP() << "file links are not available here";
  }
  // Without this check the test could pass although the link leads nowhere.
  ASSERT_EQ(root.ReadFile(L"out.dsk").value_or(""),
            "do not touch");  // the name leads to the victim
  modsel_MergeDskArchive(root.Join(L"game.dsk"), {root.Join(L"mod.dsk")}, root.Join(L"out.dsk"));
  EXPECT_EQ(root.ReadFile(L"victim.txt").value_or(""), "do not touch");
  EXPECT_EQ(root.ReadFile(L"out.dsk").value_or(""), BuildArchive({{1, "ONE"}}));
  // The name must now belong to an ordinary file: the link itself was replaced, not followed.
  const DWORD attributes = GetFileAttributesW(root.Join(L"out.dsk").c_str());
  EXPECT_EQ(attributes & FILE_ATTRIBUTE_REPARSE_POINT, 0u);
}

// The folder an error names, or "(no error)".
std::wstring CreateErrorPath(const std::function<void()>& merge) {
  // Another kind of exception is not caught here and fails the calling test.
  try {
    merge();
  } catch (const std::filesystem::filesystem_error& error) {
    // The operation named in the text shows that the folder was refused while the path was being
    // prepared, before the output was written.
    EXPECT_NE(std::string(error.what()).find("create_directories"), std::string::npos)
        << error.what();
    return error.path1().wstring();
  }
  return L"(no error)";
}

TEST(DskArchiveMerge, NeverWritesThroughALinkOnTheOutputsPath) {
  // The link's target is a separate temporary folder, so a write that followed the link would
  // leave something there to find.
  kvtest::TempFolder outside;
  kvtest::TempFolder root;
  ASSERT_TRUE(root.WriteFile(L"game.dsk", BuildArchive({{1, "one"}})));
  ASSERT_TRUE(root.WriteFile(L"mod.dsk", BuildArchive({{1, "ONE"}})));
  ASSERT_TRUE(CreateDirectoryW(root.Join(L"cache").c_str(), nullptr));
  if (!MakeDirectoryLink(root.Join(L"cache\\merged"), outside.Path())) {
    GTEST_SKIP() << "directory links are not available here";
  }
  const std::wstring game = root.Join(L"game.dsk"), mod = root.Join(L"mod.dsk");
  // The output's own folder is the link.
  EXPECT_EQ(CreateErrorPath([&] {
              // Without a root argument, the folder that holds the output is still checked.
              modsel_MergeDskArchive(game, {mod}, root.Join(L"cache\\merged\\assets.dsk"));
            }),
            root.Join(L"cache\\merged"));
  // A link further up, below the cache folder given as the root.
  EXPECT_EQ(CreateErrorPath([&] {
              // Here dataxbox is the output's folder and the link is its parent. The root makes
              // the check begin below cache, and the error names the link, not dataxbox.
              modsel_MergeDskArchive(game, {mod}, root.Join(L"cache\\merged\\dataxbox\\assets.dsk"),
                                     root.Join(L"cache"));
            }),
            root.Join(L"cache\\merged"));
  // Neither refused merge may have created a file or a folder behind the link.
  EXPECT_EQ(modlibtest::NamesIn(outside.Path()), std::vector<std::wstring>());

  // Below a root, missing folders are created and the merge is written.
  modsel_MergeDskArchive(game, {mod}, root.Join(L"cache\\fresh\\dataxbox\\assets.dsk"),
                         root.Join(L"cache"));
  EXPECT_EQ(root.ReadFile(L"cache\\fresh\\dataxbox\\assets.dsk").value_or(""),
            BuildArchive({{1, "ONE"}}));
}

// The merge runs in a process of its own so that the test below can give it a time limit. The
// paths arrive in environment variables.
KV_CHILD_CASE(DskMergeOfOneMod) {
  wchar_t game[MAX_PATH], mod[MAX_PATH], out[MAX_PATH];
  if (!GetEnvironmentVariableW(L"KV_TEST_DSK_GAME", game, MAX_PATH) ||
      !GetEnvironmentVariableW(L"KV_TEST_DSK_MOD", mod, MAX_PATH) ||
      !GetEnvironmentVariableW(L"KV_TEST_DSK_OUT", out, MAX_PATH)) {
    // A code of its own tells a missing variable from a merge that failed.
    return 10;
  }
  modsel_MergeDskArchive(game, {mod}, out);
  return 0;
}

// Ids that all fall into one bucket of a standard hash set cost no more than sequential ones.
TEST(DskArchiveMerge, CollidingIdsTakeNoLongerThanSequentialOnes) {
  constexpr uint32_t kCount = kDskMaxAssets;
  std::unordered_set<uint64_t> probe;
  // Reserving first gives the bucket count of a set that is ready for all the ids. It is at least
  // kCount.
  probe.reserve(kCount);
  const uint64_t bucketCount = probe.bucket_count();
  kvtest::TempFolder root;
  // The mod deletes every game asset and adds as many new ones.
  ASSERT_TRUE(root.WriteFile(L"game.dsk", EmptyAssets(kCount, 0, 1)));
  // The ids start at kCount, just behind the game's last id, so none of them matches a game asset.
  ASSERT_TRUE(root.WriteFile(L"sequential.dsk", EmptyAssets(kCount, kCount, 1)));
  // The ids are bucketCount, 2 * bucketCount and so on, so each leaves remainder 0 when divided by
  // bucketCount. As bucketCount is at least kCount, they do not meet the game's ids either.
  ASSERT_TRUE(root.WriteFile(L"colliding.dsk", EmptyAssets(kCount, bucketCount, bucketCount)));
  const auto merge = [&](const wchar_t* mod, uint32_t timeoutMs) {
    const ULONGLONG start = GetTickCount64();
    const kvtest::ChildResult child =
        kvtest::RunChild("DskMergeOfOneMod",
                         {{"KV_TEST_DSK_GAME", kvtest::Utf8(root.Join(L"game.dsk"))},
                          {"KV_TEST_DSK_MOD", kvtest::Utf8(root.Join(mod))},
                          {"KV_TEST_DSK_OUT", kvtest::Utf8(root.Join(L"out.dsk"))}},
                         L"", timeoutMs);
    // These are EXPECT checks because the lambda returns a value, and ASSERT can be used just in
    // functions that return nothing.
    EXPECT_TRUE(child.started);
    EXPECT_FALSE(child.timedOut) << kvtest::Utf8(mod);
    EXPECT_EQ(child.exitCode, 0u) << child.standardError;
    // The time includes the start of the child, equally for both merges.
    return GetTickCount64() - start;
  };
  // This merge has to run first, since its time sets the limit for the other.
  const ULONGLONG sequential = merge(L"sequential.dsk", 60000);
  // The game's assets are gone and as many new ones are in, so the size is that of kCount empty
  // rows.
  EXPECT_EQ(root.ReadFile(L"out.dsk").value_or("").size(), 8 + 12 * size_t{kCount});
  // A generous bound: the quadratic set took over 25 minutes here.
  merge(L"colliding.dsk", static_cast<uint32_t>(3 * sequential + 10000));
  EXPECT_EQ(root.ReadFile(L"out.dsk").value_or(""), EmptyAssets(kCount, bucketCount, bucketCount));
}

TEST(DskArchiveMerge, OutputMayReplaceOneOfItsSources) {
  kvtest::TempFolder root;
  ASSERT_TRUE(root.WriteFile(L"game.dsk", BuildArchive({{1, "one"}, {2, "two"}})));
  ASSERT_TRUE(root.WriteFile(L"a.dsk", BuildArchive({{1, "ONE"}, {2, "two"}})));
  ASSERT_TRUE(root.WriteFile(L"b.dsk", BuildArchive({{1, "one"}, {2, "TWO"}})));
  // b.dsk is both the last mod and the output, so its bytes have to be read before the name is
  // replaced. Writing straight to the output would destroy the "TWO" that is still needed.
  modsel_MergeDskArchive(root.Join(L"game.dsk"), {root.Join(L"a.dsk"), root.Join(L"b.dsk")},
                         root.Join(L"b.dsk"));
  EXPECT_EQ(root.ReadFile(L"b.dsk").value_or(""), BuildArchive({{1, "ONE"}, {2, "TWO"}}));
}

TEST(DskArchiveMerge, MergedDirectoryAboveTheLimitIsRefused) {
  // A game archive at the asset limit; the first mod swaps one asset for a new one, the second
  // brings the swapped one back changed: one asset more than any archive may hold.
  constexpr uint32_t kCount = kDskMaxAssets;
  std::string game = U32(kCount) + U32(0);
  // Both mods start from the header alone, as the rows are added in the loop.
  std::string first = game;
  std::string second = game;
  game.reserve(8 + 12 * size_t{kCount});
  for (uint32_t i = 0; i < kCount; ++i) {
    // Asset 0 is the one with data, a single byte; the others are empty and the same in all three
    // archives.
    const std::string row = U32(i == 0 ? 1 : 0) + U32(0) + U32(i);
    game += row;
    first += i == 0 ? U32(0) + U32(1) + U32(0) : row;  // id 0 replaced by id 1 << 32
    // The same row as the game's; the difference lies in the data byte added below.
    second += i == 0 ? U32(1) + U32(0) + U32(0) : row;
  }
  // The byte belongs to asset 0. The first mod gets none, because its sizes are all 0.
  game += "g";
  second += "s";
  kvtest::TempFolder root;
  ASSERT_TRUE(root.WriteFile(L"game.dsk", game));
  ASSERT_TRUE(root.WriteFile(L"first.dsk", first));
  ASSERT_TRUE(root.WriteFile(L"second.dsk", second));
  // The first mod deletes asset 0 and adds 1 << 32, which keeps the count at kCount. The second
  // lacks the added asset, but additions stay, and its "s" differs from the game's "g", so asset 0
  // returns: kCount + 1. Each source is valid by itself, so the error names the output.
  EXPECT_EQ(ErrorOf([&] {
              modsel_MergeDskArchive(root.Join(L"game.dsk"),
                                     {root.Join(L"first.dsk"), root.Join(L"second.dsk")},
                                     root.Join(L"out.dsk"));
            }),
            DskError(root, L"out.dsk", "Invalid archive directory."));
  // The refusal must leave no output behind, not even an incomplete one.
  EXPECT_EQ(GetFileAttributesW(root.Join(L"out.dsk").c_str()), INVALID_FILE_ATTRIBUTES);
}

}  // namespace

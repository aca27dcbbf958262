// The mod list file: texts of mod-loader.ini to lists, the written bytes, the settings-file test.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>

#include "bench/testbench.h"
#include "setup/modlib/modlib.h"
#include "tests/setup/modlib/modlib_fixtures.h"

namespace {

// WriteFile takes bytes, so each 16-bit unit is split by hand, low byte first: the mark 0xFEFF
// becomes FF FE, which identifies UTF-16LE.
std::string Utf16(const std::wstring& text) {
  std::string bytes;
  for (wchar_t c : text) {
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  return bytes;
}

// One text and the list it must give. separate starts as true because saves are separate unless
// the file turns them off, so a case names it just to expect false.
struct ListCase {
  const char* name;
  std::vector<std::wstring> folders;   // created below mods
  std::wstring ini;                    // mod-loader.ini, written as UTF-16LE with its mark
  std::vector<std::wstring> expected;  // "name:1" / "name:0" in order
  bool separate = true;
};

// In the second case the sections give two:1 and one:0 in file order, then the unlisted folder
// three follows as three:0. In the first case B sorts between a and c without regard to case, yet
// a saved name must match its folder exactly: ModA does not enable moda.
TEST(ModList, TextsBecomeListsInSavedThenNewOrder) {
  const std::vector<ListCase> cases = {
      {"no ini", {L"c", L"B", L"a"}, L"", {L"B:0", L"a:0", L"c:0"}},
      {"saved order first, new appended disabled",
       {L"one", L"two", L"three"},
       L"[Loader]\r\nCount=2\r\nSeparateSaves=0\r\n[Mod.0]\r\nFolder=\"two\"\r\nEnabled=1\r\n"
       L"[Mod.1]\r\nFolder=\"one\"\r\nEnabled=0\r\n",
       {L"two:1", L"one:0", L"three:0"},
       false},
      {"other case is a new folder",
       {L"moda"},
       L"[Loader]\r\nCount=1\r\n[Mod.0]\r\nFolder=\"ModA\"\r\nEnabled=1\r\n",
       {L"moda:0"}},
      {"first of two sections wins",
       {L"x"},
       L"[loader]\r\ncount=2\r\n[Mod.0]\r\nFolder=x\r\nEnabled=1\r\n[Mod.1]\r\nFolder=x\r\n"
       L"Enabled=0\r\n",
       {L"x:1"}},
      {"leading space kept by quotes",
       {L" spaced"},
       L"[Loader]\r\nCount=1\r\n[Mod.0]\r\nFolder=\" spaced\"\r\nEnabled=7\r\n",
       {L" spaced:1"}},
  };
  for (const ListCase& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::TempFolder program;
    for (const std::wstring& folder : c.folders) {
      ASSERT_TRUE(program.WriteFile(L"mods\\" + folder + L"\\file.txt", "x"));
    }
    // A plain file among the mod folders must not become an entry, so no expected list names it.
    ASSERT_TRUE(program.WriteFile(L"mods\\loose.txt", "not a mod"));
    // An empty text stands for a missing file, not for a file of zero length.
    if (!c.ini.empty()) {
      ASSERT_TRUE(program.WriteFile(L"mod-loader.ini", Utf16(L"\xFEFF" + c.ini)));
    }
    const ModList list = modsel_ReadModList(program.Path());
    std::vector<std::wstring> got;
    for (const ModListEntry& entry : list.entries) {
      got.push_back(entry.folder_name + (entry.enabled ? L":1" : L":0"));
      // The path is rebuilt from the name, which also shows that a leading space survives in it.
      EXPECT_EQ(entry.folder_path, program.Join(L"mods\\" + entry.folder_name));
    }
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(list.separate_saves, c.separate);
  }
}

// The list as the system's profile functions read it, one call per key: what the reading of the
// file in one piece must agree with.
std::vector<std::wstring> ProfileReading(const std::wstring& program, bool* separate) {
  const std::wstring file = program + L"\\mod-loader.ini";
  // With null section, key and value the system drops its cached copy of the file, so the calls
  // below read the bytes that were just written.
  WritePrivateProfileStringW(nullptr, nullptr, nullptr, file.c_str());
  *separate = GetPrivateProfileIntW(L"Loader", L"SeparateSaves", 1, file.c_str()) != 0;
  const UINT count = GetPrivateProfileIntW(L"Loader", L"Count", 0, file.c_str());
  // The folders still without an entry. Names leave this vector as sections claim them, and the
  // rest is appended at the end.
  std::vector<std::wstring> names = modlibtest::NamesIn(program + L"\\mods");
  std::vector<std::wstring> result;
  std::vector<wchar_t> buffer(32768);
  // The second bound keeps an absurd count from running through billions of sections; the counts
  // in the texts below stay far under it.
  for (UINT i = 0; i < count && i < 64; ++i) {
    const std::wstring section = L"Mod." + std::to_wstring(i);
    const DWORD length = GetPrivateProfileStringW(section.c_str(), L"Folder", L"", buffer.data(),
                                                  32768, file.c_str());
    const std::wstring name(buffer.data(), length);
    const auto found = std::find(names.begin(), names.end(), name);
    // Skips a section without a folder name, one whose folder does not exist, and a second section
    // for a folder already taken. The comparison is exact, so a name in other case counts as not
    // found.
    if (name.empty() || found == names.end()) continue;
    // Any number but 0 enables the mod; a missing key reads as 0.
    const bool enabled = GetPrivateProfileIntW(section.c_str(), L"Enabled", 0, file.c_str()) != 0;
    result.push_back(name + (enabled ? L":1" : L":0"));
    // Removing the name makes the first section for a folder win and keeps the folder out of the
    // disabled rest.
    names.erase(found);
  }
  for (const std::wstring& name : names) result.push_back(name + L":0");
  return result;
}

// Texts a user or another tool may leave in mod-loader.ini; each is read as the profile
// functions read it. The folders are a, b, c and "two words".
TEST(ModList, ReadingTheFileInOnePieceAgreesWithTheProfileFunctions) {
  // The cases hold raw bytes, since the encoding, the mark and the line ends are part of what is
  // tested. They state no expected list: both readers run on the same file and must agree, so a
  // new case needs its text alone.
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"ANSI, no mark",
       "[Loader]\r\nCount=3\r\nSeparateSaves=0\r\n[Mod.0]\r\nFolder=c\r\nEnabled=1\r\n"
       "[Mod.2]\r\nFolder=a\r\nEnabled=1\r\n"},
      {"UTF-8 mark, line feeds only",
       "\xEF\xBB\xBF[Loader]\nCount=2\n[Mod.1]\nFolder=b\nEnabled=1\n"},
      {"blanks around names and values",
       "  [Loader]  \r\n  Count  =  2  \r\n[Mod.0]\r\n\t Folder\t= two words \r\n Enabled = 1\r\n"
       "[Mod.1]\r\nFolder =  \"c\"  \r\nEnabled=\t1\r\n"},
      {"case of sections and keys",
       "[LOADER]\r\ncOUNT=2\r\n[mod.0]\r\nFOLDER=b\r\nenabled=1\r\n[MOD.1]\r\nfolder=a\r\n"},
      {"quotes",
       "[Loader]\r\nCount=4\r\n[Mod.0]\r\nFolder='a'\r\nEnabled=1\r\n[Mod.1]\r\n"
       "Folder=\"b\r\nEnabled=1\r\n[Mod.2]\r\nFolder=\"c'\r\n[Mod.3]\r\nFolder=\"\"\r\n"},
      {"first key and first section win",
       "[Loader]\r\nCount=2\r\nCount=0\r\n[Mod.0]\r\nFolder=a\r\nFolder=b\r\nEnabled=0\r\n"
       "Enabled=1\r\n[Mod.1]\r\nEnabled=1\r\n[Mod.1]\r\nFolder=c\r\nEnabled=1\r\n"},
      {"numbers",
       "[Loader]\r\nCount= +3x\r\nSeparateSaves=\r\n[Mod.0]\r\nFolder=a\r\nEnabled=-1\r\n"
       "[Mod.1]\r\nFolder=b\r\nEnabled=0x1\r\n[Mod.2]\r\nFolder=c\r\nEnabled=yes\r\n"},
      {"other bases",
       "[Loader]\r\nCount=0x4\r\nSeparateSaves=0b0\r\n[Mod.0]\r\nFolder=a\r\nEnabled=0o0\r\n"
       "[Mod.1]\r\nFolder=b\r\nEnabled=0b10\r\n[Mod.2]\r\nFolder=c\r\nEnabled=0xg\r\n"
       "[Mod.3]\r\nFolder=two words\r\nEnabled=0\r\n"},
      {"comments, keys before any section, lines without =",
       "Count=9\r\n; [Mod.0]\r\n[Loader]\r\n;Count=1\r\nCount=1\r\nno equals here\r\n"
       "[Mod.0]\r\n# Folder=b\r\nFolder=a\r\nEnabled=1\r\n"},
      {"a broken section header",
       "[Loader]\r\nCount=2\r\n[Mod.0\r\nFolder=a\r\n[Mod.1]\r\nFolder=b\r\n"},
      {"spaces inside the brackets",
       "[Loader]\r\nCount=1\r\n[ Mod.0 ]\r\nFolder=a\r\nEnabled=1\r\n"},
      {"a value longer than the profile functions' number buffer",
       "[Loader]\r\nCount=1\r\n[Mod.0]\r\nFolder=a\r\nEnabled=000000000000000000000000000001\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case also gives the profile functions a new path, so nothing cached
    // from the case before can be read.
    kvtest::TempFolder program;
    for (const wchar_t* folder : {L"a", L"b", L"c", L"two words"}) {
      ASSERT_TRUE(program.WriteFile(L"mods\\" + std::wstring(folder) + L"\\f", "x"));
    }
    ASSERT_TRUE(program.WriteFile(L"mod-loader.ini", c.bytes));
    bool separate = false;
    const std::vector<std::wstring> expected = ProfileReading(program.Path(), &separate);
    const ModList list = modsel_ReadModList(program.Path());
    std::vector<std::wstring> got;
    for (const ModListEntry& entry : list.entries) {
      got.push_back(entry.folder_name + (entry.enabled ? L":1" : L":0"));
    }
    EXPECT_EQ(got, expected);
    EXPECT_EQ(list.separate_saves, separate);
  }
}

// The limit is tested from both sides: 100001 is refused, 100000 is accepted. A count of -1 must
// be refused like one that is too large, not read as an empty list.
TEST(ModList, CountLimit) {
  kvtest::TempFolder program;
  for (const char* count : {"100001", "-1"}) {
    ASSERT_TRUE(program.WriteFile(L"mod-loader.ini", std::string("[Loader]\r\nCount=") + count));
    // The same path is rewritten with other bytes, so the system's cached copy is dropped after
    // each write.
    WritePrivateProfileStringW(nullptr, nullptr, nullptr, program.Join(L"mod-loader.ini").c_str());
    EXPECT_EQ(modlibtest::ErrorOf([&] { modsel_ReadModList(program.Path()); }),
              "Invalid mod list in mod-loader.ini.");
  }
  // The limit itself is read to its last section.
  ASSERT_TRUE(program.WriteFile(L"mods\\last\\f", "x"));
  // A count of 100000 means sections 0 to 99999. The last one alone is present, so a reader that
  // stopped early or gave up at the first missing section would not reach it.
  ASSERT_TRUE(program.WriteFile(L"mod-loader.ini",
                                "[Loader]\r\nCount=100000\r\n[mod.99999]\r\n"
                                "Folder=last\r\nEnabled=1\r\n"));
  WritePrivateProfileStringW(nullptr, nullptr, nullptr, program.Join(L"mod-loader.ini").c_str());
  const ModList last = modsel_ReadModList(program.Path());
  ASSERT_EQ(last.entries.size(), 1u);
  // This is the check that proves the section was read: the folder would also be listed without
  // it, but disabled.
  EXPECT_TRUE(last.entries[0].enabled);
  // The folder has to go before a file can take its name.
  ASSERT_TRUE(kvtest::RemoveTree(program.Join(L"mods")));
  // A file where the mods folder should be is the file system's error.
  ASSERT_TRUE(program.WriteFile(L"mods", "file"));
  // The text comes from the system, so the test asks just for some error.
  EXPECT_NE(modlibtest::ErrorOf([&] { modsel_ReadModList(program.Path()); }), "(no exception)");
}

TEST(ModList, WriterBytesAndRoundTrip) {
  kvtest::TempFolder program;
  ASSERT_TRUE(program.WriteFile(L"mods\\ b\\f", "x"));
  ASSERT_TRUE(program.WriteFile(L"mods\\a\\f", "x"));
  ModList list;
  list.separate_saves = false;
  list.entries = {{L" b", program.Join(L"mods\\ b"), true},
                  {L"a", program.Join(L"mods\\a"), false}};
  // The list is neither sorted nor filtered on the way out: the sections follow the order of the
  // entries, and disabled mods are written too. The quotes around the name keep the leading space
  // of " b" when the file is read back.
  modsel_WriteModList(program.Path(), list);
  const std::wstring expected =
      L"\xFEFF[Loader]\r\nCount=2\r\nSeparateSaves=0\r\n\r\n[Mod.0]\r\nFolder=\" b\"\r\n"
      L"Enabled=1\r\n\r\n[Mod.1]\r\nFolder=\"a\"\r\nEnabled=0\r\n";
  EXPECT_EQ(program.ReadFile(L"mod-loader.ini").value_or(""), Utf16(expected));
  // The name used while writing must be gone once the list is in place.
  EXPECT_FALSE(program.ReadFile(L"mod-loader.ini.preparing").has_value());
  const ModList read = modsel_ReadModList(program.Path());
  ASSERT_EQ(read.entries.size(), 2u);
  EXPECT_EQ(read.entries[0].folder_name, L" b");
  EXPECT_TRUE(read.entries[0].enabled);
  EXPECT_FALSE(read.separate_saves);

  ModList bad = list;
  // A line feed inside the name would end the Folder line early and turn the rest into a line of
  // its own.
  bad.entries[1].folder_name = L"a\nb";
  EXPECT_EQ(modlibtest::ErrorOf([&] { modsel_WriteModList(program.Path(), bad); }),
            "Mod folder names cannot contain newlines.");
  // The refusal has to come before the saved file is touched, so the earlier list is still there
  // byte for byte.
  EXPECT_EQ(program.ReadFile(L"mod-loader.ini").value_or(""), Utf16(expected));
  // The target held as a folder: the replacement fails and the message says so.
  kvtest::TempFolder blocked;
  // Writing a file below that name makes mod-loader.ini a folder with content.
  ASSERT_TRUE(blocked.WriteFile(L"mod-loader.ini\\x", "x"));
  EXPECT_EQ(modlibtest::ErrorOf([&] { modsel_WriteModList(blocked.Path(), list); }),
            "Cannot save mod selection.");
}

TEST(ModList, SettingsFiles) {
  // The last extension of the file name decides, in upper or lower case.
  for (const wchar_t* yes : {L"settings.JSON", L"a.Config", L"x\\y.ini", L"c.yml", L"d.XML"}) {
    EXPECT_TRUE(modsel_IsSettingsFile(yes)) << kvtest::Utf8(yes);
  }
  // A name that is nothing but .ini has no extension, a dot in a folder name does not count, and
  // in a.ini.bak the extension is .bak.
  for (const wchar_t* no : {L"notes.txt", L".ini", L"Makefile", L"dir.ini\\file", L"a.ini.bak"}) {
    EXPECT_FALSE(modsel_IsSettingsFile(no)) << kvtest::Utf8(no);
  }
}

}  // namespace

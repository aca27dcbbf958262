// The launch preparation: classification of mod files with every refusal, a modded cache read
// back through the runtime's own readers, reuse, rebuild and removal of caches, locks, limits.
#include <gtest/gtest.h>

#include <windows.h>

#include "runtime/kernel/kernel.h"
#include "setup/modlib/modlib.h"
#include "tests/setup/mod_launch_fixture.h"
#include "tests/setup/modlib/modlib_fixtures.h"

namespace {

using modlaunchtest::CacheFolders;
using modlaunchtest::Install;
using modlaunchtest::ListOf;
using modlaunchtest::MakeInstall;
using modlibtest::ErrorOf;

// One row of the table: the files of a single mod and either the refusal they cause or the place
// where they end up.
struct ClassCase {
  const char* name;
  std::vector<std::pair<std::wstring, std::string>> files;  // below mods\m
  // Matched as a part of the message, so a row may give just the words that matter.
  std::string error = "";         // empty: prepared
  std::wstring overlayKey = L"";  // a key the overlay then holds
  std::wstring runtimeFile = L""; // a file then beside the runtime (relative to runtime)
  bool plugin = false;
};

TEST(ModCache, ClassificationOfModFiles) {
  const std::string launchRefusal = "Mods may not replace the game executable or include player saves.";
  const std::string pluginsRefusal = "The plugins directory is reserved for managed plugin files.";
  const std::vector<ClassCase> cases = {
      {"top-level dsk is a game archive", {{L"assets.dsk", modlaunchtest::ModArchive(1, "x")}},
       "", L"dataxbox\\assets.dsk"},
      {"game_files prefixes removed", {{L"game_files\\kestrion-retail\\DATAxbox\\new.bin", "n"}},
       "", L"dataxbox\\new.bin"},
      {"a game path is a game file", {{L"Textures\\A.tex", "t"}}, "", L"textures\\a.tex"},
      {"movies are game files", {{L"movies\\intro.xmv", "m"}}, "", L"movies\\intro.xmv"},
      {"loose file beside the runtime", {{L"README.txt", "r"}, {L"x.bin", "b"}}, "", L"", L"readme.txt"},
      {"plugin mod stages loose files", {{L"README.txt", "r"}}, "", L"", L"plugins\\p1\\readme.txt", true},
      {"runtime name", {{L"KESTRION_VELKO.EXE", "x"}}, launchRefusal},
      {"setup name", {{L"Kestrion Ashbound.exe", "x"}}, launchRefusal},
      {"saves", {{L"saves\\slot.sav", "x"}}, launchRefusal},
      {"mod-saves", {{L"Mod-Saves\\slot.sav", "x"}}, launchRefusal},
      {"plugins folder", {{L"plugins\\x.dll", "x"}}, pluginsRefusal},
      {"plugins folder in a plugin mod", {{L"plugins\\x.dll", "x"}}, pluginsRefusal, L"", L"", true},
      {"default.xbe",
       {{L"default.xbe", "x"}},
       "Mods cannot replace default.xbe: the game's code would have to be translated again, which "
       "the mod loader does not support."},
      {"broken archive replacing nothing", {{L"dataxbox\\other.dsk", "not an archive"}}, "DSK"},
      {"one mod naming a game file twice",
       {{L"textures\\a.tex", "1"}, {L"game_files\\textures\\a.tex", "2"}},
       "both replace the game file 'textures\\a.tex'"},
  };
  for (const ClassCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh installation for each row keeps caches and mod files of earlier rows out of the
    // folder checks.
    Install install;
    MakeInstall(&install);
    if (c.plugin) modlaunchtest::WritePluginMod(install, L"m", "p1");
    for (const auto& [relative, bytes] : c.files) ASSERT_TRUE(install.Write(L"mods\\m\\" + relative, bytes));
    LaunchRecord record;
    // ErrorOf hands back only the message, so the record leaves the lambda through the captured
    // variable.
    const std::string error = ErrorOf([&] {
      record = modsel_PrepareLaunch(install.program, install.game, ListOf(install, {{L"m", true}}), false);
    });
    if (!c.error.empty()) {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
      // A refusal must leave no cache folder behind, not even a partly built one.
      EXPECT_TRUE(CacheFolders(install).empty());
      continue;
    }
    ASSERT_EQ(error, "(no exception)");
    const std::wstring cache = install.Path(L"mod-cache\\" + CacheFolders(install).at(0));
    if (!c.overlayKey.empty()) {
      EXPECT_TRUE(modlibtest::NamesIn(cache + L"\\namespace").size() > 0);
      // The namespace folder holds an entry at the path of each key checked here, next to the
      // index file that the record names.
      EXPECT_NE(GetFileAttributesW((cache + L"\\namespace\\" + c.overlayKey).c_str()),
                INVALID_FILE_ATTRIBUTES);
      EXPECT_EQ(record.overlay_path, cache + L"\\overlay.bin");
    }
    if (!c.runtimeFile.empty()) {
      EXPECT_NE(GetFileAttributesW((cache + L"\\runtime\\" + c.runtimeFile).c_str()),
                INVALID_FILE_ATTRIBUTES);
    }
  }
}

// Reads an overlay index the way the runtime does, through the kernel's reader.
std::wstring OverlayTarget(const LaunchRecord& record, const wchar_t* relative) {
  // The reader takes no path arguments; it learns the index and the cache from these two
  // variables, so they must be set before the load.
  SetEnvironmentVariableW(L"KESTRION_MOD_OVERLAY", record.overlay_path.c_str());
  SetEnvironmentVariableW(L"KESTRION_MOD_CACHE", record.mod_cache.c_str());
  // The loaded overlay is state shared by the whole process. Unloading before and after keeps one
  // lookup from answering out of another record's index.
  xbox_UnloadModOverlay();
  std::wstring target;
  // An overlay that fails to load, is inactive or has no entry for the path gives an empty string,
  // which no expected path equals.
  if (xbox_LoadModOverlay() && xbox_OverlayActive()) {
    wchar_t host[kHostPathCapacity];
    if (xbox_OverlayLookup(relative, host, kHostPathCapacity)) target = host;
  }
  xbox_UnloadModOverlay();
  SetEnvironmentVariableW(L"KESTRION_MOD_OVERLAY", nullptr);
  SetEnvironmentVariableW(L"KESTRION_MOD_CACHE", nullptr);
  return target;
}

TEST(ModCache, ModdedCacheThroughTheRuntimeReaders) {
  Install install;
  MakeInstall(&install);
  // Both mods bring the same archive and the same texture, to set the two rules side by side:
  // archives are merged, while for plain files the later mod in the list wins. The first mod names
  // its archive at the top level and the second under dataxbox, yet both mean the same game file.
  install.Write(L"mods\\first\\assets.dsk", modlaunchtest::ModArchive(1, "first's one"));
  install.Write(L"mods\\first\\textures\\a.tex", "first texture");
  install.Write(L"mods\\second\\dataxbox\\assets.dsk", modlaunchtest::ModArchive(7, "second's seven"));
  install.Write(L"mods\\second\\textures\\a.tex", "second texture");
  install.Write(L"mods\\second\\dataxbox\\\xC9.bin", "upper");
  for (const wchar_t* id : {L"c", L"a", L"b"}) {
    modlaunchtest::WritePluginMod(install, std::wstring(L"plug-") + id, kvtest::Utf8(id));
    install.Write(std::wstring(L"mods\\plug-") + id + L"\\config.json", "{}");
  }
  // The plugins stand in the order c, a, b, which is not alphabetical, so sorting them anywhere on
  // the way would show up in active.list.
  const ModList list = ListOf(install, {{L"first", true}, {L"plug-c", true}, {L"second", true},
                                        {L"plug-a", true}, {L"off", false}, {L"plug-b", true}});
  const LaunchRecord record = modsel_PrepareLaunch(install.program, install.game, list, false);
  ASSERT_EQ(CacheFolders(install).size(), 1u);
  const std::wstring cache = install.Path(L"mod-cache\\" + CacheFolders(install)[0]);
  EXPECT_EQ(record.exe_path, cache + L"\\runtime\\kestrion_velko.exe");
  EXPECT_EQ(record.working_folder, cache + L"\\runtime");
  EXPECT_EQ(record.mod_cache, cache + L"\\storage");
  // Modded saves and plugin settings lie outside the cache folder, so they survive when the cache
  // is replaced. These are string comparisons, so the forward slashes in some expected paths count
  // too.
  EXPECT_EQ(record.save_folder, install.Path(L"mod-saves/kestrion"));
  EXPECT_EQ(record.config_root, install.program);
  EXPECT_EQ(record.plugin_list, cache + L"\\runtime\\plugins/active.list");
  EXPECT_EQ(record.plugin_settings, install.Path(L"plugin-settings"));
  EXPECT_TRUE(record.launcher_lock);

  // The later mod wins a plain file; two archives are merged and the overlay names the merge.
  EXPECT_EQ(OverlayTarget(record, L"TEXTURES\\A.TEX"), install.Path(L"mods\\second\\textures\\a.tex"));
  // Letters beyond ASCII are not folded by either program.
  EXPECT_EQ(OverlayTarget(record, L"DATAXBOX\\\xC9.bin"), install.Path(L"mods\\second\\dataxbox\\\xC9.bin"));
  const std::wstring merged = OverlayTarget(record, L"dataxbox\\assets.dsk");
  EXPECT_EQ(merged, cache + L"\\merged\\dataxbox\\assets.dsk");
  const DskArchiveContents contents = modsel_ReadDskArchive(merged);
  ASSERT_EQ(contents.entries.size(), 3u);
  // Entry 0 has the 11 bytes of the first mod's text and entry 2 has the id 7 from the second, so
  // neither mod's change is lost in the merge.
  EXPECT_EQ(contents.entries[0].size, std::string("first's one").size());
  EXPECT_EQ(contents.entries[2].Id(), 7u);

  // The list is a header line followed by one plugin id per line in the order of the mod list.
  EXPECT_EQ(install.Read(L"mod-cache\\" + CacheFolders(install)[0] + L"\\runtime\\plugins\\active.list"),
            "KESTRION_PLUGINS_1\nc\na\nb\n");
  // The config.json shipped in the mod folder becomes the plugin's settings file, under its id "a"
  // and not under the folder name "plug-a".
  EXPECT_EQ(install.Read(L"plugin-settings\\a\\config.json"), "{}");
  EXPECT_EQ(install.Read(L"mod-cache\\" + CacheFolders(install)[0] + L"\\ready"), "1\r\n");
  // The DSK switches land in the runtime copy's settings file.
  const std::wstring ini = cache + L"\\runtime\\modcompatibility.ini";
  // Each default differs from the expected value, 0 against 1 and 9 against 0, so a missing key or
  // file fails the check instead of passing by default.
  EXPECT_EQ(GetPrivateProfileIntW(L"Mods", L"extended_graphics_memory", 0, ini.c_str()), 1u);
  EXPECT_EQ(GetPrivateProfileIntW(L"Mods", L"expanded_world_properties", 0, ini.c_str()), 1u);
  EXPECT_EQ(GetPrivateProfileIntW(L"Mods", L"permadeath", 9, ini.c_str()), 0u);
  EXPECT_EQ(install.Read(L"mod-cache\\" + CacheFolders(install)[0] + L"\\runtime\\helper.dll"), "MZ helper");
}

// Gives the last write time as one 64-bit number, built from the two 32-bit halves so that it can
// be compared directly. The zeroed structure makes the result 0 when the file cannot be queried.
uint64_t WriteTime(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data);
  return (uint64_t{data.ftLastWriteTime.dwHighDateTime} << 32) | data.ftLastWriteTime.dwLowDateTime;
}

// The same mod is prepared unchanged, then changed, then for a vanilla launch. Each modded record
// goes out of scope before the next step because it holds the launcher lock, which would refuse
// the next preparation.
TEST(ModCache, ReuseRebuildAndRemoval) {
  Install install;
  MakeInstall(&install);
  install.Write(L"mods\\tex\\textures\\a.tex", "mod texture");
  const ModList list = ListOf(install, {{L"tex", true}});
  std::wstring first;
  {
    const LaunchRecord record = modsel_PrepareLaunch(install.program, install.game, list, false);
    first = CacheFolders(install).at(0);
  }
  const std::wstring index = install.Path(L"mod-cache\\" + first + L"\\overlay.bin");
  // Backdate the index: a rewrite would give it the current time again.
  HANDLE file = CreateFileW(index.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  // FILETIME lists the low half first, so this is 0x01D0000010000000, far enough back to differ
  // from any time a rewrite would set.
  FILETIME old = {0x10000000u, 0x01D00000u};
  ASSERT_TRUE(SetFileTime(file, nullptr, nullptr, &old));
  CloseHandle(file);
  // The time is read back from the file instead of taken from the constant, so rounding by the
  // file system cannot upset the later comparison.
  const uint64_t before = WriteTime(index);
  { modsel_PrepareLaunch(install.program, install.game, list, false); }
  // The same folder name and an untouched index together show reuse; a rebuild into the same
  // folder would pass the first check alone.
  EXPECT_EQ(CacheFolders(install), std::vector<std::wstring>{first});
  EXPECT_EQ(WriteTime(index), before);

  // The new text has the same length as the old one, so the file size alone cannot reveal the
  // change. The changed mod must get a new cache folder, and the old one must be gone.
  install.Write(L"mods\\tex\\textures\\a.tex", "mod texturE");
  { modsel_PrepareLaunch(install.program, install.game, list, false); }
  const std::vector<std::wstring> now = CacheFolders(install);
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(now[0], first);

  // A vanilla launch removes every cache and never uses the separate saves.
  const LaunchRecord vanilla = modsel_PrepareLaunch(install.program, install.game, list, true);
  EXPECT_TRUE(CacheFolders(install).empty());
  EXPECT_EQ(vanilla.save_folder, install.Path(L"saves/kestrion"));
  EXPECT_EQ(vanilla.exe_path, install.Path(L"kestrion_velko.exe"));
  EXPECT_TRUE(vanilla.overlay_path.empty() && vanilla.mod_cache.empty() && vanilla.plugin_list.empty());
}

TEST(ModCache, LocksAndOldCachesInUse) {
  Install install;
  MakeInstall(&install);
  install.Write(L"mods\\tex\\textures\\a.tex", "one");
  const ModList list = ListOf(install, {{L"tex", true}});
  // Keeping the record keeps the lock, so even a vanilla preparation is refused.
  LaunchRecord held = modsel_PrepareLaunch(install.program, install.game, list, false);
  EXPECT_EQ(ErrorOf([&] { modsel_PrepareLaunch(install.program, install.game, list, true); }),
            "Close the running game or other launcher before preparing another launch.");
  const std::wstring old = install.Path(L"mod-cache\\" + CacheFolders(install).at(0));
  // Assigning an empty record drops the lock. Without this the attempts below would stop at the
  // lock message and not reach the old cache.
  held = LaunchRecord();

  // The changed file calls for a different cache, which means the old one has to be removed first.
  // The next two blocks each hold one of its files open to stop that.
  install.Write(L"mods\\tex\\textures\\a.tex", "two");
  {
    // A share mode of 0 lets nobody else open build.lock, as if another launcher were working on
    // that cache.
    HANDLE busy = CreateFileW((old + L"\\build.lock").c_str(), GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(ErrorOf([&] { modsel_PrepareLaunch(install.program, install.game, list, false); }),
              "An older mod profile is in use. Close the other launcher.");
    CloseHandle(busy);
  }
  {
    // Others may read this file but not write or delete it, which stands for a running game that
    // keeps its program file in use.
    HANDLE running = CreateFileW((old + L"\\runtime\\kestrion_velko.exe").c_str(), GENERIC_READ,
                                 FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(ErrorOf([&] { modsel_PrepareLaunch(install.program, install.game, list, false); }),
              "Close the running modded game before changing profiles.");
    CloseHandle(running);
  }
  EXPECT_EQ(CacheFolders(install).size(), 1u);  // nothing removed by the refused runs
  // A read-only runtime copy (an older cache, or a read-only program) never blocks the removal.
  const std::wstring program = old + L"\\runtime\\kestrion_velko.exe";
  // Windows refuses to delete a file with the read-only attribute, so the removal has to clear it
  // first.
  ASSERT_TRUE(SetFileAttributesW(program.c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(ErrorOf([&] { modsel_PrepareLaunch(install.program, install.game, list, false); }),
            "(no exception)");
  ASSERT_EQ(CacheFolders(install).size(), 1u);
  // One folder with a different name means that the old cache was removed and the new one built in
  // the same run.
  EXPECT_NE(install.Path(L"mod-cache\\" + CacheFolders(install)[0]), old);
}

TEST(ModCache, ReadOnlyProgramIsCopiedWritable) {
  Install install;
  MakeInstall(&install);
  install.Write(L"mods\\tex\\textures\\a.tex", "one");
  // A plain Windows file copy takes the read-only attribute along, and such a copy would hinder
  // the later removal of the cache.
  ASSERT_TRUE(SetFileAttributesW(install.Path(L"kestrion_velko.exe").c_str(), FILE_ATTRIBUTE_READONLY));
  { modsel_PrepareLaunch(install.program, install.game, ListOf(install, {{L"tex", true}}), false); }
  const std::wstring copy =
      install.Path(L"mod-cache\\" + CacheFolders(install).at(0) + L"\\runtime\\kestrion_velko.exe");
  EXPECT_EQ(GetFileAttributesW(copy.c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
  // The original is made deletable again.
  SetFileAttributesW(install.Path(L"kestrion_velko.exe").c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST(ModCache, PluginLimit) {
  Install install;
  MakeInstall(&install);
  std::vector<std::pair<std::wstring, bool>> mods;
  // 129 plugins are one more than the limit of 128.
  for (int i = 0; i < 129; ++i) {
    const std::wstring name = L"p" + std::to_wstring(i);
    modlaunchtest::WritePluginMod(install, name, kvtest::Utf8(name));
    mods.emplace_back(name, true);
  }
  EXPECT_EQ(ErrorOf([&] { modsel_PrepareLaunch(install.program, install.game, ListOf(install, mods), false); }),
            "129 plugins are enabled, but the game loads at most 128. Disable some plugins and "
            "launch again.");
  // The fixture reads an absent file as "(missing)", so this shows that the lock file was not even
  // created.
  EXPECT_EQ(install.Read(L"mod-loader.lock"), "(missing)");  // refused before the lock
  // With one plugin fewer the list holds exactly 128, which must still be accepted.
  mods.pop_back();
  { EXPECT_EQ(ErrorOf([&] { modsel_PrepareLaunch(install.program, install.game, ListOf(install, mods), false); }),
              "(no exception)"); }
}

TEST(ModCache, PathsTheRuntimeCannotOpenAreRefused) {
  // A program folder of 165 characters: the namespace still fits the mod path limit, but the
  // runtime copy's modcompatibility.ini would be 269 characters long.
  Install install;
  // This leaves at least 15 characters for the folder name below and keeps the unsigned
  // subtraction from wrapping round.
  ASSERT_LT(install.root.Path().size(), 150u);
  MakeInstall(&install, "runtime v1", std::wstring(165 - (install.root.Path().size() + 1), L'p'));
  ASSERT_EQ(install.program.size(), 165u);
  install.Write(L"mods\\m\\textures\\a.tex", "t");
  EXPECT_EQ(ErrorOf([&] {
              modsel_PrepareLaunch(install.program, install.game, ListOf(install, {{L"m", true}}), false);
            }),
            "A mod path is too long. Move the installation to a shorter path.");
  // The length is refused without leaving even an empty cache folder behind.
  EXPECT_TRUE(modlibtest::NamesIn(install.Path(L"mod-cache")).empty());
}

TEST(ModCache, ManifestErrorsNameTheFolder) {
  Install install;
  MakeInstall(&install);
  // The id "Bad Id" makes this manifest invalid.
  install.Write(L"mods\\broken\\mod.ini", "[Plugin]\nid=Bad Id\n");
  // A result of 0 from rfind means that the message starts with the folder name. The rest of the
  // text is left open, so rewording the manifest error does not break this test.
  EXPECT_EQ(ErrorOf([&] {
              modsel_PrepareLaunch(install.program, install.game, ListOf(install, {{L"broken", true}}), false);
            }).rfind("broken: ", 0),
            0u);
}

}  // namespace

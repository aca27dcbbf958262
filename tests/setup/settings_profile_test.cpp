// Settings profiles: seeding, links into the runtime copy, sync back, new defaults, legacy
// caches, and the copy fallback taking back only what changed in the runtime copy.
#include <gtest/gtest.h>

#include <windows.h>

#include "setup/modlib/modlib.h"
#include "tests/setup/mod_launch_fixture.h"
#include "tests/setup/modlib/modlib_fixtures.h"

namespace {

using modlaunchtest::CacheFolders;
using modlaunchtest::Install;
using modlaunchtest::ListOf;
using modlaunchtest::MakeInstall;

bool SameFile(const std::wstring& a, const std::wstring& b) {
  BY_HANDLE_FILE_INFORMATION x{}, y{};
  for (auto [path, info] : {std::pair{&a, &x}, std::pair{&b, &y}}) {
    HANDLE h = CreateFileW(path->c_str(), FILE_READ_ATTRIBUTES, 7, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    GetFileInformationByHandle(h, info);
    CloseHandle(h);
  }
  return x.nFileIndexLow == y.nFileIndexLow && x.nFileIndexHigh == y.nFileIndexHigh;
}

// The only profile folder (a digest) in mod-settings.
std::wstring Profile(const Install& install) {
  for (const std::wstring& name : modlibtest::NamesIn(install.Path(L"mod-settings"))) {
    if (name.size() == 64) return install.Path(L"mod-settings\\" + name);
  }
  return L"";
}

std::wstring Runtime(const Install& install) {
  return install.Path(L"mod-cache\\" + CacheFolders(install).at(0) + L"\\runtime");
}

void Prepare(const Install& install, const ModList& list) {
  modsel_PrepareLaunch(install.program, install.game, list, false);
}

// An installation with one enabled mod that replaces a game archive, prepared once.
ModList PrepareArchiveMod(Install* install) {
  MakeInstall(install);
  install->Write(L"mods\\dsk\\assets.dsk", modlaunchtest::ModArchive(1, "changed"));
  const ModList list = ListOf(*install, {{L"dsk", true}});
  Prepare(*install, list);
  return list;
}

TEST(SettingsProfile, SeedLinkEditRecreateAndNewDefaults) {
  Install install;
  const ModList list = PrepareArchiveMod(&install);
  const std::wstring profile = Profile(install);
  ASSERT_FALSE(profile.empty());
  const std::wstring digest = profile.substr(profile.size() - 64);
  const std::wstring user = profile + L"\\modcompatibility.ini";
  const std::wstring runtimeIni = Runtime(install) + L"\\modcompatibility.ini";
  // The DSK switches are part of the profile, of its defaults and of the linked runtime file.
  EXPECT_EQ(GetPrivateProfileIntW(L"Mods", L"extended_graphics_memory", 0, user.c_str()), 1u);
  EXPECT_EQ(install.Read(L"mod-settings\\.defaults\\" + digest + L"\\modcompatibility.ini"),
            install.Read(L"mod-settings\\" + digest + L"\\modcompatibility.ini"));
  EXPECT_TRUE(SameFile(user, runtimeIni));
  EXPECT_EQ(install.Read(L"mod-cache\\" + CacheFolders(install)[0] + L"\\settings-profile"),
            kvtest::Utf8(digest) + "\r\n");
  // An edit through the runtime copy is an edit of the profile.
  ASSERT_TRUE(WritePrivateProfileStringW(L"Mods", L"permadeath", L"1", runtimeIni.c_str()));
  WritePrivateProfileStringW(nullptr, nullptr, nullptr, runtimeIni.c_str());
  EXPECT_EQ(GetPrivateProfileIntW(L"Mods", L"permadeath", 0, user.c_str()), 1u);
  Prepare(install, list);  // the same selection: nothing copied, the link stays
  EXPECT_TRUE(SameFile(user, Runtime(install) + L"\\modcompatibility.ini"));

  // A program that replaces the file breaks the link: the next preparation takes it back.
  ASSERT_TRUE(DeleteFileW(runtimeIni.c_str()));
  ASSERT_TRUE(install.root.WriteFile(runtimeIni.substr(install.root.Path().size() + 1),
                                     "[Mods]\r\npermadeath=2\r\n"));
  Prepare(install, list);
  EXPECT_EQ(GetPrivateProfileIntW(L"Mods", L"permadeath", 0, user.c_str()), 2u);
  EXPECT_TRUE(SameFile(user, runtimeIni));

  // New program defaults and a new cache for the same runtime-file mods: the changed user copy
  // is kept, the snapshot follows the defaults.
  install.Write(L"modcompatibility.ini", "[Mods]\r\npermadeath=0\r\nnew_key=5\r\n");
  Prepare(install, list);
  EXPECT_EQ(Profile(install), profile);
  EXPECT_EQ(GetPrivateProfileIntW(L"Mods", L"permadeath", 0, user.c_str()), 2u);
  const std::wstring snapshot = install.Path(L"mod-settings\\.defaults\\" + digest + L"\\modcompatibility.ini");
  EXPECT_EQ(GetPrivateProfileIntW(L"Mods", L"new_key", 0, snapshot.c_str()), 5u);
  EXPECT_TRUE(SameFile(user, Runtime(install) + L"\\modcompatibility.ini"));
}

// The DSK switches seed a new profile only: once the profile is recorded, a later launch of the
// same selection writes them no more, so the user's choice stays (the runtime copy is a link to
// the profile's file, and writing the switches there would write them over it).
TEST(SettingsProfile, TheUsersChoiceOfTheDskSwitchesSurvivesLaterLaunches) {
  Install install;
  const ModList list = PrepareArchiveMod(&install);
  const std::wstring user = Profile(install) + L"\\modcompatibility.ini";
  const std::wstring runtimeIni = Runtime(install) + L"\\modcompatibility.ini";
  ASSERT_TRUE(SameFile(user, runtimeIni));
  ASSERT_TRUE(
      WritePrivateProfileStringW(L"Mods", L"extended_graphics_memory", L"0", runtimeIni.c_str()));
  WritePrivateProfileStringW(nullptr, nullptr, nullptr, runtimeIni.c_str());
  for (int launch = 0; launch < 2; ++launch) {
    Prepare(install, list);
    WritePrivateProfileStringW(nullptr, nullptr, nullptr, user.c_str());
    EXPECT_EQ(GetPrivateProfileIntW(L"Mods", L"extended_graphics_memory", 9, user.c_str()), 0u)
        << "launch " << launch;
    EXPECT_EQ(GetPrivateProfileIntW(L"Mods", L"expanded_world_properties", 9, user.c_str()), 1u);
  }
}

TEST(SettingsProfile, UnchangedUserCopyFollowsNewDefaults) {
  Install install;
  MakeInstall(&install);
  install.Write(L"mods\\tex\\textures\\a.tex", "t");
  const ModList list = ListOf(install, {{L"tex", true}});
  Prepare(install, list);
  const std::wstring user = Profile(install) + L"\\modcompatibility.ini";
  install.Write(L"modcompatibility.ini", "[Mods]\r\nnew_key=5\r\n");
  Prepare(install, list);  // a new cache: the program's file is in the fingerprint
  EXPECT_EQ(GetPrivateProfileIntW(L"Mods", L"new_key", 0, user.c_str()), 5u);
}

TEST(SettingsProfile, LegacyCacheSyncsIntoLegacyFolder) {
  Install install;
  MakeInstall(&install);
  install.Write(L"mods\\tex\\textures\\a.tex", "t");
  const std::wstring name(64, L'a');
  install.Write(L"mod-cache\\" + name + L"\\runtime\\kestrion_velko.exe", "old");
  install.Write(L"mod-cache\\" + name + L"\\runtime\\old.cfg", "user value");
  install.Write(L"mod-cache\\" + name + L"\\runtime\\plugins\\p\\p.ini", "plugin");
  Prepare(install, ListOf(install, {{L"tex", true}}));
  EXPECT_EQ(install.Read(L"mod-settings\\legacy\\" + name + L"\\old.cfg"), "user value");
  EXPECT_EQ(install.Read(L"mod-settings\\legacy\\" + name + L"\\plugins\\p\\p.ini"), "(missing)");
  EXPECT_EQ(install.Read(L"mod-cache\\" + name + L"\\ready"), "(missing)");  // removed
}

TEST(SettingsProfile, CopyFallbackTakesBackOnlyChangedCopies) {
  // A cache whose settings are copies (as on a volume without hard links): an edit made in the
  // profile survives the next preparation, an edit of the runtime copy is taken back.
  Install install;
  MakeInstall(&install);
  install.Write(L"mods\\tex\\textures\\a.tex", "t");
  const ModList list = ListOf(install, {{L"tex", true}});
  Prepare(install, list);
  const std::wstring cache = install.Path(L"mod-cache\\" + CacheFolders(install).at(0));
  const std::wstring user = Profile(install) + L"\\modcompatibility.ini";
  const std::wstring runtimeIni = cache + L"\\runtime\\modcompatibility.ini";
  // Turn the link into a recorded copy, as the fallback leaves it.
  ASSERT_TRUE(DeleteFileW(runtimeIni.c_str()));
  ASSERT_TRUE(CopyFileW(user.c_str(), runtimeIni.c_str(), FALSE));
  const std::string digest = kvtest::Utf8(modsel_Sha256Hex(runtimeIni));
  ASSERT_TRUE(install.root.WriteFile(cache.substr(install.root.Path().size() + 1) + L"\\settings-copies",
                                     digest + " modcompatibility.ini\n"));
  ASSERT_TRUE(install.root.WriteFile(user.substr(install.root.Path().size() + 1),
                                     "[Mods]\r\nedited_in_profile=1\r\n"));
  modsel_SyncSettingsBack(install.program, cache);
  EXPECT_EQ(GetPrivateProfileIntW(L"Mods", L"edited_in_profile", 0, user.c_str()), 1u);
  // Now the game changes its copy: that is taken back.
  ASSERT_TRUE(install.root.WriteFile(runtimeIni.substr(install.root.Path().size() + 1),
                                     "[Mods]\r\nedited_by_game=1\r\n"));
  WritePrivateProfileStringW(nullptr, nullptr, nullptr, user.c_str());
  modsel_SyncSettingsBack(install.program, cache);
  EXPECT_EQ(GetPrivateProfileIntW(L"Mods", L"edited_by_game", 0, user.c_str()), 1u);
}

}  // namespace

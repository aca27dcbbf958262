// The launch of the runtime: quoting, the environment block, and a stand-in runtime started
// from a prepared launch recording its arguments, environment and inherited handles.
#include <gtest/gtest.h>

#include <windows.h>

#include <shellapi.h>

#include "setup/modlib/modlib.h"
#include "tests/setup/mod_launch_fixture.h"
#include "tests/setup/modlib/modlib_fixtures.h"

namespace {

using modlaunchtest::Install;
using modlaunchtest::ListOf;
using modlaunchtest::MakeInstall;
using modlibtest::ErrorOf;

// Each text is quoted, placed in a command line and split again by CommandLineToArgvW, so the
// quoting is held to the rules Windows itself applies. The samples cover the hard cases: a
// trailing backslash that could escape the closing quote, inner quotes, backslashes before a
// quote, and an empty argument that must not vanish.
TEST(Launch, QuotedArgumentsSplitBack) {
  for (const std::wstring text : {L"C:\\Games\\Kestrion Ashbound\\", L"plain", L"a \"b\" c\\\\",
                                  L"", L"back\\\\\"quote"}) {
    // The first word is split by simpler rules for program names, so the text under test comes
    // second. The trailing word shows that the quote closed: otherwise it would be swallowed and
    // the count would not be 3.
    const std::wstring line = L"x.exe " + modsel_QuoteArgument(text) + L" next";
    int count = 0;
    wchar_t** args = CommandLineToArgvW(line.c_str(), &count);
    ASSERT_EQ(count, 3) << kvtest::Utf8(line);
    EXPECT_EQ(std::wstring(args[1]), text);
    EXPECT_EQ(std::wstring(args[2]), L"next");
    LocalFree(args);
  }
}

TEST(Launch, EnvironmentBlockIsLowerCasedAndSorted) {
  // The literal ends in an explicit NUL and the compiler adds another, so together they form the
  // empty string that closes an environment block.
  const wchar_t raw[] =
      L"=C:=C:\\work\0Path=C:\\bin\0KESTRION_GAME_DIR=old\0noequals\0Zeta=1\0path=second\0";
  // The length is passed because a plain pointer constructor would stop at the first NUL and keep
  // only the "=C:" entry.
  const std::wstring inherited(raw, sizeof raw / sizeof raw[0]);
  LaunchRecord record;
  record.game_folder = L"G";
  record.save_folder = L"S";
  record.config_root = L"R";
  const std::wstring block = modsel_LaunchEnvironment(inherited.c_str(), record);
  std::vector<std::wstring> entries;
  for (const wchar_t* entry = block.c_str(); *entry; entry += wcslen(entry) + 1) entries.push_back(entry);
  // Names are lower-cased while values keep their case. "Path" and "path" become one name and the
  // later value wins, "noequals" is dropped, and the record's G replaces the inherited "old".
  // Record fields left empty still appear, with an empty value. The drive entry's leading "="
  // belongs to its name.
  const std::vector<std::wstring> expected = {
      L"=c:=C:\\work", L"kestrion_config_root=R", L"kestrion_game_dir=G", L"kestrion_mod_bootstrapped=1",
      L"kestrion_mod_cache=", L"kestrion_mod_overlay=", L"kestrion_plugin_list=",
      L"kestrion_plugin_settings=", L"kestrion_save_dir=S", L"path=second", L"zeta=1"};
  EXPECT_EQ(entries, expected);
  // The string itself must carry both closing NULs, the last entry's and the block's own.
  EXPECT_EQ(block.back(), L'\0');
  EXPECT_EQ(block[block.size() - 2], L'\0');
}

// The stand-in's result lines ("arg=", "env=", "handle=") once it has written them.
std::vector<std::string> WaitForResult(const std::wstring& path) {
  // 300 tries 100 ms apart give the child about 30 seconds; after that the empty result fails the
  // caller's assertion.
  for (int i = 0; i < 300; ++i) {
    // Without write sharing the open fails while a writer still has the file open, so a
    // half-written result is not read.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      std::string text(1 << 20, '\0');
      DWORD got = 0;
      ReadFile(file, text.data(), static_cast<DWORD>(text.size()), &got, nullptr);
      CloseHandle(file);
      text.resize(got);
      return kvtest::Lines(text);
    }
    Sleep(100);
  }
  return {};
}

bool Has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(Launch, StandInRuntimeReceivesTheLaunch) {
  Install install;
  MakeInstall(&install, "");
  const std::wstring result = install.root.Join(L"result.txt");
  // The launch builds on this process's environment, so the variables are set here and removed
  // after the start to keep them from later tests.
  SetEnvironmentVariableW(L"KV_STAND_IN_RESULT", result.c_str());
  SetEnvironmentVariableW(L"KESTRION_GAME_DIR", L"C:\\inherited");
  SetEnvironmentVariableW(L"Mixed_Case_Name", L"kept");
  // An inheritable handle the child must not receive.
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HANDLE decoy = CreateFileW(install.root.Join(L"decoy.bin").c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                             &inherit, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(decoy, INVALID_HANDLE_VALUE);
  {
    LaunchRecord record = modsel_PrepareLaunch(install.program, install.game, ModList(), true);
    modsel_LaunchGame(record);
  }  // the launcher's own lock handle is gone; the child holds its copy
  SetEnvironmentVariableW(L"KV_STAND_IN_RESULT", nullptr);
  SetEnvironmentVariableW(L"KESTRION_GAME_DIR", nullptr);
  SetEnvironmentVariableW(L"Mixed_Case_Name", nullptr);
  const std::vector<std::string> lines = WaitForResult(result);
  CloseHandle(decoy);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "arg=" + kvtest::Utf8(install.Path(L"kestrion_velko.exe")));
  EXPECT_EQ(lines[1], "arg=" + kvtest::Utf8(install.game));  // spaces: one argument
  EXPECT_TRUE(Has(lines, "env=kestrion_game_dir=" + kvtest::Utf8(install.game)));
  EXPECT_FALSE(Has(lines, "env=KESTRION_GAME_DIR=C:\\inherited"));
  EXPECT_TRUE(Has(lines, "env=mixed_case_name=kept"));
  EXPECT_TRUE(Has(lines, "env=kestrion_mod_overlay="));
  EXPECT_TRUE(Has(lines, "env=kestrion_mod_cache="));
  EXPECT_TRUE(Has(lines, "env=kestrion_plugin_list="));
  EXPECT_TRUE(Has(lines, "env=kestrion_plugin_settings="));
  EXPECT_TRUE(Has(lines, "env=kestrion_mod_bootstrapped=1"));
  EXPECT_TRUE(Has(lines, "env=kestrion_save_dir=" + kvtest::Utf8(install.Path(L"saves/kestrion"))));
  EXPECT_TRUE(Has(lines, "env=kestrion_config_root=" + kvtest::Utf8(install.program)));
  std::vector<std::string> handles;
  for (const std::string& line : lines) {
    if (line.rfind("handle=", 0) == 0) handles.push_back(line);
  }
  // The decoy is still open in this process at launch, so passing on every inheritable handle
  // would give at least two lines here.
  ASSERT_EQ(handles.size(), 1u) << handles[0] << " " << handles.back();
  EXPECT_NE(handles[0].find("mod-loader.lock"), std::string::npos) << handles[0];

  // While the game holds the lock, no other launch can be prepared.
  EXPECT_EQ(ErrorOf([&] { modsel_PrepareLaunch(install.program, install.game, ModList(), true); }),
            "Close the running game or other launcher before preparing another launch.");
  // Once this file exists the lock comes free, but not at once, so the preparation is retried
  // until it succeeds.
  ASSERT_TRUE(install.root.WriteFile(L"result.txt.release", ""));
  EXPECT_TRUE(kvtest::Eventually([&] {
    return ErrorOf([&] { modsel_PrepareLaunch(install.program, install.game, ModList(), true); }) ==
           "(no exception)";
  }));
}

TEST(Launch, MissingRuntimeFailsWithItsMessage) {
  Install install;
  MakeInstall(&install);
  LaunchRecord record = modsel_PrepareLaunch(install.program, install.game, ModList(), true);
  // The path is changed after a good preparation, so the failure comes from starting the process.
  record.exe_path = install.Path(L"missing.exe");
  EXPECT_EQ(ErrorOf([&] { modsel_LaunchGame(record); }),
            "The game could not start. Check the selected DLL mods and their dependencies.");
  // The executable is still missing here, so getting the lock message instead shows that the lock
  // is checked before the start is tried.
  record.launcher_lock.reset();
  EXPECT_EQ(ErrorOf([&] { modsel_LaunchGame(record); }), "Cannot protect the active mod cache.");
}

}  // namespace

// kestrion_velko.exe on the fixture game with a fresh configuration folder: the controls are
// loaded when the main window is created, so an empty ini gains the keys of the current file
// versions and an older file keeps its keyboard generation.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "tests/runtime/runtime_fixture.h"

namespace kvtest {
namespace {

constexpr uint32_t kRunTimeoutMs = 120000;

std::string IniValue(const std::wstring& ini, const wchar_t* section, const wchar_t* key) {
  wchar_t text[64] = {};
  GetPrivateProfileStringW(section, key, L"", text, 64, ini.c_str());
  return Utf8(text);
}

struct ControlsRun {
  const char* name;
  const char* iniBefore;
  const char* keyboardVersion;
  const char* sniperFire;  // Keyboard.5 Action15 after the scope migration
};

TEST(ControlsProgram, WindowCreationLoadsAndMigratesTheControls) {
  const ControlsRun runs[] = {
      {"empty ini", "", "2", "1"},
      {"a file with keyboard bindings of the first generation", "[Keyboard.4]\r\nAction15=70\r\n",
       "1", "70"},
  };
  for (const ControlsRun& c : runs) {
    SCOPED_TRACE(c.name);
    FixtureInstallation installation;
    MakeInstallation(&installation, true);
    ASSERT_TRUE(installation.ready);
    ASSERT_TRUE(installation.root.WriteFile(L"config\\kestrion_velko.ini", c.iniBefore));
    const ChildResult run = RunProgram(RuntimeProgramPath(), {installation.gameFolder},
                                       RunEnvironment(installation), installation.workFolder,
                                       kRunTimeoutMs);
    ASSERT_TRUE(run.started);
    ASSERT_FALSE(run.timedOut) << DescribeRun(run);
    EXPECT_EQ(run.exitCode, 0u) << DescribeRun(run);
    EXPECT_FALSE(HasLineStartingWith(run.standardError, "[CONTROLS]")) << run.standardError;
    const std::wstring ini = installation.configFolder + L"\\kestrion_velko.ini";
    EXPECT_EQ(IniValue(ini, L"Controls", L"KeyboardDefaultsVersion"), c.keyboardVersion);
    EXPECT_EQ(IniValue(ini, L"Controls", L"ScopeBindingsVersion"), "1");
    EXPECT_EQ(IniValue(ini, L"Controls", L"MenuBindingsVersion"), "4");
    EXPECT_EQ(IniValue(ini, L"Keyboard.5", L"Action15"), c.sniperFire);
  }
}

// Under isolation only the scripted input drives port 0: the timetable's START, then A with the
// left stick up (which ends the game's polling), reach the records the game saves.
TEST(ControlsProgram, ScriptedPressesReachTheGamesPadRecords) {
  FixtureInstallation installation;
  MakePadModeInstallation(&installation);
  ASSERT_TRUE(installation.ready);
  std::vector<EnvChange> env;
  for (const EnvChange& change : RunEnvironment(installation)) {
    if (change.first != "KESTRION_TEST_ISOLATE_INPUT") env.push_back(change);
  }
  const std::vector<EnvChange> scripted = {
      {"KESTRION_TEST_ISOLATE_INPUT", "1"},
      {"KESTRION_TEST_AUTO_START", "1"},
      {"KESTRION_TEST_AUTO_START_DELAY_MS", "200"},
      {"KESTRION_TEST_AUTO_START_DURATION_MS", "300"},
      {"KESTRION_TEST_AUTO_A", "1"},
      {"KESTRION_TEST_AUTO_A_DELAY_MS", "1000"},
      {"KESTRION_TEST_AUTO_MOVE", "1"},
      {"KESTRION_TEST_AUTO_MOVE_DELAY_MS", "1000"},
  };
  env.insert(env.end(), scripted.begin(), scripted.end());
  const ChildResult run = RunProgram(RuntimeProgramPath(), {installation.gameFolder}, env,
                                     installation.workFolder, kRunTimeoutMs);
  ASSERT_TRUE(run.started);
  ASSERT_FALSE(run.timedOut) << DescribeRun(run);
  EXPECT_EQ(run.exitCode, 0u) << DescribeRun(run);
  const std::string save = PadSave(installation);
  const size_t start = save.find("buttons=0010 a=0 ly=0 canary=5AA5\n");
  const size_t drive = save.find("buttons=0000 a=255 ly=32767 canary=5AA5\n");
  EXPECT_NE(start, std::string::npos) << save;
  EXPECT_NE(drive, std::string::npos) << save;
  EXPECT_LT(start, drive) << save;
}

}  // namespace
}  // namespace kvtest

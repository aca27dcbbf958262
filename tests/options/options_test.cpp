// The options store over real ini files in a temporary KESTRION_CONFIG_ROOT: the load's keys,
// defaults, clamps and switches as one table, the saved file byte for byte, and save failures.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include "runtime/options/options.h"
#include "tests/bench/testbench.h"
#include "tests/options/options_folder.h"

namespace {

using kvtest::OptionsFolder;

// The resolution scale is read straight from the state, which does not load by itself, so
// options_Load comes first. The plain int() shape lets HostileCase::read hold it beside getters
// such as options_Fov.
int AppliedResolutionScale() {
  options_Load();
  return options_State()->applied.resolutionScale;
}

// The eight ints are the expected results, and the rows list them in this order. fpsCapValue is
// the frame rate itself, with 0 for uncapped, while resolutionScale, aspect and displayMode are
// list indexes.
struct LoadCase {
  const char* name;
  std::optional<std::string> ini;  // the file's text; none = no file
  const char* resolutionSwitch;    // KESTRION_TEST_RESOLUTION_SCALE, null = unset
  int fpsCapValue, fov, hazeMode, resolutionScale, ogBugs;
  int vsync, aspect, displayMode;
};

// With no usable key a row expects the defaults 30, 55, 1, 0, 1, 0, 0, 0. Small ranges clamp:
// VSync=9 gives 1, AspectRatio=-2 gives 0, DisplayMode=5 gives 2 and ResolutionScale=77 gives 5.
// FPSCap does not clamp: 45 is not in its list, so it is dropped and 60FPS=1 decides, giving 60.
const LoadCase kLoadCases[] = {
    {"no file", std::nullopt, nullptr, 30, 55, 1, 0, 1, 0, 0, 0},
    {"empty section", "[VelkoOptions]\r\n", nullptr, 30, 55, 1, 0, 1, 0, 0, 0},
    {"FPSCap not in table falls back to 60FPS", "[VelkoOptions]\r\nFPSCap=45\r\n60FPS=1\r\n",
     nullptr, 60, 55, 1, 0, 1, 0, 0, 0},
    {"FPSCap 0 is uncapped", "[VelkoOptions]\r\nFPSCap=0\r\n", nullptr, 0, 55, 1, 0, 1, 0, 0, 0},
    {"FPSCap with trailing text is ignored", "[VelkoOptions]\r\nFPSCap=120abc\r\n", nullptr, 30, 55,
     1, 0, 1, 0, 0, 0},
    {"FPSCap 120 and 90", "[VelkoOptions]\r\nFPSCap=90\r\n", nullptr, 90, 55, 1, 0, 1, 0, 0, 0},
    {"legacy 60FPS above range clamps to 1", "[VelkoOptions]\r\n60FPS=7\r\n", nullptr, 60, 55, 1, 0,
     1, 0, 0, 0},
    {"FOV below range", "[VelkoOptions]\r\nFOV=10\r\n", nullptr, 30, 40, 1, 0, 1, 0, 0, 0},
    {"FOV above range", "[VelkoOptions]\r\nFOV=500\r\n", nullptr, 30, 100, 1, 0, 1, 0, 0, 0},
    {"AuthenticHaze 0 without HazeMode", "[VelkoOptions]\r\nAuthenticHaze=0\r\n", nullptr, 30, 55,
     0, 0, 1, 0, 0, 0},
    {"AuthenticHaze 1 without HazeMode", "[VelkoOptions]\r\nAuthenticHaze=1\r\n", nullptr, 30, 55,
     2, 0, 1, 0, 0, 0},
    {"HazeMode wins over AuthenticHaze", "[VelkoOptions]\r\nAuthenticHaze=0\r\nHazeMode=1\r\n",
     nullptr, 30, 55, 1, 0, 1, 0, 0, 0},
    {"negative AuthenticHaze is absent", "[VelkoOptions]\r\nAuthenticHaze=-3\r\n", nullptr, 30, 55,
     1, 0, 1, 0, 0, 0},
    {"clamps of the small ranges",
     "[VelkoOptions]\r\nVSync=9\r\nAspectRatio=-2\r\nDisplayMode=5\r\nOGBugs=0\r\n"
     "ResolutionScale=77\r\n",
     nullptr, 30, 55, 1, 5, 0, 1, 0, 2},
    {"resolution switch clamps and wins over the file", "[VelkoOptions]\r\nResolutionScale=2\r\n",
     "9", 30, 55, 1, 5, 1, 0, 0, 0},
    {"resolution switch that does not parse is ignored", "[VelkoOptions]\r\nResolutionScale=2\r\n",
     "3x", 30, 55, 1, 2, 1, 0, 0, 0},
    {"resolution switch of 16 characters is ignored", "[VelkoOptions]\r\nResolutionScale=2\r\n",
     "0000000000000003", 30, 55, 1, 2, 1, 0, 0, 0},
    {"other sections are not read", "[Other]\r\nFOV=90\r\n", nullptr, 30, 55, 1, 0, 1, 0, 0, 0},
};

TEST(OptionsLoad, IniTextsAndSwitchesGiveTheirValues) {
  for (const LoadCase& c : kLoadCases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own folder. It is declared before the OptionsFolder, so the store is
    // unloaded and the variables are cleared before the folder object is destroyed.
    kvtest::TempFolder folder;
    if (c.ini.has_value()) {
      ASSERT_TRUE(folder.WriteFile(L"kestrion_velko.ini", *c.ini));
    }
    OptionsFolder use(folder.Path());
    // The switch has to be set before the first getter below, because that getter triggers the
    // load. The OptionsFolder destructor clears it again, so a row with null starts without one.
    if (c.resolutionSwitch != nullptr) {
      SetEnvironmentVariableW(L"KESTRION_TEST_RESOLUTION_SCALE",
                              kvtest::Wide(c.resolutionSwitch).c_str());
    }
    EXPECT_EQ(options_FpsCapValue(), c.fpsCapValue);
    EXPECT_EQ(options_Fov(), c.fov);
    EXPECT_EQ(options_HazeMode(), c.hazeMode);
    // This reads the state without a getter, so it relies on the getters above having loaded the
    // store.
    EXPECT_EQ(options_State()->applied.resolutionScale, c.resolutionScale);
    EXPECT_EQ(options_OgBugs(), c.ogBugs);
    EXPECT_EQ(options_VSync(), c.vsync);
    EXPECT_EQ(options_AspectRatio(), c.aspect);
    EXPECT_EQ(options_DisplayMode(), c.displayMode);
    // No row sets NpcDrawDistance, so it stays 0 throughout. The zero mask shows that a load
    // leaves the pending values equal to the applied ones.
    EXPECT_EQ(options_NpcDrawDistance(), 0);
    EXPECT_EQ(options_PendingChangeMask(), 0u);
  }
}

// One key's text against the value it loads: numbers past 32 or 64 bits clamp to the side
// they lie on, and anything that is not a whole decimal number gives the key's default.
struct HostileCase {
  const char* line;  // one line of VelkoOptions
  // A function rather than a value, because the read must happen after the case's file is written
  // and the store is unloaded.
  int (*read)();
  int expected;
};

// Many numbers are picked so that a wrapped result would look valid. FOV=4294967336 is 2^32 + 40,
// so wrapping gives 40 where clamping gives 100. FOV=-0 is a whole number below the range and
// gives 40, while malformed text gives the default 55. FPSCap has no nearest entry to clamp to, so
// 4294967356 gives the default 30. A negative AuthenticHaze counts as absent, which leaves haze at
// 1.
const HostileCase kHostileCases[] = {
    {"FOV=2147483648", options_Fov, 100},
    {"FOV=4294967336", options_Fov, 100},  // 40 once wrapped to 32 bits
    {"FOV=-2147483649", options_Fov, 40},
    {"FOV=18446744073709551656", options_Fov, 100},  // 40 once wrapped to 64 bits
    {"FOV=-99999999999999999999999999999", options_Fov, 40},
    {"FOV=+70", options_Fov, 70},
    {"FOV=  70  ", options_Fov, 70},  // the ini reader drops the blanks around a value
    {"FOV=-0", options_Fov, 40},
    {"FOV=70abc", options_Fov, 55},
    {"FOV=7 0", options_Fov, 55},
    {"FOV=0x50", options_Fov, 55},
    {"FOV=70.0", options_Fov, 55},
    {"FOV=1e2", options_Fov, 55},
    {"FOV=-", options_Fov, 55},
    {"FOV=+", options_Fov, 55},
    {"FOV=--70", options_Fov, 55},
    {"FOV=", options_Fov, 55},
    {"ResolutionScale=4294967295", AppliedResolutionScale, 5},
    {"ResolutionScale=4294967296", AppliedResolutionScale, 5},
    {"ResolutionScale=-1", AppliedResolutionScale, 0},
    {"OGBugs=abc", options_OgBugs, 1},
    {"OGBugs=4294967296", options_OgBugs, 1},  // 0 once wrapped to 32 bits
    {"VSync=4294967297", options_VSync, 1},
    {"HazeMode=abc", options_HazeMode, 1},
    {"HazeMode=4294967296", options_HazeMode, 2},
    {"AuthenticHaze=4294967295", options_HazeMode, 2},  // -1 (absent) once wrapped
    {"AuthenticHaze=abc", options_HazeMode, 1},
    {"AuthenticHaze=-4294967296", options_HazeMode, 1},
    {"DisplayMode=9223372036854775808", options_DisplayMode, 2},
    {"AspectRatio=-9223372036854775809", options_AspectRatio, 0},
    {"FPSCap=4294967356", options_FpsCapValue, 30},  // 60 once wrapped to 32 bits
    {"FPSCap=+60", options_FpsCapValue, 60},
    {"60FPS=abc", options_FpsCapValue, 30},
    {"60FPS=4294967296", options_FpsCapValue, 60},
};

TEST(OptionsLoad, HostileValuesClampInSixtyFourBitsOrGiveTheDefault) {
  for (const HostileCase& c : kHostileCases) {
    SCOPED_TRACE(c.line);
    kvtest::TempFolder folder;
    ASSERT_TRUE(folder.WriteFile(L"kestrion_velko.ini",
                                 std::string("[VelkoOptions]\r\n") + c.line + "\r\n"));
    OptionsFolder use(folder.Path());
    EXPECT_EQ(c.read(), c.expected);
  }
  // A number longer than any buffer the reader starts with is still read whole.
  for (const char* sign : {"", "-"}) {
    kvtest::TempFolder folder;
    // 300 nines are also far past 64 bits, so the sign alone picks the end of the range: 100 for
    // the positive number, 40 for the negative one.
    ASSERT_TRUE(folder.WriteFile(L"kestrion_velko.ini", std::string("[VelkoOptions]\r\nFOV=") +
                                                            sign + std::string(300, '9') + "\r\n"));
    OptionsFolder use(folder.Path());
    EXPECT_EQ(options_Fov(), sign[0] == '\0' ? 100 : 40);
  }
  kvtest::TempFolder folder;
  // The x comes after 302 digits. A reader that cut the text short would see only digits and
  // accept a number, giving 40 or 70; only by reaching the x does it reject the value and give 55.
  ASSERT_TRUE(folder.WriteFile(L"kestrion_velko.ini",
                               "[VelkoOptions]\r\nFOV=" + std::string(300, '0') + "70x\r\n"));
  OptionsFolder use(folder.Path());
  EXPECT_EQ(options_Fov(), 55);
}

TEST(OptionsLoad, ReadsOnceAndDerivesTheSizes) {
  kvtest::TempFolder folder;
  ASSERT_TRUE(folder.WriteFile(L"kestrion_velko.ini",
                               "[VelkoOptions]\r\nResolutionScale=5\r\nAspectRatio=3\r\n"));
  OptionsFolder use(folder.Path());
  int width = 0, height = 0, numerator = 0, denominator = 0;
  options_OutputResolution(&width, &height);
  EXPECT_EQ(width, 3840);
  EXPECT_EQ(height, 2160);
  // The internal size stays 4:3 whatever the aspect option says: 2160 * 4 / 3 = 2880, even though
  // AspectRatio=3 selects 21:9.
  options_InternalRenderSize(&width, &height);
  EXPECT_EQ(width, 2880);
  EXPECT_EQ(height, 2160);
  options_AspectRatioFraction(&numerator, &denominator);
  EXPECT_EQ(numerator, 21);
  EXPECT_EQ(denominator, 9);
  // Both outputs may be null; the check is simply that the call returns.
  options_AspectRatioFraction(nullptr, nullptr);
  // Loaded once: a later change of the file is not seen.
  ASSERT_TRUE(folder.WriteFile(L"kestrion_velko.ini", "[VelkoOptions]\r\nResolutionScale=0\r\n"));
  // With the store already loaded this call is a no-op, so the scale stays 5. Only options_Unload
  // makes the next use read the file again.
  options_Load();
  EXPECT_EQ(options_State()->applied.resolutionScale, 5);
  // Writing the applied scale directly shows that the size is worked out on each call and not kept
  // from the load. Adding 1 before dividing by 3 rounds to the nearest whole width: a height of
  // 2160 gives 8641 / 3 = 2880.
  for (int scale = 0; scale < 6; ++scale) {
    options_State()->applied.resolutionScale = scale;
    options_InternalRenderSize(&width, &height);
    EXPECT_EQ(width, (kOptionsInternalHeights[scale] * 4 + 1) / 3);
  }
  EXPECT_EQ(options_TakeWorldLoadObjectDistance(), 0);
  EXPECT_FLOAT_EQ(options_ObjectDistanceScale(), 1.0f);
}

// The root is 3 + 247 = 250 characters; the separator and file name add 19 and the NUL 1, which
// makes 270. Only the chosen path is checked, since the values depend on whatever lies in the
// program folder.
TEST(OptionsLoad, TooLongConfigRootFallsBackToTheProgramFolder) {
  // 250 characters plus "\kestrion_velko.ini" and the NUL do not fit 260.
  OptionsFolder use(L"C:\\" + std::wstring(247, L'x'));
  options_Load();
  wchar_t module[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, module, MAX_PATH);
  std::wstring expected(module, length);
  // The + 1 keeps the trailing backslash, so the file name can be appended directly.
  expected = expected.substr(0, expected.rfind(L'\\') + 1) + L"kestrion_velko.ini";
  EXPECT_EQ(std::wstring(options_State()->iniPath), expected);
}

TEST(OptionsPending, ChangeMaskHasOneBitPerChangedOption) {
  kvtest::TempFolder folder;
  OptionsFolder use(folder.Path());
  // The reference is bound before the load and used after it, so the load must fill this same
  // object in place.
  OptionValues& pending = options_State()->pending;
  options_Load();
  // Here fpsCap is the list index, not the rate: 1 stands for 60, while the default 30 is index 0.
  // Each value below differs from its default, so each sets its bit.
  pending.fpsCap = 1;
  pending.displayMode = 2;
  pending.fov = 90;
  pending.vsync = 1;
  pending.ps2Upgrades = 1;
  EXPECT_EQ(options_PendingChangeMask(),
            kOptionFpsCap | kOptionDisplayMode | kOptionFov | kOptionVSync | kOptionPs2Upgrades);
  // The fraction is the position within the 40 to 100 range: (90 - 40) / (100 - 40) = 50 / 60.
  EXPECT_FLOAT_EQ(options_PendingFovFraction(), 50.0f / 60.0f);
  options_ResetPending();
  EXPECT_EQ(options_PendingChangeMask(), 0u);
}

// Known keys already in the section keep their places, here FPSCap, HazeMode and FOV, and the
// missing ones follow in the fixed order. The unknown BoidSimulation line is dropped, while the
// Controls section stays as it was.
TEST(OptionsSave, WritesTheFixedKeyOrderAndKeepsOtherSections) {
  kvtest::TempFolder folder;
  ASSERT_TRUE(folder.WriteFile(L"kestrion_velko.ini",
                               "[Controls]\r\nJump=32\r\n[VelkoOptions]\r\nBoidSimulation=1\r\n"
                               "FPSCap=120\r\nHazeMode=0\r\nFOV=70\r\n"));
  OptionsFolder use(folder.Path());
  // The switch overrides the applied value at load, and a save writes applied values, so
  // ResolutionScale=3 ends up in the file.
  SetEnvironmentVariableW(L"KESTRION_TEST_RESOLUTION_SCALE", L"3");
  options_Load();
  EXPECT_EQ(options_State()->applied.resolutionScale, 3);
  ASSERT_TRUE(options_Save());
  // The legacy keys are derived from the new ones on saving: a cap of 120 writes 60FPS=1, and
  // HazeMode=0 writes AuthenticHaze=0. A file that cannot be read compares as empty text and fails
  // here.
  EXPECT_EQ(folder.ReadFile(L"kestrion_velko.ini").value_or(""),
            "[Controls]\r\nJump=32\r\n[VelkoOptions]\r\nFPSCap=120\r\nHazeMode=0\r\nFOV=70\r\n"
            "60FPS=1\r\nVSync=0\r\nAspectRatio=0\r\nDrawDistance=0\r\nResolutionScale=3\r\n"
            "Anisotropic16x=0\r\nDisplayMode=0\r\nAuthenticHaze=0\r\nObjectDrawDistance=0\r\n"
            "NpcWakeDistance=0\r\nNpcDrawDistance=0\r\nNpcLOD=0\r\nFixedXboxPrompts=0\r\n"
            "OGBugs=1\r\nPS2Upgrades=0\r\n");
}

// With no file to start from, the save creates one holding the defaults. A cap of 30 gives
// 60FPS=0, and haze mode 1 gives AuthenticHaze=1.
TEST(OptionsSave, NewFileHoldsEveryKeyInOrder) {
  kvtest::TempFolder folder;
  OptionsFolder use(folder.Path());
  options_Load();
  ASSERT_TRUE(options_Save());
  EXPECT_EQ(folder.ReadFile(L"kestrion_velko.ini").value_or(""),
            "[VelkoOptions]\r\nFPSCap=30\r\n60FPS=0\r\nFOV=55\r\nVSync=0\r\nAspectRatio=0\r\n"
            "DrawDistance=0\r\nResolutionScale=0\r\nAnisotropic16x=0\r\nDisplayMode=0\r\n"
            "AuthenticHaze=1\r\nHazeMode=1\r\nObjectDrawDistance=0\r\nNpcWakeDistance=0\r\n"
            "NpcDrawDistance=0\r\nNpcLOD=0\r\nFixedXboxPrompts=0\r\nOGBugs=1\r\nPS2Upgrades=0\r\n");
}

TEST(OptionsSave, FailureIsReportedAndKeepsTheAppliedValues) {
  kvtest::TempFolder folder;
  // A missing folder, and a folder where the file should be.
  const std::wstring roots[] = {folder.Join(L"missing\\deeper"), folder.Join(L"taken")};
  ASSERT_TRUE(CreateDirectoryW(folder.Join(L"taken").c_str(), nullptr));
  // A directory under the ini's own name keeps the save from opening it as a file.
  // CreateDirectoryW makes one level at a time, so the parent has to exist first.
  ASSERT_TRUE(CreateDirectoryW(folder.Join(L"taken\\kestrion_velko.ini").c_str(), nullptr));
  for (const std::wstring& root : roots) {
    SCOPED_TRACE(kvtest::Utf8(root));
    OptionsFolder use(root);
    options_Load();
    // 77 differs from the default 55, so a failed save that reloaded or reset the values would
    // show in the comparison below.
    options_State()->applied.fov = 77;
    // This is a copy, not a reference; the memcmp after the save then covers the whole struct
    // rather than just fov.
    const OptionValues before = options_State()->applied;
    EXPECT_FALSE(options_Save());
    EXPECT_EQ(std::memcmp(&before, &options_State()->applied, sizeof before), 0);
  }
}

}  // namespace

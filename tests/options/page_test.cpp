// The options page over a real ini in a temporary KESTRION_CONFIG_ROOT: every item's change rule
// and text as one table, the label ids, and APPLY with a recording apply callback: nothing
// changed, two options changed, and a save that fails and is tried again.
#include <windows.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>

#include "runtime/options/options.h"
#include "tests/bench/testbench.h"
#include "tests/options/options_folder.h"

namespace {

using kvtest::OptionsFolder;

// What the apply callback saw at each call: the mask, the applied frame cap and whether the
// ini already held it.
struct ApplyRecord {
  int calls = 0;
  OptionsChangeMask mask = 0;
  int fpsCapValue = -1;
  bool fileHadTheCap = false;
  const kvtest::TempFolder* folder = nullptr;
};
ApplyRecord record;

void RecordApply(OptionsChangeMask mask) {
  ++record.calls;
  record.mask = mask;
  record.fpsCapValue = options_FpsCapValue();
  const std::string file = record.folder->ReadFile(L"kestrion_velko.ini").value_or("");
  record.fileHadTheCap =
      file.find("FPSCap=" + std::to_string(record.fpsCapValue) + "\r\n") != std::string::npos;
}

class OptionsPage : public testing::Test {
 protected:
  void SetUp() override {
    record = ApplyRecord{};
    record.folder = &folder_;
    options_SetApplyCallback(&RecordApply);
    options_Load();
  }
  void TearDown() override {
    options_SetApplyCallback(nullptr);
    record = ApplyRecord{};
  }
  std::string Ini() const { return folder_.ReadFile(L"kestrion_velko.ini").value_or("<none>"); }
  static std::string Text(MenuItemId id) {
    const char* text = options_MenuItemText(id);
    return text == nullptr ? "<null>" : text;
  }

  kvtest::TempFolder folder_;
  OptionsFolder use_{folder_.Path()};
};

using V = OptionValues;

struct ChangeCase {
  MenuItemId id;
  int32_t V::*field;
  int32_t start;
  int direction;
  int32_t expected;
  const char* text;
};

const ChangeCase kChangeCases[] = {
    // Lists wrap at both ends; left is any negative direction, everything else steps right.
    {kMenuItemFpsCap, &V::fpsCap, 0, -1, 4, "FPS CAP: UNCAPPED"},
    {kMenuItemFpsCap, &V::fpsCap, 4, 1, 0, "FPS CAP: 30"},
    {kMenuItemFpsCap, &V::fpsCap, 0, 1, 1, "FPS CAP: 60"},
    {kMenuItemFpsCap, &V::fpsCap, 1, 0, 2, "FPS CAP: 90"},
    {kMenuItemFpsCap, &V::fpsCap, 4, -1, 3, "FPS CAP: 120"},
    {kMenuItemFpsCap, &V::fpsCap, 0, INT_MIN, 4, "FPS CAP: UNCAPPED"},
    {kMenuItemFpsCap, &V::fpsCap, 4, INT_MAX, 0, "FPS CAP: 30"},
    {kMenuItemAspectRatio, &V::aspectRatio, 3, 1, 0, "ASPECT RATIO: ORIGINAL (4:3)"},
    {kMenuItemAspectRatio, &V::aspectRatio, 0, -1, 3, "ASPECT RATIO: 21:9"},
    {kMenuItemAspectRatio, &V::aspectRatio, 0, 1, 1, "ASPECT RATIO: 16:9"},
    {kMenuItemAspectRatio, &V::aspectRatio, 3, -1, 2, "ASPECT RATIO: 16:10"},
    {kMenuItemResolutionScale, &V::resolutionScale, 5, 1, 0,
     "RESOLUTION SCALE: NATIVE (640 X 480)"},
    {kMenuItemResolutionScale, &V::resolutionScale, 0, -1, 5, "RESOLUTION SCALE: 3840 X 2160"},
    {kMenuItemResolutionScale, &V::resolutionScale, 0, 1, 1, "RESOLUTION SCALE: 1280 X 720"},
    {kMenuItemResolutionScale, &V::resolutionScale, 1, 1, 2, "RESOLUTION SCALE: 1600 X 900"},
    {kMenuItemResolutionScale, &V::resolutionScale, 2, 1, 3, "RESOLUTION SCALE: 1920 X 1080"},
    {kMenuItemResolutionScale, &V::resolutionScale, 5, -1, 4, "RESOLUTION SCALE: 2560 X 1440"},
    {kMenuItemDisplayMode, &V::displayMode, 2, 1, 0, "DISPLAY: WINDOWED"},
    {kMenuItemDisplayMode, &V::displayMode, 0, -1, 2, "DISPLAY: FULLSCREEN"},
    {kMenuItemDisplayMode, &V::displayMode, 0, 1, 1, "DISPLAY: BORDERLESS"},
    {kMenuItemHaze, &V::hazeMode, 2, 1, 0, "HAZE: OFF"},
    {kMenuItemHaze, &V::hazeMode, 0, -1, 2, "HAZE: UNFILTERED"},
    {kMenuItemHaze, &V::hazeMode, 0, 1, 1, "HAZE: AUTHENTIC"},
    {kMenuItemNpcWakeDistance, &V::npcWakeDistance, 3, 1, 0, "NPC WAKE DISTANCE: ORIGINAL"},
    {kMenuItemNpcWakeDistance, &V::npcWakeDistance, 0, -1, 3, "NPC WAKE DISTANCE: 300%"},
    {kMenuItemNpcWakeDistance, &V::npcWakeDistance, 0, 1, 1, "NPC WAKE DISTANCE: 150%"},
    {kMenuItemNpcWakeDistance, &V::npcWakeDistance, 1, 1, 2, "NPC WAKE DISTANCE: 200%"},
    // Toggles flip whatever the direction, from either value.
    {kMenuItemAnisotropic, &V::anisotropic16x, 0, -1, 1, "ANISOTROPIC FILTERING: 16X"},
    {kMenuItemAnisotropic, &V::anisotropic16x, 1, 1, 0, "ANISOTROPIC FILTERING: OFF"},
    {kMenuItemAnisotropic, &V::anisotropic16x, 0, 0, 1, "ANISOTROPIC FILTERING: 16X"},
    {kMenuItemNpcLod, &V::npcLod, 0, 1, 1, "NPC LOD: ALWAYS HIGH"},
    {kMenuItemNpcLod, &V::npcLod, 1, -1, 0, "NPC LOD: ORIGINAL"},
    {kMenuItemFixedXboxPrompts, &V::fixedXboxPrompts, 0, -1, 1, "FIXED XBOX PROMPTS: ON"},
    {kMenuItemFixedXboxPrompts, &V::fixedXboxPrompts, 1, 0, 0, "FIXED XBOX PROMPTS: OFF"},
    {kMenuItemOgBugs, &V::ogBugs, 1, -1, 0, "OG BUGS: OFF"},
    {kMenuItemOgBugs, &V::ogBugs, 0, 1, 1, "OG BUGS: ON"},
    {kMenuItemPs2Upgrades, &V::ps2Upgrades, 0, 0, 1, "PS2 UPGRADES: ON"},
    {kMenuItemPs2Upgrades, &V::ps2Upgrades, 1, 1, 0, "PS2 UPGRADES: OFF"},
    {kMenuItemPs2Upgrades, &V::ps2Upgrades, 1, -1, 0, "PS2 UPGRADES: OFF"},
    {kMenuItemVSync, &V::vsync, 0, 1, 1, "V-SYNC: ON"},
    {kMenuItemVSync, &V::vsync, 1, -1, 0, "V-SYNC: OFF"},
    {kMenuItemVSync, &V::vsync, 0, INT_MIN, 1, "V-SYNC: ON"},
    // FOV steps by one and stops at 40 and 100.
    {kMenuItemFov, &V::fov, 40, -1, 40, "FOV (4:3): 40"},
    {kMenuItemFov, &V::fov, 41, -1, 40, "FOV (4:3): 40"},
    {kMenuItemFov, &V::fov, 100, 0, 100, "FOV (4:3): 100"},
    {kMenuItemFov, &V::fov, 99, 7, 100, "FOV (4:3): 100"},
    {kMenuItemFov, &V::fov, 55, 0, 56, "FOV (4:3): 56"},
    {kMenuItemFov, &V::fov, 75, -1, 74, "FOV (4:3): 74"},
    {kMenuItemFov, &V::fov, 100, INT_MIN, 99, "FOV (4:3): 99"},
    // Answered without a change.
    {kMenuItemNpcDrawDistance, &V::npcDrawDistance, 0, 1, 0, "NPC DRAW DISTANCE: ORIGINAL"},
    {kMenuItemNpcDrawDistance, &V::npcDrawDistance, 0, -1, 0, "NPC DRAW DISTANCE: ORIGINAL"},
    {kMenuItemObjectDrawDistance, &V::objectDrawDistance, 0, 1, 0,
     "OBJECT DRAW DISTANCE: ORIGINAL (DISABLED)"},
};

TEST_F(OptionsPage, EachItemChangesItsPendingValueAndReadsIt) {
  for (const ChangeCase& c : kChangeCases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.id << std::dec << " from " << c.start
                                    << " direction " << c.direction);
    options_ResetPending();
    OptionValues& pending = options_State()->pending;
    pending.*c.field = c.start;
    OptionValues expected = pending;
    expected.*c.field = c.expected;
    const OptionValues applied = options_State()->applied;
    EXPECT_EQ(options_MenuItemChange(c.id, c.direction), 1);
    // Only the item's own pending value moves; the applied values wait for APPLY.
    EXPECT_EQ(std::memcmp(&pending, &expected, sizeof expected), 0);
    EXPECT_EQ(std::memcmp(&applied, &options_State()->applied, sizeof applied), 0);
    EXPECT_EQ(Text(c.id), c.text);
  }
  EXPECT_EQ(record.calls, 0);
}

TEST_F(OptionsPage, OtherIdsAreNotOptionsItems) {
  // APPLY is an options item that a change leaves alone (selecting it is options_Apply); the page
  // titles, the acknowledgement lines, the controls items and the game's ids are not.
  options_State()->pending.fov = 70;
  const OptionValues before = options_State()->pending;
  struct {
    MenuItemId id;
    int answer;
    const char* text;
  } const cases[] = {
      {kMenuItemApply, 1, "APPLY"},
      {0x564B0000, 0, "<null>"},
      {0x564B0003, 0, "<null>"},
      {0x564B0012, 0, "<null>"},
      {kMenuItemVelkoOptions, 0, "VELKO OPTIONS"},
      {kMenuItemQuitToDesktop, 0, "QUIT TO DESKTOP"},
      {kMenuItemAcknowledgements, 0, "ACKNOWLEDGEMENTS"},
      {kMenuItemAcknowledgementLine, 0, "KESTRION VELKO"},
      {kMenuItemAcknowledgementLine + 16, 0, "<null>"},
      {kMenuItemAcknowledgementLine - 1, 0, "<null>"},
      {kMenuItemControlsFirst + 1, 0, "<null>"},  // the controls page answers its own texts
      {kMenuItemGameBack, 0, "<null>"},
      {kMenuHostItemLabel, 0, "<null>"},
      {0, 0, "<null>"},
      {0xFFFFFFFF, 0, "<null>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.id);
    for (int direction : {-1, 0, 1}) EXPECT_EQ(options_MenuItemChange(c.id, direction), c.answer);
    EXPECT_EQ(Text(c.id), c.text);
  }
  EXPECT_EQ(std::memcmp(&before, &options_State()->pending, sizeof before), 0);
}

TEST_F(OptionsPage, AcknowledgementLinesAreSixteenDistinctTextsThatFitTheMenu) {
  std::set<std::string> lines;
  for (int line = 0; line < kAcknowledgementLineCount; ++line) {
    SCOPED_TRACE(line);
    const std::string text = Text(kMenuItemAcknowledgementLine + line);
    ASSERT_NE(text, "<null>");
    EXPECT_FALSE(text.empty());
    EXPECT_LT(text.size(), 96u);
    // The game's menu font has capitals only.
    for (char c : text) EXPECT_FALSE(c >= 'a' && c <= 'z') << text;
    lines.insert(text);
  }
  EXPECT_EQ(lines.size(), 16u);
  EXPECT_EQ(Text(kMenuItemAcknowledgementLine + 15), "THANK YOU FOR PLAYING");
}

TEST_F(OptionsPage, EveryItemOfThePageHasItsText) {
  // All but the last (the game's back item, which the game labels itself).
  for (int item = 0; item < 14; ++item) {
    SCOPED_TRACE(item);
    EXPECT_NE(options_MenuItemText(kOptionsPageItems[item]), nullptr);
  }
  EXPECT_EQ(options_MenuItemText(kOptionsPageItems[14]), nullptr);
  // The texts come from the pending values, not the applied ones.
  options_State()->pending.fov = 75;
  EXPECT_EQ(Text(kMenuItemFov), "FOV (4:3): 75");
  EXPECT_EQ(options_Fov(), 55);
}

TEST(OptionsPageLabels, HostItemsShareTheOneLabelAndOtherIdsPassThrough) {
  const struct {
    uint32_t id;
    bool host;
  } cases[] = {
      {0x564B0000, false}, {0x564B0001, true},  {0x564B0002, true},  {0x564B0003, false},
      {0x564B0004, true},  {0x564B0007, true},  {0x564B000A, true},  {0x564B000D, true},
      {0x564B0011, true},  {0x564B0012, false}, {0x564B4142, false}, {0x564B4143, true},
      {0x564B4144, false}, {0x564B4F4F, false}, {0x564B4F50, true},  {0x564B4F51, false},
      {0x564B4FFF, false}, {0x564B5000, true},  {0x564B5007, true},  {0x564B500F, true},
      {0x564B5010, false}, {0x564B5153, false}, {0x564B5154, true},  {0x564B5155, false},
      {0x564BFFFF, false}, {0x564C0000, true},  {0x564C0005, true},  {0x564C000B, true},
      {0x564C000C, false}, {0x564D0001, false}, {0x7954FE35, false}, {0x8EAD97C8, false},
      {0x941EE5E8, false}, {0x00000000, false}, {0xFFFFFFFF, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.id);
    EXPECT_EQ(options_MenuItemLabelId(c.id), c.host ? 0x941EE5E8u : c.id);
  }
}

TEST_F(OptionsPage, FovThereAndBackLeavesNothingToApply) {
  EXPECT_EQ(Text(kMenuItemApply), "APPLY (NO CHANGES)");
  ASSERT_EQ(options_MenuItemChange(kMenuItemFov, 1), 1);
  EXPECT_EQ(options_PendingChangeMask(), kOptionFov);
  EXPECT_EQ(Text(kMenuItemApply), "APPLY");
  ASSERT_EQ(options_MenuItemChange(kMenuItemFov, -1), 1);
  EXPECT_EQ(options_PendingChangeMask(), 0u);
  EXPECT_EQ(Text(kMenuItemApply), "APPLY (NO CHANGES)");
  EXPECT_EQ(options_Apply(), 0u);
  EXPECT_EQ(record.calls, 0);
}

TEST_F(OptionsPage, ApplyWithNothingChangedWritesNothingAndCallsNothing) {
  // A file in a form the store would not write, so that any save shows.
  const std::string file =
      "[VelkoOptions]\r\nFOV=70\r\nBoidSimulation=1\r\n; the player's note\r\n";
  ASSERT_TRUE(folder_.WriteFile(L"kestrion_velko.ini", file));
  options_Unload();
  EXPECT_EQ(options_Fov(), 70);
  EXPECT_EQ(options_Apply(), 0u);
  EXPECT_EQ(Ini(), file);
  EXPECT_EQ(record.calls, 0);
  EXPECT_EQ(Text(kMenuItemApply), "APPLY (NO CHANGES)");
  // Toggled twice is unchanged too.
  options_MenuItemChange(kMenuItemVSync, 1);
  options_MenuItemChange(kMenuItemVSync, -1);
  EXPECT_EQ(options_Apply(), 0u);
  EXPECT_EQ(Ini(), file);
  EXPECT_EQ(record.calls, 0);
}

TEST_F(OptionsPage, ApplyOfTwoOptionsSavesThenCallsBackWithTheirMask) {
  ASSERT_EQ(options_MenuItemChange(kMenuItemFpsCap, 1), 1);  // 30 -> 60
  ASSERT_EQ(options_MenuItemChange(kMenuItemHaze, -1), 1);   // authentic -> off
  EXPECT_EQ(options_Apply(), kOptionFpsCap | kOptionHazeMode);
  EXPECT_EQ(record.calls, 1);
  EXPECT_EQ(record.mask, kOptionFpsCap | kOptionHazeMode);
  // The callback already sees the applied values, and the file holding them.
  EXPECT_EQ(record.fpsCapValue, 60);
  EXPECT_TRUE(record.fileHadTheCap);
  EXPECT_EQ(options_HazeMode(), 0);
  EXPECT_EQ(options_PendingChangeMask(), 0u);
  EXPECT_EQ(Text(kMenuItemApply), "APPLY (NO CHANGES)");
  EXPECT_EQ(Ini(),
            "[VelkoOptions]\r\nFPSCap=60\r\n60FPS=1\r\nFOV=55\r\nVSync=0\r\nAspectRatio=0\r\n"
            "DrawDistance=0\r\nResolutionScale=0\r\nAnisotropic16x=0\r\nDisplayMode=0\r\n"
            "AuthenticHaze=0\r\nHazeMode=0\r\nObjectDrawDistance=0\r\nNpcWakeDistance=0\r\n"
            "NpcDrawDistance=0\r\nNpcLOD=0\r\nFixedXboxPrompts=0\r\nOGBugs=1\r\nPS2Upgrades=0\r\n");
  // A second APPLY has nothing left to do.
  EXPECT_EQ(options_Apply(), 0u);
  EXPECT_EQ(record.calls, 1);
}

TEST_F(OptionsPage, FailedSaveIsShownUntilASaveSucceeds) {
  const std::wstring taken = folder_.Join(L"kestrion_velko.ini");
  ASSERT_TRUE(CreateDirectoryW(taken.c_str(), nullptr));
  ASSERT_EQ(options_MenuItemChange(kMenuItemFov, 1), 1);
  ASSERT_EQ(options_MenuItemChange(kMenuItemDisplayMode, 1), 1);
  // The change holds for this run: applied, and the presentation told once.
  EXPECT_EQ(options_Apply(), kOptionFov | kOptionDisplayMode);
  EXPECT_EQ(record.calls, 1);
  EXPECT_EQ(record.mask, kOptionFov | kOptionDisplayMode);
  EXPECT_EQ(options_Fov(), 56);
  EXPECT_EQ(options_DisplayMode(), 1);
  EXPECT_EQ(options_PendingChangeMask(), 0u);
  EXPECT_EQ(Text(kMenuItemApply), "APPLY (SAVE FAILED)");
  // A pending edit does not hide the failure.
  options_MenuItemChange(kMenuItemVSync, 1);
  EXPECT_EQ(Text(kMenuItemApply), "APPLY (SAVE FAILED)");
  options_ResetPending();
  // Selected again while the folder is still there: still failed, nothing applied or called.
  EXPECT_EQ(options_Apply(), 0u);
  EXPECT_EQ(record.calls, 1);
  EXPECT_EQ(Text(kMenuItemApply), "APPLY (SAVE FAILED)");
  // The folder gone, selecting it writes the applied values.
  ASSERT_TRUE(RemoveDirectoryW(taken.c_str()));
  EXPECT_EQ(options_Apply(), 0u);
  EXPECT_EQ(record.calls, 1);
  const std::string file = Ini();
  EXPECT_NE(file.find("\r\nFOV=56\r\n"), std::string::npos) << file;
  EXPECT_NE(file.find("\r\nDisplayMode=1\r\n"), std::string::npos) << file;
  EXPECT_EQ(Text(kMenuItemApply), "APPLY (NO CHANGES)");
  // Saved once more, an unchanged APPLY goes back to touching nothing.
  ASSERT_TRUE(folder_.WriteFile(L"kestrion_velko.ini", "[VelkoOptions]\r\nFOV=56\r\n"));
  EXPECT_EQ(options_Apply(), 0u);
  EXPECT_EQ(Ini(), "[VelkoOptions]\r\nFOV=56\r\n");
}

TEST_F(OptionsPage, FailureStaysWhenTheNextChangedApplyFailsToo) {
  const std::wstring taken = folder_.Join(L"kestrion_velko.ini");
  ASSERT_TRUE(CreateDirectoryW(taken.c_str(), nullptr));
  options_MenuItemChange(kMenuItemOgBugs, 1);
  EXPECT_EQ(options_Apply(), kOptionOgBugs);
  options_MenuItemChange(kMenuItemPs2Upgrades, 1);
  EXPECT_EQ(options_Apply(), kOptionPs2Upgrades);
  EXPECT_EQ(record.calls, 2);
  EXPECT_EQ(Text(kMenuItemApply), "APPLY (SAVE FAILED)");
  ASSERT_TRUE(RemoveDirectoryW(taken.c_str()));
  // A changed APPLY that saves clears it as well.
  options_MenuItemChange(kMenuItemNpcLod, 1);
  EXPECT_EQ(options_Apply(), kOptionNpcLod);
  EXPECT_EQ(Text(kMenuItemApply), "APPLY (NO CHANGES)");
  const std::string file = Ini();
  EXPECT_NE(file.find("\r\nOGBugs=0\r\n"), std::string::npos) << file;
  EXPECT_NE(file.find("\r\nPS2Upgrades=1\r\n"), std::string::npos) << file;
  EXPECT_NE(file.find("\r\nNpcLOD=1\r\n"), std::string::npos) << file;
}

}  // namespace

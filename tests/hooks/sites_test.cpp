// The site catalogue: every hook of the wiring and trace families has a row, every kind has a
// site, and the expanded site code does what its row says.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "runtime/hooks/hooks_internal.h"
#include "tests/fixtures/guest_memory.h"
#include "tests/fixtures/module/sites.h"
#include "tests/hooks/neighbour_doubles.h"

namespace {

const FixtureSite* Find(const char* hook, uint32_t site) {
  for (uint32_t i = 0; i < kFixtureSiteCount; ++i) {
    if (kFixtureSites[i].hook == std::string(hook) && kFixtureSites[i].site == site) {
      return &kFixtureSites[i];
    }
  }
  return nullptr;
}

TEST(HookSites, EveryHookHasARowAndEveryKindASite) {
  const char* const hooks[] = {"hook_MemmoveStub",
                               "hook_NativeStrtod",
                               "hook_LuaNumberFormat",
                               "hook_XboxDebugPrint",
                               "hook_CachePrepareVolume",
                               "hook_ApuMmioRouteRead",
                               "hook_ApuMmioRouteWrite",
                               "hook_PlayerObjectFind",
                               "hook_PlayerVehicleFind",
                               "hook_PrintGuestText",
                               "hook_NoOp",
                               "hook_StackCollapseReport",
                               "hook_IndirectCallTrace",
                               "hook_IcallStackCollapseReport",
                               "hook_IcallNonvolatileTrace"};
  std::set<std::string> rows;
  std::set<uint32_t> kinds;
  uint32_t nonvolatileSites = 0;
  for (uint32_t i = 0; i < kFixtureSiteCount; ++i) {
    rows.insert(kFixtureSites[i].hook);
    kinds.insert(kFixtureSites[i].kind);
    nonvolatileSites += kFixtureSites[i].hook == std::string("hook_IcallNonvolatileTrace");
  }
  for (const char* hook : hooks) EXPECT_EQ(rows.count(hook), 1u) << hook;
  for (uint32_t kind = 1; kind <= 12; ++kind) EXPECT_EQ(kinds.count(kind), 1u) << kind;
  EXPECT_EQ(nonvolatileSites, 12u);
}

TEST(HookSites, MenuFrameLuaAndModHooksHaveTheirRows) {
  const struct {
    const char* hook;
    uint32_t rows;
  } expected[] = {{"hook_MenuPaint", 2},
                  {"hook_ControlsMenuColumnWidth", 2},
                  {"hook_ControlsMenuPromptDraw", 1},
                  {"hook_MenuSliderPaint", 1},
                  {"hook_FrontendMenuUpdate", 1},
                  {"hook_FrontendAcceptTrace", 2},
                  {"hook_FrontendShellTrace", 3},
                  {"hook_InputUpdateFrame", 1},
                  {"hook_LoadsaveCallbackGuard", 1},
                  {"hook_InputStackTrace", 5},
                  {"hook_AutoAStop", 1},
                  {"hook_LuaHostJmpPush", 1},
                  {"hook_LuaHostJmpPop", 1},
                  {"hook_LuaHostLongjmp", 1},
                  {"hook_LuaSymbexecProtoCheck", 1},
                  {"hook_LuaErrorReport", 2},
                  {"hook_FrontendPostLuaProbe", 1},
                  {"hook_FrontendPostLuaDump", 1},
                  {"hook_ModOptionalApiInstall", 1},
                  {"hook_MissionScriptLoad", 1},
                  {"hook_VerifiedScriptAppend", 1},
                  {"hook_PermadeathResetToShell", 1},
                  {"hook_ChapterReturn", 1},
                  {"hook_ProvinceReturn", 1},
                  {"hook_ChapterReturnTake", 1}};
  for (const auto& e : expected) {
    uint32_t rows = 0;
    for (uint32_t i = 0; i < kFixtureSiteCount; ++i) rows += kFixtureSites[i].hook == std::string(e.hook);
    EXPECT_EQ(rows, e.rows) << e.hook;
  }
}

class HookSiteCodeTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(memory_.Ready());
    fixture_SiteState = FixtureSiteState{};
  }
  kvtest::GuestMemory memory_;
};

TEST_F(HookSiteCodeTest, NonvolatileSitesRestoreTheCalleeSavedRegisters) {
  guest_Context.esp = 0x8BFF00;
  guest_Context.ebx = 1;
  guest_Context.esi = 2;
  guest_Context.edi = 3;
  guest_SaveContext(&fixture_SiteState.beforeCall);
  guest_Context.ebx = 0xBAD1;
  guest_Context.esi = 0xBAD2;
  guest_Context.edi = 0xBAD3;
  guest_Context.esp = 0x8BFF10;
  const FixtureSite* site = Find("hook_IcallNonvolatileTrace", 0x5921D);
  ASSERT_NE(site, nullptr);
  EXPECT_EQ(site->function, 0x591B0u);
  site->run();
  EXPECT_EQ(guest_Context.ebx, 1u);
  EXPECT_EQ(guest_Context.esi, 2u);
  EXPECT_EQ(guest_Context.edi, 3u);
  EXPECT_EQ(guest_Context.esp, 0x8BFF00u);
}

TEST_F(HookSiteCodeTest, RouteAndReplacementSitesPassTheirSources) {
  kvtest::ApuRoute() = {};
  fixture_SiteState.accessAddress = 0x200000;
  memory_.WriteU32(0x200000, 0x5151);
  Find("hook_ApuMmioRouteRead", 0x2A3A5A)->run();
  EXPECT_EQ(fixture_SiteState.loaded, 0x5151u);
  fixture_SiteState.accessValue = 0x7777;
  Find("hook_ApuMmioRouteWrite", 0x2A4473)->run();
  EXPECT_EQ(memory_.ReadU32(0x200000), 0x7777u);

  // The Lua number format: buffer in EAX, the number on the stack behind the format argument.
  guest_Context.esp = 0x8BFF00;
  guest_Context.eax = 0x300000;
  const double number = 0.25;
  memory_.Write(0x8BFF08, &number, 8);
  Find("hook_LuaNumberFormat", 0x1E0180)->run();
  EXPECT_STREQ(memory_.At<char>(0x300000), "0.25");
  EXPECT_EQ(guest_Context.esp, 0x8BFF00u);

  // The field-of-view replacement stores its float over the stack argument.
  guest_Context.ecx = 0x400000;
  const float fov = 1.25f;
  memory_.Write(0x8BFF0C, &fov, 4);
  Find("hook_CameraFovApply", 0x1F8F10)->run();
  float stored;
  std::memcpy(&stored, memory_.At(0x8BFF0C), 4);
  EXPECT_EQ(stored, fov);

  // The column width goes into the argument the next draw call sees at ESP + 8: the site follows
  // that call's pushes, so it is the word at ESP + 4 here (a menu of the game's: 245).
  Find("hook_ControlsMenuColumnWidth", 0xE68F4)->run();
  std::memcpy(&stored, memory_.At(0x8BFF04), 4);
  EXPECT_EQ(stored, 245.0f);
  // The load/save guard's result is EAX, and the callback's call runs only when it is nonzero.
  guest_Context.esi = 0x400100;
  memory_.WriteU32(0x400100 + 20, 0);
  guest_Context.eax = 7;
  Find("hook_LoadsaveCallbackGuard", 0x187430)->run();
  EXPECT_EQ(guest_Context.eax, 0u);
  EXPECT_EQ(fixture_SiteState.branch, 0u);
  // The script loader's row: no replacement leaves the text argument, and the length stays.
  memory_.WriteU32(0x8BFF08, 0x500000);
  memory_.WriteU32(0x8BFF0C, 16);
  memory_.Write(0x500000, "x = 1 -- script", 16);
  Find("hook_MissionScriptLoad", 0x1DC520)->run();
  EXPECT_EQ(memory_.ReadU32(0x8BFF08), 0x500000u);
  EXPECT_EQ(memory_.ReadU32(0x8BFF0C), 16u);

  // The early return of the cache volume lets the routine run on a stack without a name.
  Find("hook_CachePrepareVolume", 0x22C5C6)->run();
  EXPECT_EQ(fixture_SiteState.returned, 0u);
  EXPECT_EQ(guest_Context.esp, 0x8BFF00u);
}

}  // namespace

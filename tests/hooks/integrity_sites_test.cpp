// The site rows of the watch, collision, list, scene, physics, gameplay-state and stall hooks:
// every hook they name has a row, and the row forms they added do what the catalogue's head says.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "runtime/hooks/hooks_internal.h"
#include "tests/bench/testbench.h"
#include "tests/fixtures/guest_memory.h"
#include "tests/fixtures/module/sites.h"
#include "tests/hooks/neighbour_doubles.h"
#include "tests/hooks/watch_helpers.h"

namespace {

using kvtest::FindSite;

// Only names are compared: a hook passes as soon as one row carries its name, whatever that row's
// site or form.
TEST(HookIntegritySites, EveryHookCalledFromTranslatedCodeHasARow) {
  const char* const hooks[] = {
      "hook_CollisionDispatchReject", "hook_AnimPhaseGate", "hook_CollisionAgentTrace",
      "hook_CollisionPollWatch", "hook_CollisionDispatcherRecycle", "hook_CollisionManagerTrace",
      "hook_BroadphaseInvariantTrace", "hook_PairAppendCorruptionTrace",
      "hook_PairSortCorruptionTrace", "hook_BulletHitTrace", "hook_BulletDamageTrace",
      "hook_NotificationCursorGuard", "hook_NotificationCursorNext", "hook_NotificationListWatch",
      "hook_NotificationOwnerWatch", "hook_ObjectGetterInvalidTrace", "hook_TargetListArm",
      "hook_TargetListWatch", "hook_ParticleListWatch", "hook_SporePpdGuard",
      "hook_SporePredicateTrace", "hook_RedsceneTrace", "hook_RedsceneItemFilter",
      "hook_RedspaceBoundsTrace", "hook_RedspaceProbeTrace", "hook_RedspaceQueryTrace",
      "hook_RedposeStackReport", "hook_HavokEntityRemovalWatch", "hook_HavokCallbackListTrace",
      "hook_MoppVmHitTrace", "hook_HavokLinearCastTrace", "hook_HavokBoxFeatureTrace",
      "hook_HavokIterativeTrace", "hook_MoppLinearCastTrace", "hook_MoppLongRayReturnTrace",
      "hook_HavokConstraintEsiTrace", "hook_HavokNestedAbiTrace", "hook_EventAbiTrace",
      "hook_EventStackTrace", "hook_TeardownStackTrace", "hook_TeardownItemTrace",
      "hook_TempArrayTrace", "hook_TerrainRequestTrace", "hook_TransientUpdateAbiTrace",
      "hook_UpdateEsiClobberTrace", "hook_FactionEventTrace", "hook_FactionTargetTrace",
      "hook_PdaIntelLog", "hook_PdaStoreRenderTrace", "hook_DatapodFlashTimerTrace",
      "hook_SecondaryAmmoTrace", "hook_SurvivorStateTrace", "hook_GuestWatchEntry",
      "hook_ActorQueryStallProbe"};
  std::set<std::string> rows;
  // Several rows may name the same hook. The set folds them into one entry, so a count of 1 below
  // means at least one row and 0 means none.
  for (uint32_t i = 0; i < kFixtureSiteCount; ++i) rows.insert(kFixtureSites[i].hook);
  for (const char* hook : hooks) EXPECT_EQ(rows.count(hook), 1u) << hook;
}

// The restoring forms: the nested-call site sets ESI, ESP and its stack slot back after the hook
// saw the clobbered values; the constraint site sets ESI back. The argument forms: a register
// plus an offset, and the x87 top as a float.
KV_CHILD_CASE(HookRestoringSites) {
  kvtest::GuestMemory memory;
  // The state before the call: ESP 0x8BFF00, ESI 0x600000 and 0x1111 in the word at ESP + 8. It
  // must be in place before the save, because these are the values the site has to bring back.
  guest_Context.esp = 0x8BFF00;
  guest_Context.esi = 0x600000;
  memory.WriteU32(0x8BFF08, 0x1111);
  guest_SaveContext(&fixture_SiteState.beforeCall);
  fixture_SiteState.savedSlot = 0x1111;
  fixture_SiteState.callTarget = 0x1C2600;
  // The damage done by the nested call: ESI changed, ESP 12 bytes too high and the slot
  // overwritten. It has to follow the save, or the site would find nothing to report.
  guest_Context.esi = 0x610000;
  guest_Context.esp = 0x8BFF0C;
  memory.WriteU32(0x8BFF08, 0x2222);
  FindSite("hook_HavokNestedAbiTrace", 0x1C2580)->run();
  if (guest_Context.esi != 0x600000 || guest_Context.esp != 0x8BFF00 ||
      memory.ReadU32(0x8BFF08) != 0x1111) {
    // The exit code tells the parent which part failed: 10 for the nested-call site, 11 for the
    // constraint site.
    return 10;
  }
  // Nothing is saved again here: the expected ESI and the call target in this site's line are
  // still those set up for the first site.
  guest_Context.esi = 0x620000;
  FindSite("hook_HavokConstraintEsiTrace", 0x1CEA70)->run();
  if (guest_Context.esi != 0x600000) return 11;
  // The damage result is read from the x87 top, so it has to be pushed before the site runs.
  guest_X87Push(2.5);
  guest_Context.esi = 0x630000;
  guest_Context.edi = 0x640000;
  FindSite("hook_BulletDamageTrace", 0x1FBB0)->run();
  return 0;
}

TEST(HookIntegritySites, RestoringAndArgumentFormsOfTheRows) {
  const kvtest::ChildResult child =
      kvtest::RunChild("HookRestoringSites", {{"KESTRION_TRACE_BULLET_HITS", ""}});
  ASSERT_EQ(child.exitCode, 0u) << child.standardError;
  const std::vector<std::string> lines = kvtest::Lines(child.standardError);
  // An assertion, since the lines are indexed below: one line per site, in the order the sites
  // ran.
  ASSERT_EQ(lines.size(), 3u) << child.standardError;
  // Each pair reads found/expected, so ESI was 00610000 where 00600000 had been saved.
  EXPECT_EQ(lines[0],
            "[HAVOK-NESTED-ABI-CLOBBER] stage=1 target=001C2600 esi=00610000/00600000 "
            "slot=008BFF08 value=00002222/00001111 esp=008BFF0C/008BFF00");
  EXPECT_EQ(lines[1],
            "[HAVOK-CONSTRAINT-ESI-CLOBBER] constraint=00000000 target=001C2600 "
            "expected=00600000 current=00620000 eax=00000000 ecx=00000000 edx=00000000 "
            "esp=008BFF00");
  EXPECT_EQ(lines[2],
            "[BULLET-DAMAGE] projectile=00630000 actor=00640000 actor-vtable=00000000 result=2.5");
}

KV_CHILD_CASE(HookBoxFeatureSite) {
  kvtest::GuestMemory memory;
  memory.WriteU32(0x600000, 0x2F110C);
  hook_MoppVmHitTrace(31, 0, 0, 0, 0, 0, 0x1A87C0, 0x600000, 0);  // arms the cast chain
  // The addresses in the expected line count from this ESP: work is ESP + 0x90, feature ESP + 0x14
  // and output ESP + 0x50. The selected pair is two 16-bit values at ESP + 136 and ESP + 138.
  guest_Context.esp = 0x8BFE00;
  guest_Context.eax = 1;
  *memory.At<uint16_t>(0x8BFE00 + 136) = 3;
  *memory.At<uint16_t>(0x8BFE00 + 138) = 4;
  FindSite("hook_HavokBoxFeatureTrace", 0x1B7410)->run();
  return 0;
}

TEST(HookIntegritySites, RegisterPlusOffsetArguments) {
  const kvtest::ChildResult child = kvtest::RunChild(
      "HookBoxFeatureSite",
      {{"KESTRION_TRACE_HAVOK_BOX_FEATURE", ""}, {"KESTRION_TRACE_MOPP_VM_HITS", ""}});
  ASSERT_EQ(child.exitCode, 0u) << child.standardError;
  // The line is searched for and not compared with the whole output, because a second trace is
  // switched on and may write lines of its own.
  EXPECT_NE(kvtest::PlainText(child.standardError)
                .find("[HAVOK-BOX-FEATURE] report=0 result=1 detector=00000000 stack=008BFE00 "
                      "work=008BFE90 feature=008BFE14 output=008BFE50 selected=(3,4)\n"),
            std::string::npos)
      << child.standardError;
}

}  // namespace

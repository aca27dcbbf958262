// Cargo-seat boarding over a seat, its seat group, vehicle and rider laid out in guest memory,
// with recording stand-ins for the seat routines and the two method entries the hooks call.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/testbench.h"
#include "runtime/hooks/hooks_internal.h"
#include "tests/devtools/dev_test_support.h"
#include "tests/fixtures/guest_memory.h"
#include "tests/fixtures/module/hook_routines.h"
#include "tests/fixtures/module/dev_world.h"
#include "tests/fixtures/preview_log_drain.h"
#include "tests/hooks/neighbour_doubles.h"
#include "tests/hooks/site_rows.h"

namespace {

using kvfixture::HookRoutineState;

constexpr uint32_t kSeat = 0x900000;
constexpr uint32_t kGroup = 0x900400;
constexpr uint32_t kVehicle = 0x900800;
constexpr uint32_t kRider = 0x901000;
constexpr uint32_t kSideRider = 0x902000;
constexpr uint32_t kRecord = 0x903000;
constexpr uint32_t kPose = 0x903100;
// Both riders point at this one class, so a single method word at +240 serves either of them.
constexpr uint32_t kRiderClass = 0x2E5000;
constexpr uint32_t kVehicleClass = 0x2E6000;

// Values for the vehicle's model word at +88. The answer depends on the model as well as on side
// and state: side 1 in state 2 has an animation for kTruck and none for kGroundPose.
constexpr uint32_t kTruck = 0x12E1A504;
constexpr uint32_t kTruckVariant = 0x6BF5631F;
constexpr uint32_t kGroundPose = 0x10C5327A;

class HookCargoSeat : public testing::Test {
 protected:
  // The reset has to come before LaySeat, which stores the side rider in the state being reset. Of
  // the guest registers only ESP is set here, so a test sets the others its site reads; stack
  // arguments then start at 0x8BFF04.
  void SetUp() override {
    ASSERT_TRUE(memory_.Ready());
    kvfixture::ResetHookRoutines();
    kvfixture::ResetDevWorld();
    fixture_SiteState = FixtureSiteState{};
    guest_Context.esp = 0x8BFF00;
    LaySeat(kTruck, 2, 3);
  }

  void LaySeat(uint32_t model, uint8_t side, uint32_t state) {
    memory_.WriteU32(kSeat, kGroup);
    memory_.WriteU32(kGroup, kVehicle);
    memory_.WriteU32(kVehicle, kVehicleClass);
    memory_.WriteU32(kVehicle + 88, model);
    memory_.WriteU32(kVehicleClass + 596, kvfixture::kCargoSideRider);
    memory_.At<uint8_t>(kSeat + 273)[0] = side;
    memory_.WriteU32(kSeat + 276, state);
    memory_.WriteU32(kRider, kRiderClass);
    memory_.WriteU32(kSideRider, kRiderClass);
    memory_.WriteU32(kRiderClass + 240, kvfixture::kCargoRiderTest);
    memory_.WriteU32(kRecord + 4, kSeat);
    memory_.WriteU32(kRecord + 8, 0x5150);
    memory_.WriteU32(kSeat + 228, 0x2280);
    memory_.WriteU32(kSeat + 232, 0x2320);
    // Puts the side rider back on each call, so a case without one must clear it after LaySeat.
    HookRoutineState().sideRider = kSideRider;
  }

  // Filters the record by routine address and keeps call order, so index 0 is the earliest call in
  // the whole test, not the earliest since the last LaySeat.
  std::vector<kvfixture::HookRoutineCall> Calls(uint32_t address) const {
    std::vector<kvfixture::HookRoutineCall> calls;
    for (const kvfixture::HookRoutineCall& call : HookRoutineState().calls) {
      if (call.address == address) calls.push_back(call);
    }
    return calls;
  }

  kvtest::GuestMemory memory_;
};

TEST_F(HookCargoSeat, AnimationHashesFollowModelSideAndState) {
  struct Case {
    uint32_t model;
    uint8_t side;
    uint32_t state;
    uint32_t ride, entry;
  };
  // The entry hash equals the ride hash in state 1 and is zero in the other states listed. An
  // unlisted side, state or model gives zero for both, as with the truck's side 3 or state 4.
  const Case cases[] = {
      {kTruck, 1, 2, 0xD5B81640, 0},
      {kTruck, 2, 3, 0xE5E54F0E, 0},
      {kTruck, 2, 1, 0xD9E53C2A, 0xD9E53C2A},
      {kTruck, 3, 2, 0, 0},
      {kTruck, 1, 4, 0, 0},
      {kTruckVariant, 2, 2, 0xE5E54F0E, 0},
      {kTruckVariant, 1, 3, 0, 0},
      {kTruckVariant, 1, 1, 0xD9E53C2A, 0xD9E53C2A},
      {kGroundPose, 1, 3, 0xD9E53C2A, 0},
      {kGroundPose, 2, 3, 0, 0},
      {kGroundPose, 1, 2, 0, 0},
      {kGroundPose, 2, 1, 0xE9B835BC, 0xE9B835BC},
      {0x11111111, 1, 2, 0, 0},
      {0, 1, 2, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << std::hex << c.model << " side " << int(c.side) << " state " << c.state);
    LaySeat(c.model, c.side, c.state);
    EXPECT_EQ(hook_CargoSeatAnimHash(kSeat), c.ride);
    EXPECT_EQ(hook_CargoSeatEntryAnimHash(kSeat), c.entry);
    // State 2 alone does not make a seat seated: the ground-pose row with side 1 and state 2 has
    // no ride hash, so it answers 0.
    EXPECT_EQ(hook_CargoSeatIsSeated(kSeat), c.ride != 0 && c.state == 2 ? 1u : 0u);
  }
  // A broken link anywhere answers as for another model.
  LaySeat(kTruck, 1, 2);
  memory_.WriteU32(kGroup, 0x3FFFFF0);  // the vehicle would end past guest memory
  EXPECT_EQ(hook_CargoSeatAnimHash(kSeat), 0u);
  // Here the seat itself runs over: 0x3FFFED8 plus its 0x12C bytes is 0x4000004, four past the end
  // of guest memory.
  EXPECT_EQ(hook_CargoSeatAnimHash(0x3FFFED8), 0u);
}

TEST_F(HookCargoSeat, SideTwoOfTheTruckEndsTheSeatUpdateSeated) {
  guest_Context.esi = kSeat;
  // Zero in EAX means no animation has been chosen, which lets the hook supply the one for this
  // model, side and state.
  guest_Context.eax = 0;
  guest_Context.ecx = 0x1234;
  memory_.WriteU32(kSideRider + 728, 7);
  kvtest::SiteRow("hook_CargoSeatAnimSelect", 0x163A20).run();
  EXPECT_EQ(memory_.ReadU32(kSeat + 216), 0xE5E54F0Eu);
  // Entering moves the state from 3 to 2 and fills the animation and side fields. The word at +292
  // becomes 0 for side 2 and 1 for side 1.
  kvtest::SiteRow("hook_CargoSeatEnter", 0x163A20).run();
  EXPECT_EQ(memory_.ReadU32(kSeat + 276), 2u);
  EXPECT_EQ(memory_.ReadU32(kSeat + 256), 0x246D66FBu);
  EXPECT_EQ(memory_.ReadU32(kSeat + 232), 0x246D66FBu);
  EXPECT_EQ(memory_.ReadU32(kSeat + 292), 0u);
  EXPECT_EQ(memory_.ReadU32(kSeat + 260), 10u);
  EXPECT_EQ(memory_.ReadU32(kSeat + 296), 2u);
  EXPECT_EQ(memory_.ReadU32(kSideRider + 728), 2u);
  const auto sideCalls = Calls(kvfixture::kCargoSideRider);
  ASSERT_EQ(sideCalls.size(), 1u);
  EXPECT_EQ(sideCalls[0].ecx, kVehicle);
  EXPECT_EQ(sideCalls[0].arguments[0], 0u);
  // The call gets its own stack area 256 bytes down, aligned to 16: 0x8BFE00, less 8 for the one
  // argument and the return slot, gives 0x8BFDF8.
  EXPECT_EQ(sideCalls[0].esp, ((0x8BFF00u - 256) & ~15u) - 8);
  // The guest call leaves the seat routine's registers as they were.
  EXPECT_EQ(guest_Context.ecx, 0x1234u);
  EXPECT_EQ(guest_Context.esp, 0x8BFF00u);

  // Side 1 writes its own animation and keeps a rider word of 1; a chosen animation passes.
  LaySeat(kTruck, 1, 3);
  // Must be written again, because the first half left 2 here and LaySeat does not touch it. A 7
  // was turned into 2 above, while a 1 has to survive.
  memory_.WriteU32(kSideRider + 728, 1);
  guest_Context.eax = 0xABCD;
  kvtest::SiteRow("hook_CargoSeatAnimSelect", 0x163A20).run();
  EXPECT_EQ(memory_.ReadU32(kSeat + 216), 0xABCDu);
  hook_CargoSeatEnter(kSeat);
  EXPECT_EQ(memory_.ReadU32(kSeat + 256), 0x1B66A546u);
  EXPECT_EQ(memory_.ReadU32(kSeat + 292), 1u);
  EXPECT_EQ(memory_.ReadU32(kSideRider + 728), 1u);

  // No rider for the side: the seat stays entering.
  LaySeat(kTruck, 2, 3);
  HookRoutineState().sideRider = 0;
  hook_CargoSeatEnter(kSeat);
  EXPECT_EQ(memory_.ReadU32(kSeat + 276), 3u);
}

TEST_F(HookCargoSeat, BoardingTypes) {
  // The site takes the seat in ECX, the rider at ESP+4 and the type at ESP+8, and writes its
  // answer over the type in place.
  guest_Context.ecx = kSeat;
  memory_.WriteU32(0x8BFF04, kRider);
  // Types 7 and 8 pass even on a cargo seat; a seated cargo seat boards with 7.
  for (uint32_t type : {7u, 8u}) {
    memory_.WriteU32(0x8BFF08, type);
    kvtest::SiteRow("hook_CargoBoardingType", 0x166130).run();
    EXPECT_EQ(memory_.ReadU32(0x8BFF08), type);
  }
  LaySeat(kTruck, 1, 2);
  EXPECT_EQ(hook_CargoBoardingType(kSeat, kRider, 3), 7u);
  // Entering (state 3): the rider's own test, then the seat's animation test decides.
  LaySeat(kTruck, 1, 3);
  HookRoutineState().hasAnimation = 0x100;  // only the low byte counts: no
  EXPECT_EQ(hook_CargoBoardingType(kSeat, kRider, 3), 7u);
  HookRoutineState().hasAnimation = 1;
  EXPECT_EQ(hook_CargoBoardingType(kSeat, kRider, 4), 4u);
  const auto tests = Calls(kvfixture::kCargoRiderTest);
  // Only the two calls made in state 3 reach the rider's test; types 7 and 8 and the seated seat
  // were settled before it.
  ASSERT_EQ(tests.size(), 2u);
  EXPECT_EQ(tests[0].ecx, kRider);
  const auto asked = Calls(kvfixture::kCargoSeatHasAnimation);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].ecx, kSeat);
  EXPECT_EQ(asked[0].arguments[0], 3u);
  // The rider's test says no: the type passes without asking the seat.
  HookRoutineState().riderTest = 0;
  EXPECT_EQ(hook_CargoBoardingType(kSeat, kRider, 3), 3u);
  EXPECT_EQ(Calls(kvfixture::kCargoSeatHasAnimation).size(), 2u);
}

// The exit code carries the boarding type, with 3 for a log that did not start and 4 for one that
// was not written in time. A type passed through unchanged would also exit with 3, so only 7
// proves the replacement.
KV_CHILD_CASE(HookCargoBoardingLog) {
  kvtest::GuestMemory memory;
  kvfixture::ResetHookRoutines();
  if (!host_PreviewLogStart(L"preview")) return 3;
  memory.WriteU32(kSeat, kGroup);
  memory.WriteU32(kGroup, kVehicle);
  memory.WriteU32(kVehicle + 88, kTruck);
  memory.At<uint8_t>(kSeat + 273)[0] = 1;
  memory.WriteU32(kSeat + 276, 3);
  memory.WriteU32(kRider, kRiderClass);
  memory.WriteU32(kRiderClass + 240, kvfixture::kCargoRiderTest);
  HookRoutineState().hasAnimation = 0;
  const uint32_t type = hook_CargoBoardingType(kSeat, kRider, 3);
  return kvtest::StopPreviewLogWhenWritten(L"preview") ? static_cast<int>(type) : 4;
}

TEST(HookCargoBoarding, ANoFromTheSeatBoardsWithTypeSevenAndLogsIt) {
  kvtest::TempFolder folder;
  const kvtest::ChildResult child = kvtest::RunChild("HookCargoBoardingLog", {}, folder.Path());
  ASSERT_EQ(child.exitCode, 7u) << child.standardError;
  const std::string log = kvtest::PreviewLogText(folder.Join(L"preview").c_str());
  EXPECT_NE(log.find("cargo-boarding"), std::string::npos) << log;
  // The line logs the type that was asked for, 3, and not the 7 that was answered.
  EXPECT_NE(log.find("seat=00900000 type=3 animation=0"), std::string::npos) << log;
}

TEST_F(HookCargoSeat, StateSetExitQueryAndAttach) {
  // The state flag: seated cargo seat, boarding type 7 and the rider's yes.
  LaySeat(kTruck, 1, 2);
  // The boarding type is read from the seat at +284. With 7 the site branches and +280 becomes 5;
  // with 8 the hook answers 0.
  memory_.WriteU32(kSeat + 284, 7);
  guest_Context.esi = kSeat;
  guest_Context.edi = kRider;
  kvtest::SiteRow("hook_CargoSeatStateSet", 0x166130).run();
  EXPECT_EQ(fixture_SiteState.branch, 1u);
  EXPECT_EQ(memory_.ReadU32(kSeat + 280), 5u);
  memory_.WriteU32(kSeat + 284, 8);
  EXPECT_EQ(hook_CargoSeatStateSet(kSeat, kRider), 0u);

  // The exit runs the seat's own routine on a page-deep scratch area.
  guest_Context.esi = 0x904000;
  // This site does not get the seat in a register: ESI points at a block whose word at +4 holds
  // it.
  memory_.WriteU32(0x904004, kSeat);
  guest_Context.ebx = kRider;
  kvtest::SiteRow("hook_CargoSeatExitRun", 0x166620).run();
  const auto exits = Calls(kvfixture::kCargoSeatExit);
  ASSERT_EQ(exits.size(), 1u);
  EXPECT_EQ(exits[0].ecx, kSeat);
  // No argument is pushed, so only the return slot comes off the aligned area: 0x8BEF00 less 4 is
  // 0x8BEEFC.
  EXPECT_EQ(exits[0].esp, ((0x8BFF00u - 4096) & ~15u) - 4);

  // The query skips the rider's method only while boarding.
  EXPECT_EQ(hook_CargoSeatQuery(kSeat, kRider), 0u);
  LaySeat(kTruck, 1, 1);
  guest_Context.esi = kSeat;
  guest_Context.eax = kRider;
  kvtest::SiteRow("hook_CargoSeatQuery", 0x162A50).run();
  EXPECT_EQ(fixture_SiteState.branch, 1u);

  // The attach: a placement yes on a seat that is not seated leaves the game's own attach.
  LaySeat(kTruck, 1, 3);
  guest_Context.ebx = kRecord;
  guest_Context.edi = kRider;
  kvtest::SiteRow("hook_CargoRiderAttach", 0x1668B0).run();
  EXPECT_EQ(fixture_SiteState.branch, 0u);
  const auto placements = Calls(kvfixture::kCargoPlacementTest);
  ASSERT_EQ(placements.size(), 1u);
  EXPECT_EQ(placements[0].ecx, 0u);
  // The first argument comes from the record at +8, the other two from the seat at +228 and +232,
  // in that order.
  EXPECT_EQ(placements[0].arguments[0], 0x5150u);
  EXPECT_EQ(placements[0].arguments[1], 0x2280u);
  EXPECT_EQ(placements[0].arguments[2], 0x2320u);
  EXPECT_TRUE(Calls(kvfixture::kCargoAttach).empty());
  // A placement no, or a seated seat: the seat's attach.
  HookRoutineState().placement = 0;
  EXPECT_EQ(hook_CargoRiderAttach(kRecord, kRider), 1u);
  LaySeat(kTruck, 1, 2);
  HookRoutineState().placement = 1;
  // A no from the rider's test does not hold back the attach of a seated seat.
  HookRoutineState().riderTest = 0;
  EXPECT_EQ(hook_CargoRiderAttach(kRecord, kRider), 1u);
  const auto attaches = Calls(kvfixture::kCargoAttach);
  ASSERT_EQ(attaches.size(), 2u);
  EXPECT_EQ(attaches[1].ecx, kRecord);
}

// Named for the distance from the pose at height 10: ground at 7 is three below and in reach,
// while ground at 3 is seven below and out of reach.
float GroundThreeBelow(float, float) {
  return 7.0f;
}
float GroundSevenBelow(float, float) {
  return 3.0f;
}

TEST_F(HookCargoSeat, ThePoseIsSetDownOnlyOntoGroundWithinSixUnits) {
  LaySeat(kGroundPose, 1, 3);
  guest_Context.ecx = kSeat;
  memory_.WriteU32(0x8BFF04, kPose);
  kvtest::WriteFloats(kPose + 48, {1.0f, 10.0f, 2.0f});
  // The far ground has to come first. It leaves the pose at 10, so the second cast starts from the
  // same height; after a drop to 7, ground at 3 would be only four below and would count as in
  // reach.
  kvfixture::DevWorldState().terrain = GroundSevenBelow;
  kvtest::SiteRow("hook_CargoSeatPoseCheck", 0x164740).run();
  EXPECT_EQ(kvtest::ReadFloat(kPose + 52), 10.0f);
  kvfixture::DevWorldState().terrain = GroundThreeBelow;
  kvtest::SiteRow("hook_CargoSeatPoseCheck", 0x164740).run();
  EXPECT_EQ(kvtest::ReadFloat(kPose + 52), 7.0f);
  EXPECT_EQ(kvtest::ReadFloat(kPose + 48), 1.0f);
  EXPECT_EQ(guest_Context.esp, 0x8BFF00u);
  // The cast's segment: from 0.25 above the pose to 6 below it.
  const auto setups = kvfixture::DevWorldCalls(0x187A0);
  ASSERT_EQ(setups.size(), 2u);
  EXPECT_EQ(kvtest::ReadFloat(setups[1].arguments[0] + 4), 10.25f);
  EXPECT_EQ(kvtest::ReadFloat(setups[1].arguments[1] + 4), 4.0f);
  // A pose that is not finite is never cast.
  kvtest::WriteFloats(kPose + 48, {NAN});
  hook_CargoSeatPoseCheck(kSeat, kPose);
  EXPECT_EQ(kvfixture::DevWorldCalls(0x187A0).size(), 2u);
}

TEST_F(HookCargoSeat, AnotherModelsSeatIsNeverTouched) {
  LaySeat(0x11111111, 2, 3);
  // With type 7 at +284 and no animation at +216, the seat is laid so that the model is what keeps
  // the hooks away.
  memory_.WriteU32(kSeat + 284, 7);
  memory_.WriteU32(kSeat + 216, 0);
  // The copy spans 0x12C bytes, which takes in the last word the enter hook writes, at +296.
  std::vector<uint8_t> before(memory_.At(kSeat), memory_.At(kSeat) + 0x12C);
  kvtest::WriteFloats(kPose + 52, {10.0f});
  EXPECT_EQ(hook_CargoSeatAnimSelect(kSeat, 0), 0u);
  EXPECT_EQ(hook_CargoSeatAnimSelect(kSeat, 0x55), 0x55u);
  hook_CargoSeatEnter(kSeat);
  EXPECT_EQ(hook_CargoBoardingType(kSeat, kRider, 3), 3u);
  EXPECT_EQ(hook_CargoSeatStateSet(kSeat, kRider), 0u);
  hook_CargoSeatPoseCheck(kSeat, kPose);
  hook_CargoSeatExitRun(kSeat, kRider);
  EXPECT_EQ(hook_CargoSeatQuery(kSeat, kRider), 0u);
  EXPECT_EQ(hook_CargoRiderAttach(kRecord, kRider), 0u);
  EXPECT_EQ(hook_CargoSeatOccupantCheck(kSeat, kRider), 0u);
  // LaySeat writes memory without calling any routine, so an empty record shows that no hook above
  // reached a seat routine, a rider's method or the ground cast.
  EXPECT_TRUE(HookRoutineState().calls.empty());
  EXPECT_TRUE(kvfixture::DevWorldState().calls.empty());
  EXPECT_EQ(std::memcmp(before.data(), memory_.At(kSeat), before.size()), 0);
  EXPECT_EQ(kvtest::ReadFloat(kPose + 52), 10.0f);
}

}  // namespace

// Cargo-seat boarding: the passenger seats of three vehicle models become cargo seats that a
// rider boards with type 7, rides with an animation chosen by the seat's side, leaves through the
// seat's own exit, and (on one model) has the riding pose set down onto the ground below.
#include "runtime/hooks/hooks_internal.h"

#include <cmath>
#include <cstring>
#include <initializer_list>

#include "runtime/devtools/devtools.h"

namespace {

// The 300 bytes run to the end of the word at +296, the last seat word used here, so one range
// check on the seat covers every seat offset below.
constexpr uint32_t kSeatExtent = 0x12C;       // seats lie in 0x10000..0x3FFFED4
constexpr uint32_t kVehicleExtent = 92;       // up to the model hash at +88
constexpr uint32_t kRiderExtent = 0x76C;      // riders lie in 0x10000..0x3FFF894
constexpr uint32_t kSideRiderExtent = 0x2DC;  // a rider written by the seat entry, up to +728
constexpr uint32_t kMethodFirst = 0x10000;
constexpr uint32_t kMethodLast = 0x2DBFFF;

constexpr uint32_t kSeatPlacementFirst = 228;
constexpr uint32_t kSeatPlacementSecond = 232;  // also the boarding animation
constexpr uint32_t kSeatAnimation = 256;
constexpr uint32_t kSeatWord260 = 260;
constexpr uint32_t kSeatSide = 273;
constexpr uint32_t kSeatState = 276;
constexpr uint32_t kSeatRiderState = 280;
constexpr uint32_t kSeatBoardingType = 284;
constexpr uint32_t kSeatWord292 = 292;
constexpr uint32_t kSeatWord296 = 296;
constexpr uint32_t kVehicleModel = 88;
constexpr uint32_t kRiderTestMethod = 240;
constexpr uint32_t kSideRiderMethod = 596;
constexpr uint32_t kRiderWord728 = 728;

constexpr uint32_t kStateBoarding = 1;
constexpr uint32_t kStateSeated = 2;
constexpr uint32_t kStateEntering = 3;
constexpr uint32_t kCargoBoarding = 7;
constexpr uint32_t kOtherBoarding = 8;

constexpr uint32_t kModelTruck = 0x12E1A504;
constexpr uint32_t kModelTruckVariant = 0x6BF5631F;
constexpr uint32_t kModelGroundPose = 0x10C5327A;
constexpr uint32_t kRideSide1 = 0xD5B81640;
constexpr uint32_t kRideSide2 = 0xE5E54F0E;
constexpr uint32_t kEntryAnimation = 0xD9E53C2A;
constexpr uint32_t kGroundPoseEntry = 0xE9B835BC;
constexpr uint32_t kBoardingSide1 = 0x1B66A546;
constexpr uint32_t kBoardingSide2 = 0x246D66FB;

constexpr uint32_t kSeatHasAnimation = 0x1625A0;
constexpr uint32_t kSeatExit = 0x162540;
constexpr uint32_t kPlacementTest = 0x63D70;
constexpr uint32_t kAttach = 0x165260;

bool SeatValid(uint32_t seat) {
  return guest_IsPointerRange(seat, kSeatExtent);
}
bool RiderValid(uint32_t rider) {
  return guest_IsPointerRange(rider, kRiderExtent);
}
// Reads without a range check of its own, so the seat must already have passed SeatValid or have
// given a nonzero model.
uint32_t SeatState(uint32_t seat) {
  return guest_ReadU32(seat + kSeatState);
}
uint8_t SeatSide(uint32_t seat) {
  return *guest_HostAddress(seat + kSeatSide);
}

// The vehicle of a seat through its seat group, or 0 when a link is invalid.
uint32_t SeatVehicle(uint32_t seat) {
  // The link has two steps: the seat's first word is its group, and the group's first word is the
  // vehicle. Each address is tested before it is read.
  if (!SeatValid(seat)) return 0;
  const uint32_t group = guest_ReadU32(seat);
  if (!guest_IsPointerRange(group, 4)) return 0;
  const uint32_t vehicle = guest_ReadU32(group);
  return guest_IsPointerRange(vehicle, kVehicleExtent) ? vehicle : 0;
}

// A broken link gives 0, which matches none of the model constants. A nonzero answer also proves
// the seat readable, and callers rely on that before they read its state or side.
uint32_t SeatModel(uint32_t seat) {
  const uint32_t vehicle = SeatVehicle(seat);
  return vehicle != 0 ? guest_ReadU32(vehicle + kVehicleModel) : 0;
}

// The guest routine at an object's method-table entry, or 0 outside the code window.
uint32_t Method(uint32_t object, uint32_t offset) {
  // The object's first word is read unchecked, so callers pass only a vehicle or a rider that has
  // already passed its range test.
  const uint32_t table = guest_ReadU32(object);
  if (!guest_IsPointerRange(table, offset + 4)) return 0;
  const uint32_t method = guest_ReadU32(table + offset);
  // The unsigned subtraction tests both ends in one comparison. An entry of 0 wraps to 0xFFFF0000,
  // far above the window's length of 0x2CBFFF, and so gives 0.
  return method - kMethodFirst <= kMethodLast - kMethodFirst ? method : 0;
}

// One guest call on a scratch area below ESP: EAX, or `missing` when the routine does not exist.
uint32_t CallSeatRoutine(uint32_t function, uint32_t thisObject,
                         std::initializer_list<uint32_t> arguments, HookScratch scratch,
                         uint32_t missing) {
  const HookGuestCall call{
      function, thisObject, arguments.begin(), static_cast<uint32_t>(arguments.size()), scratch,
      nullptr,  0};
  HookGuestResult result{};
  return hook_CallGuest(call, &result) ? result.eax : missing;
}

// The answer depends on the seat's state and side as well as its model, so the same seat can stop
// being a cargo seat when its state changes.
bool IsCargoSeat(uint32_t seat) {
  return hook_CargoSeatAnimHash(seat) != 0;
}
bool CargoSeatIn(uint32_t seat, uint32_t state) {
  return IsCargoSeat(seat) && SeatState(seat) == state;
}

}  // namespace

// Answers only in the boarding state and ignores the side. The range check must come first because
// SeatState reads guest memory directly.
uint32_t hook_CargoSeatEntryAnimHash(uint32_t seat) {
  if (!SeatValid(seat) || SeatState(seat) != kStateBoarding) return 0;
  switch (SeatModel(seat)) {
    case kModelGroundPose:
      return kGroundPoseEntry;
    case kModelTruck:
    case kModelTruckVariant:
      return kEntryAnimation;
    default:
      return 0;
  }
}

// The boarding state is settled by the entry hash; the other states depend on model and side. With
// side 2 and state 3, the truck gives kRideSide2 but the variant gives 0, since it rides only in
// state 2.
uint32_t hook_CargoSeatAnimHash(uint32_t seat) {
  const uint32_t entry = hook_CargoSeatEntryAnimHash(seat);
  if (entry != 0) return entry;
  const uint32_t model = SeatModel(seat);
  // Stopping on model 0 also stops on an invalid seat, which keeps the side and state reads below
  // within guest memory.
  if (model == 0) return 0;
  const uint8_t side = SeatSide(seat);
  const uint32_t state = SeatState(seat);
  const uint32_t ride = side == 1 ? kRideSide1 : side == 2 ? kRideSide2 : 0;
  switch (model) {
    case kModelTruck:
      return state == kStateSeated || state == kStateEntering ? ride : 0;
    case kModelTruckVariant:
      return state == kStateSeated ? ride : 0;
    case kModelGroundPose:
      // This model has no animation for state 2, so the checks that ask for a seated cargo seat
      // fail for it.
      return state == kStateEntering && side == 1 ? kEntryAnimation : 0;
    default:
      return 0;
  }
}

uint32_t hook_CargoSeatIsSeated(uint32_t seat) {
  return CargoSeatIn(seat, kStateSeated) ? 1 : 0;
}

// The rider answers through its own method at +240. A seat that is not a cargo seat, an invalid
// rider or a method outside the code window all count as no.
uint32_t hook_CargoSeatOccupantCheck(uint32_t seat, uint32_t rider) {
  if (!IsCargoSeat(seat) || !RiderValid(rider)) return 0;
  const uint32_t test = Method(rider, kRiderTestMethod);
  if (test == 0) return 0;
  // Only the low byte of EAX carries the answer: 0x12340001 counts as yes and 0x100 as no.
  return (CallSeatRoutine(test, rider, {}, HookScratch::Small, 0) & 0xFF) != 0 ? 1 : 0;
}

uint32_t hook_CargoSeatAnimSelect(uint32_t seat, uint32_t animation) {
  return animation != 0 ? animation : hook_CargoSeatAnimHash(seat);
}

// Moves a truck seat from entering to seated. All tests come before the first write, so a refused
// call leaves the seat as it was, and a repeated call stops at the state test.
void hook_CargoSeatEnter(uint32_t seat) {
  if (SeatModel(seat) != kModelTruck || SeatState(seat) != kStateEntering) return;
  const uint8_t side = SeatSide(seat);
  if (side != 1 && side != 2) return;
  const uint32_t vehicle = SeatVehicle(seat);
  const uint32_t method = Method(vehicle, kSideRiderMethod);
  if (method == 0) return;
  // The argument maps side 1 to 1 and side 2 to 0; the same number is stored in the seat at +292
  // below.
  const uint32_t rider = CallSeatRoutine(method, vehicle, {2u - side}, HookScratch::Small, 0);
  // A failed call gives 0, which lies below guest memory and so ends here too.
  if (!guest_IsPointerRange(rider, kSideRiderExtent)) return;
  const uint32_t boarding = side == 1 ? kBoardingSide1 : kBoardingSide2;
  guest_WriteU32(seat + kSeatState, kStateSeated);
  guest_WriteU32(seat + kSeatWord292, 2u - side);
  guest_WriteU32(seat + kSeatWord260, 10);
  guest_WriteU32(seat + kSeatAnimation, boarding);
  // hook_CargoRiderAttach later passes this word to the placement test.
  guest_WriteU32(seat + kSeatPlacementSecond, boarding);
  guest_WriteU32(seat + kSeatWord296, 2);
  // A value of 1 is kept; anything else becomes 2.
  if (guest_ReadU32(rider + kRiderWord728) != 1) guest_WriteU32(rider + kRiderWord728, 2);
}

uint32_t hook_CargoBoardingType(uint32_t seat, uint32_t rider, uint32_t type) {
  if (type == kCargoBoarding || type == kOtherBoarding) return type;
  // A seated cargo seat is settled here, before the rider's own method is called.
  if (CargoSeatIn(seat, kStateSeated) && RiderValid(rider)) return kCargoBoarding;
  if (hook_CargoSeatOccupantCheck(seat, rider) == 0) return type;
  const uint32_t answer =
      (CallSeatRoutine(kSeatHasAnimation, seat, {type}, HookScratch::Small, 0) & 0xFF) != 0 ? 1 : 0;
  host_PreviewLog("cargo-boarding", "seat=%08X type=%u animation=%d", seat, type,
                  static_cast<int>(answer));
  // The requested type survives only if the seat routine answers yes for it; otherwise the rider
  // boards with type 7.
  return answer != 0 ? type : kCargoBoarding;
}

uint32_t hook_CargoSeatStateSet(uint32_t seat, uint32_t rider) {
  if (!CargoSeatIn(seat, kStateSeated) || guest_ReadU32(seat + kSeatBoardingType) != 7 ||
      hook_CargoSeatOccupantCheck(seat, rider) == 0) {
    return 0;
  }
  guest_WriteU32(seat + kSeatRiderState, 5);
  return 1;
}

// Casts a ray straight down through the pose's position and replaces only the height at +52. If a
// test fails or nothing is hit, the pose stays unchanged.
void hook_CargoSeatPoseCheck(uint32_t seat, uint32_t pose) {
  if (SeatModel(seat) != kModelGroundPose || !IsCargoSeat(seat)) return;
  // The lower limit on ESP keeps the scratch area inside guest memory: at 0x20000 it starts at
  // 0x1F000.
  if (!guest_IsPointerRange(pose, 64) || guest_Context.esp < 0x20000) return;
  float position[3];
  std::memcpy(position, guest_HostAddress(pose + 48), sizeof position);
  if (!std::isfinite(position[0]) || !std::isfinite(position[1]) || !std::isfinite(position[2])) {
    return;
  }
  // With a height of 10 the ray runs from 10.25 down to 4, so a hit at 9.5 sets the height to 9.5
  // and one outside that span is ignored.
  const float top = position[1] + 0.25f;
  const float bottom = position[1] - 6.0f;
  const float from[3] = {position[0], top, position[2]};
  const float to[3] = {position[0], bottom, position[2]};
  // Rounded down to 16 bytes: an ESP of 0x30008 gives 0x2F000.
  const uint32_t scratch = (guest_Context.esp - 4096) & ~15u;
  float hit[3];
  GuestContextSnapshot snapshot;
  // The guest registers are put back after the cast, so the hooked code goes on with its own
  // values.
  guest_SaveContext(&snapshot);
  const int found = devtools_GuestRayCast(scratch, scratch + 256, from, to, hit);
  guest_RestoreContext(&snapshot);
  // The hit is read only after the cast reports one, because the array has no value before that.
  if (found == 0 || !std::isfinite(hit[1]) || hit[1] < bottom || hit[1] > top) return;
  std::memcpy(guest_HostAddress(pose + 52), &hit[1], 4);
}

void hook_CargoSeatExitRun(uint32_t seat, uint32_t rider) {
  if (!CargoSeatIn(seat, kStateSeated) || hook_CargoSeatOccupantCheck(seat, rider) == 0) return;
  CallSeatRoutine(kSeatExit, seat, {}, HookScratch::Page, 0);
}

uint32_t hook_CargoSeatQuery(uint32_t seat, uint32_t rider) {
  return hook_CargoSeatEntryAnimHash(seat) != 0 && hook_CargoSeatOccupantCheck(seat, rider) != 0
             ? 1
             : 0;
}

uint32_t hook_CargoRiderAttach(uint32_t record, uint32_t rider) {
  if (!guest_IsPointerRange(record, 12) || !RiderValid(rider)) return 0;
  const uint32_t seat = guest_ReadU32(record + 4);
  // Either test proves the seat readable, since both need a cargo seat; the placement words can
  // then be read directly.
  if (!CargoSeatIn(seat, kStateSeated) && hook_CargoSeatOccupantCheck(seat, rider) == 0) return 0;
  const uint32_t placed =
      CallSeatRoutine(kPlacementTest, 0,
                      {guest_ReadU32(record + 8), guest_ReadU32(seat + kSeatPlacementFirst),
                       guest_ReadU32(seat + kSeatPlacementSecond)},
                      HookScratch::Small, 0) &
      0xFF;
  // A nonzero placement answer stops the attach unless the seat is already seated.
  if (placed != 0 && hook_CargoSeatIsSeated(seat) == 0) return 0;
  CallSeatRoutine(kAttach, record, {}, HookScratch::Small, 0);
  return 1;
}

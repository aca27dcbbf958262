// The toy world of the driver tests and the driver benchmark.
#include "tests/hooks/toy_world.h"

#include <cmath>
#include <cstring>

#include "runtime/hooks/hooks_internal.h"

namespace kvtest {
namespace {

// The clock hook takes a plain function without arguments, so the time has to live at namespace
// scope; it keeps its last value from one test to the next.
uint64_t testNow = 0;
uint64_t TestClock() {
  return testNow;
}

void WriteF32(GuestMemory& memory, uint32_t address, float value) {
  memory.Write(address, &value, 4);
}
float ReadF32(GuestMemory& memory, uint32_t address) {
  float value;
  std::memcpy(&value, memory.At(address), 4);
  return value;
}

constexpr float kDriveSpeed = 12.0f;     // units a second at full throttle
constexpr float kTurnRadius = 2.5f;      // at full lock
constexpr float kWalkSpeed = 4.0f;       // units a second at full stick
constexpr float kCameraDistance = 6.0f;  // the camera trails the player towards -z

}  // namespace

// Stores the time and installs the clock on every call, so a test needs no separate setup before
// its first poll.
void SetTestNow(uint64_t nowMs) {
  testNow = nowMs;
  hook_SetClock(&TestClock);
}

// Keeps a reference to the memory, which must outlive the world. The final two writes put both
// bodies at the origin, with heading 0 facing +x.
ToyWorld::ToyWorld(GuestMemory& memory) : memory_(memory) {
  memory_.WriteU32(kPlayer, kPlayerClassWord);
  memory_.WriteU32(kVehicle, kVehicleClass);
  memory_.WriteU32(0x414104, kCamera);
  memory_.WriteU32(kPlayerAi + 2456, kPlayer);
  WritePlayer();
  WriteVehicle();
}

void ToyWorld::PlaceVehicle(float x, float z, float headingRadians) {
  vehicleX_ = x;
  vehicleZ_ = z;
  heading_ = headingRadians;
  WriteVehicle();
}

void ToyWorld::PlacePlayer(float x, float z) {
  playerX_ = x;
  playerZ_ = z;
  WritePlayer();
}

// Links player, seat, seat link and vehicle without any distance check, then snaps the player onto
// the vehicle. InVehicle tests the first link only.
void ToyWorld::Board() {
  memory_.WriteU32(kPlayer + 1896, kSeat);
  memory_.WriteU32(kSeat, kSeatLink);
  memory_.WriteU32(kSeatLink, kVehicle);
  memory_.WriteU32(kSeat + 280, 1);
  playerX_ = vehicleX_;
  playerZ_ = vehicleZ_;
  WritePlayer();
}

// Reads the seat word from guest memory instead of a member, so clearing that word alone ends the
// ride.
bool ToyWorld::InVehicle() const {
  return memory_.ReadU32(kPlayer + 1896) != 0;
}

void ToyWorld::PlaceMarker(uint32_t address, uint32_t nameHash, float x, float z) {
  memory_.WriteU32(address, kMarkerClass);
  memory_.WriteU32(address + 4, nameHash);
  WriteF32(memory_, address + 224, x);
  WriteF32(memory_, address + 228, 0.0f);
  WriteF32(memory_, address + 232, z);
}

void ToyWorld::Step(const PadState& pad, uint32_t ms) {
  const float dt = static_cast<float>(ms) / 1000.0f;
  if (InVehicle()) {
    // Leaving takes the whole step: no driving happens, and it works while frozen too. If Y is
    // still held, the next step is on foot and tries the bouncer door.
    if (pad.analog[kPadY] != 0) {
      memory_.WriteU32(kPlayer + 1896, 0);
      playerX_ = vehicleX_ + exitOffsetX;
      playerZ_ = vehicleZ_ + exitOffsetZ;
      WritePlayer();
      return;
    }
    if (!frozen) {
      // A drives forward and X backward, from -1 to 1; both fully pressed cancel out.
      const float throttle =
          (static_cast<float>(pad.analog[kPadA]) - static_cast<float>(pad.analog[kPadX])) / 255.0f;
      const float speed = throttle * kDriveSpeed;
      const float steer = static_cast<float>(pad.thumbLX) / 32767.0f;
      // The turn rate grows with speed: full throttle at full lock gives 12 / 2.5 = 4.8 radians a
      // second, and a standing vehicle cannot turn. Stick right lowers the heading, and the move
      // below already uses the new one.
      heading_ -= speed / kTurnRadius * steer * dt;
      vehicleX_ += std::cos(heading_) * speed * dt;
      vehicleZ_ += std::sin(heading_) * speed * dt;
      WriteVehicle();
    }
    playerX_ = vehicleX_;
    playerZ_ = vehicleZ_;
    WritePlayer();
    return;
  }
  if (playerFrozen) return;
  const float sx = static_cast<float>(pad.thumbLX) / 32767.0f;
  const float sy = static_cast<float>(pad.thumbLY) / 32767.0f;
  // The stick in the camera's frame: y along the camera's forward g, x along (-g.z, g.x).
  const float gx = 0.0f, gz = 1.0f;
  // With g = (0, 1), stick up walks towards +z and stick right towards -x. Full up for 500 ms
  // moves 4 * 0.5 = 2 units.
  playerX_ += (sy * gx - sx * gz) * kWalkSpeed * dt;
  playerZ_ += (sy * gz + sx * gx) * kWalkSpeed * dt;
  if (bouncerDoor && pad.analog[kPadY] != 0 && memory_.ReadU32(kBouncer) == kMarkerClass) {
    const float dx = ReadF32(memory_, kBouncer + 224) - playerX_;
    const float dz = ReadF32(memory_, kBouncer + 232) - playerZ_;
    // Compares squares, 1.5 * 1.5 = 2.25, with the distance taken after this step's walk.
    if (dx * dx + dz * dz <= 2.25f) {
      playerX_ = 200.0f;
      playerZ_ = 200.0f;
    }
  }
  WritePlayer();
}

float ToyWorld::VehicleX() const {
  return vehicleX_;
}
float ToyWorld::VehicleZ() const {
  return vehicleZ_;
}
float ToyWorld::PlayerX() const {
  return playerX_;
}
float ToyWorld::PlayerZ() const {
  return playerZ_;
}

void ToyWorld::WriteVehicle() {
  const float fx = std::cos(heading_), fz = std::sin(heading_);
  WriteF32(memory_, kVehicle + 224, vehicleX_);
  WriteF32(memory_, kVehicle + 232, vehicleZ_);
  // Right is the facing turned clockwise; the stored forward vector is the negated facing.
  WriteF32(memory_, kVehicle + 176, fz);
  WriteF32(memory_, kVehicle + 184, -fx);
  WriteF32(memory_, kVehicle + 208, -fx);
  WriteF32(memory_, kVehicle + 216, -fz);
}

void ToyWorld::WritePlayer() {
  WriteF32(memory_, kPlayer + 224, playerX_);
  WriteF32(memory_, kPlayer + 232, playerZ_);
  // The camera moves with every player write, 6 units behind on z, which keeps the +z forward that
  // Step assumes. A player at (3, 10) puts it at (3, 4).
  WriteF32(memory_, kCamera + 64, playerX_);
  WriteF32(memory_, kCamera + 72, playerZ_ - kCameraDistance);
}

PadState PollDrivers(const PadState& devices, uint64_t nowMs) {
  SetTestNow(nowMs);
  PadState pad = devices;
  // A playing gamepad file owns the poll, so none of the route drivers may change its pad.
  if (hook_TestGamepadFilePlay(&pad, nowMs) != 0) return pad;
  hook_PdaRouteTestDrive(&pad, nowMs);
  hook_AircraftRouteTestDrive(&pad, nowMs);
  if (hook_GateRouteTestDrive(&pad, nowMs) == 0) hook_AlliedHqTestDrive(&pad, nowMs);
  return pad;
}

}  // namespace kvtest

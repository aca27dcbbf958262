// A toy world for the test drivers: a player human, a camera that trails it, a vehicle with a
// seat and the markers the drivers look for, all placed in synthetic guest memory, moved by the
// pad the drivers write (throttle and steering in the vehicle, the stick in the camera's frame on
// foot). Frozen, the vehicle stands still whatever the pad says.
#pragma once

#include <cstdint>

#include "runtime/input/input.h"
#include "tests/fixtures/guest_memory.h"

namespace kvtest {

class ToyWorld {
 public:
  static constexpr uint32_t kPlayer = 0x1000000;
  static constexpr uint32_t kVehicle = 0x1100000;
  static constexpr uint32_t kCamera = 0x1200000;
  static constexpr uint32_t kSeat = 0x1300000;
  static constexpr uint32_t kSeatLink = 0x1300100;
  static constexpr uint32_t kPlayerAi = 0x1400000;
  static constexpr uint32_t kBouncer = 0x2000000;
  static constexpr uint32_t kVehicleClass = 0x2D4000;
  static constexpr uint32_t kMarkerClass = 0x2D5000;

  explicit ToyWorld(GuestMemory& memory);

  void PlaceVehicle(float x, float z, float headingRadians);
  void PlacePlayer(float x, float z);
  // The player sits in the vehicle (the seat chain the vehicle finder follows).
  void Board();
  bool InVehicle() const;
  // A placed marker object (class word in the marker range) with its name hash.
  void PlaceMarker(uint32_t address, uint32_t nameHash, float x, float z);
  // One step of `ms` milliseconds under the pad.
  void Step(const PadState& pad, uint32_t ms);

  float VehicleX() const;
  float VehicleZ() const;
  float PlayerX() const;
  float PlayerZ() const;

  bool frozen = false;
  // The player stands still whatever the stick says.
  bool playerFrozen = false;
  // Where the game puts the player beside the vehicle on exit.
  float exitOffsetX = 2.0f, exitOffsetZ = 0.0f;
  // Using the bouncer (Y within 1.5 units) moves the player into the interior, far away.
  bool bouncerDoor = true;

 private:
  void WriteVehicle();
  void WritePlayer();
  GuestMemory& memory_;
  float vehicleX_ = 0, vehicleZ_ = 0, heading_ = 0;
  float playerX_ = 0, playerZ_ = 0;
};

// The pad routine's order of the drivers on one poll of port 0: the gamepad file, then the
// data-pod, aircraft and gate drivers, and the headquarters driver when the gate driver did not
// own the poll. Returns the pad the game would see.
PadState PollDrivers(const PadState& devices, uint64_t nowMs);

// The hooks' clock follows the test's `now`.
void SetTestNow(uint64_t nowMs);

}  // namespace kvtest

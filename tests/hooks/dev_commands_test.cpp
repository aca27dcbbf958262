// The developer command hooks over the fixture's template world (the game's object, template,
// attribute, ray-cast and creation functions as recording stand-ins), a ray cast over a terrain
// height map, the tools' request words and the fixture module's Lua entry points.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "bench/testbench.h"
#include "runtime/devtools/freecam_math.h"
#include "runtime/hooks/hooks_internal.h"
#include "tests/devtools/dev_test_support.h"
#include "tests/fixtures/module/fixture_module.h"
#include "tests/fixtures/module/hook_routines.h"
#include "tests/fixtures/preview_log_drain.h"
#include "tests/hooks/site_rows.h"

namespace {

using kvfixture::DevWorldCalls;

// Each test posts a request, runs one frame or one site of the hook under test, and then reads the
// outcome from the last result text and from what the fixture world recorded. Spawn tests share
// SpawnWorld, and the template has to be defined before the frame runs. Cases that need
// environment variables, a log or a fresh process run as child cases that print one line, which
// the parent test compares as a whole. The devtools settings are shared by the tests of one
// process, so several tests put them back at the end.
constexpr uint32_t kCamera = 0x880000;

// Walks the chosen catalogue from row 0 until the row function returns null and gives the first
// match. A name that is not in the catalogue gives ~0u, so a test that depends on the row checks
// the looked-up row for null.
uint32_t FindRow(bool troop, const char* displayName) {
  for (uint32_t i = 0;; ++i) {
    const DevSpawnCatalogRow* row =
        troop ? devtools_TroopCatalogRow(i) : devtools_VehicleCatalogRow(i);
    if (row == nullptr) return ~0u;
    if (std::strcmp(row->displayName, displayName) == 0) return i;
  }
}

// A guest in gameplay with the player standing at the origin and looking along +z, the
// template of a catalogue row defined (in `group` only, when not 0) and its model loaded.
class SpawnWorld {
 public:
  // Returns early when the guest is not ready, leaving the addresses at 0, so a test has to check
  // Ready() before it uses the world. The vector stored at the camera is (0, 0, -1) although the
  // player looks along +z: the stored axis points against the view.
  SpawnWorld() {
    if (!guest_.Ready()) return;
    guest_Context.esp = 0x8BFF00;
    player_ = guest_.AddPlayer(&actor_);
    guest_.Memory().WriteU32(kvfixture::kDevPlayerClass + 60, kvfixture::kDevMethodPosition);
    guest_.Memory().WriteU32(0x41410C, kCamera);
    kvtest::WriteFloats(kCamera + 48, {0.0f, 0.0f, -1.0f});
  }
  bool Ready() const { return guest_.Ready(); }
  kvtest::DevWorldGuest& Guest() { return guest_; }
  uint32_t Player() const { return player_; }

  // Records two attributes for the template: its name and the hash of its model file. With group 0
  // the model is loaded at once. With another group both attributes and the model are tied to that
  // group, so a spawn has to load the group before it can find them.
  void DefineTemplate(const DevSpawnCatalogRow* row, uint32_t group = 0, bool loaded = true) {
    auto& world = guest_.World();
    world.attributes.push_back({row->templateHash, devtools_TemplateNameHash("name"), 1, group});
    world.attributes.push_back(
        {row->templateHash, devtools_TemplateNameHash("geometryfile"), row->modelHash, group});
    if (!loaded) return;
    if (group == 0) {
      guest_.AddLoadedModel(row->modelHash, 0x2F00000);
    } else {
      world.groupModels.push_back({group, row->modelHash, 0x2F00000});
    }
  }

 private:
  kvtest::DevWorldGuest guest_;
  uint32_t player_ = 0, actor_ = 0;
};

// Copies the objects that carry a template hash, which leaves out those the fixture itself put
// into the world, such as the player. The order of the world's list is kept, and the placement
// tests rely on it: index k is the k-th unit created.
std::vector<kvfixture::DevObject> Spawned() {
  std::vector<kvfixture::DevObject> spawned;
  for (const kvfixture::DevObject& object : kvfixture::DevWorldState().objects) {
    if (object.templateHash != 0) spawned.push_back(object);
  }
  return spawned;
}

std::string LastResult(int32_t* success = nullptr) {
  return devtools_LastSpawnResult(success);
}

// ---- Placement ----

// The soldiers' column at x = 1 rises into a wall from z = 5 on, behind the first row (4.1 ahead):
// the seventh soldier (second row, third column) finds no place on any of its four tries.
float WallBehindTheFirstRow(float x, float z) {
  // The edges are chosen so that only one column meets the wall. Soldiers at x = -1 and x = 3 have
  // radius 0.6 and reach to -0.4 and 2.4, outside the range 0 to 2, and the first row at z = 4.1
  // is still on flat ground.
  return x > 0.0f && x < 2.0f && z > 5.0f ? 50.0f : 0.0f;
}

// A partly filled squad still counts as a success. Squad choice 3 asks for 12 soldiers; indices 0
// to 5 are placed, and index 6 falls in row 1, column 2, at x = 1 and z = 7.1, where the ground is
// 50 high. The spawn stops there instead of going on to index 7.
TEST(HookDevSpawn, TwelveSoldiersInRowsOfFourStopAtTheFirstWithoutAPlace) {
  SpawnWorld world;
  ASSERT_TRUE(world.Ready());
  const uint32_t rowIndex = FindRow(true, "Allied Nations Soldier");
  const DevSpawnCatalogRow* row = devtools_TroopCatalogRow(rowIndex);
  ASSERT_NE(row, nullptr);
  // The loop below expects this row's own template hash on each soldier, so the row must have no
  // heavy variant.
  ASSERT_EQ(devtools_HeavyVariantOf(row), nullptr);
  world.DefineTemplate(row);
  world.Guest().World().terrain = WallBehindTheFirstRow;
  ASSERT_EQ(devtools_PostSpawnRequest(devtools_TroopSpawnWord(rowIndex, 3, 0)), -1);
  kvtest::SiteRow("hook_DevCommandsFrame", 0x1702D0).run();

  int32_t success = 0;
  EXPECT_EQ(LastResult(&success), "Spawned 6 / 12 soldiers. Use open ground for larger groups.");
  EXPECT_EQ(success, 1);
  const std::vector<kvfixture::DevObject> soldiers = Spawned();
  ASSERT_EQ(soldiers.size(), 6u);
  // Clearance 1.5 on foot, soldier radius 0.6, then 2: the first row 4.1 ahead, the next 3 deeper.
  const float columns[4] = {-3.0f, -1.0f, 1.0f, 3.0f};
  for (uint32_t k = 0; k < 6; ++k) {
    SCOPED_TRACE(k);
    // The low two bits of k give the column and the rest gives the row. For k = 5 that is column 1
    // and row 1, so x = -1 and z = 4.1 + 3 = 7.1. The height is the flat ground at 0 plus a margin
    // of 0.25.
    EXPECT_FLOAT_EQ(soldiers[k].matrix[12], columns[k & 3]);
    EXPECT_FLOAT_EQ(soldiers[k].matrix[13], 0.25f);
    EXPECT_FLOAT_EQ(soldiers[k].matrix[14], 4.1f + 3.0f * (k >> 2));
    EXPECT_EQ(soldiers[k].templateHash, row->templateHash);
  }
  // Facing +z: rows (fz, 0, -fx), (0, 1, 0), (fx, 0, fz).
  EXPECT_EQ(soldiers[0].matrix[0], 1.0f);
  // Elements 0 and 10 both hold fz in the layout above, so looking along +z with fx = 0 makes each
  // of them exactly 1.
  EXPECT_EQ(soldiers[0].matrix[10], 1.0f);
  const auto& attributes = soldiers[0].attributes;
  ASSERT_GE(attributes.size(), 5u);
  EXPECT_EQ(attributes[0].first, "name");
  EXPECT_EQ(attributes[1], (std::pair<std::string, std::string>{"dieuponhibernation", "true"}));
  EXPECT_EQ(attributes.back(), (std::pair<std::string, std::string>{"squad", "none"}));
  // Every creation went to the object creator with its ECX; the context is as before.
  for (const kvfixture::DevCall& call : DevWorldCalls(0x174480)) EXPECT_EQ(call.ecx, 0x4031B0u);
  EXPECT_EQ(guest_Context.esp, 0x8BFF00u);
  EXPECT_NE(devtools_LastSpawnedId(), 0u);
}

// With the free camera on, the soldiers stand ahead of the camera (clearance 1.5), found by a
// ground probe 300 units deep with no limit on the height above the origin.
TEST(HookDevSpawn, WithTheFreeCameraTheSoldiersStandAheadOfTheCamera) {
  SpawnWorld world;
  ASSERT_TRUE(world.Ready());
  const uint32_t rowIndex = FindRow(true, "Allied Nations Soldier");
  const DevSpawnCatalogRow* row = devtools_TroopCatalogRow(rowIndex);
  ASSERT_NE(row, nullptr);
  world.DefineTemplate(row);
  constexpr uint32_t kFreeCamera = 0x620000, kView = 0x621000;
  FreeCamPose pose{{20.0f, 80.0f, -5.0f}, 0.0f, 0.0f, 0.0f};
  float matrix[16];
  devtools_FreeCamWriteMatrix(pose, matrix);
  std::memcpy(guest_HostAddress(kView), matrix, sizeof matrix);
  world.Guest().Memory().WriteU32(kFreeCamera + 0x24, 0xCA11AB1E);
  devtools_FreeCamSetEnabled(1);
  // Before the camera has its pose there is no view to spawn from.
  ASSERT_EQ(devtools_PostSpawnRequest(devtools_TroopSpawnWord(rowIndex, 1, 0)), -1);
  // The request is used up by this frame even though it fails, which is why the same word is
  // posted again once the camera has its pose.
  kvtest::SiteRow("hook_DevCommandsFrame", 0x1702D0).run();
  EXPECT_EQ(LastResult(), "Free camera is not ready.");
  EXPECT_TRUE(Spawned().empty());
  devtools_FreeCamUpdate(kFreeCamera, kView, 0.0f);
  float position[3], direction[3];
  ASSERT_EQ(devtools_FreeCamView(position, direction), 1);
  // Only the horizontal part of the view direction counts for placement. It is scaled to length 1
  // so that the distance ahead does not shrink when the camera looks up or down, and the check on
  // the length keeps the division away from a view that is almost vertical.
  const float length = std::sqrt(direction[0] * direction[0] + direction[2] * direction[2]);
  ASSERT_GT(length, 0.01f);
  const float fx = direction[0] / length, fz = direction[2] / length;

  ASSERT_EQ(devtools_PostSpawnRequest(devtools_TroopSpawnWord(rowIndex, 1, 0)), -1);
  kvtest::SiteRow("hook_DevCommandsFrame", 0x1702D0).run();
  const std::vector<kvfixture::DevObject> soldiers = Spawned();
  // Switched off before the size check, because a failed ASSERT leaves the test at once and the
  // free camera would then stay on for the tests that follow.
  devtools_FreeCamSetEnabled(0);
  ASSERT_EQ(soldiers.size(), 4u) << LastResult();
  const float d = 1.5f + 0.6f + 2.0f;  // clearance, soldier radius, 2
  for (uint32_t k = 0; k < 4; ++k) {
    SCOPED_TRACE(k);
    // Gives -3, -1, 1 and 3 for k = 0 to 3. The offset runs along (fz, -fx), the horizontal
    // direction at right angles to the view; facing +z this is the x axis, the same columns as for
    // a player on foot.
    const float side = 2.0f * (static_cast<float>(k & 3) - 1.5f);
    EXPECT_NEAR(soldiers[k].matrix[12], 20.0f + fx * d + fz * side, 1e-4f);
    EXPECT_NEAR(soldiers[k].matrix[14], -5.0f + fz * d - fx * side, 1e-4f);
    EXPECT_FLOAT_EQ(soldiers[k].matrix[13], 0.25f);  // the ground 80 below the camera
  }
}

// The clearance ahead of the player: the radius of the vehicle the player occupies, the largest
// vehicle radius when that vehicle's model is not in the catalogue, 1.5 on foot.
TEST(HookDevSpawn, TheClearanceFollowsTheVehicleThePlayerOccupies) {
  const DevSpawnCatalogRow* ambulance = devtools_VehicleCatalogRow(FindRow(false, "Ambulance"));
  float largest = 0;
  for (uint32_t i = 0; const DevSpawnCatalogRow* row = devtools_VehicleCatalogRow(i); ++i) {
    largest = row->radius > largest ? row->radius : largest;
  }
  struct Case {
    bool inVehicle;
    uint32_t model;
    float clearance;
  };
  const Case cases[] = {{false, 0, 1.5f},
                        {true, ambulance->modelHash, ambulance->radius},
                        {true, 0, largest},
                        {true, 0x0BADF00D, largest}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    // A new world for each case: the check for exactly one soldier holds only if nothing spawned
    // by the previous case is left.
    SpawnWorld world;
    ASSERT_TRUE(world.Ready());
    const uint32_t rowIndex = FindRow(true, "Allied Nations Soldier");
    const DevSpawnCatalogRow* row = devtools_TroopCatalogRow(rowIndex);
    world.DefineTemplate(row);
    const kvtest::GuestMemory& memory = world.Guest().Memory();
    const uint32_t actor = memory.ReadU32(world.Player() + 2456);
    if (c.inVehicle) {
      // The occupied vehicle is reached from the actor in three steps: the word at 0x768, the
      // pointer it leads to, and the object behind that. The object's model hash at 0x58 is what
      // gets looked up in the catalogue, so the last two cases, 0 and an unknown hash, fall back
      // to the largest radius.
      memory.WriteU32(actor + 0x768, 0x2A00000);
      memory.WriteU32(0x2A00000, 0x2A00100);
      memory.WriteU32(0x2A00100, 0x2A00200);
      memory.WriteU32(0x2A00200 + 0x58, c.model);
    }
    devtools_PostSpawnRequest(devtools_TroopSpawnWord(rowIndex, 0, 0));
    hook_DevCommandsFrame();
    const std::vector<kvfixture::DevObject> soldiers = Spawned();
    ASSERT_EQ(soldiers.size(), 1u) << LastResult();
    // The distance is the clearance, the soldier's own radius and 2 more. On foot that is 1.5 +
    // 0.6 + 2 = 4.1, the first row of the squad test.
    EXPECT_FLOAT_EQ(soldiers[0].matrix[14], c.clearance + row->radius + 2.0f);
  }
}

// The step lies at x = 0.1, under the vehicle placed ahead of the origin, so one part of its
// footprint is at 0 and the other at 0.76. The rise across the footprint is what decides, not the
// height itself.
float Step076(float x, float) {
  return x > 0.1f ? 0.76f : 0.0f;
}
// Exactly at the limit, which is still accepted; together with the step of 0.76 this pins the
// comparison as "greater than 0.75".
float Step075(float x, float) {
  return x > 0.1f ? 0.75f : 0.0f;
}

TEST(HookDevSpawn, AFootprintRiseAbove075IsRejected) {
  struct Case {
    float (*terrain)(float, float);
    const char* result;
    size_t created;
  };
  const Case cases[] = {
      {Step076, "No safe ground ahead. Move to an open, level area and try again.", 0},
      {Step075, "Spawned ahead. Close F9 to return to the game.", 1},
  };
  for (const Case& c : cases) {
    SpawnWorld world;
    ASSERT_TRUE(world.Ready());
    const uint32_t rowIndex = FindRow(false, "Ambulance");
    const DevSpawnCatalogRow* row = devtools_VehicleCatalogRow(rowIndex);
    world.DefineTemplate(row);
    world.Guest().World().terrain = c.terrain;
    devtools_PostSpawnRequest(devtools_VehicleSpawnWord(rowIndex, 0, 0));
    hook_DevCommandsFrame();
    EXPECT_EQ(LastResult(), c.result);
    const std::vector<kvfixture::DevObject> vehicles = Spawned();
    ASSERT_EQ(vehicles.size(), c.created);
    if (c.created == 1) {
      // The vehicle rests on the highest ground under it, not on the average. Subtracting the
      // bottom of its model lifts the origin so that the lowest point is 0.25 above that ground: a
      // bottom of -0.5 would give 0.75 + 0.5 + 0.25 = 1.5.
      EXPECT_FLOAT_EQ(vehicles[0].matrix[13], 0.75f - row->bottom + 0.25f);
      const auto& attributes = vehicles[0].attributes;
      // The order and the number of attributes are fixed. No driver was requested, yet the rider
      // seats are still written out with the value "none" instead of being left out.
      ASSERT_EQ(attributes.size(), 11u);
      EXPECT_EQ(attributes[2].first, "DriverSeatOccupant");
      EXPECT_EQ(attributes[10], (std::pair<std::string, std::string>{"RiderOccupant_g", "none"}));
    }
  }
}

TEST(HookDevSpawn, AMissingRetailFunctionGivesItsTextAndNothingElse) {
  for (uint32_t function : {0x8C7E0u, 0x1ED340u, 0x187A0u, 0x12C650u, 0x12BE40u, 0x1EB010u,
                            0x1EAFB0u, 0x1EB080u, 0x174480u}) {
    SCOPED_TRACE(function);
    SpawnWorld world;
    ASSERT_TRUE(world.Ready());
    const uint32_t rowIndex = FindRow(false, "Ambulance");
    world.DefineTemplate(devtools_VehicleCatalogRow(rowIndex));
    kvtest::HiddenFunction hidden(function);
    devtools_PostSpawnRequest(devtools_VehicleSpawnWord(rowIndex, 0, 0));
    hook_DevCommandsFrame();
    // Starts at 1 so that the expected 0 shows that the call wrote the value. The empty call list
    // afterwards shows that the functions are all looked up before the first of them is called, so
    // a missing one cannot leave a half-finished spawn.
    int32_t success = 1;
    EXPECT_EQ(LastResult(&success), "Required retail spawn function is unavailable.");
    EXPECT_EQ(success, 0);
    EXPECT_TRUE(world.Guest().World().calls.empty());
  }
}

TEST(HookDevSpawn, EarlyFailuresAnswerWithoutGuestCalls) {
  SpawnWorld world;
  ASSERT_TRUE(world.Ready());
  // A troop row past the catalogue, and a squad of 16.
  for (uint32_t word : {0x400u | 0x3FFu, devtools_TroopSpawnWord(0, 0, 0) | 0xF0000u}) {
    devtools_PostSpawnRequest(word);
    hook_DevCommandsFrame();
    EXPECT_EQ(LastResult(), "Invalid spawn request.");
  }
  // Clearing this word alone is enough to count as outside gameplay. The relations and
  // untargetable tests clear 0x413F6C for the same effect, so both words have to be set for a
  // command to run.
  world.Guest().Memory().WriteU32(0x413F68, 0);
  devtools_PostSpawnRequest(devtools_VehicleSpawnWord(0, 0, 0));
  hook_DevCommandsFrame();
  EXPECT_EQ(LastResult(), "Enter normal gameplay before spawning units.");
  EXPECT_TRUE(world.Guest().World().calls.empty());
}

// A creation that runs the frame function again (the guest code a spawn calls can): the nested
// frame returns at once and leaves the request it finds for the next frame.
TEST(HookDevSpawn, AFrameReenteredDuringAGuestCallReturnsAtOnce) {
  SpawnWorld world;
  ASSERT_TRUE(world.Ready());
  const uint32_t rowIndex = FindRow(false, "Ambulance");
  world.DefineTemplate(devtools_VehicleCatalogRow(rowIndex));
  // Static so that the lambda below can read it without a capture.
  static uint32_t nestedWord;
  nestedWord = devtools_VehicleSpawnWord(rowIndex, 0, 0);
  world.Guest().World().observer = [](uint32_t address) {
    // The observer sees the address of each recorded call and reacts to the object creator only.
    // Without the reentry guard the nested frame would create a vehicle, which would call the
    // observer again, and so on without end.
    if (address != 0x174480) return;
    devtools_PostSpawnRequest(nestedWord);
    hook_DevCommandsFrame();
  };
  devtools_PostSpawnRequest(nestedWord);
  hook_DevCommandsFrame();
  world.Guest().World().observer = nullptr;
  EXPECT_EQ(DevWorldCalls(0x174480).size(), 1u);
  uint32_t left = 0;
  // The nested frame must not use up the request posted during the creation: it is still there
  // with the same word after the outer frame has finished.
  EXPECT_EQ(devtools_TakeSpawnRequest(&left), 1);
  EXPECT_EQ(left, nestedWord);
}

// A vehicle whose template only its group defines: one group load with its two log lines, then
// the spawn; a template the group does not define is not available.
KV_CHILD_CASE(HookDevGroupLoad) {
  SpawnWorld world;
  if (!host_PreviewLogStart(L"preview")) return 3;
  const uint32_t rowIndex = FindRow(false, "Ambulance");
  const DevSpawnCatalogRow* row = devtools_VehicleCatalogRow(rowIndex);
  // The template is known only within its group, so the first lookup fails and the frame has to
  // load the group and look again. The two load counts printed below are running totals: the first
  // spawn makes it 1, and the failed attempt with the next row makes it 2.
  world.DefineTemplate(row, devtools_TemplateGroupHash(row->group));
  devtools_PostSpawnRequest(devtools_VehicleSpawnWord(rowIndex, 0, 0));
  hook_DevCommandsFrame();
  std::printf("%s|loads=%zu|", LastResult().c_str(), DevWorldCalls(0x180AE0).size());
  const uint32_t otherIndex = rowIndex + 1;  // the empty ambulance: defined nowhere
  devtools_PostSpawnRequest(devtools_VehicleSpawnWord(otherIndex, 0, 0));
  hook_DevCommandsFrame();
  std::printf("%s|loads=%zu", LastResult().c_str(), DevWorldCalls(0x180AE0).size());
  // The exit codes tell the parent where a run broke off: 3 when the log could not be started, 4
  // when it was not written. The log has to be complete before the process ends, because the
  // parent reads it from the folder afterwards.
  return kvtest::StopPreviewLogWhenWritten(L"preview") ? 0 : 4;
}

TEST(HookDevSpawn, AnUnloadedModelLoadsItsGroupOnce) {
  kvtest::TempFolder folder;
  const kvtest::ChildResult child = kvtest::RunChild("HookDevGroupLoad", {}, folder.Path());
  ASSERT_EQ(child.exitCode, 0u) << child.standardError;
  EXPECT_EQ(child.standardOutput,
            "Spawned ahead. Close F9 to return to the game.|loads=1|"
            "This variant is not available in the current map/chapter.|loads=2");
  const std::string log = kvtest::PreviewLogText(folder.Join(L"preview").c_str());
  EXPECT_NE(log.find("begin template=template_civ_unaidtruck list="), std::string::npos) << log;
  EXPECT_NE(log.find("end template=template_civ_unaidtruck list="), std::string::npos) << log;
  EXPECT_NE(log.find("dev-import"), std::string::npos);
  EXPECT_NE(log.find("name=velko_spawn_1 actor="), std::string::npos);
  EXPECT_NE(log.find("success=1"), std::string::npos);
}

// The test driver's command file asks for the spawn; its result file lands beside it.
KV_CHILD_CASE(HookDevResultFile) {
  SpawnWorld world;
  world.DefineTemplate(devtools_VehicleCatalogRow(FindRow(false, "Ambulance")));
  // No request is posted here: the frame takes it from the file named in the environment. The
  // child prints the address of the new object, or eight zeros when nothing was created, and the
  // parent builds the expected "actor=" text from it.
  hook_DevCommandsFrame();
  std::printf("%08X", Spawned().empty() ? 0u : Spawned()[0].address);
  return 0;
}

TEST(HookDevSpawn, TheTestDriversSpawnWritesItsResultFile) {
  kvtest::TempFolder folder;
  const uint32_t word = devtools_VehicleSpawnWord(FindRow(false, "Ambulance"), 0, 0);
  ASSERT_TRUE(folder.WriteFile(L"spawn.txt", "1 request:" + std::to_string(word) + "\n"));
  const kvtest::ChildResult child = kvtest::RunChild(
      "HookDevResultFile", {{"KESTRION_TEST_GAMEPAD_FILE", kvtest::Utf8(folder.Join(L"pad.txt"))},
                            {"KESTRION_TEST_SPAWN_FILE", kvtest::Utf8(folder.Join(L"spawn.txt"))}});
  ASSERT_EQ(child.exitCode, 0u) << child.standardError;
  ASSERT_NE(child.standardOutput, "00000000");
  EXPECT_EQ(folder.ReadFile(L"spawn.txt.result").value_or("<missing>"),
            "success=1 created=1 template=template_civ_unaidtruck actor=" + child.standardOutput +
                "\nSpawned ahead. Close F9 to return to the game.\n");
}

TEST(HookDevSpawn, TheInspectionWordRunsTheInspection) {
  SpawnWorld world;
  ASSERT_TRUE(world.Ready());
  // Earlier spawn tests in the same process leave the id of their last unit behind, and the
  // inspection would then have something to look up.
  devtools_SetLastSpawnedId(0);
  devtools_PostSpawnRequest(0x7FFFFFFF);
  hook_DevCommandsFrame();
  EXPECT_EQ(LastResult(), "No spawned vehicle is currently available.");
  EXPECT_TRUE(DevWorldCalls(0x174480).empty());
}

// A vehicle with its driver: the crew template found after the chapter group loads, the seat
// letters that take a driver named, and the driver the game created shown (its hidden bits
// cleared). The spawn counter starts at 1 in a fresh process.
KV_CHILD_CASE(HookDevCrew) {
  SpawnWorld world;
  const uint32_t rowIndex = FindRow(false, "Ambulance");
  const DevSpawnCatalogRow* row = devtools_VehicleCatalogRow(rowIndex);
  world.DefineTemplate(row);
  const DevCrewRow* crew = devtools_CrewRow(0);
  auto& state = world.Guest().World();
  const uint32_t group = devtools_TemplateGroupHash("template_vehicles_ch1");
  // Only the crew template belongs to the chapter group; the vehicle itself is already loaded. The
  // single group load that the parent expects is therefore the one made for the driver.
  state.attributes.push_back({devtools_TemplateNameHash(crew->driverTemplate),
                              devtools_TemplateNameHash("geometryfile"), 0xD1D1, group});
  state.groupModels.push_back({group, 0xD1D1, 0x2F10000});
  state.attributes.push_back({row->templateHash, devtools_TemplateNameHash("RiderType_b"),
                              devtools_TemplateNameHash("driver"), 0});
  const uint32_t driver = kvfixture::DevWorldAddObject(
      kvfixture::kDevPlayerClass, devtools_TemplateNameHash("velko_spawn_1_driver"));
  devtools_PostSpawnRequest(devtools_VehicleSpawnWord(rowIndex, 1, 0));
  hook_DevCommandsFrame();
  std::printf("%s|loads=%zu|", LastResult().c_str(), DevWorldCalls(0x180AE0).size());
  for (const kvfixture::DevObject& object : Spawned()) {
    for (const auto& [key, value] : object.attributes) {
      if (key == "faction" || key.rfind("RiderOccupant_", 0) == 0) {
        std::printf("%s=%s ", key.c_str(), value.c_str());
      }
    }
  }
  uint16_t flags;
  // The flags are a 16-bit value at offset 48 of the object that the driver's word at offset 8
  // points to. The parent expects 0001, so bit 0 has to survive when the hidden bits are cleared.
  std::memcpy(&flags, guest_HostAddress(guest_ReadU32(driver + 8) + 48), 2);
  std::printf("|driver-flags=%04X|%s", flags, crew->driverTemplate);
  return 0;
}

TEST(HookDevSpawn, AVehicleWithItsDriver) {
  const kvtest::ChildResult child = kvtest::RunChild("HookDevCrew");
  ASSERT_EQ(child.exitCode, 0u) << child.standardError;
  const std::string out = child.standardOutput;
  // The child prints the driver template as its last field, so the expected text can be built
  // without naming it here. Seat b must carry it, since only that seat was given the rider type
  // "driver"; the other six must read "none".
  const std::string driver = out.substr(out.rfind('|') + 1);
  EXPECT_EQ(out, "Spawned ahead. Close F9 to return to the game.|loads=1|faction=" +
                     std::string(devtools_CrewRow(0)->factionCode) +
                     " RiderOccupant_a=none RiderOccupant_b=" + driver +
                     " RiderOccupant_c=none RiderOccupant_d=none RiderOccupant_e=none "
                     "RiderOccupant_f=none RiderOccupant_g=none |driver-flags=0001|" +
                     driver);
}

// ---- Relations ----

KV_CHILD_CASE(HookDevRelations) {
  kvtest::DevWorldGuest guest;
  kvfixture::ResetHookRoutines();
  guest_Context.esp = 0x8BFF00;
  std::printf("idle=%u ", hook_DevRelationsRun());
  // The two factions are given as menu indices, and the game routine receives each of them plus
  // one: 0 and 5 become 1 and 6. Standing 0 becomes -1.0, shown as Hostile, and the routine is
  // called once for each direction.
  if (devtools_QueueRelations(0, 5, 0) != 1) return 5;
  const uint32_t ran = hook_DevRelationsRun();
  std::printf("ran=%u %s", ran, LastResult().c_str());
  for (const kvfixture::HookRoutineCall& call : kvfixture::HookRoutineState().calls) {
    float standing;
    // The standing is recorded as a raw 32-bit argument, so its bits are copied into a float
    // instead of converting the integer.
    std::memcpy(&standing, &call.arguments[2], 4);
    std::printf(" (%u,%u,%.1f,%08X)", call.arguments[0], call.arguments[1], standing, call.ecx);
  }
  // Outside gameplay the request is answered, not kept.
  guest.Memory().WriteU32(0x413F6C, 0);
  devtools_QueueRelations(1, 2, 3);
  const uint32_t again = hook_DevRelationsRun();
  std::printf(" | ran=%u %s calls=%zu", again, LastResult().c_str(),
              kvfixture::HookRoutineState().calls.size());
  return 0;
}

TEST(HookDevRelations, BothDirectionsAreSetToTheStanding) {
  const kvtest::ChildResult child = kvtest::RunWithDeveloperMenu("HookDevRelations", 1);
  ASSERT_EQ(child.exitCode, 0u) << child.standardError;
  EXPECT_EQ(child.standardOutput,
            "idle=0 ran=1 Player / Kestrion and Allied Nations are now Hostile. "
            "(1,6,-1.0,00323338) (6,1,-1.0,00323338) | ran=1 Enter normal gameplay before "
            "changing faction relations. calls=2");
}

// ---- Untargetable and passive ----

TEST(HookDevUntargetable, TheFlagsHideThePlayerOrEveryCandidate) {
  // Bit 1 of the flags hides the player and the vehicle the player occupies; bit 2 hides every
  // candidate. Neither applies when the evaluator is the player's own, which is recognised in two
  // ways: by the player's pointer at 0x200 or by the owner stored at 0x10 of the evaluator.
  SpawnWorld world;
  ASSERT_TRUE(world.Ready());
  const kvtest::GuestMemory& memory = world.Guest().Memory();
  const uint32_t player = world.Player();
  const uint32_t playerEvaluator = 0x2900000, otherEvaluator = 0x2901000;
  const uint32_t ownedEvaluator = 0x2902000, vehicle = 0x2903000, other = 0x2904000;
  memory.WriteU32(player + 0x200, playerEvaluator);
  memory.WriteU32(ownedEvaluator + 0x10, player);
  memory.WriteU32(otherEvaluator + 0x10, other);
  memory.WriteU32(player + 0x768, 0x2905000);
  memory.WriteU32(0x2905000, 0x2905100);
  memory.WriteU32(0x2905100, vehicle);
  struct Case {
    uint32_t flags, evaluator, candidate, expected;
  };
  const Case cases[] = {
      {0, otherEvaluator, player, 0},  {1, otherEvaluator, player, 1},
      {1, otherEvaluator, vehicle, 1}, {1, otherEvaluator, other, 0},
      {1, playerEvaluator, player, 0}, {1, ownedEvaluator, player, 0},
      {2, otherEvaluator, other, 1},   {2, playerEvaluator, other, 0},
      {3, otherEvaluator, vehicle, 1}, {1, 0x3FFFB60, player, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.flags << " " << std::hex << c.evaluator << " " << c.candidate);
    devtools_SetSpawnFlags(c.flags);
    hook_DevCommandsFrame();  // finds the player for this frame
    guest_Context.ecx = c.evaluator;
    // The sites take the evaluator in ECX and the candidate as the first stack argument. With ESP
    // at 0x8BFF00 that argument is at 0x8BFF04, just above the return address.
    memory.WriteU32(0x8BFF04, c.candidate);
    fixture_SiteState = FixtureSiteState{};
    for (uint32_t site : {0x66560u, 0x67C10u, 0x6C090u}) {
      kvtest::SiteRow("hook_DevUntargetableCheck", site).run();
      EXPECT_EQ(fixture_SiteState.branch, c.expected) << site;
    }
  }
  // Outside gameplay nothing is hidden.
  devtools_SetSpawnFlags(2);
  memory.WriteU32(0x413F6C, 0);
  EXPECT_EQ(hook_DevUntargetableCheck(otherEvaluator, other), 0u);
  devtools_SetSpawnFlags(0);
}

// Both sites must take their branch exactly when the flag is set. The order 1, then 0 also leaves
// the flag off when the test ends.
TEST(HookDevSpawnActive, TheSitesFollowTheSpawnFlag) {
  for (int32_t active : {1, 0}) {
    devtools_SetSpawnActive(active);
    for (uint32_t site : {0x1EB110u, 0x2228C0u}) {
      fixture_SiteState = FixtureSiteState{};
      kvtest::SiteRow("hook_DevSpawnActive", site).run();
      EXPECT_EQ(fixture_SiteState.branch, static_cast<uint32_t>(active)) << site;
    }
  }
}

// ---- Mission and travel ----

constexpr uint32_t kLuaState = 0x870000;

KV_CHILD_CASE(HookDevMission) {
  kvtest::DevWorldGuest guest;
  guest_Context.esp = 0x8BFF00;
  FixtureLuaState* lua = guest.Memory().At<FixtureLuaState>(kLuaState);
  std::memset(lua, 0, sizeof *lua);
  const char* status = std::getenv("KVTEST_CALL_STATUS");
  lua->callStatus = status != nullptr ? static_cast<uint32_t>(std::atoi(status)) : 0;
  // The stack top before the script runs. The parent expects "set=7" even when the script fails,
  // so the top has to be restored on both paths and nothing may be left on the game's Lua stack.
  lua->top = 7;
  lua->transitionByte = 0x3717D6;
  guest.Memory().WriteU32(0x3717BC, kLuaState);
  hook_DevMissionCommandRun();  // takes the province; no request
  // Travel can be queued only after the first run has read the province. Exit code 5 is also what
  // the parent expects when the developer menu is off, because the request is then refused here.
  if (devtools_ProvinceState() != 0 || devtools_QueueTravel(1) != 1) return 5;
  // Declared outside the condition so that the function stays hidden until the run below is over;
  // an object local to the block would be gone before it. The parent then expects no script load
  // either, so the functions are checked before the first one is used.
  std::unique_ptr<kvtest::HiddenFunction> hidden;
  if (std::getenv("KVTEST_NO_LUA") != nullptr) {
    hidden = std::make_unique<kvtest::HiddenFunction>(0x1DD5A0);
  }
  hook_DevMissionCommandRun();
  int32_t hide = 0;
  const std::string result = devtools_LastSpawnResult(&hide);
  std::printf("%s|hide=%d loads=%u calls=%u set=%u chunk=%s esp=%08X", result.c_str(), hide,
              lua->loadCalls, lua->callCalls, lua->topSet, lua->chunkName, guest_Context.esp);
  return 0;
}

TEST(HookDevMission, TravelRunsThroughTheGamesScriptEntryPoints) {
  struct Case {
    const char* name;
    std::vector<kvtest::EnvChange> env;
    const char* expected;
  };
  const Case cases[] = {
      {"accepted",
       {},
       "Transition requested through the original game script.|hide=1 loads=1 calls=1 set=7 "
       "chunk=developer transition esp=008BFF00"},
      {"the script fails",
       {{"KVTEST_CALL_STATUS", "2"}},
       "Transition rejected. Travel requires no active contract; see the preview log for "
       "details.|hide=0 loads=1 calls=1 set=7 chunk=developer transition esp=008BFF00"},
      {"no protected call",
       {{"KVTEST_NO_LUA", "1"}},
       "Required retail script functions are unavailable.|hide=0 loads=0 calls=0 set=0 chunk= "
       "esp=008BFF00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const kvtest::ChildResult child = kvtest::RunWithDeveloperMenu("HookDevMission", 1, c.env);
    ASSERT_EQ(child.exitCode, 0u) << child.standardError;
    EXPECT_EQ(child.standardOutput, c.expected);
  }
  const kvtest::ChildResult menuOff = kvtest::RunWithDeveloperMenu("HookDevMission", 0);
  EXPECT_EQ(menuOff.exitCode, 5u);  // the tools take no travel request without the menu
}

}  // namespace

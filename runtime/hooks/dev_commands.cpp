// Developer command hooks: the game-thread side of the developer tools. They take the request
// words the tools window posts, carry them out with the retail game's own functions (unit spawns
// with their dependencies and placement, faction relations, mission starts and travel), answer
// with a result text, and keep the AI from targeting the player under the unit flags.
#include "runtime/hooks/hooks_internal.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "runtime/devtools/devtools.h"

namespace {

// Guest functions of the retail executable.
constexpr uint32_t kObjectByName = 0x8C7E0;
constexpr uint32_t kTemplateAttribute = 0x1ED340;
constexpr uint32_t kRaySetup = 0x187A0;
constexpr uint32_t kRayRun = 0x12C650;
constexpr uint32_t kRayRelease = 0x12BE40;
constexpr uint32_t kAttributeListInit = 0x1EB010;
constexpr uint32_t kAttributeConstruct = 0x1EAFB0;
constexpr uint32_t kAttributeAppend = 0x1EB080;
constexpr uint32_t kCreateObject = 0x174480;
constexpr uint32_t kGroupLoader = 0x180AE0;
constexpr uint32_t kCompleteLoads = 0x17F490;
constexpr uint32_t kModelLoaded = 0x178020;
constexpr uint32_t kModelLoad = 0x1785D0;
constexpr uint32_t kRelationSetter = 0x95B50;
constexpr uint32_t kLuaGetTop = 0x1DC970;
constexpr uint32_t kLuaSetTop = 0x1DC980;
constexpr uint32_t kLuaLoadBuffer = 0x1DC480;
constexpr uint32_t kLuaProtectedCall = 0x1DD5A0;

// Guest words and objects.
constexpr uint32_t kPlayerNameHash = 0x660E4490;
// This is passed as the object the create function runs on. The relations object below plays the
// same part for the relation setter.
constexpr uint32_t kCreatorObject = 0x4031B0;
constexpr uint32_t kRelationsObject = 0x323338;
constexpr uint32_t kPendingLoadsByte = 0x413FC9;
constexpr uint32_t kGameplayWord = 0x413F6C;
constexpr uint32_t kGameplayValue = 0x4249D707;
constexpr uint32_t kCurrentWorld = 0x403970;
constexpr uint32_t kSouthernProvince = 0x4A5220AF;
constexpr uint32_t kNorthernProvince = 0x4A364A32;
constexpr uint32_t kGameplayCamera = 0x41410C;
constexpr uint32_t kMasterLuaState = 0x3717BC;
constexpr uint32_t kTransitionPendingByte = 0x3717D6;
// A reserved request word that asks for a vehicle inspection. It cannot clash with a real spawn:
// decoded as one, it would be a troop with loadout 31 and count 16, both over their limits.
constexpr uint32_t kInspectionWord = 0x7FFFFFFF;
// The bytes that must be readable before an object is used as the player. 0x76C is the seat offset
// 0x768 plus the four bytes of that word, so a range check with this extent also covers the seat
// read.
constexpr uint32_t kPlayerExtent = 0x76C;
constexpr uint32_t kPlayerSeat = 0x768;
constexpr uint32_t kPlayerEvaluator = 0x200;

// Offsets in the spawn's scratch area.
constexpr uint32_t kScratchName = 256;
// The matrix starts 64 bytes after the name, which is ample for the 32-byte name buffer in
// CreateUnit. Its 16 floats end at 384, below the ray area at 512.
constexpr uint32_t kScratchMatrix = 320;
constexpr uint32_t kScratchRay = 512;
constexpr uint32_t kScratchPair = 1024;
// Shares its offset with kScratchName. A spawn uses the one and a mission command the other, and
// neither expects its scratch data to outlast the command.
constexpr uint32_t kScratchText = 256;
constexpr uint32_t kScratchChunkName = 1280;
constexpr uint32_t kScratchAttributes = 1536;
// Text at 256 with at most 768 bytes ends at 1024, so it cannot reach the chunk name at 1280.
// Raising this limit means moving the chunk name too.
constexpr uint32_t kTravelTextBytes = 768;

constexpr float kMinimumClearance = 1.5f;
// The greatest height difference allowed between the lowest and highest ground points under a
// unit's footprint.
constexpr float kFootprintRise = 0.75f;
constexpr uint32_t kMaxSquad = 12;
constexpr uint32_t kMaxLoadout = 16;

// Held while guest calls run for spawns, relations and the player lookup, so that
// hook_DevCommandsFrame returns at once if it is entered again from inside one of them. Missions
// have their own flag below.
uint32_t commandsBusy = 0;
uint32_t missionBusy = 0;
// The player object found by the latest hook_DevCommandsFrame, or 0. The lookup happens there only
// while spawn flags are set, and hook_DevUntargetableCheck reads the stored value instead of
// making a guest call for each candidate.
uint32_t playerThisFrame = 0;
// Numbers the spawned names. It goes up for each creation attempt, including failed ones, and is
// not reset, so later units do not reuse an earlier name.
uint32_t spawnCounter = 0;

bool GuestMemoryExists() {
  return guest_Context.memoryBase != nullptr;
}

uint32_t NameHash(const char* text) {
  return devtools_TemplateNameHash(text);
}

// One call in the developer hooks' scratch convention (arguments below (ESP - 0x4000) & ~15):
// EAX, or 0 when the routine does not exist.
uint32_t DevCall(uint32_t function, uint32_t thisObject,
                 std::initializer_list<uint32_t> arguments) {
  if (!devtools_HasGuestFunction(function)) return 0;
  const HookGuestCall call{function,
                           thisObject,
                           arguments.begin(),
                           static_cast<uint32_t>(arguments.size()),
                           HookScratch::Large,
                           nullptr,
                           0};
  HookGuestResult result{};
  return hook_CallGuest(call, &result) ? result.eax : 0;
}

// Attribute values come back as words. Text values such as rider types are compared with NameHash
// of the expected text, and 0 is taken as a missing template or attribute.
uint32_t TemplateAttribute(uint32_t templateHash, const char* attribute) {
  return DevCall(kTemplateAttribute, 0, {templateHash, NameHash(attribute)});
}

// Checks the range first and then the name hash at offset 4, so a stale pointer whose memory now
// holds another object is refused.
bool PlayerObject(uint32_t object) {
  return guest_IsPointerRange(object, kPlayerExtent) &&
         guest_ReadU32(object + 4) == kPlayerNameHash;
}

// The vehicle the player occupies: *(*(*(player + 0x768))), each link valid; 0 otherwise.
uint32_t OccupiedVehicle(uint32_t player) {
  const uint32_t first = guest_ReadU32(player + kPlayerSeat);
  if (!guest_IsPointerRange(first, 4)) return 0;
  const uint32_t second = guest_ReadU32(first);
  if (!guest_IsPointerRange(second, 4)) return 0;
  return guest_ReadU32(second);
}

// Clears bits 9 to 11 of the 16-bit flag word at offset 48 and keeps the others; 0x0E31, for
// instance, becomes 0x0031. A node that is not a valid pointer is ignored, so callers may pass an
// unchecked word.
void ClearHiddenBits(uint32_t node) {
  if (!guest_IsPointerRange(node, 0x34)) return;
  uint16_t flags;
  std::memcpy(&flags, guest_HostAddress(node + 48), 2);
  flags = static_cast<uint16_t>(flags & ~0x0E00u);
  std::memcpy(guest_HostAddress(node + 48), &flags, 2);
}

// The guest context of a spawn: saved once; the helpers of the developer tools leave ESP where
// their last call left it, so the context is put back after each of them.
class SpawnContext {
 public:
  SpawnContext() { guest_SaveContext(&snapshot_); }
  ~SpawnContext() { guest_RestoreContext(&snapshot_); }
  void Resume() { guest_RestoreContext(&snapshot_); }
  // Copying is disabled because each copy would restore the context again in its destructor,
  // possibly after later code had moved on.
  SpawnContext(const SpawnContext&) = delete;
  SpawnContext& operator=(const SpawnContext&) = delete;

 private:
  GuestContextSnapshot snapshot_;
};

// The decoded form of a spawn word. The crew fields are 0 for troops, and count is 1 for vehicles.
struct SpawnRequest {
  bool troop;
  const DevSpawnCatalogRow* row;
  uint32_t crewMode;     // 0 none, 1 driver, 2 full crew
  uint32_t crewFaction;  // 0..4
  uint32_t loadout;      // 0..16
  uint32_t count;
};

// Bits 0-9 hold the row, bit 10 the troop flag, bits 11-13 the crew faction, bits 14-15 the crew
// mode, bits 16-19 the count less one and bits 20-24 the loadout. For example, 0x330405 is troop
// row 5, four soldiers, loadout 3; 0x9002 is vehicle row 2 with a full crew of faction 2.
bool DecodeSpawnWord(uint32_t word, SpawnRequest* request) {
  request->troop = (word & 0x400) != 0;
  const uint32_t row = word & 0x3FF;
  request->row = request->troop ? devtools_TroopCatalogRow(row) : devtools_VehicleCatalogRow(row);
  request->loadout = (word >> 20) & 0x1F;
  request->crewFaction = request->troop ? 0 : (word >> 11) & 7;
  request->crewMode = request->troop ? 0 : (word >> 14) & 3;
  request->count = request->troop ? ((word >> 16) & 0xF) + 1 : 1;
  // The bit fields can hold more than is allowed: the count can reach 16 and the loadout 31.
  // Limits are checked here so later steps can index by these values. A vehicle with a loadout is
  // refused, and the crew faction matters only when there is a crew.
  return request->row != nullptr && request->loadout <= kMaxLoadout &&
         (request->troop || request->loadout == 0) && request->count <= kMaxSquad &&
         request->crewMode <= 2 && (request->crewMode == 0 || request->crewFaction <= 4);
}

// The group and model loaders are not in this list. They are checked where they are needed, so a
// unit whose data is already loaded can spawn without them.
bool SpawnFunctionsExist() {
  for (uint32_t function :
       {kObjectByName, kTemplateAttribute, kRaySetup, kRayRun, kRayRelease, kAttributeListInit,
        kAttributeConstruct, kAttributeAppend, kCreateObject}) {
    if (!devtools_HasGuestFunction(function)) return false;
  }
  return true;
}

// The working state of one spawn request, zeroed at the start of RunSpawn and filled in step by
// step. The result pointer may point at resultText inside the same object, so a copy of the state
// would still refer to the original's buffer.
struct SpawnState {
  SpawnRequest request;
  uint32_t scratch;
  const char* result;
  char resultText[160];
  const DevHeavyVariantRow* variant;
  const DevCrewRow* crew;
  float origin[3];
  float forward[2];  // F = (fx, fz)
  float spawn[3];
  float clearance;
  bool freeCamera;
  bool placed;  // the placement loop ran
  uint32_t created;
  uint32_t lastObject;
};

// Loads the row's group when its template is not loaded yet; false with the result text when
// the template stays unknown.
bool LoadTemplateDependencies(SpawnState* s, SpawnContext* context) {
  const DevSpawnCatalogRow* row = s->request.row;
  const uint32_t templateHash = row->templateHash;
  // A template counts as loaded when its name attribute can be read. The same test is repeated
  // after the load, since the loader's return value is not used.
  if (TemplateAttribute(templateHash, "name") != 0) return true;
  const uint32_t group = devtools_TemplateGroupHash(row->group);
  if (group != 0 && devtools_HasGuestFunction(kGroupLoader) &&
      devtools_HasGuestFunction(kCompleteLoads)) {
    devtools_SetStatusText("Loading this vehicle's original chapter dependencies...");
    host_PreviewLog("dev-import", "begin template=%s list=%s", row->templateName, row->group);
    // The flag is up only during the load calls, and hook_DevSpawnActive hands it to other hooks.
    // Both loader calls must stay between the two settings.
    devtools_SetSpawnActive(1);
    DevCall(kGroupLoader, 0, {group});
    // The group loader can leave work pending, and that has to be finished before the template is
    // looked up again below.
    if (*guest_HostAddress(kPendingLoadsByte) != 0) DevCall(kCompleteLoads, 0, {});
    devtools_SetSpawnActive(0);
    host_PreviewLog("dev-import", "end template=%s list=%s", row->templateName, row->group);
  }
  context->Resume();
  if (TemplateAttribute(templateHash, "name") != 0) return true;
  s->result = "This variant is not available in the current map/chapter.";
  return false;
}

// For a heavy variant the catalog template must still use the expected base model. The variant's
// own model is then loaded and takes over as the geometry to check. In both cases the final
// geometry must equal the row's model hash, since the row's sizes are used for placement.
bool LoadModelDependencies(SpawnState* s, SpawnContext* context) {
  const DevSpawnCatalogRow* row = s->request.row;
  uint32_t geometry = TemplateAttribute(row->templateHash, "geometryfile");
  if (s->variant != nullptr) {
    const char* troopFailure = "Troop model dependencies are unavailable. Spawn cancelled.";
    if (geometry != NameHash(s->variant->baseModel) || !devtools_HasGuestFunction(kModelLoaded) ||
        !devtools_HasGuestFunction(kModelLoad) || !devtools_HasGuestFunction(kCompleteLoads)) {
      s->result = troopFailure;
      return false;
    }
    const uint32_t variantModel = NameHash(s->variant->geometryFile);
    // Only the low byte of the result counts, so the upper bits of EAX are masked off before the
    // test.
    if ((DevCall(kModelLoaded, 0, {variantModel, NameHash("model")}) & 0xFF) == 0) {
      DevCall(kModelLoad, 0, {variantModel, NameHash("model")});
      DevCall(kCompleteLoads, 0, {});
    }
    // Looks the model up again instead of relying on the load calls, so a load that failed cancels
    // the spawn before anything is created.
    if (devtools_FindLoadedTemplate(variantModel) == 0) {
      s->result = troopFailure;
      return false;
    }
    geometry = variantModel;
  }
  const char* vehicleFailure =
      "Vehicle model dependencies are unavailable in this map. Spawn cancelled.";
  if (geometry != row->modelHash) {
    s->result = vehicleFailure;
    return false;
  }
  if (devtools_FindLoadedTemplate(geometry) == 0) {
    devtools_LoadTemplateGroup(s->scratch, row->group);
    context->Resume();
    if (devtools_FindLoadedTemplate(geometry) == 0) {
      s->result = vehicleFailure;
      return false;
    }
  }
  return true;
}

// Looks for the crew templates, loads the groups for those that are missing and then looks again.
// A driver-only request never needs the gunner or passenger template, so their absence does not
// cancel it.
bool LoadCrewDependencies(SpawnState* s, SpawnContext* context) {
  if (s->request.troop || s->request.crewMode == 0) return true;
  const DevCrewRow* crew = s->crew;
  const bool full = s->request.crewMode == 2;
  auto found = [&](const char* name) {
    const int result = devtools_FindTemplate(s->scratch, name);
    context->Resume();
    return result != 0;
  };
  if (!found(crew->driverTemplate) || (full && !found(crew->gunnerTemplate))) {
    // The driver and gunner group follows the current world: the northern province uses the ch3
    // group and any other world the ch1 group.
    const bool northern = guest_ReadU32(kCurrentWorld) == kNorthernProvince;
    devtools_LoadTemplateGroup(s->scratch,
                               northern ? "template_vehicles_ch3" : "template_vehicles_ch1");
    context->Resume();
  }
  if (full && !found(crew->passengerTemplate)) {
    devtools_LoadTemplateGroup(s->scratch, "template_humans");
    context->Resume();
  }
  if (found(crew->driverTemplate) &&
      (!full || (found(crew->gunnerTemplate) && found(crew->passengerTemplate)))) {
    return true;
  }
  s->result = "Crew dependencies are unavailable. Spawn cancelled.";
  return false;
}

// The chosen weapon is ready only when its template names a model and that model is loaded. If
// either is missing, the weapon group is loaded and the attribute is read again, because the first
// read may have returned 0.
bool LoadWeaponDependencies(SpawnState* s, SpawnContext* context) {
  if (!s->request.troop || s->request.loadout == 0) return true;
  const DevLoadoutRow* loadout = devtools_LoadoutRow(s->request.loadout);
  const uint32_t weapon = NameHash(loadout != nullptr ? loadout->weaponTemplate : nullptr);
  uint32_t model = TemplateAttribute(weapon, "geometryfile");
  if (model == 0 || devtools_FindLoadedTemplate(model) == 0) {
    devtools_LoadTemplateGroup(s->scratch, "template_weapons");
    context->Resume();
    model = TemplateAttribute(weapon, "geometryfile");
  }
  if (model != 0 && devtools_FindLoadedTemplate(model) != 0) return true;
  s->result = "Selected weapon dependencies are unavailable. Spawn cancelled.";
  return false;
}

// The clearance around the player: the largest radius of the vehicle rows of the model the player
// occupies, else of all vehicle rows; 1.5 on foot or with the free camera.
float PlayerClearance(uint32_t player) {
  const uint32_t actor = devtools_ActorObject(player);
  // Each link is checked before it is followed, and a broken chain gives the on-foot clearance. If
  // the chain holds but the vehicle itself is not a valid object, the model stays 0, no row
  // matches and the largest radius of all rows is used.
  if (!guest_IsPointerRange(actor, kPlayerExtent)) return kMinimumClearance;
  const uint32_t first = guest_ReadU32(actor + kPlayerSeat);
  if (!guest_IsPointerRange(first, 4)) return kMinimumClearance;
  const uint32_t second = guest_ReadU32(first);
  if (!guest_IsPointerRange(second, 4)) return kMinimumClearance;
  const uint32_t vehicle = guest_ReadU32(second);
  const uint32_t model = guest_IsPointerRange(vehicle, 0x5C) ? guest_ReadU32(vehicle + 0x58) : 0;
  float radius = kMinimumClearance;
  for (uint32_t i = 0; const DevSpawnCatalogRow* row = devtools_VehicleCatalogRow(i); ++i) {
    // Rows whose model is not known yet carry 0: they never stand for the occupied vehicle.
    if (model != 0 && row->modelHash == model && row->radius > radius) radius = row->radius;
  }
  // The exact comparison works because radius still holds the very constant it started with unless
  // a row replaced it.
  if (radius != kMinimumClearance) return radius;
  for (uint32_t i = 0; const DevSpawnCatalogRow* row = devtools_VehicleCatalogRow(i); ++i) {
    if (row->radius > radius) radius = row->radius;
  }
  return radius;
}

// Fills in origin, forward and clearance, which PlaceUnit depends on. The player object is
// required even with the free camera.
bool FindOrigin(SpawnState* s, SpawnContext* context) {
  const uint32_t player = DevCall(kObjectByName, 0, {kPlayerNameHash});
  if (!guest_IsPointerRange(player, kPlayerExtent)) {
    s->result = "Player is not ready.";
    return false;
  }
  s->freeCamera = devtools_FreeCamEnabled() != 0;
  float forward[2];
  if (s->freeCamera) {
    // From the free camera: its position and the horizontal part of its look direction.
    float direction[3];
    if (!devtools_FreeCamView(s->origin, direction)) {
      s->result = "Free camera is not ready.";
      return false;
    }
    forward[0] = direction[0];
    forward[1] = direction[2];
  } else {
    const uint32_t table = guest_ReadU32(player);
    // Offset 60 is entry 15 of the object's function table. The method is called on the player and
    // writes three floats to the scratch name area, which must be read before CreateUnit puts the
    // unit name there.
    const uint32_t method = guest_IsPointerRange(table, 64) ? guest_ReadU32(table + 60) : 0;
    if (method == 0 || !devtools_HasGuestFunction(method)) {
      s->result = "Spawn origin is invalid.";
      return false;
    }
    DevCall(method, player, {s->scratch + kScratchName});
    context->Resume();
    for (uint32_t c = 0; c < 3; ++c)
      s->origin[c] = hook_ReadGuestFloat(s->scratch + kScratchName + 4 * c);
    const uint32_t camera = guest_ReadU32(kGameplayCamera);
    if (!guest_IsPointerRange(camera, 60)) {
      s->result = "Gameplay camera is unavailable.";
      return false;
    }
    // The words at 48 and 56 are negated to get the view direction. The height part between them
    // is left out, so the unit is placed ahead on the horizontal plane.
    forward[0] = -hook_ReadGuestFloat(camera + 48);
    forward[1] = -hook_ReadGuestFloat(camera + 56);
  }
  const float length = std::sqrt(forward[0] * forward[0] + forward[1] * forward[1]);
  // A view straight up or down has almost no horizontal part; the direction (0, -1, 0) gives
  // length 0. Refusing it avoids a division by zero and a meaningless heading. The finite checks
  // keep bad guest values out of the rays and the matrix.
  if (!std::isfinite(s->origin[0]) || !std::isfinite(s->origin[1]) ||
      !std::isfinite(s->origin[2]) || !std::isfinite(length) || length < 0.01f) {
    s->result = "Look toward the horizon before spawning.";
    return false;
  }
  s->forward[0] = forward[0] / length;
  s->forward[1] = forward[1] / length;
  s->clearance = s->freeCamera ? kMinimumClearance : PlayerClearance(player);
  return true;
}

// One ray of the placement through the game's ray query; 1 on a hit with its height in *height.
int PlacementRay(SpawnState* s, SpawnContext* context, const float from[3], const float to[3],
                 float hit[3]) {
  const int found = devtools_GuestRayCast(s->scratch, s->scratch + kScratchRay, from, to, hit);
  context->Resume();
  return found;
}

// A null value writes nothing, so a variant row can leave a field empty and no override is sent
// for it.
void SetAttribute(SpawnState* s, SpawnContext* context, const char* key, const char* value) {
  if (value == nullptr) return;
  devtools_SetSpawnAttribute(s->scratch, s->scratch + kScratchPair, s->scratch + kScratchAttributes,
                             key, value);
  context->Resume();
}

// Builds the attribute list that goes to the create function. The list must already be
// initialized, as CreateUnit does just before this call.
void WriteAttributes(SpawnState* s, SpawnContext* context, const char* name) {
  SetAttribute(s, context, "name", name);
  SetAttribute(s, context, "dieuponhibernation", "true");
  const DevLoadoutRow* loadout =
      s->request.loadout > 0 ? devtools_LoadoutRow(s->request.loadout) : nullptr;
  if (s->request.troop) {
    if (const DevHeavyVariantRow* v = s->variant) {
      SetAttribute(s, context, "geometryfile", v->geometryFile);
      SetAttribute(s, context, "displayName", v->displayName);
      SetAttribute(s, context, "hitPoints", v->hitPoints);
      SetAttribute(s, context, "ArmorType", v->armorType);
      SetAttribute(s, context, "animationTable", v->animationTable);
      SetAttribute(s, context, "factionValue", v->factionValue);
      SetAttribute(s, context, "visionFactor", v->visionFactor);
      SetAttribute(s, context, "ai_accuracy", v->aiAccuracy);
      // A loadout picked by the user wins over the variant's own weapon. The secondary weapon
      // always comes from the variant.
      SetAttribute(s, context, "weapon_A_template",
                   loadout != nullptr ? loadout->weaponTemplate : v->weaponTemplate);
      SetAttribute(s, context, "secondaryWeapon_A_template", v->secondaryWeaponTemplate);
      SetAttribute(s, context, "spawnOnDeath", v->spawnOnDeath);
      SetAttribute(s, context, "ai_sentrySkillNormal", "0");
      SetAttribute(s, context, "ai_sentrySkillAlert", "0");
    } else if (loadout != nullptr) {
      SetAttribute(s, context, "weapon_A_template", loadout->weaponTemplate);
    }
    SetAttribute(s, context, "path", "none");
    SetAttribute(s, context, "encounter", "none");
    SetAttribute(s, context, "squad", "none");
    return;
  }
  SetAttribute(s, context, "DriverSeatOccupant", "none");
  SetAttribute(s, context, "aiType", "none");
  const bool crewed = s->request.crewMode != 0;
  const bool full = s->request.crewMode == 2;
  if (crewed) SetAttribute(s, context, "faction", s->crew->factionCode);
  // The template tells what kind of rider each of the seats a to g takes, and that kind selects
  // the crew template. With driver only, a gunner seat stays "none"; with a full crew it gets the
  // gunner. Seats of another kind, or without a type, also stay "none".
  for (char c = 'a'; c <= 'g'; ++c) {
    char key[32];
    std::snprintf(key, sizeof key, "RiderOccupant_%c", c);
    const char* occupant = "none";
    if (crewed) {
      char riderType[32];
      std::snprintf(riderType, sizeof riderType, "RiderType_%c", c);
      const uint32_t type = TemplateAttribute(s->request.row->templateHash, riderType);
      if (type == NameHash("driver")) {
        occupant = s->crew->driverTemplate;
      } else if (full && type == NameHash("gunner")) {
        occupant = s->crew->gunnerTemplate;
      } else if (full && type == NameHash("passenger")) {
        occupant = s->crew->passengerTemplate;
      }
    }
    SetAttribute(s, context, key, occupant);
  }
}

// Looks up crew members by names derived from the unit's, such as velko_spawn_3_driver and
// velko_spawn_3_passa. Seats without an occupant give no valid object and are skipped, so all
// names can be tried for either crew mode.
void RevealCrew(SpawnState* s, const char* name) {
  char member[96];
  auto reveal = [&]() {
    const uint32_t object = DevCall(kObjectByName, 0, {NameHash(member)});
    if (!guest_IsPointerRange(object, kPlayerExtent)) return;
    ClearHiddenBits(guest_ReadU32(object + 8));
    host_PreviewLog("dev-crew", "name=%s actor=%08X seat=%08X", member, object,
                    guest_ReadU32(object + kPlayerSeat));
  };
  std::snprintf(member, sizeof member, "%s_driver", name);
  reveal();
  for (char c = 'a'; c <= 'g'; ++c) {
    std::snprintf(member, sizeof member, "%s_pass%c", name, c);
    reveal();
  }
}

// Creates the unit at the placed point; false when the game could not create it.
bool CreateUnit(SpawnState* s, SpawnContext* context, const float hit[3], float highest) {
  const DevSpawnCatalogRow* row = s->request.row;
  const float fx = s->forward[0], fz = s->forward[1];
  s->spawn[0] = hit[0];
  // Subtracting the model's bottom puts its lowest point 0.25 above the highest ground point. With
  // ground at 10 and a bottom of -0.5, the unit's origin goes to 10.75.
  s->spawn[1] = highest - row->bottom + 0.25f;
  s->spawn[2] = hit[2];
  // The rows are the side axis (fz, 0, -fx), up, forward (fx, 0, fz) and the position. For the
  // heading (0, 1) the first three rows form the identity, so the unit faces the way the view
  // does.
  const float matrix[16] = {fz, 0, -fx, 0, 0,           1,           0,           0,
                            fx, 0, fz,  0, s->spawn[0], s->spawn[1], s->spawn[2], 1};
  std::memcpy(guest_HostAddress(s->scratch + kScratchMatrix), matrix, sizeof matrix);
  const uint32_t list = s->scratch + kScratchAttributes;
  DevCall(kAttributeListInit, list, {0});
  char name[32];
  std::snprintf(name, sizeof name, "velko_spawn_%u", ++spawnCounter);
  WriteAttributes(s, context, name);
  std::memcpy(guest_HostAddress(s->scratch + kScratchName), name, std::strlen(name) + 1);
  const uint32_t object =
      DevCall(kCreateObject, kCreatorObject,
              {row->templateHash, s->scratch + kScratchName, s->scratch + kScratchMatrix, list, 0});
  // Nothing is counted or recorded before this check, so created and lastObject describe only
  // units that exist.
  if (!guest_IsPointerRange(object, 16)) {
    s->result = "The game could not create this vehicle.";
    return false;
  }
  const uint32_t node = guest_ReadU32(object + 8);
  if (guest_IsPointerRange(node, 0x34)) devtools_SetLastSpawnedId(guest_ReadU32(node + 40));
  s->created += 1;
  s->lastObject = object;
  ClearHiddenBits(node);
  const DevLoadoutRow* loadout = devtools_LoadoutRow(s->request.loadout);
  host_PreviewLog("dev-unit", "name=%s actor=%08X template=%s crew=%u faction=%u weapon=%s", name,
                  object, row->templateName, s->request.crewMode, s->request.crewFaction,
                  loadout != nullptr ? loadout->displayName : "");
  if (s->request.crewMode != 0) RevealCrew(s, name);
  s->result = "Spawned ahead. Close F9 to return to the game.";
  return true;
}

// The ground under the probe point and the eight corners of the row's footprint; false when any
// ray misses or the heights differ by more than the footprint allows.
bool Footprint(SpawnState* s, SpawnContext* context, const float hit[3], float* highest) {
  const DevSpawnCatalogRow* row = s->request.row;
  const float fx = s->forward[0], fz = s->forward[1];
  const float side[2] = {fz, -fx};
  float lowest = hit[1];
  *highest = hit[1];
  for (int a = -1; a <= 1; ++a) {
    for (int b = -1; b <= 1; ++b) {
      if (a == 0 && b == 0) continue;
      // a moves across the heading and b along it, so the footprint is turned with the unit. The
      // centre, a = b = 0, is skipped because the caller has already probed it.
      const float qx = hit[0] + side[0] * (a * row->halfWidth) + fx * (b * row->halfLength);
      const float qz = hit[2] + side[1] * (a * row->halfWidth) + fz * (b * row->halfLength);
      // The ray starts above the unit's full height, so an object standing on a corner is hit as
      // well as the ground. It ends 2 below the centre, so a deeper drop counts as a miss.
      const float from[3] = {qx, hit[1] + row->height + 1.0f, qz};
      const float to[3] = {qx, hit[1] - 2.0f, qz};
      float corner[3];
      if (PlacementRay(s, context, from, to, corner) == 0 || !std::isfinite(corner[1])) {
        return false;
      }
      if (corner[1] < lowest) lowest = corner[1];
      if (corner[1] > *highest) *highest = corner[1];
    }
  }
  // With points between 9.5 and 10.0 the difference of 0.5 passes; between 9.5 and 10.5 it is 1.0
  // and the place is refused.
  return *highest - lowest <= kFootprintRise;
}

// Places and creates unit k; false when none of the four tries finds a place (or the creation
// failed).
bool PlaceUnit(SpawnState* s, SpawnContext* context, uint32_t k) {
  const DevSpawnCatalogRow* row = s->request.row;
  const float fx = s->forward[0], fz = s->forward[1];
  const float* origin = s->origin;
  for (uint32_t j = 0; j < 4; ++j) {
    // Each try moves 4 further out and each row of four soldiers 3 further back. On foot, with a
    // row radius of 0.5, soldier k = 5 is first tried at 1.5 + 0.5 + 2 + 0 + 3 = 7 ahead.
    const float d = s->clearance + row->radius + 2.0f + 4.0f * j + 3.0f * (k >> 2);
    float px = origin[0] + fx * d;
    float pz = origin[2] + fz * d;
    if (s->request.troop) {
      // Spreads four soldiers side by side at -3, -1, 1 and 3 from the centre line. Soldier 5 has
      // k & 3 = 1 and stands at -1 in the second row.
      const float across = 2.0f * (static_cast<float>(k & 3) - 1.5f);
      px += fz * across;
      pz += -fx * across;
    }
    const float from[3] = {px, origin[1] + 15.0f, pz};
    const float to[3] = {px, origin[1] - (s->freeCamera ? 300.0f : 100.0f), pz};
    float hit[3];
    if (PlacementRay(s, context, from, to, hit) == 0 || !std::isfinite(hit[1])) continue;
    // On foot or in a vehicle, ground more than 30 above or below the player is not accepted. A
    // free camera may be far above the ground, so the limit does not apply and its probe also
    // reaches deeper.
    if (!s->freeCamera && std::fabs(hit[1] - origin[1]) > 30.0f) continue;
    float highest;
    if (!Footprint(s, context, hit, &highest)) continue;
    const float pathFrom[3] = {origin[0] + fx * (s->clearance + 0.5f), origin[1] + 1.0f,
                               origin[2] + fz * (s->clearance + 0.5f)};
    const float pathTo[3] = {hit[0], hit[1] + 1.0f, hit[2]};
    // Here a hit is the failure: something stands between the player and the place. The ray starts
    // 0.5 beyond the clearance so that it does not strike the player's own vehicle, and runs 1
    // above the ground at its far end.
    if (PlacementRay(s, context, pathFrom, pathTo, nullptr) != 0) continue;
    // A failed creation ends the search instead of trying the next distance.
    return CreateUnit(s, context, hit, highest);
  }
  return false;
}

// Writes the outcome for test runs, and only when both test switches are set. The length limit
// leaves room for the ".result" ending in the path buffer, and an existing result file is
// replaced.
void WriteResultFile(const SpawnState& s, int success) {
  const char* gamepad = host_EnvSwitch("KESTRION_TEST_GAMEPAD_FILE");
  const char* spawnFile = host_EnvSwitch("KESTRION_TEST_SPAWN_FILE");
  if (gamepad == nullptr || spawnFile == nullptr || std::strlen(spawnFile) >= 900) return;
  char path[920];
  std::snprintf(path, sizeof path, "%s.result", spawnFile);
  FILE* file = std::fopen(path, "wb");
  if (file == nullptr) return;
  std::fprintf(file, "success=%d created=%u template=%s actor=%08X\n%s\n", success, s.created,
               s.request.row->templateName, s.lastObject, s.result);
  std::fclose(file);
}

// Each early return reports its own reason. After those checks the dependencies are loaded before
// the origin is read, and nothing is created until every step has succeeded. The inner block ends
// the guest work, so the context is restored before the result is logged and reported.
void RunSpawn(uint32_t word) {
  SpawnState s{};
  if (!DecodeSpawnWord(word, &s.request)) {
    devtools_ReportSpawnResult(0, "Invalid spawn request.");
    return;
  }
  if (!devtools_InGameplay()) {
    devtools_ReportSpawnResult(0, "Enter normal gameplay before spawning units.");
    return;
  }
  if (!SpawnFunctionsExist()) {
    devtools_ReportSpawnResult(0, "Required retail spawn function is unavailable.");
    return;
  }
  {
    SpawnContext context;
    HookBusy busy(&commandsBusy);
    s.scratch = devtools_ScratchAddress();
    // The default text, kept when the placement finds no suitable spot. Failing steps and a
    // successful creation replace it.
    s.result = "No safe ground ahead. Move to an open, level area and try again.";
    s.variant = s.request.troop ? devtools_HeavyVariantOf(s.request.row) : nullptr;
    s.crew = s.request.crewMode != 0 ? devtools_CrewRow(s.request.crewFaction) : nullptr;
    if (LoadTemplateDependencies(&s, &context) && LoadModelDependencies(&s, &context) &&
        LoadCrewDependencies(&s, &context) && LoadWeaponDependencies(&s, &context) &&
        FindOrigin(&s, &context)) {
      s.placed = true;
      for (uint32_t k = 0; k < s.request.count; ++k) {
        // The first soldier that cannot be placed ends the group; those already created stay.
        if (!PlaceUnit(&s, &context, k)) break;
      }
    }
  }
  // Only a request that reached placement gets the count text, so a dependency or origin failure
  // keeps its own message. If the sixth of eight soldiers fails, the text says 5 / 8, and the
  // result still counts as a success.
  if (s.request.troop && s.placed) {
    std::snprintf(s.resultText, sizeof s.resultText,
                  "Spawned %u / %u soldiers. Use open ground for larger groups.", s.created,
                  s.request.count);
    s.result = s.resultText;
  }
  const int success = s.created > 0 ? 1 : 0;
  host_PreviewLog("dev-spawn",
                  "template=%s actor=%08X success=%d origin=(%.3f,%.3f,%.3f) "
                  "spawn=(%.3f,%.3f,%.3f) radius=%.3f result=%s",
                  s.request.row->templateName, s.lastObject, success,
                  static_cast<double>(s.origin[0]), static_cast<double>(s.origin[1]),
                  static_cast<double>(s.origin[2]), static_cast<double>(s.spawn[0]),
                  static_cast<double>(s.spawn[1]), static_cast<double>(s.spawn[2]),
                  static_cast<double>(s.request.row->radius), s.result);
  WriteResultFile(s, success);
  devtools_ReportSpawnResult(success, s.result);
}

}  // namespace

void hook_DevCommandsFrame() {
  if (commandsBusy != 0) return;
  // Cleared before the lookup so that a player from an earlier frame is not kept when the flags
  // are off or gameplay has ended.
  playerThisFrame = 0;
  // The stack pointer is checked because DevCall places its arguments more than 0x4000 below it;
  // outside this range there would be no sensible place for them.
  if (devtools_SpawnFlags() != 0 && GuestMemoryExists() &&
      guest_ReadU32(kGameplayWord) == kGameplayValue && guest_Context.esp >= 0x20000 &&
      guest_Context.esp <= 0x3FFFFFF && devtools_HasGuestFunction(kObjectByName)) {
    HookBusy busy(&commandsBusy);
    const uint32_t player = DevCall(kObjectByName, 0, {kPlayerNameHash});
    if (PlayerObject(player)) playerThisFrame = player;
  }
  hook_DevRelationsRun();
  uint32_t word = 0;
  // The test driver is asked only when the tools window has no request, so a window request takes
  // precedence.
  if (devtools_TakeSpawnRequest(&word) == 0 && devtools_TestDriverFrame(&word) == 0) return;
  if (word == kInspectionWord) {
    devtools_InspectVehicle();
    return;
  }
  RunSpawn(word);
}

// Returns 1 when a request was taken, even if it was refused, and 0 when there was none.
uint32_t hook_DevRelationsRun() {
  const uint32_t word = devtools_TakeRelationsRequest();
  if (word == 0) return 0;
  // Bits 0-2 and 3-5 hold the two factions, bits 6-7 the relation, and bit 8 must be set with
  // nothing above it. For example, 0x1D1 gives a = 1, b = 2 and relation 3, a standing of 1.0
  // between game factions 2 and 3.
  const uint32_t a = word & 7, b = (word >> 3) & 7;
  if (a >= 7 || b >= 7 || a == b || word != (word & 0xFF) + 256 || devtools_MenuEnabled() != 1 ||
      !devtools_InGameplay() || !devtools_HasGuestFunction(kRelationSetter)) {
    devtools_ReportRelationsResult(0, "Enter normal gameplay before changing faction relations.");
    return 1;
  }
  static constexpr float kStandings[4] = {-1.0f, -0.4f, 0.0f, 1.0f};
  const uint32_t relation = (word & 0xFF) >> 6;
  const float standing = kStandings[relation];
  {
    HookBusy busy(&commandsBusy);
    // The setter is called once for each direction so that both factions hold the same standing.
    // Faction numbers in the game start at 1, and the float is passed as its raw bits.
    DevCall(kRelationSetter, kRelationsObject, {a + 1, b + 1, hook_FloatBits(standing)});
    DevCall(kRelationSetter, kRelationsObject, {b + 1, a + 1, hook_FloatBits(standing)});
  }
  char text[160];
  std::snprintf(text, sizeof text, "%s and %s are now %s.", devtools_FactionName(a),
                devtools_FactionName(b), devtools_RelationName(relation));
  host_PreviewLog("dev-relations", "first=%u second=%u standing=%.3f", a + 1, b + 1,
                  static_cast<double>(standing));
  devtools_ReportRelationsResult(1, text);
  return 1;
}

void hook_DevMissionCommandRun() {
  if (missionBusy != 0) return;
  int32_t province = -1;
  if (GuestMemoryExists()) {
    const uint32_t world = guest_ReadU32(kCurrentWorld);
    province = world == kSouthernProvince ? 0 : world == kNorthernProvince ? 1 : -1;
  }
  // The province is published on every run, before any request is looked at, so the tools have it
  // even when no travel is asked for.
  devtools_SetProvinceState(province);
  const uint32_t word = devtools_TakeTravelRequest();
  if (word == 0) return;
  char text[kTravelTextBytes];
  if (devtools_MenuEnabled() != 1 || devtools_FormatTravelScript(word, text, sizeof text) == 0 ||
      province < 0 || !devtools_InGameplay()) {
    devtools_ReportTravelResult(0, "Enter normal North/South province gameplay first.");
    return;
  }
  const uint32_t lua = guest_ReadU32(kMasterLuaState);
  // The transition byte must be 0 here, because the test after the script takes a non-zero byte as
  // proof that this request started a transition.
  if (!guest_IsPointerRange(lua, 0xA0) || *guest_HostAddress(kTransitionPendingByte) != 0) {
    devtools_ReportTravelResult(0, "The master script is not ready or a transition is pending.");
    return;
  }
  for (uint32_t function : {kLuaGetTop, kLuaSetTop, kLuaLoadBuffer, kLuaProtectedCall}) {
    if (!devtools_HasGuestFunction(function)) {
      devtools_ReportTravelResult(0, "Required retail script functions are unavailable.");
      return;
    }
  }
  uint32_t status = 0;
  bool accepted = false;
  {
    GuestContextSnapshot snapshot;
    guest_SaveContext(&snapshot);
    HookBusy busy(&missionBusy);
    const uint32_t scratch = devtools_ScratchAddress();
    const uint32_t textAddress = scratch + kScratchText;
    const uint32_t chunkName = scratch + kScratchChunkName;
    const uint32_t length = static_cast<uint32_t>(std::strlen(text));
    std::memcpy(guest_HostAddress(textAddress), text, length + 1);
    static const char kChunkName[] = "developer transition";
    std::memcpy(guest_HostAddress(chunkName), kChunkName, sizeof kChunkName);
    // The stack height is saved before the chunk is loaded and put back on every path, so neither
    // the chunk nor an error message is left on the game's own Lua stack.
    const uint32_t top = DevCall(kLuaGetTop, 0, {lua});
    status = DevCall(kLuaLoadBuffer, 0, {lua, textAddress, length, chunkName});
    if (status != 0) {
      hook_LuaErrorReport(lua, status, chunkName);
    } else {
      // Calls the loaded chunk with no arguments, no results and no error handler. A failure is
      // returned as a status instead of being raised through the game.
      status = DevCall(kLuaProtectedCall, 0, {lua, 0, 0, 0});
      if (status != 0) hook_LuaErrorReport(lua, status, chunkName);
    }
    DevCall(kLuaSetTop, 0, {lua, top});
    // A script can run without error and still decline to travel, so a zero status alone is not
    // enough: the pending byte must also have been set.
    accepted = status == 0 && *guest_HostAddress(kTransitionPendingByte) != 0;
    guest_RestoreContext(&snapshot);
  }
  // The free camera is switched off only for an accepted transition, so a rejected request leaves
  // the view as it was.
  if (accepted) devtools_FreeCamSetEnabled(0);
  host_PreviewLog("dev-transition", "command=%04X map=%08X status=%u accepted=%d", word,
                  guest_ReadU32(kCurrentWorld), status, accepted ? 1 : 0);
  devtools_ReportTravelResult(
      accepted ? 1 : 0,
      accepted ? "Transition requested through the original game script."
               : "Transition rejected. Travel requires no active contract; see the preview log "
                 "for details.");
}

// Returns 1 when the evaluator must not target the candidate. Without flag 2 only the player and
// the player's vehicle are hidden; with it every candidate is, though the player's own evaluator
// is exempt in both cases. If the guest state cannot be checked the answer is 0, which leaves
// targeting unchanged.
uint32_t hook_DevUntargetableCheck(uint32_t evaluator, uint32_t candidate) {
  const uint32_t flags = devtools_SpawnFlags();
  if (flags == 0) return 0;
  if (!GuestMemoryExists() || !guest_IsPointerRange(evaluator, 0x4A8) ||
      !guest_IsPointerRange(candidate, 0x100) || guest_ReadU32(kGameplayWord) != kGameplayValue) {
    return 0;
  }
  const uint32_t player = playerThisFrame;
  const bool playerValid = PlayerObject(player);
  // The player's evaluator is recognised in two ways: by the pointer held in the player object,
  // and below by its owner's name hash, which also works when no player was recorded this frame.
  // Both tests must come before the flag test, or flag 2 would take away the player's own targets.
  if (playerValid && evaluator == guest_ReadU32(player + kPlayerEvaluator)) return 0;
  const uint32_t owner = guest_ReadU32(evaluator + 0x10);
  if (guest_IsPointerRange(owner, 8) && guest_ReadU32(owner + 4) == kPlayerNameHash) return 0;
  if ((flags & 2) != 0) return 1;
  if (guest_ReadU32(candidate + 4) == kPlayerNameHash) return 1;
  if (playerValid && candidate == OccupiedVehicle(player)) return 1;
  return 0;
}

uint32_t hook_DevSpawnActive() {
  return static_cast<uint32_t>(devtools_SpawnActive());
}

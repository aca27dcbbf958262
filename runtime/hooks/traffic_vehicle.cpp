// Traffic and vehicle hooks: the densities zeroed when the traffic world stops, the test cap of
// random path selection, the zone filter and the traffic traces (attach, detach, release, spawn,
// update), and the vehicle sound-state, reward and wheel-actor traces. The helicopter spawns are
// kept in the preview log whatever the switches.
#include "runtime/hooks/hooks_internal.h"

#include <climits>
#include <cmath>
#include <cstring>

namespace {

// The records start right after the count word, 40 bytes apart, so record 2 is at 0x3F5518.
constexpr uint32_t kPathCountAddress = 0x3F54C4;
constexpr uint32_t kPathRecords = 0x3F54C8;
constexpr uint32_t kPathRecordBytes = 40;
constexpr uint32_t kPathRecordLimit = 4096;
// The extents are byte sizes given to the range checks before any raw read. Each must reach past
// the last field used: the zone's last word is at 624, hence 628. Reading a further field means
// raising the extent too.
constexpr uint32_t kZoneExtent = 628;
constexpr uint32_t kNetworkExtent = 16;
constexpr uint32_t kManagerPaths = 101204;
constexpr uint32_t kManagerVehicleDensity = 142656;
constexpr uint32_t kManagerPedestrianDensity = 142672;
constexpr uint32_t kDriverExtent = 64;
constexpr uint32_t kActorExtent = 236;
constexpr uint32_t kSporeExtent = 52;
constexpr uint32_t kTrafficVehicleClass = 0x2E21A8;
constexpr uint32_t kDrivableVehicleClass = 0x2E1968;
constexpr uint32_t kHelicopterTemplate = 0x51C5EF2B;
constexpr uint32_t kHelicopterTemplate2 = 0xFEEF1EC9;
// Fifteen ids from offset 12 end at 72, where the caps begin, and fifteen caps end at 132, where
// the counts begin. A larger limit would read one table as another.
constexpr uint32_t kZoneTypesExamined = 15;
// Marks a count that could not be read, so that the log does not show it as a real zero.
constexpr int32_t kMissingCount = INT_MIN;
constexpr uint32_t kSoundEffectExtent = 328;
constexpr uint32_t kWheelActorExtent = 4228;
constexpr uint32_t kWheelListSize = 64;

struct TrafficZoneFilterState {
  bool read;
  bool on;        // the spawn switch is set and the filter is usable
  bool filtered;  // a zone hash restricts the traces
  uint32_t zoneHash;
};
TrafficZoneFilterState zoneFilter{};

// The values printed on the last line for one sound effect. hook_VehicleAudioStateTrace fills this
// by position, so the order of the fields has to match its initializer.
struct VehicleAudioStateEntry {
  uint32_t effect, detailSet, levelOfDetail, ignition;
  uint32_t engine, brake, road, accelerate, reverse, skid, slide;
  uint64_t lastLineMs;
  bool printed;
};
// Entries are replaced in turn: a 33rd effect takes the place of the first, which then counts as
// new if it comes back.
VehicleAudioStateEntry audioStates[32];
uint32_t audioStateNext = 0;

// Carries the source, cash and money from stage 3 of the reward trace to stage 4, which compares
// them with the source's money at that point.
struct VehicleRewardRecord {
  uint32_t source;
  float cash, money;
};
VehicleRewardRecord rewardRecord{};

// Actors already reported, kept apart by phase, so an actor first seen cold can be reported once
// more when a wheel becomes active.
struct WheelActorLists {
  uint32_t active[kWheelListSize];
  uint32_t activeCount;
  uint32_t cold[kWheelListSize];
  uint32_t coldCount;
  bool emptiedAfterRoute;
};
WheelActorLists wheelActors{};

HookSwitchAnswer spawnTrace = -1;
HookSwitchAnswer attachTrace = -1;
HookSwitchAnswer releaseTrace = -1;
HookSwitchAnswer updateTrace = -1;
HookSwitchAnswer audioTrace = -1;
HookSwitchAnswer rewardTrace = -1;
HookSwitchAnswer wheelTrace = -1;
HookSwitchAnswer wheelRoute = -1;
HookSwitchValue pathCap{};
uint32_t randomPathLines = 0;
uint32_t attachLines = 0;
uint32_t detachLines = 0;
uint32_t releaseLines = 0;
uint32_t spawnCalls = 0;
uint32_t rewardLines = 0;
uint32_t updates = 0;
uint32_t refills = 0;

int32_t GuestInt(uint32_t address) {
  return static_cast<int32_t>(guest_ReadU32(address));
}

// A terminator is not a digit, which is what stops the loop in ReadZoneFilter at the end of the
// text.
bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The number of path records, or -1 when it is past the records the traces walk.
int64_t PathRecordCount() {
  const uint32_t count = guest_ReadU32(kPathCountAddress);
  // A count of 4096 is still accepted and 4097 gives -1. That keeps an unusable count apart from
  // an empty list, and keeps a garbage count from sending the search through unrelated memory.
  if (count > kPathRecordLimit) return -1;
  return count;
}

// The first path record whose path is `path`, or 0.
uint32_t FindPathRecord(uint32_t path) {
  const int64_t count = PathRecordCount();
  // A count of -1 skips the loop, so an unusable table gives the same 0 as a path that is not
  // found.
  for (int64_t i = 0; i < count; ++i) {
    const uint32_t record = kPathRecords + kPathRecordBytes * static_cast<uint32_t>(i);
    if (guest_ReadU32(record) == path) return record;
  }
  return 0;
}

struct ZoneCounts {
  uint32_t zone, zoneName, network;
  int32_t zoneAttached, zoneDestroyed, networkAttached, networkMax;
  float zoneDesired, networkDesired;
};

// Follows the zone and network pointers independently, so one bad pointer still leaves the other's
// numbers. Unread counts stay at kMissingCount and unread densities at -1.
ZoneCounts ReadZoneCounts(uint32_t record) {
  ZoneCounts counts{0, 0, 0, kMissingCount, kMissingCount, kMissingCount, kMissingCount, -1, -1};
  if (!guest_IsPointerRange(record, kPathRecordBytes)) return counts;
  counts.zone = guest_ReadU32(record + 4);
  counts.network = guest_ReadU32(record + 8);
  if (guest_IsPointerRange(counts.zone, kZoneExtent)) {
    counts.zoneName = guest_ReadU32(counts.zone);
    counts.zoneDesired = hook_ReadGuestFloat(counts.zone + 616);
    counts.zoneAttached = GuestInt(counts.zone + 620);
    counts.zoneDestroyed = GuestInt(counts.zone + 624);
  }
  if (guest_IsPointerRange(counts.network, kNetworkExtent)) {
    counts.networkMax = GuestInt(counts.network);
    counts.networkAttached = GuestInt(counts.network + 4);
    counts.networkDesired = hook_ReadGuestFloat(counts.network + 12);
  }
  return counts;
}

struct ActorView {
  uint32_t actor, spore, guid, sporeFlags;
  float hp, position[3];
};

// Keeps the actor pointer even when it is out of range, so the log shows what was passed, with the
// other fields zero. A bad spore pointer loses just the guid and flags; health and position are
// still read.
ActorView ReadActor(uint32_t actor) {
  ActorView view{actor, 0, 0, 0, 0, {0, 0, 0}};
  if (!guest_IsPointerRange(actor, kActorExtent)) return view;
  view.spore = guest_ReadU32(actor + 8);
  if (guest_IsPointerRange(view.spore, kSporeExtent)) {
    view.guid = guest_ReadU32(view.spore + 40);
    view.sporeFlags = guest_ReadU32(view.spore + 48);
  }
  view.hp = hook_ReadGuestFloat(actor + 152);
  for (uint32_t c = 0; c < 3; ++c) view.position[c] = hook_ReadGuestFloat(actor + 224 + 4 * c);
  return view;
}

uint32_t DriverActor(uint32_t ai) {
  return guest_IsPointerRange(ai, kDriverExtent) ? guest_ReadU32(ai + 16) : 0;
}

// Sets the read mark before anything else, so each early return is final and the environment is
// consulted once. Without a zone text the filter stays on and lets every readable record through.
void ReadZoneFilter() {
  zoneFilter.read = true;
  zoneFilter.on = host_EnvSwitch("KESTRION_TRACE_TRAFFIC_SPAWN") != nullptr;
  const char* zone = host_EnvSwitch("KESTRION_TRACE_TRAFFIC_ZONE");
  if (!zoneFilter.on || zone == nullptr || zone[0] == '\0') return;
  uint32_t hash = 0;
  size_t digits = 0;
  for (; IsHexDigit(zone[digits]); ++digits) {
    const char c = zone[digits];
    // Setting bit 0x20 folds upper case to lower: 'A' is 0x41, becomes 0x61 and gives 10. This
    // relies on IsHexDigit having accepted the character.
    const uint32_t value = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    hash = (hash << 4) | value;
  }
  // Exactly eight digits are required. The length is tested first, so zone[8] is read only when
  // eight characters come before it. Bad text turns the filter off instead of letting all zones
  // through.
  if (digits != 8 || zone[8] != '\0') {
    hook_Report("[TRAFFIC-TRACE] invalid zone filter; capture disabled\n");
    zoneFilter.on = false;
    return;
  }
  zoneFilter.filtered = true;
  zoneFilter.zoneHash = hash;
}

}  // namespace

void hook_TrafficWorldStop(uint32_t manager) {
  // The pedestrian density is the furthest word used, so this one check covers the reads and both
  // writes below.
  if (!guest_IsPointerRange(manager, kManagerPedestrianDensity + 4)) return;
  if (host_PreviewLogActive()) {
    host_PreviewLog("traffic-world-stop",
                    "paths=%u vehicle_desired=%g pedestrian_desired=%g reset=1",
                    guest_ReadU32(manager + kManagerPaths),
                    static_cast<double>(hook_ReadGuestFloat(manager + kManagerVehicleDensity)),
                    static_cast<double>(hook_ReadGuestFloat(manager + kManagerPedestrianDensity)));
  }
  // The log line above has to come first, since it shows the densities being cleared. A zero word
  // is also the bit pattern of 0.0f.
  guest_WriteU32(manager + kManagerVehicleDensity, 0);
  guest_WriteU32(manager + kManagerPedestrianDensity, 0);
}

uint32_t hook_TrafficRandomPathCap(uint32_t manager, uint32_t record, uint32_t target) {
  const uint64_t cap =
      hook_SwitchNumberOnce("KESTRION_TEST_TRAFFIC_RANDOM_PATH_TARGET_CAP", 0, &pathCap);
  // The cap can only lower the target, and 0 means no cap. With a target of 12, a cap of 5 gives 5
  // and a cap of 20 leaves 12.
  const uint32_t effective = cap != 0 && cap < target ? static_cast<uint32_t>(cap) : target;
  const bool traced = hook_SwitchPresent("KESTRION_TRACE_TRAFFIC_SPAWN", &spawnTrace);
  // A cap that takes effect is logged even without the trace switch. The sample limits just the
  // lines; the capped value is still returned after they run out.
  if ((traced || effective != target) && hook_TakeSample(&randomPathLines, 512)) {
    const bool recordValid = guest_IsPointerRange(record, kPathRecordBytes);
    const uint32_t path = recordValid ? guest_ReadU32(record) : 0;
    const uint32_t zone = recordValid ? guest_ReadU32(record + 4) : 0;
    const uint32_t network = recordValid ? guest_ReadU32(record + 8) : 0;
    const float length = guest_IsPointerRange(path, 40) ? hook_ReadGuestFloat(path + 36) : 0.0f;
    const float density = guest_IsPointerRange(zone, 8) ? hook_ReadGuestFloat(zone + 4) : 0.0f;
    hook_Report(
        "[TRAFFIC-RANDOM-PATH] manager=%08X paths=%u record=%08X path=%08X zone=%08X "
        "network=%08X length=%.9g density=%.9g attached=%u destroyed=%u target=%u effective=%u\n",
        manager, hook_ReadGuestWord(manager + kManagerPaths), record, path, zone, network,
        static_cast<double>(length), static_cast<double>(density),
        recordValid ? guest_ReadU32(record + 12) : 0, recordValid ? guest_ReadU32(record + 28) : 0,
        target, effective);
  }
  return effective;
}

// Returns 1 when the record should be traced. A result of 1 also tells the caller that the
// record's 40 bytes are in range, which the detach and spawn traces rely on for their direct
// reads.
uint32_t hook_TrafficZoneFilter(uint32_t record) {
  if (!zoneFilter.read) ReadZoneFilter();
  if (!zoneFilter.on || !guest_IsPointerRange(record, kPathRecordBytes)) return 0;
  if (!zoneFilter.filtered) return 1;
  const uint32_t zone = guest_ReadU32(record + 4);
  return guest_IsPointerRange(zone, 4) && guest_ReadU32(zone) == zoneFilter.zoneHash ? 1 : 0;
}

// Goes from the driver to its actor and from the new path to its record, and stays silent if any
// link fails. The driver's path word at +60 is printed as the old path, so the call has to come
// before that word is replaced.
void hook_TrafficAttachTrace(uint32_t site, uint32_t newPath, uint32_t ai) {
  if (!hook_SwitchPresent("KESTRION_TRACE_TRAFFIC_SPAWN", &attachTrace)) return;
  if (PathRecordCount() < 0) return;
  const uint32_t actor = DriverActor(ai);
  if (!hook_HasClassWord(actor, kTrafficVehicleClass, kActorExtent)) return;
  const uint32_t record = FindPathRecord(newPath);
  if (record == 0) return;
  const uint32_t zone = guest_ReadU32(record + 4);
  const ActorView view = ReadActor(actor);
  if (!guest_IsPointerRange(zone, kZoneExtent) || !guest_IsPointerRange(view.spore, kSporeExtent)) {
    return;
  }
  // Taken after all the checks, so calls for other classes or unknown paths do not use up the
  // lines.
  if (!hook_TakeSample(&attachLines, 2048)) return;
  hook_Report(
      "[TRAFFIC-ATTACH] tick=%llu site=%08X ai=%08X actor=%08X guid=%08X old_path=%08X path=%08X "
      "record=%08X zone=%08X zone_name=%08X path_attached_before=%d zone_attached_before=%d "
      "destroyed=%d hp=%.9g position=(%.9g,%.9g,%.9g)\n",
      static_cast<unsigned long long>(hook_NowMs()), site, ai, actor, view.guid,
      guest_ReadU32(ai + 60), newPath, record, zone, guest_ReadU32(zone), GuestInt(record + 12),
      GuestInt(zone + 620), GuestInt(record + 28), static_cast<double>(view.hp),
      static_cast<double>(view.position[0]), static_cast<double>(view.position[1]),
      static_cast<double>(view.position[2]));
}

void hook_TrafficDetachTrace(uint32_t stage, uint32_t record, uint32_t ai, uint32_t destroyed) {
  // The filter runs first, so records it rejects do not count towards the 4096 samples.
  if (hook_TrafficZoneFilter(record) == 0 || !hook_TakeSample(&detachLines, 4096)) return;
  const ZoneCounts counts = ReadZoneCounts(record);
  const ActorView view = ReadActor(DriverActor(ai));
  hook_Report(
      "[TRAFFIC-DETACH] stage=%u tick=%llu record=%08X ai=%08X actor=%08X destroyed=%u zone=%08X "
      "zone_name=%08X network=%08X path_attached=%d path_destroyed=%d network_attached=%d "
      "zone_attached=%d zone_destroyed=%d actor_pos=(%.9g,%.9g,%.9g)\n",
      stage, static_cast<unsigned long long>(hook_NowMs()), record, ai, view.actor, destroyed,
      counts.zone, counts.zoneName, counts.network, GuestInt(record + 12), GuestInt(record + 28),
      counts.networkAttached, counts.zoneAttached, counts.zoneDestroyed,
      static_cast<double>(view.position[0]), static_cast<double>(view.position[1]),
      static_cast<double>(view.position[2]));
}

void hook_TrafficReleaseTrace(uint32_t site, uint32_t ai, uint32_t destroyed) {
  if (!hook_SwitchPresent("KESTRION_TRACE_TRAFFIC_SPAWN", &releaseTrace)) return;
  if (!guest_IsPointerRange(ai, kDriverExtent) || PathRecordCount() < 0) return;
  // No record is passed in, so it is found through the path the driver still holds. Once that word
  // is cleared there is nothing to look up and the trace returns.
  const uint32_t path = guest_ReadU32(ai + 60);
  if (path == 0) return;
  const uint32_t record = FindPathRecord(path);
  if (record == 0 || hook_TrafficZoneFilter(record) == 0) return;
  if (!hook_TakeSample(&releaseLines, 2048)) return;
  const ActorView view = ReadActor(DriverActor(ai));
  hook_Report(
      "[TRAFFIC-RELEASE] tick=%llu site=%08X ai=%08X actor=%08X path=%08X record=%08X "
      "destroyed=%u hp=%.9g spore=%08X guid=%08X spore_flags=%08X position=(%.9g,%.9g,%.9g)\n",
      static_cast<unsigned long long>(hook_NowMs()), site, ai, view.actor, path, record, destroyed,
      static_cast<double>(view.hp), view.spore, view.guid, view.sporeFlags,
      static_cast<double>(view.position[0]), static_cast<double>(view.position[1]),
      static_cast<double>(view.position[2]));
}

void hook_TrafficSpawnTrace(uint32_t stage, uint32_t manager, uint32_t record,
                            uint32_t vehicleTemplate, uint32_t point, uint32_t matrix,
                            uint32_t result) {
  // Taken before the filter is asked, so the limit counts calls whether traced or not, and it
  // bounds the helicopter lines as well.
  if (!hook_TakeSample(&spawnCalls, 4096)) return;
  const bool recordValid = guest_IsPointerRange(record, kPathRecordBytes);
  const uint32_t path = recordValid ? guest_ReadU32(record) : 0;
  const ZoneCounts counts = ReadZoneCounts(record);
  const bool zoneValid = guest_IsPointerRange(counts.zone, kZoneExtent);
  // An index of 0xFFFFFFFF in the log means the template is not among the zone's examined types;
  // its cap and count then read 0.
  uint32_t typeIndex = 0xFFFFFFFF, typeCap = 0, typeCount = 0, typeTotal = 0;
  if (zoneValid) {
    typeTotal = guest_ReadU32(counts.zone + 8);
    const uint32_t examined = typeTotal < kZoneTypesExamined ? typeTotal : kZoneTypesExamined;
    for (uint32_t i = 0; i < examined; ++i) {
      if (guest_ReadU32(counts.zone + 12 + 4 * i) != vehicleTemplate) continue;
      typeIndex = i;
      // The + 1 shifts both bases by one word: type 0 has its cap at 72 and its count at 132, type
      // 1 at 76 and 136.
      typeCap = guest_ReadU32(counts.zone + 68 + 4 * (i + 1));
      typeCount = guest_ReadU32(counts.zone + 128 + 4 * (i + 1));
      break;
    }
  }
  const uint32_t pathAttached = recordValid ? guest_ReadU32(record + 12) : 0;
  // Only the low byte of the result counts as success, so 0x100 is a failure here. This block
  // stands before the zone filter so that helicopter spawns are kept when the traffic trace is
  // off.
  if ((stage == 1 || stage == 3) && (result & 0xFF) != 0 &&
      (vehicleTemplate == kHelicopterTemplate || vehicleTemplate == kHelicopterTemplate2)) {
    host_PreviewLog("helicopter-spawn",
                    "template=%08X zone=%08X path=%08X path_attached=%u zone_attached=%u "
                    "type_count=%u type_cap=%u network_attached=%u",
                    vehicleTemplate, counts.zone, path, pathAttached,
                    static_cast<uint32_t>(counts.zoneAttached), typeCount, typeCap,
                    static_cast<uint32_t>(counts.networkAttached));
  }
  if (hook_TrafficZoneFilter(record) == 0) return;
  float position[3] = {0, 0, 0};
  // Sixty bytes reach the end of the three position floats at 48, 52 and 56. With an unreadable
  // matrix the position prints as zeros.
  if (guest_IsPointerRange(matrix, 60)) {
    for (uint32_t c = 0; c < 3; ++c) position[c] = hook_ReadGuestFloat(matrix + 48 + 4 * c);
  }
  hook_Report(
      "[TRAFFIC-SPAWN] stage=%u tick=%llu manager=%08X record=%08X path=%08X path_name=%08X "
      "zone=%08X zone_name=%08X network=%08X type=%08X zone_type_index=%08X zone_type_cap=%u "
      "zone_type_count=%u zone_type_total=%u point=%u matrix=%08X position=(%.9g,%.9g,%.9g) "
      "result=%u path_attached=%d path_destroyed=%d network_attached=%d network_max=%d "
      "network_desired=%.9g zone_attached=%d zone_destroyed=%d zone_desired=%.9g "
      "path_desired=%.9g\n",
      stage, static_cast<unsigned long long>(hook_NowMs()), manager, record, path,
      hook_ReadGuestWord(path), counts.zone, counts.zoneName, counts.network, vehicleTemplate,
      typeIndex, typeCap, typeCount, typeTotal, point, matrix, static_cast<double>(position[0]),
      static_cast<double>(position[1]), static_cast<double>(position[2]), result & 0xFF,
      static_cast<int32_t>(pathAttached), GuestInt(record + 28), counts.networkAttached,
      counts.networkMax, static_cast<double>(counts.networkDesired), counts.zoneAttached,
      counts.zoneDestroyed, static_cast<double>(counts.zoneDesired),
      static_cast<double>(hook_ReadGuestFloat(record + 16)));
}

void hook_TrafficUpdateTrace(uint32_t manager, double distanceSquared, float cameraX, float cameraY,
                             float cameraZ, float previousX, float previousY, float previousZ) {
  if (!hook_SwitchPresent("KESTRION_TRACE_TRAFFIC_SPAWN", &updateTrace)) return;
  const uint32_t update = ++updates;
  const uint32_t paths = hook_ReadGuestWord(manager + kManagerPaths);
  // The distance is squared, so the limit is 100 units: a move of 101 gives 10201 and counts as a
  // refill. Smaller moves print just a heartbeat on each 1800th update, and a refill on such an
  // update replaces it.
  if (distanceSquared > 10000.0) {
    ++refills;
    hook_Report(
        "[TRAFFIC-UPDATE] update=%u refill=%u manager=%08X distance_sq=%.9g "
        "camera=(%.9g,%.9g,%.9g) previous=(%.9g,%.9g,%.9g) paths=%u\n",
        update, refills, manager, distanceSquared, static_cast<double>(cameraX),
        static_cast<double>(cameraY), static_cast<double>(cameraZ), static_cast<double>(previousX),
        static_cast<double>(previousY), static_cast<double>(previousZ), paths);
  } else if (update % 1800 == 0) {
    hook_Report(
        "[TRAFFIC-UPDATE] update=%u refill=%u manager=%08X distance_sq=%.9g heartbeat=1 "
        "paths=%u\n",
        update, refills, manager, distanceSquared, paths);
  }
}

void hook_VehicleAudioStateTrace(uint32_t effect) {
  if (!hook_SwitchPresent("KESTRION_TRACE_VEHICLE_AUDIO_STATE", &audioTrace)) return;
  if (!guest_IsPointerRange(effect, kSoundEffectExtent)) return;
  VehicleAudioStateEntry* entry = nullptr;
  for (VehicleAudioStateEntry& candidate : audioStates) {
    // The printed test keeps an unused, zeroed entry from matching an effect of 0.
    if (candidate.printed && candidate.effect == effect) entry = &candidate;
  }
  if (entry == nullptr) {
    entry = &audioStates[audioStateNext++ % 32];
    *entry = VehicleAudioStateEntry{};
    entry->effect = effect;
  }
  // Filled by position in the order of the struct's fields. The ignition is a single byte, so it
  // is read through the host address and not as a word.
  const VehicleAudioStateEntry now{effect,
                                   guest_ReadU32(effect + 8),
                                   guest_ReadU32(effect + 16),
                                   *guest_HostAddress(effect + 320),
                                   guest_ReadU32(effect + 232),
                                   guest_ReadU32(effect + 236),
                                   guest_ReadU32(effect + 224),
                                   guest_ReadU32(effect + 240),
                                   guest_ReadU32(effect + 244),
                                   guest_ReadU32(effect + 252),
                                   guest_ReadU32(effect + 256),
                                   hook_NowMs(),
                                   true};
  // Speed, throttle and rpm are left out, since they change constantly and would defeat the
  // comparison. A new entry has printed false and so gets its line at once.
  const bool same = entry->printed && now.detailSet == entry->detailSet &&
                    now.levelOfDetail == entry->levelOfDetail && now.ignition == entry->ignition &&
                    now.engine == entry->engine && now.brake == entry->brake &&
                    now.road == entry->road && now.accelerate == entry->accelerate &&
                    now.reverse == entry->reverse && now.skid == entry->skid &&
                    now.slide == entry->slide;
  // A change prints immediately, an unchanged state at most once a second. The entry is stored
  // only when a line is printed, so comparisons are with the last printed state.
  if (same && now.lastLineMs - entry->lastLineMs < 1000) return;
  hook_Report(
      "[VEHICLE-AUDIO-STATE] effect=%08X effect-set=%08X detail-set=%08X lod=%u ignition=%u "
      "car=%08X wheel-speed=%.7g throttle=%.7g prior-throttle=%.7g rpm=%.7g throttle-param=%.7g "
      "reverse-param=%.7g gear=%d engine=%08X brake=%08X road=%08X accel=%08X reverse=%08X "
      "skid=%08X slide=%08X current=%08X\n",
      effect, guest_ReadU32(effect + 4), now.detailSet, now.levelOfDetail, now.ignition,
      guest_ReadU32(effect + 324), static_cast<double>(hook_ReadGuestFloat(effect + 180)),
      static_cast<double>(hook_ReadGuestFloat(effect + 188)),
      static_cast<double>(hook_ReadGuestFloat(effect + 192)),
      static_cast<double>(hook_ReadGuestFloat(effect + 204)),
      static_cast<double>(hook_ReadGuestFloat(effect + 208)),
      static_cast<double>(hook_ReadGuestFloat(effect + 212)), GuestInt(effect + 216), now.engine,
      now.brake, now.road, now.accelerate, now.reverse, now.skid, now.slide,
      guest_Context.currentFunction);
  *entry = now;
}

void hook_VehicleRewardTrace(uint32_t stage, uint32_t actor, uint32_t source, uint32_t playerCredit,
                             uint32_t cashBits, uint32_t moneyBits) {
  if (!hook_SwitchPresent("KESTRION_TRACE_VEHICLE_REWARD", &rewardTrace)) return;
  // The money float sits at 2756, so 2760 bytes must be readable; otherwise the amount is taken as
  // 0.
  auto sourceMoney = [](uint32_t from) {
    return guest_IsPointerRange(from, 2760) ? hook_ReadGuestFloat(from + 2756) : 0.0f;
  };
  float cash = hook_BitsFloat(cashBits);
  float money = hook_BitsFloat(moneyBits);
  float moneyBefore;
  float delta = 0.0f;
  uint32_t matches = 0;
  bool clearRecord = false;
  // Stage 4 ignores the source, cash and money passed in and works from the stage 3 record. With
  // cash 150 and money going from 1000 to 1150, the delta is 150 and the payout matches.
  if (stage == 4) {
    source = rewardRecord.source;
    cash = rewardRecord.cash;
    moneyBefore = rewardRecord.money;
    money = sourceMoney(source);
    delta = money - moneyBefore;
    // An empty record has source 0 and never matches, even though its cash and delta would both be
    // 0. The 0.01 allows for float rounding.
    matches = source != 0 && std::isfinite(delta) && std::isfinite(cash) &&
                      std::fabs(delta - cash) <= 0.01f
                  ? 1
                  : 0;
    clearRecord = true;
  } else {
    // Zero money bits at these stages mean the amount was not supplied, so it is read from the
    // source.
    if ((stage == 2 || stage == 3) && moneyBits == 0) money = sourceMoney(source);
    // Stored outside the sampled block, so stages 3 and 4 still pair up after the lines have run
    // out.
    if (stage == 3) rewardRecord = VehicleRewardRecord{source, cash, money};
    moneyBefore = money;
  }
  if (hook_TakeSample(&rewardLines, 2048)) {
    const uint32_t cashOut = hook_FloatBits(cash), moneyOut = hook_FloatBits(money);
    hook_Report(
        "[VEHICLE-REWARD] sample=%u stage=%u actor=%08X vtable=%08X source=%08X "
        "player-credit=%u cash=%.9g cash-bits=%08X money-before=%.9g money=%.9g money-bits=%08X "
        "delta=%.9g payout-matches=%u current=%08X\n",
        rewardLines, stage, actor, hook_ReadGuestWord(actor), source, playerCredit != 0 ? 1u : 0u,
        static_cast<double>(cash), cashOut, static_cast<double>(moneyBefore),
        static_cast<double>(money), moneyOut, static_cast<double>(delta), matches,
        guest_Context.currentFunction);
  }
  // Clearing the record keeps a second stage 4 from matching an old payout without a new stage 3.
  if (clearRecord) rewardRecord = VehicleRewardRecord{};
}

void hook_VehicleWheelActorTrace(uint32_t actor, uint32_t quality) {
  const bool traced = hook_SwitchPresent("KESTRION_TRACE_VEHICLE_WHEEL_ACTORS", &wheelTrace);
  const bool route = hook_SwitchPresent("KESTRION_TEST_AUTO_DRIVE_GATE_ROUTE", &wheelRoute);
  if ((!traced && !route) || !guest_IsPointerRange(actor, kWheelActorExtent)) return;
  if (input_TestRouteState.aircraftDone != 0) {
    if (!wheelActors.emptiedAfterRoute) {
      // Emptied once when the aircraft part of the route is done, so actors reported earlier can
      // be reported again. The assignment also clears the mark, which is why the mark is set after
      // it.
      wheelActors = WheelActorLists{};
      wheelActors.emptiedAfterRoute = true;
    }
    // This stands before the list searches, so the route's vehicle is kept up to date even for an
    // actor already reported.
    if (guest_ReadU32(actor) == kDrivableVehicleClass && hook_PlayerVehicleFind() == actor) {
      input_TestRouteState.vehicle = actor;
    }
  }
  for (uint32_t i = 0; i < wheelActors.activeCount; ++i) {
    if (wheelActors.active[i] == actor) return;
  }
  const uint32_t count = guest_ReadU32(actor + 4220);
  // Eight wheels keep the reads inside the checked extent: the last matrix ends at 3568 + 64 * 8 =
  // 4080, below the count at 4220.
  if (count < 1 || count > 8) return;
  uint32_t active = 0;
  // Adds the lowest bit of each wheel's flag byte, so the sum is the number of active wheels; one
  // is enough for the active phase.
  for (uint32_t i = 0; i < count; ++i) active += *guest_HostAddress(actor + 2840 + 92 * i) & 1;
  if (active != 0) {
    // A full list ends the reporting for that phase, since an actor that cannot be remembered
    // would be printed on each call.
    if (wheelActors.activeCount == kWheelListSize) return;
    wheelActors.active[wheelActors.activeCount++] = actor;
  } else {
    for (uint32_t i = 0; i < wheelActors.coldCount; ++i) {
      if (wheelActors.cold[i] == actor) return;
    }
    if (wheelActors.coldCount == kWheelListSize) return;
    wheelActors.cold[wheelActors.coldCount++] = actor;
  }
  hook_Report(
      "[VEHICLE-WHEEL-ACTOR] actor=%08X vtable=%08X phase=%s quality=%u count=%u active=%u "
      "wheel_model=%08X world=(%.7g,%.7g,%.7g)\n",
      actor, guest_ReadU32(actor), active != 0 ? "active" : "cold", quality, count, active,
      guest_ReadU32(actor + 4224), static_cast<double>(hook_ReadGuestFloat(actor + 224)),
      static_cast<double>(hook_ReadGuestFloat(actor + 228)),
      static_cast<double>(hook_ReadGuestFloat(actor + 232)));
  for (uint32_t i = 0; i < count; ++i) {
    // Each wheel has a 64-byte matrix of four 16-byte rows. The first three floats of rows 0 to 2
    // go to v[0] to v[8] and those of the row at 48 to v[9] to v[11]; the fourth word of a row is
    // skipped.
    const uint32_t m = actor + 3568 + 64 * i;
    double v[12];
    for (uint32_t r = 0; r < 3; ++r) {
      for (uint32_t c = 0; c < 3; ++c) v[3 * r + c] = hook_ReadGuestFloat(m + 16 * r + 4 * c);
    }
    for (uint32_t c = 0; c < 3; ++c) v[9 + c] = hook_ReadGuestFloat(m + 48 + 4 * c);
    hook_Report(
        "  wheel[%u] matrix=%08X active=%u x=(%.6g,%.6g,%.6g) y=(%.6g,%.6g,%.6g) "
        "z=(%.6g,%.6g,%.6g) pos=(%.7g,%.7g,%.7g)\n",
        i, m, *guest_HostAddress(actor + 2840 + 92 * i) & 1u, v[0], v[1], v[2], v[3], v[4], v[5],
        v[6], v[7], v[8], v[9], v[10], v[11]);
  }
}

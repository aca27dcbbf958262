// The headquarters test driver: after the gate road hands over it leaves the vehicle, walks to the
// bouncer of the allied headquarters and uses it, waits through the briefing and uses its starter,
// and with the Two-Clubs switch walks to that scene, fights the target until the game marks it
// subdued, and opens and closes the support menu. A waypoint file can move single walk targets.
#include <cmath>
#include <cstdio>

#include "runtime/d3d/d3d.h"
#include "runtime/hooks/test_drive.h"

namespace {

// Walked in mode 0 and indexed by walkStage. The last point equals kBouncerFallback and serves as
// the target until the live marker gives the bouncer's position. The length is written again as a
// literal in hook_AlliedHqTestDrive (7 here, 39 for kHqWalkRoute), so a route that grows or
// shrinks needs both places changed.
const RoutePoint kHqApproachRoute[7] = {
    {1452.0f, 865.0f},     {1428.0f, 865.0f},     {1428.0f, 848.0f},    {1472.0f, 848.0f},
    {1485.606f, 844.731f}, {1485.976f, 840.913f}, {1489.324f, 836.714f}};

// Its points 7 to 25 are the gate road's 42 to 60, its last three the approach's 4 to 6.
const RoutePoint kHqWalkRoute[39] = {
    {1490.0f, 1142.0f},     {1470.0f, 1142.0f},     {1455.0f, 1142.0f},     {1455.0f, 1113.0f},
    {1436.0f, 1100.0f},     {1420.0f, 1098.0f},     {1410.0f, 1100.0f},     {1392.827f, 1106.409f},
    {1374.967f, 1098.334f}, {1356.013f, 1088.082f}, {1335.902f, 1075.464f}, {1320.774f, 1065.528f},
    {1309.479f, 1056.193f}, {1300.313f, 1047.593f}, {1292.405f, 1038.062f}, {1286.198f, 1023.643f},
    {1283.69f, 1011.759f},  {1282.474f, 992.833f},  {1285.467f, 976.48f},   {1292.421f, 963.969f},
    {1299.264f, 950.206f},  {1308.522f, 934.533f},  {1319.008f, 924.504f},  {1346.924f, 909.419f},
    {1361.132f, 899.202f},  {1375.652f, 881.614f},  {1380.0f, 870.0f},      {1386.0f, 846.0f},
    {1370.0f, 833.0f},      {1412.0f, 822.0f},      {1428.0f, 848.0f},      {1472.0f, 852.0f},
    {1450.0f, 862.0f},      {1450.0f, 879.0f},      {1488.0f, 879.0f},      {1488.0f, 852.0f},
    {1485.606f, 844.731f},  {1485.976f, 840.913f},  {1489.324f, 836.714f}};

// Indexed by clubsStage in phase 4. A waypoint file addresses these points as stages 100 to 119,
// which keeps them apart from the bouncer walk's 0 to 38. TwoClubs repeats the length as the
// literal 19.
const RoutePoint kTwoClubsRoute[20] = {
    {1489.0f, 825.0f},     {1458.0f, 827.0f},     {1458.0f, 787.0f},     {1487.683f, 786.92f},
    {1497.376f, 772.662f}, {1497.969f, 754.741f}, {1504.548f, 700.19f},  {1506.105f, 674.558f},
    {1507.163f, 656.927f}, {1523.0f, 616.0f},     {1561.83f, 604.487f},  {1635.0f, 604.0f},
    {1675.339f, 604.933f}, {1677.179f, 623.737f}, {1677.416f, 643.749f}, {1657.0f, 646.0f},
    {1657.5f, 664.0f},     {1665.0f, 680.0f},     {1635.0f, 715.0f},     {1593.089f, 719.803f}};

// Phase 2 aims here while no valid bouncer marker is kept.
constexpr RoutePoint kBouncerFallback{1489.324f, 836.714f};
constexpr uint32_t kBouncerHash = 0x9A21CF9F;
constexpr uint32_t kStarterHash = 0x7D454737;
constexpr uint32_t kClubs2Hash = 0x3A69C438;
constexpr uint32_t kHqHash = 0x9239CAAC;
constexpr uint32_t kMainGameplay = 0x4249D707;
constexpr uint32_t kSubGameplay = 0xC2CBD863;
constexpr uint32_t kSubSupportMenu = 0xC739FD0F;
constexpr uint32_t kSubConfirm = 0xDDFB69D8;
// Lies outside the working phases 0 to 8. A stopped walk (walkAborted) or Two-Clubs route
// (clubsAborted) can still be restarted from here by a new waypoint line; the other stops are
// final.
constexpr uint32_t kPhaseStopped = 99;

// A placed object found by its name hash, kept while it still carries the hash.
struct KeptMarker {
  uint32_t hash;
  uint32_t address;
  // False until the first scan, so that lastScanMs = 0 is not taken for a real scan time.
  bool scanned;
  uint64_t lastScanMs;
};

// Tested again before each use of the address, because guest memory can be given to another object
// between frames. The range test must come first: it covers the read of the name hash.
bool MarkerValid(const KeptMarker& marker) {
  return guest_IsPointerRange(marker.address, kActorExtent) &&
         guest_ReadU32(marker.address + kActorNameHash) == marker.hash;
}

// Rescans at most once a second while the kept marker is gone; true when a scan found one.
bool RefreshMarker(KeptMarker* marker, uint64_t now) {
  // A marker that is still valid also gives false, so true means "found just now" and the caller's
  // report comes once per find.
  if (MarkerValid(*marker)) return false;
  if (marker->scanned && now - marker->lastScanMs < 1000) return false;
  marker->scanned = true;
  marker->lastScanMs = now;
  // A failed scan stores 0 here and so drops the stale address.
  marker->address = hook_MarkerScan(marker->hash);
  return marker->address != 0;
}

// Leaves *at untouched on failure. Callers rely on this: they load a fallback point first and
// ignore the result.
bool MarkerAt(const KeptMarker& marker, RoutePoint* at) {
  if (!MarkerValid(marker) || !hook_ActorXzFinite(marker.address)) return false;
  *at = hook_ActorXz(marker.address);
  return true;
}

// What hook_HqWaypointOverride keeps between calls: the switch answer, the stage last asked for,
// the time of the last file read and the point now in force.
struct WaypointFileState {
  int32_t on = -1;
  const char* path = nullptr;
  bool stageKnown;
  uint32_t stage;
  bool readOnce;
  uint64_t lastReadMs;
  // A held point stays in force until the stage changes, even if its line or the whole file
  // disappears.
  bool held;
  // Tells a new line from one already taken. Changing the coordinates without changing the
  // sequence number has no effect while the point is held.
  uint32_t heldSequence;
  float heldX, heldZ;
};
WaypointFileState waypoints;

// The driver's whole memory between frames. Phases: 0 leaves the vehicle, 1 walks to the bouncer,
// 2 uses him, 3 is the interior with briefing and starter, 4 walks the Two-Clubs route, 5
// approaches the target, 6 fights, 7 opens the support menu, 8 closes it, 99 is stopped.
struct HqDriverState {
  uint32_t phase;
  bool started;
  // Base of nearly all timing in a phase. In phase 4 each reached route point sets it again, so
  // there the time limit applies to one leg and not to the whole route.
  uint64_t phaseStartMs;
  uint32_t walkStage;
  bool walkAborted;
  KeptMarker bouncer{kBouncerHash, 0, false, 0};
  KeptMarker starter{kStarterHash, 0, false, 0};
  KeptMarker clubs2{kClubs2Hash, 0, false, 0};
  // One throttle shared by the progress lines of all phases; the interval is given at each call.
  HookThrottle line;
  bool settled;
  // The stuck test's anchor: the place and time at which the player last got 1 unit away from the
  // previous anchor.
  bool stuckReferenceSet;
  RoutePoint stuckReference;
  uint64_t stuckReferenceMs;
  uint32_t waypointCaptures;
  bool interiorSeen;
  bool briefingCaptured;
  bool standUpRequested;
  uint64_t standUpRequestMs;
  // Set when Y is pressed within reach of the starter. Phase 3 needs it before it accepts an
  // exterior position as the return from the briefing.
  bool starterUsed;
  bool returned;
  uint32_t clubsStage;
  bool clubsAborted;
  // The phase 4 counterpart of the stuck anchor. Standing still there leads to A presses, not to
  // an abort.
  bool idleSet;
  RoutePoint idleReference;
  uint64_t idleMs;
  bool subdueCaptured;
  bool supportCaptured;
  // Separates a menu closed by the driver's own Y press from one that closed by itself.
  bool cancelPressed;
};
// Static storage, so members without an initializer start at zero: phase 0, stage 0, all flags
// clear.
HqDriverState hq;

// Phase and start time must change together, because the steps compare elapsed time against fixed
// windows. The one-shot flags are not reset here.
void EnterPhase(uint32_t phase, uint64_t now) {
  hq.phase = phase;
  hq.phaseStartMs = now;
}

double D(float value) {
  return static_cast<double>(value);
}
// The map area that counts as outdoors, edges included; a NaN coordinate gives false. It does not
// cover the whole walk: the first points of kHqWalkRoute, at z 1142, lie outside it.
bool InExterior(RoutePoint p) {
  return p.x >= 1200.0f && p.x <= 1800.0f && p.z >= 500.0f && p.z <= 1100.0f;
}

// Expects "sequence stage x z". For stage 5 the line "3 5 1450.5 862" gives sequence 3 and the
// point (1450.5, 862). The outputs are written only on success, so a rejected line cannot leave
// half a point behind.
bool ParseWaypointLine(const char* line, uint32_t stage, uint32_t* sequence, float* x, float* z) {
  uint32_t s = 0, lineStage = 0;
  float lx = 0, lz = 0;
  if (std::sscanf(line, "%u %u %f %f", &s, &lineStage, &lx, &lz) != 4) return false;
  // Sequence 0 is refused. The finite tests are needed because %f also accepts "nan" and "inf".
  if (s == 0 || lineStage != stage || !std::isfinite(lx) || !std::isfinite(lz) ||
      std::fabs(lx) > 10000.0f || std::fabs(lz) > 10000.0f) {
    return false;
  }
  *sequence = s;
  *x = lx;
  *z = lz;
  return true;
}

// Phase 1 and a stopped walk: the walk to the bouncer along the mode's route.
int32_t WalkToBouncer(PadState* pad, uint64_t now, uint32_t human, RoutePoint p,
                      const RoutePoint* route, uint32_t routeLength, uint32_t mode) {
  HqDriverState& h = hq;
  RoutePoint target = route[h.walkStage];
  // The target is replaced whenever a point is held, but the result is 1 only on the call that
  // takes a new line. The restart below therefore happens once per waypoint.
  if (hook_HqWaypointOverride(h.walkStage, now, &target.x, &target.z) == 1) {
    if (const char* prefix = hook_NonEmptySwitch("KESTRION_CAPTURE_HQ_WAYPOINT_PREFIX")) {
      char path[1024];
      // snprintf returns the length it wanted, so a result above 1023 means the path was cut; no
      // capture is made then. The counter goes up in either case.
      const int n = std::snprintf(path, sizeof path, "%s-%03u.bmp", prefix, ++h.waypointCaptures);
      if (n >= 1 && n <= 1023) d3d8_CaptureDraw(path);
    }
    // A new waypoint restarts the walk, also from a stop. Phase clock and stuck anchor must both
    // be renewed, or the old times would abort the walk again in this same call.
    EnterPhase(1, now);
    h.stuckReferenceSet = true;
    h.stuckReference = p;
    h.stuckReferenceMs = now;
    h.walkAborted = false;
  }
  // A stopped walk ends here on each frame until a new waypoint line arrives.
  if (h.phase != 1) return 1;
  // The anchor moves once the player is at least 1 unit away from it. Pacing to and fro within
  // that radius therefore still counts as stuck, and 20 seconds of it end the walk.
  if (!h.stuckReferenceSet || hook_Distance(p, h.stuckReference) >= 1.0f) {
    h.stuckReferenceSet = true;
    h.stuckReference = p;
    h.stuckReferenceMs = now;
  }
  if (now - h.stuckReferenceMs >= 20000) {
    hook_Report(
        "[ALLIED-HQ-ABORT] reason=walk-stuck stage=%u human=%08X pos=(%.7g,%.7g) "
        "target=(%.7g,%.7g)\n",
        h.walkStage, human, D(p.x), D(p.z), D(target.x), D(target.z));
    hook_CaptureToSwitch("KESTRION_CAPTURE_ALLIED_HQ_WALK_ABORT_PATH");
    h.walkAborted = true;
    EnterPhase(kPhaseStopped, now);
    return 1;
  }
  const uint64_t elapsed = now - h.phaseStartMs;
  // Measured from the start of the phase, so the limit covers the whole walk: two minutes for the
  // 7-point route, five for the long one. A taken waypoint starts it anew.
  if (elapsed >= (mode == 0 ? 120000u : 300000u)) {
    hook_Report(
        "[ALLIED-HQ-ABORT] reason=walk-timeout stage=%u human=%08X pos=(%.7g,%.7g) "
        "elapsed=%llu\n",
        h.walkStage, human, D(p.x), D(p.z), static_cast<unsigned long long>(elapsed));
    hook_CaptureToSwitch("KESTRION_CAPTURE_ALLIED_HQ_WALK_ABORT_PATH");
    h.walkAborted = true;
    EnterPhase(kPhaseStopped, now);
    return 1;
  }
  // At the last point the live bouncer position wins, even over a held waypoint; without a valid
  // marker the route or waypoint target stays.
  const bool last = h.walkStage + 1 == routeLength;
  if (last) MarkerAt(h.bouncer, &target);
  const float distance = hook_Distance(p, target);
  // The last radius is tighter because phase 2 presses Y only within 1.5 units of the same target.
  // Stopping at 3 would leave the player out of reach, and phase 2 does no walking.
  if (distance <= (last ? 1.3f : 3.0f)) {
    hook_Report(
        "[ALLIED-HQ] reached walk stage=%u human=%08X pos=(%.7g,%.7g) "
        "target=(%.7g,%.7g) distance=%.7g\n",
        h.walkStage, human, D(p.x), D(p.z), D(target.x), D(target.z), D(distance));
    ++h.walkStage;
    if (h.walkStage >= routeLength) {
      hook_CaptureToSwitch("KESTRION_CAPTURE_ALLIED_HQ_APPROACH_PATH");
      EnterPhase(2, now);
    }
    return 1;
  }
  hook_CameraWalk(pad, p, target);
  if (hook_ThrottleDue(&h.line, now, 750)) {
    hook_Report(
        "[ALLIED-HQ] walking stage=%u human=%08X pos=(%.7g,%.7g) target=(%.7g,%.7g) "
        "distance=%.7g stick=(%.7g,%.7g)\n",
        h.walkStage, human, D(p.x), D(p.z), D(target.x), D(target.z), D(distance),
        static_cast<double>(pad->thumbLX) / 32767.0, static_cast<double>(pad->thumbLY) / 32767.0);
  }
  return 1;
}

// Runs phases 4 to 8, one step per frame. The caller has already checked the player object and its
// position. With the switch off the driver just rests in the phase it reached.
int32_t TwoClubs(PadState* pad, uint64_t now, uint32_t human, RoutePoint p) {
  HqDriverState& h = hq;
  if (!hook_Present("KESTRION_TEST_AUTO_TWO_CLUBS")) return 1;
  RoutePoint clubsTarget = kTwoClubsRoute[h.clubsStage];
  // clubsAborted is set only by a phase 4 timeout, so a waypoint can revive the route but not an
  // abort from the approach, the fight or the menu.
  if (h.phase == 4 || (h.phase == kPhaseStopped && h.clubsAborted)) {
    if (hook_HqWaypointOverride(100 + h.clubsStage, now, &clubsTarget.x, &clubsTarget.z) == 1) {
      EnterPhase(4, now);
      h.clubsAborted = false;
    }
    if (h.phase != 4) return 1;
  }
  if (h.phase == kPhaseStopped) return 1;
  const uint64_t e = now - h.phaseStartMs;
  // Phases 4 to 6 share this limit of three minutes; phases 7 and 8 have shorter ones of their own
  // below.
  if (h.phase >= 4 && h.phase <= 6 && e >= 180000) {
    hook_Report("[TWO-CLUBS-ABORT] phase=%u reason=timeout player=%08X pos=(%.7g,%.7g)\n", h.phase,
                human, D(p.x), D(p.z));
    hook_CaptureToSwitch("KESTRION_CAPTURE_TWO_CLUBS_ABORT_PATH");
    if (h.phase == 4) h.clubsAborted = true;
    EnterPhase(kPhaseStopped, now);
    return 1;
  }
  const uint32_t mainState = guest_ReadU32(kGuestMainState);
  const uint32_t subState = guest_ReadU32(kGuestSubState);
  if (h.phase == 4) {
    // Waits at least 4 seconds and until the position is outdoors. As reaching a point resets the
    // phase clock, the same wait comes before the next leg too.
    if (e < 4000 || !InExterior(p)) {
      if (hook_ThrottleDue(&h.line, now, 1000)) {
        hook_Report("[TWO-CLUBS] waiting for exterior player=%08X pos=(%.7g,%.7g) elapsed=%llu\n",
                    human, D(p.x), D(p.z), static_cast<unsigned long long>(e));
      }
      return 1;
    }
    // Any move of more than 0.5 on one axis starts the idle time again from the new position.
    if (!h.idleSet || std::fabs(p.x - h.idleReference.x) > 0.5f ||
        std::fabs(p.z - h.idleReference.z) > 0.5f) {
      h.idleSet = true;
      h.idleReference = p;
      h.idleMs = now;
    }
    const uint64_t idle = now - h.idleMs;
    // After 3 seconds without movement A is pressed for 300 ms in every 1500: at idle times 3000
    // to 3299, 4500 to 4799 and so on.
    if (idle >= 3000 && (idle - 3000) % 1500 < 300) hook_PadPress(pad, kPadA);
    const RoutePoint target = clubsTarget;
    const float distance = hook_Distance(p, target);
    if (distance <= 3.0f) {
      hook_Report(
          "[TWO-CLUBS] reached route stage=%u player=%08X pos=(%.7g,%.7g) "
          "target=(%.7g,%.7g) distance=%.7g\n",
          h.clubsStage, human, D(p.x), D(p.z), D(target.x), D(target.z), D(distance));
      // Idle and phase clocks start again with the next leg, so time spent on this one counts
      // against neither.
      h.idleReference = p;
      h.idleMs = now;
      h.phaseStartMs = now;
      if (++h.clubsStage > 19) {
        EnterPhase(5, now);
        hook_Report("[TWO-CLUBS] entered source CardEncRunners02X recognition region\n");
      }
      return 1;
    }
    hook_CameraWalk(pad, p, target);
    if (hook_ThrottleDue(&h.line, now, 750)) {
      hook_Report(
          "[TWO-CLUBS] walking route stage=%u player=%08X pos=(%.7g,%.7g) "
          "target=(%.7g,%.7g) distance=%.7g\n",
          h.clubsStage, human, D(p.x), D(p.z), D(target.x), D(target.z), D(distance));
    }
    return 1;
  }
  if (h.phase == 5) {
    // The target is scanned for from the first frame of the phase, at most once a second, while
    // the walk towards it waits until 4.5 seconds have passed.
    RefreshMarker(&h.clubs2, now);
    if (e >= 3000 && (e - 3000) % 1500 < 300) hook_PadPress(pad, kPadA);
    RoutePoint at{0, 0};
    const bool found = MarkerAt(h.clubs2, &at);
    if (e >= 4500 && found) {
      const float distance = hook_Distance(p, at);
      // Closer than the fight needs (blows start below 2.0), so the target can step back a little
      // before the player has to follow.
      if (distance <= 1.25f) {
        hook_Report(
            "[TWO-CLUBS] bash range player=%08X pos=(%.7g,%.7g) clubs2=%08X "
            "target=(%.7g,%.7g) distance=%.7g\n",
            human, D(p.x), D(p.z), h.clubs2.address, D(at.x), D(at.z), D(distance));
        EnterPhase(6, now);
        return 1;
      }
      hook_CameraWalk(pad, p, at);
    }
    if (hook_ThrottleDue(&h.line, now, 1000)) {
      hook_Report(
          "[TWO-CLUBS] recognition/approach player=%08X pos=(%.7g,%.7g) clubs2=%08X "
          "target=(%.7g,%.7g) elapsed=%llu\n",
          human, D(p.x), D(p.z), h.clubs2.address, D(at.x), D(at.z),
          static_cast<unsigned long long>(e));
    }
    return 1;
  }
  if (h.phase == 6) {
    RefreshMarker(&h.clubs2, now);
    // Three A presses, at 0, 1200 and 2400 ms, before the fight begins at 3500.
    if (e < 3000 && e % 1200 < 300) hook_PadPress(pad, kPadA);
    // Position in a 3-second attack cycle: X during 0 to 299, Y during 650 to 1149. At e = 7200
    // the cycle is 3700 % 3000 = 700, so Y is held. The 0 given before 3500 starts nothing,
    // because the blows below also test e.
    const uint64_t cycle = e < 3500 ? 0 : (e - 3500) % 3000;
    const bool valid = MarkerValid(h.clubs2);
    // The byte at 1721 gets its own range test, since MarkerValid vouches for kActorExtent bytes
    // and not for this offset.
    if (valid && guest_IsPointerRange(h.clubs2.address, 1722) &&
        *guest_HostAddress(h.clubs2.address + 1721) != 0) {
      if (!h.subdueCaptured) {
        h.subdueCaptured = true;
        hook_CaptureToSwitch("KESTRION_CAPTURE_TWO_CLUBS_SUBDUE_PATH");
      }
      hook_Report(
          "[TWO-CLUBS] retail subdued flag observed; player=%08X clubs2=%08X "
          "target_vtable=%08X target_flags=%08X elapsed=%llu\n",
          human, h.clubs2.address, guest_ReadU32(h.clubs2.address),
          guest_ReadU32(h.clubs2.address + 80), static_cast<unsigned long long>(e));
      EnterPhase(7, now);
      return 1;
    }
    RoutePoint at;
    if (e >= 3500 && MarkerAt(h.clubs2, &at)) {
      const float distance = hook_Distance(p, at);
      // The two ranges overlap on purpose of contact: between 1.5 and 2.0 units the player walks
      // and strikes in the same frame.
      if (distance > 1.5f) hook_CameraWalk(pad, p, at);
      if (distance < 2.0f) {
        if (cycle < 300) hook_PadPress(pad, kPadX);
        if (cycle >= 650 && cycle <= 1149) hook_PadPress(pad, kPadY);
      }
    }
    return 1;
  }
  if (h.phase == 7) {
    // Answers a confirmation screen with A, from 1 second on. It runs beside the D-pad step below,
    // which needs a different sub-state.
    if (mainState == kMainGameplay && subState == kSubConfirm && e >= 1000 && e % 1500 < 300) {
      hook_PadPress(pad, kPadA);
    }
    if (e >= 6000 && mainState == kMainGameplay) {
      // D-pad down is sent only while plain gameplay is showing, so the pulses stop as soon as a
      // menu or confirmation screen takes over.
      if (subState == kSubGameplay && (e - 6000) % 1500 < 300) pad->buttons |= kPadDpadDown;
      if (subState == kSubSupportMenu) {
        hook_Report(
            "[TWO-CLUBS] retail support menu opened after D-pad input; player=%08X "
            "clubs2=%08X elapsed=%llu\n",
            human, h.clubs2.address, static_cast<unsigned long long>(e));
        EnterPhase(8, now);
        return 1;
      }
    }
    // Checked after the success test above, so a menu that opens on the very frame of the limit
    // still counts.
    if (e >= 25000) {
      hook_CaptureToSwitch("KESTRION_CAPTURE_TWO_CLUBS_ABORT_PATH");
      hook_Report("[TWO-CLUBS-ABORT] reason=support-menu-open-timeout state=%08X/%08X\n", mainState,
                  subState);
      EnterPhase(kPhaseStopped, now);
      return 1;
    }
    if (hook_ThrottleDue(&h.line, now, 1000)) {
      hook_Report(
          "[TWO-CLUBS] post-subdue input poll player=%08X clubs2=%08X state=%08X/%08X "
          "elapsed=%llu\n",
          human, h.clubs2.address, mainState, subState, static_cast<unsigned long long>(e));
    }
    return 1;
  }
  // Phase 8: the support menu closes on a cancel press.
  if (e >= 750 && subState == kSubSupportMenu) {
    if (!h.supportCaptured) {
      h.supportCaptured = true;
      hook_CaptureToSwitch("KESTRION_CAPTURE_TWO_CLUBS_SUPPORT_PATH");
    }
    // Y is pressed from 750 ms on, for 300 ms of every 1500, as long as the menu is showing.
    if ((e - 750) % 1500 < 300) {
      hook_PadPress(pad, kPadY);
      h.cancelPressed = true;
    }
  }
  // Being back in plain gameplay ends the phase either way; cancelPressed decides whether the
  // report calls it a success or an abort.
  if (mainState == kMainGameplay && subState == kSubGameplay) {
    if (h.cancelPressed) {
      hook_Report(
          "[TWO-CLUBS] retail support menu opened and closed through normal input; "
          "extraction and verification NOT YET TESTED\n");
    } else {
      hook_Report("[TWO-CLUBS-ABORT] reason=support-menu-closed-without-cancel\n");
    }
    EnterPhase(kPhaseStopped, now);
  } else if (e >= 15000) {
    hook_CaptureToSwitch("KESTRION_CAPTURE_TWO_CLUBS_ABORT_PATH");
    hook_Report("[TWO-CLUBS-ABORT] reason=support-menu-close-timeout state=%08X/%08X\n", mainState,
                subState);
    EnterPhase(kPhaseStopped, now);
  }
  return 1;
}

}  // namespace

// Returns 1 only on the call that takes a new line. *x and *z are also written on later calls
// while the point is held, and stay untouched otherwise, so the caller must pass in its normal
// target.
int32_t hook_HqWaypointOverride(uint32_t stage, uint64_t now, float* x, float* z) {
  WaypointFileState& w = waypoints;
  if (w.on < 0) {
    // Read once per run, and the path pointer is kept; setting the switch later has no effect.
    w.path = hook_NonEmptySwitch("KESTRION_TEST_HQ_WAYPOINT_FILE");
    w.on = w.path != nullptr ? 1 : 0;
  }
  if (w.on == 0) return 0;
  int32_t taken = 0;
  // A new stage drops the held point, which was meant for another leg, and reads the file at once
  // without waiting for the half second to pass.
  const bool newStage = !w.stageKnown || w.stage != stage;
  if (newStage) {
    w.stageKnown = true;
    w.stage = stage;
    w.held = false;
  }
  if (newStage || !w.readOnce || now - w.lastReadMs >= 500) {
    w.readOnce = true;
    w.lastReadMs = now;
    if (std::FILE* file = std::fopen(w.path, "r")) {
      char line[128];
      // Reads at most 128 pieces of up to 127 characters; a longer line arrives in several pieces,
      // and each counts.
      for (int lines = 0; lines < 128 && std::fgets(line, sizeof line, file) != nullptr; ++lines) {
        uint32_t sequence;
        float lx, lz;
        if (!ParseWaypointLine(line, stage, &sequence, &lx, &lz)) continue;
        if (!w.held || sequence != w.heldSequence) {
          w.held = true;
          w.heldSequence = sequence;
          w.heldX = lx;
          w.heldZ = lz;
          hook_Report(
              "[ALLIED-HQ] diagnostic waypoint sequence=%u stage=%u "
              "target=(%.7g,%.7g)\n",
              sequence, stage, D(lx), D(lz));
          taken = 1;
        }
        // The first line that fits the stage decides, whether new or already taken. With "1 5 ..."
        // above "2 5 ..." the second is not reached, so a new waypoint must replace the old line
        // or stand above it.
        break;
      }
      std::fclose(file);
    }
  }
  if (w.held) {
    *x = w.heldX;
    *z = w.heldZ;
  }
  return taken;
}

// Called with the pad to fill in. It returns 0 while the driver has nothing to do and 1 once it is
// in charge, also when it is waiting or stopped.
int32_t hook_AlliedHqTestDrive(PadState* pad, uint64_t now) {
  HqDriverState& h = hq;
  const TestRouteState& route = input_TestRouteState;
  if (!hook_Present("KESTRION_TEST_AUTO_ENTER_ALLIED_HQ") || route.hqReady == 0) {
    *hook_Gpu().hqInteriorFlag = 0;
    return 0;
  }
  const uint32_t mode = route.hqMode;
  const RoutePoint* walkRoute = mode == 0 ? kHqApproachRoute : kHqWalkRoute;
  const uint32_t walkLength = mode == 0 ? 7u : 39u;
  const uint32_t human = hook_DriverPlayerHuman();
  *hook_Gpu().hqInteriorFlag = h.phase == 3 ? 1u : 0u;
  if (!h.started) {
    h.started = true;
    // The first phase is timed from the moment of the handover, not from the first call here.
    h.phaseStartMs = route.hqStartMs;
    if (mode == 2 || mode == 3) {
      // Modes 2 and 3 join the long route near its end: point 27 is (1386, 846), point 29 is
      // (1412, 822).
      h.walkStage = mode == 2 ? 27 : 29;
      hook_Report("[ALLIED-HQ] vehicle fallback begins walk mode=%d stage=%u\n",
                  static_cast<int>(mode), h.walkStage);
    }
  }
  // Runs in all phases, so a bouncer found early is already known when the walk reaches its last
  // point.
  if (RefreshMarker(&h.bouncer, now)) {
    const uint32_t b = h.bouncer.address;
    hook_Report("[ALLIED-HQ] live bouncer=%08X vtable=%08X pos=(%.7g,%.7g,%.7g)\n", b,
                guest_ReadU32(b), D(hook_ReadGuestFloat(b + kActorX)), D(hook_ReadGuestFloat(b + kActorY)),
                D(hook_ReadGuestFloat(b + kActorZ)));
  }
  const bool humanValid = hook_HasClassWord(human, kPlayerClassWord, kActorExtent);
  // Handled before the player object is tested, so leaving the vehicle does not depend on a valid
  // player.
  if (h.phase == 0) {
    const uint64_t e = now - h.phaseStartMs;
    if (e < 3000) hook_PadPress(pad, kPadX);
    if (mode == 0 && e >= 3000 && !h.settled) {
      h.settled = true;
      const uint32_t marker = hook_MarkerScan(kHqHash);
      hook_CaptureToSwitch("KESTRION_CAPTURE_ALLIED_HQ_SETTLED_PATH");
      const bool found = marker != 0;
      hook_Report(
          "[ALLIED-HQ] settled exterior captured after %llu ms hq=%08X vtable=%08X "
          "pos=(%.7g,%.7g,%.7g) render=%08X flags=%08X model=%08X\n",
          static_cast<unsigned long long>(e), marker, found ? guest_ReadU32(marker) : 0u,
          found ? D(hook_ReadGuestFloat(marker + kActorX)) : 0.0,
          found ? D(hook_ReadGuestFloat(marker + kActorY)) : 0.0,
          found ? D(hook_ReadGuestFloat(marker + kActorZ)) : 0.0, found ? guest_ReadU32(marker + 60) : 0u,
          found ? guest_ReadU32(marker + 80) : 0u, found ? guest_ReadU32(marker + 88) : 0u);
      hook_Report(
          "[ALLIED-HQ] name-layout-check human=%08X human-name-hash=%08X "
          "expected-player0=%08X\n",
          human, hook_ReadGuestWord(human + kActorNameHash), 0x660E4490u);
    }
    // Y is held for 450 ms of every 1500, starting at 3500. The exit test below begins at 5500,
    // after the second pulse (5000 to 5449).
    if (e >= 3500 && e <= 19999 && (e - 3500) % 1500 < 450) hook_PadPress(pad, kPadY);
    if (e >= 5500 && hook_PlayerVehicleFind() == 0) {
      if (mode == 2 && humanValid && hook_ActorXzFinite(human)) {
        const RoutePoint p = hook_ActorXz(human);
        // In mode 2 the side on which the player got out decides the start: at (1400, 830) points
        // 27 and 28 are skipped, otherwise the walk begins at 27.
        if (p.x > 1390.0f && p.z < 845.0f) h.walkStage = 29;
        hook_Report("[ALLIED-HQ] checkpoint exit side selected pos=(%.7g,%.7g) walk-stage=%u\n",
                    D(p.x), D(p.z), h.walkStage);
      }
      // Y may have been pressed a few lines above in this same call; its analog value is cleared
      // as the walk begins.
      pad->analog[kPadY] = 0;
      EnterPhase(1, now);
      hook_Report("[ALLIED-HQ] exit pulse complete; walking to authored bouncer marker\n");
      return 1;
    }
    if (e >= 20000) {
      hook_Report("[ALLIED-HQ-ABORT] reason=vehicle-exit-timeout\n");
      EnterPhase(kPhaseStopped, now);
    }
    return 1;
  }
  // Waits without giving up. No time limit is tested on this path, but the phase clock runs on, so
  // a limit may fall due on the first frame with a valid player.
  if (!humanValid) {
    if (hook_ThrottleDue(&h.line, now, 1000)) {
      hook_Report("[ALLIED-HQ-INVALID] phase=%u human=%08X vtable=%08X\n", h.phase, human,
                  hook_ReadGuestWord(human));
    }
    return 1;
  }
  if (!hook_ActorXzFinite(human)) return 1;
  const RoutePoint p = hook_ActorXz(human);
  // A stopped walk still goes to WalkToBouncer, because a new waypoint is looked for there.
  if (h.phase == 1 || (h.phase == kPhaseStopped && h.walkAborted)) {
    return WalkToBouncer(pad, now, human, p, walkRoute, walkLength, mode);
  }
  const uint64_t e = now - h.phaseStartMs;
  if (h.phase == 2) {
    RoutePoint target = kBouncerFallback;
    MarkerAt(h.bouncer, &target);
    const float dx = target.x - p.x, dz = target.z - p.z;
    // Squared distances save the root: 2.25 below is 1.5 units, 10000 is 100 units.
    const float d2 = dx * dx + dz * dz;
    if (e % 1500 < 350 && d2 <= 2.25f) hook_PadPress(pad, kPadY);
    // Nobody walks 100 units away from the bouncer in this phase, so such a distance is read as
    // the jump into the interior.
    if (d2 > 10000.0f && !h.interiorSeen) {
      hook_Report(
          "[ALLIED-HQ] interior transition detected human=%08X pos=(%.7g,%.7g) "
          "elapsed=%llu\n",
          human, D(p.x), D(p.z), static_cast<unsigned long long>(e));
      hook_CaptureToSwitch("KESTRION_CAPTURE_ALLIED_HQ_INTERIOR_PATH");
      h.interiorSeen = true;
      *hook_Gpu().hqInteriorFlag = 1;
      EnterPhase(3, now);
    } else if (e <= 29999) {
      if (hook_ThrottleDue(&h.line, now, 1000)) {
        hook_Report(
            "[ALLIED-HQ] using bouncer human=%08X pos=(%.7g,%.7g) bouncer=%08X "
            "target=(%.7g,%.7g) distance=%.7g elapsed=%llu\n",
            human, D(p.x), D(p.z), h.bouncer.address, D(target.x), D(target.z),
            std::sqrt(static_cast<double>(d2)), static_cast<unsigned long long>(e));
      }
    } else {
      hook_Report(
          "[ALLIED-HQ-ABORT] reason=bouncer-use-timeout human=%08X pos=(%.7g,%.7g) "
          "bouncer=%08X target=(%.7g,%.7g) distance=%.7g elapsed=%llu\n",
          human, D(p.x), D(p.z), h.bouncer.address, D(target.x), D(target.z),
          std::sqrt(static_cast<double>(d2)), static_cast<unsigned long long>(e));
      EnterPhase(kPhaseStopped, now);
    }
    return 1;
  }
  if (h.phase == 3) {
    RefreshMarker(&h.starter, now);
    RoutePoint starterAt{0, 0};
    const bool starter = MarkerAt(h.starter, &starterAt);
    if (!h.briefingCaptured && e >= 15000 && MarkerValid(h.starter)) {
      h.briefingCaptured = true;
      hook_CaptureToSwitch("KESTRION_CAPTURE_ALLIED_HQ_BRIEFING_PATH");
    }
    // starterUsed must be set first. Otherwise an exterior position seen earlier in the phase
    // would pass for an accepted mission.
    if (h.interiorSeen && h.starterUsed && !h.returned && InExterior(p)) {
      h.returned = true;
      hook_Report(
          "[ALLIED-HQ] returned to exterior after starter Y use; mission transition "
          "observed human=%08X pos=(%.7g,%.7g) elapsed=%llu\n",
          human, D(p.x), D(p.z), static_cast<unsigned long long>(e));
      hook_CaptureToSwitch("KESTRION_CAPTURE_ALLIED_MISSION_ACCEPTED_PATH");
      *hook_Gpu().hqInteriorFlag = 0;
      EnterPhase(4, now);
      return 1;
    }
    if (e >= 180000) {
      hook_CaptureToSwitch("KESTRION_CAPTURE_ALLIED_HQ_BRIEFING_PATH");
      hook_Report(
          "[ALLIED-HQ-ABORT] reason=briefing-use-timeout starter=%08X human=%08X "
          "pos=(%.7g,%.7g)\n",
          h.starter.address, human, D(p.x), D(p.z));
      EnterPhase(kPhaseStopped, now);
      return 1;
    }
    // The starter is left alone for the first 47 seconds. Then comes one Y press of 350 ms to
    // stand up, a pause until 3.5 seconds after the request, and only then the walk to the
    // starter.
    if (starter && e >= 47000) {
      if (!h.standUpRequested) {
        h.standUpRequested = true;
        h.standUpRequestMs = now;
        hook_Report("[ALLIED-HQ] requesting stand-up via Y\n");
      }
      const uint64_t sinceRequest = now - h.standUpRequestMs;
      if (sinceRequest < 350) hook_PadPress(pad, kPadY);
      if (sinceRequest >= 3500) {
        // Walks until within 1.3 units, then presses Y for 350 ms of every 1500 until the return
        // is seen or the phase times out.
        if (hook_Distance(p, starterAt) > 1.3f) {
          hook_CameraWalk(pad, p, starterAt);
        } else if (e % 1500 < 350) {
          hook_PadPress(pad, kPadY);
          h.starterUsed = true;
        }
      }
    }
    if (hook_ThrottleDue(&h.line, now, 1000)) {
      hook_Report(
          "[ALLIED-HQ] briefing/starter human=%08X pos=(%.7g,%.7g) starter=%08X "
          "starter_pos=(%.7g,%.7g) elapsed=%llu\n",
          human, D(p.x), D(p.z), h.starter.address, D(starterAt.x), D(starterAt.z),
          static_cast<unsigned long long>(e));
    }
    return 1;
  }
  return TwoClubs(pad, now, human, p);
}

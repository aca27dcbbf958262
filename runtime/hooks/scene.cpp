// The scene collection (gathering scene items by bounding sphere into result arrays, their
// presort and the result writes), the spatial grid queries and the pose-joint traversal report.
// The item filter and the pose report are always on; the traces run under their switches and
// only report, except that the scene trace may arm two hardware write watches.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/hooks/hooks_internal.h"
#include "runtime/hooks/watch_kit.h"

namespace {

// Hook callbacks take guest addresses and counts as plain words, read guest memory through the
// helpers and print log lines. Scene calls enter through one dispatcher that picks a handler by
// stage number. Result writes fill a host-side shadow of the result array, and the presort handler
// later compares the guest array with it, so writes must be seen before the presort for the
// comparison to mean anything. The grid query trace shares a depth counter between begin and end
// calls, which must pair up. The item filter differs from the traces, since its return value goes
// back to the caller.
constexpr uint32_t kScene = 0x692218;
constexpr uint32_t kResultArrayPointer = 0x85C5A4;
constexpr uint32_t kDistanceArrayPointer = 0x85C59C;
constexpr uint32_t kTerrainItem = 0x643370;
constexpr uint32_t kTerrainFlags = 0x643384;
constexpr uint32_t kHavokAllocatorPointer = 0x4409AC;
// Bounds the shadow copy. Result index 1999 is the last one recorded, and a list longer than 2000
// entries is not compared at presort.
constexpr uint32_t kShadowCapacity = 2000;
// Stands for "no index found". The log prints it with %u, so a clean list shows as 4294967295.
constexpr uint32_t kNone = 0xFFFFFFFF;

bool InGuest(uint32_t address) {
  return hook_InRange(address, 0x10000, 0x3FFFFFF);
}

// State shared by the scene handlers and the item filter. The shadow fields belong together:
// `shadowLength` is one past the highest index written to `shadow` since `shadowBase` last changed
// or index 0 was last written. The two armed flags are set once and not cleared here.
struct SceneTraceState {
  bool read;
  bool scene, terrain, writeWatch, havokUnderflow;
  uint32_t writeIndex;
  uint64_t activate, deactivate, terrainActivate, terrainDeactivate, presort, collect;
  uint32_t shadow[kShadowCapacity];
  uint32_t shadowBase, shadowLength;
  bool havokArmed, writeArmed;
  uint32_t lastCollectCount;
  bool collected;
  uint32_t filtered;
};
SceneTraceState sceneTrace;

bool Present(const char* name) {
  return host_EnvSwitch(name) != nullptr;
}

// Runs once, on the first trace call, so later changes to the environment do not reach these
// fields.
void ReadSceneSwitches() {
  SceneTraceState& s = sceneTrace;
  s.read = true;
  s.scene = Present("KESTRION_TRACE_REDSCENE");
  s.terrain = Present("KESTRION_TRACE_TERRAIN_STATE");
  s.writeWatch = Present("KESTRION_TRACE_REDSCENE_WRITE_WATCH");
  s.havokUnderflow = Present("KESTRION_TRACE_HAVOK_ALLOCATOR_UNDERFLOW");
  // This default stays in force unless the variable holds a plain decimal number from 0 to 4095.
  s.writeIndex = 1891;
  const char* index = host_EnvSwitch("KESTRION_TRACE_REDSCENE_WRITE_INDEX");
  if (index != nullptr && index[0] != '\0') {
    char* end = nullptr;
    const unsigned long value = std::strtoul(index, &end, 10);
    // strtoul accepts leading blanks and signs, so the first character must be a digit, and `*end`
    // must be the terminator to refuse trailing text. "12" gives 12, while "12x", "-1" and "5000"
    // leave 1891. An overflowing number comes back as ULONG_MAX and fails the upper limit.
    if (*end == '\0' && index[0] >= '0' && index[0] <= '9' && value <= 4095) {
      s.writeIndex = static_cast<uint32_t>(value);
    }
  }
}

// The first 32 of a kind, then powers of two.
bool Sampled(uint64_t* counter) {
  return hook_FirstOrPowerOfTwo(++*counter);
}

struct SceneLevels {
  uint32_t levels, entries;
};
// Sums the first word of each 28-byte level record, starting 32 bytes into the scene. The level
// count is capped at 8, so a corrupt count cannot send the loop far through guest memory.
SceneLevels Levels() {
  const uint32_t count = guest_ReadU32(kScene + 20);
  SceneLevels result{count < 8 ? count : 8, 0};
  for (uint32_t k = 0; k < result.levels; ++k) result.entries += guest_ReadU32(kScene + 32 + 28 * k);
  return result;
}

void ArmHavokWatchOnce() {
  if (!sceneTrace.havokUnderflow || sceneTrace.havokArmed) return;
  // Set before arming, so there is a single attempt, using whatever pointer the guest holds at
  // that moment.
  sceneTrace.havokArmed = true;
  host_ArmHavokStackWatch(guest_ReadU32(kHavokAllocatorPointer));
}

// The first entry of a result array that does not name a guest object, or kNone. Each entry is
// tested on its own, so an array that runs past guest memory ends the scan there.
uint32_t FirstInvalid(uint32_t array, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    if (!guest_IsPointerRange(array + 4 * i, 4)) return i;
    if (!InGuest(guest_ReadU32(array + 4 * i))) return i;
  }
  return kNone;
}

uint32_t EntryAt(uint32_t array, uint32_t index) {
  return hook_ReadGuestWord(array + 4 * index, 4);
}

// Handles one result write: it may arm the watches, then records the item in the shadow, and
// prints only when the item lies outside the guest range.
void ResultWrite(uint32_t level, uint32_t sourceIndex, uint32_t item, uint32_t resultIndex) {
  SceneTraceState& s = sceneTrace;
  ArmHavokWatchOnce();
  const uint32_t spheres = guest_ReadU32(kScene);
  const uint32_t items = guest_ReadU32(kScene + 4);
  // Waits until the chosen source slot holds a plausible item, then watches the slot in the source
  // list, not the result entry. With index 1891 the watched address is `items` + 7564.
  if (sourceIndex == s.writeIndex && InGuest(item) && !s.writeArmed && s.writeWatch) {
    s.writeArmed = true;
    host_ArmRedsceneWatch(items + 4 * sourceIndex);
  }
  const uint32_t resultArray = guest_ReadU32(kResultArrayPointer);
  // A new array or a write to index 0 marks the start of another list. Only the length is reset;
  // old words stay in `shadow` beyond it.
  if (resultArray != s.shadowBase || resultIndex == 0) {
    s.shadowBase = resultArray;
    s.shadowLength = 0;
  }
  // Invalid items are recorded too, so the presort comparison shows whether a bad entry was
  // written that way or changed afterwards.
  if (resultIndex < kShadowCapacity) {
    s.shadow[resultIndex] = item;
    if (resultIndex + 1 > s.shadowLength) s.shadowLength = resultIndex + 1;
  }
  if (InGuest(item)) return;
  const uint32_t sphere = spheres + 16 * sourceIndex;
  hook_Report(
      "[REDSCENE-WRITE] result=%08X result_index=%u item=%08X level=%08X source_index=%u "
      "source=%08X items=%08X spheres=%08X sphere=(%08X,%08X,%08X,%08X) invalid=1\n",
      resultArray, resultIndex, item, level, sourceIndex, items + 4 * sourceIndex, items, spheres,
      hook_ReadGuestWord(sphere, 16), hook_ReadGuestWord(sphere + 4, 12),
      hook_ReadGuestWord(sphere + 8, 8), hook_ReadGuestWord(sphere + 12, 4));
}

void ActivationLine(uint32_t stage, uint32_t scene, uint32_t item) {
  SceneTraceState& s = sceneTrace;
  const bool activate = stage == 1;
  const SceneLevels levels = Levels();
  // Terrain lines are not sampled: each matching event is printed and counted under the terrain
  // switch, independently of the scene switch.
  if (item == kTerrainItem && s.terrain) {
    const uint32_t flags = guest_ReadU32(kTerrainFlags);
    uint64_t& n = activate ? s.terrainActivate : s.terrainDeactivate;
    hook_Report("[TERRAIN-%s] n=%llu item=%08X flags=%08X active=%u scene=%08X levels=%u "
                "entries=%u esp=%08X\n",
                activate ? "ACTIVATE" : "DEACTIVATE", static_cast<unsigned long long>(++n), item,
                flags, flags & 1, scene, levels.levels, levels.entries, guest_Context.esp);
  }
  // The switch is tested first, so the activation counters advance only while the scene trace is
  // on.
  if (!s.scene || !Sampled(activate ? &s.activate : &s.deactivate)) return;
  hook_Report(
      "[REDSCENE-%s] n=%llu scene=%08X item=%08X vtable=%08X sphere=(%.6g,%.6g,%.6g,%.6g) "
      "flags=%08X levels=%u entries=%u\n",
      activate ? "ACTIVATE" : "DEACTIVATE",
      static_cast<unsigned long long>(activate ? s.activate : s.deactivate), scene, item,
      hook_ReadGuestWord(item, 24), hook_GuestFloatOrZero(item + 4), hook_GuestFloatOrZero(item + 8), hook_GuestFloatOrZero(item + 12),
      hook_GuestFloatOrZero(item + 16), hook_ReadGuestWord(item + 20, 4), levels.levels, levels.entries);
}

// Checks the list in two ways: whether entries name guest addresses, and whether they still equal
// what the result writes recorded.
void Presort(uint32_t distances, uint32_t result, uint32_t count) {
  SceneTraceState& s = sceneTrace;
  ArmHavokWatchOnce();
  const uint32_t invalid = FirstInvalid(result, count);
  uint32_t mismatch = kNone;
  // Compares only when the shadow belongs to this array and covers the whole count. Otherwise
  // `mismatch` stays kNone, which then means "not checked" rather than "equal".
  if (result == s.shadowBase && s.shadowLength >= count) {
    for (uint32_t i = 0; i < count; ++i) {
      if (EntryAt(result, i) != s.shadow[i]) {
        mismatch = i;
        break;
      }
    }
  }
  // Taken before the early return so that `n` counts every presort, including silent ones. A bad
  // entry or a mismatch prints regardless of sampling.
  const bool sampled = Sampled(&s.presort);
  if (!sampled && invalid == kNone && mismatch == kNone) return;
  std::fprintf(stderr,
               "[REDSCENE-PRESORT] n=%llu result=%08X distances=%08X count=%u invalid=%u "
               "mismatch=%u shadow=%08X/%u\n",
               static_cast<unsigned long long>(s.presort), result, distances, count, invalid,
               mismatch, s.shadowBase, s.shadowLength);
  if (invalid != kNone) {
    // Shows up to three neighbours on each side. The test stops the unsigned subtraction from
    // wrapping: invalid 1 prints entries 0 to 4, and invalid 10 prints 7 to 13, each cut off at
    // `count`.
    const uint32_t from = invalid < 3 ? 0 : invalid - 3;
    for (uint32_t i = from; i <= invalid + 3 && i < count; ++i) {
      std::fprintf(stderr, "  presort[%u]=%08X distance=%08X\n", i, EntryAt(result, i),
                   distances != 0 ? EntryAt(distances, i) : 0);
    }
  }
  std::fflush(stderr);
}

// Reports a finished gathering when it is sampled, when its count differs from the previous
// call's, or when an entry is invalid. The first call counts as changed.
void Collect(uint32_t scene, uint32_t sphere, uint32_t result, uint32_t count) {
  SceneTraceState& s = sceneTrace;
  const uint32_t distances = guest_ReadU32(kDistanceArrayPointer);
  const uint32_t invalid = FirstInvalid(result, count);
  const bool changed = !s.collected || count != s.lastCollectCount;
  s.collected = true;
  s.lastCollectCount = count;
  const bool sampled = Sampled(&s.collect);
  if (!sampled && !changed && invalid == kNone) return;
  const SceneLevels levels = Levels();
  std::fprintf(stderr,
               "[REDSCENE-COLLECT] n=%llu scene=%08X sphere=(%.6g,%.6g,%.6g,%.6g) result=%08X "
               "count=%u distances=%08X alias=%u invalid=%u levels=%u entries=%u",
               static_cast<unsigned long long>(s.collect), scene, hook_GuestFloatOrZero(sphere),
               hook_GuestFloatOrZero(sphere + 4), hook_GuestFloatOrZero(sphere + 8), hook_GuestFloatOrZero(sphere + 12), result, count,
               distances, result == distances ? 1u : 0u, invalid, levels.levels, levels.entries);
  for (uint32_t k = 0; k < levels.levels; ++k) {
    std::fprintf(stderr, " L%u=%u/%u/r%.6g", k, guest_ReadU32(kScene + 32 + 28 * k),
                 guest_ReadU32(kScene + 36 + 28 * k), hook_GuestFloatOrZero(kScene + 44 + 28 * k));
  }
  std::fputc('\n', stderr);
  for (uint32_t i = 0; i < count && i < 8; ++i) {
    const uint32_t entry = EntryAt(result, i);
    std::fprintf(stderr, "  result[%u]=%08X vtable=%08X flags=%08X\n", i, entry,
                 hook_ReadGuestWord(entry, 24), hook_ReadGuestWord(entry + 20, 4));
  }
  // A bad entry below index 8 already appears in the list above. From 8 on, `invalid - 3` cannot
  // wrap; invalid 9 prints entries 6 to 12 if the list is that long.
  if (invalid != kNone && invalid >= 8) {
    for (uint32_t i = invalid - 3; i <= invalid + 3 && i < count; ++i) {
      std::fprintf(stderr, "  suspect[%u]=%08X distance=%08X\n", i, EntryAt(result, i),
                   distances != 0 ? EntryAt(distances, i) : 0);
    }
  }
  std::fflush(stderr);
}

}  // namespace

// The meaning of the arguments depends on the stage: `record` is an item for stages 1 and 3, a
// sphere address for 2, the distance array for 7 and a source index for 8, where `scene` carries
// the level.
void hook_RedsceneTrace(uint32_t stage, uint32_t scene, uint32_t record, uint32_t result,
                        uint32_t index) {
  SceneTraceState& s = sceneTrace;
  if (!s.read) ReadSceneSwitches();
  if (!s.scene && !s.terrain && !s.writeWatch && !s.havokUnderflow) return;
  // Activation and result writes are dispatched before the scene switch is tested, because the
  // terrain, write-watch and allocator switches must work without it.
  switch (stage) {
    case 1:
    case 3:
      ActivationLine(stage, scene, record);
      return;
    case 8:
      // The result write: the level, the source index, the item written and its result index.
      ResultWrite(scene, record, result, index);
      return;
    default:
      break;
  }
  if (!s.scene) return;
  if (stage == 7) {
    Presort(record, result, index);
  } else if (stage == 2) {
    Collect(scene, record, result, index);
  } else if (stage >= 4 && stage <= 6) {
    const SceneLevels levels = Levels();
    hook_Report("[REDSCENE-PHASE] stage=%u scene=%08X levels=%u entries=%u\n", stage, scene,
                levels.levels, levels.entries);
  }
}

// Returns the item unchanged, or 0 when it is rejected. An item passes if its address lies in
// guest memory and its first word falls in the 0x200000 to 0x3FFFFF range. The address is tested
// first, since the second test reads through it. A null item returns 0 without being counted or
// logged.
uint32_t hook_RedsceneItemFilter(uint32_t level, uint32_t sourceIndex, uint32_t item,
                                 uint32_t resultIndex) {
  if (item == 0) return 0;
  if (hook_InRange(item, 0x10000, 0x3FFFFFC) &&
      hook_InRange(guest_ReadU32(item), 0x200000, 0x3FFFFF)) {
    return item;
  }
  const uint32_t n = ++sceneTrace.filtered;
  if (hook_FirstOrPowerOfTwo(n)) {
    hook_Report("[REDSCENE-ITEM-FILTER] n=%u level=%08X source_index=%u result_index=%u "
                "item=%08X\n",
                n, level, sourceIndex, resultIndex, item);
  }
  return 0;
}

// ---- Spatial grid queries ----

namespace {

// `depth` is the number of queries begun and not yet ended, across threads. `outerThread` is the
// thread whose begin raised it from 0 to 1.
struct SpaceState {
  HookSwitchAnswer spaceSwitch = -1;
  uint32_t boundsLines, probeLines;
  std::atomic<long> depth{0};
  DWORD outerThread;
  uint32_t begins, ends, goodConsumes;
};
SpaceState space;

struct Globals {
  uint32_t max, dist, dedup, result;
};
Globals SpaceGlobals() {
  return {guest_ReadU32(0x85C57C), guest_ReadU32(0x85C580), guest_ReadU32(0x85C584),
          guest_ReadU32(0x85C588)};
}

// `value` depends on what failed: the array address when the array or count is implausible, 0 when
// a slot cannot be read, otherwise the offending entry itself.
struct BadEntry {
  bool found;
  uint32_t index, value;
};
// An empty result is good whatever its array address. A count above 65536 is reported at index 0
// without scanning.
BadEntry FirstBadResult(uint32_t array, uint32_t count) {
  if (count == 0) return {false, 0, 0};
  if (!hook_InRange(array, 0x10000, 0x3FFF000) || count > 65536) return {true, 0, array};
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t at = array + 4 * i;
    if (!guest_IsPointerRange(at, 4)) return {true, i, 0};
    const uint32_t entry = guest_ReadU32(at);
    if (!hook_InRange(entry, 0x10000, 0x3FFF000)) return {true, i, entry};
  }
  return {false, 0, 0};
}

}  // namespace

// Coordinates are cast to signed before printing, so a cell of 0xFFFFFFFF shows as -1.
void hook_RedspaceBoundsTrace(uint32_t level, uint32_t circle, uint32_t xFrom, uint32_t zFrom,
                              uint32_t xTo, uint32_t zTo, uint32_t total, uint32_t boundsFrom,
                              uint32_t boundsTo, uint32_t width) {
  if (!hook_SwitchPresent("KESTRION_TRACE_REDSPACE", &space.spaceSwitch)) return;
  if (!hook_TakeSample(&space.boundsLines, 64)) return;
  hook_Report("[REDSPACE-BOUNDS] level=%08X circle=%08X x=%d..%d z=%d..%d total=%d bounds=%d..%d "
              "width=%d\n",
              level, circle, static_cast<int32_t>(xFrom), static_cast<int32_t>(xTo),
              static_cast<int32_t>(zFrom), static_cast<int32_t>(zTo), static_cast<int32_t>(total),
              static_cast<int32_t>(boundsFrom), static_cast<int32_t>(boundsTo),
              static_cast<int32_t>(width));
}

void hook_RedspaceProbeTrace(uint32_t level, uint32_t counter, uint32_t z, uint32_t index,
                             uint32_t item) {
  if (!hook_SwitchPresent("KESTRION_TRACE_REDSPACE", &space.spaceSwitch)) return;
  if (!hook_TakeSample(&space.probeLines, 256)) return;
  hook_Report("[REDSPACE-PROBE] level=%08X counter=%d z=%d index=%u item=%08X\n", level,
              static_cast<int32_t>(counter), static_cast<int32_t>(z), index, item);
}

// Kind 0 begins a query, 1 ends it and 2 consumes its result. For a begin, `count` is the maximum
// and `savedCount` is not used.
void hook_RedspaceQueryTrace(uint32_t kind, uint32_t owner, uint32_t resultArray, uint32_t count,
                             uint32_t savedCount) {
  if (host_EnvSwitch("KESTRION_TRACE_REDSPACE_QUERY") == nullptr) return;
  const DWORD thread = GetCurrentThreadId();
  const Globals g = SpaceGlobals();
  if (kind == 0) {
    const long depth = space.depth.fetch_add(1) + 1;
    if (depth == 1) space.outerThread = thread;
    // After 256 begins only nested ones are printed; the depth has already been raised, so a
    // silent begin still balances its end.
    if (space.begins++ >= 256 && depth <= 1) return;
    hook_Report("[REDSPACE-QUERY] begin tid=%lu depth=%ld owner=%08X result=%08X max=%u "
                "globals=(max=%u dist=%08X dedup=%08X result=%08X)\n",
                static_cast<unsigned long>(thread), depth, owner, resultArray, count, g.max,
                g.dist, g.dedup, g.result);
    return;
  }
  const BadEntry bad = FirstBadResult(resultArray, count);
  if (kind == 1) {
    const long depth = space.depth.load();
    // Read before the decrement below, so an unnested query ends at depth 1. Nesting, another
    // thread, a bad entry or a count differing from the saved one prints even after the first 512
    // ends.
    const bool unusual = bad.found || count != savedCount || depth != 1 ||
                         thread != space.outerThread;
    if (space.ends++ < 512 || unusual) {
      hook_Report("[REDSPACE-QUERY] end tid=%lu depth=%ld owner=%08X result=%08X count=%u "
                  "saved=%u first-bad=%s%u:%08X globals=(max=%u dist=%08X dedup=%08X "
                  "result=%08X)\n",
                  static_cast<unsigned long>(thread), depth, owner, resultArray, count, savedCount,
                  bad.found ? "" : "none/", bad.index, bad.value, g.max, g.dist, g.dedup,
                  g.result);
    }
    space.depth.fetch_sub(1);
    return;
  }
  if (kind != 2) return;
  // Bad results bypass the budget and do not use it up, because `bad.found` is tested first; only
  // good ones are limited to 64.
  if (!bad.found && space.goodConsumes++ >= 64) return;
  hook_Report("[REDSPACE-CONSUME] tid=%lu result=%08X count=%u first-bad=%s%u:%08X "
              "globals=(max=%u dist=%08X dedup=%08X result=%08X)\n",
              static_cast<unsigned long>(thread), resultArray, count, bad.found ? "" : "none/",
              bad.index, bad.value, g.max, g.dist, g.dedup, g.result);
}

// ---- Pose-joint traversal ----

void hook_RedposeStackReport(uint32_t pose, uint32_t joint, uint32_t depth, uint32_t nextChild) {
  static std::atomic<long> samples{0};
  const long sample = samples.fetch_add(1) + 1;
  if (sample > 32) return;
  const GuestContext& c = guest_Context;
  std::fprintf(stderr,
               "[REDPOSE-STACK] sample=%ld pose=%08X joint=%08X count=%u next=%08X current=%08X "
               "eax=%08X ebx=%08X ecx=%08X edx=%08X esi=%08X edi=%08X esp=%08X; traversal "
               "aborted safely\n",
               sample, pose, joint, depth, nextChild, c.currentFunction, c.eax, c.ebx, c.ecx,
               c.edx, c.esi, c.edi, c.esp);
  // Only the first eight samples add the call history, up to 24 entries. The loop counts down to 1
  // and passes `i - 1`, so the unsigned index reaches 0 without wrapping, and an empty history
  // prints just the heading.
  if (sample <= 8) {
    const uint32_t shown = hook_CallHistoryDepth(24);
    std::fprintf(stderr, "[REDPOSE-STACK] recent[%u]", shown);
    for (uint32_t i = shown; i > 0; --i) std::fprintf(stderr, " %08X", hook_CallHistoryBack(i - 1));
    std::fputc('\n', stderr);
  }
  std::fflush(stderr);
}

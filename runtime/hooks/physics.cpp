// The rigid-body physics engine's hooks: the callback-list guard (always on: a corrupt list is
// skipped), the entity-removal watch and two register-clobber reports (always on, reporting only),
// and the cast-chain traces under their switches.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "runtime/hooks/hooks_internal.h"
#include "runtime/hooks/report_text.h"
#include "runtime/hooks/watch_kit.h"

namespace {

// Checks guest arrays of the physics engine and prints bounded records of what the engine was
// doing. Only hook_HavokCallbackListTrace returns a verdict: the caller gets its count back, or 0
// for a list that fails the checks. Removals go into a ring of 64 first, so a bad one can be
// reported with the history that led to it. The cast traces are chained by castArmed:
// hook_MoppVmHitTrace sets it, the box-feature, iterative and linear-cast traces stay silent
// without it, and the linear-cast trace clears it. Counters, ring and flag all live in the one
// static `physics`, which has no lock.
constexpr uint32_t kTickWord = 0x4140CC;
constexpr uint32_t kMoppCastClass = 0x2F110C;
constexpr uint32_t kLinearCastClass = 0x2F70FC;
constexpr uint32_t kArmingTarget = 0x1A87C0;

// A Havok array triple {data, size, capacity | flag}.
bool ArrayValid(uint32_t data, uint32_t size, uint32_t capacity) {
  // The top bit of the capacity word is a flag and must be masked off: 0x80000004 means room for 4
  // elements.
  if (size > (capacity & 0x7FFFFFFF)) return false;
  // An empty array passes whatever its data pointer holds, null included.
  if (size == 0) return true;
  // Dividing the room left, instead of multiplying the size, keeps a huge size from overflowing.
  // Data at 0x3FFFFF0 leaves 16 bytes, so at most 4 words pass.
  return hook_InRange(data, 0x10000, 0x3FFFFFC) && (0x4000000 - data) / 4 >= size;
}

// One removal as seen on entry. `arrays` holds three {data, size, capacity} triples in a row. In
// `invalid`, bits 0 to 2 mark the triples that failed and 8 means the entity itself could not be
// read.
struct RemovalRecord {
  uint32_t stage, entity, world, stackPointer, tick, classWord, references;
  uint32_t arrays[9];
  uint32_t invalid;
};
static_assert(sizeof(RemovalRecord) == 17 * 4);

// `removals` counts every call without a cap because it also places the next ring entry; the other
// counters limit or number the printed lines.
struct PhysicsState {
  RemovalRecord ring[64];
  uint32_t removals, removalReports;
  uint32_t callbackLists;
  uint64_t invalidCallbackLists;
  uint32_t castArmed;
  uint32_t moppHits, boxReports, iterativeReports, linearCasts, moppCasts, longRays;
  uint32_t constraintClobbers, nestedClobbers;
  HookSwitchAnswer moppSwitch = -1, boxSwitch = -1, linearSwitch = -1, moppCastSwitch = -1,
                   longRaySwitch = -1;
  // Static storage, so building the dump does not take 16 KB of the calling thread's stack.
  char dump[16384];
};
PhysicsState physics;

// False means only that the text is full. A block outside guest memory is skipped with true, so
// the sections after it still get written.
bool AppendDump(char* text, uint32_t capacity, uint32_t* length, const char* label,
                uint32_t start, uint32_t bytes) {
  // The sum is taken in 64 bits because start + bytes could wrap in 32 and pass the test.
  if (start <= 0xFFFF || uint64_t{start} + bytes > kGuestPointerEnd) return true;
  // Each row reads 16 bytes, so `bytes` must be a multiple of 16 to stay inside the range just
  // checked: 208 gives 13 rows, 64 gives 4.
  for (uint32_t at = start; at < start + bytes; at += 16) {
    if (!hook_AppendTextLine(text, capacity, length, "[HAVOK-ENTITY-%s] %08X: %08X %08X %08X %08X\n",
                    label, at, guest_ReadU32(at), guest_ReadU32(at + 4), guest_ReadU32(at + 8),
                    guest_ReadU32(at + 12))) {
      return false;
    }
  }
  return true;
}

// The range is tested once for all the words. An unreadable record yields zeros, which in the
// printed line look the same as real zero words.
void CastWords(uint32_t record, uint32_t* words, uint32_t count) {
  const bool readable = record != 0 && guest_IsPointerRange(record, 4 * count);
  for (uint32_t i = 0; i < count; ++i) words[i] = readable ? guest_ReadU32(record + 4 * i) : 0;
}

}  // namespace

// Appends the whole line or nothing, so that a full buffer never ends in half a line. `length`
// moves only on success.
bool hook_AppendTextLine(char* text, uint32_t capacity, uint32_t* length, const char* format,
                         ...) {
  // This also keeps capacity - *length below from wrapping or becoming zero.
  if (*length >= capacity) return false;
  va_list arguments;
  va_start(arguments, format);
  const int n = std::vsnprintf(text + *length, capacity - *length, format, arguments);
  va_end(arguments);
  // vsnprintf returns the length it wanted, without the terminator. With 4 bytes left, a line of 3
  // characters fits and one of 4 is refused.
  if (n < 0 || static_cast<uint32_t>(n) >= capacity - *length) {
    // Part of the line may already be written; ending the text at the old length cuts it off
    // again.
    text[*length] = '\0';
    return false;
  }
  *length += static_cast<uint32_t>(n);
  return true;
}

uint32_t hook_HavokRemovalDumpText(char* text, uint32_t capacity, uint32_t entity,
                                   uint32_t stackPointer) {
  uint32_t length = 0;
  // With no capacity there is not even room for the terminator written next.
  if (capacity == 0) return 0;
  text[0] = '\0';
  // The dump starts 16 bytes before the entity. Below 0x10010 that step would leave the readable
  // area, or wrap for a tiny value, so the address is used as it is.
  const uint32_t objectStart = entity < 0x10010 ? entity : entity - 16;
  if (!AppendDump(text, capacity, &length, "OBJECT", objectStart, 208) ||
      !AppendDump(text, capacity, &length, "STACK", stackPointer, 64)) {
    return length;
  }
  const uint32_t total = physics.removals;
  const uint32_t shown = total < 64 ? total : 64;
  for (uint32_t i = 0; i < shown; ++i) {
    // Starts at the oldest record still held. After 70 removals, i = 0 gives (70 - 64) % 64 = 6,
    // because slots 0 to 5 already hold removals 64 to 69.
    const RemovalRecord& r = physics.ring[(total - shown + i) % 64];
    const uint32_t* a = r.arrays;
    if (!hook_AppendTextLine(text, capacity, &length,
                    "[HAVOK-ENTITY-HISTORY] s=%u e=%08X w=%08X sp=%08X t=%u vt=%08X refs=%08X "
                    "a=%08X,%08X,%08X;%08X,%08X,%08X;%08X,%08X,%08X bad=%X\n",
                    r.stage, r.entity, r.world, r.stackPointer, r.tick, r.classWord, r.references,
                    a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], r.invalid)) {
      break;
    }
  }
  return length;
}

// Records each removal, good or bad, and stops there for a good one. Nothing is returned, so the
// removal itself is not influenced.
void hook_HavokEntityRemovalWatch(uint32_t stage, uint32_t entity, uint32_t world, uint32_t esp) {
  RemovalRecord r{};
  r.stage = stage;
  r.entity = entity;
  r.world = world;
  r.stackPointer = esp;
  r.tick = guest_ReadU32(kTickWord);
  // The upper bound leaves 164 bytes, just enough for the nine array words that end at entity +
  // 128 + 36.
  if (hook_InRange(entity, 0x10000, 0x3FFFF5C)) {
    r.classWord = guest_ReadU32(entity);
    r.references = guest_ReadU32(entity + 4);
    for (uint32_t i = 0; i < 9; ++i) r.arrays[i] = guest_ReadU32(entity + 128 + 4 * i);
    for (uint32_t k = 0; k < 3; ++k) {
      if (!ArrayValid(r.arrays[3 * k], r.arrays[3 * k + 1], r.arrays[3 * k + 2])) {
        // If the first and third arrays fail, the result is 1 + 4 = 5.
        r.invalid |= 1u << k;
      }
    }
  } else {
    r.invalid = 8;
  }
  // Stored before the validity test, so the history shows the good removals that came before a bad
  // one, and the bad one appears last in its own dump.
  physics.ring[physics.removals++ % 64] = r;
  // After four reports, bad removals are still recorded but no longer logged.
  if (r.invalid == 0 || physics.removalReports >= 4) return;
  const uint32_t history = physics.removals < 64 ? physics.removals : 64;
  host_PreviewLog("HAVOK-ENTITY-REMOVAL", "invalid=%X stage=%u entity=%08X world=%08X history=%u",
                  r.invalid, stage, entity, world, history);
  // Only the first bad removal posts the full dump; the next three get the single log line.
  if (physics.removalReports++ != 0) return;
  hook_HavokRemovalDumpText(physics.dump, sizeof physics.dump, entity, esp);
  host_PreviewLogPostText(physics.dump);
}

// The caller walks as many entries as this returns, so the result must not depend on whether a
// line was printed.
uint32_t hook_HavokCallbackListTrace(uint32_t owner, uint32_t array, uint32_t count,
                                     uint32_t context, uint32_t esp) {
  const bool ownerValid = hook_InRange(owner, 0x10000, 0x3FFFF30);
  // Entries are 8 bytes wide. A count of zero needs no array, so its pointer is not tested.
  const bool arrayValid =
      count == 0 || (hook_InRange(array, 0x10000, 0x3FFFFF8) && (0x4000000 - array) / 8 >= count);
  // A separate limit: a large count can still fit inside guest memory and pass the array test.
  const bool countValid = count <= 4096;
  const bool valid = ownerValid && arrayValid && countValid;
  if (valid) {
    if (host_EnvSwitch("KESTRION_TRACE_HAVOK_CALLBACKS") == nullptr) return count;
    if (!hook_TakeSample(&physics.callbackLists, 64)) return count;
  } else if (!hook_FirstOrPowerOfTwo(++physics.invalidCallbackLists)) {
    // Always on: a list that stays corrupt must not write a line every frame.
    return 0;
  }
  std::fprintf(stderr,
               "[HAVOK-CALLBACK-LIST] owner=%08X vtable=%08X source=%08X array=%08X count=%u "
               "context=%08X stack=%08X valid=%u/%u/%u entries=",
               owner, ownerValid ? guest_ReadU32(owner) : 0,
               ownerValid ? guest_ReadU32(owner + 8) : 0, array, count, context, esp,
               ownerValid ? 1u : 0u, arrayValid ? 1u : 0u, countValid ? 1u : 0u);
  // Entries depend on the array test alone, so they are shown even when the owner is what failed.
  // Four at most keep the line short.
  if (arrayValid) {
    for (uint32_t i = 0; i < count && i < 4; ++i) {
      const uint32_t word0 = guest_ReadU32(array + 8 * i);
      // The first word of an entry may be garbage in a corrupt list, so it is checked before it is
      // followed.
      const uint32_t classWord =
          hook_InRange(word0, 0x10000, 0x3FFFFFC) ? guest_ReadU32(word0) : 0;
      std::fprintf(stderr, "%s%08X:%08X:%08X", i == 0 ? "" : ",", word0, classWord,
                   guest_ReadU32(array + 8 * i + 4));
    }
  }
  std::fputc('\n', stderr);
  std::fflush(stderr);
  return valid ? count : 0;
}

void hook_MoppVmHitTrace(uint32_t stage, uint32_t machine, uint32_t key, uint32_t allowed,
                         uint32_t child, uint32_t childType, uint32_t target, uint32_t cast,
                         uint32_t start) {
  if (!hook_SwitchPresent("KESTRION_TRACE_MOPP_VM_HITS", &physics.moppSwitch)) return;
  if (!hook_HasClassWord(cast, kMoppCastClass, 4)) return;
  // Arming comes before the line cap, so the other traces keep working after this one has printed
  // its 1024 lines. It does need this hook's own switch to be on.
  if (stage == 31 && target == kArmingTarget) physics.castArmed = 1;
  if (physics.moppHits >= 1024) return;
  const uint32_t report = physics.moppHits++;
  uint32_t c[4], s[4];
  CastWords(cast, c, 4);
  CastWords(start, s, 4);
  hook_Report(
      "[MOPP-VM-HIT] report=%u stage=%u machine=%08X key=%08X allowed=%u child=%08X "
      "child-type=%u target=%08X cast=%08X cast-data=(%08X,%08X,%08X,%08X) start=%08X "
      "start-data=(%08X,%08X,%08X,%08X)\n",
      report, stage, machine, key, allowed, child, childType, target, cast, c[0], c[1], c[2], c[3],
      start, s[0], s[1], s[2], s[3]);
}

void hook_HavokLinearCastTrace(uint32_t stage, uint32_t bodyA, uint32_t bodyB, uint32_t input,
                               uint32_t cast, uint32_t start, uint32_t target) {
  if (!hook_SwitchPresent("KESTRION_TRACE_HAVOK_LINEAR_CAST", &physics.linearSwitch)) return;
  // The class word is read only after the range test, which leaves 8 bytes at `cast`.
  if (physics.castArmed == 0 || !hook_InRange(cast, 0x10000, 0x3FFFFF8) ||
      guest_ReadU32(cast) != kLinearCastClass) {
    return;
  }
  if (physics.linearCasts < 256) {
    uint32_t c[4], s[4];
    CastWords(cast, c, 4);
    CastWords(start, s, 4);
    hook_Report(
        "[HAVOK-LINEAR-CAST] report=%u stage=%u body-a=%08X body-b=%08X input=%08X target=%08X "
        "cast=%08X cast-data=(%08X,%08X,%08X,%08X) start=%08X start-data=(%08X,%08X,%08X,%08X)\n",
        physics.linearCasts++, stage, bodyA, bodyB, input, target, cast, c[0], c[1], c[2], c[3],
        start, s[0], s[1], s[2], s[3]);
  }
  if (stage == 41) physics.castArmed = 0;
}

// The report number is repeated on all four rows so that they can be joined again when other
// output falls between them.
void hook_HavokBoxFeatureTrace(uint32_t result, uint32_t detector, uint32_t frame, uint32_t work,
                               uint32_t feature, uint32_t output) {
  if (physics.castArmed == 0) return;
  if (!hook_SwitchPresent("KESTRION_TRACE_HAVOK_BOX_FEATURE", &physics.boxSwitch)) return;
  if (physics.boxReports >= 128) return;
  const uint32_t report = physics.boxReports++;
  std::fprintf(stderr,
               "[HAVOK-BOX-FEATURE] report=%u result=%u detector=%08X stack=%08X work=%08X "
               "feature=%08X output=%08X selected=(%u,%u)\n",
               report, result, detector, frame, work, feature, output, hook_ReadGuestU16(frame + 136),
               hook_ReadGuestU16(frame + 138));
  std::fprintf(stderr, "[HAVOK-BOX-FEATURE-WORK] report=%u", report);
  for (uint32_t i = 0; i < 16; ++i) std::fprintf(stderr, " %08X", hook_ReadGuestWord(work + 4 * i));
  std::fprintf(stderr, "\n[HAVOK-BOX-FEATURE-DESC] report=%u", report);
  for (uint32_t i = 0; i < 8; ++i) std::fprintf(stderr, " %04X", hook_ReadGuestU16(feature + 2 * i));
  std::fprintf(stderr, "\n[HAVOK-BOX-FEATURE-OUT] report=%u", report);
  for (uint32_t i = 0; i < 12; ++i) std::fprintf(stderr, " %.9g", hook_GuestFloatOrZero(output + 4 * i));
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

// Shares the switch of the linear-cast trace but has its own cap. Nine significant digits are
// enough to restore each float exactly.
void hook_HavokIterativeTrace(uint32_t bodyA, uint32_t bodyB, uint32_t input, uint32_t collector,
                              uint32_t result, uint32_t closestTarget) {
  if (physics.castArmed == 0) return;
  if (!hook_SwitchPresent("KESTRION_TRACE_HAVOK_LINEAR_CAST", &physics.linearSwitch)) return;
  if (physics.iterativeReports >= 128) return;
  const uint32_t report = physics.iterativeReports++;
  std::fprintf(stderr,
               "[HAVOK-ITERATIVE] report=%u bodies=(%08X,%08X) input=%08X collector=%08X "
               "closest-target=%08X valid=%u distance=%.9g normal=(%.9g,%.9g,%.9g) "
               "point=(%.9g,%.9g,%.9g) path=(%.9g,%.9g,%.9g) tolerance=%.9g "
               "extra-penetration=%.9g start-tolerance=%.9g\n",
               report, bodyA, bodyB, input, collector, closestTarget, hook_ReadGuestByte(result + 8),
               hook_GuestFloatOrZero(result + 28), hook_GuestFloatOrZero(result + 16), hook_GuestFloatOrZero(result + 20),
               hook_GuestFloatOrZero(result + 24), hook_GuestFloatOrZero(result + 32), hook_GuestFloatOrZero(result + 36),
               hook_GuestFloatOrZero(result + 40), hook_GuestFloatOrZero(input + 16), hook_GuestFloatOrZero(input + 20),
               hook_GuestFloatOrZero(input + 24), hook_GuestFloatOrZero(input + 8), hook_GuestFloatOrZero(input + 32), hook_GuestFloatOrZero(input + 36));
  const uint32_t bodies[2] = {bodyA, bodyB};
  for (uint32_t side = 0; side < 2; ++side) {
    uint32_t body = bodies[side];
    // Follows parents for at most five bodies, depth 0 to 4, which also ends a chain that loops
    // back on itself.
    for (uint32_t depth = 0; depth <= 4; ++depth) {
      if (!hook_InRange(body, 0x10000, 0x3FFFFF0)) break;
      const uint32_t shape = guest_ReadU32(body);
      const uint32_t parent = guest_ReadU32(body + 12);
      // A shape that cannot be read prints as type 4294967295, which no single byte can equal.
      const uint32_t type =
          hook_InRange(shape, 0x10000, 0x3FFFFF8) ? hook_ReadGuestByte(shape + 4) : 0xFFFFFFFF;
      std::fprintf(stderr,
                   "[HAVOK-BODY-CHAIN] report=%u side=%c depth=%u body=%08X shape=%08X type=%u "
                   "key=%08X motion=%08X parent=%08X\n",
                   report, side == 0 ? 'A' : 'B', depth, body, shape, type,
                   guest_ReadU32(body + 4), guest_ReadU32(body + 8), parent);
      // A body that is its own parent is the root.
      if (parent == body) break;
      body = parent;
    }
  }
  const uint32_t shapeA = hook_ReadGuestWord(bodyA, 16), shapeB = hook_ReadGuestWord(bodyB, 16);
  const uint32_t motionA = hook_ReadGuestWord(bodyA + 8, 8);
  const uint32_t motionB = hook_ReadGuestWord(bodyB + 8, 8);
  // The line needs all four objects. The bounds leave 64 bytes per shape and 96 per motion, enough
  // for the last reads, which end at offsets 60 and 92. Shape types are not tested here; see the
  // chain rows for them.
  if (hook_InRange(shapeA, 0x10000, 0x3FFFFC0) && hook_InRange(shapeB, 0x10000, 0x3FFFFC0) &&
      hook_InRange(motionA, 0x10000, 0x3FFFFA0) && hook_InRange(motionB, 0x10000, 0x3FFFFA0)) {
    std::fprintf(stderr, "[HAVOK-CASE] report=%u shapes=(%08X,%08X) radius=(%.9g,%.9g) tri=", report,
                 shapeA, shapeB, hook_GuestFloatOrZero(shapeA + 12), hook_GuestFloatOrZero(shapeB + 12));
    for (uint32_t v = 0; v < 3; ++v) {
      const uint32_t at = shapeA + 16 + 16 * v;
      std::fprintf(stderr, "%s(%.9g,%.9g,%.9g)", v == 0 ? "" : ",", hook_GuestFloatOrZero(at), hook_GuestFloatOrZero(at + 4),
                   hook_GuestFloatOrZero(at + 8));
    }
    std::fprintf(stderr, " half=(%.9g,%.9g,%.9g)", hook_GuestFloatOrZero(shapeB + 16), hook_GuestFloatOrZero(shapeB + 20),
                 hook_GuestFloatOrZero(shapeB + 24));
    const uint32_t motions[2] = {motionA, motionB};
    for (uint32_t m = 0; m < 2; ++m) {
      std::fprintf(stderr, " t%c=", m == 0 ? 'a' : 'b');
      for (uint32_t row = 0; row < 4; ++row) {
        const uint32_t at = motions[m] + 32 + 16 * row;
        std::fprintf(stderr, "%s(%.9g,%.9g,%.9g)", row == 0 ? "" : ",", hook_GuestFloatOrZero(at),
                     hook_GuestFloatOrZero(at + 4), hook_GuestFloatOrZero(at + 8));
      }
    }
    std::fputc('\n', stderr);
  }
  std::fflush(stderr);
}

void hook_MoppLinearCastTrace(uint32_t stage, uint32_t phantom, uint32_t typeA, uint32_t typeB,
                              uint32_t collidable, uint32_t target, uint32_t input, uint32_t cast,
                              uint32_t start) {
  if (!hook_SwitchPresent("KESTRION_TRACE_MOPP_LINEAR_CAST", &physics.moppCastSwitch)) return;
  // One side of type 19 is enough. This trace does not look at castArmed.
  if ((typeA != 19 && typeB != 19) || physics.moppCasts >= 512) return;
  uint32_t c[6], s[6];
  CastWords(cast, c, 6);
  CastWords(start, s, 6);
  hook_Report(
      "[MOPP-LINEAR-CAST] report=%u stage=%u phantom=%08X types=(%u,%u) collidable=%08X "
      "target=%08X input=%08X cast=%08X cast-data=(%08X,%08X,%08X,%08X,%08X,%08X) start=%08X "
      "start-data=(%08X,%08X,%08X,%08X,%08X,%08X)\n",
      physics.moppCasts++, stage, phantom, typeA, typeB, collidable, target, input, cast, c[0],
      c[1], c[2], c[3], c[4], c[5], start, s[0], s[1], s[2], s[3], s[4], s[5]);
}

// `hiddenFlag` is a guest address: the line shows both it and the byte it points to. Register
// pairs are printed before/after.
void hook_MoppLongRayReturnTrace(uint32_t machine, uint32_t hiddenFlag, uint32_t frame,
                                 uint32_t stackWord, uint32_t ebxBefore, uint32_t esiBefore,
                                 uint32_t ediBefore, uint32_t ebxAfter, uint32_t esiAfter,
                                 uint32_t ediAfter) {
  if (!hook_SwitchPresent("KESTRION_TRACE_MOPP_LONG_RAY_RETURN", &physics.longRaySwitch)) return;
  if (physics.longRays >= 96) return;
  hook_Report(
      "[MOPP-LONG-RAY-RETURN] report=%u machine=%08X hit=%u hidden=%08X/%u frame=%08X "
      "stack=%08X ebx=%08X/%08X esi=%08X/%08X edi=%08X/%08X\n",
      physics.longRays++, machine, hook_ReadGuestByte(machine + 80), hiddenFlag, hook_ReadGuestByte(hiddenFlag), frame,
      stackWord, ebxBefore, ebxAfter, esiBefore, esiAfter, ediBefore, ediAfter);
}

void hook_HavokConstraintEsiTrace(uint32_t constraint, uint32_t target, uint32_t expectedEsi,
                                  uint32_t currentEsi) {
  // Equality is tested first so that intact calls do not use up the 16 samples.
  if (expectedEsi == currentEsi || !hook_TakeSample(&physics.constraintClobbers, 16)) return;
  const GuestContext& c = guest_Context;
  hook_Report(
      "[HAVOK-CONSTRAINT-ESI-CLOBBER] constraint=%08X target=%08X expected=%08X current=%08X "
      "eax=%08X ecx=%08X edx=%08X esp=%08X\n",
      constraint, target, expectedEsi, currentEsi, c.eax, c.ecx, c.edx, c.esp);
}

void hook_HavokNestedAbiTrace(uint32_t stage, uint32_t target, uint32_t expectedEsi,
                              uint32_t currentEsi, uint32_t slot, uint32_t expectedSlot,
                              uint32_t currentSlot, uint32_t expectedEsp, uint32_t currentEsp) {
  // One differing pair of the three is enough to report.
  if (expectedEsi == currentEsi && expectedSlot == currentSlot && expectedEsp == currentEsp) return;
  if (!hook_TakeSample(&physics.nestedClobbers, 32)) return;
  // Pairs are printed current/expected here, the reverse of the constraint report.
  hook_Report(
      "[HAVOK-NESTED-ABI-CLOBBER] stage=%u target=%08X esi=%08X/%08X slot=%08X value=%08X/%08X "
      "esp=%08X/%08X\n",
      stage, target, currentEsi, expectedEsi, slot, currentSlot, expectedSlot, currentEsp,
      expectedEsp);
}

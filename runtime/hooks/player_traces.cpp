// Traces of the player character, its weapons and loadout, its vehicle exits, the gate AI and the
// gate motion of the road the gate test drives, and the extraction flight and use actions. None
// writes guest memory; two feed the test automation (the player-AI record and the automatic walk).
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "runtime/hooks/test_drive.h"

namespace {

// Follows player, weapon, gate and extraction objects through guest memory and prints their state
// when it changes or when a sample is due. The hooks filter first and count last, since the
// budgets in the shared `traces` are small. Some calls prepare others: hook_HumanJumpTrace keeps
// the physics pointer of stage 0 for its later stages, and hook_WeaponRenderTrace grants lines to
// hook_WeaponItemTrace. The gate hooks compare positions with the vehicle in input_TestRouteState.
// hook_PlayerVehicleExitTrace writes that record's playerAi, and hook_HumanPhysicsTrace starts the
// automatic walk.
uint8_t GuestByte(uint32_t address) {
  return *guest_HostAddress(address);
}
// Widened to double because the printf formats take doubles. No range check is added here; callers
// test the object's window first or pass a fixed address.
double F(uint32_t address) {
  return static_cast<double>(hook_ReadGuestFloat(address));
}
// Reinterprets the bits, without converting the number: 0x3F800000 gives 1.0.
double BitsF(uint32_t bits) {
  float value;
  std::memcpy(&value, &bits, 4);
  return static_cast<double>(value);
}
// A float of an object when the object's window holds it, else 0.
double FieldF(bool valid, uint32_t address) {
  return valid ? F(address) : 0.0;
}
// With `valid` false the address is never read, so callers may pass an offset from a bad pointer.
// The 0 in the output can then mean either unreadable or really zero.
uint32_t Field(bool valid, uint32_t address) {
  return valid ? guest_ReadU32(address) : 0u;
}

constexpr uint32_t kSlots = 64;

// The object's address must stay the first word of a slot, because FindSlot reads its key from
// there.
struct AnimationSlot {
  uint32_t actor, value;
};
// Five words without padding, so two snapshots can be compared with memcmp.
struct HeadSlot {
  uint32_t record, heading, target, targetSecond, touched;
};

// A slot for the object: its own, else the first empty one, else null (all taken by others).
template <typename Slot>
Slot* FindSlot(Slot (&slots)[kSlots], uint32_t object, bool* fresh) {
  // `object` must not be zero, since a zero key marks an empty slot and would be taken for a
  // match.
  Slot* empty = nullptr;
  for (Slot& slot : slots) {
    const uint32_t key = *reinterpret_cast<const uint32_t*>(&slot);
    if (key == object) {
      *fresh = false;
      return &slot;
    }
    if (key == 0 && empty == nullptr) empty = &slot;
  }
  *fresh = true;
  // When the table is full this is null with *fresh true, so callers test the pointer before the
  // flag.
  return empty;
}

// Slots are never released: once 64 objects have been seen, further ones go untraced. Each
// `...Known` flag belongs to the tuple after it and makes the first sample count as a change even
// if its words are all zero.
struct PlayerTraceState {
  AnimationSlot animation[kSlots];
  uint32_t animationChanges;
  uint32_t fireAnimLines, firePlayLines, weaponUpdateLines;
  HeadSlot head[kSlots];
  uint32_t headLines;
  HookSwitchAnswer forcedWalk = -1, weaponItem = -1, loadout = -1, vehicleExit = -1,
                   extractionFlight = -1, extractionUse = -1, physicsContinuous = -1;
  uint32_t jumpLines, moveLines;
  uint32_t jumpPhysics;
  bool moveKnown;
  uint32_t moveTuple[4];
  uint32_t physicsSamples;
  uint32_t armPlayer;
  bool armSeenDisabled;
  uint32_t weaponReports;
  uint32_t renderBudget, followBudget;
  bool itemKnown;
  uint32_t itemTuple[3];
  bool renderableKnown;
  uint32_t renderableTuple[3];
  uint32_t lifetimeLines;
  bool lifetimeKnown;
  uint32_t lifetimeTuple[3];
  uint32_t gateAiLines;
  HookThrottle gateAiStage[3];
  uint32_t gateMotionLines;
  HookThrottle gateMotionStage[5];
  uint32_t flightCalls[6];
  uint32_t useCalls[5];
  uint32_t useLines;
  uint32_t culpritSamples;
};
PlayerTraceState traces;

// Finishes a line the caller has begun: it adds the newline and flushes.
void PrintRegisters() {
  const GuestContext& c = guest_Context;
  std::fprintf(stderr, " eax=%08X ebx=%08X ecx=%08X edx=%08X esi=%08X edi=%08X esp=%08X\n", c.eax,
               c.ebx, c.ecx, c.edx, c.esi, c.edi, c.esp);
  std::fflush(stderr);
}

// Also completes a caller's open line. It reads up to owner + 1980, so the caller must have
// checked that much.
void PrintItems(uint32_t owner) {
  hook_Report(" count=%d equipped=%08X items=%08X/%08X/%08X/%08X/%08X\n",
              static_cast<int32_t>(guest_ReadU32(owner + 1976)), guest_ReadU32(owner + 1952),
              guest_ReadU32(owner + 1956), guest_ReadU32(owner + 1960), guest_ReadU32(owner + 1964),
              guest_ReadU32(owner + 1968), guest_ReadU32(owner + 1972));
}

}  // namespace

void hook_HumanAnimPointerTrace(uint32_t stage, uint32_t actor) {
  if (!hook_Present("KESTRION_TRACE_HUMAN_ANIMATION_POINTER") ||
      !guest_IsPointerRange(actor, 0x1000)) {
    return;
  }
  PlayerTraceState& t = traces;
  const uint32_t value = guest_ReadU32(actor + 1948);
  bool fresh = false;
  AnimationSlot* slot = FindSlot(t.animation, actor, &fresh);
  if (slot == nullptr) return;
  // The first sighting only sets the baseline; there is no old value to print yet.
  if (fresh) {
    *slot = {actor, value};
    return;
  }
  if (slot->value == value) return;
  // Only the print is capped. The slot is updated afterwards in any case, so `old` is the value of
  // the last call for this actor.
  if (hook_TakeSample(&t.animationChanges, 128)) {
    std::fprintf(stderr,
                 "[HUMAN-ANIM-POINTER] stage=%u actor=%08X old=%08X value=%08X current=%08X", stage,
                 actor, slot->value, value, guest_Context.currentFunction);
    PrintRegisters();
  }
  slot->value = value;
}

void hook_PlayerFireAnimTrace(uint32_t human, uint32_t animation, float pitch, uint32_t shootState,
                              uint32_t shootAnimation) {
  // The sample is taken last, so calls without a shot or without the switch do not spend any of
  // the 256 lines.
  if (shootState == 0 || !hook_Present("KESTRION_TRACE_PLAYER_FIRE_ANIM") ||
      !hook_TakeSample(&traces.fireAnimLines, 256)) {
    return;
  }
  hook_Report(
      "[PLAYER-FIRE-ANIM] human=%08X anim=%08X pitch=%.9g shoot-state=%u shoot-anim=%u "
      "finite=%u\n",
      human, animation, static_cast<double>(pitch), shootState, shootAnimation,
      std::isfinite(pitch) ? 1u : 0u);
}

void hook_PlayerFirePlayTrace(uint32_t stage, uint32_t human, uint32_t animation, uint32_t handle,
                              uint32_t params, uint32_t shootState, uint32_t shootAnimation,
                              uint32_t result) {
  // Uses the same switch as the animation trace but counts its own lines. The window of 23 bytes
  // ends exactly at the last flag, params + 22.
  if (shootState == 0 || !hook_Present("KESTRION_TRACE_PLAYER_FIRE_ANIM") ||
      !hook_HasClassWord(human, kPlayerClassWord, 4) || !guest_IsPointerRange(params, 23) ||
      !hook_TakeSample(&traces.firePlayLines, 256)) {
    return;
  }
  hook_Report(
      "[PLAYER-FIRE-PLAY] stage=%u human=%08X anim=%08X handle=%08X params=%08X "
      "flags=%u/%u/%u/%u shoot-state=%u shoot-anim=%u result=%u\n",
      stage, human, animation, handle, params, GuestByte(params + 19), GuestByte(params + 20),
      GuestByte(params + 21), GuestByte(params + 22), shootState, shootAnimation,
      result != 0 ? 1u : 0u);
}

void hook_PlayerWeaponUpdateTrace(uint32_t stage, uint32_t human, uint32_t weapon, uint32_t value0,
                                  uint32_t value1) {
  // 1740 bytes cover the two shoot words, the last of which starts at human + 1736.
  if (!hook_Present("KESTRION_TRACE_PLAYER_FIRE_ANIM") ||
      !hook_HasClassWord(human, kPlayerClassWord, 1740) ||
      !hook_TakeSample(&traces.weaponUpdateLines, 512)) {
    return;
  }
  hook_Report(
      "[PLAYER-WEAPON-UPDATE] stage=%u human=%08X weapon=%08X values=%08X/%08X "
      "shoot-state=%u shoot-anim=%u\n",
      stage, human, weapon, value0, value1, guest_ReadU32(human + 1732),
      guest_ReadU32(human + 1736));
}

// Prints a record on first sight and again when heading, target or the touched byte changes. The
// other printed values, such as dt, the limits and the hold byte, do not trigger a line by
// themselves.
void hook_HumanHeadTrace(uint32_t stage, uint32_t record, uint32_t dtBits) {
  PlayerTraceState& t = traces;
  if (stage != 1 || !hook_Present("KESTRION_TRACE_HUMAN_HEAD") ||
      !guest_IsPointerRange(record, 0x3000) || t.headLines >= 4096) {
    return;
  }
  const HeadSlot now{record, guest_ReadU32(record + 10552), guest_ReadU32(record + 10504),
                     guest_ReadU32(record + 10512), GuestByte(record + 10625)};
  bool fresh = false;
  HeadSlot* slot = FindSlot(t.head, record, &fresh);
  if (slot == nullptr) return;
  // Leaving before the store and the count keeps an unchanged head from using the 4096 lines.
  if (!fresh && std::memcmp(slot, &now, sizeof now) == 0) return;
  *slot = now;
  ++t.headLines;
  hook_Report(
      "[HUMAN-HEAD] anim=%08X dt=%g heading=%g target=%g,%g limits=%g/%g touched=%u "
      "hold=%u stamp=%08X/%08X rate=%g timeout=%g\n",
      record, BitsF(dtBits), BitsF(now.heading), BitsF(now.target), BitsF(now.targetSecond),
      F(record + 10532), F(record + 10536), now.touched, GuestByte(record + 10626),
      guest_ReadU32(record + 10516), guest_ReadU32(record + 10520), F(0x30D8C8), F(0x30D8CC));
}

// Stage 0 delivers the physics object and prints nothing; later stages print it from memory,
// whatever `physics` they pass.
void hook_HumanJumpTrace(uint32_t stage, uint32_t actor, uint32_t physics, uint32_t result) {
  PlayerTraceState& t = traces;
  if (!hook_SwitchPresent("KESTRION_TRACE_FORCED_WALK", &t.forcedWalk) ||
      !hook_HasClassWord(actor, kPlayerClassWord, 0x1000) || t.jumpLines >= 64) {
    return;
  }
  // If stage 0 brings an unreadable pointer, the earlier one is kept and the call prints like any
  // other stage.
  if (stage == 0 && guest_IsPointerRange(physics, 0xB0)) {
    t.jumpPhysics = physics;
    return;
  }
  ++t.jumpLines;
  const uint32_t p = t.jumpPhysics;
  // Nonzero means that a stage 0 call has stored a pointer which passed the range test then; it is
  // not tested again.
  const bool valid = p != 0;
  hook_Report(
      "[HUMAN-JUMP] stage=%u actor=%08X physics=%08X result=%u offground=%u selected=%u "
      "run_enabled=%u runxy=(%.7g,%.7g) current=%08X\n",
      stage, actor, p, result, guest_ReadU32(actor + 1740), Field(valid, p + 12),
      valid ? GuestByte(p + 101) : 0u, FieldF(valid, p + 48), FieldF(valid, p + 52),
      guest_Context.currentFunction);
}

void hook_HumanMoveStateTrace(uint32_t physics, float stickMagnitude) {
  PlayerTraceState& t = traces;
  if (!hook_SwitchPresent("KESTRION_TRACE_FORCED_WALK", &t.forcedWalk) ||
      !guest_IsPointerRange(physics, 0xB0) || GuestByte(physics + 164) == 0) {
    return;
  }
  const uint32_t selected = guest_ReadU32(physics + 12);
  // The run byte is reduced to 0 or 1, so a change between two nonzero values is not reported as a
  // new state.
  const uint32_t tuple[4] = {physics, selected, guest_ReadU32(physics + 8),
                             GuestByte(physics + 101) != 0 ? 1u : 0u};
  // A nearly full stick without state 2 is reported on each call, not just on change: 0.97 with
  // selected = 1 prints until the budget ends. Otherwise only a changed tuple is due.
  const bool due = (stickMagnitude >= 0.95f && selected != 2) || !t.moveKnown ||
                   std::memcmp(tuple, t.moveTuple, sizeof tuple) != 0;
  if (!due) return;
  t.moveKnown = true;
  // Stored even when the budget is spent, so the comparison stays current.
  std::memcpy(t.moveTuple, tuple, sizeof tuple);
  if (!hook_TakeSample(&t.moveLines, 256)) return;
  hook_Report(
      "[HUMAN-MOVE-STATE] physics=%08X stick=%.7g selected=%u run_enabled=%u mode=%u "
      "walk=%.7g run=%.7g current=%08X\n",
      physics, static_cast<double>(stickMagnitude), selected, tuple[3], tuple[2], F(physics + 68),
      F(physics + 72), guest_Context.currentFunction);
}

// Samples the player at most every 250 ms, inside the capture window or without end under the
// continuous switch. It also watches for the player standing up, so the automatic walk is armed
// from here only while sampling runs.
void hook_HumanPhysicsTrace(uint64_t nowMs) {
  PlayerTraceState& t = traces;
  HookTraceWindow& window = hook_CaptureSchedule.humanPhysics;
  // startMs serves twice: as the start of the window and, after each sample, as the time of the
  // next one.
  if (nowMs < window.startMs) return;
  const bool continuous =
      hook_SwitchPresent("KESTRION_TRACE_HUMAN_PHYSICS_CONTINUOUS", &t.physicsContinuous);
  // An end of 0 means no window, so an expired one is closed for good.
  if (window.endMs != 0 && nowMs >= window.endMs) window.endMs = 0;
  if (!continuous && window.endMs == 0) return;
  const uint32_t player = input_TestRouteState.player;
  if (!guest_IsPointerRange(player, 0x800)) return;

  // A new player object must be seen disabled itself; what the old one did no longer counts.
  if (player != t.armPlayer) {
    t.armPlayer = player;
    t.armSeenDisabled = false;
  }
  // Read as a signed byte: 0xFF is -1 and does not count as disabled.
  const int32_t disable = static_cast<int8_t>(GuestByte(player + 1729));
  const uint8_t active = GuestByte(player + 805);
  if (disable > 0) t.armSeenDisabled = true;
  // Needs a disabled sample first and an active one at the same time or later. Clearing the flag
  // makes each such recovery arm the walk once.
  if (t.armSeenDisabled && active != 0) {
    input_TestArmAutoMoveAfterStandUp();
    t.armSeenDisabled = false;
  }

  const uint32_t sample = ++t.physicsSamples;
  const uint32_t overlap = guest_ReadU32(player + 920);
  const uint32_t proxy = guest_ReadU32(player + 924);
  const bool overlapValid = guest_IsPointerRange(overlap, 200);
  const uint32_t array = overlapValid ? guest_ReadU32(overlap + 192) : 0;
  // The all-ones count marks an unreadable overlap object and also fails the limit of 8 below, so
  // the list is not walked.
  const uint32_t count = overlapValid ? guest_ReadU32(overlap + 196) : 0xFFFFFFFFu;
  const uint32_t manifold =
      guest_IsPointerRange(proxy, 108) ? guest_ReadU32(proxy + 104) : 0xFFFFFFFFu;
  const uint32_t p = player;
  hook_Report(
      "[HUMAN-PHYSICS] sample=%u actor=%08X disable=%d stored=(%.7g,%.7g,%.7g) active=%u "
      "moved=%u ray-use=%u ray-y=%.7g ray-t=%.7g dt=(%.7g,%.7g,%.7g) position=(%.7g,%.7g,%.7g) "
      "velocity=(%.7g,%.7g,%.7g) collision-v=(%.7g,%.7g,%.7g) offset=(%.7g,%.7g,%.7g) "
      "phantom=%08X overlaps=%u proxy=%08X manifold=%u\n",
      sample, p, disable, F(p + 224), F(p + 228), F(p + 232), active, GuestByte(p + 904),
      GuestByte(p + 807), F(p + 808), F(p + 812), F(p + 820), F(p + 824), F(p + 828), F(p + 856),
      F(p + 860), F(p + 864), F(p + 868), F(p + 872), F(p + 876), F(p + 880), F(p + 884),
      F(p + 888), F(p + 892), F(p + 896), F(p + 900), overlap, count, proxy, manifold);
  // The list must hold at most eight pointers and end inside guest memory. The product is 64-bit
  // so that the sum cannot wrap.
  if (active != 0 && count <= 8 && array >= 0x10000 &&
      uint64_t{array} + 4ull * count <= 0x4000000) {
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t collidable = guest_ReadU32(array + 4 * i);
      // 36 bytes reach the last field read, the owner at offset 32. Each pointer from the list is
      // tested on its own because one stale entry must not stop the others.
      const bool valid = guest_IsPointerRange(collidable, 36);
      const uint32_t shape = Field(valid, collidable);
      const uint32_t motion = Field(valid, collidable + 8);
      const uint32_t owner = Field(valid, collidable + 32);
      const bool motionValid = guest_IsPointerRange(motion, 92);
      hook_Report(
          "[HUMAN-OVERLAP] sample=%u index=%u collidable=%08X shape=%08X "
          "shape-vtable=%08X motion=%08X motion-pos=(%.7g,%.7g,%.7g) unique=%08X type=%u "
          "filter=%08X owner=%08X owner-vtable=%08X\n",
          sample, i, collidable, shape, hook_ReadGuestWord(shape), motion,
          FieldF(motionValid, motion + 80), FieldF(motionValid, motion + 84),
          FieldF(motionValid, motion + 88), Field(valid, collidable + 20),
          Field(valid, collidable + 24), Field(valid, collidable + 28), owner,
          hook_ReadGuestWord(owner));
    }
  }
  // Set only after a full sample, so while no player is readable the next call tries again at
  // once.
  window.startMs = nowMs + 250;
}

// Prints changes of the equipped item and then a limited number of the calls that follow. Two
// allowances decide this: followBudget after a change, renderBudget after hook_WeaponRenderTrace.
// weaponReports stops everything at 2048 lines.
void hook_WeaponItemTrace(uint32_t stage, uint32_t owner, uint32_t item, uint32_t dock,
                          uint32_t renderable, uint32_t matrix) {
  PlayerTraceState& t = traces;
  if (!hook_SwitchPresent("KESTRION_TRACE_WEAPON_ITEM", &t.weaponItem) ||
      !guest_IsPointerRange(owner, 0x7CC) || t.weaponReports >= 2048) {
    return;
  }
  const uint32_t equipped = guest_ReadU32(owner + 1952);
  const uint32_t count = guest_ReadU32(owner + 1976);
  const bool renderableValid = guest_IsPointerRange(renderable, 32);
  const uint32_t active = renderableValid ? (guest_ReadU32(renderable + 20) & 1u) : 0u;
  const uint32_t model = Field(renderableValid, renderable + 28);
  const uint32_t renderMatrix = Field(renderableValid, renderable + 24);
  if (stage == 0) {
    const uint32_t tuple[3] = {owner, equipped, count};
    // Stage 0 prints only when owner, equipped item or count differs from its last line.
    if (t.itemKnown && std::memcmp(tuple, t.itemTuple, sizeof tuple) == 0) return;
    t.itemKnown = true;
    std::memcpy(t.itemTuple, tuple, sizeof tuple);
    // A change lets the next 32 later-stage calls for the equipped item through.
    t.followBudget = 32;
  } else {
    // Items that are not equipped are shown only while the render allowance lasts.
    if (item != equipped && t.renderBudget == 0) return;
    if (stage == 2) {
      const uint32_t tuple[3] = {active, model, renderMatrix};
      if (!t.renderableKnown || std::memcmp(tuple, t.renderableTuple, sizeof tuple) != 0) {
        t.renderableKnown = true;
        std::memcpy(t.renderableTuple, tuple, sizeof tuple);
        // Raises the allowance but never lowers it: 5 becomes 16, 20 stays 20.
        if (t.followBudget < 16) t.followBudget = 16;
      }
    }
    // The render allowance is spent first, so the one from an item change is still whole
    // afterwards.
    if (t.renderBudget != 0) {
      --t.renderBudget;
    } else if (t.followBudget != 0) {
      --t.followBudget;
    } else {
      return;
    }
  }
  const uint32_t report = ++t.weaponReports;
  const bool itemValid = guest_IsPointerRange(item, kActorExtent);
  const bool matrixValid = guest_IsPointerRange(matrix, 64);
  hook_Report(
      "[WEAPON-ITEM] report=%u stage=%u owner=%08X count=%d equipped=%08X item=%08X "
      "item-vtable=%08X dock=%08X renderable=%08X active=%u model=%08X "
      "render-matrix=%08X matrix=%08X matrix-pos=(%.7g,%.7g,%.7g) "
      "stored-pos=(%.7g,%.7g,%.7g)\n",
      report, stage, owner, static_cast<int32_t>(count), equipped, item, Field(itemValid, item),
      dock, renderable, active, model, renderMatrix, matrix, FieldF(matrixValid, matrix + 48),
      FieldF(matrixValid, matrix + 52), FieldF(matrixValid, matrix + 56),
      FieldF(itemValid, item + kActorX), FieldF(itemValid, item + kActorY),
      FieldF(itemValid, item + kActorZ));
}

void hook_WeaponRenderTrace(uint32_t stage, uint32_t owner, uint32_t requestedFlag) {
  PlayerTraceState& t = traces;
  if (!hook_SwitchPresent("KESTRION_TRACE_WEAPON_ITEM", &t.weaponItem) ||
      !guest_IsPointerRange(owner, 0x814)) {
    return;
  }
  // Set again to 128 on each call, not added up. hook_WeaponItemTrace spends it, for items of any
  // kind.
  t.renderBudget = 128;
  std::fprintf(stderr, "[WEAPON-RENDER] stage=%u owner=%08X requested=%u enabled=%u", stage, owner,
               requestedFlag != 0 ? 1u : 0u, GuestByte(owner + 2064));
  PrintItems(owner);
}

void hook_PlayerLoadoutTrace(uint32_t stage, uint32_t owner, uint32_t templateValue,
                             uint32_t value) {
  if (!hook_SwitchPresent("KESTRION_TRACE_PLAYER_LOADOUT", &traces.loadout) ||
      !guest_IsPointerRange(owner, 0x814)) {
    return;
  }
  // The line stays open here; PrintItems adds the inventory and the newline.
  std::fprintf(stderr, "[PLAYER-LOADOUT] stage=%u owner=%08X template=%08X value=%08X", stage,
               owner, templateValue, value);
  PrintItems(owner);
}

void hook_PlayerUpdateLifetimeTrace(uint32_t stage, uint32_t owner) {
  PlayerTraceState& t = traces;
  if (!hook_Present("KESTRION_TRACE_PLAYER_UPDATE_LIFETIME") ||
      !guest_IsPointerRange(owner, 0x1000)) {
    return;
  }
  const uint32_t actor = guest_ReadU32(owner + kPlayerAiHuman);
  const uint32_t tuple[3] = {owner, guest_ReadU32(owner), actor};
  // The stage is not compared, so the same owner and actor at another stage stay silent. Only the
  // last tuple is kept, so two owners that alternate print on every call until the cap.
  const bool changed = !t.lifetimeKnown || std::memcmp(tuple, t.lifetimeTuple, sizeof tuple) != 0;
  t.lifetimeKnown = true;
  std::memcpy(t.lifetimeTuple, tuple, sizeof tuple);
  // The tuple is already stored at this point, so past the cap it still follows the current owner.
  if (!changed || t.lifetimeLines >= 512) return;
  const uint32_t report = t.lifetimeLines++;
  std::fprintf(stderr,
               "[PLAYER-UPDATE-LIFETIME] report=%u stage=%u owner=%08X vtable=%08X actor=%08X "
               "actor-vtable=%08X current=%08X",
               report, stage, owner, tuple[1], actor,
               guest_IsPointerRange(actor, 0x1000) ? guest_ReadU32(actor) : 0u,
               guest_Context.currentFunction);
  PrintRegisters();
}

void hook_PlayerVehicleExitTrace(uint32_t finishedFlag, uint32_t playerAiRecord) {
  const uint32_t ai = playerAiRecord;
  if (!hook_SwitchPresent("KESTRION_TRACE_PLAYER_VEHICLE_EXIT", &traces.vehicleExit) ||
      !guest_IsPointerRange(ai, 0xD00)) {
    return;
  }
  // Handed to the test route before anything is printed. hook_PlayerVehicleFind starts from this
  // record, and it is set here only while the switch is on.
  input_TestRouteState.playerAi = ai;
  const uint32_t human = guest_ReadU32(ai + kPlayerAiHuman);
  // The seat hangs off the human and the rider state off the seat. Neither pointer is range-tested
  // here, so both reads go through hook_ReadGuestWord.
  const uint32_t seat = hook_ReadGuestWord(human + kHumanRiderSeat);
  const uint32_t riderState = hook_ReadGuestWord(seat + kSeatRiderState);
  hook_Report(
      "[PLAYER-VEHICLE-EXIT] %s ai=%08X state=%08X expected-exit=%08X in-progress=%u "
      "human=%08X seat=%08X rider-state=%u exit-vehicle=%08X driver=%u crawling=%u\n",
      finishedFlag != 0 ? "finished" : "started", ai, guest_ReadU32(ai + 24), ai + 3284,
      GuestByte(ai + 1373), human, seat, riderState, guest_ReadU32(ai + 3296), GuestByte(ai + 3312),
      GuestByte(ai + 3313));
}

// Limits the output to gates near the test vehicle. Without a readable vehicle nothing is printed,
// whereas hook_GateMotionTrace then prints without a distance test.
void hook_GateAiTrace(uint32_t stage, uint32_t ai, uint32_t gate, uint32_t stimulus, uint32_t actor,
                      float value, float a) {
  PlayerTraceState& t = traces;
  if (!hook_Present("KESTRION_TRACE_GATE_AI") || t.gateAiLines >= 2048) return;
  const uint32_t vehicle = input_TestRouteState.vehicle;
  if (!guest_IsPointerRange(vehicle, 0x1000)) return;
  const bool gateValid = guest_IsPointerRange(gate, 0x1000);
  if (gateValid) {
    if (const char* maxX = hook_NonEmptySwitch("KESTRION_TRACE_GATE_AI_MAX_X")) {
      // An optional bound on the gate's X. Text that is not a number is parsed as 0.
      if (hook_ReadGuestFloat(gate + kActorX) > std::strtof(maxX, nullptr)) return;
    }
    const float dx = hook_ReadGuestFloat(gate + kActorX) - hook_ReadGuestFloat(vehicle + kActorX);
    const float dz = hook_ReadGuestFloat(gate + kActorZ) - hook_ReadGuestFloat(vehicle + kActorZ);
    // Compares squares to avoid a root: the radius is 100 units on the ground plane, height
    // ignored. An offset of 60 and 80 gives exactly 10000 and still passes.
    if (dx * dx + dz * dz > 10000.0f) return;
  }
  // Zero means that the call names no actor; a call about another actor is dropped.
  if (actor != 0 && actor != vehicle) return;
  if (!guest_IsPointerRange(ai, 1429)) return;
  // The test on the stage also guards the array of three. Stages above 2 are not throttled. The
  // throttle comes after the filters so that a distant gate does not take the turn of a near one.
  if (stage <= 2 && !hook_ThrottleDue(&t.gateAiStage[stage], hook_NowMs(), 500)) return;
  ++t.gateAiLines;
  hook_Report(
      "[GATE-AI] stage=%u ai=%08X gate=%08X gate-pos=(%.7g,%.7g) stim=%08X actor=%08X "
      "live-vehicle=%08X value=(%.7g,%.7g) delay=(%.7g,%.7g) timer=(%.7g,%.7g) "
      "radius=%.7g vehicles-only=%u\n",
      stage, ai, gate, FieldF(gateValid, gate + kActorX), FieldF(gateValid, gate + kActorZ),
      stimulus, actor, vehicle, static_cast<double>(value), static_cast<double>(a), F(ai + 1408),
      F(ai + 1412), F(ai + 1416), F(ai + 1420), F(ai + 1424), GuestByte(ai + 1428));
}

void hook_GateMotionTrace(uint32_t stage, uint32_t gate, uint32_t leaf, uint32_t prop,
                          uint32_t physics, float value0, float value1, float value2) {
  PlayerTraceState& t = traces;
  // Stage and leaf are bounded here because both are used as indexes below, the leaf into guest
  // tables with eight entries.
  if (!hook_Present("KESTRION_TRACE_GATE_MOTION") || stage >= 5 ||
      !guest_IsPointerRange(gate, 0x1000) || leaf >= 8 || t.gateMotionLines >= 512) {
    return;
  }
  const uint32_t vehicle = input_TestRouteState.vehicle;
  if (guest_IsPointerRange(vehicle, 0x1000)) {
    const float dx = hook_ReadGuestFloat(gate + kActorX) - hook_ReadGuestFloat(vehicle + kActorX);
    const float dz = hook_ReadGuestFloat(gate + kActorZ) - hook_ReadGuestFloat(vehicle + kActorZ);
    if (dx * dx + dz * dz > 10000.0f) return;
  }
  if (!hook_ThrottleDue(&t.gateMotionStage[stage], hook_NowMs(), 250)) return;
  ++t.gateMotionLines;
  const bool propValid = guest_IsPointerRange(prop, 0x1000);
  const bool physicsValid = guest_IsPointerRange(physics, 0x1000);
  // Each leaf has three floats: leaf 2 starts at gate + 1928. Leaf 7 ends at gate + 2000, where
  // the locked bytes begin.
  const uint32_t target = gate + 1904 + 12 * leaf;
  hook_Report(
      "[GATE-MOTION] stage=%u gate=%08X state=%u railed=%u index=%u guid=%08X locked=%u "
      "prop=%08X physics=%08X rigid=%08X current=(%.7g,%.7g,%.7g) target=(%.7g,%.7g,%.7g) "
      "open-dir=(%.7g,%.7g,%.7g) value=(%.7g,%.7g,%.7g)\n",
      stage, gate, GuestByte(gate + 1760), GuestByte(gate + 2008), leaf,
      guest_ReadU32(gate + 1776 + 4 * leaf), GuestByte(gate + 2000 + leaf), prop, physics,
      Field(physicsValid, physics + 28), FieldF(propValid, prop + 224),
      FieldF(propValid, prop + 228), FieldF(propValid, prop + 232), F(target), F(target + 4),
      F(target + 8), FieldF(propValid, prop + 1376), FieldF(propValid, prop + 1380),
      FieldF(propValid, prop + 1384), static_cast<double>(value0), static_cast<double>(value1),
      static_cast<double>(value2));
}

// Stages 0 to 4 pass a position vector in `state`; stage 5 passes the flight state object, which
// is followed to its AI and actor.
void hook_ExtractionFlightTrace(uint32_t stage, uint32_t state, uint32_t value) {
  PlayerTraceState& t = traces;
  if (!hook_SwitchPresent("KESTRION_TRACE_EXTRACTION_FLIGHT", &t.extractionFlight) || stage > 5 ||
      !guest_IsPointerRange(state, 0x100)) {
    return;
  }
  const uint32_t call = t.flightCalls[stage];
  // Holding at the maximum keeps the limits below from opening again after a wrap.
  if (call != UINT32_MAX) ++t.flightCalls[stage];
  if (stage <= 4) {
    if (call >= 64) return;
    hook_Report(
        "[EXTRACTION-SPAWN] stage=%u vector=%08X pos=(%.8g,%.8g,%.8g) value=%08X "
        "collision-y=%.8g\n",
        stage, state, F(state), F(state + 4), F(state + 8), value, F(0x378EE4));
    return;
  }
  // One call in eight up to 2048 gives at most 256 flight lines. The call was counted above, so
  // calls whose pointers then prove unreadable use up their turn too.
  if (call >= 2048 || call % 8 != 0) return;
  const uint32_t ai = guest_ReadU32(state + 8);
  if (!guest_IsPointerRange(ai, 0x600)) return;
  const uint32_t actor = guest_ReadU32(ai + 16);
  if (!guest_IsPointerRange(actor, 0x100)) return;
  hook_Report(
      "[EXTRACTION-FLIGHT] state=%08X phase=%u ai=%08X actor=%08X pos=(%.8g,%.8g,%.8g) "
      "hp=%.8g target=(%.8g,%.8g,%.8g) collective=%.8g prior-lift=%.8g "
      "avoid=(%.8g,%.8g,%.8g) avoid-active=%u dt=%.8g\n",
      state, guest_ReadU32(state + 24), ai, actor, F(actor + kActorX), F(actor + kActorY),
      F(actor + kActorZ), F(actor + 152), F(state + 12), F(state + 16), F(state + 20), F(ai + 1444),
      F(ai + 1448), F(ai + 1452), F(ai + 1456), F(ai + 1460), GuestByte(ai + 1468), F(0x413FA0));
}

void hook_ExtractionUseTrace(uint32_t stage, uint32_t actor, uint32_t user, uint32_t actionData,
                             uint32_t actionCount) {
  PlayerTraceState& t = traces;
  // The window of 0x1CEE bytes ends just behind the byte at actor + 7405 that is read below.
  if (!hook_SwitchPresent("KESTRION_TRACE_EXTRACTION_USE", &t.extractionUse) || stage > 4 ||
      t.useLines >= 4096 || !guest_IsPointerRange(actor, 0x1CEE) ||
      !guest_IsPointerRange(user, 0x800) || !guest_IsPointerRange(actionData, 0x70)) {
    return;
  }
  const uint32_t call = t.useCalls[stage];
  if (call >= 8192) return;
  ++t.useCalls[stage];
  // Calls 0 to 7 all go on, then 8, 16, 24 and so on, until 8192 calls of that stage.
  if (call >= 8 && call % 8 != 0) return;
  // Wanted are actors of one class with the byte at 7405 set, or any actor that offers action 11.
  bool wanted = guest_ReadU32(actor) == 0x2E21A8 && GuestByte(actor + 7405) != 0;
  if (!wanted && actionCount <= 4 && guest_IsPointerRange(actionData, uint64_t{28} * actionCount)) {
    for (uint32_t i = 0; i < actionCount && !wanted; ++i) {
      // Action records are 28 bytes apart and the number sits in the low seven bits: a word of
      // 0x8B gives 11. The count was limited to 4 and the range tested before this loop.
      wanted = (guest_ReadU32(actionData + 28 * i + 20) & 0x7F) == 11;
    }
  }
  if (!wanted) return;
  ++t.useLines;
  // From stage 2 on, radius, action and flags are read from the data. Before that they print as
  // zeros, and only the position is taken from it.
  const bool late = stage >= 2;
  hook_Report(
      "[EXTRACTION-USE] stage=%u actor=%08X user=%08X count=%u actor-pos=(%.7g,%.7g,%.7g) "
      "user-pos=(%.7g,%.7g,%.7g) data=%08X matrix/action-pos=(%.7g,%.7g,%.7g) "
      "radius=%.7g action=%u flags=%02X carry=%08X\n",
      stage, actor, user, actionCount, F(actor + kActorX), F(actor + kActorY), F(actor + kActorZ),
      F(user + kActorX), F(user + kActorY), F(user + kActorZ), actionData, F(actionData),
      F(actionData + 4), F(actionData + 8), late ? F(actionData + 12) : 0.0,
      late ? (guest_ReadU32(actionData + 20) & 0x7F) : 0u, late ? GuestByte(actionData + 24) : 0u,
      guest_ReadU32(user + 1948));
}

void hook_FindCulpritTrace(uint32_t victim, uint32_t damageType, uint32_t suspectMask,
                           uint32_t culprit, uint32_t bestScoreBits) {
  PlayerTraceState& t = traces;
  if (!hook_Present("KESTRION_TRACE_VEHICLE_REWARD") || t.culpritSamples >= 2048) return;
  const uint32_t sample = ++t.culpritSamples;
  // The position needs a larger window than the class word, so a victim near the end of guest
  // memory can show its class with a position of zeros.
  const bool positioned = guest_IsPointerRange(victim, 0xF0);
  hook_Report(
      "[FIND-CULPRIT] sample=%u victim=%08X vtable=%08X pos=(%.7g,%.7g,%.7g) "
      "damage-type=%u suspect-mask=%08X culprit=%08X culprit-vtable=%08X best=%.9g\n",
      sample, victim, guest_IsPointerRange(victim, 16) ? guest_ReadU32(victim) : 0u,
      FieldF(positioned, victim + kActorX), FieldF(positioned, victim + kActorY),
      FieldF(positioned, victim + kActorZ), damageType, suspectMask, culprit,
      guest_IsPointerRange(culprit, 16) ? guest_ReadU32(culprit) : 0u, BitsF(bestScoreBits));
}

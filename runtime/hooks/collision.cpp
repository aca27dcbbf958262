// Collision agents, their dispatcher and its watches; the broadphase and pair-list checks; the
// bullet traces and the animation phase gate. The dispatch reject and the gate are always on; the
// rest runs under its switch and only reports, except the first dispatcher report, which puts the
// expected dispatcher back and arms a hardware write watch on the field.
#include <cstdio>
#include <cstring>

#include "runtime/hooks/hooks_internal.h"
#include "runtime/hooks/watch_kit.h"

namespace {

constexpr uint32_t kAgentClassWord = 0x2F30F4;
// The extent takes in the dispatcher word at +32, so it can be read once the class check has
// passed.
constexpr uint32_t kAgentExtent = 0x30;     // agents in 0x10000..0x3FFFFD0
constexpr uint32_t kDispatcherOffset = 32;
constexpr uint32_t kSlotCapacity = 4096;
constexpr uint32_t kManagerFunction = 0x16D2F0;

struct DispatcherSlot {
  uint32_t agent;     // 0 = free
  uint32_t expected;  // the dispatcher the agent should hold
  uint32_t function;  // the guest function that last set or verified it
};

// One table shared by the stage trace, the poll and the recycle hook. Entries below `used` are
// tracked or free, and `used` does not shrink, so a freed entry stays in the scan until it is
// taken again.
struct DispatcherWatch {
  DispatcherSlot slots[kSlotCapacity];
  uint32_t used;  // slots ever taken; freed ones are reused first
  uint32_t pollCursor;
  uint32_t reports;
  // -1 means the switch has not been read yet.
  HookSwitchAnswer agentSwitch = -1;
  HookSwitchAnswer pollSwitch = -1;
  HookSwitchValue writeSlot;
  uint32_t agentCalls, agentLines, rejects;
};
DispatcherWatch watch;

bool IsAgent(uint32_t agent) {
  return hook_HasClassWord(agent, kAgentClassWord, kAgentExtent);
}

uint32_t DispatcherOf(uint32_t agent) {
  return hook_ReadGuestWord(agent + kDispatcherOffset, 4);
}

// The collision-agent switch, read once by whichever family hook asks first; that first read also
// arms (or leaves off) the per-entry poll.
bool AgentTraceOn() {
  if (watch.agentSwitch < 0) {
    const bool on = hook_SwitchPresent("KESTRION_TRACE_COLLISION_AGENT", &watch.agentSwitch);
    guest_EntryWatchArmed.collisionPoll = on ? 1 : 0;
  }
  return watch.agentSwitch == 1;
}

// An acceptable pointer argument: 0 or a 4-aligned guest word address.
bool PointerOrZero(uint32_t value) {
  return value == 0 || hook_AlignedInRange(value, 0x10000, 0x3FFFFFC);
}

// Searches in order and notes the first gap on the way. With slots A, 0, B, 0, a search for C
// returns -1 with a free index of 1. The agent must not be 0, since that would match a free slot.
int32_t FindSlot(uint32_t agent, int32_t* firstFree) {
  if (firstFree != nullptr) *firstFree = -1;
  for (uint32_t i = 0; i < watch.used; ++i) {
    if (watch.slots[i].agent == agent) return static_cast<int32_t>(i);
    if (firstFree != nullptr && *firstFree < 0 && watch.slots[i].agent == 0) {
      *firstFree = static_cast<int32_t>(i);
    }
  }
  return -1;
}

void FreeSlot(uint32_t index) {
  watch.slots[index] = DispatcherSlot{};
}

}  // namespace

// Passes a state back if it is 0 or points at the agent's own +0, +8, +16 or +24, and turns any
// other into 0. For an agent at 0x500000, 0x500010 is kept and 0x500020 becomes 0.
uint32_t hook_CollisionDispatchReject(uint32_t agent, uint32_t state) {
  if (state == 0 || state == agent || state == agent + 8 || state == agent + 16 ||
      state == agent + 24) {
    return state;
  }
  // This test only decides whether a refusal is reported; the answer is 0 either way.
  if (!IsAgent(agent)) return 0;
  if (hook_TakeSample(&watch.rejects, 16)) {
    hook_Report("[COLLISION-DISPATCH-REJECT] object=%08X state=%08X current=%08X\n", agent, state,
                guest_Context.currentFunction);
  }
  return 0;
}

void hook_CollisionAgentTrace(uint32_t stage, uint32_t agent, uint32_t context, uint32_t detail) {
  if (!AgentTraceOn()) return;
  // Runs ahead of the line limit, so slots go on being tracked after the trace has printed its 128
  // lines.
  hook_CollisionWriteSlotWatch(stage, agent, context);
  if (watch.agentLines >= 128) return;
  const uint32_t call = watch.agentCalls++;
  // 36 bytes reach just past the dispatcher word at +32.
  const bool readable = guest_IsPointerRange(agent, 36);
  const uint32_t classWord = readable ? guest_ReadU32(agent) : 0;
  const uint32_t dispatcher = readable ? guest_ReadU32(agent + kDispatcherOffset) : 0;
  // A dispatcher of 0 lies below the range and counts as odd too, which includes the 0 used when
  // the object is unreadable. The context is judged only from stage 10 on.
  const bool odd = (agent & 3) != 0 || !hook_AlignedInRange(dispatcher, 0x10000, 0x3FFFDC8) ||
                   (stage >= 10 && !PointerOrZero(context));
  // The first 12 calls are printed whatever they hold; after that only odd ones use up lines.
  if (call >= 12 && !odd) return;
  ++watch.agentLines;
  hook_Report(
      "[COLLISION-AGENT] stage=%u object=%08X vtable=%08X dispatcher=%08X context=%08X "
      "detail=%08X current=%08X esp=%08X\n",
      stage, agent, classWord, dispatcher, context, detail, guest_Context.currentFunction,
      guest_Context.esp);
}

// Stage 10 compares the field with the recorded dispatcher before it is set again. Stages 9 and 11
// record the context as the new expected value, and stage 9 can also arm a write watch on one
// chosen slot.
void hook_CollisionWriteSlotWatch(uint32_t stage, uint32_t agent, uint32_t context) {
  if (stage < 9 || stage > 11 || !IsAgent(agent)) return;
  int32_t firstFree = -1;
  const int32_t tracked = FindSlot(agent, &firstFree);
  const uint32_t current = guest_Context.currentFunction;
  if (stage == 10) {
    // Without a recorded dispatcher there is nothing to compare with.
    if (tracked < 0) return;
    const uint32_t field = DispatcherOf(agent);
    DispatcherSlot& slot = watch.slots[tracked];
    // An empty field ends the tracking and is not reported as a mismatch.
    if (field == 0) {
      FreeSlot(static_cast<uint32_t>(tracked));
    } else if (field != slot.expected) {
      hook_CollisionDispatcherReport("pre-setter", agent, slot.expected, field, slot.function,
                                     current);
    }
    return;
  }
  // A bad argument is reported before it can be recorded, so the slot keeps its old expectation.
  // An untracked agent is measured against agent + 8.
  if (stage == 11 && !PointerOrZero(context)) {
    const uint32_t expected = tracked >= 0 ? watch.slots[tracked].expected : agent + 8;
    const uint32_t previous = tracked >= 0 ? watch.slots[tracked].function : 0;
    hook_CollisionDispatcherReport("setter-argument", agent, expected, context, previous, current);
    return;
  }
  // The agent's own slot comes first, then the first freed one, and a new one only when neither
  // exists.
  int32_t index = tracked >= 0 ? tracked : firstFree;
  // A context of 0 clears the dispatcher, so the agent's slot is given back and no new one is
  // taken.
  if (context == 0) {
    if (tracked >= 0) FreeSlot(static_cast<uint32_t>(tracked));
    return;
  }
  if (index < 0) {
    // When all 4096 slots are in use, a further agent simply goes untracked.
    if (watch.used >= kSlotCapacity) return;
    index = static_cast<int32_t>(watch.used++);
  }
  DispatcherSlot& slot = watch.slots[index];
  slot.agent = agent;
  slot.expected = context;
  // Kept so that a later report can name the last function known to have set or verified the
  // field.
  slot.function = current;
  if (stage != 9) return;
  const char* chosen = host_EnvSwitch("KESTRION_COLLISION_WRITE_SLOT");
  // An unset or empty switch ends here, before its value is compared with the slot index.
  if (chosen == nullptr || chosen[0] == '\0') return;
  if (hook_SwitchNumberOnce("KESTRION_COLLISION_WRITE_SLOT", 0, &watch.writeSlot) !=
      static_cast<uint64_t>(index)) {
    return;
  }
  host_ArmRedsceneWatch(agent + kDispatcherOffset);
  hook_Report("[COLLISION-DISPATCHER-EARLY-WATCH] slot=%u object=%08X field=%08X expected=%08X\n",
              static_cast<uint32_t>(index), agent, agent + kDispatcherOffset, context);
}

// Checks a few tracked agents at each function entry and takes up next time where it stopped. With
// 20 sound slots, the calls cover 0 to 7, 8 to 15, then 16 to 19 and 0 to 3.
void hook_CollisionPollWatch(uint32_t functionAddress) {
  // The first report from any source ends the polling.
  if (watch.reports != 0) return;
  if (!hook_SwitchPresent("KESTRION_COLLISION_POLL_WATCH", &watch.pollSwitch)) return;
  uint32_t matched = 0;
  const uint32_t used = watch.used;
  // One call goes round the table at most once, and free or dropped slots do not count towards the
  // eight. With no slots the loop is skipped, so the modulo below does not divide by 0.
  for (uint32_t visit = 0; visit < used && matched < 8; ++visit) {
    const uint32_t index = watch.pollCursor++ % used;
    DispatcherSlot& slot = watch.slots[index];
    if (slot.agent == 0) continue;
    const uint32_t dispatcher = DispatcherOf(slot.agent);
    // An object that lost its class word or has an empty dispatcher is dropped, not reported.
    if (!IsAgent(slot.agent) || dispatcher == 0) {
      FreeSlot(index);
      continue;
    }
    if (dispatcher != slot.expected) {
      hook_CollisionDispatcherReport("function-entry", slot.agent, slot.expected, dispatcher,
                                     slot.function, functionAddress);
      return;
    }
    // Renewed on each good check, so a later mismatch lies between this function's entry and the
    // one that finds it.
    slot.function = functionAddress;
    ++matched;
  }
}

// Drops the agents that start inside a recycled block, so that whatever is placed there next is
// not held to the old dispatcher.
void hook_CollisionDispatcherRecycle(uint32_t blockBase, uint32_t size, uint32_t site) {
  if (guest_EntryWatchArmed.collisionPoll == 0 || size == 0) return;
  // Added in 64 bits so the end cannot wrap: base 0xFFFFFF00 with size 0x200 ends at 0x100000100
  // and is refused, while an end of exactly 4 GB is allowed.
  const uint64_t end = uint64_t{blockBase} + size;
  if (end > 0xFFFFFFFFull + 1) return;
  for (uint32_t i = 0; i < watch.used; ++i) {
    const uint32_t agent = watch.slots[i].agent;
    if (agent == 0 || agent < blockBase || agent >= end) continue;
    std::fprintf(stderr,
                 "[COLLISION-DISPATCHER-RECYCLE] slot=%u object=%08X base=%08X size=%08X "
                 "site=%08X\n",
                 i, agent, blockBase, size, site);
    FreeSlot(i);
  }
}

// Follows each agent in the manager from its dispatcher to the method table and on to the method
// at +4. It stops at the first broken chain and passes it to the dispatcher report.
void hook_CollisionManagerTrace(uint32_t manager) {
  if (!AgentTraceOn() || !guest_IsPointerRange(manager, 0x20)) return;
  const uint32_t count = guest_ReadU32(manager);
  if (count > 64) return;
  for (uint32_t index = 0; index < count; ++index) {
    // Entries are 176 bytes apart after a 16-byte head, so entry 2 starts at +368.
    const uint32_t entry = manager + 16 + 176 * index;
    if (!guest_IsPointerRange(entry, 36) || guest_ReadU32(entry) != kAgentClassWord) continue;
    const uint32_t dispatcher = guest_ReadU32(entry + kDispatcherOffset);
    // An agent without a dispatcher is accepted as it is.
    if (dispatcher == 0) continue;
    // Each address is read only if the one before it passed its range test; otherwise the rest of
    // the chain is 0, and the report shows where it broke.
    const bool dispatcherGood = hook_AlignedInRange(dispatcher, 0x10000, 0x3FFFFFC);
    const uint32_t table = dispatcherGood ? guest_ReadU32(dispatcher) : 0;
    const bool tableGood = hook_AlignedInRange(table, 0x2D0000, 0x320000);
    const uint32_t method = tableGood ? guest_ReadU32(table + 4) : 0;
    if (dispatcherGood && tableGood && hook_InRange(method, 0x10000, 0x2BFFFF)) continue;
    hook_Report(
        "[COLLISION-MANAGER-INVALID] manager=%08X count=%u index=%u object=%08X callback=%08X "
        "vtable=%08X method=%08X owner=%08X\n",
        manager, count, index, entry, dispatcher, table, method, guest_ReadU32(manager + 4));
    hook_CollisionDispatcherReport("manager-entry", entry, entry + 8, dispatcher,
                                   guest_Context.currentFunction, kManagerFunction);
    return;
  }
}

// Shared end point of the stage, poll and manager checks. The first call prints the evidence,
// restores the field and watches it; later calls only raise the count.
void hook_CollisionDispatcherReport(const char* reason, uint32_t agent, uint32_t expected,
                                    uint32_t actual, uint32_t previousFunction,
                                    uint32_t currentFunction) {
  if (watch.reports++ != 0) return;
  // An untracked agent is printed as slot 4294967295.
  const int32_t slot = FindSlot(agent, nullptr);
  const GuestContext& c = guest_Context;
  std::fprintf(stderr,
               "[COLLISION-DISPATCHER-CORRUPT] reason=%s object=%08X slot=%u vtable=%08X "
               "expected=%08X actual=%08X previous=%08X current=%08X eax=%08X ebx=%08X ecx=%08X "
               "edx=%08X esi=%08X edi=%08X ebp=%08X esp=%08X\n",
               reason, agent, slot < 0 ? 0xFFFFFFFFu : static_cast<uint32_t>(slot),
               hook_ReadGuestWord(agent, 36), expected, actual, previousFunction, currentFunction,
               c.eax, c.ebx, c.ecx, c.edx, c.esi, c.edi, c.ebp, c.esp);
  const uint32_t depth = hook_CallHistoryDepth(256);
  std::fprintf(stderr, "[COLLISION-DISPATCHER-RECENT] count=%u\n", depth);
  hook_PrintCallHistory(depth);
  std::fflush(stderr);
  guest_Context.entryTraceSwitch = 1;
  const uint32_t field = agent + kDispatcherOffset;
  // Restored before the watch is armed, so this write comes ahead of the ones being watched for.
  if (guest_IsPointerRange(agent, 36)) guest_WriteU32(field, expected);
  host_ArmRedsceneWatch(field);
  hook_Report("[COLLISION-DISPATCHER-WRITE-WATCH] armed=%08X restored=%08X count=%u\n", field,
              expected, watch.used);
}

// ---- Broadphase and pair lists ----

namespace {

struct BroadphaseAxis {
  uint32_t baseOffset;  // the axis' endpoint array and, 4 bytes on, its count
  uint32_t lowIndex, highIndex;  // byte offsets of the node's u16 endpoint indices
};
// Axis 0 has its two indices side by side at +8 and +10, while those of the other two interleave:
// +0 and +4 for axis 1, +2 and +6 for axis 2.
constexpr BroadphaseAxis kAxes[3] = {{76, 8, 10}, {88, 0, 4}, {100, 2, 6}};

struct BroadphaseState {
  HookSwitchAnswer invariantSwitch = -1;
  HookSwitchAnswer playerSwitch = -1;
  // Iterations count each traced call, even one that stops early; violations end the checking at
  // 32.
  uint32_t iterations, violations;
  uint32_t playerCalls, playerSamples;
  bool layoutPrinted;
  uint32_t appendLines, sortLines;
};
BroadphaseState broadphase;

// An axis entry, or 0xFFFFFFFF when the index lies past the axis or its word is not guest memory.
uint32_t AxisEntry(uint32_t base, uint32_t count, uint32_t index) {
  if (index >= count) return 0xFFFFFFFF;
  return hook_ReadGuestWord(base + 4 * index, 4, 0xFFFFFFFF);
}

// The player human the interaction recorder saw last.
void PlayerTransformLines() {
  const uint32_t actor = input_TestRouteState.player;
  // 0x800 bytes cover the word at +1900, the furthest one read here.
  if (!guest_IsPointerRange(actor, 0x800)) return;
  if (!broadphase.layoutPrinted) {
    broadphase.layoutPrinted = true;
    hook_Report("[PLAYER-LAYOUT] actor=%08X vtable=%08X obstacle=%08X stored-matrix=%08X\n", actor,
                guest_ReadU32(actor), guest_ReadU32(actor + 1900), actor + 176);
  }
  // Samples calls 0, 120, 240 and so on, up to 128 lines. The call counter is tested first, so it
  // also advances on calls that print nothing.
  if (broadphase.playerCalls++ % 120 != 0 || broadphase.playerSamples >= 128) return;
  hook_Report(
      "[PLAYER-TRANSFORM] sample=%u actor=%08X obstacle=%08X pos=(%.7g,%.7g,%.7g) "
      "basis0=(%.7g,%.7g,%.7g)\n",
      broadphase.playerSamples++, actor, guest_ReadU32(actor + 1900), hook_GuestFloatOrZero(actor + 224),
      hook_GuestFloatOrZero(actor + 228), hook_GuestFloatOrZero(actor + 232), hook_GuestFloatOrZero(actor + 176), hook_GuestFloatOrZero(actor + 180),
      hook_GuestFloatOrZero(actor + 184));
}

}  // namespace

// Two separate switches: the player lines can run with the node check off. The check tests that
// each node and its endpoints on all three axes point at each other, and reports the first break
// it finds in a call.
void hook_BroadphaseInvariantTrace(uint32_t context, uint32_t cursor, uint32_t end, uint32_t aabb) {
  if (hook_SwitchPresent("KESTRION_TRACE_PLAYER_TRANSFORM", &broadphase.playerSwitch)) {
    PlayerTransformLines();
  }
  if (!hook_SwitchPresent("KESTRION_TRACE_BROADPHASE_INVARIANTS", &broadphase.invariantSwitch)) {
    return;
  }
  const uint32_t iteration = broadphase.iterations++;
  // 108 bytes reach the end of the third axis' count at +104.
  if (broadphase.violations >= 32 || !guest_IsPointerRange(context, 108)) return;
  const uint32_t nodes = guest_ReadU32(context + 64);
  const uint32_t count = guest_ReadU32(context + 68);
  if (!guest_IsPointerRange(nodes, 1) || count < 2 || count > 65536) return;
  // The object is read only while the cursor is before its end; otherwise it and its node print as
  // 0xFFFFFFFF and 4294967295.
  const uint32_t object = cursor < end ? hook_ReadGuestWord(cursor, 4, 0xFFFFFFFF) : 0xFFFFFFFF;
  const uint32_t updateNode = hook_ReadGuestWord(object, 4, 0xFFFFFFFF);
  // Node 0 is not checked, which is why a count below 2 was turned away above.
  for (uint32_t n = 1; n < count; ++n) {
    // Each node is checked on its own: the array may run past guest memory before its count ends.
    const uint32_t node = nodes + 16 * n;
    if (!guest_IsPointerRange(node, 16)) break;
    // Nodes with bit 0 set at +12 are passed over.
    if ((guest_ReadU32(node + 12) & 1) != 0) continue;
    for (uint32_t a = 0; a < 3; ++a) {
      const BroadphaseAxis& axis = kAxes[a];
      const uint32_t base = guest_ReadU32(context + axis.baseOffset);
      const uint32_t axisCount = guest_ReadU32(context + axis.baseOffset + 4);
      const uint32_t low = hook_ReadGuestU16(node + axis.lowIndex);
      const uint32_t high = hook_ReadGuestU16(node + axis.highIndex);
      const uint32_t lowEntry = AxisEntry(base, axisCount, low);
      const uint32_t highEntry = AxisEntry(base, axisCount, high);
      // An endpoint holds its node in the upper 16 bits and its kind in bit 0, even for low and
      // odd for high. For node 5 both upper halves must be 5. The test for 0xFFFFFFFF is needed
      // because, as a high entry, it would otherwise pass for node 65535.
      const bool sound = guest_IsPointerRange(base, 4) && lowEntry != 0xFFFFFFFF &&
                         highEntry != 0xFFFFFFFF && (lowEntry >> 16) == n &&
                         (highEntry >> 16) == n && (lowEntry & 1) == 0 && (highEntry & 1) == 1;
      if (sound) continue;
      ++broadphase.violations;
      hook_Report(
          "[BROADPHASE-INVARIANT] iteration=%u context=%08X cursor=%08X/%08X aabb=%08X "
          "object=%08X update-node=%u bad-node=%u axis=%u nodes=%08X count=%u axis-base=%08X "
          "axis-count=%u min=%u(%08X) max=%u(%08X) fields=%08X,%08X,%08X,%08X\n",
          iteration, context, cursor, end, aabb, object, updateNode, n, a, nodes, count, base,
          axisCount, low, lowEntry, high, highEntry, guest_ReadU32(node), guest_ReadU32(node + 4),
          guest_ReadU32(node + 8), guest_ReadU32(node + 12));
      return;
    }
  }
}

// Stays silent while both members and the words at their +12 lie in guest memory. Otherwise it
// prints the pair array, the members and the broadphase state found through the caller's stack.
void hook_PairAppendCorruptionTrace(uint32_t site, uint32_t first, uint32_t second,
                                    uint32_t pairArray, uint32_t stackWord, uint32_t frame) {
  const auto inGuest = [](uint32_t address) { return hook_InRange(address, 0x10000, 0x3FFFFFF); };
  // An unreadable member gives 0xFFFFFFFF, which is itself outside guest memory, so it counts as
  // bad in the test below.
  const uint32_t firstKey = hook_ReadGuestWord(first + 12, 4, 0xFFFFFFFF);
  const uint32_t secondKey = hook_ReadGuestWord(second + 12, 4, 0xFFFFFFFF);
  if (inGuest(first) && inGuest(second) && inGuest(firstKey) && inGuest(secondKey)) return;
  if (!hook_TakeSample(&broadphase.appendLines, 16)) return;
  const GuestContext& c = guest_Context;
  // The array's three words are read with lengths 12, 8 and 4, so each read needs the same last
  // byte and they are readable or not together.
  std::fprintf(stderr,
               "[PAIR-APPEND-CORRUPTION] site=%08X first=%08X->%08X second=%08X->%08X array=%08X "
               "data=%08X count=%u capacity=%08X stack=%08X frame=%08X esp=%08X\n",
               site, first, firstKey, second, secondKey, pairArray, hook_ReadGuestWord(pairArray, 12),
               hook_ReadGuestWord(pairArray + 4, 8), hook_ReadGuestWord(pairArray + 8, 4),
               stackWord, frame, c.esp);
  const uint32_t members[2] = {first, second};
  const char* const names[2] = {"first", "second"};
  for (uint32_t m = 0; m < 2; ++m) {
    if (!guest_IsPointerRange(members[m], 16)) continue;
    std::fprintf(stderr, "  %s-fields=%08X,%08X,%08X,%08X\n", names[m], guest_ReadU32(members[m]),
                 guest_ReadU32(members[m] + 4), guest_ReadU32(members[m] + 8),
                 guest_ReadU32(members[m] + 12));
  }
  const uint32_t context = hook_ReadGuestWord(stackWord + 12, 4);
  const uint32_t nodes = hook_ReadGuestWord(stackWord + 20, 4);
  // Nodes are 16 bytes each: with nodes at 0x600000, a second member at 0x600050 is index 5. A
  // member below the array gives 0xFFFFFFFF.
  const uint32_t otherIndex =
      (second >= nodes && nodes != 0) ? (second - nodes) / 16 : 0xFFFFFFFF;
  // The same words as the third entry of kAxes, followed by the capacity at +108.
  const uint32_t endpoints = hook_ReadGuestWord(context + 100, 12);
  const uint32_t size = hook_ReadGuestWord(context + 104, 8);
  std::fprintf(stderr,
               "  broadphase context=%08X nodes=%08X current-index=%u other-index=%u "
               "z-endpoints=%08X size=%u capacity=%08X new-max-z=%08X regs ebx=%08X ecx=%08X "
               "edx=%08X edi=%08X\n",
               context, nodes, hook_ReadGuestWord(stackWord + 16, 4), otherIndex, endpoints, size,
               hook_ReadGuestWord(context + 108, 4), hook_ReadGuestWord(stackWord + 104, 4), c.ebx,
               c.ecx, c.edx, c.edi);
  // Prints five words around EDI only if EDI is at least two entries into the endpoint array and
  // before its end. With endpoints at 0x700000 and size 10, that means 0x700008 to 0x700024. The
  // end is computed in 64 bits so that a large size cannot wrap.
  if (c.edi >= endpoints + 8 && guest_IsPointerRange(endpoints, 1) &&
      uint64_t{c.edi} < uint64_t{endpoints} + 4ull * size && guest_IsPointerRange(c.edi - 8, 20)) {
    std::fprintf(stderr, "  endpoints[-2..2]=%08X,%08X,%08X,%08X,%08X\n", guest_ReadU32(c.edi - 8),
                 guest_ReadU32(c.edi - 4), guest_ReadU32(c.edi), guest_ReadU32(c.edi + 4),
                 guest_ReadU32(c.edi + 8));
  }
  std::fflush(stderr);
}

// Looks for the first pair with a member outside guest memory, prints its neighbours and the
// recent functions, then stops. A count above 65536 is not scanned.
void hook_PairSortCorruptionTrace(uint32_t pairArrayBase, uint32_t count, uint32_t value) {
  if (!hook_InRange(pairArrayBase, 0x10000, 0x3FFFFFF) || count > 65536) return;
  const auto inGuest = [](uint32_t address) { return hook_InRange(address, 0x10000, 0x3FFFFFF); };
  const auto key = [](uint32_t member) { return hook_ReadGuestWord(member + 4, 8, 0xFFFFFFFF); };
  for (uint32_t index = 0; index < count; ++index) {
    // Every pair is tested against guest memory, not only the array's start.
    const uint32_t pair = pairArrayBase + 8 * index;
    if (!guest_IsPointerRange(pair, 8)) return;
    const uint32_t left = guest_ReadU32(pair);
    const uint32_t right = guest_ReadU32(pair + 4);
    if (inGuest(left) && inGuest(right)) continue;
    if (!hook_TakeSample(&broadphase.sortLines, 16)) return;
    std::fprintf(stderr,
                 "[PAIR-SORT-CORRUPTION] base=%08X count=%u index=%u left=%08X right=%08X "
                 "stack=%08X esp=%08X\n",
                 pairArrayBase, count, index, left, right, value, guest_Context.esp);
    // Shows three pairs before the bad one and one after, cut to the array: index 10 of 20 shows 7
    // to 11, and index 2 of 3 shows 0 to 2. The test for 4 keeps the unsigned subtraction from
    // wrapping.
    const uint32_t from = index < 4 ? 0 : index - 3;
    const uint32_t to = index + 1 < count ? index + 1 : count - 1;
    for (uint32_t i = from; i <= to; ++i) {
      const uint32_t at = pairArrayBase + 8 * i;
      if (!guest_IsPointerRange(at, 8)) break;
      const uint32_t l = guest_ReadU32(at);
      const uint32_t r = guest_ReadU32(at + 4);
      std::fprintf(stderr, "  pair[%u]=%08X(key=%08X)/%08X(key=%08X)\n", i, l, key(l), r, key(r));
    }
    const uint32_t ringCount = guest_Context.recentFunctionCount;
    const uint32_t shown = ringCount < 24 ? ringCount : 24;
    for (uint32_t i = 0; i < shown; ++i) {
      std::fprintf(stderr, "  pair-source[%u]=%08X\n", i,
                   guest_Context.recentFunctions[(ringCount - shown + i) % 64]);
    }
    std::fflush(stderr);
    return;
  }
}

// ---- Bullets ----

namespace {

// Holds one actor's memory between a stage 1 hit and its damage trace; a newer stage 1 hit
// overwrites it.
struct BulletState {
  uint8_t snapshot[4096];
  uint32_t actor;
  bool pending;
  uint32_t hitCalls;
};
BulletState bullet;

}  // namespace

void hook_BulletHitTrace(uint32_t stage, uint32_t projectile, uint32_t actor, uint32_t value) {
  if (host_EnvSwitch("KESTRION_TRACE_BULLET_HITS") == nullptr) return;
  // Once the samples are used up, no new snapshots are taken either.
  if (!hook_TakeSample(&bullet.hitCalls, 512)) return;
  // The length tested equals the snapshot's 4096 bytes, so the copy stays inside guest memory.
  if (stage == 1 && guest_IsPointerRange(actor, 0x1000)) {
    std::memcpy(bullet.snapshot, guest_HostAddress(actor), sizeof bullet.snapshot);
    bullet.actor = actor;
    bullet.pending = true;
  }
  hook_Report(
      "[BULLET-HIT] stage=%u projectile=%08X actor=%08X value=%08X "
      "projectile-pos=(%.7g,%.7g,%.7g) actor-vtable=%08X actor-pos=(%.7g,%.7g,%.7g) "
      "damage=%g/%g/%g type=%08X\n",
      stage, projectile, actor, value, hook_GuestFloatOrZero(projectile + 224), hook_GuestFloatOrZero(projectile + 228),
      hook_GuestFloatOrZero(projectile + 232), hook_ReadGuestWord(actor), hook_GuestFloatOrZero(actor + 224),
      hook_GuestFloatOrZero(actor + 228), hook_GuestFloatOrZero(actor + 232), hook_GuestFloatOrZero(projectile + 376),
      hook_GuestFloatOrZero(projectile + 380), hook_GuestFloatOrZero(projectile + 384), hook_ReadGuestWord(projectile + 436));
}

void hook_BulletDamageTrace(uint32_t projectile, uint32_t actor, float damageResult) {
  if (host_EnvSwitch("KESTRION_TRACE_BULLET_HITS") == nullptr) return;
  hook_Report("[BULLET-DAMAGE] projectile=%08X actor=%08X actor-vtable=%08X result=%.7g\n",
              projectile, actor, hook_ReadGuestWord(actor), damageResult);
  // The comparison needs a waiting snapshot of this same actor; damage to another actor leaves the
  // snapshot waiting.
  if (!bullet.pending || bullet.actor != actor || !guest_IsPointerRange(actor, 0x1000)) return;
  bullet.pending = false;
  uint32_t lines = 0;
  // Stops after 64 changed words, so a widely changed actor does not flood the output.
  for (uint32_t offset = 0; offset < 4096 && lines < 64; offset += 4) {
    uint32_t before;
    std::memcpy(&before, bullet.snapshot + offset, 4);
    const uint32_t after = guest_ReadU32(actor + offset);
    // Compared as bits, not floats, so a change from 0.0 to -0.0 is listed and an unchanged NaN is
    // not.
    if (before == after) continue;
    float beforeF, afterF;
    std::memcpy(&beforeF, &before, 4);
    std::memcpy(&afterF, &after, 4);
    ++lines;
    std::fprintf(stderr,
                 "[BULLET-ACTOR-DELTA] actor=%08X offset=%04X before=%08X after=%08X "
                 "before-f=%.7g after-f=%.7g\n",
                 actor, offset, before, after, beforeF, afterF);
  }
  std::fflush(stderr);
}

// ---- Animation phase gate ----

uint32_t hook_AnimPhaseGate(uint32_t actor, uint32_t firstArgument) {
  if (!guest_IsPointerRange(actor, 0x800) || !guest_IsPointerRange(firstArgument, 0x800)) return 0;
  if (guest_ReadU32(actor + 4) != 0x660E4490 || guest_ReadU32(actor + 1948) != 0) return 0;
  if (*guest_HostAddress(firstArgument + 1721) == 0) return 0;
  const uint32_t record = guest_ReadU32(actor + 1712);
  // 0x3000 bytes cover the selector at +10472, the furthest word read from the record.
  if (!guest_IsPointerRange(record, 0x3000)) return 0;
  // The record holds two blocks 2900 bytes apart, and the word at +10472 picks the second when it
  // is 1. In both blocks the phase lies 24 bytes before the hash.
  const bool second = guest_ReadU32(record + 10472) == 1;
  const uint32_t hash = guest_ReadU32(record + (second ? 9396 : 6496));
  const float phase = hook_GuestFloatOrZero(record + (second ? 9372 : 6472));
  if (hash != 0xD0993B47 && hash != 0xDA4F821B) return 0;
  // Written as a negated range so that a NaN phase is refused as well; 0 passes and 1 does not.
  if (!(phase >= 0.0f && phase < 1.0f)) return 0;
  return guest_ReadU32(actor + 1716) == 0 ? 1 : 0;
}

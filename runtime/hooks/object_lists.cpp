// Guards and watches around the game's linked object lists and pools: the notification dispatch
// list, the target managers' lists, the particle list, the small-block pool and spore property
// pointers. The cursor guards and the spore guard are always on (they end a walk or skip an access
// instead of following a bad pointer); the getter report is always on and capped; the rest runs
// under its switch and only reports.
#include <cstdio>
#include <cstring>

#include "runtime/hooks/hooks_internal.h"
#include "runtime/hooks/watch_kit.h"

namespace {

constexpr uint32_t kPureCallStub = 0x2376FC;
constexpr uint32_t kNotificationEntryClass = 0x2FC5A0;
constexpr uint32_t kNotificationOwnerClass = 0x2E2CE0;

// The upper bound stays 16 bytes below 0x4000000, which leaves room for the words the list code
// reads at +0 (next), +4 (previous) and +8 (entry).
bool LinkAddress(uint32_t address) {
  return hook_AlignedInRange(address, 0x10000, 0x3FFFFF0);
}
// The bound leaves 32 bytes, enough to reach the flag byte at +24 and the owner word at +28.
bool EntryAddress(uint32_t address) {
  return hook_AlignedInRange(address, 0x10000, 0x3FFFFE0);
}

// Finishes a line that the caller has started without a newline, hence the leading space.
void RegistersTail() {
  const GuestContext& c = guest_Context;
  std::fprintf(stderr,
               " eax=%08X ebx=%08X ecx=%08X edx=%08X esi=%08X edi=%08X ebp=%08X esp=%08X\n", c.eax,
               c.ebx, c.ecx, c.edx, c.esi, c.edi, c.ebp, c.esp);
}

void RecentLines(const char* tag, uint32_t cap) {
  const uint32_t depth = hook_CallHistoryDepth(cap);
  std::fprintf(stderr, "[%s] count=%u\n", tag, depth);
  hook_PrintCallHistory(depth);
}

// ---- Notification list ----

struct NotificationRecord {
  // nextBack is the previous link of the next node and previousForward the next link of the
  // previous node. In an intact list both equal cursor. Fields that could not be read stay 0.
  uint32_t sequence, stage, cursor, next, previous, nextBack, previousForward, cursorEntry, entry;
  uint32_t flags, callback, current, eax, ecx, edx, esi, edi, esp;
};

// `address` is the guest word being watched and `expected` the value it should hold; expected 0
// marks a slot that can be reused. lastGood is the function in which the word was last seen
// intact.
struct OwnerSlot {
  uint32_t address, expected, lastGood;
};

enum class OwnerMode { Off, Fixed, Auto, Dispatch };

// Zero-initialised as a global, so the mode starts as Off and each table starts empty. autoUsed
// and listedCount only grow; ring is indexed by sequence modulo 128.
struct NotificationState {
  uint32_t guardLines;
  bool ownerSetUp;
  OwnerMode mode;
  uint32_t fixedAddress, fixedExpected, fixedPrevious;
  bool fixedArmed;
  OwnerSlot autoSlots[256];
  uint32_t autoUsed;
  bool dispatchCheck;
  NotificationRecord ring[128];
  uint32_t sequence;
  bool faultReported;
  uint32_t listed[256];
  uint32_t listedCount;
  HookSwitchAnswer entriesSwitch = -1;
};
NotificationState notification;

// ---- Target lists ----

struct TargetSlot {
  // target 0 marks a free slot; lastGood is the function in which the links last passed the check.
  uint32_t target, lastGood;
};
// The first `used` slots have been handed out at some time and may have been freed since.
// `reports` doubles as a latch: once it is nonzero, both periodic checks stop.
struct TargetState {
  TargetSlot slots[2048];
  uint32_t used, cursor, reports, armLines;
  HookSwitchAnswer managerSwitch = -1;
};
TargetState targets;

bool TargetManagerOn() {
  // A negative answer means the switch has not been looked up. The first lookup also sets the
  // entry-watch flag, so that flag stays unset until a target or notification hook has asked.
  if (targets.managerSwitch < 0) {
    const bool on = hook_SwitchPresent("KESTRION_TRACE_TARGET_MANAGER", &targets.managerSwitch);
    guest_EntryWatchArmed.targetList = on ? 1 : 0;
  }
  return targets.managerSwitch == 1;
}

// Returns the slot holding `target`, or -1. The search stops at a match, so firstFree is the
// lowest free slot only when the target was not found, which is the case where the caller needs
// it.
int32_t FindTargetSlot(uint32_t target, int32_t* firstFree) {
  *firstFree = -1;
  for (uint32_t i = 0; i < targets.used; ++i) {
    if (targets.slots[i].target == target) return static_cast<int32_t>(i);
    if (*firstFree < 0 && targets.slots[i].target == 0) *firstFree = static_cast<int32_t>(i);
  }
  return -1;
}

// Checks each occupied slot on every notification stage, unlike hook_TargetListWatch, which checks
// one per call. The first failure is reported together with the function that last saw that target
// intact.
void TargetPass(uint32_t current) {
  if (!TargetManagerOn() || targets.reports != 0) return;
  for (uint32_t i = 0; i < targets.used; ++i) {
    TargetSlot& slot = targets.slots[i];
    if (slot.target == 0) continue;
    const uint32_t manager = hook_ReadGuestWord(slot.target + 16, 4);
    // A manager word of 0 means the target is not in a list at present, so there are no links to
    // judge.
    if (manager == 0) continue;
    if (hook_TargetListCheck(slot.target, manager) != 0) {
      slot.lastGood = current;
      continue;
    }
    hook_TargetListReport("watch", 3, manager, slot.target, slot.lastGood);
    return;
  }
}

void SetUpOwnerWatch() {
  // Set before the value is parsed, so a missing or malformed setting leaves the mode Off and is
  // not parsed again.
  notification.ownerSetUp = true;
  const char* value = host_EnvSwitch("KESTRION_WATCH_NOTIFICATION_OWNER");
  if (value == nullptr) return;
  if (std::strcmp(value, "dispatch") == 0) {
    notification.mode = OwnerMode::Dispatch;
    notification.dispatchCheck = true;
    guest_Context.entryTraceSwitch = 1;
    return;
  }
  if (std::strcmp(value, "auto") == 0) {
    notification.mode = OwnerMode::Auto;
    guest_EntryWatchArmed.notificationOwner = 1;
    return;
  }
  unsigned int address = 0, expected = 0;
  char rest = 0;
  // The trailing %c catches leftovers: "200000:300000" converts two fields and is accepted, while
  // "200000:300000z" converts three and is refused.
  if (std::sscanf(value, "%x:%x%c", &address, &expected, &rest) != 2) return;
  if (!hook_InRange(address, 0x10000, 0x3FFFFFC) || !hook_InRange(expected, 0x10000, 0x3FFFFFC)) {
    return;
  }
  notification.mode = OwnerMode::Fixed;
  notification.fixedAddress = address;
  notification.fixedExpected = expected;
  guest_EntryWatchArmed.notificationOwner = 1;
}

// An entry the owner watches follow: a notification entry whose owning object sits 24 bytes
// before it.
bool OwnedEntry(uint32_t entry) {
  // The lower bound is 0x10000 + 24, so the read at entry - 24 cannot fall below 0x10000. The
  // range test must stay first, as the two reads depend on it.
  return hook_InRange(entry, 0x10018, 0x3FFFFC0) && guest_ReadU32(entry) == kNotificationEntryClass &&
         guest_ReadU32(entry - 24) == kNotificationOwnerClass;
}

// The word at entry + 28 should point back to the owning object at entry - 24. For an entry at
// 0x200018 that means the word at 0x200034 must hold 0x200000. The first mismatch switches the
// check off and prints the registers and recent calls.
void DispatchCheck(uint32_t entry, uint32_t callback) {
  if (!notification.dispatchCheck || !OwnedEntry(entry)) return;
  const uint32_t parent = entry - 24;
  const uint32_t owner = guest_ReadU32(entry + 28);
  if (owner == parent) return;
  notification.dispatchCheck = false;
  std::fprintf(stderr,
               "[NOTIFICATION-OWNER-CORRUPT] entry=%08X parent=%08X owner=%08X delta=%d "
               "target=%08X current=%08X",
               entry, parent, owner, static_cast<int32_t>(owner - parent), callback,
               guest_Context.currentFunction);
  RegistersTail();
  RecentLines("NOTIFICATION-OWNER-CORRUPT-RECENT", 128);
  std::fflush(stderr);
}

void AutoArm(uint32_t entry) {
  if (notification.mode != OwnerMode::Auto || !OwnedEntry(entry)) return;
  // An entry is armed only while its owner word is right; otherwise a wrong value would become the
  // baseline for later comparisons.
  if (guest_ReadU32(entry + 28) != entry - 24) return;
  const uint32_t address = entry + 28;
  int32_t index = -1;
  // A slot is chosen in three steps: the one already holding this address, then the first one
  // freed by hook_NotificationOwnerWatch, then a new one. This keeps an address from being watched
  // twice. With all 256 slots live, the entry goes unwatched.
  for (uint32_t i = 0; i < notification.autoUsed; ++i) {
    if (notification.autoSlots[i].address == address) {
      index = static_cast<int32_t>(i);
      break;
    }
  }
  if (index >= 0 && notification.autoSlots[index].expected != 0) return;
  if (index < 0) {
    for (uint32_t i = 0; i < notification.autoUsed; ++i) {
      if (notification.autoSlots[i].expected == 0) {
        index = static_cast<int32_t>(i);
        break;
      }
    }
  }
  if (index < 0) {
    if (notification.autoUsed >= 256) return;
    index = static_cast<int32_t>(notification.autoUsed++);
  }
  OwnerSlot& slot = notification.autoSlots[index];
  // As address is entry + 28 and expected is entry - 24, the watch can later find the entry at
  // address - 28 and its owner at address - 52 without storing either.
  slot = OwnerSlot{address, entry - 24, guest_Context.currentFunction};
  hook_Report(
      "[NOTIFICATION-OWNER-WATCH] auto-armed slot=%u address=%08X expected=%08X current=%08X\n",
      static_cast<uint32_t>(index), address, slot.expected, slot.lastGood);
}

// Prints one line for each distinct callback, not for each entry, and stops after 256 callbacks.
void ListEntry(uint32_t entry, uint32_t callback) {
  if (!hook_SwitchPresent("KESTRION_TRACE_NOTIFICATION_ENTRIES", &notification.entriesSwitch)) {
    return;
  }
  if (!hook_InRange(entry, 0x10000, 0x3FFFFD0) || !hook_InRange(callback, 0x10000, 0x2AFFFF)) {
    return;
  }
  if (notification.listedCount >= 256) return;
  for (uint32_t i = 0; i < notification.listedCount; ++i) {
    if (notification.listed[i] == callback) return;
  }
  const uint32_t index = notification.listedCount++;
  notification.listed[index] = callback;
  hook_Report(
      "[NOTIFICATION-ENTRY] index=%u entry=%08X vtable=%08X target=%08X flags=%02X "
      "words=%08X/%08X/%08X\n",
      index, entry, guest_ReadU32(entry), callback, *guest_HostAddress(entry + 24),
      guest_ReadU32(entry + 28), guest_ReadU32(entry + 32), guest_ReadU32(entry + 36));
}

// Each call is recorded while the trace runs, and the list is judged afterwards. The first fault
// prints the recorded history and sets faultReported, after which nothing more is recorded.
void ListCheck(uint32_t stage, uint32_t cursor, uint32_t entry, uint32_t callback) {
  if (notification.faultReported || host_EnvSwitch("KESTRION_TRACE_NOTIFICATION_LIST") == nullptr) {
    return;
  }
  NotificationRecord r{};
  r.sequence = notification.sequence++;
  r.stage = stage;
  r.cursor = cursor;
  r.entry = entry;
  r.callback = callback;
  const GuestContext& c = guest_Context;
  r.current = c.currentFunction;
  r.eax = c.eax;
  r.ecx = c.ecx;
  r.edx = c.edx;
  r.esi = c.esi;
  r.edi = c.edi;
  r.esp = c.esp;
  // Only the range is tested here; the neighbours must also pass LinkAddress before they are
  // followed. A failure at either step leaves `linked` false.
  const bool cursorReadable = hook_InRange(cursor, 0x10000, 0x3FFFFF0);
  bool linked = false;
  if (cursorReadable) {
    r.next = guest_ReadU32(cursor);
    r.previous = guest_ReadU32(cursor + 4);
    r.cursorEntry = guest_ReadU32(cursor + 8);
    if (LinkAddress(r.next) && LinkAddress(r.previous)) {
      r.nextBack = guest_ReadU32(r.next + 4);
      r.previousForward = guest_ReadU32(r.previous);
      linked = r.nextBack == cursor && r.previousForward == cursor;
    }
  }
  if (hook_InRange(entry, 0x10000, 0x3FFFFE0)) r.flags = *guest_HostAddress(entry + 24);
  // Stored before the verdict, so the faulting call is the last line of the dump.
  notification.ring[r.sequence % 128] = r;
  const auto badEntry = [](uint32_t e) { return e != 0 && !hook_InRange(e, 0x10000, 0x3FFFFE0); };
  // The first matching reason wins. A pure-call target is named even if the links are broken too,
  // and a null entry is not a fault.
  const char* reason = nullptr;
  if (callback == kPureCallStub) {
    reason = "purecall";
  } else if (!cursorReadable) {
    reason = "invalid-pointer";
  } else if (!linked) {
    reason = "broken-links";
  } else if (badEntry(entry) || badEntry(r.cursorEntry)) {
    reason = "invalid-entry";
  }
  if (reason == nullptr) return;
  notification.faultReported = true;
  std::fprintf(stderr,
               "[NOTIFICATION-LIST-FAULT] sequence=%u stage=%u cursor=%08X entry=%08X "
               "cursor-entry=%08X target=%08X reason=%s\n",
               r.sequence, stage, cursor, entry, r.cursorEntry, callback, reason);
  const uint32_t total = notification.sequence;
  const uint32_t shown = total < 128 ? total : 128;
  for (uint32_t i = 0; i < shown; ++i) {
    // Prints oldest first. With 300 records, the 128 shown run from sequence 172 (slot 44) to 299
    // (slot 43), wrapping once at the end of the ring.
    const NotificationRecord& q = notification.ring[(total - shown + i) % 128];
    std::fprintf(stderr,
                 "[NOTIFICATION-LIST] sequence=%u stage=%u cursor=%08X next=%08X prev=%08X "
                 "next-prev=%08X prev-next=%08X cursor-entry=%08X entry=%08X flags=%02X "
                 "target=%08X current=%08X eax=%08X ecx=%08X edx=%08X esi=%08X edi=%08X "
                 "esp=%08X\n",
                 q.sequence, q.stage, q.cursor, q.next, q.previous, q.nextBack, q.previousForward,
                 q.cursorEntry, q.entry, q.flags, q.callback, q.current, q.eax, q.ecx, q.edx,
                 q.esi, q.edi, q.esp);
  }
  std::fflush(stderr);
}

}  // namespace

// Returns the node if it can be walked from, or 0 to end the walk. The node and both neighbours
// must be plausible addresses, both neighbours must point back, and the entry must be null or
// plausible. A node linked to itself on both sides passes.
uint32_t hook_NotificationCursorGuard(uint32_t cursorNode) {
  uint32_t next = 0, previous = 0, nextBack = 0, previousForward = 0, entry = 0;
  bool valid = false;
  if (LinkAddress(cursorNode)) {
    next = guest_ReadU32(cursorNode);
    previous = guest_ReadU32(cursorNode + 4);
    entry = guest_ReadU32(cursorNode + 8);
    if (LinkAddress(next) && LinkAddress(previous)) {
      nextBack = guest_ReadU32(next + 4);
      previousForward = guest_ReadU32(previous);
      valid = nextBack == cursorNode && previousForward == cursorNode &&
              (entry == 0 || EntryAddress(entry));
    }
  }
  if (valid) return cursorNode;
  // The cap of 16 limits the log lines only; a bad cursor yields 0 however many have been printed.
  if (hook_TakeSample(&notification.guardLines, 16)) {
    hook_Report(
        "[NOTIFICATION-CURSOR-GUARD] cursor=%08X next=%08X prev=%08X next-prev=%08X "
        "prev-next=%08X entry=%08X current=%08X esp=%08X\n",
        cursorNode, next, previous, nextBack, previousForward, entry,
        guest_Context.currentFunction, guest_Context.esp);
  }
  return 0;
}

// Prefers the live link of the current node. If that node no longer passes the guard, for example
// because it was unlinked during the callback, the walk goes on from savedNext, provided that
// passes. If neither does, the result is 0.
uint32_t hook_NotificationCursorNext(uint32_t cursor, uint32_t savedNext) {
  if (hook_NotificationCursorGuard(cursor) != 0) return guest_ReadU32(cursor);
  return hook_NotificationCursorGuard(savedNext);
}

void hook_NotificationListWatch(uint32_t stage, uint32_t cursor, uint32_t entry,
                                uint32_t callback) {
  TargetPass(guest_Context.currentFunction);
  // The setup comes before the stage 1 checks because DispatchCheck and AutoArm act on the mode it
  // chooses. It runs on the first call, so the owner watch cannot be armed before then.
  if (!notification.ownerSetUp) SetUpOwnerWatch();
  if (stage == 1) {
    DispatchCheck(entry, callback);
    AutoArm(entry);
    ListEntry(entry, callback);
  }
  ListCheck(stage, cursor, entry, callback);
}

// Compares the watched words each time it is called and remembers the function whenever they are
// intact. A report therefore brackets the change between `previous`, the last function that saw
// the right value, and `current`.
void hook_NotificationOwnerWatch(uint32_t functionAddress) {
  if (notification.mode == OwnerMode::Auto) {
    for (uint32_t i = 0; i < notification.autoUsed; ++i) {
      OwnerSlot& slot = notification.autoSlots[i];
      if (slot.expected == 0) continue;
      // If either class word has changed, the memory no longer holds this entry and its owner, and
      // a different owner word proves nothing. Testing this first avoids a false report.
      if (guest_ReadU32(slot.address - 28) != kNotificationEntryClass ||
          guest_ReadU32(slot.address - 52) != kNotificationOwnerClass) {
        slot.expected = 0;  // the entry or its owner was reused
        continue;
      }
      const uint32_t value = guest_ReadU32(slot.address);
      if (value == slot.expected) {
        slot.lastGood = functionAddress;
        continue;
      }
      std::fprintf(stderr,
                   "[NOTIFICATION-OWNER-WATCH] changed-auto slot=%u address=%08X expected=%08X "
                   "value=%08X previous=%08X current=%08X",
                   i, slot.address, slot.expected, value, slot.lastGood, functionAddress);
      RegistersTail();
      std::fflush(stderr);
      // The flag is dropped after the first changed word, and the slots after this one are not
      // examined in this call.
      guest_EntryWatchArmed.notificationOwner = 0;
      return;
    }
    return;
  }
  if (notification.mode != OwnerMode::Fixed) return;
  const uint32_t value = guest_ReadU32(notification.fixedAddress);
  // Fixed mode waits until the word first holds the expected value, so whatever it held before the
  // object was set up is not reported as a change.
  if (!notification.fixedArmed) {
    if (value != notification.fixedExpected) return;
    notification.fixedArmed = true;
    notification.fixedPrevious = functionAddress;
    hook_Report("[NOTIFICATION-OWNER-WATCH] armed address=%08X expected=%08X current=%08X\n",
                notification.fixedAddress, notification.fixedExpected, functionAddress);
    return;
  }
  if (value == notification.fixedExpected) {
    notification.fixedPrevious = functionAddress;
    return;
  }
  std::fprintf(stderr,
               "[NOTIFICATION-OWNER-WATCH] changed address=%08X expected=%08X value=%08X "
               "previous=%08X current=%08X",
               notification.fixedAddress, notification.fixedExpected, value,
               notification.fixedPrevious, functionAddress);
  RegistersTail();
  std::fflush(stderr);
  guest_EntryWatchArmed.notificationOwner = 0;
}

void hook_ObjectGetterInvalidTrace(uint32_t site, uint32_t object, uint32_t returnAddress) {
  // Always on, so a lasting fault is capped: the first 32, then powers of two.
  static uint64_t count = 0;
  // Only misaligned pointers count; null has its low two bits clear and returns here without being
  // counted.
  if ((object & 3) == 0) return;
  if (!hook_FirstOrPowerOfTwo(++count)) return;
  const GuestContext& c = guest_Context;
  hook_Report(
      "[OBJECT-GETTER-INVALID] site=%08X object=%08X return=%08X eax=%08X esi=%08X edi=%08X "
      "esp=%08X\n",
      site, object, returnAddress, c.eax, c.esi, c.edi, c.esp);
}

// ---- Target lists ----

uint32_t hook_TargetListCheck(uint32_t target, uint32_t manager) {
  if (!hook_InRange(target, 0x10000, 0x3FFFFE8) || !hook_InRange(manager, 0x10000, 0x3FFFFF0)) {
    return 0;
  }
  // The list node sits inside the target at +4, so the neighbours point to target + 4 and not to
  // the target itself. For a target at 0x200000, the next node's +4 word and the previous node's
  // +0 word must both hold 0x200004.
  const uint32_t next = guest_ReadU32(target + 4);
  const uint32_t previous = guest_ReadU32(target + 8);
  if (!LinkAddress(next) || !LinkAddress(previous)) return 0;
  // The target must also name itself at +12 and its manager at +16, which catches a node whose
  // links are sound but which belongs to another list.
  if (guest_ReadU32(target + 12) != target || guest_ReadU32(target + 16) != manager) return 0;
  return guest_ReadU32(next + 4) == target + 4 && guest_ReadU32(previous) == target + 4 ? 1 : 0;
}

void hook_TargetListArm(uint32_t stage, uint32_t manager, uint32_t target) {
  // The bound leaves 96 bytes, so the owner word at +92 still fits.
  if (!TargetManagerOn() || !hook_InRange(target, 0x10000, 0x3FFFFA0)) return;
  int32_t firstFree = -1;
  int32_t index = FindTargetSlot(target, &firstFree);
  const uint32_t current = guest_Context.currentFunction;
  if (stage == 1) {
    // A target that fails straight after insertion is reported and not added to the table, as it
    // has no good state to compare with later.
    if (hook_TargetListCheck(target, manager) == 0) {
      hook_TargetListReport("post-insert", 1, manager, target,
                            index >= 0 ? targets.slots[index].lastGood : 0);
      return;
    }
    // A freed slot is taken before the table grows. With all 2048 in use, the target is left
    // unwatched.
    if (index < 0) index = firstFree;
    if (index < 0) {
      if (targets.used >= 2048) return;
      index = static_cast<int32_t>(targets.used++);
    }
    targets.slots[index] = TargetSlot{target, current};
    if (hook_TakeSample(&targets.armLines, 16)) {
      const uint32_t owner = guest_ReadU32(target + 92);
      hook_Report(
          "[TARGET-LIST-ARM] slot=%u target=%08X vtable=%08X manager=%08X owner=%08X "
          "owner-vtable=%08X current=%08X\n",
          static_cast<uint32_t>(index), target, guest_ReadU32(target), manager, owner,
          hook_InRange(owner, 0x10000, 0x3FFFFFC) ? guest_ReadU32(owner) : 0, current);
    }
    return;
  }
  if (stage != 2) return;
  // After a removal both the self word at +12 and the manager word at +16 must be zero. The slot
  // is released whether or not they are, so the periodic checks no longer visit this target.
  if (guest_ReadU32(target + 16) != 0 || guest_ReadU32(target + 12) != 0) {
    hook_TargetListReport("post-remove", 2, manager, target,
                          index >= 0 ? targets.slots[index].lastGood : 0);
  }
  if (index >= 0) targets.slots[index] = TargetSlot{};
}

void hook_TargetListWatch(uint32_t functionAddress) {
  if (targets.reports != 0 || targets.used == 0) return;
  // Takes turns: each call skips free slots and examines one occupied slot, so its cost stays at
  // one list check. With slots 0 and 2 occupied and slot 1 free, successive calls examine 0, 2, 0.
  // A target without a manager counts as intact.
  for (uint32_t step = 0; step < targets.used; ++step) {
    const uint32_t index = targets.cursor++ % targets.used;
    TargetSlot& slot = targets.slots[index];
    if (slot.target == 0) continue;
    const uint32_t manager = hook_ReadGuestWord(slot.target + 16, 4);
    if (manager != 0 && hook_TargetListCheck(slot.target, manager) == 0) {
      hook_TargetListReport("function-entry", 4, manager, slot.target, slot.lastGood);
    } else {
      slot.lastGood = functionAddress;
    }
    return;
  }
}

void hook_TargetListReport(const char* reason, uint32_t stage, uint32_t manager, uint32_t target,
                           uint32_t previousFunction) {
  // Only the first report is printed, whichever check raised it; later ones just add to the
  // counter. That nonzero counter also stops TargetPass and hook_TargetListWatch.
  if (targets.reports++ != 0) return;
  uint32_t words[5] = {};
  if (hook_InRange(target, 0x10000, 0x3FFFFE8)) {
    for (uint32_t i = 0; i < 5; ++i) words[i] = guest_ReadU32(target + 4 * i);
  }
  const uint32_t owner = hook_InRange(target, 0x10000, 0x3FFFFA0) ? guest_ReadU32(target + 92) : 0;
  std::fprintf(stderr,
               "[TARGET-LIST-CORRUPT] reason=%s stage=%u manager=%08X target=%08X vtable=%08X "
               "next=%08X prev=%08X object=%08X list=%08X owner=%08X previous=%08X current=%08X",
               reason, stage, manager, target, words[0], words[1], words[2], words[3], words[4],
               owner, previousFunction, guest_Context.currentFunction);
  RegistersTail();
  RecentLines("TARGET-LIST-CORRUPT-RECENT", 128);
  std::fflush(stderr);
  guest_Context.entryTraceSwitch = 1;
}

// ---- Particle list ----

namespace {

constexpr uint32_t kParticleHead = 0x30DC94;
// A walk that is still going after this many nodes is reported as a cycle, so a longer list would
// be reported too.
constexpr uint32_t kParticleWalkLimit = 4096;

// lastIntact is the function during which a walk last reached the end of the list. `reported` is
// shared by all reasons, so one fault is printed per run.
struct ParticleState {
  uint32_t calls, lastIntact;
  std::atomic<uint32_t> reported;
};
ParticleState particles;

}  // namespace

void hook_ParticleListWatch(uint32_t functionAddress) {
  // Walks the list on calls 0, 16, 32 and so on. The damage may thus have been done anywhere
  // between the reported previous and current functions, not just in the current one.
  if (particles.calls++ % 16 != 0) return;
  uint32_t node = guest_ReadU32(kParticleHead);
  for (uint32_t walked = 0; node != 0; ++walked) {
    if (walked == kParticleWalkLimit) {
      hook_ParticleListReport("cycle", node, 0, 0, particles.lastIntact, functionAddress);
      return;
    }
    // Must come before the reads below, which follow this address.
    if (!LinkAddress(node)) {
      hook_ParticleListReport("node", node, 0, 0, particles.lastIntact, functionAddress);
      return;
    }
    const uint32_t payload = guest_ReadU32(node + 8);
    // A node without a payload ends the list.
    if (payload == 0) break;
    const uint32_t next = guest_ReadU32(node);
    if (!hook_AlignedInRange(payload, 0x10000, 0x3FFFFD0)) {
      hook_ParticleListReport("payload", node, next, payload, particles.lastIntact,
                              functionAddress);
      return;
    }
    // A null next fails here as well: after a node with a payload the list must lead on to another
    // node, so only a null head ends the loop through its condition.
    if (!LinkAddress(next)) {
      hook_ParticleListReport("next", node, next, payload, particles.lastIntact, functionAddress);
      return;
    }
    node = next;
  }
  // Reached only when the walk found the end of the list; each fault returns earlier and leaves
  // the last good function in place for the report.
  particles.lastIntact = functionAddress;
}

void hook_ParticleListReport(const char* reason, uint32_t node, uint32_t next, uint32_t payload,
                             uint32_t previousFunction, uint32_t currentFunction) {
  if (!hook_OneShot(&particles.reported)) return;
  std::fprintf(stderr,
               "[PARTICLE-LIST-CORRUPT] reason=%s node=%08X next=%08X payload=%08X previous=%08X "
               "current=%08X",
               reason, node, next, payload, previousFunction, currentFunction);
  RegistersTail();
  RecentLines("PARTICLE-LIST-RECENT", 128);
  std::fflush(stderr);
}

// ---- Small-block pool ----

namespace {

constexpr uint32_t kSmallPool = 0x643928;
constexpr uint32_t kPoolAllocate = 0x1F66C0;
constexpr uint32_t kPoolFree = 0x1F6AB0;
constexpr uint32_t kPoolBlocks = 16384;

// What the watch believes about one 16-byte block. `link` is the free-list link recorded at the
// last operation, and `owner` holds the call history of that operation.
struct PoolShadowEntry {
  uint32_t state;  // 0 not seen yet, 1 free, 2 live
  uint32_t link;
  uint32_t owner[16];
};
static_assert(sizeof(PoolShadowEntry) == 72);

// shadowFirst is the pool base that the shadow describes. It starts at 0, which no accepted base
// equals, so the first use always clears the shadow.
struct PoolState {
  PoolShadowEntry shadow[kPoolBlocks];
  uint32_t shadowFirst;
  uint32_t reports;
  HookSwitchAnswer poolSwitch = -1;
};
PoolState pool;

}  // namespace

void hook_SmallPoolOwnershipWatch(uint32_t functionAddress) {
  if (!hook_SwitchPresent("KESTRION_TRACE_SMALL_POOL_OWNERSHIP", &pool.poolSwitch)) return;
  const GuestContext& c = guest_Context;
  if (c.ecx != kSmallPool || (functionAddress != kPoolAllocate && functionAddress != kPoolFree)) {
    return;
  }
  const uint32_t first = guest_ReadU32(kSmallPool);
  const uint32_t end = guest_ReadU32(kSmallPool + 4);
  const uint32_t head = guest_ReadU32(kSmallPool + 8);
  const uint32_t blockSize = guest_ReadU32(kSmallPool + 12);
  const uint32_t count = guest_ReadU32(kSmallPool + 16);
  const uint32_t freeCount = guest_ReadU32(kSmallPool + 20);
  // The header must describe one contiguous run of 16-byte blocks: 16384 blocks span exactly
  // 0x40000 bytes. Capping the count keeps count * 16 from overflowing and keeps each block index
  // inside the shadow.
  if (first <= 0xFFFF || end > kGuestPointerEnd || first >= end || blockSize != 16 ||
      count > kPoolBlocks || end - first != count * 16) {
    return;
  }
  // A different base means the old entries describe other memory, so each block goes back to "not
  // seen yet".
  if (pool.shadowFirst != first) {
    std::memset(pool.shadow, 0, sizeof pool.shadow);
    pool.shadowFirst = first;
  }
  const bool allocate = functionAddress == kPoolAllocate;
  // The watch looks at the pool before the routine has changed it, so the current head is the
  // block about to be handed out. For a free, the block is the first stack argument, just above
  // the return address at esp.
  uint32_t block = head;
  if (!allocate) {
    if (!hook_InRange(c.esp, 0x10000, 0x3FFFFF8)) return;
    block = guest_ReadU32(c.esp + 4);
  }
  // A null head with no free blocks is a pool that has run out, not a damaged one.
  if (allocate && block == 0 && freeCount == 0) return;
  const auto inPool = [&](uint32_t b) { return b >= first && b < end && (b - first) % 16 == 0; };
  const bool blockInPool = inPool(block);
  PoolShadowEntry* s = blockInPool ? &pool.shadow[(block - first) / 16] : nullptr;
  const uint32_t next = hook_ReadGuestWord(block, 4);
  const char* reason = nullptr;
  if (!blockInPool) {
    reason = "invalid-or-empty-head";
  } else if (allocate) {
    // A block on the free list must not be live, and if its free was seen its link must be
    // unchanged. A block not seen yet has no recorded link, so only the general test applies: the
    // link lies in the pool, or is null when at most one block is free.
    if (s->state == 2) {
      reason = "allocate-already-live";
    } else if (s->state == 1 && next != s->link) {
      reason = "free-link-overwritten";
    } else if ((next != 0 && !inPool(next)) || (next == 0 && freeCount > 1)) {
      reason = "invalid-next-link";
    }
  } else if (s->state == 1) {
    reason = "double-free";
  }
  if (reason != nullptr && hook_TakeSample(&pool.reports, 16)) {
    std::fprintf(stderr,
                 "[SMALL-POOL-OWNERSHIP] reason=%s fn=%08X block=%08X head=%08X next=%08X free=%u "
                 "count=%u expected=%08X state=%u esp=%08X ebx=%08X esi=%08X edi=%08X\n",
                 reason, functionAddress, block, head, next, freeCount, count,
                 s != nullptr ? s->link : 0, s != nullptr ? s->state : 0, c.esp, c.ebx, c.esi,
                 c.edi);
    if (s != nullptr) {
      std::fputs("  last-owner:", stderr);
      for (uint32_t i = 0; i < 16; ++i) std::fprintf(stderr, " %08X", s->owner[i]);
      std::fputc('\n', stderr);
    }
    std::fputs("  current:", stderr);
    const uint32_t depth = hook_CallHistoryDepth(32);
    for (uint32_t i = 0; i < depth; ++i) std::fprintf(stderr, " %08X", hook_CallHistoryBack(i));
    std::fputc('\n', stderr);
    std::fflush(stderr);
  }
  // The shadow is updated after the report, so "last-owner" shows the earlier operation and not
  // this one. It is updated after a fault too, so later calls are judged against the newest state.
  if (s == nullptr) return;
  s->state = allocate ? 2 : 1;
  // A freed block goes in front of the old head, so that head is the link expected later. If B is
  // freed while A is the head, B's link is recorded as A, and B's next allocation must find A in
  // its first word.
  s->link = allocate ? next : head;
  for (uint32_t i = 0; i < 16; ++i) s->owner[i] = hook_CallHistoryBack(i);
}

// ---- Spores ----

uint32_t hook_SporePpdGuard(uint32_t site, uint32_t spore, uint32_t propertyPointer, uint32_t key) {
  static std::atomic<uint32_t> lines{0};
  // Returns 1 only when the pointer may be followed. Null gives 0 without a line, since only a
  // nonzero pointer out of range is worth reporting.
  if (propertyPointer == 0) return 0;
  if (hook_InRange(propertyPointer, 0x10000, 0x3FFFFF0)) return 1;
  // The counter is atomic, so calls from several threads still print at most 16 lines; beyond that
  // the pointer is refused silently.
  if (lines.fetch_add(1) >= 16) return 0;
  const uint32_t guid = hook_InRange(spore, 0x10000, 0x3FFFFD7) ? hook_ReadGuestWord(spore + 40) : 0;
  uint32_t flags = 0;
  if (hook_InRange(spore, 0x10000, 0x3FFFFCE)) {
    uint16_t half;
    std::memcpy(&half, guest_HostAddress(spore + 48), 2);
    flags = half;
  }
  std::fprintf(stderr,
               "[SPORE-PPD-INVALID] site=%08X spore=%08X ppd=%08X key=%08X flags=%04X guid=%08X "
               "esp=%08X\n",
               site, spore, propertyPointer, key, flags, guid, guest_Context.esp);
  std::fputs("[SPORE-PPD-INVALID-RECENT]", stderr);
  const uint32_t depth = hook_CallHistoryDepth(24);
  // Prints the history from the highest index down to 0, the reverse of the pool report. Using i -
  // 1 lets the unsigned counter reach index 0 without wrapping.
  for (uint32_t i = depth; i > 0; --i) std::fprintf(stderr, " %08X", hook_CallHistoryBack(i - 1));
  std::fputc('\n', stderr);
  std::fflush(stderr);
  return 0;
}

void hook_SporePredicateTrace(uint32_t stage, uint32_t spore, uint32_t camera, uint32_t position) {
  static uint32_t lines = 0;
  if (host_EnvSwitch("KESTRION_TRACE_SPORE_PREDICATE") == nullptr) return;
  // Taken after the switch test, so calls made while the trace is off do not use up the 256 lines.
  if (!hook_TakeSample(&lines, 256)) return;
  hook_Report("[SPORE-PREDICATE] stage=%u spore=%08X camera=%08X position=%08X\n", stage, spore,
              camera, position);
}

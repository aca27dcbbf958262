// Observers of the game's event system, object teardown, temporary arrays and property slots,
// terrain requests, faction and briefing script events, AI target selection, the PDA screens, the
// datapod flash timer, the secondary-ammo HUD and the survivor state, and two register-clobber
// reports after update calls. None of them changes guest state: the sites restore the registers
// they report on themselves.
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "runtime/hooks/hooks_internal.h"
#include "runtime/hooks/report_text.h"
#include "runtime/hooks/watch_kit.h"

namespace {

// hook_EventAbiTrace matches its caller and target against this pair; a call from another site or
// to another routine never enters the event history.
constexpr uint32_t kDispatchLoop = 0x111D90;
constexpr uint32_t kEventHandler = 0x1113A0;
constexpr uint32_t kTerrainFlags = 0x643384;
constexpr uint32_t kTimeRate = 0x4140D4;

// Reinterprets the 32 bits without converting the number, so 0x3E800000 becomes 0.25. The copy
// through memcpy avoids the undefined behaviour of a pointer cast.
float FloatOfBits(uint32_t bits) {
  float value;
  std::memcpy(&value, &bits, 4);
  return value;
}

// ---- Event calls ----

struct EventRecord {
  // node is the ESI the dispatch loop should still hold after the call, and returned is the ESI it
  // really holds. The fields read from guest memory stay zero when the address they hang from is
  // out of range.
  uint32_t node, returned, next, object, state, type, id, sp;
  // One byte more than the 24 that are copied. The record starts zeroed, so the last byte
  // terminates the text even when the guest name fills all 24.
  char callback[25];
};

struct EventState {
  EventRecord ring[32];
  // count grows with each recorded call and picks the ring slot; filled stops at 32 and tells how
  // many slots hold a record.
  uint32_t count, filled;
  std::atomic<uint32_t> reported;
  HookSwitchAnswer abiSwitch = -1, stackSwitch = -1;
  uint32_t abiLines, stackLines;
  char text[12288];
};
// Members without an initialiser start at zero because the object has static storage; the rings
// and line limits below depend on that too.
EventState events;

}  // namespace

// Writes the ring from oldest to newest and returns the length. With capacity 0 the buffer is not
// touched at all; with an empty ring the text is an empty string.
uint32_t hook_EventHistoryText(char* text, uint32_t capacity) {
  uint32_t length = 0;
  if (capacity == 0) return 0;
  text[0] = '\0';
  for (uint32_t i = 0; i < events.filled; ++i) {
    // The oldest record sits filled places behind count. With count 40 and filled 32 the walk
    // starts at slot 8 and ends at (8 + 31) % 32 = 7, the newest.
    const EventRecord& r = events.ring[(events.count - events.filled + i) % 32];
    if (!hook_AppendTextLine(text, capacity, &length,
                             "[EVENT-HISTORY] node=%08X returned=%08X next=%08X object=%08X "
                             "state=%08X type=%u id=%08X sp=%08X callback=%.24s\n",
                             r.node, r.returned, r.next, r.object, r.state, r.type, r.id, r.sp,
                             r.callback)) {
      break;
    }
  }
  return length;
}

// Records one event-handler call after it returned, and reports the whole history the first time
// the list or the registers look broken. The order of the parameters is ESI, ESP, EDI, unlike
// hook_EventAbiTrace, which takes ESP first.
void hook_EventHistoryReport(uint32_t expectedEsi, uint32_t expectedEsp, uint32_t expectedEdi) {
  const GuestContext& c = guest_Context;
  EventRecord r{};
  r.node = expectedEsi;
  r.returned = c.esi;
  r.sp = c.esp;
  // The upper bound leaves 12 bytes below 0x4000000, just enough for the word at offset 8. The
  // bound for the object works alike: 0x3FFFF54 + 172 = 0x4000000 covers the id at 168.
  if (hook_InRange(r.node, 0x10000, 0x3FFFFF4)) {
    r.next = guest_ReadU32(r.node);
    r.object = guest_ReadU32(r.node + 8);
  }
  if (hook_InRange(r.object, 0x10000, 0x3FFFF54)) {
    r.state = guest_ReadU32(r.object + 4);
    r.type = guest_ReadU32(r.object + 20);
    r.id = guest_ReadU32(r.object + 168);
    std::memcpy(r.callback, guest_HostAddress(r.object + 56), 24);
  }
  // The record is stored before the test below, so the failing call is itself the last line of the
  // printed history.
  events.ring[events.count++ % 32] = r;
  if (events.filled < 32) ++events.filled;
  // A next word of zero counts as broken, whether it was read from the node or left by an
  // unreadable one.
  const bool intact = hook_InRange(r.next, 0x10000, 0x3FFFFF4) && c.esi == expectedEsi &&
                      c.esp == expectedEsp && c.edi == expectedEdi;
  // The intact test comes first and short-circuits, so good calls do not use up the single report.
  if (intact || !hook_OneShot(&events.reported)) return;
  hook_EventHistoryText(events.text, sizeof events.text);
  host_PreviewLogPostText(events.text);
  host_PreviewLog("EVENT-LIST-INVALID",
                  "node=%08X returned=%08X next=%08X object=%08X sp=%08X/%08X edi=%08X/%08X "
                  "last=%08X history=%u",
                  r.node, r.returned, r.next, r.object, c.esp, expectedEsp, c.edi, expectedEdi,
                  c.currentFunction, events.filled);
}

void hook_EventAbiTrace(uint32_t caller, uint32_t target, uint32_t expectedEsp,
                        uint32_t expectedEsi, uint32_t expectedEdi) {
  // This stands before the switch test, so the ring fills and the one-time report works even when
  // KESTRION_TRACE_EVENT_ABI is not set.
  if (caller == kDispatchLoop && target == kEventHandler) {
    hook_EventHistoryReport(expectedEsi, expectedEsp, expectedEdi);
  }
  if (!hook_SwitchPresent("KESTRION_TRACE_EVENT_ABI", &events.abiSwitch)) return;
  const GuestContext& c = guest_Context;
  if (c.esp == expectedEsp && c.esi == expectedEsi && c.edi == expectedEdi) return;
  // Samples are taken after the comparison, so the limit of 128 is spent on mismatches alone.
  if (!hook_TakeSample(&events.abiLines, 128)) return;
  hook_Report("[EVENT-ABI] caller=%08X target=%08X esp=%08X/%08X esi=%08X/%08X edi=%08X/%08X "
              "last=%08X\n",
              caller, target, c.esp, expectedEsp, c.esi, expectedEsi, c.edi, expectedEdi,
              c.currentFunction);
}

void hook_EventStackTrace(uint32_t functionAddress) {
  if (!hook_SwitchPresent("KESTRION_TRACE_EVENT_STACK", &events.stackSwitch)) return;
  if (events.stackLines >= 512) return;
  const uint32_t n = events.stackLines++;
  const GuestContext& c = guest_Context;
  uint32_t words[4];
  for (uint32_t i = 0; i < 4; ++i) {
    // A stack pointer out of range gives 0xFFFFFFFF for all four words. Otherwise each word still
    // has its own pointer check, because only the first address was tested here.
    words[i] = hook_InRange(c.esp, 0x10000, 0x3FFFFFF) ? hook_ReadGuestWord(c.esp + 4 * i, 4,
                                                                            0xFFFFFFFF)
                                                       : 0xFFFFFFFF;
  }
  std::fprintf(stderr,
               "[EVENT-STACK-LITE] #%u fn=%08X esp=%08X ecx=%08X eax=%08X edx=%08X esi=%08X "
               "edi=%08X ebp=%08X stack=%08X/%08X/%08X/%08X\n",
               n, functionAddress, c.esp, c.ecx, c.eax, c.edx, c.esi, c.edi, c.ebp, words[0],
               words[1], words[2], words[3]);
}

// ---- Teardown ----

namespace {

struct TeardownState {
  // Both teardown hooks ask for the same environment name, but each keeps its own answer and its
  // own line limit.
  HookSwitchAnswer stackSwitch = -1, itemSwitch = -1;
  uint32_t stackLines, matching, itemLines;
};
TeardownState teardown;

}  // namespace

void hook_TeardownStackTrace(uint32_t site, uint32_t expectedEsp, uint32_t expectedEsi) {
  if (!hook_SwitchPresent("KESTRION_TRACE_TEARDOWN_STACK", &teardown.stackSwitch)) return;
  if (teardown.stackLines >= 256) return;
  const GuestContext& c = guest_Context;
  const bool mismatch = c.esp != expectedEsp || c.esi != expectedEsi;
  // The first eight matching calls are printed as a baseline, and later ones are dropped. A
  // mismatch skips the counter through the short circuit, so it neither uses up the baseline nor
  // is silenced by it; only the limit of 256 lines stops it.
  if (!mismatch && teardown.matching++ >= 8) return;
  ++teardown.stackLines;
  hook_Report("[TEARDOWN-STACK] site=%08X esp=%08X expected=%08X esi=%08X expected_esi=%08X "
              "ecx=%08X eax=%08X mismatch=%u\n",
              site, c.esp, expectedEsp, c.esi, expectedEsi, c.ecx, c.eax, mismatch ? 1u : 0u);
}

void hook_TeardownItemTrace(uint32_t site, uint32_t actor) {
  if (!hook_SwitchPresent("KESTRION_TRACE_TEARDOWN_STACK", &teardown.itemSwitch)) return;
  // The bound leaves 2688 bytes below 0x4000000, which covers the furthest read, the word at 2684.
  // An actor out of range takes no sample.
  if (!hook_InRange(actor, 0x10000, 0x3FFF580) || !hook_TakeSample(&teardown.itemLines, 2048)) {
    return;
  }
  uint16_t tick;
  std::memcpy(&tick, guest_HostAddress(actor + 436), 2);
  const auto w = [actor](uint32_t offset) { return guest_ReadU32(actor + offset); };
  std::fprintf(stderr,
               "[TEARDOWN-ITEM] site=%08X actor=%08X vt=%08X name=%08X spore=%08X ammo=%08X "
               "model=%08X tick=%04X links=%08X,%08X inventory=%08X,%08X,%08X,%08X esp=%08X "
               "esi=%08X\n",
               site, actor, w(0), w(4), w(8), w(420), w(432), tick, w(524), w(528), w(1976),
               w(1992), w(2416), w(2684), guest_Context.esp, guest_Context.esi);
}

// ---- Temporary arrays ----

namespace {

// The registers a callee has to hand back unchanged, with the ESP expected after the call. EBP is
// not among them.
struct NonvolatileEntry {
  uint32_t ebx, esi, edi, esp, target;
};
struct NestedSlot {
  uint32_t saved, target;
};
struct TempArrayState {
  HookSwitchAnswer arraySwitch = -1;
  // One stack for each entry and exit pair of stages 42 to 53, so calls that nest or recurse are
  // compared with their own entry.
  NonvolatileEntry stacks[6][64];
  uint32_t depth[6];
  NestedSlot slots[16];
  uint32_t leftObject, leftTarget, leftValue, leftCurrent;
  uint64_t releases, localCalls, nestedCalls, sharedCalls;
};
TempArrayState temp;

// Even stages push the registers and odd stages pop and compare them. Stage 46 pushes on pair (46
// - 42) / 2 = 2, and stage 47 pops from the same pair because the division drops the remainder.
void NonvolatileStage(uint32_t stage, uint32_t target) {
  const uint32_t pair = (stage - 42) / 2;
  const GuestContext& c = guest_Context;
  uint32_t& depth = temp.depth[pair];
  if (stage % 2 == 0) {
    // At depth 64 a further entry overwrites slot 63 and the depth stays at 64, which keeps the
    // write inside the array.
    const uint32_t top = depth < 64 ? depth++ : 63;
    temp.stacks[pair][top] = NonvolatileEntry{c.ebx, c.esi, c.edi, c.esp, target};
    return;
  }
  // An exit without a recorded entry is ignored; decrementing here would wrap the unsigned depth.
  if (depth == 0) return;
  const NonvolatileEntry e = temp.stacks[pair][--depth];
  if (e.ebx == c.ebx && e.esi == c.esi && e.edi == c.edi && e.esp == c.esp) return;
  hook_Report("[TEMP-NONVOLATILE-MISMATCH] stage=%u target=%08X depth=%u ebx=%08X->%08X "
              "esi=%08X->%08X edi=%08X->%08X esp=%08X->%08X current=%08X\n",
              stage, e.target, depth, e.ebx, c.ebx, e.esi, c.esi, e.edi, c.edi, e.esp, c.esp,
              c.currentFunction);
}

}  // namespace

void hook_TempArrayTrace(uint32_t stage, uint32_t object, uint32_t target, uint32_t value,
                         uint32_t current) {
  if (!hook_SwitchPresent("KESTRION_TRACE_TEMP_ARRAY", &temp.arraySwitch)) return;
  const GuestContext& c = guest_Context;
  // Stage 59 only stores its four values and prints nothing. They appear as the entry fields of a
  // later stage 56 report, so they describe the latest stage 59 call.
  if (stage == 59) {
    temp.leftObject = object;
    temp.leftTarget = target;
    temp.leftValue = value;
    temp.leftCurrent = current;
    return;
  }
  // This has to run before the address filter for stages 42 to 53 further down. Otherwise a
  // filtered entry or exit would leave the pair's stack unbalanced.
  if (stage >= 42 && stage <= 53) NonvolatileStage(stage, target);
  if (stage == 56 && (object == 0xBF800000 || target == 0xBF800000 || value == 0xBF800000 ||
                      current == 0xBF800000)) {
    hook_Report("[TEMP-ARRAY-MALFORMED-COMPARE] left=%08X right=%08X left_second=%08X "
                "right_second=%08X eax=%08X ebx=%08X ecx=%08X edx=%08X esi=%08X edi=%08X "
                "esp=%08X entry=%08X/%u,%08X/%u\n",
                object, target, value, current, c.eax, c.ebx, c.ecx, c.edx, c.esi, c.edi, c.esp,
                temp.leftObject, temp.leftValue, temp.leftTarget, temp.leftCurrent);
  }
  if (stage >= 24 && stage <= 33) {
    hook_Report("[PROPERTY-SLOT] stage=%u pool=%08X source=%08X value=%08X targetOrCount=%08X "
                "count=%02X eax=%08X ebx=%08X ecx=%08X edx=%08X esi=%08X edi=%08X current=%08X "
                "esp=%08X\n",
                stage, object, target, value, current, hook_ReadGuestByte(object + 2249), c.eax, c.ebx,
                c.ecx, c.edx, c.esi, c.edi, c.currentFunction, c.esp);
  }
  if (stage == 20) {
    // The checked read is used because the object being released may no longer be a valid address;
    // a direct read has no such test.
    const auto w = [object](uint32_t offset) { return hook_ReadGuestWord(object + offset, 4); };
    hook_Report("[SCENE-RELEASE-MISMATCH] n=%llu owner=%08X object=%08X vtable=%08X "
                "fields=%08X,%08X,%08X,%08X paired=%08X pairedVtable=%08X target=%08X esp=%08X\n",
                static_cast<unsigned long long>(++temp.releases), c.edi, object, target, w(4),
                w(8), w(12), w(16), value, hook_ReadGuestWord(value), current, c.esp);
    return;
  }
  // These two filters return before a counter moves, so the numbers printed for local and nested
  // calls count only the calls that pass.
  if (stage >= 6 && stage <= 9 && object < 0x8BF800) return;
  if (stage >= 42 && stage <= 53 && current < 0x8BF800) return;
  // These stages were already printed as property slots above; returning here keeps them out of
  // the shared count.
  if (stage >= 24 && stage <= 33) return;
  uint64_t n = 0;
  bool print = true;
  // Stages 34 to 39 are printed each time, yet they share their counter with the last branch, so
  // they also bring that branch nearer to its limit of 512.
  if (stage >= 34 && stage <= 39) {
    n = ++temp.sharedCalls;
  } else if (stage >= 6 && stage <= 9) {
    n = ++temp.localCalls;
    // After the first 4096 calls only powers of two are printed: 8192 & 8191 is 0 and prints,
    // while 5000 & 4999 is 4992 and does not. A long run thus keeps a thinning trace.
    print = n <= 4096 || (n & (n - 1)) == 0;
  } else if (stage >= 42 && stage <= 53) {
    n = ++temp.nestedCalls;
    print = n <= 4096 || (n & (n - 1)) == 0;
  } else {
    n = ++temp.sharedCalls;
    print = n <= 512 || (n & (n - 1)) == 0;
  }
  if (stage >= 40) {
    // An even stage and the odd one after it share a slot: stages 44 and 45 both give 18 % 16 = 2.
    NestedSlot& slot = temp.slots[((stage - 8) / 2) % 16];
    // The slot is updated before the print test, so an odd stage that is printed compares with its
    // latest entry even if that entry's line was suppressed.
    if (stage % 2 == 0) slot = NestedSlot{value, target};
    if (!print) return;
    const uint32_t slotIndex = ((stage - 8) / 2) % 16;
    hook_Report("[TEMP-NESTED-CALL] n=%llu stage=%u slot=%u target=%08X saved=%08X current=%08X "
                "delta=%d\n",
                static_cast<unsigned long long>(n), stage, slotIndex, slot.target, slot.saved,
                current, static_cast<int32_t>(current - slot.saved));
    return;
  }
  if (!print) return;
  if (stage >= 10) {
    hook_Report("[TEMP-ARRAY-CALL] n=%llu stage=%u local=%08X target=%08X saved=%08X "
                "current=%08X delta=%d\n",
                static_cast<unsigned long long>(n), stage, object, target, value, current,
                static_cast<int32_t>(current - value));
    return;
  }
  // Only stages below 10 get here. For them object is the address of an array header and target
  // that of its allocator, and both are read through the checked read.
  const auto w = [](uint32_t address) { return hook_ReadGuestWord(address, 4); };
  hook_Report("[TEMP-ARRAY] n=%llu stage=%u object=%08X data=%08X count=%08X capacity=%08X "
              "end=%08X size=%08X allocator=%08X current=%08X remaining=%08X owner=%08X "
              "value0=%08X value1=%08X\n",
              static_cast<unsigned long long>(n), stage, object, w(object), w(object + 4),
              w(object + 8), w(object + 12), w(object + 16), target, w(target + 8),
              w(target + 12), w(target + 20), value, current);
}

void hook_TerrainRequestTrace(uint32_t enable, uint32_t terrainFlags) {
  static HookSwitchAnswer terrainSwitch = -1;
  static uint64_t n = 0;
  if (!hook_SwitchPresent("KESTRION_TRACE_TERRAIN_STATE", &terrainSwitch)) return;
  const GuestContext& c = guest_Context;
  // The word at ESP is printed as the caller, which holds only while the return address is still
  // on top of the guest stack.
  hook_Report("[TERRAIN-REQUEST] n=%llu enable=%u flags=%08X active=%u eax=%08X ecx=%08X "
              "esp=%08X caller=%08X\n",
              static_cast<unsigned long long>(++n), enable != 0 ? 1u : 0u, terrainFlags,
              terrainFlags & 1, c.eax, c.ecx, c.esp, hook_ReadGuestWord(c.esp, 4));
}

// ---- Register-clobber reports ----

void hook_TransientUpdateAbiTrace(uint32_t site, uint32_t expectedEsi, uint32_t currentEsi,
                                  uint32_t expectedEdi, uint32_t currentEdi, uint32_t expectedEsp,
                                  uint32_t currentEsp) {
  static uint32_t lines = 0;
  if (expectedEsi == currentEsi && expectedEdi == currentEdi && expectedEsp == currentEsp) return;
  // The equality test above comes first, so the 16 lines go to real register differences and not
  // to normal updates.
  if (!hook_TakeSample(&lines, 16)) return;
  const GuestContext& c = guest_Context;
  hook_Report("[TRANSIENT-UPDATE-ABI] site=%08X esi=%08X/%08X edi=%08X/%08X esp=%08X/%08X "
              "eax=%08X ecx=%08X edx=%08X\n",
              site, currentEsi, expectedEsi, currentEdi, expectedEdi, currentEsp, expectedEsp,
              c.eax, c.ecx, c.edx);
}

void hook_UpdateEsiClobberTrace(uint32_t site, uint32_t expectedEsi, uint32_t currentEsi) {
  static uint32_t lines = 0;
  if (expectedEsi == currentEsi || !hook_TakeSample(&lines, 16)) return;
  const GuestContext& c = guest_Context;
  hook_Report("[UPDATE-ESI-CLOBBER] site=%08X expected=%08X current=%08X eax=%08X ecx=%08X "
              "edx=%08X esp=%08X\n",
              site, expectedEsi, currentEsi, c.eax, c.ecx, c.edx, c.esp);
}

// ---- Faction traces ----

namespace {

// A one-second budget for faction event lines, kept for each thread.
struct FactionWindow {
  uint64_t startMs;
  uint32_t lines, dropped;
  bool started;
};
thread_local FactionWindow factionWindow;

// Facts gathered over several hook calls about one target: type 0 starts a record, types 1 and 2
// add to it, and type 3 prints it.
struct FactionTarget {
  uint32_t target, ai, vehicle;
  int32_t personal;
  uint32_t samples;
  uint64_t lastLineMs;
  bool printed;
};
thread_local FactionTarget factionTarget{0, 0, 0, -1, 0, 0, false};

constexpr const char* kFactionEvents[] = {"BouncerUsed",        "BouncerBribeRequested",
                                          "FactionAttitudeChange", "PlayBriefingScript",
                                          "AsideFadeIn",        "NoAsideFadeIn",
                                          "EnableExit"};

float Standing(uint32_t faction) {
  // The records are 32 bytes apart, so faction 2 is read at 0x323358 + 64 = 0x323398.
  return hook_GuestFloatOrZero(0x323358 + 32 * faction);
}

uint32_t SporeGuid(uint32_t spore) {
  return hook_InRange(spore, 0x10000, 0x3FFFFD4) ? guest_ReadU32(spore + 40) : 0;
}

}  // namespace

// Prints script events whose callback name is in the list. Each name and range test comes before
// the window, so other events do not use its budget.
void hook_FactionEventTrace(uint32_t type, uint32_t scriptEvent) {
  if (!host_PreviewLogActive() || type < 1 || type > 3) return;
  if (!hook_InRange(scriptEvent, 0x10000, 0x3FFFF54)) return;
  char name[97];
  uint32_t length = 0;
  for (; length < 96; ++length) {
    const uint32_t at = scriptEvent + 56 + length;
    if (!guest_IsPointerRange(at, 1)) return;
    name[length] = static_cast<char>(*guest_HostAddress(at));
    if (name[length] == '\0') break;
  }
  // No terminator was found in 96 bytes, so the text is not taken for a name; the longest one
  // accepted has 95 characters.
  if (length == 96) return;
  bool listed = false;
  for (const char* candidate : kFactionEvents) {
    // The four-byte comparison is a quick rejection. strcmp then decides, so the match is exact
    // and case-sensitive.
    if (std::memcmp(candidate, name, 4) == 0 && std::strcmp(candidate, name) == 0) {
      listed = true;
      break;
    }
  }
  if (!listed) return;
  FactionWindow& window = factionWindow;
  const uint64_t now = hook_NowMs();
  // The started flag opens the first window whatever the clock reads. The dropped count is not
  // cleared here: of 40 events in one second 32 are printed, and the next printed line reports
  // dropped=8.
  if (!window.started || now - window.startMs >= 1000) {
    window.started = true;
    window.startMs = now;
    window.lines = 0;
  }
  if (window.lines >= 32) {
    ++window.dropped;
    return;
  }
  ++window.lines;
  static const char* const phases[] = {"dispatch-setup", "cancel", "registered"};
  const auto w = [scriptEvent](uint32_t offset) { return guest_ReadU32(scriptEvent + offset); };
  host_PreviewLogEvery(
      "faction-event",
      "phase=%s event=%08X id=%u type=%u lua=%08X callback=%s data=%08X,%08X,%08X,%08X active=%u "
      "free=%u high_water=%u to_player=%.6g,%.6g,%.6g,%.6g,%.6g,%.6g,%.6g,%.6g dropped=%u",
      phases[type - 1], scriptEvent, w(168), w(20), w(4), name, w(24), w(28), w(32), w(36),
      guest_ReadU32(0x30E7A0), guest_ReadU32(0x30E7B0), guest_ReadU32(0x365EB4),
      static_cast<double>(Standing(0)), static_cast<double>(Standing(1)),
      static_cast<double>(Standing(2)), static_cast<double>(Standing(3)),
      static_cast<double>(Standing(4)), static_cast<double>(Standing(5)),
      static_cast<double>(Standing(6)), static_cast<double>(Standing(7)), window.dropped);
  window.dropped = 0;
}

void hook_FactionTargetTrace(uint32_t type, uint32_t target, uint32_t a, uint32_t b) {
  if (!host_PreviewLogActive()) return;
  FactionTarget& t = factionTarget;
  switch (type) {
    case 0:
      // A new target clears the gathered facts but keeps the sample count and the time of the last
      // line, so changing targets cannot get round the 500 ms limit.
      t = FactionTarget{target, 0, 0, -1, t.samples, t.lastLineMs, t.printed};
      return;
    case 1:
      // Facts about a target other than the one type 0 announced are ignored, which keeps its AI
      // and vehicle out of the record.
      if (t.target == target) {
        t.ai = a;
        t.vehicle = b;
      }
      return;
    case 2:
      t.personal = static_cast<int32_t>(b);
      return;
    case 3:
      break;
    default:
      return;
  }
  // Counted before the time limit, so the printed number includes the calls that were held back
  // since the last line.
  ++t.samples;
  const uint64_t now = hook_NowMs();
  if (t.printed && now - t.lastLineMs < 500) return;
  if (!hook_InRange(target, 0x10000, 0x3FFFFA0) || a > 7 || b > 3) return;
  const uint32_t faction = a, global = b;
  // Bit 1 stands for a global value of 0 and bit 0 for a personal value below 2: global 0 with
  // personal 1 gives 3. The initial personal value of -1 also sets bit 0, so a missing type 2 call
  // shows up as a reason.
  const uint32_t redReason = (global == 0 ? 2u : 0u) + (t.personal < 2 ? 1u : 0u);
  const uint32_t colour = redReason != 0 ? guest_ReadU32(0x30E5A4)
                          : faction == 0 ? guest_ReadU32(0x30E5A0)
                                         : 0x80C02020;
  const uint32_t owner = guest_ReadU32(target + 92);
  const uint32_t ownerGuid =
      hook_InRange(owner, 0x10000, 0x3FFFFF4) ? SporeGuid(guest_ReadU32(owner + 8)) : 0;
  // The bound covers the furthest AI word, at 1304. An unreadable AI prints faction 0xFFFFFFFF and
  // zeros for its range and enemies.
  const bool aiReadable = hook_InRange(t.ai, 0x10000, 0x3FFFAE4);
  const uint32_t aiFaction = aiReadable ? guest_ReadU32(t.ai + 1188) : 0xFFFFFFFF;
  const float bias = aiReadable ? hook_GuestFloatOrZero(t.ai + 1076) : 0.0f;
  uint32_t enemy[4] = {};
  float distance[4] = {};
  for (uint32_t k = 0; aiReadable && k < 4; ++k) {
    enemy[k] = guest_ReadU32(t.ai + 1080 + 8 * k);
    // The bias is added only to occupied entries, so an empty one prints exactly 0.
    distance[k] = enemy[k] != 0 ? hook_GuestFloatOrZero(t.ai + 1084 + 8 * k) + bias : 0.0f;
  }
  const uint32_t vehicleGuid =
      hook_InRange(t.vehicle, 0x10000, 0x3FFFFF4) ? SporeGuid(guest_ReadU32(t.vehicle + 8)) : 0;
  const bool vehicleReadable = hook_InRange(t.vehicle, 0x10000, 0x3FFFDA8);
  host_PreviewLog(
      "faction-target",
      "target=%08X owner=%08X guid=%08X ai=%08X ai_faction=%u player_vehicle=%08X "
      "player_guid=%08X visible_faction=%u trespass=%08X faction=%u standing=%.6g personal=%u "
      "global=%u red_reason=%u selected_color=%08X hostile_range=%.5g "
      "enemies=%08X:%.4g,%08X:%.4g,%08X:%.4g,%08X:%.4g samples=%u",
      target, owner, ownerGuid, t.ai, aiFaction, t.vehicle, vehicleGuid,
      vehicleReadable ? guest_ReadU32(t.vehicle + 244) : 0,
      vehicleReadable ? guest_ReadU32(t.vehicle + 596) : 0, faction,
      static_cast<double>(Standing(faction)), static_cast<uint32_t>(t.personal), global, redReason,
      colour, static_cast<double>(aiReadable ? hook_GuestFloatOrZero(t.ai + 1304) : 0.0f), enemy[0],
      static_cast<double>(distance[0]), enemy[1], static_cast<double>(distance[1]), enemy[2],
      static_cast<double>(distance[2]), enemy[3], static_cast<double>(distance[3]), t.samples);
  t.samples = 0;
  t.printed = true;
  t.lastLineMs = now;
}

// ---- PDA ----

void hook_PdaIntelLog(uint32_t pdaView, uint32_t type) {
  if (!host_PreviewLogActive() || type < 1 || type > 3) return;
  if (!hook_InRange(pdaView, 0x10000, 0x3FFFC30)) return;
  const uint32_t campaign = guest_ReadU32(pdaView + 36);
  const uint32_t suit = guest_ReadU32(pdaView + 408);
  if (!hook_InRange(campaign, 0x10000, 0x3FF1C80) || suit > 3) return;
  uint32_t shown = 0, killed = 0, captured = 0, earned = 0;
  for (uint32_t card = 0; card < 13; ++card) {
    // Thirteen cards of 40 bytes make the 520 bytes of a suit. Suit 2, card 5 lies at 56136 + 1040
    // + 200 = 57376 from the campaign.
    const uint32_t at = campaign + 56136 + 520 * suit + 40 * card;
    const uint32_t bit = 1u << card;
    if (*guest_HostAddress(at) != 0) shown |= bit;
    const uint32_t state = guest_ReadU32(at + 4);
    if (state == 2) killed |= bit;
    if (state == 3) captured |= bit;
    // Cards 0 to 8 earn 2 to 10, cards 9 to 11 earn 30 each and card 12 earns nothing, so a full
    // suit adds up to 54 + 90 = 144.
    if (state == 2 || state == 3) earned += card <= 8 ? card + 2 : card <= 11 ? 30 : 0;
  }
  static const char* const stages[] = {"enter", "award", "exit"};
  host_PreviewLog("pda-intel",
                  "stage=%s suit=%u displayed=%.6g target=%.6g earned=%u captured=%04X "
                  "killed=%04X shown=%04X pending=%04X timer=%.6g animating=%u rank=%u",
                  stages[type - 1], suit, static_cast<double>(hook_GuestFloatOrZero(pdaView + 952)),
                  static_cast<double>(hook_GuestFloatOrZero(pdaView + 956)), earned, captured, killed, shown,
                  (killed | captured) & ~shown, static_cast<double>(hook_GuestFloatOrZero(pdaView + 944)),
                  hook_ReadGuestByte(pdaView + 948), guest_ReadU32(pdaView + 412));
}

void hook_PdaStoreRenderTrace(uint32_t phase, uint32_t view, uint32_t category, uint32_t item,
                              uint32_t row, uint32_t value, uint32_t stackWord) {
  static uint32_t lines = 0;
  // The environment is asked on each call here, with no stored answer. The esp field of the line
  // is the stackWord argument, not the ESP of the guest context.
  if (host_EnvSwitch("KESTRION_TRACE_PDA_STORE") == nullptr || !hook_TakeSample(&lines, 512)) {
    return;
  }
  const GuestContext& c = guest_Context;
  hook_Report("[PDA-STORE-RENDER] phase=%u view=%08X category=%u item=%08X row=%u value=%08X "
              "esp=%08X eax=%08X ecx=%08X edx=%08X esi=%08X edi=%08X\n",
              phase, view, category, item, row, value, stackWord, c.eax, c.ecx, c.edx, c.esi,
              c.edi);
}

// ---- Datapod, secondary ammo, survivor ----

void hook_DatapodFlashTimerTrace(uint32_t datapodVm, float dt, float timer) {
  static HookSwitchAnswer datapodSwitch = -1;
  static struct {
    uint32_t vm;
    float startTimer;
    uint64_t startMs;
    uint32_t samples;
  } window{};
  if (!hook_SwitchPresent("KESTRION_TRACE_DATAPOD_FLASH", &datapodSwitch)) return;
  if (!hook_InRange(datapodVm, 0x10000, 0x3FF0000)) return;
  const uint32_t mode = guest_ReadU32(datapodVm + 38548);
  if (mode == 0xFFFFFFFF) return;
  // A window restarts for another object or when the timer falls below its starting value. A fall
  // that stays above it does not count: after a start at 2.0, going from 5.0 to 3.0 keeps the
  // window.
  if (datapodVm != window.vm || timer < window.startTimer) {
    window.vm = datapodVm;
    window.startTimer = timer;
    window.startMs = hook_NowMs();
    window.samples = 0;
  }
  // Every fifteenth sample prints the guest time and the host time passed since the window began,
  // so the two clocks can be compared.
  if (++window.samples % 15 != 0) return;
  hook_Report("[DATAPOD-FLASH-TIMER] vm=%08X samples=%u dt=%.9g timer=%.9g guest_elapsed=%.9g "
              "host_elapsed_ms=%llu mode=%u current=%08X\n",
              datapodVm, window.samples, static_cast<double>(dt), static_cast<double>(timer),
              static_cast<double>(timer - window.startTimer),
              static_cast<unsigned long long>(hook_NowMs() - window.startMs), mode,
              guest_Context.currentFunction);
}

void hook_SecondaryAmmoTrace(uint32_t stage, uint32_t hudItem, uint32_t value) {
  static HookSwitchAnswer ammoSwitch = -1;
  static uint32_t lines = 0;
  if (!hook_SwitchPresent("KESTRION_TRACE_SECONDARY_AMMO", &ammoSwitch)) return;
  if (!hook_InRange(hudItem, 0x10000, 0x3FFFF80) || !hook_TakeSample(&lines, 256)) return;
  const auto f = [hudItem](uint32_t offset) {
    return static_cast<double>(hook_GuestFloatOrZero(hudItem + offset));
  };
  const auto w = [hudItem](uint32_t offset) { return guest_ReadU32(hudItem + offset); };
  hook_Report("[SECONDARY-AMMO] stage=%u hud=%08X ammo=%d max=%d texture=%08X inactive=%.9g "
              "fade=%.9g scale=%.9g flash_time=%.9g flash_alpha=%.9g flash_speed=%.9g pre=%08X "
              "flash_color=%08X flap=%.9g value=%08X current=%08X\n",
              stage, hudItem, static_cast<int32_t>(w(44)), static_cast<int32_t>(w(48)), w(56),
              f(60), f(64), f(72), f(80), f(84), f(88), w(92), w(96), f(112), value,
              guest_Context.currentFunction);
}

void hook_SurvivorStateTrace(uint32_t stage, uint32_t ai, uint32_t human, uint32_t context,
                             uint32_t ratioBits, uint32_t lastHpBits, uint32_t state,
                             uint32_t survivor) {
  static HookSwitchAnswer flashSwitch = -1;
  static uint32_t samples = 0;
  if (!hook_SwitchNonEmpty("KESTRION_TRACE_SCREEN_FLASH", &flashSwitch)) return;
  const float ratio = FloatOfBits(ratioBits);
  const float lastHp = FloatOfBits(lastHpBits);
  // The snapshot is taken before the line limit and the filter below, so it keeps up to date after
  // the 128 lines are spent. It does need the switch, which is tested first.
  if (stage == 1 || stage == 2) {
    hook_SurvivorSnapshot = SurvivorSnapshot{1,     stage,  ai,    context, ratio,
                                             lastHp, state, survivor, hook_NowMs()};
  }
  if (samples >= 128) return;
  // Stage 1 is quiet while the ratio is above 0.25 and the state is not the survivor state; a
  // ratio of exactly 0.25 is printed.
  if (stage == 1 && ratio > 0.25f && state != survivor) return;
  hook_Report("[SURVIVOR-STATE] sample=%u stage=%u ai=%08X human=%08X context=%08X ratio=%g "
              "last_hp=%g state=%08X survivor=%08X time_rate=%g\n",
              samples++, stage, ai, human, context, static_cast<double>(ratio),
              static_cast<double>(lastHp), state, survivor,
              static_cast<double>(hook_GuestFloatOrZero(kTimeRate)));
}

// Actor and AI hooks: the actor-query count clamp and class filter, the guards and register
// restores around the AI's stimulus processing, the stimulus snapshots that explain a guard exit,
// the range gate behind the OGBugs option, and the actor and AI traces.
#include "runtime/hooks/hooks_internal.h"

#include <windows.h>

#include <cmath>
#include <cstring>

#include "runtime/options/options.h"

namespace {

constexpr uint32_t kActorQueryRows = 128;
constexpr uint32_t kActorClassFirst = 0x200000;
constexpr uint32_t kActorClassLast = 0x3FFFFF;
constexpr uint32_t kAiClassFirst = 0x200000;
constexpr uint32_t kAiClassLast = 0x32FFF8;
// The word at 1208 lies inside the 1344 bytes that hook_AiStimulusSnapshot range-checks, so
// reading it needs no check of its own. Keep kSnapshotBytes at 1212 or more.
constexpr uint32_t kAiDepthOffset = 1208;
constexpr uint32_t kAiDepthLast = 4;
constexpr uint32_t kAiUpdateEntry = 0x6B150;
constexpr uint32_t kRangeGateClass = 0x2E21A8;
constexpr uint32_t kActorInitQuietClass = 0x2E60E0;
constexpr uint32_t kProbeReports = 16;
constexpr uint32_t kProbeDelayLast = 60000;

constexpr uint32_t kSnapshotSlots = 256;
constexpr uint32_t kSnapshotBytes = 1344;
constexpr uint32_t kSnapshotWords = kSnapshotBytes / 4;
constexpr uint32_t kSnapshotWriteLines = 96;

struct StimulusSnapshot {
  uint32_t object;
  // Orders several snapshots of one object, so that an exit is matched with the latest entry.
  uint32_t sequence;
  uint32_t inUse;
  uint32_t words[kSnapshotWords];
};

struct StimulusSnapshotTable {
  // Guards nextSequence and every slot. The helpers below hold it exclusively for the whole of a
  // snapshot or a report.
  SRWLOCK lock = SRWLOCK_INIT;
  uint32_t nextSequence = 0;
  StimulusSnapshot slots[kSnapshotSlots];
};
StimulusSnapshotTable snapshots;

uint32_t clampReports = 0;
uint32_t filterDrops = 0;
std::atomic<uint32_t> probesStarted{0};
std::atomic<uint32_t> processStackReported{0};
uint32_t actorInitCalls = 0;
uint32_t callAbiLines = 0;

HookSwitchAnswer dispatchTrace = -1;
HookSwitchAnswer actorInitTrace = -1;
HookSwitchAnswer baseInitTrace = -1;
HookSwitchAnswer callAbiTrace = -1;
HookSwitchAnswer initStackTrace = -1;
HookSwitchAnswer vtableTrace = -1;
HookSwitchAnswer vtableRepair = -1;

// These are kept per thread, so initialisations running on different threads don't overwrite each
// other's remembered object or stack.
thread_local uint32_t expectedActor = 0;
thread_local uint32_t initStackOwner = 0;
thread_local uint32_t initStackAddress = 0;

bool InRange(uint32_t value, uint32_t first, uint32_t last) {
  // One unsigned comparison tests both ends, which are inclusive. A value below first wraps to a
  // huge number: 0x1FFFFF - 0x200000 is 0xFFFFFFFF, well above the span. It needs first <= last.
  return value - first <= last - first;
}

bool VtableTraceOn() {
  return hook_SwitchPresent("KESTRION_TRACE_AI_VTABLE", &vtableTrace);
}
bool VtableRepairOn() {
  return hook_SwitchPresent("KESTRION_TEST_REPAIR_AI_VTABLE", &vtableRepair);
}

// A stack word as far as it lies inside guest memory (a word at or past its end reads as 0).
uint32_t StackWord(uint32_t address) {
  // The sum is formed in 64 bits because an address such as 0xFFFFFFFE would wrap to 2 in 32 bits
  // and pass the test.
  return uint64_t{address} + 4 <= kGuestPointerEnd ? guest_ReadU32(address) : 0;
}

// The probe's delay: a whole decimal number of 1..60000 read straight from the environment into
// a 32-character buffer, else 0.
uint32_t ProbeDelayMs() {
  char value[32];
  const DWORD length =
      GetEnvironmentVariableA("KESTRION_TRACE_ACTOR_QUERY_STALL_MS", value, sizeof value);
  // The call returns 0 for an unset variable, and the needed size including the terminator when
  // the buffer is too small. A length of 32 or more therefore means that the buffer holds no
  // usable text; 31 characters still fit.
  if (length == 0 || length >= sizeof value) return 0;
  uint32_t delay = 0;
  for (DWORD i = 0; i < length; ++i) {
    if (value[i] < '0' || value[i] > '9') return 0;
    delay = delay * 10 + static_cast<uint32_t>(value[i] - '0');
    // Testing inside the loop keeps the number from overflowing on long input: delay is at most
    // 60000 before a step, so it reaches 600009 at most.
    if (delay > kProbeDelayLast) return 0;
  }
  return delay;
}

DWORD WINAPI StallProbeThread(void* parameter) {
  hook_ActorQueryStallProbe(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(parameter)));
  return 0;
}

void StartStallProbe(uint32_t event, uint32_t delayMs) {
  // Stored before the thread is created, so that the probe finds the id of the thread it reports
  // on from its first instruction.
  hook_ActorQueryProbeThread.store(GetCurrentThreadId());
  // Packs both values into the single thread parameter: the delay in the low 24 bits, the event
  // above. Event 3 with 500 ms becomes 0x030001F4. A delay is at most 60000 and an event at most
  // 16, so neither spills over, even in 32 bits.
  const uintptr_t parameter = (uintptr_t{event} << 24) | delayMs;
  HANDLE thread =
      CreateThread(nullptr, 0, StallProbeThread, reinterpret_cast<void*>(parameter), 0, nullptr);
  if (thread == nullptr) return;  // a probe that cannot start is only a missing report
  probesStarted.fetch_add(1);
  // Closing the handle only gives up this reference; the thread runs on by itself.
  CloseHandle(thread);
}

// The in-use slot of the object with the highest sequence number, or null (lock held).
StimulusSnapshot* NewestSnapshot(uint32_t object) {
  StimulusSnapshot* newest = nullptr;
  for (StimulusSnapshot& slot : snapshots.slots) {
    if (slot.inUse != 0 && slot.object == object &&
        (newest == nullptr || slot.sequence > newest->sequence)) {
      newest = &slot;
    }
  }
  return newest;
}

// The caller must have checked that kSnapshotBytes are readable at the object, since the copy
// below doesn't test it. Each snapshot holds its slot until ReportGuardExit releases it.
void TakeSnapshot(uint32_t object) {
  AcquireSRWLockExclusive(&snapshots.lock);
  StimulusSnapshot* empty = nullptr;
  for (StimulusSnapshot& slot : snapshots.slots) {
    if (slot.inUse == 0) {
      empty = &slot;
      break;
    }
  }
  if (empty != nullptr) {
    empty->object = object;
    empty->sequence = ++snapshots.nextSequence;
    empty->inUse = 1;
    std::memcpy(empty->words, guest_HostAddress(object), kSnapshotBytes);
  } else {
    // With all 256 slots in use, the snapshot is skipped and the guard itself is unaffected. The
    // matching exit then reports a missing snapshot, or pairs with an older one of the same
    // object.
    hook_Report("[AI-STIMULUS-DIFF] snapshot-capacity object=%08X\n", object);
  }
  ReleaseSRWLockExclusive(&snapshots.lock);
}

void ReportGuardExit(uint32_t object, uint32_t result, uint32_t entry, uint32_t expectedDepth) {
  AcquireSRWLockExclusive(&snapshots.lock);
  StimulusSnapshot* slot = NewestSnapshot(object);
  // The slot is released on success as well as on failure; otherwise normal traffic would fill the
  // table. Taking the newest first also pairs nested entries of one object in last-in, first-out
  // order. Its words stay readable below because the lock is still held.
  if (slot != nullptr) slot->inUse = 0;
  if (result == 0) {
    const uint32_t current = guest_ReadU32(object);
    const uint32_t depth = guest_ReadU32(object + kAiDepthOffset);
    if (slot != nullptr) {
      uint32_t changes = 0;
      for (uint32_t i = 0; i < kSnapshotWords; ++i) {
        const uint32_t now = guest_ReadU32(object + 4 * i);
        if (now == slot->words[i]) continue;
        // Counts every changed word but prints only the first 96: with 100 changes, 96 lines
        // appear and the summary says changes=100. The depth word is number 302 and would print as
        // +4B8.
        if (++changes <= kSnapshotWriteLines) {
          hook_Report("  [AI-STIMULUS-WRITE] +%03X %08X -> %08X\n", 4 * i, slot->words[i], now);
        }
      }
      hook_Report(
          "[AI-STIMULUS-DIFF] object=%08X changes=%u entry-vtable=%08X current-vtable=%08X "
          "expected-depth=%u current-depth=%08X guard-exit=%u\n",
          object, changes, entry, current, expectedDepth, depth, 1u);
    } else {
      hook_Report(
          "[AI-STIMULUS-DIFF] snapshot-missing object=%08X entry-vtable=%08X "
          "current-vtable=%08X expected-depth=%u current-depth=%08X guard-exit=%u\n",
          object, entry, current, expectedDepth, depth, 1u);
    }
  }
  ReleaseSRWLockExclusive(&snapshots.lock);
}

}  // namespace

uint32_t hook_ActorQueryProbesStarted() {
  return probesStarted.load();
}

// Counts up to 128 pass through unchanged and leave no trace; larger ones become 128. The total of
// clamps goes on rising even when the report is held back, so n in the log shows how many really
// occurred.
uint32_t hook_ActorQueryCountClamp(uint32_t site, uint32_t count) {
  if (count <= kActorQueryRows) return count;
  const uint32_t n = ++clampReports;
  if (hook_FirstOrPowerOfTwo(n)) {
    // The message spells the limit out as 00000080, so it must be edited together with
    // kActorQueryRows.
    hook_Report(
        "[ACTOR-QUERY-COUNT] n=%u site=%08X count=%08X clamped=00000080 eax=%08X ecx=%08X "
        "edx=%08X esp=%08X\n",
        n, site, count, guest_Context.eax, guest_Context.ecx, guest_Context.edx, guest_Context.esp);
  }
  return kActorQueryRows;
}

// Returns the actor itself when its first word lies in the class range, else 0. A null actor is an
// ordinary empty result and isn't counted as a drop.
uint32_t hook_ActorQueryFilter(uint32_t rowIndex, uint32_t item, uint32_t actor) {
  if (actor == 0) return 0;
  // The range check must come first, because the class word is read through the pointer being
  // judged.
  if (guest_IsPointerRange(actor, 4) &&
      InRange(guest_ReadU32(actor), kActorClassFirst, kActorClassLast)) {
    return actor;
  }
  const uint32_t n = ++filterDrops;
  // Only the first 16 drops can start a probe. This bounds the number of threads and also the
  // event number packed into their parameter.
  if (n <= kProbeReports) {
    const uint32_t delay = ProbeDelayMs();
    if (delay != 0) StartStallProbe(n, delay);
  }
  if (hook_FirstOrPowerOfTwo(n)) {
    hook_Report("[ACTOR-QUERY-FILTER] n=%u result_index=%u item=%08X item_vtable=%08X actor=%08X\n",
                n, rowIndex, item, hook_ReadGuestWord(item), actor);
  }
  return 0;
}

uint32_t hook_AiRangeGate(uint32_t ai, uint32_t target, uint32_t heightBits) {
  if (options_OgBugs() == 1) return 1;
  // The target needs 232 bytes because the float read below sits at 228 and takes four more.
  if (!guest_IsPointerRange(ai, 4) || !guest_IsPointerRange(target, 232)) return 0;
  const uint32_t a = guest_ReadU32(ai);
  if (!guest_IsPointerRange(a, 4)) return 0;
  const uint32_t b = guest_ReadU32(a);
  if (!guest_IsPointerRange(b, 4)) return 0;
  // The class word is reached through three reads, ai to a to b to the word, each with its pointer
  // checked beforehand. The height limit applies to this one class only; other classes pass at
  // once.
  if (guest_ReadU32(b) != kRangeGateClass) return 1;
  const float height = hook_BitsFloat(heightBits);
  const float y = hook_ReadGuestFloat(target + 228);
  // A NaN or infinity on either side closes the gate. Otherwise the distance counts in both
  // directions: 10.0 against 8.95 passes, 10.0 against 8.8 doesn't.
  return std::isfinite(height) && std::isfinite(y) && std::fabs(height - y) <= 1.1f ? 1 : 0;
}

uint32_t hook_AiCalleeSavedEspRestore(uint32_t expected, uint32_t actual) {
  // The returned value is the expected one whether or not tracing is on; the switch affects only
  // the report. It is asked after the mismatch test, so matching calls skip the lookup.
  if (expected != actual && VtableTraceOn()) {
    hook_Report("[AI-CALLEE-SAVED] ProcessStimuli ESP expected=%08X actual=%08X restored=1\n",
                expected, actual);
  }
  return expected;
}

uint32_t hook_AiCalleeSavedEsiRestore(uint32_t expected, uint32_t actual) {
  if (expected != actual && VtableTraceOn()) {
    hook_Report("[AI-CALLEE-SAVED] ProcessStimuli ESI expected=%08X actual=%08X restored=1\n",
                expected, actual);
  }
  return expected;
}

uint32_t hook_AiProcessStackRestore(uint32_t site, uint32_t expected, uint32_t actual) {
  // One report covers all sites together for the whole run, and no switch is needed. Later
  // mismatches are still corrected, but silently.
  if (expected != actual && hook_OneShot(&processStackReported)) {
    hook_Report("[AI-PROCESS-STACK] site=%08X expected=%08X actual=%08X restored=1\n", site,
                expected, actual);
  }
  return expected;
}

uint32_t hook_AiVtableRepair(uint32_t site, uint32_t object, uint32_t entry) {
  if (!guest_IsPointerRange(object, 4)) return 0;
  const uint32_t current = guest_ReadU32(object);
  // At this site the word is only read and handed back; the entry argument isn't used and nothing
  // is written, even with the repair switch on.
  if (site == kAiUpdateEntry) {
    if (!InRange(current, kAiClassFirst, kAiClassLast) && (VtableTraceOn() || VtableRepairOn())) {
      hook_Report("[AI-VTABLE] invalid-entry site=%08X object=%08X current=%08X\n", site, object,
                  current);
    }
    return current;
  }
  if (current == entry) return current;
  const bool repair = VtableRepairOn();
  hook_Report("[AI-VTABLE] changed site=%08X object=%08X entry=%08X current=%08X repair=%u\n", site,
              object, entry, current, repair ? 1u : 0u);
  // The old word is put back only if it is itself in the class range, so that one bad value
  // doesn't replace another.
  if (repair && InRange(entry, kAiClassFirst, kAiClassLast)) guest_WriteU32(object, entry);
  // Read again after the possible write: the caller gets entry after a repair and the changed word
  // otherwise.
  return guest_ReadU32(object);
}

// Stage 0 belongs before the guarded work and any other stage after it. The two calls must come in
// pairs for an object, since the second one releases the slot that the first one took.
uint32_t hook_AiStimulusSnapshot(uint32_t stage, uint32_t object, uint32_t entry,
                                 uint32_t expectedDepth) {
  if (!guest_IsPointerRange(object, kSnapshotBytes)) return 0;
  const bool snapshotsOn = VtableTraceOn() || VtableRepairOn();
  if (stage == 0) {
    if (snapshotsOn) TakeSnapshot(object);
    return 1;
  }
  const uint32_t current = guest_ReadU32(object);
  // All three conditions must hold: the class word is unchanged, it lies in the class range, and
  // the depth is at most 4. The depth is unsigned, so a negative one fails too. expectedDepth only
  // goes into the report and has no say in the result.
  const uint32_t result = current == entry && InRange(current, kAiClassFirst, kAiClassLast) &&
                                  guest_ReadU32(object + kAiDepthOffset) <= kAiDepthLast
                              ? 1
                              : 0;
  if (snapshotsOn) ReportGuardExit(object, result, entry, expectedDepth);
  return result;
}

// ---- Traces ----

void hook_ActorDispatchTrace(uint32_t caller, uint32_t manager, uint32_t object, uint32_t stack) {
  if (!hook_SwitchPresent("KESTRION_TRACE_ACTOR_DISPATCH", &dispatchTrace)) return;
  // Readable objects are the normal case and stay silent; only a pointer that fails the check is
  // logged.
  if (guest_IsPointerRange(object, 4)) return;
  hook_Report(
      "[ACTOR-DISPATCH] invalid caller=%08X manager=%08X object=%08X stack=%08X "
      "stack_words=%08X,%08X,%08X,%08X\n",
      caller, manager, object, stack, StackWord(stack), StackWord(stack + 4), StackWord(stack + 8),
      StackWord(stack + 12));
}

void hook_ActorInitTrace(uint32_t stage, uint32_t object, uint32_t first, uint32_t second) {
  if (!hook_SwitchPresent("KESTRION_TRACE_ACTOR_INIT", &actorInitTrace)) return;
  if (stage == 1) expectedActor = object;
  const uint32_t n = ++actorInitCalls;
  // Checking 0x800 bytes covers both reads, at 0 and at 0x5A0. An unreadable object shows zeros in
  // both fields.
  const bool readable = guest_IsPointerRange(object, 0x800);
  const uint32_t classWord = readable ? guest_ReadU32(object) : 0;
  const uint32_t member = readable ? guest_ReadU32(object + 0x5A0) : 0;
  // After 128 calls, the common class is muted except in stage 2. An unreadable object has class
  // word 0, so it is still reported.
  if (n > 128 && stage != 2 && classWord == kActorInitQuietClass) return;
  hook_Report(
      "[ACTOR-INIT] stage=%u object=%08X expected=%08X vtable=%08X member5A0=%08X arg1=%08X "
      "arg2=%08X\n",
      stage, object, expectedActor, classWord, member, first, second);
}

void hook_AiBaseInitTrace(uint32_t stage, uint32_t owner, uint32_t value1, uint32_t value2,
                          uint32_t stack) {
  if (!hook_SwitchPresent("KESTRION_TRACE_AI_BASE_INIT", &baseInitTrace)) return;
  hook_Report(
      "[AI-BASE-INIT] stage=%u owner=%08X value1=%08X value2=%08X stack=%08X "
      "words=%08X,%08X,%08X,%08X\n",
      stage, owner, value1, value2, stack, StackWord(stack), StackWord(stack + 4),
      StackWord(stack + 8), StackWord(stack + 12));
}

void hook_AiCallAbiTrace(uint32_t site, uint32_t expectedEsp, uint32_t expectedEsi,
                         uint32_t expectedEdi) {
  const GuestContext& c = guest_Context;
  if (c.esp == expectedEsp && c.esi == expectedEsi && c.edi == expectedEdi) return;
  if (!hook_SwitchPresent("KESTRION_TRACE_AI_UPDATE_STACK", &callAbiTrace)) return;
  // Asked last, so calls with matching registers or with the switch off don't use up the sample
  // budget.
  if (!hook_TakeSample(&callAbiLines, 32)) return;
  hook_Report(
      "[AI-CALL-ABI] site=%08X esp=%08X expected=%08X esi=%08X expected=%08X edi=%08X "
      "expected=%08X eax=%08X ecx=%08X edx=%08X ebx=%08X\n",
      site, c.esp, expectedEsp, c.esi, expectedEsi, c.edi, expectedEdi, c.eax, c.ecx, c.edx, c.ebx);
}

void hook_AiInitStackTrace(uint32_t stage, uint32_t owner, uint32_t stack, uint32_t esi,
                           uint32_t ebx) {
  if (!hook_SwitchPresent("KESTRION_TRACE_AI_INIT_STACK", &initStackTrace)) return;
  // Stage 0 sets the reference for the later stages on this thread. A new stage 0 replaces it, and
  // later stages of the earlier owner are then dropped.
  if (stage == 0) {
    initStackOwner = owner;
    initStackAddress = stack;
  }
  if (owner != initStackOwner) return;
  // delta is the unsigned difference read as signed: a stack 16 bytes below the stage 0 address
  // gives 0xFFFFFFF0, printed as -16.
  hook_Report(
      "[AI-INIT-STACK] stage=%u owner=%08X stack=%08X delta=%d esi=%08X ebx=%08X "
      "words=%08X,%08X,%08X,%08X\n",
      stage, owner, stack, static_cast<int32_t>(stack - initStackAddress), esi, ebx,
      StackWord(stack), StackWord(stack + 4), StackWord(stack + 8), StackWord(stack + 12));
}

void hook_AiRayCountWatch(uint32_t site, uint32_t count, uint32_t esp) {
  // Only observes: the count isn't changed or returned. 15 is still quiet, and from 16 on each
  // call writes a line, with no switch or sampling.
  if (count <= 15) return;
  hook_Report("[AI-RAY-COUNT-WATCH] site=%08X raw=%08X stack=%08X\n", site, count, esp);
}

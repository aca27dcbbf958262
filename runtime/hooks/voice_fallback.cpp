// Voice completion callbacks that end while a script call runs are deferred until the outermost
// script call has returned; the HQ guard runs the "PreBriefing" callback of a welcome voice that
// was retired without it, and ends a briefing whose script failed before its fade-in. Around
// them: the lookups, the reports, the failure injections of the HQ tests and the fire-sound trace.
#include <cstdio>
#include <cstring>
#include <new>

#include "runtime/hooks/audio_tables.h"

namespace {

// Game routines are named by guest address. RunScriptCallback and hook_VoiceFallbackDefer look
// this one up in the function table before use; kVoiceCompleteHandler is only compared with the
// callback word of a voice slot.
constexpr uint32_t kScriptCallback = 0x113A50;
constexpr uint32_t kVoiceCompleteHandler = 0x11EA00;
constexpr uint32_t kManagedVoiceStop = 0x206660;
// Counts the NUL, so the longest name that can be deferred or run has 4095 characters.
constexpr uint32_t kMaxNameBytes = 4096;

constexpr uint32_t kPreBriefingCount = 0x371BB0;  // u16
// Four records of 104 bytes fill 0x1A0 bytes, so the table ends at 0x371D58, exactly where the
// handle table begins.
constexpr uint32_t kPreBriefingRecords = 0x371BB8;
constexpr uint32_t kPreBriefingRecordBytes = 104;
// Pairs of 8 bytes: the voice handle, then the guest address of its record.
constexpr uint32_t kPreBriefingHandles = 0x371D58;

constexpr uint32_t kBriefingActive = 0x403384;  // byte
constexpr uint32_t kScriptDone = 0x403385;      // byte
constexpr uint32_t kHqScene = 0x403370;
constexpr uint32_t kHqOwner = 0x403378;
constexpr uint32_t kLeaveCanvas = 0x403430;  // byte
constexpr uint32_t kFadeAlpha = 0x4034AC;    // byte
constexpr uint32_t kHqCallbackName = 0x403644;
constexpr uint32_t kControlState = 0x323ACC;
constexpr uint32_t kControlStatePlay = 15;
// Compared with the word at offset 40 of the HQ owner object before that object is used for
// recovery or for the init failure test.
constexpr uint32_t kHqObjectType = 0x21C08419;
// The rest of the HQ scene block as the state report shows it.
constexpr uint32_t kHqActors = 0x40337C;
constexpr uint32_t kHqClock = 0x403388;
constexpr uint32_t kHqRate = 0x40338C;        // f32
constexpr uint32_t kHqJoystick = 0x403390;    // two bytes
constexpr uint32_t kFadeIn = 0x4034B0;        // f32
constexpr uint32_t kFadeOut = 0x4034B4;       // f32
constexpr uint32_t kFadeDuration = 0x4034B8;  // f32
constexpr uint32_t kFadeStamp = 0x4034BC;
constexpr uint32_t kHqCallbackOwner = 0x403640;
// The game's Lua routines the HQ init failure test runs.
constexpr uint32_t kLuaPushString = 0x1DD000;
constexpr uint32_t kLuaGetTable = 0x1DCF90;
constexpr uint32_t kLuaCall = 0x1DD380;
// Lua's pseudo-index for the globals table, passed as an unsigned guest word: -10001 becomes
// 0xFFFFD8EF.
constexpr uint32_t kLuaGlobalsIndex = static_cast<uint32_t>(-10001);

// One deferred callback, held in a single host allocation that the queue owns until FreeNode.
// Owner and vm are guest values; vm is the one the owner had when the callback was deferred, so
// Dispatch can tell whether the object still belongs to the same script state.
struct VoiceCallbackNode {
  VoiceCallbackNode* next;
  uint64_t sequence;
  uint32_t owner;
  uint32_t vm;
  char name[1];  // allocated with room for the whole name
};
// A first-in, first-out list. The tail is null exactly when the head is null, and every change to
// the links must keep that true, because hook_VoiceFallbackDefer decides from the tail whether to
// append or to start a new list.
struct VoiceCallbackQueue {
  VoiceCallbackNode* head;
  VoiceCallbackNode* tail;
  // Script calls now running: raised by hook_VoiceFallbackEnter, lowered by
  // hook_VoiceFallbackDispatch. Callbacks are deferred only while it is above zero.
  uint32_t depth;
  // Number of the newest node. It isn't turned back when nodes are dropped, so a higher number
  // means a later deferral.
  uint64_t lastSequence;
  // Set while Dispatch drains the list, so that a script call made by a callback doesn't start a
  // second drain inside the first.
  bool dispatching;
};
VoiceCallbackQueue queue{};

HookSwitchAnswer gamepadFile = -1;
HookSwitchAnswer guardNoRecovery = -1;
HookSwitchAnswer fireSoundTrace = -1;
std::atomic<uint32_t> hqInitFailed{0};

// The length of a guest text whose NUL lies within `limit` bytes, else -1.
int32_t GuestTextLength(uint32_t text, uint32_t limit) {
  if (text < kGuestPointerFirst || text >= kGuestPointerEnd) return -1;
  // The search must not run past the end of the guest range: a text 10 bytes before the end is
  // searched for 10 bytes even when the limit is 100.
  const uint64_t available = kGuestPointerEnd - text;
  const uint32_t reach = available < limit ? static_cast<uint32_t>(available) : limit;
  const void* nul = std::memchr(guest_HostAddress(text), 0, reach);
  if (nul == nullptr) return -1;
  return static_cast<int32_t>(static_cast<const uint8_t*>(nul) - guest_HostAddress(text));
}

bool GuestTextIs(uint32_t text, const char* expected) {
  // The length is needed only as proof that a NUL lies within 100 bytes, which keeps strcmp inside
  // guest memory. Text that is out of range or not terminated in that reach counts as different.
  const int32_t length = GuestTextLength(text, 100);
  return length >= 0 &&
         std::strcmp(reinterpret_cast<const char*>(guest_HostAddress(text)), expected) == 0;
}

uint32_t Byte(uint32_t address) {
  return *guest_HostAddress(address);
}

void FreeNode(VoiceCallbackNode* node) {
  ::operator delete(node);
}

// Removes every node that `drop` selects.
template <typename Drop>
void RemoveNodes(Drop drop) {
  // Walks by the address of the link that points at each node, so removing the head needs no case
  // of its own and the kept nodes stay in order.
  VoiceCallbackNode** link = &queue.head;
  // Rebuilt from the last kept node, and left null when nothing is kept.
  queue.tail = nullptr;
  while (*link != nullptr) {
    VoiceCallbackNode* node = *link;
    if (drop(*node)) {
      *link = node->next;
      FreeNode(node);
    } else {
      queue.tail = node;
      link = &node->next;
    }
  }
}

// Tells whether guest ESP lies from 0x20000 to 0x3FFFFFF. The lower bound leaves ample room
// beneath it for the name that RunScriptCallback copies there.
bool StackUsable() {
  return guest_Context.esp >= 0x20000 && guest_Context.esp <= 0x3FFFFFF;
}

// Runs the script-callback routine for `owner` with a name copied to the guest stack; the guest
// context is left as it was.
void RunScriptCallback(uint32_t owner, const char* name, size_t length) {
  if (length >= kMaxNameBytes || !StackUsable()) return;
  const GuestFunction callback = guest_FunctionTableLookup(kScriptCallback);
  if (callback == nullptr) return;
  GuestContextSnapshot saved;
  guest_SaveContext(&saved);
  // Places the text below ESP on a 16-byte boundary with at least 32 bytes between its NUL and the
  // old ESP. With ESP 0x30000 and length 10, 0x30000 - 43 is 0x2FFD5, which rounds down to
  // 0x2FFD0.
  const uint32_t text = (guest_Context.esp - static_cast<uint32_t>(length) - 33) & ~15u;
  std::memcpy(guest_HostAddress(text), name, length + 1);
  // ESP moves down to the text first, so the pushes and the callee's own stack use land below the
  // name and can't overwrite it.
  guest_Context.esp = text;
  guest_Push(text);
  guest_Context.ecx = owner;
  guest_DirectCall(callback);
  guest_RestoreContext(&saved);
}

// Runs the deferred callbacks oldest first until the list is empty. Callbacks deferred by a
// running callback join the tail and are handled by this same loop, not by a nested one.
void Dispatch() {
  queue.dispatching = true;
  while (queue.head != nullptr) {
    VoiceCallbackNode* node = queue.head;
    // The node is unlinked before its callback runs. The callback may append to the queue or
    // cancel nodes of its owner, and neither can then free or relink the node still in use here.
    queue.head = node->next;
    if (queue.head == nullptr) queue.tail = nullptr;
    // The owner may have gone or changed since the deferral. The 32 bytes cover the vm word at
    // offset 28; if the vm differs, the callback is dropped without being run.
    if (guest_IsPointerRange(node->owner, 32) && guest_ReadU32(node->owner + 28) == node->vm) {
      host_PreviewLog("voice-fallback", "dispatch owner=%08X vm=%08X callback=%.100s", node->owner,
                      node->vm, node->name);
      RunScriptCallback(node->owner, node->name, std::strlen(node->name));
    }
    FreeNode(node);
  }
  queue.dispatching = false;
}

// Forgets the recorded welcome request only. The recovery fields of a failed briefing and the rate
// limit of the audio report stay as they are.
void ClearRequest() {
  HqGuardState& s = hook_HqGuardState;
  s.owner = s.vm = s.voiceHandle = 0;
  s.word413F6C = s.word413F68 = s.word403970 = 0;
  s.scopeDepth = 0;
}

bool RequestRecorded() {
  const HqGuardState& s = hook_HqGuardState;
  return s.owner != 0 || s.vm != 0 || s.voiceHandle != 0;
}

// Master switch of the HQ tests: each failure injection, and the switch that suppresses recovery,
// has effect only when this is true as well.
bool TestDriverOn() {
  return hook_SwitchPresent("KESTRION_TEST_GAMEPAD_FILE", &gamepadFile);
}

// Calls a game routine with ECX and word arguments on the current stack, inside a saved context;
// false when it is not in the function table (or the stack has no room), else its EAX in *eax.
bool CallGame(uint32_t function, uint32_t thisObject, std::initializer_list<uint32_t> args,
              uint32_t* eax = nullptr) {
  // The argument pointer refers to the caller's initializer list, which lives until the end of the
  // calling expression and so outlasts this call.
  const HookGuestCall call{
      function, thisObject, args.begin(), static_cast<uint32_t>(args.size()), HookScratch::Small,
      nullptr,  0};
  HookGuestResult result{};
  if (!hook_CallGuest(call, &result)) return false;
  if (eax != nullptr) *eax = result.eax;
  return true;
}

// Has three outcomes. A request that no longer fits the game state is forgotten; one whose voice
// is still in progress, or can't be looked up, is kept for a later attempt; otherwise the request
// is cleared and the voice's completion is run by hand.
void RecoverRetiredWelcome() {
  HqGuardState& s = hook_HqGuardState;
  const uint32_t record = hook_HqPreBriefingLookup(s.voiceHandle);
  // The state must still be the one hook_HqEntryVoiceRequest recorded: same owner and vm, no
  // briefing active, control state 15, the three saved words unchanged, and the handle's record
  // still naming the owner.
  const bool valid =
      guest_IsPointerRange(s.owner, 32) && guest_ReadU32(s.owner + 28) == s.vm &&
      Byte(kBriefingActive) == 0 && guest_ReadU32(kControlState) == kControlStatePlay &&
      guest_ReadU32(0x413F6C) == s.word413F6C && guest_ReadU32(0x413F68) == s.word413F68 &&
      guest_ReadU32(0x403970) == s.word403970 && record != 0 && guest_ReadU32(record) == s.owner;
  if (!valid) {
    ClearRequest();
    return;
  }
  const uint32_t slot = hook_HqVoiceSlotLookup(s.voiceHandle);
  // 0xFFFFFFFF means the slot table couldn't be read, so nothing is decided yet. Slot 0 means the
  // handle is no longer in the table and recovery goes on; a slot found must have state 4 first.
  if (slot == 0xFFFFFFFFu || (slot != 0 && guest_ReadU32(slot + 56) != 4)) return;
  // Copied out because ClearRequest zeroes them. Clearing before the completion runs keeps this
  // request from being recovered a second time if that code leads back here.
  const uint32_t handle = s.voiceHandle;
  const uint32_t vm = s.vm;
  ClearRequest();
  // The slot stops naming the completion handler before that completion is run below. Any other
  // callback in the slot is left alone.
  if (slot != 0 && guest_ReadU32(slot + 76) == kVoiceCompleteHandler) {
    guest_WriteU32(slot + 76, 0);
  }
  GuestContextSnapshot saved;
  guest_SaveContext(&saved);
  host_PreviewLog("hq-guard", "retired welcome recovered handle=%08X vm=%08X", handle, vm);
  // The argument goes on before the return slot, the order in which a called routine finds them on
  // its stack.
  guest_Push(handle);
  guest_Push(0);  // the return slot the replacement pops
  guest_OverrideVoiceCompleteCallback();
  guest_RestoreContext(&saved);
}

// Ends the briefing described by the recovery fields, provided the game still shows that same
// briefing at full fade (alpha 255) with "EnterBriefing" as its callback. While the script isn't
// done the fields are kept and the check is repeated on a later call; in the other cases they are
// cleared, so there is one attempt at most.
void EndFailedBriefing() {
  HqGuardState& s = hook_HqGuardState;
  const uint32_t owner = s.recoveryObject;
  const bool matches = Byte(kBriefingActive) != 0 && guest_ReadU32(kHqOwner) == owner &&
                       guest_IsPointerRange(owner, 44) &&
                       guest_ReadU32(owner + 28) == s.recoveryVm &&
                       guest_ReadU32(owner + 40) == kHqObjectType &&
                       guest_ReadU32(kHqScene) == s.recoveryScene && Byte(kLeaveCanvas) != 0 &&
                       Byte(kFadeAlpha) == 255 && GuestTextIs(kHqCallbackName, "EnterBriefing");
  if (matches && Byte(kScriptDone) == 0) return;  // the script is still running: wait
  const uint32_t vm = s.recoveryVm;
  const uint32_t scene = s.recoveryScene;
  s.recoveryObject = s.recoveryVm = s.recoveryScene = 0;
  if (!matches) return;
  GuestContextSnapshot saved;
  guest_SaveContext(&saved);
  // The exit is requested only when the routine could be called and answered zero.
  uint32_t routineResult = 1;
  if (CallGame(0x121BD0, 0x414150, {0x4C713AB3}, &routineResult) && routineResult == 0) {
    host_PreviewLog("hq-recovery",
                    "script failed before fade-in; requesting original exit scene=%08X vm=%08X",
                    scene, vm);
    CallGame(0x10FAB0, 0, {vm});
    // The flag is up only while the two script callbacks run, cleanup before exit.
    s.recoveryCallsRunning = 1;
    for (const char* name : {"ThreeStageInteractionCleanup", "onUseExit"}) {
      RunScriptCallback(owner, name, std::strlen(name));
    }
    s.recoveryCallsRunning = 0;
  }
  guest_RestoreContext(&saved);
}

}  // namespace

// Opens one script call and must be matched by one hook_VoiceFallbackDispatch. The result marks
// the queue's position: if it is 3, callbacks deferred during the call get 4, 5 and so on, and a
// failed call drops those above 3.
uint32_t hook_VoiceFallbackEnter() {
  queue.depth += 1;
  return static_cast<uint32_t>(queue.lastSequence);
}

// Queues the callback when a script call is running, the owner is readable with a nonzero vm, and
// the name is neither empty nor too long. In any other case, and when memory runs out, the
// callback runs at once. Either way the guest stack must end up as after the replaced call.
uint32_t hook_VoiceFallbackDefer(uint32_t owner, uint32_t callbackName) {
  const int32_t length = GuestTextLength(callbackName, kMaxNameBytes);
  if (guest_IsPointerRange(owner, 32) && length > 0 && guest_ReadU32(owner + 28) != 0 &&
      queue.depth > 0) {
    // The struct already holds one character of the name, which leaves the byte for the NUL when
    // only the length is added.
    void* memory =
        ::operator new(sizeof(VoiceCallbackNode) + static_cast<size_t>(length), std::nothrow);
    if (memory != nullptr) {
      auto* node = static_cast<VoiceCallbackNode*>(memory);
      node->next = nullptr;
      node->sequence = ++queue.lastSequence;
      node->owner = owner;
      node->vm = guest_ReadU32(owner + 28);
      std::memcpy(node->name, guest_HostAddress(callbackName), static_cast<size_t>(length) + 1);
      if (queue.tail != nullptr) {
        queue.tail->next = node;
      } else {
        queue.head = node;
      }
      queue.tail = node;
      host_PreviewLog("voice-fallback", "deferred owner=%08X callback=%.100s", owner, node->name);
      // Removes the return slot and the one argument, 4 bytes each, that the skipped routine would
      // have popped.
      guest_Context.esp += 8;
      return 0;
    }
  }
  // The call the site replaced: the routine pops its return slot and argument itself.
  const GuestFunction callback = guest_FunctionTableLookup(kScriptCallback);
  // With no routine to call, the stack still has to be balanced here.
  if (callback == nullptr) {
    guest_Context.esp += 8;
    return 0;
  }
  callback();
  return guest_Context.eax;
}

// Closes one script call. A failed call first loses the callbacks deferred during it, nested calls
// included; older ones stay queued. The return of the outermost call then drains the queue.
void hook_VoiceFallbackDispatch(uint32_t sequenceNumberFrom, uint32_t success) {
  if (success == 0) {
    RemoveNodes([&](const VoiceCallbackNode& node) { return node.sequence > sequenceNumberFrom; });
  }
  // A call without a matching enter must not take the unsigned depth below zero.
  if (queue.depth == 0) {
    HqGuardHeapTestFlag = 0;
    return;
  }
  const uint32_t before = queue.depth;
  // Lowered before Dispatch, so script calls made by the callbacks count from 1 again and what
  // they defer is queued behind the rest.
  queue.depth -= 1;
  if (before == 1 && !queue.dispatching) Dispatch();
  if (queue.depth == 0) HqGuardHeapTestFlag = 0;
  // The script call in which the request was recorded has returned. For a request recorded at
  // depth 2, this happens when the depth falls to 1.
  if (queue.depth < hook_HqGuardState.scopeDepth) hook_HqGuardState.scopeDepth = 0;
}

// Drops what is still waiting for this owner, both queued callbacks and the recorded welcome. A
// callback already being run by Dispatch is off the list and isn't affected.
void hook_VoiceFallbackCancel(uint32_t owner) {
  RemoveNodes([&](const VoiceCallbackNode& node) { return node.owner == owner; });
  if (RequestRecorded() && hook_HqGuardState.owner == owner) ClearRequest();
}

// Gives the guest address of the record for this handle, or 0 if the handle is zero, unknown, or
// leads to a record that isn't a "PreBriefing" one. A count above 4 means the table can't be used.
uint32_t hook_HqPreBriefingLookup(uint32_t voiceHandle) {
  const uint32_t count = hook_ReadGuestWord(kPreBriefingCount) & 0xFFFF;
  if (voiceHandle == 0 || count > 4) return 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (guest_ReadU32(kPreBriefingHandles + 8 * i) != voiceHandle) continue;
    const uint32_t record = guest_ReadU32(kPreBriefingHandles + 8 * i + 4);
    // The address must be the start of one of the four records: 0x371C20 is the second, while
    // 0x371C24 leaves a remainder of 4 and is refused. The lower bound is tested first because the
    // unsigned subtraction would wrap below it.
    if (record < kPreBriefingRecords ||
        (record - kPreBriefingRecords) % kPreBriefingRecordBytes != 0 ||
        (record - kPreBriefingRecords) / kPreBriefingRecordBytes >= 4) {
      return 0;
    }
    return GuestTextIs(record + 4, "PreBriefing") ? record : 0;
  }
  return 0;
}

// Callers must tell three answers apart: a slot address, 0 when the table was read but holds no
// such voice, and 0xFFFFFFFF when there is no manager or its count exceeds the table.
uint32_t hook_HqVoiceSlotLookup(uint32_t voiceHandle) {
  const uint32_t manager = hook_AudioManagedVoiceManager();
  if (manager == 0 || (guest_ReadU32(manager) & 0xFFFF) > kManagedVoiceSlots) return 0xFFFFFFFFu;
  const uint32_t count = guest_ReadU32(manager) & 0xFFFF;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t slot = hook_AudioManagedVoiceSlot(manager, i);
    // The byte array after the count marks the slots in use; a handle left in an unused slot must
    // not match.
    if (Byte(manager + 4 + i) != 0 && guest_ReadU32(slot + 4) == voiceHandle) return slot;
  }
  return 0;
}

void hook_HqEntryVoiceRequest(uint32_t vm, uint32_t voiceHandle, uint32_t cueName,
                              uint32_t callbackName) {
  if (!GuestTextIs(callbackName, "PreBriefing")) return;
  const int32_t cueLength = GuestTextLength(cueName, 100);
  host_PreviewLog(
      "hq-entry", "voice-request vm=%08X handle=%08X cue=%.100s callback=%s", vm, voiceHandle,
      cueLength >= 0 ? reinterpret_cast<const char*>(guest_HostAddress(cueName)) : "<invalid>",
      "PreBriefing");
  const uint32_t record = hook_HqPreBriefingLookup(voiceHandle);
  const uint32_t owner = record != 0 ? guest_ReadU32(record) : 0;
  // Recorded only while the request could still be recovered: no briefing yet, control state 15,
  // and an owner whose vm is the requesting one. Otherwise an earlier request stays as it was.
  if (record != 0 && Byte(kBriefingActive) == 0 &&
      guest_ReadU32(kControlState) == kControlStatePlay && guest_IsPointerRange(owner, 32) &&
      guest_ReadU32(owner + 28) == vm) {
    HqGuardState& s = hook_HqGuardState;
    s.owner = owner;
    s.vm = vm;
    s.voiceHandle = voiceHandle;
    // Snapshot of three game words; a change in any of them makes RecoverRetiredWelcome forget the
    // request.
    s.word413F6C = guest_ReadU32(0x413F6C);
    s.word413F68 = guest_ReadU32(0x413F68);
    s.word403970 = guest_ReadU32(0x403970);
    s.scopeDepth = queue.depth;
  }
  const char* failure = host_EnvSwitch("KESTRION_TEST_HQ_GUARD_FAILURE");
  if (!TestDriverOn() || failure == nullptr) return;
  if (std::strcmp(failure, "heap") == 0) {
    // Stays set until hook_VoiceFallbackDispatch finds or brings the script depth to zero.
    HqGuardHeapTestFlag = 1;
    host_PreviewLog("hq-guard", "private-test fail title allocations until guard script returns");
  } else if (std::strcmp(failure, "stopped") == 0) {
    // Stops the voice after its request has been recorded, so the guard has a request to work on.
    const uint32_t slot = hook_HqVoiceSlotLookup(voiceHandle);
    if (slot != 0 && slot != 0xFFFFFFFFu) {
      CallGame(kManagedVoiceStop, slot, {1});
      host_PreviewLog("hq-guard", "private-test interrupted registered welcome handle=%08X",
                      voiceHandle);
    }
  }
}

void hook_HqScriptCallbackTrack(uint32_t vm, uint32_t callbackName, uint32_t typeLookedUp) {
  const bool preBriefing = GuestTextIs(callbackName, "PreBriefing");
  if (!preBriefing && !GuestTextIs(callbackName, "EnterBriefing")) return;
  // Once either callback is reached for the recorded vm, the welcome needs no recovery, so the
  // request is dropped before the guard could run it again.
  if (RequestRecorded() && vm == hook_HqGuardState.vm) ClearRequest();
  // 6 is Lua's type number for a function.
  host_PreviewLog("hq-entry", "script-callback vm=%08X name=%s is_function=%u", vm,
                  preBriefing ? "PreBriefing" : "EnterBriefing", typeLookedUp == 6 ? 1u : 0u);
}

// Both repairs run game code, so they wait until no script call is running and the guest stack has
// room. With the no-recovery test switch on, the request simply stays recorded.
void hook_HqGuardRecover() {
  HqGuardState& s = hook_HqGuardState;
  if (RequestRecorded() && queue.depth == 0 && StackUsable() &&
      !(TestDriverOn() &&
        hook_SwitchPresent("KESTRION_TEST_GUARD_NO_RECOVERY", &guardNoRecovery))) {
    RecoverRetiredWelcome();
  }
  if (s.recoveryObject != 0 && queue.depth == 0 && StackUsable()) EndFailedBriefing();
}

void hook_HqBriefingScriptPhase(uint32_t phase, uint32_t vm) {
  host_PreviewLogEvery("hq-entry", "briefing-script phase=%s vm=%08X owner=%08X scene=%08X",
                       phase == 0 ? "begin" : "returned", vm, guest_ReadU32(kHqOwner),
                       guest_ReadU32(kHqScene));
  const char* failure = host_EnvSwitch("KESTRION_TEST_FAIL_HQ_INIT");
  if (!TestDriverOn() || failure == nullptr) return;
  const uint32_t owner = guest_ReadU32(kHqOwner);
  if (!guest_IsPointerRange(owner, 44) || guest_ReadU32(owner + 40) != kHqObjectType) return;
  const uint32_t top = hook_ReadGuestWord(vm + 8, 4);
  // The 20 bytes run from the word at top - 16, which the test may overwrite, up to and including
  // the word at top itself.
  if (!guest_IsPointerRange(top - 16, 20)) return;
  const bool event = std::strcmp(failure, "event") == 0;
  // The "event" test acts after the script has returned; any other value acts before it starts.
  if (event ? phase != 1 : phase != 0) return;
  // Asked last, after the checks that can refuse, so a call that can't inject the failure doesn't
  // reach the one-shot.
  if (!hook_OneShot(&hqInitFailed)) return;
  if (!event) {
    guest_WriteU32(top - 16, 0);
    return;
  }
  // Run the briefing script's event function once more: push its name, look it up among the
  // globals and call it.
  static const char kName[] = "PlayBriefingScript";
  HookGuestResult result{};
  // The argument is the guest address where the call's data will lie, so both must use the same
  // scratch kind, Page. The data size includes the NUL.
  const uint32_t pushArguments[2] = {vm, hook_GuestCallDataAddress(HookScratch::Page)};
  const HookGuestCall pushName{kLuaPushString,    0,     pushArguments, 2,
                               HookScratch::Page, kName, sizeof kName};
  if (!hook_CallGuest(pushName, &result)) return;
  // The lookup takes the pushed name off the Lua stack and leaves the global's value there, which
  // is what the next call runs.
  const uint32_t lookupArguments[2] = {vm, kLuaGlobalsIndex};
  const HookGuestCall lookup{kLuaGetTable, 0, lookupArguments, 2, HookScratch::Small, nullptr, 0};
  if (!hook_CallGuest(lookup, &result)) return;
  // No arguments and no results.
  const uint32_t callArguments[3] = {vm, 0, 0};
  const HookGuestCall call{kLuaCall, 0, callArguments, 3, HookScratch::Small, nullptr, 0};
  hook_CallGuest(call, &result);
}

void hook_HqStateDump() {
  if (guest_Context.memoryBase == nullptr) return;  // a state report before guest memory exists
  // Comes before the briefing test below, because a welcome request is recorded while no briefing
  // is active.
  hook_HqGuardAudioDump();
  if (Byte(kBriefingActive) == 0 || !host_PreviewLogActive()) return;
  const uint32_t owner = guest_ReadU32(kHqOwner);
  const int32_t nameLength = GuestTextLength(kHqCallbackName, 100);
  host_PreviewLog(
      "hq-state",
      "scene=%08X script_done=%u owner=%08X vm=%08X actors=%u clock=%u rate=%.6g "
      "joystick=%u/%u fade_alpha=%u fade_in=%.6g fade_out=%.6g duration=%.6g stamp=%u "
      "leave_canvas=%u callback_owner=%08X callback=%.99s",
      guest_ReadU32(kHqScene), Byte(kScriptDone), owner, hook_ReadGuestWord(owner + 28, 4),
      guest_ReadU32(kHqActors), guest_ReadU32(kHqClock),
      static_cast<double>(hook_AudioReadGuestFloat(kHqRate)), Byte(kHqJoystick),
      Byte(kHqJoystick + 1), Byte(kFadeAlpha),
      static_cast<double>(hook_AudioReadGuestFloat(kFadeIn)),
      static_cast<double>(hook_AudioReadGuestFloat(kFadeOut)),
      static_cast<double>(hook_AudioReadGuestFloat(kFadeDuration)), guest_ReadU32(kFadeStamp),
      Byte(kLeaveCanvas), guest_ReadU32(kHqCallbackOwner),
      nameLength >= 0 ? reinterpret_cast<const char*>(guest_HostAddress(kHqCallbackName)) : "");
}

void hook_HqGuardAudioDump() {
  HqGuardState& s = hook_HqGuardState;
  if (!host_PreviewLogActive() || !RequestRecorded() || guest_Context.memoryBase == nullptr) return;
  const uint64_t now = hook_NowMs();
  // The same handle and vm are reported at most once in 5000 ms: after a report at 10000, a call
  // at 14999 is silent and one at 15000 reports. A new request is reported at once.
  if (s.lastDumpHandle == s.voiceHandle && s.lastDumpVm == s.vm && s.lastDumpMs != 0 &&
      now - s.lastDumpMs < 5000) {
    return;
  }
  s.lastDumpHandle = s.voiceHandle;
  s.lastDumpVm = s.vm;
  // Zero stands for "no report yet", so a clock reading of 0 is stored as 1.
  s.lastDumpMs = now != 0 ? now : 1;
  const uint32_t manager = hook_ReadGuestWord(kManagedVoiceManagerPointer);
  const uint32_t controls = guest_ReadU32(kControlState);
  const uint32_t slot = hook_HqVoiceSlotLookup(s.voiceHandle);
  if (slot == 0 || slot == 0xFFFFFFFFu) {
    host_PreviewLog("hq-guard-audio", "handle=%08X vm=%08X managed=%08X controls=%u", s.voiceHandle,
                    s.vm, manager, controls);
    return;
  }
  const uint32_t sound = guest_ReadU32(slot + 8);
  uint32_t wrapper = 0;
  // A zero sound skips the search, since it could match a wrapper whose sound word is zero.
  for (uint32_t i = 0; i < kCueWrapperCount && sound != 0; ++i) {
    const uint32_t w = kCueWrapperTable + kCueWrapperBytes * i;
    if (guest_ReadU32(w + 4) == sound) {
      wrapper = w;
      break;
    }
  }
  char line[704];
  int n = std::snprintf(
      line, sizeof line,
      "handle=%08X vm=%08X managed=%08X state=%u low_handle=%08X wrapper=%08X controls=%u "
      "clock=%u rate=%.6g length=%.6g remaining=%.6g callback=%08X lua_depth=%u "
      "defining_depth=%u",
      s.voiceHandle, s.vm, slot, guest_ReadU32(slot + 56), sound, wrapper, controls,
      guest_ReadU32(kHqClock), static_cast<double>(hook_AudioReadGuestFloat(kHqRate)),
      static_cast<double>(hook_AudioReadGuestFloat(slot + 64)),
      static_cast<double>(hook_AudioReadGuestFloat(slot + 68)), guest_ReadU32(slot + 76),
      queue.depth, s.scopeDepth);
  // snprintf returns the length the full text would have had, so the second part is added only if
  // the first one fitted.
  if (wrapper != 0 && n > 0 && static_cast<size_t>(n) < sizeof line) {
    const uint32_t cue = guest_ReadU32(wrapper + 8);
    // Without a readable cue its flags and children are shown as zeros.
    const bool cueValid = guest_IsPointerRange(cue, 68);
    std::snprintf(line + n, sizeof line - n,
                  " | low_state=%u hash=%08X src=%d cat=%u delay=%.6g cue=%08X flags=%08X "
                  "children=%08X/%08X/%08X",
                  guest_ReadU32(wrapper), guest_ReadU32(wrapper + 28),
                  static_cast<int32_t>(guest_ReadU32(wrapper + 12)), guest_ReadU32(wrapper + 36),
                  static_cast<double>(hook_AudioReadGuestFloat(wrapper + 44)), cue,
                  cueValid ? guest_ReadU32(cue + 56) : 0, cueValid ? guest_ReadU32(cue + 40) : 0,
                  cueValid ? guest_ReadU32(cue + 44) : 0, cueValid ? guest_ReadU32(cue + 48) : 0);
  }
  host_PreviewLog("hq-guard-audio", "%s", line);
}

// Returns 1 when the request for a welcome cue is to fail. With the value "managed" it returns 0
// and instead notes the cue held in EBX for a later failure.
uint32_t hook_HqVoiceFailTest(uint32_t cueName) {
  const char* value = host_EnvSwitch("KESTRION_TEST_FAIL_HQ_VOICE");
  if (!TestDriverOn() || value == nullptr || GuestTextLength(cueName, 100) < 0) return 0;
  const char* name = reinterpret_cast<const char*>(guest_HostAddress(cueName));
  bool welcome = false;
  for (const char* cue : {"sks.bousks0", "mso.boumso0", "aso.bouaso0", "cso.boucso0"}) {
    // Compares 10 of the 11 characters, so the final digit is free: "sks.bousks1" matches too.
    welcome |= std::strncmp(name, cue, 10) == 0;
  }
  if (!welcome) return 0;
  if (std::strcmp(value, "managed") == 0) {
    hook_AudioFailManagedCue = guest_Context.ebx;
    return 0;
  }
  return 1;
}

// Returns 1 only if the prepared cue belongs to the recorded welcome voice: some wrapper with a
// nonzero state must hold both that voice's sound and this cue.
uint32_t hook_HqGuardStopRegistrationTest(uint32_t preparedCue) {
  const char* failure = host_EnvSwitch("KESTRION_TEST_HQ_GUARD_FAILURE");
  if (failure == nullptr || std::strcmp(failure, "stop-registration") != 0 || !TestDriverOn() ||
      hook_HqGuardState.voiceHandle == 0) {
    return 0;
  }
  const uint32_t slot = hook_HqVoiceSlotLookup(hook_HqGuardState.voiceHandle);
  if (slot == 0 || slot == 0xFFFFFFFFu) return 0;
  const uint32_t sound = guest_ReadU32(slot + 8);
  for (uint32_t i = 0; i < kCueWrapperCount; ++i) {
    const uint32_t w = kCueWrapperTable + kCueWrapperBytes * i;
    if (guest_ReadU32(w + 4) == sound && guest_ReadU32(w + 8) == preparedCue &&
        guest_ReadU32(w) != 0) {
      host_PreviewLog("hq-guard", "private-test fail XACT notification allocation cue=%08X",
                      preparedCue);
      return 1;
    }
  }
  return 0;
}

void hook_WeaponFireSoundTrace(uint32_t stage, uint32_t effect, uint32_t detail, uint32_t weapon,
                               uint32_t cueResult, uint32_t handle, uint32_t value) {
  if (!hook_SwitchPresent("KESTRION_TRACE_WEAPON_FIRE_SOUND", &fireSoundTrace)) return;
  // Set only while the trace is switched on, by the first stage of a shot.
  if (stage == 0) hook_AudioWeaponFireSeen = 1;
  hook_Report(
      "[WEAPON-FIRE-SOUND] stage=%u effect=%08X detail=%08X weapon=%08X cue-result=%08X "
      "handle=%08X stack=%08X\n",
      stage, effect, detail, weapon, cueResult, handle, value);
}

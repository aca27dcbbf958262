// The repairs around the game's XACT-style audio engine (destroyed prepared cues, cue-stop
// notifications that failed to register, live low-level sources, armed sound events), the audio
// failure reports of the preview log, the HQ voice test's failure injection and the XACT traces.
#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "runtime/hooks/audio_tables.h"
#include "runtime/nv2a/nv2a.h"

// While nonzero, this lets KESTRION_TRACE_XACT_CUES_AFTER_MOVIE turn on the allocation and cue
// traces below, which only read it.
uint32_t hook_AudioAfterMovie = 0;
// Holds the name of one managed cue to fail. hook_XactPlayTrace zeroes it once the failure has
// been injected, so each setting works a single time.
uint32_t hook_AudioFailManagedCue = 0;
uint32_t hook_AudioWeaponFireSeen = 0;

namespace {

constexpr uint32_t kCueStopNotification = 0x40001;
// The cue hash that opens and closes the allocation summary in hook_XactCueTrace, and that selects
// the stage 3 slot dump in hook_XactManagedTrace.
constexpr uint32_t kSummaryCue = 0x03E4CB2A;
constexpr uint32_t kGuestIrqlByte = 0x24;  // the kernel's current IRQL, in the guest's first page

// A stop registration that failed, kept so hook_AudioStopRecover can deliver the notification
// later. The handle and cue are the key it must match; an all-zero record is empty, because
// recovery skips sources whose handle is 0.
struct StopRegistrationRecord {
  uint32_t soundHandle;
  uint32_t preparedCue;
  // A byte copy of the guest's description: the notification type at +0, the bank word at +4 and
  // the cue at +12 are the parts tested here.
  uint8_t description[24];
};
// One record per cue wrapper, at the index hook_AudioWrapperIndex gives, so a newer failure on the
// same wrapper replaces the older one.
StopRegistrationRecord stopRecords[kCueWrapperCount];
// Limits the log lines only; recoveries go on after the sample is used up.
uint32_t stopRecoveredLines = 0;

uint64_t prepareWindowMs = 0;
bool prepareWindowOpen = false;
uint32_t prepareWindowLines = 0;
// Failures left out since the last printed line. A new window does not reset it, so the next line
// printed still reports them.
uint32_t prepareSuppressed = 0;

// KESTRION_TRACE_XACT: read once per process, safe from any thread.
std::atomic<int32_t> xactTrace{-1};

// Each variable belongs to one switch name. cuesAfterMovie and failuresTrace are each used by two
// traces, under the same name both times.
HookSwitchAnswer allocsTrace = -1, cuesAfterMovie = -1, internalFailures = -1;
HookSwitchAnswer banksTrace = -1, cuesTrace = -1, hqAudio = -1, retireTrace = -1,
                 failuresTrace = -1, allocSummary = -1, lifetimeTrace = -1, musicTrace = -1,
                 weaponFireTrace = -1, managedSlots = -1, playTrace = -1, propertiesTrace = -1,
                 hashTableTrace = -1, streamTrace = -1, gamepadFile = -1, noStopRecovery = -1;

// Counts every hook_XactAllocTrace call, printed or not, so gaps between printed counts show how
// many calls were filtered out.
uint64_t allocCalls = 0;
uint64_t allocStageCounts[4] = {};  // stages 60..63
// True between stage 1 and stage 2 of the summary cue; allocation calls are tallied by stage only
// during that time.
bool summaryOpen = false;
uint32_t summaryCounts[64] = {};
// The two slot dumps have separate one-shot flags, so printing one does not use up the other.
std::atomic<uint32_t> weaponSlotDump{0};
std::atomic<uint32_t> summarySlotDump{0};
uint32_t staleLines = 0;

// The settings of hook_XactSoundUpdateTrace, read on its first call and kept. The two has flags
// let a target or wave of 0 act as a real filter value.
struct SoundUpdateSwitches {
  bool read;
  bool on;
  bool afterFire;
  bool hasTarget;
  uint32_t target;
  bool hasWave;
  uint32_t wave;
  uint32_t limit;
};
SoundUpdateSwitches soundUpdate{};
uint32_t soundUpdateLines = 0;

// A value of -1 means the environment has not been read yet. If two threads both find -1, the
// exchange succeeds for one, and both then load the stored answer, so they agree.
bool XactOn() {
  int32_t answer = xactTrace.load(std::memory_order_acquire);
  if (answer < 0) {
    // Only presence counts: setting the variable to 0 turns the trace on as well.
    const int32_t read = std::getenv("KESTRION_TRACE_XACT") != nullptr ? 1 : 0;
    int32_t expected = -1;
    xactTrace.compare_exchange_strong(expected, read);
    answer = xactTrace.load(std::memory_order_acquire);
  }
  return answer == 1;
}

bool HqAudioOn() {
  // The flag is tested first, so the switch is not consulted while HqInteriorFlag is 0.
  return HqInteriorFlag != 0 && hook_SwitchPresent("KESTRION_TRACE_HQ_AUDIO", &hqAudio);
}

// Does no range check: callers must already know that both bytes are mapped. The copy avoids
// needing an aligned address.
uint32_t GuestU16(uint32_t address) {
  uint16_t value;
  std::memcpy(&value, guest_HostAddress(address), 2);
  return value;
}

// Widened to double, the type the printf-style %g arguments take.
double GuestF32(uint32_t address) {
  return static_cast<double>(hook_AudioReadGuestFloat(address));
}

// One active-source entry: its sound handle and wrapper.
struct ActiveSource {
  uint32_t handle;
  uint32_t wrapper;
};
// Entries are 8 bytes, so i = 3 reads the handle at +24 and the wrapper at +28. The index is not
// checked here; callers bound their loops.
ActiveSource SourceAt(uint32_t i) {
  const uint32_t entry = kActiveSourceList + 8 * i;
  return {guest_ReadU32(entry), guest_ReadU32(entry + 4)};
}

// A wrapper's saved description, or the engine's own registration, that names this cue.
bool EngineDescription(uint32_t cue, uint32_t bankWord, const uint8_t** description) {
  // The registration is 48 bytes, with the 24-byte description in its second half, so the one
  // range test covers every read below.
  const uint32_t registered = guest_ReadU32(cue + 36);
  if (!guest_IsPointerRange(registered, 48)) return false;
  const uint32_t d = registered + 24;
  // Type, cue and bank word must all agree; otherwise the pointer at cue + 36 may lead to
  // something other than this cue's stop registration.
  if (guest_ReadU32(d) != kCueStopNotification || guest_ReadU32(d + 12) != cue ||
      guest_ReadU32(d + 4) != bankWord) {
    return false;
  }
  *description = guest_HostAddress(d);
  // The result points into guest memory and is not a copy, so the caller has to use it before the
  // guest can change it.
  return true;
}

bool WantedStopPending(uint32_t cue) {
  // The range test comes first because the other reads depend on it. Its 58 bytes also cover the
  // cue fields at +20, +24 and +36 that hook_AudioStopRecover reads after this returns true.
  return guest_IsPointerRange(cue, 58) && (*guest_HostAddress(cue + 32) & 0x04) != 0 &&
         guest_ReadU32(cue + 40) == 0 && guest_ReadU32(cue + 44) == 0 &&
         guest_ReadU32(cue + 48) == 0;
}

// Needs a nonzero manager, which hook_XactManagedTrace ensures by returning early on 0.
void PrintSlotDump(uint32_t manager) {
  for (uint32_t i = 0; i < kManagedVoiceSlots; ++i) {
    // One byte per slot, starting at manager + 4, marks the slot as in use; unused slots are
    // skipped.
    if (*guest_HostAddress(manager + 4 + i) == 0) continue;
    const uint32_t slot = hook_AudioManagedVoiceSlot(manager, i);
    const uint32_t config = guest_ReadU32(slot + 52);
    std::fprintf(stderr,
                 "  [XACT-MANAGED-SLOT] slot=%u object=%08X cue-handle=%08X sound-handle=%08X "
                 "config=%08X name=%08X state=%u length=%g remaining=%g called=%u stream=%u\n",
                 i, slot, guest_ReadU32(slot + 4), guest_ReadU32(slot + 8), config,
                 hook_ReadGuestWord(config + 4, 4), guest_ReadU32(slot + 56), GuestF32(slot + 64),
                 GuestF32(slot + 68), static_cast<uint32_t>(*guest_HostAddress(slot + 60)),
                 static_cast<uint32_t>(*guest_HostAddress(slot + 61)));
  }
}

// The lifetime line of one wrapper (without its newline).
void PrintLifetime(uint32_t stage, uint32_t wrapper, uint32_t cue, uint32_t result) {
  // An unmapped wrapper still gets a line, with zeros for its fields, so the event is not lost
  // from the trace.
  const bool valid = guest_IsPointerRange(wrapper, kCueWrapperBytes);
  std::fprintf(stderr,
               "[XACT-LIFETIME] stage=%u wrapper=%08X state=%u handle=%08X hash=%08X cue=%08X "
               "result=%08X",
               stage, wrapper, valid ? guest_ReadU32(wrapper) : 0,
               valid ? guest_ReadU32(wrapper + 4) : 0, valid ? guest_ReadU32(wrapper + 28) : 0, cue,
               result);
  // The last field read is the 16-bit word at +56, which ends at byte 58.
  if (guest_IsPointerRange(cue, 58)) {
    std::fprintf(stderr, " refs=%u flags=%04X track=%08X", guest_ReadU32(cue + 52),
                 GuestU16(cue + 56), guest_ReadU32(cue + 20));
  }
}

// A decimal count of 1..65536 (larger values give 65536); anything else the default.
uint32_t SoundUpdateLimit(const char* text) {
  if (text == nullptr || text[0] == '\0') return 8192;
  uint64_t value = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    // One character that is not a digit rejects the whole text: "12k" and "-1" both give 8192.
    if (*c < '0' || *c > '9') return 8192;
    value = value * 10 + static_cast<uint64_t>(*c - '0');
    // Clamping after each digit keeps long input from overflowing. For "999999" the value becomes
    // 65537 at the fifth digit and is clamped again at the sixth, and the function returns 65536.
    if (value > 65536) value = 65537;
  }
  // "0" and "000" fall back to the default, so a limit of zero cannot be used to silence the
  // trace.
  if (value == 0) return 8192;
  return value > 65536 ? 65536 : static_cast<uint32_t>(value);
}

}  // namespace

// ---- Repairs ----

void hook_AudioCueRetire(uint32_t preparedCue) {
  // Zero must stop here: a wrapper without a prepared cue holds 0 at +8 and would otherwise count
  // as a match.
  if (preparedCue == 0) return;
  // Walks all 128 entries and skips empty ones instead of relying on the active count.
  for (uint32_t i = 0; i < 128; ++i) {
    const ActiveSource source = SourceAt(i);
    if (source.handle == 0 || !hook_AudioWrapperIndex(source.wrapper, nullptr)) continue;
    const uint32_t w = source.wrapper;
    const uint32_t state = guest_ReadU32(w);
    // The wrapper must still carry the handle of its list entry, or the entry no longer describes
    // it. State 4 is left alone: hook_AudioStopRecover handles that state and needs the cue
    // pointer at +8.
    if (guest_ReadU32(w + 4) != source.handle || guest_ReadU32(w + 8) != preparedCue || state < 1 ||
        state > 3) {
      continue;
    }
    // Clears the wrapper's link to the destroyed cue. The loop then goes on, because more than one
    // wrapper may refer to the same cue.
    guest_WriteU32(w + 8, 0);
    host_PreviewLog("audio-cue-lifetime",
                    "retired prepared cue=%08X wrapper=%08X handle=%08X state=%u hash=%08X",
                    preparedCue, w, source.handle, state, guest_ReadU32(w + 28));
  }
}

void hook_AudioStopRecordClear(uint32_t wrapper) {
  uint32_t index;
  if (hook_AudioWrapperIndex(wrapper, &index)) stopRecords[index] = StopRegistrationRecord{};
}

void hook_AudioStopRegistrationFailure(uint32_t wrapper, uint32_t description, uint32_t result) {
  uint32_t index;
  if (!hook_AudioWrapperIndex(wrapper, &index)) return;
  // Emptied before any test, so a successful registration or an unusable description also drops
  // what an earlier failure left behind.
  stopRecords[index] = StopRegistrationRecord{};
  // Results with the top bit set are failures: 0x80000000 is negative as a signed number, while 0
  // and 1 return here.
  if (static_cast<int32_t>(result) >= 0 || !guest_IsPointerRange(description, 24)) return;
  const uint32_t handle = guest_ReadU32(wrapper + 4);
  const uint32_t cue = guest_ReadU32(wrapper + 8);
  // Keeps only a stop notification that names the cue the wrapper holds now; recovery later
  // compares against the same pair.
  if (guest_ReadU32(description) != kCueStopNotification || handle == 0 || cue == 0 ||
      guest_ReadU32(description + 12) != cue) {
    return;
  }
  StopRegistrationRecord& record = stopRecords[index];
  record.soundHandle = handle;
  record.preparedCue = cue;
  // Copied out of guest memory so that recovery does not depend on the guest leaving those bytes
  // unchanged.
  std::memcpy(record.description, guest_HostAddress(description), 24);
  host_PreviewLog("audio-stop-registration-failure", "handle=%08X cue=%08X hash=%08X result=%08X",
                  handle, cue, guest_ReadU32(wrapper + 28), result);
}

// Looks for a source in state 4 whose cue still awaits its stop notification, and writes that
// notification into the caller's 40-byte record. Returns 1 when the record was filled. Every path
// that returns 0 leaves it untouched.
uint32_t hook_AudioStopRecover(uint32_t engine, uint32_t flag, uint32_t notificationRecord) {
  if (flag != 0 || engine == 0 || hook_ReadGuestWord(0x85C604) != engine + 8 ||
      !guest_IsPointerRange(notificationRecord, 40) || hook_ReadGuestWord(0x865FF0) >= 128) {
    return 0;
  }
  const uint32_t count = hook_AudioActiveSourceCount();
  // The list holds 128 entries, so a larger count would send the loop past its end.
  if (count < 1 || count > 128) return 0;
  // False only when both test switches are present. It disables the saved copies alone; a
  // description found through the engine's own registration is still used.
  const bool savedAllowed =
      !(hook_SwitchPresent("KESTRION_TEST_GAMEPAD_FILE", &gamepadFile) &&
        hook_SwitchPresent("KESTRION_TEST_NO_STOP_SUBSCRIPTION_RECOVERY", &noStopRecovery));
  for (uint32_t i = 0; i < count; ++i) {
    const ActiveSource source = SourceAt(i);
    uint32_t index;
    if (!hook_AudioWrapperIndex(source.wrapper, &index) || source.wrapper >= kActiveSourceList) {
      continue;
    }
    const uint32_t w = source.wrapper;
    const uint32_t cue = guest_ReadU32(w + 8);
    const uint32_t bank = guest_ReadU32(w + 20);
    // The order matters: WantedStopPending proves the cue is mapped before cue + 20 is read, and
    // the bank's range test comes before bank + 8.
    if (guest_ReadU32(w) != 4 || source.handle == 0 || guest_ReadU32(w + 4) != source.handle ||
        !WantedStopPending(cue) || !guest_IsPointerRange(bank, 12) ||
        guest_ReadU32(cue + 20) != guest_ReadU32(bank + 8)) {
      continue;
    }
    const uint32_t bankWord = guest_ReadU32(bank + 8);
    const uint8_t* description = nullptr;
    // The engine's own registration is preferred. The saved record is the fallback for a
    // registration that failed and so left nothing matching at cue + 36.
    if (!EngineDescription(cue, bankWord, &description)) {
      const StopRegistrationRecord& saved = stopRecords[index];
      uint32_t savedBank;
      std::memcpy(&savedBank, saved.description + 4, 4);
      // A wrapper can be reused, so the saved record must match the present handle, cue and bank
      // word before it may stand for this source.
      if (!savedAllowed || saved.soundHandle != source.handle || saved.preparedCue != cue ||
          savedBank != bankWord) {
        continue;
      }
      description = saved.description;
    }
    uint8_t* record = guest_HostAddress(notificationRecord);
    // The description fills only the first 24 bytes; clearing all 40 first leaves bytes 24 to 39
    // zero instead of holding old contents.
    std::memset(record, 0, 40);
    std::memmove(record, description, 24);
    // Must follow the copy: it replaces the description's word at +8 with the cue's own 16-bit
    // value from +24, widened to 32 bits.
    guest_WriteU32(notificationRecord + 8, GuestU16(cue + 24));
    if (hook_TakeSample(&stopRecoveredLines, 32)) {
      host_PreviewLog("audio-stop-recovered", "handle=%08X cue=%08X hash=%08X source=%d flags=%02X",
                      source.handle, cue, guest_ReadU32(w + 28),
                      static_cast<int32_t>(guest_ReadU32(w + 12)),
                      static_cast<uint32_t>(*guest_HostAddress(cue + 32)));
    }
    // One record is filled per call, for the first match in list order.
    return 1;
  }
  return 0;
}

uint32_t hook_XactLowLevelCheck(uint32_t soundHandle) {
  const uint32_t count = hook_AudioActiveSourceCount();
  // A zero handle would match an empty entry, so it is answered before the scan.
  if (soundHandle == 0 || count > 1024) return 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (SourceAt(i).handle == soundHandle) return 1;
  }
  return 0;
}

uint32_t hook_XactSoundEventCheck(uint32_t soundSEvent) {
  if (!guest_IsPointerRange(soundSEvent, 64)) return 0;
  // The 64 bytes are two 32-byte entries, and one armed entry is enough. Each needs the 0xAAAA
  // word at +24, a nonzero word at +20 and a value at +28 that is not negative.
  for (const uint32_t entry : {soundSEvent, soundSEvent + 32}) {
    if (guest_ReadU32(entry + 24) == 0xAAAA && guest_ReadU32(entry + 20) != 0 &&
        static_cast<int32_t>(guest_ReadU32(entry + 28)) >= 0) {
      return 1;
    }
  }
  return 0;
}

void hook_AudioPrepareFailure(uint32_t manager, uint32_t wrapper, uint32_t result) {
  if (!host_PreviewLogActive()) return;
  const bool valid = guest_IsPointerRange(wrapper, kCueWrapperBytes);
  const uint32_t hash = valid ? guest_ReadU32(wrapper + 28) : 0;
  const uint64_t now = hook_NowMs();
  // No timer is involved: a window starts with a failure and ends when one arrives at least 10000
  // ms later.
  if (!prepareWindowOpen || now - prepareWindowMs >= 10000) {
    prepareWindowOpen = true;
    prepareWindowMs = now;
    prepareWindowLines = 0;
  }
  // With 20 ordinary failures in one window, 16 are printed and 4 are counted; the next printed
  // line shows suppressed=4. Extraction cues are printed even past the limit.
  if (prepareWindowLines >= 16 && !hook_AudioIsExtractionCue(hash)) {
    prepareSuppressed += 1;
    return;
  }
  prepareWindowLines += 1;
  host_PreviewLogEvery(
      "audio-prepare-failure",
      "result=%08X cue=%08X handle=%08X source=%d first_free=%u bank=%08X bank_cue=%u "
      "suppressed=%u",
      result, hash, valid ? guest_ReadU32(wrapper + 4) : 0,
      valid ? static_cast<int32_t>(guest_ReadU32(wrapper + 12)) : 0,
      hook_ReadGuestWord(manager + 30052), valid ? guest_ReadU32(wrapper + 20) : 0,
      valid ? guest_ReadU32(wrapper + 24) : 0, prepareSuppressed);
  // Reset only after the line above has reported it.
  prepareSuppressed = 0;
}

// ---- Traces ----

void hook_XactPlayTrace(uint32_t stage, uint32_t managedCue, uint32_t configuration,
                        uint32_t result) {
  const uint32_t name = hook_ReadGuestWord(configuration + 4, 4);
  // This injection does not depend on the trace switches, so it has to stay above the early return
  // further down.
  if (stage == 2 && hook_AudioFailManagedCue != 0 && guest_IsPointerRange(configuration, 8) &&
      name == hook_AudioFailManagedCue) {
    // Changes both the guest's eax and the local result, so the guest sees the failure and the
    // lines below report the same value.
    guest_Context.eax = 0;
    result = 0;
    hook_AudioFailManagedCue = 0;
    host_PreviewLog("hq-entry", "private-test managed welcome cue bank failure handle=%08X", name);
  }
  const uint32_t sound = hook_ReadGuestWord(managedCue + 8, 4);
  if (host_PreviewLogActive() && guest_IsPointerRange(configuration, 8) &&
      hook_AudioIsExtractionCue(name)) {
    // The active sources are searched only at stage 3; at other stages low_level=0 means the
    // search was not made.
    host_PreviewLog("extraction-voice", "stage=%u cue=%08X managed=%08X result=%08X low_level=%u",
                    stage, name, managedCue, result,
                    stage == 3 ? hook_XactLowLevelCheck(sound) : 0u);
  }
  if (!XactOn() && !hook_SwitchPresent("KESTRION_TRACE_XACT_PLAY", &playTrace) && !HqAudioOn()) {
    return;
  }
  std::fprintf(stderr, "[XACT-PLAY] stage=%u cue=%08X config=%08X result=%08X low-level=%u\n",
               stage, managedCue, configuration, result, hook_XactLowLevelCheck(sound));
}

void hook_XactAllocTrace(uint32_t stage, uint32_t owner, uint32_t object, uint32_t result) {
  allocCalls += 1;
  // Tallied before the switches are tested, so the summary works while the per-call trace is off.
  // The bound matches the 64 counters.
  if (summaryOpen && stage < 64) summaryCounts[stage] += 1;
  const int32_t signedResult = static_cast<int32_t>(result);
  const bool negativeStage = stage == 2 || stage == 20 || stage == 21 ||
                             (stage >= 30 && stage <= 36) || (stage >= 40 && stage <= 42);
  // What counts as failure depends on the stage: a null object at 1, a zero result at 31 and 34,
  // and a negative result at the listed stages. Stages 31 and 34 are in both groups, so 0 and
  // negative values both fail there.
  const bool failure = (stage == 1 && object == 0) ||
                       ((stage == 31 || stage == 34) && result == 0) ||
                       (negativeStage && signedResult < 0);
  const bool on =
      hook_SwitchPresent("KESTRION_TRACE_XACT_ALLOCS", &allocsTrace) ||
      (hook_AudioAfterMovie != 0 && stage != 30 &&
       hook_SwitchPresent("KESTRION_TRACE_XACT_CUES_AFTER_MOVIE", &cuesAfterMovie)) ||
      (failure && hook_SwitchPresent("KESTRION_TRACE_XACT_INTERNAL_FAILURES", &internalFailures));
  if (stage >= 60 && stage <= 63) {
    // Counted before the test of the switches, so the sampling follows the number of calls and not
    // the number of lines printed.
    const uint64_t n = ++allocStageCounts[stage - 60];
    if (!hook_FirstOrPowerOfTwo(n, 16)) return;
  }
  if (!on) return;
  std::fprintf(stderr, "[XACT-ALLOC] stage=%u count=%llu owner=%08X object=%08X result=%08X\n",
               stage, static_cast<unsigned long long>(allocCalls), owner, object, result);
  if (stage == 50 || stage == 51) {
    const bool packetValid = guest_IsPointerRange(object, 16);
    // The words at +8 and +12 are themselves guest addresses; the line prints each one together
    // with the word it points to.
    const uint32_t completed = packetValid ? guest_ReadU32(object + 8) : 0;
    const uint32_t status = packetValid ? guest_ReadU32(object + 12) : 0;
    const uint32_t voice = hook_ReadGuestWord(owner + 36, 40);
    std::fprintf(stderr,
                 "[XACT-PACKET] stage=%u stream=%08X vtable=%08X packet=%08X data=%08X bytes=%u "
                 "completed=%08X/%08X status=%08X/%08X voice=%08X",
                 stage, owner, hook_ReadGuestWord(owner, 40), object,
                 packetValid ? guest_ReadU32(object) : 0,
                 packetValid ? guest_ReadU32(object + 4) : 0, completed,
                 hook_ReadGuestWord(completed), status, hook_ReadGuestWord(status), voice);
    // The highest read is the word at +36, hence 40 bytes.
    if (guest_IsPointerRange(voice, 40)) {
      std::fprintf(stderr, " voice_flags=%04X head=%08X/%08X pending=%08X/%08X",
                   GuestU16(voice + 18), guest_ReadU32(voice + 24), guest_ReadU32(voice + 28),
                   guest_ReadU32(voice + 32), guest_ReadU32(voice + 36));
    }
    std::fputs("\n", stderr);
  }
  std::fflush(stderr);
}

void hook_XactBanksTrace(uint32_t stage, uint32_t manager) {
  if (!hook_SwitchPresent("KESTRION_TRACE_XACT_BANKS", &banksTrace)) return;
  // The size reaches the end of the last field read: 29728 + 4 = 29732.
  const bool valid = guest_IsPointerRange(manager, 29732);
  hook_Report("[XACT-BANKS] stage=%u manager=%08X engine=%08X waves=%u sounds=%u\n", stage, manager,
              valid ? guest_ReadU32(manager + 4) : 0, valid ? guest_ReadU32(manager + 29724) : 0,
              valid ? guest_ReadU32(manager + 29728) : 0);
}

void hook_XactCueTrace(uint32_t stage, uint32_t manager, uint32_t wrapper, uint32_t result) {
  const bool valid = guest_IsPointerRange(wrapper, kCueWrapperBytes);
  // Gives 0 for an unmapped wrapper, so the tests and reports below can use the fields without
  // checking again.
  auto field = [&](uint32_t offset) { return valid ? guest_ReadU32(wrapper + offset) : 0u; };
  const uint32_t hash = field(28);
  const bool negative = static_cast<int32_t>(result) < 0;
  // Some switches are narrower than others: the retire switch covers stages 3 to 5, and the
  // failures switch only a negative result at stage 2.
  const bool on = XactOn() || hook_SwitchPresent("KESTRION_TRACE_XACT_CUES", &cuesTrace) ||
                  HqAudioOn() ||
                  (stage >= 3 && stage <= 5 &&
                   hook_SwitchPresent("KESTRION_TRACE_XACT_RETIRE", &retireTrace)) ||
                  (hook_AudioAfterMovie != 0 &&
                   hook_SwitchPresent("KESTRION_TRACE_XACT_CUES_AFTER_MOVIE", &cuesAfterMovie)) ||
                  (stage == 2 && negative &&
                   hook_SwitchPresent("KESTRION_TRACE_XACT_FAILURES", &failuresTrace));
  // Guards only the report line. The lifetime, summary and extraction steps after it have their
  // own conditions and run even when this is false.
  if (on) {
    const bool managerValid = guest_IsPointerRange(manager, 39432);
    hook_Report(
        "[XACT-CUE] stage=%u manager=%08X cue=%08X result=%08X state=%u handle=%08X pCue=%08X "
        "source=%u spatial=%08X soundbank=%08X bank-cue=%u hash=%08X category=%u length=%.7g "
        "delay=%.7g manual=%u retries=%u started=%u peak=%u\n",
        stage, manager, wrapper, result, field(0), field(4), field(8), field(12), field(16),
        field(20), field(24), hash, field(36), valid ? GuestF32(wrapper + 40) : 0.0,
        valid ? GuestF32(wrapper + 44) : 0.0, field(48), field(52),
        managerValid ? guest_ReadU32(manager + 39424) : 0,
        managerValid ? guest_ReadU32(manager + 39428) : 0);
  }
  // Stage 1 here is passed on as stage 3 of the lifetime trace, with the prepared cue the wrapper
  // holds at +8.
  if (stage == 1) hook_XactLifetimeTrace(3, wrapper, field(8), result);
  if (hash == kSummaryCue &&
      hook_SwitchPresent("KESTRION_TRACE_XACT_ALLOC_SUMMARY", &allocSummary)) {
    // Stage 1 starts from zeroed counters, also when a summary is already open. Stage 2 prints the
    // nonzero ones as stage:count, so three calls at stage 30 appear as 30:3.
    if (stage == 1) {
      summaryOpen = true;
      std::memset(summaryCounts, 0, sizeof summaryCounts);
    } else if (stage == 2 && summaryOpen) {
      summaryOpen = false;
      std::fputs("[XACT-ALLOC-SUMMARY]", stderr);
      for (uint32_t i = 0; i < 64; ++i) {
        if (summaryCounts[i] != 0) std::fprintf(stderr, " %u:%u", i, summaryCounts[i]);
      }
      std::fputs("\n", stderr);
      std::fflush(stderr);
    }
  }
  if (stage == 2 && valid && hook_AudioIsExtractionCue(hash) && host_PreviewLogActive()) {
    host_PreviewLog("extraction-voice-result",
                    "cue=%08X result=%08X handle=%08X instance=%08X source=%d category=%u "
                    "bank=%08X bank_cue=%u",
                    hash, result, field(4), field(8), static_cast<int32_t>(field(12)), field(36),
                    field(20), field(24));
  }
}

void hook_XactLifetimeTrace(uint32_t stage, uint32_t wrapper, uint32_t preparedCue,
                            uint32_t result) {
  if (!hook_SwitchPresent("KESTRION_TRACE_PREPARED_CUE_LIFETIME", &lifetimeTrace)) return;
  if (stage != 2) {
    PrintLifetime(stage, wrapper, preparedCue, result);
    std::fputs("\n", stderr);
    std::fflush(stderr);
    return;
  }
  // The destroyed cue: every listed wrapper that still refers to it, with the host stack.
  void* frames[24];
  // Captured once, before the loop, so every wrapper printed for this cue shows the same call
  // stack.
  const USHORT captured = RtlCaptureStackBackTrace(0, 24, frames, nullptr);
  const uint32_t count = hook_AudioActiveSourceCount();
  for (uint32_t i = 0; i < count && i < 128; ++i) {
    const uint32_t w = SourceAt(i).wrapper;
    // The index test comes first because it decides whether w can be read as a wrapper. If no
    // listed wrapper holds the cue, stage 2 prints nothing.
    if (!hook_AudioWrapperIndex(w, nullptr) || guest_ReadU32(w + 8) != preparedCue) continue;
    PrintLifetime(stage, w, preparedCue, result);
    std::fputs(" native=", stderr);
    for (USHORT f = 0; f < captured; ++f)
      std::fprintf(stderr, "%s%p", f == 0 ? "" : ",", frames[f]);
    std::fputs("\n", stderr);
  }
  std::fflush(stderr);
}

void hook_XactListTrace(uint32_t stage, uint32_t manager, uint32_t object) {
  if (!XactOn()) return;
  std::fprintf(stderr, "[XACT-LIST] stage=%u manager=%08X object=%08X\n", stage, manager, object);
}

void hook_XactManagedTrace(uint32_t stage, uint32_t handle, uint32_t cue, uint32_t value) {
  const bool weaponCue = cue == 0x6E3A9CDA || cue == 0x7240BE8A;
  const bool on =
      XactOn() || hook_SwitchPresent("KESTRION_TRACE_MUSIC", &musicTrace) ||
      (weaponCue && hook_SwitchPresent("KESTRION_TRACE_WEAPON_FIRE_SOUND", &weaponFireTrace));
  // Separate from the general switches, so the slot dump for the summary cue can be had without
  // the line for each call.
  const bool summarySlots = stage == 3 && cue == kSummaryCue &&
                            hook_SwitchPresent("KESTRION_TRACE_XACT_MANAGED_SLOTS", &managedSlots);
  if (!on && !summarySlots) return;
  const uint32_t manager = hook_AudioManagedVoiceManager();
  uint32_t active = 0, due = 0, loops = 0, states[5] = {};
  if (manager != 0) {
    for (uint32_t i = 0; i < kManagedVoiceSlots; ++i) {
      if (*guest_HostAddress(manager + 4 + i) == 0) continue;
      const uint32_t slot = hook_AudioManagedVoiceSlot(manager, i);
      const uint32_t state = guest_ReadU32(slot + 56);
      active += 1;
      // A state above 4 is counted in active only, so the five state counts may add up to less
      // than active.
      if (state < 5) states[state] += 1;
      // Counts slots in state 2 whose remaining time is below -0.25: -0.3 is counted, -0.2 is not.
      if (state == 2 && hook_AudioReadGuestFloat(slot + 68) < -0.25f) due += 1;
      // A negative length is what this tally takes as a loop.
      if (hook_AudioReadGuestFloat(slot + 64) < 0.0f) loops += 1;
    }
  }
  if (on) {
    hook_Report(
        "[XACT-MANAGED] stage=%u handle=%08X cue=%08X value=%08X map=%u/%08X/%08X default=%08X "
        "manager=%08X pool=%u/%u next=%u active=%u states=%u/%u/%u/%u/%u due=%u loops=%u\n",
        stage, handle, cue, value, guest_ReadU32(0x690B3C), guest_ReadU32(0x690B48),
        guest_ReadU32(0x690B44), guest_ReadU32(0x690B4C), hook_ReadGuestWord(0x690AC0),
        manager != 0 ? GuestU16(manager) : 0, manager != 0 ? GuestU16(manager + 2) : 0,
        manager != 0 ? guest_ReadU32(manager + 5700) : 0, active, states[0], states[1], states[2],
        states[3], states[4], due, loops);
  }
  // With no manager the line above still prints, with zero counts, but there are no slots to dump.
  if (manager == 0) return;
  // Dumps the slots when a weapon cue reaches stage 2 with every slot in use. The one-shot is
  // tested last so that calls with a free slot do not spend it.
  if (on && stage == 2 && weaponCue && active == kManagedVoiceSlots &&
      hook_OneShot(&weaponSlotDump)) {
    PrintSlotDump(manager);
  }
  if (summarySlots && hook_OneShot(&summarySlotDump)) PrintSlotDump(manager);
  std::fflush(stderr);
}

void hook_XactManagedStaleTrace(uint32_t managedCue) {
  if (!hook_SwitchPresent("KESTRION_TRACE_XACT_FAILURES", &failuresTrace)) return;
  if (!guest_IsPointerRange(managedCue, 72)) return;
  const uint32_t sound = guest_ReadU32(managedCue + 8);
  // Reports only slots in state 2 that have a sound handle and a length of exactly 0; all others
  // return before using up the sample.
  if (guest_ReadU32(managedCue + 56) != 2 || sound == 0 ||
      hook_AudioReadGuestFloat(managedCue + 64) != 0.0f) {
    return;
  }
  // Copied first because hook_TakeSample is given the counter itself; the line shows the value
  // from before the sample.
  const uint32_t n = staleLines;
  if (!hook_TakeSample(&staleLines, 256)) return;
  const uint32_t config = guest_ReadU32(managedCue + 52);
  hook_Report(
      "[XACT-MANAGED-STALE] n=%u cue=%08X cue-handle=%08X sound-handle=%08X config=%08X "
      "name=%08X state=%u length=%g remaining=%g called=%u stream=%u low-level=%u\n",
      n, managedCue, guest_ReadU32(managedCue + 4), sound, config, hook_ReadGuestWord(config + 4),
      2u, GuestF32(managedCue + 64), GuestF32(managedCue + 68),
      static_cast<uint32_t>(*guest_HostAddress(managedCue + 60)),
      static_cast<uint32_t>(*guest_HostAddress(managedCue + 61)), hook_XactLowLevelCheck(sound));
}

void hook_XactPropertiesTrace(uint32_t wrapper, uint32_t properties, uint32_t result) {
  if (!hook_SwitchPresent("KESTRION_TRACE_XACT_PROPERTIES", &propertiesTrace) && !HqAudioOn()) {
    return;
  }
  // Five words of 4 bytes, the last at +16.
  const bool valid = guest_IsPointerRange(properties, 20);
  hook_Report(
      "[XACT-PROPERTIES] wrapper=%08X props=%08X result=%08X flags=%08X category=%08X "
      "length=%u maxdist=%g cue-index=%u\n",
      wrapper, properties, result, valid ? guest_ReadU32(properties) : 0,
      valid ? guest_ReadU32(properties + 4) : 0, valid ? guest_ReadU32(properties + 8) : 0,
      valid ? GuestF32(properties + 12) : 0.0, valid ? guest_ReadU32(properties + 16) : 0);
}

void hook_XactSetupTrace(uint32_t stage, uint32_t manager, uint32_t cue, uint32_t value0,
                         uint32_t value1) {
  // The hash table switch is narrower than the general one: it covers stages 17 and 18, and only
  // the cue stored in the guest word at 0x371DC8.
  const bool on = XactOn() || ((stage == 17 || stage == 18) &&
                               hook_SwitchPresent("KESTRION_TRACE_HASH_TABLE", &hashTableTrace) &&
                               cue == guest_ReadU32(0x371DC8));
  if (!on) return;
  std::fprintf(stderr, "[XACT-SETUP] stage=%u manager=%08X cue=%08X values=%08X/%08X\n", stage,
               manager, cue, value0, value1);
}

void hook_XactSoundUpdateTrace(uint32_t stage, uint32_t sound, uint32_t event, uint32_t value) {
  if (!soundUpdate.read) {
    soundUpdate.read = true;
    soundUpdate.on = host_EnvSwitch("KESTRION_TRACE_XACT_SOUND_UPDATE") != nullptr;
    soundUpdate.afterFire = host_EnvSwitch("KESTRION_TRACE_XACT_SOUND_AFTER_FIRE") != nullptr;
    const char* target = host_EnvSwitch("KESTRION_TRACE_XACT_SOUND_TARGET");
    // A variable that is set but empty counts as no filter.
    soundUpdate.hasTarget = target != nullptr && target[0] != '\0';
    soundUpdate.target = static_cast<uint32_t>(hook_ParseSwitchNumber(target, 0));
    const char* wave = host_EnvSwitch("KESTRION_TRACE_XACT_WAVE_ID");
    soundUpdate.hasWave = wave != nullptr && wave[0] != '\0';
    soundUpdate.wave = static_cast<uint32_t>(hook_ParseSwitchNumber(wave, 0));
    soundUpdate.limit = SoundUpdateLimit(host_EnvSwitch("KESTRION_TRACE_XACT_SOUND_LIMIT"));
  }
  if (!soundUpdate.on || (soundUpdate.hasTarget && sound != soundUpdate.target)) return;
  // 0x88 is 136 bytes, which just covers the last event word read below, at +132.
  const bool eventValid = guest_IsPointerRange(event, 0x88);
  // With a wave filter set, a call whose event cannot be read is dropped, since its wave is
  // unknown. The event's value has 16 bits, so a filter above 65535 matches nothing.
  if (soundUpdate.hasWave && (!eventValid || GuestU16(event + 86) != soundUpdate.wave)) return;
  if (soundUpdate.afterFire && hook_AudioWeaponFireSeen == 0) return;
  const uint32_t n = soundUpdateLines;
  // Taken after all the filters, so calls they reject do not use up the line limit.
  if (!hook_TakeSample(&soundUpdateLines, soundUpdate.limit)) return;
  std::fprintf(stderr, "[XACT-SOUND-UPDATE] n=%u stage=%u sound=%08X event=%08X value=%08X ms=%llu",
               n, stage, sound, event, value, static_cast<unsigned long long>(hook_NowMs()));
  if (guest_IsPointerRange(sound, 80)) {
    std::fprintf(stderr,
                 " state=%04X config=%08X events=%08X flags=%08X owner=%08X cursor=%08X "
                 "active=%08X",
                 GuestU16(sound + 48), guest_ReadU32(sound + 16), guest_ReadU32(sound + 52),
                 guest_ReadU32(sound + 56), guest_ReadU32(sound + 68), guest_ReadU32(sound + 76),
                 guest_ReadU32(sound + 64));
  }
  if (eventValid) {
    auto w = [&](uint32_t offset) { return guest_ReadU32(event + offset); };
    std::fprintf(stderr,
                 " event_flags=%04X object=%08X list=%08X/%08X wave=%08X stream=%08X "
                 "slots=%08X/%08X/%08X/%08X timing=%08X/%08X/%08X/%08X tail=%08X/%08X/%08X",
                 GuestU16(event), w(4), w(12), w(16), w(56), w(64), w(68), w(72), w(76), w(80),
                 w(84), w(88), w(92), w(96), w(104), w(124), w(132));
    const uint32_t io = w(64);
    // The pointer comes from the event and is tested again, because a readable event may still
    // hold a null or unmapped one.
    if (guest_IsPointerRange(io, 80)) {
      auto r = [&](uint32_t offset) { return guest_ReadU32(io + offset); };
      std::fprintf(stderr, " io0=%08X/%08X/%08X/%08X io1=%08X/%08X/%08X/%08X irql=%u", r(16), r(20),
                   r(24), r(28), r(48), r(52), r(56), r(60),
                   static_cast<uint32_t>(*guest_HostAddress(kGuestIrqlByte)));
    }
    const uint32_t object = w(4);
    if (guest_IsPointerRange(object, 40)) {
      std::fputs(" object_data=", stderr);
      for (uint32_t i = 0; i < 10; ++i) {
        std::fprintf(stderr, "%s%08X", i == 0 ? "" : "/", guest_ReadU32(object + 4 * i));
      }
    }
  }
  // Only at stage 100 is value followed as a guest pointer; at other stages it is just printed.
  // The due time is shown high word first, from +28 and then +24.
  if (stage == 100 && guest_IsPointerRange(value, 32)) {
    const uint32_t packet = guest_ReadU32(value + 20);
    std::fprintf(stderr, " due=%08X:%08X packet=%08X", guest_ReadU32(value + 28),
                 guest_ReadU32(value + 24), packet);
    if (guest_IsPointerRange(packet, 16)) {
      std::fprintf(stderr, " packet_data=%08X/%08X/%08X/%08X", guest_ReadU32(packet),
                   guest_ReadU32(packet + 4), guest_ReadU32(packet + 8),
                   guest_ReadU32(packet + 12));
    }
  }
  // Ends the line here because each part above is optional and adds to the same line.
  std::fputs("\n", stderr);
  std::fflush(stderr);
}

void hook_XactStreamTrace(uint32_t object, uint32_t descriptor, uint32_t format) {
  if (!XactOn() && !hook_SwitchPresent("KESTRION_TRACE_XACT_STREAM", &streamTrace)) return;
  std::fprintf(stderr, "[XACT-STREAM] object=%08X descriptor=%08X format=%08X\n", object,
               descriptor, format);
}

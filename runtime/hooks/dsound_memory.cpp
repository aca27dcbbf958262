// The DirectSound device clock paced by host time, the audio heap's fallback to the game's main
// pool, and the DirectSound, music and audio-source reports.
#include <cstdio>

#include "runtime/hooks/audio_tables.h"

namespace {

constexpr uint32_t kDsoundDevicePointer = 0x299378;
constexpr uint32_t kDeviceFlags = 7644;
constexpr uint32_t kDeviceClock = 7656;
constexpr uint32_t kDevicePeriod = 9288;
constexpr uint32_t kDeviceExtent = 9296;  // through the 64-bit period
constexpr uint32_t kSixtyTickFlag = 0x400000;
constexpr uint64_t kFiftyTickPeriod = 20000000;

struct DsoundClockState {
  uint32_t device;
  bool based;
  uint64_t baseMs;
  uint32_t baseGuest;
  uint32_t rate;
  uint32_t forwardRebases;
  bool traced;
  uint64_t lastTraceMs;
};
DsoundClockState clockState{};
HookSwitchAnswer clockTrace = -1;
HookSwitchAnswer clockNoForwardRebase = -1;

MainPoolFallbackList audioFallbackList{nullptr};
HookSwitchAnswer isolateInput = -1;
HookSwitchAnswer audioNoPool = -1;
HookSwitchAnswer gamepadFile = -1;
HookSwitchAnswer audioHeapOom = -1;

HookSwitchAnswer objectTrace = -1;
uint32_t objectTraceCalls = 0;
HookSwitchAnswer musicTrace = -1;

bool sourcesReported = false;
uint64_t sourcesReportMs = 0;

constexpr uint32_t kMusicState = 0x37B9B4;
constexpr uint32_t kMusicStateBytes = 46;
constexpr uint32_t kMusicExplore = 0x37B9C0;
constexpr uint32_t kMusicTensionEnabled = 0x37B9C1;
constexpr uint32_t kControlContext = 0x413F6C;
constexpr uint32_t kControlContextTest = 0x4249D707;

uint32_t ClockRate(uint32_t device) {
  uint64_t period;
  std::memcpy(&period, guest_HostAddress(device + kDevicePeriod), 8);
  if (period != 0) return period == kFiftyTickPeriod ? 50 : 60;
  return (guest_ReadU32(device + kDeviceFlags) & kSixtyTickFlag) != 0 ? 60 : 50;
}

void Rebase(uint32_t device, uint64_t now, uint32_t guest, uint32_t rate) {
  clockState.device = device;
  clockState.based = true;
  clockState.baseMs = now;
  clockState.baseGuest = guest;
  clockState.rate = rate;
}

bool QualifiesForFallback(uint32_t attributes) {
  switch (attributes) {
    case 0x6482A000:
    case 0x6484800B:
    case 0x6484800D:
    case 0x6484800E:
    case 0x6484800F:
    case 0x64848010:
    case 0x64848011:
    case 0x64848015:
      return true;
    default:
      return attributes >= 0x6484A000 && attributes <= 0x6484A006;
  }
}

}  // namespace

uint32_t hook_DsoundClockPace(uint32_t device, uint32_t clock) {
  const bool trace = hook_SwitchPresent("KESTRION_TRACE_DSOUND_CLOCK", &clockTrace);
  const bool noForwardRebase =
      hook_SwitchPresent("KESTRION_TEST_DSOUND_CLOCK_NO_FORWARD_REBASE", &clockNoForwardRebase);
  const uint64_t now = hook_NowMs();
  // A device that does not lie in guest RAM up to its period field is left to the game.
  if (device == 0 || !guest_IsPointerRange(device, kDeviceExtent)) return clock;
  const uint32_t rate = ClockRate(device);
  if (device != clockState.device || !clockState.based || rate != clockState.rate) {
    Rebase(device, now, clock, rate);
  }
  const uint32_t paced = clockState.baseGuest +
                         static_cast<uint32_t>(uint64_t{rate} * (now - clockState.baseMs) / 1000);
  const int32_t ahead = static_cast<int32_t>(clock - paced);
  uint32_t used = paced;
  if (ahead >= 1 && !noForwardRebase) {
    Rebase(device, now, clock, rate);
    clockState.forwardRebases += 1;
    used = clock;
  }
  if (trace && (!clockState.traced || now - clockState.lastTraceMs > 999)) {
    hook_Report(
        "[DSOUND-CLOCK] device=%08X guest=%u host=%u ahead=%d rate=%u forward_rebases=%u "
        "suppress=%d\n",
        device, clock, used, ahead, rate, clockState.forwardRebases, noForwardRebase ? 1 : 0);
    clockState.traced = true;
    clockState.lastTraceMs = now;
    clockState.forwardRebases = 0;
  }
  guest_WriteU32(device + kDeviceClock, used);
  return used;
}

uint32_t hook_AudioMemoryFallbackAlloc(uint32_t size, uint32_t attributes) {
  if (size == 0 || !QualifiesForFallback(attributes)) return 0;
  if (hook_SwitchPresent("KESTRION_TEST_ISOLATE_INPUT", &isolateInput) &&
      hook_SwitchPresent("KESTRION_TEST_AUDIO_NO_POOL", &audioNoPool)) {
    return 0;
  }
  const uint32_t address = guest_MainPoolFallbackAlloc(size, &audioFallbackList, "audio-memory");
  if (address != 0 && (attributes & 0x40000000) != 0 && guest_IsPointerRange(address, size)) {
    std::memset(guest_HostAddress(address), 0, size);
  }
  return address;
}

uint32_t hook_AudioMemoryFallbackFree(uint32_t block) {
  return guest_MainPoolFallbackFree(block, &audioFallbackList);
}

uint32_t hook_AudioHeapOomTest(uint32_t attributes) {
  if (attributes != 0x6484A003) return 0;
  if (!hook_SwitchPresent("KESTRION_TEST_ISOLATE_INPUT", &isolateInput) ||
      !hook_SwitchPresent("KESTRION_TEST_GAMEPAD_FILE", &gamepadFile) ||
      !hook_SwitchPresent("KESTRION_TEST_AUDIO_HEAP_OOM", &audioHeapOom)) {
    return 0;
  }
  return hook_ReadGuestWord(kControlContext) == kControlContextTest ? 1u : 0u;
}

void hook_DsoundObjectTrace(uint32_t stage, uint32_t wrapper, uint32_t innerObject) {
  if (!hook_SwitchPresent("KESTRION_TRACE_DSOUND_OBJECT", &objectTrace)) return;
  if (!hook_TakeSample(&objectTraceCalls, 64)) return;
  char line[1024];
  int n = std::snprintf(line, sizeof line,
                        "[DSOUND-OBJECT] stage=%u wrapper=%08X inner=%08X aligned=%u", stage,
                        wrapper, innerObject, (innerObject & 3) == 0 ? 1u : 0u);
  auto append = [&](const char* format, auto... values) {
    if (n >= 0 && static_cast<size_t>(n) < sizeof line) {
      n += std::snprintf(line + n, sizeof line - n, format, values...);
    }
  };
  if (guest_IsPointerRange(wrapper, 44)) {
    uint32_t w[11];
    for (uint32_t i = 0; i < 11; ++i) w[i] = guest_ReadU32(wrapper + 4 * i);
    append(
        " wrapper00=%08X wrapper04=%08X wrapper08=%08X wrapper0C=%08X wrapper10=%08X "
        "wrapper14=%08X wrapper18=%08X wrapper1C=%08X wrapper20=%08X wrapper24=%08X "
        "wrapper28=%08X",
        w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7], w[8], w[9], w[10]);
    if (wrapper > 0x1001B) {
      const uint32_t back = wrapper - 28;
      append(
          " back1C=%08X back00=%08X back04=%08X back08=%08X back1Cval=%08X back20=%08X "
          "back24=%08X",
          back, hook_ReadGuestWord(back, 12), hook_ReadGuestWord(back + 4, 8),
          hook_ReadGuestWord(back + 8, 4), w[0], w[1], w[2]);
    }
  }
  if (guest_IsPointerRange(innerObject, 1344)) {
    uint16_t inner12;
    std::memcpy(&inner12, guest_HostAddress(innerObject + 18), 2);
    append(" inner00=%08X inner08=%08X inner0C=%08X inner12=%04X inner53C=%08X",
           guest_ReadU32(innerObject), guest_ReadU32(innerObject + 8),
           guest_ReadU32(innerObject + 12), static_cast<uint32_t>(inner12),
           guest_ReadU32(innerObject + 1340));
  }
  hook_Report("%s\n", line);
}

void hook_MusicTrace(uint32_t stage, uint32_t musicStateRecord, uint32_t requested) {
  const bool valid = guest_IsPointerRange(musicStateRecord, kMusicStateBytes);
  auto word = [&](uint32_t offset) {
    return valid ? guest_ReadU32(musicStateRecord + offset) : 0u;
  };
  auto byte = [&](uint32_t offset) {
    return valid ? static_cast<uint32_t>(*guest_HostAddress(musicStateRecord + offset)) : 0u;
  };
  if ((stage == 10 || stage == 11) && host_PreviewLogActive()) {
    host_PreviewLogEvery("music-request",
                         "phase=%s requested=%08X handle=%08X track=%08X faction=%08X mute=%u "
                         "duck=%u",
                         stage == 10 ? "begin" : "end", requested, word(0), word(4), word(8),
                         byte(44), byte(45));
  }
  if (!hook_SwitchPresent("KESTRION_TRACE_MUSIC", &musicTrace)) return;
  hook_Report(
      "[MUSIC] stage=%u state=%08X value=%08X handle=%08X name=%08X faction=%08X avg=%g "
      "flags=%02X/%02X\n",
      stage, musicStateRecord, requested, word(0), word(4), word(8),
      valid ? static_cast<double>(hook_AudioReadGuestFloat(musicStateRecord + 16)) : 0.0, byte(12),
      byte(13));
}

void hook_AudioSourcesReport() {
  if (!host_PreviewLogActive() || guest_Context.memoryBase == nullptr) return;
  const uint64_t now = hook_NowMs();
  if (sourcesReported && now - sourcesReportMs < 5000) return;
  sourcesReported = true;
  sourcesReportMs = now;
  const uint32_t count = hook_AudioActiveSourceCount();
  if (count <= 128) {
    uint32_t used = 0;
    for (uint32_t i = 0; i < 64; ++i) used += hook_AudioReadGuestByte(kSourceInUseBytes + i) != 0;
    uint32_t wrappers = 0, invalid = 0, stoppedPending = 0;
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t wrapper = hook_ReadGuestWord(kActiveSourceList + 8 * i + 4, 8);
      if (!hook_AudioWrapperIndex(wrapper, nullptr)) continue;
      wrappers += 1;
      const uint32_t state = guest_ReadU32(wrapper);
      const uint32_t cue = guest_ReadU32(wrapper + 8);
      if (state == 0 && cue == 0) invalid += 1;
      if (state == 4 && guest_IsPointerRange(cue, 52) &&
          (*guest_HostAddress(cue + 32) & 0x04) != 0 && guest_ReadU32(cue + 40) == 0 &&
          guest_ReadU32(cue + 44) == 0 && guest_ReadU32(cue + 48) == 0) {
        stoppedPending += 1;
      }
    }
    host_PreviewLog("audio-sources",
                    "used=%u/64 wrappers=%u invalid=%u stopped_pending=%u first_free=%u", used,
                    wrappers, invalid, stoppedPending, hook_ReadGuestWord(kFirstFreeSource));
  }
  const uint32_t handle = hook_ReadGuestWord(kMusicState);
  const uint32_t manager = hook_AudioManagedVoiceManager();
  uint32_t slot = 0;
  if (manager != 0 && handle != 0) {
    for (uint32_t i = 0; i < kManagedVoiceSlots && slot == 0; ++i) {
      const uint32_t object = hook_AudioManagedVoiceSlot(manager, i);
      if (*guest_HostAddress(manager + 4 + i) != 0 && guest_ReadU32(object + 4) == handle) {
        slot = object;
      }
    }
  }
  const uint32_t sound = slot != 0 ? guest_ReadU32(slot + 8) : 0;
  host_PreviewLog(
      "music-state",
      "handle=%08X track=%08X faction=%08X mute=%u duck=%u explore=%u tension_enabled=%u "
      "lockout=%.6g cue=%08X cue_state=%u sound=%08X low_level=%u prepared=%u called=%u "
      "length=%.6g remaining=%.6g managed_count=%u",
      handle, hook_ReadGuestWord(kMusicState + 4), hook_ReadGuestWord(kMusicState + 8),
      hook_AudioReadGuestByte(kMusicState + 44), hook_AudioReadGuestByte(kMusicState + 45),
      hook_AudioReadGuestByte(kMusicExplore), hook_AudioReadGuestByte(kMusicTensionEnabled),
      static_cast<double>(hook_AudioReadGuestFloat(kMusicState + 40)), slot,
      slot != 0 ? guest_ReadU32(slot + 56) : 0xFFFFFFFFu, sound,
      slot != 0 ? hook_XactLowLevelCheck(sound) : 0u, sound != 0 ? 1u : 0u,
      slot != 0 ? static_cast<uint32_t>(*guest_HostAddress(slot + 60)) : 0u,
      slot != 0 ? static_cast<double>(hook_AudioReadGuestFloat(slot + 64)) : 0.0,
      slot != 0 ? static_cast<double>(hook_AudioReadGuestFloat(slot + 68)) : 0.0,
      manager != 0 ? hook_ReadGuestWord(manager) & 0xFFFF : 0xFFFFFFFFu);
}

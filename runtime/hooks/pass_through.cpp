// The hooks whose own behaviour is not built yet. Each keeps the retail behaviour: a value
// replacement gives the value back, a branch decision lets the retail path run, an observer does
// nothing.
#include "runtime/hooks/hooks.h"
#include "runtime/input/input.h"

// ---- Display, HUD and camera-option hooks ----


// ---- Menu, front-end and input hooks ----


// ---- Test automation drivers ----


// ---- Retail movie hooks ----

void hook_RetailMovie(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
void hook_FmvVolume(uint32_t) {}
uint32_t hook_MovieAudioDisableTest(uint32_t audio) {
  return audio != 0 ? 1u : 0u;
}
void hook_RetailXmvFunctionCounts() {}
void hook_XmvPlaneDump(uint32_t) {}
void hook_XmvSurfaceDump(uint32_t, uint32_t, uint32_t) {}

// ---- XACT and audio-cue hooks ----

void hook_AudioCueRetire(uint32_t) {}
void hook_AudioStopRecordClear(uint32_t) {}
void hook_AudioStopRegistrationFailure(uint32_t, uint32_t, uint32_t) {}
uint32_t hook_AudioStopRecover(uint32_t, uint32_t, uint32_t) {
  return 0;
}
uint32_t hook_XactLowLevelCheck(uint32_t) {
  return 1;
}
uint32_t hook_XactSoundEventCheck(uint32_t) {
  return 1;
}
void hook_AudioPrepareFailure(uint32_t, uint32_t, uint32_t) {}
void hook_XactPlayTrace(uint32_t, uint32_t, uint32_t, uint32_t) {}
void hook_XactAllocTrace() {}
void hook_XactBanksTrace() {}
void hook_XactCueTrace(uint32_t) {}
void hook_XactLifetimeTrace() {}
void hook_XactListTrace() {}
void hook_XactManagedTrace() {}
void hook_XactManagedStaleTrace() {}
void hook_XactPropertiesTrace() {}
void hook_XactSetupTrace() {}
void hook_XactSoundUpdateTrace() {}
void hook_XactStreamTrace() {}

// ---- Voice fallback and HQ audio hooks ----

uint32_t hook_VoiceFallbackEnter() {
  return 0;
}
void hook_VoiceFallbackDispatch(uint32_t, uint32_t) {}
uint32_t hook_VoiceFallbackDefer(uint32_t, uint32_t) {
  return 0;
}
void hook_VoiceFallbackCancel(uint32_t) {}
void hook_HqEntryVoiceRequest(uint32_t, uint32_t, uint32_t, uint32_t) {}
void hook_HqScriptCallbackTrack(uint32_t, uint32_t, uint32_t) {}
void hook_HqBriefingScriptPhase(uint32_t, uint32_t) {}
void hook_HqGuardRecover() {}
void hook_HqStateDump() {}
void hook_HqGuardAudioDump() {}
uint32_t hook_HqPreBriefingLookup(uint32_t) {
  return 0;
}
uint32_t hook_HqVoiceSlotLookup(uint32_t) {
  return 0;
}
uint32_t hook_HqVoiceFailTest(uint32_t) {
  return 0;
}
uint32_t hook_HqGuardStopRegistrationTest(uint32_t) {
  return 0;
}
void hook_WeaponFireSoundTrace(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                               uint32_t) {}

// ---- DirectSound, music and audio-memory hooks ----

uint32_t hook_DsoundClockPace(uint32_t, uint32_t clock) {
  return clock;
}
uint32_t hook_AudioMemoryFallbackAlloc(uint32_t, uint32_t) {
  return 0;
}
uint32_t hook_AudioHeapOomTest(uint32_t) {
  return 0;
}
uint32_t hook_AudioMemoryFallbackFree(uint32_t) {
  return 0;
}
void hook_DsoundObjectTrace(uint32_t, uint32_t, uint32_t) {}
void hook_MusicTrace(uint32_t, uint32_t, uint32_t) {}
void hook_AudioSourcesReport() {}

// ---- Asset, disc and streaming hooks ----

void hook_DiscCacheTrace(uint32_t) {}
void hook_StreamUpdateLiteTrace() {}
uint32_t hook_StreamIdleRelief(uint32_t, uint32_t) {
  return 0;
}
void hook_AssetDispatchTrace(uint32_t, uint32_t, uint32_t) {}
void hook_DiskErrorTrace() {}
void hook_PblFileTrace(uint32_t, uint32_t, uint32_t) {}
void hook_ShellPrewarmTrace(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
void hook_ShlVmTrace(uint32_t, uint32_t, uint32_t, uint32_t) {}
void hook_BorvanAnimTrace(uint32_t, uint32_t, uint32_t, uint32_t) {}

// ---- Movie decoder dumps and counters ----

void hook_XmvFunctionCount(uint32_t) {}
void hook_RetailXmvCoeffDump(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                             uint32_t, uint32_t) {}
void hook_RetailXmvIdctDump(uint32_t, uint32_t, uint32_t, uint32_t) {}
void hook_RetailXmvMcDump(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                          uint32_t) {}
void hook_RetailXmvTransformDump(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
void hook_RetailXmvFrameDecodeDump(uint32_t, uint32_t) {}


// The hooks whose own behaviour is not built yet. Each keeps the retail behaviour: a value
// replacement gives the value back, a branch decision lets the retail path run, an observer does
// nothing.
#include "runtime/hooks/hooks.h"
#include "runtime/input/input.h"
#include "runtime/plugins/plugins.h"

// ---- Display, HUD and camera-option hooks ----


// ---- Menu, front-end and input hooks ----

void hook_MenuPaint(uint32_t, uint32_t, uint32_t, uint32_t, float, uint32_t) {}
float hook_ControlsMenuColumnWidth(uint32_t) {
  return 245.0f;
}
void hook_ControlsMenuPromptDraw(uint32_t, float, float) {}
void hook_MenuSliderPaint(uint32_t, float, float) {}
void hook_FrontendMenuUpdate(uint32_t, uint32_t) {}
void hook_FrontendAcceptTrace(uint32_t, uint32_t, uint32_t) {}
void hook_FrontendShellTrace(uint32_t, uint32_t, uint32_t) {}
// The per-frame input hook runs the plugins' frame callbacks (a failure shows the plugin error);
// the rest of its per-frame work comes with the input hooks.
void hook_InputUpdateFrame(uint32_t) {
  if (!plugin_HostFrame()) plugin_ShowError();
}
uint32_t hook_LoadsaveCallbackGuard(uint32_t, uint32_t callback) {
  return callback;
}
void hook_InputStackTrace(uint32_t, uint32_t, uint32_t) {}
void hook_AutoAStop() {}
void hook_PermadeathResetToShell() {}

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
void hook_LuaErrorReport(uint32_t, uint32_t, uint32_t) {}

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

// ---- Lua VM hooks ----

void hook_FrontendPostLuaProbe(uint32_t) {}
void hook_LuaBufferGrowTrace() {}
void hook_LuaCallframeTrace() {}
void hook_LuaCclosureReturnTrace() {}
void hook_LuaPrecallReturnTrace() {}
void hook_LuaCheckcodeTrace() {}
void hook_LuaSymbexecTrace() {}
void hook_LuaConcatErrorTrace() {}
void hook_LuaErrorTrace() {}
void hook_LuaTypeErrorTrace() {}
void hook_LuaPoscallInvalidTrace() {}
void hook_LuaPoscallRingDump() {}
void hook_LuaSettableTrace() {}
void hook_LuaVmPrecallTrace() {}
void hook_LuaVmRegisterTrace() {}
uint32_t hook_LuaHostJmpPush(uint32_t) {
  return 0;
}
void hook_LuaHostJmpPop(uint32_t) {}
uint32_t hook_LuaHostLongjmp(uint32_t, uint32_t) {
  return 0;
}
uint32_t hook_LuaSymbexecProtoCheck(uint32_t, uint32_t) {
  return 1;
}
void hook_FrontendPostLuaDump() {}
void hook_LuaPoscallRingDumpAtExit() {}

// ---- Mod, permadeath and chapter-return hooks ----

void hook_ModOptionalApiInstall(uint32_t) {}
uint32_t hook_MissionScriptLoad(uint32_t, uint32_t, uint32_t*) {
  return 0;
}
char* hook_VerifiedScriptAppend(const char*, uint32_t, uint32_t*) {
  return nullptr;
}
void hook_ChapterReturn(uint32_t, uint32_t) {}
void hook_ProvinceReturn(uint32_t, uint32_t) {}
uint32_t hook_ChapterReturnTake() {
  return 0;
}

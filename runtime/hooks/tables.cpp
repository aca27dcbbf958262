// The hooks' entries in the tables through which lower folders call them: the core's calls and
// the pad routine's. The start-up installs them (guest_SetHookCalls, input_SetPadHooks).
#include "runtime/hooks/hooks.h"

const GuestHookCalls* hook_GuestHookCalls() {
  static const GuestHookCalls calls{
      hook_NotificationOwnerWatch,   hook_CollisionPollWatch,  hook_TargetListWatch,
      hook_ParticleListWatch,        hook_StackCollapseReport, hook_GuestWatchEntry,
      hook_FrontendPostLuaProbe,     hook_FrontendPostLuaDump, hook_IndirectCallTrace,
      hook_IcallStackCollapseReport, hook_LuaErrorReport,      hook_LuaPoscallRingDumpAtExit,
      hook_NoOp};
  return &calls;
}

const InputPadHooks* hook_PadHooks() {
  static const InputPadHooks hooks{
      hook_TraceFrameCallbacksInstall, hook_HumanPhysicsTrace,    hook_CameraStateTrace,
      hook_AircraftTargetsTrace,       hook_CaptureScheduledShots, hook_TestGamepadFilePlay,
      hook_PdaRouteTestDrive,          hook_AircraftRouteTestDrive, hook_GateRouteTestDrive,
      hook_AlliedHqTestDrive,          hook_GameStallWatchdog};
  return &hooks;
}

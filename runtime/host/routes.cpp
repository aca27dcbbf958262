// The calls that run up the layers: the core's calls into the hooks and the kernel dispatcher,
// the pad routine's calls into the hooks and the presentation apply's pushes to the GPU emulation
// and the hooks. Each lower folder declares its table; the start-up fills it here, first of all,
// so that includes and library links keep pointing down.
#include "runtime/d3d/d3d.h"
#include "runtime/hooks/hooks.h"
#include "runtime/host/host.h"
#include "runtime/input/input.h"
#include "runtime/kernel/kernel.h"
#include "runtime/nv2a/nv2a.h"

void host_InstallRoutes() {
  static const GuestHookCalls guestHooks{
      hook_NotificationOwnerWatch,   hook_CollisionPollWatch,  hook_TargetListWatch,
      hook_ParticleListWatch,        hook_StackCollapseReport, hook_GuestWatchEntry,
      hook_FrontendPostLuaProbe,     hook_FrontendPostLuaDump, hook_IndirectCallTrace,
      hook_IcallStackCollapseReport, hook_LuaErrorReport,      hook_LuaPoscallRingDumpAtExit,
      hook_NoOp};
  guest_SetHookCalls(&guestHooks);
  guest_SetKernelDispatcher(&xbox_KernelCallDispatch);

  static const InputPadHooks padHooks{
      hook_TraceFrameCallbacksInstall, hook_HumanPhysicsTrace,   hook_CameraStateTrace,
      hook_AircraftTargetsTrace,       hook_CaptureScheduledShots, hook_TestGamepadFilePlay,
      hook_PdaRouteTestDrive,          hook_AircraftRouteTestDrive, hook_GateRouteTestDrive,
      hook_AlliedHqTestDrive,          hook_GameStallWatchdog};
  input_SetPadHooks(&padHooks);

  HostPresentationServices presentation = d3d8_DefaultPresentationServices();
  presentation.setHazeMode = nv2a_SetHazeMode;
  presentation.setInternalResolution = nv2a_SetInternalResolution;
  presentation.projectionRefresh = hook_CameraProjectionRefresh;
  host_SetPresentationServices(&presentation);
}

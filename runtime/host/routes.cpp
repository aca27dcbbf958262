// The calls that run up the layers: the core's calls into the hooks and the kernel dispatcher,
// the pad routine's calls into the hooks, the developer tools' calls into input, the
// presentation apply's pushes to the GPU emulation and the hooks, the options' texture
// replacement in the GPU emulation's table and the button prompts' HUD stretch and texture
// overrides. Each lower folder declares its table; the start-up fills it here, first of all, so
// that includes and library links keep pointing down.
#include "runtime/d3d/d3d.h"
#include "runtime/devtools/devtools.h"
#include "runtime/hooks/hooks.h"
#include "runtime/host/host.h"
#include "runtime/input/input.h"
#include "runtime/kernel/kernel.h"
#include "runtime/nv2a/nv2a.h"
#include "runtime/options/options.h"

void host_InstallRoutes() {
  guest_SetHookCalls(hook_GuestHookCalls());
  guest_SetKernelDispatcher(&xbox_KernelCallDispatch);
  input_SetPadHooks(hook_PadHooks());
  static const DevToolsInputCalls devtoolsInput{&input_SetKeyboardSuppressed,
                                                &input_TakeMouseLookDelta,
                                                &input_IsFreeCamControlKey,
                                                &input_FreeCamVerticalAxis};
  devtools_SetInputCalls(&devtoolsInput);
  const HookGpuServices gpu{&GameplayCaptureGate, &HqInteriorFlag, nv2a_ResetGameplayCapture};
  hook_SetGpuServices(&gpu);

  HostPresentationServices presentation = d3d8_DefaultPresentationServices();
  presentation.setHazeMode = nv2a_SetHazeMode;
  presentation.setInternalResolution = nv2a_SetInternalResolution;
  presentation.projectionRefresh = hook_CameraProjectionRefresh;
  host_SetPresentationServices(&presentation);
  options_SetTextureReplacement(nv2a_RegisterTextureReplacement);
  input_SetHudAspectRatioSource(hook_HudAspectRatio);
  input_SetPromptTextureOverride(nv2a_RegisterTextureOverride);
}

// The driver tests' processes, children included, give the hooks the GPU emulation's own flags
// and capture reset, as the start-up does.
#include "runtime/hooks/hooks.h"
#include "runtime/nv2a/nv2a.h"

namespace {

const bool installed = [] {
  const HookGpuServices services{&GameplayCaptureGate, &HqInteriorFlag, nv2a_ResetGameplayCapture};
  hook_SetGpuServices(&services);
  return true;
}();

}  // namespace

// The draw repairs' points in the state translation: the native-resolution haze passes, the
// shadow-quad restore of host depth, the forced depth base, the flare-grid pass flags and the
// draw pair's debug switches. Each point here leaves the draw as the guest asked for it: no haze
// view, the guest's depth enable, the guest's cull and scissor, modulate on stage 0, no pass
// flags.
#include "runtime/nv2a/nv2a_internal.h"

void nv2a_BeginHazePass() {}

ID3D11ShaderResourceView* nv2a_HazeStageView(uint32_t) {
  return nullptr;
}

void nv2a_EndHazePass() {}

uint32_t nv2a_RepairArrayDepthEnable(uint32_t depthEnable, uint32_t) {
  return depthEnable;
}

void nv2a_DebugDepthStates(HostD3DDevice*, Nv2aDrawKind, bool) {}

bool nv2a_DebugNoCull() {
  return false;
}

void nv2a_DebugSkyScissor(bool) {}

bool nv2a_DebugDropStageView(uint32_t, bool) {
  return false;
}

uint32_t nv2a_DebugStage0ColorOperation() {
  return 4;  // modulate
}

bool nv2a_DebugBlocksCombiner() {
  return false;
}

bool nv2a_DebugZetaSerialAdvances() {
  return true;
}

uint32_t nv2a_FlareGridPassFlags() {
  return 0;
}

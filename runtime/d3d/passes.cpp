// Entries of the device's fixed-function and utility shaders, surface passes, combiner and
// vertex-program services, presentation and captures, at the points the device's creation,
// draws and teardown call them. Until those services exist they have nothing to build, bind or
// present: starting succeeds, binding keeps what is bound, and no pass is ever begun.
#include "runtime/d3d/d3d.h"

HRESULT d3d8_FfpInit() {
  return S_OK;
}
void d3d8_FfpShutdown() {}
void d3d8_ScaledLinesShutdown() {}
void d3d8_TriangleDepthShutdown() {}
void d3d8_BindFfpPixelShader() {}
void d3d8_BindFfpShaders(uint32_t) {}
void d3d8_BindDebugPixelShader() {}
void d3d8_BeginTriangleDepth(uint32_t, uint32_t) {}
void d3d8_EndTriangleDepth() {}
void d3d8_BeginScaledLines(float) {}
void d3d8_EndScaledLines() {}

int d3d8_EnsureResolvePipeline() {
  return 1;
}

HRESULT d3d8_VshInit() {
  return S_OK;
}
void d3d8_VshShutdown() {}
bool d3d8_BindVertexShader(uint32_t) {
  return false;
}
void d3d8_SetVshConstants(uint32_t, const void*, uint32_t) {}

HRESULT d3d8_SwapChainPresent() {
  return S_OK;
}
void d3d8_PumpMessages(const char*) {}
void d3d8_PostDrawCaptureCheck() {}

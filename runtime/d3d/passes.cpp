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


HRESULT d3d8_SwapChainPresent() {
  return S_OK;
}
void d3d8_PumpMessages(const char*) {}
void d3d8_PostDrawCaptureCheck() {}

// Presentation and frame pacing: without a swap chain nothing is presented, no period begins and
// the interval ring stays empty.
void d3d8_SetFpsCap(uint32_t) {}
int32_t d3d8_SetVSync(int32_t on) {
  return on != 0 ? 1 : 0;
}
void d3d8_SetDisplayAspect(uint32_t, uint32_t) {}
void d3d8_WaitFlipPacing() {}
int32_t d3d8_ServiceRefresh(int32_t) {
  return 0;
}
uint32_t d3d8_GetFrameTimes(uint64_t, uint32_t*, uint32_t, uint64_t* outTotal) {
  if (outTotal != nullptr) *outTotal = 0;
  return 0;
}
void d3d8_GetFrameTimeStats(FrameTimeStats* out) {
  if (out != nullptr) *out = FrameTimeStats{};
}
void d3d8_ArmTimedCapture(const char*, uint32_t, uint32_t) {}
void d3d8_ResizeSwapChain(uint32_t, uint32_t, int32_t) {}
void host_ApplyPresentationSettings(uint32_t) {}

// Surface passes: no pass exists yet, so both conversions refuse and binding keeps the target.
void d3d8_BindRenderTarget(ID3D11RenderTargetView*, ID3D11DepthStencilView*, uint32_t,
                           uint32_t) {}
void d3d8_SetRenderTargetSize(uint32_t, uint32_t) {}
int d3d8_ConvertPackedColorToDepth(ID3D11ShaderResourceView*, ID3D11DepthStencilView*, uint32_t,
                                   uint32_t) {
  return 0;
}
int d3d8_ConvertDepthToPackedColor(ID3D11Texture2D*, ID3D11ShaderResourceView*,
                                   ID3D11ShaderResourceView*, uint32_t, uint32_t,
                                   ID3D11DepthStencilView*, ID3D11RenderTargetView*, uint32_t,
                                   uint32_t, int32_t, uint32_t, uint32_t, int32_t) {
  return 0;
}

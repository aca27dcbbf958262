// Entries of the device's fixed-function and utility shaders, surface passes, combiner and
// vertex-program services, presentation and captures, at the points the device's creation,
// draws and teardown call them. Until those services exist they have nothing to build, bind or
// present: starting succeeds, binding keeps what is bound, and no pass is ever begun.
#include "runtime/d3d/d3d.h"

HRESULT d3d8_CombinerInit() {
  return S_OK;
}
void d3d8_CombinerShutdown() {}
void d3d8_BindCombinerShader() {}
bool d3d8_CombinerTriangleDepthActive() {
  return false;
}
void d3d8_CombinerRenderStateChanged(uint32_t, uint32_t) {}
void d3d8_SetPixelShaderHandle(uint32_t) {}

HRESULT d3d8_VshInit() {
  return S_OK;
}
void d3d8_VshShutdown() {}
bool d3d8_BindVertexShader(uint32_t) {
  return false;
}
void d3d8_SetVshConstants(uint32_t, const void*, uint32_t) {}

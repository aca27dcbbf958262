// The shader warm-up: as soon as the renderer can compile them, the host shaders of a fixed set
// of the game's combiner and vertex programs are built, so that the game's first use of a
// material does not stall on a compile. The sets are data built into the program.
#include <windows.h>

#include <cstdint>
#include <cstring>

#include "runtime/core/core.h"
#include "runtime/d3d/d3d.h"
#include "runtime/host/shader_warmup_lists.h"
#include "runtime/host/startup_internal.h"

namespace {

const ShaderWarmupLists* overrideLists = nullptr;

ShaderWarmupLists BuiltInLists() {
  return {ShaderWarmupPixelList, ShaderWarmupPixelListBytes / sizeof(CombinerProgram),
          ShaderWarmupVertexList, ShaderWarmupVertexListBytes / sizeof(VshProgram)};
}

ShaderWarmupLists CurrentLists() {
  return overrideLists != nullptr ? *overrideLists : BuiltInLists();
}

bool WarmupDisabled() {
  return host_ReadEnvironment("KESTRION_DISABLE_SHADER_WARMUP").has_value();
}

unsigned long long ElapsedMs(ULONGLONG started) {
  return static_cast<unsigned long long>(GetTickCount64() - started);
}

}  // namespace

void host_SetShaderWarmupLists(const ShaderWarmupLists* lists) {
  overrideLists = lists;
}

void host_RegisterShaderWarmup() {
  d3d8_SetCombinerReadyCallback(&host_WarmupPixelShaders);
  d3d8_SetVshReadyCallback(&host_WarmupVertexShaders);
}

void host_WarmupPixelShaders() {
  const ULONGLONG started = GetTickCount64();
  if (WarmupDisabled()) return;
  const ShaderWarmupLists lists = CurrentLists();
  uint32_t ready = 0;
  for (size_t i = 0; i < lists.pixelCount; ++i) {
    // The records are bytes without alignment of their own; each is copied out whole.
    CombinerProgram program;
    std::memcpy(&program, lists.pixel + i * sizeof(CombinerProgram), sizeof program);
    if (d3d8_GetCombinerShader(program) != nullptr) ++ready;
  }
  host_PreviewLog("shader-warmup", "ready=%u total=%u elapsed_ms=%llu", ready,
                  static_cast<unsigned>(lists.pixelCount), ElapsedMs(started));
}

void host_WarmupVertexShaders() {
  const ULONGLONG started = GetTickCount64();
  if (WarmupDisabled()) return;
  const ShaderWarmupLists lists = CurrentLists();
  uint32_t ready = 0;
  for (size_t i = 0; i < lists.vertexCount; ++i) {
    VshProgram program;
    std::memcpy(&program, lists.vertex + i * sizeof(VshProgram), sizeof program);
    if (d3d8_WarmUpVertexShader(&program) != 0) ++ready;
  }
  host_PreviewLog("shader-warmup-vertex", "ready=%u vertex_total=%u elapsed_ms=%llu", ready,
                  static_cast<unsigned>(lists.vertexCount), ElapsedMs(started));
}

// Figures of the host device: an HLSL compile against a shader disk-cache hit (and the hit's
// bytecode check alone), the real device's user-pointer draw of 4 and 1024 vertices, applying an
// unchanged pipeline state, and unswizzling a level against a plain copy of the same bytes. (The recording device's draw is
// d3d_recording_bench: it stands in for the device library.)
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_clock.h"
#include "runtime/d3d/d3d.h"
#include "tests/d3d/d3d_harness.h"

namespace {

const char kShader[] = R"(cbuffer C : register(b0) { float4 c[16]; };
Texture2D t0 : register(t0); SamplerState s0 : register(s0);
float4 main(float4 pos : SV_Position, float4 col : COLOR, float2 uv : TEXCOORD0) : SV_Target {
  float4 r0 = t0.Sample(s0, uv) * col;
  float4 r1 = lerp(c[0], c[1], r0.a);
  for (int i = 2; i < 8; ++i) r1 = saturate(r1 * c[i] + r0);
  return r1.a > 0.5 ? r1 : float4(r1.rgb, c[9].a);
})";

// Times real compiles first, then stores the last result and times loads of it, and lastly times
// the hash over the same bytecode, so that the three figures describe one shader.
void BenchCompile() {
  char local[MAX_PATH];
  GetTempPathA(MAX_PATH, local);
  std::string folder = std::string(local) + "kv-d3d-bench";
  CreateDirectoryA(folder.c_str(), nullptr);
  // Set before the first cache call, so that the entry is stored and deleted under the temporary
  // folder and not in the user's own profile. The folder may remain from an earlier run, so a
  // failure to create it does not matter.
  SetEnvironmentVariableA("LOCALAPPDATA", folder.c_str());
  const int kCompiles = 20;
  ID3DBlob* code = nullptr;
  double start = kvbench::Now();
  for (int i = 0; i < kCompiles; ++i) {
    // Each round frees the blob of the round before. The last one is kept, since the store and the
    // hash below need it.
    if (code != nullptr) code->Release();
    code = nullptr;
    ID3DBlob* errors = nullptr;
    // The length leaves out the string's closing null. The cache key below is taken over the same
    // length.
    d3d8_CompileHlsl(kShader, sizeof kShader - 1, "ps_combiner", nullptr, nullptr, "main", "ps_5_0",
                     0x8000, 0, &code, &errors);
    // The compiler can return a message blob for mere warnings too, so it is released whether or
    // not the compile succeeded.
    if (errors != nullptr) errors->Release();
  }
  double compile = (kvbench::Now() - start) / kCompiles;
  if (code == nullptr) {
    std::printf("compile failed\n");
    return;
  }
  uint64_t key = d3d8_ShaderCacheKey(kShader, sizeof kShader - 1, "ps_5_0");
  // Stored before the clock starts, so that the loads below find the entry.
  d3d8_ShaderCacheStore("ps", key, code);
  const int kLoads = 2000;
  start = kvbench::Now();
  int hits = 0;
  for (int i = 0; i < kLoads; ++i) {
    ID3DBlob* blob = nullptr;
    // A load returns 0 on a hit and gives the caller a blob to release. Hits are counted because a
    // miss would take a different time; the figure is of hits only when the count equals kLoads.
    if (d3d8_ShaderCacheLoad("ps", key, &blob) == 0) {
      ++hits;
      blob->Release();
    }
  }
  double load = (kvbench::Now() - start) / kLoads;
  // The hit's check of the bytecode alone, over the same bytes: a hit without it costs the
  // difference.
  volatile uint64_t sink = 0;
  start = kvbench::Now();
  for (int i = 0; i < kLoads; ++i)
    sink = sink + d3d8_ShaderCacheBlobHash(code->GetBufferPointer(), code->GetBufferSize());
  double check = (kvbench::Now() - start) / kLoads;
  std::printf(
      "shader compile (ps_5_0, %zu bytes of DXBC): %.1f us; disk-cache hit: %.1f us "
      "(%d/%d hits, %.0fx); of the hit, the bytecode check: %.2f us (without it %.1f us)\n",
      static_cast<size_t>(code->GetBufferSize()), compile * 1e6, load * 1e6, hits, kLoads,
      compile / load, check * 1e6, (load - check) * 1e6);
  code->Release();
  // Removes the entry under the same prefix and key it was stored with, so that runs do not leave
  // it behind in the folder.
  d3d8_ShaderCacheDelete("ps", key);
}

// Needs the pass-through shaders already bound. Each size is warmed up, flushed and then timed
// over 5000 draws.
void BenchDeviceDraws(d3dtest::Device& device) {
  const HostD3DDeviceOps& ops = device.Ops();
  for (uint32_t vertices : {4u, 1024u}) {
    std::vector<d3dtest::Vertex> v(vertices);
    // x stays within -1.0 to -0.994 and y within 0.996 to 1.0, less than one pixel of the
    // 256-pixel target. Filling pixels therefore costs next to nothing, and the figure shows the
    // work done per draw and per vertex.
    for (uint32_t i = 0; i < vertices; ++i)
      v[i] = {-1.0f + 0.001f * static_cast<float>(i % 7), 1.0f - 0.001f * static_cast<float>(i % 5),
              0.5f, 1.0f, 0xFF00FF00u};
    // Quads of 4 vertices each: the conversion and the upload are part of the figure.
    uint32_t quads = vertices / 4;
    for (int i = 0; i < 200; ++i)
      ops.DrawPrimitiveUP(device.Host(), 8, quads, v.data(), d3dtest::kStride);
    // Submits the warm-up's queued commands before the clock starts, so that they are not counted
    // with the timed draws.
    d3d8_GetContext()->Flush();
    const int kDraws = 5000;
    double start = kvbench::Now();
    for (int i = 0; i < kDraws; ++i)
      ops.DrawPrimitiveUP(device.Host(), 8, quads, v.data(), d3dtest::kStride);
    // Inside the timed span, so that the submission of the queued commands is counted. Flush does
    // not wait for the device to finish them.
    d3d8_GetContext()->Flush();
    double each = (kvbench::Now() - start) / kDraws;
    std::printf("device user-pointer draw, %u vertices (quad list, Wine + llvmpipe): %.2f us\n",
                vertices, each * 1e6);
  }
}

// Runs after the draws and needs their device alive. The untimed calls settle any pending change,
// so that each timed call finds nothing new to apply.
void BenchUnchangedApply() {
  for (int i = 0; i < 1000; ++i) d3d8_ApplyPipelineState();
  const int kApplies = 200000;
  double start = kvbench::Now();
  for (int i = 0; i < kApplies; ++i) d3d8_ApplyPipelineState();
  double each = (kvbench::Now() - start) / kApplies;
  std::printf("pipeline-state apply, state unchanged (3 binds + 4 sampler binds): %.0f ns\n",
              each * 1e9);
}

void BenchUnswizzle() {
  const uint32_t kSide = 1024;
  for (uint32_t texelBytes : {4u, 2u, 1u}) {
    // From 4 MiB for 4-byte texels down to 1 MiB for 1-byte ones; the level keeps its 1024 by 1024
    // size, so the number of texels moved is the same each time.
    size_t bytes = static_cast<size_t>(kSide) * kSide * texelBytes;
    std::vector<uint8_t> source(bytes), target(bytes);
    for (size_t i = 0; i < bytes; ++i) source[i] = static_cast<uint8_t>(i * 31);
    const int kRounds = 20;
    // An untimed first pass, so that one-time costs do not fall on the measured rounds.
    d3d8_Unswizzle(source.data(), target.data(), kSide, kSide, texelBytes);
    double start = kvbench::Now();
    for (int i = 0; i < kRounds; ++i)
      d3d8_Unswizzle(source.data(), target.data(), kSide, kSide, texelBytes);
    double unswizzle = (kvbench::Now() - start) / kRounds;
    start = kvbench::Now();
    for (int i = 0; i < kRounds; ++i) {
      std::memcpy(target.data(), source.data(), bytes);
      // Makes each copy depend on the one before, so that the compiler cannot merge or drop the
      // repeated copies; one byte a round adds no cost that matters.
      source[i] ^= target[bytes - 1 - i];
    }
    double copy = (kvbench::Now() - start) / kRounds;
    std::printf("unswizzle %ux%u, %u-byte texels: %.0f MB/s; memcpy of the same bytes: %.0f MB/s\n",
                kSide, kSide, texelBytes, bytes / unswizzle / 1e6, bytes / copy / 1e6);
  }
}

}  // namespace

int main() {
  BenchCompile();
  {
    // The inner block destroys the device before the unswizzle figures, which need only the
    // processor and memory.
    d3dtest::Device device(256, 256);
    if (device.Result() != S_OK || !device.BindPassThrough()) {
      std::printf("device creation failed: 0x%08lX\n", static_cast<unsigned long>(device.Result()));
      return 1;
    }
    BenchDeviceDraws(device);
    BenchUnchangedApply();
  }
  BenchUnswizzle();
  return 0;
}

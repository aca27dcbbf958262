// Figures of the draws against the recording device with recording switched off (each device
// slot returns at once and CreateTexture hands out a memory texture, so the figures are the
// draw path's own work, textures bound from the cache as in a game frame): one 4-vertex immediate
// quad, one 1,000-vertex indexed array draw (element list gathered on the CPU; under a vertex
// program the gathered bytes go to the device, without one they are converted too), with the
// gather's rate beside a plain copy of the same bytes, and the state translation of one draw
// alone.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench/bench_clock.h"
#include "runtime/nv2a/nv2a_internal.h"
#include "tests/fixtures/gpu_memory.h"
#include "tests/fixtures/recording_device.h"

namespace {

constexpr uint32_t kVertexBase = 0x100000;
constexpr uint32_t kStride = 24;
constexpr uint32_t kArrayVertices = 1000;

volatile uint32_t sink = 0;

uint32_t Bits(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, 4);
  return bits;
}

void OpenPrimitive(uint32_t mode, uint32_t hostType) {
  PgraphState& g = nv2a_Pgraph;
  g.beginEndOpen = 1;
  g.primitiveMode = mode;
  g.hostPrimitive = hostType;
  g.inlineData = 0;
  g.inlineWordCount = 0;
  g.elementCount = 0;
  g.drawArraysCount = 0;
}

// A bound 640 x 480 target and zeta, depth on, two textured-looking linear stages: what a
// typical draw translates.
void PrepareState() {
  PgraphState& g = nv2a_Pgraph;
  PgraphSurfaces& s = nv2a_Surfaces;
  s.color[0].inUse = 1;
  s.color[0].offset = 0x800000;
  s.color[0].logicalWidth = s.color[0].physicalWidth = 640;
  s.color[0].logicalHeight = s.color[0].physicalHeight = 480;
  s.zeta[0].inUse = 1;
  s.zeta[0].offset = 0x900000;
  s.boundColor = 0;
  s.boundZeta = 0;
  g.depthTestEnable = 1;
  g.blendEnable = 1;
  g.blendSourceFactor = 0x302;
  g.blendDestinationFactor = 0x303;
  g.surfaceClipHorizontal = 640u << 16;
  g.surfaceClipVertical = 480u << 16;
  for (uint32_t k = 0; k < 2; ++k) {
    g.stages[k].format = 0x12u << 8;
    g.stages[k].imageRect = (256u << 16) | 256u;
    g.stages[k].control0 = 1u << 30;
    g.stages[k].filter = 2u << 16;
  }
}

void PackQuad() {
  PgraphState& g = nv2a_Pgraph;
  OpenPrimitive(8, 4);
  const float corners[4][2] = {{0, 0}, {640, 0}, {640, 480}, {0, 480}};
  for (const auto& c : corners) {
    uint32_t* v = g.inlineBuffer + g.inlineWordCount;
    v[0] = Bits(c[0]);
    v[1] = Bits(c[1]);
    for (uint32_t i = 2; i < 10; ++i) v[i] = Bits(c[i & 1] / 640.0f);
    v[10] = 0xFF808080;
    g.inlineWordCount += 11;
  }
}

void PrepareArray(kvtest::GpuMemory& gpu) {
  for (uint32_t i = 0; i < kArrayVertices; ++i) {
    float v[6] = {static_cast<float>(i), 1.0f, 0.5f, 1.0f, 0.25f, 0.75f};
    gpu.Guest().Write(kVertexBase + i * kStride, v, sizeof v);
  }
  nv2a_SetVertexStream(0, kVertexBase, kStride);
  PgraphState& g = nv2a_Pgraph;
  OpenPrimitive(6, 5);
  // Indices scattered over the buffer, as a mesh's strip order visits its vertices.
  uint32_t state = 12345;
  for (uint32_t i = 0; i < kArrayVertices; ++i) {
    state = state * 1103515245u + 12345u;
    g.elements[i] = (state >> 8) % kArrayVertices;
  }
  g.elementCount = kArrayVertices;
}

void LoadProgram() {
  PgraphState& g = nv2a_Pgraph;
  g.program[0][3] = 1;
  g.programStart = 0;
  g.programUnchanged = 0;
  g.transformMode = 2;
}

}  // namespace

int main() {
  kvtest::GpuMemory gpu;
  kvfixture::RecordingDevice device;
  if (!gpu.Ready()) {
    std::printf("nv2a_draw_bench: no guest memory\n");
    return 1;
  }
  nv2a_TranslatorInit();
  device.SetRecording(false);
  PrepareState();
  std::printf(
      "nv2a_draw_bench: each draw path against the recording device with textures bound; the "
      "gather beside a plain copy of the same bytes\n");

  // One closed primitive drawn again and again: the flush leaves its vertices in place.
  const auto flush = [](uint32_t) {
    nv2a_FlushDraw();
    return nv2a_Pgraph.counters.draws;
  };
  PackQuad();
  const double immediate = kvbench::MedianSecondsPerCall(20000, flush, sink);
  std::printf("immediate quad (4 vertices, 6 host vertices): %.0f ns per draw\n", immediate * 1e9);

  PrepareArray(gpu);
  const double converted = kvbench::MedianSecondsPerCall(2000, flush, sink);
  std::printf(
      "indexed array, %u vertices of %u bytes, fixed-function (gather and convert): "
      "%.2f us per draw\n",
      kArrayVertices, kStride, converted * 1e6);
  LoadProgram();
  const double programmed = kvbench::MedianSecondsPerCall(2000, flush, sink);
  const double bytes = static_cast<double>(kArrayVertices) * kStride;
  std::printf(
      "indexed array, %u vertices of %u bytes, vertex program (gather only): %.2f us per "
      "draw, %.0f MB/s gathered\n",
      kArrayVertices, kStride, programmed * 1e6, bytes / programmed / 1e6);
  std::vector<uint8_t> copy(kArrayVertices * kStride);
  const uint8_t* from = gpu.Guest().Base() + kVertexBase;
  const double plain = kvbench::MedianSecondsPerCall(
      20000,
      [&](uint32_t i) {
        std::memcpy(copy.data(), from + (i & 1), copy.size());
        return static_cast<uint32_t>(copy[i % copy.size()]);
      },
      sink);
  std::printf("plain copy of the same %.0f bytes: %.0f MB/s\n", bytes, bytes / plain / 1e6);
  nv2a_Pgraph.transformMode = 0;

  PackQuad();
  const double state = kvbench::MedianSecondsPerCall(
      20000,
      [](uint32_t) {
        Nv2aDrawBinding draw{};
        draw.kind = Nv2aDrawKind::kImmediate;
        draw.depthEnable = nv2a_Pgraph.depthTestEnable;
        nv2a_BindDrawTargets(&draw);
        nv2a_ApplyDrawStates(kvfixture::RecordingDevice::Active()->Device(), &draw, false);
        nv2a_ApplyDrawStages(kvfixture::RecordingDevice::Active()->Device(), &draw, false);
        nv2a_FinishDraw(&draw);
        return draw.depthEnable;
      },
      sink);
  std::printf(
      "state translation alone (binding, states, four stages, marking): %.0f ns per "
      "draw\n",
      state * 1e9);
  std::printf("draws=%u\n", nv2a_Pgraph.counters.draws);
  return static_cast<int>(sink & 0);
}

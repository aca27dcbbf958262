// Figures of the translator's diagnostics over real draws: a scene of immediate quads and
// vertex-array strips drawn through the translator against the recording device (recording
// off, so each device slot returns at once), timed per draw; the draw pair's diagnostic calls of
// the same draws timed alone (the same three entry points, fed the facts the draws give them);
// the draws without their diagnostic calls as the difference of the two, since the draw code
// always makes them. Every switch off, and again in a second run of this program (switches are
// read once a process) with the draw-counting trace family on, its lines going to the null
// device. Last, the raw dump writer's speed (MB/s) for a 640 x 480 target.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_clock.h"
#include "runtime/nv2a/nv2a_internal.h"
#include "tests/fixtures/gpu_memory.h"
#include "tests/fixtures/recording_device.h"

namespace {

constexpr uint32_t kStripBase = 0x100000;
constexpr uint32_t kStripStride = 24;
constexpr uint32_t kQuadWords = 4 * 11;
constexpr uint32_t kDraws = 100000;

volatile uint32_t sink = 0;

uint32_t Bits(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, 4);
  return bits;
}

// A bound 640 x 480 target at the main colour buffer, depth off, blending on; the draw count
// past the first draws that print their unconditional lines.
void PrepareScene(kvtest::GpuMemory& gpu) {
  PgraphState& g = nv2a_Pgraph;
  PgraphSurfaces& s = nv2a_Surfaces;
  s.color[0].inUse = 1;
  s.color[0].offset = kMainColorBuffer;
  s.color[0].logicalWidth = s.color[0].physicalWidth = 640;
  s.color[0].logicalHeight = s.color[0].physicalHeight = 480;
  s.boundColor = 0;
  s.boundZeta = -1;
  g.colorOffset = kMainColorBuffer;
  g.depthTestEnable = 0;
  g.blendEnable = 1;
  g.blendSourceFactor = 0x302;
  g.blendDestinationFactor = 0x303;
  g.surfaceClipHorizontal = 640u << 16;
  g.surfaceClipVertical = 480u << 16;
  g.counters.draws = 100;
  const float corners[4][2] = {{0, 0}, {640, 0}, {640, 480}, {0, 480}};
  for (uint32_t k = 0; k < 4; ++k) {
    uint32_t* v = g.inlineBuffer + 11 * k;
    v[0] = Bits(corners[k][0]);
    v[1] = Bits(corners[k][1]);
    for (uint32_t i = 2; i < 10; ++i) v[i] = Bits(corners[k][i & 1] / 640.0f);
    v[10] = 0xFF808080;
  }
  const float strip[4][6] = {{0, 0, 0, 1, 0, 0},
                             {640, 0, 0, 1, 1, 0},
                             {0, 480, 0, 1, 0, 1},
                             {640, 480, 0, 1, 1, 1}};
  gpu.Guest().Write(kStripBase, strip, sizeof strip);
  nv2a_SetVertexStream(0, kStripBase, kStripStride);
}

// Even draws are the immediate quad, odd draws the array strip.
void Open(uint32_t i) {
  PgraphState& g = nv2a_Pgraph;
  const bool immediate = (i & 1) == 0;
  g.beginEndOpen = 1;
  g.inlineData = 0;
  g.elementCount = 0;
  g.primitiveMode = immediate ? 8 : 6;
  g.hostPrimitive = immediate ? 4 : 5;
  g.inlineWordCount = immediate ? kQuadWords : 0;
  g.drawArraysStart = 0;
  g.drawArraysCount = immediate ? 0 : 4;
}

uint32_t Draw(uint32_t i) {
  Open(i);
  nv2a_FlushDraw();
  return nv2a_Pgraph.counters.draws;
}

// The facts of the scene's draws as the draw code hands them to its diagnostic points.
struct SceneTraces {
  Nv2aDrawTrace immediate{};
  Nv2aDrawTrace array{};
  std::vector<uint8_t> hostVertices = std::vector<uint8_t>(6 * 28);
};
SceneTraces g_traces;

void PrepareTraces(const kvtest::GpuMemory& gpu) {
  Nv2aDrawTrace& q = g_traces.immediate;
  q.kind = Nv2aDrawKind::kImmediate;
  q.guestVertices = 4;
  q.guestData = nv2a_Pgraph.inlineBuffer;
  q.guestStride = 44;
  q.hostVertices = g_traces.hostVertices.data();
  q.hostStride = 28;
  q.hostVertexCount = 6;
  q.primitiveCount = 2;
  q.hostPrimitive = 4;
  Nv2aDrawTrace& a = g_traces.array;
  a.kind = Nv2aDrawKind::kArray;
  a.guestVertices = 4;
  a.base = kStripBase;
  a.guestData = gpu.Guest().Base() + kStripBase;
  a.guestStride = kStripStride;
  a.hostVertices = g_traces.hostVertices.data();
  a.hostStride = 28;
  a.hostVertexCount = 4;
  a.primitiveCount = 2;
  a.hostPrimitive = 5;
}

uint32_t DiagnosticCalls(uint32_t i) {
  Open(i);
  const Nv2aDrawTrace& trace = (i & 1) == 0 ? g_traces.immediate : g_traces.array;
  nv2a_TraceDrawBefore(trace);
  nv2a_CaptureDrawAfter(trace);
  ++nv2a_Pgraph.counters.draws;
  nv2a_TraceDrawAfter(trace);
  return nv2a_Pgraph.counters.draws;
}

double DumpMegabytesPerSecond() {
  char folder[MAX_PATH];
  GetTempPathA(sizeof folder, folder);
  const std::string prefix = std::string(folder) + "kv-diag-bench";
  const uint32_t width = 640, height = 480;
  std::vector<uint8_t> texels(size_t{width} * height * 4, 0x5A);
  const Nv2aTexelImage image{width, height, 28, width * 4, texels.data()};
  const int runs = 20;
  const double start = kvbench::Now();
  for (int run = 0; run < runs; ++run) nv2a_WriteRawDump(prefix.c_str(), image, "bench", 0);
  const double seconds = kvbench::Now() - start;
  DeleteFileA((prefix + "-00-bench.raw").c_str());
  DeleteFileA((prefix + "-00-bench.raw.txt").c_str());
  return static_cast<double>(texels.size()) * runs / seconds / 1e6;
}

// Runs this program again with the draw-counting family on.
void RunFamilyOn() {
  char self[MAX_PATH];
  GetModuleFileNameA(nullptr, self, sizeof self);
  SetEnvironmentVariableA("KESTRION_TRACE_PGRAPH_DRAWS", "1");
  std::string command = std::string("\"") + self + "\" --family-on";
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                     &startup, &process)) {
    WaitForSingleObject(process.hProcess, INFINITE);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  } else {
    std::printf("nv2a_diag_bench: the second run could not start (%lu)\n", GetLastError());
  }
  SetEnvironmentVariableA("KESTRION_TRACE_PGRAPH_DRAWS", nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  const bool familyOn = argc > 1 && std::strcmp(argv[1], "--family-on") == 0;
  // The lines of the trace family go to a file of their own, deleted at the end: their writing
  // is counted, a console's speed is not.
  char folder[MAX_PATH];
  GetTempPathA(sizeof folder, folder);
  const std::string lines = std::string(folder) + (familyOn ? "kv-diag-bench-on.txt"
                                                            : "kv-diag-bench-off.txt");
  if (std::freopen(lines.c_str(), "w", stderr) == nullptr) return 1;
  kvtest::GpuMemory gpu;
  kvfixture::RecordingDevice device;
  if (!gpu.Ready()) {
    std::printf("nv2a_diag_bench: no guest memory\n");
    return 1;
  }
  nv2a_TranslatorInit();
  device.SetRecording(false);
  PrepareScene(gpu);
  PrepareTraces(gpu);

  const char* setting = familyOn ? "draw-counting trace on" : "every switch off";
  const double whole = kvbench::MedianSecondsPerCall(kDraws, &Draw, sink);
  const double diagnostics = kvbench::MedianSecondsPerCall(kDraws, &DiagnosticCalls, sink);
  std::printf("scene draws (immediate quad and array strip in turn), %s: %.1f ns per draw\n",
              setting, whole * 1e9);
  std::printf("diagnostic calls of the same draws, %s: %.1f ns per draw (%.1f%% of the draw)\n",
              setting, diagnostics * 1e9, whole > 0 ? diagnostics * 100.0 / whole : 0.0);
  std::printf("the same draws without their diagnostic calls (difference), %s: %.1f ns per draw\n",
              setting, (whole - diagnostics) * 1e9);
  std::fflush(stdout);
  if (!familyOn) {
    RunFamilyOn();
    std::printf("raw dump of a 640x480 target: %.1f MB/s\n", DumpMegabytesPerSecond());
  }
  std::fclose(stderr);
  DeleteFileA(lines.c_str());
  return static_cast<int>(sink & 0);
}

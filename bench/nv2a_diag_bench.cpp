// Figures of the translator's diagnostics: the per-draw cost of the diagnostic calls the draw
// pair makes around every draw, with every switch off and again (in a second run of this program,
// since switches are read once per process) with the satellite capture family on; the
// recognised-scene rows of the switch table alone, both ways; and the raw dump writer's speed
// (MB/s) for a 640 x 480 target.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_clock.h"
#include "runtime/nv2a/nv2a_internal.h"

namespace {

volatile uint32_t sink = 0;

// One draw's diagnostic calls in the draw pair's order, with no host draw between them.
uint32_t DiagnosticCalls(uint32_t i) {
  static uint8_t vertices[4 * 24];
  const int32_t pass = nv2a_BeginSatellitePassCapture();
  nv2a_TraceDrawState();
  nv2a_CaptureGameplayDraw("array", 4, 0x100000, vertices, 24, true);
  nv2a_CaptureSatellitePreTarget("array");
  ++nv2a_Pgraph.counters.draws;
  nv2a_TraceSatelliteDraw("array", 0, 4, 0x100000, 24, vertices, 24, 4);
  nv2a_FinishSatellitePass(pass);
  nv2a_FinishGameplayDraw("array");
  return static_cast<uint32_t>(pass + 1) + (i & 1);
}

// The recognised-scene rows of one array draw and one immediate draw (a quad each).
uint32_t SceneRowCalls(uint32_t i) {
  static uint8_t vertices[4 * 44];
  Nv2aDrawTrace trace{};
  trace.kind = (i & 1) != 0 ? Nv2aDrawKind::kImmediate : Nv2aDrawKind::kArray;
  trace.guestVertices = 4;
  trace.guestData = vertices;
  trace.guestStride = (i & 1) != 0 ? 44 : 24;
  nv2a_TraceSceneRowsBefore(trace);
  nv2a_TraceSceneRowsAfter(trace);
  return i & 1;
}

void PrepareScene() {
  PgraphSurfaces& surfaces = nv2a_Surfaces;
  surfaces.boundColor = 0;
  surfaces.boundZeta = -1;
  surfaces.color[0].inUse = 1;
  surfaces.color[0].offset = kMainColorBuffer;
  nv2a_Pgraph.colorOffset = kMainColorBuffer;
  nv2a_Pgraph.counters.draws = 100;  // past the unconditional first-draw lines
  nv2a_Pgraph.programHash = 0x5A7E0001;
  nv2a_SatellitePrograms = {0x5A7E0002, 0x5A7E0003, 0x5A7E0004};
}

double DumpMegabytesPerSecond() {
  char folder[MAX_PATH];
  GetTempPathA(sizeof folder, folder);
  const std::string prefix = std::string(folder) + "kv-diag-bench";
  const uint32_t width = 640, height = 480;
  std::vector<uint8_t> texels(size_t{width} * height * 4, 0x5A);
  const Nv2aTexelImage image{width, height, 28, width * 4, texels.data()};
  // The line of each dump goes to a discarded stream so that only the files are timed.
  FILE* discarded = std::freopen("NUL", "w", stderr);
  const int runs = 20;
  const double start = kvbench::Now();
  for (int run = 0; run < runs; ++run) nv2a_WriteRawDump(prefix.c_str(), image, "bench", 0);
  const double seconds = kvbench::Now() - start;
  (void)discarded;
  DeleteFileA((prefix + "-00-bench.raw").c_str());
  DeleteFileA((prefix + "-00-bench.raw.txt").c_str());
  return static_cast<double>(texels.size()) * runs / seconds / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const bool familyOn = argc > 1 && std::strcmp(argv[1], "--family-on") == 0;
  PrepareScene();
  const uint32_t draws = 2000000;
  const double perDraw = kvbench::MedianSecondsPerCall(draws, &DiagnosticCalls, sink);
  std::printf("diagnostic calls per draw, %s: %.1f ns\n",
              familyOn ? "satellite capture family on (no pass program drawn)"
                       : "every switch off",
              perDraw * 1e9);
  // The satellite prefix belongs to the recognised scenes: with it every row checks its switch.
  const double rows = kvbench::MedianSecondsPerCall(draws, &SceneRowCalls, sink);
  std::printf("recognised-scene rows per draw, %s: %.1f ns\n",
              familyOn ? "satellite prefix set (each row reads its switches)" : "every switch off",
              rows * 1e9);
  std::fflush(stdout);
  if (familyOn) return 0;

  // The same scene in a second process whose environment turns the satellite family on.
  char self[MAX_PATH];
  GetModuleFileNameA(nullptr, self, sizeof self);
  char folder[MAX_PATH];
  GetTempPathA(sizeof folder, folder);
  SetEnvironmentVariableA("KESTRION_CAPTURE_SATELLITE_PASS_PREFIX",
                          (std::string(folder) + "kv-diag-bench-sat").c_str());
  std::string command = std::string("\"") + self + "\" --family-on";
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                     &startup, &process)) {
    WaitForSingleObject(process.hProcess, INFINITE);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
  SetEnvironmentVariableA("KESTRION_CAPTURE_SATELLITE_PASS_PREFIX", nullptr);
  const double rate = DumpMegabytesPerSecond();
  std::printf("raw dump of a 640x480 target: %.1f MB/s\n", rate);
  return 0;
}

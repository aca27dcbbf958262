// Figures of the window and filter rows of the draw pair's switch table: their cost per draw
// (one array and one immediate draw's before and after calls) with every switch off, and again,
// in a second run of this program (switches are read once per process), with the window and
// filter switches set to values no draw of the scene matches, so that every filter is evaluated
// and nothing is printed.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "bench/bench_clock.h"
#include "runtime/nv2a/nv2a_internal.h"

namespace {

volatile uint32_t sink = 0;
uint8_t g_vertices[64 * 24];
uint32_t g_packed[4 * 11];

Nv2aDrawTrace g_array{};
Nv2aDrawTrace g_immediate{};

// One array and one immediate draw's row calls; only the calls are timed.
uint32_t RowCalls(uint32_t i) {
  nv2a_TraceFilterRowsBefore(g_array);
  nv2a_TraceFilterRowsAfter(g_array);
  ++nv2a_Pgraph.counters.draws;
  nv2a_TraceFilterRowsBefore(g_immediate);
  nv2a_TraceFilterRowsAfter(g_immediate);
  ++nv2a_Pgraph.counters.draws;
  return i & 1;
}

void PrepareDraws() {
  g_array.kind = Nv2aDrawKind::kArray;
  g_array.guestVertices = 64;
  g_array.base = 0x100000;
  g_array.guestData = g_vertices;
  g_array.guestStride = 24;
  g_array.hostVertexCount = 64;
  g_array.primitiveCount = 62;
  g_immediate.kind = Nv2aDrawKind::kImmediate;
  g_immediate.guestVertices = 4;
  g_immediate.guestData = g_packed;
  g_immediate.guestStride = 44;
}

// Set to values the scene never meets: a target, a source, bases, an offset and a program hash
// no draw has, windows that start past the run.
const char* const kUnmatched[][2] = {
    {"KESTRION_TRACE_ARRAY_WINDOW", "10"},
    {"KESTRION_TRACE_ARRAY_DRAW_MIN", "4000000000"},
    {"KESTRION_TRACE_ARRAY_TARGET", "1234000"},
    {"KESTRION_TRACE_IMMEDIATE_WINDOW", "10"},
    {"KESTRION_TRACE_DRAW_MIN", "4000000000"},
    {"KESTRION_TRACE_DRAW_TARGET", "1234000"},
    {"KESTRION_TRACE_DRAW_SOURCE", "1235000"},
    {"KESTRION_CAPTURE_DRAW_TARGET", "1234000"},
    {"KESTRION_TRACE_HOST_DEPTH_BASE", "777000"},
    {"KESTRION_TRACE_TEXTURE_OFFSET", "1236000"},
    {"KESTRION_TRACE_HOST_BLEND_BASE", "777000"},
    {"KESTRION_TRACE_VSH_STATE_HASH", "DEADBEEF"},
    {"KESTRION_TRACE_COMBINER", "1"},
    {"KESTRION_TRACE_INLINE_ARRAY", "1"},
    {"KESTRION_TRACE_ARRAY_VERTICES", "100000"},
};

}  // namespace

int main(int argc, char** argv) {
  const bool filtersOn = argc > 1 && std::strcmp(argv[1], "--filters-on") == 0;
  PgraphSurfaces& surfaces = nv2a_Surfaces;
  surfaces.boundColor = 0;
  surfaces.boundZeta = -1;
  surfaces.color[0].inUse = 1;
  surfaces.color[0].offset = kMainColorBuffer;
  surfaces.color[0].physicalWidth = 640;
  surfaces.color[0].physicalHeight = 480;
  nv2a_Pgraph.colorOffset = kMainColorBuffer;
  nv2a_Pgraph.counters.draws = 100;
  PrepareDraws();
  const double perDraw = kvbench::MedianSecondsPerCall(1000000, &RowCalls, sink) / 2;
  std::printf("filter rows per draw, %s: %.1f ns\n",
              filtersOn ? "window and filter switches set, no draw matching" : "every switch off",
              perDraw * 1e9);
  std::fflush(stdout);
  if (filtersOn) return 0;

  for (const auto& row : kUnmatched) SetEnvironmentVariableA(row[0], row[1]);
  char self[MAX_PATH];
  GetModuleFileNameA(nullptr, self, sizeof self);
  std::string command = std::string("\"") + self + "\" --filters-on";
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                     &process)) {
    WaitForSingleObject(process.hProcess, INFINITE);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
  for (const auto& row : kUnmatched) SetEnvironmentVariableA(row[0], nullptr);
  return 0;
}

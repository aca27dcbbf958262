// Figures of the register combiners: generating the text of a small and of the largest record,
// building a shader by compiling against building it from a disk-cache hit, and the draw-time
// binding of a program that did not change (shader and constants both unchanged).
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_clock.h"
#include "runtime/d3d/d3d.h"
#include "tests/d3d/combiner_fixture.h"
#include "tests/d3d/d3d_harness.h"

namespace {

// One stage multiplies registers 8 and 4 into register 12, and final input 3 reads register 12, so
// the stage's result reaches the output. The rest of the final combiner comes from FinalConstant.
CombinerProgram Small() {
  CombinerProgram p = d3dtest::FinalConstant(0xFF808080);
  p.stageCount = 1;
  p.textureModes[0] = 1;
  p.stages[0].colour[0] = d3dtest::In(8);
  p.stages[0].colour[1] = d3dtest::In(4);
  p.stages[0].colourOutput.abDestination = 12;
  p.finalInputs[3] = d3dtest::In(12);
  return p;
}

void BenchGeneration() {
  // One buffer of the largest text size serves all rounds, so no allocation is timed.
  std::vector<char> text(kD3d8CombinerHlslBytes);
  const struct {
    const char* name;
    CombinerProgram program;
  } records[] = {{"one stage, one texture", Small()},
                 {"largest (8 stages, 4 keyed textures, depth)", d3dtest::LargestProgram()}};
  for (const auto& r : records) {
    const int kRounds = 2000;
    int length = 0;
    double start = kvbench::Now();
    for (int i = 0; i < kRounds; ++i)
      length = d3d8_GenerateCombinerHlsl(r.program, text.data(), text.size());
    double each = (kvbench::Now() - start) / kRounds;
    std::printf("combiner HLSL generation, %s: %.1f us (%d bytes)\n", r.name, each * 1e6, length);
  }
}

// Builds each program twice in a row: the first build compiles and fills the disk cache, the
// second finds the entry. Both times include making the shader object, so a device must exist.
void BenchBuilds() {
  char local[MAX_PATH];
  GetTempPathA(MAX_PATH, local);
  // The tick count gives each run its own folder and so an empty cache. With a fixed name a second
  // run would find the first run's entries, and the compile figure would be one of cache hits.
  std::string folder = std::string(local) + "kv-combiner-bench-" + std::to_string(GetTickCount64());
  CreateDirectoryA(folder.c_str(), nullptr);
  SetEnvironmentVariableA("LOCALAPPDATA", folder.c_str());
  const int kPrograms = 8;
  double compile = 0, hit = 0;
  for (int i = 0; i < kPrograms; ++i) {
    CombinerProgram p = d3dtest::LargestProgram();
    // Stage counts run from 1 to 8, so the compile figure is an average over small and large
    // shaders and not the cost of the largest alone.
    p.stageCount = 1 + i;  // a new text each round: the first build compiles
    double start = kvbench::Now();
    ID3D11PixelShader* first = d3d8_BuildCombinerShader(p);
    double middle = kvbench::Now();
    ID3D11PixelShader* second = d3d8_BuildCombinerShader(p);
    double end = kvbench::Now();
    if (first == nullptr || second == nullptr) {
      std::printf("combiner build failed\n");
      return;
    }
    first->Release();
    second->Release();
    compile += middle - start;
    hit += end - middle;
  }
  std::printf(
      "combiner shader build, 1-8 stages of the largest record: compile %.1f ms; disk-cache hit "
      "%.2f ms (%.0fx)\n",
      compile / kPrograms * 1e3, hit / kPrograms * 1e3, compile / hit);
  SetEnvironmentVariableA("LOCALAPPDATA", nullptr);
}

// The first bind, outside the clock, builds the shader and uploads the constants; the timed binds
// then find both unchanged.
void BenchUnchangedBinding() {
  CombinerProgram p = Small();
  d3d8_SetCombinerProgram(&p);
  if (d3d8_BindCombinerShader() != 1) {
    std::printf("combiner binding failed\n");
    return;
  }
  const int kBinds = 200000;
  double start = kvbench::Now();
  for (int i = 0; i < kBinds; ++i) d3d8_BindCombinerShader();
  double each = (kvbench::Now() - start) / kBinds;
  HostCombinerStats stats = d3d8_CombinerStats();
  // The upload count is the check on the figure: it stays small when unchanged constants are
  // skipped, and would approach 200000 if each bind uploaded them.
  std::printf("combiner binding, program and constants unchanged: %.0f ns per draw (%u uploads)\n",
              each * 1e9, stats.uploads);
  d3d8_SetCombinerProgram(nullptr);
}

}  // namespace

int main() {
  // Generating text needs no device, so it runs before one is created and still gives its figures
  // when creation fails.
  BenchGeneration();
  d3dtest::Device device(64, 64);
  if (device.Result() != S_OK) {
    std::printf("device creation failed: 0x%08lX\n", static_cast<unsigned long>(device.Result()));
    return 1;
  }
  BenchBuilds();
  BenchUnchangedBinding();
  return 0;
}

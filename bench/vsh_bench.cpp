// Figures of the vertex-program translator: decoding and generating the text of a typical and
// of a worst-case program (per 100 instructions), a compile of a translated program against a
// shader disk-cache hit for the same text, and binding an unchanged program, layout and
// constants at draw time.
#include <windows.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_clock.h"
#include "runtime/d3d/d3d.h"
#include "tests/d3d/d3d_harness.h"
#include "tests/d3d/vsh_assembler.h"

namespace {

using namespace vshtest;

// A transform and lighting program of 136 instructions: the position by four DP4s, then
// normal, light and texture work with masked writes and a paired reciprocal now and then.
std::vector<uint32_t> TypicalProgram(uint32_t variant) {
  // The loop below draws its constants from index n % 90, so it stays on 0 to 89 and never reads
  // the four position constants 96 to 99. The mask 8 >> i gives 8, 4, 2 and 1, so each of the four
  // instructions writes a different component of the position output.
  std::vector<Insn> program;
  for (int i = 0; i < 4; ++i) program.push_back(Mac(7, V(0), C(96 + i)).Out(kOPos, 8 >> i));
  // Each pass appends exactly one instruction, so n is also the index of the instruction being
  // made. It starts at 4, which enters the switch at case 4, and the program ends at exactly 136.
  while (program.size() < 136) {
    const int n = static_cast<int>(program.size());
    switch (n % 6) {
      case 0:
        program.push_back(Mac(5, V(2), C(n % 90, "xyzw")).ToR(n % 10, kX));
        break;
      case 1:
        program.push_back(Mac(4, R(n % 10), C(n % 90), R((n + 3) % 10)).ToR((n + 1) % 10, kXYZW));
        break;
      case 2:
        program.push_back(Paired(2, 4, R(n % 10, "xxxx"), C(n % 90), R((n + 1) % 10))
                              .ToR(3, kX | kY | kZ)
                              .IluToR(kW));
        break;
      case 3:
        program.push_back(Mac(10, R(n % 10), C(n % 90)).ToR(2, kXYZW).Out(kOD0, kXYZW));
        break;
      case 4:
        // In this case n is even (4, 10, 16, 22), so n % 4 gives only 0 or 2 and the writes
        // alternate between kOT0 and kOT0 + 2.
        program.push_back(Mac(1, V(9, "xyxy")).Out(kOT0 + n % 4, kX | kY));
        break;
      default:
        program.push_back(Ilu(3, R(n % 10, "wwww")).ToR(4, kW));
        break;
    }
  }
  // The variant goes into instructions 10 and 11 after the loop has filled them. Variant 1000
  // selects constant 10 and variant 1009 constant 19.
  program[10].w0 = variant;
  program[11].a = C(static_cast<int>(variant % 90));
  return Assemble(program);
}

// Decoding is measured first because the generator reads the program that the last decode left in
// decoded. Both lambdas return a value for the sink, which keeps their work observable.
void BenchTranslate(const char* name, const std::vector<uint32_t>& words) {
  auto decoded = std::make_unique<VshDecodedProgram>();
  std::vector<char> text(kVshHlslBufferBytes);
  int length = 0;
  volatile uint32_t sink = 0;
  // An instruction takes four words, so the typical program's 544 words give 136. The printed
  // times are scaled by 100 / count to make programs of different lengths comparable.
  const uint32_t count = static_cast<uint32_t>(words.size() / 4);
  double decode = kvbench::MedianSecondsPerCall(
      2000,
      [&](uint32_t) {
        d3d8_DecodeVshProgram(words.data(), static_cast<int>(count), decoded.get());
        return decoded->inputMask;
      },
      sink);
  double generate = kvbench::MedianSecondsPerCall(
      200,
      [&](uint32_t) {
        length = d3d8_GenerateVshHlsl(*decoded, text.data(), text.size());
        return static_cast<uint32_t>(length);
      },
      sink);
  std::printf(
      "vertex program %s (%u instructions, %d HLSL bytes): decode %.2f us, generate %.2f us "
      "per 100 instructions\n",
      name, count, length, decode * 1e6 * 100 / count, generate * 1e6 * 100 / count);
}

// Two loops share one builder: the first builds ten different variants, the second repeats one of
// them. Assembling the words stays outside the timed span in both.
void BenchBuild() {
  kvbench::Now();
  const int kCompiles = 10, kHits = 50;
  double compile = 0, hit = 0;
  for (int i = 0; i < kCompiles; ++i) {
    std::vector<uint32_t> words = TypicalProgram(1000 + static_cast<uint32_t>(i));
    const double start = kvbench::Now();
    if (d3d8_BuildVertexShader(words.data(), 136, static_cast<uint32_t>(i)) < 0) {
      std::printf("vertex program build failed\n");
      return;
    }
    compile += kvbench::Now() - start;
  }
  // Variant 1000 was already built by the first pass above. The last argument runs from 100 to 149
  // here, so it never repeats the 0 to 9 used there.
  std::vector<uint32_t> words = TypicalProgram(1000);
  for (int i = 0; i < kHits; ++i) {
    const double start = kvbench::Now();
    d3d8_BuildVertexShader(words.data(), 136, static_cast<uint32_t>(100 + i));
    hit += kvbench::Now() - start;
  }
  std::printf(
      "vertex program build (136 instructions): compile %.2f ms, disk-cache hit %.3f ms "
      "(translation, load and create both ways)\n",
      compile * 1e3 / kCompiles, hit * 1e3 / kHits);
}

void BenchBind() {
  std::vector<uint32_t> words = TypicalProgram(7);
  uint32_t handle = 0;
  d3d8_CreateVertexShaderHandle(words.data(), 136, &handle);
  // Only inputs 0, 2 and 9 are described, the ones TypicalProgram reads. Each is four floats, or
  // 16 bytes, hence the offsets 0, 16 and 32.
  uint32_t formats[16] = {}, offsets[16] = {}, components[16] = {};
  formats[0] = formats[2] = formats[9] = DXGI_FORMAT_R32G32B32A32_FLOAT;
  offsets[2] = 16;
  offsets[9] = 32;
  components[0] = components[2] = components[9] = 4;
  d3d8_SetVshVertexLayout(formats, offsets, components, 0);
  // This first bind is left out of the timing, so the timed calls repeat a bind that has already
  // been made.
  if (!d3d8_BindVertexShader(handle)) {
    std::printf("vertex program bind failed\n");
    return;
  }
  volatile uint32_t sink = 0;
  double bind = kvbench::MedianSecondsPerCall(
      20000, [&](uint32_t) { return d3d8_BindVertexShader(handle) ? 1u : 0u; }, sink);
  std::printf(
      "vertex program bind, program, layout and constants unchanged (Wine + llvmpipe): %.0f ns\n",
      bind * 1e9);
  d3d8_DeleteVertexShaderHandle(handle);
}

}  // namespace

int main() {
  char local[MAX_PATH];
  GetTempPathA(MAX_PATH, local);
  // The tick count in the name keeps runs apart. The variable is redirected before the device is
  // created, so files kept under LOCALAPPDATA by an earlier run are not picked up and counted as
  // compiles.
  std::string folder = std::string(local) + "kv-vsh-bench-" + std::to_string(GetTickCount64());
  CreateDirectoryA(folder.c_str(), nullptr);
  SetEnvironmentVariableA("LOCALAPPDATA", folder.c_str());
  d3dtest::Device device;
  if (device.Result() != S_OK) {
    std::printf("device creation failed: 0x%08lX\n", static_cast<unsigned long>(device.Result()));
    return 1;
  }
  BenchTranslate("typical", TypicalProgram(0));
  BenchTranslate("worst case", WorstCaseProgram());
  BenchBuild();
  BenchBind();
  return 0;
}

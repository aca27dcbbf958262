// The DSP library's run loop: the cost dsp_Run adds per block, DSP cycles per second of
// straight-line blocks, compile time per 128-instruction block and per instruction, and a
// cache-hit dsp_Step, straight-line MAC blocks with XY moves over plain buffers and over the
// APU's map, one callback access, the division and normalise idioms and steps, and a random
// differential of the data ALU, bit and bit-field instructions.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "dsp/core/core.h"
#include "dsp/decode/decode.h"
#include "dsp/dsp.h"

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

constexpr uint32_t kProgramWords = 0x400;
constexpr uint32_t kSrLoopFlag = 1u << 15;
constexpr uint32_t kSrForever = 1u << 16;

struct Core {
  std::vector<uint32_t> program = std::vector<uint32_t>(kProgramWords, 0);  // NOPs
  DspHandle* dsp = nullptr;
  Core() {
    DspMapEntry entry{};
    entry.first = 0;
    entry.end = kProgramWords;
    entry.buffer = program.data();
    DspConfig config{};
    config.p_entries = &entry;
    config.p_count = 1;
    dsp = dsp_Create(&config);
  }
  ~Core() { dsp_Destroy(dsp); }
  // A forever loop over [0, last]: every block ends at the loop end and starts again at 0.
  void LoopOver(uint32_t last) {
    DspState state{};
    dsp_GetState(dsp, &state);
    state.regs[DSP_REG_SR] |= kSrLoopFlag | kSrForever;
    state.regs[DSP_REG_LA] = last;
    state.regs[DSP_REG_SSH] = 0;
    state.pc = 0;
    dsp_SetState(dsp, &state);
  }
};

// A core over X, Y and P buffers of 0x1000 words, with the APU's X peripheral range as a
// callback range when asked; the program loops forever over its words.
uint32_t PeripheralRead(void*, uint32_t address) {
  return address & 0xFFFF;
}
void PeripheralWrite(void*, uint32_t, uint32_t) {}

struct DataCore {
  std::vector<uint32_t> x = std::vector<uint32_t>(0x1000, 0x123456);
  std::vector<uint32_t> y = std::vector<uint32_t>(0x1000, 0x654321);
  std::vector<uint32_t> p = std::vector<uint32_t>(0x1000, 0);
  DspHandle* dsp = nullptr;
  DataCore(const std::vector<uint32_t>& words, bool apu_map) {
    for (size_t i = 0; i < words.size(); ++i) p[i] = words[i];
    DspMapEntry x_entries[2]{}, y_entry{}, p_entry{};
    x_entries[0].first = 0;
    x_entries[0].end = 0x1000;
    x_entries[0].buffer = x.data();
    x_entries[1].first = 0xFFFF80;
    x_entries[1].end = 0x1000000;
    x_entries[1].kind = DSP_MAP_CALLBACK;
    x_entries[1].read = &PeripheralRead;
    x_entries[1].write = &PeripheralWrite;
    y_entry.first = 0;
    y_entry.end = 0x1000;
    y_entry.buffer = y.data();
    p_entry.first = 0;
    p_entry.end = 0x1000;
    p_entry.buffer = p.data();
    DspConfig config{};
    config.x_entries = x_entries;
    config.x_count = apu_map ? 2 : 1;
    config.y_entries = &y_entry;
    config.y_count = 1;
    config.p_entries = &p_entry;
    config.p_count = 1;
    dsp = dsp_Create(&config);
    DspState state{};
    dsp_GetState(dsp, &state);
    state.regs[DSP_REG_SR] |= kSrLoopFlag | kSrForever;
    state.regs[DSP_REG_LA] = uint32_t(words.size() - 1);
    state.regs[DSP_REG_SSH] = 0;
    state.regs[DSP_REG_X0] = 0x400000;
    state.regs[DSP_REG_Y0] = 0x000010;
    dsp_SetState(dsp, &state);
  }
  ~DataCore() { dsp_Destroy(dsp); }
};

// Seconds for `cycles` DSP cycles of the program's forever loop, compiled outside the timing.
double RunProgram(const std::vector<uint32_t>& words, bool apu_map, int64_t cycles,
                  uint64_t* done_cycles) {
  DataCore core(words, apu_map);
  dsp_Run(core.dsp, 10000);
  const uint32_t before = dsp_GetCycles(core.dsp);
  const Clock::time_point start = Clock::now();
  for (int64_t done = 0; done < cycles; done += 1000000) dsp_Run(core.dsp, 1000000);
  const double seconds = SecondsSince(start);
  *done_cycles = uint32_t(dsp_GetCycles(core.dsp) - before);
  return seconds;
}

// 128 MACs with XY moves: mac y0,x0,a x:(r0)+,x0 y:(r4)+,y0, the last two of them resetting
// R0 and R4 (mac with #0,r0 and #0,r4) so that every access stays in the buffers.
std::vector<uint32_t> MacKernel() {
  std::vector<uint32_t> words(126, 0xF098D2);
  words.push_back(0x3000D2);
  words.push_back(0x3400D2);
  return words;
}

// The FIR kernel: R0 and R4 back to the buffers' start, then rep #32 of
// mac x0,y0,a x:(r0)+,x0 y:(r4)+,y0; 39 cycles and 32 taps a pass.
std::vector<uint32_t> FirKernel() {
  return {0x300000, 0x340000, 0x0620A0, 0xF098D2};
}

// A DO loop of 16 passes over a 16-instruction parallel body: MACs with XY moves and adds
// and moves of data registers; every pass of the body is one iteration.
std::vector<uint32_t> DoLoopKernel() {
  std::vector<uint32_t> words = {0x300000, 0x340000, 0x061080, 19};
  for (uint32_t i = 0; i < 16; ++i) words.push_back((i & 3) == 3 ? 0x208550 : 0xF098D2);
  return words;
}

// Runs `cycles` DSP cycles of a forever loop of `length` NOPs; gives seconds and blocks.
double RunLoop(uint32_t length, int64_t cycles, uint64_t* blocks) {
  Core core;
  core.LoopOver(length - 1);
  dsp_Run(core.dsp, 1000);  // compile outside the timing
  const uint32_t before = dsp_GetCycles(core.dsp);
  const Clock::time_point start = Clock::now();
  for (int64_t done = 0; done < cycles; done += 1000000) dsp_Run(core.dsp, 1000000);
  const double seconds = SecondsSince(start);
  *blocks = (dsp_GetCycles(core.dsp) - before) / length;
  return seconds;
}

// The random differential: programs of 40 random data ALU, bit and bit-field instructions
// without a move (and parallel ALU operations), run block-compiled and stepped on two cores
// over X and Y buffers; both must end in the same state. Gives programs per second and the
// count that disagreed.
bool IsDataKind(uint32_t kind) {
  return (kind >= 1 && kind <= 23) || (kind >= 45 && kind <= 64) || (kind >= 134 && kind <= 142) ||
         kind == 147 || kind == 148 || kind == 150 || kind == 151 || kind == 158 || kind == 159 ||
         (kind >= 164 && kind <= 170);
}

std::vector<uint32_t> RandomDataProgram(uint32_t& seed) {
  auto next = [&seed]() {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  std::vector<uint32_t> words;
  uint32_t count = 0;
  while (count < 40) {
    const uint32_t word = (next() & 1) ? 0x200000 | (next() & 0xFF) : next() & 0x0FFFFF;
    const DecodedInstruction instruction = decode_instruction(word);
    if (instruction.kind != kInstructionParallel && !IsDataKind(instruction.kind)) continue;
    words.push_back(word);
    // ORI and ANDI stay on the condition codes (the mode bits start modes the library warns
    // about); register bit operations stay on the data and address registers.
    if ((instruction.kind == 14 || instruction.kind == 15) && instruction.b2 != 1) {
      words.pop_back();
      continue;
    }
    if (instruction.kind >= 45 && instruction.kind <= 64 && (instruction.kind - 45) % 5 == 4 &&
        (instruction.b1 < 4 || instruction.b1 > 23)) {
      words.pop_back();
      continue;
    }
    if (instruction_length(instruction) == 2) words.push_back(next() & 0xFF);
    ++count;
  }
  words.push_back(0x000087);  // stop
  return words;
}

struct DifferentialCore {
  std::vector<uint32_t> x = std::vector<uint32_t>(0x100, 0);
  std::vector<uint32_t> y = std::vector<uint32_t>(0x100, 0);
  std::vector<uint32_t> p = std::vector<uint32_t>(0x100, 0);
  DspHandle* dsp = nullptr;
  DifferentialCore() {
    DspMapEntry entries[3]{};
    std::vector<uint32_t>* buffers[3] = {&x, &y, &p};
    for (int i = 0; i < 3; ++i) {
      entries[i].end = 0x100;
      entries[i].buffer = buffers[i]->data();
    }
    DspConfig config{};
    config.x_entries = &entries[0];
    config.x_count = 1;
    config.y_entries = &entries[1];
    config.y_count = 1;
    config.p_entries = &entries[2];
    config.p_count = 1;
    dsp = dsp_Create(&config);
  }
  ~DifferentialCore() { dsp_Destroy(dsp); }
  DspState Run(const std::vector<uint32_t>& words, uint32_t seed, bool steps) {
    for (size_t i = 0; i < words.size(); ++i)
      dsp_WriteMemory(dsp, DSP_SPACE_P, uint32_t(i), words[i]);
    for (uint32_t i = 0; i < 0x100; ++i) x[i] = y[i] = (i * 0x9E3779u + seed) & 0xFFFFFF;
    DspState state{};
    dsp_GetState(dsp, &state);
    state.pc = 0;
    state.run_state = 0;
    state.regs[DSP_REG_SR] = 0xC00300;
    for (uint32_t code = DSP_REG_X0; code <= DSP_REG_B1; ++code) {
      state.regs[code] = (seed * (code + 7) * 0x2545F491u) >> 8;
    }
    state.regs[DSP_REG_A2] &= 0xFF;
    state.regs[DSP_REG_B2] &= 0xFF;
    for (uint32_t n = 0; n < 8; ++n) {
      state.regs[DSP_REG_R0 + n] = (seed >> n) & 0xFF;
      state.regs[DSP_REG_N0 + n] = 1;
      state.regs[DSP_REG_M0 + n] = 0xFFFFFF;
    }
    dsp_SetState(dsp, &state);
    for (int round = 0; round < 1000; ++round) {
      dsp_GetState(dsp, &state);
      if (state.run_state == 2) break;
      if (steps) {
        dsp_Step(dsp);
      } else {
        dsp_Run(dsp, 1000);
      }
    }
    dsp_GetState(dsp, &state);
    return state;
  }
};

}  // namespace

int main() {
  // Run-loop cost per block: one-NOP blocks against 128-NOP blocks, per block.
  uint64_t short_blocks = 0, long_blocks = 0;
  const double short_seconds = RunLoop(1, 20000000, &short_blocks);
  const double long_seconds = RunLoop(128, 400000000, &long_blocks);
  std::printf("dsp_Run: %.1f ns per block of 1 instruction (%llu blocks)\n",
              short_seconds / double(short_blocks) * 1e9,
              static_cast<unsigned long long>(short_blocks));
  std::printf(
      "dsp_Run: %.1f M DSP cycles/s in straight-line blocks of 128 NOPs (%.1f ns per "
      "block)\n",
      double(long_blocks) * 128 / long_seconds / 1e6, long_seconds / double(long_blocks) * 1e9);

  // The data ALU with moves: straight-line MAC blocks over plain buffers and over the APU's
  // map, whose X space holds a callback range (accesses there write back the registers).
  for (bool apu_map : {false, true}) {
    uint64_t cycles = 0;
    const double seconds = RunProgram(MacKernel(), apu_map, 200000000, &cycles);
    std::printf("dsp_Run: %.1f M DSP cycles/s of MAC with XY moves over %s (%.2f ns per MAC)\n",
                double(cycles) / seconds / 1e6, apu_map ? "the APU map" : "plain buffers",
                seconds / double(cycles) * 1e9);
  }
  // Hardware loops: the FIR kernel (an inline REP) and a DO loop with a 16-instruction
  // parallel body (an inline DO), over plain buffers and over the APU's map.
  for (bool apu_map : {false, true}) {
    const char* map = apu_map ? "the APU map" : "plain buffers";
    uint64_t cycles = 0;
    double seconds = RunProgram(FirKernel(), apu_map, 200000000, &cycles);
    std::printf("dsp_Run: %.1f M DSP cycles/s of the FIR kernel over %s (%.2f ns per tap)\n",
                double(cycles) / seconds / 1e6, map, seconds / (double(cycles) / 39 * 32) * 1e9);
    seconds = RunProgram(DoLoopKernel(), apu_map, 200000000, &cycles);
    // A pass of the program: 2 cycles of set-up, 5 of the DO and 16 iterations of 16 cycles.
    const double iterations = double(cycles) / (2 + 5 + 16 * 16) * 16;
    std::printf(
        "dsp_Run: %.1f M DSP cycles/s of a DO loop with a 16-instruction parallel body over "
        "%s (%.2f ns per iteration)\n",
        double(cycles) / seconds / 1e6, map, seconds / iterations * 1e9);
  }
  // The division idiom, REP #24 / DIV X0,A (5 + 24 cycles a quotient), and the normalise
  // idiom, TST A / REP #31 / NORM R0,A (1 + 5 + 31 * 5 cycles); then the same steps unrolled.
  {
    uint64_t cycles = 0;
    double seconds = RunProgram({0x0618A0, 0x018040}, false, 100000000, &cycles);
    std::printf("dsp_Run: %.1f M DSP cycles/s of REP #24 / DIV (%.1f ns per division)\n",
                double(cycles) / seconds / 1e6, seconds / (double(cycles) / 29) * 1e9);
    seconds = RunProgram({0x200003, 0x061FA0, 0x01D815}, false, 100000000, &cycles);
    std::printf("dsp_Run: %.1f M DSP cycles/s of TST / REP #31 / NORM (%.1f ns per normalise)\n",
                double(cycles) / seconds / 1e6, seconds / (double(cycles) / 161) * 1e9);
  }
  {
    uint64_t cycles = 0;
    const double seconds =
        RunProgram(std::vector<uint32_t>(24, 0x018040), false, 100000000, &cycles);
    std::printf("dsp_Run: %.1f M DSP cycles/s of 24 DIV steps unrolled (%.1f ns per division)\n",
                double(cycles) / seconds / 1e6, seconds / double(cycles / 24) * 1e9);
  }
  {
    uint64_t cycles = 0;
    const double seconds =
        RunProgram(std::vector<uint32_t>(31, 0x01D815), false, 100000000, &cycles);
    std::printf("dsp_Run: %.1f M DSP cycles/s of 31 NORM steps unrolled (%.1f ns per NORM)\n",
                double(cycles) / seconds / 1e6, seconds / double(cycles / 5) * 1e9);
  }
  {
    DifferentialCore by_blocks, by_steps;
    constexpr uint32_t kPrograms = 2000;
    uint32_t seed = 1, differing = 0;
    const Clock::time_point start = Clock::now();
    for (uint32_t i = 0; i < kPrograms; ++i) {
      const uint32_t state_seed = seed;
      const std::vector<uint32_t> words = RandomDataProgram(seed);
      const DspState blocks = by_blocks.Run(words, state_seed, false);
      const DspState steps = by_steps.Run(words, state_seed, true);
      bool same = blocks.pc == steps.pc && by_blocks.x == by_steps.x && by_blocks.y == by_steps.y;
      for (uint32_t code = 0; code < 64; ++code)
        same = same && blocks.regs[code] == steps.regs[code];
      differing += same ? 0 : 1;
    }
    const double seconds = SecondsSince(start);
    std::printf(
        "differential: %.0f random programs/s of 40 data ALU, bit and bit-field instructions, "
        "blocks against steps (%u of %u differ)\n",
        kPrograms / seconds, differing, kPrograms);
  }
  // One callback access: 128 MOVEP reads of an X peripheral (movep x:$ffff85,x0).
  {
    uint64_t cycles = 0;
    const double seconds =
        RunProgram(std::vector<uint32_t>(128, 0x044485), true, 50000000, &cycles);
    std::printf("dsp_Run: %.1f ns per callback access (movep x:qq,x0, %llu accesses)\n",
                seconds / double(cycles) * 1e9, static_cast<unsigned long long>(cycles));
  }

  // Compile time: the first word of a 128-word block alternates between two one-cycle
  // no-operations, so every run compiles the block again.
  {
    Core core;
    constexpr int kCompiles = 3000;
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < kCompiles; ++i) {
      dsp_WriteMemory(core.dsp, DSP_SPACE_P, 0, (i & 1) ? 0x000200 : 0x000000);
      DspState state{};
      dsp_GetState(core.dsp, &state);
      state.pc = 0;
      state.budget_carry = 0;
      dsp_SetState(core.dsp, &state);
      dsp_Run(core.dsp, 1);
    }
    const double seconds = SecondsSince(start);
    const DspEngineStatistics statistics = dsp_GetEngineStatistics(core.dsp->engine);
    std::printf(
        "compile: %.1f us per 128-instruction block, %.3f us per instruction (%llu "
        "compiles, %llu code bytes in the module)\n",
        seconds / kCompiles * 1e6, seconds / kCompiles / 128 * 1e6,
        static_cast<unsigned long long>(statistics.block_compiles),
        static_cast<unsigned long long>(statistics.code_bytes));
  }

  // dsp_Step on a cached instruction.
  {
    Core core;
    dsp_Step(core.dsp);
    constexpr int kSteps = 2000000;
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < kSteps; ++i) {
      if ((i & 0x1FF) == 0) {
        DspState state{};
        dsp_GetState(core.dsp, &state);
        state.pc = 0;
        dsp_SetState(core.dsp, &state);
      }
      dsp_Step(core.dsp);
    }
    const double seconds = SecondsSince(start);
    std::printf("dsp_Step: %.1f ns per cache hit (%u cache entries)\n", seconds / kSteps * 1e9,
                dsp_GetEngineStatistics(core.dsp->engine).cache_entries);
  }
  return 0;
}

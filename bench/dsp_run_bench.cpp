// The DSP library's run loop: the cost dsp_Run adds per block, compile time per 128-instruction
// block and per instruction, and a cache-hit dsp_Step; DSP cycles per second, with the host
// code bytes per DSP instruction, of straight-line ADD and MAC blocks, the FIR kernel, a DO
// loop and a GP-like mix in the APU's 1000-cycle slices, each over plain buffers and over the
// APU's map, the MAC kernels beside the same work written by hand in C++; one callback
// access, the division and normalise idioms and steps, and a random differential of the data
// ALU, bit and bit-field instructions.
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
  DataCore(const std::vector<uint32_t>& words, bool apu_map, bool forever) {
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
    if (forever) {
      state.regs[DSP_REG_SR] |= kSrLoopFlag | kSrForever;
      state.regs[DSP_REG_LA] = uint32_t(words.size() - 1);
      state.regs[DSP_REG_SSH] = 0;
    }
    state.regs[DSP_REG_X0] = 0x400000;
    state.regs[DSP_REG_Y0] = 0x000010;
    dsp_SetState(dsp, &state);
  }
  ~DataCore() { dsp_Destroy(dsp); }
};

// A program to measure: its words and the instructions of its first block (the block at 0,
// whose code bytes are divided by them). Programs without a jump back to 0 run as a forever
// loop over their words.
struct Kernel {
  std::vector<uint32_t> words;
  uint32_t instructions;
  bool forever = true;
};

struct Figure {
  double seconds;
  uint64_t cycles;
  double bytes_per_instruction;
};

// `cycles` DSP cycles of the kernel in dsp_Run slices of `slice` cycles, compiled outside the
// timing.
Figure RunProgram(const Kernel& kernel, bool apu_map, int64_t cycles, int32_t slice = 1000000) {
  DataCore core(kernel.words, apu_map, kernel.forever);
  dsp_Run(core.dsp, 1);  // the block at 0 alone
  const double first_block_bytes = double(dsp_GetEngineStatistics(core.dsp->engine).code_bytes);
  dsp_Run(core.dsp, 10000);
  const uint32_t before = dsp_GetCycles(core.dsp);
  const Clock::time_point start = Clock::now();
  for (int64_t done = 0; done < cycles; done += slice) dsp_Run(core.dsp, slice);
  Figure figure{};
  figure.seconds = SecondsSince(start);
  figure.cycles = uint32_t(dsp_GetCycles(core.dsp) - before);
  figure.bytes_per_instruction = first_block_bytes / double(kernel.instructions);
  return figure;
}

double CyclesPerSecond(const Figure& figure) {
  return double(figure.cycles) / figure.seconds / 1e6;
}

// 128 MACs with XY moves: mac y0,x0,a x:(r0)+,x0 y:(r4)+,y0, the last two of them resetting
// R0 and R4 (mac with #0,r0 and #0,r4) so that every access stays in the buffers.
Kernel MacKernel() {
  std::vector<uint32_t> words(126, 0xF098D2);
  words.push_back(0x3000D2);
  words.push_back(0x3400D2);
  return {words, 128};
}

// 128 of add b,a: the plainest data ALU operation.
Kernel AddKernel() {
  return {std::vector<uint32_t>(128, 0x200010), 128};
}

// The FIR kernel: R0 and R4 back to the buffers' start, then rep #32 of
// mac x0,y0,a x:(r0)+,x0 y:(r4)+,y0; 39 cycles and 32 taps a pass.
Kernel FirKernel() {
  return {{0x300000, 0x340000, 0x0620A0, 0xF098D2}, 4};
}

// A DO loop of 16 passes over a 16-instruction parallel body: MACs with XY moves and adds
// and moves of data registers; every pass of the body is one iteration.
Kernel DoLoopKernel() {
  std::vector<uint32_t> words = {0x300000, 0x340000, 0x061080, 19};
  for (uint32_t i = 0; i < 16; ++i) words.push_back((i & 3) == 3 ? 0x208550 : 0xF098D2);
  return {words, 19};
}

// The shape of the APU's GP code: a DO of MACs with parallel moves, a TST and a Bcc, a
// subroutine call and its return, and a jump back to the start.
constexpr uint32_t kGpSubroutine = 0x20;
Kernel GpMixKernel() {
  std::vector<uint32_t> words = {
      0x300000,
      0x340000,  // move #0,r0 / move #0,r4
      0x061080,
      7,  // do #16,7
      0xF098D2,
      0xF098D2,
      0xF098D2,
      0xF098D2,                  // mac y0,x0,a x:(r0)+,x0 y:(r4)+,y0
      0x200003,                  // tst a
      0x052402,                  // bne 11
      0x200040,                  // add x0,a (skipped while A is not 0)
      0x0D0000 | kGpSubroutine,  // jsr sub
      0x0C0000,                  // jmp 0
  };
  words.resize(kGpSubroutine, 0);
  words.push_back(0x200050);  // sub: add y0,a
  words.push_back(0x00000C);  // rts
  // The first block ends at the bne: 9 instructions.
  return {words, 9, false};
}

// The MAC kernels' work written by hand in C++ (compiled at -O2): the registers taken from
// the core into locals for one pass and stored back once, A as a 56-bit value in an int64,
// the loads through the buffers' range tests, the linear address updates with their Mn test,
// the overflow of every sum kept for L and the condition codes of the last one.
struct HandBuffers {
  const uint32_t* x;
  const uint32_t* y;
  uint32_t end;
};

int64_t Sign24(uint32_t value) {
  return int64_t(int32_t(value << 8) >> 8);
}

int64_t Sign56(int64_t value) {
  return int64_t(uint64_t(value) << 8) >> 8;
}

struct HandMac {
  DspCore* core;
  int64_t a;
  uint32_t x0, y0, r0, r4, m0, m4, mask;
  uint32_t overflow;

  explicit HandMac(DspCore* c) : core(c) {
    const uint32_t* regs = c->regs;
    a = Sign56(int64_t(uint64_t(regs[DSP_REG_A2]) << 48 | uint64_t(regs[DSP_REG_A1]) << 24 |
                       regs[DSP_REG_A0]));
    x0 = regs[DSP_REG_X0];
    y0 = regs[DSP_REG_Y0];
    r0 = regs[DSP_REG_R0];
    r4 = regs[DSP_REG_R0 + 4];
    m0 = regs[DSP_REG_M0];
    m4 = regs[DSP_REG_M0 + 4];
    mask = c->address_mask;
    overflow = 0;
  }
  void Mac() {
    const int64_t sum = a + 2 * Sign24(x0) * Sign24(y0);
    a = Sign56(sum);
    overflow |= uint32_t(a != sum);
  }
  uint32_t Step(uint32_t r, uint32_t m, uint32_t n) {
    if (m == mask) return (r + 1) & mask;
    core->regs[DSP_REG_R0 + n] = r;
    dsp_UpdateAddress(core, n, 1, 0);
    return core->regs[DSP_REG_R0 + n];
  }
  void MacWithMoves(const HandBuffers& buffers) {
    Mac();
    x0 = r0 < buffers.end ? buffers.x[r0] & 0xFFFFFF : 0;
    y0 = r4 < buffers.end ? buffers.y[r4] & 0xFFFFFF : 0;
    r0 = Step(r0, m0, 0);
    r4 = Step(r4, m4, 4);
  }
  void Store() {
    uint32_t* regs = core->regs;
    regs[DSP_REG_A2] = uint32_t(a >> 48) & 0xFF;
    regs[DSP_REG_A1] = uint32_t(a >> 24) & 0xFFFFFF;
    regs[DSP_REG_A0] = uint32_t(a) & 0xFFFFFF;
    regs[DSP_REG_X0] = x0;
    regs[DSP_REG_Y0] = y0;
    regs[DSP_REG_R0] = r0;
    regs[DSP_REG_R0 + 4] = r4;
    const uint32_t top = uint32_t(uint64_t(a) >> 47) & 0x1FF;  // bits 55-47
    uint32_t ccr = 0;
    ccr |= (top != 0 && top != 0x1FF) ? 0x20 : 0;          // E
    ccr |= ((top >> 1 & 1) == (top & 1)) ? 0x10 : 0;       // U
    ccr |= a < 0 ? 0x08 : 0;                               // N
    ccr |= a == 0 ? 0x04 : 0;                              // Z
    ccr |= overflow ? 0x40 : 0;                            // L
    regs[DSP_REG_SR] = (regs[DSP_REG_SR] & ~0x3Eu) | ccr;  // L stays once set
  }
};

// One pass of MacKernel.
int32_t MacBlockByHand(DspCore* core, const HandBuffers& buffers) {
  HandMac state(core);
  for (int i = 0; i < 126; ++i) state.MacWithMoves(buffers);
  state.Mac();
  state.r0 = 0;
  state.Mac();
  state.r4 = 0;
  state.Store();
  return 128;
}

// One pass of FirKernel: the REP as a counted loop with LC kept as the block keeps it.
int32_t FirBlockByHand(DspCore* core, const HandBuffers& buffers) {
  HandMac state(core);
  state.r0 = 0;
  state.r4 = 0;
  uint32_t lc = 32;
  do {
    state.MacWithMoves(buffers);
  } while (--lc != 0);
  state.Store();
  return 39;
}

// Called through a volatile pointer so that the compiler sees no more of it than of a block.
using HandBlock = int32_t (*)(DspCore*, const HandBuffers&);

// Seconds for `cycles` DSP cycles of the hand-written pass over a core like RunProgram's.
Figure RunByHand(HandBlock pass, int64_t cycles) {
  DataCore core(MacKernel().words, false, true);
  HandBlock volatile call = pass;
  const HandBuffers buffers{core.x.data(), core.y.data(), 0x1000};
  DspCore* state = &core.dsp->core;
  uint64_t done = 0;
  const Clock::time_point start = Clock::now();
  while (int64_t(done) < cycles) {
    const int32_t used = call(state, buffers);
    state->cycles += uint32_t(used);
    done += uint32_t(used);
  }
  Figure figure{};
  figure.seconds = SecondsSince(start);
  figure.cycles = done;
  return figure;
}

// DSP cycles of one pass of a kernel that jumps back to 0, counted by single steps.
uint32_t PassCycles(const Kernel& kernel) {
  DataCore core(kernel.words, false, kernel.forever);
  uint32_t cycles = 0;
  do {
    cycles += dsp_Step(core.dsp);
  } while (core.dsp->core.pc != 0 && cycles < 100000);
  return cycles;
}

void PrintFigure(const char* what, const char* map, const Figure& figure, const char* unit,
                 double units_per_cycle) {
  std::printf(
      "dsp_Run: %.1f M DSP cycles/s of %s over %s (%.2f ns per %s, %.0f host bytes per "
      "DSP instruction)\n",
      CyclesPerSecond(figure), what, map,
      figure.seconds / (double(figure.cycles) * units_per_cycle) * 1e9, unit,
      figure.bytes_per_instruction);
}

void PrintBeside(const char* what, const Figure& compiled, const Figure& by_hand) {
  std::printf(
      "  %s by hand in C++ -O2: %.1f M DSP cycles/s; the compiled code takes %.2fx its "
      "time\n",
      what, CyclesPerSecond(by_hand), CyclesPerSecond(by_hand) / CyclesPerSecond(compiled));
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
  // The GP-like mix relies on its branch words.
  const DecodedInstruction bne = decode_instruction(0x052402);
  if (bne.kind != 24 || bne.b1 != 2 || bne.d4 != 2) {
    std::fprintf(stderr, "the mix's bne does not decode as bne +2\n");
    return 1;
  }
  // Run-loop cost per block: one-NOP blocks, per block.
  uint64_t short_blocks = 0;
  const double short_seconds = RunLoop(1, 20000000, &short_blocks);
  std::printf("dsp_Run: %.1f ns per block of 1 instruction (%llu blocks)\n",
              short_seconds / double(short_blocks) * 1e9,
              static_cast<unsigned long long>(short_blocks));

  // The data ALU with moves, each over plain buffers and over the APU's map, whose X space
  // holds a callback range that none of these programs touches. The best of three rounds,
  // compiled code and hand-written C++ alternating, so that both see the same load.
  constexpr int kRounds = 3;
  struct Line {
    const char* what;
    Kernel kernel;
    int64_t cycles;
    int32_t slice;
    const char* unit;
    double units_per_cycle;
    HandBlock by_hand;
  };
  const Line lines[] = {
      {"add b,a straight-line", AddKernel(), 200000000, 1000000, "add", 1.0, nullptr},
      {"MAC with XY moves", MacKernel(), 200000000, 1000000, "MAC", 1.0, &MacBlockByHand},
      {"the FIR kernel", FirKernel(), 200000000, 1000000, "tap", 32.0 / 39, &FirBlockByHand},
      {"a DO loop with a 16-instruction parallel body", DoLoopKernel(), 200000000, 1000000,
       "iteration", 16.0 / (2 + 5 + 16 * 16), nullptr},
      {"the GP-like mix in 1000-cycle slices", GpMixKernel(), 200000000, 1000, "pass",
       1.0 / PassCycles(GpMixKernel()), nullptr},
  };
  for (const Line& line : lines) {
    Figure best[2] = {};
    Figure best_hand{};
    for (int round = 0; round < kRounds; ++round) {
      for (int map = 0; map < 2; ++map) {
        const Figure figure = RunProgram(line.kernel, map == 1, line.cycles, line.slice);
        if (round == 0 || CyclesPerSecond(figure) > CyclesPerSecond(best[map])) best[map] = figure;
      }
      if (line.by_hand) {
        const Figure figure = RunByHand(line.by_hand, line.cycles);
        if (round == 0 || CyclesPerSecond(figure) > CyclesPerSecond(best_hand)) best_hand = figure;
      }
    }
    PrintFigure(line.what, "plain buffers", best[0], line.unit, line.units_per_cycle);
    PrintFigure(line.what, "the APU map", best[1], line.unit, line.units_per_cycle);
    if (line.by_hand) PrintBeside(line.what, best[0], best_hand);
  }
  // The division idiom, REP #24 / DIV X0,A (5 + 24 cycles a quotient), and the normalise
  // idiom, TST A / REP #31 / NORM R0,A (1 + 5 + 31 * 5 cycles); then the same steps unrolled.
  {
    Figure figure = RunProgram({{0x0618A0, 0x018040}, 2}, false, 100000000);
    std::printf("dsp_Run: %.1f M DSP cycles/s of REP #24 / DIV (%.1f ns per division)\n",
                CyclesPerSecond(figure), figure.seconds / (double(figure.cycles) / 29) * 1e9);
    figure = RunProgram({{0x200003, 0x061FA0, 0x01D815}, 3}, false, 100000000);
    std::printf("dsp_Run: %.1f M DSP cycles/s of TST / REP #31 / NORM (%.1f ns per normalise)\n",
                CyclesPerSecond(figure), figure.seconds / (double(figure.cycles) / 161) * 1e9);
  }
  {
    const Figure figure = RunProgram({std::vector<uint32_t>(24, 0x018040), 24}, false, 100000000);
    std::printf("dsp_Run: %.1f M DSP cycles/s of 24 DIV steps unrolled (%.1f ns per division)\n",
                CyclesPerSecond(figure), figure.seconds / double(figure.cycles / 24) * 1e9);
  }
  {
    const Figure figure = RunProgram({std::vector<uint32_t>(31, 0x01D815), 31}, false, 100000000);
    std::printf("dsp_Run: %.1f M DSP cycles/s of 31 NORM steps unrolled (%.1f ns per NORM)\n",
                CyclesPerSecond(figure), figure.seconds / double(figure.cycles / 5) * 1e9);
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
    const Figure figure = RunProgram({std::vector<uint32_t>(128, 0x044485), 128}, true, 50000000);
    std::printf("dsp_Run: %.1f ns per callback access (movep x:qq,x0, %llu accesses)\n",
                figure.seconds / double(figure.cycles) * 1e9,
                static_cast<unsigned long long>(figure.cycles));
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

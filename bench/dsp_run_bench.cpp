// The DSP library's run loop: the cost dsp_Run adds per block, DSP cycles per second of
// straight-line blocks, compile time per 128-instruction block and per instruction, and a
// cache-hit dsp_Step. Programs are NOP kernels (the instruction families bring their own).
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "dsp/core/core.h"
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

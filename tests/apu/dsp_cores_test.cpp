// The GP and EP cores on the DSP library: the memory map's aliases and peripherals, the mixbin
// feed and the speaker downmix, the reset-control protocol booting from a synthetic scratch page
// table, window bytes reaching DSP words, frames that never end (a P of NOPs, a WAIT), the DMA
// engine's rules as one table, the diagnostics (state file, P dump, failure lines; child
// processes) and a main-thread window writer racing the frame runs.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench/testbench.h"
#include "runtime/apu/apu_internal.h"
#include "tests/apu/apu_fixture.h"

namespace kvtest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr uint32_t kWait = 0x000086;
constexpr uint32_t kNop = 0x000000;
// movep #xxxxxx, X:pp (two words): the peripheral at 0xFFFFC0 + pp takes the immediate.
constexpr uint32_t MovepImmediate(uint32_t pp) {
  return 0x08F480 | pp;
}
constexpr uint32_t kHaltPp = 0x04;   // X:0xFFFFC4
constexpr uint32_t kDmaNextPp = 0x14;
constexpr uint32_t kDmaControlPp = 0x16;

// P memory of halting frames: two NOPs and the halt write, repeated over the whole of P.
std::vector<uint32_t> HaltingFrames() {
  std::vector<uint32_t> words;
  while (words.size() < 4096) {
    for (uint32_t word : {kNop, kNop, MovepImmediate(kHaltPp), 1u}) words.push_back(word);
  }
  return words;
}

// A bare state with both cores over synthetic guest memory.
struct CoreBench {
  CoreBench() {
    bare.state->guest_ram = memory.Base();
    bare.state->gp_core = apu_CreateDspCore(bare.state, true);
    bare.state->ep_core = apu_CreateDspCore(bare.state, false);
  }
  MCPXAPUState* state() const { return bare.state; }
  ApuDspCore* gp() const { return bare.state->gp_core; }
  ApuDspCore* ep() const { return bare.state->ep_core; }
  void Cell(uint32_t offset, uint32_t value) const { bare.state->regs[offset].store(value); }
  // A scratch page table at guest `table` whose pages are consecutive from guest `pages`.
  void ScratchTable(bool isGp, uint32_t table, uint32_t pages, uint32_t lastPage) const {
    Cell(isGp ? 0x2040 : 0x2048, table);
    Cell(isGp ? 0x20D4 : 0x20DC, lastPage);
    for (uint32_t p = 0; p <= lastPage; ++p) memory.WriteU32(table + 8 * p, pages + 0x1000 * p);
  }
  void Program(ApuDspCore* core, const std::vector<uint32_t>& words) const {
    for (uint32_t i = 0; i < words.size(); ++i) dsp_WriteMemory(core->handle, DSP_SPACE_P, i, words[i]);
  }
  GuestMemory memory;
  BareApuState bare;
};

TEST(ApuDspCores, MemoryMapAliasesAndPeripherals) {
  CoreBench bench;
  ASSERT_NE(bench.gp(), nullptr);
  ASSERT_NE(bench.ep(), nullptr);
  DspHandle* gp = bench.gp()->handle;
  EXPECT_EQ(dsp_ReadMemory(gp, DSP_SPACE_X, 0x10), 0xCACACAu);  // the creation fill
  dsp_WriteMemory(gp, DSP_SPACE_X, 0x1400, 0x123456);
  EXPECT_EQ(dsp_ReadMemory(gp, DSP_SPACE_X, 0xC00), 0x123456u);
  dsp_WriteMemory(gp, DSP_SPACE_P, 0, 0x654321);
  EXPECT_EQ(dsp_ReadMemory(gp, DSP_SPACE_Y, 0x800), 0x654321u);
  EXPECT_EQ(dsp_ReadMemory(gp, DSP_SPACE_X, 0xFFFFC0), 0x0ABABAu);
  EXPECT_EQ(dsp_ReadMemory(gp, DSP_SPACE_X, 0xFFFFC4), 0x0ABABAu);
  EXPECT_EQ(dsp_ReadMemory(gp, DSP_SPACE_X, 0xFFFFB3), 0u);
  // Status bits: write-1-to-clear; bit 7 shows the chain end.
  bench.gp()->status_bits = 0x06;
  bench.gp()->dma.chain_end = 1;
  EXPECT_EQ(dsp_ReadMemory(gp, DSP_SPACE_X, 0xFFFFC5), 0x86u);
  dsp_WriteMemory(gp, DSP_SPACE_X, 0xFFFFC5, 0x82);
  EXPECT_EQ(dsp_ReadMemory(gp, DSP_SPACE_X, 0xFFFFC5), 0x04u);
  // A halt write ends the frame.
  dsp_WriteMemory(gp, DSP_SPACE_X, 0xFFFFC4, 1);
  EXPECT_EQ(dsp_GetHalt(gp), 1);
  // The processor's start state.
  DspState start{};
  dsp_GetState(gp, &start);
  EXPECT_EQ(start.pc, 0u);
  EXPECT_EQ(start.regs[57], 0u);  // SR
  EXPECT_EQ(start.regs[58], 2u);  // OMR
  EXPECT_EQ(start.regs[32], 0xFFFFu);
  EXPECT_EQ(start.irq_priority[4], 3);
  EXPECT_EQ(start.irq_priority[3], 0);
}

TEST(ApuDspCores, FeedAndDownmixTables) {
  CoreBench bench;
  MCPXAPUState* state = bench.state();
  struct FeedRow {
    float sample;
    uint32_t word;
  };
  const FeedRow feed[] = {{1.0f, 0x7FFFFF}, {-1.0f, 0x800000}, {0.5f, 0x400000},
                          {0.25f / 8388608.0f, 0}, {1.5f / 8388608.0f, 2}, {-0.25f, 0xE00000}};
  ApuMixbins mixbins{};
  for (uint32_t i = 0; i < std::size(feed); ++i) mixbins.bins[i][i] = feed[i].sample;
  state->gp_active = 1;
  state->output_mode = 2;
  apu_RunDspFrame(state, &mixbins);  // the GP is held in reset: fed, not run
  for (uint32_t i = 0; i < std::size(feed); ++i) {
    EXPECT_EQ(dsp_ReadMemory(bench.gp()->handle, DSP_SPACE_X, 0x1400 + 32 * i + i), feed[i].word)
        << i;
  }

  struct DownmixRow {
    uint32_t bin;
    float value;
    int16_t left;
    int16_t right;
  };
  const DownmixRow rows[] = {{0, 1.0f, 32767, 0},       {1, 1.0f, 0, 32767},
                             {2, 1.0f, 23169, 23169},   {3, 1.0f, 16383, 16383},
                             {4, 1.0f, 23169, 0},       {5, -1.0f, 0, -23169},
                             {6, 2.0f, 32767, 0},       {7, -3.0f, 0, -32767},
                             {8, 0.5f, 11584, 0},       {9, 1.0f, 0, 23169},
                             {10, 1.0f, 0, 0}};
  state->gp_active = 0;
  for (const DownmixRow& row : rows) {
    ApuMixbins one{};
    one.bins[row.bin][3] = row.value;
    state->frame_count.store(5);  // frame 5 of its group: samples 160-191
    apu_RunDspFrame(state, &one);
    EXPECT_EQ(state->output_block[2 * (160 + 3)], row.left) << row.bin;
    EXPECT_EQ(state->output_block[2 * (160 + 3) + 1], row.right) << row.bin;
    EXPECT_EQ(state->output_block[2 * 160], 0) << row.bin;
  }
}

TEST(ApuDspCores, ResetControlBootsFromTheScratchPageTable) {
  CoreBench bench;
  MCPXAPUState* state = bench.state();
  // Two scattered pages: page 1 lies below page 0 in guest memory.
  bench.Cell(0x2040, 0x100000);
  bench.Cell(0x20D4, 1);
  bench.memory.WriteU32(0x100000, 0x300000);
  bench.memory.WriteU32(0x100008, 0x200000);
  for (uint32_t i = 0; i < 2048; ++i) {
    const uint32_t at = i < 1024 ? 0x300000 + 4 * i : 0x200000 + 4 * (i - 1024);
    bench.memory.WriteU32(at, 0xAB000000 | (i * 3));
  }
  apu_DspWindowWrite(state, true, kApuDspResetControl, 1, 4);
  EXPECT_EQ(bench.gp()->p_words[0], 0xCACACACAu);  // still in reset
  apu_DspWindowWrite(state, true, kApuDspResetControl, 3, 4);
  for (uint32_t i : {0u, 1u, 1023u, 1024u, 2047u}) {
    EXPECT_EQ(bench.gp()->p_words[i], i * 3) << i;  // the top byte cleared
  }
  EXPECT_EQ(bench.gp()->p_words[2048], 0xCACACACAu);
  EXPECT_EQ(bench.gp()->dma.failed, 0);
  // 3 again: nothing, though the image changed.
  bench.memory.WriteU32(0x300000, 0x777777);
  apu_DspWindowWrite(state, true, kApuDspResetControl, 3, 4);
  EXPECT_EQ(bench.gp()->p_words[0], 0u);
  // 0 resets the core (it starts at P:0 again), and the next 3 boots the new image.
  DspState moved{};
  dsp_GetState(bench.gp()->handle, &moved);
  moved.pc = 0x123;
  dsp_SetState(bench.gp()->handle, &moved);
  apu_DspWindowWrite(state, true, kApuDspResetControl, 0, 4);
  DspState reset{};
  dsp_GetState(bench.gp()->handle, &reset);
  EXPECT_EQ(reset.pc, 0u);
  apu_DspWindowWrite(state, true, kApuDspResetControl, 3, 4);
  EXPECT_EQ(bench.gp()->p_words[0], 0x777777u);

  // A table that ends after page 0: the boot fails, P stays, the core is out of use.
  bench.Cell(0x20D4, 0);
  apu_DspWindowWrite(state, true, kApuDspResetControl, 0, 4);
  bench.memory.WriteU32(0x300000, 0x111111);
  apu_DspWindowWrite(state, true, kApuDspResetControl, 3, 4);
  EXPECT_EQ(bench.gp()->p_words[0], 0x777777u);
  EXPECT_EQ(bench.gp()->dma.failed, 1);
}

TEST(ApuDspCores, WindowBytesReachTheDspWords) {
  CoreBench bench;
  MCPXAPUState* state = bench.state();
  dsp_WriteMemory(bench.gp()->handle, DSP_SPACE_X, 0, 0x123456);
  apu_DspWindowWrite(state, true, 0x0001, 0xABCD, 2);
  EXPECT_EQ(dsp_ReadMemory(bench.gp()->handle, DSP_SPACE_X, 0), 0xABCD56u);
  apu_DspWindowWrite(state, true, 0x0000, 0x11223344, 4);
  EXPECT_EQ(dsp_ReadMemory(bench.gp()->handle, DSP_SPACE_X, 0), 0x223344u);
  EXPECT_EQ(apu_DspWindowRead(state, true, 0x0000, 4), 0x223344u);
  // The GP's mixbin area, Y and P.
  apu_DspWindowWrite(state, true, 0x5000 + 4 * 3, 0x000042, 4);
  EXPECT_EQ(dsp_ReadMemory(bench.gp()->handle, DSP_SPACE_X, 0xC03), 0x42u);
  apu_DspWindowWrite(state, false, 0x6000 + 4 * 7, 0x0A0B0C, 4);
  EXPECT_EQ(dsp_ReadMemory(bench.ep()->handle, DSP_SPACE_Y, 7), 0x0A0B0Cu);
  apu_DspWindowWrite(state, false, 0xA000 + 4 * 9, 0x00FEED, 4);
  EXPECT_EQ(bench.ep()->p_words[9], 0x00FEEDu);
  // Backing words, not DSP memory.
  apu_DspWindowWrite(state, true, 0x4000, 0x55, 4);
  apu_DspWindowWrite(state, false, 0x3000, 0x66, 4);
  EXPECT_EQ(state->gp_window[0x4000].load(), 0x55u);
  EXPECT_EQ(state->ep_window[0x3000].load(), 0x66u);
  EXPECT_EQ(dsp_ReadMemory(bench.ep()->handle, DSP_SPACE_X, 0xC00), 0xCACACAu);
}

TEST(ApuDspCores, FramesThatCannotEndFail) {
  CoreBench bench;
  // A WAIT parks the core: the frame fails at once instead of spinning.
  bench.Program(bench.gp(), {kNop, kWait, kNop});
  EXPECT_FALSE(apu_RunDspCore(bench.gp()));
  EXPECT_EQ(bench.gp()->frame_failed, 1);
  EXPECT_LT(dsp_GetCycles(bench.gp()->handle), 100u);
  EXPECT_EQ(dsp_GetHalt(bench.gp()->handle), 1);
  EXPECT_EQ(bench.gp()->status_bits & 2, 2u);
  // A program that never writes the halt register runs to the cycle limit.
  std::vector<uint32_t> nops(4096, kNop);
  bench.Program(bench.ep(), nops);
  EXPECT_FALSE(apu_RunDspCore(bench.ep()));
  EXPECT_GE(dsp_GetCycles(bench.ep()->handle), 2000000u);
  EXPECT_LT(dsp_GetCycles(bench.ep()->handle), 2000000u + 2000u);
  EXPECT_EQ(bench.ep()->frame_failed, 1);
}

TEST(ApuDspCores, AHaltingGpProgramOutputsMixbinsZeroAndOne) {
  CoreBench bench;
  MCPXAPUState* state = bench.state();
  bench.Program(bench.gp(), HaltingFrames());
  state->gp_window[kApuDspResetControl].store(3);  // out of reset
  state->gp_active = 1;
  state->output_mode = 2;
  ApuMixbins mixbins{};
  mixbins.bins[0][0] = 0.5f;
  mixbins.bins[1][0] = -1.0f;
  mixbins.bins[0][31] = 1.0f;
  mixbins.bins[1][31] = -0.25f;
  mixbins.bins[2][0] = 1.0f;  // other bins do not reach the output
  state->frame_count.store(2);
  apu_RunDspFrame(state, &mixbins);
  EXPECT_EQ(bench.gp()->frame_failed, 0);
  EXPECT_EQ(state->output_mode, 2u);
  const int16_t* out = state->output_block + 2 * 64;  // frame 2 of the group
  EXPECT_EQ(out[0], 0x4000);
  EXPECT_EQ(out[1], -32768);
  EXPECT_EQ(out[2 * 31], 0x7FFF);
  EXPECT_EQ(out[2 * 31 + 1], -0x2000);
  EXPECT_EQ(out[2], 0);
  EXPECT_EQ(state->output_block[0], 0);  // frame 0 untouched
}

TEST(ApuDspCores, TenThousandHaltingFramesEachCostTheSame) {
  CoreBench bench;
  bench.Program(bench.gp(), HaltingFrames());
  uint32_t first = 0;
  for (int frame = 0; frame < 10000; ++frame) {
    if (frame % 1024 == 0) {
      // Back to the start of P, the carried budget kept.
      DspState rewind{};
      dsp_GetState(bench.gp()->handle, &rewind);
      rewind.pc = 0;
      dsp_SetState(bench.gp()->handle, &rewind);
    }
    ASSERT_TRUE(apu_RunDspCore(bench.gp())) << frame;
    const uint32_t cycles = dsp_GetCycles(bench.gp()->handle);
    if (frame == 0) first = cycles;
    ASSERT_EQ(cycles, first) << frame;
    DspState after{};
    dsp_GetState(bench.gp()->handle, &after);
    ASSERT_LE(after.budget_carry, 0) << frame;
  }
  EXPECT_GT(first, 0u);
  EXPECT_LT(first, 20u);
}

TEST(ApuDspCores, AnEpRunsFifoZeroLandsInTheOutputBlock) {
  CoreBench bench;
  MCPXAPUState* state = bench.state();
  state->output_mode = 4;
  bench.Cell(0x204C, 0x130000);  // EP FIFO page table: one page at guest 0x700000
  bench.Cell(0x20E0, 0);
  bench.memory.WriteU32(0x130000, 0x700000);
  bench.Cell(0x4024, 0);
  bench.Cell(0x4028, 0x1000);
  DspHandle* ep = bench.ep()->handle;
  for (uint32_t i = 0; i < 512; ++i) dsp_WriteMemory(ep, DSP_SPACE_X, 0x100 + i, (i * 37) << 8);
  const uint32_t descriptor[7] = {0x4000, 0x2 | (1u << 10), 512, 0x100, 0, 0, 0};
  for (uint32_t i = 0; i < 7; ++i) dsp_WriteMemory(ep, DSP_SPACE_X, 0x40 + i, descriptor[i]);
  bench.Program(bench.ep(), {MovepImmediate(kDmaNextPp), 0x40, MovepImmediate(kDmaControlPp), 1,
                             MovepImmediate(kHaltPp), 1});
  std::memset(bench.memory.At(0x700000), 0x5A, 1024);
  ASSERT_TRUE(apu_RunDspCore(bench.ep()));
  for (uint32_t i = 0; i < 512; ++i) {
    ASSERT_EQ(static_cast<uint16_t>(state->output_block[i]), static_cast<uint16_t>(i * 37)) << i;
  }
  EXPECT_EQ(bench.memory.ReadU32(0x700000), 0u);  // the guest's FIFO got silence
  EXPECT_EQ(bench.memory.ReadU32(0x7003FC), 0u);
  EXPECT_EQ(state->regs[0x402C].load(), 0x400u);
}

// The DSP switch on and the GP running halting frames, while the main thread resets and boots
// it again through its window: every reboot waits for the frame in progress.
KV_CHILD_CASE(ApuDspWindowRace) {
  GuestMemory memory;
  MCPXAPUState* state = apu_Init(memory.Base());
  if (state == nullptr || state->gp_active == 0) return 2;
  apu_RegWrite(state, 0x2040, 0x100000, 4);  // GP scratch: two pages at guest 0x400000
  apu_RegWrite(state, 0x20D4, 1, 4);
  memory.WriteU32(0x100000, 0x400000);
  memory.WriteU32(0x100008, 0x401000);
  const std::vector<uint32_t> program = HaltingFrames();
  memory.Write(0x400000, program.data(), 8192);
  // P 0x800-0xFFF (not booted) through the window too: 1024 halting frames a boot.
  for (uint32_t i = 2048; i < 4096; ++i) apu_RegWrite(state, kApuGpWindow + 0xA000 + 4 * i, program[i], 4);
  apu_RegWrite(state, kApuGpWindow + kApuDspResetControl, 3, 4);
  apu_RegWrite(state, kApuSectl, 0x18, 4);
  for (int round = 0; round < 300; ++round) {
    apu_RegWrite(state, kApuGpWindow + kApuDspResetControl, 0, 4);
    apu_RegWrite(state, kApuGpWindow + kApuDspResetControl, 3, 4);
    apu_RegWrite(state, kApuGpWindow + 4 * 100, round, 4);  // X:100 through the window
    if (apu_RegRead(state, kApuGpWindow + 4 * 100, 4) != static_cast<uint32_t>(round)) return 3;
    if (round % 50 == 0) Sleep(3);
  }
  // Under load the writer may have held the lock the whole time: the thread renders after it.
  WaitFor([&] { return state->frame_count.load() >= 16; });
  const uint32_t frames = state->frame_count.load();
  apu_Shutdown(state);
  std::fprintf(stderr, "frames=%u\n", frames);
  return frames > 0 ? 0 : 4;
}

TEST(ApuDspCores, AMainThreadWindowWriterRacesTheFrameRuns) {
  const ChildResult run = RunChild("ApuDspWindowRace", {{"KESTRION_ENABLE_APU_DSP", "1"}});
  ASSERT_TRUE(run.started);
  EXPECT_EQ(run.exitCode, 0u) << run.standardError;
  const std::string err = PlainText(run.standardError);
  EXPECT_THAT(err, HasSubstr("[APU] DSP GP initialized (DSP56300 JIT v0.1.3)\n"));
  EXPECT_THAT(err, HasSubstr("[APU-DSP] GP bootstrap P=000000/000000/08F484/000001\n"));
  // A writer held back by the load for more than 1024 frames lets the GP run off its program,
  // which ends that frame as failed: a fallback, never a crash.
  if (err.find("frame failed") != std::string::npos) {
    EXPECT_THAT(err, HasSubstr("[APU] DSP disabled: GP did not complete a frame"));
  }
}

// A GP of NOPs with the DSP switch on: the cycle limit, the report, the fallback for good.
KV_CHILD_CASE(ApuDspEndlessGp) {
  BareApuState bare;
  apu_InitDsp(bare.state);
  if (bare.state->gp_active == 0) return 2;
  for (uint32_t i = 0; i < 4096; ++i) dsp_WriteMemory(bare.state->gp_core->handle, 2, i, kNop);
  bare.state->gp_window[kApuDspResetControl].store(3);
  ApuMixbins mixbins{};
  mixbins.bins[0][0] = 1.0f;
  EnterCriticalSection(&bare.state->lock);
  for (int frame = 0; frame < 3; ++frame) {
    apu_CheckDspStage(bare.state);
    apu_RunDspFrame(bare.state, &mixbins);
    bare.state->frame_count.fetch_add(1);
  }
  LeaveCriticalSection(&bare.state->lock);
  // Frames 1 and 2 took the downmix: sample 0 of frame 2 is M0 = 1.0 on the left.
  if (bare.state->output_block[2 * 64] != 32767) return 3;
  return bare.state->output_mode == 0 && bare.state->gp_active == 0 ? 0 : 4;
}

TEST(ApuDspCores, AnEndlessGpFallsBackOnceAndForGood) {
  const ChildResult run = RunChild("ApuDspEndlessGp", {{"KESTRION_ENABLE_APU_DSP", "1"}});
  ASSERT_TRUE(run.started);
  EXPECT_EQ(run.exitCode, 0u) << run.standardError;
  const std::string err = PlainText(run.standardError);
  EXPECT_THAT(err, HasSubstr("[APU-DSP] GP frame failed cycles=200"));
  EXPECT_EQ(Count(err, "frame failed"), 1u);
  EXPECT_THAT(err, HasSubstr("[APU] DSP disabled: GP did not complete a frame; using "
                             "authored speaker-mixbin fallback\n"));
  EXPECT_EQ(Count(err, "DSP disabled"), 1u);
}

// ---- the DMA engine ----

constexpr uint32_t kD4 = 0xFFFFD4;
constexpr uint32_t kD6 = 0xFFFFD6;
constexpr uint32_t kD7 = 0xFFFFD7;

// Descriptor control words.
constexpr uint32_t ToMemory = 0x2;
constexpr uint32_t Linear = 15u << 5;
constexpr uint32_t Circular = 14u << 5;
constexpr uint32_t Fifo0 = 0u << 5;
constexpr uint32_t Bits16 = 1u << 10;
constexpr uint32_t Bits24 = 2u << 10;
constexpr uint32_t Bits8 = 0u << 10;
constexpr uint32_t WriteBack = 0x10;

struct DmaBench : CoreBench {
  DmaBench() {
    // GP scratch: 4 pages at guest 0x400000; FIFOs: 2 pages at guest 0x500000.
    ScratchTable(true, 0x100000, 0x400000, 3);
    ScratchTable(false, 0x110000, 0x600000, 3);
    Cell(0x2044, 0x120000);
    Cell(0x20D8, 1);
    Cell(0x204C, 0x130000);
    Cell(0x20E0, 1);
    for (uint32_t p = 0; p < 2; ++p) {
      memory.WriteU32(0x120000 + 8 * p, 0x500000 + 0x1000 * p);
      memory.WriteU32(0x130000 + 8 * p, 0x700000 + 0x1000 * p);
    }
  }
  void Descriptor(uint32_t node, const std::vector<uint32_t>& words) const {
    for (uint32_t i = 0; i < words.size(); ++i) dsp_WriteMemory(gp()->handle, 0, node + i, words[i]);
  }
  void Start(ApuDspCore* core, uint32_t node) const {
    dsp_WriteMemory(core->handle, 0, kD4, node);
    dsp_WriteMemory(core->handle, 0, kD6, 1);
  }
  std::string Run(ApuDspCore* core, uint32_t node) const {
    testing::internal::CaptureStderr();
    Start(core, node);
    return testing::internal::GetCapturedStderr();
  }
};

TEST(ApuDspDma, ControlRegisterAndPolls) {
  DmaBench bench;
  DspHandle* gp = bench.gp()->handle;
  bench.Start(bench.gp(), 0x4000);  // end of chain: nothing runs
  EXPECT_EQ(dsp_ReadMemory(gp, 0, kD6), 0x10u);
  EXPECT_EQ(dsp_ReadMemory(gp, 0, kD6), 0x10u);
  EXPECT_EQ(dsp_ReadMemory(gp, 0, kD6), 0x20u);
  EXPECT_EQ(dsp_ReadMemory(gp, 0, kD6), 0x20u);
  dsp_WriteMemory(gp, 0, kD6, 3);  // freeze
  EXPECT_EQ(dsp_ReadMemory(gp, 0, kD6), 0x28u);
  dsp_WriteMemory(gp, 0, kD6, 4);
  EXPECT_EQ(dsp_ReadMemory(gp, 0, kD6), 0x20u);
  dsp_WriteMemory(gp, 0, 0xFFFFD5, 0x1234);
  EXPECT_EQ(dsp_ReadMemory(gp, 0, 0xFFFFD5), 0x1234u);
}

TEST(ApuDspDma, TransfersAndFailuresAsOneTable) {
  struct Row {
    const char* name;
    uint32_t node;
    std::vector<uint32_t> descriptor;  // at `node` (X)
    const char* failure;               // null: no failure line
  };
  const Row rows[] = {
      {"fits at 0x17F9", 0x17F9, {0x4000, ToMemory | Linear, 0, 0x100, 0, 0, 0}, nullptr},
      {"descriptor beyond X", 0x17FA, {}, "descriptor-address"},
      {"descriptor in the gap", 0x2000, {}, "descriptor-address"},
      {"control bits", 0x200, {0x4000, ToMemory | Linear | 0x4, 1, 0x100, 0, 0, 0},
       "unsupported-control-bits"},
      {"sample format", 0x200, {0x4000, ToMemory | Linear | (3u << 10), 1, 0x100, 0, 0, 0},
       "unsupported-sample-format"},
      {"samples beyond X", 0x200, {0x4000, ToMemory | Linear, 0x10, 0x17F8, 0, 0, 0},
       "dsp-transfer-address"},
      {"samples in the gap", 0x200, {0x4000, ToMemory | Linear, 1, 0x2400, 0, 0, 0},
       "dsp-transfer-address"},
      {"output buffer", 0x200, {0x4000, ToMemory | (4u << 5), 1, 0x100, 0, 0, 0},
       "unsupported-output-buffer"},
      {"interleaved input", 0x200, {0x4000, 1 | Linear, 0x11, 0x100, 0, 0, 0},
       "interleaved-input-transfer"},
      {"input buffer", 0x200, {0x4000, Fifo0, 1, 0x100, 0, 0, 0}, "unsupported-input-buffer"},
      {"fifo parameters", 0x200, {0x4000, ToMemory | (1u << 5), 1, 0x100, 0, 0, 0},
       "invalid-fifo-parameters"},
      {"scratch beyond its table", 0x200,
       {0x4000, ToMemory | Linear | Bits8, 8, 0x100, 0x3FFC, 0, 0}, "gp-scratch-scatter-gather"},
      {"self-chain", 0x300, {0x300, ToMemory | Linear, 0, 0x100, 0, 0, 0},
       "descriptor-chain-limit"},
  };
  for (const Row& row : rows) {
    DmaBench bench;
    if (!row.descriptor.empty()) bench.Descriptor(row.node, row.descriptor);
    const std::string err = bench.Run(bench.gp(), row.node);
    if (row.failure == nullptr) {
      EXPECT_EQ(err, "") << row.name;
      EXPECT_EQ(bench.gp()->dma.failed, 0) << row.name;
      continue;
    }
    EXPECT_THAT(err, HasSubstr(std::string("[APU-DSP-DMA] GP failure=") + row.failure + " node="))
        << row.name;
    EXPECT_EQ(Count(err, "[APU-DSP-DMA]"), 1u) << row.name;
    EXPECT_EQ(bench.gp()->dma.failed, 1) << row.name;
    // A failure stops the engine at once.
    EXPECT_EQ(dsp_ReadMemory(bench.gp()->handle, 0, kD6) & 0x30, 0x20u) << row.name;
  }

  // An invalid control action; re-arming through the configuration register.
  DmaBench bench;
  testing::internal::CaptureStderr();
  dsp_WriteMemory(bench.gp()->handle, 0, kD6, 6);
  dsp_WriteMemory(bench.gp()->handle, 0, kD6, 7);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("failure=invalid-control-action"));
  EXPECT_EQ(Count(err, "[APU-DSP-DMA]"), 1u);  // reported once until re-armed
  dsp_WriteMemory(bench.gp()->handle, 0, kD7, 0x10);
  EXPECT_EQ(bench.gp()->dma.failed, 0);
}

TEST(ApuDspDma, SampleLayoutsAndCircularTransfers) {
  DmaBench bench;
  DspHandle* gp = bench.gp()->handle;
  // Interleaved output of 2 channels x 4 frames, 16-bit, from X:0x100, to linear scratch 0x10.
  for (uint32_t i = 0; i < 8; ++i) dsp_WriteMemory(gp, 0, 0x100 + i, (0x11 * (i + 1)) << 8);
  bench.Descriptor(0x200, {0x210, ToMemory | Linear | Bits16 | 1, (4u << 4) | 1, 0x100, 0x8, 0x8, 0});
  // Then a 16-bit input element 0x1234 read back from scratch into Y:0x20 (node Y 0x1800 + 0x20).
  bench.memory.WriteU32(0x400100, 0xBEEF1234);
  bench.Descriptor(0x210, {0x220, Linear | Bits16, 2, 0x1820, 0x100, 0, 0});
  // Then a circular scratch write of 100 bytes (25 words, 24-bit) with size 64 from cursor 40,
  // its cursor written back; bytes land at 0x400200 + 40..63, 0..63, 0..11.
  for (uint32_t i = 0; i < 25; ++i) dsp_WriteMemory(gp, 0, 0x300 + i, 0x10000 + i);
  bench.Descriptor(0x220, {0x4000, ToMemory | Circular | Bits24 | WriteBack, 25, 0x300, 40, 0x200, 63});
  const std::string err = bench.Run(bench.gp(), 0x200);
  EXPECT_EQ(err, "");
  EXPECT_EQ(bench.gp()->dma.chain_end, 1);
  const uint16_t expected[8] = {0x11, 0x55, 0x22, 0x66, 0x33, 0x77, 0x44, 0x88};
  EXPECT_EQ(std::memcmp(bench.memory.At(0x400010), expected, 16), 0);
  EXPECT_EQ(dsp_ReadMemory(gp, DSP_SPACE_Y, 0x20), 0x123400u);
  EXPECT_EQ(dsp_ReadMemory(gp, DSP_SPACE_Y, 0x21), 0xBEEF00u);
  // Pieces of 24, 64 and 12 bytes: the second covers the whole area, the third its start.
  const uint32_t circular[][2] = {{40, 0x10010}, {60, 0x10015}, {0, 0x10016},
                                  {4, 0x10017}, {8, 0x10018}, {12, 0x10009}};
  for (const auto& [offset, value] : circular) {
    EXPECT_EQ(bench.memory.ReadU32(0x400200 + offset), value) << offset;
  }
  EXPECT_EQ(dsp_ReadMemory(gp, 0, 0x224), 12u);  // the cursor
  // The chain reads as running twice more, then stopped.
  EXPECT_EQ(dsp_ReadMemory(gp, 0, kD6), 0x10u);
  EXPECT_EQ(dsp_ReadMemory(gp, 0, kD6), 0x10u);
  EXPECT_EQ(dsp_ReadMemory(gp, 0, kD6), 0x20u);

  // A circular size of 0 ends the chain without a message.
  DmaBench zero;
  zero.Descriptor(0x200, {0x210, ToMemory | Circular | Bits24, 1, 0x300, 0, 0, 0xFFFFFF});
  zero.Descriptor(0x210, {0x4000, ToMemory | (4u << 5), 1, 0x100, 0, 0, 0});
  EXPECT_EQ(zero.Run(zero.gp(), 0x200), "");
  EXPECT_EQ(zero.gp()->dma.failed, 0);
}

TEST(ApuDspDma, TheEpFifoZeroLandsInTheOutputBlock) {
  DmaBench bench;
  MCPXAPUState* state = bench.state();
  state->output_mode = 4;
  bench.Cell(0x4024, 0x000);  // EP output FIFO 0: base, end, current (top byte kept)
  bench.Cell(0x4028, 0x800);
  bench.Cell(0x402C, 0xAB000700);
  uint8_t mix[1024];
  for (uint32_t i = 0; i < sizeof mix; ++i) mix[i] = static_cast<uint8_t>(i * 7);
  std::memset(bench.memory.At(0x700000), 0x5A, 0x2000);
  EXPECT_TRUE(apu_DspFifoTransfer(state, mix, 0, sizeof mix, 1, false));
  EXPECT_EQ(std::memcmp(state->output_block, mix, sizeof mix), 0);
  // The guest's FIFO sees zeros, wrapped at its end: 0x700..0x7FF, then 0x000..0x2FF.
  EXPECT_EQ(bench.memory.ReadU32(0x700700), 0u);
  EXPECT_EQ(bench.memory.ReadU32(0x7002FC), 0u);
  EXPECT_EQ(bench.memory.ReadU32(0x700300), 0x5A5A5A5Au);
  EXPECT_EQ(state->regs[0x402C].load(), 0xAB000300u);
  // Another size, or the GP, is copied as it is.
  uint8_t small[16] = {1, 2, 3};
  std::memset(state->output_block, 0, sizeof state->output_block);
  EXPECT_TRUE(apu_DspFifoTransfer(state, small, 0, sizeof small, 1, false));
  EXPECT_EQ(bench.memory.At(0x700300)[0], 1);
  EXPECT_EQ(state->output_block[0], 0);
}

TEST(ApuDspDma, PageTableAndPhysicalSumsStayInsideGuestMemory) {
  DmaBench bench;
  MCPXAPUState* state = bench.state();
  uint8_t buffer[64] = {};
  struct Row {
    uint32_t table;
    uint32_t last;
    uint32_t page0;
    uint32_t offset;
    size_t bytes;
    const char* line;
  };
  const Row rows[] = {
      {0x100000, 0, 0x400000, 0x1000, 4, "table-range failure"},      // page 1 > last page 0
      {0xFFFFFFF8, 4, 0, 0x1000, 4, "table-range failure"},           // the sum wraps in 32 bits
      {0x3FFFFFD, 0, 0, 0, 4, "table-range failure"},                 // the entry leaves RAM
      {0x100000, 0, 0xFFFFF800, 0x900, 4, "physical-range failure"},  // wraps to 0x100
      {0x100000, 0, 0x3FFFFF0, 0x8, 16, "physical-range failure"},
  };
  for (const Row& row : rows) {
    if (row.table < 0x3FFFFF8) bench.memory.WriteU32(row.table, row.page0);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(apu_ScatterGatherCopy(state, row.table, row.last, buffer, row.offset, row.bytes, 1));
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("[APU-DSP-SG] " + std::string(row.line)))
        << std::hex << row.table << " " << row.page0;
  }
  bench.memory.WriteU32(0x100000, 0x3FFFFC0);
  EXPECT_TRUE(apu_ScatterGatherCopy(state, 0x100000, 0, buffer, 0, 64, 1));  // ends at 64 MiB
}

// ---- diagnostics (child processes) ----

// An EP frame that fails at once (WAIT), with the state file and P dump switches as set.
KV_CHILD_CASE(ApuDspEpFailure) {
  CoreBench bench;
  bench.Program(bench.ep(), {kNop, kNop, kWait, 0x0C0000});
  for (uint32_t i = 0; i < 4096; ++i) bench.ep()->p_words[i] &= 0xFFFFFF;
  bench.ep()->dma.config = 0x31;
  return apu_RunDspCore(bench.ep()) ? 2 : 0;
}

// A GP failure with the state path set: the GP writes no state file.
KV_CHILD_CASE(ApuDspGpFailure) {
  CoreBench bench;
  bench.Program(bench.gp(), {kWait});
  return apu_RunDspCore(bench.gp()) ? 2 : 0;
}

// The failure lines of a core whose pc is 5.
KV_CHILD_CASE(ApuDspContextWrap) {
  CoreBench bench;
  DspState moved{};
  dsp_GetState(bench.gp()->handle, &moved);
  moved.pc = 5;
  dsp_SetState(bench.gp()->handle, &moved);
  dsp_WriteMemory(bench.gp()->handle, DSP_SPACE_P, 0xFF5, 0x0AAAAA);
  apu_DspFailureReport(bench.gp(), 77, false);
  return 0;
}

TEST(ApuDspDiagnostics, StateFileAndPDumpAgree) {
  TempFolder folder;
  const std::string path = Utf8(folder.Join(L"ep.dspss"));
  const ChildResult run = RunChild("ApuDspEpFailure",
                                   {{"KESTRION_DUMP_APU_DSP_FAILURE_STATE_PATH", path},
                                    {"KESTRION_DUMP_APU_DSP_PRAM", "1"}},
                                   folder.Path());
  ASSERT_TRUE(run.started);
  EXPECT_EQ(run.exitCode, 0u) << run.standardError;
  const std::string err = PlainText(run.standardError);
  EXPECT_THAT(err, HasSubstr("[APU-DSP] EP diagnostic snapshot pc=000003 path=" + path + "\n"));
  EXPECT_THAT(err, HasSubstr("[APU-DSP] EP frame failed cycles="));
  EXPECT_THAT(err, HasSubstr(" trace=0 pc=000003 "));
  EXPECT_THAT(err, HasSubstr(" dma_error=0 dma_next=000000 dma_control=000000 dma_reads=0 "
                             "dma_config=000031 step=0\n"));
  for (const char* line : {"[APU-DSP] EP regs x1=", "[APU-DSP] EP loop regs r0=",
                           "[APU-DSP] EP X kernel config: 0633:CACACA", "[APU-DSP] EP stack sp=",
                           "[APU-DSP] EP X stack extension: 0BE0:CACACA",
                           "[APU-DSP] EP P context: 0FF3:CACACA"}) {
    EXPECT_THAT(err, HasSubstr(line));
  }
  const std::string state = folder.ReadFile(L"ep.dspss").value_or("");
  const std::string dump = folder.ReadFile(L"kestrion_ep_pram.u24be").value_or("");
  ASSERT_EQ(state.size(), kApuDspSnapshotBytes);
  ASSERT_EQ(dump.size(), 12288u);
  EXPECT_EQ(state.substr(0, 8), "DSPSS001");
  uint32_t word = 0;
  std::memcpy(&word, state.data() + 8, 4);
  EXPECT_EQ(word, 3u);  // the state image's pc
  for (uint32_t i = 0; i < 4096; ++i) {
    std::memcpy(&word, state.data() + 0x6248 + 4 * i, 4);
    const uint32_t dumped = (uint32_t{uint8_t(dump[3 * i])} << 16) |
                            (uint32_t{uint8_t(dump[3 * i + 1])} << 8) | uint8_t(dump[3 * i + 2]);
    ASSERT_EQ(word, dumped) << i;
  }
  std::memcpy(&word, state.data() + 0xA24C, 4);
  EXPECT_EQ(word, 0x31u);  // the DMA configuration

  const ChildResult gp =
      RunChild("ApuDspGpFailure", {{"KESTRION_DUMP_APU_DSP_FAILURE_STATE_PATH", path + ".gp"}},
               folder.Path());
  EXPECT_EQ(gp.exitCode, 0u) << gp.standardError;
  EXPECT_THAT(gp.standardError, HasSubstr("[APU-DSP] GP frame failed"));
  EXPECT_THAT(gp.standardError, HasSubstr("[APU-DSP] GP P context:"));
  EXPECT_THAT(gp.standardError, Not(HasSubstr("snapshot")));
  EXPECT_FALSE(folder.ReadFile(L"ep.dspss.gp").has_value());
  EXPECT_FALSE(folder.ReadFile(L"kestrion_gp_pram.u24be").has_value());  // no dump switch
}

TEST(ApuDspDiagnostics, ThePContextWrapsAroundP) {
  const ChildResult run = RunChild("ApuDspContextWrap");
  ASSERT_EQ(run.exitCode, 0u) << run.standardError;
  const std::string err = PlainText(run.standardError);
  EXPECT_THAT(err, HasSubstr("[APU-DSP] GP frame failed cycles=77 state_cycles=0 trace=0 "
                             "pc=000005 sr=000000 lc=000000 dma_error=0"));
  EXPECT_THAT(err, HasSubstr("[APU-DSP] GP P context: 0FF5:0AAAAA 0FF6:CACACA"));
  EXPECT_THAT(err, HasSubstr(" 0FFF:CACACA 0000:CACACA "));
  EXPECT_THAT(err, HasSubstr(" 001D:CACACA\n"));
  EXPECT_THAT(err, Not(HasSubstr(" 001E:")));
}

}  // namespace
}  // namespace kvtest

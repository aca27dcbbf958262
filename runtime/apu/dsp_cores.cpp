// The GP and EP DSP cores on the DSP library: the memory each core lends, its peripheral
// registers, the reset and boot protocol of the reset-control word, and the per-frame run (the
// mixbin feed, the GP and EP runs and their output) or, with the cores off, the speaker downmix.
// Main-thread calls on a core take the APU lock so they never overlap the APU thread's run.
#include <windows.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "runtime/apu/apu_internal.h"

namespace {

// A program halts its core by writing bit 0 here. Reads give kUnmappedPeripheral, so the halt flag
// can't be read back through this address.
constexpr uint32_t kHaltRegister = 0xFFFFC4;
constexpr uint32_t kStatusRegister = 0xFFFFC5;
constexpr uint32_t kDmaNext = 0xFFFFD4;
constexpr uint32_t kDmaStart = 0xFFFFD5;
constexpr uint32_t kDmaControl = 0xFFFFD6;
constexpr uint32_t kDmaConfig = 0xFFFFD7;
constexpr uint32_t kUnmappedPeripheral = 0x0ABABA;
// X address of the mixbin window, 32 words to a bin: bin 3, sample 4 lies at 0x1400 + 96 + 4 =
// X:1464. The GP program leaves its stereo output in the first 64 words of the same window.
constexpr uint32_t kMixbinFeed = 0x1400;
constexpr uint32_t kDefaultCycleLimit = 2000000;
// Cycles given to one dsp_Run call. Halt, DMA failure and the cycle limit are tested only between
// slices, so this bounds how far a runaway program gets before it is noticed.
constexpr int32_t kSliceCycles = 1000;
// 2048 words of 4 bytes make the 8 KiB boot image, which fills the lower half of the 4096-word P
// memory.
constexpr uint32_t kBootWords = 2048;

// Read once, at the first call; changing the variable later has no effect. It decides both the
// fallback's output mode and whether apu_RunDspFrame mixes anything without the GP.
bool SpeakerDownmix() {
  static const bool on = !apu_EnvSet("KESTRION_DISABLE_APU_SPEAKER_DOWNMIX");
  return on;
}

bool SteppedEp() {
  static const bool on = apu_EnvSet("KESTRION_TEST_APU_DSP_STEP");
  return on;
}

// The cycle limit, read at every slice: a decimal number from 1000 to 100,000,000, else 2,000,000.
uint32_t CycleLimit() {
  const char* text = std::getenv("KESTRION_TEST_APU_DSP_CYCLE_LIMIT");
  // strtoull would accept leading blanks and a sign, and would turn "-1" into a huge number, so
  // the first character must be a digit.
  if (text == nullptr || text[0] < '0' || text[0] > '9') return kDefaultCycleLimit;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  // "1000" is taken, while "999" and "1000x" give the default. A number too large for strtoull
  // comes back as its maximum and fails the upper bound.
  if (*end != '\0' || value < 1000 || value > 100000000) return kDefaultCycleLimit;
  return static_cast<uint32_t>(value);
}

// Any letter other than X or Y selects P.
uint32_t SpaceNumber(char space) {
  return space == 'X' ? DSP_SPACE_X : space == 'Y' ? DSP_SPACE_Y : DSP_SPACE_P;
}

// Main-thread callers (window accesses, the bootstrap) take the lock; the APU thread already
// holds it and enters again.
class CoreLock {
 public:
  // Entering a critical section again on the thread that owns it is allowed, so nested use on one
  // thread does not block. A core whose DMA context has no state is used without a lock.
  explicit CoreLock(const ApuDspCore* core)
      : lock_(core->dma.state != nullptr ? &core->dma.state->lock : nullptr) {
    if (lock_ != nullptr) EnterCriticalSection(lock_);
  }
  ~CoreLock() {
    if (lock_ != nullptr) LeaveCriticalSection(lock_);
  }
  // A copy would leave the critical section a second time.
  CoreLock(const CoreLock&) = delete;
  CoreLock& operator=(const CoreLock&) = delete;

 private:
  CRITICAL_SECTION* lock_;
};

// Describes plain memory lent to the library. The end address is exclusive, and wordOffset is the
// index in the buffer that the first address maps to.
DspMapEntry Words(uint32_t first, uint32_t end, uint32_t* buffer, uint32_t wordOffset) {
  DspMapEntry entry{};
  entry.first = first;
  entry.end = end;
  entry.kind = 0;
  entry.buffer = buffer;
  entry.word_offset = wordOffset;
  return entry;
}

// Covers the top 128 addresses of the 24-bit space. The core itself is the callback context, so it
// must stay alive as long as its handle.
DspMapEntry Peripherals(ApuDspCore* core) {
  DspMapEntry entry{};
  entry.first = 0xFFFF80;
  entry.end = 0x1000000;
  entry.kind = DSP_MAP_CALLBACK;
  entry.context = core;
  entry.read = &apu_DspPeripheralRead;
  entry.write = &apu_DspPeripheralWrite;
  return entry;
}

// Turns a float into a 24-bit two's complement fraction: 0.5 gives 0x400000, -0.5 gives 0xC00000,
// and 1.0 is held at 0x7FFFFF. Both limits are tested before the cast because converting an
// out-of-range double to an integer is undefined.
uint32_t FeedWord(float sample) {
  const double x = static_cast<double>(sample) * 8388608.0;
  if (x >= 8388607.0) return 0x7FFFFF;
  if (x <= -8388608.0) return 0x800000;
  return static_cast<uint32_t>(static_cast<int32_t>(std::nearbyint(x))) & 0xFFFFFF;
}

int16_t OutputSample(uint32_t word) {
  // The 24-bit word's top 16 bits, sign included.
  return static_cast<int16_t>(static_cast<uint16_t>((word & 0xFFFFFF) >> 8));
}

// Truncates toward zero: 0.5 becomes 16383. Full scale is symmetric, so -1.0 gives -32767 and not
// -32768.
int16_t DownmixSample(float value) {
  const float clamped = value > 1.0f ? 1.0f : value < -1.0f ? -1.0f : value;
  return static_cast<int16_t>(clamped * 32767.0f);
}

// Folds the first ten bins to stereo: 0 and 1 go whole to left and right, 2 and 3 go to both, 4, 6
// and 8 to the left, 5, 7 and 9 to the right. The frame argument is the slot in the output block:
// slot 3, sample 5 lands at indexes 202 and 203.
void Downmix(MCPXAPUState* state, const ApuMixbins* mixbins, uint32_t frame) {
  const float c = 0.70710677f;
  for (uint32_t n = 0; n < kApuFrameSamples; ++n) {
    const float* m[10];
    for (uint32_t b = 0; b < 10; ++b) m[b] = &mixbins->bins[b][n];
    // Float addition depends on its order, so regrouping these terms can change the last bit of a
    // sample.
    const float left = ((((c * *m[2] + *m[0]) + 0.5f * *m[3]) + c * *m[4]) + *m[6]) + c * *m[8];
    const float right = ((((c * *m[2] + *m[1]) + 0.5f * *m[3]) + c * *m[5]) + *m[7]) + c * *m[9];
    state->output_block[2 * (32 * frame + n)] = DownmixSample(left);
    state->output_block[2 * (32 * frame + n) + 1] = DownmixSample(right);
  }
}

// A core can run only with a library handle, no pending DMA failure and no failed frame;
// apu_RunDspCore sets frame_failed.
bool CoreUsable(const ApuDspCore* core) {
  return core != nullptr && core->handle != nullptr && core->dma.failed == 0 &&
         core->frame_failed == 0;
}

// The core stopped with WAIT or STOP: no further slice can end its frame.
bool CoreParked(ApuDspCore* core) {
  DspState image{};
  dsp_GetState(core->handle, &image);
  return image.run_state != 0;
}

}  // namespace

// The disabling variable wins when both are set. The answer is fixed at the first call.
bool apu_DspEnabled() {
  static const bool on =
      apu_EnvSet("KESTRION_ENABLE_APU_DSP") && !apu_EnvSet("KESTRION_DISABLE_APU_DSP");
  return on;
}

bool apu_EpDspEnabled() {
  static const bool on =
      apu_EnvSet("KESTRION_ENABLE_APU_EP_DSP") && !apu_EnvSet("KESTRION_DISABLE_APU_EP_DSP");
  return on;
}

// Both cores are created even when DSP execution is switched off. Mode 4 means GP with EP and mode
// 2 means GP alone; the fallback picks 0 or 1. The EP switch counts only once the GP is usable.
void apu_InitDsp(MCPXAPUState* state) {
  state->gp_core = apu_CreateDspCore(state, true);
  state->ep_core = apu_CreateDspCore(state, false);
  if (state->gp_core != nullptr && apu_DspEnabled()) {
    state->gp_active = 1;
    const bool withEp = state->ep_core != nullptr && apu_EpDspEnabled();
    state->ep_active = withEp ? 1 : 0;
    state->output_mode = withEp ? 4 : 2;
    std::fprintf(stderr, "[APU] DSP GP initialized%s (DSP56300 JIT v0.1.3)\n",
                 withEp ? " with experimental EP" : "");
    std::fflush(stderr);
    return;
  }
  apu_UseDspFallback(state, apu_DspEnabled() ? "DSP56300 initialization failed"
                                             : "full DSP execution not enabled");
}

ApuDspCore* apu_CreateDspCore(MCPXAPUState* state, bool isGp) {
  ApuDspCore* core = new (std::nothrow) ApuDspCore();
  if (core == nullptr) return nullptr;
  // Fills the lent memory with a recognisable pattern before the library sees it: a word never
  // written reads as 0xCACACA through the 24-bit masks.
  std::memset(core->x_words, 0xCA, sizeof core->x_words);
  std::memset(core->y_words, 0xCA, sizeof core->y_words);
  std::memset(core->p_words, 0xCA, sizeof core->p_words);
  core->is_gp = isGp ? 1 : 0;
  apu_DspDmaInit(core, state);

  // The second X range shares storage with the first: X:1400 to X:17FF are the words of X:0C00 to
  // X:0FFF.
  const DspMapEntry x[] = {Words(0x000000, 0x001000, core->x_words, 0),
                           Words(0x001400, 0x001800, core->x_words, 0xC00), Peripherals(core)};
  // Y from 0x800 upward is the program memory, so Y:0800 + n and P:n are one word and a data write
  // there changes code.
  const DspMapEntry y[] = {Words(0x000000, 0x000800, core->y_words, 0),
                           Words(0x000800, 0x001800, core->p_words, 0)};
  const DspMapEntry p[] = {Words(0x000000, 0x001000, core->p_words, 0)};
  DspConfig config{};
  config.x_entries = x;
  config.x_count = 3;
  config.y_entries = y;
  config.y_count = 2;
  config.p_entries = p;
  config.p_count = 1;
  config.address_mask = 0xFFFF;
  core->handle = dsp_Create(&config);
  if (core->handle == nullptr) {
    delete core;
    return nullptr;
  }
  apu_ResetDspCore(core->handle);
  return core;
}

// Replaces the whole register state after the library's own reset. Fields not set below are zero,
// the program counter among them. The lent X, Y and P arrays are not refilled here.
void apu_ResetDspCore(DspHandle* handle) {
  dsp_Reset(handle);
  DspState start{};
  // On the DSP56300 a modifier of 0xFFFF selects linear addressing; zero would select another
  // mode.
  for (uint32_t r = 32; r < 40; ++r) start.regs[r] = 0xFFFF;  // M0-M7
  start.regs[58] = 2;                                         // OMR
  start.irq_vector = 0xFFFF;
  start.irq_return_pc = 0xFFFF;
  for (uint32_t source : {0u, 1u, 2u, 4u}) start.irq_priority[source] = 3;
  dsp_SetState(handle, &start);
  // Translated code from before the reset must not run again.
  dsp_FlushCode(handle);
}

// The handle goes first because its memory map points into the core's arrays. Slots are nulled, so
// a second call finds nothing to free.
void apu_DestroyDspCores(MCPXAPUState* state) {
  for (ApuDspCore** slot : {&state->gp_core, &state->ep_core}) {
    ApuDspCore* core = *slot;
    *slot = nullptr;
    if (core == nullptr) continue;
    dsp_Destroy(core->handle);
    std::free(core->dma.buffer);
    delete core;
  }
}

// A core runs only while bits 0 and 1 are both set. Going from 1 to 3 loads the program, 3 to 3
// does nothing, and 3 to 2 resets the core.
void apu_DspResetControl(ApuDspCore* core, uint32_t oldWord, uint32_t newWord) {
  if (core == nullptr || core->handle == nullptr) return;
  const CoreLock lock(core);
  if ((newWord & 3) != 3) {
    apu_ResetDspCore(core->handle);
    return;
  }
  if ((oldWord & 3) == 3) return;
  // Leaving reset: the program comes from the first 8 KiB of the core's scratch memory.
  ApuDmaContext& dma = core->dma;
  const char* name = core->is_gp ? "GP" : "EP";
  // Cleared first so that the test after the transfer sees only this transfer's failure, not one
  // left from an earlier run.
  dma.failed = 0;
  uint8_t image[kBootWords * 4];
  const bool read = dma.scratch_transfer(dma.state, image, 0, sizeof image, 0);
  if (!read || dma.failed != 0) {
    std::fprintf(stderr, "[APU-DSP] %s bootstrap scratch read failed\n", name);
    std::fflush(stderr);
    return;
  }
  std::memcpy(core->p_words, image, sizeof image);
  // The image holds one 32-bit word per instruction word, of which the low 24 bits count:
  // 0x12345678 becomes 0x345678.
  for (uint32_t i = 0; i < kBootWords; ++i) core->p_words[i] &= 0xFFFFFF;
  dsp_FlushCode(core->handle);
  std::fprintf(stderr, "[APU-DSP] %s bootstrap P=%06X/%06X/%06X/%06X\n", name, core->p_words[0],
               core->p_words[1], core->p_words[2], core->p_words[3]);
  std::fflush(stderr);
}

// Chooses the stage again from the switches and the cores' present condition. A bad EP costs only
// the EP; a bad GP sends everything to the fallback, even if the EP is sound.
void apu_CheckDspStage(MCPXAPUState* state) {
  if (apu_DspEnabled() && CoreUsable(state->gp_core)) {
    if (apu_EpDspEnabled() && CoreUsable(state->ep_core)) {
      state->output_mode = 4;
      state->gp_active = 1;
      state->ep_active = 1;
    } else {
      state->output_mode = 2;
      state->gp_active = 1;
      state->ep_active = 0;
    }
    return;
  }
  apu_UseDspFallback(state, "GP DSP execution unavailable");
}

void apu_UseDspFallback(MCPXAPUState* state, const char* reason) {
  static std::atomic<bool> reported{false};
  // The exchange lets a single caller print, so only the first reason in the process is reported.
  // The state below is set on every call.
  if (!reported.exchange(true)) {
    std::fprintf(stderr, "[APU] DSP disabled: %s; using %s fallback\n", reason,
                 SpeakerDownmix() ? "authored speaker-mixbin" : "diagnostic VP-monitor");
    std::fflush(stderr);
  }
  state->gp_active = 0;
  state->ep_active = 0;
  state->output_mode = SpeakerDownmix() ? 0 : 1;
}

// Feeds the bins to the GP, runs it, copies its stereo result to the output block and, every
// eighth frame, runs the EP. With the GP inactive it goes straight to the downmix.
void apu_RunDspFrame(MCPXAPUState* state, const ApuMixbins* mixbins) {
  const uint32_t frames = state->frame_count.load(std::memory_order_relaxed);
  // The output block is filled in eight slots of 32 stereo pairs: frame 13 uses slot 5, starting
  // at pair 160.
  const uint32_t k = frames % 8;
  ApuDspCore* gp = state->gp_core;
  if (state->gp_active != 0 && gp != nullptr) {
    for (uint32_t b = 0; b < kApuMixbins; ++b) {
      for (uint32_t n = 0; n < kApuFrameSamples; ++n) {
        // The feed is written even while the GP is held in reset.
        dsp_WriteMemory(gp->handle, DSP_SPACE_X, kMixbinFeed + 32 * b + n,
                        FeedWord(mixbins->bins[b][n]));
      }
    }
    const bool gpRunning =
        (state->gp_window[kApuDspResetControl].load(std::memory_order_relaxed) & 3) == 3;
    const bool epRunning =
        state->ep_active != 0 &&
        (state->ep_window[kApuDspResetControl].load(std::memory_order_relaxed) & 3) == 3;
    if (gpRunning) {
      if (!apu_RunDspCore(gp)) {
        apu_UseDspFallback(state, "GP did not complete a frame");
        return;
      }
      // GP output is copied out here only when no running EP is to take over. In mode 4 with the
      // EP held in reset, the GP result is still heard.
      if (state->output_mode == 2 || (state->output_mode == 4 && !epRunning)) {
        for (uint32_t n = 0; n < kApuFrameSamples; ++n) {
          const uint32_t at = 32 * k + n;
          state->output_block[2 * at] =
              OutputSample(dsp_ReadMemory(gp->handle, DSP_SPACE_X, kMixbinFeed + n));
          state->output_block[2 * at + 1] =
              OutputSample(dsp_ReadMemory(gp->handle, DSP_SPACE_X, kMixbinFeed + 0x20 + n));
        }
      }
    }
    // One EP run serves eight GP frames. Its result isn't copied here.
    if (epRunning && k == 0 && state->ep_core != nullptr) {
      if (!apu_RunDspCore(state->ep_core)) {
        std::fprintf(stderr, "[APU] EP DSP unavailable; retaining GP effects output\n");
        std::fflush(stderr);
        state->output_mode = 2;
        state->ep_active = 0;
      }
    }
    return;
  }
  if (SpeakerDownmix()) Downmix(state, mixbins, k);
}

// Runs one frame and returns true if the program halted itself. The cycle counter restarts at
// zero, so the limit applies to each frame separately.
bool apu_RunDspCore(ApuDspCore* core) {
  ApuDspTrace* trace = core->is_gp ? nullptr : apu_DspTraceBegin(core);
  core->status_bits |= 2;
  dsp_SetHalt(core->handle, 0);
  dsp_SetCycles(core->handle, 0);
  bool completed = dsp_GetHalt(core->handle) != 0;
  const bool stepped = !core->is_gp && (SteppedEp() || trace != nullptr);
  while (!completed) {
    const uint32_t before = dsp_GetCycles(core->handle);
    if (stepped) {
      DspState image{};
      // The program counter is taken before the step, because afterwards it no longer names the
      // instruction that ran.
      dsp_GetState(core->handle, &image);
      const uint32_t taken = dsp_Step(core->handle);
      if (trace != nullptr) apu_DspTraceStep(core, trace, image.pc, taken);
    } else {
      dsp_Run(core->handle, kSliceCycles);
    }
    const uint32_t cycles = dsp_GetCycles(core->handle);
    const bool halted = dsp_GetHalt(core->handle) != 0;
    // A slice that spent nothing may have left the core in WAIT or STOP: that frame cannot end.
    const bool parked = !halted && !stepped && cycles == before && CoreParked(core);
    // Tested before the halt is accepted: a frame that halts in the very slice that reaches the
    // limit still counts as failed.
    if (cycles >= CycleLimit() || core->dma.failed != 0 || parked) {
      apu_DspFailureReport(core, cycles, trace != nullptr);
      core->frame_failed = 1;
      // Leaves the core halted, while completed stays false and tells the caller of the failure.
      dsp_SetHalt(core->handle, 1);
      break;
    }
    completed = halted;
  }
  apu_DspTraceEnd(trace);
  return completed;
}

uint32_t apu_DspRead(ApuDspCore* core, char space, uint32_t address) {
  if (core == nullptr || core->handle == nullptr) return 0;
  const CoreLock lock(core);
  return dsp_ReadMemory(core->handle, SpaceNumber(space), address) & 0xFFFFFF;
}

void apu_DspWrite(ApuDspCore* core, char space, uint32_t address, uint32_t value) {
  if (core == nullptr || core->handle == nullptr) return;
  const CoreLock lock(core);
  dsp_WriteMemory(core->handle, SpaceNumber(space), address, value & 0xFFFFFF);
}

// Takes no lock, unlike apu_DspRead, and expects a library space number in place of a letter. The
// caller must keep it from overlapping a run.
uint32_t apu_DspWordRead(ApuDspCore* core, uint32_t space, uint32_t address) {
  if (core == nullptr || core->handle == nullptr) return 0;
  return dsp_ReadMemory(core->handle, space, address) & 0xFFFFFF;
}

void apu_DspWordWrite(ApuDspCore* core, uint32_t space, uint32_t address, uint32_t value) {
  if (core == nullptr || core->handle == nullptr) return;
  dsp_WriteMemory(core->handle, space, address, value & 0xFFFFFF);
}

uint32_t apu_DspPeripheralRead(void* context, uint32_t address) {
  ApuDspCore* core = static_cast<ApuDspCore*>(context);
  switch (address) {
    case 0xFFFFB3:
      return 0;
    case kHaltRegister:
      return kUnmappedPeripheral;
    case kStatusRegister:
      // Bit 0x80 isn't kept in status_bits; it is made from the DMA's chain_end at each read.
      return core->status_bits | (core->dma.chain_end != 0 ? 0x80 : 0);
    case kDmaNext:
      return core->dma.next;
    case kDmaStart:
      return core->dma.start;
    case kDmaControl:
      return apu_DspDmaControlRead(&core->dma);
    case kDmaConfig:
      return core->dma.config;
    default:
      return kUnmappedPeripheral;
  }
}

void apu_DspPeripheralWrite(void* context, uint32_t address, uint32_t value) {
  ApuDspCore* core = static_cast<ApuDspCore*>(context);
  switch (address) {
    case kHaltRegister:
      if ((value & 1) != 0) dsp_SetHalt(core->handle, 1);
      return;
    case kStatusRegister:
      // Writing a one clears that bit: 0x03 with 0x02 written leaves 0x01. Bit 0x80 clears
      // chain_end, the flag behind it.
      core->status_bits &= ~value;
      if ((value & 0x80) != 0) core->dma.chain_end = 0;
      return;
    case kDmaNext:
      core->dma.next = value;
      return;
    case kDmaStart:
      core->dma.start = value;
      return;
    case kDmaControl:
      apu_DspDmaControlWrite(&core->dma, value);
      return;
    case kDmaConfig:
      core->dma.config = value;
      // Bits 3 and 4 also act as commands that clear the DMA's chain-end and failure flags; the
      // whole value is stored as well.
      if ((value & 0x08) != 0) core->dma.chain_end = 0;
      if ((value & 0x10) != 0) core->dma.failed = 0;
      return;
    default:
      return;
  }
}

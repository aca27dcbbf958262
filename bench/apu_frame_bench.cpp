// Figures of the audio processor's frames: the cost of one frame with the DSP cores off (voice
// stage, speaker downmix, output step without a back end), the GP's mixbin feed and run of a
// short halting program per frame, the DMA engine's copy rate, and the real thread's frame rate
// and pacing error against the host output over ten seconds.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench/bench_clock.h"
#include "runtime/apu/apu_internal.h"
#include "tests/fixtures/guest_memory.h"

namespace {

MCPXAPUState* NewState(uint8_t* guestRam) {
  MCPXAPUState* state = new MCPXAPUState();
  InitializeCriticalSection(&state->lock);
  InitializeConditionVariable(&state->wake);
  state->guest_ram = guestRam;
  return state;
}

void FreeState(MCPXAPUState* state) {
  apu_DestroyDspCores(state);
  DeleteCriticalSection(&state->lock);
  delete state;
}

// Two NOPs and movep #1,X:$FFFFC4 (the halt write), over the whole of P.
void LoadHaltingFrames(ApuDspCore* core) {
  const uint32_t pattern[4] = {0, 0, 0x08F484, 1};
  for (uint32_t i = 0; i < 4096; ++i) dsp_WriteMemory(core->handle, DSP_SPACE_P, i, pattern[i % 4]);
}

void Rewind(ApuDspCore* core) {
  DspState state{};
  dsp_GetState(core->handle, &state);
  state.pc = 0;
  dsp_SetState(core->handle, &state);
}

void BenchFrames(const kvtest::GuestMemory& memory) {
  MCPXAPUState* state = NewState(memory.Base());
  EnterCriticalSection(&state->lock);
  constexpr int kFrames = 200000;
  for (int i = 0; i < 1000; ++i) apu_RenderFrame(state);
  double start = kvbench::Now();
  for (int i = 0; i < kFrames; ++i) apu_RenderFrame(state);
  const double downmix = kvbench::Now() - start;
  std::printf("frame with the DSP off: %.3f us (%d frames)\n", downmix * 1e6 / kFrames, kFrames);

  // The GP stage alone: the feed, the run to the halt write and the output words.
  state->gp_core = apu_CreateDspCore(state, true);
  LoadHaltingFrames(state->gp_core);
  state->gp_window[kApuDspResetControl].store(3);
  state->gp_active = 1;
  state->output_mode = 2;
  ApuMixbins mixbins{};
  constexpr int kGpFrames = 50000;
  double feedSeconds = 0;
  double runSeconds = 0;
  for (int i = 0; i < kGpFrames + 1000; ++i) {
    if (i % 1000 == 0) Rewind(state->gp_core);
    const double t0 = kvbench::Now();
    apu_RunDspFrame(state, &mixbins);
    const double t1 = kvbench::Now();
    if (i >= 1000) runSeconds += t1 - t0;
  }
  // The feed alone: 1024 library writes.
  start = kvbench::Now();
  for (int i = 0; i < kGpFrames; ++i) {
    for (uint32_t w = 0; w < 1024; ++w) {
      dsp_WriteMemory(state->gp_core->handle, DSP_SPACE_X, 0x1400 + w, w);
    }
  }
  feedSeconds = kvbench::Now() - start;
  std::printf("GP stage of a halting frame (feed, run, output): %.2f us, of it the feed %.2f us "
              "(%d frames)\n",
              runSeconds * 1e6 / kGpFrames, feedSeconds * 1e6 / kGpFrames, kGpFrames);
  LeaveCriticalSection(&state->lock);

  // DMA: 2048 24-bit words from X to linear scratch (8 KiB over two pages) per chain.
  ApuDspCore* gp = state->gp_core;
  state->regs[0x2040].store(0x100000);
  state->regs[0x20D4].store(1);
  memory.WriteU32(0x100000, 0x400000);
  memory.WriteU32(0x100008, 0x401000);
  const uint32_t descriptor[7] = {0x4000, 0x2 | (15u << 5) | (2u << 10), 2048, 0, 0, 0, 0};
  for (uint32_t i = 0; i < 7; ++i) dsp_WriteMemory(gp->handle, DSP_SPACE_X, 0x900 + i, descriptor[i]);
  constexpr int kChains = 20000;
  start = kvbench::Now();
  for (int i = 0; i < kChains; ++i) {
    gp->dma.next = 0x900;
    apu_DspDmaControlWrite(&gp->dma, 1);
  }
  const double dmaSeconds = kvbench::Now() - start;
  std::printf("DMA DSP words to guest memory: %.1f MB/s (%d chains of 8 KiB, failed=%u)\n",
              kChains * 8192.0 / dmaSeconds / 1e6, kChains, gp->dma.failed);
  FreeState(state);
}

void BenchThread(const kvtest::GuestMemory& memory) {
  MCPXAPUState* state = apu_Init(memory.Base());
  if (state == nullptr) return;
  const bool xaudio2 = audio_XAudio2Active();
  apu_RegWrite(state, kApuSectl, 0x18, 4);
  Sleep(500);  // the queue fills
  const uint32_t first = state->frame_count.load();
  const double start = kvbench::Now();
  Sleep(10000);
  const uint32_t frames = state->frame_count.load() - first;
  const double seconds = kvbench::Now() - start;
  apu_Shutdown(state);
  const double rate = frames / seconds;
  std::printf("APU thread (%s): %.1f frames/s over %.1f s, pacing error %+.2f%%\n",
              xaudio2 ? "XAudio2" : "waveOut", rate, seconds, (rate - 1500.0) / 15.0);
}

}  // namespace

int main() {
  kvtest::GuestMemory memory;
  if (!memory.Ready()) return 1;
  BenchFrames(memory);
  BenchThread(memory);
  return 0;
}

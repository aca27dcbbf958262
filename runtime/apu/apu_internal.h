// Private state of the audio processor: the MCPXAPUState record with its voice-processor and
// worker fields, the DSP core record, the AC97 register file and the folder's own functions.
// Only runtime/apu (and its tests) include this header.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "dsp/dsp.h"
#include "runtime/apu/apu.h"

// Constants of the processor.
inline constexpr uint32_t kApuVoices = 256;
inline constexpr uint32_t kApuFrameSamples = 32;
inline constexpr uint32_t kApuSampleRate = 48000;
inline constexpr uint32_t kApuMixbins = 32;
inline constexpr uint32_t kApuBlockFrames = 256;  // one host block = 8 APU frames

// Window offsets of the register cells with a meaning here.
inline constexpr uint32_t kApuRegisterCells = 0x20000;
inline constexpr uint32_t kApuIsts = 0x1000;
inline constexpr uint32_t kApuIen = 0x1004;
inline constexpr uint32_t kApuFectl = 0x1100;
inline constexpr uint32_t kApuGuestWordAddress = 0x1324;
inline constexpr uint32_t kApuGuestWordStore = 0x1334;
inline constexpr uint32_t kApuSectl = 0x2000;
inline constexpr uint32_t kApuXgscnt = 0x200C;
// The window's regions above the cells.
inline constexpr uint32_t kApuVoiceWindow = 0x20000;
inline constexpr uint32_t kApuGpWindow = 0x30000;
inline constexpr uint32_t kApuEpWindow = 0x50000;
inline constexpr uint32_t kApuDspWindowBytes = 0x10000;
// The reset-control word of each DSP window.
inline constexpr uint32_t kApuDspResetControl = 0xFFFC;
// The guest interrupt line of the processor.
inline constexpr uint32_t kApuInterruptLine = 5;

// ---- Voice processor records ----

// Per voice: the two stream segment lists (indices into the SslSegment table).
struct VoiceSslState {
  int32_t base_a;
  int32_t base_b;
  uint8_t count_a;
  uint8_t count_b;
  uint8_t spare[2];
  int32_t current_list;  // 0 = A, 1 = B
  int32_t current_segment;
};

// The voice processor's own stereo mix of one frame.
struct VpMonitorMix {
  float frames[kApuFrameSamples][2];
};

// 256 bits, bit v set while voice v is being changed by a method.
struct VoiceLockMask {
  std::atomic<uint64_t> words[kApuVoices / 64];
};

// One HRTF table entry: 31 taps a side and the interaural delay in samples.
struct HrtfEntry {
  float left[31];
  float right[31];
  float itd;
};

// A voice's resampler, created at its first resampled frame.
struct VoiceResampler;

// One state-variable filter channel of a voice.
struct VoiceFilterState {
  float cutoff;
  float resonance;
  float input_gain;
  float high;
  float band;
  float low;
  float low_minus_high;
  float low_plus_high;
  float* output;  // always points at `low`
};

struct VoiceBinauralChannel {
  float delay_line[73];
  float current_taps[31];
  float target_taps[31];
};

struct VoiceBinauralState {
  int32_t ring_index;
  VoiceBinauralChannel channels[2];
  float current_itd;
  float target_itd;
};

// Host state of one voice handle.
struct ApuVoice {
  uint16_t handle;
  float fetch_buffer[32][2];
  VoiceResampler* resampler;
  VoiceFilterState filters[2];
  VoiceBinauralState binaural;
};

// One active voice of a frame's work list.
struct VoiceWorkItem {
  uint32_t voice;
  uint32_t list;  // 0..2
};

// One voice-mixing worker.
struct VoiceWorker {
  HANDLE thread;
  float bins[kApuMixbins][kApuFrameSamples];
  float monitor[kApuFrameSamples][2];
  VoiceWorkItem items[kApuVoices];
  int32_t item_count;
};

// ---- DSP cores ----

// One GP or EP core with the memory it lends to the DSP library; words are 24 bits,
// right-aligned.
struct ApuDspCore {
  uint32_t x_words[4096];
  uint32_t y_words[2048];
  uint32_t p_words[4096];
  uint32_t status_bits;
  uint8_t is_gp;
  uint8_t frame_failed;
  DspHandle* handle;
};

// ---- The processor's state ----

// Fields shared between threads without the APU lock are relaxed atomics; everything else is
// guarded by `lock` (the APU thread holds it except while it waits on `wake`).
struct MCPXAPUState {
  std::atomic<uint8_t> quit;                  // the APU thread leaves its loop
  std::atomic<uint8_t> irq_update_requested;  // set by the voice processor after ISTS changes
  HANDLE thread;
  CRITICAL_SECTION lock;
  CONDITION_VARIABLE wake;             // register writes, pause requests, shutdown
  CONDITION_VARIABLE idle;             // the thread acknowledged a pause
  std::atomic<uint8_t> pause_request;  // 1: stop rendering and acknowledge (initially 1)
  std::atomic<uint8_t> pause_ack;      // 1 while parked
  uint8_t* guest_ram;                  // host address of guest address 0

  // Voice processor.
  VoiceSslState voice_ssl[kApuVoices];
  uint32_t current_ssl_index;
  uint8_t hrtf_headroom;
  uint8_t hrtf_submix_bins[4];
  uint8_t submix_headroom[kApuMixbins];
  VpMonitorMix vp_monitor;
  VoiceLockMask voice_lock;
  uint32_t current_hrtf_entry;
  HrtfEntry hrtf_table[128];
  uint32_t current_input_sge;
  uint32_t current_output_sge;
  uint8_t hrtf_enabled;
  ApuVoice voices[kApuVoices];
  // Voice workers.
  CRITICAL_SECTION vp_lock;  // initialised only when workers exist
  int32_t worker_count;      // 0 = serial mixing
  VoiceWorker* workers;
  uint8_t worker_quit;
  CONDITION_VARIABLE work_ready;
  uint64_t busy_mask;
  CONDITION_VARIABLE work_done;
  float shared_bins[kApuMixbins][kApuFrameSamples];
  VoiceWorkItem work_list[kApuVoices];
  int32_t work_count;

  uint8_t gp_active;
  ApuDspCore* gp_core;                                  // null when its creation failed
  std::atomic<uint32_t> gp_window[kApuDspWindowBytes];  // backing words, by byte offset
  uint8_t ep_active;
  ApuDspCore* ep_core;
  std::atomic<uint32_t> ep_window[kApuDspWindowBytes];
  std::atomic<uint32_t> regs[kApuRegisterCells];  // one cell per byte offset
  std::atomic<uint32_t> frame_count;  // frames rendered; the EP reset clears it from the window
  int32_t idle_us;
  int32_t subframes;
  int64_t last_perf_ms;
  int64_t pace_deadline_us;
  std::atomic<uint32_t> progress_stage;
  std::atomic<uint32_t> progress_voice;
  std::atomic<uint32_t> progress_list;
  std::atomic<uint32_t> progress_iteration;
  std::atomic<uint32_t> heartbeat;
  uint32_t output_mode;  // 0 speaker downmix, 1 VP monitor, 2 GP, 4 GP and EP
  int16_t output_block[2 * kApuBlockFrames];
};

// ---- The AC97 codec ----

// 385 bytes: the mixer registers (16-bit, even offsets), the bus-master registers (window
// offsets 0x100-0x17F) and the codec access semaphore.
struct Ac97Registers {
  uint8_t mixer[0x100];
  uint8_t bus_master[0x80];
  uint8_t semaphore;
};
static_assert(sizeof(Ac97Registers) == 385);

// ---- Life cycle and the APU thread ----

// Called with the APU lock held: asks the thread to park and returns once it has.
void apu_PauseThread(MCPXAPUState* state);
// The APU thread: parks on request, keeps the interrupt current, waits for work; 0 on quit.
unsigned long __stdcall apu_ThreadMain(void* state);

// Starts a thread (the platform's CreateThread unless replaced); its handle, null on failure.
using ApuThreadStarter = HANDLE (*)(LPTHREAD_START_ROUTINE procedure, void* argument);
// Replaces the thread starter (null restores the platform's); returns the previous one.
ApuThreadStarter apu_SetThreadStarter(ApuThreadStarter starter);

// ---- Register window parts ----

// The GP (isGp) and EP memory windows at a window-relative byte offset.
uint64_t apu_DspWindowRead(MCPXAPUState* state, bool isGp, uint32_t offset, uint32_t size);
void apu_DspWindowWrite(MCPXAPUState* state, bool isGp, uint32_t offset, uint64_t value,
                        uint32_t size);
// One aligned word of the GP window.
uint32_t apu_GpWindowReadWord(MCPXAPUState* state, uint32_t offset);

// ---- Trap bridge ----

// The APU window's operations for the decoder, over the trap target.
uint64_t apu_MmioRead(void* state, uint32_t offset, uint32_t size);
void apu_MmioWrite(void* state, uint32_t offset, uint64_t value, uint32_t size);
// The shared decoder with this folder's failure report: the first 20 failures of the process
// (APU and AC97 together) print the window name, the instruction pointer, the offset and six
// code bytes.
bool apu_EmulateMmioAccess(_CONTEXT* context, uint32_t offset, void* target,
                           uint64_t (*read)(void*, uint32_t, uint32_t),
                           void (*write)(void*, uint32_t, uint64_t, uint32_t), const char* name);

// ---- Voice processor ----

// The write side of the voice-processor window (window offset - 0x20000).
void apu_VoiceWindowWrite(MCPXAPUState* state, uint32_t offset, uint32_t value);
// The read side: 0x80 at 0x10, 0 elsewhere.
uint32_t apu_VoiceMethodRead(MCPXAPUState* state, uint32_t offset);
// Creates the voice workers (none: voices mix serially); before the APU thread exists.
void apu_InitVoiceWorkers(MCPXAPUState* state);
// Stops them, after the APU thread ended.
void apu_StopVoiceWorkers(MCPXAPUState* state);

// ---- DSP cores ----

// Creates both cores and chooses the output mode.
void apu_InitDsp(MCPXAPUState* state);
// Destroys both cores; both pointers become null.
void apu_DestroyDspCores(MCPXAPUState* state);
// A write of the reset-control word of a core's window (old and new 24-bit word).
void apu_DspResetControl(ApuDspCore* core, uint32_t oldWord, uint32_t newWord);
// One DSP word of space 'X', 'Y' or (any other letter) P, cut to 24 bits; 0 and no effect
// without a core or handle.
uint32_t apu_DspRead(ApuDspCore* core, char space, uint32_t address);
void apu_DspWrite(ApuDspCore* core, char space, uint32_t address, uint32_t value);

// ---- Host output (audio_) ----

// Chooses and opens the host back end.
void audio_Init(MCPXAPUState* state);
// True while XAudio2 is the active back end.
bool audio_XAudio2Active();
// Closes XAudio2 and the capture.
void audio_ShutdownXAudio2();
// Closes waveOut when it is open.
void audio_CloseWaveOut(MCPXAPUState* state);

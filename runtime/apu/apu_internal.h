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

// A voice's resampler, created at its first resampled frame: a linear interpolator over up to
// 128 frames of look-ahead from its source.
// Once the voice's source has ended, `source_end` is the buffer index one past its last real
// frame (the rest is padding); -1 while the source runs.
struct VoiceResampler {
  int32_t (*source)(void* user, float** frames);  // 32 frames a call
  void* user;
  int32_t channels;
  double position;  // read position in buffered frames
  int32_t buffered;
  int32_t source_end = -1;
  float buffer[128][2];
};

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

// The target taps and ITD are written by the method thread and read by the rendering thread:
// both sides hold `target_lock` (exclusive to write, shared to read), so a frame never reads a
// half-written target.
struct VoiceBinauralState {
  int32_t ring_index;
  VoiceBinauralChannel channels[2];
  float current_itd;
  float target_itd;
  SRWLOCK target_lock;
};

// Host state of one voice handle. What every frame of a voice reads first (handle, end flag,
// resampler pointer) comes first, within 16 bytes.
struct ApuVoice {
  uint16_t handle;
  // Set when the fetch played the last frame of a one-shot buffer: the fetch gives nothing more
  // until the next voice-on, and the renderer ends the voice once that frame has been mixed.
  uint8_t source_ended;
  uint8_t period_valid;  // the resampling period below is the one of `period_key`/`period_ef`
  VoiceResampler* resampler;
  uint32_t period_key;  // pitch-scale (bits 0-7) and pitch (bits 16-31) it was computed from
  uint32_t period_ef;   // the pitch envelope's value it was computed from, as bits
  float period;
  float fetch_buffer[32][2];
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
  int64_t render_us;  // its share of the last frame
};

// The voices' cost of a frame from which the workers may pay for their hand-off, and how often
// the way not taken is timed again.
inline constexpr int64_t kApuWorkersFromUs = 50;
inline constexpr uint32_t kApuMixProbeFrames = 64;

// ---- DSP cores ----

struct ApuDspCore;

// A transfer between a host buffer and one of a core's guest areas: the scratch memory at a byte
// offset, or a FIFO by index. Direction 1 is host buffer to guest memory (DSP output).
using ApuScratchTransfer = bool (*)(MCPXAPUState* state, uint8_t* buffer, uint32_t offset,
                                    size_t bytes, uint32_t direction);
using ApuFifoTransfer = bool (*)(MCPXAPUState* state, uint8_t* buffer, uint32_t index,
                                 size_t bytes, uint32_t direction);
// One DSP word of a core by space number (0 X, 1 Y, 2 P).
using ApuWordRead = uint32_t (*)(ApuDspCore* core, uint32_t space, uint32_t address);
using ApuWordWrite = void (*)(ApuDspCore* core, uint32_t space, uint32_t address, uint32_t value);

// The descriptor-driven DMA engine of one core, driven by X:0xFFFFD4-0xFFFFD7.
struct ApuDmaContext {
  ApuDspCore* core;
  MCPXAPUState* state;
  ApuScratchTransfer scratch_transfer;
  ApuFifoTransfer fifo_transfer;
  ApuDspCore* word_target;
  ApuWordRead word_read;
  ApuWordWrite word_write;
  uint32_t config;   // X:0xFFFFD7
  uint32_t control;  // X:0xFFFFD6: bit 3 frozen, bit 4 running, bit 5 stopped
  uint32_t start;    // X:0xFFFFD5
  uint32_t next;     // X:0xFFFFD4: bits 0-13 the next node, bit 14 end of chain
  uint8_t failed;    // sticky until re-armed by config bit 4 or a bootstrap
  uint8_t chain_end;
  uint32_t control_polls;
  uint8_t* buffer;
  size_t buffer_size;
  // The last descriptor loaded: node, next, control, count, dsp address, scratch offset,
  // scratch base, scratch size (word 6 + 1).
  uint32_t last_descriptor[8];
};

// One GP or EP core with the memory it lends to the DSP library; words are 24 bits,
// right-aligned.
struct ApuDspCore {
  uint32_t x_words[4096];
  uint32_t y_words[2048];
  uint32_t p_words[4096];
  ApuDmaContext dma;
  uint32_t status_bits;
  uint8_t is_gp;
  uint8_t frame_failed;
  DspHandle* handle;
};

// One frame of mixbin audio, bin-major.
struct ApuMixbins {
  float bins[kApuMixbins][kApuFrameSamples];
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
  // Voice workers. The hand-off stays inside the process: a frame's work is published by a
  // generation count that the workers spin on for a while before they sleep on `work_ready`,
  // and the dispatcher spins on `workers_running` before it sleeps on `work_done`.
  SRWLOCK vp_lock;      // only for the two condition variables' sleeps
  int32_t worker_count;  // 0 = serial mixing
  VoiceWorker* workers;
  std::atomic<uint8_t> worker_quit;
  CONDITION_VARIABLE work_ready;
  uint64_t busy_mask;  // the workers given items this frame
  CONDITION_VARIABLE work_done;
  std::atomic<uint32_t> work_generation;
  std::atomic<int32_t> workers_running;  // workers not done with this generation
  VoiceWorkItem work_list[kApuVoices];
  int32_t work_count;
  uint64_t work_skipped;  // active voices left out of a frame's work list (repeats, overflow)
  // A frame goes to the workers only where they pay: when rendering its voices on the APU
  // thread took at least `workers_from_us` (a cheaper frame costs less than the hand-off) and
  // the workers' last frame took less time than that (on a host whose cores are busy they do
  // not). Every kApuMixProbeFrames frames the other way is timed again. A threshold of 0 or
  // less gives every frame to the workers.
  int64_t workers_from_us;
  int64_t voice_cost_us;   // the last frame rendered on the APU thread, 0 before any
  int64_t worker_cost_us;  // the last frame on the workers, hand-off included; 0 before any
  uint32_t frames_since_probe;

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
// The APU thread: parks on request, keeps the interrupt current, paces and renders frames while
// the gate is open, else waits 5 ms or for a register write; 0 on quit.
unsigned long __stdcall apu_ThreadMain(void* state);
// Once per pass of the thread, lock held: on each group of eight frames, waits for queue space
// and then for the next 5333 us deadline (no catch-up after a stall).
void apu_PaceFrames(MCPXAPUState* state);
// Renders one frame (voice mixing, DSP stage, output step), lock held.
void apu_RenderFrame(MCPXAPUState* state);

// Starts a thread (the platform's CreateThread unless replaced); its handle, null on failure.
using ApuThreadStarter = HANDLE (*)(LPTHREAD_START_ROUTINE procedure, void* argument);
// Replaces the thread starter (null restores the platform's); returns the previous one. It
// starts the APU thread and the voice workers.
ApuThreadStarter apu_SetThreadStarter(ApuThreadStarter starter);
HANDLE apu_StartThread(LPTHREAD_START_ROUTINE procedure, void* argument);

// What the thread paces against: the time base in microseconds, a wait of the APU thread on
// `wake` (lock held, released while waiting) and the host queue depth (-1 without XAudio2).
struct ApuPacingClock {
  int64_t (*now_us)();
  void (*wait_ms)(MCPXAPUState* state, uint32_t milliseconds);
  int32_t (*queued_buffers)();
};
// Replaces the pacing clock (null restores the platform's: the performance counter, the
// condition variable and audio_QueuedBuffers); returns the previous one.
ApuPacingClock apu_SetPacingClock(const ApuPacingClock* clock);
// The rendering threads (the APU thread, the voice workers) flush denormal floats to zero:
// fading filters and glides would otherwise end in denormals, each many times slower than a
// normal value, long after anything is audible.
void apu_FlushDenormals();
// A wait of the APU thread on `wake` through the pacing clock (lock held, released meanwhile).
void apu_WaitOnWake(MCPXAPUState* state, uint32_t milliseconds);
// The time base: microseconds of the performance counter, formed without overflow.
int64_t apu_NowMicroseconds();
// Microseconds spent in voice mixing, the DSP stage and the output step since the last
// performance report.
struct ApuStageTimes {
  int64_t vp_us;
  int64_t dsp_us;
  int64_t monitor_us;
};
ApuStageTimes apu_StageTimes();

// Set when the environment variable exists (read afresh; callers cache the answer).
bool apu_EnvSet(const char* name);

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
// Performs one voice method (the window offset less 0x20000) with its argument.
void apu_VoiceMethod(MCPXAPUState* state, uint32_t method, uint32_t argument);
// Sets or clears voice's bit of the lock mask under the APU lock and wakes the APU thread.
void apu_SetVoiceLock(MCPXAPUState* state, uint32_t voice, bool on);
// Whether voice's bit of the lock mask is set (false for a handle of 256 or more).
bool apu_VoiceLocked(MCPXAPUState* state, uint32_t voice);
// Ends a voice and notifies its slot.
void apu_VoiceOff(MCPXAPUState* state, uint32_t voice);
// Writes a notification into the voice's notifier slot and raises ISTS bits 5 and 6.
void apu_VoiceNotify(MCPXAPUState* state, uint32_t voice, uint32_t slot, uint8_t status);

// Guest memory as the voice processor sees it: addresses are cut to 26 bits, and an access
// outside the guest pointer range reads zeros or is dropped. Words are relaxed atomics where
// they are aligned (the main thread's methods and the renderer share records).
uint32_t apu_GuestRead32(MCPXAPUState* state, uint32_t address);
// The host bytes of a guest range that lies wholly inside guest memory (after the 26-bit cut),
// else null: one check for a run of reads.
const uint8_t* apu_GuestSpan(MCPXAPUState* state, uint32_t address, uint32_t bytes);
void apu_GuestWrite32(MCPXAPUState* state, uint32_t address, uint32_t value);
uint8_t apu_GuestRead8(MCPXAPUState* state, uint32_t address);
void apu_GuestWrite8(MCPXAPUState* state, uint32_t address, uint8_t value);
// The host words of a voice's record when all 128 bytes lie in guest memory, word-aligned;
// else null (the field functions below then give what they give for each field).
uint32_t* apu_VoiceRecordWords(MCPXAPUState* state, uint32_t voice);
// Fields of a voice's record (byte offset 0x00..0x7C); a handle of 256 or more reads 0.
uint32_t apu_VoiceField(MCPXAPUState* state, uint32_t voice, uint32_t field);
void apu_SetVoiceField(MCPXAPUState* state, uint32_t voice, uint32_t field, uint32_t value);
// The state whose voices[] holds this voice record.
MCPXAPUState* apu_VoiceOwner(ApuVoice* voice);
// The physical address of a scatter-gather address through the SGE table.
uint32_t apu_SgeTranslate(MCPXAPUState* state, uint32_t address);

// Voice record field offsets.
inline constexpr uint32_t kVoiceVbin = 0x00;
inline constexpr uint32_t kVoiceFmt = 0x04;
inline constexpr uint32_t kVoiceEa0 = 0x08;
inline constexpr uint32_t kVoiceEa1 = 0x0C;
inline constexpr uint32_t kVoiceEf0 = 0x10;
inline constexpr uint32_t kVoiceEf1 = 0x14;
inline constexpr uint32_t kVoiceMisc = 0x18;
inline constexpr uint32_t kVoiceHrtf = 0x1C;
inline constexpr uint32_t kVoiceBa = 0x20;
inline constexpr uint32_t kVoiceLbo = 0x24;
inline constexpr uint32_t kVoiceCounters = 0x34;
inline constexpr uint32_t kVoiceState = 0x54;
inline constexpr uint32_t kVoiceCbo = 0x58;
inline constexpr uint32_t kVoiceEbo = 0x5C;
inline constexpr uint32_t kVoiceVolA = 0x60;
inline constexpr uint32_t kVoiceVolB = 0x64;
inline constexpr uint32_t kVoiceVolC = 0x68;
inline constexpr uint32_t kVoiceEaRelease = 0x6C;
inline constexpr uint32_t kVoiceFilter0 = 0x74;
inline constexpr uint32_t kVoiceFilter1 = 0x78;
inline constexpr uint32_t kVoiceLink = 0x7C;
// Registers of the voice processor.
inline constexpr uint32_t kApuCurrentVoice = 0x1110;
inline constexpr uint32_t kApuAntecedentVoice = 0x1118;
inline constexpr uint32_t kApuFen = 0x115C;
inline constexpr uint32_t kApuLastMethod = 0x1300;
inline constexpr uint32_t kApuLastArgument = 0x1304;
inline constexpr uint32_t kApuFeTrapControl = 0x1504;
inline constexpr uint32_t kApuVpv = 0x202C;
inline constexpr uint32_t kApuSgeTable = 0x2030;
inline constexpr uint32_t kApuVpssl = 0x2034;
inline constexpr uint32_t kApuListTop0 = 0x2054;  // list n: top 0x2054 + 12n, current +4, next +8
inline constexpr uint32_t kVoiceNone = 0xFFFF;

// Sample fetch: up to `count` frames of the voice at its own rate into `frames` (pairs);
// -1 when the voice is paused or its stream has nothing to give. Advances cbo. The end of a
// buffer or segment is handled once its last frame (ebo) has been played, whatever the request's
// size; a one-shot buffer then marks its source ended instead of switching the voice off.
int32_t apu_FetchVoiceSamples(MCPXAPUState* state, uint32_t voice, float* frames, int32_t count);
// Decodes one IMA ADPCM block into interleaved samples; frames decoded, 0 for a bad header or
// a block shorter than its headers. `out` holds 1 + 8 x groups frames of `channels` samples.
int32_t apu_DecodeAdpcmBlock(int16_t* out, const uint8_t* bytes, int32_t byteCount,
                             int32_t channels);
// The largest block a voice can name: 36 bytes x 32 per channel group, 2297 mono frames.
inline constexpr int32_t kAdpcmMaxBlockBytes = 36 * 32;
inline constexpr int32_t kAdpcmMaxFrames = 2297;
// Reads `count` frames at the period into `frames` (pairs); frames written. The read advances
// at most kResamplerMaxStep source frames an output frame, whatever the period: above that,
// linear interpolation only aliases, and the bound keeps a frame's work bounded at any pitch.
inline constexpr double kResamplerMaxStep = 16.0;
int32_t apu_ResamplerRead(VoiceResampler* resampler, double period, int32_t count, float* frames);
// The resampler's source: fills the voice's fetch buffer (zeros past its end); always 32.
int32_t apu_ResamplerFill(void* user, float** frames);

// Voice rendering: one frame of voice into the mixbins (and the monitor in output mode 1).
void apu_RenderVoice(MCPXAPUState* state, float bins[kApuMixbins][kApuFrameSamples],
                     float monitor[kApuFrameSamples][2], uint32_t voice, uint32_t list);
// Advances the amplitude (ef false) or pitch envelope by one frame; its value, nominally 0..1.
float apu_StepEnvelope(MCPXAPUState* state, uint32_t voice, bool ef);

// The eight destination bins of a voice (slots 0..5 from vbin, 6 and 7 from fmt; for voices
// 0..63 slots 0..3 are the HRTF submix bins).
void apu_VoiceDestinationBins(MCPXAPUState* state, uint32_t voice, uint32_t bins[8]);

// The binaural filter of voices 0..63: an HRTF entry becomes the voice's target (ITD clamped to
// -42..42, each ear's taps normalised to an absolute sum of 1 unless it is 0 or 1); the filter
// glides towards it and turns 32 frames of the voice's signal into the left and right ear.
inline constexpr int32_t kHrtfTaps = 31;
inline constexpr int32_t kHrtfDelayLine = 73;
void apu_HrtfSetTarget(VoiceBinauralState* binaural, const float left[kHrtfTaps],
                       const float right[kHrtfTaps], float itd);
void apu_HrtfFilter(VoiceBinauralState* binaural, float frames[kApuFrameSamples][2]);

// Trace lines of the voice processor (each silent until its switch exists).
void apu_TraceVoiceOn(MCPXAPUState* state, uint32_t voice, uint32_t argument, uint32_t antecedent,
                      uint32_t previousLink, uint32_t previousActive);
void apu_TracePitch(MCPXAPUState* state, uint32_t voice, uint32_t argument);
void apu_TraceHeadroom(uint32_t method, uint32_t argument);
void apu_TraceHrtfTarget(uint32_t voice, uint32_t previous, uint32_t target);
void apu_TraceHrtfTable(MCPXAPUState* state, uint32_t entry);
void apu_TraceHrtfVoice(MCPXAPUState* state, uint32_t voice, float input,
                        float frames[kApuFrameSamples][2]);
void apu_TraceSsl(MCPXAPUState* state, const char* event, uint32_t voice, int32_t ssl,
                  int32_t segment, uint32_t base, uint32_t count, uint32_t offset,
                  uint32_t length);
void apu_TraceEnvelope(MCPXAPUState* state, const char* event, uint32_t voice);
void apu_TraceStarvation(MCPXAPUState* state, uint32_t voice, int32_t padded);
void apu_TraceVoiceEnergy(uint32_t voice, double pre, double post, float gain);
void apu_TraceMpChain(MCPXAPUState* state, uint32_t start, uint32_t invalid);
// The mixer's statistics of one frame (voices visited and active, render microseconds) and, in
// serial mode, one voice's render time; the periodic reports come from apu_TraceMixFrame.
void apu_TraceMixFrame(MCPXAPUState* state, const ApuMixbins* mixbins, uint32_t visited,
                       uint32_t active, int64_t renderUs);
void apu_TraceVoiceTime(uint32_t voice, int64_t microseconds);
// Whether the serial mixer times each voice (the voices report is switched on).
bool apu_TraceVoicesEnabled();
// The cached KESTRION_TRACE_APU_HRTF switch.
bool apu_HrtfTraceEnabled();
// Whether the renderer measures the voices' energies (the voice energy report is switched on).
bool apu_VoiceEnergyTraceEnabled();

// The start-up decision of the HRTF flag and of the voice workers (one per processor, 1..8,
// none under KESTRION_DISABLE_APU_WORKERS); before the APU thread exists.
void apu_InitVoiceWorkers(MCPXAPUState* state);
// Creates `count` workers (1..8) and waits until each is ready; a worker that cannot be started
// stops the ones made so far and leaves the serial mixer (worker count 0), with a line.
void apu_StartVoiceWorkers(MCPXAPUState* state, int32_t count);
// Stops the workers, after the APU thread ended, and frees the voices' resamplers.
void apu_StopVoiceWorkers(MCPXAPUState* state);
// Mixes the frame's active voices into the mixbins (APU thread, lock held).
void apu_MixVoices(MCPXAPUState* state, ApuMixbins* mixbins);
// The worker hand-off of a frame: waits for locked voices (gives up on a pause request), then
// renders the work list on the APU thread or, where they pay (see `workers_from_us`), hands it
// out, waits for the workers and adds their sums into the mixbins.
void apu_DispatchVoiceWorkers(MCPXAPUState* state, ApuMixbins* mixbins);
// Shares the work list among the workers (VP lock held): in turn, except that a chain from the
// first voice adding into bin 31 up to the multipass voice that clears it stays on one worker.
void apu_AssignVoiceWork(MCPXAPUState* state);
// The thread procedure of a worker (its state as the argument); 0 when it quits.
unsigned long __stdcall apu_VoiceWorkerMain(void* state);

// ---- DSP cores ----

// Creates both cores (whatever the switches say) and chooses the output mode.
void apu_InitDsp(MCPXAPUState* state);
// A zero-filled core with 0xCA-filled memory, its DMA context and library handle, reset; null
// when it cannot be created.
ApuDspCore* apu_CreateDspCore(MCPXAPUState* state, bool isGp);
// Library reset, then the processor's own start state (P:0, SR 0, OMR 2), code flushed.
void apu_ResetDspCore(DspHandle* handle);
// Destroys both cores; both pointers become null.
void apu_DestroyDspCores(MCPXAPUState* state);
// A write of the reset-control word of a core's window (old and new 24-bit word): any value
// without both low bits resets the core, the step to 3 boots it from scratch memory.
void apu_DspResetControl(ApuDspCore* core, uint32_t oldWord, uint32_t newWord);
// At the start of every frame: which stages run, or the fallback.
void apu_CheckDspStage(MCPXAPUState* state);
// The DSP stage of a frame: feed, GP and EP runs and their output, or the speaker downmix.
void apu_RunDspFrame(MCPXAPUState* state, const ApuMixbins* mixbins);
// One frame of one core; true when the program ended it by its halt write.
bool apu_RunDspCore(ApuDspCore* core);
// Takes both stages out of this frame (the first call of the process reports why).
void apu_UseDspFallback(MCPXAPUState* state, const char* reason);
// The cached DSP switches.
bool apu_DspEnabled();
bool apu_EpDspEnabled();
// One DSP word of space 'X', 'Y' or (any other letter) P, cut to 24 bits; 0 and no effect
// without a core or handle. Takes the APU lock, so a main-thread access never overlaps the
// APU thread's run of the core (it waits for the frame in progress).
uint32_t apu_DspRead(ApuDspCore* core, char space, uint32_t address);
void apu_DspWrite(ApuDspCore* core, char space, uint32_t address, uint32_t value);
// The DMA context's word operations by space number.
uint32_t apu_DspWordRead(ApuDspCore* core, uint32_t space, uint32_t address);
void apu_DspWordWrite(ApuDspCore* core, uint32_t space, uint32_t address, uint32_t value);
// The peripheral registers X:0xFFFF80-0xFFFFFF (context: the core).
uint32_t apu_DspPeripheralRead(void* core, uint32_t address);
void apu_DspPeripheralWrite(void* core, uint32_t address, uint32_t value);

// ---- DSP DMA engine ----

// Sets up a core's DMA context: its state, the GP or EP transfers and the word operations.
void apu_DspDmaInit(ApuDspCore* core, MCPXAPUState* state);
// The control register: a write carries out its action and runs the chain; a read polls.
void apu_DspDmaControlWrite(ApuDmaContext* dma, uint32_t value);
uint32_t apu_DspDmaControlRead(ApuDmaContext* dma);
// Runs the descriptor chain while the engine runs unfrozen.
void apu_DspDmaRun(ApuDmaContext* dma);
// Reports a failure once (until re-armed) and stops the engine.
void apu_DspDmaFail(ApuDmaContext* dma, const char* name);
// Copies between a host buffer and the linear area of a scatter-gather page table in guest
// memory; false (with its line) when a page or a physical range leaves the table or guest RAM.
bool apu_ScatterGatherCopy(MCPXAPUState* state, uint32_t tableBase, uint32_t lastPage,
                           uint8_t* buffer, uint32_t offset, size_t bytes, uint32_t direction);
// The same through a circular region [start, end) of the linear area from a cursor.
bool apu_DspCircularTransfer(MCPXAPUState* state, uint32_t tableBase, uint32_t lastPage,
                             uint8_t* buffer, uint32_t start, uint32_t end, uint32_t* cursor,
                             size_t bytes, uint32_t direction);
// A circular area of the core's scratch memory; false without a message when size is 0.
bool apu_DspCircularScratch(ApuDmaContext* dma, uint8_t* buffer, uint32_t base,
                            uint32_t* cursor, uint32_t size, size_t bytes, uint32_t direction);
// A FIFO of the GP or EP through its page table, with the EP's capture into output_block.
bool apu_DspFifoTransfer(MCPXAPUState* state, uint8_t* buffer, uint32_t index, size_t bytes,
                         uint32_t direction, bool isGp);

// ---- DSP diagnostics ----

// Size of the "DSPSS001" state file.
inline constexpr size_t kApuDspSnapshotBytes = 41576;
// Writes the EP's state file from a 576-byte state image; false (no file) for a null or empty
// path, a null core or image, or the GP.
bool apu_DspWriteSnapshot(ApuDspCore* core, const uint8_t* image, const char* path);
// The report of a failed frame: state file (EP), register and memory lines, P dump.
void apu_DspFailureReport(ApuDspCore* core, uint32_t cycles, bool traced);
// The one-frame EP trace: whether it covers this run, its start and its per-instruction check.
struct ApuDspTrace;
ApuDspTrace* apu_DspTraceBegin(ApuDspCore* core);
void apu_DspTraceStep(ApuDspCore* core, ApuDspTrace* trace, uint32_t writerPc,
                      uint32_t instructionCycles);
void apu_DspTraceEnd(ApuDspTrace* trace);

// ---- Host output (audio_) ----

// What the host has to play on: whether it has a default render endpoint, and its number of
// waveOut devices (the platform's: the device enumerator and winmm).
struct AudioDeviceProbe {
  bool (*render_endpoint)();
  uint32_t (*wave_devices)();
};
// Replaces the probe (null restores the platform's); returns the previous one.
AudioDeviceProbe audio_SetDeviceProbe(const AudioDeviceProbe* probe);
// Chooses and opens the host back end: XAudio2 when there is a render endpoint, else waveOut
// when there is a device, else none (one "[XA2]" line; the APU then paces by its clock).
void audio_Init(MCPXAPUState* state);
// Opens XAudio2; true on success.
bool audio_InitXAudio2();
// The output step of every frame: on the last frame of each group of eight the block goes to
// the back end and is cleared.
void audio_OutputBlock(MCPXAPUState* state);
// Submits one block; true when it was queued.
bool audio_SubmitXAudio2(const int16_t* block, uint32_t frames);
// Buffers queued on the source voice, -1 when XAudio2 is not active.
int32_t audio_QueuedBuffers();
// True while XAudio2 is the active back end.
bool audio_XAudio2Active();
// True while that back end plays muted (KESTRION_TEST_MUTE_HOST_AUDIO).
bool audio_Muted();
// Statistics after every submission attempt (only while the preview log runs).
void audio_RecordQueueHealth(uint32_t queued);
// Stops (true) or restarts the XAudio2 source voice; queued blocks stay queued meanwhile.
void audio_HoldXAudio2Playback(bool hold);
// Closes XAudio2 and the capture.
void audio_ShutdownXAudio2();
// Closes waveOut when it is open.
void audio_CloseWaveOut(MCPXAPUState* state);

// Looks up an entry of the XAudio2 library by name (the platform's: xaudio2_9.dll from the
// system folder); null when the library or the entry is missing.
using AudioXAudio2Lookup = void* (*)(const char* name);
// Replaces the lookup (null restores the platform's); returns the previous one.
AudioXAudio2Lookup audio_SetXAudio2Lookup(AudioXAudio2Lookup lookup);

// The output's counters and positions.
struct AudioOutputCounters {
  uint32_t submitted;
  uint32_t dropped;
  uint32_t underruns;
  uint32_t submit_failures;
  uint64_t capture_bytes;
  uint32_t wave_open;
  uint32_t wave_index;
  uint32_t wave_written;
  uint32_t wave_dropped;  // blocks dropped because the device still held the next header
};
AudioOutputCounters audio_Counters();
// The open waveOut device (an HWAVEOUT), null while closed.
void* audio_WaveOutDevice();

// The host audio output: every eighth frame the 1024-byte block goes to XAudio2 2.9 (a ring of
// eight buffers, polled without callbacks, with an optional raw capture and the queue health in
// the preview log) or, when XAudio2 cannot be opened, to waveOut through the wave mapper. Both
// libraries are loaded from the system folder only: a mod's files may lie beside the program.
#include <windows.h>
#include <mmdeviceapi.h>
#include <mmsystem.h>
#include <objbase.h>
#include <xaudio2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/apu/apu_internal.h"
#include "runtime/core/core.h"

namespace {

// Also the queue limit. XAudio2 reads submitted memory in place, so a slot may be refilled only
// after its buffer has left the queue.
constexpr uint32_t kRingBuffers = 8;
// One frame is a left and a right 16-bit sample, 4 bytes.
constexpr uint32_t kBlockBytes = kApuBlockFrames * 4;
constexpr uint32_t kWaveHeaders = 4;
// Number of 1 ms sleeps spent on a busy header before its block is dropped.
constexpr uint32_t kWaveWaits = 51;
// At 48 kHz, 188 blocks of 256 frames are about one second, so the capture file is flushed roughly
// once a second.
constexpr uint32_t kCaptureFlushBlocks = 188;

// The process's one output ring.
struct AudioOutputRing {
  HMODULE xaudio2_module;
  IXAudio2* engine;
  IXAudio2MasteringVoice* mastering_voice;
  IXAudio2SourceVoice* source_voice;
  // Gate for the XAudio2 functions; set at the end of a successful setup and cleared by shutdown.
  uint32_t xa2_active;
  uint32_t muted;  // the source voice plays at volume 0
  uint8_t buffers[kRingBuffers][kBlockBytes];
  // Slot for the next block. It moves on only after an accepted submission.
  uint32_t ring_index;
  uint32_t submitted;
  uint32_t dropped;
  uint32_t underruns;
  uint32_t submit_failures;
  // Queue health.
  uint64_t last_submit_tick;
  uint64_t max_submit_gap_ms;
  // Lowest and highest depth of the current report window; meaningful only while observations is
  // nonzero.
  uint32_t queue_minimum;
  uint32_t queue_maximum;
  uint32_t observations;
  uint64_t last_report_tick;
  bool health_reported;
  // Queue trace.
  bool queue_trace;
  uint64_t last_trace_tick;
  // Capture.
  HANDLE capture;
  uint64_t capture_bytes;
  // waveOut.
  HWAVEOUT wave_device;
  WAVEHDR wave_headers[kWaveHeaders];
  uint8_t wave_buffers[kWaveHeaders][kBlockBytes];
  uint32_t wave_index;
  uint32_t wave_open;
  uint32_t wave_written;
  uint32_t wave_dropped;
};

// Static storage starts zeroed, so before audio_Init both backends read as inactive and the
// handles as null.
AudioOutputRing ring;

// PCM trace statistics of the APU thread.
struct PcmTrace {
  uint32_t blocks;
  uint64_t samples;
  uint64_t absolute_sum;
  uint64_t nonzero;
  int32_t peak_left;
  int32_t peak_right;
  int64_t since_us;
};
PcmTrace pcmTrace;

HMODULE LoadSystemModule(const wchar_t* name) {
  return LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
}

// Keeps the module once loaded and tries again on the next lookup if loading failed. A null result
// leaves the Windows error code for CreateEngine to report.
void* PlatformXAudio2Lookup(const char* name) {
  if (ring.xaudio2_module == nullptr) ring.xaudio2_module = LoadSystemModule(L"xaudio2_9.dll");
  if (ring.xaudio2_module == nullptr) return nullptr;
  return reinterpret_cast<void*>(GetProcAddress(ring.xaudio2_module, name));
}

// Replaceable through audio_SetXAudio2Lookup; CreateEngine goes through this pointer for its entry
// points.
AudioXAudio2Lookup xaudio2Lookup = &PlatformXAudio2Lookup;

// The waveOut entries of winmm, looked up once.
struct WaveOutCalls {
  decltype(&waveOutGetNumDevs) count;
  decltype(&waveOutOpen) open;
  decltype(&waveOutPrepareHeader) prepare;
  decltype(&waveOutUnprepareHeader) unprepare;
  decltype(&waveOutWrite) write;
  decltype(&waveOutReset) reset;
  decltype(&waveOutClose) close;
};

template <typename Call>
void Find(HMODULE module, const char* name, Call* call) {
  *call = module != nullptr
              ? reinterpret_cast<Call>(reinterpret_cast<void*>(GetProcAddress(module, name)))
              : nullptr;
}

// The static is filled on the first call, and C++ makes concurrent first calls wait for it.
// Entries that could not be found stay null, so callers test before use.
const WaveOutCalls& WaveOut() {
  static const WaveOutCalls calls = [] {
    WaveOutCalls found{};
    HMODULE winmm = LoadSystemModule(L"winmm.dll");
    Find(winmm, "waveOutGetNumDevs", &found.count);
    Find(winmm, "waveOutOpen", &found.open);
    Find(winmm, "waveOutPrepareHeader", &found.prepare);
    Find(winmm, "waveOutUnprepareHeader", &found.unprepare);
    Find(winmm, "waveOutWrite", &found.write);
    Find(winmm, "waveOutReset", &found.reset);
    Find(winmm, "waveOutClose", &found.close);
    return found;
  }();
  return calls;
}

// The device count is left out because PlatformWaveDevices tests it by itself; opening and playing
// need the other six.
bool WaveOutComplete(const WaveOutCalls& calls) {
  return calls.open && calls.prepare && calls.unprepare && calls.write && calls.reset &&
         calls.close;
}

// Shared by both backends, so the XAudio2 voice and the waveOut device receive identical data. The
// block alignment of 4 is 2 channels of 2 bytes.
WAVEFORMATEX BlockFormat() {
  WAVEFORMATEX format{};
  format.wFormatTag = WAVE_FORMAT_PCM;
  format.nChannels = 2;
  format.nSamplesPerSec = kApuSampleRate;
  format.wBitsPerSample = 16;
  format.nBlockAlign = 4;
  format.nAvgBytesPerSec = kApuSampleRate * 4;
  return format;
}

// COM for this thread, multithreaded; ole32 is loaded on first use like the other libraries.
HRESULT InitializeCom() {
  using ComInit = HRESULT(__stdcall*)(void*, DWORD);
  static const ComInit call = [] {
    HMODULE ole32 = LoadSystemModule(L"ole32.dll");
    return ole32 != nullptr ? reinterpret_cast<ComInit>(reinterpret_cast<void*>(
                                  GetProcAddress(ole32, "CoInitializeEx")))
                            : nullptr;
  }();
  if (call == nullptr) return static_cast<HRESULT>(0x80070000u | (GetLastError() & 0xFFFF));
  return call(nullptr, COINIT_MULTITHREADED);
}

// Wraps the thread's last Windows error as a failure HRESULT: error 126 becomes 0x8007007E. The
// high bit is set even for error 0, so the result always counts as failed. Call it before anything
// else can change the last error.
HRESULT LastErrorResult() {
  return static_cast<HRESULT>(0x80070000u | (GetLastError() & 0xFFFF));
}

// Whether the host has a default render endpoint. XAudio2 is asked only when it has: Wine's
// mastering voice follows a null device pointer when there is none.
bool PlatformRenderEndpoint() {
  const HRESULT com = InitializeCom();
  // 0x80010106 means the thread already joined COM with another threading model. COM is usable
  // then, so only other failures give up.
  if (FAILED(com) && com != static_cast<HRESULT>(0x80010106)) return false;
  using CreateInstance = HRESULT(__stdcall*)(REFCLSID, IUnknown*, DWORD, REFIID, void**);
  static const CreateInstance create = [] {
    HMODULE ole32 = LoadSystemModule(L"ole32.dll");
    return ole32 != nullptr ? reinterpret_cast<CreateInstance>(reinterpret_cast<void*>(
                                  GetProcAddress(ole32, "CoCreateInstance")))
                            : nullptr;
  }();
  if (create == nullptr) return false;
  static constexpr GUID kEnumeratorClass = {
      0xBCDE0395, 0xE52F, 0x467C, {0x8E, 0x3D, 0xC4, 0x57, 0x92, 0x91, 0x69, 0x2E}};
  static constexpr GUID kEnumeratorInterface = {
      0xA95664D2, 0x9614, 0x4F35, {0xA7, 0x46, 0xDE, 0x8D, 0xB6, 0x36, 0x17, 0xE6}};
  IMMDeviceEnumerator* enumerator = nullptr;
  if (FAILED(create(kEnumeratorClass, nullptr, CLSCTX_ALL, kEnumeratorInterface,
                    reinterpret_cast<void**>(&enumerator))) ||
      enumerator == nullptr) {
    return false;
  }
  IMMDevice* device = nullptr;
  const HRESULT found = enumerator->GetDefaultAudioEndpoint(eRender, eConsole, &device);
  // Released before the result is examined, so the success and failure paths both let go of the
  // enumerator.
  enumerator->Release();
  if (FAILED(found) || device == nullptr) return false;
  // Only the device's existence matters; XAudio2 picks the default endpoint itself later.
  device->Release();
  return true;
}

// Without winmm or its entry the count is 0, which audio_Init treats as no device.
uint32_t PlatformWaveDevices() {
  const WaveOutCalls& calls = WaveOut();
  return calls.count != nullptr ? calls.count() : 0;
}

const AudioDeviceProbe kPlatformProbe{&PlatformRenderEndpoint, &PlatformWaveDevices};
// The probe audio_Init consults. It is copied from kPlatformProbe, which therefore has to be
// defined above it.
AudioDeviceProbe deviceProbe = kPlatformProbe;

// Prefers the entry that takes version information and falls back to the plain one. The two have
// different signatures, so each is called through its own type. With neither present, the last
// lookup's Windows error is returned.
HRESULT CreateEngine(IXAudio2** engine) {
  using CreateWithVersion = HRESULT(__stdcall*)(IXAudio2**, UINT32, UINT32, DWORD);
  using CreatePlain = HRESULT(__stdcall*)(IXAudio2**, UINT32, UINT32);
  if (void* entry = xaudio2Lookup("XAudio2CreateWithVersionInfo")) {
    return reinterpret_cast<CreateWithVersion>(entry)(engine, 0, 1, 0x0A000010);
  }
  if (void* entry = xaudio2Lookup("XAudio2Create")) {
    return reinterpret_cast<CreatePlain>(entry)(engine, 0, 1);
  }
  return LastErrorResult();
}

// The source voice goes first because it feeds the mastering voice, which XAudio2 will not destroy
// while something still sends to it; the engine goes last. Null checks let a half-finished setup
// use this too, and clearing the pointers makes a second call harmless.
void ReleaseEngine() {
  if (ring.source_voice != nullptr) ring.source_voice->DestroyVoice();
  if (ring.mastering_voice != nullptr) ring.mastering_voice->DestroyVoice();
  if (ring.engine != nullptr) ring.engine->Release();
  ring.source_voice = nullptr;
  ring.mastering_voice = nullptr;
  ring.engine = nullptr;
}

// CREATE_ALWAYS discards an earlier file at the path, and other programs may read the capture
// while it grows. Playback continues without a capture if the file cannot be created.
void OpenCapture() {
  const char* path = std::getenv("KESTRION_DUMP_XAUDIO_PCM_PATH");
  if (path == nullptr || path[0] == '\0') return;
  ring.capture = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  if (ring.capture == INVALID_HANDLE_VALUE) {
    ring.capture = nullptr;
    std::fprintf(stderr, "[XA2] Failed to open PCM capture: %s\n", path);
  } else {
    std::fprintf(stderr, "[XA2] Raw stereo s16le PCM capture: %s\n", path);
  }
  std::fflush(stderr);
}

void TracePcm(const int16_t* block) {
  // The environment is read once, so changing the variable later has no effect.
  static const bool on = apu_EnvSet("KESTRION_TRACE_APU_PCM");
  if (!on) return;
  const int64_t now = apu_NowMicroseconds();
  // The first block starts the clock; without this the first window would count from time 0 and
  // report immediately.
  if (pcmTrace.blocks == 0 && pcmTrace.samples == 0) pcmTrace.since_us = now;
  for (uint32_t i = 0; i < kApuBlockFrames; ++i) {
    // Widened before abs, because the magnitude of -32768 does not fit in 16 bits.
    const int32_t left = std::abs(int32_t{block[2 * i]});
    const int32_t right = std::abs(int32_t{block[2 * i + 1]});
    pcmTrace.absolute_sum += static_cast<uint64_t>(left + right);
    pcmTrace.nonzero += (left != 0 ? 1 : 0) + (right != 0 ? 1 : 0);
    if (left > pcmTrace.peak_left) pcmTrace.peak_left = left;
    if (right > pcmTrace.peak_right) pcmTrace.peak_right = right;
  }
  pcmTrace.samples += 2 * kApuBlockFrames;
  pcmTrace.blocks += 1;
  // Returns until a second has passed; the totals keep accumulating across calls. They are printed
  // and cleared only after that.
  if (now - pcmTrace.since_us < 1000000) return;
  std::fprintf(stderr, "[APU-PCM] frames=%u samples=%llu nonzero=%llu peak=%d/%d mean_abs=%.2f\n",
               pcmTrace.blocks, static_cast<unsigned long long>(pcmTrace.samples),
               static_cast<unsigned long long>(pcmTrace.nonzero), pcmTrace.peak_left,
               pcmTrace.peak_right,
               pcmTrace.samples != 0
                   ? static_cast<double>(pcmTrace.absolute_sum) / pcmTrace.samples
                   : 0.0);
  std::fflush(stderr);
  pcmTrace = PcmTrace{};
  pcmTrace.since_us = now;
}

// Opens the default device and ties each header to its own fixed buffer. On failure wave_open
// stays 0, and audio_OutputBlock then discards its blocks.
void OpenWaveOut() {
  const WaveOutCalls& calls = WaveOut();
  const WAVEFORMATEX format = BlockFormat();
  const MMRESULT opened =
      WaveOutComplete(calls)
          ? calls.open(&ring.wave_device, WAVE_MAPPER, &format, 0, 0, CALLBACK_NULL)
          : MMSYSERR_NODRIVER;
  if (opened != MMSYSERR_NOERROR) {
    std::fprintf(stderr, "[APU] waveOutOpen failed (error %u)\n", opened);
    ring.wave_open = 0;
    return;
  }
  for (uint32_t i = 0; i < kWaveHeaders; ++i) {
    WAVEHDR& header = ring.wave_headers[i];
    header = WAVEHDR{};
    header.lpData = reinterpret_cast<LPSTR>(ring.wave_buffers[i]);
    header.dwBufferLength = kBlockBytes;
    // waveOut accepts only prepared headers. The preparation lasts until audio_CloseWaveOut undoes
    // it, so the headers and their buffers must stay where they are.
    calls.prepare(ring.wave_device, &header, sizeof header);
  }
  ring.wave_index = 0;
  ring.wave_open = 1;
  ring.wave_written = 0;
  ring.wave_dropped = 0;
  std::fprintf(stderr, "[APU] waveOut audio output initialized (48kHz stereo 16-bit, %d buffers)\n",
               static_cast<int>(kWaveHeaders));
}

// The next waveOut header, waiting (lock released) while the device still plays it. A header
// still queued after the waits belongs to the device: the block is dropped instead.
void WriteWaveOut(MCPXAPUState* state) {
  const WaveOutCalls& calls = WaveOut();
  WAVEHDR& header = ring.wave_headers[ring.wave_index];
  for (uint32_t wait = 0; wait < kWaveWaits; ++wait) {
    // A header is free when it has been played, or when it was never queued and carries neither
    // flag.
    if ((header.dwFlags & WHDR_DONE) != 0 || (header.dwFlags & WHDR_INQUEUE) == 0) break;
    // The caller must hold the lock exactly once: critical sections nest, and a second level would
    // keep other threads out during the sleep.
    LeaveCriticalSection(&state->lock);
    Sleep(1);
    EnterCriticalSection(&state->lock);
  }
  if ((header.dwFlags & WHDR_DONE) == 0 && (header.dwFlags & WHDR_INQUEUE) != 0) {
    // wave_index stays put, so the next block waits for this same header and the playing order is
    // kept.
    ring.wave_dropped += 1;
    return;
  }
  std::memcpy(ring.wave_buffers[ring.wave_index], state->output_block, kBlockBytes);
  // Removes the completion mark of the previous round, which the wait above would take as a sign
  // that the header is free.
  header.dwFlags &= ~static_cast<DWORD>(WHDR_DONE);
  calls.write(ring.wave_device, &header, sizeof header);
  ring.wave_written += 1;
  ring.wave_index = (ring.wave_index + 1) % kWaveHeaders;
}

}  // namespace

// Returns the earlier lookup so the caller can put it back; null selects the platform's. It
// matters for the next engine creation and does not touch an engine already running.
AudioXAudio2Lookup audio_SetXAudio2Lookup(AudioXAudio2Lookup lookup) {
  const AudioXAudio2Lookup previous = xaudio2Lookup;
  xaudio2Lookup = lookup != nullptr ? lookup : &PlatformXAudio2Lookup;
  return previous;
}

// The values are matched to the struct by position, so their order must follow the declaration of
// AudioOutputCounters.
AudioOutputCounters audio_Counters() {
  return {ring.submitted,  ring.dropped,    ring.underruns,    ring.submit_failures,
          ring.capture_bytes, ring.wave_open, ring.wave_index, ring.wave_written,
          ring.wave_dropped};
}

void* audio_WaveOutDevice() {
  return ring.wave_open != 0 ? static_cast<void*>(ring.wave_device) : nullptr;
}

// Must be called before audio_Init to influence the choice of backend. The returned copy can be
// passed back to restore the former probe, and null restores the platform's.
AudioDeviceProbe audio_SetDeviceProbe(const AudioDeviceProbe* probe) {
  const AudioDeviceProbe previous = deviceProbe;
  deviceProbe = probe != nullptr ? *probe : kPlatformProbe;
  return previous;
}

// Chooses one backend: XAudio2 when a render endpoint exists and setup succeeds, waveOut
// otherwise. With neither an endpoint nor a wave device both stay inactive, and audio_OutputBlock
// merely clears its blocks.
void audio_Init(MCPXAPUState*) {
  if (!deviceProbe.render_endpoint()) {
    if (deviceProbe.wave_devices() == 0) {
      // The APU still renders every frame: with no queue to pace against, its clock paces it.
      std::fprintf(stderr,
                   "[XA2] No audio output device: the APU runs silent, paced by its clock\n");
      std::fflush(stderr);
      return;
    }
    std::fprintf(stderr, "[APU] XAudio2 unavailable, falling back to waveOut\n");
    OpenWaveOut();
    std::fflush(stderr);
    return;
  }
  if (audio_InitXAudio2()) {
    std::fprintf(stderr, "[APU] Using XAudio2 audio backend\n");
    std::fflush(stderr);
    return;
  }
  std::fprintf(stderr, "[APU] XAudio2 unavailable, falling back to waveOut\n");
  OpenWaveOut();
  std::fflush(stderr);
}

// Builds engine, mastering voice and source voice in that order, since each needs the one before.
// A failure undoes the earlier steps and leaves xa2_active unset, so audio_Init can turn to
// waveOut.
bool audio_InitXAudio2() {
  const HRESULT com = InitializeCom();
  if (FAILED(com) && com != static_cast<HRESULT>(0x80010106)) {
    std::fprintf(stderr, "[XA2] CoInitializeEx failed: 0x%08lX\n", static_cast<unsigned long>(com));
    return false;
  }
  IXAudio2* engine = nullptr;
  const HRESULT created = CreateEngine(&engine);
  if (FAILED(created) || engine == nullptr) {
    std::fprintf(stderr, "[XA2] XAudio2Create failed: 0x%08lX\n",
                 static_cast<unsigned long>(created));
    return false;
  }
  // Stored before the voices are made, so that ReleaseEngine can free it on the failure paths
  // below.
  ring.engine = engine;
  HRESULT result = engine->CreateMasteringVoice(&ring.mastering_voice, 2, kApuSampleRate, 0,
                                                nullptr, nullptr, AudioCategory_Other);
  if (FAILED(result)) {
    std::fprintf(stderr, "[XA2] CreateMasteringVoice failed: 0x%08lX\n",
                 static_cast<unsigned long>(result));
    // Cleared so that ReleaseEngine does not destroy a voice that was never created.
    ring.mastering_voice = nullptr;
    ReleaseEngine();
    return false;
  }
  const WAVEFORMATEX format = BlockFormat();
  result = engine->CreateSourceVoice(&ring.source_voice, &format, 0, 2.0f, nullptr, nullptr,
                                     nullptr);
  if (FAILED(result)) {
    std::fprintf(stderr, "[XA2] CreateSourceVoice failed: 0x%08lX\n",
                 static_cast<unsigned long>(result));
    ring.source_voice = nullptr;
    ReleaseEngine();
    return false;
  }
  // The voice starts with an empty queue and plays nothing until the first block is submitted.
  ring.source_voice->Start(0);
  ring.muted = 0;
  if (apu_EnvSet("KESTRION_TEST_MUTE_HOST_AUDIO")) {
    // Volume 0 instead of a stopped voice: buffers are still consumed at the normal rate, so the
    // queue behaves as in audible playback.
    ring.source_voice->SetVolume(0.0f);
    ring.muted = 1;
    std::fprintf(stderr, "[XA2] Diagnostic host output muted\n");
  }
  // A new voice has nothing queued, so every slot is free and counting can start at 0.
  ring.ring_index = 0;
  ring.xa2_active = 1;
  ring.submitted = ring.dropped = ring.underruns = ring.submit_failures = 0;
  ring.last_submit_tick = ring.max_submit_gap_ms = ring.last_report_tick = 0;
  ring.queue_minimum = ring.queue_maximum = ring.observations = 0;
  // Makes the first observation report at once instead of after a full second.
  ring.health_reported = false;
  ring.capture_bytes = 0;
  ring.queue_trace =
      apu_EnvSet("KESTRION_TRACE_XAUDIO_QUEUE") || apu_EnvSet("KESTRION_TRACE_APU_PCM");
  ring.last_trace_tick = GetTickCount64();
  OpenCapture();
  std::fprintf(stderr, "[XA2] XAudio2 initialized (%d Hz stereo 16-bit, %d x %d-sample buffers)\n",
               static_cast<int>(kApuSampleRate), static_cast<int>(kRingBuffers),
               static_cast<int>(kApuBlockFrames));
  std::fflush(stderr);
  return true;
}

// Works only when frame_count is 7, 15, 23 and so on, the last frame of each group of eight. The
// waveOut path may release state->lock for a while, so the caller must hold it and expect other
// threads to have run.
void audio_OutputBlock(MCPXAPUState* state) {
  if ((state->frame_count.load(std::memory_order_relaxed) + 1) % 8 != 0) return;
  TracePcm(state->output_block);
  if (ring.xa2_active != 0) {
    audio_SubmitXAudio2(state->output_block, kApuBlockFrames);
  } else if (ring.wave_open != 0) {
    WriteWaveOut(state);
  }
  // Done even if the block was dropped or no backend is open. A next block that nobody fills then
  // plays as silence instead of repeating this one.
  std::memset(state->output_block, 0, sizeof state->output_block);
}

// -1 means there is no XAudio2 queue to measure, while 0 means an open queue has run empty. The
// flag spares XAudio2 the work of computing the played sample count.
int32_t audio_QueuedBuffers() {
  if (ring.xa2_active == 0 || ring.source_voice == nullptr) return -1;
  XAUDIO2_VOICE_STATE voice{};
  ring.source_voice->GetState(&voice, XAUDIO2_VOICE_NOSAMPLESPLAYED);
  return static_cast<int32_t>(voice.BuffersQueued);
}

bool audio_XAudio2Active() {
  return ring.xa2_active != 0;
}

bool audio_Muted() {
  // Shutdown leaves the muted flag as it was, so it counts only while XAudio2 is active.
  return ring.xa2_active != 0 && ring.muted != 0;
}

// Never blocks: a full queue drops the block. The depth is read before the submission, and this
// earlier value goes into the health record and the trace.
bool audio_SubmitXAudio2(const int16_t* block, uint32_t frames) {
  if (ring.xa2_active == 0 || ring.source_voice == nullptr) return false;
  XAUDIO2_VOICE_STATE voice{};
  ring.source_voice->GetState(&voice, XAUDIO2_VOICE_NOSAMPLESPLAYED);
  const uint32_t queued = voice.BuffersQueued;
  // With 8 buffers queued every slot is in use, and copying into the next would overwrite sound
  // still to be played. At 7 or fewer the slot at ring_index has finished.
  if (queued > kRingBuffers - 1) {
    ring.dropped += 1;
    audio_RecordQueueHealth(queued);
    return false;
  }
  // An empty queue before the first accepted block is the normal start, so it is not counted.
  if (queued == 0 && ring.submitted > 0) ring.underruns += 1;
  // Longer input is cut to one slot's capacity; the remaining frames are not kept for later.
  const uint32_t count = frames < kApuBlockFrames ? frames : kApuBlockFrames;
  uint8_t* buffer = ring.buffers[ring.ring_index];
  std::memcpy(buffer, block, size_t{count} * 4);
  XAUDIO2_BUFFER submission{};
  submission.AudioBytes = count * 4;
  submission.pAudioData = buffer;
  const HRESULT result = ring.source_voice->SubmitSourceBuffer(&submission, nullptr);
  if (FAILED(result)) {
    // ring_index is not advanced, so the next block reuses this slot.
    ring.submit_failures += 1;
    audio_RecordQueueHealth(queued);
    host_PreviewLog("audio-error", "SubmitSourceBuffer HRESULT=%08lX",
                    static_cast<unsigned long>(result));
    std::fprintf(stderr, "[XA2] SubmitSourceBuffer failed: 0x%08lX\n",
                 static_cast<unsigned long>(result));
    std::fflush(stderr);
    return false;
  }
  // Only accepted blocks are captured; dropped and refused ones leave no gap in the file. The byte
  // count uses what WriteFile reports as written.
  if (ring.capture != nullptr) {
    DWORD written = 0;
    WriteFile(ring.capture, buffer, count * 4, &written, nullptr);
    ring.capture_bytes += written;
  }
  ring.submitted += 1;
  ring.ring_index = (ring.ring_index + 1) % kRingBuffers;
  audio_RecordQueueHealth(queued);
  if (ring.capture != nullptr && ring.submitted % kCaptureFlushBlocks == 0) {
    FlushFileBuffers(ring.capture);
  }
  if (ring.queue_trace) {
    const uint64_t now = GetTickCount64();
    // Limits the trace to about one line per second, however often blocks arrive.
    if (now - ring.last_trace_tick > 999) {
      std::fprintf(stderr, "[XA2-QUEUE] submitted=%d dropped=%d underruns=%d queued=%u\n",
                   static_cast<int>(ring.submitted), static_cast<int>(ring.dropped),
                   static_cast<int>(ring.underruns), queued);
      std::fflush(stderr);
      ring.last_trace_tick = now;
    }
  }
  return true;
}

// Called after accepted, dropped and failed submissions alike, so the gap measures the time
// between attempts. Depths of 3, 1 and 5 in one window are reported as the range 1..5.
void audio_RecordQueueHealth(uint32_t queued) {
  if (!host_PreviewLogActive()) return;
  const uint64_t now = GetTickCount64();
  // A tick of 0 means there was no earlier attempt, so the first gap is 0 instead of the system's
  // uptime.
  const uint64_t gap = ring.last_submit_tick != 0 ? now - ring.last_submit_tick : 0;
  if (gap > ring.max_submit_gap_ms) ring.max_submit_gap_ms = gap;
  ring.last_submit_tick = now;
  if (ring.observations == 0 || queued < ring.queue_minimum) ring.queue_minimum = queued;
  if (ring.observations == 0 || queued > ring.queue_maximum) ring.queue_maximum = queued;
  ring.observations += 1;
  if (ring.health_reported && now - ring.last_report_tick < 1000) return;
  // Zeroed so that the report shows 0 glitches and voices when there is no engine to ask.
  XAUDIO2_PERFORMANCE_DATA performance{};
  if (ring.engine != nullptr) ring.engine->GetPerformanceData(&performance);
  host_PreviewLog("audio-health",
                  "submitted=%d dropped=%d underruns=%d submit_failures=%u queued=%u "
                  "queue_range=%u..%u observations=%u max_submit_gap_ms=%llu "
                  "engine_glitches=%u active_voices=%u",
                  static_cast<int>(ring.submitted), static_cast<int>(ring.dropped),
                  static_cast<int>(ring.underruns), ring.submit_failures, queued,
                  ring.queue_minimum, ring.queue_maximum, ring.observations,
                  static_cast<unsigned long long>(ring.max_submit_gap_ms),
                  performance.GlitchesSinceEngineStarted, performance.ActiveSourceVoiceCount);
  ring.health_reported = true;
  ring.last_report_tick = now;
  // Makes the next depth start a new range. last_submit_tick is kept, so a gap that spans two
  // windows is still measured.
  ring.observations = 0;
  ring.max_submit_gap_ms = 0;
}

// Stopping keeps the queued buffers and the play position, and starting resumes from there. While
// held the queue does not drain, so once 8 blocks wait, further submissions are dropped.
void audio_HoldXAudio2Playback(bool hold) {
  if (ring.xa2_active == 0 || ring.source_voice == nullptr) return;
  if (hold) {
    ring.source_voice->Stop(0);
  } else {
    ring.source_voice->Start(0);
  }
}

void audio_ShutdownXAudio2() {
  // Makes repeated calls harmless, and calls when XAudio2 was never opened.
  if (ring.xa2_active == 0) return;
  if (ring.source_voice != nullptr) {
    // Stop comes before the flush: on a running voice XAudio2 would keep the buffer it is
    // currently playing.
    ring.source_voice->Stop(0);
    ring.source_voice->FlushSourceBuffers();
  }
  // Destroying the voice waits until the engine no longer uses it, so the ring's slots are not
  // read after this point.
  ReleaseEngine();
  if (ring.capture != nullptr) {
    CloseHandle(ring.capture);
    ring.capture = nullptr;
    std::fprintf(stderr, "[XA2] PCM capture closed (%llu bytes)\n",
                 static_cast<unsigned long long>(ring.capture_bytes));
  }
  std::fprintf(stderr, "[XA2] Shut down (%d frames written, %d dropped)\n",
               static_cast<int>(ring.submitted), static_cast<int>(ring.dropped));
  std::fflush(stderr);
  ring.xa2_active = 0;
}

// The order matters: the reset returns every queued header, since waveOut refuses to unprepare a
// header still queued or to close a device with pending buffers.
void audio_CloseWaveOut(MCPXAPUState*) {
  if (ring.wave_open == 0) return;
  const WaveOutCalls& calls = WaveOut();
  calls.reset(ring.wave_device);
  for (WAVEHDR& header : ring.wave_headers) {
    calls.unprepare(ring.wave_device, &header, sizeof header);
  }
  calls.close(ring.wave_device);
  // Cleared along with wave_open, so audio_WaveOutDevice returns null and a second close does
  // nothing.
  ring.wave_device = nullptr;
  ring.wave_open = 0;
  std::fprintf(stderr, "[APU] waveOut audio output shut down (%d frames written)\n",
               static_cast<int>(ring.wave_written));
  std::fflush(stderr);
}

// The host output under Wine's ALSA null device: XAudio2 takes blocks with its counters and the
// underrun rule and refuses a ninth queued block; the capture holds each submitted block; the
// health line goes to the preview log only while it runs; the render endpoint chooses between
// XAudio2, waveOut and silence; waveOut after an injected XAudio2 failure uses its headers in
// turn and drops a block whose header the device still holds; without a back end the block is
// only cleared.
#include <windows.h>
#include <mmsystem.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "bench/testbench.h"
#include "runtime/apu/apu_internal.h"
#include "runtime/core/core.h"
#include "tests/apu/apu_fixture.h"

namespace kvtest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

int16_t block[2 * kApuBlockFrames];

// Waits (up to two seconds) until the queue has room, then submits.
bool SubmitWithRoom() {
  for (int i = 0; i < 2000 && audio_QueuedBuffers() >= 7; ++i) Sleep(1);
  return audio_SubmitXAudio2(block, kApuBlockFrames);
}

void* MissingXAudio2(const char*) {
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

TEST(AudioXAudio2, FiftyBlocksTheCountersAndTheQueueRules) {
  ASSERT_TRUE(audio_InitXAudio2());
  ASSERT_TRUE(audio_XAudio2Active());
  const AudioOutputCounters start = audio_Counters();
  EXPECT_EQ(start.submitted, 0u);
  // The first submission never counts an underrun, though the queue is empty.
  EXPECT_EQ(audio_QueuedBuffers(), 0);
  ASSERT_TRUE(audio_SubmitXAudio2(block, kApuBlockFrames));
  EXPECT_EQ(audio_Counters().underruns, 0u);
  for (int i = 1; i < 50; ++i) ASSERT_TRUE(SubmitWithRoom()) << i;
  AudioOutputCounters counters = audio_Counters();
  EXPECT_EQ(counters.submitted, 50u);
  EXPECT_EQ(counters.submit_failures, 0u);

  // With playback held the queue only grows: seven queued still take a block, eight refuse
  // the ninth, which is counted and leaves the ring's buffers as they were.
  for (int i = 0; i < 2000 && audio_QueuedBuffers() > 0; ++i) Sleep(1);
  ASSERT_EQ(audio_QueuedBuffers(), 0);
  audio_HoldXAudio2Playback(true);
  for (int32_t i = 0; i < 8; ++i) {
    ASSERT_EQ(audio_QueuedBuffers(), i);
    EXPECT_TRUE(audio_SubmitXAudio2(block, kApuBlockFrames)) << i;
  }
  ASSERT_EQ(audio_QueuedBuffers(), 8);
  EXPECT_FALSE(audio_SubmitXAudio2(block, kApuBlockFrames));
  EXPECT_EQ(audio_QueuedBuffers(), 8);
  counters = audio_Counters();
  EXPECT_EQ(counters.dropped, 1u);
  EXPECT_EQ(counters.submitted, 58u);
  audio_HoldXAudio2Playback(false);

  // Once the queue ran dry, the next submission is an underrun.
  for (int i = 0; i < 2000 && audio_QueuedBuffers() > 0; ++i) Sleep(1);
  ASSERT_EQ(audio_QueuedBuffers(), 0);
  const uint32_t underruns = audio_Counters().underruns;
  ASSERT_TRUE(audio_SubmitXAudio2(block, kApuBlockFrames));
  EXPECT_EQ(audio_Counters().underruns, underruns + 1);

  audio_ShutdownXAudio2();
  EXPECT_FALSE(audio_XAudio2Active());
  EXPECT_EQ(audio_QueuedBuffers(), -1);
  EXPECT_FALSE(audio_SubmitXAudio2(block, kApuBlockFrames));
}

KV_CHILD_CASE(AudioCaptureAndHealth) {
  char* folder = std::getenv("KV_TEST_PREVIEW_FOLDER");
  if (folder != nullptr && !host_PreviewLogStart(Wide(folder).c_str())) return 3;
  if (!audio_InitXAudio2()) return 2;
  for (int i = 0; i < 20; ++i) {
    for (uint32_t s = 0; s < 2 * kApuBlockFrames; ++s) block[s] = static_cast<int16_t>(i * 1000 + s);
    if (!SubmitWithRoom()) return 4;
    if (i == 9) Sleep(1100);  // a second report becomes due
  }
  audio_ShutdownXAudio2();
  if (folder != nullptr) host_PreviewLogStop();
  return 0;
}

// The preview log's lines in a subfolder, all files together.
std::string PreviewText(const TempFolder& folder, const std::wstring& subfolder) {
  std::string text;
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(folder.Join(subfolder + L"\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return text;
  do {
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
    text += folder.ReadFile(subfolder + L"\\" + found.cFileName).value_or("");
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return text;
}

TEST(AudioXAudio2, TheCaptureHoldsEachBlockAndHealthGoesToThePreviewLog) {
  TempFolder folder;
  const std::string capture = Utf8(folder.Join(L"capture.pcm"));
  const std::string logs = Utf8(folder.Join(L"logs"));
  const ChildResult run =
      RunChild("AudioCaptureAndHealth",
               {{"KESTRION_DUMP_XAUDIO_PCM_PATH", capture}, {"KV_TEST_PREVIEW_FOLDER", logs}});
  ASSERT_TRUE(run.started);
  ASSERT_EQ(run.exitCode, 0u) << run.standardError;
  const std::string err = PlainText(run.standardError);
  EXPECT_THAT(err, HasSubstr("[XA2] Raw stereo s16le PCM capture: " + capture + "\n"));
  EXPECT_THAT(err, HasSubstr("[XA2] PCM capture closed (20480 bytes)\n"));
  EXPECT_THAT(err, HasSubstr("[XA2] Shut down (20 frames written, 0 dropped)\n"));
  const std::string bytes = folder.ReadFile(L"capture.pcm").value_or("");
  ASSERT_EQ(bytes.size(), 20u * 1024u);
  for (int i = 0; i < 20; ++i) {
    int16_t first = 0;
    std::memcpy(&first, bytes.data() + 1024 * i, 2);
    EXPECT_EQ(first, static_cast<int16_t>(i * 1000)) << i;
  }
  const std::string text = PreviewText(folder, L"logs");
  // At most once a second: the first submission and one after the pause.
  EXPECT_EQ(Count(text, "audio-health"), 2u) << text;
  EXPECT_THAT(text, HasSubstr("submitted=1 dropped=0 underruns=0 submit_failures=0 queued=0 "
                              "queue_range=0..0 observations=1 max_submit_gap_ms=0"));

  // Without the preview log there is no health line, and no capture without its switch.
  const ChildResult quiet = RunChild("AudioCaptureAndHealth");
  ASSERT_EQ(quiet.exitCode, 0u) << quiet.standardError;
  EXPECT_THAT(quiet.standardError, Not(HasSubstr("capture")));
}

bool NoEndpoint() {
  return false;
}
bool AnEndpoint() {
  return true;
}
uint32_t NoWaveDevices() {
  return 0;
}
uint32_t OneWaveDevice() {
  return 1;
}

// The back end audio_Init chooses under the probe named by KV_TEST_AUDIO_PROBE ("platform" for
// the host's own), and what the output step does with a block under it.
KV_CHILD_CASE(AudioBackEndChoice) {
  const std::string probe = std::getenv("KV_TEST_AUDIO_PROBE");
  const AudioDeviceProbe probes[] = {{&AnEndpoint, &NoWaveDevices},
                                     {&NoEndpoint, &OneWaveDevice},
                                     {&NoEndpoint, &NoWaveDevices}};
  if (probe == "endpoint") audio_SetDeviceProbe(&probes[0]);
  if (probe == "wave") audio_SetDeviceProbe(&probes[1]);
  if (probe == "none") audio_SetDeviceProbe(&probes[2]);
  BareApuState bare;
  audio_Init(bare.state);
  EnterCriticalSection(&bare.state->lock);
  bare.state->frame_count.store(7);
  bare.state->output_block[3] = 5;
  audio_OutputBlock(bare.state);
  const bool cleared = bare.state->output_block[3] == 0;
  LeaveCriticalSection(&bare.state->lock);
  // Without a queue to pace against (queued -1) the APU thread paces by its clock.
  std::fprintf(stderr, "xaudio2=%d waveout=%u clock=%d cleared=%d\n",
               audio_XAudio2Active() ? 1 : 0, audio_Counters().wave_open,
               audio_QueuedBuffers() < 0 ? 1 : 0, cleared ? 1 : 0);
  audio_ShutdownXAudio2();
  audio_CloseWaveOut(bare.state);
  return 0;
}

TEST(AudioBackEnd, TheEndpointDecidesBetweenXAudio2WaveOutAndSilence) {
  const std::string silent = "[XA2] No audio output device: the APU runs silent, paced by its clock\n";
  const struct {
    const char* probe;
    std::vector<EnvChange> env;
    const char* state;
    bool silentLine;
  } cases[] = {
      {"endpoint", {}, "xaudio2=1 waveout=0 clock=0 cleared=1", false},
      {"wave", {}, "xaudio2=0 waveout=1 clock=1 cleared=1", false},
      {"none", {}, "xaudio2=0 waveout=0 clock=1 cleared=1", true},
      // The host's own probe with ALSA's null device gone: no endpoint and no waveOut device,
      // and XAudio2 is never asked (it would fault inside its mastering voice).
      {"platform", {{"ALSA_CONFIG_PATH", std::nullopt}}, "xaudio2=0 waveout=0 clock=1 cleared=1",
       true},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.probe);
    std::vector<EnvChange> env = item.env;
    env.push_back({"KV_TEST_AUDIO_PROBE", item.probe});
    // Only a host environment without the variable keeps ALSA's null device from the child.
    const ChildResult run =
        item.env.empty() ? RunChild("AudioBackEndChoice", env)
                         : RunProgramInHostEnvironment(L"", {L"--kv-child=AudioBackEndChoice"}, env);
    ASSERT_TRUE(run.started);
    ASSERT_EQ(run.exitCode, 0u) << run.standardError;
    const std::string err = PlainText(run.standardError);
    EXPECT_THAT(err, HasSubstr(std::string(item.state) + "\n"));
    EXPECT_EQ(Count(err, silent), item.silentLine ? 1u : 0u) << err;
    // Silence never touches XAudio2.
    if (item.silentLine) {
      EXPECT_EQ(err.find("[XA2] XAudio2"), std::string::npos) << err;
    }
  }
}

TEST(AudioWaveOut, HeadersInTurnAfterAnXAudio2FailureAndAHeldHeaderDropsItsBlock) {
  const AudioXAudio2Lookup previous = audio_SetXAudio2Lookup(&MissingXAudio2);
  BareApuState bare;
  audio_Init(bare.state);
  audio_SetXAudio2Lookup(previous);
  ASSERT_FALSE(audio_XAudio2Active());
  ASSERT_EQ(audio_Counters().wave_open, 1u);
  EXPECT_EQ(audio_QueuedBuffers(), -1);

  EnterCriticalSection(&bare.state->lock);
  bare.state->frame_count.store(6);
  bare.state->output_block[0] = 77;
  audio_OutputBlock(bare.state);  // not the last frame of its group: nothing happens
  EXPECT_EQ(bare.state->output_block[0], 77);
  EXPECT_EQ(audio_Counters().wave_written, 0u);
  bare.state->frame_count.store(7);
  std::vector<uint32_t> used;
  for (int i = 0; i < 5; ++i) {
    used.push_back(audio_Counters().wave_index);
    bare.state->output_block[0] = 77;
    audio_OutputBlock(bare.state);
    EXPECT_EQ(bare.state->output_block[0], 0);
  }
  EXPECT_EQ(used, (std::vector<uint32_t>{0, 1, 2, 3, 0}));
  EXPECT_EQ(audio_Counters().wave_written, 5u);

  // A paused device keeps every header queued: after the waits the block is dropped, the
  // header untouched and the next block tries the same header again.
  using PauseCall = MMRESULT(__stdcall*)(HWAVEOUT);
  HMODULE winmm = LoadLibraryExW(L"winmm.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  ASSERT_NE(winmm, nullptr);
  const auto pause = reinterpret_cast<PauseCall>(
      reinterpret_cast<void*>(GetProcAddress(winmm, "waveOutPause")));
  const auto restart = reinterpret_cast<PauseCall>(
      reinterpret_cast<void*>(GetProcAddress(winmm, "waveOutRestart")));
  HWAVEOUT device = static_cast<HWAVEOUT>(audio_WaveOutDevice());
  LeaveCriticalSection(&bare.state->lock);
  Sleep(100);  // every header played
  EnterCriticalSection(&bare.state->lock);
  ASSERT_EQ(pause(device), static_cast<MMRESULT>(MMSYSERR_NOERROR));
  for (int i = 0; i < 5; ++i) audio_OutputBlock(bare.state);
  const AudioOutputCounters held = audio_Counters();
  EXPECT_EQ(held.wave_written, 9u);
  EXPECT_EQ(held.wave_dropped, 1u);  // the fifth: header 1 was still queued
  EXPECT_EQ(held.wave_index, 1u);
  restart(device);
  LeaveCriticalSection(&bare.state->lock);
  audio_CloseWaveOut(bare.state);
  EXPECT_EQ(audio_Counters().wave_open, 0u);

  // No back end at all: the output step only clears the block.
  EnterCriticalSection(&bare.state->lock);
  bare.state->output_block[5] = 9;
  audio_OutputBlock(bare.state);
  EXPECT_EQ(bare.state->output_block[5], 0);
  LeaveCriticalSection(&bare.state->lock);
}

}  // namespace
}  // namespace kvtest

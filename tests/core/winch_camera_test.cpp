// The winch-camera sampler routine of the camera-collision hooks: which samples count, the range
// and count it keeps, and the "winch-camera" preview-log line written at most once a second. The
// preview log runs once per process, so the samples run in a child under the log's test clock
// and the parent reads the session file.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "bench/testbench.h"
#include "runtime/core/core.h"
#include "tests/core/diagnostics_test_support.h"
#include "tests/fixtures/guest_memory.h"
#include "tests/fixtures/preview_log_drain.h"

namespace {

using ::testing::ElementsAre;

std::atomic<uint64_t> g_now{0};
uint64_t SampleClock() {
  return g_now.load();
}

constexpr uint32_t kController = 0x400000;
constexpr uint32_t kOtherController = 0x400800;
constexpr uint32_t kFocus = 0x401000;
constexpr uint32_t kDirection = 0x401100;

void WriteFloats(const kvtest::GuestMemory& memory, uint32_t address,
                 std::initializer_list<float> values) {
  for (float value : values) {
    std::memcpy(memory.At(address), &value, 4);
    address += 4;
  }
}

// A camera controller with known report fields, and the sampler armed and saved for it.
void LayCameraAndArm(const kvtest::GuestMemory& memory) {
  memory.WriteU32(kController + 0x60, 0x1234);             // follow id
  WriteFloats(memory, kController + 0xF8, {6.0f, 1.25f});  // stick length and minimum
  memory.WriteU32(kController + 0x158, 7);                 // mode
  WriteFloats(memory, kController + 0x180, {0.5f});        // blend
  WriteFloats(memory, kFocus, {1.0f, 2.0f, 0.0f});
  WriteFloats(memory, kDirection, {0.0f, 0.0f, 1.0f});
  WinchCameraSampler& sampler = guest_WinchCameraSampler;
  sampler = WinchCameraSampler{};
  sampler.armed = 1;
  sampler.saved = 1;
  sampler.controller = kController;
  sampler.armingEdi = 0xE0;
  sampler.armingEax = 0xA0;
  const float desired[3] = {1.0f, 2.0f, 3.0f};  // 3 from the focus
  const float result[3] = {4.0f, 5.0f, 6.0f};
  std::memcpy(sampler.desired, desired, sizeof desired);
  std::memcpy(sampler.result, result, sizeof result);
}

// One call of the routine at a clock time; `armed` and `saved` set the sampler's flags first.
struct Sample {
  uint64_t time;
  uint32_t site;
  uint32_t state;
  uint32_t focus;
  uint32_t direction;
  float collision;
  uint32_t armed;
  uint32_t saved;
};

KV_CHILD_CASE(WinchCameraSamples) {
  kvtest::GuestMemory memory;
  if (!memory.Ready()) return 90;
  wchar_t folder[1024];
  const DWORD length = GetEnvironmentVariableW(L"KVTEST_WINCH_LOG_FOLDER", folder, 1024);
  if (length == 0 || length >= 1024) return 91;
  g_now = 5000;
  host_SetPreviewLogClock(&SampleClock);
  if (!host_PreviewLogStart(folder)) return 92;
  LayCameraAndArm(memory);
  const Sample samples[] = {
      {5000, kWinchCameraSite, kController, kFocus, kDirection, 2.5f, 1, 1},  // first: a line
      {5200, kWinchCameraSite, kController, kFocus, kDirection, 3.0f, 1, 1},
      {5400, kWinchCameraSite, kController, kFocus, kDirection, 1.5f, 1, 1},
      {5500, 0x9EAD3, kController, kFocus, kDirection, 0.1f, 1, 1},                // another site
      {5600, kWinchCameraSite, kOtherController, kFocus, kDirection, 0.2f, 1, 1},  // not tracked
      {5650, kWinchCameraSite, kController, 0x3FFFFF8, kDirection, 0.3f, 1, 1},    // focus too high
      {5660, kWinchCameraSite, kController, kFocus, 0xFFF0, 0.4f, 1, 1},           // below 0x10000
      {5700, kWinchCameraSite, kController, kFocus, kDirection, 0.5f, 0, 1},       // not armed
      {5800, kWinchCameraSite, kController, kFocus, kDirection, 0.6f, 1, 0},       // nothing saved
      {5999, kWinchCameraSite, kController, kFocus, kDirection, 2.0f, 1, 1},       // 999 ms: none
      {6000, kWinchCameraSite, kController, kFocus, kDirection, 4.0f, 1, 1},  // a second: a line
      {6100, kWinchCameraSite, kController, kFocus, kDirection, 3.5f, 1, 1},  // a new count
  };
  for (const Sample& sample : samples) {
    g_now = sample.time;
    guest_WinchCameraSampler.armed = sample.armed;
    guest_WinchCameraSampler.saved = sample.saved;
    guest_WinchCameraCollisionSample(sample.site, sample.state, sample.focus, sample.direction,
                                     sample.collision);
  }
  std::printf("count=%u last=%llu range=%g..%g\n", guest_WinchCameraSampler.sampleCount,
              static_cast<unsigned long long>(guest_WinchCameraSampler.lastReportMs),
              guest_WinchCameraSampler.minimumCollision, guest_WinchCameraSampler.maximumCollision);
  return kvtest::StopPreviewLogWhenWritten(folder) ? 0 : 93;
}

// The "winch-camera" lines of every file in the folder.
std::vector<std::string> WinchLines(const kvtest::TempFolder& folder) {
  std::vector<std::string> lines;
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(folder.Join(L"*.log").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return lines;
  do {
    for (const std::string& line : kvtest::Lines(folder.ReadFile(found.cFileName).value_or(""))) {
      if (line.find("] [winch-camera] ") != std::string::npos) lines.push_back(line);
    }
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return lines;
}

TEST(WinchCameraSampler, CountsTrackedSamplesAndReportsAtMostOnceASecond) {
  kvtest::TempFolder folder;
  const kvtest::ChildResult child = kvtest::RunChild(
      "WinchCameraSamples", {{"KVTEST_WINCH_LOG_FOLDER", kvtest::Utf8(folder.Path())}});
  ASSERT_TRUE(child.started);
  ASSERT_EQ(child.exitCode, 0u) << child.standardError;
  // The sample after the second line starts a new count and range.
  EXPECT_EQ(kvtest::Normalised(child.standardOutput), "count=1 last=6000 range=3.5..3.5\n");
  EXPECT_THAT(
      WinchLines(folder),
      ElementsAre("[0] [winch-camera] state=00400000 vehicle=000000E0 self_obstacle=000000A0 "
                  "mode=00000007 guid=00001234 blend=0.5 samples=1 wanted=3 collision=2.5 "
                  "range=2.5..2.5 stick=6 min=1.25 desired=(1,2,3) hit=(1,2,2.5) output=(4,5,6)",
                  "[1000] [winch-camera] state=00400000 vehicle=000000E0 self_obstacle=000000A0 "
                  "mode=00000007 guid=00001234 blend=0.5 samples=4 wanted=3 collision=4 "
                  "range=1.5..4 stick=6 min=1.25 desired=(1,2,3) hit=(1,2,4) output=(4,5,6)"));
}

}  // namespace

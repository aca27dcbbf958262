// The vertical blank of the service tick over a synthetic guest: the counter rises by one and the
// device record's word follows it only forward, only through a pointer whose word is in guest RAM.
// And the GPU state report's line after pushes through a synthetic GPU.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "bench/testbench.h"
#include "runtime/core/core.h"
#include "runtime/host/host.h"
#include "tests/fixtures/gpu_memory.h"
#include "tests/fixtures/guest_memory.h"
#include "tests/fixtures/preview_log_drain.h"

namespace {

constexpr uint32_t kCounter = 0x793564;
constexpr uint32_t kDevicePointer = 0x299378;
constexpr uint32_t kWordOffset = 0x1DE8;

struct BlankCase {
  const char* name;
  uint32_t counter;       // before the blank
  uint32_t device;        // the guest word at 0x299378
  uint32_t word;          // the device word before (when the record is in RAM)
  uint32_t expectedWord;  // after
};

const BlankCase kCases[] = {
    {"behind is raised", 99, 0x100000, 50, 100},
    {"equal stays", 99, 0x100000, 100, 100},
    {"ahead is never lowered", 99, 0x100000, 500, 500},
    {"wrap: counter just past zero raises a word near the top", 0xFFFFFFFF, 0x100000, 0xFFFFFFF0,
     0},
    {"wrap: a word just past zero is ahead of a counter near the top", 0xFFFFFFF0, 0x100000, 5, 5},
    {"last record whose word fits guest RAM", 1, 0x3FFE214, 0, 2},
};

TEST(VerticalBlank, CounterRisesAndTheDeviceWordOnlyMovesForward) {
  for (const BlankCase& c : kCases) {
    SCOPED_TRACE(c.name);
    kvtest::GuestMemory memory;
    ASSERT_TRUE(memory.Ready());
    memory.WriteU32(kCounter, c.counter);
    memory.WriteU32(kDevicePointer, c.device);
    memory.WriteU32(c.device + kWordOffset, c.word);
    host_AdvanceVerticalBlank();
    EXPECT_EQ(memory.ReadU32(kCounter), c.counter + 1);
    EXPECT_EQ(memory.ReadU32(c.device + kWordOffset), c.expectedWord);
  }
}

TEST(VerticalBlank, RecordsOutsideGuestRamAreNotFollowed) {
  for (const uint32_t device : {0u, 0xFFFFu, 0x3FFE215u, 0x4000000u, 0xFFFFFFF0u}) {
    SCOPED_TRACE(device);
    kvtest::GuestMemory memory;
    ASSERT_TRUE(memory.Ready());
    memory.WriteU32(kCounter, 7);
    memory.WriteU32(kDevicePointer, device);
    // A record at 0x3FFE215 would keep its word across the end of RAM: the last word stays.
    memory.WriteU32(0x3FFFFFC, 1);
    host_AdvanceVerticalBlank();
    EXPECT_EQ(memory.ReadU32(kCounter), 8u);
    EXPECT_EQ(memory.ReadU32(0x3FFFFFC), 1u);
  }
}

TEST(ServiceTick, ReportsStayOffWithoutThePreviewLog) {
  ASSERT_FALSE(host_PreviewLogActive());
  kvtest::GuestMemory memory;
  ASSERT_TRUE(memory.Ready());
  memory.WriteU32(kCounter, 3);
  for (int i = 0; i < 5; ++i) host_HostServiceTick();
  host_GpuStateReport("USER-MARKER-F8");
  EXPECT_FALSE(host_PreviewLogActive());
  // Without a swap chain no refresh period begins, so the game's counter does not move.
  EXPECT_EQ(memory.ReadU32(kCounter), 3u);
}

// The preview log runs once per process and the pusher counts its runs per process: the report
// is written in a child, which prints the report's own line after "report ".
KV_CHILD_CASE(PusherInTheStateReport) {
  kvtest::TempFolder folder;
  kvtest::GpuMemory gpu;
  if (!gpu.Ready()) return 100;
  if (!host_PreviewLogStart(folder.Join(L"logs").c_str())) return 101;
  gpu.SetRamht(0x10, 0);
  gpu.SetPushBuffer(0x1000, 0x200000, 0x100000);
  gpu.WriteObject(0x2000, {0x97, 0, 0, 0});
  if (!gpu.InsertRamht(0xBEEF0600, 0x2000)) return 102;
  // Two runs: the object bound on subchannel 3, then two methods of which 0x1D90 is the last.
  kvtest::PushBuffer buffer;
  buffer.Method(3, 0x0000, {0xBEEF0600});
  const uint32_t firstRun = buffer.Offset();
  buffer.Method(3, 0x0100, {0}).Method(3, 0x1D90, {0xFF000000});
  buffer.WriteTo(gpu.Guest(), 0x200000);
  nv2a_MmioWrite(gpu.State(), kNv2aUserPut, firstRun, 4);
  nv2a_MmioWrite(gpu.State(), kNv2aUserPut, buffer.Offset(), 4);
  host_GpuStateReport("scene");
  if (!kvtest::StopPreviewLogWhenWritten(folder.Join(L"logs").c_str())) return 103;
  WIN32_FIND_DATAW found;
  const HANDLE search = FindFirstFileW(folder.Join(L"logs\\preview-*.log").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return 104;
  FindClose(search);
  const std::string text = folder.ReadFile(L"logs\\" + std::wstring(found.cFileName)).value_or("");
  for (const std::string& line : kvtest::Lines(text)) {
    if (line.find("state=") != std::string::npos && line.find("pfifo=") != std::string::npos) {
      std::printf("report %s\n", line.substr(line.find("state=")).c_str());
    }
  }
  return 0;
}

TEST(GpuStateReport, NamesThePushersStageRunAndLastMethod) {
  const kvtest::ChildResult child = kvtest::RunChild("PusherInTheStateReport");
  ASSERT_TRUE(child.started);
  ASSERT_EQ(child.exitCode, 0u) << child.standardError;
  std::vector<std::string> lines;
  for (const std::string& line : kvtest::Lines(child.standardOutput)) {
    if (line.rfind("report ", 0) == 0) lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), 1u) << child.standardOutput;
  // Idle after its second run, which ended with method 0x1D90.
  EXPECT_NE(lines[0].find(" pfifo=0/2 method=1D90 "), std::string::npos) << lines[0];
}

}  // namespace

// The diagnostics of the road from a resolve to the screen: the post-reset resolve, present and
// pending-scanout lines with their caps and pictures, the present trace's on/off reading, the
// scanout surface and guest-word lines, the captures of shown pending scanouts, and the forced
// colour clear of a chosen gameplay frame. Every switch setting runs in a child process
// (switches are read once); pictures go to fake sinks that log what they were asked for.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/testbench.h"
#include "runtime/nv2a/nv2a_internal.h"
#include "tests/fixtures/gpu_memory.h"
#include "tests/fixtures/recording_device.h"
#include "tests/nv2a/diag_fixture.h"
#include "tests/nv2a/raw_d3d11.h"

extern uint32_t GameplayReachedFlag;

namespace {

using kvdiag::CountOf;
using kvdiag::Lines;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr uint32_t kSource = 0x1000000;  // the anti-aliased surface resolved into the main buffer
constexpr uint32_t kWatchedWord = 0x10010;
constexpr uint32_t kWatchedValue = 0xCAFEF00D;

// What the child's sinks were asked for, after the mark it prints at the end.
std::string Events(const kvtest::ChildResult& child) {
  const std::string out = Lines(child.standardOutput);
  const size_t mark = out.find("--events--\n");
  return mark == std::string::npos ? "(no events)" : out.substr(mark + 11);
}

std::vector<std::string> g_events;

int SinkTexture(void* texture, const char* path) {
  g_events.push_back(std::string("texture ") + static_cast<const char*>(texture) + " " + path);
  return 1;
}
int SinkBlit(void*, void*, uint32_t, uint32_t) {
  g_events.push_back("blit");
  return 1;
}
void SinkBackBuffer(const char* path) {
  g_events.push_back(std::string("back ") + (path != nullptr ? path : "(present)"));
}
void SinkPresent() {
  g_events.push_back("present");
}
const Nv2aCaptureSinks kSinks{&SinkTexture, &SinkBlit, &SinkBackBuffer, &SinkPresent};

void PrintEvents() {
  std::printf("--events--\n");
  for (const std::string& event : g_events) std::printf("%s\n", event.c_str());
  std::fflush(stdout);
}

// The host textures stand in as names, so a capture shows which surface it was handed.
char g_sourceTexture[] = "source";
char g_targetTexture[] = "target";

// The main colour buffer (bound, drawn, the CRTC start) and a larger anti-aliased surface that
// stage 0 samples, so every array draw's resolve check finds a resolve.
void ResolveScene(kvtest::GpuMemory& gpu) {
  nv2a_Surfaces = PgraphSurfaces{{}, {}, -1, -1, -1, -1, -1, 0, 0, 0, 0, 0};
  PgraphSurface& source = nv2a_Surfaces.color[0];
  source.inUse = 1;
  source.offset = kSource;
  source.pitch = 5120;
  source.antialias = 2;
  source.logicalWidth = 640;
  source.logicalHeight = 480;
  source.physicalWidth = 1280;
  source.physicalHeight = 960;
  source.drawn = 1;
  source.texture = g_sourceTexture;
  PgraphSurface& target = nv2a_Surfaces.color[1];
  target.inUse = 1;
  target.offset = kMainColorBuffer;
  target.pitch = 2560;
  target.logicalWidth = target.physicalWidth = 640;
  target.logicalHeight = target.physicalHeight = 480;
  target.drawn = 1;
  target.writeSerial = 7;
  target.texture = g_targetTexture;
  nv2a_Surfaces.boundColor = 1;
  nv2a_Surfaces.lastDrawn = 0;
  nv2a_Pgraph.colorOffset = kMainColorBuffer;
  nv2a_Pgraph.stages[0].offset = kSource;
  nv2a_Pgraph.stages[0].enabled = 1;
  gpu.State()->scanoutStart = kMainColorBuffer;
}

uint32_t EnvNumber(const char* name, uint32_t fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? static_cast<uint32_t>(std::strtoul(value, nullptr, 10)) : fallback;
}

// Two capture sequences (each begun by a reset): a deferred flip completed by the first of 21
// resolves, shown by the service road once 50 ms passed, a second one shown by the flip road,
// then KVTEST_PRESENTS flips (default 100).
KV_CHILD_CASE(Nv2aScanoutRoad) {
  kvtest::GpuMemory gpu;
  if (!gpu.Ready()) return 100;
  kvfixture::RecordingDevice device;
  kvtest::GpuTestClock clock;
  clock.SetFrequency(1000000);
  clock.SetTick(5000);
  int64_t now = 1000000;
  clock.SetCounter(now);
  nv2a_SetCaptureSinks(&kSinks);
  ResolveScene(gpu);
  const uint32_t presents = EnvNumber("KVTEST_PRESENTS", 100);
  for (int round = 0; round < 2; ++round) {
    nv2a_ResetGameplayCapture();
    nv2a_Pgraph.deferredFlip = 1;
    for (int i = 0; i < 20; ++i) nv2a_NoteResolve(i % 2 == 0 ? nullptr : "immediate");
    clock.SetCounter(now += 49999);
    g_events.push_back(nv2a_ServiceScanout() ? "shown early" : "kept");
    clock.SetCounter(now += 1);
    g_events.push_back("service");
    if (!nv2a_ServiceScanout()) g_events.push_back("not shown");
    nv2a_Pgraph.deferredFlip = 1;
    nv2a_NoteResolve("array");
    g_events.push_back("flip");
    if (!nv2a_ShowPendingScanout(true)) g_events.push_back("not shown");
    for (uint32_t i = 0; i < presents; ++i) nv2a_PresentScanout();
  }
  nv2a_SetCaptureSinks(nullptr);
  // What reached the device, in order: the same with every diagnostic switch off or on.
  std::string recorded;
  for (const kvfixture::RecordedCall& call : device.Calls()) {
    recorded += std::to_string(call.slot) + (call.name != nullptr ? call.name : "");
    for (uint64_t argument : call.arguments) recorded += " " + std::to_string(argument);
    recorded += ";";
  }
  std::printf("device %zu %08X\n", device.Calls().size(),
              nv2a_HashRowsFnv(reinterpret_cast<const uint8_t*>(recorded.data()), 0, 0,
                               static_cast<uint32_t>(recorded.size()), 1));
  PrintEvents();
  return 0;
}

std::string Path(const kvtest::TempFolder& folder, const wchar_t* name) {
  return kvtest::Utf8(folder.Join(name));
}

TEST(Nv2aScanoutDiagnostics, PostPdaRowsKeepTheirCapsPerReset) {
  kvtest::TempFolder folder;
  const std::string prefix = Path(folder, L"resolve");
  const std::string scanout = Path(folder, L"scanout.bmp");
  const kvtest::ChildResult child =
      kvtest::RunChild("Nv2aScanoutRoad", {{"KESTRION_TRACE_POST_PDA_RESOLVE", "1"},
                                           {"KESTRION_CAPTURE_POST_PDA_RESOLVE_PREFIX", prefix},
                                           {"KESTRION_CAPTURE_POST_PDA_SCANOUT_PATH", scanout}});
  ASSERT_TRUE(child.started);
  ASSERT_EQ(child.exitCode, 0u) << Lines(child.standardError);
  const std::string lines = Lines(child.standardError);

  // Each sequence: 16 resolve pairs, the first shown scanout captured, the second not.
  std::string round;
  for (int i = 0; i < 16; ++i) {
    char pair[64];
    std::snprintf(pair, sizeof pair, "-%02d-target.bmp\n", i);
    round += "texture target " + prefix + pair;
    std::snprintf(pair, sizeof pair, "-%02d-source.bmp\n", i);
    round += "texture source " + prefix + pair;
  }
  round += "kept\nservice\nback " + scanout + "\nflip\n";
  EXPECT_EQ(Events(child), round + round);

  EXPECT_EQ(CountOf(lines, "[PGRAPH-POST-PDA-RESOLVE]"), 32u);
  EXPECT_EQ(CountOf(lines, "[PGRAPH-POST-PDA-SCANOUT]"), 4u);
  EXPECT_EQ(CountOf(lines, "[PGRAPH-POST-PDA-PRESENT]"), 192u);
  EXPECT_THAT(lines, Not(HasSubstr("[PGRAPH-POST-PDA-RESOLVE] index=16 ")));
  EXPECT_THAT(lines, Not(HasSubstr("[PGRAPH-POST-PDA-PRESENT] index=96 ")));
  // The resolve that completes the deferred flip, and the next one in the same frame.
  EXPECT_THAT(lines, HasSubstr("[PGRAPH-POST-PDA-RESOLVE] index=0 kind=unknown draw=0 gen=0 "
                               "source=01000000 1280x960 target=0339C000 640x480 logical=640x480 "
                               "resolve=1280x960/5120 candidate=1 deferred=1 pending=00000000\n"));
  EXPECT_THAT(lines, HasSubstr("[PGRAPH-POST-PDA-RESOLVE] index=1 kind=immediate draw=0 gen=1 "
                               "source=01000000 1280x960 target=0339C000 640x480 logical=640x480 "
                               "resolve=1280x960/5120 candidate=1 deferred=0 pending=0339C000\n"));
  EXPECT_THAT(lines, HasSubstr("[PGRAPH-POST-PDA-SCANOUT] index=0 force=0 gen=1 surface=0339C000 "
                               "size=640x480 drawn=1 drawgen=0 write=7 age=50 color=0339C000 "
                               "scanout=0339C000\n"));
  EXPECT_THAT(lines, HasSubstr("[PGRAPH-POST-PDA-SCANOUT] index=1 force=1 gen=2 surface=0339C000 "
                               "size=640x480 drawn=1 drawgen=0 write=7 age=0 "));
  EXPECT_THAT(lines, HasSubstr("[PGRAPH-POST-PDA-PRESENT] index=0 gen=2 scanout=0339C000 "
                               "scan=0339C000/1/0 forced=0 color=0339C000/1/0 "
                               "resolved=00000000/0/0 last=01000000/1/0 pending=00000000\n"));
  EXPECT_THAT(lines, HasSubstr("[PGRAPH-POST-PDA-PRESENT] index=0 gen=4 "));  // after the reset
  EXPECT_THAT(lines, Not(HasSubstr("[PGRAPH-PRESENT] ")));
}

// The child's line naming what reached the device.
std::string DeviceLine(const kvtest::ChildResult& child) {
  const std::string out = Lines(child.standardOutput);
  const size_t at = out.find("device ");
  return at == std::string::npos ? "(none)" : out.substr(at, out.find('\n', at) - at);
}

TEST(Nv2aScanoutDiagnostics, TheRowsLeaveThePresentsUnchanged) {
  kvtest::TempFolder folder;
  const kvtest::ChildResult quiet = kvtest::RunChild("Nv2aScanoutRoad");
  ASSERT_EQ(quiet.exitCode, 0u) << Lines(quiet.standardError);
  const kvtest::ChildResult traced = kvtest::RunChild(
      "Nv2aScanoutRoad",
      {{"KESTRION_TRACE_POST_PDA_RESOLVE", "1"},
       {"KESTRION_CAPTURE_POST_PDA_RESOLVE_PREFIX", Path(folder, L"r")},
       {"KESTRION_CAPTURE_POST_PDA_SCANOUT_PATH", Path(folder, L"s.bmp")},
       {"KESTRION_TRACE_PGRAPH_PRESENT", "1"},
       {"KESTRION_TRACE_SCANOUT_SURFACE", "1"},
       {"KESTRION_TRACE_SCANOUT_GUEST_DWORD", "10010"},
       {"KESTRION_CAPTURE_SERVICE_SCANOUT", "1"},
       {"KESTRION_CAPTURE_GAMEPLAY_SERVICE_SCANOUT", "1"}});
  ASSERT_EQ(traced.exitCode, 0u) << Lines(traced.standardError);
  EXPECT_THAT(DeviceLine(quiet), HasSubstr("device 204 "));  // 4 shows and 200 presents
  EXPECT_EQ(DeviceLine(traced), DeviceLine(quiet));
  EXPECT_THAT(Events(traced), HasSubstr("back (present)"));  // the rows did act
}

TEST(Nv2aScanoutDiagnostics, PostPdaCapturesNeedTheLatchedTrace) {
  kvtest::TempFolder folder;
  const std::string prefix = Path(folder, L"resolve");
  const kvtest::ChildResult child = kvtest::RunChild(
      "Nv2aScanoutRoad", {{"KESTRION_CAPTURE_POST_PDA_RESOLVE_PREFIX", prefix},
                          {"KESTRION_CAPTURE_POST_PDA_SCANOUT_PATH", Path(folder, L"s.bmp")}});
  ASSERT_EQ(child.exitCode, 0u) << Lines(child.standardError);
  EXPECT_EQ(Events(child), "kept\nservice\nflip\nkept\nservice\nflip\n");
  EXPECT_THAT(Lines(child.standardError), Not(HasSubstr("[PGRAPH-POST-PDA-")));

  // A prefix too long for the file names skips the pictures, each with one line; the lines stay.
  const kvtest::ChildResult longName = kvtest::RunChild(
      "Nv2aScanoutRoad", {{"KESTRION_TRACE_POST_PDA_RESOLVE", "1"},
                          {"KESTRION_CAPTURE_POST_PDA_RESOLVE_PREFIX", std::string(300, 'p')},
                          {"KESTRION_CAPTURE_POST_PDA_SCANOUT_PATH", std::string(300, 's')}});
  ASSERT_EQ(longName.exitCode, 0u);
  EXPECT_EQ(Events(longName), "kept\nservice\nflip\nkept\nservice\nflip\n");
  const std::string lines = Lines(longName.standardError);
  EXPECT_EQ(CountOf(lines, "[PGRAPH-CAPTURE-SKIPPED] post-PDA resolve"), 32u);
  EXPECT_EQ(CountOf(lines, "[PGRAPH-CAPTURE-SKIPPED] post-PDA scanout"), 2u);
  EXPECT_EQ(CountOf(lines, "[PGRAPH-POST-PDA-RESOLVE]"), 32u);
}

TEST(Nv2aScanoutDiagnostics, PresentTraceCountsOnlyANonZeroValue) {
  struct Row {
    const char* value;
    uint32_t lines;
  };
  for (const Row& row : {Row{"1", 200}, Row{"yes", 200}, Row{"0", 0}, Row{"00", 0}, Row{"", 0}}) {
    const kvtest::ChildResult child =
        kvtest::RunChild("Nv2aScanoutRoad", {{"KESTRION_TRACE_PGRAPH_PRESENT", row.value}});
    ASSERT_EQ(child.exitCode, 0u) << row.value;
    EXPECT_EQ(CountOf(Lines(child.standardError), "[PGRAPH-PRESENT] "), row.lines) << row.value;
  }
  const kvtest::ChildResult child =
      kvtest::RunChild("Nv2aScanoutRoad", {{"KESTRION_TRACE_PGRAPH_PRESENT", "1"}});
  EXPECT_THAT(Lines(child.standardError),
              HasSubstr("[PGRAPH-PRESENT] gen=2 scanout=0339C000 scan=0339C000/1/0 "
                        "resolved=00000000/0 drawn=01000000/0 bound=0339C000/0\n"));
  const kvtest::ChildResult capped = kvtest::RunChild(
      "Nv2aScanoutRoad", {{"KESTRION_TRACE_PGRAPH_PRESENT", "1"}, {"KVTEST_PRESENTS", "2600"}});
  ASSERT_EQ(capped.exitCode, 0u);
  EXPECT_EQ(CountOf(Lines(capped.standardError), "[PGRAPH-PRESENT] "), 5000u);
}

// Six pending scanouts shown by the service road; gameplay is reached before the third unless
// KVTEST_NEVER_REACHED is set. Guest RAM is a 128 KiB span with a known word.
KV_CHILD_CASE(Nv2aServiceScanouts) {
  kvtest::GpuMemory gpu;
  if (!gpu.Ready()) return 100;
  kvfixture::RecordingDevice device;
  kvtest::GpuTestClock clock;
  clock.SetFrequency(1000000);
  int64_t now = 1000000;
  std::vector<uint8_t> ram(0x20000);
  std::memcpy(ram.data() + kWatchedWord, &kWatchedValue, 4);
  const Nv2aGuestRam span{ram.data(), ram.size()};
  nv2a_SetDiagGuestRam(&span);
  nv2a_SetCaptureSinks(&kSinks);
  ResolveScene(gpu);
  GameplayReachedFlag = 0;
  for (int i = 0; i < 6; ++i) {
    if (i == 2 && std::getenv("KVTEST_NEVER_REACHED") == nullptr) GameplayReachedFlag = 1;
    nv2a_Surfaces.pendingScanout = 1;
    nv2a_Surfaces.pendingSince = static_cast<uint64_t>(now);
    clock.SetCounter(now += 60000);
    clock.SetTick(7000 + i);
    g_events.push_back("show " + std::to_string(i));
    if (!nv2a_ServiceScanout()) g_events.push_back("not shown");
  }
  nv2a_SetCaptureSinks(nullptr);
  nv2a_SetDiagGuestRam(nullptr);
  PrintEvents();
  return 0;
}

// The events of six shows, with a capturing present after the listed ones.
std::string Shows(std::initializer_list<int> captured) {
  std::string events;
  for (int i = 0; i < 6; ++i) {
    events += "show " + std::to_string(i) + "\n";
    for (int c : captured) events += c == i ? "back (present)\n" : "";
  }
  return events;
}

TEST(Nv2aScanoutDiagnostics, ServiceScanoutCaptures) {
  struct Row {
    const char* name;
    std::vector<kvtest::EnvChange> env;
    std::string events;
  };
  const std::vector<Row> rows = {
      {"nothing asked", {}, Shows({})},
      {"the first after gameplay", {{"KESTRION_CAPTURE_GAMEPLAY_SERVICE_SCANOUT", "1"}},
       Shows({2})},
      {"the third after gameplay",
       {{"KESTRION_CAPTURE_GAMEPLAY_SERVICE_SCANOUT", "1"},
        {"KESTRION_CAPTURE_GAMEPLAY_SCANOUT_INDEX", "3"}},
       Shows({4})},
      {"index 0 is the first",
       {{"KESTRION_CAPTURE_GAMEPLAY_SERVICE_SCANOUT", "1"},
        {"KESTRION_CAPTURE_GAMEPLAY_SCANOUT_INDEX", "0"}},
       Shows({2})},
      {"gameplay never reached",
       {{"KESTRION_CAPTURE_GAMEPLAY_SERVICE_SCANOUT", "1"}, {"KVTEST_NEVER_REACHED", "1"}},
       Shows({})},
      {"every scanout", {{"KESTRION_CAPTURE_SERVICE_SCANOUT", "1"}}, Shows({0, 1, 2, 3, 4, 5})},
      {"both rows share one present",
       {{"KESTRION_CAPTURE_SERVICE_SCANOUT", "1"},
        {"KESTRION_CAPTURE_GAMEPLAY_SERVICE_SCANOUT", "1"}},
       Shows({0, 1, 2, 3, 4, 5})},
  };
  for (const Row& row : rows) {
    const kvtest::ChildResult child = kvtest::RunChild("Nv2aServiceScanouts", row.env);
    ASSERT_TRUE(child.started);
    ASSERT_EQ(child.exitCode, 0u) << row.name << Lines(child.standardError);
    EXPECT_EQ(Events(child), row.events) << row.name;
  }
}

TEST(Nv2aScanoutDiagnostics, ScanoutSurfaceAndGuestWordLines) {
  const std::string guest = "[PGRAPH-SCANOUT-GUEST] tick=7003 va=00010010 value=CAFEF00D\n";
  const kvtest::ChildResult surface =
      kvtest::RunChild("Nv2aServiceScanouts", {{"KESTRION_TRACE_SCANOUT_SURFACE", "1"}});
  ASSERT_EQ(surface.exitCode, 0u) << Lines(surface.standardError);
  std::string lines = Lines(surface.standardError);
  EXPECT_EQ(CountOf(lines, "[PGRAPH-SCANOUT] "), 6u);
  EXPECT_THAT(lines, HasSubstr("[PGRAPH-SCANOUT] tick=7003 gen=0 surface=0339C000 size=640x480 "
                               "logical=640x480 aa=0 drawn=1 drawgen=0 write=7 age=60\n"));
  EXPECT_EQ(CountOf(lines, "[PGRAPH-SCANOUT-GUEST]"), 0u);

  struct Row {
    const char* address;
    uint32_t guestLines;
  };
  // In range and inside RAM; with a 0x prefix; below the range; in range but past the RAM span;
  // above the range.
  for (const Row& row : {Row{"10010", 6}, Row{"0x10010", 6}, Row{"FFFC", 0}, Row{"1FFFE", 0},
                         Row{"4000000", 0}}) {
    const kvtest::ChildResult child =
        kvtest::RunChild("Nv2aServiceScanouts", {{"KESTRION_TRACE_SCANOUT_SURFACE", "1"},
                                                 {"KESTRION_TRACE_SCANOUT_GUEST_DWORD", row.address}});
    ASSERT_EQ(child.exitCode, 0u) << row.address;
    lines = Lines(child.standardError);
    EXPECT_EQ(CountOf(lines, "[PGRAPH-SCANOUT-GUEST]"), row.guestLines) << row.address;
    EXPECT_EQ(CountOf(lines, "[PGRAPH-SCANOUT] "), 6u) << row.address;
    if (row.guestLines != 0) {
      EXPECT_THAT(lines, HasSubstr(guest)) << row.address;
    }
  }
}

// ---- the forced colour clear of a chosen gameplay frame ----

// Three clears (colour, depth and stencil) of the main colour buffer, or another target with
// KVTEST_OTHER_TARGET, on the recording device with real host textures; prints the device's
// clears as "flags colour depth-bits stencil".
KV_CHILD_CASE(Nv2aForcedColorClear) {
  kvtest::GpuMemory gpu;
  kvfixture::RecordingDevice device;
  kvtest::RawD3D11 d3d11;
  if (!gpu.Ready() || d3d11.device == nullptr) return 100;
  device.SetD3D11(d3d11.device, d3d11.context);
  kvdiag::ClearScene();
  GameplayReachedFlag = 1;
  PgraphState& g = nv2a_Pgraph;
  g.clearColor = 0x00112233;
  g.zetaClearValue = 0xFFFFFF00;
  device.ClearCalls();
  for (int i = 0; i < 3; ++i) nv2a_KelvinClear(0xF3);
  nv2a_TranslatorShutdown();  // its own lines come before the clears
  std::printf("--events--\n");
  for (const kvfixture::RecordedCall& call : device.Calls()) {
    if (call.slot != 12 || call.arguments.size() < 6) continue;
    std::printf("clear %u %08X %08X %u\n", static_cast<uint32_t>(call.arguments[2]),
                static_cast<uint32_t>(call.arguments[3]), static_cast<uint32_t>(call.arguments[4]),
                static_cast<uint32_t>(call.arguments[5]));
  }
  std::fflush(stdout);
  device.SetD3D11(nullptr, nullptr);
  return 0;
}

TEST(Nv2aScanoutDiagnostics, ForcedColorClearAtTheChosenGameplayClear) {
  const std::string plain = "clear 7 00112233 3F800000 0\n";
  const std::string forced = "clear 1 FF000000 3F800000 0\n";
  struct Row {
    const char* name;
    std::vector<kvtest::EnvChange> env;
    std::string clears;
  };
  const std::vector<Row> rows = {
      {"the second counted clear",
       {{"KESTRION_TRACE_GAMEPLAY_DRAWS", "1"},
        {"KESTRION_DEBUG_GAMEPLAY_FORCE_COLOR_CLEAR_FRAME", "2"}},
       plain + forced + plain + plain},
      {"clears not counted", {{"KESTRION_DEBUG_GAMEPLAY_FORCE_COLOR_CLEAR_FRAME", "2"}},
       plain + plain + plain},
      {"zero is off",
       {{"KESTRION_TRACE_GAMEPLAY_DRAWS", "1"},
        {"KESTRION_DEBUG_GAMEPLAY_FORCE_COLOR_CLEAR_FRAME", "0"}},
       plain + plain + plain},
      {"another target counted",
       {{"KESTRION_TRACE_GAMEPLAY_DRAWS", "1"},
        {"KESTRION_CAPTURE_GAMEPLAY_ALL_TARGETS", "1"},
        {"KESTRION_DEBUG_GAMEPLAY_FORCE_COLOR_CLEAR_FRAME", "1"},
        {"KVTEST_OTHER_TARGET", "1"}},
       plain + plain + plain},
  };
  for (const Row& row : rows) {
    const kvtest::ChildResult child = kvtest::RunChild("Nv2aForcedColorClear", row.env);
    ASSERT_TRUE(child.started);
    ASSERT_EQ(child.exitCode, 0u) << row.name << Lines(child.standardError);
    EXPECT_EQ(Events(child), row.clears) << row.name;
    const bool forcedRow = row.clears.find(forced) != std::string::npos;
    EXPECT_EQ(CountOf(Lines(child.standardError), "[PGRAPH-GAMEPLAY-FORCE-COLOR-CLEAR]"),
              forcedRow ? 1u : 0u)
        << row.name;
    if (forcedRow) {
      EXPECT_THAT(Lines(child.standardError),
                  HasSubstr("[PGRAPH-GAMEPLAY-FORCE-COLOR-CLEAR] index=2 draw=0\n"))
          << row.name;
    }
  }
}

}  // namespace

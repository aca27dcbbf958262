// The translator's lifecycle, switches, gates and records: init defaults, the internal
// resolution's clamps and migration sizes, the texture override rules, the switch cache, the
// gate-file polls, the clocks, the depth-sampling predicate, the translation tables and the
// bulk path into the draw batch.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/testbench.h"
#include "runtime/nv2a/nv2a_internal.h"
#include "tests/fixtures/gpu_memory.h"

namespace {

using kvtest::GpuTestClock;
using ::testing::HasSubstr;
using ::testing::Not;

// Each lifecycle test starts from a translator that never ran.
class Translator : public ::testing::Test {
 protected:
  void SetUp() override {
    nv2a_TranslatorShutdown();
    nv2a_SetInternalResolution(640, 480);
  }
  void TearDown() override { nv2a_TranslatorShutdown(); }
};

TEST_F(Translator, InitDefaults) {
  ::testing::internal::CaptureStdout();
  nv2a_TranslatorInit();
  EXPECT_THAT(::testing::internal::GetCapturedStdout(),
              HasSubstr("[PGRAPH-D3D11] Translator initialized"));
  const PgraphState& g = nv2a_Pgraph;
  EXPECT_TRUE(nv2a_TranslatorInitialized());
  EXPECT_EQ(g.inlineStride, 11u);
  EXPECT_EQ(g.textureCoordinateBase, 9u);
  EXPECT_EQ(g.clearColor, 0xFF000000u);
  EXPECT_EQ(g.colorWriteMask, 0x01010101u);
  EXPECT_EQ(g.depthFunction, 4u);
  EXPECT_EQ(g.depthWriteEnable, 1u);
  EXPECT_EQ(g.blendEquation, 0x8006u);
  EXPECT_EQ(g.cullFace, 0x405u);
  EXPECT_EQ(g.frontFace, 0x900u);
  EXPECT_EQ(g.alphaFunction, 8u);
  EXPECT_EQ(g.stencilFunction, 8u);
  EXPECT_EQ(g.stencilWriteMask, 255u);
  EXPECT_EQ(g.stencilFunctionMask, 255u);
  EXPECT_EQ(g.stencilOpFail + g.stencilOpDepthFail + g.stencilOpPass, 3u);
  EXPECT_EQ(g.immediate[0][3], 1.0f);
  EXPECT_EQ(g.immediate[0][0], 0.0f);
  EXPECT_EQ(g.immediate[3][0], 1.0f);
  EXPECT_EQ(g.immediatePacked[3], 0xFFFFFFFFu);
  EXPECT_EQ(g.immediate[15][3], 1.0f);
  // Nothing drawn yet: the last-draw record shows the initial state.
  LastDrawState last{};
  nv2a_GetLastDrawState(&last);
  EXPECT_EQ(last.color, 0u);
  EXPECT_EQ(last.vsh, 0u);
  EXPECT_EQ(last.zwrite, 1u);
  nv2a_GetLastDrawState(nullptr);
  nv2a_GetFrameCounters(nullptr);
}

TEST_F(Translator, ThreeDimensionalClassDeclinesAndCounts) {
  EXPECT_FALSE(nv2a_KelvinMethod(0, 0x300, 1));
  EXPECT_FALSE(nv2a_KelvinMethod(0, 0x130, 0));  // the flip stall too
  PgraphFrameCounters counters{};
  nv2a_GetFrameCounters(&counters);
  EXPECT_EQ(counters.methods, 0u);  // nothing is counted before init
  nv2a_TranslatorInit();
  EXPECT_TRUE(nv2a_KelvinMethod(0, 0x300, 1));
  EXPECT_FALSE(nv2a_KelvinMethod(0, 0x104, 1));
  nv2a_GetFrameCounters(&counters);
  EXPECT_EQ(counters.methods, 2u);
  EXPECT_EQ(counters.declined, 1u);
  ::testing::internal::CaptureStdout();
  nv2a_TranslatorShutdown();
  EXPECT_THAT(::testing::internal::GetCapturedStdout(),
              HasSubstr("[PGRAPH-D3D11] Translator shut down (draws=0, verts=0)"));
  EXPECT_FALSE(nv2a_TranslatorInitialized());
}

TEST_F(Translator, InternalResolutionClamps) {
  struct Case {
    uint32_t width, height, wantWidth, wantHeight;
  };
  const Case cases[] = {{100, 100, 640, 480},
                        {20000, 900, 16384, 900},
                        {1280, 960, 1280, 960},
                        {0, 99999, 640, 16384}};
  for (const Case& c : cases) {
    nv2a_SetInternalResolution(c.width, c.height);
    uint32_t w = 0, h = 0;
    nv2a_GetInternalResolution(&w, &h);
    EXPECT_EQ(w, c.wantWidth);
    EXPECT_EQ(h, c.wantHeight);
  }
  // The current size again: no line, nothing migrated.
  nv2a_SetInternalResolution(1280, 960);
  ::testing::internal::CaptureStdout();
  nv2a_SetInternalResolution(1280, 960);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ::testing::internal::CaptureStdout();
  nv2a_SetInternalResolution(1920, 1440);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[PGRAPH-D3D11] internal resolution 1920x1440\n");
  // The translator starts at 640 x 480 whatever size was stored before it; without a host
  // device a migration fails and the size stays.
  nv2a_TranslatorInit();
  uint32_t w = 0, h = 0;
  nv2a_GetInternalResolution(&w, &h);
  EXPECT_EQ(w, 640u);
  EXPECT_EQ(h, 480u);
  EXPECT_EQ(nv2a_Pgraph.internalWidth, 640u);
  EXPECT_EQ(nv2a_Pgraph.internalHeight, 480u);
  nv2a_Surfaces.boundColor = 3;
  const uint32_t flips = nv2a_Surfaces.flipCounter;
  nv2a_SetInternalResolution(1280, 960);
  nv2a_GetInternalResolution(&w, &h);
  EXPECT_EQ(w, 640u);
  EXPECT_EQ(h, 480u);
  EXPECT_EQ(nv2a_Surfaces.boundColor, 3);
  EXPECT_EQ(nv2a_Surfaces.flipCounter, flips + 1);
  nv2a_Surfaces.boundColor = -1;
}

TEST(TranslatorMigration, PhysicalSizes) {
  struct Case {
    uint32_t logicalWidth, logicalHeight;
    int32_t antialias;
    uint32_t width, height, physicalWidth, physicalHeight;
  };
  const Case cases[] = {
      {640, 480, 2, 1280, 960, 2560, 1920}, {640, 480, 1, 1280, 960, 2560, 960},
      {640, 480, 0, 1280, 960, 1280, 960},  {320, 240, 0, 1920, 1080, 960, 540},
      {100, 100, 0, 1000, 700, 157, 146},  // rounded up
  };
  for (const Case& c : cases) {
    PgraphSurface surface{};
    surface.logicalWidth = c.logicalWidth;
    surface.logicalHeight = c.logicalHeight;
    surface.antialias = c.antialias;
    uint32_t w = 0, h = 0;
    nv2a_MigratedPhysicalSize(surface, c.width, c.height, &w, &h);
    EXPECT_EQ(w, c.physicalWidth);
    EXPECT_EQ(h, c.physicalHeight);
  }
}

// The override table is process-wide and keeps its rows, so its rules are checked in a fresh
// process, which prints every answer in order after "answers".
KV_CHILD_CASE(Nv2aTextureOverrideRules) {
  static uint32_t pixels[64 * 64];
  static uint32_t other[64 * 64];
  static uint32_t upgrade[256 * 256];
  std::string answers = "answers";
  auto note = [&answers](long long value) { answers += " " + std::to_string(value); };
  note(nv2a_RegisterTextureOverride(0, 64, 64, pixels));
  note(nv2a_RegisterTextureOverride(0x100000, 64, 64, nullptr));
  note(nv2a_RegisterTextureOverride(0x100000, 0, 64, pixels));
  note(nv2a_RegisterTextureOverride(0x100000, 1025, 64, pixels));
  note(nv2a_RegisterTextureOverride(0x100000, 64, 64, pixels));
  note(nv2a_RegisterTextureOverride(0x100000, 64, 64, pixels));
  note(nv2a_RegisterTextureOverride(0x100000, 64, 64, other));
  const TextureOverrideTable& table = nv2a_GetTextureOverrides();
  note(table.count);

  note(nv2a_RegisterTextureReplacement(0x100000, 64, 64, other));
  note(nv2a_RegisterTextureReplacement(0x200000, 256, 256, upgrade));
  note(nv2a_RegisterTextureReplacement(0x200000, 256, 256, upgrade));
  note(table.count);
  note(table.rows[table.count - 1].levels);
  note(table.rows[table.count - 2].levels);

  // Fill the table: the 1025th distinct address is refused.
  uint32_t refused = 0;
  for (uint32_t address = 0x300000; table.count < kTextureOverrideRows; address += 0x1000) {
    refused += nv2a_RegisterTextureOverride(address, 64, 64, pixels) == 1 ? 0 : 1;
  }
  note(refused);
  note(table.count);
  note(nv2a_RegisterTextureOverride(0x3FFF000, 64, 64, pixels));
  note(nv2a_RegisterTextureReplacement(0x3FFE000, 64, 64, pixels));
  note(nv2a_RegisterTextureOverride(0x100000, 64, 64, pixels));  // still there
  std::printf("%s\n", answers.c_str());
  return 0;
}

TEST(TextureOverrides, RegistrationRules) {
  const kvtest::ChildResult child = kvtest::RunChild("Nv2aTextureOverrideRules");
  ASSERT_TRUE(child.started);
  ASSERT_EQ(child.exitCode, 0u) << child.standardError;
  const std::vector<std::string> lines = kvtest::Lines(child.standardOutput);
  // Refused, refused, refused, refused, added, the same again, other pixels refused: one row.
  // A replacement with other pixels refused, a new one added twice: two rows, 9 and 1 levels.
  // The fill refuses nothing up to 1024 rows; then a new address is refused, a known one not.
  EXPECT_THAT(lines, ::testing::Contains("answers 0 0 0 0 1 1 0 1 0 1 1 2 9 1 0 1024 0 0 1"))
      << child.standardOutput;
}

TEST(TranslatorBatch, BulkWordsGoIntoTheDrawBatch) {
  nv2a_TranslatorShutdown();
  const uint32_t words[4] = {0x00020001, 0x00040003, 0x00060005, 0x00080007};
  EXPECT_EQ(nv2a_PushMethodBatch(0x1800, words, 4), 0u);  // not initialised
  nv2a_TranslatorInit();
  PgraphState& g = nv2a_Pgraph;
  EXPECT_EQ(nv2a_PushMethodBatch(0x1804, words, 4), 0u);
  EXPECT_EQ(nv2a_PushMethodBatch(0x1800, nullptr, 4), 0u);
  EXPECT_EQ(nv2a_PushMethodBatch(0x1800, words, 0), 0u);
  EXPECT_EQ(nv2a_PushMethodBatch(0x1800, words, 4), 4u);  // outside BEGIN_END: dropped
  EXPECT_EQ(g.elementCount, 0u);
  EXPECT_EQ(g.counters.methods, 4u);
  g.beginEndOpen = 1;
  EXPECT_EQ(nv2a_PushMethodBatch(0x1800, words, 2), 2u);
  ASSERT_EQ(g.elementCount, 4u);
  EXPECT_EQ(g.elements[0], 1u);
  EXPECT_EQ(g.elements[1], 2u);
  EXPECT_EQ(g.elements[3], 4u);
  EXPECT_EQ(nv2a_PushMethodBatch(0x1808, words, 1), 1u);
  EXPECT_EQ(g.elements[4], 0x00020001u);
  EXPECT_EQ(nv2a_PushMethodBatch(0x1818, words, 3), 3u);
  EXPECT_EQ(g.inlineWordCount, 3u);
  EXPECT_EQ(g.inlineData, 1u);
  // Pending draw-arrays ranges keep index runs on the per-word path.
  g.drawArraysCount = 1;
  EXPECT_EQ(nv2a_PushMethodBatch(0x1808, words, 1), 0u);
  EXPECT_EQ(nv2a_PushMethodBatch(0x1818, words, 1), 1u);
  // A full element list drops the surplus.
  g.drawArraysCount = 0;
  g.elementCount = kElementListEntries - 3;
  EXPECT_EQ(nv2a_PushMethodBatch(0x1800, words, 4), 4u);
  EXPECT_EQ(g.elementCount, kElementListEntries - 1);
  nv2a_TranslatorShutdown();
}

TEST(TranslatorNotes, StreamsAndVertexShader) {
  // What earlier cases left in the process-wide state (a stream of slot 15, a scanout still
  // pending, a haze mode) must not decide this case.
  nv2a_Pgraph = PgraphState{};
  nv2a_Surfaces.pendingScanout = -1;
  const int32_t haze = nv2a_GetHazeMode();
  nv2a_NoteGuestVertexShader(0x142);
  EXPECT_EQ(nv2a_Pgraph.guestVertexShader, 0x142u);
  nv2a_SetVertexStream(2, 0xF8123456, 24);
  EXPECT_EQ(nv2a_Pgraph.streams[2].offset, 0x0123456u);
  EXPECT_EQ(nv2a_Pgraph.streams[2].stride, 24u);
  nv2a_SetVertexStream(16, 1, 1);  // ignored
  EXPECT_EQ(nv2a_Pgraph.streams[15].stride, 0u);
  nv2a_SetHazeMode(2);
  EXPECT_EQ(nv2a_GetHazeMode(), 2);
  EXPECT_FALSE(nv2a_ServiceScanout());
  nv2a_GameplayCapture.clearIndex = 5;
  ::testing::internal::CaptureStderr();
  nv2a_ResetGameplayCapture();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[PGRAPH-GAMEPLAY-CAPTURE-RESET]\n");
  EXPECT_EQ(nv2a_GameplayCapture.clearIndex, 0u);
  nv2a_SetHazeMode(haze);
}

TEST(TranslatorSwitches, ValueIsReadOnceAndKept) {
  static const char kName[] = "KVTEST_NV2A_SWITCH_CACHE";
  _putenv_s(kName, "first");
  EXPECT_STREQ(nv2a_EnvSwitch(kName), "first");
  _putenv_s(kName, "second");
  EXPECT_STREQ(nv2a_EnvSwitch(kName), "first");
  // Another string with the same text is another key.
  const std::string copy = kName;
  EXPECT_STREQ(nv2a_EnvSwitch(copy.c_str()), "second");
  static const char kOff[] = "KVTEST_NV2A_SWITCH_ZERO";
  _putenv_s(kOff, "0");
  EXPECT_FALSE(nv2a_SwitchOn(kOff));
  EXPECT_STREQ(nv2a_EnvSwitch(kOff), "0");  // set: on for switches that only test presence
}

TEST(TranslatorClock, MicrosecondsWithoutOverflow) {
  GpuTestClock clock;
  clock.SetFrequency(10000000);
  clock.SetCounter(25000005);
  EXPECT_EQ(nv2a_MicrosecondClock(), 2500000u);
  clock.SetCounter(INT64_MAX / 2);  // years of uptime: no overflow
  EXPECT_EQ(nv2a_MicrosecondClock(), static_cast<uint64_t>(INT64_MAX / 2) / 10);
  clock.SetTick(1234);
  clock.SetCounter(5, false);
  EXPECT_EQ(nv2a_MicrosecondClock(), 1234000u);
  clock.SetFrequency(0);
  clock.SetCounter(5);
  EXPECT_EQ(nv2a_MicrosecondClock(), 1234000u);
}

TEST(TranslatorTables, BlendFactorsAndStencilOperations) {
  const uint32_t blend[][2] = {{0x0000, 1},  {0x0001, 2}, {0x0300, 3}, {0x0301, 4}, {0x0302, 5},
                               {0x0303, 6},  {0x0304, 7}, {0x0305, 8}, {0x0306, 9}, {0x0307, 10},
                               {0x0308, 11}, {0x8001, 2}, {0x8004, 2}, {0xFFFF, 2}};
  for (const auto& row : blend) EXPECT_EQ(nv2a_BlendFactorToHost(row[0]), row[1]) << row[0];
  const uint32_t stencil[][2] = {{0x0000, 2}, {0x150A, 6}, {0x1E00, 1}, {0x1E01, 3}, {0x1E02, 4},
                                 {0x1E03, 5}, {0x8507, 7}, {0x8508, 8}, {0x0001, 1}, {0x1E04, 1}};
  for (const auto& row : stencil) EXPECT_EQ(nv2a_StencilOpToHost(row[0]), row[1]) << row[0];
}

TEST(TranslatorRecords, DecodeVertexAndRowHash) {
  const float record[6] = {1.0f, 2.0f, 3.0f, 0.5f, 64.0f, 32.0f};
  Nv2aDecodedVertex v{};
  nv2a_DecodeVertex(&v, reinterpret_cast<const uint8_t*>(record), 24, true, 128, 64);
  EXPECT_EQ(v.x, 1.0f);
  EXPECT_EQ(v.w, 0.5f);
  EXPECT_EQ(v.color, 0xFFFFFFFFu);
  EXPECT_EQ(v.u, 0.5f);
  EXPECT_EQ(v.v, 0.5f);
  nv2a_DecodeVertex(&v, reinterpret_cast<const uint8_t*>(record), 12, false, 0, 0);
  EXPECT_EQ(v.z, 3.0f);
  EXPECT_EQ(v.w, 1.0f);
  EXPECT_EQ(v.u, 0.0f);
  nv2a_DecodeVertex(&v, reinterpret_cast<const uint8_t*>(record), 20, true, 0, 64);
  EXPECT_EQ(v.u, 64.0f);  // a zero size leaves u and v as they are
  EXPECT_EQ(v.v, 0.0f);

  EXPECT_EQ(nv2a_HashRowsFnv(nullptr, 0, 0, 0, 0), 0x811C9DC5u);
  const uint8_t bytes[] = {'a', 'x', 'x', 'b'};
  EXPECT_EQ(nv2a_HashRowsFnv(bytes, 0, 1, 1, 1), 0xE40C292Cu);  // FNV-1a of "a"
  // Two rows of one byte, pitch 3: "ab".
  EXPECT_EQ(nv2a_HashRowsFnv(bytes, 0, 3, 1, 2), 0x4D2505CAu);
}

// A depth-sampling pass as the game draws it: bound zeta and colour of one size, stage 1 on
// the zeta surface, depth test on and writes off, and the game's program hash.
TEST(TranslatorPredicates, DepthSamplingPass) {
  // Surfaces that earlier tests left may hold objects of devices that are gone (or stand-ins):
  // the shutdown below would release them.
  PgraphSurfaces& s = nv2a_Surfaces;
  s = PgraphSurfaces{};
  s.boundColor = s.boundZeta = s.lastDrawn = s.resolvedCandidate = s.pendingScanout = -1;
  nv2a_TranslatorInit();
  PgraphState& g = nv2a_Pgraph;
  nv2a_DepthSamplingProgramHash = 0x5EED1234;
  g.programHash = 0x5EED1234;
  s.boundColor = 1;
  s.boundZeta = 2;
  s.color[1].physicalWidth = s.zeta[2].physicalWidth = 1280;
  s.color[1].physicalHeight = s.zeta[2].physicalHeight = 960;
  s.color[1].logicalWidth = 640;
  s.color[1].logicalHeight = 480;
  s.zeta[2].inUse = 1;
  s.zeta[2].writeSerial = 7;
  s.zeta[2].offset = 0x1200000;
  g.depthTestEnable = 1;
  g.depthWriteEnable = 0;
  g.textureDmaB.base = 0x1000000;
  g.stages[1] = PgraphTextureStage{0x200000, 0x3F02, 0, 0, 0, 0, (640u << 16) | 480, 0, 1};
  const Nv2aDepthSamplingProgram program{1, 16, 1};
  EXPECT_EQ(nv2a_DetectDepthSamplingPass(program), 2u);
  // Each condition on its own turns it off.
  EXPECT_EQ(nv2a_DetectDepthSamplingPass({1, 16, 0}), 0u);
  g.depthWriteEnable = 1;
  EXPECT_EQ(nv2a_DetectDepthSamplingPass(program), 0u);
  g.depthWriteEnable = 0;
  g.stages[1].format = 0x3F00;  // DMA A, whose base is 0
  EXPECT_EQ(nv2a_DetectDepthSamplingPass(program), 0u);
  g.stages[1].format = 0x3F02;
  s.zeta[2].writeSerial = 0;
  EXPECT_EQ(nv2a_DetectDepthSamplingPass(program), 0u);
  s.zeta[2].writeSerial = 7;
  g.programHash = 1;
  EXPECT_EQ(nv2a_DetectDepthSamplingPass(program), 0u);
  s.boundColor = s.boundZeta = -1;
  s.zeta[2] = PgraphZetaSurface{};
  s.color[1] = PgraphSurface{};
  nv2a_TranslatorShutdown();
}

// ---- gates read from the environment once per process ----

KV_CHILD_CASE(Nv2aGates) {
  GpuTestClock clock;
  const char* gate = std::getenv("KVTEST_GATE_PATH");
  std::string line;
  auto note = [&line](bool value) { line += value ? '1' : '0'; };
  note(nv2a_GuestDepthGateOpen());  // file absent: closed
  HANDLE file = CreateFileA(gate, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  CloseHandle(file);
  clock.AdvanceMs(249);
  note(nv2a_GuestDepthGateOpen());  // too soon: the old answer
  clock.AdvanceMs(1);
  note(nv2a_GuestDepthGateOpen());  // 250 ms: looks again
  DeleteFileA(gate);
  clock.AdvanceMs(249);
  note(nv2a_GuestDepthGateOpen());
  clock.AdvanceMs(1);
  note(nv2a_GuestDepthGateOpen());
  line += ' ';
  note(nv2a_PreciseDepthEnabled());
  line += ' ';
  for (uint32_t draw : {0u, 99u, 100u}) {
    nv2a_Pgraph.counters.draws = draw;
    note(nv2a_DepthTraceActive());
  }
  line += ' ';
  note(nv2a_SurfaceTraceGateOpen());  // starts the delay
  clock.AdvanceMs(999);
  note(nv2a_SurfaceTraceGateOpen());
  clock.AdvanceMs(1);
  note(nv2a_SurfaceTraceGateOpen());
  line += ' ';
  note(nv2a_TracePgraphDraws());
  note(nv2a_TracePgraphTextures());
  std::printf("gates=%s\n", line.c_str());
  return 0;
}

KV_CHILD_CASE(Nv2aGatesUnset) {
  std::printf("gates=%d%d%d%d\n", nv2a_GuestDepthGateOpen() ? 1 : 0,
              nv2a_PreciseDepthEnabled() ? 1 : 0, nv2a_DepthTraceActive() ? 1 : 0,
              nv2a_SurfaceTraceGateOpen() ? 1 : 0);
  return 0;
}

TEST(TranslatorGates, GateFilesPolledEvery250Milliseconds) {
  kvtest::TempFolder folder;
  const std::string gate = kvtest::Utf8(folder.Join(L"gate.txt"));
  const kvtest::ChildResult child =
      kvtest::RunChild("Nv2aGates", {{"KVTEST_GATE_PATH", gate},
                                     {"KESTRION_TEST_GUEST_DEPTH", "1"},
                                     {"KESTRION_TEST_GUEST_DEPTH_GATE_FILE", gate},
                                     {"KESTRION_TEST_PRECISE_DEPTH", "1"},
                                     {"KESTRION_TRACE_DEPTH_METHODS", "1"},
                                     {"KESTRION_TRACE_DEPTH_MAX", "100"},
                                     {"KESTRION_TRACE_SURFACE_TEXTURES", "1"},
                                     {"KESTRION_TRACE_SURFACE_DELAY_MS", "0x3E8"},
                                     {"KESTRION_TRACE_PGRAPH_DRAWS", "0"},
                                     {"KESTRION_TRACE_PGRAPH_TEXTURES", "yes"}});
  EXPECT_EQ(child.exitCode, 0u) << child.standardError;
  EXPECT_THAT(child.standardOutput, HasSubstr("gates=00110 1 110 001 01"));
  const kvtest::ChildResult unset = kvtest::RunChild("Nv2aGatesUnset");
  EXPECT_THAT(unset.standardOutput, HasSubstr("gates=1000"));
}

}  // namespace

// The texture and vertex-program rows of the translator's diagnostics over scripted requests:
// the packed-YUV change trace with its lit-sample count in both byte orders, the converted
// pictures it dumps (equal to what was uploaded), the stage-2 byte maxima of 16-bit textures on
// every request, the program-state lines of the vertex-program update with the constants as the
// device got them, the filters they share with the draw table, and every cap. Each switch
// setting runs in a child process (switches are read once); the uploads and the device calls are
// the same with the rows on and off.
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
#include "tests/nv2a/recording_textures.h"
#include "tests/nv2a/texture_fixture.h"

extern uint32_t StandUpFlag;

namespace {

using kvdiag::CountOf;
using kvdiag::Lines;
using kvdiag::TgaHeader;
using ::testing::HasSubstr;
using ::testing::Not;
using nv2atest::Control0;
using nv2atest::Format;
using nv2atest::Rect;
using nv2atest::RecordingTextures;
using nv2atest::SetStage;

constexpr uint32_t kYuy2 = 0x100000;  // 64 x 16, Y0 U Y1 V
constexpr uint32_t kUyvy = 0x200000;  // 64 x 16, U Y0 V Y1
constexpr uint32_t kSixteen = 0x300000;
constexpr uint32_t kSky16 = 0x310000;

// A packed-YUV frame with every texel black: luma 0, chroma 0x80, in the format's byte order.
std::vector<uint8_t> BlackFrame(uint32_t width, uint32_t height, bool uFirst) {
  std::vector<uint8_t> bytes(size_t{width} * height * 2);
  for (size_t i = 0; i < bytes.size(); i += 2) {
    bytes[i] = uFirst ? 0x80 : 0x00;
    bytes[i + 1] = uFirst ? 0x00 : 0x80;
  }
  return bytes;
}

struct TextureRun {
  kvtest::GpuMemory gpu;
  RecordingTextures textures;

  TextureRun() {
    nv2a_ReleaseTextureCache();
    nv2a_Pgraph = PgraphState{};
    nv2a_Surfaces.frameGeneration = 1;
    nv2a_ResetTextureRowsForTest();
  }
  ~TextureRun() { nv2a_ReleaseTextureCache(); }

  void Write(uint32_t address, const std::vector<uint8_t>& bytes) {
    gpu.Guest().Write(address, bytes.data(), bytes.size());
  }
  // Asks for the stage's texture and prints what the device was given: the texture's level 0 as
  // an FNV hash, so two runs can be compared line for line.
  HostTexture* Prepare(uint32_t stage) {
    HostTexture* texture = nv2a_PrepareStageTexture(textures.Device(), stage);
    if (texture == nullptr) {
      std::printf("stage%u none\n", stage);
    } else {
      const std::vector<uint8_t>& level = RecordingTextures::Level(texture, 0);
      std::printf("stage%u level=%08X\n", stage,
                  nv2a_HashRowsFnv(level.data(), 0, 0, static_cast<uint32_t>(level.size()), 1));
    }
    return texture;
  }
};

// Writes a host texture's level 0 beside the dumps, for the parent to compare.
void SaveLevel(const HostTexture* texture, const std::string& path) {
  if (texture == nullptr || path.empty()) return;
  const std::vector<uint8_t>& level = RecordingTextures::Level(texture, 0);
  if (FILE* file = std::fopen(path.c_str(), "wb")) {
    std::fwrite(level.data(), 1, level.size(), file);
    std::fclose(file);
  }
}

// Stage 0: a YUY2 frame, asked for three times (new, unchanged, changed outside the samples).
// Stage 1: a UYVY frame with one lit luma and one lit chroma sample. Stage 2: a 16-bit linear
// texture, then a swizzled 16-bit texture twice in one generation, then a 32-bit one. Stage 3:
// the swizzled 16-bit texture. Stage 0: a 16-bit texture.
KV_CHILD_CASE(Nv2aTextureRowsRun) {
  TextureRun run;
  PgraphState& g = nv2a_Pgraph;
  // 1024 texels: samples 0, 257, 514 and 771. Texel 514 is row 8, column 2.
  std::vector<uint8_t> yuy2 = BlackFrame(64, 16, false);
  yuy2[8 * 128 + 2 * 2] = 0x40;
  run.Write(kYuy2, yuy2);
  SetStage(0, kYuy2, Format(0x24, 0, 0), Control0(), 0, Rect(64, 16));
  g.counters.draws = 6;
  run.Prepare(0);
  run.Prepare(0);
  yuy2[2] = 0x60;  // texel 1's luma: not a sample, still a change
  run.Write(kYuy2, yuy2);
  g.counters.draws = 41;
  HostTexture* stage0 = run.Prepare(0);

  // Texel 257 (row 4, column 1) lit in luma, texel 771 (row 12, column 3) in chroma only.
  std::vector<uint8_t> uyvy = BlackFrame(64, 16, true);
  uyvy[4 * 128 + 2 * 1 + 1] = 0x7F;
  uyvy[12 * 128 + 2 * 3] = 0x81;
  run.Write(kUyvy, uyvy);
  SetStage(1, kUyvy, Format(0x25, 0, 0), Control0(), 0, Rect(64, 16));
  HostTexture* stage1 = run.Prepare(1);

  // 4 x 4 texels of two bytes; the maxima 0x9A (first byte) and 0xE1 (second) in different
  // texels, the last texel holding both bytes' second largest values.
  std::vector<uint8_t> sixteen(32, 0x01);
  sixteen[5 * 2] = 0x9A;
  sixteen[11 * 2 + 1] = 0xE1;
  sixteen[15 * 2] = 0x99;
  sixteen[15 * 2 + 1] = 0xE0;
  run.Write(kSixteen, sixteen);
  SetStage(2, kSixteen, Format(0x17, 2, 2), Control0(), 8u << 16);
  run.Prepare(2);
  std::vector<uint8_t> sky(32, 0x00);
  sky[0] = 0x33;
  sky[31] = 0x44;
  run.Write(kSky16, sky);
  SetStage(2, kSky16, Format(0x28, 2, 2), Control0());
  run.Prepare(2);
  run.Prepare(2);  // the fast path: no guest read for the upload, still a line
  SetStage(3, kSky16, Format(0x28, 2, 2), Control0());
  run.Prepare(3);
  SetStage(2, kSixteen, Format(0x06, 1, 1), Control0());
  run.Prepare(2);
  SetStage(0, kSixteen, Format(0x17, 2, 2), Control0(), 8u << 16);
  run.Prepare(0);

  const char* prefix = std::getenv("KESTRION_DUMP_PACKED_YUV_PREFIX");
  if (prefix != nullptr && prefix[0] != '\0') {
    SaveLevel(stage0, std::string(prefix) + "-host0.bin");
    SaveLevel(stage1, std::string(prefix) + "-host1.bin");
  }
  return 0;
}

// Stage 0: 140 changes of an 8 x 2 YUY2 frame; stage 1: 10 changes.
KV_CHILD_CASE(Nv2aTextureRowsCaps) {
  TextureRun run;
  std::vector<uint8_t> frame = BlackFrame(8, 2, false);
  for (uint32_t i = 0; i < 140; ++i) {
    frame[0] = static_cast<uint8_t>(i);
    frame[1] = static_cast<uint8_t>(i >> 8);
    run.Write(kYuy2, frame);
    SetStage(0, kYuy2, Format(0x24, 0, 0), Control0(), 0, Rect(8, 2));
    run.Prepare(0);
  }
  for (uint32_t i = 0; i < 10; ++i) {
    frame[5] = static_cast<uint8_t>(i + 1);
    run.Write(kUyvy, frame);
    SetStage(1, kUyvy, Format(0x24, 0, 0), Control0(), 0, Rect(8, 2));
    run.Prepare(1);
  }
  return 0;
}

kvtest::ChildResult RunTextures(const char* name, const std::vector<kvtest::EnvChange>& set) {
  return kvdiag::RunSwitched(name,
                             {"KESTRION_TRACE_PACKED_YUV", "KESTRION_TRACE_SKY_TEXTURES",
                              "KESTRION_DUMP_PACKED_YUV_PREFIX",
                              "KESTRION_VALIDATE_STATIC_TEXTURES"},
                             set);
}

TEST(Nv2aTextureRows, PackedYuvTraceCountsLitSamplesInBothByteOrders) {
  const kvtest::ChildResult child =
      RunTextures("Nv2aTextureRowsRun", {{"KESTRION_TRACE_PACKED_YUV", "0"}});
  const std::string err = Lines(child.standardError);
  EXPECT_THAT(err, HasSubstr("[PGRAPH-YUV] draw=7 stage=0 change=0 off=00100000 fmt=24 "
                             "size=64x16 hash="));
  EXPECT_THAT(err, HasSubstr(" lit=1/4\n[PGRAPH-YUV] draw=42 stage=0 change=1 off=00100000 "));
  EXPECT_THAT(err, HasSubstr("[PGRAPH-YUV] draw=42 stage=1 change=0 off=00200000 fmt=25 "
                             "size=64x16 hash="));
  EXPECT_THAT(err, HasSubstr(" lit=2/4\n"));
  // Unchanged bytes, and 16-bit colour textures, print nothing.
  EXPECT_EQ(CountOf(err, "[PGRAPH-YUV] "), 3u);
  EXPECT_EQ(CountOf(err, "[PGRAPH-SKY-TEX]"), 0u);
  // The hash printed is the FNV-1a of level 0's rows.
  std::vector<uint8_t> frame = BlackFrame(64, 16, true);
  frame[4 * 128 + 3] = 0x7F;
  frame[12 * 128 + 6] = 0x81;
  char hash[32];
  std::snprintf(hash, sizeof hash, "hash=%08X lit=2/4",
                nv2a_HashRowsFnv(frame.data(), 0, 128, 128, 16));
  EXPECT_THAT(err, HasSubstr(hash));
}

TEST(Nv2aTextureRows, SkyTextureMaximaOnEveryStageTwoRequest) {
  const kvtest::ChildResult child =
      RunTextures("Nv2aTextureRowsRun", {{"KESTRION_TRACE_SKY_TEXTURES", "1"}});
  const std::string err = Lines(child.standardError);
  EXPECT_THAT(err, HasSubstr("[PGRAPH-SKY-TEX] stage2 draw=42 off=00300000 fmt=17 size=4x4 "
                             "max=9A/E1\n"));
  EXPECT_EQ(CountOf(err, "[PGRAPH-SKY-TEX] stage2 draw=42 off=00310000 fmt=28 size=4x4 "
                         "max=33/44\n"),
            2u);
  // Not on stage 3, not for 32-bit or packed-YUV textures, not on stage 0.
  EXPECT_EQ(CountOf(err, "[PGRAPH-SKY-TEX]"), 3u);
  EXPECT_EQ(CountOf(err, "[PGRAPH-YUV]"), 0u);
}

TEST(Nv2aTextureRows, UploadsAreTheSameWithTheRowsOnAndOff) {
  kvtest::TempFolder folder;
  const std::string prefix = kvtest::Utf8(folder.Join(L"yuv"));
  const kvtest::ChildResult off = RunTextures("Nv2aTextureRowsRun", {});
  const kvtest::ChildResult on =
      RunTextures("Nv2aTextureRowsRun", {{"KESTRION_TRACE_PACKED_YUV", "1"},
                                         {"KESTRION_TRACE_SKY_TEXTURES", "1"},
                                         {"KESTRION_DUMP_PACKED_YUV_PREFIX", prefix}});
  EXPECT_EQ(CountOf(Lines(off.standardOutput), "level="), 10u);
  EXPECT_EQ(Lines(on.standardOutput), Lines(off.standardOutput));
  const std::string quiet = Lines(off.standardError);
  for (const char* tag : {"[PGRAPH-YUV]", "[PGRAPH-SKY-TEX]"}) {
    EXPECT_THAT(quiet, Not(HasSubstr(tag)));
  }
}

TEST(Nv2aTextureRows, PackedYuvDumpsAreTheUploadedPictureWhenTheBytesChanged) {
  kvtest::TempFolder folder;
  const std::string prefix = kvtest::Utf8(folder.Join(L"yuv"));
  const kvtest::ChildResult child =
      RunTextures("Nv2aTextureRowsRun", {{"KESTRION_DUMP_PACKED_YUV_PREFIX", prefix}});
  const std::string err = Lines(child.standardError);
  EXPECT_EQ(CountOf(err, "[PGRAPH-YUV] dumped converted frame "), 3u);
  EXPECT_THAT(err, HasSubstr("[PGRAPH-YUV] dumped converted frame " + prefix + "-0002.tga\n"));
  const std::string first = kvdiag::ReadAll(prefix + "-0000.tga");
  const std::string changed = kvdiag::ReadAll(prefix + "-0001.tga");
  const std::string uyvy = kvdiag::ReadAll(prefix + "-0002.tga");
  const std::string host0 = kvdiag::ReadAll(prefix + "-host0.bin");
  const std::string host1 = kvdiag::ReadAll(prefix + "-host1.bin");
  ASSERT_EQ(host0.size(), 64u * 16 * 4);
  ASSERT_EQ(host1.size(), 64u * 16 * 4);
  EXPECT_EQ(changed, TgaHeader(64, 16) + host0);
  EXPECT_EQ(uyvy, TgaHeader(64, 16) + host1);
  // The first picture is the frame before its change: it differs from the later upload in the
  // changed texel only.
  ASSERT_EQ(first.size(), changed.size());
  size_t differing = 0;
  for (size_t i = 18; i < first.size(); i += 4) {
    differing += first.compare(i, 4, changed, i, 4) != 0 ? 1 : 0;
  }
  EXPECT_EQ(differing, 1u);
  EXPECT_FALSE(kvdiag::Exists(prefix + "-0003.tga"));
  // Black converts to black with full alpha.
  EXPECT_EQ(uyvy.substr(18, 4), std::string("\0\0\0\xFF", 4));
}

TEST(Nv2aTextureRows, TraceAndDumpCapsPerStage) {
  kvtest::TempFolder folder;
  const std::string prefix = kvtest::Utf8(folder.Join(L"cap"));
  const kvtest::ChildResult child =
      RunTextures("Nv2aTextureRowsCaps", {{"KESTRION_TRACE_PACKED_YUV", "1"},
                                          {"KESTRION_DUMP_PACKED_YUV_PREFIX", prefix}});
  const std::string err = Lines(child.standardError);
  EXPECT_EQ(CountOf(err, "[PGRAPH-YUV] draw=1 stage=0 "), 128u);
  EXPECT_THAT(err, HasSubstr("stage=0 change=127 "));
  EXPECT_EQ(CountOf(err, "[PGRAPH-YUV] draw=1 stage=1 "), 10u);
  EXPECT_EQ(CountOf(err, "[PGRAPH-YUV] dumped converted frame "), 16u);
  // Eight pictures a stage, numbered across stages.
  for (uint32_t i = 0; i < 16; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "-%04u.tga", i);
    EXPECT_TRUE(kvdiag::Exists(prefix + name)) << name;
  }
  EXPECT_FALSE(kvdiag::Exists(prefix + "-0016.tga"));
}

TEST(Nv2aTextureRows, OverlongDumpPrefixSkipsEachPictureWithOneLine) {
  const std::string prefix(kCapturePathLength - 6, 'y');
  const kvtest::ChildResult child =
      RunTextures("Nv2aTextureRowsRun", {{"KESTRION_DUMP_PACKED_YUV_PREFIX", prefix}});
  const std::string err = Lines(child.standardError);
  EXPECT_EQ(CountOf(err, "[PGRAPH-CAPTURE-SKIPPED] converted frame:"), 3u);
  EXPECT_EQ(CountOf(err, "dumped converted frame"), 0u);
}

// ---- the vertex-program update's program-state trace ----

constexpr uint32_t kProgramWords[4] = {0x11, 0x0020001Bu, 0x0836106Cu, 0x2F0007F9u};

uint32_t ProgramHash() {
  uint32_t hash = 2166136261u;
  const auto* bytes = reinterpret_cast<const uint8_t*>(kProgramWords);
  for (uint32_t i = 0; i < 16; ++i) hash = (hash ^ bytes[i]) * 16777619u;
  return hash;
}

std::string Hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", value);
  return text;
}

// Twenty updates of one program, draws 1..20, bases alternating 0x800000 and 0x900000, with
// the constants of the projection repair, which changes c1.y in the copy the device gets.
KV_CHILD_CASE(Nv2aVshProgramStateRun) {
  kvfixture::RecordingDevice device;
  nv2a_ResetFilterRowsForTest();
  StandUpFlag = std::getenv("KVTEST_STANDUP") != nullptr ? 1 : 0;
  PgraphState& g = nv2a_Pgraph;
  g = PgraphState{};
  std::memcpy(g.program[0], kProgramWords, sizeof kProgramWords);
  g.programStart = 0;
  g.transformMode = 2;
  g.guestVertexShader = 4;
  const float c0[4] = {1.0f, 1.0f, 0.0f, 0.0f}, c1[4] = {-0.53125f, 3.0f, 0.0f, 0.0f},
              c7[4] = {0.0f, 2.5f, 0.0f, 0.0f}, c191[4] = {1.0f, 2.0f, 3.0f, 4.0f};
  std::memcpy(g.constants[0], c0, 16);
  std::memcpy(g.constants[1], c1, 16);
  std::memcpy(g.constants[7], c7, 16);
  std::memcpy(g.constants[191], c191, 16);
  g.colorOffset = kMainColorBuffer;
  g.combinerControl = 0xC0C0;
  g.textureShaderProgram = 0x1234;
  g.finalCombinerInputs[0] = 0xAAAA0001;
  g.finalCombinerInputs[1] = 0xBBBB0002;
  g.finalCombinerConstants[0] = 0xCC;
  g.finalCombinerConstants[1] = 0xDD;
  g.combinerColorInputs[5] = 0x5555;
  g.vertexDmaA.base = 0x800000;
  g.vertexArrays[3].format = 0x1042;
  g.vertexArrays[3].offset = 0x10;
  g.stages[1].offset = 0x40000;
  g.stages[1].format = 0x12345678;
  for (uint32_t draw = 0; draw < 20; ++draw) {
    g.counters.draws = draw;
    if (nv2a_UpdateVertexProgram(draw % 2 == 0 ? 0x800000 : 0x900000, 16) == 0) return 2;
  }
  // The registers keep what the guest wrote; the update handed the device the repaired copy.
  std::printf("register c1.y=%g handles=%zu\n", g.constants[1][1],
              device.CallsNamed("d3d8_CreateVertexShaderHandle").size());
  return 0;
}

kvtest::ChildResult RunProgramState(const std::vector<kvtest::EnvChange>& set) {
  kvtest::ChildResult child = kvdiag::RunSwitched(
      "Nv2aVshProgramStateRun",
      {"KESTRION_TRACE_VSH_STATE_HASH", "KESTRION_TRACE_VSH_STATE_BASE",
       "KESTRION_TRACE_VSH_STATE_AFTER_STANDUP", "KESTRION_TEST_REPAIR_HUMVEE_PRISTINE_BACK",
       "KVTEST_STANDUP"},
      set);
  EXPECT_EQ(Lines(child.standardOutput), "register c1.y=3 handles=1\n");
  return child;
}

TEST(Nv2aVshProgramState, EverySelectedUpdatePrintsTheWholeStateUpToTheCap) {
  const std::string hash = Hex(ProgramHash());
  const std::string err =
      Lines(RunProgramState({{"KESTRION_TRACE_VSH_STATE_HASH", hash}}).standardError);
  EXPECT_THAT(err, HasSubstr("[PGRAPH-VSH-PROGRAM-STATE] sample=0 draw=1 hash=" + hash +
                             " target=0339C000 comb=0000C0C0 stage=00001234 "
                             "final=AAAA0001/BBBB0002\n  c00=(1, 1, 0, 0)\n"
                             "  c01=(-0.53125, -0.53125, 0, 0)\n"));
  EXPECT_THAT(err, HasSubstr("  c07=(0, 2.5, 0, 0)\n"));
  EXPECT_THAT(err, HasSubstr("  c191=(1, 2, 3, 4)\n  array0 off=00800000 fmt=00000000\n"));
  EXPECT_THAT(err, HasSubstr("  array3 off=00800010 fmt=00001042\n"));
  EXPECT_THAT(err, HasSubstr("  stage5 color=00005555/"));
  EXPECT_THAT(err, HasSubstr("  tex1 addr=00040000 fmt=12345678 "));
  EXPECT_THAT(err, HasSubstr("  final inputs=AAAA0001/BBBB0002 constants=000000CC/000000DD\n"));
  EXPECT_THAT(err, HasSubstr("[PGRAPH-VSH-PROGRAM-STATE] sample=15 draw=16 "));
  EXPECT_THAT(err, Not(HasSubstr("draw=17 ")));
  // One line each: 192 constants, 16 arrays, 8 combiner stages, 4 texture stages, the final
  // words.
  EXPECT_EQ(CountOf(err, "[PGRAPH-VSH-PROGRAM-STATE] "), 16u);
  EXPECT_EQ(CountOf(err, "\n  c"), 16u * 192);
  EXPECT_EQ(CountOf(err, "\n  array"), 16u * 16);
  EXPECT_EQ(CountOf(err, "\n  stage"), 16u * 8);
  EXPECT_EQ(CountOf(err, "\n  tex"), 16u * 4);
  EXPECT_EQ(CountOf(err, "\n  final inputs="), 16u);
  EXPECT_EQ(CountOf(err, "\n"), 16u * (1 + 192 + 16 + 8 + 4 + 1));
  // The draw table's own row is printed by the draw, not by the update.
  EXPECT_THAT(err, Not(HasSubstr("[PGRAPH-VSH-STATE]")));
}

TEST(Nv2aVshProgramState, TheDrawTableFiltersSelectTheUpdates) {
  const std::string hash = Hex(ProgramHash());
  struct Case {
    std::vector<kvtest::EnvChange> set;
    uint32_t lines;
    const char* first;  // the first header's draw, or null
  };
  const Case cases[] = {
      {{}, 0, nullptr},
      {{{"KESTRION_TRACE_VSH_STATE_HASH", Hex(ProgramHash() ^ 1)}}, 0, nullptr},
      {{{"KESTRION_TRACE_VSH_STATE_HASH", hash}, {"KESTRION_TRACE_VSH_STATE_BASE", "0x900000"}},
       10,
       "sample=0 draw=2 "},
      {{{"KESTRION_TRACE_VSH_STATE_HASH", hash}, {"KESTRION_TRACE_VSH_STATE_AFTER_STANDUP", "1"}},
       0,
       nullptr},
      {{{"KESTRION_TRACE_VSH_STATE_HASH", hash},
        {"KESTRION_TRACE_VSH_STATE_AFTER_STANDUP", "1"},
        {"KVTEST_STANDUP", "1"}},
       16,
       "sample=0 draw=1 "},
  };
  for (const Case& c : cases) {
    std::string name;
    for (const kvtest::EnvChange& change : c.set) name += change.first + " ";
    const std::string err = Lines(RunProgramState(c.set).standardError);
    EXPECT_EQ(CountOf(err, "[PGRAPH-VSH-PROGRAM-STATE] "), c.lines) << name;
    if (c.first != nullptr) {
      EXPECT_THAT(err, HasSubstr(std::string("[PGRAPH-VSH-PROGRAM-STATE] ") + c.first)) << name;
    } else {
      EXPECT_EQ(err, "") << name;
    }
  }
}

}  // namespace

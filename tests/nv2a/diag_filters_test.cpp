// The window and filter rows of the draw pair's switch table over a scripted run of immediate and
// vertex-array draws: which lines each switch setting prints and which it does not, the window
// rule's edges, the caps, the full-target capture's cover rule and the capture files written
// through fake sinks. Every setting runs in a child process (switches are read once).
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "bench/testbench.h"
#include "runtime/nv2a/nv2a_internal.h"
#include "tests/nv2a/diag_fixture.h"
#include "tests/fixtures/recording_device.h"

extern uint32_t GameplayReachedFlag;
extern uint32_t StandUpFlag;

namespace {

using kvdiag::CountOf;
using kvdiag::Lines;

using ::testing::HasSubstr;
using ::testing::Not;

constexpr uint32_t kTarget = kMainColorBuffer;  // 640 x 480
constexpr uint32_t kSmallTarget = 0x1800000;    // 320 x 240, made at draw count 8
constexpr uint32_t kSource = 0x2000000;         // a colour surface sampled by stage 0
constexpr uint32_t kFontTexture = 0x3000000;
constexpr uint32_t kProgram = 0x5EEDF00D;  // the program hash of draws 8 and 9
constexpr uint32_t kArrayBase = 0x800000;
constexpr uint32_t kLargeBase = 0xA00000;

uint32_t FloatBits(float f) {
  uint32_t word;
  std::memcpy(&word, &f, sizeof word);
  return word;
}

// ---- the window rule and the cover rule ----

TEST(Nv2aFilterRows, WindowRuleEdges) {
  struct Case {
    uint32_t draw;
    uint64_t first, count;
    bool inside;
    uint32_t relative;
  };
  const Case cases[] = {
      {4, 5, 3, false, 0},
      {5, 5, 3, true, 0},
      {7, 5, 3, true, 2},
      {8, 5, 3, false, 0},
      {5, 5, 0, false, 0},
      {1, 0, 1, true, 0},
      {2, 0, 1, false, 0},
      {1, 1, 2, true, 0},
      {2, 0, 2, true, 1},
      {0, 0, 5, false, 0},
      // A window reaching past the last draw number neither wraps nor misses its end.
      {0xFFFFFFFFu, 0xFFFFFFF0u, 0x100000000ull, true, 15},
      {0xFFFFFFFFu, 0x100000000ull, 1, false, 0},
  };
  for (const Case& c : cases) {
    uint32_t relative = 12345;
    EXPECT_EQ(nv2a_DrawInWindow(c.draw, c.first, c.count, &relative), c.inside)
        << c.draw << " in " << c.first << "+" << c.count;
    if (c.inside) {
      EXPECT_EQ(relative, c.relative) << c.draw;
    }
  }
  EXPECT_TRUE(nv2a_DrawInWindow(3, 2, 4, nullptr));
}

// An immediate draw's packed vertices (11 words, position first).
struct PackedDraw {
  std::vector<uint32_t> words;
  Nv2aDrawTrace trace{};
  PackedDraw(std::initializer_list<std::pair<float, float>> corners) {
    for (const auto& [x, y] : corners) {
      uint32_t v[11] = {FloatBits(x), FloatBits(y)};
      words.insert(words.end(), v, v + 11);
    }
    trace.kind = Nv2aDrawKind::kImmediate;
    trace.guestVertices = static_cast<uint32_t>(corners.size());
    trace.guestData = words.data();
    trace.guestStride = 44;
  }
};

TEST(Nv2aFilterRows, CoverRuleNeedsNinetyPercentOfBothSides) {
  EXPECT_TRUE(nv2a_VerticesCoverTarget(PackedDraw({{0, 0}, {640, 480}}).trace, 640, 480));
  // Exactly 90 % of each side is enough, a little less is not.
  EXPECT_TRUE(nv2a_VerticesCoverTarget(PackedDraw({{32, 24}, {608, 456}}).trace, 640, 480));
  EXPECT_FALSE(nv2a_VerticesCoverTarget(PackedDraw({{32, 24}, {607.5f, 456}}).trace, 640, 480));
  EXPECT_FALSE(nv2a_VerticesCoverTarget(PackedDraw({{32, 24}, {608, 455.5f}}).trace, 640, 480));
  // Against a larger host size the same quad is too small.
  EXPECT_FALSE(nv2a_VerticesCoverTarget(PackedDraw({{0, 0}, {640, 480}}).trace, 1280, 960));
  // The span counts, wherever the vertices lie and in whatever order.
  EXPECT_TRUE(
      nv2a_VerticesCoverTarget(PackedDraw({{700, 500}, {-10, 10}, {300, -5}}).trace, 640, 480));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(
      nv2a_VerticesCoverTarget(PackedDraw({{0, 0}, {640, 480}, {nan, 0}}).trace, 640, 480));
  EXPECT_FALSE(nv2a_VerticesCoverTarget(PackedDraw({{0, 0}, {640, 480}}).trace, 0, 480));
  PackedDraw none({{0, 0}, {640, 480}});
  none.trace.guestData = nullptr;
  EXPECT_FALSE(nv2a_VerticesCoverTarget(none.trace, 640, 480));
}

// ---- the scripted run ----

std::vector<std::string> g_sinkCalls;
int g_textureA, g_textureB, g_textureC;

const char* TextureName(void* texture) {
  if (texture == &g_textureA) return "target";
  if (texture == &g_textureB) return "small";
  if (texture == &g_textureC) return "source";
  return "unknown";
}

// Writes the texture's name into the file, so the test sees what went where.
int FakeTextureCapture(void* texture, const char* path) {
  g_sinkCalls.push_back(std::string("bmp ") + TextureName(texture) + " " + path);
  // Only names in a folder become files: the short prefixes of the table stay names.
  if (std::strpbrk(path, "\\/") == nullptr) return 1;
  if (FILE* file = std::fopen(path, "wb")) {
    std::fputs(TextureName(texture), file);
    std::fclose(file);
  }
  return 1;
}
int FakeBlit(void* texture, void*, uint32_t width, uint32_t height) {
  g_sinkCalls.push_back(std::string("blit ") + TextureName(texture) + " " + std::to_string(width) +
                        "x" + std::to_string(height));
  return 1;
}
void FakeBackBufferCapture(const char* path) {
  g_sinkCalls.push_back(std::string("backbuffer ") + (path != nullptr ? path : "(present)"));
}

struct Run {
  kvfixture::RecordingDevice device;
  std::vector<uint8_t> vertices = std::vector<uint8_t>(600 * 24);

  Run() {
    const Nv2aCaptureSinks sinks{&FakeTextureCapture, &FakeBlit, &FakeBackBufferCapture, nullptr};
    nv2a_SetCaptureSinks(&sinks);
    nv2a_ResetFilterRowsForTest();
    for (size_t i = 0; i < vertices.size(); ++i) vertices[i] = static_cast<uint8_t>(i);
    PgraphSurfaces& s = nv2a_Surfaces;
    s = PgraphSurfaces{};
    s.boundZeta = -1;
    Surface(0, kTarget, 640, 480, &g_textureA, 0);
    Surface(1, kSmallTarget, 320, 240, &g_textureB, 8);
    Surface(2, kSource, 256, 256, &g_textureC, 0);
    G().surfaceClipHorizontal = 640u << 16;
    G().surfaceClipVertical = 480u << 16;
  }
  static PgraphState& G() { return nv2a_Pgraph; }
  static void Surface(int i, uint32_t offset, uint32_t width, uint32_t height, int* texture,
                      uint32_t created) {
    PgraphSurface& c = nv2a_Surfaces.color[i];
    c.inUse = 1;
    c.offset = offset;
    c.physicalWidth = c.logicalWidth = width;
    c.physicalHeight = c.logicalHeight = height;
    c.texture = texture;
    c.createdDraw = created;
  }
  static void Bind(uint32_t target) {
    G().colorOffset = target;
    nv2a_Surfaces.boundColor = target == kTarget ? 0 : target == kSmallTarget ? 1 : 2;
  }
  static void Stage0(uint32_t offset) {
    G().stages[0].offset = offset;
    G().stages[0].enabled = offset != 0 ? 1 : 0;
    G().stages[0].control0 = offset != 0 ? 1u << 30 : 0;
  }
  // The draw pair's diagnostic calls in their order around one draw.
  static void Draw(const Nv2aDrawTrace& t) {
    nv2a_TraceDrawBefore(t);
    nv2a_CaptureDrawAfter(t);
    G().counters.draws += 1;
    nv2a_TraceDrawAfter(t);
  }
  static void Immediate(uint32_t target, uint32_t source, float width, float height) {
    Bind(target);
    Stage0(source);
    G().primitiveMode = 8;
    const float corners[4][2] = {{0, 0}, {width, 0}, {width, height}, {0, height}};
    for (uint32_t i = 0; i < 4; ++i) {
      uint32_t* v = G().inlineBuffer + i * 11;
      std::memset(v, 0, 44);
      v[0] = FloatBits(corners[i][0]);
      v[1] = FloatBits(corners[i][1]);
      v[10] = 0xFF102030u + i;
    }
    Nv2aDrawTrace t{};
    t.kind = Nv2aDrawKind::kImmediate;
    t.guestVertices = 4;
    t.guestData = G().inlineBuffer;
    t.guestStride = 44;
    t.hostVertexCount = 6;
    t.primitiveCount = 2;
    t.hostPrimitive = 4;
    t.vertexShader = 0x344;
    Draw(t);
  }
  void Array(uint32_t target, uint32_t texture, uint32_t base, uint32_t first, uint32_t count,
             uint32_t stride, uint32_t mode = 5, uint32_t depthEnable = 1) {
    Bind(target);
    Stage0(texture);
    G().primitiveMode = mode;
    Nv2aDrawTrace t{};
    t.kind = Nv2aDrawKind::kArray;
    t.guestVertices = count;
    t.first = first;
    t.base = base;
    t.guestData = vertices.data();
    t.guestStride = stride;
    t.hostVertexCount = count;
    t.primitiveCount = count - 2;
    t.hostPrimitive = 5;
    t.vertexShader = 0x4242;
    t.depthEnable = depthEnable;
    Draw(t);
  }
};

// Draws 1-4 immediate: a full quad into the main target sampling the source, a small quad, a
// full quad into the small target, a small quad. Draws 5-10 vertex arrays: the font texture,
// the sky, an inline array, the font draw (first 404, count 46, the texture offset with bit 27
// set), a large draw and a plain one into the small target, the last three with the program.
void ScriptedRun(Run& run) {
  PgraphState& g = nv2a_Pgraph;
  run.Immediate(kTarget, kSource, 640, 480);
  run.Immediate(kTarget, 0, 20, 20);
  run.Immediate(kSmallTarget, 0, 640, 480);
  run.Immediate(kTarget, 0, 20, 20);
  g.vertexArrays[0].format = 0x32;  // three floats
  g.vertexArrays[3].format = 0x42;
  g.vertexArrays[3].offset = 0x1234;
  run.Array(kTarget, kFontTexture, kArrayBase, 0, 3, 16);
  g.combinerControl = 0xC0C0;
  g.combinerColorInputs[2] = 0x2222;
  run.Array(kTarget, 0, 0x900000, 0, 528, 24);
  g.inlineData = 1;
  g.inlineWordCount = 28;
  g.inlineArrayStride = 28;
  g.inlineLayout[3] = 12;
  run.Array(kTarget, 0, 0, 0, 4, 28);
  g.inlineData = 0;
  g.programHash = kProgram;
  g.programStart = 2;
  g.program[2][3] = 0x10;
  g.program[3][3] = 0x1;  // the last instruction
  g.program[4][0] = 0xDEAD;
  g.constants[7][1] = 2.5f;
  run.Array(kTarget, kFontTexture | 0x8000000, 0x700000, 404, 46, 16);
  run.Array(kSmallTarget, 0, kLargeBase, 0, 200, 16);
  run.Array(kSmallTarget, 0, kArrayBase, 0, 3, 16);
  if (std::getenv("KVTEST_SHADOW") == nullptr) return;
  // Draws 11 and 12: the shadow quad and the strip behind it, each through the depth repair as
  // the array draw applies it before its traces.
  g.programHash = 0;
  auto repaired = [&](uint32_t mode, uint32_t count) {
    const Nv2aArrayDepthFacts facts{mode,
                                    count,
                                    kArrayBase,
                                    kTarget,
                                    g.depthTestEnable != 0,
                                    g.stencilTestEnable != 0,
                                    g.blendEnable != 0,
                                    g.depthWriteEnable != 0,
                                    g.blendSourceFactor,
                                    g.blendDestinationFactor,
                                    g.depthFunction};
    run.Array(kTarget, 0, kArrayBase, 0, count, 16, mode,
              nv2a_RepairedArrayDepth(facts, g.depthTestEnable));
  };
  g.stencilTestEnable = 1;
  g.blendEnable = 1;
  g.blendSourceFactor = 0;
  g.blendDestinationFactor = 0x302;
  repaired(8, 4);
  g.stencilTestEnable = 0;
  g.blendEnable = 0;
  g.depthWriteEnable = 1;
  g.depthFunction = 4;
  repaired(6, 4);
}

void PrintSinkCalls(const kvfixture::RecordingDevice& device) {
  for (const std::string& call : g_sinkCalls) std::printf("%s\n", call.c_str());
  for (const kvfixture::RecordedCall* call : device.CallsNamed("d3d8_TraceHostBlend")) {
    std::printf("hostblend %s\n", reinterpret_cast<const char*>(call->arguments[0]));
  }
}

KV_CHILD_CASE(Nv2aFilterRowsRun) {
  Run run;
  GameplayReachedFlag = std::getenv("KVTEST_GAMEPLAY") != nullptr ? 1 : 0;
  StandUpFlag = std::getenv("KVTEST_STANDUP") != nullptr ? 1 : 0;
  nv2a_GameplayDraws.active = std::getenv("KVTEST_CAPTURES_ACTIVE") != nullptr;
  ScriptedRun(run);
  PrintSinkCalls(run.device);
  return 0;
}

// Every switch of the draw pair unset, then the given ones.
std::vector<kvtest::EnvChange> Switches(const std::vector<kvtest::EnvChange>& set) {
  std::vector<kvtest::EnvChange> env;
  for (const Nv2aDrawSwitch& row : nv2a_DrawSwitches) env.emplace_back(row.name, std::nullopt);
  for (const char* name : {"KESTRION_TRACE_GAMEPLAY_DRAWS", "KVTEST_GAMEPLAY", "KVTEST_STANDUP",
                           "KVTEST_CAPTURES_ACTIVE", "KVTEST_SHADOW"}) {
    env.emplace_back(name, std::nullopt);
  }
  for (const kvtest::EnvChange& change : set) env.push_back(change);
  return env;
}

struct Row {
  std::vector<kvtest::EnvChange> set;
  std::vector<std::string> expected;    // in standard error
  std::vector<std::string> unexpected;  // in standard error
  std::vector<std::string> sinks;       // standard output, in full
};

// The tags this family prints; with no switch none of them appears.
const char* const kTags[] = {"[PGRAPH-ARRAY-WINDOW]",
                             "[PGRAPH-IMM-WINDOW]",
                             "[PGRAPH-IMM-TARGET]",
                             "[PGRAPH-DRAW-TARGET-CAPTURE]",
                             "[PGRAPH-HOST-DEPTH-BASE]",
                             "[PGRAPH-TEXTURE-TARGET]",
                             "[PGRAPH-COMB]",
                             "[PGRAPH-INLINE-ARRAY]",
                             "[PGRAPH-SKY-STATE]",
                             "[PGRAPH-SPLASH-VSH]",
                             "  [large]",
                             "[PGRAPH-IMM] ",
                             "[PGRAPH-VSH-STATE]"};

TEST(Nv2aFilterRows, EachSettingPrintsItsLinesAndNoOthers) {
  const std::vector<Row> rows = {
      {{}, {"[PGRAPH-DRAW-STATE] next=10 "}, {}, {}},
      {{{"KESTRION_TRACE_ARRAY_WINDOW", "2"}, {"KESTRION_TRACE_ARRAY_DRAW_MIN", "6"}},
       {"[PGRAPH-ARRAY-WINDOW] draw=6 relative=0 mode=5 prim=5 start=0 count=528 ",
        "[PGRAPH-ARRAY-WINDOW] draw=7 relative=1 mode=5 prim=5 start=0 count=4 "},
       {"ARRAY-WINDOW] draw=5 ", "ARRAY-WINDOW] draw=8 ", "[PGRAPH-IMM-WINDOW]"},
       {}},
      // Arrays 0 and 3 and the combiner words of the window line.
      {{{"KESTRION_TRACE_ARRAY_WINDOW", "1"}, {"KESTRION_TRACE_ARRAY_DRAW_MIN", "7"}},
       {"base=00000000 stride=28 vsh=00000000/00004242 array0=00000000/00000032 "
        "array3=00001234/00000042 array4=00000000/00000000 comb=0000C0C0/"},
       {"ARRAY-WINDOW] draw=6 "},
       {}},
      // Immediate draws are outside an array window; a window of 0 draws holds none.
      {{{"KESTRION_TRACE_ARRAY_WINDOW", "0"}}, {}, {"[PGRAPH-ARRAY-WINDOW]"}, {}},
      {{{"KESTRION_TRACE_ARRAY_WINDOW", "100"}, {"KESTRION_TRACE_ARRAY_TARGET", "1800000"}},
       {"ARRAY-WINDOW] draw=9 ", "ARRAY-WINDOW] draw=10 "},
       {"ARRAY-WINDOW] draw=8 ", "ARRAY-WINDOW] draw=1 ", "ARRAY-WINDOW] draw=3 "},
       {}},
      // The small target was made at draw count 8: draw 9 is its first draw.
      {{{"KESTRION_TRACE_ARRAY_SURFACE_WINDOW", "1"}},
       {"[PGRAPH-ARRAY-WINDOW] draw=9 relative=0 "},
       {"ARRAY-WINDOW] draw=10 ", "ARRAY-WINDOW] draw=8 "},
       {}},
      {{{"KESTRION_TRACE_IMMEDIATE_WINDOW", "2"}, {"KESTRION_TRACE_DRAW_MIN", "2"}},
       {"[PGRAPH-IMM-WINDOW] draw=2 relative=0 mode=8 prim=4 verts=4 target=0339C000 ",
        "[PGRAPH-IMM-WINDOW] draw=3 relative=1 mode=8 prim=4 verts=4 target=01800000 "},
       {"IMM-WINDOW] draw=1 ", "IMM-WINDOW] draw=4 ", "[PGRAPH-ARRAY-WINDOW]"},
       {}},
      {{{"KESTRION_TRACE_DRAW_TARGET", "339C000"}},
       {"[PGRAPH-IMM-TARGET] draw=1 target=0339C000 host=640x480 clip=02800000/01E00000 verts=4 "
        "stride=44\n",
        "[PGRAPH-IMM-TARGET] draw=2 ", "[PGRAPH-IMM-TARGET] draw=4 ", "  tex0 addr=02000000 ",
        "  v3 pos=(0.0, 480.0) uv=(0.000, 0.000) color=FF102033\n"},
       {"IMM-TARGET] draw=3 ", "  v4 ", "  tex1 "},
       {}},
      // The source alone, with its capture; the source prefix without a trace captures nothing.
      {{{"KESTRION_TRACE_DRAW_SOURCE", "0x2000000"}, {"KESTRION_CAPTURE_DRAW_SOURCE_PREFIX", "@"}},
       {"[PGRAPH-IMM-TARGET] draw=1 "},
       {"IMM-TARGET] draw=2 "},
       {"bmp source @-0-source-02000000.bmp"}},
      {{{"KESTRION_CAPTURE_DRAW_SOURCE_PREFIX", "@"}}, {}, {"[PGRAPH-IMM-TARGET]"}, {}},
      {{{"KESTRION_TRACE_DRAW_TARGET", "339C000"}, {"KESTRION_TRACE_DRAW_MIN", "2"}},
       {"IMM-TARGET] draw=2 ", "IMM-TARGET] draw=4 "},
       {"IMM-TARGET] draw=1 "},
       {}},
      {{{"KESTRION_CAPTURE_DRAW_TARGET_AFTER_PREFIX", "@"},
        {"KESTRION_TRACE_DRAW_TARGET", "1800000"}},
       {"IMM-TARGET] draw=3 "},
       {},
       {"bmp small @-0-target-01800000.bmp"}},
      // The full-target capture: only the covering quad, once by default.
      {{{"KESTRION_CAPTURE_DRAW_TARGET", "339C000"}},
       {"[PGRAPH-DRAW-TARGET-CAPTURE] ordinal=0 draw=1 target=0339C000 source=02000000\n"},
       {"ordinal=1"},
       {"blit target 640x480", "backbuffer (present)"}},
      {{{"KESTRION_CAPTURE_DRAW_TARGET", "1800000"}, {"KESTRION_CAPTURE_DRAW_MIN", "2"}},
       {"[PGRAPH-DRAW-TARGET-CAPTURE] ordinal=0 draw=3 target=01800000 source=00000000\n"},
       {},
       {"blit small 320x240", "backbuffer (present)"}},
      {{{"KESTRION_CAPTURE_DRAW_TARGET", "339C000"}, {"KESTRION_CAPTURE_DRAW_MIN", "2"}},
       {},
       {"[PGRAPH-DRAW-TARGET-CAPTURE]"},
       {}},
      // The host-depth line waits for gameplay.
      {{{"KESTRION_TRACE_HOST_DEPTH_BASE", "800000"}}, {}, {"[PGRAPH-HOST-DEPTH-BASE]"}, {}},
      {{{"KESTRION_TRACE_HOST_DEPTH_BASE", "800000"}, {"KVTEST_GAMEPLAY", "1"}},
       {"[PGRAPH-HOST-DEPTH-BASE] draw=5 base=00800000 guest=0 host=1 write=0 func=0 shadow=0 "
        "restore-window=0 surface=0339C000/00000000\n",
        "[PGRAPH-HOST-DEPTH-BASE] draw=10 base=00800000 ", "surface=01800000/"},
       {"HOST-DEPTH-BASE] draw=9 "},
       {}},
      // The shadow quad and the strip whose depth the restore turns on.
      {{{"KESTRION_TRACE_HOST_DEPTH_BASE", "800000"},
        {"KVTEST_GAMEPLAY", "1"},
        {"KVTEST_SHADOW", "1"}},
       {"[PGRAPH-HOST-DEPTH-BASE] draw=11 base=00800000 guest=0 host=0 write=0 func=0 shadow=1 "
        "restore-window=1 ",
        "[PGRAPH-HOST-DEPTH-BASE] draw=12 base=00800000 guest=0 host=1 write=1 func=4 shadow=0 "
        "restore-window=1 "},
       {"shadow=1 restore-window=0"},
       {}},
      // The texture offset compares 27 bits; the font draw also lists its program.
      {{{"KESTRION_TRACE_TEXTURE_OFFSET", "3000000"}},
       {"[PGRAPH-TEXTURE-TARGET] sample=0 draw=5 offset=03000000 ",
        "[PGRAPH-TEXTURE-TARGET] sample=1 draw=8 offset=0B000000 ",
        "start=404 count=46 vsh=5EEDF00D\n", "  array3 off=00001234 fmt=00000042\n",
        "  [texture 0] raw=03020100 07060504", "  font shader microcode:\n",
        "    [002] 00000000 00000000 00000000 00000010\n",
        "    [003] 00000000 00000000 00000000 00000001\n", "    c7=(0, 2.5, 0, 0)\n"},
       {"[004]", "TEXTURE-TARGET] sample=2", "  [texture 6] "},
       {}},
      {{{"KESTRION_TRACE_COMBINER", "1"}},
       {"[PGRAPH-COMB] control=0000C0C0 texmodes=00000000 other=00000000 dot=00000000 "
        "final=00000000/00000000 fc=00000000/00000000 alpha=0\n",
        "  stage2 color=00002222/"},
       {"  stage4 "},
       {}},
      {{{"KESTRION_TRACE_INLINE_ARRAY", "1"}},
       {"[PGRAPH-INLINE-ARRAY] draw=7 mode=5 words=28 stride=28 count=4 submitted=4 prims=2 "
        "vsh=00004242\n",
        "  attr0 fmt=00000032 type=2 count=3 off=0 dxgi=6\n",
        "  attr3 fmt=00000042 type=2 count=4 off=12 dxgi=2\n"},
       {"INLINE-ARRAY] draw=6 ", "  attr1 "},
       {}},
      {{{"KESTRION_TRACE_SKY_STATE", "1"}}, {"[PGRAPH-SKY-STATE] draw=6 target=0339C000 "}, {}, {}},
      {{{"KESTRION_TRACE_SPLASH_VSH", "1"}},
       {"[PGRAPH-SPLASH-VSH] next=5 mode=00000000 start=0 base=00800000 stride=16 fvf=00004242\n",
        "[PGRAPH-SPLASH-VSH] next=8 mode=00000000 start=404 base=00700000 "},
       {"SPLASH-VSH] next=9 ", "SPLASH-VSH] next=4 "},
       {}},
      // At least the given count, 100 for a value below 2.
      {{{"KESTRION_TRACE_ARRAY_VERTICES", "1"}},
       {"  [large] draw=6 count=528 ", "  [large] draw=9 count=200 start=0 base=00A00000 ",
        "  [large 5] raw="},
       {"[large] draw=8 ", "  [large 6] "},
       {}},
      {{{"KESTRION_TRACE_ARRAY_VERTICES", "300"}}, {"  [large] draw=6 "}, {"[large] draw=9 "}, {}},
      {{{"KESTRION_TRACE_IMMEDIATE", "1"}},
       {"[PGRAPH-IMM] mode=8 verts=4 color=0339C000 zeta=00000000 surface_fmt=00000000 "
        "pitch=00000000 tex0=02000000 fmt=00000000 ctl1=00000000 rect=00000000\n",
        "[PGRAPH-IMM] mode=8 verts=4 color=01800000 "},
       {"[PGRAPH-IMM] mode=5 "},
       {}},
      {{{"KESTRION_TRACE_HOST_BLEND_BASE", "800000"}},
       {},
       {},
       {"hostblend array", "hostblend array"}},
      // The immediate host-blend trace follows the gameplay draw trace of the main target.
      {{{"KESTRION_TRACE_HOST_BLEND_IMMEDIATE", "1"}}, {}, {}, {}},
      {{{"KESTRION_TRACE_HOST_BLEND_IMMEDIATE", "1"},
        {"KESTRION_TRACE_GAMEPLAY_DRAWS", "1"},
        {"KVTEST_CAPTURES_ACTIVE", "1"}},
       {},
       {},
       {"hostblend immediate", "hostblend immediate", "hostblend immediate"}},
      {{{"KESTRION_TRACE_VSH_STATE_HASH", "5eedf00d"}},
       {"[PGRAPH-VSH-STATE] sample=0 draw=8 hash=5EEDF00D base=00700000 ",
        "[PGRAPH-VSH-STATE] sample=2 draw=10 ", "  c07=(0, 2.5, 0, 0)\n", "  c31=("},
       {"  c32=", "sample=3"},
       {}},
      {{{"KESTRION_TRACE_VSH_STATE_HASH", "5EEDF00D"}, {"KESTRION_TRACE_VSH_STATE_BASE", "A00000"}},
       {"[PGRAPH-VSH-STATE] sample=0 draw=9 "},
       {"VSH-STATE] sample=1"},
       {}},
      {{{"KESTRION_TRACE_VSH_STATE_HASH", "5EEDF00D"},
        {"KESTRION_TRACE_VSH_STATE_AFTER_STANDUP", "1"}},
       {},
       {"[PGRAPH-VSH-STATE]"},
       {}},
      {{{"KESTRION_TRACE_VSH_STATE_HASH", "5EEDF00D"},
        {"KESTRION_TRACE_VSH_STATE_AFTER_STANDUP", "1"},
        {"KVTEST_STANDUP", "1"}},
       {"[PGRAPH-VSH-STATE] sample=0 draw=8 "},
       {},
       {}},
  };
  for (const Row& row : rows) {
    std::string name;
    for (const kvtest::EnvChange& change : row.set) {
      name += change.first + "=" + change.second.value_or("") + " ";
    }
    const kvtest::ChildResult child = kvtest::RunChild("Nv2aFilterRowsRun", Switches(row.set));
    ASSERT_TRUE(child.started) << name;
    ASSERT_EQ(child.exitCode, 0u) << name << child.standardError;
    const std::string err = Lines(child.standardError);
    for (const std::string& line : row.expected) EXPECT_THAT(err, HasSubstr(line)) << name;
    for (const std::string& line : row.unexpected) EXPECT_THAT(err, Not(HasSubstr(line))) << name;
    std::string sinks;
    for (const std::string& line : row.sinks) sinks += line + "\n";
    EXPECT_EQ(Lines(child.standardOutput), sinks) << name;
    if (row.set.empty()) {
      for (const char* tag : kTags) EXPECT_THAT(err, Not(HasSubstr(tag))) << "no switch";
    }
  }
}

// ---- caps ----

// Twenty full quads into the main target sampling the source, then 300 array draws: the font
// texture, inline arrays, the sky size and the program in every one.
KV_CHILD_CASE(Nv2aFilterRowsCaps) {
  Run run;
  PgraphState& g = nv2a_Pgraph;
  for (int i = 0; i < 20; ++i) run.Immediate(kTarget, kSource, 640, 480);
  g.programHash = kProgram;
  g.vertexArrays[0].format = 0x32;
  g.inlineData = 1;
  g.inlineArrayStride = 24;
  for (int i = 0; i < 300; ++i) run.Array(kTarget, kFontTexture, 0, 0, 528, 24);
  PrintSinkCalls(run.device);
  return 0;
}

TEST(Nv2aFilterRows, SampleCapsAndOneShots) {
  const kvtest::ChildResult child = kvtest::RunChild(
      "Nv2aFilterRowsCaps", Switches({{"KESTRION_TRACE_DRAW_TARGET", "339C000"},
                                      {"KESTRION_CAPTURE_DRAW_TARGET_AFTER_PREFIX", "@"},
                                      {"KESTRION_CAPTURE_DRAW_TARGET", "339C000"},
                                      {"KESTRION_CAPTURE_DRAW_COUNT", "3"},
                                      {"KESTRION_TRACE_TEXTURE_OFFSET", "3000000"},
                                      {"KESTRION_TRACE_COMBINER", "1"},
                                      {"KESTRION_TRACE_SKY_STATE", "1"},
                                      {"KESTRION_TRACE_INLINE_ARRAY", "1"},
                                      {"KESTRION_TRACE_SPLASH_VSH", "1"},
                                      {"KESTRION_TRACE_ARRAY_VERTICES", "1"},
                                      {"KESTRION_TRACE_VSH_STATE_HASH", "5EEDF00D"},
                                      {"KESTRION_TRACE_IMMEDIATE_WINDOW", "1000"}}));
  ASSERT_EQ(child.exitCode, 0u) << child.standardError;
  const std::string err = Lines(child.standardError);
  EXPECT_EQ(CountOf(err, "[PGRAPH-IMM-TARGET] "), 16u);
  EXPECT_EQ(CountOf(err, "[PGRAPH-DRAW-TARGET-CAPTURE] "), 3u);
  EXPECT_THAT(err, HasSubstr("ordinal=2 draw=3 "));
  EXPECT_EQ(CountOf(err, "[PGRAPH-TEXTURE-TARGET] "), 256u);
  EXPECT_THAT(err, HasSubstr("[PGRAPH-TEXTURE-TARGET] sample=255 draw=276 "));
  EXPECT_EQ(CountOf(err, "  array0 off="), 9u);  // the detailed samples
  EXPECT_EQ(CountOf(err, "[PGRAPH-COMB] "), 1u);
  EXPECT_EQ(CountOf(err, "[PGRAPH-SKY-STATE] "), 1u);
  EXPECT_EQ(CountOf(err, "[PGRAPH-INLINE-ARRAY] "), 128u);
  EXPECT_EQ(CountOf(err, "[PGRAPH-SPLASH-VSH] "), 0u);  // the arrays begin at draw 21
  EXPECT_EQ(CountOf(err, "  [large] "), 16u);
  EXPECT_EQ(CountOf(err, "[PGRAPH-VSH-STATE] "), 16u);
  EXPECT_EQ(CountOf(err, "[PGRAPH-IMM-WINDOW] "), 20u);  // no cap
  const std::string out = Lines(child.standardOutput);
  EXPECT_EQ(CountOf(out, "bmp target @-"), 16u);
  EXPECT_THAT(out, HasSubstr("bmp target @-15-target-0339C000.bmp\n"));
  EXPECT_EQ(CountOf(out, "blit target 640x480\nbackbuffer (present)\n"), 3u);
}

// ---- capture files ----

TEST(Nv2aFilterRows, CaptureFilesThroughTheSinksAndOverlongNames) {
  kvtest::TempFolder folder;
  const std::string source = kvtest::Utf8(folder.Join(L"src"));
  const std::string after = kvtest::Utf8(folder.Join(L"after"));
  const kvtest::ChildResult child = kvtest::RunChild(
      "Nv2aFilterRowsRun", Switches({{"KESTRION_TRACE_DRAW_SOURCE", "2000000"},
                                     {"KESTRION_CAPTURE_DRAW_SOURCE_PREFIX", source},
                                     {"KESTRION_CAPTURE_DRAW_TARGET_AFTER_PREFIX", after}}));
  ASSERT_EQ(child.exitCode, 0u) << child.standardError;
  auto read = [](const std::string& path) {
    std::string text;
    if (FILE* file = std::fopen(path.c_str(), "rb")) {
      char buffer[64];
      text.assign(buffer, std::fread(buffer, 1, sizeof buffer, file));
      std::fclose(file);
    }
    return text;
  };
  EXPECT_EQ(read(source + "-0-source-02000000.bmp"), "source");
  EXPECT_EQ(read(after + "-0-target-0339C000.bmp"), "target");
  EXPECT_EQ(GetFileAttributesA((after + "-1-target-0339C000.bmp").c_str()),
            INVALID_FILE_ATTRIBUTES);  // draw 2 does not sample the source

  // A prefix that leaves no room for the rest of the name skips the capture with one line.
  const std::string longPrefix(kCapturePathLength - 10, 'p');
  const kvtest::ChildResult overlong = kvtest::RunChild(
      "Nv2aFilterRowsRun", Switches({{"KESTRION_TRACE_DRAW_SOURCE", "2000000"},
                                     {"KESTRION_CAPTURE_DRAW_SOURCE_PREFIX", longPrefix},
                                     {"KESTRION_CAPTURE_DRAW_TARGET_AFTER_PREFIX", longPrefix}}));
  ASSERT_EQ(overlong.exitCode, 0u) << overlong.standardError;
  const std::string err = Lines(overlong.standardError);
  EXPECT_EQ(CountOf(err, "[PGRAPH-CAPTURE-SKIPPED] draw source:"), 1u);
  EXPECT_EQ(CountOf(err, "[PGRAPH-CAPTURE-SKIPPED] draw target:"), 1u);
  EXPECT_EQ(Lines(overlong.standardOutput), "");
}

}  // namespace

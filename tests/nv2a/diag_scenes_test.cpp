// The recognised-scene rows of the draw pair: cloud sheets, rain, full-screen quads, coloured
// overlays and dimmers drawn through the real draws; flare probes and composites, glow passes,
// the vehicle-repair, sky and splash captures through the rows' hooks with fake capture sinks and
// a fake gate-file probe. Every switch setting runs in a child process (switches are read once).
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/testbench.h"
#include "runtime/nv2a/nv2a_internal.h"
#include "tests/nv2a/diag_fixture.h"
#include "tests/fixtures/gpu_memory.h"
#include "tests/fixtures/recording_device.h"
#include "tests/nv2a/draw_fixture.h"

// Parent tests start a child case with switches and a scene name in its environment, then compare
// the trace lines on its stderr and the sink events on its stdout. Nv2aSceneDraws sends synthetic
// vertices through the draw translator, while Nv2aSceneCaptures fills the global state by hand and
// calls the before and after hooks itself. Draw numbers in the expected text follow the order of
// draws within a scene, so adding or moving a draw shifts them. The depth read-back test needs no
// child and works on an image in memory.
extern uint32_t GameplayReachedFlag;
extern uint32_t RoadblockModelFlag;

namespace {

using kvdiag::CountOf;
using kvdiag::Lines;

using ::testing::HasSubstr;
using ::testing::Not;
using kvtest::Bits;

constexpr uint32_t kVertices = 0x800000;
constexpr uint32_t kTarget = 0x1000000;
constexpr uint32_t kSource = 0x1100000;

// An unset variable reads as an empty string, so callers can compare without a null check; an
// unknown scene name then simply matches no branch.
std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// ---- fake sinks: every picture and present in order, printed by the child ----

std::vector<std::string> g_events;
// Writes no file: the path is only recorded, and 1 is returned as the result each time.
int SinkTexture(void*, const char* path) {
  g_events.push_back(std::string("texture ") + path);
  return 1;
}
int SinkBlit(void*, void*, uint32_t width, uint32_t height) {
  g_events.push_back("blit " + std::to_string(width) + "x" + std::to_string(height));
  return 1;
}
// A null path gets its own text, so a test can tell a back buffer saved to a file from one that is
// only presented.
void SinkBackBuffer(const char* path) {
  g_events.push_back(path != nullptr ? std::string("backbuffer ") + path : "backbuffer+present");
}
void SinkPresent() {
  g_events.push_back("present");
}
// Static storage keeps the table alive after this function returns, so a pointer to it stays valid
// for later draws.
void InstallSinks() {
  static const Nv2aCaptureSinks sinks{&SinkTexture, &SinkBlit, &SinkBackBuffer, &SinkPresent};
  nv2a_SetCaptureSinks(&sinks);
}
// Events go to stdout and trace lines to stderr, so a test can compare the order of captures
// without log text in between.
void PrintEvents() {
  for (const std::string& e : g_events) std::printf("%s\n", e.c_str());
}

// The answer FakeProbe gives for whether a gate file exists. The probe scene clears it between
// draws to close the gate in the middle of a run.
bool g_gateFile = false;
// Ignores the path, so all gate files named in a test share one state. The write time is a
// constant 1, set even when the file is reported absent.
bool FakeProbe(const char*, uint64_t* lastWrite) {
  if (lastWrite != nullptr) *lastWrite = 1;
  return g_gateFile;
}

// ---- real draws over synthetic GPU memory into the recording device ----

// The draw tests' translator and recording device, driven from a child case.
class Scene : public kvtest::DrawFixture {
 public:
  // No test runner drives this object, so the constructor calls SetUp itself. Resetting both
  // traces afterwards starts the line numbers at n=0.
  Scene() {
    SetUp();
    nv2a_ResetDrawTracesForTest();
    nv2a_ResetSceneRowsForTest();
  }
  ~Scene() override { TearDown(); }
  // The test base class leaves this pure virtual; without an override Scene could not be created
  // as a local object.
  void TestBody() override {}
  bool Ready() const { return gpu_.Ready(); }
  using DrawFixture::G;

  // Corners go row by row, not around the edge: the fourth vertex is (width, height), which the
  // cloud row expects as cloud-v3 at (100.0, 50.0).
  void ImmediateQuad(uint32_t mode, float width, float height) {
    Begin(mode);
    PackVertex(0.0f, 0.0f, 0x80FFFFFF);
    PackVertex(width, 0.0f, 0x80FFFFFF);
    PackVertex(0.0f, height, 0x80FFFFFF);
    PackVertex(width, height, 0x80FFFFFF);
    nv2a_FlushDraw();
  }
  // Vertex records of `stride` bytes in guest memory, drawn as an array.
  void Array(uint32_t mode, const std::vector<std::vector<uint32_t>>& records, uint32_t stride) {
    // Record i lands at kVertices + i * stride. A record longer than the stride would have its
    // tail overwritten by the next one; the callers here use 24, 20 and 16 bytes for six, five and
    // four words.
    for (size_t i = 0; i < records.size(); ++i) {
      gpu_.Guest().Write(kVertices + static_cast<uint32_t>(i) * stride, records[i].data(),
                         records[i].size() * 4);
    }
    nv2a_SetVertexStream(0, kVertices, stride);
    Begin(mode);
    G().drawArraysCount = static_cast<uint32_t>(records.size());
    nv2a_FlushDraw();
  }
  void Indexed(uint32_t mode, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
      const float v[4] = {static_cast<float>(i), static_cast<float>(i % 3), 0.5f, 1.0f};
      gpu_.Guest().Write(kVertices + i * 16, v, sizeof v);
    }
    nv2a_SetVertexStream(0, kVertices, 16);
    Begin(mode);
    // Indices run backwards, so for 30 vertices the first element is 29 and the last 0. Element
    // order therefore differs from memory order.
    for (uint32_t i = 0; i < count; ++i) G().elements[i] = count - 1 - i;
    G().elementCount = count;
    nv2a_FlushDraw();
  }
};

// The cloud sheet: 58 vertices of position, colour and coordinates, two rows joined by a
// repeated position.
std::vector<std::vector<uint32_t>> CloudSheet(uint32_t colour, bool joined) {
  std::vector<std::vector<uint32_t>> sheet;
  for (uint32_t i = 0; i < 58; ++i) {
    // Vertex 29 repeats vertex 28 when joined: k = 28 gives x = 14 * 16 = 224 and y = 0, the
    // position the test expects for cloud-v29. Unjoined, k = 29 gives y = 8 and the sheet is not
    // recognised.
    const uint32_t k = joined && i == 29 ? 28 : i;
    // The extra 0x40 changes nothing in 0x80C0C0C0, where that bit is already set. With colour 0
    // it makes the first 57 vertices 0x40, while the last becomes 0x11111111 and breaks the
    // uniform colour.
    sheet.push_back({Bits(static_cast<float>(k / 2) * 16.0f), Bits(static_cast<float>(k % 2) * 8.0f),
                     Bits(-30.0f), i == 57 && colour == 0 ? 0x11111111u : colour | 0x40,
                     Bits(k * 0.01f), Bits(0.5f)});
  }
  return sheet;
}

// Four transformed vertices of stride 20 over a w x h rectangle with one colour.
std::vector<std::vector<uint32_t>> ScreenQuad(float width, float height, uint32_t colour) {
  // Five words per vertex make the 20-byte stride, with the colour at byte 16. Corners go around
  // the edge, unlike ImmediateQuad.
  return {{Bits(0.0f), Bits(0.0f), Bits(0.0f), Bits(1.0f), colour},
          {Bits(width), Bits(0.0f), Bits(0.0f), Bits(1.0f), colour},
          {Bits(width), Bits(height), Bits(0.0f), Bits(1.0f), colour},
          {Bits(0.0f), Bits(height), Bits(0.0f), Bits(1.0f), colour}};
}

// Each vertex is four words, matching the stride of 16. Vertex 0 is (0, 0, 0.25, 1), which the
// rain row checks as raw hexadecimal words.
std::vector<std::vector<uint32_t>> LinePairs(uint32_t pairs) {
  std::vector<std::vector<uint32_t>> lines;
  for (uint32_t i = 0; i < 2 * pairs; ++i) {
    lines.push_back({Bits(10.0f * i), Bits(5.0f * (i % 2)), Bits(0.25f), Bits(1.0f)});
  }
  return lines;
}

KV_CHILD_CASE(Nv2aSceneDraws) {
  Scene scene;
  // A distinct exit code makes the parent's exit check fail, so missing GPU memory cannot pass as
  // a run without trace lines.
  if (!scene.Ready()) return 100;
  GameplayReachedFlag = 1;
  PgraphState& g = scene.G();
  const std::string shape = Env("KVTEST_SHAPE");
  if (shape == "clouds") {
    // Draws are numbered from 1 in this order: the recognised sheet is draw 1 and the untextured
    // quad draw 4. The other three must stay silent.
    scene.Array(6, CloudSheet(0x80C0C0C0, true), 24);
    scene.Array(6, CloudSheet(0x80C0C0C0, false), 24);  // no repeated position
    scene.Array(6, CloudSheet(0, true), 24);             // one colour differs
    scene.ImmediateQuad(6, 100.0f, 50.0f);
    g.stages[0].enabled = 1;
    scene.ImmediateQuad(6, 100.0f, 50.0f);  // textured: not the cloud quad
  } else if (shape == "rain") {
    scene.Array(2, LinePairs(3), 16);
    scene.Array(2, LinePairs(2), 16);
    // Changes the child's own environment between draws, so draws 1 and 2 fall before the movie's
    // end and draw 3 after it. The after-movie row accepts draw 3 alone.
    SetEnvironmentVariableA("KESTRION_RUNTIME_MOVIE_CLOSED", "1");
    scene.Array(2, LinePairs(4), 16);
    scene.Array(5, LinePairs(3), 16);  // triangles: not rain
  } else if (shape == "screens") {
    scene.ImmediateQuad(8, 640.0f, 480.0f);
    scene.ImmediateQuad(8, 300.0f, 480.0f);  // too narrow
    g.blendEnable = 1;
    scene.Array(8, ScreenQuad(640.0f, 480.0f, 0x80203040), 20);  // coloured overlay
    // 560 of 640 is 87.5 % of the width and 400 of 480 about 83 % of the height: enough for a
    // full-screen array line, but not for the coloured overlay line that draw 3 gets.
    scene.Array(8, ScreenQuad(560.0f, 400.0f, 0x80203040), 20);  // 87 %: a full-screen array
    // Twenty dimmers, draws 5 to 24, against sixteen expected lines show that the dimmer trace
    // stops at a limit.
    for (int i = 0; i < 20; ++i) scene.Array(8, ScreenQuad(640.0f, 480.0f, 0x20000000), 20);
    g.blendEnable = 0;
    scene.Array(8, ScreenQuad(640.0f, 480.0f, 0x80203040), 20);  // unblended: full-screen array
  } else if (shape == "roadblock") {
    scene.Indexed(5, 30);
    scene.Indexed(5, 66);
    scene.Array(5, LinePairs(3), 16);  // not indexed
    // The same indexed draws run before and after this flag changes. Only draw 4, with 30 vertices
    // and the flag set, gives a line.
    RoadblockModelFlag = 1;
    scene.Indexed(5, 30);
    scene.Indexed(5, 66);  // more than 64 vertices
  }
  return 0;
}

// One child run: the shape picks the branch in Nv2aSceneDraws, and counts holds texts with their
// exact number of occurrences. Zero demands absence, and a short tag such as "[PGRAPH-RAIN]"
// bounds the total, so extra lines fail as well.
struct DrawRow {
  const char* name;
  const char* shape;
  std::vector<kvtest::EnvChange> env;
  std::vector<std::pair<std::string, uint32_t>> counts;
};

TEST(Nv2aSceneRows, ShapesOfRealDrawsGiveTheirLines) {
  // Several counts follow from the shapes. In the rain row raw5 appears twice because the accepted
  // draws have 6, 4 and 8 vertices, and the middle one ends at raw3. In the clouds row 58 + 4 is
  // the array's vertices plus the immediate quad's. In the screens row draw 25 is the unblended
  // quad after the twenty dimmers.
  const std::vector<DrawRow> rows = {
      {"clouds", "clouds", {{"KESTRION_TRACE_CLOUD_FLIGHT", "1"}},
       {{"[PGRAPH-CLOUD-ARRAY] n=0 draw=1 base=00800000 start=0 count=58 stride=24 "
         "colour=80C0C0C0",
         1},
        {"[PGRAPH-CLOUD-ARRAY]", 1},
        {"  cloud-v29 pos=(224.000, 0.000, -30.000) color=80C0C0C0", 1},
        {"  cloud-v", 58 + 4},
        {"[PGRAPH-CLOUD-IMM] n=0 draw=4 ", 1},
        {"[PGRAPH-CLOUD-IMM]", 1},
        {"  cloud-v3 pos=(100.0, 50.0) color=80FFFFFF\n", 1}}},
      {"clouds behind a missing gate", "clouds",
       {{"KESTRION_TRACE_CLOUD_FLIGHT", "1"}, {"KESTRION_CAPTURE_ARRAY_GATE_FILE", "C:\\no\\gate"}},
       {{"[PGRAPH-CLOUD-", 0}}},
      {"clouds without the switch", "clouds", {}, {{"[PGRAPH-CLOUD-", 0}}},
      {"rain", "rain", {{"KESTRION_TRACE_RAIN", "1"}},
       {{"[PGRAPH-RAIN] draw=1 gen=", 1},
        {"start=0 count=6 target=", 1},
        {"[PGRAPH-RAIN]", 3},
        {"  raw0=00000000 00000000 3E800000 3F800000\n", 3},
        {"  raw5=", 2}}},
      {"rain after a draw minimum", "rain",
       {{"KESTRION_TRACE_RAIN", "1"}, {"KESTRION_TRACE_RAIN_DRAW_MIN", "2"}},
       {{"[PGRAPH-RAIN] draw=1 ", 0}, {"[PGRAPH-RAIN] draw=2 ", 1}, {"[PGRAPH-RAIN]", 2}}},
      {"rain after the movie", "rain",
       {{"KESTRION_TRACE_RAIN", "1"}, {"KESTRION_TRACE_RAIN_AFTER_MOVIE", "1"}},
       {{"[PGRAPH-RAIN] draw=3 gen=", 1}, {"[PGRAPH-RAIN]", 1}}},
      {"screens", "screens", {{"KESTRION_TRACE_FULLSCREEN_IMMEDIATE", "1"}},
       {{"[PGRAPH-FULLSCREEN-IMM] n=0 draw=1 mode=8 count=4 stride=44 rect=0.0,0.0,640.0,480.0 "
         "logical=640x480",
         1},
        {"[PGRAPH-FULLSCREEN-IMM]", 1},
        {"[PGRAPH-COLORED-OVERLAY] n=0 draw=3 mode=8 count=4 stride=20 ", 1},
        {"[PGRAPH-COLORED-OVERLAY]", 1},
        {"[PGRAPH-FULLSCREEN-ARRAY] n=0 draw=4 ", 1},
        {"[PGRAPH-FULLSCREEN-ARRAY] n=1 draw=25 ", 1},
        {"[PGRAPH-DIMMER-ARRAY] n=0 draw=5 ", 1},
        {"[PGRAPH-DIMMER-ARRAY]", 16}}},
      {"screens behind a missing gate", "screens",
       {{"KESTRION_TRACE_FULLSCREEN_IMMEDIATE", "1"},
        {"KESTRION_TRACE_FULLSCREEN_IMMEDIATE_GATE_FILE", "C:\\no\\gate"}},
       {{"[PGRAPH-FULLSCREEN-", 0}, {"[PGRAPH-DIMMER-", 0}, {"[PGRAPH-COLORED-", 0}}},
      {"roadblock", "roadblock", {{"KESTRION_TRACE_ROADBLOCK_PGRAPH", "1"}},
       {{"[ROADBLOCK-PGRAPH] n=0 draw=4 mode=5 count=30 base=00800000 stride=16 ", 1},
        {"[ROADBLOCK-PGRAPH]", 1}}},
  };
  for (const DrawRow& row : rows) {
    std::vector<kvtest::EnvChange> env = row.env;
    // The shape is added to a copy, since the row itself is const and its environment lists only
    // the switches under test.
    env.push_back({"KVTEST_SHAPE", row.shape});
    const kvtest::ChildResult child = kvtest::RunChild("Nv2aSceneDraws", env);
    ASSERT_EQ(child.exitCode, 0u) << row.name << Lines(child.standardError);
    const std::string lines = Lines(child.standardError);
    for (const auto& [text, count] : row.counts) {
      EXPECT_EQ(CountOf(lines, text), count) << row.name << ": " << text << "\n" << lines;
    }
  }
}

// ---- captures through the rows' hooks ----

// A bound 640 x 480 target and a linear source surface, both with stand-in textures.
void BindSurfaces() {
  // Only the addresses matter, as two distinct non-null handles. Static storage keeps them valid
  // after the function returns.
  static int targetTexture, sourceTexture;
  PgraphSurfaces& s = nv2a_Surfaces;
  s.boundColor = 0;
  // No depth surface is bound, so the probe scene must not produce a depth read-back line.
  s.boundZeta = -1;
  s.color[0] = PgraphSurface{};
  s.color[0].inUse = 1;
  s.color[0].offset = kTarget;
  s.color[0].logicalWidth = 640;
  s.color[0].logicalHeight = 480;
  // Twice the logical size, so that a blit event of 1280x960 proves the physical size was used.
  s.color[0].physicalWidth = 1280;
  s.color[0].physicalHeight = 960;
  s.color[0].texture = &targetTexture;
  // The source starts as a copy of the target; only its offset and texture differ, which lets the
  // trace tell target=01000000 from source=01100000.
  s.color[1] = s.color[0];
  s.color[1].offset = kSource;
  s.color[1].texture = &sourceTexture;
  PgraphState& g = nv2a_Pgraph;
  g.colorOffset = kTarget;
  g.stages[0].offset = kSource;
  g.stages[0].format = 0x12u << 8;
  g.stages[0].enabled = 1;
}

// Immediate vertices of a quad from (x0, y0) to (x1, y1), packed and in the history.
void PackQuad(float x0, float y0, float x1, float y1) {
  PgraphState& g = nv2a_Pgraph;
  const float corners[4][2] = {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
  g.inlineStride = 11;
  g.inlineWordCount = 44;
  g.historyCount = 4;
  for (uint32_t i = 0; i < 4; ++i) {
    uint32_t* v = g.inlineBuffer + 11 * i;
    // Clears all 11 words, or 44 bytes, so that nothing from an earlier quad stays in the words
    // not set below.
    std::memset(v, 0, 44);
    v[0] = Bits(corners[i][0]);
    v[1] = Bits(corners[i][1]);
    v[2] = Bits(i * 0.25f);
    float* p = g.attributeHistory[i][0];
    p[0] = corners[i][0];
    p[1] = corners[i][1];
    p[2] = 0.5f;
    p[3] = 1.0f;
  }
}

// Points straight into the global inline buffer, so PackQuad has to run first, and a later
// PackQuad changes what an older trace refers to. The stride is 11 words in bytes.
Nv2aDrawTrace ImmediateTrace() {
  const PgraphState& g = nv2a_Pgraph;
  Nv2aDrawTrace t{};
  t.kind = Nv2aDrawKind::kImmediate;
  t.guestVertices = 4;
  t.guestData = g.inlineBuffer;
  t.guestStride = 44;
  return t;
}

// The data pointer is host memory, while base is just the guest address to report. The primitive
// mode is not part of the trace and has to be set in the global state.
Nv2aDrawTrace ArrayTrace(uint32_t count, const void* data, uint32_t stride) {
  Nv2aDrawTrace t{};
  t.kind = Nv2aDrawKind::kArray;
  t.guestVertices = count;
  t.guestData = data;
  t.guestStride = stride;
  t.base = kVertices;
  return t;
}

// The counter moves only after both hooks, so they see the same value and name the same draw. A
// count of 0 appears in the trace as draw=1.
void Draw(const Nv2aDrawTrace& t) {
  nv2a_TraceSceneRowsBefore(t);
  nv2a_TraceSceneRowsAfter(t);
  ++nv2a_Pgraph.counters.draws;
}

// Screen position = (p . c23, p . c24) / (p . c25): x and y pass through, w is 1.
void IdentityProjection() {
  PgraphState& g = nv2a_Pgraph;
  // Clearing the rows first removes values left by an earlier setup. A point (x, y, z, 1) then
  // gives x, y and a divisor of 1.
  for (uint32_t c = 23; c <= 27; ++c) {
    for (float& value : g.constants[c]) value = 0.0f;
  }
  g.constants[23][0] = 1.0f;
  g.constants[24][1] = 1.0f;
  g.constants[25][3] = 1.0f;
  g.constants[26][0] = g.constants[26][1] = 1.0f;
}

KV_CHILD_CASE(Nv2aSceneCaptures) {
  InstallSinks();
  nv2a_SetFileProbe(&FakeProbe);
  g_gateFile = Env("KVTEST_GATE") == "1";
  nv2a_ResetSceneRowsForTest();
  PgraphState& g = nv2a_Pgraph;
  BindSurfaces();
  const std::string scene = Env("KVTEST_SCENE");
  // Zeroed room for the largest array used here, 528 vertices of 20 bytes. Smaller counts read a
  // prefix of it.
  uint8_t records[528 * 20] = {};
  if (scene == "overlay") {
    // BindSurfaces leaves stage 0 on, so this scene has to switch it off to draw an untextured
    // quad.
    g.stages[0].enabled = 0;
    g.blendEnable = 1;
    for (uint32_t i = 0; i < 4; ++i) {
      // Indices 0 to 3 give (0,0), (640,0), (640,480) and (0,480). The copies below put the
      // position at byte 0 and the colour at byte 16; the bytes between stay zero.
      const float xy[2] = {i == 1 || i == 2 ? 640.0f : 0.0f, i >= 2 ? 480.0f : 0.0f};
      const uint32_t colour = 0x80102030;
      std::memcpy(records + 20 * i, xy, 8);
      std::memcpy(records + 20 * i + 16, &colour, 4);
    }
    Draw(ArrayTrace(4, records, 20));
    Draw(ArrayTrace(4, records, 20));
  } else if (scene == "probe") {
    g.combinerWritten = 1;
    g.transformMode = 2;
    g.programStart = 64;
    g.colorWriteMask = 0x01010101;
    PackQuad(100.0f, 100.0f, 104.0f, 104.0f);
    // With a draw minimum of 2, the first of these three is skipped and draws 2 and 3 are captured
    // as 00 and 01.
    for (int i = 0; i < 3; ++i) Draw(ImmediateTrace());
    g.blendEnable = 1;  // a blended pass is not the probe
    Draw(ImmediateTrace());
    g.blendEnable = 0;
    // The gate closes while the child runs. This last draw would otherwise qualify, so its absence
    // shows that the gate is asked again and not remembered from the earlier draws.
    g_gateFile = false;
    Draw(ImmediateTrace());
  } else if (scene == "flare") {
    g.combinerWritten = 1;
    g.blendEnable = 1;
    g.blendSourceFactor = 0x302;
    g.blendDestinationFactor = 1;
    // 9 << 10 is 0x2400, printed as shader=00002400 in the composite line.
    g.textureShaderProgram = 9u << 10;
    IdentityProjection();
    PackQuad(300.0f, 200.0f, 340.0f, 240.0f);  // an ordinary flare
    Draw(ImmediateTrace());
    // 600 of 640 pixels is 93.75 % of the target's width.
    PackQuad(0.0f, 0.0f, 600.0f, 40.0f);  // wider than 80 %
    Draw(ImmediateTrace());
    PackQuad(5000.0f, 10.0f, 5010.0f, 20.0f);  // far outside
    Draw(ImmediateTrace());
    // One pixel on each side, below the 2.5 passed in the first run. A run without a size must not
    // report it.
    PackQuad(300.0f, 200.0f, 301.0f, 201.0f);  // smaller than the given size
    Draw(ImmediateTrace());
    g.constants[25][3] = 0.0f;  // w = 0: not finite
    PackQuad(300.0f, 200.0f, 340.0f, 240.0f);
    Draw(ImmediateTrace());
    // Together with draws 2 to 5 this makes 44 suspicious flares, more than the 32 that the trace
    // and the captures accept.
    for (int i = 0; i < 40; ++i) Draw(ImmediateTrace());
  } else if (scene == "glow") {
    g.stages[1].enabled = 1;
    PackQuad(0.0f, 0.0f, 640.0f, 480.0f);
    // Fourteen qualifying passes exceed the largest accepted count of 12, so the test can see the
    // limit and not just the end of the scene.
    for (int i = 0; i < 14; ++i) Draw(ImmediateTrace());
    g.stages[1].enabled = 0;
    g.blendEnable = 1;
    g.blendSourceFactor = g.blendDestinationFactor = 1;
    Draw(ImmediateTrace());
  } else if (scene == "glow-shapes") {
    g.stages[1].enabled = 1;
    PackQuad(0.0f, 0.0f, 600.0f, 480.0f);  // not the whole target
    Draw(ImmediateTrace());
    g.stages[1].enabled = 0;
    PackQuad(0.0f, 0.0f, 640.0f, 480.0f);  // one stage, no additive blending
    Draw(ImmediateTrace());
    // Stage 0 is still on from BindSurfaces, so stage 2 makes a second active stage. This third
    // draw is the only one captured.
    g.stages[2].enabled = 1;
    Draw(ImmediateTrace());
  } else if (scene == "arrays") {
    Draw(ArrayTrace(273, records, 20));  // no repair acted yet
    // Arming comes after the first draw of 273 vertices, so that one must be ignored. The next
    // draw misses the count by one; draw 3 is captured and uses up the arming, leaving draw 4
    // without a capture.
    nv2a_VehicleRepairCaptureArmed = true;
    Draw(ArrayTrace(272, records, 20));
    Draw(ArrayTrace(273, records, 20));
    Draw(ArrayTrace(273, records, 20));  // once per repair
    Draw(ArrayTrace(528, records, 20));  // the sky
    Draw(ArrayTrace(527, records, 20));
  } else if (scene == "rain") {
    // ArrayTrace carries no primitive mode, so the line mode that marks rain is set in the global
    // state. Three draws are one more than the capture limit.
    g.primitiveMode = 2;
    for (int i = 0; i < 3; ++i) Draw(ArrayTrace(4, records, 20));
  }
  PrintEvents();
  // Pushes buffered events to the parent without relying on how the child exits.
  std::fflush(stdout);
  return 0;
}

// Takes the environment by value, so the scene name can be appended without changing the caller's
// list.
kvtest::ChildResult Captures(const char* scene, std::vector<kvtest::EnvChange> env) {
  env.push_back({"KVTEST_SCENE", scene});
  return kvtest::RunChild("Nv2aSceneCaptures", env);
}

TEST(Nv2aSceneRows, ColouredOverlayCapturesBeforeAndAfterEachOverlay) {
  kvtest::TempFolder folder;
  const std::string p = kvtest::Utf8(folder.Join(L"ov"));
  const kvtest::ChildResult child =
      Captures("overlay", {{"KESTRION_TRACE_FULLSCREEN_IMMEDIATE", "1"},
                           {"KESTRION_CAPTURE_COLORED_OVERLAY_PREFIX", p}});
  ASSERT_EQ(child.exitCode, 0u) << child.standardError;
  // Comparing the whole output fixes the order too: each overlay saves its before picture first
  // and its target second, and the index rises only with the next overlay.
  EXPECT_EQ(Lines(child.standardOutput), "texture " + p + "-00-before.bmp\ntexture " + p +
                                             "-00-target.bmp\ntexture " + p +
                                             "-01-before.bmp\ntexture " + p + "-01-target.bmp\n");
  EXPECT_THAT(Lines(child.standardError),
              HasSubstr("[PGRAPH-COLORED-OVERLAY-CAPTURE] draw=2 target=01000000 path=" + p +
                        "-01-target.bmp\n"));
  // Only a traced overlay is captured.
  const kvtest::ChildResult untraced =
      Captures("overlay", {{"KESTRION_CAPTURE_COLORED_OVERLAY_PREFIX", p}});
  EXPECT_EQ(Lines(untraced.standardOutput), "");
}

TEST(Nv2aSceneRows, FlareProbePassesBehindGateAndDrawMinimum) {
  kvtest::TempFolder folder;
  const std::string p = kvtest::Utf8(folder.Join(L"probe"));
  const kvtest::ChildResult child =
      Captures("probe", {{"KESTRION_CAPTURE_FLARE_PROBE_PREFIX", p},
                         {"KESTRION_CAPTURE_FLARE_PROBE_GATE_FILE", "gate"},
                         {"KESTRION_CAPTURE_DRAW_MIN", "2"},
                         {"KVTEST_GATE", "1"}});
  ASSERT_EQ(child.exitCode, 0u) << child.standardError;
  // File numbers count captures, not draws, so draw 2 becomes 00.
  EXPECT_EQ(Lines(child.standardOutput),
            "texture " + p + "-00-01000000.bmp\ntexture " + p + "-01-01000000.bmp\n");
  const std::string lines = Lines(child.standardError);
  EXPECT_THAT(lines, HasSubstr("[FLARE-PROBE-PASS] n=0 draw=2 target=01000000 source=01100000 "
                               "verts=4 "));
  EXPECT_EQ(CountOf(lines, "[FLARE-PROBE-PASS]"), 2u);
  // Two captured passes with four vertices each.
  EXPECT_EQ(CountOf(lines, "  probe-v"), 8u);
  EXPECT_THAT(lines, HasSubstr("  probe-v2 xyzw=104.000,104.000,0.500,1.000\n"));
  // No depth read back without a bound 24-bit zeta.
  EXPECT_THAT(lines, Not(HasSubstr("[FLARE-PROBE-DEPTH]")));
  // KVTEST_GATE is left out here, so FakeProbe reports the gate file missing from the first draw
  // on.
  const kvtest::ChildResult closed =
      Captures("probe", {{"KESTRION_CAPTURE_FLARE_PROBE_PREFIX", p},
                         {"KESTRION_CAPTURE_FLARE_PROBE_GATE_FILE", "gate"}});
  EXPECT_EQ(Lines(closed.standardOutput), "");
  EXPECT_THAT(Lines(closed.standardError), Not(HasSubstr("[FLARE-PROBE-PASS]")));
}

TEST(Nv2aSceneRows, SuspiciousFlaresByTheirProjectedBounds) {
  kvtest::TempFolder folder;
  const std::string s = kvtest::Utf8(folder.Join(L"sus"));
  const std::string c = kvtest::Utf8(folder.Join(L"comp"));
  const kvtest::ChildResult child =
      Captures("flare", {{"KESTRION_TRACE_SUSPICIOUS_FLARE_BOUNDS", "2.5"},
                         {"KESTRION_CAPTURE_SUSPICIOUS_FLARE_PREFIX", s},
                         {"KESTRION_CAPTURE_FLARE_COMPOSITE_PREFIX", c}});
  ASSERT_EQ(child.exitCode, 0u) << child.standardError;
  const std::string lines = Lines(child.standardError);
  EXPECT_THAT(lines, HasSubstr("[FLARE-SUSPICIOUS] n=0 draw=2 reason=too-wide verts=4 "
                               "bounds=0,0,600,40 w=1..1 "));
  EXPECT_THAT(lines, HasSubstr("[FLARE-SUSPICIOUS] n=1 draw=3 reason=far-outside "));
  EXPECT_THAT(lines, HasSubstr("[FLARE-SUSPICIOUS] n=2 draw=4 reason=too-small "));
  EXPECT_THAT(lines, HasSubstr("[FLARE-SUSPICIOUS] n=3 draw=5 reason=not-finite "));
  EXPECT_THAT(lines, Not(HasSubstr("draw=1 reason")));
  // The scene offers 44 suspicious draws, so both counts show the limit of 32, and the last
  // picture has index 31.
  EXPECT_EQ(CountOf(lines, "[FLARE-SUSPICIOUS]"), 32u);
  EXPECT_EQ(CountOf(lines, "[FLARE-COMPOSITE]"), 32u);
  EXPECT_THAT(lines, HasSubstr("[FLARE-COMPOSITE] n=0 draw=2 reason=too-wide target=01000000 "
                               "source=01100000 shader=00002400 path=" + c +
                               "-00-target-01000000.bmp\n"));
  const std::string events = Lines(child.standardOutput);
  // With both prefixes set, one draw gives two pictures, the suspicious one before the composite.
  EXPECT_THAT(events, HasSubstr("texture " + s + "-00-target-01000000.bmp\ntexture " + c +
                                "-00-target-01000000.bmp\n"));
  EXPECT_THAT(events, HasSubstr("texture " + s + "-31-target-01000000.bmp\n"));
  EXPECT_THAT(events, Not(HasSubstr("-32-target")));
  // Without a size the tiny flare is not suspicious; the trace alone captures nothing.
  const kvtest::ChildResult traceOnly =
      Captures("flare", {{"KESTRION_TRACE_SUSPICIOUS_FLARE_BOUNDS", ""}});
  EXPECT_THAT(Lines(traceOnly.standardError), Not(HasSubstr("too-small")));
  EXPECT_THAT(Lines(traceOnly.standardError), HasSubstr("reason=too-wide"));
  EXPECT_EQ(Lines(traceOnly.standardOutput), "");
  // Names a gate file but leaves KVTEST_GATE unset, so the probe reports it missing and even
  // clearly suspicious flares are not traced.
  const kvtest::ChildResult gated =
      Captures("flare", {{"KESTRION_TRACE_SUSPICIOUS_FLARE_BOUNDS", "1"},
                         {"KESTRION_TRACE_SUSPICIOUS_FLARE_GATE_FILE", "gate"}});
  EXPECT_THAT(Lines(gated.standardError), Not(HasSubstr("[FLARE-SUSPICIOUS]")));
}

TEST(Nv2aSceneRows, GlowCapturesFullTargetPassesUpToTheirCount) {
  kvtest::TempFolder folder;
  const std::string p = kvtest::Utf8(folder.Join(L"glow"));
  struct Case {
    const char* count;
    uint32_t captured;
  };
  // Without a count five passes are captured. A count of 2 is used as given, and 40 is held to 12
  // although the scene offers fourteen two-stage passes.
  for (const Case& c : {Case{nullptr, 5}, Case{"2", 2}, Case{"40", 12}}) {
    std::vector<kvtest::EnvChange> env = {{"KESTRION_CAPTURE_GLOW_PREFIX", p}};
    if (c.count != nullptr) env.push_back({"KESTRION_CAPTURE_GLOW_COUNT", c.count});
    const kvtest::ChildResult child = Captures("glow", env);
    ASSERT_EQ(child.exitCode, 0u) << child.standardError;
    EXPECT_EQ(CountOf(Lines(child.standardOutput), "-target.bmp\n"), c.captured)
        << (c.count ? c.count : "default");
    EXPECT_EQ(CountOf(Lines(child.standardError), "[PGRAPH-GLOW-CAPTURE]"), c.captured);
  }
  // The stage switch works without a path prefix: the trace describes the pass and its vertices,
  // but path= stays empty and no picture is taken. Stages 0 and 1 are on, hence stages=1100.
  const kvtest::ChildResult stages =
      Captures("glow", {{"KESTRION_CAPTURE_GLOW_STAGES", "1"}, {"KESTRION_CAPTURE_GLOW_COUNT", "1"}});
  const std::string lines = Lines(stages.standardError);
  EXPECT_THAT(lines, HasSubstr("[PGRAPH-GLOW-CAPTURE] n=0 draw=1 target=01000000 "
                               "source=01100000 stages=1100 verts=4 path= "));
  EXPECT_THAT(lines, HasSubstr("  glow-v2 xy=640.0,480.0 uv=0.500,0.000\n"));
  EXPECT_THAT(lines, HasSubstr("  glow-stage1 enabled=1 "));
  EXPECT_EQ(Lines(stages.standardOutput), "");
  // Blending one/one qualifies; a partial quad or a lone stage does not; stage 2 does.
  const kvtest::ChildResult shapes = Captures("glow-shapes", {{"KESTRION_CAPTURE_GLOW_PREFIX", p}});
  EXPECT_EQ(Lines(shapes.standardOutput), "texture " + p + "-00-target.bmp\n");
  EXPECT_THAT(Lines(shapes.standardError), HasSubstr("[PGRAPH-GLOW-CAPTURE] n=0 draw=3 "));
}

TEST(Nv2aSceneRows, VehicleRepairSkyAndSplashCaptures) {
  kvtest::TempFolder folder;
  const std::string path = kvtest::Utf8(folder.Join(L"repair.bmp"));
  const kvtest::ChildResult repair =
      Captures("arrays", {{"KESTRION_CAPTURE_HUMVEE_REPAIR_PATH", path}});
  ASSERT_EQ(repair.exitCode, 0u) << repair.standardError;
  // The target is copied at its physical size first and the back buffer saved after it. Draw 3 is
  // the first draw with exactly 273 vertices after arming.
  EXPECT_EQ(Lines(repair.standardOutput), "blit 1280x960\nbackbuffer " + path + "\n");
  EXPECT_THAT(Lines(repair.standardError),
              HasSubstr("[PGRAPH-HUMVEE-REPAIR-CAPTURE] draw=3 path=" + path + "\n"));
  // The same scene under another switch reacts only to the draw of 528 vertices, and presents the
  // back buffer without a file path.
  const kvtest::ChildResult sky = Captures("arrays", {{"KESTRION_CAPTURE_SKY_NOW", "1"}});
  EXPECT_EQ(Lines(sky.standardOutput), "blit 1280x960\nbackbuffer+present\n");
  const kvtest::ChildResult splash = Captures("arrays", {{"KESTRION_CAPTURE_SPLASH", "1"}});
  // One present for each of the scene's six draws, whatever its vertex count.
  EXPECT_EQ(Lines(splash.standardOutput), "present\npresent\npresent\npresent\npresent\npresent\n");
  // Without a switch, an armed repair and matching vertex counts still capture nothing.
  const kvtest::ChildResult none = Captures("arrays", {});
  EXPECT_EQ(Lines(none.standardOutput), "");
}

TEST(Nv2aSceneRows, RainCapturesTwoDrawsBeforeAndAfter) {
  const kvtest::ChildResult child = Captures("rain", {{"KESTRION_CAPTURE_RAIN", "1"}});
  ASSERT_EQ(child.exitCode, 0u) << child.standardError;
  // Two draws, each captured before and after, give four blit and present pairs.
  EXPECT_EQ(CountOf(Lines(child.standardOutput), "blit 1280x960\nbackbuffer+present\n"), 4u);
  const std::string lines = Lines(child.standardError);
  EXPECT_THAT(lines, HasSubstr("[PGRAPH-RAIN-CAPTURE] before draw=1\n[PGRAPH-RAIN-CAPTURE] after "
                               "draw=1\n[PGRAPH-RAIN-CAPTURE] before draw=2\n"));
  EXPECT_THAT(lines, Not(HasSubstr("draw=3")));
  EXPECT_THAT(lines, Not(HasSubstr("[PGRAPH-RAIN] ")));  // the trace has its own switch
}

// ---- the probe's depth read-back over a CPU image ----

TEST(Nv2aSceneRows, ProbeDepthOverClippedRectangle) {
  // 4 x 3 depth words, a stencil byte above each; the row pitch leaves a gap.
  uint32_t words[3][6] = {};
  for (uint32_t y = 0; y < 3; ++y) {
    // The depth is 0x100000 times the texel's index, so each texel is unique: (2, 1) has index 6
    // and depth 0x600000. The top byte must be masked off, or minimum and maximum would be far too
    // large.
    for (uint32_t x = 0; x < 4; ++x) words[y][x] = 0xAB000000u | (0x100000u * (y * 4 + x));
    // Two filler words per row make the pitch 24 bytes for 16 bytes of texels. Reading them by
    // mistake would raise the maximum to 0xFFFFFF.
    words[y][4] = words[y][5] = 0xFFFFFFFF;
  }
  const Nv2aTexelImage image{4, 3, 45, 24, reinterpret_cast<const uint8_t*>(words)};
  // The right and bottom edges are exclusive, as the expected four texels show.
  const int32_t rect[4] = {2, -5, 9, 2};  // x 2..3, y 0..1 after clipping
  FILE* csv = std::tmpfile();
  ASSERT_NE(csv, nullptr);
  // The probe depth of 4194304.5 lies between the rows: 0x200000 and 0x300000 are below it,
  // 0x600000 and 0x700000 above. The lequal count takes the texels where the probe is less than or
  // equal to the scene.
  const Nv2aProbeDepthSummary s = nv2a_ProbeDepthOver(image, rect, 0x400000 + 0.5, csv);
  EXPECT_EQ(s.texels, 4u);
  EXPECT_EQ(s.minDepth, 0x200000u);
  EXPECT_EQ(s.maxDepth, 0x700000u);
  EXPECT_EQ(s.lequal, 2u);  // 0x600000 and 0x700000
  // Moves back to the start; the C library also requires a reposition between writing a stream and
  // reading it.
  std::rewind(csv);
  char text[256] = {};
  const size_t got = std::fread(text, 1, sizeof text - 1, csv);
  std::fclose(csv);
  // The function writes rows only, without the column header.
  EXPECT_EQ(std::string(text, got),
            "2,0,2097152,4194304.5\n3,0,3145728,4194304.5\n2,1,6291456,4194304.5\n"
            "3,1,7340032,4194304.5\n");
  // The rectangle starts at x = 5, past the image's width of 4, so clipping leaves nothing. This
  // call also passes no CSV file.
  const int32_t outside[4] = {5, 0, 8, 3};
  EXPECT_EQ(nv2a_ProbeDepthOver(image, outside, 0.0, nullptr).texels, 0u);
}

// ---- the satellite pass's post phase ----

KV_CHILD_CASE(Nv2aSatellitePostPhase) {
  InstallSinks();
  const uint32_t words[4] = {7, 0x0020001Bu, 0x0836106Cu, 0x2F0007F8u};
  // Uses the runtime's own hash function, so the program hash set below matches the first entry of
  // the list and the pass is reported with index=0. The other two entries only need to differ from
  // it.
  const uint32_t opening = nv2a_HashRowsFnv(reinterpret_cast<const uint8_t*>(words), 0, 16, 16, 1);
  nv2a_SatellitePrograms = {opening, opening + 1, opening + 2};
  BindSurfaces();
  // No host texture: the raw dumps, which read one back, stay out of this test.
  nv2a_Surfaces.color[0].texture = nullptr;
  nv2a_Pgraph.stages[0].enabled = 0;
  nv2a_Pgraph.programHash = opening;
  nv2a_Pgraph.counters.draws = 41;
  // Begin runs first and its result goes straight to Finish. The draw count stays at 41 in
  // between, so both phases must report draw=42.
  nv2a_FinishSatellitePass(nv2a_BeginSatellitePassCapture());
  return 0;
}

TEST(Nv2aSceneRows, SatellitePassPostPhaseNamesTheSameDraw) {
  kvtest::TempFolder folder;
  const std::string p = kvtest::Utf8(folder.Join(L"sat"));
  const kvtest::ChildResult child =
      kvtest::RunChild("Nv2aSatellitePostPhase", {{"KESTRION_CAPTURE_SATELLITE_PASS_PREFIX", p}});
  ASSERT_EQ(child.exitCode, 0u) << child.standardError;
  const std::string lines = Lines(child.standardError);
  EXPECT_THAT(lines, HasSubstr("[SATELLITE-PASS] index=0 phase=pre draw=42 "));
  EXPECT_THAT(lines, HasSubstr("[SATELLITE-PASS] index=0 phase=post draw=42 "));
}

}  // namespace

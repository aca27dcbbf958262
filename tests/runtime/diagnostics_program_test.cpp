// The translator's diagnostics over the fixture game's real draws: kestrion_velko.exe runs the
// game with the draw traces and the gameplay draw capture switched on. The game's second frame
// (a clear of its draw surface, an immediate triangle, two textured immediate quads, a
// vertex-array strip under a window clip, then the quads of the upgrade's and the prompt's
// textures) gives the draw pair's lines on standard error, the before and after pictures of its
// draws, the dump files of the strip, and a second flip that still shows what the game drew.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/fixtures/game/fixture_game.h"
#include "tests/runtime/runtime_fixture.h"

namespace kvtest {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr uint32_t kRunTimeoutMs = 120000;

uint32_t U32(const std::string& bytes, size_t at) {
  uint32_t value = 0;
  std::memcpy(&value, bytes.data() + at, 4);
  return value;
}

// A 24-bit bottom-up BMP read at guest coordinates of a 640 x 480 surface (its host texture may
// be larger at a higher internal resolution).
class Picture {
 public:
  explicit Picture(std::string bytes) : bytes_(std::move(bytes)) {
    if (bytes_.size() < 54 || bytes_.compare(0, 2, "BM") != 0) return;
    width_ = U32(bytes_, 18);
    height_ = U32(bytes_, 22);
    rowBytes_ = (width_ * 3 + 3) / 4 * 4;
    if (width_ < 640 || height_ < 480 || bytes_.size() != 54 + size_t{rowBytes_} * height_) {
      width_ = height_ = 0;
    }
  }
  bool Valid() const { return width_ != 0; }
  // The pixel at guest (x, y) as 0xRRGGBB.
  uint32_t At(uint32_t x, uint32_t y) const {
    const uint32_t hx = x * width_ / 640, hy = y * height_ / 480;
    const auto* bgr = reinterpret_cast<const uint8_t*>(bytes_.data() + 54 +
                                                       size_t{height_ - 1 - hy} * rowBytes_ +
                                                       3 * hx);
    return static_cast<uint32_t>(bgr[2]) << 16 | static_cast<uint32_t>(bgr[1]) << 8 | bgr[0];
  }

 private:
  std::string bytes_;
  uint32_t width_ = 0, height_ = 0, rowBytes_ = 0;
};

std::string Read(const FixtureInstallation& installation, const std::wstring& name) {
  return installation.root.ReadFile(name).value_or(std::string());
}

TEST(DiagnosticsProgram, TheGameDrawsGiveTheTracesAndTheGameplayCaptures) {
  using namespace kvfixture;
  FixtureInstallation installation;
  MakeInstallation(&installation, true);
  ASSERT_TRUE(installation.ready);
  ASSERT_TRUE(installation.root.WriteFile(L"gate", "open\n"));
  std::string root = Utf8(installation.root.Join(L""));
  if (!root.empty() && root.back() == '\\') root.pop_back();
  std::vector<EnvChange> env = RunEnvironment(installation);
  const std::vector<EnvChange> switches = {
      {"KESTRION_TRACE_PGRAPH_DRAWS", "1"},
      {"KESTRION_TRACE_GAMEPLAY_DRAWS", "1"},
      {"KESTRION_CAPTURE_GAMEPLAY_DRAW_PREFIX", root + "\\play"},
      {"KESTRION_CAPTURE_DRAW_GATE_FILE", root + "\\gate"},
      {"KESTRION_CAPTURE_GAMEPLAY_ANY_TARGET", "1"},
      {"KESTRION_CAPTURE_GAMEPLAY_DRAW_FRAME", "1"},
      {"KESTRION_CAPTURE_GAMEPLAY_DRAW_STRIDE", "1"},
      {"KESTRION_CAPTURE_GAMEPLAY_DRAW_DUMP_PATH", root + "\\strip.bin"},
      {"KESTRION_CAPTURE_GAMEPLAY_DRAW_DUMP_INDEX", "3"},
      // Lists the converted vertices of the array draws below the eighth, the strip among them.
      {"KESTRION_TRACE_SPLASH_VSH", "1"},
      {"KESTRION_CAPTURE_FLIP_PATH", root + "\\flip.bmp"},
      // The second flip: the back-buffer captures before the six draws count among the
      // capture events, so it is the eighth.
      {"KESTRION_CAPTURE_FLIP_INDEX", "8"},
  };
  env.insert(env.end(), switches.begin(), switches.end());
  const ChildResult run = RunProgram(RuntimeProgramPath(), {installation.gameFolder}, env,
                                     installation.workFolder, kRunTimeoutMs);
  ASSERT_TRUE(run.started);
  ASSERT_FALSE(run.timedOut) << DescribeRun(run);
  ASSERT_EQ(run.exitCode, 0u) << DescribeRun(run);
  const std::string out = run.standardOutput + run.standardError;

  char line[256];
  // The clear of the draw surface is the first counted gameplay clear; the draws follow it.
  std::snprintf(line, sizeof line,
                "[PGRAPH-GAMEPLAY-SERIES-CLEAR] index=1 draw=0 param=000000F0 array_active=1 "
                "draw_active=1");
  EXPECT_TRUE(HasLine(out, line)) << DescribeRun(run);
  // The draw-state lines of the first draws, and the unconditional lines: the immediate draw's
  // vertex list, the array draw's stage 0 with its converted vertices.
  std::snprintf(line, sizeof line, "[PGRAPH-DRAW-STATE] next=1 target=%08X", kGameDrawSurface);
  EXPECT_TRUE(HasLineStartingWith(out, line)) << DescribeRun(run);
  std::snprintf(line, sizeof line, "[PGRAPH-DRAW-STATE] next=2 target=%08X", kGameDrawSurface);
  EXPECT_TRUE(HasLineStartingWith(out, line));
  EXPECT_TRUE(HasLine(out, "[PGRAPH-D3D11] Draw verts (mode=5, 3 in -> 3 out):"));
  EXPECT_TRUE(HasLineStartingWith(out, "  [1] pos=(300.0, 100.0) uv=(0.000, 0.000) color=0x"));
  EXPECT_TRUE(HasLineStartingWith(out, "[PGRAPH-D3D11] TEX0 enabled=0 "));
  EXPECT_TRUE(HasLineStartingWith(out, "  [3] pos=(640.0, 480.0, 0.0, 1.0)"));
  EXPECT_TRUE(HasLineStartingWith(out, "[PGRAPH-SPLASH-VSH] next=4 "));
  // The draw-counting switch: the array draw's before and after lines, the immediate count.
  std::snprintf(line, sizeof line, "[PGRAPH-D3D11] DRAW_ARRAYS start=0 count=4 stream=%08X stride=24",
                kVarStripVertices);
  EXPECT_TRUE(HasLineStartingWith(out, line));
  EXPECT_TRUE(HasLineStartingWith(out, "[PGRAPH-D3D11] Draw #1: 3 verts, prim=4, prims=1"));
  EXPECT_TRUE(HasLineStartingWith(out, "[PGRAPH-D3D11] Draw #4: 4 array verts, prim=5, prims=2 "
                                       "indexed=no texture=no"));
  // The gameplay trace and capture of each draw.
  std::snprintf(line, sizeof line,
                "[PGRAPH-GAMEPLAY-DRAW-TRACE] clear=1 index=3 draw=4 kind=array prim=6 count=4 "
                "base=%08X stride=24",
                kVarStripVertices);
  EXPECT_TRUE(HasLineStartingWith(out, line));
  EXPECT_TRUE(HasLineStartingWith(out, "[PGRAPH-GAMEPLAY-DRAW-TRACE] clear=1 index=0 draw=1 "
                                       "kind=immediate prim=5 count=3 base=00000000 stride=44"));
  std::snprintf(line, sizeof line,
                "[PGRAPH-GAMEPLAY-DRAW-AFTER] index=0 kind=immediate draw=0 target=%08X path=%s",
                kGameDrawSurface, (root + "\\play-0000-after-target.bmp").c_str());
  EXPECT_TRUE(HasLine(out, line));
  EXPECT_THAT(out, HasSubstr("before=" + root + "\\play-0001-before.bmp"));
  EXPECT_TRUE(HasLine(out, "[PGRAPH-GAMEPLAY-DRAW-DUMP] index=3 path=" + root +
                               "\\strip.bin count=4 stride=24"));

  // The strip's dump files: its guest vertices as the game wrote them, the constants, the
  // program the game loaded, and the state.
  const std::string strip = Read(installation, L"strip.bin");
  ASSERT_EQ(strip.size(), 4u * 24);
  for (uint32_t i = 0; i < 4; ++i) {
    float x = 0, y = 0, w = 0;
    std::memcpy(&x, strip.data() + 24 * i, 4);
    std::memcpy(&y, strip.data() + 24 * i + 4, 4);
    std::memcpy(&w, strip.data() + 24 * i + 12, 4);
    EXPECT_EQ(x, (i & 1) != 0 ? 640.0f : 0.0f) << i;
    EXPECT_EQ(y, (i & 2) != 0 ? 480.0f : 0.0f) << i;
    EXPECT_EQ(w, 1.0f) << i;
    EXPECT_EQ(U32(strip, 24 * i + 16), kFrameStripColor) << i;
  }
  EXPECT_EQ(Read(installation, L"strip.bin.constants.bin").size(), 3072u);
  const std::string program = Read(installation, L"strip.bin.program.bin");
  ASSERT_EQ(program.size(), 2176u);
  for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(U32(program, 4 * i), kFrameProgram[i]) << i;
  char state[128];
  std::snprintf(state, sizeof state,
                "clear=1 index=3 draw=4 kind=array prim=6 count=4 base=%08X stride=24 ",
                kVarStripVertices);
  EXPECT_THAT(Read(installation, L"strip.bin.state.txt"), StartsWith(state));

  // The pictures: before each draw the surface as the draws before it left it (shown through
  // the back buffer), after each draw the surface itself.
  const uint32_t clear = kFrameClearColor & 0xFFFFFF;
  const uint32_t triangle = kFrameTriangleColor & 0xFFFFFF;
  const uint32_t stripColour = kFrameStripColor & 0xFFFFFF;
  struct Expected {
    const wchar_t* file;
    uint32_t atTriangle, atStrip;
  } pictures[] = {
      {L"play-0000-before.bmp", clear, clear},
      {L"play-0000-after-target.bmp", triangle, clear},
      {L"play-0001-before.bmp", triangle, clear},
      {L"play-0003-before.bmp", triangle, clear},
      {L"play-0003-after-target.bmp", triangle, stripColour},
      {L"flip.bmp", triangle, stripColour},
  };
  for (const Expected& e : pictures) {
    const Picture picture(Read(installation, e.file));
    ASSERT_TRUE(picture.Valid()) << Utf8(e.file) << "\n" << DescribeRun(run);
    EXPECT_EQ(picture.At(200, 166), e.atTriangle) << Utf8(e.file);  // the triangle's centroid
    EXPECT_EQ(picture.At(500, 375), e.atStrip) << Utf8(e.file);     // inside the window clip
    EXPECT_EQ(picture.At(20, 460), clear) << Utf8(e.file);
  }
}

}  // namespace
}  // namespace kvtest

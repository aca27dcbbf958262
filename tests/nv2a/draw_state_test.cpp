// Draw-time fixed-function state and the state translation against the recording device: the
// render-state order, the scissor, the polygon offset and the filter tables (with the LOD clamp
// as a level number); cull and blend, disabled and untextured stages, the combiner record's
// depth and screen words, the release of per-draw views and the write serials after a draw.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "bench/testbench.h"
#include "tests/nv2a/draw_fixture.h"

namespace {

using kvtest::Bits;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The helpers pack clip registers the way the translator reads them and hand back the arguments of
// a single device call. The readers return an empty vector unless the call was recorded exactly
// once, so a missing or repeated call fails the comparison. A case that applies state again
// therefore clears the recording first.
class FixedFunction : public kvtest::DrawFixture {
 protected:
  // The result is the enable flag followed by left, top, right and bottom. Each recorded 64-bit
  // argument is narrowed to int32_t before it is widened, so an edge that overflowed would show up
  // as a negative number instead of a large positive one.
  std::vector<int64_t> Scissor() const {
    const auto calls = Calls("d3d8_SetScissorRect");
    if (calls.size() != 1) return {};
    std::vector<int64_t> out;
    for (uint64_t a : calls[0]->arguments) out.push_back(static_cast<int32_t>(a));
    return out;
  }
  // Each register holds the size in its upper 16 bits and the origin in its lower 16. Clip(10, 20,
  // 100, 50) stores 100 << 16 | 10 and 50 << 16 | 20, so the right edge is 110, not 100.
  void Clip(uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
    G().surfaceClipHorizontal = (w << 16) | x;
    G().surfaceClipVertical = (h << 16) | y;
  }
  // Unlike Clip, the upper half here is the last pixel covered, not a size. Only rectangle 0 is
  // filled in. The two written flags are separate from the values, so a test can leave an axis
  // holding numbers yet marked as not written.
  void Window(uint32_t x0, uint32_t x1, uint32_t y0, uint32_t y1, uint32_t type = 0,
              bool horizontal = true, bool vertical = true) {
    G().windowClipType = type;
    G().windowClipHorizontal[0] = (x1 << 16) | x0;
    G().windowClipVertical[0] = (y1 << 16) | y0;
    G().windowClipHorizontalWritten = horizontal ? 1 : 0;
    G().windowClipVerticalWritten = vertical ? 1 : 0;
  }
  // Five arguments are expected: the tests read the enable flag at 0, the units at 1 and the
  // horizontal and vertical scales at 3 and 4. Floats arrive as their bit patterns, which is why
  // they are compared through Bits().
  std::vector<uint64_t> Offset() const {
    const auto calls = Calls("d3d8_SetCombinerPolygonOffset");
    return calls.size() == 1 ? calls[0]->arguments : std::vector<uint64_t>{};
  }
};

// The recording is checked as one sequence: fourteen render states in a fixed order, then four
// device calls. The values are chosen to differ from each other, so two states swapped by mistake
// would not pass.
TEST_F(FixedFunction, RenderStatesInOrderThenClipSmoothDepthClipAndOffset) {
  PgraphState& g = G();
  // The guest keeps one byte per channel and the host one bit per channel. Bit 24 becomes the
  // host's alpha bit 8 and bit 8 becomes its green bit 2, giving 0b1010 for state 168.
  g.colorWriteMask = 0x01000100;  // alpha and green
  g.alphaTestEnable = 1;
  g.alphaFunction = 5;
  g.alphaReference = 0x80;
  g.fogEnable = 1;
  g.fogColor = 0x00112233;
  g.stencilTestEnable = 1;
  g.stencilFunction = 3;
  g.stencilReference = 7;
  g.stencilFunctionMask = 0x0F;
  g.stencilWriteMask = 0xF0;
  g.controlWord0Bit0 = 0;  // stencil writes not allowed: write mask 0
  g.stencilOpFail = 2;
  g.stencilOpDepthFail = 3;
  g.stencilOpPass = 4;
  g.lineSmooth = 1;
  // With 0x10 the depth clip is reported as disabled (argument 1); the second pass below uses 0x20
  // and expects 0.
  g.zMinMaxControl = 0x10;
  nv2a_ApplyDrawRenderStates(device_.Device());
  std::vector<std::pair<uint64_t, uint64_t>> states;
  std::vector<std::string> order;
  // One walk fills both lists: every call name goes into the order, but only SetRenderState
  // contributes a pair. That lets the fourteen pairs and the positions 14 to 17 be checked against
  // the same recording.
  for (const auto& call : device_.Calls()) {
    order.push_back(call.name);
    if (std::strcmp(call.name, "SetRenderState") == 0) {
      states.emplace_back(call.arguments[0], call.arguments[1]);
    }
  }
  EXPECT_THAT(
      states,
      ElementsAre(std::pair<uint64_t, uint64_t>{168, 0b1010}, std::pair<uint64_t, uint64_t>{15, 1},
                  std::pair<uint64_t, uint64_t>{25, 5}, std::pair<uint64_t, uint64_t>{24, 0x80},
                  std::pair<uint64_t, uint64_t>{28, 1},
                  std::pair<uint64_t, uint64_t>{34, 0x00112233},
                  std::pair<uint64_t, uint64_t>{52, 1}, std::pair<uint64_t, uint64_t>{56, 3},
                  std::pair<uint64_t, uint64_t>{57, 7}, std::pair<uint64_t, uint64_t>{58, 0x0F},
                  std::pair<uint64_t, uint64_t>{59, 0}, std::pair<uint64_t, uint64_t>{53, 2},
                  std::pair<uint64_t, uint64_t>{54, 3}, std::pair<uint64_t, uint64_t>{55, 4}));
  // Fourteen states and four calls make 18. The assertion stops the test before the fixed indexes
  // below could read past the end.
  ASSERT_EQ(order.size(), 18u);
  EXPECT_EQ(order[14], "d3d8_SetScissorRect");
  EXPECT_EQ(order[15], "d3d8_SetLineSmooth");
  EXPECT_EQ(order[16], "d3d8_SetDepthClipDisabled");
  EXPECT_EQ(order[17], "d3d8_SetCombinerPolygonOffset");
  EXPECT_EQ(Calls("d3d8_SetLineSmooth")[0]->arguments[0], 1u);
  EXPECT_EQ(Calls("d3d8_SetDepthClipDisabled")[0]->arguments[0], 1u);
  device_.ClearCalls();
  g.controlWord0Bit0 = 1;
  g.zMinMaxControl = 0x20;
  nv2a_ApplyDrawRenderStates(device_.Device());
  // Only the permission bit changed between the passes, so the guest's write mask 0xF0 now reaches
  // state 59, where the first pass forced 0.
  EXPECT_THAT(RenderStateValues(59), ElementsAre(0xF0u));
  EXPECT_EQ(Calls("d3d8_SetDepthClipDisabled")[0]->arguments[0], 0u);
}

// The window narrows the surface clip only when both axes were written and the type is 0;
// otherwise the surface clip stands alone. Inclusive maxima become exclusive edges, so 10 to 99
// gives 10 and 100. A surface clip with no width or height turns the scissor off.
TEST_F(FixedFunction, ScissorFromSurfaceAndWindowClips) {
  struct Case {
    const char* name;
    uint32_t clip[4];
    uint32_t window[4];  // x0, x1, y0, y1 (inclusive maxima)
    uint32_t type;
    bool horizontal, vertical;
    std::vector<int64_t> scissor;
  };
  // In the last row the window starts at 200, beyond the clip's right edge of 100. The right and
  // bottom edges are held at the left and top, which leaves an enabled but empty rectangle instead
  // of an inverted one.
  const Case cases[] = {
      {"width 0", {0, 0, 0, 480}, {0, 639, 0, 479}, 0, true, true, {0, 0, 0, 0, 0}},
      {"height 0", {0, 0, 640, 0}, {0, 639, 0, 479}, 0, true, true, {0, 0, 0, 0, 0}},
      {"inclusive window", {0, 0, 640, 480}, {10, 99, 20, 59}, 0, true, true, {1, 10, 20, 100, 60}},
      {"exclusive type", {0, 0, 640, 480}, {10, 99, 20, 59}, 1, true, true, {1, 0, 0, 640, 480}},
      {"horizontal only", {0, 0, 640, 480}, {10, 99, 20, 59}, 0, true, false, {1, 0, 0, 640, 480}},
      {"vertical only", {0, 0, 640, 480}, {10, 99, 20, 59}, 0, false, true, {1, 0, 0, 640, 480}},
      {"no overlap",
       {0, 0, 100, 100},
       {200, 299, 200, 299},
       0,
       true,
       true,
       {1, 200, 200, 200, 200}},
  };
  for (const Case& c : cases) {
    // Scissor() accepts only a single call, so the previous case's call has to go before this one
    // is applied.
    device_.ClearCalls();
    Clip(c.clip[0], c.clip[1], c.clip[2], c.clip[3]);
    Window(c.window[0], c.window[1], c.window[2], c.window[3], c.type, c.horizontal, c.vertical);
    nv2a_ApplyWindowClip();
    EXPECT_EQ(Scissor(), c.scissor) << c.name;
  }
}

TEST_F(FixedFunction, ScissorScalesToTheBoundSurface) {
  AddColor(0, 0x1000, 640, 480, 1280, 960);
  nv2a_Surfaces.boundColor = 0;
  Clip(10, 20, 100, 50);
  nv2a_ApplyWindowClip();
  // The surface is twice its logical size each way: 10 and 20 become 20 and 40, and the far edges
  // 110 and 70 become 220 and 140.
  EXPECT_EQ(Scissor(), (std::vector<int64_t>{1, 20, 40, 220, 140}));
  // Rounding goes outward: 1.5x of (1, 1, 3, 3) covers (1, 1, 6, 6).
  device_.ClearCalls();
  nv2a_Surfaces.color[0].physicalWidth = 960;
  nv2a_Surfaces.color[0].physicalHeight = 720;
  Clip(1, 1, 3, 3);
  nv2a_ApplyWindowClip();
  // The edges are 1 and 1 + 3 = 4, which scale to 1.5 and 6. Only the near edges need rounding
  // here, down to 1.
  EXPECT_EQ(Scissor(), (std::vector<int64_t>{1, 1, 1, 6, 6}));
  // Where 1.5x lands between pixels the left and top edges round down, right and bottom up:
  // (1, 1, 3, 3) in guest pixels is (1.5, 1.5, 4.5, 4.5) on the host.
  device_.ClearCalls();
  Clip(1, 1, 2, 2);
  nv2a_ApplyWindowClip();
  EXPECT_EQ(Scissor(), (std::vector<int64_t>{1, 1, 1, 5, 5}));
  // This puts the 3 x 3 clip back for the next check, so its far edges are 4 at a scale of one.
  Clip(1, 1, 3, 3);
  // A surface with a size of 0 scales 1:1.
  device_.ClearCalls();
  // Only the width is cleared, yet the height loses its 1.5x scale too: the expected bottom is 4,
  // not 6. A zero on one axis drops the scaling of both.
  nv2a_Surfaces.color[0].logicalWidth = 0;
  nv2a_ApplyWindowClip();
  EXPECT_EQ(Scissor(), (std::vector<int64_t>{1, 1, 1, 4, 4}));
  // Edges past what the host rectangle holds stay at its largest value, never negative.
  device_.ClearCalls();
  // The left edge, 65535 * 32768 = 2147450880, still fits a signed 32-bit value. The right edge,
  // 131070 * 32768, does not and is held at 0x7FFFFFFF. The vertical axis keeps its 1.5x scale,
  // giving 1 and 6.
  nv2a_Surfaces.color[0].logicalWidth = 1;
  nv2a_Surfaces.color[0].physicalWidth = 32768;
  Clip(0xFFFF, 1, 0xFFFF, 3);
  nv2a_ApplyWindowClip();
  EXPECT_EQ(Scissor(), (std::vector<int64_t>{1, 65535ll * 32768, 1, 0x7FFFFFFF, 6}));
}

// This body runs in a child process with the switch in its environment, outside the fixture, so it
// builds its own memory and device. The exit code carries the verdict to the parent test.
KV_CHILD_CASE(Nv2aWindowClipSwitch) {
  kvtest::GpuMemory gpu;
  kvfixture::RecordingDevice device;
  nv2a_Pgraph.surfaceClipHorizontal = (640u << 16);
  nv2a_Pgraph.surfaceClipVertical = (480u << 16);
  nv2a_ApplyWindowClip();
  const auto& calls = device.Calls();
  // A 640 x 480 clip would normally enable the scissor, so a first argument of 0 can only come
  // from the switch. Making no call at all also counts as a failure.
  if (calls.size() != 1 || calls[0].arguments[0] != 0) return 1;
  return 0;
}

// The name passed to RunChild has to match the one given to KV_CHILD_CASE above.
TEST(FixedFunctionSwitches, DisabledWindowClipTurnsTheScissorOff) {
  const kvtest::ChildResult child =
      kvtest::RunChild("Nv2aWindowClipSwitch", {{"KESTRION_DEBUG_DISABLE_WINDOW_CLIP", "1"}});
  EXPECT_EQ(child.exitCode, 0u) << child.standardError;
}

// The offset is enabled only for a filled polygon primitive with finite bias and factor, at least
// one of them nonzero. The units are the bias divided by the largest depth value, 65535 for 16
// bits or 16777215 for 24, and they are still passed along when the enable is 0.
TEST_F(FixedFunction, PolygonOffset) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    uint32_t mode, polygonMode, depthFormat;
    float bias, factor;
    uint64_t enable;
    float units;
  };
  const Case cases[] = {
      {"24-bit", 5, 0x1B02, 2, 1.0f, 0.0f, 1, static_cast<float>(1.0 / 16777215.0)},
      {"16-bit", 5, 0, 1, 1.0f, 0.0f, 1, static_cast<float>(1.0 / 65535.0)},
      {"points", 1, 0x1B02, 2, 1.0f, 1.0f, 0, static_cast<float>(1.0 / 16777215.0)},
      {"lines", 4, 0x1B02, 2, 1.0f, 1.0f, 0, static_cast<float>(1.0 / 16777215.0)},
      {"both zero", 5, 0x1B02, 2, 0.0f, 0.0f, 0, 0.0f},
      {"infinite bias", 5, 0x1B02, 2, inf, 1.0f, 0, inf},
      {"NaN factor", 5, 0x1B02, 2, 1.0f, nan, 0, static_cast<float>(1.0 / 16777215.0)},
      {"line mode", 5, 0x1B01, 2, 1.0f, 0.0f, 0, static_cast<float>(1.0 / 16777215.0)},
      {"unknown mode", 5, 0x1B05, 2, 1.0f, 0.0f, 0, static_cast<float>(1.0 / 16777215.0)},
  };
  for (const Case& c : cases) {
    device_.ClearCalls();
    PgraphState& g = G();
    g.primitiveMode = c.mode;
    g.frontPolygonMode = c.polygonMode;
    g.polygonOffsetFill = 1;
    g.polygonOffsetLine = 0;
    // Fill is the only offset switched on, so the line-mode row expects no offset although its
    // bias is nonzero.
    g.surfaceFormat = c.depthFormat << 4;
    g.polygonOffsetBias = Bits(c.bias);
    g.polygonOffsetScale = Bits(c.factor);
    nv2a_ApplyPolygonOffset();
    const auto args = Offset();
    ASSERT_EQ(args.size(), 5u) << c.name;
    EXPECT_EQ(args[0], c.enable) << c.name;
    EXPECT_EQ(args[1], Bits(c.units)) << c.name;
  }
}

// The offset call also carries the ratio between the internal size and the guest surface, so the
// bias is 1 throughout and only the clip and the surface format vary.
TEST_F(FixedFunction, PolygonOffsetScalesToTheInternalSize) {
  PgraphState& g = G();
  g.internalWidth = 1280;
  g.internalHeight = 960;
  g.primitiveMode = 5;
  g.polygonOffsetFill = 1;
  g.polygonOffsetBias = Bits(1.0f);
  struct Case {
    uint32_t clipH, clipV, surfaceFormat;
    float scaleX, scaleY;
  };
  // A clip of 0 is measured as 640 x 480: 1280 / 640 and 960 / 480 are both 2. The 5000 x 5000
  // clip is not used as a size either, since 1280 / 5000 would be below 1 where the case expects
  // 4.
  for (const Case c : {Case{0, 0, 0, 2.0f, 2.0f},                                 // 640 x 480 at 2x
                       Case{(320u << 16) | 0, (240u << 16), 0x1000, 4.0f, 2.0f},  // AA 1
                       Case{(5000u << 16), (5000u << 16), 0x2000, 4.0f, 4.0f}}) {  // too large
    device_.ClearCalls();
    g.surfaceClipHorizontal = c.clipH;
    g.surfaceClipVertical = c.clipV;
    g.surfaceFormat = c.surfaceFormat;
    nv2a_ApplyPolygonOffset();
    const auto args = Offset();
    ASSERT_EQ(args.size(), 5u);
    EXPECT_EQ(args[3], Bits(c.scaleX)) << c.clipH;
    EXPECT_EQ(args[4], Bits(c.scaleY)) << c.clipH;
  }
}

class TextureFilter : public kvtest::DrawFixture {
 protected:
  // States 16..21 as set, in the order they were set.
  std::vector<std::pair<uint64_t, uint64_t>> Apply(uint32_t filter, uint32_t control0,
                                                   bool linear) {
    // Clearing first means the returned pairs belong to this one call, so their positions can be
    // relied on. Stage 2 is used throughout, and each recorded call is checked to address it.
    device_.ClearCalls();
    nv2a_ApplyTextureFilter(device_.Device(), 2, filter, control0, linear);
    std::vector<std::pair<uint64_t, uint64_t>> out;
    for (const auto* call : Calls("SetTextureStageState")) {
      EXPECT_EQ(call->arguments[0], 2u);
      out.emplace_back(call->arguments[1], call->arguments[2]);
    }
    return out;
  }
};

TEST_F(TextureFilter, MinificationMipAndMagnification) {
  struct Case {
    uint32_t mode;
    bool linear;
    uint32_t minify, mip;
  };
  // Modes 1 to 6 pair point (1) or linear (2) minification with no, point or linear mips. Modes 7,
  // 0 and 9 fall back to linear without mips. A linear texture keeps its minification but loses
  // its mips, so mode 3 gives 1 and 0.
  const Case cases[] = {{1, false, 1, 0}, {2, false, 2, 0}, {3, false, 1, 1}, {4, false, 2, 1},
                        {5, false, 1, 2}, {6, false, 2, 2}, {7, false, 2, 0}, {0, false, 2, 0},
                        {9, false, 2, 0}, {3, true, 1, 0},  {6, true, 2, 0}};
  for (const Case& c : cases) {
    const auto states = Apply(c.mode << 16, 0, c.linear);
    ASSERT_EQ(states.size(), 6u);
    // Positions follow the order the states are set in: 0 is magnification, 1 minification, 2 mip,
    // 3 LOD bias, 4 the anisotropy limit (state 21) and 5 the mip level limit (state 20). The last
    // two are not in numeric order.
    EXPECT_EQ(states[1].second, c.minify) << c.mode << c.linear;
    EXPECT_EQ(states[2].second, c.mip) << c.mode << c.linear;
  }
  // Order 16, 17, 18, 19, 21, 20; point magnification for field 1.
  const auto states = Apply((1u << 24) | (2u << 16), 0, false);
  std::vector<uint64_t> order;
  for (const auto& s : states) order.push_back(s.first);
  EXPECT_THAT(order, ElementsAre(16u, 17u, 18u, 19u, 21u, 20u));
  EXPECT_EQ(states[0].second, 1u);
  EXPECT_EQ(Apply(2u << 24, 0, false)[0].second, 2u);
}

TEST_F(TextureFilter, AnisotropyAndLodBias) {
  // Mode 6 on a linear texture: linear without mips; anisotropy bits 2 make it anisotropic x4.
  auto states = Apply(6u << 16, 2u << 4, true);
  EXPECT_EQ(states[1].second, 3u);
  EXPECT_EQ(states[2].second, 0u);
  // The limit is two to the power of the field at control0 bits 4 and 5: field 2 gives 4 and field
  // 3 gives 8.
  EXPECT_EQ(states[4].second, 4u);
  // Point minification stays point whatever the anisotropy.
  states = Apply(1u << 16, 3u << 4, false);
  EXPECT_EQ(states[1].second, 1u);
  EXPECT_EQ(states[4].second, 8u);
  // The bias is a signed 13-bit number with 8 fraction bits. 0x1F00 is 7936 - 8192 = -256, or
  // -1.0; 0x0080 is 128 / 256 = 0.5; 0x1000 is the most negative value, -4096 / 256 = -16.0.
  EXPECT_EQ(Apply(0x1F00, 0, false)[3].second, Bits(-1.0f));
  EXPECT_EQ(Apply(0x0080, 0, false)[3].second, Bits(0.5f));
  EXPECT_EQ(Apply(0x0000, 0, false)[3].second, Bits(0.0f));
  EXPECT_EQ(Apply(0x1000, 0, false)[3].second, Bits(-16.0f));
}

TEST_F(TextureFilter, LodClampReachesTheSamplerAsALevel) {
  // The clamp field (control0 bits 18-29) is fixed point 4.8; the sampler takes a level number.
  struct Case {
    uint32_t field;
    uint64_t level;
  };
  // The fraction is cut off, not rounded: 0x2FF is 767 / 256, just under 3, and becomes level 2,
  // while 0xFFF becomes 15.
  for (const Case c : {Case{0, 0}, Case{0x100, 1}, Case{0x2FF, 2}, Case{0xFFF, 15}}) {
    EXPECT_EQ(Apply(2u << 16, c.field << 18, false)[5].second, c.level) << c.field;
    // The same clamp on a linear texture gives level 0, in keeping with its mips being off.
    EXPECT_EQ(Apply(2u << 16, c.field << 18, true)[5].second, 0u) << c.field;
  }
}

KV_CHILD_CASE(Nv2aConvolutionReport) {
  kvtest::GpuMemory gpu;
  kvfixture::RecordingDevice device;
  // Three identical requests have to produce a single line in the parent's check.
  for (int i = 0; i < 3; ++i) {
    nv2a_ApplyTextureFilter(device.Device(), 2, (7u << 16) | (3u << 13), 0x40000000, false);
  }
  // The kernel is the same but the stage is new, so this one gets its own line.
  nv2a_ApplyTextureFilter(device.Device(), 1, (7u << 16) | (3u << 13), 0, true);
  // The kernel bits are set but the minification mode is 6, not 7, so nothing is to be reported.
  nv2a_ApplyTextureFilter(device.Device(), 2, (6u << 16) | (3u << 13), 0, true);
  return 0;
}

TEST(FixedFunctionSwitches, ConvolutionRequestReportedOncePerStageAndKernel) {
  const kvtest::ChildResult child =
      kvtest::RunChild("Nv2aConvolutionReport", {{"KESTRION_TRACE_TEXTURE_PERF", "1"}});
  ASSERT_EQ(child.exitCode, 0u) << child.standardError;
  std::vector<std::string> reports;
  for (const std::string& line : kvtest::Lines(child.standardError)) {
    // Only lines with this prefix are kept, so anything else the child writes to standard error
    // does not disturb the comparison. The filter 00076000 is 7 << 16 with 3 << 13.
    if (line.rfind("[convolution-request]", 0) == 0) reports.push_back(line);
  }
  EXPECT_THAT(reports, ElementsAre("[convolution-request] stage=2 kernel=3 filter=00076000 "
                                   "control0=40000000 linear=0",
                                   "[convolution-request] stage=1 kernel=3 filter=00076000 "
                                   "control0=00000000 linear=1"));
}

// ---- State translation ----

class StateTranslation : public kvtest::DrawFixture {
 protected:
  // This takes the immediate path: three packed vertices sit in the inline buffer when the draw is
  // flushed. They lie on one line, which does not matter because the recording device is only
  // asked what was called.
  void DrawTriangle() {
    Begin(5);
    for (int i = 0; i < 3; ++i) PackVertex(1.0f * i, 2.0f, 0xFF00FF00u);
    nv2a_FlushDraw();
  }
  // This takes the array path. The count must be set after Begin, which zeroes it along with the
  // inline words; setting it earlier would flush an empty batch.
  void DrawArrayTriangle() {
    nv2a_SetVertexStream(0, 0x100000, 24);
    Begin(5);
    G().drawArraysCount = 3;
    nv2a_FlushDraw();
  }
};

TEST_F(StateTranslation, CullModes) {
  struct Case {
    uint32_t enable, face, front;
    uint64_t mode;  // 0: nothing is drawn
  };
  // The host names the winding to remove, 2 for clockwise and 3 for counter-clockwise. Culling
  // back faces (0x405) with counter-clockwise fronts (0x901) removes clockwise ones, so 2;
  // changing either the face or the winding flips it. With culling disabled the mode is 1 whatever
  // the face says.
  for (const Case c :
       {Case{1, 0x405, 0x901, 2}, Case{1, 0x405, 0x900, 3}, Case{1, 0x404, 0x900, 2},
        Case{1, 0x404, 0x901, 3}, Case{1, 0x408, 0x900, 0}, Case{0, 0x408, 0x900, 1},
        Case{0, 0x405, 0x900, 1}}) {
    device_.ClearCalls();
    G().cullEnable = c.enable;
    G().cullFace = c.face;
    G().frontFace = c.front;
    DrawTriangle();
    if (c.mode == 0) {
      EXPECT_TRUE(RenderStateValues(22).empty()) << c.face;
      EXPECT_TRUE(Calls("DrawPrimitiveUP").empty()) << c.face;
    } else {
      EXPECT_THAT(RenderStateValues(22), ElementsAre(c.mode)) << c.face << " " << c.front;
    }
  }
}

// Culling both faces takes every triangle of both draws (counted) and leaves lines and points.
TEST_F(StateTranslation, CullingFrontAndBackSkipsTrianglesOnly) {
  G().cullEnable = 1;
  G().cullFace = 0x408;
  struct Case {
    uint32_t mode;
    bool array;
    bool drawn;
    uint32_t triangles;  // counted as culled
  };
  const Case cases[] = {{5, false, false, 1}, {5, true, false, 1}, {6, true, false, 1},
                        {8, false, false, 2}, {2, false, true, 0}, {3, true, true, 0},
                        {2, true, true, 0}};
  // The culled counter is never reset between cases, so it is compared as a running total, while
  // the draw counter is compared as a difference.
  uint32_t culled = 0;
  for (const Case& c : cases) {
    device_.ClearCalls();
    const uint32_t drawsBefore = G().counters.draws;
    if (c.array) {
      nv2a_SetVertexStream(0, 0x100000, 24);
      Begin(c.mode);
      G().drawArraysCount = 3;
    } else {
      Begin(c.mode);
      for (int i = 0; i < (c.mode == 8 ? 4 : 3); ++i) PackVertex(1.0f * i, 2.0f, 0xFF00FF00u);
    }
    nv2a_FlushDraw();
    culled += c.triangles;  // four quad vertices are two triangles
    EXPECT_EQ(Calls("DrawPrimitiveUP").size(), c.drawn ? 1u : 0u) << c.mode << " " << c.array;
    EXPECT_EQ(G().counters.draws - drawsBefore, c.drawn ? 1u : 0u) << c.mode;
    EXPECT_EQ(G().culledTriangles, culled) << c.mode << " " << c.array;
  }
  // The first four rows are skipped draws. Together they hold five triangles, because the quad
  // counts as two, so the two counters must not be confused.
  EXPECT_EQ(G().culledDraws, 4u);
}

// Render state 8 draws the edges in the line mode; where the two faces' modes differ the front
// one is drawn, and said once.
TEST_F(StateTranslation, PolygonModeLineDrawsTheEdges) {
  struct Case {
    uint32_t front, back;
    uint64_t fill;
  };
  ::testing::internal::CaptureStderr();
  for (const Case c : {Case{0, 0, 3}, Case{0x1B02, 0x1B02, 3}, Case{0x1B01, 0x1B01, 2},
                       Case{0x1B01, 0x1B02, 2}, Case{0x1B02, 0x1B01, 3}, Case{0x1B00, 0x1B00, 3}}) {
    // Both paths draw every pair, so a pair with differing modes comes up twice and would show a
    // message repeated per draw.
    for (const bool array : {false, true}) {
      device_.ClearCalls();
      G().frontPolygonMode = c.front;
      G().backPolygonMode = c.back;
      if (array) {
        DrawArrayTriangle();
      } else {
        DrawTriangle();
      }
      EXPECT_THAT(RenderStateValues(8), ElementsAre(c.fill)) << c.front << " " << c.back;
    }
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Finding the full message at the last place its prefix occurs means it was printed once and
  // that the later 1B02 and 1B01 pair added no line of its own.
  EXPECT_EQ(err.find("[PGRAPH] front polygon mode 1B01 and back 1B02 differ: the front one is "
                     "drawn\n"),
            err.rfind("[PGRAPH] front polygon mode"));
  // Without this, an empty capture would pass the check above, since both searches would return
  // npos.
  EXPECT_NE(err.find("polygon mode 1B01 and back 1B02"), std::string::npos);
}

TEST_F(StateTranslation, BlendStatesAndOrder) {
  struct Case {
    uint32_t equation;
    uint64_t operation;
  };
  // An equation the table does not know, 0x1234, falls back to add (1).
  for (const Case c : {Case{0x8006, 1}, Case{0x8007, 4}, Case{0x8008, 5}, Case{0x800A, 2},
                       Case{0x800B, 3}, Case{0xF005, 3}, Case{0x1234, 1}}) {
    device_.ClearCalls();
    G().blendEnable = 1;
    G().blendSourceFactor = 0x302;
    G().blendDestinationFactor = 0x303;
    G().blendEquation = c.equation;
    DrawTriangle();
    EXPECT_THAT(RenderStateValues(171), ElementsAre(c.operation)) << c.equation;
    // Source alpha (0x302) and its inverse (0x303) become the host's factors 5 and 6.
    EXPECT_THAT(RenderStateValues(19), ElementsAre(5u));
    EXPECT_THAT(RenderStateValues(20), ElementsAre(6u));
  }
  // The immediate draw: 7, 23, 14, 137, 22, 8, the fourteen fixed-function states, 27, 19, 20,
  // 171;
  // the array draw has the fixed-function states first.
  auto order = [this] {
    std::vector<uint64_t> out;
    for (const auto* call : Calls("SetRenderState")) out.push_back(call->arguments[0]);
    return out;
  };
  const std::vector<uint64_t> fixed = {168, 15, 25, 24, 28, 34, 52, 56, 57, 58, 59, 53, 54, 55};
  std::vector<uint64_t> immediate = {7, 23, 14, 137, 22, 8};
  immediate.insert(immediate.end(), fixed.begin(), fixed.end());
  immediate.insert(immediate.end(), {27, 19, 20, 171});
  device_.ClearCalls();
  DrawTriangle();
  EXPECT_EQ(order(), immediate);
  // The array draw sets the same states, but the fourteen fixed-function ones move to the front,
  // so the lists differ only in order.
  std::vector<uint64_t> array = fixed;
  array.insert(array.end(), {7, 23, 14, 137, 22, 8, 27, 19, 20, 171});
  device_.ClearCalls();
  DrawArrayTriangle();
  EXPECT_EQ(order(), array);
}

TEST_F(StateTranslation, DisabledStageStillGetsScaleKeyAndAlphaKill) {
  SetStage(2, 0x1E, 64, 32, /*enabled=*/false);
  // This replaces the control word written by SetStage; bit 30 stays clear, so the stage remains
  // disabled.
  G().stages[2].control0 = 0x4 | 0x3;  // alpha kill, colour-key mode 3 (ignored while disabled)
  G().colorKey[2] = 0x00ABCDEF;
  DrawTriangle();
  const auto scales = Calls("d3d8_SetCombinerTexScale");
  ASSERT_EQ(scales.size(), 5u);  // stage 0 before the loop, then one per stage
  // Because of the extra call before the loop, stage k is found at index k + 1, so stage 2 is
  // entry 3. An unset stage, such as 1, gets a scale of 1.
  EXPECT_EQ(scales[3]->arguments, (std::vector<uint64_t>{2, Bits(1.0f / 64), Bits(1.0f / 32)}));
  EXPECT_EQ(scales[2]->arguments, (std::vector<uint64_t>{1, Bits(1.0f), Bits(1.0f)}));
  const auto keys = Calls("d3d8_SetCombinerColorKey");
  ASSERT_EQ(keys.size(), 4u);
  // The arguments are stage, mode, key and compare mask. The mode is 0 while the stage is
  // disabled, though the key itself is still sent; the mask for this format leaves out the top
  // byte.
  EXPECT_EQ(keys[2]->arguments, (std::vector<uint64_t>{2, 0, 0x00ABCDEF, 0x00FFFFFF}));
  EXPECT_EQ(keys[0]->arguments[3], 0xFFFFFFFFu);
  EXPECT_THAT(StageStateValues(2, 26), ElementsAre(1u));
  const auto textures = Calls("SetTexture");
  ASSERT_EQ(textures.size(), 4u);
  EXPECT_EQ(textures[2]->arguments, (std::vector<uint64_t>{2, 0}));
  EXPECT_TRUE(StageStateValues(2, 13).empty());  // nothing bound: no sampling states
  // An enabled stage with its colour key mode.
  device_.ClearCalls();
  // Only the enable bit is added, so the low two bits that were ignored above now arrive as mode
  // 3.
  G().stages[2].control0 |= 1u << 30;
  DrawTriangle();
  EXPECT_EQ(Calls("d3d8_SetCombinerColorKey")[2]->arguments[1], 3u);
}

TEST_F(StateTranslation, UntexturedStageZero) {
  DrawTriangle();
  // Fixed-function immediate draw: diffuse for colour and alpha.
  EXPECT_THAT(StageStateValues(0, 1), ElementsAre(2u));
  EXPECT_THAT(StageStateValues(0, 2), ElementsAre(0u));
  EXPECT_THAT(StageStateValues(0, 4), ElementsAre(2u));
  EXPECT_THAT(StageStateValues(0, 5), ElementsAre(0u));
  // The operation 2 selects the first argument, so the second one is not set.
  EXPECT_TRUE(StageStateValues(0, 3).empty());
  const auto programs = Calls("d3d8_SetCombinerProgram");
  ASSERT_EQ(programs.size(), 1u);
  EXPECT_EQ(programs[0]->arguments[0], 0u);
  EXPECT_THAT(Calls("d3d8_SetPixelShaderHandle"), ::testing::SizeIs(1));
  // The array draw leaves stage 0 alone and does not touch the pixel-shader handle.
  device_.ClearCalls();
  DrawArrayTriangle();
  EXPECT_TRUE(StageStateValues(0, 1).empty());
  EXPECT_TRUE(StageStateValues(0, 2).empty());
  EXPECT_TRUE(Calls("d3d8_SetPixelShaderHandle").empty());
  ASSERT_EQ(Calls("d3d8_SetCombinerProgram").size(), 1u);
  EXPECT_EQ(Calls("d3d8_SetCombinerProgram")[0]->arguments[0], 0u);
}

TEST_F(StateTranslation, CombinerRecordForEveryDrawOnceWritten) {
  G().combinerWritten = 1;
  G().combinerControl = 1;
  for (int kind = 0; kind < 2; ++kind) {
    device_.ClearCalls();
    if (kind == 0) {
      DrawTriangle();
    } else {
      DrawArrayTriangle();
    }
    const auto programs = Calls("d3d8_SetCombinerProgram");
    ASSERT_EQ(programs.size(), 1u) << kind;
    // The recording keeps the program's bytes in the call's vertices. The size is asserted first
    // so that the copy below cannot read past them.
    ASSERT_EQ(programs[0]->vertices.size(), sizeof(CombinerProgram));
    CombinerProgram record{};
    std::memcpy(&record, programs[0]->vertices.data(), sizeof record);
    EXPECT_EQ(record.stageCount, 1u);
    EXPECT_EQ(record.passFlags, 0u);
    EXPECT_EQ(record.depthMode, 0u);  // fixed-function vertices
    EXPECT_EQ(record.screenStage, 0u);
  }
}

// A fake view that counts its references, standing for a depth view or a target copy.
struct CountedObject {
  // The table pointer has to be the first member, since a COM call reads it from the start of the
  // object. The table holds just the three IUnknown entries, so these fakes can stand in only
  // where nothing beyond reference counting is called.
  const void* const* vtable;
  LONG references;
};
HRESULT __stdcall FakeQueryInterface(CountedObject*, REFIID, void** out) {
  *out = nullptr;
  return E_NOINTERFACE;
}
ULONG __stdcall FakeAddRef(CountedObject* self) {
  return static_cast<ULONG>(++self->references);
}
// Reaching zero frees nothing, because the objects live on the test's stack; the count can
// therefore still be read afterwards.
ULONG __stdcall FakeRelease(CountedObject* self) {
  return static_cast<ULONG>(--self->references);
}
// The order QueryInterface, AddRef, Release is fixed by IUnknown; callers pick the entry by
// position.
const void* const kFakeVtable[3] = {reinterpret_cast<const void*>(&FakeQueryInterface),
                                    reinterpret_cast<const void*>(&FakeAddRef),
                                    reinterpret_cast<const void*>(&FakeRelease)};

TEST_F(StateTranslation, PerDrawViewsAndCopiesAreReleased) {
  CountedObject depthView{kFakeVtable, 1};
  CountedObject copyView{kFakeVtable, 1};
  CountedObject copyTexture{kFakeVtable, 1};
  CountedObject surfaceView{kFakeVtable, 1};
  Nv2aStageBinding stages[4] = {};
  stages[0].view = reinterpret_cast<ID3D11ShaderResourceView*>(&depthView);
  stages[0].releaseView = true;
  stages[1].view = reinterpret_cast<ID3D11ShaderResourceView*>(&surfaceView);  // owned elsewhere
  stages[3].view = reinterpret_cast<ID3D11ShaderResourceView*>(&copyView);
  stages[3].releaseView = true;
  stages[3].copyTexture = reinterpret_cast<ID3D11Texture2D*>(&copyTexture);
  nv2a_ReleaseStageBindings(stages);
  EXPECT_EQ(depthView.references, 0);
  EXPECT_EQ(copyView.references, 0);
  EXPECT_EQ(copyTexture.references, 0);
  // Without releaseView the binding does not own its view, so the count must stay at 1.
  EXPECT_EQ(surfaceView.references, 1);
  const auto unbinds = Calls("d3d8_SetStageShaderResource");
  // Only the stages with a released view are unbound from the device, 0 and 3, each with a null
  // resource.
  ASSERT_EQ(unbinds.size(), 2u);
  EXPECT_EQ(unbinds[0]->arguments, (std::vector<uint64_t>{0, 0}));
  EXPECT_EQ(unbinds[1]->arguments, (std::vector<uint64_t>{3, 0}));
  // The pointer of stage 1 is cleared as well, although its view was neither released nor unbound.
  for (const Nv2aStageBinding& b : stages) EXPECT_EQ(b.view, nullptr);
}

TEST_F(StateTranslation, DrawMarksTargetAndZetaWithSerials) {
  PgraphSurfaces& s = nv2a_Surfaces;
  AddColor(3, 0x1000, 640, 480, 640, 480);
  // This stale alias must be replaced by the first draw, not merely left in place.
  s.color[3].depthAliasOffset = 0x1234;
  s.zeta[1].inUse = 1;
  s.zeta[1].offset = 0x200000;
  s.zeta[2].inUse = 1;
  s.zeta[2].offset = 0x280000;
  s.zeta[2].writeSerial = 5;
  s.frameGeneration = 7;
  s.writeSerial = 10;
  G().depthWriteEnable = 1;
  // What the binding leaves for the marking: target 3 and zeta 1 bound, zeta 2 the depth-copy
  // source of the target.
  auto finish = [&](uint32_t depthEnable, PgraphZetaSurface* source) {
    // The bindings are set again for each draw so every call starts from the same state. Clearing
    // pendingSince shows that a draw into the surface awaiting scanout stamps it anew.
    s.boundColor = 3;
    s.boundZeta = 1;
    s.pendingScanout = 3;
    s.pendingSince = 0;
    Nv2aDrawBinding draw{};
    draw.kind = Nv2aDrawKind::kArray;
    draw.depthEnable = depthEnable;
    draw.depthSource = source;
    nv2a_FinishDraw(&draw);
  };
  // The shared serial starts at 10: the target takes 11 and then the zeta surface 12. The alias
  // copies the offset and serial of zeta 2, so the 5 stored there identifies which contents were
  // copied.
  finish(1, &s.zeta[2]);
  const PgraphSurface& target = s.color[3];
  EXPECT_EQ(target.drawn, 1);
  EXPECT_EQ(target.gpu, 1);
  EXPECT_EQ(target.drawGeneration, 7u);
  EXPECT_EQ(target.writeSerial, 11u);
  EXPECT_EQ(target.depthAliasOffset, 0x280000u);
  EXPECT_EQ(target.depthAliasSerial, 5u);
  EXPECT_EQ(s.lastDrawn, 3);
  EXPECT_NE(s.pendingSince, 0u);
  EXPECT_EQ(G().drawnSinceFlip, 1u);
  EXPECT_EQ(s.zeta[1].writeSerial, 12u);  // above the colour surface's serial of the same draw
  // Without the draw's depth enable, or without depth writes, the zeta keeps its serial; no
  // depth-copy source clears the alias.
  finish(0, nullptr);
  EXPECT_EQ(s.zeta[1].writeSerial, 12u);
  // The shared counter was at 12 and the zeta surface took nothing this time, so the target's 13
  // is the only step.
  EXPECT_EQ(target.writeSerial, 13u);
  EXPECT_EQ(target.depthAliasOffset, 0u);
  EXPECT_EQ(target.depthAliasSerial, 0u);
  G().depthWriteEnable = 0;
  finish(1, nullptr);
  EXPECT_EQ(s.zeta[1].writeSerial, 12u);
  EXPECT_EQ(target.writeSerial, 14u);
  // A draw with no target bound marks nothing.
  s.boundColor = -1;
  s.boundZeta = -1;
  Nv2aDrawBinding draw{};
  nv2a_FinishDraw(&draw);
  // The counter is still where the last bound draw left it.
  EXPECT_EQ(s.writeSerial, 14u);
}

TEST_F(StateTranslation, ConvertedDepthViewsKeepTheGuestByteOrder) {
  PgraphSurface aliased{};
  aliased.depthAliasOffset = 0x4000;
  // Views of converted depth (a depth-pass view, an aliased entry) are in the guest's byte order
  // already: swapping red and blue would turn depth bits 8-15 into the stencil.
  EXPECT_EQ(nv2a_ConvertedDepthSwap(Nv2aDrawKind::kImmediate, true, true, nullptr, 0x12), 0u);
  // Both flags are false here, so the entry's nonzero alias offset alone has to bring the answer
  // to 0; the call before it passes no entry and relies on the flags.
  EXPECT_EQ(nv2a_ConvertedDepthSwap(Nv2aDrawKind::kImmediate, false, false, &aliased, 0x12), 0u);
  EXPECT_EQ(nv2a_ConvertedDepthSwap(Nv2aDrawKind::kArray, true, false, &aliased, 0x12), 0u);
}

}  // namespace

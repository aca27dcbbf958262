// The rules of depth/colour aliasing and of render targets sampled as textures that need no
// Direct3D: the packed byte order, the stencil-operation table and the stencil tracking, the
// surface-texture compatibility test, which surface a stage samples, the depth-copy source and
// the checks of the depth-reading pass in their order.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bench/testbench.h"
#include "runtime/nv2a/nv2a_internal.h"
#include "tests/fixtures/gpu_memory.h"
#include "tests/fixtures/recording_device.h"
#include "tests/nv2a/texture_fixture.h"

namespace {

using nv2atest::Control0;
using nv2atest::Format;
using nv2atest::Rect;
using nv2atest::SetStage;

// The tests fill the two globals nv2a_Pgraph and nv2a_Surfaces by hand, call one function and
// compare its result or the changed table entry. The fixtures zero both globals before each of
// their tests, since a leftover binding or register would alter the next result. Within a test the
// steps build on each other: a line usually changes one field and the next expectation shows what
// that field decides. Where a conversion would need the graphics device, a recording double
// returns a scripted answer and keeps the arguments.
TEST(PackedDepth, OneByteOrderBothWays) {
  // Host word: stencil 0x5A, depth 0x123456. The guest's zeta word 0x1234565A read as a guest
  // colour texel (B, G, R, A in memory) is blue 0x5A, green 0x56, red 0x34, alpha 0x12.
  const uint32_t host = 0x5A123456;
  uint8_t texel[4];
  nv2a_HostDepthToPackedColor(host, texel);
  EXPECT_EQ(texel[0], 0x34);  // r: depth bits 8-15
  EXPECT_EQ(texel[1], 0x56);  // g: depth bits 0-7
  EXPECT_EQ(texel[2], 0x5A);  // b: stencil
  EXPECT_EQ(texel[3], 0x12);  // a: depth bits 16-23
  EXPECT_EQ(nv2a_PackedColorToHostDepth(texel), host);
  // This is a rotation left by 8 bits: 0x12345600 from the depth, or'ed with 0x5A from the top
  // byte, gives 0x1234565A.
  const uint32_t guest = (host << 8) | (host >> 24);
  const uint8_t guestBytes[4] = {static_cast<uint8_t>(guest), static_cast<uint8_t>(guest >> 8),
                                 static_cast<uint8_t>(guest >> 16),
                                 static_cast<uint8_t>(guest >> 24)};
  // The host's colour channels are the guest texel's: r = its red byte (2), b = its blue (0).
  EXPECT_EQ(texel[0], guestBytes[2]);
  EXPECT_EQ(texel[1], guestBytes[1]);
  EXPECT_EQ(texel[2], guestBytes[0]);
  EXPECT_EQ(texel[3], guestBytes[3]);

  // The last two words have four different bytes each, so two swapped channels would show. All
  // zeros and all ones cover the ends of the range.
  const uint32_t words[4] = {0x00000000, 0xFFFFFFFF, 0x01020304, 0xA0B0C0D0};
  uint8_t colour[16];
  nv2a_DepthRowsToPackedColor(colour, words, 2, 2);
  uint32_t back[4] = {};
  // The 8 is the colour row pitch in bytes: two texels of four bytes.
  nv2a_PackedColorRowsToDepth(back, colour, 8, 2, 2);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(back[i], words[i]) << i;
}

TEST(StencilOperations, PreservesTable) {
  // Host codes: 1 keep, 2 zero, 3 replace, 4 increment clamped, 5 decrement clamped, 6 invert,
  // 7 increment wrapping, 8 decrement wrapping.
  const struct {
    // An operation preserves when the bits under the mask end up unchanged. Replace with value
    // 0x15, reference 0x05 and mask 0x0F preserves, because both low nibbles are 5 and the high
    // one is not written. Wrapping 255 to 0 does not, unless the mask is 0. The unknown code 99
    // counts as preserving.
    uint32_t op;
    uint8_t value, reference, mask;
    bool preserves;
  } cases[] = {
      {1, 9, 0, 0xFF, true},      {2, 0, 7, 0xFF, true},      {2, 1, 7, 0xFF, false},
      {2, 0x10, 0, 0x0F, true},   {3, 5, 5, 0x0F, true},      {3, 5, 6, 0x0F, false},
      {3, 0x15, 0x05, 0x0F, true}, {4, 255, 0, 0xFF, true},   {4, 254, 0, 0xFF, false},
      {5, 0, 0, 0xFF, true},      {5, 1, 0, 0xFF, false},     {6, 0x0F, 0, 0xF0, false},
      {6, 0xAA, 0, 0x00, true},   {7, 255, 0, 0xFF, false},   {7, 255, 0, 0x00, true},
      {8, 0, 0, 0xFF, false},     {99, 3, 4, 0xFF, true},
  };
  // The int casts in the message matter: a uint8_t would be streamed as a character.
  for (const auto& c : cases)
    EXPECT_EQ(nv2a_StencilOpPreserves(c.op, c.value, c.reference, c.mask), c.preserves)
        << "op " << c.op << " value " << int{c.value} << " ref " << int{c.reference} << " mask "
        << int{c.mask};
}

// The starting state is a bound zeta whose stencil is 5 everywhere, with the test enabled and the
// low four bits writable. Both fail operations keep, so the pass operation and its reference alone
// decide whether the stencil changes.
class StencilTracking : public ::testing::Test {
 protected:
  void SetUp() override {
    nv2a_Pgraph = PgraphState{};
    nv2a_Surfaces = PgraphSurfaces{};
    PgraphZetaSurface& zeta = nv2a_Surfaces.zeta[3];
    zeta.inUse = 1;
    zeta.format = 2;
    zeta.uniformStencil = 1;
    zeta.stencilValue = 5;
    // stencilBits gathers the bits that may be set in some texel. For a uniform surface it starts
    // out equal to the value.
    zeta.stencilBits = 5;
    nv2a_Surfaces.boundZeta = 3;
    nv2a_Surfaces.boundColor = -1;
    PgraphState& g = nv2a_Pgraph;
    g.stencilTestEnable = 1;
    g.controlWord0Bit0 = 1;
    g.stencilWriteMask = 0x0F;
    g.stencilOpFail = g.stencilOpDepthFail = 1;
    g.stencilOpPass = 3;
  }
  PgraphZetaSurface& Zeta() { return nv2a_Surfaces.zeta[3]; }
};

// Replacing 5 with 5 changes no texel, so the surface stays uniform. Reference 6 may reach some
// texels and not others, so uniformity is lost and the possible bits become 5 | 6 = 7, not the
// whole mask 0x0F.
TEST_F(StencilTracking, ReplaceWithTheSameReferenceKeepsUniform) {
  nv2a_Pgraph.stencilReference = 5;
  nv2a_TrackStencilWrites();
  EXPECT_EQ(Zeta().uniformStencil, 1);
  EXPECT_EQ(Zeta().stencilBits, 5);
  nv2a_Pgraph.stencilReference = 6;
  nv2a_TrackStencilWrites();
  EXPECT_EQ(Zeta().uniformStencil, 0);
  EXPECT_EQ(Zeta().stencilBits, 5 | 6);
}

TEST_F(StencilTracking, IncrementClampedOnTheTopValueIsKept) {
  // 255 is the one value that a clamped increment leaves alone; 254 would become 255.
  Zeta().stencilValue = 255;
  nv2a_Pgraph.stencilWriteMask = 0xFF;
  nv2a_Pgraph.stencilOpPass = 4;
  nv2a_TrackStencilWrites();
  EXPECT_EQ(Zeta().uniformStencil, 1);
  nv2a_Pgraph.stencilOpDepthFail = 6;  // invert changes it: the whole mask may be written
  nv2a_TrackStencilWrites();
  EXPECT_EQ(Zeta().uniformStencil, 0);
  EXPECT_EQ(Zeta().stencilBits, 0xFF);
}

TEST_F(StencilTracking, NothingWithoutAStencilWrite) {
  nv2a_Pgraph.stencilReference = 6;
  for (int variant = 0; variant < 4; ++variant) {
    // Setting up again restores every gate, so each round closes just one of them. Reference 6
    // over the value 5 would clear uniformStencil if that gate were ignored.
    SetUp();
    nv2a_Pgraph.stencilReference = 6;
    if (variant == 0) nv2a_Pgraph.stencilTestEnable = 0;
    if (variant == 1) nv2a_Pgraph.controlWord0Bit0 = 0;
    if (variant == 2) nv2a_Pgraph.stencilWriteMask = 0;
    if (variant == 3) Zeta().format = 1;
    nv2a_TrackStencilWrites();
    EXPECT_EQ(Zeta().uniformStencil, 1) << variant;
    EXPECT_EQ(Zeta().stencilBits, 5) << variant;
  }
}

// The body runs in a child process started by the trace test below, which sets the environment
// variable and captures standard error.
KV_CHILD_CASE(Nv2aStencilInvalidateTrace) {
  nv2a_Surfaces = PgraphSurfaces{};
  PgraphZetaSurface& zeta = nv2a_Surfaces.zeta[0];
  zeta.inUse = 1;
  zeta.format = 2;
  nv2a_Surfaces.boundZeta = 0;
  PgraphState& g = nv2a_Pgraph;
  g.stencilTestEnable = g.controlWord0Bit0 = 1;
  g.stencilWriteMask = 0x0F;
  g.stencilReference = 6;
  g.stencilOpFail = 1;
  g.stencilOpDepthFail = 2;
  g.stencilOpPass = 3;
  for (int i = 0; i < 20; ++i) {
    // Tracking clears the flag, so each round makes the surface uniform at 5 again. Twenty rounds
    // are more than the sixteen reports expected, which brings the limit into play.
    zeta.uniformStencil = 1;
    zeta.stencilValue = 5;
    nv2a_TrackStencilWrites();
  }
  // The result becomes the exit code, so 0 also shows that the last round still cleared the flag
  // after reporting had stopped.
  return zeta.uniformStencil;
}

TEST(StencilTrackingTrace, InvalidationsAreReportedSixteenTimes) {
  const kvtest::ChildResult child = kvtest::RunChild(
      "Nv2aStencilInvalidateTrace", {{"KESTRION_TRACE_DEPTH_ALIAS_STENCIL", "1"}});
  ASSERT_EQ(child.exitCode, 0u) << child.standardError;
  const std::vector<std::string> lines = kvtest::Lines(child.standardError);
  uint32_t reports = 0;
  for (const std::string& line : lines) {
    // rfind with position 0 is a prefix test; other output on standard error is skipped.
    if (line.rfind("[PGRAPH-DEPTH-ALIAS-INVALIDATE]", 0) != 0) continue;
    ++reports;
    // The mask is printed as two hexadecimal digits, and the operations in the order fail, depth
    // fail, pass.
    EXPECT_EQ(line, "[PGRAPH-DEPTH-ALIAS-INVALIDATE] value=5 ref=6 mask=0F ops=1/2/3");
  }
  EXPECT_EQ(reports, 16u);
}

// ---- render targets sampled as textures ----

class SurfaceTextures : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gpu_.Ready());
    nv2a_Pgraph = PgraphState{};
    nv2a_Surfaces = PgraphSurfaces{};
    // -1 means that nothing is bound. Index 0 is a real entry, which some tests bind.
    nv2a_Surfaces.boundColor = nv2a_Surfaces.boundZeta = -1;
  }
  // Fills one table entry and returns a reference to it, so a test can change single fields later.
  // The sizes passed are logical; the physical ones follow from the antialias mode, as 640x480 in
  // mode 2 gives 1280x960. The gpu flag is left for the test to set.
  PgraphSurface& Color(int index, uint32_t offset, int32_t format, uint32_t width,
                       uint32_t height, int32_t antialias, uint32_t pitch) {
    PgraphSurface& c = nv2a_Surfaces.color[index];
    c = PgraphSurface{};
    c.offset = offset;
    c.format = format;
    c.logicalWidth = width;
    c.logicalHeight = height;
    c.antialias = antialias;
    c.pitch = pitch;
    c.physicalWidth = nv2a_SurfaceGuestWidth(width, static_cast<uint32_t>(antialias));
    c.physicalHeight = nv2a_SurfaceGuestHeight(height, static_cast<uint32_t>(antialias));
    c.inUse = 1;
    // These are distinct addresses, not Direct3D objects. They serve for comparing which pointer
    // comes back and must not be called through.
    c.texture = &fakeObjects_[index][0];
    c.renderTargetView = &fakeObjects_[index][1];
    c.shaderView = &fakeObjects_[index][2];
    return c;
  }
  PgraphZetaSurface& Zeta(int index, uint32_t offset, uint32_t format, uint32_t width,
                          uint32_t height, uint32_t antialias, uint32_t pitch) {
    PgraphZetaSurface& z = nv2a_Surfaces.zeta[index];
    z = PgraphZetaSurface{};
    z.offset = offset;
    z.format = format;
    z.logicalWidth = width;
    z.logicalHeight = height;
    z.antialias = antialias;
    z.pitch = pitch;
    z.physicalWidth = nv2a_SurfaceGuestWidth(width, antialias);
    z.physicalHeight = nv2a_SurfaceGuestHeight(height, antialias);
    z.inUse = 1;
    // A nonzero serial marks the zeta as written; tests set 0 to get an unwritten one.
    z.writeSerial = 7;
    return z;
  }
  kvtest::GpuMemory gpu_;
  kvfixture::RecordingDevice recording_;
  int fakeObjects_[kColorSurfaceCount][3] = {};
};

TEST_F(SurfaceTextures, MatchesBySizePitchAndFormat) {
  PgraphSurface& c = Color(0, 0x100000, 8, 640, 480, 2, 5120);
  // The format code sits in bits 8-15, so this is code 0x12. Its size comes from the rectangle,
  // and its pitch from the upper half of the last argument.
  const uint32_t linear = 0x1200;
  EXPECT_TRUE(nv2a_SurfaceMatchesTexture(&c, linear, Rect(1280, 960), Control0(), 5120u << 16));
  // The texture must have the physical size 1280x960; the logical 640x480 is refused until a
  // resolve of that size is recorded below.
  EXPECT_FALSE(nv2a_SurfaceMatchesTexture(&c, linear, Rect(640, 480), Control0(), 5120u << 16));
  EXPECT_FALSE(nv2a_SurfaceMatchesTexture(&c, linear, Rect(1280, 960), Control0(), 8192u << 16));
  // Pitch 0 takes width x 4, which is the surface's pitch here.
  EXPECT_TRUE(nv2a_SurfaceMatchesTexture(&c, linear, Rect(1280, 960), Control0(), 0));
  // A smaller surface resolved into it adds its size and pitch.
  c.resolveWidth = 640;
  c.resolveHeight = 480;
  c.resolvePitch = 2560;
  EXPECT_TRUE(nv2a_SurfaceMatchesTexture(&c, linear, Rect(640, 480), Control0(), 2560u << 16));
  // Formats: 8 takes 0x06, 0x12, 0x3F and 0x41, not 0x0C; cubes and mip chains never match.
  PgraphSurface& square = Color(1, 0x200000, 8, 256, 256, 0, 1024);
  // Here the size comes from the format word as powers of two: 8 and 8 mean 256x256. The rectangle
  // can therefore be 0, and pitch 0 becomes 256 x 4 = 1024.
  EXPECT_TRUE(nv2a_SurfaceMatchesTexture(&square, Format(0x06, 8, 8), 0, Control0(), 0));
  EXPECT_TRUE(nv2a_SurfaceMatchesTexture(&square, Format(0x41, 8, 8), 0, Control0(), 0));
  EXPECT_FALSE(nv2a_SurfaceMatchesTexture(&square, Format(0x0C, 8, 8), 0, Control0(), 0));
  EXPECT_FALSE(nv2a_SurfaceMatchesTexture(&square, Format(0x06, 8, 8, 1, true), 0, Control0(), 0));
  EXPECT_FALSE(nv2a_SurfaceMatchesTexture(&square, Format(0x06, 8, 8, 2), 0, Control0(), 0));
  const struct {
    int32_t format;
    uint32_t code;
  } accepted[] = {{1, 0x1C}, {3, 0x11}, {3, 0x05}, {4, 0x1E}, {4, 0x07}};
  for (const auto& row : accepted) {
    square.format = row.format;
    // Size is given both as powers of two and as a rectangle, so the same call suits codes of
    // either kind.
    EXPECT_TRUE(nv2a_SurfaceMatchesTexture(&square, Format(row.code, 8, 8), Rect(256, 256),
                                           Control0(), 1024u << 16))
        << row.format << " " << row.code;
    EXPECT_FALSE(nv2a_SurfaceMatchesTexture(&square, Format(0x06, 8, 8), 0, Control0(), 0))
        << row.format;
  }
  EXPECT_FALSE(nv2a_SurfaceMatchesTexture(nullptr, linear, Rect(1, 1), Control0(), 0));
}

TEST_F(SurfaceTextures, HostDrawnSurfaceServesTheStageUnlessItIsTheTarget) {
  PgraphSurface& c = Color(2, 0x300000, 8, 64, 64, 0, 256);
  const uint32_t format = Format(0x06, 6, 6);
  EXPECT_EQ(nv2a_SurfaceAsTexture(0x300000, format, 0, Control0(), 0), nullptr);  // gpu 0
  c.gpu = 1;
  EXPECT_EQ(nv2a_SurfaceAsTexture(0x300000, format, 0, Control0(), 0), c.shaderView);
  EXPECT_EQ(nv2a_SurfaceAsTexture(0x300000, Format(0x0C, 6, 6), 0, Control0(), 0), nullptr);
  // The address must equal the surface's start; 0x100 bytes further in is no match.
  EXPECT_EQ(nv2a_SurfaceAsTexture(0x300100, format, 0, Control0(), 0), nullptr);
  // A surface cannot be read as a texture while it is being drawn to, so the bound target is
  // refused although all else matches.
  nv2a_Surfaces.boundColor = 2;
  EXPECT_EQ(nv2a_SurfaceAsTexture(0x300000, format, 0, Control0(), 0), nullptr);
  // Another entry sharing the target's host texture is the target too.
  PgraphSurface& other = Color(3, 0x400000, 8, 64, 64, 0, 256);
  other.gpu = 1;
  EXPECT_EQ(nv2a_SurfaceAsTexture(0x400000, format, 0, Control0(), 0), other.shaderView);
  other.texture = c.texture;
  EXPECT_EQ(nv2a_SurfaceAsTexture(0x400000, format, 0, Control0(), 0), nullptr);
}

TEST_F(SurfaceTextures, OlderColourOverDepthAsksForThePackedConversion) {
  PgraphSurface& c = Color(4, 0x500000, 8, 64, 32, 0, 256);
  // Serial 3 is below the zeta's 7 at the same address, so the depth data is the newer content and
  // the colour surface has to be refreshed from it.
  c.writeSerial = 3;
  PgraphZetaSurface& z = Zeta(1, 0x500000, 2, 64, 32, 0, 256);
  z.uniformStencil = 1;
  z.stencilValue = 9;
  z.stencilBits = 9;
  // A refused pass leaves the colour surface as it was.
  recording_.ScriptEntry("d3d8_ConvertDepthToPackedColor", 0);
  EXPECT_EQ(nv2a_SurfaceAsTexture(0x500000, 0x1200, Rect(64, 32), Control0(), 0), nullptr);
  ASSERT_FALSE(recording_.Calls().empty());
  const kvfixture::RecordedCall& call = recording_.Calls().back();
  EXPECT_STREQ(call.name, "d3d8_ConvertDepthToPackedColor");
  EXPECT_EQ(call.arguments[6], reinterpret_cast<uintptr_t>(c.renderTargetView));
  EXPECT_EQ(call.arguments[5], 0u);  // no depth-stencil view
  // This is the stencil 9 of the uniform zeta, handed over as a plain number.
  EXPECT_EQ(call.arguments[10], 9u);
  EXPECT_EQ(c.gpu, 0);
  // Accepted, the colour takes the zeta's serial and becomes the stage's texture.
  recording_.ScriptEntry("d3d8_ConvertDepthToPackedColor", 1);
  EXPECT_EQ(nv2a_SurfaceAsTexture(0x500000, 0x1200, Rect(64, 32), Control0(), 0), c.shaderView);
  EXPECT_EQ(c.gpu, 1);
  // Taking over the serial 7 makes both surfaces equally new, which is what stops the conversion
  // from running again on the next request.
  EXPECT_EQ(c.writeSerial, 7u);
  EXPECT_EQ(c.depthAliasOffset, 0x500000u);
  EXPECT_EQ(c.depthAliasSerial, 7u);
  EXPECT_EQ(z.aliasSerial, 7u);
  // A second request converts nothing more: the colour is no longer older.
  recording_.ClearCalls();
  EXPECT_EQ(nv2a_SurfaceAsTexture(0x500000, 0x1200, Rect(64, 32), Control0(), 0), c.shaderView);
  EXPECT_TRUE(recording_.Calls().empty());
}

// Each step repairs the condition just reported, so the next reason in the sequence must appear.
// Moving a check in the function changes which reason comes first and fails here.
TEST_F(SurfaceTextures, DepthSamplePassChecksInOrder) {
  nv2a_DepthSamplingProgramHash = 0x5EED0001;
  PgraphSurface& target = Color(0, 0x2980000, 8, 640, 480, 0, 2560);
  (void)target;
  PgraphState& g = nv2a_Pgraph;
  const char* reason = nullptr;
  auto check = [&](uint32_t stage, uint32_t code) {
    // Clearing the reason first keeps an earlier answer from passing as the new one.
    reason = "";
    PgraphZetaSurface* zeta = nv2a_MatchDepthSamplePass(stage, code, &reason);
    return std::make_pair(zeta, std::string(reason));
  };
  EXPECT_EQ(check(1, 0x12).second, "stage");
  EXPECT_EQ(check(0, 0x06).second, "color-format");
  EXPECT_EQ(check(0, 0x12).second, "target-missing");
  nv2a_Surfaces.boundColor = 0;
  nv2a_Surfaces.color[0].offset = 0x2990000;
  EXPECT_EQ(check(0, 0x12).second, "target-offset");
  nv2a_Surfaces.color[0].offset = 0x2980000;
  EXPECT_EQ(check(0, 0x12).second, "source-offset");
  SetStage(0, 0x1E34000, 0x1200, Control0(), 0, Rect(640, 480));
  EXPECT_EQ(check(0, 0x12).second, "vertex-shader");
  g.programHash = 0x5EED0001;
  EXPECT_EQ(check(0, 0x12).second, "primitive-mode");
  g.primitiveMode = 8;
  EXPECT_EQ(check(0, 0x12).second, "stage-program");
  g.textureShaderProgram = 1;
  EXPECT_EQ(check(0, 0x12).second, "other-stage-input");
  g.otherStageInput = 0x210000;
  g.dotMapping = 3;
  EXPECT_EQ(check(0, 0x12).second, "dot-mapping");
  g.dotMapping = 0;
  g.blendEnable = 1;
  EXPECT_EQ(check(0, 0x12).second, "blend-enabled");
  g.blendEnable = 0;
  g.depthTestEnable = 1;
  EXPECT_EQ(check(0, 0x12).second, "depth-enabled");
  g.depthTestEnable = 0;
  EXPECT_EQ(check(0, 0x12).second, "zeta-missing");
  // The logical 320x240 in antialias mode 2 covers 640x480, the size of the texture, and the pitch
  // 2560 is 640 x 4.
  PgraphZetaSurface& z = Zeta(0, 0x1E34000, 2, 320, 240, 2, 2560);
  z.writeSerial = 0;
  EXPECT_EQ(check(0, 0x12).second, "zeta-unwritten");
  z.writeSerial = 4;
  z.format = 1;
  EXPECT_EQ(check(0, 0x12).second, "zeta-format");
  z.format = 2;
  // A width of 330 doubles to 660 and no longer fits 640. In the same way the height 250 below
  // gives 500 against 480.
  z.logicalWidth = 330;
  EXPECT_EQ(check(0, 0x12).second, "texture-width");
  z.logicalWidth = 320;
  z.logicalHeight = 250;
  EXPECT_EQ(check(0, 0x12).second, "texture-height");
  z.logicalHeight = 240;
  z.pitch = 4096;
  EXPECT_EQ(check(0, 0x12).second, "texture-pitch");
  z.pitch = 2560;
  const auto matched = check(0, 0x12);
  EXPECT_EQ(matched.second, "matched");
  EXPECT_EQ(matched.first, &z);
}

TEST_F(SurfaceTextures, DepthCopySourceNeedsAPlainCopyOfTheZetaSize) {
  PgraphSurface& target = Color(0, 0x600000, 8, 320, 240, 0, 1280);
  PgraphZetaSurface& z = Zeta(2, 0x700000, 2, 320, 240, 0, 1280);
  // The copy reads its source through stage 1, whereas the depth-reading pass above accepts stage
  // 0 and refuses stage 1.
  SetStage(1, 0x700000, 0x1200, Control0(), 0, Rect(320, 240));
  EXPECT_EQ(nv2a_FindDepthCopySource(&target), &z);
  nv2a_Pgraph.blendEnable = 1;
  EXPECT_EQ(nv2a_FindDepthCopySource(&target), nullptr);
  nv2a_Pgraph.blendEnable = 0;
  // Only the height differs, 200 against 240, and that is enough to refuse: part of a zeta is not
  // a source.
  SetStage(1, 0x700000, 0x1200, Control0(), 0, Rect(320, 200));
  EXPECT_EQ(nv2a_FindDepthCopySource(&target), nullptr);
  SetStage(1, 0x700000, 0x1E00, Control0(), 0, Rect(320, 240));
  EXPECT_EQ(nv2a_FindDepthCopySource(&target), nullptr);
  SetStage(1, 0x700000, 0x1200, Control0(), 0, Rect(320, 240));
  // The zeta at the target's own address is never its source.
  target.offset = 0x700000;
  EXPECT_EQ(nv2a_FindDepthCopySource(&target), nullptr);
  target.offset = 0x600000;
  // A host-drawn colour surface the stage can read directly wins over the zeta.
  PgraphSurface& colour = Color(5, 0x700000, 8, 320, 240, 0, 1280);
  colour.gpu = 1;
  EXPECT_EQ(nv2a_FindDepthCopySource(&target), nullptr);
  colour.gpu = 0;
  EXPECT_EQ(nv2a_FindDepthCopySource(&target), &z);
  // An unwritten zeta has no depth to copy, even with address, size and format all fitting.
  z.writeSerial = 0;
  EXPECT_EQ(nv2a_FindDepthCopySource(&target), nullptr);
}

}  // namespace

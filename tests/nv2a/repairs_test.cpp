// The draw repairs' rules against the recording device: which immediate draws are haze passes
// and which intermediates a chain of them uses, the shadow-quad restore of host depth, the
// forced depth base, the flare-grid pass flags with their ratio, and the debug switch table
// (each switch in its own child process, since switches are read once).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <string>

#include "bench/testbench.h"
#include "runtime/nv2a/nv2a_internal.h"
#include "tests/fixtures/colour_entry.h"
#include "tests/fixtures/recording_device.h"

namespace {

using kvfixture::RecordedCall;
using kvfixture::RecordingDevice;

// Checks the draw-repair rules by filling fact structures, handing them to the planning functions
// and comparing the returned plan, depth value or flags, in places also the recorded host calls.
// The helpers build a draw that qualifies; the tests then change a fact and expect a refusal. The
// haze and shadow rules keep state between calls, so the order of calls inside a test matters.
// Cases governed by environment switches run in a child process, which packs its results into the
// decimal digits of its exit code.
PgraphSurface Surface(uint32_t offset, uint32_t width, uint32_t height, uint32_t scale) {
  return kvtest::ColourEntry(offset, width * 4, width, height, scale, nullptr);
}

// A blur pass of `source` into the 320 x 240 `target`: a quad over the target's logical size
// sampling one texture on stages 0-2, blending off.
Nv2aHazeFacts Blur(const PgraphSurface& source, const PgraphSurface& target) {
  Nv2aHazeFacts f{};
  f.primitiveVertices = f.historyRows = 4;
  f.x0 = 0;
  f.y0 = 0;
  // The quad is measured in logical pixels: a 320 x 240 target at scale 2 gets x2 = 320, although
  // its host texture is 640 wide.
  f.x2 = static_cast<float>(target.logicalWidth);
  f.y2 = static_cast<float>(target.logicalHeight);
  // The facts hold pointers, so both surfaces must outlive the returned structure.
  f.source = &source;
  f.target = &target;
  f.stageEnabled[0] = f.stageEnabled[1] = f.stageEnabled[2] = true;
  f.stageAddress[0] = f.stageAddress[1] = f.stageAddress[2] = source.offset;
  return f;
}

// A composite pass: one stage, additive blending into a 640 x 480 target.
Nv2aHazeFacts Composite(const PgraphSurface& source, const PgraphSurface& target) {
  Nv2aHazeFacts f = Blur(source, target);
  f.stageEnabled[1] = f.stageEnabled[2] = false;
  f.blend = true;
  f.blendSource = f.blendDestination = 1;
  return f;
}

// Setting the haze mode ends a running chain even when the mode stays 1, as a test below shows, so
// SetUp keeps one test's chain out of the next.
class Haze : public ::testing::Test {
 protected:
  void SetUp() override {
    nv2a_Surfaces = PgraphSurfaces{};
    nv2a_SetHazeMode(1);
  }
  void TearDown() override { nv2a_Surfaces = PgraphSurfaces{}; }

  // What the draw does after a blur pass: the chain moves on and the post-draw marking gives
  // the target the next serial.
  void FinishBlur(const Nv2aHazePlan& plan, PgraphSurface* target) {
    // The order matters: nv2a_EndHazeBlur sees the target before its serial moves, and the chain
    // accepts the one step made on the next line. A further step counts as a foreign write and
    // ends the chain.
    nv2a_EndHazeBlur(plan, *target, nullptr);
    target->writeSerial = ++nv2a_Surfaces.writeSerial;
  }

  RecordingDevice recorder_;
};

// Index 0 is the source of the first pass, which reads the scene surface itself. After that the
// passes go from 1 to 2 and from 2 to 1, so a pass does not write the intermediate it reads, and
// the composite takes the last destination, 1.
TEST_F(Haze, AChainOfBlurPassesAlternatesItsIntermediates) {
  PgraphSurface scene = Surface(0x100000, 640, 480, 2);
  PgraphSurface a = Surface(0x200000, 320, 240, 2);
  PgraphSurface b = Surface(0x300000, 320, 240, 2);
  scene.writeSerial = 5;

  Nv2aHazePlan plan = nv2a_PlanHazePass(Blur(scene, a), 1);
  EXPECT_EQ(plan.pass, Nv2aHazePass::kBlur);
  EXPECT_EQ(plan.source, 0u);
  EXPECT_EQ(plan.destination, 1u);
  recorder_.ClearCalls();
  a.renderTargetView = &a;
  FinishBlur(plan, &a);
  // The result is scaled into the game's surface at its host size, which is bound back.
  ASSERT_GE(recorder_.Calls().size(), 3u);
  EXPECT_STREQ(recorder_.Calls()[0].name, "d3d8_ResolveSurface");
  EXPECT_EQ(recorder_.Calls()[0].arguments[1], reinterpret_cast<uintptr_t>(&a));
  EXPECT_EQ(recorder_.Calls()[0].arguments[2], 640u);
  EXPECT_STREQ(recorder_.Calls()[1].name, "d3d8_BindRenderTarget");
  EXPECT_STREQ(recorder_.Calls()[2].name, "d3d8_SetRenderTargetSize");
  EXPECT_EQ(recorder_.Calls()[2].arguments[0], 320u);
  EXPECT_EQ(nv2a_DownsampleChain.hazeIndex, 1u);

  // Both surfaces have the same size, so this is a blur because its source is the chain's latest
  // result; an unrelated source of that size is refused in the next test.
  plan = nv2a_PlanHazePass(Blur(a, b), 1);
  EXPECT_EQ(plan.pass, Nv2aHazePass::kBlur);
  EXPECT_EQ(plan.source, 1u);
  EXPECT_EQ(plan.destination, 2u);
  FinishBlur(plan, &b);

  plan = nv2a_PlanHazePass(Blur(b, a), 1);
  EXPECT_EQ(plan.source, 2u);
  EXPECT_EQ(plan.destination, 1u);
  FinishBlur(plan, &a);

  PgraphSurface screen = Surface(0x400000, 640, 480, 2);
  plan = nv2a_PlanHazePass(Composite(a, screen), 1);
  EXPECT_EQ(plan.pass, Nv2aHazePass::kComposite);
  EXPECT_EQ(plan.source, 1u);

  // A write into the chain's surface since ends the chain.
  ++a.writeSerial;
  EXPECT_EQ(nv2a_PlanHazePass(Composite(a, screen), 1).pass, Nv2aHazePass::kOrdinary);
}

TEST_F(Haze, DrawsOutsideThePassesStayOrdinary) {
  PgraphSurface scene = Surface(0x100000, 640, 480, 2);
  PgraphSurface half = Surface(0x200000, 320, 240, 2);
  PgraphSurface native = Surface(0x200000, 320, 240, 1);
  PgraphSurface smallSource = Surface(0x500000, 320, 240, 2);
  PgraphSurface screen = Surface(0x400000, 640, 480, 2);
  struct Case {
    const char* name;
    Nv2aHazeFacts facts;
    int32_t mode;
  };
  // The edits below address these rows by index, so a row inserted here shifts them. Rows 0, 1, 7,
  // 11 and 12 need no edit: their mode or surfaces already rule them out.
  Case cases[] = {
      {"haze mode 0", Blur(scene, half), 0},
      {"haze mode 2", Blur(scene, half), 2},
      {"span off by 1.5", Blur(scene, half), 1},
      {"depth test on", Blur(scene, half), 1},
      {"stage 3 on", Blur(scene, half), 1},
      {"five vertices", Blur(scene, half), 1},
      {"history of three rows", Blur(scene, half), 1},
      {"target at its native size", Blur(scene, native), 1},
      {"no source surface", Blur(scene, half), 1},
      {"stages on other textures", Blur(scene, half), 1},
      {"blur with blending", Blur(scene, half), 1},
      {"blur from a small source", Blur(smallSource, half), 1},
      {"composite not from the chain", Composite(scene, screen), 1},
  };
  // 321.5 lies 1.5 pixels beyond the 320 wide target and is refused; 320.9 further down is 0.9
  // beyond and passes.
  cases[2].facts.x2 = 321.5f;
  cases[3].facts.depthTest = true;
  cases[4].facts.stageEnabled[3] = true;
  cases[5].facts.primitiveVertices = 5;
  cases[6].facts.historyRows = 3;
  cases[8].facts.source = nullptr;
  cases[9].facts.stageAddress[2] = 0x700000;
  cases[10].facts.blend = true;
  for (const Case& c : cases) {
    EXPECT_EQ(nv2a_PlanHazePass(c.facts, c.mode).pass, Nv2aHazePass::kOrdinary) << c.name;
  }
  // Within one pixel of the size the quad still spans it.
  Nv2aHazeFacts close = Blur(scene, half);
  close.x2 = 320.9f;
  close.y0 = -0.5f;
  EXPECT_EQ(nv2a_PlanHazePass(close, 1).pass, Nv2aHazePass::kBlur);
}

TEST_F(Haze, AHazeModeChangeEndsTheChain) {
  PgraphSurface scene = Surface(0x100000, 640, 480, 2);
  PgraphSurface half = Surface(0x200000, 320, 240, 2);
  PgraphSurface screen = Surface(0x400000, 640, 480, 2);
  FinishBlur(nv2a_PlanHazePass(Blur(scene, half), 1), &half);
  EXPECT_EQ(nv2a_PlanHazePass(Composite(half, screen), 1).pass, Nv2aHazePass::kComposite);
  // The mode is already 1, so it is the call itself that ends the chain, not a change of value.
  nv2a_SetHazeMode(1);
  EXPECT_EQ(nv2a_PlanHazePass(Composite(half, screen), 1).pass, Nv2aHazePass::kOrdinary);
  EXPECT_EQ(nv2a_DownsampleChain.hazeIndex, 0u);
}

TEST(HazeHost, WithoutADeviceTheDrawIsOrdinary) {
  RecordingDevice recorder;
  PgraphSurface scene = Surface(0x100000, 640, 480, 2);
  // Non-null at the start, so the null found later must have been written by the call. It is a
  // cast address of another type and must not be dereferenced.
  ID3D11ShaderResourceView* view = reinterpret_cast<ID3D11ShaderResourceView*>(&scene);
  EXPECT_FALSE(nv2a_BeginHazeDraw({Nv2aHazePass::kBlur, 0, 1}, scene, &view));
  EXPECT_EQ(view, nullptr);
  EXPECT_TRUE(recorder.Calls().empty());
}

Nv2aArrayDepthFacts ShadowQuad(uint32_t colour) {
  Nv2aArrayDepthFacts f{};
  f.primitiveMode = 8;
  f.vertexCount = 4;
  f.colorAddress = colour;
  f.stencilTest = true;
  f.blend = true;
  f.blendSource = 0;
  f.blendDestination = 0x302;
  return f;
}

// Writes depth with function 4 while the depth test is off: the state that is answered with 1 once
// a shadow quad has been seen on the same colour surface.
Nv2aArrayDepthFacts Strip(uint32_t colour) {
  Nv2aArrayDepthFacts f{};
  f.primitiveMode = 6;
  f.vertexCount = 30;
  f.colorAddress = colour;
  f.depthWrite = true;
  f.depthFunction = 4;
  return f;
}

// The function remembers the armed surface between calls, so these expectations depend on their
// order. The second argument is the depth value the draw came with, and it comes back unchanged
// here where no repair applies.
TEST(ShadowRestore, AStripAfterAShadowQuadGetsDepthUntilTheSurfaceChanges) {
  nv2a_ResetShadowRestoreForTest();
  EXPECT_EQ(nv2a_RepairedArrayDepth(Strip(0x100000), 0), 0u);  // no shadow quad yet
  EXPECT_EQ(nv2a_RepairedArrayDepth(ShadowQuad(0x100000), 0), 0u);
  EXPECT_EQ(nv2a_RepairedArrayDepth(Strip(0x100000), 0), 1u);
  Nv2aArrayDepthFacts other = Strip(0x100000);
  other.depthFunction = 3;
  EXPECT_EQ(nv2a_RepairedArrayDepth(other, 0), 0u);  // another function: left alone
  other = Strip(0x100000);
  other.stencilTest = true;
  EXPECT_EQ(nv2a_RepairedArrayDepth(other, 0), 0u);
  EXPECT_EQ(nv2a_RepairedArrayDepth(Strip(0x100000), 0), 1u);  // still restoring
  EXPECT_EQ(nv2a_RepairedArrayDepth(Strip(0x200000), 0), 0u);  // another surface ends it
  // Going back to the first surface does not revive the repair; a new shadow quad has to arm it.
  EXPECT_EQ(nv2a_RepairedArrayDepth(Strip(0x100000), 0), 0u);

  EXPECT_EQ(nv2a_RepairedArrayDepth(ShadowQuad(0x100000), 0), 0u);
  Nv2aArrayDepthFacts tested = Strip(0x100000);
  tested.depthTest = true;
  EXPECT_EQ(nv2a_RepairedArrayDepth(tested, 1), 1u);  // the guest's own test ends it
  EXPECT_EQ(nv2a_RepairedArrayDepth(Strip(0x100000), 0), 0u);

  // Not a shadow quad: other blend factors or no stencil test.
  Nv2aArrayDepthFacts notShadow = ShadowQuad(0x100000);
  notShadow.blendDestination = 1;
  // Called for its effect on the remembered state. The repair is already disarmed here, so a 0
  // from the next strip shows that this quad did not arm it.
  nv2a_RepairedArrayDepth(notShadow, 0);
  EXPECT_EQ(nv2a_RepairedArrayDepth(Strip(0x100000), 0), 0u);
  notShadow = ShadowQuad(0x100000);
  notShadow.stencilTest = false;
  nv2a_RepairedArrayDepth(notShadow, 0);
  EXPECT_EQ(nv2a_RepairedArrayDepth(Strip(0x100000), 0), 0u);
}

KV_CHILD_CASE(Nv2aForcedDepthBase) {
  nv2a_ResetShadowRestoreForTest();
  Nv2aArrayDepthFacts f = Strip(0x100000);
  f.depthWrite = false;
  f.vertexBase = 0x401A00;
  // No shadow quad has been seen since the reset, so a 1 can come from the forced base alone, and
  // it does so without depth writes.
  const uint32_t forced = nv2a_RepairedArrayDepth(f, 0);
  f.vertexBase = 0x401A04;
  const uint32_t other = nv2a_RepairedArrayDepth(f, 0);
  // The tens digit is for base 0x401A00 and the units digit for 0x401A04: the value 401A00 gives 1
  // * 10 + 0 = 10, the value 401A04 gives 0 * 10 + 1 = 1.
  return static_cast<int>(forced * 10 + other);
}

TEST(ForcedDepthBase, OnlyTheNamedBaseGetsDepth) {
  struct Case {
    const char* value;
    uint32_t exitCode;
  };
  const Case cases[] = {{"401A00", 10}, {"0x401a00", 10}, {"401A04", 1}, {"", 0}, {"40zz", 0}};
  for (const Case& c : cases) {
    const kvtest::ChildResult child =
        kvtest::RunChild("Nv2aForcedDepthBase", {{"KESTRION_DEBUG_FORCE_DEPTH_BASE", c.value}});
    ASSERT_TRUE(child.started);
    EXPECT_EQ(child.exitCode, c.exitCode) << c.value;
  }
  const kvtest::ChildResult unset =
      kvtest::RunChild("Nv2aForcedDepthBase", {{"KESTRION_DEBUG_FORCE_DEPTH_BASE", std::nullopt}});
  EXPECT_EQ(unset.exitCode, 0u);
}

// The flare probe: program start 64 in execution mode 2, one packed vertex a history row, no
// depth, no blending, colour mask 0x01010101, a source other than the target.
Nv2aFlareFacts Probe(const PgraphSurface* source, const PgraphSurface* target) {
  Nv2aFlareFacts f{};
  f.source = source;
  f.target = target;
  f.linearStage0 = true;
  f.transformMode = 2;
  f.programStart = 64;
  f.packedVertices = f.historyRows = 4;
  f.colorMask = 0x01010101;
  return f;
}

uint32_t FlareCase(const Nv2aFlareFacts& f, RecordingDevice& recorder, uint64_t* ratioX) {
  // Clearing first ties the ratio to this one call; a ratio of 0 then means that none was set.
  recorder.ClearCalls();
  const uint32_t flags = nv2a_FlareGridFlags(f);
  *ratioX = 0;
  for (const RecordedCall& call : recorder.Calls()) {
    if (std::strcmp(call.name, "d3d8_SetCombinerFlareGridRatio") == 0) *ratioX = call.arguments[0];
  }
  return flags;
}

// Codes 100 to 102 report a failed check; otherwise the result is the probe's flags times ten plus
// the additive pass's flags. The ratio checks are skipped for zero flags, so the same body serves
// with the flare grid switched off.
int FlareChild() {
  RecordingDevice recorder;
  const PgraphSurface source = Surface(0x100000, 640, 480, 2);
  const PgraphSurface target = Surface(0x200000, 640, 480, 4);
  uint64_t ratio = 0;
  const uint32_t probe = FlareCase(Probe(&source, &target), recorder, &ratio);
  // The target is 640 logical pixels wide and 640 * 4 = 2560 on the host, so the ratio is 640 /
  // 2560 = 0.25. The recorder keeps the float's bit pattern, hence the bit_cast.
  if (probe != 0 && ratio != std::bit_cast<uint32_t>(0.25f)) return 100;
  Nv2aFlareFacts additive = Probe(&source, &target);
  additive.transformMode = 0;
  additive.blend = true;
  additive.blendSource = 0x302;
  additive.blendDestination = 1;
  const uint32_t add = FlareCase(additive, recorder, &ratio);
  if (add != 0 && ratio == 0) return 101;
  // Neither pass: the source is the target, or stage 0 is swizzled, or no source at all.
  uint32_t others = 0;
  Nv2aFlareFacts same = Probe(&target, &target);
  others += FlareCase(same, recorder, &ratio) + (ratio != 0 ? 8 : 0);
  Nv2aFlareFacts swizzled = Probe(&source, &target);
  swizzled.linearStage0 = false;
  others += FlareCase(swizzled, recorder, &ratio) + (ratio != 0 ? 8 : 0);
  others += FlareCase(Probe(nullptr, &target), recorder, &ratio) + (ratio != 0 ? 8 : 0);
  if (others != 0) return 102;
  return static_cast<int>(probe * 10 + add);
}

KV_CHILD_CASE(Nv2aFlareGrid) {
  return FlareChild();
}

TEST(FlareGrid, ProbeAndAdditivePassesGetTheirFlagsAndTheRatio) {
  const kvtest::ChildResult on =
      kvtest::RunChild("Nv2aFlareGrid", {{"KESTRION_DISABLE_FLARE_GRID", std::nullopt}});
  ASSERT_TRUE(on.started);
  // 31 reads as flags 3 for the probe and flags 1 for the additive pass.
  EXPECT_EQ(on.exitCode, 31u);
  // Switched off: no flags and no ratio for either pass.
  const kvtest::ChildResult off =
      kvtest::RunChild("Nv2aFlareGrid", {{"KESTRION_DISABLE_FLARE_GRID", ""}});
  EXPECT_EQ(off.exitCode, 0u);
}

KV_CHILD_CASE(Nv2aDebugSwitchTable) {
  const Nv2aDebugSwitches s = nv2a_DebugSwitches();
  // The operation is a single digit in the table below, so it fits under the switch bits: the
  // stage 1 switch alone gives 16 * 10 + 4 = 164.
  const int bits = (s.noDepth ? 1 : 0) | (s.noCull ? 2 : 0) | (s.skyNoDepth ? 4 : 0) |
                   (s.skyNoScissor ? 8 : 0) | (s.skyStage1Vram ? 16 : 0);
  return bits * 10 + static_cast<int>(nv2a_DebugStage0Operation(s));
}

TEST(DebugSwitches, EachSwitchIsReadUnderItsName) {
  struct Case {
    std::vector<kvtest::EnvChange> env;
    uint32_t exitCode;
  };
  const Case cases[] = {
      {{}, 4},
      {{{"KESTRION_DEBUG_NO_DEPTH", "1"}}, 14},
      {{{"KESTRION_DEBUG_NO_CULL", "1"}}, 24},
      {{{"KESTRION_DEBUG_SKY_NO_DEPTH", "1"}}, 44},
      {{{"KESTRION_DEBUG_SKY_NO_SCISSOR", "1"}}, 84},
      {{{"KESTRION_DEBUG_SKY_STAGE1_VRAM", ""}}, 164},  // set, even empty, is on
      {{{"KESTRION_DEBUG_TEXTURE_ONLY", "1"}}, 2},
      {{{"KESTRION_DEBUG_DIFFUSE_ONLY", "1"}}, 3},
      {{{"KESTRION_DEBUG_DIFFUSE_ONLY", "1"}, {"KESTRION_DEBUG_TEXTURE_ONLY", "1"}}, 2},
  };
  for (const Case& c : cases) {
    std::vector<kvtest::EnvChange> env = c.env;
    // Switches the case does not name are removed explicitly, so a value inherited from the
    // parent's environment cannot change the result.
    for (const char* name :
         {"KESTRION_DEBUG_NO_DEPTH", "KESTRION_DEBUG_NO_CULL", "KESTRION_DEBUG_SKY_NO_DEPTH",
          "KESTRION_DEBUG_SKY_NO_SCISSOR", "KESTRION_DEBUG_SKY_STAGE1_VRAM",
          "KESTRION_DEBUG_TEXTURE_ONLY", "KESTRION_DEBUG_DIFFUSE_ONLY"}) {
      bool given = false;
      for (const kvtest::EnvChange& change : c.env) given = given || change.first == name;
      if (!given) env.emplace_back(name, std::nullopt);
    }
    const kvtest::ChildResult child = kvtest::RunChild("Nv2aDebugSwitchTable", env);
    ASSERT_TRUE(child.started);
    EXPECT_EQ(child.exitCode, c.exitCode);
  }
  EXPECT_TRUE(nv2a_IsSkyDraw(528));
  EXPECT_FALSE(nv2a_IsSkyDraw(527));
}

}  // namespace

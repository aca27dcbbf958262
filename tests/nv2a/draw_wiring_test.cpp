// The repairs and diagnostics inside real draws: a chain of haze blur passes through immediate
// draws, the shadow-quad restore and the no-depth switch in vertex-array draws, the flare probe's
// pass flags, the few lines the draw pair prints without a switch, and a scripted scene whose
// device recording stays the same with many diagnostic families switched on.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/d3d/d3d.h"
#include "runtime/nv2a/nv2a_internal.h"
#include "tests/bench/testbench.h"
#include "tests/fixtures/gpu_memory.h"
#include "tests/fixtures/recording_device.h"
#include "tests/nv2a/draw_fixture.h"
#include "tests/nv2a/raw_d3d11.h"

namespace {

using kvfixture::RecordedCall;
using kvfixture::RecordingDevice;
using kvtest::Bits;

constexpr uint32_t kScene = 0x100000;
constexpr uint32_t kHalfA = 0x200000;
constexpr uint32_t kHalfB = 0x300000;
constexpr uint32_t kScreen = 0x400000;
constexpr uint32_t kVertices = 0x800000;

// A translator over synthetic GPU memory drawing into the recording device, optionally with a
// real Direct3D 11 device for the surfaces; usable in tests and in child processes alike.
class Scene {
 public:
  explicit Scene(bool d3d11) {
    nv2a_TranslatorShutdown();
    nv2a_SetInternalResolution(640, 480);
    nv2a_TranslatorInit();
    nv2a_Surfaces = PgraphSurfaces{{}, {}, -1, -1, -1, -1, -1, 0, 0, 0, 0, 0};
    nv2a_ResetShadowRestoreForTest();
    nv2a_ResetDrawTracesForTest();
    if (d3d11) {
      raw_ = std::make_unique<kvtest::RawD3D11>();
      if (raw_->device != nullptr) device_.SetD3D11(raw_->device, raw_->context);
    }
    // Twice the native size, so that the haze passes have something to repair.
    G().internalWidth = 1280;
    G().internalHeight = 960;
    device_.ClearCalls();
  }
  ~Scene() {
    nv2a_TranslatorShutdown();
    device_.SetD3D11(nullptr, nullptr);
  }
  bool Ready() const { return gpu_.Ready() && (raw_ == nullptr || raw_->device != nullptr); }
  PgraphState& G() { return nv2a_Pgraph; }
  RecordingDevice& Device() { return device_; }
  kvtest::GpuMemory& Gpu() { return gpu_; }

  // The colour surface registers of a w x h surface at an offset.
  void Target(uint32_t offset, uint32_t width, uint32_t height) {
    G().colorOffset = offset;
    G().surfaceClipHorizontal = width << 16;
    G().surfaceClipVertical = height << 16;
    G().surfacePitch = width * 4;
    G().surfaceFormat = 8 | (2u << 4);  // with a 24-bit depth, 8-bit stencil zeta
  }
  PgraphSurface* MakeSurface(uint32_t offset, uint32_t width, uint32_t height) {
    Target(offset, width, height);
    nv2a_BindDrawSurfaces(false);
    return nv2a_FindColorSurface(offset);
  }
  // Stage k sampling a linear 32-bit texture at an address.
  void Stage(uint32_t k, uint32_t address, uint32_t width, uint32_t height, bool enabled) {
    PgraphTextureStage& s = G().stages[k];
    s.offset = address;
    s.format = (0x12u << 8) | (1u << 4);
    s.imageRect = (width << 16) | height;
    s.control0 = enabled ? 1u << 30 : 0;
    s.enabled = enabled ? 1 : 0;
  }
  void Begin(uint32_t mode) {
    G().beginEndOpen = 1;
    G().primitiveMode = mode;
    G().hostPrimitive = nv2a_HostPrimitiveOfMode(mode);
    G().inlineData = 0;
    G().inlineWordCount = 0;
    G().historyCount = 0;
    G().elementCount = 0;
    G().drawArraysStart = G().drawArraysCount = 0;
  }
  // A packed immediate vertex and its history row (attribute 0 holds the position).
  void Vertex(float x, float y, uint32_t color) {
    uint32_t* at = G().inlineBuffer + G().inlineWordCount;
    std::memset(at, 0, 11 * 4);
    at[0] = Bits(x);
    at[1] = Bits(y);
    at[2] = Bits(x / 640.0f);
    at[3] = Bits(y / 480.0f);
    at[10] = color;
    G().inlineWordCount += 11;
    float* row = G().attributeHistory[G().historyCount][0];
    row[0] = x;
    row[1] = y;
    row[2] = 0.0f;
    row[3] = 1.0f;
    ++G().historyCount;
  }
  // A quad over a w x h target.
  void Quad(float width, float height) {
    Begin(8);
    Vertex(0.0f, 0.0f, 0xFFFFFFFF);
    Vertex(width, 0.0f, 0xFFFFFFFF);
    Vertex(width, height, 0xFFFFFFFF);
    Vertex(0.0f, height, 0xFFFFFFFF);
    nv2a_FlushDraw();
  }
  void Triangle(float size) {
    Begin(5);
    Vertex(1.0f, 1.0f, 0xFF00FF00);
    Vertex(size, 1.0f, 0xFF00FF00);
    Vertex(1.0f, size, 0xFF00FF00);
    nv2a_FlushDraw();
  }
  // A vertex-array draw of `count` vertices of 16 bytes (x, y, z, w) from guest memory.
  void Array(uint32_t mode, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
      const float v[4] = {static_cast<float>(i % 7) * 10.0f, static_cast<float>(i / 7) * 10.0f,
                          0.5f, 1.0f};
      gpu_.Guest().Write(kVertices + i * 16, v, sizeof v);
    }
    nv2a_SetVertexStream(0, kVertices, 16);
    Begin(mode);
    G().drawArraysCount = count;
    nv2a_FlushDraw();
  }

  // A shadow quad: no depth test, stencil on, zero / source-alpha blending.
  void ShadowQuad() {
    G().depthTestEnable = 0;
    G().stencilTestEnable = 1;
    G().blendEnable = 1;
    G().blendSourceFactor = 0;
    G().blendDestinationFactor = 0x302;
    Array(8, 4);
  }
  // After it, a strip writing depth with function 4 (less or equal), stencil and blending off.
  void DepthStrip(uint32_t function) {
    G().stencilTestEnable = 0;
    G().blendEnable = 0;
    G().depthWriteEnable = 1;
    G().depthFunction = function;
    Array(6, 12);
  }

  std::vector<const RecordedCall*> Calls(const char* name) const {
    std::vector<const RecordedCall*> out;
    for (const RecordedCall& call : device_.Calls()) {
      if (std::strcmp(call.name, name) == 0) out.push_back(&call);
    }
    return out;
  }
  // The last value a render state was given, or -1.
  int64_t LastRenderState(uint32_t state) const {
    int64_t value = -1;
    for (const RecordedCall* call : Calls("SetRenderState")) {
      if (call->arguments[0] == state) value = static_cast<int64_t>(call->arguments[1]);
    }
    return value;
  }
  // The view bound on a stage through the shader-resource path, or 0.
  uintptr_t StageView(uint32_t stage) const {
    uintptr_t view = 0;
    for (const RecordedCall* call : Calls("d3d8_SetStageShaderResource")) {
      if (call->arguments[0] == stage && call->arguments[1] != 0) view = call->arguments[1];
    }
    return view;
  }

  // Every call by name; the values of the state setters and the draws' sizes and vertex bytes.
  std::string Digest() const {
    std::ostringstream out;
    for (const RecordedCall& call : device_.Calls()) {
      // A report of the host's blend state reads it and draws nothing.
      if (std::strcmp(call.name, "d3d8_TraceHostBlend") == 0) continue;
      out << call.name;
      const bool values = std::strcmp(call.name, "SetRenderState") == 0 ||
                          std::strcmp(call.name, "SetTextureStageState") == 0 ||
                          std::strcmp(call.name, "d3d8_SetCombinerTexScale") == 0 ||
                          std::strcmp(call.name, "d3d8_SetCombinerTexScaleEnable") == 0;
      if (values) {
        for (uint64_t a : call.arguments) out << ' ' << a;
      }
      if (std::strcmp(call.name, "DrawPrimitiveUP") == 0) {
        out << ' ' << call.arguments[0] << ' ' << call.arguments[1] << ' ' << call.arguments[3];
        uint32_t hash = 2166136261u;
        for (uint8_t b : call.vertices) hash = (hash ^ b) * 16777619u;
        out << ' ' << hash;
      }
      out << '\n';
    }
    return out.str();
  }

 private:
  kvtest::GpuMemory gpu_;
  RecordingDevice device_;
  std::unique_ptr<kvtest::RawD3D11> raw_;
};

// A blur pass from `source` into the 320 x 240 surface at `target`: stages 0-2 sample the
// source, blending and depth off.
void BlurPass(Scene& scene, uint32_t source, uint32_t target) {
  scene.Target(target, 320, 240);
  for (uint32_t k = 0; k < 3; ++k) scene.Stage(k, source, 640, 480, true);
  scene.Stage(3, 0, 0, 0, false);
  scene.G().blendEnable = 0;
  scene.G().depthTestEnable = 0;
  scene.Device().ClearCalls();
  scene.Quad(320.0f, 240.0f);
}

TEST(DrawRepairs, HazeBlurChainThroughImmediateDraws) {
  Scene scene(true);
  ASSERT_TRUE(scene.Ready());
  nv2a_SetHazeMode(1);
  ASSERT_NE(scene.MakeSurface(kScene, 640, 480), nullptr);
  ASSERT_NE(scene.MakeSurface(kHalfA, 320, 240), nullptr);
  ASSERT_NE(scene.MakeSurface(kHalfB, 320, 240), nullptr);
  const Nv2aDownsampleChain& chain = nv2a_DownsampleChain;

  struct Step {
    uint32_t source, target;
    uint32_t readIntermediate, writeIntermediate;
  };
  const Step steps[] = {{kScene, kHalfA, 0, 1}, {kHalfA, kHalfB, 1, 2}, {kHalfB, kHalfA, 2, 1}};
  for (const Step& step : steps) {
    BlurPass(scene, step.source, step.target);
    ASSERT_NE(chain.shaderView[step.readIntermediate], nullptr);
    const uintptr_t read = reinterpret_cast<uintptr_t>(chain.shaderView[step.readIntermediate]);
    for (uint32_t k = 0; k < 3; ++k) EXPECT_EQ(scene.StageView(k), read) << step.target << k;
    // The pass draws into its intermediate at 320 x 240, then the result is scaled into the
    // game's surface at its host size and that surface is bound back.
    const auto binds = scene.Calls("d3d8_BindRenderTarget");
    ASSERT_GE(binds.size(), 2u);
    const RecordedCall& intoIntermediate = *binds[binds.size() - 2];
    EXPECT_EQ(intoIntermediate.arguments[0],
              reinterpret_cast<uintptr_t>(chain.renderTargetView[step.writeIntermediate]));
    EXPECT_EQ(intoIntermediate.arguments[2], 320u);
    const PgraphSurface* target = nv2a_FindColorSurface(step.target);
    ASSERT_NE(target, nullptr);
    EXPECT_EQ(binds.back()->arguments[0], reinterpret_cast<uintptr_t>(target->renderTargetView));
    EXPECT_EQ(binds.back()->arguments[2], 640u);
    EXPECT_EQ(chain.hazeIndex, step.writeIntermediate);
    EXPECT_EQ(scene.Calls("DrawPrimitiveUP").size(), 1u);
  }

  // The composite samples the native-size result on stage 0 and draws into the bound screen.
  ASSERT_NE(scene.MakeSurface(kScreen, 640, 480), nullptr);
  scene.Stage(0, kHalfA, 320, 240, true);
  scene.Stage(1, 0, 0, 0, false);
  scene.Stage(2, 0, 0, 0, false);
  scene.G().blendEnable = 1;
  scene.G().blendSourceFactor = scene.G().blendDestinationFactor = 1;
  scene.Device().ClearCalls();
  scene.Quad(640.0f, 480.0f);
  EXPECT_EQ(scene.StageView(0), reinterpret_cast<uintptr_t>(chain.shaderView[1]));
  EXPECT_TRUE(scene.Calls("d3d8_BindRenderTarget").empty());

  // Drawn into since, the chain's surface is an ordinary texture again.
  scene.Target(kHalfA, 320, 240);
  scene.Stage(0, 0, 0, 0, false);
  scene.G().blendEnable = 0;
  scene.Triangle(20.0f);
  scene.Target(kScreen, 640, 480);
  scene.Stage(0, kHalfA, 320, 240, true);
  scene.G().blendEnable = 1;
  scene.Device().ClearCalls();
  scene.Quad(640.0f, 480.0f);
  EXPECT_NE(scene.StageView(0), reinterpret_cast<uintptr_t>(chain.shaderView[1]));
  nv2a_SetHazeMode(0);
}

TEST(DrawRepairs, ShadowQuadThenStripGetsHostDepth) {
  Scene scene(false);
  ASSERT_TRUE(scene.Ready());
  PgraphState& g = scene.G();
  scene.Target(kScene, 640, 480);
  scene.ShadowQuad();
  EXPECT_EQ(scene.LastRenderState(7), 0);
  scene.Device().ClearCalls();
  scene.DepthStrip(4);
  EXPECT_EQ(scene.LastRenderState(7), 1);
  EXPECT_EQ(g.depthTestEnable, 0u);  // the guest's own state is left as it was
  // Another function is left alone; the first draw into another surface ends the restore.
  scene.Device().ClearCalls();
  scene.DepthStrip(3);
  EXPECT_EQ(scene.LastRenderState(7), 0);
  scene.Target(kHalfA, 320, 240);
  scene.DepthStrip(4);
  scene.Target(kScene, 640, 480);
  scene.Device().ClearCalls();
  scene.DepthStrip(4);
  EXPECT_EQ(scene.LastRenderState(7), 0);
}

// One depth-tested, depth-writing array draw into a bound zeta: 1 when the zeta's serial moved
// on, + 2 and + 4 when depth enable and depth writes ended at 0.
KV_CHILD_CASE(Nv2aWiredNoDepth) {
  Scene scene(true);
  if (!scene.Ready()) return 100;
  PgraphState& g = scene.G();
  scene.Target(kScene, 640, 480);
  g.zetaOffset = 0x600000;
  g.depthTestEnable = 1;
  g.depthWriteEnable = 1;
  g.depthFunction = 4;
  scene.Array(5, 3);
  const PgraphSurfaces& s = nv2a_Surfaces;
  if (s.boundZeta < 0 || s.boundColor < 0) return 101;
  const uint64_t colour = s.color[s.boundColor].writeSerial;
  const uint64_t zeta = s.zeta[s.boundZeta].writeSerial;
  return (zeta > colour ? 1 : 0) + (scene.LastRenderState(7) == 0 ? 2 : 0) +
         (scene.LastRenderState(14) == 0 ? 4 : 0);
}

TEST(DrawRepairs, NoDepthSwitchKeepsTheZetaSerial) {
  const kvtest::ChildResult plain =
      kvtest::RunChild("Nv2aWiredNoDepth", {{"KESTRION_DEBUG_NO_DEPTH", std::nullopt}});
  ASSERT_TRUE(plain.started);
  EXPECT_EQ(plain.exitCode, 1u) << plain.standardError;
  const kvtest::ChildResult off = kvtest::RunChild("Nv2aWiredNoDepth", {{"KESTRION_DEBUG_NO_DEPTH", "1"}});
  EXPECT_EQ(off.exitCode, 6u) << off.standardError;
}

// The flare probe: program start 64 in execution mode 2, one packed vertex a history row, no
// depth or blending, colour mask 0x01010101, stage 0 sampling another surface. The pass flags
// of the recorded combiner program.
KV_CHILD_CASE(Nv2aWiredFlareProbe) {
  Scene scene(true);
  if (!scene.Ready()) return 100;
  PgraphState& g = scene.G();
  if (scene.MakeSurface(kScene, 640, 480) == nullptr) return 101;
  scene.Target(kHalfA, 640, 480);
  scene.Stage(0, kScene, 640, 480, true);
  for (uint32_t k = 1; k < 4; ++k) scene.Stage(k, 0, 0, 0, false);
  g.program[64][3] = 1;  // one final instruction
  g.programStart = 64;
  g.programUnchanged = 0;
  g.transformMode = 2;
  g.combinerWritten = 1;
  g.colorWriteMask = 0x01010101;
  g.depthTestEnable = 0;
  g.blendEnable = 0;
  scene.Quad(640.0f, 480.0f);
  const auto programs = scene.Calls("d3d8_SetCombinerProgram");
  if (programs.empty() || programs.back()->vertices.size() != sizeof(CombinerProgram)) return 102;
  CombinerProgram program{};
  std::memcpy(&program, programs.back()->vertices.data(), sizeof program);
  return static_cast<int>(program.passFlags);
}

TEST(DrawRepairs, FlareProbeGetsItsPassFlags) {
  const kvtest::ChildResult on =
      kvtest::RunChild("Nv2aWiredFlareProbe", {{"KESTRION_DISABLE_FLARE_GRID", std::nullopt}});
  ASSERT_TRUE(on.started);
  EXPECT_EQ(on.exitCode, 3u) << on.standardError;
  const kvtest::ChildResult off =
      kvtest::RunChild("Nv2aWiredFlareProbe", {{"KESTRION_DISABLE_FLARE_GRID", "1"}});
  EXPECT_EQ(off.exitCode, 0u) << off.standardError;
}

// Every switch of the draw pair unset, then the given ones.
std::vector<kvtest::EnvChange> Switches(const std::vector<kvtest::EnvChange>& set) {
  std::vector<kvtest::EnvChange> env;
  for (const Nv2aDrawSwitch& row : nv2a_DrawSwitches) env.emplace_back(row.name, std::nullopt);
  for (const char* name :
       {"KESTRION_TRACE_TEXTURE_EDGES", "KESTRION_TRACE_POINT_SPRITES", "KESTRION_TRACE_LINE_EFFECTS",
        "KESTRION_SCAN_SKY_VERTICES", "KESTRION_DEBUG_NO_DEPTH", "KESTRION_DEBUG_NO_CULL"}) {
    env.emplace_back(name, std::nullopt);
  }
  for (const kvtest::EnvChange& change : set) env.push_back(change);
  return env;
}

// Four immediate triangles and nine array draws; the draw pair's lines go to standard error.
KV_CHILD_CASE(Nv2aWiredDrawLines) {
  Scene scene(false);
  if (!scene.Ready()) return 100;
  scene.Target(kScene, 640, 480);
  for (int i = 0; i < 4; ++i) scene.Triangle(30.0f + i);
  // A new frame's counters, so that the array draws are the first of their frame.
  scene.G().counters = PgraphFrameCounters{};
  for (int i = 0; i < 9; ++i) scene.Array(5, 3);
  return 0;
}

uint32_t CountOf(const std::string& text, const std::string& what) {
  uint32_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

TEST(DrawTraces, WithoutSwitchesOnlyTheUnconditionalLines) {
  struct Case {
    const char* value;  // KESTRION_TRACE_PGRAPH_DRAWS
    uint32_t counted;   // "Draw #" lines
  };
  // Array draws are counted every time, immediate draws up to the fifth.
  const Case cases[] = {{nullptr, 0}, {"0", 0}, {"", 0}, {"1", 4 + 9}};
  for (const Case& c : cases) {
    std::vector<kvtest::EnvChange> set;
    if (c.value != nullptr) set.emplace_back("KESTRION_TRACE_PGRAPH_DRAWS", c.value);
    const kvtest::ChildResult child = kvtest::RunChild("Nv2aWiredDrawLines", Switches(set));
    ASSERT_TRUE(child.started);
    ASSERT_EQ(child.exitCode, 0u) << child.standardError;
    std::string err = child.standardError;
    std::erase(err, '\r');
    EXPECT_EQ(CountOf(err, "[PGRAPH-D3D11] Draw verts (mode=5, 3 in -> 3 out):\n"), 3u);
    EXPECT_EQ(CountOf(err, "[PGRAPH-D3D11] TEX0 enabled="), 8u);
    EXPECT_EQ(CountOf(err, "\n  [0] pos=("), 3u + 3u);  // 3 immediate, 3 array vertex lists
    EXPECT_EQ(CountOf(err, "[PGRAPH-DRAW-STATE]"), 13u);
    EXPECT_EQ(CountOf(err, "] Draw #"), c.counted) << (c.value ? c.value : "unset");
    if (c.counted == 0) {
      std::istringstream lines(err);
      for (std::string line; std::getline(lines, line);) {
        const bool known = line.rfind("[PGRAPH-D3D11] Draw verts", 0) == 0 ||
                           line.rfind("[PGRAPH-D3D11] TEX0", 0) == 0 ||
                           line.rfind("  [", 0) == 0 || line.rfind("[PGRAPH-DRAW-STATE]", 0) == 0;
        EXPECT_TRUE(known) << line;
      }
    }
  }
}

// A scripted scene through both draws: surfaces, haze passes, a shadow quad and strip, textured
// and untextured draws. Its device recording goes to standard output.
KV_CHILD_CASE(Nv2aWiredScene) {
  Scene scene(true);
  if (!scene.Ready()) return 100;
  PgraphState& g = scene.G();
  nv2a_SetHazeMode(1);
  g.zetaOffset = 0x600000;
  scene.MakeSurface(kScene, 640, 480);
  scene.MakeSurface(kHalfA, 320, 240);
  scene.Target(kScene, 640, 480);
  scene.Triangle(200.0f);
  BlurPass(scene, kScene, kHalfA);
  scene.Target(kScene, 640, 480);
  scene.ShadowQuad();
  scene.Stage(0, kHalfA, 320, 240, true);
  scene.DepthStrip(4);
  scene.Array(2, 8);
  scene.Array(1, 5);
  g.depthTestEnable = 1;
  scene.Quad(640.0f, 480.0f);
  std::fputs(scene.Digest().c_str(), stdout);
  std::fflush(stdout);
  return 0;
}

TEST(DrawTraces, DiagnosticsLeaveTheDrawingUnchanged) {
  kvtest::TempFolder folder;
  std::string prefix;
  for (wchar_t c : folder.Join(L"cap")) prefix += static_cast<char>(c);
  const kvtest::ChildResult quiet = kvtest::RunChild("Nv2aWiredScene", Switches({}));
  ASSERT_TRUE(quiet.started);
  ASSERT_EQ(quiet.exitCode, 0u) << quiet.standardError;
  const kvtest::ChildResult traced = kvtest::RunChild(
      "Nv2aWiredScene",
      Switches({{"KESTRION_TRACE_PGRAPH_DRAWS", "1"},
                {"KESTRION_TRACE_IMMEDIATE", "1"},
                {"KESTRION_TRACE_TEXTURE_EDGES", "1"},
                {"KESTRION_TRACE_POINT_SPRITES", "1"},
                {"KESTRION_TRACE_LINE_EFFECTS", "1"},
                {"KESTRION_TRACE_SPLASH_VSH", "1"},
                {"KESTRION_TRACE_COMBINER", "1"},
                {"KESTRION_TRACE_SKY_STATE", "1"},
                {"KESTRION_TRACE_RAIN", "1"},
                {"KESTRION_TRACE_CLOUD_FLIGHT", "1"},
                {"KESTRION_TRACE_FULLSCREEN_IMMEDIATE", "1"},
                {"KESTRION_CAPTURE_SATELLITE_PASS_PREFIX", prefix},
                {"KESTRION_CAPTURE_DRAW_TARGET_AFTER_PREFIX", prefix},
                {"KESTRION_DUMP_ARRAY_PATH", prefix + "-array.bin"},
                {"KESTRION_CAPTURE_ARRAY_VSH_BEFORE_PATH", prefix + "-before.bmp"},
                {"KESTRION_CAPTURE_ARRAY_DUMP_PATH", prefix + "-vsh.bin"},
                {"KESTRION_CAPTURE_ARRAY_VSH_AFTER_PATH", prefix + "-after.bmp"},
                {"KESTRION_CAPTURE_ARRAY_TARGET", "100000"},
                {"KESTRION_CAPTURE_GAMEPLAY_ARRAY_SERIES_PREFIX", prefix},
                {"KESTRION_TRACE_HQ_LIGHTING", "1"},
                {"KESTRION_TRACE_HUMVEE_XFORMS", "1"},
                {"KESTRION_TRACE_HUMVEE_WHEEL_XFORMS", "1"},
                {"KESTRION_TRACE_ROTOR_WASH", "1"},
                {"KESTRION_TRACE_ROADBLOCK_PGRAPH", "1"},
                {"KESTRION_CAPTURE_RAIN", "1"},
                {"KESTRION_CAPTURE_COLORED_OVERLAY_PREFIX", prefix},
                {"KESTRION_TRACE_SUSPICIOUS_FLARE_BOUNDS", "4"},
                {"KESTRION_CAPTURE_SUSPICIOUS_FLARE_PREFIX", prefix},
                {"KESTRION_CAPTURE_FLARE_COMPOSITE_PREFIX", prefix},
                {"KESTRION_CAPTURE_FLARE_PROBE_PREFIX", prefix},
                {"KESTRION_CAPTURE_GLOW_STAGES", "1"},
                {"KESTRION_CAPTURE_GLOW_PREFIX", prefix},
                {"KESTRION_CAPTURE_HUMVEE_REPAIR_PATH", prefix},
                {"KESTRION_CAPTURE_SKY_NOW", "1"},
                {"KESTRION_CAPTURE_SPLASH", "1"},

                {"KESTRION_TRACE_ARRAY_WINDOW", "100"},
                {"KESTRION_TRACE_ARRAY_SURFACE_WINDOW", "100"},
                {"KESTRION_TRACE_IMMEDIATE_WINDOW", "100"},
                {"KESTRION_TRACE_DRAW_TARGET", "100000"},
                {"KESTRION_TRACE_DRAW_SOURCE", "200000"},
                {"KESTRION_CAPTURE_DRAW_SOURCE_PREFIX", prefix},
                {"KESTRION_CAPTURE_DRAW_TARGET", "100000"},
                {"KESTRION_CAPTURE_DRAW_COUNT", "4"},
                {"KESTRION_TRACE_HOST_DEPTH_BASE", "800000"},
                {"KESTRION_TRACE_TEXTURE_OFFSET", "200000"},
                {"KESTRION_TRACE_INLINE_ARRAY", "1"},
                {"KESTRION_TRACE_ARRAY_VERTICES", "2"},
                {"KESTRION_TRACE_HOST_BLEND_BASE", "800000"},
                {"KESTRION_TRACE_HOST_BLEND_IMMEDIATE", "1"},
                {"KESTRION_TRACE_VSH_STATE_HASH", "0"}}));
  ASSERT_EQ(traced.exitCode, 0u) << traced.standardError;
  // The families did report: the counting lines and the host-depth record.
  EXPECT_NE(traced.standardError.find("] Draw #"), std::string::npos);
  EXPECT_NE(traced.standardError.find("[PGRAPH-ZETA] host depth now represents 00600000"),
            std::string::npos);
  EXPECT_NE(traced.standardError.find("[PGRAPH-DUMP-ARRAY] path=" + prefix + "-array.bin"),
            std::string::npos);
  EXPECT_NE(traced.standardError.find("[PGRAPH-CAPTURE-ARRAY-DUMP] path=" + prefix + "-vsh.bin"),
            std::string::npos);
  EXPECT_NE(traced.standardError.find("[PGRAPH-CAPTURE] array draw="), std::string::npos);
  EXPECT_NE(traced.standardError.find("[PGRAPH-ARRAY-WINDOW] draw="), std::string::npos);
  EXPECT_NE(traced.standardError.find("[PGRAPH-IMM-WINDOW] draw="), std::string::npos);
  // The triangle, the blur pass, the shadow quad, the strip and the last quad at least.
  EXPECT_GE(CountOf(quiet.standardOutput, "DrawPrimitiveUP"), 5u) << quiet.standardError;
  EXPECT_EQ(traced.standardOutput, quiet.standardOutput);
}

}  // namespace

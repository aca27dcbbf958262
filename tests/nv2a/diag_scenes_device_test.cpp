// The flare probe's depth read-back on the real host device: the scene depth under the probe's
// projected rectangle goes to a CSV file and one line, read from the zeta's host texture.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "bench/testbench.h"
#include "runtime/d3d/d3d.h"
#include "runtime/nv2a/nv2a_internal.h"
#include "tests/d3d/d3d_harness.h"
#include "tests/fixtures/gpu_memory.h"

namespace {

using ::testing::HasSubstr;

// Clears a small depth texture on a host device to one known depth, describes a four-vertex probe
// draw by hand and passes it to the after-draw hook alone. The parent test runs this as a child
// with the capture prefix in its environment, then compares the child's trace line and CSV with
// the known depth. Exit codes 2 (device or GPU memory not ready) and 3 (no depth target) stop the
// parent before it compares any output.
KV_CHILD_CASE(Nv2aFlareProbeDepthReadback) {
  d3dtest::Device device;
  kvtest::GpuMemory gpu;
  if (device.Result() != S_OK || !gpu.Ready()) return 2;
  nv2a_Pgraph = PgraphState{};
  nv2a_Surfaces = PgraphSurfaces{};
  nv2a_ResetSceneRowsForTest();
  PgraphSurfaces& s = nv2a_Surfaces;
  s.boundColor = 0;
  s.boundZeta = 0;
  // Surface 0 sits at the colour offset set below and surface 1 at stage 0's offset, so the draw
  // finds both its target and its source.
  for (uint32_t i = 0; i < 2; ++i) {
    s.color[i].inUse = 1;
    s.color[i].offset = 0x1000000 + 0x100000 * i;
    s.color[i].logicalWidth = s.color[i].logicalHeight = 8;
  }
  PgraphZetaSurface& z = s.zeta[0];
  ID3D11Texture2D* texture = nullptr;
  ID3D11DepthStencilView* dsv = nullptr;
  ID3D11ShaderResourceView* depth = nullptr;
  ID3D11ShaderResourceView* stencil = nullptr;
  if (!nv2a_CreateDepthStencilTarget(d3d8_GetDevice(), 16, 16, 2, nullptr, &texture, &dsv, &depth,
                                     &stencil)) {
    return 3;
  }
  z.texture = texture;
  z.inUse = 1;
  z.offset = 0x800000;
  z.format = 2;
  z.physicalWidth = z.physicalHeight = 16;  // twice the target's logical size
  // 0xABCDEF is 11259375, the scene_z the parent expects. The non-zero stencil value would show up
  // in that number if the read-back failed to separate the two.
  d3d8_GetContext()->ClearDepthStencilView(dsv, D3D11_CLEAR_DEPTH | D3D11_CLEAR_STENCIL,
                                           static_cast<float>(0xABCDEF / 16777215.0), 0x42);
  PgraphState& g = nv2a_Pgraph;
  g.colorOffset = 0x1000000;
  g.stages[0].offset = 0x1100000;
  g.stages[0].format = 0x12u << 8;
  g.stages[0].enabled = 1;
  g.combinerWritten = 1;
  g.transformMode = 2;
  g.programStart = 64;
  g.colorWriteMask = 0x01010101;
  g.depthTestEnable = 1;
  g.depthFunction = 4;
  g.constants[23][0] = g.constants[24][1] = g.constants[25][3] = 1.0f;
  g.constants[26][0] = g.constants[26][1] = 1.0f;
  const float corners[4][2] = {{2, 2}, {3, 2}, {3, 3}, {2, 3}};
  g.inlineStride = 11;
  g.inlineWordCount = 44;
  g.historyCount = 4;
  // Only the history receives the corners; the inline buffer is not filled here, so the rectangle
  // must come from these values. Depth 0.25 becomes 0.25 * 16777215 = 4194303.75 in the CSV.
  for (uint32_t i = 0; i < 4; ++i) {
    float* p = g.attributeHistory[i][0];
    p[0] = corners[i][0];
    p[1] = corners[i][1];
    p[2] = 0.25f;
    p[3] = 1.0f;
  }
  Nv2aDrawTrace trace{};
  trace.kind = Nv2aDrawKind::kImmediate;
  trace.guestVertices = 4;
  trace.guestData = g.inlineBuffer;
  trace.guestStride = 44;
  nv2a_TraceSceneRowsAfter(trace);
  stencil->Release();
  depth->Release();
  dsv->Release();
  texture->Release();
  // Drops the raw texture pointer still held in the zeta entry, whose texture was released just
  // above.
  nv2a_Surfaces = PgraphSurfaces{};
  return 0;
}

TEST(Nv2aSceneRowsDevice, FlareProbeReadsTheSceneDepthUnderItsRectangle) {
  kvtest::TempFolder folder;
  const std::string prefix = kvtest::Utf8(folder.Join(L"probe"));
  const kvtest::ChildResult child = kvtest::RunChild(
      "Nv2aFlareProbeDepthReadback", {{"KESTRION_CAPTURE_FLARE_PROBE_PREFIX", prefix}});
  ASSERT_EQ(child.exitCode, 0u) << child.standardError;
  std::string lines = child.standardError;
  // The expected text ends its lines in a bare newline, so carriage returns have to go first.
  lines.erase(std::remove(lines.begin(), lines.end(), '\r'), lines.end());
  // Logical 2..3 on a target at half the zeta's size: host texels 4..5 in both directions.
  EXPECT_THAT(lines, HasSubstr("[FLARE-PROBE-DEPTH] n=0 zeta=00800000 rect=4,4,6,6 probe_z=0.25 "
                               "scene_z=11259375..11259375 lequal=4/4 func=4\n"));
  std::string csv;
  // Binary mode keeps the comparison byte-exact. A file that was not written leaves the string
  // empty, which fails the check below.
  if (FILE* file = std::fopen((prefix + "-00-depth.csv").c_str(), "rb")) {
    char buffer[512];
    csv.append(buffer, std::fread(buffer, 1, sizeof buffer, file));
    std::fclose(file);
  }
  EXPECT_EQ(csv, "x,y,scene_depth,probe_depth\n4,4,11259375,4194303.75\n5,4,11259375,4194303.75\n"
                 "4,5,11259375,4194303.75\n5,5,11259375,4194303.75\n");
}

}  // namespace

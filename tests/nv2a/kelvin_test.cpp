// The 3D class through the real pusher: the state methods as a table of (method, parameter) ->
// field on a fresh state, the declined and ignored ranges, the program and constant cursors, the
// immediate-attribute groups with their emit rules, the attribute history and its bound, the
// projected bounds, and the draw supply (ranges, indices, inline words, BEGIN_END).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench/testbench.h"
#include "tests/nv2a/kelvin_fixture.h"

namespace {

using kvtest::Bits;
using kvtest::KelvinTest;
using kvtest::PushBuffer;

using StateMethods = KelvinTest;

float Float(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

TEST_F(StateMethods, EachMethodWritesItsField) {
  struct Case {
    uint32_t method, parameter;
    std::function<uint32_t(const PgraphState&)> field;
    uint32_t expected;
  };
  const std::vector<Case> cases = {
      {0x200, 0x02800010, [](const PgraphState& g) { return g.surfaceClipHorizontal; }, 0x02800010},
      {0x20C, 0x0A000A00, [](const PgraphState& g) { return g.surfacePitch; }, 0x0A000A00},
      {0x290, 0x1003, [](const PgraphState& g) { return g.controlWord0Bit0; }, 1},
      {0x2A4, 7, [](const PgraphState& g) { return g.fogEnable; }, 1},
      {0x2A8, 0x11223344, [](const PgraphState& g) { return g.fogColor; }, 0x11443322},
      {0x304, 0, [](const PgraphState& g) { return g.blendEnable; }, 0},
      {0x33C, 0x206, [](const PgraphState& g) { return g.alphaFunction; }, 7},
      {0x33C, 0x300, [](const PgraphState& g) { return g.alphaFunction; }, 8},  // kept
      // 0x208 lies one past the comparison values: refused, the field kept.
      {0x33C, 0x208, [](const PgraphState& g) { return g.alphaFunction; }, 8},
      {0x33C, 0x1FF, [](const PgraphState& g) { return g.alphaFunction; }, 8},
      {0x354, 0x208, [](const PgraphState& g) { return g.depthFunction; }, 4},
      {0x364, 0x208, [](const PgraphState& g) { return g.stencilFunction; }, 8},
      {0x364, 0x201, [](const PgraphState& g) { return g.stencilFunction; }, 2},
      {0x390, 0x1B01, [](const PgraphState& g) { return g.backPolygonMode; }, 0x1B01},
      {0x340, 0x1FF, [](const PgraphState& g) { return g.alphaReference; }, 0xFF},
      {0x354, 0x203, [](const PgraphState& g) { return g.depthFunction; }, 4},
      {0x354, 0x300, [](const PgraphState& g) { return g.depthFunction; }, 4},  // default kept
      {0x354, 0x207, [](const PgraphState& g) { return g.depthFunction; }, 8},
      {0x35C, 0, [](const PgraphState& g) { return g.depthWriteEnable; }, 0},
      {0x360, 0x1234, [](const PgraphState& g) { return g.stencilWriteMask; }, 0x34},
      {0x364, 0x200, [](const PgraphState& g) { return g.stencilFunction; }, 1},
      {0x36C, 0x2F0, [](const PgraphState& g) { return g.stencilFunctionMask; }, 0xF0},
      {0x370, 0x1E01, [](const PgraphState& g) { return g.stencilOpFail; }, 3},
      {0x378, 0x8507, [](const PgraphState& g) { return g.stencilOpPass; }, 7},
      {0x384, 0x3F800000, [](const PgraphState& g) { return g.polygonOffsetScale; }, 0x3F800000},
      {0x388, 0x40000000, [](const PgraphState& g) { return g.polygonOffsetBias; }, 0x40000000},
      {0x39C, 0x404, [](const PgraphState& g) { return g.cullFace; }, 0x404},
      {0x39C, 0x406, [](const PgraphState& g) { return g.cullFace; }, 0x405},  // kept
      {0x3A0, 0x901, [](const PgraphState& g) { return g.frontFace; }, 0x901},
      {0x3A0, 0x902, [](const PgraphState& g) { return g.frontFace; }, 0x900},  // kept
      {0x43C, 9, [](const PgraphState& g) { return g.pointSize; }, 9},
      {0xA24, 5, [](const PgraphState& g) { return g.viewportOffset[1]; }, 5},
      {0xA4C, 6, [](const PgraphState& g) { return g.pointParameters[7]; }, 6},
      {0xAFC, 7, [](const PgraphState& g) { return g.viewportScale[3]; }, 7},
      {0x1824, Bits(2.5f), [](const PgraphState& g) { return Bits(g.eyeVector[2]); }, Bits(2.5f)},
      {0x1728, 0x80001230, [](const PgraphState& g) { return g.vertexArrays[2].offset; }, 0x1230},
      {0x1728, 0x80001230, [](const PgraphState& g) { return g.vertexArrays[2].dmaSelect; }, 1},
      {0x179C, 0x1022, [](const PgraphState& g) { return g.vertexArrays[15].format; }, 0x1022},
      {0x1B4C, 0x40000003, [](const PgraphState& g) { return g.stages[1].enabled; }, 1},
      {0x1BDC, 0x01000080, [](const PgraphState& g) { return g.stages[3].imageRect; }, 0x01000080},
      {0x1B64, 0x77, [](const PgraphState& g) { return g.stages[1].word1B24; }, 0x77},
      {0x1D78, 0x10, [](const PgraphState& g) { return g.zMinMaxControl; }, 0x10},
      {0x1E94, 2, [](const PgraphState& g) { return g.transformMode; }, 2},
      {0x1D8C, 0xFFFFFF00, [](const PgraphState& g) { return g.zetaClearValue; }, 0xFFFFFF00},
      {0x1D90, 0xFF102030, [](const PgraphState& g) { return g.clearColor; }, 0xFF102030},
      {0x124, 1, [](const PgraphState& g) { return g.flip124; }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "method " << c.method << " param "
                                    << c.parameter);
    nv2a_TranslatorInit();  // a fresh state for each row
    Method(c.method, {c.parameter});
    EXPECT_EQ(c.field(nv2a_Pgraph), c.expected);
    EXPECT_EQ(nv2a_Pgraph.counters.declined, 0u);
  }
}

TEST_F(StateMethods, CombinerWordsSetTheWrittenFlag) {
  for (uint32_t method : {0x260u, 0x288u, 0xA60u, 0xA9Cu, 0xAA0u, 0xAC0u, 0x1E20u, 0x1E40u,
                          0x1E60u, 0x1E70u, 0x1E74u, 0x1E78u}) {
    nv2a_TranslatorInit();
    Method(method, {0x1234});
    EXPECT_EQ(nv2a_Pgraph.combinerWritten, 1u) << std::hex << method;
  }
  const PgraphState& g = nv2a_Pgraph;
  EXPECT_EQ(g.otherStageInput, 0x1234u);
  nv2a_TranslatorInit();
  Method(0x300, {1});
  EXPECT_EQ(g.combinerWritten, 0u);
}

TEST_F(StateMethods, WindowClipFillsForward) {
  Method(0x2C0, {1, 1});       // entries 0 and 1 (and everything after)
  Method(0x2C8, {0x00200010});  // entry 2 fills 2..7
  const PgraphState& g = nv2a_Pgraph;
  EXPECT_EQ(g.windowClipHorizontal[0], 1u);
  EXPECT_EQ(g.windowClipHorizontal[1], 1u);
  for (uint32_t i = 2; i < 8; ++i) EXPECT_EQ(g.windowClipHorizontal[i], 0x00200010u) << i;
  EXPECT_EQ(g.windowClipHorizontalWritten, 1u);
  EXPECT_EQ(g.windowClipVerticalWritten, 0u);
  Method(0x2FC, {9});
  EXPECT_EQ(g.windowClipVertical[7], 9u);
  EXPECT_EQ(g.windowClipVertical[6], 0u);
}

TEST_F(StateMethods, DmaObjectsAndSurfaceOffsets) {
  gpu.WriteDmaObject(0x3000, 0x3D, 0x01000000, 0x00FFFFFF);
  gpu.WriteDmaObject(0x3010, 0x3D, 0x02000000, 0x00FFFFFF);
  Method(0x194, {0x3000, 0x3010});  // colour and zeta DMA
  Method(0x210, {0x8000});
  Method(0x214, {0x10});
  const PgraphState& g = nv2a_Pgraph;
  EXPECT_EQ(g.colorDma.instance, 0x3000u);
  EXPECT_EQ(g.colorDma.base, 0x01000000u);
  EXPECT_EQ(g.colorOffset, 0x01008000u);
  EXPECT_EQ(g.zetaOffset, 0x02000010u);
}

TEST_F(StateMethods, DeclinedIgnoredAndCounted) {
  for (uint32_t method : {0x104u, 0x218u, 0x280u, 0x324u, 0x3A4u, 0x800u, 0xA00u, 0xC00u,
                          0x1000u, 0x17A0u, 0x1C00u, 0x1EA8u, 0x1FFCu}) {
    EXPECT_FALSE(nv2a_KelvinMethod(0, method, 1)) << std::hex << method;
  }
  for (uint32_t method : {0x100u, 0x110u, 0x180u, 0x1E0u, 0x37Cu, 0xE00u, 0xFFCu, 0x1680u,
                          0x1B18u, 0x1B60u, 0x1B3Cu, 0x1BFCu, 0x1D6Cu, 0x1D70u, 0x1E98u}) {
    EXPECT_TRUE(nv2a_KelvinMethod(0, method, 1)) << std::hex << method;
  }
  PgraphFrameCounters counters{};
  nv2a_GetFrameCounters(&counters);
  EXPECT_EQ(counters.methods, 28u + 1u);  // and the object bind of the fixture
  EXPECT_EQ(counters.declined, 13u + 1u);
}

TEST_F(StateMethods, ProgramAndConstantCursorsStopAtCapacity) {
  PgraphState& g = nv2a_Pgraph;
  Method(0x1E9C, {135});
  Method(0xB00, {1, 2, 3, 4});
  EXPECT_EQ(g.program[135][3], 4u);
  EXPECT_EQ(g.programCursor, 136u);
  EXPECT_FALSE(nv2a_KelvinMethod(0, 0xB00, 5));  // cursor 136: declined, not moved
  EXPECT_EQ(g.programCursor, 136u);
  EXPECT_FALSE(nv2a_KelvinMethod(0, 0x1E9C, 136));
  EXPECT_TRUE(nv2a_KelvinMethod(0, 0x1E9C, 0));
  EXPECT_EQ(g.programCursor, 0u);
  g.programUnchanged = 1;
  Method(0x1EA0, {0});  // same start slot: the flag stays
  EXPECT_EQ(g.programUnchanged, 1u);
  Method(0x1EA0, {4});
  EXPECT_EQ(g.programUnchanged, 0u);

  Method(0x1EA4, {191});
  Method(0xB80, {Bits(1.0f), Bits(2.0f), Bits(3.0f), Bits(4.0f)});
  EXPECT_EQ(g.constants[191][3], 4.0f);
  EXPECT_EQ(g.constantChanged[191], 1u);
  EXPECT_EQ(g.constantCursor, 192u);
  const uint32_t sequence = g.constantSequence;
  EXPECT_FALSE(nv2a_KelvinMethod(0, 0xB80, 1));  // declined but recorded in the ring
  EXPECT_EQ(g.constantSequence, sequence + 1);
  EXPECT_EQ(g.constantCursor, 192u);
  EXPECT_FALSE(nv2a_KelvinMethod(0, 0x1EA4, 192));
  // An unchanged value leaves the changed flag as it was.
  Method(0x1EA4, {5});
  g.constantChanged[5] = 0;
  Method(0xB80, {0, 0, 0, 0});
  EXPECT_EQ(g.constantChanged[5], 0u);
  Method(0x1EA4, {5});
  Method(0xB80, {Bits(1.0f)});
  EXPECT_EQ(g.constantChanged[5], 1u);
  const PgraphConstantWrite& load = g.constantRing[(g.constantSequence - 2) % 64];
  EXPECT_EQ(load.method, 0x1EA4u);
  EXPECT_EQ(load.loadFlag, 1u);
}

TEST_F(StateMethods, DepthEnableRingKeepsTheLastEight) {
  for (uint32_t i = 0; i < 10; ++i) Method(0x30C, {i & 1});
  const PgraphState& g = nv2a_Pgraph;
  EXPECT_EQ(g.depthEnableWrites, 10u);
  EXPECT_EQ(g.depthEnableRing[9 % 8][1], 1u);
  EXPECT_EQ(g.depthEnableRing[8 % 8][1], 0u);
  EXPECT_EQ(g.depthTestEnable, 1u);
}

TEST_F(StateMethods, BlendEquationCaptureArmsAfterDraw10000) {
  _putenv_s("KESTRION_CAPTURE_BLEND_EQUATION_PATH", "blend.bmp");
  nv2a_Pgraph.counters.draws = 10000;
  Method(0x350, {0x800B});  // not yet
  nv2a_Pgraph.counters.draws = 10001;
  Method(0x350, {0x8006});  // another equation
  Method(0x350, {0x800B});
  _putenv_s("KESTRION_CAPTURE_BLEND_EQUATION_PATH", "");
  const auto armed = device.CallsNamed("d3d8_ArmFlipCapture");
  ASSERT_EQ(armed.size(), 1u);
  EXPECT_EQ(std::string(armed[0]->vertices.begin(), armed[0]->vertices.end()), "blend.bmp");
  EXPECT_EQ(nv2a_Pgraph.blendEquation, 0x800Bu);
}

using ImmediateAttributes = KelvinTest;

TEST_F(ImmediateAttributes, GroupsDecodeAndEmitOnThePositionsLastWord) {
  struct Case {
    uint32_t method, parameter;
    uint32_t slot;
    float expected[4];
    bool emits;
  };
  // The slot starts all zero, so untouched components read 0.
  const Case cases[] = {
      {0x1900, 0xFFFF0001, 0, {1, -1, 0, 1}, true},
      {0x1880, Bits(3.0f), 0, {3, 0, 0, 1}, false},  // component 0 of the two-float form
      {0x1884, Bits(4.0f), 0, {0, 4, 0, 1}, true},
      {0x1980, 0x00020001, 0, {1, 2, 0, 0}, false},  // first half of the four-short form
      {0x1984, 0xFFFE0003, 0, {0, 0, 3, -2}, true},
      {0x1A0C, Bits(0.5f), 0, {0, 0, 0, 0.5f}, true},
      {0x1A08, Bits(0.5f), 0, {0, 0, 0.5f, 0}, false},
      {0x1524, Bits(1.0f), 0, {0, 0, 0, 1}, true},
      {0x1518, Bits(7.0f), 0, {7, 0, 0, 0}, false},
      {0x194C, 0x80FF0000, 3, {0, 0, 1, 128.0f / 255.0f}, false},
      {0x1940, 0xFFFFFFFF, 0, {1, 1, 1, 1}, false},  // the byte form never emits
      {0x1590, Bits(0.25f), 9, {0.25f, 0, 0, 1}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "method " << c.method);
    nv2a_TranslatorInit();
    PgraphState& g = nv2a_Pgraph;
    for (float& v : g.immediate[c.slot]) v = 0.0f;
    Method(0x17FC, {5});
    Method(c.method, {c.parameter});
    for (uint32_t i = 0; i < 4; ++i) {
      EXPECT_FLOAT_EQ(g.immediate[c.slot][i], c.expected[i]) << "component " << i;
    }
    EXPECT_EQ(g.inlineWordCount, c.emits ? 11u : 0u);
    EXPECT_EQ(g.historyCount, c.emits ? 1u : 0u);
    if (c.method == 0x194C) {
      EXPECT_EQ(g.immediatePacked[3], 0x80FF0000u);
    }
  }
}

TEST_F(ImmediateAttributes, TextureCoordinateBaseFollowsTheSlots) {
  PgraphState& g = nv2a_Pgraph;
  Method(0x17FC, {5});
  Method(0x1880 + 8 * 4, {Bits(0.1f), Bits(0.2f)});  // slot 4 via the two-float form
  EXPECT_EQ(g.textureCoordinateBase, 4u);
  Method(0x1940 + 4 * 5, {0x01020304});  // the byte form leaves the base alone
  EXPECT_EQ(g.textureCoordinateBase, 4u);
  Method(0x1900, {0x00020001});  // emits with slots 4..7
  const uint32_t* v = g.inlineBuffer;
  EXPECT_EQ(Float(v[0]), 1.0f);
  EXPECT_EQ(Float(v[1]), 2.0f);
  EXPECT_EQ(Float(v[2]), 0.1f);
  EXPECT_EQ(Float(v[3]), 0.2f);
  EXPECT_EQ(v[10], 0xFFFFFFFFu);  // the packed diffuse of the start
  Method(0x1A00 + 16 * 9, {Bits(0.7f)});  // slot 9 via the four-float form
  EXPECT_EQ(g.textureCoordinateBase, 9u);
  Method(0x1A00 + 16 * 3, {Bits(0.5f), Bits(0.5f), Bits(0.5f), Bits(0.5f)});  // float diffuse
  Method(0x1900, {0});
  EXPECT_EQ(Float(v[11 + 2]), 0.7f);
  EXPECT_EQ(v[11 + 10], 0xFFFFFFFFu);  // the float form does not touch the packed word
  Method(0x1940 + 4 * 3, {0x11223344});
  Method(0x1900, {0});
  EXPECT_EQ(v[22 + 10], 0x11223344u);
  EXPECT_EQ(g.historyCount, 3u);
}

TEST_F(ImmediateAttributes, EmitWithoutAPrimitiveChangesNothing) {
  Method(0x1900, {0x00010001});
  EXPECT_EQ(nv2a_Pgraph.inlineWordCount, 0u);
  EXPECT_EQ(nv2a_Pgraph.historyCount, 0u);
  EXPECT_FLOAT_EQ(nv2a_Pgraph.immediate[0][0], 1.0f);
}

TEST_F(ImmediateAttributes, InlineWordsThenAnEmitReadAsVertices) {
  Method(0x17FC, {5});
  Inline({1, 2, 3});
  EXPECT_EQ(nv2a_Pgraph.inlineData, 1u);
  Method(0x1900, {0});
  EXPECT_EQ(nv2a_Pgraph.inlineData, 0u);
  EXPECT_EQ(nv2a_Pgraph.inlineWordCount, 14u);
}

// Vertices go straight to the handler: 16,385 of them through the pusher would be 1.3 MB of
// push buffer for the same code path.
TEST_F(ImmediateAttributes, BufferAndHistoryHoldExactly16384Vertices) {
  PgraphState& g = nv2a_Pgraph;
  Method(0x17FC, {5});
  for (uint32_t i = 0; i < 16385; ++i) nv2a_KelvinMethod(0, 0x1900, i & 0x7FFF);
  EXPECT_EQ(g.inlineWordCount, 16384u * 11u);
  EXPECT_EQ(g.inlineWordCount, kInlineBufferWords);
  EXPECT_EQ(g.historyCount, 16384u);
  EXPECT_FLOAT_EQ(g.attributeHistory[16383][0][0], 16383.0f);
}

TEST_F(ImmediateAttributes, HistoryStopsAtItsRowsAfterAFlushEmptiedTheBuffer) {
  PgraphState& g = nv2a_Pgraph;
  Method(0x17FC, {5});
  for (uint32_t i = 0; i < 16384; ++i) nv2a_KelvinMethod(0, 0x1900, 1);
  // A flush inside the primitive empties the inline buffer but keeps the history count.
  g.inlineWordCount = 0;
  g.attributeHistory[0][0][0] = 42.0f;
  nv2a_KelvinMethod(0, 0x1900, 0x00050005);
  EXPECT_EQ(g.inlineWordCount, 11u);     // the packed vertex is kept
  EXPECT_EQ(g.historyCount, 16384u);      // the history is not grown past its rows
  EXPECT_FLOAT_EQ(g.attributeHistory[0][0][0], 42.0f);
}

TEST_F(ImmediateAttributes, ProjectedBounds) {
  PgraphState& g = nv2a_Pgraph;
  // c23..c25: identity rows for x, y, w; c26 scale (320, -240), c27 offset (320, 240).
  const float rows[5][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 0, 1}, {320, -240, 0, 0},
                            {320, 240, 0, 0}};
  std::memcpy(g.constants[23], rows, sizeof rows);
  Method(0x17FC, {5});
  Method(0x1A00, {Bits(-1.0f), Bits(1.0f), 0, Bits(1.0f)});
  Method(0x1A00, {Bits(0.5f), Bits(-0.5f), 0, Bits(2.0f)});
  float minX = 7, minY = 7, maxX = 7, maxY = 7, minW = 7, maxW = 7;
  EXPECT_EQ(nv2a_ProjectImmediateBounds(65, &minX, &minY, &maxX, &maxY, &minW, &maxW), 0);
  EXPECT_EQ(minX, 7.0f);  // outputs left alone
  EXPECT_EQ(nv2a_ProjectImmediateBounds(2, &minX, &minY, &maxX, &maxY, &minW, &maxW), 1);
  EXPECT_FLOAT_EQ(minX, 0.0f);    // (-1 * 320 + 320) / 1
  EXPECT_FLOAT_EQ(maxX, 400.0f);  // (0.5 * 320 + 2 * 320) / 2
  EXPECT_FLOAT_EQ(minY, 0.0f);
  EXPECT_FLOAT_EQ(maxY, 300.0f);
  EXPECT_FLOAT_EQ(minW, 1.0f);
  EXPECT_FLOAT_EQ(maxW, 2.0f);
  Method(0x1A00, {0, 0, 0, 0});  // w = 0
  EXPECT_EQ(nv2a_ProjectImmediateBounds(3, &minX, &minY, &maxX, &maxY, &minW, &maxW), 0);
}

using DrawSupply = KelvinTest;

TEST_F(DrawSupply, RangesCoalesceOrDrawApart) {
  PgraphState& g = nv2a_Pgraph;
  Method(0x17FC, {5});
  EXPECT_EQ(g.hostPrimitive, 4u);
  Method(0x1810, {0x02000000});  // start 0, count 3
  Method(0x1810, {0x05000003});  // start 3, count 6
  EXPECT_EQ(g.drawArraysStart, 0u);
  EXPECT_EQ(g.drawArraysCount, 9u);
  Method(0x1810, {0x00000005 | (0u << 24)});  // start 5: not continuing, flushed and replaced
  EXPECT_EQ(g.beginEndOpen, 1u);
  EXPECT_EQ(g.drawArraysStart, 5u);
  EXPECT_EQ(g.drawArraysCount, 1u);
  Method(0x17FC, {0});
  EXPECT_EQ(g.beginEndOpen, 0u);
}

TEST_F(DrawSupply, IndicesAfterARangeAndTheListBound) {
  PgraphState& g = nv2a_Pgraph;
  Method(0x17FC, {6});
  Method(0x1810, {0x01000004});  // start 4, count 2
  Method(0x1800, {0x00090008});
  ASSERT_EQ(g.elementCount, 4u);
  EXPECT_EQ(g.elements[0], 4u);
  EXPECT_EQ(g.elements[1], 5u);
  EXPECT_EQ(g.elements[2], 8u);
  EXPECT_EQ(g.elements[3], 9u);
  EXPECT_EQ(g.drawArraysCount, 0u);
  Method(0x1808, {0x12345});
  Method(0x1810, {0x01000010});  // with indices: appended as indices
  EXPECT_EQ(g.elementCount, 7u);
  EXPECT_EQ(g.elements[4], 0x12345u);
  EXPECT_EQ(g.elements[6], 0x11u);
  g.elementCount = kElementListEntries - 1;
  Method(0x1800, {0x00020001});  // two do not fit
  EXPECT_EQ(g.elementCount, kElementListEntries - 1);
  Method(0x1808, {7});
  EXPECT_EQ(g.elementCount, kElementListEntries);
}

TEST_F(DrawSupply, BeginWhileOpenKeepsTheFirstPrimitiveAndModesMap) {
  PgraphState& g = nv2a_Pgraph;
  Method(0x17FC, {0});  // END without BEGIN: nothing
  EXPECT_EQ(g.beginEndOpen, 0u);
  Method(0x1808, {1});  // outside a block: ignored
  EXPECT_EQ(g.elementCount, 0u);
  Method(0x17FC, {8});
  Method(0x1808, {1});
  Inline({2});
  Method(0x1900, {0});
  const uint32_t inlineWords = g.inlineWordCount;
  const uint32_t history = g.historyCount;
  Method(0x17FC, {2});  // BEGIN while open: the quads go on collecting
  EXPECT_EQ(g.beginEndOpen, 1u);
  EXPECT_EQ(g.primitiveMode, 8u);
  EXPECT_EQ(g.hostPrimitive, 4u);
  EXPECT_EQ(g.elementCount, 1u);
  EXPECT_EQ(g.inlineWordCount, inlineWords);
  EXPECT_EQ(g.historyCount, history);
  Method(0x1808, {3});
  ASSERT_EQ(g.elementCount, 2u);
  EXPECT_EQ(g.elements[1], 3u);
  Method(0x17FC, {0});
  EXPECT_EQ(g.beginEndOpen, 0u);
  const uint32_t expected[11] = {0, 1, 2, 3, 3, 4, 5, 6, 4, 5, 6};
  for (uint32_t mode = 1; mode <= 10; ++mode) {
    Method(0x17FC, {mode});
    EXPECT_EQ(g.hostPrimitive, expected[mode]) << mode;
    EXPECT_EQ(g.elementCount, 0u) << mode;  // a BEGIN after END starts empty
    Method(0x17FC, {0});
  }
  Method(0x17FC, {12});
  EXPECT_EQ(g.hostPrimitive, 4u);
}

TEST_F(DrawSupply, InlineWordsStopAtCapacity) {
  PgraphState& g = nv2a_Pgraph;
  Method(0x17FC, {5});
  g.inlineWordCount = kInlineBufferWords - 1;
  Inline({0xAAAA, 0xBBBB});
  EXPECT_EQ(g.inlineWordCount, kInlineBufferWords);
  EXPECT_EQ(g.inlineBuffer[kInlineBufferWords - 1], 0xAAAAu);
}

}  // namespace

namespace {

// The trace switches are read once per process: the lines are drawn in a child that starts with
// them set, and the parent reads its standard error.
KV_CHILD_CASE(Nv2aSwitchedTraceLines) {
  struct Draw : kvtest::KelvinTest {
    void TestBody() override {
      Method(0x19C, {0});  // vertex DMA A: base 0 (no object)
      Method(0x1720, {0x00100040});
      Method(0x17FC, {5});
      Method(0x1810, {0x02000007});
      Method(0x17FC, {0});
      Method(0x1EA4, {16});
      Method(0xB80, {Bits(1.5f)});
      Method(0x394, {Bits(0.25f)});
      Method(0x30C, {1});
    }
  };
  kvtest::RunFixtureInChild<Draw>();
  return 0;
}

TEST(DiagnosticSwitches, SwitchedTraceLines) {
  const kvtest::ChildResult child =
      kvtest::RunChild("Nv2aSwitchedTraceLines", {{"KESTRION_TRACE_END_STALL", "1"},
                                                  {"KESTRION_TRACE_DRAW_ARRAYS_BASE", "00100040"},
                                                  {"KESTRION_TRACE_VSH_CONSTANTS", "1"},
                                                  {"KESTRION_TRACE_DEPTH_METHODS", "1"}});
  ASSERT_TRUE(child.started);
  ASSERT_EQ(child.exitCode, 0u) << child.standardError;
  std::string err;
  for (const std::string& line : kvtest::Lines(child.standardError)) err += line + "\n";
  EXPECT_THAT(err, testing::HasSubstr("[PGRAPH-DRAW-ARRAYS] draw=0 mode=5 param=02000007 start=7 "
                                      "count=3 pending=0/0 elements=0 in=1\n"));
  EXPECT_THAT(err, testing::HasSubstr("[PGRAPH-END-ENTER] draw=0 mode=5 arrays=3 elements=0 "
                                      "inline=0/0 stride=11 vsh=00000000\n"
                                      "[PGRAPH-END-EXIT] draw=0\n"));
  EXPECT_THAT(err, testing::HasSubstr("[PGRAPH-VSH-C] draw=0 load=16\n"));
  EXPECT_THAT(err, testing::HasSubstr("[PGRAPH-VSH-C] draw=0 c16.x=3FC00000 (1.5) method=0B80\n"));
  EXPECT_THAT(err, testing::HasSubstr("[PGRAPH-ZCLIP-METHOD] draw=0 min=3E800000 (0.25)\n"));
  EXPECT_THAT(err, testing::HasSubstr("[PGRAPH-DEPTH-METHOD] draw=0 enable=00000001\n"));
}

using FlipLoop = kvtest::KelvinTest;

// A buffer that loops over a flip ([flip stall, jump back]) never reaches put: each run presents
// four frames and returns, and the host tick or the next put store goes on with four more, so
// the guest's own loop keeps going at the frame rate instead of sitting in one store.
TEST_F(FlipLoop, FourFlipsARunThenTheTickOrAPutStoreGoesOn) {
  kvtest::GpuTestClock clock;
  clock.SetFrequency(1000000);
  clock.SetCounter(1000000);
  clock.SetTick(1000);
  auto presents = [this] { return device.CallsNamed("d3d8_PresentFrame").size(); };
  constexpr uint32_t kLoop = 8;  // after the bind
  PushBuffer loop;
  loop.Method(0, 0x130, {0}).Jump(kLoop);
  ::testing::internal::CaptureStderr();
  Push(loop);  // put = kLoop + 12, past the jump: never reached
  EXPECT_EQ(presents(), 4u);
  EXPECT_EQ(gpu.Get(), kLoop + 8);  // at the jump, after the fourth flip
  EXPECT_EQ(nv2a_Surfaces.flipCounter, 4u);
  for (uint32_t tick = 1; tick <= 10; ++tick) {
    clock.AdvanceMs(16);
    nv2a_ServiceScanout();
    EXPECT_EQ(presents(), 4u + 4u * tick) << tick;
  }
  // The guest stores put again: the run goes on from get.
  nv2a_MmioWrite(gpu.State(), kNv2aUserPut, kLoop + 12, 4);
  EXPECT_EQ(presents(), 48u);
  // The guest points the jump at put: the next tick ends the loop without a present, and the
  // ticks after it have nothing to go on with.
  PushBuffer exit;
  exit.Jump(kLoop + 12);
  exit.WriteTo(gpu.Guest(), kvtest::kKelvinBuffer + kLoop + 8);
  EXPECT_TRUE(nv2a_ResumePusher());
  EXPECT_EQ(gpu.Get(), kLoop + 12);
  EXPECT_EQ(presents(), 48u);
  EXPECT_FALSE(nv2a_ResumePusher());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("budget exhausted"), std::string::npos);
  // Every upload was recorded; only the last ones keep their pixels.
  EXPECT_EQ(device.CallsNamed("d3d8_UploadGuestFramebuffer").size(), 48u);
}

// A run with fewer flips than the limit, or flips on another class, is not cut short.
TEST_F(FlipLoop, ARunOfFewerFlipsEndsAtPut) {
  PushBuffer frames;
  for (int i = 0; i < 3; ++i) frames.Method(0, 0x1D90, {0xFF000000u + i}).Method(0, 0x130, {0});
  frames.Method(0, 0x1D90, {0x12345678});
  Push(frames);
  EXPECT_EQ(device.CallsNamed("d3d8_PresentFrame").size(), 3u);
  EXPECT_EQ(nv2a_Pgraph.clearColor, 0x12345678u);
  EXPECT_FALSE(nv2a_ResumePusher());
  // Exactly four flips with words after them: the fourth stops the run; the rest waits.
  device.ClearCalls();
  PushBuffer four;
  for (int i = 0; i < 4; ++i) four.Method(0, 0x130, {0});
  four.Method(0, 0x1D90, {0xCAFE0000});
  Push(four);
  EXPECT_EQ(device.CallsNamed("d3d8_PresentFrame").size(), 4u);
  EXPECT_EQ(nv2a_Pgraph.clearColor, 0x12345678u);
  EXPECT_TRUE(nv2a_ResumePusher());
  EXPECT_EQ(nv2a_Pgraph.clearColor, 0xCAFE0000u);
  EXPECT_EQ(device.CallsNamed("d3d8_PresentFrame").size(), 4u);
}

}  // namespace

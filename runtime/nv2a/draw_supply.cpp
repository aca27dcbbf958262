// The BEGIN_END bracket and its three ways of supplying vertices: index lists, ranges of the
// vertex arrays (consecutive ranges coalesce into one draw) and inline vertex words.
#include "runtime/nv2a/nv2a_internal.h"

namespace {

uint32_t HostPrimitive(uint32_t mode) {
  switch (mode) {
    case 1:
      return 1;
    case 2:
      return 2;
    case 3:
    case 4:
      return 3;
    case 6:
    case 9:
      return 5;
    case 7:
    case 10:
      return 6;
    default:
      return 4;
  }
}

// A pending range becomes explicit indices (as many as fit) before single indices follow it.
void RangeToIndices(PgraphState& g) {
  if (g.drawArraysCount == 0) return;
  for (uint32_t i = 0; i < g.drawArraysCount && g.elementCount < kElementListEntries; ++i) {
    g.elements[g.elementCount++] = g.drawArraysStart + i;
  }
  g.drawArraysStart = 0;
  g.drawArraysCount = 0;
}

}  // namespace

void nv2a_KelvinBeginEnd(uint32_t parameter) {
  PgraphState& g = nv2a_Pgraph;
  if (parameter != 0) {
    // An open block is not drawn: what it collected is discarded.
    g.primitiveMode = parameter;
    g.beginEndOpen = 1;
    g.hostPrimitive = HostPrimitive(parameter);
    g.inlineWordCount = 0;
    g.inlineData = 0;
    g.historyCount = 0;
    g.drawArraysStart = 0;
    g.drawArraysCount = 0;
    g.elementCount = 0;
    return;
  }
  nv2a_CloseOpenBlock();
}

void nv2a_KelvinIndices16(uint32_t parameter) {
  PgraphState& g = nv2a_Pgraph;
  if (g.beginEndOpen == 0) return;
  RangeToIndices(g);
  if (g.elementCount + 2 > kElementListEntries) return;
  g.elements[g.elementCount++] = parameter & 0xFFFF;
  g.elements[g.elementCount++] = parameter >> 16;
}

void nv2a_KelvinIndex32(uint32_t parameter) {
  PgraphState& g = nv2a_Pgraph;
  if (g.beginEndOpen == 0) return;
  RangeToIndices(g);
  if (g.elementCount + 1 > kElementListEntries) return;
  g.elements[g.elementCount++] = parameter;
}

void nv2a_KelvinDrawArrays(uint32_t parameter) {
  PgraphState& g = nv2a_Pgraph;
  if (g.beginEndOpen == 0) return;
  const uint32_t start = parameter & 0xFFFFFF;
  const uint32_t count = (parameter >> 24) + 1;
  if (g.elementCount != 0) {
    for (uint32_t i = 0; i < count && g.elementCount < kElementListEntries; ++i) {
      g.elements[g.elementCount++] = start + i;
    }
    return;
  }
  if (g.drawArraysCount != 0) {
    if (g.drawArraysStart + g.drawArraysCount == start) {
      g.drawArraysCount += count;
      return;
    }
    nv2a_FlushDraw();  // draws the pending range; the block stays open
  }
  g.drawArraysStart = start;
  g.drawArraysCount = count;
}

void nv2a_KelvinInlineArray(uint32_t parameter) {
  PgraphState& g = nv2a_Pgraph;
  if (g.beginEndOpen == 0) return;
  if (g.inlineWordCount >= kInlineBufferWords) return;
  g.inlineBuffer[g.inlineWordCount++] = parameter;
  g.inlineData = 1;
}

void nv2a_CloseOpenBlock() {
  PgraphState& g = nv2a_Pgraph;
  if (g.beginEndOpen == 0) return;
  nv2a_FlushDraw();
  g.beginEndOpen = 0;
}

// The BEGIN_END bracket and its three ways of supplying vertices: index lists, ranges of the
// vertex arrays (consecutive ranges coalesce into one draw) and inline vertex words.
#include <cstdio>
#include <cstdlib>

#include "runtime/nv2a/nv2a_internal.h"

namespace {

// Vertices gather in the shared nv2a_Pgraph between a BEGIN, which empties the three supplies, and
// an END, which draws them through nv2a_CloseOpenBlock. The supply methods ignore words that
// arrive while beginEndOpen is 0. A range stays pending as a start and a count so that the next
// one can extend it. Once the index list holds entries, later ranges are written out there too,
// which keeps submission order. A range that does not continue the pending one forces a draw in
// mid-block.
uint32_t g_movieDrawLines = 0;

// Runs for BEGIN and END alike, before either changes the state, so the counts printed at an END
// are those the block gathered.
void TraceMovieDraw(const PgraphState& g, uint32_t parameter) {
  if (!nv2a_TraceMoviePgraph() || g_movieDrawLines >= 128) return;
  const PgraphTextureStage& s = g.stages[0];
  const uint32_t code = (s.format >> 8) & 0xFF;
  if (code != 0x24 && code != 0x25) return;
  std::fprintf(stderr,
               "[PGRAPH-MOVIE-DRAW] sample=%u draw=%llu op=%u off=%08X fmt=%08X ctl0=%08X "
               "ctl1=%08X rect=%08X enabled=%d immediate=%u arrays=%u\n",
               g_movieDrawLines, static_cast<unsigned long long>(g.counters.draws), parameter,
               s.offset, s.format, s.control0, s.control1, s.imageRect, static_cast<int>(s.enabled),
               g.inlineWordCount, g.drawArraysCount);
  ++g_movieDrawLines;
}

// The draw-arrays trace: from the given draw count on, for array 0 at the given address or the
// given vertex program.
void TraceDrawArrays(const PgraphState& g, uint32_t parameter, uint32_t start, uint32_t count) {
  const char* base = nv2a_EnvSwitch("KESTRION_TRACE_DRAW_ARRAYS_BASE");
  const char* vsh = nv2a_EnvSwitch("KESTRION_TRACE_DRAW_ARRAYS_VSH");
  if (base == nullptr && vsh == nullptr) return;
  const char* minimum = nv2a_EnvSwitch("KESTRION_TRACE_DRAW_ARRAYS_MIN");
  if (minimum != nullptr && g.counters.draws < std::strtoul(minimum, nullptr, 10)) return;
  const PgraphVertexArray& array = g.vertexArrays[0];
  const uint32_t dma = array.dmaSelect != 0 ? g.vertexDmaB.base : g.vertexDmaA.base;
  const uint32_t address = (dma + array.offset) & 0x7FFFFFF;
  // The switch is read as hexadecimal and compared with the masked address: base 0x1000 plus
  // offset 0x200 matches "1200". The minimum draw count above is decimal.
  const bool baseMatches =
      base != nullptr && static_cast<uint32_t>(std::strtoul(base, nullptr, 16)) == address;
  const bool vshMatches =
      vsh != nullptr && static_cast<uint32_t>(std::strtoul(vsh, nullptr, 16)) == g.programHash;
  if (!baseMatches && !vshMatches) return;
  std::fprintf(stderr,
               "[PGRAPH-DRAW-ARRAYS] draw=%u mode=%u param=%08X start=%u count=%u pending=%u/%u "
               "elements=%u in=%d\n",
               g.counters.draws, g.primitiveMode, parameter, start, count, g.drawArraysStart,
               g.drawArraysCount, g.elementCount, static_cast<int>(g.beginEndOpen));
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

// Several modes share one host primitive, 3 and 4 for instance, so code that must tell them apart
// needs g.primitiveMode, which BEGIN stores beside the result.
uint32_t nv2a_HostPrimitiveOfMode(uint32_t mode) {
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

void nv2a_KelvinBeginEnd(uint32_t parameter) {
  PgraphState& g = nv2a_Pgraph;
  TraceMovieDraw(g, parameter);
  if (parameter != 0) {
    // A BEGIN inside an open block starts nothing: the hardware keeps adding the vertices that
    // follow to the first primitive until the END, and so does this.
    if (g.beginEndOpen != 0) return;
    g.primitiveMode = parameter;
    g.beginEndOpen = 1;
    g.hostPrimitive = nv2a_HostPrimitiveOfMode(parameter);
    // Leftovers of an earlier block would otherwise be drawn as part of this one.
    g.inlineWordCount = 0;
    g.inlineData = 0;
    g.historyCount = 0;
    g.drawArraysStart = 0;
    g.drawArraysCount = 0;
    g.elementCount = 0;
    return;
  }
  if (g.beginEndOpen == 0) return;
  const bool stall = nv2a_EnvSwitch("KESTRION_TRACE_END_STALL") != nullptr;
  if (stall) {
    std::fprintf(stderr,
                 "[PGRAPH-END-ENTER] draw=%u mode=%u arrays=%u elements=%u inline=%u/%u stride=%u "
                 "vsh=%08X\n",
                 g.counters.draws, g.primitiveMode, g.drawArraysCount, g.elementCount,
                 g.inlineWordCount, g.inlineData, g.inlineStride, g.programHash);
    // Flushed before the block closes, so the line is already out if the draw never returns.
    std::fflush(stderr);
  }
  nv2a_CloseOpenBlock();
  if (stall) {
    std::fprintf(stderr, "[PGRAPH-END-EXIT] draw=%u\n", g.counters.draws);
    std::fflush(stderr);
  }
}

// Each word carries two indices, the low half first: 0x00050004 appends 4, then 5.
void nv2a_KelvinIndices16(uint32_t parameter) {
  PgraphState& g = nv2a_Pgraph;
  if (g.beginEndOpen == 0) return;
  RangeToIndices(g);
  // Both indices must fit or the word is dropped whole; one free entry is not enough.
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
  // The low 24 bits are the first vertex and the top byte is the count less one, so a word covers
  // 1 to 256 vertices: 0x05000010 means 6 vertices from 16.
  const uint32_t start = parameter & 0xFFFFFF;
  const uint32_t count = (parameter >> 24) + 1;
  TraceDrawArrays(g, parameter, start, count);
  // Indices came first in this block, so the range joins them; kept pending, it would lose its
  // place in the order.
  if (g.elementCount != 0) {
    for (uint32_t i = 0; i < count && g.elementCount < kElementListEntries; ++i) {
      g.elements[g.elementCount++] = start + i;
    }
    return;
  }
  if (g.drawArraysCount != 0) {
    // Pending 0 to 255 followed by a start of 256 becomes one range of 512 vertices. A gap or an
    // overlap fails this test.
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
  // Words beyond the buffer's end are dropped, while those already stored stay and are still drawn
  // at the END.
  if (g.inlineWordCount >= kInlineBufferWords) return;
  g.inlineBuffer[g.inlineWordCount++] = parameter;
  g.inlineData = 1;
}

// Also called by the flip stall, so a frame does not end with vertices still waiting. With no
// block open it does nothing, and a repeated call draws nothing more.
void nv2a_CloseOpenBlock() {
  PgraphState& g = nv2a_Pgraph;
  if (g.beginEndOpen == 0) return;
  nv2a_FlushDraw();
  g.beginEndOpen = 0;
}

// The draw tests' common ground: a running translator over synthetic GPU memory with the
// recording device in place of the host device, and helpers that set up what the 3D class would
// have stored (primitives, packed immediate vertices, stages, surfaces) and read the recording.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

#include "runtime/nv2a/nv2a_internal.h"
#include "tests/fixtures/gpu_memory.h"
#include "tests/fixtures/recording_device.h"

namespace kvtest {

using kvfixture::RecordedCall;
using kvfixture::RecordingDevice;

inline uint32_t Bits(float value) {
  return std::bit_cast<uint32_t>(value);
}

inline float FloatAt(const std::vector<uint8_t>& bytes, size_t offset) {
  float value = 0.0f;
  std::memcpy(&value, bytes.data() + offset, 4);
  return value;
}

inline uint32_t WordAt(const std::vector<uint8_t>& bytes, size_t offset) {
  uint32_t value = 0;
  std::memcpy(&value, bytes.data() + offset, 4);
  return value;
}

class DrawFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gpu_.Ready());
    nv2a_TranslatorShutdown();
    nv2a_SetInternalResolution(640, 480);
    ::testing::internal::CaptureStdout();
    nv2a_TranslatorInit();
    ::testing::internal::GetCapturedStdout();
    PgraphSurfaces& s = nv2a_Surfaces;
    for (PgraphSurface& entry : s.color) entry = PgraphSurface{};
    for (PgraphZetaSurface& entry : s.zeta) entry = PgraphZetaSurface{};
    s.boundColor = s.boundZeta = s.lastDrawn = s.resolvedCandidate = s.pendingScanout = -1;
    s.writeSerial = 0;
    nv2a_ResetFixedFunctionTracesForTest();
    nv2a_ResetVertexProgramRepairsForTest();
    device_.ClearCalls();
  }
  void TearDown() override {
    ::testing::internal::CaptureStdout();
    nv2a_TranslatorShutdown();
    ::testing::internal::GetCapturedStdout();
  }

  PgraphState& G() { return nv2a_Pgraph; }

  // An open primitive of this mode with an empty batch.
  void Begin(uint32_t mode) {
    PgraphState& g = G();
    g.beginEndOpen = 1;
    g.primitiveMode = mode;
    g.hostPrimitive = nv2a_HostPrimitiveOfMode(mode);
    g.inlineWordCount = 0;
    g.inlineData = 0;
    g.historyCount = 0;
    g.elementCount = 0;
    g.drawArraysStart = g.drawArraysCount = 0;
  }

  // One packed immediate vertex: position, four coordinate pairs and the diffuse colour.
  void PackVertex(float x, float y, uint32_t color, const float (&pairs)[8] = {}) {
    PgraphState& g = G();
    uint32_t* at = g.inlineBuffer + g.inlineWordCount;
    at[0] = Bits(x);
    at[1] = Bits(y);
    for (uint32_t i = 0; i < 8; ++i) at[2 + i] = Bits(pairs[i]);
    at[10] = color;
    g.inlineWordCount += 11;
  }

  // A history row per packed vertex, as the emit records it.
  void RecordHistory(uint32_t rows) {
    PgraphState& g = G();
    for (uint32_t r = 0; r < rows; ++r) {
      for (uint32_t slot = 0; slot < 16; ++slot) {
        for (uint32_t c = 0; c < 4; ++c) {
          g.attributeHistory[r][slot][c] = static_cast<float>(r * 100 + slot * 4 + c);
        }
      }
    }
    g.historyCount = rows;
  }

  // A one-instruction vertex program at a start slot, in program mode.
  void LoadProgram(uint32_t start, uint32_t marker, uint32_t slots = 1) {
    PgraphState& g = G();
    for (uint32_t i = 0; i < slots; ++i) {
      g.program[start + i][0] = marker;
      g.program[start + i][1] = i;
      g.program[start + i][2] = 0;
      g.program[start + i][3] = i + 1 == slots ? 1 : 0;
    }
    g.programStart = start;
    g.programUnchanged = 0;
    g.transformMode = 2;
  }

  // Stage k enabled (or not) in a colour format with an image rectangle.
  void SetStage(uint32_t k, uint32_t formatByte, uint32_t width, uint32_t height,
                bool enabled = true) {
    PgraphTextureStage& s = G().stages[k];
    s.format = (formatByte << 8) | (1u << 4) | (3u << 20) | (3u << 24);
    s.imageRect = (width << 16) | height;
    s.control0 = enabled ? 1u << 30 : 0;
    s.enabled = enabled ? 1 : 0;
  }

  // A colour surface in the cache (not bound).
  PgraphSurface& AddColor(int32_t index, uint32_t offset, uint32_t logicalWidth,
                          uint32_t logicalHeight, uint32_t physicalWidth, uint32_t physicalHeight) {
    PgraphSurface& entry = nv2a_Surfaces.color[index];
    entry = PgraphSurface{};
    entry.offset = offset;
    entry.inUse = 1;
    entry.logicalWidth = logicalWidth;
    entry.logicalHeight = logicalHeight;
    entry.physicalWidth = physicalWidth;
    entry.physicalHeight = physicalHeight;
    return entry;
  }

  std::vector<const RecordedCall*> Calls(const char* name) const {
    std::vector<const RecordedCall*> out;
    for (const RecordedCall& call : device_.Calls()) {
      if (std::strcmp(call.name, name) == 0) out.push_back(&call);
    }
    return out;
  }
  // The values set for a render state (or a stage's state), in order.
  std::vector<uint64_t> RenderStateValues(uint32_t state) const {
    std::vector<uint64_t> out;
    for (const RecordedCall* call : Calls("SetRenderState")) {
      if (call->arguments[0] == state) out.push_back(call->arguments[1]);
    }
    return out;
  }
  std::vector<uint64_t> StageStateValues(uint32_t stage, uint32_t type) const {
    std::vector<uint64_t> out;
    for (const RecordedCall* call : Calls("SetTextureStageState")) {
      if (call->arguments[0] == stage && call->arguments[1] == type) {
        out.push_back(call->arguments[2]);
      }
    }
    return out;
  }
  // The only user-pointer draw of the recording (null when there is none or several).
  const RecordedCall* OnlyDraw() const {
    const auto draws = Calls("DrawPrimitiveUP");
    return draws.size() == 1 ? draws[0] : nullptr;
  }

  GpuMemory gpu_;
  RecordingDevice device_;
};

}  // namespace kvtest

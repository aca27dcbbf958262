// The guest's vertex program as the host device needs it before a draw: the microcode as a
// vertex-shader handle (kept while the program's hash stays), the 192 constants with three
// repairs for particular passes of the game, the inline attribute values, and the layout of the
// one interleaved vertex stream.
#include <bit>
#include <cstdio>
#include <cstring>

#include "runtime/core/core.h"
#include "runtime/d3d/d3d.h"
#include "runtime/nv2a/nv2a_internal.h"

uint32_t nv2a_DepthReadingProgramHash = 0;
uint32_t nv2a_VehicleBodyProgramHash = 0;
bool nv2a_VehicleRepairCaptureArmed = false;

namespace {

constexpr uint32_t kProgramSlots = 136;
constexpr uint32_t kConstants = 192;

bool g_allFloat4 = false;
const Nv2aPackedArrays* g_packed = nullptr;

// The vehicle-body repair: the x and y of c4, c5, c6, c23, c24 and c25 as the pristine pass had
// them, kept for the process.
constexpr uint32_t kVehicleRegisters[6] = {4, 5, 6, 23, 24, 25};
constexpr uint32_t kVehiclePristineBase = 0x2482000;
constexpr uint32_t kVehicleBackBase = 0x2474000;
float g_vehicleSaved[6][2] = {};
bool g_vehicleSavedValid = false;
bool g_vehicleReported = false;

struct FormatRow {
  uint32_t bySize[4];  // component counts 1..4
};
// Types 0..6 (3 has no array); sizes 1..4. Packed bytes need all four components.
constexpr FormatRow kAttributeFormats[7] = {
    {{0, 0, 0, 28}},     // 0 packed bytes, blue first: R8G8B8A8_UNORM
    {{58, 37, 13, 13}},  // 1 signed 16-bit normalised: R16_SNORM, R16G16_SNORM, R16G16B16A16_SNORM
    {{41, 16, 6, 2}},    // 2 float: R32_FLOAT .. R32G32B32A32_FLOAT
    {{0, 0, 0, 0}},      // 3 none
    {{0, 0, 0, 28}},     // 4 packed bytes: R8G8B8A8_UNORM
    {{59, 38, 14, 14}},  // 5 signed 16-bit: R16_SINT, R16G16_SINT, R16G16B16A16_SINT
    {{43, 43, 43, 43}},  // 6 packed 32-bit: R32_SINT
};

uint32_t Fnv1a(const void* data, size_t bytes) {
  const uint8_t* at = static_cast<const uint8_t*>(data);
  uint32_t hash = 0x811C9DC5u;
  for (size_t i = 0; i < bytes; ++i) {
    hash ^= at[i];
    hash *= 16777619u;
  }
  return hash;
}

// The instruction count from the start slot through the first with the last-instruction bit
// (bit 0 of byte 12), never past the last slot.
uint32_t InstructionCount(const PgraphState& g) {
  for (uint32_t slot = g.programStart; slot < kProgramSlots; ++slot) {
    if ((g.program[slot][3] & 1) != 0) return slot - g.programStart + 1;
  }
  return kProgramSlots - g.programStart;
}

uint32_t VertexDmaBase(const PgraphState& g, uint32_t attribute) {
  return g.vertexArrays[attribute].dmaSelect != 0 ? g.vertexDmaB.base : g.vertexDmaA.base;
}

// c1.y of the game's projection pass leaves [-1, 1] at some aspect settings; it is taken from
// c1.x as the pass expects.
void RepairProjection(const PgraphState& g, float (*c)[4], bool* copied) {
  if ((g.guestVertexShader & 0xE) != 4) return;
  if (c[0][0] != 1.0f || c[0][1] != 1.0f || c[1][0] != -0.53125f) return;
  if (!(c[1][1] > 1.0f || c[1][1] < -1.0f)) return;
  c[1][1] = c[1][0];
  *copied = true;
}

// Above the native size the depth-reading pass's half-texel offset (c28) is a texel of the
// scaled surface; it becomes the offset of a native-size texel.
void RepairDepthReading(const PgraphState& g, float (*c)[4], bool* copied) {
  if (g.programHash != nv2a_DepthReadingProgramHash) return;
  if (g.blendEnable == 0 || g.blendSourceFactor != 0x304 || g.blendDestinationFactor != 0x305) {
    return;
  }
  const PgraphSurfaces& s = nv2a_Surfaces;
  if (s.boundColor < 0) return;
  const PgraphSurface& target = s.color[s.boundColor];
  if (target.physicalWidth <= target.logicalWidth &&
      target.physicalHeight <= target.logicalHeight) {
    return;
  }
  if (c[28][0] != 0.53125f || c[28][1] != 0.53125f) return;
  const PgraphSurface* source = nv2a_FindColorSurface(nv2a_StageTextureAddress(g, 0));
  if (source == nullptr || source->gpu == 0 || source->depthAliasOffset != 0 ||
      source->logicalWidth != target.logicalWidth ||
      source->logicalHeight != target.logicalHeight) {
    return;
  }
  c[28][0] = c[28][1] = 0.03125f;
  *copied = true;
}

void PrintRing(const char* tag, const uint32_t* ring, uint32_t ringSize, uint32_t count,
               uint32_t limit) {
  std::fprintf(stderr, "%s", tag);
  const uint32_t n = count < limit ? count : limit;
  for (uint32_t i = count - n; i < count; ++i) std::fprintf(stderr, " %08X", ring[i % ringSize]);
  std::fprintf(stderr, "\n");
}

// The test switch's repair of the vehicle body: the back pass gets the orientation the pristine
// pass used when the game left it zero.
void RepairVehicleBody(const PgraphState& g, uint32_t base, float (*c)[4], bool* copied) {
  if (nv2a_EnvSwitch("KESTRION_TEST_REPAIR_HUMVEE_PRISTINE_BACK") == nullptr) return;
  if (g.programHash != nv2a_VehicleBodyProgramHash) return;
  if (base == kVehiclePristineBase) {
    for (uint32_t i = 0; i < 6; ++i) {
      g_vehicleSaved[i][0] = c[kVehicleRegisters[i]][0];
      g_vehicleSaved[i][1] = c[kVehicleRegisters[i]][1];
    }
    g_vehicleSavedValid = true;
    return;
  }
  if (base != kVehicleBackBase || !g_vehicleSavedValid) return;
  if (std::bit_cast<uint32_t>(c[4][0]) != 0 || std::bit_cast<uint32_t>(c[4][1]) != 0) return;
  for (uint32_t i = 0; i < 6; ++i) {
    c[kVehicleRegisters[i]][0] = g_vehicleSaved[i][0];
    c[kVehicleRegisters[i]][1] = g_vehicleSaved[i][1];
  }
  *copied = true;
  if (!g_vehicleReported) {
    g_vehicleReported = true;
    const GuestContext& context = guest_Context;
    std::fprintf(stderr,
                 "[PGRAPH-HUMVEE-REPAIR] restored pristine-back X/Y orientation at base=%08X "
                 "func=%08X\n",
                 base, context.currentFunction);
    PrintRing("[PGRAPH-HUMVEE-REPAIR-RECENT]", context.callHistory, 256, context.callHistoryCount,
              96);
    PrintRing("[PGRAPH-HUMVEE-REPAIR-ALL]", context.recentFunctions, 64,
              context.recentFunctionCount, 64);
    std::fflush(stderr);
  }
  const char* capture = nv2a_EnvSwitch("KESTRION_CAPTURE_HUMVEE_REPAIR_PATH");
  if (capture != nullptr && capture[0] != '\0') nv2a_VehicleRepairCaptureArmed = true;
}

void BuildLayout(const PgraphState& g, uint32_t base, uint32_t stride, uint32_t (&formats)[16],
                 uint32_t (&offsets)[16], uint32_t (&components)[16], uint32_t* bgraMask) {
  for (uint32_t i = 0; i < 16; ++i) {
    formats[i] = offsets[i] = components[i] = 0;
  }
  *bgraMask = 0;
  for (uint32_t i = 0; i < 16; ++i) {
    const uint32_t reg = g.vertexArrays[i].format;
    const uint32_t size = (reg >> 4) & 0xF;
    const bool packedBytes = (reg & 0xF) == 0;
    if (g_allFloat4) {
      formats[i] = 2;
      offsets[i] = 16 * i;
      components[i] = 4;
      continue;
    }
    if (g_packed != nullptr) continue;
    if (g.inlineData != 0) {
      formats[i] = nv2a_AttributeFormat(reg);
      offsets[i] = g.inlineLayout[i];
      components[i] = size;
      if (packedBytes) *bgraMask |= 1u << i;
      continue;
    }
    if ((reg >> 8) != stride) continue;
    const uint32_t address = (VertexDmaBase(g, i) + g.vertexArrays[i].offset) & 0x7FFFFFF;
    if (address < base || uint64_t{address} >= uint64_t{base} + stride) continue;
    formats[i] = nv2a_AttributeFormat(reg);
    offsets[i] = address - base;
    components[i] = size;
    if (packedBytes) *bgraMask |= 1u << i;
  }
  if (g_packed == nullptr) return;
  for (uint32_t k = 0; k < g_packed->count; ++k) {
    const Nv2aPackedArray& array = g_packed->arrays[k];
    const uint32_t reg = g.vertexArrays[array.attribute].format;
    formats[array.attribute] = nv2a_AttributeFormat(reg);
    offsets[array.attribute] = array.offset;
    components[array.attribute] = (reg >> 4) & 0xF;
    if ((reg & 0xF) == 0) *bgraMask |= 1u << array.attribute;
  }
}

}  // namespace

uint32_t nv2a_AttributeFormat(uint32_t formatRegister) {
  const uint32_t type = formatRegister & 0xF;
  const uint32_t size = (formatRegister >> 4) & 0xF;
  if (type > 6 || size == 0 || size > 4) return 0;
  return kAttributeFormats[type].bySize[size - 1];
}

void nv2a_SetVertexProgramAllFloat4(bool on) {
  g_allFloat4 = on;
}

void nv2a_SetVertexProgramPackedArrays(const Nv2aPackedArrays* arrays) {
  g_packed = arrays;
}

uint32_t nv2a_UpdateVertexProgram(uint32_t base, uint32_t stride) {
  PgraphState& g = nv2a_Pgraph;
  if ((g.transformMode & 3) != 2 || g.programStart >= kProgramSlots) return 0;
  if (g.programUnchanged == 0) {
    g.programInstructionCount = InstructionCount(g);
    g.programExtractedHash =
        Fnv1a(g.program[g.programStart], size_t{g.programInstructionCount} * 16);
    g.programUnchanged = 1;
  }
  if (g.programHandle == 0 || g.programExtractedHash != g.programHash) {
    if (g.programHandle != 0) d3d8_DeleteVertexShaderHandle(g.programHandle);
    g.programHandle = 0;
    uint32_t handle = 0;
    const HRESULT hr = d3d8_CreateVertexShaderHandle(
        g.program[g.programStart], static_cast<int>(g.programInstructionCount), &handle);
    if (FAILED(hr)) return 0;
    g.programHandle = handle;
    g.programHash = g.programExtractedHash;
  }
  // The repairs change a copy; the registers keep what the guest wrote.
  float copy[kConstants][4];
  std::memcpy(copy, g.constants, sizeof copy);
  bool copied = false;
  RepairProjection(g, copy, &copied);
  RepairDepthReading(g, copy, &copied);
  RepairVehicleBody(g, base, copy, &copied);
  const float (*constants)[4] = copied ? copy : g.constants;
  d3d8_SetVshConstants(0, constants, kConstants);
  nv2a_TraceVertexProgramState(base, constants);
  d3d8_SetVshInlineValues(g.immediate);
  uint32_t formats[16], offsets[16], components[16], bgraMask = 0;
  BuildLayout(g, base, stride, formats, offsets, components, &bgraMask);
  d3d8_SetVshVertexLayout(formats, offsets, components, bgraMask);
  return g.programHandle;
}

void nv2a_DeleteTranslatorVertexShader() {
  PgraphState& g = nv2a_Pgraph;
  if (g.programHandle != 0) d3d8_DeleteVertexShaderHandle(g.programHandle);
  g.programHandle = 0;
}

void nv2a_ResetVertexProgramRepairsForTest() {
  g_vehicleSavedValid = false;
  g_vehicleReported = false;
  nv2a_VehicleRepairCaptureArmed = false;
  for (auto& pair : g_vehicleSaved) pair[0] = pair[1] = 0.0f;
}

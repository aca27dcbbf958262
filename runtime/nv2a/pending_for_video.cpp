// Stand-ins for the surface caches, the PVIDEO step scale and the packed-YUV texel conversion,
// which the surface and texture translation build: the caches are searched and claimed without
// host objects (no device makes any), the serial counts up, and the conversion is the BT.601
// integer one the texture upload shares. Each keeps the name and signature of the real
// function, so that the real ones replace this file.
#include <cmath>

#include "runtime/nv2a/nv2a_internal.h"

namespace {

uint8_t Clamp8(int32_t value) {
  return static_cast<uint8_t>(value < 0 ? 0 : (value > 255 ? 255 : value));
}

}  // namespace

PgraphSurface* nv2a_FindColorSurface(uint32_t offset) {
  for (PgraphSurface& entry : nv2a_Surfaces.color) {
    if (entry.inUse != 0 && entry.offset == offset) return &entry;
  }
  return nullptr;
}

PgraphZetaSurface* nv2a_FindZetaSurface(uint32_t offset) {
  for (PgraphZetaSurface& entry : nv2a_Surfaces.zeta) {
    if (entry.inUse != 0 && entry.offset == offset) return &entry;
  }
  return nullptr;
}

PgraphSurface* nv2a_GetColorSurface(uint32_t offset, uint32_t pitch, int32_t format,
                                    int32_t antialias, uint32_t logicalWidth,
                                    uint32_t logicalHeight, uint32_t physicalWidth,
                                    uint32_t physicalHeight) {
  PgraphSurface* entry = nv2a_FindColorSurface(offset);
  for (uint32_t i = 0; entry == nullptr && i < kColorSurfaceCount; ++i) {
    if (nv2a_Surfaces.color[i].inUse == 0) entry = &nv2a_Surfaces.color[i];
  }
  if (entry == nullptr) return nullptr;
  *entry = PgraphSurface{};
  entry->offset = offset;
  entry->pitch = pitch;
  entry->format = format;
  entry->antialias = antialias;
  entry->logicalWidth = logicalWidth;
  entry->logicalHeight = logicalHeight;
  entry->physicalWidth = physicalWidth;
  entry->physicalHeight = physicalHeight;
  entry->inUse = 1;
  return entry;
}

uint64_t nv2a_NextWriteSerial() {
  return ++nv2a_Surfaces.writeSerial;
}

float nv2a_PvideoStepScale(uint32_t step, uint32_t size) {
  if (size == 0) return 1.0f;
  const double scaled = std::floor(static_cast<double>(size - 1) * step / 1048576.0 + 0.5) + 1.0;
  return static_cast<float>(scaled / size);
}

void nv2a_ConvertYuvPixel(int32_t y, int32_t u, int32_t v, uint8_t out[4]) {
  // Studio range: the offsets 16 and 128 and the rounding term are folded into the constants.
  const int32_t c = 298 * y;
  out[0] = Clamp8((c + 516 * u - 70688) >> 8);
  out[1] = Clamp8((c - 100 * u - 208 * v + 34784) >> 8);
  out[2] = Clamp8((c + 409 * v - 56992) >> 8);
  out[3] = 255;
}

void nv2a_ConvertYuvTexel(const uint8_t* row, uint32_t x, bool uFirst, uint8_t out[4]) {
  const uint32_t group = 4 * (x / 2);
  if (uFirst) {
    nv2a_ConvertYuvPixel(row[2 * x + 1], row[group], row[group + 2], out);
  } else {
    nv2a_ConvertYuvPixel(row[2 * x], row[group + 1], row[group + 3], out);
  }
}

void nv2a_ConvertYuvRow(uint8_t* out, const uint8_t* row, uint32_t texels, bool uFirst) {
  // The two texels of a group share its U and V.
  const uint32_t yAt = uFirst ? 1 : 0, uAt = uFirst ? 0 : 1, vAt = uFirst ? 2 : 3;
  uint32_t x = 0;
  for (; x + 1 < texels; x += 2) {
    const uint8_t* group = row + 2 * x;
    nv2a_ConvertYuvPixel(group[yAt], group[uAt], group[vAt], out + 4 * x);
    nv2a_ConvertYuvPixel(group[yAt + 2], group[uAt], group[vAt], out + 4 * x + 4);
  }
  if (x < texels) nv2a_ConvertYuvTexel(row, x, uFirst, out + 4 * x);
}

// The satellite-pass captures: their gate stays closed and nothing is dumped.
bool nv2a_PollSatelliteGate() {
  return false;
}

uint32_t nv2a_SatelliteGateEpoch() {
  return 0;
}

void nv2a_DumpTextureRaw(void*, const char*, int) {}

// The PVIDEO overlay of buffer 0: the picture the game points the overlay at in video memory,
// converted from packed YUV to BGRA and handed to the host overlay pass over the picture that
// was just put on the back buffer. Every picture is converted afresh; nothing is cached.
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "runtime/d3d/d3d.h"
#include "runtime/nv2a/nv2a_internal.h"

namespace {

constexpr uint32_t kPvideoShown = 0x700;
constexpr uint32_t kPvideoBase = 0x900;
constexpr uint32_t kPvideoLimit = 0x908;
constexpr uint32_t kPvideoOffset = 0x920;
constexpr uint32_t kPvideoInputSize = 0x928;
constexpr uint32_t kPvideoInputPoint = 0x930;
constexpr uint32_t kPvideoStepX = 0x938;
constexpr uint32_t kPvideoStepY = 0x940;
constexpr uint32_t kPvideoOutputPoint = 0x948;
constexpr uint32_t kPvideoOutputSize = 0x950;
constexpr uint32_t kPvideoFormat = 0x958;
constexpr uint32_t kPvideoColourKey = 0xB00;
constexpr uint32_t kStepOne = 0x100000;
constexpr uint32_t kReportedPictures = 12;

// The converted picture: grown to exactly what a picture needs, never shrunk.
uint8_t* g_scratch = nullptr;
uint64_t g_scratchBytes = 0;
uint32_t g_reported = 0;

float AxisScale(uint32_t step, uint32_t outputSize) {
  return step == kStepOne ? 1.0f : nv2a_PvideoStepScale(step, outputSize);
}

// The input size that the output covers at this scale, when the input is larger.
uint32_t FitInput(uint32_t input, uint32_t output, float scale) {
  if (input <= output) return input;
  return static_cast<uint32_t>(std::floor(static_cast<float>(output) * scale + 0.5f));
}

bool GrowScratch(uint64_t bytes) {
  if (bytes <= g_scratchBytes) return true;
  void* grown = std::realloc(g_scratch, static_cast<size_t>(bytes));
  if (grown == nullptr) return false;  // the old buffer stays for smaller pictures
  g_scratch = static_cast<uint8_t*>(grown);
  g_scratchBytes = bytes;
  return true;
}

}  // namespace

int nv2a_ComposePvideoOverlay(const PgraphSurface* background) {
  const Nv2aState* s = nv2a_GetState();
  if (s == nullptr || s->vramBase == nullptr) return 0;
  const uint32_t* r = s->pvideo;
  if ((r[kPvideoShown] & 1) == 0 || r[kPvideoInputSize] == 0xFFFFFFFFu) return 0;

  uint32_t w = r[kPvideoInputSize] & 0x7FF;
  uint32_t h = (r[kPvideoInputSize] >> 16) & 0x7FF;
  const uint32_t ow = r[kPvideoOutputSize] & 0xFFF;
  const uint32_t oh = (r[kPvideoOutputSize] >> 16) & 0xFFF;
  const uint32_t outX = r[kPvideoOutputPoint] & 0xFFF;
  const uint32_t outY = (r[kPvideoOutputPoint] >> 16) & 0xFFF;
  const uint32_t pointS = r[kPvideoInputPoint] & 0x7FFF;
  const uint32_t pointT = (r[kPvideoInputPoint] >> 17) & 0x7FFF;
  const uint32_t pitch = r[kPvideoFormat] & 0x1FFF;
  const uint32_t colourFormat = (r[kPvideoFormat] >> 16) & 3;
  const int32_t keyEnable = (r[kPvideoFormat] >> 20) & 1;

  const float scaleX = AxisScale(r[kPvideoStepX], ow);
  const float scaleY = AxisScale(r[kPvideoStepY], oh);
  w = FitInput(w, ow, scaleX);
  h = FitInput(h, oh, scaleY);
  if (w == 0 || h == 0 || ow == 0 || oh == 0 || (w & 1) != 0 || pitch < 2 * w ||
      colourFormat != 1) {
    return 0;
  }

  // Summed in 64 bits: registers near 2^32 must not wrap past the limit or VRAM.
  const uint64_t base = r[kPvideoBase];
  const uint64_t offset = r[kPvideoOffset];
  const uint64_t size = uint64_t{pitch} * h;
  if (offset + size > r[kPvideoLimit] || base + offset + size > s->vramSize) return 0;
  if (!GrowScratch(uint64_t{w} * h * 4)) return 0;

  const uint8_t* source = s->vramBase + base + offset;
  for (uint32_t y = 0; y < h; ++y) {
    nv2a_ConvertYuvRow(g_scratch + uint64_t{y} * w * 4, source + uint64_t{y} * pitch, w, false);
  }

  uint32_t spaceWidth = 640, spaceHeight = 480;
  ID3D11ShaderResourceView* view = nullptr;
  uint32_t physicalWidth = 0, physicalHeight = 0;
  if (background != nullptr) {
    if (background->logicalWidth != 0) spaceWidth = background->logicalWidth;
    if (background->logicalHeight != 0) spaceHeight = background->logicalHeight;
    view = static_cast<ID3D11ShaderResourceView*>(background->shaderView);
    physicalWidth = background->physicalWidth;
    physicalHeight = background->physicalHeight;
  }
  const uint32_t key = r[kPvideoColourKey] & 0xFFFFFF;
  if (g_reported < kReportedPictures) {
    ++g_reported;
    std::fprintf(stderr,
                 "[PVIDEO] base=%08X offset=%08X limit=%08X in=%ux%u pitch=%u point=%u/%u "
                 "out=%u/%u/%ux%u scale=%.6f/%.6f key=%d/%06X\n",
                 r[kPvideoBase], r[kPvideoOffset], r[kPvideoLimit], w, h, pitch, pointS, pointT,
                 outX, outY, ow, oh, scaleX, scaleY, keyEnable, key);
    std::fflush(stderr);
  }
  return d3d8_ComposeVideoOverlay(g_scratch, w, h, w * 4, pointS / 16.0f, pointT / 8.0f, scaleX,
                                  scaleY, static_cast<int32_t>(outX), static_cast<int32_t>(outY),
                                  ow, oh, spaceWidth, spaceHeight, view, physicalWidth,
                                  physicalHeight, keyEnable, key);
}

// Texture formats: a stage's registers decoded into a layout in guest memory, the twelve guest
// colour formats as rows, and the conversion of guest texels into the rows of host levels
// (unswizzled, expanded, exchanged, converted from YUV or passed on as blocks).
#include <emmintrin.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "runtime/d3d/d3d.h"
#include "runtime/nv2a/nv2a_internal.h"

namespace {

struct TextureFormatRow {
  uint8_t code;
  TextureKind kind;
  uint8_t texelBytes;  // source bytes of one texel (blocks: bytes of one 4x4 block)
  uint32_t hostFormat;
  bool sizeFromRect;  // the linear set: size from the image rect, always one level
  bool uFirst;
};

// clang-format off
constexpr TextureFormatRow kTextureFormats[] = {
    {0x06, TextureKind::kSwizzled32,       4,  0x12, false, false},
    {0x07, TextureKind::kSwizzled32,       4,  0x1E, false, false},
    {0x0C, TextureKind::kCompressed,       8,  0x0C, false, false},
    {0x0E, TextureKind::kCompressed,       16, 0x0E, false, false},
    {0x0F, TextureKind::kCompressed,       16, 0x0F, false, false},
    {0x12, TextureKind::kLinear32,         4,  0x12, true,  false},
    {0x17, TextureKind::kLinear16,         2,  0x12, false, false},
    {0x1E, TextureKind::kLinear32,         4,  0x1E, true,  false},
    {0x24, TextureKind::kPackedYuv,        2,  0x12, true,  false},
    {0x25, TextureKind::kPackedYuv,        2,  0x12, true,  true},
    {0x28, TextureKind::kSwizzled16,       2,  0x12, false, false},
    {0x3F, TextureKind::kLinear32Exchange, 4,  0x12, true,  false},
};
// clang-format on

const TextureFormatRow* FindFormat(uint32_t code) {
  for (const TextureFormatRow& row : kTextureFormats)
    if (row.code == code) return &row;
  return nullptr;
}

// The linear set takes its size from the image rect whether or not the code is supported.
bool SizeFromRect(uint32_t code) {
  return code == 0x12 || code == 0x1E || code == 0x24 || code == 0x25 || code == 0x3F;
}

uint64_t g_reportedCodes = 0;     // codes below 64 whose detailed refusal was printed once
uint64_t g_announcedCodes[4] = {};  // every code whose one-line notice was printed

uint32_t Half(uint32_t side) {
  return side > 1 ? side / 2 : 1;
}

// Bytes of one level in guest memory (levels are packed one after another).
uint64_t LevelBytes(const TextureFormatRow& row, uint32_t width, uint32_t height) {
  if (row.kind == TextureKind::kCompressed)
    return uint64_t{(width + 3) / 4} * ((height + 3) / 4) * row.texelBytes;
  return uint64_t{width} * height * row.texelBytes;
}

uint32_t ReadWord(const Nv2aState* state, uint64_t address) {
  uint32_t word = 0;
  if (address + 4 <= state->vramSize) std::memcpy(&word, state->vramBase + address, 4);
  return word;
}

void ReportUnsupported(uint32_t stage, uint32_t code, uint32_t address,
                       const PgraphTextureStage& s, uint32_t width, uint32_t height,
                       const Nv2aState* state) {
  // A stage with an unsupported code samples nothing, so the draw shows as an invisible quad:
  // each code is named once and every refusal counted.
  ++nv2a_TextureCacheCounters.unsupportedFormats;
  uint64_t& announced = g_announcedCodes[(code >> 6) & 3];
  if ((announced & (uint64_t{1} << (code & 63))) == 0) {
    announced |= uint64_t{1} << (code & 63);
    std::fprintf(stderr, "[PGRAPH-TEXFMT] unsupported format 0x%02X stage %d\n", code & 0xFF,
                 static_cast<int>(stage));
  }
  if (code < 64) {
    if (g_reportedCodes & (uint64_t{1} << code)) return;
    g_reportedCodes |= uint64_t{1} << code;
  }
  std::fprintf(stderr,
               "[PGRAPH-D3D11] Unsupported stage%u texture format %02X off=%08X raw=%08X "
               "ctl0=%08X ctl1=%08X rect=%08X dims=%ux%u first=%08X/%08X\n",
               stage, code, address, s.format, s.control0, s.control1, s.imageRect, width,
               height, ReadWord(state, address), ReadWord(state, uint64_t{address} + 4));
}

// ---- row conversions ----

__m128i Load(const uint8_t* at) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}
void Store(uint8_t* at, __m128i value) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(at), value);
}

void ExpandSixteen(uint8_t* out, const uint8_t* in, uint32_t texels) {
  uint32_t x = 0;
  for (; x + 8 <= texels; x += 8) {
    const __m128i pairs = Load(in + 2 * x);
    Store(out + 4 * x, _mm_unpacklo_epi16(pairs, pairs));
    Store(out + 4 * x + 16, _mm_unpackhi_epi16(pairs, pairs));
  }
  for (; x < texels; ++x) {
    uint16_t pair;
    std::memcpy(&pair, in + 2 * x, 2);
    const uint32_t word = pair | (uint32_t{pair} << 16);
    std::memcpy(out + 4 * x, &word, 4);
  }
}

void ExchangeRedBlue(uint8_t* out, const uint8_t* in, uint32_t texels) {
  // Bytes 0 and 2 trade places: the word turned by 16 bits has them where the other was.
  const __m128i kept = _mm_set1_epi32(static_cast<int32_t>(0xFF00FF00u));
  const __m128i moved = _mm_set1_epi32(0x00FF00FF);
  uint32_t x = 0;
  for (; x + 4 <= texels; x += 4) {
    const __m128i words = Load(in + 4 * x);
    const __m128i turned =
        _mm_shufflehi_epi16(_mm_shufflelo_epi16(words, _MM_SHUFFLE(2, 3, 0, 1)),
                            _MM_SHUFFLE(2, 3, 0, 1));
    Store(out + 4 * x,
          _mm_or_si128(_mm_and_si128(words, kept), _mm_and_si128(turned, moved)));
  }
  for (; x < texels; ++x) {
    uint32_t word;
    std::memcpy(&word, in + 4 * x, 4);
    word = (word & 0xFF00FF00u) | ((word >> 16) & 0xFFu) | ((word & 0xFFu) << 16);
    std::memcpy(out + 4 * x, &word, 4);
  }
}

// One source row of `texels` texels into one host row.
void ConvertRow(const TextureLayout& layout, uint8_t* out, const uint8_t* in, uint32_t texels,
                uint32_t sourceBytes) {
  switch (layout.kind) {
    case TextureKind::kSwizzled16:
    case TextureKind::kLinear16:
      ExpandSixteen(out, in, texels);
      break;
    case TextureKind::kLinear32Exchange:
      ExchangeRedBlue(out, in, texels);
      break;
    case TextureKind::kPackedYuv:
      nv2a_ConvertYuvRow(out, in, texels, layout.yuvUFirst);
      break;
    default:
      std::memcpy(out, in, sourceBytes);
      break;
  }
}

struct LevelShape {
  uint32_t width, height;
  uint32_t sourceRowBytes;  // Q
  uint32_t rows;            // R
};

LevelShape ShapeOf(const TextureLayout& layout, uint32_t level) {
  LevelShape shape{layout.width, layout.height, 0, 0};
  for (uint32_t i = 0; i < level; ++i) {
    shape.width = Half(shape.width);
    shape.height = Half(shape.height);
  }
  if (layout.kind == TextureKind::kCompressed) {
    shape.sourceRowBytes = (shape.width + 3) / 4 * (layout.code == 0x0C ? 8 : 16);
    shape.rows = (shape.height + 3) / 4;
  } else {
    const bool sixteen =
        layout.kind == TextureKind::kSwizzled16 || layout.kind == TextureKind::kLinear16 ||
        layout.kind == TextureKind::kPackedYuv;
    shape.sourceRowBytes = shape.width * (sixteen ? 2 : 4);
    shape.rows = shape.height;
  }
  return shape;
}

bool Swizzled(TextureKind kind) {
  return kind == TextureKind::kSwizzled32 || kind == TextureKind::kSwizzled16;
}

bool UnswizzleLevel(uint8_t* out, size_t pitch, const uint8_t* source, uint32_t width,
                    uint32_t height, bool sixteen);

// Fills one locked 2D level from the guest bytes at `source`.
bool WriteLevel(HostTexture* texture, uint32_t level, const TextureLayout& layout,
                const LevelShape& shape, const uint8_t* source, uint32_t sourcePitch) {
  HostTextureLockedRect locked{};
  if (FAILED(texture->ops->LockRect(texture, level, &locked, nullptr, 0)) ||
      locked.pBits == nullptr)
    return false;
  const uint32_t hostRow = nv2a_HostRowBytes(layout, level);
  // A host level narrower than what the format writes is refused rather than overrun.
  if (locked.Pitch < 0 || static_cast<uint32_t>(locked.Pitch) < hostRow) {
    texture->ops->UnlockRect(texture, level);
    return false;
  }
  auto* out = static_cast<uint8_t*>(locked.pBits);
  const size_t outPitch = static_cast<size_t>(locked.Pitch);
  bool ok = true;
  if (Swizzled(layout.kind)) {
    ok = UnswizzleLevel(out, outPitch, source, shape.width, shape.height,
                        layout.kind == TextureKind::kSwizzled16);
  } else {
    for (uint32_t r = 0; r < shape.rows; ++r)
      ConvertRow(layout, out + r * outPitch, source + size_t{r} * sourcePitch, shape.width,
                 shape.sourceRowBytes);
  }
  // The converted picture is read back from the locked level: it is exactly what the host got.
  if (ok && level == 0 && layout.kind == TextureKind::kSwizzled32) {
    nv2a_DumpConvertedTexture(layout.address, Nv2aLockedLevel{static_cast<uint32_t>(outPitch), out},
                              shape.width, shape.height);
  }
  texture->ops->UnlockRect(texture, level);
  return ok;
}

bool UploadLevels(HostTexture* texture, const TextureLayout& layout, const uint8_t* guest) {
  const uint8_t* position = guest + layout.address;
  for (uint32_t level = 0; level < layout.levels; ++level) {
    const LevelShape shape = ShapeOf(layout, level);
    const uint32_t sourcePitch = layout.levels == 1 ? layout.pitch : shape.sourceRowBytes;
    if (!WriteLevel(texture, level, layout, shape, position, sourcePitch)) return false;
    position += size_t{sourcePitch} * shape.rows;
  }
  return true;
}

bool UploadFaces(HostTexture* texture, const TextureLayout& layout, const uint8_t* guest) {
  if (layout.kind != TextureKind::kCompressed && layout.kind != TextureKind::kSwizzled32)
    return false;
  for (uint32_t face = 0; face < 6; ++face) {
    const uint8_t* position = guest + layout.address + face * layout.faceStride;
    for (uint32_t level = 0; level < layout.levels; ++level) {
      const LevelShape shape = ShapeOf(layout, level);
      const uint32_t slice = shape.sourceRowBytes * shape.rows;
      HRESULT hr;
      if (layout.kind == TextureKind::kCompressed) {
        hr = d3d8_UpdateTextureLevel(texture, face, level, position, shape.sourceRowBytes, slice);
      } else {
        std::unique_ptr<uint8_t[]> linear(new (std::nothrow) uint8_t[slice]);
        if (!linear) return false;
        nv2a_UnswizzleTexels(linear.get(), position, shape.width, shape.height, 4);
        if (face == 0 && level == 0) {
          nv2a_DumpConvertedTexture(layout.address,
                                    Nv2aLockedLevel{shape.sourceRowBytes, linear.get()},
                                    shape.width, shape.height);
        }
        hr = d3d8_UpdateTextureLevel(texture, face, level, linear.get(), shape.sourceRowBytes,
                                     slice);
      }
      if (FAILED(hr)) return false;
      position += slice;
    }
  }
  return true;
}

template <uint32_t kBytes>
void UnswizzleFixed(uint8_t* destination, size_t pitch, const uint8_t* source, uint32_t width,
                    uint32_t height, const uint32_t* xIndex, uint32_t yMask) {
  uint32_t yIndex = 0;
  for (uint32_t y = 0; y < height; ++y) {
    uint8_t* row = destination + size_t{y} * pitch;
    const uint8_t* base = source + size_t{yIndex} * kBytes;
    if (width >= 2) {
      // Index bit 0 belongs to x whenever the texture is wider than one texel, so texels 2k and
      // 2k + 1 of a row are neighbours in the source.
      for (uint32_t x = 0; x < width; x += 2)
        std::memcpy(row + size_t{x} * kBytes, base + size_t{xIndex[x]} * kBytes, 2 * kBytes);
    } else {
      std::memcpy(row, base, kBytes);
    }
    yIndex = (yIndex - yMask) & yMask;
  }
}

void UnswizzleAnySize(uint8_t* destination, size_t pitch, const uint8_t* source, uint32_t width,
                      uint32_t height, uint32_t bytes, const uint32_t* xIndex, uint32_t yMask) {
  uint32_t yIndex = 0;
  for (uint32_t y = 0; y < height; ++y) {
    uint8_t* row = destination + size_t{y} * pitch;
    for (uint32_t x = 0; x < width; ++x)
      std::memcpy(row + size_t{x} * bytes, source + size_t{xIndex[x] + yIndex} * bytes, bytes);
    yIndex = (yIndex - yMask) & yMask;
  }
}

// One 4 x 4 block of 16 consecutive source texels (index bits 0-3 are x0, y0, x1, y1) into
// four host rows: each quarter holds two texels of one row and two of the next. 16-bit texels
// (b0, b1) become the 32-bit (b0, b1, b0, b1) on the way.
template <bool kSixteen>
void CopyBlock(uint8_t* at, size_t pitch, const uint8_t* block) {
  __m128i q0, q1, q2, q3;
  if constexpr (kSixteen) {
    const __m128i a = Load(block), b = Load(block + 16);
    q0 = _mm_unpacklo_epi16(a, a);
    q1 = _mm_unpackhi_epi16(a, a);
    q2 = _mm_unpacklo_epi16(b, b);
    q3 = _mm_unpackhi_epi16(b, b);
  } else {
    q0 = Load(block);
    q1 = Load(block + 16);
    q2 = Load(block + 32);
    q3 = Load(block + 48);
  }
  Store(at, _mm_unpacklo_epi64(q0, q1));
  Store(at + pitch, _mm_unpackhi_epi64(q0, q1));
  Store(at + 2 * pitch, _mm_unpacklo_epi64(q2, q3));
  Store(at + 3 * pitch, _mm_unpackhi_epi64(q2, q3));
}

// Both sides at least `kTile` (4 or 16): index bits alternate x, y up to the tile's size, so a
// tile is kTile x kTile consecutive source texels, read in source order, its 4 x 4 blocks
// following each other by their own bits (x2, y2, x3, y3).
template <bool kSixteen, uint32_t kTile>
void UnswizzleTiles(uint8_t* destination, size_t pitch, const uint8_t* source, uint32_t width,
                    uint32_t height, const uint32_t* xIndex, uint32_t yMask) {
  constexpr size_t kTexelBytes = kSixteen ? 2 : 4;
  uint32_t yIndex = 0;
  for (uint32_t y = 0; y < height; y += kTile) {
    uint8_t* strip = destination + size_t{y} * pitch;
    for (uint32_t x = 0; x < width; x += kTile) {
      const uint8_t* tile = source + (size_t{xIndex[x]} + yIndex) * kTexelBytes;
      // Block by block along each group of four rows, so every host line is finished by
      // consecutive stores; the blocks' own bits give where each lies in the tile.
      for (uint32_t by = 0; by < kTile / 4; ++by) {
        for (uint32_t bx = 0; bx < kTile / 4; ++bx) {
          const uint32_t k = (bx & 1) | ((by & 1) << 1) | ((bx & 2) << 1) | ((by & 2) << 2);
          CopyBlock<kSixteen>(strip + size_t{4 * by} * pitch + size_t{x + 4 * bx} * 4, pitch,
                              tile + size_t{16 * k} * kTexelBytes);
        }
      }
    }
    for (uint32_t step = 0; step < kTile; ++step) yIndex = (yIndex - yMask) & yMask;
  }
}

template <bool kSixteen>
void UnswizzleBlocks(uint8_t* destination, size_t pitch, const uint8_t* source, uint32_t width,
                     uint32_t height, const uint32_t* xIndex, uint32_t yMask) {
  if (width >= 16 && height >= 16) {
    UnswizzleTiles<kSixteen, 16>(destination, pitch, source, width, height, xIndex, yMask);
  } else {
    UnswizzleTiles<kSixteen, 4>(destination, pitch, source, width, height, xIndex, yMask);
  }
}

// The x and y masks over the swizzled texel index and the x indices of one row (which repeat
// on every row): index bits alternate x, y from the lowest while both sides have bits left,
// then the longer side takes the rest.
struct SwizzleIndex {
  uint32_t xMask = 0, yMask = 0;
  uint32_t stack[4096];
  std::unique_ptr<uint32_t[]> heap;
  const uint32_t* x = nullptr;
  bool Build(uint32_t width, uint32_t height) {
    uint32_t bit = 1;
    for (uint32_t i = 1; i < width || i < height; i <<= 1) {
      if (i < width) {
        xMask |= bit;
        bit <<= 1;
      }
      if (i < height) {
        yMask |= bit;
        bit <<= 1;
      }
    }
    uint32_t* table = stack;
    if (width > 4096) {
      heap.reset(new (std::nothrow) uint32_t[width]);
      if (!heap) return false;
      table = heap.get();
    }
    // Counting through the mask's bits only: next = (index - mask) & mask.
    for (uint32_t i = 0, index = 0; i < width; ++i, index = (index - xMask) & xMask)
      table[i] = index;
    x = table;
    return true;
  }
};

// A swizzled level straight into host rows `pitch` apart, as 32-bit texels (16-bit ones
// expanded); false only when a texture wider than 4096 cannot get its index table.
bool UnswizzleLevel(uint8_t* out, size_t pitch, const uint8_t* source, uint32_t width,
                    uint32_t height, bool sixteen) {
  SwizzleIndex index;
  if (!index.Build(width, height)) return false;
  if (width >= 4 && height >= 4) {
    if (sixteen) {
      UnswizzleBlocks<true>(out, pitch, source, width, height, index.x, index.yMask);
    } else {
      UnswizzleBlocks<false>(out, pitch, source, width, height, index.x, index.yMask);
    }
    return true;
  }
  if (!sixteen) {
    UnswizzleFixed<4>(out, pitch, source, width, height, index.x, index.yMask);
    return true;
  }
  // A side below 4 holds at most 2 x 4096 texels: unswizzled on the stack, then expanded.
  uint8_t linear[2 * 4096 * 2];
  UnswizzleFixed<2>(linear, size_t{width} * 2, source, width, height, index.x, index.yMask);
  for (uint32_t r = 0; r < height; ++r)
    ExpandSixteen(out + r * pitch, linear + size_t{r} * width * 2, width);
  return true;
}

}  // namespace

void nv2a_ResetTextureFormatReportsForTest() {
  g_reportedCodes = 0;
  for (uint64_t& word : g_announcedCodes) word = 0;
}

uint32_t nv2a_StageTextureAddress(uint32_t stage) {
  return nv2a_StageTextureAddress(nv2a_Pgraph, stage & 3);
}

bool nv2a_IsLinearFormat(uint32_t code) {
  return SizeFromRect(code);
}

void nv2a_TextureSizeOf(uint32_t format, uint32_t rect, uint32_t* width, uint32_t* height) {
  if (SizeFromRect((format >> 8) & 0xFF)) {
    *width = rect >> 16;
    *height = rect & 0xFFFF;
  } else {
    *width = 1u << ((format >> 20) & 0xF);
    *height = 1u << ((format >> 24) & 0xF);
  }
}

void nv2a_StageTextureSize(uint32_t stage, uint32_t* width, uint32_t* height) {
  nv2a_StageTextureSize(nv2a_Pgraph.stages[stage & 3], width, height);
}

uint32_t nv2a_TextureLevelCount(uint32_t format, uint32_t code, uint32_t control0) {
  if (SizeFromRect(code)) return 1;
  uint32_t levels = (format >> 16) & 0xF;
  if (levels == 0) levels = 1;
  const uint32_t log2Width = (format >> 20) & 0xF;
  const uint32_t log2Height = (format >> 24) & 0xF;
  const uint32_t chain = (log2Width > log2Height ? log2Width : log2Height) + 1;
  const uint32_t cap = ((control0 >> 6) & 0xFFF) + 1;
  if (chain < levels) levels = chain;
  if (cap < levels) levels = cap;
  return levels;
}

bool nv2a_DecodeStageTexture(uint32_t stage, TextureLayout* out) {
  if (stage > 3 || out == nullptr) return false;
  const PgraphTextureStage& s = nv2a_Pgraph.stages[stage];
  if ((s.control0 & (1u << 30)) == 0) return false;
  const uint32_t code = (s.format >> 8) & 0xFF;
  uint32_t width, height;
  nv2a_StageTextureSize(stage, &width, &height);
  const uint32_t levels = nv2a_TextureLevelCount(s.format, code, s.control0);
  const Nv2aState* state = nv2a_GetState();
  if (width == 0 || height == 0 || width > 4096 || height > 4096 || state == nullptr ||
      state->vramBase == nullptr)
    return false;
  const uint32_t address = nv2a_StageTextureAddress(stage);
  const TextureFormatRow* row = FindFormat(code);
  if (row == nullptr) {
    ReportUnsupported(stage, code, address, s, width, height, state);
    return false;
  }
  TextureLayout t{};
  t.address = address;
  t.width = width;
  t.height = height;
  t.levels = levels;
  t.cube = (s.format & 4) != 0;
  t.code = static_cast<uint8_t>(code);
  t.yuvUFirst = row->uFirst;
  t.hostFormat = row->hostFormat;
  t.kind = row->kind;
  switch (row->kind) {
    case TextureKind::kCompressed:
      t.rowBytes = (width + 3) / 4 * row->texelBytes;
      t.rows = (height + 3) / 4;
      t.pitch = t.rowBytes;
      break;
    case TextureKind::kSwizzled32:
    case TextureKind::kSwizzled16:
      t.rowBytes = t.pitch = width * row->texelBytes;
      t.rows = height;
      break;
    default: {
      t.rowBytes = width * row->texelBytes;
      t.rows = height;
      const uint32_t pitch = s.control1 >> 16;
      t.pitch = pitch > t.rowBytes ? pitch : t.rowBytes;
      break;
    }
  }
  if (row->kind == TextureKind::kPackedYuv && (width & 1) != 0) return false;
  if (levels == 1) {
    t.totalBytes = uint64_t{t.rows} * t.pitch;
  } else {
    uint32_t w = width, h = height;
    for (uint32_t level = 0; level < levels; ++level) {
      t.totalBytes += LevelBytes(*row, w, h);
      w = Half(w);
      h = Half(h);
    }
  }
  if (t.cube) {
    if (width != height) return false;
    t.faceStride = (t.totalBytes + 127) / 128 * 128;
    t.totalBytes = 6 * t.faceStride;
  }
  if (uint64_t{address} + t.totalBytes > state->vramSize) return false;
  *out = t;
  return true;
}

void nv2a_UnswizzleTexels(uint8_t* destination, const uint8_t* source, uint32_t width,
                          uint32_t height, uint32_t bytesPerTexel) {
  if (width == 0 || height == 0) return;
  SwizzleIndex index;
  if (!index.Build(width, height)) return;
  const size_t pitch = size_t{width} * bytesPerTexel;
  switch (bytesPerTexel) {
    case 4:
      if (width >= 4 && height >= 4) {
        UnswizzleBlocks<false>(destination, pitch, source, width, height, index.x, index.yMask);
      } else {
        UnswizzleFixed<4>(destination, pitch, source, width, height, index.x, index.yMask);
      }
      break;
    case 2:
      UnswizzleFixed<2>(destination, pitch, source, width, height, index.x, index.yMask);
      break;
    case 1:
      UnswizzleFixed<1>(destination, pitch, source, width, height, index.x, index.yMask);
      break;
    default:
      UnswizzleAnySize(destination, pitch, source, width, height, bytesPerTexel, index.x,
                       index.yMask);
      break;
  }
}

uint32_t nv2a_HostRowBytes(const TextureLayout& layout, uint32_t level) {
  const LevelShape shape = ShapeOf(layout, level);
  return layout.kind == TextureKind::kCompressed ? shape.sourceRowBytes : shape.width * 4;
}

bool nv2a_UploadTexture(HostTexture* texture, const TextureLayout& layout, const uint8_t* guest) {
  if (texture == nullptr || guest == nullptr) return false;
  return layout.cube ? UploadFaces(texture, layout, guest) : UploadLevels(texture, layout, guest);
}

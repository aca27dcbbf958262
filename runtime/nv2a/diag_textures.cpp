// The texture cache's diagnostic rows: packed-YUV frames traced and dumped as converted pictures
// when their contents change, the byte maxima of the sky's 16-bit stage-2 texture, the texture
// trace's creation, cube-upload, bytes and source lines, and the upload's guest-texture dumps.
// They read guest memory only inside guest RAM and change nothing in what is uploaded.
#include <cstdio>
#include <memory>
#include <new>

#include "runtime/nv2a/nv2a_internal.h"

namespace {

constexpr uint32_t kYuvTraceCap = 128;  // changes per stage
constexpr uint32_t kYuvDumpCap = 8;     // pictures per stage
constexpr uint32_t kYuvSampleStep = 257;
constexpr uint32_t kSkyStage = 2;
constexpr uint32_t kBytesLineDraws = 8;    // the bytes lines stop once this many draws were made
constexpr uint32_t kSourceSampleBytes = 16;

struct TextureRowSwitches {
  bool yuvTrace;
  bool skyTrace;
  bool textureTrace;
  const char* yuvDumpPrefix;  // null unless non-empty
};

// What the YUV rows remember of each stage's last packed-YUV contents.
struct YuvStage {
  bool seen;
  uint32_t hash;
  uint32_t traced;
  uint32_t dumped;
};

bool g_switchesRead = false;
TextureRowSwitches g_switches{};
YuvStage g_yuvStages[4] = {};
uint32_t g_yuvDumpIndex = 0;  // file numbers run across stages, so stages never share a name
bool g_sourcePrinted = false;

const TextureRowSwitches& Switches() {
  if (g_switchesRead) return g_switches;
  g_switchesRead = true;
  g_switches.yuvTrace = nv2a_SwitchSet("KESTRION_TRACE_PACKED_YUV");
  g_switches.skyTrace = nv2a_SwitchSet("KESTRION_TRACE_SKY_TEXTURES");
  g_switches.textureTrace = nv2a_TracePgraphTextures();
  const char* prefix = nv2a_EnvSwitch("KESTRION_DUMP_PACKED_YUV_PREFIX");
  g_switches.yuvDumpPrefix = prefix != nullptr && prefix[0] != '\0' ? prefix : nullptr;
  return g_switches;
}

unsigned long long DrawNumber() {
  return static_cast<unsigned long long>(nv2a_Pgraph.counters.draws) + 1;
}

// Level 0 rows of the layout, checked against the guest RAM they are read from.
bool LevelZeroInside(const TextureLayout& layout, uint64_t guestSize) {
  return nv2a_GuestRowsInside(guestSize, layout.address, layout.pitch, layout.rowBytes,
                              layout.rows);
}

// Every 257th texel of level 0 in row order; a texel is black when its luma byte is 0 and its
// chroma byte 0x80 (luma second in the U-first order).
void CountLitSamples(const TextureLayout& layout, const uint8_t* guest, uint32_t* sampled,
                     uint32_t* lit) {
  const uint64_t texels = uint64_t{layout.width} * layout.rows;
  const uint32_t lumaAt = layout.yuvUFirst ? 1 : 0;
  *sampled = *lit = 0;
  for (uint64_t i = 0; i < texels; i += kYuvSampleStep) {
    const uint8_t* texel = guest + layout.address + (i / layout.width) * layout.pitch +
                           (i % layout.width) * 2;
    ++*sampled;
    if (texel[lumaAt] != 0 || texel[1 - lumaAt] != 0x80) ++*lit;
  }
}

void TraceYuvChange(uint32_t stage, const TextureLayout& layout, const uint8_t* guest,
                    uint32_t hash, uint32_t change) {
  uint32_t sampled = 0, lit = 0;
  CountLitSamples(layout, guest, &sampled, &lit);
  std::fprintf(stderr,
               "[PGRAPH-YUV] draw=%llu stage=%u change=%u off=%08X fmt=%02X size=%ux%u "
               "hash=%08X lit=%u/%u\n",
               DrawNumber(), stage, change, layout.address, layout.code, layout.width,
               layout.height, hash, lit, sampled);
  std::fflush(stderr);
}

// Level 0 converted as the upload converts it, into a picture of its own: the host texture may
// not be readable, and the file shows exactly the guest bytes that changed.
void DumpYuvPicture(const char* prefix, const TextureLayout& layout, const uint8_t* guest) {
  const size_t pitch = size_t{layout.width} * 4;
  std::unique_ptr<uint8_t[]> picture(new (std::nothrow) uint8_t[pitch * layout.rows]);
  if (!picture) return;
  for (uint32_t r = 0; r < layout.rows; ++r) {
    nv2a_ConvertYuvRow(picture.get() + r * pitch,
                       guest + layout.address + size_t{r} * layout.pitch, layout.width,
                       layout.yuvUFirst);
  }
  nv2a_DumpImageTga(prefix, Nv2aLockedLevel{static_cast<uint32_t>(pitch), picture.get()},
                    layout.width, layout.rows, g_yuvDumpIndex++);
}

void PackedYuvRows(const TextureRowSwitches& s, uint32_t stage, const TextureLayout& layout,
                   const uint8_t* guest) {
  YuvStage& seen = g_yuvStages[stage];
  const bool traceWanted = s.yuvTrace && seen.traced < kYuvTraceCap;
  const bool dumpWanted = s.yuvDumpPrefix != nullptr && seen.dumped < kYuvDumpCap;
  if (!traceWanted && !dumpWanted) return;
  const uint32_t hash =
      nv2a_HashRowsFnv(guest, layout.address, layout.pitch, layout.rowBytes, layout.rows);
  if (seen.seen && seen.hash == hash) return;
  seen.seen = true;
  seen.hash = hash;
  if (traceWanted) TraceYuvChange(stage, layout, guest, hash, seen.traced++);
  if (dumpWanted) {
    ++seen.dumped;
    DumpYuvPicture(s.yuvDumpPrefix, layout, guest);
  }
}

void SkyTextureRow(const TextureLayout& layout, const uint8_t* guest) {
  uint8_t low = 0, high = 0;
  for (uint32_t r = 0; r < layout.rows; ++r) {
    const uint8_t* row = guest + layout.address + size_t{r} * layout.pitch;
    for (uint32_t x = 0; x + 1 < layout.rowBytes; x += 2) {
      low = row[x] > low ? row[x] : low;
      high = row[x + 1] > high ? row[x + 1] : high;
    }
  }
  std::fprintf(stderr,
               "[PGRAPH-SKY-TEX] stage2 draw=%llu off=%08X fmt=%02X size=%ux%u max=%02X/%02X\n",
               DrawNumber(), layout.address, layout.code, layout.width, layout.height, low, high);
  std::fflush(stderr);
}

// Level 0's rows as FNV-1a, on every request of the first draws.
void TextureBytesLine(uint32_t stage, const TextureLayout& layout, const uint8_t* guest) {
  std::fprintf(stderr,
               "[PGRAPH-D3D11] Texture stage%u bytes: draw=%llu off=%08X fmt=%02X %ux%u "
               "pitch=%u row_bytes=%u rows=%u fnv=%08X\n",
               stage, DrawNumber(), layout.address, layout.code, layout.width, layout.height,
               layout.pitch, layout.rowBytes, layout.rows,
               nv2a_HashRowsFnv(guest, layout.address, layout.pitch, layout.rowBytes,
                                layout.rows));
  std::fflush(stderr);
}

// The first bytes of the first texture asked for, once a run: enough to tell which guest
// memory the textures come from.
void TextureSourceLine(uint32_t stage, const TextureLayout& layout, const uint8_t* guest) {
  char sample[kSourceSampleBytes * 2 + 1] = {};
  const uint32_t count = layout.rowBytes < kSourceSampleBytes ? layout.rowBytes : kSourceSampleBytes;
  for (uint32_t i = 0; i < count; ++i) {
    std::snprintf(sample + 2 * i, 3, "%02X", guest[layout.address + i]);
  }
  std::fprintf(stderr,
               "[PGRAPH-D3D11] Guest texture stage%u source: off=%08X fmt=%02X %ux%u "
               "levels=%u cube=%u bytes=%s\n",
               stage, layout.address, layout.code, layout.width, layout.height, layout.levels,
               layout.cube ? 1u : 0u, sample);
  std::fflush(stderr);
}

}  // namespace

void nv2a_TraceTextureCreated(uint32_t stage, const TextureLayout& layout) {
  if (!Switches().textureTrace) return;
  std::fprintf(stderr,
               "[PGRAPH-D3D11] Guest texture stage%u created: off=%08X fmt=%02X %ux%u "
               "levels=%u cube=%u host=%u\n",
               stage, layout.address, layout.code, layout.width, layout.height, layout.levels,
               layout.cube ? 1u : 0u, layout.hostFormat);
  std::fflush(stderr);
}

void nv2a_TraceCubeUpload(uint32_t stage, const TextureLayout& layout, bool uploaded) {
  if (!Switches().textureTrace) return;
  std::fprintf(stderr,
               "[PGRAPH-D3D11] Guest texture stage%u cube upload: off=%08X fmt=%02X edge=%u "
               "levels=%u face_stride=%llu %s\n",
               stage, layout.address, layout.code, layout.width, layout.levels,
               static_cast<unsigned long long>(layout.faceStride),
               uploaded ? "ok" : "failed");
  std::fflush(stderr);
}

void nv2a_DumpGuestTexture(const TextureLayout& layout, const uint8_t* guest) {
  if (layout.kind == TextureKind::kCompressed) {
    nv2a_DumpTextureDds(guest, layout.address, layout.width, layout.height, layout.pitch,
                        layout.rowBytes, layout.rows, layout.code);
  } else if (layout.code == 0x12) {
    nv2a_DumpTextureTga(guest, layout.address, layout.width, layout.height, layout.pitch);
  }
}

void nv2a_TraceStageTexture(uint32_t stage, const TextureLayout& layout, const uint8_t* guest,
                            uint64_t guestSize) {
  const TextureRowSwitches& s = Switches();
  if (!s.yuvTrace && !s.skyTrace && !s.textureTrace && s.yuvDumpPrefix == nullptr) return;
  if (stage > 3 || guest == nullptr || layout.width == 0 || !LevelZeroInside(layout, guestSize)) {
    return;
  }
  if (layout.kind == TextureKind::kPackedYuv) PackedYuvRows(s, stage, layout, guest);
  const bool sixteenBit =
      layout.kind == TextureKind::kLinear16 || layout.kind == TextureKind::kSwizzled16;
  if (s.skyTrace && stage == kSkyStage && sixteenBit) SkyTextureRow(layout, guest);
  if (s.textureTrace && nv2a_Pgraph.counters.draws < kBytesLineDraws) {
    TextureBytesLine(stage, layout, guest);
  }
  if (s.textureTrace && !g_sourcePrinted) {
    g_sourcePrinted = true;
    TextureSourceLine(stage, layout, guest);
  }
}

void nv2a_ResetTextureRowsForTest() {
  for (YuvStage& stage : g_yuvStages) stage = YuvStage{};
  g_yuvDumpIndex = 0;
  g_sourcePrinted = false;
}

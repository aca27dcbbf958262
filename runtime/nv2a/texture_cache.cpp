// The texture cache: 256 host textures keyed by their guest registers, the texture last handed
// out per stage, and the content hash that decides whether guest bytes are uploaded again.
#include <cstdio>
#include <cstring>

#include "runtime/d3d/d3d.h"
#include "runtime/nv2a/nv2a_internal.h"

// Gives each enabled texture stage a host texture holding its current guest bytes, converting
// those bytes again only when their hash has changed. A request decodes the stage's registers,
// looks for an entry with the same address, format, rect and pitch, and either returns it at once
// or hashes guest memory and compares. On a miss the least recently stamped slot is emptied and
// given a new texture. The cache entries own the texture references, while the stage bindings hold
// plain copies of the pointers. All of this state is global and used without a lock.
TextureCacheEntry nv2a_TextureCache[kTextureCacheEntries] = {};
StageTextureBinding nv2a_StageBindings[4] = {};
TextureCacheStats nv2a_TextureCacheCounters = {};

namespace {

// Grows by one per use, so a larger stamp means a more recent request; empty slots hold 0.
uint64_t g_stamp = 0;

constexpr uint64_t kPrime1 = 0x9E3779B185EBCA87ull;
constexpr uint64_t kPrime2 = 0xC2B2AE3D27D4EB4Full;
constexpr uint64_t kPrime3 = 0x165667B19E3779F9ull;
constexpr uint64_t kPrime4 = 0x85EBCA77C2B2AE63ull;

uint64_t Rotl(uint64_t value, int bits) {
  // Needs bits between 1 and 63, since a shift by 64 is undefined; the callers pass 23 and 27.
  return (value << bits) | (value >> (64 - bits));
}

// Copied through memcpy because a row may start at an address that is not a multiple of 8.
uint64_t Load64(const uint8_t* p) {
  uint64_t word;
  std::memcpy(&word, p, 8);
  return word;  // the host is little-endian, as the guest is
}

// The products here and in Merge wrap modulo 2^64, which is well defined for unsigned values.
uint64_t Lane(uint64_t lane, uint64_t word) {
  return Rotl(lane ^ (word * kPrime1), 27) * kPrime2;
}

uint64_t Merge(uint64_t h, uint64_t lane) {
  return Rotl(h ^ lane, 23) * kPrime1 + kPrime3;
}

uint64_t NextStamp() {
  return ++g_stamp;
}

// The remaining kinds, linear and packed YUV, are hashed at every request that reaches the cache.
bool StaticKind(TextureKind kind) {
  return kind == TextureKind::kCompressed || kind == TextureKind::kSwizzled32 ||
         kind == TextureKind::kSwizzled16;
}

// Zeta surfaces the host drew into since their last download, whose guest range the texture
// reads, are written back first so the upload sees the host's depth.
void DownloadOverlappingZeta(const TextureLayout& layout) {
  const uint64_t begin = layout.address;
  const uint64_t end = begin + layout.totalBytes;
  for (PgraphZetaSurface& zeta : nv2a_Surfaces.zeta) {
    if (zeta.inUse == 0 || zeta.writeSerial == 0 || zeta.writeSerial == zeta.downloadedSerial)
      continue;
    // Antialias mode 2 doubles the rows held in memory: a logical height of 480 covers 960 rows.
    // The 64-bit arithmetic keeps large ends from wrapping.
    const uint64_t rows = uint64_t{zeta.logicalHeight} * (zeta.antialias == 2 ? 2 : 1);
    const uint64_t zetaEnd = uint64_t{zeta.offset} + uint64_t{zeta.pitch} * rows;
    // Both ranges exclude their end, so a surface that ends exactly where the texture begins is
    // not downloaded.
    if (zeta.offset < end && begin < zetaEnd) nv2a_DownloadZeta(&zeta);
  }
}

// KESTRION_TRACE_TEXTURE_PERF counts as on when it is set at all.
bool PerfTraceOn() {
  return nv2a_EnvSwitch("KESTRION_TRACE_TEXTURE_PERF") != nullptr;
}

int64_t CounterNow() {
  int64_t count = 0;
  return nv2a_ClockCounter(&count) ? count : 0;
}

// Mip levels are packed one after another, so a chain is hashed as a single row of totalBytes. A
// single level goes row by row and leaves out the padding: with rowBytes 256 and pitch 320,
// changes in the last 64 bytes of a row cause no upload.
uint64_t HashContents(const TextureLayout& layout, const uint8_t* guest) {
  const bool whole = layout.levels > 1;
  const uint32_t rowBytes = whole ? static_cast<uint32_t>(layout.totalBytes) : layout.rowBytes;
  const uint32_t rows = whole ? 1 : layout.rows;
  TextureCacheStats& stats = nv2a_TextureCacheCounters;
  ++stats.hashes;
  stats.hashedBytes += uint64_t{rowBytes} * rows;
  const bool timed = PerfTraceOn();
  const int64_t start = timed ? CounterNow() : 0;
  const uint64_t hash = nv2a_HashTextureRows(guest, layout.address, whole ? rowBytes : layout.pitch,
                                             rowBytes, rows);
  if (timed) {
    const int64_t ticks = CounterNow() - start;
    nv2a_ReportTexturePerf(uint64_t{rowBytes} * rows, ticks > 0 ? static_cast<uint64_t>(ticks) : 0,
                           false);
  }
  return hash;
}

TextureCacheEntry* FindEntry(const TextureLayout& layout, uint32_t format, uint32_t rect) {
  for (TextureCacheEntry& entry : nv2a_TextureCache) {
    if (entry.texture != nullptr && entry.address == layout.address && entry.format == format &&
        entry.rect == rect && entry.pitch == layout.pitch)
      return &entry;
  }
  return nullptr;
}

// Takes the first empty slot, and only when there is none the one with the smallest stamp. The
// caller must release what the slot holds before reusing it.
TextureCacheEntry& ChooseVictim() {
  TextureCacheEntry* oldest = &nv2a_TextureCache[0];
  for (TextureCacheEntry& entry : nv2a_TextureCache) {
    if (entry.texture == nullptr) return entry;
    if (entry.stamp < oldest->stamp) oldest = &entry;
  }
  return *oldest;
}

// The whole slot is zeroed, so the next texture inherits no uploaded flag, hash or generation.
void ReleaseEntry(TextureCacheEntry& entry) {
  if (entry.texture != nullptr) entry.texture->ops->Release(entry.texture);
  entry = TextureCacheEntry{};
}

HRESULT CreateEntryTexture(HostD3DDevice* device, const TextureLayout& layout,
                           HostTexture** out) {
  // One side length is enough, because decoding refuses cube maps whose width and height differ.
  if (layout.cube)
    return d3d8_CreateCubeTexture(layout.width, layout.levels, 0, layout.hostFormat, 0, out);
  return device->ops->CreateTexture(device, layout.width, layout.height, layout.levels, 0,
                                    layout.hostFormat, out);
}

// Takes no reference on the texture. The lastHash and valid fields are left alone here and set
// only after an upload.
void Bind(uint32_t stage, const TextureCacheEntry& entry) {
  StageTextureBinding& binding = nv2a_StageBindings[stage];
  binding.texture = entry.texture;
  binding.address = entry.address;
  binding.format = entry.format;
  binding.rect = entry.rect;
  binding.pitch = entry.pitch;
}

}  // namespace

// Each row is eaten in 32-byte blocks, then 8-byte words, then single bytes: 45 bytes make one
// block, one word and five bytes. The running hash carries over from row to row, so the order of
// rows counts.
uint64_t nv2a_HashTextureRows(const uint8_t* base, uint32_t address, uint32_t pitch,
                              uint32_t rowBytes, uint32_t rows) {
  uint64_t h = kPrime1;
  for (uint32_t r = 0; r < rows; ++r) {
    const uint8_t* row = base + address + size_t{r} * pitch;
    uint32_t j = 0;
    if (rowBytes >= 32) {
      // The lanes start from the running hash, which carries the earlier rows into this one.
      uint64_t a = h, b = h ^ kPrime2, c = h ^ kPrime3, d = h ^ kPrime4;
      for (; j + 32 <= rowBytes; j += 32) {
        a = Lane(a, Load64(row + j));
        b = Lane(b, Load64(row + j + 8));
        c = Lane(c, Load64(row + j + 16));
        d = Lane(d, Load64(row + j + 24));
      }
      h = Merge(h, a);
      h = Merge(h, b);
      h = Merge(h, c);
      h = Merge(h, d);
    }
    for (; j + 8 <= rowBytes; j += 8) {
      uint64_t k = Load64(row + j);
      k ^= k >> 33;
      k *= 0xFF51AFD7ED558CCDull;
      k ^= k >> 33;
      h = Rotl(k ^ h, 27) * 5 + 0x52DCE729;
    }
    for (; j < rowBytes; ++j) h = (h ^ row[j]) * 0x100000001B3ull;
    // Row number in the upper half and row length in the lower tie the hash to the shape as well
    // as the bytes.
    h ^= (uint64_t{r} << 32) + rowBytes;
  }
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53ull;
  h ^= h >> 33;
  return h;
}

HostTexture* nv2a_PrepareStageTexture(HostD3DDevice* device, uint32_t stage) {
  // The stage number is tested first because it indexes the register array; bit 30 of control0
  // enables the stage.
  if (stage > 3 || (nv2a_Pgraph.stages[stage].control0 & (1u << 30)) == 0) return nullptr;
  bool overridden = false;
  HostTexture* override =
      nv2a_LookupTextureOverride(device, nv2a_StageTextureAddress(stage), &overridden);
  // An override is returned as it is, even when null, and leaves cache and bindings untouched.
  if (overridden) return override;
  TextureLayout layout{};
  if (device == nullptr || !nv2a_DecodeStageTexture(stage, &layout)) return nullptr;
  const uint8_t* guest = nv2a_GetState()->vramBase;
  // Must come before the hashing below, or the old bytes would still match and the new depth would
  // not be uploaded.
  if (nv2a_SwitchOn("KESTRION_ENABLE_SURFACE_DEPTH_READBACK")) DownloadOverlappingZeta(layout);
  nv2a_TraceStageTexture(stage, layout, guest, nv2a_GetState()->vramSize);

  const PgraphTextureStage& registers = nv2a_Pgraph.stages[stage];
  const uint32_t generation = nv2a_Surfaces.frameGeneration;
  TextureCacheEntry* entry = FindEntry(layout, registers.format, registers.imageRect);
  if (entry != nullptr) {
    entry->stamp = NextStamp();
    // Static kinds skip the hash only within the generation of their last hashing, so a guest
    // rewrite in place shows from the next frame on, wherever the texture is bound.
    if (entry->uploaded != 0 && StaticKind(layout.kind) && entry->generation == generation &&
        nv2a_EnvSwitch("KESTRION_VALIDATE_STATIC_TEXTURES") == nullptr) {
      entry->stamp = NextStamp();
      Bind(stage, *entry);
      ++nv2a_TextureCacheCounters.fastHits;
      if (PerfTraceOn()) nv2a_ReportTexturePerf(0, 0, true);
      return entry->texture;
    }
  }
  // Static kinds get here on a miss, before a first successful upload, or in a new generation:
  // once hashed in generation 7 they skip this until 8.
  const uint64_t hash = HashContents(layout, guest);
  if (entry == nullptr) {
    entry = &ChooseVictim();
    ReleaseEntry(*entry);
    entry->address = layout.address;
    entry->format = registers.format;
    entry->rect = registers.imageRect;
    entry->pitch = layout.pitch;
    entry->stamp = NextStamp();
    HostTexture* texture = nullptr;
    const HRESULT hr = CreateEntryTexture(device, layout, &texture);
    if (FAILED(hr) || texture == nullptr) {
      std::fprintf(stderr,
                   "[PGRAPH-D3D11] Guest texture stage%u create failed: hr=0x%08X off=%08X "
                   "fmt=%02X %ux%u levels=%u cube=%u\n",
                   stage, static_cast<unsigned>(hr), layout.address, layout.code, layout.width,
                   layout.height, layout.levels, layout.cube ? 1u : 0u);
      if (texture != nullptr) texture->ops->Release(texture);
      *entry = TextureCacheEntry{};
      // The slot's former texture is already released, so a failed creation leaves the slot empty
      // and the next request tries again.
      return nullptr;
    }
    entry->texture = texture;
    nv2a_TraceTextureCreated(stage, layout);
  }
  Bind(stage, *entry);
  // The generation is recorded only once the texture holds these contents: a failed upload is
  // hashed and tried again at the next request.
  if (entry->uploaded != 0 && entry->hash == hash) {
    // Unchanged contents count as checked for this generation, which opens the early return above
    // to later requests for static kinds.
    entry->generation = generation;
    return entry->texture;
  }
  const bool uploaded = nv2a_UploadTexture(entry->texture, layout, guest);
  if (layout.cube) nv2a_TraceCubeUpload(stage, layout, uploaded);
  if (!uploaded) return nullptr;
  nv2a_DumpGuestTexture(layout, guest);
  entry->generation = generation;
  ++nv2a_TextureCacheCounters.uploads;
  // Stores the hash taken before the upload, the value the next request's hash is compared with.
  entry->hash = hash;
  entry->uploaded = 1;
  nv2a_StageBindings[stage].lastHash = hash;
  nv2a_StageBindings[stage].valid = 1;
  return entry->texture;
}

// The bindings are cleared along with the entries because their pointers would otherwise outlive
// the released references. The stamp and the counters keep their values.
void nv2a_ReleaseTextureCache() {
  for (TextureCacheEntry& entry : nv2a_TextureCache) ReleaseEntry(entry);
  for (StageTextureBinding& binding : nv2a_StageBindings) binding = StageTextureBinding{};
}

// The texture dump writers: block-compressed textures as DDS, 32-bit linear and converted
// textures as TGA, host textures as raw texel rows with a description file, and the once-a-second
// texture hashing figures. Every read of guest memory is checked against guest RAM first.
#include <windows.h>
#include <d3d11.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/core/core.h"
#include "runtime/nv2a/nv2a_internal.h"

namespace {

// Writes textures to disk for debugging, with each path ending in WriteRows, which strips the row
// padding. Guest textures pass through DumpGuestRows, which applies the switches, checks the rows
// against guest RAM and remembers the address. Host textures are first copied by
// nv2a_ReadHostTexture into memory the CPU can read and then handed to a callback. The address
// lists and the performance sums are file-wide state without a lock.
constexpr uint32_t kDumpListSize = 16;

// Addresses already dumped, one list per kind of dump.
struct DumpList {
  uint32_t addresses[kDumpListSize];
  uint32_t count;
};
// The lists are separate, so one address can be dumped once in each of the three forms.
DumpList g_ddsDumps;
DumpList g_tgaDumps;
DumpList g_convertedDumps;

bool g_ramInstalled = false;
Nv2aGuestRam g_ram{};

// Sums since lastReport. The ticks are in performance-counter units, while lastReport is in
// milliseconds.
struct PerfSums {
  uint64_t hashes, bytes, ticks, fastHits;
  uint64_t lastReport;
  bool started;
};
PerfSums g_perf;

bool Listed(const DumpList& list, uint32_t address) {
  for (uint32_t i = 0; i < list.count; ++i) {
    if (list.addresses[i] == address) return true;
  }
  return false;
}

// The prefix and the address filter shared by the DDS and TGA dumps; false when this address is
// not to be dumped (again).
bool DumpWanted(const DumpList& list, uint32_t address, const char** prefix) {
  *prefix = nv2a_EnvSwitch("KESTRION_DUMP_TEXTURE_PREFIX");
  if (*prefix == nullptr || (*prefix)[0] == '\0') return false;
  const char* only = nv2a_EnvSwitch("KESTRION_DUMP_TEXTURE_OFFSET");
  // The switch is read as hexadecimal and cut to 27 bits like the caller's address, so 8248A380
  // matches 0248A380.
  if (only != nullptr &&
      (static_cast<uint32_t>(std::strtoul(only, nullptr, 16)) & 0x7FFFFFF) != address) {
    return false;
  }
  // A full list ends this kind of dump for the rest of the run, which bounds the number of files
  // at 16.
  return list.count < kDumpListSize && !Listed(list, address);
}

// Stores the low byte first whatever the host's byte order, as TGA and DDS headers need. Bits
// above 15 are dropped, so callers check the size beforehand.
void PutU16(uint8_t* at, uint32_t value) {
  at[0] = static_cast<uint8_t>(value);
  at[1] = static_cast<uint8_t>(value >> 8);
}
void PutU32(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

void TgaHeader(uint8_t header[18], uint32_t width, uint32_t height) {
  std::memset(header, 0, 18);
  header[2] = 2;  // uncompressed true colour
  PutU16(header + 12, width);
  PutU16(header + 14, height);
  header[16] = 32;
  header[17] = 0x28;  // top-left origin, 8 alpha bits
}

// Writes a header and rows read at a pitch; false when any write or the close failed.
bool WriteRows(const char* path, const uint8_t* header, size_t headerBytes, const uint8_t* rows,
               size_t pitch, uint32_t rowBytes, uint32_t rowCount) {
  FILE* file = std::fopen(path, "wb");
  if (file == nullptr) return false;
  // Raw dumps pass a null header with length 0; zero bytes written then equals zero bytes asked
  // for.
  bool ok = std::fwrite(header, 1, headerBytes, file) == headerBytes;
  for (uint32_t r = 0; ok && r < rowCount; ++r) {
    ok = std::fwrite(rows + r * pitch, 1, rowBytes, file) == rowBytes;
  }
  // The close comes first in the expression so that it also runs after a failed write; the other
  // order would leave the file open.
  return std::fclose(file) == 0 && ok;
}

// Writes a header and guest rows read at a pitch to "<prefix>-<address>.<extension>" once per
// address, as the dump switches ask; false when the address is not wanted, the rows leave guest
// RAM or the file could not be written.
bool DumpGuestRows(DumpList& list, const char* extension, const uint8_t* header,
                   size_t headerBytes, const uint8_t* guestBase, uint32_t address, uint32_t pitch,
                   uint32_t rowBytes, uint32_t rows, uint32_t width, uint32_t height) {
  const char* prefix = nullptr;
  address &= 0x7FFFFFF;
  if (guestBase == nullptr || !DumpWanted(list, address, &prefix)) return false;
  // The whole range is checked before the first byte is read, because the rows are read straight
  // from guest memory.
  if (!nv2a_GuestRowsInside(nv2a_DiagGuestRam().size, address, pitch, rowBytes, rows)) {
    return false;
  }
  char path[MAX_PATH];
  if (!nv2a_FormatCapturePath(path, sizeof path, "texture dump", "%s-%08X.%s", prefix, address,
                              extension)) {
    return false;
  }
  // Recorded before writing, so a path that cannot be written is not tried again for this address.
  // A name that did not fit leaves the address unlisted.
  list.addresses[list.count++] = address;
  if (!WriteRows(path, header, headerBytes, guestBase + address, pitch, rowBytes, rows)) {
    return false;
  }
  std::fprintf(stderr, "[PGRAPH-TEXTURE] dumped %s %ux%u\n", path, width, height);
  std::fflush(stderr);
  return true;
}

// All four formats use 4 bytes a texel, which nv2a_WriteRawDump relies on when it computes the row
// length as width * 4.
bool RawFormatSupported(uint32_t format) {
  return format == DXGI_FORMAT_R8G8B8A8_UNORM || format == DXGI_FORMAT_R24G8_TYPELESS ||
         format == DXGI_FORMAT_D24_UNORM_S8_UINT || format == DXGI_FORMAT_B8G8R8A8_UNORM;
}

void PrintUnsupported(uint32_t index, const char* label, uint32_t format) {
  std::fprintf(stderr, "[SATELLITE-RAW] index=%u label=%s unsupported=%u\n", index, label,
               format);
  std::fflush(stderr);
}

struct RawDumpCall {
  const char* prefix;
  const char* label;
  uint32_t index;
};

// Adapts nv2a_WriteRawDump to the callback of nv2a_ReadHostTexture. The call record lives on the
// caller's stack, which is enough because the callback runs before that function returns.
void WriteRawFromImage(const Nv2aTexelImage& image, void* context) {
  const RawDumpCall* call = static_cast<const RawDumpCall*>(context);
  nv2a_WriteRawDump(call->prefix, image, call->label, call->index);
}

}  // namespace

Nv2aGuestRam nv2a_DiagGuestRam() {
  if (g_ramInstalled) return g_ram;
  return {xbox_GetMemoryBase(), xbox_GetMemoryBase() != nullptr ? xbox_GuestRamSize() : 0u};
}

// Installs a copy of the description in place of the emulated machine's memory; null goes back to
// the machine's own.
void nv2a_SetDiagGuestRam(const Nv2aGuestRam* ram) {
  g_ramInstalled = ram != nullptr;
  g_ram = ram != nullptr ? *ram : Nv2aGuestRam{};
}

bool nv2a_GuestRowsInside(uint64_t ramSize, uint32_t address, uint32_t pitch, uint32_t rowBytes,
                          uint32_t rows) {
  // Without any bytes to read, it is enough that the start is not beyond the end.
  if (rows == 0 || rowBytes == 0) return address <= ramSize;
  // The last row counts its bytes and not its full pitch, so padding after it may lie outside.
  // Address 0x1000 with pitch 256, 64 bytes a row and 4 rows ends at 4096 + 768 + 64 = 4928. The
  // sum is 64-bit so that it cannot wrap and pass the test.
  const uint64_t last = uint64_t{address} + uint64_t{rows - 1} * pitch + rowBytes;
  return last <= ramSize;
}

bool nv2a_DumpTextureDds(const uint8_t* guestBase, uint32_t address, uint32_t width,
                         uint32_t height, uint32_t pitch, uint32_t rowBytes, uint32_t rows,
                         uint32_t code) {
  uint8_t header[128] = {'D', 'D', 'S', ' '};
  // Offsets below count from the size field that follows the 4-byte magic: 4 + 124 gives the 128
  // bytes of the array.
  uint8_t* h = header + 4;
  PutU32(h + 0, 124);
  PutU32(h + 4, 0x81007);
  PutU32(h + 8, height);
  PutU32(h + 12, width);
  // Rows are rows of blocks here, so this product is the size of the compressed data and not width
  // times height.
  PutU32(h + 16, rowBytes * rows);
  PutU32(h + 24, 1);  // one level
  uint8_t* format = h + 72;
  PutU32(format + 0, 32);
  PutU32(format + 4, 4);  // four-character code
  std::memcpy(format + 8, code == 0x0C ? "DXT1" : code == 0x0E ? "DXT3" : "DXT5", 4);
  PutU32(h + 104, 0x1000);
  return DumpGuestRows(g_ddsDumps, "dds", header, sizeof header, guestBase, address, pitch,
                       rowBytes, rows, width, height);
}

bool nv2a_DumpTextureTga(const uint8_t* guestBase, uint32_t address, uint32_t width,
                         uint32_t height, uint32_t pitch) {
  // The TGA header has 16 bits for each dimension, and a larger size would be cut to a wrong one.
  if (width > 0xFFFF || height > 0xFFFF) return false;
  uint8_t header[18];
  TgaHeader(header, width, height);
  return DumpGuestRows(g_tgaDumps, "tga", header, sizeof header, guestBase, address, pitch,
                       width * 4, height, width, height);
}

bool nv2a_DumpImageTga(const char* prefix, const Nv2aLockedLevel& level, uint32_t width,
                       uint32_t height, uint32_t index) {
  if (prefix == nullptr || prefix[0] == '\0' || level.bits == nullptr) return false;
  // A pitch shorter than a row of 4-byte texels would make each row run into the next and the last
  // one past the level.
  if (width > 0xFFFF || height > 0xFFFF || level.pitch < width * 4) return false;
  char path[MAX_PATH];
  if (!nv2a_FormatCapturePath(path, sizeof path, "converted frame", "%s-%04u.tga", prefix,
                              index)) {
    return false;
  }
  uint8_t header[18];
  TgaHeader(header, width, height);
  if (!WriteRows(path, header, sizeof header, static_cast<const uint8_t*>(level.bits),
                 level.pitch, width * 4, height)) {
    return false;
  }
  std::fprintf(stderr, "[PGRAPH-YUV] dumped converted frame %s\n", path);
  std::fflush(stderr);
  return true;
}

bool nv2a_DumpConvertedTexture(uint32_t address, const Nv2aLockedLevel& level, uint32_t width,
                               uint32_t height) {
  const char* prefix = nullptr;
  address &= 0x7FFFFFF;
  if (level.bits == nullptr || !DumpWanted(g_convertedDumps, address, &prefix)) return false;
  // Listed before writing: a file that cannot be written is not tried at every upload.
  const uint32_t index = g_convertedDumps.count;
  // The index was read before the increment, so files count from 0000, and a failed write still
  // uses up its number.
  g_convertedDumps.addresses[g_convertedDumps.count++] = address;
  return nv2a_DumpImageTga(prefix, level, width, height, index);
}

void nv2a_ReportTexturePerf(uint64_t bytes, uint64_t ticks, bool fastHit) {
  const uint64_t now = nv2a_ClockTickCount();
  // The first call sets the start of the interval; otherwise it would be measured from zero and a
  // report would come at once.
  if (!g_perf.started) {
    g_perf.started = true;
    g_perf.lastReport = now;
  }
  if (fastHit) {
    ++g_perf.fastHits;
  } else {
    ++g_perf.hashes;
    g_perf.bytes += bytes;
    g_perf.ticks += ticks;
  }
  const uint64_t interval = now - g_perf.lastReport;
  // Reports are made from within calls, so a quiet spell lengthens the interval. The line prints
  // the true length for that reason.
  if (interval < 1000) return;
  const int64_t frequency = nv2a_ClockFrequency();
  // At a frequency of 10,000,000, 25,000 ticks are 2.5 ms. A frequency of zero or less prints 0
  // instead of dividing by it.
  const double hashMs =
      frequency > 0 ? static_cast<double>(g_perf.ticks) * 1000.0 / static_cast<double>(frequency)
                    : 0.0;
  std::fprintf(stderr,
               "[PGRAPH-TEXTURE-PERF] hashes=%llu bytes=%llu hash_ms=%.3f fast_hits=%llu "
               "interval_ms=%llu generation=%u\n",
               static_cast<unsigned long long>(g_perf.hashes),
               static_cast<unsigned long long>(g_perf.bytes), hashMs,
               static_cast<unsigned long long>(g_perf.fastHits),
               static_cast<unsigned long long>(interval), nv2a_Surfaces.frameGeneration);
  std::fflush(stderr);
  g_perf.hashes = g_perf.bytes = g_perf.ticks = g_perf.fastHits = 0;
  g_perf.lastReport = now;
}

const char* nv2a_RawDumpPrefix() {
  const char* prefix = nv2a_EnvSwitch("KESTRION_CAPTURE_SATELLITE_PASS_PREFIX");
  // Only a null satellite prefix falls through to the gameplay prefix, and then only when one of
  // these four captures is on. An empty satellite prefix therefore turns raw dumps off.
  if (prefix == nullptr &&
      (nv2a_EnvSwitch("KESTRION_CAPTURE_CANVAS_MASK") != nullptr ||
       nv2a_EnvSwitch("KESTRION_CAPTURE_SHADER_HASH") != nullptr ||
       nv2a_EnvSwitch("KESTRION_CAPTURE_SHADOW_QUAD") != nullptr ||
       nv2a_EnvSwitch("KESTRION_CAPTURE_GAMEPLAY_GEOMETRY_ONLY") != nullptr)) {
    prefix = nv2a_EnvSwitch("KESTRION_CAPTURE_GAMEPLAY_DRAW_PREFIX");
  }
  return prefix != nullptr && prefix[0] != '\0' ? prefix : nullptr;
}

bool nv2a_WriteRawDump(const char* prefix, const Nv2aTexelImage& image, const char* label,
                       uint32_t index) {
  if (prefix == nullptr || label == nullptr) return false;
  if (!RawFormatSupported(image.dxgiFormat)) {
    PrintUnsupported(index, label, image.dxgiFormat);
    return false;
  }
  // Computed in 64 bits so a large width cannot wrap below the pitch and slip through the test.
  const uint64_t rowBytes = uint64_t{image.width} * 4;
  if (image.bits == nullptr || rowBytes > image.rowPitch) return false;
  char path[MAX_PATH];
  char textPath[MAX_PATH];
  if (!nv2a_FormatCapturePath(path, sizeof path, "raw dump", "%s-%02u-%s.raw", prefix, index,
                              label) ||
      !nv2a_FormatCapturePath(textPath, sizeof textPath, "raw dump", "%s-%02u-%s.raw.txt",
                              prefix, index, label)) {
    return false;
  }
  const bool complete = WriteRows(path, nullptr, 0, image.bits, image.rowPitch,
                                  static_cast<uint32_t>(rowBytes), image.height);
  // The description is written even when the rows failed, and its complete=0 marks the raw file as
  // partial.
  if (FILE* text = std::fopen(textPath, "wb")) {
    std::fprintf(text, "width=%u height=%u dxgi_format=%u row_bytes=%u draw=%u vsh=%08X complete=%d\n",
                 image.width, image.height, image.dxgiFormat, static_cast<uint32_t>(rowBytes),
                 nv2a_Pgraph.counters.draws, nv2a_Pgraph.programHash, complete ? 1 : 0);
    std::fclose(text);
  }
  std::fprintf(stderr, "[SATELLITE-RAW] index=%u label=%s size=%ux%u format=%u complete=%d\n",
               index, label, image.width, image.height, image.dxgiFormat, complete ? 1 : 0);
  std::fflush(stderr);
  return complete;
}

long nv2a_ReadHostTexture(void* texture, void (*use)(const Nv2aTexelImage& image, void* context),
                          void* context, bool* created) {
  // Lets the caller tell a failed staging copy from a failed map, since both return an error code.
  if (created != nullptr) *created = false;
  ID3D11Texture2D* source = static_cast<ID3D11Texture2D*>(texture);
  if (source == nullptr) return E_POINTER;
  ID3D11Device* device = nullptr;
  source->GetDevice(&device);
  if (device == nullptr) return E_POINTER;
  ID3D11DeviceContext* immediate = nullptr;
  device->GetImmediateContext(&immediate);
  D3D11_TEXTURE2D_DESC description;
  source->GetDesc(&description);
  // A staging texture may have no bind flags and must ask for CPU access; size, format and level
  // count stay those of the source, as CopyResource requires.
  description.Usage = D3D11_USAGE_STAGING;
  description.BindFlags = 0;
  description.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
  description.MiscFlags = 0;
  ID3D11Texture2D* staging = nullptr;
  HRESULT result = immediate != nullptr ? device->CreateTexture2D(&description, nullptr, &staging)
                                        : E_POINTER;
  if (SUCCEEDED(result)) {
    if (created != nullptr) *created = true;
    immediate->CopyResource(staging, source);
    D3D11_MAPPED_SUBRESOURCE mapped{};
    // Without the do-not-wait flag, Map waits until the copy has finished. The mapped pointer is
    // valid until Unmap, so the callback must not keep it.
    result = immediate->Map(staging, 0, D3D11_MAP_READ, 0, &mapped);
    if (SUCCEEDED(result)) {
      const Nv2aTexelImage image{description.Width, description.Height,
                                 static_cast<uint32_t>(description.Format), mapped.RowPitch,
                                 static_cast<const uint8_t*>(mapped.pData)};
      use(image, context);
      immediate->Unmap(staging, 0);
    }
    staging->Release();
  }
  // GetDevice and GetImmediateContext each added a reference that has to be given back. The source
  // texture is borrowed and not released.
  if (immediate != nullptr) immediate->Release();
  device->Release();
  return SUCCEEDED(result) ? 0 : static_cast<long>(result);
}

void nv2a_DumpTextureRaw(void* texture, const char* label, uint32_t index) {
  const char* prefix = nv2a_RawDumpPrefix();
  if (texture == nullptr || prefix == nullptr || label == nullptr) return;
  D3D11_TEXTURE2D_DESC description;
  static_cast<ID3D11Texture2D*>(texture)->GetDesc(&description);
  // Tested before the read-back, which spares a staging texture and a copy whose result would be
  // refused.
  if (!RawFormatSupported(description.Format)) {
    PrintUnsupported(index, label, description.Format);
    return;
  }
  RawDumpCall call{prefix, label, index};
  const long result = nv2a_ReadHostTexture(texture, &WriteRawFromImage, &call, nullptr);
  if (result != 0) {
    std::fprintf(stderr, "[SATELLITE-RAW] index=%u label=%s failed=%08lX\n", index, label,
                 static_cast<unsigned long>(result));
    std::fflush(stderr);
  }
}

// Clears the lists and sums but keeps any RAM description installed through nv2a_SetDiagGuestRam.
void nv2a_ResetDumpsForTest() {
  g_ddsDumps = DumpList{};
  g_tgaDumps = DumpList{};
  g_convertedDumps = DumpList{};
  g_perf = PerfSums{};
}

// Figures of the texture path: the upload's conversions of a 1024 x 1024 level (unswizzle,
// 16-to-32 expansion, the red/blue exchange, packed YUV) in MB/s of host bytes written against
// memcpy of the same bytes (in turns, best of each), the content hash in MB/s, one cache
// request on the fast path and as a hashed hit (ns), and the CPU depth/colour conversions of a
// 1280 x 960 surface (MB/s).
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "bench/bench_clock.h"
#include "runtime/nv2a/nv2a_internal.h"
#include "tests/fixtures/gpu_memory.h"
#include "tests/nv2a/recording_textures.h"
#include "tests/nv2a/texture_fixture.h"

namespace {

// Timed results are added here; because it is volatile, the compiler has to keep the work that
// produced them.
volatile uint32_t sink = 0;
constexpr uint32_t kSource = 0x100000;
// 2^20 bytes, so each MB/s figure printed below counts in units of 1,048,576 bytes.
constexpr double kMb = 1024.0 * 1024.0;

// Gives the seconds of one memcpy of this size, the yardstick for the hash and surface figures.
// The buffers are static and filled before the timing, so allocation and first-touch page faults
// stay out of it.
double MemcpySeconds(size_t bytes) {
  static std::vector<uint8_t> from, to;
  from.assign(bytes, 0x5A);
  to.assign(bytes, 0);
  return kvbench::MedianSecondsPerCall(
      4,
      [&](uint32_t i) {
        // Changes one source byte per call, so that successive copies are not of identical data.
        from[i] = static_cast<uint8_t>(i);
        std::memcpy(to.data(), from.data(), bytes);
        return static_cast<uint32_t>(to[bytes / 2]);
      },
      sink);
}

// The conversion and memcpy of the same output bytes timed in turns, best of each: the machine
// is shared, and a round that lost the processor says nothing about either side.
template <typename Call>
void BestInTurns(Call convert, size_t bytes, double* convertSeconds, double* copySeconds) {
  // Both buffers are written in full here, before the first round. The size must be at least 12,
  // since each round writes from[round].
  std::vector<uint8_t> from(bytes, 0x5A), to(bytes, 0);
  *convertSeconds = *copySeconds = 1e9;
  for (int round = 0; round < 12; ++round) {
    double start = kvbench::Now();
    // The conversion's result enters the sum inside the timed span. A failed upload yields 0 and
    // its time still counts.
    sink = sink + convert();
    const double converted = kvbench::Now() - start;
    // Falls between the two timed spans, so neither side pays for it.
    from[round] = static_cast<uint8_t>(round);
    start = kvbench::Now();
    std::memcpy(to.data(), from.data(), bytes);
    const double copied = kvbench::Now() - start;
    sink = sink + to[bytes / 2];
    *convertSeconds = converted < *convertSeconds ? converted : *convertSeconds;
    *copySeconds = copied < *copySeconds ? copied : *copySeconds;
  }
}

// Uploads stage 0 into one memory texture again and again; host bytes written per second.
void BenchConversion(const char* name, uint32_t format, uint32_t control1, uint32_t rect,
                     kvtest::GpuMemory& gpu, nv2atest::RecordingTextures& device) {
  nv2atest::SetStage(0, kSource, format, nv2atest::Control0(), control1, rect);
  TextureLayout layout{};
  if (!nv2a_DecodeStageTexture(0, &layout)) {
    std::printf("%-28s decode failed\n", name);
    return;
  }
  HostTexture* texture = nullptr;
  device.Device()->ops->CreateTexture(device.Device(), layout.width, layout.height, 1, 0,
                                      layout.hostFormat, &texture);
  // A texture that could not be created ends this row without a printed line.
  if (texture == nullptr) return;
  // Counts output rather than source bytes, so a 16-to-32 expansion is rated by the 32-bit texels
  // it writes. A 1024 x 1024 level of 32-bit texels is 4096 x 1024 = 4,194,304 bytes, or 4 MB
  // here.
  const size_t bytes = size_t{nv2a_HostRowBytes(layout, 0)} * layout.rows;
  double seconds = 0, copy = 0;
  BestInTurns([&] { return nv2a_UploadTexture(texture, layout, gpu.Guest().Base()) ? 1u : 0u; },
              bytes, &seconds, &copy);
  // The ratio is copy time over conversion time: 1.00 matches memcpy, while a copy of 0.5 ms
  // against a conversion of 2 ms gives 0.25.
  std::printf("%-28s %8.0f MB/s   memcpy of the same %zu bytes %8.0f MB/s   ratio %.2f\n", name,
              bytes / seconds / kMb, bytes, bytes / copy / kMb, copy / seconds);
  texture->ops->Release(texture);
}

}  // namespace

int main() {
  kvtest::GpuMemory gpu;
  nv2atest::RecordingTextures device;
  if (!gpu.Ready()) return 1;
  // 8 MiB covers the largest reads made from it: 4 MiB for a 32-bit 1024 x 1024 level or the hash,
  // and 4,915,200 bytes for the surface below.
  const std::vector<uint8_t> pattern = nv2atest::Pattern(8u << 20, 1);
  gpu.Guest().Write(kSource, pattern.data(), static_cast<uint32_t>(pattern.size()));
  using nv2atest::Format;
  using nv2atest::Rect;

  std::printf("texture upload, 1024 x 1024, one level (host bytes written):\n");
  // Swizzled formats carry their size as powers of two (10 gives 1024) and leave the rectangle 0;
  // the linear ones pass it through Rect instead.
  BenchConversion("unswizzle 32-bit (0x06)", Format(0x06, 10, 10), 0, 0, gpu, device);
  BenchConversion("unswizzle+expand (0x28)", Format(0x28, 10, 10), 0, 0, gpu, device);
  BenchConversion("16-to-32 expansion (0x17)", Format(0x17, 10, 10), 0, 0, gpu, device);
  BenchConversion("linear copy (0x12)", 0x1200, 0, Rect(1024, 1024), gpu, device);
  BenchConversion("red/blue exchange (0x3F)", 0x3F00, 0, Rect(1024, 1024), gpu, device);
  BenchConversion("packed YUV (0x24)", 0x2400, 0, Rect(1024, 1024), gpu, device);
  BenchConversion("DXT1 block rows (0x0C)", Format(0x0C, 10, 10), 0, 0, gpu, device);

  const uint32_t hashBytes = 4u << 20;
  const double hash = kvbench::MedianSecondsPerCall(
      4,
      [&](uint32_t) {
        // Row length and pitch are both 4096, so the 1024 rows join into one unbroken 4 MiB run,
        // the same amount the memcpy beside it moves.
        return static_cast<uint32_t>(
            nv2a_HashTextureRows(gpu.Guest().Base(), kSource, 4096, 4096, hashBytes / 4096));
      },
      sink);
  const double hashCopy = MemcpySeconds(hashBytes);
  std::printf("nv2a_HashTextureRows 4 MiB   %8.0f MB/s   memcpy %8.0f MB/s\n",
              hashBytes / hash / kMb, hashBytes / hashCopy / kMb);

  nv2a_Surfaces.frameGeneration = 1;
  nv2atest::SetStage(0, kSource, Format(0x06, 8, 8), nv2atest::Control0());
  // This untimed request fills the cache entry, so the loop after it measures hits and not the
  // first upload.
  nv2a_PrepareStageTexture(device.Device(), 0);
  const double fast = kvbench::MedianSecondsPerCall(
      100000,
      [&](uint32_t) { return nv2a_PrepareStageTexture(device.Device(), 0) != nullptr ? 1u : 0u; },
      sink);
  std::printf("cache request, fast path (256 x 256 swizzled)     %8.1f ns\n", fast * 1e9);
  // Stage 1 reads the same guest bytes as stage 0 but as a linear texture, which takes the request
  // off the fast path.
  nv2atest::SetStage(1, kSource, 0x1200, nv2atest::Control0(), 0, Rect(256, 256));
  nv2a_PrepareStageTexture(device.Device(), 1);
  const double hashed = kvbench::MedianSecondsPerCall(
      200,
      [&](uint32_t) { return nv2a_PrepareStageTexture(device.Device(), 1) != nullptr ? 1u : 0u; },
      sink);
  std::printf("cache request, hashed hit (256 x 256 linear)      %8.1f ns\n", hashed * 1e9);
  nv2a_ReleaseTextureCache();

  const uint32_t width = 1280, height = 960;
  const size_t surfaceBytes = size_t{width} * height * 4;
  std::vector<uint8_t> colour(pattern.begin(), pattern.begin() + surfaceBytes);
  std::vector<uint32_t> words(size_t{width} * height);
  const double toDepth = kvbench::MedianSecondsPerCall(
      4,
      [&](uint32_t) {
        // Fills the words that the opposite conversion reads next, so this measurement has to come
        // first.
        nv2a_PackedColorRowsToDepth(words.data(), colour.data(), width * 4, width, height);
        return words[width];
      },
      sink);
  const double toColour = kvbench::MedianSecondsPerCall(
      4,
      [&](uint32_t) {
        nv2a_DepthRowsToPackedColor(colour.data(), words.data(), width, height);
        return static_cast<uint32_t>(colour[width]);
      },
      sink);
  const double surfaceCopy = MemcpySeconds(surfaceBytes);
  std::printf("packed colour to depth words 1280 x 960  %8.0f MB/s   memcpy %8.0f MB/s\n",
              surfaceBytes / toDepth / kMb, surfaceBytes / surfaceCopy / kMb);
  std::printf("depth words to packed colour 1280 x 960  %8.0f MB/s\n",
              surfaceBytes / toColour / kMb);
  return sink == 0xFFFFFFFF ? 1 : 0;
}

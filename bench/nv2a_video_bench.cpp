// Figures of the video overlay and the image blit: a 720 x 480 packed-YUV picture converted to
// BGRA by the overlay (MB/s of source bytes and milliseconds a picture, against the 16.7 ms of
// a 60 Hz frame) beside a plain copy of the same bytes, and one pass of the blit's checks with
// the surface lookups (nanoseconds), both with the recording device not recording; and the haze
// pass detection of one immediate draw, for a blur pass of the chain and for an ordinary quad
// (nanoseconds).
#include <cstdio>
#include <cstring>
#include <vector>

#include "bench/bench_clock.h"
#include "runtime/nv2a/nv2a_internal.h"
#include "tests/fixtures/colour_entry.h"
#include "tests/fixtures/gpu_memory.h"
#include "tests/fixtures/recording_device.h"

namespace {

volatile uint32_t sink = 0;

constexpr uint32_t kPictureBase = 0x400000;
constexpr uint32_t kWidth = 720, kHeight = 480, kPitch = kWidth * 2;

void PreparePicture(kvtest::GpuMemory& gpu) {
  uint32_t* r = gpu.State()->pvideo;
  r[0x700] = 1;
  r[0x900] = kPictureBase;
  r[0x908] = 0x01000000;
  r[0x920] = 0;
  r[0x928] = kWidth | (kHeight << 16);
  r[0x938] = r[0x940] = 0x100000;
  r[0x950] = kWidth | (kHeight << 16);
  r[0x958] = kPitch | (1u << 16);
  uint8_t* bytes = gpu.Guest().At<uint8_t>(kPictureBase);
  for (uint32_t i = 0; i < kPitch * kHeight; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + (i >> 11));
  // The report lines of the first pictures go out before anything is timed.
  for (int i = 0; i < 12; ++i) nv2a_ComposePvideoOverlay(nullptr);
}

void BenchOverlay(kvtest::GpuMemory& gpu) {
  PreparePicture(gpu);
  const double seconds = kvbench::MedianSecondsPerCall(
      50, [](uint32_t) { return static_cast<uint32_t>(nv2a_ComposePvideoOverlay(nullptr)); },
      sink);
  const double sourceMb = kPitch * kHeight / 1e6;
  std::printf("overlay YUY2 to BGRA 720x480: %.1f MB/s, %.2f ms a picture (frame 16.7 ms)\n",
              sourceMb / seconds, seconds * 1e3);

  // The same source bytes read and the same BGRA bytes written, without conversion.
  std::vector<uint8_t> out(kWidth * kHeight * 4);
  const uint8_t* in = gpu.Guest().At<uint8_t>(kPictureBase);
  const double copy = kvbench::MedianSecondsPerCall(
      50,
      [&](uint32_t) {
        std::memcpy(out.data(), in, kPitch * kHeight);
        std::memcpy(out.data() + kPitch * kHeight, in, kPitch * kHeight);
        return static_cast<uint32_t>(out[out.size() / 2]);
      },
      sink);
  std::printf("overlay baseline copy of the same bytes: %.1f MB/s, %.2f ms a picture\n",
              sourceMb / copy, copy * 1e3);
}

void BenchBlitChecks(kvtest::GpuMemory& gpu) {
  Nv2aState* s = gpu.State();
  gpu.WriteDmaObject(0x1000, 0x3D, 0, 0x03FFFFFF);
  s->surfaces2dObject = s->blitSurfacesObject = 0x2000;
  s->surfaces2dSourceDma = s->surfaces2dDestinationDma = 0x1000;
  s->surfaces2dColorFormat = 10;
  s->surfaces2dSourcePitch = s->surfaces2dDestinationPitch = 2560;
  s->surfaces2dSourceOffset = 0x100000;
  s->surfaces2dDestinationOffset = 0x300000;
  s->blitOperation = 3;
  s->blitPointIn = 8 | (4u << 16);
  s->blitPointOut = 16 | (2u << 16);
  s->blitSize = 64 | (16u << 16);
  // A full colour cache, the two surfaces of the copy last, so each lookup walks all of it.
  for (uint32_t i = 0; i < kColorSurfaceCount; ++i) {
    PgraphSurface& e = nv2a_Surfaces.color[i];
    const uint32_t offset = i == kColorSurfaceCount - 2   ? 0x100000
                            : i == kColorSurfaceCount - 1 ? 0x300000
                                                          : 0x1000000 + i;
    e = kvtest::ColourEntry(offset, 2560, 640, 480, 2, &e);
  }
  Nv2aBlitPlan plan;
  const double seconds = kvbench::MedianSecondsPerCall(
      1000000,
      [&](uint32_t) { return nv2a_PlanImageBlit(s, &plan) == nullptr ? 1u : 0u; }, sink);
  std::printf("blit checks of a copy between cached surfaces: %.1f ns\n", seconds * 1e9);
}

void BenchHazeDetection() {
  nv2a_SetHazeMode(1);
  const PgraphSurface scene = kvtest::ColourEntry(0x100000, 2560, 640, 480, 2, nullptr);
  const PgraphSurface half = kvtest::ColourEntry(0x200000, 1280, 320, 240, 2, nullptr);
  Nv2aHazeFacts blur{};
  blur.primitiveVertices = blur.historyRows = 4;
  blur.x2 = 320;
  blur.y2 = 240;
  blur.source = &scene;
  blur.target = &half;
  blur.stageEnabled[0] = blur.stageEnabled[1] = blur.stageEnabled[2] = true;
  blur.stageAddress[0] = blur.stageAddress[1] = blur.stageAddress[2] = scene.offset;
  Nv2aHazeFacts ordinary = blur;
  ordinary.x2 = 100;  // a quad that does not span the target
  const double pass = kvbench::MedianSecondsPerCall(
      1000000,
      [&](uint32_t) {
        return static_cast<uint32_t>(nv2a_PlanHazePass(blur, 1).pass == Nv2aHazePass::kBlur);
      },
      sink);
  const double other = kvbench::MedianSecondsPerCall(
      1000000,
      [&](uint32_t) {
        return static_cast<uint32_t>(nv2a_PlanHazePass(ordinary, 1).pass ==
                                     Nv2aHazePass::kOrdinary);
      },
      sink);
  std::printf("haze detection per draw: blur pass %.1f ns, ordinary quad %.1f ns\n", pass * 1e9,
              other * 1e9);
}

}  // namespace

int main() {
  kvtest::GpuMemory gpu;
  kvfixture::RecordingDevice recorder;
  recorder.SetRecording(false);
  if (!gpu.Ready()) {
    std::printf("no GPU memory\n");
    return 1;
  }
  BenchOverlay(gpu);
  BenchBlitChecks(gpu);
  BenchHazeDetection();
  std::printf("sink %u\n", static_cast<uint32_t>(sink));
  return 0;
}

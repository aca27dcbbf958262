// Figures of the 3D class's state and frame path: state methods of the 3D class through the
// pusher and the handler's table (methods per second), one hit of the colour-surface cache
// (nanoseconds), and one frame of surface registers, a full clear and a flip stall against the
// recording device with its recording off (microseconds). Run it under Wine with a display: the
// cache's host textures need a Direct3D 11 device.
#include <windows.h>
#include <d3d11.h>

#include <cstdio>
#include <vector>

#include "bench/bench_clock.h"
#include "bench/nv2a_bench_gpu.h"
#include "runtime/nv2a/nv2a_internal.h"
#include "tests/fixtures/gpu_memory.h"
#include "tests/fixtures/recording_device.h"

namespace {

using kvbench::BestOfRuns;
using kvbench::kBufferBase;
using kvbench::kKelvinHandle;
using kvbench::TimeRuns;

constexpr uint32_t kColor = 0x800000;

volatile uint32_t sink = 0;

void BenchStateMethods(kvtest::GpuMemory& gpu) {
  // One group: the render states of 0x300..0x3A0 in their five runs, the combiner words
  // 0xA60..0xADC, a constant load of 8 constants and the texture stages' words: every method
  // accepted by a table row.
  struct Run {
    uint32_t first, count;
  };
  constexpr Run kRender[] = {{0x300, 9}, {0x32C, 8}, {0x350, 11}, {0x384, 3}, {0x394, 4}};
  kvtest::PushBuffer buffer;
  buffer.Method(0, 0, {kKelvinHandle});
  uint32_t methods = 0;
  std::vector<uint32_t> combiner(32, 0x12345678);
  std::vector<uint32_t> constants(32, 0x3F800000);  // the method window: 8 constants
  std::vector<uint32_t> stages(64, 0x40000000);
  for (int group = 0; group < 1024; ++group) {
    for (const Run& run : kRender) {
      std::vector<uint32_t> values(run.count);
      for (uint32_t i = 0; i < run.count; ++i) values[i] = 0x200 + (i & 7);
      buffer.Method(0, run.first, values);
      methods += run.count;
    }
    buffer.Method(0, 0xA60, combiner);
    buffer.Method(0, 0x1EA4, {0});
    buffer.Method(0, 0xB80, constants);
    buffer.Method(0, 0x1B00, stages);
    methods += 32 + 1 + 32 + 64;
  }
  buffer.WriteTo(gpu.Guest(), kBufferBase);
  TimeRuns(gpu, buffer.Offset(), 2);
  PgraphFrameCounters before{}, after{};
  nv2a_GetFrameCounters(&before);
  TimeRuns(gpu, buffer.Offset(), 1);
  nv2a_GetFrameCounters(&after);
  // Only whole runs of accepted methods count (the bind is dispatch's own and declined here).
  if (after.methods - before.methods != methods + 1 || after.declined - before.declined != 1) {
    std::printf("state methods: the buffer was not taken method by method (%u of %u, %u declined)\n",
                after.methods - before.methods, methods + 1, after.declined - before.declined);
    return;
  }
  const double seconds = BestOfRuns(gpu, buffer.Offset(), 10);
  std::printf("state methods through the pusher: %.1f M methods/s (%u methods a run)\n",
              methods / seconds / 1e6, methods);
}

void BenchCacheHit() {
  PgraphSurface* first = nv2a_GetColorSurface(kColor, 2560, 8, 0, 640, 480, 640, 480);
  if (first == nullptr) {
    std::printf("colour-surface cache hit: no surface could be made\n");
    return;
  }
  // Thirty-one other entries in use ahead of the hit would be the worst case; the game keeps a
  // handful, so the hit is measured with eight entries in front of it.
  for (uint32_t i = 1; i <= 8; ++i) nv2a_GetColorSurface(kColor + i * 0x100000, 256, 8, 0, 16, 16, 16, 16);
  nv2a_ReleaseColorSurface(first);
  first = nv2a_GetColorSurface(kColor, 2560, 8, 0, 640, 480, 640, 480);  // the ninth slot
  const double seconds = kvbench::MedianSecondsPerCall(
      1000000,
      [&](uint32_t) {
        return nv2a_GetColorSurface(kColor, 2560, 8, 0, 640, 480, 640, 480) == first ? 1u : 0u;
      },
      sink);
  std::printf("colour-surface cache hit: %.1f ns (behind 8 entries in use)\n", seconds * 1e9);
}

void BenchClearAndFlip(kvtest::GpuMemory& gpu, kvfixture::RecordingDevice& device) {
  // Surface registers, the clear values, a full clear of colour, depth and stencil, and the flip
  // stall (nothing drawn: the guest framebuffer goes to the upload).
  kvtest::PushBuffer buffer;
  buffer.Method(0, 0, {kKelvinHandle});
  buffer.Method(0, 0x200, {640u << 16, 480u << 16, 8 | (2 << 4), 2560 | (2560u << 16), kColor,
                           kColor + 0x200000});
  buffer.Method(0, 0x1D8C, {0xFFFFFF00, 0xFF204060});
  buffer.Method(0, 0x1D94, {0xF3});
  buffer.Method(0, 0x130, {0});
  buffer.WriteTo(gpu.Guest(), kBufferBase);
  device.SetRecording(false);
  TimeRuns(gpu, buffer.Offset(), 4);
  const uint32_t clears = nv2a_Pgraph.counters.clears;
  const uint32_t generation = nv2a_Surfaces.frameGeneration;
  const double seconds = BestOfRuns(gpu, buffer.Offset(), 200);
  device.SetRecording(true);
  if (nv2a_Pgraph.counters.clears - clears != 7 * 200 ||
      nv2a_Surfaces.frameGeneration - generation != 7 * 200) {
    std::printf("clear-and-flip frame: not every run cleared and flipped\n");
    return;
  }
  std::printf("clear-and-flip frame, recording device: %.2f us\n", seconds * 1e6);
}

}  // namespace

int main() {
  kvtest::GpuMemory gpu;
  if (!gpu.Ready()) {
    std::printf("no guest memory\n");
    return 1;
  }
  kvfixture::RecordingDevice device;
  ID3D11Device* d3d11 = nullptr;
  ID3D11DeviceContext* context = nullptr;
  D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION,
                    &d3d11, nullptr, &context);
  device.SetD3D11(d3d11, context);
  nv2a_TranslatorInit();
  kvbench::PrepareGpu(gpu);
  BenchStateMethods(gpu);
  if (d3d11 != nullptr) {
    BenchCacheHit();
  } else {
    std::printf("colour-surface cache hit: no Direct3D 11 device\n");
  }
  BenchClearAndFlip(gpu, device);
  nv2a_TranslatorShutdown();
  device.SetD3D11(nullptr, nullptr);
  if (context != nullptr) context->Release();
  if (d3d11 != nullptr) d3d11->Release();
  return 0;
}

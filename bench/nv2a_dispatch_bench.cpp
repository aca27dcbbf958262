// Figures of the GPU's command path: the pusher with method dispatch over a buffer of
// increasing 3D-class methods before the translator starts (the class refuses them) and over a
// frame's state methods the started class accepts (methods per second), the bulk path of a long
// non-increasing inline-vertex run into the draw batch (words per second), one RAMHT lookup and
// one hit of the translator's switch cache (nanoseconds), and one trapped register load through
// the vectored exception handler and the access decoder (microseconds).
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "bench/bench_clock.h"
#include "bench/nv2a_bench_gpu.h"
#include "runtime/core/core.h"
#include "runtime/nv2a/nv2a_internal.h"
#include "tests/fixtures/gpu_memory.h"
#include "tests/fixtures/machine_code.h"

namespace {

using kvbench::kBufferBase;
using kvbench::kKelvinHandle;
using kvbench::TimeRuns;

volatile uint32_t sink = 0;

void BenchDispatch(kvtest::GpuMemory& gpu) {
  // 2048 headers of 256 increasing methods each (0x300..0x6FC, state methods of the 3D class):
  // 524,288 methods through dispatch and the 3D class handler per run.
  kvtest::PushBuffer buffer;
  buffer.Method(0, 0, {kKelvinHandle});
  uint32_t methods = 1;
  std::vector<uint32_t> params(256);
  for (uint32_t i = 0; i < params.size(); ++i) params[i] = i;
  for (int h = 0; h < 2048; ++h) {
    buffer.Method(0, 0x300, params);
    methods += 256;
  }
  buffer.WriteTo(gpu.Guest(), kBufferBase);
  TimeRuns(gpu, buffer.Offset(), 2);
  // Only whole runs count: the buffer must have been consumed method by method.
  const uint32_t before = nv2a_GetDispatchStatistics().methods;
  TimeRuns(gpu, buffer.Offset(), 1);
  if (nv2a_GetDispatchStatistics().methods - before != methods || gpu.Get() != buffer.Offset()) {
    std::printf("pusher and dispatch: the buffer was not consumed\n");
    return;
  }
  // The best of several batches: the machine is shared, and a batch that lost the processor
  // to another program says nothing about the pusher.
  const double seconds = kvbench::BestOfRuns(gpu, buffer.Offset(), 10);
  std::printf("pusher and dispatch: %.1f M methods/s (%u methods a run)\n", methods / seconds / 1e6,
              methods);
}

// One block of the state a frame sets, as runs of increasing methods the 3D class accepts:
// texture stages, the combiners with their colour keys, blend, depth, stencil, cull and the
// vertex arrays (164 methods).
struct StateRun {
  uint32_t method, count;
};
constexpr StateRun kStateBlock[] = {{0x1B00, 64}, {0xA60, 40}, {0x300, 9},  {0x32C, 8},
                                    {0x350, 11},  {0x384, 8},  {0x1720, 24}};

void BenchAcceptedState(kvtest::GpuMemory& gpu) {
  nv2a_TranslatorInit();
  kvtest::PushBuffer buffer;
  buffer.Method(0, 0, {kKelvinHandle});
  uint32_t methods = 1;
  for (int block = 0; block < 3200; ++block) {
    for (const StateRun& run : kStateBlock) {
      std::vector<uint32_t> params(run.count);
      for (uint32_t i = 0; i < run.count; ++i) params[i] = (block * 7 + i) & 0xFFFF;
      buffer.Method(0, run.method, params);
      methods += run.count;
    }
  }
  buffer.WriteTo(gpu.Guest(), kBufferBase);
  TimeRuns(gpu, buffer.Offset(), 2);
  const PgraphState& g = nv2a_Pgraph;
  const uint32_t before = nv2a_GetDispatchStatistics().methods;
  const uint32_t declined = g.counters.declined;
  TimeRuns(gpu, buffer.Offset(), 1);
  // The bind is the one method the class itself declines.
  if (nv2a_GetDispatchStatistics().methods - before != methods || gpu.Get() != buffer.Offset() ||
      g.counters.declined - declined != 1) {
    std::printf("accepted state methods: the buffer was not consumed or a method was declined\n");
    nv2a_TranslatorShutdown();
    return;
  }
  const double seconds = kvbench::BestOfRuns(gpu, buffer.Offset(), 10);
  std::printf("pusher, dispatch and 3D class, accepted state methods: %.1f M methods/s "
              "(%u methods a run)\n",
              methods / seconds / 1e6, methods);
  nv2a_TranslatorShutdown();
}

void BenchBulk(kvtest::GpuMemory& gpu) {
  // 80 non-increasing inline-vertex runs of 2047 words: all but each run's first word take the
  // bulk path into the draw batch's inline buffer, which holds them all.
  nv2a_TranslatorInit();
  kvtest::PushBuffer buffer;
  buffer.Method(0, 0, {kKelvinHandle});
  uint32_t words = 0;
  std::vector<uint32_t> vertexWords(2047, 0x3F800000);
  for (int h = 0; h < 80; ++h) {
    buffer.NonIncreasing(0, 0x1818, vertexWords);
    words += 2047;
  }
  buffer.WriteTo(gpu.Guest(), kBufferBase);
  PgraphState& g = nv2a_Pgraph;
  auto run = [&](int runs) {
    const double start = kvbench::Now();
    for (int i = 0; i < runs; ++i) {
      g.beginEndOpen = 1;
      g.inlineWordCount = 0;
      gpu.State()->pfifo[kPfifoGet] = 0;
      nv2a_MmioWrite(gpu.State(), kNv2aUserPut, buffer.Offset(), 4);
    }
    return (kvbench::Now() - start) / runs;
  };
  run(2);
  if (gpu.Get() != buffer.Offset()) {
    std::printf("bulk path: the buffer was not consumed\n");
    return;
  }
  const uint32_t bulkBefore = nv2a_GetDispatchStatistics().bulkMethods;
  const double seconds = run(20);
  const uint32_t bulkWords = (nv2a_GetDispatchStatistics().bulkMethods - bulkBefore) / 20;
  std::printf("bulk path: %.1f M words/s (%u words a run, %u of them in bulk, %u kept)\n",
              words / seconds / 1e6, words, bulkWords, g.inlineWordCount);
  g.beginEndOpen = 0;
  nv2a_TranslatorShutdown();
}

void BenchLookups(kvtest::GpuMemory& gpu) {
  constexpr int kLookups = 10000000;
  for (int i = 0; i < 32; ++i) sink = sink + nv2a_RamhtLookup(gpu.State(), kKelvinHandle).instance;
  double start = kvbench::Now();
  for (int i = 0; i < kLookups; ++i) {
    sink = sink + nv2a_RamhtLookup(gpu.State(), kKelvinHandle ^ (i & 1)).instance;
  }
  std::printf("RAMHT lookup: %.1f ns\n", (kvbench::Now() - start) / kLookups * 1e9);

  static const char kSwitch[] = "KESTRION_TRACE_PGRAPH_DRAWS";
  nv2a_EnvSwitch(kSwitch);
  start = kvbench::Now();
  for (int i = 0; i < kLookups; ++i) {
    sink = sink + (nv2a_EnvSwitch(kSwitch) != nullptr ? 1u : 0u);
  }
  std::printf("switch cache hit: %.1f ns\n", (kvbench::Now() - start) / kLookups * 1e9);
}

void BenchTrappedLoad(kvtest::GpuMemory& gpu) {
  // mov eax, [rcx]: a load of the PMC identity through the register window.
  const kvtest::MachineCode code{{{0x8B, 0x01}}};
  const auto load = [&code](void* address) { return static_cast<uint32_t>(code.Call(0, address)); };
  GuestFaultOwners owners = host_GetFaultOwners();
  owners.nv2aHandleMmioFault = &nv2a_HandleMmioFault;
  host_SetFaultOwners(owners);
  host_InstallCrashHandler();
  void* identity = gpu.Guest().Base() + 0xFD000000u;
  constexpr int kLoads = 20000;
  for (int i = 0; i < 200; ++i) sink = sink + load(identity);
  const double start = kvbench::Now();
  for (int i = 0; i < kLoads; ++i) sink = sink + load(identity);
  const double seconds = kvbench::Now() - start;
  std::printf("trapped register load: %.2f us (value %08X)\n", seconds / kLoads * 1e6,
              load(identity));
}

}  // namespace

int main() {
  kvtest::GpuMemory gpu;
  if (!gpu.Ready()) {
    std::fprintf(stderr, "no synthetic GPU memory\n");
    return 1;
  }
  kvbench::PrepareGpu(gpu);
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  const bool wine = ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
  std::printf("nv2a_dispatch_bench (%s)\n", wine ? "under Wine" : "Windows");
  BenchDispatch(gpu);
  BenchAcceptedState(gpu);
  BenchBulk(gpu);
  BenchLookups(gpu);
  BenchTrappedLoad(gpu);
  return 0;
}

// The GPU of the NV2A benchmarks: a push buffer at a fixed VRAM offset with a 3D object in RAMHT,
// the first lookups' and runs' lines printed before anything is timed, and the timing of whole
// pusher runs over that buffer.
#pragma once

#include <cstdint>

#include "bench/bench_clock.h"
#include "runtime/nv2a/nv2a.h"
#include "tests/fixtures/gpu_memory.h"

namespace kvbench {

inline constexpr uint32_t kBufferBase = 0x200000;
inline constexpr uint32_t kBufferInstance = 0x1000;
inline constexpr uint32_t kKelvinHandle = 0xBEEF0600;  // its RAMHT slot lies inside a 4 KiB table
inline constexpr uint32_t kKelvinInstance = 0x2000;

inline void PrepareGpu(kvtest::GpuMemory& gpu) {
  gpu.SetRamht(0x10, 0);
  gpu.SetPushBuffer(kBufferInstance, kBufferBase, 0x400000);
  gpu.WriteObject(kKelvinInstance, {0x97, 0, 0, 0});
  gpu.InsertRamht(kKelvinHandle, kKelvinInstance);
  // The lines the GPU prints for its first lookups and runs go out before anything is timed.
  for (int i = 0; i < 16; ++i) nv2a_RamhtLookup(gpu.State(), kKelvinHandle);
  for (int i = 0; i < 12; ++i) nv2a_MmioWrite(gpu.State(), kNv2aUserPut, 0, 4);
}

// Runs the buffer at kBufferBase from get 0 to its end `runs` times; seconds per run.
inline double TimeRuns(kvtest::GpuMemory& gpu, uint32_t bytes, int runs) {
  Nv2aState* s = gpu.State();
  const double start = Now();
  for (int i = 0; i < runs; ++i) {
    s->pfifo[kPfifoGet] = 0;
    nv2a_MmioWrite(s, kNv2aUserPut, bytes, 4);
  }
  return (Now() - start) / runs;
}

// The best of seven batches of `runs` runs: the machine is shared, and a batch that lost the
// processor to another program says nothing about the GPU.
inline double BestOfRuns(kvtest::GpuMemory& gpu, uint32_t bytes, int runs) {
  double seconds = TimeRuns(gpu, bytes, runs);
  for (int batch = 1; batch < 7; ++batch) {
    const double again = TimeRuns(gpu, bytes, runs);
    seconds = again < seconds ? again : seconds;
  }
  return seconds;
}

}  // namespace kvbench

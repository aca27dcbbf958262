// Operations per second of XboxHeap and of the guest heap arena under a recorded-style mix:
// 100,000 operations of mixed sizes (mostly small blocks, some medium, a few large) around a
// steady set of about 3,000 live blocks, as a running game keeps; frees pick a random live
// block. Prints one line per figure (the median of five runs). The fair comparison gives both
// the same mix of default blocks; XboxHeap's own mix, where one block in eight is a page-rounded
// block from its top, is printed beside it.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "runtime/core/core.h"

namespace {

constexpr int kOperations = 100000;
constexpr int kRuns = 5;

// A small deterministic generator, so every run and every build sees the same mix.
struct Mix {
  uint32_t state = 0x2545F491;
  uint32_t Next() {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  }
  uint32_t Size() {
    const uint32_t pick = Next() % 100;
    if (pick < 80) return 16 + Next() % 240;            // small records
    if (pick < 97) return 1024 + Next() % (15 * 1024);  // buffers
    return 64 * 1024 + Next() % (192 * 1024);           // textures and pools
  }
};

double Seconds(LARGE_INTEGER start, LARGE_INTEGER end) {
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  return static_cast<double>(end.QuadPart - start.QuadPart) /
         static_cast<double>(frequency.QuadPart);
}

template <typename Alloc, typename Free>
double RunMix(Alloc alloc, Free release, int* failures) {
  Mix mix;
  std::vector<uint32_t> live;
  live.reserve(kOperations);
  *failures = 0;
  LARGE_INTEGER start, end;
  QueryPerformanceCounter(&start);
  for (int i = 0; i < kOperations; ++i) {
    const size_t count = live.size();
    const bool allocate = count < 1000 || (count < 5000 && (mix.Next() & 1) != 0);
    if (allocate) {
      const uint32_t size = mix.Size();  // in this order, whatever the argument order
      const uint32_t pick = mix.Next();
      const uint32_t address = alloc(size, pick);
      if (address != 0) {
        live.push_back(address);
      } else {
        ++*failures;
      }
    } else {
      const size_t pick = mix.Next() % live.size();
      release(live[pick]);
      live[pick] = live.back();
      live.pop_back();
    }
  }
  QueryPerformanceCounter(&end);
  for (uint32_t address : live) release(address);
  return kOperations / Seconds(start, end);
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main() {
  std::vector<double> heapRates, heapSameMixRates, arenaRates;
  int heapFailures = 0, heapSameMixFailures = 0, arenaFailures = 0;
  for (int run = 0; run < kRuns; ++run) {
    // Each run gets a fresh layout (and so an empty XboxHeap and arena); the set-up's own
    // lines go to a discarded stream.
    std::FILE* quiet = std::freopen("NUL", "w", stdout);
    const bool ok = xbox_MemoryLayoutInit(nullptr, 0);
    if (!ok) {
      std::fprintf(stderr, "guest memory could not be mapped: %s\n", xbox_GetMemoryLayoutError());
      return 1;
    }
    heapRates.push_back(RunMix(
        [](uint32_t size, uint32_t pick) {
          return (pick & 7) == 0 ? xbox_HeapAllocPages(size, 4096)
                                 : xbox_HeapAllocDefault(size, 16);
        },
        [](uint32_t address) { xbox_HeapFree(address); }, &heapFailures));
    xbox_MemoryLayoutShutdown();
    if (!xbox_MemoryLayoutInit(nullptr, 0)) return 1;
    heapSameMixRates.push_back(
        RunMix([](uint32_t size, uint32_t) { return xbox_HeapAllocDefault(size, 16); },
               [](uint32_t address) { xbox_HeapFree(address); }, &heapSameMixFailures));
    arenaRates.push_back(RunMix(
        [](uint32_t size, uint32_t) {
          xbox_ArenaLockExclusive();
          const uint32_t address = xbox_ArenaAlloc(0, 0, size);
          xbox_ArenaUnlockExclusive();
          return address;
        },
        [](uint32_t address) {
          xbox_ArenaLockExclusive();
          xbox_ArenaFree(address);
          xbox_ArenaUnlockExclusive();
        },
        &arenaFailures));
    xbox_MemoryLayoutShutdown();
    if (quiet != nullptr) std::freopen("CONOUT$", "w", stdout);
  }
  std::fprintf(stderr,
               "xbox_heap_same_mix: %.0f operations/s (%d operations, %d failed allocations; the "
               "arena's mix, the fair comparison)\n",
               Median(heapSameMixRates), kOperations, heapSameMixFailures);
  std::fprintf(stderr,
               "xbox_heap_mix: %.0f operations/s (%d operations, %d failed allocations; one block "
               "in eight page-rounded from the top)\n",
               Median(heapRates), kOperations, heapFailures);
  std::fprintf(stderr, "arena_mix: %.0f operations/s (%d operations, %d failed allocations)\n",
               Median(arenaRates), kOperations, arenaFailures);
  return 0;
}

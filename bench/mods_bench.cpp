// Figures of the gameplay switches that translated code calls most: the faction lookup on a full
// table of 512 rows for a hash it does not hold (the whole table is scanned, the worst case) and
// for the last row, and the template hash of an object whose key lies in the 64th and last block
// of its property chain (eight rows a block). Prints nanoseconds per call, the median of five runs.
#include <cstdio>
#include <string>

#include "bench/bench_clock.h"
#include "runtime/core/core.h"
#include "runtime/mods/mods.h"
#include "tests/fixtures/guest_memory.h"

namespace {

constexpr int kRuns = 5;
constexpr uint32_t kTemplateHashKey = 0x8D39BDE6;
volatile uint32_t sink = 0;

template <typename Call>
double NanosecondsPerCall(uint32_t calls, Call call) {
  return kvbench::MedianSecondsPerCall(calls, call, sink, kRuns) * 1e9;
}

}  // namespace

int main() {
  mod_Config.factionSupport = 1;
  for (uint32_t i = 0; i < kModHashedRows; ++i) {
    mod_Config.supportFactions[i] = {TemplateNameHash("support_item_" + std::to_string(i)),
                                     static_cast<int32_t>(2 + i % 6)};
  }
  mod_Config.supportFactionCount = kModHashedRows;
  const uint32_t absent = TemplateNameHash("not_a_support_item");
  const uint32_t last = mod_Config.supportFactions[kModHashedRows - 1].hash;
  std::printf("mod_SupportFaction, 512 rows, hash absent: %.1f ns per call\n",
              NanosecondsPerCall(2000000, [&](uint32_t) {
                return static_cast<uint32_t>(mod_SupportFaction(absent));
              }));
  std::printf("mod_SupportFaction, 512 rows, hash in the last row: %.1f ns per call\n",
              NanosecondsPerCall(2000000, [&](uint32_t) {
                return static_cast<uint32_t>(mod_SupportFaction(last));
              }));

  kvtest::GuestMemory memory;
  if (!memory.Ready()) {
    std::fprintf(stderr, "guest memory unavailable\n");
    return 1;
  }
  // Object at 0x100000, descriptor at 0x100040, 64 blocks of 8 sorted rows from 0x200000.
  const uint32_t object = 0x100000;
  const uint32_t descriptor = 0x100040;
  const uint32_t firstBlock = 0x200000;
  memory.WriteU32(object + 8, descriptor);
  memory.WriteU32(descriptor + 4, firstBlock);
  for (uint32_t b = 0; b < 64; ++b) {
    const uint32_t block = firstBlock + b * 0x100;
    const uint32_t rows = block + 0x20;
    memory.WriteU32(block, b + 1 < 64 ? block + 0x100 : 0);
    memory.WriteU32(block + 4, 8);
    memory.WriteU32(block + 8, rows);
    for (uint32_t r = 0; r < 8; ++r) {
      // Keys spread round the template key; the last block holds the key itself as its fifth row.
      const uint32_t key = (b == 63 && r == 4) ? kTemplateHashKey : 0x10000000u * (r + 4) + b;
      memory.WriteU32(rows + r * 8, key);
      memory.WriteU32(rows + r * 8 + 4, 0x5000 + b * 8 + r);
    }
  }
  if (mod_ObjectTemplateHash(object) != 0x5000 + 63 * 8 + 4) {
    std::fprintf(stderr, "the chain does not give the expected template hash\n");
    return 1;
  }
  std::printf(
      "mod_ObjectTemplateHash, 64-block chain of 8 rows each, key in the last block: "
      "%.1f ns per call\n",
      NanosecondsPerCall(1000000, [&](uint32_t) { return mod_ObjectTemplateHash(object); }));
  return 0;
}

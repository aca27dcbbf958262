// The voice processor's benchmarks share this bare state record over synthetic guest memory:
// VPV and the scatter-gather table set, 1 MiB of patterned sample bytes through 256 pages.
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>

#include "runtime/apu/apu_internal.h"
#include "tests/fixtures/guest_memory.h"

namespace kvbench {

inline constexpr uint32_t kVoiceRecords = 0x100000;
inline constexpr uint32_t kSgeTable = 0x200000;
inline constexpr uint32_t kSampleBytes = 0x400000;

struct VoiceBenchState {
  VoiceBenchState() : state(new MCPXAPUState()) {
    state->guest_ram = memory.Base();
    InitializeCriticalSection(&state->lock);
    InitializeConditionVariable(&state->wake);
    state->regs[kApuVpv] = kVoiceRecords;
    state->regs[kApuSgeTable] = kSgeTable;
    if (!memory.Ready()) return;
    for (uint32_t page = 0; page < 256; ++page) {
      memory.WriteU32(kSgeTable + 8 * page, kSampleBytes + 4096 * page);
    }
    for (uint32_t i = 0; i < 0x100000; ++i) {
      *memory.At(kSampleBytes + i) = static_cast<uint8_t>(i * 37);
    }
  }
  ~VoiceBenchState() {
    apu_StopVoiceWorkers(state.get());
    DeleteCriticalSection(&state->lock);
  }
  kvtest::GuestMemory memory;
  std::unique_ptr<MCPXAPUState> state;
};

}  // namespace kvbench

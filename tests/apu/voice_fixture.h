// A voice processor over synthetic guest memory: the VP's tables at fixed guest addresses set
// through register writes, methods through the register window, and record access by field.
#pragma once

#include <cstdint>

#include "runtime/apu/apu_internal.h"
#include "tests/apu/apu_fixture.h"
#include "tests/fixtures/guest_memory.h"

namespace kvtest {

inline constexpr uint32_t kTestVpv = 0x100000;
inline constexpr uint32_t kTestSge = 0x200000;
inline constexpr uint32_t kTestVpssl = 0x300000;
inline constexpr uint32_t kTestFen = 0x400000;
inline constexpr uint32_t kTestSamples = 0x500000;  // SGE page 0 points here

class VoiceBench {
 public:
  VoiceBench() : state(bare.state) {
    state->guest_ram = memory.Base();
    InitializeCriticalSection(&state->lock);
    InitializeConditionVariable(&state->wake);
    apu_RegWrite(state, kApuVpv, kTestVpv, 4);
    apu_RegWrite(state, kApuSgeTable, kTestSge, 4);
    apu_RegWrite(state, kApuVpssl, kTestVpssl, 4);
    apu_RegWrite(state, kApuFen, kTestFen, 4);
    for (uint32_t list = 0; list < 3; ++list) {
      apu_RegWrite(state, kApuListTop0 + 12 * list, kVoiceNone, 4);
    }
    for (uint32_t page = 0; page < 16; ++page) {
      memory.WriteU32(kTestSge + 8 * page, kTestSamples + 4096 * page);
    }
  }
  ~VoiceBench() {
    apu_StopVoiceWorkers(state);
    DeleteCriticalSection(&state->lock);
  }
  // Starts `count` workers that get every frame, whatever its voices cost.
  void StartWorkers(int32_t count) {
    apu_StartVoiceWorkers(state, count);
    state->workers_from_us = 0;
  }
  // A method written into the voice window, as the trap and the register hooks deliver it.
  void Method(uint32_t method, uint32_t argument) {
    apu_RegWrite(state, kApuVoiceWindow + method, argument, 4);
  }
  uint32_t Reg(uint32_t offset) { return static_cast<uint32_t>(apu_RegRead(state, offset, 4)); }
  uint32_t Field(uint32_t voice, uint32_t field) {
    return memory.ReadU32(kTestVpv + 128 * voice + field);
  }
  void SetField(uint32_t voice, uint32_t field, uint32_t value) {
    memory.WriteU32(kTestVpv + 128 * voice + field, value);
  }
  uint8_t Notifier(uint32_t voice, uint32_t slot, uint32_t byte) {
    return *memory.At(kTestFen + 32 + 64 * voice + 16 * slot + byte);
  }

  GuestMemory memory;
  BareApuState bare;
  MCPXAPUState* state;
};

}  // namespace kvtest

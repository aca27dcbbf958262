// The APU register window: one 32-bit cell per byte offset of the register area, the registers
// with side effects (ISTS, FECTL, SECTL, XGSCNT, the guest-word store), the voice-processor
// method window, the GP and EP memory windows and the interrupt rule of guest line 5. The
// window is served on the faulting thread without the APU lock.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/apu/apu_internal.h"
#include "runtime/core/core.h"

namespace {

constexpr uint32_t kGuestAddressMask = 0x3FFFFFF;

// Evaluations of the interrupt never interleave: the main thread (ISTS writes) and the APU thread
// both evaluate, and the line must end as the last evaluation's ISTS bit 0 says.
SRWLOCK irqLock = SRWLOCK_INIT;
std::atomic<uint32_t> irqTraceLines{0};
std::atomic<long> xgscntReads{0};

bool TraceApuPerf() {
  static const bool on = std::getenv("KESTRION_TRACE_APU_PERF") != nullptr;
  return on;
}

bool TraceApuIrq() {
  static const bool on = std::getenv("KESTRION_TRACE_APU_IRQ") != nullptr;
  return on;
}

uint32_t Cell(const MCPXAPUState* state, uint32_t offset) {
  return state->regs[offset].load(std::memory_order_relaxed);
}

void StoreCell(MCPXAPUState* state, uint32_t offset, uint32_t value) {
  state->regs[offset].store(value, std::memory_order_relaxed);
}

// Where an aligned word of a DSP memory window lives: a DSP memory word or the window's backing.
struct WindowWord {
  bool backing;
  char space;
  uint32_t address;
};

WindowWord MapWindowWord(bool isGp, uint32_t word) {
  const WindowWord backing{true, 0, 0};
  if (word < 0x3000) return {false, 'X', word / 4};
  if (word < 0x4000) return isGp ? WindowWord{false, 'X', word / 4} : backing;
  if (word < 0x5000) return backing;
  // The GP's mixbin area: X 0x1400-0x17FF, which its memory map lays over X 0xC00-0xFFF.
  if (word < 0x6000) return isGp ? WindowWord{false, 'X', 0x1400 + (word - 0x5000) / 4} : backing;
  if (word < 0x6400) return {false, 'Y', (word - 0x6000) / 4};
  if (word < 0x8000) return isGp ? WindowWord{false, 'Y', (word - 0x6000) / 4} : backing;
  if (word < 0xA000) return backing;
  if (word < 0xE000) return {false, 'P', (word - 0xA000) / 4};
  return backing;
}

ApuDspCore* WindowCore(MCPXAPUState* state, bool isGp) {
  return isGp ? state->gp_core : state->ep_core;
}

std::atomic<uint32_t>* WindowBacking(MCPXAPUState* state, bool isGp) {
  return isGp ? state->gp_window : state->ep_window;
}

// The 24-bit word at an aligned window offset; 0 without the window's core.
uint32_t ReadWindowWord(MCPXAPUState* state, bool isGp, uint32_t word) {
  ApuDspCore* core = WindowCore(state, isGp);
  if (core == nullptr) return 0;
  const WindowWord where = MapWindowWord(isGp, word);
  if (where.backing) return WindowBacking(state, isGp)[word].load(std::memory_order_relaxed);
  return apu_DspRead(core, where.space, where.address);
}

uint64_t ReadCells(MCPXAPUState* state, uint32_t offset) {
  if (offset != kApuXgscnt) return Cell(state, offset);
  // XGSCNT counts samples: 32 per rendered frame, unsigned in 64 bits.
  const uint32_t frames = state->frame_count.load(std::memory_order_relaxed);
  const uint64_t value = uint64_t{frames} * kApuFrameSamples;
  if (TraceApuPerf()) {
    const long reads = xgscntReads.fetch_add(1) + 1;
    if (reads <= 32 || (reads & 0xFFFF) == 0) {
      std::fprintf(stderr, "[APU-XGSCNT] reads=%ld ep=%d value=%llu\n", reads,
                   static_cast<int>(frames), static_cast<unsigned long long>(value));
    }
  }
  return value;
}

// A gate register of the APU thread: traced, stored, and the thread woken to look at it.
void WriteGate(MCPXAPUState* state, uint32_t offset, uint32_t value) {
  if (TraceApuPerf()) {
    std::fprintf(stderr, "[APU-REG] addr=%05X old=%08X new=%08X ep=%d\n", offset,
                 Cell(state, offset), value,
                 static_cast<int>(state->frame_count.load(std::memory_order_relaxed)));
  }
  StoreCell(state, offset, value);
  WakeAllConditionVariable(&state->wake);
}

void WriteCells(MCPXAPUState* state, uint32_t offset, uint32_t value) {
  switch (offset) {
    case kApuIsts:
      // Write-1-to-clear in one atomic step: the APU thread and the voice processor set bits.
      state->regs[kApuIsts].fetch_and(~value, std::memory_order_relaxed);
      apu_UpdateIrq(state);
      WakeAllConditionVariable(&state->wake);
      return;
    case kApuFectl:
    case kApuSectl:
      WriteGate(state, offset, value);
      return;
    case kApuGuestWordStore: {
      // The store reaches guest memory only where all four bytes are guest RAM.
      const uint32_t address = Cell(state, kApuGuestWordAddress) & kGuestAddressMask;
      if (state->guest_ram != nullptr && guest_IsPointerRange(address, 4)) {
        std::memcpy(state->guest_ram + address, &value, 4);
      }
      StoreCell(state, offset, value);
      return;
    }
    default:
      StoreCell(state, offset, value);
      return;
  }
}

}  // namespace

uint64_t apu_RegRead(MCPXAPUState* state, uint32_t offset, uint32_t size) {
  if (state == nullptr) return 0;
  if (offset < kApuRegisterCells) return ReadCells(state, offset);
  if (offset < kApuGpWindow) return apu_VoiceMethodRead(state, offset - kApuVoiceWindow);
  if (offset < kApuGpWindow + kApuDspWindowBytes) {
    return apu_DspWindowRead(state, true, offset - kApuGpWindow, size);
  }
  if (offset >= kApuEpWindow && offset < kApuEpWindow + kApuDspWindowBytes) {
    return apu_DspWindowRead(state, false, offset - kApuEpWindow, size);
  }
  return 0;
}

void apu_RegWrite(MCPXAPUState* state, uint32_t offset, uint64_t value, uint32_t size) {
  if (state == nullptr) return;
  if (offset < kApuRegisterCells) {
    WriteCells(state, offset, static_cast<uint32_t>(value));
  } else if (offset < kApuGpWindow) {
    apu_VoiceWindowWrite(state, offset - kApuVoiceWindow, static_cast<uint32_t>(value));
  } else if (offset < kApuGpWindow + kApuDspWindowBytes) {
    apu_DspWindowWrite(state, true, offset - kApuGpWindow, value, size);
  } else if (offset >= kApuEpWindow && offset < kApuEpWindow + kApuDspWindowBytes) {
    apu_DspWindowWrite(state, false, offset - kApuEpWindow, value, size);
  }
}

void apu_UpdateIrq(MCPXAPUState* state) {
  if (state == nullptr) return;
  AcquireSRWLockExclusive(&irqLock);
  // A stopped front end is a source of its own (bit 4); only the guest clears it.
  if ((Cell(state, kApuFectl) & 0xE0) != 0) {
    state->regs[kApuIsts].fetch_or(0x10, std::memory_order_relaxed);
  }
  const uint32_t enable = Cell(state, kApuIen);
  const uint32_t status = Cell(state, kApuIsts);
  const bool assert = (enable & 1) != 0 && (status & enable & ~1u) != 0;
  if (TraceApuIrq() && irqTraceLines.fetch_add(1) < 512) {
    std::fprintf(stderr, "[APU-IRQ] IEN=%08X ISTS=%08X FECTL=%08X assert=%u ep=%d\n", enable,
                 status, Cell(state, kApuFectl), assert ? 1u : 0u,
                 static_cast<int>(state->frame_count.load(std::memory_order_relaxed)));
  }
  if (assert) {
    state->regs[kApuIsts].fetch_or(1, std::memory_order_relaxed);
    guest_RaiseInterruptLine(kApuInterruptLine);
  } else {
    state->regs[kApuIsts].fetch_and(~1u, std::memory_order_relaxed);
    guest_ClearInterruptLine(kApuInterruptLine);
  }
  ReleaseSRWLockExclusive(&irqLock);
}

uint64_t apu_DspWindowRead(MCPXAPUState* state, bool isGp, uint32_t offset, uint32_t size) {
  uint64_t value = 0;
  for (uint32_t i = 0; i < size && i < 8; ++i) {
    const uint32_t at = (offset + i) & (kApuDspWindowBytes - 1);
    const uint32_t word = ReadWindowWord(state, isGp, at & ~3u);
    value |= uint64_t{(word >> (8 * (at & 3))) & 0xFF} << (8 * i);
  }
  return value;
}

void apu_DspWindowWrite(MCPXAPUState* state, bool isGp, uint32_t offset, uint64_t value,
                        uint32_t size) {
  ApuDspCore* core = WindowCore(state, isGp);
  if (core == nullptr) return;
  for (uint32_t i = 0; i < size && i < 8; ++i) {
    const uint32_t at = (offset + i) & (kApuDspWindowBytes - 1);
    const uint32_t word = at & ~3u;
    const uint32_t shift = 8 * (at & 3);
    const uint32_t old = ReadWindowWord(state, isGp, word);
    const uint32_t byte = static_cast<uint32_t>(value >> (8 * i)) & 0xFF;
    const uint32_t updated = ((old & ~(0xFFu << shift)) | (byte << shift)) & 0xFFFFFF;
    const WindowWord where = MapWindowWord(isGp, word);
    if (!where.backing) {
      apu_DspWrite(core, where.space, where.address, updated);
      continue;
    }
    if (word == kApuDspResetControl) {
      apu_DspResetControl(core, old, updated);
      if (!isGp) state->frame_count.store(0, std::memory_order_relaxed);
    }
    WindowBacking(state, isGp)[word].store(updated, std::memory_order_relaxed);
  }
}

uint32_t apu_GpWindowReadWord(MCPXAPUState* state, uint32_t offset) {
  return ReadWindowWord(state, true, offset & (kApuDspWindowBytes - 4));
}

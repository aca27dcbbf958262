// The voice processor's side of the register window: guest memory as the VP sees it, the
// voice window, the lock hand-shake, voice-off and notifications. The methods are in
// voice_methods.cpp, the frame's mixing and its workers in voice_mix.cpp.
#include <atomic>
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "runtime/apu/apu_internal.h"
#include "runtime/core/core.h"

namespace {

// Keeps the low 26 bits, a 64 MiB space, so higher addresses fold back into it.
constexpr uint32_t kGuestAddressMask = 0x3FFFFFF;

// Every guest access in this file passes through here. The address is cut first and then checked:
// 84001000 becomes 1000. Null means that guest memory is not set up or the range was refused.
uint8_t* CheckedHost(MCPXAPUState* state, uint32_t address, uint32_t bytes) {
  address &= kGuestAddressMask;
  if (state->guest_ram == nullptr || !guest_IsPointerRange(address, bytes)) return nullptr;
  return state->guest_ram + address;
}

}  // namespace

// Gives a pointer into guest memory itself, not a copy, and null for a refused range, which the
// caller must check.
const uint8_t* apu_GuestSpan(MCPXAPUState* state, uint32_t address, uint32_t bytes) {
  return CheckedHost(state, address, bytes);
}

// A refused address reads as 0, which a caller cannot tell from a stored 0.
uint32_t apu_GuestRead32(MCPXAPUState* state, uint32_t address) {
  uint8_t* host = CheckedHost(state, address, 4);
  if (host == nullptr) return 0;
  // atomic_ref needs an aligned word. Aligned reads are therefore never torn by an atomic write on
  // another thread; unaligned ones fall back to a plain copy without that promise.
  if ((reinterpret_cast<uintptr_t>(host) & 3) == 0) {
    return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(host))
        .load(std::memory_order_relaxed);
  }
  uint32_t value;
  memcpy(&value, host, 4);
  return value;
}

// Mirrors apu_GuestRead32: atomic when aligned, a plain copy otherwise, and dropped without notice
// when the range is refused.
void apu_GuestWrite32(MCPXAPUState* state, uint32_t address, uint32_t value) {
  uint8_t* host = CheckedHost(state, address, 4);
  if (host == nullptr) return;
  if ((reinterpret_cast<uintptr_t>(host) & 3) == 0) {
    std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(host))
        .store(value, std::memory_order_relaxed);
    return;
  }
  memcpy(host, &value, 4);
}

uint8_t apu_GuestRead8(MCPXAPUState* state, uint32_t address) {
  uint8_t* host = CheckedHost(state, address, 1);
  return host == nullptr ? 0 : std::atomic_ref<uint8_t>(*host).load(std::memory_order_relaxed);
}

void apu_GuestWrite8(MCPXAPUState* state, uint32_t address, uint8_t value) {
  uint8_t* host = CheckedHost(state, address, 1);
  if (host != nullptr) std::atomic_ref<uint8_t>(*host).store(value, std::memory_order_relaxed);
}

// Direct access to a voice's 128-byte record as 32 words. Null means the caller has to use
// apu_VoiceField instead.
uint32_t* apu_VoiceRecordWords(MCPXAPUState* state, uint32_t voice) {
  if (voice >= kApuVoices) return nullptr;
  const uint32_t vpv = state->regs[kApuVpv].load(std::memory_order_relaxed);
  const uint32_t address = vpv + 128 * voice;
  // A record that wraps the 26-bit cut is read field by field, as the cut gives it.
  if ((address & kGuestAddressMask) > kGuestAddressMask - 127) return nullptr;
  uint8_t* host = CheckedHost(state, address, 128);
  if (host == nullptr || (reinterpret_cast<uintptr_t>(host) & 3) != 0) return nullptr;
  return reinterpret_cast<uint32_t*>(host);
}

// VPV is read afresh on each call, so a moved voice table takes effect at the next field. A voice
// out of range reads as 0.
uint32_t apu_VoiceField(MCPXAPUState* state, uint32_t voice, uint32_t field) {
  if (voice >= kApuVoices) return 0;
  const uint32_t vpv = state->regs[kApuVpv].load(std::memory_order_relaxed);
  return apu_GuestRead32(state, vpv + 128 * voice + field);
}

void apu_SetVoiceField(MCPXAPUState* state, uint32_t voice, uint32_t field, uint32_t value) {
  if (voice >= kApuVoices) return;
  const uint32_t vpv = state->regs[kApuVpv].load(std::memory_order_relaxed);
  apu_GuestWrite32(state, vpv + 128 * voice + field, value);
}

// Looks up a 4096-byte page in a table of 8-byte entries whose first word is the page's base.
// Address 5123 (hex) uses entry 5, 40 bytes into the table, and adds 123 to its base.
uint32_t apu_SgeTranslate(MCPXAPUState* state, uint32_t address) {
  const uint32_t table = state->regs[kApuSgeTable].load(std::memory_order_relaxed);
  return apu_GuestRead32(state, table + 8 * (address / 4096)) + address % 4096;
}

void apu_VoiceWindowWrite(MCPXAPUState* state, uint32_t offset, uint32_t value) {
  apu_VoiceMethod(state, offset, value);
}

uint32_t apu_VoiceMethodRead(MCPXAPUState*, uint32_t offset) {
  // The method FIFO always reports free space.
  return offset == 0x10 ? 0x80 : 0;
}

// The bit changes and the wake-up is sent under state->lock, so a thread that tests the bit under
// that lock before sleeping on wake cannot miss the change. Voice 70 is bit 6 of word 1.
void apu_SetVoiceLock(MCPXAPUState* state, uint32_t voice, bool on) {
  if (voice >= kApuVoices) return;
  EnterCriticalSection(&state->lock);
  const uint64_t bit = uint64_t{1} << (voice % 64);
  std::atomic<uint64_t>& word = state->voice_lock.words[voice / 64];
  if (on) {
    word.fetch_or(bit, std::memory_order_relaxed);
  } else {
    word.fetch_and(~bit, std::memory_order_relaxed);
  }
  WakeAllConditionVariable(&state->wake);
  LeaveCriticalSection(&state->lock);
}

// Reads without state->lock, so the answer may be out of date by the time it is used.
bool apu_VoiceLocked(MCPXAPUState* state, uint32_t voice) {
  if (voice >= kApuVoices) return false;
  return (state->voice_lock.words[voice / 64].load(std::memory_order_relaxed) >> (voice % 64)) &
         1;
}

void apu_VoiceNotify(MCPXAPUState* state, uint32_t voice, uint32_t slot, uint8_t status) {
  // An unset FEN (0) lies outside guest memory: the bytes are dropped, the interrupt still rises.
  const uint32_t fen = state->regs[kApuFen].load(std::memory_order_relaxed);
  // Voice 5, slot 1 is record 23, so its bytes start 368 past FEN.
  const uint32_t address = fen + 16 * (2 + 4 * voice + slot);
  // Must be worked out before the writes below, which would make it always false. It only decides
  // whether a trace line is due; the writes and the interrupt happen either way.
  const bool changed = apu_GuestRead8(state, address + 15) != status ||
                       apu_GuestRead8(state, address + 14) != 1;
  apu_GuestWrite8(state, address + 15, status);
  apu_GuestWrite8(state, address + 14, 1);
  if (slot <= 1 && changed) {
    // voice is not range-checked in this function, so the remainder keeps the index inside the
    // array.
    const VoiceSslState& ssl = state->voice_ssl[voice % kApuVoices];
    apu_TraceSsl(state, "notify", voice, static_cast<int32_t>(slot), ssl.current_segment,
                 static_cast<uint32_t>(slot == 0 ? ssl.base_a : ssl.base_b),
                 slot == 0 ? ssl.count_a : ssl.count_b, address, status);
  }
  // The pending bits are set before the update is requested; the interrupt line itself is not
  // driven here.
  state->regs[kApuIsts].fetch_or(0x60, std::memory_order_relaxed);
  state->irq_update_requested.store(1, std::memory_order_relaxed);
}

// Clears bit 21 of the voice's state and then notifies with status 1. A voice that is already off
// is notified again.
void apu_VoiceOff(MCPXAPUState* state, uint32_t voice) {
  if (voice >= kApuVoices) return;
  apu_TraceEnvelope(state, "off", voice);
  apu_SetVoiceField(state, voice, kVoiceState,
                    apu_VoiceField(state, voice, kVoiceState) & ~(1u << 21));
  const bool stream = (apu_VoiceField(state, voice, kVoiceFmt) >> 24) & 1;
  // A stream voice reports on the slot of its current list, 0 for A and 1 for B; other voices use
  // slot 0.
  const uint32_t slot =
      stream ? static_cast<uint32_t>(state->voice_ssl[voice].current_list) & 1 : 0;
  apu_VoiceNotify(state, voice, slot, 1);
}

// The resampler's source knows only the voice record; the state is the record around it.
static_assert(std::is_standard_layout_v<MCPXAPUState>);
// voice must be an element of a state's voices array and its handle must equal its index: stepping
// back by handle reaches voices[0], and the member's offset then leads to the state. A copy of the
// record would give a wrong pointer.
MCPXAPUState* apu_VoiceOwner(ApuVoice* voice) {
  ApuVoice* first = voice - voice->handle;
  return reinterpret_cast<MCPXAPUState*>(reinterpret_cast<char*>(first) -
                                         offsetof(MCPXAPUState, voices));
}

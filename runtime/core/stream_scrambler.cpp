// The game's stream scrambler: a 64-bit linear feedback shift register, warmed up from a fixed
// seed, whose bytes key and whiten a payload. Mode 1 derives the key from the first 8 input
// bytes (and stores it in the header); mode 0 takes it from the header.
#include "runtime/core/core.h"
#include "runtime/core/events_internal.h"

using namespace kv_events;

namespace {

constexpr uint32_t kStateLow = 0x2BB168;
constexpr uint32_t kStateHigh = 0x2BB16C;
constexpr uint32_t kFailure = 0xFFFFFFFF;

struct Register {
  uint32_t low;
  uint32_t high;
};

// One step: shift right by one and feed bits 0, 2, 3 and 63 back into bit 63. Every step is
// visible in guest memory.
void Step(Register& state) {
  const uint32_t feedback =
      (state.low ^ (state.low >> 2) ^ (state.low >> 3) ^ (state.high >> 31)) & 1u;
  state.low = (state.high << 31) | (state.low >> 1);
  state.high = (feedback << 31) | (state.high >> 1);
  Write32(kStateLow, state.low);
  Write32(kStateHigh, state.high);
}

// True when [address, address + bytes) lies inside the 4 GiB guest window.
bool InWindow(uint32_t address, uint64_t bytes) {
  return uint64_t{address} + bytes <= (uint64_t{1} << 32);
}

uint32_t Scramble(uint32_t header, uint32_t input, uint32_t length, uint32_t output,
                  uint32_t mode) {
  // With a derived key the first 8 input bytes are the key material; a shorter input has no
  // payload at all (length - 8 would wrap to a 4 GiB access), so nothing is touched.
  if (mode != 0 && length < 8) return kFailure;
  const uint32_t payload = mode != 0 ? input + 8 : input;
  const uint32_t payloadLength = mode != 0 ? length - 8 : length;
  if (!InWindow(input, length) || !InWindow(output, payloadLength) ||
      (header != 0 && !InWindow(header, 8))) {
    return kFailure;
  }

  Register state{kScramblerSeedLow, kScramblerSeedHigh};
  for (int i = 0; i < kScramblerWarmUpSteps; ++i) Step(state);
  uint8_t whitening[8];
  std::memcpy(whitening, &state.low, 4);
  std::memcpy(whitening + 4, &state.high, 4);

  uint8_t key[8];
  if (mode != 0) {
    for (uint32_t i = 0; i < 8; ++i) key[i] = whitening[i] ^ Read8(input + i);
    if (header != 0) {
      for (uint32_t i = 0; i < 8; ++i) Write8(header + i, key[i]);
    }
  } else {
    if (header == 0) return kFailure;
    for (uint32_t i = 0; i < 8; ++i) key[i] = Read8(header + i);
  }

  Step(state);
  for (uint32_t j = 0; j < payloadLength; ++j) {
    Step(state);
    const uint8_t w = whitening[j & 7];
    const uint8_t mixed = static_cast<uint8_t>(Read8(payload + j) - key[j & 7] * w);
    Write8(output + j, static_cast<uint8_t>(mixed ^ w ^ (state.low & 0xFF)));
  }
  return 0;
}

}  // namespace

void guest_OverrideStreamScramble() {
  guest_Context.eax = Scramble(Argument(0), Argument(1), Argument(2), Argument(3), Argument(4));
  Return(20);
}

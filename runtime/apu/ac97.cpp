// The AC97 codec as a register file only: the game's audio start-up finds a ready codec with
// sensible mixer values; no samples flow through it (all sound leaves through the APU). Served
// on the faulting guest thread; no lock.
#include <cstring>

#include "runtime/apu/apu_internal.h"

namespace {

// Splits the codec window at offset 0x100: lower offsets reach the mixer, the next 0x80 bytes the
// bus-master registers, and beyond them reads give 0 and writes are dropped. The two halves share
// one semaphore, which a bus-master read takes and a mixer access releases. Until apu_Ac97Reset
// has run, the record is all zero, with no mixer defaults and no channel marked halted.
Ac97Registers ac97Registers;

constexpr uint32_t kBusMasterOffset = 0x100;
constexpr uint32_t kBusMasterBytes = 0x80;
// The register offsets from here on count from the bus-master block, so 0x2C is window offset
// 0x12C.
constexpr uint32_t kGlobalControl = 0x2C;
constexpr uint32_t kGlobalStatus = 0x30;
constexpr uint32_t kSemaphore = 0x34;
constexpr uint32_t kCodecReady = 0x100;

// The mixer's power-on values (offset, value); every other mixer register is 0.
struct MixerDefault {
  uint32_t offset;
  uint16_t value;
};
constexpr MixerDefault kMixerDefaults[] = {
    {0x02, 0x8000}, {0x18, 0x8808}, {0x1C, 0x8808}, {0x26, 0x000F}, {0x28, 0x0809},
    {0x2A, 0x0009}, {0x2C, 0xBB80}, {0x2E, 0xBB80}, {0x30, 0xBB80}, {0x32, 0xBB80},
    {0x34, 0xBB80}, {0x7C, 0x8384}, {0x7E, 0x7600},
};

// Little-endian: bytes 80 BB give 0xBB80. The cap at eight keeps the shift below 64 for wider
// accesses.
uint64_t LoadBytes(const uint8_t* bytes, uint32_t count) {
  uint64_t value = 0;
  for (uint32_t i = 0; i < count && i < 8; ++i) value |= uint64_t{bytes[i]} << (8 * i);
  return value;
}

void StoreBytes(uint8_t* bytes, uint64_t value, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i)
    bytes[i] = i < 8 ? static_cast<uint8_t>(value >> (8 * i)) : 0;
}

uint16_t Load16(const uint8_t* bytes) {
  return static_cast<uint16_t>(LoadBytes(bytes, 2));
}

void Store16(uint8_t* bytes, uint16_t value) {
  StoreBytes(bytes, value, 2);
}

void ResetMixer(Ac97Registers* record) {
  std::memset(record->mixer, 0, sizeof record->mixer);
  for (const MixerDefault& row : kMixerDefaults) Store16(record->mixer + row.offset, row.value);
}

// Even an access of an unsupported width releases the semaphore. Only 16-bit reads see register
// contents; the other widths read as all ones.
uint64_t ReadMixer(Ac97Registers* record, uint32_t offset, uint32_t size) {
  record->semaphore = 0;
  // 0xFE is the last offset at which two bytes still fit in the mixer.
  if (size == 2) return offset <= 0xFE ? Load16(record->mixer + offset) : 0;
  if (size == 1) return 0xFF;
  return 0xFFFFFFFF;
}

void WriteMixer(Ac97Registers* record, uint32_t offset, uint64_t value, uint32_t size) {
  record->semaphore = 0;
  if (size != 2 || offset > 0xFE) return;
  const uint16_t word = static_cast<uint16_t>(value);
  switch (offset) {
    case 0x00:
      ResetMixer(record);  // the bus-master registers stay
      return;
    case 0x26:
      // Power-down control: bits 0-3 are the codec's ready bits and bit 15 is never set.
      Store16(record->mixer + 0x26,
              static_cast<uint16_t>((Load16(record->mixer + 0x26) & 0xF) | (word & 0x7FF0)));
      return;
    case 0x28:
    case 0x7C:
    case 0x7E:
      return;  // read-only
    default:
      Store16(record->mixer + offset, word);
      return;
  }
}

uint64_t ReadBusMaster(Ac97Registers* record, uint32_t b, uint32_t size) {
  // Test-and-set: the first read returns 0 and takes the semaphore, and later reads return 1 until
  // a mixer access clears it.
  if (b == kSemaphore && size == 1) {
    const uint8_t taken = record->semaphore;
    record->semaphore = 1;
    return taken;
  }
  if (b == kGlobalStatus && size == 4) {
    return LoadBytes(record->bus_master + kGlobalStatus, 4) | kCodecReady;
  }
  // The caller guarantees b < 0x80, so the subtraction cannot wrap. An access crossing the end
  // reads 0: at 0x7E only two bytes remain, so size 4 fails.
  if (size >= 1 && size <= kBusMasterBytes - b) return LoadBytes(record->bus_master + b, size);
  return 0;
}

void WriteBusMaster(Ac97Registers* record, uint32_t b, uint64_t value, uint32_t size) {
  uint8_t* bytes = record->bus_master;
  if (b == kGlobalControl && size == 4) {
    // A value with bit 1 or 2 set is dropped whole; otherwise bits 0-5 are kept.
    if ((value & 6) == 0) StoreBytes(bytes + kGlobalControl, value & 0x3F, 4);
    return;
  }
  if (b == kGlobalStatus && size == 4) {
    // Bits 0, 10, 11 and 15 are write-1-to-clear; the codec stays ready.
    const uint64_t status = LoadBytes(bytes + kGlobalStatus, 4);
    // With 0x8101 stored, writing 0x8000 leaves 0x0101.
    StoreBytes(bytes + kGlobalStatus, (status & ~(value & 0x8C01)) | kCodecReady, 4);
    return;
  }
  // Each channel is a 16-byte block: b = 0x1B gives channel 0x10, whose status is at 0x16.
  const uint32_t channel = b & ~0xFu;
  if ((b & 0xF) == 0xB && size == 1) {
    uint8_t* status = bytes + channel + 6;
    if ((value & 2) != 0) {
      // Reset of the channel: its registers cleared, halted.
      std::memset(bytes + channel, 0, 16);
      *status = 1;
    } else {
      // Bit 0 set starts the channel by clearing the halted bit in its status; clear, it halts it.
      bytes[b] = static_cast<uint8_t>(value & 0x1F);
      *status = (value & 1) != 0 ? static_cast<uint8_t>(*status & ~1u)
                                 : static_cast<uint8_t>(*status | 1u);
    }
    return;
  }
  if ((b & 0xF) == 6 && (size == 1 || size == 2)) {
    // Writing 1 clears bits 2-4 and leaves the rest, the halted bit included: 0x1C written over
    // 0x1D leaves 0x01.
    Store16(bytes + b, static_cast<uint16_t>(Load16(bytes + b) & ~(value & 0x1C)));
    return;
  }
  if ((b & 0xF) == 0 && size == 4) value &= ~uint64_t{3};  // buffer addresses are 4-aligned
  if (size >= 1 && size <= kBusMasterBytes - b) StoreBytes(bytes + b, value, size);
}

}  // namespace

Ac97Registers* apu_Ac97Record() {
  return &ac97Registers;
}

void apu_Ac97Reset() {
  Ac97Registers* record = &ac97Registers;
  std::memset(record, 0, sizeof *record);
  ResetMixer(record);
  // Must follow the memset, since a zero status would read as a running channel.
  for (uint32_t channel = 0; channel < 8; ++channel) record->bus_master[16 * channel + 6] = 1;
  StoreBytes(record->bus_master + kGlobalStatus, kCodecReady, 4);
}

uint64_t apu_Ac97Read(Ac97Registers* record, uint32_t offset, uint32_t size) {
  if (offset < kBusMasterOffset) return ReadMixer(record, offset, size);
  if (offset - kBusMasterOffset < kBusMasterBytes) {
    return ReadBusMaster(record, offset - kBusMasterOffset, size);
  }
  return 0;
}

void apu_Ac97Write(Ac97Registers* record, uint32_t offset, uint64_t value, uint32_t size) {
  if (offset < kBusMasterOffset) {
    WriteMixer(record, offset, value, size);
  } else if (offset - kBusMasterOffset < kBusMasterBytes) {
    WriteBusMaster(record, offset - kBusMasterOffset, value, size);
  }
}

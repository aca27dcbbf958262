// The address generation unit's register update: Rn moves by a step under the modifier Mn
// (linear, modulo M + 1, multiple wrap-around, reverse carry), always within the address mask.
#include <bit>

#include "dsp/core/core.h"

namespace {

// The low `width` bits of value in reverse order (width 1-32).
uint32_t ReverseBits(uint32_t value, uint32_t width) {
  value = ((value >> 1) & 0x55555555u) | ((value & 0x55555555u) << 1);
  value = ((value >> 2) & 0x33333333u) | ((value & 0x33333333u) << 2);
  value = ((value >> 4) & 0x0F0F0F0Fu) | ((value & 0x0F0F0F0Fu) << 4);
  value = ((value >> 8) & 0x00FF00FFu) | ((value & 0x00FF00FFu) << 8);
  value = (value >> 16) | (value << 16);
  return value >> (32 - width);
}

}  // namespace

void dsp_UpdateAddress(DspCore* core, uint32_t n, int32_t delta, uint32_t subtract_n) {
  n &= 7;
  const uint32_t mask = core->address_mask;
  const uint32_t modifier = core->regs[DSP_REG_M0 + n] & mask;
  uint32_t& r = core->regs[DSP_REG_R0 + n];

  if (modifier == mask) {
    r = uint32_t(int64_t(r) + delta) & mask;
    return;
  }
  if (modifier != 0 && (modifier & 0xC000) == 0x8000) {
    // Multiple wrap-around: only the bits of the 2^k buffer selected by M take part.
    uint32_t selected = modifier & 0x3FFF;
    uint32_t moved = uint32_t(int64_t(r & modifier) + delta);
    r = ((r & ~selected) | (moved & selected)) & mask;
    return;
  }
  if (modifier != 0 && modifier < 0x800000) {
    // Modulo M + 1 within the 2^k block that holds R (2^k >= M + 1). A step that is a nonzero
    // multiple of 2^k jumps linearly to the same place in another block, as the family manual
    // has it; any other step is wrapped once against the bounds, so a step of -(M + 1) with
    // M + 1 below 2^k goes once round the buffer.
    uint32_t block_bits = 32 - uint32_t(std::countl_zero(modifier));  // log2 of the block size
    uint64_t base = uint64_t(r) & (uint64_t(mask) << block_bits) & mask;
    uint64_t upper = (base + modifier) & mask;
    int64_t size = int64_t(modifier) + 1;
    int64_t v = int64_t(r) + delta;
    const int64_t block = int64_t(1) << block_bits;
    const bool block_multiple = delta != 0 && (int64_t(delta) % block) == 0;
    if (!block_multiple) {
      if (v > int64_t(upper)) {
        v -= size;
      } else if (v < int64_t(base)) {
        v += size;
      }
    }
    r = uint32_t(v) & mask;
    return;
  }
  if (modifier == 0) {
    // Reverse carry: R and N bit-reversed across the address width, added (or subtracted)
    // there, and the sum reversed back; the carry thus runs from the top address bit towards
    // bit 0 and out. With N = 2^(k-1) this walks the k low bits of R in bit-reversed order;
    // the bits above the highest set bit of N never change.
    const uint32_t width = uint32_t(std::popcount(mask));
    if (width == 0) return;
    const uint32_t step = ReverseBits(core->regs[DSP_REG_N0 + n] & mask, width);
    const uint32_t reversed = ReverseBits(r & mask, width);
    const uint32_t moved = subtract_n ? reversed - step : reversed + step;
    r = ReverseBits(moved & mask, width) & mask;
  }
  // Any other modifier leaves R as it is.
}

// The DSP cores' DMA engine: descriptor chains in DSP memory move samples between DSP words and
// guest memory, through the scratch memory's scatter-gather page table or the FIFOs' circular
// regions. Transfers run inside the DSP program's peripheral write that starts them. Guest
// memory ends at 64 MiB; every address sum is formed in 64 bits before it is checked.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/apu/apu_internal.h"

namespace {

// Bound for guest addresses: InsideGuest accepts a range that ends exactly here and refuses one
// byte more.
constexpr uint64_t kGuestBytes = 0x4000000;
constexpr uint32_t kPageBytes = 4096;
// Descriptors one run may execute before it is failed, so a chain that links back to itself cannot
// hold the DSP program's register write forever.
constexpr uint32_t kChainLimit = 0x4000;
// Size of the host block. An EP transfer is taken as the final mix only when its byte count equals
// this exactly.
constexpr uint32_t kCaptureBytes = sizeof(MCPXAPUState::output_block);

// Register cells of the page tables and FIFOs.
constexpr uint32_t kGpScratchTable = 0x2040;
constexpr uint32_t kGpFifoTable = 0x2044;
constexpr uint32_t kEpScratchTable = 0x2048;
constexpr uint32_t kEpFifoTable = 0x204C;
constexpr uint32_t kGpScratchLast = 0x20D4;
constexpr uint32_t kGpFifoLast = 0x20D8;
constexpr uint32_t kEpScratchLast = 0x20DC;
constexpr uint32_t kEpFifoLast = 0x20E0;
constexpr uint32_t kGpOutputFifos = 0x3024;
constexpr uint32_t kGpInputFifos = 0x3064;
constexpr uint32_t kEpOutputFifos = 0x4024;
constexpr uint32_t kEpInputFifos = 0x4064;

// The register offset itself is the index into regs. The relaxed load gives an untorn value but
// orders no other memory access around it.
uint32_t Cell(const MCPXAPUState* state, uint32_t offset) {
  return state->regs[offset].load(std::memory_order_relaxed);
}

// A 14-bit DSP address of a descriptor or of samples: its space, word address and the space's
// end; false outside X 0-0x17FF, Y (0x1800-0x1FFF) and P (0x2800-0x37FF).
struct DspPlace {
  uint32_t space;
  // Word offset inside the space, not the 14-bit address: 0x1805 becomes Y with address 5 and end
  // 0x800.
  uint32_t address;
  uint32_t end;
};

// On success address is below end, so callers can subtract the two without underflow. On failure
// the place is left untouched.
bool Locate(uint32_t node, DspPlace* place) {
  if (node < 0x1800) {
    *place = {DSP_SPACE_X, node, 0x1800};
  } else if (node < 0x2000) {
    *place = {DSP_SPACE_Y, node - 0x1800, 0x800};
  } else if (node >= 0x2800 && node < 0x3800) {
    *place = {DSP_SPACE_P, node - 0x2800, 0x1000};
  } else {
    return false;
  }
  return true;
}

// Formats 2 and 6 both land in the 4-byte case. RunDescriptor refuses the remaining codes before
// this is called.
uint32_t ElementBytes(uint32_t format) {
  return format == 0 ? 1 : format == 1 ? 2 : 4;
}

// The 24-bit word 0x123456 becomes 0x56 in format 0, 0x1234 in format 1, which keeps the upper 16
// bits, and 0x123456 in the 4-byte formats.
uint32_t EncodeElement(uint32_t word, uint32_t format) {
  if (format == 0) return word & 0xFF;
  if (format == 1) return (word >> 8) & 0xFFFF;
  return word & 0xFFFFFF;
}

// Inverse of EncodeElement up to the bits a format cannot carry: in format 1 the element 0x1234
// comes back as 0x123400, with the low byte zero.
uint32_t DecodeElement(uint32_t element, uint32_t format) {
  if (format == 0) return element & 0xFF;
  if (format == 1) return (element & 0xFFFF) << 8;
  return element & 0xFFFFFF;
}

// Copies the low bytes of value, which relies on a little-endian host. memcpy also allows an
// element to start at an unaligned address.
void StoreElement(uint8_t* buffer, uint32_t index, uint32_t bytes, uint32_t value) {
  std::memcpy(buffer + size_t{index} * bytes, &value, bytes);
}

uint32_t LoadElement(const uint8_t* buffer, uint32_t index, uint32_t bytes) {
  // Zeroed first because a 1- or 2-byte element fills only the low part of the value.
  uint32_t value = 0;
  std::memcpy(&value, buffer + size_t{index} * bytes, bytes);
  return value;
}

// The buffer is kept between descriptors and grows only. A request for 0 bytes is raised to 1, so
// a descriptor with no samples still gets a real pointer. When realloc fails, the old buffer and
// its size remain valid.
bool GrowBuffer(ApuDmaContext* dma, size_t bytes) {
  if (bytes < 1) bytes = 1;
  if (dma->buffer_size >= bytes) return true;
  void* grown = std::realloc(dma->buffer, bytes);
  if (grown == nullptr) return false;
  dma->buffer = static_cast<uint8_t*>(grown);
  dma->buffer_size = bytes;
  return true;
}

// Direction 1 carries DSP samples out to guest memory; any other value reads guest memory into the
// buffer. The caller has already checked the guest range.
void CopyGuest(uint8_t* guest, uint8_t* buffer, size_t bytes, uint32_t direction) {
  if (direction == 1) {
    std::memcpy(guest, buffer, bytes);
  } else {
    std::memcpy(buffer, guest, bytes);
  }
}

// Reads the table base and last page from the registers at each call, so a table the guest has
// moved takes effect with the next piece. A failed copy is also recorded in dma->failed, which is
// what RunDescriptor and the circular loop test.
bool ScratchTransfer(ApuDmaContext* dma, uint32_t table, uint32_t last, const char* failure,
                     uint8_t* buffer, uint32_t offset, size_t bytes, uint32_t direction) {
  MCPXAPUState* state = dma->state;
  if (apu_ScatterGatherCopy(state, Cell(state, table), Cell(state, last), buffer, offset, bytes,
                            direction)) {
    return true;
  }
  apu_DspDmaFail(dma, failure);
  return false;
}

// Binds the scratch signature to the GP's table registers. A failure is charged to the GP core's
// own DMA context; without a core nothing is copied or recorded.
bool GpScratch(MCPXAPUState* state, uint8_t* buffer, uint32_t offset, size_t bytes,
               uint32_t direction) {
  if (state->gp_core == nullptr) return false;
  return ScratchTransfer(&state->gp_core->dma, kGpScratchTable, kGpScratchLast,
                         "gp-scratch-scatter-gather", buffer, offset, bytes, direction);
}

bool EpScratch(MCPXAPUState* state, uint8_t* buffer, uint32_t offset, size_t bytes,
               uint32_t direction) {
  if (state->ep_core == nullptr) return false;
  return ScratchTransfer(&state->ep_core->dma, kEpScratchTable, kEpScratchLast,
                         "ep-scratch-scatter-gather", buffer, offset, bytes, direction);
}

bool GpFifo(MCPXAPUState* state, uint8_t* buffer, uint32_t index, size_t bytes,
            uint32_t direction) {
  return apu_DspFifoTransfer(state, buffer, index, bytes, direction, true);
}

bool EpFifo(MCPXAPUState* state, uint8_t* buffer, uint32_t index, size_t bytes,
            uint32_t direction) {
  return apu_DspFifoTransfer(state, buffer, index, bytes, direction, false);
}

// Clears the running bit 0x10 and sets the stopped bit 0x20. The hold bit 0x08 keeps its value.
void StopEngine(ApuDmaContext* dma) {
  dma->control = (dma->control & ~0x10u) | 0x20u;
}

// One descriptor at node N; false when the chain must stop.
bool RunDescriptor(ApuDmaContext* dma, uint32_t node) {
  ApuDspCore* target = dma->word_target;
  DspPlace where{};
  // All seven words must fit in one space. In X the last valid node is 0x17F9, since 0x17F9 + 7 is
  // 0x1800; 0x17FA is refused.
  if (!Locate(node, &where) || where.address + 7 > where.end) {
    dma->last_descriptor[0] = node;
    apu_DspDmaFail(dma, "descriptor-address");
    return false;
  }
  uint32_t words[7];
  for (uint32_t i = 0; i < 7; ++i) words[i] = dma->word_read(target, where.space, where.address + i);
  uint32_t* last = dma->last_descriptor;
  // Recorded before any check below, so a failure report shows the descriptor that caused it.
  last[0] = node;
  for (uint32_t i = 0; i < 6; ++i) last[1 + i] = words[i];
  // Sizes are DSP words: word 6 + 1 wraps to 0 within 24 bits.
  const uint32_t circularSize = (words[6] + 1) & 0xFFFFFF;
  last[7] = circularSize;
  // The link is taken before the transfer, so apu_DspDmaRun reads dma->next for the following
  // node. Bit 0x4000 marks the end of the chain.
  dma->next = words[0];
  if ((words[0] & 0x4000) != 0) dma->chain_end = 1;

  // Control word layout as used here: bit 0 interleaves, bit 1 is the direction, bit 4 asks for
  // the cursor write-back, bits 5-8 select the buffer and bits 10-12 the format. For example,
  // 0x5C3 is an interleaved output to selector 14 in format 1 without write-back.
  const uint32_t control = words[1];
  if ((control & 0x200C) != 0) {
    apu_DspDmaFail(dma, "unsupported-control-bits");
    return false;
  }
  const uint32_t format = (control >> 10) & 7;
  if (format != 0 && format != 1 && format != 2 && format != 6) {
    apu_DspDmaFail(dma, "unsupported-sample-format");
    return false;
  }
  const bool interleaved = (control & 1) != 0;
  const uint32_t direction = (control >> 1) & 1;
  const uint32_t selector = (control >> 5) & 0xF;
  const uint32_t count = words[2];
  DspPlace samples{};
  // Samples may not run past the end of their space. Locate guarantees a nonzero difference, so
  // the subtraction cannot wrap.
  if (!Locate(words[3] & 0xFFFFFF, &samples) || count > samples.end - samples.address) {
    apu_DspDmaFail(dma, "dsp-transfer-address");
    return false;
  }
  const uint32_t element = ElementBytes(format);
  // For interleaved output the count packs two numbers: 0x201 means 0x20 frames of 2 channels, 64
  // elements. Frames times channels never exceeds the count itself, so the range check above also
  // covers the interleaved reads.
  const uint32_t channels = (count & 0xF) + 1;
  const uint32_t frames = count >> 4;
  const bool interleavedOut = interleaved && direction == 1;
  const uint32_t elements = interleavedOut ? frames * channels : count;
  const size_t bytes = size_t{elements} * element;
  if (!GrowBuffer(dma, bytes)) {
    apu_DspDmaFail(dma, "host-transfer-buffer-allocation");
    return false;
  }
  uint8_t* buffer = dma->buffer;
  // Starts at the descriptor's offset. Only the circular transfers move it; elsewhere a write-back
  // stores the same value again.
  uint32_t cursor = words[4];
  const uint32_t base = words[5];
  if (direction == 1) {
    if (interleavedOut) {
      for (uint32_t j = 0; j < frames; ++j) {
        for (uint32_t c = 0; c < channels; ++c) {
          const uint32_t word =
              dma->word_read(target, samples.space, samples.address + j + c * frames);
          StoreElement(buffer, j * channels + c, element, EncodeElement(word, format));
        }
      }
    } else {
      for (uint32_t j = 0; j < count; ++j) {
        const uint32_t word = dma->word_read(target, samples.space, samples.address + j);
        StoreElement(buffer, j, element, EncodeElement(word, format));
      }
    }
    if (selector <= 3) {
      // The return value is not needed here: a failed transfer sets dma->failed, which is tested
      // before the cursor is written back.
      dma->fifo_transfer(dma->state, buffer, selector, bytes, 1);
    } else if (selector == 14) {
      // An empty circular area ends the chain without a report.
      if (!apu_DspCircularScratch(dma, buffer, base, &cursor, circularSize, bytes, 1)) return false;
    } else if (selector == 15) {
      dma->scratch_transfer(dma->state, buffer, base + words[4], bytes, 1);
    } else {
      apu_DspDmaFail(dma, "unsupported-output-buffer");
    }
  } else {
    if (interleaved) {
      apu_DspDmaFail(dma, "interleaved-input-transfer");
    } else if (selector == 14) {
      if (!apu_DspCircularScratch(dma, buffer, base, &cursor, circularSize, bytes, 0)) return false;
    } else if (selector == 15) {
      dma->scratch_transfer(dma->state, buffer, base + words[4], bytes, 0);
    } else {
      apu_DspDmaFail(dma, "unsupported-input-buffer");
    }
    // Words are stored only after the whole guest read succeeded, so a failed input leaves the
    // DSP's sample memory unchanged.
    if (dma->failed == 0) {
      for (uint32_t j = 0; j < count; ++j) {
        dma->word_write(target, samples.space, samples.address + j,
                        DecodeElement(LoadElement(buffer, j, element), format));
      }
    }
  }
  if (dma->failed != 0) return false;
  // Puts the advanced cursor into word 4 of the descriptor itself, so the next run of the same
  // descriptor continues where this one ended.
  if ((control & 0x10) != 0) dma->word_write(target, where.space, where.address + 4, cursor);
  return true;
}

// The 64-bit guest range [address, address + bytes) lies inside guest memory.
bool InsideGuest(uint64_t address, uint64_t bytes) {
  return address <= kGuestBytes && bytes <= kGuestBytes - address;
}

}  // namespace

// Wires the context to its core. is_gp must already be set, because it selects the scratch and
// FIFO routines and with them the register cells used later.
void apu_DspDmaInit(ApuDspCore* core, MCPXAPUState* state) {
  ApuDmaContext& dma = core->dma;
  dma.core = core;
  dma.state = state;
  dma.scratch_transfer = core->is_gp ? &GpScratch : &EpScratch;
  dma.fifo_transfer = core->is_gp ? &GpFifo : &EpFifo;
  dma.word_target = core;
  dma.word_read = &apu_DspWordRead;
  dma.word_write = &apu_DspWordWrite;
}

// Acts on the low three bits: 1 starts, 2 and 5 stop, 3 holds, 4 releases the hold, 6 and 7 fail.
// Each write then tries to run the chain, so a release resumes a started engine at once.
void apu_DspDmaControlWrite(ApuDmaContext* dma, uint32_t value) {
  switch (value & 7) {
    case 1:
      // A fresh start must show as running for its full number of polls, whatever an earlier run
      // left in the counter.
      dma->control_polls = 0;
      dma->control = (dma->control & ~0x20u) | 0x10u;
      break;
    case 2:
    case 5:
      StopEngine(dma);
      break;
    case 3:
      dma->control |= 0x08;
      break;
    case 4:
      dma->control &= ~0x08u;
      break;
    case 6:
    case 7:
      apu_DspDmaFail(dma, "invalid-control-action");
      break;
    default:
      break;
  }
  apu_DspDmaRun(dma);
}

// Transfers are finished before the DSP can poll, yet a successful chain leaves bit 0x10 set. Two
// reads therefore report running; the third stops the engine and reports it stopped.
uint32_t apu_DspDmaControlRead(ApuDmaContext* dma) {
  if ((dma->control & 0x10) != 0) {
    dma->control_polls += 1;
    if (dma->control_polls > 2) {
      dma->control_polls = 0;
      StopEngine(dma);
    }
  }
  return dma->control;
}

// Runs only with bit 0x10 set, 0x08 clear and a link without the end bit. A finished chain keeps
// its end link, so starting again does nothing until next is replaced.
void apu_DspDmaRun(ApuDmaContext* dma) {
  if ((dma->control & 0x18) != 0x10 || (dma->next & 0x4000) != 0) return;
  uint32_t node = dma->next & 0x3FFF;
  for (uint32_t handled = 1;; ++handled) {
    if (!RunDescriptor(dma, node)) break;
    if ((dma->next & 0x4000) != 0) break;
    // Tested after a descriptor that has a successor: 0x4000 descriptors may run, and a link to
    // one more fails.
    if (handled + 1 > kChainLimit) {
      apu_DspDmaFail(dma, "descriptor-chain-limit");
      break;
    }
    node = dma->next & 0x3FFF;
  }
  // Only failures stop the engine here. A normal end, or an empty circular area, leaves the
  // running bit for the polls to clear.
  if (dma->failed != 0) StopEngine(dma);
}

// Prints only while failed is still 0, so errors that follow from the first stay quiet. After a
// bad descriptor address only the node is current; the other printed words belong to the
// descriptor before it.
void apu_DspDmaFail(ApuDmaContext* dma, const char* name) {
  if (dma->failed == 0) {
    const uint32_t* last = dma->last_descriptor;
    std::fprintf(stderr,
                 "[APU-DSP-DMA] %s failure=%s node=%06X next=%06X control=%06X count=%06X "
                 "dsp=%06X scratch_offset=%06X scratch_base=%06X scratch_size=%06X "
                 "dma_control=%06X start=%06X\n",
                 dma->core != nullptr && dma->core->is_gp ? "GP" : "EP", name, last[0], last[1],
                 last[2], last[3], last[4], last[5], last[6], last[7], dma->control, dma->start);
    std::fflush(stderr);
  }
  dma->failed = 1;
}

// Splits the range at 4096-byte page borders and looks up each page in the table. Offset 0x1FF0
// with 0x20 bytes copies 0x10 through entry 1 and 0x10 through entry 2. Pages copied before a
// failure stay copied, and a request for 0 bytes succeeds without looking at the table.
bool apu_ScatterGatherCopy(MCPXAPUState* state, uint32_t tableBase, uint32_t lastPage,
                           uint8_t* buffer, uint32_t offset, size_t bytes, uint32_t direction) {
  const size_t length = bytes;
  uint64_t page = offset >> 12;
  uint32_t inPage = offset & 0xFFF;
  while (bytes > 0) {
    // Entries are 8 bytes apart, and only the first 4, the page's guest address, are read.
    // lastPage is itself a valid page.
    const uint64_t entry = uint64_t{tableBase} + 8 * page;
    if (page > lastPage || !InsideGuest(entry, 4) || state->guest_ram == nullptr) {
      std::fprintf(stderr,
                   "[APU-DSP-SG] table-range failure sge_base=%08X max_sge=%08X page=%08X "
                   "table_addr=%08X offset=%08X length=%zu direction=%u\n",
                   tableBase, lastPage, static_cast<uint32_t>(page), static_cast<uint32_t>(entry),
                   offset, length, direction);
      std::fflush(stderr);
      return false;
    }
    uint32_t descriptor = 0;
    std::memcpy(&descriptor, state->guest_ram + entry, 4);
    const uint64_t physical = uint64_t{descriptor} + inPage;
    const size_t piece = bytes < kPageBytes - inPage ? bytes : kPageBytes - inPage;
    // Checked for each piece, since neighbouring table entries can point anywhere in guest memory.
    if (!InsideGuest(physical, piece)) {
      std::fprintf(stderr,
                   "[APU-DSP-SG] physical-range failure sge_base=%08X max_sge=%08X page=%08X "
                   "descriptor=%08X physical=%08X bytes=%zu offset=%08X length=%zu "
                   "direction=%u\n",
                   tableBase, lastPage, static_cast<uint32_t>(page), descriptor,
                   static_cast<uint32_t>(physical), piece, offset, length, direction);
      std::fflush(stderr);
      return false;
    }
    CopyGuest(state->guest_ram + physical, buffer, piece, direction);
    buffer += piece;
    bytes -= piece;
    page += 1;
    inPage = 0;
  }
  return true;
}

// Moves bytes through the region [start, end), wrapping to start. The caller's cursor advances
// with each piece, so after a failure it shows how far the copy came.
bool apu_DspCircularTransfer(MCPXAPUState* state, uint32_t tableBase, uint32_t lastPage,
                             uint8_t* buffer, uint32_t start, uint32_t end, uint32_t* cursor,
                             size_t bytes, uint32_t direction) {
  if (start >= end) return false;
  // A cursor outside the region restarts at its beginning; otherwise the room computed below could
  // underflow.
  if (*cursor < start || *cursor >= end) *cursor = start;
  while (bytes > 0) {
    const size_t room = end - *cursor;
    const size_t piece = bytes < room ? bytes : room;
    if (!apu_ScatterGatherCopy(state, tableBase, lastPage, buffer, *cursor, piece, direction)) {
      return false;
    }
    buffer += piece;
    bytes -= piece;
    *cursor += static_cast<uint32_t>(piece);
    if (*cursor >= end) *cursor = start;
  }
  return true;
}

// Like apu_DspCircularTransfer, but the cursor counts from base and wraps to 0. With size 0x100,
// cursor 0xF0 and 0x20 bytes, 0x10 go to offset 0xF0, 0x10 to offset 0, and the cursor ends at
// 0x10.
bool apu_DspCircularScratch(ApuDmaContext* dma, uint8_t* buffer, uint32_t base,
                            uint32_t* cursor, uint32_t size, size_t bytes, uint32_t direction) {
  if (size == 0) return false;
  if (*cursor >= size) *cursor = 0;
  while (bytes > 0) {
    const size_t room = size - *cursor;
    const size_t piece = bytes < room ? bytes : room;
    dma->scratch_transfer(dma->state, buffer, base + *cursor, piece, direction);
    // The result is read from dma->failed, so a failure already recorded for this context also
    // ends the loop after one piece.
    if (dma->failed != 0) return false;
    buffer += piece;
    bytes -= piece;
    *cursor += static_cast<uint32_t>(piece);
    if (*cursor >= size) *cursor = 0;
  }
  return true;
}

bool apu_DspFifoTransfer(MCPXAPUState* state, uint8_t* buffer, uint32_t index, size_t bytes,
                         uint32_t direction, bool isGp) {
  ApuDspCore* core = isGp ? state->gp_core : state->ep_core;
  if (core == nullptr) return false;
  ApuDmaContext* dma = &core->dma;
  const uint32_t fifos = direction == 1 ? (isGp ? kGpOutputFifos : kEpOutputFifos)
                                        : (isGp ? kGpInputFifos : kEpInputFifos);
  // Each FIFO owns 16 bytes of registers: base at +0, end at +4 and current position at +8. GP
  // output FIFO 2 starts at 0x3044.
  const uint32_t registers = fifos + 16 * index;
  // Four output and two input FIFOs exist. A higher index reads no register at all and ends in the
  // failure below.
  const bool indexFits = index < (direction == 1 ? 4u : 2u);
  const uint32_t base = indexFits ? Cell(state, registers) & 0xFFFFFF : 0;
  const uint32_t end = indexFits ? Cell(state, registers + 4) & 0xFFFFFF : 0;
  if (!indexFits || base >= end) {
    apu_DspDmaFail(dma, "invalid-fifo-parameters");
    return false;
  }
  // The EP's final mix is the host block; the guest's FIFO receives silence in its place.
  uint8_t silence[kCaptureBytes];
  if (!isGp && direction == 1 && index == 0 &&
      (state->output_mode == 3 || state->output_mode == 4) && bytes == kCaptureBytes) {
    // Taken before the guest copy, so the host block is filled even if the FIFO's page table then
    // fails.
    std::memcpy(state->output_block, buffer, kCaptureBytes);
    std::memset(silence, 0, sizeof silence);
    // The transfer still runs at full length, so the guest sees its FIFO position advance as
    // usual.
    buffer = silence;
  }
  const uint32_t current = Cell(state, registers + 8);
  uint32_t cursor = current & 0xFFFFFF;
  const uint32_t table = Cell(state, isGp ? kGpFifoTable : kEpFifoTable);
  const uint32_t last = Cell(state, isGp ? kGpFifoLast : kEpFifoLast);
  if (!apu_DspCircularTransfer(state, table, last, buffer, base, end, &cursor, bytes,
                               direction)) {
    apu_DspDmaFail(dma, "fifo-scatter-gather");
    return false;
  }
  // Reached only on success, so a failed transfer leaves the guest's position alone. The top 8
  // bits of the register are carried over.
  state->regs[registers + 8].store((current & 0xFF000000u) | (cursor & 0xFFFFFF),
                                   std::memory_order_relaxed);
  return true;
}

// What the APU writes about a DSP core that did not finish its frame: the EP's "DSPSS001" state
// file, register and memory lines on standard error and a raw P dump; and the one-frame
// instruction trace of the EP. All of it is switched on by environment variables and changes
// nothing that plays.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "runtime/apu/apu_internal.h"

namespace {

// Fixed size of the register image in the state file, 0x240 bytes. DspState is copied into buffers
// of this size and must not outgrow it.
constexpr size_t kStateImageBytes = 576;
constexpr uint32_t kPWords = 4096;

// Register codes of the state image's register file.
enum : uint32_t {
  // These are indexes into DspState::regs. kR0, kN0 and kM0 each start a run of eight, so r5 is
  // kR0 + 5 = 0x15.
  kX1 = 0x05,
  kA1 = 0x0C,
  kB1 = 0x0D,
  kA2 = 0x0A,
  kB2 = 0x0B,
  kR0 = 0x10,
  kN0 = 0x18,
  kM0 = 0x20,
  kSr = 0x39,
  kOmr = 0x3A,
  kSp = 0x3B,
  kSsh = 0x3C,
  kSsl = 0x3D,
  kLa = 0x3E,
  kLc = 0x3F,
  kEp = 0x2A,
  kSz = 0x38,
  kSc = 0x31,
  kY0 = 0x06,
  kY1 = 0x07,
};

const char* CoreName(const ApuDspCore* core) {
  return core->is_gp ? "GP" : "EP";
}

// Returns null for an empty value too, so callers treat it like an unset variable.
const char* Switch(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0' ? value : nullptr;
}

DspState TakeState(ApuDspCore* core) {
  DspState image{};
  dsp_GetState(core->handle, &image);
  return image;
}

uint32_t Reg(const DspState& image, uint32_t code) {
  return image.regs[code] & 0xFFFFFF;
}

uint32_t Word(ApuDspCore* core, uint32_t space, uint32_t address) {
  return dsp_ReadMemory(core->handle, space, address) & 0xFFFFFF;
}

// One line of " %04X:%06X" words of a space, from `first` for `count` words (addresses taken
// modulo `wrap`).
void PrintWords(ApuDspCore* core, const char* title, uint32_t space, uint32_t first,
                uint32_t count, uint32_t wrap) {
  // The line is assembled in full and written with one call, which keeps other output from landing
  // between its words.
  std::string line = std::string("[APU-DSP] ") + CoreName(core) + " " + title + ":";
  // An item takes 12 characters and the terminator as long as addresses have four digits, which a
  // wrap of at most 0x10000 ensures.
  char item[16];
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t address = (first + i) % wrap;
    std::snprintf(item, sizeof item, " %04X:%06X", address, Word(core, space, address));
    line += item;
  }
  line += "\n";
  std::fputs(line.c_str(), stderr);
}

// Writes all of P into the current directory, three bytes a word with the high byte first:
// 0x0597D6 becomes 05 97 D6. A complete dump is 12,288 bytes; a short write ends it early.
void WritePDump(ApuDspCore* core) {
  const char* path = core->is_gp ? "kestrion_gp_pram.u24be" : "kestrion_ep_pram.u24be";
  std::FILE* file = std::fopen(path, "wb");
  if (file == nullptr) return;
  for (uint32_t i = 0; i < kPWords; ++i) {
    const uint32_t word = Word(core, DSP_SPACE_P, i);
    const uint8_t bytes[3] = {static_cast<uint8_t>(word >> 16), static_cast<uint8_t>(word >> 8),
                              static_cast<uint8_t>(word)};
    if (std::fwrite(bytes, 1, 3, file) != 3) break;
  }
  std::fclose(file);
}

// Set when a trace ends, so a process records one traced frame and later frames run untraced.
std::atomic<bool> traceDone{false};

}  // namespace

// The trace's remembered values.
struct ApuDspTrace {
  // These hold what the previous step saw; apu_DspTraceStep prints a value only when it differs
  // and then stores the new one.
  uint32_t n5;
  uint32_t x63c;
  // The seven words P:01A2 to P:01A8.
  uint32_t descriptor[7];
  // Limits the trace to one snapshot attempt, whether or not a file came of it.
  bool snapshot_written;
};

// Writes an EP state file and returns true only if all of it reached the disk file. A missing
// path, a null argument or a GP core gives false without touching a file. The image must have at
// least kStateImageBytes bytes.
bool apu_DspWriteSnapshot(ApuDspCore* core, const uint8_t* image, const char* path) {
  if (path == nullptr || path[0] == '\0' || core == nullptr || image == nullptr || core->is_gp) {
    return false;
  }
  // The parentheses zero the record, so no stray heap bytes can enter the file.
  uint8_t* record = new (std::nothrow) uint8_t[kApuDspSnapshotBytes]();
  if (record == nullptr) return false;
  std::memcpy(record, "DSPSS001", 8);
  // The parts follow without gaps: 8 + 0x240 = 0x248, then 0x4000 bytes of X to 0x4248, 0x2000 of
  // Y to 0x6248, 0x4000 of P to 0xA248, and a 32-byte tail. Changing the size of a memory array
  // shifts every later offset.
  std::memcpy(record + 0x0008, image, kStateImageBytes);
  std::memcpy(record + 0x0248, core->x_words, sizeof core->x_words);
  std::memcpy(record + 0x4248, core->y_words, sizeof core->y_words);
  std::memcpy(record + 0x6248, core->p_words, sizeof core->p_words);
  const ApuDmaContext& dma = core->dma;
  const uint32_t tail[8] = {core->status_bits, dma.config,        dma.control,         dma.start,
                            dma.next,          dma.chain_end ? 1u : 0u, dma.control_polls, 0};
  std::memcpy(record + 0xA248, tail, sizeof tail);
  static_assert(0xA248 + sizeof tail == kApuDspSnapshotBytes);
  bool written = false;
  if (std::FILE* file = std::fopen(path, "wb")) {
    written = std::fwrite(record, 1, kApuDspSnapshotBytes, file) == kApuDspSnapshotBytes;
    // fclose stands first so the file is closed even after a short write, and a failure while
    // flushing on close counts as a failed snapshot.
    written = std::fclose(file) == 0 && written;
  }
  delete[] record;
  if (!written) return false;
  uint32_t pc = 0;
  // Takes the program counter from the first four bytes of the image, so the image has to begin
  // with it.
  std::memcpy(&pc, image, 4);
  std::fprintf(stderr, "[APU-DSP] EP diagnostic snapshot pc=%06X path=%s\n", pc, path);
  std::fflush(stderr);
  return true;
}

// apu_RunDspCore calls this before it forces the halt, so the report shows the core as the failing
// slice left it. The snapshot is tried first; without its variable, or for the GP, that step
// writes nothing.
void apu_DspFailureReport(ApuDspCore* core, uint32_t cycles, bool traced) {
  const char* name = CoreName(core);
  uint8_t image[kStateImageBytes] = {};
  DspState state{};
  dsp_GetState(core->handle, &state);
  std::memcpy(image, &state, sizeof state);
  apu_DspWriteSnapshot(core, image, Switch("KESTRION_DUMP_APU_DSP_FAILURE_STATE_PATH"));

  const ApuDmaContext& dma = core->dma;
  std::fprintf(stderr,
               "[APU-DSP] %s frame failed cycles=%u state_cycles=%u trace=%u pc=%06X sr=%06X "
               "lc=%06X dma_error=%u dma_next=%06X dma_control=%06X dma_reads=%u "
               "dma_config=%06X step=%u\n",
               name, cycles, state.cycles, traced ? 1u : 0u, state.pc & 0xFFFFFF,
               Reg(state, kSr), Reg(state, kLc), dma.failed != 0 ? 1u : 0u, dma.next,
               dma.control, dma.control_polls, dma.config,
               apu_EnvSet("KESTRION_TEST_APU_DSP_STEP") ? 1u : 0u);
  std::fprintf(stderr,
               "[APU-DSP] %s regs x1=%06X a=%02X:%06X b=%02X:%06X r5=%06X n5=%06X m5=%06X\n",
               name, Reg(state, kX1), Reg(state, kA2) & 0xFF, Reg(state, kA1),
               Reg(state, kB2) & 0xFF, Reg(state, kB1), Reg(state, kR0 + 5), Reg(state, kN0 + 5),
               Reg(state, kM0 + 5));
  std::fprintf(stderr,
               "[APU-DSP] %s loop regs r0=%06X r1=%06X r2=%06X r4=%06X r6=%06X n0=%06X n1=%06X "
               "n2=%06X n4=%06X n6=%06X la=%06X\n",
               name, Reg(state, kR0), Reg(state, kR0 + 1), Reg(state, kR0 + 2),
               Reg(state, kR0 + 4), Reg(state, kR0 + 6), Reg(state, kN0), Reg(state, kN0 + 1),
               Reg(state, kN0 + 2), Reg(state, kN0 + 4), Reg(state, kN0 + 6), Reg(state, kLa));
  // Ninety words, X:0633 to X:068C, which include the X:063C word the trace watches.
  PrintWords(core, "X kernel config", DSP_SPACE_X, 0x633, 90, 0x10000);
  std::fprintf(stderr,
               "[APU-DSP] %s stack sp=%06X sc=%06X ep=%06X sz=%06X omr=%06X ssh=%06X ssl=%06X\n",
               name, Reg(state, kSp), Reg(state, kSc), Reg(state, kEp), Reg(state, kSz),
               Reg(state, kOmr), Reg(state, kSsh), Reg(state, kSsl));
  PrintWords(core, "X stack extension", DSP_SPACE_X, 0xBE0, 32, 0x10000);
  // Shows 16 words before the program counter, the word at it and 24 after. Adding 0x1000 keeps
  // the subtraction from going below zero: pc 5 starts the line at P:0FF5, and the addresses wrap
  // on to P:0000.
  PrintWords(core, "P context", DSP_SPACE_P, (state.pc + 0x1000 - 16) % 0x1000, 41, 0x1000);
  std::fflush(stderr);
  if (apu_EnvSet("KESTRION_DUMP_APU_DSP_PRAM")) WritePDump(core);
}

// Returns null when tracing is off, already done or out of memory, and the frame then runs
// untraced. Otherwise it records the starting values that later steps are compared with. The
// caller owns the result and hands it to apu_DspTraceEnd.
ApuDspTrace* apu_DspTraceBegin(ApuDspCore* core) {
  static const bool on = apu_EnvSet("KESTRION_TRACE_APU_DSP_N5");
  if (!on || traceDone.load()) return nullptr;
  ApuDspTrace* trace = new (std::nothrow) ApuDspTrace();
  if (trace == nullptr) return nullptr;
  const DspState image = TakeState(core);
  trace->n5 = Reg(image, kN0 + 5);
  trace->x63c = Word(core, DSP_SPACE_X, 0x63C);
  for (uint32_t i = 0; i < 7; ++i) trace->descriptor[i] = Word(core, DSP_SPACE_P, 0x1A2 + i);
  std::fprintf(stderr,
               "[APU-DSP] EP N5 trace start pc=%06X n5=%06X r1=%06X r5=%06X n4=%06X y0=%06X "
               "y1=%06X x63c=%06X\n",
               image.pc & 0xFFFFFF, trace->n5, Reg(image, kR0 + 1), Reg(image, kR0 + 5),
               Reg(image, kN0 + 4), Reg(image, kY0), Reg(image, kY1), trace->x63c);
  std::fflush(stderr);
  return trace;
}

// Called after every single step. writerPc is the instruction just executed, while the registers
// and memory read here are those it left behind, so a change found now is charged to that
// instruction.
void apu_DspTraceStep(ApuDspCore* core, ApuDspTrace* trace, uint32_t writerPc,
                      uint32_t instructionCycles) {
  const DspState image = TakeState(core);
  const uint32_t cycles = image.cycles;
  const uint32_t nextPc = image.pc & 0xFFFFFF;
  const uint32_t opcode = Word(core, DSP_SPACE_P, writerPc);
  // Either the second word of a two-word instruction or the next instruction; the trace prints it
  // without deciding which.
  const uint32_t following = Word(core, DSP_SPACE_P, (writerPc + 1) & 0xFFFFFF);
  if (writerPc == 0x3EA && Reg(image, kN0 + 1) > 256) {
    const uint32_t n2 = Reg(image, kN0 + 2);
    // n2 is shown as a signed offset as well, and the address sum is cut to 16 bits: r2 = 0x0010
    // with n2 = 0xFFFE prints -2 and 0x00000E.
    std::fprintf(stderr,
                 "[APU-DSP] EP suspicious command-table read cycles=%u writer_pc=%06X "
                 "next_pc=%06X r2=%06X n2=%06X signed_n2=%d linear_ea=%06X n1=%06X\n",
                 cycles, writerPc, nextPc, Reg(image, kR0 + 2), n2,
                 static_cast<int>(static_cast<int16_t>(n2 & 0xFFFF)),
                 (Reg(image, kR0 + 2) + n2) & 0xFFFF, Reg(image, kN0 + 1));
  }
  // The snapshot waits for one particular word to appear at P:05C3, and the flag is tested first
  // so that the memory read stops once it has been taken.
  if (!trace->snapshot_written && Word(core, DSP_SPACE_P, 0x5C3) == 0x0597D6) {
    uint8_t bytes[kStateImageBytes] = {};
    std::memcpy(bytes, &image, sizeof image);
    apu_DspWriteSnapshot(core, bytes, Switch("KESTRION_DUMP_APU_DSP_STATE_PATH"));
    trace->snapshot_written = true;
  }
  if (instructionCycles > 100) {
    std::fprintf(stderr,
                 "[APU-DSP] EP anomalous instruction cycles=%u pc=%06X opcode=%06X next=%06X\n",
                 instructionCycles, writerPc, opcode, following);
  }
  const uint32_t n5 = Reg(image, kN0 + 5);
  if (n5 != trace->n5) {
    std::fprintf(stderr,
                 "[APU-DSP] EP N5 change cycles=%u pc=%06X n5=%06X r1=%06X r5=%06X n4=%06X "
                 "y0=%06X y1=%06X\n",
                 cycles, writerPc, n5, Reg(image, kR0 + 1), Reg(image, kR0 + 5),
                 Reg(image, kN0 + 4), Reg(image, kY0), Reg(image, kY1));
    trace->n5 = n5;
  }
  const uint32_t x63c = Word(core, DSP_SPACE_X, 0x63C);
  if (x63c != trace->x63c) {
    std::fprintf(stderr,
                 "[APU-DSP] EP X:063C change cycles=%u writer_pc=%06X next_pc=%06X old=%06X "
                 "new=%06X opcode=%06X next=%06X\n",
                 cycles, writerPc, nextPc, trace->x63c, x63c, opcode, following);
    trace->x63c = x63c;
  }
  for (uint32_t i = 0; i < 7; ++i) {
    const uint32_t word = Word(core, DSP_SPACE_P, 0x1A2 + i);
    // Each word is compared by itself, so one instruction that changes several of them gives a
    // line for each.
    if (word == trace->descriptor[i]) continue;
    std::fprintf(stderr,
                 "[APU-DSP] EP DMA descriptor P:%04X change cycles=%u writer_pc=%06X "
                 "next_pc=%06X old=%06X new=%06X opcode=%06X next=%06X r0=%06X r1=%06X "
                 "r4=%06X n0=%06X n1=%06X n4=%06X\n",
                 0x1A2 + i, cycles, writerPc, nextPc, trace->descriptor[i], word, opcode,
                 following, Reg(image, kR0), Reg(image, kR0 + 1), Reg(image, kR0 + 4),
                 Reg(image, kN0), Reg(image, kN0 + 1), Reg(image, kN0 + 4));
    trace->descriptor[i] = word;
  }
  std::fflush(stderr);
}

// Accepts null, so apu_RunDspCore can call it after every frame, traced or not, and after a failed
// one as well.
void apu_DspTraceEnd(ApuDspTrace* trace) {
  if (trace == nullptr) return;
  traceDone.store(true);
  delete trace;
}

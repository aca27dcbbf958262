// The instruction harness: machines over preset maps, block and step runs, outcome comparison,
// case tables and seeded random programs with shortening on failure.
#include "tests/dsp/emit/program_harness.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <iterator>
#include <sstream>

#include "dsp/decode/decode.h"
#include "dsp/emit/emit.h"
#include "dsp/jit/jit_local.h"

namespace dsptest {

// The memories get their full size before the map takes pointers to their data, and must not be
// resized afterwards, or the core would use freed storage. With the Buffers preset, X addresses
// from kDataWords up are in no range; Apu puts the logging device at the peripheral addresses.
Machine::Machine(MapPreset preset) : x(kDataWords, 0), y(kDataWords, 0), p(kProgramWords, 0) {
  MapBuilder map;
  map.Buffer(DSP_SPACE_X, 0, kDataWords, x.data());
  if (preset == MapPreset::Apu)
    map.Callbacks(DSP_SPACE_X, kPeripheralFirst, 0x1000000, &peripherals);
  map.Buffer(DSP_SPACE_Y, 0, kDataWords, y.data());
  map.Buffer(DSP_SPACE_P, 0, kProgramWords, p.data());
  handle_ = map.Create();
}

// Writes a program into P and checks each instruction word against the kind its author stated, so
// a mistyped opcode is reported by its note instead of as a puzzling result. Extension words are
// data and are not decoded. The caller must keep the program within P, as the index is unchecked.
void Machine::Load(const Program& program, uint32_t at) {
  for (size_t i = 0; i < program.size(); ++i) {
    const ProgramWord& word = program[i];
    if (word.kind != kExtensionWord) {
      EXPECT_EQ(int(decode_instruction(word.word).kind), word.kind)
          << "word " << i << " (" << word.note << ") does not decode to its stated kind";
    }
    p[at + i] = word.word & 0xFFFFFF;
  }
  // P was changed behind the core's back, so code compiled from earlier words has to be dropped.
  dsp_FlushCode(dsp());
}

// A space other than X or Y selects P. at() throws on an address outside the memory, so a wrong
// address in a case does not corrupt the heap.
uint32_t& Machine::Word(uint32_t space, uint32_t address) {
  std::vector<uint32_t>& words = space == DSP_SPACE_X ? x : space == DSP_SPACE_Y ? y : p;
  return words.at(address);
}

// Reads the whole state, changes the listed registers and writes it back, so the others keep their
// values. If a code is listed twice, the later value counts.
void Machine::SetRegisters(const std::vector<std::pair<uint32_t, uint32_t>>& registers) {
  DspState state = StateOf(dsp());
  for (const auto& [code, value] : registers) state.regs[code] = value;
  dsp_SetState(dsp(), &state);
}

// Copies state, memories and device log by value, so the outcome stays as it is when the machine
// runs on. The memories come straight from the machine's vectors, which are the storage the core
// works on.
Outcome Capture(const Machine& machine, bool stopped) {
  Outcome outcome{};
  dsp_GetState(machine.dsp(), &outcome.state);
  outcome.x = machine.x;
  outcome.y = machine.y;
  outcome.p = machine.p;
  outcome.log = machine.peripherals.accesses;
  outcome.stopped = stopped;
  return outcome;
}

// Runs slices until run_state is 2, the stopped state, or limit rounds are used up. The state is
// checked before each slice, so a stopped core is not run again, and once more at the end for a
// stop in the last round.
Outcome RunBlocks(Machine& machine, uint32_t limit, int32_t slice) {
  for (uint32_t round = 0; round < limit; ++round) {
    if (StateOf(machine.dsp()).run_state == 2) return Capture(machine, true);
    dsp_Run(machine.dsp(), slice);
  }
  return Capture(machine, StateOf(machine.dsp()).run_state == 2);
}

// The reference path: the same loop as RunBlocks but with one dsp_Step per round, so limit counts
// steps here and not slices.
Outcome RunSteps(Machine& machine, uint32_t limit) {
  for (uint32_t step = 0; step < limit; ++step) {
    if (StateOf(machine.dsp()).run_state == 2) return Capture(machine, true);
    dsp_Step(machine.dsp());
  }
  return Capture(machine, StateOf(machine.dsp()).run_state == 2);
}

namespace {

// Reports one field if it differs. Both values are widened to uint64_t because a byte-sized field
// would otherwise be printed as a character.
template <typename T>
void Differ(std::ostringstream& out, const char* name, const T& blocks, const T& steps) {
  if (blocks == steps) return;
  out << name << ": blocks 0x" << std::hex << uint64_t(blocks) << ", steps 0x" << uint64_t(steps)
      << std::dec << "\n";
}

// Lists each differing word with its address. Only the common length is compared, which covers the
// whole memory when both machines use the same preset.
void DifferWords(std::ostringstream& out, const char* name, const std::vector<uint32_t>& blocks,
                 const std::vector<uint32_t>& steps) {
  for (size_t i = 0; i < blocks.size() && i < steps.size(); ++i) {
    if (blocks[i] == steps[i]) continue;
    out << name << "[0x" << std::hex << i << "]: blocks 0x" << blocks[i] << ", steps 0x" << steps[i]
        << std::dec << "\n";
  }
}

}  // namespace

// Returns one line per difference, or an empty string when the runs agree. It covers the internal
// state as well as the registers: cycles, interrupt and repeat state, and both stacks. A compiled
// block must therefore match stepping in timing, not just in results.
std::string CompareOutcomes(const Outcome& blocks, const Outcome& steps) {
  std::ostringstream out;
  const DspState& b = blocks.state;
  const DspState& s = steps.state;
  Differ(out, "stopped", blocks.stopped, steps.stopped);
  Differ(out, "pc", b.pc, s.pc);
  Differ(out, "pc_advance", b.pc_advance, s.pc_advance);
  Differ(out, "rep_first", b.rep_first, s.rep_first);
  Differ(out, "cycles", b.cycles, s.cycles);
  for (int i = 0; i < 4; ++i) Differ(out, "pending", b.pending[i], s.pending[i]);
  Differ(out, "irq_countdown", b.irq_countdown, s.irq_countdown);
  Differ(out, "irq_vector", b.irq_vector, s.irq_vector);
  Differ(out, "irq_return_pc", b.irq_return_pc, s.irq_return_pc);
  Differ(out, "irq_state", b.irq_state, s.irq_state);
  Differ(out, "irq_level", b.irq_level, s.irq_level);
  Differ(out, "rep_active", b.rep_active, s.rep_active);
  Differ(out, "halt", b.halt, s.halt);
  Differ(out, "run_state", b.run_state, s.run_state);
  for (int i = 0; i < 128; ++i) Differ(out, "irq_priority", b.irq_priority[i], s.irq_priority[i]);
  for (int i = 0; i < 64; ++i) {
    // The number printed is the decimal register code, the index into regs, to be looked up among
    // the DSP_REG_ constants.
    if (b.regs[i] != s.regs[i]) {
      out << "register " << i << ": blocks 0x" << std::hex << b.regs[i] << ", steps 0x" << s.regs[i]
          << std::dec << "\n";
    }
  }
  for (int i = 0; i < 16; ++i) {
    Differ(out, "ssh_stack", b.ssh_stack[i], s.ssh_stack[i]);
    Differ(out, "ssl_stack", b.ssl_stack[i], s.ssl_stack[i]);
  }
  DifferWords(out, "X", blocks.x, steps.x);
  DifferWords(out, "Y", blocks.y, steps.y);
  DifferWords(out, "P", blocks.p, steps.p);
  // Logs must agree in order, address and value. The message gives only the two lengths, which are
  // equal when just the contents or the order differ.
  if (!(blocks.log == steps.log)) {
    out << "callback logs differ (" << blocks.log.size() << " and " << steps.log.size()
        << " accesses)\n";
  }
  return out.str();
}

// Emits the block at address 0 without running it and returns the address where the block ends.
// Tests use it to see how far a block reaches. If calls is given, the immediate of each Call
// instruction is appended to it in emission order.
uint32_t CompileBlockAtZero(DspHandle* dsp, std::vector<uint64_t>* calls) {
  JitBuilder* builder = dsp_JitBuilderCreate();
  JitSignature signature{};
  signature.param_count = 1;
  signature.params[0] = kJitPointerType;
  signature.result = JitType::I32;
  // The emitter writes into a function that is already open, so the signature, one pointer
  // argument and an I32 result, is set before the context is.
  dsp_JitBegin(builder, signature);
  EmitContext ctx;
  dsp_EmitSetUp(&ctx, builder, kJitPointerType, &dsp->core);
  const uint32_t end = dsp_EmitBlock(&ctx, 0, 128, 0xFFFFFFFF);
  dsp_EmitFinish(&ctx);
  // The instructions belong to the builder, so they are read before it is destroyed.
  if (calls) {
    for (const JitInstruction& instruction : builder->instructions) {
      if (instruction.op == JitOp::Call) calls->push_back(uint64_t(instruction.immediate));
    }
  }
  dsp_JitBuilderDestroy(builder);
  return end;
}

// Drives a bare handle by either path. It returns silently when limit calls were not enough, so
// the caller's checks must be such that an unfinished run fails them.
void RunToStop(DspHandle* dsp, bool steps, uint32_t limit) {
  for (uint32_t i = 0; i < limit && StateOf(dsp).run_state != 2; ++i) {
    if (steps) {
      dsp_Step(dsp);
    } else {
      dsp_Run(dsp, 1000);
    }
  }
}

// Prints offset, word and note for failure messages. Offsets start at 0 and so equal the P
// addresses of a program loaded there. snprintf cuts a line that would overrun the buffer.
std::string ProgramText(const Program& program) {
  std::ostringstream out;
  for (size_t i = 0; i < program.size(); ++i) {
    char line[96];
    std::snprintf(line, sizeof line, "  %04zx: %06X  %s\n", i, unsigned(program[i].word & 0xFFFFFF),
                  program[i].note);
    out << line;
  }
  return out.str();
}

// Runs each case on two fresh machines, one by blocks and one by steps. The two must agree fully,
// then the expected values are checked on the block machine alone; by the comparison they hold for
// the stepped one too.
void RunProgramCases(const std::vector<ProgramCase>& cases, MapPreset preset) {
  for (const ProgramCase& c : cases) {
    SCOPED_TRACE(c.name);
    Machine by_blocks(preset), by_steps(preset);
    for (Machine* machine : {&by_blocks, &by_steps}) {
      // The program goes in first, so P words listed in the case's memory are not overwritten by
      // it.
      machine->Load(c.program);
      for (const MemoryWord& word : c.memory) machine->Word(word.space, word.address) = word.value;
      machine->SetRegisters(c.before);
    }
    const Outcome blocks = RunBlocks(by_blocks);
    const Outcome steps = RunSteps(by_steps);
    EXPECT_TRUE(blocks.stopped) << ProgramText(c.program);
    EXPECT_EQ(CompareOutcomes(blocks, steps), "") << ProgramText(c.program);
    for (const RegisterValue& expected : c.after) {
      // Only the bits in the mask count, so a case can leave bits of a register open.
      EXPECT_EQ(blocks.state.regs[expected.code] & expected.mask, expected.value & expected.mask)
          << "register " << expected.code;
    }
    // Zero stands for a case without a stated time; block and step cycles are still compared with
    // each other above.
    if (c.cycles) {
      EXPECT_EQ(blocks.state.cycles, c.cycles);
    }
    for (const MemoryWord& word : c.memory_after) {
      EXPECT_EQ(by_blocks.Word(word.space, word.address), word.value)
          << "memory " << word.space << ":" << std::hex << word.address;
    }
  }
}

namespace {

// Gives 0 to below - 1; below must not be 0. The C++ standard fixes the output of mt19937 but not
// that of its distributions, so a plain remainder is used. The slight bias does not matter here.
uint32_t Pick(std::mt19937& random, uint32_t below) {
  return uint32_t(random() % below);
}

void AppendWord(Program& program, uint32_t word, int kind, const char* note) {
  program.push_back({word & 0xFFFFFF, kind, note});
}

// An ea mode other than immediate data: post/pre updates, indexing and absolute addresses.
uint32_t RandomEa(std::mt19937& random) {
  // Mode 6 is missing because its register field selects between absolute address and immediate
  // data. One draw in eight returns 0x30, the absolute form, instead; callers recognise it by ea
  // >> 3 == 6 and must append the address word.
  static constexpr uint8_t kModes[7] = {0, 1, 2, 3, 4, 5, 7};
  if (Pick(random, 8) == 0) return 0x30;
  return uint32_t(kModes[Pick(random, 7)]) << 3 | Pick(random, 8);
}

// An absolute address in the data buffers, or in the peripheral range.
uint32_t RandomAddress(std::mt19937& random) {
  // One address in four is a peripheral one, so that device calls are mixed with buffer accesses.
  return Pick(random, 4) == 0 ? kPeripheralFirst + Pick(random, 0x80) : Pick(random, 0x100);
}

// X:/Y: moves with a register 4-31 (long: L: pairs), ea or absolute short, any ALU byte.
void AppendMemoryMove(std::mt19937& random, Program& program, bool long_move) {
  // Bit 15 is the direction and the low byte the ALU operation; register, space and address are
  // added below.
  uint32_t word = 0x400000 | Pick(random, 2) << 15 | Pick(random, 0x100);
  if (long_move) {
    // The three bits of the pair are not adjacent in the word: the top one goes to bit 19, the
    // other two to bits 16 and 17. Pair 5 gives 0x090000.
    const uint32_t lll = Pick(random, 8);
    word |= (lll >> 2) << 19 | (lll & 3) << 16;
  } else {
    // Starts at 4 because codes 0 to 3 would turn the word into an L: move. The code is split
    // around bit 19, which picks X or Y: code 4 gives 0x440000, a move with x0.
    const uint32_t code = 4 + Pick(random, 28);
    word |= (code >> 3) << 20 | Pick(random, 2) << 19 | (code & 7) << 16;
  }
  const bool full = Pick(random, 4) != 0;
  const uint32_t ea = full ? RandomEa(random) : Pick(random, 0x40);
  word |= (full ? 1u << 14 : 0) | ea << 8;
  AppendWord(program, word, 0, long_move ? "alu  l:ea,pair" : "alu  x:ea,reg");
  // The test of full is needed: a short address from 0x30 to 0x37 also has 6 in its upper bits but
  // takes no extension word.
  if (full && (ea >> 3) == 6) {
    AppendWord(program, RandomAddress(random), kExtensionWord, "  address");
  }
}

// One row of a family's encodings: fixed bits, the bits drawn at random, the kind the word must
// decode to (a draw that decodes otherwise is drawn again) and whether an extension follows.
struct EncodingRow {
  uint32_t match;
  // Mask of the bits filled at random. 0x003F08 frees a six-bit immediate and the bit that picks
  // the accumulator.
  uint32_t free;
  int kind;
  bool extension;
  const char* note;
};

// Picks a row and draws its free bits until the word decodes to the row's kind, which keeps Load's
// check satisfied. A row none of whose words decode to its kind would loop forever, so a new row
// needs at least one that does.
template <size_t N>
void AppendFromRows(std::mt19937& random, Program& program, const EncodingRow (&rows)[N]) {
  const EncodingRow& row = rows[Pick(random, N)];
  uint32_t word = 0;
  do {
    word = row.match | (random() & row.free);
  } while (int(decode_instruction(word).kind) != row.kind);
  AppendWord(program, word, row.kind, row.note);
  // The extension is any 24-bit value, since these rows use it as an operand and not as an
  // address.
  if (row.extension) AppendWord(program, random() & 0xFFFFFF, kExtensionWord, "  immediate");
}

// Six-bit immediates come with long ones in an extension word, so each operation is drawn in both
// shapes; INC and DEC take no operand and free just the accumulator bit.
constexpr EncodingRow kImmediateRows[] = {
    {0x014080, 0x003F08, 1, false, "add #xx,d"},     {0x0140C0, 0x08, 2, true, "add #xxxx,d"},
    {0x014084, 0x003F08, 3, false, "sub #xx,d"},     {0x0140C4, 0x08, 4, true, "sub #xxxx,d"},
    {0x014085, 0x003F08, 5, false, "cmp #xx,d"},     {0x0140C5, 0x08, 6, true, "cmp #xxxx,d"},
    {0x014086, 0x003F08, 8, false, "and #xx,d"},     {0x0140C6, 0x08, 9, true, "and #xxxx,d"},
    {0x014082, 0x003F08, 11, false, "or #xx,d"},     {0x0140C2, 0x08, 10, true, "or #xxxx,d"},
    {0x014083, 0x003F08, 12, false, "eor #xx,d"},    {0x0140C3, 0x08, 13, true, "eor #xxxx,d"},
    {0x0000B9, 0x00FF00, 14, false, "andi #xx,ccr"}, {0x0000F9, 0x00FF00, 15, false, "ori #xx,ccr"},
    {0x000008, 0x01, 151, false, "inc d"},           {0x00000A, 0x01, 150, false, "dec d"},
};
// The six-bit counts run to 63 and so include shifts by more than the 56 bits of an accumulator.
// The NORM row frees three bits for the address register it updates besides the accumulator.
constexpr EncodingRow kShiftRows[] = {
    {0x0C1D00, 0xFF, 16, false, "asl #ii,s,d"}, {0x0C1C00, 0xFF, 17, false, "asr #ii,s,d"},
    {0x0C1E40, 0x1F, 20, false, "asl s1,s2,d"}, {0x0C1E60, 0x1F, 21, false, "asr s1,s2,d"},
    {0x0C1E80, 0x3F, 18, false, "lsl #ii,d"},   {0x0C1EC0, 0x3F, 19, false, "lsr #ii,d"},
    {0x0C1E10, 0x0F, 22, false, "lsl s,d"},     {0x0C1E30, 0x0F, 23, false, "lsr s,d"},
    {0x0C1E20, 0x0F, 159, false, "normf s,d"},  {0x01D815, 0x0708, 147, false, "norm rn,d"},
    {0x018040, 0x38, 142, false, "div s,d"},    {0x0C1FF0, 0x0F, 7, false, "cmpu s1,s2"},
};
// The MPYI row frees its two lowest bits although they select the operation. A draw of 0x0141C1 is
// an MPYRI by the next row, so its kind is 136, not 135, and it is drawn again.
constexpr EncodingRow kMultiplyRows[] = {
    {0x0100C0, 0x1F3F, 134, false, "mpy/mac s,#n,d"},
    {0x0141C0, 0x3F, 135, true, "mpyi #xxxx,s,d"},
    {0x0141C1, 0x3C, 136, true, "mpyri #xxxx,s,d"},
    {0x0141C2, 0x3C, 137, true, "maci #xxxx,s,d"},
    {0x0141C3, 0x3C, 138, true, "macri #xxxx,s,d"},
    {0x012480, 0x017F, 139, false, "dmac s1,s2,d"},
    {0x012680, 0x7F, 140, false, "mac su/uu"},
    {0x012780, 0x7F, 141, false, "mpy su/uu"},
};
// The constant forms carry their width and offset in a random extension word, so fields reaching
// past the accumulator occur too. The three TCC rows share kind 148 and differ in what they
// transfer: accumulator, accumulator and address register, or address register alone.
constexpr EncodingRow kFieldRows[] = {
    {0x0C1A00, 0x1F, 165, false, "extract s1,s2,d"},  {0x0C1800, 0x11, 166, true, "extract #co"},
    {0x0C1A80, 0x1F, 167, false, "extractu s1,s2,d"}, {0x0C1880, 0x11, 168, true, "extractu #co"},
    {0x0C1B00, 0x7F, 169, false, "insert s1,s2,d"},   {0x0C1900, 0x71, 170, true, "insert #co"},
    {0x0C1B80, 0x0F, 164, false, "merge s,d"},        {0x0C1E00, 0x03, 158, false, "clb s,d"},
    {0x020000, 0xF078, 148, false, "tcc s1,d1"},      {0x030000, 0xF77F, 148, false, "tcc both"},
    {0x020800, 0xF707, 148, false, "tcc r,r"},
};

// BCLR, BSET, BCHG and BTST: memory forms over the buffers and the peripherals, register forms
// on the data and address registers.
void AppendBitOp(std::mt19937& random, Program& program) {
  // Rows are the operations, columns the operand forms: effective address, short address, two
  // peripheral ranges, register.
  static constexpr uint32_t kBase[4][5] = {{0x0A4000, 0x0A0000, 0x0A8000, 0x010000, 0x0AC040},
                                           {0x0A4020, 0x0A0020, 0x0A8020, 0x010020, 0x0AC060},
                                           {0x0B4000, 0x0B0000, 0x0B8000, 0x014000, 0x0BC040},
                                           {0x0B4020, 0x0B0020, 0x0B8020, 0x014020, 0x0BC060}};
  // The kind of each operation's first form. The other forms follow in column order, so kind is
  // this plus form: row 2 with a register operand is 45 + 4 = 49.
  static constexpr int kKind[4] = {50, 55, 45, 60};
  const uint32_t operation = Pick(random, 4), form = Pick(random, 5);
  // The low five bits hold the bit number. Drawing all 32 values includes numbers above 23, which
  // name no bit of a 24-bit word.
  uint32_t word = kBase[operation][form] | Pick(random, 32);
  uint32_t ea = 0;
  if (form == 0) {
    ea = RandomEa(random);
    word |= ea << 8 | Pick(random, 2) << 6;
  } else if (form < 4) {
    word |= Pick(random, 64) << 8 | Pick(random, 2) << 6;
  } else {
    // Codes 4 to 23: the data registers, the accumulator parts and the address registers.
    word |= (4 + Pick(random, 20)) << 8;
  }
  AppendWord(program, word, kKind[operation] + int(form), "bit operation");
  if (form == 0 && (ea >> 3) == 6) {
    AppendWord(program, RandomAddress(random), kExtensionWord, "  address");
  }
}

// The control forms: no-operations in all their shapes, traps and the illegal instruction
// (their vectors hold fast interrupts in the random programs' map).
// A data form of the table (ALU, moves, address updates): the bodies of random loops.
void AppendDataForm(std::mt19937& random, Program& program);

// MakeRandomProgram picks entries by index, so adding, removing or moving one changes the program
// a seed stands for. AppendDataForm finds its entries by name. Each function appends a complete
// form, with its extension words and the words it branches over or repeats.
const std::vector<RandomForm> kRandomForms = {
    {"nop", [](std::mt19937&, Program& p) { AppendWord(p, 0x000000, 149, "nop"); }},
    {"reset", [](std::mt19937&, Program& p) { AppendWord(p, 0x000084, 153, "reset"); }},
    {"debug", [](std::mt19937&, Program& p) { AppendWord(p, 0x000200, 160, "debug"); }},
    {"debugcc",
     [](std::mt19937& r, Program& p) { AppendWord(p, 0x000300 | Pick(r, 16), 161, "debugcc"); }},
    {"pflush", [](std::mt19937&, Program& p) { AppendWord(p, 0x000003, 172, "pflush"); }},
    {"pflushun", [](std::mt19937&, Program& p) { AppendWord(p, 0x000001, 173, "pflushun"); }},
    {"pfree", [](std::mt19937&, Program& p) { AppendWord(p, 0x000002, 174, "pfree"); }},
    {"plockr",
     [](std::mt19937& r, Program& p) {
       AppendWord(p, 0x00000F, 176, "plockr xxxx");
       AppendWord(p, r(), kExtensionWord, "  address");
     }},
    {"punlockr",
     [](std::mt19937& r, Program& p) {
       AppendWord(p, 0x00000E, 178, "punlockr xxxx");
       AppendWord(p, r(), kExtensionWord, "  address");
     }},
    {"undecodable",
     [](std::mt19937& r, Program& p) {
       // Draws from the words below 0x100 until one does not decode, so it depends on the decoder
       // leaving at least one of them undefined.
       for (;;) {
         uint32_t word = Pick(r, 0x100);
         if (decode_instruction(word).kind == kInstructionUndecodable) {
           AppendWord(p, word, kInstructionUndecodable, "undecodable");
           return;
         }
       }
     }},
    {"trap", [](std::mt19937&, Program& p) { AppendWord(p, 0x000006, 162, "trap"); }},
    {"trapcc",
     [](std::mt19937& r, Program& p) { AppendWord(p, 0x000010 | Pick(r, 16), 163, "trapcc"); }},
    {"illegal", [](std::mt19937&, Program& p) { AppendWord(p, 0x000005, 152, "illegal"); }},
    // The data ALU and the moves: every move class with any ALU byte, over registers the
    // random programs keep inside small buffers.
    {"alu",
     [](std::mt19937& r, Program& p) { AppendWord(p, 0x200000 | Pick(r, 0x100), 0, "alu"); }},
    {"register move",
     [](std::mt19937& r, Program& p) {
       // Codes 4 to 15 keep address registers out of the move. Source 14 and destination 4 with a
       // zero ALU byte give 0x21C400, move a,x0.
       const uint32_t from = 4 + Pick(r, 12), to = 4 + Pick(r, 12);
       AppendWord(p, 0x200000 | from << 13 | to << 8 | Pick(r, 0x100), 0, "alu  reg,reg");
     }},
    {"short immediate",
     [](std::mt19937& r, Program& p) {
       // Added, not ORed, because the draw overlaps the set bits of the base. The words run from
       // 0x240000 to 0x2FFFFF, destinations 4 to 15, which again leaves the address registers
       // alone.
       AppendWord(p, 0x240000 + Pick(r, 0xC0000), 0, "alu  #xx,reg");
     }},
    {"address update",
     [](std::mt19937& r, Program& p) {
       // Five bits of ea give modes 0 to 3, the four that update a register.
       AppendWord(p, 0x204000 | Pick(r, 0x20) << 8 | Pick(r, 0x100), 0, "alu  ea update");
     }},
    {"x or y move", [](std::mt19937& r, Program& p) { AppendMemoryMove(r, p, false); }},
    {"l move", [](std::mt19937& r, Program& p) { AppendMemoryMove(r, p, true); }},
    {"xy move",
     [](std::mt19937& r, Program& p) {
       AppendWord(p, 0x800000 | Pick(r, 0x800000), 0, "alu  x:,reg y:,reg");
     }},
    {"class I",
     [](std::mt19937& r, Program& p) {
       // The whole word is drawn first and then its ea field is replaced by one from RandomEa, so
       // immediate data does not occur and the need for an address word is known.
       uint32_t word = 0x100000 | Pick(r, 0x100000);
       const uint32_t ea = RandomEa(r);
       word = (word & ~0x3F00u) | ea << 8;
       AppendWord(p, word, 0, "alu  x:ea,reg a,reg");
       if ((ea >> 3) == 6) AppendWord(p, RandomAddress(r), kExtensionWord, "  address");
     }},
    {"class II",
     [](std::mt19937& r, Program& p) {
       const uint32_t ea = RandomEa(r);
       AppendWord(p, 0x080000 | Pick(r, 2) << 16 | Pick(r, 2) << 15 | ea << 8 | Pick(r, 0x100), 0,
                  "alu  a,x:ea x0,a");
       if ((ea >> 3) == 6) AppendWord(p, RandomAddress(r), kExtensionWord, "  address");
     }},
    {"movec #xx to m",
     [](std::mt19937& r, Program& p) {
       AppendWord(p, 0x0500A0 | Pick(r, 0x100) << 8 | Pick(r, 8), 125, "movec #xx,mn");
     }},
    {"lua",
     [](std::mt19937& r, Program& p) {
       AppendWord(p, 0x044010 | Pick(r, 0x20) << 8 | Pick(r, 16), 143, "lua ea,d");
     }},
    {"vsl",
     [](std::mt19937& r, Program& p) {
       // Ea values below 0x28 are modes 0 to 4, none of which takes an extension word. Bit 16
       // picks the accumulator and bit 4 the bit shifted in.
       AppendWord(p, 0x0AC0C0 | Pick(r, 2) << 16 | Pick(r, 0x28) << 8 | Pick(r, 2) << 4, 171,
                  "vsl s,i,l:ea");
     }},
    // The data ALU, bit and bit-field instructions without a move.
    {"immediate arithmetic",
     [](std::mt19937& r, Program& p) { AppendFromRows(r, p, kImmediateRows); }},
    {"shift, normalise, divide",
     [](std::mt19937& r, Program& p) { AppendFromRows(r, p, kShiftRows); }},
    {"multiply", [](std::mt19937& r, Program& p) { AppendFromRows(r, p, kMultiplyRows); }},
    {"bit field, tcc", [](std::mt19937& r, Program& p) { AppendFromRows(r, p, kFieldRows); }},
    {"bit operation", &AppendBitOp},
    {"movep qq",
     [](std::mt19937& r, Program& p) {
       // Bit 15 makes it a write. The five address bits cover 0xFFFF80 to 0xFFFF9F, and the
       // register is one of x0, x1, y0 and y1.
       AppendWord(p, 0x044080 | Pick(r, 2) << 15 | (4 + Pick(r, 4)) << 8 | Pick(r, 0x20), 133,
                  "movep x:qq,reg");
     }},
    // Control transfers and loops: forward conditional branches over one data ALU word, IFcc
    // and IFcc.U, REP of a data ALU word and DOR loops of 0 to 3 passes around data forms.
    {"bcc over an alu word",
     [](std::mt19937& r, Program& p) {
       // The displacement counts from the branch itself, so +2 skips the one ALU word. The forms
       // below with an extension word are a word longer and need +3.
       AppendWord(p, 0x050402 | Pick(r, 16) << 12, 24, "bcc +2");
       AppendWord(p, 0x200000 | Pick(r, 0x100), 0, "alu");
     }},
    {"bcc xxxx over an alu word",
     [](std::mt19937& r, Program& p) {
       AppendWord(p, 0x0D1040 | Pick(r, 16), 25, "bcc xxxx");
       AppendWord(p, 3, kExtensionWord, "  +3");
       AppendWord(p, 0x200000 | Pick(r, 0x100), 0, "alu");
     }},
    {"brset or brclr over an alu word",
     [](std::mt19937& r, Program& p) {
       const bool set = Pick(r, 2) != 0;
       AppendWord(p, (set ? 0x0CC0A0 : 0x0CC080) | (4 + Pick(r, 4)) << 8 | Pick(r, 32),
                  set ? 74 : 69, set ? "brset #n,reg" : "brclr #n,reg");
       AppendWord(p, 3, kExtensionWord, "  +3");
       AppendWord(p, 0x200000 | Pick(r, 0x100), 0, "alu");
     }},
    {"ifcc",
     [](std::mt19937& r, Program& p) {
       AppendWord(p, 0x202000 | Pick(r, 2) << 12 | Pick(r, 16) << 8 | Pick(r, 0x100), 0,
                  "alu ifcc(.u)");
     }},
    {"rep of an alu word",
     [](std::mt19937& r, Program& p) {
       // One to three repeats; a count of 0 is not drawn. REP repeats the single word after it, so
       // the ALU word belongs to the same form.
       AppendWord(p, 0x0600A0 | (1 + Pick(r, 3)) << 8, 118, "rep #n");
       AppendWord(p, 0x200000 | Pick(r, 0x100), 0, "alu");
     }},
    {"dor loop",
     [](std::mt19937& r, Program& p) {
       // The body is built first because the loop address depends on its length. Only data forms
       // go in, so no branch, trap or inner loop can occur inside it.
       Program body;
       const uint32_t forms = 1 + Pick(r, 3);
       for (uint32_t i = 0; i < forms; ++i) AppendDataForm(r, body);
       AppendWord(p, 0x060090 | Pick(r, 4) << 8, 112, "dor #n,la");
       // Offset of the body's last word from the DOR. The DOR takes two words, so a body of 3
       // words lies at +2 to +4 and the value is 3 + 1 = 4.
       AppendWord(p, uint32_t(body.size()) + 1, kExtensionWord, "  la");
       p.insert(p.end(), body.begin(), body.end());
     }},
};

void AppendDataForm(std::mt19937& random, Program& program) {
  // These must match names in kRandomForms exactly. A name without a match appends nothing, and a
  // loop whose body stays empty would get a wrong end address.
  static const char* const kNames[] = {
      "alu",    "register move", "short immediate", "address update", "x or y move",
      "l move", "xy move",       "class I",         "class II"};
  const char* name = kNames[Pick(random, uint32_t(std::size(kNames)))];
  for (const RandomForm& form : kRandomForms) {
    if (std::string(form.name) == name) {
      form.append(random, program);
      return;
    }
  }
}

constexpr uint32_t kRandomVectorBase = 0x800;  // 64 two-word fast interrupts of NOPs

// Keeps the words of each form together, so that shortening removes a branch with its target or a
// loop with its body, and not half an instruction.
struct RandomProgram {
  std::vector<Program> instructions;
  std::vector<std::pair<uint32_t, uint32_t>> registers;
};

// Joins the forms and adds the STOP at the end, which is why shortening cannot remove it.
Program Flatten(const std::vector<Program>& instructions) {
  Program program;
  for (const Program& instruction : instructions) {
    program.insert(program.end(), instruction.begin(), instruction.end());
  }
  program.push_back(kStop);
  return program;
}

// Program and start values depend on the seed alone, so both runs, and a later repeat, start from
// the same input.
RandomProgram MakeRandomProgram(uint32_t seed) {
  std::mt19937 random(seed);
  RandomProgram out;
  const uint32_t length = 1 + Pick(random, 40);
  for (uint32_t i = 0; i < length; ++i) {
    Program instruction;
    kRandomForms[Pick(random, uint32_t(kRandomForms.size()))].append(random, instruction);
    out.instructions.push_back(instruction);
  }
  for (uint32_t code = DSP_REG_X0; code <= DSP_REG_Y1; ++code) {
    out.registers.push_back({code, random() & 0xFFFFFF});
  }
  // The extension bytes are drawn independently of the rest, so many accumulators start beyond the
  // 24-bit range and make the moves limit.
  for (uint32_t code : {DSP_REG_A0, DSP_REG_A1, DSP_REG_B0, DSP_REG_B1}) {
    out.registers.push_back({code, random() & 0xFFFFFF});
  }
  out.registers.push_back({DSP_REG_A2, random() & 0xFF});
  out.registers.push_back({DSP_REG_B2, random() & 0xFF});
  for (uint32_t n = 0; n < 8; ++n) {
    // Small addresses and steps keep most accesses inside the buffers. The step is -7 to 7 in 24
    // bits: a draw of 0 becomes 0xFFFFF9.
    out.registers.push_back({DSP_REG_R0 + n, Pick(random, 0x100)});
    out.registers.push_back({DSP_REG_N0 + n, (uint32_t(Pick(random, 15)) - 7) & 0xFFFFFF});
    const bool linear = Pick(random, 2) == 0;
    // Half of the registers are linear, the others modulo 2 to 32. Zero, reverse carry, is not a
    // start value but can be loaded by the "movec #xx to m" form.
    out.registers.push_back({DSP_REG_M0 + n, linear ? 0xFFFFFFu : 1 + Pick(random, 31)});
  }
  // The low seven bits, the condition flags up to L, are random, so conditional forms go both ways
  // from the first instruction.
  out.registers.push_back({DSP_REG_SR, 0xC00300 | Pick(random, 0x80)});
  out.registers.push_back({DSP_REG_VBA, kRandomVectorBase});
  return out;
}

// Empty when both paths agree and the program stops; else the differences.
std::string CheckRandom(const RandomProgram& random, MapPreset preset) {
  Machine by_blocks(preset), by_steps(preset);
  const Program program = Flatten(random.instructions);
  // The program must end below the interrupt vectors, or a trap would run its words instead of
  // NOPs. The message counts as a failure, so it is not passed over.
  if (program.size() >= kRandomVectorBase) return "program too long";
  for (Machine* machine : {&by_blocks, &by_steps}) {
    machine->Load(program);
    machine->SetRegisters(random.registers);
  }
  const Outcome blocks = RunBlocks(by_blocks);
  const Outcome steps = RunSteps(by_steps);
  std::string differences = CompareOutcomes(blocks, steps);
  // Checking one run is enough: if only the other failed to stop, the comparison has already
  // reported it.
  if (!blocks.stopped) differences += "the program did not stop\n";
  return differences;
}

}  // namespace

const std::vector<RandomForm>& RandomForms() {
  return kRandomForms;
}

// Tries count seeds in turn and reports just the first that fails, as a shortened program with its
// differences. The seed in the message gives back the start registers, which are not printed.
void RunRandomPrograms(uint32_t first_seed, uint32_t count, MapPreset preset) {
  for (uint32_t seed = first_seed; seed < first_seed + count; ++seed) {
    RandomProgram random = MakeRandomProgram(seed);
    std::string differences = CheckRandom(random, preset);
    if (differences.empty()) continue;
    // Shorten: drop instructions one at a time while the program still fails.
    for (size_t i = 0; i < random.instructions.size();) {
      RandomProgram shorter = random;
      shorter.instructions.erase(shorter.instructions.begin() + std::ptrdiff_t(i));
      std::string still = CheckRandom(shorter, preset);
      if (!still.empty()) {
        random = shorter;
        // A shorter program may fail in another way than the full one, so the text is replaced
        // along with it to match the program printed.
        differences = still;
      } else {
        ++i;
      }
    }
    ADD_FAILURE() << "random program of seed " << seed << " fails; shortened program:\n"
                  << ProgramText(Flatten(random.instructions)) << differences;
    return;
  }
}

}  // namespace dsptest

// The register-window access decoder over a recording window: one row per instruction form
// (its bytes, the registers and memory value before, the access it must make, the registers and
// flags after and its length), run straight against a thread context without a fault.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/core/core.h"

namespace {

// The values are the register numbers of the x86-64 encoding (rcx = 1, rsp = 4, r8 = 8) and go
// straight to host_ContextRegisterSlot as indexes, so the order must not change.
enum Register { kRax, kRcx, kRdx, kRbx, kRsp, kRbp, kRsi, kRdi, kR8 };

// What the decoder asked of the window.
struct Access {
  bool write = false;
  uint32_t offset = 0;
  uint32_t size = 0;
  // Stays 0 for a read, because RecordRead does not log what it returned; the rows therefore list
  // reads with a value of 0.
  uint64_t value = 0;
};

// Passed as the target of MmioWindowOps, so both callbacks get it back as a void pointer and
// append to the same list. The order of reads and writes is kept that way.
struct Recorder {
  std::vector<Access> accesses;
  uint64_t memory = 0;  // what reads return (before the window's own cut)
};

// Returns all 64 bits whatever the size, which leaves the cut to the decoder: with memory 0x1FF, a
// one-byte movzx must still end with 0xFF in the register.
uint64_t RecordRead(void* target, uint32_t offset, uint32_t size) {
  Recorder* recorder = static_cast<Recorder*>(target);
  recorder->accesses.push_back({false, offset, size, 0});
  return recorder->memory;
}

// Logs the value exactly as it arrives, so the decoder must have cut it to the access size: a
// 4-byte store of 0x1122334455667788 has to arrive as 0x55667788. The memory value is not changed
// by a write.
void RecordWrite(void* target, uint32_t offset, uint64_t value, uint32_t size) {
  static_cast<Recorder*>(target)->accesses.push_back({true, offset, size, value});
}

// The sum of 0x1, 0x4, 0x10, 0x40, 0x80 and 0x800, in the order of the names.
constexpr uint32_t kAllArithmetic = 0x8D5;  // CF PF AF ZF SF OF
// All six arithmetic flags start set, so a form that must clear one shows it, and a form that must
// not touch flags has to return the same word, 0xAD7. 0x202 is the interrupt flag plus the bit
// that always reads as one.
constexpr uint32_t kFlagsBefore = 0x202 | kAllArithmetic;
// A pattern that is neither zero nor a plausible result, so a write to the wrong register stands
// out.
constexpr uint64_t kFiller = 0xA5A5A5A5A5A5A5A5;

// One instruction form with its state before and after. The window offset is not part of the row:
// the test passes 0x40 for each row, so the address operand in the bytes matters only for decoding
// and length.
struct Row {
  const char* name;
  std::vector<uint8_t> bytes;
  std::vector<std::pair<Register, uint64_t>> before;  // other registers hold kFiller
  uint64_t memory;
  // An OR or AND to memory lists two accesses at the same offset, the read and then the write of
  // the result; CMP and TEST list only the read.
  std::vector<Access> accesses;  // read before write
  // Only registers that change are listed; the rest must keep their earlier value. A 2-byte load
  // of 0xABCD into a register of all 0x11 bytes gives 0x111111111111ABCD, while a 4-byte load
  // clears the upper half.
  std::vector<std::pair<Register, uint64_t>> after;
  // For a byte compare of memory 0x105 with 7, the operand is cut to 5 and 5 - 7 gives 0xFE:
  // borrow, half borrow and sign are set (0x91), and parity is clear because 0xFE has seven one
  // bits.
  uint32_t flags;  // the whole flags word after
  // Counts prefixes, opcode, operand bytes and immediate. C7 04 25 with a 4-byte displacement and
  // a 4-byte immediate makes 3 + 4 + 4 = 11.
  uint32_t length;
};

// The table is built on the first call and lives until the program ends, so the instruction
// pointers that ContextFor takes from the byte vectors stay valid.
const std::vector<Row>& Rows() {
  // In the second operand byte, bits 3 to 5 name the register and the rest the memory operand:
  // 0x08 is ecx with [rax]. For byte operations register 4 is AH without a REX prefix and SPL with
  // one, so 88 20 stores 0x12 from rax = 0x1234, while 40 88 20 stores the low byte of rsp.
  static const std::vector<Row> rows = {
      // Stores of registers, with AH-BH only without REX.
      {"mov [rax], ecx",
       {0x89, 0x08},
       {{kRcx, 0x1122334455667788}},
       0,
       {{true, 0x40, 4, 0x55667788}},
       {},
       kFlagsBefore,
       2},
      {"mov [rax], rcx",
       {0x48, 0x89, 0x08},
       {{kRcx, 0x1122334455667788}},
       0,
       {{true, 0x40, 8, 0x1122334455667788}},
       {},
       kFlagsBefore,
       3},
      {"mov [rax], cx",
       {0x66, 0x89, 0x08},
       {{kRcx, 0x1122334455667788}},
       0,
       {{true, 0x40, 2, 0x7788}},
       {},
       kFlagsBefore,
       3},
      {"mov [rax], ah",
       {0x88, 0x20},
       {{kRax, 0x1234}},
       0,
       {{true, 0x40, 1, 0x12}},
       {},
       kFlagsBefore,
       2},
      {"mov [rax], spl",
       {0x40, 0x88, 0x20},
       {{kRsp, 0x9876}},
       0,
       {{true, 0x40, 1, 0x76}},
       {},
       kFlagsBefore,
       3},
      {"mov [rax], r8d",
       {0x44, 0x89, 0x00},
       {{kR8, 0xDEADBEEF}},
       0,
       {{true, 0x40, 4, 0xDEADBEEF}},
       {},
       kFlagsBefore,
       3},
      // Loads: 1 and 2 bytes replace their bits, 4 zero-extend, 8 replace all.
      {"mov eax, [rip+disp32]",
       {0x8B, 0x05, 0x10, 0x20, 0x30, 0x40},
       {{kRax, ~0ull}},
       0xFFFFFFFF12345678,
       {{false, 0x40, 4, 0}},
       {{kRax, 0x12345678}},
       kFlagsBefore,
       6},
      {"mov cx, [rax]",
       {0x66, 0x8B, 0x08},
       {{kRcx, 0x1111111111111111}},
       0xABCD,
       {{false, 0x40, 2, 0}},
       {{kRcx, 0x111111111111ABCD}},
       kFlagsBefore,
       3},
      {"mov rcx, [rax]",
       {0x48, 0x8B, 0x08},
       {},
       0x8877665544332211,
       {{false, 0x40, 8, 0}},
       {{kRcx, 0x8877665544332211}},
       kFlagsBefore,
       3},
      {"mov ah, [rax]",
       {0x8A, 0x20},
       {{kRax, 0x1111111111111111}},
       0x5A,
       {{false, 0x40, 1, 0}},
       {{kRax, 0x1111111111115A11}},
       kFlagsBefore,
       2},
      {"mov ch, [rax] via rex is bpl",
       {0x40, 0x8A, 0x28},
       {{kRbp, 0x2222}},
       0x5A,
       {{false, 0x40, 1, 0}},
       {{kRbp, 0x225A}},
       kFlagsBefore,
       3},
      {"mov eax, [r12] (REX.B only)",
       {0x41, 0x8B, 0x04, 0x24},
       {{kRax, ~0ull}},
       0x77,
       {{false, 0x40, 4, 0}},
       {{kRax, 0x77}},
       kFlagsBefore,
       4},
      // Operand lengths: SIB, displacements, and a mod-0 SIB with base 5 (disp32, no base).
      {"mov eax, [rbx+rcx]",
       {0x8B, 0x04, 0x0B},
       {},
       0x02A000A3,
       {{false, 0x40, 4, 0}},
       {{kRax, 0x02A000A3}},
       kFlagsBefore,
       3},
      {"mov eax, [rsp+8]",
       {0x8B, 0x44, 0x24, 0x08},
       {},
       1,
       {{false, 0x40, 4, 0}},
       {{kRax, 1}},
       kFlagsBefore,
       4},
      {"mov eax, [rax+disp32]",
       {0x8B, 0x80, 0, 0, 0, 1},
       {},
       2,
       {{false, 0x40, 4, 0}},
       {{kRax, 2}},
       kFlagsBefore,
       6},
      {"mov eax, [rsp+disp32]",
       {0x8B, 0x84, 0x24, 0, 0, 0, 1},
       {},
       3,
       {{false, 0x40, 4, 0}},
       {{kRax, 3}},
       kFlagsBefore,
       7},
      {"mov cl, [disp32]",
       {0x8A, 0x0C, 0x25, 0x00, 0x00, 0x80, 0xFE},
       {{kRcx, 0}},
       0x44,
       {{false, 0x40, 1, 0}},
       {{kRcx, 0x44}},
       kFlagsBefore,
       7},
      {"mov [disp32], imm32",
       {0xC7, 0x04, 0x25, 0x00, 0x00, 0x80, 0xFE, 1, 2, 3, 4},
       {},
       0,
       {{true, 0x40, 4, 0x04030201}},
       {},
       kFlagsBefore,
       11},
      // Immediates.
      {"mov byte [rax], imm8",
       {0xC6, 0x00, 0xAB},
       {},
       0,
       {{true, 0x40, 1, 0xAB}},
       {},
       kFlagsBefore,
       3},
      {"mov byte [rax+16], imm8",
       {0xC6, 0x40, 0x10, 0xAB},
       {},
       0,
       {{true, 0x40, 1, 0xAB}},
       {},
       kFlagsBefore,
       4},
      {"mov dword [rax], imm32",
       {0xC7, 0x00, 0x78, 0x56, 0x34, 0x12},
       {},
       0,
       {{true, 0x40, 4, 0x12345678}},
       {},
       kFlagsBefore,
       6},
      {"mov word [rax], imm16",
       {0x66, 0xC7, 0x00, 0x34, 0x12},
       {},
       0,
       {{true, 0x40, 2, 0x1234}},
       {},
       kFlagsBefore,
       5},
      {"mov qword [rax], imm32",
       {0x48, 0xC7, 0x00, 0xFE, 0xFF, 0xFF, 0xFF},
       {},
       0,
       {{true, 0x40, 8, 0xFFFFFFFFFFFFFFFE}},
       {},
       kFlagsBefore,
       7},
      {"mov dword [rip+disp32], imm32",
       {0xC7, 0x05, 0, 0, 0, 0, 0xEF, 0xBE, 0xAD, 0xDE},
       {},
       0,
       {{true, 0x40, 4, 0xDEADBEEF}},
       {},
       kFlagsBefore,
       10},
      {"rep-prefixed store",
       {0xF3, 0x89, 0x08},
       {{kRcx, 9}},
       0,
       {{true, 0x40, 4, 9}},
       {},
       kFlagsBefore,
       3},
      // Zero extension.
      {"movzx eax, byte [rax]",
       {0x0F, 0xB6, 0x00},
       {{kRax, ~0ull}},
       0x1FF,
       {{false, 0x40, 1, 0}},
       {{kRax, 0xFF}},
       kFlagsBefore,
       3},
      {"movzx rax, word [rax]",
       {0x48, 0x0F, 0xB7, 0x00},
       {{kRax, ~0ull}},
       0x18001,
       {{false, 0x40, 2, 0}},
       {{kRax, 0x8001}},
       kFlagsBefore,
       4},
      {"movzx ax, byte [rax]",
       {0x66, 0x0F, 0xB6, 0x00},
       {{kRax, 0x1111111111111111}},
       0x80,
       {{false, 0x40, 1, 0}},
       {{kRax, 0x1111111111110080}},
       kFlagsBefore,
       4},
      // OR and AND: CF = OF = 0, PF ZF SF from the result, AF kept.
      {"or [rax], ecx",
       {0x09, 0x08},
       {{kRcx, 0x0F00}},
       0x00F0,
       {{false, 0x40, 4, 0}, {true, 0x40, 4, 0x0FF0}},
       {},
       0x202 | 0x10 | 0x4,
       2},
      {"and [rax], ecx",
       {0x21, 0x08},
       {{kRcx, 0x0F}},
       0xF0,
       {{false, 0x40, 4, 0}, {true, 0x40, 4, 0}},
       {},
       0x202 | 0x10 | 0x44,
       2},
      {"or [rax], ah",
       {0x08, 0x20},
       {{kRax, 0x8000}},
       0x01,
       {{false, 0x40, 1, 0}, {true, 0x40, 1, 0x81}},
       {},
       0x202 | 0x10 | 0x80 | 0x4,
       2},
      {"and [rax], rcx",
       {0x48, 0x21, 0x08},
       {{kRcx, 0x8000000000000001}},
       ~0ull,
       {{false, 0x40, 8, 0}, {true, 0x40, 8, 0x8000000000000001}},
       {},
       0x202 | 0x10 | 0x80,
       3},
      // CMP as SUB sets CF PF AF ZF SF OF.
      {"cmp byte [rdx], al",
       {0x38, 0x02},
       {{kRax, 0x07}},
       0x105,
       {{false, 0x40, 1, 0}},
       {},
       0x202 | 0x91,
       2},
      {"cmp [rax], ecx overflow",
       {0x39, 0x08},
       {{kRcx, 1}},
       0x80000000,
       {{false, 0x40, 4, 0}},
       {},
       0x202 | 0x814,
       2},
      {"cmp [rax], ecx equal",
       {0x39, 0x08},
       {{kRcx, 0x1234}},
       0x1234,
       {{false, 0x40, 4, 0}},
       {},
       0x202 | 0x44,
       2},
      {"cmp ecx, [rax]", {0x3B, 0x08}, {{kRcx, 5}}, 7, {{false, 0x40, 4, 0}}, {}, 0x202 | 0x91, 2},
      {"cmp al, byte [rdx]", {0x3A, 0x02}, {{kRax, 7}}, 5, {{false, 0x40, 1, 0}}, {}, 0x202, 2},
      {"cmp [rax], rcx",
       {0x48, 0x39, 0x08},
       {{kRcx, 1}},
       0,
       {{false, 0x40, 8, 0}},
       {},
       0x202 | 0x95,
       3},
      {"cmp word [rax], cx",
       {0x66, 0x39, 0x08},
       {{kRcx, 1}},
       0x8000,
       {{false, 0x40, 2, 0}},
       {},
       0x202 | 0x814,
       3},
      {"cmp [r8], eax",
       {0x41, 0x39, 0x00},
       {{kRax, 3}},
       3,
       {{false, 0x40, 4, 0}},
       {},
       0x202 | 0x44,
       3},
      // TEST.
      {"test [rax], ecx",
       {0x85, 0x08},
       {{kRcx, 0x80000001}},
       0x80000000,
       {{false, 0x40, 4, 0}},
       {},
       0x202 | 0x10 | 0x84,
       2},
      {"test byte [rax], ah",
       {0x84, 0x20},
       {{kRax, 0xF000}},
       0x0F,
       {{false, 0x40, 1, 0}},
       {},
       0x202 | 0x10 | 0x44,
       2},
  };
  return rows;
}

// Builds the thread state as it would be at the faulting instruction. The row must outlive the
// returned context, because Rip points into its bytes.
CONTEXT ContextFor(const Row& row) {
  CONTEXT context{};
  // Fills all sixteen general registers first; the row's own values have to come afterwards or the
  // filler would overwrite them.
  for (uint32_t n = 0; n < 16; ++n) {
    *host_ContextRegisterSlot(reinterpret_cast<_CONTEXT*>(&context), n) = kFiller;
  }
  for (const auto& [reg, value] : row.before) {
    *host_ContextRegisterSlot(reinterpret_cast<_CONTEXT*>(&context), reg) = value;
  }
  context.EFlags = kFlagsBefore;
  // The decoder reads the instruction from this address, so no code is executed and no fault is
  // needed.
  context.Rip = reinterpret_cast<DWORD64>(row.bytes.data());
  return context;
}

// Runs each row through the decoder and compares the accesses, all registers, the flags and the
// new instruction pointer.
TEST(MmioDecoder, EveryKnownFormAccessesTheWindowAndAdvances) {
  for (const Row& row : Rows()) {
    // Names the row in a failure message. An ASSERT failure inside the loop ends the whole test,
    // so later rows are then not run.
    SCOPED_TRACE(row.name);
    CONTEXT context = ContextFor(row);
    // Copied before the call, so it still holds the state that the row's changes are applied to.
    CONTEXT expected = context;
    Recorder recorder;
    recorder.memory = row.memory;
    ASSERT_TRUE(host_EmulateMmioAccess(reinterpret_cast<_CONTEXT*>(&context), 0x40,
                                       MmioWindowOps{&recorder, &RecordRead, &RecordWrite}));
    // The loop below indexes both lists with the same counter, so a different count has to stop
    // the test here.
    ASSERT_EQ(recorder.accesses.size(), row.accesses.size());
    for (size_t i = 0; i < row.accesses.size(); ++i) {
      EXPECT_EQ(recorder.accesses[i].write, row.accesses[i].write) << i;
      EXPECT_EQ(recorder.accesses[i].offset, row.accesses[i].offset) << i;
      EXPECT_EQ(recorder.accesses[i].size, row.accesses[i].size) << i;
      EXPECT_EQ(recorder.accesses[i].value, row.accesses[i].value) << std::hex << i;
    }
    // Turns the copy into the expected result by applying only the listed changes.
    for (const auto& [reg, value] : row.after) {
      *host_ContextRegisterSlot(reinterpret_cast<_CONTEXT*>(&expected), reg) = value;
    }
    // Compares all sixteen registers and not just the listed ones, which catches a load that lands
    // in a neighbouring register, such as rsp instead of ah.
    for (uint32_t n = 0; n < 16; ++n) {
      EXPECT_EQ(*host_ContextRegisterSlot(reinterpret_cast<_CONTEXT*>(&context), n),
                *host_ContextRegisterSlot(reinterpret_cast<_CONTEXT*>(&expected), n))
          << "register " << n;
    }
    // The whole word is compared, so the bits outside the arithmetic flags must survive as well.
    EXPECT_EQ(context.EFlags, row.flags) << std::hex << context.EFlags;
    // The advance is measured from the start of the row's bytes; a wrong length would make the
    // thread resume in the middle of an instruction.
    EXPECT_EQ(context.Rip - reinterpret_cast<DWORD64>(row.bytes.data()), row.length);
  }
}

TEST(MmioDecoder, UnknownFormsLeaveTheContextAndWindowUntouched) {
  // The last entry consists of sixteen prefixes and no opcode, one byte more than the longest
  // legal x86 instruction, so the prefix scan has to give up.
  const std::vector<std::vector<uint8_t>> forms = {
      {0x01, 0x08},              // add [rax], ecx
      {0xF7, 0x00, 1, 0, 0, 0},  // test dword [rax], imm32
      {0xF6, 0x00, 1},           // test byte [rax], imm8
      {0x0F, 0xB8, 0x00},        // popcnt: another two-byte opcode
      {0x8B, 0xC1},              // mov eax, ecx: a register operand never faults
      std::vector<uint8_t>(16, 0x66),
  };
  for (const std::vector<uint8_t>& bytes : forms) {
    CONTEXT context{};
    context.Rax = 0x1234;
    context.EFlags = kFlagsBefore;
    context.Rip = reinterpret_cast<DWORD64>(bytes.data());
    // Taken after the last field is set, as the reference for the comparison of the whole
    // structure below.
    const CONTEXT before = context;
    Recorder recorder;
    // EXPECT lets the remaining forms run after a failure, and the first byte is printed to tell
    // them apart.
    EXPECT_FALSE(host_EmulateMmioAccess(reinterpret_cast<_CONTEXT*>(&context), 0,
                                        MmioWindowOps{&recorder, &RecordRead, &RecordWrite}))
        << std::hex << int{bytes[0]};
    // A refusal has to come before the window is touched, since even a read of a device register
    // can have side effects.
    EXPECT_TRUE(recorder.accesses.empty());
    // Covers Rip and the flags too: a refused instruction must not be partly applied or skipped.
    EXPECT_EQ(std::memcmp(&context, &before, sizeof context), 0);
  }
}

// The other tests set up and compare registers through the same slot function, so a swapped pair
// could cancel out there. Here the numbers are tied to the named fields of CONTEXT.
TEST(MmioDecoder, RegisterSlotsFollowTheEncodingOrder) {
  CONTEXT context{};
  _CONTEXT* slots = reinterpret_cast<_CONTEXT*>(&context);
  EXPECT_EQ(host_ContextRegisterSlot(slots, 0), &context.Rax);
  EXPECT_EQ(host_ContextRegisterSlot(slots, 3), &context.Rbx);
  // Number 4 is rsp in this order, after rbx at 3, so the numbering is not alphabetical.
  EXPECT_EQ(host_ContextRegisterSlot(slots, 4), &context.Rsp);
  EXPECT_EQ(host_ContextRegisterSlot(slots, 7), &context.Rdi);
  EXPECT_EQ(host_ContextRegisterSlot(slots, 12), &context.R12);
  // 17 modulo 16 is 1, the slot of rcx, so an index past the last register does not leave the
  // register block.
  EXPECT_EQ(host_ContextRegisterSlot(slots, 16 + 1), &context.Rcx);  // taken modulo 16
}

}  // namespace

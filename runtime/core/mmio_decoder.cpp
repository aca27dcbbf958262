// The decoder of trapped register-window accesses. The hardware windows of the guest window are
// never mapped, so each load or store that translated code makes there faults; the window's
// owner hands the fault context here, and the faulting x86-64 instruction is carried out against
// the window's read and write operations as the processor would have carried it out on memory.
// Only the instruction forms that compilers emit for plain register accesses are known.
#include <windows.h>

#include <cstddef>

#include "runtime/core/core.h"

static_assert(offsetof(CONTEXT, R15) - offsetof(CONTEXT, Rax) == 15 * sizeof(DWORD64),
              "the context's general registers lie in encoding order");

namespace {

constexpr uint32_t kCarryFlag = 0x1;
constexpr uint32_t kParityFlag = 0x4;
constexpr uint32_t kAdjustFlag = 0x10;
constexpr uint32_t kZeroFlag = 0x40;
constexpr uint32_t kSignFlag = 0x80;
constexpr uint32_t kOverflowFlag = 0x800;
constexpr uint32_t kArithmeticFlags =
    kCarryFlag | kParityFlag | kAdjustFlag | kZeroFlag | kSignFlag | kOverflowFlag;
// AND, OR and TEST leave AF undefined; it is kept as it was.
constexpr uint32_t kLogicFlags = kCarryFlag | kParityFlag | kZeroFlag | kSignFlag | kOverflowFlag;

// An instruction is at most 15 bytes long; a longer run of prefixes is no instruction.
constexpr uint32_t kMaxPrefixes = 14;

uint64_t SizeMask(uint32_t size) {
  return size >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * size)) - 1;
}

uint64_t SignBit(uint32_t size) {
  return uint64_t{1} << (8 * size - 1);
}

// PF: set when the low byte of the result has an even number of set bits.
uint32_t ParityFlag(uint64_t result) {
  uint8_t low = static_cast<uint8_t>(result);
  low ^= low >> 4;
  low ^= low >> 2;
  low ^= low >> 1;
  return (low & 1) == 0 ? kParityFlag : 0;
}

// ZF, SF and PF of a result of `size` bytes.
uint32_t ResultFlags(uint64_t result, uint32_t size) {
  result &= SizeMask(size);
  uint32_t flags = ParityFlag(result);
  if (result == 0) flags |= kZeroFlag;
  if ((result & SignBit(size)) != 0) flags |= kSignFlag;
  return flags;
}

// The flags of left - right at `size` bytes, as CMP sets them.
uint32_t SubtractFlags(uint64_t left, uint64_t right, uint32_t size) {
  const uint64_t mask = SizeMask(size);
  left &= mask;
  right &= mask;
  const uint64_t difference = (left - right) & mask;
  uint32_t flags = ResultFlags(difference, size);
  if (left < right) flags |= kCarryFlag;
  if (((left ^ right) & (left ^ difference) & SignBit(size)) != 0) flags |= kOverflowFlag;
  if (((left ^ right ^ difference) & 0x10) != 0) flags |= kAdjustFlag;
  return flags;
}

void SetFlags(CONTEXT* context, uint32_t mask, uint32_t flags) {
  context->EFlags = (context->EFlags & ~mask) | flags;
}

// The register operand of an instruction: a full register, or one byte of it. Without a REX
// prefix the byte forms name AH, CH, DH and BH (bits 8-15 of registers 0-3) with numbers 4-7.
struct RegisterOperand {
  uint64_t* slot;
  uint32_t shift;  // 8 for AH-BH, else 0
};

RegisterOperand ByteRegister(CONTEXT* context, uint32_t number, bool rexSeen) {
  if (!rexSeen && number >= 4 && number <= 7) {
    return {host_ContextRegisterSlot(context, number - 4), 8};
  }
  return {host_ContextRegisterSlot(context, number), 0};
}

uint64_t ReadOperand(const RegisterOperand& operand, uint32_t size) {
  return (*operand.slot >> operand.shift) & SizeMask(size);
}

// A load into a register as the processor writes it: 1 and 2 bytes replace only those bits, 4
// bytes clear the upper half, 8 bytes replace everything.
void WriteOperand(const RegisterOperand& operand, uint64_t value, uint32_t size) {
  if (size == 4) {
    *operand.slot = value & 0xFFFFFFFFu;
    return;
  }
  const uint64_t mask = SizeMask(size) << operand.shift;
  *operand.slot = (*operand.slot & ~mask) | ((value << operand.shift) & mask);
}

uint64_t ReadImmediate(const uint8_t* bytes, uint32_t count) {
  uint64_t value = 0;
  for (uint32_t i = 0; i < count; ++i) value |= uint64_t{bytes[i]} << (8 * i);
  return value;
}

}  // namespace

uint64_t* host_ContextRegisterSlot(_CONTEXT* context, uint32_t n) {
  return &reinterpret_cast<CONTEXT*>(context)->Rax + (n & 15);
}

uint32_t host_ModrmLength(const uint8_t* modrm) {
  const uint32_t mod = *modrm >> 6;
  const uint32_t rm = *modrm & 7;
  if (mod == 3) return 1;
  uint32_t length = 1;
  if (rm == 4) {
    length += 1;
    // A mod-0 SIB byte with base 5 has no base register but a 32-bit displacement.
    if (mod == 0 && (modrm[1] & 7) == 5) length += 4;
  }
  if (mod == 1) length += 1;
  if (mod == 2) length += 4;
  if (mod == 0 && rm == 5) length += 4;  // RIP-relative
  return length;
}

bool host_EmulateMmioAccess(_CONTEXT* windowContext, uint32_t offset, const MmioWindowOps& window) {
  CONTEXT* context = reinterpret_cast<CONTEXT*>(windowContext);
  const uint8_t* code = reinterpret_cast<const uint8_t*>(context->Rip);

  // Prefixes. A REX prefix counts only right before the opcode, as on the processor.
  uint32_t at = 0;
  bool operandSize16 = false;
  uint8_t rex = 0;
  for (;; ++at) {
    if (at > kMaxPrefixes) return false;
    const uint8_t byte = code[at];
    if (byte == 0x66) {
      operandSize16 = true;
      rex = 0;
    } else if (byte == 0xF2 || byte == 0xF3) {
      rex = 0;
    } else if (byte >= 0x40 && byte <= 0x4F) {
      rex = byte;
    } else {
      break;
    }
  }
  const bool rexSeen = rex != 0;
  const uint32_t size = (rex & 0x8) != 0 ? 8 : operandSize16 ? 2 : 4;

  uint32_t opcode = code[at];
  uint32_t opcodeBytes = 1;
  if (opcode == 0x0F) {
    opcode = 0x0F00 | code[at + 1];
    opcodeBytes = 2;
    if (opcode != 0x0FB6 && opcode != 0x0FB7) return false;
  }
  switch (opcode) {
    case 0x88:
    case 0x89:
    case 0x8A:
    case 0x8B:
    case 0xC6:
    case 0xC7:
    case 0x0FB6:
    case 0x0FB7:
    case 0x08:
    case 0x09:
    case 0x20:
    case 0x21:
    case 0x38:
    case 0x39:
    case 0x3A:
    case 0x3B:
    case 0x84:
    case 0x85:
      break;
    default:
      return false;
  }
  const uint8_t* modrm = code + at + opcodeBytes;
  // A register operand cannot have faulted on the window: this is not the access.
  if ((*modrm >> 6) == 3) return false;
  const uint32_t regNumber = ((*modrm >> 3) & 7) | ((rex & 0x4) != 0 ? 8 : 0);
  const uint32_t operandEnd = at + opcodeBytes + host_ModrmLength(modrm);
  uint32_t length = operandEnd;

  const bool byteForm = opcode == 0x88 || opcode == 0x8A || opcode == 0xC6 || opcode == 0x08 ||
                        opcode == 0x20 || opcode == 0x38 || opcode == 0x3A || opcode == 0x84;
  const uint32_t accessSize = byteForm ? 1 : size;
  const RegisterOperand reg =
      byteForm ? ByteRegister(context, regNumber, rexSeen)
               : RegisterOperand{host_ContextRegisterSlot(context, regNumber), 0};

  switch (opcode) {
    case 0x88:
    case 0x89:
      window.write(window.target, offset, ReadOperand(reg, accessSize), accessSize);
      break;
    case 0x8A:
    case 0x8B:
      WriteOperand(reg, window.read(window.target, offset, accessSize) & SizeMask(accessSize),
                   accessSize);
      break;
    case 0xC6:
      window.write(window.target, offset, code[operandEnd], 1);
      length += 1;
      break;
    case 0xC7: {
      const uint32_t immediateBytes = size == 2 ? 2 : 4;
      uint64_t value = ReadImmediate(code + operandEnd, immediateBytes);
      if (size == 8 && (value & 0x80000000u) != 0) value |= 0xFFFFFFFF00000000u;
      window.write(window.target, offset, value, size);
      length += immediateBytes;
      break;
    }
    case 0x0FB6:
    case 0x0FB7: {
      const uint32_t sourceSize = opcode == 0x0FB6 ? 1 : 2;
      const uint64_t value = window.read(window.target, offset, sourceSize) & SizeMask(sourceSize);
      WriteOperand(reg, value, size);
      break;
    }
    case 0x08:
    case 0x09:
    case 0x20:
    case 0x21: {
      const uint64_t memory = window.read(window.target, offset, accessSize) & SizeMask(accessSize);
      const uint64_t operand = ReadOperand(reg, accessSize);
      const bool isOr = opcode == 0x08 || opcode == 0x09;
      const uint64_t result = isOr ? (memory | operand) : (memory & operand);
      window.write(window.target, offset, result, accessSize);
      SetFlags(context, kLogicFlags, ResultFlags(result, accessSize));
      break;
    }
    case 0x38:
    case 0x39:
    case 0x3A:
    case 0x3B: {
      const uint64_t memory = window.read(window.target, offset, accessSize);
      const uint64_t operand = ReadOperand(reg, accessSize);
      const bool memoryFirst = opcode == 0x38 || opcode == 0x39;
      SetFlags(context, kArithmeticFlags,
               memoryFirst ? SubtractFlags(memory, operand, accessSize)
                           : SubtractFlags(operand, memory, accessSize));
      break;
    }
    case 0x84:
    case 0x85: {
      const uint64_t memory = window.read(window.target, offset, accessSize);
      SetFlags(context, kLogicFlags,
               ResultFlags(memory & ReadOperand(reg, accessSize), accessSize));
      break;
    }
  }
  context->Rip += length;
  return true;
}

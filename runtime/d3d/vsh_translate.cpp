// Translation of NV2A vertex programs to vs_5_0 HLSL: the microcode decoder, the search for the
// guest's perspective depth term and the text generator with its epilogue.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "runtime/d3d/d3d.h"

namespace {

// `width` has to stay below 32, since shifting 1u by 32 is undefined. Bits(w1, 25, 3) yields bits
// 25 to 27 as a value from 0 to 7.
uint32_t Bits(uint32_t word, int low, int width) {
  return (word >> low) & ((1u << width) - 1u);
}

// Swizzle and negation are kept for each mux value, including the default that reads R0.
// `relative` is stored for constants alone, so a decoded temporary or input never carries it.
VshOperand DecodeOperand(uint32_t mux, uint32_t temporary, uint32_t input, uint32_t constant,
                         bool negate, const uint8_t swizzle[4], bool relative) {
  VshOperand op{};
  op.negate = negate;
  std::memcpy(op.swizzle, swizzle, 4);
  switch (mux) {
    case 2:
      op.kind = VshOperandKind::kInput;
      op.index = static_cast<uint8_t>(input);
      break;
    case 3:
      op.kind = VshOperandKind::kConstant;
      op.index = static_cast<uint8_t>(constant);
      op.relative = relative;
      break;
    case 1:
      op.kind = VshOperandKind::kTemporary;
      op.index = static_cast<uint8_t>(temporary);
      break;
    default:  // no operand: reads as R0
      op.kind = VshOperandKind::kTemporary;
      op.index = 0;
      break;
  }
  return op;
}

}  // namespace

// Each instruction takes four words, of which the first is not read. Decoding ends after the
// instruction whose last word has bit 0 set, or when the clamped count runs out.
void d3d8_DecodeVshProgram(const uint32_t* microcode, int count, VshDecodedProgram* out) {
  // Clearing comes before the argument check, so a null or empty microcode still leaves a valid
  // program with count 0 and no inputs.
  std::memset(out, 0, sizeof *out);
  if (microcode == nullptr || count <= 0) return;
  uint32_t n = static_cast<uint32_t>(count) < kVshMaxInstructions ? static_cast<uint32_t>(count)
                                                                  : kVshMaxInstructions;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t w1 = microcode[i * 4 + 1], w2 = microcode[i * 4 + 2], w3 = microcode[i * 4 + 3];
    VshInstruction& ins = out->instructions[i];
    ins.ilu = static_cast<uint8_t>(Bits(w1, 25, 3));
    ins.mac = static_cast<uint8_t>(Bits(w1, 21, 4));
    uint32_t constant = Bits(w1, 13, 8);
    // The eight-bit field can exceed the constant file. Falling back to 0 keeps a directly indexed
    // c[N] inside the array that the prelude declares.
    if (constant >= kVshConstants) constant = 0;
    const uint32_t input = Bits(w1, 9, 4);
    const bool relative = Bits(w3, 1, 1) != 0;
    // Selectors are stored x first, and x sits in the highest pair of bits. The B and C swizzles
    // follow the same order.
    const uint8_t aSwizzle[4] = {
        static_cast<uint8_t>(Bits(w1, 6, 2)), static_cast<uint8_t>(Bits(w1, 4, 2)),
        static_cast<uint8_t>(Bits(w1, 2, 2)), static_cast<uint8_t>(Bits(w1, 0, 2))};
    const uint8_t bSwizzle[4] = {
        static_cast<uint8_t>(Bits(w2, 23, 2)), static_cast<uint8_t>(Bits(w2, 21, 2)),
        static_cast<uint8_t>(Bits(w2, 19, 2)), static_cast<uint8_t>(Bits(w2, 17, 2))};
    const uint8_t cSwizzle[4] = {
        static_cast<uint8_t>(Bits(w2, 8, 2)), static_cast<uint8_t>(Bits(w2, 6, 2)),
        static_cast<uint8_t>(Bits(w2, 4, 2)), static_cast<uint8_t>(Bits(w2, 2, 2))};
    ins.a = DecodeOperand(Bits(w2, 26, 2), Bits(w2, 28, 4), input, constant, Bits(w1, 8, 1) != 0,
                          aSwizzle, relative);
    ins.b = DecodeOperand(Bits(w2, 11, 2), Bits(w2, 13, 4), input, constant, Bits(w2, 25, 1) != 0,
                          bSwizzle, relative);
    // The register number of C straddles two words: the low two bits of w2 are its upper half and
    // the top two bits of w3 its lower half. Halves 3 and 0 give 12, which is R12.
    const uint32_t cTemporary = (Bits(w2, 0, 2) << 2) | Bits(w3, 30, 2);
    ins.c = DecodeOperand(Bits(w3, 28, 2), cTemporary, input, constant, Bits(w2, 10, 1) != 0,
                          cSwizzle, relative);
    // The ILU has no operand field of its own; it shares C with the MAC.
    ins.iluOperand = ins.c;

    // Both writes start with no destination, so a unit with opcode 0 keeps temporary -1 and is
    // never taken for the writer of a register.
    ins.macWrite = {-1, kVshNoOutput, 0, 0};
    ins.iluWrite = {-1, kVshNoOutput, 0, 0};
    if (ins.mac != 0) {
      ins.macWrite.temporary = static_cast<int8_t>(Bits(w3, 20, 4));
      ins.macWrite.temporaryMask = static_cast<uint8_t>(Bits(w3, 24, 4));
    }
    if (ins.ilu != 0) {
      ins.iluWrite.temporaryMask = static_cast<uint8_t>(Bits(w3, 16, 4));
      // Paired issue writes the ILU result to R1.
      ins.iluWrite.temporary = ins.mac != 0 ? 1 : static_cast<int8_t>(Bits(w3, 20, 4));
    }
    const uint32_t outputMask = Bits(w3, 12, 4);
    // With bit 11 clear, or an empty mask, neither unit gets an output.
    if (outputMask != 0 && Bits(w3, 11, 1) != 0) {
      // Only the low four bits of the address count. 1, 2 and 13 to 15 become kVshNoOutput but
      // keep their mask; EmitWrite drops them because OutputName has no name for them.
      const uint32_t address = Bits(w3, 3, 8) & 0xF;
      int8_t kind = kVshNoOutput;
      if (address == 0 || (address >= 3 && address <= 12)) kind = static_cast<int8_t>(address);
      // One output write is shared by the pair, and bit 2 picks the unit that supplies it.
      VshWrite& write = Bits(w3, 2, 1) != 0 ? ins.iluWrite : ins.macWrite;
      write.output = kind;
      write.outputMask = static_cast<uint8_t>(outputMask);
    }
    // Inputs are collected by operand kind, even if the opcode ignores that operand. Every vN that
    // the expressions can name is therefore declared by the generator.
    for (const VshOperand* op : {&ins.a, &ins.b, &ins.c, &ins.iluOperand})
      if (op->kind == VshOperandKind::kInput)
        out->inputMask = static_cast<uint16_t>(out->inputMask | (1u << op->index));
    ++out->count;
    if (Bits(w3, 0, 1) != 0) break;
  }
}

// ---- the perspective depth term ----

namespace {

// The values are bit flags: LastWriter ORs kMac and kIlu, which makes kBoth.
enum WriterKind { kNone = 0, kMac = 1, kIlu = 2, kBoth = 3 };
struct Writer {
  int instruction;  // -1: none
  int kind;
  bool operator==(const Writer& o) const { return instruction == o.instruction && kind == o.kind; }
};

// Masks run from x in bit 3 to w in bit 0, so component 0 gives 8 and component 3 gives 1.
uint8_t ComponentBit(int component) {
  return static_cast<uint8_t>(1u << (3 - component));
}

// R12 and output 0 are the same storage in the generated text, where R12 is defined as oPos. A
// search for R12 must therefore see output writes as well.
bool Covers(const VshWrite& write, int reg, int component) {
  if (write.temporary == reg && (write.temporaryMask & ComponentBit(component)) != 0) return true;
  return reg == 12 && write.output == 0 && (write.outputMask & ComponentBit(component)) != 0;
}

// Whether the generated code performs the MAC's temporary write (ARL writes a0, a paired MAC
// write to R1 gives way to the ILU's).
bool MacWritesTemporaries(const VshInstruction& ins) {
  // The four-bit opcode can also be 14 or 15; those have no expression and EmitInstruction emits
  // nothing for them.
  return ins.mac >= 1 && ins.mac <= 12;
}

// Scans backwards from the instruction before `before`, which is itself excluded, so the answer is
// the value that instruction reads. {-1, kNone} means that the component still holds its initial
// value.
Writer LastWriter(const VshDecodedProgram& p, uint32_t before, int reg, int component) {
  for (int j = static_cast<int>(before) - 1; j >= 0; --j) {
    const VshInstruction& ins = p.instructions[j];
    int kind = kNone;
    if (MacWritesTemporaries(ins)) {
      VshWrite write = ins.macWrite;
      // Only the temporary is dropped. The same MAC may still write oPos, which counts as a write
      // of R12. This must stay in step with the R1 case in EmitInstruction.
      if (ins.ilu != 0 && write.temporary == 1) write.temporary = -1;
      if (Covers(write, reg, component)) kind |= kMac;
    }
    if (ins.ilu != 0 && Covers(ins.iluWrite, reg, component)) kind |= kIlu;
    if (kind != kNone) return {j, kind};
  }
  return {-1, kNone};
}

bool PlainTemporary(const VshOperand& op) {
  return op.kind == VshOperandKind::kTemporary && !op.negate && !op.relative;
}
// A relative constant is refused because the depth line is emitted with a fixed c[N] index.
bool PlainConstant(const VshOperand& op) {
  return op.kind == VshOperandKind::kConstant && !op.negate && !op.relative;
}
// The last writer is the MAC of an instruction without an ILU operation, with opcode `mac`.
bool MacAlone(const VshDecodedProgram& p, const Writer& w, int mac) {
  return w.instruction >= 0 && w.kind == kMac && p.instructions[w.instruction].mac == mac &&
         p.instructions[w.instruction].ilu == 0;
}
bool IluAlone(const VshDecodedProgram& p, const Writer& w, int ilu) {
  return w.instruction >= 0 && w.kind == kIlu && p.instructions[w.instruction].ilu == ilu &&
         p.instructions[w.instruction].mac == 0;
}

}  // namespace

// Works backwards from the final write of R12.z and accepts only the chain s = w * F, d = T * K +
// s, r = rcc(w), z = d * r. That equals F + T * K / w, so with T = 1 the depth is F + K / w.
// Whether T is 1 can't be known here; the generated shader tests it. On failure `out` is left
// untouched.
bool d3d8_VshFindProjectionDepth(const VshDecodedProgram& p, VshProjectionDepth* out) {
  const Writer m = LastWriter(p, p.count, 12, 2);
  if (!MacAlone(p, m, 2)) return false;
  const VshInstruction& mul = p.instructions[m.instruction];
  // The product may name its factors either way round. Each failed test moves on to the other
  // order, and only when both fail is the result false.
  const VshOperand* orders[2][2] = {{&mul.a, &mul.b}, {&mul.b, &mul.a}};
  for (const auto& order : orders) {
    const VshOperand& P = *order[0];
    const VshOperand& Q = *order[1];
    if (!PlainTemporary(P) || !PlainTemporary(Q)) continue;
    // From here each step follows one component through the swizzles. If P is R5.wwww, e is 3: the
    // MAD must have written R5.w, and its own operands are then read through selector 3.
    const int e = P.swizzle[2];
    const Writer d = LastWriter(p, m.instruction, P.index, e);
    if (!MacAlone(p, d, 4)) continue;
    const Writer r = LastWriter(p, m.instruction, Q.index, Q.swizzle[2]);
    if (!IluAlone(p, r, 3)) continue;
    const VshOperand& W = p.instructions[r.instruction].iluOperand;
    if (!PlainTemporary(W)) continue;
    // The ILU opcode used here is scalar and reads the x selector alone, hence swizzle[0].
    const int w = W.swizzle[0];
    const VshInstruction& mad = p.instructions[d.instruction];
    if (!PlainTemporary(mad.c)) continue;
    const int h = mad.c.swizzle[e];
    const Writer s = LastWriter(p, d.instruction, mad.c.index, h);
    if (!MacAlone(p, s, 2)) continue;
    const VshInstruction& smul = p.instructions[s.instruction];
    // The multiply is examined in lane h, the component that the MAD takes as its addend, so both
    // of its factors are compared through selector h.
    auto isW = [&](const VshOperand& op) {
      return PlainTemporary(op) && op.index == W.index && op.swizzle[h] == w;
    };
    const VshOperand* fOperand = nullptr;
    if (isW(smul.a))
      fOperand = &smul.b;
    else if (isW(smul.b))
      fOperand = &smul.a;
    if (fOperand == nullptr || !PlainConstant(*fOperand)) continue;
    // If a is not a plain constant, b is tried as K and a becomes T. The next line rejects the
    // pair unless one is a constant and the other a temporary.
    const VshOperand& kOperand = PlainConstant(mad.a) ? mad.a : mad.b;
    const VshOperand& tOperand = &kOperand == &mad.a ? mad.b : mad.a;
    if (!PlainConstant(kOperand) || !PlainTemporary(tOperand)) continue;
    // The algebra cancels w only if the multiply, the MAD and the reciprocal all read the same
    // value. Equal last writers prove that no instruction changed it in between; a component never
    // written passes too, as {-1, kNone} on all three.
    const Writer wAtD = LastWriter(p, d.instruction, W.index, w);
    const Writer wAtS = LastWriter(p, s.instruction, W.index, w);
    const Writer wAtR = LastWriter(p, r.instruction, W.index, w);
    if (!(wAtS == wAtD) || !(wAtR == wAtD)) continue;
    // A component written by both units of one instruction has no single source, so the match is
    // refused.
    if (wAtD.kind == kBoth || wAtS.kind == kBoth || wAtR.kind == kBoth) continue;
    // Passing null asks only whether the pattern is there. T and K are selected through lane e, F
    // through lane h.
    if (out != nullptr) {
      out->mad = static_cast<uint32_t>(d.instruction);
      out->t = tOperand.index;
      out->tComponent = tOperand.swizzle[e];
      out->w = W.index;
      out->wComponent = static_cast<uint8_t>(w);
      out->k = kOperand.index;
      out->kComponent = kOperand.swizzle[e];
      out->f = fOperand->index;
      out->fComponent = fOperand->swizzle[h];
    }
    return true;
  }
  return false;
}

// ---- the text ----

namespace {

const char kLetters[] = "xyzw";

// Bounded appending; once a piece does not fit the text is marked cut and stays so.
class Text {
 public:
  // Terminating at once leaves a readable empty string before the first Add; a buffer of size 0 is
  // not touched.
  Text(char* buffer, size_t size) : buffer_(buffer), size_(size) {
    if (size_ != 0) buffer_[0] = '\0';
  }
#if defined(__GNUC__)
  __attribute__((format(printf, 2, 3)))
#endif
  void
  Add(const char* format, ...) {
    // Without this a short piece could still fit after a longer one was dropped, leaving a hole in
    // the middle of the text.
    if (cut_) return;
    va_list args;
    va_start(args, format);
    // `length_` stays below `size_` for a non-empty buffer, because a piece is accepted only when
    // its terminator fits too, so this cannot wrap.
    const size_t room = size_ - length_;
    const int n = std::vsnprintf(buffer_ + length_, room, format, args);
    va_end(args);
    // vsnprintf returns the full length without the terminator. With room 10, a piece of 10
    // characters is already cut.
    if (n < 0 || static_cast<size_t>(n) >= room) {
      cut_ = true;
      return;
    }
    length_ += static_cast<size_t>(n);
  }
  // The text is passed as an argument, so percent signs in it are literal, unlike in the format of
  // Add.
  void Line(const char* line) {
    Add("%s\n", line);
  }
  int Result() const {
    return cut_ || size_ == 0 ? -1 : static_cast<int>(length_);
  }

 private:
  char* buffer_;
  size_t size_;
  size_t length_ = 0;
  bool cut_ = false;
};

// The codes are the output addresses that the decoder lets through. Null tells EmitWrite that
// there is nothing to write.
const char* OutputName(int8_t code) {
  switch (code) {
    case 0:
      return "oPos";
    case 3:
      return "oD0";
    case 4:
      return "oD1";
    case 5:
      return "oFog";
    case 6:
      return "oPts";
    case 7:
      return "oB0";
    case 8:
      return "oB1";
    case 9:
      return "oT0";
    case 10:
      return "oT1";
    case 11:
      return "oT2";
    case 12:
      return "oT3";
    default:
      return nullptr;
  }
}

// An operand as text: full (with its swizzle unless it is xyzw) or scalar (its x selector only).
struct OperandText {
  char text[48];
};
// A negated operand is parenthesised, as in (-R3.wzyx), so callers can append a further swizzle
// such as .xyz.
OperandText Operand(const VshOperand& op, bool scalar) {
  char reg[32];
  switch (op.kind) {
    case VshOperandKind::kTemporary:
      std::snprintf(reg, sizeof reg, "R%d", op.index);
      break;
    case VshOperandKind::kInput:
      std::snprintf(reg, sizeof reg, "v%d", op.index);
      break;
    case VshOperandKind::kConstant:
      // The index stays inside the constant file as the hardware keeps it: an a0 the compiler
      // can work out (an ARL of a padded w, a reciprocal of an unwritten register) would
      // otherwise fail the compile as out of bounds.
      if (op.relative)
        std::snprintf(reg, sizeof reg, "c[clamp(a0 + %d, 0, %d)]", op.index,
                      static_cast<int>(kVshConstants) - 1);
      else
        std::snprintf(reg, sizeof reg, "c[%d]", op.index);
      break;
  }
  char swizzle[6] = "";
  if (scalar) {
    std::snprintf(swizzle, sizeof swizzle, ".%c", kLetters[op.swizzle[0]]);
  } else if (!(op.swizzle[0] == 0 && op.swizzle[1] == 1 && op.swizzle[2] == 2 &&
               op.swizzle[3] == 3)) {
    std::snprintf(swizzle, sizeof swizzle, ".%c%c%c%c", kLetters[op.swizzle[0]],
                  kLetters[op.swizzle[1]], kLetters[op.swizzle[2]], kLetters[op.swizzle[3]]);
  }
  OperandText out;
  if (op.negate)
    std::snprintf(out.text, sizeof out.text, "(-%s%s)", reg, swizzle);
  else
    std::snprintf(out.text, sizeof out.text, "%s%s", reg, swizzle);
  return out;
}

struct MaskText {
  char text[6];
};
// A full mask gives an empty string and 0b1010 gives ".xz". Mask 0 would give a lone dot, so
// callers test for it first.
MaskText Mask(uint8_t mask) {
  MaskText out{};
  if ((mask & 0xF) == 0xF) return out;
  size_t n = 0;
  out.text[n++] = '.';
  for (int c = 0; c < 4; ++c)
    if ((mask & ComponentBit(c)) != 0) out.text[n++] = kLetters[c];
  return out;
}

// The expression of a MAC operation (empty for ARL and the opcodes without one).
std::string MacExpression(const VshInstruction& ins) {
  const std::string a = Operand(ins.a, false).text;
  const std::string b = Operand(ins.b, false).text;
  const std::string c = Operand(ins.c, false).text;
  // Results of one value are spread with .xxxx so that any write mask can pick from them. Opcode 3
  // adds a and c, not b. Opcodes 11 and 12 are complements built on step(b, a), which is 1 when a
  // >= b: for a = b = 2 the first gives 0 and the second 1.
  switch (ins.mac) {
    case 1:
      return a;
    case 2:
      return "nv2a_mul(" + a + ", " + b + ")";
    case 3:
      return "(" + a + " + " + c + ")";
    case 4:
      return "(nv2a_mul(" + a + ", " + b + ") + " + c + ")";
    case 5:
      return "dot(" + a + ".xyz, " + b + ".xyz).xxxx";
    case 6:
      return "dot(float4(" + a + ".xyz, 1.0), " + b + ").xxxx";
    case 7:
      return "dot(" + a + ", " + b + ").xxxx";
    case 8:
      return "float4(1.0, " + a + ".y * " + b + ".y, " + a + ".z, " + b + ".w)";
    case 9:
      return "min(" + a + ", " + b + ")";
    case 10:
      return "max(" + a + ", " + b + ")";
    case 11:
      return "(1.0 - step(" + b + ", " + a + "))";
    case 12:
      return "step(" + b + ", " + a + ")";
    default:
      return {};
  }
}

// Opcodes 1 and 7 use the whole operand, the others its x selector. Opcode 2 is a bare reciprocal,
// whereas 3 limits its result through nv2a_rcc. In 6 the lower bound keeps log2 finite at 0. In 7
// the added 1e-30 does the same for y = 0, so w = 0 still gives exp2(0) = 1.
std::string IluExpression(const VshInstruction& ins) {
  const std::string full = Operand(ins.iluOperand, false).text;
  const std::string x = Operand(ins.iluOperand, true).text;
  switch (ins.ilu) {
    case 1:
      return full;
    case 2:
      return "(1.0 / " + x + ").xxxx";
    case 3:
      return "nv2a_rcc(" + x + ").xxxx";
    case 4:
      return "rsqrt(abs(" + x + ")).xxxx";
    case 5:
      return "nv2a_exp(" + x + ")";
    case 6:
      return "log2(max(abs(" + x + "), 1.175494e-38)).xxxx";
    case 7:
      return "float4(1.0, max(" + full + ".x, 0.0), (" + full + ".x > 0.0) ? exp2(clamp(" + full +
             ".w, -128.0, 128.0) * log2(max(" + full + ".y, 0.0) + 1e-30)) : 0.0, 1.0)";
    default:
      return {};
  }
}

// `expression` must be non-empty when the write has a destination. The mask is applied on both
// sides, as in R3.xz = (e).xz.
void EmitWrite(Text& t, const std::string& expression, const VshWrite& write) {
  const bool temporary = write.temporary >= 0 && write.temporaryMask != 0;
  const char* output = OutputName(write.output);
  const bool out = output != nullptr && write.outputMask != 0;
  if (!temporary && !out) return;
  std::string e = expression;
  // With two destinations the value is computed once into a local. If R0 = R0 + R1 also went to
  // oD0 and the expression were repeated, the second copy would read the R0 just changed.
  if (temporary && out) {
    t.Add("    { float4 result = (%s);\n", expression.c_str());
    e = "result";
  }
  if (temporary) {
    const MaskText m = Mask(write.temporaryMask);
    t.Add("    R%d%s = (%s)%s;\n", write.temporary, m.text, e.c_str(), m.text);
  }
  if (out) {
    const MaskText m = Mask(write.outputMask);
    t.Add("    %s%s = (%s)%s;\n", output, m.text, e.c_str(), m.text);
  }
  if (temporary && out) t.Line("    }");
}

// The small bias absorbs rounding error before floor: 2.9995 becomes 3.0005 and selects 3 instead
// of 2.
void EmitArl(Text& t, const VshInstruction& ins) {
  t.Add("    a0 = (int)floor(%s.x + 0.001);\n", Operand(ins.a, false).text);
}

// `i` only makes the names of the paired locals unique, since the whole program becomes one
// function body.
void EmitInstruction(Text& t, const VshInstruction& ins, uint32_t i) {
  const bool mac = ins.mac >= 1 && ins.mac <= 13;
  const bool ilu = ins.ilu != 0;
  if (mac && ilu) {
    char name[32];
    if (ins.mac == 13) {
      // a0 is assigned only after the ILU text, because the ILU operand may be a constant indexed
      // by the old a0.
      t.Add("    int _pairedAddr%u = (int)floor(%s.x + 0.001);\n", i, Operand(ins.a, false).text);
    } else {
      std::snprintf(name, sizeof name, "_pairedMac%u", i);
      t.Add("    float4 %s = %s;\n", name, MacExpression(ins).c_str());
      // The MAC value is held in a local and its temporary write postponed. If the MAC writes R2
      // while the ILU reads R2.x, the ILU must still see the previous R2.
      VshWrite outputOnly = ins.macWrite;
      outputOnly.temporary = -1;
      EmitWrite(t, name, outputOnly);
    }
    EmitWrite(t, IluExpression(ins), ins.iluWrite);
    if (ins.mac == 13) {
      // A MAC write to R1 is left out, since the ILU has just written that register. LastWriter
      // relies on the same rule.
      t.Add("    a0 = _pairedAddr%u;\n", i);
    } else if (ins.macWrite.temporary >= 0 && ins.macWrite.temporary != 1 &&
               ins.macWrite.temporaryMask != 0) {
      const MaskText m = Mask(ins.macWrite.temporaryMask);
      t.Add("    R%d%s = (_pairedMac%u)%s;\n", ins.macWrite.temporary, m.text, i, m.text);
    }
    return;
  }
  if (mac) {
    if (ins.mac == 13)
      EmitArl(t, ins);
    else
      EmitWrite(t, MacExpression(ins), ins.macWrite);
  } else if (ilu) {
    EmitWrite(t, IluExpression(ins), ins.iluWrite);
  }
}

// This is a format string: %d receives the constant count, so any literal percent sign added here
// must be doubled. The clamp limits are 2^-64 and 2^64, and 1.0 / v < 0.0 catches -0, whose
// reciprocal is negative infinity. nv2a_mul forces 0 wherever a factor is 0, even against infinity
// or NaN. The decompressor shifts left and then right to extend the sign: the 11 bits 0x400 become
// -1024, and -1024 / 1023 is held at -1.0.
const char kPrelude[] = R"(/* Auto-generated NV2A vertex shader */
cbuffer VSH_Constants : register(b1) {
    float4 c[%d];
};
cbuffer VSH_HostConstants : register(b2) {
    float2 surfaceSize;
    float depthMax;
    float hostPadding;
    float4 inlineValue[16];
};
float nv2a_clamp_away_zero_inf(float v) {
    const float lo = 5.42101086243e-20;
    const float hi = 1.84467440737e19;
    if (v < 0.0 || 1.0 / v < 0.0) return -clamp(-v, lo, hi);  /* -0 too */
    return clamp(v, lo, hi);
}
float nv2a_rcc(float v) {
    return nv2a_clamp_away_zero_inf(1.0 / v);
}
float4 nv2a_nan_to_one(float4 v) {
    return float4(isnan(v.x) ? 1.0 : v.x, isnan(v.y) ? 1.0 : v.y,
                  isnan(v.z) ? 1.0 : v.z, isnan(v.w) ? 1.0 : v.w);
}
float4 nv2a_mul(float4 a, float4 b) {
    float4 r = a * b;
    float4 s = sign(nv2a_nan_to_one(a)) * sign(nv2a_nan_to_one(b));
    return float4(s.x == 0.0 ? 0.0 : r.x, s.y == 0.0 ? 0.0 : r.y,
                  s.z == 0.0 ? 0.0 : r.z, s.w == 0.0 ? 0.0 : r.w);
}
float4 nv2a_exp(float v) {
    float f = floor(v);
    return float4(exp2(f), v - f, exp2(v), 1.0);
}
float4 nv2a_decompress_11_11_10(int cmp) {
    float x = (float)((cmp << 21) >> 21);
    float y = (float)((cmp << 10) >> 21);
    float z = (float)(cmp >> 22);
    return float4(max(-1.0, x / 1023.0), max(-1.0, y / 1023.0), max(-1.0, z / 511.0), 1.0);
}
)";

// Fog and point size are scalars here although main keeps them as float4 locals; the epilogue
// passes their x.
const char kOutputStruct[] = R"(struct VS_OUT {
    float4 oPos : SV_POSITION;
    float4 oD0 : COLOR0;
    float4 oD1 : COLOR1;
    float4 oT0 : TEXCOORD0;
    float4 oT1 : TEXCOORD1;
    float4 oT2 : TEXCOORD2;
    float4 oT3 : TEXCOORD3;
    float oFog : FOG;
    float oPts : PSIZE;
    float4 oB0 : TEXCOORD4;
    float4 oB1 : TEXCOORD5;
    float4 guestDepth : TEXCOORD6;
};
)";

// VS_IN declares these attributes as int4. Conversion to float is then by value in the aliases,
// apart from 43, which is unpacked from its bits.
bool IntegerFormat(uint32_t format) {
  return format == 14 || format == 38 || format == 43 || format == 59;
}

}  // namespace

// Returns the text length, or -1 for a null buffer or text that does not fit. The result depends
// on the layout and two environment switches as well as on the program, so text made for one
// layout may not suit another.
int d3d8_GenerateVshHlsl(const VshDecodedProgram& program, char* buffer, size_t size,
                         const VshVertexLayout* layout) {
  if (buffer == nullptr) return -1;
  const VshVertexLayout& l = layout != nullptr ? *layout : d3d8_VshCurrentLayout();
  Text t(buffer, size);
  VshProjectionDepth depth{};
  const bool projection = d3d8_VshFindProjectionDepth(program, &depth);
  const uint32_t mask = program.inputMask;

  t.Add(kPrelude, static_cast<int>(kVshConstants));
  t.Line("struct VS_IN {");
  for (int i = 0; i < 16; ++i)
    if ((mask & (1u << i)) != 0 && l.formats[i] != 0)
      t.Add("    %s4 v%d : ATTR%d;\n", IntegerFormat(l.formats[i]) ? "int" : "float", i, i);
  t.Line("};");
  t.Line(kOutputStruct);
  t.Line("VS_OUT main(VS_IN input) {");
  t.Line("    /* Temporary registers */");
  // R12 needs its declaration here, before the #define turns that name into oPos.
  for (int r = 0; r <= 12; ++r) t.Add("    float4 R%d = float4(0,0,0,0);\n", r);
  if (projection) {
    t.Line("    float projectionDepth = 0.0;");
    t.Line("    bool projectionDepthValid = false;");
  }
  t.Line("    int a0 = 0;");
  t.Line("    /* Input register aliases */");
  for (int i = 0; i < 16; ++i) {
    if ((mask & (1u << i)) == 0) continue;
    const uint32_t format = l.formats[i];
    if (format == 0) {
      t.Add("    float4 v%d = inlineValue[%d];\n", i, i);
    } else if (format == 43) {
      t.Add("    float4 v%d = nv2a_decompress_11_11_10(input.v%d.x);\n", i, i);
    } else if ((l.bgraMask & (1u << i)) != 0) {
      // Swaps the first and third components. This is tested before the component count, so the
      // count is ignored for such attributes.
      t.Add("    float4 v%d = float4(input.v%d.zyxw);\n", i, i);
    } else if (l.components[i] == 1) {
      t.Add("    float4 v%d = float4(input.v%d.x, 0.0, 0.0, 1.0);\n", i, i);
    } else if (l.components[i] == 2) {
      // Absent components become 0, 0, 1: a pair (5, 7) is read as (5, 7, 0, 1).
      t.Add("    float4 v%d = float4(input.v%d.xy, 0.0, 1.0);\n", i, i);
    } else if (l.components[i] == 3) {
      t.Add("    float4 v%d = float4(input.v%d.xyz, 1.0);\n", i, i);
    } else {
      t.Add("    float4 v%d = float4(input.v%d);\n", i, i);
    }
  }
  t.Line("    /* Output registers (initialized to zero) */");
  // w starts at 1, not 0. A program that writes only oPos.xyz therefore takes the w == 1.0
  // rounding branch of the epilogue.
  for (const char* name :
       {"oPos", "oD0", "oD1", "oFog", "oPts", "oB0", "oB1", "oT0", "oT1", "oT2", "oT3"})
    t.Add("    float4 %s = float4(0,0,0,1);\n", name);
  t.Line("    /* R12 is aliased to oPos */");
  t.Line("    #define R12 oPos");
  t.Add("    /* --- Program body (%u instructions) --- */\n", program.count);
  for (uint32_t i = 0; i < program.count; ++i) {
    t.Add("\n    /* Instruction %u */\n", i);
    // Must come before the MAD itself, whose write may replace T or w. At this point both
    // registers hold the values that the MAD reads.
    if (projection && depth.mad == i) {
      // Besides T = 1, w has to lie strictly between the limits of nv2a_rcc, where the reciprocal
      // is not clamped and F + K / w holds.
      t.Add(
          "    projectionDepthValid = R%d.%c == 1.0 && R%d.%c > 5.42101086243e-20 && R%d.%c < "
          "1.84467440737e19;\n",
          depth.t, kLetters[depth.tComponent], depth.w, kLetters[depth.wComponent], depth.w,
          kLetters[depth.wComponent]);
      // Subtracting depthMax from F first preserves small differences. With F = depthMax =
      // 16777215, K = -1 and w = 10 this gives -0.1, while 16777214.9 as a float would round to
      // 16777215.
      t.Add(
          "    if (projectionDepthValid) projectionDepth = (c[%d].%c - depthMax) + c[%d].%c / "
          "R%d.%c;\n",
          depth.f, kLetters[depth.fComponent], depth.k, kLetters[depth.kComponent], depth.w,
          kLetters[depth.wComponent]);
    }
    EmitInstruction(t, program.instructions[i], i);
  }
  t.Line("    #undef R12");

  t.Line("    /* Guest screen space with 24-bit depth to Direct3D 11 clip space */");
  t.Line("    VS_OUT o;");
  // Normally only vertices with w of exactly 1 are snapped; the switch turns the condition into a
  // constant true.
  t.Add("    if (%s || oPos.w == 1.0) {\n",
        d3d8_EnvSwitch("KESTRION_STRICT_SCREEN_ROUNDING") != nullptr ? "true" : "false");
  // Cuts to sixteenths of a pixel: 10.97 * 16 = 175.52, truncated to 175, gives 10.9375.
  t.Line("        oPos.xy = trunc(oPos.xy * 16.0) / 16.0;");
  t.Line("        /* Full-surface quads on half-pixel bounds keep covering the surface */");
  // An edge within 1/32 pixel of -0.5 moves to 0 and one near size - 0.5 moves to size. At width
  // 640, a quad from -0.5 to 639.5 becomes 0 to 640.
  t.Line("        if (abs(oPos.x + 0.5) <= 0.03125) oPos.x = 0.0;");
  t.Line("        if (abs(oPos.y + 0.5) <= 0.03125) oPos.y = 0.0;");
  t.Line("        if (abs(oPos.x - (surfaceSize.x - 0.5)) <= 0.03125) oPos.x = surfaceSize.x;");
  t.Line("        if (abs(oPos.y - (surfaceSize.y - 0.5)) <= 0.03125) oPos.y = surfaceSize.y;");
  t.Line("    }");
  // Saved now because the next steps overwrite oPos.xy with clip coordinates.
  t.Line("    float2 guestScreen = oPos.xy;");
  // Has to precede the scaling of x, y and z, which must use the same w that the rasterizer later
  // divides by.
  t.Line("    oPos.w = nv2a_clamp_away_zero_inf(oPos.w);");
  // The factor w cancels the host's perspective divide. At width 640, x = 320 maps to 0; y is
  // mirrored, so guest row 0 maps to +1.
  t.Line("    oPos.x = (2.0 * oPos.x / surfaceSize.x - 1.0) * oPos.w;");
  t.Line("    oPos.y = (1.0 - 2.0 * oPos.y / surfaceSize.y) * oPos.w;");
  // Reads oPos.z while it is still in guest units, so it must stay above the rescaling of z.
  t.Line("    o.guestDepth = float4(oPos.z - depthMax, depthMax, guestScreen);");
  t.Line("    oPos.z = (oPos.z / depthMax) * oPos.w;");
  t.Line("    o.oPos = oPos;");
  // The debug colour reads input.v3 directly, so it needs the same two conditions under which
  // VS_IN declares v3; otherwise the shader would not compile.
  if (d3d8_EnvSwitch("KESTRION_DEBUG_VSH_COLOR") != nullptr && (mask & (1u << 3)) != 0 &&
      l.formats[3] != 0)
    t.Line(
        "    o.oD0  = float4(saturate(input.v3.x / 8.0), saturate(c[41].g), saturate(oD0.b), "
        "1.0);");
  else
    t.Line("    o.oD0  = saturate(nv2a_nan_to_one(oD0));");
  // NaN is replaced before saturate, which would turn it into 0; here it ends up as 1.
  t.Line("    o.oD1  = saturate(nv2a_nan_to_one(oD1));");
  t.Line("    o.oT0 = oT0;");
  t.Line("    o.oT1 = oT1;");
  t.Line("    o.oT2 = oT2;");
  t.Line("    o.oT3 = oT3;");
  t.Line("    o.oFog = oFog.x;");
  t.Line("    o.oPts = oPts.x;");
  t.Line("    o.oB0 = saturate(nv2a_nan_to_one(oB0));");
  t.Line("    o.oB1 = saturate(nv2a_nan_to_one(oB1));");
  // Replaces the difference taken from oPos.z only when the runtime test passed and the result is
  // finite. It has to come before the multiplication by w, which applies to either value.
  if (projection)
    t.Line(
        "    if (projectionDepthValid && isfinite(projectionDepth)) o.guestDepth.x = "
        "projectionDepth;");
  // Both x and y carry w, so it cancels in the ratio x / y, and that ratio interpolates linearly
  // in screen space. The guest screen position in zw is not scaled.
  t.Line("    o.guestDepth.xy *= oPos.w;");
  t.Line("    return o;");
  t.Line("}");
  return t.Result();
}

// A small assembler of NV2A vertex-program instructions for the translator's tests and benches:
// each instruction is described by its operations, operands and writes and packed into the four
// words of the hardware layout.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/d3d/d3d.h"

namespace vshtest {

// Write masks: x in bit 3 .. w in bit 0.
constexpr int kX = 8, kY = 4, kZ = 2, kW = 1, kXYZW = 15;
// Output addresses.
constexpr int kOPos = 0, kOD0 = 3, kOD1 = 4, kOFog = 5, kOPts = 6, kOB0 = 7, kOB1 = 8, kOT0 = 9,
              kOT1 = 10;

struct Src {
  int mux = 0;  // 0 none, 1 temporary, 2 input, 3 constant
  int reg = 0;
  bool neg = false;
  const char* swizzle = "xyzw";
};
inline Src R(int n, const char* s = "xyzw") {
  return {1, n, false, s};
}
inline Src V(int n, const char* s = "xyzw") {
  return {2, n, false, s};
}
inline Src C(int n, const char* s = "xyzw") {
  return {3, n, false, s};
}
inline Src Neg(Src s) {
  s.neg = true;
  return s;
}

struct Insn {
  int mac = 0, ilu = 0;
  Src a, b, c;
  int temp = 0, macMask = 0, iluMask = 0;
  int outMask = 0, outAddr = 0;
  bool outToOutput = true, outIlu = false, relative = false, last = false;
  uint32_t w0 = 0;

  Insn& ToR(int reg, int mask) {
    temp = reg;
    if (mac != 0)
      macMask = mask;
    else
      iluMask = mask;
    return *this;
  }
  Insn& IluToR(int mask) {  // the ILU half of a paired instruction (lands in R1)
    iluMask = mask;
    return *this;
  }
  // The output takes the ILU result when asked, and always for an instruction without a MAC.
  Insn& Out(int address, int mask, bool fromIlu = false) {
    outAddr = address;
    outMask = mask;
    outIlu = fromIlu || mac == 0;
    return *this;
  }
  Insn& Relative() {
    relative = true;
    return *this;
  }
};

inline Insn Mac(int op, Src a, Src b = {}, Src c = {}) {
  Insn i;
  i.mac = op;
  i.a = a;
  i.b = b;
  i.c = c;
  return i;
}
inline Insn Ilu(int op, Src c) {
  Insn i;
  i.ilu = op;
  i.c = c;
  return i;
}
inline Insn Paired(int mac, int ilu, Src a, Src b, Src c) {
  Insn i = Mac(mac, a, b, c);
  i.ilu = ilu;
  return i;
}

inline uint32_t Selector(char c) {
  return c == 'x' ? 0u : c == 'y' ? 1u : c == 'z' ? 2u : 3u;
}

inline void Encode(const Insn& in, uint32_t out[4]) {
  uint32_t input = 0, constant = 0;
  for (const Src* s : {&in.a, &in.b, &in.c}) {
    if (s->mux == 2) input = static_cast<uint32_t>(s->reg);
    if (s->mux == 3) constant = static_cast<uint32_t>(s->reg);
  }
  auto swizzle = [](const Src& s, int x, int y, int z, int w) {
    return Selector(s.swizzle[0]) << x | Selector(s.swizzle[1]) << y | Selector(s.swizzle[2]) << z |
           Selector(s.swizzle[3]) << w;
  };
  const uint32_t cTemp = in.c.mux == 1 ? static_cast<uint32_t>(in.c.reg) : 0u;
  out[0] = in.w0;
  out[1] = static_cast<uint32_t>(in.ilu) << 25 | static_cast<uint32_t>(in.mac) << 21 |
           (constant & 0xFF) << 13 | (input & 0xF) << 9 | (in.a.neg ? 1u : 0u) << 8 |
           swizzle(in.a, 6, 4, 2, 0);
  out[2] = (in.a.mux == 1 ? static_cast<uint32_t>(in.a.reg) : 0u) << 28 |
           static_cast<uint32_t>(in.a.mux) << 26 | (in.b.neg ? 1u : 0u) << 25 |
           swizzle(in.b, 23, 21, 19, 17) |
           (in.b.mux == 1 ? static_cast<uint32_t>(in.b.reg) : 0u) << 13 |
           static_cast<uint32_t>(in.b.mux) << 11 | (in.c.neg ? 1u : 0u) << 10 |
           swizzle(in.c, 8, 6, 4, 2) | (cTemp >> 2);
  out[3] = (cTemp & 3) << 30 | static_cast<uint32_t>(in.c.mux) << 28 |
           static_cast<uint32_t>(in.macMask) << 24 | static_cast<uint32_t>(in.temp) << 20 |
           static_cast<uint32_t>(in.iluMask) << 16 | static_cast<uint32_t>(in.outMask) << 12 |
           (in.outToOutput ? 1u : 0u) << 11 | static_cast<uint32_t>(in.outAddr) << 3 |
           (in.outIlu ? 1u : 0u) << 2 | (in.relative ? 1u : 0u) << 1 | (in.last ? 1u : 0u);
}

// The program's words; the last instruction carries the last bit unless `markLast` is false.
inline std::vector<uint32_t> Assemble(std::vector<Insn> program, bool markLast = true) {
  if (markLast && !program.empty()) program.back().last = true;
  std::vector<uint32_t> words(program.size() * 4);
  for (size_t i = 0; i < program.size(); ++i) Encode(program[i], &words[i * 4]);
  return words;
}

// A vertex-shader handle for the words (0 when refused), kept in `handles` to be deleted.
inline uint32_t CreateHandle(const std::vector<uint32_t>& words, std::vector<uint32_t>& handles) {
  uint32_t handle = 0;
  if (FAILED(
          d3d8_CreateVertexShaderHandle(words.data(), static_cast<int>(words.size() / 4), &handle)))
    return 0;
  handles.push_back(handle);
  return handle;
}

// An instruction that writes no register, to pad programs.
inline Insn Nop() {
  return Mac(1, R(0)).ToR(0, 0);
}

// The worst case for the text: every instruction paired, both halves writing a register and an
// output, with negated, swizzled and relative operands.
inline std::vector<uint32_t> WorstCaseProgram() {
  std::vector<Insn> program;
  for (int i = 0; i < 136; ++i) {
    Insn in = Paired(4, 7, Neg(C(100 + i % 50, "wzyx")), Neg(R(2 + i % 9, "yxwz")),
                     Neg(R(3 + i % 8, "zwxy")));
    in.temp = 2 + i % 10;
    in.macMask = kX | kZ | kW;
    in.iluMask = kY | kW;
    in.Out(i % 2 == 0 ? kOT0 + i % 4 : kOD0, kX | kY | kW, i % 3 == 0);
    in.relative = true;
    program.push_back(in);
  }
  program[0] = Mac(1, V(0)).Out(kOPos, kXYZW);
  return Assemble(program);
}

}  // namespace vshtest

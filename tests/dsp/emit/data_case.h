// A builder of instruction cases for the data ALU, bit and bit-field tests: registers and SR
// before, accumulators, registers, condition codes and memory after, run on both paths.
#pragma once

#include <cstdint>
#include <vector>

#include "dsp/emit/emit.h"
#include "tests/dsp/emit/program_harness.h"

namespace dsptest {

constexpr uint32_t kResetSr = 0xC00300;

// The extension word of the instruction before it.
inline ProgramWord Ext(uint32_t word) {
  return {word, kExtensionWord, "  extension"};
}

class DataCase {
 public:
  DataCase(const char* name, Program program) {
    case_.name = name;
    case_.program = std::move(program);
    case_.program.push_back(kStop);
    case_.before.push_back({DSP_REG_SR, kResetSr});
    case_.cycles = 0;
  }
  DataCase& A(uint64_t value) { return Acc(kAccumulatorA, value); }
  DataCase& B(uint64_t value) { return Acc(kAccumulatorB, value); }
  DataCase& Set(uint32_t code, uint32_t value) {
    case_.before.push_back({code, value});
    return *this;
  }
  // SR's condition code byte before (the rest as after reset).
  DataCase& Ccr(uint32_t ccr) { return Set(DSP_REG_SR, kResetSr | ccr); }
  DataCase& Word(uint32_t space, uint32_t address, uint32_t value) {
    case_.memory.push_back({space, address, value});
    return *this;
  }
  DataCase& OutA(uint64_t value) { return OutAcc(kAccumulatorA, value); }
  DataCase& OutB(uint64_t value) { return OutAcc(kAccumulatorB, value); }
  DataCase& Out(uint32_t code, uint32_t value, uint32_t mask = 0xFFFFFFFFu) {
    case_.after.push_back({code, value, mask});
    return *this;
  }
  // The condition code bits of mask after (SR's other bits are not checked).
  DataCase& OutCcr(uint32_t ccr, uint32_t mask = 0x7F) { return Out(DSP_REG_SR, ccr, mask); }
  DataCase& OutWord(uint32_t space, uint32_t address, uint32_t value) {
    case_.memory_after.push_back({space, address, value});
    return *this;
  }
  operator const ProgramCase&() const { return case_; }

 private:
  DataCase& Acc(uint32_t acc, uint64_t v) {
    Set(DSP_REG_A2 + acc, uint32_t(v >> 48) & 0xFF);
    Set(DSP_REG_A1 + acc, uint32_t(v >> 24) & 0xFFFFFF);
    return Set(DSP_REG_A0 + acc, uint32_t(v) & 0xFFFFFF);
  }
  DataCase& OutAcc(uint32_t acc, uint64_t v) {
    Out(DSP_REG_A2 + acc, uint32_t(v >> 48) & 0xFF);
    Out(DSP_REG_A1 + acc, uint32_t(v >> 24) & 0xFFFFFF);
    return Out(DSP_REG_A0 + acc, uint32_t(v) & 0xFFFFFF);
  }
  ProgramCase case_;
};

inline void RunDataCases(const std::vector<DataCase>& cases, MapPreset preset) {
  std::vector<ProgramCase> programs(cases.begin(), cases.end());
  RunProgramCases(programs, preset);
}

}  // namespace dsptest

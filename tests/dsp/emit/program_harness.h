// The instruction harness of the DSP tests: programs written as annotated words, each checked
// to decode to its stated kind, run block-compiled (dsp_Run to STOP) and stepped (dsp_Step to
// STOP) over a preset memory map; both runs must end in the same state. Case tables check
// registers and flags on both paths; the random mode runs seeded programs of the instruction
// forms built so far (every instruction family adds its own forms to kRandomForms).
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "dsp/dsp.h"
#include "tests/dsp/core/dsp_fixture.h"

namespace dsptest {

// A word that is the extension of the instruction before it (its kind is not checked).
constexpr int kExtensionWord = -1;

// One program word: the word, the kind it must decode to, and what it is.
struct ProgramWord {
  uint32_t word;
  int kind;
  const char* note;
};
using Program = std::vector<ProgramWord>;

// Common words.
constexpr ProgramWord kNop = {0x000000, 149, "nop"};
constexpr ProgramWord kStop = {0x000087, 156, "stop"};
constexpr ProgramWord kWait = {0x000086, 157, "wait"};
constexpr ProgramWord kTrap = {0x000006, 162, "trap"};
constexpr ProgramWord kIllegal = {0x000005, 152, "illegal"};

// movec of a program controller register (SP, SSL, LA, LC ...) into a data register.
constexpr ProgramWord MovecInto(uint32_t control, uint32_t code, const char* note) {
  return {0x0440A0 | code << 8 | (control & 0x1F), 124, note};
}

// Memory maps: word buffers only, or the APU's map, whose X peripheral range (0xFFFF80 up) is
// a callback range that logs every access.
enum class MapPreset { Buffers, Apu };

constexpr uint32_t kDataWords = 0x1000;     // X and Y buffers from address 0
constexpr uint32_t kProgramWords = 0x1000;  // P buffer from address 0
constexpr uint32_t kPeripheralFirst = 0xFFFF80;

// A core over its own buffers.
class Machine {
 public:
  explicit Machine(MapPreset preset);
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // Places the program at an address; every word must decode to its stated kind.
  void Load(const Program& program, uint32_t at = 0);
  DspHandle* dsp() const { return handle_.get(); }
  // Sets registers by code (through dsp_SetState).
  void SetRegisters(const std::vector<std::pair<uint32_t, uint32_t>>& registers);

  // The buffer word of a space (X 0, Y 1, P 2).
  uint32_t& Word(uint32_t space, uint32_t address);

  std::vector<uint32_t> x, y, p;
  CallbackDevice peripherals;

 private:
  Handle handle_;
};

// What a run leaves behind.
struct Outcome {
  DspState state;
  std::vector<uint32_t> x, y, p;
  std::vector<Access> log;
  bool stopped;  // reached run_state 2 within the limit
};

Outcome Capture(const Machine& machine, bool stopped);
// dsp_Run in slices of `slice` cycles until the core stops (at most limit slices).
Outcome RunBlocks(Machine& machine, uint32_t limit = 10000, int32_t slice = 1000);
// dsp_Step until the core stops (at most limit steps).
Outcome RunSteps(Machine& machine, uint32_t limit = 1000000);
// Differences between two outcomes (budget_carry aside), as text; empty when equal.
std::string CompareOutcomes(const Outcome& blocks, const Outcome& steps);

// One case: a program (ending in STOP), registers before, registers after (value & mask).
struct RegisterValue {
  uint32_t code;
  uint32_t value;
  uint32_t mask = 0xFFFFFFFFu;
};
// One word of X (0), Y (1) or P (2) memory.
struct MemoryWord {
  uint32_t space;
  uint32_t address;
  uint32_t value;
};
struct ProgramCase {
  const char* name;
  Program program;
  std::vector<std::pair<uint32_t, uint32_t>> before;
  std::vector<RegisterValue> after;
  uint32_t cycles;                            // expected cycle count at the stop (0: not checked)
  std::vector<MemoryWord> memory = {};        // placed before the run (after the program)
  std::vector<MemoryWord> memory_after = {};  // expected after the run
};

// Runs every case on both paths over the preset and checks the expectations and agreement.
void RunProgramCases(const std::vector<ProgramCase>& cases, MapPreset preset);

// A random instruction form: appends one instruction (with its extension word) to a program.
struct RandomForm {
  const char* name;
  void (*append)(std::mt19937& random, Program& program);
};

// The forms of the instruction families built so far.
const std::vector<RandomForm>& RandomForms();

// Runs count seeded programs from first_seed: random registers (R0-R7 inside small buffers,
// M linear or modulo), up to 40 random instructions and STOP, on both paths. A failure prints
// the seed and the program shortened to the instructions that still make it fail.
void RunRandomPrograms(uint32_t first_seed, uint32_t count, MapPreset preset);

// Compiles the block at address 0 of the handle's P memory with the emitter (the code is not
// made); gives the block's end and, when asked, the addresses of the routines its code calls.
uint32_t CompileBlockAtZero(DspHandle* dsp, std::vector<uint64_t>* calls = nullptr);

// Runs a handle until it stops, by dsp_Run (blocks) or dsp_Step, at most limit rounds.
void RunToStop(DspHandle* dsp, bool steps, uint32_t limit = 100);

// The program as annotated text, one word a line.
std::string ProgramText(const Program& program);

}  // namespace dsptest

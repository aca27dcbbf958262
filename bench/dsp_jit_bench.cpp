// The DSP library's code generator: compile throughput on functions shaped like compiled DSP
// blocks (IR operations and bytes of machine code per second), and the speed of generated
// straight-line and loop code against the same computation written in C++.
#include "dsp/jit/jit.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The zeroed param_count doubles as the write index, so parameters land in list order and the
// count ends equal to the list's length. The list must fit the params array.
JitSignature Signature(std::initializer_list<JitType> params, JitType result) {
  JitSignature signature{};
  for (const JitType type : params) signature.params[signature.param_count++] = type;
  signature.result = result;
  return signature;
}

// ---- Compile throughput ----------------------------------------------------------------------

void HostRoutine(uint64_t core, uint32_t value) {
  // Word 63 is byte offset 252, clear of the register stores, which end at byte 175, so a call in
  // mid-function does not disturb them. The volatile store keeps the routine from compiling to
  // nothing.
  reinterpret_cast<volatile uint32_t*>(core)[63] = value;
}

// A function shaped like a compiled block of 128 DSP instructions: 36 word variables and two
// accumulators loaded in a block filled last, register reads and writes, accumulator arithmetic,
// an address-register update with a two-way branch per instruction, a routine call every
// sixteenth instruction and the stores of every register at the end.
void BuildBlockLikeFunction(JitBuilder* b, uint32_t variant) {
  constexpr JitType I = JitType::I32, L = JitType::I64;
  dsp_JitBegin(b, Signature({L}, I));
  const JitBlock entry = dsp_JitCreateBlock(b);
  dsp_JitAppendFunctionParams(b, entry);
  dsp_JitSwitchToBlock(b, entry);
  const JitValue core = dsp_JitBlockParam(b, entry, 0);
  const JitVariable cycles = dsp_JitDeclareVariable(b, I);
  dsp_JitDefineVariable(b, cycles, dsp_JitConst(b, I, 0));
  // The zeros give each register a definition in the entry block. They never reach the body,
  // because control passes through the load block, which redefines them; only the zero in cycles
  // survives.
  JitVariable regs[36];
  for (JitVariable& reg : regs) {
    reg = dsp_JitDeclareVariable(b, I);
    dsp_JitDefineVariable(b, reg, dsp_JitConst(b, I, 0));
  }
  JitVariable acc[2];
  for (JitVariable& a : acc) {
    a = dsp_JitDeclareVariable(b, L);
    dsp_JitDefineVariable(b, a, dsp_JitConst(b, L, 0));
  }
  // The body is built before the load block holds any instruction, so its first register reads
  // have no known source yet. Entry, load and body therefore stay unsealed until the end.
  const JitBlock load = dsp_JitCreateBlock(b);
  dsp_JitJump(b, load, nullptr, 0);
  const JitBlock body = dsp_JitCreateBlock(b);
  dsp_JitSwitchToBlock(b, body);
  // Both masks are made once in the body block. The blocks of the 128 rounds are reached only
  // through it, so the values can be reused in each of them.
  const JitValue mask24 = dsp_JitConst(b, I, 0xFFFFFF);
  const JitValue mask56 = dsp_JitConst(b, L, 0x00FFFFFFFFFFFFFFull);
  const JitSignature routine = Signature({L, I}, JitType::None);
  for (uint32_t n = 0; n < 128; ++n) {
    // Selects the registers of this round. With n = 3 and variant 0, k is 21, giving regs[1],
    // regs[9], regs[17] and acc[1]. Indices 20 to 35 are never picked and are only loaded and
    // stored. As k is used modulo 2, 4 and 8, variants that are 8 apart pick the same registers.
    const uint32_t k = n * 7 + variant;
    const JitVariable x = regs[k % 4];
    const JitVariable r = regs[4 + (k % 8)];
    const JitVariable nreg = regs[12 + (k % 8)];
    const JitVariable a = acc[k & 1];
    // Accumulator: a = (a + sext(x) << 24) & mask56, limited to 56 bits.
    const JitValue word =
        dsp_JitSignExtend(b, dsp_JitShiftLeft(b, dsp_JitUseVariable(b, x), dsp_JitConst(b, I, 8)));
    // The shifts by 8 and 16 add up to 24, with the sign extension between them so that bit 23
    // acts as the sign. For x = 0x800000 the word is 0xFFFFFFFF80000000 and the product
    // 0xFFFF800000000000; added to an empty accumulator and masked, that leaves
    // 0x00FF800000000000.
    const JitValue product = dsp_JitShiftLeft(b, word, dsp_JitConst(b, L, 16));
    dsp_JitDefineVariable(b, a,
                          dsp_JitAnd(b, dsp_JitAdd(b, dsp_JitUseVariable(b, a), product), mask56));
    // A move of a memory word into x through the address register.
    const JitValue address =
        dsp_JitZeroExtend(b, dsp_JitAnd(b, dsp_JitUseVariable(b, r), dsp_JitConst(b, I, 0x3F)));
    // The address was cut to six bits, so the byte offset is at most 63 * 4 = 252. The caller must
    // therefore pass at least 64 words, although the registers fill fewer.
    const JitValue pointer =
        dsp_JitAdd(b, core, dsp_JitShiftLeft(b, address, dsp_JitConst(b, L, 2)));
    dsp_JitDefineVariable(b, x,
                          dsp_JitAnd(b, dsp_JitLoad(b, JitWidth::Bits32, pointer, 0), mask24));
    // Address update with a modulo test: two paths and a join.
    const JitValue updated = dsp_JitAdd(b, dsp_JitUseVariable(b, r), dsp_JitUseVariable(b, nreg));
    const JitBlock wrap = dsp_JitCreateBlock(b);
    const JitBlock keep = dsp_JitCreateBlock(b);
    const JitBlock join = dsp_JitCreateBlock(b);
    // A sum of exactly 0x1000 takes the keep path; 0x1001 wraps to 1. The two arms can be sealed
    // straight away because this branch is their only predecessor.
    dsp_JitBranch(
        b, dsp_JitCompare(b, JitCondition::UnsignedGreater, updated, dsp_JitConst(b, I, 0x1000)),
        wrap, nullptr, 0, keep, nullptr, 0);
    dsp_JitSealBlock(b, wrap);
    dsp_JitSealBlock(b, keep);
    dsp_JitSwitchToBlock(b, wrap);
    dsp_JitDefineVariable(b, r, dsp_JitSub(b, updated, dsp_JitConst(b, I, 0x1000)));
    dsp_JitJump(b, join, nullptr, 0);
    dsp_JitSwitchToBlock(b, keep);
    dsp_JitDefineVariable(b, r, dsp_JitAnd(b, updated, mask24));
    dsp_JitJump(b, join, nullptr, 0);
    // Sealing has to wait until both arms have jumped here. The next read of r then merges the two
    // definitions made in wrap and keep.
    dsp_JitSealBlock(b, join);
    dsp_JitSwitchToBlock(b, join);
    // True for n = 15, 31 and so on up to 127, which makes 8 calls per function. The routine gets
    // the low 32 bits of the accumulator, and its address is taken while the function is being
    // built.
    if (n % 16 == 15) {
      const JitValue args[2] = {core, dsp_JitTruncate(b, dsp_JitUseVariable(b, a))};
      dsp_JitCall(b, routine, reinterpret_cast<uint64_t>(&HostRoutine), args, 2);
    }
    dsp_JitDefineVariable(b, cycles,
                          dsp_JitAdd(b, dsp_JitUseVariable(b, cycles), dsp_JitConst(b, I, 2)));
  }
  // The words take bytes 0 to 143 and the accumulators bytes 160 to 175. The load block must use
  // the same offsets, or registers would come back from the wrong place.
  for (uint32_t i = 0; i < 36; ++i) {
    dsp_JitStore(b, JitWidth::Bits32, dsp_JitUseVariable(b, regs[i]), core,
                 static_cast<int32_t>(4 * i));
  }
  for (uint32_t i = 0; i < 2; ++i) {
    dsp_JitStore(b, JitWidth::Bits64, dsp_JitUseVariable(b, acc[i]), core,
                 static_cast<int32_t>(160 + 8 * i));
  }
  // The result is 2 for each of the 128 rounds, so 256 whatever the core holds.
  dsp_JitReturn(b, dsp_JitUseVariable(b, cycles));
  // The load block, filled last with the loads of every register.
  dsp_JitSwitchToBlock(b, load);
  for (uint32_t i = 0; i < 36; ++i) {
    dsp_JitDefineVariable(b, regs[i],
                          dsp_JitLoad(b, JitWidth::Bits32, core, static_cast<int32_t>(4 * i)));
  }
  for (uint32_t i = 0; i < 2; ++i) {
    dsp_JitDefineVariable(
        b, acc[i], dsp_JitLoad(b, JitWidth::Bits64, core, static_cast<int32_t>(160 + 8 * i)));
  }
  // This jump is the body's only incoming edge. Once it exists, sealing can resolve the body's
  // pending register reads to the loads above.
  dsp_JitJump(b, body, nullptr, 0);
  dsp_JitSealAllBlocks(b);
}

// Times building and defining apart, with one builder reused for 400 functions and one module that
// keeps the results.
void CompileThroughput() {
  constexpr int kFunctions = 400;
  JitModule* module = dsp_JitModuleCreate();
  JitBuilder* builder = dsp_JitBuilderCreate();
  double build_seconds = 0, define_seconds = 0;
  size_t operations = 0, emitted = 0;
  std::vector<uint32_t> functions;
  for (int f = 0; f < kFunctions; ++f) {
    const Clock::time_point start = Clock::now();
    BuildBlockLikeFunction(builder, static_cast<uint32_t>(f));
    build_seconds += SecondsSince(start);
    // Both counts are read between the two timed spans, while the builder still holds this
    // function.
    operations += dsp_JitInstructionCount(builder);
    emitted += dsp_JitOperationCount(builder);
    const Clock::time_point define_start = Clock::now();
    const uint32_t function = dsp_JitDeclareFunction(module);
    dsp_JitDefineFunction(module, function, builder);
    define_seconds += SecondsSince(define_start);
    functions.push_back(function);
  }
  const Clock::time_point finalize_start = Clock::now();
  // Finalizing is charged to the define time, and it comes before any function address is asked
  // for.
  dsp_JitFinalizeDefinitions(module);
  define_seconds += SecondsSince(finalize_start);
  // Run one to make sure the code is sound.
  std::vector<uint32_t> core(64, 1);
  using Function = int32_t (*)(uint32_t*);
  // Only the first function is run. Its pointer type has to match the built signature, one 64-bit
  // parameter and a 32-bit result, and the check value printed below should be 256.
  const int32_t cycles =
      reinterpret_cast<Function>(dsp_JitFunctionAddress(module, functions[0]))(core.data());
  const double total = build_seconds + define_seconds;
  const size_t bytes = dsp_JitModuleCodeBytes(module);
  std::printf(
      "compile: %d block-like functions, %zu IR instructions of which %zu operations (variable "
      "uses and definitions left out), %zu bytes of code (check %d)\n",
      kFunctions, operations, emitted, bytes, cycles);
  std::printf("compile: %.2f million operations/s (build + define), %.2f million/s (define only)\n",
              emitted / total / 1e6, emitted / define_seconds / 1e6);
  std::printf("compile: %.1f MB of code/s (build + define), %.1f us per function\n",
              bytes / total / 1e6, total / kFunctions * 1e6);
  dsp_JitBuilderDestroy(builder);
  dsp_JitModuleDestroy(module);
}

// ---- Generated code speed --------------------------------------------------------------------

constexpr int kRounds = 16;

// Straight line: 16 rounds over eight words of state, written out in full as the generated
// function is, so that both sides do the same work without loop control.
#define KV_MIX_STEP(i)                                             \
  {                                                                \
    const uint32_t t = v[((i) + 1) & 7] ^ (v[((i) + 5) & 7] >> 3); \
    v[(i)] = (v[(i)] + t * 0x9E3779B1u) ^ (t << 7);                \
  }
// The steps work in place, so their order is part of the result: step 3 reads v[4] before its
// update but v[0] after it. BuildMix has to go through the words in the same order.
#define KV_MIX_ROUND                                                                        \
  KV_MIX_STEP(0)                                                                            \
  KV_MIX_STEP(1) KV_MIX_STEP(2) KV_MIX_STEP(3) KV_MIX_STEP(4) KV_MIX_STEP(5) KV_MIX_STEP(6) \
      KV_MIX_STEP(7)
#if defined(_MSC_VER)
// Kept out of line so that the C++ side pays for a call, as the generated code does through its
// pointer.
__declspec(noinline)
#else
__attribute__((noinline))
#endif
    void MixReference(uint32_t* s) {
  uint32_t v[8];
  // Working on a local copy gives one load and one store per word and call, the same memory
  // traffic that BuildMix emits.
  std::memcpy(v, s, sizeof v);
  KV_MIX_ROUND KV_MIX_ROUND KV_MIX_ROUND KV_MIX_ROUND KV_MIX_ROUND KV_MIX_ROUND KV_MIX_ROUND
      KV_MIX_ROUND KV_MIX_ROUND KV_MIX_ROUND KV_MIX_ROUND KV_MIX_ROUND KV_MIX_ROUND KV_MIX_ROUND
          KV_MIX_ROUND KV_MIX_ROUND std::memcpy(s, v, sizeof v);
}
#undef KV_MIX_ROUND
#undef KV_MIX_STEP
// BuildMix follows kRounds by itself, but the rounds above are fixed text, so a change of the
// constant needs both.
static_assert(kRounds == 16, "MixReference writes out 16 rounds");

// The loops here run while building and emit 16 * 8 = 128 steps in a single block. Without
// branches there is nothing to merge, so plain values in an array serve and no variables are
// declared.
void BuildMix(JitBuilder* b) {
  constexpr JitType I = JitType::I32, L = JitType::I64;
  dsp_JitBegin(b, Signature({L}, JitType::None));
  const JitBlock entry = dsp_JitCreateBlock(b);
  dsp_JitAppendFunctionParams(b, entry);
  dsp_JitSwitchToBlock(b, entry);
  const JitValue s = dsp_JitBlockParam(b, entry, 0);
  JitValue v[8];
  for (int i = 0; i < 8; ++i) v[i] = dsp_JitLoad(b, JitWidth::Bits32, s, 4 * i);
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < 8; ++i) {
      const JitValue t = dsp_JitXor(
          b, v[(i + 1) & 7], dsp_JitShiftRightLogical(b, v[(i + 5) & 7], dsp_JitConst(b, I, 3)));
      // Replacing v[i] makes later steps use the new value, as the in-place macro does. With t's
      // shift and xor, a step comes to six operations.
      v[i] = dsp_JitXor(b, dsp_JitAdd(b, v[i], dsp_JitMul(b, t, dsp_JitConst(b, I, 0x9E3779B1u))),
                        dsp_JitShiftLeft(b, t, dsp_JitConst(b, I, 7)));
    }
  }
  for (int i = 0; i < 8; ++i) dsp_JitStore(b, JitWidth::Bits32, v[i], s, 4 * i);
  dsp_JitReturn(b, kJitNoValue);
}

// Loop: a sequential hash over two word arrays (a loop-carried dependency, as DSP filters have).
#if defined(_MSC_VER)
__declspec(noinline)
#else
__attribute__((noinline))
#endif
    uint64_t HashReference(const uint32_t* x, const uint32_t* y, uint64_t n) {
  // With n = 0 the loop is skipped and the result is 0, and the generated version does the same.
  uint64_t acc = 0;
  for (uint64_t i = 0; i < n; ++i) {
    // The words are taken as signed: x[1] in CodeSpeed is 2654435761, which counts as -1640531535
    // here. A zero extension on either side would change the hash.
    const int64_t product =
        static_cast<int64_t>(static_cast<int32_t>(x[i])) * static_cast<int32_t>(y[i]);
    // The mask comes before the shift below, so acc stays under 2^56 from one pass to the next.
    // Each pass needs the previous acc, which keeps the iterations in sequence.
    acc = ((acc ^ static_cast<uint64_t>(product)) * 0x100000001B3ull) & 0x00FFFFFFFFFFFFFFull;
    acc ^= acc >> 29;
  }
  return acc;
}

// Builds the loop with its test at the top. The counter and the accumulator change from pass to
// pass and so are variables; x, y and n stay fixed and are used directly as values.
void BuildHash(JitBuilder* b) {
  constexpr JitType L = JitType::I64;
  dsp_JitBegin(b, Signature({L, L, L}, L));
  const JitBlock entry = dsp_JitCreateBlock(b);
  dsp_JitAppendFunctionParams(b, entry);
  dsp_JitSwitchToBlock(b, entry);
  const JitValue x = dsp_JitBlockParam(b, entry, 0);
  const JitValue y = dsp_JitBlockParam(b, entry, 1);
  const JitValue n = dsp_JitBlockParam(b, entry, 2);
  const JitVariable i = dsp_JitDeclareVariable(b, L);
  const JitVariable acc = dsp_JitDeclareVariable(b, L);
  dsp_JitDefineVariable(b, i, dsp_JitConst(b, L, 0));
  dsp_JitDefineVariable(b, acc, dsp_JitConst(b, L, 0));
  const JitBlock header = dsp_JitCreateBlock(b);
  const JitBlock body = dsp_JitCreateBlock(b);
  const JitBlock exit = dsp_JitCreateBlock(b);
  dsp_JitJump(b, header, nullptr, 0);
  dsp_JitSwitchToBlock(b, header);
  // The header is entered from the entry block and from the end of the body. It cannot be sealed
  // here, since the second edge does not exist yet.
  dsp_JitBranch(b, dsp_JitCompare(b, JitCondition::UnsignedLess, dsp_JitUseVariable(b, i), n), body,
                nullptr, 0, exit, nullptr, 0);
  dsp_JitSwitchToBlock(b, body);
  // The arrays hold 32-bit words, so index i becomes byte offset 4 * i, shared by both loads.
  const JitValue offset = dsp_JitShiftLeft(b, dsp_JitUseVariable(b, i), dsp_JitConst(b, L, 2));
  const JitValue a =
      dsp_JitSignExtend(b, dsp_JitLoad(b, JitWidth::Bits32, dsp_JitAdd(b, x, offset), 0));
  const JitValue c =
      dsp_JitSignExtend(b, dsp_JitLoad(b, JitWidth::Bits32, dsp_JitAdd(b, y, offset), 0));
  JitValue h = dsp_JitXor(b, dsp_JitUseVariable(b, acc), dsp_JitMul(b, a, c));
  h = dsp_JitAnd(b, dsp_JitMul(b, h, dsp_JitConst(b, L, 0x100000001B3ull)),
                 dsp_JitConst(b, L, 0x00FFFFFFFFFFFFFFull));
  h = dsp_JitXor(b, h, dsp_JitShiftRightLogical(b, h, dsp_JitConst(b, L, 29)));
  // Both redefinitions come after the body's last use of the old index and hash, and the header
  // picks them up on the next pass.
  dsp_JitDefineVariable(b, acc, h);
  dsp_JitDefineVariable(b, i, dsp_JitAdd(b, dsp_JitUseVariable(b, i), dsp_JitConst(b, L, 1)));
  dsp_JitJump(b, header, nullptr, 0);
  dsp_JitSwitchToBlock(b, exit);
  dsp_JitReturn(b, dsp_JitUseVariable(b, acc));
  // The back edge is in place by now, so the header's reads of the counter and the hash can merge
  // the initial zeros with the body's values.
  dsp_JitSealAllBlocks(b);
}

// Runs each generated function and its C++ twin on equal input and compares the results as well as
// the times. Both functions go into one module, which is finalized once before either address is
// taken.
void CodeSpeed() {
  JitModule* module = dsp_JitModuleCreate();
  JitBuilder* builder = dsp_JitBuilderCreate();
  BuildMix(builder);
  const uint32_t mix = dsp_JitDeclareFunction(module);
  dsp_JitDefineFunction(module, mix, builder);
  BuildHash(builder);
  const uint32_t hash = dsp_JitDeclareFunction(module);
  dsp_JitDefineFunction(module, hash, builder);
  dsp_JitFinalizeDefinitions(module);
  using MixFunction = void (*)(uint32_t*);
  using HashFunction = uint64_t (*)(const uint32_t*, const uint32_t*, uint64_t);
  // The casts are unchecked: these pointer types must agree with the signatures given in BuildMix
  // and BuildHash.
  const MixFunction mix_code = reinterpret_cast<MixFunction>(dsp_JitFunctionAddress(module, mix));
  const HashFunction hash_code =
      reinterpret_cast<HashFunction>(dsp_JitFunctionAddress(module, hash));

  constexpr int kMixCalls = 400000;
  uint32_t state_reference[8], state_generated[8];
  // The words run from 0x01234567 to 0x091A2B38. An all-zero state would stay zero through each
  // step and the comparison would prove nothing.
  for (int i = 0; i < 8; ++i) state_reference[i] = state_generated[i] = 0x01234567u * (i + 1);
  Clock::time_point start = Clock::now();
  for (int k = 0; k < kMixCalls; ++k) MixReference(state_reference);
  const double mix_cpp = SecondsSince(start);
  start = Clock::now();
  // Each call continues from the state the last one left, so both sides need the same number of
  // calls to end equal.
  for (int k = 0; k < kMixCalls; ++k) mix_code(state_generated);
  const double mix_jit = SecondsSince(start);
  const bool mix_same = std::memcmp(state_reference, state_generated, sizeof state_reference) == 0;

  constexpr uint64_t kLength = 4096;
  constexpr int kHashCalls = 2000;
  std::vector<uint32_t> x(kLength), y(kLength);
  for (uint64_t i = 0; i < kLength; ++i) {
    x[i] = static_cast<uint32_t>(i * 2654435761u);
    y[i] = static_cast<uint32_t>(i * 40503u + 7);
  }
  // The sums may wrap, as 2000 values below 2^56 can exceed 64 bits, but unsigned wrapping is the
  // same on both sides. Printing their comparison also keeps the loops' results in use.
  uint64_t sum_reference = 0, sum_generated = 0;
  start = Clock::now();
  // Even calls hash 4096 pairs and odd calls 4095. The generated run below has to use the same
  // lengths for the sums to agree.
  for (int k = 0; k < kHashCalls; ++k)
    sum_reference += HashReference(x.data(), y.data(), kLength - (k & 1));
  const double hash_cpp = SecondsSince(start);
  start = Clock::now();
  for (int k = 0; k < kHashCalls; ++k)
    sum_generated += hash_code(x.data(), y.data(), kLength - (k & 1));
  const double hash_jit = SecondsSince(start);

  // The operation count is 16 rounds * 8 words * 6 operations = 768. A ratio below 1 means that
  // the generated code was faster.
  std::printf(
      "straight line (%d ops per call): C++ %.1f ns, generated %.1f ns per call, ratio %.2f (%s)\n",
      kRounds * 8 * 6, mix_cpp / kMixCalls * 1e9, mix_jit / kMixCalls * 1e9, mix_jit / mix_cpp,
      mix_same ? "same result" : "RESULTS DIFFER");
  std::printf(
      "loop (%llu iterations per call): C++ %.2f ns, generated %.2f ns per iteration, ratio %.2f "
      "(%s)\n",
      static_cast<unsigned long long>(kLength), hash_cpp / kHashCalls / kLength * 1e9,
      hash_jit / kHashCalls / kLength * 1e9, hash_jit / hash_cpp,
      sum_reference == sum_generated ? "same result" : "RESULTS DIFFER");
  // Destroyed only after the last call through mix_code and hash_code, whose addresses came from
  // this module.
  dsp_JitBuilderDestroy(builder);
  dsp_JitModuleDestroy(module);
}

}  // namespace

// The host features are printed first so that the figures can be read beside them. A mismatch
// shows only in the printed text; the exit code is 0 either way.
int main() {
  const JitCpuFeatures features = dsp_JitDetectCpuFeatures();
  std::printf("host features: lzcnt %d, bmi2 %d\n", features.lzcnt, features.bmi2);
  CompileThroughput();
  CodeSpeed();
  return 0;
}

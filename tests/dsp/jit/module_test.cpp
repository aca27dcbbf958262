// Code modules: many functions across several chunks of code memory, definitions after a
// finalize (pages switched back to writable and again to executable), release and reuse of the
// memory, and the fatal stops of misuse.
#include "dsp/jit/test_program.h"

#include "bench/testbench.h"

#include <gtest/gtest.h>

namespace jittest {
namespace {

// Takes code modules through their life cycle: compile functions with a builder, finalize, fetch
// addresses, run and destroy. Compile returns an index into the module rather than an address,
// because an address may be fetched only after dsp_JitFinalizeDefinitions; one of the misuse cases
// breaks that order on purpose. A builder is tied to no module and serves many functions in turn.
// NumberedProgram gives functions with different k different results, so that running the wrong
// code is noticed.
constexpr JitType L = JitType::I64;

// (x) -> x * k + k, padded with a chain of operations so that each function takes some room.
Program NumberedProgram(uint64_t k, int padding) {
  Program program = NewProgram(Signature({L}, L));
  int v = program.Binary(Op::Add,
                         program.Binary(Op::Mul, program.blocks[0].params[0], program.Const(L, k)),
                         program.Const(L, k));
  // The two xors cancel, so padding adds size and leaves the result alone.
  for (int i = 0; i < padding; ++i) {
    v = program.Binary(Op::Xor, v, program.Const(L, 0x1122334455667788ull));
    v = program.Binary(Op::Xor, v, program.Const(L, 0x1122334455667788ull));
  }
  program.Return(v);
  return program;
}

TEST(JitModule, ManyFunctionsAcrossChunksAllRun) {
  JitModule* module = dsp_JitModuleCreate();
  JitBuilder* builder = dsp_JitBuilderCreate();
  std::vector<uint32_t> functions;
  for (uint64_t k = 0; k < 600; ++k)
    functions.push_back(Compile(NumberedProgram(k, 100), module, builder));
  dsp_JitFinalizeDefinitions(module);
  // 600 functions pass 1 MiB once they average about 1748 bytes, so this check relies on the 200
  // xors in each one really being emitted.
  EXPECT_GT(dsp_JitModuleCodeBytes(module), size_t{1} << 20);  // more than one chunk
  EXPECT_GE(dsp_JitModuleReservedBytes(module), dsp_JitModuleCodeBytes(module));
  const JitSignature signature = Signature({L}, L);
  for (uint64_t k = 0; k < functions.size(); ++k) {
    ASSERT_EQ(CallCompiled(dsp_JitFunctionAddress(module, functions[k]), signature, {3}), 4 * k)
        << k;
  }
  dsp_JitBuilderDestroy(builder);
  dsp_JitModuleDestroy(module);
}

TEST(JitModule, DefinitionsAfterFinalizeKeepEarlierFunctionsRunning) {
  JitModule* module = dsp_JitModuleCreate();
  JitBuilder* builder = dsp_JitBuilderCreate();
  const JitSignature signature = Signature({L}, L);
  std::vector<uint32_t> functions;
  for (uint64_t k = 1; k <= 40; ++k) {
    functions.push_back(Compile(NumberedProgram(k, 0), module, builder));
    dsp_JitFinalizeDefinitions(module);
    // After each finalize the whole set runs again, so a page left non-executable or code damaged
    // by the newest definition shows up at once. functions[j] was built with k = j + 1, hence 10k
    // + k = 11 * (j + 1).
    for (uint64_t j = 0; j < functions.size(); ++j) {
      ASSERT_EQ(CallCompiled(dsp_JitFunctionAddress(module, functions[j]), signature, {10}),
                11 * (j + 1));
    }
  }
  dsp_JitBuilderDestroy(builder);
  dsp_JitModuleDestroy(module);
}

TEST(JitModule, ReleasedMemoryIsReusedByLaterModules) {
  JitBuilder* builder = dsp_JitBuilderCreate();
  const JitSignature signature = Signature({L}, L);
  for (uint64_t round = 0; round < 64; ++round) {
    JitModule* module = dsp_JitModuleCreate();
    // k changes every round, so code left from an earlier module gives a wrong number: round 4
    // expects 8 and 10, round 5 expects 10 and 12.
    const uint32_t a = Compile(NumberedProgram(round, 200), module, builder);
    const uint32_t b = Compile(NumberedProgram(round + 1, 0), module, builder);
    dsp_JitFinalizeDefinitions(module);
    ASSERT_EQ(CallCompiled(dsp_JitFunctionAddress(module, a), signature, {1}), 2 * round);
    ASSERT_EQ(CallCompiled(dsp_JitFunctionAddress(module, b), signature, {1}), 2 * (round + 1));
    dsp_JitModuleDestroy(module);
  }
  dsp_JitModuleDestroy(nullptr);
  dsp_JitBuilderDestroy(builder);
}

TEST(JitModule, CpuFeaturesAreStableAndMaskable) {
  const JitCpuFeatures first = dsp_JitDetectCpuFeatures();
  const JitCpuFeatures second = dsp_JitDetectCpuFeatures();
  EXPECT_EQ(first.lzcnt, second.lzcnt);
  EXPECT_EQ(first.bmi2, second.bmi2);
  // A module never uses a feature the host lacks, even when asked for all of them.
  JitCpuFeatures all{};
  all.lzcnt = all.bmi2 = true;
  JitModule* module = dsp_JitModuleCreateWithFeatures(all);
  JitBuilder* builder = dsp_JitBuilderCreate();
  Program program = NewProgram(Signature({L, L}, L));
  // Zero has 64 leading zeros and the shift takes its count modulo 64, so {0, 65} gives 64 << 1 =
  // 128, and {1, 1} gives 63 << 1 = 126. On an x86 host without LZCNT that encoding runs as BSR,
  // which yields 0 for an input of 1, so the second check would fail.
  program.Return(program.Binary(Op::ShiftLeft,
                                program.Unary(Op::CountLeadingZeros, program.blocks[0].params[0]),
                                program.blocks[0].params[1]));
  const uint32_t function = Compile(program, module, builder);
  dsp_JitFinalizeDefinitions(module);
  EXPECT_EQ(CallCompiled(dsp_JitFunctionAddress(module, function), program.signature, {0, 65}),
            128u);
  EXPECT_EQ(CallCompiled(dsp_JitFunctionAddress(module, function), program.signature, {1, 1}),
            126u);
  dsp_JitBuilderDestroy(builder);
  dsp_JitModuleDestroy(module);
}

// Misuse ends the process with a message naming what went wrong.
int BranchToSealedBlock() {
  JitBuilder* builder = dsp_JitBuilderCreate();
  dsp_JitBegin(builder, Signature({}, JitType::None));
  const JitBlock entry = dsp_JitCreateBlock(builder);
  const JitBlock target = dsp_JitCreateBlock(builder);
  dsp_JitAppendFunctionParams(builder, entry);
  dsp_JitSwitchToBlock(builder, entry);
  // Sealing promises that target gets no further predecessors, and the jump below breaks that
  // promise. Reaching the return means that the stop did not come.
  dsp_JitSealBlock(builder, target);
  dsp_JitJump(builder, target, nullptr, 0);
  return 0;
}

int FetchBeforeFinalize() {
  JitModule* module = dsp_JitModuleCreate();
  JitBuilder* builder = dsp_JitBuilderCreate();
  Program program = NewProgram(Signature({}, JitType::None));
  program.Return(-1);
  const uint32_t function = Compile(program, module, builder);
  // Compile has defined the function but nothing has finalized it, so the fetch itself must stop
  // the process.
  return dsp_JitFunctionAddress(module, function) != nullptr ? 0 : 1;
}

int MismatchedOperandTypes() {
  JitBuilder* builder = dsp_JitBuilderCreate();
  dsp_JitBegin(builder, Signature({}, JitType::None));
  const JitBlock entry = dsp_JitCreateBlock(builder);
  dsp_JitAppendFunctionParams(builder, entry);
  dsp_JitSwitchToBlock(builder, entry);
  // Nothing after this call looks at the operands, so the types have to be checked while the
  // addition is being built.
  dsp_JitAdd(builder, dsp_JitConst(builder, JitType::I32, 1),
             dsp_JitConst(builder, JitType::I64, 1));
  return 0;
}

#ifdef _WIN32
// The case names must match the child strings in the rows below, which are what RunChild receives.
KV_CHILD_CASE(JitBranchToSealedBlock) {
  return BranchToSealedBlock();
}
KV_CHILD_CASE(JitFetchBeforeFinalize) {
  return FetchBeforeFinalize();
}
KV_CHILD_CASE(JitMismatchedOperandTypes) {
  return MismatchedOperandTypes();
}
#endif

TEST(JitModule, MisuseIsAFatalStopWithAMessage) {
  struct Row {
    const char* child;
    int (*body)();
    const char* message;
  };
  const Row rows[] = {
      {"JitBranchToSealedBlock", &BranchToSealedBlock, "branch to a sealed block"},
      {"JitFetchBeforeFinalize", &FetchBeforeFinalize,
       "address of a function that is not defined and finalized"},
      {"JitMismatchedOperandTypes", &MismatchedOperandTypes, "operands of different types"},
  };
  for (const Row& row : rows) {
#ifdef _WIN32
    const kvtest::ChildResult result = kvtest::RunChild(row.child);
    ASSERT_TRUE(result.started);
    EXPECT_NE(result.exitCode, 0u) << row.child;
    // A nonzero exit code is not enough, since FetchBeforeFinalize can return 1 without any stop;
    // the message tells the two apart.
    EXPECT_NE(result.standardError.find(std::string("DSP code generator: ") + row.message),
              std::string::npos)
        << result.standardError;
#else
    // EXPECT_DEATH reads this text as a regular expression, while the Windows branch looks for a
    // plain substring, so a message with special characters would need escaping here.
    EXPECT_DEATH(row.body(), std::string("DSP code generator: ") + row.message) << row.child;
#endif
  }
}

}  // namespace
}  // namespace jittest

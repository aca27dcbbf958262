// Calls of host routines at constant addresses: every signature of the routine table (no
// arguments up to sixteen, i32 and i64 arguments and results, no result), with more values live
// across the calls than there are callee-saved registers.
#include "dsp/jit/test_program.h"

#include <gtest/gtest.h>

namespace jittest {
namespace {

// Builds small programs that call host routines through the code generator and checks arguments,
// results and values kept across the calls. Two tests hand a Program to ExpectMatchesInterpreter,
// and another compares compiled code with the routine invoked directly from C++. The stack test
// uses the builder API itself and calls RecordStackPhase, which reports through the global
// g_stack_phase, so that global has to be reset before the compiled call and read after it.
constexpr JitType I = JitType::I32;
constexpr JitType L = JitType::I64;

// Calls every routine with arguments derived from the parameters, keeping 24 values alive
// across all the calls, and folds everything into the result; `keeping` makes every call one
// that keeps the registers.
Program CallEveryRoutine(bool with_live_values, bool keeping) {
  Program program = NewProgram(Signature({L, L, I}, L));
  const int memory = program.blocks[0].params[0];
  const int seed = program.blocks[0].params[1];
  const int word = program.blocks[0].params[2];
  std::vector<int> live;
  if (with_live_values) {
    int v = seed;
    for (int i = 0; i < 24; ++i) {
      // Each value is computed from the one before it, so a register lost during a call changes
      // the final sum. With seed 0 the first value is 0 and the second is 77.
      v = program.Binary(Op::Add,
                         program.Binary(Op::Mul, v, program.Const(L, 0x9E3779B97F4A7C15ull)),
                         program.Const(L, static_cast<uint64_t>(i) * 77));
      live.push_back(v);
    }
  }
  int acc = program.Const(L, 0);
  for (size_t r = 0; r < Routines().size(); ++r) {
    const JitSignature& signature = Routines()[r].signature;
    std::vector<int> args;
    for (uint32_t k = 0; k < signature.param_count; ++k) {
      // Arguments differ by position, so two that change places can be noticed. Seed 1 with k = 0
      // gives 0x0101010101010100; a 32-bit argument wraps, as word 0xFFFFFFFF plus 0x10000 becomes
      // 0xFFFF.
      const int base =
          program.Binary(Op::Xor, seed, program.Const(L, 0x0101010101010101ull * (k + 1)));
      args.push_back(signature.params[k] == L
                         ? base
                         : program.Binary(Op::Add, word, program.Const(I, 0x10000u * (k + 1))));
    }
    // These are positions in the routine table, so inserting a routine before them moves them;
    // each needs at least one parameter.
    if (r == 7 || r == 8 || r == 9) args[0] = memory;
    if (r == 9) args[0] = seed;
    const int result = program.Call(static_cast<int>(r), args, keeping);
    // A negative id marks a call without a result, which leaves acc unchanged.
    if (result >= 0) {
      const int wide =
          program.value_types[result] == I ? program.Unary(Op::ZeroExtend, result) : result;
      // Multiplying by 31 first makes the fold depend on order: results 2 then 3 give 65, the
      // reverse gives 95.
      acc = program.Binary(Op::Add, program.Binary(Op::Mul, acc, program.Const(L, 31)), wide);
    }
  }
  // The store routine's effect is seen by a load after the call.
  acc = program.Binary(Op::Xor, acc, program.Load(JitWidth::Bits64, memory, 0));
  // These uses follow the last call, which is what keeps the 24 values live across the whole
  // sequence.
  for (const int v : live) acc = program.Binary(Op::Add, acc, v);
  program.Return(acc);
  return program;
}

TEST(JitCalls, EverySignatureMatchesTheInterpreter) {
  const std::vector<std::vector<uint64_t>> inputs = {{0, 0, 0},
                                                     {0, 1, 2},
                                                     {0, 0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFF},
                                                     {0, 0x123456789ull, 0x80000000}};
  for (bool keeping : {false, true}) {
    SCOPED_TRACE(keeping ? "calls that keep the registers" : "plain calls");
    ExpectMatchesInterpreter(CallEveryRoutine(false, keeping), inputs, true);
    ExpectMatchesInterpreter(CallEveryRoutine(true, keeping), inputs, true);
  }
}

// Direct checks of argument order and result width against the C++ routines themselves.
TEST(JitCalls, ArgumentsArriveInOrderAndResultsKeepTheirWidth) {
  struct Row {
    int routine;
    std::vector<uint64_t> args;
  };
  // Routines 7 and 8 have no row: the test above passes them the memory address, and the programs
  // here take no parameter that could supply one.
  const std::vector<Row> rows = {
      {0, {}},
      {1, {0xFFFFFFFFu}},
      {2, {0x8000000000000001ull, 0x7}},
      {3, {1, 2, 3, 4, 5, 6}},
      {4, {1, 2, 3, 4, 5, 6, 7, 0xFFFFFFFFFFFFFFFFull}},
      {5, {1, 0x100000000ull, 3, 4, 0xFFFFFFFFu, 6, 7, 8, 9, 0xABCDEF0123ull}},
      {6, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0xFFFFFFFFu}},
      {9, {0x12345}},
  };
  for (const Row& row : rows) {
    const Routine& routine = Routines()[row.routine];
    Program program = NewProgram(Signature({}, L));
    std::vector<int> args;
    for (size_t k = 0; k < row.args.size(); ++k)
      args.push_back(program.Const(routine.signature.params[k], row.args[k]));
    int result = program.Call(row.routine, args);
    if (routine.signature.result == I) result = program.Unary(Op::ZeroExtend, result);
    program.Return(result);
    const CompiledProgram compiled(program);
    uint64_t expected_args[kJitMaxCallArgs] = {};
    for (size_t k = 0; k < row.args.size(); ++k) {
      expected_args[k] =
          routine.signature.params[k] == I ? (row.args[k] & 0xFFFFFFFFu) : row.args[k];
    }
    EXPECT_EQ(compiled.Run({}), routine.invoke(expected_args)) << routine.name;
  }
}

// A call inside a loop: the loop's values live across the call in every iteration.
TEST(JitCalls, CallsInsideLoopsPreserveLoopValues) {
  Program program = NewProgram(Signature({L, L}, L));
  const int header = program.NewBlock();
  const int body = program.NewBlock();
  const int exit = program.NewBlock();
  const int n = program.Param(header, L);
  const int acc = program.Param(header, L);
  const int other = program.Variable(L);
  program.Define(other, program.blocks[0].params[1]);
  program.Jump(header, {program.blocks[0].params[0], program.Const(L, 1)});
  program.SetBlock(header);
  program.Branch(program.Compare(JitCondition::NotEqual, n, program.Const(L, 0)), body, {}, exit,
                 {});
  program.SetBlock(body);
  // acc, n and the variable other are read again after both calls, and mixed after the second, so
  // each of them must survive in every trip.
  const int mixed = program.Call(2, {acc, n});
  const int small = program.Call(1, {program.Unary(Op::Truncate, mixed)});
  program.Define(other,
                 program.Binary(Op::Add, program.Use(other), program.Unary(Op::ZeroExtend, small)));
  program.Jump(header, {program.Binary(Op::Sub, n, program.Const(L, 1)),
                        program.Binary(Op::Xor, mixed, acc)});
  program.SetBlock(exit);
  program.Return(program.Binary(Op::Add, acc, program.Use(other)));
  ExpectMatchesInterpreter(program, {{0, 0}, {1, 5}, {5, 9}, {17, 0xFFFFFFFFFFFFFFFFull}}, false);
}

// The stack pointer's position within 16 bytes, seen inside a routine: the same for a call from
// C++ and for every call from generated code (whatever its frame, pushes and stack arguments).
uint64_t g_stack_phase = 0;

#if defined(__GNUC__)
// Nine integer arguments exceed the registers of both x86-64 conventions (six on System V, four on
// Windows), so some go on the stack. noinline keeps this a real call, and the pointer is read
// after the function's own prologue.
__attribute__((noinline)) uint64_t RecordStackPhase(uint64_t a, uint64_t b, uint64_t c, uint64_t d,
                                                    uint64_t e, uint64_t f, uint64_t g, uint64_t h,
                                                    uint64_t i) {
  uint64_t sp = 0;
  asm volatile("mov %%rsp, %0" : "=r"(sp));
  g_stack_phase = sp & 15;
  return a + b + c + d + e + f + g + h + i;
}
#endif

TEST(JitCalls, StackIsAlignedAtEveryCall) {
#if defined(__GNUC__)
  // A call made by the C++ compiler gives the reference. The prologue moves the pointer equally in
  // both cases, so no fixed phase has to be assumed.
  RecordStackPhase(1, 2, 3, 4, 5, 6, 7, 8, 9);
  const uint64_t expected_phase = g_stack_phase;
  const JitSignature routine = Signature({L, L, L, L, L, L, L, L, L}, L);
  // Each extra live value can change the number of pushed registers and the frame size, which is
  // where an 8-byte misalignment would come from.
  for (int live_count = 0; live_count <= 24; ++live_count) {
    JitModule* module = dsp_JitModuleCreate();
    JitBuilder* builder = dsp_JitBuilderCreate();
    dsp_JitBegin(builder, Signature({L}, L));
    const JitBlock entry = dsp_JitCreateBlock(builder);
    dsp_JitAppendFunctionParams(builder, entry);
    dsp_JitSwitchToBlock(builder, entry);
    const JitValue x = dsp_JitBlockParam(builder, entry, 0);
    std::vector<JitValue> live;
    for (int k = 0; k < live_count; ++k) {
      live.push_back(
          dsp_JitMul(builder, x, dsp_JitConst(builder, L, static_cast<uint64_t>(k) + 3)));
    }
    JitValue args[9];
    for (int k = 0; k < 9; ++k)
      args[k] = dsp_JitAdd(builder, x, dsp_JitConst(builder, L, static_cast<uint64_t>(k)));
    JitValue sum =
        dsp_JitCall(builder, routine, reinterpret_cast<uint64_t>(&RecordStackPhase), args, 9);
    for (const JitValue v : live) sum = dsp_JitAdd(builder, sum, v);
    dsp_JitReturn(builder, sum);
    const uint32_t function = dsp_JitDeclareFunction(module);
    dsp_JitDefineFunction(module, function, builder);
    dsp_JitFinalizeDefinitions(module);
    // sp & 15 is at most 15, so 99 remains only if the routine did not run.
    g_stack_phase = 99;
    // With x = 10 the arguments are 10 to 18 and sum to 90 + 36 = 126. Two live values add 10 * 3
    // and 10 * 4, for a total of 196.
    uint64_t expected = 9 * 10 + 36;
    for (int k = 0; k < live_count; ++k) expected += 10 * static_cast<uint64_t>(k + 3);
    EXPECT_EQ(CallCompiled(dsp_JitFunctionAddress(module, function), Signature({L}, L), {10}),
              expected);
    EXPECT_EQ(g_stack_phase, expected_phase) << live_count << " live values";
    dsp_JitBuilderDestroy(builder);
    dsp_JitModuleDestroy(module);
  }
#else
  GTEST_SKIP() << "reads the stack pointer with GNU inline assembly";
#endif
}

}  // namespace
}  // namespace jittest

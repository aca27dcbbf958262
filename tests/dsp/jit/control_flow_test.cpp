// Blocks, block parameters and variables: joins, loops whose values cross back edges, swaps
// through parameters, edges that carry arguments on both sides, and blocks filled out of order.
#include "dsp/jit/test_program.h"

#include <gtest/gtest.h>

namespace jittest {
namespace {

// Builds control-flow graphs as Program objects and checks the compiled code against a C++ model,
// fixed results or the interpreter. Block 0 is the entry and holds the function's parameters;
// values reach other blocks as jump arguments bound to block parameters, or as variables that
// Define writes and Use reads. SetBlock picks the block that receives the following operations,
// and a block must be created before a jump can name it. Several return expressions weigh their
// inputs unequally, so that a value in the wrong place changes the result.
constexpr JitType I = JitType::I32;
constexpr JitType L = JitType::I64;

// Both orders, the equal case {7, 7} and first values of both parities are present, so either side
// of the branches that use these pairs is taken.
const std::vector<std::vector<uint64_t>> kPairs = {
    {0, 0}, {1, 2}, {2, 1}, {7, 7}, {100, 3}, {0xFFFFFFFF, 1}, {0x80000000, 0x7FFFFFFF}, {13, 40}};

// Join with two parameters whose arguments come swapped on one edge.
TEST(JitControlFlow, JoinParametersTakeTheArgumentsOfTheEdgeTaken) {
  Program program = NewProgram(Signature({L, L}, L));
  const int a = program.blocks[0].params[0];
  const int b = program.blocks[0].params[1];
  const int less = program.NewBlock();
  const int more = program.NewBlock();
  const int join = program.NewBlock();
  const int p = program.Param(join, L);
  const int q = program.Param(join, L);
  program.Branch(program.Compare(JitCondition::UnsignedLess, a, b), less, {}, more, {});
  program.SetBlock(less);
  program.Jump(join, {a, b});
  program.SetBlock(more);
  // Equal inputs come this way too, as the comparison is strict. {7, 7} gives p = 7 and q = 1007,
  // and 21 - 1007 wraps modulo 2^64 just as the C++ expectation does.
  program.Jump(join, {b, program.Binary(Op::Add, a, program.Const(L, 1000))});
  program.SetBlock(join);
  // p counts three times and q is subtracted, so exchanging them shows: {1, 2} gives 3 - 2 = 1,
  // exchanged it would give 5.
  program.Return(program.Binary(Op::Sub, program.Binary(Op::Mul, p, program.Const(L, 3)), q));
  const CompiledProgram compiled(program);
  for (const auto& pair : kPairs) {
    const uint64_t x = pair[0], y = pair[1];
    const uint64_t expected = x < y ? 3 * x - y : 3 * y - (x + 1000);
    EXPECT_EQ(compiled.Run({x, y}), expected) << x << " " << y;
  }
  ExpectMatchesInterpreter(program, kPairs, false);
}

// Both edges of a branch carry arguments, into the same join and into two blocks.
TEST(JitControlFlow, BranchArgumentsOnBothEdges) {
  for (const bool same_target : {false, true}) {
    Program program = NewProgram(Signature({L, L}, L));
    const int a = program.blocks[0].params[0];
    const int b = program.blocks[0].params[1];
    const int first = program.NewBlock();
    const int second = same_target ? first : program.NewBlock();
    const int p = program.Param(first, L);
    const int q = program.Param(first, L);
    int r = -1, s = -1;
    // Only a separate second block gets parameters of its own. Adding them when second is first
    // would leave one block with four parameters and edges that carry two arguments.
    if (!same_target) {
      r = program.Param(second, L);
      s = program.Param(second, L);
    }
    // For {2, 1} the condition is 0 and the second edge passes 2 and 2 ^ 1 = 3. The shared block
    // then returns 2 - 6, the separate one 2 + 15 = 17.
    program.Branch(program.Binary(Op::And, a, program.Const(L, 1)), first, {b, a}, second,
                   {a, program.Binary(Op::Xor, a, b)});
    program.SetBlock(first);
    program.Return(
        program.Binary(Op::Sub, p, program.Binary(Op::ShiftLeft, q, program.Const(L, 1))));
    if (!same_target) {
      program.SetBlock(second);
      program.Return(program.Binary(Op::Add, r, program.Binary(Op::Mul, s, program.Const(L, 5))));
    }
    ExpectMatchesInterpreter(program, kPairs, false);
  }
}

// A loop whose header parameters swap every iteration: the back edge is a move cycle.
TEST(JitControlFlow, LoopParametersSwappedOnTheBackEdge) {
  Program program = NewProgram(Signature({L, L, L}, L));
  const int header = program.NewBlock();
  const int body = program.NewBlock();
  const int exit = program.NewBlock();
  const int x = program.Param(header, L);
  const int y = program.Param(header, L);
  const int n = program.Param(header, L);
  program.Jump(header, {program.blocks[0].params[0], program.blocks[0].params[1],
                        program.blocks[0].params[2]});
  program.SetBlock(header);
  // The test comes before the body, so trips = 0 returns the inputs unchanged: 5 * 1000 - 9 =
  // 4991.
  program.Branch(program.Compare(JitCondition::NotEqual, n, program.Const(L, 0)), body, {}, exit,
                 {});
  program.SetBlock(body);
  // The arguments are the values from before the jump and take effect together. Writing the new x
  // first would destroy the old x that y needs, so the moves need a temporary or an exchange. One
  // trip turns (5, 9) into (10, 5) and gives 9995.
  program.Jump(header, {program.Binary(Op::Add, y, program.Const(L, 1)), x,
                        program.Binary(Op::Sub, n, program.Const(L, 1))});
  program.SetBlock(exit);
  program.Return(program.Binary(Op::Sub, program.Binary(Op::Mul, x, program.Const(L, 1000)), y));
  const CompiledProgram compiled(program);
  for (uint64_t trips = 0; trips < 7; ++trips) {
    uint64_t xs = 5, ys = 9;
    for (uint64_t k = 0; k < trips; ++k) {
      const uint64_t t = ys + 1;
      ys = xs;
      xs = t;
    }
    EXPECT_EQ(compiled.Run({5, 9, trips}), xs * 1000 - ys) << trips;
  }
}

// Variables carried around loops: Fibonacci by variables, and a nested loop sum.
TEST(JitControlFlow, VariablesCrossLoopBackEdges) {
  Program program = NewProgram(Signature({L}, L));
  const int n = program.blocks[0].params[0];
  const int i = program.Variable(L);
  const int previous = program.Variable(L);
  const int current = program.Variable(L);
  // total gets no initial Define; its first Use relies on an undefined variable reading 0, which
  // matches nested = 0 in the model below.
  const int total = program.Variable(I);
  program.Define(i, program.Const(L, 0));
  program.Define(previous, program.Const(L, 0));
  program.Define(current, program.Const(L, 1));
  const int header = program.NewBlock();
  const int body = program.NewBlock();
  const int inner_header = program.NewBlock();
  const int inner_body = program.NewBlock();
  const int inner_exit = program.NewBlock();
  const int exit = program.NewBlock();
  // The jump carries no arguments. The header reads i before the block that increments it is
  // written, so the entry's value has to be merged with one from a back edge that comes later.
  program.Jump(header);
  program.SetBlock(header);
  program.Branch(program.Compare(JitCondition::UnsignedLess, program.Use(i), n), body, {}, exit,
                 {});
  program.SetBlock(body);
  // The sum is taken before either variable changes, and previous must be set before current is
  // overwritten, or it would receive the new value.
  const int sum = program.Binary(Op::Add, program.Use(previous), program.Use(current));
  program.Define(previous, program.Use(current));
  program.Define(current, sum);
  const int j = program.Variable(L);
  program.Define(j, program.Const(L, 0));
  program.Jump(inner_header);
  program.SetBlock(inner_header);
  program.Branch(program.Compare(JitCondition::UnsignedLess, program.Use(j), program.Use(i)),
                 inner_body, {}, inner_exit, {});
  program.SetBlock(inner_body);
  const int product =
      program.Unary(Op::Truncate, program.Binary(Op::Mul, program.Use(i), program.Use(j)));
  program.Define(total, program.Binary(Op::Add, program.Use(total), product));
  program.Define(j, program.Binary(Op::Add, program.Use(j), program.Const(L, 1)));
  program.Jump(inner_header);
  program.SetBlock(inner_exit);
  program.Define(i, program.Binary(Op::Add, program.Use(i), program.Const(L, 1)));
  program.Jump(header);
  program.SetBlock(exit);
  // current fills the upper half and total the lower; zero extension keeps total out of the upper
  // bits. For count = 3, current is 3 and total is 1 * 0 + 2 * 0 + 2 * 1 = 2, so the result is (3
  // << 32) + 2.
  const int packed = program.Binary(
      Op::Add, program.Binary(Op::ShiftLeft, program.Use(current), program.Const(L, 32)),
      program.Unary(Op::ZeroExtend, program.Use(total)));
  program.Return(packed);
  const CompiledProgram compiled(program);
  for (uint64_t count = 0; count < 12; ++count) {
    uint64_t a = 0, b = 1;
    uint32_t nested = 0;
    for (uint64_t k = 0; k < count; ++k) {
      const uint64_t s = a + b;
      a = b;
      b = s;
      for (uint64_t m = 0; m < k; ++m) nested += static_cast<uint32_t>(k * m);
    }
    EXPECT_EQ(compiled.Run({count}), (b << 32) + nested) << count;
  }
}

// A variable defined on only one side of a diamond keeps its earlier value on the other, and a
// variable never defined reads 0.
TEST(JitControlFlow, VariablesMergeAtJoins) {
  Program program = NewProgram(Signature({L, L}, L));
  const int a = program.blocks[0].params[0];
  const int b = program.blocks[0].params[1];
  const int v = program.Variable(L);
  const int never = program.Variable(I);
  program.Define(v, b);
  const int then_block = program.NewBlock();
  const int else_block = program.NewBlock();
  const int join = program.NewBlock();
  program.Branch(a, then_block, {}, else_block, {});
  program.SetBlock(then_block);
  program.Define(v, program.Binary(Op::Mul, b, program.Const(L, 10)));
  program.Jump(join);
  program.SetBlock(else_block);
  program.Jump(join);
  program.SetBlock(join);
  program.Return(
      program.Binary(Op::Add, program.Use(v), program.Unary(Op::ZeroExtend, program.Use(never))));
  const CompiledProgram compiled(program);
  EXPECT_EQ(compiled.Run({1, 7}), 70u);
  EXPECT_EQ(compiled.Run({0, 7}), 7u);
  // The low 32 bits of this condition are zero, so a test of only those bits would take the other
  // side and return 3.
  EXPECT_EQ(compiled.Run({0x100000000ull, 3}), 30u);
}

// Blocks handed to the builder out of order, as a register cache does: the body reads
// variables first, and the block that loads them from memory is filled last.
TEST(JitControlFlow, LoadBlockFilledAfterTheBody) {
  Program program = NewProgram(Signature({L}, I));
  const int memory = program.blocks[0].params[0];
  const int load = program.NewBlock();
  const int body = program.NewBlock();
  const int odd = program.NewBlock();
  const int done = program.NewBlock();
  std::vector<int> registers;
  for (int r = 0; r < 6; ++r) registers.push_back(program.Variable(I));
  // All six start at 0 and the load block replaces the first four. Registers 4 and 5 are still 0
  // when stored, a value that has to pass from the entry through the load block.
  for (const int r : registers) program.Define(r, program.Const(I, 0));
  program.Jump(load);
  program.SetBlock(body);
  const int sum = program.Binary(Op::Add, program.Use(registers[0]), program.Use(registers[1]));
  program.Define(registers[2], sum);
  program.Branch(program.Binary(Op::And, sum, program.Const(I, 1)), odd, {}, done, {});
  program.SetBlock(odd);
  program.Define(registers[3],
                 program.Binary(Op::Xor, program.Use(registers[3]), program.Use(registers[2])));
  program.Jump(done);
  program.SetBlock(done);
  for (size_t r = 0; r < registers.size(); ++r) {
    // The stores cover offsets 0 to 23 and the loads begin at 64, so the results do not overwrite
    // the inputs.
    program.Store(JitWidth::Bits32, program.Use(registers[r]), memory, static_cast<int32_t>(4 * r));
  }
  program.Return(program.Use(registers[3]));
  program.SetBlock(load);
  for (size_t r = 0; r < 4; ++r) {
    program.Define(registers[r],
                   program.Load(JitWidth::Bits32, memory, static_cast<int32_t>(64 + 4 * r)));
  }
  program.Jump(body);
  // Indexes follow creation order: 1 is load, 2 body, 3 odd, 4 done. Load comes last although it
  // is body's only predecessor, so the definitions that body reads are not known while body is
  // being filled.
  program.fill_order = {0, 2, 3, 4, 1};
  ExpectMatchesInterpreter(program, {{0}, {0}, {0}, {0}}, true);
}

// A cycle with two entries (no single loop header): variables still merge correctly.
TEST(JitControlFlow, CycleEnteredFromTwoPlaces) {
  Program program = NewProgram(Signature({L, L}, L));
  const int n = program.Variable(L);
  const int acc = program.Variable(L);
  program.Define(n, program.blocks[0].params[0]);
  program.Define(acc, program.blocks[0].params[1]);
  const int left = program.NewBlock();
  const int right = program.NewBlock();
  const int exit = program.NewBlock();
  // An odd second input enters at left and an even one at right. Each block can be reached without
  // passing the other, so neither dominates the cycle.
  program.Branch(program.Binary(Op::And, program.blocks[0].params[1], program.Const(L, 1)), left,
                 {}, right, {});
  program.SetBlock(left);
  // acc has to read n before the decrement below.
  program.Define(
      acc, program.Binary(Op::Add, program.Binary(Op::Mul, program.Use(acc), program.Const(L, 3)),
                          program.Use(n)));
  program.Define(n, program.Binary(Op::Sub, program.Use(n), program.Const(L, 1)));
  program.Jump(right);
  program.SetBlock(right);
  program.Define(acc, program.Binary(Op::Xor, program.Use(acc), program.Const(L, 0x55)));
  // The signed comparison matters when n passes zero: entering left with n = 0 makes it -1, which
  // ends the cycle here, while as an unsigned number it would be huge and keep the cycle going.
  program.Branch(program.Compare(JitCondition::SignedGreater, program.Use(n), program.Const(L, 0)),
                 left, {}, exit, {});
  program.SetBlock(exit);
  // n ends at 0 in each of the rows below, so a wrongly merged n shows from bit 40 upward. {0, 0}
  // passes through right once and returns 0x55.
  program.Return(
      program.Binary(Op::Add, program.Use(acc),
                     program.Binary(Op::ShiftLeft, program.Use(n), program.Const(L, 40))));
  ExpectMatchesInterpreter(program, {{0, 0}, {3, 1}, {3, 2}, {10, 7}, {1, 0xFFFFFFFFFFFFFFFEull}},
                           false);
}

TEST(JitControlFlow, BranchOnConstantCondition) {
  // 0x100000000 separates the two types: as an I32 constant it is cut to 0 and goes to no, as I64
  // it is nonzero and goes to yes.
  for (const uint64_t condition : {0ull, 1ull, 0x100000000ull}) {
    for (const JitType type : {I, L}) {
      Program program = NewProgram(Signature({L}, L));
      const int yes = program.NewBlock();
      const int no = program.NewBlock();
      const int p = program.Param(yes, L);
      program.Branch(program.Const(type, condition), yes, {program.blocks[0].params[0]}, no, {});
      program.SetBlock(yes);
      program.Return(p);
      program.SetBlock(no);
      program.Return(program.Const(L, 99));
      const CompiledProgram compiled(program);
      const bool taken = (type == I ? (condition & 0xFFFFFFFFu) : condition) != 0;
      EXPECT_EQ(compiled.Run({5}), taken ? 5u : 99u) << condition;
    }
  }
}

}  // namespace
}  // namespace jittest

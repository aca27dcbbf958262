// Every integer operation of the builder, compiled and run on a table of edge inputs, checked
// against C++ arithmetic: operands in registers, the right operand a constant, the left one a
// constant, and spilled (more live values than registers).
#include "dsp/jit/test_program.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

namespace jittest {
namespace {

// Small programs are recorded with the Program helpers, compiled, and run on pairs drawn from one
// table of edge inputs. Most tests compute the expected answer directly in C++, with Cut,
// AsSigned, Leading and Holds modelling how i32 and i64 see the same 64-bit input. The tests that
// build long chains of live values, or pass dirty upper register halves, hand the program to
// ExpectMatchesInterpreter instead. Programs mostly take i64 parameters and truncate them inside,
// so one set of inputs serves both types.
constexpr JitType I = JitType::I32;
constexpr JitType L = JitType::I64;

// The table mixes shift counts on both sides of 32 and 64, the sign boundaries of both types, and
// values whose low half is zero, such as 0x100000000, which is nonzero as i64 but 0 as i32.
const uint64_t kInputs[] = {0,
                            1,
                            2,
                            31,
                            32,
                            33,
                            63,
                            64,
                            65,
                            0x7FFFFFFFull,
                            0x80000000ull,
                            0xFFFFFFFFull,
                            0x100000000ull,
                            0x00FFFFFFFFFFFFFFull,  // a 56-bit low mask
                            0x123456789ABCDEFull,
                            0x7FFFFFFFFFFFFFFFull,
                            0x8000000000000000ull,
                            0xFFFFFFFFFFFFFFFFull,
                            0xFEDCBA9876543210ull};

uint64_t Cut(JitType type, uint64_t v) {
  return type == I ? (v & 0xFFFFFFFFu) : v;
}
int Bits(JitType type) {
  return type == I ? 32 : 64;
}
// The i32 path narrows before it widens, so bit 31 becomes the sign: 0x80000000 gives -2147483648
// as i32 but +2147483648 as i64.
int64_t AsSigned(JitType type, uint64_t v) {
  return type == I ? static_cast<int32_t>(static_cast<uint32_t>(v)) : static_cast<int64_t>(v);
}

struct OperationCase {
  const char* name;
  Op op;
  bool unary;
  // Receives operands already cut to the type. It may leave stray bits above bit 31 for i32,
  // because the caller cuts the result again.
  std::function<uint64_t(JitType, uint64_t, uint64_t)> expected;
};

// The scan starts at the top bit of the type, not at bit 63, so 1 gives 31 as i32 and 63 as i64.
// Zero runs the loop to its end and gives the full width.
uint64_t Leading(JitType type, uint64_t a) {
  int count = 0;
  for (int bit = Bits(type) - 1; bit >= 0 && ((a >> bit) & 1) == 0; --bit) ++count;
  return static_cast<uint64_t>(count);
}

// Shift counts are taken modulo the width, which is the rule the builder's shifts are held to: an
// i32 shift by 33 moves one place, and an i64 shift by 64 leaves the value alone. The modulo also
// keeps the C++ shift itself defined.
const std::vector<OperationCase>& Cases() {
  static const std::vector<OperationCase> cases = {
      {"add", Op::Add, false, [](JitType, uint64_t a, uint64_t b) { return a + b; }},
      {"sub", Op::Sub, false, [](JitType, uint64_t a, uint64_t b) { return a - b; }},
      {"mul", Op::Mul, false, [](JitType, uint64_t a, uint64_t b) { return a * b; }},
      {"and", Op::And, false, [](JitType, uint64_t a, uint64_t b) { return a & b; }},
      {"or", Op::Or, false, [](JitType, uint64_t a, uint64_t b) { return a | b; }},
      {"xor", Op::Xor, false, [](JitType, uint64_t a, uint64_t b) { return a ^ b; }},
      {"shl", Op::ShiftLeft, false,
       [](JitType t, uint64_t a, uint64_t b) { return a << (b % static_cast<uint64_t>(Bits(t))); }},
      {"ushr", Op::ShiftRightLogical, false,
       [](JitType t, uint64_t a, uint64_t b) { return a >> (b % static_cast<uint64_t>(Bits(t))); }},
      {"sshr", Op::ShiftRightArithmetic, false,
       [](JitType t, uint64_t a, uint64_t b) {
         // The sign has to be taken from the type's own top bit before shifting. For i32,
         // 0x80000000 shifted by 31 becomes -1 here, and the caller's cut turns that into
         // 0xFFFFFFFF.
         return static_cast<uint64_t>(AsSigned(t, a) >> (b % static_cast<uint64_t>(Bits(t))));
       }},
      {"not", Op::Not, true, [](JitType, uint64_t a, uint64_t) { return ~a; }},
      {"neg", Op::Neg, true, [](JitType, uint64_t a, uint64_t) { return 0 - a; }},
      {"clz", Op::CountLeadingZeros, true,
       [](JitType t, uint64_t a, uint64_t) { return Leading(t, a); }},
  };
  return cases;
}

// (a, b) -> op in the type, zero-extended to i64. form 0: both parameters; 1: b constant;
// 2: a constant.
Program OperationProgram(const OperationCase& row, JitType type, int form, uint64_t constant) {
  // The signature stays (i64, i64) -> i64 for both types, so the same two raw inputs can be passed
  // to any form and the i32 narrowing is part of the compiled code.
  Program program = NewProgram(Signature({L, L}, L));
  int a = program.blocks[0].params[0];
  int b = program.blocks[0].params[1];
  if (type == I) {
    a = program.Unary(Op::Truncate, a);
    b = program.Unary(Op::Truncate, b);
  }
  // The constant replaces the operand after the parameter was read, so the parameter, or its
  // truncation, stays in the program as a value nothing uses.
  if (form == 1) b = program.Const(type, constant);
  if (form == 2) a = program.Const(type, constant);
  int result = row.unary ? program.Unary(row.op, a) : program.Binary(row.op, a, b);
  // Widening makes the upper half of the returned register part of the check: the result is
  // compared as a full i64, so leftover high bits from an i32 operation would show up as a
  // mismatch.
  if (type == I) result = program.Unary(Op::ZeroExtend, result);
  program.Return(result);
  return program;
}

TEST(JitOperations, MatchCppArithmeticOnEdgeInputs) {
  for (const JitCpuFeatures& features : FeatureSets()) {
    for (const OperationCase& row : Cases()) {
      for (const JitType type : {I, L}) {
        for (int form = 0; form < 3; ++form) {
          for (const uint64_t constant : kInputs) {
            // Form 0 ignores the constant, so it is built once, on the table's first entry, which
            // is 0. Its single program then runs on all 19 x 19 input pairs.
            if (form == 0 && constant != 0) continue;  // one program covers every pair
            // A unary operation does not read b, so form 1 would repeat form 0.
            if (row.unary && form == 1) continue;
            const CompiledProgram compiled(OperationProgram(row, type, form, constant), features);
            for (const uint64_t x : kInputs) {
              for (const uint64_t y : kInputs) {
                const uint64_t a = form == 2 ? constant : x;
                const uint64_t b = form == 1 ? constant : y;
                // Cutting happens on both sides of the operation. Before it, an i32 count of
                // 0x100000000 must already be 0 and a right shift must not pull in upper bits;
                // after it, 0xFFFFFFFF + 1 must wrap from 0x100000000 to 0.
                const uint64_t expected = Cut(type, row.expected(type, Cut(type, a), Cut(type, b)));
                ASSERT_EQ(compiled.Run({x, y}), expected)
                    << row.name << (type == I ? " i32" : " i64") << " form " << form << " a=" << a
                    << " b=" << b << " lzcnt " << features.lzcnt << " bmi2 " << features.bmi2;
                if (row.unary || form == 1) break;  // the second input is not read
              }
              if (form == 2) break;  // the first input is not read
            }
          }
        }
      }
    }
  }
}

// Runs each conversion on a parameter and on a constant operand. For x = 0x80000000, zero
// extension keeps 0x80000000 while sign extension gives 0xFFFFFFFF80000000.
TEST(JitOperations, ExtensionsAndTruncation) {
  struct Row {
    Op op;
    JitType from;
    std::function<uint64_t(uint64_t)> expected;
  };
  const Row rows[] = {
      {Op::ZeroExtend, I, [](uint64_t v) { return v & 0xFFFFFFFFu; }},
      {Op::SignExtend, I,
       [](uint64_t v) {
         return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(v)));
       }},
      {Op::Truncate, L, [](uint64_t v) { return v & 0xFFFFFFFFu; }},
  };
  for (const Row& row : rows) {
    for (const bool constant_operand : {false, true}) {
      for (const uint64_t x : kInputs) {
        Program program = NewProgram(Signature({L}, L));
        int a = program.blocks[0].params[0];
        // The parameter is i64, so an operation that takes i32 needs it narrowed first. The
        // expected functions get the uncut x and do their own narrowing.
        if (row.from == I) a = program.Unary(Op::Truncate, a);
        if (constant_operand) a = program.Const(row.from, x);
        int r = program.Unary(row.op, a);
        // Truncate yields an i32, while the program returns i64, so its result is widened before
        // the return.
        if (row.op == Op::Truncate) r = program.Unary(Op::ZeroExtend, r);
        program.Return(r);
        const CompiledProgram compiled(program);
        EXPECT_EQ(compiled.Run({x}), row.expected(x)) << static_cast<int>(row.op) << " " << x;
      }
    }
  }
}

// i32 parameters arrive with whatever the caller left in the upper half of their registers;
// every use sees only the low 32 bits.
TEST(JitOperations, I32ParametersIgnoreTheUpperHalfOfTheirRegisters) {
  Program program = NewProgram(Signature({I, I, I, I}, L));
  // This reference stays usable because no block or parameter is added to the program after this
  // point.
  const std::vector<int>& p = program.blocks[0].params;
  int r = program.Unary(Op::ZeroExtend, p[0]);
  r = program.Binary(Op::Add, r, program.Unary(Op::SignExtend, p[1]));
  // In the first argument set the third parameter is 0x1234567800000000, whose low half is 0, so
  // the select must take 0x200. Traced through, that set gives 5 + 3 = 8, then 8 ^ 0x200 = 0x208,
  // then + 1 because the last parameter's low half is 7: 0x209. Testing the full register would
  // pick 0x100 instead.
  r = program.Binary(Op::Xor, r,
                     program.Select(p[2], program.Const(L, 0x100), program.Const(L, 0x200)));
  r = program.Binary(Op::Add, r,
                     program.Unary(Op::ZeroExtend, program.Compare(JitCondition::Equal, p[3],
                                                                   program.Const(I, 7))));
  program.Return(r);
  ExpectMatchesInterpreter(
      program,
      {{0xDEADBEEF00000005ull, 0xFFFFFFFF00000003ull, 0x1234567800000000ull, 0xAAAAAAAA00000007ull},
       {5, 0x80000000, 1, 7},
       {0xFFFFFFFFFFFFFFFFull, 0x00000001FFFFFFFFull, 0x100000001ull, 8}},
      false);
}

// So many values live at once that the frame passes a page: the prologue touches every page of
// it in order.
TEST(JitOperations, FramesLargerThanAPageRun) {
  // All 700 values are still needed when the loop ends. At 8 bytes each they take about 5600
  // bytes, more than a 4096-byte page.
  Program program = NewProgram(Signature({L, L}, L));
  std::vector<int> live;
  int v = program.blocks[0].params[1];
  for (int i = 0; i < 700; ++i) {
    v = program.Binary(Op::Xor, program.Binary(Op::Mul, v, program.Const(L, 0x5851F42D4C957F2Dull)),
                       program.Const(L, static_cast<uint64_t>(i)));
    live.push_back(v);
  }
  int sum = program.Const(L, 0);
  for (size_t i = 0; i < live.size(); ++i) {
    // Reading back in reverse keeps the first value live the longest. Alternating Xor and Add
    // makes the sum depend on which value comes when, so a mixed-up slot is likely to change the
    // result.
    sum = program.Binary(i % 2 ? Op::Add : Op::Xor, sum, live[live.size() - 1 - i]);
  }
  program.Return(sum);
  ExpectMatchesInterpreter(program, {{0, 1}, {0, 0xFFFFFFFFFFFFFFFFull}}, false);
}

// Both operands are cut first, then viewed as signed and unsigned. As i32, 0xFFFFFFFF against 1 is
// signed-less (-1 < 1) but not unsigned-less.
uint64_t Holds(JitCondition condition, JitType type, uint64_t a, uint64_t b) {
  a = Cut(type, a);
  b = Cut(type, b);
  const int64_t sa = AsSigned(type, a), sb = AsSigned(type, b);
  switch (condition) {
    case JitCondition::Equal:
      return a == b;
    case JitCondition::NotEqual:
      return a != b;
    case JitCondition::SignedLess:
      return sa < sb;
    case JitCondition::SignedLessEqual:
      return sa <= sb;
    case JitCondition::SignedGreater:
      return sa > sb;
    case JitCondition::SignedGreaterEqual:
      return sa >= sb;
    case JitCondition::UnsignedLess:
      return a < b;
    case JitCondition::UnsignedLessEqual:
      return a <= b;
    case JitCondition::UnsignedGreater:
      return a > b;
    case JitCondition::UnsignedGreaterEqual:
      return a >= b;
  }
  // Reached for a condition outside the switch; 2 differs from both answers a compare can give.
  return 2;
}

// The compare as a value, as a select's condition, and folded into a branch, with the left
// operand constant or not.
TEST(JitOperations, ComparesAsValuesSelectsAndBranches) {
  // Walks the enumerators by number, which relies on UnsignedGreaterEqual being the last one.
  for (int c = 0; c <= static_cast<int>(JitCondition::UnsignedGreaterEqual); ++c) {
    const JitCondition condition = static_cast<JitCondition>(c);
    for (const JitType type : {I, L}) {
      // Shape 0 returns the compare, 1 feeds it to a select, 2 branches on it, and 3 branches on
      // it with a constant left operand.
      for (int shape = 0; shape < 4; ++shape) {
        Program program = NewProgram(Signature({L, L}, L));
        int a = program.blocks[0].params[0];
        int b = program.blocks[0].params[1];
        if (type == I) {
          a = program.Unary(Op::Truncate, a);
          b = program.Unary(Op::Truncate, b);
        }
        // The same bits are the lowest i32 but a positive i64, so SignedLess against 0 must hold
        // for i32 and fail for i64.
        if (shape == 3) a = program.Const(type, 0x80000000u);
        const int test = program.Compare(condition, a, b);
        if (shape == 0) {
          program.Return(program.Unary(Op::ZeroExtend, test));
        } else if (shape == 1) {
          program.Return(program.Select(test, program.Const(L, 0x1111), program.Const(L, 0x2222)));
        } else {
          const int yes = program.NewBlock();
          const int no = program.NewBlock();
          // Creating the two blocks did not change where instructions go; the branch ends the
          // entry block, and SetBlock then moves on. Neither target has parameters, so both
          // argument lists are empty.
          program.Branch(test, yes, {}, no, {});
          program.SetBlock(yes);
          program.Return(program.Const(L, 0x1111));
          program.SetBlock(no);
          program.Return(program.Const(L, 0x2222));
        }
        const CompiledProgram compiled(program);
        for (const uint64_t x : kInputs) {
          for (const uint64_t y : kInputs) {
            const uint64_t left = shape == 3 ? 0x80000000u : x;
            const uint64_t holds = Holds(condition, type, left, y);
            const uint64_t expected = shape == 0 ? holds : (holds ? 0x1111 : 0x2222);
            ASSERT_EQ(compiled.Run({x, y}), expected)
                << "condition " << c << " shape " << shape << " x=" << x << " y=" << y;
          }
        }
      }
    }
  }
}

TEST(JitOperations, SelectOnEveryConditionTypeAndOperandKind) {
  for (const JitType condition_type : {I, L}) {
    for (const bool constant_arm : {false, true}) {
      Program program = NewProgram(Signature({L, L, L}, L));
      int condition = program.blocks[0].params[0];
      if (condition_type == I) condition = program.Unary(Op::Truncate, condition);
      const int a =
          constant_arm ? program.Const(L, 0xAAAABBBBCCCCDDDDull) : program.blocks[0].params[1];
      program.Return(program.Select(condition, a, program.blocks[0].params[2]));
      const CompiledProgram compiled(program);
      for (const uint64_t c : {0ull, 1ull, 0x100000000ull, 0xFFFFFFFFFFFFFFFFull}) {
        // 0x100000000 tells the condition types apart: it is false once truncated to i32 and true
        // as i64.
        const bool taken = Cut(condition_type, c) != 0;
        const uint64_t a_value = constant_arm ? 0xAAAABBBBCCCCDDDDull : 5;
        EXPECT_EQ(compiled.Run({c, 5, 9}), taken ? a_value : 9u) << c;
      }
    }
  }
}

// Loads and stores of every width at constant offsets from a pointer, through a computed
// address and at a constant address embedded in the code.
TEST(JitOperations, LoadsAndStoresOfEveryWidth) {
  // Static because its address is built into the compiled code as a constant, so the buffer must
  // stay in place for each run.
  alignas(8) static uint8_t fixed[64];
  Program program = NewProgram(Signature({L, L}, L));
  const int memory = program.blocks[0].params[0];
  const int value = program.blocks[0].params[1];
  const int low = program.Unary(Op::Truncate, value);
  // The stores cover separate byte ranges (3, 8-11, 16-23, 28-31, 32-39, 40 and 52-55), so each
  // can be checked on its own and untouched neighbours must stay zero.
  program.Store(JitWidth::Bits8, low, memory, 3);
  program.Store(JitWidth::Bits32, low, memory, 8);
  program.Store(JitWidth::Bits64, value, memory, 16);
  program.Store(JitWidth::Bits32, program.Const(I, 0xCAFEF00D), memory, 28);
  program.Store(JitWidth::Bits64, program.Const(L, 0x8877665544332211ull), memory, 32);
  // The value is wider than the store: only 0xFF may reach byte 40, and the extra bit must not
  // spill into byte 41.
  program.Store(JitWidth::Bits8, program.Const(I, 0x1FF), memory, 40);
  // Base plus 48 in a register and 4 as the offset, so the store lands at byte 52.
  const int computed = program.Binary(Op::Add, memory, program.Const(L, 48));
  program.Store(JitWidth::Bits32, low, computed, 4);
  const int constant_address = program.Const(L, reinterpret_cast<uint64_t>(fixed));
  program.Store(JitWidth::Bits32, low, constant_address, 12);
  int sum = program.Load(JitWidth::Bits64, memory, 16);
  sum = program.Binary(Op::Add, sum,
                       program.Unary(Op::ZeroExtend, program.Load(JitWidth::Bits8, memory, 3)));
  sum = program.Binary(Op::Xor, sum,
                       program.Unary(Op::ZeroExtend, program.Load(JitWidth::Bits32, computed, 4)));
  sum = program.Binary(
      Op::Add, sum,
      program.Unary(Op::ZeroExtend, program.Load(JitWidth::Bits32, constant_address, 12)));
  program.Return(sum);
  const CompiledProgram compiled(program);
  for (const uint64_t x : kInputs) {
    uint8_t memory_bytes[64] = {};
    std::memset(fixed, 0, sizeof fixed);
    const uint64_t result = compiled.Run({reinterpret_cast<uint64_t>(memory_bytes), x});
    uint64_t word64 = 0;
    uint32_t word32 = 0;
    std::memcpy(&word64, memory_bytes + 16, 8);
    EXPECT_EQ(word64, x);
    std::memcpy(&word32, memory_bytes + 8, 4);
    EXPECT_EQ(word32, static_cast<uint32_t>(x));
    EXPECT_EQ(memory_bytes[3], static_cast<uint8_t>(x));
    EXPECT_EQ(memory_bytes[2], 0);
    EXPECT_EQ(memory_bytes[4], 0);
    std::memcpy(&word32, memory_bytes + 28, 4);
    EXPECT_EQ(word32, 0xCAFEF00Du);
    std::memcpy(&word64, memory_bytes + 32, 8);
    EXPECT_EQ(word64, 0x8877665544332211ull);
    EXPECT_EQ(memory_bytes[40], 0xFF);
    EXPECT_EQ(memory_bytes[41], 0);
    std::memcpy(&word32, memory_bytes + 52, 4);
    EXPECT_EQ(word32, static_cast<uint32_t>(x));
    std::memcpy(&word32, fixed + 12, 4);
    EXPECT_EQ(word32, static_cast<uint32_t>(x));
    // Repeats the program's sum in C++. For x = 65 it is ((65 + 65) ^ 65) + 65 = 195 + 65 = 260.
    const uint64_t expected = ((x + (x & 0xFF)) ^ (x & 0xFFFFFFFFu)) + (x & 0xFFFFFFFFu);
    EXPECT_EQ(result, expected);
  }
}

// More simultaneously live values than the machine has registers: every operation's operands
// and results come from spill slots.
TEST(JitOperations, SpilledOperandsMatchTheInterpreter) {
  Program program = NewProgram(Signature({L, L, L}, L));
  const int memory = program.blocks[0].params[0];
  std::vector<int> live;
  int seed = program.blocks[0].params[1];
  // An i32 shift count. The argument sets pass 5, 33 and 64, which act as 5, 1 and 0 on an i32
  // value.
  const int other = program.Unary(Op::Truncate, program.blocks[0].params[2]);
  for (int i = 0; i < 40; ++i) {
    seed = program.Binary(Op::Add,
                          program.Binary(Op::Mul, seed, program.Const(L, 6364136223846793005ull)),
                          program.Const(L, static_cast<uint64_t>(i)));
    live.push_back(seed);
  }
  // Every kind of operation on the spilled values.
  int acc = program.Const(L, 0);
  for (size_t i = 0; i < live.size(); ++i) {
    const int v = live[i];
    // Pairs each value with a distant one. With 40 values the two indexes never coincide, since 6i
    // + 3 is odd and cannot be a multiple of 40, so v and w are different values.
    const int w = live[(i * 7 + 3) % live.size()];
    const int v32 = program.Unary(Op::Truncate, v);
    int t = 0;
    switch (i % 8) {
      case 0:
        t = program.Binary(Op::Sub, v, w);
        break;
      case 1:
        t = program.Binary(Op::ShiftLeft, v, w);
        break;
      case 2:
        t = program.Unary(Op::ZeroExtend, program.Binary(Op::ShiftRightArithmetic, v32, other));
        break;
      case 3:
        t = program.Unary(Op::CountLeadingZeros, program.Binary(Op::ShiftRightLogical, v, w));
        break;
      case 4:
        t = program.Select(program.Compare(JitCondition::UnsignedLess, v, w), v, w);
        break;
      case 5:
        t = program.Unary(Op::SignExtend, v32);
        break;
      case 6:
        // The slots stored here are 6, 14, 22 and 30, while the loads read 3, 11, 19 and 27. The
        // loads therefore return the buffer's starting pattern, and the stores are checked by the
        // memory comparison at the end.
        program.Store(JitWidth::Bits64, v, memory, static_cast<int32_t>(8 * (i % 32)));
        t = program.Load(JitWidth::Bits64, memory, static_cast<int32_t>(8 * ((i + 5) % 32)));
        break;
      default:
        t = program.Binary(Op::Mul, v, w);
        break;
    }
    acc = program.Binary(Op::Xor, program.Binary(Op::Add, acc, t), program.Const(L, i));
  }
  // Using each value once more keeps all 40 live through the operations above, which is what
  // forces the spilling.
  for (const int v : live) acc = program.Binary(Op::Add, acc, v);
  program.Return(acc);
  // The leading 0 in each set is a slot that gets replaced by the address of a scratch buffer,
  // because the last argument is true.
  ExpectMatchesInterpreter(
      program, {{0, 1, 5}, {0, 0xFFFFFFFFFFFFFFFFull, 33}, {0, 0x8000000000000000ull, 64}}, true);
}

}  // namespace
}  // namespace jittest

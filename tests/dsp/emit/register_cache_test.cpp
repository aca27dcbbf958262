// Tests of the register cache at emitter level: functions are built with the emitter's own
// operations, their loads and stores of the core are counted in the builder before the code is
// made, and the code is run on a real core.
#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "dsp/emit/emit.h"
#include "dsp/jit/jit_local.h"
#include "tests/dsp/core/dsp_fixture.h"

namespace {

using dsptest::Handle;
using dsptest::MapBuilder;

// Gives the byte offset in DspCore of a register code's entry, at 4 bytes an entry. Count compares
// it with the offsets that Finish recorded.
size_t RegisterOffset(uint32_t code) {
  return offsetof(DspCore, regs) + 4 * size_t(code);
}

// One load or store found in the builder. The offset is the instruction's immediate, and block is
// the index of the builder block that holds it, which tells loads at entry from loads in the body.
struct CoreAccess {
  JitOp op;
  int64_t offset;
  uint32_t block;
};

// Builds functions with the emitter over one core and runs them on it.
class EmitFixture {
 public:
  EmitFixture() {
    program_.assign(64, 0);
    dsp_ = MapBuilder().Buffer(DSP_SPACE_P, 0, 64, program_.data()).Create();
    module_ = dsp_JitModuleCreate();
    builder_ = dsp_JitBuilderCreate();
  }
  ~EmitFixture() {
    dsp_JitBuilderDestroy(builder_);
    dsp_JitModuleDestroy(module_);
  }

  // Starts a function that takes the core pointer and returns an I32, the cycle count. Call it
  // before emitting anything and end with Finish. The context it returns belongs to the fixture.
  EmitContext* Begin(bool block_mode = true) {
    JitSignature signature{};
    signature.param_count = 1;
    signature.params[0] = kJitPointerType;
    signature.result = JitType::I32;
    dsp_JitBegin(builder_, signature);
    dsp_EmitSetUp(&ctx_, builder_, kJitPointerType, &dsp_->core);
    ctx_.block_mode = block_mode;
    // Block of the outermost frame where entry loads go. It is noted now because Count needs it
    // after the function is finished.
    load_block_ = ctx_.frames[0].load_block;
    return &ctx_;
  }

  // Finishes the function, records its accesses of the core, and makes it runnable.
  DspCompiledFunction Finish() {
    // The order matters: dsp_EmitFinish comes first so that whatever it adds is in the builder
    // when the accesses are counted, and the counting comes before the builder is handed over to
    // be made into code.
    dsp_EmitFinish(&ctx_);
    accesses_.clear();
    for (uint32_t block = 0; block < builder_->block_count; ++block) {
      for (uint32_t index : builder_->blocks[block].instructions) {
        const JitInstruction& instruction = builder_->instructions[index];
        if (instruction.op == JitOp::Load || instruction.op == JitOp::Store) {
          // Only the immediate is kept, not the base address, so an access counts as one of the
          // core by its offset alone.
          accesses_.push_back({instruction.op, instruction.immediate, block});
        }
      }
    }
    // The function is declared, defined and finalized before its address is asked for. That
    // address comes from module_, so the function is to be called while the fixture lives.
    uint32_t id = dsp_JitDeclareFunction(module_);
    dsp_JitDefineFunction(module_, id, builder_);
    dsp_JitFinalizeDefinitions(module_);
    return reinterpret_cast<DspCompiledFunction>(
        const_cast<void*>(dsp_JitFunctionAddress(module_, id)));
  }

  // Loads or stores of a register-file entry; in_load_block: -1 anywhere, 1 only there, 0 not.
  int Count(JitOp op, uint32_t code, int in_load_block = -1) const {
    int count = 0;
    for (const CoreAccess& access : accesses_) {
      if (access.op != op || access.offset != int64_t(RegisterOffset(code))) continue;
      // A filter of 1 drops accesses outside the entry load block, and 0 drops those inside it.
      // The load block of a nested frame therefore counts as "not", since load_block_ is the
      // outermost frame's.
      if (in_load_block >= 0 && (access.block == load_block_) != (in_load_block == 1)) continue;
      ++count;
    }
    return count;
  }
  int RegisterStores() const {
    int count = 0;
    for (const CoreAccess& access : accesses_) {
      // The window of 256 bytes covers 64 entries of the register file, so stores to other core
      // fields such as pc_advance are left out.
      count += access.op == JitOp::Store && access.offset >= int64_t(offsetof(DspCore, regs)) &&
               access.offset < int64_t(offsetof(DspCore, regs) + 256);
    }
    return count;
  }

  DspCore* core() { return &dsp_->core; }
  JitBuilder* builder() { return builder_; }

 private:
  // Declared before dsp_ and so destroyed after it: the handle's P map was built over this
  // vector's data. The vector must not be resized once the handle exists.
  std::vector<uint32_t> program_;
  Handle dsp_;
  JitModule* module_;
  JitBuilder* builder_;
  EmitContext ctx_;
  JitBlock load_block_ = 0;
  std::vector<CoreAccess> accesses_;
};

// R0 is read first and needs one load. R1 and R2 are written first, so their later reads are
// served from the cache without a load. R1 is written twice but stored once, with its last value.
TEST(RegisterCache, LoadsOnlyWhatIsReadBeforeWrittenAndStoresEachDirtyRegisterOnce) {
  EmitFixture fixture;
  EmitContext* ctx = fixture.Begin();
  JitBuilder* b = fixture.builder();
  // R1 := R0 + 1; R1 := R1 + 1; R2 written before it is read.
  JitValue r0 = dsp_EmitReadRegister(ctx, DSP_REG_R0);
  dsp_EmitWriteRegister(ctx, DSP_REG_R0 + 1, dsp_JitAdd(b, r0, dsp_EmitConst32(ctx, 1)));
  JitValue r1 = dsp_EmitReadRegister(ctx, DSP_REG_R0 + 1);
  dsp_EmitWriteRegister(ctx, DSP_REG_R0 + 1, dsp_JitAdd(b, r1, dsp_EmitConst32(ctx, 1)));
  dsp_EmitWriteRegister(ctx, DSP_REG_R0 + 2, dsp_EmitConst32(ctx, 7));
  dsp_EmitReadRegister(ctx, DSP_REG_R0 + 2);
  dsp_EmitReadRegister(ctx, DSP_REG_R0);  // a second read loads nothing more
  dsp_EmitSetPcAdvance(ctx, 1);
  DspCompiledFunction function = fixture.Finish();

  EXPECT_EQ(fixture.Count(JitOp::Load, DSP_REG_R0, 1), 1);
  EXPECT_EQ(fixture.Count(JitOp::Load, DSP_REG_R0), 1);
  EXPECT_EQ(fixture.Count(JitOp::Load, DSP_REG_R0 + 1), 0);
  EXPECT_EQ(fixture.Count(JitOp::Load, DSP_REG_R0 + 2), 0);
  EXPECT_EQ(fixture.Count(JitOp::Store, DSP_REG_R0 + 1), 1);
  EXPECT_EQ(fixture.Count(JitOp::Store, DSP_REG_R0 + 2), 1);
  // R1 and R2 make the two stores; R0 was only read and must add none.
  EXPECT_EQ(fixture.RegisterStores(), 2);

  DspCore* core = fixture.core();
  // Set after the code is made, so the function must fetch it at run time: 0x40 + 1 + 1 gives 0x42
  // in R1.
  core->regs[DSP_REG_R0] = 0x40;
  function(core);
  EXPECT_EQ(core->regs[DSP_REG_R0 + 1], 0x42u);
  EXPECT_EQ(core->regs[DSP_REG_R0 + 2], 7u);
  EXPECT_EQ(core->pc_advance, 1u);
}

// This function is compiled but not run, as the counts alone decide the test. A clean register
// written back would show up as a store.
TEST(RegisterCache, AFunctionThatOnlyReadsStoresNothing) {
  EmitFixture fixture;
  EmitContext* ctx = fixture.Begin();
  dsp_EmitReadRegister(ctx, DSP_REG_R0);
  dsp_EmitReadRegister(ctx, DSP_REG_A1);
  fixture.Finish();
  EXPECT_EQ(fixture.Count(JitOp::Load, DSP_REG_R0, 1), 1);
  EXPECT_EQ(fixture.Count(JitOp::Load, DSP_REG_A1, 1), 1);  // the accumulator, once
  EXPECT_EQ(fixture.RegisterStores(), 0);
}

void WriteBackProbe(DspCore* core, uint32_t value) {
  // What a callback finds: the written register is in the core; it changes it.
  core->regs[DSP_REG_X0 + 2] = core->regs[DSP_REG_R0 + 3] + value;
  // Differs from what the caller wrote, so a caller that went on with its cached value would be
  // noticed: R4 would become 0x21 instead of 0x112.
  core->regs[DSP_REG_R0 + 3] = 0x111;
}

// The register cache has to be in step with the core around a call. R3 = 0x20 must be stored
// before it, so that the probe computes 0x20 + 5 = 0x25 into Y0, and read again after it, so that
// R4 becomes 0x111 + 1.
TEST(RegisterCache, CallOutsStoreDirtyRegistersBeforeAndReloadAfter) {
  EmitFixture fixture;
  EmitContext* ctx = fixture.Begin();
  JitBuilder* b = fixture.builder();
  dsp_EmitWriteRegister(ctx, DSP_REG_R0 + 3, dsp_EmitConst32(ctx, 0x20));
  dsp_EmitRoutineCall(ctx, &WriteBackProbe, dsp_EmitConst32(ctx, 5));
  JitValue r3 = dsp_EmitReadRegister(ctx, DSP_REG_R0 + 3);
  dsp_EmitWriteRegister(ctx, DSP_REG_R0 + 4, dsp_JitAdd(b, r3, dsp_EmitConst32(ctx, 1)));
  DspCompiledFunction function = fixture.Finish();

  // A second store, at the end of the function, would put the old 0x20 over the 0x111 that the
  // callee left.
  EXPECT_EQ(fixture.Count(JitOp::Store, DSP_REG_R0 + 3), 1);    // before the call only
  EXPECT_EQ(fixture.Count(JitOp::Load, DSP_REG_R0 + 3, 0), 1);  // reloaded in the body
  // A load at entry would run before the call and miss the callee's change.
  EXPECT_EQ(fixture.Count(JitOp::Load, DSP_REG_R0 + 3, 1), 0);

  DspCore* core = fixture.core();
  function(core);
  EXPECT_EQ(core->regs[DSP_REG_Y0], 0x25u);
  EXPECT_EQ(core->regs[DSP_REG_R0 + 3], 0x111u);
  EXPECT_EQ(core->regs[DSP_REG_R0 + 4], 0x112u);
}

// The same function is built for each value of the condition, so both the path that writes R5 and
// the path that leaves it alone are run.
TEST(RegisterCache, AWriteOnOnePathIsStoredThereAndReloadedAfterTheJoin) {
  for (uint32_t taken = 0; taken < 2; ++taken) {
    EmitFixture fixture;
    EmitContext* ctx = fixture.Begin();
    JitBuilder* b = fixture.builder();
    dsp_EmitWriteRegister(ctx, DSP_REG_R0 + 6, dsp_EmitConst32(ctx, 3));  // dirty before
    JitValue condition = dsp_EmitReadRegister(ctx, DSP_REG_N0);
    PathSnapshot snapshot;
    // Taken before the branch, as the state both paths start from. Each path ends against this
    // snapshot in its own block, before its jump, and the join uses it again.
    dsp_EmitTakeSnapshot(ctx, &snapshot);
    JitBlock yes = dsp_JitCreateBlock(b), no = dsp_JitCreateBlock(b), join = dsp_JitCreateBlock(b);
    dsp_JitBranch(b, condition, yes, nullptr, 0, no, nullptr, 0);
    dsp_JitSwitchToBlock(b, yes);
    // R5 is written on this path only, so after the join no single cached value fits both ways in.
    // The path stores it, and the join code reads the core: 0x99 if taken, the preset 0x55 if not.
    dsp_EmitWriteRegister(ctx, DSP_REG_R0 + 5, dsp_EmitConst32(ctx, 0x99));
    dsp_EmitWriteRegister(ctx, DSP_REG_R0 + 6, dsp_EmitConst32(ctx, 4));
    dsp_EmitEndPath(ctx, &snapshot);
    dsp_JitJump(b, join, nullptr, 0);
    dsp_JitSwitchToBlock(b, no);
    // This path writes nothing, but it must still be ended against the snapshot before it reaches
    // the join.
    dsp_EmitEndPath(ctx, &snapshot);
    dsp_JitJump(b, join, nullptr, 0);
    dsp_JitSwitchToBlock(b, join);
    dsp_EmitJoinPaths(ctx, snapshot);
    JitValue r5 = dsp_EmitReadRegister(ctx, DSP_REG_R0 + 5);
    dsp_EmitWriteRegister(ctx, DSP_REG_R0 + 7, r5);
    DspCompiledFunction function = fixture.Finish();

    EXPECT_EQ(fixture.Count(JitOp::Load, DSP_REG_R0 + 5, 0), 1);  // reloaded after the join
    DspCore* core = fixture.core();
    core->regs[DSP_REG_N0] = taken;
    core->regs[DSP_REG_R0 + 5] = 0x55;
    function(core);
    EXPECT_EQ(core->regs[DSP_REG_R0 + 5], taken ? 0x99u : 0x55u);
    EXPECT_EQ(core->regs[DSP_REG_R0 + 6], taken ? 4u : 3u);  // merged by the builder
    EXPECT_EQ(core->regs[DSP_REG_R0 + 7], taken ? 0x99u : 0x55u);
  }
}

TEST(RegisterCache, NestedFrameLoadsWhatItUsesWhereTheFrameBegins) {
  EmitFixture fixture;
  EmitContext* ctx = fixture.Begin();
  JitBuilder* b = fixture.builder();
  // A call out first: R1 must then be loaded in the nested frame's load block, not at entry.
  dsp_EmitRoutineCall(ctx, &WriteBackProbe, dsp_EmitConst32(ctx, 0));
  // The way in goes through inner_load, not straight to inner_code. Which registers the frame
  // needs is known only once its code is emitted, so dsp_EmitCloseFrame comes after that code and
  // is given inner_code as the block to go on to.
  JitBlock inner_load = dsp_EmitOpenFrame(ctx);
  JitBlock inner_code = dsp_JitCreateBlock(b);
  dsp_JitJump(b, inner_load, nullptr, 0);
  dsp_JitSwitchToBlock(b, inner_code);
  JitValue r1 = dsp_EmitReadRegister(ctx, DSP_REG_R0 + 1);
  JitValue x1 = dsp_EmitReadRegister(ctx, DSP_REG_X1);
  dsp_EmitWriteRegister(ctx, DSP_REG_R0 + 2, dsp_JitAdd(b, r1, x1));
  JitBlock after = dsp_JitCreateBlock(b);
  // Ends the frame's code before the frame is closed. Emission goes on in the block after it only
  // when the close is done.
  dsp_JitJump(b, after, nullptr, 0);
  dsp_EmitCloseFrame(ctx, inner_code);
  dsp_JitSwitchToBlock(b, after);
  DspCompiledFunction function = fixture.Finish();

  // None in the entry load block and one overall puts the single load of R1 past the call out.
  EXPECT_EQ(fixture.Count(JitOp::Load, DSP_REG_R0 + 1, 1), 0);
  EXPECT_EQ(fixture.Count(JitOp::Load, DSP_REG_R0 + 1), 1);
  DspCore* core = fixture.core();
  core->regs[DSP_REG_R0 + 1] = 0x10;
  core->regs[DSP_REG_X1] = 0x5;
  function(core);
  EXPECT_EQ(core->regs[DSP_REG_R0 + 2], 0x15u);
}

TEST(RegisterCache, WriteMasksAndAccumulatorViews) {
  EmitFixture fixture;
  EmitContext* ctx = fixture.Begin();
  // Each value has bits that the register does not keep: VBA loses its low 8 bits (0x1234 becomes
  // 0x1200), SP keeps 6 bits (0xFF becomes 0x3F), and SR drops bits 12 and 18 (0xFFFFFF becomes
  // 0xFBEFFF).
  dsp_EmitWriteRegister(ctx, DSP_REG_VBA, dsp_EmitConst32(ctx, 0x1234));
  dsp_EmitWriteRegister(ctx, DSP_REG_SP, dsp_EmitConst32(ctx, 0xFF));
  dsp_EmitWriteRegister(ctx, DSP_REG_SR, dsp_EmitConst32(ctx, 0xFFFFFF));
  dsp_EmitWriteRegister(ctx, DSP_REG_R0, dsp_EmitConst32(ctx, 0xABCDEF));
  // Writing A1 alone must keep the other two parts of the accumulator, so A0 and A2 are preset
  // below and expected unchanged.
  dsp_EmitWriteRegister(ctx, DSP_REG_A1, dsp_EmitConst32(ctx, 0x123456));
  // A move to the whole of B fills all three parts: 0x800001 goes to B1, its top bit is extended
  // into B2 as 0xFF, and B0 is cleared. B0 is preset to a nonzero value to show the clearing.
  dsp_EmitWriteMoveDestination(ctx, DSP_REG_B, dsp_EmitConst32(ctx, 0x800001));
  DspCompiledFunction function = fixture.Finish();

  DspCore* core = fixture.core();
  core->regs[DSP_REG_A0] = 0x777777;
  core->regs[DSP_REG_A2] = 0x12;
  core->regs[DSP_REG_B0] = 0x333333;
  core->address_mask = 0xFFFFFF;
  function(core);
  EXPECT_EQ(core->regs[DSP_REG_VBA], 0x001200u);
  EXPECT_EQ(core->regs[DSP_REG_SP], 0x3Fu);
  EXPECT_EQ(core->regs[DSP_REG_SR], 0xFBEFFFu);
  EXPECT_EQ(core->regs[DSP_REG_A1], 0x123456u);
  EXPECT_EQ(core->regs[DSP_REG_A0], 0x777777u);
  EXPECT_EQ(core->regs[DSP_REG_A2], 0x12u);
  EXPECT_EQ(core->regs[DSP_REG_B2], 0xFFu);
  EXPECT_EQ(core->regs[DSP_REG_B1], 0x800001u);
  EXPECT_EQ(core->regs[DSP_REG_B0], 0u);
}

TEST(RegisterCache, AddressRegistersFollowTheMaskAndSpKeepsItsCounterUnderTheExtension) {
  for (uint32_t extension = 0; extension < 2; ++extension) {
    EmitFixture fixture;
    EmitContext* ctx = fixture.Begin();
    // Set after Begin, which sets up the context, and before the write it applies to: 0x123456 &
    // 0xFFFF gives 0x3456.
    ctx->address_mask = 0xFFFF;
    dsp_EmitWriteRegister(ctx, DSP_REG_R0 + 1, dsp_EmitConst32(ctx, 0x123456));
    dsp_EmitWriteRegister(ctx, DSP_REG_SP, dsp_EmitConst32(ctx, 0xABCDEF));
    DspCompiledFunction function = fixture.Finish();
    DspCore* core = fixture.core();
    // Set only after the code is made, so the same code must choose the SP mask at run time.
    // Without the extension 0xABCDEF is cut to its low 6 bits, 0x2F; with it the whole value
    // stays.
    core->regs[DSP_REG_OMR] = extension ? kOmrStackExtension : 0;
    function(core);
    EXPECT_EQ(core->regs[DSP_REG_R0 + 1], 0x3456u);
    EXPECT_EQ(core->regs[DSP_REG_SP], extension ? 0xABCDEFu : 0x2Fu);
  }
}

TEST(RegisterCache, LongPairsReadLimitedAccumulators) {
  struct Case {
    // Selects the register pair. The rows use 0 for A10, 4 for A and 6 for AB.
    uint32_t lll;
    uint32_t a2, a1, a0, b2, b1, b0;
    uint32_t x_word, y_word;
    // Whether kSrLimit must be set in SR after the read.
    bool limit;
  };
  // A is in range when A2 only repeats the top bit of A1. 0x01:000000 is too large and becomes the
  // highest positive pair, 0x7FFFFF and 0xFFFFFF, while 0xFF:812345 passes unchanged. The A10 row
  // has A2 = 0x05, which would limit, but that pair is read raw. The AB row puts both accumulators
  // at the very edge of the range.
  const Case cases[] = {
      {6, 0x00, 0x7FFFFF, 0, 0xFF, 0x800000, 0, 0x7FFFFF, 0x800000, false},  // L:AB
      {4, 0x01, 0x000000, 0, 0, 0, 0, 0x7FFFFF, 0xFFFFFF, true},             // L:A, limited
      {4, 0xFF, 0x812345, 0x654321, 0, 0, 0, 0x812345, 0x654321, false},     // L:A in range
      {0, 0x05, 0x111111, 0x222222, 0, 0, 0, 0x111111, 0x222222, false},     // A10 unlimited
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lll);
    EmitFixture fixture;
    EmitContext* ctx = fixture.Begin();
    JitValue x_word = kJitNoValue, y_word = kJitNoValue;
    dsp_EmitReadLongPair(ctx, c.lll, &x_word, &y_word);
    // The two words are passed out through X0 and Y0, which are not among the accumulators being
    // read.
    dsp_EmitWriteRegister(ctx, DSP_REG_X0, x_word);
    dsp_EmitWriteRegister(ctx, DSP_REG_Y0, y_word);
    DspCompiledFunction function = fixture.Finish();
    DspCore* core = fixture.core();
    core->regs[DSP_REG_A2] = c.a2;
    core->regs[DSP_REG_A1] = c.a1;
    core->regs[DSP_REG_A0] = c.a0;
    core->regs[DSP_REG_B2] = c.b2;
    core->regs[DSP_REG_B1] = c.b1;
    core->regs[DSP_REG_B0] = c.b0;
    core->regs[DSP_REG_SR] = 0xC00300;
    function(core);
    EXPECT_EQ(core->regs[DSP_REG_X0], c.x_word);
    EXPECT_EQ(core->regs[DSP_REG_Y0], c.y_word);
    EXPECT_EQ((core->regs[DSP_REG_SR] & kSrLimit) != 0, c.limit);
  }
}

TEST(RegisterCache, HaltExitIsAPathOfItsOwn) {
  // R5 is dirty before the test and never written after it: the exit stores it on its path and
  // the code that goes on must still store it at the end.
  struct Case {
    // The value of halt_latch when the function is entered.
    uint8_t latch;
    // Whether a call out writes P memory before the check. The last case exits with the latch at
    // 0, so the tracked write alone is enough to cause it.
    bool change_p;
    bool exits;
  };
  const Case cases[] = {{0, false, false}, {1, false, true}, {0, true, true}};
  for (const Case& c : cases) {
    EmitFixture fixture;
    EmitContext* ctx = fixture.Begin();
    dsp_EmitWriteRegister(ctx, DSP_REG_R0 + 5, dsp_EmitConst32(ctx, 0x55));
    dsp_EmitAddCycles(ctx, 3);
    if (c.change_p) {
      dsp_EmitRoutineCall(
          ctx, [](DspCore* core, uint32_t) { dsp_WriteTracked(core, DSP_SPACE_P, 9, 0x123); },
          dsp_EmitConst32(ctx, 0));
    }
    // On exit pc becomes 0x21 and the function returns the 3 cycles counted so far. Otherwise the
    // code goes on, adds 4 for a total of 7, and stores 0x30 as pc.
    dsp_EmitHaltCheck(ctx, 0x21);
    dsp_EmitWriteRegister(ctx, DSP_REG_R0 + 6, dsp_EmitConst32(ctx, 0x66));
    dsp_EmitAddCycles(ctx, 4);
    dsp_EmitStorePc(ctx, dsp_EmitConst32(ctx, 0x30));
    DspCompiledFunction function = fixture.Finish();
    DspCore* core = fixture.core();
    core->halt_latch = c.latch;
    int32_t cycles = function(core);
    EXPECT_EQ(core->regs[DSP_REG_R0 + 5], 0x55u);
    // On the exit path R6 is never written, so it still holds the 0 of the newly created core.
    EXPECT_EQ(core->regs[DSP_REG_R0 + 6], c.exits ? 0u : 0x66u);
    EXPECT_EQ(core->pc, c.exits ? 0x21u : 0x30u);
    EXPECT_EQ(cycles, c.exits ? 3 : 7);
  }
}

}  // namespace

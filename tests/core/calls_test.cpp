// Host-to-guest calls: guest_CallWithArgs and the Lua text runner on the fixture Lua entry points.
#include "runtime/core/core.h"
#include "tests/fixtures/guest_memory.h"
#include "tests/fixtures/hook_recorder.h"
#include "tests/fixtures/module/fixture_module.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

constexpr uint32_t kStack = 0x200000;

// Two arguments fill the guest stack downwards from 0x200000: 12 at 0x1FFFFC, 30 at 0x1FFFF8 and
// the zero return slot at 0x1FFFF4, so the callee finds 30 at ESP + 4. The cdecl fixture returns
// one more than the sum: 30 + 12 + 1 = 43.
TEST(CallWithArgs, PushesLastFirstSetsEcxAndRestoresEsp) {
  kvtest::GuestMemory memory;
  guest_Context.ecx = 0;
  const uint32_t arguments[] = {30, 12};
  EXPECT_EQ(guest_CallWithArgs(kStack, kFixtureCallAddCdecl, 0xEC, 2, arguments), 43u);
  EXPECT_EQ(guest_Context.eax, 43u);
  EXPECT_EQ(guest_Context.ecx, 0xECu);
  EXPECT_EQ(guest_Context.esp, kStack);
  // The first argument lay at ESP + 4, above the 0 return slot.
  EXPECT_EQ(memory.ReadU32(kStack - 4), 12u);
  EXPECT_EQ(memory.ReadU32(kStack - 8), 30u);
  EXPECT_EQ(memory.ReadU32(kStack - 12), 0u);
}

TEST(CallWithArgs, EspReturnsToTheStackTopWhateverTheCalleeReleased) {
  kvtest::GuestMemory memory;
  const uint32_t arguments[] = {1, 2};
  guest_CallWithArgs(kStack, kFixtureAddStdcall, 0, 2, arguments);  // releases 8
  EXPECT_EQ(guest_Context.esp, kStack);
  // The stdcall call above ends at the stack top by itself, since its 4 + 8 released bytes undo
  // the 12 pushed. This callee does not balance the stack, so the check passes only if the caller
  // sets ESP back explicitly.
  guest_CallWithArgs(kStack, kFixtureStackCollapse, 0, 0, nullptr);  // leaves ESP low
  EXPECT_EQ(guest_Context.esp, kStack);
}

TEST(CallWithArgs, AddressWithoutRowCallsNothing) {
  kvtest::GuestMemory memory;
  // A nonzero start value shows that the failed lookup also writes 0 to EAX and does not merely
  // return it.
  guest_Context.eax = 0x77;
  // With the entry trace on, a function that was entered would raise recentFunctionCount, which
  // gives the zero below its meaning.
  guest_Context.entryTraceSwitch = 1;
  EXPECT_EQ(guest_CallWithArgs(kStack, kFixtureAddStdcall + 1, 0, 0, nullptr), 0u);
  EXPECT_EQ(guest_Context.eax, 0u);
  EXPECT_EQ(guest_Context.esp, kStack);
  EXPECT_EQ(guest_Context.recentFunctionCount, 0u) << "no function was entered";
}

// ---- guest_RunLuaText ----

constexpr uint32_t kLuaState = 0x100000;

class RunLuaText : public testing::Test {
 protected:
  void SetUp() override {
    // ESP lies 8 bytes above a 16-byte boundary, so rounding the scratch stack really changes the
    // address. The registers get recognisable values so that one left over from the Lua calls
    // shows up.
    guest_Context.esp = 0x300008;
    guest_Context.eax = 0xAAAA;
    guest_Context.ecx = 0xCCCC;
    guest_Context.ebx = 0xBBBB;
    guest_Context.currentFunction = 0x123450;
    state_ = memory_.At<FixtureLuaState>(kLuaState);
    state_->top = 5;
  }
  // Everything the snapshot holds is as before the run.
  void ExpectContextUntouched() {
    EXPECT_EQ(guest_Context.esp, 0x300008u);
    EXPECT_EQ(guest_Context.eax, 0xAAAAu);
    EXPECT_EQ(guest_Context.ecx, 0xCCCCu);
    EXPECT_EQ(guest_Context.ebx, 0xBBBBu);
    EXPECT_EQ(guest_Context.currentFunction, 0x123450u);
  }
  kvtest::GuestMemory memory_;
  FixtureLuaState* state_ = nullptr;
};

// With ESP at 0x300008 the scratch stack starts at 0x2FC008 rounded down to 0x2FC000. The top
// query then sees ESP at 0x2FBFF8, below one argument and the return slot.
TEST_F(RunLuaText, LoadsAndRunsTheTextUnderItsChunkNameOnAScratchStack) {
  const std::string text = "mods = { fast_travel = true }";
  EXPECT_TRUE(guest_RunLuaText(kLuaState, text.c_str()));

  EXPECT_EQ(state_->getTopCalls, 1u);
  EXPECT_EQ(state_->loadCalls, 1u);
  EXPECT_EQ(state_->callCalls, 1u);
  EXPECT_EQ(state_->setTopCalls, 1u);
  EXPECT_EQ(state_->topSet, 5u) << "the saved top is set back";
  EXPECT_EQ(std::string(state_->text), text);
  EXPECT_EQ(state_->textLength, text.size());
  EXPECT_EQ(std::string(state_->chunkName), "mod compatibility");
  EXPECT_EQ(state_->chunkNameAddress, state_->textAddress + text.size() + 1)
      << "the chunk name lies directly behind the text's terminating zero";
  // Scratch stack: (ESP - 0x4000) rounded down to 16; the query saw its argument and the slot.
  EXPECT_EQ(state_->getTopEsp, ((0x300008u - 0x4000u) & ~15u) - 8);
  // The 29 characters of this text ask for 93 bytes. The text with its zero and the chunk name
  // with its own zero take 30 + 18 = 48 of them.
  EXPECT_EQ(kvtest::ArenaLastRequest(), text.size() + 64);
  EXPECT_EQ(kvtest::ArenaLiveBlocks(), 0u) << "the text block is freed";
  EXPECT_TRUE(kvtest::HookCalls().empty());
  ExpectContextUntouched();
}

struct FailureCase {
  uint32_t loadStatus;
  uint32_t callStatus;
  uint32_t reportedStatus;
  uint32_t protectedCalls;
};
// GoogleTest finds this through argument-dependent lookup when it prints a parameter, so it has to
// stay in the namespace of its type.
void PrintTo(const FailureCase& c, std::ostream* out) {
  *out << "load " << c.loadStatus << " call " << c.callStatus;
}

class RunLuaTextFailure : public RunLuaText, public testing::WithParamInterface<FailureCase> {};

// The row {3, 2, 3, 0} arms both failures: load error 3 is reported, and the call that would give
// 2 never runs. The Lua top is set back and the text block freed on both failure paths.
TEST_P(RunLuaTextFailure, ReportsOnceAndSkipsTheCallAfterALoadError) {
  const FailureCase& c = GetParam();
  state_->loadStatus = c.loadStatus;
  state_->callStatus = c.callStatus;
  EXPECT_FALSE(guest_RunLuaText(kLuaState, "broken ="));
  ASSERT_EQ(kvtest::HookCalls().size(), 1u);
  const kvtest::HookCall& report = kvtest::HookCalls()[0];
  EXPECT_EQ(report.hook, "LuaErrorReport");
  EXPECT_EQ(report.values,
            (std::vector<uint32_t>{kLuaState, c.reportedStatus, state_->chunkNameAddress}));
  EXPECT_EQ(state_->callCalls, c.protectedCalls);
  EXPECT_EQ(state_->setTopCalls, 1u);
  EXPECT_EQ(kvtest::ArenaLiveBlocks(), 0u);
  ExpectContextUntouched();
}

INSTANTIATE_TEST_SUITE_P(Statuses, RunLuaTextFailure,
                         testing::Values(FailureCase{3, 0, 3, 0}, FailureCase{3, 2, 3, 0},
                                         FailureCase{0, 2, 2, 1}));

TEST_F(RunLuaText, NestedRunIsRefusedWithoutTouchingTheGuest) {
  // The fixture asks for a second run from inside the first. One load in total shows that the
  // inner request ended before it reached the Lua loader.
  state_->nestedRequest = 1;
  EXPECT_TRUE(guest_RunLuaText(kLuaState, "outer = true"));
  EXPECT_EQ(state_->nestedResult, 0u);
  EXPECT_EQ(state_->nestedUntouched, 1u);
  EXPECT_EQ(state_->loadCalls, 1u);
  // The busy mark is cleared afterwards.
  state_->nestedRequest = 0;
  EXPECT_TRUE(guest_RunLuaText(kLuaState, "again = true"));
}

struct RefusalCase {
  uint32_t luaState;
  uint32_t esp;
  bool arenaFailing;
  bool runs;
};
void PrintTo(const RefusalCase& c, std::ostream* out) {
  *out << "state 0x" << std::hex << c.luaState << " esp 0x" << c.esp
       << (c.arenaFailing ? " arena full" : "");
}

class RunLuaTextRange : public testing::TestWithParam<RefusalCase> {
 protected:
  kvtest::GuestMemory memory_;
};

TEST_P(RunLuaTextRange, RefusesOutsideTheStateAndStackWindows) {
  const RefusalCase& c = GetParam();
  guest_Context.esp = c.esp;
  kvtest::SetArenaFailing(c.arenaFailing);
  EXPECT_EQ(guest_RunLuaText(c.luaState, "x = 1"), c.runs);
  // The load counter is read only for states inside the window. Refusals caused by ESP or by a
  // full arena are still checked to have loaded nothing.
  if (c.luaState >= 0x10000 && c.luaState <= 0x3FFFF60) {
    EXPECT_EQ(memory_.At<FixtureLuaState>(c.luaState)->loadCalls, c.runs ? 1u : 0u);
  }
  EXPECT_EQ(guest_Context.esp, c.esp);
}

// The rows sit on both sides of each limit. States pass from 0x10000 to 0x3FFFF60, which is 0xA0
// bytes below 0x4000000, and ESP passes from 0x20000 to 0x3FFFFFF. The last row is in range on
// both counts and fails on the arena alone.
INSTANTIATE_TEST_SUITE_P(Windows, RunLuaTextRange,
                         testing::Values(RefusalCase{0x10000, 0x300000, false, true},
                                         RefusalCase{0xFFFF, 0x300000, false, false},
                                         RefusalCase{0x3FFFF60, 0x300000, false, true},
                                         RefusalCase{0x3FFFF61, 0x300000, false, false},
                                         RefusalCase{0x100000, 0x20000, false, true},
                                         RefusalCase{0x100000, 0x1FFFF, false, false},
                                         RefusalCase{0x100000, 0x3FFFFFF, false, true},
                                         RefusalCase{0x100000, 0x4000000, false, false},
                                         RefusalCase{0x100000, 0x300000, true, false}));

}  // namespace

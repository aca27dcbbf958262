// The Lua VM hooks: protected calls nested three deep in the fixture interpreter with errors that
// land in each of them, the depth limit, mismatched pops, the prototype guard, the script error
// report in the preview log and the post-Lua probe's exit.
#include <gtest/gtest.h>

#include <string>

#include "bench/testbench.h"
#include "runtime/hooks/hooks_internal.h"
#include "runtime/hooks/lua_internal.h"
#include "tests/fixtures/guest_memory.h"
#include "tests/fixtures/module/fixture_module.h"
#include "tests/fixtures/module/sites.h"
#include "tests/fixtures/preview_log_drain.h"
#include "tests/hooks/neighbour_doubles.h"

namespace {

constexpr uint32_t kState = 0x300000;
constexpr uint32_t kPlan = 0x301000;
constexpr uint32_t kStack = 0x8BFF00;
constexpr uint32_t kStrayBuffer = 0x302000;

const FixtureSite* Find(const char* hook, uint32_t site) {
  for (uint32_t i = 0; i < kFixtureSiteCount; ++i) {
    if (kFixtureSites[i].hook == std::string(hook) && kFixtureSites[i].site == site) {
      return &kFixtureSites[i];
    }
  }
  return nullptr;
}

class LuaProtectedCallTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(memory_.Ready());
    ASSERT_EQ(hook_LuaHostJmpDepth(), 0u);
    guest_Context.esp = kStack;
    guest_Context.ebx = 0x0B0B;
    guest_Context.esi = 0x0505;
    guest_Context.edi = 0x0D0D;
    guest_Context.ebp = 0x8BFF80;
    memory_.WriteU32(0, 0x5EC0);          // the head of the guest exception chain
    memory_.WriteU32(kState + 88, 0x77);  // the state's error jump record before the calls
  }
  void TearDown() override { EXPECT_EQ(hook_LuaHostJmpDepth(), 0u); }

  FixtureLuaJumpPlan* Run(uint32_t levels, uint32_t target, uint32_t status) {
    FixtureLuaJumpPlan* plan = memory_.At<FixtureLuaJumpPlan>(kPlan);
    *plan = FixtureLuaJumpPlan{};
    plan->levels = levels;
    plan->targetLevel = target;
    plan->status = status;
    plan->stray = kStrayBuffer;
    fixture_LuaProtectedCall(kState, kPlan);
    return plan;
  }

  kvtest::GuestMemory memory_;
};

TEST_F(LuaProtectedCallTest, ErrorsLandInTheProtectedCallOfTheirBuffer) {
  struct Case {
    const char* name;
    uint32_t target, status;
    uint32_t results[3];     // the status each level's protected call returned
    uint32_t depthAfter[3];  // jump records left after each returned
    uint32_t resumed[3];     // levels 1 and 2 resumed after their nested call
    uint32_t retailLongjmps;
  };
  const Case cases[] = {
      {"innermost", 3, 2, {0, 0, 2}, {0, 1, 2}, {0, 1, 1}, 0},
      {"middle", 2, 5, {0, 5, 0}, {0, 1, 0}, {0, 1, 0}, 0},
      {"outermost", 1, 3, {3, 0, 0}, {0, 0, 0}, {0, 0, 0}, 0},
      {"status 0 arrives as 1", 3, 0, {0, 0, 1}, {0, 1, 2}, {0, 1, 1}, 0},
      {"a buffer without a record", 0, 2, {0, 0, 0}, {0, 1, 2}, {0, 1, 1}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FixtureLuaJumpPlan* plan = Run(3, c.target, c.status);
    EXPECT_EQ(plan->entered, 3u);
    EXPECT_EQ(plan->retailLongjmp, c.retailLongjmps);
    for (uint32_t level = 0; level < 3; ++level) {
      SCOPED_TRACE(level + 1);
      EXPECT_EQ(plan->results[level], c.results[level]);
      EXPECT_EQ(plan->resumed[level], c.resumed[level]);
      if (level == 0 || c.resumed[level] != 0) {
        EXPECT_EQ(plan->depthAfter[level], c.depthAfter[level]);
      }
    }
    // Every level's stack is back where its protected call began, and the state's error jump
    // record is the one from before.
    EXPECT_EQ(plan->espAfter[0], kStack);
    EXPECT_EQ(guest_Context.esp, kStack);
    EXPECT_EQ(memory_.ReadU32(kState + 88), 0x77u);
  }
}

TEST_F(LuaProtectedCallTest, JumpRestoresTheRegistersOfTheGuestSetjmp) {
  const FixtureLuaJumpPlan* plan = Run(3, 1, 9);
  EXPECT_EQ(plan->results[0], 9u);
  EXPECT_EQ(guest_Context.eax, 9u);
  EXPECT_EQ(guest_Context.ebx, 0x0B0Bu);
  EXPECT_EQ(guest_Context.esi, 0x0505u);
  EXPECT_EQ(guest_Context.edi, 0x0D0Du);
  EXPECT_EQ(guest_Context.ebp, 0x8BFF80u);
  EXPECT_EQ(memory_.ReadU32(0), 0x5EC0u);
}

TEST_F(LuaProtectedCallTest, SixtyFifthCallIsRefusedWithTheMemoryErrorStatus) {
  for (uint32_t i = 0; i < kLuaHostJumpRecords; ++i) {
    ASSERT_NE(hook_LuaHostJmpPush(0x100000 + 16 * i), nullptr);
  }
  testing::internal::CaptureStderr();
  const FixtureLuaJumpPlan* plan = Run(1, 1, 2);
  const std::string lines = testing::internal::GetCapturedStderr();
  EXPECT_EQ(kvtest::PlainText(lines), "[LUA-HOST-JMP] protected-call depth overflow\n");
  EXPECT_EQ(plan->results[0], kLuaMemoryErrorStatus);
  EXPECT_EQ(plan->entered, 0u) << "the refused call ran its function";
  EXPECT_EQ(hook_LuaHostJmpDepth(), kLuaHostJumpRecords) << "the refused call's pop took a record";
  testing::internal::CaptureStderr();
  for (uint32_t i = kLuaHostJumpRecords; i > 0; --i) hook_LuaHostJmpPop(0x100000 + 16 * (i - 1));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(LuaProtectedCallTest, MismatchedPopCutsAtTheMatchingRecord) {
  struct Case {
    uint32_t popped;
    uint32_t depthAfter;
    const char* line;
  };
  const Case cases[] = {
      {0x30C, 2, ""},
      {0x30A, 0, "[LUA-HOST-JMP] pop mismatch expected=0000030A actual=0000030C depth=3\n"},
      {0x30B, 1, "[LUA-HOST-JMP] pop mismatch expected=0000030B actual=0000030C depth=3\n"},
      {0x30D, 3, "[LUA-HOST-JMP] pop mismatch expected=0000030D actual=0000030C depth=3\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.popped);
    for (uint32_t buffer : {0x30Au, 0x30Bu, 0x30Cu}) hook_LuaHostJmpPush(buffer);
    testing::internal::CaptureStderr();
    hook_LuaHostJmpPop(c.popped);
    EXPECT_EQ(kvtest::PlainText(testing::internal::GetCapturedStderr()), c.line);
    EXPECT_EQ(hook_LuaHostJmpDepth(), c.depthAfter);
    // A later pop of a dropped record finds nothing to drop.
    while (hook_LuaHostJmpDepth() != 0) hook_LuaHostJmpPop(0x30A + hook_LuaHostJmpDepth() - 1);
  }
}

TEST_F(LuaProtectedCallTest, PrototypeGuard) {
  struct Case {
    uint32_t prototype, codeSize, code, lastPc, usable;
  };
  const Case cases[] = {
      {0x310000, 16, 0x320000, 15, 1},
      {0x310000, 16, 0x320000, 16, 1},
      {0x310000, 16, 0x320000, 17, 0},           // past the code
      {0x310000, 0, 0x320000, 0, 0},             // no code
      {0x310000, 0x100000, 0x400000, 0, 1},      // the largest code
      {0x310000, 0x100001, 0x400000, 0, 0},      // too large
      {0x310000, 16, 0xFFF0, 0, 0},              // code below guest RAM
      {0x310000, 4, 0x3FFFFF0, 0, 1},            // code ending at the end of guest RAM
      {0x310000, 5, 0x3FFFFF0, 0, 0},            // code past it
      {0x3FFFFB8, 0, 0, 0, 0},                   // last prototype address, empty words
      {0x3FFFFB9, 16, 0x320000, 0, 0},           // prototype past the limit
      {0xF000, 16, 0x320000, 0, 0},              // prototype below guest RAM
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.prototype << " " << c.codeSize << " "
                                    << c.code << " " << c.lastPc);
    if (c.prototype >= 0x10000 && c.prototype <= 0x3FFFFB8) {
      memory_.WriteU32(c.prototype + 12, c.code);
      memory_.WriteU32(c.prototype + 44, c.codeSize);
    }
    EXPECT_EQ(hook_LuaSymbexecProtoCheck(c.prototype, c.lastPc), c.usable);
  }
  // The site skips the symbolic execution with result 27 only for an unusable prototype.
  guest_Context.esp = kStack;
  memory_.WriteU32(kStack + 4, 0x310000);
  memory_.WriteU32(kStack + 8, 0);
  memory_.WriteU32(0x310000 + 44, 0);
  guest_Context.eax = 5;
  const FixtureSite* site = Find("hook_LuaSymbexecProtoCheck", 0x1DDE70);
  ASSERT_NE(site, nullptr);
  site->run();
  EXPECT_EQ(fixture_SiteState.returned, 1u);
  EXPECT_EQ(guest_Context.eax, 27u);
  memory_.WriteU32(0x310000 + 12, 0x320000);
  memory_.WriteU32(0x310000 + 44, 8);
  guest_Context.eax = 5;
  site->run();
  EXPECT_EQ(fixture_SiteState.returned, 0u);
  EXPECT_EQ(guest_Context.eax, 5u);
}

TEST_F(LuaProtectedCallTest, CatalogueRowsRunTheProtectedCallAndTheLongjmp) {
  // The protected call's push row on a stack laid out as the site has it: the buffer's address
  // in the frame's first word, state, function and data above the frame.
  FixtureLuaJumpPlan* plan = memory_.At<FixtureLuaJumpPlan>(kPlan);
  *plan = FixtureLuaJumpPlan{};
  plan->levels = 1;
  plan->targetLevel = 0;
  plan->stray = kStrayBuffer;
  memory_.WriteU32(kStack, 0x303000);
  memory_.WriteU32(kStack + 0x34, kState);
  memory_.WriteU32(kStack + 0x38, kFixtureLuaNestingFunction);
  memory_.WriteU32(kStack + 0x3C, kPlan);
  guest_Context.eax = 0xFFFF;
  Find("hook_LuaHostJmpPush", 0x1DE970)->run();
  EXPECT_EQ(plan->entered, 1u);
  EXPECT_EQ(plan->retailLongjmp, 1u);
  EXPECT_EQ(guest_Context.eax, 0u);
  EXPECT_EQ(guest_Context.esp, kStack);
  EXPECT_EQ(hook_LuaHostJmpDepth(), 1u);
  Find("hook_LuaHostJmpPop", 0x1DE970)->run();
  EXPECT_EQ(hook_LuaHostJmpDepth(), 0u);
  // The longjmp row lets the retail body run for a buffer without a record.
  memory_.WriteU32(kStack + 4, kStrayBuffer);
  memory_.WriteU32(kStack + 8, 1);
  Find("hook_LuaHostLongjmp", 0x239390)->run();
  EXPECT_EQ(fixture_SiteState.returned, 0u);
  // The post-Lua probe covers the interpreter's whole range.
  const FixtureSite* probe = Find("hook_FrontendPostLuaProbe", 0x1EFFFF);
  ASSERT_NE(probe, nullptr);
  EXPECT_EQ(probe->function, 0x1D0000u);
  EXPECT_EQ(probe->kind, 2u);
}

// ---- The script error report ----

// The preview log drops a repeat of one format within a second; each report here comes two
// seconds after the one before.
uint64_t previewNowMs = 0;
uint64_t PreviewClock() {
  previewNowMs += 2000;
  return previewNowMs;
}

KV_CHILD_CASE(HookLuaErrorReport) {
  kvtest::GuestMemory memory;
  if (!memory.Ready() || !host_PreviewLogStart(L"preview")) return 3;
  host_SetPreviewLogClock(PreviewClock);
  const uint32_t state = 0x310000;
  const uint32_t top = 0x311000;
  memory.WriteU32(state + 8, top);
  // A string error value below the top: "bad argument" (12 characters).
  memory.WriteU32(top - 16, 4);
  memory.WriteU32(top - 8, 0x312000);
  memory.WriteU32(0x312000 + 12, 12);
  memory.Write(0x312000 + 16, "bad argument", 12);
  memory.Write(0x313000, "mission.lua", 12);
  hook_LuaErrorReport(state, 2, 0x313000);
  hook_LuaErrorReport(state, 3, 0);
  hook_LuaErrorReport(state, 0, 0x313000);       // no error: nothing
  hook_LuaErrorReport(0x3FFFFA1, 2, 0x313000);   // a state too high: nothing
  memory.WriteU32(top - 16, 3);                  // a number
  hook_LuaErrorReport(state, 4, 0x5000000);
  // A string value whose characters run past guest RAM is no string.
  memory.WriteU32(top - 16, 4);
  memory.WriteU32(0x312000 + 12, 0x4000000);
  hook_LuaErrorReport(state, 5, 0x313000);
  // An HQ voice request of this state is cancelled.
  hook_HqGuardState.owner = 0x500000;
  hook_HqGuardState.vm = state;
  hook_HqGuardState.voiceHandle = 0x1234;
  hook_LuaErrorReport(state, 2, 0);
  std::fprintf(stdout, "owner=%08X vm=%08X handle=%08X\n", hook_HqGuardState.owner,
               hook_HqGuardState.vm, hook_HqGuardState.voiceHandle);
  std::fflush(stdout);
  host_SetPreviewLogClock(nullptr);
  kvtest::StopPreviewLogWhenWritten(L"preview");
  return 0;
}

TEST(HookLuaError, ReportsEachFailedCallInThePreviewLog) {
  kvtest::TempFolder folder;
  const kvtest::ChildResult child = kvtest::RunChild(
      "HookLuaErrorReport", {{"KESTRION_DISABLE_PREVIEW_LOGS", std::nullopt}}, folder.Path());
  ASSERT_EQ(child.exitCode, 0u) << child.standardError;
  const std::string log = kvtest::PreviewLogText(folder.Join(L"preview").c_str());
  const char* const expected[] = {
      "vm=00310000 status=2 caller=mission.lua message=bad argument",
      "vm=00310000 status=3 caller=<script load> message=bad argument",
      "vm=00310000 status=4 caller=<invalid> message=<non-string error>",
      "vm=00310000 status=5 caller=mission.lua message=<non-string error>",
      "script-error vm=00310000 handle=00001234; cancelling recovery",
  };
  size_t from = 0;
  for (const char* line : expected) {
    const size_t at = log.find(line, from);
    EXPECT_NE(at, std::string::npos) << line << "\n" << log;
    if (at != std::string::npos) from = at;
  }
  EXPECT_EQ(log.find("status=0"), std::string::npos);
  EXPECT_EQ(log.find("vm=03FFFFA1"), std::string::npos);
  EXPECT_EQ(kvtest::PlainText(child.standardOutput), "owner=00000000 vm=00000000 handle=00000000\n");
}

// ---- The post-Lua probe ----

KV_CHILD_CASE(HookPostLuaProbe) {
  kvtest::GuestMemory memory;
  if (!memory.Ready()) return 3;
  hook_FrontendPostLuaProbe(0x1D0010);  // not armed: nothing
  if (!hook_PostLuaProbeArm(3) || hook_PostLuaProbeArm(5)) return 4;
  guest_Context.esp = 0x8BFF00;
  for (uint32_t i = 0; i < 3; ++i) {
    guest_Context.eax = 0xA0 + i;
    hook_FrontendPostLuaProbe(0x1D0100 + i);
  }
  return 5;  // not reached: the third probed call ends the process
}

TEST(HookPostLuaProbe, EndsTheRunWithItsOwnCodeAfterTheDump) {
  const kvtest::ChildResult child = kvtest::RunChild("HookPostLuaProbe");
  EXPECT_EQ(child.exitCode, 87u) << child.standardError;
  EXPECT_EQ(kvtest::PlainText(child.standardError),
            "[FRONTEND-POST-LUA-PROGRESS] index=0 va=001D0100\n"
            "[FRONTEND-POST-LUA-PROGRESS] index=1 va=001D0101\n"
            "[FRONTEND-POST-LUA-DUMP] target=3 observed=3 ring=3\n"
            "  [L000] va=001D0100 eax=000000A0 ebx=00000000 ecx=00000000 edx=00000000 "
            "esi=00000000 edi=00000000 ebp=00000000 esp=008BFF00\n"
            "  [L001] va=001D0101 eax=000000A1 ebx=00000000 ecx=00000000 edx=00000000 "
            "esi=00000000 edi=00000000 ebp=00000000 esp=008BFF00\n"
            "  [L002] va=001D0102 eax=000000A2 ebx=00000000 ecx=00000000 edx=00000000 "
            "esi=00000000 edi=00000000 ebp=00000000 esp=008BFF00\n");
}

}  // namespace

namespace {

// ---- The interpreter's traces ----

KV_CHILD_CASE(HookLuaTraces) {
  kvtest::GuestMemory memory;
  if (!memory.Ready()) return 2;
  guest_Context.esp = 0x8BF000;
  guest_Context.recentFunctionCount = 2;
  guest_Context.recentFunctions[0] = 0x1D1000;
  guest_Context.recentFunctions[1] = 0x1D2000;
  // The post-call ring: an invalid state, a state with an invalid call info, a sound one.
  const uint32_t state = 0x310000;
  memory.WriteU32(state + 8, 0x320040);
  memory.WriteU32(state + 12, 0x320020);
  memory.WriteU32(state + 20, 0x3FFFFFF0);  // a call info past guest RAM
  hook_LuaPoscallInvalidTrace(0x1DF0B0, 0x10, 1, 0);
  hook_LuaPoscallInvalidTrace(0x1DF0B0, state, 2, 0x320000);
  memory.WriteU32(state + 20, 0x340000);
  memory.WriteU32(0x340000 + 8, 0x77);
  hook_LuaPoscallInvalidTrace(0x1E0E10, state, 3, 0x320000);
  hook_LuaPoscallRingDumpAtExit();
  // Concatenation errors: the first 32.
  memory.WriteU32(0x350000, 3);
  memory.WriteU32(0x350008, 0x1234);
  for (int i = 0; i < 40; ++i) hook_LuaConcatErrorTrace(0x350000, 0x3FFFFFF8);
  // Buffer growth of 1 MiB and more, with the functions entered last.
  memory.WriteU32(0x360000, 0x361000);
  memory.WriteU32(0x360004, 0x80000);
  memory.WriteU32(0x360008, 0x7FFF0);
  hook_LuaBufferGrowTrace(0x360000, 0xFFFFF);
  hook_LuaBufferGrowTrace(0x360000, 0x100000);
  // The lexer trace through the probe's entry site.
  memory.WriteU32(0x8BF004, 0x3FFFFFFF);
  memory.WriteU32(0x8BF008, 16);
  memory.WriteU32(0x8BF00C, 0x1000000);
  hook_FrontendPostLuaProbe(0x1E3800);
  memory.WriteU32(0x8BF004, state);
  hook_FrontendPostLuaProbe(0x1DE970);
  hook_FrontendPostLuaProbe(0x1D5555);
  // The symbolic execution of an invalid prototype; the register trace of another state.
  hook_LuaSymbexecTrace(0x1DE000, 0x3FFFFF00, 3, 1);
  hook_LuaVmRegisterTrace(1, state, 0, 0);
  return 0;
}

TEST(HookLuaTraces, LinesOfTheSwitchedTracesOnly) {
  const kvtest::ChildResult quiet = kvtest::RunChild("HookLuaTraces");
  ASSERT_EQ(quiet.exitCode, 0u);
  EXPECT_EQ(kvtest::PlainText(quiet.standardError), "");
  const kvtest::ChildResult child = kvtest::RunChild(
      "HookLuaTraces", {{"KESTRION_TRACE_LUA_POSCALL_SITES", ""},
                        {"KESTRION_TRACE_LUA_ERROR", ""},
                        {"KESTRION_TRACE_LUA_CORRUPTION", ""},
                        {"KESTRION_TRACE_LUA_LEX", ""},
                        {"KESTRION_TRACE_LUA_SYMBEXEC", ""},
                        {"KESTRION_TRACE_LUA_VM_REGISTERS", ""}});
  ASSERT_EQ(child.exitCode, 0u);
  std::string concat;
  for (int i = 0; i < 32; ++i) concat += "[LUA CONCAT ERROR] first=3:00001234 second=-\n";
  EXPECT_EQ(kvtest::PlainText(child.standardError),
            "[LUA-POSCALL-INVALID] site=001DF0B0 L=00000010 ci=00000000 wanted=1 first=00000000\n"
            "[LUA-POSCALL-CORRUPT] site=001DF0B0 L=00310000 ci=3FFFFFF0 wanted=2 first=00320000\n"
            "[LUA-POSCALL-RING] count=3\n"
            "  [P000] site=001DF0B0 L=00000010 wanted=1 first=00000000 top=00000000 "
            "base=00000000 ci=00000000 ci_base=00000000 ci_state=00000000\n"
            "  [P001] site=001DF0B0 L=00310000 wanted=2 first=00320000 top=00320040 "
            "base=00320020 ci=3FFFFFF0 ci_base=00000000 ci_state=00000000\n"
            "  [P002] site=001E0E10 L=00310000 wanted=3 first=00320000 top=00320040 "
            "base=00320020 ci=00340000 ci_base=00000000 ci_state=00000077\n" +
                concat +
                "[LUA-BUFFER-GROW] buffer=00360000 data=00361000 capacity=524288 "
                "desired=1048576 current=524272\n"
                "  lua-grow-recent[-1]=001D2000\n"
                "  lua-grow-recent[-2]=001D1000\n"
                "[LUA ALLOC BADARGS] from=00000000 block=3FFFFFFF old=16 new=16777216\n"
                "[LUA LIGHT] rawprotected from=001E3800 L=00310000\n"
                "[LUA-SYMBEXEC] caller=001DE000 proto=3FFFFF00 lastpc=3 reg=1 invalid-proto\n");
}

}  // namespace

// System threads run inline: the first routine is the game's main thread (the stack comes back
// where it was), later ones are workers whose registers never leak into the caller; handles,
// unresolved routines, termination and yield.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "runtime/core/core.h"
#include "runtime/kernel/kernel.h"
#include "tests/fixtures/guest_memory.h"
#include "tests/fixtures/module/fixture_module.h"
#include "tests/kernel/service_fixture.h"

namespace {

using ::testing::HasSubstr;

constexpr uint32_t kCreateThread = 255;
constexpr uint32_t kHandleOut = 0x40000;

class SystemThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(memory.Ready());
    kvtest::ResetKernelServices();
  }
  // PsCreateSystemThreadEx with the given routine and start contexts.
  uint32_t Create(uint32_t routine, uint32_t context1, uint32_t context2) {
    return kvtest::CallBridge(kCreateThread,
                              {kHandleOut, 0, 0x4000, 0, 0, context1, context2, 0, 0, routine});
  }
  kvtest::GuestMemory memory;
};

// Every guest register the snapshot carries, besides EAX (the bridge's result).
void ExpectSameStateButEax(const GuestContextSnapshot& before, const GuestContextSnapshot& after) {
  constexpr size_t kStateBytes = offsetof(GuestContextSnapshot, currentFunction) + 4;
  GuestContextSnapshot a{}, b{};
  std::memcpy(&a, &before, kStateBytes);
  std::memcpy(&b, &after, kStateBytes);
  a.eax = b.eax = 0;
  EXPECT_EQ(std::memcmp(&a, &b, kStateBytes), 0);
  EXPECT_EQ(std::memcmp(a.xmm, b.xmm, sizeof(a.xmm)), 0);
  EXPECT_EQ(std::memcmp(a.x87, b.x87, sizeof(a.x87)), 0);
  EXPECT_EQ(a.x87ControlWord, b.x87ControlWord);
  EXPECT_EQ(a.currentFunction, b.currentFunction);
  EXPECT_EQ(after.esp, before.esp);
  EXPECT_EQ(after.ebx, before.ebx);
  EXPECT_EQ(after.ebp, before.ebp);
}

TEST_F(SystemThreadTest, FirstRoutineIsTheMainThreadAndTheStackComesBack) {
  memory.WriteU32(kHandleOut, 0);
  const uint32_t esp = guest_Context.esp;
  testing::internal::CaptureStderr();
  const uint32_t eax = Create(kFixtureAddStdcall, 40, 2);
  const std::string output = testing::internal::GetCapturedStderr();
  EXPECT_EQ(eax, 0u);
  EXPECT_EQ(guest_Context.esp, esp);  // the call popped its 40 argument bytes, nothing more
  EXPECT_EQ(memory.ReadU32(kHandleOut), kSystemThreadHandle);
  EXPECT_EQ(xbox_SystemThreadCount(), 1u);
  EXPECT_THAT(output, HasSubstr("  [KERNEL] PsCreateSystemThreadEx #1: routine=0x00011000 "
                                "ctx1=0x00000028 ctx2=0x00000002\n"));
  // The routine's own result (40 + 2) is reported, then EAX becomes the status.
  EXPECT_THAT(output, HasSubstr("  [KERNEL] PsCreateSystemThreadEx: main thread returned "
                                "(g_eax=0x0000002A)\n"));
}

TEST_F(SystemThreadTest, WorkersThatClobberEveryRegisterLeaveTheCallerIntact) {
  Create(kFixtureIncrementStdcall, 1, 0);  // the main thread
  const uint32_t clobberAll =
      kvtest::InstallThunkRoutine(kvtest::kFirstRoutineSlot, &kvtest::ClobberEverythingRoutine, 4);
  struct Case {
    const char* name;
    uint32_t routine, context1, context2;
  };
  const Case cases[] = {
      // A translated routine that overwrites EBX, ESI, EDI and EAX and pops only its return slot.
      {"clobbering routine", kFixtureClobberRegisters, 7, 8},
      // A routine that calls another indirectly; the callee overwrites every register, ESP,
      // x87, XMM and MMX state included.
      {"indirect caller", kFixtureIndirectCaller, clobberAll, 0x1234},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GuestContext& g = guest_Context;
    g.ebx = 0x0B0B0B0B;
    g.ecx = 0x0C0C0C0C;
    g.edx = 0x0D0D0D0D;
    g.esi = 0x51515151;
    g.edi = 0xD1D1D1D1;
    g.ebp = 0x8B0000;
    g.x87[0] = 2.5;
    g.x87Top = 7;
    std::memset(g.xmm, 0x33, sizeof(g.xmm));
    g.mm[1] = 0x1111;
    g.currentFunction = 0x00123450;
    const uint32_t esp = g.esp;
    // The state just before the bridge runs: after the dispatcher popped the return slot.
    GuestContextSnapshot before;
    guest_SaveContext(&before);
    testing::internal::CaptureStderr();
    EXPECT_EQ(Create(c.routine, c.context1, c.context2), 0u);
    const std::string output = testing::internal::GetCapturedStderr();
    GuestContextSnapshot after;
    guest_SaveContext(&after);
    EXPECT_EQ(g.esp, esp);
    ExpectSameStateButEax(before, after);
    char running[96];
    std::snprintf(running, sizeof(running),
                  "  [KERNEL] PsCreateSystemThreadEx: running worker 0x%08X (ctx=0x%08X)\n",
                  c.routine, c.context1);
    EXPECT_THAT(output, HasSubstr(running));
    EXPECT_THAT(output, HasSubstr("  [KERNEL] PsCreateSystemThreadEx: worker returned\n"));
  }
  EXPECT_EQ(xbox_SystemThreadCount(), 3u);
  // The callee of the indirect caller did run (its pops balanced through the thunk slot).
  EXPECT_EQ(xbox_ThunkSlots.callCount, 4);
}

TEST_F(SystemThreadTest, RoutinesThatCannotRunStillCountAndAnswerZero) {
  struct Case {
    uint32_t routine;
    uint32_t handlePointer;
    const char* line;  // expected in the output, or null
  };
  const Case cases[] = {
      {0, kHandleOut, nullptr},  // no routine: nothing runs
      {0x00013370, kHandleOut,
       "  [KERNEL] PsCreateSystemThreadEx: start routine 0x00013370 not found in dispatch!\n"},
      // The thunk range is not a place threads start from.
      {kKernelThunkBase + 4 * 5, 0, "start routine 0xFE000014 not found in dispatch!"},
  };
  uint32_t count = 0;
  for (const Case& c : cases) {
    memory.WriteU32(kHandleOut, 0x77);
    const uint32_t esp = guest_Context.esp;
    testing::internal::CaptureStderr();
    const uint32_t eax =
        kvtest::CallBridge(kCreateThread, {c.handlePointer, 0, 0, 0, 0, 1, 2, 0, 0, c.routine});
    const std::string output = testing::internal::GetCapturedStderr();
    EXPECT_EQ(eax, 0u);
    EXPECT_EQ(guest_Context.esp, esp);
    EXPECT_EQ(xbox_SystemThreadCount(), ++count);
    EXPECT_EQ(memory.ReadU32(kHandleOut), c.handlePointer ? kSystemThreadHandle : 0x77u);
    if (c.line) {
      EXPECT_THAT(output, HasSubstr(c.line));
    }
  }
  // Only the first call ever is the main thread: a later routine runs as a worker.
  testing::internal::CaptureStderr();
  Create(kFixtureIncrementStdcall, 5, 0);
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              HasSubstr("running worker 0x00011100 (ctx=0x00000005)"));
}

TEST_F(SystemThreadTest, TerminationReportsAndYieldAnswersZero) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(kvtest::CallBridge(258, {0xC0DE0001}), 0xC0DE0001u);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "  [KERNEL] PsTerminateSystemThread: status=0xC0DE0001\n");
  guest_Context.eax = 9;
  EXPECT_EQ(kvtest::CallBridge(238, {}), 0u);
}

// The native table's host threads: a real thread runs the routine with its start contexts.
void HostRoutine(void* context1, void* context2) {
  *static_cast<uint32_t*>(context1) = 0x600D + *static_cast<uint32_t*>(context2);
}

TEST(HostSystemThreads, ThreadRunsTheRoutineAndRefusesMissingArguments) {
  uint32_t result = 0, add = 5;
  void* handle = nullptr;
  uint32_t id = 0;
  ASSERT_EQ(PsCreateSystemThreadEx(&handle, 0, 0, 0, &id, &result, &add, 0, 0, &HostRoutine), 0u);
  ASSERT_NE(handle, nullptr);
  EXPECT_NE(id, 0u);
  EXPECT_EQ(xbox_HandleWait(handle, 0, nullptr), 0u);
  EXPECT_EQ(result, 0x6012u);
  CloseHandle(static_cast<HANDLE>(handle));
  EXPECT_EQ(PsCreateSystemThreadEx(nullptr, 0, 0, 0, nullptr, nullptr, nullptr, 0, 0, &HostRoutine),
            kStatusInvalidParameter);
  EXPECT_EQ(PsCreateSystemThreadEx(&handle, 0, 0, 0, nullptr, nullptr, nullptr, 0, 0, nullptr),
            kStatusInvalidParameter);
}

TEST(HostSystemThreads, PriorityIncrementsMapToHostPriorities) {
  void* thread = nullptr;
  ASSERT_EQ(NtDuplicateObject(GetCurrentThread(), &thread, 2), 0u);
  struct Case {
    int32_t increment;
    int32_t reported;
  };
  const Case cases[] = {{-20, -15}, {-14, -2}, {-3, -2}, {-2, -2}, {-1, -1},
                        {0, 0},     {1, 1},    {2, 2},   {3, 15},  {16, 15}};
  int32_t previous = xbox_ThreadBasePriorityQuery(thread);
  for (const Case& c : cases) {
    EXPECT_EQ(KeSetBasePriorityThread(thread, c.increment), previous) << c.increment;
    previous = xbox_ThreadBasePriorityQuery(thread);
    EXPECT_EQ(previous, c.reported) << c.increment;
  }
  KeSetBasePriorityThread(thread, 0);
  CloseHandle(static_cast<HANDLE>(thread));
}

}  // namespace

// The delay service: slices of at most 16 ms with the host service callback before and after
// each, interval forms, alertable delays that deliver one queued guest APC (or end on a host
// APC), the stall, and the I/O completion dispatch.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/core/core.h"
#include "runtime/kernel/kernel.h"
#include "tests/fixtures/guest_memory.h"
#include "tests/fixtures/module/event_routines.h"
#include "tests/fixtures/module/fixture_module.h"
#include "tests/bench/testbench.h"
#include "tests/kernel/service_fixture.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

constexpr uint32_t kDelay = 99;
constexpr uint32_t kIntervalAddress = 0x40000;

// Each test starts with reset kernel services, whose callback log is read through
// ServiceCallTimes. Most tests also create a SteppedDelayClock, which records the slices slept, so
// slices and callbacks can be compared exactly; the host tests measure real time instead.
class DelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(memory.Ready());
    kvtest::ResetKernelServices();
  }
  // The callback is shared by the whole process, so one installed by a test must not outlive it.
  void TearDown() override { xbox_SetDelayServiceCallback(nullptr); }
  // The delay bridge with an interval in guest memory.
  uint32_t Delay(uint32_t alertable, int64_t interval) {
    // The bridge receives the interval by address, as a signed 64-bit value in units of 100 ns.
    // Negative is relative, positive is an absolute system time.
    std::memcpy(memory.At(kIntervalAddress), &interval, 8);
    return kvtest::CallBridge(kDelay, {1, alertable, kIntervalAddress});
  }
  kvtest::GuestMemory memory;
};

TEST_F(DelayTest, IntervalsSleepInSlicesWithTheCallbackAroundEach) {
  struct Case {
    const char* name;
    int64_t interval;
    bool absoluteFromNow;  // interval is added to the clock's system time
    std::vector<uint32_t> slices;
  };
  // At 10000 units per millisecond, -250000 is 25 ms and splits into 16 + 9. Relative intervals
  // are raised to at least 1 ms, whereas 0.5 ms ahead in absolute time is cut to 0 ms and sleeps
  // no slice.
  const Case cases[] = {
      {"relative 100 ns is 1 ms", -1, false, {1}},
      {"relative 25 ms", -250000, false, {16, 9}},
      {"relative 16 ms exactly", -160000, false, {16}},
      {"relative 40 ms", -400000, false, {16, 16, 8}},
      {"zero is 1 ms", 0, false, {1}},
      {"absolute 20 ms ahead", 200000, true, {16, 4}},
      {"absolute 0.5 ms ahead is 0 ms", 5000, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::SteppedDelayClock clock;
    const int64_t interval = c.absoluteFromNow ? clock.SystemTime() + c.interval : c.interval;
    EXPECT_EQ(Delay(0, interval), 0u);
    EXPECT_EQ(clock.Slices(), c.slices);
    // Once before and once after every slice, and the final check before returning.
    EXPECT_EQ(kvtest::ServiceCallTimes().size(), 2 * c.slices.size() + 1);
  }
}

TEST_F(DelayTest, AbsoluteTimeInThePastReturnsAtOnceWithoutTheCallback) {
  kvtest::SteppedDelayClock clock;
  // Covers a time long gone, one 1 ms ago and exactly now. All three return before the service
  // callback, unlike a time 0.5 ms ahead, which still calls it once.
  for (int64_t interval : {int64_t{1}, clock.SystemTime() - 10000, clock.SystemTime()}) {
    EXPECT_EQ(Delay(1, interval), 0u) << interval;
  }
  EXPECT_TRUE(clock.Slices().empty());
  EXPECT_TRUE(kvtest::ServiceCallTimes().empty());
}

TEST_F(DelayTest, NullIntervalIsAnInvalidParameter) {
  kvtest::SteppedDelayClock clock;
  // Address 0 in the guest must end in the same status as a null pointer passed directly.
  EXPECT_EQ(kvtest::CallBridge(kDelay, {1, 0, 0}), kStatusInvalidParameter);
  EXPECT_EQ(xbox_DelayThread(false, nullptr), kStatusInvalidParameter);
  EXPECT_TRUE(kvtest::ServiceCallTimes().empty());
}

TEST_F(DelayTest, ZeroMillisecondsCallsTheCallbackOnce) {
  kvtest::SteppedDelayClock clock;
  EXPECT_EQ(xbox_DelayWithHostService(0, false), 0u);
  EXPECT_EQ(kvtest::ServiceCallTimes().size(), 1u);
  EXPECT_TRUE(clock.Slices().empty());
}

TEST_F(DelayTest, HostApcEndsOnlyAnAlertableSleep) {
  struct Case {
    bool alertable;
    uint32_t status;
    std::vector<uint32_t> slices;
  };
  // 50 ms would be 16 + 16 + 16 + 2. With the APC in the second slice, the alertable sleep stops
  // after two.
  const Case cases[] = {{true, kStatusAlerted, {16, 16}}, {false, 0, {16, 16, 16, 2}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.alertable);
    kvtest::SteppedDelayClock clock;
    // The index counts from 0, so 1 is the second slice.
    clock.ApcDuringSleep(1);
    EXPECT_EQ(xbox_DelayWithHostService(50, c.alertable), c.status);
    EXPECT_EQ(clock.Slices(), c.slices);
    // An alerted delay leaves out the final call: 2 * 2 = 4, against 2 * 4 + 1 = 9 for the full
    // sleep.
    EXPECT_EQ(kvtest::ServiceCallTimes().size(), 2 * c.slices.size() + (c.status ? 0 : 1));
  }
}

// The host clock under Wine: the delay takes at least its time, the callback brackets slices.
uint32_t hostCallbackCalls = 0;
void CountHostCalls() {
  ++hostCallbackCalls;
}

TEST_F(DelayTest, HostClockDelayTakesAtLeastItsTime) {
  xbox_SetDelayServiceCallback(&CountHostCalls);
  hostCallbackCalls = 0;
  LARGE_INTEGER frequency, start, end;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&start);
  EXPECT_EQ(Delay(0, -250000), 0u);  // 25 ms
  QueryPerformanceCounter(&end);
  EXPECT_GE((end.QuadPart - start.QuadPart) * 1000 / frequency.QuadPart, 25);
  // 25 ms needs at least 16 + 9, and two slices make 2 * 2 + 1 calls. The total is odd for any
  // number of slices, because the final call has no partner.
  EXPECT_GE(hostCallbackCalls, 5u);  // at least two slices
  EXPECT_EQ(hostCallbackCalls % 2, 1u);
}

void CALLBACK MarkHostApc(ULONG_PTR flag) {
  *reinterpret_cast<int*>(flag) = 1;
}

TEST_F(DelayTest, QueuedHostApcEndsAnAlertableHostDelay) {
  int ran = 0;
  // Windows runs a user APC only while its thread waits alertably, so queuing it to the current
  // thread leaves it pending until the delay below.
  ASSERT_NE(QueueUserAPC(&MarkHostApc, GetCurrentThread(), reinterpret_cast<ULONG_PTR>(&ran)), 0u);
  EXPECT_EQ(xbox_DelayWithHostService(5000, true), kStatusAlerted);
  EXPECT_EQ(ran, 1);
}

TEST_F(DelayTest, AlertableDelayDeliversOneQueuedGuestApcWithoutSleeping) {
  kvtest::SteppedDelayClock clock;
  // The routine releases 12 bytes, matching the three arguments an APC gets: the two queued values
  // and a 0.
  const uint32_t routine =
      kvtest::InstallThunkRoutine(kvtest::kFirstRoutineSlot, &kvtest::RecordingRoutine<3>, 12);
  ASSERT_TRUE(guest_QueueApc(routine, 0xC0C0, 0x50000));
  ASSERT_TRUE(guest_QueueApc(routine, 0xC0C1, 0x50010));
  // A marker that shows the registers are as before once the APC has run.
  guest_Context.ebx = 0xB1B1;
  const uint32_t esp = guest_Context.esp;
  testing::internal::CaptureStderr();
  EXPECT_EQ(Delay(1, -100000), kStatusAlerted);
  const std::string output = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(clock.Slices().empty());
  EXPECT_TRUE(kvtest::ServiceCallTimes().empty());
  ASSERT_EQ(kvtest::RoutineCalls().size(), 1u);
  EXPECT_THAT(kvtest::RoutineCalls()[0].arguments, ElementsAre(0xC0C0u, 0x50000u, 0u));
  EXPECT_EQ(guest_Context.esp, esp);
  EXPECT_EQ(guest_Context.ebx, 0xB1B1u);
  EXPECT_THAT(output, HasSubstr("[GUEST-APC] delivered routine=FE0004B0\n"));
  EXPECT_THAT(output, ::testing::Not(HasSubstr("stack mismatch")));

  // A delay that is not alertable leaves the second APC queued and sleeps.
  EXPECT_EQ(Delay(0, -10000), 0u);
  // Still one call, so the second APC was neither delivered nor dropped.
  EXPECT_EQ(kvtest::RoutineCalls().size(), 1u);
  EXPECT_THAT(clock.Slices(), ElementsAre(1u));
  // The next alertable delay takes it.
  EXPECT_EQ(Delay(1, -10000), kStatusAlerted);
  ASSERT_EQ(kvtest::RoutineCalls().size(), 2u);
  EXPECT_THAT(kvtest::RoutineCalls()[1].arguments, ElementsAre(0xC0C1u, 0x50010u, 0u));
  // With the ring empty an alertable delay sleeps.
  EXPECT_EQ(Delay(1, -10000), 0u);
  // The clock keeps its slices over the whole test: one from the delay that was not alertable and
  // one from this last delay.
  EXPECT_THAT(clock.Slices(), ElementsAre(1u, 1u));
}

TEST_F(DelayTest, UnbalancedAndUnresolvedApcsAreReportedAndRepaired) {
  kvtest::SteppedDelayClock clock;
  // Pops 4 bytes too few: the stack is put back from the saved context.
  const uint32_t shortPop =
      kvtest::InstallThunkRoutine(kvtest::kFirstRoutineSlot, &kvtest::RecordingRoutine<3>, 8);
  ASSERT_TRUE(guest_QueueApc(shortPop, 1, 2));
  // An APC whose routine cannot be found is still taken from the ring and ends its delay as
  // alerted.
  ASSERT_TRUE(guest_QueueApc(kFixtureMissingRoutine, 3, 4));
  const uint32_t esp = guest_Context.esp;
  testing::internal::CaptureStderr();
  EXPECT_EQ(Delay(1, -10000), kStatusAlerted);
  EXPECT_EQ(guest_Context.esp, esp);
  EXPECT_EQ(Delay(1, -10000), kStatusAlerted);
  EXPECT_EQ(guest_Context.esp, esp);
  const std::string output = testing::internal::GetCapturedStderr();
  char mismatch[128];
  // Here esp dates from before the delay's own three arguments, so inside the bridge the stack
  // stands at esp - 12. Releasing 8 bytes instead of 12 leaves it 4 lower, at esp - 16.
  std::snprintf(mismatch, sizeof(mismatch),
                "[GUEST-APC] stack mismatch routine=FE0004B0 expected=%08X got=%08X\n", esp - 12,
                esp - 16);
  EXPECT_THAT(output, HasSubstr(mismatch));
  EXPECT_THAT(output, HasSubstr("[GUEST-APC] unresolved routine=000120C0\n"));
  EXPECT_TRUE(clock.Slices().empty());
}

TEST_F(DelayTest, StallBusyWaitsAndAnswersZero) {
  guest_Context.eax = 7;
  EXPECT_EQ(kvtest::CallBridge(151, {0}), 0u);
  LARGE_INTEGER frequency, start, end;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&start);
  EXPECT_EQ(kvtest::CallBridge(151, {2000}), 0u);
  QueryPerformanceCounter(&end);
  // The stall argument is in microseconds, hence the factor of 1000000. Only a lower bound is
  // checked, as the host may take longer.
  EXPECT_GE((end.QuadPart - start.QuadPart) * 1000000 / frequency.QuadPart, 2000);
}

TEST_F(DelayTest, CompletionDispatchPassesErrorCodeInformationAndStatusBlock) {
  // The recording DPC routine takes four arguments and sees (error code, information, status
  // block, ...); the record lies where the information points.
  constexpr uint32_t kStatusBlock = 0x48000;
  // The information word serves as the routine's second argument, which is where the recording
  // routine writes its record.
  constexpr uint32_t kRecord = 0x49000;
  struct Case {
    uint32_t status;
    uint32_t errorCode;
  };
  // Status 0x103 is passed on as error 0, although the full table maps it to 997. The warning
  // 0x80000006 is translated to 18, and an unknown status becomes 317.
  const Case cases[] = {{0, 0},           {0x103, 0},         {0x80000006, 18}, {0xC0000034, 2},
                        {0xC0000011, 38}, {0xC0000120, 1223}, {0xC0000999, 317}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // Clearing the record for each row makes a call count of exactly 1 meaningful.
    std::memset(memory.At(kRecord), 0, sizeof(FixtureEventRecord));
    memory.WriteU32(kStatusBlock, c.status);
    memory.WriteU32(kStatusBlock + 4, kRecord);
    const uint32_t esp = guest_Context.esp;
    testing::internal::CaptureStderr();
    EXPECT_EQ(kvtest::CallBridge(232, {kFixtureRecordingDpc, kStatusBlock, 0}), 0u);
    const std::string output = testing::internal::GetCapturedStderr();
    const auto* record = memory.At<FixtureEventRecord>(kRecord);
    EXPECT_EQ(record->calls, 1u);
    EXPECT_EQ(record->object, c.errorCode);
    EXPECT_EQ(record->argument1, kStatusBlock);
    // It releases 16 bytes where 12 were pushed: reported, and the stack is reset.
    EXPECT_EQ(guest_Context.esp, esp);
    EXPECT_THAT(output, HasSubstr("[GUEST-APC] completion stack mismatch routine=00012040"));
  }
  // The thunk range is not asked for completion routines.
  testing::internal::CaptureStderr();
  // 0xFE0004B4 is the address of slot 301 and thus within the thunk range, yet it is reported as
  // unresolved.
  EXPECT_EQ(kvtest::CallBridge(232, {kKernelThunkBase + 4 * 301, kStatusBlock, 0}), 0u);
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              HasSubstr("[GUEST-APC] unresolved I/O completion routine=FE0004B4\n"));
}

TEST(StatusMaps, ShortAndFullTablesAnswerTheirCodes) {
  struct Case {
    uint32_t status;
    uint32_t shortCode;
    uint32_t fullCode;
  };
  // 317 is the answer for a status a table does not know. The short table knows fewer, so
  // 0x80000006 gives 317 there and 18 in the full one; ordinal 301 answers from the short table.
  const Case cases[] = {
      {0x00000000, 0, 0},      {0x00000103, 317, 997},  {0x80000005, 317, 234},
      {0x80000006, 317, 18},   {0xC0000001, 317, 31},   {0xC0000002, 317, 120},
      {0xC0000008, 6, 6},      {0xC000000D, 87, 87},    {0xC000000F, 317, 2},
      {0xC0000011, 317, 38},   {0xC0000017, 8, 8},      {0xC0000021, 317, 1455},
      {0xC0000022, 5, 5},      {0xC0000034, 2, 2},      {0xC0000035, 317, 183},
      {0xC000003A, 3, 3},      {0xC000009A, 317, 1450}, {0xC00000BB, 317, 50},
      {0xC0000120, 317, 1223}, {0x12345678, 317, 317},
  };
  kvtest::GuestMemory memory;
  ASSERT_TRUE(memory.Ready());
  kvtest::ResetKernelServices();
  for (const Case& c : cases) {
    EXPECT_EQ(RtlNtStatusToDosError(c.status), c.shortCode) << std::hex << c.status;
    EXPECT_EQ(xbox_StatusToErrorCode(c.status), c.fullCode) << std::hex << c.status;
    EXPECT_EQ(kvtest::CallBridge(301, {c.status}), c.shortCode) << std::hex << c.status;
  }
}

}  // namespace

namespace {

KV_CHILD_CASE(KernelDelayTrace) {
  kvtest::GuestMemory memory;
  kvtest::ResetKernelServices();
  kvtest::SteppedDelayClock clock;
  // Fixed values for the function and EBP, which the trace lines have to show.
  guest_Context.currentFunction = 0x00156780;
  guest_Context.ebp = 0x8BFF00;
  for (int64_t interval : {int64_t{-10000}, int64_t{-20000}, int64_t{-30000}}) {
    std::memcpy(memory.At(kIntervalAddress), &interval, 8);
    kvtest::CallBridge(kDelay, {1, 0, kIntervalAddress});
  }
  return 0;
}

TEST(DelayTrace, TraceLinesStopAtTheDumpLimit) {
  const kvtest::ChildResult r = kvtest::RunChild(
      "KernelDelayTrace", {{"KESTRION_TRACE_DELAYS", "1"}, {"KESTRION_TRACE_DELAY_DUMP_AT", "2"}});
  // Reaching this limit only silences the trace; the child finishes its delays and exits normally.
  ASSERT_EQ(r.exitCode, 0u) << r.standardError;
  std::vector<std::string> traced;
  for (const std::string& line : kvtest::Lines(r.standardError)) {
    if (line.rfind("[DELAY-TRACE]", 0) == 0) traced.push_back(line);
  }
  ASSERT_EQ(traced.size(), 2u);
  EXPECT_THAT(traced[0], HasSubstr("[DELAY-TRACE] #1 func=00156780 esp="));
  EXPECT_THAT(traced[0], HasSubstr("ebp=008BFF00 mode=1 alert=0 interval=-10000"));
  EXPECT_THAT(traced[1], HasSubstr("[DELAY-TRACE] #2 func=00156780"));
  EXPECT_THAT(traced[1], HasSubstr("interval=-20000"));
}

}  // namespace

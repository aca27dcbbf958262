// Guest timers on the monotonic event clock, driven by the test clock: relative, absolute and
// periodic due times, expiry at safe points with their DPCs, the tick's due flag, and the
// wall-clock changes that must neither fire nor stall timers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runtime/core/core.h"
#include "tests/fixtures/event_clock.h"
#include "tests/fixtures/guest_memory.h"
#include "tests/fixtures/module/event_routines.h"

namespace {

using ::testing::HasSubstr;

// The tests place a second timer at kTimer + 0x40, so the objects here must stay further apart
// than two such blocks.
constexpr uint32_t kTimer = 0x110000;
constexpr uint32_t kDpc = 0x110100;
constexpr uint32_t kDpcRecord = 0x110200;
constexpr int64_t kMs = 10000;  // 100 ns units per millisecond

// Tests insert a timer through the runtime call, move the test clock, then run a tick and a safe
// point. They read the result from two places: the timer object in guest memory, and the runtime's
// own row with its monotonic due time.
class TimersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(memory.Ready());
    // The word at 12 names the routine the DPC runs and the word at 16 the record it is given,
    // which is how DpcRuns can count expiries.
    memory.WriteU32(kDpc + 12, kFixtureRecordingDpc);
    memory.WriteU32(kDpc + 16, kDpcRecord);
  }

  // One pass of the tick thread, then the safe point of the next function entry.
  void TickAndSafePoint() {
    // The order matters: the tick compares the moved clock with the deadline and raises the due
    // flag, and the safe point then expires what is due.
    guest_KernelTick();
    guest_SafePointTimers();
  }

  uint8_t Inserted(uint32_t timer = kTimer) { return *memory.At(timer + 3); }
  uint32_t Signalled(uint32_t timer = kTimer) { return memory.ReadU32(timer + 4); }
  // The 64-bit due time lies low word first at 16 and high word at 20. It is in system time, while
  // the runtime row and earliestDueTime use the monotonic clock.
  int64_t GuestDueTime(uint32_t timer = kTimer) {
    return static_cast<int64_t>((uint64_t{memory.ReadU32(timer + 20)} << 32) |
                                memory.ReadU32(timer + 16));
  }
  uint32_t DpcRuns() { return memory.At<FixtureEventRecord>(kDpcRecord)->calls; }

  kvtest::GuestMemory memory;
  kvtest::TestEventClock clock;
};

TEST_F(TimersTest, RelativeOneMillisecondExpiresAfterTheNextTick) {
  const int64_t systemStart = clock.SystemTime();
  // A negative due time is a delay in 100 ns units, so -10000 is 1 ms. The result is false because
  // the timer was not already inserted.
  EXPECT_FALSE(guest_InsertTimer(kTimer, -10000, 0, kDpc));
  EXPECT_EQ(Inserted(), 1);
  EXPECT_EQ(Signalled(), 0u);
  EXPECT_EQ(GuestDueTime(), systemStart + kMs);
  EXPECT_EQ(memory.ReadU32(kTimer + 32), kDpc);
  EXPECT_EQ(guest_EventState.earliestDueTime.load(), clock.Monotonic() + kMs);

  TickAndSafePoint();
  EXPECT_EQ(Signalled(), 0u);
  EXPECT_FALSE(guest_TimersDue());

  clock.AdvanceMs(1);
  guest_KernelTick();
  EXPECT_TRUE(guest_TimersDue());
  EXPECT_EQ(memory.ReadU32(kGuestTickCountAddress), 1001u);
  guest_SafePointTimers();
  EXPECT_EQ(Signalled(), 1u);
  EXPECT_EQ(Inserted(), 0);
  EXPECT_EQ(DpcRuns(), 1u);
  EXPECT_EQ(memory.At<FixtureEventRecord>(kDpcRecord)->argument1, 0u);
  // Zero stands for no pending deadline, since the only timer was a one-shot.
  EXPECT_EQ(guest_EventState.earliestDueTime.load(), 0);
  EXPECT_FALSE(guest_FindTimer(kTimer)->active);
}

TEST_F(TimersTest, DueTimeFormsAreConvertedOnceAtInsertion) {
  enum class Form { Relative, Absolute, Now };
  struct Case {
    const char* name;
    Form form;
    int64_t ms;          // the delay the guest asks for (negative: in the past)
    int64_t expectedMs;  // delay until expiry
    bool dueAtInsertion;
  };
  const Case cases[] = {
      {"relative 5 ms", Form::Relative, 5, 5, false},
      {"absolute in 7 ms", Form::Absolute, 7, 7, false},
      {"absolute in the past", Form::Absolute, -3, 0, true},
      {"zero means now", Form::Now, 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs an empty table, but the clock keeps running between cases, so the absolute
    // forms are computed from its current time.
    guest_ResetEventState();
    const int64_t due = c.form == Form::Relative   ? -c.ms * kMs
                        : c.form == Form::Absolute ? clock.SystemTime() + c.ms * kMs
                                                   : 0;
    guest_InsertTimer(kTimer, due, 0, 0);
    EXPECT_EQ(guest_TimersDue(), c.dueAtInsertion);
    if (c.expectedMs > 0) {
      // Stopping 1 ms short proves the timer is not early: for the 5 ms case the clock moves 4,
      // nothing is signalled, then it moves 1 more.
      clock.AdvanceMs(c.expectedMs - 1);
      TickAndSafePoint();
      EXPECT_EQ(Signalled(), 0u);
      clock.AdvanceMs(1);
    }
    TickAndSafePoint();
    EXPECT_EQ(Signalled(), 1u);
  }
}

TEST_F(TimersTest, UnservicedPeriodicTimerFiresOnceAndLandsOnTheNextBoundary) {
  const int64_t start = clock.Monotonic();
  const int64_t systemStart = clock.SystemTime();
  guest_InsertTimer(kTimer, -16 * kMs, 16, kDpc);
  clock.AdvanceMs(100);
  // Six boundaries, 16 to 96 ms, have passed by now, yet the missed periods collapse into a single
  // DPC run.
  TickAndSafePoint();
  EXPECT_EQ(DpcRuns(), 1u);
  EXPECT_EQ(Signalled(), 1u);
  EXPECT_EQ(Inserted(), 1);
  // Boundaries at 16, 32, ... ms: the first after 100 ms is 112 ms.
  EXPECT_EQ(guest_FindTimer(kTimer)->dueTime, start + 112 * kMs);
  EXPECT_EQ(GuestDueTime(), systemStart + 112 * kMs);
  EXPECT_EQ(guest_EventState.earliestDueTime.load(), start + 112 * kMs);
  TickAndSafePoint();
  EXPECT_EQ(DpcRuns(), 1u);
  clock.AdvanceMs(12);
  TickAndSafePoint();
  EXPECT_EQ(DpcRuns(), 2u);
}

TEST_F(TimersTest, CatchUpAfterAHugePauseIsOneStep) {
  const int64_t start = clock.Monotonic();
  guest_InsertTimer(kTimer, -1 * kMs, 1, 0);
  // Far more periods than any loop could walk in a test's time.
  const int64_t pauseMs = int64_t{1} << 40;
  clock.AdvanceMs(pauseMs);
  TickAndSafePoint();
  // The pause ends exactly on a boundary, because the period is 1 ms. That boundary counts as
  // used, so the next due time is one period later.
  EXPECT_EQ(guest_FindTimer(kTimer)->dueTime, start + (pauseMs + 1) * kMs);
}

TEST_F(TimersTest, WallClockJumpsNeitherFireNorStallTimers) {
  guest_InsertTimer(kTimer, -50 * kMs, 0, kDpc);
  const uint32_t second = kTimer + 0x40;
  guest_InsertTimer(second, clock.SystemTime() + 80 * kMs, 0, 0);  // absolute, converted now

  clock.JumpWallClock(int64_t{24} * 3600 * 1000 * kMs);  // a day ahead
  clock.AdvanceMs(10);
  TickAndSafePoint();
  EXPECT_EQ(Signalled(), 0u);
  EXPECT_EQ(Signalled(second), 0u);

  clock.JumpWallClock(-int64_t{48} * 3600 * 1000 * kMs);  // then a day behind the start
  clock.AdvanceMs(40);
  // Monotonic time is now 10 + 40 = 50 ms, which is the first timer's delay; the second waits for
  // 80 ms whatever the wall clock says.
  TickAndSafePoint();
  EXPECT_EQ(Signalled(), 1u);
  EXPECT_EQ(DpcRuns(), 1u);
  EXPECT_EQ(Signalled(second), 0u);
  clock.AdvanceMs(30);
  TickAndSafePoint();
  EXPECT_EQ(Signalled(second), 1u);
}

TEST_F(TimersTest, ReArmingReportsThePreviousStateAndMovesTheDeadline) {
  EXPECT_FALSE(guest_InsertTimer(0, -kMs, 0, 0));
  EXPECT_FALSE(guest_InsertTimer(kTimer, -10 * kMs, 0, 0));
  // True reports that the timer was still pending. Its deadline moves from 10 to 30 ms, so the 20
  // ms timer below becomes the earliest.
  EXPECT_TRUE(guest_InsertTimer(kTimer, -30 * kMs, 0, 0));
  const uint32_t other = kTimer + 0x40;
  EXPECT_FALSE(guest_InsertTimer(other, -20 * kMs, 0, 0));
  EXPECT_EQ(guest_EventState.earliestDueTime.load(), clock.Monotonic() + 20 * kMs);
  // Clearing the row by hand bypasses the runtime's bookkeeping, so the refresh has to find the 30
  // ms deadline again from the rows still active.
  guest_FindTimer(other)->active = 0;
  guest_RefreshTimerDeadline();
  EXPECT_EQ(guest_EventState.earliestDueTime.load(), clock.Monotonic() + 30 * kMs);
}

TEST_F(TimersTest, FullTableRefusesANewTimer) {
  for (uint32_t i = 0; i < kGuestTimerRows; ++i) {
    // These objects stay below 0x130000, the address of the extra timer, as long as there are at
    // most 1024 rows.
    ASSERT_FALSE(guest_InsertTimer(0x120000 + 0x40 * i, -kMs, 0, 0));
  }
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(guest_InsertTimer(0x130000, -kMs, 0, 0));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[GUEST-TIMER] timer table full; timer=00130000\n");
  // A refused insertion and a first insertion both return false, so only the lookup tells them
  // apart.
  EXPECT_EQ(guest_FindTimer(0x130000), nullptr);
  // An expired one-shot frees its row for the next timer.
  clock.AdvanceMs(1);
  TickAndSafePoint();
  EXPECT_FALSE(guest_InsertTimer(0x130000, -kMs, 0, 0));
  EXPECT_NE(guest_FindTimer(0x130000), nullptr);
}

TEST_F(TimersTest, ExtremeDueTimesSaturateInsteadOfWrapping) {
  // INT64_MIN has no positive counterpart in 64 bits, so a plain negation would overflow; a
  // wrapped due time would lie in the past and fire at once.
  guest_InsertTimer(kTimer, INT64_MIN, 0, 0);  // the longest relative wait
  EXPECT_GT(guest_FindTimer(kTimer)->dueTime, clock.Monotonic());
  guest_InsertTimer(kTimer + 0x40, INT64_MAX, 0, 0);  // the latest absolute time
  EXPECT_GT(guest_FindTimer(kTimer + 0x40)->dueTime, clock.Monotonic());
  // This is about 1.1e16 clock units, far below the int64_t maximum near 9.2e18, so saturated
  // deadlines must still be ahead.
  clock.AdvanceMs(int64_t{1} << 40);
  TickAndSafePoint();
  EXPECT_EQ(Signalled(), 0u);
  EXPECT_EQ(Signalled(kTimer + 0x40), 0u);
}

}  // namespace

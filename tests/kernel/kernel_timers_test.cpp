// Kernel timers and DPCs through their bridges: object initialisation, arming with relative and
// absolute due times on the monotonic event clock (wall-clock jumps neither fire nor stall
// them), cancelling, and DPC objects queued, dequeued and delivered at kernel calls.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>

#include "runtime/core/core.h"
#include "runtime/kernel/kernel.h"
#include "tests/fixtures/event_clock.h"
#include "tests/fixtures/guest_memory.h"
#include "tests/fixtures/module/event_routines.h"
#include "tests/kernel/service_fixture.h"

namespace {

constexpr uint32_t kTimer = 0x40000;
constexpr uint32_t kDpc = 0x41000;
constexpr uint32_t kRecord = 0x42000;

constexpr uint32_t kInitializeTimer = 113;
constexpr uint32_t kSetTimer = 150;
constexpr uint32_t kTimerArm = 149;
constexpr uint32_t kCancelTimer = 97;
constexpr uint32_t kInitializeDpc = 107;
constexpr uint32_t kInsertQueueDpc = 119;
constexpr uint32_t kDpcDequeue = 137;

class KernelTimerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(memory.Ready());
    kvtest::ResetKernelServices();
    FixtureResetEventCalls();
  }
  uint32_t SetTimer(int64_t due, uint32_t period, uint32_t dpc) {
    const uint64_t bits = static_cast<uint64_t>(due);
    return kvtest::CallBridge(kSetTimer, {kTimer, static_cast<uint32_t>(bits),
                                          static_cast<uint32_t>(bits >> 32), period, dpc});
  }
  uint8_t Byte(uint32_t address) const { return *memory.At(address); }
  // What the tick thread and the next kernel call do: raise the due flag, then expire.
  void TickAndCall() {
    guest_KernelTick();
    kvtest::CallBridge(kDpcDequeue, {0});  // any kernel call runs the pumps
  }
  kvtest::GuestMemory memory;
  kvtest::TestEventClock clock;
};

TEST_F(KernelTimerTest, InitializationClearsTheObjectAndItsRow) {
  std::memset(memory.At(kTimer), 0xAB, 48);
  ASSERT_EQ(SetTimer(-100000, 0, 0), 0u);
  struct Case {
    uint32_t type;
    uint8_t expectedType;
  };
  for (const Case& c : {Case{0, 8}, Case{1, 9}, Case{7, 9}, Case{2, 8}}) {
    EXPECT_EQ(kvtest::CallBridge(kInitializeTimer, {kTimer, c.type}), 0u);
    EXPECT_EQ(Byte(kTimer), c.expectedType) << c.type;
    for (uint32_t i = 1; i < 40; ++i) ASSERT_EQ(Byte(kTimer + i), 0) << i;
    EXPECT_EQ(Byte(kTimer + 40), 0xAB);  // nothing past the 40 bytes
    const GuestTimerEntry* row = guest_FindTimer(kTimer);
    EXPECT_TRUE(row == nullptr || row->active == 0);
  }
  EXPECT_EQ(guest_EventState.earliestDueTime.load(), 0);
  EXPECT_EQ(kvtest::CallBridge(kInitializeTimer, {0, 1}), 0u);  // null: nothing
}

TEST_F(KernelTimerTest, SetReportsWhetherTheTimerWasSetAndCancelClearsIt) {
  kvtest::CallBridge(kInitializeTimer, {kTimer, 0});
  *memory.At(kTimer + 3) = 1;  // whatever the byte says, a timer never set has no row
  EXPECT_EQ(kvtest::CallBridge(kCancelTimer, {kTimer}), 0u);
  EXPECT_EQ(Byte(kTimer + 3), 0);
  EXPECT_EQ(SetTimer(-50000, 0, 0), 0u);
  EXPECT_EQ(Byte(kTimer + 3), 1);
  EXPECT_EQ(SetTimer(-50000, 16, 0), 1u);  // re-armed
  EXPECT_EQ(kvtest::CallBridge(kCancelTimer, {kTimer}), 1u);
  EXPECT_EQ(Byte(kTimer + 3), 0);
  EXPECT_EQ(guest_EventState.earliestDueTime.load(), 0);
  EXPECT_EQ(kvtest::CallBridge(kCancelTimer, {kTimer}), 0u);
  // Arm without period: one-shot.
  const uint64_t due = static_cast<uint64_t>(int64_t{-10000});
  EXPECT_EQ(kvtest::CallBridge(kTimerArm, {kTimer, static_cast<uint32_t>(due),
                                           static_cast<uint32_t>(due >> 32), 0}),
            0u);
  EXPECT_EQ(guest_FindTimer(kTimer)->periodMs, 0u);
  // Objects outside guest memory: a timer is not armed, a DPC is not attached.
  EXPECT_EQ(SetTimer(-10000, 0, 0xFFFFFF00), 1u);
  EXPECT_EQ(guest_FindTimer(kTimer)->dpc, 0u);
  const uint64_t bits = static_cast<uint64_t>(int64_t{-10000});
  EXPECT_EQ(kvtest::CallBridge(kSetTimer, {0x3FFFFF0, static_cast<uint32_t>(bits),
                                           static_cast<uint32_t>(bits >> 32), 0, 0}),
            0u);
  EXPECT_EQ(guest_FindTimer(0x3FFFFF0), nullptr);
}

TEST_F(KernelTimerTest, DueTimesFollowTheMonotonicClockNotTheWallClock) {
  struct Case {
    const char* name;
    bool absolute;
    int64_t jump;  // wall-clock change right after arming (100 ns)
  };
  const Case cases[] = {
      {"relative, wall clock back an hour", false, -36000000000},
      {"relative, wall clock ahead a day", false, 864000000000},
      {"absolute, wall clock ahead a day", true, 864000000000},
      {"absolute, wall clock back an hour", true, -36000000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::CallBridge(kInitializeTimer, {kTimer, 0});
    const int64_t due = c.absolute ? clock.SystemTime() + 50000 : -50000;  // 5 ms
    SetTimer(due, 0, 0);
    clock.JumpWallClock(c.jump);
    clock.AdvanceMs(4);
    TickAndCall();
    EXPECT_EQ(memory.ReadU32(kTimer + 4), 0u) << "fired early";
    clock.AdvanceMs(1);
    TickAndCall();
    EXPECT_EQ(memory.ReadU32(kTimer + 4), 1u) << "did not fire on time";
    EXPECT_EQ(Byte(kTimer + 3), 0);  // one-shot: no longer inserted
  }
}

TEST_F(KernelTimerTest, ExpiryQueuesTheTimersDpcWhichRunsAtTheKernelCall) {
  kvtest::CallBridge(kInitializeDpc, {kDpc, kFixtureRecordingDpc, kRecord});
  kvtest::CallBridge(kInitializeTimer, {kTimer, 1});
  SetTimer(-10000, 16, kDpc);  // 1 ms, then every 16 ms
  clock.AdvanceMs(1);
  TickAndCall();
  const auto* record = memory.At<FixtureEventRecord>(kRecord);
  EXPECT_EQ(record->calls, 1u);
  EXPECT_EQ(record->object, kDpc);
  // Unserviced for 100 ms: fires once more, not six times.
  clock.AdvanceMs(100);
  TickAndCall();
  EXPECT_EQ(record->calls, 2u);
  EXPECT_EQ(guest_FindTimer(kTimer)->active, 1u);
}

TEST_F(KernelTimerTest, DpcObjectsAreInitialisedQueuedAndDequeued) {
  std::memset(memory.At(kDpc), 0xCD, 40);
  EXPECT_EQ(kvtest::CallBridge(kInitializeDpc, {kDpc, kFixtureRecordingDpc, kRecord}), 0u);
  EXPECT_EQ(*memory.At<uint16_t>(kDpc), 19);
  EXPECT_EQ(memory.ReadU32(kDpc + 12), kFixtureRecordingDpc);
  EXPECT_EQ(memory.ReadU32(kDpc + 16), kRecord);
  for (uint32_t i : {2u, 4u, 8u, 20u, 24u, 28u}) EXPECT_EQ(memory.ReadU32(kDpc + i), 0u) << i;
  EXPECT_EQ(*memory.At(kDpc + 32), 0xCD);
  // Queue (with a raised IRQL so the pumps hold it), queue again, dequeue, dequeue again.
  guest_SetIrql(2);
  EXPECT_EQ(kvtest::CallBridge(kInsertQueueDpc, {kDpc, 0x11, 0x22}), 1u);
  EXPECT_EQ(kvtest::CallBridge(kInsertQueueDpc, {kDpc, 0x11, 0x22}), 0u);
  EXPECT_EQ(memory.ReadU32(kDpc + 20), 0x11u);
  EXPECT_EQ(kvtest::CallBridge(kDpcDequeue, {kDpc}), 1u);
  EXPECT_EQ(kvtest::CallBridge(kDpcDequeue, {kDpc}), 0u);
  // Queued at IRQL 2, delivered at the first kernel call after the IRQL dropped.
  EXPECT_EQ(kvtest::CallBridge(kInsertQueueDpc, {kDpc, 0x33, 0x44}), 1u);
  guest_SetIrql(0);
  kvtest::CallBridge(kDpcDequeue, {0});
  const auto* record = memory.At<FixtureEventRecord>(kRecord);
  EXPECT_EQ(record->calls, 1u);
  EXPECT_EQ(record->argument1, 0x33u);
  EXPECT_EQ(record->argument2, 0x44u);
  // A null DPC or one without routine is never queued.
  EXPECT_EQ(kvtest::CallBridge(kInitializeDpc, {0, 1, 2}), 0u);
  EXPECT_EQ(kvtest::CallBridge(kInsertQueueDpc, {0, 1, 2}), 0u);
  kvtest::CallBridge(kInitializeDpc, {kDpc, 0, 0});
  EXPECT_EQ(kvtest::CallBridge(kInsertQueueDpc, {kDpc, 1, 2}), 0u);
}

// The native table's host timers: the callback sets the event and runs the DPC.
LONG hostDpcRuns = 0;
void HostDpcRoutine(XboxHostDpc* dpc, void* context, void* argument1, void* argument2) {
  InterlockedIncrement(&hostDpcRuns);
}

TEST(HostKernelTimers, TimerFiresItsEventAndDpcAndCancelReportsInsertion) {
  XboxHostTimer timer{};
  XboxHostDpc dpc{};
  KeInitializeDpc(&dpc, &HostDpcRoutine, nullptr);
  KeInitializeTimerEx(&timer, 0);
  ASSERT_NE(timer.event, nullptr);
  hostDpcRuns = 0;
  EXPECT_EQ(KeSetTimerEx(&timer, -20000, 0, &dpc), 0u);  // 2 ms
  const int64_t timeout = -20000000;                     // 2 s
  EXPECT_EQ(xbox_HandleWait(timer.event, 0, &timeout), 0u);
  for (int i = 0; i < 200 && InterlockedCompareExchange(&hostDpcRuns, 0, 0) == 0; ++i) Sleep(5);
  EXPECT_EQ(hostDpcRuns, 1);
  for (int i = 0; i < 200 && timer.inserted != 0; ++i) Sleep(5);
  EXPECT_EQ(KeCancelTimer(&timer), 0u);                         // one-shot: no longer inserted
  EXPECT_EQ(KeSetTimerEx(&timer, -600000000, 0, nullptr), 0u);  // a minute
  EXPECT_EQ(KeCancelTimer(&timer), 1u);
  const int64_t zero = 0;
  EXPECT_EQ(xbox_HandleWait(timer.event, 0, &zero), kStatusTimeout);
  KeInitializeTimerEx(&timer, 1);
  CloseHandle(static_cast<HANDLE>(timer.event));
  EXPECT_EQ(KeInsertQueueDpc(nullptr, nullptr, nullptr), 0u);
}

}  // namespace

// Guest events: interrupt lines delivered to connected service routines under the IRQL rules,
// the DPC queue, the APC ring, the safe points of the prologue, the tick and the tick thread.
// Routines are the fixture module's recording event routines.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "bench/testbench.h"
#include "runtime/core/core.h"
#include "tests/fixtures/event_clock.h"
#include "tests/fixtures/guest_memory.h"
#include "tests/fixtures/module/event_routines.h"
#include "tests/fixtures/module/fixture_module.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Fixed guest addresses for the objects the tests build. Some tests put a further record 0x40 or
// 0x80 above one of these, so a record has to stay within 0x40 bytes to keep clear of its
// neighbour; the two DPC objects also lie 0x40 apart.
constexpr uint32_t kInterruptObject = 0x100000;
constexpr uint32_t kIsrRecord = 0x100100;
constexpr uint32_t kDpcRecord = 0x100200;
constexpr uint32_t kSecondDpcRecord = 0x100300;
constexpr uint32_t kDpc = 0x100400;
constexpr uint32_t kSecondDpc = 0x100440;

// Googletest builds a new fixture object for each test, so guest memory is set up again every
// time. A test fills a record with what its routine should do, raises a line or queues a DPC, runs
// a delivery function, and then reads from the same record what the routine saw.
class EventsTest : public ::testing::Test {
 protected:
  // The assertion comes first because the records live in guest memory. The reset matters to tests
  // that compare order numbers: the queue order test expects its first routine to be number 1.
  void SetUp() override {
    ASSERT_TRUE(memory.Ready());
    FixtureResetEventCalls();
  }

  // Gives a host pointer straight into guest memory, so a field written here is seen by the
  // routine and a field the routine writes is seen here, without copying back.
  FixtureEventRecord* Record(uint32_t address) { return memory.At<FixtureEventRecord>(address); }

  // Connects an interrupt row for a bus, as the kernel's interrupt services do.
  void Connect(uint32_t bus, uint8_t irql, uint32_t routine = kFixtureRecordingIsr,
               uint32_t object = kInterruptObject, uint32_t record = kIsrRecord) {
    // Takes the next free row and counts it at once. The table is filled from index 0, which lets
    // a test reach its first connection as interrupts[0].
    GuestInterruptEntry& entry = guest_EventState.interrupts[guest_EventState.interruptCount++];
    entry.interruptObject = object;
    entry.serviceRoutine = routine;
    entry.serviceContext = record;
    entry.bus = bus;
    entry.vector = bus + 48;
    entry.irql = irql;
    // The connected flag is stored last: it is atomic, so a thread that reads 1 from it also sees
    // the fields filled in above.
    entry.connected.store(1);
  }

  // A guest DPC object: routine at +12, context at +16.
  void MakeDpc(uint32_t dpc, uint32_t routine, uint32_t context) {
    // The words at +20 and +24 are not set here. Queueing the DPC stores its two arguments there,
    // as the test of a DPC queued by a service routine checks.
    memory.WriteU32(dpc + 12, routine);
    memory.WriteU32(dpc + 16, context);
  }

  kvtest::GuestMemory memory;
};

// Follows one interrupt from raised line to restored guest. The routine must run at the row's
// IRQL, 22, in both the guest byte and the thread's copy, and afterwards both must be back at 0.
TEST_F(EventsTest, RaisedLineRunsTheConnectedRoutineAndRestoresTheGuest) {
  Connect(5, 22);
  Record(kIsrRecord)->handled = 1;
  guest_Context.ebx = 0x1234;
  // EAX is checked as well as EBX, although an ordinary call may overwrite it. An interrupt comes
  // between guest instructions that know nothing of it, so even the scratch registers have to
  // survive.
  guest_Context.eax = 0x77;
  const uint32_t esp = guest_Context.esp;

  guest_RaiseInterruptLine(5);
  EXPECT_TRUE(guest_InterruptsPending());
  EXPECT_TRUE(guest_DeliverInterrupts());

  const FixtureEventRecord* record = Record(kIsrRecord);
  EXPECT_EQ(record->calls, 1u);
  EXPECT_EQ(record->object, kInterruptObject);
  EXPECT_EQ(record->guestIrql, 22u);
  EXPECT_EQ(record->threadIrql, 22u);
  EXPECT_EQ(record->entryEsp, esp - 12);  // context, object, return slot
  EXPECT_FALSE(guest_InterruptsPending());
  EXPECT_EQ(guest_GuestIrql(), 0);
  EXPECT_EQ(guest_ThreadIrql(), 0);
  EXPECT_EQ(guest_Context.ebx, 0x1234u);
  EXPECT_EQ(guest_Context.eax, 0x77u);
  EXPECT_EQ(guest_Context.esp, esp);
}

// A line needs an IRQL above the current one: 22 against 22 is masked. The refused delivery must
// leave the line pending, or the interrupt would be lost when the IRQL drops.
TEST_F(EventsTest, LineMaskedByTheGuestIrqlStaysPendingUntilTheIrqlDrops) {
  Connect(5, 22);
  guest_SetIrql(22);
  guest_RaiseInterruptLine(5);
  EXPECT_FALSE(guest_DeliverInterrupts());
  EXPECT_EQ(Record(kIsrRecord)->calls, 0u);
  EXPECT_TRUE(guest_InterruptsPending());

  guest_SetIrql(0);
  // The next safe point: any translated function's prologue.
  const uint32_t argument = 41;
  // The service routine runs inside this call's prologue, when the argument 41 is already on the
  // guest stack. The result 42 therefore also shows that the delivery left the interrupted call's
  // frame and registers intact.
  EXPECT_EQ(guest_CallWithArgs(guest_Context.esp, kFixtureIncrementStdcall, 0, 1, &argument), 42u);
  EXPECT_EQ(Record(kIsrRecord)->calls, 1u);
  EXPECT_FALSE(guest_InterruptsPending());
}

TEST_F(EventsTest, LinesOutsideTheMaskAreIgnoredAndClearedLinesAreNotDelivered) {
  Connect(3, 10);
  guest_RaiseInterruptLine(32);
  guest_RaiseInterruptLine(1000);
  EXPECT_FALSE(guest_InterruptsPending());
  guest_RaiseInterruptLine(3);
  guest_ClearInterruptLine(3);
  guest_ClearInterruptLine(40);
  EXPECT_FALSE(guest_DeliverInterrupts());
  EXPECT_EQ(Record(kIsrRecord)->calls, 0u);
}

TEST_F(EventsTest, LineWithoutConnectedRoutineIsDropped) {
  Connect(4, 10);
  // The row stays in the table with its bus number and only the flag is taken back, so delivery
  // has to look at the flag and not just find a matching bus.
  guest_EventState.interrupts[0].connected.store(0);
  guest_RaiseInterruptLine(4);
  EXPECT_FALSE(guest_DeliverInterrupts());
  // The line is used up even though no routine ran. If its bit stayed set, each later safe point
  // would find it pending again.
  EXPECT_FALSE(guest_InterruptsPending());
  EXPECT_EQ(Record(kIsrRecord)->calls, 0u);
}

// Puts two failing routines into one delivery, so a failure on one line must not keep the other
// from being handled. The missing routine is reported without a call; the unbalanced one is called
// and the guest stack pointer is put right afterwards.
TEST_F(EventsTest, UnresolvedAndUnbalancedRoutinesAreReportedAndRepaired) {
  Connect(6, 10, kFixtureMissingRoutine);
  Connect(7, 10, kFixtureUnbalancedIsr);
  const uint32_t esp = guest_Context.esp;
  guest_RaiseInterruptLine(6);
  guest_RaiseInterruptLine(7);
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(guest_DeliverInterrupts());
  const std::string output = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(output, HasSubstr("[GUEST-IRQ] unresolved ISR bus=6 routine=000120C0\n"));
  char mismatch[128];
  // The text is built at run time because it holds the test's own ESP. The routine comes back with
  // ESP one 4-byte word too low, hence esp - 4 as the value found.
  std::snprintf(mismatch, sizeof mismatch,
                "[GUEST-IRQ] ISR stack mismatch routine=00012080 expected=%08X got=%08X\n", esp,
                esp - 4);
  EXPECT_THAT(output, HasSubstr(mismatch));
  // Both rows point to the same record, so a count of 1 means that only the unbalanced routine
  // ran.
  EXPECT_EQ(Record(kIsrRecord)->calls, 1u);
  EXPECT_EQ(guest_Context.esp, esp);
}

// The test never calls guest_DeliverDpcs: the one interrupt delivery must also drain the DPC its
// service routine queued. The DPC then runs at IRQL 2, not at the interrupt's 22, and has a later
// order number.
TEST_F(EventsTest, DpcQueuedByTheServiceRoutineRunsRightAfterIt) {
  Connect(5, 22);
  MakeDpc(kDpc, kFixtureRecordingDpc, kDpcRecord);
  Record(kIsrRecord)->queueDpc = kDpc;
  guest_RaiseInterruptLine(5);
  EXPECT_TRUE(guest_DeliverInterrupts());

  const FixtureEventRecord* dpc = Record(kDpcRecord);
  EXPECT_EQ(dpc->calls, 1u);
  EXPECT_EQ(dpc->object, kDpc);
  EXPECT_EQ(dpc->argument1, 0x11u);
  EXPECT_EQ(dpc->argument2, 0x22u);
  EXPECT_EQ(dpc->guestIrql, 2u);
  EXPECT_EQ(dpc->threadIrql, 2u);
  EXPECT_GT(dpc->order, Record(kIsrRecord)->order);
  // The arguments are kept in the guest's DPC object as well as handed to the routine, so guest
  // code that reads the object finds the same values.
  EXPECT_EQ(memory.ReadU32(kDpc + 20), 0x11u);
  EXPECT_EQ(memory.ReadU32(kDpc + 24), 0x22u);
  EXPECT_FALSE(guest_DpcsPending());
  EXPECT_EQ(guest_GuestIrql(), 0);
}

TEST_F(EventsTest, LineRaisedInsideARoutineWaitsForTheNextSafePoint) {
  Connect(5, 22);
  Connect(9, 20, kFixtureRecordingIsr, kInterruptObject + 0x40, kIsrRecord + 0x40);
  // The record holds the line number plus one, which leaves zero to mean that the routine raises
  // no line.
  Record(kIsrRecord)->raiseLine = 9 + 1;
  guest_RaiseInterruptLine(5);
  // The routine's own prologue is a safe point; delivery does not nest.
  EXPECT_TRUE(guest_DeliverInterrupts());
  EXPECT_EQ(Record(kIsrRecord + 0x40)->calls, 0u);
  EXPECT_TRUE(guest_InterruptsPending());
  guest_SafePointInterrupts();
  EXPECT_EQ(Record(kIsrRecord + 0x40)->calls, 1u);
}

// The second queueing is refused and changes nothing: the routine receives 1 from the first call,
// not 3. Delivery empties the queue, so the next one returns false.
TEST_F(EventsTest, DpcQueuedTwiceRunsOnce) {
  MakeDpc(kDpc, kFixtureRecordingDpc, kDpcRecord);
  EXPECT_TRUE(guest_QueueDpc(kDpc, 1, 2));
  EXPECT_FALSE(guest_QueueDpc(kDpc, 3, 4));
  EXPECT_TRUE(guest_DpcsPending());
  EXPECT_TRUE(guest_DeliverDpcs());
  EXPECT_EQ(Record(kDpcRecord)->calls, 1u);
  EXPECT_EQ(Record(kDpcRecord)->argument1, 1u);
  EXPECT_FALSE(guest_DeliverDpcs());
}

TEST_F(EventsTest, DpcQueueRefusals) {
  // A zero at +12 means the object has no routine. Neither this refusal nor the one for a null
  // object takes a slot, so the loop below can still fill the whole queue.
  MakeDpc(kDpc, 0, kDpcRecord);  // no routine
  EXPECT_FALSE(guest_QueueDpc(0, 0, 0));
  EXPECT_FALSE(guest_QueueDpc(kDpc, 0, 0));
  for (uint32_t i = 0; i < kGuestDpcQueueSize; ++i) {
    // The objects lie 32 bytes apart, which leaves room for the fields up to the second argument
    // at +24. They may share a record because none of them is run here.
    const uint32_t dpc = 0x200000 + 32 * i;
    MakeDpc(dpc, kFixtureRecordingDpc, kDpcRecord);
    ASSERT_TRUE(guest_QueueDpc(dpc, 0, 0));
  }
  const uint32_t extra = 0x200000 + 32 * kGuestDpcQueueSize;
  MakeDpc(extra, kFixtureRecordingDpc, kDpcRecord);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(guest_QueueDpc(extra, 0, 0));
  // The address in the message fixes the queue size: 0x202000 is 0x200000 + 32 * 256, so 256
  // entries fit and the 257th is refused.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[GUEST-DPC] queue capacity exhausted dpc=00202000\n");
}

// Removes the middle one of three. The third entry must move from index 2 to index 1, because a
// hole left there would break the run from front to back.
TEST_F(EventsTest, DpcsRunInQueueOrderAndRemovalClosesTheGap) {
  MakeDpc(kDpc, kFixtureRecordingDpc, kDpcRecord);
  MakeDpc(kSecondDpc, kFixtureRecordingDpc, kSecondDpcRecord);
  const uint32_t third = 0x100480;
  MakeDpc(third, kFixtureRecordingDpc, kDpcRecord + 0x80);
  ASSERT_TRUE(guest_QueueDpc(kDpc, 0, 0));
  ASSERT_TRUE(guest_QueueDpc(kSecondDpc, 0, 0));
  ASSERT_TRUE(guest_QueueDpc(third, 0, 0));
  EXPECT_TRUE(guest_RemoveQueuedDpc(kSecondDpc));
  EXPECT_FALSE(guest_RemoveQueuedDpc(kSecondDpc));
  EXPECT_EQ(guest_EventState.dpcQueue[1].dpc, third);
  EXPECT_TRUE(guest_DeliverDpcs());
  // Order numbers 1 and 2 show that the first and third routines ran one after the other with
  // nothing between them.
  EXPECT_EQ(Record(kDpcRecord)->order, 1u);
  EXPECT_EQ(Record(kDpcRecord + 0x80)->order, 2u);
  EXPECT_EQ(Record(kSecondDpcRecord)->calls, 0u);
}

// DPCs run at IRQL 2, so a guest already at 2 holds them back while one at 1 does not. Afterwards
// the level must return to the 1 it had, not to 0.
TEST_F(EventsTest, DpcsWaitWhileTheGuestIrqlIsAboveOne) {
  MakeDpc(kDpc, kFixtureRecordingDpc, kDpcRecord);
  ASSERT_TRUE(guest_QueueDpc(kDpc, 0, 0));
  guest_SetIrql(2);
  EXPECT_FALSE(guest_DeliverDpcs());
  guest_SetIrql(1);
  EXPECT_TRUE(guest_DeliverDpcs());
  EXPECT_EQ(Record(kDpcRecord)->calls, 1u);
  EXPECT_EQ(guest_GuestIrql(), 1);
}

TEST_F(EventsTest, UnresolvedDpcRoutineIsReportedAndSkipped) {
  MakeDpc(kDpc, kFixtureMissingRoutine, kDpcRecord);
  ASSERT_TRUE(guest_QueueDpc(kDpc, 0, 0));
  ::testing::internal::CaptureStderr();
  // True means that an entry was taken from the queue, not that a routine ran. Were the entry
  // kept, each later delivery would print the same report again.
  EXPECT_TRUE(guest_DeliverDpcs());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[GUEST-DPC] unresolved routine=000120C0 dpc=00100400\n");
  EXPECT_FALSE(guest_DpcsPending());
}

// The ring has 64 slots but holds 63 entries: one slot stays free, so that a full ring can be told
// from an empty one.
TEST_F(EventsTest, ApcRingHoldsSixtyThreeEntriesInOrder) {
  ::testing::internal::CaptureStderr();
  for (uint32_t i = 0; i < kGuestApcRingSize - 1; ++i)
    ASSERT_TRUE(guest_QueueApc(0x1000 + i, i, 0));
  EXPECT_FALSE(guest_QueueApc(0x2000, 0, 0));
  const std::vector<std::string> lines = kvtest::Lines(::testing::internal::GetCapturedStderr());
  ASSERT_EQ(lines.size(), 13u);  // the first 12 queueings, then the refusal
  EXPECT_EQ(lines[0], "[GUEST-APC] queued routine=00001000 context=00000000 iosb=00000000");
  EXPECT_EQ(lines[12], "[GUEST-APC] queue full; dropping routine=00002000");
  GuestApcEntry apc{};
  ASSERT_TRUE(guest_TakeApc(&apc));
  EXPECT_EQ(apc.routine, 0x1000u);
  // Reuses the slot just freed, so the ring wraps. The entries must still come out by age: 0x1001
  // to 0x103E first, then 0x3000.
  EXPECT_TRUE(guest_QueueApc(0x3000, 0, 0));  // one slot free again
  for (uint32_t i = 1; i < kGuestApcRingSize - 1; ++i) {
    ASSERT_TRUE(guest_TakeApc(&apc));
    EXPECT_EQ(apc.routine, 0x1000u + i);
  }
  ASSERT_TRUE(guest_TakeApc(&apc));
  EXPECT_EQ(apc.routine, 0x3000u);
  EXPECT_FALSE(guest_TakeApc(&apc));
}

TEST_F(EventsTest, SafePointSwitchOffLeavesInterruptsToTheKernelDispatcher) {
  kvtest::TestEventClock clock;
  Connect(5, 22);
  MakeDpc(kDpc, kFixtureRecordingDpc, kDpcRecord);
  // Sets the context field directly. The child case further down takes the other way and lets the
  // start-up code set it from the environment.
  guest_Context.interruptSafePointSwitch = 0;
  guest_RaiseInterruptLine(5);
  ASSERT_TRUE(guest_QueueDpc(kDpc, 0, 0));
  const uint32_t argument = 1;
  guest_CallWithArgs(guest_Context.esp, kFixtureIncrementStdcall, 0, 1, &argument);
  EXPECT_EQ(Record(kIsrRecord)->calls, 0u);
  EXPECT_EQ(Record(kDpcRecord)->calls, 1u);  // DPCs are still pumped at entries
  EXPECT_TRUE(guest_InterruptsPending());
  // What the kernel call dispatcher runs on every kernel call.
  guest_SafePointInterrupts();
  guest_SafePointTimers();
  guest_SafePointDpcs();
  EXPECT_EQ(Record(kIsrRecord)->calls, 1u);
}

TEST_F(EventsTest, IrqlIsKeptPerThreadAndMirroredInTheGuestByte) {
  EXPECT_EQ(guest_SetIrql(2), 0);
  EXPECT_EQ(*memory.At(kGuestIrqlAddress), 2);
  EXPECT_EQ(guest_SetIrql(5), 2);
  // Starts at 0xFF so that the 0 expected below can only have been written by the new thread. A
  // thread that has never set its IRQL is at 0, whatever level this one holds.
  uint8_t otherThread = 0xFF;
  std::thread([&] { otherThread = guest_ThreadIrql(); }).join();
  EXPECT_EQ(otherThread, 0);
  EXPECT_EQ(guest_ThreadIrql(), 5);
  // The guest may write its byte directly; the per-thread copy does not follow.
  *memory.At(kGuestIrqlAddress) = 1;
  EXPECT_EQ(guest_GuestIrql(), 1);
  // The returned level is the thread's own 5, not the 1 the guest wrote into its byte.
  EXPECT_EQ(guest_SetIrql(0), 5);
}

TEST_F(EventsTest, TickThreadWritesTheGuestTickAndStopsOnItsFlag) {
  // The thread polls this variable through the pointer it is given, so the variable has to outlive
  // the thread. That is why the test waits for the thread before it returns.
  volatile LONG stop = 0;
  HANDLE thread =
      CreateThread(nullptr, 0, &host_KernelTickThread, const_cast<LONG*>(&stop), 0, nullptr);
  ASSERT_NE(thread, nullptr);
  uint32_t seen = 0;
  // Waits for the first nonzero tick instead of a fixed time: the loop ends as soon as the thread
  // has written, and gives up after 2000 sleeps.
  for (int i = 0; i < 2000 && seen == 0; ++i) {
    Sleep(1);
    seen = memory.ReadU32(kGuestTickCountAddress);
  }
  EXPECT_NE(seen, 0u);
  // The guest tick is read before the host copy, so the copy should be equal or ahead. The
  // unsigned difference stays right across a wrap, as 5 - 0xFFFFFFF0 gives 21, while a copy that
  // lags behind gives a huge number and fails.
  EXPECT_LT(guest_EventState.hostTickCopy.load() - seen, 5000u);
  InterlockedExchange(&stop, 1);
  EXPECT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
  CloseHandle(thread);
}

// ---- the interrupt trace switch is read once per process: child cases ----

int DeliverTracedInterrupts() {
  // A child case has no fixture, so guest memory and the interrupt row are set up by hand here.
  kvtest::GuestMemory memory;
  auto* record = memory.At<FixtureEventRecord>(kIsrRecord);
  record->handled = 1;
  GuestInterruptEntry& entry = guest_EventState.interrupts[guest_EventState.interruptCount++];
  entry.interruptObject = kInterruptObject;
  entry.serviceRoutine = kFixtureRecordingIsr;
  entry.serviceContext = kIsrRecord;
  entry.bus = 5;
  entry.irql = 22;
  entry.connected.store(1);
  guest_RaiseInterruptLine(5);
  guest_RaiseInterruptLine(8);
  guest_DeliverInterrupts();
  return guest_TraceInterruptsEnabled() ? 1 : 0;
}

// The body runs in a process of its own, started by RunChild under this name, and its return value
// becomes the exit code. A new process is what lets each value of the variable be read afresh.
KV_CHILD_CASE(EventsTracedDelivery) {
  return DeliverTracedInterrupts();
}

TEST(EventsTraceSwitch, ReportsDeliveriesOnlyWhenSwitchedOn) {
  struct Case {
    std::optional<std::string> value;
    bool traced;
  };
  // An unset variable, an empty one and "0" leave the trace off; "1" and "yes" turn it on. The
  // exit code shows how the switch was read, the error output whether delivery obeyed it.
  const Case cases[] = {
      {std::nullopt, false}, {"", false}, {"0", false}, {"1", true}, {"yes", true}};
  for (const Case& c : cases) {
    const kvtest::ChildResult result =
        kvtest::RunChild("EventsTracedDelivery", {{"KESTRION_TRACE_INTERRUPTS", c.value}});
    ASSERT_TRUE(result.started);
    EXPECT_EQ(result.exitCode, c.traced ? 1u : 0u) << c.value.value_or("(unset)");
    const std::string delivered =
        "[GUEST-IRQ] delivered bus=5 object=00100000 isr=00012000 handled=1";
    const std::string dropped = "[GUEST-IRQ] no connected ISR for bus=8";
    if (c.traced) {
      EXPECT_THAT(result.standardError, HasSubstr(delivered));
      EXPECT_THAT(result.standardError, HasSubstr(dropped));
    } else {
      EXPECT_THAT(result.standardError, Not(HasSubstr("[GUEST-IRQ]")));
    }
  }
}

// With KESTRION_DISABLE_IRQ_ENTRY_SAFEPOINT the start-up switches turn the entry safe point for
// interrupts off: a raised line waits for the kernel call (whose dispatcher runs the pumps),
// while DPCs still run at the entry.
KV_CHILD_CASE(EventsEntrySafePointSwitch) {
  kvtest::GuestMemory memory;
  // The switches are read before the line is raised and the function is called, so the entry below
  // already follows the environment.
  guest_ReadContextSwitches();
  auto* isr = memory.At<FixtureEventRecord>(kIsrRecord);
  GuestInterruptEntry& entry = guest_EventState.interrupts[guest_EventState.interruptCount++];
  entry.interruptObject = kInterruptObject;
  entry.serviceRoutine = kFixtureRecordingIsr;
  entry.serviceContext = kIsrRecord;
  entry.bus = 5;
  entry.irql = 22;
  entry.connected.store(1);
  guest_RaiseInterruptLine(5);
  const uint32_t argument = 1;
  guest_CallWithArgs(guest_Context.esp, kFixtureIncrementStdcall, 0, 1, &argument);
  const uint32_t atEntry = isr->calls;
  guest_SafePointInterrupts();  // the kernel call
  // Packs two counts into the exit code: tens for calls seen at the entry, ones for the total.
  // With entry delivery off this gives 0 * 10 + 1 = 1; with it on, the later safe point finds
  // nothing pending and it gives 1 * 10 + 1 = 11.
  return static_cast<int>(atEntry * 10 + isr->calls);
}

TEST(EventsEntrySafePoint, SwitchMovesInterruptDeliveryToKernelCalls) {
  const kvtest::ChildResult off = kvtest::RunChild("EventsEntrySafePointSwitch",
                                                   {{"KESTRION_DISABLE_IRQ_ENTRY_SAFEPOINT", "1"}});
  ASSERT_TRUE(off.started);
  EXPECT_EQ(off.exitCode, 1u);  // none at the entry, one at the kernel call
  // The variable is unset explicitly, so a value in the environment of the test run cannot change
  // this half.
  const kvtest::ChildResult on = kvtest::RunChild(
      "EventsEntrySafePointSwitch", {{"KESTRION_DISABLE_IRQ_ENTRY_SAFEPOINT", std::nullopt}});
  ASSERT_TRUE(on.started);
  EXPECT_EQ(on.exitCode, 11u);  // delivered at the entry already
}

}  // namespace

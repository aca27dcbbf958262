// Interrupt objects and IRQL through their bridges: vectors of bus levels, rows of the
// interrupt table (reused, capped at 16), connect and disconnect, delivery of a pending line to
// the connected row, synchronising with a service routine (IRQL raised around the call, the
// stack put back), and the IRQL services with their warnings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "runtime/core/core.h"
#include "runtime/kernel/kernel.h"
#include "tests/fixtures/guest_memory.h"
#include "tests/fixtures/module/event_routines.h"
#include "tests/bench/testbench.h"
#include "tests/kernel/kernel_fixture.h"
#include "tests/kernel/service_fixture.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Guest addresses for the IRQL byte, the interrupt object and the service context. The fixture's
// service routine writes its call record to the context address.
constexpr uint32_t kIrqlOut = 0x40000;
constexpr uint32_t kObject = 0x41000;
constexpr uint32_t kRecord = 0x42000;

constexpr uint32_t kGetVector = 44;
constexpr uint32_t kInitializeInterrupt = 109;
constexpr uint32_t kConnect = 98;
constexpr uint32_t kDisconnect = 100;
constexpr uint32_t kSynchronize = 153;

class InterruptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(memory.Ready());
    kvtest::ResetKernelServices();
    FixtureResetEventCalls();
  }
  // The bridge has no argument for the bus level: the row takes it from the latest vector query,
  // so that query must come first. Vector 0x40, mode 1 and share 0 are fixed here.
  void Initialize(uint32_t object, uint32_t routine, uint32_t context, uint32_t irql) {
    kvtest::CallBridge(kInitializeInterrupt, {object, routine, context, 0x40, irql, 1, 0});
  }
  kvtest::GuestMemory memory;
};

TEST_F(InterruptTest, VectorsAndIrqlsOfBusLevels) {
  struct Case {
    uint32_t bus, vector;
    int irql;  // -1: nothing written
  };
  // The vector is 48 plus the bus level and the IRQL is 27 minus it, so level 5 gives 53 and 22.
  // Level 27 reaches IRQL 0 and is the last valid one; from 28 on the vector is 0 and the IRQL
  // byte is not written.
  const Case cases[] = {{0, 48, 27}, {5, 53, 22}, {14, 62, 13},
                        {27, 75, 0}, {28, 0, -1}, {0xFFFFFFFF, 0, -1}};
  for (const Case& c : cases) {
    *memory.At(kIrqlOut) = 0xEE;
    EXPECT_EQ(kvtest::CallBridge(kGetVector, {c.bus, kIrqlOut}), c.vector) << c.bus;
    EXPECT_EQ(*memory.At(kIrqlOut), c.irql < 0 ? 0xEE : c.irql) << c.bus;
    EXPECT_EQ(kvtest::CallBridge(kGetVector, {c.bus, 0}), c.vector) << c.bus;  // no pointer
  }
}

TEST_F(InterruptTest, RowsTakeTheLastBusLevelAndAreReusedAndCapped) {
  kvtest::CallBridge(kGetVector, {5, kIrqlOut});
  // Only the low byte of the IRQL is kept: 0x116 is stored as 0x16, which is 22.
  Initialize(kObject, kFixtureRecordingIsr, kRecord, 0x116);  // IRQL low byte 0x16
  GuestEventState& events = guest_EventState;
  ASSERT_EQ(events.interruptCount, 1u);
  // A reference into the table, so the checks after the second initialisation see the same row
  // with its new values.
  const GuestInterruptEntry& row = events.interrupts[0];
  EXPECT_EQ(row.interruptObject, kObject);
  EXPECT_EQ(row.serviceRoutine, kFixtureRecordingIsr);
  EXPECT_EQ(row.serviceContext, kRecord);
  EXPECT_EQ(row.bus, 5u);
  // The row keeps the vector passed by the caller, not the 53 that the query returned for bus
  // level 5.
  EXPECT_EQ(row.vector, 0x40u);
  EXPECT_EQ(row.irql, 0x16);
  EXPECT_EQ(row.connected.load(), 0u);
  EXPECT_EQ(memory.ReadU32(kObject), 0u);  // guest memory is not written
  // The same object again: the row is reused.
  kvtest::CallBridge(kGetVector, {6, 0});
  // The query just before had no output address but still changed the remembered bus level, so the
  // reused row moves from 5 to 6.
  Initialize(kObject, kFixtureRecordingIsr, kRecord + 0x100, 21);
  EXPECT_EQ(events.interruptCount, 1u);
  EXPECT_EQ(row.bus, 6u);
  // Sixteen objects in all; the seventeenth is not recorded.
  for (uint32_t i = 1; i <= 16; ++i) Initialize(kObject + 0x40 * i, kFixtureRecordingIsr, 0, 10);
  EXPECT_EQ(events.interruptCount, 16u);
  // The first object already holds one row, so the loop's objects 1 to 15 fill the table and
  // object 16 finds no room. Connecting it fails as for an unknown object, while number 15
  // connects.
  EXPECT_EQ(kvtest::CallBridge(kConnect, {kObject + 0x40 * 16}), 0u);
  EXPECT_EQ(kvtest::CallBridge(kConnect, {kObject + 0x40 * 15}), 1u);
}

TEST_F(InterruptTest, ConnectedRowReceivesItsPendingLineAtTheNextKernelCall) {
  kvtest::CallBridge(kGetVector, {5, kIrqlOut});
  Initialize(kObject, kFixtureRecordingIsr, kRecord, 22);
  EXPECT_EQ(kvtest::CallBridge(kDisconnect, {kObject}), 0u);  // not connected yet
  EXPECT_EQ(kvtest::CallBridge(kConnect, {kObject}), 1u);
  EXPECT_EQ(kvtest::CallBridge(kConnect, {0x99999}), 0u);  // unknown object
  // Raising a line only marks it as pending. The service routine runs at the next bridge call, so
  // the vector query that follows is there just to give it that chance.
  guest_RaiseInterruptLine(5);
  kvtest::CallBridge(kGetVector, {5, 0});
  const auto* record = memory.At<FixtureEventRecord>(kRecord);
  EXPECT_EQ(record->calls, 1u);
  EXPECT_EQ(record->object, kObject);
  EXPECT_EQ(record->guestIrql, 22u);
  EXPECT_EQ(kvtest::CallBridge(kDisconnect, {kObject}), 1u);
  EXPECT_EQ(kvtest::CallBridge(kDisconnect, {kObject}), 0u);
  // The same raise and query as before, now without a connected row. The count must stay at 1, so
  // the line is neither delivered now nor kept for later.
  guest_RaiseInterruptLine(5);
  kvtest::CallBridge(kGetVector, {5, 0});
  EXPECT_EQ(record->calls, 1u);  // disconnected: the line is dropped
}

TEST_F(InterruptTest, SynchronizedRoutineRunsAtTheHighestIrqlAndTheStackComesBack) {
  kvtest::CallBridge(kGetVector, {5, 0});
  Initialize(kObject, kFixtureRecordingIsr, kRecord, 22);
  // Its IRQL of 26 is higher than that of the object under test. The expected level of 22 shows
  // that the row is picked by object and that other rows have no influence.
  Initialize(kObject + 0x40, kFixtureRecordingIsr, kRecord, 26);  // another object
  struct Case {
    const char* name;
    uint32_t argumentBytes;  // what the routine pops besides its return slot
    uint8_t guestIrql;       // the guest byte before the call
    uint8_t expectedIrql;
  };
  // The routine has one argument, so popping 4 bytes is balanced, 12 is 8 too many and 0 leaves
  // the argument behind. The level during the call is the higher of the current one and the
  // object's: from 0 it becomes 22, but 24 stays 24.
  const Case cases[] = {
      {"balanced routine", 4, 0, 22},
      {"routine that pops too much", 12, 0, 22},
      {"routine that pops nothing", 0, 0, 22},
      {"guest already higher", 4, 24, 24},
  };
  uint32_t slot = kvtest::kFirstRoutineSlot;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case installs its routine in a new slot, so every pop count belongs to a routine of its
    // own.
    const uint32_t routine =
        kvtest::InstallThunkRoutine(slot++, &kvtest::RecordingRoutine<1>, c.argumentBytes);
    kvtest::RoutineCalls().clear();
    guest_SetIrql(c.guestIrql);
    const uint32_t esp = guest_Context.esp;
    const uint32_t eax = kvtest::CallBridge(kSynchronize, {kObject, routine, 0xC0DE});
    // Must hold for all the pop counts, so the bridge has to restore ESP itself and not rely on
    // the routine.
    EXPECT_EQ(guest_Context.esp, esp);
    EXPECT_EQ(eax, 0x5A5A0001u);  // what the routine left
    ASSERT_EQ(kvtest::RoutineCalls().size(), 1u);
    EXPECT_THAT(kvtest::RoutineCalls()[0].arguments, ElementsAre(0xC0DEu));
    EXPECT_EQ(kvtest::RoutineCalls()[0].guestIrql, c.expectedIrql);
    EXPECT_EQ(kvtest::RoutineCalls()[0].threadIrql, c.expectedIrql);
    // The level is held twice, in guest memory and per thread. Both copies are raised for the
    // routine and both must come back.
    EXPECT_EQ(guest_GuestIrql(), c.guestIrql);
    EXPECT_EQ(guest_ThreadIrql(), c.guestIrql);
  }
  // The last case left the level at 24.
  guest_SetIrql(0);
  testing::internal::CaptureStderr();
  // A routine address that resolves to no function gives result 0 and one warning, instead of a
  // call.
  EXPECT_EQ(kvtest::CallBridge(kSynchronize, {kObject, kFixtureMissingRoutine, 1}), 0u);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[GUEST-IRQ] unresolved synchronize routine=000120C0\n");
}

TEST_F(InterruptTest, IrqlServicesReportThePerThreadLevel) {
  guest_SetIrql(0);
  // Ordinal 129 takes no level: it raises to 2 and returns the level before, here 0.
  EXPECT_EQ(kvtest::CallBridge(129, {}), 0u);  // raise to dispatch
  EXPECT_EQ(guest_GuestIrql(), 2);
  struct Case {
    uint32_t ordinal;  // 160 raise, 161 lower
    uint32_t ecx;
    uint32_t eax;
    uint8_t after;
  };
  // The rows form a chain, since a raise returns the level the row before it left. The first finds
  // 2 from the dispatch raise and sets 0x1F; the second returns that 0x1F and sets 5, the low byte
  // of 0xFFFFFF05.
  const Case cases[] = {
      {160, 0x1F, 2, 0x1F},        // raise: previous level
      {160, 0xFFFFFF05, 0x1F, 5},  // a lower level is applied anyway (only CL counts)
      {161, 0x02, 0, 2},           // lower: EAX 0
      {161, 0x04, 0, 4},           // a higher level is applied anyway
      {161, 0x00, 0, 0},
  };
  for (const Case& c : cases) {
    // The new level is passed in ECX, so the argument list of the call is empty.
    guest_Context.ecx = c.ecx;
    EXPECT_EQ(kvtest::CallBridge(c.ordinal, {}), c.eax) << c.ordinal << " " << c.ecx;
    EXPECT_EQ(guest_ThreadIrql(), c.after);
    EXPECT_EQ(guest_GuestIrql(), c.after);
  }
  // The previous level is the per-thread copy, not the guest byte.
  guest_SetIrql(3);
  *memory.At(kGuestIrqlAddress) = 9;
  guest_Context.ecx = 4;
  // Setting the level wrote 3 to both copies, and then the guest byte alone was changed to 9. A
  // result of 3 shows which copy the service reads.
  EXPECT_EQ(kvtest::CallBridge(160, {}), 3u);
}

// The host-side versions work on a host structure and need no guest memory, so this test has no
// fixture.
TEST(HostInterrupts, RecordsConnectDisconnectAndSynchronize) {
  XboxHostInterrupt interrupt{};
  KeInitializeInterrupt(&interrupt, nullptr, &interrupt, 50, 7, 0, 0);
  EXPECT_EQ(interrupt.irql, 7);
  // Connect and disconnect return 1 only when they find something to do; nothing is connected yet.
  // The null connect further down returns 0 and leaves this interrupt connected, so the later
  // disconnect gives 1.
  EXPECT_EQ(KeDisconnectInterrupt(&interrupt), 0u);
  EXPECT_EQ(KeConnectInterrupt(&interrupt), 1u);
  EXPECT_EQ(KeConnectInterrupt(nullptr), 0u);
  EXPECT_EQ(KeDisconnectInterrupt(&interrupt), 1u);
  // Captures nothing, so it converts to the plain function pointer expected. Its result is passed
  // back to the caller: 41 becomes 42.
  auto routine = [](void* context) -> uint8_t { return *static_cast<uint8_t*>(context) + 1; };
  uint8_t value = 41;
  EXPECT_EQ(xbox_RunSynchronizedWithIsr(&interrupt, routine, &value), 42);
}

}  // namespace

namespace {

// A child process lets the trace switch be set in the environment for this run alone. Bus level 3
// gives vector 51 and IRQL 24, the values passed on to the initialisation.
KV_CHILD_CASE(KernelInterruptTrace) {
  kvtest::GuestMemory memory;
  kvtest::ResetKernelServices();
  kvtest::CallBridge(kGetVector, {3, kIrqlOut});
  kvtest::CallBridge(kInitializeInterrupt, {kObject, kFixtureRecordingIsr, kRecord, 51, 24, 1, 0});
  kvtest::CallBridge(kConnect, {kObject});
  // Four bytes past the real object, an address no row has, so that the trace also shows a failed
  // connection.
  kvtest::CallBridge(kConnect, {kObject + 4});
  const uint32_t routine =
      kvtest::InstallThunkRoutine(kvtest::kFirstRoutineSlot, &kvtest::RecordingRoutine<1>, 0);
  const uint32_t esp = guest_Context.esp;
  kvtest::CallBridge(kSynchronize, {kObject, routine, 7});
  // Exit code 2 tells the parent that the stack was not put back.
  return guest_Context.esp == esp ? 0 : 2;
}

TEST(InterruptTrace, TraceSwitchReportsVectorsObjectsConnectionsAndMismatches) {
  const kvtest::ChildResult r =
      kvtest::RunChild("KernelInterruptTrace", {{"KESTRION_TRACE_INTERRUPTS", "1"}});
  ASSERT_EQ(r.exitCode, 0u) << r.standardError;
  const std::string text = kvtest::WithoutCarriageReturns(r.standardError);
  EXPECT_THAT(text, HasSubstr("[GUEST-IRQ] HalGetInterruptVector bus=3 vector=51 irql=24 "
                              "irql_va=00040000\n"));
  EXPECT_THAT(text, HasSubstr("[GUEST-IRQ] KeInitializeInterrupt bus=3 object=00041000 "
                              "isr=00012000 context=00042000 vector=51 irql=24 mode=1 share=0\n"));
  EXPECT_THAT(text, HasSubstr("[GUEST-IRQ] KeConnectInterrupt object=00041000 found=1\n"));
  EXPECT_THAT(text, HasSubstr("[GUEST-IRQ] KeConnectInterrupt object=00041004 found=0\n"));
  // The routine popped only its return slot: reported, and the stack was put back.
  EXPECT_THAT(text, HasSubstr("[GUEST-IRQ] synchronize stack mismatch routine=FE0004B0"));
}

}  // namespace

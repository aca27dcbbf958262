// Events and waits: host events behind kernel handles for the guest, guest dispatcher objects
// that never block, and the native table's host events, mutants, semaphores and waits.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "runtime/core/core.h"
#include "runtime/kernel/kernel.h"
#include "tests/fixtures/guest_memory.h"
#include "tests/kernel/service_fixture.h"

namespace {

using ::testing::HasSubstr;

// Exercises events and waits on two paths: bridges 189, 159 and 145 called by ordinal with guest
// addresses, and the native functions called directly with host handles. The bridge tests share a
// fixture that resets the kernel services first; the native ones touch no guest memory and need
// none. Within a test the objects keep their state from one expectation to the next, so the order
// of the calls is part of what is checked.
constexpr uint32_t kHandleOut = 0x40000;
constexpr uint32_t kTimeout = 0x40010;

class SyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(memory.Ready());
    kvtest::ResetKernelServices();
  }
  kvtest::GuestMemory memory;
};

TEST_F(SyncTest, CreatedEventsAreHostEventsOfTheirTypeBehindHandles) {
  struct Case {
    uint32_t type, initial;
    bool manualReset;
  };
  // Type 0 is manual reset and type 1 auto reset, each created once unset and once set.
  const Case cases[] = {{0, 0, true}, {0, 1, true}, {1, 0, false}, {1, 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type * 2 + c.initial);
    // Cleared so that the handle of the case before cannot pass for this one's.
    memory.WriteU32(kHandleOut, 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(kvtest::CallBridge(189, {kHandleOut, 0, c.type, c.initial}), 0u);
    const std::string output = testing::internal::GetCapturedStderr();
    const uint32_t handle = memory.ReadU32(kHandleOut);
    // The top byte tells a kernel table handle from a raw host handle.
    EXPECT_EQ(handle & 0xFF000000u, kKernelHandleBase);
    HANDLE event = static_cast<HANDLE>(xbox_HandleGet(handle));
    ASSERT_NE(event, nullptr);
    char line[160];
    std::snprintf(
        line, sizeof(line),
        "  [BRIDGE] NtCreateEvent: handle_ptr=0x%08X type=%u init=%u -> status=0x00000000 "
        "handle=0x%08X\n",
        kHandleOut, c.type, c.initial, handle);
    EXPECT_THAT(output, HasSubstr(line));
    // Initial state, then the reset behaviour of the type.
    EXPECT_EQ(WaitForSingleObject(event, 0), c.initial ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
    // The wait above consumed the initial signal of a set auto-reset event; setting it again gives
    // all four cases the same start.
    SetEvent(event);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    // The second wait tells the types apart: the first one already reset an auto-reset event.
    EXPECT_EQ(WaitForSingleObject(event, 0), c.manualReset ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
    CloseHandle(event);
  }
  // Without a place for the handle the event is not kept.
  EXPECT_EQ(kvtest::CallBridge(189, {0, 0, 0, 0}), kStatusInvalidParameter);
}

TEST_F(SyncTest, GuestObjectsNeverBlock) {
  // Negative timeouts are relative, so this is the longest wait there is; a service that really
  // waited would hang here.
  const int64_t forever = INT64_MIN;
  memory.Write(kTimeout, &forever, 8);
  struct Case {
    uint32_t object, alertable, timeout;
  };
  const Case cases[] = {
      {0x50000, 0, 0}, {0x50000, 1, kTimeout}, {0, 0, 0}, {kSystemThreadHandle, 1, 0}};
  for (const Case& c : cases) {
    const ULONGLONG start = GetTickCount64();
    EXPECT_EQ(kvtest::CallBridge(159, {c.object, 0, 1, c.alertable, c.timeout}), 0xC0000001u);
    EXPECT_LT(GetTickCount64() - start, 1000u);
  }
  // A recognisable pattern, so that a write to the object would show.
  memory.WriteU32(0x50000, 0x12345678);
  EXPECT_EQ(kvtest::CallBridge(145, {0x50000, 1, 0}), 0u);
  EXPECT_EQ(memory.ReadU32(0x50000), 0x12345678u);  // signalling changes nothing
}

TEST(HostSynchronisation, WaitsReportIndexTimeoutAndApc) {
  void* events[2] = {};
  ASSERT_EQ(NtCreateEvent(&events[0], nullptr, 0, 0), 0u);
  ASSERT_EQ(NtCreateEvent(&events[1], nullptr, 1, 1), 0u);
  // In units of 100 ns: poll, 1 ms from now, and an absolute time just after 1601.
  const int64_t zero = 0, relative = -10000, past = 1;
  EXPECT_EQ(xbox_HandlesWaitMultiple(2, events, 1, 0, 0, &zero), 1u);  // any: the second
  EXPECT_EQ(xbox_HandlesWaitMultiple(2, events, 1, 0, 0, &zero), kStatusTimeout);  // auto reset
  EXPECT_EQ(xbox_HandleWait(events[0], 0, &relative), kStatusTimeout);
  EXPECT_EQ(xbox_HandleWait(events[0], 0, &past), kStatusTimeout);  // absolute past: 0 ms
  EXPECT_EQ(NtSetEvent(events[0], nullptr), 0u);
  EXPECT_EQ(xbox_WaitSingle(events[0], 0, 0, 0, nullptr), 0u);
  EXPECT_EQ(xbox_HandleWaitAlertable(events[0], 0, 0, &zero), 0u);  // manual reset stays set
  EXPECT_EQ(NtClearEvent(events[0]), 0u);
  EXPECT_EQ(xbox_HandleWait(events[0], 0, &zero), kStatusTimeout);
  EXPECT_EQ(xbox_EventSignal(events[1], 0, 0), 0u);
  EXPECT_EQ(xbox_EventSignal(events[0], 0, 0), 0u);
  EXPECT_EQ(xbox_WaitMultiple(2, events, 0, 0, 0, 0, &zero, nullptr), 0u);  // all
  // A host APC ends an alertable wait.
  QueueUserAPC([](ULONG_PTR) {}, GetCurrentThread(), 0);
  // Still set from the wait for all; left so, it could end the next wait in place of the APC.
  NtClearEvent(events[0]);
  // One second, which bounds the wait if the APC does not arrive.
  const int64_t second = -10000000;
  EXPECT_EQ(xbox_HandleWait(events[0], 1, &second), kStatusAlerted);
  EXPECT_EQ(xbox_HandleWait(nullptr, 0, &zero), kStatusUnsuccessful);
  EXPECT_EQ(xbox_EventSignal(nullptr, 0, 0), kStatusInvalidHandle);
  void* object = reinterpret_cast<void*>(1);
  EXPECT_EQ(xbox_ObjectFromHandle(events[0], nullptr, &object), 0u);
  EXPECT_EQ(object, events[0]);
  EXPECT_EQ(xbox_ObjectFromHandle(INVALID_HANDLE_VALUE, nullptr, &object), kStatusInvalidHandle);
  // The failed lookup must clear the pointer that the successful one filled.
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(xbox_ObjectFromHandle(events[0], nullptr, nullptr), kStatusInvalidParameter);
  CloseHandle(events[0]);
  CloseHandle(events[1]);
}

// Ownership belongs to a thread, so the release has to be tried from a second one; its status
// travels back as the exit code.
DWORD WINAPI ReleaseFromAnotherThread(void* mutant) {
  int32_t previous = 0;
  return NtReleaseMutant(mutant, &previous);
}

TEST(HostSynchronisation, MutantsAndSemaphores) {
  void* mutant = nullptr;
  // The last argument makes this thread the first owner.
  ASSERT_EQ(NtCreateMutant(&mutant, nullptr, 1), 0u);
  HANDLE thread = CreateThread(nullptr, 0, &ReleaseFromAnotherThread, mutant, 0, nullptr);
  WaitForSingleObject(thread, INFINITE);
  DWORD code = 0;
  GetExitCodeThread(thread, &code);
  CloseHandle(thread);
  EXPECT_EQ(code, kStatusMutantNotOwned);
  EXPECT_EQ(NtReleaseMutant(mutant, nullptr), 0u);
  CloseHandle(mutant);
  void* semaphore = nullptr;
  ASSERT_EQ(NtCreateSemaphore(&semaphore, nullptr, 1, 2), 0u);
  int32_t previous = -1;
  // The count goes from 1 to 2, the maximum, so the next release has no room.
  EXPECT_EQ(NtReleaseSemaphore(semaphore, 1, &previous), 0u);
  EXPECT_EQ(previous, 1);
  EXPECT_EQ(NtReleaseSemaphore(semaphore, 1, &previous), kStatusInvalidHandle);  // past maximum
  CloseHandle(semaphore);
  EXPECT_EQ(NtCreateSemaphore(&semaphore, nullptr, 3, 2), kStatusInsufficientResources);
}

}  // namespace

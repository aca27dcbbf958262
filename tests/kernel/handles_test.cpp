// Kernel handles: the table's handle form, reuse and limits, the lookup that refuses raw
// values, NtClose and the object bridges.
#include <cstdint>

#include <gtest/gtest.h>

#include "runtime/core/core.h"
#include "runtime/kernel/kernel.h"
#include "tests/fixtures/guest_memory.h"
#include "tests/kernel/kernel_fixture.h"

namespace {

// Guest address that receives the handle from each insertion.
constexpr uint32_t kHandleVariable = 0x30000;

// Gives a distinct non-null pointer for each small n, 16 bytes apart: Object(2) is 0x10000020.
// Nothing lives there, so these values may be stored and compared but never dereferenced.
void* Object(uintptr_t n) {
  return reinterpret_cast<void*>(0x10000000 + 16 * n);
}

class KernelHandleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(memory.Ready());
    kvtest::ResetKernelBridge();
  }
  // Uses EXPECT because the fatal ASSERT form can only be used in functions that return void.
  // After a failed insertion the value returned is whatever the variable then holds.
  uint32_t Insert(void* object) {
    EXPECT_EQ(xbox_HandleInsert(kHandleVariable, object), kStatusSuccess);
    return memory.ReadU32(kHandleVariable);
  }
  kvtest::GuestMemory memory;
};

// A handle is 0x48000000 plus a table index that starts at 1. The expected numbers rely on the
// empty table that SetUp leaves.
TEST_F(KernelHandleTest, SameObjectKeepsItsHandleAndFreedIndexesAreReused) {
  const uint32_t first = Insert(Object(1));
  const uint32_t second = Insert(Object(2));
  EXPECT_EQ(first, 0x48000001u);
  EXPECT_EQ(second, 0x48000002u);
  EXPECT_EQ(Insert(Object(1)), first);
  // Index 3 and not 4: inserting Object(1) a second time found its existing row and used up no
  // slot.
  EXPECT_EQ(Insert(Object(3)), 0x48000003u);
  EXPECT_EQ(NtClose(second), kStatusSuccess);
  EXPECT_EQ(kvtest::HostClosedObjects(), std::vector<void*>{Object(2)});
  EXPECT_EQ(Insert(Object(4)), 0x48000002u);  // lowest free index
  EXPECT_EQ(xbox_HandleGet(0x48000002), Object(4));
}

TEST_F(KernelHandleTest, LookupAcceptsOnlyLiveTableHandles) {
  const uint32_t live = Insert(Object(7));
  struct Case {
    uint32_t handle;
    void* object;
    uint32_t status;
  };
  // Valid indexes run from 1 to 16,383 (0x3FFF). The predefined handles are refused here although
  // NtClose accepts them, as they have no host object behind them.
  const Case cases[] = {
      {live, Object(7), kStatusSuccess},
      {0x48000000, nullptr, kStatusInvalidHandle},  // index 0
      {0x48004000, nullptr, kStatusInvalidHandle},  // index 16,384
      {0x48000005, nullptr, kStatusInvalidHandle},  // free slot
      {0x49000001, nullptr, kStatusInvalidHandle},  // not of table form
      {0x00001234, nullptr, kStatusInvalidHandle},  // raw value: never a host handle
      {0x00000000, nullptr, kStatusInvalidHandle},
      {0xFFFFFFFF, nullptr, kStatusInvalidHandle},
      {kSystemThreadHandle, nullptr, kStatusInvalidHandle},
      {kDirectoryObjectHandle, nullptr, kStatusInvalidHandle},
      {kSymbolicLinkHandle, nullptr, kStatusInvalidHandle},
  };
  for (const Case& c : cases) {
    // Preset to a non-null object, so a refused lookup must actively clear the output to pass.
    void* object = Object(99);
    EXPECT_EQ(xbox_HandleLookup(c.handle, &object), c.status) << std::hex << c.handle;
    EXPECT_EQ(object, c.object) << std::hex << c.handle;
    EXPECT_EQ(xbox_HandleGet(c.handle), c.object) << std::hex << c.handle;
  }
}

TEST_F(KernelHandleTest, FullTableFailsAndClosesTheObject) {
  // Every object is distinct, so each takes a new slot. The last handle, 0x48003FFF, shows that
  // the table holds 16,383 objects, one for each index from 1.
  for (uintptr_t n = 1; n <= kKernelHandleSlots; ++n) {
    ASSERT_EQ(xbox_HandleInsert(kHandleVariable, Object(n)), kStatusSuccess);
  }
  EXPECT_EQ(memory.ReadU32(kHandleVariable), 0x48003FFFu);
  // Object(20000) lies beyond the objects inserted above, so it cannot be found as a duplicate and
  // really needs a free slot.
  EXPECT_EQ(xbox_HandleInsert(kHandleVariable, Object(20000)), kStatusInsufficientResources);
  EXPECT_EQ(memory.ReadU32(kHandleVariable), 0u);
  // A failed insertion closes the object it was given, since the caller gets no handle to close it
  // with. Callers must not use the object after that.
  EXPECT_EQ(kvtest::HostClosedObjects(), std::vector<void*>{Object(20000)});
  // An object already in the full table still finds its handle.
  EXPECT_EQ(xbox_HandleInsert(kHandleVariable, Object(5)), kStatusSuccess);
  EXPECT_EQ(memory.ReadU32(kHandleVariable), 0x48000005u);
}

TEST_F(KernelHandleTest, InsertRefusesUnusableObjectsAndAddresses) {
  void* const allOnes = reinterpret_cast<void*>(~uintptr_t{0});
  struct Case {
    uint32_t address;
    void* object;
    uint32_t status;
    uint32_t written;  // value at kHandleVariable afterwards (preset 0x5A5A5A5A)
    bool closed;
  };
  // There are two kinds of failure. Null and all ones are not objects, so the variable is cleared
  // and nothing is closed. With a bad address nothing can be written, but the object is real and
  // is closed. Four bytes at 0x3FFFFFE would reach 0x4000001.
  const Case cases[] = {
      {kHandleVariable, nullptr, kStatusInvalidHandle, 0, false},
      {kHandleVariable, allOnes, kStatusInvalidHandle, 0, false},
      {0, Object(1), kStatusInvalidParameter, 0x5A5A5A5A, true},
      {0x3FFFFFE, Object(2), kStatusInvalidParameter, 0x5A5A5A5A, true},  // crosses the end
      {0x0000100, Object(3), kStatusInvalidParameter, 0x5A5A5A5A, true},  // below guest pointers
  };
  for (const Case& c : cases) {
    // Emptied for each row, so the expected count is that row's own and not a running total.
    kvtest::HostClosedObjects().clear();
    memory.WriteU32(kHandleVariable, 0x5A5A5A5A);
    EXPECT_EQ(xbox_HandleInsert(c.address, c.object), c.status) << std::hex << c.address;
    EXPECT_EQ(memory.ReadU32(kHandleVariable), c.written);
    EXPECT_EQ(kvtest::HostClosedObjects().size(), c.closed ? 1u : 0u);
  }
  EXPECT_EQ(xbox_HandleGet(0x48000001), nullptr);  // nothing was inserted
}

TEST_F(KernelHandleTest, CloseAnswersByHandleKind) {
  const uint32_t live = Insert(Object(1));
  struct Case {
    uint32_t handle;
    uint32_t status;
    size_t closes;  // host closes after this call, in all
  };
  // Zero and the predefined handles close successfully without reaching the host. The count is a
  // running total: the second close of the live handle fails to find an object, so it stays at 1.
  const Case cases[] = {
      {0, kStatusSuccess, 0},
      {kSystemThreadHandle, kStatusSuccess, 0},
      {kDirectoryObjectHandle, kStatusSuccess, 0},
      {kSymbolicLinkHandle, kStatusSuccess, 0},
      {0x00001234, kStatusInvalidHandle, 0},
      {0x48000000, kStatusInvalidHandle, 0},
      {0x48004000, kStatusInvalidHandle, 0},
      {live, kStatusSuccess, 1},
      {live, kStatusSuccess, 1},  // closed twice: the slot is free
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NtClose(c.handle), c.status) << std::hex << c.handle;
    EXPECT_EQ(kvtest::HostClosedObjects().size(), c.closes) << std::hex << c.handle;
  }
  // A failing host close is reported, and the handle is gone all the same.
  const uint32_t second = Insert(Object(2));
  // Set only after the table, whose rows need a host close that succeeds.
  kvtest::SetHostCloseStatus(kStatusInvalidHandle);
  EXPECT_EQ(NtClose(second), kStatusInvalidHandle);
  // The slot is given up whatever the host answers, so a caller cannot try the same handle again.
  EXPECT_EQ(xbox_HandleGet(second), nullptr);
}

TEST_F(KernelHandleTest, ObjectBridgesWriteTheirFixedAnswers) {
  constexpr uint32_t kOut = 0x30100;
  const uint32_t live = Insert(Object(7));
  struct Case {
    uint32_t ordinal;
    uint32_t arguments[3];
    uint32_t out;     // value at kOut afterwards (preset 0x77777777)
    uint32_t status;  // EAX afterwards
  };
  // Ordinals 188 and 203 write a predefined handle to their first argument. Ordinal 246 writes 0
  // to its third, for good and bad handles alike, so only the status tells them apart. The last
  // three ordinals write nothing. Index 2 is free because one object was inserted.
  const Case cases[] = {
      {188, {kOut, 0, 0}, kDirectoryObjectHandle, kStatusSuccess},
      {203, {kOut, 0, 0}, kSymbolicLinkHandle, kStatusSuccess},
      {246, {live, 0, kOut}, 0, kStatusSuccess},
      {246, {kSystemThreadHandle, 0, kOut}, 0, kStatusSuccess},
      // Values that name no object: a free table index, a raw host-looking value, all ones.
      {246, {0x48000002, 0, kOut}, 0, kStatusInvalidHandle},
      {246, {0x1234, 0, kOut}, 0, kStatusInvalidHandle},
      {246, {0xFFFFFFFF, 0, kOut}, 0, kStatusInvalidHandle},
      {188, {0, 0, 0}, 0x77777777, kStatusSuccess},  // no out-pointer: nothing written
      {246, {live, 0, 0}, 0x77777777, kStatusSuccess},
      {250, {kOut, 0, 0}, 0x77777777, kStatusSuccess},
      {291, {kOut, 0, 0}, 0x77777777, kStatusSuccess},
      {67, {kOut, 0, 0}, 0x77777777, kStatusSuccess},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.ordinal << " handle " << std::hex << c.arguments[0]);
    memory.WriteU32(kOut, 0x77777777);
    KernelBridge bridge = xbox_BridgeForOrdinal(c.ordinal);
    ASSERT_NE(bridge, nullptr);
    const uint32_t esp = guest_Context.esp;
    // Makes room for three arguments and calls the bridge directly, with the first argument at ESP
    // and no return slot. Bridges that take fewer arguments ignore the rest.
    guest_Context.esp -= 12;
    for (int a = 0; a < 3; ++a) memory.WriteU32(guest_Context.esp + 4 * a, c.arguments[a]);
    // A preset that matches no expected status, so a bridge that leaves EAX alone fails.
    guest_Context.eax = 0xEEEE;
    bridge();
    EXPECT_EQ(guest_Context.eax, c.status);
    EXPECT_EQ(guest_Context.esp, esp - 12);  // a bridge never moves ESP
    EXPECT_EQ(memory.ReadU32(kOut), c.out);
    guest_Context.esp = esp;
  }
}

}  // namespace

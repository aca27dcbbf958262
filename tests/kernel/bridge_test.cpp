// The kernel call bridge: registration of the thunk table, the rewrite and the kernel data
// block, the dispatcher's stack handling, pumps, warnings, traces and the boundary dump.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bench/testbench.h"
#include "runtime/core/core.h"
#include "runtime/kernel/bridge_helpers.h"
#include "runtime/kernel/kernel.h"
#include "tests/fixtures/guest_memory.h"
#include "tests/fixtures/module/event_routines.h"
#include "tests/fixtures/module/fixture_module.h"
#include "tests/fixtures/xbe_builder.h"
#include "tests/kernel/kernel_fixture.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The table sits at the bottom of the 0x20000 region, and tests read an entry back at this address
// plus 4 times its index.
constexpr uint32_t kTableAddress = 0x20000;
constexpr uint32_t kNameEntry = 0x31234;  // an import by name (no high bit)

// Address the rewrite stores for a function import. Slots are 4 bytes apart and carry the entry's
// own index, so slot 3 is 0xFE000000 + 12 = 0xFE00000C.
uint32_t Thunk(uint32_t slot) {
  return kKernelThunkBase + 4 * slot;
}

// Gives each test fresh guest memory and a reset bridge. The usual path is to register a table,
// run xbox_KernelBridgeInit to rewrite it, then call through a rewritten entry; the resolver turns
// that address into xbox_KernelCurrentSlot and xbox_KernelCallDispatch works from it. The order
// matters, because the rewrite takes the table's address and count from xbox_ThunkSlots. Some
// tests skip the table and fill a slot in xbox_ThunkSlots by hand.
class KernelBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without guest memory the bodies would read and write through bad addresses, so a failure
    // here stops the test before it starts.
    ASSERT_TRUE(memory.Ready());
    kvtest::ResetKernelBridge();
  }
  kvtest::GuestMemory memory;
};

// A table with every kind of entry: indexes 0..8 below.
kvtest::ThunkTableBuilder MixedTable() {
  // The positions are part of the contract: other tests name these entries by number, as Thunk(3)
  // or Thunk(8). Inserting an entry shifts the slots behind it and breaks their expectations,
  // including the exact warning and dump texts.
  kvtest::ThunkTableBuilder table(kTableAddress);
  table
      .Ordinal(187)        // 0: bridged (NtClose)
      .Ordinal(156)        // 1: data (tick count)
      .ByName(kNameEntry)  // 2: by name
      .Ordinal(225)        // 3: no bridge, 8 argument bytes
      .Ordinal(322)        // 4: data (hardware info)
      .Ordinal(81)         // 5: no bridge, 20 argument bytes
      .Ordinal(246)        // 6: bridged, 12 argument bytes
      .Ordinal(188)        // 7: bridged, 8 argument bytes
      .Ordinal(291);       // 8: bridged, 4 argument bytes
  return table;
}

TEST_F(KernelBridgeTest, RegistrationIgnoresZeroAddressKeepsCountAndClamps) {
  struct Case {
    uint32_t address, count;
    uint32_t expectedAddress, expectedCount;
  };
  // The limit is 378 slots, so 378 passes unchanged and 400 is cut down to it. A zero address
  // discards the whole call, count included, while a zero count still stores the address.
  const Case cases[] = {
      {0, 50, 0x1000, 10},      // address 0: nothing stored
      {0x2000, 0, 0x2000, 10},  // count 0: the count stays
      {0x3000, 377, 0x3000, 377}, {0x4000, 378, 0x4000, 378},
      {0x5000, 400, 0x5000, 378},  // clamped
  };
  for (const Case& c : cases) {
    // Presetting non-zero values makes a field that was left alone distinguishable from one that
    // was overwritten with zero.
    xbox_ThunkSlots.thunkTableAddress = 0x1000;
    xbox_ThunkSlots.slotCount = 10;
    xbox_RegisterThunkTable(c.address, c.count);
    EXPECT_EQ(xbox_ThunkSlots.thunkTableAddress, c.expectedAddress) << c.address;
    EXPECT_EQ(xbox_ThunkSlots.slotCount, c.expectedCount) << c.count;
  }
}

TEST_F(KernelBridgeTest, RewriteTurnsImportsIntoThunkAndDataAddresses) {
  kvtest::ThunkTableBuilder table = MixedTable();
  table.Register();
  // The tick word in the data block is filled during the init call, so its value must lie between
  // these two host readings.
  const DWORD before = GetTickCount();
  xbox_KernelBridgeInit();
  const DWORD after = GetTickCount();

  struct Row {
    uint32_t index, entry, ordinal, argumentBytes;
    bool bridged;
  };
  // Only the thunk rows carry argument bytes. Rows 3 and 5 have a thunk address but a null bridge,
  // and data imports get the address of their record instead of a thunk. Row 5 spells its address
  // out as a check on Thunk: 4 * 5 = 0x14.
  const Row rows[] = {
      {0, Thunk(0), 187, 4, true},  {1, 0x87E020, 156, 0, false}, {2, kNameEntry, 0, 0, false},
      {3, Thunk(3), 225, 8, false}, {4, 0x87E000, 322, 0, false}, {5, 0xFE000014, 81, 20, false},
      {6, Thunk(6), 246, 12, true}, {7, Thunk(7), 188, 8, true},  {8, Thunk(8), 291, 4, true},
      {9, 0, 0, 0, false},  // the terminator
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.index);
    EXPECT_EQ(memory.ReadU32(table.EntryAddress(r.index)), r.entry);
    EXPECT_EQ(xbox_ThunkSlots.ordinal[r.index], r.ordinal);
    EXPECT_EQ(xbox_ThunkSlots.argumentBytes[r.index], r.argumentBytes);
    EXPECT_EQ(xbox_ThunkSlots.bridge[r.index] != nullptr, r.bridged);
  }
  const uint32_t tick = memory.ReadU32(0x87E020);
  EXPECT_GE(tick, before);
  EXPECT_LE(tick, after);
  // From then on the kernel tick keeps the word at the host tick count.
  Sleep(40);
  // The word is refreshed by this call. The check below asks for 30 of the 40 ms slept, because
  // GetTickCount advances in steps of roughly 10 to 16 ms.
  guest_KernelTick();
  EXPECT_GE(memory.ReadU32(0x87E020), tick + 30);
}

TEST_F(KernelBridgeTest, DataBlockHoldsTheKernelRecords) {
  memory.Write(kKernelDataBlockAddress + 0x200, "junk", 4);  // bytes not listed become zero
  xbox_KernelBridgeInit();
  struct Field {
    uint32_t offset, size;
    uint32_t value;
  };
  // Several values depend on each other. The path at 0x87E500 has 26 characters, hence 26 and 27
  // with its terminator, and 0x064 points at it. The word at 0x09C points at the record at 0x0B0,
  // whose 0x49444558 is "XEDI" in little-endian byte order. The words at 0x0D8 and 0x0DC both hold
  // the address of 0x0D8, which is how an empty doubly linked list looks.
  const Field fields[] = {
      {0x000, 4, 0},        {0x004, 1, 0xA1},     {0x005, 1, 0xB1},       {0x010, 2, 1},
      {0x012, 2, 0},        {0x014, 2, 5849},     {0x016, 2, 0},          {0x030, 4, 0},
      {0x060, 2, 26},       {0x062, 2, 27},       {0x064, 4, 0x87E500},   {0x094, 4, 3},
      {0x098, 4, 0},        {0x09C, 4, 0x87E0B0}, {0x0B0, 4, 0x49444558}, {0x0D8, 4, 0x87E0D8},
      {0x0DC, 4, 0x87E0D8}, {0x200, 4, 0},
  };
  for (const Field& f : fields) {
    // Starting from zero keeps the upper bytes clear when only 1 or 2 bytes are copied, so one
    // 32-bit comparison serves all three field sizes.
    uint32_t value = 0;
    std::memcpy(&value, memory.At(kKernelDataBlockAddress + f.offset), f.size);
    EXPECT_EQ(value, f.value) << std::hex << f.offset;
  }
  EXPECT_STREQ(memory.At<const char>(0x87E500), "\\Device\\CdRom0\\default.xbe");
  EXPECT_EQ(std::memcmp(memory.At(0x87E0B0), "XEDI", 4), 0);
  // The scan stops below 0x500, where the path string begins. ASSERT rather than EXPECT ends it at
  // the first non-zero byte instead of reporting hundreds.
  for (uint32_t offset = 0x0A0; offset < 0x500; ++offset) {  // key areas: no key material
    if (offset >= 0x0B0 && offset < 0x100) continue;         // the IDE channel record
    ASSERT_EQ(*memory.At(kKernelDataBlockAddress + offset), 0) << std::hex << offset;
  }
  struct DataImport {
    uint32_t ordinal, address;
  };
  // Data ordinals map to fixed addresses inside the block; 357, for example, gives 0x87E0B0, the
  // record that the word at 0x09C points to. The last two rows show that an ordinal without a data
  // record, such as the function 187, yields 0.
  const DataImport imports[] = {{322, 0x87E000}, {324, 0x87E010}, {156, 0x87E020}, {164, 0x87E030},
                                {259, 0x87E040}, {16, 0x87E050},  {326, 0x87E060}, {64, 0x87E070},
                                {70, 0x87E080},  {71, 0x87E090},  {40, 0x87E094},  {356, 0x87E098},
                                {321, 0x87E0A0}, {357, 0x87E0B0}, {323, 0x87E100}, {325, 0x87E110},
                                {353, 0x87E120}, {354, 0x87E130}, {355, 0x87E300}, {187, 0},
                                {1, 0}};
  for (const DataImport& d : imports) EXPECT_EQ(xbox_DataExportAddress(d.ordinal), d.address);
}

TEST_F(KernelBridgeTest, TableOutsideGuestMemoryIsNotRewritten) {
  // Registration takes this address without complaint; the range is tested later, at init.
  // 0x3FFFFF0 + 32 = 0x4000010, which is 16 bytes beyond 64 MB.
  xbox_RegisterThunkTable(0x3FFFFF0, 8);  // 32 bytes from 0x3FFFFF0 pass the end of guest RAM
  // A valid import of ordinal 187 (0xBB) in the part of the table that does lie in RAM. It must
  // survive, which shows that the range is judged as a whole and not entry by entry.
  memory.WriteU32(0x3FFFFF0, 0x800000BB);
  xbox_KernelBridgeInit();
  EXPECT_EQ(memory.ReadU32(0x3FFFFF0), 0x800000BBu);
  EXPECT_EQ(xbox_ThunkSlots.ordinal[0], 0u);
  EXPECT_EQ(memory.ReadU32(0x87E094), 3u);  // the data block is written all the same
}

TEST_F(KernelBridgeTest, CallsThroughTheIndirectCallRoutineBalanceTheStack) {
  kvtest::ThunkTableBuilder table = MixedTable();
  table.Register();
  xbox_KernelBridgeInit();
  // The fixture routine (target, value) calls target(value) indirectly and releases 8 bytes;
  // the kernel slots it reaches must pop 4 bytes for the stack to come back where it was.
  struct Case {
    uint32_t slot;
    uint32_t value;
    uint32_t eax;
  };
  // The slots used here take one argument each, because the fixture routine passes exactly one
  // value on. A fixed handle closes with 0, while the raw value gives STATUS_INVALID_HANDLE.
  const Case cases[] = {
      {0, kSystemThreadHandle, 0},  // NtClose of a fixed handle
      {0, 0x00001234, 0xC0000008},  // NtClose of a raw value
      {8, 0x00500000, 0},           // critical-section initialisation
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slot);
    const uint32_t esp = guest_Context.esp;
    // A junk value in EAX ensures that an expected 0 was really written by the call and not left
    // over.
    guest_Context.eax = 0x5555AAAA;
    guest_Push(c.value);
    // Pushed last, so the target is the routine's first argument. It is read from the rewritten
    // table in guest memory, as translated code would do, and not computed with Thunk.
    guest_Push(memory.ReadU32(table.EntryAddress(c.slot)));
    guest_DirectCall(&sub_000110C0);
    EXPECT_EQ(guest_Context.esp, esp);
    EXPECT_EQ(guest_Context.eax, c.eax);
  }
  // One count for each of the three rows, so the fixture routine reached the dispatcher exactly
  // once per call.
  EXPECT_EQ(xbox_ThunkSlots.callCount, 3);
}

TEST_F(KernelBridgeTest, DispatcherPopsReturnSlotAndArgumentBytes) {
  kvtest::ThunkTableBuilder table = MixedTable();
  table.Register();
  xbox_KernelBridgeInit();
  // A value that is not the expected handle, so that the write by slot 7 shows up in the last
  // check.
  memory.WriteU32(0x40000, 0xFFFFFFFF);
  struct Case {
    uint32_t slot;
    std::initializer_list<uint32_t> arguments;
    uint32_t popped;  // return slot + argument bytes
  };
  // Popped is 4 for the return slot plus the export's argument bytes: slot 5 has five arguments,
  // so 4 + 20 = 24. Slots without a bridge must pop the same way, or the caller's stack would
  // drift. Slot 7 has to come after slot 6, as both are handed the word at 0x40000 and the final
  // check expects the handle from slot 7.
  const Case cases[] = {
      {0, {0}, 8},                        // NtClose (4)
      {3, {1, 2}, 12},                    // ordinal 225 without bridge (8)
      {5, {1, 2, 3, 4, 5}, 24},           // ordinal 81 without bridge (20)
      {6, {0x48000001, 0, 0x40000}, 16},  // object from handle (12)
      {7, {0x40000, 0}, 12},              // directory object creation (8: both arguments)
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slot);
    const uint32_t esp = guest_Context.esp;
    ASSERT_TRUE(kvtest::CallKernelImport(Thunk(c.slot), c.arguments));
    // The import call pushes the arguments and a return slot, then the dispatcher adds the popped
    // bytes. For slot 6 that is -12 - 4 + 16 = 0.
    EXPECT_EQ(guest_Context.esp,
              esp - 4 * static_cast<uint32_t>(c.arguments.size()) - 4 + c.popped);
    // Puts the stack back by hand, so a row that fails cannot shift the ones after it.
    guest_Context.esp = esp;
  }
  EXPECT_EQ(memory.ReadU32(0x40000), kDirectoryObjectHandle);  // slot 7 wrote through it
}

TEST_F(KernelBridgeTest, ResolverAcceptsExactlyTheThunkRange) {
  struct Case {
    uint32_t target;
    bool resolves;
    int32_t slot;
  };
  // The range covers 378 slots of 4 bytes, 0xFE000000 up to but not including 0xFE0005E8 (4 * 378
  // = 0x5E8). The low two bits are dropped, so 0xFE000002 is still slot 0 and 0xFE0005E7 still
  // slot 377.
  const Case cases[] = {{0xFE000000, true, 0},   {0xFE000002, true, 0},   {0xFE000014, true, 5},
                        {0xFE0005E4, true, 377}, {0xFE0005E7, true, 377}, {0xFE0005E8, false, -1},
                        {0xFDFFFFFC, false, -1}, {0x00011000, false, -1}};
  for (const Case& c : cases) {
    // Resolving sets the current slot as a side effect. Starting from -1 shows that a rejected
    // address leaves it untouched.
    xbox_KernelCurrentSlot = -1;
    GuestFunction function = xbox_ResolveThunkAddress(c.target);
    EXPECT_EQ(function != nullptr, c.resolves) << std::hex << c.target;
    if (c.resolves) {
      EXPECT_EQ(function, &xbox_KernelCallDispatch);
    }
    EXPECT_EQ(xbox_KernelCurrentSlot, c.slot) << std::hex << c.target;
  }
}

TEST_F(KernelBridgeTest, BadSlotPopsOnlyTheReturnSlot) {
  // 378 is the first index past the table. With no valid slot there is no argument size to look
  // up, so the dispatcher can release only the return slot.
  for (int32_t slot : {378, 1000, -1}) {
    const uint32_t esp = guest_Context.esp;
    guest_Push(7);
    guest_Push(0);
    guest_Context.eax = 0x1234;
    xbox_KernelCurrentSlot = slot;
    xbox_KernelCallDispatch();
    // Two pushes take 8 bytes and 4 come back, so the argument 7 stays on the stack.
    EXPECT_EQ(guest_Context.esp, esp - 4) << slot;
    EXPECT_EQ(guest_Context.eax, 0u) << slot;
    guest_Context.esp = esp;
  }
  // Calls with a bad slot are not counted.
  EXPECT_EQ(xbox_ThunkSlots.callCount, 0);
}

// Return to firmware, shutdown and the two bug checks.
bool EndsTheProcess(uint32_t ordinal) {
  return ordinal == 49 || ordinal == 95 || ordinal == 96 || ordinal == 360;
}

// Every bridge says how many stack arguments its export takes: the dispatcher's table must pop
// exactly those bytes, and the bridge must read no argument beyond them.

TEST_F(KernelBridgeTest, EveryBridgeMatchesTheArgumentBytesTable) {
  uint32_t count = 0;
  const KernelBridgeRow* rows = xbox_BridgeRows(&count);
  // An empty row list would let the loop pass without checking anything.
  ASSERT_GT(count, 0u);
  for (uint32_t i = 0; i < count; ++i) {
    const KernelBridgeRow& row = rows[i];
    SCOPED_TRACE(row.name);
    // Two independently kept numbers must agree: the row counts arguments, the ordinal table
    // counts bytes. A mismatch would leave the guest stack off balance after each call to that
    // export.
    EXPECT_EQ(row.stackArguments * 4, xbox_ArgumentBytesForOrdinal(row.ordinal));
    EXPECT_EQ(xbox_BridgeForOrdinal(row.ordinal), row.bridge);
    // The exports that end the process are run in their own child processes elsewhere.
    if (EndsTheProcess(row.ordinal)) continue;

    // Run the bridge through a slot with arguments that point at writable guest memory.
    kvtest::ResetKernelBridge();
    // Slot 0 is filled directly instead of through a table and the rewrite, so each bridge can be
    // tried from the same slot whatever its ordinal.
    xbox_ThunkSlots.ordinal[0] = row.ordinal;
    xbox_ThunkSlots.bridge[0] = row.bridge;
    xbox_ThunkSlots.argumentBytes[0] = xbox_ArgumentBytesForOrdinal(row.ordinal);
    const uint32_t esp = guest_Context.esp;
    // Ten arguments are 40 bytes, enough for ordinal 66, which takes that many. The last one
    // pushed is the first argument, so argument 0 is 0x50900 and argument 9 is 0x50000, each with
    // 256 bytes of its own.
    for (int a = 0; a < 10; ++a) guest_Push(0x50000 + 0x100 * a);
    guest_Push(0);
    kv_bridge::argumentsRead = 0;
    xbox_KernelCurrentSlot = 0;
    xbox_KernelCallDispatch();
    // An upper bound only: a bridge may ignore arguments that it must nevertheless release.
    EXPECT_LE(kv_bridge::argumentsRead, row.stackArguments);
    // The return slot is pushed and popped, so only the arguments remain in the sum. A bridge with
    // 3 arguments ends at esp - 40 + 12 = esp - 28, with the seven surplus ones still on the
    // stack.
    EXPECT_EQ(guest_Context.esp, esp - 40 + 4 * row.stackArguments);
    guest_Context.esp = esp;
  }
}

TEST_F(KernelBridgeTest, SharedOpenBridgeOrdinalsPopTheirOwnBytes) {
  // Ordinals 66 and 190 differ by one argument, 40 bytes against 36, so the size has to come from
  // the ordinal and not from the bridge function. Ordinals 1 and 377 answer 0.
  const struct {
    uint32_t ordinal, bytes;
  } cases[] = {{66, 40}, {190, 36}, {188, 8}, {187, 4}, {160, 0}, {161, 0},
               {225, 8}, {109, 28}, {62, 36}, {1, 0},   {377, 0}};
  for (const auto& c : cases)
    EXPECT_EQ(xbox_ArgumentBytesForOrdinal(c.ordinal), c.bytes) << c.ordinal;
}

// A bridge installed by the test sees the state the dispatcher promises it.
struct BridgeView {
  uint32_t calls;
  uint32_t esp;
  uint32_t firstArgument;
  uint32_t dpcCallsSeen;
};
// A bridge is a plain function without parameters, so the recording one reports through this
// global. The test clears it before the call.
BridgeView bridgeView;
// Takes its snapshot while the dispatcher is still inside the call. The value it leaves in EAX is
// the one the guest caller must receive.
void RecordingBridge() {
  bridgeView.calls += 1;
  bridgeView.esp = guest_Context.esp;
  bridgeView.firstArgument = kv_bridge::Argument(0);
  bridgeView.dpcCallsSeen = guest_ReadU32(0x60000);  // FixtureEventRecord::calls
  guest_Context.eax = 0xABCD;
}

TEST_F(KernelBridgeTest, QueuedEventsRunBeforeTheBridge) {
  // A DPC whose routine records its calls at guest 0x60000.
  constexpr uint32_t kDpc = 0x61000;
  // The DPC record holds its routine at offset 12 and the context passed to that routine at offset
  // 16; here the context is the address of the event record.
  memory.WriteU32(kDpc + 12, kFixtureRecordingDpc);
  memory.WriteU32(kDpc + 16, 0x60000);
  ASSERT_TRUE(guest_QueueDpc(kDpc, 0x11, 0x22));
  // Slot 4 is set up by hand with 4 argument bytes. Ordinal 999 lies beyond the table's 378
  // entries, so it cannot clash with a real export.
  xbox_ThunkSlots.ordinal[4] = 999;
  xbox_ThunkSlots.bridge[4] = &RecordingBridge;
  xbox_ThunkSlots.argumentBytes[4] = 4;
  bridgeView = BridgeView{};
  const uint32_t esp = guest_Context.esp;
  ASSERT_TRUE(kvtest::CallKernelImport(Thunk(4), {0x77}));
  EXPECT_EQ(bridgeView.calls, 1u);
  // The argument and the return slot take ESP to esp - 8, and the dispatcher steps over the return
  // slot before it runs the bridge.
  EXPECT_EQ(bridgeView.esp, esp - 4);  // ESP points at the first argument
  EXPECT_EQ(bridgeView.firstArgument, 0x77u);
  // Read from inside the bridge, so a count of 1 shows that the DPC ran before it and not
  // afterwards.
  EXPECT_EQ(bridgeView.dpcCallsSeen, 1u);
  EXPECT_EQ(guest_Context.eax, 0xABCDu);
  EXPECT_EQ(guest_Context.esp, esp);
  EXPECT_FALSE(guest_DpcsPending());
}

// The whole road from an executable image: the image loader finds the thunk table of a
// synthetic XBE, the start-up registers it, the rewrite turns it into thunk and data addresses,
// and translated code calls through it with the fixture's indirect-call routine.
TEST(KernelBridgeImage, ThunkTableOfAnExecutableImageIsRewrittenAndCallable) {
  // Both addresses fall within the raw bytes of the .data section, 0x20000 to 0x207FF, so table
  // and name record are loaded from the image.
  constexpr uint32_t kTable = 0x20100;
  constexpr uint32_t kNameRecord = 0x20400;
  kvtest::XbeBuilder builder;
  kvtest::XbeSection text;
  text.name = ".text";
  text.virtualAddress = 0x11000;
  text.virtualSize = 0x1000;
  text.raw.assign(0x200, 0xCC);
  builder.AddSection(text);
  kvtest::XbeSection data;
  data.name = ".data";
  data.virtualAddress = 0x20000;
  data.virtualSize = 0x1000;
  data.raw.assign(0x800, 0);
  const size_t dataIndex = builder.AddSection(data);
  // An import by ordinal has the high bit set: 0xBB is 187, 0x9C is 156, 0xE1 is 225 and 0x123 is
  // 291. The zero ends the table.
  const uint32_t entries[] = {0x800000BB, 0x8000009C, kNameRecord, 0x800000E1, 0x80000123, 0};
  for (uint32_t i = 0; i < std::size(entries); ++i) {
    builder.PokeSectionU32(dataIndex, kTable - 0x20000 + 4 * i, entries[i]);
  }
  builder.SetThunkTable(kTable);
  const std::vector<uint8_t> image = builder.Build();

  kvtest::ResetKernelBridge();
  // The image load sets up guest memory itself, so no GuestMemory object is used here and the test
  // shuts the layout down at its end.
  ASSERT_TRUE(xbox_MemoryLayoutInit(image.data(), image.size())) << xbox_GetMemoryLayoutError();
  // The start-up hands the table the image load found to the bridge.
  const XbeThunkTable thunks = xbox_LoadedThunkTable();
  EXPECT_EQ(thunks.address, kTable);
  // The loader counts the entries before the terminator. The builder's Register differs: its nine
  // imports are reported as 10 entries.
  EXPECT_EQ(thunks.count, 5u);
  xbox_RegisterThunkTable(thunks.address, thunks.count);
  EXPECT_EQ(xbox_ThunkSlots.thunkTableAddress, kTable);
  EXPECT_EQ(xbox_ThunkSlots.slotCount, 5u);
  xbox_KernelBridgeInit();
  // Data and name entries use up their index, so the function at index 3 becomes 0xFE00000C even
  // though only one thunk comes before it.
  const uint32_t expected[] = {0xFE000000, 0x87E020, kNameRecord, 0xFE00000C, 0xFE000010, 0};
  for (uint32_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(guest_ReadU32(kTable + 4 * i), expected[i]) << i;
  }
  // The conversion to double lets the difference go negative; in unsigned arithmetic it would
  // wrap.
  EXPECT_NEAR(static_cast<double>(guest_ReadU32(0x87E020)), static_cast<double>(GetTickCount()),
              1000.0);

  // Calls through the rewritten entries, as translated code makes them.
  guest_Context.esp = kvtest::kGuestStackTop;
  struct Call {
    uint32_t entry;
    uint32_t value;
    uint32_t eax;
  };
  const Call calls[] = {{0, kSystemThreadHandle, 0}, {0, 0x1234, 0xC0000008}, {4, 0x500000, 0}};
  for (const Call& c : calls) {
    const uint32_t esp = guest_Context.esp;
    guest_Context.eax = 0x5555;
    guest_Push(c.value);
    guest_Push(guest_ReadU32(kTable + 4 * c.entry));
    guest_DirectCall(&sub_000110C0);
    EXPECT_EQ(guest_Context.esp, esp) << c.entry;
    EXPECT_EQ(guest_Context.eax, c.eax) << c.entry;
  }
  // Ordinal 225 has no bridge: EAX 0 and its 8 bytes popped.
  const uint32_t esp = guest_Context.esp;
  guest_Context.eax = 0x5555;
  ASSERT_TRUE(kvtest::CallKernelImport(guest_ReadU32(kTable + 12), {1, 2}));
  EXPECT_EQ(guest_Context.esp, esp);
  EXPECT_EQ(guest_Context.eax, 0u);
  xbox_MemoryLayoutShutdown();
}

// ---- Output and process-ending behaviour, in child processes ----

KV_CHILD_CASE(KernelNoBridgeWarnsOncePerSlot) {
  kvtest::GuestMemory memory;
  kvtest::ResetKernelBridge();
  MixedTable().Register();
  xbox_KernelBridgeInit();
  // Three calls to the same slot must behave alike, although only the first may print the warning.
  for (int i = 0; i < 3; ++i) {
    const uint32_t esp = guest_Context.esp;
    guest_Context.eax = 0x99;
    kvtest::CallKernelImport(Thunk(3), {1, 2});
    // The child has no test framework to report to, so a wrong result leaves through exit code 2.
    if (guest_Context.eax != 0 || guest_Context.esp != esp) return 2;
  }
  kvtest::CallKernelImport(Thunk(5), {1, 2, 3, 4, 5});
  return 0;
}

TEST(KernelBridgeOutput, NoBridgeWarningAppearsOncePerSlot) {
  kvtest::ChildResult r = kvtest::RunChild("KernelNoBridgeWarnsOncePerSlot");
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.exitCode, 0u);
  int warnings225 = 0, warnings81 = 0;
  // Compares whole lines, so a warning with another slot or ordinal is not counted.
  for (const std::string& line : kvtest::Lines(r.standardError)) {
    if (line == "  [KERNEL] WARNING: no bridge for ordinal 225 (slot 3), returning 0")
      ++warnings225;
    if (line == "  [KERNEL] WARNING: no bridge for ordinal 81 (slot 5), returning 0") ++warnings81;
  }
  EXPECT_EQ(warnings225, 1);
  EXPECT_EQ(warnings81, 1);
  EXPECT_THAT(r.standardError,
              HasSubstr("  Kernel thunk bridge: resolving 10 entries at 0x00020000"));
  EXPECT_THAT(r.standardError,
              HasSubstr("  Kernel data exports: initialized at Xbox VA 0x0087E000"));
  // Of ten entries, the import by name and the terminator stay unresolved. The six are four
  // functions with a bridge plus two data addresses, and the two stubs are ordinals 225 and 81.
  EXPECT_THAT(r.standardError,
              HasSubstr("  Kernel thunk bridge: 8/10 resolved (6 bridged, 2 stub)"));
  EXPECT_THAT(r.standardError, HasSubstr("  Synthetic VA range: 0xFE000000-0xFE00001C"));
}

KV_CHILD_CASE(KernelRegisterClampMessage) {
  // Registration only stores the address and count, so this case needs no guest memory.
  xbox_RegisterThunkTable(0x20000, 500);
  return xbox_ThunkSlots.slotCount == 378 ? 0 : 2;
}

TEST(KernelBridgeOutput, OversizedThunkTableIsClampedWithAMessage) {
  kvtest::ChildResult r = kvtest::RunChild("KernelRegisterClampMessage");
  EXPECT_EQ(r.exitCode, 0u);
  // Compares the complete error output, so any additional line fails the test. Carriage returns
  // are stripped because Windows text streams write them before each newline.
  EXPECT_EQ(kvtest::WithoutCarriageReturns(r.standardError),
            "  Kernel thunk bridge: XBE declares 500 thunk slots, clamping to 378\n");
}

KV_CHILD_CASE(KernelDumpAtCall) {
  kvtest::GuestMemory memory;
  kvtest::ResetKernelBridge();
  MixedTable().Register();
  xbox_KernelBridgeInit();
  // Recognisable values for the current function, EBX and the two histories, each of which must
  // reappear in the dump text.
  guest_Context.currentFunction = 0x11223344;
  guest_Context.ebx = 0xB0B0B0B0;
  for (uint32_t f = 0; f < 3; ++f) {
    guest_Context.callHistory[f] = 0x1000 + f;
    guest_Context.recentFunctions[f] = 0x2000 + f;
  }
  guest_Context.callHistoryCount = 3;
  guest_Context.recentFunctionCount = 3;
  for (int call = 1; call <= 20; ++call) {
    std::printf("call %d\n", call);
    // The process ends inside one of these calls, where buffered output could be lost. Flushing
    // first lets the parent see which call was the last.
    std::fflush(stdout);
    kvtest::CallKernelImport(Thunk(8), {0});
  }
  return 0;
}

TEST(KernelBridgeOutput, DumpAtTheSixteenthCallEndsWithCode91) {
  kvtest::ChildResult r =
      kvtest::RunChild("KernelDumpAtCall", {{"KESTRION_TRACE_KERNEL_DUMP_AT", "0x10"}});
  ASSERT_TRUE(r.started);
  // The limit is given as hexadecimal 0x10, so the child ends at call 16 with code 91 and never
  // reaches its own return 0.
  EXPECT_EQ(r.exitCode, 91u);
  EXPECT_THAT(kvtest::WithoutCarriageReturns(r.standardOutput), HasSubstr("call 16\n"));
  EXPECT_THAT(r.standardOutput, Not(HasSubstr("call 17")));
  const std::vector<std::string> lines = kvtest::Lines(r.standardError);
  // Calling rfind with position 0 tests for a prefix. Start-up messages come first, so the dump
  // has to be searched for.
  auto at = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.rfind("[KERNEL-BOUNDARY-TRACE]", 0) == 0;
  });
  ASSERT_NE(at, lines.end());
  EXPECT_EQ(
      *at,
      "[KERNEL-BOUNDARY-TRACE] call=16 ordinal=291 slot=8 current=11223344 eax=00000000 "
      "ebx=B0B0B0B0 ecx=00000000 edx=00000000 esi=00000000 edi=00000000 ebp=00000000 "
      "esp=" +
          [] {
            char text[16];
            // One argument and the return slot are on the stack, 8 bytes, so the dump is taken
            // before the dispatcher releases anything.
            std::snprintf(text, sizeof(text), "%08X", kvtest::kGuestStackTop - 8);
            return std::string(text);
          }() +
          " recent_index=3 count=3");
  const std::vector<std::string> tail(at + 1, lines.end());
  // The exact list also requires that nothing is printed after the dump. Both histories run from
  // the oldest entry to the newest.
  EXPECT_THAT(tail,
              ::testing::ElementsAre("  [K000] 00001000", "  [K001] 00001001", "  [K002] 00001002",
                                     "[KERNEL-BOUNDARY-ALL-RECENT] recent_index=3 count=3",
                                     "  [R00] 00002000", "  [R01] 00002001", "  [R02] 00002002"));
}

KV_CHILD_CASE(KernelTraceCalls) {
  kvtest::GuestMemory memory;
  kvtest::ResetKernelBridge();
  MixedTable().Register();
  xbox_KernelBridgeInit();
  kvtest::CallKernelImport(Thunk(0), {0x00001234});
  return 0;
}

TEST(KernelBridgeOutput, KernelCallTraceShowsCallAndResult) {
  struct Case {
    const char* value;
    bool traced;
  };
  // The lines must be missing when the variable is "0", so setting it is not enough to turn the
  // trace on.
  for (const Case& c : {Case{"1", true}, Case{"0", false}, Case{"", false}}) {
    kvtest::ChildResult r =
        kvtest::RunChild("KernelTraceCalls", {{"KESTRION_TRACE_KERNEL_CALLS", c.value}});
    EXPECT_EQ(r.exitCode, 0u);
    char expected[128];
    std::snprintf(expected, sizeof(expected), "  [KERNEL] #1: ordinal 187 (slot 0) esp=0x%08X\n",
                  kvtest::kGuestStackTop - 8);
    const std::string err = kvtest::WithoutCarriageReturns(r.standardError);
    const bool hasCall = err.find(expected) != std::string::npos;
    const bool hasClose = err.find("  [KERNEL] NtClose: handle=0x00001234\n") != std::string::npos;
    const bool hasReturn = err.find("  [KERNEL] -> returned 0xC0000008\n") != std::string::npos;
    EXPECT_EQ(hasCall, c.traced) << c.value;
    EXPECT_EQ(hasClose, c.traced) << c.value;
    EXPECT_EQ(hasReturn, c.traced) << c.value;
  }
}

KV_CHILD_CASE(KernelTraceSummary) {
  kvtest::GuestMemory memory;
  kvtest::ResetKernelBridge();
  MixedTable().Register();
  xbox_KernelBridgeInit();
  // Call 201 is the first one past the limit of 200 traced calls and must print nothing, not even
  // a summary.
  for (int call = 1; call <= 201; ++call) kvtest::CallKernelImport(Thunk(0), {0});
  // The pause lets call 202 produce the single summary, which is why the parent expects a total of
  // 202.
  Sleep(2100);
  kvtest::CallKernelImport(Thunk(0), {0});
  return 0;
}

TEST(KernelBridgeOutput, TraceStopsAfter200CallsAndThenSummarises) {
  kvtest::ChildResult r =
      kvtest::RunChild("KernelTraceSummary", {{"KESTRION_TRACE_KERNEL_CALLS", "1"}});
  ASSERT_EQ(r.exitCode, 0u);
  int calls = 0, returns = 0, closes = 0, summaries = 0;
  std::string lastCall;
  for (const std::string& line : kvtest::Lines(r.standardError)) {
    if (line.rfind("  [KERNEL] #", 0) == 0) {
      ++calls;
      lastCall = line;
    }
    if (line == "  [KERNEL] -> returned 0x00000000") ++returns;
    if (line == "  [KERNEL] NtClose: handle=0x00000000") ++closes;
    if (line.rfind("  [KERNEL] summary: ", 0) == 0) {
      ++summaries;
      char expected[128];
      std::snprintf(expected, sizeof(expected),
                    "  [KERNEL] summary: 202 total calls, latest ordinal 187 (slot 0) esp=0x%08X",
                    kvtest::kGuestStackTop - 8);
      EXPECT_EQ(line, expected);
    }
  }
  EXPECT_EQ(calls, 200);
  EXPECT_EQ(returns, 200);
  // Counting the NtClose lines shows that the bridge's own trace stops at the same limit as the
  // dispatcher's.
  EXPECT_EQ(closes, 200);
  EXPECT_EQ(summaries, 1);
  EXPECT_EQ(lastCall.rfind("  [KERNEL] #200: ordinal 187 (slot 0)", 0), 0u);
}

}  // namespace

// Resolution of guest addresses (function table, kernel thunk range) and the indirect call of
// translated code.
#include "runtime/core/core.h"
#include "runtime/core/override_rows.h"
#include "runtime/core/prologue.h"
#include "tests/core/kernel_dispatch_stand_in.h"
#include "tests/bench/testbench.h"
#include "tests/fixtures/guest_memory.h"
#include "tests/fixtures/hook_recorder.h"
#include "tests/fixtures/module/fixture_module.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

// Host functions of synthetic rows are only compared, never called.
GuestFunction Marker(uintptr_t index) {
  // The marker is the row index plus one, so row 0 gives the pointer value 1 and never nullptr,
  // which the searches return for a miss.
  return reinterpret_cast<GuestFunction>(index + 1);
}

// The rows keep the order they are given. The bisection needs ascending, unsigned guest addresses,
// so callers pass lists that are already sorted.
std::vector<GuestFunctionRow> SyntheticRows(std::vector<uint32_t> addresses) {
  std::vector<GuestFunctionRow> rows;
  for (size_t i = 0; i < addresses.size(); ++i) rows.push_back({addresses[i], 0, Marker(i)});
  return rows;
}

struct SearchCase {
  std::vector<uint32_t> addresses;
  uint32_t target;
  // The index is into `addresses`, and it maps to a host function through Marker: row 2 expects
  // the pointer value 3.
  int expectedRow;  // -1: not found
};
void PrintTo(const SearchCase& c, std::ostream* out) {
  *out << c.addresses.size() << " rows, target 0x" << std::hex << c.target;
}

class FunctionTableSearch : public testing::TestWithParam<SearchCase> {};

// An address one byte past or before a row must miss. Returning the nearest lower row would start
// a function for an address in its middle.
TEST_P(FunctionTableSearch, FindsOnlyExactFunctionStarts) {
  const SearchCase& c = GetParam();
  const std::vector<GuestFunctionRow> rows = SyntheticRows(c.addresses);
  const GuestFunction found =
      guest_FunctionTableSearch(rows.data(), static_cast<uint32_t>(rows.size()), c.target);
  EXPECT_EQ(found, c.expectedRow < 0 ? nullptr : Marker(static_cast<uintptr_t>(c.expectedRow)));
}

// The rows around 0x80000000 catch a signed comparison, which would place 0x80000000 and
// 0xFFFFFFFF before 0 and send the bisection the wrong way.
INSTANTIATE_TEST_SUITE_P(
    Cases, FunctionTableSearch,
    testing::Values(SearchCase{{}, 0x11000, -1}, SearchCase{{0x11000}, 0x11000, 0},
                    SearchCase{{0x11000}, 0x11001, -1}, SearchCase{{0x11000}, 0x10FFF, -1},
                    SearchCase{{0x11000, 0x11040, 0x2DBC98}, 0x11000, 0},
                    SearchCase{{0x11000, 0x11040, 0x2DBC98}, 0x2DBC98, 2},
                    SearchCase{{0x11000, 0x11040, 0x2DBC98}, 0x11041, -1},
                    SearchCase{{0x11000, 0x11040, 0x2DBC98}, 0x2DBC99, -1},
                    // Unsigned order: addresses at and above 0x80000000 sort last.
                    SearchCase{{0, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF}, 0x80000000, 2},
                    SearchCase{{0, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF}, 0xFFFFFFFF, 3},
                    SearchCase{{0, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF}, 0, 0},
                    SearchCase{{0, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF}, 0xFFFFFFFE, -1}));

// 14,083 rows from 0x11000 to 0x2DBC98 with uneven gaps, as the game's table.
std::vector<uint32_t> GameSizedAddresses() {
  constexpr uint32_t kRows = 14083;
  std::vector<uint32_t> addresses;
  // The base step is 0xCB (203) bytes and the second term adds 0 to 18, so gaps are 206 bytes, or
  // 185 where i % 7 falls back to 0. The addresses therefore rise strictly and stay below the last
  // row, 0x2DBC98.
  for (uint32_t i = 0; i + 1 < kRows; ++i) addresses.push_back(0x11000 + i * 0xCB + (i % 7) * 3);
  addresses.push_back(0x2DBC98);
  return addresses;
}

TEST(FunctionTableSearchFullSize, EveryRowOfATableOfGameSizeIsFoundAndNoGap) {
  const std::vector<uint32_t> addresses = GameSizedAddresses();
  const std::vector<GuestFunctionRow> rows = SyntheticRows(addresses);
  const uint32_t count = static_cast<uint32_t>(rows.size());
  for (uint32_t i = 0; i < count; ++i) {
    // Each row has its own marker, so a hit on a neighbouring row fails too. The smallest gap is
    // 185 bytes, so one byte either side of a row is never another row.
    ASSERT_EQ(guest_FunctionTableSearch(rows.data(), count, addresses[i]), Marker(i)) << i;
    ASSERT_EQ(guest_FunctionTableSearch(rows.data(), count, addresses[i] + 1), nullptr) << i;
    ASSERT_EQ(guest_FunctionTableSearch(rows.data(), count, addresses[i] - 1), nullptr) << i;
  }
}

// The bucket index gives the bisection's answer for every address near a row, a bucket edge or
// the ends of the 32-bit space.
struct IndexCase {
  // Printed as the parameter's value, so a failing case shows this text instead of thousands of
  // addresses.
  const char* name;
  std::vector<uint32_t> addresses;
};

void PrintTo(const IndexCase& c, std::ostream* out) {
  *out << c.name;
}

class FunctionIndex : public testing::TestWithParam<IndexCase> {};

// The plain bisection serves as the reference: the index may only narrow the search, never change
// its answer. The probes gather where narrowing can go wrong, at rows, bucket edges and both ends
// of the address space.
TEST_P(FunctionIndex, AnswersAsTheWholeTableBisection) {
  const std::vector<uint32_t>& addresses = GetParam().addresses;
  const std::vector<GuestFunctionRow> rows = SyntheticRows(addresses);
  const uint32_t count = static_cast<uint32_t>(rows.size());
  // One index object serves every case in the process, so a build must replace all that the
  // previous table left behind, also when the new table is smaller or empty.
  static GuestFunctionIndex index;
  guest_BuildFunctionIndex(rows.data(), count, &index);
  EXPECT_LE(index.bucketCount, kGuestFunctionIndexBuckets);

  std::vector<uint32_t> probes = {0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFE, 0xFFFFFFFF};
  for (uint32_t address : addresses) {
    // The two large deltas are -1 and -2 in wrapping 32-bit arithmetic: a row at 0 yields the
    // probes 0xFFFFFFFF and 0xFFFFFFFE, and a row at 0xFFFFFFFF wraps to 0 and 1.
    for (uint32_t delta : {0u, 1u, 2u, 0xFFFFFFFFu, 0xFFFFFFFEu}) probes.push_back(address + delta);
  }
  // The bound is inclusive, so the first address after the last bucket is probed as well. Each
  // start is paired with the address before it, which belongs to the previous bucket or lies below
  // the first one.
  for (uint32_t bucket = 0; bucket <= index.bucketCount; ++bucket) {
    const uint32_t start = index.firstAddress + (bucket << index.shift);
    probes.push_back(start);
    probes.push_back(start - 1);
  }
  for (uint32_t probe : probes) {
    ASSERT_EQ(guest_FunctionIndexSearch(index, rows.data(), probe),
              guest_FunctionTableSearch(rows.data(), count, probe))
        << std::hex << probe;
  }
  // Agreement with the bisection alone would also hold if both searches missed, so every row is
  // checked against its own marker as well.
  for (uint32_t i = 0; i < count; ++i) {
    ASSERT_EQ(guest_FunctionIndexSearch(index, rows.data(), addresses[i]), Marker(i));
  }
}

// The whole-span table has a last address minus first address of 0xFFFFFFFF, so a byte count taken
// as that difference plus one would wrap to 0 in 32 bits. The uneven table puts two rows one byte
// apart and the third 0x2CAC98 bytes further on.
INSTANTIATE_TEST_SUITE_P(Tables, FunctionIndex,
                         testing::Values(IndexCase{"empty", {}}, IndexCase{"one row", {0x11000}},
                                         IndexCase{"one bucket", {0x11000, 0x11004, 0x11008}},
                                         IndexCase{"whole 32-bit span",
                                                   {0, 0x1000, 0xFFFFF000, 0xFFFFFFFF}},
                                         IndexCase{"uneven", {0x10FFF, 0x11000, 0x2DBC98}},
                                         IndexCase{"game size", GameSizedAddresses()}));

TEST(FunctionTableLookup, UsesTheModuleTable) {
  // An empty module table would let the loop below pass without checking anything.
  ASSERT_GT(GuestFunctionTable.rowCount, 0u);
  for (uint32_t i = 0; i < GuestFunctionTable.rowCount; ++i) {
    const GuestFunctionRow& row = GuestFunctionTable.rows[i];
    EXPECT_EQ(row.zero, 0u);
    EXPECT_EQ(guest_FunctionTableLookup(row.guestAddress), row.hostFunction);
    // This holds only while no two rows of the fixture table have adjacent addresses; a row added
    // one byte after another would fail here.
    EXPECT_EQ(guest_FunctionTableLookup(row.guestAddress + 1), nullptr);
  }
  EXPECT_EQ(guest_FunctionTableLookup(kFixtureIncrementStdcall), &sub_00011100);
}

struct ThunkCase {
  uint32_t address;
  // The slot is the offset from 0xFE000000 divided by 4, rounded down, so 0xFE000003 is still slot
  // 0 and 0xFE0005E4 is slot 377.
  int32_t slot;  // -1: not in the thunk range
};
void PrintTo(const ThunkCase& c, std::ostream* out) {
  *out << "0x" << std::hex << c.address;
}

class ThunkRange : public testing::TestWithParam<ThunkCase> {};

// 378 slots of 4 bytes take 0x5E8 bytes, so the last accepted address is 0xFE0005E7 and 0xFE0005E8
// is the first one refused.
TEST_P(ThunkRange, AcceptsExactlyThe378SlotsAndStoresTheSlot) {
  const ThunkCase& c = GetParam();
  // The value -5 is neither a slot nor the -1 used for a miss in the cases, so any store made on a
  // miss shows up.
  xbox_KernelCurrentSlot = -5;
  const GuestFunction found = xbox_ResolveThunkAddress(c.address);
  if (c.slot < 0) {
    EXPECT_EQ(found, nullptr);
    EXPECT_EQ(xbox_KernelCurrentSlot, -5) << "a miss leaves the slot alone";
  } else {
    EXPECT_EQ(found, &xbox_KernelCallDispatch);
    EXPECT_EQ(xbox_KernelCurrentSlot, c.slot);
  }
}

INSTANTIATE_TEST_SUITE_P(Addresses, ThunkRange,
                         testing::Values(ThunkCase{0xFE000000, 0}, ThunkCase{0xFE000003, 0},
                                         ThunkCase{0xFE000004, 1}, ThunkCase{0xFE0005E4, 377},
                                         ThunkCase{0xFE0005E7, 377}, ThunkCase{0xFE0005E8, -1},
                                         ThunkCase{0xFDFFFFFF, -1}, ThunkCase{0xFFFFFFFF, -1},
                                         ThunkCase{0x00000000, -1}, ThunkCase{0x00011000, -1}));

struct StageCase {
  uint32_t address;
  // Stages 1 and 2 have their own expected results. The third, the thunk range, shows only in
  // `resolved`, when both earlier stages give nullptr.
  GuestFunction override;  // stage 1
  GuestFunction table;     // stage 2
  GuestFunction resolved;  // the three stages
};
void PrintTo(const StageCase& c, std::ostream* out) {
  *out << "0x" << std::hex << c.address;
}

class ResolveRoutine : public testing::TestWithParam<StageCase> {};

// The two single lookups are checked before the combined one, so a wrong resolution can be traced
// to its stage. When both answer differently, as for the shadowed function, the override must win.
TEST_P(ResolveRoutine, TakesTheFirstStageThatAnswers) {
  const StageCase& c = GetParam();
  EXPECT_EQ(guest_OverrideLookup(c.address), c.override);
  EXPECT_EQ(guest_FunctionTableLookup(c.address), c.table);
  EXPECT_EQ(guest_ResolveRoutine(c.address), c.resolved);
}

INSTANTIATE_TEST_SUITE_P(
    Stages, ResolveRoutine,
    testing::Values(
        // A row of the table that points at the replacement stage 1 finds first.
        StageCase{0x112B0, &guest_OverrideVec3Normalize, &guest_OverrideVec3Normalize,
                  &guest_OverrideVec3Normalize},
        // An override with no row at all.
        StageCase{0x11EA00, &guest_OverrideVoiceCompleteCallback, nullptr,
                  &guest_OverrideVoiceCompleteCallback},
        // A translated function whose override takes precedence.
        StageCase{kFixtureShadowedFunction, &guest_OverrideAt2A1810, &sub_002A1810,
                  &guest_OverrideAt2A1810},
        StageCase{kFixtureAddStdcall, nullptr, &sub_00011000, &sub_00011000},
        StageCase{0xFE000000 + 4 * 12, nullptr, nullptr, &xbox_KernelCallDispatch},
        StageCase{kFixtureAddStdcall + 4, nullptr, nullptr, nullptr},
        StageCase{0x500000, nullptr, nullptr, nullptr}));

// guest_ResolveRoutine does not apply the skip range; that refusal belongs to guest_IndirectCall.
// Moving the check into the resolver would make these rows unreachable for its other callers.
TEST(ResolveRoutineRows, RowsInTheSkipRangeResolveOutsideIndirectCalls) {
  EXPECT_EQ(guest_ResolveRoutine(kFixtureSkipRangeFirst), &sub_00011100);
  EXPECT_EQ(guest_ResolveRoutine(kFixtureSkipRangeLast), &sub_00011100);
  EXPECT_EQ(guest_ResolveRoutine(kFixtureBelowSkipRange), &sub_00011100);
}

// All kernel slots resolve to the same dispatcher, so the stored slot is the only thing that tells
// them apart. The offset here is 4 * 12 + 2 = 50, which rounds down to slot 12.
TEST(ResolveRoutineSlot, ThunkStageStoresTheSlot) {
  EXPECT_EQ(guest_ResolveRoutine(0xFE000000 + 4 * 12 + 2), &xbox_KernelCallDispatch);
  EXPECT_EQ(xbox_KernelCurrentSlot, 12);
}

// ---- The direct rows: table rows that must point straight at a replacement ----

struct DirectRow {
  uint32_t address;
  GuestFunction replacement;
};

// The direct rows as the list names them.
std::vector<DirectRow> ListedDirectRows() {
  std::vector<DirectRow> rows;
// The row list calls this macro once for each override with its address, function and direct flag.
// Only flagged rows are kept, in list order, which the next test compares position by position.
#define KV_TEST_DIRECT_ROW(address, function, direct) \
  if (direct) rows.push_back({(address), &(function)});
  KV_GUEST_OVERRIDE_ROWS(KV_TEST_DIRECT_ROW)
#undef KV_TEST_DIRECT_ROW
  return rows;
}

TEST(DirectRows, ListNamesTheTwentyOneDirectAddressesWithTheirOverride) {
  const uint32_t expected[] = {0x112B0,  0x178870, 0x1E26E0, 0x1E89E0, 0x1F9D70, 0x1F9DA0,
                               0x1F9DE0, 0x22B150, 0x22B178, 0x22DDA4, 0x22E51F, 0x22E713,
                               0x22F49E, 0x22F51C, 0x22F5A7, 0x22F6A5, 0x22F7C6, 0x22F9BC,
                               0x22FA9E, 0x23BE3C, 0x2A6713};
  const std::vector<DirectRow> listed = ListedDirectRows();
  // The size must match before the loop, which indexes `expected` by the position in the listed
  // rows and would otherwise read past its end.
  ASSERT_EQ(listed.size(), std::size(expected));
  for (size_t i = 0; i < listed.size(); ++i) {
    EXPECT_EQ(listed[i].address, expected[i]);
    EXPECT_EQ(guest_OverrideLookup(listed[i].address), listed[i].replacement)
        << std::hex << listed[i].address;
  }
}

// A sorted table with every direct row right, among translated rows, then edited by `edit`.
std::vector<GuestFunctionRow> DirectRowTable(
    void (*edit)(std::vector<GuestFunctionRow>&) = nullptr) {
  // The two translated rows come first and stay first until the sort, so an edit can cut the table
  // down to them with resize(2).
  std::vector<GuestFunctionRow> rows = {{kFixtureAddStdcall, 0, &sub_00011000},
                                        {0x2A0000, 0, &sub_002A0000}};
  for (const DirectRow& row : ListedDirectRows()) rows.push_back({row.address, 0, row.replacement});
  // Edits run before the sort, so they may append or erase rows without keeping the order that the
  // table needs.
  if (edit != nullptr) edit(rows);
  std::sort(rows.begin(), rows.end(), [](const GuestFunctionRow& a, const GuestFunctionRow& b) {
    return a.guestAddress < b.guestAddress;
  });
  return rows;
}

// Returns a pointer into the vector, which is invalid once rows are added or erased, or nullptr
// when no row has the address. The edits below use the result unchecked, so they may only name
// rows that DirectRowTable puts in.
GuestFunctionRow* RowOf(std::vector<GuestFunctionRow>& rows, uint32_t address) {
  for (GuestFunctionRow& row : rows) {
    if (row.guestAddress == address) return &row;
  }
  return nullptr;
}

// A direct address counts once whether its row is gone or points at another function. Swapping two
// functions therefore gives 2, while an added override row that is not in the direct list changes
// nothing.
TEST(DirectRows, CountsRowsThatAreMissingOrPointElsewhere) {
  struct Case {
    const char* what;
    void (*edit)(std::vector<GuestFunctionRow>&);
    uint32_t mismatches;
  };
  const Case cases[] = {
      {"every row right", nullptr, 0},
      {"the normalise row missing",
       [](std::vector<GuestFunctionRow>& rows) {
         // RowOf gives a pointer, while erase needs an iterator, so the distance from the start of
         // the data is added to begin().
         rows.erase(rows.begin() + (RowOf(rows, 0x112B0) - rows.data()));
       },
       1},
      {"the scrambler row at the translated function",
       [](std::vector<GuestFunctionRow>& rows) {
         RowOf(rows, 0x2A6713)->hostFunction = &sub_002A0000;
       },
       1},
      {"sine and cosine swapped",
       [](std::vector<GuestFunctionRow>& rows) {
         std::swap(RowOf(rows, 0x1F9D70)->hostFunction, RowOf(rows, 0x1F9DA0)->hostFunction);
       },
       2},
      {"a non-direct override row added",
       [](std::vector<GuestFunctionRow>& rows) {
         rows.push_back({0x11EA00, 0, &guest_OverrideVoiceCompleteCallback});
       },
       0},
      {"only translated rows", [](std::vector<GuestFunctionRow>& rows) { rows.resize(2); }, 21},
  };
  for (const Case& c : cases) {
    const std::vector<GuestFunctionRow> rows = DirectRowTable(c.edit);
    EXPECT_EQ(guest_CountDirectRowMismatches(rows.data(), static_cast<uint32_t>(rows.size())),
              c.mismatches)
        << c.what;
  }
  // A null table with no rows is valid input: all 21 direct addresses count as absent.
  EXPECT_EQ(guest_CountDirectRowMismatches(nullptr, 0), 21u);
}

TEST(DirectRows, ModuleCheckReadsTheModuleTable) {
  // The fixture module carries the normalise row only; the check agrees with a plain scan.
  uint32_t wrong = 0;
  // The expected count is worked out by a linear scan that shares no lookup code with the check. A
  // row must match in both address and function, so absent and misdirected rows both leave `right`
  // false.
  for (const DirectRow& row : ListedDirectRows()) {
    bool right = false;
    for (uint32_t i = 0; i < GuestFunctionTable.rowCount; ++i) {
      right = right || (GuestFunctionTable.rows[i].guestAddress == row.address &&
                        GuestFunctionTable.rows[i].hostFunction == row.replacement);
    }
    if (!right) ++wrong;
  }
  EXPECT_EQ(guest_FunctionTableLookup(0x112B0), &guest_OverrideVec3Normalize);
  // The row confirmed above is right, so a count of 21 would mean that the scan never matched
  // anything.
  EXPECT_LT(wrong, 21u);
  EXPECT_EQ(guest_CheckDirectRows(), wrong);
}

// ---- The indirect call of translated code ----

constexpr uint32_t kStack = 0x200000;
constexpr char kCaller[] = "sub_00012340";

class IndirectCall : public testing::Test {
 protected:
  // Runs after memory_ has been constructed, so these register values are the ones a test starts
  // with. The reports checked below quote this ebp.
  void SetUp() override {
    guest_Context.esp = kStack;
    guest_Context.ebp = 0x1FFF00;
    kvtest::DispatchedSlots().clear();
  }
  // The caller's side: one argument and the 0 return slot pushed, then the call.
  bool CallWithOneArgument(uint32_t target, uint32_t argument, uint32_t line = 41) {
    // The two pushes leave esp at kStack - 8. The call is given kStack, the value before the
    // pushes, which is where esp must return when the target does not resolve. A test that moved
    // esp must set it back to kStack first.
    guest_Push(argument);
    guest_Push(0);
    return guest_IndirectCall(target, kStack, kCaller, line);
  }
  kvtest::GuestMemory memory_;
};

struct CallCase {
  uint32_t target;
  bool runs;
  // The expected result register; an unresolved target must leave 0 there, not the value from
  // before the call.
  uint32_t eax;
};
void PrintTo(const CallCase& c, std::ostream* out) {
  *out << "0x" << std::hex << c.target;
}

class IndirectCallTargets : public testing::TestWithParam<CallCase> {
 protected:
  void SetUp() override {
    guest_Context.esp = kStack;
    kvtest::DispatchedSlots().clear();
  }
  kvtest::GuestMemory memory_;
};

TEST_P(IndirectCallTargets, ResolvedTargetsRunAndTheRestLeaveEspAndEaxZero) {
  const CallCase& c = GetParam();
  // A non-zero value beforehand proves that the 0 expected for unresolved targets is written by
  // the call.
  guest_Context.eax = 0x12345678;
  guest_Push(41);
  guest_Push(0);
  EXPECT_EQ(guest_IndirectCall(c.target, kStack, kCaller, 7), c.runs);
  EXPECT_EQ(guest_Context.eax, c.eax);
  // The resolved callees here release 8 or 4 bytes; the stand-in dispatcher only the slot.
  if (c.runs && (c.target >> 24) == 0xFE) {
    EXPECT_EQ(guest_Context.esp, kStack - 4);
  } else {
    EXPECT_EQ(guest_Context.esp, kStack);
  }
  // The ring and both counters record the target whether or not it resolves, so a failed call can
  // still be found in the history.
  EXPECT_EQ(guest_Context.indirectCallRing[0], c.target);
  EXPECT_EQ(guest_Context.indirectCallRingCount, 1u);
  EXPECT_EQ(guest_Context.indirectCallTotal, 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Targets, IndirectCallTargets,
    testing::Values(CallCase{kFixtureIncrementStdcall, true, 42},
                    CallCase{kFixtureIncrementStdcall + 1, false, 0},  // inside a function
                    CallCase{0x3FFFFF, false, 0}, CallCase{0x400000, false, 0},  // skip range
                    CallCase{0x12345678, false, 0}, CallCase{0xFDFFFFFF, false, 0},
                    // Rows at and above the skip range's bound: only the skip stops them.
                    CallCase{kFixtureBelowSkipRange, true, 42},
                    CallCase{0xFE000000 + 4 * 377, true, kvtest::kDispatchResultBase + 377},
                    CallCase{0xFE000000 + 4 * 378, false, 0}, CallCase{0, false, 0}));

TEST_F(IndirectCall, UnresolvedTargetsAreCountedAndEachReportedOnce) {
  // These counters belong to the process and earlier tests may have raised them, so only the
  // differences are checked.
  const uint64_t calls = guest_UnresolvedIndirectCalls();
  const uint32_t targets = guest_UnresolvedIndirectTargets();
  // Targets never seen before in this process, also when the case runs again (a repeated run).
  static uint32_t run = 0;
  ++run;
  const uint32_t skipped = 0x6A5A5A0u + 16 * run;   // the skipped range
  const uint32_t noRow = 0x2DBC99u + 2 * run;       // above the last row
  const uint32_t noSlot = 0xFE0007F0u + 16 * run;   // past the kernel slots
  ::testing::internal::CaptureStderr();
  // Five calls go to three distinct targets, hence 5 more calls and 3 more targets below. Each
  // call restores esp to kStack, so the next one can push without a reset.
  for (const uint32_t target : {skipped, noRow, skipped, noSlot, noRow}) {
    EXPECT_FALSE(CallWithOneArgument(target, 1, 77));
    EXPECT_EQ(guest_Context.esp, kStack);
  }
  // A resolved call in between must raise neither counter.
  EXPECT_TRUE(CallWithOneArgument(kFixtureIncrementStdcall, 1, 78));
  const std::string output = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(guest_UnresolvedIndirectCalls(), calls + 5);
  EXPECT_EQ(guest_UnresolvedIndirectTargets(), targets + 3);
  for (const uint32_t target : {skipped, noRow, noSlot}) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", target);
    // The text stops before the running counts that follow it in the report, so a second report of
    // the same target would match too, even with other counts.
    const std::string line =
        std::string("[ICALL] unresolved target ") + text + " from sub_00012340 site 77";
    const size_t first = output.find(line);
    EXPECT_NE(first, std::string::npos) << output;
    EXPECT_EQ(output.find(line, first + 1), std::string::npos) << "reported twice: " << text;
  }
}

// Past the reported targets a call is only counted: a fresh process fills the reports, then
// new targets and reported ones alike add to the call count and report nothing.
KV_CHILD_CASE(UnresolvedReportsEndAtTheirLimit) {
  kvtest::GuestMemory memory;
  // The exit codes tell the failures apart: 2 means the guest memory was not ready, 3 that a
  // target resolved or esp was not restored.
  if (!memory.Ready()) return 2;
  ::testing::internal::CaptureStderr();
  const auto call = [](uint32_t target) {
    guest_Context.esp = kStack;
    guest_Push(1);
    guest_Push(0);
    return guest_IndirectCall(target, kStack, kCaller, 9);
  };
  constexpr uint32_t kFirst = 0x2DBD00;  // above the fixture's rows, below the skipped range
  for (uint32_t i = 0; i < 1000; ++i) {
    if (call(kFirst + i) || guest_Context.esp != kStack) return 3;
  }
  // The steps 0, 7, ... 994 make 143 more calls, which brings the total to 1143. They mix targets
  // that were reported with ones that came after the limit.
  for (uint32_t i = 0; i < 1000; i += 7) call(kFirst + i);  // reported and unreported again
  const std::string output = ::testing::internal::GetCapturedStderr();
  size_t lines = 0;
  for (size_t at = output.find("[ICALL] unresolved target"); at != std::string::npos;
       at = output.find("[ICALL] unresolved target", at + 1)) {
    ++lines;
  }
  // The flags look for the first report, for the one that reaches 256 targets, and for 0x2DBD00 +
  // 256 = 0x2DBE00, the first target that must stay unreported.
  std::printf(
      "calls=%llu targets=%u lines=%zu first=%d last=%d beyond=%d",
      static_cast<unsigned long long>(guest_UnresolvedIndirectCalls()),
      guest_UnresolvedIndirectTargets(), lines,
      output.find("0x002DBD00 from sub_00012340 site 9 (distinct 1, calls 1)") != std::string::npos,
      output.find("(distinct 256, calls 256)") != std::string::npos,
      output.find("0x002DBE00") != std::string::npos);
  return 0;
}

// The report limit and the counters last as long as the process, so exact totals need a child that
// starts from zero. The name given to RunChild must match the KV_CHILD_CASE above.
TEST(IndirectCallReports, EndAtTheirLimitWhileEveryCallIsCounted) {
  const kvtest::ChildResult child = kvtest::RunChild("UnresolvedReportsEndAtTheirLimit");
  ASSERT_TRUE(child.started);
  EXPECT_EQ(child.exitCode, 0u) << child.standardError;
  EXPECT_EQ(child.standardOutput, "calls=1143 targets=256 lines=256 first=1 last=1 beyond=0");
}

TEST_F(IndirectCall, KernelSlotReachesTheDispatcher) {
  EXPECT_TRUE(CallWithOneArgument(0xFE000000 + 4 * 377, 0));
  EXPECT_EQ(kvtest::DispatchedSlots(), std::vector<int32_t>{377});
}

TEST_F(IndirectCall, CallerKeepsEbxEsiEdiWhateverTheCalleeDid) {
  // Three different values, so registers restored in the wrong order would fail as well.
  guest_Context.ebx = 0xB;
  guest_Context.esi = 0x5;
  guest_Context.edi = 0xD;
  guest_Push(0);
  ASSERT_TRUE(guest_IndirectCall(kFixtureClobberRegisters, kStack, kCaller, 3));
  EXPECT_EQ(guest_Context.ebx, 0xBu);
  EXPECT_EQ(guest_Context.esi, 0x5u);
  EXPECT_EQ(guest_Context.edi, 0xDu);
  EXPECT_EQ(guest_Context.eax, 0x600Du) << "the result register is the callee's";
}

// The report carries the target, the call site's line, the esp handed to the call (kStack, not the
// pushed kStack - 8), the esp after the callee, and ebp.
TEST_F(IndirectCall, CollapsedStackIsReportedWithTheCallSite) {
  ASSERT_TRUE(CallWithOneArgument(kFixtureStackCollapse, 0, 99));
  const std::vector<kvtest::HookCall> expected = {
      {"IcallStackCollapseReport",
       {kFixtureStackCollapse, 99, kStack, kFixtureCollapsedEsp, 0x1FFF00},
       kCaller}};
  EXPECT_EQ(kvtest::HookCalls(), expected);
}

// The same callee collapses the stack here, but esp was already low at 0xF000 before the call.
// Only the call that takes the stack from good to low is reported, so the report names the place
// where it happened.
TEST_F(IndirectCall, StackAlreadyLowBeforeTheCallIsNotReportedAgain) {
  guest_Context.esp = 0xF000;
  guest_Push(0);
  ASSERT_TRUE(guest_IndirectCall(kFixtureStackCollapse, 0xF000, kCaller, 5));
  EXPECT_TRUE(kvtest::HookCalls().empty());
}

TEST_F(IndirectCall, WatchedTargetsAreTracedOnlyWhileTheTraceIsOn) {
  const uint32_t watched[] = {0x43A60,  0x6C420,  0x146730, 0x1874B0,
                              0x190B70, 0x1C8990, 0x20DAF0, 0x2376FC};
  // A watched target is used while the switch is off, so the silence comes from the switch and not
  // from the choice of target.
  CallWithOneArgument(0x2376FC, 0);
  EXPECT_TRUE(kvtest::HookCalls().empty()) << "trace off";

  guest_Context.indirectCallTraceSwitch = 1;
  for (uint32_t target : watched) {
    // Cleared for each target, so the comparison below sees exactly one trace.
    kvtest::ResetHookRecorder();
    guest_Context.esp = kStack;
    EXPECT_FALSE(CallWithOneArgument(target, 0, 12));  // none of them is a fixture function
    // The trace holds esp as it was at the call, kStack - 8 after the two pushes, with the
    // caller's saved kStack last. It is written even though these targets do not resolve.
    const std::vector<kvtest::HookCall> expected = {
        {"IndirectCallTrace", {target, 12, kStack - 8, 0x1FFF00, kStack}, kCaller}};
    EXPECT_EQ(kvtest::HookCalls(), expected) << std::hex << target;
  }
  kvtest::ResetHookRecorder();
  guest_Context.esp = kStack;
  CallWithOneArgument(kFixtureIncrementStdcall, 0);
  EXPECT_TRUE(kvtest::HookCalls().empty()) << "an unwatched target";
}

TEST_F(IndirectCall, RingKeepsTheLastSixteenTargetsAndTheTotalCountsAll) {
  // Starting at the largest 32-bit value makes the first call carry into the upper half; a 32-bit
  // total would wrap to 0.
  guest_Context.indirectCallTotal = 0xFFFFFFFFull;  // the total is 64-bit
  for (uint32_t i = 0; i < 17; ++i) {
    guest_Context.esp = kStack;
    CallWithOneArgument(0x500000 + i, 0);
  }
  // The ring count keeps running past 16, and an entry's place is the count modulo 16. The
  // seventeenth target, 0x500010, therefore overwrites entry 0, while entries 1 to 15 still hold
  // 0x500001 to 0x50000F.
  EXPECT_EQ(guest_Context.indirectCallRingCount, 17u);
  EXPECT_EQ(guest_Context.indirectCallTotal, 0xFFFFFFFFull + 17);
  EXPECT_EQ(guest_Context.indirectCallRing[0], 0x500010u);
  EXPECT_EQ(guest_Context.indirectCallRing[1], 0x500001u);
  EXPECT_EQ(guest_Context.indirectCallRing[15], 0x50000Fu);
}

TEST_F(IndirectCall, TranslatedCallSiteReadsItsTargetAfterThePushes) {
  // The fixture caller (target, value) calls `target` with `value`, stdcall, 8 bytes.
  const uint32_t resolved[] = {kFixtureIncrementStdcall, 41};
  // The value 41 passes through the fixture caller to the increment function and comes back as 42.
  // With an unresolved target the zeroed eax becomes the caller's own result.
  EXPECT_EQ(guest_CallWithArgs(kStack, kFixtureIndirectCaller, 0, 2, resolved), 42u);
  const uint32_t unresolved[] = {kFixtureIncrementStdcall + 2, 41};
  EXPECT_EQ(guest_CallWithArgs(kStack, kFixtureIndirectCaller, 0, 2, unresolved), 0u);
  // Only the indirect calls made inside the fixture caller enter the ring. Starting that caller
  // through guest_CallWithArgs adds nothing, so two runs give a count of 2.
  EXPECT_EQ(guest_Context.indirectCallRingCount, 2u);
  EXPECT_EQ(guest_Context.indirectCallRing[1], kFixtureIncrementStdcall + 2);

  // Its collapse report names the translated caller.
  const uint32_t collapsing[] = {kFixtureStackCollapse, 0};
  guest_CallWithArgs(kStack, kFixtureIndirectCaller, 0, 2, collapsing);
  // Stops the test when nothing was recorded, since the next line reads the first entry.
  ASSERT_EQ(kvtest::HookCalls().size(), 1u);
  EXPECT_EQ(kvtest::HookCalls()[0].text, "sub_000110C0");
}

}  // namespace

// Resolution of guest addresses to host functions (host replacements, the translated module's
// function table, the kernel thunk range) and the indirect call of translated code. This path
// runs on every virtual call of the game: no allocation and no lock.
#include "runtime/core/core.h"
#include "runtime/core/override_rows.h"

#include <atomic>
#include <cstdio>

namespace {

// Indirect calls to targets in this range are skipped without a lookup.
constexpr uint32_t kSkippedFirst = 0x400000;
constexpr uint32_t kSkippedLast = 0xFDFFFFFF;
constexpr uint32_t kStackFloor = 0x10000;

// The targets whose indirect calls are reported while the indirect-call trace is on.
inline bool IsTracedTarget(uint32_t target) {
  switch (target) {
    case 0x43A60:
    case 0x6C420:
    case 0x146730:
    case 0x1874B0:
    case 0x190B70:
    case 0x1C8990:
    case 0x20DAF0:
    case 0x2376FC:
      return true;
    default:
      return false;
  }
}

inline GuestFunction SearchRows(const GuestFunctionRow* rows, uint32_t rowCount,
                                uint32_t guestAddress) {
  uint32_t low = 0;
  uint32_t high = rowCount;
  while (low < high) {
    const uint32_t mid = low + (high - low) / 2;
    const uint32_t address = rows[mid].guestAddress;
    if (address < guestAddress) {
      low = mid + 1;
    } else if (address > guestAddress) {
      high = mid;
    } else {
      return rows[mid].hostFunction;
    }
  }
  return nullptr;
}

// The module's table as the start-up installed it, and its index (built at the install).
constexpr GuestFunctionTableRows kNoFunctionTable{nullptr, 0};
const GuestFunctionTableRows* moduleTable = &kNoFunctionTable;
GuestFunctionIndex moduleIndex;

inline GuestFunction IndexSearch(const GuestFunctionIndex& index, const GuestFunctionRow* rows,
                                 uint32_t guestAddress) {
  const uint32_t bucket = (guestAddress - index.firstAddress) >> index.shift;
  if (bucket >= index.bucketCount) return nullptr;  // below the first or above the last row
  const uint32_t low = index.firstRow[bucket];
  return SearchRows(rows + low, index.firstRow[bucket + 1] - low, guestAddress);
}

inline GuestFunction TableLookup(uint32_t guestAddress) {
  return IndexSearch(moduleIndex, moduleTable->rows, guestAddress);
}

// Stage 1: one case per override row.
constexpr GuestFunction OverrideRow(uint32_t guestAddress) {
  switch (guestAddress) {
#define KV_OVERRIDE_CASE(address, function, direct) \
  case (address):                                   \
    return &(function);
    KV_GUEST_OVERRIDE_ROWS(KV_OVERRIDE_CASE)
#undef KV_OVERRIDE_CASE
    default:
      return nullptr;
  }
}

inline GuestFunction Resolve(uint32_t guestAddress) {
  if (GuestFunction replacement = OverrideRow(guestAddress)) return replacement;
  if (GuestFunction translated = TableLookup(guestAddress)) return translated;
  return xbox_ResolveThunkAddress(guestAddress);
}

// Indirect calls that ran nothing, and the distinct targets among them: each one is reported
// once (the first kUnresolvedReported of them; the count goes on past that). Lock-free, since
// guest code calls from any thread that runs it. The set has twice the slots it will ever fill,
// so a probe ends after a few slots; once the reports are used up a call is only counted, in
// constant time, however many targets follow.
constexpr uint32_t kUnresolvedReported = 256;
constexpr uint32_t kUnresolvedSlots = 2 * kUnresolvedReported;
constexpr uint64_t kSlotUsed = uint64_t{1} << 32;
std::atomic<uint64_t> unresolvedCalls{0};
std::atomic<uint32_t> unresolvedTargets{0};
std::atomic<uint64_t> unresolvedSlots[kUnresolvedSlots];

// True when `target` was not seen before (and now is).
bool FirstUnresolved(uint32_t target) {
  const uint64_t wanted = kSlotUsed | target;
  uint32_t slot = (target * 2654435761u) % kUnresolvedSlots;
  for (uint32_t probe = 0; probe < kUnresolvedSlots; ++probe) {
    uint64_t seen = unresolvedSlots[slot].load(std::memory_order_acquire);
    if (seen == 0 && unresolvedSlots[slot].compare_exchange_strong(seen, wanted)) return true;
    if (seen == wanted) return false;
    slot = (slot + 1) % kUnresolvedSlots;
  }
  return false;  // unreachable while fewer targets than slots are admitted
}

void NoteUnresolved(uint32_t target, const char* callerName, uint32_t line) {
  const uint64_t calls = unresolvedCalls.fetch_add(1, std::memory_order_relaxed) + 1;
  if (unresolvedTargets.load(std::memory_order_relaxed) >= kUnresolvedReported) return;
  if (!FirstUnresolved(target)) return;
  // Threads racing past the test above each take a number; only the first numbers report, so
  // at most one extra slot a thread is ever filled.
  const uint32_t distinct = unresolvedTargets.fetch_add(1) + 1;
  if (distinct > kUnresolvedReported) return;
  const char* caller = callerName ? callerName : "?";
  std::fprintf(stderr,
               "[ICALL] unresolved target 0x%08X from %s site %u (distinct %u, calls %llu)\n",
               target, caller, line, distinct, static_cast<unsigned long long>(calls));
  std::fflush(stderr);
  host_PreviewLog("icall", "unresolved target=%08X caller=%s site=%u distinct=%u", target, caller,
                  line, distinct);
}

}  // namespace

uint64_t guest_UnresolvedIndirectCalls() {
  return unresolvedCalls.load();
}

uint32_t guest_UnresolvedIndirectTargets() {
  const uint32_t distinct = unresolvedTargets.load();
  return distinct < kUnresolvedReported ? distinct : kUnresolvedReported;
}

GuestFunction guest_OverrideLookup(uint32_t guestAddress) {
  return OverrideRow(guestAddress);
}

uint32_t guest_CountDirectRowMismatches(const GuestFunctionRow* rows, uint32_t rowCount) {
  uint32_t mismatches = 0;
#define KV_DIRECT_ROW_CHECK(address, function, direct) \
  if ((direct) && SearchRows(rows, rowCount, (address)) != &(function)) ++mismatches;
  KV_GUEST_OVERRIDE_ROWS(KV_DIRECT_ROW_CHECK)
#undef KV_DIRECT_ROW_CHECK
  return mismatches;
}

uint32_t guest_CheckDirectRows() {
  return guest_CountDirectRowMismatches(moduleTable->rows, moduleTable->rowCount);
}

void guest_SetFunctionTable(const GuestFunctionTableRows* table) {
  moduleTable = table != nullptr ? table : &kNoFunctionTable;
  guest_BuildFunctionIndex(moduleTable->rows, moduleTable->rowCount, &moduleIndex);
}

GuestFunction guest_FunctionTableSearch(const GuestFunctionRow* rows, uint32_t rowCount,
                                        uint32_t guestAddress) {
  return SearchRows(rows, rowCount, guestAddress);
}

void guest_BuildFunctionIndex(const GuestFunctionRow* rows, uint32_t rowCount,
                              GuestFunctionIndex* index) {
  index->bucketCount = 0;
  index->firstRow[0] = 0;
  if (rowCount == 0) return;
  const uint32_t first = rows[0].guestAddress;
  const uint32_t span = rows[rowCount - 1].guestAddress - first;
  uint32_t shift = 0;
  while ((span >> shift) >= kGuestFunctionIndexBuckets) ++shift;
  const uint32_t buckets = (span >> shift) + 1;
  uint32_t row = 0;
  for (uint32_t bucket = 0; bucket < buckets; ++bucket) {
    const uint64_t bucketStart = first + (static_cast<uint64_t>(bucket) << shift);
    while (row < rowCount && rows[row].guestAddress < bucketStart) ++row;
    index->firstRow[bucket] = row;
  }
  index->firstRow[buckets] = rowCount;
  index->firstAddress = first;
  index->shift = shift;
  index->bucketCount = buckets;
}

GuestFunction guest_FunctionIndexSearch(const GuestFunctionIndex& index,
                                        const GuestFunctionRow* rows, uint32_t guestAddress) {
  return IndexSearch(index, rows, guestAddress);
}

GuestFunction guest_FunctionTableLookup(uint32_t guestAddress) {
  return TableLookup(guestAddress);
}

GuestFunction guest_ResolveRoutine(uint32_t guestAddress) {
  return Resolve(guestAddress);
}

bool guest_IndirectCall(uint32_t target, uint32_t espBeforeCall, const char* callerName,
                        uint32_t line) {
  GuestContext& context = guest_Context;
  if (context.indirectCallTraceSwitch != 0 && IsTracedTarget(target)) {
    guest_HookCalls.indirectCallTrace(target, callerName, line, context.esp, context.ebp,
                                      espBeforeCall);
  }
  context.indirectCallRing[context.indirectCallRingCount & 15] = target;
  ++context.indirectCallRingCount;
  ++context.indirectCallTotal;

  GuestFunction callee = nullptr;
  if (target - kSkippedFirst > kSkippedLast - kSkippedFirst) callee = Resolve(target);
  if (callee == nullptr) {
    NoteUnresolved(target, callerName, line);
    context.esp = espBeforeCall;
    context.eax = 0;
    return false;
  }

  const uint32_t ebx = context.ebx;
  const uint32_t esi = context.esi;
  const uint32_t edi = context.edi;
  callee();
  context.ebx = ebx;
  context.esi = esi;
  context.edi = edi;
  if (espBeforeCall >= kStackFloor && context.esp < kStackFloor) {
    guest_HookCalls.icallStackCollapseReport(target, callerName, line, espBeforeCall, context.esp,
                                             context.ebp);
  }
  return true;
}

// The indirect-call and stack-collapse traces: the two one-shot collapse reports, the callee-saved
// register check after chosen indirect calls and the trace of the eight watched targets.
#include "runtime/hooks/hooks_internal.h"

#include <cstdio>

namespace {

// Each report has a flag of its own, so one kind of collapse does not use up the single line of
// another.
std::atomic<uint32_t> icallCollapseReported{0};
std::atomic<uint32_t> entryCollapseReported{0};
std::atomic<uint32_t> heightFieldOverlapReported{0};
std::atomic<uint32_t> heightFieldCalls{0};

HookSwitchAnswer nonvolatileTrace = -1;
// HeightFieldTrace and hook_IndirectCallTrace share this answer, so both must ask for the same
// switch name.
HookSwitchAnswer heightFieldTrace = -1;
HookSwitchAnswer updateIcallTrace = -1;
uint32_t nonvolatileLines = 0;
uint32_t targetCallLines = 0;
uint32_t renderMethodLines = 0;

// A ring of the latest 16 ecx values seen at kRenderMethodTarget. renderObjectCalls counts them
// all, and its value modulo 16 is the next slot to write.
uint32_t renderObjects[16];
uint32_t renderObjectCalls = 0;

// This one is compared with the address parsed from the caller's name; the target constants below
// are compared with the call's destination.
constexpr uint32_t kHeightFieldCaller = 0x1940D0;
constexpr uint32_t kPureCallTarget = 0x2376FC;
constexpr uint32_t kHeightFieldTarget = 0x146730;
constexpr uint32_t kTransitionResetTarget = 0x43A60;
constexpr uint32_t kUpdateTarget = 0x6C420;
constexpr uint32_t kScenePairTarget = 0x1C8990;
constexpr uint32_t kRenderMethodTarget = 0x20DAF0;
// The level table has a 28-byte stride, with items and capacity 8 bytes apart in an entry. Level 1
// therefore has its items word at 0x692250 and its capacity word at 0x692258.
constexpr uint32_t kLevelCountAddress = 0x69222C;
constexpr uint32_t kLevelItemsAddress = 0x692234;
constexpr uint32_t kLevelCapacityAddress = 0x69223C;
constexpr uint32_t kLevelStride = 28;

const char* CallerText(const char* caller) {
  return caller != nullptr ? caller : "<unknown>";
}

// Turns a name such as "sub_001940D0" into 0x1940D0. Zero means no address: a null name, another
// prefix or any character outside 0-9 and A-F, lower-case digits included. The prefix tests stop
// at the first mismatch, so a short name is not read past its terminator.
uint32_t CallerAddress(const char* caller) {
  // "sub_" and eight upper-case hexadecimal digits.
  if (caller == nullptr || caller[0] != 's' || caller[1] != 'u' || caller[2] != 'b' ||
      caller[3] != '_') {
    return 0;
  }
  uint32_t address = 0;
  for (const char* p = caller + 4; *p != '\0'; ++p) {
    const char c = *p;
    const uint32_t digit = (c >= '0' && c <= '9')   ? static_cast<uint32_t>(c - '0')
                           : (c >= 'A' && c <= 'F') ? static_cast<uint32_t>(c - 'A' + 10)
                                                    : 16;
    if (digit == 16) return 0;
    address = (address << 4) | digit;
  }
  return address;
}

// The caller has already checked 12 bytes from esp, which covers both argument reads. The overlap
// test at the end runs whether or not the switch is present; the switch governs just the per-call
// line.
void HeightFieldTrace(const char* caller, uint32_t line, uint32_t esp, uint32_t saved) {
  const uint32_t self = guest_Context.ecx;
  const uint32_t input = guest_ReadU32(esp + 4);
  const uint32_t output = guest_ReadU32(esp + 8);
  // The size argument shrinks as the offset grows, so address plus size stays at the same end:
  // input + 8 here and memory + 24 for the heap words below.
  const uint32_t spheres = hook_ReadGuestWord(input, 8);
  const uint32_t count = hook_ReadGuestWord(input + 4, 4);
  // Sixteen bytes per sphere, summed in 64 bits so that a range near the top of the guest's
  // address space does not wrap. An output of 0x1000 with a count of 3 ends at 0x1030.
  const uint64_t outputEnd = uint64_t{output} + 16ull * count;
  const uint32_t n = heightFieldCalls.fetch_add(1) + 1;
  const uint32_t memory = hook_ReadGuestWord(kGameHeapHandleAddress);
  const uint32_t memoryCurrent = hook_ReadGuestWord(memory + 8, 16);
  const uint32_t memoryFree = hook_ReadGuestWord(memory + 12, 12);
  const uint32_t memoryPrevious = hook_ReadGuestWord(memory + 16, 8);
  const uint32_t memoryBase = hook_ReadGuestWord(memory + 20, 4);
  const bool traced = hook_SwitchPresent("KESTRION_TRACE_HAVOK_HEIGHTFIELD", &heightFieldTrace);
  if (traced && n <= 128) {
    hook_Report(
        "[HAVOK-HEIGHTFIELD] n=%ld caller=%s:%u this=%08X input=%08X spheres=%08X "
        "count=%u output=%08X..%08llX memory=%08X current=%08X free=%u prev=%08X "
        "base=%08X esp=%08X saved=%08X\n",
        static_cast<long>(n), CallerText(caller), line, self, input, spheres, count, output,
        static_cast<unsigned long long>(outputEnd), memory, memoryCurrent, memoryFree,
        memoryPrevious, memoryBase, esp, saved);
  }
  const uint32_t levels = hook_ReadGuestWord(kLevelCountAddress);
  // The limit of 8 bounds the walk even if the guest's count word holds garbage.
  for (uint32_t i = 0; i < levels && i < 8; ++i) {
    const uint32_t items = hook_ReadGuestWord(kLevelItemsAddress + kLevelStride * i);
    const uint32_t capacity = hook_ReadGuestWord(kLevelCapacityAddress + kLevelStride * i);
    const uint64_t itemsEnd = uint64_t{items} + 4ull * capacity;
    // Both ranges exclude their end, so ranges that merely touch do not overlap: items at 0x2000
    // and an output ending at 0x2000 give false.
    const bool overlaps = items < outputEnd && output < itemsEnd;
    // The overlap is tested first, so the one-shot flag is not spent on a level that is clear of
    // the output.
    if (overlaps && hook_OneShot(&heightFieldOverlapReported)) {
      hook_Report(
          "[HAVOK-HEIGHTFIELD-OVERLAP] caller=%s:%u this=%08X input=%08X spheres=%08X "
          "count=%u output=%08X..%08llX level=%u items=%08X..%08llX capacity=%u "
          "memory=%08X current=%08X free=%u prev=%08X base=%08X esp=%08X saved=%08X\n",
          CallerText(caller), line, self, input, spheres, count, output,
          static_cast<unsigned long long>(outputEnd), i, items,
          static_cast<unsigned long long>(itemsEnd), capacity, memory, memoryCurrent, memoryFree,
          memoryPrevious, memoryBase, esp, saved);
    }
  }
}

void RenderMethodLine(uint32_t target, const char* caller, uint32_t line, uint32_t esp,
                      uint32_t saved) {
  const GuestContext& g = guest_Context;
  hook_Report(
      "[RENDER-METHOD-CALL] target=%08X caller=%s:%u esp=%08X saved=%08X eax=%08X "
      "ecx=%08X edx=%08X esi=%08X edi=%08X\n",
      target, CallerText(caller), line, esp, saved, g.eax, g.ecx, g.edx, g.esi, g.edi);
}

// Records the object before judging it, so the history includes the current call. An object below
// 0x300000 prints the history and a call line each time; other objects share a budget of 16 lines.
void RenderMethodTrace(uint32_t target, const char* caller, uint32_t line, uint32_t esp,
                       uint32_t saved) {
  const uint32_t object = guest_Context.ecx;
  renderObjects[renderObjectCalls % 16] = object;
  ++renderObjectCalls;
  if (object < 0x300000) {
    // Each entry takes nine characters, a space and eight digits, and the last byte is for the
    // terminator.
    char history[16 * 9 + 1];
    int used = 0;
    // Until 16 calls have been made, the unused slots are left out.
    const uint32_t kept = renderObjectCalls < 16 ? renderObjectCalls : 16;
    for (uint32_t i = 0; i < kept; ++i) {
      // Walks from newest to oldest. After 18 calls, i = 0 reads slot 17 % 16 = 1, the object just
      // stored.
      used += std::snprintf(history + used, sizeof history - static_cast<size_t>(used), " %08X",
                            renderObjects[(renderObjectCalls - 1 - i) % 16]);
    }
    history[used] = '\0';
    hook_Report("[RENDER-OBJECT-HISTORY]%s\n", history);
    RenderMethodLine(target, caller, line, esp, saved);
  } else if (hook_TakeSample(&renderMethodLines, 16)) {
    RenderMethodLine(target, caller, line, esp, saved);
  }
}

}  // namespace

void hook_IcallStackCollapseReport(uint32_t target, const char* callerName, uint32_t line,
                                   uint32_t expectedEsp, uint32_t actualEsp, uint32_t ebp) {
  if (!hook_OneShot(&icallCollapseReported)) return;
  hook_Report(
      "[ICALL-STACK-COLLAPSE] target=%08X caller=%s:%u expected=%08X actual=%08X "
      "ebp=%08X\n",
      target, CallerText(callerName), line, expectedEsp, actualEsp, ebp);
}

void hook_StackCollapseReport(uint32_t functionAddress) {
  if (!hook_OneShot(&entryCollapseReported)) return;
  const GuestContext& g = guest_Context;
  const uint32_t counter = g.recentFunctionCount;
  std::fprintf(stderr,
               "[STACK-COLLAPSE] first low-stack function=%08X esp=%08X ebp=%08X eax=%08X "
               "ebx=%08X ecx=%08X edx=%08X esi=%08X edi=%08X recent_index=%u\n",
               functionAddress, g.esp, g.ebp, g.eax, g.ebx, g.ecx, g.edx, g.esi, g.edi, counter);
  // Shows at most 16 of the 64 ring slots, newest first. With a count of 70 the first line reads
  // slot 69 % 64 = 5; with a count of 0 nothing is read.
  const uint32_t shown = counter < 16 ? counter : 16;
  for (uint32_t i = 0; i < shown; ++i) {
    std::fprintf(stderr, "  stack-collapse-recent[-%u]=%08X\n", i,
                 g.recentFunctions[(counter - 1 - i) % 64]);
  }
  std::fflush(stderr);
}

void hook_IcallNonvolatileTrace(uint32_t site, uint32_t ebxBefore, uint32_t ebxAfter,
                                uint32_t esiBefore, uint32_t esiAfter, uint32_t ediBefore,
                                uint32_t ediAfter, uint32_t ebpBefore, uint32_t ebpAfter,
                                uint32_t expectedEsp, uint32_t actualEsp) {
  if (!hook_SwitchPresent("KESTRION_TRACE_ICALL_NONVOLATILE", &nonvolatileTrace)) return;
  // Calls that kept the four registers and landed on the expected esp leave here, before the
  // sample is taken, so they do not use up the 64 lines.
  if (ebxBefore == ebxAfter && esiBefore == esiAfter && ediBefore == ediAfter &&
      ebpBefore == ebpAfter && expectedEsp == actualEsp) {
    return;
  }
  if (!hook_TakeSample(&nonvolatileLines, 64)) return;
  const GuestContext& g = guest_Context;
  // Each pair prints the value after the call first and the one before it second; for esp that is
  // actual, then expected.
  hook_Report(
      "[ICALL-NONVOLATILE] site=%08X ebx=%08X/%08X esi=%08X/%08X edi=%08X/%08X "
      "ebp=%08X/%08X esp=%08X/%08X eax=%08X ecx=%08X edx=%08X\n",
      site, ebxAfter, ebxBefore, esiAfter, esiBefore, ediAfter, ediBefore, ebpAfter, ebpBefore,
      actualEsp, expectedEsp, g.eax, g.ecx, g.edx);
}

// Reads the live guest registers for the object and its arguments, so it has to run while they
// still hold what the callee will receive. The report for the height-field caller depends on who
// calls, the switch below on what is called, and one call can produce both.
void hook_IndirectCallTrace(uint32_t target, const char* callerName, uint32_t line, uint32_t esp,
                            uint32_t ebp, uint32_t espBeforeCall) {
  const GuestContext& g = guest_Context;
  const char* caller = CallerText(callerName);
  if (CallerAddress(callerName) == kHeightFieldCaller &&
      hook_SwitchPresent("KESTRION_TRACE_HAVOK_HEIGHTFIELD", &heightFieldTrace)) {
    // The three resolved flags are, in order, an override found, a function table entry found, and
    // a target from 0xFE000000 up to but not including 0xFE0005E8.
    hook_Report(
        "[HEIGHTFIELD-ICALL] target=%08X caller=%s:%u esp=%08X saved=%08X "
        "resolved=%d/%d/%d eax=%08X ecx=%08X edx=%08X esi=%08X edi=%08X\n",
        target, caller, line, esp, espBeforeCall, guest_OverrideLookup(target) != nullptr,
        guest_FunctionTableLookup(target) != nullptr, target >= 0xFE000000u && target < 0xFE0005E8u,
        g.eax, g.ecx, g.edx, g.esi, g.edi);
  }
  switch (target) {
    case kPureCallTarget:
      hook_Report(
          "[GUEST-PURECALL] caller=%s:%u object=%08X vtable=%08X current=%08X esp=%08X "
          "saved=%08X eax=%08X ebx=%08X ecx=%08X edx=%08X esi=%08X edi=%08X ebp=%08X\n",
          caller, line, g.ecx, hook_ReadGuestWord(g.ecx), g.currentFunction, esp, espBeforeCall,
          g.eax, g.ebx, g.ecx, g.edx, g.esi, g.edi, g.ebp);
      break;
    case kHeightFieldTarget:
      if (guest_IsPointerRange(esp, 12)) HeightFieldTrace(callerName, line, esp, espBeforeCall);
      break;
    case kTransitionResetTarget:
      hook_Report(
          "[TRANSITION-RESET-ICALL] caller=%s:%u object=%08X vtable=%08X embedded=%08X "
          "esp=%08X saved=%08X\n",
          caller, line, g.ecx, hook_ReadGuestWord(g.ecx), hook_ReadGuestWord(g.ecx + 0x6E8), esp,
          espBeforeCall);
      break;
    case kUpdateTarget:
      // The range test spans 0x601 bytes from the object, which covers the unchecked reads up to
      // the word at +0x260.
      if (hook_SwitchPresent("KESTRION_TRACE_UPDATE_ICALL", &updateIcallTrace) &&
          guest_IsPointerRange(g.ecx, 0x601)) {
        hook_Report("[UPDATE-ICALL] object=%08X vtable=%08X ring=%08X/%08X fallback=%08X\n", g.ecx,
                    guest_ReadU32(g.ecx), guest_ReadU32(g.ecx + 0x254),
                    guest_ReadU32(g.ecx + 0x258), guest_ReadU32(g.ecx + 0x260));
      }
      break;
    case kScenePairTarget:
      if (guest_IsPointerRange(esp, 8)) {
        const uint32_t pair = guest_ReadU32(esp + 4);
        if (pair != 0 && guest_IsPointerRange(pair, 8)) {
          const uint32_t left = guest_ReadU32(pair);
          const uint32_t right = guest_ReadU32(pair + 4);
          // A pair is reported when either half is too low, such as a left of 0; exactly 0x10000
          // passes. Ordinary pairs stay silent.
          if (left < 0x10000 || right < 0x10000) {
            hook_Report(
                "[SCENE-PAIR-ICALL] caller=%s:%u object=%08X pair=%08X left=%08X "
                "right=%08X esp=%08X saved=%08X\n",
                caller, line, g.ecx, pair, left, right, esp, espBeforeCall);
          }
        }
      }
      break;
    case kRenderMethodTarget:
      RenderMethodTrace(target, callerName, line, esp, espBeforeCall);
      break;
    default:
      break;
  }
  // Every target comes through here, including one without a case above, and they all draw on one
  // budget of 256 lines.
  if (hook_TakeSample(&targetCallLines, 256)) {
    hook_Report("[TARGET-CALL] target=%08X caller=%s:%u esp=%08X ebp=%08X saved_esp=%08X\n", target,
                caller, line, esp, ebp, espBeforeCall);
  }
}

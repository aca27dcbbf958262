// Hardware data-write watches on guest words: arming through debug register 0 from a short-lived
// thread while the requesting thread stands still, and the handling of a hit, which reports the
// write and, for the fatal watches, ends the process with the watch's exit code.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/core/core.h"
#include "runtime/core/diagnostics_internal.h"

// Watches guest words for writes through debug register 0 and keeps the state that arming and hits
// share. The arming functions check the address, have a helper thread set the register, and store
// the address and starting value here. On a hit, host_HandleWatchHit finds the watch whose address
// matches and passes control to its handler. The write has already happened by then, so the
// handler reads the new value from guest memory and takes the old one from this state. Small
// accessors for guest memory serve these paths and the diagnostics.
WatchState host_WatchState{};

namespace {

constexpr uint32_t kGuestHigh = 0x3FFFFFF;

// DR7: watch 0 locally enabled (bit 0), write accesses (RW0 = 01, bits 16-17), 4 bytes
// (LEN0 = 11, bits 18-19); the other enables of watches 0 and 1 and RW0's high bit cleared.
constexpr uint64_t kDr7ClearMask = 0x2000E;
constexpr uint64_t kDr7Watch0Write4 = 0xD0001;

constexpr uint32_t kTransitionPoolLimit = 32;
// Both limits draw the same line: the hit handler tests for more than 32 and the reset check for
// at least 33, so 32 passes and 33 ends the process.
constexpr uint32_t kTransitionResetLimit = 33;

// Null until guest memory has a base, so an address is not computed from a null base.
void* HostOf(uint32_t guestAddress) {
  return guest_Context.memoryBase != nullptr ? guest_HostAddress(guestAddress) : nullptr;
}

bool SwitchPresent(const char* name) {
  return host_EnvSwitch(name) != nullptr;
}

// fromSwitch marks an address given through the environment switch. PointerHit then just logs,
// whereas other pointer watches end the process when the word becomes 0xFFFFFFFF.
void ArmPointer(uint32_t guestAddress, bool fromSwitch) {
  WatchState& watch = host_WatchState;
  if (!guest_IsPointerRange(guestAddress, 4) || guest_Context.memoryBase == nullptr) return;
  host_ArmDebugRegister(guestAddress);
  watch.pointerFromSwitch.exchange(fromSwitch ? 1 : 0);
  watch.pointerAddress.exchange(guestAddress);
  const uint32_t value = host_GuestWord(guestAddress);
  watch.pointerLast.exchange(value);
  host_PreviewLog("GLOBAL-POINTER-WATCH", "armed guest=%08X value=%08X", guestAddress, value);
}

// Completes a line the caller has begun, which is why both callers end their own text with a space
// and no newline.
void PrintRegisterTail(const CONTEXT* context) {
  std::fprintf(stderr,
               "eax=%08X ebx=%08X ecx=%08X edx=%08X esi=%08X edi=%08X esp=%08X seh_ebp=%08X "
               "dr6=%llX\n",
               guest_Context.eax, guest_Context.ebx, guest_Context.ecx, guest_Context.edx,
               guest_Context.esi, guest_Context.edi, guest_Context.esp, guest_Context.ebp,
               static_cast<unsigned long long>(context->Dr6));
}

void TransitionPoolHit(uint64_t rva) {
  WatchState& watch = host_WatchState;
  const uint32_t address = watch.transitionAddress.load();
  const uint32_t value = host_GuestWord(address);
  // The exchange hands back the previous value and stores the new one in one step, ready to be the
  // old value of the next hit.
  const uint32_t old = watch.transitionLast.exchange(value);
  std::fprintf(stderr,
               "[TRANSITION-POOL-WATCH] guest=%08X old=%u value=%u rva=%llX func=%08X eax=%08X "
               "ebx=%08X ecx=%08X edx=%08X esi=%08X edi=%08X esp=%08X\n",
               address, old, value, static_cast<unsigned long long>(rva),
               guest_Context.currentFunction, guest_Context.eax, guest_Context.ebx,
               guest_Context.ecx, guest_Context.edx, guest_Context.esi, guest_Context.edi,
               guest_Context.esp);
  std::fflush(stderr);
  // The line is already flushed at this point. A write taking the count from 32 to 33 is thus
  // reported first and then ends the process with code 228.
  if (value > kTransitionPoolLimit) host_DumpAndTerminate(228);
}

void PointerHit(uint64_t rva) {
  WatchState& watch = host_WatchState;
  const uint32_t address = watch.pointerAddress.load();
  const uint32_t value = host_GuestWord(address);
  const uint32_t old = watch.pointerLast.exchange(value);
  host_PreviewLogEvery("GLOBAL-POINTER-WATCH", "guest=%08X old=%08X value=%08X rva=%llX func=%08X",
                       address, old, value, static_cast<unsigned long long>(rva),
                       guest_Context.currentFunction);
  if (watch.pointerFromSwitch.load() == 0 && value == 0xFFFFFFFF) host_DumpAndTerminate(227);
}

void HavokHistoryPrint() {
  WatchState& watch = host_WatchState;
  const uint32_t count = watch.havokHistoryCount;
  std::fprintf(stderr, "[HAVOK-STACK-WATCH-HISTORY] count=%u\n", count);
  uint32_t shown = count < kHavokHistoryPrinted ? count : kHavokHistoryPrinted;
  for (uint32_t i = 0; i < shown; ++i) {
    // Walks the ring from the oldest entry shown to the newest. If the ring held 8 entries, with 4
    // shown and a count of 10, the slots would be 6, 7, 0 and 1.
    const HavokHistoryEntry& entry = watch.havokHistory[(count - shown + i) % kHavokHistorySize];
    std::fprintf(stderr,
                 "  [%02u] rva=%llX func=%08X %08X->%08X eax=%08X ebx=%08X ecx=%08X edx=%08X "
                 "esi=%08X edi=%08X esp=%08X\n",
                 i, static_cast<unsigned long long>(entry.nativeOffset), entry.guestFunction,
                 entry.oldValue, entry.newValue, entry.eax, entry.ebx, entry.ecx, entry.edx,
                 entry.esi, entry.edi, entry.esp);
  }
}

// Checks that the watched stack pointer stays between its floor and the end of guest RAM. Writes
// inside that range go into the history; one outside it ends the process, unless it is recognised
// as the game clearing its record.
void HavokStackHit(const CONTEXT* context, uint64_t rva) {
  WatchState& watch = host_WatchState;
  const uint32_t address = watch.havokAddress.load();
  const uint32_t value = host_GuestWord(address);
  const uint32_t old = watch.havokLast.exchange(value);
  const uint32_t floor = watch.havokFloor.load();
  // After a recognised clear the floor is 0 and further zeros are ignored until a guest address
  // arrives and becomes the new floor. Any other nonzero value falls through to the range check,
  // where a floor of 0 leaves just the upper bound to fail.
  if (watch.havokReinitPending.load() != 0) {
    if (value == 0) return;
    if (guest_IsPointerRange(value, 1)) {
      watch.havokFloor.exchange(value);
      watch.havokReinitPending.exchange(0);
      std::fprintf(stderr, "[HAVOK-STACK-WATCH] reinitialized current=%08X\n", value);
      std::fflush(stderr);
      return;
    }
  }
  if (value < floor || value > kGuestHigh) {
    // A zero counts as a clear if the pointer stood exactly at its floor and the known clearing
    // function is running. With a floor of 0x1200000, an old value of 0x1200000 qualifies; an old
    // value of 0x1200040 means the stack was still in use, and the zero is reported as an
    // underflow.
    if (value == 0 && floor == old && guest_Context.currentFunction == kHavokClearFunction) {
      // The game clearing its own record: the next guest address becomes the floor.
      std::fprintf(stderr, "[HAVOK-STACK-WATCH] lifecycle memset-zero current=%08X\n", value);
      std::fflush(stderr);
      watch.havokReinitPending.exchange(1);
      watch.havokFloor.exchange(0);
      return;
    }
    std::fprintf(stderr,
                 "[HAVOK-STACK-UNDERFLOW-WATCH] guest=%08X rip=%p rva=%llX current_func=%08X "
                 "floor=%08X old=%08X value=%08X ",
                 address, reinterpret_cast<void*>(context->Rip),
                 static_cast<unsigned long long>(rva), guest_Context.currentFunction, floor, old,
                 value);
    PrintRegisterTail(context);
    HavokHistoryPrint();
    // Does not return, so the offending write is in the line above and not in the history.
    host_DumpAndTerminate(226);
  }
  // The count keeps growing and its remainder picks the slot, so a full ring overwrites its oldest
  // entry.
  HavokHistoryEntry& entry = watch.havokHistory[watch.havokHistoryCount % kHavokHistorySize];
  entry = {rva,
           old,
           value,
           guest_Context.currentFunction,
           guest_Context.eax,
           guest_Context.ebx,
           guest_Context.ecx,
           guest_Context.edx,
           guest_Context.esi,
           guest_Context.edi,
           guest_Context.esp};
  ++watch.havokHistoryCount;
}

void RedsceneHit(const CONTEXT* context, uint64_t rva) {
  WatchState& watch = host_WatchState;
  const uint32_t armedAddress = watch.redsceneAddress.load();
  // With no address armed, the hit was matched against the allocator word, and the same code
  // reports it under the other name.
  const uint32_t address = armedAddress != 0 ? armedAddress : kAllocatorWatchAddress;
  const char* name = armedAddress != 0 ? "REDSCENE" : "ALLOCATOR";
  const uint32_t value = host_GuestWord(address);
  const bool slotMode = armedAddress != 0 && SwitchPresent("KESTRION_COLLISION_WRITE_SLOT");
  if (slotMode) {
    if (watch.redsceneSlotMode.load() == 0) return;  // the slot was released: hits are ignored
    // In slot mode the word may hold 0 or an address 8, 16, 24 or 32 bytes below itself. For a
    // slot at 0x500020 these are 0x500018, 0x500010, 0x500008 and 0x500000. Any other value falls
    // through to the fatal report.
    if (value == 0 || value == address - 32 || value == address - 24 || value == address - 16 ||
        value == address - 8) {
      const uint32_t old = watch.redsceneLast.exchange(value);
      std::fprintf(
          stderr, "[COLLISION-WATCH-VALID] guest=%08X old=%08X value=%08X rva=%llX func=%08X\n",
          address, old, value, static_cast<unsigned long long>(rva), guest_Context.currentFunction);
      std::fflush(stderr);
      // Writing zero releases the slot: later hits are ignored until host_ArmRedsceneWatch sets
      // the mode again.
      if (value == 0) watch.redsceneSlotMode.exchange(0);
      return;
    }
  }
  const uint32_t old = watch.redsceneLast.exchange(value);
  std::fprintf(stderr,
               "[%s-WATCH-HIT] guest=%08X rip=%p rva=%llX current=%08X old=%08X value=%08X ", name,
               address, reinterpret_cast<void*>(context->Rip), static_cast<unsigned long long>(rva),
               guest_Context.currentFunction, old, value);
  PrintRegisterTail(context);
  // Outside slot mode the first hit ends the process, whatever value was written.
  host_DumpAndTerminate(225);
}

}  // namespace

bool host_GuestRangeReadable(uint32_t guestAddress, uint32_t bytes) {
  return guest_Context.memoryBase != nullptr && guest_IsPointerRange(guestAddress, bytes);
}

uint32_t host_GuestWord(uint32_t guestAddress) {
  // An unreadable address yields 0, which a caller cannot tell from a stored zero; where that
  // matters, check host_GuestRangeReadable first.
  if (!host_GuestRangeReadable(guestAddress, 4)) return 0;
  uint32_t value;
  // memcpy allows a guest address that is not aligned to four bytes.
  std::memcpy(&value, guest_HostAddress(guestAddress), 4);
  return value;
}

uint8_t host_GuestByte(uint32_t guestAddress) {
  if (!host_GuestRangeReadable(guestAddress, 1)) return 0;
  return *guest_HostAddress(guestAddress);
}

uint64_t host_ModuleOffset(uint64_t hostAddress) {
  // A null name gives the base of the executable itself: with a base of 0x140000000, address
  // 0x140012345 becomes 0x12345. An address below the base wraps to a large number.
  return hostAddress - reinterpret_cast<uint64_t>(GetModuleHandleW(nullptr));
}

[[noreturn]] void host_DumpAndTerminate(uint32_t exitCode) {
  host_DumpRecentFunctions();
  host_DumpRecentGameFunctions();
  std::fflush(stdout);
  // Both streams are flushed by hand because TerminateProcess discards whatever the C runtime
  // still has buffered.
  std::fflush(stderr);
  // Immediate termination: no exit handlers run.
  TerminateProcess(GetCurrentProcess(), exitCode);
  // Keeps the noreturn promise should TerminateProcess come back.
  std::_Exit(static_cast<int>(exitCode));
}

// Runs on a helper thread because the target has to be suspended while its context changes, and a
// suspended thread cannot do that for itself.
unsigned long __stdcall host_PointerWatchArmThread(void* parameter) {
  WatchArmRequest* request = static_cast<WatchArmRequest*>(parameter);
  HANDLE thread = OpenThread(
      THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_SET_CONTEXT | THREAD_QUERY_INFORMATION,
      FALSE, request->threadId);
  if (thread != nullptr) {
    if (SuspendThread(thread) != static_cast<DWORD>(-1)) {
      CONTEXT context{};
      context.ContextFlags = CONTEXT_DEBUG_REGISTERS;
      if (GetThreadContext(thread, &context)) {
        // The processor compares host addresses, so the guest address is translated first.
        context.Dr0 = reinterpret_cast<uint64_t>(HostOf(request->guestAddress));
        // The processor does not clear these status bits itself; old ones would show up in the
        // next hit's report.
        context.Dr6 = 0;
        // Bits outside the mask survive. An earlier low part of 0xF000F, for example, becomes
        // 0xD0001.
        context.Dr7 = (context.Dr7 & ~kDr7ClearMask) | kDr7Watch0Write4;
        request->armed = SetThreadContext(thread, &context) != 0;
      }
      // Needed even when the context calls failed, or the requesting thread would stay suspended.
      ResumeThread(thread);
    }
    CloseHandle(thread);
  }
  // Signalled on failure too, since the requester waits without a timeout. The request lives on
  // the requester's stack and may be gone after this call, so it must not be touched below.
  SetEvent(request->done);
  return 0;
}

// Arms register 0 of the calling thread and leaves other threads as they are. It replaces the
// address of any watch armed earlier on this thread. False means the register was not set.
bool host_ArmDebugRegister(uint32_t guestAddress) {
  WatchArmRequest request{GetCurrentThreadId(), CreateEventW(nullptr, TRUE, FALSE, nullptr),
                          guestAddress, false};
  if (request.done == nullptr) return false;
  HANDLE thread = CreateThread(nullptr, 0, &host_PointerWatchArmThread, &request, 0, nullptr);
  if (thread != nullptr) {
    WaitForSingleObject(request.done, INFINITE);
    CloseHandle(thread);
  }
  CloseHandle(request.done);
  return request.armed;
}

void host_ArmPointerWatch(uint32_t guestAddress) {
  ArmPointer(guestAddress, false);
}

void host_ArmStartupPointerWatch() {
  const char* text = host_EnvSwitch("KESTRION_TRACE_POINTER_WATCH_VA");
  if (text != nullptr) {
    // Decimal, octal (0...) or hexadecimal (0x...), the whole text and nothing else.
    char* end = nullptr;
    const bool startsWithDigit = text[0] >= '0' && text[0] <= '9';
    const unsigned long long value = startsWithDigit ? std::strtoull(text, &end, 0) : 0;
    // The watch covers four bytes and the hardware needs them aligned: 0x413F6E is refused because
    // its low two bits are 2. A refused address returns at once and does not fall back to the
    // global pointer watch.
    if (!startsWithDigit || end == nullptr || *end != '\0' || value > 0xFFFFFFFFull ||
        (value & 3) != 0 || !guest_IsPointerRange(static_cast<uint32_t>(value), 4)) {
      std::fprintf(stderr, "[GLOBAL-POINTER-WATCH] rejected invalid guest address\n");
      std::fflush(stderr);
      return;
    }
    ArmPointer(static_cast<uint32_t>(value), true);
    return;
  }
  if (SwitchPresent("KESTRION_TRACE_GLOBAL_POINTER_WATCH")) {
    ArmPointer(kGlobalPointerWatchAddress, false);
  }
}

void host_ArmHavokStackWatch(uint32_t record) {
  WatchState& watch = host_WatchState;
  if (!guest_IsPointerRange(record, 24) || guest_Context.memoryBase == nullptr) return;
  uint32_t expected = 0;
  // The first valid record wins and later calls do nothing. The range check comes before this, so
  // an invalid record does not use up the one chance.
  if (!watch.havokArmedOnce.compare_exchange_strong(expected, 1)) return;
  const uint32_t address = record + 8;
  host_ArmDebugRegister(address);
  const uint32_t current = host_GuestWord(address);
  watch.havokHistoryCount = 0;
  watch.havokReinitPending.exchange(0);
  watch.havokFloor.exchange(current);
  watch.havokLast.exchange(current);
  // Stored last: host_HandleWatchHit compares hits with this address, so the floor and last value
  // are in place before HavokStackHit can use them.
  watch.havokAddress.exchange(address);
  std::fprintf(stderr, "[HAVOK-STACK-WATCH] armed memory=%08X current=%08X free=%u native=%p\n",
               record, current, host_GuestWord(record + 12), HostOf(address));
  std::fflush(stderr);
}

void host_ArmRedsceneWatch(uint32_t guestAddress) {
  WatchState& watch = host_WatchState;
  // The watched word is read at once and on every hit, so it must lie inside guest memory.
  if (!guest_IsPointerRange(guestAddress, 4) || guest_Context.memoryBase == nullptr) return;
  const bool slotSwitch = SwitchPresent("KESTRION_COLLISION_WRITE_SLOT");
  // Without the slot switch the watch can be armed once; with it, each valid call moves the watch
  // to a new slot and turns slot mode on again.
  if (!slotSwitch) {
    uint32_t expected = 0;
    if (!watch.redsceneArmedOnce.compare_exchange_strong(expected, 1)) return;
  }
  host_ArmDebugRegister(guestAddress);
  watch.redsceneLast.exchange(host_GuestWord(guestAddress));
  watch.redsceneSlotMode.exchange(slotSwitch ? 1 : 0);
  watch.redsceneAddress.exchange(guestAddress);
  std::fprintf(stderr, "[REDSCENE-WATCH] armed guest=%08X native=%p\n", guestAddress,
               HostOf(guestAddress));
  std::fflush(stderr);
}

void host_ArmTransitionPoolWatch(uint32_t guestAddress) {
  WatchState& watch = host_WatchState;
  if (!SwitchPresent("KESTRION_TRACE_TRANSITION_POOL_COUNT")) return;
  if (!guest_IsPointerRange(guestAddress, 4) || guest_Context.memoryBase == nullptr) return;
  uint32_t expected = 0;
  if (!watch.transitionArmedOnce.compare_exchange_strong(expected, 1)) return;
  host_ArmDebugRegister(guestAddress);
  const uint32_t count = host_GuestWord(guestAddress);
  watch.transitionLast.exchange(count);
  watch.transitionAddress.exchange(guestAddress);
  std::fprintf(stderr, "[TRANSITION-POOL-WATCH] armed guest=%08X count=%u\n", guestAddress, count);
  std::fflush(stderr);
}

// Reads the count directly and needs no armed watch, so it also catches a count that is already
// too high at a reset.
void host_CheckTransitionPoolReset(uint32_t guestAddress) {
  if (!SwitchPresent("KESTRION_TRACE_TRANSITION_POOL_COUNT")) return;
  if (!guest_IsPointerRange(guestAddress, 4) || guest_Context.memoryBase == nullptr) return;
  const uint32_t count = host_GuestWord(guestAddress);
  std::fprintf(stderr, "[TRANSITION-POOL-RESET] guest=%08X count=%u current=%08X\n", guestAddress,
               count, guest_Context.currentFunction);
  std::fflush(stderr);
  if (count >= kTransitionResetLimit) host_DumpAndTerminate(229);
}

// Subtracting the memory base turns the register back into a guest address: base 0x10000000 and
// DR0 0x10413F6C give 0x413F6C. Rip already points past the writing instruction, so the reported
// offset is that of the one after it.
void host_HandleWatchHit(_CONTEXT* context) {
  WatchState& watch = host_WatchState;
  // Every watch shares debug register 0, and each thread has its own: the hit belongs to the
  // watch whose word DR0 names, whichever was armed first or last.
  const uint32_t hit =
      static_cast<uint32_t>(context->Dr0 - reinterpret_cast<uint64_t>(guest_Context.memoryBase));
  const uint64_t rva = host_ModuleOffset(context->Rip);
  const uint32_t transition = watch.transitionAddress.load();
  const uint32_t pointer = watch.pointerAddress.load();
  const uint32_t havok = watch.havokAddress.load();
  // An address of 0 means the watch is not armed. Should two watches name the same word, the
  // earlier branch takes the hit.
  if (transition != 0 && hit == transition) {
    TransitionPoolHit(rva);
  } else if (pointer != 0 && hit == pointer) {
    PointerHit(rva);
  } else if (havok != 0 && hit == havok) {
    HavokStackHit(context, rva);
  } else {
    // The red-scene word, or the allocator word when no red-scene address was armed; a hit on
    // any other word belongs to no watch (a stale debug register) and is ignored.
    const uint32_t redscene = watch.redsceneAddress.load();
    if (hit == (redscene != 0 ? redscene : kAllocatorWatchAddress)) RedsceneHit(context, rva);
  }
}

void host_NoteAssetRequest(uint32_t request) {
  WatchState& watch = host_WatchState;
  if (guest_Context.entryTraceSwitch == 0) return;
  const uint32_t count = watch.recentAssetCount.load(std::memory_order_relaxed);
  // New requests overwrite the oldest slot. The separate load and store of the count need one
  // caller at a time.
  watch.recentAssets[count % kRecentAssetRingSize] = request;
  watch.recentAssetCount.store(count + 1, std::memory_order_relaxed);
}

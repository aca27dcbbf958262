// The game-stall watchdog, its host stack walk, the actor-query stall probe and the per-entry
// guest watch. While the game thread is suspended the reporter only copies its context and a
// window of its stack into buffers made when the watchdog started, then resumes it; it unwinds
// and prints from the copies. Printing, allocating or unwinding during the suspension would hang
// both threads whenever the game thread was stopped holding the standard error, heap or loader
// lock.
#include <windows.h>

#include <psapi.h>

#include <cstdio>
#include <cstring>

#include "runtime/hooks/hooks_internal.h"
#include "runtime/hooks/stall_internal.h"
#include "runtime/hooks/watch_kit.h"

// Reports what the game thread is doing when it stops making progress, and traces guest state as
// functions are entered. hook_GameStallWatchdog polls the guest entry counter and calls
// hook_StallReport, which prints host registers and stack through HostPart, then guest registers
// and call history. hook_StallPrepare must fill the shared buffers before HostPart suspends
// anything; hook_ActorQueryStallProbe uses a context of its own instead. hook_GuestWatchEntry
// works apart from the reporter: it compares guest words with the values kept in guestWatch and
// reports changes with the functions entered before and after.
std::atomic<uint32_t> hook_ActorQueryProbeThread{0};

namespace {

constexpr uint32_t kStackWindowBytes = 256 * 1024;
// Zeros past the copied window: an unwind that reads beyond it finds a zero return address.
constexpr uint32_t kStackWindowPad = 64 * 1024;
constexpr uint32_t kModuleCapacity = 256;
constexpr uint32_t kWalkFrames = 24;

struct CachedModule {
  uint64_t base, size;
  char name[MAX_PATH + 1];
};

// Everything the report needs during and after a suspension, made before the first one.
struct StallBuffers {
  bool ready;
  CachedModule modules[kModuleCapacity];
  uint32_t moduleCount;
  uint64_t programBase;
  uint64_t gameStackBase;  // the game thread's stack top (its TEB's stack base), 0 if unknown
  uint8_t* window;         // kStackWindowBytes + kStackWindowPad
  uint64_t windowLow;      // original address of window[0]
  uint32_t windowBytes;    // bytes copied
  alignas(16) CONTEXT context;
};
StallBuffers buffers;

struct StallState {
  uint32_t gameThread;
  uint32_t progressSwitch;
};
StallState stall;

// Asks ntdll for the thread's basic information and reads the stack base from the TEB it names.
// The TEB begins with the NT_TIB and lies in this process, so another thread's block can be read
// directly. Any failure returns 0, which makes CopySuspended skip the stack window.
uint64_t GameStackBase(uint32_t threadId) {
  using QueryThread = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);
  struct BasicInformation {
    LONG exitStatus;
    void* teb;
    void* clientId[2];
    ULONG_PTR affinity;
    LONG priority, basePriority;
  };
  const auto query = reinterpret_cast<QueryThread>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationThread")));
  HANDLE thread = OpenThread(THREAD_QUERY_INFORMATION, FALSE, threadId);
  if (query == nullptr || thread == nullptr) {
    if (thread != nullptr) CloseHandle(thread);
    return 0;
  }
  BasicInformation info{};
  const LONG status = query(thread, 0, &info, sizeof info, nullptr);
  CloseHandle(thread);
  if (status < 0 || info.teb == nullptr) return 0;
  const NT_TIB* tib = static_cast<const NT_TIB*>(info.teb);
  return reinterpret_cast<uint64_t>(tib->StackBase);
}

// Subtracting the base before comparing with the size avoids forming base + size, which could
// overflow. The end is exclusive: with base 0x1000 and size 0x200, 0x11FF matches and 0x1200 does
// not.
const CachedModule* ModuleOf(uint64_t address) {
  for (uint32_t i = 0; i < buffers.moduleCount; ++i) {
    const CachedModule& m = buffers.modules[i];
    if (address >= m.base && address - m.base < m.size) return &m;
  }
  return nullptr;
}

// Copies the suspended thread's context and the stack above its RSP. No lock, no allocation,
// no output: only memory copies into the prepared buffers.
bool CopySuspended(HANDLE thread) {
  std::memset(&buffers.context, 0, sizeof buffers.context);
  buffers.context.ContextFlags = CONTEXT_CONTROL | CONTEXT_INTEGER;
  // Cleared before anything can fail, so that InWindow and InCopy reject every address instead of
  // using the extent of an earlier report.
  buffers.windowBytes = 0;
  if (!GetThreadContext(thread, &buffers.context)) return false;
  const uint64_t rsp = buffers.context.Rsp;
  const uint64_t top = buffers.gameStackBase;
  if (buffers.window != nullptr && top > rsp) {
    // With 4096 bytes between RSP and the top, 4096 bytes are copied; with 300 KB, only the lowest
    // 256 KB are, which hold the innermost frames. Stopping at the top keeps the copy from running
    // past the thread's stack.
    const uint64_t available = top - rsp;
    buffers.windowBytes =
        static_cast<uint32_t>(available < kStackWindowBytes ? available : kStackWindowBytes);
    buffers.windowLow = rsp;
    std::memcpy(buffers.window, reinterpret_cast<const void*>(rsp), buffers.windowBytes);
  }
  return true;
}

bool InWindow(uint64_t address) {
  return buffers.windowBytes != 0 && address >= buffers.windowLow &&
         address - buffers.windowLow < buffers.windowBytes;
}
// Translates an address of the game thread's stack to the same place in the copy and leaves any
// other value alone. With windowLow 0x7000 and the copy at 0x20000, 0x7040 becomes 0x20040.
uint64_t ToCopy(uint64_t address) {
  return InWindow(address)
             ? reinterpret_cast<uint64_t>(buffers.window) + (address - buffers.windowLow)
             : address;
}
bool InCopy(uint64_t address) {
  const uint64_t low = reinterpret_cast<uint64_t>(buffers.window);
  return buffers.windowBytes != 0 && address >= low && address - low < buffers.windowBytes;
}
uint64_t ToOriginal(uint64_t address) {
  return InCopy(address)
             ? buffers.windowLow + (address - reinterpret_cast<uint64_t>(buffers.window))
             : address;
}

// One stack report. With `copied`, the context's stack lives in the copied window (its RSP and
// frame pointer are moved into the copy and printed as the original addresses); without it the
// walk reads the live stack of a thread that is not running (the caller's own copy).
void WalkStack(const char* tag, const CONTEXT& start, bool copied) {
  CONTEXT context = start;
  if (copied) {
    context.Rsp = ToCopy(context.Rsp);
    context.Rbp = ToCopy(context.Rbp);
  }
  std::fprintf(stderr, "[%s-STACK]", tag);
  for (uint32_t frame = 0; frame < kWalkFrames && context.Rip != 0; ++frame) {
    const uint64_t rip = context.Rip;
    const uint64_t rsp = context.Rsp;
    const CachedModule* module = ModuleOf(rip);
    std::fprintf(stderr, "\n  #%02u %s+0x%llX rip=%p rsp=%p", frame,
                 module != nullptr ? module->name : "unknown",
                 static_cast<unsigned long long>(module != nullptr ? rip - module->base : rip),
                 reinterpret_cast<void*>(rip),
                 reinterpret_cast<void*>(copied ? ToOriginal(rsp) : rsp));
    // The frame is printed before this test, so the last known address still appears. Going on
    // with RSP outside the copied bytes would unwind from memory that was not captured.
    if (copied && !InCopy(rsp)) {
      std::fputs(" [stack-window-end]", stderr);
      break;
    }
    DWORD64 imageBase = 0;
    PRUNTIME_FUNCTION entry = RtlLookupFunctionEntry(rip, &imageBase, nullptr);
    if (entry != nullptr) {
      // The previous unwind may have restored RBP from the copied stack, where saved values are
      // still original addresses. A function that uses RBP as its frame pointer would otherwise be
      // unwound from the live stack; a value already in the copy passes through unchanged.
      if (copied) context.Rbp = ToCopy(context.Rbp);
      void* handlerData = nullptr;
      DWORD64 establisher = 0;
      RtlVirtualUnwind(UNW_FLAG_NHANDLER, imageBase, rip, entry, &context, &handlerData,
                       &establisher, nullptr);
      if (context.Rip != 0 && context.Rip == rip && context.Rsp == rsp) {
        std::fputs(" [unwind-no-progress]", stderr);
        break;
      }
      continue;
    }
    // Code without a function entry is treated as an x64 leaf function: it has not moved RSP, so
    // the return address is the word at RSP and the caller's RSP is 8 higher.
    if (rsp == 0) break;
    uint64_t returnAddress = 0;
    if (copied) {
      // All 8 bytes must lie in the copied part. With windowBytes 0x100, offset 0xF8 can still be
      // read and offset 0xFC ends the walk.
      if (!InCopy(rsp) || rsp + 8 - reinterpret_cast<uint64_t>(buffers.window) >
                              buffers.windowBytes) {
        break;
      }
      std::memcpy(&returnAddress, reinterpret_cast<const void*>(rsp), 8);
    } else {
      SIZE_T read = 0;
      if (!ReadProcessMemory(GetCurrentProcess(), reinterpret_cast<const void*>(rsp),
                             &returnAddress, 8, &read) ||
          read != 8) {
        break;
      }
    }
    context.Rip = returnAddress;
    context.Rsp = rsp + 8;
  }
  std::fputc('\n', stderr);
}

// The host part: suspend, copy, resume; then print from the copies.
void HostPart(const char* tag, uint32_t ms) {
  HANDLE thread = OpenThread(THREAD_QUERY_INFORMATION | THREAD_GET_CONTEXT |
                                 THREAD_SUSPEND_RESUME,
                             FALSE, stall.gameThread);
  if (thread == nullptr) return;
  bool copied = false;
  // SuspendThread returns DWORD -1 on failure. ResumeThread is called only after a successful
  // suspend, and whether or not the copy succeeded, so the suspend count is left as it was found.
  if (SuspendThread(thread) != static_cast<DWORD>(-1)) {
    copied = CopySuspended(thread);
    ResumeThread(thread);
  }
  CloseHandle(thread);
  if (!copied) return;
  const CONTEXT& c = buffers.context;
  std::fprintf(stderr,
               "[%s-HOST] stalled_ms=%u tid=%lu rip=%p rva=%08llX rsp=%p rax=%p rbx=%p rcx=%p "
               "rdx=%p rsi=%p rdi=%p\n",
               tag, ms, static_cast<unsigned long>(stall.gameThread),
               reinterpret_cast<void*>(c.Rip),
               static_cast<unsigned long long>(c.Rip - buffers.programBase),
               reinterpret_cast<void*>(c.Rsp), reinterpret_cast<void*>(c.Rax),
               reinterpret_cast<void*>(c.Rbx), reinterpret_cast<void*>(c.Rcx),
               reinterpret_cast<void*>(c.Rdx), reinterpret_cast<void*>(c.Rsi),
               reinterpret_cast<void*>(c.Rdi));
  WalkStack(tag, c, true);
}

}  // namespace

void hook_StallPrepare(uint32_t gameThread) {
  stall.gameThread = gameThread;
  if (buffers.ready) return;
  buffers.ready = true;
  buffers.programBase = reinterpret_cast<uint64_t>(GetModuleHandleW(nullptr));
  // VirtualAlloc returns zeroed pages, which is what makes the pad read as zeros. If it returns
  // null, CopySuspended takes the registers without a stack.
  buffers.window = static_cast<uint8_t*>(
      VirtualAlloc(nullptr, kStackWindowBytes + kStackWindowPad, MEM_COMMIT | MEM_RESERVE,
                   PAGE_READWRITE));
  buffers.gameStackBase = GameStackBase(gameThread);
  HMODULE modules[kModuleCapacity];
  DWORD needed = 0;
  if (!K32EnumProcessModules(GetCurrentProcess(), modules, sizeof modules, &needed)) return;
  // needed is the byte size of the full module list and can exceed the array. With 300 modules it
  // is 2400 on x64, and the count is held to 256.
  const uint32_t count = needed / sizeof(HMODULE) < kModuleCapacity
                             ? static_cast<uint32_t>(needed / sizeof(HMODULE))
                             : kModuleCapacity;
  for (uint32_t i = 0; i < count; ++i) {
    MODULEINFO info{};
    if (!K32GetModuleInformation(GetCurrentProcess(), modules[i], &info, sizeof info)) continue;
    CachedModule& m = buffers.modules[buffers.moduleCount++];
    m.base = reinterpret_cast<uint64_t>(info.lpBaseOfDll);
    m.size = info.SizeOfImage;
    char path[MAX_PATH + 1] = {};
    GetModuleFileNameA(modules[i], path, MAX_PATH);
    const char* slash = std::strrchr(path, '\\');
    std::snprintf(m.name, sizeof m.name, "%s", slash != nullptr ? slash + 1 : path);
  }
}

// Prints a walk from a CONTEXT the caller holds. The stack is read in place, so its frames must
// stay intact until the call returns.
void hook_HostStackWalk(const char* tag, void* context) {
  if (context == nullptr) return;
  if (!buffers.ready) hook_StallPrepare(stall.gameThread);
  WalkStack(tag, *static_cast<const CONTEXT*>(context), false);
}

// The guest part is printed even when HostPart gives up. It reads guest_Context after the game
// thread has been resumed, so the guest values can be later than the host registers above them.
void hook_StallReport(const char* tag, uint32_t stalledMs) {
  HostPart(tag, stalledMs);
  const GuestContext& g = guest_Context;
  std::fprintf(stderr,
               "[%s-GUEST] stalled_ms=%u current=%08X eax=%08X ebx=%08X ecx=%08X edx=%08X "
               "esi=%08X edi=%08X ebp=%08X esp=%08X recent_index=%u\n",
               tag, stalledMs, g.currentFunction, g.eax, g.ebx, g.ecx, g.edx, g.esi, g.edi, g.ebp,
               g.esp, g.callHistoryCount);
  const uint32_t count = g.callHistoryCount;
  const uint32_t shown = count < 96 ? count : 96;
  std::fprintf(stderr, "[%s-RECENT] count=%u", tag, shown);
  for (uint32_t i = 0; i < shown; ++i) {
    if (i % 8 == 0) std::fputs("\n  ", stderr);
    // callHistoryCount is a running total and the mask turns it into one of 256 slots. With a
    // count of 300, the 96 entries shown run from slot 204 through 255 and on to slot 43, oldest
    // first.
    std::fprintf(stderr, "%08X ", g.callHistory[(count - shown + i) & 255]);
  }
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

unsigned long __stdcall hook_GameStallWatchdog(void* thresholdMs) {
  // The threshold is carried in the pointer value itself; nothing is dereferenced.
  const uint32_t threshold = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(thresholdMs));
  // The pad routine recorded the game thread when it armed the watchdog; a reporter that was
  // prepared for another thread keeps that one.
  hook_StallPrepare(stall.gameThread != 0 ? stall.gameThread : input_GameThreadId());
  stall.progressSwitch = host_EnvSwitch("KESTRION_TRACE_GAME_PROGRESS") != nullptr ? 1 : 0;
  // Thresholds up to 100 ms need the fine step to be measured at all. The coarse step rounds a
  // report up: a threshold of 1200 fires at a stalled time of 1500.
  const uint32_t poll = threshold <= 100 ? 2 : 500;
  const volatile uint32_t* counter = &guest_Context.entryCounter;
  uint32_t last = *counter;
  uint32_t stalled = 0, progress = 0;
  bool reported = false;
  for (;;) {
    Sleep(poll);
    progress += poll;
    if (stall.progressSwitch != 0 && progress >= threshold) {
      hook_StallReport("GAME-PROGRESS", progress);
      progress = 0;
    }
    const uint32_t now = *counter;
    // Any difference counts as progress, so a wrapped counter is handled too. The reset also
    // rearms the report for the next stall.
    if (now != last) {
      last = now;
      stalled = 0;
      reported = false;
      continue;
    }
    stalled += poll;
    // reported limits a lasting stall to one report; only a change of the counter allows another.
    if (!reported && stalled >= threshold) {
      hook_StallReport("GAME-STALL", stalled);
      reported = true;
    }
  }
}

// The parameter packs an event number in the top 8 bits and a delay in milliseconds in the lower
// 24: 0x020003E8 means event 2 after 1000 ms. The thread id is read after the sleep, so it is the
// one current when the probe fires.
void hook_ActorQueryStallProbe(uint32_t parameter) {
  const uint32_t delay = parameter & 0xFFFFFF;
  const uint32_t event = parameter >> 24;
  Sleep(delay);
  const uint32_t threadId = hook_ActorQueryProbeThread.load();
  // The probe's own context copy: probes may run while the watchdog reports.
  alignas(16) CONTEXT context{};
  context.ContextFlags = CONTEXT_CONTROL | CONTEXT_INTEGER;
  bool read = false;
  if (HANDLE thread = OpenThread(THREAD_QUERY_INFORMATION | THREAD_GET_CONTEXT |
                                     THREAD_SUSPEND_RESUME,
                                 FALSE, threadId)) {
    if (SuspendThread(thread) != static_cast<DWORD>(-1)) {
      read = GetThreadContext(thread, &context) != 0;
      ResumeThread(thread);
    }
    CloseHandle(thread);
  }
  if (read) {
    std::fprintf(stderr,
                 "[ACTOR-QUERY-HOST-PROBE] event=%u tid=%lu rip=%p rva=%08llX rsp=%p rax=%p "
                 "rbx=%p rcx=%p rdx=%p rsi=%p rdi=%p\n",
                 event, static_cast<unsigned long>(threadId), reinterpret_cast<void*>(context.Rip),
                 static_cast<unsigned long long>(
                     context.Rip - reinterpret_cast<uint64_t>(GetModuleHandleW(nullptr))),
                 reinterpret_cast<void*>(context.Rsp), reinterpret_cast<void*>(context.Rax),
                 reinterpret_cast<void*>(context.Rbx), reinterpret_cast<void*>(context.Rcx),
                 reinterpret_cast<void*>(context.Rdx), reinterpret_cast<void*>(context.Rsi),
                 reinterpret_cast<void*>(context.Rdi));
  }
  const GuestContext& g = guest_Context;
  std::fprintf(stderr,
               "[ACTOR-QUERY-STALL-PROBE] event=%u after=%u current=%08X eax=%08X ebx=%08X "
               "ecx=%08X edx=%08X esi=%08X edi=%08X ebp=%08X esp=%08X\n",
               event, delay, g.currentFunction, g.eax, g.ebx, g.ecx, g.edx, g.esi, g.edi, g.ebp,
               g.esp);
  const uint32_t ringCount = g.recentFunctionCount;
  // Shows at most the last 32 entries of a 64-slot ring, oldest first: a total of 100 gives slots
  // 4 to 35.
  const uint32_t ring = ringCount < 32 ? ringCount : 32;
  std::fprintf(stderr, "[ACTOR-QUERY-STALL-RECENT] count=%u\n", ring);
  for (uint32_t i = 0; i < ring; ++i) {
    std::fprintf(stderr, "  [%02u] %08X\n", i, g.recentFunctions[(ringCount - ring + i) & 63]);
  }
  const uint32_t history = hook_CallHistoryDepth(64);
  std::fprintf(stderr, "[ACTOR-QUERY-STALL-GAME] count=%u\n", history);
  hook_PrintCallHistory(history);
  std::fflush(stderr);
}

// ---- Per-entry guest watch ----

namespace {

// Switch answers start at -1, which hook_SwitchPresent takes as not yet read. Each Previous field
// holds the last function entered while that watch was running, and each Last field the value seen
// last.
struct GuestWatchState {
  HookSwitchAnswer terrainSwitch = -1, sehSwitch = -1, allocatorSwitch = -1;
  uint32_t terrainLast, terrainPrevious;
  bool terrainSeen;
  uint32_t sehLast, sehPrevious;
  uint32_t allocatorLast, allocatorPrevious;
  bool dwordTried;
  uint32_t dwordAddress, dwordLast, dwordPrevious;
  bool dwordSeen;
};
GuestWatchState guestWatch;

uint32_t StackWord(uint32_t index) {
  return hook_ReadGuestWord(guest_Context.esp + 4 * index, 4);
}

}  // namespace

// A change is found at the first call after it happened, so the write lies between the previous
// entry and this one. That is why each block stores va last, after any report has printed the
// older function.
void hook_GuestWatchEntry(uint32_t functionAddress) {
  GuestWatchState& w = guestWatch;
  const GuestContext& c = guest_Context;
  const uint32_t va = functionAddress;
  if (hook_SwitchPresent("KESTRION_TRACE_TERRAIN_STATE", &w.terrainSwitch)) {
    const uint32_t v = guest_ReadU32(0x643384);
    if (!w.terrainSeen || v != w.terrainLast) {
      hook_Report("[TERRAIN-STATE] previous=%08X next=%08X old=%08X new=%08X active=%u eax=%08X "
                  "ecx=%08X esp=%08X\n",
                  w.terrainPrevious, va, w.terrainSeen ? w.terrainLast : 0xFFFFFFFF, v, v & 1,
                  c.eax, c.ecx, c.esp);
      w.terrainSeen = true;
      w.terrainLast = v;
    }
    w.terrainPrevious = va;
  }
  if (hook_SwitchPresent("KESTRION_TRACE_SEH_EBP", &w.sehSwitch)) {
    // There is no seen flag here: sehLast starts at zero, so the first nonzero EBP is reported.
    if (c.ebp != w.sehLast) {
      hook_Report("[SEH-EBP] previous=%08X next=%08X old=%08X new=%08X esp=%08X "
                  "stack=%08X,%08X,%08X,%08X\n",
                  w.sehPrevious, va, w.sehLast, c.ebp, c.esp, StackWord(0), StackWord(1),
                  StackWord(2), StackWord(3));
      w.sehLast = c.ebp;
    }
    w.sehPrevious = va;
  }
  if (va == 0x1F66C0 || va == 0x1F6AB0) hook_SmallPoolOwnershipWatch(va);
  if (hook_SwitchPresent("KESTRION_TRACE_SCENE_ALLOCATOR", &w.allocatorSwitch)) {
    // The word at 0xFA67C8 is compared only while 0x4409AC holds 0xFA67C0; otherwise the last
    // value is kept.
    if (guest_ReadU32(0x4409AC) == 0xFA67C0) {
      const uint32_t v = guest_ReadU32(0xFA67C8);
      // Only a crossing from below 0x10000000 is reported. A value that stays above prints once,
      // until it drops below and rises again.
      if (v >= 0x10000000 && w.allocatorLast < 0x10000000) {
        hook_Report("[SCENE-ALLOCATOR-CORRUPT] previous=%08X next=%08X old=%08X new=%08X "
                    "eax=%08X ebx=%08X ecx=%08X edx=%08X esi=%08X edi=%08X esp=%08X ebp=%08X\n",
                    w.allocatorPrevious, va, w.allocatorLast, v, c.eax, c.ebx, c.ecx, c.edx,
                    c.esi, c.edi, c.esp, c.ebp);
      }
      w.allocatorLast = v;
    }
    w.allocatorPrevious = va;
  }
  if ((va == 0x39390 || va == 0x39710 || va == 0x173A60) &&
      host_EnvSwitch("KESTRION_TRACE_OBJECT_LOOKUP") != nullptr) {
    hook_Report("[OBJECT-LOOKUP] point=%08X eax=%08X ebx=%08X context=%08X asset=%08X "
                "target=%08X ebp=%08X esp=%08X stack=%08X,%08X,%08X,%08X\n",
                va, c.eax, c.ebx, c.edi, c.esi,
                hook_InRange(c.eax, 0x10000, 0x3FFFFEF) ? guest_ReadU32(c.eax + 12) : 0xFFFFFFFF,
                c.ebp, c.esp, StackWord(0), StackWord(1), StackWord(2), StackWord(3));
  }
  if (va == 0x231434 && host_EnvSwitch("KESTRION_TRACE_SIMD_CONTINUATION") != nullptr) {
    hook_Report("[SIMD-CONTINUATION] va=%08X eax=%08X ebx=%08X ecx=%08X edx=%08X esi=%08X "
                "edi=%08X esp=%08X ebp=%08X stack=%08X,%08X,%08X,%08X,%08X,%08X "
                "allocator=%08X/%08X\n",
                va, c.eax, c.ebx, c.ecx, c.edx, c.esi, c.edi, c.esp, c.ebp, StackWord(0),
                StackWord(1), StackWord(2), StackWord(3), StackWord(4), StackWord(5),
                guest_ReadU32(0xFA67C8), guest_ReadU32(0xFA67CC));
  }
  // The switch is parsed once as hexadecimal, with or without 0x. A missing switch or text with no
  // hex digits gives 0, which is below the accepted range and turns the watch off.
  if (!w.dwordTried) {
    w.dwordTried = true;
    const char* value = host_EnvSwitch("KESTRION_WATCH_GUEST_DWORD");
    w.dwordAddress = value != nullptr ? static_cast<uint32_t>(std::strtoul(value, nullptr, 16)) : 0;
  }
  if (!hook_InRange(w.dwordAddress, 0x10000, 0x3FFFFFC)) return;
  const uint32_t v = guest_ReadU32(w.dwordAddress);
  if (!w.dwordSeen || v != w.dwordLast) {
    std::fprintf(stderr,
                 "[GUEST WATCH] va=%08X %08X -> %08X after=%08X before=%08X eax=%08X ebx=%08X "
                 "ecx=%08X edx=%08X esi=%08X edi=%08X esp=%08X\n",
                 w.dwordAddress, w.dwordSeen ? w.dwordLast : 0xFFFFFFFF, v, w.dwordPrevious, va,
                 c.eax, c.ebx, c.ecx, c.edx, c.esi, c.edi, c.esp);
    // The entry ring is printed only for a fall from 0x3F800000 to zero, newest first: with a
    // total of 100, index 0 is slot 35.
    if (w.dwordSeen && w.dwordLast == 0x3F800000 && v == 0 &&
        host_EnvSwitch("KESTRION_TRACE_WATCH_RECENT") != nullptr) {
      const uint32_t count = c.recentFunctionCount;
      const uint32_t shown = count < 64 ? count : 64;
      for (uint32_t i = 0; i < shown; ++i) {
        std::fprintf(stderr, "  watch-recent[-%u]=%08X\n", i,
                     c.recentFunctions[(count - 1 - i) & 63]);
      }
    }
    std::fflush(stderr);
    w.dwordLast = v;
    w.dwordSeen = true;
  }
  w.dwordPrevious = va;
}

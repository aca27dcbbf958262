// The trace watchdog: after a fixed time it reports, once, what the main thread was doing (host
// registers read while it is suspended for a moment), the guest state, the pusher's progress,
// the guest stack and the loading state, then lets the game run on.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/core/core.h"
#include "runtime/core/diagnostics_internal.h"

namespace {

// Prints one snapshot to stderr when a run outlasts its timeout. host_StartTraceWatchdog parses
// the timeout, stores the calling thread's id and creates a thread that sleeps, reports section by
// section and ends. Host registers come first, read while the main thread is suspended; the later
// sections read shared state with that thread running again. The effect hash and disc file reports
// interpret ECX or the stack by one function's layout, so they depend on the current guest
// function.
std::atomic<DWORD> g_mainThreadId{0};

constexpr uint32_t kShellMainState = 0x413F6C;
constexpr uint32_t kShellSubState = 0x413F68;
constexpr uint32_t kShellForceLoad = 0x413FF4;
constexpr uint32_t kShellLoadScreenActive = 0x365D30;  // byte
constexpr uint32_t kTextureManager = 0x7934C8;
constexpr uint32_t kModelManager = 0x643860;
constexpr uint32_t kEffectHashLookup = 0x1F2A60;
constexpr uint32_t kDiscFileRead = 0x209B80;

void ReportHostThread() {
  const DWORD id = g_mainThreadId.load();
  if (id == GetCurrentThreadId()) return;  // never suspend ourselves
  HANDLE thread =
      id != 0 ? OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_QUERY_INFORMATION,
                           FALSE, id)
              : nullptr;
  // Reached with null both when no thread id was stored and when the open failed; the host section
  // is then left out.
  if (thread == nullptr) return;
  CONTEXT context{};
  // The flags choose what GetThreadContext fills in: CONTROL supplies Rip and Rsp, INTEGER the
  // other registers printed below.
  context.ContextFlags = CONTEXT_INTEGER | CONTEXT_CONTROL;
  bool read = false;
  // Nothing is printed between suspend and resume: the main thread may be stopped while holding
  // the C runtime's stream lock, and an fprintf here would then wait for it forever. The registers
  // are copied and printed after the resume.
  if (SuspendThread(thread) != static_cast<DWORD>(-1)) {
    read = GetThreadContext(thread, &context) != 0;
    ResumeThread(thread);
  }
  CloseHandle(thread);
  if (!read) return;
  std::fprintf(stderr,
               "[TRACE WATCHDOG HOST] tid=%lu rip=%p rva=%08llX rsp=%p rax=%p rbx=%p rcx=%p rdx=%p "
               "rsi=%p rdi=%p\n",
               id, reinterpret_cast<void*>(context.Rip),
               static_cast<unsigned long long>(host_ModuleOffset(context.Rip)),
               reinterpret_cast<void*>(context.Rsp), reinterpret_cast<void*>(context.Rax),
               reinterpret_cast<void*>(context.Rbx), reinterpret_cast<void*>(context.Rcx),
               reinterpret_cast<void*>(context.Rdx), reinterpret_cast<void*>(context.Rsi),
               reinterpret_cast<void*>(context.Rdi));
}

void ReportGuestStack(uint32_t esp) {
  std::fprintf(stderr, "[GUEST STACK] esp=%08X", esp);
  // 0x3FFFFC0 is 64 MiB minus 64, so the sixteen words end inside guest RAM at the latest. With
  // any other esp just the heading is printed.
  if (esp >= 0x10000 && esp <= 0x3FFFFC0 && host_GuestRangeReadable(esp, 64)) {
    for (uint32_t i = 0; i < 16; ++i) {
      if (i % 4 == 0) std::fprintf(stderr, "\n  +%02X:", i * 4);
      std::fprintf(stderr, " %08X", host_GuestWord(esp + 4 * i));
    }
  }
  std::fprintf(stderr, "\n");
}

// The game's effect hash lookup as it stands in its frame: the key is its argument, the table
// object is ECX (table, mask, count and declared size in its first four words), ESI the probe
// loop, EAX the value found so far.
void ReportEffectHashStall(uint32_t esp) {
  // 108 bytes reach through the word at esp + 104, the last one printed below.
  if (esp < 0x10000 || !host_GuestRangeReadable(esp, 108)) return;
  const uint32_t object = guest_Context.ecx;
  // ECX may hold anything at this moment, so an unreadable object is reported with zeros in its
  // fields instead of being followed.
  const bool objectReadable =
      guest_IsPointerRange(object, 1) && host_GuestRangeReadable(object, 16);
  const uint32_t table = objectReadable ? host_GuestWord(object) : 0;
  uint32_t occupied = 0;
  if (guest_IsPointerRange(table, 1) && host_GuestRangeReadable(table, 256 * 4)) {
    for (uint32_t i = 0; i < 256; ++i) occupied += host_GuestWord(table + 4 * i) != 0;
  }
  std::fprintf(stderr,
               "[EFFECT HASH STALL] key=%08X table=%08X mask=%u object=%08X count=%u occupied=%u "
               "loop=%u declared=%u value=%08X\n",
               host_GuestWord(esp + 4), table, objectReadable ? host_GuestWord(object + 4) : 0,
               object, objectReadable ? host_GuestWord(object + 8) : 0, occupied, guest_Context.esi,
               objectReadable ? host_GuestWord(object + 12) : 0, guest_Context.eax);
  std::fprintf(stderr, "[EFFECT TABL CHUNK] %08X %08X %08X %08X %08X %08X %08X\n",
               host_GuestWord(esp + 80), host_GuestWord(esp + 84), host_GuestWord(esp + 88),
               host_GuestWord(esp + 92), host_GuestWord(esp + 96), host_GuestWord(esp + 100),
               host_GuestWord(esp + 104));
}

void ReportDiscFile() {
  const uint32_t object = guest_Context.ecx;
  if (!guest_IsPointerRange(object, 1) || !host_GuestRangeReadable(object, 0xD0)) return;
  const char* name = reinterpret_cast<const char*>(guest_HostAddress(object + 16));
  // The name starts at offset 16 and at most 120 characters are taken, which ends at 0x88, where
  // the handle field begins. The length goes to printf as the precision, so no terminator is
  // needed.
  int length = 0;
  while (length < 120 && name[length] != '\0') ++length;
  std::fprintf(stderr,
               "[CURRENT DISC FILE] object=%08X handle=%08X offset=%08X size=%08X cache=%08X "
               "name=%.*s\n",
               object, host_GuestWord(object + 0x88), host_GuestWord(object + 0x8C),
               host_GuestWord(object + 0x90), host_GuestWord(object + 0xCC), length, name);
}

// The timeout travels inside the pointer argument; it was checked to fit 32 bits, so the cast back
// loses nothing.
DWORD WINAPI WatchdogThreadEntry(void* parameter) {
  return host_TraceWatchdogThread(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(parameter)));
}

}  // namespace

void* host_StartTraceWatchdog() {
  const char* text = host_EnvSwitch("KESTRION_TRACE_TIMEOUT_MS");
  if (text == nullptr) return nullptr;
  char* end = nullptr;
  // strtoull would also take leading spaces and a sign, and would turn "-1" into a huge value;
  // asking for a digit first shuts these out.
  const bool digits = text[0] >= '0' && text[0] <= '9';
  const unsigned long long value = digits ? std::strtoull(text, &end, 10) : 0;
  // "5000" passes, while "5000ms" stops at the 'm' and is refused. A number too large for strtoull
  // comes back as its maximum and fails the upper bound.
  if (!digits || end == nullptr || *end != '\0' || value == 0 || value > 0xFFFFFFFFull) {
    std::fprintf(stderr, "Ignoring invalid KESTRION_TRACE_TIMEOUT_MS=%s\n", text);
    std::fflush(stderr);
    return nullptr;
  }
  // Must run on the thread to be observed, and before CreateThread, or the new thread could still
  // read 0.
  g_mainThreadId.store(GetCurrentThreadId());
  return CreateThread(nullptr, 0, &WatchdogThreadEntry,
                      reinterpret_cast<void*>(static_cast<uintptr_t>(value)), 0, nullptr);
}

// Written by the GPU emulation's pusher and register trap, read here without a lock.
PfifoProgress nv2a_PfifoProgress{};
MmioPutCapture nv2a_MmioPutCapture{};

unsigned long host_TraceWatchdogThread(uint32_t milliseconds) {
  Sleep(milliseconds);
  ReportHostThread();
  // A snapshot taken while the main thread runs on: values may be torn.
  const GuestContext& guest = guest_Context;
  const uint32_t esp = guest.esp;
  std::fprintf(stderr,
               "[TRACE WATCHDOG] guest state after %lu ms: current=0x%08X eax=%08X ebx=%08X "
               "ecx=%08X edx=%08X esi=%08X edi=%08X ebp=%08X esp=%08X\n",
               static_cast<unsigned long>(milliseconds), guest.currentFunction, guest.eax,
               guest.ebx, guest.ecx, guest.edx, guest.esi, guest.edi, guest.ebp, esp);
  const PfifoProgress& pfifo = nv2a_PfifoProgress;
  // Relaxed loads keep each field whole, but the fields of one line may come from different
  // moments.
  constexpr auto relaxed = std::memory_order_relaxed;
  std::fprintf(stderr,
               "[PFIFO WATCHDOG] stage=%u submission=%u get=%08X put=%08X word=%08X "
               "subchannel=%u method=%04X\n",
               pfifo.stage.load(relaxed), pfifo.submission.load(relaxed), pfifo.get.load(relaxed),
               pfifo.put.load(relaxed), pfifo.word.load(relaxed), pfifo.subchannel.load(relaxed),
               pfifo.method.load(relaxed));
  const MmioPutCapture& put = nv2a_MmioPutCapture;
  std::fprintf(stderr, "[MMIO PUT WATCHDOG] hits=%llu value=%08X rip=%p->%p\n",
               static_cast<unsigned long long>(put.hits.load(relaxed)), put.value.load(relaxed),
               put.ripBefore.load(relaxed), put.ripAfter.load(relaxed));
  ReportGuestStack(esp);
  std::fprintf(stderr, "[SHELL STATE] main=%08X sub=%08X force_load=%u load_screen_active=%u\n",
               host_GuestWord(kShellMainState), host_GuestWord(kShellSubState),
               host_GuestWord(kShellForceLoad), host_GuestByte(kShellLoadScreenActive));
  host_DumpModelPending("TEXTURE", kTextureManager);
  host_DumpModelPending("MODEL", kModelManager);
  host_DumpStreamManager();
  // The function is read again here, so it can differ from the one printed above if the guest has
  // moved on.
  if (guest.currentFunction == kEffectHashLookup) ReportEffectHashStall(esp);
  host_DumpRecentAssets();
  host_DumpRecentFunctions();
  host_DumpRecentGameFunctions();
  if (guest.currentFunction == kDiscFileRead) ReportDiscFile();
  std::fflush(stderr);
  return 0;
}

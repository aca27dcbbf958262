// The crash reports of the exception handler: host and guest registers, the guest stack, the
// recent guest functions, the game's device state, the native return addresses and, on
// request, a copy of guest RAM. Every guest read goes through the process's memory-read
// service, so a report never faults a second time.
#include <windows.h>

#include <atomic>
#include <cstdio>

#include "runtime/core/core.h"
#include "runtime/core/events_internal.h"

namespace {

// Writes the stderr report for an access violation, a breakpoint or an integer divide by zero, one
// entry point for each. All three log a crash record, print the guest registers held in
// guest_Context, add sections suited to the fault and end with a flush. The section printers check
// a guest address first and then read word by word, so bad guest state costs a section or shows
// zeros instead of stopping the report. Only the access violation path copies guest RAM, and that
// copy uses the file-wide flag, path and buffer below.
constexpr uint32_t kGuestRamBytes = 0x4000000;
// Must divide kGuestRamBytes exactly, because the dump loop reads and writes whole chunks only:
// 0x4000000 / 0x10000 gives 1024 passes with no remainder.
constexpr uint32_t kDumpChunk = 0x10000;
constexpr uint32_t kGameDevicePointer = 0x299378;

// Goes from 0 to 1 once and is not reset, so a second fault or another faulting thread cannot
// start a second dump.
std::atomic<uint32_t> guestDumpWritten{0};
// Static storage keeps these 64 KB off the stack of the faulting thread, which may have little
// room left.
uint8_t guestDumpBuffer[kDumpChunk];
char guestDumpPath[MAX_PATH * 2];

// ReadProcessMemory on the own process returns failure for an unmapped page where a plain load
// would raise another exception. A partial copy also counts as failure.
bool ReadHost(const void* address, void* out, size_t bytes) {
  SIZE_T read = 0;
  return ReadProcessMemory(GetCurrentProcess(), address, out, bytes, &read) && read == bytes;
}

// A guest word, or false when guest memory is absent or the page cannot be read.
bool ReadGuestWord(uint32_t address, uint32_t* value) {
  // Tested before the address is translated, since without a memory base there is no host address
  // to form.
  if (guest_Context.memoryBase == nullptr) return false;
  return ReadHost(guest_HostAddress(address), value, 4);
}

// A printed zero can therefore mean a stored zero or a word that could not be read.
uint32_t GuestWordOrZero(uint32_t address) {
  uint32_t value = 0;
  ReadGuestWord(address, &value);
  return value;
}

uint64_t ModuleBase() {
  return reinterpret_cast<uintptr_t>(GetModuleHandleW(nullptr));
}

// Follows e_lfanew from the DOS header at the module base to the NT headers. SizeOfImage is the
// extent of the image as loaded, not its size on disk, so base plus size bounds the addresses in
// memory.
uint64_t ModuleSize() {
  const uint8_t* base = reinterpret_cast<const uint8_t*>(GetModuleHandleW(nullptr));
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  return nt->OptionalHeader.SizeOfImage;
}

void CrashRecord(const EXCEPTION_RECORD* record) {
  host_PreviewLogCrashRecord(record->ExceptionCode,
                             reinterpret_cast<uintptr_t>(record->ExceptionAddress),
                             guest_Context.currentFunction, guest_Context.eax, guest_Context.ecx,
                             guest_Context.edx, guest_Context.esp);
}

// Writes guest RAM to KESTRION_DUMP_CRASH_GUEST_PATH once per process.
void DumpGuestRam() {
  // The call returns 0 when the variable is unset and the required size when the buffer is too
  // small, so both results end the dump here without using up the one attempt.
  const DWORD length = GetEnvironmentVariableA("KESTRION_DUMP_CRASH_GUEST_PATH", guestDumpPath,
                                               sizeof(guestDumpPath));
  if (length == 0 || length >= sizeof(guestDumpPath)) return;
  if (guest_Context.memoryBase == nullptr) return;
  uint32_t expected = 0;
  // Claimed before the file is created, so a failed create is not tried again by a later fault.
  if (!guestDumpWritten.compare_exchange_strong(expected, 1)) return;
  // CREATE_NEW fails when the file already exists, which keeps a dump from an earlier run intact.
  HANDLE file = CreateFileA(guestDumpPath, GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "[CRASH-GUEST] create failed error=%lu path=%s\n", GetLastError(),
                 guestDumpPath);
    return;
  }
  uint32_t copied = 0;
  while (copied < kGuestRamBytes) {
    SIZE_T read = 0;
    // The first chunk that cannot be read in full ends the copy. The file then holds the RAM from
    // guest address 0 up to that chunk, so file offsets still equal guest addresses.
    if (!ReadProcessMemory(GetCurrentProcess(), guest_HostAddress(copied), guestDumpBuffer,
                           kDumpChunk, &read) ||
        read != kDumpChunk) {
      break;
    }
    DWORD written = 0;
    if (!WriteFile(file, guestDumpBuffer, kDumpChunk, &written, nullptr) || written != kDumpChunk) {
      // Counts the bytes of a short write, so the total printed below agrees with what went into
      // the file.
      copied += written;
      break;
    }
    copied += kDumpChunk;
  }
  CloseHandle(file);
  std::fprintf(stderr, "[CRASH-GUEST] bytes=%u expected=67108864 path=%s\n", copied, guestDumpPath);
}

// The guest ranges the report follows: ESP for its 16 stack words (0x10000..0x3FFFFC0) and ESI
// for the object fields up to +0x263 (0x10000..0x3FFFC00), both ends included.
constexpr uint32_t kGuestStackWordsShown = 16;
// Leaves room for the highest field read: 0x3FFFC00 + 0x264 is 0x3FFFE64, still below the RAM end
// at 0x4000000.
constexpr uint32_t kEsiObjectHighest = 0x3FFFC00;

void PrintEsiObject() {
  const uint32_t esi = guest_Context.esi;
  // 0x264 is the last offset read, 0x260, plus the four bytes of that word. ESI is an ordinary
  // register, so passing the range test does not prove that it points to an object.
  if (!guest_IsPointerRange(esi, 0x264) || esi > kEsiObjectHighest) return;
  std::fprintf(stderr,
               "  ESI object: base=%08X vtable=%08X ring[+254]=%08X ring[+258]=%08X "
               "ring[+260]=%08X\n",
               esi, GuestWordOrZero(esi), GuestWordOrZero(esi + 0x254),
               GuestWordOrZero(esi + 0x258), GuestWordOrZero(esi + 0x260));
}

void PrintGuestStack() {
  const uint32_t esp = guest_Context.esp;
  // The length is 4 * 16 = 64 bytes. Without guest memory the section is left out, rather than
  // printed as sixteen zeros.
  if (!guest_IsPointerRange(esp, 4 * kGuestStackWordsShown) ||
      guest_Context.memoryBase == nullptr) {
    return;
  }
  std::fprintf(stderr, "  Guest stack:");
  for (uint32_t i = 0; i < kGuestStackWordsShown; ++i) {
    std::fprintf(stderr, " %08X", GuestWordOrZero(esp + 4 * i));
  }
  std::fprintf(stderr, "\n");
}

void PrintGameDevice() {
  uint32_t device = 0;
  // The constant is the guest address of a variable holding the device pointer, so the device
  // takes two steps: read the pointer, then read fields relative to it.
  if (!ReadGuestWord(kGameDevicePointer, &device)) return;
  std::fprintf(stderr, "  D3D device: 0x%08X\n", device);
  // The pointer itself is printed before this test, so a null or wild value still shows in the
  // report. 0x1A24 covers the last word read, at 0x1A20.
  if (!guest_IsPointerRange(device, 0x1A24)) return;
  std::fprintf(stderr, "  D3D push: cur=%08X end=%08X flags=%08X\n", GuestWordOrZero(device),
               GuestWordOrZero(device + 4), GuestWordOrZero(device + 8));
  std::fprintf(stderr,
               "  D3D lists: first=%08X second=%08X count=%08X entries=%08X,%08X,%08X,%08X\n",
               GuestWordOrZero(device + 0x1A04), GuestWordOrZero(device + 0x1A08),
               GuestWordOrZero(device + 0x1A10), GuestWordOrZero(device + 0x1A14),
               GuestWordOrZero(device + 0x1A18), GuestWordOrZero(device + 0x1A1C),
               GuestWordOrZero(device + 0x1A20));
}

// Words of the host stack from the faulting RSP that point into this program's image.
void PrintNativeStack(const CONTEXT* context) {
  std::fprintf(stderr, "  Native stack (first 8 return addrs):\n");
  const uint64_t base = ModuleBase();
  const uint64_t end = base + ModuleSize();
  const uint64_t* stack = reinterpret_cast<const uint64_t*>(context->Rsp);
  // Looks at no more than 64 words, 512 bytes upward from RSP, and stops early at a zero or
  // unreadable word. No frames are unwound: a match may be a stale return address or a pointer to
  // data in the image. The printed index is the word's position on the stack.
  for (int i = 0; i < 64; ++i) {
    uint64_t word = 0;
    if (!ReadHost(stack + i, &word, sizeof(word)) || word == 0) break;
    if (word >= base && word < end) {
      std::fprintf(stderr, "    [%d] 0x%llX\n", i, static_cast<unsigned long long>(word));
    }
  }
}

void PrintRecentGuestHistory() {
  host_DumpRecentFunctions();
  host_DumpRecentGameFunctions();
}

}  // namespace

void kv_events::ReportAccessViolation(_EXCEPTION_POINTERS* exception) {
  const EXCEPTION_RECORD* record = exception->ExceptionRecord;
  const CONTEXT* context = exception->ContextRecord;
  // For an access violation Windows passes the kind of access in the first parameter, 0 for a
  // read, and the address in the second. The count is checked first, so a record without them
  // falls back to a read at address 0.
  const bool isWrite = record->NumberParameters >= 1 && record->ExceptionInformation[0] != 0;
  const uint64_t faultAddress = record->NumberParameters >= 2 ? record->ExceptionInformation[1] : 0;
  const uint64_t rip = reinterpret_cast<uintptr_t>(record->ExceptionAddress);
  std::fprintf(stderr, "[CRASH] Access violation at RIP=0x%llX, fault addr=0x%llX (%s)\n",
               static_cast<unsigned long long>(rip), static_cast<unsigned long long>(faultAddress),
               isWrite ? "write" : "read");
  CrashRecord(record);
  // Runs before the hook calls and the sections that follow, so the copy shows guest RAM close to
  // its state at the fault.
  DumpGuestRam();
  std::fprintf(stderr, "  Xbox regs: eax=0x%08X ecx=0x%08X edx=0x%08X esp=0x%08X\n",
               guest_Context.eax, guest_Context.ecx, guest_Context.edx, guest_Context.esp);
  std::fprintf(stderr, "  Xbox regs: ebx=0x%08X esi=0x%08X edi=0x%08X\n", guest_Context.ebx,
               guest_Context.esi, guest_Context.edi);
  PrintGuestStack();
  // Meaningful only when the fault lies inside guest memory: with a base of 0x100000000, a fault
  // at 0x100299378 prints 00299378. For any other host address the difference is just cut to its
  // low 32 bits.
  const uint64_t guestVa = faultAddress - reinterpret_cast<uintptr_t>(guest_Context.memoryBase);
  std::fprintf(stderr, "  Xbox VA of fault: 0x%08X\n", static_cast<uint32_t>(guestVa));
  const uint64_t base = ModuleBase();
  std::fprintf(stderr, "  Native module: base=0x%llX, fault RVA=0x%llX\n",
               static_cast<unsigned long long>(base), static_cast<unsigned long long>(rip - base));
  std::fprintf(stderr, "  Current guest function: 0x%08X\n", guest_Context.currentFunction);
  PrintEsiObject();
  PrintRecentGuestHistory();
  guest_HookCalls.luaPoscallRingDumpAtExit();
  guest_HookCalls.noOp();
  PrintGameDevice();
  PrintNativeStack(context);
  // Pushes out buffered text, so the report survives a process end that skips the normal stream
  // shutdown.
  std::fflush(stderr);
}

// Prints all eight general guest registers, EBP included, but no memory sections, and does not
// dump guest RAM.
void kv_events::ReportBreakpoint(_EXCEPTION_POINTERS* exception) {
  const EXCEPTION_RECORD* record = exception->ExceptionRecord;
  const uint64_t rip = reinterpret_cast<uintptr_t>(record->ExceptionAddress);
  CrashRecord(record);
  std::fprintf(stderr,
               "[CRASH] Guest breakpoint at RIP=0x%llX (module RVA=0x%llX) current=0x%08X\n",
               static_cast<unsigned long long>(rip),
               static_cast<unsigned long long>(rip - ModuleBase()), guest_Context.currentFunction);
  std::fprintf(stderr,
               "  Xbox regs: eax=%08X ebx=%08X ecx=%08X edx=%08X esi=%08X edi=%08X ebp=%08X "
               "esp=%08X\n",
               guest_Context.eax, guest_Context.ebx, guest_Context.ecx, guest_Context.edx,
               guest_Context.esi, guest_Context.edi, guest_Context.ebp, guest_Context.esp);
  PrintRecentGuestHistory();
  guest_HookCalls.luaPoscallRingDumpAtExit();
  std::fflush(stderr);
}

// Reads guest memory only for the ESI object, and lists recent functions without the game-function
// list or the hooks that the other two reports use.
void kv_events::ReportDivideByZero(_EXCEPTION_POINTERS* exception) {
  const EXCEPTION_RECORD* record = exception->ExceptionRecord;
  const uint64_t rip = reinterpret_cast<uintptr_t>(record->ExceptionAddress);
  CrashRecord(record);
  std::fprintf(stderr, "[CRASH] Integer divide by zero at RIP=0x%llX (module RVA=0x%llX)\n",
               static_cast<unsigned long long>(rip),
               static_cast<unsigned long long>(rip - ModuleBase()));
  std::fprintf(stderr,
               "  Xbox regs: eax=0x%08X ecx=0x%08X edx=0x%08X esp=0x%08X ebx=0x%08X esi=0x%08X "
               "edi=0x%08X\n",
               guest_Context.eax, guest_Context.ecx, guest_Context.edx, guest_Context.esp,
               guest_Context.ebx, guest_Context.esi, guest_Context.edi);
  std::fprintf(stderr, "  Current guest function: 0x%08X\n", guest_Context.currentFunction);
  PrintEsiObject();
  host_DumpRecentFunctions();
  std::fflush(stderr);
}

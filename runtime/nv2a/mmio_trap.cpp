// The trapped GPU register window: the exception handler hands a fault at guest
// 0xFD000000..0xFDFFFFFF here, the core's decoder carries the faulting instruction out on the
// register blocks (a put store runs the whole pusher first) and the thread resumes after it.
// Faults in the rest of the GPU apertures get zero-filled pages.
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "runtime/core/core.h"
#include "runtime/nv2a/nv2a_internal.h"

namespace {

constexpr uint32_t kRegisterWindow = 0xFD000000;
constexpr uint32_t kVramAperture = 0xF0000000;
constexpr uint32_t kCommitBytes = 0x10000;
constexpr uint32_t kReportedDecodeFailures = 20;
uint32_t g_decodeFailures = 0;

// The last value a trapped store wrote, for the put capture.
struct TrapTarget {
  Nv2aState* state;
  uint64_t lastWrite;
};

uint64_t WindowRead(void* target, uint32_t offset, uint32_t size) {
  return nv2a_MmioRead(static_cast<TrapTarget*>(target)->state, offset, size);
}

void WindowWrite(void* target, uint32_t offset, uint64_t value, uint32_t size) {
  TrapTarget* trap = static_cast<TrapTarget*>(target);
  trap->lastWrite = value;
  nv2a_MmioWrite(trap->state, offset, value, size);
}

// True when the instruction at `code` is a MOV store of a register (0x88, 0x89).
bool IsRegisterStore(const uint8_t* code) {
  uint32_t at = 0;
  while (at < 14 && (code[at] == 0x66 || code[at] == 0xF2 || code[at] == 0xF3 ||
                     (code[at] >= 0x40 && code[at] <= 0x4F))) {
    ++at;
  }
  return code[at] == 0x88 || code[at] == 0x89;
}

}  // namespace

bool nv2a_HandleMmioFault(_CONTEXT* context, void*, uint32_t guestAddress, bool) {
  return nv2a_DecodeMmioAccess(context, guestAddress - kRegisterWindow);
}

bool nv2a_DecodeMmioAccess(_CONTEXT* windowContext, uint32_t offset) {
  Nv2aState* state = nv2a_GetState();
  if (state == nullptr) return false;
  CONTEXT* context = reinterpret_cast<CONTEXT*>(windowContext);
  const uint8_t* code = reinterpret_cast<const uint8_t*>(context->Rip);
  const bool putStore = offset == kNv2aUserPut && IsRegisterStore(code);
  TrapTarget target{state, 0};
  if (host_EmulateMmioAccess(windowContext, offset,
                             MmioWindowOps{&target, &WindowRead, &WindowWrite})) {
    if (putStore) {
      constexpr auto relaxed = std::memory_order_relaxed;
      nv2a_MmioPutCapture.hits.fetch_add(1, relaxed);
      nv2a_MmioPutCapture.ripBefore.store(const_cast<uint8_t*>(code), relaxed);
      nv2a_MmioPutCapture.ripAfter.store(reinterpret_cast<void*>(context->Rip), relaxed);
      nv2a_MmioPutCapture.value.store(static_cast<uint32_t>(target.lastWrite), relaxed);
    }
    return true;
  }
  if (++g_decodeFailures <= kReportedDecodeFailures) {
    std::fprintf(stderr, "[NV2A] MMIO decode fail at RIP=%p: %02X %02X %02X %02X %02X %02X\n",
                 static_cast<const void*>(code), code[0], code[1], code[2], code[3], code[4],
                 code[5]);
    std::fflush(stderr);
  }
  return false;
}

bool nv2a_CommitGuestPage(void* faultAddress, uint32_t guestAddress) {
  // The VRAM alias is a view of guest RAM: a fault there is a real error.
  if (guestAddress >= kVramAperture &&
      uint64_t{guestAddress} < uint64_t{kVramAperture} + xbox_GuestRamSize()) {
    return false;
  }
  const uintptr_t host = reinterpret_cast<uintptr_t>(faultAddress) & ~uintptr_t{kCommitBytes - 1};
  void* page = reinterpret_cast<void*>(host);
  void* committed = VirtualAlloc(page, kCommitBytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  // The range is usually reserved already (the layout reserves the apertures).
  if (committed == nullptr)
    committed = VirtualAlloc(page, kCommitBytes, MEM_COMMIT, PAGE_READWRITE);
  if (committed == nullptr) return false;
  std::memset(committed, 0, kCommitBytes);
  return true;
}

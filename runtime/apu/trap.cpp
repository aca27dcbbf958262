// The trap bridge of the APU and AC97 windows: the exception handler hands a fault in either
// window here, the core's decoder carries out the instruction against the window's registers and
// the thread resumes after it. The register hooks of the game's sound library reach the same
// registers without a fault.
#include <windows.h>

#include <atomic>
#include <cstdio>

#include "runtime/apu/apu_internal.h"
#include "runtime/core/core.h"

namespace {

std::atomic<MCPXAPUState*> trapTarget{nullptr};
// Decode failures of both windows together; only the first ones are reported.
std::atomic<uint32_t> decodeFailures{0};
constexpr uint32_t kReportedDecodeFailures = 20;

uint64_t Ac97Read(void* record, uint32_t offset, uint32_t size) {
  return apu_Ac97Read(static_cast<Ac97Registers*>(record), offset, size);
}

void Ac97Write(void* record, uint32_t offset, uint64_t value, uint32_t size) {
  apu_Ac97Write(static_cast<Ac97Registers*>(record), offset, value, size);
}

// The window offset of a 4-aligned register of the hook routes, or false.
bool HookOffset(uint32_t guestAddress, uint32_t* offset) {
  *offset = guestAddress - kApuWindowBase;
  return *offset <= kApuWindowBytes - 4 && (*offset & 3) == 0;
}

}  // namespace

void apu_SetTrapTarget(MCPXAPUState* state) {
  GuestFaultOwners owners = host_GetFaultOwners();
  owners.apuMmioTrap = &apu_MmioTrap;
  owners.apuAc97MmioTrap = &apu_Ac97MmioTrap;
  host_SetFaultOwners(owners);
  trapTarget.store(state, std::memory_order_release);
}

MCPXAPUState* apu_TrapTarget() {
  return trapTarget.load(std::memory_order_acquire);
}

uint64_t apu_MmioRead(void* state, uint32_t offset, uint32_t size) {
  return apu_RegRead(static_cast<MCPXAPUState*>(state), offset, size);
}

void apu_MmioWrite(void* state, uint32_t offset, uint64_t value, uint32_t size) {
  apu_RegWrite(static_cast<MCPXAPUState*>(state), offset, value, size);
}

bool apu_EmulateMmioAccess(_CONTEXT* context, uint32_t offset, void* target,
                           uint64_t (*read)(void*, uint32_t, uint32_t),
                           void (*write)(void*, uint32_t, uint64_t, uint32_t), const char* name) {
  if (host_EmulateMmioAccess(context, offset, MmioWindowOps{target, read, write})) return true;
  if (decodeFailures.fetch_add(1) < kReportedDecodeFailures) {
    const uint8_t* code =
        reinterpret_cast<const uint8_t*>(reinterpret_cast<CONTEXT*>(context)->Rip);
    std::fprintf(stderr,
                 "[%s] MMIO decode fail at RIP=%p offset=0x%X: %02X %02X %02X %02X %02X %02X\n",
                 name, static_cast<const void*>(code), offset, code[0], code[1], code[2], code[3],
                 code[4], code[5]);
    std::fflush(stderr);
  }
  return false;
}

bool apu_MmioTrap(_CONTEXT* context, void*, uint32_t guestAddress, bool) {
  MCPXAPUState* state = apu_TrapTarget();
  const uint32_t offset = guestAddress - kApuWindowBase;
  if (state == nullptr || offset >= kApuWindowBytes) return false;
  return apu_EmulateMmioAccess(context, offset, state, &apu_MmioRead, &apu_MmioWrite, "APU");
}

bool apu_Ac97MmioTrap(_CONTEXT* context, void*, uint32_t guestAddress, bool) {
  const uint32_t offset = guestAddress - kAc97WindowBase;
  if (offset >= kAc97WindowBytes) return false;
  return apu_EmulateMmioAccess(context, offset, apu_Ac97Record(), &Ac97Read, &Ac97Write, "AC97");
}

bool apu_ReadRegister32(uint32_t guestAddress, uint32_t* out) {
  MCPXAPUState* state = apu_TrapTarget();
  uint32_t offset = 0;
  if (state == nullptr || out == nullptr || !HookOffset(guestAddress, &offset)) return false;
  *out = static_cast<uint32_t>(apu_RegRead(state, offset, 4));
  return true;
}

bool apu_WriteRegister32(uint32_t guestAddress, uint32_t value) {
  MCPXAPUState* state = apu_TrapTarget();
  uint32_t offset = 0;
  if (state == nullptr || !HookOffset(guestAddress, &offset)) return false;
  apu_RegWrite(state, offset, value, 4);
  return true;
}

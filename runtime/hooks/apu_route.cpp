// The APU register route at the sound library's patched sites: the register block serves the
// access without a fault; when it declines, the access is a plain guest access (an APU address
// then takes the fault road like any other).
#include "runtime/hooks/hooks.h"
#include "runtime/apu/apu.h"

uint32_t hook_ApuMmioRouteRead(uint32_t address) {
  uint32_t value = 0;
  if (apu_ReadRegister32(address, &value)) return value;
  return *reinterpret_cast<volatile uint32_t*>(guest_HostAddress(address));
}

void hook_ApuMmioRouteWrite(uint32_t address, uint32_t value) {
  if (apu_WriteRegister32(address, value)) return;
  *reinterpret_cast<volatile uint32_t*>(guest_HostAddress(address)) = value;
}

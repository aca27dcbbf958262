// The architectural reset state of a core and the widths of its registers.
#include <cstring>

#include "dsp/core/core.h"

// Puts registers, interrupt state, system stack and run-loop counters into their reset state, and
// supplies register write masks and the stack-error request. Reset copies address_mask into M0-M7,
// so dsp_BuildMemoryMap must have set it first.
void dsp_ResetCoreState(DspCore* core) {
  std::memset(core->regs, 0, sizeof(core->regs));
  for (uint32_t n = 0; n < 8; ++n) core->regs[DSP_REG_M0 + n] = core->address_mask;
  core->regs[DSP_REG_SR] = kSrReset;
  core->regs[DSP_REG_OMR] = kOmrReset;

  // Arbitration reads 0xFF as int8_t -1, below every SR mask of 0 to 3, so such a source never
  // wins.
  std::memset(core->irq_priority, 0xFF, sizeof(core->irq_priority));
  core->irq_priority[0] = 3;
  core->irq_priority[1] = 3;
  core->irq_priority[2] = 3;
  core->irq_priority[4] = 3;
  core->pending[0] = 0;
  core->pending[1] = 0;
  core->irq_vector = 0xFFFF;
  core->irq_return_pc = 0xFFFF;
  core->irq_countdown = 0;
  core->irq_state = 0;
  core->irq_level = 0;

  std::memset(core->ssh_stack, 0, sizeof(core->ssh_stack));
  std::memset(core->ssl_stack, 0, sizeof(core->ssl_stack));
  core->pc = 0;
  core->pc_advance = 0;
  core->cycles = 0;
  core->budget_carry = 0;
  core->rep_active = 0;
  core->rep_first = 0;
  core->halt = 0;
  core->halt_latch = 0;
  core->mode_warned = 0;
  core->run_state = 0;
}

uint32_t dsp_RegisterWriteMask(const DspCore* core, uint32_t code) {
  switch (code) {
    case DSP_REG_A2:
    case DSP_REG_B2:
      return 0xFF;
    case DSP_REG_SC:
      return 0x1F;
    case DSP_REG_SP:
      return (core->regs[DSP_REG_OMR] & kOmrStackExtension) ? 0xFFFFFF : 0x3F;
    default:
      break;
  }
  // Codes 16 to 39: R, N and M registers are as wide as an address.
  if (code >= DSP_REG_R0 && code < DSP_REG_M0 + 8) return core->address_mask;
  if (code == DSP_REG_A || code == DSP_REG_B) return 0;  // whole accumulators are not stored
  // Tested before the operand check, which does not count code 43 as a register.
  if (code == DSP_REG_SAVED_LC) return 0xFFFFFF;
  return decode_IsRegisterCode(code) ? 0xFFFFFF : 0;
}

void dsp_RaiseStackError(DspCore* core) {
  // A disabled source is dropped, not left pending to fire once its priority is raised.
  if (core->irq_priority[kDspSourceStackError] != 0xFF) {
    core->pending[0] |= uint64_t(1) << kDspSourceStackError;
  }
}

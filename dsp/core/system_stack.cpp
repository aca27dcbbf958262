// The system stack: push and pop with the on-chip 16 entries and the optional stack extension
// in X or Y memory, and the SP and SSL writes of move instructions. Overflow and underflow never
// stop execution; they raise the stack-error source and set the flags of SP or OMR.
#include "dsp/core/core.h"

namespace {

constexpr uint32_t kWordMask = 0xFFFFFF;

bool ExtensionOn(const DspCore* core) {
  return (core->regs[DSP_REG_OMR] & kOmrStackExtension) != 0;
}

uint32_t ExtensionSpace(const DspCore* core) {
  return (core->regs[DSP_REG_OMR] & kOmrStackInY) ? DSP_SPACE_Y : DSP_SPACE_X;
}

void MirrorTop(DspCore* core) {
  uint32_t slot = core->regs[DSP_REG_SP] & 15;
  core->regs[DSP_REG_SSH] = core->ssh_stack[slot];
  core->regs[DSP_REG_SSL] = core->ssl_stack[slot];
}

}  // namespace

void dsp_StackPush(DspCore* core, uint32_t ssh, uint32_t write_ssl, uint32_t ssl) {
  ssh &= kWordMask;
  ssl &= kWordMask;
  uint32_t sp = core->regs[DSP_REG_SP];
  if (!ExtensionOn(core)) {
    uint32_t pointer = (sp & kSpPointer) + 1;
    if ((sp & 0x1F) == 15) dsp_RaiseStackError(core);
    sp = (sp & (kSpStackError | kSpUnderflow)) | pointer;
    core->regs[DSP_REG_SP] = sp;
    core->ssh_stack[pointer & 15] = ssh;
    if (write_ssl) core->ssl_stack[pointer & 15] = ssl;
  } else {
    uint32_t& omr = core->regs[DSP_REG_OMR];
    if (sp == (core->regs[DSP_REG_SZ] & kWordMask)) {
      bool was_set = (omr & kOmrStackOverflow) != 0;
      omr |= kOmrStackOverflow;
      if (!was_set) dsp_RaiseStackError(core);
    }
    uint32_t old_sp = sp;
    sp = (sp + 1) & kWordMask;
    core->regs[DSP_REG_SP] = sp;
    core->ssh_stack[sp & 15] = ssh;
    if (write_ssl) core->ssl_stack[sp & 15] = ssl;
    uint32_t sc = core->regs[DSP_REG_SC] & 0x1F;
    if (sc < 14) {
      core->regs[DSP_REG_SC] = sc + 1;
    } else {
      // The on-chip stack is full: the oldest entry moves out to memory at EP.
      uint32_t oldest = (old_sp + 3) & 15;
      uint32_t ep = core->regs[DSP_REG_EP] & kWordMask;
      uint32_t space = ExtensionSpace(core);
      dsp_WriteTracked(core, space, ep, core->ssh_stack[oldest]);
      dsp_WriteTracked(core, space, (ep + 1) & kWordMask, core->ssl_stack[oldest]);
      core->regs[DSP_REG_EP] = (ep + 2) & kWordMask;
      omr |= kOmrStackSpilled;
      core->regs[DSP_REG_SC] = 14;
    }
  }
  core->regs[DSP_REG_SSH] = ssh;
  core->regs[DSP_REG_SSL] = core->ssl_stack[sp & 15];
}

uint64_t dsp_StackPop(DspCore* core) {
  uint32_t sp = core->regs[DSP_REG_SP];
  uint32_t slot = sp & 15;
  uint64_t pair = uint64_t(core->ssh_stack[slot]) | uint64_t(core->ssl_stack[slot]) << 32;
  if (!ExtensionOn(core)) {
    uint32_t pointer = sp & kSpPointer;
    if (!(sp & kSpStackError) && pointer == 0) dsp_RaiseStackError(core);
    core->regs[DSP_REG_SP] = ((pointer - 1) & 0x3F) | (sp & (kSpStackError | kSpUnderflow));
  } else {
    uint32_t& omr = core->regs[DSP_REG_OMR];
    if (sp == 0) {
      bool was_set = (omr & kOmrStackUnderflow) != 0;
      omr |= kOmrStackUnderflow;
      if (!was_set) dsp_RaiseStackError(core);
    }
    core->regs[DSP_REG_SP] = (sp - 1) & kWordMask;
    uint32_t sc = core->regs[DSP_REG_SC] & 0x1F;
    if (sc == 2 && sp >= 3) {
      // Refill the entry below the on-chip window from memory below EP.
      uint32_t refill = (sp + 14) & 15;
      uint32_t ep = core->regs[DSP_REG_EP] & kWordMask;
      uint32_t space = ExtensionSpace(core);
      core->ssh_stack[refill] = dsp_ReadWord(core, space, (ep - 2) & kWordMask);
      core->ssl_stack[refill] = dsp_ReadWord(core, space, (ep - 1) & kWordMask);
      core->regs[DSP_REG_EP] = (ep - 2) & kWordMask;
    } else if (sc != 0) {
      core->regs[DSP_REG_SC] = sc - 1;
    }
  }
  MirrorTop(core);
  return pair;
}

void dsp_ApplyStackPointerWrite(DspCore* core, uint32_t value) {
  uint32_t mask = kWordMask;
  if (!ExtensionOn(core)) {
    mask = 0x3F;
    uint32_t flags = kSpStackError | kSpUnderflow;
    if ((value & flags) && !(core->regs[DSP_REG_SP] & flags)) dsp_RaiseStackError(core);
  }
  core->regs[DSP_REG_SP] = value & mask;
  core->regs[DSP_REG_SSH] = core->ssh_stack[value & 15];
  core->regs[DSP_REG_SSL] = core->ssl_stack[value & 15];
}

void dsp_ApplySslWrite(DspCore* core, uint32_t value) {
  uint32_t slot = core->regs[DSP_REG_SP] & 15;
  uint32_t word = value & kWordMask;
  if (!ExtensionOn(core) && slot == 0) word = 0;  // slot 0 of the on-chip stack holds no data
  core->ssl_stack[slot] = word;
  core->regs[DSP_REG_SSL] = word;
}

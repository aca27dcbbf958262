// The GPU's register blocks: one table of rows (name, offset, size, handlers) through which
// every trapped access is routed, the behaviour of each block, the identity values the guest
// reads, the timer and core clock, and the DMA objects of RAMIN.
#include <windows.h>
#if defined(_MSC_VER)
#include <intrin.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/nv2a/nv2a_internal.h"

namespace {

// Answers guest accesses to the GPU's address space from one process-wide state. An access is
// first tried against the RAMIN window, which is plain memory; otherwise the first table row
// covering the offset takes it, and the row's handler receives an offset relative to its block.
// Handlers keep register values in the state, and interrupt writes to PMC, PFIFO, PTIMER and PCRTC
// end by rebuilding the PMC summary. A write to the USER put word goes further and runs the
// pusher. The state has to be created before the first access, because both access functions work
// on the state they are handed.
Nv2aState* g_state = nullptr;
uint64_t g_vramSize = 0;   // the process-wide copy every range check reads
uint64_t g_raminSize = 0;  // and its RAMIN twin
// The lock and the condition variables live outside the state, which carries pointers to them, so
// their addresses survive destroying and recreating the state.
CRITICAL_SECTION g_lock;
CONDITION_VARIABLE g_conditions[2];

// Each trace has its own line count, so a burst in one cannot use up the limit of another.
// Destroying the state does not reset the counts.
uint32_t g_praminWriteLines = 0;
uint32_t g_syncReadLines = 0;
uint32_t g_syncWriteLines = 0;
uint32_t g_pvideoLines = 0;

constexpr uint32_t kPramin = 0x700000;
constexpr uint32_t kPraminEnd = 0x800000;
constexpr uint64_t kInitialCoreClock = 466666648;
constexpr uint32_t kSummaryPfifo = 1u << 8;
constexpr uint32_t kSummaryPgraph = 1u << 12;
constexpr uint32_t kSummaryPcrtc = 1u << 24;

uint32_t Low32(uint64_t value) {
  return static_cast<uint32_t>(value);
}

// Rebuilds three summary bits from status AND enable and leaves the other bits as they were. A
// PFIFO status of 0x11 with an enable of 0x10 sets bit 8; with an enable of 0x02 it leaves the bit
// clear. Call it after changing a status or enable word, or the guest reads a stale summary.
void UpdateSummary(Nv2aState* s) {
  uint32_t summary = s->pmcInterruptSummary & ~(kSummaryPfifo | kSummaryPgraph | kSummaryPcrtc);
  if ((s->pfifoInterruptStatus & s->pfifoInterruptEnable) != 0) summary |= kSummaryPfifo;
  if ((s->pcrtcInterruptStatus & s->pcrtcInterruptEnable) != 0) summary |= kSummaryPcrtc;
  if ((s->pgraphInterruptStatus & s->pgraphInterruptEnable) != 0) summary |= kSummaryPgraph;
  s->pmcInterruptSummary = summary;
}

// ---- Block handlers ----

uint64_t GenericRead(Nv2aState*, uint32_t, uint32_t) {
  return 0;
}
void GenericWrite(Nv2aState*, uint32_t, uint64_t, uint32_t) {}

uint64_t PmcRead(Nv2aState* s, uint32_t offset, uint32_t) {
  switch (offset) {
    case 0x000:
      return 0x02A000A3;
    case 0x100:
      return s->pmcInterruptSummary;
    case 0x140:
      return s->pmcInterruptEnable;
    default:
      return 0;
  }
}
void PmcWrite(Nv2aState* s, uint32_t offset, uint64_t value, uint32_t) {
  if (offset == 0x100) {
    // Writing a one clears that bit, but the rebuild that follows sets a block's bit again while
    // its own interrupt is still pending and enabled. To drop such a bit for good, the guest must
    // acknowledge it in the block that raised it.
    s->pmcInterruptSummary &= ~Low32(value);
    UpdateSummary(s);
  } else if (offset == 0x140) {
    s->pmcInterruptEnable = Low32(value);
    UpdateSummary(s);
  }
}

uint64_t PbusRead(Nv2aState* s, uint32_t offset, uint32_t) {
  switch (offset) {
    case 0x800:
      return s->pciIdentity;
    case 0x804:
      return s->pbusWord804;
    case 0x808:
      return s->pciClassRevision;
    default:
      return 0;
  }
}
void PbusWrite(Nv2aState* s, uint32_t offset, uint64_t value, uint32_t) {
  if (offset == 0x804) s->pbusWord804 = Low32(value);
}

uint64_t PfifoRead(Nv2aState* s, uint32_t offset, uint32_t) {
  switch (offset) {
    case 0x100:
      return s->pfifoInterruptStatus;
    case 0x140:
      return s->pfifoInterruptEnable;
    // These two offsets read as 16 whatever was written to them; a write is stored but does not
    // show up in a read.
    case 0x400:
    case 0x1214:
      return 16;
    default:
      return s->pfifo[offset];
  }
}
void PfifoWrite(Nv2aState* s, uint32_t offset, uint64_t value, uint32_t) {
  if (offset == 0x100) {
    // Status words are write-one-to-clear: with 0x11 pending, writing 0x01 leaves 0x10. The enable
    // word below is replaced whole instead.
    s->pfifoInterruptStatus &= ~Low32(value);
    UpdateSummary(s);
  } else if (offset == 0x140) {
    s->pfifoInterruptEnable = Low32(value);
    UpdateSummary(s);
  } else {
    // The array is indexed by the byte offset itself, not by a word number; the block lookup keeps
    // the offset below 0x2000. Storing put here does not run the pusher, which happens on the USER
    // path.
    s->pfifo[offset] = Low32(value);
  }
}

uint64_t PvideoRead(Nv2aState* s, uint32_t offset, uint32_t) {
  return offset == 0x704 ? 0 : s->pvideo[offset];
}
void PvideoWrite(Nv2aState* s, uint32_t offset, uint64_t value, uint32_t size) {
  // Read from the environment on every write: the overlay trace may be switched on late.
  if (std::getenv("KESTRION_TRACE_PVIDEO") != nullptr && g_pvideoLines < 256) {
    ++g_pvideoLines;
    std::fprintf(stderr, "[PVIDEO-MMIO] addr=%04llX value=%08llX size=%u\n",
                 static_cast<unsigned long long>(offset), static_cast<unsigned long long>(value),
                 size);
  }
  // Offset 0x704 holds no value: bit 0 of a write clears word 0x700, the other bits are ignored,
  // and reads give 0.
  if (offset == 0x704) {
    if ((value & 1) != 0) s->pvideo[0x700] = 0;
    return;
  }
  s->pvideo[offset] = Low32(value);
}

uint64_t PtimerRead(Nv2aState* s, uint32_t offset, uint32_t) {
  switch (offset) {
    case 0x100:
      return s->ptimerInterruptStatus;
    case 0x140:
      return s->ptimerInterruptEnable;
    case 0x200:
      return s->ptimerDivisor;
    case 0x210:
      return s->ptimerMultiplier;
    case 0x400:
      // The time is split over two registers: the low 27 bits go to bits 5-31 here, the next 29
      // bits to 0x410. For 466666648 ticks the low part is 64013464, read as 2048430848, and the
      // high part is 3.
      return (nv2a_PtimerNow(s) & 0x7FFFFFF) << 5;
    case 0x410:
      return (nv2a_PtimerNow(s) >> 27) & 0x1FFFFFFF;
    default:
      return 0;
  }
}
void PtimerWrite(Nv2aState* s, uint32_t offset, uint64_t value, uint32_t) {
  switch (offset) {
    case 0x100:
      s->ptimerInterruptStatus &= ~Low32(value);
      UpdateSummary(s);
      break;
    case 0x140:
      s->ptimerInterruptEnable = Low32(value);
      UpdateSummary(s);
      break;
    case 0x200:
      s->ptimerDivisor = Low32(value);
      break;
    case 0x210:
      s->ptimerMultiplier = Low32(value);
      break;
    case 0x420:
      s->ptimerWord420 = Low32(value);
      break;
    default:
      break;
  }
}

uint64_t PfbRead(Nv2aState* s, uint32_t offset, uint32_t) {
  // The guest learns the VRAM size here, through the same copy that the DMA mapping checks
  // against. A write to this offset is stored but does not change what is read.
  if (offset == 0x20C) return *s->vramSizeCopy;
  // This word reads as zero even after a write, so a guest loop waiting for it to become zero ends
  // at once.
  if (offset == 0x410) return 0;
  return s->pfb[offset];
}
void PfbWrite(Nv2aState* s, uint32_t offset, uint64_t value, uint32_t) {
  s->pfb[offset] = Low32(value);
}

uint64_t PgraphRead(Nv2aState* s, uint32_t offset, uint32_t) {
  return s->pgraph[offset];
}
void PgraphWrite(Nv2aState* s, uint32_t offset, uint64_t value, uint32_t) {
  if (offset == 0x100) {
    s->pgraph[offset] &= ~Low32(value);
  } else {
    s->pgraph[offset] = Low32(value);
  }
}

uint64_t PcrtcRead(Nv2aState* s, uint32_t offset, uint32_t) {
  switch (offset) {
    case 0x100:
      return s->pcrtcInterruptStatus;
    case 0x140:
      return s->pcrtcInterruptEnable;
    case 0x800:
      return s->scanoutStart;
    case 0x808:
      // Reading has a side effect: each read returns the count and then advances it, so two reads
      // in a row differ. An extra read made for tracing would change what the guest sees next.
      return s->pcrtcReadCounter++;
    default:
      return 0;
  }
}
void PcrtcWrite(Nv2aState* s, uint32_t offset, uint64_t value, uint32_t) {
  switch (offset) {
    case 0x100:
      s->pcrtcInterruptStatus &= ~Low32(value);
      UpdateSummary(s);
      break;
    case 0x140:
      s->pcrtcInterruptEnable = Low32(value);
      UpdateSummary(s);
      break;
    case 0x800:
      // Only the low 27 bits are kept, which puts the start below 128 MB: 0x83C00000 is stored as
      // 0x03C00000.
      s->scanoutStart = value & 0x7FFFFFF;
      break;
    default:
      break;
  }
}

// Maps an offset to its storage for both reads and writes, so a word added here becomes readable
// and writable together. A null result makes a read give 0 and a write do nothing.
uint32_t* PramdacWord(Nv2aState* s, uint32_t offset) {
  switch (offset) {
    case 0x500:
      return &s->pramdacCoreClockCoefficient;
    case 0x504:
      return &s->pramdac504;
    case 0x508:
      return &s->pramdac508;
    case 0x600:
      return &s->pramdac600;
    case 0x800:
      return &s->pramdac800;
    case 0x808:
      return &s->pramdac808;
    case 0x810:
      return &s->pramdac810;
    case 0x818:
      return &s->pramdac818;
    case 0x820:
      return &s->pramdac820;
    case 0x828:
      return &s->pramdac828;
    case 0x838:
      return &s->pramdac838;
    default:
      return nullptr;
  }
}

uint64_t PramdacRead(Nv2aState* s, uint32_t offset, uint32_t size) {
  // The lookup knows whole-word offsets, so a narrow read is aligned first and its bytes are
  // picked out at the end. A one-byte read at 0x517 takes the constant for 0x514, shifts it right
  // by 24 and returns 0xE8.
  const uint32_t aligned = offset & ~3u;
  uint32_t value = 0;
  if (aligned == 0x514) {
    value = 0xE8000000;
  } else if (const uint32_t* word = PramdacWord(s, aligned)) {
    value = *word;
  }
  if (size >= 4) return value;
  // A narrow read takes the bytes at its own offset inside the little-endian word.
  const uint32_t mask = size == 1 ? 0xFFu : 0xFFFFu;
  return (value >> ((offset & 3) * 8)) & mask;
}
void PramdacWrite(Nv2aState* s, uint32_t offset, uint64_t value, uint32_t) {
  uint32_t* word = PramdacWord(s, offset);
  if (word == nullptr) return;
  *word = Low32(value);
  // The core clock is derived from the coefficient word, and the timer picks it up on its next
  // read. For 0x011E02, m is 2, n is 30 and p is 1: 30 * 16666666 is 499999980, shifted right once
  // 249999990, divided by 2 124999995 Hz. A zero m gives a clock of 0 rather than a division by
  // zero, and the timer then stands at 0.
  if (offset == 0x500) {
    const uint32_t m = *word & 0xFF;
    const uint64_t n = (*word >> 8) & 0xFF;
    const uint32_t p = (*word >> 16) & 7;
    s->coreClockHz = m == 0 ? 0 : ((n * 16666666) >> p) / m;
  }
}

uint64_t PrmdioRead(Nv2aState* s, uint32_t offset, uint32_t) {
  // The position counts bytes, three to an entry, so the division gives back the entry index. In
  // the middle of an entry it still names that entry.
  if (offset == 0x3C8) return s->paletteWritePosition / 3;
  return 0;
}
void PrmdioWrite(Nv2aState* s, uint32_t offset, uint64_t value, uint32_t) {
  if (offset == 0x3C8) {
    // Selecting an entry moves the byte position to its first channel: entry 16 becomes 48. The
    // three data writes that follow fill its channels in order.
    s->paletteWritePosition = static_cast<uint16_t>((value & 0xFF) * 3);
    return;
  }
  if (offset != 0x3C9) return;
  // The modulo wraps the store to the start of the 768-byte table, so a guest that keeps writing
  // past entry 255 overwrites entry 0 next.
  s->palette[s->paletteWritePosition % 768] = static_cast<uint8_t>(value);
  s->paletteWritePosition = static_cast<uint16_t>(s->paletteWritePosition + 1);
  // The trace fires when a write completes the last entry, with the position at a multiple of 768,
  // so it shows a fully loaded table. Ten sample entries stand in for the 256.
  if (s->paletteWritePosition != 0 && s->paletteWritePosition % 768 == 0 &&
      std::getenv("KESTRION_TRACE_GAMMA") != nullptr) {
    static constexpr int kEntries[10] = {0, 16, 32, 64, 96, 128, 160, 192, 224, 255};
    unsigned c[3][10];
    for (int channel = 0; channel < 3; ++channel) {
      for (int i = 0; i < 10; ++i) c[channel][i] = s->palette[kEntries[i] * 3 + channel];
    }
    std::fprintf(stderr,
                 "NV2A: DAC gamma r={%u,%u,%u,%u,%u,%u,%u,%u,%u,%u} "
                 "g={%u,%u,%u,%u,%u,%u,%u,%u,%u,%u} b={%u,%u,%u,%u,%u,%u,%u,%u,%u,%u}\n",
                 c[0][0], c[0][1], c[0][2], c[0][3], c[0][4], c[0][5], c[0][6], c[0][7], c[0][8],
                 c[0][9], c[1][0], c[1][1], c[1][2], c[1][3], c[1][4], c[1][5], c[1][6], c[1][7],
                 c[1][8], c[1][9], c[2][0], c[2][1], c[2][2], c[2][3], c[2][4], c[2][5], c[2][6],
                 c[2][7], c[2][8], c[2][9]);
    std::fflush(stderr);
  }
}

// The USER block decodes only the low 16 bits: every channel shares one put, get and reference.
uint64_t UserRead(Nv2aState* s, uint32_t offset, uint32_t) {
  switch (offset & 0xFFFF) {
    case 0x40:
      return s->pfifo[kPfifoPut];
    case 0x44:
      return s->pfifo[kPfifoGet];
    case 0x48:
      return s->pfifo[kPfifoReference];
    default:
      return 0;
  }
}
void UserWrite(Nv2aState* s, uint32_t offset, uint64_t value, uint32_t) {
  switch (offset & 0xFFFF) {
    case 0x40:
      // Put is stored before the pusher runs, so a register read made during the run already sees
      // the new value. The run happens inside this write, and the guest's store completes after
      // the call returns.
      s->pfifo[kPfifoPut] = Low32(value);
      nv2a_RunPusher(s, Low32(value));
      break;
    case 0x44:
      s->pfifo[kPfifoGet] = Low32(value);
      break;
    case 0x48:
      s->pfifo[kPfifoReference] = Low32(value);
      break;
    default:
      break;
  }
}

bool SyncTraceOn() {
  // The switch is looked up once and kept for the life of the process, so setting it after the
  // first traced access has no effect.
  static const bool on = nv2a_SwitchOn("KESTRION_TRACE_NV2A_SYNC");
  return on;
}

bool SyncTraced(uint32_t offset) {
  // Only the offsets used for synchronising are traced: one word each in PFB and PGRAPH, and put
  // and get in every 64 KB stretch of USER, so 0x810040 counts as a put.
  return offset == 0x100410 || offset == 0x400700 ||
         (offset >= 0x800000 && ((offset & 0xFFFF) == 0x40 || (offset & 0xFFFF) == 0x44));
}

void TraceSync(const char* direction, uint32_t* lines, uint32_t offset,
               const Nv2aRegisterBlock* block, uint32_t size, uint64_t value) {
  // The cheap offset test comes first, since every block access passes through here. The caller's
  // own counter caps reads and writes at 64 lines each.
  if (!SyncTraced(offset) || *lines >= 64 || !SyncTraceOn()) return;
  ++*lines;
  std::fprintf(stderr, "[NV2A-SYNC] %s addr=%08llX block=%s offset=%08llX size=%u value=%08llX\n",
               direction, static_cast<unsigned long long>(offset),
               block != nullptr ? block->name : "none",
               static_cast<unsigned long long>(block != nullptr ? offset - block->offset : offset),
               size, static_cast<unsigned long long>(value));
}

bool InPramin(const Nv2aState* s, uint32_t offset, uint32_t size) {
  // The size limit of 8 matches the 64-bit value the bytes are copied through, and the sum is
  // taken in 64 bits so it cannot wrap. An access past the real RAMIN fails this test and, as no
  // block covers the window, reads as 0 or is dropped.
  return offset >= kPramin && offset < kPraminEnd && size <= 8 &&
         uint64_t{offset - kPramin} + size <= s->raminSize;
}

}  // namespace

// Order matters, because the lookup returns the first row that covers an offset. The row without a
// name is skipped by the lookup, so its null handlers are never called.
const Nv2aRegisterBlock nv2a_RegisterBlocks[kNv2aBlockCount] = {
    {"PMC", 0x000000, 0x1000, PmcRead, PmcWrite},
    {"PBUS", 0x001000, 0x1000, PbusRead, PbusWrite},
    {"PFIFO", 0x002000, 0x2000, PfifoRead, PfifoWrite},
    {"PFIFO_CACHE", 0x003000, 0x1000, GenericRead, GenericWrite},  // PFIFO covers it first
    {"PRMA", 0x007000, 0x1000, GenericRead, GenericWrite},
    {"PVIDEO", 0x008000, 0x1000, PvideoRead, PvideoWrite},
    {"PTIMER", 0x009000, 0x1000, PtimerRead, PtimerWrite},
    {"PCOUNTER", 0x00A000, 0x1000, GenericRead, GenericWrite},
    {"PVPE", 0x00B000, 0x1000, GenericRead, GenericWrite},
    {"PTV", 0x00D000, 0x1000, GenericRead, GenericWrite},
    {"PRMFB", 0x0A0000, 0x20000, GenericRead, GenericWrite},
    {"PRMVIO", 0x0C0000, 0x1000, GenericRead, GenericWrite},
    {"PFB", 0x100000, 0x1000, PfbRead, PfbWrite},
    {"PSTRAPS", 0x101000, 0x1000, GenericRead, GenericWrite},
    {"PGRAPH", 0x400000, 0x2000, PgraphRead, PgraphWrite},
    {"PCRTC", 0x600000, 0x1000, PcrtcRead, PcrtcWrite},
    {"PRMCIO", 0x601000, 0x1000, GenericRead, GenericWrite},
    {"PRAMDAC", 0x680000, 0x1000, PramdacRead, PramdacWrite},
    {"PRMDIO", 0x681000, 0x1000, PrmdioRead, PrmdioWrite},
    {nullptr, 0, 0, nullptr, nullptr},
    {"USER", 0x800000, 0x800000, UserRead, UserWrite},
};

const Nv2aRegisterBlock* nv2a_FindBlock(uint32_t offset) {
  for (const Nv2aRegisterBlock& block : nv2a_RegisterBlocks) {
    // The lower bound is tested before the subtraction, which would otherwise wrap for a block
    // above the offset. Comparing the distance with the size also avoids computing the block's
    // end.
    if (block.name != nullptr && offset >= block.offset && offset - block.offset < block.size) {
      return &block;
    }
  }
  return nullptr;
}

Nv2aState* nv2a_CreateState(uint8_t* vramBase, uint64_t vramSize, uint8_t* raminBase,
                            uint64_t raminSize) {
  // A second call returns the existing state and ignores its arguments, so the memory bases and
  // sizes of the first call stay in force.
  if (g_state != nullptr) return g_state;
  // Whole zeroed pages: the state's place in memory is the same in every run.
  Nv2aState* s = static_cast<Nv2aState*>(
      VirtualAlloc(nullptr, sizeof(Nv2aState), MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
  if (s == nullptr) return nullptr;
  g_vramSize = vramSize;
  g_raminSize = raminSize;
  s->pciIdentity = 0x02A010DE;
  s->pciClassRevision = 0x030000A1;
  s->vramSizeCopy = &g_vramSize;
  s->vramSize = vramSize;
  s->vramBase = vramBase;
  s->raminSize = raminSize;
  s->raminBase = raminBase;
  InitializeCriticalSection(&g_lock);
  InitializeConditionVariable(&g_conditions[0]);
  InitializeConditionVariable(&g_conditions[1]);
  s->lock = &g_lock;
  s->conditions[0] = &g_conditions[0];
  s->conditions[1] = &g_conditions[1];
  // Fields not set here start at zero from the fresh pages. The timer ratio cannot be left that
  // way: a zero divisor would stop the clock, so it starts at 1:1.
  s->ptimerDivisor = 1;
  s->ptimerMultiplier = 1;
  s->pramdacCoreClockCoefficient = 0x11C01;
  s->coreClockHz = kInitialCoreClock;
  // The palette starts as an identity ramp, entry i holding i in all three channels, so it changes
  // no colour until the guest loads its own.
  for (uint32_t i = 0; i < 256; ++i) {
    s->palette[i * 3 + 0] = static_cast<uint8_t>(i);
    s->palette[i * 3 + 1] = static_cast<uint8_t>(i);
    s->palette[i * 3 + 2] = static_cast<uint8_t>(i);
  }
  // The state is published after all its fields are filled in, so a failed allocation leaves no
  // state and a later call can try again.
  g_state = s;
  std::printf("[NV2A] Standalone GPU initialized: VRAM=%uMB RAMIN=%uKB\n",
              static_cast<unsigned>(vramSize >> 20), static_cast<unsigned>(raminSize >> 10));
  return s;
}

Nv2aState* nv2a_GetState() {
  return g_state;
}

void nv2a_DestroyStateForTest() {
  if (g_state == nullptr) return;
  // No thread may still hold or wait for the lock here. Condition variables need no deletion on
  // Windows, and the VRAM and RAMIN memory is not freed because the state merely points to it.
  DeleteCriticalSection(&g_lock);
  VirtualFree(g_state, 0, MEM_RELEASE);
  g_state = nullptr;
}

uint64_t nv2a_MmioRead(Nv2aState* state, uint32_t offset, uint32_t size) {
  if (InPramin(state, offset, size)) {
    // Starting from zero leaves the bytes above a narrow read clear: a two-byte read fills the low
    // 16 bits of the result.
    uint64_t value = 0;
    std::memcpy(&value, state->raminBase + (offset - kPramin), size);
    return value;
  }
  const Nv2aRegisterBlock* block = nv2a_FindBlock(offset);
  const uint64_t value = block != nullptr ? block->read(state, offset - block->offset, size) : 0;
  TraceSync("read", &g_syncReadLines, offset, block, size, value);
  return value;
}

void nv2a_MmioWrite(Nv2aState* state, uint32_t offset, uint64_t value, uint32_t size) {
  if (InPramin(state, offset, size)) {
    std::memcpy(state->raminBase + (offset - kPramin), &value, size);
    // The first 32 RAMIN writes are reported without a switch; later ones are still carried out,
    // but silently.
    if (g_praminWriteLines < 32) {
      ++g_praminWriteLines;
      std::fprintf(stderr, "[PRAMIN] write addr=%08llX offset=%08llX size=%u value=%08llX\n",
                   static_cast<unsigned long long>(offset),
                   static_cast<unsigned long long>(offset - kPramin), size,
                   static_cast<unsigned long long>(value));
    }
    return;
  }
  const Nv2aRegisterBlock* block = nv2a_FindBlock(offset);
  if (block != nullptr) block->write(state, offset - block->offset, value, size);
  // The line is printed after the handler has returned, so the trace of a put write comes after
  // any output of the pusher run it started.
  TraceSync("write", &g_syncWriteLines, offset, block, size, value);
}

uint64_t nv2a_MulDiv64(uint64_t value, uint64_t multiplier, uint64_t divisor) {
  // The product is formed in 128 bits, so the result is exact, rounded down, even when value *
  // multiplier exceeds 64 bits. A zero divisor gives 0 and a quotient that does not fit gives
  // UINT64_MAX.
  if (divisor == 0) return 0;
#if defined(_MSC_VER) && !defined(__clang__)
  uint64_t high = 0;
  const uint64_t low = _umul128(value, multiplier, &high);
  // A high half at or above the divisor means the quotient needs more than 64 bits, and the
  // division intrinsic faults on that. This test has to come before it.
  if (high >= divisor) return UINT64_MAX;
  uint64_t remainder = 0;
  return _udiv128(high, low, divisor, &remainder);
#else
  const unsigned __int128 product = static_cast<unsigned __int128>(value) * multiplier;
  const unsigned __int128 quotient = product / divisor;
  return quotient > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(quotient);
#endif
}

namespace {

// A 64-bit value scaled by a 32-bit ratio: exact while the product fits, else in double.
uint64_t Scale(uint64_t value, uint64_t multiplier, uint64_t divisor) {
  if (divisor == 0) return 0;
  // The zero test guards the division in the second half of the condition. At a multiplier of
  // 466666648 the exact path holds up to about 39.5 billion, which for nanoseconds is some 39
  // seconds.
  if (multiplier == 0 || value <= UINT64_MAX / multiplier) return value * multiplier / divisor;
  const double scaled =
      static_cast<double>(value) * static_cast<double>(multiplier) / static_cast<double>(divisor);
  // Converting a double outside the 64-bit range is undefined, so large results are clamped before
  // the cast.
  return scaled >= 18446744073709551615.0 ? UINT64_MAX : static_cast<uint64_t>(scaled);
}

}  // namespace

uint64_t nv2a_PtimerNow(const Nv2aState* state) {
  // Time is derived afresh from the host counter on each call: counter to nanoseconds, to core
  // clock ticks, to the guest's ratio. No base is stored, so a new clock or ratio applies to the
  // whole count, not just to the time from then on. With a 466666648 Hz clock and a 1:1 ratio, one
  // second gives 466666648 ticks.
  if (state->ptimerDivisor == 0) return 0;
  int64_t count = 0;
  const int64_t frequency = nv2a_ClockFrequency();
  if (frequency <= 0 || !nv2a_ClockCounter(&count) || count < 0) return 0;
  const uint64_t nanoseconds =
      nv2a_MulDiv64(static_cast<uint64_t>(count), 1000000000ull, static_cast<uint64_t>(frequency));
  const uint64_t ticks = Scale(nanoseconds, state->coreClockHz, 1000000000ull);
  return Scale(ticks, state->ptimerMultiplier, state->ptimerDivisor);
}

Nv2aDmaObject nv2a_ReadDmaObject(const Nv2aState* state, uint32_t instance) {
  Nv2aDmaObject object{};
  // The sum is taken in 64 bits, so an instance near the top of the 32-bit range cannot wrap past
  // the check. A whole 16-byte object must fit although three words are read; otherwise the
  // returned object is all zero and not valid.
  if (uint64_t{instance} + 16 > state->raminSize) return object;
  uint32_t words[3];
  std::memcpy(words, state->raminBase + instance, sizeof words);
  object.objectClass = words[0] & 0xFFF;
  object.target = (words[0] >> 16) & 3;
  // The base is put together from two words: the top 12 bits of word 0 are the offset inside a
  // page, and word 2 supplies the page. 0xABC3003D and 0x01234003 give class 0x03D, target 3 and
  // base 0x01234ABC.
  object.base = (words[0] >> 20) | (words[2] & 0xFFFFF000u);
  object.limit = words[1];
  object.valid = true;
  return object;
}

uint8_t* nv2a_MapDmaObject(const Nv2aState* state, uint32_t instance, uint64_t* limit) {
  *limit = 0;
  // The limit is already zero here, so every failing return leaves the caller with no usable
  // range. Class and target are not looked at; the object is treated as VRAM in any case.
  const Nv2aDmaObject object = nv2a_ReadDmaObject(state, instance);
  if (!object.valid) return nullptr;
  const uint64_t base = object.base & 0x7FFFFFF;
  const uint64_t vramSize = *state->vramSizeCopy;
  // This also protects the subtraction below from wrapping. With 64 MB of VRAM and a base of
  // 0x3FFF000, 0x1000 bytes remain, so a guest limit of 0xFFFF is cut to 0x1000.
  if (base >= vramSize) {
    std::printf("[NV2A] DMA map address 0x%llx out of VRAM range\n",
                static_cast<unsigned long long>(base));
    return nullptr;
  }
  // The guest's limit may reach past VRAM; nothing read or written through it may.
  *limit = object.limit < vramSize - base ? object.limit : vramSize - base;
  return state->vramBase + base;
}

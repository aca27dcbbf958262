// The memory map of a core: the host's range lists for X, Y and P, word reads and writes
// through them, and the P dirty tracking that tells the run loop which compiled code went stale.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dsp/core/core.h"

namespace {

constexpr uint32_t kWordMask = 0xFFFFFF;

const DspMapEntry* EntriesOf(const DspConfig* config, uint32_t space, uint32_t* count) {
  *count = 0;
  if (!config) return nullptr;
  const DspMapEntry* entries = nullptr;
  switch (space) {
    case DSP_SPACE_X:
      entries = config->x_entries;
      *count = config->x_count;
      break;
    case DSP_SPACE_Y:
      entries = config->y_entries;
      *count = config->y_count;
      break;
    default:
      entries = config->p_entries;
      *count = config->p_count;
      break;
  }
  if (!entries) *count = 0;
  return entries;
}

bool Contains(const DspRange& range, uint32_t address) {
  return range.first <= address && address < range.end;
}

const DspRange* FindRange(const DspCore* core, uint32_t space, uint32_t address) {
  if (space >= kDspSpaceCount) return nullptr;
  const DspRangeList& list = core->spaces[space];
  for (uint32_t i = 0; i < list.count; ++i) {
    if (Contains(list.ranges[i], address)) return &list.ranges[i];
  }
  return nullptr;
}

// The host word that holds an address of a buffer range (64-bit index arithmetic).
uint32_t* BufferWord(const DspRange& range, uint32_t address) {
  uint64_t index = uint64_t(address) - range.first + range.word_offset;
  return range.buffer + index;
}

uint32_t ReadRange(const DspRange& range, uint32_t address) {
  if (range.read) return range.read(range.context, address) & kWordMask;
  return *BufferWord(range, address) & kWordMask;
}

void WriteRange(const DspRange& range, uint32_t address, uint32_t value) {
  if (range.read) {
    range.write(range.context, address, value);
  } else {
    *BufferWord(range, address) = value;
  }
}

// The host storage of a buffer range as a span of addresses in bytes.
struct Storage {
  uintptr_t begin;
  uintptr_t end;
};

Storage StorageOf(const DspRange& range) {
  uintptr_t begin =
      reinterpret_cast<uintptr_t>(range.buffer) + uintptr_t(range.word_offset) * sizeof(uint32_t);
  uintptr_t words = range.end > range.first ? uintptr_t(range.end - range.first) : 0;
  return {begin, begin + words * sizeof(uint32_t)};
}

bool IsBufferRange(const DspRange& range) {
  return range.read == nullptr && range.end > range.first;
}

void MarkDirty(DspCore* core, uint32_t address) {
  if (address >= core->p_size) return;
  core->p_dirty[address >> 6] |= uint64_t(1) << (address & 63);
  core->p_generation += 1;
  if (core->p_generation == 0) {
    // The word generations only grow between flushes: a wrap starts them afresh and every
    // block is compiled again.
    std::memset(core->p_word_generation, 0, sizeof(uint32_t) * core->p_size);
    core->code_stale = 1;
  }
  core->p_word_generation[address] = core->p_generation;
}

// Marks the P addresses whose storage is the host word just written through an X/Y alias.
void MarkAliasedPWord(DspCore* core, const uint32_t* word) {
  uintptr_t at = reinterpret_cast<uintptr_t>(word);
  const DspRangeList& p = core->spaces[DSP_SPACE_P];
  for (uint32_t i = 0; i < p.count; ++i) {
    const DspRange& range = p.ranges[i];
    if (!IsBufferRange(range)) continue;
    Storage storage = StorageOf(range);
    if (at < storage.begin || at >= storage.end) continue;
    uintptr_t offset = at - storage.begin;
    if (offset % sizeof(uint32_t) != 0) continue;
    MarkDirty(core, range.first + uint32_t(offset / sizeof(uint32_t)));
  }
}

void* AllocateZeroed(size_t count, size_t size) {
  if (count == 0) return nullptr;
  void* memory = std::calloc(count, size);
  if (!memory) dsp_Fatal("DSP core: out of memory");
  return memory;
}

}  // namespace

void dsp_Fatal(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::fflush(stderr);
  std::_Exit(3);
}

void dsp_BuildMemoryMap(DspCore* core, const DspConfig* config) {
  for (uint32_t space = 0; space < kDspSpaceCount; ++space) {
    uint32_t count = 0;
    const DspMapEntry* entries = EntriesOf(config, space, &count);
    DspRangeList& list = core->spaces[space];
    list.ranges = static_cast<DspRange*>(AllocateZeroed(count, sizeof(DspRange)));
    list.count = count;
    for (uint32_t i = 0; i < count; ++i) {
      const DspMapEntry& entry = entries[i];
      DspRange& range = list.ranges[i];
      range.first = entry.first;
      range.end = entry.end;
      if (entry.kind == DSP_MAP_CALLBACK) {
        if (!entry.read) dsp_Fatal("callback read must not be null");
        if (!entry.write) dsp_Fatal("callback write must not be null");
        range.read = entry.read;
        range.write = entry.write;
        range.context = entry.context;
      } else {
        // A buffer range that holds addresses needs its array; failing here names the fault
        // instead of faulting on the first access in the middle of a frame.
        if (!entry.buffer && entry.end > entry.first) dsp_Fatal("buffer must not be null");
        range.buffer = entry.buffer;
        range.word_offset = entry.word_offset;
      }
    }
  }

  uint32_t mask = config ? (config->address_mask & kWordMask) : 0;
  core->address_mask = mask ? mask : kWordMask;

  uint32_t p_size = 0;
  const DspRangeList& p = core->spaces[DSP_SPACE_P];
  for (uint32_t i = 0; i < p.count; ++i) {
    if (p.ranges[i].end > p_size) p_size = p.ranges[i].end;
  }
  core->p_size = p_size;

  // An X or Y buffer that shares host words with a P buffer lets a program write its own code
  // through data moves; such writes are tracked as P writes so no stale code runs.
  for (uint32_t space = DSP_SPACE_X; space <= DSP_SPACE_Y; ++space) {
    DspRangeList& list = core->spaces[space];
    for (uint32_t i = 0; i < list.count; ++i) {
      DspRange& range = list.ranges[i];
      if (!IsBufferRange(range)) continue;
      Storage data = StorageOf(range);
      for (uint32_t j = 0; j < p.count; ++j) {
        if (!IsBufferRange(p.ranges[j])) continue;
        Storage code = StorageOf(p.ranges[j]);
        if (data.begin < code.end && code.begin < data.end) range.aliases_p = 1;
      }
    }
  }
}

void dsp_FreeMemoryMap(DspCore* core) {
  for (uint32_t space = 0; space < kDspSpaceCount; ++space) {
    std::free(core->spaces[space].ranges);
    core->spaces[space].ranges = nullptr;
    core->spaces[space].count = 0;
  }
  std::free(core->p_dirty);
  core->p_dirty = nullptr;
  core->p_dirty_words = 0;
  std::free(core->p_word_generation);
  core->p_word_generation = nullptr;
}

void dsp_ResetDirtyState(DspCore* core) {
  uint32_t words = uint32_t((uint64_t(core->p_size) + 63) / 64);
  uint64_t* bitmap = static_cast<uint64_t*>(AllocateZeroed(words, sizeof(uint64_t)));
  uint32_t* stamps = static_cast<uint32_t*>(AllocateZeroed(core->p_size, sizeof(uint32_t)));
  std::free(core->p_dirty);
  core->p_dirty = bitmap;
  core->p_dirty_words = words;
  std::free(core->p_word_generation);
  core->p_word_generation = stamps;
  core->p_generation = 0;
  core->code_stale = 0;
}

uint32_t dsp_ReadWord(DspCore* core, uint32_t space, uint32_t address) {
  const DspRange* range = FindRange(core, space, address);
  return range ? ReadRange(*range, address) : 0;
}

void dsp_WriteWord(DspCore* core, uint32_t space, uint32_t address, uint32_t value) {
  const DspRange* range = FindRange(core, space, address);
  if (range) WriteRange(*range, address, value & kWordMask);
}

void dsp_WriteTracked(DspCore* core, uint32_t space, uint32_t address, uint32_t value) {
  value &= kWordMask;
  const DspRange* range = FindRange(core, space, address);
  if (space == DSP_SPACE_P) {
    uint32_t old = range ? ReadRange(*range, address) : 0;
    if (old != value) MarkDirty(core, address);
  } else if (range && range->aliases_p) {
    uint32_t* word = BufferWord(*range, address);
    if ((*word & kWordMask) != value) MarkAliasedPWord(core, word);
  }
  if (range) WriteRange(*range, address, value);
}

bool dsp_PDirtyTest(const DspCore* core, uint32_t first, uint32_t end) {
  if (end > core->p_size) end = core->p_size;
  for (uint32_t address = first; address < end;) {
    uint64_t word = core->p_dirty[address >> 6];
    uint32_t bit = address & 63;
    uint32_t span = 64 - bit;
    if (end - address < span) span = end - address;
    uint64_t bits = span == 64 ? ~uint64_t(0) : ((uint64_t(1) << span) - 1);
    if ((word >> bit) & bits) return true;
    address += span;
  }
  return false;
}

void dsp_PDirtyClear(DspCore* core, uint32_t first, uint32_t end) {
  if (end > core->p_size) end = core->p_size;
  for (uint32_t address = first; address < end;) {
    uint32_t bit = address & 63;
    uint32_t span = 64 - bit;
    if (end - address < span) span = end - address;
    uint64_t bits = span == 64 ? ~uint64_t(0) : ((uint64_t(1) << span) - 1);
    core->p_dirty[address >> 6] &= ~(bits << bit);
    address += span;
  }
}

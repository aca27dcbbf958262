// The code engine of a core: the code module, the block table with one entry per P address and
// the single-instruction cache. It compiles through the emitter, keeps what it compiled until a
// flush, and bounds the code that dropped blocks leave behind.
#include <cstddef>
#include <new>
#include <unordered_map>
#include <vector>

#include "dsp/core/core.h"
#include "dsp/emit/emit.h"
#include "dsp/jit/jit.h"

namespace {

// Hands out compiled functions for DSP code, either a block that starts at a P address or a single
// instruction, and compiles on a miss. Both paths share one builder and emit context, so a
// function is begun, emitted and published before the next one starts. Blocks are checked against
// the generations of their P words on lookup, while single instructions are keyed by their words
// and need no such check. A flush replaces the whole module, so function pointers obtained before
// it must not be called afterwards.
constexpr uint32_t kBlockBudget = 128;
// 16 << 20 is 16,777,216 bytes; it is compared with each of the two byte counters separately.
constexpr uint64_t kDefaultCodeLimit = uint64_t(16) << 20;

struct InstructionKey {
  uint32_t pc;
  uint32_t word;
  uint32_t next_word;
  bool operator==(const InstructionKey& other) const {
    return pc == other.pc && word == other.word && next_word == other.next_word;
  }
};

struct InstructionKeyHash {
  size_t operator()(const InstructionKey& key) const {
    // The key's fields are mixed by multiplication and the high bits folded down; a collision
    // costs only time, since operator== compares all three fields.
    uint64_t h = (uint64_t(key.word) << 24 | key.next_word) * 0x9E3779B97F4A7C15ull;
    h ^= uint64_t(key.pc) * 0xC2B2AE3D27D4EB4Full;
    return size_t(h ^ (h >> 29));
  }
};

struct CachedInstruction {
  DspCompiledFunction function;
  uint32_t length;
};

// Instructions whose code depends on their address: pc-relative targets, pushed return
// addresses and loop starts.
bool DependsOnAddress(uint32_t kind) {
  // A kind that yields false here has one compiled body reused at every pc, so a kind whose code
  // embeds its address must be in these ranges.
  return (kind >= 24 && kind <= 35) || (kind >= 41 && kind <= 44) || (kind >= 65 && kind <= 84) ||
         (kind >= 95 && kind <= 104) || (kind >= 105 && kind <= 114) || kind == 145 || kind == 146;
}

}  // namespace

struct DspCodeEngine {
  JitModule* module;
  JitBuilder* builder;
  EmitContext context;
  std::vector<DspBlockEntry> blocks;  // p_size entries
  std::unordered_map<InstructionKey, CachedInstruction, InstructionKeyHash> instructions;
  uint32_t p_size;
  uint32_t address_mask;
  uint64_t code_limit;
  // Code of replaced blocks, which stays in the module because only a whole module can be
  // released.
  uint64_t orphaned_bytes;
  uint64_t instruction_bytes;
  DspEngineStatistics statistics;
};

namespace {

JitSignature BlockSignature() {
  JitSignature signature{};
  signature.param_count = 1;
  signature.params[0] = kJitPointerType;
  signature.result = JitType::I32;
  return signature;
}

// Declares, defines and finalizes the builder's function; gives its address and code size.
DspCompiledFunction Publish(DspCodeEngine* engine, uint32_t* code_bytes) {
  // The module's total before and after the definition gives the size of this function alone.
  const size_t before = dsp_JitModuleCodeBytes(engine->module);
  const uint32_t id = dsp_JitDeclareFunction(engine->module);
  dsp_JitDefineFunction(engine->module, id, engine->builder);
  // Must come before the address is handed out, as the code is not executable until then.
  dsp_JitFinalizeDefinitions(engine->module);
  *code_bytes = uint32_t(dsp_JitModuleCodeBytes(engine->module) - before);
  return reinterpret_cast<DspCompiledFunction>(
      const_cast<void*>(dsp_JitFunctionAddress(engine->module, id)));
}

DspBlockEntry CompileBlock(DspCodeEngine* engine, DspCore* core, uint32_t start, uint32_t stop) {
  EmitContext* ctx = &engine->context;
  dsp_JitBegin(engine->builder, BlockSignature());
  dsp_EmitSetUp(ctx, engine->builder, kJitPointerType, core);
  const uint32_t end = dsp_EmitBlock(ctx, start, kBlockBudget, stop);
  dsp_EmitFinish(ctx);
  DspBlockEntry entry{};
  entry.function = Publish(engine, &entry.code_bytes);
  entry.end = end;
  entry.generation = core->p_generation;
  engine->statistics.block_compiles += 1;
  return entry;
}

// True when a word of [first, end) changed after generation.
bool ChangedSince(const DspCore* core, uint32_t first, uint32_t end, uint32_t generation) {
  // Clamped because a block's end may exceed P memory, and the loop must not index past it.
  if (end > core->p_size) end = core->p_size;
  for (uint32_t address = first; address < end; ++address) {
    if (core->p_word_generation[address] > generation) return true;
  }
  return false;
}

}  // namespace

DspCodeEngine* dsp_CreateCodeEngine(uint32_t p_size, uint32_t address_mask) {
  // The parentheses value-initialize the engine, so the counters and statistics start at zero.
  DspCodeEngine* engine = new (std::nothrow) DspCodeEngine();
  if (!engine) dsp_Fatal("DSP code engine: out of memory");
  engine->module = dsp_JitModuleCreate();
  engine->builder = dsp_JitBuilderCreate();
  engine->blocks.assign(p_size, DspBlockEntry{});
  engine->p_size = p_size;
  engine->address_mask = address_mask;
  engine->code_limit = kDefaultCodeLimit;
  return engine;
}

void dsp_FlushCodeEngine(DspCodeEngine* engine) {
  // Clearing the function is enough to invalidate an entry, because dsp_BlockFor reads its other
  // fields only when the function is set.
  for (DspBlockEntry& entry : engine->blocks) entry.function = nullptr;
  engine->instructions.clear();
  JitModule* old = engine->module;
  engine->module = dsp_JitModuleCreate();
  dsp_JitModuleDestroy(old);
  engine->orphaned_bytes = 0;
  engine->instruction_bytes = 0;
  engine->statistics.flushes += 1;
}

void dsp_DestroyCodeEngine(DspCodeEngine* engine) {
  if (!engine) return;
  dsp_JitBuilderDestroy(engine->builder);
  dsp_JitModuleDestroy(engine->module);
  delete engine;
}

DspCompiledFunction dsp_BlockFor(DspCodeEngine* engine, DspCore* core, uint32_t pc, uint32_t stop) {
  if (core->code_stale) {
    // p_generation wrapped: word generations cannot be compared with older blocks.
    dsp_FlushCodeEngine(engine);
    core->code_stale = 0;
  }
  DspBlockEntry& entry = engine->blocks[pc];
  if (entry.function) {
    // A block compiled without this stop may run across it: with pc 0x10, stop 0x20 and end 0x24
    // it is recompiled. With pc at or after stop, the stop does not matter.
    const bool past_loop_end = pc < stop && stop < entry.end;
    if (!past_loop_end) {
      if (entry.generation == core->p_generation) return entry.function;
      // Each word's own generation, not a shared dirty bit, decides: a block compiled over a
      // rewritten word cannot make an overlapping block look clean.
      if (!ChangedSince(core, pc, entry.end, entry.generation)) {
        // Moving the entry forward spares later scans: an entry of generation 5 in a core at 9,
        // with no word above 5, becomes 9 and matches at once next time.
        entry.generation = core->p_generation;
        return entry.function;
      }
    }
    engine->orphaned_bytes += entry.code_bytes;
  }
  entry = CompileBlock(engine, core, pc, stop);
  dsp_PDirtyClear(core, pc, entry.end);
  return entry.function;
}

DspCompiledFunction dsp_InstructionFor(DspCodeEngine* engine, DspCore* core, uint32_t pc,
                                       uint32_t word, uint32_t next_word, uint32_t* length) {
  const DecodedInstruction instruction = decode_instruction(word);
  const uint32_t words = instruction_length(instruction);
  // Unused parts of the key are zeroed so that equal code shares an entry: a one-word,
  // address-independent instruction at 0x100 and 0x200 compiles once, whatever word follows it.
  const InstructionKey key{DependsOnAddress(instruction.kind) ? pc : 0, word,
                           words == 2 ? next_word : 0};
  *length = words;
  if (!engine->instructions.empty()) {
    auto found = engine->instructions.find(key);
    if (found != engine->instructions.end()) return found->second.function;
  }
  EmitContext* ctx = &engine->context;
  dsp_JitBegin(engine->builder, BlockSignature());
  dsp_EmitSetUp(ctx, engine->builder, kJitPointerType, core);
  dsp_EmitDispatch(ctx, instruction, pc, next_word);
  dsp_EmitFinish(ctx);
  uint32_t code_bytes = 0;
  const DspCompiledFunction function = Publish(engine, &code_bytes);
  engine->instructions.emplace(key, CachedInstruction{function, words});
  engine->instruction_bytes += code_bytes;
  engine->statistics.instruction_compiles += 1;
  return function;
}

// Call this only where no compiled function is running or held for later, since a flush frees them
// all. Code of blocks still in the table is not counted.
void dsp_KeepCodeBounded(DspCodeEngine* engine) {
  if (engine->orphaned_bytes >= engine->code_limit ||
      engine->instruction_bytes >= engine->code_limit) {
    dsp_FlushCodeEngine(engine);
  }
}

DspEngineStatistics dsp_GetEngineStatistics(const DspCodeEngine* engine) {
  DspEngineStatistics statistics = engine->statistics;
  // Counts cached single instructions only, not blocks. The compile and flush counts run on across
  // flushes, while the code size restarts with each new module.
  statistics.cache_entries = uint32_t(engine->instructions.size());
  statistics.code_bytes = dsp_JitModuleCodeBytes(engine->module);
  statistics.orphaned_bytes = engine->orphaned_bytes;
  return statistics;
}

void dsp_SetCodeLimit(DspCodeEngine* engine, uint64_t bytes) {
  // Takes effect at the next dsp_KeepCodeBounded; a limit of 0 makes every such call flush, as the
  // comparison is >=.
  engine->code_limit = bytes;
}

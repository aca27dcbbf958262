// Register allocation in one linear-scan pass over the blocks in reverse postorder. Each value
// gets one interval (from its definition to its last use or the end of the last block it is live
// out of, found by a bit-set liveness pass) and keeps one place for all of it: a register, or a
// spill slot when registers run out. Values live across a call get callee-saved registers only.
#include "dsp/jit/jit_local.h"

#include <algorithm>

#if defined(_MSC_VER)
#include <intrin.h>
#endif

namespace {

// Works out when each value is live and then where it lives, leaving the answer in the builder's
// locations. The first walk over linear_order assigns positions, numbers the values densely and
// collects call positions. The liveness step then stretches intervals over the blocks a value is
// live through, and the scan hands out registers and slots from the finished intervals. A last
// step turns intervals and locations into the save masks of calls that keep the registers. The
// block order, parameters and fused marks must be settled beforehand, since operands are read as
// they stand.
constexpr uint32_t kNone = 0xFFFFFFFFu;

uint32_t EdgeCount(const JitInstruction& instruction) {
  return instruction.op == JitOp::Jump ? 1u : instruction.op == JitOp::Branch ? 2u : 0u;
}

// A fused compare serves its branch through the flags, so its result gets no interval and no
// register.
bool HasAllocatedResult(const JitInstruction& instruction) {
  return instruction.result != kJitNoValue && instruction.op != JitOp::Nop && !instruction.fused;
}

// Values passed along an edge count as uses by the terminator of the block the edge leaves, not by
// the target block. Return has its own case because its value is optional.
template <typename Visit>
void ForEachUse(const JitBuilder* builder, const JitInstruction& instruction, Visit visit) {
  const uint32_t count = dsp_JitOperandCount(instruction.op);
  for (uint32_t i = 0; i < count; ++i) visit(instruction.operands[i]);
  if (instruction.op == JitOp::Return && instruction.operands[0] != kJitNoValue) {
    visit(instruction.operands[0]);
  }
  if (instruction.op == JitOp::Call) {
    for (uint32_t i = 0; i < instruction.args_count; ++i) {
      visit(builder->arg_pool[instruction.args_begin + i]);
    }
  }
  for (uint32_t e = 0; e < EdgeCount(instruction); ++e) {
    for (uint32_t i = 0; i < instruction.edges[e].args_count; ++i) {
      visit(builder->arg_pool[instruction.edges[e].args_begin + i]);
    }
  }
}

// The word must not be zero: both intrinsics leave the result undefined then.
int LowestSetBit(uint64_t word) {
#if defined(_MSC_VER)
  unsigned long index = 0;
  _BitScanForward64(&index, word);
  return static_cast<int>(index);
#else
  return __builtin_ctzll(word);
#endif
}

struct ActiveInterval {
  uint32_t end;
  uint32_t value;
  uint8_t reg;
};

struct ActiveSlot {
  uint32_t end;
  uint32_t slot;
};

}  // namespace

void dsp_JitAllocateRegisters(JitBuilder* builder) {
  const size_t value_count = builder->values.size();
  builder->locations.assign(value_count, JitLocation{JitLocationKind::None, 0, 0});
  // Values without an interval, such as constants and fused results, keep kNone here, and the
  // passes below skip their uses.
  builder->dense_index.assign(value_count, kNone);
  builder->dense_values.clear();
  builder->interval_start.clear();
  builder->interval_end.clear();
  builder->call_positions.clear();
  builder->keeping_calls = false;
  builder->keeping_call_positions.clear();
  builder->keeping_call_instructions.clear();
  builder->spill_slots = 0;
  builder->callee_saved_used = 0;
  builder->max_outgoing_bytes = 0;

  for (size_t v = 0; v < value_count; ++v) {
    if (builder->values[v].is_const) builder->locations[v].kind = JitLocationKind::Constant;
  }

  // Positions and dense numbering in definition order. Block: start S (parameters defined),
  // instructions at S+2, S+4, ... (results at p+1), end = terminator + 1.
  std::vector<uint32_t>& block_first_dense = builder->scratch;
  block_first_dense.assign(builder->block_count + 1, 0);
  uint32_t position = 0;
  // Positions never decrease from call to call, so interval_start is sorted and the scan can walk
  // the dense numbers as they are. The end starts equal to the start, so an unread value still
  // holds a place at its definition.
  auto define = [builder](JitValue value, uint32_t at) {
    builder->dense_index[value] = static_cast<uint32_t>(builder->dense_values.size());
    builder->dense_values.push_back(value);
    builder->interval_start.push_back(at);
    builder->interval_end.push_back(at);
  };
  for (const uint32_t block : builder->linear_order) {
    JitBlockInfo& info = builder->blocks[block];
    block_first_dense[block] = static_cast<uint32_t>(builder->dense_values.size());
    info.start_position = position;
    for (const JitValue param : info.params) define(param, position);
    position += 2;
    for (const uint32_t index : info.instructions) {
      const JitInstruction& instruction = builder->instructions[index];
      if (instruction.op == JitOp::Nop) continue;
      if (instruction.op == JitOp::Call) {
        // A call that keeps the registers clobbers none of the allocated ones.
        if (instruction.aux) {
          builder->keeping_calls = true;
          builder->keeping_call_positions.push_back(position);
          builder->keeping_call_instructions.push_back(index);
        } else {
          builder->call_positions.push_back(position);
        }
        const JitSignature& signature = builder->call_signatures[instruction.signature];
        const uint32_t stack_args = signature.param_count > jit_abi::kArgRegCount
                                        ? signature.param_count - jit_abi::kArgRegCount
                                        : 0;
        // The area is sized once for the neediest call: one with two arguments beyond the register
        // ones wants kShadowBytes + 16.
        builder->max_outgoing_bytes =
            std::max(builder->max_outgoing_bytes, jit_abi::kShadowBytes + 8 * stack_args);
      }
      // Reverse postorder puts a definition before its uses, so the dense number is known by now.
      // Values that must survive a loop are extended by the liveness step.
      ForEachUse(builder, instruction, [builder, position](JitValue used) {
        const uint32_t dense = builder->dense_index[used];
        if (dense != kNone) {
          builder->interval_end[dense] = std::max(builder->interval_end[dense], position);
        }
      });
      // Results begin one past the instruction's position, so an operand last read at 6 is over
      // before a result starting at 7, and the two can share a register.
      if (HasAllocatedResult(instruction)) define(instruction.result, position + 1);
      position += 2;
    }
    // A block that starts at 0 with instructions at 2, 4 and 6 ends at 7, and the next one starts
    // at 8.
    info.end_position = position - 1;
  }
  const uint32_t dense_count = static_cast<uint32_t>(builder->dense_values.size());
  const uint32_t block_total = static_cast<uint32_t>(builder->linear_order.size());

  // Liveness: bit sets of dense values per block (upward-exposed uses, live in, live out).
  const size_t words = (dense_count + 63) / 64;
  // With a single block every use sits in the block of its definition, so the intervals are
  // already complete.
  if (words != 0 && block_total > 1) {
    std::vector<uint64_t>& bits = builder->live_bits;
    // The three sets of a block lie side by side. With words = 2, the block of order 1 has its
    // live-in set at index 8.
    bits.assign(words * block_total * 3, 0);
    auto gen = [&](uint32_t order) { return &bits[(order * 3 + 0) * words]; };
    auto live_in = [&](uint32_t order) { return &bits[(order * 3 + 1) * words]; };
    auto live_out = [&](uint32_t order) { return &bits[(order * 3 + 2) * words]; };
    for (uint32_t order = 0; order < block_total; ++order) {
      const uint32_t block = builder->linear_order[order];
      const uint32_t first = block_first_dense[block];
      uint64_t* gen_bits = gen(order);
      for (const uint32_t index : builder->blocks[block].instructions) {
        const JitInstruction& instruction = builder->instructions[index];
        if (instruction.op == JitOp::Nop) continue;
        ForEachUse(builder, instruction, [&](JitValue used) {
          const uint32_t dense = builder->dense_index[used];
          // A number below first belongs to a block earlier in the order, so the value has to come
          // in from outside.
          if (dense != kNone && dense < first) gen_bits[dense / 64] |= uint64_t{1} << (dense % 64);
        });
      }
    }
    bool changed = true;
    // Going backwards carries liveness through code without loops in one round. Loops can need
    // more, since a back edge reads a live-in set that is updated later in the same round. Bits
    // are only ever added, so the rounds end.
    while (changed) {
      changed = false;
      for (uint32_t order = block_total; order-- > 0;) {
        const uint32_t block = builder->linear_order[order];
        const JitBlockInfo& info = builder->blocks[block];
        const JitInstruction& terminator = builder->instructions[info.instructions.back()];
        uint64_t* out = live_out(order);
        for (uint32_t e = 0; e < EdgeCount(terminator); ++e) {
          const uint64_t* in = live_in(builder->blocks[terminator.edges[e].block].order);
          for (size_t w = 0; w < words; ++w) out[w] |= in[w];
        }
        // live in = gen | (live out without the values defined here), which form a dense range.
        const uint32_t first = block_first_dense[block];
        const uint32_t last = order + 1 < block_total
                                  ? block_first_dense[builder->linear_order[order + 1]]
                                  : dense_count;
        uint64_t* in = live_in(order);
        const uint64_t* g = gen(order);
        for (size_t w = 0; w < words; ++w) {
          uint64_t keep = out[w];
          const uint32_t lo = static_cast<uint32_t>(w * 64);
          if (last > lo && first < lo + 64) {
            const uint32_t from = std::max(first, lo) - lo;
            const uint32_t to = std::min(last, lo + 64) - lo;
            // Defined numbers 60 to 69 clear bits 60 to 63 of word 0 and bits 0 to 5 of word 1. A
            // fully covered word is a separate case because shifting by 64 is undefined.
            const uint64_t span =
                to - from == 64 ? ~uint64_t{0} : ((uint64_t{1} << (to - from)) - 1) << from;
            keep &= ~span;
          }
          const uint64_t updated = g[w] | keep;
          if (updated != in[w]) {
            in[w] = updated;
            changed = true;
          }
        }
      }
    }
    for (uint32_t order = 0; order < block_total; ++order) {
      const uint32_t end = builder->blocks[builder->linear_order[order]].end_position;
      const uint64_t* out = live_out(order);
      for (size_t w = 0; w < words; ++w) {
        uint64_t word = out[w];
        while (word != 0) {
          const int bit = LowestSetBit(word);
          word &= word - 1;
          const size_t dense = w * 64 + static_cast<size_t>(bit);
          // A value that is live out holds its place to the end of the block, even past its last
          // read there, because the next trip round a loop may read it again.
          builder->interval_end[dense] = std::max(builder->interval_end[dense], end);
        }
      }
    }
  }

  // The scan itself.
  uint32_t volatile_mask = 0;
  uint32_t callee_mask = 0;
  for (const uint8_t reg : jit_abi::kVolatileAllocatable) volatile_mask |= 1u << reg;
  for (const uint8_t reg : jit_abi::kCalleeSavedAllocatable) callee_mask |= 1u << reg;
  uint32_t free_mask = volatile_mask | callee_mask;
  std::vector<ActiveInterval> active;
  std::vector<ActiveSlot> active_slots;
  std::vector<uint32_t> free_slots;
  active.reserve(16);
  for (uint32_t dense = 0; dense < dense_count; ++dense) {
    const uint32_t start = builder->interval_start[dense];
    const uint32_t end = builder->interval_end[dense];
    for (size_t a = 0; a < active.size();) {
      if (active[a].end < start) {
        free_mask |= 1u << active[a].reg;
        active[a] = active.back();
        active.pop_back();
      } else {
        ++a;
      }
    }
    for (size_t a = 0; a < active_slots.size();) {
      if (active_slots[a].end < start) {
        free_slots.push_back(active_slots[a].slot);
        active_slots[a] = active_slots.back();
        active_slots.pop_back();
      } else {
        ++a;
      }
    }
    // Only a call strictly inside the interval counts. For a call at 6, an argument last read
    // there ends at 6 and the result starts at 7, so neither crosses it; a value living from 3 to
    // 8 does.
    const auto call =
        std::upper_bound(builder->call_positions.begin(), builder->call_positions.end(), start);
    const bool crosses_call = call != builder->call_positions.end() && *call < end;
    const uint32_t allowed = crosses_call ? callee_mask : (volatile_mask | callee_mask);
    const JitValue value = builder->dense_values[dense];
    int chosen = -1;
    // Trying the volatile registers first leaves the callee-saved ones for values that cross
    // calls.
    if (!crosses_call) {
      for (const uint8_t reg : jit_abi::kVolatileAllocatable) {
        if (free_mask & (1u << reg)) {
          chosen = reg;
          break;
        }
      }
    }
    if (chosen < 0) {
      for (const uint8_t reg : jit_abi::kCalleeSavedAllocatable) {
        if (free_mask & (1u << reg)) {
          chosen = reg;
          break;
        }
      }
    }
    if (chosen < 0) {
      // Spill the interval that ends last: a running one hands its register over and moves to a
      // slot of its own for its whole life, or this one goes to a slot.
      size_t victim = active.size();
      for (size_t a = 0; a < active.size(); ++a) {
        // A value that crosses a call can only take over a callee-saved register, so the others
        // are no use as victims.
        if ((allowed & (1u << active[a].reg)) == 0) continue;
        if (victim == active.size() || active[a].end > active[victim].end) victim = a;
      }
      if (victim != active.size() && active[victim].end > end) {
        chosen = active[victim].reg;
        // Replacing the location moves the value's past as well as its future. That calls for a
        // fresh slot, since a freed one may have held another value earlier in this life. The slot
        // is not entered in active_slots, so it is not handed out again.
        builder->locations[active[victim].value] =
            JitLocation{JitLocationKind::Slot, 0, builder->spill_slots++};
        active[victim] = active.back();
        active.pop_back();
        free_mask |= 1u << chosen;
      } else {
        uint32_t slot;
        // Freed slots belonged to values that ended before this start, so one of them can hold
        // this value.
        if (!free_slots.empty()) {
          slot = free_slots.back();
          free_slots.pop_back();
        } else {
          slot = builder->spill_slots++;
        }
        builder->locations[value] = JitLocation{JitLocationKind::Slot, 0, slot};
        active_slots.push_back({end, slot});
        continue;
      }
    }
    free_mask &= ~(1u << chosen);
    if (callee_mask & (1u << chosen)) builder->callee_saved_used |= 1u << chosen;
    builder->locations[value] =
        JitLocation{JitLocationKind::Register, static_cast<uint8_t>(chosen), 0};
    active.push_back({end, value, static_cast<uint8_t>(chosen)});
  }

  // What each call that keeps the registers must save: the caller-saved registers of the
  // values that live across it (a value whose last use is the call itself needs nothing).
  for (const uint32_t index : builder->keeping_call_instructions) {
    builder->instructions[index].kept_registers = 0;
  }
  const std::vector<uint32_t>& positions = builder->keeping_call_positions;
  if (positions.empty()) return;
  for (uint32_t dense = 0; dense < dense_count; ++dense) {
    const JitLocation& location = builder->locations[builder->dense_values[dense]];
    if (location.kind != JitLocationKind::Register || !(volatile_mask & (1u << location.reg))) {
      continue;
    }
    const uint32_t end = builder->interval_end[dense];
    // The two lists were filled together, so the offset into positions also picks the call's
    // instruction. A value living from 3 to 10, with such calls at 4, 8 and 10, is marked in those
    // at 4 and 8.
    for (auto call =
             std::upper_bound(positions.begin(), positions.end(), builder->interval_start[dense]);
         call != positions.end() && *call < end; ++call) {
      const uint32_t index = builder->keeping_call_instructions[size_t(call - positions.begin())];
      builder->instructions[index].kept_registers |= 1u << location.reg;
    }
  }
}

// SSA resolution of a built function, done once every block is complete: blocks are put in
// reverse postorder, every variable use is bound to the reaching definition (merge parameters at
// blocks with several predecessors, trivial merges removed), branches receive the arguments of
// the merge parameters, and pure instructions whose results nobody reads are dropped.
#include "dsp/jit/jit_local.h"

#include <utility>

namespace {

// Turns the builder's variable reads and writes into plain values. Block order and predecessor
// lists come first, since the later steps walk them. VariableResolver then binds each read by
// setting an alias on its result, and keeps merges in records of their own. CompleteEdges makes
// block parameters of the merges that remain, RewriteOperands replaces aliased operands and counts
// uses, and FuseCompares relies on those counts. Aliases can form chains, which Resolve follows to
// the value at the end.
JitValue Resolve(JitBuilder* builder, JitValue value) {
  if (value == kJitNoValue) return value;
  JitValue root = value;
  while (builder->values[root].alias != kJitNoValue) root = builder->values[root].alias;
  // Points each value on the chain straight at the root to shorten later lookups: with a aliased
  // to b and b to c, a ends up aliased to c.
  while (builder->values[value].alias != kJitNoValue) {
    const JitValue next = builder->values[value].alias;
    builder->values[value].alias = root;
    value = next;
  }
  return root;
}

JitInstruction& Terminator(JitBuilder* builder, uint32_t block) {
  return builder->instructions[builder->blocks[block].instructions.back()];
}

uint32_t EdgeCount(const JitInstruction& terminator) {
  return terminator.op == JitOp::Jump ? 1u : terminator.op == JitOp::Branch ? 2u : 0u;
}

// Reverse postorder of the blocks reachable from the entry (iterative depth-first walk).
void OrderBlocks(JitBuilder* builder) {
  builder->linear_order.clear();
  // The stack holds pairs, a block and the index of its next edge to follow, so a long chain of
  // blocks does not deepen the call stack.
  std::vector<uint32_t>& stack = builder->scratch;
  stack.clear();
  const uint32_t entry = builder->entry_block;
  builder->blocks[entry].reachable = true;
  stack.push_back(entry);
  stack.push_back(0);
  while (!stack.empty()) {
    const uint32_t block = stack[stack.size() - 2];
    const uint32_t next = stack.back();
    JitBlockInfo& info = builder->blocks[block];
    // Checked before Terminator is used, as that takes the block's last instruction for its
    // terminator. Unreachable blocks are not visited, so they may stay open.
    if (!info.terminated) dsp_JitFatal("a reachable block has no terminator");
    const JitInstruction& terminator = Terminator(builder, block);
    if (next < EdgeCount(terminator)) {
      stack.back() = next + 1;
      const uint32_t target = terminator.edges[next].block;
      if (!builder->blocks[target].reachable) {
        // Marked when pushed, not when finished, so a loop or a second edge to the block does not
        // push it again.
        builder->blocks[target].reachable = true;
        stack.push_back(target);
        stack.push_back(0);
      }
    } else {
      // A block is listed once all its edges are followed. If 0 branches to 1 and 2 and both jump
      // to 3, the list is 3, 1, 2, 0, and the reversal gives 0, 2, 1, 3.
      builder->linear_order.push_back(block);
      stack.pop_back();
      stack.pop_back();
    }
  }
  const size_t count = builder->linear_order.size();
  for (size_t i = 0; i < count / 2; ++i) {
    std::swap(builder->linear_order[i], builder->linear_order[count - 1 - i]);
  }
  for (size_t i = 0; i < count; ++i) {
    const uint32_t block = builder->linear_order[i];
    builder->blocks[block].order = static_cast<uint32_t>(i);
  }
  for (const uint32_t block : builder->linear_order) {
    const JitInstruction& terminator = Terminator(builder, block);
    // There is one entry per edge: a branch with both edges to one block gives it two predecessors
    // with different slots. The order of preds also fixes the order of merge operands.
    for (uint32_t slot = 0; slot < EdgeCount(terminator); ++slot) {
      builder->blocks[terminator.edges[slot].block].preds.push_back({block, slot});
    }
  }
}

// Resolves reads in stages: a scan over the blocks, then the reads that look above their own
// block, then the merge operands, then the cleanup. It works on two tables of block by variable,
// one for the last value written in the block and one for the value on entry, where kJitNoValue
// means none is known.
class VariableResolver {
 public:
  explicit VariableResolver(JitBuilder* builder)
      : builder_(builder), variable_count_(static_cast<uint32_t>(builder->variables.size())) {}

  void Run() {
    if (variable_count_ == 0) return;
    const size_t cells = static_cast<size_t>(builder_->block_count) * variable_count_;
    builder_->block_var_out.assign(cells, kJitNoValue);
    builder_->block_var_in.assign(cells, kJitNoValue);
    builder_->phi_records.clear();
    builder_->phi_operand_pool.clear();
    std::vector<uint32_t>& pending = builder_->scratch;  // (use result, variable, block) triples
    pending.clear();
    for (const uint32_t block : builder_->linear_order) {
      for (const uint32_t index : builder_->blocks[block].instructions) {
        JitInstruction& instruction = builder_->instructions[index];
        if (instruction.op == JitOp::DefineVariable) {
          // During the scan this cell holds the latest write so far, which a following read in the
          // block picks up. After the scan it holds the block's final value.
          Out(block, instruction.operands[0]) = instruction.operands[1];
          instruction.op = JitOp::Nop;
        } else if (instruction.op == JitOp::UseVariable) {
          const uint32_t variable = instruction.operands[0];
          const JitValue local = Out(block, variable);
          if (local != kJitNoValue) {
            builder_->values[instruction.result].alias = local;
          } else {
            // Put off until all blocks are scanned: through a back edge the value may come from a
            // block later in the order, whose writes are not in the table yet.
            pending.push_back(instruction.result);
            pending.push_back(variable);
            pending.push_back(block);
          }
          instruction.op = JitOp::Nop;
        }
      }
    }
    for (size_t i = 0; i < pending.size(); i += 3) {
      // Fetched before values is indexed, because a new merge or zero can grow that vector and
      // move its elements.
      const JitValue entry_value = EntryValue(pending[i + 1], pending[i + 2]);
      builder_->values[pending[i]].alias = entry_value;
    }
    // Operands of merge parameters; filling one may create others, appended to the list.
    for (size_t record = 0; record < builder_->phi_records.size(); ++record) {
      const uint32_t block = builder_->phi_records[record].block;
      const uint32_t variable = builder_->phi_records[record].variable;
      const uint32_t begin = builder_->phi_records[record].operands_begin;
      const size_t pred_count = builder_->blocks[block].preds.size();
      for (size_t p = 0; p < pred_count; ++p) {
        const uint32_t pred = builder_->blocks[block].preds[p].block;
        const JitValue local = Out(pred, variable);
        const JitValue operand = local != kJitNoValue ? local : EntryValue(variable, pred);
        builder_->phi_operand_pool[begin + p] = operand;
      }
    }
    RemoveTrivialMerges();
  }

 private:
  JitValue& Out(uint32_t block, uint32_t variable) {
    return builder_->block_var_out[static_cast<size_t>(block) * variable_count_ + variable];
  }
  JitValue& In(uint32_t block, uint32_t variable) {
    return builder_->block_var_in[static_cast<size_t>(block) * variable_count_ + variable];
  }

  JitValue Zero(JitType type) {
    JitValue& cached = type == JitType::I32 ? zero32_ : zero64_;
    if (cached == kJitNoValue) cached = dsp_JitConst(builder_, type, 0);
    return cached;
  }

  // The variable's value on entry to the block: walks single-predecessor chains and creates a
  // merge parameter at the first block with several predecessors.
  JitValue EntryValue(uint32_t variable, uint32_t block) {
    chain_.clear();
    JitValue result = kJitNoValue;
    uint32_t current = block;
    for (;;) {
      // A merge is entered in this table before its operands are looked up, so a search that comes
      // round a loop finds it and stops.
      const JitValue known = In(current, variable);
      if (known != kJitNoValue) {
        result = known;
        break;
      }
      chain_.push_back(current);
      JitBlockInfo& info = builder_->blocks[current];
      if (current == builder_->entry_block) {
        // The walk reached the entry block without meeting a write, so the variable reads as zero.
        result = Zero(builder_->variables[variable]);
        break;
      }
      if (info.preds.size() == 1) {
        const uint32_t pred = info.preds[0].block;
        const JitValue local = Out(pred, variable);
        if (local != kJitNoValue) {
          result = local;
          break;
        }
        current = pred;
        continue;
      }
      result = NewMerge(variable, current);
      break;
    }
    // No write lies between the entries of the blocks walked through, so one result holds for all
    // of them and later lookups end at once.
    for (const uint32_t member : chain_) In(member, variable) = result;
    return result;
  }

  JitValue NewMerge(uint32_t variable, uint32_t block) {
    JitValueInfo info{};
    info.type = builder_->variables[variable];
    info.kind = JitValueKind::Phi;
    info.block = block;
    info.instruction = kJitNoValue;
    info.alias = kJitNoValue;
    builder_->values.push_back(info);
    const JitValue phi = static_cast<JitValue>(builder_->values.size() - 1);
    JitPhiOperands record{phi, variable, block,
                          static_cast<uint32_t>(builder_->phi_operand_pool.size())};
    // Reserves one operand per predecessor for Run to fill later. Looking nothing up here keeps
    // the search free of recursion.
    builder_->phi_operand_pool.resize(builder_->phi_operand_pool.size() +
                                      builder_->blocks[block].preds.size());
    builder_->blocks[block].phis.push_back(static_cast<uint32_t>(builder_->phi_records.size()));
    builder_->phi_records.push_back(record);
    return phi;
  }

  // A merge whose operands are all one value (or itself) stands for that value.
  void RemoveTrivialMerges() {
    bool changed = true;
    // Repeats because one alias can make another merge trivial. With B of (x, C) and C of (x, x),
    // the first round replaces only C; in the second, C resolves to x and B goes too.
    while (changed) {
      changed = false;
      for (JitPhiOperands& record : builder_->phi_records) {
        if (builder_->values[record.phi].alias != kJitNoValue) continue;
        const size_t count = builder_->blocks[record.block].preds.size();
        JitValue same = kJitNoValue;
        bool trivial = true;
        for (size_t p = 0; p < count; ++p) {
          const JitValue operand =
              Resolve(builder_, builder_->phi_operand_pool[record.operands_begin + p]);
          // The merge itself as an operand adds nothing: a loop that does not write the variable
          // gives (x, itself), which stands for x.
          if (operand == record.phi || operand == same) continue;
          if (same != kJitNoValue) {
            trivial = false;
            break;
          }
          same = operand;
        }
        if (!trivial) continue;
        if (same == kJitNoValue) same = Zero(builder_->variables[record.variable]);
        builder_->values[record.phi].alias = same;
        changed = true;
      }
    }
  }

  JitBuilder* builder_;
  uint32_t variable_count_;
  JitValue zero32_ = kJitNoValue;
  JitValue zero64_ = kJitNoValue;
  std::vector<uint32_t> chain_;
};

// Adds the surviving merge parameters to their blocks and their operands to every branch.
void CompleteEdges(JitBuilder* builder) {
  for (const uint32_t block : builder->linear_order) {
    JitBlockInfo& info = builder->blocks[block];
    if (info.phis.empty()) continue;
    uint32_t surviving = 0;
    for (const uint32_t record : info.phis) {
      const JitValue phi = builder->phi_records[record].phi;
      if (builder->values[phi].alias == kJitNoValue) {
        info.params.push_back(phi);
        surviving++;
      }
    }
    if (surviving == 0) continue;
    for (size_t p = 0; p < info.preds.size(); ++p) {
      JitEdge& edge = Terminator(builder, info.preds[p].block).edges[info.preds[p].slot];
      // Argument ranges are contiguous and others may follow this one in the pool, so the edge
      // gets a new range at the end: one old argument and two merges make three. Merges are added
      // in the order params received them, which keeps arguments and parameters paired.
      const uint32_t begin = static_cast<uint32_t>(builder->arg_pool.size());
      for (uint32_t i = 0; i < edge.args_count; ++i) {
        const uint32_t arg = builder->arg_pool[edge.args_begin + i];
        builder->arg_pool.push_back(arg);
      }
      for (const uint32_t record : info.phis) {
        const JitPhiOperands& merge = builder->phi_records[record];
        if (builder->values[merge.phi].alias != kJitNoValue) continue;
        // This may still be an aliased value; RewriteOperands resolves it with the other operands.
        builder->arg_pool.push_back(builder->phi_operand_pool[merge.operands_begin + p]);
      }
      edge.args_begin = begin;
      edge.args_count += surviving;
    }
  }
}

bool IsPure(JitOp op) {
  switch (op) {
    case JitOp::Store:
    case JitOp::Call:
    case JitOp::Jump:
    case JitOp::Branch:
    case JitOp::Return:
    case JitOp::Nop:
    case JitOp::UseVariable:
    case JitOp::DefineVariable:
      return false;
    // Anything not listed counts as pure and is dropped when unread, so a new operation with a
    // side effect has to be listed above.
    default:
      return true;
  }
}

// Rewrites every operand to its resolved value, counts uses and drops pure instructions whose
// results are never read (walking backwards so that chains of dead values go in one pass).
void RewriteOperands(JitBuilder* builder) {
  for (JitValueInfo& value : builder->values) value.uses = 0;
  auto use = [builder](uint32_t& operand) {
    operand = Resolve(builder, operand);
    if (operand != kJitNoValue) builder->values[operand].uses++;
  };
  for (const uint32_t block : builder->linear_order) {
    for (const uint32_t index : builder->blocks[block].instructions) {
      JitInstruction& instruction = builder->instructions[index];
      const uint32_t count = dsp_JitOperandCount(instruction.op);
      for (uint32_t i = 0; i < count; ++i) use(instruction.operands[i]);
      if (instruction.op == JitOp::Return) use(instruction.operands[0]);
      if (instruction.op == JitOp::Call) {
        for (uint32_t i = 0; i < instruction.args_count; ++i) {
          use(builder->arg_pool[instruction.args_begin + i]);
        }
      }
      for (uint32_t e = 0; e < EdgeCount(instruction); ++e) {
        for (uint32_t i = 0; i < instruction.edges[e].args_count; ++i) {
          use(builder->arg_pool[instruction.edges[e].args_begin + i]);
        }
      }
    }
  }
  for (size_t b = builder->linear_order.size(); b-- > 0;) {
    const JitBlockInfo& info = builder->blocks[builder->linear_order[b]];
    for (size_t k = info.instructions.size(); k-- > 0;) {
      JitInstruction& instruction = builder->instructions[info.instructions[k]];
      if (!IsPure(instruction.op) || builder->values[instruction.result].uses != 0) continue;
      const uint32_t count = dsp_JitOperandCount(instruction.op);
      for (uint32_t i = 0; i < count; ++i) builder->values[instruction.operands[i]].uses--;
      instruction.op = JitOp::Nop;
    }
  }
}

// A compare read only by the branch right after it becomes the branch's flags test.
void FuseCompares(JitBuilder* builder) {
  for (const uint32_t block : builder->linear_order) {
    const std::vector<uint32_t>& list = builder->blocks[block].instructions;
    JitInstruction& terminator = builder->instructions[list.back()];
    if (terminator.op != JitOp::Branch) continue;
    const JitValue condition = terminator.operands[0];
    const JitValueInfo& info = builder->values[condition];
    // A second use, even as an argument on one of the branch's own edges, needs the result as a
    // value, so flags alone would not do.
    if (info.is_const || info.kind != JitValueKind::Instruction || info.block != block ||
        info.uses != 1) {
      continue;
    }
    for (size_t k = list.size() - 1; k-- > 0;) {
      JitInstruction& previous = builder->instructions[list[k]];
      // Only dropped instructions may lie between the two. Any other one ends the search, since it
      // could overwrite the flags before the branch tests them.
      if (previous.op == JitOp::Nop) continue;
      if (previous.op == JitOp::Compare && previous.result == condition) previous.fused = 1;
      break;
    }
  }
}

}  // namespace

void dsp_JitResolveSsa(JitBuilder* builder) {
  if (builder->entry_block == kJitNoValue) dsp_JitFatal("the function has no entry block");
  for (uint32_t i = 0; i < builder->block_count; ++i) builder->blocks[i].reachable = false;
  OrderBlocks(builder);
  VariableResolver(builder).Run();
  CompleteEdges(builder);
  // Runs after CompleteEdges so that merge arguments on the edges count as uses and keep their
  // definitions from being dropped.
  RewriteOperands(builder);
  FuseCompares(builder);
}

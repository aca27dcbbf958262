// Whole-space tests of the decoder: every 24-bit word decodes to a valid record with a length
// of one or two words, the bucket walk picks the same row as a plain walk of the table, and
// normalised parallel words are fixed points of the decoder.
#include <gtest/gtest.h>

#include <cstdint>

#include "dsp/decode/decode.h"

namespace {

constexpr uint32_t kWords = 1u << 24;

// Words from 0x100000 up, and those below with bit 19 set and bits 18, 17 and 14 clear, hold
// parallel moves and bypass the table. So 0x083400 is parallel, while 0x084080, with bit 14 set,
// is looked up.
bool IsTableSearched(uint32_t word) {
  return word < 0x100000 && (word & 0xE4000) != 0x80000;
}

TEST(DecodeSweep, EveryWordDecodesToAValidRecord) {
  uint32_t failures = 0;
  // Stopping at 20 failures keeps a broken decoder from printing millions of messages.
  for (uint32_t word = 0; word < kWords && failures < 20; ++word) {
    DecodedInstruction d = decode_instruction(word);
    uint32_t length = instruction_length(d);
    bool ok = d.kind <= 180 && d.kind != 179 && (length == 1 || length == 2);
    if (d.kind == kInstructionUndecodable) ok = ok && d.d4 == word && length == 1;
    if (d.kind == kInstructionParallel) {
      uint32_t nibble = word >> 20;
      // Top nibbles 5 to 7 share class 5, and 8 to 15 share class 8; the lower nibbles are their
      // own class.
      uint32_t expected_class = !IsTableSearched(word) && word < 0x100000 ? 0
                                : nibble >= 8                             ? 8
                                : nibble >= 5                             ? 5
                                                                          : nibble;
      // Normalising may rewrite the bits in between, but the top nibble and the data ALU byte have
      // to survive.
      ok = ok && d.b1 == expected_class && (d.d4 >> 20) == nibble && (d.d4 & 0xFF) == (word & 0xFF);
      // Classes 2, 3 and 8 have no form with an extension word.
      if (d.b1 == 2 || d.b1 == 3 || d.b1 == 8) ok = ok && length == 1;
    } else if (d.kind != kInstructionUndecodable) {
      ok = ok && IsTableSearched(word);
    }
    if (!ok) {
      ++failures;
      ADD_FAILURE() << "word 0x" << std::hex << word << " kind " << std::dec << int(d.kind)
                    << " length " << length;
    }
  }
  EXPECT_EQ(failures, 0u);
}

// Decoding d4 again must change nothing, so code holding a record can use d4 in place of the
// fetched word and still get the same class and length.
TEST(DecodeSweep, NormalisedParallelWordsDecodeToThemselves) {
  uint32_t failures = 0;
  for (uint32_t word = 0; word < kWords && failures < 20; ++word) {
    if (IsTableSearched(word)) continue;
    DecodedInstruction d = decode_instruction(word);
    if (d.kind != kInstructionParallel) continue;
    DecodedInstruction again = decode_instruction(d.d4);
    bool ok = again.kind == kInstructionParallel && again.d4 == d.d4 && again.b1 == d.b1 &&
              instruction_length(again) == instruction_length(d);
    if (!ok) {
      ++failures;
      ADD_FAILURE() << "word 0x" << std::hex << word << " normalised 0x" << d.d4;
    }
  }
  EXPECT_EQ(failures, 0u);
}

// A negative row means no match, and both walks must agree on that too. Row order matters wherever
// two patterns overlap, so the indices are compared and not just the kinds.
TEST(DecodeSweep, BucketWalkAgreesWithAPlainWalkOfTheTable) {
  const InstructionRow* rows = decode_InstructionTable();
  uint32_t failures = 0;
  for (uint32_t word = 0; word < 0x100000 && failures < 20; ++word) {
    if (!IsTableSearched(word)) continue;
    int bucket_row = decode_FindRow(word);
    int plain_row = decode_FindRowLinear(word);
    DecodedInstruction d = decode_instruction(word);
    bool ok = bucket_row == plain_row;
    if (plain_row < 0) {
      ok = ok && d.kind == kInstructionUndecodable;
    } else {
      // The decoded kind is the row's own unless a field check rejected the word.
      InstructionKind row_kind = rows[plain_row].decode(word).kind;
      ok = ok && (d.kind == row_kind || d.kind == kInstructionUndecodable);
    }
    if (!ok) {
      ++failures;
      ADD_FAILURE() << "word 0x" << std::hex << word << std::dec << " bucket row " << bucket_row
                    << " plain row " << plain_row;
    }
  }
  EXPECT_EQ(failures, 0u);
}

}  // namespace

// The DSP library's instruction decoder: program words decoded per second over the whole 24-bit
// word space, and over the words that are searched in the instruction table (non-parallel
// forms), which is the slower path.
#include "dsp/decode/decode.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kWordCount = 1u << 24;

// Decodes every word in the list `rounds` times; returns words per second. The checksum keeps
// the decoder's work from being optimised away.
double DecodeRate(const std::vector<uint32_t>& words, int rounds, uint64_t* checksum) {
  const auto start = Clock::now();
  for (int round = 0; round < rounds; ++round) {
    for (uint32_t word : words) {
      const DecodedInstruction decoded = decode_instruction(word);
      *checksum += decoded.kind + instruction_length(decoded) + decoded.d4;
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(words.size()) * rounds / seconds;
}

}  // namespace

int main() {
  std::vector<uint32_t> all(kWordCount);
  for (uint32_t word = 0; word < kWordCount; ++word) all[word] = word;

  // Words that are not parallel instructions go through the table search.
  std::vector<uint32_t> searched;
  for (uint32_t word = 0; word < kWordCount; ++word) {
    if (decode_instruction(word).kind != kInstructionParallel) searched.push_back(word);
  }

  uint64_t checksum = 0;
  double bestAll = 0, bestSearched = 0;
  for (int run = 0; run < 3; ++run) {
    double rate = DecodeRate(all, 1, &checksum);
    if (rate > bestAll) bestAll = rate;
    rate = DecodeRate(searched, 1, &checksum);
    if (rate > bestSearched) bestSearched = rate;
  }
  std::printf("all 2^24 words:       %7.1f M words/s (best of 3)\n", bestAll / 1e6);
  std::printf("non-parallel words:   %7.1f M words/s over %zu words (best of 3)\n",
              bestSearched / 1e6, searched.size());
  std::printf("checksum %llu\n", static_cast<unsigned long long>(checksum));
  return 0;
}

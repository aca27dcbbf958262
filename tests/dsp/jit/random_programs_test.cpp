// Random programs (loops, joins, variables, memory, calls, many live values) compiled and run
// against the reference interpreter on several inputs each.
#include "dsp/jit/test_program.h"

#include <gtest/gtest.h>

namespace jittest {
namespace {

TEST(JitRandomPrograms, MatchTheInterpreter) {
  const std::vector<std::vector<uint64_t>> inputs = {
      {0, 0, 0, 0},
      {0, 1, 2, 3},
      {0, 0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFF, 0x80000000},
      {0, 0x0123456789ABCDEFull, 31, 64},
  };
  for (uint32_t seed = 1; seed <= 300; ++seed) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    ExpectMatchesInterpreter(RandomProgram(seed), inputs, true);
    if (testing::Test::HasFailure()) break;  // one failing seed is enough to look at
  }
}

}  // namespace
}  // namespace jittest

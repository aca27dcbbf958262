// What the input test program's files share: child-case checks and the fake input clock.
#pragma once

#include <cstdint>
#include <cstdio>

namespace inputtest {

// A failed check in a child case prints where and ends the case with the line number.
#define INPUT_CHILD_CHECK(condition)                                              \
  do {                                                                            \
    if (!(condition)) {                                                           \
      std::fprintf(stderr, "check failed at line %d: %s\n", __LINE__, #condition); \
      std::fflush(stderr);                                                        \
      return __LINE__;                                                            \
    }                                                                             \
  } while (false)

// The fake clock the input side reads while a test has it installed.
void SetFakeTime(uint64_t nowMs);
void UseFakeClock();

}  // namespace inputtest

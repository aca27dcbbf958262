// The fake input clock of the input tests.
#include "tests/input/input_children.h"

#include "runtime/input/input_internal.h"

namespace inputtest {
namespace {
uint64_t fakeNowMs = 0;
uint64_t FakeNow() {
  return fakeNowMs;
}
}  // namespace

void SetFakeTime(uint64_t nowMs) {
  fakeNowMs = nowMs;
}
void UseFakeClock() {
  input_SetTickClock(&FakeNow);
}

}  // namespace inputtest

// The checks of a child case: each failed check prints its text on standard output, and the
// child's exit code is the number of failures.
#pragma once

#include <cstdio>

namespace kvtest {

class DriverChecks {
 public:
  void That(bool condition, const char* what) {
    if (condition) return;
    ++failures_;
    std::printf("check failed: %s\n", what);
    std::fflush(stdout);
  }
  int Failures() const { return failures_; }

 private:
  int failures_ = 0;
};

}  // namespace kvtest

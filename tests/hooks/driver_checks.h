// What the driver tests share: the checks of a child case (each failed check prints its text on
// standard output, and the child's exit code is the number of failures), the reading of a child's
// lines and the catalogue row of a site.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/fixtures/module/sites.h"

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

// How often `what` occurs in `text`.
inline size_t CountOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Every piece of `order` occurs in `text`, in that order.
inline ::testing::AssertionResult InOrder(const std::string& text,
                                          const std::vector<std::string>& order) {
  size_t at = 0;
  for (const std::string& piece : order) {
    at = text.find(piece, at);
    if (at == std::string::npos) return ::testing::AssertionFailure() << piece << "\n" << text;
    ++at;
  }
  return ::testing::AssertionSuccess();
}

// The expanded catalogue row of a hook at a site, or null.
inline const FixtureSite* SiteRow(const char* hook, uint32_t site) {
  for (uint32_t i = 0; i < kFixtureSiteCount; ++i) {
    if (kFixtureSites[i].hook == std::string(hook) && kFixtureSites[i].site == site) {
      return &kFixtureSites[i];
    }
  }
  return nullptr;
}

}  // namespace kvtest

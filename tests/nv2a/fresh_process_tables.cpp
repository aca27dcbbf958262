// Every case of the GPU test programs starts from what a fresh process has: the translator's
// process-wide tables (override rows, texture cache, switch cache, one-shot reports) are
// forgotten before it, and the KESTRION_ switches a case set are taken back after it, so the
// programs pass whole and in any order.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "runtime/nv2a/nv2a_internal.h"

namespace {

constexpr char kPrefix[] = "KESTRION_";

std::map<std::string, std::string> Switches() {
  std::map<std::string, std::string> found;
  for (char** entry = _environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, kPrefix, sizeof kPrefix - 1) != 0) continue;
    const char* equals = std::strchr(*entry, '=');
    if (equals == nullptr) continue;
    found.emplace(std::string(*entry, static_cast<size_t>(equals - *entry)), std::string(equals + 1));
  }
  return found;
}

class FreshProcessTables : public ::testing::EmptyTestEventListener {
 public:
  FreshProcessTables() : start_(Switches()) {}

  void OnTestStart(const ::testing::TestInfo&) override { nv2a_ResetProcessTablesForTest(); }

  void OnTestEnd(const ::testing::TestInfo&) override {
    for (const auto& [name, value] : Switches()) {
      if (start_.find(name) == start_.end()) _putenv_s(name.c_str(), "");
    }
    for (const auto& [name, value] : start_) _putenv_s(name.c_str(), value.c_str());
  }

 private:
  std::map<std::string, std::string> start_;
};

[[maybe_unused]] const bool g_installed = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new FreshProcessTables);
  return true;
}();

}  // namespace

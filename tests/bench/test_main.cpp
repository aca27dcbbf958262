// The main of every test program: child cases first, then GoogleTest. On Windows the error
// dialogs are off so a crashing case ends its process instead of waiting for a click.
#include "bench/testbench.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

namespace kvtest {
namespace {

std::map<std::string, ChildCase>& ChildCases() {
  static std::map<std::string, ChildCase> cases;
  return cases;
}

constexpr const char kChildFlag[] = "--kv-child=";

}  // namespace

bool RegisterChildCase(const char* name, ChildCase body) {
  return ChildCases().emplace(name, body).second;
}

bool RunChildCaseIfRequested(int argc, char** argv, int* exitCode) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], kChildFlag, sizeof kChildFlag - 1) != 0) continue;
    const std::string name = argv[i] + sizeof kChildFlag - 1;
    auto found = ChildCases().find(name);
    if (found == ChildCases().end()) {
      std::fprintf(stderr, "no child case named %s\n", name.c_str());
      *exitCode = 250;
    } else {
      *exitCode = found->second();
    }
    std::fflush(stdout);
    std::fflush(stderr);
    return true;
  }
  return false;
}

}  // namespace kvtest

int main(int argc, char** argv) {
#ifdef _WIN32
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
#ifdef _MSC_VER
  _set_abort_behavior(0, _WRITE_ABORT_MSG | _CALL_REPORTFAULT);
#endif
#endif
  int exitCode = 0;
  if (kvtest::RunChildCaseIfRequested(argc, argv, &exitCode)) return exitCode;
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

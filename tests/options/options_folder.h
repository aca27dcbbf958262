// The options store pointed at a temporary config root for one test scope.
#pragma once

#include <windows.h>

#include <string>

#include "runtime/options/options.h"
#include "tests/bench/testbench.h"

namespace kvtest {

// Points the store at a folder (or at nothing) and forgets what it loaded.
class OptionsFolder {
 public:
  explicit OptionsFolder(const std::wstring& root) {
    SetEnvironmentVariableW(L"KESTRION_CONFIG_ROOT", root.c_str());
    options_Unload();
  }
  ~OptionsFolder() {
    SetEnvironmentVariableW(L"KESTRION_CONFIG_ROOT", nullptr);
    SetEnvironmentVariableW(L"KESTRION_TEST_RESOLUTION_SCALE", nullptr);
    options_Unload();
  }
  OptionsFolder(const OptionsFolder&) = delete;
  OptionsFolder& operator=(const OptionsFolder&) = delete;
};

// A fresh config root whose kestrion_velko.ini holds these VelkoOptions lines ("KEY=VALUE",
// separated by CR LF); the store reads it on its next use.
class AppliedOptions {
 public:
  explicit AppliedOptions(const std::string& lines)
      : written_(folder_.WriteFile(L"kestrion_velko.ini", "[VelkoOptions]\r\n" + lines + "\r\n")),
        use_(folder_.Path()) {}
  bool Written() const { return written_; }

 private:
  TempFolder folder_;
  bool written_;
  OptionsFolder use_;
};

}  // namespace kvtest

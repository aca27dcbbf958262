// Points the options store at a folder (or at nothing) for one test and forgets what it loaded,
// before and after.
#pragma once

#include <windows.h>

#include <string>

#include "runtime/options/options.h"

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

// Small helpers shared by the diagnostics tests: the child's own environment variables and
// child output without the carriage returns of text-mode streams.
#pragma once

#include <windows.h>

#include <algorithm>
#include <string>

namespace kvtest {

// A variable of this process's environment ("" when unset or longer than 255 characters).
inline std::string ChildVariable(const char* name) {
  char buffer[256];
  const DWORD length = GetEnvironmentVariableA(name, buffer, sizeof buffer);
  return length > 0 && length < sizeof buffer ? std::string(buffer, length) : std::string();
}

// The text with every '\r' removed.
inline std::string Normalised(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  return text;
}

}  // namespace kvtest

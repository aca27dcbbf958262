// What the hooks' test files share: finding a row of the expanded site catalogue and reading the
// preview-log lines of one tag.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/bench/testbench.h"
#include "tests/fixtures/module/sites.h"
#include "tests/hooks/site_rows.h"

namespace kvtest {

// True when the catalogue has a row of `hook` at any site.
inline bool HasSiteRow(const char* hook) {
  for (uint32_t i = 0; i < kFixtureSiteCount; ++i) {
    if (kFixtureSites[i].hook == std::string(hook)) return true;
  }
  return false;
}

// The preview-log lines of one tag, without their time stamps.
inline std::vector<std::string> TagLines(const std::string& text, const std::string& tag) {
  std::vector<std::string> lines;
  const std::string marker = "] [" + tag + "] ";
  for (const std::string& line : Lines(text)) {
    const size_t at = line.find(marker);
    if (at != std::string::npos) lines.push_back(line.substr(at + marker.size()));
  }
  return lines;
}

}  // namespace kvtest

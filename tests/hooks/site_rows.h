// The catalogue rows of a hook at one site, in catalogue order, for tests that run a translated
// function's sites one after the other.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/fixtures/module/sites.h"

namespace kvtest {

inline std::vector<const FixtureSite*> SiteRows(const char* hook, uint32_t site) {
  std::vector<const FixtureSite*> rows;
  for (uint32_t i = 0; i < kFixtureSiteCount; ++i) {
    if (kFixtureSites[i].hook == std::string(hook) && kFixtureSites[i].site == site) {
      rows.push_back(&kFixtureSites[i]);
    }
  }
  return rows;
}

// The first row of the hook at the site, or null when the catalogue has none.
inline const FixtureSite* FindSite(const char* hook, uint32_t site) {
  const std::vector<const FixtureSite*> rows = SiteRows(hook, site);
  return rows.empty() ? nullptr : rows.front();
}

// The n-th row (from 0) of the hook at the site; the test fails on a missing row.
inline const FixtureSite& SiteRow(const char* hook, uint32_t site, size_t n = 0) {
  static const FixtureSite missing{0, 0, 0, "missing", [] {}};
  const std::vector<const FixtureSite*> rows = SiteRows(hook, site);
  return n < rows.size() ? *rows[n] : missing;
}

// Lines of a child's standard error that begin with the prefix.
inline std::vector<std::string> LinesWith(const std::string& text, const std::string& prefix) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.compare(0, prefix.size(), prefix) == 0) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

}  // namespace kvtest

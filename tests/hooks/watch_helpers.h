// What the watch families' tests share: a row of the expanded site catalogue by hook and site, and
// the count of a text in a child's output.
#pragma once

#include <cstdint>
#include <string>

#include "tests/fixtures/module/sites.h"

namespace kvtest {

// The expanded row of `hook` at guest `site` (the first when several stages share it), or null.
inline const FixtureSite* FindSite(const char* hook, uint32_t site) {
  for (uint32_t i = 0; i < kFixtureSiteCount; ++i) {
    if (kFixtureSites[i].hook == std::string(hook) && kFixtureSites[i].site == site) {
      return &kFixtureSites[i];
    }
  }
  return nullptr;
}

// How often `what` occurs in `text`.
inline size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace kvtest

// What the watch families' tests share: the catalogue rows (site_rows.h) and the count of a text in
// a child's output.
#pragma once

#include <cstdint>
#include <string>

#include "tests/fixtures/module/sites.h"
#include "tests/hooks/site_rows.h"

namespace kvtest {

// How often `what` occurs in `text`.
inline size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace kvtest

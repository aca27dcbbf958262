// What the display, camera and render hook tests share: a count of lines in a child's stream,
// the catalogue rows they run, and floats in the test guest's memory.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "tests/fixtures/guest_memory.h"
#include "tests/fixtures/module/sites.h"
#include "tests/hooks/neighbour_doubles.h"

namespace kvtest {

// How often `what` occurs in a stream (carriage returns of text-mode output left out).
inline size_t CountIn(const std::string& stream, const std::string& what) {
  const std::string text = PlainText(stream);
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The n-th catalogue row of a hook, or its row at one site; null when there is none.
inline const FixtureSite* SiteRow(const char* hook, uint32_t n = 0) {
  for (uint32_t i = 0; i < kFixtureSiteCount; ++i) {
    if (kFixtureSites[i].hook == std::string(hook) && n-- == 0) return &kFixtureSites[i];
  }
  return nullptr;
}
inline const FixtureSite* SiteRowAt(const char* hook, uint32_t site) {
  for (uint32_t i = 0; i < kFixtureSiteCount; ++i) {
    if (kFixtureSites[i].hook == std::string(hook) && kFixtureSites[i].site == site) {
      return &kFixtureSites[i];
    }
  }
  return nullptr;
}

inline void WriteF32(const GuestMemory& memory, uint32_t address, float value) {
  memory.Write(address, &value, 4);
}
inline float ReadF32(const GuestMemory& memory, uint32_t address) {
  float value;
  std::memcpy(&value, memory.At(address), 4);
  return value;
}

}  // namespace kvtest

/*
 * Builds filler Lua text of an exact byte length: two empty mission functions, then numbered
 * comment lines.
 */
#include "tests/hooks/verified_script.h"

#include <cstdio>

namespace kvtest {

std::string SyntheticVerifiedScript(uint32_t length) {
  std::string script =
      "-- Synthetic stand-in of the verified mission script\n"
      "function mission_MissionFailure2()\nend\n"
      "function mission_HeroKilled2()\nend\n";
  for (uint32_t line = 0; script.size() < length; ++line) {
    char text[32];
    std::snprintf(text, sizeof text, "-- line %05u\n", line);
    script += text;
  }
  // Cuts the last line, or the functions themselves when length is short.
  script.resize(length);
  return script;
}

}  // namespace kvtest

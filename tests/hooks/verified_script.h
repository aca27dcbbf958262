// A synthetic stand-in of the verified mission script: the texts whose FNV-1a values the runtime
// keeps for the two accepted lengths (the retail script itself is not part of the tests).
#pragma once

#include <cstdint>
#include <string>

namespace kvtest {

// A Lua text of exactly `length` bytes: both mission functions the API wraps, then numbered
// comment lines (the last one cut at the length).
std::string SyntheticVerifiedScript(uint32_t length);

}  // namespace kvtest

// Developer tools: the test files' reading and their strict numbers. A C scanf "%u" takes "-1" and
// "4294967296" as 4294967295, which would block every later line of a sequenced file; these
// readers refuse such tokens instead.
#include "runtime/devtools/devtools_internal.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The next token of *text: its start and length; false when only blanks are left.
bool NextToken(const char** text, const char** start, size_t* length) {
  // Works on a copy, so *text stays where it was when no token is found.
  const char* at = *text;
  while (IsBlank(*at)) ++at;
  const char* begin = at;
  while (*at != '\0' && !IsBlank(*at)) ++at;
  if (at == begin) return false;
  *start = begin;
  *length = static_cast<size_t>(at - begin);
  *text = at;
  return true;
}

// Returns -1 for a character that is not a hexadecimal digit, since 0 is a real digit value.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool devtools_ParseDecimal(const char* text, size_t length, uint32_t* value) {
  if (length == 0) return false;
  uint64_t number = 0;
  for (size_t i = 0; i < length; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    number = number * 10 + static_cast<uint32_t>(text[i] - '0');
    // Testing after each digit keeps number within 32 bits before the next step, so the 64-bit
    // product cannot overflow however long the token is. 4294967295 passes and 4294967296 is
    // refused at its last digit.
    if (number > 0xFFFFFFFFu) return false;
  }
  *value = static_cast<uint32_t>(number);
  return true;
}

bool devtools_ReadDecimalToken(const char** text, uint32_t* value) {
  const char* start = nullptr;
  size_t length = 0;
  // The caller's position moves on after a full success, so a refused token can still be read
  // another way.
  const char* at = *text;
  if (!NextToken(&at, &start, &length) || !devtools_ParseDecimal(start, length, value))
    return false;
  *text = at;
  return true;
}

bool devtools_ReadHexToken(const char** text, uint32_t* value) {
  const char* start = nullptr;
  size_t length = 0;
  const char* at = *text;
  if (!NextToken(&at, &start, &length)) return false;
  // The prefix is dropped only when something follows it. A bare "0x" goes to the digit loop whole
  // and is refused at the x.
  if (length > 2 && start[0] == '0' && (start[1] == 'x' || start[1] == 'X')) {
    start += 2;
    length -= 2;
  }
  uint64_t number = 0;
  for (size_t i = 0; i < length; ++i) {
    const int digit = HexDigit(start[i]);
    if (digit < 0) return false;
    number = number * 16 + static_cast<uint32_t>(digit);
    if (number > 0xFFFFFFFFu) return false;
  }
  *value = static_cast<uint32_t>(number);
  *text = at;
  return true;
}

bool devtools_ReadFloatToken(const char** text, float* value) {
  const char* start = nullptr;
  size_t length = 0;
  const char* at = *text;
  if (!NextToken(&at, &start, &length)) return false;
  // strtof needs a terminated string; the copy also keeps it from reading beyond this token.
  const std::string token(start, length);
  char* end = nullptr;
  const float number = std::strtof(token.c_str(), &end);
  // The whole token must be used up, so "1.5x" is refused instead of read as 1.5.
  if (end != token.c_str() + token.size()) return false;
  *value = number;
  *text = at;
  return true;
}

std::string devtools_IsolatedTestFile(const char* switchName) {
  if (host_EnvSwitch("KESTRION_TEST_ISOLATE_INPUT") == nullptr) return {};
  const char* path = host_EnvSwitch(switchName);
  return path != nullptr ? path : "";
}

bool devtools_ReadTestFile(const std::string& path, char* text, size_t size) {
  if (size == 0) return false;
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  // One byte is held back for the terminator. A longer file is cut to size - 1 bytes, and an empty
  // one succeeds with empty text.
  const size_t length = std::fread(text, 1, size - 1, file);
  std::fclose(file);
  text[length] = '\0';
  return true;
}

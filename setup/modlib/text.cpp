// Text rules shared by manifests, plugin lists and paths: ASCII lower-casing, trimming and the
// strict UTF-8 <-> UTF-16 conversions. The codec is the library's own so that the runtime and
// the setup program accept exactly the same bytes on every host.
#include "setup/modlib/modlib_local.h"

#include <stdexcept>

namespace {

// Decodes one scalar value at text[i]; returns its length in bytes, 0 when invalid.
size_t DecodeUtf8(std::string_view text, size_t i, uint32_t* scalar) {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
  const uint8_t lead = byte(i);
  if (lead < 0x80) {
    *scalar = lead;
    return 1;
  }
  size_t length;
  uint32_t value;
  uint32_t minimum;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1Fu, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0Fu, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07u, minimum = 0x10000;
  } else {
    return 0;  // continuation byte, C0/C1 or F5-FF as a lead
  }
  if (text.size() - i < length) return 0;
  for (size_t k = 1; k < length; ++k) {
    const uint8_t next = byte(i + k);
    if ((next & 0xC0u) != 0x80u) return 0;
    value = (value << 6) | (next & 0x3Fu);
  }
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  *scalar = value;
  return length;
}

}  // namespace

std::string modsel_AsciiLower(std::string_view text) {
  std::string result(text);
  for (char& c : result) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return result;
}

std::string modsel_TrimText(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && blank(text[begin])) ++begin;
  while (end > begin && blank(text[end - 1])) --end;
  return std::string(text.substr(begin, end - begin));
}

bool modsel_IsValidUtf8(std::string_view text) {
  uint32_t scalar;
  for (size_t i = 0; i < text.size();) {
    const size_t length = DecodeUtf8(text, i, &scalar);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

std::wstring modsel_Utf8ToWide(std::string_view text) {
  std::wstring result;
  result.reserve(text.size());
  uint32_t scalar;
  for (size_t i = 0; i < text.size();) {
    const size_t length = DecodeUtf8(text, i, &scalar);
    if (length == 0) throw std::runtime_error("Text must be valid UTF-8.");
    i += length;
    if (scalar >= 0x10000) {
      scalar -= 0x10000;
      result.push_back(static_cast<wchar_t>(0xD800 + (scalar >> 10)));
      result.push_back(static_cast<wchar_t>(0xDC00 + (scalar & 0x3FF)));
    } else {
      result.push_back(static_cast<wchar_t>(scalar));
    }
  }
  return result;
}

std::string modsel_WideToUtf8(std::wstring_view text) {
  std::string result;
  result.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Code units only: on hosts with a 32-bit wchar_t a value above 0xFFFF is no code unit.
    uint32_t unit = static_cast<uint32_t>(text[i]);
    if (unit > 0xFFFF) throw std::runtime_error("Invalid Unicode path.");
    uint32_t scalar = unit;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      const uint32_t low = i + 1 < text.size() ? static_cast<uint32_t>(text[i + 1]) : 0;
      if (low < 0xDC00 || low > 0xDFFF) throw std::runtime_error("Invalid Unicode path.");
      scalar = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      ++i;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      throw std::runtime_error("Invalid Unicode path.");
    }
    if (scalar < 0x80) {
      result.push_back(static_cast<char>(scalar));
    } else if (scalar < 0x800) {
      result.push_back(static_cast<char>(0xC0 | (scalar >> 6)));
      result.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
    } else if (scalar < 0x10000) {
      result.push_back(static_cast<char>(0xE0 | (scalar >> 12)));
      result.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
      result.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
    } else {
      result.push_back(static_cast<char>(0xF0 | (scalar >> 18)));
      result.push_back(static_cast<char>(0x80 | ((scalar >> 12) & 0x3F)));
      result.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
      result.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
    }
  }
  return result;
}

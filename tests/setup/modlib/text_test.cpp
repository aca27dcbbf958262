// Tests of the text rules: ASCII lower-casing, trimming and the strict conversions, the latter
// checked against the platform's strict UTF-8 decoder too.
#include "setup/modlib/modlib_fixtures.h"

#include <gtest/gtest.h>

#include <windows.h>

namespace {

using modlibtest::ErrorOf;

TEST(ModText, AsciiLowerTouchesOnlyAsciiCapitals) {
  EXPECT_EQ(modsel_AsciiLower("MiXeD-09_Z"), "mixed-09_z");
  // Both bytes of this letter lie outside A-Z, so lowering byte by byte must leave them alone.
  EXPECT_EQ(modsel_AsciiLower("\xC3\x84rger"), "\xC3\x84rger");  // Ä stays
  // The length of 3 carries the NUL into the call and shows that lowering goes on beyond it.
  EXPECT_EQ(modsel_AsciiLower(std::string("A\0B", 3)), std::string("a\0b", 3));
}

TEST(ModText, TrimRemovesOnlySpaceTabCrLf) {
  // Vertical tab and form feed count as space for isspace but must survive here; inner spaces stay
  // too, and text of nothing but trimmed characters becomes empty.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {" \t\r\n value \r\n", "value"},
      {"a b", "a b"},
      {" \t\r\n", ""},
      {"", ""},
      {"\vx\f", "\vx\f"},
      {"\"q\" ", "\"q\""},
  };
  for (const auto& c : cases) EXPECT_EQ(modsel_TrimText(c.in), c.out) << c.in;
}

struct Utf8Case {
  const char* name;
  std::string bytes;
  bool valid;
};

// Shared by both decoder tests. Several rows sit on a boundary: F4 8F BF BF is U+10FFFF, while F4
// 90 80 80 would be the next value. C0 AF would spell the slash 0x2F in two bytes where one
// suffices. No row may be empty, since the platform call returns 0 for that as it does for an
// error.
const Utf8Case kUtf8Cases[] = {
    {"ascii", "plain", true},
    {"two bytes", "\xC3\xA9", true},
    {"three bytes", "\xE2\x82\xAC", true},
    {"four bytes", "\xF0\x9F\x98\x80", true},
    {"highest scalar", "\xF4\x8F\xBF\xBF", true},
    {"noncharacter", "\xEF\xBF\xBE", true},
    {"lone lead", "\xC3", false},
    {"stray continuation", "\x80", false},
    {"overlong slash", "\xC0\xAF", false},
    {"overlong three", "\xE0\x80\xAF", false},
    {"overlong four", "\xF0\x80\x80\xAF", false},
    {"encoded surrogate", "\xED\xA0\x80", false},
    {"above U+10FFFF", "\xF4\x90\x80\x80", false},
    {"F5 lead", "\xF5\x80\x80\x80", false},
    {"truncated three", "a\xE2\x82", false},
    {"bad continuation", "\xE2\x28\xA1", false},
};

TEST(ModText, Utf8ToWideIsStrict) {
  for (const auto& c : kUtf8Cases) {
    if (c.valid) {
      // The round trip shows only that the two conversions undo each other; the wide text itself
      // is checked below and against the platform.
      EXPECT_EQ(modsel_WideToUtf8(modsel_Utf8ToWide(c.bytes)), c.bytes) << c.name;
    } else {
      EXPECT_EQ(ErrorOf([&] { modsel_Utf8ToWide(c.bytes); }), "Text must be valid UTF-8.")
          << c.name;
    }
  }
  EXPECT_EQ(modsel_Utf8ToWide(""), L"");
  // U+1F600 less 0x10000 is 0xF600; its upper ten bits 0x3D and lower ten 0x200 give the pair D83D
  // DE00.
  EXPECT_EQ(modsel_Utf8ToWide("\xF0\x9F\x98\x80"), std::wstring(L"\xD83D\xDE00"));
}

// The library's own decoder must agree with the platform's strict one wherever the platform is
// strict, so a manifest read on Windows and under Wine is accepted or refused alike.
TEST(ModText, Utf8DecoderAgreesWithThePlatform) {
  for (const auto& c : kUtf8Cases) {
    // With no output buffer the call returns the number of units needed. The flag makes it return
    // 0 for malformed input instead of substituting characters.
    const int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, c.bytes.data(),
                                          static_cast<int>(c.bytes.size()), nullptr, 0);
    EXPECT_EQ(units > 0, c.valid) << c.name;
    if (units > 0) {
      // The length was passed explicitly, so the count includes no terminator and the buffer fits
      // exactly.
      std::wstring platform(static_cast<size_t>(units), L'\0');
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, c.bytes.data(),
                          static_cast<int>(c.bytes.size()), platform.data(), units);
      EXPECT_EQ(modsel_Utf8ToWide(c.bytes), platform) << c.name;
    }
  }
}

TEST(ModText, WideToUtf8RefusesUnpairedSurrogates) {
  // A high half alone, a low half alone, a high half followed by an ordinary letter, and a pair in
  // the wrong order.
  const std::wstring bad[] = {std::wstring(1, wchar_t(0xD800)), std::wstring(1, wchar_t(0xDC00)),
                              std::wstring(L"a") + wchar_t(0xD83D) + L"b",
                              std::wstring(1, wchar_t(0xDE00)) + wchar_t(0xD83D)};
  for (const auto& text : bad) {
    EXPECT_EQ(ErrorOf([&] { modsel_WideToUtf8(text); }), "Invalid Unicode path.");
  }
  EXPECT_EQ(modsel_WideToUtf8(L""), "");
  EXPECT_EQ(modsel_WideToUtf8(L"caf\x00E9 \x20AC"), "caf\xC3\xA9 \xE2\x82\xAC");
}

}  // namespace

// The controls' one read of the ini file against the platform's profile reader: for a table of
// file texts (duplicates, byte-order marks, line ends, blanks, quotes, comments, odd headers, NULs,
// cut buffers), every section and key the reader answers is compared with what
// GetPrivateProfileSectionW and GetPrivateProfileStringW give for the same file.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/input/input_internal.h"
#include "tests/bench/testbench.h"

namespace {

// bytes is the whole file as raw bytes in a std::string, so a case may hold marks, UTF-16 zero
// bytes and embedded NULs; name only labels a failure.
struct IniCase {
  const char* name;
  std::string bytes;
};

// Widens ASCII text by pairing its characters with a zero byte, after a two-byte mark: '[' becomes
// 5B 00 behind FF FE, or 00 5B behind FE FF. Text beyond ASCII would not come out as UTF-16 this
// way.
std::string Utf16(const std::string& ascii, bool littleEnd) {
  std::string out = littleEnd ? "\xFF\xFE" : "\xFE\xFF";
  for (char c : ascii) {
    // The braces matter: they make a two-character string. With parentheses the first argument
    // would be a count of characters.
    out += littleEnd ? std::string{c, '\0'} : std::string{'\0', c};
  }
  return out;
}

// The table is built once, on the first call. Where a hex escape stands before text that begins
// with a hex digit, as \xA0 before Action1, the literal is split, because the escape would
// otherwise swallow the A.
const std::vector<IniCase>& IniCases() {
  static const std::vector<IniCase> cases = {
      {"plain", "[Keyboard.4]\r\nAction15=70\r\nAction1=3\r\n[Controls]\r\nMouseAim=1\r\n"},
      {"a key twice: the first counts",
       "[Keyboard.4]\r\nAction15=70\r\naction15=71\r\nAction1=3\r\n"},
      {"a section twice: only the first counts",
       "[Keyboard.4]\r\nAction1=3\r\n[Keyboard.5]\r\nAction15=9\r\n[keyboard.4]\r\nAction15=70\r\n"
       "Action1=4\r\n"},
      {"an empty first section hides the second", "[Keyboard.4]\r\n[Keyboard.4]\r\nAction15=70\r\n"},
      {"a key in two sections", "[Keyboard.4]\r\nAction15=70\r\n[Keyboard.5]\r\nAction15=71\r\n"},
      {"UTF-8 byte-order mark before the first header",
       "\xEF\xBB\xBF[Controls]\r\nMouseAim=1\r\n[Keyboard.4]\r\nAction15=70\r\n"},
      {"byte-order mark twice, and one inside the file",
       "\xEF\xBB\xBF\xEF\xBB\xBF[Controls]\r\nMouseAim=1\r\n[Keyboard.4]\r\n\xEF\xBB\xBF"
       "Action15=70\r\n"},
      {"UTF-16 little end", Utf16("[Keyboard.4]\r\nAction15=70\r\n[Controls]\nMouseAim=1", true)},
      {"UTF-16 big end", Utf16("[Keyboard.4]\r\nAction15=70\r\n[Controls]\nMouseAim=1", false)},
      {"no last line end", "[Controls]\r\nMouseAim=1\r\n[Keyboard.4]\r\nAction15=70"},
      {"LF and CR line ends", "[Keyboard.4]\nAction15=70\nAction1=3\r[Controls]\rMouseAim=1\n\r"},
      {"blanks around names and values",
       "  [ Keyboard.4 ]  \r\n \t Action15 \v = \f 70 \t \r\n\tMouseAim=1\r\n"},
      {"a no-break space is no blank",
       "[Keyboard.4]\r\nAction15=70\xA0\r\n\xA0" "Action1=3\r\n"},
      {"quotes", "[Keyboard.4]\r\nAction15=\"70\"\r\nAction1='3'\r\n[Controls]\r\nMouseAim= \" 1 \" \r\n"},
      {"quotes that do not pair",
       "[Keyboard.4]\r\nAction15=\"70'\r\nAction1=\"\r\n[Keyboard.5]\r\nAction15=\"\"\r\n"
       "Action1=\"a\"b\"\r\n"},
      {"a line without '=' before the key",
       "[Keyboard.4]\r\nAction15\r\nAction15=70\r\nAction1 x=3\r\n"},
      {"comments and blank lines",
       "[Keyboard.4]\r\n;Action15=1\r\n  ; Action1=2\r\n\r\n \t \r\n#Action1=5\r\nAction15=70\r\n"
       "[Keyboard.5]\r\n; only a comment\r\n"},
      {"empty values and names", "[Keyboard.4]\r\nAction15=\r\n=5\r\nAction1 =\r\n"},
      {"lines before any section", "Action15=9\r\nMouseAim=2\r\n[Keyboard.4]\r\nAction1=3\r\n"},
      {"headers: text after the bracket, two brackets, none",
       "[Keyboard.4]x\r\nAction15=70\r\n[Keyboard.5]]\r\nAction15=71\r\n[Controls\r\nMouseAim=1\r\n"
       "[Controls] MouseAim=2\r\nMouseAim=3\r\n"},
      {"header text with inner blanks", "[Keyboard .4]\r\nAction15=70\r\n[Keyboard.4]\r\nAction1=3\r\n"},
      {"NULs end names and values",
       std::string("[Keyboard.4]\r\nAction15=70\0x=3\r\nAction1\0=4\r\n[Controls\0]\r\nMouseAim= 1 "
                   "\0 \r\n",
                   61)},
      {"a value longer than a read", "[Keyboard.4]\r\nAction15=\"" + std::string(80, '7') + "\"\r\n"},
      {"quoted values that just fill a read",
       "[Keyboard.4]\r\nAction15=\"" + std::string(62, '7') + "\"\r\nAction1=\"12\"\r\n"
       "[Controls]\r\nMouseAim=\"" + std::string(63, '1') + "\"\r\n"},
      {"a section longer than a read",
       "[Keyboard.4]\r\nPadding=" + std::string(9000, 'p') + "\r\nAction15=70\r\n"},
      {"8-bit text after a UTF-16 mark", "\xFF\xFE[Keyboard.4]\r\nAction15=70\r\n"},
      {"an empty file", ""},
  };
  return cases;
}

// Files are asked for sections and keys they do not have as well, so the answers for missing ones
// are compared too: [Keyboard.5] is absent from the first case, and Padding occurs in just one.
const wchar_t* const kSections[] = {L"Controls", L"Keyboard.4", L"Keyboard.5"};
const wchar_t* const kKeys[] = {L"Action15", L"Action1", L"MouseAim", L"Padding"};

// Takes the length rather than stopping at a NUL, since a section's text holds its lines separated
// by NULs. Callers pass the returned length + 1 to bring the terminator into the comparison.
std::wstring Shown(const wchar_t* text, DWORD length) {
  return std::wstring(text, length);
}

TEST(InputControlsIni, AnswersAsTheProfileReaderDoes) {
  kvtest::TempFolder folder;
  const std::wstring path = folder.Join(L"kestrion_velko.ini");
  // The sections asked for below are all wanted, because the parser does not keep the others.
  const std::vector<std::wstring> wanted(std::begin(kSections), std::end(kSections));
  for (const IniCase& c : IniCases()) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(folder.WriteFile(L"kestrion_velko.ini", c.bytes));
    ControlsIniFile file;
    // The parser gets the bytes from memory while the profile calls read the same bytes from the
    // file just written, so both answer for one content.
    input_ParseControlsIni(c.bytes, wanted, &file);
    for (const wchar_t* section : kSections) {
      // 16384 holds the longest section, the one with 9000 characters of padding. 12 and 2 cut a
      // section that does not fit: the profile reader then returns capacity - 2, so 10 and 0, and
      // ends the text with two NULs.
      for (DWORD capacity : {DWORD{16384}, DWORD{12}, DWORD{2}}) {
        // The # fill makes a missing terminator visible, which zeroed buffers would hide.
        std::vector<wchar_t> expected(capacity, L'#'), actual(capacity, L'#');
        const DWORD expectedLength =
            GetPrivateProfileSectionW(section, expected.data(), capacity, path.c_str());
        const DWORD actualLength =
            input_ControlsIniSectionText(file, section, actual.data(), capacity);
        EXPECT_EQ(actualLength, expectedLength) << kvtest::Utf8(section) << " in " << capacity;
        EXPECT_EQ(Shown(actual.data(), actualLength + 1), Shown(expected.data(), expectedLength + 1))
            << kvtest::Utf8(section) << " in " << capacity;
      }
      for (const wchar_t* key : kKeys) {
        // With 3 the value 70 just fits beside its terminator and longer ones are cut; 1 leaves
        // room for the terminator alone. The arrays keep 64 characters throughout, so reading
        // length + 1 stays inside them.
        for (DWORD capacity : {DWORD{64}, DWORD{3}, DWORD{1}}) {
          wchar_t expected[64], actual[64];
          const DWORD expectedLength =
              GetPrivateProfileStringW(section, key, L"\x1F", expected, capacity, path.c_str());
          // The default \x1F occurs in none of the file texts, so a missing key cannot be mistaken
          // for a key with an empty value.
          const DWORD actualLength =
              input_ControlsIniString(file, section, key, L"\x1F", actual, capacity);
          // Strings of different length are unequal, so this checks the returned lengths as well.
          EXPECT_EQ(Shown(actual, actualLength + 1), Shown(expected, expectedLength + 1))
              << kvtest::Utf8(section) << "/" << kvtest::Utf8(key) << " in " << capacity;
        }
      }
    }
  }
}

// The wanted name is in lower case, yet the file's [Controls] is kept and answers to that
// spelling: section names match without regard to case. Keyboard.4 is in the file but behaves as
// if it were missing.
TEST(InputControlsIni, SectionsNotAskedForAreNotKept) {
  ControlsIniFile file;
  input_ParseControlsIni("[Keyboard.4]\r\nAction15=70\r\n[Controls]\r\nMouseAim=1\r\n",
                         {L"controls"}, &file);
  wchar_t text[64];
  EXPECT_EQ(input_ControlsIniSectionText(file, L"Keyboard.4", text, 64), 0u);
  // The returned 4 counts the characters of the default, without the terminator.
  EXPECT_EQ(input_ControlsIniString(file, L"Keyboard.4", L"Action15", L"none", text, 64), 4u);
  EXPECT_STREQ(text, L"none");
  EXPECT_EQ(input_ControlsIniString(file, L"Controls", L"MouseAim", L"", text, 64), 1u);
  EXPECT_STREQ(text, L"1");
}

}  // namespace

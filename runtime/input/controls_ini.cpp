// One read of kestrion_velko.ini for the controls' load: the file's bytes split into the sections
// the load asks for, and the answers the platform's profile reader would give from them. Each
// profile read parses the whole file, which made a load of a large file take seconds.
#include <windows.h>

#include <algorithm>
#include <cwchar>

#include "runtime/input/input_internal.h"

namespace {

// The profile reader's blanks: space and the ASCII controls TAB..CR.
template <typename Char>
bool IsBlank(Char c) {
  return c == Char(' ') || (c >= Char('\t') && c <= Char('\r'));
}

template <typename Char>
std::basic_string_view<Char> Trim(std::basic_string_view<Char> text) {
  size_t first = 0, last = text.size();
  while (first < last && IsBlank(text[first])) ++first;
  while (last > first && IsBlank(text[last - 1])) --last;
  return text.substr(first, last - first);
}

// The reader keeps names and values as strings ended by NUL: what follows a NUL is lost. Text of
// bytes comes here only when it is all ASCII, so each byte is its character.
template <typename Char>
std::wstring Kept(std::basic_string_view<Char> text) {
  const size_t nul = text.find(Char('\0'));
  if (nul != std::basic_string_view<Char>::npos) text = text.substr(0, nul);
  return std::wstring(text.begin(), text.end());
}

bool SameName(std::wstring_view a, std::wstring_view b) {
  return a.size() == b.size() && (a.empty() || _wcsnicmp(a.data(), b.data(), a.size()) == 0);
}

// The decoded text of a file that is not plain ASCII.
std::wstring Decode(std::string_view bytes) {
  std::wstring text;
  const auto byte = [&](size_t at) { return static_cast<uint8_t>(bytes[at]); };
  if (bytes.size() >= 2 && ((byte(0) == 0xFF && byte(1) == 0xFE) ||
                            (byte(0) == 0xFE && byte(1) == 0xFF))) {
    const bool littleEnd = byte(0) == 0xFF;
    text.resize((bytes.size() - 2) / 2);
    for (size_t i = 0; i < text.size(); ++i) {
      const uint8_t first = byte(2 + 2 * i), second = byte(3 + 2 * i);
      text[i] = static_cast<wchar_t>(littleEnd ? first | (second << 8) : (first << 8) | second);
    }
    // An odd last byte is a character of its own, in either byte order (the platform's reader
    // pairs it with whatever byte follows the file in its memory).
    if (bytes.size() % 2 != 0) text.push_back(static_cast<wchar_t>(byte(bytes.size() - 1)));
    return text;
  }
  UINT codePage = CP_ACP;
  if (bytes.size() >= 3 && byte(0) == 0xEF && byte(1) == 0xBB && byte(2) == 0xBF) {
    bytes.remove_prefix(3);
    codePage = CP_UTF8;
  }
  // In pieces below 2 GiB, split at line ends so that no character is cut.
  while (!bytes.empty()) {
    size_t piece = std::min<size_t>(bytes.size(), size_t{1} << 30);
    if (piece < bytes.size()) {
      const size_t end = bytes.find_last_of("\r\n", piece - 1);
      if (end != std::string_view::npos) piece = end + 1;
    }
    const int count = MultiByteToWideChar(codePage, 0, bytes.data(), static_cast<int>(piece),
                                          nullptr, 0);
    const size_t at = text.size();
    text.resize(at + static_cast<size_t>(std::max(count, 0)));
    if (count > 0) {
      MultiByteToWideChar(codePage, 0, bytes.data(), static_cast<int>(piece), text.data() + at,
                          count);
    }
    bytes.remove_prefix(piece);
  }
  return text;
}

template <typename Char>
void Parse(std::basic_string_view<Char> text, const std::vector<std::wstring>& wanted,
           ControlsIniFile* file) {
  using View = std::basic_string_view<Char>;
  ControlsIniSection* current = nullptr;  // null outside the sections asked for
  size_t start = 0;
  while (start < text.size()) {
    size_t end = start;
    while (end < text.size() && text[end] != Char('\r') && text[end] != Char('\n')) ++end;
    const View line = Trim(text.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line[0] == Char(';')) continue;
    if (line[0] == Char('[')) {
      const size_t close = line.rfind(Char(']'));
      if (close != View::npos) {
        const std::wstring name = Kept(Trim(line.substr(1, close - 1)));
        current = nullptr;
        const bool asked = std::any_of(wanted.begin(), wanted.end(),
                                       [&](const std::wstring& w) { return SameName(name, w); });
        const bool seen = std::any_of(
            file->sections.begin(), file->sections.end(),
            [&](const ControlsIniSection& s) { return SameName(s.name, name); });
        if (asked && !seen) {
          file->sections.push_back({name, {}});
          current = &file->sections.back();
        }
        continue;
      }
    }
    if (current == nullptr) continue;
    const size_t equals = line.find(Char('='));
    if (equals == View::npos) {
      current->entries.push_back({Kept(line), {}, false});
    } else {
      current->entries.push_back(
          {Kept(Trim(line.substr(0, equals))), Kept(Trim(line.substr(equals + 1))), true});
    }
  }
}

const ControlsIniSection* FindSection(const ControlsIniFile& file, const wchar_t* name) {
  for (const ControlsIniSection& section : file.sections) {
    if (SameName(section.name, name)) return &section;
  }
  return nullptr;
}

unsigned long CopyOut(std::wstring_view text, wchar_t* out, unsigned long capacity) {
  const size_t count = std::min<size_t>(text.size(), capacity - 1);
  std::copy_n(text.data(), count, out);
  out[count] = L'\0';
  return static_cast<unsigned long>(count);
}

}  // namespace

void input_ParseControlsIni(std::string_view bytes, const std::vector<std::wstring>& wanted,
                            ControlsIniFile* file) {
  file->sections.clear();
  // Every ANSI code page and UTF-8 read bytes below 0x80 as ASCII, one character each: a file of
  // those alone is read as it stands, without a decoded copy of it.
  if (std::all_of(bytes.begin(), bytes.end(),
                  [](char c) { return static_cast<uint8_t>(c) < 0x80; })) {
    Parse(bytes, wanted, file);
  } else {
    Parse(std::wstring_view(Decode(bytes)), wanted, file);
  }
}

unsigned long input_ControlsIniSectionText(const ControlsIniFile& file, const wchar_t* section,
                                           wchar_t* out, unsigned long capacity) {
  const ControlsIniSection* found = FindSection(file, section);
  const size_t room = capacity - 2;
  size_t used = 0;
  bool cut = false;
  const auto put = [&](std::wstring_view text) {
    const size_t count = std::min(text.size(), room - used);
    std::copy_n(text.data(), count, out + used);
    used += count;
    cut = cut || count < text.size();
  };
  if (found != nullptr) {
    for (const ControlsIniEntry& entry : found->entries) {
      put(entry.name);
      if (entry.hasValue) {
        put(L"=");
        put(entry.value);
      }
      put(std::wstring_view(L"", 1));
      if (cut) break;
    }
  }
  out[used] = L'\0';
  if (cut) out[used + 1] = L'\0';
  return static_cast<unsigned long>(used);
}

unsigned long input_ControlsIniString(const ControlsIniFile& file, const wchar_t* section,
                                      const wchar_t* key, const wchar_t* fallback, wchar_t* out,
                                      unsigned long capacity) {
  const ControlsIniSection* found = FindSection(file, section);
  const ControlsIniEntry* entry = nullptr;
  if (found != nullptr) {
    for (const ControlsIniEntry& e : found->entries) {
      if (SameName(e.name, key)) {
        entry = &e;
        break;
      }
    }
  }
  if (entry == nullptr || !entry->hasValue) return CopyOut(fallback, out, capacity);
  const std::wstring_view value = entry->value;
  if (value.size() < 2 || (value[0] != L'"' && value[0] != L'\'') || value.back() != value[0]) {
    return CopyOut(value, out, capacity);
  }
  // The reader copies what follows the opening quote as far as the buffer takes it, then drops
  // the last character copied when the buffer had room for the closing quote: in a buffer one
  // short of that, the value loses its last character instead.
  const std::wstring_view quoted = value.substr(1);
  unsigned long count = CopyOut(quoted, out, capacity);
  if (capacity >= quoted.size() && count > 0) out[--count] = L'\0';
  return count;
}

// The reader of modcompatibility.ini with the semantics of the Windows private-profile functions
// that the setup program writes it with: the text is UTF-16 when it starts with a UTF-16
// byte-order mark and bytes as they stand otherwise (a UTF-8 mark is skipped); a carriage
// return, a line feed or both end a line; lines and the name and value around '=' are trimmed
// of blanks; names are compared without regard to ASCII case. The file is outside input: it is
// read in chunks and only the sections and keys the settings ask for are kept, each list
// section only up to its buffer, so the memory stays small whatever the file's size.
#include <windows.h>

#include <algorithm>
#include <cstring>

#include "runtime/mods/mods_internal.h"

namespace {

// A kept line stops growing here; a list section holding a longer line cannot fit its buffer.
constexpr size_t kLineKeep = 65536;
// The file is decoded in slices of this many bytes.
constexpr size_t kSliceBytes = 65536;

// The profile reader's blanks: the C blanks and the old end-of-file mark.
bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f' || c == '\x1A';
}

std::string_view TrimLeft(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  return text;
}

std::string_view TrimRight(std::string_view text) {
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

const ModIniFile::Section* FindSection(const ModIniFile& file, std::string_view name) {
  for (const ModIniFile::Section& section : file.sections) {
    if (mod_SameName(section.name, name)) return &section;
  }
  return nullptr;
}

// UTF-16 code units to UTF-8; a lone surrogate becomes U+FFFD.
void AppendUtf8(const std::wstring& units, std::string* text) {
  if (units.empty()) return;
  const int length = static_cast<int>(units.size());
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, units.data(), length, nullptr, 0, nullptr,
                                        nullptr);
  const size_t at = text->size();
  text->resize(at + static_cast<size_t>(bytes));
  WideCharToMultiByte(CP_UTF8, 0, units.data(), length, text->data() + at, bytes, nullptr,
                      nullptr);
}

bool IsHighSurrogate(wchar_t unit) {
  return unit >= 0xD800 && unit < 0xDC00;
}

// The file's bytes to the text the settings rules read: UTF-16 (either byte order, after its
// mark) becomes UTF-8, any other file stays as its bytes. Fed in pieces of any size.
class Decoder {
 public:
  void Feed(std::string_view raw, std::string* text) {
    if (encoding_ == Encoding::kUndecided) {
      const size_t take = std::min(raw.size(), kHeadBytes - head_.size());
      head_.append(raw.substr(0, take));
      raw.remove_prefix(take);
      if (head_.size() < kHeadBytes) return;
      Decide(text);
    }
    Decode(raw, text);
  }

  // The end of the file: a head shorter than a mark decides with what there is; an odd last
  // byte of UTF-16 text is a unit of its own with a zero byte beside it, as the profile reader
  // takes it.
  void Finish(std::string* text) {
    if (encoding_ == Encoding::kUndecided) Decide(text);
    if (haveByte_) Decode(std::string_view("\0", 1), text);
    if (pendingHigh_ != 0) AppendUtf8(std::wstring(1, pendingHigh_), text);
    pendingHigh_ = 0;
  }

 private:
  enum class Encoding { kUndecided, kBytes, kUtf16Little, kUtf16Big };
  static constexpr size_t kHeadBytes = 3;

  void Decide(std::string* text) {
    std::string_view head = head_;
    if (head.size() >= 3 && std::memcmp(head.data(), "\xEF\xBB\xBF", 3) == 0) {
      encoding_ = Encoding::kBytes;
      head.remove_prefix(3);
    } else if (head.size() >= 2 && head[0] == '\xFF' && head[1] == '\xFE') {
      encoding_ = Encoding::kUtf16Little;
      head.remove_prefix(2);
    } else if (head.size() >= 2 && head[0] == '\xFE' && head[1] == '\xFF') {
      encoding_ = Encoding::kUtf16Big;
      head.remove_prefix(2);
    } else {
      encoding_ = Encoding::kBytes;
    }
    Decode(head, text);
  }

  void Decode(std::string_view raw, std::string* text) {
    if (encoding_ == Encoding::kBytes) {
      text->append(raw);
      return;
    }
    units_.clear();
    // A pair split between two pieces is put together first.
    if (pendingHigh_ != 0) units_.push_back(pendingHigh_);
    pendingHigh_ = 0;
    for (const char c : raw) {
      const uint32_t byte = static_cast<uint8_t>(c);
      if (!haveByte_) {
        firstByte_ = byte;
        haveByte_ = true;
        continue;
      }
      haveByte_ = false;
      units_.push_back(static_cast<wchar_t>(encoding_ == Encoding::kUtf16Little
                                                ? (firstByte_ | byte << 8)
                                                : (byte | firstByte_ << 8)));
    }
    if (!units_.empty() && IsHighSurrogate(units_.back())) {
      pendingHigh_ = units_.back();
      units_.pop_back();
    }
    AppendUtf8(units_, text);
  }

  Encoding encoding_ = Encoding::kUndecided;
  std::string head_;
  bool haveByte_ = false;
  uint32_t firstByte_ = 0;
  wchar_t pendingHigh_ = 0;
  std::wstring units_;
};

// The decoded text to the kept sections: whole lines are cut out of it as it arrives.
class Parser {
 public:
  explicit Parser(const ModIniSchema& schema) : schema_(schema), seen_(schema.size(), false) {}

  void Feed(std::string_view text) {
    for (const char c : text) {
      // A carriage return, a line feed or both end a line (empty lines count for nothing).
      if (c == '\n' || c == '\r') {
        EndLine();
      } else if (line_.empty() && IsBlank(c)) {
        // Leading blanks are never part of a line.
      } else if (line_.size() < kLineKeep) {
        line_.push_back(c);
      } else if (!IsBlank(c)) {
        lineCut_ = true;
      }
    }
  }

  ModIniFile Finish() {
    EndLine();
    return std::move(file_);
  }

 private:
  void EndLine() {
    const std::string_view line = lineCut_ ? std::string_view(line_) : TrimRight(line_);
    if (!line.empty()) Line(line, lineCut_);
    line_.clear();
    lineCut_ = false;
  }

  void Line(std::string_view line, bool cut) {
    if (line.front() == '[') {
      const size_t close = line.find(']');
      if (close != std::string_view::npos) {
        StartSection(TrimRight(TrimLeft(line.substr(1, close - 1))));
        return;
      }
      // Without its bracket the line is an entry of the current section.
    }
    if (section_ < 0 || line.front() == ';') return;
    const ModIniWanted& wanted = schema_[static_cast<size_t>(section_)];
    ModIniFile::Section& kept = file_.sections.back();
    const size_t equals = line.find('=');
    std::string entry(TrimRight(line.substr(0, equals)));
    if (wanted.listBytes == 0) {
      // Only the first line of each asked-for key counts.
      bool asked = false;
      for (const std::string_view key : wanted.keys) asked = asked || mod_SameName(key, entry);
      for (const std::string& known : kept.lines) {
        asked = asked && !mod_SameName(std::string_view(known).substr(0, known.find('=')), entry);
      }
      if (!asked) return;
    } else if (kept.cut) {
      return;
    }
    if (equals != std::string_view::npos) {
      entry += '=';
      entry += TrimLeft(line.substr(equals + 1));
    }
    if (wanted.listBytes == 0) {
      kept.lines.push_back(std::move(entry));
      return;
    }
    // The list as the profile reader hands it over: each line and its NUL. Past the buffer the
    // section can only be refused, so nothing more of it is kept.
    kept.listBytes += entry.size() + 1;
    if (cut || kept.listBytes + 2 >= wanted.listBytes) {
      kept.cut = true;
      kept.lines.clear();
      kept.lines.shrink_to_fit();
      return;
    }
    kept.lines.push_back(std::move(entry));
  }

  void StartSection(std::string_view name) {
    section_ = -1;
    for (size_t i = 0; i < schema_.size(); ++i) {
      if (!mod_SameName(schema_[i].section, name)) continue;
      // The first section of a name counts; a later one is not read.
      if (seen_[i]) return;
      seen_[i] = true;
      section_ = static_cast<int64_t>(i);
      file_.sections.push_back({std::string(schema_[i].section), {}, 0, false});
      return;
    }
  }

  const ModIniSchema& schema_;
  std::vector<bool> seen_;
  int64_t section_ = -1;  // the schema row of the current section; -1: not kept
  std::string line_;
  bool lineCut_ = false;  // the line goes on past kLineKeep
  ModIniFile file_;
};

}  // namespace

bool mod_SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

ModIniFile mod_ParseIniChunks(const ModIniChunkSource& source, const ModIniSchema& schema) {
  Decoder decoder;
  Parser parser(schema);
  std::string text;
  const bool read = source([&](std::string_view raw) {
    for (size_t at = 0; at < raw.size(); at += kSliceBytes) {
      decoder.Feed(raw.substr(at, kSliceBytes), &text);
      parser.Feed(text);
      text.clear();
    }
  });
  if (!read) return {};
  decoder.Finish(&text);
  parser.Feed(text);
  return parser.Finish();
}

std::optional<std::string> mod_IniValue(const ModIniFile& file, std::string_view section,
                                        std::string_view key) {
  const ModIniFile::Section* found = FindSection(file, section);
  if (found == nullptr) return std::nullopt;
  for (const std::string& line : found->lines) {
    const size_t equals = line.find('=');
    if (!mod_SameName(std::string_view(line).substr(0, equals), key)) continue;
    // A key without '=' has no value: the default.
    if (equals == std::string::npos) return std::nullopt;
    std::string_view value = std::string_view(line).substr(equals + 1);
    // A value in a pair of single or double quotes reads without them.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    return std::string(value);
  }
  return std::nullopt;
}

const std::vector<std::string>* mod_IniSection(const ModIniFile& file, std::string_view section,
                                               uint32_t bufferBytes) {
  static const std::vector<std::string> kMissing;
  const ModIniFile::Section* found = FindSection(file, section);
  if (found == nullptr) return &kMissing;
  // The profile reader reports a list that did not fit as two less than its buffer, so a list
  // of that length or longer counts as cut off.
  if (found->cut || found->listBytes + 2 >= bufferBytes) return nullptr;
  return &found->lines;
}

// The reader of modcompatibility.ini with the semantics of the Windows private-profile functions
// that the setup program writes it with: a section is its list of trimmed lines, a key's value
// is trimmed, names are compared without regard to ASCII case. The file is outside input: every
// byte is taken as it stands and only the rules of the settings decide what is valid.
#include <cstring>

#include "runtime/mods/mods_internal.h"

namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

const ModIniFile::Section* FindSection(const ModIniFile& file, std::string_view name) {
  for (const ModIniFile::Section& section : file.sections) {
    if (mod_SameName(section.name, name)) return &section;
  }
  return nullptr;
}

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

ModIniFile mod_ParseIni(std::string_view bytes) {
  if (bytes.size() >= 3 && std::memcmp(bytes.data(), "\xEF\xBB\xBF", 3) == 0) {
    bytes.remove_prefix(3);
  }
  ModIniFile file;
  ModIniFile::Section* current = nullptr;  // lines before the first section belong to none
  while (!bytes.empty()) {
    const size_t end = bytes.find('\n');
    const std::string_view line = Trim(bytes.substr(0, end));
    bytes.remove_prefix(end == std::string_view::npos ? bytes.size() : end + 1);
    if (line.empty() || line.front() == ';') continue;
    if (line.front() == '[') {
      const size_t close = line.find(']');
      const std::string_view name = Trim(
          line.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
      file.sections.push_back({std::string(name), {}});
      current = &file.sections.back();
      continue;
    }
    if (current != nullptr) current->lines.emplace_back(line);
  }
  return file;
}

std::optional<std::string> mod_IniValue(const ModIniFile& file, std::string_view section,
                                        std::string_view key) {
  const ModIniFile::Section* found = FindSection(file, section);
  if (found == nullptr) return std::nullopt;
  for (const std::string& line : found->lines) {
    const size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    if (mod_SameName(Trim(std::string_view(line).substr(0, equals)), key)) {
      return std::string(Trim(std::string_view(line).substr(equals + 1)));
    }
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> mod_IniSection(const ModIniFile& file,
                                                       std::string_view section,
                                                       uint32_t bufferBytes) {
  const ModIniFile::Section* found = FindSection(file, section);
  if (found == nullptr) return std::vector<std::string>{};
  // The profile reader reports a list that did not fit as two less than its buffer, so a list
  // of that length or longer counts as cut off.
  uint64_t reported = 0;
  for (const std::string& line : found->lines) reported += line.size() + 1;
  if (reported + 2 >= bufferBytes) return std::nullopt;
  return found->lines;
}

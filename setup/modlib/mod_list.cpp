// The mod list: the sub-folders of "mods" merged with the user's saved choice in mod-loader.ini,
// the writer of that file, and the settings-file test of the cache builder.
#include <windows.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>

#include "setup/modlib/modlib_local.h"

namespace {

// Sub-folders of the mods folder by name (UTF-16 code unit order, so case-sensitive); a link to a
// folder counts as a folder here, the walk of the mod refuses it later.
std::map<std::wstring, std::wstring> ListModFolders(const std::wstring& modsFolder) {
  std::map<std::wstring, std::wstring> folders;
  const ModPathStatus status = modsel_QueryPath(modsFolder, true, "exists");
  if (!status.found) return folders;
  if (!status.directory) {
    modsel_ThrowFileSystemError("directory_iterator::directory_iterator", modsFolder,
                                ERROR_DIRECTORY);
  }
  for (const auto& [name, attributes] : modsel_ListFolder(modsFolder)) {
    const std::wstring path = modsel_JoinPath(modsFolder, name);
    // The listing's attributes are the entry's own; only a link has to be opened to learn what
    // it leads to. Opening every entry costs, under Wine, a search of the whole folder each.
    if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      if (attributes & FILE_ATTRIBUTE_DIRECTORY) folders.emplace(name, path);
      continue;
    }
    const ModPathStatus entry = modsel_QueryPath(path, true, "directory_entry::status");
    if (entry.found && entry.directory) folders.emplace(name, path);
  }
  return folders;
}

// mod-loader.ini read once into memory, with the rules of the system's profile functions: names
// of sections and keys match without regard to case, the first of equal sections and of equal
// keys is the one found, section names, keys and values are trimmed, and one pair of quotes
// around a value is removed. A file of 100,000 mods would otherwise cost one profile read, a walk
// of the whole file, per section.
class ModListProfile {
 public:
  // Far above any list of 100,000 mods; the whole file is held in memory twice.
  static constexpr uint64_t kMaxFileBytes = 128u << 20;

  explicit ModListProfile(const std::wstring& path) { Parse(Decode(ReadBytes(path))); }

  // The value of a key, or nothing when the section or the key is missing.
  const std::wstring* Find(std::wstring_view section, std::wstring_view key) const {
    const auto found = sections_.find(modsel_LowerWide(section));
    if (found == sections_.end()) return nullptr;
    const auto value = found->second.find(modsel_LowerWide(key));
    return value == found->second.end() ? nullptr : &value->second;
  }

  // The number as GetPrivateProfileInt reads it: `fallback` for a missing or empty value, else
  // the digits after optional blanks and a sign, hexadecimal after "0x", octal after "0o",
  // binary after "0b", decimal otherwise, taken modulo 2^32.
  uint32_t Number(std::wstring_view section, std::wstring_view key, uint32_t fallback) const {
    const std::wstring* value = Find(section, key);
    if (value == nullptr || value->empty()) return fallback;
    // The profile functions read at most 29 characters of it.
    const std::wstring_view text = std::wstring_view(*value).substr(0, 29);
    size_t at = 0;
    while (at < text.size() && text[at] <= L' ') ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == L'+' || text[at] == L'-')) negative = text[at++] == L'-';
    uint32_t base = 10;
    if (at + 1 < text.size() && text[at] == L'0') {
      const wchar_t prefix = text[at + 1];
      base = prefix == L'x' || prefix == L'X'   ? 16
             : prefix == L'o' || prefix == L'O' ? 8
             : prefix == L'b' || prefix == L'B' ? 2
                                                : 10;
      if (base != 10) at += 2;
    }
    uint32_t number = 0;
    for (; at < text.size(); ++at) {
      const wchar_t c = text[at];
      const uint32_t digit = c >= L'0' && c <= L'9'   ? static_cast<uint32_t>(c - L'0')
                             : c >= L'a' && c <= L'z' ? static_cast<uint32_t>(c - L'a' + 10)
                             : c >= L'A' && c <= L'Z' ? static_cast<uint32_t>(c - L'A' + 10)
                                                      : 99;
      if (digit >= base) break;
      number = number * base + digit;
    }
    return negative ? 0u - number : number;
  }

 private:
  static std::string ReadBytes(const std::wstring& path) {
    ModFileHandle file = modsel_OpenForReading(path);
    std::string bytes;
    if (!file.Valid()) return bytes;
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file.Get(), &size) || size.QuadPart <= 0) return bytes;
    if (static_cast<uint64_t>(size.QuadPart) > kMaxFileBytes) {
      throw std::runtime_error("Invalid mod list in mod-loader.ini.");
    }
    bytes.resize(static_cast<size_t>(size.QuadPart));
    if (!modsel_ReadAt(file.Get(), 0, bytes.data(), bytes.size())) bytes.clear();
    return bytes;
  }

  // UTF-16 with its byte-order mark (as the writer stores it), UTF-8 with its mark, else the
  // system's code page, as the profile functions take a file.
  static std::wstring Decode(const std::string& bytes) {
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(bytes[i]); };
    std::wstring text;
    if (bytes.size() >= 2 &&
        ((byte(0) == 0xFF && byte(1) == 0xFE) || (byte(0) == 0xFE && byte(1) == 0xFF))) {
      const bool little = byte(0) == 0xFF;
      text.reserve(bytes.size() / 2);
      for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
        text.push_back(
            static_cast<wchar_t>(little ? byte(i) | byte(i + 1) << 8 : byte(i) << 8 | byte(i + 1)));
      }
      return text;
    }
    size_t start = 0;
    UINT codePage = CP_ACP;
    if (bytes.size() >= 3 && byte(0) == 0xEF && byte(1) == 0xBB && byte(2) == 0xBF) {
      start = 3;
      codePage = CP_UTF8;
    }
    if (bytes.size() <= start || bytes.size() - start > INT_MAX) return text;
    const int length = MultiByteToWideChar(codePage, 0, bytes.data() + start,
                                           static_cast<int>(bytes.size() - start), nullptr, 0);
    text.resize(static_cast<size_t>(std::max(length, 0)));
    if (length > 0) {
      MultiByteToWideChar(codePage, 0, bytes.data() + start, static_cast<int>(bytes.size() - start),
                          text.data(), length);
    }
    return text;
  }

  static bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == 0x1A; }

  static std::wstring_view Trim(std::wstring_view text) {
    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
    return text;
  }

  void Parse(const std::wstring& text) {
    std::map<std::wstring, std::wstring>* current = nullptr;
    bool currentIsFirst = false;  // later sections of an already seen name are never searched
    for (size_t start = 0; start < text.size();) {
      size_t end = text.find(L'\n', start);
      if (end == std::wstring::npos) end = text.size();
      const std::wstring_view line = Trim(std::wstring_view(text).substr(start, end - start));
      start = end + 1;
      if (line.empty()) continue;
      if (line.front() == L'[') {
        const size_t close = line.rfind(L']');
        if (close != std::wstring_view::npos) {
          const auto [section, fresh] =
              sections_.try_emplace(modsel_LowerWide(Trim(line.substr(1, close - 1))));
          current = &section->second;
          currentIsFirst = fresh;
          continue;
        }
      }
      if (current == nullptr || !currentIsFirst) continue;
      const size_t equals = line.find(L'=');
      if (equals == std::wstring_view::npos) continue;
      std::wstring_view value = Trim(line.substr(equals + 1));
      if (value.size() >= 2 && (value.front() == L'"' || value.front() == L'\'') &&
          value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
      }
      current->try_emplace(modsel_LowerWide(Trim(line.substr(0, equals))), value);
    }
  }

  std::map<std::wstring, std::map<std::wstring, std::wstring>> sections_;
};

}  // namespace

ModList modsel_ReadModList(const std::wstring& programFolder) {
  std::map<std::wstring, std::wstring> folders =
      ListModFolders(modsel_JoinPath(programFolder, L"mods"));
  const ModListProfile file(modsel_JoinPath(programFolder, L"mod-loader.ini"));
  ModList list;
  list.separate_saves = file.Number(L"Loader", L"SeparateSaves", 1) != 0;
  // Read as unsigned, so "-1" is too large as well.
  const uint32_t count = file.Number(L"Loader", L"Count", 0);
  if (count > kModListMaxCount) throw std::runtime_error("Invalid mod list in mod-loader.ini.");
  for (uint32_t i = 0; i < count; ++i) {
    const std::wstring section = L"Mod." + std::to_wstring(i);
    const std::wstring* name = file.Find(section, L"Folder");
    if (name == nullptr || name->empty()) continue;
    const auto found = folders.find(*name);
    if (found == folders.end()) continue;
    const bool enabled = file.Number(section, L"Enabled", 0) != 0;
    list.entries.push_back({found->first, found->second, enabled});
    folders.erase(found);
  }
  for (const auto& [name, path] : folders) list.entries.push_back({name, path, false});
  return list;
}

std::string modsel_ModListFileBytes(const ModList& list) {
  std::wstring text = L"\xFEFF[Loader]\r\nCount=" + std::to_wstring(list.entries.size()) +
                      L"\r\nSeparateSaves=" + (list.separate_saves ? L"1" : L"0") + L"\r\n";
  for (size_t i = 0; i < list.entries.size(); ++i) {
    const ModListEntry& entry = list.entries[i];
    if (entry.folder_name.find_first_of(L"\r\n") != std::wstring::npos) {
      throw std::runtime_error("Mod folder names cannot contain newlines.");
    }
    text += L"\r\n[Mod." + std::to_wstring(i) + L"]\r\nFolder=\"" + entry.folder_name +
            L"\"\r\nEnabled=" + (entry.enabled ? L"1" : L"0") + L"\r\n";
  }
  std::string bytes;
  bytes.reserve(text.size() * 2);
  for (wchar_t c : text) {
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>((c >> 8) & 0xFF));
  }
  return bytes;
}

void modsel_WriteModList(const std::wstring& programFolder, const ModList& list) {
  const std::string bytes = modsel_ModListFileBytes(list);
  const std::wstring file = modsel_JoinPath(programFolder, L"mod-loader.ini");
  const std::wstring preparing = file + L".preparing";
  const auto fail = [] { throw std::runtime_error("Cannot save mod selection."); };
  if (!modsel_WriteWholeFile(preparing, bytes)) fail();
  if (!MoveFileExW(preparing.c_str(), file.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    fail();
  }
  // Later profile reads in this process see the new file only once the cache forgets it.
  WritePrivateProfileStringW(nullptr, nullptr, nullptr, file.c_str());
}

bool modsel_IsSettingsFile(const std::wstring& path) {
  const size_t separator = path.find_last_of(L"\\/");
  const std::wstring name = separator == std::wstring::npos ? path : path.substr(separator + 1);
  const size_t dot = name.rfind(L'.');
  // "." and "..", and a name whose only dot is its first character, have no extension.
  if (dot == std::wstring::npos || dot == 0 || name == L"..") return false;
  const std::wstring extension = modsel_LowerWide(std::wstring_view(name).substr(dot));
  static const wchar_t* const kExtensions[] = {L".ini",  L".json", L".cfg", L".conf", L".config",
                                               L".toml", L".yaml", L".yml", L".xml"};
  for (const wchar_t* known : kExtensions) {
    if (extension == known) return true;
  }
  return false;
}

std::wstring modsel_LowerWide(std::wstring_view text) {
  std::wstring lower(text);
  for (wchar_t& c : lower) {
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  }
  return lower;
}

// The mod list: the sub-folders of "mods" merged with the user's saved choice in mod-loader.ini,
// the writer of that file, and the settings-file test of the cache builder.
#include <windows.h>

#include <algorithm>
#include <map>
#include <set>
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
    const ModPathStatus entry = modsel_QueryPath(path, true, "directory_entry::status");
    if (entry.found && entry.directory) folders.emplace(name, path);
  }
  return folders;
}

// The lower-cased names of the file's sections: sections that are not there need not be asked
// for, which keeps a large `Count` over a short file from costing one profile read per index.
std::set<std::wstring> SectionNames(const std::wstring& file) {
  std::wstring buffer(4096, L'\0');
  for (;;) {
    const DWORD length = GetPrivateProfileSectionNamesW(buffer.data(),
                                                        static_cast<DWORD>(buffer.size()), file.c_str());
    if (length + 2 < buffer.size() || buffer.size() >= (1u << 26)) {
      buffer.resize(length);
      break;
    }
    buffer.resize(buffer.size() * 4);
  }
  std::set<std::wstring> names;
  for (size_t start = 0; start < buffer.size();) {
    const size_t end = std::min(buffer.find(L'\0', start), buffer.size());
    if (end > start) names.insert(modsel_LowerWide(std::wstring_view(buffer).substr(start, end - start)));
    start = end + 1;
  }
  return names;
}

}  // namespace

ModList modsel_ReadModList(const std::wstring& programFolder) {
  std::map<std::wstring, std::wstring> folders =
      ListModFolders(modsel_JoinPath(programFolder, L"mods"));
  const std::wstring file = modsel_JoinPath(programFolder, L"mod-loader.ini");
  ModList list;
  list.separate_saves = GetPrivateProfileIntW(L"Loader", L"SeparateSaves", 1, file.c_str()) != 0;
  // Read as unsigned, so "-1" is too large as well.
  const UINT count = GetPrivateProfileIntW(L"Loader", L"Count", 0, file.c_str());
  if (count > kModListMaxCount) throw std::runtime_error("Invalid mod list in mod-loader.ini.");
  const std::set<std::wstring> sections = SectionNames(file);
  std::wstring buffer(32768, L'\0');
  for (UINT i = 0; i < count; ++i) {
    const std::wstring section = L"Mod." + std::to_wstring(i);
    if (!sections.count(modsel_LowerWide(section))) continue;
    const DWORD length =
        GetPrivateProfileStringW(section.c_str(), L"Folder", L"", buffer.data(),
                                 static_cast<DWORD>(buffer.size()), file.c_str());
    const std::wstring name(buffer.data(), length);
    const auto found = folders.find(name);
    if (name.empty() || found == folders.end()) continue;
    const bool enabled = GetPrivateProfileIntW(section.c_str(), L"Enabled", 0, file.c_str()) != 0;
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
  static const wchar_t* const kExtensions[] = {L".ini",    L".json", L".cfg",  L".conf", L".config",
                                               L".toml",   L".yaml", L".yml",  L".xml"};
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

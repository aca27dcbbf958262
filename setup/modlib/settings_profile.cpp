// Persistent settings profiles: the settings files of a cache's runtime folder live in a profile
// folder keyed by the settings fingerprint and are hard-linked into the runtime folder, so that
// they outlive the cache. Where a link cannot be made the file is copied, and the digest of the
// copy is kept in the cache's "settings-copies" record: only a copy that changed since then is
// taken back, so edits made in the profile meanwhile are not overwritten.
#include <windows.h>

#include <map>
#include <stdexcept>
#include <string>

#include "setup/modlib/modlib_local.h"

namespace {

constexpr const wchar_t* kCopiesRecord = L"settings-copies";

bool IsPluginKey(const std::wstring& key) {
  return key.compare(0, 8, L"plugins\\") == 0;
}

bool IsDigest(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string ReadSmallFile(const std::wstring& path) {
  ModFileHandle file = modsel_OpenForReading(path);
  if (!file.Valid()) return std::string();
  std::string bytes;
  char buffer[4096];
  DWORD got = 0;
  while (bytes.size() < (1u << 24) && ReadFile(file.Get(), buffer, sizeof buffer, &got, nullptr) &&
         got > 0) {
    bytes.append(buffer, got);
  }
  return bytes;
}

// Same volume and file index: a live hard link (or the very file).
bool SameFile(const std::wstring& a, const std::wstring& b) {
  const auto identity = [](const std::wstring& path, BY_HANDLE_FILE_INFORMATION* info) {
    ModFileHandle file =
        modsel_CreateFile(path, FILE_READ_ATTRIBUTES,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING,
                          FILE_FLAG_OPEN_REPARSE_POINT);
    if (!file.Valid()) {
      const DWORD error = GetLastError();
      if (modsel_IsNotFoundError(error)) return false;
      modsel_ThrowFileSystemError("equivalent", path, error);
    }
    if (!GetFileInformationByHandle(file.Get(), info)) {
      modsel_ThrowFileSystemError("equivalent", path, GetLastError());
    }
    return true;
  };
  BY_HANDLE_FILE_INFORMATION first{}, second{};
  if (!identity(a, &first) || !identity(b, &second)) return false;
  return first.dwVolumeSerialNumber == second.dwVolumeSerialNumber &&
         first.nFileIndexHigh == second.nFileIndexHigh &&
         first.nFileIndexLow == second.nFileIndexLow;
}

// Copies over the target (replacing it), leaving it writable.
void CopyOver(const std::wstring& source, const std::wstring& target) {
  if (!CopyFileW(source.c_str(), target.c_str(), FALSE)) {
    modsel_ThrowFileSystemError("copy_file", source, GetLastError());
  }
  const DWORD attributes = GetFileAttributesW(target.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY)) {
    SetFileAttributesW(target.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
  }
}

// The record of copies made where links could not be: runtime key -> digest of the copy.
std::map<std::wstring, std::string> ReadCopies(const std::wstring& cache) {
  std::map<std::wstring, std::string> copies;
  const std::string text = ReadSmallFile(modsel_JoinPath(cache, kCopiesRecord));
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.size() < 66 || line[64] != ' ' || !IsDigest(line.substr(0, 64))) continue;
    try {
      copies[modsel_Utf8ToWide(line.substr(65))] = line.substr(0, 64);
    } catch (const std::exception&) {
      // a damaged line only costs one copy back
    }
  }
  return copies;
}

void WriteCopies(const std::wstring& cache, const std::map<std::wstring, std::string>& copies) {
  const std::wstring path = modsel_JoinPath(cache, kCopiesRecord);
  if (copies.empty()) {
    DeleteFileW(path.c_str());
    return;
  }
  std::string text;
  for (const auto& [key, digest] : copies) text += digest + " " + modsel_WideToUtf8(key) + "\n";
  if (!modsel_WriteWholeFile(path, text)) {
    throw std::runtime_error("Cannot record the persistent mod settings profile.");
  }
}

}  // namespace

void modsel_SyncSettingsBack(const std::wstring& programFolder, const std::wstring& cacheFolder) {
  std::string line = ReadSmallFile(modsel_JoinPath(cacheFolder, L"settings-profile"));
  line = line.substr(0, line.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  const std::wstring settings = modsel_JoinPath(programFolder, L"mod-settings");
  const std::wstring cache = modsel_StripSeparators(cacheFolder);
  const std::wstring root =
      IsDigest(line) ? modsel_JoinPath(settings, modsel_Utf8ToWide(line))
                     : modsel_JoinPath(modsel_JoinPath(settings, L"legacy"),
                                       cache.substr(cache.find_last_of(L"\\/") + 1));
  modsel_CheckModTree(settings);
  const std::map<std::wstring, std::string> copies = ReadCopies(cacheFolder);
  for (const auto& [key, file] : modsel_WalkModTree(modsel_JoinPath(cacheFolder, L"runtime"))) {
    if (IsPluginKey(key) || !modsel_IsSettingsFile(key)) continue;
    const std::wstring target = modsel_JoinPath(root, key);
    modsel_CheckPathLength(target);
    modsel_CreateParentFolders(target);
    if (SameFile(target, file)) continue;
    const auto copied = copies.find(key);
    if (copied != copies.end() && modsel_IsRegularFile(target) &&
        modsel_WideToUtf8(modsel_Sha256Hex(file)) == copied->second) {
      continue;  // unchanged since it was copied from the profile
    }
    CopyOver(file, target);
  }
}

void modsel_PrepareSettingsProfile(const std::wstring& programFolder,
                                   const std::wstring& cacheFolder,
                                   const std::wstring& runtimeFolder,
                                   const std::wstring& settingsDigest) {
  const std::wstring settings = modsel_JoinPath(programFolder, L"mod-settings");
  const std::wstring profile = modsel_JoinPath(settings, settingsDigest);
  modsel_CheckModTree(settings);
  const std::wstring marker = modsel_JoinPath(cacheFolder, L"settings-profile");
  if (modsel_IsRegularFile(marker)) {
    modsel_SyncSettingsBack(programFolder, cacheFolder);
  } else {
    const std::wstring defaults =
        modsel_JoinPath(modsel_JoinPath(settings, L".defaults"), settingsDigest);
    for (const auto& [key, file] : modsel_WalkModTree(runtimeFolder)) {
      if (IsPluginKey(key) || !modsel_IsSettingsFile(key)) continue;
      const std::wstring user = modsel_JoinPath(profile, key);
      const std::wstring snapshot = modsel_JoinPath(defaults, key);
      modsel_CheckPathLength(user);
      modsel_CheckPathLength(snapshot);
      // A user copy equal to the last defaults was never changed: it follows the new defaults.
      const bool userFile = modsel_IsRegularFile(user);
      const bool unchanged = userFile && modsel_IsRegularFile(snapshot) &&
                             modsel_Sha256Hex(user) == modsel_Sha256Hex(snapshot);
      modsel_CreateParentFolders(user);
      if (!userFile || unchanged) CopyOver(file, user);
      modsel_CreateParentFolders(snapshot);
      CopyOver(file, snapshot);
    }
    if (!modsel_WriteWholeFile(marker, modsel_WideToUtf8(settingsDigest) + "\r\n")) {
      throw std::runtime_error("Cannot record the persistent mod settings profile.");
    }
  }
  std::map<std::wstring, std::string> copies = ReadCopies(cacheFolder);
  for (const auto& [key, file] : modsel_WalkModTree(profile)) {
    if (IsPluginKey(key)) continue;
    const std::wstring target = modsel_JoinPath(runtimeFolder, key);
    modsel_CheckPathLength(target);
    modsel_CreateParentFolders(target);
    if (SameFile(target, file)) {
      copies.erase(key);
      continue;
    }
    if (modsel_QueryPath(target, false, "exists").found && !DeleteFileW(target.c_str())) {
      modsel_ThrowFileSystemError("remove", target, GetLastError());
    }
    if (CreateHardLinkW(target.c_str(), file.c_str(), nullptr)) {
      copies.erase(key);
    } else {
      CopyOver(file, target);
      copies[key] = modsel_WideToUtf8(modsel_Sha256Hex(target));
    }
  }
  WriteCopies(cacheFolder, copies);
}

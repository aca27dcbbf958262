// Reading a mod's `mod.ini` into a plugin manifest: the file checks, the text rules, the DLL's
// presence and the refusal of links and junctions between the mod folder and the DLL.
#include "setup/modlib/modlib_local.h"

#include <windows.h>

#include <stdexcept>

namespace {

constexpr uint64_t kManifestMaxBytes = 65535;

std::wstring AbsolutePath(const std::wstring& path) {
  const DWORD needed = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (needed == 0) modsel_ThrowFileSystemError("absolute", path, GetLastError());
  std::wstring result(needed, L'\0');
  const DWORD written = GetFullPathNameW(path.c_str(), needed, result.data(), nullptr);
  if (written == 0 || written >= needed) {
    modsel_ThrowFileSystemError("absolute", path,
                                written == 0 ? GetLastError() : ERROR_BUFFER_OVERFLOW);
  }
  result.resize(written);
  return result;
}

std::string ReadManifestBytes(const std::wstring& path) {
  ModFileHandle file = modsel_OpenForReading(path);
  if (!file.Valid()) throw std::runtime_error("Cannot read mod.ini.");
  // One byte more than allowed is asked for, so a file that grew since its size was taken is
  // refused instead of cut.
  std::string bytes(static_cast<size_t>(kManifestMaxBytes + 1), '\0');
  size_t total = 0;
  for (;;) {
    DWORD done = 0;
    if (!ReadFile(file.Get(), bytes.data() + total, static_cast<DWORD>(bytes.size() - total), &done,
                  nullptr)) {
      throw std::runtime_error("Cannot read mod.ini.");
    }
    if (done == 0) break;
    total += done;
    if (total == bytes.size()) {
      throw std::runtime_error("mod.ini must be a regular file under 64 KiB.");
    }
  }
  bytes.resize(total);
  return bytes;
}

}  // namespace

std::optional<PluginManifest> modsel_ParsePluginManifest(const std::wstring& modFolder) {
  const std::wstring manifestPath = modsel_JoinPath(modFolder, L"mod.ini");
  const ModPathStatus manifestStatus = modsel_QueryPath(manifestPath, true, "status");
  if (!manifestStatus.found) return std::nullopt;
  if (manifestStatus.directory || manifestStatus.size > kManifestMaxBytes) {
    throw std::runtime_error("mod.ini must be a regular file under 64 KiB.");
  }

  const ManifestKeys keys = modsel_ReadManifestKeys(ReadManifestBytes(manifestPath));
  if (!keys.has_plugin_section) return std::nullopt;

  PluginManifest manifest = modsel_ManifestFromKeys(keys, AbsolutePath(modFolder));

  std::wstring folder = manifest.folder;
  while (folder.size() > 3 && (folder.back() == L'\\' || folder.back() == L'/')) folder.pop_back();
  const std::vector<std::string> components = modsel_PluginPathComponents(manifest.library);
  std::wstring dllPath = folder;
  for (const std::string& component : components) {
    dllPath = modsel_JoinPath(dllPath, modsel_Utf8ToWide(component));
  }
  const ModPathStatus dllStatus = modsel_QueryPath(dllPath, true, "status");
  if (!dllStatus.found || dllStatus.directory) {
    throw std::runtime_error(manifest.name + ": missing DLL " + manifest.library);
  }

  // The mod folder, every folder on the way and the DLL itself must be ordinary entries.
  std::wstring step = folder;
  for (size_t i = 0; i <= components.size(); ++i) {
    if (i > 0) step = modsel_JoinPath(step, modsel_Utf8ToWide(components[i - 1]));
    const DWORD attributes = GetFileAttributesW(step.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      throw std::runtime_error(manifest.name +
                               ": plugin paths must be ordinary files and directories.");
    }
  }

  modsel_ManifestLists(manifest, keys);
  return manifest;
}

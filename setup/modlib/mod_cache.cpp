// The launch preparation: the launcher lock, the removal of old caches, the fingerprinted cache
// folder with its merged archives, overlay index and namespace tree, the runtime copy, the DSK
// switches, the settings profile, the staged plugins and the plugin list.
#include <windows.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "setup/modlib/modlib_local.h"

namespace {

// Prepares a folder from which the game starts with the enabled mods, and describes the start in a
// LaunchRecord. modsel_PrepareLaunch checks the plugins, takes the launcher lock, and hashes the
// inputs into the cache folder's name while ClassifyMod sorts each mod's files into the maps of
// ModClassification. It then removes other caches, builds the shared part unless `ready` marks it
// as finished, and fills the runtime folder through modsel_CopyIfAbsent. The launcher lock has to
// be held before caches are removed or written, and it stays in the returned record.
bool StartsWith(std::wstring_view text, std::wstring_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The result includes the dot. A dot in a folder name does not count: "a.b\c" gives an empty
// extension. Only '\' is taken as a separator, and callers compare with lowercase text, so keys
// must come in that form.
std::wstring ExtensionOf(const std::wstring& key) {
  const size_t dot = key.rfind(L'.');
  const size_t separator = key.rfind(L'\\');
  if (dot == std::wstring::npos || (separator != std::wstring::npos && dot < separator)) return L"";
  return key.substr(dot);
}

std::wstring AbsolutePath(const std::wstring& path) {
  // Without a buffer the call returns the size including the terminator; the second call returns
  // the length without it, and the resize cuts the string to that.
  const DWORD needed = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (needed == 0) modsel_ThrowFileSystemError("absolute", path, GetLastError());
  std::wstring full(needed, L'\0');
  const DWORD length = GetFullPathNameW(path.c_str(), needed, full.data(), nullptr);
  if (length == 0 || length >= needed) modsel_ThrowFileSystemError("absolute", path, GetLastError());
  full.resize(length);
  return full;
}

// The cleanup deletes only folders whose names pass this test, so other folders in mod-cache are
// left alone.
bool IsDigestName(std::wstring_view name) {
  if (name.size() != 64) return false;
  for (wchar_t c : name) {
    if (!((c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f'))) return false;
  }
  return true;
}

// Regular files directly in the program folder that `wanted` accepts, by lower-cased name.
template <typename Wanted>
ModFileMap ProgramFiles(const std::wstring& programFolder, Wanted wanted) {
  ModFileMap files;
  for (const auto& [name, attributes] : modsel_ListFolder(programFolder)) {
    if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) continue;
    const std::wstring lower = modsel_LowerWide(name);
    if (wanted(lower, ExtensionOf(lower))) files[lower] = modsel_JoinPath(programFolder, name);
  }
  return files;
}

[[noreturn]] void Fail(const char* message) {
  throw std::runtime_error(message);
}

// The paths the runtime opens from this launch, checked against its own limit before anything
// is written, so that a selection it could not open is refused here.
void CheckRuntimePaths(const std::wstring& cache) {
  const std::wstring runtime = modsel_JoinPath(cache, L"runtime");
  const std::wstring paths[] = {
      modsel_JoinPath(cache, L"overlay.bin"),          modsel_JoinPath(cache, L"namespace"),
      modsel_JoinPath(cache, L"storage"),              modsel_JoinPath(runtime, L"kestrion_velko.exe"),
      modsel_JoinPath(runtime, L"modcompatibility.ini"), modsel_JoinPath(runtime, L"plugins/active.list"),
  };
  for (const std::wstring& path : paths) {
    // Measured on the absolute form, so a relative program folder is counted at its full length.
    if (AbsolutePath(path).size() > kRuntimePathMaxLength) {
      Fail("A mod path is too long. Move the installation to a shorter path.");
    }
  }
}

// What the classification of the enabled mods' files gives.
struct ModClassification {
  // A later mod overwrites an earlier one's entry, so the last enabled mod wins. BuildSharedPart
  // replaces the entry again where archives are merged.
  std::map<std::wstring, std::wstring> overlay;                    // game key -> replacing file
  // In the order of the mods, and only for archives the game itself has, since a merge needs the
  // game's archive as its base.
  std::map<std::wstring, std::vector<std::wstring>> dskLists;      // game archive key -> archives
  // On equal keys the later mod wins here as well.
  ModFileMap runtimeFiles;                                         // beside the runtime
  // The id in front keeps equally named files of two plugins apart; modsel_CheckPluginSet has
  // already refused duplicate ids.
  ModFileMap pluginFiles;                                          // id\key -> file
};

// Classifies one mod's walked files; true when the mod puts files beside the runtime.
bool ClassifyMod(const ModListEntry& entry, const PluginManifest* manifest,
                 const ModTreeFiles& files, const ModFileMap& gameMap, ModClassification* out) {
  bool hasRuntimeFiles = false;
  std::map<std::wstring, std::wstring> ownGameKeys;  // this mod's game keys -> its file
  for (const auto& [walkedKey, file] : files) {
    std::wstring key = walkedKey;
    bool game = false;
    // The longest prefix has to be tried first. With "game_files\" in front,
    // "game_files\kestrion-retail\x" would be cut to "kestrion-retail\x" and miss the game's key
    // "x".
    for (const wchar_t* prefix : {L"game_files\\kestrion-retail\\", L"kestrion-retail\\", L"game_files\\"}) {
      if (StartsWith(key, prefix)) {
        key.erase(0, std::wcslen(prefix));
        game = true;
        break;
      }
    }
    if (StartsWith(key, L"dataxbox\\") || StartsWith(key, L"movies\\") || gameMap.count(key)) {
      game = true;
    }
    // A bare archive name is moved to the archive folder, also after a prefix was cut: "town.dsk"
    // and "game_files\town.dsk" both become "dataxbox\town.dsk".
    if (key.find(L'\\') == std::wstring::npos && ExtensionOf(key) == L".dsk") {
      key = L"dataxbox\\" + key;
      game = true;
    }
    if (!game) {
      if (key == L"kestrion_velko.exe" || key == L"kestrion ashbound.exe" ||
          StartsWith(key, L"saves\\") || StartsWith(key, L"mod-saves\\")) {
        Fail("Mods may not replace the game executable or include player saves.");
      }
      // The staging step fills this folder of the runtime with plugin files and active.list, and a
      // mod's own file there could collide with them.
      if (StartsWith(key, L"plugins\\")) {
        Fail("The plugins directory is reserved for managed plugin files.");
      }
      // All non-game files of a plugin mod go below its id, except modcompatibility.ini, which
      // belongs beside the runtime.
      if (manifest && key != L"modcompatibility.ini") {
        out->pluginFiles[modsel_Utf8ToWide(manifest->id) + L"\\" + key] = file.path;
      } else {
        out->runtimeFiles[key] = file.path;
        hasRuntimeFiles = true;
      }
      continue;
    }
    if (key == L"default.xbe") {
      Fail("Mods cannot replace default.xbe: the game's code would have to be translated again, "
           "which the mod loader does not support.");
    }
    // Two files of one mod that name the same game file (one under game_files\, one not) would
    // leave the winner to the walk's order: refused, naming both.
    const auto [own, fresh] = ownGameKeys.emplace(key, file.path);
    if (!fresh) {
      throw std::runtime_error(modsel_WideToUtf8(entry.folder_name) + ": '" +
                               modsel_WideToUtf8(own->second) + "' and '" +
                               modsel_WideToUtf8(file.path) + "' both replace the game file '" +
                               modsel_WideToUtf8(key) + "'.");
    }
    out->overlay[key] = file.path;
    if (ExtensionOf(key) == L".dsk") {
      modsel_ReadDskArchive(file.path);
      // An archive the game does not have is not merged: the last mod's file is used whole.
      if (gameMap.count(key)) out->dskLists[key].push_back(file.path);
    }
  }
  return hasRuntimeFiles;
}

// Lowest byte first: 0x01020304 is written as 04 03 02 01.
void AppendU32(std::string* bytes, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes->push_back(static_cast<char>(value >> (8 * i)));
}

// Writes two bytes per character, low byte first, so the lengths in the index count characters and
// not bytes.
void AppendWide(std::string* bytes, const std::wstring& text) {
  for (wchar_t c : text) {
    bytes->push_back(static_cast<char>(c & 0xFF));
    bytes->push_back(static_cast<char>((c >> 8) & 0xFF));
  }
}

// The shared part of a cache: merged archives, the namespace tree, overlay.bin and `ready`.
void BuildSharedPart(const std::wstring& cache, const ModFileMap& gameMap,
                     ModClassification* mods) {
  // Has to run before the index is written, so that the index names the merged archive and not the
  // last mod's own.
  for (const auto& [key, archives] : mods->dskLists) {
    // A single archive needs no merge; its overlay entry already points to the mod's file.
    if (archives.size() < 2) continue;
    const std::wstring merged = modsel_JoinPath(modsel_JoinPath(cache, L"merged"), key);
    modsel_CheckPathLength(merged);
    modsel_MergeDskArchive(gameMap.at(key), archives, merged, cache);
    mods->overlay[key] = merged;
  }
  const std::wstring space = modsel_JoinPath(cache, L"namespace");
  modsel_CreateDirectories(space);
  // Four bytes of signature and four of entry count, then for each entry both lengths, the key and
  // the absolute path. Without entries the file is exactly 8 bytes, which modsel_PrepareLaunch
  // relies on.
  std::string index = "MOD1";
  AppendU32(&index, static_cast<uint32_t>(mods->overlay.size()));
  for (const auto& [key, file] : mods->overlay) {
    const std::wstring placeholder = modsel_JoinPath(space, key);
    modsel_CheckPathLength(placeholder);
    modsel_CreateParentFolders(placeholder);
    // The placeholder is empty; what matters is that the name exists in the tree.
    if (!modsel_WriteWholeFile(placeholder, {})) Fail("Cannot create mod namespace.");
    const std::wstring value = AbsolutePath(file);
    if (value.size() > kRuntimePathMaxLength) {
      Fail("A mod path is too long. Move the installation to a shorter path.");
    }
    AppendU32(&index, static_cast<uint32_t>(key.size()));
    AppendU32(&index, static_cast<uint32_t>(value.size()));
    AppendWide(&index, key);
    AppendWide(&index, value);
  }
  if (!modsel_WriteWholeFile(modsel_JoinPath(cache, L"overlay.bin"), index)) {
    Fail("Cannot write mod overlay index.");
  }
  // Must stay the last step. If anything before it fails, the marker is missing and the next
  // launch with this selection builds the shared part again.
  if (!modsel_WriteWholeFile(modsel_JoinPath(cache, L"ready"), "1\r\n")) {
    Fail("Cannot complete mod profile.");
  }
}

}  // namespace

std::shared_ptr<void> modsel_AcquireLauncherLock(const std::wstring& programFolder) {
  // Inheritable: the started game keeps its own handle to the lock for its whole life.
  SECURITY_ATTRIBUTES security = {sizeof security, nullptr, TRUE};
  // Share mode 0 makes the open handle the lock, not the file: a file left over from an earlier
  // run is simply opened again.
  HANDLE lock = CreateFileW(modsel_JoinPath(programFolder, L"mod-loader.lock").c_str(),
                            GENERIC_READ, 0, &security, OPEN_ALWAYS, FILE_ATTRIBUTE_HIDDEN, nullptr);
  if (lock == INVALID_HANDLE_VALUE) {
    Fail("Close the running game or other launcher before preparing another launch.");
  }
  // The lock is released when the last copy of this pointer goes, so the caller must keep it as
  // long as the launch needs protection.
  return std::shared_ptr<void>(lock, [](void* handle) { CloseHandle(handle); });
}

// Copies under a temporary name and then renames, so the target is either absent or complete, even
// if the process dies in between.
void modsel_CopyIfAbsent(const std::wstring& source, const std::wstring& target) {
  modsel_CheckPathLength(target);
  modsel_CreateParentFolders(target);
  // An existing target stays as it is even when the source has changed. A changed program file
  // reaches a runtime folder only through a new cache name.
  if (modsel_QueryPath(target, false, "exists").found) return;
  const std::wstring preparing = target + L".preparing";
  // FALSE allows overwriting, so a leftover `.preparing` file from an interrupted copy does no
  // harm.
  if (!CopyFileW(source.c_str(), preparing.c_str(), FALSE)) {
    modsel_ThrowFileSystemError("copy_file", source, GetLastError());
  }
  // A read-only runtime copy could never be opened for writing again, which the removal of an
  // old cache needs to tell a running game from a stopped one.
  const DWORD attributes = GetFileAttributesW(preparing.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY)) {
    SetFileAttributesW(preparing.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
  }
  // Without the replace flag the move fails if the target has appeared since the check, instead of
  // overwriting it.
  if (!MoveFileExW(preparing.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH)) {
    modsel_ThrowFileSystemError("rename", preparing, GetLastError());
  }
}

// Works in three passes: lock all old caches, bring back their settings, delete them. A cache in
// use therefore stops the call before any folder is removed. An empty `keep` spares none.
void modsel_CleanOldCaches(const std::wstring& programFolder, const std::wstring& keep) {
  const std::wstring caches = modsel_JoinPath(programFolder, L"mod-cache");
  modsel_CheckModTree(caches);
  if (!modsel_QueryPath(caches, false, "exists").found) return;
  // Only the last component is compared. If there is no separator, npos + 1 wraps to 0 and the
  // whole text is the name.
  const std::wstring keepName = keep.empty() ? L"" : keep.substr(keep.find_last_of(L"\\/") + 1);
  std::vector<std::wstring> doomed;
  std::vector<ModFileHandle> held;
  for (const auto& [name, attributes] : modsel_ListFolder(caches)) {
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY) || name == keepName || !IsDigestName(name)) {
      continue;
    }
    const std::wstring folder = modsel_JoinPath(caches, name);
    // modsel_PrepareLaunch holds the same file open without sharing while it fills a cache, so
    // this open fails during a preparation.
    ModFileHandle build = modsel_CreateFile(modsel_JoinPath(folder, L"build.lock"), GENERIC_WRITE,
                                            0, OPEN_ALWAYS, FILE_ATTRIBUTE_HIDDEN);
    if (!build.Valid()) Fail("An older mod profile is in use. Close the other launcher.");
    held.push_back(std::move(build));
    const std::wstring program = modsel_JoinPath(folder, L"runtime\\kestrion_velko.exe");
    if (modsel_IsRegularFile(program)) {
      // Caches of earlier versions may hold a read-only copy: the attribute goes first, so the
      // exclusive open below fails only while the game runs.
      const DWORD programAttributes = GetFileAttributesW(program.c_str());
      if (programAttributes != INVALID_FILE_ATTRIBUTES &&
          (programAttributes & FILE_ATTRIBUTE_READONLY)) {
        SetFileAttributesW(program.c_str(), programAttributes & ~FILE_ATTRIBUTE_READONLY);
      }
      // Windows refuses write access to the file of a running program, which makes this open a
      // test for a running game.
      ModFileHandle running = modsel_CreateFile(program, GENERIC_WRITE, 0, OPEN_EXISTING,
                                                FILE_ATTRIBUTE_NORMAL);
      if (!running.Valid()) Fail("Close the running modded game before changing profiles.");
      held.push_back(std::move(running));
    }
    doomed.push_back(folder);
  }
  for (const std::wstring& folder : doomed) modsel_SyncSettingsBack(programFolder, folder);
  // The handles were opened without sharing, so the files could not be deleted while they are
  // held.
  held.clear();
  for (const std::wstring& folder : doomed) modsel_RemoveTree(folder);
}

// The steps up to the launcher lock only read, so a refused plugin selection leaves existing
// caches untouched. A vanilla launch, or one without enabled mods, returns early with the program
// folder's own paths.
LaunchRecord modsel_PrepareLaunch(const std::wstring& programFolder,
                                  const std::wstring& gameFolder, const ModList& list,
                                  bool vanilla) {
  const std::wstring& P = programFolder;
  LaunchRecord record;
  record.exe_path = modsel_JoinPath(P, L"kestrion_velko.exe");
  record.working_folder = P;
  record.game_folder = gameFolder;
  record.save_folder = modsel_JoinPath(P, L"saves/kestrion");
  record.config_root = P;

  // Points into `list.entries` and keeps their order, which is both the load order of the plugins
  // and the order of precedence of the files.
  std::vector<const ModListEntry*> enabled;
  std::vector<PluginManifest> plugins;
  if (!vanilla) {
    for (const ModListEntry& entry : list.entries) {
      if (!entry.enabled) continue;
      enabled.push_back(&entry);
      try {
        // No manifest means an ordinary mod, which stays in `enabled` but not in `plugins`.
        if (auto manifest = modsel_ParsePluginManifest(entry.folder_path)) {
          plugins.push_back(std::move(*manifest));
        }
      } catch (const std::exception& error) {
        throw std::runtime_error(modsel_WideToUtf8(entry.folder_name) + ": " + error.what());
      }
    }
    modsel_CheckPluginSet(plugins);
    if (plugins.size() > kModMaxEnabledPlugins) {
      throw std::runtime_error(std::to_string(plugins.size()) +
                               " plugins are enabled, but the game loads at most " +
                               std::to_string(kModMaxEnabledPlugins) +
                               ". Disable some plugins and launch again.");
    }
  }
  record.launcher_lock = modsel_AcquireLauncherLock(P);
  if (vanilla || enabled.empty()) {
    modsel_CleanOldCaches(P, L"");
    return record;
  }

  const ModTreeFiles gameFiles = modsel_WalkModTreeFiles(gameFolder);
  ModFileMap gameMap;
  for (const auto& [key, file] : gameFiles) gameMap.emplace(key, file.path);

  // Two hashes with different scope: `cacheDigest` names the cache folder and covers the contents,
  // while `settings` takes only the folder names of mods with files beside the runtime.
  ModFingerprint settings = modsel_FingerprintBegin();
  ModFingerprint cacheDigest = modsel_FingerprintBegin();
  modsel_FingerprintText(settings, L"native-settings-v1");
  // Part of the hashed input: changing this text gives each selection a new folder, so caches with
  // a different layout are not reused.
  modsel_FingerprintText(cacheDigest, L"kestrion-mod-overlay-v7-plugins1-flat-dsk");
  modsel_FingerprintText(cacheDigest, AbsolutePath(gameFolder));
  modsel_FingerprintFile(cacheDigest, modsel_JoinPath(P, L"kestrion_velko.exe"));
  // Other .ini files are copied to the runtime further down but are not hashed, so editing one
  // keeps the same cache name.
  const ModFileMap runtimeList =
      ProgramFiles(P, [](const std::wstring& name, const std::wstring& extension) {
        return extension == L".dll" || name == L"modcompatibility.ini";
      });
  for (const auto& [name, file] : runtimeList) {
    modsel_FingerprintText(cacheDigest, name);
    modsel_FingerprintFile(cacheDigest, file);
  }
  const ModTreeFiles compat = modsel_WalkModTreeFiles(modsel_JoinPath(P, L"compat"));
  modsel_FingerprintWalk(cacheDigest, compat, L"compat\\");
  modsel_FingerprintWalk(cacheDigest, gameFiles, L"");

  ModClassification mods;
  for (const ModListEntry* entry : enabled) {
    // Hashed in list order, because order decides which mod wins: the same mods in another order
    // get another cache.
    modsel_FingerprintText(cacheDigest, entry->folder_name);
    const PluginManifest* manifest = nullptr;
    const std::wstring folder = AbsolutePath(entry->folder_path);
    for (const PluginManifest& plugin : plugins) {
      // Both sides are absolute paths made from the same entry's folder, so plain equality is
      // enough. No match leaves the manifest null, and the mod is treated as an ordinary one.
      if (plugin.folder == folder) manifest = &plugin;
    }
    const ModTreeFiles files = modsel_WalkModTreeFiles(entry->folder_path);
    modsel_FingerprintWalk(cacheDigest, files, L"");
    if (ClassifyMod(*entry, manifest, files, gameMap, &mods)) {
      // Switching a mod that only replaces game files on or off leaves this digest unchanged.
      modsel_FingerprintText(settings, entry->folder_name);
    }
  }
  const std::wstring settingsDigest = modsel_FingerprintEnd(settings);
  const std::wstring cache =
      modsel_JoinPath(modsel_JoinPath(P, L"mod-cache"), modsel_FingerprintEnd(cacheDigest));
  modsel_CheckPathLength(modsel_JoinPath(cache, L"namespace"));
  CheckRuntimePaths(cache);

  // Needs the finished name, so that the cache about to be used is spared.
  modsel_CleanOldCaches(P, cache);
  modsel_CreateDirectories(cache);
  // Held until the close at the end, so that a cleanup that meets this folder stops instead of
  // deleting it half filled.
  ModFileHandle buildLock = modsel_CreateFile(modsel_JoinPath(cache, L"build.lock"), GENERIC_WRITE,
                                              0, OPEN_ALWAYS, FILE_ATTRIBUTE_HIDDEN);
  if (!buildLock.Valid()) {
    Fail("This mod selection is already being prepared. Try again when that launch completes.");
  }
  const std::wstring overlayPath = modsel_JoinPath(cache, L"overlay.bin");
  // A finished cache is reused as it is. `mods.overlay` then lacks the merged paths, which does no
  // harm because overlay.bin on disk already has them.
  if (!modsel_IsRegularFile(modsel_JoinPath(cache, L"ready"))) {
    BuildSharedPart(cache, gameMap, &mods);
  }

  const std::wstring runtime = modsel_JoinPath(cache, L"runtime");
  modsel_CreateDirectories(runtime);
  // Filled in rising precedence: program files, then the compat tree, then the mods' files, each
  // replacing equal keys. The choice has to be made in the map, because modsel_CopyIfAbsent would
  // keep whichever file came first.
  ModFileMap copies = ProgramFiles(P, [](const std::wstring& name, const std::wstring& extension) {
    return name == L"kestrion_velko.exe" || extension == L".dll" || extension == L".ini";
  });
  for (const auto& [key, file] : compat) copies[L"compat\\" + key] = file.path;
  for (const auto& [key, file] : mods.runtimeFiles) copies[key] = file;
  for (const auto& [key, file] : copies) modsel_CopyIfAbsent(file, modsel_JoinPath(runtime, key));

  const std::wstring profileMarker = modsel_JoinPath(cache, L"settings-profile");
  // The switches are set only when mods replace archives of the game, no mod brings its own
  // modcompatibility.ini, and the cache has no settings profile yet.
  if (!mods.dskLists.empty() && !mods.runtimeFiles.count(L"modcompatibility.ini") &&
      !modsel_IsRegularFile(profileMarker)) {
    const std::wstring ini = modsel_JoinPath(runtime, L"modcompatibility.ini");
    if (!WritePrivateProfileStringW(L"Mods", L"extended_graphics_memory", L"1", ini.c_str()) ||
        !WritePrivateProfileStringW(L"Mods", L"expanded_world_properties", L"1", ini.c_str())) {
      Fail("Cannot configure memory capacity for the selected DSK mods.");
    }
    // With all arguments null but the file name, Windows flushes its cached copy of the ini file,
    // so that later readers see both switches.
    WritePrivateProfileStringW(nullptr, nullptr, nullptr, ini.c_str());
  }
  modsel_PrepareSettingsProfile(P, cache, runtime, settingsDigest);

  if (!plugins.empty()) {
    record.plugin_settings = AbsolutePath(modsel_JoinPath(P, L"plugin-settings"));
    modsel_CheckModTree(record.plugin_settings);
    modsel_CreateDirectories(record.plugin_settings);
    const std::wstring staged = modsel_JoinPath(runtime, L"plugins");
    for (const auto& [key, file] : mods.pluginFiles) {
      modsel_CopyIfAbsent(file, modsel_JoinPath(staged, key));
      const std::wstring name = modsel_LowerWide(key.substr(key.rfind(L'\\') + 1));
      if (!modsel_IsSettingsFile(key) || name == L"mod.ini") continue;
      const std::wstring copy = modsel_JoinPath(record.plugin_settings, key);
      modsel_CheckPathLength(copy);
      // Settings already in plugin-settings are kept, so the mod's file serves only as the initial
      // value.
      if (!modsel_IsRegularFile(copy)) modsel_CopyIfAbsent(file, copy);
    }
    std::string listText = "KESTRION_PLUGINS_1\n";
    // One id per line in load order, which modsel_CheckPluginSet has verified.
    for (const PluginManifest& plugin : plugins) listText += plugin.id + "\n";
    // The mixed separator is part of the path as the runtime is given it.
    record.plugin_list = AbsolutePath(runtime) + L"\\plugins/active.list";
    modsel_CreateParentFolders(modsel_JoinPath(runtime, L"plugins\\active.list"));
    // Written anew at each launch with plugins, unlike the staged files, which are copied only
    // when absent.
    if (!modsel_WriteWholeFile(record.plugin_list, listText)) {
      Fail("Cannot write the enabled plugin list.");
    }
  }

  // Replaces the program folder's paths set at the top, now that the runtime folder is filled.
  record.exe_path = modsel_JoinPath(runtime, L"kestrion_velko.exe");
  record.working_folder = runtime;
  record.mod_cache = modsel_JoinPath(cache, L"storage");
  // An index without entries is refused by the runtime's reader: a selection that replaces no
  // game file starts without an overlay.
  const ModPathStatus index = modsel_QueryPath(overlayPath, false, "status");
  // 8 bytes are the signature and a count of zero, so a larger file has at least one entry.
  if (index.found && index.size > 8) record.overlay_path = overlayPath;
  if (list.separate_saves) record.save_folder = modsel_JoinPath(P, L"mod-saves/kestrion");
  // Only the build lock ends here; the launcher lock goes to the caller inside the record.
  buildLock.Close();
  return record;
}

// Helpers of the launch-preparation tests.
#include "tests/setup/mod_launch_fixture.h"

#include <windows.h>

#include "tests/setup/modlib/modlib_fixtures.h"

namespace modlaunchtest {

// WriteFile takes a path below the root, so the root and its backslash are cut from the front of
// program: with the default name, mods\a becomes Kestrion Ashbound\mods\a. MakeInstall must have
// set program first; on an empty one substr throws.
bool Install::Write(const std::wstring& relative, const std::string& bytes) const {
  return root.WriteFile(program.substr(root.Path().size() + 1) + L"\\" + relative, bytes);
}

std::string Install::Read(const std::wstring& relative) const {
  return root.ReadFile(program.substr(root.Path().size() + 1) + L"\\" + relative)
      .value_or("(missing)");
}

std::string GameArchive() {
  return modlibtest::BuildArchive({{1, "asset one"}, {2, "asset two"}});
}

// Ids 1 and 2 get the new bytes in place, a higher id is appended as a third asset, and 0 leaves
// the game's archive unchanged. ModArchive(7, "new") holds assets 1, 2 and 7.
std::string ModArchive(uint64_t changedId, const std::string& bytes) {
  std::vector<modlibtest::Asset> assets = {{1, "asset one"}, {2, "asset two"}};
  for (auto& asset : assets) {
    if (asset.id == changedId) asset.bytes = bytes;
  }
  if (changedId > 2) assets.push_back({changedId, bytes});
  return modlibtest::BuildArchive(assets);
}

void MakeInstall(Install* install, const std::string& runtime, const std::wstring& programName) {
  // Both paths are set before the first file, because Path and Write build on program.
  install->program = install->root.Join(programName);
  install->game = install->Path(L"game_files\\kestrion-retail");
  if (runtime.empty()) {
    // CopyFileW creates no folders, so the program folder has to exist before the copy.
    CreateDirectoryW(install->program.c_str(), nullptr);
    CopyFileW(RuntimeStandInPath().c_str(), install->Path(L"kestrion_velko.exe").c_str(), FALSE);
  } else {
    install->Write(L"kestrion_velko.exe", runtime);
  }
  install->Write(L"modcompatibility.ini", "[Mods]\r\npermadeath=0\r\n");
  install->Write(L"helper.dll", "MZ helper");
  install->Write(L"game_files\\kestrion-retail\\default.xbe", "XBEH game");
  install->Write(L"game_files\\kestrion-retail\\dataxbox\\assets.dsk", GameArchive());
  install->Write(L"game_files\\kestrion-retail\\textures\\a.tex", "game texture");
}

ModList ListOf(const Install& install, const std::vector<std::pair<std::wstring, bool>>& mods,
               bool separateSaves) {
  ModList list;
  list.separate_saves = separateSaves;
  for (const auto& [name, enabled] : mods) {
    list.entries.push_back({name, install.Path(L"mods\\" + name), enabled});
  }
  return list;
}

std::vector<std::wstring> CacheFolders(const Install& install) {
  std::vector<std::wstring> names;
  for (const std::wstring& name : modlibtest::NamesIn(install.Path(L"mod-cache"))) {
    // The length alone picks the digest names; anything else in mod-cache is passed over.
    if (name.size() == 64) names.push_back(name);
  }
  return names;
}

void WritePluginMod(const Install& install, const std::wstring& folder, const std::string& id) {
  install.Write(L"mods\\" + folder + L"\\mod.ini",
                modlibtest::PluginSection({"id=" + id, "apiversion=1", "library=plugin.dll"}));
  install.Write(L"mods\\" + folder + L"\\plugin.dll", "MZ plugin");
}

std::wstring RuntimeStandInPath() {
  wchar_t self[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring path(self, n);
  // Keeps the folder with its last backslash. Without a backslash, npos + 1 is 0 and the bare file
  // name remains.
  return path.substr(0, path.find_last_of(L'\\') + 1) + L"kv_runtime_stand_in.exe";
}

}  // namespace modlaunchtest

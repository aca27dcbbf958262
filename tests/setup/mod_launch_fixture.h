// Helpers of the launch-preparation tests: a temporary program folder with a runtime, its files
// and an installed game; mods written below "mods"; lists of them; reading results back.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "bench/testbench.h"
#include "setup/modlib/modlib.h"

namespace modlaunchtest {

// root\Kestrion Ashbound with kestrion_velko.exe (`runtime` bytes, or a copy of the stand-in
// when `runtime` is empty), modcompatibility.ini, helper.dll, and the game in
// game_files\kestrion-retail: default.xbe, dataxbox\assets.dsk (assets 1 and 2), textures\a.tex.
struct Install {
  kvtest::TempFolder root;
  std::wstring program;
  std::wstring game;
  // Writes a file below the program folder.
  bool Write(const std::wstring& relative, const std::string& bytes) const;
  std::string Read(const std::wstring& relative) const;
  std::wstring Path(const std::wstring& relative) const { return program + L"\\" + relative; }
};
void MakeInstall(Install* install, const std::string& runtime = "runtime v1",
                 const std::wstring& programName = L"Kestrion Ashbound");

// A list of the mods below program\mods, in this order, enabled as given.
ModList ListOf(const Install& install, const std::vector<std::pair<std::wstring, bool>>& mods,
               bool separateSaves = true);

// The digest-named folders in program\mod-cache.
std::vector<std::wstring> CacheFolders(const Install& install);

// The game archive's assets and a mod's changed copy of it.
std::string GameArchive();
std::string ModArchive(uint64_t changedId, const std::string& bytes);

// A plugin mod: mod.ini with the id and a DLL.
void WritePluginMod(const Install& install, const std::wstring& folder, const std::string& id);

// Full path of the runtime stand-in built beside the tests.
std::wstring RuntimeStandInPath();

}  // namespace modlaunchtest

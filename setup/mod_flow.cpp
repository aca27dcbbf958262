// The mod flow between a verified installation and the started game: a plain launch when the
// mods folder holds no mod, otherwise the mod selector, which saves the list and launches.
#include "setup/setup.h"

#include <exception>
#include <string>
#include <utility>

#include "setup/modlib/modlib.h"

int modsel_RunModFlow(HWND owner, const std::wstring& programFolder,
                      const std::wstring& gameFolder) {
  try {
    ModList list = modsel_ReadModList(programFolder);
    if (list.entries.empty()) {
      const LaunchRecord record = modsel_PrepareLaunch(programFolder, gameFolder, list, true);
      modsel_LaunchGame(record);
      return 1;
    }
    return modsel_RunSelector(owner, programFolder, gameFolder, std::move(list)) ? 1 : 0;
  } catch (const std::exception& error) {
    // The message is narrow text, shown unchanged.
    MessageBoxA(owner, error.what(), "Kestrion Mod Loader", MB_OK | MB_ICONERROR);
    return 0;
  }
}

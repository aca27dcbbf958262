// The mod flow between a verified installation and the started game. Until the mod selector
// window exists, a mods folder that holds mods launches the selection saved in mod-loader.ini
// as it stands (the enabled mods in their saved order; new folders stay disabled).
#include "setup/setup.h"

#include <exception>
#include <string>

#include "setup/modlib/modlib.h"

namespace {

// Stands in for the selector window: launches the saved selection, modded when any mod is
// enabled, and saves the list first as the selector does before every launch attempt.
bool LaunchSavedSelection(const std::wstring& programFolder, const std::wstring& gameFolder,
                          const ModList& list) {
  modsel_WriteModList(programFolder, list);
  bool anyEnabled = false;
  for (const ModListEntry& entry : list.entries) anyEnabled = anyEnabled || entry.enabled;
  const LaunchRecord record = modsel_PrepareLaunch(programFolder, gameFolder, list, !anyEnabled);
  modsel_LaunchGame(record);
  return true;
}

}  // namespace

int modsel_RunModFlow(HWND owner, const std::wstring& programFolder,
                      const std::wstring& gameFolder) {
  try {
    const ModList list = modsel_ReadModList(programFolder);
    if (list.entries.empty()) {
      const LaunchRecord record = modsel_PrepareLaunch(programFolder, gameFolder, list, true);
      modsel_LaunchGame(record);
      return 1;
    }
    return LaunchSavedSelection(programFolder, gameFolder, list) ? 1 : 0;
  } catch (const std::exception& error) {
    // The message is narrow text, shown unchanged.
    MessageBoxA(owner, error.what(), "Kestrion Mod Loader", MB_OK | MB_ICONERROR);
    return 0;
  }
}

int modsel_PreviewSelector(const std::wstring& pngPath) {
  return 0;
}

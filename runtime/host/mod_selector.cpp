// The hand-off to the mod selector: when the runtime is started directly (not by the selector)
// and a mods folder beside it holds a mod, it starts "Kestrion Ashbound.exe" instead of the game.
#include <cwchar>

#include "runtime/host/startup_internal.h"

namespace {

// True when "<folder>\mods\*" lists at least one subfolder other than "." and "..".
bool ModsFolderHoldsSubfolder(const std::wstring& programFolder) {
  wchar_t pattern[kStartupPathCapacity];
  const int formed =
      std::swprintf(pattern, kStartupPathCapacity, L"%ls\\mods\\*", programFolder.c_str());
  // A path too long for the buffer counts as having no mods, so the game starts normally.
  if (formed < 0 || formed >= static_cast<int>(kStartupPathCapacity)) return false;
  WIN32_FIND_DATAW entry;
  HANDLE search = FindFirstFileW(pattern, &entry);
  if (search == INVALID_HANDLE_VALUE) return false;
  bool found = false;
  do {
    // The attributes are a bit set, so the directory bit is masked out: a read-only folder, 0x11,
    // still counts. Plain files do not.
    if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
        std::wcscmp(entry.cFileName, L".") != 0 && std::wcscmp(entry.cFileName, L"..") != 0) {
      found = true;
    }
  } while (!found && FindNextFileW(search, &entry));
  FindClose(search);
  return found;
}

}  // namespace

// Returns 0 when there is no hand-off, 1 when the selector was started and -1 when it was due but
// could not start.
int host_LaunchModSelector() {
  if (host_ReadEnvironment("KESTRION_MOD_BOOTSTRAPPED").has_value() ||
      host_ReadEnvironment("KESTRION_TEST_ISOLATE_INPUT").has_value()) {
    return 0;
  }
  wchar_t module[kStartupPathCapacity];
  const DWORD length = GetModuleFileNameW(nullptr, module, kStartupPathCapacity);
  // A truncated path is reported as a length equal to the capacity, so it is rejected here too.
  if (length == 0 || length >= kStartupPathCapacity) return 0;
  const std::wstring modulePath(module, length);
  const size_t cut = modulePath.rfind(L'\\');
  if (cut == std::wstring::npos) return 0;
  const std::wstring programFolder = modulePath.substr(0, cut);
  if (!ModsFolderHoldsSubfolder(programFolder)) return 0;

  const std::wstring selector = programFolder + L"\\Kestrion Ashbound.exe";
  // CreateProcessW may write to its command line, hence an array and not a constant string. The
  // quotes keep the space in the file name from splitting the first argument; the extra room
  // covers them.
  wchar_t commandLine[kStartupPathCapacity + 4];
  const int formed =
      std::swprintf(commandLine, kStartupPathCapacity + 4, L"\"%ls\"", selector.c_str());
  if (selector.size() >= kStartupPathCapacity || formed < 0 ||
      formed >= static_cast<int>(kStartupPathCapacity + 4)) {
    return -1;
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(selector.c_str(), commandLine, nullptr, nullptr, FALSE, 0, nullptr,
                      programFolder.c_str(), &startup, &process)) {
    host_ShowStartupError(
        "The mod selector could not start. Keep Kestrion Ashbound.exe alongside the game "
        "executable.",
        "Kestrion");
    return -1;
  }
  // Closing these handles does not end the selector; it runs on without being waited for.
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return 1;
}

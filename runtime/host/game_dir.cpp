// The game folder and the save folder: the probe of a candidate folder, the search of the working
// folder, the program folder and its parents, the save folder derived from the installation root
// and the replacements the environment asks for.
#include <cstdio>
#include <cstring>

#include "runtime/host/startup_internal.h"

HostStartupState host_Startup;

namespace {

// Copies a text into a start-up buffer; false (buffer unchanged) when it does not fit.
bool CopyFitting(char (&target)[kStartupPathCapacity], const std::string& text) {
  if (text.size() >= kStartupPathCapacity) return false;
  std::memcpy(target, text.c_str(), text.size() + 1);
  return true;
}

// The installation root of a full game-folder path is that path without its last two
// components; "saves\kestrion" below it is the save folder. Nothing changes when the path has
// fewer than two separators or the result does not fit.
void DeriveSaveFolder(std::string fullPath) {
  while (fullPath.size() > 3 && fullPath.back() == '\\') fullPath.pop_back();
  const size_t last = fullPath.rfind('\\');
  if (last == std::string::npos || last == 0) return;
  const size_t secondLast = fullPath.rfind('\\', last - 1);
  if (secondLast == std::string::npos) return;
  const std::string saveFolder = fullPath.substr(0, secondLast) + "\\" + kStartupSaveFolder;
  if (CopyFitting(host_Startup.saveFolderText, saveFolder)) {
    host_Startup.saveFolder = host_Startup.saveFolderText;
  }
}

// The folder above `folder`, or nullopt when none remains or only a drive root would remain
// (a drive root itself is never searched).
std::optional<std::string> ParentFolder(const std::string& folder) {
  const size_t last = folder.rfind('\\');
  if (last == std::string::npos || last == 0) return std::nullopt;
  if (last == 2 && folder[1] == ':') return std::nullopt;
  return folder.substr(0, last);
}

bool IsDriveRoot(const std::string& folder) {
  return folder.size() == 2 && folder[1] == ':';
}

}  // namespace

std::optional<std::string> host_ReadEnvironment(const char* name) {
  char small[kStartupPathCapacity];
  SetLastError(ERROR_SUCCESS);  // an empty value also reads as 0 characters, without an error
  DWORD length = GetEnvironmentVariableA(name, small, sizeof small);
  if (length == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  if (length < sizeof small) return std::string(small, length);
  std::string value(length, '\0');
  length = GetEnvironmentVariableA(name, value.data(), length);
  if (length == 0 || length >= value.size()) return std::nullopt;
  value.resize(length);
  return value;
}

bool host_EnvironmentNonEmpty(const char* name) {
  const std::optional<std::string> value = host_ReadEnvironment(name);
  return value.has_value() && !value->empty();
}

std::optional<std::string> host_ModuleFileName() {
  char path[kStartupPathCapacity];
  const DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
  if (length == 0 || length >= sizeof path) return std::nullopt;
  return std::string(path, length);
}

bool host_ProbeGameDir(const char* folder) {
  if (folder == nullptr || folder[0] == '\0') return false;
  char xbePath[kStartupPathCapacity];
  const int formed = std::snprintf(xbePath, sizeof xbePath, "%s\\default.xbe", folder);
  if (formed < 0 || formed >= static_cast<int>(sizeof xbePath)) return false;
  const DWORD attributes = GetFileAttributesA(xbePath);
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return false;
  }
  char fullPath[kStartupPathCapacity];
  const DWORD length = GetFullPathNameA(folder, sizeof fullPath, fullPath, nullptr);
  if (length == 0 || length >= kStartupPathCapacity) return false;  // at most 259 characters
  std::memcpy(host_Startup.gameFolderText, fullPath, length + 1);
  host_Startup.gameFolder = host_Startup.gameFolderText;
  DeriveSaveFolder(std::string(fullPath, length));
  return true;
}

const char* host_ResolveSaveDir(const char* folder) {
  static std::string testSaveFolder;
  const std::optional<std::string> isolate = host_ReadEnvironment("KESTRION_TEST_ISOLATE_INPUT");
  if (isolate.has_value() && !isolate->empty() && (*isolate)[0] != '0') {
    const std::optional<std::string> testFolder = host_ReadEnvironment("KESTRION_TEST_SAVE_DIR");
    if (testFolder.has_value() && !testFolder->empty()) {
      testSaveFolder = *testFolder;
      return testSaveFolder.c_str();
    }
  }
  return folder;
}

void host_ResolveGameFolders() {
  const std::optional<std::string> named = host_ReadEnvironment("KESTRION_GAME_DIR");
  if (named.has_value() && !named->empty()) {
    if (!host_ProbeGameDir(named->c_str())) {
      // The raw value stands; loading default.xbe then fails with its own message.
      host_Startup.rawGameFolder = *named;
      host_Startup.gameFolder = host_Startup.rawGameFolder.c_str();
    }
  } else if (!host_ProbeGameDir(kStartupGameSubfolder)) {
    const std::optional<std::string> module = host_ModuleFileName();
    const size_t cut = module.has_value() ? module->rfind('\\') : std::string::npos;
    if (cut != std::string::npos) {
      std::optional<std::string> folder = module->substr(0, cut);
      for (int searched = 0; folder.has_value() && searched < kStartupSearchFolders; ++searched) {
        if (IsDriveRoot(*folder)) break;
        const std::string candidate = *folder + "\\" + kStartupGameSubfolder;
        if (candidate.size() < kStartupPathCapacity && host_ProbeGameDir(candidate.c_str())) break;
        folder = ParentFolder(*folder);
      }
    }
  }

  const std::optional<std::string> saveOverride = host_ReadEnvironment("KESTRION_SAVE_DIR");
  if (saveOverride.has_value() && !saveOverride->empty()) {
    host_Startup.overrideSaveFolder = *saveOverride;
    host_Startup.saveFolder = host_Startup.overrideSaveFolder.c_str();
  }
}

const char* host_GameDir() {
  return host_Startup.gameFolder;
}
const char* host_SaveDir() {
  return host_Startup.saveFolder;
}

void host_ResetStartupFolders() {
  host_Startup.gameFolder = kStartupGameFolder;
  host_Startup.saveFolder = kStartupSaveFolder;
  host_Startup.gameFolderText[0] = '\0';
  host_Startup.saveFolderText[0] = '\0';
  host_Startup.rawGameFolder.clear();
  host_Startup.overrideSaveFolder.clear();
}

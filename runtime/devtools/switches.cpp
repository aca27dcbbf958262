// The developer switch file: developer.ini, section [Developer], read with the profile reader.
#include "runtime/devtools/devtools.h"

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cwchar>

#include "runtime/options/options.h"

namespace {

constexpr DWORD kConfigRootLimit = 245;  // longest KESTRION_CONFIG_ROOT value that is used
constexpr DWORD kPathLimit = MAX_PATH - 1;

// "%s\\developer.ini" in the configuration folder; false when the path cannot be built.
bool DeveloperIniPath(wchar_t (&path)[MAX_PATH]) {
  wchar_t folder[MAX_PATH];
  DWORD length = GetEnvironmentVariableW(L"KESTRION_CONFIG_ROOT", folder, MAX_PATH);
  if (length == 0 || length > kConfigRootLimit) {
    length = GetModuleFileNameW(nullptr, folder, MAX_PATH);
    if (length == 0 || length > kPathLimit) return false;
    wchar_t* slash = std::wcsrchr(folder, L'\\');
    if (slash == nullptr) return false;
    *slash = L'\0';
  }
  const int written = std::swprintf(path, MAX_PATH, L"%ls\\developer.ini", folder);
  return written > 0 && written <= static_cast<int>(kPathLimit);
}

}  // namespace

int devtools_ReadDeveloperSwitch(const wchar_t* key) {
  wchar_t path[MAX_PATH];
  if (key == nullptr || !DeveloperIniPath(path)) return 0;
  // The value's whole text, read as the options store reads its numbers: the profile reader's
  // own integer read keeps only 32 bits, so 4294967297 would read as 1.
  int64_t value = 0;
  const std::wstring text = options_ReadProfileText(L"Developer", key, path);
  return options_ParseWholeNumber(text.c_str(), &value) && value == 1 ? 1 : 0;
}

int devtools_MenuEnabled() {
  static std::atomic<int> cached{-1};
  int value = cached.load(std::memory_order_acquire);
  if (value < 0) {
    value = devtools_ReadDeveloperSwitch(L"developer_menu");
    cached.store(value, std::memory_order_release);
  }
  return value;
}

int devtools_LoggingEnabled() {
  return devtools_ReadDeveloperSwitch(L"logging");
}

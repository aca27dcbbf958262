// Figures of the control bindings' file: loading the controls from an empty file (with the
// migrations' writes) and from a full one, the same full file read one key at a time as the
// plain private-profile way would, and the save of one row. Prints the median of five runs.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_clock.h"
#include "runtime/input/input.h"
#include "runtime/options/options.h"

namespace {

std::wstring folder;
std::wstring ini;

bool WriteIni(const std::string& text) {
  HANDLE file = CreateFileW(ini.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(file);
  return written == text.size();
}

// Every key a load reads, at the current file versions.
std::string FullIni() {
  std::string text =
      "[Controls]\r\nKeyboardDefaultsVersion=2\r\nScopeBindingsVersion=1\r\n"
      "MenuBindingsVersion=4\r\nMouseAim=1\r\nMouseSensitivity=7\r\nInvertMouseY=0\r\n"
      "AimAssist=1\r\nAllowSharedInputs=1\r\n";
  for (const char* device : {"Keyboard", "Gamepad"}) {
    for (int row = 1; row <= kBindingRowCount; ++row) {
      text += "[" + std::string(device) + "." + std::to_string(row) + "]\r\n";
      for (int action = 0; action < kBindingActionCount; ++action) {
        text += "Action" + std::to_string(action) + "=" + std::to_string(action % 20 + 1) + "\r\n";
      }
    }
  }
  return text;
}

// Milliseconds of `work` alone (the file is laid anew by `prepare` before each run), the median
// of five runs.
template <typename Prepare, typename Work>
double MedianMs(Prepare prepare, Work work) {
  return kvbench::MedianMilliseconds(5, prepare, work);
}

void Forget() {
  input_ControlsUnload();
}

}  // namespace

int main() {
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  folder = std::wstring(temp) + L"kv_input_bindings_bench_" + std::to_wstring(GetCurrentProcessId());
  if (!CreateDirectoryW(folder.c_str(), nullptr)) return 1;
  ini = folder + L"\\kestrion_velko.ini";
  SetEnvironmentVariableW(L"KESTRION_CONFIG_ROOT", folder.c_str());
  options_Load();  // the options own the path; only the controls are timed
  const std::string full = FullIni();

  const double empty = MedianMs([] { WriteIni(""), Forget(); }, [] { input_ControlsLoad(nullptr); });
  std::printf("controls load, empty file (version keys and migrations written): %.2f ms\n", empty);
  const double migrated = MedianMs([] { Forget(); }, [] { input_ControlsLoad(nullptr); });
  std::printf("controls load, file of an earlier run (nothing to migrate): %.2f ms\n", migrated);
  const double fullLoad =
      MedianMs([&] { WriteIni(full), Forget(); }, [] { input_ControlsLoad(nullptr); });
  std::printf("controls load, full file (%d binding keys): %.2f ms\n",
              2 * kBindingRowCount * kBindingActionCount, fullLoad);
  // The same keys read one private-profile call each, for comparison with the section reads.
  volatile uint32_t sink = 0;
  const double perKey = MedianMs([&] { WriteIni(full); }, [&] {
    uint32_t sum = 0;
    for (const wchar_t* device : {L"Keyboard", L"Gamepad"}) {
      for (int row = 1; row <= kBindingRowCount; ++row) {
        const std::wstring section = std::wstring(device) + L"." + std::to_wstring(row);
        for (int action = 0; action < kBindingActionCount; ++action) {
          const std::wstring key = L"Action" + std::to_wstring(action);
          sum += GetPrivateProfileIntW(section.c_str(), key.c_str(), 0, ini.c_str());
        }
      }
    }
    sink = sink + sum;
  });
  std::printf("full file read one key a call (GetPrivateProfileIntW): %.2f ms\n", perKey);
  const double rowSave = MedianMs([&] { WriteIni(full), Forget(), input_ControlsLoad(nullptr); },
                                  [] { input_SaveRowBindings(); });
  std::printf("row save (26 keys): %.2f ms\n", rowSave);

  // A 10 MB file (one large section of other keys) that needs every migration: its load writes
  // once, beside the load of the same file migrated (reads only) and one profile write of it.
  const std::string large = "[Other]\r\nPadding=" + std::string(10 << 20, 'p') + "\r\n";
  const double largeLoad =
      MedianMs([&] { WriteIni(large), Forget(); }, [] { input_ControlsLoad(nullptr); });
  const double largeMigrated = MedianMs([] { Forget(); }, [] { input_ControlsLoad(nullptr); });
  // How many keys such a load writes: each was one profile write of the whole file before.
  const std::string migratedText = [&] {
    std::string text;
    HANDLE file = CreateFileW(ini.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return text;
    text.resize(large.size() + 4096);
    DWORD read = 0;
    ReadFile(file, text.data(), static_cast<DWORD>(text.size()), &read, nullptr);
    CloseHandle(file);
    text.resize(read);
    return text;
  }();
  int keysWritten = 0;
  for (size_t at = large.size(); at < migratedText.size(); ++at) {
    if (migratedText[at] == '=') ++keysWritten;
  }
  const double largeWrite =
      MedianMs([] {}, [] { input_SaveControlValue("Controls", "MouseSensitivity", 7); });
  const double largeFirstRead = MedianMs([&] { WriteIni(large); }, [&] {
    GetPrivateProfileIntW(L"Controls", L"MouseAim", 0, ini.c_str());
  });
  // The least a load that writes can cost: the file's bytes read once and written once.
  std::string bytes;
  const double largeBytes = MedianMs([&] { WriteIni(large); }, [&] {
    HANDLE file = CreateFileW(ini.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    bytes.resize(large.size());
    DWORD read = 0;
    ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr);
    CloseHandle(file);
    WriteIni(bytes);
  });
  std::printf("controls load, 10 MB file with every migration, its %d keys in one rewrite: %.1f ms "
              "(the same file migrated: %.1f ms; its bytes read and written once: %.1f ms; the "
              "first profile read of the file as written: %.1f ms; one profile write of it: "
              "%.1f ms, %d of them: %.0f ms)\n",
              keysWritten, largeLoad, largeMigrated, largeBytes, largeFirstRead, largeWrite,
              keysWritten, largeWrite * keysWritten);

  DeleteFileW(ini.c_str());
  RemoveDirectoryW(folder.c_str());
  return 0;
}

// Figures of the options page: the texts of its 15 items as the game's menu paint asks for them
// every frame (beside a 60 Hz frame's time), and an APPLY of one changed option with its save
// (beside the save alone of the same change). Medians of several runs.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "bench/bench_clock.h"
#include "runtime/options/options.h"

int main() {
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  const std::wstring folder =
      std::wstring(temp) + L"kv_menu_bench_" + std::to_wstring(GetCurrentProcessId());
  if (!CreateDirectoryW(folder.c_str(), nullptr)) return 1;
  SetEnvironmentVariableW(L"KESTRION_CONFIG_ROOT", folder.c_str());
  options_Load();
  options_Save();  // the file exists before anything is timed

  volatile uint32_t sink = 0;
  const double pageSeconds = kvbench::MedianSecondsPerCall(
      20000,
      [](uint32_t) {
        uint32_t length = 0;
        for (MenuItemId id : kOptionsPageItems) {
          const char* text = options_MenuItemText(id);
          if (text != nullptr) length += static_cast<uint32_t>(text[0]);
        }
        return length;
      },
      sink);
  std::printf("options page texts, 15 items: %.2f us per page (a 60 Hz frame: 16667 us)\n",
              pageSeconds * 1e6);

  // Both write a changed frame cap, so that the file's bytes change in each run of either.
  const double apply = kvbench::MedianMilliseconds(
      21, [] { options_MenuItemChange(kMenuItemFpsCap, 1); },
      [&] { sink = sink + options_Apply(); });
  const double save = kvbench::MedianMilliseconds(
      21,
      [] {
        OptionValues& applied = options_State()->applied;
        applied.fpsCap = (applied.fpsCap + 1) % 5;
      },
      [] { options_Save(); });
  std::printf("APPLY of one changed option with its save: %.3f ms (the save alone: %.3f ms)\n",
              apply, save);

  DeleteFileW((folder + L"\\kestrion_velko.ini").c_str());
  RemoveDirectoryW(folder.c_str());
  return sink == 0xFFFFFFFF ? 2 : 0;
}

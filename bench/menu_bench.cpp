// Figures of the host's menu pages: the texts of the options page's 15 items as the game's menu
// paint asks for them every frame (beside a 60 Hz frame's time), an APPLY of one changed option
// with its save (beside the save alone of the same change), and a rebind on the controls page
// with its row save (beside the row save alone). Medians of several runs.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "bench/bench_clock.h"
#include "runtime/input/input.h"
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

  // The rebind list of ON FOOT on the keyboard; each rebind of JUMP takes the other of two keys,
  // so that the row's bytes change in each run of either.
  input_ControlsLoad(nullptr);
  constexpr uint32_t kJump = 9;
  uint16_t key = 'H';
  const double rebind = kvbench::MedianMilliseconds(
      21,
      [&] {
        // The page anew (no release wait of the last rebind), the rebind list, and JUMP, which
        // stands on the third page of ON FOOT at its last place.
        input_CloseControlsMenu();
        input_OpenControlsMenu();
        input_ControlsMenuInput(5, kMenuKindConfirm, 1);  // REBIND CONTROLS
        while (input_RowActionAt(3) != static_cast<int32_t>(kJump)) {
          input_ControlsMenuInput(static_cast<uint32_t>(input_RowActionCount() + 2),
                                  kMenuKindRight, 1);
        }
        input_ControlsMenuInput(5, kMenuKindConfirm, 1);
        key = key == 'H' ? 'U' : 'H';
      },
      [&] { input_AssignBinding(key); });
  // Each run rebound JUMP (the last one to `key`), so each timed its row save.
  if (input_Bindings()->values[0][kRowOnFoot][kJump] != key) return 3;
  const double rowSave = kvbench::MedianMilliseconds(
      21,
      [] {
        uint16_t& jump = input_Bindings()->values[0][kRowOnFoot][kJump];
        jump = jump == 'H' ? 'U' : 'H';
      },
      [] { input_SaveRowBindings(); });
  std::printf("rebind with its row save: %.3f ms (the row save alone: %.3f ms)\n", rebind, rowSave);
  input_CloseControlsMenu();

  DeleteFileW((folder + L"\\kestrion_velko.ini").c_str());
  RemoveDirectoryW(folder.c_str());
  return sink == 0xFFFFFFFF ? 2 : 0;
}

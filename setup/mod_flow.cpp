// The mod flow's and the mod selector's place in the setup program. They come with the mod
// selector; until then the flow never launches the game and the selector preview is never
// written, which the entry turns into its "not launched" and "not written" exit codes.
#include "setup/setup.h"

int modsel_RunModFlow(HWND owner, const std::wstring& programFolder,
                      const std::wstring& gameFolder) {
  return 0;
}

int modsel_PreviewSelector(const std::wstring& pngPath) {
  return 0;
}

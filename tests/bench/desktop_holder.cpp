// Holds Wine's desktop process for a whole test run. The first program that makes a window
// makes Wine start that process, which then inherits the program's output streams and keeps
// them open for a while after the last window closes, so the test that happened to be first
// waits on its pipe. tools/ctest.sh starts this holder first, detached from every stream: the
// desktop starts here, and lives until the run ends (the wineserver is stopped then).
#include <windows.h>

#include <cstdio>

int wmain(int argc, wchar_t** argv) {
  // A window of our own (never shown) makes sure the desktop is up, not only looked up.
  HWND window = CreateWindowExW(0, L"STATIC", L"kv desktop holder", WS_POPUP, 0, 0, 1, 1, nullptr,
                                nullptr, GetModuleHandleW(nullptr), nullptr);
  if (GetDesktopWindow() == nullptr || window == nullptr) return 1;
  // The ready file tells the script that the desktop is up.
  if (argc > 1) {
    HANDLE ready = CreateFileW(argv[1], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (ready != INVALID_HANDLE_VALUE) CloseHandle(ready);
  }
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
  return 0;
}

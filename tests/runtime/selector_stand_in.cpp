// A stand-in for the setup program in the mod-selector hand-off tests: it writes its command line
// into "selector-started.txt" in its working folder, so a test sees that, how and where it ran.
#include <windows.h>

#include <cstdio>

int main() {
  FILE* marker = std::fopen("selector-started.txt", "wb");
  if (marker == nullptr) return 1;
  std::fputs(GetCommandLineA(), marker);
  std::fclose(marker);
  return 0;
}

// Kestrion Ashbound.exe, the setup program (GUI subsystem): setup_WinMain over the setup library.
// The program's whole command line goes to the entry, which splits it by the Windows rules.
#include "setup/setup.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR, int showCommand) {
  return setup_WinMain(instance, previous, GetCommandLineW(), showCommand);
}

// kestrion_velko: the game runtime's console program. It hands the translated module's function
// table to the core (the module lies above every library, so only the program names it); the
// rest happens in host_ProgramMain.
#include "runtime/core/core.h"
#include "runtime/host/host.h"

int main(int argc, char** argv) {
  guest_SetFunctionTable(&GuestFunctionTable);
  return host_ProgramMain(argc, argv);
}

// kestrion_velko: the game runtime's console program. Everything happens in host_ProgramMain.
#include "runtime/host/host.h"

int main(int argc, char** argv) {
  return host_ProgramMain(argc, argv);
}

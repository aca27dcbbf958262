// The guest as the runtime lays it out, for the hooks' child cases that need the real arena:
// guest memory mapped with the fixture image, the game's heap handle, a stack, and the mod
// settings of a modcompatibility.ini written into the working folder.
#pragma once

#include <string>
#include <vector>

#include "bench/testbench.h"

namespace kvtest {

// Runs a child case in a fresh temporary working folder (its settings file lands there), which
// is removed again after the run.
ChildResult RunChildInTempFolder(const std::string& caseName, const std::vector<EnvChange>& env = {});

// False when the memory layout or the settings file could not be made. A null `settings` loads
// no settings file.
bool StartHookGuest(const char* settings);

}  // namespace kvtest

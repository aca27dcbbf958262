// The guest as the runtime lays it out, for the hooks' child cases that need the real arena:
// guest memory mapped with the fixture image, the game's heap handle, a stack, and the mod
// settings of a modcompatibility.ini written into the working folder.
#pragma once

namespace kvtest {

// False when the memory layout or the settings file could not be made. A null `settings` loads
// no settings file.
bool StartHookGuest(const char* settings);

}  // namespace kvtest

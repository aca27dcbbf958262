// What the movie stage hook and the movie decoder's diagnostics share.
#pragma once

#include <cstdint>

// Decoded frames: counted at every before-decode stage of the movie hook while the movie trace
// runs; the frame-decode dump and the decode timing read it.
extern uint32_t hook_MovieDecodeFrames;

// GPU emulation: what the presentation settings push to the translator.
#pragma once

#include <cstdint>

// 0 off, 1 authentic, 2 unfiltered.
void nv2a_SetHazeMode(int mode);
// The host size the translator renders the guest's 640 x 480 surfaces at.
void nv2a_SetInternalResolution(uint32_t width, uint32_t height);

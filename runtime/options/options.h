// Options: the applied values of kestrion_velko.ini, read by the presentation apply.
#pragma once

#include <cstdint>

// The applied frame-rate cap: 30, 60, 90 or 120, or 0 when uncapped.
int options_FpsCapValue();
int options_VSync();
int options_Anisotropic16x();
// 0 off, 1 authentic, 2 unfiltered.
int options_HazeMode();
// 0 for 4:3, 1 to 3 for 16:9, 16:10 and 21:9.
int options_AspectRatio();
void options_AspectRatioFraction(uint32_t* numerator, uint32_t* denominator);
void options_OutputResolution(uint32_t* width, uint32_t* height);
void options_InternalRenderSize(uint32_t* width, uint32_t* height);
// 0 windowed, 1 borderless, 2 full screen.
int options_DisplayMode();

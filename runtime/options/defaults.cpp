// Until the options page and its ini exist, every accessor reports the values a fresh
// installation applies: 30 frames per second, no v-sync or anisotropy, haze off, the console's
// 4:3 picture at 640 x 480, windowed.
#include "runtime/options/options.h"

int options_FpsCapValue() {
  return 30;
}
int options_VSync() {
  return 0;
}
int options_Anisotropic16x() {
  return 0;
}
int options_HazeMode() {
  return 0;
}
int options_AspectRatio() {
  return 0;
}
void options_AspectRatioFraction(uint32_t* numerator, uint32_t* denominator) {
  *numerator = 4;
  *denominator = 3;
}
void options_OutputResolution(uint32_t* width, uint32_t* height) {
  *width = 640;
  *height = 480;
}
void options_InternalRenderSize(uint32_t* width, uint32_t* height) {
  *width = 640;
  *height = 480;
}
int options_DisplayMode() {
  return 0;
}

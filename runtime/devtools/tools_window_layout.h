// The tools window's geometry as data (see tools_window_layout.cpp).
#pragma once

#include <cstdint>

#include "runtime/devtools/devtools.h"

inline constexpr int32_t kDevToolsWidth = 980;  // the window at 100 %
inline constexpr int32_t kDevToolsHeight = 650;
inline constexpr uint32_t kDevToolsControlCount = 38;

// Ids of the statics, which the window keeps apart from the numbered controls.
inline constexpr int32_t kDevDetailsId = 201;
inline constexpr int32_t kDevStatusId = 202;
inline constexpr int32_t kDevAndId = 203;
inline constexpr int32_t kDevAreId = 204;
inline constexpr int32_t kDevRelationsHelpId = 205;
inline constexpr int32_t kDevProvinceLineId = 206;
inline constexpr int32_t kDevMissionHelpId = 207;

enum DevControlClass : uint8_t {
  kDevClassEdit,
  kDevClassDropDown,
  kDevClassList,
  kDevClassStatic,
  kDevClassOwnerButton,
  kDevClassCheckBox,
};
inline constexpr uint32_t kDevVerticalScroll = 1;

// A length of the layout at 100 %: constant + width W + height H + d D + halfWidth (W - 244) / 2,
// with W and H the client size at 100 % and D = (3W - 582) / 5.
struct DevLength {
  int32_t constant, width, height, d, halfWidth;
};

struct DevToolsControlRow {
  int32_t id;
  DevControlClass kind;
  uint32_t flags;     // kDevVerticalScroll
  const char* text;   // null: filled by the window
  uint32_t pages;     // bit p: shown on page p
  DevLength rect[4];  // x, y, width, height
};

// Row i of the control table in creation order (null beyond), and the row of a control id (-1).
const DevToolsControlRow* devtools_ToolsControlRow(uint32_t index);
int32_t devtools_ToolsControlIndex(int32_t id);
// A 100 % length at a scale percent (MulDiv's rounding).
int32_t devtools_Scaled(int32_t value, int32_t scale);
int32_t devtools_EvaluateLength(const DevLength& length, int32_t width, int32_t height);
// Control i's rectangle at 100 % for a client of width x height at 100 %.
DevToolsRect devtools_ToolsControlRect(uint32_t index, int32_t width, int32_t height);
// The scale percent for the game window's horizontal DPI and its monitor's work area: the DPI's,
// shrunk so that the window fits the work area with 24 pixels to spare, never below 50.
int32_t devtools_ToolsWindowScale(int32_t dpi, int32_t workWidth, int32_t workHeight);
// Where the window opens: 35 x 65 (scaled) past the game window's corner, kept in the work area.
void devtools_ToolsWindowPosition(const DevToolsRect& game, const DevToolsRect& work, int32_t scale,
                                  int32_t* x, int32_t* y);

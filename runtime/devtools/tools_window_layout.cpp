// The tools window's geometry as data: its controls in creation (and tab) order, the layout of
// every child as linear forms of the client size, the scale and the opening position. Plain
// arithmetic without the platform, so tests check it row by row.
#include "runtime/devtools/tools_window_layout.h"

namespace {

// One length: k + w W + h H + d D + half (W - 244) / 2, in 100 % units.
constexpr DevLength L(int32_t k, int32_t w = 0, int32_t h = 0, int32_t d = 0, int32_t half = 0) {
  return {k, w, h, d, half};
}
// E = D + 178 and C = W - 194 - D - 12.
constexpr DevLength kE = L(178, 0, 0, 1);
// The D terms cancel, so kE + kC = W - 28: this column ends 28 short of the client's right edge
// however the split falls. At W = 980, D is 471, so it starts at 649 and is 303 wide.
constexpr DevLength kC = L(-206, 1, 0, -1);

// The union of the four page bits below. A control shared by all the pages carries this mask, so a
// fifth page would need its bit added here as well.
constexpr uint32_t kPagesAll = 0xF;
constexpr uint32_t kPage0 = 1, kPage1 = 2, kPage2 = 4, kPage3 = 8;

const char kMissionHelp[] =
    "Select a faction and mission in the current province. Travel first to select missions in "
    "the other province.\r\n\r\nMission selection uses the original developer skip route and "
    "changes the active campaign state. Use a test save.\r\n\r\nProvince travel requires no "
    "active contract and uses the normal Allied arrival point. Free Cam and time controls reset "
    "when a transition starts.";

// Creation order is the tab order. Rectangles at 100 %; drop-down heights are their open height.
// clang-format off
const DevToolsControlRow kControls[] = {
    {101, kDevClassEdit, 0, nullptr, kPage0 | kPage2, {L(170), L(78), L(-194, 1), L(32)}},
    {102, kDevClassDropDown, kDevVerticalScroll, nullptr, kPage0 | kPage2,
     {L(170), L(124), L(-8, 0, 0, 1), L(250)}},
    {103, kDevClassDropDown, kDevVerticalScroll, nullptr, kPage0,
     {L(170, 0, 0, 1), L(124), L(-194, 1, 0, -1), L(250)}},
    {104, kDevClassList, kDevVerticalScroll, nullptr, kPage0 | kPage2,
     {L(170), L(169), L(-8, 0, 0, 1), L(-241, 0, 1)}},
    {kDevDetailsId, kDevClassStatic, 0, nullptr, kPage0 | kPage2,
     {kE, L(177), L(-210, 1, 0, -1), L(-411, 0, 1)}},
    {105, kDevClassOwnerButton, 0, "Spawn", kPage0 | kPage2, {kE, L(-100, 0, 1), kC, L(38)}},
    {kDevStatusId, kDevClassStatic, 0, nullptr, kPagesAll,
     {L(170), L(-46, 0, 1), L(-194, 1), L(32)}},
    {108, kDevClassCheckBox, 0, "Close after spawning", kPage0 | kPage2,
     {kE, L(-139, 0, 1), kC, L(26)}},
    {106, kDevClassOwnerButton, 0, "Close", kPagesAll, {L(-88, 1), L(15), L(66), L(30)}},
    {107, kDevClassOwnerButton, 0, "Bookmark log", kPagesAll, {L(20), L(268), L(130), L(36)}},
    {109, kDevClassOwnerButton, 0, "Inspect last spawn", kPagesAll,
     {L(20), L(314), L(130), L(36)}},
    {110, kDevClassCheckBox, 0, "Free Cam (F11)", kPagesAll, {L(20), L(360), L(130), L(28)}},
    {111, kDevClassCheckBox, 0, "FPS / Frametime", kPagesAll, {L(20), L(397), L(145), L(28)}},
    {112, kDevClassOwnerButton, 0, "Vehicles", kPagesAll, {L(20), L(76), L(130), L(32)}},
    {113, kDevClassOwnerButton, 0, "Missions / Travel", kPagesAll,
     {L(20), L(154), L(130), L(32)}},
    {119, kDevClassOwnerButton, 0, "Troops", kPagesAll, {L(20), L(115), L(130), L(32)}},
    {123, kDevClassCheckBox, 0, "Untargetable", kPagesAll, {L(20), L(437), L(145), L(28)}},
    {124, kDevClassCheckBox, 0, "Passive Mode", kPagesAll, {L(20), L(474), L(145), L(28)}},
    {125, kDevClassOwnerButton, 0, "Boids Simulation", kPagesAll,
     {L(20), L(515), L(145), L(36)}},
    {120, kDevClassDropDown, 0, nullptr, kPage0, {kE, L(-220, 0, 1), kC, L(160)}},
    {121, kDevClassDropDown, 0, nullptr, kPage0, {kE, L(-181, 0, 1), kC, L(220)}},
    {122, kDevClassDropDown, 0, nullptr, kPage2, {kE, L(-220, 0, 1), kC, L(300)}},
    {126, kDevClassDropDown, kDevVerticalScroll, nullptr, kPage2,
     {kE, L(-181, 0, 1), kC, L(180)}},
    {127, kDevClassOwnerButton, 0, "Factions", kPagesAll, {L(20), L(193), L(130), L(32)}},
    {128, kDevClassDropDown, 0, nullptr, kPage3, {L(170), L(100), L(0, 0, 0, 0, 1), L(250)}},
    {129, kDevClassDropDown, 0, nullptr, kPage3,
     {L(220, 0, 0, 0, 1), L(100), L(0, 0, 0, 0, 1), L(250)}},
    {130, kDevClassDropDown, 0, nullptr, kPage3, {L(212), L(149), L(220), L(200)}},
    {kDevAndId, kDevClassStatic, 0, "and", kPage3,
     {L(178, 0, 0, 0, 1), L(104), L(34), L(25)}},
    {kDevAreId, kDevClassStatic, 0, "are", kPage3, {L(170), L(153), L(38), L(25)}},
    {131, kDevClassOwnerButton, 0, "Apply", kPage3, {L(448), L(149), L(120), L(34)}},
    {kDevRelationsHelpId, kDevClassStatic, 0,
     "Apply changes both factions' attitudes toward each other.", kPage3,
     {L(170), L(212), L(-194, 1), L(-290, 0, 1)}},
    {kDevProvinceLineId, kDevClassStatic, 0, nullptr, kPage1,
     {L(170), L(80), L(-194, 1), L(30)}},
    {114, kDevClassDropDown, kDevVerticalScroll, nullptr, kPage1,
     {L(170), L(123), L(210), L(220)}},
    {115, kDevClassDropDown, kDevVerticalScroll, nullptr, kPage1,
     {L(395), L(123), L(-419, 1), L(240)}},
    {116, kDevClassOwnerButton, 0, "Start mission", kPage1, {L(170), L(170), L(200), L(36)}},
    {117, kDevClassDropDown, 0, nullptr, kPage1, {L(170), L(237), L(250), L(160)}},
    {118, kDevClassOwnerButton, 0, "Travel", kPage1, {L(436), L(237), L(170), L(36)}},
    {kDevMissionHelpId, kDevClassStatic, 0, kMissionHelp, kPage1,
     {L(170), L(300), L(-194, 1), L(-365, 0, 1)}},
};
// clang-format on
static_assert(sizeof kControls / sizeof kControls[0] == kDevToolsControlCount,
              "one row per control");

int32_t MulDivRounded(int32_t value, int32_t numerator, int32_t denominator) {
  // MulDiv's rounding: half away from zero.
  const int64_t product = int64_t{value} * numerator;
  // The caller must pass a positive denominator; here it is 100, 96 or a window dimension. Half of
  // it is added before dividing, so 35 at 150 % gives (5250 + 50) / 100 = 53, not 52.
  const int64_t half = denominator / 2;
  // Integer division truncates toward zero, so the half has to take the product's sign: -35 at 150
  // % gives (-5250 - 50) / 100 = -53, the mirror of the positive case.
  return static_cast<int32_t>(product >= 0 ? (product + half) / denominator
                                           : (product - half) / denominator);
}

}  // namespace

const DevToolsControlRow* devtools_ToolsControlRow(uint32_t index) {
  // The pointer refers to the constant table itself, so it stays valid for the whole run and must
  // not be freed.
  return index < kDevToolsControlCount ? &kControls[index] : nullptr;
}

int32_t devtools_ToolsControlIndex(int32_t id) {
  // Ids don't follow the table order (108 is row 7, 106 is row 8), so a row can't be computed from
  // its id and the table is searched. Moving a row changes its index and its place in the tab
  // order, but not its id.
  for (uint32_t i = 0; i < kDevToolsControlCount; ++i)
    if (kControls[i].id == id) return static_cast<int32_t>(i);
  // Test for -1 before using the result as a row. Passed on as an unsigned index it becomes a huge
  // value, for which devtools_ToolsControlRow returns null.
  return -1;
}

int32_t devtools_Scaled(int32_t value, int32_t scale) {
  return MulDivRounded(value, scale, 100);
}

// Takes the client size in 100 % units and answers in the same units, so scaling comes afterwards.
// Passing a client size in scaled pixels would enlarge the W and H terms but leave the constants
// small, and the controls would drift apart.
int32_t devtools_EvaluateLength(const DevLength& length, int32_t width, int32_t height) {
  // D sets the width of the left column, and kE places the right one after it. At W = 980 it is
  // 2358 / 5 = 471, the fraction dropped. The list in row 3 then spans 170 to 633 and the right
  // column starts at 649, a gap of 16 that holds for every width because both edges move with D.
  const int32_t d = (3 * width - 582) / 5;
  // Two equal drop-downs share the row on the relations page. At W = 980 each is 368 wide: the
  // first spans 170 to 538, the second 588 to 956, with the word "and" between them from 546. An
  // odd W loses one unit to the division, which shows up as extra room on the right.
  const int32_t half = (width - 244) / 2;
  // Each coefficient only switches its term on, off or negative. For the height of row 3, {-241,
  // 0, 1}, a client height of 650 gives 650 - 241 = 409.
  return length.constant + length.width * width + length.height * height + length.d * d +
         length.halfWidth * half;
}

DevToolsRect devtools_ToolsControlRect(uint32_t index, int32_t width, int32_t height) {
  const DevToolsControlRow* row = devtools_ToolsControlRow(index);
  // An index past the table yields a value-initialised rectangle, so a caller can't tell it from a
  // row by an error code.
  if (row == nullptr) return {};
  return {devtools_EvaluateLength(row->rect[0], width, height),
          devtools_EvaluateLength(row->rect[1], width, height),
          devtools_EvaluateLength(row->rect[2], width, height),
          devtools_EvaluateLength(row->rect[3], width, height)};
}

// Both limits are applied one after the other, and the height test uses the scale that the width
// test may already have lowered. At 144 DPI on a 1366 x 728 work area, the DPI gives 150; the
// width needs 1470 of 1342, so the scale drops to 137; the height then needs 891 of 704, so it
// drops to 108.
int32_t devtools_ToolsWindowScale(int32_t dpi, int32_t workWidth, int32_t workHeight) {
  int32_t scale = MulDivRounded(dpi, 100, 96);
  if (workWidth - 24 < devtools_Scaled(kDevToolsWidth, scale))
    scale = MulDivRounded(workWidth - 24, 100, kDevToolsWidth);
  if (workHeight - 24 < devtools_Scaled(kDevToolsHeight, scale))
    scale = MulDivRounded(workHeight - 24, 100, kDevToolsHeight);
  // The floor is applied last and wins over fitting. On a work area too small for 50 %, the window
  // keeps its 490 x 325 pixels and sticks out.
  return scale < 50 ? 50 : scale;
}

void devtools_ToolsWindowPosition(const DevToolsRect& game, const DevToolsRect& work, int32_t scale,
                                  int32_t* x, int32_t* y) {
  // The size must come from the same scale that the window is created with, or the edge tests
  // below judge a different window.
  const int32_t width = devtools_Scaled(kDevToolsWidth, scale);
  const int32_t height = devtools_Scaled(kDevToolsHeight, scale);
  int32_t left = game.x + devtools_Scaled(35, scale);
  int32_t top = game.y + devtools_Scaled(65, scale);
  // The work area's origin is added because a monitor other than the primary one may start at a
  // nonzero or negative coordinate.
  const int32_t right = work.x + work.width, bottom = work.y + work.height;
  // With a game window at x = 1500, scale 100 and a work area 1920 wide from 0, left starts as
  // 1535; 1535 + 980 passes 1920, so left becomes 940.
  if (left + width > right) left = right - width;
  if (top + height > bottom) top = bottom - height;
  // The left and top edges are tested after the right and bottom ones. If the window is larger
  // than the work area, the opposite limits conflict, and this order keeps its top left corner on
  // screen.
  if (left < work.x) left = work.x;
  if (top < work.y) top = work.y;
  *x = left;
  *y = top;
}

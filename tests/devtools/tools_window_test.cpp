// The developer tools window in the test process over a plain game window, driven by messages as
// the user's clicks, selections and keys arrive, with the request words taken back as the game
// hooks take them. developer_menu = 1 is read once per process, so the window runs in children;
// the layout, scale and position arithmetic is checked in the parent.
#include <windows.h>

#include <objidl.h>
#include <gdiplus.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/devtools/tools_window_layout.h"
#include "tests/devtools/dev_test_support.h"

namespace {

// ---- Geometry (parent) ----

TEST(ToolsWindowGeometry, ScaleFollowsDpiAndShrinksToTheWorkArea) {
  // The expected scale is the DPI scale, limited by the work area less 24 pixels over the design
  // size of 980 x 650, and rounded to the nearest percent. For 800 x 600 the width gives 776 / 980
  // = 79 and the height 576 / 650 = 89, so the smaller wins. For 1280 x 600 the height gives 88.6,
  // which becomes 89.
  struct Case {
    int32_t dpi, width, height, scale;
  };
  const Case cases[] = {
      {96, 1280, 1024, 100}, {144, 1280, 1024, 128},  // 1256 / 980 pixels wide
      {96, 800, 600, 79},    {144, 800, 600, 79},     // 776 / 980
      {96, 400, 300, 50},    {144, 400, 300, 50},     // 38 % is raised to 50
      {96, 1280, 600, 89},   {192, 3840, 2160, 200},  // 576 / 650 high; 4K at 200 %
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.dpi << " " << c.width << "x" << c.height);
    EXPECT_EQ(devtools_ToolsWindowScale(c.dpi, c.width, c.height), c.scale);
  }
}

TEST(ToolsWindowGeometry, OpensBesideTheGameWindowInsideTheWorkArea) {
  struct Case {
    DevToolsRect game, work;
    int32_t scale, x, y;
  };
  // The window opens 35 right of and 65 below the game window's corner: 100,50 gives 135,115. It
  // is then kept inside the work area, where 1280 - 980 = 300 and 1024 - 650 = 374 are the
  // furthest positions. When it is larger than the work area, the left and top limits win, so its
  // header stays reachable.
  const Case cases[] = {
      {{100, 50, 0, 0}, {0, 0, 1280, 1024}, 100, 135, 115},
      {{600, 600, 0, 0}, {0, 0, 1280, 1024}, 100, 300, 374},  // kept inside right and bottom
      {{-500, -500, 0, 0}, {0, 0, 1280, 1024}, 100, 0, 0},    // and left and top
      {{100, 50, 0, 0}, {0, 0, 400, 300}, 50, 0, 0},          // 490 x 325 fits nowhere: the corner
      {{10, 10, 0, 0}, {200, 100, 1280, 1024}, 100, 200, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.game.x << "," << c.game.y << " scale " << c.scale);
    // Several cases expect 0, so the outputs start at -1 to show that the function really wrote
    // them.
    int32_t x = -1, y = -1;
    devtools_ToolsWindowPosition(c.game, c.work, c.scale, &x, &y);
    EXPECT_EQ(x, c.x);
    EXPECT_EQ(y, c.y);
  }
}

// With W 964 the shared values are D = (2892 - 582) / 5 = 462, E = 640 and C = 296. The unit list
// is D - 8 = 454 wide and ends at 624, which leaves 16 before the right column at E.
TEST(ToolsWindowGeometry, LayoutRowsAtTheDesignSize) {
  // The client at 100 %: W 964, H 634 (a sizing frame of 8 on each side).
  const int32_t W = 964, H = 634, D = (3 * W - 582) / 5, E = D + 178, C = W - 194 - D - 12;
  struct Case {
    int32_t id;
    DevToolsRect rect;
  };
  // Some rectangles overlap on purpose because their controls belong to different pages: 120 and
  // 122 share a corner, one used with vehicles and the other with troops.
  const Case cases[] = {
      {101, {170, 78, W - 194, 32}},
      {102, {170, 124, D - 8, 250}},
      {103, {D + 170, 124, W - 194 - D, 250}},
      {104, {170, 169, D - 8, H - 241}},
      {kDevDetailsId, {E, 177, W - D - 210, H - 411}},
      {120, {E, H - 220, C, 160}},
      {122, {E, H - 220, C, 300}},
      {121, {E, H - 181, C, 220}},
      {126, {E, H - 181, C, 180}},
      {108, {E, H - 139, C, 26}},
      {105, {E, H - 100, C, 38}},
      {kDevStatusId, {170, H - 46, W - 194, 32}},
      {106, {W - 88, 15, 66, 30}},
      {112, {20, 76, 130, 32}},
      {119, {20, 115, 130, 32}},
      {113, {20, 154, 130, 32}},
      {127, {20, 193, 130, 32}},
      {107, {20, 268, 130, 36}},
      {109, {20, 314, 130, 36}},
      {110, {20, 360, 130, 28}},
      {111, {20, 397, 145, 28}},
      {123, {20, 437, 145, 28}},
      {124, {20, 474, 145, 28}},
      {125, {20, 515, 145, 36}},
      {128, {170, 100, (W - 244) / 2, 250}},
      {kDevAndId, {(W - 244) / 2 + 178, 104, 34, 25}},
      {129, {(W - 144) / 2 + 170, 100, (W - 244) / 2, 250}},
      {kDevAreId, {170, 153, 38, 25}},
      {130, {212, 149, 220, 200}},
      {131, {448, 149, 120, 34}},
      {kDevRelationsHelpId, {170, 212, W - 194, H - 290}},
      {kDevProvinceLineId, {170, 80, W - 194, 30}},
      {114, {170, 123, 210, 220}},
      {115, {395, 123, W - 419, 240}},
      {116, {170, 170, 200, 36}},
      {117, {170, 237, 250, 160}},
      {118, {436, 237, 170, 36}},
      {kDevMissionHelpId, {170, 300, W - 194, H - 365}},
  };
  // The ids in the table are all different and each must be found, so equal counts mean that no
  // control is left out. A control added to the layout needs a row here.
  ASSERT_EQ(sizeof cases / sizeof cases[0], kDevToolsControlCount);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const int32_t index = devtools_ToolsControlIndex(c.id);
    ASSERT_GE(index, 0);
    const DevToolsRect r = devtools_ToolsControlRect(static_cast<uint32_t>(index), W, H);
    EXPECT_EQ(r.x, c.rect.x);
    EXPECT_EQ(r.y, c.rect.y);
    EXPECT_EQ(r.width, c.rect.width);
    EXPECT_EQ(r.height, c.rect.height);
  }
}

// ---- The window (children) ----

struct Recorder {
  // Whole sequences are kept instead of the last value, so a callback that fires twice or in the
  // wrong order fails the comparison.
  std::vector<int> suppressed;
  std::vector<int> visibility;
  int bookmarks = 0;
};
Recorder g_recorded;

// The entries are plain function pointers, which a lambda can only become without captures; that
// is why the recorder is a global. Q, E and Space count as camera keys here, and the key test
// relies on Q being one and Z not.
const DevToolsInputCalls kRecordingInput{
    [](int on) { g_recorded.suppressed.push_back(on); }, nullptr,
    [](int vk) { return vk == 'Q' || vk == 'E' || vk == VK_SPACE ? 1 : 0; }, nullptr};

LRESULT CALLBACK GameProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  return DefWindowProcW(window, message, wParam, lParam);
}

// Calling this a second time in one process is fine: the class is already registered, the failed
// registration is ignored, and the window is created from the existing class by its name.
HWND MakeGameWindow() {
  WNDCLASSW windowClass{};
  windowClass.lpfnWndProc = &GameProc;
  windowClass.hInstance = GetModuleHandleW(nullptr);
  windowClass.lpszClassName = L"KvTestGameWindow";
  RegisterClassW(&windowClass);
  HWND game = CreateWindowExW(0, L"KvTestGameWindow", L"game", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 40,
                              30, 640, 480, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  SetForegroundWindow(game);
  return game;
}

// The handle is fetched anew on each call because it is null until the first open succeeds.
HWND Tools() {
  return static_cast<HWND>(devtools_ToolsWindowState().window);
}
HWND Child(int32_t id) {
  return GetDlgItem(Tools(), id);
}
// Both buffers start zeroed, so a control that does not exist reads as an empty string, and the
// comparison fails instead of reading stale text.
std::string Text(int32_t id) {
  wchar_t buffer[1024] = {};
  GetWindowTextW(Child(id), buffer, 1024);
  char narrow[1024] = {};
  WideCharToMultiByte(CP_UTF8, 0, buffer, -1, narrow, sizeof narrow, nullptr, nullptr);
  return narrow;
}
// BM_CLICK is sent straight to the button, so it gets through even when the button is disabled.
// Some checks below depend on this: they click disabled buttons to show that the window's own
// command handling refuses the request.
void Click(int32_t id) {
  SendMessageW(Child(id), BM_CLICK, 0, 0);
}
// A drop-down or list selection with the notification the control sends for the user's choice.
void Select(int32_t id, int index) {
  // Setting a selection by message does not notify the parent window, so the WM_COMMAND that a
  // user's choice would cause is sent by hand. The class name decides between the list box and
  // combo box messages, whose numbers differ.
  HWND control = Child(id);
  wchar_t name[16] = {};
  GetClassNameW(control, name, 16);
  const bool list = lstrcmpiW(name, L"ListBox") == 0;
  SendMessageW(control, list ? LB_SETCURSEL : CB_SETCURSEL, static_cast<WPARAM>(index), 0);
  SendMessageW(Tools(), WM_COMMAND, MAKEWPARAM(id, list ? LBN_SELCHANGE : CBN_SELCHANGE),
               reinterpret_cast<LPARAM>(control));
}
// Bit 30 of lParam says that the key was already down, which is how Windows marks an auto-repeat;
// the low 1 is the repeat count.
void Key(HWND target, WPARAM key, bool repeat = false) {
  SendMessageW(target, WM_KEYDOWN, key, repeat ? (LPARAM{1} << 30) | 1 : 1);
}
bool Enabled(int32_t id) {
  return IsWindowEnabled(Child(id)) != FALSE;
}
// Taking the word also removes it, so a second call shows whether anything more was posted. The
// result 0xFFFFFFFF stands for no request.
uint32_t TakenSpawn() {
  uint32_t word = 0;
  return devtools_TakeSpawnRequest(&word) ? word : 0xFFFFFFFFu;
}

// The actual text is fetched once into a local copy, so the printed text is the one that was
// compared. The expected argument is evaluated twice and must have no side effects.
#define CHECK_EQ_TEXT(actual, expected)                                           \
  do {                                                                            \
    const std::string got_ = (actual);                                            \
    if (got_ != (expected)) std::fprintf(stderr, "  got \"%s\"\n", got_.c_str()); \
    DEV_CHILD_CHECK(got_ == (expected));                                          \
  } while (0)

// The catalogue rows whose display name, template name or faction code contains `needle` in any
// case, counted the test's own way.
uint32_t MatchingRows(const char* needle) {
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF, which a signed char above 127 would give. A row counts once even when several of its
  // fields match.
  auto contains = [&](const char* text) {
    std::string lower(text), n(needle);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower.find(n) != std::string::npos;
  };
  uint32_t count = 0;
  for (uint32_t i = 0; i < devtools_VehicleCatalogCount(); ++i) {
    const DevSpawnCatalogRow* row = devtools_VehicleCatalogRow(i);
    if (contains(row->displayName) || contains(row->templateName) || contains(row->factionCode))
      ++count;
  }
  return count;
}

// The steps share one window and one set of pending words. Each request must be taken and answered
// by a report before the next one, since a busy window refuses further clicks.
KV_CHILD_CASE(ToolsWindowRequests) {
  HWND game = MakeGameWindow();
  devtools_SetInputCalls(&kRecordingInput);
  // Reports before the window exists only keep their text.
  devtools_ReportSpawnResult(1, "early spawn");
  devtools_ReportTravelResult(1, "early travel");
  devtools_SetStatusText("Loading dependencies...");
  DEV_CHILD_CHECK(devtools_WindowVisible() == 0);
  DEV_CHILD_CHECK(Tools() == nullptr);
  // All three calls write the same text, so the last one set is what comes back, even though it
  // was not a spawn result.
  DEV_CHILD_CHECK(std::string(devtools_LastSpawnResult(nullptr)) == "Loading dependencies...");
  devtools_OpenWindow();  // no game window registered yet
  DEV_CHILD_CHECK(Tools() == nullptr);

  devtools_SetMainWindow(game, [] { ++g_recorded.bookmarks; });
  devtools_SetVisibilityCallback([](int shown) { g_recorded.visibility.push_back(shown); });
  devtools_OpenWindow();
  DEV_CHILD_CHECK(devtools_WindowVisible() == 1);
  // Opening reports visibility and suppresses game input exactly once each.
  DEV_CHILD_CHECK(g_recorded.visibility == std::vector<int>{1});
  DEV_CHILD_CHECK(g_recorded.suppressed == std::vector<int>{1});
  DEV_CHILD_CHECK(GetWindow(Tools(), GW_OWNER) == game);
  DEV_CHILD_CHECK((GetWindowLongW(Tools(), GWL_EXSTYLE) & (WS_EX_LAYERED | WS_EX_TOOLWINDOW)) ==
                  (WS_EX_LAYERED | WS_EX_TOOLWINDOW));
  wchar_t title[64] = {};
  GetWindowTextW(Tools(), title, 64);
  DEV_CHILD_CHECK(std::wstring(title) == L"Kestrion - Developer tools");
  DEV_CHILD_CHECK(GetFocus() == Child(101));
  CHECK_EQ_TEXT(Text(kDevStatusId), "101 / 101 variants  |  World remains live");

  // One table of request words: troop, vehicle, relations, mission.
  Click(119);  // Troops
  DEV_CHILD_CHECK(devtools_ToolsWindowState().page == 2);
  // In the expected word 0x00570404 the low part is 0x400 plus row 4, built like the driver's
  // troop word 0x407 for row 7. The part above bit 16 comes from the two drop-down choices.
  Select(104, 4);
  Select(122, 2);  // 8 soldiers
  Select(126, 5);  // Shotgun
  Click(105);
  DEV_CHILD_CHECK(TakenSpawn() == 0x00570404);
  // The word has already been taken here and the window is still busy: only a report ends that
  // state, not the pickup by the game.
  DEV_CHILD_CHECK(devtools_ToolsWindowState().busy == 1);
  DEV_CHILD_CHECK(!Enabled(105) && !Enabled(116) && !Enabled(118));
  CHECK_EQ_TEXT(Text(kDevStatusId), "Finding a clear position...");
  // These three buttons would start a spawn, an inspection and a flock. None of them may post or
  // queue anything while the first request is unanswered.
  Click(105);  // busy: nothing further
  Click(109);
  Click(125);
  DEV_CHILD_CHECK(TakenSpawn() == 0xFFFFFFFFu);
  DEV_CHILD_CHECK(devtools_TakeBoidsRequest() == 0);
  devtools_ReportSpawnResult(0, "Spawned 8 soldiers.");
  DEV_CHILD_CHECK(devtools_ToolsWindowState().busy == 0 && Enabled(105));
  CHECK_EQ_TEXT(Text(kDevStatusId), "Spawned 8 soldiers.");
  DEV_CHILD_CHECK(devtools_WindowVisible() == 1);  // no success: stays open

  Click(112);  // Vehicles
  Select(104, 6);
  DEV_CHILD_CHECK(!Enabled(121));
  Select(120, 2);  // full crew
  DEV_CHILD_CHECK(Enabled(121));
  // The expected 0x9806 is 0x1800, which is crew faction 3 in bits 11 to 13, plus row 6, plus
  // 0x8000 for the full crew. A spawn with the initial crew choice lacks the 0x8000, as 0x1803 in
  // the key test shows.
  Select(121, 3);  // Crew: North Korean
  Click(105);
  DEV_CHILD_CHECK(TakenSpawn() == 0x00009806);
  // This report is a success and still leaves the window open, because "Close after spawning" is
  // not ticked yet. The visibility list checked after the travel request confirms that there was
  // no hide before it.
  devtools_ReportSpawnResult(1, "Spawned.");

  Click(127);  // Factions
  CHECK_EQ_TEXT(Text(kDevStatusId),
                "Select two different factions and a relationship, then Apply.");
  DEV_CHILD_CHECK(GetFocus() == Child(128));
  Click(131);  // the initial choice: Player / Kestrion, Allied Nations, Friendly
  CHECK_EQ_TEXT(Text(kDevStatusId), "Updating faction relations...");
  DEV_CHILD_CHECK(!Enabled(131) && !Enabled(105));
  // The report arrives although nobody has taken the word, so the button is enabled again while
  // the first request still waits. The next click must not overwrite it.
  devtools_ReportRelationsResult(1, "Relations updated.");
  DEV_CHILD_CHECK(Enabled(131));
  Click(131);  // the first word is still pending
  CHECK_EQ_TEXT(Text(kDevStatusId), "Choose two different factions and a relationship.");
  DEV_CHILD_CHECK(devtools_TakeRelationsRequest() == 0x1E8);
  // Control 128 still has its first entry, the same faction that is chosen here. The request is
  // refused and nothing is left to take, which reads as 0.
  Select(129, 0);  // the same faction twice
  Click(131);
  CHECK_EQ_TEXT(Text(kDevStatusId), "Choose two different factions and a relationship.");
  DEV_CHILD_CHECK(devtools_TakeRelationsRequest() == 0);

  // The province decides what the travel page offers: its missions in 115, and in 117 a
  // destination already set to the other province.
  devtools_SetProvinceState(1);
  Click(113);  // Missions / Travel
  CHECK_EQ_TEXT(Text(kDevProvinceLineId), "Current province: Northern");
  DEV_CHILD_CHECK(SendMessageW(Child(115), CB_GETCOUNT, 0, 0) == 5);
  wchar_t label[64] = {};
  SendMessageW(Child(115), CB_GETLBTEXT, 4, reinterpret_cast<LPARAM>(label));
  DEV_CHILD_CHECK(std::wstring(label) == L"Mission 8 - Ace of Spades");
  DEV_CHILD_CHECK(SendMessageW(Child(117), CB_GETCURSEL, 0, 0) == 0);  // the other province
  // The request holds the mission number and not the list position: entry 4 is Mission 8, so the
  // word is 0x200 + 8 = 0x208. The travel word for province 0 is 0x400.
  Select(115, 4);
  Click(116);
  DEV_CHILD_CHECK(devtools_TakeTravelRequest() == 0x208);
  CHECK_EQ_TEXT(Text(kDevStatusId), "Request queued for the game thread...");
  devtools_ReportTravelResult(0, "Mission started.");
  Click(118);
  DEV_CHILD_CHECK(devtools_TakeTravelRequest() == 0x400);
  devtools_ReportTravelResult(1, "Travelling.");
  DEV_CHILD_CHECK(devtools_WindowVisible() == 0);  // hide as the report asked
  DEV_CHILD_CHECK(g_recorded.visibility == (std::vector<int>{1, 0}));
  // Setting the state does not redraw the window; its timer picks up the change. The test calls
  // the timer function directly and so does not have to wait for it.
  devtools_SetProvinceState(-1);
  devtools_ToolsWindowTimer();
  CHECK_EQ_TEXT(Text(kDevProvinceLineId), "Enter a normal province to use these tools.");
  DEV_CHILD_CHECK(!Enabled(116) && !Enabled(118));
  // The button is disabled, but the click still reaches the window, which answers with a text and
  // starts nothing.
  Click(116);
  CHECK_EQ_TEXT(Text(kDevStatusId), "Choose an available mission or a different province.");
  devtools_SetProvinceState(0);

  // Inspection, boids, flags, free camera and overlay.
  devtools_OpenWindow();
  Click(109);
  DEV_CHILD_CHECK(TakenSpawn() == 0x7FFFFFFF);
  // This report has to come before the next click: it ends the busy state, in which the flock
  // button would be ignored.
  devtools_ReportSpawnResult(0, "2 entry actions.");
  Click(125);
  DEV_CHILD_CHECK(devtools_TakeBoidsRequest() == 1);
  CHECK_EQ_TEXT(Text(kDevStatusId), "Creating a flock near the player...");
  devtools_ReportSpawnResult(1, "Flock created.");
  struct FlagStep {
    int32_t id;
    uint32_t flags;
  };
  // Each box flips only its own bit, 123 the value 1 and 124 the value 2. Clicking them in turn
  // gives 1, 3, 2 and 0, so every combination is reached and no bit disturbs the other.
  for (const FlagStep s :
       {FlagStep{123, 1}, FlagStep{124, 3}, FlagStep{123, 2}, FlagStep{124, 0}}) {
    Click(s.id);
    DEV_CHILD_CHECK(devtools_SpawnFlags() == s.flags);
  }
  Click(110);
  DEV_CHILD_CHECK(devtools_FreeCamEnabled() == 1);
  Click(110);
  DEV_CHILD_CHECK(devtools_FreeCamEnabled() == 0);
  // The camera is switched on past the window here, as a key in the game could do, and the check
  // box must follow on the next timer call.
  devtools_FreeCamSetEnabled(1);
  devtools_ToolsWindowTimer();
  DEV_CHILD_CHECK(SendMessageW(Child(110), BM_GETCHECK, 0, 0) == BST_CHECKED);
  devtools_FreeCamSetEnabled(0);
  Click(111);
  DEV_CHILD_CHECK(devtools_FpsOverlayEnabled() == 1);
  Click(111);
  DEV_CHILD_CHECK(devtools_FpsOverlayEnabled() == 0);
  Click(107);
  DEV_CHILD_CHECK(g_recorded.bookmarks == 1);
  CHECK_EQ_TEXT(Text(kDevStatusId), "Diagnostic bookmark saved (F8).");

  // "Close after spawning" hides on a successful spawn only.
  Click(108);
  // The box is ticked now, so the two spawns differ only in the report's success value: 0 keeps
  // the window open and 1 hides it.
  Click(105);
  DEV_CHILD_CHECK(TakenSpawn() != 0xFFFFFFFFu);
  devtools_ReportSpawnResult(0, "No clear position.");
  DEV_CHILD_CHECK(devtools_WindowVisible() == 1);
  Click(105);
  // The word is taken only to empty the slot; its value was covered above.
  TakenSpawn();
  devtools_ReportSpawnResult(1, "Spawned.");
  DEV_CHILD_CHECK(devtools_WindowVisible() == 0);
  DEV_CHILD_CHECK(g_recorded.suppressed.back() == 0);
  // Four fonts and brushes are made in all, however often the window was shown, hidden and
  // switched between pages.
  DEV_CHILD_CHECK(devtools_ToolsWindowState().gdiObjectsMade == 4);
  return ::kvtest::g_childFailures;
}

// The steps build on each other: the search and the filters are cleared before the key checks, so
// that list position 3 is again catalogue row 3.
KV_CHILD_CASE(ToolsWindowListAndKeys) {
  HWND game = MakeGameWindow();
  devtools_SetInputCalls(&kRecordingInput);
  devtools_SetMainWindow(game, nullptr);
  devtools_OpenWindow();
  if (Tools() == nullptr) return 90;

  // Search "ch" in any case across names, templates and faction codes.
  SetWindowTextW(Child(101), L"cH");
  // Changing the edit's text makes it notify its parent, so the list must already be filtered
  // without a further message. The expected count comes from the test's own search over the
  // catalogue and not from the window.
  const uint32_t matching = MatchingRows("ch");
  DEV_CHILD_CHECK(static_cast<uint32_t>(SendMessageW(Child(104), LB_GETCOUNT, 0, 0)) == matching);
  char status[96];
  std::snprintf(status, sizeof status, "%u / 101 variants  |  World remains live", matching);
  CHECK_EQ_TEXT(Text(kDevStatusId), status);
  const DevSpawnCatalogRow* first =
      devtools_VehicleCatalogRow(static_cast<uint32_t>(devtools_ToolsWindowState().selectedRow));
  DEV_CHILD_CHECK(first != nullptr);
  if (first != nullptr) {
    CHECK_EQ_TEXT(Text(kDevDetailsId), std::string(first->displayName) +
                                           "\r\n\r\nFaction: " + first->factionCode +
                                           "\r\nType: " + first->unitType + "\r\n\r\n" +
                                           first->templateName + "\r\n\r\nUse open, level ground.");
  }
  SetWindowTextW(Child(101), L"no such unit");
  DEV_CHILD_CHECK(SendMessageW(Child(104), LB_GETCOUNT, 0, 0) == 0);
  CHECK_EQ_TEXT(Text(kDevDetailsId), "No matching units.\r\n\r\nTry another search or filter.");
  DEV_CHILD_CHECK(!Enabled(105));
  CHECK_EQ_TEXT(Text(kDevStatusId), "0 / 101 variants  |  World remains live");
  SetWindowTextW(Child(101), L"");

  // Filters: "All ..." and the distinct codes and types in row order.
  DEV_CHILD_CHECK(SendMessageW(Child(102), CB_GETCOUNT, 0, 0) ==
                  7);  // civ china nk allies mafia sk
  DEV_CHILD_CHECK(SendMessageW(Child(103), CB_GETCOUNT, 0, 0) == 6);
  // The entry is looked up by its text, so the test does not depend on its position. A start index
  // of -1 makes the search cover the whole list.
  Select(102, static_cast<int>(SendMessageW(Child(102), CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1),
                                            reinterpret_cast<LPARAM>(L"nk"))));
  Select(103, static_cast<int>(SendMessageW(Child(103), CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1),
                                            reinterpret_cast<LPARAM>(L"tank"))));
  uint32_t nkTanks = 0;
  for (uint32_t i = 0; i < devtools_VehicleCatalogCount(); ++i) {
    const DevSpawnCatalogRow* row = devtools_VehicleCatalogRow(i);
    if (std::string(row->factionCode) == "nk" && std::string(row->unitType) == "tank") ++nkTanks;
  }
  DEV_CHILD_CHECK(static_cast<uint32_t>(SendMessageW(Child(104), LB_GETCOUNT, 0, 0)) == nkTanks);
  Click(119);  // the troop page keeps the faction filter, and has no type filter
  DEV_CHILD_CHECK(Text(102) == "nk");
  // Six troop rows are North Korean, and with the filter set back to its first entry all 20 are
  // listed.
  DEV_CHILD_CHECK(SendMessageW(Child(104), LB_GETCOUNT, 0, 0) == 6);
  Select(102, 0);
  DEV_CHILD_CHECK(SendMessageW(Child(104), LB_GETCOUNT, 0, 0) == 20);
  Click(112);
  // Both filters go back to "All" here, because the key checks expect the full vehicle list.
  Select(102, 0);
  Select(103, 0);

  // Keys: Tab walks the visible tab stops in creation order, Shift+Tab back.
  SetFocus(Child(101));
  Key(Child(101), VK_TAB);
  DEV_CHILD_CHECK(GetFocus() == Child(102));
  Key(Child(102), VK_TAB);
  DEV_CHILD_CHECK(GetFocus() == Child(103));
  // A sent key message does not change the thread's keyboard state, so Shift is set there by hand;
  // 0x80 is the bit for a key that is down. It is released right after the Tab, or the keys that
  // follow would count as shifted.
  BYTE keys[256] = {};
  GetKeyboardState(keys);
  keys[VK_SHIFT] = 0x80;
  SetKeyboardState(keys);
  Key(Child(103), VK_TAB);
  keys[VK_SHIFT] = 0;
  SetKeyboardState(keys);
  DEV_CHILD_CHECK(GetFocus() == Child(102));

  // Enter: in the search edit it spawns the selected row (with the initial crew faction, North
  // Korean, in bits 11-13), repeated it does nothing; on a button it clicks.
  Select(104, 3);
  // The repeated Enter is tried first, while nothing is pending and the window is not busy, so
  // only the repeat bit can be the reason that no word appears.
  Key(Child(101), VK_RETURN, true);
  DEV_CHILD_CHECK(TakenSpawn() == 0xFFFFFFFFu);
  Key(Child(101), VK_RETURN);
  const uint32_t enterWord = TakenSpawn();
  if (enterWord != 0x1803)
    std::fprintf(stderr, "enter posted %X, row %d busy %d\n", enterWord,
                 devtools_ToolsWindowState().selectedRow, devtools_ToolsWindowState().busy);
  DEV_CHILD_CHECK(enterWord == 0x1803);
  // Without this report the window would stay busy, and the next Enter would post nothing.
  devtools_ReportSpawnResult(0, "done");
  Key(Child(104), VK_RETURN);
  DEV_CHILD_CHECK(TakenSpawn() == 0x1803);
  devtools_ReportSpawnResult(0, "done");
  Key(Child(125), VK_RETURN);
  DEV_CHILD_CHECK(devtools_TakeBoidsRequest() == 1);
  devtools_ReportSpawnResult(0, "done");
  Key(Child(102), VK_RETURN);  // a drop-down: swallowed, nothing posted
  DEV_CHILD_CHECK(TakenSpawn() == 0xFFFFFFFFu);

  // F11 toggles the camera once per press; Esc and F9 hide.
  Key(Child(104), VK_F11);
  DEV_CHILD_CHECK(devtools_FreeCamEnabled() == 1);
  Key(Child(104), VK_F11, true);
  DEV_CHILD_CHECK(devtools_FreeCamEnabled() == 1);

  // With the camera on, its keys are swallowed by the controls unless an edit has the focus.
  SetForegroundWindow(Tools());
  // The list takes the focus so that no edit has it. With argument 1 the answer depends on the
  // focus, 1 for the list and 0 for the edit; with argument 0 it is 1 as long as the camera is on.
  SetFocus(Child(104));
  DEV_CHILD_CHECK(devtools_FreeCamKeysActive(1) == 1);
  // Both characters go to the edit while the list has the focus. Q is a camera key and is
  // swallowed, Z is not and arrives; once the edit itself has the focus, Q is typed as usual.
  SendMessageW(Child(101), WM_CHAR, 'q', 1);
  SendMessageW(Child(101), WM_CHAR, 'z', 1);
  CHECK_EQ_TEXT(Text(101), "z");
  SetFocus(Child(101));
  DEV_CHILD_CHECK(devtools_FreeCamKeysActive(1) == 0);
  DEV_CHILD_CHECK(devtools_FreeCamKeysActive(0) == 1);
  SendMessageW(Child(101), WM_CHAR, 'q', 1);
  CHECK_EQ_TEXT(Text(101), "zq");
  SetWindowTextW(Child(101), L"");
  Key(Child(104), VK_F11);
  DEV_CHILD_CHECK(devtools_FreeCamEnabled() == 0);
  DEV_CHILD_CHECK(devtools_FreeCamKeysActive(0) == 0);

  Key(Child(104), VK_ESCAPE);
  DEV_CHILD_CHECK(devtools_WindowVisible() == 0);
  devtools_OpenWindow();
  DEV_CHILD_CHECK(devtools_WindowVisible() == 1);
  Key(Child(101), VK_F9);
  DEV_CHILD_CHECK(devtools_WindowVisible() == 0);
  devtools_OpenWindow();
  // F9 is handled by the window itself too, not only by its controls, so it also works when no
  // control has the focus.
  Key(Tools(), VK_F9);
  DEV_CHILD_CHECK(devtools_WindowVisible() == 0);
  devtools_OpenWindow();
  // Closing by the title bar or the system only hides the window. Its handle stays valid, and the
  // controls keep their contents for the next open.
  SendMessageW(Tools(), WM_CLOSE, 0, 0);
  DEV_CHILD_CHECK(devtools_WindowVisible() == 0);
  DEV_CHILD_CHECK(IsWindow(Tools()) != FALSE);  // hidden, never destroyed
  devtools_OpenWindow();
  DEV_CHILD_CHECK(devtools_ToolsWindowState().page == 0);
  // The same call opens and hides: on a visible window it acts as the second press of the key.
  devtools_OpenWindow();  // F9 while visible hides
  DEV_CHILD_CHECK(devtools_WindowVisible() == 0);
  return ::kvtest::g_childFailures;
}

// The children's rectangles against the layout at the window's scale, and the caption.
int32_t g_metricsDpi = 96;
// The metrics callback is a function pointer without captures, so its values have to be globals.
DevToolsRect g_metricsWork{0, 0, 1280, 1024};

KV_CHILD_CASE(ToolsWindowRectangles) {
  const char* scale = std::getenv("KVTEST_TOOLS_SCALE");
  // A work area of 400 x 300 forces the scale down to its lower limit of 50, as the geometry test
  // shows. Without the variable, the 1280 x 1024 area at 96 DPI gives 100.
  if (scale != nullptr && std::string(scale) == "50") g_metricsWork = {0, 0, 400, 300};
  // The metrics are replaced before the window opens, so size and scale do not depend on the
  // monitor that runs the test.
  devtools_SetDisplayMetrics([](void*, int32_t* dpi, DevToolsRect* work) {
    *dpi = g_metricsDpi;
    *work = g_metricsWork;
  });
  HWND game = MakeGameWindow();
  devtools_SetMainWindow(game, nullptr);
  devtools_OpenWindow();
  if (Tools() == nullptr) return 90;
  const int32_t s = devtools_ToolsWindowState().scale;
  DEV_CHILD_CHECK(s == (scale != nullptr ? std::atoi(scale) : 100));
  RECT outer{};
  GetWindowRect(Tools(), &outer);
  DEV_CHILD_CHECK(outer.right - outer.left == devtools_Scaled(980, s));
  DEV_CHILD_CHECK(outer.bottom - outer.top == devtools_Scaled(650, s));
  RECT client{};
  GetClientRect(Tools(), &client);
  // The design size is worked back from the real client area because the window frame is not
  // scaled with the rest. With a frame of 8 pixels on each side, a 490 pixel wide window at 50 %
  // leaves 474, which is 948 design units and not 964.
  const int32_t W = MulDiv(client.right, 100, s), H = MulDiv(client.bottom, 100, s);
  for (uint32_t i = 0; i < kDevToolsControlCount; ++i) {
    const DevToolsControlRow* row = devtools_ToolsControlRow(i);
    HWND control = GetDlgItem(Tools(), row->id);
    DEV_CHILD_CHECK(control != nullptr);
    if (control == nullptr) continue;
    RECT r{};
    GetWindowRect(control, &r);
    // Passing two points converts both corners of the rectangle from screen to client coordinates
    // in one call.
    MapWindowPoints(nullptr, Tools(), reinterpret_cast<POINT*>(&r), 2);
    const DevToolsRect want = devtools_ToolsControlRect(i, W, H);
    wchar_t name[16] = {};
    GetClassNameW(control, name, 16);
    // A closed drop-down list is as high as its edit field; its open height is the row's.
    const bool dropDown = lstrcmpiW(name, L"ComboBox") == 0;
    if (r.left != devtools_Scaled(want.x, s) || r.top != devtools_Scaled(want.y, s) ||
        r.right - r.left != devtools_Scaled(want.width, s) ||
        (!dropDown && r.bottom - r.top != devtools_Scaled(want.height, s))) {
      std::fprintf(stderr, "control %d at %ld,%ld %ldx%ld\n", row->id, r.left, r.top,
                   r.right - r.left, r.bottom - r.top);
      ++::kvtest::g_childFailures;
    }
  }
  // The header drags the window: the caption above y 48 and left of x 800 (scaled).
  struct Hit {
    int32_t x, y;
    bool caption;
  };
  // The limits themselves are outside: y 48 and x 800 are no longer caption, while 44 and 796
  // still are. At 50 % these become 24 and 400 against 22 and 398.
  for (const Hit h :
       {Hit{10, 10, true}, Hit{796, 44, true}, Hit{10, 48, false}, Hit{800, 10, false}}) {
    // WM_NCHITTEST carries screen coordinates, so the scaled client point is converted before it
    // is sent.
    POINT point{devtools_Scaled(h.x, s), devtools_Scaled(h.y, s)};
    ClientToScreen(Tools(), &point);
    const LRESULT hit = SendMessageW(Tools(), WM_NCHITTEST, 0, MAKELPARAM(point.x, point.y));
    if ((hit == HTCAPTION) != h.caption)
      std::fprintf(stderr, "hit %d,%d (screen %ld,%ld) gave %d\n", h.x, h.y, point.x, point.y,
                   static_cast<int>(hit));
    DEV_CHILD_CHECK((hit == HTCAPTION) == h.caption);
  }
  // The structure starts zeroed, so a window that left the minimum size unset would fail both
  // checks.
  MINMAXINFO info{};
  SendMessageW(Tools(), WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&info));
  DEV_CHILD_CHECK(info.ptMinTrackSize.x == devtools_Scaled(860, s));
  DEV_CHILD_CHECK(info.ptMinTrackSize.y == devtools_Scaled(620, s));
  return ::kvtest::g_childFailures;
}

// A first open that fails (the owner is gone) leaves fonts, brushes and the class for the next
// try; the next F9 really tries again and makes nothing twice.
KV_CHILD_CASE(ToolsWindowFirstOpenFails) {
  // The handle of a destroyed window is no valid owner, so creating the tools window fails after
  // its fonts and brushes have already been made.
  HWND gone = MakeGameWindow();
  DestroyWindow(gone);
  devtools_SetMainWindow(gone, nullptr);
  devtools_OpenWindow();
  DEV_CHILD_CHECK(Tools() == nullptr && devtools_WindowVisible() == 0);
  DEV_CHILD_CHECK(devtools_ToolsWindowState().gdiObjectsMade == 4);
  // The baseline is taken after the first failure. Two more failed opens must leave the process's
  // GDI object count unchanged, which also catches objects that the window's own counter would
  // miss.
  const DWORD objects = GetGuiResources(GetCurrentProcess(), GR_GDIOBJECTS);
  devtools_OpenWindow();
  devtools_OpenWindow();
  DEV_CHILD_CHECK(Tools() == nullptr);
  DEV_CHILD_CHECK(devtools_ToolsWindowState().gdiObjectsMade == 4);
  DEV_CHILD_CHECK(GetGuiResources(GetCurrentProcess(), GR_GDIOBJECTS) == objects);
  // The owner is valid this time, and the open succeeds with the objects from the failed attempts:
  // the counter is still 4.
  HWND game = MakeGameWindow();
  devtools_SetMainWindow(game, nullptr);
  devtools_OpenWindow();
  DEV_CHILD_CHECK(Tools() != nullptr && devtools_WindowVisible() == 1);
  DEV_CHILD_CHECK(devtools_ToolsWindowState().gdiObjectsMade == 4);
  return ::kvtest::g_childFailures;
}

// This child runs with the menu value 0. Neither the window nor the free camera may start, even
// though the game window is valid.
KV_CHILD_CASE(ToolsWindowWithoutTheMenu) {
  HWND game = MakeGameWindow();
  devtools_SetMainWindow(game, nullptr);
  devtools_OpenWindow();
  DEV_CHILD_CHECK(Tools() == nullptr);
  DEV_CHILD_CHECK(devtools_ToggleFreeCam() == 0 && devtools_FreeCamEnabled() == 0);
  return ::kvtest::g_childFailures;
}

// ---- Screenshots of every page, from the screen as the user sees it ----

// The screen's pixels in a rectangle (0x00RRGGBB, top-down); empty when the copy fails.
std::vector<uint32_t> ScreenPixels(const RECT& r) {
  const int width = r.right - r.left, height = r.bottom - r.top;
  std::vector<uint32_t> pixels(static_cast<size_t>(width) * height);
  HDC screen = GetDC(nullptr);
  HDC memory = CreateCompatibleDC(screen);
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = width;
  // A negative height stores the rows from top to bottom, so pixel x,y is found at y * width + x.
  info.bmiHeader.biHeight = -height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  void* bits = nullptr;
  HBITMAP dib = CreateDIBSection(memory, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  const HGDIOBJ previous = SelectObject(memory, dib);
  const bool copied =
      dib != nullptr && BitBlt(memory, 0, 0, width, height, screen, r.left, r.top, SRCCOPY) != 0;
  // GDI may batch its drawing, so it is flushed before the program reads the bitmap's memory
  // directly. Rows of 32-bit pixels have no padding, which allows one copy for the whole picture.
  GdiFlush();
  if (copied) std::memcpy(pixels.data(), bits, pixels.size() * 4);
  // A bitmap cannot be deleted while it is selected into a device context, so the previous one is
  // put back first.
  SelectObject(memory, previous);
  if (dib != nullptr) DeleteObject(dib);
  DeleteDC(memory);
  ReleaseDC(nullptr, screen);
  if (!copied) pixels.clear();
  return pixels;
}

// Saves the pixels as a PNG beside the test program (in the build tree) for a look by eye.
bool SavePng(const std::vector<uint32_t>& pixels, int width, int height, const std::wstring& name) {
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring file(path, length);
  file = file.substr(0, file.find_last_of(L'\\') + 1) + name;
  ULONG_PTR token = 0;
  Gdiplus::GdiplusStartupInput input;
  if (Gdiplus::GdiplusStartup(&token, &input, nullptr) != Gdiplus::Ok) return false;
  bool saved = false;
  {
    // The bitmap object uses these pixels in place, so the copy is declared before it and outlives
    // it. The inner block ends the bitmap's life before GdiplusShutdown, after which GDI+ objects
    // must not be destroyed.
    std::vector<uint32_t> copy = pixels;
    Gdiplus::Bitmap image(width, height, width * 4, PixelFormat32bppRGB,
                          reinterpret_cast<BYTE*>(copy.data()));
    UINT count = 0, size = 0;
    Gdiplus::GetImageEncodersSize(&count, &size);
    // The size is in bytes and covers the strings that the encoder entries point to, so it is
    // larger than count entries and needs a byte buffer.
    std::vector<uint8_t> buffer(size);
    auto* encoders = reinterpret_cast<Gdiplus::ImageCodecInfo*>(buffer.data());
    if (size != 0 && Gdiplus::GetImageEncoders(count, size, encoders) == Gdiplus::Ok) {
      for (UINT i = 0; i < count && !saved; ++i)
        if (std::wstring(encoders[i].MimeType) == L"image/png")
          saved = image.Save(file.c_str(), &encoders[i].Clsid, nullptr) == Gdiplus::Ok;
    }
  }
  Gdiplus::GdiplusShutdown(token);
  return saved;
}

// Each channel may differ by 3. The closest two sample colours, 0x191D23 and 0x242A32, are 11, 13
// and 15 apart, so the tolerance cannot confuse them.
bool Near(uint32_t pixel, uint32_t rgb) {
  for (int shift : {0, 8, 16}) {
    const int a = static_cast<int>((pixel >> shift) & 0xFF),
              b = static_cast<int>((rgb >> shift) & 0xFF);
    if (a - b > 3 || b - a > 3) return false;
  }
  return true;
}

KV_CHILD_CASE(ToolsWindowScreenshots) {
  HWND game = MakeGameWindow();
  devtools_SetMainWindow(game, nullptr);
  devtools_OpenWindow();
  if (Tools() == nullptr) return 90;
  const int32_t s = devtools_ToolsWindowState().scale;
  constexpr uint32_t kBackground = 0x191D23, kControl = 0x242A32, kSelected = 0x2C4E59;
  struct Sample {
    int32_t id;    // 0: the window itself
    int32_t x, y;  // client pixels of that window (negative: from its right edge)
    uint32_t colour;
  };
  struct PageShot {
    int32_t button;
    std::vector<Sample> samples;
  };
  // A list row is 52 design units high. The sample at y 2 therefore lies in the first row, which
  // is selected, and the one at line + 2 in the second, which is not.
  const int32_t line = devtools_Scaled(52, s);
  // The position in this table gives the number in the picture's file name, so the troop page 119
  // is saved as page 2.
  const std::vector<PageShot> pages = {
      {112,
       {{0, 600, 30, kBackground},
        {106, 1, 1, kControl},
        {104, 3, 2, kSelected},
        {104, 3, line + 2, kControl},
        {105, 1, 1, kControl}}},
      {113,
       {{0, 600, 30, kBackground},
        {116, 1, 1, kControl},
        {118, 1, 1, kControl},
        {kDevMissionHelpId, -2, -2, kBackground}}},
      {119, {{0, 600, 30, kBackground}, {104, 3, 2, kSelected}, {104, 3, line + 2, kControl}}},
      {127,
       {{0, 600, 30, kBackground},
        {131, 1, 1, kControl},
        {kDevRelationsHelpId, -2, -2, kBackground}}},
  };
  int page = 0;
  for (const PageShot& shot : pages) {
    Click(shot.button);
    SetFocus(Tools());  // no focus rectangle in the samples
    // The update flag paints the window and its controls before the call returns. This child has
    // no message loop, so the messages still waiting are dispatched by hand afterwards.
    RedrawWindow(Tools(), nullptr, nullptr,
                 RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW | RDW_ALLCHILDREN);
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
    GdiFlush();
    // The picture is read from the screen and not from the window, so it needs a moment to arrive
    // there after drawing.
    Sleep(50);
    RECT window{};
    GetWindowRect(Tools(), &window);
    const std::vector<uint32_t> pixels = ScreenPixels(window);
    DEV_CHILD_CHECK(!pixels.empty());
    if (pixels.empty()) continue;
    const int width = window.right - window.left;
    DEV_CHILD_CHECK(SavePng(pixels, width, window.bottom - window.top,
                            L"tools-window-page-" + std::to_wstring(page) + L".png"));
    for (const Sample& sample : shot.samples) {
      HWND target = sample.id == 0 ? Tools() : Child(sample.id);
      RECT client{};
      GetClientRect(target, &client);
      // A negative value counts back from the far edge: -2 in a control 300 pixels wide is x 298.
      // This keeps the sample away from the help text, whatever the control's size.
      POINT point{sample.x >= 0 ? sample.x : client.right + sample.x,
                  sample.y >= 0 ? sample.y : client.bottom + sample.y};
      ClientToScreen(target, &point);
      // The captured picture starts at the window's outer corner, so the screen point is made
      // relative to that corner and not to the client area. The mask removes the unused top byte.
      const uint32_t pixel =
          pixels[static_cast<size_t>(point.y - window.top) * width + (point.x - window.left)] &
          0xFFFFFF;
      if (!Near(pixel, sample.colour)) {
        std::fprintf(stderr, "page %d control %d at %d,%d: %06X, expected %06X\n", page, sample.id,
                     sample.x, sample.y, pixel, sample.colour);
        ++::kvtest::g_childFailures;
      }
    }
    ++page;
  }
  return ::kvtest::g_childFailures;
}

// A failed ASSERT leaves only this helper and not the calling test, so a test with two runs still
// starts its second one. The exit code is the child's count of failed checks, and its standard
// error names them.
void ExpectChild(const char* name, int menu, std::vector<kvtest::EnvChange> env = {}) {
  const kvtest::ChildResult child = kvtest::RunWithDeveloperMenu(name, menu, env);
  ASSERT_TRUE(child.started);
  EXPECT_EQ(child.exitCode, 0u) << child.standardError;
}

TEST(ToolsWindow, PostsEveryRequestWordAndFollowsTheReports) {
  // The turn is held until the child has ended, because the child brings its windows to the front
  // and checks focus, keys or screen pixels, which another test's window could disturb.
  kvtest::ForegroundTurn turn;
  ExpectChild("ToolsWindowRequests", 1);
}
TEST(ToolsWindow, SearchFiltersDetailsAndKeys) {
  kvtest::ForegroundTurn turn;
  ExpectChild("ToolsWindowListAndKeys", 1);
}
TEST(ToolsWindow, ChildRectanglesAtScale100And50) {
  kvtest::ForegroundTurn turn;
  ExpectChild("ToolsWindowRectangles", 1);
  // The second scale needs a process of its own: the variable is read once at the start of the
  // child, before its window is made.
  ExpectChild("ToolsWindowRectangles", 1, {{"KVTEST_TOOLS_SCALE", "50"}});
}
TEST(ToolsWindow, AFailedFirstOpenIsTriedAgainWithoutNewObjects) {
  kvtest::ForegroundTurn turn;
  ExpectChild("ToolsWindowFirstOpenFails", 1);
}
TEST(ToolsWindow, EveryPageOnTheScreenShowsItsColours) {
  kvtest::ForegroundTurn turn;
  ExpectChild("ToolsWindowScreenshots", 1);
}
TEST(ToolsWindow, NothingOpensWithoutTheDeveloperMenu) {
  ExpectChild("ToolsWindowWithoutTheMenu", 0);
}

}  // namespace

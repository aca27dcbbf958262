// The mod selector's state without a window: hit areas, list geometry, the wheel and the
// animated scroll over a scripted clock, keys by focus, moves, toggles with the preflight run
// again, input refused while a launch is prepared, and a launch worker that cannot start.
#include <windows.h>

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "setup/setup.h"
#include "tests/runtime/runtime_fixture.h"
#include "tests/setup/modlib/modlib_fixtures.h"
#include "tests/setup/setup_fixture.h"

namespace {

// Counts milliseconds: tests add 16 or 50 to it and expect the movement of 0.016 s or 0.05 s.
// Nothing advances it by itself, so time stands still between two calls unless a test moves it.
uint64_t g_now = 0;
uint64_t ScriptedClock() {
  return g_now;
}

// SetUp resets only this counter. g_startedVanilla keeps its value from the last start, so read it
// only after a start has been counted.
int g_starts = 0;
bool g_startedVanilla = false;
// Returns a std::thread that runs nothing and is not joinable. As no worker ever finishes, a start
// made through it leaves `preparing` set until the test clears it.
std::thread RecordingStart(SelectorState*, bool vanilla) {
  ++g_starts;
  g_startedVanilla = vanilla;
  return std::thread();
}
// Throws the kind of exception the std::thread constructor throws when the system has no thread to
// give, so the caller's error path runs without exhausting anything.
std::thread FailingStart(SelectorState*, bool) {
  throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
}

// A window-less state over `count` plain mod folders ("mod 01", ...) in a temporary folder, with
// the scripted clock and a thread start that only records.
class SelectorStateTest : public ::testing::Test {
 protected:
  // The clock and thread-start hooks outlive a single test, so the previous ones are kept here and
  // put back in TearDown. Without that, later tests in this process would run on a frozen clock
  // and never start a worker.
  void SetUp() override {
    previousClock_ = modsel_SetClock(ScriptedClock);
    previousStart_ = modsel_SetThreadStart(RecordingStart);
    g_now = 1000;
    g_starts = 0;
  }
  void TearDown() override {
    modsel_SetClock(previousClock_);
    modsel_SetThreadStart(previousStart_);
  }
  // Replaces the entries and their rows but leaves scroll, focus, selection and the preparing flag
  // alone, so a table-driven test must set those itself for each case. Folders from an earlier,
  // longer fill stay on disk without being listed.
  void Fill(int count) {
    state_.mods.entries.clear();
    for (int i = 1; i <= count; ++i) {
      wchar_t name[16];
      swprintf(name, 16, L"mod %02d", i);
      root_.WriteFile(std::wstring(name) + L"\\readme.txt", "plain");
      state_.mods.entries.push_back({name, root_.Join(name), false});
    }
    // rows[i] describes entries[i], so the preflight has to run again whenever the entries are
    // replaced.
    state_.rows = modsel_PreflightPlugins(state_.mods);
  }
  std::vector<std::wstring> Names() const {
    std::vector<std::wstring> names;
    for (const ModListEntry& entry : state_.mods.entries) names.push_back(entry.folder_name);
    return names;
  }

  kvtest::TempFolder root_;
  SelectorState state_;
  SelectorClock previousClock_ = nullptr;
  SelectorThreadStart previousStart_ = nullptr;
};

// Points are in design units, on a surface 940 wide and 887 high. The list shows y 172 to 640,
// which is six rows of 78, and the row under a point is (y - 172 + scroll) / 78, rounded down.
TEST_F(SelectorStateTest, HitAreas) {
  struct Row {
    int mods;
    double scroll;
    double x, y;
    SelectorArea area;
    uint64_t row;
  };
  using A = SelectorArea;
  // Many points come in pairs a tenth apart, to pin which side of an edge belongs to an area. At y
  // 250 with no scroll, 78 / 78 gives row 1. At y 172 a scroll of 39 gives 0.5, still row 0, and a
  // scroll of 78 gives row 1. At y 639 with scroll 78, 545 / 78 is just under 7, so row 6.
  const Row rows[] = {
      {7, 0, 900, 20, A::kClose, 0},        {7, 0, 865, 54.9, A::kClose, 0},
      {7, 0, 864.9, 20, A::kCaption, 0},    {7, 0, 10, 54, A::kCaption, 0},
      {7, 0, 120, 666, A::kLaunchVanilla, 0}, {7, 0, 419.9, 764.9, A::kLaunchVanilla, 0},
      {7, 0, 420, 700, A::kNone, 0},        {7, 0, 520, 666, A::kLaunchModded, 0},
      {7, 0, 819.9, 700, A::kLaunchModded, 0}, {7, 0, 284, 782, A::kSeparateSaves, 0},
      {7, 0, 673.9, 831.9, A::kSeparateSaves, 0}, {7, 0, 674, 800, A::kNone, 0},
      // Seven rows: the thumb is 468 high from y 91 at scroll 0.
      {7, 0, 880, 91, A::kScrollThumb, 0},  {7, 0, 880, 558.9, A::kScrollThumb, 0},
      {7, 0, 880, 600, A::kScrollTrack, 0}, {7, 78, 880, 100, A::kScrollTrack, 0},
      {7, 78, 880, 169, A::kScrollThumb, 0},
      {6, 0, 880, 100, A::kNone, 0},  // six rows do not scroll: no track
      {7, 0, 42, 172, A::kRow, 0},          {7, 0, 858, 249.9, A::kStatus, 0},
      {7, 0, 858.1, 200, A::kNone, 0},      {7, 0, 41.9, 200, A::kNone, 0},
      {7, 0, 500, 171.9, A::kNone, 0},      {7, 0, 400, 250, A::kMoveLater, 1},
      {7, 0, 399, 200, A::kMoveLater, 0},   {7, 0, 443, 200, A::kRow, 0},
      {7, 0, 521, 200, A::kMoveEarlier, 0}, {7, 0, 564.9, 200, A::kMoveEarlier, 0},
      {7, 0, 640, 200, A::kToggle, 0},      {7, 0, 703.9, 200, A::kToggle, 0},
      {7, 0, 704, 200, A::kRow, 0},         {7, 0, 723, 200, A::kStatus, 0},
      {7, 0, 500, 639.9, A::kRow, 5},       {7, 0, 500, 640, A::kNone, 0},
      {7, 78, 500, 172, A::kRow, 1},        {7, 78, 500, 639, A::kRow, 6},
      {7, 39, 500, 172, A::kRow, 0},        {2, 0, 500, 400, A::kNone, 0},
      {0, 0, 500, 200, A::kNone, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.mods) + " mods at " + std::to_string(row.x) + "," +
                 std::to_string(row.y) + " scroll " + std::to_string(row.scroll));
    Fill(row.mods);
    state_.scroll = row.scroll;
    const SelectorHit hit = modsel_HitArea(state_, row.x, row.y);
    EXPECT_EQ(static_cast<int>(hit.area), static_cast<int>(row.area));
    // The row index is compared only for areas that lie on a row. This relies on those enumerators
    // coming at or after kRow; one declared before it would have its row left unchecked.
    if (hit.area == row.area && row.area >= A::kRow) {
      EXPECT_EQ(hit.row, row.row);
    }
  }
}

// The maximum scroll is mods x 78 - 468, and not below 0. The thumb's height is the 546 track
// times 468 / (mods x 78), held between 32 and 546, and its offset is scroll / maximum times the
// track left over.
TEST_F(SelectorStateTest, ListGeometryAndMapping) {
  struct Row {
    int mods;
    double scroll;
    double maximum;
    SelectorRect thumb;
  };
  // For 24 mods the content is 1872 high, so the maximum is 1404 and the thumb 546 x 468 / 1872 =
  // 136.5. That leaves 409.5 of travel, and scroll 702 is half way. For 200 mods the formula would
  // give 16.38, so the minimum of 32 applies.
  const Row rows[] = {
      {0, 0, 0, {876, 91, 26, 546}},
      {6, 0, 0, {876, 91, 26, 546}},
      {7, 0, 78, {876, 91, 26, 468}},
      {7, 78, 78, {876, 169, 26, 468}},
      {7, 500, 78, {876, 169, 26, 468}},  // past the end: the thumb stays at the end
      {24, 702, 1404, {876, 91 + 409.5 / 2, 26, 136.5}},
      {200, 0, 200 * 78 - 468, {876, 91, 26, 32}},  // never thinner than 32
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.mods) + " mods, scroll " + std::to_string(row.scroll));
    Fill(row.mods);
    state_.scroll = row.scroll;
    EXPECT_DOUBLE_EQ(modsel_MaximumScroll(state_), row.maximum);
    const SelectorRect thumb = modsel_ScrollThumbRect(state_);
    EXPECT_DOUBLE_EQ(thumb.x, row.thumb.x);
    EXPECT_DOUBLE_EQ(thumb.y, row.thumb.y);
    EXPECT_DOUBLE_EQ(thumb.width, row.thumb.width);
    EXPECT_DOUBLE_EQ(thumb.height, row.thumb.height);
  }
  // Client pixels are scaled to design units by 940 / width and 887 / height: 100 in a client 1774
  // high is 50. A client size of zero has to give 0 rather than a division by zero.
  EXPECT_DOUBLE_EQ(modsel_DesignX(470, 470), 940);
  EXPECT_DOUBLE_EQ(modsel_DesignY(100, 887 * 2), 50);
  EXPECT_DOUBLE_EQ(modsel_DesignX(10, 0), 0);
  EXPECT_DOUBLE_EQ(modsel_DesignY(10, 0), 0);
}

// One notch is a wheel delta of 120 and moves the target by 117, a row and a half. A negative
// delta goes down the list.
TEST_F(SelectorStateTest, WheelAccumulatesOnTheTargetAndTurnsBackFromTheScroll) {
  // Six rows fit exactly, so the maximum scroll is 0 and a notch must not start an animation that
  // has nowhere to go.
  Fill(6);
  modsel_MouseWheel(state_, -120);
  EXPECT_EQ(state_.scroll_target, 0);
  EXPECT_FALSE(state_.animating);

  Fill(24);
  // The clock does not move between the notches, so the scroll stays 0 while the target grows to
  // 351. Adding each notch to the scroll instead would leave the target at 117.
  for (int notch = 0; notch < 3; ++notch) modsel_MouseWheel(state_, -120);
  EXPECT_DOUBLE_EQ(state_.scroll_target, 3 * 117.0);
  EXPECT_EQ(state_.scroll, 0);
  EXPECT_TRUE(state_.animating);
  g_now += 50;
  modsel_AnimateStep(state_);
  // Each step covers 1 - exp(-dt / 0.055) of the distance left, with dt in seconds. After 50 ms
  // that is about 0.597 of 351, or 209.6, so the notch back below aims at about 92.6.
  const double moved = 351 * (1 - std::exp(-0.05 / 0.055));
  EXPECT_NEAR(state_.scroll, moved, 1e-9);
  // Turning back starts from where the list is, not from the target.
  modsel_MouseWheel(state_, 120);
  EXPECT_NEAR(state_.scroll_target, moved - 117, 1e-9);
  // A notch further back than the top stops at 0.
  modsel_MouseWheel(state_, 240);
  EXPECT_EQ(state_.scroll_target, 0);

  // The two refusals are tested one at a time: dragging is cleared before preparing is set, so
  // neither flag can hide a missing check of the other.
  state_.dragging = true;
  modsel_MouseWheel(state_, -120);
  EXPECT_EQ(state_.scroll_target, 0);
  state_.dragging = false;
  state_.preparing = true;
  modsel_MouseWheel(state_, -120);
  EXPECT_EQ(state_.scroll_target, 0);
}

TEST_F(SelectorStateTest, AnimationApproachesTheTargetOverTheClock) {
  Fill(24);
  modsel_ScrollTo(state_, 5000, true);  // clamped to the end
  EXPECT_EQ(state_.scroll_target, 1404);
  ASSERT_TRUE(state_.animating);
  double expected = 0;
  int steps = 0;
  // The bound of 200 steps keeps an animation that never settles from hanging the test; the check
  // after the loop then fails instead.
  while (state_.animating && steps < 200) {
    g_now += 16;
    modsel_AnimateStep(state_);
    // The same curve is computed independently: every 16 ms step covers about 25% of what is left.
    // The curve alone would never arrive, so once less than 0.1 remains the scroll snaps to the
    // target, here at about the 33rd step.
    expected += (1 - std::exp(-0.016 / 0.055)) * (1404 - expected);
    if (1404 - expected < 0.1) expected = 1404;
    ASSERT_NEAR(state_.scroll, expected, 1e-6) << "step " << steps;
    ++steps;
  }
  EXPECT_FALSE(state_.animating);
  EXPECT_EQ(state_.scroll, 1404);
  EXPECT_GT(steps, 10);

  // A long pause moves no further than 50 ms would.
  modsel_ScrollTo(state_, 0, true);
  // A full second counts as 50 ms, so about 0.403 of the 1404 is still left, near 566. Without the
  // cap a stalled window would make the list jump.
  g_now += 1000;
  modsel_AnimateStep(state_);
  EXPECT_NEAR(state_.scroll, 1404 * std::exp(-0.05 / 0.055), 1e-6);
  // Not animated, the target is reached at once and the animation stops.
  modsel_ScrollTo(state_, 78, false);
  EXPECT_EQ(state_.scroll, 78);
  EXPECT_FALSE(state_.animating);
  // A press stops an animation where it stands.
  modsel_ScrollTo(state_, 700, true);
  g_now += 16;
  modsel_AnimateStep(state_);
  const double standing = state_.scroll;
  // The point is below the launch buttons and left of the separate-saves box, so it is the press
  // itself, not a control, that stops the list. The target must be pulled back to the scroll too.
  modsel_LeftButtonDown(state_, 10, 860);
  EXPECT_EQ(state_.scroll, standing);
  EXPECT_EQ(state_.scroll_target, standing);
  EXPECT_FALSE(state_.animating);
}

// Focus 0 is the list, 1 the vanilla button, 2 the modded button and 3 the separate-saves box.
// modsel_KeyDown returns true when the key asks to close the selector.
TEST_F(SelectorStateTest, KeysByFocus) {
  Fill(8);
  struct Row {
    const char* name;
    int focus;
    uint64_t selected;
    WPARAM key;
    bool ctrl;
    int focusAfter;
    uint64_t selectedAfter;
    bool firstEnabled, separateSaves;
    int starts;
    bool closes;
  };
  const Row rows[] = {
      {"tab from the list", 0, 0, VK_TAB, false, 1, 0, false, true, 0, false},
      {"tab wraps", 3, 0, VK_TAB, false, 0, 0, false, true, 0, false},
      {"enter on the list toggles the mod", 0, 0, VK_RETURN, false, 0, 0, true, true, 0, false},
      {"space on the list toggles the mod", 0, 0, VK_SPACE, false, 0, 0, true, true, 0, false},
      {"enter on the box", 3, 0, VK_RETURN, false, 3, 0, false, false, 0, false},
      {"space on the box", 3, 0, VK_SPACE, false, 3, 0, false, false, 0, false},
      {"space on a button does nothing", 1, 0, VK_SPACE, false, 1, 0, false, true, 0, false},
      {"enter on vanilla", 1, 0, VK_RETURN, false, 1, 0, false, true, 1, false},
      {"enter on modded", 2, 0, VK_RETURN, false, 2, 0, false, true, 1, false},
      {"escape", 0, 0, VK_ESCAPE, false, 0, 0, false, true, 0, true},
      {"up on the first row", 0, 0, VK_UP, false, 0, 0, false, true, 0, false},
      {"down", 0, 0, VK_DOWN, false, 0, 1, false, true, 0, false},
      {"down on the last row", 0, 7, VK_DOWN, false, 0, 7, false, true, 0, false},
      {"ctrl+up on the first row", 0, 0, VK_UP, true, 0, 0, false, true, 0, false},
      {"ctrl+down on the last row", 0, 7, VK_DOWN, true, 0, 7, false, true, 0, false},
      {"another key", 0, 0, 'A', false, 0, 0, false, true, 0, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Fill(8);
    // A case that starts a launch leaves this flag set, and the next case's key would then be
    // ignored.
    state_.preparing = false;
    state_.mods.separate_saves = true;
    state_.focus = row.focus;
    state_.selected = row.selected;
    g_starts = 0;
    const std::vector<std::wstring> before = Names();
    EXPECT_EQ(modsel_KeyDown(state_, row.key, row.ctrl), row.closes);
    EXPECT_EQ(state_.focus, row.focusAfter);
    EXPECT_EQ(state_.selected, row.selectedAfter);
    EXPECT_EQ(state_.mods.entries[0].enabled, row.firstEnabled);
    EXPECT_EQ(state_.mods.separate_saves, row.separateSaves);
    EXPECT_EQ(g_starts, row.starts);
    if (row.starts != 0) {
      EXPECT_TRUE(state_.preparing);
      EXPECT_EQ(g_startedVanilla, row.focus == 1);
      EXPECT_EQ(state_.status_line, L"Preparing selected files and checking the mod cache...");
    }
    // No key in the table may change the order, including Ctrl+Up on the first row and Ctrl+Down
    // on the last, which have no neighbour to swap with.
    EXPECT_EQ(Names(), before);
  }

  // Ctrl+Down moves the selected mod with its state; Down past the sixth row scrolls it into view.
  Fill(8);
  state_.mods.entries[0].enabled = true;
  modsel_KeyDown(state_, VK_DOWN, true);
  EXPECT_EQ(state_.mods.entries[1].folder_name, L"mod 01");
  EXPECT_TRUE(state_.mods.entries[1].enabled);
  EXPECT_FALSE(state_.mods.entries[0].enabled);
  EXPECT_EQ(state_.selected, 1u);
  modsel_KeyDown(state_, VK_UP, true);
  EXPECT_EQ(state_.mods.entries[0].folder_name, L"mod 01");
  EXPECT_EQ(state_.selected, 0u);
  // Six presses select row 6, whose bottom edge is at 7 x 78 = 546. The list shows 468, so the
  // smallest scroll that brings the row into view is 78.
  for (int i = 0; i < 6; ++i) modsel_KeyDown(state_, VK_DOWN, false);
  EXPECT_EQ(state_.selected, 6u);
  EXPECT_DOUBLE_EQ(state_.scroll_target, 78);
  for (int i = 0; i < 6; ++i) modsel_KeyDown(state_, VK_UP, false);
  EXPECT_DOUBLE_EQ(state_.scroll_target, 0);
}

TEST_F(SelectorStateTest, InputIsIgnoredWhilePreparing) {
  Fill(8);
  // Gives the selected row details to show, so that the missing box after F1 is due to the
  // preparing flag and not to an empty row.
  state_.rows[0] = {L"Ready", L"details"};
  state_.preparing = true;
  state_.focus = 0;
  kvtest::DialogWatch watch(GetCurrentProcessId(), L"Plugin details");
  for (WPARAM key : {VK_F1, VK_ESCAPE, VK_TAB, VK_RETURN, VK_SPACE, VK_DOWN}) {
    EXPECT_FALSE(modsel_KeyDown(state_, key, false)) << key;
  }
  EXPECT_FALSE(modsel_KeyDown(state_, VK_DOWN, true));
  EXPECT_FALSE(modsel_LeftButtonDown(state_, 900, 20));   // close
  EXPECT_FALSE(modsel_LeftButtonDown(state_, 650, 200));  // toggle
  EXPECT_FALSE(modsel_LeftButtonDown(state_, 300, 800));  // separate saves
  EXPECT_FALSE(modsel_LeftButtonDown(state_, 200, 700));  // launch vanilla
  // Waits 300 ms for a details box; an empty text means that none was seen.
  EXPECT_EQ(watch.Wait(300), L"");
  EXPECT_EQ(state_.focus, 0);
  EXPECT_EQ(state_.selected, 0u);
  EXPECT_FALSE(state_.mods.entries[0].enabled);
  EXPECT_TRUE(state_.mods.separate_saves);
  EXPECT_EQ(g_starts, 0);
  EXPECT_EQ(state_.mods.entries[1].folder_name, L"mod 02");
}

TEST_F(SelectorStateTest, PressesSelectToggleMoveAndScroll) {
  Fill(24);
  // The on/off box of the third row.
  EXPECT_FALSE(modsel_LeftButtonDown(state_, 660, 172 + 2 * 78 + 30));
  EXPECT_EQ(state_.selected, 2u);
  EXPECT_TRUE(state_.mods.entries[2].enabled);
  // Its move-later arrow: the mod goes one place down and stays selected.
  state_.focus = 2;
  modsel_LeftButtonDown(state_, 410, 172 + 2 * 78 + 30);
  EXPECT_EQ(state_.focus, 0);
  EXPECT_EQ(state_.mods.entries[3].folder_name, L"mod 03");
  EXPECT_TRUE(state_.mods.entries[3].enabled);
  EXPECT_EQ(state_.selected, 3u);
  modsel_LeftButtonDown(state_, 530, 172 + 3 * 78 + 30);  // and back up
  EXPECT_EQ(state_.mods.entries[2].folder_name, L"mod 03");
  EXPECT_EQ(state_.selected, 2u);
  // Moving the first mod earlier does nothing.
  modsel_LeftButtonDown(state_, 530, 200);
  EXPECT_EQ(state_.mods.entries[0].folder_name, L"mod 01");
  // The separate-saves box takes the focus.
  modsel_LeftButtonDown(state_, 300, 800);
  EXPECT_FALSE(state_.mods.separate_saves);
  EXPECT_EQ(state_.focus, 3);
  // A press on the track below the thumb: the thumb's centre goes to the press, animated.
  const SelectorRect thumb = modsel_ScrollThumbRect(state_);
  modsel_LeftButtonDown(state_, 880, 500);
  // With 24 mods the thumb is 136.5 high and travels 409.5. Its top goes to 500 - 68.25, which is
  // 340.75 below the track's start, so the target is 340.75 / 409.5 x 1404, about 1168.3.
  EXPECT_NEAR(state_.scroll_target, (500 - 91 - thumb.height / 2) / (546 - thumb.height) * 1404,
              1e-9);
  EXPECT_TRUE(state_.animating);
  // A press on the thumb starts a drag that follows the pointer, not animated.
  modsel_ScrollTo(state_, 0, false);
  modsel_LeftButtonDown(state_, 880, 100);
  EXPECT_TRUE(state_.dragging);
  EXPECT_FLOAT_EQ(state_.drag_offset, 9);
  modsel_MouseMove(state_, 300);
  // The pointer at 300 puts the thumb's top at 291, 200 along the travel, for a scroll of about
  // 685.7. A pointer far past the track stops at the maximum.
  EXPECT_NEAR(state_.scroll, (300 - 9 - 91) / (546 - thumb.height) * 1404, 1e-4);
  EXPECT_FALSE(state_.animating);
  modsel_MouseMove(state_, 5000);
  EXPECT_EQ(state_.scroll, 1404);
  // The close area asks to close.
  EXPECT_TRUE(modsel_LeftButtonDown(state_, 900, 30));
}

TEST_F(SelectorStateTest, TogglesAndMovesRunThePreflightAgain) {
  modlibtest::WriteMod(root_, L"alpha",
                       modlibtest::PluginSection({"id=alpha", "name=Alpha", "apiversion=1",
                                                  "library=plugin.dll", "requires=beta"}),
                       {L"plugin.dll"});
  modlibtest::WriteMod(root_, L"beta",
                       modlibtest::PluginSection({"id=beta", "name=Beta", "apiversion=1",
                                                  "library=plugin.dll"}),
                       {L"plugin.dll"});
  // Alpha is listed before the beta it requires and starts disabled. A disabled plugin shows
  // "Plugin" whatever its requirements, so the wrong order does not matter yet.
  state_.mods.entries = {{L"alpha", root_.Join(L"alpha"), false},
                         {L"beta", root_.Join(L"beta"), true}};
  // Assigning the entries directly does not refresh the rows, so the first preflight is run by
  // hand. The later ones must come from the toggle and the move themselves.
  state_.rows = modsel_PreflightPlugins(state_.mods);
  EXPECT_EQ(state_.rows[0].status, L"Plugin");
  EXPECT_EQ(state_.rows[1].status, L"Ready");
  // Enabling alpha, which needs beta earlier in the order: an error with the reason.
  modsel_LeftButtonDown(state_, 660, 200);
  EXPECT_EQ(state_.rows[0].status, L"Error");
  EXPECT_NE(state_.rows[0].details.find(L"beta"), std::wstring::npos);
  // Moving alpha after beta mends it.
  modsel_MoveMod(state_, 0, +1);
  EXPECT_EQ(state_.mods.entries[1].folder_name, L"alpha");
  EXPECT_EQ(state_.rows[1].status, L"Ready");
  EXPECT_EQ(state_.rows[0].status, L"Ready");
  // Toggling beta off with the keys: "Plugin", and alpha's requirement is disabled.
  state_.selected = 0;
  state_.focus = 0;
  modsel_KeyDown(state_, VK_RETURN, false);
  EXPECT_EQ(state_.rows[0].status, L"Plugin");
  EXPECT_EQ(state_.rows[1].status, L"Error");
}

TEST_F(SelectorStateTest, AWorkerThatCannotStartIsReportedAndInputReturns) {
  if (!kvtest::MessageBoxesCanShow()) GTEST_SKIP() << "message boxes cannot show here";
  Fill(3);
  // Replaces the recording start for this test only; TearDown still puts back the hook that SetUp
  // saved.
  modsel_SetThreadStart(FailingStart);
  // The watch has to exist before the press, because the press is what raises the box.
  kvtest::DialogWatch watch(GetCurrentProcessId(), L"Could not launch selected mods");
  modsel_LeftButtonDown(state_, 600, 700);  // LAUNCH MODDED
  const std::wstring box = watch.Wait(10000);
  EXPECT_NE(box.find(L"Cannot start the launch worker"), std::wstring::npos) << kvtest::Utf8(box);
  // The failure has to undo `preparing`, or every later key and press would be refused. The error
  // text has been shown, so it is cleared and cannot reappear with a later launch.
  EXPECT_FALSE(state_.preparing);
  EXPECT_FALSE(state_.launched);
  EXPECT_TRUE(state_.launch_error.empty());
  EXPECT_EQ(state_.status_line, L"Launch failed. Your original game files were not changed.");
  // The selector takes input again, and closes.
  modsel_KeyDown(state_, VK_TAB, false);
  EXPECT_EQ(state_.focus, 1);
  EXPECT_TRUE(modsel_KeyDown(state_, VK_ESCAPE, false));
}

TEST(SelectorText, ShorteningByWholeCharacters) {
  // A fake measure: a text fits when it has at most `room` UTF-16 units.
  struct Row {
    const char* name;
    std::wstring text;
    size_t room;
    std::wstring shown;
  };
  // Room counts the ellipsis as one unit: "Long " and the ellipsis make 6, with the trailing space
  // kept. The emoji takes two units, so with room 3 it is dropped whole. With room 0 even the
  // ellipsis does not fit, yet it is still returned as the shortest answer.
  const Row rows[] = {
      {"fits", L"Short", 5, L"Short"},
      {"empty", L"", 0, L""},
      {"too wide", L"Long mod name", 6, L"Long \u2026"},
      {"surrogate pair at the end", L"ab\U0001F600", 3, L"ab\u2026"},
      {"surrogate pair kept whole", L"a\U0001F600bc", 4, L"a\U0001F600\u2026"},
      {"nothing fits", L"Name", 0, L"\u2026"},
      {"only the ellipsis fits", L"Name", 1, L"\u2026"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int measured = 0;
    const std::wstring shown = modsel_ShortenText(row.text, [&](const std::wstring& candidate) {
      ++measured;
      EXPECT_LT(measured, 100) << "the shortening does not end";
      // Never half a pair before the ellipsis.
      const size_t n = candidate.size();
      // A high surrogate right before the ellipsis would mean that a pair was cut in two. Every
      // candidate is checked, not just the final text.
      if (n >= 2 && candidate[n - 1] == L'\u2026') {
        EXPECT_FALSE(IS_HIGH_SURROGATE(candidate[n - 2]));
      }
      return candidate.size() <= row.room;
    });
    EXPECT_EQ(shown, row.shown);
  }
}

TEST(SelectorSizing, AspectKeptByEdge) {
  struct Row {
    WPARAM edge;
    RECT before, after;
  };
  // The ratio is 940 to 887. For the sides and corners the width decides the height, and for the
  // top and bottom edges the height decides the width, with the left side fixed. The top corners
  // keep the bottom and move the top: 940 wide needs 887, so top becomes 1000 - 887 = 113.
  const Row rows[] = {
      {WMSZ_LEFT, {0, 0, 1880, 900}, {0, 0, 1880, 1774}},
      {WMSZ_RIGHT, {10, 20, 950, 100}, {10, 20, 950, 907}},
      {WMSZ_BOTTOMRIGHT, {0, 0, 940, 10}, {0, 0, 940, 887}},
      {WMSZ_BOTTOMLEFT, {0, 0, 470, 10}, {0, 0, 470, 444}},  // 443.5 rounds up
      {WMSZ_TOP, {0, 0, 10, 887}, {0, 0, 940, 887}},
      {WMSZ_BOTTOM, {100, 100, 10, 987}, {100, 100, 1040, 987}},
      {WMSZ_TOPLEFT, {0, 0, 940, 1000}, {0, 113, 940, 1000}},
      {WMSZ_TOPRIGHT, {0, 0, 1880, 2000}, {0, 226, 1880, 2000}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.edge);
    // modsel_KeepAspect changes the rectangle in place, so each case works on a copy.
    RECT rect = row.before;
    modsel_KeepAspect(row.edge, &rect);
    EXPECT_TRUE(EqualRect(&rect, &row.after))
        << rect.left << "," << rect.top << "," << rect.right << "," << rect.bottom;
  }
}

}  // namespace

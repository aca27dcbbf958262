// The mod selector window: the user enables, orders and launches mods. Hit areas, scrolling,
// keys and moves are functions of SelectorState in design units, so that they hold without a
// window; the window procedure only maps pixels and messages onto them. A launch runs on one
// worker thread that reports back with kSelectorMessageLaunchFinished.
#include "setup/setup.h"

#include <windowsx.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "setup/modlib/modlib.h"

namespace {

// Drives the selector from a single SelectorState that the window procedure finds through the
// window's user data. Mouse input is converted from pixels to design units, resolved to an area
// and row by modsel_HitArea, and applied to the state, after which a repaint is requested. Changes
// to the mod list restart the preflight, which runs in timer slices. A launch sets the preparing
// flag, which blocks edits while the worker reads the state, until modsel_LaunchFinished joins the
// worker and clears it. modsel_RunSelector owns the state and pumps messages until the window is
// gone.
constexpr double kTrackX = 873, kTrackY = 88, kTrackWidth = 32, kTrackHeight = 552;
constexpr double kThumbInset = 3;
constexpr double kWheelStep = 117;  // design units per wheel notch
constexpr UINT kAnimationPeriodMs = 16;
// A slice of the preflight on the UI thread: short enough that input and painting go on.
constexpr uint64_t kPreflightSliceMs = 15;
constexpr int kSizingEdgePixels = 6;
const wchar_t kLaunchFailedCaption[] = L"Could not launch selected mods";
const wchar_t kLaunchFailedLine[] = L"Launch failed. Your original game files were not changed.";

uint64_t SystemClock() {
  return GetTickCount64();
}

std::thread SystemThreadStart(SelectorState* state, bool vanilla) {
  return std::thread(modsel_LaunchWorker, state, vanilla);
}

// The clock and the thread start are replaceable through modsel_SetClock and
// modsel_SetThreadStart; passing null there restores the system versions.
SelectorClock g_clock = SystemClock;
SelectorThreadStart g_threadStart = SystemThreadStart;

// The right and bottom edges are exclusive, so adjoining rectangles never both claim a point.
bool Inside(double x, double y, const SelectorRect& r) {
  return x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height;
}

void Repaint(const SelectorState& state) {
  if (state.window != nullptr) InvalidateRect(state.window, nullptr, FALSE);
}

// The flag is cleared even without a window, because modsel_AnimateStep relies on it to know
// whether a scroll is in progress.
void StopTimer(SelectorState& state) {
  if (state.animating && state.window != nullptr) {
    KillTimer(state.window, kSelectorAnimationTimer);
  }
  state.animating = false;
}

void RunPreflight(SelectorState& state) {
  modsel_StartPreflight(state);
}

// True when a row lies in the visible part of the list (with one row of margin).
bool RowIsVisible(const SelectorState& state, size_t row) {
  const double top = static_cast<double>(row) * kSelectorRowHeight - state.scroll;
  return top + kSelectorRowHeight >= -kSelectorRowHeight &&
         top < kSelectorVisibleHeight + kSelectorRowHeight;
}

void ShowBox(const SelectorState& state, const std::wstring& text, const std::wstring& caption,
             UINT icon) {
  MessageBoxW(state.window, text.c_str(), caption.c_str(), MB_OK | icon);
}

std::wstring WideMessage(const std::string& message) {
  try {
    return modsel_Utf8ToWide(message);
  } catch (const std::exception&) {
    // A message from the platform in its own code page rather than UTF-8.
    const int length = MultiByteToWideChar(CP_ACP, 0, message.data(),
                                           static_cast<int>(message.size()), nullptr, 0);
    std::wstring text(static_cast<size_t>(std::max(length, 0)), L'\0');
    if (length > 0) {
      MultiByteToWideChar(CP_ACP, 0, message.data(), static_cast<int>(message.size()),
                          text.data(), length);
    }
    return text;
  }
}

void ToggleMod(SelectorState& state, uint64_t index) {
  if (index >= state.mods.entries.size()) return;
  state.mods.entries[index].enabled = !state.mods.entries[index].enabled;
  RunPreflight(state);
}

void ShowDetails(const SelectorState& state, uint64_t index, const std::wstring& caption) {
  if (index >= state.rows.size() || state.rows[index].details.empty()) return;
  ShowBox(state, state.rows[index].details, caption, MB_ICONINFORMATION);
}

}  // namespace

const wchar_t kSelectorWindowClass[] = L"KestrionModSelector";

// A client width of zero or less gives 0 rather than a division by zero. With a client half the
// design width, pixel 100 maps to design unit 200.
double modsel_DesignX(int x, int clientWidth) {
  return clientWidth > 0 ? static_cast<double>(x) * kSelectorDesignWidth / clientWidth : 0;
}

double modsel_DesignY(int y, int clientHeight) {
  return clientHeight > 0 ? static_cast<double>(y) * kSelectorDesignHeight / clientHeight : 0;
}

// This is 0 when the rows fit the view, which other code takes to mean that there is no scroll bar
// to hit or drag.
double modsel_MaximumScroll(const SelectorState& state) {
  return std::max(0.0, static_cast<double>(state.mods.entries.size()) * kSelectorRowHeight -
                           kSelectorVisibleHeight);
}

// The thumb's share of the inner track equals the visible share of the content, but is at least 32
// units. The inner track is 552 - 6 = 546 units: content twice the view gives a thumb of 273, and
// at half scroll its top is 88 + 3 + 273 * 0.5 = 227.5.
SelectorRect modsel_ScrollThumbRect(const SelectorState& state) {
  const double maximum = modsel_MaximumScroll(state);
  const double content = std::max(
      static_cast<double>(state.mods.entries.size()) * kSelectorRowHeight, kSelectorVisibleHeight);
  const double height =
      std::max(32.0, (kTrackHeight - 2 * kThumbInset) * kSelectorVisibleHeight / content);
  const double f = maximum > 0 ? std::clamp(state.scroll, 0.0, maximum) / maximum : 0;
  return {kTrackX + kThumbInset, kTrackY + kThumbInset + (kTrackHeight - 2 * kThumbInset - height) * f,
          kTrackWidth - 2 * kThumbInset, height};
}

// The order of the tests matters: the caption strip and buttons are settled first, then the scroll
// bar, and only then the list rows. The row returned for a list area is always a valid index into
// the entries; for the other areas it is 0 and carries no meaning.
SelectorHit modsel_HitArea(const SelectorState& state, double x, double y) {
  if (y < 55) return {x >= 865 ? SelectorArea::kClose : SelectorArea::kCaption, 0};
  if (Inside(x, y, {120, 666, 300, 99})) return {SelectorArea::kLaunchVanilla, 0};
  if (Inside(x, y, {520, 666, 300, 99})) return {SelectorArea::kLaunchModded, 0};
  if (Inside(x, y, {284, 782, 390, 50})) return {SelectorArea::kSeparateSaves, 0};
  if (modsel_MaximumScroll(state) > 0 && Inside(x, y, {kTrackX, kTrackY, kTrackWidth, kTrackHeight})) {
    const SelectorRect thumb = modsel_ScrollThumbRect(state);
    const bool onThumb = y >= thumb.y && y < thumb.y + thumb.height;
    return {onThumb ? SelectorArea::kScrollThumb : SelectorArea::kScrollTrack, 0};
  }
  if (x < 42 || x > 858 || y < kSelectorListTop || y >= kSelectorListBottom) {
    return {SelectorArea::kNone, 0};
  }
  // Adding the scroll offset turns a window position into a content position. The range check that
  // follows rejects the blank space below the last row of a short list.
  const double position = std::floor((y + state.scroll - kSelectorListTop) / kSelectorRowHeight);
  if (position < 0 || position >= static_cast<double>(state.mods.entries.size())) {
    return {SelectorArea::kNone, 0};
  }
  const uint64_t row = static_cast<uint64_t>(position);
  if (x >= 399 && x < 443) return {SelectorArea::kMoveLater, row};
  if (x >= 521 && x < 565) return {SelectorArea::kMoveEarlier, row};
  if (x >= 640 && x < 704) return {SelectorArea::kToggle, row};
  if (x >= 723) return {SelectorArea::kStatus, row};
  return {SelectorArea::kRow, row};
}

SelectorClock modsel_SetClock(SelectorClock clock) {
  const SelectorClock previous = g_clock;
  g_clock = clock != nullptr ? clock : SystemClock;
  return previous;
}

SelectorThreadStart modsel_SetThreadStart(SelectorThreadStart start) {
  const SelectorThreadStart previous = g_threadStart;
  g_threadStart = start != nullptr ? start : SystemThreadStart;
  return previous;
}

// Needed whenever the offsets may be out of range for the current number of entries; both the
// shown offset and the target must stay between 0 and the maximum.
void modsel_ClampScroll(SelectorState& state) {
  const double maximum = modsel_MaximumScroll(state);
  state.scroll = std::clamp(state.scroll, 0.0, maximum);
  state.scroll_target = std::clamp(state.scroll_target, 0.0, maximum);
}

// The target is clamped here, so callers may pass any finite offset. A jump also cancels a running
// animation. While one is already running, only the target changes and the existing timer carries
// on towards it.
void modsel_ScrollTo(SelectorState& state, double offset, bool animate) {
  state.scroll_target = std::clamp(offset, 0.0, modsel_MaximumScroll(state));
  if (!animate || state.scroll == state.scroll_target) {
    state.scroll = state.scroll_target;
    StopTimer(state);
  } else if (!state.animating) {
    // The clock is read at the start so that the first step measures from now, not from the end of
    // an earlier animation.
    state.last_tick = g_clock();
    if (state.window == nullptr ||
        SetTimer(state.window, kSelectorAnimationTimer, kAnimationPeriodMs, nullptr) != 0) {
      state.animating = true;
    } else {
      // Without a timer no step would ever come, so the list jumps to the target at once.
      state.scroll = state.scroll_target;
    }
  }
  Repaint(state);
}

// Each step covers a fraction of the remaining distance that depends on the time passed, so the
// speed does not hang on the timer's regularity. After 16 ms the fraction is 1 - exp(-0.016 /
// 0.055), about 25 percent.
void modsel_AnimateStep(SelectorState& state) {
  if (!state.animating) return;
  const uint64_t now = g_clock();
  const double dt = static_cast<double>(now - state.last_tick) / 1000.0;
  state.last_tick = now;
  modsel_ClampScroll(state);
  // The elapsed time is capped at 50 ms, so a stalled UI thread moves the list by at most about 60
  // percent of the gap in one step.
  state.scroll += (1 - std::exp(-std::min(dt, 0.05) / 0.055)) * (state.scroll_target - state.scroll);
  // Exponential easing never quite arrives; snapping within 0.1 units makes the equality below
  // true and lets the timer stop.
  if (std::fabs(state.scroll_target - state.scroll) < 0.1) state.scroll = state.scroll_target;
  if (state.scroll == state.scroll_target) StopTimer(state);
  Repaint(state);
}

// Compares with the scroll target, not the current offset, so repeated key presses during an
// animation build on where the list will end up. It scrolls just far enough to bring the row to
// the nearer edge.
void modsel_EnsureSelectedVisible(SelectorState& state) {
  const double top = static_cast<double>(state.selected) * kSelectorRowHeight;
  if (top < state.scroll_target) {
    modsel_ScrollTo(state, top, true);
  } else if (top + kSelectorRowHeight - kSelectorVisibleHeight > state.scroll_target) {
    modsel_ScrollTo(state, top + kSelectorRowHeight - kSelectorVisibleHeight, true);
  }
}

// Starts again from the first row and drops the manifests gathered so far, so a call during a
// running pass is fine. Resizing keeps the old text in the rows until each is checked again.
void modsel_StartPreflight(SelectorState& state) {
  state.rows.resize(state.mods.entries.size());
  state.preflight_next = 0;
  state.preflight_enabled.clear();
  state.preflight_running = true;
  // With no window or no timer the whole pass runs here before returning, as nothing would drive
  // the slices.
  if (state.window != nullptr &&
      SetTimer(state.window, kSelectorPreflightTimer, USER_TIMER_MINIMUM, nullptr) != 0) {
    return;
  }
  while (state.preflight_running) modsel_PreflightStep(state, UINT64_MAX);
}

void modsel_PreflightStep(SelectorState& state, uint64_t budgetMs) {
  if (!state.preflight_running) return;
  const uint64_t start = GetTickCount64();
  const size_t count = state.mods.entries.size();
  bool visibleChanged = false;
  while (state.preflight_next < count) {
    // The index advances before the row is checked, and the time is tested only afterwards, so
    // each slice finishes at least one row even if that row alone exceeds the budget.
    const size_t row = state.preflight_next++;
    std::optional<PluginManifest> manifest;
    state.rows[row] = modsel_PreflightRow(state.mods.entries[row], &manifest);
    if (manifest) state.preflight_enabled.emplace_back(row, std::move(*manifest));
    visibleChanged = visibleChanged || RowIsVisible(state, row);
    if (GetTickCount64() - start >= budgetMs) break;
  }
  // The order check needs the manifests of the whole list, so it waits for the last row. It can
  // change any row, which is why a repaint is then forced. An empty list arrives here directly.
  if (state.preflight_next >= count) {
    modsel_PreflightOrder(state.preflight_enabled, &state.rows);
    state.preflight_enabled.clear();
    state.preflight_running = false;
    if (state.window != nullptr) KillTimer(state.window, kSelectorPreflightTimer);
    visibleChanged = true;
  }
  // Painting the whole window costs more than a slice: only rows in view ask for it.
  if (visibleChanged) Repaint(state);
}

// Swaps the mod with its neighbour, and the selection follows it. A move past either end does
// nothing. Rows are matched to entries by index and order affects the result, so the preflight
// must run again.
void modsel_MoveMod(SelectorState& state, uint64_t index, int direction) {
  const uint64_t count = state.mods.entries.size();
  if (index >= count || (direction < 0 && index == 0) || (direction > 0 && index + 1 == count)) {
    return;
  }
  const uint64_t other = direction < 0 ? index - 1 : index + 1;
  std::swap(state.mods.entries[index], state.mods.entries[other]);
  state.selected = other;
  modsel_EnsureSelectedVisible(state);
  RunPreflight(state);
  Repaint(state);
}

// Returns true when the window should close; the caller does the closing. Clicks are ignored
// during a launch because the worker is reading the mod list.
bool modsel_LeftButtonDown(SelectorState& state, double x, double y) {
  if (state.preparing) return false;
  // Freezes a running scroll at its present offset, so that the row under the pointer and the
  // thumb position stay put while the click is handled.
  modsel_ScrollTo(state, state.scroll, false);
  const SelectorHit hit = modsel_HitArea(state, x, y);
  const double maximum = modsel_MaximumScroll(state);
  const SelectorRect thumb = modsel_ScrollThumbRect(state);
  switch (hit.area) {
    case SelectorArea::kClose:
      return true;
    case SelectorArea::kLaunchVanilla:
    case SelectorArea::kLaunchModded:
      modsel_StartLaunch(state, hit.area == SelectorArea::kLaunchVanilla);
      return false;
    case SelectorArea::kSeparateSaves:
      state.mods.separate_saves = !state.mods.separate_saves;
      state.focus = 3;
      break;
    case SelectorArea::kScrollThumb:
      state.dragging = true;
      // Remembers where the thumb was grabbed, so modsel_MouseMove can keep that point under the
      // pointer instead of making the thumb jump.
      state.drag_offset = static_cast<float>(y - thumb.y);
      if (state.window != nullptr) SetCapture(state.window);
      break;
    case SelectorArea::kScrollTrack:
      // Centres the thumb on the click. With the 273-unit thumb, a click at y 364 gives (364 - 91
      // - 136.5) / 273 = 0.5 of the maximum. The divisor is positive because the scroll bar is hit
      // only when the content exceeds the view.
      modsel_ScrollTo(state,
                      (y - kTrackY - kThumbInset - thumb.height / 2) /
                          (kTrackHeight - 2 * kThumbInset - thumb.height) * maximum,
                      true);
      break;
    case SelectorArea::kRow:
    case SelectorArea::kMoveLater:
    case SelectorArea::kMoveEarlier:
    case SelectorArea::kToggle:
    case SelectorArea::kStatus:
      // The selection is set first because modsel_MoveMod replaces it with the row's new index.
      state.selected = hit.row;
      state.focus = 0;
      if (hit.area == SelectorArea::kMoveLater) modsel_MoveMod(state, hit.row, +1);
      if (hit.area == SelectorArea::kMoveEarlier) modsel_MoveMod(state, hit.row, -1);
      if (hit.area == SelectorArea::kToggle) ToggleMod(state, hit.row);
      if (hit.area == SelectorArea::kStatus) {
        // The message box blocks this call, so the new selection is invalidated beforehand and can
        // be painted while the box is open.
        Repaint(state);
        ShowDetails(state, hit.row, state.mods.entries[hit.row].folder_name);
      }
      break;
    case SelectorArea::kCaption:
    case SelectorArea::kNone:
      return false;
  }
  Repaint(state);
  return false;
}

// Inverts the formula of modsel_ScrollThumbRect to turn the thumb's top into an offset. It jumps
// without animation so the thumb keeps up with the pointer; positions beyond the track are clamped
// by modsel_ScrollTo.
void modsel_MouseMove(SelectorState& state, double y) {
  const double maximum = modsel_MaximumScroll(state);
  if (!state.dragging || maximum <= 0) return;
  const SelectorRect thumb = modsel_ScrollThumbRect(state);
  modsel_ScrollTo(state,
                  (y - state.drag_offset - kTrackY - kThumbInset) /
                      (kTrackHeight - 2 * kThumbInset - thumb.height) * maximum,
                  false);
}

void modsel_MouseWheel(SelectorState& state, int wheelDelta) {
  if (state.preparing || state.dragging) return;
  const double d = -static_cast<double>(wheelDelta) * kWheelStep / 120;
  // Notches in the direction of travel add to the target, while a reversal starts from the shown
  // offset and so takes effect at once. With offset 100 and target 217, another notch down aims at
  // 334, but a notch up aims at -17, clamped to 0.
  const double base = (state.scroll_target - state.scroll) * d >= 0 ? state.scroll_target : state.scroll;
  modsel_ScrollTo(state, base + d, true);
}

// Returns true when the window should close. The focus value is 0 for the list, 1 for the vanilla
// launch, 2 for the modded launch and 3 for separate saves; Tab cycles through them.
bool modsel_KeyDown(SelectorState& state, WPARAM key, bool ctrl) {
  if (state.preparing) return false;
  const uint64_t count = state.mods.entries.size();
  switch (key) {
    case VK_F1:
      ShowDetails(state, state.selected, L"Plugin details");
      return false;
    case VK_ESCAPE:
      return true;
    case VK_TAB:
      state.focus = (state.focus + 1) % 4;
      break;
    case VK_RETURN:
    case VK_SPACE:
      if (state.focus == 3) {
        state.mods.separate_saves = !state.mods.separate_saves;
      } else if (state.focus == 0) {
        ToggleMod(state, state.selected);
      } else if (key == VK_RETURN) {
        modsel_StartLaunch(state, state.focus == 1);
        return false;
      }
      break;
    case VK_UP:
    case VK_DOWN:
      if (count == 0) return false;
      if (ctrl) {
        modsel_MoveMod(state, state.selected, key == VK_UP ? -1 : +1);
        return false;
      }
      if (key == VK_UP && state.selected > 0) --state.selected;
      if (key == VK_DOWN && state.selected + 1 < count) ++state.selected;
      modsel_EnsureSelectedVisible(state);
      break;
    default:
      return false;
  }
  Repaint(state);
  return false;
}

// The preparing flag goes up before the thread starts, so no input can change the list under the
// worker and no second launch can begin.
void modsel_StartLaunch(SelectorState& state, bool vanilla) {
  if (state.preparing) return;
  state.preparing = true;
  state.vanilla = vanilla;
  state.launch_error.clear();
  state.status_line = L"Preparing selected files and checking the mod cache...";
  Repaint(state);
  // Forces the status line to be painted now rather than when the message queue next runs empty.
  if (state.window != nullptr) UpdateWindow(state.window);
  try {
    state.worker = g_threadStart(&state, vanilla);
  } catch (const std::exception& error) {
    // No worker runs, so none will report: the failure is reported here, and the selector
    // must take input again rather than wait for a message that never comes.
    state.launch_error = std::string("Cannot start the launch worker: ") + error.what();
    modsel_LaunchFinished(state);
  }
}

// Runs on the worker thread. The mod list is written first, for a vanilla launch too, and an
// exception in any step skips the later ones. The error text needs no lock because the UI thread
// reads it only after joining this thread.
void modsel_LaunchWorker(SelectorState* state, bool vanilla) {
  try {
    modsel_WriteModList(state->program_folder, state->mods);
    const LaunchRecord record =
        modsel_PrepareLaunch(state->program_folder, state->game_folder, state->mods, vanilla);
    modsel_LaunchGame(record);
  } catch (const std::exception& error) {
    state->launch_error = error.what();
  }
  if (state->window != nullptr) {
    // The message must be posted, not sent: its handler joins this thread, and a send would leave
    // each waiting for the other.
    PostMessageW(state->window, kSelectorMessageLaunchFinished, 0, 0);
  }
}

// Returns true when the game was launched and the selector should close. An empty error text is
// the sign of success.
bool modsel_LaunchFinished(SelectorState& state) {
  // Joining comes first, so that the worker has finished with the state before the error is read
  // and input is accepted again.
  if (state.worker.joinable()) state.worker.join();
  state.preparing = false;
  if (state.launch_error.empty()) {
    state.launched = true;
    return true;
  }
  const std::wstring message = WideMessage(state.launch_error);
  state.status_line = kLaunchFailedLine;
  state.launch_error.clear();
  Repaint(state);
  ShowBox(state, message, kLaunchFailedCaption, MB_ICONERROR);
  return false;
}

// Adjusts the dragged rectangle to the design proportions. Dragging the top or bottom edge derives
// the width; other edges and corners derive the height. For the top corners it is the top that
// moves, so the bottom edge stays anchored.
void modsel_KeepAspect(WPARAM edge, RECT* rect) {
  const int width = rect->right - rect->left;
  const int height = rect->bottom - rect->top;
  const auto heightFromWidth = [width] {
    return static_cast<int>(std::lround(static_cast<double>(width) * kSelectorDesignHeight /
                                        kSelectorDesignWidth));
  };
  switch (edge) {
    case WMSZ_TOP:
    case WMSZ_BOTTOM:
      rect->right = rect->left + static_cast<int>(std::lround(
                                     static_cast<double>(height) * kSelectorDesignWidth /
                                     kSelectorDesignHeight));
      break;
    case WMSZ_TOPLEFT:
    case WMSZ_TOPRIGHT:
      rect->top = rect->bottom - heightFromWidth();
      break;
    default:
      rect->bottom = rect->top + heightFromWidth();
      break;
  }
}

namespace {

SelectorState* StateOf(HWND window) {
  return reinterpret_cast<SelectorState*>(GetWindowLongPtrW(window, GWLP_USERDATA));
}

void Close(SelectorState& state) {
  if (state.window != nullptr && IsWindow(state.window)) DestroyWindow(state.window);
}

// WM_NCCALCSIZE leaves the window no frame, so the sizing edges are recreated here inside the
// client area. They are tested before the caption, so the top few pixels resize rather than drag.
LRESULT HitTest(HWND window, WPARAM wParam, LPARAM lParam) {
  const LRESULT standard = DefWindowProcW(window, WM_NCHITTEST, wParam, lParam);
  if (standard != HTCLIENT) return standard;
  POINT point = {GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
  ScreenToClient(window, &point);
  RECT client;
  GetClientRect(window, &client);
  const bool left = point.x < kSizingEdgePixels;
  const bool right = point.x >= client.right - kSizingEdgePixels;
  const bool top = point.y < kSizingEdgePixels;
  const bool bottom = point.y >= client.bottom - kSizingEdgePixels;
  if (top && left) return HTTOPLEFT;
  if (top && right) return HTTOPRIGHT;
  if (bottom && left) return HTBOTTOMLEFT;
  if (bottom && right) return HTBOTTOMRIGHT;
  if (left) return HTLEFT;
  if (right) return HTRIGHT;
  if (top) return HTTOP;
  if (bottom) return HTBOTTOM;
  // The same limits as in modsel_HitArea, 55 high and 865 wide in design units, cross-multiplied
  // to stay in integers. The strip to the right remains client area, so a click on the close area
  // arrives as WM_LBUTTONDOWN.
  if (static_cast<int64_t>(point.y) * kSelectorDesignHeight < int64_t{client.bottom} * 55 &&
      static_cast<int64_t>(point.x) * kSelectorDesignWidth < int64_t{client.right} * 865) {
    return HTCAPTION;
  }
  return HTCLIENT;
}

// Cuts off the top right corner in proportion to the size: a window 746 wide and 704 high loses 25
// pixels each way.
void Shape(HWND window, int width, int height) {
  if (width <= 0 || height <= 0) return;
  const POINT corners[] = {{0, 0},
                           {width - static_cast<LONG>(std::lround(width * 50.0 / 1492)), 0},
                           {width, static_cast<LONG>(std::lround(height * 50.0 / 1408))},
                           {width, height},
                           {0, height}};
  HRGN shape = CreatePolygonRgn(corners, 5, WINDING);
  // On success the system owns the region and it must not be deleted; only a refused region is
  // still ours to free.
  if (shape != nullptr && !SetWindowRgn(window, shape, TRUE)) DeleteObject(shape);
}

void Paint(HWND window, SelectorState& state) {
  PAINTSTRUCT paint;
  HDC dc = BeginPaint(window, &paint);
  RECT client;
  GetClientRect(window, &client);
  if (dc != nullptr) modsel_PaintWindow(dc, client.right, client.bottom, state);
  EndPaint(window, &paint);
}

struct DesignPoint {
  double x, y;
};

DesignPoint MouseOf(HWND window, LPARAM lParam) {
  RECT client;
  GetClientRect(window, &client);
  return {modsel_DesignX(GET_X_LPARAM(lParam), client.right),
          modsel_DesignY(GET_Y_LPARAM(lParam), client.bottom)};
}

}  // namespace

LRESULT CALLBACK modsel_SelectorProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
    auto* state = static_cast<SelectorState*>(create->lpCreateParams);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(state));
    // The handle is stored already here because messages arrive before CreateWindowExW returns.
    // Messages earlier than WM_NCCREATE find no state and take the default path below.
    if (state != nullptr) state->window = window;
  }
  SelectorState* state = StateOf(window);
  if (state == nullptr) return DefWindowProcW(window, message, wParam, lParam);
  switch (message) {
    case WM_NCCALCSIZE:
      // Returning 0 makes the client area fill the whole window, so the thick frame style gives
      // resizing without a visible border.
      return 0;
    case WM_NCPAINT:
      return 0;
    case WM_NCACTIVATE:
      // The -1 tells the default handler not to redraw the non-client area, which would paint a
      // standard frame over the artwork.
      return DefWindowProcW(window, message, wParam, -1);
    case WM_NCHITTEST:
      return HitTest(window, wParam, lParam);
    case WM_GETMINMAXINFO: {
      auto* info = reinterpret_cast<MINMAXINFO*>(lParam);
      info->ptMinTrackSize = {680, 642};
      return 0;
    }
    case WM_SIZING:
      modsel_KeepAspect(wParam, reinterpret_cast<RECT*>(lParam));
      return TRUE;
    case WM_SIZE: {
      RECT client;
      GetClientRect(window, &client);
      Shape(window, client.right, client.bottom);
      InvalidateRect(window, nullptr, FALSE);
      return 0;
    }
    case WM_PAINT:
      Paint(window, *state);
      return 0;
    case WM_ERASEBKGND:
      // Claims the background is erased, which avoids a flash before WM_PAINT draws the whole
      // client area.
      return 1;
    case WM_CLOSE:
      // Closing is refused during a launch, since the worker still uses the state and posts to
      // this window.
      if (!state->preparing) DestroyWindow(window);
      return 0;
    case WM_DESTROY:
      StopTimer(*state);
      KillTimer(window, kSelectorPreflightTimer);
      state->preflight_running = false;
      return 0;
    case WM_NCDESTROY:
      SetWindowLongPtrW(window, GWLP_USERDATA, 0);
      // Clearing both links makes later repaints and closes do nothing, instead of using a dead
      // handle.
      state->window = nullptr;
      break;
    case WM_TIMER:
      if (wParam == kSelectorAnimationTimer) modsel_AnimateStep(*state);
      if (wParam == kSelectorPreflightTimer) modsel_PreflightStep(*state, kPreflightSliceMs);
      return 0;
    case WM_MOUSEWHEEL:
      modsel_MouseWheel(*state, GET_WHEEL_DELTA_WPARAM(wParam));
      return 0;
    case WM_LBUTTONDOWN: {
      const DesignPoint point = MouseOf(window, lParam);
      if (modsel_LeftButtonDown(*state, point.x, point.y)) Close(*state);
      return 0;
    }
    case WM_MOUSEMOVE:
      modsel_MouseMove(*state, MouseOf(window, lParam).y);
      return 0;
    case WM_LBUTTONUP:
      state->dragging = false;
      if (GetCapture() == window) ReleaseCapture();
      return 0;
    case WM_CAPTURECHANGED:
      // Capture can be taken away without a button release; the drag must end then too.
      state->dragging = false;
      return 0;
    case WM_KEYDOWN:
      if (modsel_KeyDown(*state, wParam, GetKeyState(VK_CONTROL) < 0)) Close(*state);
      return 0;
    case kSelectorMessageLaunchFinished:
      if (state->preparing && modsel_LaunchFinished(*state)) Close(*state);
      return 0;
    default:
      break;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

HWND modsel_CreateSelectorWindow(SelectorState& state, HWND owner) {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW windowClass = {};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = modsel_SelectorProc;
  windowClass.hInstance = instance;
  windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  windowClass.lpszClassName = kSelectorWindowClass;
  // The result is not checked: on a second opening the class already exists, and a real failure
  // shows up as a null window below.
  RegisterClassExW(&windowClass);

  RECT work = {0, 0, 1280, 1024};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  const int workWidth = work.right - work.left;
  const int workHeight = work.bottom - work.top;
  // Leaves 40 pixels of the work area free, up to a height of 900: a work area 728 high gives 688.
  // The width follows from the design proportions.
  const int height = std::min(900, workHeight - 40);
  const int width = static_cast<int>(
      std::lround(static_cast<double>(height) * kSelectorDesignWidth / kSelectorDesignHeight));
  return CreateWindowExW(WS_EX_APPWINDOW, kSelectorWindowClass, L"Kestrion Ashbound Mod Selector",
                         WS_POPUP | WS_THICKFRAME, work.left + (workWidth - width) / 2,
                         work.top + (workHeight - height) / 2, width, height, owner, nullptr,
                         instance, &state);
}

// Runs modally: the owner is disabled and this call returns only after the window is gone. The
// result is true just when a launch succeeded. The state lives on this stack frame, so both the
// worker and the window must end before the return.
bool modsel_RunSelector(HWND owner, const std::wstring& programFolder,
                        const std::wstring& gameFolder, ModList list) {
  SelectorState state;
  state.program_folder = programFolder;
  state.game_folder = gameFolder;
  state.mods = std::move(list);
  // The rows start empty; the preflight fills them once the window shows.
  state.rows.assign(state.mods.entries.size(), PluginStatusRow{});
  if (!modsel_LoadArtwork(state.artwork)) {
    modsel_FreeArtwork(state.artwork);
    throw std::runtime_error("The mod selector artwork could not be loaded.");
  }
  HWND window = modsel_CreateSelectorWindow(state, owner);
  if (window == nullptr) {
    modsel_FreeArtwork(state.artwork);
    throw std::runtime_error("Cannot create mod selector window.");
  }
  if (owner != nullptr) EnableWindow(owner, FALSE);
  ShowWindow(window, SW_SHOW);
  UpdateWindow(window);
  modsel_StartPreflight(state);
  MSG message;
  bool quit = false;
  int quitCode = 0;
  while (IsWindow(window)) {
    const BOOL got = GetMessageW(&message, nullptr, 0, 0);
    // GetMessageW gives 0 for a quit message and -1 for an error; only the first is passed on to
    // the outer loop.
    if (got <= 0) {
      quit = got == 0;
      quitCode = static_cast<int>(message.wParam);
      break;
    }
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  // The loop may end on a quit message while a launch is running. The worker holds a pointer to
  // the local state, and destroying a joinable std::thread would terminate the program.
  if (state.worker.joinable()) state.worker.join();
  // The window must not outlive the state its user data points at.
  if (IsWindow(window)) DestroyWindow(window);
  if (owner != nullptr) EnableWindow(owner, TRUE);
  modsel_FreeArtwork(state.artwork);
  // A quit message taken here belongs to the loop that runs the selector's caller.
  if (quit) PostQuitMessage(quitCode);
  return state.launched;
}

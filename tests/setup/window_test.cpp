// The setup window created in this process (its artwork is linked into this program): the view
// table driven by the worker's messages and the primary button, the layout, shape and hit tests,
// the keys, the refusals while busy or while the mod flow runs, the text fit, and artwork that
// cannot be loaded.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "setup/setup.h"
#include "tests/runtime/runtime_fixture.h"
#include "tests/setup/setup_fixture.h"

namespace kvtest {
namespace {

// Handles what is queued, sleeps 5 ms and repeats until the time is up. The check comes at the
// end, so the queue is drained at least once. WM_QUIT is dropped, so a window that ends its
// message loop does not end the test.
void Pump(DWORD milliseconds) {
  const ULONGLONG end = GetTickCount64() + milliseconds;
  do {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      if (message.message == WM_QUIT) continue;
      // Read again for each message, because handling one can close the window and clear this
      // global. While it is set, messages take the setup's own handler, which the key tests depend
      // on. After that they are dispatched plainly.
      if (g_setupFolders.window != nullptr) {
        setup_HandleWindowMessage(g_setupFolders.window, &message);
      } else {
        TranslateMessage(&message);
        DispatchMessageW(&message);
      }
    }
    Sleep(5);
  } while (GetTickCount64() < end);
}

// A shown setup window over a temporary program folder, destroyed at the end. The window holds
// the desktop's foreground for the whole test: the keys and focus checks go wrong when another
// test program's window comes to the front meanwhile (Wine moves this thread's focus away).
class SetupWindowTest : public ::testing::Test {
 protected:
  // Declared first, so it is constructed before folder_ and destroyed after it. The turn therefore
  // covers SetUp, the test body and TearDown.
  ForegroundTurn turn_;
  void SetUp() override {
    MakeProgramFolder(&folder_, false);
    // A failed ASSERT here skips the test body, but TearDown still runs. That is why window_
    // starts as null and TearDown checks it.
    ASSERT_TRUE(folder_.ready);
    ASSERT_TRUE(UseProgramFolder(folder_, L""));
    // The artwork is loaded before the window is created and shown, so the first paint already
    // finds it.
    ASSERT_TRUE(setup_LoadArtwork(GetModuleHandleW(nullptr)));
    window_ = setup_CreateWindow(GetModuleHandleW(nullptr));
    ASSERT_NE(window_, nullptr);
    primary_ = GetDlgItem(window_, kSetupPrimaryButtonId);
    close_ = GetDlgItem(window_, kSetupCloseButtonId);
    ShowWindow(window_, SW_SHOW);
    SetForegroundWindow(window_);
    UpdateWindow(window_);
    Pump(50);
  }
  void TearDown() override {
    // g_setupState is global and StartInstalling starts no worker that would lower the flag, so it
    // is cleared here by hand.
    g_setupState.busy = 0;
    // Some tests close the window themselves, so the handle may already be dead.
    if (window_ != nullptr && IsWindow(window_)) DestroyWindow(window_);
    // Drains what the destroyed window left in this thread's queue, so that the next test does not
    // receive it. The artwork is freed after this, when no window is left to paint with it.
    Pump(10);
    setup_FreeArtwork();
  }

  // The state that the dialog road leaves when it has started the worker.
  void StartInstalling() {
    // Only the state is set and no thread runs, so a test decides itself which message comes next.
    // The four numbers are percent, installing, installed and cancelling. The 5 is the percentage
    // a row sees if it sends no progress.
    g_setupState.busy = 1;
    InterlockedExchange(&g_setupState.install_state, kInstallRunning);
    g_setupState.view = {L"INSTALLING GAME FILES, PLEASE WAIT...", L"CANCEL", 5, 1, 0, 0};
    // Writing the globals does not touch the real controls. This call brings the caption, the
    // enabled states and the menu into line with them.
    setup_RefreshControls();
  }

  std::wstring PrimaryText() const {
    // The zeroed buffer gives an empty string if the call fails. A caption longer than 63
    // characters would be cut.
    wchar_t text[64] = {};
    GetWindowTextW(primary_, text, 64);
    return text;
  }
  bool CloseMenuGreyed() const {
    const UINT state = GetMenuState(GetSystemMenu(window_, FALSE), SC_CLOSE, MF_BYCOMMAND);
    // GetMenuState returns -1 for a missing item. That value has every bit set, so without the
    // first test a missing Close item would count as greyed.
    return state != static_cast<UINT>(-1) && (state & MF_GRAYED) != 0;
  }
  LRESULT HitTestAt(int clientX, int clientY) const {
    POINT point = {clientX, clientY};
    // WM_NCHITTEST carries screen coordinates, so the client point is converted first.
    ClientToScreen(window_, &point);
    return SendMessageW(window_, WM_NCHITTEST, 0, MAKELPARAM(point.x, point.y));
  }

  ProgramFolder folder_;
  HWND window_ = nullptr;
  HWND primary_ = nullptr;
  HWND close_ = nullptr;
};

// One case of the view table: the starting state, one input, and everything expected afterwards.
// In installState, 0 is idle, 1 running, 2 cancel requested and 3 committing.
struct ViewRow {
  const char* name;
  bool installing;                 // start from a running installation
  std::function<void(HWND)> act;   // the input
  const wchar_t* message;
  const wchar_t* button;
  uint32_t percent;
  uint32_t installingFlag, installed, cancelling;
  LONG installState;
  bool primaryEnabled, closeEnabled, closeMenuGreyed;
  const wchar_t* box;  // the message box's text, or null for none
};

TEST_F(SetupWindowTest, ViewFollowsTheWorkersMessagesAndThePrimaryButton) {
  const wchar_t* installingText = L"INSTALLING GAME FILES, PLEASE WAIT...";
  const wchar_t* cancellingText = L"CANCELLING INSTALLATION, PLEASE WAIT...";
  const wchar_t* prompt = L"PLEASE SELECT A VALID KESTRION .ISO FILE";
  // The value is captured by copy because the returned function runs long after this call has
  // ended. SendMessageW returns once the window has handled the message, so the row can be checked
  // at once.
  auto progress = [](WPARAM value) {
    return [value](HWND window) { SendMessageW(window, kSetupMessageProgress, value, 0); };
  };
  // The finished message has no parameters, so the outcome must be in g_setupState before it is
  // sent. With both flags 0 it means failure, and an empty error text then leads to the general
  // "Installation failed." box.
  auto finished = [](uint32_t succeeded, uint32_t cancelled, const wchar_t* error) {
    return [=](HWND window) {
      g_setupState.succeeded = succeeded;
      g_setupState.cancelled = cancelled;
      wcscpy_s(g_setupState.error_text, error);
      SendMessageW(window, kSetupMessageInstallFinished, 0, 0);
    };
  };
  // Some results depend on the state as well as the number. Progress 27 keeps CANCEL, 96 turns the
  // caption to WAIT... and 150 is held at 100. The same message sent while idle changes nothing.
  const ViewRow rows[] = {
      {"created", false, [](HWND) {}, prompt, L"BROWSE...", 0, 0, 0, 0, 0, true, true, false,
       nullptr},
      {"progress 27", true, progress(27), installingText, L"CANCEL", 27, 1, 0, 0, 1, true, false,
       true, nullptr},
      {"progress 96", true, progress(96), installingText, L"WAIT...", 96, 1, 0, 0, 1, true, false,
       true, nullptr},
      {"progress 150", true, progress(150), installingText, L"WAIT...", 100, 1, 0, 0, 1, true,
       false, true, nullptr},
      {"progress when idle", false, progress(50), prompt, L"BROWSE...", 0, 0, 0, 0, 0, true, true,
       false, nullptr},
      {"cancel twice", true,
       [](HWND) {
         // The first call moves the state from 1 to 2 and disables the button. The second goes
         // straight to the function, past the disabled button, and must change nothing more.
         setup_PrimaryAction();
         setup_PrimaryAction();
       },
       cancellingText, L"WAIT...", 5, 1, 0, 1, 2, false, false, true, nullptr},
      {"progress after cancel", true,
       [](HWND window) {
         // Cancelling first shows that later progress still moves the percentage, here from 5 to
         // 97, but does not bring the installing text back.
         setup_PrimaryAction();
         SendMessageW(window, kSetupMessageProgress, 97, 0);
       },
       cancellingText, L"WAIT...", 97, 1, 0, 1, 2, false, false, true, nullptr},
      {"commit begun", true,
       [](HWND window) {
         // The percentage is the same as in the "progress 96" row, so the button being disabled
         // here comes from the committing state.
         InterlockedExchange(&g_setupState.install_state, kInstallCommitting);
         SendMessageW(window, kSetupMessageProgress, 96, 0);
         setup_PrimaryAction();  // refused: no cancel once committing
       },
       installingText, L"WAIT...", 96, 1, 0, 0, 3, false, false, true, nullptr},
      {"succeeded", true, finished(1, 0, L""), L"GAME FILES INSTALLED SUCCESSFULLY!", L"LAUNCH",
       100, 0, 1, 0, 0, true, true, false, nullptr},
      {"cancelled", true, finished(0, 1, L""), L"INSTALLATION CANCELLED. SELECT AN ISO TO RETRY.",
       L"BROWSE...", 0, 0, 0, 0, 0, true, true, false, nullptr},
      {"failed with text", true, finished(0, 0, L"The extractor reported an error."),
       L"INSTALLATION FAILED. PLEASE SELECT A VALID ISO.", L"BROWSE...", 0, 0, 0, 0, 0, true, true,
       false, L"The extractor reported an error."},
      {"failed without text", true, finished(0, 0, L""),
       L"INSTALLATION FAILED. PLEASE SELECT A VALID ISO.", L"BROWSE...", 0, 0, 0, 0, 0, true, true,
       false, L"Installation failed."},
  };
  for (const ViewRow& row : rows) {
    SCOPED_TRACE(row.name);
    // All rows share one window and one global state, so each starts from zero. The view is then
    // filled again, because zeroing also cleared its text pointers.
    ZeroMemory(&g_setupState, sizeof g_setupState);
    g_setupState.view = setup_PreviewView(0);
    setup_RefreshControls();
    if (row.installing) StartInstalling();
    std::wstring boxText;
    {
      // The watch must exist before the input runs, since a message box can open during it. A row
      // that expects a box waits up to 10 seconds. The others wait 100 ms, enough to notice an
      // unexpected one.
      DialogWatch watch(GetCurrentProcessId(), L"Kestrion Ashbound Setup");
      row.act(window_);
      boxText = watch.Wait(row.box != nullptr ? 10000 : 100);
    }
    const SetupView& view = g_setupState.view;
    EXPECT_STREQ(view.message, row.message);
    EXPECT_STREQ(view.button_text, row.button);
    EXPECT_EQ(view.percent, row.percent);
    EXPECT_EQ(view.installing, row.installingFlag);
    EXPECT_EQ(view.installed, row.installed);
    EXPECT_EQ(view.cancelling, row.cancelling);
    EXPECT_EQ(g_setupState.install_state, row.installState);
    EXPECT_EQ(PrimaryText(), row.button);
    EXPECT_EQ(IsWindowEnabled(primary_) != FALSE, row.primaryEnabled);
    EXPECT_EQ(IsWindowEnabled(close_) != FALSE, row.closeEnabled);
    EXPECT_EQ(CloseMenuGreyed(), row.closeMenuGreyed);
    // Where message boxes cannot show, just the text comparison is left out. The state and control
    // checks above still count.
    if (MessageBoxesCanShow()) {
      EXPECT_EQ(boxText, row.box != nullptr ? row.box : L"");
    }
    Pump(10);
  }
}

TEST_F(SetupWindowTest, SizeShapeHitTestsAndDpiChange) {
  RECT work;
  ASSERT_TRUE(SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0));
  HDC screen = GetDC(nullptr);
  const int dpi = GetDeviceCaps(screen, LOGPIXELSX);
  ReleaseDC(nullptr, screen);
  const int workWidth = work.right - work.left, workHeight = work.bottom - work.top;
  // Works out the expected size independently, adding half the divisor to round to nearest. At 96
  // DPI with a 1920 x 1040 work area the width is min(1728, 1158) = 1158 and the height 702, below
  // the limit of 936.
  int width = std::min(workWidth * 9 / 10, (1158 * dpi + 48) / 96);
  int height = (width * 1796 + 1481) / 2962;
  // When the height is the tighter limit, the width follows from it. At 144 DPI in the same work
  // area, 1728 wide would need 1048 rows, so the height becomes 936 and the width 1544.
  if (height > workHeight * 9 / 10) {
    height = workHeight * 9 / 10;
    width = (height * 2962 + 898) / 1796;
  }
  RECT placed;
  ASSERT_TRUE(GetWindowRect(window_, &placed));
  EXPECT_EQ(placed.right - placed.left, width);
  EXPECT_EQ(placed.bottom - placed.top, height);
  EXPECT_EQ(placed.left, work.left + (workWidth - width) / 2);
  EXPECT_EQ(placed.top, work.top + (workHeight - height) / 2);

  // The shape cuts the top-right corner by w x 66 / 2,962.
  const int cut = (width * 66 + 1481) / 2962;
  HRGN shape = CreateRectRgn(0, 0, 0, 0);
  // GetWindowRgn copies into a region that must already exist, and returns ERROR if the window has
  // no shape set.
  ASSERT_NE(GetWindowRgn(window_, shape), ERROR);
  EXPECT_TRUE(PtInRegion(shape, 2, 2));
  EXPECT_TRUE(PtInRegion(shape, width - 2, height - 2));
  EXPECT_TRUE(PtInRegion(shape, width - cut - 2, 1));
  EXPECT_FALSE(PtInRegion(shape, width - 3, 2));
  // For a width of 1158 the cut is 26, so this tests (1145, 10). The diagonal passes through
  // (1145, 13), which puts the point three pixels outside the shape.
  EXPECT_FALSE(PtInRegion(shape, width - cut / 2, cut / 2 - 3));
  DeleteObject(shape);

  // In the window's own pixels (other test programs may show windows over it on the shared
  // display): the title bar's colour left of the cut, nothing of the window inside it.
  InvalidateRect(window_, nullptr, FALSE);
  UpdateWindow(window_);
  Pump(200);
  HDC own = GetDC(window_);
  const COLORREF titleBar = GetPixel(own, width / 2, 3);
  // This point is outside the window's shape, where GetPixel yields CLR_INVALID instead of a
  // colour, so it differs from the title bar.
  const COLORREF corner = GetPixel(own, width - 3, 2);
  EXPECT_TRUE(SaveScreenRectangle(placed.left, placed.top, width, height,
                                  L"setup-window-screenshot.png"));
  ReleaseDC(window_, own);
  // A COLORREF keeps red in its lowest byte, while the expected value has red in bits 16 to 23.
  // The channels are therefore reordered and a full alpha byte is added.
  EXPECT_TRUE(NearColour(0xFF000000u | (GetRValue(titleBar) << 16) | (GetGValue(titleBar) << 8) |
                             GetBValue(titleBar),
                         0xFF28C8C8u, 24))
      << std::hex << titleBar;
  EXPECT_NE(corner, titleBar);

  // The buttons sit at their mapped rectangles.
  RECT client;
  GetClientRect(window_, &client);
  for (bool isClose : {false, true}) {
    RECT expected = setup_ButtonRect(client.right, client.bottom, isClose);
    RECT actual;
    GetWindowRect(isClose ? close_ : primary_, &actual);
    // GetWindowRect answers in screen coordinates and setup_ButtonRect in client ones. A RECT is
    // mapped as two points, its top-left and bottom-right corners.
    MapWindowPoints(nullptr, window_, reinterpret_cast<POINT*>(&actual), 2);
    EXPECT_TRUE(EqualRect(&expected, &actual)) << isClose;
  }

  // Hit tests: the band drags, the close button (and all below the band) stays client.
  const int band = (client.bottom * 118 + 898) / 1796;
  const RECT closeRect = setup_ButtonRect(client.right, client.bottom, true);
  EXPECT_EQ(HitTestAt(client.right / 2, 2), HTCAPTION);
  // The band is 118 of the design's 1,796 rows. A client height of 702 gives 46, so row 45 must
  // drag and row 47 must not.
  EXPECT_EQ(HitTestAt(client.right / 2, band - 1), HTCAPTION);
  EXPECT_EQ(HitTestAt(client.right / 2, band + 1), HTCLIENT);
  // The close button lies inside the band, at design rows 18 to 102 of 118. It has to be exempt
  // from dragging, or it would get no clicks.
  EXPECT_EQ(HitTestAt((closeRect.left + closeRect.right) / 2, (closeRect.top + closeRect.bottom) / 2),
            HTCLIENT);

  // A DPI change moves and sizes the window to the suggested rectangle and lays it out again.
  RECT suggested = {40, 30, 40 + 800, 30 + 485};
  // Both words of wParam carry the new DPI and lParam points to the suggested rectangle. The local
  // may be passed because SendMessageW returns after the message is handled.
  SendMessageW(window_, WM_DPICHANGED, MAKEWPARAM(144, 144), reinterpret_cast<LPARAM>(&suggested));
  RECT moved;
  GetWindowRect(window_, &moved);
  EXPECT_TRUE(EqualRect(&moved, &suggested));
  RECT primaryNow;
  GetWindowRect(primary_, &primaryNow);
  MapWindowPoints(nullptr, window_, reinterpret_cast<POINT*>(&primaryNow), 2);
  // The whole window size serves as the client size here, so this also requires that the window
  // has no frame around its client area.
  const RECT primaryExpected = setup_ButtonRect(800, 485, false);
  EXPECT_TRUE(EqualRect(&primaryNow, &primaryExpected));
}

TEST_F(SetupWindowTest, KeysAndRefusalsWhileBusy) {
  SetFocus(primary_);
  ASSERT_EQ(GetFocus(), primary_);
  // Keys are posted, not sent, so that they pass through Pump and the setup's message handler. A
  // sent message would go directly to the button's window procedure.
  PostMessageW(primary_, WM_KEYDOWN, VK_TAB, 0);
  Pump(50);
  EXPECT_EQ(GetFocus(), close_);

  StartInstalling();
  // Enter on the close button asks to close: refused while busy, as are Escape, the close
  // button, the system menu's Close and the end of the Windows session.
  PostMessageW(close_, WM_KEYDOWN, VK_RETURN, 0);
  PostMessageW(close_, WM_KEYDOWN, VK_ESCAPE, 0);
  Pump(50);
  SendMessageW(window_, WM_CLOSE, 0, 0);
  SendMessageW(window_, WM_COMMAND, MAKEWPARAM(kSetupCloseButtonId, BN_CLICKED), 0);
  SendMessageW(window_, WM_SYSCOMMAND, SC_CLOSE, 0);
  EXPECT_EQ(SendMessageW(window_, WM_QUERYENDSESSION, 0, 0), FALSE);
  // An ASSERT, because the remaining steps need a live window.
  ASSERT_TRUE(IsWindow(window_));
  // Enter on the primary button cancels.
  SetFocus(primary_);
  PostMessageW(primary_, WM_KEYDOWN, VK_RETURN, 0);
  Pump(50);
  EXPECT_EQ(g_setupState.install_state, static_cast<LONG>(kInstallCancelRequested));
  EXPECT_EQ(g_setupState.view.cancelling, 1u);

  // Just the busy flag changes. The install state is still cancel requested, yet the session may
  // now end and Escape closes the window, so the refusals above hang on this flag.
  g_setupState.busy = 0;
  EXPECT_EQ(SendMessageW(window_, WM_QUERYENDSESSION, 0, 0), TRUE);
  PostMessageW(primary_, WM_KEYDOWN, VK_ESCAPE, 0);
  Pump(50);
  EXPECT_FALSE(IsWindow(window_));
  EXPECT_EQ(g_setupFolders.window, nullptr);
}

TEST_F(SetupWindowTest, CloseIsRefusedWhileTheModFlowRuns) {
  // The program folder holds no runtime: the mod flow shows its error box, owned by the window,
  // and while that box is open the window must survive every close request.
  ASSERT_TRUE(folder_.root.WriteFile(
      L"Kestrion Ashbound\\game_files\\kestrion-retail\\.kestrion-ashbound-install-v1", "x"));
  // Builds by hand the state that a successful installation leaves, so that the primary action
  // below enters the mod flow.
  g_setupState.succeeded = 1;
  g_setupState.view = {L"GAME FILES INSTALLED SUCCESSFULLY!", L"LAUNCH", 100, 0, 1, 0};
  setup_RefreshControls();
  HWND window = window_;
  // Both results start at the values that fail the checks below, so a callback that did not run
  // cannot pass for a refusal.
  bool aliveDuringFlow = false;
  LRESULT endSession = TRUE;
  DialogWatch watch(GetCurrentProcessId(), L"Kestrion Mod Loader",
                    [&](void*, const std::wstring&) {
                      DWORD_PTR result = 0;
                      // The callback runs while the error box is open. The time limit of 5 seconds
                      // keeps it from hanging if the window does not answer.
                      SendMessageTimeoutW(window, WM_CLOSE, 0, 0, SMTO_NORMAL, 5000, &result);
                      SendMessageTimeoutW(window, WM_SYSCOMMAND, SC_CLOSE, 0, SMTO_NORMAL, 5000,
                                          &result);
                      SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, 0, SMTO_NORMAL, 5000,
                                          &result);
                      endSession = static_cast<LRESULT>(result);
                      aliveDuringFlow = IsWindow(window) != FALSE;
                    });
  setup_PrimaryAction();
  // Without a box the callback has nothing to test, so the rest is skipped. TearDown still runs
  // and destroys the window.
  if (!MessageBoxesCanShow()) GTEST_SKIP() << "message boxes cannot show here";
  EXPECT_FALSE(watch.Wait(10000).empty());
  EXPECT_TRUE(aliveDuringFlow);
  EXPECT_EQ(endSession, FALSE);
  EXPECT_TRUE(IsWindow(window_));
  // Once the flow has returned without a launch, closing works again.
  SendMessageW(window_, WM_CLOSE, 0, 0);
  EXPECT_FALSE(IsWindow(window_));
}

TEST(SetupLayout, ButtonRectanglesMapTheDesignSpaceUniformly) {
  struct Row {
    int width, height;
    RECT primary, close;
  };
  // The scale is the smaller of width / 2962 and height / 1796, and the spare space is split
  // evenly. At 5924 x 1796 the scale is 1 and the side margin 1481, so the primary button's left
  // edge is 122 + 1481 = 1603. At 0 x 500 the scale is 0 and both rectangles shrink to the point
  // (0, 250).
  const Row rows[] = {
      {2962, 1796, {122, 1510, 436, 1638}, {2808, 18, 2892, 102}},
      {1481, 898, {61, 755, 218, 819}, {1404, 9, 1446, 51}},
      {5924, 1796, {1603, 1510, 1917, 1638}, {4289, 18, 4373, 102}},  // wide: centred
      {2962, 3592, {122, 2408, 436, 2536}, {2808, 916, 2892, 1000}},  // tall: centred
      {30, 18, {1, 15, 5, 16}, {28, 0, 29, 1}},                       // tiny, still inside
      {0, 0, {0, 0, 0, 0}, {0, 0, 0, 0}},
      {0, 500, {0, 250, 0, 250}, {0, 250, 0, 250}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.width) + "x" + std::to_string(row.height));
    const RECT primary = setup_ButtonRect(row.width, row.height, false);
    const RECT close = setup_ButtonRect(row.width, row.height, true);
    EXPECT_TRUE(EqualRect(&primary, &row.primary))
        << primary.left << "," << primary.top << "," << primary.right << "," << primary.bottom;
    EXPECT_TRUE(EqualRect(&close, &row.close))
        << close.left << "," << close.top << "," << close.right << "," << close.bottom;
  }
}

// The scale m is the smaller of rectangle width / text width and rectangle height / capital
// height. dx and dy then move the scaled text box into place.
TEST(SetupText, FitIsLimitedByWidthOrByTheCapitalsHeight) {
  struct Row {
    const char* name;
    SetupBox text;
    float letterHeight;
    SetupBox rectangle;
    bool centred;
    SetupTextFit expected;
  };
  // In the first row m = min(500 / 1000, 100 / 72) = 0.5, dx = 0 - 2 x 0.5 = -1, and dy = (100 -
  // 36) / 2 + 35 = 67. In the third row the box is 90 high, but the capital's 72 still gives 36 /
  // 72 = 0.5. The scaled box of 45 is centred on the 36 rows and overhangs them: 20 - 4.5 + 36 =
  // 51.5.
  const Row rows[] = {
      {"wide text, width-limited", {2, -70, 1000, 72}, 72, {0, 0, 500, 100}, false,
       {true, 0.5f, -1, 67}},
      {"short text, capital's height", {2, -70, 100, 72}, 72, {10, 20, 1000, 36}, true,
       {true, 0.5f, 484, 55}},
      {"other short text, same height", {1, -72, 300, 90}, 72, {10, 20, 1000, 36}, false,
       {true, 0.5f, 9.5f, 51.5f}},
      {"empty text", {0, 0, 0, 0}, 72, {0, 0, 500, 100}, false, {false, 0, 0, 0}},
      {"no capital", {2, -70, 100, 72}, 0, {0, 0, 500, 100}, false, {false, 0, 0, 0}},
      {"negative capital", {2, -70, 100, 72}, -5, {0, 0, 500, 100}, false, {false, 0, 0, 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const SetupTextFit fit = setup_FitText(row.text, row.letterHeight, row.rectangle, row.centred, 1);
    EXPECT_EQ(fit.draw, row.expected.draw);
    // With nothing to draw, the scale and offsets have no meaning and are not compared.
    if (!row.expected.draw) continue;
    EXPECT_FLOAT_EQ(fit.m, row.expected.m);
    EXPECT_FLOAT_EQ(fit.dx, row.expected.dx);
    EXPECT_FLOAT_EQ(fit.dy, row.expected.dy);
  }
}

// The rows of the status line that hold bright text.
std::pair<int, int> StatusTextRows(const Picture& picture) {
  // Both stay -1 if no row holds bright text, which the caller's height check turns into a
  // failure.
  int top = -1, bottom = -1;
  for (int y = 1380; y < 1450; ++y) {
    for (int x = 110; x < 1400; ++x) {
      // Two separate colour bytes must both exceed 200, so a strong colour that lacks one of them
      // is not taken for text. One such pixel is enough for the row.
      if ((picture.At(x, y) & 0xFF) > 200 && ((picture.At(x, y) >> 16) & 0xFF) > 200) {
        if (top < 0) top = y;
        bottom = y;
        break;
      }
    }
  }
  return {top, bottom};
}

TEST(SetupText, ShortMessagesShareOneLetterHeight) {
  ASSERT_TRUE(setup_LoadArtwork(GetModuleHandleW(nullptr)));
  TempFolder folder;
  std::pair<int, int> rows[2];
  const wchar_t* messages[] = {L"WAIT", L"INSTALL HERE NOW"};
  for (int i = 0; i < 2; ++i) {
    SetupView view = setup_PreviewView(0);
    view.message = messages[i];
    const std::wstring path = folder.Join(L"message.png");
    // Rendered at the design size, so that the fixed pixel ranges in StatusTextRows fall on the
    // status line.
    ASSERT_TRUE(setup_RenderStatePng(path, kSetupDesignWidth, kSetupDesignHeight, view));
    Picture picture;
    ASSERT_TRUE(ReadPicture(path, &picture));
    rows[i] = StatusTextRows(picture);
    // Guards the comparison below: two pictures without any text would both give -1 and appear to
    // agree.
    EXPECT_GT(rows[i].second - rows[i].first, 20) << i;
  }
  setup_FreeArtwork();
  // The messages differ in length but both are plain capitals. If each were scaled to its own
  // width, their top and bottom rows would differ by more than the one pixel allowed.
  EXPECT_NEAR(rows[0].first, rows[1].first, 1);
  EXPECT_NEAR(rows[0].second, rows[1].second, 1);
}

TEST(SetupArtwork, ModuleLackingOneImageLoadsNothing) {
  TempFolder folder;
  wchar_t self[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring module(self, length);
  // The library is looked for beside the test program, so the result does not depend on the
  // current directory.
  module = module.substr(0, module.rfind(L'\\')) + L"\\artwork-lacking.dll";
  // Mapped as data and image resource, so its resources can be read without running any of its
  // code.
  HMODULE lacking = LoadLibraryExW(module.c_str(), nullptr,
                                   LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(lacking, nullptr);
  // Confirms that the library has one image and lacks the next, so that the refusal below comes
  // from an incomplete set and not from a module with no artwork at all.
  EXPECT_NE(FindResourceW(lacking, MAKEINTRESOURCEW(204), RT_RCDATA), nullptr);
  EXPECT_EQ(FindResourceW(lacking, MAKEINTRESOURCEW(205), RT_RCDATA), nullptr);

  EXPECT_FALSE(setup_LoadArtwork(lacking));
  // Nothing is held: nothing renders until a whole set loads.
  EXPECT_FALSE(setup_RenderStatePng(folder.Join(L"none.png"), 100, 60, setup_PreviewView(0)));
  EXPECT_FALSE(PathExists(folder.Join(L"none.png")));
  FreeLibrary(lacking);
  // A full load must still work after the failed one, which shows that the failure left nothing
  // behind to block it.
  ASSERT_TRUE(setup_LoadArtwork(GetModuleHandleW(nullptr)));
  EXPECT_TRUE(setup_RenderStatePng(folder.Join(L"whole.png"), 100, 60, setup_PreviewView(0)));
  setup_FreeArtwork();
  setup_FreeArtwork();  // twice is harmless
}

}  // namespace
}  // namespace kvtest

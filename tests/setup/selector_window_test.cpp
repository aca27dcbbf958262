// The mod selector window in this process (its artwork is linked into this program): size,
// shape, sizing and hit tests, the thumb drag with capture, posted keys and wheel, refusals while
// a launch is prepared, launches through modsel_RunSelector with the runtime stand-in, and the
// drawing sampled inside its design rectangles.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <string>
#include <thread>

#include "setup/setup.h"
#include "tests/runtime/runtime_fixture.h"
#include "tests/setup/mod_launch_fixture.h"
#include "tests/setup/setup_fixture.h"

namespace kvtest {
namespace {

// Wine's GDI+ resamples and blends a little differently from Windows'.
constexpr int kTolerance = 8;

void Pump(DWORD milliseconds) {
  const ULONGLONG end = GetTickCount64() + milliseconds;
  do {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    Sleep(2);
  } while (GetTickCount64() < end);
}

void FillMods(SelectorState* state, int count, const std::wstring& firstName = L"") {
  state->mods.entries.clear();
  for (int i = 1; i <= count; ++i) {
    const std::wstring name = i == 1 && !firstName.empty() ? firstName : L"Mod " + std::to_wstring(i);
    state->mods.entries.push_back({name, L"", false});
  }
  state->rows.assign(count, PluginStatusRow{});
}

// A shown selector window over a window-less list of mods (no preflight: empty folder paths).
class SelectorWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(modsel_LoadArtwork(state_.artwork));
    FillMods(&state_, 24);
    window_ = modsel_CreateSelectorWindow(state_, nullptr);
    ASSERT_NE(window_, nullptr);
    ShowWindow(window_, SW_SHOW);
    SetForegroundWindow(window_);
    UpdateWindow(window_);
    Pump(50);
  }
  void TearDown() override {
    state_.preparing = false;
    if (window_ != nullptr && IsWindow(window_)) DestroyWindow(window_);
    Pump(10);
    modsel_FreeArtwork(state_.artwork);
  }
  LPARAM At(double designX, double designY) const {
    RECT client;
    GetClientRect(window_, &client);
    const int x = static_cast<int>(std::lround(designX * client.right / 940));
    const int y = static_cast<int>(std::lround(designY * client.bottom / 887));
    return MAKELPARAM(x, y);
  }
  LRESULT HitTestAt(int clientX, int clientY) const {
    POINT point = {clientX, clientY};
    ClientToScreen(window_, &point);
    return SendMessageW(window_, WM_NCHITTEST, 0, MAKELPARAM(point.x, point.y));
  }

  SelectorState state_;
  HWND window_ = nullptr;
};

TEST_F(SelectorWindowTest, SizeShapeSizingAndHitTests) {
  RECT work;
  ASSERT_TRUE(SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0));
  const int height = std::min(900, static_cast<int>(work.bottom - work.top) - 40);
  const int width = static_cast<int>(std::lround(height * 940.0 / 887));
  RECT placed, client;
  ASSERT_TRUE(GetWindowRect(window_, &placed));
  GetClientRect(window_, &client);
  EXPECT_EQ(placed.right - placed.left, width);
  EXPECT_EQ(placed.bottom - placed.top, height);
  // The whole window is client area.
  EXPECT_EQ(client.right, width);
  EXPECT_EQ(client.bottom, height);
  EXPECT_EQ(state_.window, window_);

  HRGN shape = CreateRectRgn(0, 0, 0, 0);
  ASSERT_NE(GetWindowRgn(window_, shape), ERROR);
  EXPECT_TRUE(PtInRegion(shape, 2, 2));
  EXPECT_TRUE(PtInRegion(shape, width - 2, height - 2));
  EXPECT_FALSE(PtInRegion(shape, width - 3, 2));
  DeleteObject(shape);

  const int w = client.right, h = client.bottom;
  EXPECT_EQ(HitTestAt(2, h / 2), HTLEFT);
  EXPECT_EQ(HitTestAt(w - 2, h / 2), HTRIGHT);
  EXPECT_EQ(HitTestAt(w / 2, 2), HTTOP);
  EXPECT_EQ(HitTestAt(w / 2, h - 2), HTBOTTOM);
  EXPECT_EQ(HitTestAt(2, 2), HTTOPLEFT);
  EXPECT_EQ(HitTestAt(w - 2, h - 2), HTBOTTOMRIGHT);
  EXPECT_EQ(HitTestAt(w / 2, h * 30 / 887), HTCAPTION);
  EXPECT_EQ(HitTestAt(w * 900 / 940, h * 30 / 887), HTCLIENT);  // the close area
  EXPECT_EQ(HitTestAt(w / 2, h * 60 / 887), HTCLIENT);

  RECT dragged = {100, 50, 100 + 1000, 50 + 700};
  EXPECT_EQ(SendMessageW(window_, WM_SIZING, WMSZ_LEFT, reinterpret_cast<LPARAM>(&dragged)), TRUE);
  EXPECT_EQ(dragged.left, 100);
  EXPECT_EQ(dragged.right, 1100);
  EXPECT_EQ(dragged.top, 50);
  EXPECT_EQ(dragged.bottom, 50 + 944);  // 1000 x 887 / 940, rounded
  RECT topDragged = {0, 0, 10, 887};
  SendMessageW(window_, WM_SIZING, WMSZ_TOP, reinterpret_cast<LPARAM>(&topDragged));
  EXPECT_EQ(topDragged.right, 940);
  MINMAXINFO info = {};
  SendMessageW(window_, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&info));
  EXPECT_EQ(info.ptMinTrackSize.x, 680);
  EXPECT_EQ(info.ptMinTrackSize.y, 642);
}

TEST_F(SelectorWindowTest, ThePaintCopiesTheWholeFrameInOneOperation) {
  // The window's paint road into a device context of its own (the screen is shared with other
  // test programs' windows): the kept frame, its layer copied in, and the copy onto the target.
  RECT client;
  GetClientRect(window_, &client);
  const int w = client.right, h = client.bottom;
  BITMAPINFO info = {};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = w;
  info.bmiHeader.biHeight = -h;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HDC screen = GetDC(nullptr);
  HBITMAP target = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  HDC dc = CreateCompatibleDC(screen);
  ReleaseDC(nullptr, screen);
  ASSERT_NE(target, nullptr);
  ASSERT_NE(dc, nullptr);
  HGDIOBJ previous = SelectObject(dc, target);
  const uint32_t background = ArtworkColour(301);
  const uint32_t panel = Over(Opaque(0x2E, 0x3C, 0x45), 0xB4, background);
  const uint32_t highlight = Over(Opaque(0x84, 0x9D, 0xAD), 0x23, panel);
  Picture picture;
  picture.width = w;
  picture.height = h;
  picture.argb.resize(static_cast<size_t>(w) * h);
  const auto toPixels = [&](const Sample& sample) {
    return Sample{sample.what, static_cast<int>(std::lround(sample.x * w / 940.0)),
                  static_cast<int>(std::lround(sample.y * h / 887.0)), sample.colour};
  };
  // Twice: the second paint reuses the kept frame and layer, after a scroll.
  for (double scroll : {0.0, 39.0}) {
    SCOPED_TRACE(scroll);
    state_.scroll = state_.scroll_target = scroll;
    modsel_PaintWindow(dc, w, h, state_);
    GdiFlush();
    const auto* pixels = static_cast<const uint32_t*>(bits);
    for (size_t i = 0; i < picture.argb.size(); ++i) picture.argb[i] = 0xFF000000u | pixels[i];
    std::vector<Sample> samples = {{"background", 470, 60, background},
                                   {"selected row", 590, 180, highlight},
                                   {"panel", 590, 650, panel},
                                   {"scroll track", 889, 600, Opaque(255, 255, 255)}};
    if (scroll != 0) samples.push_back({"clipped above the list", 590, 168, panel});
    for (Sample& sample : samples) sample = toPixels(sample);
    ExpectSamples(picture, samples, kTolerance);
  }
  SelectObject(dc, previous);
  DeleteDC(dc);
  DeleteObject(target);
}

TEST_F(SelectorWindowTest, ThumbDragHoldsTheCapture) {
  PostMessageW(window_, WM_LBUTTONDOWN, MK_LBUTTON, At(889, 100));
  Pump(30);
  EXPECT_TRUE(state_.dragging);
  EXPECT_EQ(GetCapture(), window_);
  RECT client;
  GetClientRect(window_, &client);
  const LPARAM grab = At(889, 100);
  const double grabY = modsel_DesignY(HIWORD(grab), client.bottom);
  const LPARAM to = At(889, 300);
  PostMessageW(window_, WM_MOUSEMOVE, MK_LBUTTON, to);
  Pump(30);
  const double thumbHeight = 546.0 * 468 / (24 * 78);
  const double expected = (modsel_DesignY(HIWORD(to), client.bottom) - (grabY - 91) - 91) /
                          (546 - thumbHeight) * 1404;
  EXPECT_NEAR(state_.scroll, expected, 0.01);
  EXPECT_FALSE(state_.animating);
  PostMessageW(window_, WM_LBUTTONUP, 0, to);
  Pump(30);
  EXPECT_FALSE(state_.dragging);
  EXPECT_EQ(GetCapture(), nullptr);
  // Moves without the drag leave the list alone.
  const double kept = state_.scroll;
  PostMessageW(window_, WM_MOUSEMOVE, 0, At(889, 500));
  Pump(30);
  EXPECT_EQ(state_.scroll, kept);
}

// A long list opens before its preflight has run: the window checks the mods in slices on its
// timer, takes input meanwhile, and ends with every row's status and the load-order rules.
TEST_F(SelectorWindowTest, ThePreflightFillsTheRowsAfterTheWindowShows) {
  TempFolder mods;
  constexpr int kMods = 300;
  state_.mods.entries.clear();
  for (int i = 0; i < kMods; ++i) {
    const std::wstring name = L"mod " + std::to_wstring(i);
    ASSERT_TRUE(mods.WriteFile(name + L"\\bin\\helper.dll", "MZ"));
    state_.mods.entries.push_back({name, mods.Join(name), false});
  }
  // The last mod is an enabled plugin that requires one nobody has: the load-order rules apply.
  ASSERT_TRUE(mods.WriteFile(L"mod 299\\mod.ini",
                             "[Plugin]\nid=last\nlibrary=bin/helper.dll\napiversion=1\n"
                             "requires=absent\n"));
  state_.mods.entries.back().enabled = true;
  modsel_StartPreflight(state_);
  EXPECT_TRUE(state_.preflight_running);
  ASSERT_EQ(state_.rows.size(), static_cast<size_t>(kMods));
  EXPECT_EQ(state_.rows.back().status, L"") << "nothing is checked before the window's timer";
  // A slice with no time left still checks one row, and only one.
  modsel_PreflightStep(state_, 0);
  EXPECT_EQ(state_.preflight_next, 1u);
  EXPECT_EQ(state_.rows[0].status, L"DLL");
  EXPECT_EQ(state_.rows[1].status, L"");
  // Input goes on while the rows fill.
  PostMessageW(window_, WM_KEYDOWN, VK_DOWN, 0);
  for (int i = 0; i < 3000 && state_.preflight_running; ++i) Pump(10);
  ASSERT_FALSE(state_.preflight_running);
  EXPECT_EQ(state_.selected, 1u);
  for (int i = 0; i + 1 < kMods; ++i) ASSERT_EQ(state_.rows[i].status, L"DLL") << i;
  EXPECT_EQ(state_.rows.back().status, L"Error");
  EXPECT_NE(state_.rows.back().details.find(L"absent"), std::wstring::npos)
      << Utf8(state_.rows.back().details);
}

// Boxes owned by the selector window draw themselves: a capture of the details box on the screen
// shows its text and button, not one flat colour.
TEST_F(SelectorWindowTest, ADetailsBoxItOwnsIsDrawn) {
  if (!MessageBoxesCanShow()) GTEST_SKIP() << "message boxes cannot show here";
  state_.rows[1] = {L"Ready", L"Details of the plugin, long enough to fill a line."};
  state_.selected = 1;
  Picture picture;
  bool captured = false;
  {
    DialogWatch watch(GetCurrentProcessId(), L"Plugin details",
                      [&](void* dialog, const std::wstring&) {
                        captured = CaptureWindowOnceDrawn(dialog, 8, 10000, &picture);
                      });
    PostMessageW(window_, WM_KEYDOWN, VK_F1, 0);
    Pump(100);
    EXPECT_FALSE(watch.Wait(20000).empty());
  }
  Pump(50);
  ASSERT_TRUE(captured);
  EXPECT_GT(DistinctColours(picture), 8u) << "the box is drawn as one flat colour";
}

TEST_F(SelectorWindowTest, PostedKeysWheelAndRefusalsWhilePreparing) {
  // Ctrl comes from the thread's key state: posted keys leave it alone.
  state_.selected = 1;
  BYTE keys[256];
  ASSERT_TRUE(GetKeyboardState(keys));
  BYTE held[256];
  std::copy(keys, keys + 256, held);
  held[VK_CONTROL] = 0x80;
  ASSERT_TRUE(SetKeyboardState(held));
  PostMessageW(window_, WM_KEYDOWN, VK_UP, 0);
  Pump(30);
  SetKeyboardState(keys);
  EXPECT_EQ(state_.mods.entries[0].folder_name, L"Mod 2");
  EXPECT_EQ(state_.selected, 0u);
  PostMessageW(window_, WM_KEYDOWN, VK_DOWN, 0);  // without Ctrl: only the selection moves
  Pump(30);
  EXPECT_EQ(state_.mods.entries[0].folder_name, L"Mod 2");
  EXPECT_EQ(state_.selected, 1u);

  // The wheel animates on the window's timer until the target is reached.
  PostMessageW(window_, WM_MOUSEWHEEL, MAKEWPARAM(0, static_cast<WORD>(-120)), At(400, 300));
  Pump(20);
  EXPECT_DOUBLE_EQ(state_.scroll_target, 117);
  for (int i = 0; i < 100 && state_.animating; ++i) Pump(20);
  EXPECT_FALSE(state_.animating);
  EXPECT_EQ(state_.scroll, 117);

  // F1 shows the selected row's details.
  if (MessageBoxesCanShow()) {
    state_.rows[1] = {L"Ready", L"Plugin details text"};
    DialogWatch watch(GetCurrentProcessId(), L"Plugin details");
    PostMessageW(window_, WM_KEYDOWN, VK_F1, 0);
    const ULONGLONG end = GetTickCount64() + 10000;
    std::wstring text;
    while (text.empty() && GetTickCount64() < end) {
      Pump(20);
      text = watch.Wait(1);
    }
    EXPECT_NE(text.find(L"Plugin details text"), std::wstring::npos) << Utf8(text);
  }

  // While a launch is prepared nothing closes the window, and no key or press acts.
  state_.preparing = true;
  DialogWatch none(GetCurrentProcessId(), L"Plugin details");
  SendMessageW(window_, WM_CLOSE, 0, 0);
  PostMessageW(window_, WM_KEYDOWN, VK_ESCAPE, 0);
  PostMessageW(window_, WM_KEYDOWN, VK_F1, 0);
  PostMessageW(window_, WM_LBUTTONDOWN, MK_LBUTTON, At(900, 30));
  PostMessageW(window_, WM_LBUTTONDOWN, MK_LBUTTON, At(660, 200));
  Pump(100);
  EXPECT_EQ(none.Wait(200), L"");
  EXPECT_TRUE(IsWindow(window_));
  EXPECT_FALSE(state_.mods.entries[1].enabled);
  state_.preparing = false;
  PostMessageW(window_, WM_KEYDOWN, VK_ESCAPE, 0);
  Pump(50);
  EXPECT_FALSE(IsWindow(window_));
  EXPECT_EQ(state_.window, nullptr);
}

// Runs the selector on this thread while `drive` acts on its window from another.
struct SelectorRun {
  bool launched = false;
  std::string failure;
};
SelectorRun RunSelectorDriven(const modlaunchtest::Install& install, ModList list,
                              const std::function<std::string(HWND)>& drive) {
  SelectorRun run;
  std::thread driver([&] {
    HWND window = static_cast<HWND>(
        FindWindowOfClass(GetCurrentProcessId(), kSelectorWindowClass, 30000));
    if (window == nullptr) {
      run.failure = "no selector window";
      return;
    }
    run.failure = drive(window);
    if (!run.failure.empty()) PostMessageW(window, WM_KEYDOWN, VK_ESCAPE, 0);
  });
  try {
    run.launched = modsel_RunSelector(nullptr, install.program, install.game, std::move(list));
  } catch (const std::exception& error) {
    run.failure = error.what();
  }
  driver.join();
  return run;
}

TEST(SelectorLaunch, AFailedPreparationKeepsTheWindowAndASecondLaunchRuns) {
  if (!MessageBoxesCanShow()) GTEST_SKIP() << "message boxes cannot show here";
  modlaunchtest::Install install;
  modlaunchtest::MakeInstall(&install, "");
  ASSERT_TRUE(install.Write(L"mods\\new boot\\default.xbe", "XBEH modded"));
  ModList list = modsel_ReadModList(install.program);
  ASSERT_EQ(list.entries.size(), 1u);
  list.entries[0].enabled = true;
  const std::wstring result = install.root.Join(L"result.txt");
  SetEnvironmentVariableW(L"KV_STAND_IN_RESULT", result.c_str());
  std::wstring box;
  const SelectorRun run = RunSelectorDriven(install, list, [&](HWND window) -> std::string {
    {
      DialogWatch watch(GetCurrentProcessId(), L"Could not launch selected mods");
      ClickSelector(window, 670, 715);  // LAUNCH MODDED
      box = watch.Wait(60000);
    }
    if (box.empty()) return "no failure box";
    Sleep(100);
    if (!IsWindow(window)) return "the window closed after the failure";
    ClickSelector(window, 270, 715);  // LAUNCH VANILLA
    for (int i = 0; i < 1200 && !PathExists(result); ++i) Sleep(50);
    install.root.WriteFile(L"result.txt.release", "");
    return PathExists(result) ? "" : "the runtime did not start";
  });
  SetEnvironmentVariableW(L"KV_STAND_IN_RESULT", nullptr);
  EXPECT_EQ(run.failure, "");
  EXPECT_TRUE(run.launched);
  EXPECT_NE(box.find(L"default.xbe"), std::wstring::npos) << Utf8(box);
  EXPECT_EQ(FindWindowOfClass(GetCurrentProcessId(), kSelectorWindowClass, 0), nullptr);
  // The list was saved before each attempt.
  const ModList saved = modsel_ReadModList(install.program);
  ASSERT_EQ(saved.entries.size(), 1u);
  EXPECT_TRUE(saved.entries[0].enabled);
}

TEST(SelectorLaunch, ClosingWithoutALaunchReportsNone) {
  modlaunchtest::Install install;
  modlaunchtest::MakeInstall(&install, "");
  ASSERT_TRUE(install.Write(L"mods\\plain\\readme.txt", "plain"));
  const SelectorRun run =
      RunSelectorDriven(install, modsel_ReadModList(install.program), [](HWND window) {
        ClickSelector(window, 900, 30);
        return std::string();
      });
  EXPECT_EQ(run.failure, "");
  EXPECT_FALSE(run.launched);
  EXPECT_FALSE(PathExists(install.Path(L"mod-loader.ini")));
}

// ---- Drawing ----

class SelectorDrawingTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(modsel_LoadArtwork(state_.artwork)); }
  void TearDown() override { modsel_FreeArtwork(state_.artwork); }
  Picture Render() {
    Picture picture;
    const std::wstring path = folder_.Join(L"selector.png");
    EXPECT_TRUE(modsel_RenderSelectorPng(state_, path, 940, 887));
    EXPECT_TRUE(ReadPicture(path, &picture));
    EXPECT_EQ(picture.width, 940);
    return picture;
  }
  TempFolder folder_;
  SelectorState state_;
};

TEST_F(SelectorDrawingTest, HighlightScrollBarAndClipping) {
  const uint32_t background = ArtworkColour(301);
  const uint32_t panel = Over(Opaque(0x2E, 0x3C, 0x45), 0xB4, background);
  const uint32_t highlight = Over(Opaque(0x84, 0x9D, 0xAD), 0x23, panel);
  const uint32_t white = Opaque(255, 255, 255);
  struct Case {
    const char* name;
    int mods;
    double scroll;
    uint64_t selected;
    int focus;
    std::vector<Sample> samples;
  };
  const Case cases[] = {
      {"focus on the list", 24, 0, 0, 0,
       {{"highlight", 590, 180, highlight},
        {"background", 470, 60, background},
        {"track", 889, 400, white},
        {"thumb", 889, 120, Opaque(0x49, 0x57, 0x62)}}},
      {"focus on a button", 24, 0, 0, 1,
       {{"no highlight", 590, 180, panel}, {"focus ring", 120, 700, Opaque(0xFF, 0xE6, 0x8C)}}},
      {"six rows do not scroll", 6, 0, 0, 0,
       {{"highlight", 590, 180, highlight}, {"no track", 889, 400, panel}}},
      {"half a row up, first row", 24, 39, 0, 0,
       {{"clipped above the list", 590, 168, panel}, {"highlight", 590, 176, highlight}}},
      {"half a row up, last row", 24, 39, 6, 0,
       {{"highlight", 590, 636, highlight}, {"clipped below the list", 590, 645, panel}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FillMods(&state_, c.mods);
    state_.scroll = state_.scroll_target = c.scroll;
    state_.selected = c.selected;
    state_.focus = c.focus;
    const Picture picture = Render();
    ASSERT_EQ(picture.height, 887);
    ExpectSamples(picture, c.samples, kTolerance);
  }
}

// Pixels that differ between two renders inside a design rectangle.
int Differences(const Picture& a, const Picture& b, int x, int y, int width, int height) {
  int count = 0;
  for (int j = y; j < y + height; ++j) {
    for (int i = x; i < x + width; ++i) count += a.At(i, j) != b.At(i, j) ? 1 : 0;
  }
  return count;
}

// The first and last rows, and the last column, holding bright text inside a rectangle.
struct TextExtent {
  int top = -1, bottom = -1, right = -1;
};
TextExtent BrightExtent(const Picture& picture, int x, int y, int width, int height) {
  TextExtent extent;
  for (int j = y; j < y + height; ++j) {
    for (int i = x; i < x + width; ++i) {
      const uint32_t p = picture.At(i, j);
      if (((p >> 16) & 0xFF) > 200 && ((p >> 8) & 0xFF) > 200 && (p & 0xFF) > 200) {
        if (extent.top < 0) extent.top = j;
        extent.bottom = j;
        extent.right = std::max(extent.right, i);
      }
    }
  }
  return extent;
}

TEST_F(SelectorDrawingTest, PreparingCaptionOnTheRunningKindOnly) {
  FillMods(&state_, 3);
  const Picture idle = Render();
  state_.preparing = true;
  state_.vanilla = true;
  const Picture vanilla = Render();
  EXPECT_GT(Differences(idle, vanilla, 129, 695, 282, 40), 50);
  EXPECT_EQ(Differences(idle, vanilla, 529, 695, 282, 40), 0);
  state_.vanilla = false;
  const Picture modded = Render();
  EXPECT_EQ(Differences(idle, modded, 129, 695, 282, 40), 0);
  EXPECT_GT(Differences(idle, modded, 529, 695, 282, 40), 50);
}

TEST_F(SelectorDrawingTest, LongNamesKeepTheLetterHeightAndEndInTheColumn) {
  FillMods(&state_, 2, L"MMM");
  const TextExtent fits = BrightExtent(Render(), 70, 182, 320, 52);
  FillMods(&state_, 2, std::wstring(60, L'M'));
  const TextExtent shortened = BrightExtent(Render(), 70, 182, 330, 52);
  ASSERT_GE(fits.top, 0);
  ASSERT_GE(shortened.top, 0);
  EXPECT_NEAR(shortened.top, fits.top, 1);
  EXPECT_NEAR(shortened.bottom, fits.bottom, 1);
  EXPECT_LE(shortened.right, 74 + 305);
  EXPECT_GT(shortened.right, 74 + 200);
  // A status text is drawn in its column with the sign of details.
  state_.rows[1] = {L"Ready", L"details"};
  const TextExtent status = BrightExtent(Render(), 723, 172 + 78 + 28, 126, 20);
  EXPECT_GE(status.top, 0);
  EXPECT_EQ(BrightExtent(Render(), 723, 172 + 28, 126, 20).top, -1);
}

// Every glyph of a name is drawn: each longer prefix of names that fit their column reaches
// further right (under Wine a glyph's empty closing figure once hid everything after it, and
// "myplugin" showed as "myplu").
TEST_F(SelectorDrawingTest, EveryGlyphOfANameIsDrawn) {
  for (const std::wstring& name :
       {std::wstring(L"myplugin"), std::wstring(L"ugly bug fix"), std::wstring(L"Mod 12 ex")}) {
    int previous = -1;
    for (size_t length = 1; length <= name.size(); ++length) {
      const std::wstring prefix = name.substr(0, length);
      FillMods(&state_, 2, prefix);
      const TextExtent drawn = BrightExtent(Render(), 70, 182, 320, 52);
      if (prefix.back() == L' ') continue;  // a space draws nothing
      EXPECT_GT(drawn.right, previous + 2) << Utf8(prefix);
      previous = drawn.right;
    }
  }
}

}  // namespace
}  // namespace kvtest

// Kestrion Ashbound.exe's window roads as a child process: the preview images sampled against the
// fixture artwork's colours, the preview's failures, and the setup window that opens without game
// files, installs through the open-file dialog and launches the runtime.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "setup/setup.h"
#include "tests/runtime/runtime_fixture.h"
#include "tests/setup/setup_fixture.h"

namespace kvtest {
namespace {

// Runs a copy of the setup program as a child process and judges it from outside. The preview
// tests let it write PNG files and sample their pixels against colours computed from the fixture
// artwork. The window tests start a driver thread from RunProgram's callback; it finds the child's
// windows by process id and posts messages to them while the test thread waits for the child to
// exit. Results pass from the driver through local variables, so the thread must be joined before
// they are read.
constexpr uint32_t kRunTimeoutMs = 120000;
// Wine's GDI+ resamples and blends a little differently from Windows'.
constexpr int kTolerance = 8;

TEST(PreviewRoad, FiveImagesShowTheArtworkInTheirPlaces) {
  ProgramFolder folder;
  MakeProgramFolder(&folder, true);
  ASSERT_TRUE(folder.ready);
  const std::wstring out = folder.root.Join(L"preview");
  ASSERT_TRUE(CreateDirectoryW(out.c_str(), nullptr));
  const ChildResult run = RunProgram(folder.setup, {L"--preview-ui", out}, {}, L"", kRunTimeoutMs);
  ASSERT_TRUE(run.started);
  ASSERT_EQ(run.exitCode, 0u);

  const uint32_t white = Opaque(255, 255, 255);
  const uint32_t background = ArtworkColour(201);
  // Alpha 0xC0 is 192 of 255, about three quarters panel colour. The progress track puts the same
  // layer on top of the panel, so it comes out closer to the pure colour than the panel does.
  const uint32_t panel = Over(Opaque(0x2E, 0x3C, 0x45), 0xC0, background);
  const uint32_t track = Over(Opaque(0x2E, 0x3C, 0x45), 0xC0, panel);
  const uint32_t pictureC = ArtworkColour(205);
  const uint32_t halfTransparent = Over(ArtworkColour(204), 128, pictureC);
  const std::vector<Sample> common = {
      {"backdrop, left edge", 4, 1000, ArtworkColour(207)},
      {"backdrop, bottom edge", 1500, 1791, ArtworkColour(207)},
      {"background", 1500, 800, background},
      {"title bar", 2700, 60, ArtworkColour(206)},
      {"picture 205", 2556, 1050, pictureC},
      {"picture 202", 2700, 1200, ArtworkColour(202)},
      {"picture 204 blended over 205", 2700, 1500, halfTransparent},
      {"panel over the background", 1400, 1670, panel},
      {"primary button face", 132, 1522, Opaque(0x2E, 0x3C, 0x45)},
  };
  struct State {
    int number;
    uint32_t close;
    int filledTo;  // design x up to which the bar is white (462 when empty)
  };
  // The bar starts at x 462 and is 876 wide. At 27 percent, 876 * 27 / 100 is 236 in whole
  // numbers, so the white ends at 698; a full bar ends at 1338.
  const State states[] = {{0, ArtworkColour(203), 462},
                          {1, ArtworkColour(208), 462 + 876 * 27 / 100},
                          {2, ArtworkColour(203), 462 + 876},
                          {3, ArtworkColour(208), 462 + 876 * 27 / 100}};
  for (const State& state : states) {
    SCOPED_TRACE("state " + std::to_string(state.number));
    Picture picture;
    ASSERT_TRUE(ReadPicture(out + L"\\state-" + std::to_wstring(state.number) + L".png", &picture));
    ASSERT_EQ(picture.width, 2962);
    ASSERT_EQ(picture.height, 1796);
    ExpectSamples(picture, common, kTolerance);
    std::vector<Sample> own = {{"close button", 2850, 60, state.close}};
    // Samples sit 8 pixels to either side of the edge, clear of its blending: at 27 percent that
    // is x 690 for the fill and 706 for the track. An empty bar gets only the track sample and a
    // full one only the fill sample.
    if (state.filledTo > 470) own.push_back({"progress fill", state.filledTo - 8, 1520, white});
    if (state.filledTo < 1330) own.push_back({"progress track", state.filledTo + 8, 1520, track});
    ExpectSamples(picture, own, kTolerance);
  }
  Picture small;
  ASSERT_TRUE(ReadPicture(out + L"\\state-small.png", &small));
  EXPECT_EQ(small.width, 960);
  EXPECT_EQ(small.height, 582);
  // The small image is scaled by 960 / 2962, so these points are (1481, 771) and (2845, 59) in the
  // large one: plain background and the close button.
  EXPECT_TRUE(NearColour(small.At(480, 250), background, kTolerance));
  EXPECT_TRUE(NearColour(small.At(922, 19), ArtworkColour(203), kTolerance)) << std::hex << small.At(922, 19);
}

TEST(PreviewRoad, StopsAtTheFirstImageThatCannotBeWritten) {
  ProgramFolder folder;
  MakeProgramFolder(&folder, true);
  ASSERT_TRUE(folder.ready);
  const std::wstring out = folder.root.Join(L"preview");
  ASSERT_TRUE(CreateDirectoryW(out.c_str(), nullptr));
  // A folder already holding the name makes writing the second image fail.
  ASSERT_TRUE(CreateDirectoryW((out + L"\\state-1.png").c_str(), nullptr));
  const ChildResult run = RunProgram(folder.setup, {L"--preview-ui", out}, {}, L"", kRunTimeoutMs);
  ASSERT_TRUE(run.started);
  EXPECT_EQ(run.exitCode, 5u);
  std::vector<std::wstring> names = FolderEntries(out);
  std::sort(names.begin(), names.end());
  // Only the first image and the folder made above may be there; a later state or the small image
  // would mean that the program went on after the failure.
  EXPECT_EQ(names, (std::vector<std::wstring>{L"state-0.png", L"state-1.png"}));
}

// Watches a child for its setup window and drives it from this thread.
struct WindowDriver {
  std::atomic<bool> stop{false};
  std::thread thread;
  // Destroying a thread that is still joinable ends the process, and a failed ASSERT leaves the
  // test early, so the join belongs here. Setting stop first cuts short a search for the setup
  // window.
  ~WindowDriver() {
    stop = true;
    if (thread.joinable()) thread.join();
  }
};

// Matches by window class, so a change of caption does not hide the window. Returns null on
// timeout or once stop is set.
HWND FindSetupWindow(DWORD processId, const std::atomic<bool>& stop, uint32_t timeoutMs) {
  return static_cast<HWND>(FindProcessWindow(
      processId,
      [](void* window) {
        wchar_t name[64];
        return GetClassNameW(static_cast<HWND>(window), name, 64) > 0 &&
               std::wstring(name) == kSetupWindowClass;
      },
      timeoutMs, &stop));
}

// Needs the exact caption. It takes no stop flag, so a search without a match lasts the full
// timeout.
HWND FindDialogOf(DWORD processId, const std::wstring& caption, uint32_t timeoutMs) {
  return static_cast<HWND>(FindProcessWindow(
      processId,
      [&caption](void* window) {
        wchar_t text[256] = {};
        GetWindowTextW(static_cast<HWND>(window), text, 256);
        return caption == text;
      },
      timeoutMs));
}

TEST(WindowRoad, WithoutGameFilesTheSetupWindowOpens) {
  // The second line has --validate-only behind another argument, and the window is still expected:
  // the switch has no effect in that position.
  const std::vector<std::vector<std::wstring>> commandLines = {{}, {L"other", L"--validate-only"}};
  for (const std::vector<std::wstring>& arguments : commandLines) {
    SCOPED_TRACE(arguments.size());
    ProgramFolder folder;
    MakeProgramFolder(&folder, true);
    ASSERT_TRUE(folder.ready);
    WindowDriver driver;
    std::wstring title;
    const ChildResult run = RunProgram(
        folder.setup, arguments, {}, L"", kRunTimeoutMs, [&](void* process) {
          const DWORD id = GetProcessId(process);
          // The id is captured by value because it is a local of the callback, which returns while
          // the thread is still running.
          driver.thread = std::thread([&driver, &title, id] {
            HWND window = FindSetupWindow(id, driver.stop, 60000);
            if (window == nullptr) return;
            wchar_t text[64] = {};
            GetWindowTextW(window, text, 64);
            title = text;
            PostMessageW(window, WM_CLOSE, 0, 0);
          });
          return true;
        });
    // The join makes the thread's write to title visible to the check below. It cannot be left to
    // the driver's destructor, because title is declared later and so destroyed earlier.
    if (driver.thread.joinable()) driver.thread.join();
    ASSERT_TRUE(run.started);
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 0u);
    EXPECT_EQ(title, L"Kestrion Ashbound Setup");
  }
}

std::wstring TextOf(HWND window) {
  wchar_t text[128] = {};
  GetWindowTextW(window, text, 128);
  return text;
}

TEST(WindowRoad, InstallsThroughTheDialogAndLaunches) {
  if (!MessageBoxesCanShow()) GTEST_SKIP() << "windows cannot show here";
  ProgramFolder folder;
  MakeProgramFolder(&folder, true);
  ASSERT_TRUE(folder.ready);
  wchar_t self[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring standIn(self, length);
  standIn = standIn.substr(0, standIn.rfind(L'\\')) + L"\\kv_runtime_stand_in.exe";
  ASSERT_TRUE(CopyFileTo(standIn, folder.program + L"\\kestrion_velko.exe"));
  const std::wstring image =
      WriteImage(folder, L"disc image.iso", {"source=" + Utf8(FixtureGamePath())});
  ASSERT_FALSE(image.empty());
  const std::wstring result = folder.root.Join(L"runtime-started.txt");

  WindowDriver driver;
  std::string failure;
  size_t dialogColours = 0;
  const ChildResult run = RunProgram(
      folder.setup, {}, {{"KV_STAND_IN_RESULT", Utf8(result)}}, L"", kRunTimeoutMs,
      [&](void* process) {
        const DWORD id = GetProcessId(process);
        driver.thread = std::thread([&, id] {
          HWND window = FindSetupWindow(id, driver.stop, 60000);
          if (window == nullptr) {
            failure = "no setup window";
            return;
          }
          HWND primary = GetDlgItem(window, kSetupPrimaryButtonId);
          // Posted, not sent: the click opens a modal dialog, and a sent message would hold this
          // thread until that dialog closed, leaving nobody to fill it in.
          PostMessageW(window, WM_COMMAND, MAKEWPARAM(kSetupPrimaryButtonId, BN_CLICKED),
                       reinterpret_cast<LPARAM>(primary));
          HWND dialog = FindDialogOf(id, L"Select your retail Kestrion ISO", 30000);
          if (dialog == nullptr) {
            failure = "no open-file dialog";
            return;
          }
          // The dialog the setup window owns draws itself: its capture is not one flat colour.
          Picture shown;
          if (CaptureWindowOnceDrawn(dialog, 8, 10000, &shown)) {
            dialogColours = DistinctColours(shown);
          } else {
            // No return here: an unreadable screen is recorded as a failure, but the installation
            // is still driven to its end so that the child can exit.
            failure = "the screen cannot be read";
          }
          // The file name box: the combo box of the Explorer dialog, or the older edit box.
          if (!SetDlgItemTextW(dialog, 0x47C, image.c_str())) SetDlgItemTextW(dialog, 0x480, image.c_str());
          PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
          // The button's caption serves as the completion signal; 1200 polls of 50 ms allow at
          // least a minute. If it never reads LAUNCH, the window is closed so that the child ends
          // before the run's timeout.
          for (int i = 0; i < 1200 && TextOf(primary) != L"LAUNCH"; ++i) Sleep(50);
          if (TextOf(primary) != L"LAUNCH") {
            failure = "the installation did not finish: " + Utf8(TextOf(primary));
            PostMessageW(window, WM_CLOSE, 0, 0);
            return;
          }
          PostMessageW(window, WM_COMMAND, MAKEWPARAM(kSetupPrimaryButtonId, BN_CLICKED),
                       reinterpret_cast<LPARAM>(primary));
          // The stand-in runtime holds until told to go.
          for (int i = 0; i < 1200 && !PathExists(result); ++i) Sleep(50);
          // The name is the result path plus ".release". It is written even when the result never
          // appeared, so a runtime that starts late is not left waiting.
          folder.root.WriteFile(L"runtime-started.txt.release", "");
        });
        return true;
      });
  if (driver.thread.joinable()) driver.thread.join();
  ASSERT_TRUE(run.started);
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(failure, "");
  EXPECT_GT(dialogColours, 8u) << "the open-file dialog shows as one flat colour";
  EXPECT_EQ(run.exitCode, 0u);
  EXPECT_TRUE(PathExists(result));
  wchar_t message[1024];
  // A full check, run in this process, shows that the files really arrived in the game folder and
  // does not rely on the button's caption.
  EXPECT_TRUE(setup_ValidateGameFiles(folder.game.c_str(), false, message, 1024)) << Utf8(message);
}

}  // namespace
}  // namespace kvtest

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
#include "tests/fixtures/artwork/fixture_artwork.h"
#include "tests/runtime/runtime_fixture.h"
#include "tests/setup/setup_fixture.h"

namespace kvtest {
namespace {

constexpr uint32_t kRunTimeoutMs = 120000;
// Wine's GDI+ resamples and blends a little differently from Windows'.
constexpr int kTolerance = 8;

uint32_t Opaque(int r, int g, int b) {
  return 0xFF000000u | (static_cast<uint32_t>(r) << 16) | (static_cast<uint32_t>(g) << 8) |
         static_cast<uint32_t>(b);
}

uint32_t ImageColour(int resource) {
  for (const kvfixture::ArtworkImage& image : kvfixture::kArtworkImages) {
    if (image.resource == resource) return Opaque(image.r, image.g, image.b);
  }
  return 0;
}

// `top` (straight alpha `alpha`) over the opaque `bottom`.
uint32_t Over(uint32_t top, int alpha, uint32_t bottom) {
  int channels[3];
  for (int i = 0; i < 3; ++i) {
    const int shift = 16 - 8 * i;
    const int t = static_cast<int>((top >> shift) & 0xFF);
    const int b = static_cast<int>((bottom >> shift) & 0xFF);
    channels[i] = (t * alpha + b * (255 - alpha) + 127) / 255;
  }
  return Opaque(channels[0], channels[1], channels[2]);
}

struct Sample {
  const char* what;
  int x, y;  // design units (the large images are drawn at scale 1)
  uint32_t colour;
};

void ExpectSamples(const Picture& picture, const std::vector<Sample>& samples) {
  for (const Sample& sample : samples) {
    EXPECT_TRUE(NearColour(picture.At(sample.x, sample.y), sample.colour, kTolerance))
        << sample.what << " at " << sample.x << "," << sample.y << ": " << std::hex
        << picture.At(sample.x, sample.y) << " expected " << sample.colour;
  }
}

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
  const uint32_t background = ImageColour(201);
  const uint32_t panel = Over(Opaque(0x2E, 0x3C, 0x45), 0xC0, background);
  const uint32_t track = Over(Opaque(0x2E, 0x3C, 0x45), 0xC0, panel);
  const uint32_t pictureC = ImageColour(205);
  const uint32_t halfTransparent = Over(ImageColour(204), 128, pictureC);
  const std::vector<Sample> common = {
      {"backdrop, left edge", 4, 1000, ImageColour(207)},
      {"backdrop, bottom edge", 1500, 1791, ImageColour(207)},
      {"background", 1500, 800, background},
      {"title bar", 2700, 60, ImageColour(206)},
      {"picture 205", 2556, 1050, pictureC},
      {"picture 202", 2700, 1200, ImageColour(202)},
      {"picture 204 blended over 205", 2700, 1500, halfTransparent},
      {"panel over the background", 1400, 1670, panel},
      {"primary button face", 132, 1522, Opaque(0x2E, 0x3C, 0x45)},
  };
  struct State {
    int number;
    uint32_t close;
    int filledTo;  // design x up to which the bar is white (462 when empty)
  };
  const State states[] = {{0, ImageColour(203), 462},
                          {1, ImageColour(208), 462 + 876 * 27 / 100},
                          {2, ImageColour(203), 462 + 876},
                          {3, ImageColour(208), 462 + 876 * 27 / 100}};
  for (const State& state : states) {
    SCOPED_TRACE("state " + std::to_string(state.number));
    Picture picture;
    ASSERT_TRUE(ReadPicture(out + L"\\state-" + std::to_wstring(state.number) + L".png", &picture));
    ASSERT_EQ(picture.width, 2962);
    ASSERT_EQ(picture.height, 1796);
    ExpectSamples(picture, common);
    std::vector<Sample> own = {{"close button", 2850, 60, state.close}};
    if (state.filledTo > 470) own.push_back({"progress fill", state.filledTo - 8, 1520, white});
    if (state.filledTo < 1330) own.push_back({"progress track", state.filledTo + 8, 1520, track});
    ExpectSamples(picture, own);
  }
  Picture small;
  ASSERT_TRUE(ReadPicture(out + L"\\state-small.png", &small));
  EXPECT_EQ(small.width, 960);
  EXPECT_EQ(small.height, 582);
  EXPECT_TRUE(NearColour(small.At(480, 250), background, kTolerance));
  EXPECT_TRUE(NearColour(small.At(922, 19), ImageColour(203), kTolerance)) << std::hex << small.At(922, 19);
}

TEST(PreviewRoad, StopsAtTheFirstImageThatCannotBeWritten) {
  ProgramFolder folder;
  MakeProgramFolder(&folder, true);
  ASSERT_TRUE(folder.ready);
  const std::wstring out = folder.root.Join(L"preview");
  ASSERT_TRUE(CreateDirectoryW(out.c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW((out + L"\\state-1.png").c_str(), nullptr));
  const ChildResult run = RunProgram(folder.setup, {L"--preview-ui", out}, {}, L"", kRunTimeoutMs);
  ASSERT_TRUE(run.started);
  EXPECT_EQ(run.exitCode, 5u);
  std::vector<std::wstring> names = FolderEntries(out);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::wstring>{L"state-0.png", L"state-1.png"}));
}

// Watches a child for its setup window and drives it from this thread.
struct WindowDriver {
  std::atomic<bool> stop{false};
  std::thread thread;
  ~WindowDriver() {
    stop = true;
    if (thread.joinable()) thread.join();
  }
};

// A visible top-level window of the process that `match` accepts, waited for up to `timeoutMs`.
HWND FindProcessWindow(DWORD processId, const std::function<bool(HWND)>& match,
                       uint32_t timeoutMs, const std::atomic<bool>* stop = nullptr) {
  struct Search {
    DWORD processId;
    const std::function<bool(HWND)>* match;
    HWND found;
  };
  for (uint32_t waited = 0; waited < timeoutMs && !(stop != nullptr && *stop); waited += 20) {
    Search search{processId, &match, nullptr};
    EnumWindows(
        [](HWND window, LPARAM parameter) -> BOOL {
          auto* s = reinterpret_cast<Search*>(parameter);
          DWORD owner = 0;
          GetWindowThreadProcessId(window, &owner);
          if (owner == s->processId && IsWindowVisible(window) && (*s->match)(window)) {
            s->found = window;
            return FALSE;
          }
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    if (search.found != nullptr) return search.found;
    Sleep(20);
  }
  return nullptr;
}

HWND FindSetupWindow(DWORD processId, const std::atomic<bool>& stop, uint32_t timeoutMs) {
  return FindProcessWindow(
      processId,
      [](HWND window) {
        wchar_t name[64];
        return GetClassNameW(window, name, 64) > 0 && std::wstring(name) == kSetupWindowClass;
      },
      timeoutMs, &stop);
}

HWND FindDialogOf(DWORD processId, const std::wstring& caption, uint32_t timeoutMs) {
  return FindProcessWindow(
      processId,
      [&caption](HWND window) {
        wchar_t text[256] = {};
        GetWindowTextW(window, text, 256);
        return caption == text;
      },
      timeoutMs);
}

TEST(WindowRoad, WithoutGameFilesTheSetupWindowOpens) {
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
          PostMessageW(window, WM_COMMAND, MAKEWPARAM(kSetupPrimaryButtonId, BN_CLICKED),
                       reinterpret_cast<LPARAM>(primary));
          HWND dialog = FindDialogOf(id, L"Select your retail Kestrion ISO", 30000);
          if (dialog == nullptr) {
            failure = "no open-file dialog";
            return;
          }
          // The file name box: the combo box of the Explorer dialog, or the older edit box.
          if (!SetDlgItemTextW(dialog, 0x47C, image.c_str())) SetDlgItemTextW(dialog, 0x480, image.c_str());
          PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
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
          folder.root.WriteFile(L"runtime-started.txt.release", "");
        });
        return true;
      });
  if (driver.thread.joinable()) driver.thread.join();
  ASSERT_TRUE(run.started);
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(failure, "");
  EXPECT_EQ(run.exitCode, 0u);
  EXPECT_TRUE(PathExists(result));
  wchar_t message[1024];
  EXPECT_TRUE(setup_ValidateGameFiles(folder.game.c_str(), false, message, 1024)) << Utf8(message);
}

}  // namespace
}  // namespace kvtest

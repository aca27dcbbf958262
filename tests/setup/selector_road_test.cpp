// Kestrion Ashbound.exe's selector roads as a child process: the "--preview-mod-ui" image with
// and without the example plugin statuses and its unwritable path, and the whole road from the
// program started without arguments over an installed game, through the selector window, to the
// real runtime saving what the later of two mods gave it.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "setup/setup.h"
#include "tests/fixtures/game/fixture_game.h"
#include "tests/runtime/runtime_fixture.h"
#include "tests/setup/setup_fixture.h"

namespace kvtest {
namespace {

constexpr uint32_t kRunTimeoutMs = 120000;

bool Bright(uint32_t argb) {
  return ((argb >> 16) & 0xFF) > 200 && ((argb >> 8) & 0xFF) > 200 && (argb & 0xFF) > 200;
}

// Bright pixels in the status column of a row of the list (scroll 0).
int StatusPixels(const Picture& picture, int row) {
  int count = 0;
  const int top = 172 + 78 * row + 28;
  for (int y = top; y < top + 20; ++y) {
    for (int x = 723; x < 849; ++x) count += Bright(picture.At(x, y)) ? 1 : 0;
  }
  return count;
}

// True when two rows' name columns (74, row top + 16, 305 x 40) hold the same pixels.
bool SameNamePixels(const Picture& picture, int first, int second) {
  for (int y = 16; y < 56; ++y) {
    for (int x = 74; x < 379; ++x) {
      if (picture.At(x, 172 + 78 * first + y) != picture.At(x, 172 + 78 * second + y)) return false;
    }
  }
  return true;
}

TEST(SelectorPreviewRoad, StatusesOnlyWithTheVariable) {
  ProgramFolder folder;
  MakeProgramFolder(&folder, true);
  ASSERT_TRUE(folder.ready);
  struct Case {
    const char* name;
    std::vector<EnvChange> env;
    bool statuses;
  };
  const Case cases[] = {
      {"without the variable", {{"KESTRION_PREVIEW_PLUGINS", std::nullopt}}, false},
      {"with it, empty", {{"KESTRION_PREVIEW_PLUGINS", std::string()}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::wstring out = folder.root.Join(L"selector preview.png");
    DeleteFileW(out.c_str());
    const ChildResult run =
        RunProgram(folder.setup, {L"--PREVIEW-MOD-UI", out}, c.env, L"", kRunTimeoutMs);
    ASSERT_TRUE(run.started);
    ASSERT_EQ(run.exitCode, 0u);
    Picture picture;
    ASSERT_TRUE(ReadPicture(out, &picture));
    ASSERT_EQ(picture.width, 940);
    ASSERT_EQ(picture.height, 887);
    for (int row = 0; row < 6; ++row) {
      const int pixels = StatusPixels(picture, row);
      if (c.statuses && row < 3) {
        EXPECT_GT(pixels, 20) << "row " << row;
      } else {
        EXPECT_EQ(pixels, 0) << "row " << row;
      }
    }
    // The example rows from the third on tell themselves apart within the name column, where
    // their names are shortened: no two of the visible ones are drawn alike.
    for (int row = 2; row < 6; ++row) {
      for (int other = row + 1; other < 6; ++other) {
        EXPECT_FALSE(SameNamePixels(picture, row, other)) << "rows " << row << " and " << other;
      }
    }
    // 24 example rows scroll: the track is drawn.
    EXPECT_TRUE(NearColour(picture.At(889, 400), 0xFFFFFFFFu, 8))
        << std::hex << picture.At(889, 400);
  }
}

TEST(SelectorPreviewRoad, AnUnwritablePathEndsWithFive) {
  ProgramFolder folder;
  MakeProgramFolder(&folder, true);
  ASSERT_TRUE(folder.ready);
  const std::wstring out = folder.root.Join(L"missing\\preview.png");
  const ChildResult run =
      RunProgram(folder.setup, {L"--preview-mod-ui", out}, {}, L"", kRunTimeoutMs);
  ASSERT_TRUE(run.started);
  EXPECT_EQ(run.exitCode, 5u);
  EXPECT_FALSE(PathExists(out));
}

TEST(SelectorRoad, TheProgramLaunchesTheOrderedModsThroughTheWindow) {
  if (!MessageBoxesCanShow()) GTEST_SKIP() << "windows cannot show here";
  ProgramFolder folder;
  MakeProgramFolder(&folder, true);
  ASSERT_TRUE(folder.ready);
  ASSERT_TRUE(CopyFileTo(RuntimeProgramPath(), folder.program + L"\\kestrion_velko.exe"));
  ASSERT_TRUE(CopyTree(FixtureGamePath(), folder.game));
  ASSERT_TRUE(setup_WriteInstallMarker(folder.game.c_str()));
  const std::string alphaText = "Alpha boot script\nmission=alpha\n";
  const std::string betaText = "Beta boot script\nmission=beta\n";
  const std::wstring boot = Wide(kvfixture::kBootFileName);
  ASSERT_TRUE(folder.root.WriteFile(L"Kestrion Ashbound\\mods\\alpha\\" + boot, alphaText));
  ASSERT_TRUE(folder.root.WriteFile(L"Kestrion Ashbound\\mods\\beta\\" + boot, betaText));

  std::thread driver;
  std::string failure;
  const std::vector<EnvChange> env = {{"KESTRION_GAME_DIR", std::nullopt},
                                      {"KESTRION_SAVE_DIR", std::nullopt},
                                      {"KESTRION_MOD_OVERLAY", std::nullopt},
                                      {"KESTRION_MOD_CACHE", std::nullopt},
                                      {"KESTRION_TEST_SAVE_DIR", std::nullopt},
                                      {"KESTRION_PREVIEW_LOG_DIR", Utf8(folder.root.Path())}};
  const ChildResult run = RunProgram(folder.setup, {}, env, L"", kRunTimeoutMs, [&](void* process) {
    const DWORD id = GetProcessId(process);
    driver = std::thread([&, id] {
      HWND window = static_cast<HWND>(FindWindowOfClass(id, kSelectorWindowClass, 60000));
      if (window == nullptr) {
        failure = "no selector window";
        return;
      }
      // alpha and beta, both off: switch both on, move alpha after beta, launch with mods.
      ClickSelector(window, 660, 172 + 30);
      ClickSelector(window, 660, 172 + 78 + 30);
      ClickSelector(window, 410, 172 + 30);
      ClickSelector(window, 670, 715);
    });
    return true;
  });
  if (driver.joinable()) driver.join();
  ASSERT_TRUE(run.started);
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(failure, "");
  EXPECT_EQ(run.exitCode, 0u) << DescribeRun(run);
  ASSERT_TRUE(WaitForLauncherLock(folder.program));
  const std::wstring save =
      L"Kestrion Ashbound\\mod-saves\\kestrion\\" + Wide(kvfixture::kSaveBelowSaveFolder);
  EXPECT_EQ(folder.root.ReadFile(save).value_or("(no save)"), ExpectedSave(alphaText));
  const ModList saved = modsel_ReadModList(folder.program);
  ASSERT_EQ(saved.entries.size(), 2u);
  EXPECT_EQ(saved.entries[0].folder_name, L"beta");
  EXPECT_EQ(saved.entries[1].folder_name, L"alpha");
  EXPECT_TRUE(saved.entries[0].enabled);
  EXPECT_TRUE(saved.entries[1].enabled);
}

}  // namespace
}  // namespace kvtest

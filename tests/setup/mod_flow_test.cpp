// The mod flow from setup to a started runtime: the real kestrion_velko.exe on the fixture game,
// launched from the mod selector through a prepared cache with a mod that replaces the game's
// boot file, reads the mod's file through the overlay and saves what it read.
#include <gtest/gtest.h>

#include <windows.h>

#include <thread>

#include "setup/modlib/modlib.h"
#include "setup/setup.h"
#include "tests/fixtures/game/fixture_game.h"
#include "tests/runtime/runtime_fixture.h"
#include "tests/setup/setup_fixture.h"

namespace {

using kvtest::Utf8;
using kvtest::Wide;

// Runs the mod flow in a program folder with the runtime and the fixture game; the launch values
// come from the flow alone, the logs go to the root.
int RunFlow(const kvtest::TempFolder& root, const std::wstring& program, const std::wstring& game) {
  for (const wchar_t* name : {L"KESTRION_GAME_DIR", L"KESTRION_SAVE_DIR", L"KESTRION_MOD_OVERLAY",
                              L"KESTRION_MOD_CACHE", L"KESTRION_TEST_SAVE_DIR"}) {
    SetEnvironmentVariableW(name, nullptr);
  }
  SetEnvironmentVariableW(L"KESTRION_PREVIEW_LOG_DIR", root.Path().c_str());
  const int launched = modsel_RunModFlow(nullptr, program, game);
  SetEnvironmentVariableW(L"KESTRION_PREVIEW_LOG_DIR", nullptr);
  return launched;
}

bool MakeProgram(const std::wstring& program, const std::wstring& game) {
  return kvtest::CopyFileTo(kvtest::RuntimeProgramPath(), program + L"\\kestrion_velko.exe") &&
         kvtest::CopyTree(kvtest::FixtureGamePath(), game);
}

TEST(ModFlow, LaunchesTheRuntimeThroughAPreparedCache) {
  // A temporary folder: a mods folder beside a runtime copy makes the runtime hand off to the
  // mod selector when it is started without the launcher.
  kvtest::TempFolder root;
  const std::wstring program = root.Join(L"Kestrion Ashbound");
  const std::wstring game = program + L"\\" + Wide(kvfixture::kGameFolderBelowRoot);
  ASSERT_TRUE(MakeProgram(program, game));
  const std::string modText = "Modded boot script\nmission=lighthouse\n";
  ASSERT_TRUE(root.WriteFile(L"Kestrion Ashbound\\mods\\texture pack\\" +
                                 Wide(kvfixture::kBootFileName), modText));
  ASSERT_TRUE(root.WriteFile(L"Kestrion Ashbound\\mods\\unused\\readme.txt", "off"));
  ModList saved = modsel_ReadModList(program);
  ASSERT_EQ(saved.entries.size(), 2u);
  saved.entries[0].enabled = true;  // "texture pack" sorts first
  modsel_WriteModList(program, saved);

  // The selector opens over the saved list; the keys move the focus to LAUNCH MODDED and press it.
  std::thread driver([] {
    HWND window = static_cast<HWND>(
        kvtest::FindWindowOfClass(GetCurrentProcessId(), kSelectorWindowClass, 60000));
    if (window == nullptr) return;
    PostMessageW(window, WM_KEYDOWN, VK_TAB, 0);
    PostMessageW(window, WM_KEYDOWN, VK_TAB, 0);
    PostMessageW(window, WM_KEYDOWN, VK_RETURN, 0);
  });
  const int launched = RunFlow(root, program, game);
  driver.join();
  ASSERT_EQ(launched, 1);
  ASSERT_TRUE(kvtest::WaitForLauncherLock(program));
  // Separate saves are on by default: the save lands in mod-saves, holding the mod's text.
  const std::wstring save = L"Kestrion Ashbound\\mod-saves\\kestrion\\" +
                            Wide(kvfixture::kSaveBelowSaveFolder);
  EXPECT_EQ(root.ReadFile(save).value_or("(no save)"), kvtest::ExpectedSave(modText));
  EXPECT_FALSE(root.ReadFile(L"Kestrion Ashbound\\saves\\kestrion\\" +
                             Wide(kvfixture::kSaveBelowSaveFolder)).has_value());
}

TEST(ModFlow, WithoutModsLaunchesVanillaAndWritesNoList) {
  kvtest::TempFolder root;
  const std::wstring program = root.Join(L"Kestrion Ashbound");
  const std::wstring game = program + L"\\" + Wide(kvfixture::kGameFolderBelowRoot);
  ASSERT_TRUE(MakeProgram(program, game));
  ASSERT_EQ(RunFlow(root, program, game), 1);
  ASSERT_TRUE(kvtest::WaitForLauncherLock(program));
  EXPECT_EQ(root.ReadFile(L"Kestrion Ashbound\\saves\\kestrion\\" +
                          Wide(kvfixture::kSaveBelowSaveFolder)).value_or("(no save)"),
            kvtest::ExpectedSave(kvfixture::kBootFileText));
  EXPECT_FALSE(root.ReadFile(L"Kestrion Ashbound\\mod-loader.ini").has_value());
  EXPECT_EQ(GetFileAttributesW((program + L"\\mod-cache").c_str()), INVALID_FILE_ATTRIBUTES);
}

}  // namespace

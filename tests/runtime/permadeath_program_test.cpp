// Permadeath from end to end: kestrion_velko.exe with permadeath on beside it runs the fixture
// game, which saves a slot of its container again and then dies; the per-frame hook removes the
// tracked slot and sends the game back to its shell. A slot changed after its save is kept, and
// the runtime says so in one box.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/fixtures/game/fixture_game.h"
#include "tests/fixtures/save_container.h"
#include "tests/runtime/runtime_fixture.h"

namespace kvtest {
namespace {

constexpr uint32_t kRunTimeoutMs = 120000;
constexpr char kSettings[] = "[Mods]\r\npermadeath=1\r\n[Permadeath]\r\nsave_profile=fixture\r\n";

std::string Output(const ChildResult& run) {
  return "exit code " + std::to_string(run.exitCode) + "\nstdout:\n" + run.standardOutput +
         "\nstderr:\n" + run.standardError;
}

std::vector<uint8_t> Bytes(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

TEST(PermadeathProgram, DeathRemovesTheTrackedSlotOnce) {
  struct Row {
    const char* name;
    const char* modeLine;
    bool removed;
  };
  const Row rows[] = {
      {"a death", kvfixture::kPermadeathModeLine, true},
      {"a slot changed after its save", kvfixture::kPermadeathChangedModeLine, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FixtureInstallation installation;
    MakeInstallation(&installation, true);
    ASSERT_TRUE(installation.ready);
    const std::wstring bootFile =
        Wide(kvfixture::kGameFolderBelowRoot) + L"\\" + Wide(kvfixture::kBootFileName);
    ASSERT_TRUE(installation.root.WriteFile(
        bootFile, std::string(kvfixture::kBootFileText) + row.modeLine + "\n"));
    std::vector<uint8_t> container = kvfixture::EmptySaveContainer();
    kvfixture::WriteSaveSlot(&container, 1, 11);
    kvfixture::WriteSaveSlot(&container, kvfixture::kPermadeathSlot, 22);
    const std::wstring containerFile =
        L"saves\\kestrion\\" + Wide(kvfixture::kContainerBelowSaveFolder);
    ASSERT_TRUE(installation.root.WriteFile(
        containerFile, std::string(container.begin(), container.end())));

    const std::wstring folder = installation.root.Join(L"bin");
    const std::wstring program = folder + L"\\kestrion_velko.exe";
    ASSERT_TRUE(CopyFileTo(RuntimeProgramPath(), program));
    ASSERT_TRUE(installation.root.WriteFile(L"bin\\modcompatibility.ini", kSettings));
    MessageBoxWatcher watcher;
    const ChildResult run =
        RunProgram(program, {installation.gameFolder}, RunEnvironment(installation),
                   installation.workFolder, kRunTimeoutMs, watcher.StartHook());
    ASSERT_TRUE(run.started);
    ASSERT_FALSE(run.timedOut) << Output(run);
    EXPECT_EQ(run.exitCode, 0u) << Output(run);

    const std::optional<std::string> after = installation.root.ReadFile(containerFile);
    ASSERT_TRUE(after.has_value());
    const std::vector<uint8_t> saved = Bytes(*after);
    ASSERT_EQ(saved.size(), container.size());
    // The tracked slot's header fields are cleared (an empty slot to the game) or all kept; the
    // other slot is never touched.
    const uint32_t k = kvfixture::kPermadeathSlot;
    const bool slotCleared = std::all_of(saved.begin() + 100 + 32 * k,
                                         saved.begin() + 132 + 32 * k, [](uint8_t b) { return b == 0; });
    EXPECT_EQ(slotCleared, row.removed) << Output(run);
    EXPECT_EQ(std::vector<uint8_t>(saved.begin() + 100 + 32, saved.begin() + 132),
              std::vector<uint8_t>(container.begin() + 100 + 32, container.begin() + 132));
    EXPECT_EQ(kvfixture::SaveSlotBytes(saved, 1), kvfixture::SaveSlotBytes(container, 1));
    EXPECT_TRUE(HasLine(run.standardOutput, "Game returned. Cleaning up...")) << Output(run);

    if (MessageBoxesCanShow()) {
      const std::vector<MessageBoxSeen> boxes = watcher.Seen();
      if (row.removed) {
        EXPECT_TRUE(boxes.empty());
      } else {
        ASSERT_EQ(boxes.size(), 1u) << "one box for the one reset request";
        EXPECT_EQ(boxes[0].caption, "Permadeath save error");
        EXPECT_EQ(boxes[0].text,
                  "The last tracked save could not be removed. It may have been changed by "
                  "another profile or be in use. No other save was deleted.");
      }
    }
  }
}

}  // namespace
}  // namespace kvtest

// kestrion_velko.exe on the fixture game with staged plugins: they are initialised, get the
// game's frames and are shut down once; a failing init, or one that faults, ends the run with the
// plugin box before any guest code; a failing frame shows the box and the game goes on. With
// permadeath on, the save tracking's folder appears in the save folder.
#include <windows.h>

#include <gtest/gtest.h>

#include "runtime/plugins/plugins.h"
#include "tests/fixtures/game/fixture_game.h"
#include "tests/plugins/plugin_tree.h"
#include "tests/runtime/runtime_fixture.h"

namespace kvtest {
namespace {

constexpr uint32_t kRunTimeoutMs = 120000;

// A folder counts as well as a file, which the mod-state check in the last test relies on. A path
// whose attributes can't be read for whatever reason counts as absent.
bool Exists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::wstring PluginDlls() {
  return ProgramFolder() + L"\\" + KV_TEST_PLUGIN_DLLS;
}

struct PluginRun {
  ChildResult result;
  std::vector<MessageBoxSeen> boxes;
};

// The program on the installation with the tree's plugins and, when given, the settings file
// beside a copy of the program.
PluginRun RunWithPlugins(FixtureInstallation& installation, const PluginTree& tree,
                         const std::string& settings = "") {
  // With no settings the built program runs where it lies. Settings are read from beside the
  // program, so a run that has them uses a copy under the installation's root, and the ini never
  // lands next to the built program where other runs would pick it up.
  std::wstring program = RuntimeProgramPath();
  if (!settings.empty()) {
    program = installation.root.Join(L"bin\\kestrion_velko.exe");
    EXPECT_TRUE(CopyFileTo(RuntimeProgramPath(), program));
    EXPECT_TRUE(installation.root.WriteFile(L"bin\\modcompatibility.ini", settings));
  }
  std::vector<EnvChange> env = RunEnvironment(installation);
  for (const EnvChange& change : tree.Environment()) env.push_back(change);
  // The watcher has to exist before the program starts, because its hook is handed to RunProgram.
  // The boxes are read once the run has returned, so the list covers the whole run.
  MessageBoxWatcher watcher;
  PluginRun run;
  run.result = RunProgram(program, {installation.gameFolder}, env, installation.workFolder,
                          kRunTimeoutMs, watcher.StartHook());
  run.boxes = watcher.Seen();
  return run;
}

// One plugin staged as `id` from `variant`, named `name`, and the program run with it.
struct OnePluginRun {
  // Fatal assertions can't be used in a constructor, so each step only records its failure and the
  // next still runs. The plugin and the list naming it must both be in place before the program
  // starts.
  OnePluginRun(const std::string& id, const std::string& variant, const std::string& name)
      : tree(PluginDlls()) {
    MakeInstallation(&installation, true);
    EXPECT_TRUE(installation.ready);
    EXPECT_TRUE(tree.Add(id, variant, name));
    EXPECT_TRUE(tree.WriteList({id}));
    run = RunWithPlugins(installation, tree);
    EXPECT_TRUE(run.result.started);
  }
  // These live as long as the test body, which reads the save file and the plugin log after the
  // run has ended.
  FixtureInstallation installation;
  PluginTree tree;
  PluginRun run;
};

// Counts whole-line matches only; each comparison adds 0 or 1.
size_t Count(const std::vector<std::string>& lines, const std::string& line) {
  size_t count = 0;
  for (const std::string& each : lines) count += each == line;
  return count;
}

TEST(PluginProgram, PluginsInitGetFramesAndShutDownOnce) {
  OnePluginRun one("alpha", "good", "Alpha");
  EXPECT_EQ(one.run.result.exitCode, 0u) << DescribeRun(one.run.result);
  EXPECT_TRUE(Exists(one.installation.saveFile));
  const std::vector<std::string> lines = one.tree.LogLines();
  EXPECT_EQ(Count(lines, "Alpha [alpha]: initialized"), 1u);
  for (uint32_t frame = 1; frame <= kvfixture::kGameFrames; ++frame) {
    // The space after the number keeps frame 1 from also matching the lines of frame 10 and up.
    const std::string prefix = "alpha: frame " + std::to_string(frame) + " ";
    size_t seen = 0;
    for (const std::string& line : lines) seen += line.rfind(prefix, 0) == 0;
    EXPECT_EQ(seen, 1u) << prefix;
  }
  EXPECT_EQ(Count(lines, "alpha: shutdown"), 1u);
  // Being last as well as single shows that the plugin logged nothing after its shutdown.
  EXPECT_EQ(lines.back(), "alpha: shutdown");
  EXPECT_TRUE(one.run.boxes.empty());
}

TEST(PluginProgram, AFailingInitEndsTheRunBeforeTheGame) {
  OnePluginRun one("broken", "init_fails", "Broken");
  EXPECT_EQ(one.run.result.exitCode, 1u) << DescribeRun(one.run.result);
  EXPECT_FALSE(Exists(one.installation.saveFile)) << "no guest code ran";
  const std::string message =
      "Broken: initialization failed. no configuration in " + Utf8(one.tree.settings) + "\\broken";
  EXPECT_TRUE(HasLine(one.run.result.standardError, "[plugins] " + message))
      << DescribeRun(one.run.result);
  // An init that reports failure is still followed by one shutdown, unlike an init that faults.
  EXPECT_EQ(Count(one.tree.LogLines(), "broken: shutdown"), 1u);
  if (MessageBoxesCanShow()) {
    ASSERT_EQ(one.run.boxes.size(), 1u);
    EXPECT_EQ(one.run.boxes[0].caption, "Plugin error");
    EXPECT_EQ(one.run.boxes[0].text, message);
  }
}

TEST(PluginProgram, AFaultInAnInitEndsTheRunWithThePluginBox) {
  OnePluginRun one("crashy", "crash_in_init", "Crashy");
  EXPECT_EQ(one.run.result.exitCode, static_cast<uint32_t>(kPluginHostFailureExitCode))
      << DescribeRun(one.run.result);
  EXPECT_FALSE(Exists(one.installation.saveFile)) << "no guest code ran";
  const std::string message =
      "Plugin Crashy [crashy] faulted (exception 0xC0000005) in KestrionPlugin_Init; the game "
      "code is not at fault.";
  EXPECT_TRUE(HasLine(one.run.result.standardError, "[plugins] " + message))
      << DescribeRun(one.run.result);
  // The plugin log holds the bare message, while standard error carries it behind the [plugins]
  // prefix.
  EXPECT_EQ(Count(one.tree.LogLines(), message), 1u);
  EXPECT_EQ(Count(one.tree.LogLines(), "crashy: shutdown"), 0u) << "nothing of it runs again";
  if (MessageBoxesCanShow()) {
    ASSERT_EQ(one.run.boxes.size(), 1u);
    EXPECT_EQ(one.run.boxes[0].caption, "Plugin error");
    EXPECT_EQ(one.run.boxes[0].text, message);
  }
}

TEST(PluginProgram, AFailingFrameShowsTheBoxAndTheGameGoesOn) {
  OnePluginRun one("flaky", "fail_at2", "Flaky");
  EXPECT_EQ(one.run.result.exitCode, 0u) << DescribeRun(one.run.result);
  EXPECT_TRUE(HasLine(one.run.result.standardOutput, "Game returned. Cleaning up..."));
  if (MessageBoxesCanShow()) {
    ASSERT_EQ(one.run.boxes.size(), 1u);
    EXPECT_EQ(one.run.boxes[0].caption, "Plugin error");
    EXPECT_EQ(one.run.boxes[0].text,
              "Flaky: update failed; this plugin and its dependents will receive no further "
              "updates. Restart the game after correcting the mod.");
  }
  // A failed update stops further updates but not the shutdown, which still comes once at the end.
  EXPECT_EQ(Count(one.tree.LogLines(), "flaky: shutdown"), 1u);
}

TEST(PluginProgram, PermadeathOnMakesTheTrackingFolder) {
  FixtureInstallation installation;
  MakeInstallation(&installation, true);
  ASSERT_TRUE(installation.ready);
  PluginTree tree(PluginDlls());
  ASSERT_TRUE(tree.WriteList({}));
  // Non-empty settings make this run use the copy in bin, with no plugin staged.
  const PluginRun run = RunWithPlugins(
      installation, tree, "[Mods]\r\npermadeath=1\r\n[Permadeath]\r\nsave_profile=hardcore\r\n");
  ASSERT_TRUE(run.result.started);
  EXPECT_EQ(run.result.exitCode, 0u) << DescribeRun(run.result);
  const std::wstring below = Wide(kvfixture::kSaveBelowSaveFolder);
  const std::wstring saveFolder =
      installation.saveFile.substr(0, installation.saveFile.size() - below.size());
  EXPECT_TRUE(Exists(saveFolder + L"mod-state")) << Utf8(saveFolder);
  EXPECT_TRUE(tree.LogExists()) << "a list without plugins still opens plugins.log";
}

}  // namespace
}  // namespace kvtest

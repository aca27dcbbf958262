// The plugin preflight of the mod selector over mod folders: statuses and details per row, the
// load-order rules over the enabled plugins only, and the plugin host's limit.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "setup/setup.h"
#include "tests/setup/modlib/modlib_fixtures.h"

namespace {

using modlibtest::PluginSection;
using modlibtest::WriteMod;

// Keeps the order of `mods`, so row i of the preflight belongs to the i-th pair, and the position
// in the braces is the load order under test.
ModList ListIn(const kvtest::TempFolder& root,
               const std::vector<std::pair<std::wstring, bool>>& mods) {
  ModList list;
  for (const auto& [name, enabled] : mods) list.entries.push_back({name, root.Join(name), enabled});
  return list;
}

// Builds a manifest whose name is "Plugin " plus the id, which is the first line the details are
// checked for. `extra` adds one more manifest line, such as "requires=gamma"; left empty, no line
// is added.
std::string Plugin(const std::string& id, const std::string& extra = "") {
  std::vector<std::string> lines = {"id=" + id, "name=Plugin " + id, "apiversion=1",
                                    "library=plugin.dll"};
  if (!extra.empty()) lines.push_back(extra);
  return PluginSection(lines);
}

TEST(Preflight, StatusesAndDetailsOverSevenMods) {
  kvtest::TempFolder root;
  WriteMod(root, L"ready", Plugin("alpha"), {L"plugin.dll"});
  // gamma is present on disk but switched off in the list, so the requirement must fail.
  WriteMod(root, L"needs_disabled", Plugin("beta", "requires=gamma"), {L"plugin.dll"});
  // delta is switched on but sits at index 8, after this mod at index 2, so only the load order
  // makes this requirement fail.
  WriteMod(root, L"needs_later", Plugin("epsilon", "requires=delta"), {L"plugin.dll"});
  // Two folders down and with an upper-case extension: row 3 reads "DLL" only if the search goes
  // into subfolders and ignores case.
  root.WriteFile(L"legacy\\sub\\deeper\\Helper.DLL", "MZ");
  root.WriteFile(L"legacy\\readme.txt", "text");
  // The id has a space and capitals, and the name line is absent too. Row 4 is checked only for an
  // error with some text, so the test does not tell which of these was reported.
  WriteMod(root, L"broken", PluginSection({"id=Not Valid", "apiversion=1", "library=plugin.dll"}),
           {L"plugin.dll"});
  root.WriteFile(L"plain\\textures\\a.tex", "texture");
  // ".dll" inside the name is not enough, as the file ends in ".txt"; row 6 must stay blank.
  root.WriteFile(L"plain_dll_name\\notes.dll.txt", "not a library");
  WriteMod(root, L"gamma", Plugin("gamma"), {L"plugin.dll"});
  WriteMod(root, L"delta", Plugin("delta"), {L"plugin.dll"});

  // This order, not the order of the writes above, sets the indexes used below.
  const ModList list = ListIn(root, {{L"ready", true},
                                     {L"needs_disabled", true},
                                     {L"needs_later", true},
                                     {L"legacy", true},
                                     {L"broken", true},
                                     {L"plain", true},
                                     {L"plain_dll_name", false},
                                     {L"gamma", false},
                                     {L"delta", true}});
  const std::vector<PluginStatusRow> rows = modsel_PreflightPlugins(list);
  // Must stop the test on a mismatch, because the checks below index up to rows[8].
  ASSERT_EQ(rows.size(), list.entries.size());

  EXPECT_EQ(rows[0].status, L"Ready");
  EXPECT_EQ(rows[0].details,
            L"Plugin alpha\nID: alpha\nPlugin Interface: 1\nLibrary: plugin.dll\n\n"
            L"Preflight passed. DLL initialization is checked when the game starts.");

  EXPECT_EQ(rows[1].status, L"Error");
  // rfind with position 0 can match only at the start, so this is a "starts with" test. The
  // wording after the heading is left open, apart from having to mention the required id.
  EXPECT_EQ(rows[1].details.rfind(L"Plugin beta\n\n", 0), 0u) << kvtest::Utf8(rows[1].details);
  EXPECT_NE(rows[1].details.find(L"gamma"), std::wstring::npos);

  EXPECT_EQ(rows[2].status, L"Error");
  EXPECT_EQ(rows[2].details.rfind(L"Plugin epsilon\n\n", 0), 0u);
  EXPECT_NE(rows[2].details.find(L"delta"), std::wstring::npos);

  EXPECT_EQ(rows[3].status, L"DLL");
  EXPECT_EQ(rows[3].details,
            L"Legacy or dependency DLL files.\nNo [Plugin] manifest is present. Windows or "
            L"another module must load these files; the plugin host does not initialize them.");

  EXPECT_EQ(rows[4].status, L"Error");
  EXPECT_FALSE(rows[4].details.empty());

  for (size_t plain : {5u, 6u}) {
    EXPECT_TRUE(rows[plain].status.empty()) << plain;
    EXPECT_TRUE(rows[plain].details.empty()) << plain;
  }

  EXPECT_EQ(rows[7].status, L"Plugin");
  EXPECT_EQ(rows[7].details,
            L"Plugin gamma\nID: gamma\nPlugin Interface: 1\nLibrary: plugin.dll\n\n"
            L"Disabled. Enable this mod to check its requirements.");

  // The failed dependant in row 2 does not spoil the plugin it asked for.
  EXPECT_EQ(rows[8].status, L"Ready");
}

TEST(Preflight, TogglingOffAndOnMovesBetweenReadyAndPlugin) {
  kvtest::TempFolder root;
  WriteMod(root, L"one", Plugin("one"), {L"plugin.dll"});
  WriteMod(root, L"two", Plugin("two", "requires=one"), {L"plugin.dll"});
  ModList list = ListIn(root, {{L"one", true}, {L"two", true}});
  EXPECT_EQ(modsel_PreflightPlugins(list)[1].status, L"Ready");
  // The requirement switched off: the dependant fails, the switched-off plugin is only listed.
  list.entries[0].enabled = false;
  // Only the flag in `list` changed; the folders on disk are the same, so the new statuses come
  // from the flags.
  std::vector<PluginStatusRow> rows = modsel_PreflightPlugins(list);
  EXPECT_EQ(rows[0].status, L"Plugin");
  EXPECT_EQ(rows[1].status, L"Error");
  // The requirement of "two" is still off, yet its row goes from Error to Plugin, since
  // requirements are not checked for a disabled plugin.
  list.entries[1].enabled = false;
  rows = modsel_PreflightPlugins(list);
  EXPECT_EQ(rows[0].status, L"Plugin");
  EXPECT_EQ(rows[1].status, L"Plugin");
}

TEST(Preflight, PluginsPastTheHostLimitBecomeErrors) {
  kvtest::TempFolder root;
  std::vector<std::pair<std::wstring, bool>> mods;
  // One more than the limit of 128: the ids run from p0 to p128.
  for (int i = 0; i < 129; ++i) {
    const std::string id = "p" + std::to_string(i);
    // Widening char by char is enough because the ids are plain ASCII.
    const std::wstring folder(id.begin(), id.end());
    WriteMod(root, folder, Plugin(id), {L"plugin.dll"});
    mods.emplace_back(folder, true);
  }
  // A disabled plugin listed first does not count towards the limit.
  WriteMod(root, L"off", Plugin("off"), {L"plugin.dll"});
  // Shifts each plugin down one row: p0 is row 1, p127 row 128 and p128 row 129. If "off" counted,
  // p127 would already be over the limit and row 128 would fail.
  mods.insert(mods.begin(), {L"off", false});
  const std::vector<PluginStatusRow> rows = modsel_PreflightPlugins(ListIn(root, mods));
  ASSERT_EQ(rows.size(), 130u);
  EXPECT_EQ(rows[0].status, L"Plugin");
  // Going over the limit fails only the plugin past it; the 128 before it stay Ready.
  for (size_t i = 1; i <= 128; ++i) EXPECT_EQ(rows[i].status, L"Ready") << i;
  EXPECT_EQ(rows[129].status, L"Error");
  EXPECT_EQ(rows[129].details.rfind(L"Plugin p128\n\n", 0), 0u);
  EXPECT_NE(rows[129].details.find(L"More than 128 plugins"), std::wstring::npos);
}

}  // namespace

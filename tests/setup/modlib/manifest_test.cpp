// Tests of plugin manifests: the id, list and path rules, and `mod.ini` files that are accepted,
// that carry no plugin, and that break one rule each.
#include "setup/modlib/modlib_fixtures.h"

#include <gtest/gtest.h>

#include <windows.h>

namespace {

using modlibtest::ErrorOf;
using modlibtest::PluginSection;
using modlibtest::WriteMod;

// Checks the manifest rules from the inside out: first the id, list and path rules as plain calls,
// then whole mod folders written to a temporary place and parsed. A folder can give a manifest, no
// value when it has no plugin section, or an exception whose exact text is compared. The tables
// start from a small valid section and change one thing, so the message points to the rule under
// test. The last tests use folders and links in place of ordinary files.
const char kIdMessage[] =
    "Plugin Id must be 1-64 lowercase letters, digits, underscores or hyphens (no Windows device "
    "names).";
// One text serves the requires, conflicts and exclusive lists, and it does not name the plugin or
// the key.
const char kListMessage[] = "Lists require unique lowercase IDs separated by commas.";

// Extra lines go after the three required keys, so an extra line that repeats one of them makes a
// duplicate key instead of replacing it. The DLL it names is not created here; tests pass it to
// WriteMod.
std::string Valid(const std::vector<std::string>& extra = {}) {
  std::vector<std::string> lines = {"id=alpha", "library=alpha.dll", "apiversion=1"};
  lines.insert(lines.end(), extra.begin(), extra.end());
  return PluginSection(lines);
}

TEST(PluginRules, IdRule) {
  // The cases sit on the edges of the rule: 64 characters pass and 65 fail, and com1 is refused
  // while com0, lpt10 and console are near misses that stay valid.
  const struct {
    std::string id;
    bool valid;
  } cases[] = {
      {"a", true},
      {"plugin_2-x", true},
      {std::string(64, 'z'), true},
      {"com0", true},
      {"lpt10", true},
      {"console", true},
      {"", false},
      {std::string(65, 'z'), false},
      {"Alpha", false},
      {"a b", false},
      {"a.b", false},
      {"\xC3\xA9", false},
      {"con", false},
      {"prn", false},
      {"aux", false},
      {"nul", false},
      {"com1", false},
      {"com9", false},
      {"lpt1", false},
      {"lpt9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(modsel_IsValidPluginId(c.id), c.valid) << c.id;
}

TEST(PluginRules, IdLists) {
  // Empty text is an empty list, but a single space is refused below, because once there is any
  // text each part must hold an id after trimming.
  EXPECT_EQ(modsel_ParseIdList(""), std::vector<std::string>{});
  EXPECT_EQ(modsel_ParseIdList("beta, gamma"), (std::vector<std::string>{"beta", "gamma"}));
  // Spaces, tabs and a carriage return around an id are trimmed; a space inside one is refused.
  EXPECT_EQ(modsel_ParseIdList(" one ,\ttwo\r"), (std::vector<std::string>{"one", "two"}));
  for (const char* bad : {"a,,b", "a,", ",a", "a,a", "Alpha", "a b", "nul", " "}) {
    EXPECT_EQ(ErrorOf([&] { modsel_ParseIdList(bad); }), kListMessage) << bad;
  }
  // A long list keeps its order; a repeat anywhere in it, first and last included, is refused.
  std::string list;
  std::vector<std::string> ids;
  for (int i = 0; i < 16629; ++i) {
    // 7919 and 16629 share no factor, so the products give each number below 16629 once, in
    // scattered order: id0, id7919, id15838, id7128. The list is thus free of repeats but
    // unsorted, which shows that the parser keeps the given order.
    ids.push_back("id" + std::to_string((i * 7919) % 16629));
    list += (i ? "," : "") + ids.back();
  }
  EXPECT_EQ(modsel_ParseIdList(list), ids);
  for (const std::string& repeated : {ids.front(), ids[8000], ids.back()}) {
    EXPECT_EQ(ErrorOf([&] { modsel_ParseIdList(list + "," + repeated); }), kListMessage)
        << repeated;
  }
  // The two equal ids are not neighbours, so comparing adjacent entries as written would miss
  // them.
  EXPECT_EQ(ErrorOf([&] { modsel_ParseIdList("b,a,c,a"); }), kListMessage);
}

TEST(PluginRules, RelativePluginPaths) {
  // The long paths mark the total limit: 50 + 1 + 50 + 1 + 54 + 4 is 160 characters and passes,
  // one more fails. The part before the extension may have 64 characters but not 65. A space is
  // refused before the first dot of the file name yet accepted after it, as "a.b c.dll" shows.
  const struct {
    std::string path;
    bool safe;
  } cases[] = {
      {"plugin.dll", true},
      {"bin/x64/Plugin.DLL", true},
      {"bin\\x64\\p.dll", true},
      {"bin//p.dll", true},
      {"p.v2.dll", true},
      {"a.b c.dll", true},
      {std::string(50, 'a') + "/" + std::string(50, 'b') + "/" + std::string(54, 'c') + ".dll",
       true},
      {std::string(50, 'a') + "/" + std::string(50, 'b') + "/" + std::string(55, 'c') + ".dll",
       false},
      {std::string(64, 'a') + ".dll", true},
      {std::string(65, 'a') + ".dll", false},
      {"", false},
      {"../p.dll", false},
      {"bin/../p.dll", false},
      {"./p.dll", false},
      {"C:p.dll", false},
      {"C:\\p.dll", false},
      {"/p.dll", false},
      {"\\p.dll", false},
      {"\\\\server\\share\\p.dll", false},
      {"bin/", false},
      {"my plugin.dll", false},
      {"aux.dll", false},
      {"AUX.dll", false},
      {"p.dll.", false},
      {"p.dll ", false},
      {".p.dll", false},
      {"p*.dll", false},
      {"p?.dll", false},
      {"p|q.dll", false},
      {"p\".dll", false},
      {"p<.dll", false},
      {"p\n.dll", false},
  };
  for (const auto& c : cases) EXPECT_EQ(modsel_IsSafePluginPath(c.path), c.safe) << c.path;
  // Invalid UTF-8 throws instead of returning false, so callers must expect both outcomes.
  EXPECT_EQ(ErrorOf([] { modsel_IsSafePluginPath("p.\xC3"); }), "Text must be valid UTF-8.");
}

// One mod folder to write and the fields its manifest must have. The DLLs are listed with
// backslashes for creating the files, while the expected library keeps the slashes and letter case
// of the ini text. The display name falls back to the id when the name is absent or empty.
struct Accepted {
  const char* name;
  std::string ini;
  std::vector<std::wstring> dlls;
  std::string id, displayName, library;
  std::vector<std::string> required, conflicts, exclusive;
};

TEST(PluginManifestFile, AcceptedManifests) {
  std::string padded = Valid();
  // A comment line fills the file to the largest accepted size: the semicolon takes one byte,
  // hence the extra 1 in the subtraction, and the total is 65535.
  padded += ";" + std::string(65535 - padded.size() - 1, 'x');
  // Lines without an equals sign are harmless outside the plugin section, as the case with other
  // sections shows. A byte-order mark must not hide a section header that follows it directly.
  const Accepted cases[] = {
      {"minimal", Valid(), {L"alpha.dll"}, "alpha", "alpha", "alpha.dll", {}, {}, {}},
      {"named",
       Valid({"name = Alpha Tools "}),
       {L"alpha.dll"},
       "alpha",
       "Alpha Tools",
       "alpha.dll",
       {},
       {},
       {}},
      {"empty name", Valid({"name="}), {L"alpha.dll"}, "alpha", "alpha", "alpha.dll", {}, {}, {}},
      {"letter case and spaces",
       "[  PLUGIN ]\n  ID  =  alpha \nLibrary=bin/x64/Alpha.DLL\n"
       "ApiVersion = 1\n",
       {L"bin\\x64\\Alpha.DLL"},
       "alpha",
       "alpha",
       "bin/x64/Alpha.DLL",
       {},
       {},
       {}},
      {"bom, crlf, comments, other sections",
       "\xEF\xBB\xBF; top comment\r\nloose line\r\n[Other]\r\nno equals here\r\n[plugin]\r\n"
       "# comment\r\nid=alpha\r\nlibrary=alpha.dll\r\n\r\napiversion=1\r\n[After]\r\njunk\r\n",
       {L"alpha.dll"},
       "alpha",
       "alpha",
       "alpha.dll",
       {},
       {},
       {}},
      {"bom right before the plugin section",
       "\xEF\xBB\xBF" + Valid({"name=Bom"}),
       {L"alpha.dll"},
       "alpha",
       "Bom",
       "alpha.dll",
       {},
       {},
       {}},
      {"lists",
       Valid({"requires=beta, gamma", "conflicts=delta", "exclusive=camera"}),
       {L"alpha.dll"},
       "alpha",
       "alpha",
       "alpha.dll",
       {"beta", "gamma"},
       {"delta"},
       {"camera"}},
      {"value keeps inner spaces and quotes",
       Valid({"name=\"My  Tool\""}),
       {L"alpha.dll"},
       "alpha",
       "\"My  Tool\"",
       "alpha.dll",
       {},
       {},
       {}},
      {"65535 bytes", padded, {L"alpha.dll"}, "alpha", "alpha", "alpha.dll", {}, {}, {}},
  };
  for (const auto& c : cases) {
    // A new folder for each case keeps DLLs from an earlier case from satisfying a later one.
    kvtest::TempFolder root;
    WriteMod(root, L"mod", c.ini, c.dlls);
    std::optional<PluginManifest> manifest;
    ASSERT_EQ(ErrorOf([&] { manifest = modsel_ParsePluginManifest(root.Join(L"mod")); }),
              "(no exception)")
        << c.name;
    // This has to stop the test on failure, because the lines below dereference the optional.
    ASSERT_TRUE(manifest.has_value()) << c.name;
    EXPECT_EQ(manifest->id, c.id) << c.name;
    EXPECT_EQ(manifest->name, c.displayName) << c.name;
    EXPECT_EQ(manifest->library, c.library) << c.name;
    EXPECT_EQ(manifest->required, c.required) << c.name;
    EXPECT_EQ(manifest->conflicts, c.conflicts) << c.name;
    EXPECT_EQ(manifest->exclusive, c.exclusive) << c.name;
    EXPECT_EQ(manifest->folder, root.Join(L"mod")) << c.name;
  }
}

TEST(PluginManifestFile, FoldersWithoutAPluginManifest) {
  const struct {
    const char* name;
    // No value means that mod.ini is not written at all, while an empty string writes an empty
    // file.
    std::optional<std::string> ini;
  } cases[] = {
      {"no mod.ini", std::nullopt},
      {"empty", std::string()},
      {"only a byte-order mark", std::string("\xEF\xBB\xBF")},
      {"other sections", std::string("[General]\nanything goes\n[Plugins]\nid=x\n")},
  };
  for (const auto& c : cases) {
    kvtest::TempFolder root;
    root.WriteFile(L"mod\\readme.txt", "x");
    if (c.ini) root.WriteFile(L"mod\\mod.ini", *c.ini);
    // It starts out holding a manifest, so the final check passes only if the parser really
    // returned an empty optional.
    std::optional<PluginManifest> manifest = PluginManifest{};
    EXPECT_EQ(ErrorOf([&] { manifest = modsel_ParsePluginManifest(root.Join(L"mod")); }),
              "(no exception)")
        << c.name;
    EXPECT_FALSE(manifest.has_value()) << c.name;
  }
}

// One mod folder and the full message its parse must raise. The messages about version, library
// and DLL begin with the display name, or the id if there is none; those about the file, the ini
// syntax, the id and the lists carry no such prefix.
struct Refused {
  const char* name;
  std::string ini;
  std::vector<std::wstring> dlls;
  std::string message;
};

TEST(PluginManifestFile, EachRuleBrokenOnce) {
  std::string tooLarge = Valid();
  // The same padding as for the largest accepted file, but one byte longer, which reaches 64 KiB
  // exactly and is refused.
  tooLarge += ";" + std::string(65536 - tooLarge.size() - 1, 'x');
  // The DLL is present in nearly all cases, so a failure cannot come from a missing file; the case
  // that tests for it passes an empty list.
  const std::vector<std::wstring> dll = {L"alpha.dll"};
  // Where two rules are broken, the expected text fixes their order: a manifest with id con and no
  // version reports the id. Keys are compared in lower case, so "ID=beta" repeats id and "Version"
  // is reported as version. Bad UTF-8 and unclosed headers are refused even in sections that are
  // otherwise ignored.
  const Refused cases[] = {
      {"65536 bytes", tooLarge, dll, "mod.ini must be a regular file under 64 KiB."},
      {"nul byte", Valid() + std::string(1, '\0'), dll, "mod.ini must be UTF-8 without NUL bytes."},
      {"bom then lone lead byte", "\xEF\xBB\xBF\xC3", dll, "Text must be valid UTF-8."},
      {"invalid utf-8 in another section", "[Other]\nx=\xFF\n" + Valid(), dll,
       "Text must be valid UTF-8."},
      {"unclosed section", "[Plugin\nid=alpha\n", dll, "Malformed INI section."},
      {"unclosed other section", "[Other\n" + Valid(), dll, "Malformed INI section."},
      {"second plugin section", Valid() + "[ plugin ]\n", dll, "Duplicate [Plugin] section."},
      {"line without equals", Valid({"just words"}), dll, "Expected key=value in [Plugin]."},
      {"unknown key", Valid({"Version=2"}), dll, "Unknown [Plugin] key: version"},
      {"empty key", Valid({"=x"}), dll, "Unknown [Plugin] key: "},
      {"repeated key in other case", Valid({"ID=beta"}), dll, "Duplicate [Plugin] key: id"},
      {"missing id", PluginSection({"library=alpha.dll", "apiversion=1"}), dll, kIdMessage},
      {"capital in id", PluginSection({"id=Alpha", "library=alpha.dll", "apiversion=1"}), dll,
       kIdMessage},
      {"device name id", PluginSection({"id=nul", "library=alpha.dll", "apiversion=1"}), dll,
       kIdMessage},
      {"bad id before bad version", PluginSection({"id=con", "library=alpha.dll"}), dll,
       kIdMessage},
      {"version 1.0", PluginSection({"id=alpha", "library=alpha.dll", "apiversion=1.0"}), dll,
       "alpha: requires unsupported Plugin Interface 1.0; this build provides 1."},
      {"version 01 with name",
       PluginSection({"id=alpha", "name=Fancy", "library=alpha.dll", "apiversion=01"}), dll,
       "Fancy: requires unsupported Plugin Interface 01; this build provides 1."},
      {"version missing", PluginSection({"id=alpha", "library=alpha.dll"}), dll,
       "alpha: requires unsupported Plugin Interface ; this build provides 1."},
      {"library missing", PluginSection({"id=alpha", "apiversion=1"}), dll,
       "alpha: Library must be a relative .dll path without traversal."},
      {"library traversal",
       PluginSection({"id=alpha", "name=Fancy", "library=../alpha.dll", "apiversion=1"}), dll,
       "Fancy: Library must be a relative .dll path without traversal."},
      {"library drive", PluginSection({"id=alpha", "library=C:\\alpha.dll", "apiversion=1"}), dll,
       "alpha: Library must be a relative .dll path without traversal."},
      {"library not a dll", PluginSection({"id=alpha", "library=alpha.exe", "apiversion=1"}), dll,
       "alpha: Library must be a relative .dll path without traversal."},
      {"library dll folder", PluginSection({"id=alpha", "library=x.dll/alpha", "apiversion=1"}),
       dll, "alpha: Library must be a relative .dll path without traversal."},
      {"library aux", PluginSection({"id=alpha", "library=aux.dll", "apiversion=1"}), dll,
       "alpha: Library must be a relative .dll path without traversal."},
      {"dll missing", Valid(), {}, "alpha: missing DLL alpha.dll"},
      {"doubled comma", Valid({"requires=beta,,gamma"}), dll, kListMessage},
      {"trailing comma", Valid({"conflicts=beta,"}), dll, kListMessage},
      {"repeated id", Valid({"exclusive=cam, cam"}), dll, kListMessage},
  };
  for (const auto& c : cases) {
    kvtest::TempFolder root;
    WriteMod(root, L"mod", c.ini, c.dlls);
    EXPECT_EQ(ErrorOf([&] { modsel_ParsePluginManifest(root.Join(L"mod")); }), c.message) << c.name;
  }
}

TEST(PluginManifestFile, FolderNamedModIniAndDllFolderAreRefused) {
  kvtest::TempFolder root;
  ASSERT_TRUE(CreateDirectoryW(root.Join(L"mod").c_str(), nullptr));
  // A directory with the right name must get the same refusal as an oversized file, not count as a
  // folder without a manifest.
  ASSERT_TRUE(CreateDirectoryW(root.Join(L"mod\\mod.ini").c_str(), nullptr));
  EXPECT_EQ(ErrorOf([&] { modsel_ParsePluginManifest(root.Join(L"mod")); }),
            "mod.ini must be a regular file under 64 KiB.");

  kvtest::TempFolder other;
  WriteMod(other, L"mod", Valid());
  // The name exists but is a directory, which must be reported as a missing DLL.
  ASSERT_TRUE(CreateDirectoryW(other.Join(L"mod\\alpha.dll").c_str(), nullptr));
  EXPECT_EQ(ErrorOf([&] { modsel_ParsePluginManifest(other.Join(L"mod")); }),
            "alpha: missing DLL alpha.dll");
}

TEST(PluginManifestFile, LinkBetweenModFolderAndDllIsRefused) {
  kvtest::TempFolder root;
  WriteMod(root, L"mod", Valid({"name=Linked"}));
  root.WriteFile(L"elsewhere\\alpha.dll", "MZ");
  // Writing this file creates the bin folder, which has to exist before a link can be placed in
  // it.
  root.WriteFile(L"mod\\bin\\placeholder", "");
  // The DLL is reached through a directory link inside the mod.
  std::string ini =
      PluginSection({"id=alpha", "name=Linked", "library=bin/link/alpha.dll", "apiversion=1"});
  // Replaces the manifest written above, so that the library path now runs through the link.
  root.WriteFile(L"mod\\mod.ini", ini);
  // Creating links can be impossible on a machine, so the test is skipped there instead of
  // failing.
  if (!modlibtest::MakeDirectoryLink(root.Join(L"mod\\bin\\link"), root.Join(L"elsewhere"))) {
    GTEST_SKIP() << "directory links are not available here";
  }
  // The DLL does exist behind the link, so the refusal comes from the link itself and not from a
  // missing file.
  EXPECT_EQ(ErrorOf([&] { modsel_ParsePluginManifest(root.Join(L"mod")); }),
            "Linked: plugin paths must be ordinary files and directories.");

  // The mod folder itself being a link is refused the same way.
  kvtest::TempFolder second;
  WriteMod(second, L"real", Valid(), {L"alpha.dll"});
  // A link has already been created above by this point, so a failure here counts as a real one.
  ASSERT_TRUE(modlibtest::MakeDirectoryLink(second.Join(L"mod"), second.Join(L"real")));
  // This manifest has no name, so the message starts with the id alpha, unlike the one above.
  EXPECT_EQ(ErrorOf([&] { modsel_ParsePluginManifest(second.Join(L"mod")); }),
            "alpha: plugin paths must be ordinary files and directories.");
}

}  // namespace

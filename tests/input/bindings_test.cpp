// The control bindings over real ini files in a temporary KESTRION_CONFIG_ROOT: one table of file
// texts with the version, settings, bindings and the file afterwards; the lookups and defaults;
// failed writes; the prompt queries over the game context; the controls timer on a real window.
#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "runtime/input/input.h"
#include "runtime/input/input_internal.h"
#include "runtime/options/options.h"
#include "tests/bench/testbench.h"
#include "tests/fixtures/guest_memory.h"
#include "tests/input/input_children.h"

namespace {

// Windows virtual-key codes; mouse buttons share the value space with keys, so a binding of 1 is
// the left button. The tables below write 256 and 257 for the wheel, which lie above the one-byte
// key codes.
constexpr uint16_t kTab = 0x09, kSpace = 0x20, kDelete = 0x2E, kLeftButton = 0x01,
                   kXButton2 = 0x06, kEnter = 0x0D;

// The context sits in the input module, not in a test object, so values set by one test would
// still steer the lookups of the next one. A test that changes the context calls this before it
// ends or before it checks context-free behaviour.
void ResetContext() {
  input_UpdateGameContext(0, 0, 0, 0);
  input_SetControlSubMode(0);
  input_SetStartOnlyState(0);
  input_SetScopeActive(0);
}

// Points the options and the controls at a folder and forgets what they loaded.
class ControlsFolder {
 public:
  // Both modules are unloaded because a load on top of a loaded table keeps that table. With the
  // variable set and nothing loaded, the next input_ControlsLoad has to read the ini of this root.
  explicit ControlsFolder(const std::wstring& root) {
    SetEnvironmentVariableW(L"KESTRION_CONFIG_ROOT", root.c_str());
    options_Unload();
    input_ControlsUnload();
    ResetContext();
  }
  // Passing null removes the variable. Tests declare the TempFolder before this object, so
  // destruction runs the other way round: the modules let go of the folder's data first, then the
  // folder itself goes.
  ~ControlsFolder() {
    SetEnvironmentVariableW(L"KESTRION_CONFIG_ROOT", nullptr);
    options_Unload();
    input_ControlsUnload();
  }
};

std::wstring IniOf(const kvtest::TempFolder& folder) {
  return folder.Join(L"kestrion_velko.ini");
}

// A key of the file afterwards, or "" when it is absent.
std::string FileValue(const kvtest::TempFolder& folder, const char* section, const char* key) {
  // A value is cut to 63 characters plus the terminator, enough for the numbers checked here. With
  // an empty default, an absent key and a key with an empty value both come back as "".
  wchar_t text[64] = {};
  GetPrivateProfileStringW(kvtest::Wide(section).c_str(), kvtest::Wide(key).c_str(), L"", text, 64,
                           IniOf(folder).c_str());
  return kvtest::Utf8(text);
}

// Device 0 is the keyboard and 1 the gamepad. Rows count from 0 while the ini sections count from
// 1, so {0, 3, 15, ..} is Action15 of [Keyboard.4]. A value of 0xFFFF, 65535 in the file, means
// unbound.
struct Binding {
  int device, row;
  uint32_t action;
  uint16_t value;
};
// The section name carries the one-based row number, so "Keyboard.5" here belongs to row 4 in a
// Binding of the same case.
struct FileKey {
  const char* section;
  const char* key;
  const char* value;  // "" = absent
};
// One ini text and what a load must make of it. The bindings and fileAfter lists are samples, not
// the whole table or file: an entry left out is simply not checked.
struct LoadCase {
  const char* name;
  // No value means that no file is written before the load; an empty string means a file of zero
  // bytes.
  std::optional<std::string> ini;
  int mouseAim, sensitivity, invert, aimAssist, shared;
  std::vector<Binding> bindings;
  std::vector<FileKey> fileAfter;
};

// Marks the second key generation but leaves out the other two version keys, so the scope and menu
// migrations are still due. The text ends inside [Controls], so a case can append further keys of
// that section before it opens a new one.
const char kVersion2[] = "[Controls]\r\nKeyboardDefaultsVersion=2\r\n";
// All three versions are current, so a load has nothing to migrate and leaves odd values in the
// file alone. That is why Action5=300 reads as the default Tab key while the file still says 300.
const char kMigrated[] =
    "[Controls]\r\nKeyboardDefaultsVersion=2\r\nScopeBindingsVersion=1\r\nMenuBindingsVersion=4\r\n";

// The table is built on the first call, not at program start, because one expected value comes
// from calling input_DefaultBindingV2 while the list is being made.
const std::vector<LoadCase>& LoadCases() {
  // Without a version key the generation follows from the sections: a keyboard section means
  // version 1, with mouse aim off by default, otherwise version 2. The menu steps fill just the
  // unbound actions added after the stored version. From version 1, Action10=65535 becomes 46
  // while Action11=66 stays; from version 2, Action10 stays at 65535 and Action11 becomes 82; from
  // version 3, Action11 stays and Action15 becomes 69.
  static const std::vector<LoadCase> cases = {
      {"empty file: version 2 and every migration written",
       "",
       1, 5, 0, 1, 1,
       {{0, 3, 15, kLeftButton}, {0, 3, 9, kSpace}, {0, 4, 15, kLeftButton}, {0, 4, 24, 256},
        {1, 4, 24, 19}, {0, 12, 10, kDelete}, {0, 12, 11, 'R'}, {0, 12, 15, 'E'},
        {1, 12, 15, 15}},
       {{"Controls", "KeyboardDefaultsVersion", "2"}, {"Controls", "ScopeBindingsVersion", "1"},
        {"Controls", "MenuBindingsVersion", "4"}, {"Keyboard.5", "Action15", "1"},
        {"Keyboard.5", "Action24", "256"}, {"Gamepad.5", "Action25", "18"},
        {"Keyboard.5", "Action0", ""}, {"Keyboard.4", "Action15", ""},
        {"Keyboard.13", "Action10", ""}}},
      {"no file behaves as an empty one",
       std::nullopt,
       1, 5, 0, 1, 1,
       {{0, 3, 15, kLeftButton}},
       {{"Controls", "KeyboardDefaultsVersion", "2"}, {"Controls", "MenuBindingsVersion", "4"}}},
      {"only Keyboard.3: version 1 written and mouse aim off",
       "[Keyboard.3]\r\nAction15=70\r\n",
       0, 5, 0, 1, 1,
       {{0, 2, 15, 70}, {0, 3, 15, 'E'}, {0, 3, 8, 'Z'}, {0, 3, 24, 256}, {0, 12, 8, kEnter},
        {0, 12, 11, 'V'}, {0, 12, 15, 'E'}, {0, 12, 4, 0xFFFF}},
       {{"Controls", "KeyboardDefaultsVersion", "1"}, {"Keyboard.5", "Action8", "90"},
        {"Keyboard.13", "Action11", ""}, {"Keyboard.13", "Action15", ""}}},
      {"a value out of range takes the default, 65535 unbinds",
       std::string(kMigrated) + "[Keyboard.4]\r\nAction5=300\r\nAction6=65535\r\nAction7=-3\r\n"
                                "Action8=12abc\r\n[Gamepad.4]\r\nAction9=24\r\nAction10=23\r\n",
       1, 5, 0, 1, 1,
       {{0, 3, 5, kTab}, {0, 3, 6, 0xFFFF}, {0, 3, 7, 'Q'}, {0, 3, 8, 'R'}, {1, 3, 9, 9},
        {1, 3, 10, 23}},
       {{"Keyboard.4", "Action5", "300"}}},
      {"the wheel's values are kept on the keyboard, one more is not",
       std::string(kMigrated) + "[Keyboard.4]\r\nAction12=257\r\nAction13=256\r\nAction14=258\r\n",
       1, 5, 0, 1, 1,
       {{0, 3, 12, 257}, {0, 3, 13, 256}, {0, 3, 14, input_DefaultBindingV2(0, 3, 14)}},
       {{"Keyboard.4", "Action12", "257"}}},
      {"65534 is kept only in MENUS 0..4",
       std::string(kMigrated) + "[Keyboard.13]\r\nAction2=65534\r\nAction5=65534\r\nAction4=65534\r\n"
                                "[Keyboard.4]\r\nAction2=65534\r\n",
       1, 5, 0, 1, 1,
       {{0, 12, 2, 0xFFFE}, {0, 12, 4, 0xFFFE}, {0, 12, 5, 0xFFFF}, {0, 3, 2, 0x25}},
       {}},
      {"keys are found without regard to case or blanks",
       std::string(kMigrated) + "[keyboard.4]\r\n  action15 = 90 \r\n",
       1, 5, 0, 1, 1,
       {{0, 3, 15, 'Z'}},
       {}},
      {"a section longer than one read still gives its keys",
       std::string(kMigrated) + "[Keyboard.4]\r\nPadding=" + std::string(9000, 'x') +
           "\r\nAction15=90\r\n",
       1, 5, 0, 1, 1,
       {{0, 3, 15, 'Z'}, {0, 3, 9, kSpace}},
       {}},
      {"settings: sensitivity 0 is 5, flags by their rules",
       std::string(kMigrated) +
           "MouseSensitivity=0\r\nMouseAim=2\r\nInvertMouseY=1\r\nAimAssist=0\r\n"
           "AllowSharedInputs=7\r\n",
       0, 5, 1, 0, 1,
       {},
       {}},
      {"settings: sensitivity 20 kept, 21 is 5",
       std::string(kMigrated) + "MouseSensitivity=20\r\n",
       1, 20, 0, 1, 1, {}, {}},
      {"settings: sensitivity 21 is 5", std::string(kMigrated) + "MouseSensitivity=21\r\n", 1, 5, 0,
       1, 1, {}, {}},
      {"scope migration done: SNIPER ZOOM keeps its own keys",
       std::string(kMigrated) + "[Keyboard.5]\r\nAction15=2\r\n",
       1, 5, 0, 1, 1,
       {{0, 4, 15, 2}, {0, 4, 8, 'R'}},
       {{"Keyboard.5", "Action8", ""}}},
      {"scope migration copies the rebound ON FOOT keys",
       std::string(kVersion2) + "MenuBindingsVersion=4\r\n[Keyboard.4]\r\nAction15=70\r\n"
                                "[Keyboard.5]\r\nAction15=2\r\n",
       1, 5, 0, 1, 1,
       {{0, 4, 15, 70}},
       {{"Keyboard.5", "Action15", "70"}, {"Controls", "ScopeBindingsVersion", "1"}}},
      {"menu version 1: unbound SECONDARY becomes Delete and pad 10",
       std::string(kVersion2) + "ScopeBindingsVersion=1\r\nMenuBindingsVersion=1\r\n"
                                "[Keyboard.13]\r\nAction10=65535\r\nAction11=66\r\n"
                                "[Gamepad.13]\r\nAction10=65535\r\n",
       1, 5, 0, 1, 1,
       {{0, 12, 10, kDelete}, {1, 12, 10, 10}, {0, 12, 11, 66}},
       {{"Keyboard.13", "Action10", "46"}, {"Gamepad.13", "Action10", "10"},
        {"Keyboard.13", "Action11", "66"}, {"Controls", "MenuBindingsVersion", "4"}}},
      {"menu version 2: unbound DECLINE takes R and pad 11",
       std::string(kVersion2) + "ScopeBindingsVersion=1\r\nMenuBindingsVersion=2\r\n"
                                "[Keyboard.13]\r\nAction10=65535\r\nAction11=65535\r\n"
                                "[Gamepad.13]\r\nAction11=65535\r\n",
       1, 5, 0, 1, 1,
       {{0, 12, 10, 0xFFFF}, {0, 12, 11, 'R'}, {1, 12, 11, 11}},
       {{"Keyboard.13", "Action11", "82"}, {"Gamepad.13", "Action11", "11"}}},
      {"menu version 3 of a version-1 file: SELECT SUPPORT takes the ON FOOT default",
       "[Controls]\r\nKeyboardDefaultsVersion=1\r\nScopeBindingsVersion=1\r\n"
       "MenuBindingsVersion=3\r\n[Keyboard.13]\r\nAction11=65535\r\nAction15=65535\r\n",
       0, 5, 0, 1, 1,
       {{0, 12, 11, 0xFFFF}, {0, 12, 15, 'E'}},
       {{"Keyboard.13", "Action15", "69"}, {"Keyboard.13", "Action11", "65535"}}},
      {"menu version 4: unbound stays unbound",
       std::string(kMigrated) + "[Keyboard.13]\r\nAction15=65535\r\n",
       1, 5, 0, 1, 1,
       {{0, 12, 15, 0xFFFF}},
       {{"Keyboard.13", "Action15", "65535"}}},
  };
  return cases;
}

TEST(InputBindings, IniTextsGiveVersionSettingsBindingsAndTheFileAfterwards) {
  // Each case gets its own folder and a fresh load, and both are undone at the end of the pass, so
  // a migration written by one case can't reach the next.
  for (const LoadCase& c : LoadCases()) {
    SCOPED_TRACE(c.name);
    kvtest::TempFolder folder;
    // Skipped for the case without a file, where the load itself has to create the ini with its
    // version keys.
    if (c.ini.has_value()) {
      ASSERT_TRUE(folder.WriteFile(L"kestrion_velko.ini", *c.ini));
    }
    ControlsFolder use(folder.Path());
    // No window is needed here, since the case looks at the table, the settings and the file.
    input_ControlsLoad(nullptr);
    ASSERT_EQ(input_ControlsLoaded(), 1);
    // This refers to the module's own settings, so it has to be read before ControlsFolder unloads
    // them at the end of the pass.
    const ControlsSettings& s = *input_ControlsSettings();
    EXPECT_EQ(s.mouseAim, c.mouseAim);
    EXPECT_EQ(s.mouseSensitivity, c.sensitivity);
    EXPECT_EQ(s.invertMouseY, c.invert);
    EXPECT_EQ(s.aimAssist, c.aimAssist);
    // Aim assist can be asked for in two ways, through the settings and through this query, and
    // both have to give the same answer.
    EXPECT_EQ(input_AimAssistEnabled(), c.aimAssist);
    EXPECT_EQ(s.allowSharedInputs, c.shared);
    for (const Binding& b : c.bindings) {
      EXPECT_EQ(input_Bindings()->values[b.device][b.row][b.action], b.value)
          << "device " << b.device << " row " << b.row << " action " << b.action;
    }
    // The file is read back through the Windows profile functions, so the case checks what an
    // ordinary ini reader finds there. This also shows which values were left unwritten, such as
    // Action0 of [Keyboard.5] after the scope migration.
    for (const FileKey& k : c.fileAfter) {
      EXPECT_EQ(FileValue(folder, k.section, k.key), k.value) << k.section << "/" << k.key;
    }
  }
}

// A load's migrations reach the file in one rewrite that keeps every other line as it was: a large
// section, comments, blank lines, a last line without its line end.
TEST(InputBindings, MigrationsOfALoadKeepTheRestOfTheFile) {
  kvtest::TempFolder folder;
  // The padding line is 1,048,576 characters long, so the rewrite has to carry a section far
  // larger than a usual one. The text stops inside [Controls] because the version keys are
  // expected exactly at this point.
  const std::string head = "[Other]\r\n; a comment\r\nPadding=" + std::string(1 << 20, 'p') +
                           "\r\n[Controls]\r\nMouseAim=1\r\n";
  // There is no version key and no keyboard section, so the file counts as version 2 with every
  // migration due. Action10=65535 is therefore expected to become 10. The blank line after
  // [Controls] has to stay behind the keys inserted there.
  ASSERT_TRUE(folder.WriteFile(L"kestrion_velko.ini",
                               head + "\r\n[Gamepad.13]\r\nAction10=65535\r\n\r\n[Tail]\r\nKeep=1"));
  ControlsFolder use(folder.Path());
  input_ControlsLoad(nullptr);
  // A missing file becomes an empty string, which then fails the comparison below with a readable
  // message.
  const std::string after = folder.ReadFile(L"kestrion_velko.ini").value_or("");
  // New keys follow their section's last line, a changed one stays in its place, new sections
  // come at the end; every other line is as it was.
  const std::string expected =
      head + "KeyboardDefaultsVersion=2\r\nScopeBindingsVersion=1\r\nMenuBindingsVersion=4\r\n"
             "\r\n[Gamepad.13]\r\nAction10=10\r\n\r\n[Tail]\r\nKeep=1\r\n[Keyboard.5]\r\n";
  // Only the start is compared, up to the header of the first new section; the loop below samples
  // what follows. The message begins after the head so that a failure doesn't print the megabyte
  // of padding.
  EXPECT_EQ(after.compare(0, expected.size(), expected), 0) << after.substr(head.size(), 400);
  for (auto [section, key, value] :
       {std::tuple{"Keyboard.5", "Action15", "1"}, std::tuple{"Gamepad.5", "Action25", "18"},
        std::tuple{"Other", "Padding", "ppp"}}) {
    // FileValue returns the padding cut to 63 characters, so its first three stand for it. The
    // other two values are shorter than three characters and are compared whole.
    EXPECT_EQ(FileValue(folder, section, key).substr(0, 3), value) << section << " " << key;
  }
  EXPECT_EQ(input_Bindings()->values[1][kRowMenus][10], 10);
  // The load must not leave a file of this name beside the ini once the rewrite is done.
  EXPECT_TRUE(folder.ReadFile(L"kestrion_velko.ini.kvtmp") == std::nullopt);
}

// What a load reads and writes where the profile reader's rules decide: a byte-order mark, a key
// twice, a section twice, a key in two sections, a quoted value and a last line without its line
// end. The file afterwards is pinned byte for byte.
TEST(InputBindings, LoadOfAFileWithDuplicatesReadsTheFirstAndWritesTheSameBytes) {
  kvtest::TempFolder folder;
  // With keyboard sections but no version key, the load takes this for a version 1 file. Each
  // oddity pairs a value that must win with one that must lose: 70 against 71 for Action15, and
  // the first [Keyboard.4] against the later [keyboard.4].
  const std::string before =
      "\xEF\xBB\xBF[Other]\r\nKeep=1\r\n"
      "[Keyboard.4]\r\nAction15=70\r\naction15=71\r\n"
      "[Gamepad.13]\r\nAction10=65535\r\n"
      "[Keyboard.5]\r\nAction15=2\r\nAction24=300\r\n"
      "[keyboard.4]\r\nAction9=66\r\n"
      "[Controls]\r\nMouseAim=\"1\"\r\nMouseSensitivity = 9";
  ASSERT_TRUE(folder.WriteFile(L"kestrion_velko.ini", before));
  ControlsFolder use(folder.Path());
  input_ControlsLoad(nullptr);
  const ControlBindingTable& table = *input_Bindings();
  EXPECT_EQ(table.values[0][kRowOnFoot][15], 70);
  // Action9=66 stands in the second section of the same name. Just the first one is read, so the
  // version 1 default applies although the file appears to bind the key.
  EXPECT_EQ(table.values[0][kRowOnFoot][9], input_DefaultBinding(0, kRowOnFoot, 9));
  EXPECT_EQ(table.values[0][kRowSniperZoom][15], 70);  // the scope migration copies ON FOOT
  EXPECT_EQ(table.values[1][kRowMenus][10], 10);
  EXPECT_EQ(input_ControlsSettings()->mouseAim, 1);  // under version 1 its default is off
  // The value is found despite the blanks around the equals sign and the missing line end.
  EXPECT_EQ(input_ControlsSettings()->mouseSensitivity, 9);
  // In [Keyboard.5] the migration changes Action15 from 2 to 70 and Action24 from 300 to 256 in
  // their places, then adds the remaining actions behind them. The new values are version 1
  // defaults, such as 90 for Action8. Both devices get the same 16 actions, and [Gamepad.5] comes
  // last because it did not exist. The last line gains its line end before the version keys follow
  // it.
  const std::string expected =
      "\xEF\xBB\xBF[Other]\r\nKeep=1\r\n"
      "[Keyboard.4]\r\nAction15=70\r\naction15=71\r\n"
      "[Gamepad.13]\r\nAction10=10\r\n"
      "[Keyboard.5]\r\nAction15=70\r\nAction24=256\r\nAction2=37\r\nAction3=39\r\nAction4=13\r\n"
      "Action5=27\r\nAction6=78\r\nAction7=77\r\nAction8=90\r\nAction12=16\r\nAction13=17\r\n"
      "Action20=74\r\nAction21=76\r\nAction22=75\r\nAction23=73\r\nAction25=257\r\n"
      "[keyboard.4]\r\nAction9=66\r\n"
      "[Controls]\r\nMouseAim=\"1\"\r\nMouseSensitivity = 9\r\nKeyboardDefaultsVersion=1\r\n"
      "ScopeBindingsVersion=1\r\nMenuBindingsVersion=4\r\n"
      "[Gamepad.5]\r\nAction2=2\r\nAction3=3\r\nAction4=4\r\nAction5=5\r\nAction6=6\r\n"
      "Action7=7\r\nAction8=8\r\nAction12=12\r\nAction13=13\r\nAction15=15\r\nAction20=20\r\n"
      "Action21=21\r\nAction22=22\r\nAction23=23\r\nAction24=19\r\nAction25=18\r\n";
  // Comparing the whole file also pins the order of the added keys, so a change in the order of
  // the migration's writes shows up here.
  EXPECT_EQ(folder.ReadFile(L"kestrion_velko.ini").value_or(""), expected);
}

// A file that starts with a UTF-8 byte-order mark right before [Controls]: the load's version keys
// go into that section, so the next load neither migrates again (which would copy ON FOOT over a
// rebound SNIPER ZOOM) nor takes the keyboard sections it finds for a file of the first generation.
TEST(InputBindings, VersionKeysOfAMarkedFileAreReadByTheNextLoad) {
  kvtest::TempFolder folder;
  ASSERT_TRUE(folder.WriteFile(L"kestrion_velko.ini",
                               "\xEF\xBB\xBF[Controls]\r\nMouseSensitivity=9\r\n[Other]\r\nKeep=1\r\n"));
  ControlsFolder use(folder.Path());
  input_ControlsLoad(nullptr);
  // The new key is set in the table first because input_SaveBinding takes the position alone and
  // writes what the table holds there.
  input_Bindings()->values[0][kRowSniperZoom][15] = 'K';
  ASSERT_TRUE(input_SaveBinding(0, kRowSniperZoom, 15));
  // Unloading forces the second load to read the file; otherwise it would keep the table and prove
  // nothing about the version keys.
  input_ControlsUnload();
  input_ControlsLoad(nullptr);
  // Had the scope version not been found, the migration would have run again and put the ON FOOT
  // left button here in place of 'K'.
  EXPECT_EQ(input_Bindings()->values[0][kRowSniperZoom][15], 'K');
  // This tells the generations apart: the first load has written keyboard sections, so an unread
  // version key would make this a version 1 file with mouse aim 0.
  EXPECT_EQ(input_ControlsSettings()->mouseAim, 1);
  EXPECT_EQ(input_ControlsSettings()->mouseSensitivity, 9);
  const std::string after = folder.ReadFile(L"kestrion_velko.ini").value_or("");
  // rfind with position 0 tests just the start of the text, so the result 0 means that the file
  // begins with exactly these bytes.
  EXPECT_EQ(after.rfind("\xEF\xBB\xBF[Controls]\r\nMouseSensitivity=9\r\nKeyboardDefaultsVersion=2\r\n"
                        "ScopeBindingsVersion=1\r\nMenuBindingsVersion=4\r\n[Other]\r\nKeep=1\r\n",
                        0),
            0u)
      << after;
  // The mark takes bytes 0 to 2 and the first header starts at byte 3. Searching from 4 skips that
  // header, so a hit would be a second [Controls] section.
  EXPECT_EQ(after.find("[Controls]", 4), std::string::npos) << after;
}

TEST(InputBindings, LoadingTwiceKeepsTheTableAndStoresTheWindow) {
  kvtest::TempFolder folder;
  ControlsFolder use(folder.Path());
  input_ControlsLoad(nullptr);
  // Changed in memory and not saved, so a second load that read the ini again would bring back the
  // left button.
  input_Bindings()->values[0][3][15] = 'K';
  // Just a recognisable value, not a real window: the test compares the stored handle and sends
  // nothing to it.
  const HWND marker = reinterpret_cast<HWND>(static_cast<uintptr_t>(0x1234));
  input_ControlsLoad(marker);
  EXPECT_EQ(input_Bindings()->values[0][3][15], 'K');
  EXPECT_EQ(input_ControlsWindow(), marker);
}

TEST(InputBindings, SettingsBeforeLoadingAndAnEmptyTable) {
  // Earlier tests may have left a table loaded, so the unloaded state is set up explicitly.
  input_ControlsUnload();
  const ControlsSettings& s = *input_ControlsSettings();
  EXPECT_EQ(s.mouseSensitivity, 5);
  EXPECT_EQ(s.aimAssist, 1);
  EXPECT_EQ(s.allowSharedInputs, 1);
  // Off before a load, whereas loading an empty file turns mouse aim on as the version 2 default.
  EXPECT_EQ(s.mouseAim, 0);
  EXPECT_EQ(s.invertMouseY, 0);
  // Before a load the table is all zeros and the lookup hands back that 0, not the 0xFFFF that
  // stands for unbound.
  EXPECT_EQ(input_BindingLookup(0, 3, 15), 0);
}

TEST(InputBindings, LookupsFollowTheRowsAndTheMenusRule) {
  kvtest::GuestMemory guest;
  ASSERT_TRUE(guest.Ready());
  kvtest::TempFolder folder;
  ControlsFolder use(folder.Path());
  input_ControlsLoad(nullptr);
  // The table may hold anything; CAR does not offer THROTTLE on the left stick's up.
  input_Bindings()->values[0][kRowCar][19] = 'W';
  // The table holds 'W' at this place, yet the answer is unbound: what the row offers decides
  // before the stored value does.
  EXPECT_EQ(input_BindingLookup(0, 1, 19), 0xFFFF);
  EXPECT_EQ(input_BindingLookup(0, 1, 17), 'D');
  // Actions 0 to 3 of MENUS are the four directions. Their stored default isn't a key of its own;
  // the lookup answers with the ON FOOT walking keys instead, or with the left stick on the pad.
  EXPECT_EQ(input_BindingLookup(0, 12, 0), 'W');
  EXPECT_EQ(input_BindingLookup(0, 12, 1), 'S');
  EXPECT_EQ(input_BindingLookup(0, 12, 2), 'A');
  EXPECT_EQ(input_BindingLookup(0, 12, 3), 'D');
  EXPECT_EQ(input_BindingLookup(1, 12, 0), kPadInputLeftStickUp);
  EXPECT_EQ(input_BindingLookup(0, 12, 4), 0xFFFF);  // MENUS PAUSE is unbound in version 2
  // The fixed value sends MENUS PAUSE on to the ON FOOT binding, here Escape. The same value on
  // action 9 just below gives unbound, so storing it does not by itself make an action follow
  // another row.
  input_Bindings()->values[0][12][4] = kBindingFixed;
  EXPECT_EQ(input_BindingLookup(0, 12, 4), 0x1B);  // ON FOOT PAUSE
  input_Bindings()->values[0][12][9] = kBindingFixed;
  EXPECT_EQ(input_BindingLookup(0, 12, 9), 0xFFFF);
  // The support-item menu: the d-pad's ON FOOT keys.
  input_UpdateGameContext(0x4249D707, 0xC2CBD863, 4, 1);
  input_SetControlSubMode(1);
  // An ASSERT, because the two lookups below mean something only while the directions come from
  // the d-pad. Up then gives the ON FOOT key of action 0, which is the second side button in
  // version 2.
  ASSERT_EQ(input_MenuDirectionsFromDpad(), 1);
  EXPECT_EQ(input_BindingLookup(0, 12, 0), kXButton2);
  EXPECT_EQ(input_BindingLookup(1, 12, 3), kPadInputDpadRight);
  // Without this the lookups below would still run under the support-item menu.
  ResetContext();
  // Contexts fold onto rows: 9 is SNIPER ZOOM, 5..8 ON FOOT, 10 TANK.
  EXPECT_EQ(input_BindingLookup(0, 9, 24), 256);
  // Context 7 is answered from row 3, so its FIRE is the left button.
  EXPECT_EQ(input_BindingLookup(0, 7, 15), kLeftButton);
  EXPECT_EQ(input_BindingLookup(0, 10, 9), 0x04);
  // Context 10 is answered from the TANK row, which doesn't offer action 8, hence unbound.
  EXPECT_EQ(input_BindingLookup(0, 10, 8), 0xFFFF);
  // Outside the table: unbound, nothing read.
  EXPECT_EQ(input_BindingLookup(2, 13, 0), 0xFFFF);
  // Each index is tried past its end or below zero. The action is unsigned, so 0xFFFFFFFF stands
  // for a -1 that was converted. All have to be refused before they are used as an index.
  EXPECT_EQ(input_BindingLookup(-1, 3, 0), 0xFFFF);
  EXPECT_EQ(input_BindingLookup(0, -1, 0), 0xFFFF);
  EXPECT_EQ(input_BindingLookup(0, 3, 26), 0xFFFF);
  EXPECT_EQ(input_BindingLookup(0, 3, 0xFFFFFFFF), 0xFFFF);
  EXPECT_EQ(input_BindingLookup(0, 0x7FFFFFFF, 0), 0xFFFF);
}

// The first number is a context, not a row, so values above the table's rows that fold onto one
// are valid here.
struct OfferCase {
  int context;
  uint32_t action;
  int offered;
};
// Zoom shows the split between rows: {3, 24, 0} for ON FOOT against {4, 24, 1} for SNIPER ZOOM,
// and context 9 folds onto the latter. Context 10 refuses action 10 just as row 2 does. The last
// three entries lie outside the table and are offered nothing.
const OfferCase kOfferCases[] = {
    {3, 23, 1}, {3, 24, 0}, {4, 24, 1}, {9, 25, 1}, {4, 19, 0}, {4, 15, 1}, {0, 6, 0}, {0, 8, 1},
    {1, 0, 0},  {1, 18, 0}, {1, 17, 1}, {2, 8, 0},  {2, 10, 0}, {10, 10, 0}, {2, 9, 1}, {11, 0, 1},
    {12, 23, 1}, {12, 24, 0}, {5, 6, 1}, {13, 0, 0}, {-1, 0, 0}, {3, 26, 0},
};

TEST(InputBindings, RowsOfferTheirActions) {
  for (const OfferCase& c : kOfferCases) {
    EXPECT_EQ(input_RowOffersAction(c.context, c.action), c.offered)
        << "context " << c.context << " action " << c.action;
  }
}

TEST(InputBindings, ActionNamesPerRow) {
  // Unlike the offer check, names take a plain row without folding: 7 has no name here although
  // context 7 stands for ON FOOT in the lookups.
  struct NameCase {
    int row;
    uint32_t action;
    const char* name;  // null: none
  };
  const NameCase cases[] = {
      {3, 15, "FIRE"}, {3, 11, "USE / ENTER / CANCEL"}, {4, 7, "EXIT SCOPE"},
      {4, 13, "SWITCH GRENADE (SNIPER ONLY)"}, {4, 24, "ZOOM IN"}, {4, 25, "ZOOM OUT"},
      {4, 8, "RELOAD"}, {0, 14, "SECONDARY FIRE / EXIT"}, {1, 10, "BRAKE / REVERSE"},
      {2, 19, "DRIVE FORWARD"}, {11, 5, "CLOSE PDA"}, {0, 6, nullptr}, {1, 19, nullptr},
      {3, 24, nullptr}, {4, 0, nullptr}, {12, 0, nullptr}, {7, 0, nullptr}, {13, 0, nullptr},
      {-1, 0, nullptr}, {3, 26, nullptr},
  };
  for (const NameCase& c : cases) {
    const char* name = input_BindingActionName(c.row, c.action);
    // EXPECT_STREQ accepts null on both sides and fails if just one is null, so the cases without
    // a name need no branch.
    EXPECT_STREQ(name, c.name) << "row " << c.row << " action " << c.action;
  }
}

// The same position is asked of both default functions. A pair of equal values means that the
// action did not change between the generations.
struct DefaultCase {
  int device, row;
  uint32_t action;
  uint16_t version1, version2;
};
// The gamepad entries are the same in both versions, while many keyboard ones differ, such as 0x26
// against 0x06 for {0, 3, 0}. Contexts fold here too, so {0, 7, 8} equals ON FOOT. A default
// exists even where the row doesn't offer the action, as with action 8 of TANK, so callers have to
// check the offer separately.
const DefaultCase kDefaultCases[] = {
    {1, 3, 8, 8, 8},           {1, 0, 24, 19, 19},       {1, 4, 25, 18, 18},
    {1, 12, 0, 0xFFFE, 0xFFFE}, {1, 12, 4, 4, 4},         {1, 12, 5, 0xFFFF, 0xFFFF},
    {1, 12, 15, 15, 15},       {1, 12, 24, 0xFFFF, 0xFFFF}, {0, 12, 3, 0xFFFE, 0xFFFE},
    {0, 12, 8, 0x0D, 0x20},    {0, 12, 9, 0x1B, 'R'},    {0, 12, 10, 0x2E, 0x2E},
    {0, 12, 11, 'V', 'R'},     {0, 12, 15, 'E', 'E'},    {0, 12, 4, 0xFFFF, 0xFFFF},
    {0, 3, 24, 256, 256},      {0, 0, 25, 257, 257},     {0, 3, 0, 0x26, 0x06},
    {0, 0, 0, 0x26, 'F'},      {0, 1, 12, 0x10, 0x02},   {0, 2, 8, 'Z', 'Z'},
    {0, 10, 8, 'Z', 'Z'},      {0, 7, 8, 'Z', 'R'},      {0, 11, 11, 'V', 'R'},
    {0, 11, 4, 0x0D, 0x0D},    {0, 3, 6, 'N', 0xA2},     {0, 3, 19, 'W', 'W'},
    {2, 3, 0, 0xFFFF, 0xFFFF}, {0, 13, 0, 0xFFFF, 0xFFFF}, {0, -1, 0, 0xFFFF, 0xFFFF},
    {0, 3, 26, 0xFFFF, 0xFFFF},
};

TEST(InputBindings, DefaultsOfBothGenerations) {
  for (const DefaultCase& c : kDefaultCases) {
    EXPECT_EQ(input_DefaultBinding(c.device, c.row, c.action), c.version1)
        << "device " << c.device << " row " << c.row << " action " << c.action;
    EXPECT_EQ(input_DefaultBindingV2(c.device, c.row, c.action), c.version2)
        << "device " << c.device << " row " << c.row << " action " << c.action;
  }
}

// The French layout's keys at the US letters' places that the version-1 defaults use.
UINT FrenchKeyOfScanCode(UINT scanCode) {
  // A scan code names a place on the keyboard. The place of the US Q, 0x10, carries A on a French
  // layout, and the place of W, 0x11, carries Z. Codes not listed go to the machine's own layout.
  switch (scanCode) {
    case 0x10: return 'A';
    case 0x11: return 'Z';
    case 0x1E: return 'Q';
    case 0x2C: return 'W';
    case 0x32: return 0xBC;  // the comma key
    case 0x1F: return 0;     // no key there: the listed key serves
    default: return MapVirtualKeyW(scanCode, MAPVK_VSC_TO_VK_EX);
  }
}

TEST(InputBindings, VersionOneKeysKeepTheirPlacesOnAFrenchLayout) {
  // The layout object has to outlive the checks, since the module is given a pointer to it; null
  // further down takes it away again.
  const KeyboardLayout french = {&FrenchKeyOfScanCode};
  input_SetKeyboardLayout(&french);
  EXPECT_EQ(input_DefaultBinding(0, 3, 19), 'Z');  // WALK FORWARD
  EXPECT_EQ(input_DefaultBinding(0, 3, 16), 'Q');  // WALK LEFT
  EXPECT_EQ(input_DefaultBinding(0, 3, 14), 'A');  // THROW GRENADE
  EXPECT_EQ(input_DefaultBinding(0, 3, 8), 'W');   // RELOAD
  EXPECT_EQ(input_DefaultBinding(0, 3, 7), 0xBC);
  // The layout answers 0 for this place, so the default falls back to the listed letter S instead
  // of becoming key 0.
  EXPECT_EQ(input_DefaultBinding(0, 3, 18), 'S');
  EXPECT_EQ(input_DefaultBindingV2(0, 3, 19), 'W');  // version 2 names keys, not places
  // The layout is shared by later tests. The checks above are EXPECTs, which don't leave the test
  // on failure, so this line is reached in that case too.
  input_SetKeyboardLayout(nullptr);
  EXPECT_EQ(input_DefaultBinding(0, 3, 19), 'W');
}

TEST(InputBindings, WritersReportWhetherTheKeyWasWritten) {
  kvtest::TempFolder folder;
  ControlsFolder use(folder.Path());
  input_ControlsLoad(nullptr);
  // The value goes into the table before the save, which reads it from there. Device 1 and row 2
  // lead to [Gamepad.3] in the file.
  input_Bindings()->values[1][2][9] = 4;
  EXPECT_TRUE(input_SaveBinding(1, 2, 9));
  EXPECT_EQ(FileValue(folder, "Gamepad.3", "Action9"), "4");
  // Each of the three refused calls has one index just past its end: the table has 2 devices, 13
  // rows and 26 actions.
  EXPECT_FALSE(input_SaveBinding(2, 0, 0));
  EXPECT_FALSE(input_SaveBinding(0, 13, 0));
  EXPECT_FALSE(input_SaveBinding(0, 0, 26));
  // Unlike a binding, a control value is passed in directly. It is checked in the file here and in
  // the settings after the reload below.
  EXPECT_TRUE(input_SaveControlValue("Controls", "MouseSensitivity", 12));
  EXPECT_EQ(FileValue(folder, "Controls", "MouseSensitivity"), "12");
  input_Bindings()->values[0][3][0] = 0xFFFF;
  EXPECT_TRUE(input_SaveRowBindings());  // the page's keyboard ON FOOT row
  EXPECT_EQ(FileValue(folder, "Keyboard.4", "Action0"), "65535");
  // Action25 was not changed, yet it is in the file: the row save writes the whole row and not
  // just the edited action.
  EXPECT_EQ(FileValue(folder, "Keyboard.4", "Action25"), "257");
  // Reloading reads back what was written.
  input_ControlsUnload();
  // The options are unloaded together with the controls so that neither keeps an earlier view of
  // the file.
  options_Unload();
  input_ControlsLoad(nullptr);
  EXPECT_EQ(input_Bindings()->values[1][2][9], 4);
  EXPECT_EQ(input_Bindings()->values[0][3][0], 0xFFFF);
  EXPECT_EQ(input_ControlsSettings()->mouseSensitivity, 12);
}

// Runs in a child process so that the parent can read its standard error. The parent passes the
// config root and has put a directory where the ini should be, so reads find no keys and writes
// fail.
KV_CHILD_CASE(ControlsWithAFolderInTheIniPlace) {
  input_ControlsLoad(nullptr);
  INPUT_CHILD_CHECK(input_ControlsLoaded() == 1);
  // The failed version writes don't stop the load: the version 2 defaults are in the table all the
  // same.
  INPUT_CHILD_CHECK(input_Bindings()->values[0][3][15] == kLeftButton);
  input_Bindings()->values[0][3][2] = 'G';
  INPUT_CHILD_CHECK(!input_SaveBinding(0, 3, 2));
  // A failed save does not roll the table back, so the new key stays in use for this run even
  // though it isn't in the file.
  INPUT_CHILD_CHECK(input_Bindings()->values[0][3][2] == 'G');
  INPUT_CHILD_CHECK(!input_SaveControlValue("Controls", "MouseAim", 0));
  // The value 0 could not be written, and the setting in memory has to keep its 1.
  INPUT_CHILD_CHECK(input_ControlsSettings()->mouseAim == 1);
  INPUT_CHILD_CHECK(!input_SaveRowBindings());
  return 0;
}

TEST(InputBindings, FailedWritesAreReportedAndChangeNothing) {
  kvtest::TempFolder folder;
  // A directory with the ini's name makes the writes fail without changing any access rights.
  ASSERT_TRUE(CreateDirectoryW(folder.Join(L"kestrion_velko.ini").c_str(), nullptr));
  const kvtest::ChildResult result = kvtest::RunChild(
      "ControlsWithAFolderInTheIniPlace", {{"KESTRION_CONFIG_ROOT", kvtest::Utf8(folder.Path())}});
  ASSERT_TRUE(result.started);
  EXPECT_EQ(result.exitCode, 0u) << result.standardError;
  // Each message is counted by the start of its line, up to the colon; the reason after it comes
  // from the system and is left out of the check.
  int versionLines = 0, bindingLines = 0, rowLines = 0;
  for (const std::string& line : kvtest::Lines(result.standardError)) {
    if (line.rfind("[CONTROLS] Cannot save Controls/KeyboardDefaultsVersion: ", 0) == 0) {
      ++versionLines;
    }
    if (line.rfind("[CONTROLS] Cannot save Keyboard.4/Action2: ", 0) == 0) ++bindingLines;
    if (line.rfind("[CONTROLS] Cannot save Keyboard.4/Action25: ", 0) == 0) ++rowLines;
  }
  // The failing version write is reported once for the load, not repeated by the saves that
  // follow.
  EXPECT_EQ(versionLines, 1) << result.standardError;
  EXPECT_EQ(bindingLines, 2) << result.standardError;  // the save and the row save
  // Action25 comes up in the row save alone. Since Action2 is reported there as well, the save
  // goes on after a failed key instead of stopping at the first one.
  EXPECT_EQ(rowLines, 1) << result.standardError;
  EXPECT_NE(result.standardError.find("[CONTROLS] Cannot save Controls/MouseAim: "),
            std::string::npos);
}

// ---- prompt queries ----

constexpr uint32_t kGameplayScreen = 0x4249D707, kGameplayHud = 0xC2CBD863,
                   kScopeState = 0x9F19476E, kConfirmState = 0xDDFB69D8,
                   kFrontEndScreen = 0x11E1FC01;

// One game context and one prompt question. Kind 2 asks for the keyboard, 0 and 1 for the pad. A
// requestedRow of -1 lets the context choose the row, any other value is used in its place.
struct PromptCase {
  const char* name;
  uint32_t screenId, screenState, controlState, subMode;
  int startOnly, scope, decline;
  int kind, requestedRow;
  uint32_t action;
  int row;           // of input_PromptRowForAction
  uint32_t replaced;  // the action afterwards
  uint16_t binding;  // input_PromptBinding (action, kind, requestedRow)
  int available;     // input_PromptActionAvailable (action, kind)
};
// In the scope case the prompt for action 19 moves to row 4 and becomes action 24, so it shows
// 256. In the front end, keyboard PAUSE is unbound in version 2 and turns into action 8, the space
// bar, while the pad's PAUSE has a binding and stays. The case without a screen expects row 3
// after one with control state 4, so keep these two in this order.
const PromptCase kPromptCases[] = {
    {"on foot fire", kGameplayScreen, kGameplayHud, 4, 0, 0, 0, 0, 2, -1, 15, 3, 15, kLeftButton, 1},
    {"on foot fire on the pad", kGameplayScreen, kGameplayHud, 4, 0, 0, 0, 0, 0, -1, 15, 3, 15, 15, 1},
    {"scope turns walking into zoom", kGameplayScreen, kGameplayHud, 5, 0, 0, 1, 0, 2, -1, 19, 4, 24,
     256, 1},
    {"scope screen state keeps the gameplay row", kGameplayScreen, kScopeState, 4, 0, 0, 0, 0, 2, -1,
     15, 3, 15, kLeftButton, 1},
    {"front end: keyboard pause unbound shows confirm", kFrontEndScreen, 0, 0, 0, 0, 0, 0, 2, -1, 4,
     12, 8, kSpace, 1},
    {"front end: pad pause stays pause", kFrontEndScreen, 0, 0, 0, 0, 0, 0, 1, -1, 4, 12, 4, 4, 1},
    {"start-only screen: pause shows confirm", kGameplayScreen, kGameplayHud, 4, 0, 1, 0, 0, 0, -1,
     4, 12, 8, 8, 1},
    {"confirm dialog declining: decline stays", kGameplayScreen, kConfirmState, 4, 0, 0, 0, 1, 2, -1,
     11, 12, 11, 'R', 1},
    {"confirm dialog: back shows as Y", kGameplayScreen, kConfirmState, 4, 0, 0, 0, 0, 0, -1, 11, 12,
     9, 9, 1},
    {"car does not offer its throttle", kGameplayScreen, kGameplayHud, 2, 0, 0, 0, 0, 2, -1, 19, 1,
     19, 0xFFFF, 0},
    {"requested row 9 folds onto SNIPER ZOOM", kGameplayScreen, kGameplayHud, 4, 0, 0, 0, 0, 2, 9,
     15, 4, 15, kLeftButton, 1},
    {"no screen: the last gameplay row", 0, 0, 0, 0, 0, 0, 0, 2, -1, 15, 3, 15, kLeftButton, 1},
    {"a row beyond the table", 0, 0, 0, 0, 0, 0, 0, 2, 40, 15, -1, 15, 0xFFFF, 0},
};

void SetUpContext(const PromptCase& c, kvtest::GuestMemory& guest) {
  *guest.At<uint32_t>(0x35F7C8) = 0;
  *guest.At<uint32_t>(0x35FC4C) = c.decline;
  // The guest words are written first, so the update already runs with this case's decline flag in
  // place. Every field of the case is set on each call, so no value of the previous case is left
  // over.
  input_UpdateGameContext(c.screenId, c.screenState, c.controlState, 1);
  input_SetControlSubMode(c.subMode);
  input_SetStartOnlyState(c.startOnly);
  input_SetScopeActive(c.scope);
}

TEST(InputBindings, PromptQueriesFollowTheGameContext) {
  kvtest::GuestMemory guest;
  ASSERT_TRUE(guest.Ready());
  kvtest::TempFolder folder;
  ControlsFolder use(folder.Path());
  input_ControlsLoad(nullptr);
  for (const PromptCase& c : kPromptCases) {
    SCOPED_TRACE(c.name);
    SetUpContext(c, guest);
    // A copy, because the call may rewrite the action through the pointer while the later queries
    // need the original one.
    uint32_t action = c.action;
    EXPECT_EQ(input_PromptRowForAction(c.kind, c.requestedRow, &action), c.row);
    EXPECT_EQ(action, c.replaced);
    // It gets the original action and makes the replacement itself: action 19 under the scope has
    // to give 256, the key of action 24.
    EXPECT_EQ(input_PromptBinding(c.action, c.kind, c.requestedRow), c.binding);
    // The availability query takes no row and always judges by the context, so it is asked only
    // where the case leaves the row to the context.
    if (c.requestedRow < 0) {
      EXPECT_EQ(input_PromptActionAvailable(c.action, c.kind), c.available);
    }
  }
  ResetContext();
  // Action 26 and kind 3 are each one past the last valid value; the prompt then shows as unbound
  // or unavailable.
  EXPECT_EQ(input_PromptBinding(26, 2, 3), 0xFFFF);
  EXPECT_EQ(input_PromptBinding(15, 3, 3), 0xFFFF);
  EXPECT_EQ(input_PromptActionAvailable(26, 2), 0);
  EXPECT_EQ(input_PromptActionAvailable(15, -1), 0);
  EXPECT_EQ(input_SupportOptionBinding(2), 'E');
  // The support option reads action 15 of the MENUS row. The fixed value has no other row to
  // follow for this action, so the pad prompt becomes unbound.
  input_Bindings()->values[1][12][15] = kBindingFixed;
  EXPECT_EQ(input_SupportOptionBinding(0), 0xFFFF);
  EXPECT_EQ(input_SupportOptionBinding(7), 0xFFFF);
}

TEST(InputBindings, PromptsBeforeLoadingUseTheSecondGeneration) {
  kvtest::GuestMemory guest;
  ASSERT_TRUE(guest.Ready());
  // With nothing loaded the table holds zeros. The prompts have to answer with the version 2
  // defaults instead, or they would show key 0.
  input_ControlsUnload();
  input_UpdateGameContext(kGameplayScreen, kGameplayHud, 4, 1);
  input_SetControlSubMode(0);
  EXPECT_EQ(input_PromptBinding(9, 2, -1), kSpace);
  EXPECT_EQ(input_PromptBinding(12, 0, -1), 12);
  EXPECT_EQ(input_SupportOptionBinding(2), 'E');
  EXPECT_EQ(input_SupportOptionBinding(1), 15);
  // There is no ControlsFolder in this test, so it has to clear the context itself.
  ResetContext();
}

// ---- the controls timer ----

LRESULT CALLBACK PlainWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  return DefWindowProcW(window, message, wParam, lParam);
}

TEST(InputBindings, ControlsTimerTicksAboutEverySixteenMilliseconds) {
  kvtest::TempFolder folder;
  ControlsFolder use(folder.Path());
  WNDCLASSW windowClass = {};
  windowClass.lpfnWndProc = PlainWindowProc;
  windowClass.hInstance = GetModuleHandleW(nullptr);
  windowClass.lpszClassName = L"KestrionControlsTimerTest";
  RegisterClassW(&windowClass);
  // The window is never shown, as timer messages reach a hidden window too. The result of
  // registering the class isn't checked because creating the window fails without it.
  HWND window = CreateWindowExW(0, windowClass.lpszClassName, L"timer", WS_OVERLAPPEDWINDOW, 0, 0,
                                64, 64, nullptr, nullptr, windowClass.hInstance, nullptr);
  ASSERT_NE(window, nullptr);
  // Passing a real window makes the load start the controls timer on it; the test itself sets no
  // timer.
  input_ControlsLoad(window);
  const ULONGLONG start = GetTickCount64();
  ULONGLONG first = 0, last = 0;
  int ticks = 0;
  MSG message;
  // Forty ticks at the slowest accepted pace take about 1.6 seconds, so the 5 seconds leave room
  // on a busy machine.
  while (ticks < 40 && GetTickCount64() - start < 5000) {
    // GetMessageW gives 0 for a quit message and -1 for an error. Either one ends the loop early,
    // and the tick count below then fails the test.
    if (GetMessageW(&message, nullptr, 0, 0) <= 0) break;
    // For WM_TIMER, wParam carries the timer's id. Checking the window and the id as well keeps
    // other timers on this thread out of the count.
    if (message.message == WM_TIMER && message.hwnd == window &&
        message.wParam == kControlsTimerId) {
      last = GetTickCount64();
      if (ticks == 0) first = last;
      ++ticks;
    }
    DispatchMessageW(&message);
  }
  // Timer and window are removed before the ASSERT, which would otherwise leave the test with both
  // still in place.
  KillTimer(window, kControlsTimerId);
  DestroyWindow(window);
  ASSERT_EQ(ticks, 40);
  // Forty ticks enclose 39 intervals: a first tick at 0 and a last one at 624 ms give 16.0.
  const double interval = static_cast<double>(last - first) / 39.0;
  // The range is wide because both the timer and GetTickCount64 move in steps of several
  // milliseconds, and a loaded machine delivers timer messages late.
  EXPECT_GE(interval, 10.0);
  EXPECT_LE(interval, 40.0);
}

}  // namespace

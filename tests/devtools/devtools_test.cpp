// The developer switch file: where developer.ini is looked for and which values enable a key.
#include "runtime/devtools/devtools.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <string>

#include "bench/testbench.h"

namespace {

// Points KESTRION_CONFIG_ROOT at a value for the scope, then removes it again.
class ConfigRoot {
 public:
  // Sets the variable in this process's Win32 environment, so the next devtools call that reads
  // the root sees it.
  explicit ConfigRoot(const std::wstring& value) {
    SetEnvironmentVariableW(L"KESTRION_CONFIG_ROOT", value.c_str());
  }
  // A null value deletes the variable; a value set before the scope is not restored.
  ~ConfigRoot() { SetEnvironmentVariableW(L"KESTRION_CONFIG_ROOT", nullptr); }
};

// The whole value has to parse as a decimal integer equal to 1: a plus sign or leading zero passes
// (+1, 01), while trailing text (1abc, 1.0) gives 0.
TEST(DeveloperSwitches, OnlyTheIntegerOneEnablesAKey) {
  struct Case {
    const char* ini;
    int logging;
  };
  const Case cases[] = {
      {"[Developer]\nlogging=1\n", 1},
      {"[Developer]\nlogging = 1\n", 1},
      {"[Developer]\nlogging=0\n", 0},
      {"[Developer]\nlogging=2\n", 0},
      {"[Developer]\nlogging=yes\n", 0},
      {"[Developer]\nlogging=01\n", 1},
      {"[Developer]\nlogging=+1\n", 1},
      {"[Developer]\nlogging=-1\n", 0},
      {"[Developer]\nlogging=1abc\n", 0},
      {"[Developer]\nlogging=1.0\n", 0},
      {"[Developer]\nlogging=0x1\n", 0},
      // Values that are 1 only when cut to 32 bits.
      {"[Developer]\nlogging=4294967297\n", 0},
      {"[Developer]\nlogging=-4294967295\n", 0},
      {"[Developer]\nlogging=18446744073709551617\n", 0},
      {"[Developer]\nlogging=99999999999999999999999999999\n", 0},
      {"[Developer]\nlogging=\n", 0},
      {"[Developer]\ndeveloper_menu=1\n", 0},  // missing key
      {"[Other]\nlogging=1\n", 0},             // wrong section
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ini);
    kvtest::TempFolder folder;
    ASSERT_TRUE(folder.WriteFile(L"developer.ini", c.ini));
    // Declared after the folder and so destroyed first: the variable is gone before the folder it
    // names.
    ConfigRoot root(folder.Path());
    EXPECT_EQ(devtools_LoggingEnabled(), c.logging);
    EXPECT_EQ(devtools_ReadDeveloperSwitch(L"logging"), c.logging);
  }
}

// The root stays the same while the file appears between two calls, so an answer kept from the
// first call would fail the second check.
TEST(DeveloperSwitches, LoggingIsReadOnEveryCall) {
  kvtest::TempFolder folder;
  ConfigRoot root(folder.Path());
  EXPECT_EQ(devtools_LoggingEnabled(), 0);  // no file yet
  ASSERT_TRUE(folder.WriteFile(L"developer.ini", "[Developer]\nlogging=1\n"));
  EXPECT_EQ(devtools_LoggingEnabled(), 1);
  // A null key gives 0 even though the file now enables logging.
  EXPECT_EQ(devtools_ReadDeveloperSwitch(nullptr), 0);
}

TEST(DeveloperSwitches, ConfigRootOfAtMost245CharactersIsUsed) {
  kvtest::TempFolder folder;
  const std::wstring base = folder.Path() + L"\\";
  // Keeps the unsigned subtractions below from wrapping; a base of 239 still leaves 6 and 7
  // padding characters.
  ASSERT_LT(base.size(), 240u);
  const std::wstring root245 = base + std::wstring(245 - base.size(), L'x');
  const std::wstring root246 = base + std::wstring(246 - base.size(), L'y');
  for (const std::wstring& root : {root245, root246}) {
    ASSERT_TRUE(CreateDirectoryW(root.c_str(), nullptr));
    // The backslash and file name add 14 characters: 245 + 14 + the terminator is exactly MAX_PATH
    // (260), and 246 needs 261.
    const HANDLE file = CreateFileW((root + L"\\developer.ini").c_str(), GENERIC_WRITE, 0, nullptr,
                                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {  // 246 + "\\developer.ini" may not fit a path at all
      const char text[] = "[Developer]\nlogging=1\n";
      DWORD written = 0;
      // One byte less than the array, so the terminating zero stays out of the file.
      WriteFile(file, text, sizeof text - 1, &written, nullptr);
      CloseHandle(file);
    }
  }
  {
    ConfigRoot root(root245);
    EXPECT_EQ(devtools_LoggingEnabled(), 1);
  }
  {
    // Too long: the program's own folder is used, and the test program has no developer.ini.
    ConfigRoot root(root246);
    EXPECT_EQ(devtools_LoggingEnabled(), 0);
  }
}

// Exit codes: 10 or 11 is the first answer, confirmed by the second call; 2 means the answer
// changed, 3 no root variable, 4 the file could not be opened.
KV_CHILD_CASE(DeveloperMenuIsCached) {
  const int first = devtools_MenuEnabled();
  const char* root = std::getenv("KESTRION_CONFIG_ROOT");
  if (root == nullptr) return 3;
  // Rewrite the file to the opposite value: the cached answer must not change.
  const std::string path = std::string(root) + "\\developer.ini";
  FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) return 4;
  std::fputs(first == 1 ? "[Developer]\ndeveloper_menu=0\n" : "[Developer]\ndeveloper_menu=1\n",
             file);
  // Closing flushes the new text to disk before the switch is asked again.
  std::fclose(file);
  return devtools_MenuEnabled() == first ? 10 + first : 2;
}

TEST(DeveloperSwitches, MenuSwitchIsReadOnceAndCached) {
  struct Case {
    const char* ini;
    int enabled;
  };
  const Case cases[] = {
      {"[Developer]\ndeveloper_menu=0\n", 0},
      {"[Developer]\ndeveloper_menu=1\n", 1},
      {"[Developer]\ndeveloper_menu=4294967297\n", 0},  // 1 in its low 32 bits only
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ini);
    const int enabled = c.enabled;
    kvtest::TempFolder folder;
    ASSERT_TRUE(folder.WriteFile(L"developer.ini", c.ini));
    // Each case needs its own process, because the first answer lasts as long as the process.
    kvtest::ChildResult child = kvtest::RunChild(
        "DeveloperMenuIsCached", {{"KESTRION_CONFIG_ROOT", kvtest::Utf8(folder.Path())}});
    ASSERT_TRUE(child.started);
    // Checks value and caching together: developer_menu=1 must exit with 11, the other two cases
    // with 10.
    EXPECT_EQ(child.exitCode, 10u + enabled) << child.standardError;
  }
}

}  // namespace

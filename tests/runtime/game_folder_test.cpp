// The game-folder probe and the save-folder rules of the start-up, in process: what counts as a
// game folder, the full path it is stored with, the save folder derived from it and the test
// isolation's replacement of the save folder.
#include <windows.h>

#include <gtest/gtest.h>

#include "runtime/core/core.h"
#include "runtime/host/host.h"
#include "tests/runtime/runtime_fixture.h"

namespace kvtest {
namespace {

// Sets (or removes, for null) a variable of this process for the scope of a test.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    SetEnvironmentVariableA(name, value);
  }
  ~ScopedVariable() { SetEnvironmentVariableA(name_, nullptr); }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
};

struct ProbeRow {
  const char* name;
  std::wstring folder;  // relative to the temporary folder; empty = the empty text
  bool accepted;
};

TEST(GameFolderProbe, AcceptsFoldersHoldingDefaultXbeAndDerivesTheSaveFolder) {
  TempFolder root;
  ASSERT_TRUE(root.WriteFile(L"install\\game_files\\kestrion-retail\\default.xbe", "xbe"));
  ASSERT_TRUE(root.WriteFile(L"install\\odd\\default.xbe\\inside.txt", "a folder"));
  ASSERT_TRUE(root.WriteFile(L"install\\empty\\readme.txt", "no xbe"));
  const std::string expectedGame = Utf8(root.Join(L"install\\game_files\\kestrion-retail"));
  const std::string expectedSave = Utf8(root.Join(L"install\\saves\\kestrion"));
  const ProbeRow rows[] = {
      {"game folder", L"install\\game_files\\kestrion-retail", true},
      {"game folder with a final separator", L"install\\game_files\\kestrion-retail\\", true},
      {"default.xbe is a folder", L"install\\odd", false},
      {"folder without default.xbe", L"install\\empty", false},
      {"missing folder", L"install\\missing", false},
  };
  for (const ProbeRow& row : rows) {
    SCOPED_TRACE(row.name);
    host_ResetStartupFolders();
    const std::string folder = Utf8(root.Join(row.folder));
    EXPECT_EQ(host_ProbeGameDir(folder.c_str()), row.accepted);
    if (row.accepted) {
      EXPECT_EQ(std::string(host_GameDir()).rfind(expectedGame, 0), 0u) << host_GameDir();
      EXPECT_EQ(std::string(host_SaveDir()), expectedSave);
    } else {
      EXPECT_STREQ(host_GameDir(), "game_files\\kestrion-retail");
      EXPECT_STREQ(host_SaveDir(), "saves\\kestrion");
    }
  }
  host_ResetStartupFolders();
  const std::string tooLong = Utf8(root.Path()) + "\\" + std::string(250, 'g');
  for (const char* folder : {static_cast<const char*>(nullptr), "", tooLong.c_str()}) {
    EXPECT_FALSE(host_ProbeGameDir(folder));
  }
  EXPECT_STREQ(host_GameDir(), "game_files\\kestrion-retail");
}

struct SaveRow {
  const char* name;
  const char* isolate;   // KESTRION_TEST_ISOLATE_INPUT, null = unset
  const char* testSave;  // KESTRION_TEST_SAVE_DIR, null = unset
  bool replaced;
};

TEST(SaveFolder, TestIsolationReplacesTheSaveFolder) {
  const SaveRow rows[] = {
      {"no isolation", nullptr, "T:\\isolated", false},
      {"isolation on", "1", "T:\\isolated", true},
      {"isolation with any other text", "yes", "T:\\isolated", true},
      {"isolation off by zero", "0", "T:\\isolated", false},
      {"isolation empty", "", "T:\\isolated", false},
      {"isolation without a test folder", "1", nullptr, false},
      {"isolation with an empty test folder", "1", "", false},
  };
  for (const SaveRow& row : rows) {
    SCOPED_TRACE(row.name);
    ScopedVariable isolate("KESTRION_TEST_ISOLATE_INPUT", row.isolate);
    ScopedVariable testSave("KESTRION_TEST_SAVE_DIR", row.testSave);
    EXPECT_STREQ(host_ResolveSaveDir("C:\\Games\\saves\\kestrion"),
                 row.replaced ? "T:\\isolated" : "C:\\Games\\saves\\kestrion");
  }
}

}  // namespace
}  // namespace kvtest

// kestrion_velko.exe copied with modcompatibility.ini beside it: an invalid file ends the run
// with 86 before guest memory exists (with its message box, even when logging is off), the
// extended-graphics switch reaches the memory layout, and a missing file starts the game as
// before. A mod pool that runs out mid-game ends the same way, with its box.
#include <windows.h>

#include <gtest/gtest.h>

#include "runtime/core/core.h"
#include "runtime/mods/mods.h"
#include "tests/fixtures/xbe_builder.h"
#include "tests/runtime/runtime_fixture.h"

namespace kvtest {
namespace {

constexpr uint32_t kRunTimeoutMs = 120000;
constexpr char kLayoutLine[] = "Initializing Xbox memory layout...";
constexpr char kExtendedBankLine[] = "  Graphics: extended bank enabled; CPU heap remains 64 MiB";

std::string Output(const ChildResult& run) {
  return "exit code " + std::to_string(run.exitCode) + "\nstdout:\n" + run.standardOutput +
         "\nstderr:\n" + run.standardError;
}

bool FileExists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Mid-game: guest memory from the fixture image, XboxHeap used up, then the expanded world
// properties need their pool.
KV_CHILD_CASE(WorldPropertyPoolRunsOut) {
  const std::vector<uint8_t> image = StandardXbe();
  if (!xbox_MemoryLayoutInit(image.data(), image.size())) return 3;
  for (uint32_t size = 0x1000000; size >= 16; size /= 2) {
    while (xbox_HeapAllocDefault(size, 16) != 0) {
    }
  }
  mod_Config.expandedWorldProperties = 1;
  mod_WorldPropertySlot(0);
  return 0;
}

std::wstring ThisProgram() {
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  return std::wstring(path, length);
}

struct ProgramRun {
  ChildResult result;
  std::vector<MessageBoxSeen> boxes;
};

// Runs a copy of the program in `programFolder` (below the installation root) on the fixture
// game, with `settings` as modcompatibility.ini beside it when given.
ProgramRun RunWithSettings(FixtureInstallation& installation, const std::wstring& programFolder,
                           const std::optional<std::string>& settings) {
  const std::wstring program = programFolder + L"\\kestrion_velko.exe";
  EXPECT_TRUE(CopyFileTo(RuntimeProgramPath(), program));
  if (settings.has_value()) {
    HANDLE file = CreateFileW((programFolder + L"\\modcompatibility.ini").c_str(), GENERIC_WRITE, 0,
                              nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    WriteFile(file, settings->data(), static_cast<DWORD>(settings->size()), &written, nullptr);
    CloseHandle(file);
  }
  MessageBoxWatcher watcher;
  ProgramRun run;
  run.result = RunProgram(program, {installation.gameFolder}, RunEnvironment(installation),
                          installation.workFolder, kRunTimeoutMs, watcher.StartHook());
  run.boxes = watcher.Seen();
  return run;
}

TEST(ModCompatibilityProgram, SettingsBesideTheProgramDecideTheStart) {
  const std::string invalidLine = "[mod-compatibility] Gameplay feature switches must be 0 or 1.";
  struct Row {
    const char* name;
    bool logging;
    std::optional<std::string> settings;
    uint32_t exitCode;
    bool extendedBank;
  };
  const Row rows[] = {
      {"no file", true, std::nullopt, 0, false},
      {"extended graphics memory", true, "[Mods]\r\nextended_graphics_memory=1\r\n", 0, true},
      {"invalid file", true, "[Mods]\r\nthrowable_c4=yes\r\n", 86, false},
      {"invalid file, logging off", false, "[Mods]\r\nthrowable_c4=yes\r\n", 86, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FixtureInstallation installation;
    MakeInstallation(&installation, row.logging);
    ASSERT_TRUE(installation.ready);
    const ProgramRun run =
        RunWithSettings(installation, installation.root.Join(L"bin"), row.settings);
    ASSERT_TRUE(run.result.started);
    ASSERT_FALSE(run.result.timedOut) << Output(run.result);
    EXPECT_EQ(run.result.exitCode, row.exitCode) << Output(run.result);
    const std::string& out = run.result.standardOutput;
    EXPECT_EQ(HasLine(out, kExtendedBankLine), row.extendedBank) << out;
    if (row.exitCode == 0) {
      EXPECT_TRUE(HasLine(out, "Game returned. Cleaning up...")) << out;
      EXPECT_TRUE(run.boxes.empty());
      continue;
    }
    // The end comes before guest memory exists, and says why in a box too.
    if (row.logging) {
      EXPECT_TRUE(HasLine(out, "Retail XBE SHA-256 verified.")) << out;
      EXPECT_FALSE(HasLine(out, kLayoutLine)) << out;
      EXPECT_EQ(Lines(run.result.standardError), std::vector<std::string>{invalidLine});
    } else {
      EXPECT_EQ(out, "");
      EXPECT_EQ(run.result.standardError, "");
    }
    EXPECT_FALSE(FileExists(installation.saveFile));
    if (MessageBoxesCanShow()) {
      ASSERT_EQ(run.boxes.size(), 1u);
      EXPECT_EQ(run.boxes[0].caption, "Kestrion");
      EXPECT_EQ(run.boxes[0].text, invalidLine);
    }
  }
}

TEST(ModCompatibilityProgram, ModPoolRunningOutMidGameShowsItsBox) {
  const std::string line =
      "[WORLD-PROPERTIES] cannot allocate mod property pool: 262144 (0x00040000)";
  MessageBoxWatcher watcher;
  const ChildResult run = RunProgram(ThisProgram(), {L"--kv-child=WorldPropertyPoolRunsOut"}, {},
                                     L"", kRunTimeoutMs, watcher.StartHook());
  ASSERT_TRUE(run.started);
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitCode, 86u) << Output(run);
  const std::vector<std::string> lines = Lines(run.standardError);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), line);
  if (MessageBoxesCanShow()) {
    const std::vector<MessageBoxSeen> boxes = watcher.Seen();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].caption, "Kestrion");
    EXPECT_EQ(boxes[0].text, line);
  }
}

}  // namespace
}  // namespace kvtest

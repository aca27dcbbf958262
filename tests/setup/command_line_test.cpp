// Kestrion Ashbound.exe run as a child process in temporary program folders: the table of
// command lines to exit codes, the program file's own settings, and the installation that the
// runtime's start-up check then accepts.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "setup/setup.h"
#include "tests/runtime/runtime_fixture.h"
#include "tests/setup/setup_fixture.h"

namespace kvtest {
namespace {

// Checks the setup program from outside, by its exit code, the files it leaves, its message boxes
// and its file header. The table test gives each row a fresh program folder, lays out an old game
// folder if the row asks for one, writes the disc images, runs the setup and inspects what is
// left. The header test reads the program file without starting it. The last test installs,
// validates and then starts the runtime on one folder, so each step depends on the one before.
// Each child run gets at most two minutes.
constexpr uint32_t kRunTimeoutMs = 120000;

// What the game folder holds before the run. The last two values tell the two validations apart: a
// marker alone passes --validate-only and fails --validate-full, and a full game without the
// marker does the reverse.
enum class Layout { kNothing, kMarkerOnly, kGameWithoutMarker };

struct CommandLineRow {
  std::vector<std::wstring> arguments;  // "{image}", "{bad}", "{empty}", "{folder}", "{absent}"
  Layout layout;
  uint32_t exitCode;
  // Independent of the exit code: a row with code 4 has installed the game and failed afterwards,
  // at the launch.
  bool installs;    // a valid game folder exists afterwards
  const char* box;  // the message box shown, if any
};

std::string Describe(const std::vector<std::wstring>& arguments) {
  std::string text;
  for (const std::wstring& argument : arguments) text += " " + Utf8(argument);
  return text.empty() ? "(no arguments)" : text;
}

bool MakeLayout(const ProgramFolder& folder, Layout layout) {
  switch (layout) {
    case Layout::kNothing:
      return true;
    case Layout::kMarkerOnly:
      // The content is just "x", yet the rows expect the quick check to pass, so they rely on the
      // marker's presence and not on its text.
      return folder.root.WriteFile(
          L"Kestrion Ashbound\\game_files\\kestrion-retail\\.kestrion-ashbound-install-v1", "x");
    case Layout::kGameWithoutMarker:
      return CopyTree(FixtureGamePath(), folder.game);
  }
  // Reached only by a value outside the enum; returning false stops the test at the caller's
  // assertion.
  return false;
}

std::wstring Substitute(const ProgramFolder& folder, const std::wstring& argument) {
  if (argument == L"{image}") return folder.root.Join(L"disc image.iso");
  if (argument == L"{bad}") return folder.root.Join(L"bad.iso");
  if (argument == L"{empty}") return folder.root.Join(L"empty.iso");
  if (argument == L"{folder}") return folder.root.Join(L"images");
  // Both levels are missing, so creating just the last folder would fail too.
  if (argument == L"{absent}") return folder.root.Join(L"absent\\here");
  // A Windows file name cannot contain a quotation mark, so this path names no file even though
  // the same path without the mark does.
  if (argument == L"{quoted}") return folder.root.Join(L"disc image.iso") + L"\"";
  return argument;
}

TEST(CommandLine, TableOfRoadsAndExitCodes) {
  // The program folders hold no runtime: the mod flow's launch fails and says so in its box.
  const char* noRuntime =
      "The game could not start. Check the selected DLL mods and their dependencies.";
  // As the rows use them, the exit codes are 0 for success, 1 for a failed launch, 2 for a failed
  // validation, 3 for a failed installation, 4 for an installation whose launch failed and 5 for a
  // preview that could not be written. Options appear in mixed case because their case must not
  // matter.
  const CommandLineRow rows[] = {
      {{L"--validate-only"}, Layout::kNothing, 2, false, nullptr},
      {{L"--validate-full"}, Layout::kNothing, 2, false, nullptr},
      {{L"--validate-only"}, Layout::kMarkerOnly, 0, false, nullptr},
      {{L"--validate-full"}, Layout::kMarkerOnly, 2, false, nullptr},
      {{L"--VALIDATE-Full", L"ignored"}, Layout::kGameWithoutMarker, 0, false, nullptr},
      {{L"--validate-only"}, Layout::kGameWithoutMarker, 2, false, nullptr},
      // Normal starts: a valid quick check runs the mod flow, whose launch fails here (1);
      // otherwise the setup window opens (its road is tested on its own).
      {{}, Layout::kMarkerOnly, 1, false, noRuntime},
      {{L"--install-iso"}, Layout::kMarkerOnly, 1, false, noRuntime},
      {{L"--preview-mod-ui"}, Layout::kMarkerOnly, 1, false, noRuntime},
      {{L"--preview-ui"}, Layout::kMarkerOnly, 1, false, noRuntime},
      // The selector's preview writes its image; into a missing folder it cannot.
      {{L"--Preview-Mod-UI", L"{folder}\\selector.png"}, Layout::kNothing, 0, false, nullptr},
      {{L"--preview-mod-ui", L"{absent}\\selector.png"}, Layout::kNothing, 5, false, nullptr},
      {{L"--Preview-UI", L"{folder}"}, Layout::kNothing, 0, false, nullptr},
      {{L"--preview-ui", L"{absent}"}, Layout::kNothing, 5, false, nullptr},
      // Installation without a window.
      {{L"--Install-ISO", L"{image}", L"--NO-LAUNCH"}, Layout::kMarkerOnly, 0, true, nullptr},
      {{L"--install-iso", L"{image}", L"--no-launch"},
       Layout::kGameWithoutMarker,
       0,
       true,
       nullptr},
      {{L"--install-iso", L"{image}", L"other"}, Layout::kNothing, 4, true, noRuntime},
      {{L"--install-iso", L"{image}"}, Layout::kNothing, 4, true, noRuntime},
      {{L"--install-iso", L"{bad}", L"--no-launch"}, Layout::kNothing, 3, false, nullptr},
      {{L"--install-iso", L"{empty}", L"--no-launch"}, Layout::kNothing, 3, false, nullptr},
      {{L"--install-iso", L"{folder}", L"--no-launch"}, Layout::kNothing, 3, false, nullptr},
      {{L"--install-iso", L"{absent}", L"--no-launch"}, Layout::kNothing, 3, false, nullptr},
      {{L"--install-iso", L"{quoted}", L"--no-launch"}, Layout::kNothing, 3, false, nullptr},
  };
  for (const CommandLineRow& row : rows) {
    SCOPED_TRACE(Describe(row.arguments));
    ProgramFolder folder;
    MakeProgramFolder(&folder, true);
    ASSERT_TRUE(folder.ready);
    ASSERT_TRUE(MakeLayout(folder, row.layout));
    const std::string record = "record=" + Utf8(folder.root.Join(L"extractor-ran.txt"));
    ASSERT_FALSE(
        WriteImage(folder, L"disc image.iso", {"source=" + Utf8(FixtureGamePath()), record})
            .empty());
    ASSERT_FALSE(
        WriteImage(folder, L"bad.iso", {"source=" + Utf8(FixtureGamePath()), "exit=1"}).empty());
    ASSERT_TRUE(folder.root.WriteFile(L"empty.iso", ""));
    // Serves two kinds of row: an existing output folder for the previews, and an image path that
    // is a folder instead of a file.
    ASSERT_TRUE(CreateDirectoryW(folder.root.Join(L"images").c_str(), nullptr));
    std::vector<std::wstring> arguments;
    for (const std::wstring& argument : row.arguments) {
      std::wstring value = argument;
      const size_t brace = value.find(L'}');
      // Replaces a leading placeholder and keeps the text after it. For "{folder}\selector.png"
      // the brace is at index 7, so the first 8 characters become the images folder and
      // "\selector.png" is appended.
      if (value[0] == L'{' && brace != std::wstring::npos) {
        value = Substitute(folder, value.substr(0, brace + 1)) + value.substr(brace + 1);
      }
      arguments.push_back(value);
    }
    MessageBoxWatcher watcher;
    const ChildResult run = RunProgram(folder.setup, arguments, {}, folder.root.Path(),
                                       kRunTimeoutMs, watcher.StartHook());
    ASSERT_TRUE(run.started);
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, row.exitCode);
    wchar_t message[1024];
    const bool fullValid = setup_ValidateGameFiles(folder.game.c_str(), false, message, 1024);
    // Both halves are needed: the --validate-full row on a game without a marker leaves a fully
    // valid folder, but nothing was installed, so the missing marker makes the result false.
    EXPECT_EQ(row.installs, fullValid && PathExists(folder.game + L"\\" + kSetupInstallMarkerName));
    // Installing over any old game folder keeps it beside the new one.
    size_t movedAside = 0;
    for (const std::wstring& name : FolderEntries(folder.program + L"\\game_files")) {
      movedAside += name.rfind(L"kestrion-retail.invalid-", 0) == 0 ? 1 : 0;
    }
    // An installation over a marker-only folder expects 1, the same one with no old folder expects
    // 0, and a failed installation expects 0 because it must not move anything.
    EXPECT_EQ(movedAside, row.installs && row.layout != Layout::kNothing ? 1u : 0u);
    // The size test comes first because some rows have fewer than two arguments. The image without
    // the quotation mark exists and would record a run, so a missing record shows that the setup
    // refused the path before starting the extractor.
    if (row.arguments.size() >= 2 && row.arguments[1] == L"{quoted}") {
      EXPECT_FALSE(PathExists(folder.root.Join(L"extractor-ran.txt")));
    }
    if (MessageBoxesCanShow()) {
      const std::vector<MessageBoxSeen> seen = watcher.Seen();
      if (row.box == nullptr) {
        // The streamed text is evaluated only when the check fails, so front() is not called on an
        // empty list.
        EXPECT_TRUE(seen.empty()) << seen.front().text;
      } else {
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].caption, "Kestrion Mod Loader");
        EXPECT_EQ(seen[0].text, row.box);
      }
    }
  }
}

TEST(CommandLine, ProgramIsAGuiProgramWithAnEightMebibyteStackReserve) {
  std::ifstream file(std::filesystem::path(SetupProgramPath()), std::ios::binary);
  // The extra parentheses keep this from being parsed as a function declaration.
  std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  ASSERT_GT(bytes.size(), sizeof(IMAGE_DOS_HEADER));
  IMAGE_DOS_HEADER dos;
  std::memcpy(&dos, bytes.data(), sizeof dos);
  ASSERT_EQ(dos.e_magic, IMAGE_DOS_SIGNATURE);
  // The NT headers must lie wholly inside the bytes read before they are copied out.
  ASSERT_LE(static_cast<size_t>(dos.e_lfanew) + sizeof(IMAGE_NT_HEADERS64), bytes.size());
  IMAGE_NT_HEADERS64 nt;
  std::memcpy(&nt, bytes.data() + dos.e_lfanew, sizeof nt);
  ASSERT_EQ(nt.Signature, IMAGE_NT_SIGNATURE);
  // Confirms the 64-bit header layout, on which the position and width of the stack reserve field
  // depend.
  EXPECT_EQ(nt.OptionalHeader.Magic, IMAGE_NT_OPTIONAL_HDR64_MAGIC);
  EXPECT_EQ(nt.OptionalHeader.Subsystem, IMAGE_SUBSYSTEM_WINDOWS_GUI);
  EXPECT_EQ(nt.OptionalHeader.SizeOfStackReserve, 8u * 1024 * 1024);
}

TEST(CommandLine, InstalledGameIsAcceptedByTheRuntimesOwnStartUpCheck) {
  ProgramFolder folder;
  MakeProgramFolder(&folder, true);
  ASSERT_TRUE(folder.ready);
  const std::wstring image =
      WriteImage(folder, L"disc image.iso", {"source=" + Utf8(FixtureGamePath())});
  const ChildResult install =
      RunProgram(folder.setup, {L"--install-iso", image, L"--no-launch"}, {}, L"", kRunTimeoutMs);
  ASSERT_TRUE(install.started);
  ASSERT_EQ(install.exitCode, 0u);
  // Run as a separate process, so it judges what is on disk and not state kept from the
  // installation.
  const ChildResult validate =
      RunProgram(folder.setup, {L"--validate-full"}, {}, L"", kRunTimeoutMs);
  EXPECT_EQ(validate.exitCode, 0u);

  // The runtime on the installed folder, with logging on so its digest line shows.
  FixtureInstallation run;
  run.configFolder = run.root.Join(L"config");
  run.logFolder = run.root.Join(L"logs");
  // Must land in the folder set as configFolder above, or the runtime would not be given this
  // setting.
  ASSERT_TRUE(run.root.WriteFile(L"config\\developer.ini", "[Developer]\r\nlogging=1\r\n"));
  ASSERT_TRUE(CreateDirectoryW(run.logFolder.c_str(), nullptr));
  const ChildResult game = RunProgram(RuntimeProgramPath(), {folder.game}, RunEnvironment(run),
                                      run.root.Path(), kRunTimeoutMs);
  ASSERT_TRUE(game.started);
  ASSERT_FALSE(game.timedOut);
  EXPECT_EQ(game.exitCode, 0u) << game.standardOutput << game.standardError;
  // Matches the runtime's exact wording, so a change to that message must be made here as well.
  EXPECT_TRUE(HasLine(game.standardOutput, "Retail XBE SHA-256 verified.")) << game.standardOutput;
  EXPECT_TRUE(HasLine(game.standardOutput, "Game directory: " + Utf8(folder.game)));
}

}  // namespace
}  // namespace kvtest

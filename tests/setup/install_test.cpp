// The installation worker run in process on temporary program folders, with the extractor
// stand-in as tools\xdvdfs.exe: the scenarios of the installer, cancellation, a second installer
// holding the lock, links in the staged copy, failed commits and the progress messages.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <set>
#include <functional>
#include <thread>

#include "setup/setup.h"
#include "tests/runtime/runtime_fixture.h"
#include "tests/setup/modlib/modlib_fixtures.h"
#include "tests/setup/setup_fixture.h"

namespace kvtest {
namespace {

const std::wstring kNotRetail =
    L"The selected ISO is not a supported complete retail image.\r\n\r\n";
const std::wstring kCleanUp =
    L"Temporary installation files could not be cleaned up. Please close other programs using "
    L"them and retry.";

std::string Source(const std::wstring& folder) {
  return "source=" + Utf8(folder);
}

// An old game folder holding one file of its own.
bool MakeOldGame(const ProgramFolder& folder) {
  return CreateDirectoryW((folder.program + L"\\game_files").c_str(), nullptr) &&
         CreateDirectoryW(folder.game.c_str(), nullptr) &&
         folder.root.WriteFile(L"Kestrion Ashbound\\game_files\\kestrion-retail\\old.txt", "old");
}

// The moved-aside folders beside the game folder.
std::vector<std::wstring> MovedAside(const ProgramFolder& folder) {
  std::vector<std::wstring> names;
  for (const std::wstring& name : FolderEntries(folder.program + L"\\game_files")) {
    if (name.rfind(L"kestrion-retail.invalid-", 0) == 0) names.push_back(name);
  }
  return names;
}

bool IsTimeStampName(const std::wstring& name) {
  const std::wstring prefix = L"kestrion-retail.invalid-";
  if (name.size() != prefix.size() + 15 || name.compare(0, prefix.size(), prefix) != 0) {
    return false;
  }
  for (size_t i = prefix.size(); i < name.size(); ++i) {
    const bool dash = i == prefix.size() + 8;
    if (dash ? name[i] != L'-' : !iswdigit(name[i])) return false;
  }
  return name.compare(prefix.size(), 2, L"20") == 0;
}

bool GameIsInstalled(const ProgramFolder& folder) {
  wchar_t message[kSetupMessageCapacity];
  return setup_ValidateGameFiles(folder.game.c_str(), true, message, kSetupMessageCapacity) &&
         setup_ValidateGameFiles(folder.game.c_str(), false, message, kSetupMessageCapacity);
}

// A program folder ready for an in-process run of the worker on an image of the fixture game
// with the given further lines, with or without an old game folder.
bool PrepareFixtureInstall(ProgramFolder* folder, bool oldGame,
                           std::vector<std::string> image = {}) {
  MakeProgramFolder(folder, false);
  image.push_back(Source(FixtureGamePath()));
  return folder->ready && (!oldGame || MakeOldGame(*folder)) &&
         UseProgramFolder(*folder, WriteImage(*folder, L"image.iso", image));
}

struct Scenario {
  const char* name;
  std::vector<std::string> image;  // lines besides the source
  std::wstring error;              // the expected error_text; empty on success
};

// Marks an in-process installation running for the scope and returns the state to idle at its
// end, as the window does when the worker has finished: a cancel request left behind would make
// every later inventory count and digest in this process fail as cancelled.
struct RunningInstallation {
  RunningInstallation() { InterlockedExchange(&g_setupState.install_state, kInstallRunning); }
  ~RunningInstallation() { InterlockedExchange(&g_setupState.install_state, kInstallIdle); }
  RunningInstallation(const RunningInstallation&) = delete;
  RunningInstallation& operator=(const RunningInstallation&) = delete;
};

TEST(Installer, ScenarioTableWithAnOldGameFolder) {
  const Scenario scenarios[] = {
      {"success", {}, L""},
      {"extra kernel logs are accepted",
       {"kernel_log=xbox_kernel.log", "extra_file=DATAxbox\\SOUND\\XBOX_KERNEL.LOG"},
       L""},
      {"one extra file",
       {"extra_file=DATAxbox\\extra.bin"},
       kNotRetail + L"The installed game-file inventory is incomplete or damaged."},
      {"one flipped byte of default.xbe",
       {"flip_byte=300"},
       kNotRetail + L"default.xbe is not the supported retail Kestrion release."},
      {"extractor fails", {"exit=3"}, L"ISO extraction failed (exit code 3)."},
  };
  for (const Scenario& row : scenarios) {
    SCOPED_TRACE(row.name);
    ProgramFolder folder;
    MakeProgramFolder(&folder, false);
    ASSERT_TRUE(folder.ready);
    ASSERT_TRUE(MakeOldGame(folder));
    // A leftover staging folder of an earlier run goes first.
    ASSERT_TRUE(
        folder.root.WriteFile(L"Kestrion Ashbound\\game_files\\.kestrion-installing\\x", "x"));
    std::vector<std::string> lines = row.image;
    lines.push_back(Source(FixtureGamePath()));
    lines.push_back("record=" + Utf8(folder.root.Join(L"arguments.txt")));
    const std::wstring image = WriteImage(folder, L"disc image.iso", lines);
    ASSERT_TRUE(UseProgramFolder(folder, image));

    EXPECT_EQ(setup_InstallWorker(nullptr), 0u);
    const bool success = row.error.empty();
    EXPECT_EQ(Utf8(g_setupState.error_text), Utf8(row.error));
    EXPECT_EQ(g_setupState.succeeded, success ? 1u : 0u);
    EXPECT_EQ(g_setupState.cancelled, 0u);
    EXPECT_FALSE(PathExists(folder.staging));
    EXPECT_FALSE(PathExists(folder.program + L"\\game_files\\.kestrion-install.lock"));
    // The extractor got exactly its four arguments, paths with spaces intact.
    EXPECT_EQ(folder.root.ReadFile(L"arguments.txt").value_or(""),
              Utf8(folder.program + L"\\tools\\xdvdfs.exe") + "\nunpack\n" + Utf8(image) + "\n" +
                  Utf8(folder.staging) + "\n");
    const std::vector<std::wstring> aside = MovedAside(folder);
    if (success) {
      EXPECT_TRUE(GameIsInstalled(folder));
      EXPECT_FALSE(PathExists(folder.game + L"\\old.txt"));
      ASSERT_EQ(aside.size(), 1u);
      EXPECT_TRUE(IsTimeStampName(aside[0])) << Utf8(aside[0]);
      EXPECT_TRUE(PathExists(folder.program + L"\\game_files\\" + aside[0] + L"\\old.txt"));
    } else {
      EXPECT_TRUE(aside.empty());
      EXPECT_EQ(FolderEntries(folder.game), std::vector<std::wstring>{L"old.txt"});
    }
  }
}

TEST(Installer, MissingExtractorFailsBeforeAnythingIsTouched) {
  ProgramFolder folder;
  ASSERT_TRUE(PrepareFixtureInstall(&folder, false));
  ASSERT_TRUE(DeleteFileW((folder.program + L"\\tools\\xdvdfs.exe").c_str()));
  ASSERT_TRUE(CreateDirectoryW((folder.program + L"\\tools\\xdvdfs.exe").c_str(), nullptr));
  setup_InstallWorker(nullptr);
  EXPECT_EQ(Utf8(g_setupState.error_text),
            "The bundled xdvdfs extractor is missing from this distribution.");
  EXPECT_FALSE(PathExists(folder.program + L"\\game_files"));
}

TEST(Installer, CancelDuringExtractionKillsTheExtractorAndRemovesTheStaging) {
  ProgramFolder folder;
  ASSERT_TRUE(PrepareFixtureInstall(&folder, true, {"delay_ms=30000"}));
  const RunningInstallation running;
  std::atomic<bool> requested{false};
  std::thread canceller([&] {
    for (int i = 0; i < 1000 && !PathExists(folder.staging + L"\\default.xbe"); ++i) Sleep(10);
    requested = InterlockedCompareExchange(&g_setupState.install_state, kInstallCancelRequested,
                                           kInstallRunning) == kInstallRunning;
  });
  const auto start = std::chrono::steady_clock::now();
  setup_InstallWorker(nullptr);
  const auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  ASSERT_TRUE(requested);
  EXPECT_LT(took, std::chrono::seconds(20));
  EXPECT_EQ(g_setupState.cancelled, 1u);
  EXPECT_EQ(g_setupState.succeeded, 0u);
  EXPECT_EQ(Utf8(g_setupState.error_text), "ISO extraction failed (exit code 1223).");
  EXPECT_FALSE(PathExists(folder.staging));
  EXPECT_EQ(FolderEntries(folder.game), std::vector<std::wstring>{L"old.txt"});
}

// Folder moves of the commit, replaceable per test.
std::function<bool(const wchar_t*, const wchar_t*)> g_move;
bool TestMove(const wchar_t* from, const wchar_t* to) {
  return g_move(from, to);
}
struct MoveSeam {
  explicit MoveSeam(std::function<bool(const wchar_t*, const wchar_t*)> move) {
    g_move = std::move(move);
    setup_SetFolderMove(TestMove);
  }
  ~MoveSeam() { setup_SetFolderMove(nullptr); }
};
bool RealMove(const wchar_t* from, const wchar_t* to) {
  return MoveFileExW(from, to, MOVEFILE_WRITE_THROUGH) != 0;
}

TEST(Installer, FailedCommitMovesLeaveTheOldGameFolderInPlace) {
  const struct {
    const char* name;
    bool activationFails;  // else moving the old folder aside fails
    const char* error;
    size_t moves;
  } rows[] = {
      // The old folder goes back before the verified staging copy is removed.
      {"activation", true, "The verified game files could not be activated.", 3},
      {"move aside", false, "The incomplete old installation could not be moved aside.", 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ProgramFolder folder;
    ASSERT_TRUE(PrepareFixtureInstall(&folder, true));
    const std::wstring failing = row.activationFails ? folder.staging : folder.game;
    size_t moves = 0;
    MoveSeam seam([&](const wchar_t* from, const wchar_t* to) {
      ++moves;
      return std::wstring(from) != failing && RealMove(from, to);
    });
    setup_InstallWorker(nullptr);
    EXPECT_EQ(Utf8(g_setupState.error_text), row.error);
    EXPECT_EQ(g_setupState.succeeded, 0u);
    EXPECT_EQ(moves, row.moves);
    EXPECT_EQ(FolderEntries(folder.game), std::vector<std::wstring>{L"old.txt"});
    EXPECT_TRUE(MovedAside(folder).empty());
    EXPECT_FALSE(PathExists(folder.staging));
  }
}

TEST(Installer, CancelAfterValidationIsRefusedAndTheInstallationCompletes) {
  ProgramFolder folder;
  ASSERT_TRUE(PrepareFixtureInstall(&folder, false));
  const RunningInstallation running;
  LONG seenByCancel = -1;
  MoveSeam seam([&](const wchar_t* from, const wchar_t* to) {
    // The user presses CANCEL while the verified copy is being activated.
    seenByCancel = InterlockedCompareExchange(&g_setupState.install_state, kInstallCancelRequested,
                                              kInstallRunning);
    return RealMove(from, to);
  });
  setup_InstallWorker(nullptr);
  EXPECT_EQ(seenByCancel, static_cast<LONG>(kInstallCommitting));
  EXPECT_EQ(g_setupState.succeeded, 1u);
  EXPECT_EQ(g_setupState.cancelled, 0u);
  EXPECT_TRUE(GameIsInstalled(folder));
  EXPECT_TRUE(MovedAside(folder).empty());  // there was no old game folder
}

TEST(Installer, ALinkInTheStagedCopyIsRefusedAndNeverFollowed) {
  ProgramFolder folder;
  MakeProgramFolder(&folder, false);
  ASSERT_TRUE(folder.ready);
  const std::wstring source = folder.root.Join(L"source");
  ASSERT_TRUE(CopyTree(FixtureGamePath(), source));
  ASSERT_TRUE(folder.root.WriteFile(L"outside\\keep.txt", "keep"));
  if (!MakeDirectoryLink(source + L"\\DATAxbox\\SOUND\\link", folder.root.Join(L"outside"))) {
    GTEST_SKIP() << "directory links are not available here";
  }
  ASSERT_TRUE(
      UseProgramFolder(folder, WriteImage(folder, L"image.iso", {Source(source), "mode=move"})));
  setup_InstallWorker(nullptr);
  EXPECT_EQ(Utf8(g_setupState.error_text), Utf8(kCleanUp));
  EXPECT_EQ(g_setupState.succeeded, 0u);
  EXPECT_EQ(g_setupState.cancelled, 0u);
  EXPECT_FALSE(PathExists(folder.game));
  EXPECT_EQ(folder.root.ReadFile(L"outside\\keep.txt").value_or(""), "keep");
  EXPECT_TRUE(PathExists(folder.staging + L"\\DATAxbox\\SOUND\\link"));
}

// A staged tree holding entries made on the host side, as a hostile disc image could leave
// them: a link to a file outside that Wine shows as a plain file, and a name whose backslashes
// climb to the program folder. The clean-up refuses the tree and deletes nothing outside it.
TEST(Installer, CleanUpOfAFailedExtractionNeverLeavesTheStagingFolder) {
  const struct {
    const char* name;
    const char* kind;
    bool linkToOutside;
  } cases[] = {
      {"looks-plain.txt", "link", true},
      {"..\\..\\..\\victim.txt", "file", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    modlibtest::HostileFolder root;
    const std::wstring program = root.Join(L"Kestrion Ashbound");
    const std::wstring staging = program + L"\\game_files\\.kestrion-installing";
    ASSERT_TRUE(CopyFileTo(ExtractorStandInPath(), program + L"\\tools\\xdvdfs.exe"));
    ASSERT_TRUE(root.Folder().WriteFile(L"Kestrion Ashbound\\victim.txt", "program file"));
    ASSERT_TRUE(root.Folder().WriteFile(L"outside.txt", "outside"));
    ASSERT_TRUE(CopyTree(FixtureGamePath(), root.Join(L"source")));
    if (!modlibtest::RunningUnderWine()) GTEST_SKIP() << "host entries are made under Wine";
    ASSERT_TRUE(root.Make(L"source\\DATAxbox", c.name, c.kind,
                          c.linkToOutside ? HostPath(root.Join(L"outside.txt")) : ""));
    ASSERT_TRUE(root.Folder().WriteFile(
        L"image.iso", Source(root.Join(L"source")) + "\r\nmode=move\r\nexit=1\r\n"));
    ASSERT_TRUE(UseProgramFolder(program, root.Join(L"image.iso")));
    setup_InstallWorker(nullptr);
    EXPECT_EQ(Utf8(g_setupState.error_text), Utf8(kCleanUp));
    EXPECT_EQ(g_setupState.succeeded, 0u);
    EXPECT_EQ(root.Folder().ReadFile(L"Kestrion Ashbound\\victim.txt").value_or(""),
              "program file");
    EXPECT_EQ(root.Folder().ReadFile(L"outside.txt").value_or(""), "outside");
    EXPECT_TRUE(PathExists(staging + L"\\default.xbe")) << "refused whole, nothing deleted";
    EXPECT_FALSE(PathExists(program + L"\\game_files\\kestrion-retail"));
  }
}

// The setup killed while the extractor runs: the extractor's job ends it with the setup instead
// of letting it write into the staging folder for the rest of its run.
KV_CHILD_CASE(InstallerKilledDuringExtraction) {
  const char* program = std::getenv("KV_TEST_PROGRAM_FOLDER");
  const char* image = std::getenv("KV_TEST_IMAGE");
  const char* pidFile = std::getenv("KV_TEST_PID_FILE");
  if (program == nullptr || image == nullptr || pidFile == nullptr ||
      !UseProgramFolder(Wide(program), Wide(image))) {
    return 2;
  }
  std::thread killer([path = Wide(pidFile)] {
    for (int i = 0; i < 3000 && !PathExists(path); ++i) Sleep(10);
    TerminateProcess(GetCurrentProcess(), 9);
  });
  setup_InstallWorker(nullptr);
  killer.join();
  return 3;
}

TEST(Installer, KillingTheSetupEndsTheExtractor) {
  ProgramFolder folder;
  MakeProgramFolder(&folder, false);
  ASSERT_TRUE(folder.ready);
  const std::wstring pidFile = folder.root.Join(L"extractor.pid");
  const std::wstring image =
      WriteImage(folder, L"image.iso",
                 {Source(FixtureGamePath()), "delay_ms=60000", "pid_file=" + Utf8(pidFile)});
  // The child's streams stay open while anything it started holds them, so the run is awaited
  // on its own thread and the extractor is watched from here.
  ChildResult run;
  std::thread setup([&] {
    run = RunChild("InstallerKilledDuringExtraction",
                   {{"KV_TEST_PROGRAM_FOLDER", Utf8(folder.program)},
                    {"KV_TEST_IMAGE", Utf8(image)},
                    {"KV_TEST_PID_FILE", Utf8(pidFile)}},
                   L"", 90000);
  });
  std::string pid;
  for (int i = 0; i < 3000 && pid.empty(); ++i) {
    Sleep(10);
    pid = folder.root.ReadFile(L"extractor.pid").value_or("");
  }
  HANDLE extractor = pid.empty()
                         ? nullptr
                         : OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE,
                                       static_cast<DWORD>(std::strtoul(pid.c_str(), nullptr, 10)));
  // The extractor would wait a minute; with the setup gone it must end within seconds.
  const DWORD ended = extractor == nullptr ? WAIT_OBJECT_0 : WaitForSingleObject(extractor, 15000);
  if (ended != WAIT_OBJECT_0) TerminateProcess(extractor, 1);
  if (extractor != nullptr) CloseHandle(extractor);
  setup.join();
  ASSERT_FALSE(pid.empty()) << "the extractor never started";
  ASSERT_TRUE(run.started);
  EXPECT_EQ(run.exitCode, 9u) << run.standardError;
  EXPECT_EQ(ended, WAIT_OBJECT_0) << "the extractor outlived the setup";
}

TEST(Installer, ASecondInstallerIntoTheSameFolderFindsTheLock) {
  ProgramFolder folder;
  MakeProgramFolder(&folder, true);
  ASSERT_TRUE(folder.ready);
  const std::wstring slow =
      WriteImage(folder, L"slow.iso", {Source(FixtureGamePath()), "delay_ms=6000"});
  ChildResult first;
  std::thread firstInstaller([&] {
    first = RunProgram(folder.setup, {L"--install-iso", slow, L"--no-launch"}, {}, L"", 60000);
  });
  const std::wstring lock = folder.program + L"\\game_files\\.kestrion-install.lock";
  for (int i = 0; i < 1500 && !PathExists(folder.staging + L"\\default.xbe"); ++i) Sleep(10);
  const bool firstIsExtracting = PathExists(lock) && PathExists(folder.staging + L"\\default.xbe");

  ASSERT_TRUE(
      UseProgramFolder(folder, WriteImage(folder, L"image.iso", {Source(FixtureGamePath())})));
  setup_InstallWorker(nullptr);
  const bool stagingKept = PathExists(folder.staging + L"\\default.xbe");
  firstInstaller.join();
  ASSERT_TRUE(firstIsExtracting);
  EXPECT_EQ(Utf8(g_setupState.error_text),
            "Another installation is already running here, or this folder is not writable.");
  EXPECT_TRUE(stagingKept);
  ASSERT_TRUE(first.started);
  EXPECT_EQ(first.exitCode, 0u);
  EXPECT_TRUE(GameIsInstalled(folder));
  EXPECT_FALSE(PathExists(lock));
}

// Messages the worker posted to a window, in order.
std::vector<std::pair<UINT, WPARAM>> Drain(HWND window) {
  std::vector<std::pair<UINT, WPARAM>> seen;
  MSG message;
  while (PeekMessageW(&message, window, WM_APP, WM_APP + 10, PM_REMOVE)) {
    seen.emplace_back(message.message, message.wParam);
  }
  return seen;
}

// The worker run in process on an image of the fixture game with the given further lines, with a
// message-only window standing in for the setup window; the messages it posted, in order.
std::vector<std::pair<UINT, WPARAM>> RunWithWindow(const ProgramFolder& folder,
                                                   std::vector<std::string> lines) {
  HWND window =
      CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
  lines.push_back(Source(FixtureGamePath()));
  if (window == nullptr || !UseProgramFolder(folder, WriteImage(folder, L"image.iso", lines))) {
    ADD_FAILURE() << "no window or no image";
    if (window != nullptr) DestroyWindow(window);
    return {};
  }
  g_setupFolders.window = window;
  {
    const RunningInstallation running;
    setup_InstallWorker(nullptr);
  }
  g_setupFolders.window = nullptr;
  const std::vector<std::pair<UINT, WPARAM>> seen = Drain(window);
  DestroyWindow(window);
  return seen;
}

TEST(Installer, ProgressGrowsToOneHundredAndTheFinishMessageComesLast) {
  ProgramFolder folder;
  MakeProgramFolder(&folder, false);
  ASSERT_TRUE(folder.ready);
  const struct {
    std::vector<std::string> image;
    std::vector<WPARAM> fixed;  // the fixed progress values, in order
  } runs[] = {
      {{"delay_ms=500"}, {90, 92, 96, 98, 100}},
      {{"exit=2"}, {90}},
      {{"flip_byte=40"}, {90, 92}},
  };
  for (const auto& run : runs) {
    const auto seen = RunWithWindow(folder, run.image);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().first, kSetupMessageInstallFinished);
    std::vector<WPARAM> fixed;
    WPARAM last = 5;
    for (size_t i = 0; i + 1 < seen.size(); ++i) {
      ASSERT_EQ(seen[i].first, kSetupMessageProgress);
      EXPECT_GE(seen[i].second, last);
      last = seen[i].second;
      if (seen[i].second < 90) {
        EXPECT_GT(seen[i].second, 5u);
      } else {
        fixed.push_back(seen[i].second);
      }
    }
    EXPECT_EQ(fixed, run.fixed);
  }
}

// The extractor writing its files over a few seconds: the window sees the bytes arrive in the
// staging folder as several growing values below 90 (Wine's process write counters stay 0).
TEST(Installer, ProgressFollowsTheBytesArrivingInTheStaging) {
  ProgramFolder folder;
  MakeProgramFolder(&folder, false);
  ASSERT_TRUE(folder.ready);
  const auto seen = RunWithWindow(folder, {"chunk_ms=120"});
  EXPECT_EQ(g_setupState.succeeded, 1u) << Utf8(g_setupState.error_text);
  std::set<WPARAM> during;
  for (const auto& [message, percent] : seen) {
    if (message == kSetupMessageProgress && percent > 5 && percent < 90) during.insert(percent);
  }
  EXPECT_GE(during.size(), 2u) << "progress values seen during the extraction";
}

}  // namespace
}  // namespace kvtest

// kestrion_velko.exe in child processes on copies of the fixture game: the boot with its save,
// the start-up failures with their exit codes, the hand-off to the mod selector, the search of
// the program's parents for the game folder and the silence of a run with logging off.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/core/core.h"
#include "runtime/host/host.h"
#include "tests/fixtures/game/fixture_game.h"
#include "tests/runtime/runtime_fixture.h"

namespace kvtest {
namespace {

constexpr uint32_t kRunTimeoutMs = 120000;
constexpr size_t kApuFrameSamplesForTest = 32;  // samples of one APU frame

std::string Output(const ChildResult& run) {
  return "exit code " + std::to_string(run.exitCode) + "\nstdout:\n" + run.standardOutput +
         "\nstderr:\n" + run.standardError;
}

std::string BootText(const FixtureInstallation& installation) {
  return installation.root
      .ReadFile(Wide(kvfixture::kGameFolderBelowRoot) + L"\\" + Wide(kvfixture::kBootFileName))
      .value_or("");
}

bool FileExists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// True when the folder holds at least one "*.log" file.
bool HoldsLogFile(const std::wstring& folder) {
  WIN32_FIND_DATAW entry;
  HANDLE search = FindFirstFileW((folder + L"\\*.log").c_str(), &entry);
  if (search == INVALID_HANDLE_VALUE) return false;
  FindClose(search);
  return true;
}

// The boxes the run showed: exactly the expected one (caption, and text beginning with the given
// text), or none. Boxes can only be seen where they can show.
void ExpectMessageBoxes(MessageBoxWatcher& watcher, const std::optional<MessageBoxSeen>& expected) {
  if (!MessageBoxesCanShow()) return;
  const std::vector<MessageBoxSeen> seen = watcher.Seen();
  if (!expected.has_value()) {
    EXPECT_TRUE(seen.empty()) << seen.front().caption << ": " << seen.front().text;
    return;
  }
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].caption, expected->caption);
  EXPECT_EQ(seen[0].text.substr(0, expected->text.size()), expected->text) << seen[0].text;
}

const MessageBoxSeen kLoadBox{
    "Kestrion Velko",
    "Failed to load default.xbe.\nPass the extracted game directory as the first argument."};

TEST(StartupProgram, FixtureGameBootsRunsAndWritesItsSave) {
  // Unbuffered and fully buffered standard streams show the same lines.
  const std::vector<EnvChange> streamModes[] = {{}, {{"KESTRION_DIAGNOSTIC_BUFFERED_LOGS", "1"}}};
  for (const std::vector<EnvChange>& streamMode : streamModes) {
    SCOPED_TRACE(streamMode.empty() ? "unbuffered" : "buffered");
    FixtureInstallation installation;
    MakeInstallation(&installation, true);
    ASSERT_TRUE(installation.ready);
    std::vector<EnvChange> env = RunEnvironment(installation);
    env.insert(env.end(), streamMode.begin(), streamMode.end());
    env.push_back({"KESTRION_TRACE_APU_PERF", "1"});
    MessageBoxWatcher watcher;
    const ChildResult run = RunProgram(RuntimeProgramPath(), {installation.gameFolder}, env,
                                       installation.workFolder, kRunTimeoutMs, watcher.StartHook());
    ASSERT_TRUE(run.started);
    ASSERT_FALSE(run.timedOut) << Output(run);
    EXPECT_EQ(run.exitCode, 0u) << Output(run);
    const std::string& out = run.standardOutput;
    EXPECT_TRUE(HasLine(out, "Game directory: " + Utf8(installation.gameFolder))) << out;
    EXPECT_TRUE(HasLine(out, "Loading XBE: " + Utf8(installation.gameFolder) + "\\default.xbe"));
    EXPECT_TRUE(HasLine(out, "Retail XBE SHA-256 verified."));
    EXPECT_TRUE(HasLine(out, "Initializing NV2A MMIO bridge..."));
    EXPECT_NE(out.find("[NV2A] MMIO hook initialized: VRAM="), std::string::npos) << out;
    // The window and its host device exist (hidden under KESTRION_HIDE_WINDOW).
    EXPECT_EQ(out.find("Host graphics:"), std::string::npos) << out;
    EXPECT_EQ(run.standardError.find("Host graphics unavailable"), std::string::npos);
    EXPECT_TRUE(HasLine(out, "Initializing MCPX APU MMIO bridge..."));
    EXPECT_TRUE(HasLine(out, "Initializing MCPX AC97 MMIO bridge..."));
    EXPECT_TRUE(HasLine(out, "Entry point: 0x0022964A"));
    EXPECT_TRUE(HasLine(out, "ESP: 0x008BFFF0"));
    EXPECT_TRUE(HasLine(out, "Game returned. Cleaning up..."));
    EXPECT_TRUE(HasLine(out, "xbox_MemoryLayoutShutdown: released"));
    // The entry's setting query reached the settings export and was answered.
    EXPECT_NE(run.standardError.find("  [EEPROM] index=0x00000007 len=4 status=0x00000000"),
              std::string::npos)
        << run.standardError;
    // The boot file's first line went through the game's debug output to the hooks.
    EXPECT_TRUE(HasLine(run.standardError, "[XBOX-DBG] Kestrion fixture boot script"))
        << run.standardError;
    // The game's audio start-up reached the APU registers through the trapped window, and the
    // orderly end stopped the processor.
    const std::string& err = run.standardError;
    EXPECT_TRUE(HasLine(err, "[APU] MCPX APU initialized (standalone)")) << err;
    EXPECT_TRUE(HasLine(err, "[APU-REG] addr=02000 old=00000000 new=00000018 ep=0"));
    // The gate is open by the time the game reads the counter, so the APU thread may already
    // have rendered a frame or more: the read must agree with the frame count it reports.
    std::smatch counter;
    ASSERT_TRUE(std::regex_search(
        err, counter, std::regex(R"(\[APU-XGSCNT\] reads=1 ep=(\d+) value=(\d+))")))
        << err;
    EXPECT_EQ(std::stoull(counter[2].str()), std::stoull(counter[1].str()) * 32);
    EXPECT_TRUE(HasLine(err, "[APU] Shutdown complete"));
    EXPECT_EQ(err.find("MMIO decode fail"), std::string::npos);
    // The save holds what the entry read, the worker thread's sum and its single run.
    EXPECT_EQ(
        installation.root.ReadFile(L"saves\\kestrion\\" + Wide(kvfixture::kSaveBelowSaveFolder))
            .value_or("<no save>"),
        ExpectedSave(BootText(installation)));
    // With logging on the kernel log exists in the working folder and the preview log in its
    // own folder.
    EXPECT_TRUE(FileExists(installation.workFolder + L"\\xbox_kernel.log"));
    EXPECT_TRUE(HoldsLogFile(installation.logFolder));
    ExpectMessageBoxes(watcher, std::nullopt);
  }
}

// The fixture game's voice through the whole audio road, captured as the host output gets it:
// a page of 0x2000 samples played once, then silence; the game reads the end's notification.
TEST(StartupProgram, TheFixtureGamesVoiceIsHeardThenSilence) {
  FixtureInstallation installation;
  MakeInstallation(&installation, true);
  ASSERT_TRUE(installation.ready);
  std::vector<EnvChange> env = RunEnvironment(installation);
  env.push_back({"KESTRION_DUMP_XAUDIO_PCM_PATH", Utf8(installation.root.Join(L"capture.pcm"))});
  const ChildResult run = RunProgram(RuntimeProgramPath(), {installation.gameFolder}, env,
                                     installation.workFolder, kRunTimeoutMs);
  ASSERT_TRUE(run.started);
  ASSERT_FALSE(run.timedOut) << Output(run);
  ASSERT_EQ(run.exitCode, 0u) << Output(run);
  EXPECT_NE(run.standardError.find("[XA2] Raw stereo s16le PCM capture: "), std::string::npos)
      << run.standardError;
  const std::string bytes = installation.root.ReadFile(L"capture.pcm").value_or("");
  ASSERT_GT(bytes.size(), 0u);
  ASSERT_EQ(bytes.size() % 1024, 0u);
  std::vector<int16_t> samples(bytes.size() / 2);
  std::memcpy(samples.data(), bytes.data(), bytes.size());
  const size_t frames = samples.size() / 2;
  // By hand: 0x2000 / 32768 = 0.25 x volume 0 (gain 1) into bin 0 and nothing else; the speaker
  // downmix takes bin 0 to the left channel at 1.0 and scales by 32767, truncating.
  const int16_t heard = static_cast<int16_t>(static_cast<float>(kvfixture::kGameVoiceSample) /
                                             32768.0f * 32767.0f);
  ASSERT_EQ(heard, 8191);
  size_t start = 0;
  while (start < frames && samples[2 * start] == 0 && samples[2 * start + 1] == 0) ++start;
  ASSERT_LT(start, frames) << "the capture is silent";
  EXPECT_EQ(start % kApuFrameSamplesForTest, 0u);
  size_t end = start;
  while (end < frames && samples[2 * end] == heard && samples[2 * end + 1] == 0) ++end;
  const size_t played = end - start;
  // Every frame of the page is heard, the last one included.
  EXPECT_EQ(played, kvfixture::kGameVoiceFrames);
  ASSERT_LT(end, frames) << "no silence after the voice";
  for (size_t i = end; i < frames; ++i) {
    ASSERT_EQ(samples[2 * i], 0) << "frame " << i << " of " << frames << ", voice " << start
                                 << ".." << end;
    ASSERT_EQ(samples[2 * i + 1], 0) << i;
  }
  // The game saw the end's notification: the save's voice line holds status 1.
  EXPECT_EQ(
      installation.root.ReadFile(L"saves\\kestrion\\" + Wide(kvfixture::kSaveBelowSaveFolder))
          .value_or("<no save>"),
      ExpectedSave(BootText(installation)));
}

// A host without any sound device (ALSA's null device gone): the runtime opens no output, the
// APU still renders the game's voice to its end, paced by its clock, and the game saves.
TEST(StartupProgram, WithoutASoundDeviceTheGameRunsSilentAndHearsItsVoiceEnd) {
  FixtureInstallation installation;
  MakeInstallation(&installation, true);
  ASSERT_TRUE(installation.ready);
  std::vector<EnvChange> env = RunEnvironment(installation);
  env.push_back({"ALSA_CONFIG_PATH", std::nullopt});
  const ChildResult run = RunProgramInHostEnvironment(
      RuntimeProgramPath(), {installation.gameFolder}, env, installation.workFolder, kRunTimeoutMs);
  ASSERT_TRUE(run.started);
  ASSERT_FALSE(run.timedOut) << Output(run);
  ASSERT_EQ(run.exitCode, 0u) << Output(run);
  const std::string& err = run.standardError;
  EXPECT_TRUE(
      HasLine(err, "[XA2] No audio output device: the APU runs silent, paced by its clock"))
      << err;
  EXPECT_EQ(err.find("[XA2] XAudio2 initialized"), std::string::npos) << err;
  EXPECT_TRUE(HasLine(err, "[APU] Shutdown complete")) << err;
  // The save's voice line holds the end's notification: the voice played through the APU.
  EXPECT_EQ(
      installation.root.ReadFile(L"saves\\kestrion\\" + Wide(kvfixture::kSaveBelowSaveFolder))
          .value_or("<no save>"),
      ExpectedSave(BootText(installation)));
}

TEST(StartupProgram, LoggingOffWritesNothingToStandardStreams) {
  FixtureInstallation installation;
  MakeInstallation(&installation, false);
  ASSERT_TRUE(installation.ready);
  MessageBoxWatcher watcher;
  const ChildResult run =
      RunProgram(RuntimeProgramPath(), {installation.gameFolder}, RunEnvironment(installation),
                 installation.workFolder, kRunTimeoutMs, watcher.StartHook());
  ASSERT_TRUE(run.started);
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitCode, 0u);
  EXPECT_EQ(run.standardOutput, "");
  EXPECT_EQ(run.standardError, "");
  // The game still ran to its end, but no log was kept.
  EXPECT_EQ(installation.root.ReadFile(L"saves\\kestrion\\" + Wide(kvfixture::kSaveBelowSaveFolder))
                .value_or("<no save>"),
            ExpectedSave(BootText(installation)));
  EXPECT_FALSE(FileExists(installation.workFolder + L"\\xbox_kernel.log"));
  EXPECT_FALSE(HoldsLogFile(installation.logFolder));
  ExpectMessageBoxes(watcher, std::nullopt);
}

// Leaves the guest window no home in the child: the fixed low bases are reserved, and above
// 64 GiB one 64 KiB page is reserved every 4 GiB, so no free span of 4 GiB remains anywhere the
// runtime looks. (Reserving everything fails: the platform's own mappings lie in between, and
// more markers would exhaust the host's mapping count.)
bool ReserveGuestWindowCandidates(void* process) {
  const HANDLE target = static_cast<HANDLE>(process);
  for (uint64_t base : {0x10000ull, 0x800000ull, 0x1000000ull, 0x2000000ull, 0x10000000ull}) {
    VirtualAllocEx(target, reinterpret_cast<void*>(base), 0x4000000, MEM_RESERVE, PAGE_NOACCESS);
  }
  SYSTEM_INFO system{};
  GetSystemInfo(&system);
  const uint64_t highest = reinterpret_cast<uint64_t>(system.lpMaximumApplicationAddress);
  int reserved = 0;
  for (uint64_t marker = 64ull << 30; marker < highest; marker += 4ull << 30) {
    if (VirtualAllocEx(target, reinterpret_cast<void*>(marker), 0x10000, MEM_RESERVE,
                       PAGE_NOACCESS) != nullptr) {
      ++reserved;
    }
  }
  return reserved > 0;
}

struct FailureRow {
  const char* name;
  // Changes the installation, the program's arguments and environment, or the child process.
  std::function<void(FixtureInstallation&, std::vector<std::wstring>&, std::vector<EnvChange>&,
                     std::function<bool(void*)>&)>
      arrange;
  uint32_t exitCode;
  std::optional<MessageBoxSeen> box;         // the one message box shown, if any
  std::vector<std::string> presentPrefixes;  // each begins some line of stdout or stderr
  std::vector<std::string> absentPrefixes;   // none begins a line of stdout or stderr
};

TEST(StartupProgram, StartupFailuresEndWithTheirExitCodes) {
  const std::string longFolder = "C:\\" + std::string(250, 'x');
  const MessageBoxSeen digestBox{"Kestrion Velko",
                                 std::string("default.xbe is not the supported retail Kestrion "
                                             "XBE.\nRequired SHA-256:\n") +
                                     host_RetailXbeDigestText()};
  const FailureRow rows[] = {
      {"mod overlay invalid",
       [](FixtureInstallation& installation, std::vector<std::wstring>&,
          std::vector<EnvChange>& env, std::function<bool(void*)>&) {
         env.push_back({"KESTRION_MOD_OVERLAY", Utf8(installation.root.Join(L"none\\mods.idx"))});
       },
       1,
       MessageBoxSeen{"Kestrion",
                      "The selected mod overlay could not be loaded. Launch again from the mod "
                      "selector."},
       {},
       {"===", "Loading XBE:"}},
      {"XBE path does not fit",
       [&](FixtureInstallation&, std::vector<std::wstring>& arguments, std::vector<EnvChange>&,
           std::function<bool(void*)>&) { arguments = {Wide(longFolder)}; },
       1,
       std::nullopt,
       {},
       {"===", "Loading XBE:", "Cannot open XBE:"}},
      {"XBE missing",
       [](FixtureInstallation& installation, std::vector<std::wstring>&, std::vector<EnvChange>&,
          std::function<bool(void*)>&) {
         DeleteFileW((installation.gameFolder + L"\\default.xbe").c_str());
       },
       1,
       kLoadBox,
       {"Game directory:", "Cannot open XBE:"},
       {"XBE loaded:", "Initializing Xbox memory layout..."}},
      {"XBE empty",
       [](FixtureInstallation& installation, std::vector<std::wstring>&, std::vector<EnvChange>&,
          std::function<bool(void*)>&) {
         installation.root.WriteFile(Wide(kvfixture::kGameFolderBelowRoot) + L"\\default.xbe", "");
       },
       1,
       kLoadBox,
       {"Loading XBE:"},
       {"Cannot open XBE:", "XBE loaded:", "Retail XBE SHA-256 verified."}},
      {"XBE one byte changed",
       [](FixtureInstallation& installation, std::vector<std::wstring>&, std::vector<EnvChange>&,
          std::function<bool(void*)>&) {
         const std::wstring relative = Wide(kvfixture::kGameFolderBelowRoot) + L"\\default.xbe";
         std::string image = installation.root.ReadFile(relative).value_or("");
         ASSERT_GT(image.size(), 0x2000u);
         image[0x2000] = static_cast<char>(image[0x2000] ^ 0x01);
         installation.root.WriteFile(relative, image);
       },
       1,
       digestBox,
       {"XBE loaded:"},
       {"Retail XBE SHA-256 verified.", "Initializing Xbox memory layout...",
        "xbox_MemoryLayoutInit:"}},
      {"guest memory layout fails",
       [](FixtureInstallation&, std::vector<std::wstring>&, std::vector<EnvChange>&,
          std::function<bool(void*)>& beforeResume) {
         beforeResume = &ReserveGuestWindowCandidates;
       },
       1,
       MessageBoxSeen{"Velko",
                      "Failed to initialize Xbox memory layout.\n\nCould not map the Xbox virtual "
                      "address range (Windows error "},
       {"Retail XBE SHA-256 verified.", "Initializing Xbox memory layout...",
        "xbox_MemoryLayoutInit: Could not map the Xbox virtual address range"},
       {"Xbox memory mapped.", "Starting game..."}},
  };
  for (const FailureRow& row : rows) {
    SCOPED_TRACE(row.name);
    FixtureInstallation installation;
    MakeInstallation(&installation, true);
    ASSERT_TRUE(installation.ready);
    std::vector<std::wstring> arguments = {installation.gameFolder};
    std::vector<EnvChange> env = RunEnvironment(installation);
    std::function<bool(void*)> beforeResume;
    row.arrange(installation, arguments, env, beforeResume);
    MessageBoxWatcher watcher;
    const ChildResult run =
        RunProgram(RuntimeProgramPath(), arguments, env, installation.workFolder, kRunTimeoutMs,
                   watcher.StartHook(beforeResume));
    ASSERT_TRUE(run.started);
    ASSERT_FALSE(run.timedOut) << Output(run);
    EXPECT_EQ(run.exitCode, row.exitCode) << Output(run);
    const std::string both = run.standardOutput + "\n" + run.standardError;
    for (const std::string& prefix : row.presentPrefixes) {
      EXPECT_TRUE(HasLineStartingWith(both, prefix)) << prefix << "\n" << Output(run);
    }
    for (const std::string& prefix : row.absentPrefixes) {
      EXPECT_FALSE(HasLineStartingWith(both, prefix)) << prefix << "\n" << Output(run);
    }
    EXPECT_FALSE(FileExists(installation.saveFile));
    ExpectMessageBoxes(watcher, row.box);
  }
}

TEST(StartupProgram, GameDirectoryNamedWithoutXbeStillBecomesTheGameFolder) {
  FixtureInstallation installation;
  MakeInstallation(&installation, true);
  ASSERT_TRUE(installation.ready);
  const std::wstring empty = installation.root.Join(L"not-a-game");
  ASSERT_TRUE(installation.root.WriteFile(L"not-a-game\\readme.txt", "x"));
  MessageBoxWatcher watcher;
  const ChildResult run = RunProgram(RuntimeProgramPath(), {empty}, RunEnvironment(installation),
                                     installation.workFolder, kRunTimeoutMs, watcher.StartHook());
  ASSERT_TRUE(run.started);
  ASSERT_FALSE(run.timedOut) << Output(run);
  EXPECT_EQ(run.exitCode, 1u) << Output(run);
  ExpectMessageBoxes(watcher, kLoadBox);
  EXPECT_TRUE(HasLine(run.standardOutput, "Game directory: " + Utf8(empty)));
  EXPECT_TRUE(HasLine(run.standardError, "Cannot open XBE: " + Utf8(empty) + "\\default.xbe"));
}

// Waits up to `milliseconds` for a file to appear.
std::optional<std::string> AwaitFile(const TempFolder& folder, const std::wstring& relative,
                                     uint32_t milliseconds) {
  for (uint32_t waited = 0;; waited += 100) {
    std::optional<std::string> content = folder.ReadFile(relative);
    if (content.has_value() || waited >= milliseconds) return content;
    Sleep(100);
  }
}

enum class ModsContent { Subfolder, FileOnly };

struct HandOffRow {
  const char* name;
  ModsContent mods;
  bool selectorPresent;
  std::vector<EnvChange> extraEnv;
  uint32_t exitCode;
  bool selectorStarts;  // otherwise the game runs (or, without a selector, start-up fails)
};

TEST(StartupProgram, ModSelectorHandOff) {
  const HandOffRow rows[] = {
      {"mods subfolder starts the selector", ModsContent::Subfolder, true, {}, 0, true},
      {"only files in mods start the game", ModsContent::FileOnly, true, {}, 0, false},
      {"bootstrapped run starts the game",
       ModsContent::Subfolder,
       true,
       {{"KESTRION_MOD_BOOTSTRAPPED", "1"}},
       0,
       false},
      {"isolated test run starts the game",
       ModsContent::Subfolder,
       true,
       {{"KESTRION_TEST_ISOLATE_INPUT", "0"}},
       0,
       false},
      {"selector missing", ModsContent::Subfolder, false, {}, 1, false},
  };
  for (const HandOffRow& row : rows) {
    SCOPED_TRACE(row.name);
    FixtureInstallation installation;
    MakeInstallation(&installation, true);
    ASSERT_TRUE(installation.ready);
    const std::wstring app = installation.root.Join(L"app");
    const std::wstring program = app + L"\\kestrion_velko.exe";
    ASSERT_TRUE(CopyFileTo(RuntimeProgramPath(), program));
    if (row.selectorPresent) {
      ASSERT_TRUE(CopyFileTo(SelectorStandInPath(), app + L"\\Kestrion Ashbound.exe"));
    }
    if (row.mods == ModsContent::Subfolder) {
      ASSERT_TRUE(installation.root.WriteFile(L"app\\mods\\Harbour Lights\\mod.ini", "[Mod]\r\n"));
    } else {
      ASSERT_TRUE(installation.root.WriteFile(L"app\\mods\\notes.txt", "no mods yet"));
    }
    std::vector<EnvChange> env = RunEnvironment(installation);
    env.insert(env.end(), row.extraEnv.begin(), row.extraEnv.end());
    MessageBoxWatcher watcher;
    const ChildResult run = RunProgram(program, {installation.gameFolder}, env,
                                       installation.workFolder, kRunTimeoutMs, watcher.StartHook());
    ASSERT_TRUE(run.started);
    ASSERT_FALSE(run.timedOut) << Output(run);
    EXPECT_EQ(run.exitCode, row.exitCode) << Output(run);
    const std::optional<std::string> marker =
        AwaitFile(installation.root, L"app\\selector-started.txt", row.selectorStarts ? 20000 : 0);
    if (row.selectorStarts) {
      // Started from the program's folder with its quoted path, before any game file was read.
      EXPECT_EQ(marker.value_or("<not started>"), "\"" + Utf8(app) + "\\Kestrion Ashbound.exe\"");
      EXPECT_EQ(run.standardOutput, "");
      EXPECT_FALSE(FileExists(installation.saveFile));
    } else {
      EXPECT_FALSE(marker.has_value());
      EXPECT_EQ(FileExists(installation.saveFile), row.exitCode == 0) << Output(run);
    }
    ExpectMessageBoxes(watcher, row.selectorPresent
                                    ? std::nullopt
                                    : std::optional<MessageBoxSeen>(MessageBoxSeen{
                                          "Kestrion",
                                          "The mod selector could not start. Keep Kestrion "
                                          "Ashbound.exe alongside the game executable."}));
  }
}

struct SearchRow {
  int depth;  // folders between the installation root and the program folder
  bool found;
};

TEST(StartupProgram, GameFolderSearchWalksUpFromTheProgramFolder) {
  const SearchRow rows[] = {{3, true}, {7, true}, {8, false}};
  for (const SearchRow& row : rows) {
    SCOPED_TRACE(row.depth);
    FixtureInstallation installation;
    MakeInstallation(&installation, true);
    ASSERT_TRUE(installation.ready);
    std::wstring programFolder = installation.root.Path();
    for (int level = 0; level < row.depth; ++level) {
      programFolder += L"\\level" + std::to_wstring(level);
    }
    const std::wstring program = programFolder + L"\\kestrion_velko.exe";
    ASSERT_TRUE(CopyFileTo(RuntimeProgramPath(), program));
    MessageBoxWatcher watcher;
    const ChildResult run = RunProgram(program, {}, RunEnvironment(installation),
                                       installation.workFolder, kRunTimeoutMs, watcher.StartHook());
    ASSERT_TRUE(run.started);
    ASSERT_FALSE(run.timedOut) << Output(run);
    if (row.found) {
      EXPECT_EQ(run.exitCode, 0u) << Output(run);
      EXPECT_TRUE(HasLine(run.standardOutput, "Game directory: " + Utf8(installation.gameFolder)))
          << Output(run);
      // The save folder is "saves\kestrion" two levels above the game folder.
      EXPECT_TRUE(FileExists(installation.saveFile)) << Output(run);
    } else {
      EXPECT_EQ(run.exitCode, 1u) << Output(run);
      EXPECT_TRUE(HasLine(run.standardOutput, "Game directory: game_files\\kestrion-retail"));
      EXPECT_FALSE(FileExists(installation.saveFile));
    }
    ExpectMessageBoxes(watcher, row.found ? std::nullopt : std::optional<MessageBoxSeen>(kLoadBox));
  }
}

}  // namespace
}  // namespace kvtest

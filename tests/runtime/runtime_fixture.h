// Helpers of the runtime program's tests: where the program, the selector stand-in and the
// fixture game are, copies of the fixture game laid out as an installation, and the environment
// every run of the program starts from.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/testbench.h"

namespace kvtest {

// Full paths of the runtime program, the selector stand-in and the fixture game folder.
std::wstring RuntimeProgramPath();
std::wstring SelectorStandInPath();
std::wstring FixtureGamePath();

// Copies a folder tree of plain files and folders (the fixture game has no links).
bool CopyTree(const std::wstring& from, const std::wstring& to);
// Copies one file, creating the folders above it.
bool CopyFileTo(const std::wstring& from, const std::wstring& to);

// An installation in a fresh temporary folder: the fixture game below
// "game_files\kestrion-retail", and empty "config", "work" and "logs" folders.
struct FixtureInstallation {
  TempFolder root;
  std::wstring gameFolder;    // root\game_files\kestrion-retail
  std::wstring configFolder;  // KESTRION_CONFIG_ROOT of the run
  std::wstring workFolder;    // the run's working folder
  std::wstring logFolder;     // KESTRION_PREVIEW_LOG_DIR of the run
  std::wstring saveFile;      // where the fixture game's save lands (save folder derived)
  bool ready = false;
};
// Lays out the installation; `logging` writes developer.ini with logging = 1.
void MakeInstallation(FixtureInstallation* installation, bool logging);

// Lays out the installation with a boot file that puts the fixture game in its pad mode.
void MakePadModeInstallation(FixtureInstallation* installation);
// The pad mode's save: one line a changed pad record ("<no save>" when there is none).
std::string PadSave(const FixtureInstallation& installation);

// The environment of a run: none of the runtime's own variables, and the installation's
// configuration and log folders.
std::vector<EnvChange> RunEnvironment(const FixtureInstallation& installation);

// The save file the fixture game writes after reading `bootText`.
std::string ExpectedSave(const std::string& bootText);

// A run's exit code and both streams, for failure messages.
std::string DescribeRun(const ChildResult& run);

// True when one captured line equals `line`.
bool HasLine(const std::string& output, const std::string& line);
// True when a captured line begins with `prefix`.
bool HasLineStartingWith(const std::string& output, const std::string& prefix);

// One message box a program showed: its caption and the texts of its static controls.
struct MessageBoxSeen {
  std::string caption;
  std::string text;
};

// Watches the message boxes of one child and answers each with OK, as a user would; boxes need
// a desktop (under Wine the test run's display), without one they return at once by themselves.
class MessageBoxWatcher {
 public:
  MessageBoxWatcher() = default;
  ~MessageBoxWatcher();
  MessageBoxWatcher(const MessageBoxWatcher&) = delete;
  MessageBoxWatcher& operator=(const MessageBoxWatcher&) = delete;

  // A RunProgram start hook: runs `first` (when given), then starts watching the process.
  std::function<bool(void* process)> StartHook(std::function<bool(void*)> first = {});
  // The boxes answered so far, in order.
  std::vector<MessageBoxSeen> Seen();

 private:
  void Watch();

  uint32_t processId_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<MessageBoxSeen> seen_;
  std::vector<void*> answered_;
};

// True when message boxes of a child can show (and so can be watched): a Windows desktop, or a
// display under Wine.
bool MessageBoxesCanShow();

}  // namespace kvtest

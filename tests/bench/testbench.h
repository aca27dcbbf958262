// The test bench shared by every test program: child cases run in their own process, captured
// output, and temporary folders that are removed without following directory links.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kvtest {

// A child case is a function of the test program that runs alone in a fresh process, for what
// is read once per process (switches) or ends the process (exit codes). Its return value is the
// process exit code.
using ChildCase = int (*)();

// Registers a child case under a name; used through KV_CHILD_CASE.
bool RegisterChildCase(const char* name, ChildCase body);

// Runs the registered child case at once when the process was started for it (the shared main
// calls this); returns false when this is not a child process.
bool RunChildCaseIfRequested(int argc, char** argv, int* exitCode);

#define KV_CHILD_CASE(name)                                    \
  static int kvChildCase_##name();                             \
  static const bool kvChildCaseRegistered_##name =             \
      ::kvtest::RegisterChildCase(#name, &kvChildCase_##name); \
  static int kvChildCase_##name()

#ifdef _WIN32
// One environment change for a child: a value, or std::nullopt to remove the variable.
using EnvChange = std::pair<std::string, std::optional<std::string>>;

struct ChildResult {
  bool started = false;   // false when the process could not be created
  bool timedOut = false;  // killed after the time limit
  // GetLastError of the last failed CreateProcessW (0 when the process started), and the
  // number of attempts: a start that fails with ERROR_INTERNAL_ERROR (1359, Wine could not map
  // the new process's shared user data under load) is tried once more.
  uint32_t startError = 0;
  uint32_t starts = 0;
  uint32_t exitCode = 0;  // full 32-bit exit code (exception codes included)
  std::string standardOutput;
  std::string standardError;
};

// Starts this test program again for the named child case, with the environment changed as
// given (and the working folder, when not empty), waits for it and captures both streams.
ChildResult RunChild(const std::string& caseName, const std::vector<EnvChange>& env = {},
                     const std::wstring& workingFolder = L"", uint32_t timeoutMs = 60000);

// Runs another program the same way: its arguments are quoted onto the command line after the
// program's path. When `beforeResume` is given, the process is created suspended and the hook
// runs with its process handle before the first thread resumes (false from the hook ends the
// process at once and the result is not started).
ChildResult RunProgram(const std::wstring& program, const std::vector<std::wstring>& arguments,
                       const std::vector<EnvChange>& env = {},
                       const std::wstring& workingFolder = L"", uint32_t timeoutMs = 60000,
                       const std::function<bool(void* process)>& beforeResume = {});

// Under Wine a Windows child inherits this process's host (Unix) environment whatever block it is
// given; only a host program takes its environment from the block. This runs `program` (a
// Windows program, or this test program when empty) through the host shell with the block's
// environment, so a change of a variable the host's libraries read (ALSA's configuration, say)
// reaches it. The child's exit code comes back as a last line of standard output, which is
// removed again. Not started (started false) where there is no host shell.
ChildResult RunProgramInHostEnvironment(const std::wstring& program,
                                        const std::vector<std::wstring>& arguments,
                                        const std::vector<EnvChange>& env = {},
                                        const std::wstring& workingFolder = L"",
                                        uint32_t timeoutMs = 60000);

// Test programs run side by side share one desktop: a test that needs a window of its own (or of
// its child) in front holds this turn, a mutex shared by every test program, for its duration.
// Under CTest such cases are named by kv_test's FOREGROUND and run under one resource lock, so
// the turn is free when they start; the mutex still orders programs started by hand.
class ForegroundTurn {
 public:
  ForegroundTurn();
  ~ForegroundTurn();
  ForegroundTurn(const ForegroundTurn&) = delete;
  ForegroundTurn& operator=(const ForegroundTurn&) = delete;

 private:
  void* mutex_;
};

// Sends one key press (down) or release with SendInput and waits up to a second until the
// asynchronous key state shows it, pumping this thread's messages meanwhile.
void SendKey(uint16_t virtualKey, bool down);

// Makes the next `count` process starts of RunChild and RunProgram fail with `error` without
// starting anything (for tests of the retry).
void FailNextStartsForTest(uint32_t count, uint32_t error);

// A fresh, empty folder under the temporary folder, removed with everything in it at the end of
// its scope. Removal never follows a directory link: the link itself is removed.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::wstring& Path() const { return path_; }
  // Path of a name inside the folder (forward or back slashes both accepted).
  std::wstring Join(const std::wstring& relative) const;
  // Writes a file (creating its folders); returns false on failure.
  bool WriteFile(const std::wstring& relative, const std::string& bytes) const;
  // Reads a whole file; std::nullopt when it cannot be read.
  std::optional<std::string> ReadFile(const std::wstring& relative) const;

 private:
  std::wstring path_;
};

// Removes a folder tree without following directory links; returns false if anything stayed.
bool RemoveTree(const std::wstring& path);

// Creates a directory link; false when links are not available on this host.
bool MakeDirectoryLink(const std::wstring& link, const std::wstring& target);

// Creates a link to a file (Wine shows it as a plain file); false when links are not available.
bool MakeFileLink(const std::wstring& link, const std::wstring& target);

// Under Wine: creates a file of that exact name in a folder with the host's own tools (for
// names Windows cannot create) and waits until `created` holds; false elsewhere.
bool MakeHostFile(const std::wstring& folder, const std::string& name,
                  const std::function<bool()>& created);

// True under Wine, whose file system cannot remove a link to a folder that holds entries.
bool RunningUnderWine();

// Wine's host path of a Windows path, through its own kernel32 export; empty elsewhere.
std::string HostPath(const std::wstring& path);

// Under Wine: runs a host program (its host path) with arguments quoted for Wine's
// command-line split; false when it could not be started.
bool RunHostProgram(const std::wstring& program, const std::vector<std::string>& arguments);

// Waits up to two seconds until `ready` holds: the handle of a host process may signal before
// the process is done.
bool Eventually(const std::function<bool()>& ready);

// The lines of captured output, without their "\r\n" or "\n" endings.
std::vector<std::string> Lines(const std::string& text);

// UTF-8 <-> UTF-16 for test messages and paths.
std::string Utf8(const std::wstring& text);
std::wstring Wide(const std::string& text);
#endif

}  // namespace kvtest

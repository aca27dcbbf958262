// Helpers of the runtime program's tests (see runtime_fixture.h).
#include "tests/runtime/runtime_fixture.h"

#include <windows.h>

#include <cstdio>

#include "tests/fixtures/game/fixture_game.h"

namespace kvtest {
namespace {

// The folder comes back without a trailing backslash. Building paths from it keeps them
// independent of the working folder the tests are started in.
std::wstring ThisProgramFolder() {
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring folder(path, length);
  return folder.substr(0, folder.rfind(L'\\'));
}

std::wstring FullPath(const std::wstring& path) {
  wchar_t full[MAX_PATH];
  const DWORD length = GetFullPathNameW(path.c_str(), MAX_PATH, full, nullptr);
  // On success the length excludes the terminator; a result of MAX_PATH or more is the size needed
  // and nothing usable was written, so the path is returned as given.
  return length > 0 && length < MAX_PATH ? std::wstring(full, length) : path;
}

// Tries the deepest folder first and climbs only when that fails. With just C:\a present, C:\a\b\c
// fails, the recursive call creates C:\a\b, and the second attempt then creates c.
bool MakeFolders(const std::wstring& folder) {
  if (CreateDirectoryW(folder.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS) {
    return true;
  }
  const size_t cut = folder.rfind(L'\\');
  // Ends the recursion at the drive: in "C:\a" the last backslash is at index 2, so a bare "C:" is
  // never tried.
  if (cut == std::wstring::npos || cut < 3) return false;
  return MakeFolders(folder.substr(0, cut)) && CreateDirectoryW(folder.c_str(), nullptr);
}

}  // namespace

std::wstring RuntimeProgramPath() {
  return FullPath(ThisProgramFolder() + L"\\" + KV_TEST_RUNTIME_PROGRAM);
}
std::wstring SelectorStandInPath() {
  return FullPath(ThisProgramFolder() + L"\\" + KV_TEST_SELECTOR_STAND_IN);
}
std::wstring FixtureGamePath() {
  return FullPath(ThisProgramFolder() + L"\\" + KV_TEST_FIXTURE_GAME);
}

// An existing target is overwritten. A target without a backslash has no folder to create and goes
// straight to the copy.
bool CopyFileTo(const std::wstring& from, const std::wstring& to) {
  const size_t cut = to.rfind(L'\\');
  if (cut != std::wstring::npos && !MakeFolders(to.substr(0, cut))) return false;
  return CopyFileW(from.c_str(), to.c_str(), FALSE) != 0;
}

// One failed entry does not end the copy: the rest is still attempted and the result is false.
// Only a target folder that can't be made or a failed search returns early.
bool CopyTree(const std::wstring& from, const std::wstring& to) {
  if (!MakeFolders(to)) return false;
  WIN32_FIND_DATAW entry;
  HANDLE search = FindFirstFileW((from + L"\\*").c_str(), &entry);
  if (search == INVALID_HANDLE_VALUE) return false;
  bool ok = true;
  do {
    const std::wstring name = entry.cFileName;
    // In a do-while loop, continue jumps to the condition, so FindNextFileW still advances.
    if (name == L"." || name == L"..") continue;
    // Tested before the directory flag, because a link to a folder carries both attributes and
    // would otherwise be descended into.
    if (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      ok = false;  // never follow a link
    } else if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      // The call stands before "&& ok" so that it still runs after an earlier failure.
      ok = CopyTree(from + L"\\" + name, to + L"\\" + name) && ok;
    } else {
      ok = CopyFileW((from + L"\\" + name).c_str(), (to + L"\\" + name).c_str(), FALSE) && ok;
    }
  } while (FindNextFileW(search, &entry));
  FindClose(search);
  return ok;
}

void MakeInstallation(FixtureInstallation* installation, bool logging) {
  TempFolder& root = installation->root;
  installation->gameFolder = root.Join(Wide(kvfixture::kGameFolderBelowRoot));
  installation->configFolder = root.Join(L"config");
  installation->workFolder = root.Join(L"work");
  installation->logFolder = root.Join(L"logs");
  installation->saveFile = root.Join(L"saves\\kestrion\\" + Wide(kvfixture::kSaveBelowSaveFolder));
  // The chain stops at the first failure and leaves ready false, which callers check before a run.
  // The save file's path is only worked out here; nothing is created there, so its existence later
  // shows that the game saved.
  installation->ready =
      CopyTree(FixtureGamePath(), installation->gameFolder) &&
      MakeFolders(installation->configFolder) && MakeFolders(installation->workFolder) &&
      MakeFolders(installation->logFolder) &&
      (!logging || root.WriteFile(L"config\\developer.ini", "[Developer]\r\nlogging=1\r\n"));
}

// An entry with nullopt removes the variable, so settings of the calling shell don't leak into a
// run. Tests append their own entries after these, even for a name already listed.
std::vector<EnvChange> RunEnvironment(const FixtureInstallation& installation) {
  return {
      {"KESTRION_GAME_DIR", std::nullopt},
      {"KESTRION_SAVE_DIR", std::nullopt},
      {"KESTRION_MOD_OVERLAY", std::nullopt},
      {"KESTRION_MOD_CACHE", std::nullopt},
      {"KESTRION_MOD_BOOTSTRAPPED", std::nullopt},
      {"KESTRION_TEST_ISOLATE_INPUT", std::nullopt},
      {"KESTRION_TEST_SAVE_DIR", std::nullopt},
      {"KESTRION_DIAGNOSTIC_BUFFERED_LOGS", std::nullopt},
      {"KESTRION_CONFIG_ROOT", Utf8(installation.configFolder)},
      {"KESTRION_PREVIEW_LOG_DIR", Utf8(installation.logFolder)},
      {"KESTRION_HIDE_WINDOW", "1"},
  };
}

// Rebuilds the save from the fixture's own formats and constants: header, GPU part, voice part,
// then the boot text unchanged. The header's last value, 1, is the worker thread's single run.
std::string ExpectedSave(const std::string& bootText) {
  const uint32_t length = static_cast<uint32_t>(bootText.size());
  char header[96];
  std::snprintf(header, sizeof header, kvfixture::kSaveHeaderFormat, length,
                kvfixture::BootFileSum(bootText.data(), length), 1u);
  char gpu[64];
  std::snprintf(gpu, sizeof gpu, kvfixture::kSaveGpuFormat, kvfixture::kGpuIdentity,
                kvfixture::kGpuSemaphoreValue);
  char voice[64];
  std::snprintf(voice, sizeof voice, kvfixture::kSaveVoiceFormat, kvfixture::kGameVoice,
                kvfixture::kGameVoiceState, kvfixture::kGameVoiceNotify);
  return header + std::string(gpu) + voice + bootText;
}

bool HasLine(const std::string& output, const std::string& line) {
  for (const std::string& candidate : Lines(output)) {
    if (candidate == line) return true;
  }
  return false;
}

bool HasLineStartingWith(const std::string& output, const std::string& prefix) {
  for (const std::string& candidate : Lines(output)) {
    // A candidate shorter than the prefix compares unequal, so it needs no length check.
    if (candidate.compare(0, prefix.size(), prefix) == 0) return true;
  }
  return false;
}

// The thread uses this object's members, so it must be joined before they are destroyed. The wait
// lasts until the current pass and its 50 ms sleep end; without a started hook there is nothing to
// join.
MessageBoxWatcher::~MessageBoxWatcher() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

// The hook captures this, so the watcher must outlive the run. Use one watcher per run: assigning
// to thread_ while it is still joinable would terminate the program.
std::function<bool(void*)> MessageBoxWatcher::StartHook(std::function<bool(void*)> first) {
  return [this, first](void* process) {
    if (first && !first(process)) return false;
    // Set before the thread is created, so Watch can read it without the lock.
    processId_ = GetProcessId(static_cast<HANDLE>(process));
    thread_ = std::thread(&MessageBoxWatcher::Watch, this);
    return true;
  };
}

// Returns a copy made under the lock, since Watch may be appending at the same time.
std::vector<MessageBoxSeen> MessageBoxWatcher::Seen() {
  std::lock_guard<std::mutex> lock(mutex_);
  return seen_;
}

namespace {

struct WindowSearch {
  DWORD processId;
  std::vector<HWND> dialogs;
};

BOOL CALLBACK CollectDialog(HWND window, LPARAM parameter) {
  auto* search = reinterpret_cast<WindowSearch*>(parameter);
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  wchar_t className[64];
  // "#32770" is the system's dialog class, which message boxes use.
  if (owner == search->processId && IsWindowVisible(window) &&
      GetClassNameW(window, className, 64) > 0 && std::wstring(className) == L"#32770") {
    search->dialogs.push_back(window);
  }
  return TRUE;
}

// Joins the texts of several controls with newlines. Controls without text, such as a box's icon,
// add nothing.
BOOL CALLBACK CollectStaticText(HWND window, LPARAM parameter) {
  wchar_t className[64];
  if (GetClassNameW(window, className, 64) > 0 && _wcsicmp(className, L"Static") == 0) {
    wchar_t text[1024];
    const int length = GetWindowTextW(window, text, 1024);
    if (length > 0) {
      auto* collected = reinterpret_cast<std::wstring*>(parameter);
      if (!collected->empty()) collected->push_back(L'\n');
      collected->append(text, static_cast<size_t>(length));
    }
  }
  return TRUE;
}

}  // namespace

void MessageBoxWatcher::Watch() {
  while (!stop_) {
    WindowSearch search{processId_, {}};
    EnumWindows(&CollectDialog, reinterpret_cast<LPARAM>(&search));
    for (HWND dialog : search.dialogs) {
      std::lock_guard<std::mutex> lock(mutex_);
      bool known = false;
      // A box can still be listed in the next pass, because the posted click is handled later;
      // remembering its handle keeps it from being recorded twice.
      for (void* answered : answered_) known = known || answered == dialog;
      if (known) continue;
      wchar_t caption[256];
      const int length = GetWindowTextW(dialog, caption, 256);
      std::wstring text;
      EnumChildWindows(dialog, &CollectStaticText, reinterpret_cast<LPARAM>(&text));
      // Recorded before OK is posted, so a child that exits as soon as its box closes can't get
      // ahead of the entry.
      seen_.push_back({Utf8(std::wstring(caption, length > 0 ? length : 0)), Utf8(text)});
      answered_.push_back(dialog);
      PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    }
    Sleep(50);
  }
}

bool MessageBoxesCanShow() {
  if (!RunningUnderWine()) return true;
  wchar_t display[64];
  // The length is 0 when DISPLAY is unset or empty, and either means there is no display.
  const DWORD length = GetEnvironmentVariableW(L"DISPLAY", display, 64);
  return length > 0 && length < 64;
}

std::string DescribeRun(const ChildResult& run) {
  return "exit code " + std::to_string(run.exitCode) + "\nstdout:\n" + run.standardOutput +
         "\nstderr:\n" + run.standardError;
}

}  // namespace kvtest

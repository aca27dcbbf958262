// The installation: an exclusive lock beside the game folder, the outside extractor unpacking the
// disc image into a staging folder, full validation of the staged copy, the install marker, and
// the commit that moves any old game folder aside and renames the staging folder into place.
// Nothing in the game folder changes until the staged copy has passed full validation.
#include "setup/setup.h"
#include "setup/setup_local.h"
#include "setup/modlib/modlib.h"

#include <commdlg.h>

#include <algorithm>
#include <cwchar>
#include <string>
#include <vector>

#include "kv_release_constants.h"

SetupState g_setupState;

namespace {

constexpr size_t kCommandLineCapacity = 98304;
constexpr DWORD kExtractorPollMs = 200;
constexpr DWORD kCancelledExitCode = ERROR_CANCELLED;  // 1223
constexpr SIZE_T kWorkerStackReserve = 8 * 1024 * 1024;
// The staging folder is walked for the bytes that have arrived at most this often.
constexpr ULONGLONG kStagedWalkPeriodMs = 500;

bool MoveFolderWriteThrough(const wchar_t* from, const wchar_t* to) {
  return MoveFileExW(from, to, MOVEFILE_WRITE_THROUGH) != 0;
}

SetupFolderMove g_folderMove = MoveFolderWriteThrough;

LONG InstallState() {
  return InterlockedCompareExchange(&g_setupState.install_state, 0, 0);
}

void PostToWindow(UINT message, WPARAM wParam) {
  if (g_setupFolders.window != nullptr) PostMessageW(g_setupFolders.window, message, wParam, 0);
}

void SetError(const wchar_t* text) {
  const size_t length = std::wcslen(text);
  const size_t kept = length < kSetupMessageCapacity ? length : kSetupMessageCapacity - 1;
  std::wmemcpy(g_setupState.error_text, text, kept);
  g_setupState.error_text[kept] = 0;
}

// game folder + ".invalid-YYYYMMDD-HHMMSS" in local time.
std::wstring MovedAsideName(const std::wstring& gameFolder) {
  SYSTEMTIME now;
  GetLocalTime(&now);
  wchar_t stamp[32];
  std::swprintf(stamp, 32, L".invalid-%04u%02u%02u-%02u%02u%02u", unsigned{now.wYear},
                unsigned{now.wMonth}, unsigned{now.wDay}, unsigned{now.wHour},
                unsigned{now.wMinute}, unsigned{now.wSecond});
  return gameFolder + stamp;
}

// The worker's steps up to the activation; returns with error_text set on the first failure, or
// with succeeded set. `lockTaken` tells the clean-up whether the staging folder is ours.
void RunInstallSteps(HANDLE* lock, bool* lockTaken) {
  const SetupFolders& folders = g_setupFolders;
  wchar_t message[kSetupMessageCapacity];

  const std::wstring extractor = folders.program + L"\\tools\\xdvdfs.exe";
  if (!setup_IsNonEmptyFile(extractor.c_str())) {
    SetError(L"The bundled xdvdfs extractor is missing from this distribution.");
    return;
  }
  const size_t cut = folders.staging.rfind(L'\\');
  const std::wstring parent = folders.staging.substr(0, cut == std::wstring::npos ? 0 : cut);
  if (parent.empty() || !setup_CreateFolderPath(parent.c_str())) {
    SetError(L"The installation directory could not be created.");
    return;
  }
  const std::wstring lockPath = parent + L"\\.kestrion-install.lock";
  if (lockPath.size() > kSetupPathMaxLength) {
    SetError(L"The installation directory could not be created.");
    return;
  }
  // A link planted at the lock's name is opened itself: delete-on-close must never reach the
  // file a link points at.
  *lock = CreateFileW(
      lockPath.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
      FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (*lock == INVALID_HANDLE_VALUE) {
    SetError(L"Another installation is already running here, or this folder is not writable.");
    return;
  }
  *lockTaken = true;

  if (!setup_DeleteTree(folders.staging.c_str())) {
    SetError(L"The staging directory could not be created beside the game.");
    return;
  }
  DWORD exitCode = 1;
  if (!setup_RunExtractor(extractor, g_setupState.image_path, folders.staging, &exitCode) ||
      exitCode != 0) {
    std::swprintf(message, kSetupMessageCapacity, L"ISO extraction failed (exit code %lu).",
                  static_cast<unsigned long>(exitCode));
    SetError(message);
    return;
  }

  PostToWindow(kSetupMessageProgress, 92);
  wchar_t reason[kSetupMessageCapacity];
  if (!setup_ValidateGameFiles(folders.staging.c_str(), false, reason, kSetupMessageCapacity)) {
    std::swprintf(message, kSetupMessageCapacity,
                  L"The selected ISO is not a supported complete retail image.\r\n\r\n%ls", reason);
    SetError(message);
    return;
  }
  // The commit: from here on a cancel request is refused. Without a window the state is 0,
  // which lets the commit go on as well.
  if (InterlockedCompareExchange(&g_setupState.install_state, kInstallCommitting,
                                 kInstallRunning) == kInstallCancelRequested) {
    return;
  }

  PostToWindow(kSetupMessageProgress, 96);
  if (!setup_WriteInstallMarker(folders.staging.c_str())) {
    SetError(L"The completed installation could not be marked valid.");
    return;
  }
  PostToWindow(kSetupMessageProgress, 98);
  std::wstring movedAside;
  if (setup_IsFolder(folders.game)) {
    movedAside = MovedAsideName(folders.game);
    if (movedAside.size() > kSetupPathMaxLength ||
        !g_folderMove(folders.game.c_str(), movedAside.c_str())) {
      SetError(L"The incomplete old installation could not be moved aside.");
      return;
    }
  }
  if (!g_folderMove(folders.staging.c_str(), folders.game.c_str())) {
    // The old game folder goes back before the staging copy is removed: a failed activation
    // never leaves the user without a game folder.
    if (!movedAside.empty()) g_folderMove(movedAside.c_str(), folders.game.c_str());
    SetError(L"The verified game files could not be activated.");
    return;
  }
  PostToWindow(kSetupMessageProgress, 100);
  g_setupState.succeeded = 1;
  SetError(L"");
}

}  // namespace

SetupFolderMove setup_SetFolderMove(SetupFolderMove move) {
  const SetupFolderMove previous = g_folderMove;
  g_folderMove = move != nullptr ? move : MoveFolderWriteThrough;
  return previous;
}

std::wstring setup_QuoteArgument(const std::wstring& argument) {
  return modsel_QuoteArgument(argument);
}

uint32_t setup_ExtractionPercent(uint64_t bytesWritten, uint64_t expectedByteTotal) {
  if (expectedByteTotal == 0) return 5;
  if (bytesWritten >= expectedByteTotal) return 90;
  // bytesWritten < expectedByteTotal; the product fits unless the total is beyond 2^57 bytes.
  const uint64_t scaled = bytesWritten <= UINT64_MAX / 85 ? bytesWritten * 85 / expectedByteTotal
                                                          : bytesWritten / (expectedByteTotal / 85);
  return static_cast<uint32_t>(5 + (scaled < 85 ? scaled : 85));
}

bool setup_StagedBytes(const std::wstring& folder, uint64_t* bytes) {
  *bytes = 0;
  // Sizes as the listing reports them: nothing is opened, so a file the extractor is writing is
  // neither locked nor followed, and a link counts as nothing.
  std::vector<std::wstring> folders{folder};
  size_t entries = 0;
  while (!folders.empty()) {
    const std::wstring current = std::move(folders.back());
    folders.pop_back();
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileExW((current + L"\\*").c_str(), FindExInfoBasic, &data,
                                   FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (find == INVALID_HANDLE_VALUE) {
      if (current == folder) return false;
      continue;  // a folder the extractor has not finished creating
    }
    do {
      if (setup_IsDotEntry(data.cFileName)) continue;
      if (++entries > kSetupStagedWalkEntries) {
        FindClose(find);
        return true;
      }
      if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) continue;
      if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        if (current.size() + std::wcslen(data.cFileName) + 1 < kSetupPathMaxLength) {
          folders.push_back(current + L"\\" + data.cFileName);
        }
      } else {
        *bytes += (uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
      }
    } while (FindNextFileW(find, &data));
    FindClose(find);
  }
  return true;
}

namespace {

// A job that ends the extractor (and anything it starts) when its last handle closes: also when
// this program is killed, the extractor does not go on writing into the staging folder.
HANDLE CreateKillOnCloseJob() {
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr) return nullptr;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    CloseHandle(job);
    return nullptr;
  }
  return job;
}

// Ends the extractor with `exitCode` and waits for it; the job takes its children along.
void EndExtractor(HANDLE job, HANDLE process, DWORD exitCode) {
  if (job == nullptr || !TerminateJobObject(job, exitCode)) TerminateProcess(process, exitCode);
  WaitForSingleObject(process, INFINITE);
}

}  // namespace

bool setup_RunExtractor(const std::wstring& extractor, const std::wstring& image,
                        const std::wstring& staging, DWORD* exitCode) {
  *exitCode = 1;
  std::wstring commandLine = setup_QuoteArgument(extractor) + L" unpack " +
                             setup_QuoteArgument(image) + L" " + setup_QuoteArgument(staging);
  if (commandLine.size() >= kCommandLineCapacity) return false;
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  // Started suspended so that it runs only once it is in the job.
  if (!CreateProcessW(extractor.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                      CREATE_NO_WINDOW | CREATE_SUSPENDED, nullptr, g_setupFolders.program.c_str(),
                      &startup, &process)) {
    return false;
  }
  HANDLE job = CreateKillOnCloseJob();
  if (job != nullptr && !AssignProcessToJobObject(job, process.hProcess)) {
    // A job this program runs in that refuses nested jobs: the extractor runs as before.
    CloseHandle(job);
    job = nullptr;
  }
  ResumeThread(process.hThread);
  uint32_t lastPercent = 5;
  ULONGLONG lastWalk = GetTickCount64();
  bool ok = false;
  for (;;) {
    const DWORD wait = WaitForSingleObject(process.hProcess, kExtractorPollMs);
    if (InstallState() == kInstallCancelRequested) {
      EndExtractor(job, process.hProcess, kCancelledExitCode);
      *exitCode = kCancelledExitCode;
      break;
    }
    if (wait == WAIT_OBJECT_0) {
      ok = GetExitCodeProcess(process.hProcess, exitCode) != 0;
      PostToWindow(kSetupMessageProgress, 90);
      break;
    }
    if (wait != WAIT_TIMEOUT) {
      EndExtractor(job, process.hProcess, 1);
      *exitCode = 1;
      PostToWindow(kSetupMessageProgress, 90);
      break;
    }
    if (g_setupFolders.window == nullptr) continue;
    // The bytes that have arrived in the staging folder; the process's own write count where
    // the platform keeps one (Wine counts nothing there) and it is ahead.
    uint64_t arrived = 0;
    const ULONGLONG now = GetTickCount64();
    if (now - lastWalk >= kStagedWalkPeriodMs) {
      lastWalk = now;
      setup_StagedBytes(staging, &arrived);
    }
    IO_COUNTERS counters;
    if (GetProcessIoCounters(process.hProcess, &counters) &&
        counters.WriteTransferCount > arrived) {
      arrived = counters.WriteTransferCount;
    }
    // 90 itself is the extractor's end: a complete staging folder before that reads 89.
    const uint32_t percent =
        std::min(setup_ExtractionPercent(arrived, KV_RELEASE_INVENTORY_BYTE_TOTAL), 89u);
    if (percent > lastPercent) {
      lastPercent = percent;
      PostToWindow(kSetupMessageProgress, percent);
    }
  }
  // Closing the job ends whatever the extractor left running.
  if (job != nullptr) CloseHandle(job);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return ok;
}

DWORD WINAPI setup_InstallWorker(void*) {
  HANDLE lock = INVALID_HANDLE_VALUE;
  bool lockTaken = false;
  g_setupState.succeeded = 0;
  RunInstallSteps(&lock, &lockTaken);

  g_setupState.cancelled = InstallState() == kInstallCancelRequested ? 1 : 0;
  if (!g_setupState.succeeded && lockTaken && !setup_DeleteTree(g_setupFolders.staging.c_str())) {
    g_setupState.cancelled = 0;
    SetError(
        L"Temporary installation files could not be cleaned up. Please close other programs "
        L"using them and retry.");
  }
  if (lock != INVALID_HANDLE_VALUE) CloseHandle(lock);
  PostToWindow(kSetupMessageInstallFinished, 0);
  return 0;
}

bool setup_IsUsableImage(const wchar_t* path) {
  if (path == nullptr || path[0] == 0 || std::wcschr(path, L'"') != nullptr) return false;
  return setup_IsNonEmptyFile(path);
}

void setup_BrowseForImage(HWND owner) {
  SetupState& state = g_setupState;
  if (state.busy) return;
  static wchar_t chosen[kSetupPathMaxLength + 1];
  chosen[0] = 0;
  OPENFILENAMEW dialog = {};
  dialog.lStructSize = sizeof dialog;
  dialog.hwndOwner = owner;
  dialog.lpstrFilter = L"Xbox disc images (*.iso)\0*.iso\0All files (*.*)\0*.*\0";
  dialog.lpstrFile = chosen;
  dialog.nMaxFile = kSetupPathMaxLength + 1;
  dialog.lpstrTitle = L"Select your retail Kestrion ISO";
  dialog.Flags = OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR;
  if (!GetOpenFileNameW(&dialog)) return;
  std::wmemcpy(state.image_path, chosen, kSetupPathMaxLength + 1);
  if (state.busy || !setup_IsUsableImage(state.image_path)) return;

  state.busy = 1;
  state.succeeded = 0;
  state.cancelled = 0;
  state.error_text[0] = 0;
  InterlockedExchange(&state.install_state, kInstallRunning);
  state.view.message = L"INSTALLING GAME FILES, PLEASE WAIT...";
  state.view.button_text = L"CANCEL";
  state.view.percent = 5;
  state.view.installing = 1;
  state.view.installed = 0;
  state.view.cancelling = 0;
  setup_RefreshControls();
  HANDLE worker = CreateThread(nullptr, kWorkerStackReserve, setup_InstallWorker, nullptr,
                               STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (worker != nullptr) {
    CloseHandle(worker);
    return;
  }
  state.busy = 0;
  InterlockedExchange(&state.install_state, kInstallIdle);
  state.view.percent = 0;
  state.view.installing = 0;
  state.view.installed = 0;
  state.view.cancelling = 0;
  state.view.button_text = L"BROWSE...";
  state.view.message = L"INSTALLATION COULD NOT START. PLEASE RETRY.";
  setup_RefreshControls();
  MessageBoxW(owner, L"The installation worker could not be started.", L"Kestrion Ashbound Setup",
              MB_OK | MB_ICONERROR);
}

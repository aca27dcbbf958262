// The entry of the setup program: DPI awareness, the program, game and staging folders, and one
// road per process chosen by the first command-line argument. The exit code is the only result
// this program hands back to whoever started it.
#include "setup/setup.h"

#include <shellapi.h>

#include <cwchar>
#include <string>

// Turns one process start into one exit code. setup_WinMain clears the shared state, derives the
// folders from the executable's own path and then lets RunCommandLine try the options. A result of
// 0 or more ends the process there, while -1 leads on to a quick validation, which either starts
// the mod flow or opens the setup window. The helpers take their input from g_setupFolders and
// g_setupState rather than from parameters, so both must be filled before any road runs.
SetupFolders g_setupFolders;

namespace {

// Keep every code at 0 or above: RunCommandLine uses -1 for "no road taken", and setup_WinMain
// tells the two apart by sign.
enum : int {
  kExitOk = 0,
  kExitFailed = 1,
  kExitNotValid = 2,
  kExitInstallFailed = 3,
  kExitNotLaunched = 4,
  kExitNotWritten = 5,
};

constexpr DWORD kModulePathCapacity = 32768;
constexpr int kSmallWidth = 960;

// Looks the newer call up at run time, because a static import would stop the program from loading
// on a Windows whose user32 lacks it. Must run before the first window or message box exists.
void MakeDpiAware() {
  using SetContext = BOOL(WINAPI*)(HANDLE);
  HMODULE user32 = GetModuleHandleW(L"user32.dll");
  auto setContext = user32 == nullptr
                        ? nullptr
                        : reinterpret_cast<SetContext>(reinterpret_cast<void*>(
                              GetProcAddress(user32, "SetProcessDpiAwarenessContext")));
  if (setContext != nullptr) {
    // DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2
    setContext(reinterpret_cast<HANDLE>(static_cast<intptr_t>(-4)));
  } else {
    SetProcessDPIAware();
  }
}

// Matches the whole argument and ignores case: "--Validate-Only" is accepted, "--validate-only=1"
// is not.
bool IsOption(const wchar_t* argument, const wchar_t* option) {
  return CompareStringOrdinal(argument, -1, option, -1, TRUE) == CSTR_EQUAL;
}

// The message text is dropped; callers here use just the yes or no.
bool Validate(bool quick) {
  wchar_t message[kSetupMessageCapacity];
  return setup_ValidateGameFiles(g_setupFolders.game.c_str(), quick, message,
                                 kSetupMessageCapacity);
}

int PreviewSetupWindow(const std::wstring& folder) {
  if (!setup_LoadArtwork(GetModuleHandleW(nullptr))) return kExitNotWritten;
  bool written = true;
  // The first image that fails ends the loop and also skips the small one, but the artwork is
  // still freed below.
  for (int state = 0; written && state < 4; ++state) {
    written = setup_RenderStatePng(folder + L"\\state-" + std::to_wstring(state) + L".png",
                                   kSetupDesignWidth, kSetupDesignHeight, setup_PreviewView(state));
  }
  if (written) {
    // 960 x 1,796 / 2,962 rounded to nearest: 582.
    const int smallHeight =
        (kSmallWidth * kSetupDesignHeight + kSetupDesignWidth / 2) / kSetupDesignWidth;
    written = setup_RenderStatePng(folder + L"\\state-small.png", kSmallWidth, smallHeight,
                                   setup_PreviewView(0));
  }
  setup_FreeArtwork();
  return written ? kExitOk : kExitNotWritten;
}

// Expects image_path to be filled already. The worker runs on this thread and leaves its outcome
// in g_setupState.succeeded, which is read once it returns.
int InstallFromCommandLine(bool noLaunch) {
  // No window exists: nothing is posted and nothing can cancel. The image gets the checks of
  // the dialog road, so a folder, an empty file or a path with a quote never reaches the
  // extractor's command line.
  if (!setup_IsUsableImage(g_setupState.image_path)) return kExitInstallFailed;
  setup_InstallWorker(nullptr);
  if (!g_setupState.succeeded) return kExitInstallFailed;
  if (noLaunch) return kExitOk;
  return modsel_RunModFlow(nullptr, g_setupFolders.program, g_setupFolders.game) ? kExitOk
                                                                                 : kExitNotLaunched;
}

// The road chosen by the command line, or -1 to start normally.
int RunCommandLine(const wchar_t* commandLine) {
  int count = 0;
  wchar_t** arguments = CommandLineToArgvW(commandLine, &count);
  if (arguments == nullptr) return -1;
  int result = -1;
  // An option without its operand matches no branch: "--install-iso" alone gives a count of 2, so
  // the result stays -1 and setup starts normally.
  if (count >= 3 && IsOption(arguments[1], L"--preview-mod-ui")) {
    result = modsel_PreviewSelector(arguments[2]) ? kExitOk : kExitNotWritten;
  } else if (count >= 3 && IsOption(arguments[1], L"--preview-ui")) {
    result = PreviewSetupWindow(arguments[2]);
  } else if (count >= 2 && (IsOption(arguments[1], L"--validate-only") ||
                            IsOption(arguments[1], L"--validate-full"))) {
    result = Validate(IsOption(arguments[1], L"--validate-only")) ? kExitOk : kExitNotValid;
  } else if (count >= 3 && IsOption(arguments[1], L"--install-iso")) {
    const bool noLaunch = count >= 4 && IsOption(arguments[3], L"--no-launch");
    const size_t length = std::wcslen(arguments[2]);
    const bool fits = length <= kSetupPathMaxLength;
    // The copy comes before LocalFree because the argument strings live in the freed block; the
    // extra character is the terminator.
    if (fits) std::wmemcpy(g_setupState.image_path, arguments[2], length + 1);
    LocalFree(arguments);
    return fits ? InstallFromCommandLine(noLaunch) : kExitInstallFailed;
  }
  LocalFree(arguments);
  return result;
}

}  // namespace

bool setup_SetProgramFolder(const std::wstring& programFolder) {
  if (programFolder.empty()) return false;
  SetupFolders folders;
  folders.program = programFolder;
  folders.game = programFolder + L"\\game_files\\kestrion-retail";
  folders.staging = programFolder + L"\\game_files\\.kestrion-installing";
  // Staging adds 32 characters to the program folder and game adds 27, so staging reaches the
  // limit first.
  if (folders.program.size() > kSetupPathMaxLength || folders.game.size() > kSetupPathMaxLength ||
      folders.staging.size() > kSetupPathMaxLength) {
    return false;
  }
  // The new set replaces the old one only after all checks, so a refusal changes nothing; the
  // window handle is carried over.
  folders.window = g_setupFolders.window;
  g_setupFolders = std::move(folders);
  return true;
}

int setup_WinMain(HINSTANCE instance, HINSTANCE, const wchar_t* commandLine, int showCommand) {
  MakeDpiAware();
  ZeroMemory(&g_setupState, sizeof g_setupState);
  g_setupFolders = SetupFolders{};

  std::wstring path(kModulePathCapacity, L'\0');
  const DWORD length = GetModuleFileNameW(nullptr, path.data(), kModulePathCapacity);
  // A truncated path is reported as a length equal to the capacity, hence the second test.
  if (length == 0 || length >= kModulePathCapacity) return kExitFailed;
  path.resize(length);
  const size_t cut = path.rfind(L'\\');
  if (cut == std::wstring::npos || !setup_SetProgramFolder(path.substr(0, cut))) {
    return kExitFailed;
  }

  const int road = RunCommandLine(commandLine != nullptr ? commandLine : L"");
  if (road >= 0) return road;

  if (Validate(true)) {
    return modsel_RunModFlow(nullptr, g_setupFolders.program, g_setupFolders.game) ? kExitOk
                                                                                   : kExitFailed;
  }
  if (!setup_LoadArtwork(instance)) {
    MessageBoxW(nullptr, L"The setup artwork could not be loaded.", L"Kestrion Ashbound Setup",
                MB_OK | MB_ICONERROR);
    return kExitFailed;
  }
  HWND window = setup_CreateWindow(instance);
  if (window == nullptr) {
    setup_FreeArtwork();
    return kExitFailed;
  }
  ShowWindow(window, showCommand);
  const int result = setup_RunWindowLoop(window);
  setup_FreeArtwork();
  return result;
}

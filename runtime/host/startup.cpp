// The program's entry and the start-up sequence of the runtime: the subsystems come up in a fixed
// order on the main thread, each step only after the previous ones succeeded, and then the
// translated entry point runs the game's own main loop. There is no host loop.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/apu/apu.h"
#include "runtime/host/startup_internal.h"
#include "runtime/devtools/devtools.h"
#include "runtime/host/host.h"
#include "runtime/kernel/kernel.h"
#include "runtime/mods/mods.h"
#include "runtime/nv2a/nv2a.h"
#include "runtime/plugins/plugins.h"

namespace {

constexpr size_t kStandardStreamBufferBytes = 16 * 1024;
char standardOutputBuffer[kStandardStreamBufferBytes];
char standardErrorBuffer[kStandardStreamBufferBytes];

// Fully buffered under KESTRION_DIAGNOSTIC_BUFFERED_LOGS, otherwise unbuffered.
void SetOutputBuffering() {
  if (host_ReadEnvironment("KESTRION_DIAGNOSTIC_BUFFERED_LOGS").has_value()) {
    std::setvbuf(stdout, standardOutputBuffer, _IOFBF, sizeof standardOutputBuffer);
    std::setvbuf(stderr, standardErrorBuffer, _IOFBF, sizeof standardErrorBuffer);
  } else {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::setvbuf(stderr, nullptr, _IONBF, 0);
  }
}

// The preview-log folder: KESTRION_PREVIEW_LOG_DIR when set and not empty (260 characters or
// more switch the preview log off), else "preview-logs" in the program's folder.
std::optional<std::wstring> PreviewLogFolder() {
  wchar_t value[kStartupPathCapacity + 1];
  const DWORD length =
      GetEnvironmentVariableW(L"KESTRION_PREVIEW_LOG_DIR", value, kStartupPathCapacity + 1);
  if (length > 0) {
    if (length >= kStartupPathCapacity) return std::nullopt;
    return std::wstring(value, length);
  }
  wchar_t module[kStartupPathCapacity];
  const DWORD moduleLength = GetModuleFileNameW(nullptr, module, kStartupPathCapacity);
  if (moduleLength == 0 || moduleLength >= kStartupPathCapacity) return std::nullopt;
  std::wstring folder(module, moduleLength);
  const size_t cut = folder.rfind(L'\\');
  folder = cut == std::wstring::npos ? std::wstring(L".") : folder.substr(0, cut);
  return folder + L"\\preview-logs";
}

// Logging is on only when the developer tools say so; off, nothing the runtime prints is kept.
void ApplyLoggingSwitch() {
  const bool logging = devtools_LoggingEnabled();
  xbox_SetKernelLogging(logging);
  if (logging) {
    const std::optional<std::wstring> folder = PreviewLogFolder();
    if (folder.has_value() && host_PreviewLogStart(folder->c_str())) {
      std::atexit(&host_PreviewLogStop);
    }
  } else {
    std::freopen("NUL", "w", stdout);
    std::freopen("NUL", "w", stderr);
  }
}

// The memory-layout failure: the preview-log line, the message box, the image freed.
int MemoryLayoutFailed() {
  const char* error = xbox_GetMemoryLayoutError();
  char text[640];
  std::snprintf(text, sizeof text, "Failed to initialize Xbox memory layout.\n\n%s", error);
  host_PreviewLog("memory-init", "%s", error);
  host_ShowStartupError(text, "Velko");
  host_FreeXbeImage();
  return 1;
}

}  // namespace

void host_StartTickThread() {
  InterlockedExchange(&host_Startup.tickStopFlag, 0);
  host_Startup.tickThread = CreateThread(nullptr, 0, &host_KernelTickThread,
                                         const_cast<LONG*>(&host_Startup.tickStopFlag), 0, nullptr);
  if (host_Startup.tickThread == nullptr) {
    std::fprintf(stderr, "Kernel tick thread unavailable (error %lu).\n", GetLastError());
    return;
  }
  // A guest end of the process (return to firmware, shutdown, bug check) stops it first.
  xbox_RegisterExitStop(
      kExitStopTickThread, [](void*) { host_StopTickThread(); }, nullptr);
}

void host_ShowStartupError(const char* text, const char* caption) {
  MessageBoxA(nullptr, text, caption, MB_OK | MB_ICONERROR);
}

bool host_FormatXbePath() {
  const int formed = std::snprintf(host_Startup.xbePath, sizeof host_Startup.xbePath,
                                   "%s\\default.xbe", host_Startup.gameFolder);
  return formed >= 0 && formed < static_cast<int>(sizeof host_Startup.xbePath);
}

bool host_LoadXbeImage() {
  FILE* file = std::fopen(host_Startup.xbePath, "rb");
  if (file == nullptr) {
    std::fprintf(stderr, "Cannot open XBE: %s\n", host_Startup.xbePath);
    return false;
  }
  bool ok = false;
  if (_fseeki64(file, 0, SEEK_END) == 0) {
    const int64_t size = _ftelli64(file);
    // The image buffer's byte count is a 32-bit signed size.
    if (size > 0 && size <= INT32_MAX && _fseeki64(file, 0, SEEK_SET) == 0) {
      uint8_t* image = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size)));
      if (image != nullptr) {
        if (std::fread(image, 1, static_cast<size_t>(size), file) == static_cast<size_t>(size)) {
          host_Startup.xbeImage = image;
          host_Startup.xbeSize = static_cast<int32_t>(size);
          ok = true;
        } else {
          std::free(image);
        }
      }
    }
  }
  std::fclose(file);
  return ok;
}

void host_FreeXbeImage() {
  std::free(host_Startup.xbeImage);
  host_Startup.xbeImage = nullptr;
  host_Startup.xbeSize = 0;
}

int host_ProgramMain(int argumentCount, char** arguments) {
  if (argumentCount > 1 && arguments[1] != nullptr && arguments[1][0] != '\0') {
    // The runtime library's copy and the process block both take the value.
    _putenv_s("KESTRION_GAME_DIR", arguments[1]);
    SetEnvironmentVariableA("KESTRION_GAME_DIR", arguments[1]);
  }
  return host_Main(GetModuleHandleW(nullptr), nullptr, GetCommandLineA(), SW_SHOW);
}

int host_Main(void* instance, [[maybe_unused]] void* ignored,
              [[maybe_unused]] const char* commandLine, int showCommand) {
  host_InstallRoutes();
  const int handOff = host_LaunchModSelector();
  if (handOff != 0) return handOff == 1 ? 0 : 1;

  host_RegisterShaderWarmup();
  host_ResolveGameFolders();

  if (!xbox_LoadModOverlay()) {
    host_ShowStartupError(
        "The selected mod overlay could not be loaded. Launch again from the mod selector.",
        "Kestrion");
    return 1;
  }
  if (!host_FormatXbePath()) return 1;

  SetOutputBuffering();
  ApplyLoggingSwitch();

  std::printf("=== Kestrion on the Kestrion Velko native runtime ===\n");
  std::printf("Game directory: %s\n", host_Startup.gameFolder);
  std::printf("Loading XBE: %s\n", host_Startup.xbePath);

  host_InstallCrashHandler();

  if (!host_LoadXbeImage()) {
    host_ShowStartupError(
        "Failed to load default.xbe.\nPass the extracted game directory as the first argument.",
        "Kestrion Velko");
    return 1;
  }
  std::printf("XBE loaded: %zu bytes\n", static_cast<size_t>(host_Startup.xbeSize));
  if (!host_VerifyRetailXbe(host_Startup.xbeImage, static_cast<size_t>(host_Startup.xbeSize))) {
    char text[256];
    std::snprintf(text, sizeof text,
                  "default.xbe is not the supported retail Kestrion XBE.\nRequired SHA-256:\n%s",
                  host_RetailXbeDigestText());
    host_ShowStartupError(text, "Kestrion Velko");
    host_FreeXbeImage();
    return 1;
  }
  std::printf("Retail XBE SHA-256 verified.\n");
  host_PreviewLog("session", "supported retail XBE SHA256 verified");

  // Before the layout: one of its switches chooses the size of guest RAM. An invalid file ends
  // the process here with exit code 86.
  mod_LoadCompatibility();

  std::printf("Initializing Xbox memory layout...\n");
  if (!xbox_MemoryLayoutInit(host_Startup.xbeImage, static_cast<size_t>(host_Startup.xbeSize))) {
    return MemoryLayoutFailed();
  }

  if (!host_CreateMainWindow(static_cast<HINSTANCE>(instance), showCommand)) {
    std::fprintf(stderr, "Host graphics unavailable; continuing without presentation.\n");
  }

  guest_Context.memoryBase = reinterpret_cast<uint8_t*>(xbox_GetMemoryOffset());
  std::printf("Xbox memory mapped. Offset: 0x%llX\n",
              static_cast<unsigned long long>(xbox_GetMemoryOffset()));
  host_ArmStartupPointerWatch();

  std::printf("Initializing NV2A MMIO bridge...\n");
  nv2a_InitMmioBridge(xbox_GetMemoryBase(), xbox_GetMemoryMapping());

  std::printf("Initializing MCPX APU MMIO bridge...\n");
  MCPXAPUState* audio = apu_Init(xbox_GetMemoryBase());
  apu_SetTrapTarget(audio);
  if (audio == nullptr) std::fprintf(stderr, "MCPX APU unavailable; continuing without audio.\n");
  std::printf("Initializing MCPX AC97 MMIO bridge...\n");
  apu_Ac97Reset();

  std::printf("Initializing Xbox kernel replacement...\n");
  const XbeThunkTable thunks = xbox_LoadedThunkTable();
  xbox_RegisterThunkTable(thunks.address, thunks.count);
  xbox_KernelInit();
  xbox_SetDelayServiceCallback(&host_HostServiceTick);
  xbox_InitPathRoots(host_Startup.gameFolder, host_ResolveSaveDir(host_Startup.saveFolder));
  mod_PermadeathInit(host_ResolveSaveDir(host_Startup.saveFolder));

  std::printf("Initializing kernel bridge...\n");
  xbox_KernelBridgeInit();

  host_StartTickThread();

  guest_Context.esp = kGuestEntryEsp;
  std::printf("\n=== Initialization complete ===\n");
  std::printf("Entry point: 0x%08X\n", kGuestEntryPoint);
  std::printf("ESP: 0x%08X\n", guest_Context.esp);
  std::printf("\nStarting game...\n");
  std::fflush(stdout);

  guest_ReadContextSwitches();

  // A plugin host that cannot start ends the run before any guest code.
  if (!plugin_HostStart(xbox_GetMemoryBase(), kPluginGuestRamBytes)) {
    plugin_ShowError();
    return kPluginHostFailureExitCode;
  }
  std::atexit(&plugin_HostShutdownAtExit);
  host_StartTraceWatchdog();

  // The entry is called directly: no return slot is pushed, the stack word at ESP is zero.
  const GuestFunction entry = guest_FunctionTableLookup(kGuestEntryPoint);
  if (entry == nullptr) {
    std::fprintf(stderr, "Entry point 0x%08X has no translated function.\n", kGuestEntryPoint);
    host_ShowStartupError("The translated game code has no entry point.", "Kestrion Velko");
    host_ReleaseRuntime();
    return 1;
  }
  entry();
  return host_OrderlyShutdown();
}

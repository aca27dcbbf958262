// Private state of the runtime's start-up and shutdown: the game and save folders, the XBE image
// buffer and the host objects that host_Main brings up and releases again. Only the start-up
// files of runtime/host (and their tests) include this header.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "runtime/core/core.h"
#include "runtime/host/host.h"

// The relative texts the two folders start with.
inline constexpr char kStartupGameFolder[] = "game_files\\kestrion-retail";
inline constexpr char kStartupSaveFolder[] = "saves\\kestrion";
// The folder a search candidate is joined with.
inline constexpr char kStartupGameSubfolder[] = "game_files\\kestrion-retail";
// The program folder and at most 7 of its parents are searched.
inline constexpr int kStartupSearchFolders = 8;

// Process-global start-up state; main thread only.
struct HostStartupState {
  const char* gameFolder = kStartupGameFolder;  // or gameFolderText, or the raw KESTRION_GAME_DIR
  const char* saveFolder = kStartupSaveFolder;  // or saveFolderText, or KESTRION_SAVE_DIR
  char gameFolderText[kStartupPathCapacity] = {};
  char saveFolderText[kStartupPathCapacity] = {};
  std::string rawGameFolder;       // a KESTRION_GAME_DIR value whose probe failed
  std::string overrideSaveFolder;  // KESTRION_SAVE_DIR
  char xbePath[kStartupPathCapacity] = {};
  uint8_t* xbeImage = nullptr;  // the whole default.xbe, owned by host_Main until its end
  int32_t xbeSize = 0;
  HANDLE tickThread = nullptr;     // the 1 ms kernel tick thread; null when it could not start
  volatile LONG tickStopFlag = 0;  // 1 asks the tick thread to end
};

extern HostStartupState host_Startup;

// The value of an environment variable of the process (the Win32 block, which host_ProgramMain
// writes too); nullopt when it is not set.
std::optional<std::string> host_ReadEnvironment(const char* name);
// True when the variable is set to a non-empty value.
bool host_EnvironmentNonEmpty(const char* name);
// The program's own file name when it can be read and fits kStartupPathCapacity characters.
std::optional<std::string> host_ModuleFileName();
// Resolves the game folder (KESTRION_GAME_DIR, the working folder, the program folder and its
// parents) and then the save folder (KESTRION_SAVE_DIR) into host_Startup.
void host_ResolveGameFolders();
// Formats "%s\default.xbe" from the game folder into the XBE path; false when it does not fit.
bool host_FormatXbePath();
// Reads default.xbe whole into host_Startup; false (after "Cannot open XBE" when it cannot be
// opened) for a missing, empty, unreadable or oversized file or when memory runs out.
bool host_LoadXbeImage();
// Frees the XBE image buffer (safe when there is none).
void host_FreeXbeImage();
// The orderly shutdown after the translated entry returned; returns the exit code 0.
int host_OrderlyShutdown();
// Releases what start-up acquired, in reverse order: the audio processor, the tick thread, the
// kernel layer, the guest memory layout and the XBE image.
void host_ReleaseRuntime();
// Starts the 1 ms kernel tick thread and registers its stop with the orderly exit.
void host_StartTickThread();
// Stops and joins the kernel tick thread when it runs (also the orderly exit's tick stop).
void host_StopTickThread();
// Shows an error message box (returns at once without a display).
void host_ShowStartupError(const char* text, const char* caption);

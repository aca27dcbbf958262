// The composition root's contract: the program's start-up and shutdown, the main window, the
// host service tick and the preview-log reports it feeds. Nothing below runtime/host includes this.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/core/core.h"

// ---- Start-up and shutdown ----
// The program's start: game and save folders, the mod-selector hand-off, the digest gate on
// default.xbe, the start-up of every subsystem in a fixed order, the call of the translated entry
// point on the main thread, and the orderly shutdown after it returns.

// The program's main: sets KESTRION_GAME_DIR from a non-empty argv[1], then returns host_Main's
// result (the process exit code).
int host_ProgramMain(int argumentCount, char** arguments);
// The start-up sequence, the entry point and the orderly shutdown: 0 after the game returns, 1
// after a start-up failure, 0 or 1 after a mod-selector hand-off.
int host_Main(void* instance, void* ignored, const char* commandLine, int showCommand);
// Fills the tables through which lower folders call higher ones (the core's hook calls and
// kernel dispatcher, the pad routine's hooks, the presentation apply's pushes); host_Main runs
// it first. The translated module's function table is the program's to install
// (guest_SetFunctionTable), since the module lies above the start-up.
void host_InstallRoutes();
// 1 when the mod selector was started, -1 when starting it failed, 0 to carry on.
int host_LaunchModSelector();
// True when default.xbe inside the folder exists and is not a folder; then the folder's full path
// becomes the game folder and the save folder is derived from it ("saves\kestrion" two levels up).
bool host_ProbeGameDir(const char* folder);
// The save folder to use: KESTRION_TEST_SAVE_DIR under test isolation, else the folder given.
const char* host_ResolveSaveDir(const char* folder);
// True when the SHA-256 digest of the whole image is the supported retail executable's digest;
// false for a null image, size 0, a size of 2^32 or more, or any failing provider call.
bool host_VerifyRetailXbe(const uint8_t* image, size_t byteCount);
// The digest host_VerifyRetailXbe expects, as 64 upper-case hexadecimal digits.
const char* host_RetailXbeDigestText();
// The current game folder and save folder texts (never null).
const char* host_GameDir();
const char* host_SaveDir();
// Puts both folders back to their relative start values (tests).
void host_ResetStartupFolders();

// ---- The shader warm-up ----

// The warm-up's program lists: `pixelCount` CombinerProgram records and `vertexCount` VshProgram
// records, each list laid out back to back as bytes.
struct ShaderWarmupLists {
  const uint8_t* pixel;
  size_t pixelCount;
  const uint8_t* vertex;
  size_t vertexCount;
};
// Start-up step before the game folder is resolved: hands the two warm-ups to the renderer as its
// combiner-ready and vertex-ready callbacks.
void host_RegisterShaderWarmup();
// The callbacks: each builds the shader of every record of its list in order, counts the records
// that yield one and writes its "shader-warmup" or "shader-warmup-vertex" preview-log line;
// nothing at all under KESTRION_DISABLE_SHADER_WARMUP.
void host_WarmupPixelShaders();
void host_WarmupVertexShaders();
// Lists used in place of the built-in ones (tests); null returns to the built-in lists.
void host_SetShaderWarmupLists(const ShaderWarmupLists* lists);

// ---- The service tick and its reports ----

// Run by the kernel's delay service around every sleep slice: a due scanout with its flip
// pacing, the 60 Hz refresh, the reports, the resolution-transition test and the vertical blank.
void host_HostServiceTick();
// One vertical blank: the game's counter (guest 0x793564) rises by one and the device record's
// word (+0x1DE8 of the record at guest word 0x299378, followed only when the word lies in guest
// RAM) is raised to it when behind; never lowered. Nothing without guest memory.
void host_AdvanceVerticalBlank();
// The frame-history, performance and frame-time reports; nothing while the preview log is off.
void host_FrameReports(bool ready, bool refreshed);
// The GPU, standing, scene, world-loading and options state lines under `tag`; nothing while the
// preview log is off.
void host_GpuStateReport(const char* tag);

#include <windows.h>

struct HostD3D8;
struct HostD3DDevice;

// The private message that asks the window to apply the presentation settings again.
inline constexpr UINT kHostReapplyPresentation = 0x8052;

// Process-global window state; main thread only.
struct HostWindowState {
  HWND window;              // null when no window exists
  HostD3DDevice* device;    // filled by the factory's create-device operation; null without one
  int32_t ready;            // the device, translator and callbacks are in place
  int32_t deactivated;      // 1 while the application is not active
  int32_t applyInProgress;  // set by the presentation apply while it runs
  int32_t toolsShown;       // last value the tools window reported
  int32_t displayMode;      // the display mode the window was made for
  HICON bigIcon, smallIcon;
};
extern HostWindowState host_Window;

// The factory the window's device comes from (d3d8_Direct3DCreate unless replaced); returns the
// previous source.
using HostFactorySource = HostD3D8* (*)();
HostFactorySource host_SetFactorySource(HostFactorySource source);

// Creates the main window and the host device on it with the applied options, then the
// translator and the callbacks; false (with no window left) when the window or the device
// cannot be made.
bool host_CreateMainWindow(HINSTANCE instance, int showCommand);
LRESULT CALLBACK host_MainWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// Releases the device and destroys the window when they exist (each once).
void host_DestroyMainWindow();
// The tools window's "Bookmark log" button: the state report under "USER-MARKER-DEV-MENU".
void host_DevToolsBookmark();
// The tools window was shown (1) or hidden (0).
void host_DevToolsVisibilityChanged(int shown);

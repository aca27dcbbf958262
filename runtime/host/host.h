// The composition root's own services that tests and the program's entry reach: the host
// service tick and the preview-log reports it feeds. Nothing below runtime/host includes this.
#pragma once

#include <cstdint>

#include "runtime/core/core.h"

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
  HWND window;             // null when no window exists
  HostD3DDevice* device;   // filled by the factory's create-device operation; null without one
  int32_t ready;           // the device, translator and callbacks are in place
  int32_t deactivated;     // 1 while the application is not active
  int32_t applyInProgress; // set by the presentation apply while it runs
  int32_t toolsShown;      // last value the tools window reported
  int32_t displayMode;     // the display mode the window was made for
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

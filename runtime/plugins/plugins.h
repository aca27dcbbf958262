// Plugins: the host that loads the plugin DLLs the user enabled in the mod selector, hands each
// the versioned C interface of plugin_api.h, calls them once a frame on the main thread and
// unloads them at the end. This is the folder's contract with the others.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/plugins/plugin_api.h"

// The exit code of a run whose plugins could not start (also when a plugin faulted in its init).
inline constexpr int kPluginHostFailureExitCode = 1;

// The plugins see at most this much of guest RAM, whatever the memory bank.
inline constexpr uint64_t kPluginGuestRamBytes = 0x4000000;

// Starts the host once on the calling thread (which becomes the main thread): without
// KESTRION_PLUGIN_LIST nothing is loaded; otherwise every listed plugin is loaded and
// initialised in list order. False with the error text set (and everything loaded unloaded
// again) on any failure; the caller shows plugin_ShowError and ends the process with
// kPluginHostFailureExitCode. A hardware fault inside a plugin's init shows the fault's line
// in the same box and ends the process with that code at once.
bool plugin_HostStart(uint8_t* guestMemoryBase, uint64_t guestRamBytes);
// One frame dispatch (main thread only; nothing while another dispatch runs). False when a
// plugin failed in it: the caller shows plugin_ShowError and goes on with the frame.
bool plugin_HostFrame();
// The error text in a message box without owner, caption "Plugin error".
void plugin_ShowError();
// The current error text (UTF-8; empty when there is none).
const std::string& plugin_ErrorText();
// Calls every initialised plugin's on_shutdown in reverse load order and unloads them all.
void plugin_HostShutdown();
// plugin_HostShutdown, but only on the main thread and never inside a dispatch; the exit
// handler and the end of the game call it, the second call finds nothing to do.
void plugin_HostShutdownAtExit();
// True between a successful start and the shutdown.
bool plugin_HostStarted();

// A line in plugins.log (when open) and "[plugins] <text>" on standard error.
void plugin_Log(const std::string& text);
// An environment variable, read in two steps; empty when absent or empty. Throws "Plugin
// environment changed during startup." when the value grew between the two reads.
std::wstring plugin_ReadEnvWide(const wchar_t* name);

// The host API of plugin_api.h (see there for what each refuses).
void plugin_ApiLog(void* context, const char* text);
int32_t plugin_ApiReadGuest(void* context, uint32_t guestAddress, void* destination, uint64_t size);
int32_t plugin_ApiWriteGuest(void* context, uint32_t guestAddress, const void* source,
                             uint64_t size);
// True when the range is inside the plugins' guest RAM, committed with the access asked for,
// and the call comes from the main thread inside a callback of the plugin of `context`.
bool plugin_CheckGuestRange(void* context, uint32_t guestAddress, uint64_t size, bool needsWrite);
// True when every byte of the host range is committed memory readable (and, with
// `needsWrite`, writable) without a guard page.
bool plugin_CheckHostBuffer(const void* address, uint64_t size, bool needsWrite);

/* A complete Kestrion Velko plugin: it logs every few frames what one word of guest memory
 * holds and how much time has passed, and says goodbye at shutdown. It uses every part of the
 * plugin interface a plugin needs (the export, the callbacks, the log, a guest read, its
 * settings folder) and nothing else, so a new plugin can start from a copy of this file.
 *
 * The mod that carries it (see mod.ini beside this file):
 *   mods\Example Frame Log\mod.ini
 *   mods\Example Frame Log\example_plugin.dll
 *   mods\Example Frame Log\example.ini   settings, copied once into the plugin's settings folder
 *
 * Build it as a 64-bit DLL with the C compiler of your choice, for example
 *   x86_64-w64-mingw32-gcc -shared -O2 -static-libgcc -o example_plugin.dll example_plugin.c
 *   cl /LD /O2 example_plugin.c
 * with plugin_api.h (runtime/plugins/plugin_api.h) on the include path. */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "plugin_api.h"

#define EXAMPLE_EXPORT __declspec(dllexport)

/* Everything the plugin keeps between callbacks; the host hands it back as user_data. */
typedef struct ExampleState {
  const HostApi* host;
  uint32_t interval;      /* frames between two log lines */
  uint32_t watch_address; /* guest address of the word that is logged */
  uint64_t frames;        /* frames seen so far */
  double seconds;         /* time since the last log line */
} ExampleState;

static ExampleState g_state;

static void Log(const char* text) {
  g_state.host->log(g_state.host->context, text);
}

/* One unsigned value of example.ini in the plugin's settings folder (decimal, or hexadecimal
 * after "0x"); `fallback` when the file or the key is missing. The folder is given in UTF-8. */
static uint32_t ReadSetting(const char* key, uint32_t fallback) {
  char path[1024];
  wchar_t widePath[1024];
  wchar_t wideKey[64];
  wchar_t value[32];
  char narrow[32];
  if (snprintf(path, sizeof path, "%s\\example.ini", g_state.host->settings_folder) >=
          (int)sizeof path ||
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, widePath, 1024) == 0 ||
      MultiByteToWideChar(CP_UTF8, 0, key, -1, wideKey, 64) == 0) {
    return fallback;
  }
  if (GetPrivateProfileStringW(L"Example", wideKey, L"", value, 32, widePath) == 0) {
    return fallback;
  }
  if (WideCharToMultiByte(CP_UTF8, 0, value, -1, narrow, sizeof narrow, NULL, NULL) == 0) {
    return fallback;
  }
  return (uint32_t)strtoul(narrow, NULL, 0);
}

/* Called once a game frame on the game's main thread. Returning 0 stops this plugin (and the
 * plugins that require it) for the rest of the run and shows the player a message. */
static int32_t OnFrame(void* user_data, const FrameInfo* frame) {
  ExampleState* state = (ExampleState*)user_data;
  state->frames = frame->frame_counter;
  state->seconds += frame->seconds;
  if (frame->frame_counter % state->interval != 0) return 1;
  char line[160];
  uint32_t word = 0;
  /* read_guest refuses (returns 0) a range outside guest RAM instead of faulting. */
  if (state->host->read_guest(state->host->context, state->watch_address, &word, sizeof word)) {
    snprintf(line, sizeof line, "frame %llu (%.3f s): guest word at 0x%08X is 0x%08X",
             (unsigned long long)frame->frame_counter, state->seconds,
             (unsigned)state->watch_address, (unsigned)word);
  } else {
    snprintf(line, sizeof line, "frame %llu (%.3f s): guest address 0x%08X cannot be read",
             (unsigned long long)frame->frame_counter, state->seconds,
             (unsigned)state->watch_address);
  }
  Log(line);
  state->seconds = 0;
  return 1;
}

/* Called once when the game ends (also after a failed init, if it was set by then). */
static void OnShutdown(void* user_data) {
  ExampleState* state = (ExampleState*)user_data;
  char line[96];
  snprintf(line, sizeof line, "stopped after %llu frames", (unsigned long long)state->frames);
  Log(line);
}

/* The one export. The host fills `api` and pre-fills `callbacks`; the plugin sets its callbacks
 * and returns nonzero, or leaves a reason in `error` and returns 0, which ends the run before
 * the game starts with that reason in the "Plugin error" box. */
EXAMPLE_EXPORT int32_t KestrionPlugin_Init(const HostApi* api, PluginCallbacks* callbacks,
                                           char* error, uint64_t error_capacity) {
  if (api->size < sizeof(HostApi) || api->version != KESTRION_PLUGIN_INTERFACE_VERSION) {
    snprintf(error, (size_t)error_capacity, "needs plugin interface version %u",
             KESTRION_PLUGIN_INTERFACE_VERSION);
    return 0;
  }
  memset(&g_state, 0, sizeof g_state);
  g_state.host = api;
  g_state.interval = ReadSetting("interval", 600);
  g_state.watch_address = ReadSetting("watch_address", 0x10000);
  if (g_state.interval == 0) {
    snprintf(error, (size_t)error_capacity, "interval in %s\\example.ini must not be 0",
             api->settings_folder);
    return 0;
  }
  callbacks->user_data = &g_state;
  callbacks->on_frame = &OnFrame;
  callbacks->on_shutdown = &OnShutdown;
  char line[96];
  snprintf(line, sizeof line, "ready, logging every %u frames", (unsigned)g_state.interval);
  Log(line);
  return 1;
}

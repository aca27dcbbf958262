/* The plugin interface of Kestrion Velko, version 1: the records a plugin DLL shares with the
 * runtime and the one export it provides. C, so plugins can be built with any compiler; the
 * layout is binding (x86-64, natural alignment) and checked below. */
#ifndef KESTRION_PLUGIN_API_H
#define KESTRION_PLUGIN_API_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KESTRION_PLUGIN_INTERFACE_VERSION 1u

/* Filled by the host; valid from the call of KestrionPlugin_Init until on_shutdown returned.
 * Every function takes `context` back, works only on the game's main thread while the host is
 * inside one of this plugin's callbacks, and refuses (returns 0 or ignores the call) otherwise.
 * read_guest and write_guest copy `size` bytes and return 1, or copy nothing and return 0 for
 * a range outside the first 64 MiB of guest RAM, a page that is not accessible, or a null or
 * unusable host buffer. */
typedef struct HostApi {
  uint32_t size;    /* 64 */
  uint32_t version; /* 1 */
  void* context;
  const char* plugin_id;
  const char* plugin_folder;   /* UTF-8: where the manifest and the DLL lie */
  const char* settings_folder; /* UTF-8: this plugin's own settings folder (exists) */
  void (*log)(void* context, const char* text);
  int32_t (*read_guest)(void* context, uint32_t guest_address, void* destination, uint64_t size);
  int32_t (*write_guest)(void* context, uint32_t guest_address, const void* source, uint64_t size);
} HostApi;

/* Owned by the host, filled by the plugin during KestrionPlugin_Init. `size` and `version` are
 * pre-filled and must not be changed. A callback must not let a C++ exception (or any other
 * unwinding) escape: the host counts one as a failure, but the plugin's own state is then
 * whatever the unwinding left. A hardware fault in a callback ends the game. */
typedef struct FrameInfo FrameInfo;
typedef struct PluginCallbacks {
  uint32_t size;    /* 32 */
  uint32_t version; /* 1 */
  void* user_data;  /* passed back unchanged to both callbacks */
  int32_t (*on_frame)(void* user_data, const FrameInfo* frame); /* 0 = failed, stop */
  void (*on_shutdown)(void* user_data);
} PluginCallbacks;

/* Built by the host for each dispatch; valid only during on_frame. */
struct FrameInfo {
  uint32_t size;          /* 24 */
  uint32_t version;       /* 1 */
  uint64_t frame_counter; /* 1 on the first dispatch, then +1 per dispatch */
  double seconds;         /* since the previous dispatch (the first: since the host start) */
};

/* The export, by name: nonzero = success; on failure a NUL-terminated reason may be left in
 * `error` (the host passes a zero-filled buffer of `error_capacity` = 1024 bytes). */
typedef int32_t (*KestrionPluginInitFunction)(const HostApi* api, PluginCallbacks* callbacks,
                                              char* error, uint64_t error_capacity);
#define KESTRION_PLUGIN_INIT_EXPORT "KestrionPlugin_Init"

#ifdef __cplusplus
}
#define KESTRION_PLUGIN_STATIC_ASSERT(condition, text) static_assert(condition, text)
#else
#define KESTRION_PLUGIN_STATIC_ASSERT(condition, text) _Static_assert(condition, text)
#endif

KESTRION_PLUGIN_STATIC_ASSERT(sizeof(void*) == 8, "the plugin interface is x86-64 only");
KESTRION_PLUGIN_STATIC_ASSERT(sizeof(HostApi) == 64, "HostApi is 64 bytes");
KESTRION_PLUGIN_STATIC_ASSERT(offsetof(HostApi, context) == 8, "HostApi.context");
KESTRION_PLUGIN_STATIC_ASSERT(offsetof(HostApi, plugin_id) == 16, "HostApi.plugin_id");
KESTRION_PLUGIN_STATIC_ASSERT(offsetof(HostApi, plugin_folder) == 24, "HostApi.plugin_folder");
KESTRION_PLUGIN_STATIC_ASSERT(offsetof(HostApi, settings_folder) == 32, "HostApi.settings_folder");
KESTRION_PLUGIN_STATIC_ASSERT(offsetof(HostApi, log) == 40, "HostApi.log");
KESTRION_PLUGIN_STATIC_ASSERT(offsetof(HostApi, read_guest) == 48, "HostApi.read_guest");
KESTRION_PLUGIN_STATIC_ASSERT(offsetof(HostApi, write_guest) == 56, "HostApi.write_guest");
KESTRION_PLUGIN_STATIC_ASSERT(sizeof(PluginCallbacks) == 32, "PluginCallbacks is 32 bytes");
KESTRION_PLUGIN_STATIC_ASSERT(offsetof(PluginCallbacks, user_data) == 8, "user_data");
KESTRION_PLUGIN_STATIC_ASSERT(offsetof(PluginCallbacks, on_frame) == 16, "on_frame");
KESTRION_PLUGIN_STATIC_ASSERT(offsetof(PluginCallbacks, on_shutdown) == 24, "on_shutdown");
KESTRION_PLUGIN_STATIC_ASSERT(sizeof(FrameInfo) == 24, "FrameInfo is 24 bytes");
KESTRION_PLUGIN_STATIC_ASSERT(offsetof(FrameInfo, frame_counter) == 8, "frame_counter");
KESTRION_PLUGIN_STATIC_ASSERT(offsetof(FrameInfo, seconds) == 16, "seconds");

#endif /* KESTRION_PLUGIN_API_H */

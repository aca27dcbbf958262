// The test plugins, one source built into several DLLs by defines: each logs what the host
// calls through the host API, so a test reads the call order from plugins.log.
//   KV_PLUGIN_GOOD        init succeeds; on_frame reads and writes guest memory, runs a probe
//   KV_PLUGIN_FAIL_AT=N   like GOOD, on_frame returns 0 at frame N
//   KV_PLUGIN_THROW_AT=N  like GOOD, on_frame throws at frame N, on_shutdown throws
//   KV_PLUGIN_INIT_THROWS init sets its callbacks, then throws
//   KV_PLUGIN_CRASH_AT=N  like GOOD, on_frame reads through a null pointer at frame N
//   KV_PLUGIN_CRASH_IN_INIT  init sets its callbacks, then reads through a null pointer
//   KV_PLUGIN_INIT_SLEEP_MS=N  like GOOD, init takes N ms
//   KV_PLUGIN_INIT_FAILS  init leaves a reason, sets on_shutdown and returns 0
//   KV_PLUGIN_BAD_ABI     init rewrites callbacks->version and returns success
//   KV_PLUGIN_NO_EXPORT   no KestrionPlugin_Init
//   KV_PLUGIN_EMPTY       on_frame returns 1 and does nothing else
//   KV_PLUGIN_NEEDS_HELPER  imports from kv_plugin_helper.dll
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "runtime/plugins/plugin_api.h"

#define KV_EXPORT extern "C" __declspec(dllexport)

namespace {

// The guest word each frame reads, adds one to and writes back.
constexpr uint32_t kCounterAddress = 0x20000;

const HostApi* host = nullptr;
int (*probe)(const HostApi* api) = nullptr;
int probeResult = -1;

void Log(const char* text) {
  host->log(host->context, text);
}

#ifdef KV_PLUGIN_NEEDS_HELPER
extern "C" __declspec(dllimport) int KvPluginHelperValue();
#endif

int32_t OnFrame(void* userData, const FrameInfo* frame) {
#ifdef KV_PLUGIN_EMPTY
  (void)userData;
  (void)frame;
  return 1;
#else
  char line[160];
  std::snprintf(line, sizeof line, "frame %llu size=%u version=%u seconds=%.6f user=%p",
                static_cast<unsigned long long>(frame->frame_counter), frame->size, frame->version,
                frame->seconds, userData);
  Log(line);
  uint32_t counter = 0;
  if (host->read_guest(host->context, kCounterAddress, &counter, sizeof counter)) {
    ++counter;
    host->write_guest(host->context, kCounterAddress, &counter, sizeof counter);
  }
  if (probe != nullptr) probeResult = probe(host);
#if defined(KV_PLUGIN_FAIL_AT)
  if (frame->frame_counter == KV_PLUGIN_FAIL_AT) return 0;
#elif defined(KV_PLUGIN_THROW_AT)
  if (frame->frame_counter == KV_PLUGIN_THROW_AT) throw std::runtime_error("plugin frame failed");
#elif defined(KV_PLUGIN_CRASH_AT)
  if (frame->frame_counter == KV_PLUGIN_CRASH_AT) {
    volatile int* nowhere = nullptr;
    return *nowhere;
  }
#endif
  return 1;
#endif
}

void OnShutdown(void* userData) {
  (void)userData;
  Log("shutdown");
#ifdef KV_PLUGIN_THROW_AT
  throw std::runtime_error("plugin shutdown failed");
#endif
}

}  // namespace

// Lets a test run its own checks of the host API inside on_frame (the only place they pass).
KV_EXPORT void KvPluginSetProbe(int (*function)(const HostApi* api)) {
  probe = function;
  probeResult = -1;
}
KV_EXPORT int KvPluginProbeResult() {
  return probeResult;
}
KV_EXPORT const HostApi* KvPluginHostApi() {
  return host;
}

#ifndef KV_PLUGIN_NO_EXPORT
KV_EXPORT int32_t KestrionPlugin_Init(const HostApi* api, PluginCallbacks* callbacks, char* error,
                                      uint64_t errorCapacity) {
  host = api;
  char line[128];
  std::snprintf(line, sizeof line, "init api=%u/%u callbacks=%u/%u capacity=%llu", api->size,
                api->version, callbacks->size, callbacks->version,
                static_cast<unsigned long long>(errorCapacity));
  Log(line);
#ifdef KV_PLUGIN_NEEDS_HELPER
  if (KvPluginHelperValue() != 42) return 0;
#endif
  callbacks->user_data = const_cast<HostApi*>(api);
  callbacks->on_frame = &OnFrame;
  callbacks->on_shutdown = &OnShutdown;
#if defined(KV_PLUGIN_INIT_FAILS)
  std::snprintf(error, static_cast<size_t>(errorCapacity), "no configuration in %s",
                api->settings_folder);
  return 0;
#elif defined(KV_PLUGIN_INIT_THROWS)
  (void)error;
  throw std::runtime_error("plugin init failed");
#elif defined(KV_PLUGIN_BAD_ABI)
  (void)error;
  callbacks->version = 2;
  return 1;
#elif defined(KV_PLUGIN_CRASH_IN_INIT)
  (void)error;
  volatile int* nowhere = nullptr;
  return *nowhere;
#elif defined(KV_PLUGIN_INIT_SLEEP_MS)
  (void)error;
  Sleep(KV_PLUGIN_INIT_SLEEP_MS);
  return 1;
#else
  (void)error;
  return 1;
#endif
}
#endif

#ifdef KV_PLUGIN_NO_EXPORT
// Under another name: what a plugin built against a wrong header would export.
KV_EXPORT int32_t KestrionPlugin_Start(PluginCallbacks* callbacks) {
  callbacks->on_frame = &OnFrame;
  callbacks->on_shutdown = &OnShutdown;
  return 1;
}
#endif

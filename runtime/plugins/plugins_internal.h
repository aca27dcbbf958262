// The plugin host's own state: one record per loaded plugin and the process-global host state,
// touched only on the main thread.
#pragma once

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "runtime/plugins/plugins.h"

// One plugin whose DLL was loaded; its address is the context handed to the plugin.
struct PluginRecord {
  std::string id;
  std::string name;
  std::string library;
  std::vector<std::string> requires_;
  std::vector<std::string> conflicts;
  std::vector<std::string> exclusive;
  std::wstring folder;
  HMODULE module = nullptr;
  HostApi api{};
  PluginCallbacks callbacks{};
  std::string folderUtf8;
  std::string settingsFolderUtf8;
  bool initCalled = false;
  bool active = false;
};

// Which callback of the current plugin runs (the crash report names it).
enum class PluginCallbackKind { kNone, kInit, kFrame, kShutdown };

struct PluginHostState {
  bool started = false;
  bool dispatchInProgress = false;
  DWORD mainThreadId = 0;
  uint8_t* guestMemoryBase = nullptr;
  uint64_t guestRamBytes = 0;
  PluginRecord* current = nullptr;
  PluginCallbackKind currentCallback = PluginCallbackKind::kNone;
  std::vector<std::unique_ptr<PluginRecord>> plugins;
  std::string errorText;
  uint64_t dispatchCounter = 0;
  int64_t previousDispatchCounter = 0;  // performance-counter value of the previous dispatch
  FILE* log = nullptr;
};

extern PluginHostState plugin_State;

// Makes `record` the current plugin for one callback (null: none).
void plugin_SetCurrent(PluginRecord* record, PluginCallbackKind kind);
// Installs (once) the handler that names the running plugin when its code faults.
void plugin_InstallFaultReporter();

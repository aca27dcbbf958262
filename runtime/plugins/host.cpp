// The plugin host's life: the start that reads the selection list and the staged manifests and
// loads and initialises each plugin in load order, the per-frame dispatch, and the shutdown
// that reaches every initialised plugin in reverse order. Failures are exceptions carrying the
// English message; one handler at the top of the start turns them into the error text.
#include <share.h>

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "runtime/plugins/plugins_internal.h"
#include "setup/modlib/modlib.h"

// Holds the one state that the start, the frame dispatch, the shutdown and the log all work on.
// The start reads two environment variables, opens the log, turns the selection list into
// manifests and loads a DLL for each; a failure on the way runs the same shutdown that ends a
// normal session. Each frame then calls the active plugins on the thread that ran the start, and
// drops a failing plugin together with those that require it. While plugin code runs, the state
// names the plugin and the kind of callback.
PluginHostState plugin_State;

namespace {

constexpr char kListMagic[] = "KESTRION_PLUGINS_1";
constexpr uint64_t kListMaxBytes = 65536;
constexpr size_t kMaxPlugins = 128;
constexpr size_t kInitErrorBytes = 1024;
// Dependencies are looked for in the plugin DLL's own folder and in System32, not in the current
// folder or on PATH. The first of these needs an absolute DLL path.
constexpr DWORD kPluginLoadFlags = LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR;

int64_t PerformanceCounter() {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return now.QuadPart;
}

double PerformanceFrequency() {
  // Read once, since Windows keeps this frequency fixed while the system runs.
  static const double frequency = [] {
    LARGE_INTEGER value;
    QueryPerformanceFrequency(&value);
    return static_cast<double>(value.QuadPart);
  }();
  return frequency;
}

[[noreturn]] void Fail(const std::string& message) {
  throw std::runtime_error(message);
}

// The error code is a parameter because cleanup before the throw, such as closing a handle, could
// replace the thread's last error.
[[noreturn]] void FailFileSystem(const char* operation, const std::wstring& path, DWORD error) {
  throw std::filesystem::filesystem_error(
      operation, std::filesystem::path(path),
      std::error_code(static_cast<int>(error), std::system_category()));
}

bool IsSlash(wchar_t c) {
  return c == L'\\' || c == L'/';
}

// Windows rules: "X:\" or "X:/", or a root name such as "\\server".
bool IsAbsolutePath(const std::wstring& path) {
  // "C:name" and "\name" are refused, because both depend on the current folder or drive.
  if (path.size() >= 3 &&
      ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z')) &&
      path[1] == L':' && IsSlash(path[2])) {
    return true;
  }
  return path.size() >= 3 && IsSlash(path[0]) && IsSlash(path[1]) && !IsSlash(path[2]);
}

std::wstring ParentFolder(const std::wstring& path) {
  const size_t cut = path.find_last_of(L"\\/");
  // The separator is dropped: "C:\list.txt" gives "C:", and Join puts the backslash back before it
  // adds a name.
  return cut == std::wstring::npos ? std::wstring() : path.substr(0, cut);
}

std::wstring Join(const std::wstring& folder, const std::wstring& name) {
  if (!folder.empty() && IsSlash(folder.back())) return folder + name;
  return folder + L"\\" + name;
}

uint64_t ListFileSize(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
    FailFileSystem("file_size", path, GetLastError());
  }
  // A directory also has attributes, so it has to be refused explicitly.
  if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    FailFileSystem("file_size", path, ERROR_DIRECTORY);
  }
  return (uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
}

// The list file's bytes; one byte past the limit is asked for, so a file that grew since its
// size was taken is refused instead of cut.
std::string ReadListFile(const std::wstring& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) FailFileSystem("open", path, GetLastError());
  // With 65537 bytes of room, a total above 65536 shows that the file is too long. Writers are
  // allowed to share the file, so the size taken earlier may be out of date.
  std::string bytes(kListMaxBytes + 1, '\0');
  size_t total = 0;
  for (;;) {
    DWORD done = 0;
    if (!ReadFile(file, bytes.data() + total, static_cast<DWORD>(bytes.size() - total), &done,
                  nullptr)) {
      // The error is saved before CloseHandle, and the handle is closed before the throw because
      // no object owns it.
      const DWORD error = GetLastError();
      CloseHandle(file);
      FailFileSystem("read", path, error);
    }
    if (done == 0) break;
    total += done;
    if (total == bytes.size()) break;
  }
  CloseHandle(file);
  if (total > kListMaxBytes) Fail("Invalid plugin selection file.");
  bytes.resize(total);
  return bytes;
}

// Lines end at a line feed; a final line feed does not start another line.
std::vector<std::string> SplitLines(const std::string& bytes) {
  std::vector<std::string> lines;
  size_t start = 0;
  // "a\n\nb\n" gives "a", "" and "b": an empty line in the middle is kept.
  while (start < bytes.size()) {
    const size_t end = bytes.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(bytes.substr(start));
      break;
    }
    lines.push_back(bytes.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::vector<PluginManifest> ReadSelection(const std::wstring& listPath) {
  const std::vector<std::string> lines = SplitLines(ReadListFile(listPath));
  if (lines.empty() || modsel_TrimText(lines[0]) != kListMagic) {
    Fail("Unsupported plugin selection file.");
  }
  const std::wstring stagingFolder = ParentFolder(listPath);
  std::vector<std::string> ids;
  std::vector<PluginManifest> manifests;
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string id = modsel_TrimText(lines[i]);
    bool repeated = false;
    for (const std::string& earlier : ids) repeated = repeated || earlier == id;
    // The id is checked before it becomes part of a path. The size test accepts the 128th plugin
    // and refuses the 129th.
    if (!modsel_IsValidPluginId(id) || repeated || ids.size() + 1 > kMaxPlugins) {
      Fail("Invalid or duplicate plugin selection.");
    }
    ids.push_back(id);
    // The manifest is looked for beside the list file, under the plugin's id, and has to carry
    // that same id.
    std::optional<PluginManifest> manifest =
        modsel_ParsePluginManifest(Join(stagingFolder, modsel_Utf8ToWide(id)));
    if (!manifest.has_value() || manifest->id != id) {
      Fail("Staged plugin manifest does not match " + id);
    }
    manifests.push_back(std::move(*manifest));
  }
  modsel_CheckPluginSet(manifests);
  return manifests;
}

void LoadPlugin(const PluginManifest& manifest, const std::wstring& settingsRoot) {
  // The record lives on the heap because the API table holds its address and pointers into its
  // strings; these must stay valid when the plugin vector grows. For the same reason the strings
  // must not change after the table is filled.
  auto owned = std::make_unique<PluginRecord>();
  PluginRecord& record = *owned;
  record.id = manifest.id;
  record.name = manifest.name;
  record.library = manifest.library;
  record.requires_ = manifest.required;
  record.conflicts = manifest.conflicts;
  record.exclusive = manifest.exclusive;
  record.folder = manifest.folder;
  record.folderUtf8 = modsel_WideToUtf8(record.folder);
  const std::wstring settingsFolder = Join(settingsRoot, modsel_Utf8ToWide(record.id));
  record.settingsFolderUtf8 = modsel_WideToUtf8(settingsFolder);
  std::filesystem::create_directories(std::filesystem::path(settingsFolder));

  record.api = HostApi{64,
                       1,
                       &record,
                       record.id.c_str(),
                       record.folderUtf8.c_str(),
                       record.settingsFolderUtf8.c_str(),
                       &plugin_ApiLog,
                       &plugin_ApiReadGuest,
                       &plugin_ApiWriteGuest};
  // Size and version are set beforehand and tested again after the init call, so an init that
  // writes other values is refused.
  record.callbacks = PluginCallbacks{32, 1, nullptr, nullptr, nullptr};

  std::wstring library = modsel_Utf8ToWide(record.library);
  // LoadLibraryExW expects backslashes in a path.
  for (wchar_t& c : library) {
    if (c == L'/') c = L'\\';
  }
  record.module = LoadLibraryExW(Join(record.folder, library).c_str(), nullptr, kPluginLoadFlags);
  if (record.module == nullptr) {
    Fail(record.name + ": could not load " + record.library + " (Windows error " +
         std::to_string(GetLastError()) + "). Check x64 architecture and dependency DLLs.");
  }
  const auto init = reinterpret_cast<KestrionPluginInitFunction>(
      reinterpret_cast<void*>(GetProcAddress(record.module, KESTRION_PLUGIN_INIT_EXPORT)));
  // The record joins the host before anything else can fail, so the shutdown also frees the module
  // of a plugin whose init is missing or fails.
  plugin_State.plugins.push_back(std::move(owned));
  if (init == nullptr) Fail(record.name + ": DLL does not export KestrionPlugin_Init.");

  char error[kInitErrorBytes] = {};
  // Set before the call, so a plugin whose init throws or returns 0 still gets its shutdown
  // callback if it registered one.
  record.initCalled = true;
  int32_t result = 0;
  plugin_SetCurrent(&record, PluginCallbackKind::kInit);
  try {
    result = init(&record.api, &record.callbacks, error, kInitErrorBytes);
  } catch (...) {
    plugin_SetCurrent(nullptr, PluginCallbackKind::kNone);
    Fail(record.name + ": initialization threw an exception.");
  }
  plugin_SetCurrent(nullptr, PluginCallbackKind::kNone);
  // The plugin may have filled the whole buffer; the text is read as a C string below.
  error[kInitErrorBytes - 1] = '\0';
  if (record.callbacks.size != 32 || record.callbacks.version != 1) {
    // With a wrong table the callback pointers cannot be relied on, so this keeps the shutdown
    // from calling on_shutdown.
    record.initCalled = false;
    Fail(record.name + ": invalid plugin callback ABI.");
  }
  if (result == 0) Fail(record.name + ": initialization failed. " + error);
  record.active = true;
  plugin_Log(record.name + " [" + record.id + "]: initialized");
}

bool InFailedSet(const std::vector<std::string>& failed, const std::vector<std::string>& ids) {
  for (const std::string& id : ids) {
    for (const std::string& gone : failed) {
      if (gone == id) return true;
    }
  }
  return false;
}

}  // namespace

void plugin_SetCurrent(PluginRecord* record, PluginCallbackKind kind) {
  plugin_State.current = record;
  // A null record always goes with kNone, whatever kind was passed.
  plugin_State.currentCallback = record == nullptr ? PluginCallbackKind::kNone : kind;
}

bool plugin_HostStarted() {
  return plugin_State.started;
}

const std::string& plugin_ErrorText() {
  return plugin_State.errorText;
}

std::wstring plugin_ReadEnvWide(const wchar_t* name) {
  const DWORD needed = GetEnvironmentVariableW(name, nullptr, 0);
  if (needed == 0) return std::wstring();
  std::wstring value(needed, L'\0');
  const DWORD length = GetEnvironmentVariableW(name, value.data(), needed);
  // The first call counts the NUL and the second does not: "abc" gives 4, then 3. A length of 4 or
  // more means that the value grew in between. This throws, so callers need a handler.
  if (length >= needed) Fail("Plugin environment changed during startup.");
  value.resize(length);
  return value;
}

bool plugin_HostStart(uint8_t* guestMemoryBase, uint64_t guestRamBytes) {
  PluginHostState& host = plugin_State;
  // A second start leaves the running host as it is apart from the error text.
  if (host.started) {
    host.errorText = "Plugin host was initialized twice.";
    return false;
  }
  host.mainThreadId = GetCurrentThreadId();
  host.guestMemoryBase = guestMemoryBase;
  host.guestRamBytes = guestRamBytes < kPluginGuestRamBytes ? guestRamBytes : kPluginGuestRamBytes;
  host.dispatchCounter = 0;
  host.errorText.clear();
  try {
    const std::wstring listPath = plugin_ReadEnvWide(L"KESTRION_PLUGIN_LIST");
    // Without a list the start succeeds with no plugins and no log file.
    if (!listPath.empty()) {
      const std::wstring settingsRoot = plugin_ReadEnvWide(L"KESTRION_PLUGIN_SETTINGS");
      if (settingsRoot.empty() || !IsAbsolutePath(settingsRoot)) {
        Fail("Missing absolute plugin settings path.");
      }
      if (!IsAbsolutePath(listPath) || ListFileSize(listPath) > kListMaxBytes) {
        Fail("Invalid plugin selection file.");
      }
      std::filesystem::create_directories(std::filesystem::path(settingsRoot));
      // Each start empties the log. The sharing mode lets other programs open it while the game
      // runs.
      host.log = _wfsopen(Join(settingsRoot, L"plugins.log").c_str(), L"w", _SH_DENYNO);
      if (host.log == nullptr) Fail("Cannot open plugin-settings/plugins.log.");

      const std::vector<PluginManifest> manifests = ReadSelection(listPath);
      if (host.guestMemoryBase == nullptr || host.guestRamBytes <= 0x10000) {
        Fail("Guest RAM is not ready for plugins.");
      }
      // Installed before the first DLL is loaded, and only when there is one to load.
      if (!manifests.empty()) plugin_InstallFaultReporter();
      for (const PluginManifest& manifest : manifests) LoadPlugin(manifest, settingsRoot);
    }
  } catch (const std::exception& error) {
    plugin_SetCurrent(nullptr, PluginCallbackKind::kNone);
    // The text is kept and logged before the shutdown, which closes the log but leaves errorText
    // for the caller.
    host.errorText = error.what();
    plugin_Log(host.errorText);
    plugin_HostShutdown();
    return false;
  }
  // Taken after loading, so the first frame's time does not include the plugins' initialisation.
  host.previousDispatchCounter = PerformanceCounter();
  host.started = true;
  return true;
}

bool plugin_HostFrame() {
  PluginHostState& host = plugin_State;
  // Calls from another thread, or from inside a running dispatch, do nothing and count as success.
  if (!host.started || GetCurrentThreadId() != host.mainThreadId || host.dispatchInProgress ||
      host.plugins.empty()) {
    return true;
  }
  host.dispatchInProgress = true;
  // The performance counter, not the tick count: under Wine the tick count moves in steps of
  // about 16 ms, so frames faster than that would read 0.
  const int64_t now = PerformanceCounter();
  // The first frame has number 1. The time is in seconds: 166667 ticks at 10 MHz give about
  // 0.0167.
  FrameInfo frame{24, 1, ++host.dispatchCounter,
                  static_cast<double>(static_cast<uint64_t>(now - host.previousDispatchCounter)) /
                      PerformanceFrequency()};
  host.previousDispatchCounter = now;

  // This list lasts for one frame, so a dependent is stopped only if it stands after the plugin it
  // requires. Stopped plugins are added too: when A fails, B that requires A stops, and then C
  // that requires B.
  std::vector<std::string> failed;
  host.errorText.clear();
  for (const std::unique_ptr<PluginRecord>& owned : host.plugins) {
    PluginRecord& record = *owned;
    if (!record.active) continue;
    if (!failed.empty() && InFailedSet(failed, record.requires_)) {
      record.active = false;
      failed.push_back(record.id);
      plugin_Log(record.name + ": updates stopped because a required plugin failed.");
      continue;
    }
    // Tested after the dependency check, so a plugin without a frame callback still passes a
    // failure on to its dependents.
    if (record.callbacks.on_frame == nullptr) continue;
    int32_t result = 0;
    plugin_SetCurrent(&record, PluginCallbackKind::kFrame);
    try {
      result = record.callbacks.on_frame(record.callbacks.user_data, &frame);
    } catch (...) {
      // An exception counts as a returned 0, and the other plugins still get their frame.
      result = 0;
    }
    plugin_SetCurrent(nullptr, PluginCallbackKind::kNone);
    if (result == 0) {
      record.active = false;
      failed.push_back(record.id);
      if (!host.errorText.empty()) host.errorText += '\n';
      host.errorText += record.name +
                        ": update failed; this plugin and its dependents will receive no further "
                        "updates. Restart the game after correcting the mod.";
      plugin_Log(host.errorText);
    }
  }
  host.dispatchInProgress = false;
  // False only when an update failed in this frame; the failed plugin is inactive from then on, so
  // the next frame does not report it again.
  return host.errorText.empty();
}

void plugin_ShowError() {
  std::wstring text;
  try {
    // The message can contain text supplied by a plugin, and converting it may throw.
    text = modsel_Utf8ToWide(plugin_State.errorText);
  } catch (const std::exception&) {
    text = L"A plugin failed; its message is not valid UTF-8.";
  }
  MessageBoxW(nullptr, text.c_str(), L"Plugin error", MB_OK | MB_ICONERROR);
}

void plugin_HostShutdown() {
  PluginHostState& host = plugin_State;
  // Reverse load order lets a plugin shut down while those loaded before it are still present.
  for (auto it = host.plugins.rbegin(); it != host.plugins.rend(); ++it) {
    PluginRecord& record = **it;
    // Tests initCalled and not active, so a plugin stopped after a failed update is still shut
    // down.
    if (record.initCalled && record.callbacks.on_shutdown != nullptr) {
      plugin_SetCurrent(&record, PluginCallbackKind::kShutdown);
      try {
        record.callbacks.on_shutdown(record.callbacks.user_data);
      } catch (...) {
        plugin_SetCurrent(nullptr, PluginCallbackKind::kNone);
        plugin_Log(record.id + ": shutdown threw an exception.");
      }
      plugin_SetCurrent(nullptr, PluginCallbackKind::kNone);
    }
    if (record.module != nullptr) {
      // Must follow on_shutdown, whose code lies in this module.
      FreeLibrary(record.module);
      record.module = nullptr;
    }
  }
  host.plugins.clear();
  host.guestMemoryBase = nullptr;
  host.guestRamBytes = 0;
  host.started = false;
  host.dispatchInProgress = false;
  // Closed last, because the loop above may still log.
  if (host.log != nullptr) {
    std::fclose(host.log);
    host.log = nullptr;
  }
}

void plugin_HostShutdownAtExit() {
  PluginHostState& host = plugin_State;
  // Leaves everything in place when the exit comes from another thread or from inside a plugin's
  // frame callback, where freeing the modules would remove code that is still running.
  if (GetCurrentThreadId() != host.mainThreadId || host.dispatchInProgress) return;
  // Keeps plugin_HostFrame from dispatching while the plugins shut down; plugin_HostShutdown
  // clears the flag at its end.
  host.dispatchInProgress = true;
  plugin_HostShutdown();
}

void plugin_Log(const std::string& text) {
  FILE* log = plugin_State.log;
  if (log != nullptr && !std::ferror(log)) {
    std::fputs(text.c_str(), log);
    std::fputc('\n', log);
    // Flushed after each line, so the text has left the program's buffer if a plugin then crashes
    // the process.
    std::fflush(log);
  }
  std::fprintf(stderr, "[plugins] %s\n", text.c_str());
}

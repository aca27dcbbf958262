// The staged plugin selection of the plugin tests (see plugin_tree.h).
#include "tests/plugins/plugin_tree.h"

#include <windows.h>

namespace kvtest {

// Lays out a plugin selection in a temporary folder: a staging folder with one subfolder per
// plugin and the list of active ids, and a settings path where the log is read. A test adds
// plugins, writes the list, then passes both paths on through the environment, either to a child
// or to its own process, before the host starts.
PluginTree::PluginTree(std::wstring dllFolder) : dllFolder_(std::move(dllFolder)) {
  staging = root.Join(L"staging");
  listPath = staging + L"\\active.list";
  settings = root.Join(L"settings");
  CreateDirectoryW(staging.c_str(), nullptr);
}

// Leaves the plugin inactive until its id is in the list. The variant picks the test DLL, which is
// copied under the id to match the library entry. The ini is written first because CopyFileW does
// not create the folder.
bool PluginTree::Add(const std::string& id, const std::string& variant, const std::string& name,
                     const std::string& requires_) {
  std::string ini = "[Plugin]\nid=" + id + "\nlibrary=" + id + ".dll\napiversion=1\n";
  if (!name.empty()) ini += "name=" + name + "\n";
  if (!requires_.empty()) ini += "requires=" + requires_ + "\n";
  const std::wstring folder = L"staging\\" + Wide(id);
  if (!root.WriteFile(folder + L"\\mod.ini", ini)) return false;
  const std::wstring from = dllFolder_ + L"\\kv_plugin_" + Wide(variant) + L".dll";
  return CopyFileW(from.c_str(), root.Join(folder + L"\\" + Wide(id) + L".dll").c_str(), FALSE) !=
         0;
}

bool PluginTree::WriteList(const std::vector<std::string>& ids) {
  std::string bytes = "KESTRION_PLUGINS_1\n";
  for (const std::string& id : ids) bytes += id + "\n";
  return WriteListBytes(bytes);
}

// Takes raw bytes, so a test can also write a malformed list.
bool PluginTree::WriteListBytes(const std::string& bytes) {
  return root.WriteFile(L"staging\\active.list", bytes);
}

// Shares writing: the host keeps plugins.log open while it runs.
std::vector<std::string> PluginTree::LogLines() const {
  HANDLE file = CreateFileW((settings + L"\\plugins.log").c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  // No log yet gives no lines; LogExists tells whether the file is there.
  if (file == INVALID_HANDLE_VALUE) return {};
  std::string text;
  char buffer[65536];
  DWORD done = 0;
  while (ReadFile(file, buffer, sizeof buffer, &done, nullptr) && done > 0)
    text.append(buffer, done);
  CloseHandle(file);
  return Lines(text);
}

bool PluginTree::LogExists() const {
  return GetFileAttributesW((settings + L"\\plugins.log").c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::vector<EnvChange> PluginTree::Environment() const {
  return {{"KESTRION_PLUGIN_LIST", Utf8(listPath)}, {"KESTRION_PLUGIN_SETTINGS", Utf8(settings)}};
}

void PluginTree::SetInThisProcess() const {
  SetEnvironmentVariableW(L"KESTRION_PLUGIN_LIST", listPath.c_str());
  SetEnvironmentVariableW(L"KESTRION_PLUGIN_SETTINGS", settings.c_str());
}

std::wstring ProgramFolder() {
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring folder(path, length);
  // Cuts off the program's name together with the last backslash.
  return folder.substr(0, folder.rfind(L'\\'));
}

}  // namespace kvtest

// The start of the runtime for a prepared launch: its command line, the eight launch values in
// a lower-cased, sorted environment, and the launcher lock as the only handle it inherits.
#include <windows.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "setup/modlib/modlib.h"

// Wraps the argument in quotes even when it has no spaces, holding back each run of backslashes
// until the next character shows whether to double it. An empty argument becomes "" and so keeps
// its place on the command line.
std::wstring modsel_QuoteArgument(const std::wstring& argument) {
  std::wstring quoted = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are literal unless a quote follows them: then each one is doubled.
    const size_t count = c == L'"' ? 2 * backslashes + 1 : backslashes;
    // For a quote after one backslash the count is 2 * 1 + 1 = 3: two stand for the backslash, the
    // third escapes the quote.
    quoted.append(count, L'\\');
    quoted.push_back(c);
    backslashes = 0;
  }
  quoted.append(2 * backslashes, L'\\');
  quoted.push_back(L'"');
  return quoted;
}

// Lower-cased map keys merge names that differ only in case, and the map's order sorts the block.
// A null inherited block leaves just the launch values.
std::wstring modsel_LaunchEnvironment(const wchar_t* inherited, const LaunchRecord& record) {
  std::map<std::wstring, std::wstring> values;
  for (const wchar_t* entry = inherited; entry && *entry; entry += std::wcslen(entry) + 1) {
    // From the second character on, so the per-drive entries ("=C:=C:\...") keep their '='.
    const wchar_t* equals = std::wcschr(entry + 1, L'=');
    if (!equals) continue;
    values[modsel_LowerWide(std::wstring_view(entry, equals - entry))] = equals + 1;
  }
  // Set after the inherited entries, so these replace values of the same name from a parent
  // process.
  values[L"kestrion_game_dir"] = record.game_folder;
  values[L"kestrion_save_dir"] = record.save_folder;
  values[L"kestrion_config_root"] = record.config_root;
  values[L"kestrion_mod_overlay"] = record.overlay_path;
  values[L"kestrion_mod_cache"] = record.mod_cache;
  values[L"kestrion_mod_bootstrapped"] = L"1";
  values[L"kestrion_plugin_list"] = record.plugin_list;
  values[L"kestrion_plugin_settings"] = record.plugin_settings;
  std::wstring block;
  for (const auto& [name, value] : values) {
    block += name;
    block += L'=';
    block += value;
    block += L'\0';
  }
  // Each entry has its own terminator; this extra one ends the block.
  block += L'\0';
  return block;
}

void modsel_LaunchGame(const LaunchRecord& record) {
  wchar_t* inherited = GetEnvironmentStringsW();
  if (!inherited) throw std::runtime_error("Cannot read launch environment.");
  std::wstring environment = modsel_LaunchEnvironment(inherited, record);
  FreeEnvironmentStringsW(inherited);

  std::wstring commandLine = modsel_QuoteArgument(record.exe_path) + L" " +
                             modsel_QuoteArgument(record.game_folder);
  SIZE_T size = 0;
  // This call is expected to fail; it only reports the size needed.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::unique_ptr<char[]> storage(new char[size ? size : 1]);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.get());
  if (size == 0 || !InitializeProcThreadAttributeList(attributes, 1, 0, &size)) {
    throw std::runtime_error("Cannot initialize game launch attributes.");
  }
  // Declared after storage, so the list is deleted before its memory is freed, also on a throw.
  struct ListOwner {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~ListOwner() { DeleteProcThreadAttributeList(list); }
  } owner{attributes};
  // The attribute list keeps a pointer to this variable, not a copy of the handle, so it must live
  // until CreateProcessW returns.
  HANDLE lock = record.launcher_lock.get();
  if (!lock || !UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &lock,
                                          sizeof lock, nullptr, nullptr)) {
    throw std::runtime_error("Cannot protect the active mod cache.");
  }
  STARTUPINFOEXW startup = {};
  startup.StartupInfo.cb = sizeof startup;
  startup.lpAttributeList = attributes;
  PROCESS_INFORMATION process = {};
  // Inheritance must be TRUE for the handle list to work; the list then narrows it to the lock.
  // The command line is passed as a writable buffer because CreateProcessW may modify it.
  if (!CreateProcessW(record.exe_path.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                      CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT,
                      environment.data(), record.working_folder.c_str(), &startup.StartupInfo,
                      &process)) {
    throw std::runtime_error(
        "The game could not start. Check the selected DLL mods and their dependencies.");
  }
  // Closing these handles does not end the process; the launch returns without waiting for it.
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
}

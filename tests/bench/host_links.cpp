// Directory and file links for tests. Wine's CreateSymbolicLinkW reports success without
// making a link; there a host symbolic link, made by the host's own ln, is what Wine shows as a
// directory link (reparse-point attribute set).
#include "bench/testbench.h"

#include <windows.h>

namespace kvtest {

namespace {

bool IsLink(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

}  // namespace

std::string HostPath(const std::wstring& path) {
  using UnixName = char* (*)(const wchar_t*);
  auto unixName = reinterpret_cast<UnixName>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (!unixName) return std::string();
  char* name = unixName(path.c_str());
  if (!name) return std::string();
  std::string result = name;
  HeapFree(GetProcessHeap(), 0, name);
  return result;
}

bool RunHostProgram(const std::wstring& program, const std::vector<std::string>& arguments) {
  std::wstring command = L"\"" + program + L"\"";
  for (const std::string& argument : arguments) command += L" \"" + kvtest::Wide(argument) + L"\"";
  const std::wstring windowsProgram = L"Z:" + program;
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(windowsProgram.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      nullptr, &startup, &process)) {
    return false;
  }
  WaitForSingleObject(process.hProcess, 10000);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return true;
}

bool Eventually(const std::function<bool()>& ready) {
  for (int attempt = 0; attempt < 200 && !ready(); ++attempt) Sleep(10);
  return ready();
}

bool RunningUnderWine() {
  return !HostPath(L"C:\\").empty();
}

bool MakeDirectoryLink(const std::wstring& link, const std::wstring& target) {
  if (CreateSymbolicLinkW(link.c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY) &&
      IsLink(link)) {
    return true;
  }
  // Wine reports success without creating anything; there a host symbolic link, made by the
  // host's own ln, is what Wine shows as a directory link (reparse-point attribute set).
  const std::string hostLink = HostPath(link);
  const std::string hostTarget = HostPath(target);
  if (hostLink.empty() || hostTarget.empty()) return false;
  if (!RunHostProgram(L"/bin/ln", {"-s", hostTarget, hostLink})) return false;
  return Eventually([&] { return IsLink(link); });
}

bool MakeFileLink(const std::wstring& link, const std::wstring& target) {
  if (CreateSymbolicLinkW(link.c_str(), target.c_str(), 0) && IsLink(link)) return true;
  const std::string hostLink = HostPath(link);
  const std::string hostTarget = HostPath(target);
  if (hostLink.empty() || hostTarget.empty()) return false;
  if (!RunHostProgram(L"/bin/ln", {"-s", hostTarget, hostLink})) return false;
  // Wine shows a host link to a file as a plain file: only its presence can be awaited.
  return Eventually([&] { return GetFileAttributesW(link.c_str()) != INVALID_FILE_ATTRIBUTES; });
}

bool MakeHostFile(const std::wstring& folder, const std::string& name,
                  const std::function<bool()>& created) {
  const std::string hostFolder = HostPath(folder);
  if (hostFolder.empty()) return false;
  if (!RunHostProgram(L"/usr/bin/touch", {hostFolder + "/" + name})) return false;
  return Eventually(created);
}

}  // namespace kvtest

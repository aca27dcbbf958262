// Helpers of the setup program's tests (see setup_fixture.h).
#include "tests/setup/setup_fixture.h"

#include <windows.h>

#include <cwchar>

#include "setup/setup.h"
#include "tests/runtime/runtime_fixture.h"

namespace kvtest {
namespace {

std::wstring BesideThisProgram(const wchar_t* relative) {
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring folder(path, length);
  folder = folder.substr(0, folder.rfind(L'\\')) + L"\\" + relative;
  wchar_t full[MAX_PATH];
  const DWORD fullLength = GetFullPathNameW(folder.c_str(), MAX_PATH, full, nullptr);
  return fullLength > 0 && fullLength < MAX_PATH ? std::wstring(full, fullLength) : folder;
}

}  // namespace

std::wstring SetupProgramPath() {
  return BesideThisProgram(KV_TEST_SETUP_PROGRAM);
}
std::wstring ExtractorStandInPath() {
  return BesideThisProgram(L"xdvdfs.exe");
}

void MakeProgramFolder(ProgramFolder* folder, bool copyProgram) {
  folder->program = folder->root.Join(L"Kestrion Ashbound");
  folder->game = folder->program + L"\\game_files\\kestrion-retail";
  folder->staging = folder->program + L"\\game_files\\.kestrion-installing";
  folder->ready = CopyFileTo(ExtractorStandInPath(), folder->program + L"\\tools\\xdvdfs.exe");
  if (copyProgram) {
    folder->setup = folder->program + L"\\Kestrion Ashbound.exe";
    folder->ready = folder->ready && CopyFileTo(SetupProgramPath(), folder->setup);
  }
}

std::wstring WriteImage(const ProgramFolder& folder, const std::wstring& name,
                        const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  return folder.root.WriteFile(name, text) ? folder.root.Join(name) : std::wstring();
}

bool UseProgramFolder(const ProgramFolder& folder, const std::wstring& image) {
  ZeroMemory(&g_setupState, sizeof g_setupState);
  if (image.size() > kSetupPathMaxLength) return false;
  std::wmemcpy(g_setupState.image_path, image.c_str(), image.size() + 1);
  return setup_SetProgramFolder(folder.program);
}

std::vector<std::wstring> FolderEntries(const std::wstring& folder) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW entry;
  HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &entry);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    const std::wstring name = entry.cFileName;
    if (name != L"." && name != L"..") names.push_back(name);
  } while (FindNextFileW(search, &entry));
  FindClose(search);
  return names;
}

bool PathExists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace kvtest

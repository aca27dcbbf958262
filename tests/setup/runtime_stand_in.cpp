// Stands in for kestrion_velko.exe in the launch tests: writes its command-line arguments, its
// environment block and the files behind the handles it inherited into the file named by
// KV_STAND_IN_RESULT, then holds what it inherited until a file named like the result with
// ".release" appended appears (at most a minute).
#include <windows.h>

#include <shellapi.h>

#include <string>

namespace {

std::string Utf8(const std::wstring& text) {
  if (text.empty()) return std::string();
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                    nullptr, 0, nullptr, nullptr);
  std::string out(n, '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

}  // namespace

int main() {
  wchar_t resultPath[1024];
  const DWORD n = GetEnvironmentVariableW(L"KV_STAND_IN_RESULT", resultPath, 1024);
  if (n == 0 || n >= 1024) return 2;
  std::string text;
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  for (int i = 0; i < argc; ++i) text += "arg=" + Utf8(argv[i]) + "\n";
  LocalFree(argv);
  wchar_t* block = GetEnvironmentStringsW();
  for (const wchar_t* entry = block; *entry; entry += wcslen(entry) + 1) {
    text += "env=" + Utf8(entry) + "\n";
  }
  FreeEnvironmentStringsW(block);
  // Handles of files this process holds that it did not open itself: the inherited ones.
  const HANDLE standard[] = {GetStdHandle(STD_INPUT_HANDLE), GetStdHandle(STD_OUTPUT_HANDLE),
                             GetStdHandle(STD_ERROR_HANDLE)};
  for (uintptr_t value = 4; value < 4096; value += 4) {
    const HANDLE handle = reinterpret_cast<HANDLE>(value);
    if (handle == standard[0] || handle == standard[1] || handle == standard[2]) continue;
    BY_HANDLE_FILE_INFORMATION info;
    // Folders left out: the process holds its working folder open.
    if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
      continue;
    }
    wchar_t path[1024];
    const DWORD length = GetFinalPathNameByHandleW(handle, path, 1024, 0);
    if (length > 0 && length < 1024) text += "handle=" + Utf8(std::wstring(path, length)) + "\n";
  }
  const std::wstring result(resultPath, n);
  const std::wstring partial = result + L".partial";
  HANDLE file = CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 3;
  DWORD written = 0;
  WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(file);
  if (!MoveFileExW(partial.c_str(), result.c_str(), MOVEFILE_REPLACE_EXISTING)) return 4;
  const std::wstring release = result + L".release";
  for (int i = 0; i < 600; ++i) {
    if (GetFileAttributesW(release.c_str()) != INVALID_FILE_ATTRIBUTES) return 0;
    Sleep(100);
  }
  return 5;
}

// Folder creation and tree removal for the installer. The walk lists entries with the Win32 find
// calls and refuses every reparse point (link or junction) it meets, so removal never reaches
// anything outside the tree; the standard library's removal follows directory links under Wine.
#include "setup/setup.h"
#include "setup/setup_local.h"

#include <string>

namespace {

bool CreateOneFolder(const std::wstring& path) {
  if (CreateDirectoryW(path.c_str(), nullptr)) return true;
  const DWORD error = GetLastError();
  return (error == ERROR_ALREADY_EXISTS || error == ERROR_ACCESS_DENIED) &&
         setup_IsFolder(path.c_str());
}

bool DeleteTreeAt(const std::wstring& folder, int depth) {
  if (depth > kSetupMaxTreeDepth || folder.size() + 2 > kSetupPathMaxLength) return false;
  WIN32_FIND_DATAW entry;
  HANDLE search = FindFirstFileExW((folder + L"\\*").c_str(), FindExInfoBasic, &entry,
                                   FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) {
    return GetLastError() == ERROR_FILE_NOT_FOUND && RemoveDirectoryW(folder.c_str());
  }
  bool ok = true;
  do {
    if (setup_IsDotEntry(entry.cFileName)) continue;
    const std::wstring path = folder + L"\\" + entry.cFileName;
    if (path.size() > kSetupPathMaxLength ||
        (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      ok = false;
    } else if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      ok = DeleteTreeAt(path, depth + 1);
    } else {
      ok = SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL) && DeleteFileW(path.c_str());
    }
  } while (ok && FindNextFileW(search, &entry));
  if (ok && GetLastError() != ERROR_NO_MORE_FILES) ok = false;
  FindClose(search);
  return ok && RemoveDirectoryW(folder.c_str());
}

}  // namespace

bool setup_CreateFolderPath(const wchar_t* path) {
  const std::wstring whole = path;
  if (whole.empty() || whole.size() >= kSetupPathMaxLength + 1) return false;
  // From the fourth character on, so that a drive root such as "C:\" is never created.
  for (size_t i = 3; i < whole.size(); ++i) {
    if (whole[i] == L'\\' && !CreateOneFolder(whole.substr(0, i))) return false;
  }
  return CreateOneFolder(whole);
}

bool setup_DeleteTree(const wchar_t* path) {
  const DWORD attributes = GetFileAttributesW(path);
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return true;
  }
  // The folder itself being a link is refused too: its target is not ours to empty.
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return false;
  return DeleteTreeAt(path, 0);
}

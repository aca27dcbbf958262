// Folder creation and tree removal for the installer. Removal is the mod library's: every entry
// is checked by its name, its attributes and where its open handle leads before anything is
// deleted, because under Wine a file link looks like a plain file whose deletion deletes its
// target, and a host name holding backslashes joined to its folder names a path outside it.
#include "setup/setup.h"
#include "setup/setup_local.h"

#include <exception>
#include <string>

namespace {

bool CreateOneFolder(const std::wstring& path) {
  if (CreateDirectoryW(path.c_str(), nullptr)) return true;
  const DWORD error = GetLastError();
  return (error == ERROR_ALREADY_EXISTS || error == ERROR_ACCESS_DENIED) &&
         setup_IsFolder(path.c_str());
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
  // The folder itself being a link is refused: its target is not ours to empty.
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return false;
  try {
    modsel_RemoveTree(path);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

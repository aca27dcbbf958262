// Win32 file-system helpers of the mod library: owned handles, status queries that can leave a
// link unfollowed, positioned reads, folder creation and the library's file-system errors.
#include "setup/modlib/modlib_local.h"

#include <windows.h>

#include <system_error>

ModFileHandle& ModFileHandle::operator=(ModFileHandle&& other) noexcept {
  if (this != &other) {
    Close();
    handle_ = other.handle_;
    other.handle_ = nullptr;
  }
  return *this;
}

bool ModFileHandle::Close() {
  if (!handle_) return true;
  const bool closed = CloseHandle(handle_) != 0;
  handle_ = nullptr;
  return closed;
}

bool modsel_IsNotFoundError(unsigned long error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_NOT_READY:
      return true;
    default:
      return false;
  }
}

void modsel_ThrowFileSystemError(const char* operation, const std::wstring& path,
                                 unsigned long error) {
  throw std::filesystem::filesystem_error(
      operation, std::filesystem::path(path),
      std::error_code(static_cast<int>(error), std::system_category()));
}

ModPathStatus modsel_QueryPath(const std::wstring& path, bool followLinks, const char* operation) {
  ModPathStatus status;
  if (!followLinks) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
      const DWORD error = GetLastError();
      if (modsel_IsNotFoundError(error)) return status;
      modsel_ThrowFileSystemError(operation, path, error);
    }
    status.found = true;
    status.directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    status.reparse_point = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    status.size = (uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
    return status;
  }

  // Opening the path resolves every link on the way, as the status of the target requires.
  HANDLE handle = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (modsel_IsNotFoundError(error)) return status;
    modsel_ThrowFileSystemError(operation, path, error);
  }
  ModFileHandle owner(handle);
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info)) {
    modsel_ThrowFileSystemError(operation, path, GetLastError());
  }
  status.found = true;
  status.directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  status.reparse_point = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  status.size = (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  return status;
}

ModFileHandle modsel_OpenForReading(const std::wstring& path) {
  HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  return ModFileHandle(handle == INVALID_HANDLE_VALUE ? nullptr : handle);
}

bool modsel_ReadAt(void* file, uint64_t offset, void* buffer, size_t length) {
  auto* bytes = static_cast<uint8_t*>(buffer);
  while (length > 0) {
    const DWORD chunk = length > 0x40000000u ? 0x40000000u : static_cast<DWORD>(length);
    OVERLAPPED position = {};
    position.Offset = static_cast<DWORD>(offset);
    position.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD done = 0;
    if (!ReadFile(file, bytes, chunk, &done, &position) || done == 0) return false;
    bytes += done;
    offset += done;
    length -= done;
  }
  return true;
}

std::wstring modsel_ParentPath(const std::wstring& path) {
  const size_t separator = path.find_last_of(L"\\/");
  if (separator == std::wstring::npos) return std::wstring();
  size_t end = separator;
  while (end > 0 && (path[end - 1] == L'\\' || path[end - 1] == L'/')) --end;
  return path.substr(0, end == 0 ? 1 : end);
}

std::wstring modsel_JoinPath(const std::wstring& folder, std::wstring_view relative) {
  std::wstring joined = folder;
  if (!joined.empty() && joined.back() != L'\\' && joined.back() != L'/') joined += L'\\';
  joined += relative;
  return joined;
}

void modsel_CreateDirectories(const std::wstring& path) {
  std::wstring folder = path;
  while (folder.size() > 1 && (folder.back() == L'\\' || folder.back() == L'/')) folder.pop_back();
  if (folder.empty()) return;
  const DWORD attributes = GetFileAttributesW(folder.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return;
    modsel_ThrowFileSystemError("create_directories", path, ERROR_ALREADY_EXISTS);
  }
  const std::wstring parent = modsel_ParentPath(folder);
  // Stop at a drive ("C:") or a share root; anything shorter is not created here.
  if (!parent.empty() && parent != folder && !(parent.size() == 2 && parent[1] == L':')) {
    modsel_CreateDirectories(parent);
  }
  if (!CreateDirectoryW(folder.c_str(), nullptr)) {
    const DWORD error = GetLastError();
    const DWORD now = GetFileAttributesW(folder.c_str());
    if (error == ERROR_ALREADY_EXISTS && now != INVALID_FILE_ATTRIBUTES &&
        (now & FILE_ATTRIBUTE_DIRECTORY)) {
      return;
    }
    modsel_ThrowFileSystemError("create_directories", path, error);
  }
}

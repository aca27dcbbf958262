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

ModFileHandle modsel_CreateFile(const std::wstring& path, unsigned long access,
                                unsigned long share, unsigned long disposition,
                                unsigned long flags) {
  HANDLE handle = CreateFileW(path.c_str(), access, share, nullptr, disposition, flags, nullptr);
  return ModFileHandle(handle == INVALID_HANDLE_VALUE ? nullptr : handle);
}

bool modsel_IsRegularFile(const std::wstring& path) {
  const ModPathStatus status = modsel_QueryPath(path, false, "status");
  return status.found && !status.directory && !status.reparse_point;
}

std::vector<std::pair<std::wstring, unsigned long>> modsel_ListFolder(const std::wstring& folder) {
  std::vector<std::pair<std::wstring, unsigned long>> entries;
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW(modsel_JoinPath(folder, L"*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (modsel_IsNotFoundError(error)) return entries;
    modsel_ThrowFileSystemError("directory_iterator::directory_iterator", folder, error);
  }
  DWORD error = ERROR_NO_MORE_FILES;
  for (;;) {
    const std::wstring name = data.cFileName;
    if (name != L"." && name != L"..") entries.emplace_back(name, data.dwFileAttributes);
    if (!FindNextFileW(find, &data)) {
      error = GetLastError();
      break;
    }
  }
  FindClose(find);
  if (error != ERROR_NO_MORE_FILES) {
    modsel_ThrowFileSystemError("directory_iterator::operator++", folder, error);
  }
  return entries;
}

void modsel_CreateParentFolders(const std::wstring& path) {
  const std::wstring parent = modsel_ParentPath(path);
  if (!parent.empty()) modsel_CreateDirectories(parent);
}

bool modsel_WriteWholeFile(const std::wstring& path, std::string_view bytes) {
  ModFileHandle file =
      modsel_CreateFile(path, GENERIC_WRITE, 0, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL);
  if (!file.Valid()) return false;
  DWORD written = 0;
  const bool wrote = bytes.size() <= MAXDWORD &&
                     WriteFile(file.Get(), bytes.data(), static_cast<DWORD>(bytes.size()),
                               &written, nullptr) &&
                     written == bytes.size();
  return file.Close() && wrote;
}

bool modsel_ReadAt(void* file, uint64_t offset, void* buffer, size_t length) {
  // The file position, not a positioned read: under Wine a read given an OVERLAPPED position
  // costs a server round trip, ten times the read itself.
  LARGE_INTEGER position;
  position.QuadPart = static_cast<LONGLONG>(offset);
  if (!SetFilePointerEx(file, position, nullptr, FILE_BEGIN)) return false;
  auto* bytes = static_cast<uint8_t*>(buffer);
  while (length > 0) {
    const DWORD chunk = length > 0x40000000u ? 0x40000000u : static_cast<DWORD>(length);
    DWORD done = 0;
    if (!ReadFile(file, bytes, chunk, &done, nullptr) || done == 0) return false;
    bytes += done;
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

std::wstring modsel_StripSeparators(std::wstring path) {
  const auto separator = [](wchar_t c) { return c == L'\\' || c == L'/'; };
  while (path.size() > 1 && separator(path.back()) && !(path.size() == 3 && path[1] == L':')) {
    path.pop_back();
  }
  return path;
}

namespace {

// Windows opens a device for these names with any extension, and also when spaces follow the
// stem ("nul .txt"): such a name in a tree leads to a device, not to the file the host holds.
// Besides the reserved names of plugin ids, Windows also takes the superscript ports (COM¹ to
// COM³, LPT¹ to LPT³) and the console and clock devices for devices.
bool IsDeviceName(std::wstring_view name) {
  std::wstring_view stem = name.substr(0, name.find(L'.'));
  while (!stem.empty() && stem.back() == L' ') stem.remove_suffix(1);
  if (stem.size() > 7) return false;
  std::string lower;
  for (wchar_t c : stem) {
    if (c >= 0x80) {
      // The superscript digits end a port name.
      if (lower.size() != 3 || stem.size() != 4 || (c != 0xB9 && c != 0xB2 && c != 0xB3)) {
        return false;
      }
      return lower == "com" || lower == "lpt";
    }
    lower.push_back(static_cast<char>(c >= L'A' && c <= L'Z' ? c - L'A' + L'a' : c));
  }
  return modsel_IsReservedDeviceName(lower) || lower == "clock$" || lower == "conin$" ||
         lower == "conout$";
}

std::wstring FinalPathOf(HANDLE handle) {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        GetFinalPathNameByHandleW(handle, path.data(), static_cast<DWORD>(path.size()), 0);
    if (length == 0) return std::wstring();
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    path.resize(length + 1);
  }
}

}  // namespace

ModEntryKind modsel_ClassifyEntry(std::wstring_view name, unsigned long attributes) {
  // A host name such as "..\..\x" shows through Wine as one name holding separators; joined to
  // its folder it would lead out of the tree.
  for (wchar_t c : name) {
    if (c == L'\t' || c == L'\r' || c == L'\n') return ModEntryKind::kControlCharacter;
  }
  for (wchar_t c : name) {
    if (c < 0x20 || std::wstring_view(L"\\/:*?\"<>|").find(c) != std::wstring_view::npos) {
      return ModEntryKind::kBadName;
    }
  }
  // Windows drops trailing dots and spaces when it opens a path, so such a name opens another.
  if (name.empty() || name.back() == L'.' || name.back() == L' ' || IsDeviceName(name)) {
    return ModEntryKind::kBadName;
  }
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return ModEntryKind::kLink;
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? ModEntryKind::kFolder : ModEntryKind::kFile;
}

ModEntryCheck modsel_OpenTreeEntry(const std::wstring& path, bool folder,
                                   const std::wstring& expectedFinalPath, bool forDeletion,
                                   const char* operation, ModTreeEntry* entry) {
  // Attribute access reads no data: a pipe or device opened this way does not block. The
  // reparse-point flag keeps a link unfollowed where the platform supports it (Wine follows).
  const DWORD access =
      forDeletion ? DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES : FILE_READ_ATTRIBUTES;
  HANDLE handle = CreateFileW(
      path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (modsel_IsNotFoundError(error)) return ModEntryCheck::kMissing;
    modsel_ThrowFileSystemError(operation, path, error);
  }
  entry->handle = ModFileHandle(handle);
  if (GetFileType(handle) != FILE_TYPE_DISK) return ModEntryCheck::kNotRegular;
  // Two small queries: the whole-record query also asks for the volume, which under Wine costs
  // most of a millisecond a file.
  FILE_BASIC_INFO basic;
  FILE_STANDARD_INFO standard;
  if (!GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic) ||
      !GetFileInformationByHandleEx(handle, FileStandardInfo, &standard, sizeof standard)) {
    modsel_ThrowFileSystemError(operation, path, GetLastError());
  }
  entry->attributes = basic.FileAttributes;
  entry->size = static_cast<uint64_t>(standard.EndOfFile.QuadPart);
  if (basic.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return ModEntryCheck::kLink;
  if (((basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) != folder ||
      (standard.Directory != 0) != folder) {
    return ModEntryCheck::kNotRegular;
  }
  entry->final_path = FinalPathOf(handle);
  if (entry->final_path.empty()) modsel_ThrowFileSystemError(operation, path, GetLastError());
  if (!expectedFinalPath.empty() && entry->final_path != expectedFinalPath) {
    return ModEntryCheck::kLink;
  }
  return ModEntryCheck::kPlain;
}

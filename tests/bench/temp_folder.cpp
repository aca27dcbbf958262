// Temporary folders for tests, removed through Win32 calls that never follow links (a link is
// removed as a link; what it points at stays).
#include "bench/testbench.h"

#include <windows.h>

#include <atomic>

namespace kvtest {
namespace {

std::wstring Normalise(std::wstring path) {
  for (auto& c : path) {
    if (c == L'/') c = L'\\';
  }
  return path;
}

bool CreateFolders(const std::wstring& path) {
  for (size_t i = 3; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == L'\\') {
      std::wstring part = path.substr(0, i);
      if (!CreateDirectoryW(part.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
        return false;
      }
    }
  }
  return true;
}

// Under Wine a host link is deleted by its target's rules: RemoveDirectoryW on a link to an
// empty folder removes that folder and DeleteFileW on a link to a file deletes the file, while
// the link stays. The host's own rm removes the link itself and follows nothing.
bool RemoveHostLink(const std::wstring& path) {
  const std::string hostPath = HostPath(path);
  if (hostPath.empty() || !RunHostProgram(L"/bin/rm", {"-f", hostPath})) return false;
  return Eventually([&] { return GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES; });
}

// A directory link is removed as a link. Wine refuses RemoveDirectoryW on a link whose target
// holds entries but deletes the link itself through DeleteFileW.
bool RemoveDirectoryLink(const std::wstring& path) {
  if (RunningUnderWine()) return RemoveHostLink(path);
  return RemoveDirectoryW(path.c_str()) || DeleteFileW(path.c_str());
}

std::wstring FinalPath(const std::wstring& path) {
  HANDLE handle = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::wstring();
  wchar_t buffer[2048];
  const DWORD length = GetFinalPathNameByHandleW(handle, buffer, 2048, FILE_NAME_NORMALIZED);
  CloseHandle(handle);
  return length > 0 && length < 2048 ? std::wstring(buffer, length) : std::wstring();
}

// Wine shows a host link to a file as a plain file; only its final path, by handle, tells it
// from a file of the folder.
bool IsHiddenFileLink(const std::wstring& folderFinalPath, const std::wstring& name,
                      const std::wstring& path) {
  if (folderFinalPath.empty() || !RunningUnderWine()) return false;
  const std::wstring finalPath = FinalPath(path);
  return !finalPath.empty() && CompareStringOrdinal(finalPath.c_str(), -1,
                                                    (folderFinalPath + L"\\" + name).c_str(), -1,
                                                    TRUE) != CSTR_EQUAL;
}

}  // namespace

bool RemoveTree(const std::wstring& root) {
  DWORD attributes = GetFileAttributesW(root.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return GetLastError() == ERROR_FILE_NOT_FOUND;
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    SetFileAttributesW(root.c_str(), FILE_ATTRIBUTE_NORMAL);
    return DeleteFileW(root.c_str()) != 0;
  }
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return RemoveDirectoryLink(root);

  bool ok = true;
  const std::wstring folderFinalPath = FinalPath(root);
  WIN32_FIND_DATAW entry;
  HANDLE find = FindFirstFileExW((root + L"\\*").c_str(), FindExInfoBasic, &entry,
                                 FindExSearchNameMatch, nullptr, 0);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      std::wstring name = entry.cFileName;
      if (name == L"." || name == L"..") continue;
      std::wstring child = root + L"\\" + name;
      if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
          !(entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        ok = RemoveTree(child) && ok;
      } else if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        ok = RemoveDirectoryLink(child) && ok;
      } else if (IsHiddenFileLink(folderFinalPath, name, child)) {
        ok = RemoveHostLink(child) && ok;
      } else {
        SetFileAttributesW(child.c_str(), FILE_ATTRIBUTE_NORMAL);
        ok = DeleteFileW(child.c_str()) && ok;
      }
    } while (FindNextFileW(find, &entry));
    FindClose(find);
  }
  return RemoveDirectoryW(root.c_str()) && ok;
}

TempFolder::TempFolder() {
  static std::atomic<unsigned> serial{0};
  wchar_t base[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, base);
  std::wstring folder(base, n);
  if (!folder.empty() && folder.back() != L'\\') folder += L'\\';
  for (;;) {
    std::wstring candidate = folder + L"kvtest-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                             std::to_wstring(serial.fetch_add(1));
    if (CreateDirectoryW(candidate.c_str(), nullptr)) {
      path_ = candidate;
      return;
    }
    if (GetLastError() != ERROR_ALREADY_EXISTS) {
      path_ = candidate;  // reported by the first failing use
      return;
    }
  }
}

TempFolder::~TempFolder() {
  RemoveTree(path_);
}

std::wstring TempFolder::Join(const std::wstring& relative) const {
  return path_ + L"\\" + Normalise(relative);
}

bool TempFolder::WriteFile(const std::wstring& relative, const std::string& bytes) const {
  std::wstring full = Join(relative);
  size_t slash = full.rfind(L'\\');
  if (slash != std::wstring::npos && !CreateFolders(full.substr(0, slash))) return false;
  HANDLE file = CreateFileW(full.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  BOOL ok = bytes.empty() ||
            ::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  CloseHandle(file);
  return ok && written == bytes.size();
}

std::optional<std::string> TempFolder::ReadFile(const std::wstring& relative) const {
  HANDLE file = CreateFileW(Join(relative).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  std::string bytes;
  char buffer[65536];
  DWORD got = 0;
  while (::ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0)
    bytes.append(buffer, got);
  CloseHandle(file);
  return bytes;
}

}  // namespace kvtest

// The mod-tree walk and tree removal, both with Win32 directory enumeration that checks the
// reparse-point attribute of every entry: neither ever descends into or deletes through a link
// or junction (libstdc++'s recursive iteration under Wine follows directory links).
#include "setup/modlib/modlib_local.h"

#include <windows.h>

#include <stdexcept>

namespace {

// One open directory enumeration, closed when it goes out of scope.
class FindHandle {
 public:
  explicit FindHandle(HANDLE handle) : handle_(handle) {}
  FindHandle(FindHandle&& other) noexcept : handle_(other.handle_) {
    other.handle_ = INVALID_HANDLE_VALUE;
  }
  FindHandle(const FindHandle&) = delete;
  FindHandle& operator=(const FindHandle&) = delete;
  FindHandle& operator=(FindHandle&&) = delete;
  ~FindHandle() {
    if (handle_ != INVALID_HANDLE_VALUE) FindClose(handle_);
  }
  HANDLE Get() const { return handle_; }

 private:
  HANDLE handle_;
};

bool IsDotEntry(const wchar_t* name) {
  return (name[0] == L'.' && name[1] == 0) || (name[0] == L'.' && name[1] == L'.' && name[2] == 0);
}

std::wstring LowerAscii(std::wstring text) {
  for (wchar_t& c : text) {
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  }
  return text;
}

// Starts enumerating a folder; an invalid handle (and no error) for a folder without entries.
HANDLE FindFirst(const std::wstring& folder, WIN32_FIND_DATAW* data, const char* operation) {
  const std::wstring pattern = modsel_JoinPath(folder, L"*");
  HANDLE find = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, data, FindExSearchNameMatch,
                                 nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_NO_MORE_FILES) {
      modsel_ThrowFileSystemError(operation, folder, error);
    }
  }
  return find;
}

// The names directly in a folder, without "." and "..", with their attributes.
std::vector<std::pair<std::wstring, DWORD>> ListFolder(const std::wstring& folder) {
  std::vector<std::pair<std::wstring, DWORD>> entries;
  WIN32_FIND_DATAW data;
  FindHandle find(FindFirst(folder, &data, "remove_all"));
  if (find.Get() == INVALID_HANDLE_VALUE) return entries;
  for (;;) {
    if (!IsDotEntry(data.cFileName)) entries.emplace_back(data.cFileName, data.dwFileAttributes);
    if (!FindNextFileW(find.Get(), &data)) {
      const DWORD error = GetLastError();
      if (error != ERROR_NO_MORE_FILES) modsel_ThrowFileSystemError("remove_all", folder, error);
      break;
    }
  }
  return entries;
}

// Removes one entry that is not a plain folder: a file, a file link or a directory link (the
// link itself). Read-only entries lose that attribute first.
void RemoveLeaf(const std::wstring& path, DWORD attributes) {
  const bool folderLink = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  const auto remove = [&] {
    return folderLink ? RemoveDirectoryW(path.c_str()) : DeleteFileW(path.c_str());
  };
  if (remove()) return;
  DWORD error = GetLastError();
  if (error == ERROR_ACCESS_DENIED && (attributes & FILE_ATTRIBUTE_READONLY)) {
    SetFileAttributesW(path.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
    if (remove()) return;
    error = GetLastError();
  }
  modsel_ThrowFileSystemError("remove_all", path, error);
}

void RemoveEmptyFolder(const std::wstring& path, DWORD attributes) {
  if (RemoveDirectoryW(path.c_str())) return;
  DWORD error = GetLastError();
  if (error == ERROR_ACCESS_DENIED && (attributes & FILE_ATTRIBUTE_READONLY)) {
    SetFileAttributesW(path.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
    if (RemoveDirectoryW(path.c_str())) return;
    error = GetLastError();
  }
  modsel_ThrowFileSystemError("remove_all", path, error);
}

}  // namespace

void modsel_CheckPathLength(std::wstring_view path) {
  if (path.size() > kModPathMaxLength) {
    throw std::runtime_error("A mod path is too long. Move the installation to a shorter path.");
  }
}

ModFileMap modsel_WalkModTree(const std::wstring& folder) {
  ModFileMap files;
  const ModPathStatus root = modsel_QueryPath(folder, false, "exists");
  if (!root.found) return files;
  if (root.reparse_point) {
    throw std::runtime_error("Mod folders must be ordinary folders, not links or junctions.");
  }

  // One open enumeration per folder level; a folder is entered right after it is met, so the
  // entries are visited depth first in enumeration order.
  struct Level {
    FindHandle find;
    std::wstring path;       // full path of the folder
    std::wstring keyPrefix;  // its lower-cased relative path with a final '\', or empty
  };
  std::vector<Level> levels;
  WIN32_FIND_DATAW data;
  bool pending = false;  // `data` holds an entry not yet taken
  {
    HANDLE find =
        FindFirst(folder, &data, "recursive_directory_iterator::recursive_directory_iterator");
    levels.push_back(Level{FindHandle(find), folder, std::wstring()});
    pending = find != INVALID_HANDLE_VALUE;
  }

  while (!levels.empty()) {
    Level& level = levels.back();
    if (!pending) {
      if (level.find.Get() == INVALID_HANDLE_VALUE || !FindNextFileW(level.find.Get(), &data)) {
        const DWORD error =
            level.find.Get() == INVALID_HANDLE_VALUE ? ERROR_NO_MORE_FILES : GetLastError();
        if (error != ERROR_NO_MORE_FILES) {
          modsel_ThrowFileSystemError("recursive_directory_iterator::operator++", level.path,
                                      error);
        }
        levels.pop_back();
        continue;
      }
    }
    pending = false;
    if (IsDotEntry(data.cFileName)) continue;

    const std::wstring name = data.cFileName;
    const std::wstring fullPath = modsel_JoinPath(level.path, name);
    modsel_CheckPathLength(fullPath);
    if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      throw std::runtime_error("Links and junctions inside mods are not supported.");
    }
    const std::wstring key = level.keyPrefix + LowerAscii(name);
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      HANDLE find = FindFirst(fullPath, &data, "recursive_directory_iterator::operator++");
      levels.push_back(Level{FindHandle(find), fullPath, key + L'\\'});
      pending = find != INVALID_HANDLE_VALUE;
      continue;
    }
    if (key.find_first_of(L"\t\r\n") != std::wstring::npos) {
      throw std::runtime_error("Unsupported control character in a mod filename.");
    }
    if (!files.emplace(key, fullPath).second) {
      throw std::runtime_error("Duplicate filenames differ only by case.");
    }
  }
  return files;
}

void modsel_CheckModTree(const std::wstring& folder) {
  (void)modsel_WalkModTree(folder);
}

uint64_t modsel_RemoveTree(const std::wstring& path) {
  std::wstring root = path;
  while (root.size() > 3 && (root.back() == L'\\' || root.back() == L'/')) root.pop_back();
  const DWORD rootAttributes = GetFileAttributesW(root.c_str());
  if (rootAttributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    if (modsel_IsNotFoundError(error)) return 0;
    modsel_ThrowFileSystemError("remove_all", root, error);
  }
  if (!(rootAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
      (rootAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    RemoveLeaf(root, rootAttributes);
    return 1;
  }

  // Each plain folder is listed once, its files and links removed, its plain subfolders
  // entered; a folder is removed when everything below it is gone.
  struct Frame {
    std::wstring path;
    DWORD attributes;
    std::vector<std::wstring> subfolders;
    size_t next = 0;
  };
  uint64_t removed = 0;
  std::vector<Frame> frames;
  const auto enter = [&](const std::wstring& folder, DWORD attributes) {
    Frame frame{folder, attributes, {}, 0};
    for (const auto& [name, entryAttributes] : ListFolder(folder)) {
      const std::wstring child = modsel_JoinPath(folder, name);
      if ((entryAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
          !(entryAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        frame.subfolders.push_back(child);
      } else {
        RemoveLeaf(child, entryAttributes);
        ++removed;
      }
    }
    frames.push_back(std::move(frame));
  };
  enter(root, rootAttributes);
  while (!frames.empty()) {
    Frame& frame = frames.back();
    if (frame.next < frame.subfolders.size()) {
      const size_t index = frame.next++;
      const std::wstring child = frame.subfolders[index];
      // Looked at again right before it is entered: a folder swapped for a link since its
      // parent was listed is removed as a link, never descended into.
      const DWORD attributes = GetFileAttributesW(child.c_str());
      if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        if (modsel_IsNotFoundError(error)) continue;
        modsel_ThrowFileSystemError("remove_all", child, error);
      }
      if (!(attributes & FILE_ATTRIBUTE_DIRECTORY) || (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        RemoveLeaf(child, attributes);
        ++removed;
        continue;
      }
      enter(child, attributes);
      continue;
    }
    RemoveEmptyFolder(frame.path, frame.attributes);
    ++removed;
    frames.pop_back();
  }
  return removed;
}

// The mod-tree walk and tree removal, both with Win32 directory enumeration and one rule for
// every entry: its name, its reparse-point attribute, then its open handle's file type and final
// path. Neither ever descends into, reads or deletes through a link or junction (libstdc++'s
// recursive iteration under Wine follows directory links; Wine deletes what a link points at).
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

[[noreturn]] void ThrowNamingEntry(const char* message, const std::wstring& path) {
  throw std::runtime_error(message + modsel_WideToUtf8(path));
}

const char kLinkInside[] = "Links and junctions inside mods are not supported.";
const char kBadName[] = "Unsupported file name in a mod: ";
const char kNotOrdinary[] = "Mods may contain only ordinary files and folders: ";

// The walk's verdict on an entry's open handle; returns false for an entry gone since it was
// listed.
bool AcceptWalkedEntry(ModEntryCheck check, const std::wstring& path) {
  switch (check) {
    case ModEntryCheck::kPlain:
      return true;
    case ModEntryCheck::kMissing:
      return false;
    case ModEntryCheck::kLink:
      throw std::runtime_error(kLinkInside);
    case ModEntryCheck::kNotRegular:
      break;
  }
  ThrowNamingEntry(kNotOrdinary, path);
}

// The removal's errors name the entry that stopped it.
constexpr DWORD kLinkError = ERROR_CANT_ACCESS_FILE;

// One entry the removal will delete, checked before anything is deleted.
struct DoomedEntry {
  std::wstring path;
  std::wstring final_path;  // where its handle must still lead when it is deleted
  bool folder;
};

// Opens a checked entry of the tree for deletion, checks it again through the new handle and
// marks it for deletion when the handle closes.
void DeleteEntry(const DoomedEntry& doomed) {
  ModTreeEntry entry;
  switch (modsel_OpenTreeEntry(doomed.path, doomed.folder, doomed.final_path, true, "remove_all",
                               &entry)) {
    case ModEntryCheck::kPlain:
      break;
    case ModEntryCheck::kMissing:
      return;
    case ModEntryCheck::kLink:
      modsel_ThrowFileSystemError("remove_all", doomed.path, kLinkError);
    case ModEntryCheck::kNotRegular:
      modsel_ThrowFileSystemError("remove_all", doomed.path, ERROR_BAD_FILE_TYPE);
  }
  if (entry.attributes & FILE_ATTRIBUTE_READONLY) {
    FILE_BASIC_INFO basic = {};
    basic.FileAttributes = entry.attributes & ~DWORD{FILE_ATTRIBUTE_READONLY};
    if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    if (!SetFileInformationByHandle(entry.handle.Get(), FileBasicInfo, &basic, sizeof basic)) {
      modsel_ThrowFileSystemError("remove_all", doomed.path, GetLastError());
    }
  }
  FILE_DISPOSITION_INFO disposition = {TRUE};
  if (!SetFileInformationByHandle(entry.handle.Get(), FileDispositionInfo, &disposition,
                                  sizeof disposition)) {
    modsel_ThrowFileSystemError("remove_all", doomed.path, GetLastError());
  }
  if (!entry.handle.Close()) modsel_ThrowFileSystemError("remove_all", doomed.path, GetLastError());
}

// Removes a directory link given as the tree itself, through a handle that is the link: where
// the platform opens the target instead (Wine), deleting would delete the target, so the link
// is refused.
void RemoveRootLink(const std::wstring& path) {
  HANDLE handle =
      CreateFileW(path.c_str(), DELETE | FILE_READ_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    modsel_ThrowFileSystemError("remove_all", path, GetLastError());
  }
  ModFileHandle owner(handle);
  FILE_ATTRIBUTE_TAG_INFO tag = {};
  if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag) ||
      !(tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    modsel_ThrowFileSystemError("remove_all", path, kLinkError);
  }
  FILE_DISPOSITION_INFO disposition = {TRUE};
  if (!SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition) ||
      !owner.Close()) {
    modsel_ThrowFileSystemError("remove_all", path, GetLastError());
  }
}

// Characters of a full path that name its drive or share ("C:\", "\\server\share\", with or
// without the "\\?\" prefix): no folder there is checked or removed.
size_t RootLength(const std::wstring& path) {
  size_t start = 0;
  if (path.compare(0, 4, L"\\\\?\\") == 0) start = 4;
  // A share: its server and share names, after "\\" or "\\?\UNC\".
  size_t server = std::wstring::npos;
  if (start == 4 && path.compare(4, 4, L"UNC\\") == 0) server = 8;
  if (start == 0 && path.compare(0, 2, L"\\\\") == 0) server = 2;
  if (server != std::wstring::npos) {
    size_t end = path.find(L'\\', server);
    if (end != std::wstring::npos) end = path.find(L'\\', end + 1);
    return end == std::wstring::npos ? path.size() : end + 1;
  }
  if (path.size() >= start + 2 && path[start + 1] == L':') return start + 3;
  return start;
}

// A link at any folder above the tree would take the removal to the link's target: every
// existing ancestor from the drive down must be an ordinary folder.
void CheckAncestors(const std::wstring& tree) {
  const DWORD needed = GetFullPathNameW(tree.c_str(), 0, nullptr, nullptr);
  if (needed == 0) modsel_ThrowFileSystemError("remove_all", tree, GetLastError());
  std::wstring full(needed, L'\0');
  const DWORD length = GetFullPathNameW(tree.c_str(), needed, full.data(), nullptr);
  if (length == 0 || length >= needed) {
    modsel_ThrowFileSystemError("remove_all", tree, GetLastError());
  }
  full.resize(length);
  for (size_t i = RootLength(full) > 0 ? RootLength(full) : 1; i < full.size(); ++i) {
    if (full[i] != L'\\' && full[i] != L'/') continue;
    if (full[i - 1] == L'\\' || full[i - 1] == L'/') continue;
    const std::wstring ancestor = full.substr(0, i);
    const DWORD attributes = GetFileAttributesW(ancestor.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return;  // nothing below it exists
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      modsel_ThrowFileSystemError("remove_all", ancestor, kLinkError);
    }
  }
}

}  // namespace

void modsel_CheckPathLength(std::wstring_view path) {
  if (path.size() > kModPathMaxLength) {
    throw std::runtime_error("A mod path is too long. Move the installation to a shorter path.");
  }
}

ModTreeFiles modsel_WalkModTreeFiles(const std::wstring& givenFolder) {
  ModTreeFiles files;
  // A trailing separator would make the attribute query follow a link at the folder's name.
  const std::wstring folder = modsel_StripSeparators(givenFolder);
  const ModPathStatus root = modsel_QueryPath(folder, false, "exists");
  if (!root.found) return files;
  if (root.reparse_point) {
    throw std::runtime_error("Mod folders must be ordinary folders, not links or junctions.");
  }
  ModTreeEntry rootEntry;
  if (modsel_OpenTreeEntry(folder, true, std::wstring(), false, "exists", &rootEntry) !=
      ModEntryCheck::kPlain) {
    // Not a folder: the enumeration below reports it as the platform does.
    rootEntry.final_path.clear();
  }
  rootEntry.handle.Close();

  // One open enumeration per folder level; a folder is entered right after it is met, so the
  // entries are visited depth first in enumeration order.
  struct Level {
    FindHandle find;
    std::wstring path;       // full path of the folder
    std::wstring keyPrefix;  // its lower-cased relative path with a final '\', or empty
    std::wstring finalPath;  // where the folder's handle leads
  };
  std::vector<Level> levels;
  WIN32_FIND_DATAW data;
  bool pending = false;  // `data` holds an entry not yet taken
  {
    HANDLE find =
        FindFirst(folder, &data, "recursive_directory_iterator::recursive_directory_iterator");
    levels.push_back(Level{FindHandle(find), folder, std::wstring(), rootEntry.final_path});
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
    // Nothing is opened before the name has passed: a device name would open the device.
    switch (modsel_ClassifyEntry(name, data.dwFileAttributes)) {
      case ModEntryKind::kControlCharacter:
        throw std::runtime_error("Unsupported control character in a mod filename.");
      case ModEntryKind::kBadName:
        ThrowNamingEntry(kBadName, fullPath);
      case ModEntryKind::kLink:
        throw std::runtime_error(kLinkInside);
      case ModEntryKind::kFolder:
      case ModEntryKind::kFile:
        break;
    }
    const bool isFolder = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    ModTreeEntry entry;
    const std::wstring expected =
        level.finalPath.empty() ? std::wstring() : modsel_JoinPath(level.finalPath, name);
    if (!AcceptWalkedEntry(modsel_OpenTreeEntry(fullPath, isFolder, expected, false,
                                                "directory_entry::status", &entry),
                           fullPath)) {
      continue;
    }
    entry.handle.Close();
    const std::wstring key = level.keyPrefix + LowerAscii(name);
    if (isFolder) {
      HANDLE find = FindFirst(fullPath, &data, "recursive_directory_iterator::operator++");
      levels.push_back(Level{FindHandle(find), fullPath, key + L'\\', entry.final_path});
      pending = find != INVALID_HANDLE_VALUE;
      continue;
    }
    if (!files.emplace(key, ModTreeFile{fullPath, entry.size}).second) {
      throw std::runtime_error("Duplicate filenames differ only by case.");
    }
  }
  return files;
}

ModFileMap modsel_WalkModTree(const std::wstring& folder) {
  ModFileMap map;
  for (auto& [key, file] : modsel_WalkModTreeFiles(folder))
    map.emplace_hint(map.end(), key, file.path);
  return map;
}

void modsel_CheckModTree(const std::wstring& folder) {
  (void)modsel_WalkModTreeFiles(folder);
}

uint64_t modsel_RemoveTree(const std::wstring& path) {
  const std::wstring root = modsel_StripSeparators(path);
  // A wildcard would make the query below match some other entry.
  if (root.find_first_of(L"*?") != std::wstring::npos) {
    modsel_ThrowFileSystemError("remove_all", root, ERROR_INVALID_NAME);
  }
  CheckAncestors(root);
  // The entry itself, unfollowed, with its name as the folder holds it.
  WIN32_FIND_DATAW data;
  {
    HANDLE find =
        FindFirstFileExW(root.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
    if (find == INVALID_HANDLE_VALUE) {
      const DWORD error = GetLastError();
      if (modsel_IsNotFoundError(error) || error == ERROR_NO_MORE_FILES) return 0;
      modsel_ThrowFileSystemError("remove_all", root, error);
    }
    FindClose(find);
  }
  switch (modsel_ClassifyEntry(data.cFileName, data.dwFileAttributes)) {
    case ModEntryKind::kControlCharacter:
    case ModEntryKind::kBadName:
      modsel_ThrowFileSystemError("remove_all", root, ERROR_INVALID_NAME);
    case ModEntryKind::kLink:
      RemoveRootLink(root);
      return 1;
    case ModEntryKind::kFolder:
    case ModEntryKind::kFile:
      break;
  }
  const bool rootIsFolder = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  // A file given as the tree must lead where its folder and name say; a folder is the tree.
  std::wstring expectedRoot;
  if (!rootIsFolder) {
    std::wstring parent = modsel_ParentPath(root);
    if (parent.empty()) parent = L".";
    ModTreeEntry parentEntry;
    if (modsel_OpenTreeEntry(parent, true, std::wstring(), false, "remove_all", &parentEntry) ==
        ModEntryCheck::kPlain) {
      expectedRoot = modsel_JoinPath(parentEntry.final_path, data.cFileName);
    }
  }

  // Every entry is checked, in the order folders are met, before the first is deleted.
  std::vector<DoomedEntry> doomed;
  const auto check = [&](const std::wstring& entryPath, bool folder, const std::wstring& expected) {
    ModTreeEntry entry;
    switch (modsel_OpenTreeEntry(entryPath, folder, expected, false, "remove_all", &entry)) {
      case ModEntryCheck::kPlain:
        doomed.push_back(DoomedEntry{entryPath, entry.final_path, folder});
        return;
      case ModEntryCheck::kMissing:
        return;
      case ModEntryCheck::kLink:
        modsel_ThrowFileSystemError("remove_all", entryPath, kLinkError);
      case ModEntryCheck::kNotRegular:
        modsel_ThrowFileSystemError("remove_all", entryPath, ERROR_BAD_FILE_TYPE);
    }
  };
  check(root, rootIsFolder, expectedRoot);
  for (size_t next = 0; next < doomed.size(); ++next) {
    if (!doomed[next].folder) continue;
    const std::wstring folder = doomed[next].path;
    const std::wstring folderFinal = doomed[next].final_path;
    for (const auto& [name, attributes] : ListFolder(folder)) {
      const std::wstring child = modsel_JoinPath(folder, name);
      switch (modsel_ClassifyEntry(name, attributes)) {
        case ModEntryKind::kControlCharacter:
        case ModEntryKind::kBadName:
          modsel_ThrowFileSystemError("remove_all", child, ERROR_INVALID_NAME);
        case ModEntryKind::kLink:
          modsel_ThrowFileSystemError("remove_all", child, kLinkError);
        case ModEntryKind::kFolder:
        case ModEntryKind::kFile:
          break;
      }
      check(child, (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0,
            modsel_JoinPath(folderFinal, name));
    }
  }

  // Every folder precedes everything below it, so the reverse order empties each folder before
  // it is deleted.
  for (auto it = doomed.rbegin(); it != doomed.rend(); ++it) DeleteEntry(*it);
  return doomed.size();
}

// Guest paths: the game and save roots, partition0.bin, the prefix table that maps Xbox paths
// onto them, and the checks that keep every translated path inside the root it belongs to.
#include <windows.h>

#include <cstring>
#include <initializer_list>
#include <cwchar>
#include <string>
#include <type_traits>

#include "runtime/kernel/file_internal.h"
#include "runtime/kernel/kernel.h"

namespace {

// A minimum, not an exact size: OpenPartitionZero grows a shorter backing file to this length and
// leaves a longer one as it is.
constexpr uint32_t kPartitionZeroBytes = 2560;

// Fixed buffers, so the pointers handed out by the accessors keep their address while a later init
// or reset changes the text behind them.
struct PathRoots {
  wchar_t gameRoot[kHostPathCapacity];
  wchar_t saveRoot[kHostPathCapacity];
  wchar_t partitionZero[kHostPathCapacity];
  // While this is false, TranslateGuestPath runs the init with default roots before it looks at
  // the path.
  bool set;
};
PathRoots roots{};

// One row of the prefix table: the first row whose prefix matches wins.
struct GuestPathPrefix {
  const char* prefix;
  // Also picks the host side: a read-only row resolves under the game root or through the overlay,
  // a writable one under the save root or the mod cache folder.
  bool writable;
  const char* subfolder;  // null = none (the game root)
};
// An empty subfolder differs from null only in that its row is writable: Partition1 maps to the
// save root itself. Subfolders starting with \Cache or \System move to the mod cache folder when
// there is one, so renaming them here also changes which root they get.
const GuestPathPrefix kGuestPathPrefixTable[17] = {
    {"\\Device\\CdRom0\\", false, nullptr},
    {"\\Device\\Harddisk0\\Partition1\\", true, ""},
    {"\\Device\\Harddisk0\\Partition2\\", true, "\\System\\Partition2"},
    {"\\Device\\Harddisk0\\Partition3\\", true, "\\Cache\\X"},
    {"\\Device\\Harddisk0\\Partition4\\", true, "\\Cache\\Y"},
    {"\\Device\\Harddisk0\\Partition5\\", true, "\\Cache\\Z"},
    {"D:\\", false, nullptr},
    {"d:\\", false, nullptr},
    {"Y:\\", false, nullptr},
    {"y:\\", false, nullptr},
    {"T:\\", true, "\\TitleData"},
    {"U:\\", true, "\\UserData"},
    {"Z:\\", true, "\\Cache"},
    {"\\??\\D:\\", false, nullptr},
    {"\\??\\Y:\\", false, nullptr},
    {"\\??\\y:\\", false, nullptr},
    {"\\??\\T:\\", true, "\\TitleData"},
};

// Folds A to Z only and ignores the locale, so bytes above 0x7F compare exactly.
char LowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
wchar_t LowerWide(wchar_t c) {
  return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c;
}

// Characters of `prefix` that `path` consumes: the whole prefix, or all but its final
// backslash when the path ends there; 0 when it does not match.
size_t MatchPrefix(const char* path, const char* prefix) {
  size_t i = 0;
  while (prefix[i] != '\0') {
    if (path[i] == '\0') {
      const bool lastIsSlash = prefix[i] == '\\' && prefix[i + 1] == '\0';
      // "D:" against "D:\" ends at index 2 with only the backslash left and returns 2, so the
      // caller's remainder is empty. "D" ends at index 1, before the colon, and returns 0.
      return lastIsSlash ? i : 0;
    }
    // The game writes some paths with forward slashes ("T:/a/b").
    const char c = path[i] == '/' ? '\\' : path[i];
    if (LowerAscii(c) != LowerAscii(prefix[i])) return 0;
    ++i;
  }
  return i;
}

// The loop stops at the first terminator, so the last comparison is true only when both strings
// end together. Slashes are not folded here, unlike in MatchPrefix.
bool EqualsFolded(const char* a, const char* b) {
  while (*a && *b) {
    if (LowerAscii(*a) != LowerAscii(*b)) return false;
    ++a;
    ++b;
  }
  return *a == *b;
}

// Text too long for the buffer is cut at kHostPathCapacity - 1 characters, which leaves room for
// the terminator.
void CopyWide(wchar_t* out, const std::wstring& text) {
  const size_t length = text.size() < kHostPathCapacity - 1 ? text.size() : kHostPathCapacity - 1;
  std::wmemcpy(out, text.data(), length);
  out[length] = L'\0';
}

std::wstring FromCodePage(unsigned codePage, const char* text) {
  if (text == nullptr || text[0] == '\0') return std::wstring();
  // With a length of -1 the count includes the terminator: "abc" needs 4, is converted into 4
  // characters and then trimmed to 3. A failed conversion gives the same empty string as empty
  // input.
  const int needed = MultiByteToWideChar(codePage, 0, text, -1, nullptr, 0);
  if (needed <= 0) return std::wstring();
  std::wstring out(static_cast<size_t>(needed), L'\0');
  MultiByteToWideChar(codePage, 0, text, -1, out.data(), needed);
  out.resize(static_cast<size_t>(needed - 1));
  return out;
}

std::wstring WorkingFolder() {
  wchar_t buffer[kHostPathCapacity];
  const DWORD n = GetCurrentDirectoryW(kHostPathCapacity, buffer);
  // On a buffer that is too small the call returns the size it needs, so a value at or above the
  // capacity means the buffer holds no usable path.
  if (n == 0 || n >= kHostPathCapacity) return L".";
  return std::wstring(buffer, n);
}

void StripTrailingBackslash(std::wstring* path) {
  if (!path->empty() && path->back() == L'\\') path->pop_back();
}

// Makes sure the backing file exists with its minimum size, then closes it. OPEN_ALWAYS keeps
// existing contents. A failure is only logged, and the init that called this carries on.
void OpenPartitionZero() {
  HANDLE file = CreateFileW(roots.partitionZero, GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_HIDDEN, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    xbox_KernelLog(kKernelLogError, "PATH", "Could not create partition 0 backing file: %S",
                   roots.partitionZero);
    return;
  }
  LARGE_INTEGER size{};
  if (GetFileSizeEx(file, &size) && size.QuadPart < kPartitionZeroBytes) {
    LARGE_INTEGER end{};
    end.QuadPart = kPartitionZeroBytes;
    if (SetFilePointerEx(file, end, nullptr, FILE_BEGIN)) SetEndOfFile(file);
  }
  CloseHandle(file);
}

}  // namespace

namespace kv_file {

// Error codes without a case, such as a sharing violation, become the general failure status. The
// caller has to fetch the host error before another API call replaces it.
uint32_t StatusFromHostError(unsigned long error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
      return kStatusNameNotFound;
    case ERROR_PATH_NOT_FOUND:
      return kStatusPathNotFound;
    case ERROR_ACCESS_DENIED:
      return kStatusAccessDenied;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return kStatusNameCollision;
    default:
      return kStatusUnsuccessful;
  }
}

// For "C:\a\b" the loop skips "C:", then creates "C:\a" and "C:\a\b". True means that the whole
// path is a folder at the end, whether or not this call created it.
bool CreateFolderTree(const std::wstring& path) {
  if (path.empty()) return false;
  // Every prefix ending before a backslash, then the whole path; a drive or UNC start is
  // skipped by the "already exists" answer of its components.
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != L'\\') continue;
    const std::wstring part = path.substr(0, i);
    if (part.size() == 2 && part[1] == L':') continue;  // drive
    if (!CreateDirectoryW(part.c_str(), nullptr)) {
      const DWORD error = GetLastError();
      // Denied access is tolerated because a parent can exist and still refuse creation. Other
      // errors on a parent are passed over too, since the last component shows whether they
      // mattered.
      if (error != ERROR_ALREADY_EXISTS && error != ERROR_ACCESS_DENIED) {
        if (i == path.size()) return false;
      }
    }
  }
  // "Already exists" is also the answer when a plain file has the name, so the attributes decide.
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Looks for links in the components below the root, not in the root itself. Only lengths are
// compared, so the caller must pass a path that really begins with that root. With root "C:\save"
// (7) and path "C:\save\a\b", it examines "C:\save\a" and then the full path.
bool StaysBelowRoot(const wchar_t* path, size_t rootLength) {
  const size_t length = std::wcslen(path);
  if (rootLength > length) return false;
  std::wstring part(path);
  for (size_t i = rootLength + 1; i <= length; ++i) {
    if (i < length && path[i] != L'\\') continue;
    if (path[i - 1] == L'\\') continue;  // the root's own separator or a trailing backslash
    part.assign(path, i);
    const DWORD attributes = GetFileAttributesW(part.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return true;  // nothing below exists yet
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return false;
  }
  return true;
}

// Resolves an open handle to its real location, with links already followed. An empty result means
// failure or a network share, and the callers treat it as a refusal.
std::wstring FinalPathOfHandle(HANDLE handle) {
  std::wstring path(kHostPathCapacity, L'\0');
  DWORD length = GetFinalPathNameByHandleW(handle, path.data(), static_cast<DWORD>(path.size()),
                                           FILE_NAME_NORMALIZED);
  // On success the length leaves out the terminator and is below the buffer size. Otherwise it is
  // the size required, so the call is repeated once with a larger buffer.
  if (length >= path.size()) {
    path.resize(length + 1);
    length = GetFinalPathNameByHandleW(handle, path.data(), static_cast<DWORD>(path.size()),
                                       FILE_NAME_NORMALIZED);
  }
  if (length == 0 || length >= path.size()) return std::wstring();
  path.resize(length);
  // This test has to come before the next one, because the share prefix also begins with "\\?\"
  // and would be stripped as if it were a drive path.
  if (path.compare(0, 8, L"\\\\?\\UNC\\") == 0) return std::wstring();  // never a share
  if (path.compare(0, 4, L"\\\\?\\") == 0) path.erase(0, 4);
  return path;
}

std::wstring FinalPathOf(const wchar_t* path) {
  // Access 0 is enough to query the name, and the full sharing mode avoids conflicts with other
  // open handles. FILE_FLAG_BACKUP_SEMANTICS is needed to open folders.
  HANDLE handle = CreateFileW(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::wstring();
  std::wstring final = FinalPathOfHandle(handle);
  CloseHandle(handle);
  return final;
}

// Judges the file that was actually opened, not the text of its path. The root is resolved too, so
// a root that itself lies behind a link still compares equal. An empty root means no limit
// applies, and a location that cannot be resolved counts as outside.
bool HandleStaysBelowRoot(HANDLE file, const std::wstring& root) {
  if (root.empty()) return true;
  const std::wstring finalRoot = FinalPathOf(root.c_str());
  const std::wstring finalFile = FinalPathOfHandle(file);
  if (finalRoot.empty() || finalFile.empty()) return false;
  return IsInsideFolder(finalFile.c_str(), finalRoot.c_str());
}

// Tells whether the handle is the very entry that the path names, not something reached through a
// link in the last component. For "C:\save\a.txt" it resolves "C:\save\", appends "a.txt" and
// compares that with the handle's own final path. Links in the parent folders are followed on both
// sides.
bool HandleIsTheEntry(HANDLE entry, const wchar_t* path) {
  FILE_BASIC_INFO basic;
  if (!GetFileInformationByHandleEx(entry, FileBasicInfo, &basic, sizeof basic) ||
      (basic.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return false;
  }
  const wchar_t* separator = std::wcsrchr(path, L'\\');
  if (separator == nullptr || separator[1] == L'\0') return false;
  // The folder keeps its separator: "C:" alone would name the drive's working folder.
  const std::wstring folder(path, separator + 1);
  std::wstring expected = FinalPathOf(folder.c_str());
  const std::wstring finalEntry = FinalPathOfHandle(entry);
  if (expected.empty() || finalEntry.empty()) return false;
  // A resolved drive root such as "C:\" already ends in a separator, while other folders do not.
  if (expected.back() != L'\\') expected += L'\\';
  expected += separator + 1;
  return CompareFolded(finalEntry.c_str(), expected.c_str()) == 0;
}

// A path that cannot be opened answers true, so true does not prove that the path exists.
bool ExistingPathStaysBelowRoot(const wchar_t* path, const std::wstring& root) {
  if (root.empty()) return true;
  HANDLE handle = CreateFileW(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return true;
  const bool inside = HandleStaysBelowRoot(handle, root);
  CloseHandle(handle);
  return inside;
}

namespace {

template <typename Char>
std::basic_string<Char> Escaped(const Char* text, size_t length) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::basic_string<Char> out;
  out.reserve(length);
  for (size_t i = 0; i < length; ++i) {
    const Char c = text[i];
    // Going through the unsigned type keeps a negative char from being sign-extended: byte 0xE9
    // becomes 0xE9, not 0xFFFFFFE9.
    const auto code = static_cast<uint32_t>(static_cast<std::make_unsigned_t<Char>>(c));
    if (code >= 0x20 && code != 0x7F) {
      out.push_back(c);
      continue;
    }
    // Only codes below 0x20 and 0x7F get here, so two digits are enough: a line feed becomes \x0A
    // and cannot start a new log line.
    const Char escape[] = {Char('\\'), Char('x'), Char(kDigits[code >> 4]),
                           Char(kDigits[code & 15])};
    out.append(escape, 4);
  }
  return out;
}

}  // namespace

std::string LogText(const char* text, size_t length) {
  return text ? Escaped(text, length) : std::string("<null>");
}
std::string LogText(const std::string& text) {
  return Escaped(text.data(), text.size());
}
std::wstring LogText(const wchar_t* text) {
  return text ? Escaped(text, std::wcslen(text)) : std::wstring(L"<null>");
}

// Ordering uses the folded code units, and the terminator sorts lowest, so "ab" comes before
// "abc". Letters outside A to Z must match in case.
int CompareFolded(const wchar_t* a, const wchar_t* b) {
  for (;; ++a, ++b) {
    const wchar_t x = LowerWide(*a);
    const wchar_t y = LowerWide(*b);
    if (x != y) return x < y ? -1 : 1;
    if (x == L'\0') return 0;
  }
}

// The character after the match must end the path or be a separator, so "C:\save2" is not inside
// "C:\save", while the folder itself is. Pass the folder without a trailing backslash: "C:\" would
// not contain "C:\a".
bool IsInsideFolder(const wchar_t* path, const wchar_t* folder) {
  if (path == nullptr || folder == nullptr || folder[0] == L'\0') return false;
  size_t i = 0;
  for (; folder[i] != L'\0'; ++i) {
    if (LowerWide(path[i]) != LowerWide(folder[i])) return false;
  }
  return path[i] == L'\0' || path[i] == L'\\';
}

bool CopyGuestName(const XboxAnsiString* name, std::string* out) {
  // The length comes from the counted string and the buffer need not be terminated, so it is
  // bounded before copying: 1023 bytes pass, 1024 do not. On refusal the output stays untouched.
  if (name == nullptr || name->buffer == nullptr || name->length >= 1024) return false;
  out->assign(name->buffer, name->length);
  const size_t end = out->find('\0');
  if (end != std::string::npos) out->resize(end);
  return true;
}

bool TranslateGuestPath(const char* xboxPath, wchar_t* hostPath, uint32_t capacity,
                        PathTarget* target) {
  if (xboxPath == nullptr || hostPath == nullptr || capacity == 0) return false;
  // Cleared before the first refusal below, so once the arguments are accepted, a false result
  // leaves an empty host path.
  hostPath[0] = L'\0';
  PathTarget local{};
  PathTarget& where = target ? *target : local;
  where = PathTarget{};
  if (!roots.set) xbox_InitPathRoots(nullptr, nullptr);

  // Only the bare name matches here. With a trailing backslash it goes on to the prefix table,
  // which has no row for it.
  if (EqualsFolded(xboxPath, "\\Device\\Harddisk0\\Partition0")) {
    const size_t length = std::wcslen(roots.partitionZero);
    if (length + 1 > capacity) return false;
    std::wmemcpy(hostPath, roots.partitionZero, length + 1);
    where.writable = true;
    where.partition0 = true;
    return true;
  }

  const GuestPathPrefix* row = nullptr;
  size_t matched = 0;
  for (const GuestPathPrefix& candidate : kGuestPathPrefixTable) {
    matched = MatchPrefix(xboxPath, candidate.prefix);
    if (matched) {
      row = &candidate;
      break;
    }
  }
  if (row == nullptr) {
    // Nothing outside the prefix table ever reaches the host.
    xbox_KernelLog(kKernelLogError, "PATH", "Unrecognized Xbox path: %s",
                   LogText(xboxPath, std::strlen(xboxPath)).c_str());
    return false;
  }

  std::wstring rest = FromCodePage(CP_ACP, xboxPath + matched);
  if (rest.size() > kHostPathCapacity) return false;
  // Must run before the relative-path check, so that the check and the host see the same
  // separators.
  for (wchar_t& c : rest) {
    if (c == L'/') c = L'\\';
  }
  // An empty remainder names the mapped folder itself, as "T:\" does, and has nothing to check.
  if (!rest.empty() && !xbox_IsSafeRelativePath(rest.c_str())) {
    xbox_KernelLog(kKernelLogError, "PATH", "Refused Xbox path: %s",
                   LogText(xboxPath, std::strlen(xboxPath)).c_str());
    return false;
  }

  const wchar_t* modCache = xbox_OverlayModCacheFolder();
  const bool cacheOrSystem = row->subfolder && (std::strncmp(row->subfolder, "\\Cache", 6) == 0 ||
                                                std::strncmp(row->subfolder, "\\System", 7) == 0);
  std::wstring root;
  if (!row->writable) {
    root = roots.gameRoot;
  } else if (cacheOrSystem && modCache) {
    root = modCache;
  } else {
    root = roots.saveRoot;
  }
  where.writable = row->writable;

  // With an overlay active, its lookup is the sole source for read-only paths: a miss fails here
  // and does not fall back to the game root below.
  if (!row->writable && xbox_OverlayActive()) {
    if (!xbox_OverlayLookup(rest.c_str(), hostPath, capacity) || hostPath[0] == L'\0') {
      hostPath[0] = L'\0';
      return false;
    }
    where.overlay = true;
    // Replacement files are named by the index; namespace and game paths must stay below.
    for (const wchar_t* base : {NamespaceFolder(), static_cast<const wchar_t*>(roots.gameRoot)}) {
      if (!IsInsideFolder(hostPath, base)) continue;
      if (!StaysBelowRoot(hostPath, std::wcslen(base))) {
        hostPath[0] = L'\0';
        return false;
      }
      where.root = base;
      break;
    }
    return true;
  }

  std::wstring folder = root;
  // For "T:\a/b" the folder is the save root plus "\TitleData", and the full path adds "\a\b".
  if (row->subfolder) folder += FromCodePage(CP_ACP, row->subfolder);
  const std::wstring full = folder + L"\\" + rest;
  if (full.size() + 1 > capacity || full.size() + 1 > kHostPathCapacity) return false;
  // Measured from the root, not from the folder, so a link in place of the mapped subfolder is
  // caught as well.
  if (!StaysBelowRoot(full.c_str(), root.size())) {
    xbox_KernelLog(kKernelLogError, "PATH", "Xbox path leaves its root through a link: %s",
                   LogText(xboxPath, std::strlen(xboxPath)).c_str());
    return false;
  }
  // Comes after the link check, so that no folder is created through a link. Only the mapped
  // subfolder is made here, not the folders in the guest's remainder.
  if (row->subfolder && row->subfolder[0] != '\0') CreateFolderTree(folder);
  std::wmemcpy(hostPath, full.c_str(), full.size() + 1);
  where.root = root;
  where.folder = folder;
  return true;
}

}  // namespace kv_file

// Null arguments select the defaults, and given paths are read as UTF-8, unlike guest paths. The
// save root must be stored before the system folder is worked out, since that falls back to it.
void xbox_InitPathRoots(const char* gameRoot, const char* saveRoot) {
  std::wstring game = gameRoot ? FromCodePage(CP_UTF8, gameRoot)
                               : WorkingFolder() + L"\\game_files\\kestrion-retail";
  std::wstring save;
  if (saveRoot) {
    save = FromCodePage(CP_UTF8, saveRoot);
  } else {
    wchar_t local[kHostPathCapacity];
    const DWORD n = GetEnvironmentVariableW(L"LOCALAPPDATA", local, kHostPathCapacity);
    save = n > 0 && n < kHostPathCapacity ? std::wstring(local, n) + L"\\Kestrion\\SaveData"
                                          : WorkingFolder() + L"\\SaveData";
  }
  StripTrailingBackslash(&game);
  StripTrailingBackslash(&save);
  wchar_t absolute[kHostPathCapacity];
  // An absolute save root stays put if the working folder changes later.
  const DWORD n = GetFullPathNameW(save.c_str(), kHostPathCapacity, absolute, nullptr);
  if (n > 0 && n < kHostPathCapacity) save.assign(absolute, n);
  CopyWide(roots.gameRoot, game);
  CopyWide(roots.saveRoot, save);
  kv_file::CreateFolderTree(save);

  // The partition 0 path is fixed here, while translation asks for the mod cache folder on each
  // call. If that folder changes, this path follows only after another init.
  const wchar_t* modCache = xbox_OverlayModCacheFolder();
  const std::wstring system = std::wstring(modCache ? modCache : roots.saveRoot) + L"\\System";
  kv_file::CreateFolderTree(system);
  CopyWide(roots.partitionZero, system + L"\\partition0.bin");
  OpenPartitionZero();

  roots.set = true;
  xbox_KernelLog(kKernelLogInfo, "PATH", "Path init: game=%S, save=%S", roots.gameRoot,
                 roots.saveRoot);
}

// The accessors return empty strings after this, until an init runs, either directly or through
// the next translation.
void xbox_ResetPathRoots() {
  roots = PathRoots{};
}

const wchar_t* xbox_GameRoot() {
  return roots.gameRoot;
}
const wchar_t* xbox_SaveRoot() {
  return roots.saveRoot;
}
const wchar_t* xbox_PartitionZeroPath() {
  return roots.partitionZero;
}

bool xbox_TranslatePath(const char* xboxPath, wchar_t* hostPath, uint32_t capacity) {
  return kv_file::TranslateGuestPath(xboxPath, hostPath, capacity, nullptr);
}

bool xbox_IsEmptyCachePartition(const char* xboxPath) {
  if (xboxPath == nullptr) return false;
  static const char* const kCachePartitions[] = {
      "\\Device\\Harddisk0\\Partition3\\",
      "\\Device\\Harddisk0\\Partition4\\",
      "\\Device\\Harddisk0\\Partition5\\",
  };
  bool cache = false;
  for (const char* partition : kCachePartitions) {
    const size_t matched = MatchPrefix(xboxPath, partition);
    // Nothing may follow the prefix: the partition root counts with or without its final
    // backslash, a path below it does not.
    if (matched && xboxPath[matched] == '\0') cache = true;
  }
  if (!cache) return false;
  wchar_t folder[kHostPathCapacity];
  // Translating also tries to create the mapped cache folder, so a cache that was not there before
  // can be reported as empty.
  if (!xbox_TranslatePath(xboxPath, folder, kHostPathCapacity)) return false;
  std::wstring path(folder);
  StripTrailingBackslash(&path);
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY) ||
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return false;
  }
  // Room for the two characters of "\*" and the terminator.
  if (path.size() + 3 > kHostPathCapacity - 1) return false;
  WIN32_FIND_DATAW entry;
  HANDLE search = FindFirstFileW((path + L"\\*").c_str(), &entry);
  // A folder without even the "." entries, such as a drive root, reports "file not found" when
  // empty. Other errors leave the question open and answer false.
  if (search == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND;
  bool empty = true;
  do {
    if (std::wcscmp(entry.cFileName, L".") != 0 && std::wcscmp(entry.cFileName, L"..") != 0) {
      empty = false;
      break;
    }
  } while (FindNextFileW(search, &entry));
  FindClose(search);
  return empty;
}

std::string xbox_LogSafeText(std::string_view text) {
  // An empty view may carry no pointer, which LogText would show as "<null>".
  return text.empty() ? std::string() : kv_file::LogText(text.data(), text.size());
}

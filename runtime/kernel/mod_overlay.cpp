// The mod overlay reader: loads the "MOD1" overlay index that the setup program writes into a
// mod cache, and answers where a game path lives, which host paths must not be written and
// which attributes a listed replacement reports.
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <memory>
#include <string>
#include <vector>

#include "runtime/kernel/file_internal.h"
#include "runtime/kernel/kernel.h"

namespace {

// The header word is compared in little-endian order, so the file starts with the bytes 4D 4F 44
// 31.
constexpr uint32_t kOverlayMagic = 0x31444F4D;  // "MOD1"
constexpr uint32_t kOverlayEntriesMax = 1000000;
// Counted in UTF-16 units without a terminator; the index stores lengths, not terminated strings.
constexpr uint32_t kOverlayStringMax = 259;

struct OverlayEntry {
  std::wstring relative;
  std::wstring host;
};

struct ModOverlay {
  bool active;
  std::vector<OverlayEntry> entries;  // sorted by relative path, letters folded
  std::vector<uint32_t> byHost;       // entry indexes sorted by host path, letters folded
  std::wstring namespaceFolder;
  std::wstring modCacheFolder;
};
// Starts inactive. A load replaces the whole object in one move and an unload resets it, so
// pointers handed out from its strings and entries last only until then.
ModOverlay overlay{};

// Buffered reader of the index file; every read is checked against the bytes that remain.
class IndexReader {
 public:
  explicit IndexReader(HANDLE file) : file_(file) {}
  // Copies across refills: with 4 bytes left in the buffer, an 8-byte read takes 4, refills, then
  // takes the other 4. On false, part of the output may already be written, so callers must
  // discard it.
  bool Read(void* out, size_t bytes) {
    auto* target = static_cast<uint8_t*>(out);
    while (bytes > 0) {
      if (position_ == filled_ && !Fill()) return false;
      const size_t take = std::min(bytes, filled_ - position_);
      std::memcpy(target, buffer_ + position_, take);
      position_ += take;
      target += take;
      bytes -= take;
    }
    return true;
  }
  // May read from the file to find out, because a drained buffer alone does not mean the file has
  // ended. A failed read counts as the end too.
  bool AtEnd() { return position_ == filled_ && !Fill(); }

 private:
  bool Fill() {
    DWORD got = 0;
    // ReadFile reports the end of a file as success with zero bytes, hence the second test. The
    // positions change only after a good read, so a failed fill leaves the buffer marked as
    // drained.
    if (!ReadFile(file_, buffer_, sizeof(buffer_), &got, nullptr) || got == 0) return false;
    position_ = 0;
    filled_ = got;
    return true;
  }
  HANDLE file_;
  uint8_t buffer_[65536];
  size_t position_ = 0;
  size_t filled_ = 0;
};

// Reads exactly `length` UTF-16 units. An embedded zero is refused because later comparisons use
// c_str() and would see only the part before it.
bool ReadString(IndexReader* reader, uint32_t length, std::wstring* out) {
  out->assign(length, L'\0');
  static_assert(sizeof(wchar_t) == 2, "UTF-16 code units");
  if (!reader->Read(out->data(), size_t{length} * 2)) return false;
  return out->find(L'\0') == std::wstring::npos;
}

bool IsDeviceName(const wchar_t* begin, size_t length) {
  // The part before the first dot, without trailing spaces, names the device.
  size_t stem = 0;
  while (stem < length && begin[stem] != L'.') ++stem;
  while (stem > 0 && begin[stem - 1] == L' ') --stem;
  wchar_t name[8];
  // Device names compared here have 3 (CON) to 7 (CONOUT$) characters. The upper bound also keeps
  // the copy and its terminator inside name[8].
  if (stem < 3 || stem > 7) return false;
  for (size_t i = 0; i < stem; ++i) {
    const wchar_t c = begin[i];
    name[i] = c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - L'a' + L'A') : c;
  }
  name[stem] = L'\0';
  static const wchar_t* const kDevices[] = {L"CON",    L"PRN",     L"AUX",   L"NUL",
                                            L"CONIN$", L"CONOUT$", L"CLOCK$"};
  for (const wchar_t* device : kDevices) {
    if (std::wcscmp(name, device) == 0) return true;
  }
  // Serial and parallel ports take one more character. Windows also accepts the superscript digits
  // 1, 2 and 3 there, which are the three codes tested beside 0 to 9. "com1.txt" has the stem
  // "com1" and is caught here.
  if (stem == 4 && (std::wcsncmp(name, L"COM", 3) == 0 || std::wcsncmp(name, L"LPT", 3) == 0)) {
    const wchar_t digit = name[3];
    return (digit >= L'0' && digit <= L'9') || digit == 0xB9 || digit == 0xB2 || digit == 0xB3;
  }
  return false;
}

// A drive-absolute local path "X:\..." whose rest is a safe relative path.
bool IsDriveAbsolutePath(const std::wstring& path) {
  if (path.size() < 4) return false;
  const wchar_t drive = path[0];
  const bool letter = (drive >= L'A' && drive <= L'Z') || (drive >= L'a' && drive <= L'z');
  if (!letter || path[1] != L':' || path[2] != L'\\') return false;
  // xbox_IsSafeRelativePath tolerates one trailing backslash, so it has to be ruled out before the
  // rest is passed on.
  if (path.back() == L'\\') return false;  // a file, never a folder
  return xbox_IsSafeRelativePath(path.c_str() + 3);
}

bool EntryLess(const OverlayEntry& a, const OverlayEntry& b) {
  return kv_file::CompareFolded(a.relative.c_str(), b.relative.c_str()) < 0;
}

// Binary search over the half-open range [low, high). It relies on entries being sorted with the
// same CompareFolded that is used here; a different order would make it miss entries. The result
// points into the overlay and is null when nothing matches.
const OverlayEntry* FindEntry(const wchar_t* relative) {
  size_t low = 0;
  size_t high = overlay.entries.size();
  while (low < high) {
    const size_t middle = low + (high - low) / 2;
    const int order = kv_file::CompareFolded(overlay.entries[middle].relative.c_str(), relative);
    if (order == 0) return &overlay.entries[middle];
    if (order < 0) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return nullptr;
}

// Returns false only when the variable does not exist. A variable that is set but empty gives true
// with an empty value, and an oversized one gives true with tooLong set and the value cleared.
bool ReadEnvironment(const wchar_t* name, std::wstring* value, bool* tooLong) {
  wchar_t buffer[kHostPathCapacity + 1];
  // A zero length can mean an empty value or a missing variable. Clearing the last error first
  // keeps a stale code from deciding which.
  SetLastError(ERROR_SUCCESS);
  const DWORD n = GetEnvironmentVariableW(name, buffer, kHostPathCapacity + 1);
  *tooLong = false;
  if (n == 0) {
    value->clear();
    return GetLastError() != ERROR_ENVVAR_NOT_FOUND;
  }
  if (n >= kHostPathCapacity) {  // 260 or more characters
    *tooLong = true;
    value->clear();
    return true;
  }
  value->assign(buffer, n);
  return true;
}

// Accepts the index as a whole or not at all: one bad entry, a short file or a duplicate path
// fails the load. Each entry is two 32-bit lengths, then the relative path and the host path.
// Lengths 3 and 7 take 8 + 6 + 14 = 28 bytes.
bool LoadIndex(const std::wstring& path, ModOverlay* out) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  // The reader holds a 64 KB buffer, so it lives on the heap instead of the stack.
  auto reader = std::make_unique<IndexReader>(file);
  bool valid = false;
  uint32_t header[2];
  if (reader->Read(header, sizeof(header)) && header[0] == kOverlayMagic &&
      header[1] <= kOverlayEntriesMax) {
    valid = true;
    // The count comes from the file and is not yet backed by data. A header claiming 1000000
    // entries reserves 65536, and the vector grows only as entries are really read.
    out->entries.reserve(std::min<uint32_t>(header[1], 65536));
    for (uint32_t i = 0; i < header[1] && valid; ++i) {
      uint32_t lengths[2];
      OverlayEntry entry;
      valid = reader->Read(lengths, sizeof(lengths)) && lengths[0] >= 1 &&
              lengths[0] <= kOverlayStringMax && lengths[1] >= 1 &&
              lengths[1] <= kOverlayStringMax &&
              ReadString(reader.get(), lengths[0], &entry.relative) &&
              ReadString(reader.get(), lengths[1], &entry.host) &&
              xbox_IsSafeRelativePath(entry.relative.c_str()) && IsDriveAbsolutePath(entry.host);
      if (valid) out->entries.push_back(std::move(entry));
    }
    // Bytes left over after the last entry mean that the count and the contents disagree, so the
    // index is refused.
    valid = valid && reader->AtEnd();
  }
  CloseHandle(file);
  if (!valid) return false;
  std::sort(out->entries.begin(), out->entries.end(), EntryLess);
  // After sorting, paths that differ only in letter case are neighbours, so comparing adjacent
  // pairs finds every duplicate. Two entries for one path would leave the lookup without a single
  // answer.
  for (size_t i = 1; i < out->entries.size(); ++i) {
    if (kv_file::CompareFolded(out->entries[i - 1].relative.c_str(),
                               out->entries[i].relative.c_str()) == 0) {
      return false;
    }
  }
  return true;
}

std::wstring FinalFolderPath(HANDLE folder) {
  wchar_t buffer[kHostPathCapacity + 8];
  const DWORD n = GetFinalPathNameByHandleW(folder, buffer, kHostPathCapacity + 8, 0);
  // On success the length excludes the terminator; when the buffer is too small, the call returns
  // the size it needs. Both failures become an empty string.
  if (n == 0 || n >= kHostPathCapacity + 8) return std::wstring();
  std::wstring path(buffer, n);
  // The call returns DOS paths with the "\\?\" prefix. The overlay folders are plain "X:\..."
  // strings, so the prefix must go before they are compared.
  if (path.compare(0, 4, L"\\\\?\\") == 0) path.erase(0, 4);
  return path;
}

}  // namespace

namespace kv_file {
const wchar_t* NamespaceFolder() {
  return overlay.namespaceFolder.c_str();
}
}  // namespace kv_file

// Checks one component at a time, so "a\..\b" fails at its second part and "a\nul.txt" at its
// device name. Null, empty and rooted paths are refused as well.
bool xbox_IsSafeRelativePath(const wchar_t* relative) {
  if (relative == nullptr || relative[0] == L'\0') return false;
  if (relative[0] == L'\\' || relative[0] == L'/') return false;
  const size_t length = std::wcslen(relative);
  size_t start = 0;
  while (start < length) {
    size_t end = start;
    while (end < length && relative[end] != L'\\') {
      const wchar_t c = relative[end];
      if (c == L':' || c == L'/' || c < 0x20 || c == L'*' || c == L'?' || c == L'"' || c == L'<' ||
          c == L'>' || c == L'|') {
        return false;
      }
      ++end;
    }
    const size_t part = end - start;
    if (part == 0) return false;  // empty component ("a\\b")
    // ".", ".." and every name Windows would trim to one of them end in '.' or ' '.
    const wchar_t last = relative[end - 1];
    if (last == L'.' || last == L' ') return false;
    if (IsDeviceName(relative + start, part)) return false;
    if (end == length) break;
    start = end + 1;  // one trailing backslash ends the loop here
  }
  return true;
}

// Returns true when the variable is unset or empty, since running without an overlay is normal.
// False means an overlay was asked for but could not be used, or that one is already active.
// Everything is built in a local object, so a failed load leaves the current state untouched.
bool xbox_LoadModOverlay() {
  std::wstring path;
  bool tooLong = false;
  if (!ReadEnvironment(L"KESTRION_MOD_OVERLAY", &path, &tooLong)) return true;
  if (!tooLong && path.empty()) return true;
  if (tooLong || overlay.active) return false;

  ModOverlay loaded{};
  // The index and the mod cache are named by the setup program: local drive-absolute paths only.
  bool valid = IsDriveAbsolutePath(path) && LoadIndex(path, &loaded);
  const size_t cut = path.rfind(L'\\');
  if (valid && cut == std::wstring::npos) valid = false;
  if (valid) {
    // The namespace folder sits beside the index: "C:\m\o.idx" gives "C:\m\namespace".
    loaded.namespaceFolder = path.substr(0, cut) + L"\\namespace";
    valid = loaded.namespaceFolder.size() < kHostPathCapacity;
  }
  if (valid) {
    std::wstring cache;
    bool cacheTooLong = false;
    ReadEnvironment(L"KESTRION_MOD_CACHE", &cache, &cacheTooLong);
    valid = !cacheTooLong && !cache.empty();
    // One trailing backslash is allowed in the setting but not by IsDriveAbsolutePath. "C:\"
    // shrinks to "C:" and is then refused as too short.
    if (valid && cache.back() == L'\\') cache.pop_back();
    loaded.modCacheFolder = cache;
    valid = valid && IsDriveAbsolutePath(cache);
  }
  if (!valid) {
    xbox_KernelLog(kKernelLogError, "FILE", "Mod overlay rejected: %S", path.c_str());
    return false;
  }
  // Holds indexes, not pointers, so the order stays valid after the move below. The entries must
  // not be reordered from here on.
  loaded.byHost.resize(loaded.entries.size());
  for (uint32_t i = 0; i < loaded.byHost.size(); ++i) loaded.byHost[i] = i;
  std::sort(loaded.byHost.begin(), loaded.byHost.end(), [&loaded](uint32_t a, uint32_t b) {
    return kv_file::CompareFolded(loaded.entries[a].host.c_str(), loaded.entries[b].host.c_str()) <
           0;
  });
  loaded.active = true;
  overlay = std::move(loaded);
  xbox_KernelLog(kKernelLogInfo, "FILE", "Mod overlay: %u entries, namespace=%S, cache=%S",
                 static_cast<unsigned>(overlay.entries.size()), overlay.namespaceFolder.c_str(),
                 overlay.modCacheFolder.c_str());
  return true;
}

void xbox_UnloadModOverlay() {
  overlay = ModOverlay{};
}

bool xbox_OverlayActive() {
  return overlay.active;
}

const wchar_t* xbox_OverlayModCacheFolder() {
  return overlay.active && !overlay.modCacheFolder.empty() ? overlay.modCacheFolder.c_str()
                                                           : nullptr;
}

// False means no overlay is active and the caller must resolve the path itself. True means the
// overlay has answered, and an empty hostPath then means the path was refused or did not fit.
bool xbox_OverlayLookup(const wchar_t* relative, wchar_t* hostPath, uint32_t capacity) {
  if (!overlay.active) return false;
  if (relative == nullptr) relative = L"";
  while (*relative == L'\\') ++relative;
  if (capacity == 0 || hostPath == nullptr) return true;
  hostPath[0] = L'\0';
  if (relative[0] != L'\0' && !xbox_IsSafeRelativePath(relative)) return true;
  std::wstring result;
  const OverlayEntry* entry = relative[0] != L'\0' ? FindEntry(relative) : nullptr;
  if (entry) {
    result = entry->host;
  } else {
    // Files no mod replaces stay where the game has them.
    result = std::wstring(xbox_GameRoot()) + L"\\" + relative;
  }
  // Capacity counts the terminator: a 259-character result needs 260. A longer one leaves the
  // empty string set above, never a cut-off path.
  if (result.size() + 1 > capacity) return true;
  std::wmemcpy(hostPath, result.c_str(), result.size() + 1);
  return true;
}

bool xbox_IsOverlayProtectedPath(const wchar_t* hostPath) {
  if (!overlay.active || hostPath == nullptr) return false;
  if (kv_file::IsInsideFolder(hostPath, overlay.namespaceFolder.c_str())) return true;
  // Every open asks this: a binary search over the replacement paths.
  const auto found = std::lower_bound(overlay.byHost.begin(), overlay.byHost.end(), hostPath,
                                      [](uint32_t index, const wchar_t* path) {
                                        return kv_file::CompareFolded(
                                                   overlay.entries[index].host.c_str(), path) < 0;
                                      });
  // lower_bound gives the first host path not less than the one asked for, which may be a
  // different path, so equality still has to be tested.
  return found != overlay.byHost.end() &&
         kv_file::CompareFolded(overlay.entries[*found].host.c_str(), hostPath) == 0;
}

// Makes a listed file report its replacement's size, times and attributes. Directories, unlisted
// names and failed queries leave the entry as it was.
void xbox_ApplyOverlayAttributes(void* hostFolder, XboxDirectoryEntry* entry) {
  if (!overlay.active || entry == nullptr || (entry->attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return;
  }
  const std::wstring folder = FinalFolderPath(static_cast<HANDLE>(hostFolder));
  if (folder.empty()) return;
  // Listings of the namespace tree and of the game root both name game-relative paths.
  const std::wstring bases[] = {overlay.namespaceFolder, xbox_GameRoot()};
  for (const std::wstring& base : bases) {
    if (base.empty() || !kv_file::IsInsideFolder(folder.c_str(), base.c_str())) continue;
    // With base "C:\g" and folder "C:\g\data", the substring from 5 is "data", and the file a.bin
    // becomes "data\a.bin". In the base folder itself, the name alone is the key.
    std::wstring relative = folder.size() > base.size() ? folder.substr(base.size() + 1) : L"";
    relative = relative.empty() ? std::wstring(entry->name) : relative + L"\\" + entry->name;
    const OverlayEntry* found = FindEntry(relative.c_str());
    if (found == nullptr) return;
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(found->host.c_str(), GetFileExInfoStandard, &data)) return;
    auto join = [](DWORD high, DWORD low) { return (uint64_t{high} << 32) | low; };
    // The read-only bit is added because xbox_IsOverlayProtectedPath counts replacement files
    // among the protected paths.
    entry->attributes = data.dwFileAttributes | FILE_ATTRIBUTE_READONLY;
    entry->creationTime =
        join(data.ftCreationTime.dwHighDateTime, data.ftCreationTime.dwLowDateTime);
    entry->lastAccessTime =
        join(data.ftLastAccessTime.dwHighDateTime, data.ftLastAccessTime.dwLowDateTime);
    entry->lastWriteTime =
        join(data.ftLastWriteTime.dwHighDateTime, data.ftLastWriteTime.dwLowDateTime);
    entry->size = join(data.nFileSizeHigh, data.nFileSizeLow);
    return;
  }
}

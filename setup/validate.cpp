// Validation of an installed or staged game folder against the one supported retail release:
// the quick check of the install marker, and the full check of the required files and folders,
// the exact inventory and the SHA-256 of default.xbe. The release constants are the same ones
// the runtime's own start-up check of default.xbe is built with.
#include "setup/setup.h"
#include "setup/setup_local.h"

#include <cstring>
#include <cwchar>
#include <exception>
#include <string>
#include <vector>

#include "kv_release_constants.h"
#include "setup/modlib/modlib.h"

// Decides whether a folder holds the complete supported release, at two strengths. The quick check
// asks only for a non-empty marker; the full check goes from cheap to costly (named files, named
// folders, a recursive count of files and bytes, then the hash of default.xbe) and stops at the
// first mismatch with a message. The walk and the hashing poll the shared install state, so a
// cancel request makes them return false just as a read error does. The count leaves the marker
// out, so writing it does not change the inventory.
const wchar_t kSetupInstallMarkerName[] = L".kestrion-ashbound-install-v1";

namespace {

constexpr size_t kDigestBytes = 32;
// One read's worth of file data, 1 MiB; too large for a local array, so the buffer comes from the
// process heap.
constexpr DWORD kDigestBlock = 1024 * 1024;

// Relative to the game folder. They are checked before the inventory so that the message can name
// the missing one.
const wchar_t* const kRequiredFiles[] = {
    L"default.xbe",          L"DATAxbox\\assets.dsk",   L"DATAxbox\\english.dsk",
    L"DATAxbox\\locked.dsk", L"DATAxbox\\streamed.dsk", L"DATAxbox\\MOVIES\\attract.xmv",
};
const wchar_t* const kRequiredFolders[] = {
    L"DATAxbox\\SOUND",
    L"DATAxbox\\NW",
    L"DATAxbox\\HUD",
};

// Exchanging 0 for 0 never changes the value: this is an atomic read of a state another thread may
// be changing.
bool CancelRequested() {
  return InterlockedCompareExchange(&g_setupState.install_state, 0, 0) == kInstallCancelRequested;
}

// The capacity counts characters, terminator included. With no buffer or no capacity it does
// nothing, so a caller may go without a message.
void WriteMessage(wchar_t* message, size_t capacity, const wchar_t* text, const wchar_t* detail) {
  if (message == nullptr || capacity == 0) return;
  std::wstring whole = text;
  if (detail != nullptr) whole += detail;
  // Text that is too long is cut, never refused: ten characters into a capacity of 8 keep seven,
  // and the terminator goes to index 7.
  const size_t length = whole.size() < capacity ? whole.size() : capacity - 1;
  std::wmemcpy(message, whole.data(), length);
  message[length] = 0;
}

int HexValue(char digit) {
  if (digit >= '0' && digit <= '9') return digit - '0';
  if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
  if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
  return -1;
}

// The release digest as bytes; false when the build's constant is not 64 hexadecimal digits.
bool ExpectedDigest(uint8_t digest[kDigestBytes]) {
  const char* text = KV_RELEASE_XBE_SHA256;
  if (std::strlen(text) != 2 * kDigestBytes) return false;
  // Two digits make a byte, high half first: "A7" gives 10 << 4 | 7 = 167.
  for (size_t i = 0; i < kDigestBytes; ++i) {
    const int high = HexValue(text[2 * i]);
    const int low = HexValue(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    digest[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return true;
}

// Adds to the totals without clearing them, which lets the recursion share one pair. After false
// they hold a partial count. The install marker is skipped by its exact name, xbox_kernel.log in
// any letter case.
bool CountAt(const std::wstring& folder, int depth, uint64_t* fileCount, uint64_t* byteTotal) {
  // The 2 is the room for the "\*" appended to the search pattern.
  if (depth > kSetupMaxTreeDepth || folder.size() + 2 > kSetupPathMaxLength) return false;
  WIN32_FIND_DATAW entry;
  HANDLE search = FindFirstFileExW((folder + L"\\*").c_str(), FindExInfoBasic, &entry,
                                   FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return false;
  bool ok = true;
  do {
    const wchar_t* name = entry.cFileName;
    // In a do-while loop, continue still runs the condition, so the search moves on to the next
    // entry.
    if (setup_IsDotEntry(name)) continue;
    const std::wstring path = folder + L"\\" + name;
    // A link fails the whole walk instead of being followed or skipped: it could lead out of the
    // folder or back into it.
    if (CancelRequested() || path.size() > kSetupPathMaxLength ||
        (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      ok = false;
    } else if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      ok = CountAt(path, depth + 1, fileCount, byteTotal);
    } else if (std::wcscmp(name, kSetupInstallMarkerName) != 0 &&
               CompareStringOrdinal(name, -1, L"xbox_kernel.log", -1, TRUE) != CSTR_EQUAL) {
      *fileCount += 1;
      *byteTotal += (uint64_t{entry.nFileSizeHigh} << 32) | entry.nFileSizeLow;
    }
  } while (ok && FindNextFileW(search, &entry));
  // With ok still true, the loop ended because FindNextFileW failed, so this is its error. It must
  // be read before FindClose can change it.
  if (ok && GetLastError() != ERROR_NO_MORE_FILES) ok = false;
  FindClose(search);
  return ok;
}

}  // namespace

bool setup_CountInventory(const wchar_t* folder, uint64_t* fileCount, uint64_t* byteTotal) {
  *fileCount = 0;
  *byteTotal = 0;
  return CountAt(folder, 0, fileCount, byteTotal);
}

// The digest is meaningful only after true. Sharing for reading alone makes the open fail while
// another program has the file open for writing.
bool setup_Sha256File(const wchar_t* path, uint8_t digest[32]) {
  HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  void* block = HeapAlloc(GetProcessHeap(), 0, kDigestBlock);
  bool ok = block != nullptr;
  // An exception from the library or a string becomes false here, so the block and the handle
  // below are released on that road too.
  try {
    // The mod library's SHA-256 (BCrypt) serves both programs; fed the raw bytes it is the plain
    // digest of the file.
    ModFingerprint sha = modsel_FingerprintBegin();
    while (ok) {
      DWORD done = 0;
      if (CancelRequested() || !ReadFile(file, block, kDigestBlock, &done, nullptr)) {
        ok = false;
        break;
      }
      // A successful read of zero bytes is the end of the file.
      if (done == 0) break;
      modsel_FingerprintData(sha, block, done);
    }
    if (ok) {
      const std::wstring hex = modsel_FingerprintEnd(sha);
      for (size_t i = 0; ok && i < kDigestBytes; ++i) {
        const int high = HexValue(static_cast<char>(hex[2 * i]));
        const int low = HexValue(static_cast<char>(hex[2 * i + 1]));
        ok = hex.size() == 2 * kDigestBytes && high >= 0 && low >= 0;
        if (ok) digest[i] = static_cast<uint8_t>(high << 4 | low);
      }
    }
  } catch (const std::exception&) {
    ok = false;
  }
  if (block != nullptr) HeapFree(GetProcessHeap(), 0, block);
  CloseHandle(file);
  return ok;
}

// The digest is written in upper case whatever the build constant uses. The quick check does not
// compare this text; it needs only a non-empty file.
std::string setup_InstallMarkerText() {
  std::string digest = KV_RELEASE_XBE_SHA256;
  for (char& c : digest) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return "Kestrion Ashbound asset install v1\r\nretail_xbe_sha256=" + digest + "\r\n";
}

bool setup_WriteInstallMarker(const wchar_t* folder) {
  const std::wstring path = std::wstring(folder) + L"\\" + kSetupInstallMarkerName;
  if (path.size() > kSetupPathMaxLength) return false;
  // A hidden file cannot be replaced by a create that asks for plain attributes: clear it first.
  SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_HIDDEN, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  const std::string text = setup_InstallMarkerText();
  DWORD written = 0;
  // Flushed before success is reported, so that true means more than data waiting in the cache.
  const bool ok =
      WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
      written == text.size() && FlushFileBuffers(file);
  CloseHandle(file);
  // A partly written marker would be non-empty and pass the quick check, so it must not stay
  // behind.
  if (!ok) DeleteFileW(path.c_str());
  return ok;
}

// On success the message becomes an empty string, so text from an earlier call does not linger.
bool setup_ValidateGameFiles(const wchar_t* folder, bool quick, wchar_t* message, size_t capacity) {
  const std::wstring root = folder;
  if (!setup_IsFolder(root)) {
    WriteMessage(message, capacity, L"Game files have not been installed yet.", nullptr);
    return false;
  }
  if (quick) {
    if (!setup_IsNonEmptyFile(root + L"\\" + kSetupInstallMarkerName)) {
      WriteMessage(message, capacity, L"The previous installation did not complete.", nullptr);
      return false;
    }
    WriteMessage(message, capacity, L"", nullptr);
    return true;
  }
  for (const wchar_t* relative : kRequiredFiles) {
    if (!setup_IsNonEmptyFile(root + L"\\" + relative)) {
      WriteMessage(message, capacity, L"A required game file is missing: ", relative);
      return false;
    }
  }
  for (const wchar_t* relative : kRequiredFolders) {
    if (!setup_IsFolder(root + L"\\" + relative)) {
      WriteMessage(message, capacity, L"A required game directory is missing: ", relative);
      return false;
    }
  }
  // Both totals must match exactly, so an extra file fails as surely as a missing one.
  uint64_t fileCount = 0;
  uint64_t byteTotal = 0;
  if (!setup_CountInventory(folder, &fileCount, &byteTotal) ||
      fileCount != KV_RELEASE_INVENTORY_FILE_COUNT ||
      byteTotal != KV_RELEASE_INVENTORY_BYTE_TOTAL) {
    WriteMessage(message, capacity, L"The installed game-file inventory is incomplete or damaged.",
                 nullptr);
    return false;
  }
  // Last because it reads the whole executable. A cancel or a read error here gives the same
  // message as a wrong digest.
  uint8_t expected[kDigestBytes];
  uint8_t digest[kDigestBytes];
  if (!ExpectedDigest(expected) || !setup_Sha256File((root + L"\\default.xbe").c_str(), digest) ||
      std::memcmp(digest, expected, kDigestBytes) != 0) {
    WriteMessage(message, capacity, L"default.xbe is not the supported retail Kestrion release.",
                 nullptr);
    return false;
  }
  WriteMessage(message, capacity, L"", nullptr);
  return true;
}

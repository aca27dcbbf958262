// Directory listing: one entry per query from a host listing of the folder behind a guest
// handle, kept in DirectorySearchTable between calls. An entry the caller's buffer cannot hold
// stays for the next call.
#include <windows.h>

#include <cstring>
#include <cwchar>
#include <mutex>
#include <string>

#include "runtime/core/core.h"
#include "runtime/kernel/bridge_helpers.h"
#include "runtime/kernel/file_internal.h"
#include "runtime/kernel/kernel_internal.h"

using kv_bridge::Argument;
using kv_bridge::SetResult;

namespace {

constexpr uint32_t kSearchEntries = 64;
// The name is copied straight after the fixed record, so this size is both the smallest buffer a
// query accepts and the offset of the name.
constexpr uint32_t kRecordBytes = sizeof(XboxDirectoryRecord);

// A slot counts as free when it has no live listing, even if `directory` still holds an old
// handle, so whoever claims one must reset `started` and `pending`.
struct DirectorySearch {
  void* directory;  // null = free
  HANDLE listing;   // INVALID_HANDLE_VALUE or null = not listing
  uint32_t started;
  bool pending;  // `last` has not been handed to the guest yet
  XboxDirectoryEntry last;
  std::wstring folder;  // the listed folder's host path
  std::wstring root;    // the root its entries must stay in (empty: not known)
};

struct DirectorySearchTable {
  CRITICAL_SECTION lock;
  DirectorySearch entries[kSearchEntries];
};

// Created on first use and never deleted, so the critical section stays valid for calls that
// arrive while the process shuts down.
DirectorySearchTable& Table() {
  static DirectorySearchTable* table = [] {
    auto* created = new DirectorySearchTable{};
    InitializeCriticalSection(&created->lock);
    return created;
  }();
  return *table;
}

// Holds the table lock for a scope, so each early return of a query releases it.
class TableLock {
 public:
  TableLock() : table_(Table()) { EnterCriticalSection(&table_.lock); }
  ~TableLock() { LeaveCriticalSection(&table_.lock); }
  DirectorySearchTable& table() { return table_; }

 private:
  DirectorySearchTable& table_;
};

bool Listing(const DirectorySearch& search) {
  return search.listing != nullptr && search.listing != INVALID_HANDLE_VALUE;
}

// Closes the host handle but keeps `directory`, `folder` and `root`; a caller that wants the slot
// emptied assigns a fresh DirectorySearch afterwards.
void EndListing(DirectorySearch* search) {
  if (Listing(*search)) FindClose(search->listing);
  search->listing = nullptr;
  search->pending = false;
}

void Take(DirectorySearch* search, const WIN32_FIND_DATAW& found) {
  XboxDirectoryEntry& entry = search->last;
  entry = XboxDirectoryEntry{};
  entry.attributes = found.dwFileAttributes;
  // Joins the two 32-bit halves of a time: high 1 and low 2 give 0x100000002. Widening before the
  // shift keeps the high half.
  auto join = [](const FILETIME& t) {
    return (uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime;
  };
  entry.creationTime = join(found.ftCreationTime);
  entry.lastAccessTime = join(found.ftLastAccessTime);
  entry.lastWriteTime = join(found.ftLastWriteTime);
  entry.size = (uint64_t{found.nFileSizeHigh} << 32) | found.nFileSizeLow;
  std::memcpy(entry.name, found.cFileName, sizeof(entry.name));
  // The copy takes the whole array whatever the name's length, and the later conversion reads up
  // to a terminator, so one is forced here.
  entry.name[kHostPathCapacity - 1] = L'\0';
  xbox_ApplyOverlayAttributes(search->directory, &entry);
  search->pending = true;
}

// A mask names entries of this folder only: no separators, no drive, no parent.
bool IsSafeMask(const std::string& mask) {
  if (mask.find_first_of("\\/:") != std::string::npos) return false;
  // This is a substring test, so a mask such as "a..b" is refused too.
  return mask.find("..") == std::string::npos;
}

// Returns the folder's path without a trailing backslash, or an empty string on failure; the
// caller appends its own separator.
std::wstring FolderPath(HANDLE folder) {
  wchar_t buffer[kHostPathCapacity + 8];
  const DWORD n = GetFinalPathNameByHandleW(folder, buffer, kHostPathCapacity + 8, 0);
  // A result at or above the capacity is the size that would have been needed, not a length, and
  // the buffer then holds no usable path.
  if (n == 0 || n >= kHostPathCapacity + 8) return std::wstring();
  std::wstring path(buffer, n);
  // Must come before the next test, because a network path also starts with the shorter prefix and
  // would be cut to a meaningless "UNC\..." path.
  if (path.compare(0, 8, L"\\\\?\\UNC\\") == 0) return std::wstring();
  if (path.compare(0, 4, L"\\\\?\\") == 0) path.erase(0, 4);
  // A drive root "C:\" becomes "C:", which the caller turns into "C:\*".
  if (!path.empty() && path.back() == L'\\') path.pop_back();
  return path;
}

// Writes the same code to the status block and the return value, so the two cannot disagree.
uint32_t Finish(XboxIoStatusBlock* status, uint32_t result, uint32_t information) {
  *status = XboxIoStatusBlock{result, information};
  return result;
}

// The rule of opens holds for listings: an entry that is a link leading out of the folder's
// root is neither listed nor described.
bool Visible(const DirectorySearch& search, const WIN32_FIND_DATAW& found) {
  if (search.root.empty()) return true;
  // The dot entries skip the root check: ".." of the root folder itself names a place outside the
  // root.
  if (std::wcscmp(found.cFileName, L".") == 0 || std::wcscmp(found.cFileName, L"..") == 0) {
    return true;
  }
  const std::wstring path = search.folder + L"\\" + found.cFileName;
  return kv_file::ExistingPathStaysBelowRoot(path.c_str(), search.root);
}

// Moves the listing on to the next visible entry; false at its end.
bool NextVisible(DirectorySearch* search, WIN32_FIND_DATAW* found) {
  do {
    if (!FindNextFileW(search->listing, found)) return false;
  } while (!Visible(*search, *found));
  return true;
}

}  // namespace

namespace kv_file {

// Drops the listings kept for a handle. It takes the table lock, so it cannot close a listing that
// another thread's query is using.
void EndDirectoryListings(void* directory) {
  if (directory == nullptr) return;
  TableLock lock;
  for (DirectorySearch& search : lock.table().entries) {
    if (search.directory != directory) continue;
    // The host handle is closed first, since the assignment below would lose it.
    EndListing(&search);
    search = DirectorySearch{};
  }
}

}  // namespace kv_file

uint32_t xbox_DirectoryQuery(void* directory, void* event, void* apcRoutine, void* apcContext,
                             XboxIoStatusBlock* status, void* buffer, uint32_t length,
                             uint32_t infoClass, const XboxAnsiString* mask, uint8_t restart) {
  if (status == nullptr || buffer == nullptr) return kStatusInvalidParameter;
  if (infoClass != 1) return Finish(status, kStatusInvalidParameter, 0);
  // Refused before the table is touched, so a buffer this short does not move the listing on.
  if (length < kRecordBytes) return Finish(status, kStatusBufferTooSmall, 0);
  std::string maskText;
  if (mask && mask->buffer && mask->length > 0) {
    maskText.assign(mask->buffer, mask->length);
    // A counted mask may include its terminator: length 6 holding "*.xbe" and a zero byte is cut
    // to "*.xbe".
    const size_t end = maskText.find('\0');
    if (end != std::string::npos) maskText.resize(end);
    if (!IsSafeMask(maskText)) return Finish(status, kStatusInvalidParameter, 0);
  }

  TableLock lock;
  DirectorySearch* search = nullptr;
  // The whole table is searched for a running listing before a slot is claimed; otherwise a free
  // slot earlier in the table would start the folder again.
  for (DirectorySearch& candidate : lock.table().entries) {
    if (candidate.directory == directory && Listing(candidate)) {
      search = &candidate;
      break;
    }
  }
  if (search == nullptr) {
    for (DirectorySearch& candidate : lock.table().entries) {
      if (!Listing(candidate)) {
        search = &candidate;
        search->directory = directory;
        search->started = 0;
        search->pending = false;
        break;
      }
    }
  }
  // The bridge relies on this exception and leaves the guest's status block alone for this result.
  if (search == nullptr) return kStatusInsufficientResources;  // status block untouched

  // The mask shapes the pattern only here; on later calls it is checked but does not change the
  // running listing.
  if (restart || !search->started) {
    EndListing(search);
    const std::wstring folder = FolderPath(static_cast<HANDLE>(directory));
    if (folder.empty()) return Finish(status, kStatusUnsuccessful, 0);
    std::wstring pattern = folder + L"\\";
    if (maskText.empty()) {
      pattern += L"*";
    } else {
      // The length -1 makes the count include the terminator, so "*.xbe" needs 6; appending
      // through c_str() below leaves that terminator out of the pattern.
      const int needed = MultiByteToWideChar(CP_ACP, 0, maskText.c_str(), -1, nullptr, 0);
      std::wstring wide(needed > 0 ? static_cast<size_t>(needed) : 1, L'\0');
      if (needed > 0) MultiByteToWideChar(CP_ACP, 0, maskText.c_str(), -1, wide.data(), needed);
      pattern += wide.c_str();
    }
    search->started = 1;
    search->folder = folder;
    kv_file::OpenRecord open{};
    search->root = kv_file::FindOpen(directory, &open) ? open.root : std::wstring();
    WIN32_FIND_DATAW found;
    search->listing = FindFirstFileW(pattern.c_str(), &found);
    if (!Listing(*search)) {
      search->listing = nullptr;
      return Finish(status, kStatusNoMoreFiles, 0);
    }
    // FindFirstFileW already delivers an entry, so that one is tested before the listing moves on.
    if (!Visible(*search, found) && !NextVisible(search, &found)) {
      EndListing(search);
      *search = DirectorySearch{};
      return Finish(status, kStatusNoMoreFiles, 0);
    }
    Take(search, found);
  } else if (!search->pending) {
    // Reached only when the last entry was handed over; a pending one skips this step and is
    // served again from `last`.
    WIN32_FIND_DATAW found;
    if (!NextVisible(search, &found)) {
      EndListing(search);
      *search = DirectorySearch{};
      return Finish(status, kStatusNoMoreFiles, 0);
    }
    Take(search, found);
  }

  const XboxDirectoryEntry& entry = search->last;
  char name[kHostPathCapacity * 2];
  int nameLength =
      WideCharToMultiByte(CP_ACP, 0, entry.name, -1, name, sizeof(name), nullptr, nullptr);
  // The count includes the terminator, so a three-byte name returns 4 and gives 3; a failed
  // conversion gives an empty name.
  nameLength = nameLength > 0 ? nameLength - 1 : 0;
  XboxDirectoryRecord record{};
  record.creationTime = entry.creationTime;
  record.lastAccessTime = entry.lastAccessTime;
  record.lastWriteTime = entry.lastWriteTime;
  record.changeTime = entry.lastWriteTime;
  record.endOfFile = entry.size;
  // Rounds up to whole 4096-byte units: 0 stays 0, 1 gives 4096 and 4097 gives 8192.
  record.allocationSize = (entry.size + 4095) / 4096 * 4096;
  record.attributes = entry.attributes;
  record.nameLength = static_cast<uint32_t>(nameLength);
  std::memset(buffer, 0, length);
  std::memcpy(buffer, &record, sizeof(record));
  // Added in 64 bits so the sum cannot wrap. A 10-byte name needs kRecordBytes + 10; one byte less
  // takes the overflow path.
  const uint64_t needed = uint64_t{kRecordBytes} + static_cast<uint32_t>(nameLength);
  if (length < needed) {
    // The fixed part tells the caller how long the name is; the entry waits for a larger
    // buffer.
    return Finish(status, kStatusBufferOverflow, kRecordBytes);
  }
  std::memcpy(static_cast<uint8_t*>(buffer) + kRecordBytes, name, static_cast<size_t>(nameLength));
  // Cleared only after the name is copied; the overflow return above leaves it set, which is what
  // keeps the entry for the next call.
  search->pending = false;
  return Finish(status, kStatusSuccess, static_cast<uint32_t>(needed));
}

// Directory query: handle, event, APC routine, APC context, status block, buffer, length,
// class, mask (counted string), restart.
void xbox_BridgeDirectoryQuery() {
  const uint32_t statusBlock = Argument(4);
  const uint32_t buffer = Argument(5);
  const uint32_t length = Argument(6);
  const uint32_t infoClass = Argument(7);
  const uint32_t maskAddress = Argument(8);
  // Only the low byte counts, so an argument of 0x100 means no restart.
  const uint8_t restart = static_cast<uint8_t>(Argument(9) & 0xFF);
  void* directory = xbox_HandleGet(Argument(0));
  const bool statusUsable = statusBlock != 0 && kv_bridge::GuestWritable(statusBlock, 8);
  XboxIoStatusBlock hostStatus{};
  uint32_t status;
  std::string maskText;
  XboxAnsiString mask{0, 0, nullptr};
  bool maskValid = true;
  if (maskAddress != 0) {
    kv_bridge::GuestAnsiString text;
    maskValid = kv_bridge::ReadAnsiString(maskAddress, &text);
    if (maskValid && text.buffer != 0) {
      maskText.resize(text.length);
      maskValid = kv_bridge::CopyFromGuest(maskText.data(), text.buffer, text.length);
      // The mask points into `maskText`, which must stay alive and unchanged until the query
      // returns.
      mask = XboxAnsiString{static_cast<uint16_t>(maskText.size()),
                            static_cast<uint16_t>(maskText.size()), maskText.data()};
    }
  }
  if (directory == nullptr) {
    status = kStatusInvalidHandle;
    hostStatus = XboxIoStatusBlock{status, 0};
  } else if (!maskValid || (buffer != 0 && !guest_IsPointerRange(buffer, length))) {
    status = kStatusInvalidParameter;
    hostStatus = XboxIoStatusBlock{status, 0};
  } else if (buffer != 0 && !kv_bridge::GuestWritable(buffer, length)) {
    status = kStatusAccessViolation;
    hostStatus = XboxIoStatusBlock{status, 0};
  } else {
    status = xbox_DirectoryQuery(
        directory, nullptr, nullptr, nullptr, statusUsable ? &hostStatus : nullptr,
        kv_bridge::HostPointer(buffer), length, infoClass, maskAddress ? &mask : nullptr, restart);
    if (!statusUsable) hostStatus = XboxIoStatusBlock{status, 0};
  }
  // For this result the query never filled `hostStatus`, so writing it would hand the guest a
  // block of zeros.
  if (statusUsable && status != kStatusInsufficientResources) {
    kv_bridge::WriteStatusBlock(statusBlock, hostStatus.status, hostStatus.information);
  }
  SetResult(status);
}

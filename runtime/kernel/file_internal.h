// Private state shared by the guest file system's sources: the path roots, the overlay, the
// recent-read cache, the directory listings and the host error mapping.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "runtime/kernel/kernel.h"

namespace kv_file {

// Where a translated guest path lives and what may be done there.
struct PathTarget {
  bool writable;        // the row maps to the save root (or the mod cache): writes are allowed
  bool overlay;         // the host path came from the overlay (a replacement or the namespace)
  bool partition0;      // the raw partition 0 file
  std::wstring root;    // the folder the opened file must stay in; empty for a file the overlay
                        // index names and for partition 0
  std::wstring folder;  // the row's own folder (root + subfolder); empty where root is
};

// What an open through NtCreateFile allowed, kept from the open to the close: the services
// that change a file check it whatever the host handle would permit.
struct OpenRecord {
  uint32_t access;    // the access mask the guest asked for
  bool writable;      // a writable row and no overlay-protected file
  bool rowFolder;     // the handle is a row's own folder or a root folder
  std::wstring root;  // the folder its entries must stay in (empty: none to check)
};
void RememberOpen(void* file, const OpenRecord& record);
// False for a handle that NtCreateFile did not open.
bool FindOpen(void* file, OpenRecord* record);
void ForgetOpen(void* file);

// The final path of an open handle or of an existing path, without the "\\?\" prefix; empty
// when it cannot be obtained (or names a share).
std::wstring FinalPathOfHandle(HANDLE handle);
std::wstring FinalPathOf(const wchar_t* path);

// The translation behind xbox_TranslatePath, with what the caller needs to enforce the row.
bool TranslateGuestPath(const char* xboxPath, wchar_t* hostPath, uint32_t capacity,
                        PathTarget* target);
// The overlay's namespace folder (empty without an overlay).
const wchar_t* NamespaceFolder();

// Copies a guest counted name into a terminated narrow string; false for a missing buffer or a
// name of 1024 bytes or more.
bool CopyGuestName(const XboxAnsiString* name, std::string* out);

// NTSTATUS of a host error of the file layer (not found, path not found, access denied,
// already exists; anything else 0xC0000001).
uint32_t StatusFromHostError(unsigned long error);

// Creates a folder with every missing parent (existing folders are fine); false on failure.
bool CreateFolderTree(const std::wstring& path);

// True when no existing component of `path` after the first `rootLength` characters is a
// directory link or another reparse point (so the path cannot leave its root).
bool StaysBelowRoot(const wchar_t* path, size_t rootLength);
// True when the file behind an open handle lies in `root` once every link is resolved (also
// when `root` is empty); false when either final path cannot be obtained.
bool HandleStaysBelowRoot(HANDLE file, const std::wstring& root);
// True when an open handle is the entry `path` names itself: no reparse point, and its final path
// is its folder's final path joined with its name (a file link, which Wine shows as a plain
// file, leads to its target's path instead).
bool HandleIsTheEntry(HANDLE entry, const wchar_t* path);
// The same for a path that may exist: true when nothing exists there yet.
bool ExistingPathStaysBelowRoot(const wchar_t* path, const std::wstring& root);

// Guest text (names, paths) made safe for a log line: control characters become \xNN, so a
// guest cannot end a line or forge one.
std::string LogText(const char* text, size_t length);
std::string LogText(const std::string& text);
std::wstring LogText(const wchar_t* text);

// Case-insensitive (ASCII letters folded) ordinal comparison of two wide strings.
int CompareFolded(const wchar_t* a, const wchar_t* b);
// True when `path` begins with `folder` (case-insensitive) followed by the end or a backslash.
bool IsInsideFolder(const wchar_t* path, const wchar_t* folder);

// Recent-read cache: registration at open, release at close.
void ReadCacheRegister(void* file);
void ReadCacheRelease(void* file);
// Drops every cached window of the file and of every other handle of the same file.
void ReadCacheInvalidate(void* file);

// Ends every directory listing of the object (close).
void EndDirectoryListings(void* directory);

// Observers set by xbox_SetSaveFileCallbacks.
extern XboxSaveWriteObserver saveWriteObserver;
extern XboxSaveCloseObserver saveCloseObserver;

// Reads a KESTRION_ switch (true when it exists); callers keep the answer.
bool SwitchExists(const char* name);

// Diagnostics behind switches (file_trace.cpp). TraceAsyncRead numbers a read and says whether
// its lines are printed.
bool TraceAsyncRead(uint32_t* index);
void TraceAsyncReadStart(uint32_t index, uint32_t handle, void* host, uint32_t apc,
                         uint32_t context, uint32_t statusBlock, uint32_t buffer, uint32_t length,
                         uint32_t offsetPointer);
void TraceAsyncReadEnd(uint32_t index, uint32_t result, uint32_t status, uint32_t transferred);
void TraceOpen(const std::string& name, uint32_t handleAddress, uint32_t rootDirectory,
               uint32_t access, uint32_t share, uint32_t disposition, uint32_t options,
               uint32_t status, void* host, uint32_t guestHandle, uint32_t statusBlock,
               uint32_t iosStatus, uint32_t iosInformation);
void TraceVolumeQuery(void* host, uint32_t infoClass, uint32_t length, uint32_t status,
                      uint32_t information, const XboxSizeInformation* size);
bool FileReadTraceOn();
void TraceFileRead(void* host, uint32_t length, int64_t offset, uint32_t bytes, bool ok,
                   unsigned long error, uint64_t microseconds, bool cached);

}  // namespace kv_file

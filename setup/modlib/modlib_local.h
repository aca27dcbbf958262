// Private state and helpers of the mod library: the portable halves of the manifest and archive
// readers (also built natively for fuzzing) and the Win32 file-system helpers.
#pragma once

#include "setup/modlib/modlib.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// ---- Text ----

// True when the bytes are valid UTF-8 under the strict rules (no overlong forms, no surrogates,
// nothing above U+10FFFF, no truncated or stray sequences).
bool modsel_IsValidUtf8(std::string_view text);

// ---- Manifest text ----

// The keys of a `mod.ini`'s plugin section as read, before the values are checked.
struct ManifestKeys {
  bool has_plugin_section = false;
  std::map<std::string, std::string> values;  // lower-cased key -> trimmed value
};

// Steps over the bytes of `mod.ini` (byte-order mark, strict UTF-8, NUL, sections and keys);
// throws the manifest's format messages.
ManifestKeys modsel_ReadManifestKeys(std::string_view bytes);

// Checks id, name, apiversion and library of a plugin section and fills those fields (the lists
// and the DLL's presence come later); throws the manifest's value messages.
PluginManifest modsel_ManifestFromKeys(const ManifestKeys& keys, const std::wstring& folder);

// Fills the three id lists from the keys; throws the list message.
void modsel_ManifestLists(PluginManifest& manifest, const ManifestKeys& keys);

// The components of a plugin path that passed modsel_IsSafePluginPath, in order.
std::vector<std::string> modsel_PluginPathComponents(std::string_view path);

// True for a reserved device name ("con", "nul", "com1"...) given in lower case.
bool modsel_IsReservedDeviceName(std::string_view lowerName);

// ---- DSK directory ----

// Where an archive's bytes come from: a file in the library, a buffer for the fuzz driver.
struct DskSource {
  void* context;
  uint64_t size;  // the file size as the file system reports it
  // Reads exactly `length` bytes at `offset`; false on any failure or short read.
  bool (*read)(void* context, uint64_t offset, void* buffer, size_t length);
};

// Reads and checks the header, directory and trailer from a source; the entries carry `path`.
DskArchiveContents modsel_ReadDskFrom(const DskSource& source,
                                      const std::shared_ptr<const std::wstring>& path);

// ---- Win32 file system ----
#ifdef _WIN32

#include <filesystem>

// An owned Win32 file or folder handle.
class ModFileHandle {
 public:
  ModFileHandle() = default;
  explicit ModFileHandle(void* handle) : handle_(handle) {}
  ModFileHandle(ModFileHandle&& other) noexcept : handle_(other.handle_) {
    other.handle_ = nullptr;
  }
  ModFileHandle& operator=(ModFileHandle&& other) noexcept;
  ModFileHandle(const ModFileHandle&) = delete;
  ModFileHandle& operator=(const ModFileHandle&) = delete;
  ~ModFileHandle() { Close(); }

  bool Valid() const { return handle_ != nullptr; }
  void* Get() const { return handle_; }
  // Closes the handle; false when closing failed (a write may not have reached the disk).
  bool Close();

 private:
  void* handle_ = nullptr;  // never INVALID_HANDLE_VALUE
};

// What a status query found at a path.
struct ModPathStatus {
  bool found = false;
  bool directory = false;
  bool reparse_point = false;
  uint64_t size = 0;  // files only
};

// True for the Win32 errors that mean "nothing at this path".
bool modsel_IsNotFoundError(unsigned long error);

// Throws std::filesystem::filesystem_error naming the operation and path with the Win32 error.
[[noreturn]] void modsel_ThrowFileSystemError(const char* operation, const std::wstring& path,
                                              unsigned long error);

// Status of a path following links (`followLinks`) or of the link itself. A missing path gives
// found = false; any other failure throws a file-system error naming `operation`.
ModPathStatus modsel_QueryPath(const std::wstring& path, bool followLinks, const char* operation);

// Opens an existing file for sequential binary reading; an invalid handle on failure.
ModFileHandle modsel_OpenForReading(const std::wstring& path);

// CreateFileW with a handle that is not inherited; an invalid handle on failure (GetLastError
// tells why).
ModFileHandle modsel_CreateFile(const std::wstring& path, unsigned long access,
                                unsigned long share, unsigned long disposition,
                                unsigned long flags);

// A regular file at the path, the path itself not a link.
bool modsel_IsRegularFile(const std::wstring& path);

// The entries directly in a folder as (name, attributes), "." and ".." left out; empty when the
// folder is missing. Listing errors throw file-system errors naming the directory iterator.
std::vector<std::pair<std::wstring, unsigned long>> modsel_ListFolder(const std::wstring& folder);

// Creates the folders above a path (modsel_CreateDirectories on its parent).
void modsel_CreateParentFolders(const std::wstring& path);

// Writes the whole file (created or truncated); false on any failure.
bool modsel_WriteWholeFile(const std::wstring& path, std::string_view bytes);

// Reads exactly `length` bytes at `offset` of an open file; false on failure or a short read.
// Moves the file's position: a handle is read by one thread at a time.
bool modsel_ReadAt(void* file, uint64_t offset, void* buffer, size_t length);

// Creates a folder and its missing parents; throws a file-system error naming
// "create_directories".
void modsel_CreateDirectories(const std::wstring& path);

// The folder part of a path (up to its last separator), empty when it has none.
std::wstring modsel_ParentPath(const std::wstring& path);

// Joins a folder and a relative path with one '\'.
std::wstring modsel_JoinPath(const std::wstring& folder, std::wstring_view relative);

// The path without trailing separators, except the one of a drive root ("C:\").
std::wstring modsel_StripSeparators(std::wstring path);

// ---- Entries of mod, cache and settings trees ----

// What the walk and the removal make of a directory entry from its name and attributes alone.
enum class ModEntryKind {
  kFolder,            // descended; its open handle must still pass modsel_OpenTreeEntry
  kFile,              // a file by its attributes; its open handle decides whether it is regular
  kLink,              // carries the reparse-point attribute
  kControlCharacter,  // a tab, carriage return or line feed in the name
  kBadName,           // a name Windows could not hold, or a reserved device name
};

ModEntryKind modsel_ClassifyEntry(std::wstring_view name, unsigned long attributes);

// What an entry's open handle showed.
enum class ModEntryCheck {
  kPlain,       // an ordinary disk file or folder at its place in the tree
  kMissing,     // gone since it was listed
  kLink,        // a link the attributes did not show: its final path leads elsewhere
  kNotRegular,  // a device, a pipe or anything else that is not a disk file or folder
};

// An entry opened by modsel_OpenTreeEntry.
struct ModTreeEntry {
  ModFileHandle handle;
  std::wstring final_path;  // where the handle really leads
  uint64_t size = 0;        // files only
  unsigned long attributes = 0;
};

// Opens an entry without reading it (for deleting it when `forDeletion`) and checks its handle:
// a disk file or folder as `folder` says, no reparse-point attribute, and, when
// `expectedFinalPath` is not empty, that very final path (a link to a file that Wine shows as a
// plain file leads to its target's path). Any other failure to open throws a file-system error
// naming `operation`.
ModEntryCheck modsel_OpenTreeEntry(const std::wstring& path, bool folder,
                                   const std::wstring& expectedFinalPath, bool forDeletion,
                                   const char* operation, ModTreeEntry* entry);

#endif

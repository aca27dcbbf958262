// File open, close and delete: the open bridges and NtCreateFile with the rules of each path
// row (read-only rows and overlay files are never written, created or deleted), the host close
// of table handles, file deletion and the symbolic-link target query.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "runtime/core/core.h"
#include "runtime/kernel/bridge_helpers.h"
#include "runtime/kernel/file_internal.h"
#include "runtime/kernel/kernel_internal.h"

using kv_bridge::Argument;
using kv_bridge::SetResult;

namespace {

// Access bits that write, append, change attributes, delete, or ask for everything.
constexpr uint32_t kWritingAccess = 0x50010116;
// Swapped by HostAccess for read, write and delete rights instead of being passed to the host.
constexpr uint32_t kGenericAll = 0x10000000;
// The guest bits that keep their value on the host: generic read and write, read data, write and
// append data, read and write attributes, synchronize and delete. HostAccess drops the rest, such
// as 0x10, which still counts as writing in kWritingAccess.
constexpr uint32_t kPassedAccess = 0x80000000 | 0x40000000 | 0x1 | 0x6 | 0x180 | 0x100000 | 0x10000;
constexpr uint32_t kOptionDirectory = 0x1;
constexpr uint32_t kOptionNoIntermediateBuffering = 0x8;
// Makes an open count as writing in NtCreateFile, even when the access mask holds no writing bit.
constexpr uint32_t kOptionDeleteOnClose = 0x1000;

// Null until xbox_SetHostHandleCloser installs one; while it is null, CloseHostHandle falls back
// to CloseHandle.
XboxHostHandleCloser handleCloser = nullptr;

// Outcomes of an open in the status block's information.
constexpr uint32_t kFileSuperseded = 0;
constexpr uint32_t kFileOpened = 1;
constexpr uint32_t kFileCreated = 2;
constexpr uint32_t kFileOverwritten = 3;

// What NtCreateFile knew about each open file, keyed by host handle value. The system may reuse a
// value once it is closed, so an entry must be gone before its handle is. The lock must be held
// for every access to the map.
struct OpenRecords {
  std::mutex lock;
  std::unordered_map<void*, kv_file::OpenRecord> records;
};
OpenRecords& Records() {
  static OpenRecords* records = new OpenRecords;  // outlives every static destructor
  return *records;
}

// What a successful open did, from the disposition and whether the file was there before.
uint32_t OpenOutcome(uint32_t disposition, bool existed) {
  // The numbers are the NT create dispositions: 0 supersede, 1 open, 2 create, 3 open-if, 4
  // overwrite, 5 overwrite-if. For example, 5 on a present file answers 3 (overwritten), and on an
  // absent one 2 (created).
  switch (disposition) {
    case 0:
      return existed ? kFileSuperseded : kFileCreated;
    case 2:
      return kFileCreated;
    case 3:
      return existed ? kFileOpened : kFileCreated;
    case 4:
      return kFileOverwritten;
    case 5:
      return existed ? kFileOverwritten : kFileCreated;
    default:
      return kFileOpened;
  }
}

// True when an open folder is the row's own folder or its root: those are never deleted.
bool IsRowFolder(HANDLE file, const kv_file::PathTarget& target) {
  // Both sides are compared as final paths, after links are resolved, and with case folded, so a
  // different spelling of the same folder still matches.
  const std::wstring opened = kv_file::FinalPathOfHandle(file);
  if (opened.empty()) return true;  // unknown: treated as the folder that must stay
  for (const std::wstring* folder : {&target.folder, &target.root}) {
    // An empty or unresolvable row path cannot match and is skipped, so the other one still
    // decides.
    if (folder->empty()) continue;
    const std::wstring final = kv_file::FinalPathOf(folder->c_str());
    if (!final.empty() && kv_file::CompareFolded(final.c_str(), opened.c_str()) == 0) return true;
  }
  return false;
}

// Numbers the bridge opens from 1, including those without a readable name. The trace limit and
// the dump switch both count in these numbers.
uint32_t openCount = 0;

bool TraceSaveIo() {
  static const bool on = kv_file::SwitchExists("KESTRION_TRACE_SAVE_IO");
  return on;
}

// Dispositions that can create a file or discard its contents, so 4 belongs here although it needs
// an existing file. Open-if (3) is left out because NtCreateFile turns it into a plain open on
// protected paths.
bool CreatesFile(uint32_t disposition) {
  return disposition == 0 || disposition == 2 || disposition == 4 || disposition == 5;
}

// Turns the guest's access mask into one for CreateFileW. Generic all replaces the whole mask;
// otherwise only the bits in kPassedAccess survive.
uint32_t HostAccess(uint32_t access) {
  uint32_t host = 0;
  if (access & kGenericAll) {
    host = GENERIC_READ | GENERIC_WRITE | DELETE;
  } else {
    host = access & kPassedAccess;
  }
  // A mask that asks for nothing usable becomes a read open. For example, 0x00020000 is masked to
  // 0 and 0x00100000 is synchronize alone; both gain GENERIC_READ.
  if (host == 0 || host == SYNCHRONIZE) host |= GENERIC_READ;
  return host;
}

// Used for files only, since folders are opened with OPEN_EXISTING. Dispositions 0 and 5 share
// CREATE_ALWAYS, and only OpenOutcome tells them apart afterwards.
DWORD CreationMode(uint32_t disposition) {
  switch (disposition) {
    case 0:
    case 5:
      return CREATE_ALWAYS;
    case 2:
      return CREATE_NEW;
    case 3:
      return OPEN_ALWAYS;
    case 4:
      return TRUNCATE_EXISTING;
    default:
      return OPEN_EXISTING;
  }
}

// The first 32 opens are printed, or 512 with the switch. The choice is made on the first call and
// kept for the run.
uint32_t OpenTraceLimit() {
  static const uint32_t limit = kv_file::SwitchExists("KESTRION_TRACE_FILE_OPEN_ALL") ? 512 : 32;
  return limit;
}

// The open number at which the translated-function dump is requested (0 = never).
uint32_t DumpAtOpen() {
  // Base 0 lets the switch be decimal or hexadecimal, so 32 and 0x20 mean the same open. Text that
  // is not a number gives 0, which is never.
  static const uint32_t at = [] {
    char text[32];
    if (!kv_kernel::ReadSwitch("KESTRION_TRACE_FILE_OPEN_DUMP_AT", text, sizeof(text))) return 0u;
    return static_cast<uint32_t>(std::strtoul(text, nullptr, 0));
  }();
  return at;
}

// Prints the guest registers and the call history, then ends the process with exit code 90.
// Callers rely on it not returning.
[[noreturn]] void DumpAndExit(uint32_t open, const std::string& path) {
  const GuestContext& c = guest_Context;
  std::fprintf(stderr,
               "[FILE-OPEN-TRACE] requesting translated-function dump at open #%u path=%s "
               "esp=%08X\n",
               open, kv_file::LogText(path).c_str(), c.esp);
  std::fprintf(stderr,
               "[FILE-OPEN-TRACE-STATE] current=%08X eax=%08X ebx=%08X ecx=%08X edx=%08X "
               "esi=%08X edi=%08X ebp=%08X esp=%08X recent_index=%u count=%u\n",
               c.currentFunction, c.eax, c.ebx, c.ecx, c.edx, c.esi, c.edi, c.ebp, c.esp,
               c.callHistoryCount % 256, c.callHistoryCount);
  const uint32_t entries = c.callHistoryCount < 256 ? c.callHistoryCount : 256;
  // The history is a ring of 256 entries, printed oldest first. With a count of 300, entries is
  // 256 and first is 44, so slots 44 to 255 come before 0 to 43. With a count of 10 it starts at
  // slot 0.
  const uint32_t first = c.callHistoryCount - entries;
  for (uint32_t i = 0; i < entries; ++i) {
    std::fprintf(stderr, "  [F%03u] %08X\n", i, c.callHistory[(first + i) % 256]);
  }
  xbox_OrderlyExit(90);
}

// Reads the guest object attributes' name into *name; false when there is none.
bool GuestName(uint32_t objectAttributes, uint32_t* nameAddress, uint32_t* rootDirectory,
               std::string* name) {
  *nameAddress = 0;
  *rootDirectory = 0;
  kv_bridge::GuestObjectAttributes attributes;
  // The structure is copied out before any field is used. If that fails, both addresses stay 0 and
  // the trace shows them so.
  if (!kv_bridge::CopyFromGuest(&attributes, objectAttributes, sizeof(attributes))) return false;
  *nameAddress = attributes.objectName;
  *rootDirectory = attributes.rootDirectory;
  kv_bridge::GuestAnsiString text;
  if (!kv_bridge::ReadAnsiString(attributes.objectName, &text) || text.buffer == 0) return false;
  // The name is taken by its counted length, so the guest text needs no terminator. When the copy
  // fails the string may already be resized, so callers must ignore it on false.
  name->resize(text.length);
  return kv_bridge::CopyFromGuest(name->data(), text.buffer, text.length);
}

// Shared body of the two open bridges. It copies the guest name, opens through NtCreateFile with
// host-side structures, puts the host handle into the handle table, and then reports to the status
// block, the trace and the guest result.
void OpenBridge(uint32_t handleAddress, uint32_t access, uint32_t objectAttributes,
                uint32_t statusBlock, uint32_t fileAttributes, uint32_t share, uint32_t disposition,
                uint32_t options) {
  std::string name;
  uint32_t nameAddress = 0;
  uint32_t rootDirectory = 0;
  const bool named = GuestName(objectAttributes, &nameAddress, &rootDirectory, &name);
  const uint32_t open = ++openCount;
  if (open <= OpenTraceLimit()) {
    std::fprintf(stderr, "  [FILE] #%u oa=%08X root=%08X ansi=%08X path=%s disp=%u opts=%08X\n",
                 open, objectAttributes, rootDirectory, nameAddress,
                 named ? kv_file::LogText(name).c_str() : "<null>", disposition, options);
    std::fflush(stderr);
  }
  // Checked before the open, so the dump shows the guest state that led to it and the file itself
  // is not touched.
  if (DumpAtOpen() != 0 && open == DumpAtOpen()) DumpAndExit(open, named ? name : "<null>");
  if (!named) {
    kv_bridge::WriteStatusBlock(statusBlock, kStatusPathNotFound, 0);
    SetResult(kStatusPathNotFound);
    return;
  }
  // The descriptor borrows the buffer of name, which must therefore stay alive and unchanged until
  // NtCreateFile returns.
  XboxAnsiString hostName{static_cast<uint16_t>(name.size()), static_cast<uint16_t>(name.size()),
                          name.data()};
  XboxObjectAttributes hostAttributes{nullptr, &hostName, 0};
  XboxIoStatusBlock hostStatus{};
  void* hostFile = nullptr;
  uint32_t status = NtCreateFile(&hostFile, access, &hostAttributes, &hostStatus, nullptr,
                                 fileAttributes, share, disposition, options);
  if (status == kStatusSuccess) {
    // The open counts as successful only once the table has taken the handle. If the insert fails,
    // its status replaces the success and the information is reported as 0.
    status = xbox_HandleInsert(handleAddress, hostFile);
    kv_bridge::WriteStatusBlock(statusBlock, status,
                                status == kStatusSuccess ? hostStatus.information : 0);
  } else {
    kv_bridge::WriteStatusBlock(statusBlock, status, 0);
  }
  uint32_t guestHandle = 0;
  // The insert stored the guest handle at handleAddress, so it is read back from there for the
  // trace. It stays 0 for a failed open.
  if (status == kStatusSuccess) kv_bridge::CopyFromGuest(&guestHandle, handleAddress, 4);
  kv_file::TraceOpen(name, handleAddress, rootDirectory, access, share, disposition, options,
                     status, status == kStatusSuccess ? hostFile : nullptr, guestHandle,
                     statusBlock, status, status == kStatusSuccess ? hostStatus.information : 0);
  // Matches only this exact folder path, case included, and not the files below it. The guest
  // handle is kept so that later save tracing can recognise the folder.
  if (status == kStatusSuccess && TraceSaveIo() && name == "U:\\9AA9F19E10CF\\Kestrion Saves") {
    xbox_TracedSaveFolderHandle = guestHandle;
    std::fprintf(stderr,
                 "[SAVE-IO] open func=%08X token=%08X host=%p access=%08X share=%X disp=%u "
                 "opts=%08X iosb=%08X\n",
                 guest_Context.currentFunction, xbox_TracedSaveFolderHandle, hostFile, access,
                 share, disposition, options, statusBlock);
    std::fflush(stderr);
  }
  SetResult(status);
}

// An installed closer takes over completely: CloseHandle is not called as well, and the closer's
// answer is the result.
bool CloseHostHandle(void* handle) {
  if (handleCloser) return handleCloser(handle);
  return CloseHandle(static_cast<HANDLE>(handle)) != FALSE;
}

}  // namespace

namespace kv_file {

// Replaces any record already held for the same handle value.
void RememberOpen(void* file, const OpenRecord& record) {
  OpenRecords& open = Records();
  std::lock_guard<std::mutex> guard(open.lock);
  open.records[file] = record;
}

// Copies the record out under the lock, so the caller holds no reference into the map. When it
// returns false, *record is unchanged.
bool FindOpen(void* file, OpenRecord* record) {
  OpenRecords& open = Records();
  std::lock_guard<std::mutex> guard(open.lock);
  const auto found = open.records.find(file);
  if (found == open.records.end()) return false;
  *record = found->second;
  return true;
}

// Does nothing for a handle that was never remembered, so xbox_HostClose can call it for any host
// object.
void ForgetOpen(void* file) {
  OpenRecords& open = Records();
  std::lock_guard<std::mutex> guard(open.lock);
  open.records.erase(file);
}

}  // namespace kv_file

// Passing null goes back to CloseHandle.
void xbox_SetHostHandleCloser(XboxHostHandleCloser closer) {
  handleCloser = closer;
}

// Checks come in order: parameters, path translation, write protection, then links. Only after
// them is the host file opened, and the handle is then checked against the root again. *handle is
// written only on success, while a non-null status is filled on every path after the parameter
// check.
uint32_t NtCreateFile(void** handle, uint32_t access, const XboxObjectAttributes* attributes,
                      XboxIoStatusBlock* status, const int64_t* allocationSize,
                      uint32_t fileAttributes, uint32_t share, uint32_t disposition,
                      uint32_t options) {
  (void)allocationSize;
  if (handle == nullptr || attributes == nullptr) return kStatusInvalidParameter;
  std::string name;
  wchar_t hostPath[kHostPathCapacity];
  kv_file::PathTarget target{};
  if (!kv_file::CopyGuestName(attributes->objectName, &name) ||
      !kv_file::TranslateGuestPath(name.c_str(), hostPath, kHostPathCapacity, &target)) {
    xbox_KernelLog(kKernelLogError, "FILE", "NtCreateFile: path translation failed");
    if (status) *status = XboxIoStatusBlock{kStatusPathNotFound, 0};
    return kStatusPathNotFound;
  }
  // For example, access 0x80000000 with option 0x1000 only reads, but the delete on close makes it
  // a writing open.
  const bool writing = (access & kWritingAccess) != 0 || (options & kOptionDeleteOnClose) != 0;
  const bool protectedPath = !target.writable || xbox_IsOverlayProtectedPath(hostPath);
  // The disposition counts as well as the access: a read-only open with disposition 5 would still
  // empty the file, so it is refused on a protected path.
  if (protectedPath && (writing || CreatesFile(disposition))) {
    if (status) *status = XboxIoStatusBlock{kStatusAccessDenied, 0};
    return kStatusAccessDenied;
  }
  // Open-if never creates anything where nothing may be created.
  if (protectedPath && disposition == 3) disposition = 1;
  // A file link (which directory checks cannot see) must not lead out of the root.
  if (!kv_file::ExistingPathStaysBelowRoot(hostPath, target.root)) {
    xbox_KernelLog(kKernelLogError, "PATH", "NtCreateFile: %s leaves its root through a link",
                   kv_file::LogText(name).c_str());
    if (status) *status = XboxIoStatusBlock{kStatusPathNotFound, 0};
    return kStatusPathNotFound;
  }

  const DWORD hostAccess = HostAccess(access);
  // The low three bits are share read, write and delete, with the same values on both sides.
  const DWORD hostShare = share & 7;
  HANDLE file = INVALID_HANDLE_VALUE;
  const DWORD existing = GetFileAttributesW(hostPath);
  // An existing directory is treated as a folder even when the guest did not set the directory
  // option, because CreateFileW cannot open one without backup semantics.
  const bool folder = (options & kOptionDirectory) != 0 || (existing != INVALID_FILE_ATTRIBUTES &&
                                                            (existing & FILE_ATTRIBUTE_DIRECTORY));
  bool existed = existing != INVALID_FILE_ATTRIBUTES;
  if (folder) {
    // For open-if on a folder that is already there, CreateDirectoryW fails, existed stays true
    // and the open below takes the folder as it is.
    if ((disposition == 2 || disposition == 3) && CreateDirectoryW(hostPath, nullptr)) {
      existed = false;
    }
    file = CreateFileW(hostPath, hostAccess, hostShare, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  } else {
    // Only the read-only attribute is carried over; other guest attribute bits are dropped.
    const DWORD flags = (fileAttributes & 1) ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL;
    file = CreateFileW(hostPath, hostAccess, hostShare, nullptr, CreationMode(disposition), flags,
                       nullptr);
  }
  // Saved at once, since later calls may overwrite it. It is needed after a successful open too,
  // where it tells whether the file already existed.
  const DWORD openError = GetLastError();
  // The modes that may create say whether the file was there (the attribute probe can race).
  if (!folder && file != INVALID_HANDLE_VALUE &&
      (CreationMode(disposition) == CREATE_ALWAYS || CreationMode(disposition) == OPEN_ALWAYS)) {
    // With disposition 5, ERROR_ALREADY_EXISTS leads to the outcome 3 (overwritten), and any other
    // value to 2 (created).
    existed = openError == ERROR_ALREADY_EXISTS;
  }
  // Checks what was really opened, which covers a link that appeared after the path check.
  if (file != INVALID_HANDLE_VALUE && !kv_file::HandleStaysBelowRoot(file, target.root)) {
    // Created through a dangling link: nothing is left outside the root.
    const bool mayCreate =
        disposition == 0 || disposition == 2 || disposition == 3 || disposition == 5;
    const bool created = mayCreate && existing == INVALID_FILE_ATTRIBUTES;
    wchar_t outside[kHostPathCapacity];
    // The real path can only be asked for while the handle is open, so it is fetched before the
    // close.
    const DWORD length =
        GetFinalPathNameByHandleW(file, outside, kHostPathCapacity, FILE_NAME_NORMALIZED);
    // Closed before the delete, because the guest's share mode may not allow deletion while this
    // handle is open.
    CloseHandle(file);
    // A length of 0 means the query failed, and one at or above the capacity means the path did
    // not fit. Neither leaves a usable name, so nothing is deleted then.
    if (created && !folder && length > 0 && length < kHostPathCapacity) DeleteFileW(outside);
    xbox_KernelLog(kKernelLogError, "PATH", "NtCreateFile: %s leaves its root through a link",
                   kv_file::LogText(name).c_str());
    if (status) *status = XboxIoStatusBlock{kStatusPathNotFound, 0};
    return kStatusPathNotFound;
  }
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = openError;
    const std::string shownName = kv_file::LogText(name);
    std::fprintf(stderr,
                 "  [FILE] NtCreateFile failed: xbox=%.*s host=%S error=%u access=%08X "
                 "share=%08X disposition=%u options=%08X\n",
                 static_cast<int>(shownName.size()), shownName.c_str(),
                 kv_file::LogText(hostPath).c_str(), static_cast<unsigned>(error), access, share,
                 disposition, options);
    std::fflush(stderr);
    const uint32_t result = kv_file::StatusFromHostError(error);
    if (status) *status = XboxIoStatusBlock{result, 0};
    return result;
  }
  *handle = file;
  // Only files opened without intermediate buffering join the read cache; xbox_HostClose releases
  // the handle again.
  if (!folder && (options & kOptionNoIntermediateBuffering)) kv_file::ReadCacheRegister(file);
  // The record keeps the access the guest asked for, not the host mask, along with whether the
  // path may be written, whether this is a row's own folder, and the root.
  kv_file::RememberOpen(
      file, kv_file::OpenRecord{access, !protectedPath, folder && IsRowFolder(file, target),
                                target.root});
  if (status) *status = XboxIoStatusBlock{kStatusSuccess, OpenOutcome(disposition, existed)};
  return kStatusSuccess;
}

// Everything keyed by the handle value is dropped before the close. Once it is closed, another
// thread's open may receive the same value, and a late clean-up would remove that file's record.
uint32_t xbox_HostClose(void* hostObject) {
  if (hostObject == nullptr || hostObject == INVALID_HANDLE_VALUE) return kStatusInvalidHandle;
  kv_file::EndDirectoryListings(hostObject);
  kv_file::ReadCacheRelease(hostObject);
  kv_file::ForgetOpen(hostObject);
  if (!CloseHostHandle(hostObject)) return kStatusInvalidHandle;
  // Runs only after a successful close, so the observer gets a value to compare and must not use
  // it as an open handle.
  if (kv_file::saveCloseObserver) kv_file::saveCloseObserver(hostObject);
  return kStatusSuccess;
}

// Deletes a file or an empty folder by path. Null attributes answer path not found here, whereas
// NtCreateFile answers invalid parameter.
uint32_t xbox_FileDelete(const XboxObjectAttributes* attributes) {
  std::string name;
  wchar_t hostPath[kHostPathCapacity];
  kv_file::PathTarget target{};
  if (attributes == nullptr || !kv_file::CopyGuestName(attributes->objectName, &name) ||
      !kv_file::TranslateGuestPath(name.c_str(), hostPath, kHostPathCapacity, &target)) {
    return kStatusPathNotFound;
  }
  if (!target.writable || xbox_IsOverlayProtectedPath(hostPath)) return kStatusAccessDenied;
  // A path that names a row's own folder (nothing after its prefix) is a root: never deleted.
  const size_t length = std::wcslen(hostPath);
  if (length == 0 || hostPath[length - 1] == L'\\') return kStatusAccessDenied;
  // The entry is deleted through its own handle, so what was checked is what goes. Deleting by
  // name would follow a file link (Wine removes the link's target), out of the root or onto
  // another save.
  HANDLE entry =
      CreateFileW(hostPath, DELETE | FILE_READ_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  // Every host failure of this open is reported as name not found, whatever the host error was.
  if (entry == INVALID_HANDLE_VALUE) return kStatusNameNotFound;
  uint32_t status = kStatusSuccess;
  // The reparse flag opens a link itself and not its target, so the first check can tell a link
  // from a plain entry. The second keeps the entry inside the root.
  if (!kv_file::HandleIsTheEntry(entry, hostPath) ||
      !kv_file::HandleStaysBelowRoot(entry, target.root)) {
    xbox_KernelLog(kKernelLogError, "PATH", "xbox_FileDelete: %s is a link",
                   kv_file::LogText(name).c_str());
    status = kStatusPathNotFound;  // as an open of the link answers
  } else {
    // A folder that still holds entries, or a read-only file, refuses the disposition.
    FILE_DISPOSITION_INFO disposition = {TRUE};
    // This only marks the entry for deletion; it goes away when its last handle is closed.
    if (!SetFileInformationByHandle(entry, FileDispositionInfo, &disposition, sizeof disposition)) {
      status = kStatusNameNotFound;
    }
  }
  // A failed close is reported only if nothing failed earlier, so the first error is kept.
  if (!CloseHandle(entry) && status == kStatusSuccess) status = kStatusNameNotFound;
  return status;
}

// ---- Bridges ----

// NtCreateFile and the open with options: handle, access, attributes, status block, allocation
// size, file attributes, share, disposition, options.
void xbox_BridgeFileCreate() {
  // Argument 4, the allocation size, is skipped, which is why the numbers jump from 3 to 5.
  OpenBridge(Argument(0), Argument(1), Argument(2), Argument(3), Argument(5), Argument(6),
             Argument(7), Argument(8));
}

// The plain open: handle, access, attributes, status block, share, options.
void xbox_BridgeFileOpen() {
  // This call has no file attributes or disposition: 0 is passed for the first and 1, open
  // existing, for the second. Share and options therefore sit at arguments 4 and 5.
  OpenBridge(Argument(0), Argument(1), Argument(2), Argument(3), 0, Argument(4), 1, Argument(5));
}

// Takes the object attributes as its only argument. As in OpenBridge, the host descriptor points
// into name, which must outlive the delete.
void xbox_BridgeFileDelete() {
  std::string name;
  uint32_t nameAddress = 0;
  uint32_t rootDirectory = 0;
  if (!GuestName(Argument(0), &nameAddress, &rootDirectory, &name)) {
    SetResult(kStatusPathNotFound);
    return;
  }
  XboxAnsiString hostName{static_cast<uint16_t>(name.size()), static_cast<uint16_t>(name.size()),
                          name.data()};
  XboxObjectAttributes hostAttributes{nullptr, &hostName, 0};
  SetResult(xbox_FileDelete(&hostAttributes));
}

// Symbolic-link target: every link of the system names the disc.
void xbox_BridgeSymbolicLinkQuery() {
  static const char kTarget[] = "\\Device\\CdRom0";  // 14 characters and the terminator
  const uint32_t targetString = Argument(1);
  const uint32_t returnedLength = Argument(2);
  kv_bridge::GuestAnsiString text;
  // The buffer must hold 15 bytes, text and terminator, so a maximum length of 14 is too small.
  // The descriptor is checked for writing before the text is copied, so the text is not changed
  // without its length.
  if (targetString != 0 && kv_bridge::ReadAnsiString(targetString, &text) && text.buffer != 0 &&
      text.maximumLength > 14 && kv_bridge::GuestWritable(targetString, 2) &&
      kv_bridge::CopyToGuest(text.buffer, kTarget, sizeof(kTarget))) {
    kv_bridge::Write16(targetString, 14);
  }
  // The length goes out, and success is returned, whether or not the text was copied.
  kv_bridge::WriteOut32(returnedLength, 14);
  SetResult(kStatusSuccess);
}

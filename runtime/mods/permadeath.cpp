// Permadeath saves: the two observers of the kernel's file layer remember which slot of the
// game's save container was written last and completely, in one small record per save profile,
// and the reset empties exactly that slot after re-reading and checking everything. On any doubt
// the container is left as it is.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/kernel/kernel.h"
#include "runtime/mods/mods.h"
#include "setup/modlib/modlib.h"

namespace {

// Limits how many open files can have a slot write waiting for its close.
constexpr uint32_t kMaxTrackedHandles = 32;

unsigned long HostFinalPath(void* file, wchar_t* path, unsigned long capacity,
                            unsigned long flags) {
  return GetFinalPathNameByHandleW(static_cast<HANDLE>(file), path, capacity, flags);
}
ModFinalPathQuery finalPathQuery = &HostFinalPath;
constexpr DWORD kFinalPathCapacity = 32767;
constexpr wchar_t kContainerName[] = L"Kestrion Saves";
constexpr wchar_t kUserDataName[] = L"UserData";

// What a qualifying slot write leaves for the close of the same handle. A later slot write through
// that handle overwrites it, so only the last one is recorded.
struct PendingSlotWrite {
  std::wstring path;
  uint32_t slot = 0;
  uint64_t slotHash = 0;
  bool flushed = false;
};

struct PermadeathTracking {
  bool enabled = false;
  // Set when a record that might name a slot the game no longer holds could not be deleted:
  // every later reset of this process fails instead of trusting it.
  bool recordUntrusted = false;
  std::wstring saveRoot;
  std::wstring recordPath;
  std::map<void*, PendingSlotWrite> pending;
};

// Guards the tracking state. It is not recursive: the exported entry points take it, and the
// helpers they call must not take it again.
std::mutex trackingMutex;
PermadeathTracking tracking;
std::atomic<uint32_t> atomicWriteCounter{0};

void Line(const char* text) {
  std::fprintf(stderr, "[mod-permadeath] %s\n", text);
}

// Ordinal comparison that ignores case, so the result does not depend on the user's locale.
bool SameText(const std::wstring& a, const std::wstring& b) {
  return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// Absolute and lexically normalised ("." and ".." folded, '/' made '\'); empty on failure.
std::wstring Normalize(const std::wstring& path) {
  if (path.empty()) return std::wstring();
  // The sizing call counts the terminator and the second call does not: for "C:\a" needed is 5 and
  // written is 4. A written value of 5 or more means the path grew between the calls.
  const DWORD needed = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (needed == 0) return std::wstring();
  std::wstring result(needed, L'\0');
  const DWORD written = GetFullPathNameW(path.c_str(), needed, result.data(), nullptr);
  if (written == 0 || written >= needed) return std::wstring();
  // Drops the terminator. Trailing separators then go too, down to three characters so that "C:\"
  // survives, because the path comparisons expect one spelling.
  result.resize(written);
  while (result.size() > 3 && result.back() == L'\\') result.pop_back();
  return result;
}

// "C:\a\b" gives "C:\a", "C:\a" gives "C:\", and "C:\" gives itself, so a loop over parents has to
// notice when the path stops shrinking.
std::wstring ParentOf(const std::wstring& path) {
  const size_t cut = path.rfind(L'\\');
  if (cut == std::wstring::npos) return std::wstring();
  // "C:\" keeps its separator.
  if (cut == 2 && path.size() > 1 && path[1] == L':') return path.substr(0, 3);
  return path.substr(0, cut);
}

bool IsPlainEntry(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

bool FileSizeIs(HANDLE file, uint64_t bytes) {
  LARGE_INTEGER size;
  return GetFileSizeEx(file, &size) && static_cast<uint64_t>(size.QuadPart) == bytes;
}

// The container's bytes, or empty when it cannot be opened, is not exactly its size or reads
// short. `opened` tells the two apart.
std::vector<uint8_t> ReadContainer(const std::wstring& path, bool* opened) {
  std::vector<uint8_t> bytes;
  // Sharing for reading only makes the open fail while another handle has write access, and keeps
  // new writers out during the read.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  *opened = file != INVALID_HANDLE_VALUE;
  if (!*opened) return bytes;
  bytes.resize(kSaveContainerBytes);
  if (!FileSizeIs(file, kSaveContainerBytes) ||
      !mod_ReadFileExact(file, bytes.data(), kSaveContainerBytes)) {
    bytes.clear();
  }
  CloseHandle(file);
  return bytes;
}

uint32_t LoadU32(const uint8_t* at) {
  uint32_t value;
  std::memcpy(&value, at, 4);
  return value;
}

uint64_t LoadU64(const uint8_t* at) {
  uint64_t value;
  std::memcpy(&value, at, 8);
  return value;
}

const uint8_t* SlotData(const uint8_t* container, uint32_t slot) {
  return container + kSaveContainerHeaderBytes + size_t{slot} * kSaveSlotBytes;
}

// The header's first word is the hash of all header bytes after it, so any edit of the header must
// end by recomputing that word.
bool HeaderCheckHolds(const uint8_t* container) {
  return LoadU32(container) == mod_SignedFnv1a32(container + 4, kSaveContainerHeaderBytes - 4);
}

// Forgets the record after a save that could not be recorded: the next death then removes no
// slot rather than an older one. Caller holds the mutex.
void InvalidateRecord() {
  if (DeleteFileW(tracking.recordPath.c_str())) {
    Line("Removed the latest-save record; no slot is removed until the next completed save.");
    return;
  }
  const DWORD error = GetLastError();
  // With no record present there is nothing stale to forget, so this counts as success.
  if (error == ERROR_FILE_NOT_FOUND) return;
  tracking.recordUntrusted = true;
  Line("Could not remove the latest-save record; permadeath resets will fail.");
}

// The record's path field: "UserData\<title folder>\Kestrion Saves"; false when it does not fit.
bool FillRecordPath(const std::wstring& containerPath, PermadeathRecord* record) {
  const std::wstring folder = mod_PathFileName(ParentOf(containerPath));
  const std::wstring relative =
      std::wstring(kUserDataName) + L"\\" + folder + L"\\" + mod_PathFileName(containerPath);
  // The extra unit is the terminator; RemoveTrackedSave rejects a record whose last path unit is
  // not zero.
  if (relative.size() + 1 > kPermadeathPathUnits) return false;
  std::memset(record->containerPath, 0, sizeof record->containerPath);
  for (size_t i = 0; i < relative.size(); ++i) {
    record->containerPath[i] = static_cast<uint16_t>(relative[i]);
  }
  return true;
}

// Turns a finished slot write into the record, but only after reading the container back from
// disk. Each failure on the way drops the old record as well, since it would name a slot that is
// no longer the latest. Caller holds the mutex.
void CloseObserved(void* file) {
  const auto found = tracking.pending.find(file);
  if (found == tracking.pending.end()) return;
  // Copied before the erase destroys it. The entry goes first on every path because the system may
  // give the same handle value to another file.
  const PendingSlotWrite entry = found->second;
  tracking.pending.erase(found);
  if (!entry.flushed) {
    Line("Could not flush the completed save.");
    InvalidateRecord();
    return;
  }
  bool opened = false;
  const std::vector<uint8_t> container = ReadContainer(entry.path, &opened);
  if (!opened) {
    Line("Could not verify the completed save.");
    InvalidateRecord();
    return;
  }
  const uint32_t k = entry.slot;
  const uint8_t* slot = container.empty() ? nullptr : SlotData(container.data(), k);
  // Per slot k the header holds a check word at 4 + 4k, an 8-byte value at 36 + 8k and a 32-byte
  // entry at 100 + 32k; for k = 2 these are 12, 52 and 164. The empty test comes first so that a
  // null slot is never hashed.
  if (container.empty() || !HeaderCheckHolds(container.data()) || container[100 + 32 * k] == 0 ||
      mod_SaveSlotCheckValue(slot) != LoadU32(&container[4 + 4 * k]) ||
      mod_Fnv1a64(slot, kSaveSlotBytes) != entry.slotHash) {
    Line("Incomplete or changed save; latest-save record was not advanced.");
    InvalidateRecord();
    return;
  }
  PermadeathRecord record{};
  std::memcpy(record.magic, kPermadeathMagic, sizeof record.magic);
  if (!FillRecordPath(entry.path, &record)) {
    Line("The completed save's path does not fit the latest-save record.");
    InvalidateRecord();
    return;
  }
  record.slot = k;
  record.slotCheck = LoadU32(&container[4 + 4 * k]);
  record.slotHeaderValue = LoadU64(&container[36 + 8 * k]);
  std::memcpy(record.slotHeaderEntry, &container[100 + 32 * k], sizeof record.slotHeaderEntry);
  record.slotHash = entry.slotHash;
  if (!mod_PermadeathAtomicWrite(tracking.recordPath, &record, sizeof record)) {
    Line("Could not persist the latest-save record.");
    InvalidateRecord();
  }
}

// True means the slot was emptied or no record exists; false means the reset could not be carried
// out. Caller holds the mutex.
bool RemoveTrackedSave() {
  if (!tracking.enabled) return false;
  if (tracking.recordUntrusted) {
    Line("The latest-save record could not be removed earlier; preserving the container.");
    return false;
  }
  HANDLE file = CreateFileW(tracking.recordPath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  // Only a missing record means there is nothing to remove. Any other open error leaves the latest
  // slot unknown, so the reset fails.
  if (file == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND;
  PermadeathRecord record{};
  const bool read =
      FileSizeIs(file, sizeof record) && mod_ReadFileExact(file, &record, sizeof record);
  CloseHandle(file);
  // The slot number must be checked before it serves as an index into the header, and the zero
  // last unit proves that the path ends inside its field.
  if (!read || std::memcmp(record.magic, kPermadeathMagic, sizeof record.magic) != 0 ||
      record.slot >= kSaveSlotCount || record.containerPath[kPermadeathPathUnits - 1] != 0) {
    Line("Invalid latest-save record.");
    return false;
  }
  std::wstring stored;
  for (uint32_t i = 0; i < kPermadeathPathUnits && record.containerPath[i] != 0; ++i) {
    stored.push_back(static_cast<wchar_t>(record.containerPath[i]));
  }
  // Rooted paths and drive letters are refused here. A ".." inside the text passes this test, is
  // folded by Normalize, and then has to satisfy the location check below.
  const bool relative = !stored.empty() && stored[0] != L'\\' && stored[0] != L'/' &&
                        stored.find(L':') == std::wstring::npos;
  const std::wstring containerPath =
      relative ? Normalize(tracking.saveRoot + L"\\" + stored) : std::wstring();
  if (containerPath.empty() || !mod_IsSaveContainerFile(containerPath)) {
    Line("Tracked save path is outside the permitted container location.");
    return false;
  }
  bool opened = false;
  std::vector<uint8_t> container = ReadContainer(containerPath, &opened);
  if (!opened) return false;
  const uint32_t k = record.slot;
  // Everything remembered at the close must still match. If the game has written other data to
  // this slot since then, the record no longer describes it and the container stays untouched.
  if (container.empty() || !HeaderCheckHolds(container.data()) ||
      std::memcmp(&container[4 + 4 * k], &record.slotCheck, 4) != 0 ||
      std::memcmp(&container[36 + 8 * k], &record.slotHeaderValue, 8) != 0 ||
      std::memcmp(&container[100 + 32 * k], record.slotHeaderEntry, 32) != 0 ||
      mod_Fnv1a64(SlotData(container.data(), k), kSaveSlotBytes) != record.slotHash) {
    Line("Tracked slot changed or is invalid; preserving the container.");
    return false;
  }
  // The slot's data stays: with its header fields cleared the game sees an empty slot.
  std::memset(&container[4 + 4 * k], 0, 4);
  std::memset(&container[36 + 8 * k], 0, 8);
  std::memset(&container[100 + 32 * k], 0, 32);
  // Hashed after the three fields are cleared, because they lie in the hashed range. The result
  // goes into the first four bytes, which are outside it.
  const uint32_t header = mod_SignedFnv1a32(container.data() + 4, kSaveContainerHeaderBytes - 4);
  std::memcpy(container.data(), &header, 4);
  // On failure the record is kept, so a later reset can try the same slot again.
  if (!mod_PermadeathAtomicWrite(containerPath, container.data(), container.size())) return false;
  // Should this delete fail, the leftover record cannot match again: its header entry starts with
  // a nonzero byte, and the container now holds zeros there.
  DeleteFileW(tracking.recordPath.c_str());
  Line("Removed the last recorded save slot for the configured profile.");
  return true;
}

}  // namespace

// Each byte is sign-extended before the XOR, so 0x80 enters as 0xFFFFFF80. Results equal ordinary
// FNV-1a only while all bytes are below 0x80, and the save's check words depend on this variant.
uint32_t mod_SignedFnv1a32(const void* bytes, size_t count) {
  const int8_t* at = static_cast<const int8_t*>(bytes);
  uint32_t hash = 0x811C9DC5u;
  for (size_t i = 0; i < count; ++i) {
    hash = (hash ^ static_cast<uint32_t>(static_cast<int32_t>(at[i]))) * 16777619u;
  }
  return hash;
}

uint64_t mod_Fnv1a64(const void* bytes, size_t count) {
  const uint8_t* at = static_cast<const uint8_t*>(bytes);
  uint64_t hash = 0xCBF29CE484222325ull;
  for (size_t i = 0; i < count; ++i) hash = (hash ^ at[i]) * 0x100000001B3ull;
  return hash;
}

// Combines the spans 8 to 16400, 16404 to 56428 and 56432 to 56512, ends excluded. The bytes
// between them do not affect the value, and the caller must supply at least 56512 bytes.
uint32_t mod_SaveSlotCheckValue(const void* slotData) {
  const uint8_t* slot = static_cast<const uint8_t*>(slotData);
  return mod_SignedFnv1a32(slot + 8, 16392) ^ mod_SignedFnv1a32(slot + 16404, 40024) ^
         mod_SignedFnv1a32(slot + 56432, 80);
}

// Rewinds first, so the result does not depend on where the file pointer stood. Reaching the end
// of the file before size bytes counts as failure, and the buffer may then be partly filled.
bool mod_ReadFileExact(void* handle, void* buffer, size_t size) {
  LARGE_INTEGER start{};
  if (!SetFilePointerEx(static_cast<HANDLE>(handle), start, nullptr, FILE_BEGIN)) return false;
  size_t total = 0;
  while (total < size) {
    DWORD done = 0;
    // Reading in pieces of at most 256 MiB keeps each request within a DWORD.
    const DWORD ask = static_cast<DWORD>(size - total > 0x10000000 ? 0x10000000 : size - total);
    if (!ReadFile(static_cast<HANDLE>(handle), static_cast<uint8_t*>(buffer) + total, ask, &done,
                  nullptr) ||
        done == 0) {
      return false;
    }
    total += done;
  }
  return true;
}

std::wstring mod_PathFileName(const std::wstring& path) {
  const size_t cut = path.find_last_of(L"\\/");
  return cut == std::wstring::npos ? path : path.substr(cut + 1);
}

// Accepts just one shape: root, UserData, one folder of any name, then the container's name. It
// reads the save root without locking because its callers in the observers and the reset already
// hold the mutex.
bool mod_IsSaveContainerFile(const std::wstring& path) {
  const std::wstring& root = tracking.saveRoot;
  const std::wstring file = Normalize(path);
  if (root.empty() || file.empty() || !SameText(mod_PathFileName(file), kContainerName)) {
    return false;
  }
  if (!SameText(ParentOf(ParentOf(file)), root + L"\\" + kUserDataName)) return false;
  // Every element from the file up to the root must be a plain entry: a link anywhere on the
  // way could point the edit at another file.
  std::wstring step = file;
  // Each pass moves to a strictly shorter path, so the loop ends at the root or fails at the top
  // of the drive.
  while (!SameText(step, root)) {
    if (!IsPlainEntry(step)) return false;
    const std::wstring parent = ParentOf(step);
    if (parent.empty() || parent.size() >= step.size()) return false;  // top of the drive
    step = parent;
  }
  return IsPlainEntry(root);
}

// Writes a sibling file, flushes it and renames it over the target, so a failure before the rename
// leaves the target's old contents in place. The sibling is on the same volume, which lets the
// rename work without copying.
bool mod_PermadeathAtomicWrite(const std::wstring& target, const void* data, size_t size) {
  // A name of its own per process and call: a ".pending" left by a crash blocks nothing.
  wchar_t suffix[48];
  // The first call in process 0x1a2c appends ".1a2c-1.pending".
  std::swprintf(suffix, 48, L".%lx-%u.pending", GetCurrentProcessId(),
                atomicWriteCounter.fetch_add(1) + 1);
  const std::wstring pending = target + suffix;
  // CREATE_NEW refuses a name that already exists instead of overwriting that file.
  HANDLE file = CreateFileW(pending.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  const uint8_t* at = static_cast<const uint8_t*>(data);
  size_t total = 0;
  bool ok = true;
  while (ok && total < size) {
    DWORD done = 0;
    const DWORD ask = static_cast<DWORD>(size - total > 0x10000000 ? 0x10000000 : size - total);
    ok = WriteFile(file, at + total, ask, &done, nullptr) && done > 0;
    total += done;
  }
  // The data must reach the disk before the rename, or a power loss could leave the target's name
  // on incomplete contents.
  ok = ok && FlushFileBuffers(file);
  // Saved before CloseHandle, which may replace the thread's last error.
  DWORD error = ok ? 0 : GetLastError();
  CloseHandle(file);
  // The handle was opened without sharing, so it has to be closed before the file can be moved.
  if (ok && !MoveFileExW(pending.c_str(), target.c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    ok = false;
    error = GetLastError();
  }
  if (!ok) {
    std::fprintf(stderr, "[mod-permadeath] Atomic save replacement failed (%lu).\n", error);
    DeleteFileW(pending.c_str());
  }
  return ok;
}

// Without a save folder or a profile name nothing is set up and no callbacks are registered.
void mod_PermadeathInit(const char* saveFolder) {
  if (saveFolder == nullptr || saveFolder[0] == '\0' || mod_SaveProfile()[0] == '\0') return;
  try {
    const std::lock_guard<std::mutex> lock(trackingMutex);
    // Switched off first and on again only as the last step, so an early return or an exception
    // leaves tracking disabled.
    tracking.enabled = false;
    const std::wstring root = Normalize(modsel_Utf8ToWide(saveFolder));
    if (root.empty()) throw std::runtime_error("save root");
    const std::wstring state = root + L"\\mod-state";
    // Creates the folders one by one from the top; existing ones are fine.
    for (size_t at = root.find(L'\\', 3); at != std::wstring::npos;
         at = state.find(L'\\', at + 1)) {
      CreateDirectoryW(state.substr(0, at).c_str(), nullptr);
    }
    if (!CreateDirectoryW(state.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
      throw std::runtime_error("mod-state");
    }
    if (!IsPlainEntry(state)) return;
    tracking.saveRoot = root;
    tracking.recordPath = state + L"\\" + modsel_Utf8ToWide(mod_SaveProfile()) + L".latest-save";
    tracking.pending.clear();
    tracking.recordUntrusted = false;
    tracking.enabled = true;
  } catch (const std::exception&) {
    Line("Save tracking could not initialize.");
    return;
  }
  // Registered after the lock is released and the state is complete, since both callbacks take the
  // same mutex.
  xbox_SetSaveFileCallbacks(&mod_PermadeathOnFileWrite, &mod_PermadeathOnFileClose);
}

bool mod_PermadeathTracking() {
  const std::lock_guard<std::mutex> lock(trackingMutex);
  return tracking.enabled;
}

std::wstring mod_PermadeathRecordPath() {
  const std::lock_guard<std::mutex> lock(trackingMutex);
  return tracking.recordPath;
}

// Notes a write only if it is one whole slot at an exact slot boundary of the container. Other
// writes return early, before the costly path query, and leave any pending entry as it was.
void mod_PermadeathOnFileWrite(void* file, int64_t offset, const void* data, uint32_t bytes) {
  try {
    const std::lock_guard<std::mutex> lock(trackingMutex);
    if (!tracking.enabled || bytes != kSaveSlotBytes || offset < kSaveContainerHeaderBytes) {
      return;
    }
    // The offset is known to be at least the header size, so this cannot wrap. A write at the
    // header size plus three slot sizes leaves remainder 0 and gives slot 3.
    const uint64_t fromFirstSlot = static_cast<uint64_t>(offset) - kSaveContainerHeaderBytes;
    if (fromFirstSlot % kSaveSlotBytes != 0 || fromFirstSlot / kSaveSlotBytes >= kSaveSlotCount) {
      return;
    }
    std::vector<wchar_t> finalPath(kFinalPathCapacity + 1);
    const DWORD length =
        finalPathQuery(file, finalPath.data(), kFinalPathCapacity, FILE_NAME_NORMALIZED);
    if (length == 0 || length >= kFinalPathCapacity) return;
    std::wstring path(finalPath.data(), length);
    // The query returns paths with a "\\?\" prefix, which the save root does not have; left in
    // place it would make the comparison fail.
    if (path.rfind(L"\\\\?\\", 0) == 0) path.erase(0, 4);
    path = Normalize(path);
    if (!mod_IsSaveContainerFile(path)) return;
    const uint8_t* slot = static_cast<const uint8_t*>(data);
    // A slot begins with the hash of its remaining bytes. Data that fails this is not a finished
    // slot and is not tracked.
    if (LoadU32(slot) != mod_SignedFnv1a32(slot + 4, kSaveSlotBytes - 4)) return;
    // At the limit a new handle is ignored, but one already tracked may still update its entry.
    if (tracking.pending.size() >= kMaxTrackedHandles && tracking.pending.count(file) == 0) return;
    PendingSlotWrite& entry = tracking.pending[file];
    entry.path = path;
    entry.slot = static_cast<uint32_t>(fromFirstSlot / kSaveSlotBytes);
    entry.slotHash = mod_Fnv1a64(slot, kSaveSlotBytes);
    // A failed flush is remembered rather than handled here; the close then invalidates the
    // record.
    entry.flushed = FlushFileBuffers(static_cast<HANDLE>(file)) != 0;
  } catch (const std::exception&) {
    Line("Save tracking failed; no save was deleted.");
  }
}

// Null restores the Windows query.
void mod_SetFinalPathQuery(ModFinalPathQuery query) {
  finalPathQuery = query != nullptr ? query : &HostFinalPath;
}

// Exceptions end here so that none reaches the file layer that made the call.
void mod_PermadeathOnFileClose(void* file) {
  try {
    const std::lock_guard<std::mutex> lock(trackingMutex);
    if (tracking.enabled) CloseObserved(file);
  } catch (const std::exception&) {
    Line("Save tracking failed; no save was deleted.");
  }
}

bool mod_PermadeathRemoveTrackedSave() {
  try {
    const std::lock_guard<std::mutex> lock(trackingMutex);
    return RemoveTrackedSave();
  } catch (const std::exception&) {
    Line("Save deletion failed; returning an error.");
    return false;
  }
}

// Requests made before one is taken merge into a single reset.
void mod_RequestPermadeathReset() {
  if (mod_Config.permadeath) mod_Config.permadeathResetPending.exchange(1);
}

// Reads and clears the flag in one atomic step, so a request is handed out once and one arriving
// just afterwards is kept for the next call.
bool mod_TakePermadeathReset() {
  return mod_Config.permadeathResetPending.exchange(0) != 0;
}

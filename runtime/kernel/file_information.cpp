// File information: query and set information of open files, attributes by name, the volume
// size, and device and file-system control. No record is written or read past the length the
// caller gave.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "runtime/core/core.h"
#include "runtime/kernel/bridge_helpers.h"
#include "runtime/kernel/file_internal.h"
#include "runtime/kernel/kernel_internal.h"

using kv_bridge::Argument;
using kv_bridge::SetResult;

namespace {

// Allocation sizes reported to the guest are multiples of this many bytes; RoundToAllocation
// depends on it being nonzero.
constexpr uint64_t kAllocationUnit = 4096;
// Equals 32 * 512, the last two values of the record QueryVolume returns, so the unit counts and
// the unit size agree. A change here needs the same change there.
constexpr uint64_t kVolumeUnit = 16384;

// The high half is widened before the shift, because shifting a 32-bit value by 32 is undefined.
// Join(1, 5) gives 0x100000005.
uint64_t Join(DWORD high, DWORD low) {
  return (uint64_t{high} << 32) | low;
}
// A FILETIME counts 100-nanosecond steps since 1601, as NT times do, so joining its halves is the
// whole conversion.
uint64_t Time(const FILETIME& time) {
  return Join(time.dwHighDateTime, time.dwLowDateTime);
}
// Rounds up to the next multiple: 0 stays 0, 1 becomes 4096, 4096 stays 4096 and 4097 becomes
// 8192.
uint64_t RoundToAllocation(uint64_t size) {
  return (size + kAllocationUnit - 1) / kAllocationUnit * kAllocationUnit;
}

// Shared by the query through a handle (class 34) and the query by name, so both describe a file
// the same way. Neither host structure they read carries a change time, so the last write time
// stands in for it.
XboxNetworkOpenInformation NetworkOpen(const FILETIME& creation, const FILETIME& access,
                                       const FILETIME& write, uint64_t size, DWORD attributes) {
  XboxNetworkOpenInformation record{};
  record.creationTime = Time(creation);
  record.lastAccessTime = Time(access);
  record.lastWriteTime = Time(write);
  record.changeTime = record.lastWriteTime;
  record.allocationSize = RoundToAllocation(size);
  record.endOfFile = size;
  record.attributes = attributes;
  return record;
}

// Stores and returns the same code, so the status block and the return value cannot differ. It
// dereferences status, so callers rule out null first.
uint32_t Finish(XboxIoStatusBlock* status, uint32_t result, uint32_t information) {
  *status = XboxIoStatusBlock{result, information};
  return result;
}

// Reads an 8-byte little-endian value from a possibly unaligned record.
int64_t ReadI64(const void* buffer) {
  int64_t value;
  std::memcpy(&value, buffer, 8);
  return value;
}

// The file-information bridges: handle, status block, buffer, length, class.
template <typename Service>
void InformationBridge(Service service, bool writesBuffer) {
  const uint32_t statusBlock = Argument(1);
  const uint32_t buffer = Argument(2);
  const uint32_t length = Argument(3);
  const uint32_t infoClass = Argument(4);
  // The guest's handle value is looked up here; the services themselves take the host handle.
  void* file = xbox_HandleGet(Argument(0));
  // The block is two 32-bit values, hence 8 bytes. Without a usable one the service gets null, and
  // the query and set services then return kStatusInvalidParameter before they touch the file.
  const bool statusUsable = statusBlock != 0 && kv_bridge::GuestWritable(statusBlock, 8);
  // A service that leaves the status block untouched leaves the guest's values in place.
  XboxIoStatusBlock hostStatus{};
  // Needed because the services return some errors, such as a null buffer, without writing the
  // block, while the code below always copies hostStatus back.
  if (statusUsable) kv_bridge::CopyFromGuest(&hostStatus, statusBlock, sizeof(hostStatus));
  uint32_t status;
  if (file == nullptr) {
    status = kStatusInvalidHandle;
    hostStatus = XboxIoStatusBlock{status, 0};
  } else if (buffer != 0 && !guest_IsPointerRange(buffer, length)) {
    // An address range that is no guest range at all is a bad parameter. Only a proper range whose
    // pages refuse the access gets the access violation below, so this test has to come first.
    status = kStatusInvalidParameter;
    hostStatus = XboxIoStatusBlock{status, 0};
  } else if (buffer != 0 && !kv_bridge::GuestRangeUsable(buffer, length, writesBuffer)) {
    status = kStatusAccessViolation;
    hostStatus = XboxIoStatusBlock{status, 0};
  } else {
    status = service(file, statusUsable ? &hostStatus : nullptr, kv_bridge::HostPointer(buffer),
                     length, infoClass);
    if (!statusUsable) hostStatus = XboxIoStatusBlock{status, 0};
  }
  if (statusUsable) {
    kv_bridge::WriteStatusBlock(statusBlock, hostStatus.status, hostStatus.information);
  }
  SetResult(status);
}

// These bits are tested against OpenRecord::access, which keeps the mask as the guest asked for
// it. Generic rights are not expanded there, so each class in ChangingAccess lists the generic
// forms it accepts beside the specific one.
constexpr uint32_t kGenericWrite = 0x40000000;
constexpr uint32_t kGenericAll = 0x10000000;
constexpr uint32_t kWriteData = 0x2;
constexpr uint32_t kWriteAttributes = 0x100;
constexpr uint32_t kDeleteAccess = 0x10000;

// The access a set class that changes the file needs (0: the class changes nothing).
uint32_t ChangingAccess(uint32_t infoClass) {
  switch (infoClass) {
    case 4:
      return kWriteAttributes | kGenericWrite | kGenericAll;
    // Deleting needs the delete right itself or generic all. Generic write does not include it, so
    // it is left out here.
    case 13:
      return kDeleteAccess | kGenericAll;
    // Both classes can move the end of the file, which changes its contents, so they need the
    // right to write data.
    case 19:
    case 20:
      return kWriteData | kGenericWrite | kGenericAll;
    // Class 14 lands here because it moves only the handle's position. Unknown classes do too, and
    // NtSetInformationFile then turns them down in its own default case.
    default:
      return 0;
  }
}

// Read-only rows stay read-only whatever the host handle would allow: a change needs a handle
// that NtCreateFile opened on a writable row with the matching access, and a row's own folder
// is never marked for deletion.
bool MayChange(void* file, uint32_t infoClass, const uint8_t* record, uint32_t length) {
  const uint32_t needed = ChangingAccess(infoClass);
  // Returns before the lookup, so a position can be set on a handle that has no open record.
  if (needed == 0) return true;
  kv_file::OpenRecord open{};
  // One matching bit is enough. For class 20 the needed mask is 0x50000002, so a guest that asked
  // for 0x40000000 passes and one that asked only for 0x80000000 does not.
  if (!kv_file::FindOpen(file, &open) || !open.writable || (open.access & needed) == 0) {
    return false;
  }
  // This runs before the caller has checked the length, so the length is tested before the first
  // byte is read. A zero byte takes a deletion mark away and is therefore allowed on a row's
  // folder as well.
  const bool deleting = infoClass == 13 && length >= 1 && record[0] != 0;
  return !(deleting && open.rowFolder);
}

bool DiskGeometryEnabled() {
  // The static keeps the first answer for the life of the process; setting the switch later has no
  // effect.
  static const bool on = kv_file::SwitchExists("KESTRION_ENABLE_DISK_GEOMETRY");
  return on;
}

}  // namespace

// The first switch only fixes the record size of the class, so that an unknown class or a short
// buffer is turned down before the host is asked. Each record is then built in a local and copied
// out whole.
uint32_t NtQueryInformationFile(void* file, XboxIoStatusBlock* status, void* buffer,
                                uint32_t length, uint32_t infoClass) {
  // With one of the two missing, nothing is written, not even the status block.
  if (status == nullptr || buffer == nullptr) return kStatusInvalidParameter;
  HANDLE host = static_cast<HANDLE>(file);
  uint32_t needed = 0;
  switch (infoClass) {
    case 4:
      needed = sizeof(XboxBasicInformation);
      break;
    case 5:
      needed = sizeof(XboxStandardInformation);
      break;
    case 14:
      needed = 8;
      break;
    case 34:
      needed = sizeof(XboxNetworkOpenInformation);
      break;
    default:
      xbox_KernelLog(kKernelLogWarn, "FILE", "NtQueryInformationFile: unhandled class %d",
                     static_cast<int>(infoClass));
      return Finish(status, kStatusNotImplemented, 0);
  }
  // A longer buffer is accepted. Only the needed bytes are written, and that count, not the
  // buffer's length, is reported as the information value.
  if (length < needed) return Finish(status, kStatusInfoLengthMismatch, 0);
  if (infoClass == 14) {
    LARGE_INTEGER zero{};
    LARGE_INTEGER position{};
    // A move by zero from the current place reads the position without changing it.
    if (!SetFilePointerEx(host, zero, &position, FILE_CURRENT)) {
      return Finish(status, kStatusUnsuccessful, 0);
    }
    const int64_t value = position.QuadPart;
    std::memcpy(buffer, &value, 8);
    return Finish(status, kStatusSuccess, 8);
  }
  // One host call supplies the values of the three remaining classes. The structure is left
  // uninitialized and may be read only after the call has succeeded.
  BY_HANDLE_FILE_INFORMATION information;
  if (!GetFileInformationByHandle(host, &information)) {
    return Finish(status, kStatusUnsuccessful, 0);
  }
  const uint64_t size = Join(information.nFileSizeHigh, information.nFileSizeLow);
  if (infoClass == 4) {
    XboxBasicInformation record{};
    record.creationTime = Time(information.ftCreationTime);
    record.lastAccessTime = Time(information.ftLastAccessTime);
    record.lastWriteTime = Time(information.ftLastWriteTime);
    record.changeTime = record.lastWriteTime;
    record.attributes = information.dwFileAttributes;
    // Copied by bytes because the guest's buffer need not be aligned for the record's 64-bit
    // fields.
    std::memcpy(buffer, &record, sizeof(record));
  } else if (infoClass == 5) {
    XboxStandardInformation record{};
    record.allocationSize = RoundToAllocation(size);
    record.endOfFile = size;
    record.linkCount = information.nNumberOfLinks;
    record.deletePending = 0;
    record.directory = (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? 1 : 0;
    std::memcpy(buffer, &record, sizeof(record));
  } else {
    // Only class 34 is left here, since the first switch has already returned for unknown classes.
    // A class added there needs its own branch before this one.
    const XboxNetworkOpenInformation record =
        NetworkOpen(information.ftCreationTime, information.ftLastAccessTime,
                    information.ftLastWriteTime, size, information.dwFileAttributes);
    std::memcpy(buffer, &record, sizeof(record));
  }
  return Finish(status, kStatusSuccess, needed);
}

uint32_t NtSetInformationFile(void* file, XboxIoStatusBlock* status, const void* buffer,
                              uint32_t length, uint32_t infoClass) {
  if (status == nullptr || buffer == nullptr) return kStatusInvalidParameter;
  HANDLE host = static_cast<HANDLE>(file);
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  // Access is judged before the length, so a short record on a read-only file reports access
  // denied rather than a length mismatch.
  if (!MayChange(file, infoClass, bytes, length)) return Finish(status, kStatusAccessDenied, 0);
  switch (infoClass) {
    case 4: {
      // Three 8-byte times are read: creation, last access and last write. Whatever follows them
      // in the record is not used.
      if (length < 24) return Finish(status, kStatusInfoLengthMismatch, 0);
      // A zero time leaves that time as it is.
      FILETIME times[3];
      const FILETIME* pointers[3];
      for (int i = 0; i < 3; ++i) {
        // Offsets 0, 8 and 16 follow the argument order of SetFileTime, so index i serves both
        // arrays.
        const uint64_t value = static_cast<uint64_t>(ReadI64(bytes + 8 * i));
        times[i].dwLowDateTime = static_cast<DWORD>(value);
        times[i].dwHighDateTime = static_cast<DWORD>(value >> 32);
        // SetFileTime skips a time whose pointer is null. The other pointers lead into the times
        // array, which has to stay alive until the call.
        pointers[i] = value ? &times[i] : nullptr;
      }
      SetFileTime(host, pointers[0], pointers[1], pointers[2]);
      return Finish(status, kStatusSuccess, 0);
    }
    case 13: {
      if (length < 1) return Finish(status, kStatusInfoLengthMismatch, 0);
      FILE_DISPOSITION_INFO disposition{};
      // A nonzero byte marks the file for deletion and a zero byte clears the mark. The host
      // removes a marked file when its last handle is closed, not at this call.
      disposition.DeleteFile = bytes[0] ? TRUE : FALSE;
      if (!SetFileInformationByHandle(host, FileDispositionInfo, &disposition,
                                      sizeof(disposition))) {
        // Fetched before the log call, which could replace the thread's last error.
        const DWORD error = GetLastError();
        xbox_KernelLog(kKernelLogWarn, "FILE", "SetFileDispositionInfo failed: err=%u",
                       static_cast<unsigned>(error));
        return Finish(status, kv_file::StatusFromHostError(error), 0);
      }
      return Finish(status, kStatusSuccess, 0);
    }
    case 14: {
      if (length < 8) return Finish(status, kStatusInfoLengthMismatch, 0);
      LARGE_INTEGER position{};
      // The position counts from the start of the file. The host refuses a negative one and allows
      // one past the end, which does not make the file longer by itself.
      position.QuadPart = ReadI64(bytes);
      if (!SetFilePointerEx(host, position, nullptr, FILE_BEGIN)) return kStatusUnsuccessful;
      return Finish(status, kStatusSuccess, 0);
    }
    case 19: {
      // A record that is too short becomes -1 and shares the answer for negative sizes, so this
      // class reports an invalid parameter where class 20 reports a length mismatch.
      const int64_t size = length >= 8 ? ReadI64(bytes) : -1;
      if (size < 0) return Finish(status, kStatusInvalidParameter, 0);
      // The allocation is a reservation the host makes on its own; only one below the end
      // of the file has an effect: it cuts the file there (the position is kept when it is
      // not past the new end).
      LARGE_INTEGER end{};
      if (!GetFileSizeEx(host, &end)) return Finish(status, kStatusUnsuccessful, 0);
      if (size >= end.QuadPart) return Finish(status, kStatusSuccess, 0);
      // Cached windows may hold bytes past the new end and would go on serving them. A request
      // that cuts nothing has returned above and keeps the cache.
      kv_file::ReadCacheInvalidate(file);
      LARGE_INTEGER zero{};
      LARGE_INTEGER old{};
      // SetEndOfFile cuts at the handle's current position, so the position has to be moved to the
      // new end and the old one remembered.
      SetFilePointerEx(host, zero, &old, FILE_CURRENT);
      LARGE_INTEGER target{};
      target.QuadPart = size;
      const bool ok = SetFilePointerEx(host, target, nullptr, FILE_BEGIN) && SetEndOfFile(host);
      // With size 100, an old position of 40 is restored, while one of 150 stays at 100, the new
      // end. After a failure the old position is put back in either case.
      if (!ok || old.QuadPart <= size) SetFilePointerEx(host, old, nullptr, FILE_BEGIN);
      return Finish(status, ok ? kStatusSuccess : kStatusUnsuccessful, 0);
    }
    case 20: {
      if (length < 8) return Finish(status, kStatusInfoLengthMismatch, 0);
      const int64_t end = ReadI64(bytes);
      // Unlike class 19 this can also lengthen the file. A window that ended at the old end would
      // then be too short, so the cache is dropped in both directions.
      kv_file::ReadCacheInvalidate(file);
      LARGE_INTEGER zero{};
      LARGE_INTEGER old{};
      SetFilePointerEx(host, zero, &old, FILE_CURRENT);
      LARGE_INTEGER target{};
      target.QuadPart = end;
      // The sign is tested first, so a negative end neither moves the position nor touches the
      // file; it is reported as unsuccessful.
      const bool ok =
          end >= 0 && SetFilePointerEx(host, target, nullptr, FILE_BEGIN) && SetEndOfFile(host);
      if (!ok) {
        SetFilePointerEx(host, old, nullptr, FILE_BEGIN);
        return Finish(status, kStatusUnsuccessful, 0);
      }
      // The same rule as for class 19: a position beyond the new end stays at that end, and one at
      // or before it is restored.
      if (old.QuadPart <= end) SetFilePointerEx(host, old, nullptr, FILE_BEGIN);
      return Finish(status, kStatusSuccess, 0);
    }
    default:
      xbox_KernelLog(kKernelLogWarn, "FILE", "NtSetInformationFile: unhandled class %d",
                     static_cast<int>(infoClass));
      return Finish(status, kStatusNotImplemented, 0);
  }
}

// Describes a file without opening it. The name is copied, translated to a host path and held
// against its root before the host is asked, and the result is written only on success.
uint32_t xbox_FileAttributesQuery(const XboxObjectAttributes* attributes,
                                  XboxNetworkOpenInformation* result) {
  if (result == nullptr) return kStatusInvalidParameter;
  std::string name;
  wchar_t hostPath[kHostPathCapacity];
  kv_file::PathTarget target{};
  // The order matters: translation needs the copied name, and it fills target, whose root the next
  // check uses. A name that cannot be copied or translated ends as path not found.
  if (attributes == nullptr || !kv_file::CopyGuestName(attributes->objectName, &name) ||
      !kv_file::TranslateGuestPath(name.c_str(), hostPath, kHostPathCapacity, &target)) {
    return kStatusPathNotFound;
  }
  // The rule of opens: a file link that leads out of the root is not described.
  if (!kv_file::ExistingPathStaysBelowRoot(hostPath, target.root)) return kStatusPathNotFound;
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(hostPath, GetFileExInfoStandard, &data)) {
    const DWORD error = GetLastError();
    // A missing file and a missing parent folder both count as name not found. Path not found is
    // kept for names that fail before the host is asked.
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? kStatusNameNotFound
                                                                          : kStatusUnsuccessful;
  }
  *result = NetworkOpen(data.ftCreationTime, data.ftLastAccessTime, data.ftLastWriteTime,
                        Join(data.nFileSizeHigh, data.nFileSizeLow), data.dwFileAttributes);
  return kStatusSuccess;
}

namespace {

// Writes the record to the guest's buffer and also to out, so the caller can trace it without
// reading guest memory again. On a failure out is left alone.
uint32_t QueryVolume(XboxIoStatusBlock* status, void* buffer, uint32_t length, uint32_t infoClass,
                     XboxSizeInformation* out) {
  if (status == nullptr || buffer == nullptr) return kStatusInvalidParameter;
  if (infoClass != 3) {
    xbox_KernelLog(kKernelLogWarn, "FILE", "NtQueryVolumeInformationFile: unhandled class %d",
                   static_cast<int>(infoClass));
    return Finish(status, kStatusNotImplemented, 0);
  }
  if (length < sizeof(XboxSizeInformation)) return Finish(status, kStatusInfoLengthMismatch, 0);
  // These values stay when the host gives no answer: 0x100000 and 0x80000 units of 16384 bytes,
  // which are 16 GiB and 8 GiB.
  XboxSizeInformation record{0x100000, 0x80000, 32, 512};
  ULARGE_INTEGER available{};
  ULARGE_INTEGER total{};
  // A null path means the disk of the process's current directory, so the answer does not depend
  // on the handle. The available figure is what the calling user may use.
  if (GetDiskFreeSpaceExW(nullptr, &available, &total, nullptr)) {
    // The division rounds down, so a partial unit is not reported: 40000 bytes are 2 units.
    record.totalUnits = total.QuadPart / kVolumeUnit;
    record.availableUnits = available.QuadPart / kVolumeUnit;
  }
  std::memcpy(buffer, &record, sizeof(record));
  *out = record;
  return Finish(status, kStatusSuccess, sizeof(record));
}

}  // namespace

uint32_t NtQueryVolumeInformationFile(void* file, XboxIoStatusBlock* status, void* buffer,
                                      uint32_t length, uint32_t infoClass) {
  XboxSizeInformation record{};
  const uint32_t result = QueryVolume(status, buffer, length, infoClass, &record);
  // The handle serves only this trace. The status block may be null here, since QueryVolume turns
  // that down without writing, and the record is passed on only when it was filled.
  kv_file::TraceVolumeQuery(file, infoClass, length, result, status ? status->information : 0,
                            result == kStatusSuccess ? &record : nullptr);
  return result;
}

// Guests do not arrive here: xbox_BridgeDeviceControl answers them itself, with a different
// status. A control code added here would not reach the bridge.
uint32_t NtDeviceIoControlFile(void* file, void* event, void* apcRoutine, void* apcContext,
                               XboxIoStatusBlock* status, uint32_t controlCode, void* input,
                               uint32_t inputLength, void* output, uint32_t outputLength) {
  xbox_KernelLog(kKernelLogWarn, "FILE", "NtDeviceIoControlFile(0x%X) - stub", controlCode);
  if (status) *status = XboxIoStatusBlock{kStatusNotImplemented, 0};
  return kStatusNotImplemented;
}

// The bridge for this service, too, answers without calling it.
uint32_t NtFsControlFile(void* file, void* event, void* apcRoutine, void* apcContext,
                         XboxIoStatusBlock* status, uint32_t controlCode, void* input,
                         uint32_t inputLength, void* output, uint32_t outputLength) {
  xbox_KernelLog(kKernelLogWarn, "FILE", "NtFsControlFile(0x%X) - stub", controlCode);
  if (status) *status = XboxIoStatusBlock{kStatusNotImplemented, 0};
  return kStatusNotImplemented;
}

// ---- Bridges ----

void xbox_BridgeQueryInformation() {
  // The flag asks for a buffer the guest may write, because the service stores its record there.
  InformationBridge(&NtQueryInformationFile, true);
}

void xbox_BridgeSetInformation() {
  // The record is only read here, so a read-only guest page is good enough.
  InformationBridge(&NtSetInformationFile, false);
}

void xbox_BridgeQueryVolumeInformation() {
  InformationBridge(&NtQueryVolumeInformationFile, true);
}

// Attributes by name: object attributes, result record (56 bytes).
void xbox_BridgeFileAttributesQuery() {
  // The result address is judged before the name is looked at, so a bad address gives an invalid
  // parameter even when the name is bad too.
  const uint32_t resultAddress = Argument(1);
  if (resultAddress == 0 ||
      !kv_bridge::GuestWritable(resultAddress, sizeof(XboxNetworkOpenInformation))) {
    SetResult(kStatusInvalidParameter);
    return;
  }
  const uint32_t objectAttributes = Argument(0);
  std::string name;
  bool named = false;
  kv_bridge::GuestObjectAttributes attributes{};
  // Guest structures hold guest addresses, so each level is copied out in turn: the attributes,
  // then the counted string, then its characters. A failure at one level leaves named false.
  if (kv_bridge::CopyFromGuest(&attributes, objectAttributes, sizeof(attributes))) {
    kv_bridge::GuestAnsiString text;
    named = kv_bridge::ReadAnsiString(attributes.objectName, &text) && text.buffer != 0;
    if (named) {
      name.resize(text.length);
      named = kv_bridge::CopyFromGuest(name.data(), text.buffer, text.length);
    }
  }
  if (!named) {
    SetResult(kStatusPathNotFound);
    return;
  }
  // hostName points into name, which therefore must not be changed or destroyed before the query
  // returns.
  XboxAnsiString hostName{static_cast<uint16_t>(name.size()), static_cast<uint16_t>(name.size()),
                          name.data()};
  XboxObjectAttributes hostAttributes{nullptr, &hostName, 0};
  XboxNetworkOpenInformation record{};
  // The query fills a host record first. The guest's record is written only on success and stays
  // as it was otherwise.
  const uint32_t status = xbox_FileAttributesQuery(&hostAttributes, &record);
  if (status == kStatusSuccess && !kv_bridge::CopyToGuest(resultAddress, &record, sizeof(record))) {
    SetResult(kStatusAccessViolation);
    return;
  }
  SetResult(status);
}

// Device control: handle, event, APC routine, APC context, status block, control code, input,
// input length, output, output length.
void xbox_BridgeDeviceControl() {
  const uint32_t statusBlock = Argument(4);
  const uint32_t controlCode = Argument(5);
  const uint32_t output = Argument(8);
  const uint32_t outputLength = Argument(9);
  // Answered only when the switch exists and the output can take all 24 bytes. Otherwise the
  // request falls through to the not-supported reply below.
  if (DiskGeometryEnabled() && controlCode == 0x70000 && output != 0 && outputLength > 23 &&
      kv_bridge::GuestWritable(output, 24)) {
    uint8_t geometry[24] = {};
    // With one track, one sector and 512 bytes, 0x1400000 cylinders describe 20971520 * 512 bytes,
    // which is 10 GiB.
    const int64_t cylinders = 0x1400000;
    const uint32_t fields[4] = {12, 1, 1, 512};  // fixed media, tracks, sectors, bytes
    // The record is 8 bytes of cylinders followed by four 32-bit fields from offset 8, which makes
    // the 24 bytes reported as the information value.
    std::memcpy(geometry, &cylinders, 8);
    std::memcpy(geometry + 8, fields, sizeof(fields));
    kv_bridge::CopyToGuest(output, geometry, sizeof(geometry));
    kv_bridge::WriteStatusBlock(statusBlock, kStatusSuccess, 24);
    std::fprintf(stderr, "  [FILE] NtDeviceIoControlFile(0x70000) - Xbox HDD geometry\n");
    std::fflush(stderr);
    SetResult(kStatusSuccess);
    return;
  }
  std::fprintf(stderr, "  [FILE] NtDeviceIoControlFile(0x%X) - stub\n", controlCode);
  std::fflush(stderr);
  kv_bridge::WriteStatusBlock(statusBlock, kStatusNotSupported, 0);
  SetResult(kStatusNotSupported);
}

void xbox_BridgeFsControl() {
  const uint32_t statusBlock = Argument(4);
  std::fprintf(stderr, "  [FILE] NtFsControlFile(0x%X) - stub\n", Argument(5));
  std::fflush(stderr);
  kv_bridge::WriteStatusBlock(statusBlock, kStatusNotSupported, 0);
  SetResult(kStatusNotSupported);
}

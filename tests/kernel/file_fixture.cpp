// Test helpers of the guest file system (see file_fixture.h), and the recording host-handle
// closer that the whole kernel test program uses: every host close is recorded, the handle is
// really closed, and the answer is the status the test chose.
#include "tests/kernel/file_fixture.h"

#include <windows.h>

#include <cstring>
#include <vector>

#include "runtime/core/core.h"
#include "runtime/kernel/kernel.h"
#include "tests/kernel/kernel_fixture.h"

namespace kvtest {

namespace {

// Connects the kernel tests to guest memory, the host folders and the overlay loader. A test's
// path or buffer goes to fixed guest addresses, CallFileBridge pushes the arguments and runs the
// bridge, and the results are read back from guest EAX and the status block. Those addresses are
// shared, so a result must be read before the next call replaces it. The closer below is installed
// once for the program and answers success only while hostCloseStatus is 0.
bool RecordingCloser(void* handle) {
  HostClosedObjects().push_back(handle);
  CloseHandle(static_cast<HANDLE>(handle));  // a recorded stand-in object is no real handle
  return hostCloseStatus == 0;
}

// The installation is a side effect of initialising this constant, so no test has to call it.
const bool kCloserInstalled = [] {
  xbox_SetHostHandleCloser(&RecordingCloser);
  return true;
}();

// Writes the four bytes in memory order, low byte first on Windows: 2 becomes 02 00 00 00.
void AppendU32(std::string* out, uint32_t value) {
  out->append(reinterpret_cast<const char*>(&value), 4);
}
// wchar_t has two bytes on Windows, so "a.bin" adds 10 bytes; no terminator is written.
void AppendWide(std::string* out, const std::wstring& text) {
  out->append(reinterpret_cast<const char*>(text.data()), text.size() * 2);
}

}  // namespace

GuestRoots::GuestRoots() {
  (void)kCloserInstalled;
  // Drops an overlay that an earlier test may have left before the roots are set.
  xbox_UnloadModOverlay();
  Init();
}

// This body runs before the members are destroyed, so the roots are forgotten while both
// TempFolder objects still exist.
GuestRoots::~GuestRoots() {
  xbox_ResetPathRoots();
  ClearOverlay();
}

void GuestRoots::Init() {
  xbox_ResetPathRoots();
  // The converted paths are temporaries that live until this call returns.
  xbox_InitPathRoots(Utf8(game.Path()).c_str(), Utf8(save.Path()).c_str());
}

// Lengths count UTF-16 units, not bytes: data\a.bin is stored as 10 and takes 20 bytes.
OverlayIndexWriter& OverlayIndexWriter::Entry(const std::wstring& relative,
                                              const std::wstring& host) {
  return RawEntry(static_cast<uint32_t>(relative.size()), static_cast<uint32_t>(host.size()),
                  relative, host);
}

// Both lengths come first, then both strings. The entry is counted even when its lengths do not
// match its text.
OverlayIndexWriter& OverlayIndexWriter::RawEntry(uint32_t relativeLength, uint32_t hostLength,
                                                 const std::wstring& relative,
                                                 const std::wstring& host) {
  AppendU32(&body_, relativeLength);
  AppendU32(&body_, hostLength);
  AppendWide(&body_, relative);
  AppendWide(&body_, host);
  ++entries_;
  return *this;
}

// The separate flag lets a test force a count of 0, which would otherwise look like no override.
OverlayIndexWriter& OverlayIndexWriter::Count(uint32_t count) {
  countSet_ = true;
  count_ = count;
  return *this;
}

OverlayIndexWriter& OverlayIndexWriter::Magic(uint32_t magic) {
  magic_ = magic;
  return *this;
}

// Leaves the entry count as it is, so the added bytes lie beyond what the header announces.
OverlayIndexWriter& OverlayIndexWriter::Append(const std::string& bytes) {
  body_ += bytes;
  return *this;
}

// An 8-byte header comes before the body. One entry with strings of 10 and 20 units gives 8 + 8 +
// 20 + 40 = 76 bytes.
std::string OverlayIndexWriter::Bytes() const {
  std::string out;
  AppendU32(&out, magic_);
  AppendU32(&out, countSet_ ? count_ : entries_);
  return out + body_;
}

// The variables must be set before the load. If the index cannot be written, the old overlay is
// already unloaded and the variables keep their former values.
bool LoadOverlay(const TempFolder& folder, const std::string& indexBytes,
                 const std::wstring& modCache) {
  xbox_UnloadModOverlay();
  if (!folder.WriteFile(L"overlay.bin", indexBytes)) return false;
  SetEnvironmentVariableW(L"KESTRION_MOD_OVERLAY", folder.Join(L"overlay.bin").c_str());
  SetEnvironmentVariableW(L"KESTRION_MOD_CACHE", modCache.c_str());
  return xbox_LoadModOverlay();
}

void ClearOverlay() {
  xbox_UnloadModOverlay();
  SetEnvironmentVariableW(L"KESTRION_MOD_OVERLAY", nullptr);
  SetEnvironmentVariableW(L"KESTRION_MOD_CACHE", nullptr);
}

// The name may have at most 2048 bytes, the room between kGuestNameText and kGuestNameString; a
// longer one would run into the counted string.
uint32_t PlaceGuestName(const std::string& name) {
  std::memcpy(guest_HostAddress(kGuestNameText), name.data(), name.size());
  guest_WriteU32(kGuestNameString,
                 static_cast<uint32_t>(name.size()) | (static_cast<uint32_t>(name.size()) << 16));
  guest_WriteU32(kGuestNameString + 4, kGuestNameText);
  guest_WriteU32(kGuestObjectAttributes, 0);
  guest_WriteU32(kGuestObjectAttributes + 4, kGuestNameString);
  guest_WriteU32(kGuestObjectAttributes + 8, 0);
  return kGuestObjectAttributes;
}

// An ordinal without a bridge returns 0xFFFFFFFF and leaves the guest stack untouched.
uint32_t CallFileBridge(uint32_t ordinal, std::initializer_list<uint32_t> arguments) {
  const KernelBridge bridge = xbox_BridgeForOrdinal(ordinal);
  if (bridge == nullptr) return 0xFFFFFFFF;
  const uint32_t esp = guest_Context.esp;
  std::vector<uint32_t> values(arguments);
  // Pushed from last to first, so the first argument ends up at the lowest address, as stdcall
  // wants.
  for (size_t i = values.size(); i > 0; --i) guest_Push(values[i - 1]);
  // Makes a bridge that sets no result recognisable.
  guest_Context.eax = 0xDEADBEEF;
  bridge();
  // Puts the stack pointer back however many arguments the bridge popped, so calls cannot drift
  // the guest stack.
  guest_Context.esp = esp;
  return guest_Context.eax;
}

uint32_t GuestOpen(const std::string& name, uint32_t access, uint32_t disposition, uint32_t options,
                   uint32_t* handle) {
  const uint32_t attributes = PlaceGuestName(name);
  // Cleared so that a handle from an earlier open cannot be taken for this one's.
  guest_WriteU32(kGuestHandleVariable, 0);
  const uint32_t status = CallFileBridge(190, {kGuestHandleVariable, access, attributes,
                                               kGuestStatusBlock, 0, 0, 7, disposition, options});
  if (handle) *handle = status == 0 ? guest_ReadU32(kGuestHandleVariable) : 0;
  return status;
}

namespace {
uint32_t Transfer(uint32_t ordinal, uint32_t handle, uint32_t buffer, uint32_t length,
                  int64_t offset) {
  uint32_t offsetPointer = 0;
  // Offset 0 is a real offset and gets a pointer; a negative one passes address 0. The value is
  // stored low half first, so 0x100000002 is written as 2 and then 1.
  if (offset >= 0) {
    guest_WriteU32(kGuestOffset, static_cast<uint32_t>(offset));
    guest_WriteU32(kGuestOffset + 4, static_cast<uint32_t>(static_cast<uint64_t>(offset) >> 32));
    offsetPointer = kGuestOffset;
  }
  return CallFileBridge(ordinal,
                        {handle, 0, 0, 0, kGuestStatusBlock, buffer, length, offsetPointer});
}
}  // namespace

uint32_t GuestRead(uint32_t handle, uint32_t buffer, uint32_t length, int64_t offset) {
  return Transfer(219, handle, buffer, length, offset);
}

uint32_t GuestWrite(uint32_t handle, uint32_t buffer, uint32_t length, int64_t offset) {
  return Transfer(236, handle, buffer, length, offset);
}

uint32_t StatusBlockStatus() {
  return guest_ReadU32(kGuestStatusBlock);
}

uint32_t StatusBlockInformation() {
  return guest_ReadU32(kGuestStatusBlock + 4);
}

// Sharing read and write lets a test look at a file that is still open for writing. Any failed
// open gives "<missing>", not just an absent file.
std::string HostFileText(const std::wstring& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return "<missing>";
  std::string text;
  char chunk[4096];
  DWORD got = 0;
  while (ReadFile(file, chunk, sizeof(chunk), &got, nullptr) && got > 0) text.append(chunk, got);
  CloseHandle(file);
  return text;
}

bool HostExists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace kvtest

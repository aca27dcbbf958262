// Test helpers of the guest file system: temporary game and save roots set as the path roots,
// a writer of "MOD1" overlay indexes, Xbox names placed in guest memory and kernel calls of
// the file bridges made with stdcall arguments as translated code makes them.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "tests/bench/testbench.h"

namespace kvtest {

// Guest addresses the file helpers use (all inside the synthetic guest RAM).
inline constexpr uint32_t kGuestNameText = 0x40000;          // name bytes
inline constexpr uint32_t kGuestNameString = 0x40800;        // counted string
inline constexpr uint32_t kGuestObjectAttributes = 0x40810;  // object attributes
inline constexpr uint32_t kGuestHandleVariable = 0x40830;
inline constexpr uint32_t kGuestStatusBlock = 0x40840;
inline constexpr uint32_t kGuestOffset = 0x40850;
inline constexpr uint32_t kGuestMaskText = 0x40900;
inline constexpr uint32_t kGuestMaskString = 0x40A00;
inline constexpr uint32_t kGuestBuffer = 0x100000;  // large data buffer (up to 16 MiB)

// A game root and a save root in fresh temporary folders, set as the path roots with no
// overlay; the roots and any overlay are forgotten at the end of the scope.
class GuestRoots {
 public:
  GuestRoots();
  ~GuestRoots();
  GuestRoots(const GuestRoots&) = delete;
  GuestRoots& operator=(const GuestRoots&) = delete;
  // Sets the roots again (after an overlay was loaded, for example).
  void Init();
  TempFolder game;
  TempFolder save;
};

// Builds the bytes of an overlay index: magic, count and entries; the count and the magic can
// be overridden and raw bytes appended to make malformed files.
class OverlayIndexWriter {
 public:
  OverlayIndexWriter& Entry(const std::wstring& relative, const std::wstring& host);
  // An entry with explicit length fields (which need not match the strings).
  OverlayIndexWriter& RawEntry(uint32_t relativeLength, uint32_t hostLength,
                               const std::wstring& relative, const std::wstring& host);
  OverlayIndexWriter& Count(uint32_t count);
  OverlayIndexWriter& Magic(uint32_t magic);
  OverlayIndexWriter& Append(const std::string& bytes);
  std::string Bytes() const;

 private:
  uint32_t magic_ = 0x31444F4D;
  bool countSet_ = false;
  uint32_t count_ = 0;
  uint32_t entries_ = 0;
  std::string body_;
};

// Writes the index to `folder`\overlay.bin, points KESTRION_MOD_OVERLAY at it and
// KESTRION_MOD_CACHE at `modCache`, and loads it; returns what the load returned.
bool LoadOverlay(const TempFolder& folder, const std::string& indexBytes,
                 const std::wstring& modCache);
// Unloads the overlay and removes both variables.
void ClearOverlay();

// Places an Xbox name in guest memory as object attributes; returns their guest address.
uint32_t PlaceGuestName(const std::string& name);

// Calls the bridge of a kernel ordinal with stdcall arguments; returns guest EAX.
uint32_t CallFileBridge(uint32_t ordinal, std::initializer_list<uint32_t> arguments);

// Opens an Xbox path through NtCreateFile's bridge (status block at kGuestStatusBlock); the
// guest handle, or 0 when the open failed, goes to *handle.
uint32_t GuestOpen(const std::string& name, uint32_t access, uint32_t disposition, uint32_t options,
                   uint32_t* handle);
// Reads or writes through the bridges at an offset (negative: no offset pointer).
uint32_t GuestRead(uint32_t handle, uint32_t buffer, uint32_t length, int64_t offset);
uint32_t GuestWrite(uint32_t handle, uint32_t buffer, uint32_t length, int64_t offset);
// The status block the last call left at kGuestStatusBlock.
uint32_t StatusBlockStatus();
uint32_t StatusBlockInformation();

// Contents of a host file, or "<missing>".
std::string HostFileText(const std::wstring& path);
// True when a host file or folder exists.
bool HostExists(const std::wstring& path);

}  // namespace kvtest

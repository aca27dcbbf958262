// The game's sound tables as the audio hooks read them: the cue wrappers, the active-source list,
// the source-in-use bytes and the managed voice manager. Fixed guest addresses of the supported
// executable; every reader range-checks before it follows a pointer.
#pragma once

#include <cstdint>
#include <cstring>

#include "runtime/hooks/hooks_internal.h"

inline constexpr uint32_t kCueWrapperTable = 0x863BEC;
inline constexpr uint32_t kCueWrapperBytes = 56;
inline constexpr uint32_t kCueWrapperCount = 128;
inline constexpr uint32_t kSourceInUseBytes = 0x863B24;  // 64 bytes
inline constexpr uint32_t kFirstFreeSource = 0x863B64;
inline constexpr uint32_t kActiveSourceCount = 0x863B68;  // u16
inline constexpr uint32_t kActiveSourceList = 0x8657EC;   // {sound handle, wrapper} pairs
inline constexpr uint32_t kManagedVoiceManagerPointer = 0x690AC0;
inline constexpr uint32_t kManagedVoiceSlots = 64;
inline constexpr uint32_t kManagedVoiceSlotBytes = 80;
inline constexpr uint32_t kManagedVoiceManagerBytes = 5704;  // through the next word at +5700

// The wrapper's index when the address is the start of one of the 128 wrappers.
inline bool hook_AudioWrapperIndex(uint32_t wrapper, uint32_t* index) {
  if (wrapper < kCueWrapperTable) return false;
  const uint32_t offset = wrapper - kCueWrapperTable;
  if (offset % kCueWrapperBytes != 0 || offset / kCueWrapperBytes >= kCueWrapperCount) return false;
  if (index != nullptr) *index = offset / kCueWrapperBytes;
  return true;
}

// The active-source count (u16).
inline uint32_t hook_AudioActiveSourceCount() {
  return hook_ReadGuestWord(kActiveSourceCount, 4) & 0xFFFF;
}

// The managed voice manager, 0 when it does not lie in guest RAM whole.
inline uint32_t hook_AudioManagedVoiceManager() {
  const uint32_t manager = hook_ReadGuestWord(kManagedVoiceManagerPointer);
  return guest_IsPointerRange(manager, kManagedVoiceManagerBytes) ? manager : 0;
}

inline uint32_t hook_AudioManagedVoiceSlot(uint32_t manager, uint32_t i) {
  return manager + 68 + kManagedVoiceSlotBytes * i;
}

// A byte of guest memory; 0 when the address is not in guest RAM.
inline uint32_t hook_AudioReadGuestByte(uint32_t address) {
  return guest_IsPointerRange(address, 1) ? *guest_HostAddress(address) : 0;
}

// A float of guest memory; 0 when the address is not in guest RAM.
inline float hook_AudioReadGuestFloat(uint32_t address) {
  const uint32_t bits = hook_ReadGuestWord(address);
  float value;
  std::memcpy(&value, &bits, 4);
  return value;
}

// The two extraction voice cues, whose lines always pass the audio failure caps.
inline bool hook_AudioIsExtractionCue(uint32_t hash) {
  return hash == 0x23F08077 || hash == 0xD24E4223;
}

// Set when the watched movie closed (the movie hooks); the XACT traces' "after movie" switches
// wait for it.
extern uint32_t hook_AudioAfterMovie;
// The managed cue the HQ voice test asked to fail at its next play (0: none).
extern uint32_t hook_AudioFailManagedCue;
// Set by the first weapon-fire sound trace of stage 0; the sound-update trace can wait for it.
extern uint32_t hook_AudioWeaponFireSeen;

// Shared helpers of the audio processor's tests.
#include "tests/apu/apu_fixture.h"

#include <cstring>

namespace kvtest {

BareApuState::BareApuState() : state(new MCPXAPUState()) {
  InitializeCriticalSection(&state->lock);
  InitializeConditionVariable(&state->wake);
  InitializeConditionVariable(&state->idle);
}

BareApuState::~BareApuState() {
  // Takes the record, so it must run before the lock and the record are gone.
  apu_DestroyDspCores(state);
  DeleteCriticalSection(&state->lock);
  delete state;
}

GuestCodePage::GuestCodePage(const GuestMemory* memory) : inside_(memory != nullptr) {
  if (inside_ && !memory->Ready()) return;
  // Inside the guest window the address range must already be reserved, so this only commits it;
  // elsewhere it reserves and commits at once. A failed call leaves page_ null, which Ready()
  // reports.
  page_ = static_cast<uint8_t*>(
      VirtualAlloc(inside_ ? memory->At(kApuTestCodeGuest) : nullptr, 0x10000,
                   inside_ ? MEM_COMMIT : MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE));
}

GuestCodePage::~GuestCodePage() {
  if (page_ == nullptr) return;
  if (inside_) {
    // Decommitting keeps the address range reserved; MEM_RELEASE below drops the whole reservation
    // and requires size 0.
    VirtualFree(page_, 0x10000, MEM_DECOMMIT);
  } else {
    VirtualFree(page_, 0, MEM_RELEASE);
  }
}

WindowRoutine GuestCodePage::Put(const std::vector<uint8_t>& bytes) {
  uint8_t* entry = page_ + used_;
  std::memcpy(entry, bytes.data(), bytes.size());
  // Rounds up so each entry stays 16-byte aligned: 5 bytes advance used_ by 16, 17 bytes by 32.
  used_ += (static_cast<uint32_t>(bytes.size()) + 15) & ~15u;
  FlushInstructionCache(GetCurrentProcess(), entry, bytes.size());
  return reinterpret_cast<WindowRoutine>(entry);
}

std::string PlainText(const std::string& text) {
  std::string plain;
  for (char c : text) {
    if (c != '\r') plain += c;
  }
  return plain;
}

size_t Count(const std::string& text, const std::string& needle) {
  size_t count = 0;
  // Resumes one character on, so overlapping matches count: "aa" occurs twice in "aaa".
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

}  // namespace kvtest

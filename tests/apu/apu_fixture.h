// Shared helpers of the audio processor's tests: a bare state record (no thread), machine code
// placed inside the guest window, and the lines of a child's standard error.
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "runtime/apu/apu_internal.h"
#include "tests/fixtures/guest_memory.h"

namespace kvtest {

// A zero-filled state record as apu_Init allocates it, with its lock but without a thread,
// workers or cores (tests create cores with apu_CreateDspCore; the record destroys them): the
// window, the interrupt, the traps and the cores work on it alone.
struct BareApuState {
  BareApuState();
  ~BareApuState();
  MCPXAPUState* state;
};

// An executable page for routines, inside the guest window (guest kApuTestCodeGuest, below the
// APU window, where RIP-relative operands reach the hardware windows) or, without a guest,
// anywhere (Wine's debugger does not finish on a crash in a page inside the guest window). Each
// routine is a Win64 function of (host address in RCX, value in RDX) returning RAX.
inline constexpr uint32_t kApuTestCodeGuest = 0xFE700000;
using WindowRoutine = uint64_t (*)(void* address, uint64_t value);
class GuestCodePage {
 public:
  explicit GuestCodePage(const GuestMemory* memory);
  ~GuestCodePage();
  bool Ready() const { return page_ != nullptr; }
  // Copies the bytes to the next free spot; the routine's entry.
  WindowRoutine Put(const std::vector<uint8_t>& bytes);
  // The host address the next Put will use.
  uint8_t* Next() const { return page_ + used_; }

 private:
  bool inside_;
  uint8_t* page_ = nullptr;
  uint32_t used_ = 0;
};

// Waits up to two seconds for a condition; its last answer.
template <typename Condition>
bool WaitFor(Condition condition) {
  for (int i = 0; i < 400; ++i) {
    if (condition()) return true;
    Sleep(5);
  }
  return condition();
}

// Standard error of a child without the "\r" of its text-mode line ends.
std::string PlainText(const std::string& text);
// Number of occurrences of `needle` in `text`.
size_t Count(const std::string& text, const std::string& needle);

}  // namespace kvtest

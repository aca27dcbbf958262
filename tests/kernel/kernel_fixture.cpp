// Test helpers of the kernel bridge (see kernel_fixture.h).
#include "tests/kernel/kernel_fixture.h"

#include <cstring>
#include <vector>

#include "runtime/core/core.h"
#include "runtime/kernel/kernel.h"

namespace kvtest {

// What the host close answers in tests; 0 is success.
uint32_t hostCloseStatus = 0;

// The high bit marks an import by ordinal, so ordinal 190 is stored as 0x800000BE. ByName keeps
// that bit clear, which leaves a plain address.
ThunkTableBuilder& ThunkTableBuilder::Ordinal(uint32_t ordinal) {
  entries_.push_back(0x80000000u | ordinal);
  return *this;
}

ThunkTableBuilder& ThunkTableBuilder::ByName(uint32_t nameAddress) {
  entries_.push_back(nameAddress & 0x7FFFFFFFu);
  return *this;
}

// The entries and the closing zero are written before the table is registered, so it is complete
// when the kernel code gets it. The count is passed separately.
void ThunkTableBuilder::Register() const {
  for (size_t i = 0; i < entries_.size(); ++i) {
    guest_WriteU32(address_ + static_cast<uint32_t>(4 * i), entries_[i]);
  }
  guest_WriteU32(address_ + static_cast<uint32_t>(4 * entries_.size()), 0);
  xbox_RegisterThunkTable(address_, Count());
}

void ResetKernelBridge() {
  std::memset(static_cast<void*>(&xbox_ThunkSlots), 0, sizeof(xbox_ThunkSlots));
  xbox_KernelCurrentSlot = 0;
  xbox_HandleTableReset();
  // Emptied after the handle table is reset, so nothing closed by that reset could count in a
  // test.
  HostClosedObjects().clear();
  hostCloseStatus = 0;
}

bool CallKernelImport(uint32_t target, std::initializer_list<uint32_t> arguments) {
  std::vector<uint32_t> values(arguments);
  // Pushed from last to first, so the first argument lies just above the return slot, as the
  // guest's calls expect. For {a, b} the stack reads 0, a, b from ESP upwards.
  for (size_t i = values.size(); i > 0; --i) guest_Push(values[i - 1]);
  guest_Push(0);
  GuestFunction function = xbox_ResolveThunkAddress(target);
  if (function == nullptr) return false;
  function();
  return true;
}

// Lets expected texts use plain newlines although Windows writes a carriage return before each one
// in text mode.
std::string WithoutCarriageReturns(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    if (ch != '\r') out += ch;
  }
  return out;
}

// Created on first use and returned by reference, so the host close can add to the same list that
// tests read and clear.
std::vector<void*>& HostClosedObjects() {
  static std::vector<void*> closed;
  return closed;
}

void SetHostCloseStatus(uint32_t status) {
  hostCloseStatus = status;
}

}  // namespace kvtest

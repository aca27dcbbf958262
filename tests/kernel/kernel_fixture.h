// Test helpers of the kernel bridge: a synthetic kernel thunk table in guest memory, kernel
// calls made the way translated code makes them, and a recording stand-in for the file
// services' host close.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace kvtest {

// Builds an executable's kernel thunk table at a guest address: imports by ordinal (high bit
// set), imports by name (a guest address without the high bit) and the terminating zero.
class ThunkTableBuilder {
 public:
  explicit ThunkTableBuilder(uint32_t guestAddress) : address_(guestAddress) {}
  ThunkTableBuilder& Ordinal(uint32_t ordinal);
  ThunkTableBuilder& ByName(uint32_t nameAddress);
  // Writes the entries and the terminating zero into guest memory and registers the table
  // with its entry count (the terminator included, as the image loader counts it).
  void Register() const;
  uint32_t Address() const { return address_; }
  uint32_t EntryAddress(uint32_t index) const { return address_ + 4 * index; }
  uint32_t Count() const { return static_cast<uint32_t>(entries_.size()) + 1; }

 private:
  uint32_t address_;
  std::vector<uint32_t> entries_;
};

// Empties the thunk slots, the handle table and the current slot.
void ResetKernelBridge();

// Calls guest address `target` as translated code calls a kernel import: pushes the arguments
// (last first) and the 0 return slot, resolves the target through the thunk-range stage and
// calls the result. Returns false when the target did not resolve.
bool CallKernelImport(uint32_t target, std::initializer_list<uint32_t> arguments);

// Text with "\r\n" turned into "\n" (captured output and log files are in text mode).
std::string WithoutCarriageReturns(const std::string& text);

// The host objects the stand-in host close received, oldest first.
std::vector<void*>& HostClosedObjects();
// The status the stand-in host close answers (0 unless changed).
void SetHostCloseStatus(uint32_t status);
extern uint32_t hostCloseStatus;

}  // namespace kvtest

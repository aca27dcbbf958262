// Runtime-library services: counted strings, exception raising (which never unwinds the host)
// and the unwind report, and the native export table's string conversions, memory comparison,
// section reference counts, assertion report and debugger break.
#include <windows.h>

#include <float.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "runtime/core/core.h"
#include "runtime/kernel/bridge_helpers.h"
#include "runtime/kernel/kernel_internal.h"
#include "runtime/kernel/services_internal.h"

using kv_bridge::Argument;
using kv_bridge::SetResult;
using kv_services::state;

namespace {

// The report limits keep a game that raises or unwinds repeatedly from flooding stderr. The counts
// live in the shared kernel state, so they cover the whole run and not one call.
constexpr uint32_t kRaiseReports = 10;
constexpr uint32_t kUnwindReports = 8;
constexpr uint32_t kUnwindRecentLines = 24;
// One below the 16-bit maximum, so that the length plus its terminator still fits in maximumLength
// as 0xFFFF.
constexpr uint16_t kLongestCountedLength = 0xFFFE;
// Returned by both string conversions when the caller's buffer is null or too small for the
// converted text without its terminator.
constexpr uint32_t kBufferOverflow = 0x80000005;

char LowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

// Compares by count and does not stop at a zero byte, so both buffers must hold at least `length`
// bytes.
bool BytesEqual(const char* a, const char* b, uint32_t length, bool caseInsensitive) {
  for (uint32_t i = 0; i < length; ++i) {
    const char x = caseInsensitive ? LowerAscii(a[i]) : a[i];
    const char y = caseInsensitive ? LowerAscii(b[i]) : b[i];
    if (x != y) return false;
  }
  return true;
}

// The buffer of a guest counted string as a host pointer, or null when it does not lie in
// guest memory for `length` bytes.
const char* GuestBuffer(const kv_bridge::GuestAnsiString& text, uint32_t length) {
  // The length is supplied by the guest, so the whole range is checked before a host pointer to it
  // is handed out.
  if (text.buffer == 0 || !kv_bridge::GuestReadable(text.buffer, length)) return nullptr;
  return reinterpret_cast<const char*>(guest_HostAddress(text.buffer));
}

}  // namespace

bool xbox_CountedStringEqual(const XboxAnsiString* first, const XboxAnsiString* second,
                             bool caseInsensitive) {
  if (first == nullptr || second == nullptr || first->length != second->length) return false;
  // Two empty strings are equal even when their buffers are null, which is why this comes before
  // the buffer check.
  if (first->length == 0) return true;
  if (first->buffer == nullptr || second->buffer == nullptr) return false;
  return BytesEqual(first->buffer, second->buffer, first->length, caseInsensitive);
}

// Nothing is copied: the counted string points at the caller's text, which must outlive it. "abc"
// gives length 3 and maximum length 4, and null text gives an all-zero string.
void xbox_AnsiStringInit(XboxAnsiString* string, const char* text) {
  if (string == nullptr) return;
  if (text == nullptr) {
    *string = XboxAnsiString{0, 0, nullptr};
    return;
  }
  const size_t length = std::strlen(text);
  string->length = length >= 0xFFFF ? kLongestCountedLength : static_cast<uint16_t>(length);
  string->maximumLength = static_cast<uint16_t>(string->length + 1);
  string->buffer = const_cast<char*>(text);
}

// Lengths count bytes, not characters: "ab" gives length 4 and maximum length 6. As with the ANSI
// form, the text is shared and must outlive the string.
void xbox_UnicodeStringInit(XboxUnicodeString* string, const wchar_t* text) {
  if (string == nullptr) return;
  if (text == nullptr) {
    *string = XboxUnicodeString{0, 0, nullptr};
    return;
  }
  const size_t bytes = std::wcslen(text) * sizeof(wchar_t);
  // 0xFFFC is even, so no character is split, and adding the two-byte terminator gives 0xFFFE,
  // which still fits in 16 bits.
  string->length = bytes >= 0xFFFE ? 0xFFFC : static_cast<uint16_t>(bytes);
  string->maximumLength = static_cast<uint16_t>(string->length + sizeof(wchar_t));
  string->buffer = const_cast<wchar_t*>(text);
}

// Measures first, then converts into a buffer known to be large enough. With `allocate` set, the
// buffer comes from the process heap and passes to the caller, who must release it to that same
// heap. Otherwise the destination must already describe a buffer.
uint32_t xbox_AnsiToUnicodeString(XboxUnicodeString* destination, const XboxAnsiString* source,
                                  uint8_t allocate) {
  if (destination == nullptr || source == nullptr) return kStatusInvalidParameter;
  // The conversion call treats a length of 0 as an error, so an empty source is handled without
  // it.
  const int characters = source->length == 0 ? 0
                                             : MultiByteToWideChar(CP_ACP, 0, source->buffer,
                                                                   source->length, nullptr, 0);
  const uint32_t bytes = static_cast<uint32_t>(characters) * sizeof(wchar_t);
  // Keeps the byte count plus the two-byte terminator within the 16-bit length fields.
  if (bytes > 0xFFFC) return kStatusInvalidParameter;
  if (allocate) {
    auto* buffer = static_cast<wchar_t*>(
        HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, bytes + sizeof(wchar_t)));
    if (buffer == nullptr) return kStatusNoMemory;
    destination->buffer = buffer;
    destination->maximumLength = static_cast<uint16_t>(bytes + sizeof(wchar_t));
  } else if (destination->buffer == nullptr || destination->maximumLength < bytes) {
    return kBufferOverflow;
  }
  if (characters > 0) {
    MultiByteToWideChar(CP_ACP, 0, source->buffer, source->length, destination->buffer, characters);
  }
  destination->length = static_cast<uint16_t>(bytes);
  // The terminator is written only if there is room. Three characters take 6 bytes: a 6-byte
  // buffer succeeds without a terminator, an 8-byte one gets it.
  if (destination->maximumLength >= bytes + sizeof(wchar_t)) destination->buffer[characters] = 0;
  return kStatusSuccess;
}

uint32_t xbox_UnicodeToAnsiString(XboxAnsiString* destination, const XboxUnicodeString* source,
                                  uint8_t allocate) {
  if (destination == nullptr || source == nullptr) return kStatusInvalidParameter;
  // The source length is in bytes, and an odd trailing byte is dropped: 5 bytes give 2 characters.
  const int sourceCharacters = source->length / static_cast<int>(sizeof(wchar_t));
  const int bytes = sourceCharacters == 0
                        ? 0
                        : WideCharToMultiByte(CP_ACP, 0, source->buffer, sourceCharacters, nullptr,
                                              0, nullptr, nullptr);
  // The allocated size is one byte more, and 0xFFFF is the largest value maximumLength can hold.
  if (bytes > 0xFFFE) return kStatusInvalidParameter;
  if (allocate) {
    auto* buffer = static_cast<char*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, bytes + 1));
    if (buffer == nullptr) return kStatusNoMemory;
    destination->buffer = buffer;
    destination->maximumLength = static_cast<uint16_t>(bytes + 1);
  } else if (destination->buffer == nullptr || destination->maximumLength < bytes) {
    return kBufferOverflow;
  }
  if (bytes > 0) {
    WideCharToMultiByte(CP_ACP, 0, source->buffer, sourceCharacters, destination->buffer, bytes,
                        nullptr, nullptr);
  }
  destination->length = static_cast<uint16_t>(bytes);
  // As in the other direction, a buffer that fits the text exactly is accepted and left
  // unterminated.
  if (destination->maximumLength > bytes) destination->buffer[bytes] = '\0';
  return kStatusSuccess;
}

// Returns how many leading bytes match the pattern, counted in whole words. With length 10 and
// both full words matching the result is 8, since the last two bytes are not examined.
size_t xbox_CompareMemoryWord(const void* source, size_t length, uint32_t pattern) {
  if (source == nullptr) return 0;
  const auto* bytes = static_cast<const uint8_t*>(source);
  size_t matched = 0;
  for (size_t offset = 0; offset + 4 <= length; offset += 4) {
    uint32_t word;
    // Copying the word out avoids an unaligned read when the source is not on a 4-byte boundary.
    std::memcpy(&word, bytes + offset, 4);
    if (word != pattern) break;
    matched += 4;
  }
  return matched;
}

uint32_t XeLoadSection(XboxSectionHeader* section) {
  if (section == nullptr) return kStatusInvalidParameter;
  // fetch_add returns the old value, so 1 is added to log the new count. Nothing but the count
  // changes here: no section data is loaded. Other code that touches the count while threads run
  // must use atomic access too.
  const int32_t count = std::atomic_ref<int32_t>(section->referenceCount).fetch_add(1) + 1;
  xbox_KernelLog(kKernelLogDebug, "XBOX", "XeLoadSection: '%s' at %p (size=%u, refcount=%d)",
                 section->name ? section->name : "?",
                 reinterpret_cast<void*>(uintptr_t{section->virtualAddress}), section->virtualSize,
                 static_cast<int>(count));
  return kStatusSuccess;
}

uint32_t XeUnloadSection(XboxSectionHeader* section) {
  if (section == nullptr) return kStatusInvalidParameter;
  const int32_t count = std::atomic_ref<int32_t>(section->referenceCount).fetch_sub(1) - 1;
  xbox_KernelLog(kKernelLogDebug, "XBOX", "XeUnloadSection: '%s' (refcount=%d)",
                 section->name ? section->name : "?", static_cast<int>(count));
  return kStatusSuccess;
}

// Only logs, then returns to the caller, so execution goes on after a failed assertion.
void RtlRip(const char* api, const char* expression, const char* message) {
  xbox_KernelLog(kKernelLogError, "RTL", "RtlRip: %s - %s: %s", api ? api : "?",
                 expression ? expression : "?", message ? message : "?");
}

void xbox_DebugBreakPoint() {
  xbox_KernelLog(kKernelLogWarn, "HAL", "DbgBreakPoint called by title");
  // Without a debugger the breakpoint exception would normally go unhandled and end the process.
  if (IsDebuggerPresent()) DebugBreak();
}

void xbox_DebugPrintf() {
  xbox_KernelLog(kKernelLogWarn, "HAL", "Unknown ordinal 8 called (stubbed)");
}

void xbox_RaiseHostException(const XboxExceptionRecord* record) {
  if (record == nullptr) return;
  // Windows accepts at most 15 exception parameters, so a larger count in the record is cut to
  // that.
  const uint32_t count = std::min<uint32_t>(record->numberParameters, 15);
  RaiseException(record->code, record->flags, count, count ? record->information : nullptr);
}

// Performs a real unwind of the host stack, in contrast to xbox_BridgeUnwind, which only reports
// the guest's request.
void xbox_HostUnwind(void* targetFrame, void* targetIp, void* exceptionRecord, void* returnValue) {
  RtlUnwind(targetFrame, targetIp, static_cast<PEXCEPTION_RECORD>(exceptionRecord), returnValue);
}

// ---- Bridges ----

// xbox_CountedStringEqual (string 1, string 2, case-insensitive).
void xbox_BridgeCountedStringEqual() {
  const uint32_t first = Argument(0);
  const uint32_t second = Argument(1);
  const bool caseInsensitive = Argument(2) != 0;
  kv_bridge::GuestAnsiString a, b;
  // Both descriptors are read into host copies, so the lengths compared here are the ones used for
  // the buffer checks and the comparison below.
  if (first == 0 || second == 0 || !kv_bridge::ReadAnsiString(first, &a) ||
      !kv_bridge::ReadAnsiString(second, &b) || a.length != b.length) {
    SetResult(0);
    return;
  }
  if (a.length == 0) {
    SetResult(1);
    return;
  }
  const char* x = GuestBuffer(a, a.length);
  const char* y = GuestBuffer(b, b.length);
  SetResult(x != nullptr && y != nullptr && BytesEqual(x, y, a.length, caseInsensitive) ? 1 : 0);
}

// xbox_AnsiStringInit (counted string, text): the text is measured inside guest memory only.
void xbox_BridgeAnsiStringInit() {
  const uint32_t string = Argument(0);
  const uint32_t text = Argument(1);
  // Set before the first early return, so that each path out leaves a result of 0.
  SetResult(0);
  if (string == 0 || !kv_bridge::GuestWritable(string, sizeof(kv_bridge::GuestAnsiString))) return;
  kv_bridge::GuestAnsiString result{0, 0, 0};
  if (text != 0 && kv_bridge::GuestReadable(text, 1)) {
    const uint64_t room = kGuestPointerEnd - text;
    const char* start = reinterpret_cast<const char*>(guest_HostAddress(text));
    // At most 0xFFFF bytes are scanned, the most a 16-bit length could describe, and fewer near
    // the end of guest memory.
    size_t limit = static_cast<size_t>(std::min<uint64_t>(room, 0xFFFF));
    // The scan stops at a page the guest made unreadable, as at the end of guest memory.
    size_t readable = 0;
    while (readable < limit) {
      const uint32_t at = text + static_cast<uint32_t>(readable);
      // The first chunk ends at the page boundary and later ones cover whole pages: text at page
      // offset 0xF80 starts with 0x80 bytes. No chunk crosses a page, so one unreadable page does
      // not rule out the bytes before it.
      const size_t chunk = std::min<size_t>(limit - readable, 0x1000 - (at & 0xFFF));
      if (!kv_bridge::GuestReadable(at, chunk)) break;
      readable += chunk;
    }
    limit = readable;
    const void* end = std::memchr(start, 0, limit);
    // Without a terminator in the readable range, the length is everything that could be read.
    const size_t length = end ? static_cast<size_t>(static_cast<const char*>(end) - start) : limit;
    result.length = length >= 0xFFFF ? kLongestCountedLength : static_cast<uint16_t>(length);
    result.maximumLength = static_cast<uint16_t>(result.length + 1);
    result.buffer = text;
  }
  // Written once at the end, so null or unreadable text still stores a zeroed string instead of
  // leaving the old one.
  std::memcpy(guest_HostAddress(string), &result, sizeof(result));
}

// RtlRaiseException (exception record): nothing is raised; the game continues after the call.
void xbox_BridgeRaiseException() {
  const uint32_t record = Argument(0);
  // Only the first four bytes of the record are needed. A null or unreadable record is reported
  // with code 0.
  const uint32_t code =
      record != 0 && kv_bridge::GuestReadable(record, 4) ? kv_bridge::Read32(record) : 0;
  if (state.raiseExceptionReports < kRaiseReports) {
    ++state.raiseExceptionReports;
    std::fprintf(stderr, "  [KERNEL] RtlRaiseException: record=0x%08X code=0x%08X (#%d)\n", record,
                 code, static_cast<int>(state.raiseExceptionReports));
    std::fflush(stderr);
  }
  // Drops pending floating-point status flags, so they do not linger as the game continues. The
  // range stops just before 0xC0000094, the integer divide-by-zero code.
  if (code >= 0xC000008D && code <= 0xC0000093) _clearfp();  // floating-point codes
  SetResult(0);
}

// RtlUnwind (target frame, target address, exception record, return value): reported, not
// performed; EAX = the return value.
void xbox_BridgeUnwind() {
  const uint32_t frame = Argument(0);
  const uint32_t ip = Argument(1);
  const uint32_t record = Argument(2);
  const uint32_t returnValue = Argument(3);
  if (state.unwindReports < kUnwindReports) {
    ++state.unwindReports;
    const GuestContext& c = guest_Context;
    std::fprintf(stderr,
                 "  [KERNEL-RTL-UNWIND] current=%08X frame=%08X ip=%08X record=%08X return=%08X "
                 "esp=%08X ebp=%08X eax=%08X ebx=%08X ecx=%08X edx=%08X esi=%08X edi=%08X\n",
                 c.currentFunction, frame, ip, record, returnValue, c.esp, c.ebp, c.eax, c.ebx,
                 c.ecx, c.edx, c.esi, c.edi);
    // Capped at 24, below the 64 entries of the ring, so no entry is printed twice.
    const uint32_t shown = std::min(c.recentFunctionCount, kUnwindRecentLines);
    for (uint32_t i = 0; i < shown; ++i) {
      // The count keeps running past 64 and the remainder finds the slot, newest first: with a
      // count of 70, step 0 reads slot 5 and step 6 wraps to slot 63.
      std::fprintf(stderr, "    rtl-unwind-recent[-%u]=%08X\n", i,
                   c.recentFunctions[(c.recentFunctionCount - 1 - i) % 64]);
    }
    std::fflush(stderr);
  }
  // Outside the report limit, so the guest gets its return value even after reporting has stopped.
  SetResult(returnValue);
}

// Time: the guest's time-stamp counter and performance frequency, the system time, calendar
// conversions on the host calendar, and the native export table's interrupt time and clock
// setting (which never changes the host clock).
#include <windows.h>

#include <cstring>

#include "runtime/core/core.h"
#include "runtime/kernel/bridge_helpers.h"
#include "runtime/kernel/kernel_internal.h"
#include "runtime/kernel/services_internal.h"

using kv_bridge::Argument;
using kv_bridge::SetResult;
using kv_bridge::SetResult64;

// Gives the guest its time from Windows clocks: a counter rescaled to the guest's rate, FILETIME
// values (100-nanosecond units since 1601), and conversions between such values and calendar
// fields. The plain functions work on host pointers. The bridges after them fetch guest arguments,
// check the guest addresses, copy through local variables and set the guest's result. Nothing is
// kept between calls, so the functions can be called in any order.
uint64_t guest_ReadTimeStampCounter() {
  LARGE_INTEGER frequency, counter;
  // The scaling divides by the frequency, so a zero or failed query has to leave here with 0.
  if (!QueryPerformanceFrequency(&frequency) || frequency.QuadPart <= 0 ||
      !QueryPerformanceCounter(&counter) || counter.QuadPart < 0) {
    return 0;
  }
  const uint64_t f = static_cast<uint64_t>(frequency.QuadPart);
  // With a host frequency of 10,000,000 and a count of 25,000,000, the whole part is 2 and the
  // remainder 5,000,000, giving 1,466,666,666 + 366,666,666 = 1,833,333,332. Multiplying the full
  // count first would pass 64 bits after about 42 minutes at that frequency.
  const uint64_t c = static_cast<uint64_t>(counter.QuadPart);
  // Split so that the scaling never overflows 64 bits.
  return (c / f) * kGuestTimeStampFrequency + (c % f) * kGuestTimeStampFrequency / f;
}

int64_t xbox_SystemTime() {
  FILETIME time;
  GetSystemTimeAsFileTime(&time);
  // The high half is widened before the shift, because shifting a 32-bit value by 32 is undefined.
  return static_cast<int64_t>((uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime);
}

namespace {

// Calendar fields the Gregorian calendar accepts, checked here so that no host leniency lets
// a 29 February of a common year or an hour 24 through.
bool ValidFields(const XboxTimeFields& f) {
  static constexpr uint8_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month has to be checked before it indexes kDays. 1601 is the first year a FILETIME can
  // express.
  if (f.year < 1601 || f.year > 30827 || f.month < 1 || f.month > 12) return false;
  // Century years are leap only when divisible by 400: 2000 accepts 29 February, 1900 is a common
  // year.
  const bool leap = (f.year % 4 == 0 && f.year % 100 != 0) || f.year % 400 == 0;
  const uint32_t days = kDays[f.month - 1] + (f.month == 2 && leap ? 1 : 0);
  return f.day >= 1 && f.day <= days && f.hour < 24 && f.minute < 60 && f.second < 60 &&
         f.milliseconds < 1000;
}

}  // namespace

// Leaves *time untouched whenever it returns false. The weekday in the fields is not consulted,
// since the conversion ignores it.
bool xbox_TimeFromFields(const XboxTimeFields* fields, int64_t* time) {
  if (fields == nullptr || time == nullptr || !ValidFields(*fields)) return false;
  SYSTEMTIME system{};
  system.wYear = fields->year;
  system.wMonth = fields->month;
  system.wDay = fields->day;
  system.wHour = fields->hour;
  system.wMinute = fields->minute;
  system.wSecond = fields->second;
  system.wMilliseconds = fields->milliseconds;
  FILETIME file;
  if (!SystemTimeToFileTime(&system, &file)) return false;
  *time = static_cast<int64_t>((uint64_t{file.dwHighDateTime} << 32) | file.dwLowDateTime);
  return true;
}

void xbox_TimeToFields(const int64_t* time, XboxTimeFields* fields) {
  if (time == nullptr || fields == nullptr) return;
  *fields = XboxTimeFields{};
  // FileTimeToSystemTime rejects values with the top bit set. Negative times therefore end here,
  // with the fields already cleared to zero.
  if (*time < 0) return;
  FILETIME file;
  file.dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(*time));
  file.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(*time) >> 32);
  SYSTEMTIME system;
  if (!FileTimeToSystemTime(&file, &system)) return;
  fields->year = system.wYear;
  fields->month = system.wMonth;
  fields->day = system.wDay;
  fields->hour = system.wHour;
  fields->minute = system.wMinute;
  fields->second = system.wSecond;
  fields->milliseconds = system.wMilliseconds;
  fields->weekday = system.wDayOfWeek;
}

// Milliseconds since the host started, times 10,000 to reach 100-nanosecond units: 1,500 ms
// becomes 15,000,000. The value moves in steps of the host's tick, not in single units.
uint64_t xbox_InterruptTimeQuery() {
  return GetTickCount64() * 10000;
}

// newTime is never read. The caller gets the current time as the previous one, and success.
uint32_t NtSetSystemTime(const int64_t* newTime, int64_t* previousTime) {
  if (previousTime) *previousTime = xbox_SystemTime();
  xbox_KernelLog(kKernelLogWarn, "HAL", "NtSetSystemTime: ignored (not setting system clock)");
  return kStatusSuccess;
}

// ---- Bridges ----

// guest_ReadTimeStampCounter: EDX:EAX.
void xbox_BridgeReadTimeStampCounter() {
  SetResult64(guest_ReadTimeStampCounter());
}

// xbox_PerformanceFrequencyQuery: EDX:EAX = 733,333,333.
void xbox_BridgePerformanceFrequency() {
  SetResult64(kGuestTimeStampFrequency);
}

// xbox_SystemTimeQuery (time pointer).
void xbox_BridgeSystemTimeQuery() {
  const uint32_t pointer = Argument(0);
  if (pointer != 0 && kv_bridge::GuestWritable(pointer, 8)) {
    const int64_t now = xbox_SystemTime();
    std::memcpy(guest_HostAddress(pointer), &now, 8);
  }
  SetResult(0);
}

// xbox_TimeFromFields (time fields, time pointer): EAX = 1 with the time written.
void xbox_BridgeTimeFromFields() {
  const uint32_t fieldsPointer = Argument(0);
  const uint32_t timePointer = Argument(1);
  // Both ranges are checked before either is touched. A bad address gives the same 0 as an invalid
  // date.
  if (!kv_bridge::GuestReadable(fieldsPointer, sizeof(XboxTimeFields)) ||
      !kv_bridge::GuestWritable(timePointer, 8)) {
    SetResult(0);
    return;
  }
  XboxTimeFields fields;
  std::memcpy(&fields, guest_HostAddress(fieldsPointer), sizeof(fields));
  int64_t time = 0;
  const bool valid = xbox_TimeFromFields(&fields, &time);
  if (valid) std::memcpy(guest_HostAddress(timePointer), &time, 8);
  SetResult(valid ? 1 : 0);
}

// xbox_TimeToFields (time pointer, time fields).
void xbox_BridgeTimeToFields() {
  const uint32_t timePointer = Argument(0);
  const uint32_t fieldsPointer = Argument(1);
  // Set first so that the early return below leaves the same result as a completed call.
  SetResult(0);
  if (!kv_bridge::GuestReadable(timePointer, 8) ||
      !kv_bridge::GuestWritable(fieldsPointer, sizeof(XboxTimeFields))) {
    return;
  }
  int64_t time;
  std::memcpy(&time, guest_HostAddress(timePointer), 8);
  XboxTimeFields fields;
  xbox_TimeToFields(&time, &fields);
  // An unconvertible time still writes the whole structure, as zeros, so the guest never keeps
  // stale fields after a call with good addresses.
  std::memcpy(guest_HostAddress(fieldsPointer), &fields, sizeof(fields));
}

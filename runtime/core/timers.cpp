// Guest timers on the monotonic event clock: insertion converts an absolute (wall-clock) due
// time once, expiry at safe points advances periodic timers arithmetically, so neither a jump
// of the wall clock nor a long pause makes timers storm, stall or spin.
#include <windows.h>

#include <cstdio>
#include <limits>

#include "runtime/core/core.h"
#include "runtime/core/events_internal.h"

using namespace kv_events;

namespace {

// Keeps a table of guest timers whose due times count in 100 ns units on the monotonic clock.
// Insertion fills an entry, mirrors it into the guest's timer object and refreshes the earliest
// due time. The tick compares that one value with the clock and only raises a flag. The safe point
// sees the flag, expires what is due, queues the DPCs, refreshes the earliest time and then
// delivers them.
constexpr int64_t kTicksPerMs = 10000;

// Guest timer object fields.
constexpr uint32_t kTimerInserted = 3;
constexpr uint32_t kTimerSignalState = 4;
constexpr uint32_t kTimerDueLow = 16;
constexpr uint32_t kTimerDueHigh = 20;
constexpr uint32_t kTimerDpc = 32;
constexpr uint32_t kTimerPeriod = 36;

// With a frequency of 3,000,000 and 7,500,000 ticks, 2 whole seconds give 20,000,000 and the
// remaining 1,500,000 ticks give 5,000,000, so 2.5 s. The final + 1 keeps the result above 0, the
// value that stands for no timer.
int64_t HostMonotonicTime() {
  static const int64_t frequency = [] {
    LARGE_INTEGER value;
    QueryPerformanceFrequency(&value);
    return value.QuadPart > 0 ? value.QuadPart : 1;
  }();
  LARGE_INTEGER counter;
  QueryPerformanceCounter(&counter);
  const int64_t ticks = counter.QuadPart;
  // Split so the scaling to 100 ns never overflows.
  return (ticks / frequency) * 10000000 + (ticks % frequency) * 10000000 / frequency + 1;
}

int64_t HostSystemTime() {
  FILETIME time;
  GetSystemTimeAsFileTime(&time);
  return static_cast<int64_t>((uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime);
}

uint32_t HostTickCount() {
  return GetTickCount();
}

const GuestEventClock hostClock{&HostMonotonicTime, &HostSystemTime, &HostTickCount};
std::atomic<const GuestEventClock*> currentClock{&hostClock};

int64_t SaturatingAdd(int64_t a, int64_t b) {
  if (b > 0 && a > std::numeric_limits<int64_t>::max() - b)
    return std::numeric_limits<int64_t>::max();
  if (b < 0 && a < std::numeric_limits<int64_t>::min() - b)
    return std::numeric_limits<int64_t>::min();
  return a + b;
}

// The minimum has no positive counterpart, so it cannot be negated. With `a` >= 0 the true result
// exceeds the maximum and is clamped; with a negative `a` it fits.
int64_t SaturatingSubtract(int64_t a, int64_t b) {
  if (b == std::numeric_limits<int64_t>::min()) {
    return a >= 0 ? std::numeric_limits<int64_t>::max() : a - b;
  }
  return SaturatingAdd(a, -b);
}

void WriteGuestDueTime(uint32_t timer, int64_t systemDue) {
  const uint64_t bits = static_cast<uint64_t>(systemDue);
  Write32(timer + kTimerDueLow, static_cast<uint32_t>(bits));
  Write32(timer + kTimerDueHigh, static_cast<uint32_t>(bits >> 32));
}

}  // namespace

const GuestEventClock& guest_HostEventClock() {
  return hostClock;
}

// Only the pointer is kept, so the clock must outlive its use; null restores the host clock.
void guest_SetEventClock(const GuestEventClock* clock) {
  currentClock.store(clock != nullptr ? clock : &hostClock);
}

const GuestEventClock& kv_events::EventClock() {
  return *currentClock.load();
}

GuestTimerEntry* guest_FindTimer(uint32_t timer) {
  if (timer == 0) return nullptr;
  for (GuestTimerEntry& entry : guest_EventState.timers) {
    if (entry.timer == timer) return &entry;
  }
  return nullptr;
}

void guest_RefreshTimerDeadline() {
  int64_t earliest = 0;
  for (const GuestTimerEntry& entry : guest_EventState.timers) {
    if (entry.active == 0) continue;
    if (earliest == 0 || entry.dueTime < earliest) earliest = entry.dueTime;
  }
  guest_EventState.earliestDueTime.exchange(earliest);
}

bool guest_InsertTimer(uint32_t timer, int64_t dueTime, uint32_t periodMs, uint32_t dpc) {
  if (timer == 0) return false;
  // An entry already held by this timer is reused, so inserting again replaces its settings
  // instead of adding a second one.
  GuestTimerEntry* entry = guest_FindTimer(timer);
  if (entry == nullptr) {
    for (GuestTimerEntry& candidate : guest_EventState.timers) {
      if (candidate.active == 0) {
        candidate = GuestTimerEntry{};
        candidate.timer = timer;
        entry = &candidate;
        break;
      }
    }
  }
  if (entry == nullptr) {
    std::fprintf(stderr, "[GUEST-TIMER] timer table full; timer=%08X\n", timer);
    return false;
  }
  const GuestEventClock& clock = EventClock();
  const int64_t now = clock.monotonicTime();
  const int64_t systemNow = clock.systemTime();
  // The delay from now: relative times directly, absolute ones measured against the wall clock
  // once, here; from then on only the monotonic clock counts.
  int64_t delay = 0;
  int64_t systemDue = systemNow;
  // A due time of -50000 means 5 ms from now. An absolute time already past gives a negative
  // delay, hence a due time before `now`, and the flag is raised at the end.
  if (dueTime < 0) {
    delay = SaturatingSubtract(0, dueTime);
    systemDue = SaturatingAdd(systemNow, delay);
  } else if (dueTime > 0) {
    delay = SaturatingSubtract(dueTime, systemNow);
    systemDue = dueTime;
  }
  int64_t due = SaturatingAdd(now, delay);
  if (due < 1) due = 1;  // 0 means "no timer" in the earliest due time

  // Read before the entry is overwritten: the caller learns whether the timer was still pending.
  const uint32_t wasActive = entry->active;
  entry->dpc = dpc;
  entry->dueTime = due;
  entry->periodMs = periodMs;
  entry->active = 1;
  Write8(timer + kTimerInserted, 1);
  Write32(timer + kTimerSignalState, 0);
  WriteGuestDueTime(timer, systemDue);
  Write32(timer + kTimerDpc, dpc);
  Write32(timer + kTimerPeriod, periodMs);

  guest_RefreshTimerDeadline();
  if (now >= due) guest_EventState.timerDue.exchange(1);
  return wasActive != 0;
}

void guest_SafePointTimers() {
  GuestEventState& state = guest_EventState;
  if (state.timerDue.load() == 0 || state.expiringTimers) return;
  // Cleared before the clock is read, so a tick that arrives during the pass sets it again for the
  // next safe point.
  state.timerDue.exchange(0);
  const GuestEventClock& clock = EventClock();
  const int64_t now = clock.monotonicTime();
  const int64_t systemNow = clock.systemTime();
  state.expiringTimers = 1;
  for (GuestTimerEntry& entry : state.timers) {
    if (entry.active == 0 || now < entry.dueTime) continue;
    Write32(entry.timer + kTimerSignalState, 1);
    if (entry.periodMs != 0) {
      // The first period boundary after now, in one step however long the pause was.
      const int64_t period = int64_t{entry.periodMs} * kTicksPerMs;
      // A 10 ms period is 100,000 units. Due at 1,000,000 and seen at 1,250,000, it gives 250,000
      // / 100,000 + 1 = 3 periods, so the next due time is 1,300,000. The periods passed over
      // queue one DPC, not three.
      const int64_t periods = (now - entry.dueTime) / period + 1;
      entry.dueTime = SaturatingAdd(entry.dueTime, periods * period);
      WriteGuestDueTime(entry.timer, SaturatingAdd(systemNow, entry.dueTime - now));
    } else {
      entry.active = 0;
      Write8(entry.timer + kTimerInserted, 0);
    }
    if (entry.dpc != 0) guest_QueueDpc(entry.dpc, 0, 0);
  }
  state.expiringTimers = 0;
  guest_RefreshTimerDeadline();
  guest_DeliverDpcs();
}

void guest_KernelTick() {
  const GuestEventClock& clock = EventClock();
  const uint32_t tick = clock.tickCount();
  guest_EventState.hostTickCopy.store(tick);
  if (guest_Context.memoryBase != nullptr) Write32(kGuestTickCountAddress, tick);
  const int64_t earliest = guest_EventState.earliestDueTime.load();
  // An earliest time of 0 means no active timer. Nothing expires here; the raised flag waits for a
  // safe point.
  if (earliest >= 1 && clock.monotonicTime() >= earliest) guest_EventState.timerDue.exchange(1);
}

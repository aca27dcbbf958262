// The clock of the benchmark programs: seconds from the performance counter.
#pragma once

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace kvbench {

inline double Now() {
  static const LARGE_INTEGER frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return f;
  }();
  LARGE_INTEGER counter;
  QueryPerformanceCounter(&counter);
  return static_cast<double>(counter.QuadPart) / static_cast<double>(frequency.QuadPart);
}

// Seconds per call of `call(i)` over `calls` calls, the median of `runs` runs; the calls' results
// are summed into `sink` so that the work is not optimised away.
template <typename Call>
double MedianSecondsPerCall(uint32_t calls, Call call, volatile uint32_t& sink, int runs = 5) {
  std::vector<double> seconds;
  for (int run = 0; run < runs; ++run) {
    uint32_t sum = 0;
    const double start = Now();
    for (uint32_t i = 0; i < calls; ++i) sum += call(i);
    seconds.push_back((Now() - start) / calls);
    sink = sink + sum;
  }
  std::sort(seconds.begin(), seconds.end());
  return seconds[seconds.size() / 2];
}

// Milliseconds of `work` alone, the median of `runs` runs; `prepare` runs untimed before each
// (to lay a file anew, to change what the work will find).
template <typename Prepare, typename Work>
double MedianMilliseconds(int runs, Prepare prepare, Work work) {
  std::vector<double> milliseconds;
  for (int run = 0; run < runs; ++run) {
    prepare();
    const double start = Now();
    work();
    milliseconds.push_back((Now() - start) * 1e3);
  }
  std::sort(milliseconds.begin(), milliseconds.end());
  return milliseconds[milliseconds.size() / 2];
}

// Milliseconds since this process was created (its start-up included).
inline double MillisecondsSinceProcessStart() {
  FILETIME created, exited, kernel, user, now;
  GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
  GetSystemTimePreciseAsFileTime(&now);
  const auto ticks = [](const FILETIME& time) {
    return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  };
  return static_cast<double>(ticks(now) - ticks(created)) / 10000.0;
}

}  // namespace kvbench

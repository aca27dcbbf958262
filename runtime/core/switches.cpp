// The cached reader of environment switches: one table per thread, keyed by the address of the
// switch's name (callers pass string literals), filled once per name and never refreshed.
#include "runtime/core/core.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t kEnvSwitchSlots = 1024;

struct EnvSwitchSlot {
  const char* name;   // null = empty
  const char* value;  // null = the variable was absent
};

struct EnvSwitchCache {
  EnvSwitchSlot slots[kEnvSwitchSlots];
};

thread_local EnvSwitchCache envSwitchCache;

// The runtime library's own lookup (MSVC flags getenv as unsafe only for its pointer's lifetime,
// which the copy below takes care of).
const char* LookUp(const char* name) {
#ifdef _MSC_VER
#pragma warning(suppress : 4996)
#endif
  return std::getenv(name);
}

// The environment value as a copy owned by the cache. The runtime library's own storage moves
// when the environment changes later, so a pointer into it would not stay valid; the copy does,
// for the life of the process.
const char* ReadEnvironment(const char* name) {
  const char* value = LookUp(name);
  if (value == nullptr) return nullptr;
  const size_t length = std::strlen(value);
  char* copy = new char[length + 1];
  std::memcpy(copy, value, length + 1);
  return copy;
}

}  // namespace

const char* host_EnvSwitch(const char* name) {
  if (name == nullptr) return nullptr;
  EnvSwitchCache& cache = envSwitchCache;
  const uintptr_t key = reinterpret_cast<uintptr_t>(name);
  uint32_t slot = static_cast<uint32_t>((key >> 12) ^ (key >> 4)) & (kEnvSwitchSlots - 1);
  for (uint32_t probe = 0; probe < kEnvSwitchSlots; ++probe) {
    EnvSwitchSlot& entry = cache.slots[slot];
    if (entry.name == name) return entry.value;
    if (entry.name == nullptr) {
      entry.name = name;
      entry.value = ReadEnvironment(name);
      return entry.value;
    }
    slot = (slot + 1) & (kEnvSwitchSlots - 1);
  }
  // The table is full: the live answer, not cached (valid until the environment changes).
  return LookUp(name);
}

// The input layer's switches and clock: a per-thread cache of the environment (values are never
// refreshed, so a switch costs a string comparison after its first read) and the millisecond tick
// count the pad routines and the scripted input measure with.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "runtime/input/input_internal.h"

namespace {

struct EnvSlot {
  const char* name;   // compared by content
  const char* value;  // null when the variable was absent
};
constexpr int kEnvSlots = 64;
thread_local EnvSlot envSlots[kEnvSlots];
thread_local int envSlotCount = 0;

char* Copy(const char* text) {
  const size_t bytes = std::strlen(text) + 1;
  char* copy = static_cast<char*>(std::malloc(bytes));
  if (copy != nullptr) std::memcpy(copy, text, bytes);
  return copy;
}

uint64_t SystemTickCount() {
  return GetTickCount64();
}
InputTickClock tickClock = &SystemTickCount;

}  // namespace

const char* input_GetEnvCached(const char* name) {
  if (name == nullptr) return nullptr;
  for (int i = 0; i < envSlotCount; ++i) {
    if (std::strcmp(envSlots[i].name, name) == 0) return envSlots[i].value;
  }
  const char* value = std::getenv(name);
  // A full cache reads the environment every time rather than forget an earlier answer.
  if (envSlotCount >= kEnvSlots) return value;
  // The name and the value are kept as copies: getenv's pointer goes stale when the environment
  // changes later, a caller's name need not outlive the call, and a kept answer must neither change
  // nor dangle. Kept for the thread's life (64 at most).
  char* keptName = Copy(name);
  char* keptValue = value != nullptr ? Copy(value) : nullptr;
  if (keptName == nullptr || (value != nullptr && keptValue == nullptr)) {
    std::free(keptName);
    return value;
  }
  envSlots[envSlotCount++] = {keptName, keptValue};
  return keptValue;
}

int input_SwitchOn(const char* name) {
  const char* value = input_GetEnvCached(name);
  return value != nullptr && value[0] != '\0' && value[0] != '0' ? 1 : 0;
}

int input_SwitchSet(const char* name) {
  return input_GetEnvCached(name) != nullptr ? 1 : 0;
}

uint64_t input_SwitchNumber(const char* value, uint64_t fallback) {
  if (value == nullptr || value[0] == '\0') return fallback;
  return std::strtoull(value, nullptr, 0);
}

int64_t input_SwitchInteger(const char* name, int64_t fallback, bool anyBase) {
  const char* text = input_GetEnvCached(name);
  if (text == nullptr || text[0] == '\0') return fallback;
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(text, &end, anyBase ? 0 : 10);
  if (end == text || *end != '\0' || errno == ERANGE) return fallback;
  return value;
}

int input_IsolateInputEnabled() {
  static const int on = input_SwitchOn("KESTRION_TEST_ISOLATE_INPUT");
  return on;
}

int input_KeyboardEnabled() {
  return input_SwitchOn("KESTRION_DISABLE_KEYBOARD") ? 0 : 1;
}

void input_SetTickClock(InputTickClock clock) {
  tickClock = clock != nullptr ? clock : &SystemTickCount;
}

uint64_t input_NowMs() {
  return tickClock();
}

uint64_t input_StartTimeMs() {
  return input_Layer.startTimeMs;
}

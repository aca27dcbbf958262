// Switch readings of the hooks: each hook keeps its own answer, read through the core's
// pointer-keyed switch cache on first use and never again.
#include "runtime/hooks/hooks_internal.h"

namespace {

bool KeepAnswer(HookSwitchAnswer* answer, bool on) {
  *answer = on ? 1 : 0;
  return on;
}

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

}  // namespace

bool hook_SwitchPresent(const char* name, HookSwitchAnswer* answer) {
  if (*answer >= 0) return *answer != 0;
  return KeepAnswer(answer, host_EnvSwitch(name) != nullptr);
}

bool hook_SwitchNonEmpty(const char* name, HookSwitchAnswer* answer) {
  if (*answer >= 0) return *answer != 0;
  const char* value = host_EnvSwitch(name);
  return KeepAnswer(answer, value != nullptr && value[0] != '\0');
}

bool hook_SwitchOne(const char* name, HookSwitchAnswer* answer) {
  if (*answer >= 0) return *answer != 0;
  const char* value = host_EnvSwitch(name);
  return KeepAnswer(answer, value != nullptr && value[0] == '1');
}

// strtoull's base detection, without its locale, sign and overflow handling: the value wraps as
// the unsigned conversion of the game's tools did, and a sign is not a digit.
uint64_t hook_ParseSwitchNumber(const char* value, uint64_t fallback) {
  if (value == nullptr || value[0] == '\0') return fallback;
  const char* p = value;
  while (*p == ' ' || *p == '\t') ++p;
  uint32_t base = 10;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && DigitValue(p[2]) < 16) {
    base = 16;
    p += 2;
  } else if (p[0] == '0') {
    base = 8;
  }
  uint64_t result = 0;
  for (; *p != '\0'; ++p) {
    const int digit = DigitValue(*p);
    if (digit >= static_cast<int>(base)) break;
    result = result * base + static_cast<uint64_t>(digit);
  }
  return result;
}

uint64_t hook_SwitchNumber(const char* name, uint64_t fallback) {
  return hook_ParseSwitchNumber(host_EnvSwitch(name), fallback);
}

uint64_t hook_SwitchNumberOnce(const char* name, uint64_t fallback, HookSwitchValue* kept) {
  if (!kept->known) {
    kept->value = hook_SwitchNumber(name, fallback);
    kept->known = true;
  }
  return kept->value;
}

void hook_ReadHexFilter(const char* value, bool* on, uint32_t* object) {
  *object = 0;
  *on = value != nullptr;
  if (value == nullptr || value[0] != '0' || (value[1] != 'x' && value[1] != 'X')) return;
  uint32_t parsed = 0;
  int digits = 0;
  const char* p = value + 2;
  for (; DigitValue(*p) < 16 && digits <= 8; ++p, ++digits) {
    parsed = (parsed << 4) | static_cast<uint32_t>(DigitValue(*p));
  }
  if (digits == 0 || digits > 8 || *p != '\0' || parsed == 0) {
    *on = false;
    return;
  }
  *object = parsed;
}

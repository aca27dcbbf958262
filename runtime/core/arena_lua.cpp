// The Lua allocator's road into guest memory: the arena under its lock, and the game's main
// pool when the arena cannot serve it (or a test switch says it must not).
#include "runtime/core/memory_internal.h"

uint32_t HqGuardHeapTestFlag = 0;

namespace {

// The title-heap test of the test automation: both switches present (read once).
bool TitleHeapTestEnabled() {
  static const bool enabled = host_EnvSwitch("KESTRION_TEST_GAMEPAD_FILE") != nullptr &&
                              host_EnvSwitch("KESTRION_TEST_LUA_TITLE_HEAP_OOM") != nullptr;
  return enabled;
}

bool GuardNoPool() {
  static const bool enabled = host_EnvSwitch("KESTRION_TEST_GUARD_NO_POOL") != nullptr;
  return enabled;
}

}  // namespace

uint32_t xbox_ArenaLuaAlloc(uint32_t gameHeap, uint32_t size) {
  const bool skipArena = TitleHeapTestEnabled() && size == 40960 &&
                         *guest_HostAddress(0x403384) != 0 && *guest_HostAddress(0x403385) == 0;
  if (!skipArena && HqGuardHeapTestFlag == 0) {
    xbox_ArenaLockExclusive();
    const uint32_t address = xbox_ArenaAlloc(gameHeap, 0, size);
    xbox_ArenaUnlockExclusive();
    if (address != 0) return address;
  }
  if (size == 0) return 0;
  if (HqGuardHeapTestFlag != 0 && GuardNoPool()) return 0;
  // The lock is released: the main pool's routine is guest code and may call the arena.
  return guest_MainPoolFallbackAlloc(size, xbox_ArenaLuaFallbackList(), "lua-memory");
}

void xbox_ArenaLuaFree(uint32_t address) {
  if (guest_MainPoolFallbackFree(address, xbox_ArenaLuaFallbackList()) != 0) return;
  xbox_ArenaLockExclusive();
  xbox_ArenaFree(address);
  xbox_ArenaUnlockExclusive();
}

// The locked entry points into the game's guest arena for host code: the handle comes from guest
// memory before the lock is taken, and nothing else is held while the lock is. A file of its own,
// so that a test program can bring its own arena in place of these two.
#include "runtime/core/core.h"

uint32_t xbox_ArenaAllocLocked(uint32_t size) {
  if (guest_Context.memoryBase == nullptr) return 0;
  const uint32_t heap = guest_ReadU32(kGameHeapHandleAddress);
  xbox_ArenaLockExclusive();
  const uint32_t block = xbox_ArenaAlloc(heap, 0, size);
  xbox_ArenaUnlockExclusive();
  return block;
}

void xbox_ArenaFreeLocked(uint32_t address) {
  if (guest_Context.memoryBase == nullptr) return;
  xbox_ArenaLockExclusive();
  xbox_ArenaFree(address);
  xbox_ArenaUnlockExclusive();
}

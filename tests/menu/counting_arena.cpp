// The counting arena in place of the game's: the menu extension's items come from here in the
// menu tests, so a test sees every block that is still live.
#include "tests/menu/counting_arena.h"

#include <algorithm>
#include <vector>

#include "runtime/core/core.h"

namespace kvtest {
namespace {

struct CountingArena {
  uint32_t next = kCountingArenaFirst;
  uint32_t allocations = 0;
  uint32_t failFrom = 0;
  uint32_t badFrees = 0;
  std::vector<uint32_t> live;
};
CountingArena arena;

}  // namespace

void ResetCountingArena() {
  arena = CountingArena{};
}
void FailArenaFrom(uint32_t allocation) {
  arena.failFrom = allocation == 0 ? 0 : arena.allocations + allocation;
}
uint32_t CountingArenaLiveBlocks() {
  return static_cast<uint32_t>(arena.live.size());
}
uint32_t CountingArenaBadFrees() {
  return arena.badFrees;
}

}  // namespace kvtest

uint32_t xbox_ArenaAllocLocked(uint32_t size) {
  kvtest::CountingArena& a = kvtest::arena;
  ++a.allocations;
  if (a.failFrom != 0 && a.allocations >= a.failFrom) return 0;
  const uint32_t block = a.next;
  a.next += (size + 31) & ~31u;
  a.live.push_back(block);
  return block;
}

void xbox_ArenaFreeLocked(uint32_t address) {
  std::vector<uint32_t>& live = kvtest::arena.live;
  const auto found = std::find(live.begin(), live.end(), address);
  if (found == live.end()) {
    ++kvtest::arena.badFrees;
    return;
  }
  live.erase(found);
}

// The guest arena of the menu tests: blocks handed out upwards inside the synthetic guest's RAM,
// counted while live, with a chosen allocation that fails.
#pragma once

#include <cstdint>

namespace kvtest {

inline constexpr uint32_t kCountingArenaFirst = 0x900000;
// Starts over: no live blocks, nothing fails.
void ResetCountingArena();
// The allocation with this number (1 = the next one) and every later one fail; 0: none fails.
void FailArenaFrom(uint32_t allocation);
// Blocks allocated and not yet freed.
uint32_t CountingArenaLiveBlocks();
// Frees that name no live block (a double free, or an address the arena never gave).
uint32_t CountingArenaBadFrees();

}  // namespace kvtest

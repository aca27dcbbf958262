// The player finders several hook families share: the player object by its class word (cached,
// rescanned when the cache goes stale) and the player's current vehicle.
#include "runtime/hooks/hooks_internal.h"

#include <cstring>
namespace {

uint32_t cachedPlayer = 0;
uint64_t lastMissMs = 0;
bool missed = false;

constexpr uint32_t kScanFirst = 0x800000;
constexpr uint32_t kScanLast = 0x3FFE6AC;  // the 0x1954-byte object ends inside guest RAM
// After a scan that found nothing, the next scan waits this long: the pad routine asks on every
// poll, and 56 MiB each frame would stall the game until a player exists.
constexpr uint64_t kMissRescanMs = 250;

}  // namespace

uint32_t hook_PlayerObjectFind() {
  const uint32_t cached = cachedPlayer;
  if (cached - kScanFirst <= kScanLast - kScanFirst && guest_ReadU32(cached) == kPlayerClassWord) {
    return cached;
  }
  cachedPlayer = 0;
  const uint64_t now = hook_NowMs();
  if (missed && now - lastMissMs < kMissRescanMs) return 0;
  const uint8_t* base = guest_HostAddress(0);
  for (uint32_t address = kScanFirst; address <= kScanLast; address += 16) {
    uint32_t word;
    std::memcpy(&word, base + address, 4);
    if (word == kPlayerClassWord) {
      cachedPlayer = address;
      missed = false;
      return address;
    }
  }
  missed = true;
  lastMissMs = now;
  return 0;
}

uint32_t hook_PlayerVehicleFind() {
  uint32_t player = 0;
  const uint32_t controller = input_TestRouteState.playerAi;
  if (guest_IsPointerRange(controller, 0x99C)) {
    const uint32_t candidate = guest_ReadU32(controller + 0x998);
    if (hook_HasClassWord(candidate, kPlayerClassWord, 0x76C)) player = candidate;
  }
  if (player == 0) player = hook_PlayerObjectFind();
  if (!guest_IsPointerRange(player, 0x76C)) return 0;
  const uint32_t q = guest_ReadU32(player + 0x768);
  if (!guest_IsPointerRange(q, 4)) return 0;
  const uint32_t r = guest_ReadU32(q);
  if (!guest_IsPointerRange(r, 4)) return 0;
  const uint32_t vehicle = guest_ReadU32(r);
  return guest_IsPointerRange(vehicle, 0x2000) ? vehicle : 0;
}

// The switches that give the game more guest memory than the retail executable set aside: the
// third grenade slot of players, the expanded world-property pool and shop configurations of more
// than 512 lines. Their blocks live in XboxHeap; running out of it ends the process with 86.
#include <cstdio>
#include <cstring>
#include <new>

#include "runtime/mods/mods_internal.h"

namespace {

// The retail storage of a player's two grenade slots, and the mod block of three.
constexpr uint32_t kRetailGrenadeSlots = 1984;
constexpr uint32_t kRetailGrenadeSlotBytes = 8;
constexpr uint32_t kGrenadeBlockBytes = 12;
// World properties: the retail pool of 40,000 slots and the mod pool of 262,144, 8 bytes each.
constexpr uint32_t kRetailPropertyPool = 0x4434E0;
constexpr uint32_t kRetailPropertyCapacity = 40000;
constexpr uint32_t kModPropertyCapacity = 262144;
constexpr uint32_t kPropertySlotBytes = 8;
// Shop configuration: the line capacity at +16 and the line index at +20; the retail index.
constexpr uint32_t kShopLineCapacity = 16;
constexpr uint32_t kRetailShopIndex = 0x641F30;
constexpr uint32_t kRetailShopLines = 512;
constexpr uint64_t kShopLineLimit = 0x20000000;
constexpr uint32_t kShopLineBytes = 8;
constexpr uint32_t kHeapAlignment = 16;

struct GrenadeSlotNode {
  uint32_t player;
  uint32_t block;
  GrenadeSlotNode* next;
};
GrenadeSlotNode* grenadeSlotList = nullptr;  // newest first
uint32_t modPropertyPool = 0;

const GrenadeSlotNode* FindGrenadeBlock(uint32_t player) {
  for (const GrenadeSlotNode* node = grenadeSlotList; node != nullptr; node = node->next) {
    if (node->player == player) return node;
  }
  return nullptr;
}

[[noreturn]] void WorldPropertiesFatal(const char* reason, uint32_t value) {
  char line[160];
  std::snprintf(line, sizeof line, "[WORLD-PROPERTIES] %s: %u (0x%08X)", reason, value, value);
  mod_ExitWithLine(line);
}

// The pool in force and its capacity; the mod pool is made on first use and never freed.
uint32_t PropertyPool(uint32_t* capacity) {
  if (!mod_Config.expandedWorldProperties) {
    *capacity = kRetailPropertyCapacity;
    return kRetailPropertyPool;
  }
  if (modPropertyPool == 0) {
    modPropertyPool =
        xbox_HeapAllocDefault(kModPropertyCapacity * kPropertySlotBytes, kHeapAlignment);
    if (modPropertyPool == 0) {
      WorldPropertiesFatal("cannot allocate mod property pool", kModPropertyCapacity);
    }
    std::fprintf(stderr, "[WORLD-PROPERTIES] mod pool=%08X capacity=%u\n", modPropertyPool,
                 kModPropertyCapacity);
    std::fflush(stderr);
  }
  *capacity = kModPropertyCapacity;
  return modPropertyPool;
}

}  // namespace

void mod_ExtraGrenadeSlots(uint32_t player) {
  if (!mod_Config.extraGrenadeSlot || FindGrenadeBlock(player) != nullptr) return;
  const uint32_t retail = mod_GuestField(player, kRetailGrenadeSlots, kRetailGrenadeSlotBytes);
  if (retail == 0) return;
  auto* node = new (std::nothrow) GrenadeSlotNode{player, 0, grenadeSlotList};
  const uint32_t block =
      node != nullptr ? xbox_HeapAllocDefault(kGrenadeBlockBytes, kHeapAlignment) : 0;
  if (block == 0) mod_ExitWithLine("[MOD-COMPATIBILITY] Cannot allocate player grenade slots");
  // The grenades held when the block appears stay held: the two retail slots move into it and
  // the third starts empty.
  std::memset(guest_HostAddress(block), 0, kGrenadeBlockBytes);
  std::memcpy(guest_HostAddress(block), guest_HostAddress(retail), kRetailGrenadeSlotBytes);
  node->block = block;
  grenadeSlotList = node;
}

void mod_ExtraGrenadeSlotsFree(uint32_t player) {
  for (GrenadeSlotNode** link = &grenadeSlotList; *link != nullptr; link = &(*link)->next) {
    if ((*link)->player == player) {
      GrenadeSlotNode* node = *link;
      *link = node->next;
      xbox_HeapFree(node->block);
      delete node;
      return;
    }
  }
}

uint32_t mod_GrenadeSlotAddress(uint32_t player) {
  const GrenadeSlotNode* node = FindGrenadeBlock(player);
  return node != nullptr ? node->block : player + kRetailGrenadeSlots;
}

uint32_t mod_GrenadeSlotCount(uint32_t player) {
  return FindGrenadeBlock(player) != nullptr ? 3 : 2;
}

uint32_t mod_WorldPropertySlot(uint32_t slotIndex) {
  uint32_t capacity = 0;
  const uint32_t pool = PropertyPool(&capacity);
  if (slotIndex >= capacity) WorldPropertiesFatal("property index exceeds capacity", slotIndex);
  return pool + slotIndex * kPropertySlotBytes;
}

uint32_t mod_WorldPropertyIndex(uint32_t slotAddress) {
  uint32_t capacity = 0;
  const uint32_t pool = PropertyPool(&capacity);
  if (slotAddress < pool || (slotAddress - pool) % kPropertySlotBytes != 0) {
    WorldPropertiesFatal("property write outside pool", slotAddress);
  }
  const uint32_t index = (slotAddress - pool) / kPropertySlotBytes;
  if (index >= capacity) WorldPropertiesFatal("property index exceeds capacity", index);
  return index;
}

void mod_ShopLineIndexReserve(uint32_t shop, uint32_t text, uint32_t length) {
  if (length == 0 || !guest_IsPointerRange(text, length)) return;
  const uint32_t fields = mod_GuestField(shop, kShopLineCapacity, 8);
  if (fields == 0) return;
  // Two more lines than line ends; a CR LF pair counts twice.
  uint64_t lines = 2;
  const uint8_t* bytes = guest_HostAddress(text);
  for (uint32_t i = 0; i < length; ++i) lines += (bytes[i] == '\r' || bytes[i] == '\n') ? 1 : 0;
  if (lines <= kRetailShopLines) return;
  if (lines >= kShopLineLimit) mod_ExitWithLine("[SHOP] Configuration line index is too large");
  // An index that an earlier reserve left here goes back first; the retail one is not XboxHeap's.
  const uint32_t previous = guest_ReadU32(fields + 4);
  if (previous != kRetailShopIndex && xbox_HeapBlockSize(previous) != 0) xbox_HeapFree(previous);
  const uint32_t index =
      xbox_HeapAllocDefault(static_cast<uint32_t>(lines) * kShopLineBytes, kHeapAlignment);
  if (index == 0) mod_ExitWithLine("[SHOP] Cannot allocate configuration line index");
  guest_WriteU32(fields, static_cast<uint32_t>(lines));
  guest_WriteU32(fields + 4, index);
}

void mod_ShopLineIndexReset(uint32_t shop) {
  const uint32_t fields = mod_GuestField(shop, kShopLineCapacity, 8);
  if (fields == 0) return;
  const uint32_t previous = guest_ReadU32(fields + 4);
  if (previous != kRetailShopIndex && xbox_HeapBlockSize(previous) != 0) xbox_HeapFree(previous);
  guest_WriteU32(fields, kRetailShopLines);
  guest_WriteU32(fields + 4, kRetailShopIndex);
}

void mod_ResetGameplayState() {
  mod_ResetThrowableC4Tracking();
  while (grenadeSlotList != nullptr) {
    GrenadeSlotNode* node = grenadeSlotList;
    grenadeSlotList = node->next;
    delete node;
  }
  modPropertyPool = 0;
}

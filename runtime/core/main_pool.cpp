// The game's own main pool (pool object at guest 0x645984) as a fallback allocator: blocks are
// taken and given back through the game's translated pool routines inside a saved guest
// context, and remembered in a host list per user.
#include <new>

#include "runtime/core/memory_internal.h"

namespace {

// An allocation must pass the admission check before the pool's allocate routine runs, and its
// address then joins the caller's list. A free searches that same list and enters the pool only on
// a match. Both return 0 when they did nothing, so a block must be freed through the list that
// recorded it.
constexpr uint32_t kMainPool = 0x645984;
constexpr uint32_t kMainPoolAllocate = 0x1F6D80;
constexpr uint32_t kMainPoolFree = 0x1F6970;

}  // namespace

bool guest_MainPoolAdmits(uint32_t bytes) {
  const uint32_t base = guest_ReadU32(kMainPool + 0x0);
  const uint32_t size = guest_ReadU32(kMainPool + 0x4);
  const uint32_t largestFree = guest_ReadU32(kMainPool + 0x8);
  const uint32_t count = guest_ReadU32(kMainPool + 0x14);
  const uint32_t used = guest_ReadU32(kMainPool + 0x18);
  const uint32_t capacity = guest_ReadU32(kMainPool + 0x1C);
  const uint32_t esp = guest_Context.esp;
  if (base < 0x10000 || base > 0x3FFFFFF) return false;
  // The base limit above keeps this subtraction from wrapping: base 0x3000000 admits a size up to
  // 0x1000000.
  if (size == 0 || size > 0x4000000u - base || size < bytes) return false;
  if (largestFree < bytes) return false;
  if (count > 7000 || count < capacity) return false;
  // At least three must remain: capacity 100 admits used 97 but refuses 98. Testing used <
  // capacity first prevents unsigned wraparound.
  if (!(used < capacity && capacity - used > 2)) return false;
  return esp >= 0x20000 && esp <= 0x3FFFFFF;
}

uint32_t guest_MainPoolFallbackAlloc(uint32_t bytes, MainPoolFallbackList* list, const char* tag) {
  if (list == nullptr || guest_Context.memoryBase == nullptr || !guest_MainPoolAdmits(bytes))
    return 0;
  // Allocated before the guest call, so running out of host memory cannot leave a pool block
  // unrecorded.
  auto* node = new (std::nothrow) MainPoolFallbackNode{0, nullptr};
  if (node == nullptr) return 0;
  GuestContextSnapshot saved;
  guest_SaveContext(&saved);
  const uint32_t arguments[5] = {bytes, 0, 1, 1, 0};
  const uint32_t address =
      guest_CallWithArgs(guest_Context.esp, kMainPoolAllocate, kMainPool, 5, arguments);
  guest_RestoreContext(&saved);
  if (address == 0) {
    delete node;
    return 0;
  }
  node->guestAddress = address;
  node->next = list->head;
  list->head = node;
  host_PreviewLog(tag, "main-pool fallback bytes=%u address=%08X", bytes, address);
  return address;
}

uint32_t guest_MainPoolFallbackFree(uint32_t address, MainPoolFallbackList* list) {
  if (list == nullptr) return 0;
  // Pointing at the link rather than the node lets the head unlink like any other entry.
  MainPoolFallbackNode** link = &list->head;
  while (*link != nullptr && (*link)->guestAddress != address) link = &(*link)->next;
  // Unknown addresses, including one already freed, stop here.
  if (*link == nullptr) return 0;
  GuestContextSnapshot saved;
  guest_SaveContext(&saved);
  const uint32_t arguments[2] = {address, 1};
  guest_CallWithArgs(guest_Context.esp, kMainPoolFree, kMainPool, 2, arguments);
  guest_RestoreContext(&saved);
  MainPoolFallbackNode* node = *link;
  *link = node->next;
  delete node;
  return 1;
}

// Host replacements inside the game's Lua implementation: its allocation function on the
// guest heap arena, the chunk reader, string interning with a repair of corrupt hash chains,
// the jump-list patch with bounds checks, and two code-generator steps.
#include <cstdio>
#include <initializer_list>

#include "runtime/core/core.h"
#include "runtime/core/events_internal.h"

using namespace kv_events;

namespace {

// Each routine reads its arguments from the guest stack or guest registers, works on Lua
// structures in guest memory and leaves its outcome in EAX or in that memory before Return.
// Allocation goes to the arena, while string lookup and two others hand work to translated
// routines through CallGuest. The string lookup and the jump patch follow links stored in guest
// memory, so both check each link and bound the walk. The only state kept between calls is two
// counters that limit stderr output.
constexpr uint32_t kLuaStringCreate = 0x1E2640;
constexpr uint32_t kLuaAt1DD580Target = 0x1DF0B0;
constexpr uint32_t kLuaCodeGeneratorStep = 0x1E8EC0;
constexpr uint32_t kLuaOpcodeModes = 0x2FC144;
constexpr uint32_t kChainReportCap = 16;
constexpr uint32_t kPatchTraceCap = 64;
constexpr uint32_t kJumpListWalkLimit = 1000000;
// The game's string table keeps its chains short (it grows once it holds as many strings as it
// has buckets); a chain this long can only be a corrupt one that loops.
constexpr uint32_t kStringChainWalkLimit = 100000;
// An offset is stored in 18 bits with this bias added: 0 becomes 131071 and -3 becomes 131068.
constexpr uint32_t kJumpBias = 131071;
constexpr uint32_t kNoJump = 131070;  // the encoded offset of an empty list link

uint32_t chainReports = 0;
uint32_t patchTraces = 0;

// Calls a translated guest routine with arguments on the current stack; returns its EAX.
uint32_t CallGuest(uint32_t address, std::initializer_list<uint32_t> arguments) {
  return guest_CallWithArgs(guest_Context.esp, address, guest_Context.ecx,
                            static_cast<uint32_t>(arguments.size()), arguments.begin());
}

bool InWindow(uint32_t address, uint64_t bytes) {
  return uint64_t{address} + bytes <= (uint64_t{1} << 32);
}

uint32_t ReallocFailure(uint32_t block, uint32_t requested, uint32_t oldSize) {
  std::fprintf(stderr,
               "[LUA-REALLOC-FAIL] block=%08X requested=%u (%08X) old=%u (%08X) tracked=%u\n",
               block, requested, requested, oldSize, oldSize, xbox_ArenaRecordCount());
  return 0;
}

}  // namespace

void guest_OverrideLuaRealloc() {
  const uint32_t block = Argument(0);
  const uint32_t newSize = Argument(1);
  const uint32_t oldSize = Argument(2);
  const uint32_t heap = xbox_ArenaGameHeap();
  uint32_t result = 0;
  if (block == 0 && newSize == 0) {
    // The answer 1 is non-null but no arena block, hence the tests for 1 before both frees.
    result = 1;
  } else if (newSize == 0) {
    if (block != 1) xbox_ArenaLuaFree(block);
    result = 0;
  } else {
    // The new block is taken before the old one is released, so a failure returns 0 and leaves the
    // old block with its contents.
    const uint32_t fresh = xbox_ArenaLuaAlloc(heap, newSize);
    if (fresh == 0) {
      result = ReallocFailure(block, newSize, oldSize);
    } else {
      if (block != 0) {
        const uint32_t copy = newSize < oldSize ? newSize : oldSize;
        if (InWindow(block, copy) && InWindow(fresh, copy)) {
          std::memmove(guest_HostAddress(fresh), guest_HostAddress(block), copy);
        }
        if (block != 1) xbox_ArenaLuaFree(block);
      }
      result = fresh;
    }
  }
  guest_Context.eax = result;
  Return(0);
}

void guest_OverrideLuaStringReader() {
  const uint32_t record = Argument(1);
  const uint32_t sizeOut = Argument(2);
  // The record holds a text pointer and a byte count. The first call hands out the whole text and
  // zeroes the count, so the next one returns 0 and leaves the size output alone.
  const uint32_t pending = Read32(record + 4);
  if (pending != 0) {
    Write32(sizeOut, pending);
    Write32(record + 4, 0);
    guest_Context.eax = Read32(record);
  } else {
    guest_Context.eax = 0;
  }
  Return(0);
}

void guest_OverrideAt1DD580() {
  const uint32_t first = Argument(0);
  const uint32_t record = Argument(1);
  const uint32_t word0 = Read32(record);
  const uint32_t word1 = Read32(record + 4);
  guest_Context.eax = CallGuest(kLuaAt1DD580Target, {first, word0, word1});
  Return(0);
}

void guest_OverrideLuaStringChainRepair() {
  const uint32_t state = Argument(0);
  const uint32_t text = Argument(1);
  const uint32_t length = Argument(2);

  uint32_t hash = length;
  // Long strings are sampled from the end: length 100 gives step 4 and 25 bytes, at offsets 99, 95
  // and so on down to 3. Length 0 reads nothing and hashes to 0.
  const uint32_t step = (length >> 5) + 1;
  for (uint32_t i = length; i >= step; i -= step) {
    hash ^= (hash << 5) + (hash >> 2) + Read8(text + i - 1);
  }

  const uint32_t global = Read32(state + 16);
  const uint32_t table = Read32(global);
  const uint32_t size = Read32(global + 8);
  // The mask picks a bucket correctly only if size is a power of two. link is the address of the
  // word that points to the current node, first the bucket, then the previous node, so one write
  // there can cut the chain.
  uint32_t link = table + 4 * (hash & (size - 1));
  uint32_t walked = 0;
  for (uint32_t node = Read32(link); node != 0; node = Read32(link)) {
    // A node outside guest memory, or one more node than any sound chain holds (a loop), ends
    // the chain here.
    if (node < 0x10000 || node > 0x3FFFFEF || ++walked > kStringChainWalkLimit) {
      if (chainReports < kChainReportCap) {
        ++chainReports;
        std::fprintf(stderr,
                     "[LUA] discarded corrupt string-chain node=%08X link=%08X hash=%08X len=%u "
                     "state=%08X str=%08X global=%08X table=%08X size=%u\n",
                     node, link, hash, length, state, text, global, table, size);
      }
      // The nodes before the cut stay linked; the search then ends as not found and the string is
      // created below.
      Write32(link, 0);
      break;
    }
    if (Read32(node + 12) == length && guest_IsPointerRange(node + 16, length) &&
        guest_IsPointerRange(text, length) &&
        std::memcmp(guest_HostAddress(node + 16), guest_HostAddress(text), length) == 0) {
      guest_Context.eax = node;
      Return(0);
      return;
    }
    link = node;  // the next link is the node's first word
  }
  // The creating routine is called with the hash in EAX besides its three stack arguments.
  guest_Context.eax = hash;
  guest_Context.eax = CallGuest(kLuaStringCreate, {state, text, length});
  Return(0);
}

void guest_OverrideLuaPatchCall() {
  const uint32_t functionState = guest_Context.ebx;
  const int32_t head = static_cast<int32_t>(guest_Context.edx);
  const uint32_t target = Argument(0);
  const uint32_t reg = Argument(1);
  const uint32_t alternativeTarget = Argument(2);
  const uint32_t alternativeRegister = Argument(3);
  const uint32_t defaultTarget = Argument(4);
  const uint32_t prototype = Read32(functionState);
  const uint32_t code = Read32(prototype + 12);
  const int32_t count = static_cast<int32_t>(Read32(functionState + 24));

  if (host_EnvSwitch("KESTRION_TRACE_LUA_LEX") != nullptr && patchTraces < kPatchTraceCap) {
    ++patchTraces;
    std::fprintf(stderr,
                 "[LUA PATCH CALL] fs=%08X proto=%08X code=%08X pc=%d list=%d tt=%d tr=%d ft=%d "
                 "fr=%d dt=%d esp=%08X\n",
                 functionState, prototype, code, count, head, static_cast<int32_t>(target),
                 static_cast<int32_t>(reg), static_cast<int32_t>(alternativeTarget),
                 static_cast<int32_t>(alternativeRegister), static_cast<int32_t>(defaultTarget),
                 guest_Context.esp);
  }

  int32_t index = head;
  uint32_t walked = 0;
  while (index != -1) {
    // Jumps patched before a bad index or an endless list is noticed keep their new targets.
    if (index < 0 || index >= count || walked > kJumpListWalkLimit) {
      std::fprintf(stderr, "[LUA PATCH] invalid jump list=%d pc=%d fs=%08X code=%08X\n", index,
                   count, functionState, code);
      break;
    }
    ++walked;
    const uint32_t jumpAddress = code + 4 * static_cast<uint32_t>(index);
    const uint32_t jump = Read32(jumpAddress);
    uint32_t controlAddress = jumpAddress;
    // The jump at index 0 has no instruction before it. Elsewhere a preceding one whose mode byte
    // has bit 7 set controls the jump.
    if (index > 0) {
      const uint32_t previous = Read32(jumpAddress - 4);
      if ((Read8(kLuaOpcodeModes + (previous & 0x3F)) & 0x80) != 0)
        controlAddress = jumpAddress - 4;
    }
    uint32_t control = Read32(controlAddress);
    const bool useAlternative = ((control >> 6) & 0x1FF) == 0;
    const uint32_t chosenTarget = useAlternative ? alternativeTarget : target;
    uint32_t chosenRegister = useAlternative ? alternativeRegister : reg;
    // 255 stands for no given register: the instruction's own field from bit 15 is used, and the
    // shift by 24 keeps its low 8 bits.
    if (chosenRegister == 255) chosenRegister = control >> 15;
    uint32_t destination = defaultTarget;
    // With another opcode the controlling instruction stays as it is and the jump goes to
    // defaultTarget.
    if ((control & 0x3F) == 24) {
      control = (control & 0x00FFFFFFu) | (chosenRegister << 24);
      Write32(controlAddress, control);
      destination = chosenTarget;
    }
    // Re-read: the controlling instruction may be the jump itself.
    const uint32_t current = Read32(jumpAddress);
    // Offsets count from the following instruction: index 10 and destination 15 give 4, stored as
    // 15 - 10 + 131070 = 131075.
    const uint32_t offset = (destination - static_cast<uint32_t>(index) + kNoJump) & 0x3FFFF;
    const uint32_t patched = (current & ~(0x3FFFFu << 6)) | (offset << 6);
    Write32(jumpAddress, patched);
    guest_Context.eax = patched;
    // The link must come from the word read before patching, since the field now holds the target.
    // At index 10 an old field of 131068 leads to 11 - 3 = 8.
    const uint32_t oldField = (jump >> 6) & 0x3FFFF;
    index = oldField == kNoJump
                ? -1
                : index + 1 + (static_cast<int32_t>(oldField) - static_cast<int32_t>(kJumpBias));
  }
  // EDX brought in the list head and leaves as -1, even after a broken-off walk. EAX holds the
  // last patched jump, or its entry value if none was patched.
  guest_Context.edx = 0xFFFFFFFF;
  Return(0);
}

void guest_OverrideAt1E91ED() {
  const uint32_t expression = guest_Context.ebx;
  const uint32_t value = guest_Context.esi;
  const uint32_t argument = guest_Context.edi;
  const uint32_t current = Read32(expression + 4);
  // An unchanged value needs no generated step, but the record is still rewritten below.
  if (value != current) CallGuest(kLuaCodeGeneratorStep, {argument, 0, value, current, 0});
  Write32(expression + 4, value);
  Write32(expression, 11);
  Return(0);
}

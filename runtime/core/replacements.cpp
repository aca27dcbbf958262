// Host replacements of the game's heap entry points (on the guest heap arena), its held value,
// the tail of its block copy, its virtual-call trampoline, its voice-complete callback and the
// routines whose body runs without the translated prologue.
#include <cstdio>
#include <initializer_list>
#include <cstring>

#include "runtime/core/core.h"
#include "runtime/core/events_internal.h"

using namespace kv_events;

namespace {

constexpr uint32_t kTrampolineAddress = 0x2830EC;
constexpr uint32_t kVoiceManager = 0x371BB0;
constexpr uint32_t kVoiceSlotLookup = 0x113650;
constexpr uint32_t kVoiceSlotComplete = 0x113A50;
constexpr uint32_t kVoiceRelease = 0x11D480;
constexpr uint32_t kVoiceNameLength = 100;
// The game's heap header lies in the 24 bytes in front of a block (word at -24, 16-bit value at
// -16, flag byte at -11, byte at -10).
constexpr uint32_t kGameHeapHeaderBytes = 24;

uint32_t heldValue = 0;

uint32_t CallGuest(uint32_t address, uint32_t ecx, std::initializer_list<uint32_t> arguments) {
  return guest_CallWithArgs(guest_Context.esp, address, ecx,
                            static_cast<uint32_t>(arguments.size()), arguments.begin());
}

bool InWindow(uint32_t address, uint64_t bytes) {
  return uint64_t{address} + bytes <= (uint64_t{1} << 32);
}

// The body of a one-instruction thunk of the game: ECX = the word at ESP + 8, then a call of
// the translated routine; the stack is left as the thunk's own return would leave it.
void RunThunkBody(uint32_t routine, uint32_t releasedBytes) {
  const uint32_t entryEsp = guest_Context.esp;
  guest_Context.ecx = Read32(entryEsp + 8);
  const GuestFunction body = guest_FunctionTableLookup(routine);
  if (body != nullptr) {
    guest_DirectCall(body);
  } else {
    guest_Context.eax = 0;
  }
  guest_Context.esp = entryEsp + 4 + releasedBytes;
}

}  // namespace

void guest_OverrideGetHeldValue() {
  guest_Context.eax = heldValue;
  Return(0);
}

void guest_OverrideSetHeldValue() {
  heldValue = Argument(0);
  Return(4);
}

void guest_OverrideArenaAlloc() {
  const uint32_t heap = Argument(0);
  const uint32_t flags = Argument(1);
  const uint32_t size = Argument(2);
  xbox_ArenaLockExclusive();
  guest_Context.eax = xbox_ArenaAlloc(heap, flags, size);
  xbox_ArenaUnlockExclusive();
  Return(12);
}

void guest_OverrideArenaFree() {
  const uint32_t block = Argument(2);
  xbox_ArenaLockExclusive();
  guest_Context.eax = xbox_ArenaFree(block);
  xbox_ArenaUnlockExclusive();
  Return(12);
}

void guest_OverrideArenaResize() {
  guest_Context.eax = xbox_ArenaResize(Argument(0), Argument(1), Argument(2), Argument(3));
  Return(16);
}

void guest_OverrideArenaBlockSize() {
  const uint32_t block = Argument(0);
  uint32_t result = 0;
  if (block != 0) {
    const uint32_t tracked = xbox_ArenaTrackedLength(block);
    if (tracked != 0) {
      result = tracked;
    } else if (!guest_IsPointerRange(block - kGameHeapHeaderBytes, kGameHeapHeaderBytes)) {
      // No room for a header in front of it inside guest memory: not a block of the game's heap.
      result = 0xFFFFFFFF;
    } else {
      // The game's own heap header in front of the block.
      const uint8_t flags = Read8(block - 11);
      if ((flags & 0x1) == 0) {
        result = 0xFFFFFFFF;
      } else if ((flags & 0x8) != 0) {
        const uint32_t units = Read16(block - 16);
        result = Read32(block - 24) - units;
        guest_Context.edx = units;
      } else {
        result = uint32_t{Read16(block - 16)} * 16 - Read8(block - 10);
      }
    }
  }
  guest_Context.eax = result;
  Return(0);
}

// Reached by a jump from inside the game's block-copy routine, whose frame is: saved EBP at
// [EBP], destination at EBP + 8, source at EBP + 12, length at EBP + 16; the routine pushed EDI
// and then ESI, which lie above the 0 return slot of this call.
void guest_OverrideBlockCopyTail() {
  const uint32_t frame = guest_Context.ebp;
  const uint32_t destination = Read32(frame + 8);
  const uint32_t source = Read32(frame + 12);
  const uint32_t length = Read32(frame + 16);
  // A length that runs past the 4 GiB window would write outside guest memory altogether.
  if (length != 0 && InWindow(destination, length) && InWindow(source, length)) {
    std::memmove(guest_HostAddress(destination), guest_HostAddress(source), length);
  }
  guest_Context.eax = destination;
  guest_Context.esi = Read32(guest_Context.esp + 4);
  guest_Context.edi = Read32(guest_Context.esp + 8);
  guest_Context.ebp = Read32(frame);
  guest_Context.esp = frame + 8;
}

void guest_OverrideVirtualCallTrampoline() {
  GuestContext& context = guest_Context;
  context.currentFunction = kTrampolineAddress;
  context.recentFunctions[context.recentFunctionCount & 63] = kTrampolineAddress;
  ++context.recentFunctionCount;

  const uint32_t entryEsp = context.esp;
  const uint32_t ebx = context.ebx, esi = context.esi, edi = context.edi;
  const uint32_t object = Argument(1);
  context.eax = object;
  context.ecx = Read32(object);
  const uint32_t target = Read32(context.ecx + 4);
  guest_Push(object);
  guest_Push(0);
  const GuestFunction method = guest_ResolveRoutine(target);
  if (method == nullptr) {
    std::fprintf(stderr, "[ICALL] Failed to resolve VA 0x%08X (total calls: %llu)\n", target,
                 static_cast<unsigned long long>(context.indirectCallTotal));
    std::fprintf(stderr, "  Recent ICALL targets:\n");
    const uint32_t count = context.indirectCallRingCount;
    for (uint32_t i = 0; i < 16; ++i) {
      const uint32_t entry = context.indirectCallRing[(count + i) & 15];
      if (entry != 0) std::fprintf(stderr, "    [%2u] 0x%08X\n", i, entry);
    }
    context.eax = 0;
    context.esp = entryEsp + 20;
    return;
  }
  method();
  context.esp += 20;
  context.ebx = ebx;
  context.esi = esi;
  context.edi = edi;
}

void guest_OverrideAt2A1810() {
  RunThunkBody(0x2A1774, 16);
}

void guest_OverrideAt2A19F0() {
  RunThunkBody(0x2A1954, 8);
}

void guest_OverrideAt2A7A8C() {
  RunThunkBody(0x2A795F, 8);
  guest_Context.eax = (guest_Context.eax & 0xFFFFFF00u) | (guest_Context.eax != 0 ? 1u : 0u);
}

void guest_OverrideVoiceCompleteCallback() {
  const uint32_t handle = Argument(0);
  const uint32_t savedEsi = guest_Context.esi;
  const uint32_t slot = CallGuest(kVoiceSlotLookup, kVoiceManager, {handle});
  if (slot != 0) {
    const uint32_t owner = Read32(slot);
    char name[kVoiceNameLength + 1] = {};
    if (guest_IsPointerRange(slot + 4, kVoiceNameLength)) {
      std::memcpy(name, guest_HostAddress(slot + 4), kVoiceNameLength);
    }
    if (std::strncmp(name, "PreBriefing", kVoiceNameLength) == 0) {
      host_PreviewLog("hq-entry", "voice-complete handle=%08X owner=%08X callback=PreBriefing",
                      handle, owner);
    }
    if (host_EnvSwitch("KESTRION_TRACE_VOICE_CALLBACK") != nullptr) {
      std::fprintf(stderr, "[VOICE-CALLBACK] handle=%08X slot=%08X state=%08X function=%.100s\n",
                   handle, slot, owner, name);
    }
    CallGuest(kVoiceSlotComplete, owner, {slot + 4});
    CallGuest(kVoiceRelease, kVoiceManager, {handle});
  }
  guest_Context.esi = savedEsi;
  Return(0);
}

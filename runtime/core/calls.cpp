// Host-to-guest calls: a translated function called with arguments on a given stack, and a Lua
// text run in one of the game's Lua states through the game's own Lua entry points.
#include "runtime/core/core.h"

#include <cstring>

namespace {

// The game's Lua entry points.
constexpr uint32_t kLuaGetTop = 0x1DC970;      // (state) -> stack top
constexpr uint32_t kLuaLoadBuffer = 0x1DC480;  // (state, text, length, chunk name) -> status
constexpr uint32_t kLuaPCall = 0x1DD5A0;       // (state, arguments, results, handler) -> status
constexpr uint32_t kLuaSetTop = 0x1DC980;      // (state, top)

constexpr char kChunkName[] = "mod compatibility";
constexpr uint32_t kLuaBlockSlack = 64;  // room behind the text for the chunk name
constexpr uint32_t kLuaScratchDepth = 0x4000;
// Texts longer than guest RAM cannot be placed at all.
constexpr size_t kLuaTextLimit = 0x4000000;

bool luaRunBusy = false;

bool Within(uint32_t value, uint32_t first, uint32_t last) {
  return value >= first && value <= last;
}

// The runner calls these four through the function table; without them it cannot run at all.
bool LuaEntryPointsPresent() {
  return guest_FunctionTableLookup(kLuaGetTop) != nullptr &&
         guest_FunctionTableLookup(kLuaLoadBuffer) != nullptr &&
         guest_FunctionTableLookup(kLuaPCall) != nullptr &&
         guest_FunctionTableLookup(kLuaSetTop) != nullptr;
}

}  // namespace

uint32_t guest_CallWithArgs(uint32_t stackTop, uint32_t guestAddress, uint32_t ecx, uint32_t count,
                            const uint32_t* arguments) {
  GuestContext& context = guest_Context;
  const GuestFunction callee = guest_FunctionTableLookup(guestAddress);
  context.esp = stackTop;
  if (callee == nullptr) {
    context.eax = 0;
    return 0;
  }
  for (uint32_t i = count; i > 0; --i) guest_Push(arguments[i - 1]);
  guest_Push(0);
  context.ecx = ecx;
  callee();
  context.esp = stackTop;
  return context.eax;
}

bool guest_RunLuaText(uint32_t luaState, const char* text) {
  GuestContext& context = guest_Context;
  if (luaRunBusy || text == nullptr) return false;
  if (!Within(luaState, 0x10000, 0x3FFFF60)) return false;
  if (!Within(context.esp, 0x20000, 0x3FFFFFF)) return false;
  const size_t length = std::strlen(text);
  if (length > kLuaTextLimit || !LuaEntryPointsPresent()) return false;

  GuestContextSnapshot snapshot;
  guest_SaveContext(&snapshot);
  luaRunBusy = true;

  bool succeeded = false;
  const uint32_t textLength = static_cast<uint32_t>(length);
  const uint32_t block = xbox_ArenaAllocLocked(textLength + kLuaBlockSlack);
  if (block != 0) {
    std::memcpy(guest_HostAddress(block), text, length + 1);
    const uint32_t chunkName = block + textLength + 1;
    std::memcpy(guest_HostAddress(chunkName), kChunkName, sizeof kChunkName);

    const uint32_t scratchTop = (snapshot.esp - kLuaScratchDepth) & ~15u;
    const uint32_t getTop[] = {luaState};
    const uint32_t savedTop = guest_CallWithArgs(scratchTop, kLuaGetTop, 0, 1, getTop);

    const uint32_t load[] = {luaState, block, textLength, chunkName};
    uint32_t status = guest_CallWithArgs(scratchTop, kLuaLoadBuffer, 0, 4, load);
    if (status != 0) {
      guest_HookCalls.luaErrorReport(luaState, status, chunkName);
    } else {
      const uint32_t call[] = {luaState, 0, 0, 0};
      status = guest_CallWithArgs(scratchTop, kLuaPCall, 0, 4, call);
      if (status != 0) guest_HookCalls.luaErrorReport(luaState, status, chunkName);
    }
    succeeded = status == 0;

    const uint32_t setTop[] = {luaState, savedTop};
    guest_CallWithArgs(scratchTop, kLuaSetTop, 0, 2, setTop);
    xbox_ArenaFreeLocked(block);
  }

  guest_RestoreContext(&snapshot);
  luaRunBusy = false;
  return succeeded;
}

bool guest_LuaTextRunning() {
  return luaRunBusy;
}

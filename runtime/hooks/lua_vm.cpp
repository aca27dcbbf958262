// The Lua VM hooks: the host jump records that pair each guest protected call with a host setjmp,
// the guard of the symbolic execution against a corrupt prototype, the report of failed script
// calls, and the post-Lua progress probe with its dump.
#include "runtime/hooks/hooks_internal.h"
#include "runtime/hooks/lua_internal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// ---- Host jump records ----

LuaHostJumpRecord jumpRecords[kLuaHostJumpRecords];
uint32_t jumpDepth = 0;
// Protected calls refused for depth that have not returned yet: their pops are theirs, not a
// mismatch of the records below.
uint32_t refusedCalls = 0;

// The index of the topmost record of that guest buffer, or -1.
int32_t FindRecord(uint32_t guestJumpBuffer) {
  for (uint32_t i = jumpDepth; i > 0; --i) {
    if (jumpRecords[i - 1].guestJumpBuffer == guestJumpBuffer) return static_cast<int32_t>(i - 1);
  }
  return -1;
}

// ---- Guest jump buffer (as the retail setjmp fills it) ----
constexpr uint32_t kJumpBufferEbp = 0;
constexpr uint32_t kJumpBufferEbx = 4;
constexpr uint32_t kJumpBufferEdi = 8;
constexpr uint32_t kJumpBufferEsi = 12;
constexpr uint32_t kJumpBufferEsp = 16;
constexpr uint32_t kJumpBufferExceptionChain = 24;
constexpr uint32_t kJumpBufferBytes = 28;
// The head of the guest's exception chain: the first word of the thread information block.
constexpr uint32_t kGuestExceptionChainHead = 0;

// ---- Guest Lua structures ----
constexpr uint32_t kStateTop = 8;
constexpr uint32_t kStringLength = 12;
constexpr uint32_t kStringCharacters = 16;
constexpr uint32_t kValueBytes = 16;
constexpr uint32_t kValueWord = 8;
constexpr uint32_t kTypeString = 4;
constexpr uint32_t kPrototypeCode = 12;
constexpr uint32_t kPrototypeCodeSize = 44;
constexpr uint32_t kPrototypeLast = 0x3FFFFB8;
constexpr uint32_t kPrototypeCodeSizeLimit = 0x100000;
constexpr uint32_t kErrorStateLast = 0x3FFFFA0;
constexpr uint32_t kErrorMessageCharacters = 384;
constexpr uint32_t kCallerCharacters = 120;

// ---- The HQ briefing the error report watches ----
constexpr uint32_t kHqBriefingActive = 0x403384;
constexpr uint32_t kHqOwner = 0x403378;
constexpr uint32_t kHqScene = 0x403370;
constexpr uint32_t kHqLeaveCanvas = 0x403430;
constexpr uint32_t kHqFadeAlpha = 0x4034AC;
constexpr uint32_t kHqCallbackName = 0x403644;
constexpr uint32_t kHqObjectVm = 28;
constexpr uint32_t kHqObjectKind = 40;
constexpr uint32_t kHqObjectKindWord = 0x21C08419;
constexpr char kEnterBriefing[] = "EnterBriefing";

uint8_t GuestByte(uint32_t address) {
  return guest_IsPointerRange(address, 1) ? *guest_HostAddress(address) : 0;
}

// A NUL-terminated guest text of at most `limit` characters, as the game wrote it; false when its
// first byte is not valid guest memory.
bool CopyGuestText(uint32_t address, uint32_t limit, char* out) {
  if (!guest_IsPointerRange(address, 1)) return false;
  uint32_t n = 0;
  while (n < limit && guest_IsPointerRange(address + n, 1)) {
    const char c = static_cast<char>(*guest_HostAddress(address + n));
    if (c == 0) break;
    out[n++] = c;
  }
  out[n] = 0;
  return true;
}

bool GuestTextEquals(uint32_t address, const char* text) {
  const uint64_t bytes = std::strlen(text) + 1;
  return guest_IsPointerRange(address, bytes) &&
         std::memcmp(guest_HostAddress(address), text, bytes) == 0;
}

// The briefing transition of the HQ object whose script runs in `state`.
bool HqBriefingFailing(uint32_t state) {
  if (GuestByte(kHqBriefingActive) == 0) return false;
  const uint32_t owner = hook_ReadGuestWord(kHqOwner);
  if (!guest_IsPointerRange(owner, kHqObjectKind + 4)) return false;
  return guest_ReadU32(owner + kHqObjectVm) == state &&
         guest_ReadU32(owner + kHqObjectKind) == kHqObjectKindWord &&
         hook_ReadGuestWord(kHqScene) != 0 && GuestByte(kHqLeaveCanvas) != 0 &&
         GuestByte(kHqFadeAlpha) == 255 && GuestTextEquals(kHqCallbackName, kEnterBriefing);
}

// ---- Post-Lua probe ----

struct ProbeRecord {
  uint32_t function, eax, ebx, ecx, edx, esi, edi, ebp, esp;
};
constexpr uint32_t kProbeRing = 512;
constexpr uint32_t kProbeDetailFunction = 0x1DEE30;
uint32_t probeTarget = 0;
uint32_t probeCalls = 0;
ProbeRecord probeRing[kProbeRing];

// `count` words from `address` as "%08X,..." or "-" when the block is not valid guest memory.
void PrintWords(const char* label, uint32_t address, uint32_t count) {
  std::fprintf(stderr, " %s@%08X=", label, address);
  if (!guest_IsPointerRange(address, 4ull * count)) {
    std::fputc('-', stderr);
    return;
  }
  for (uint32_t i = 0; i < count; ++i) {
    std::fprintf(stderr, i == 0 ? "%08X" : ",%08X", guest_ReadU32(address + 4 * i));
  }
}

// The two detail lines of the interpreter's call step: its arguments (a Lua state and a value),
// then the closure that value holds, the function slot below the state's base and the call info.
void PrintCallDetail() {
  const uint32_t esp = guest_Context.esp;
  if (!guest_IsPointerRange(esp, 12)) return;
  const uint32_t state = guest_ReadU32(esp + 4);
  const uint32_t value = guest_ReadU32(esp + 8);
  std::fprintf(stderr, "[FRONTEND-POST-LUA-MEM] state=%08X value=%08X", state, value);
  PrintWords("L", state, 13);
  PrintWords("v", value, 8);
  std::fputc('\n', stderr);
  const uint32_t closure = hook_ReadGuestWord(value + kValueWord);
  const uint32_t base = hook_ReadGuestWord(state + 12);
  const uint32_t callInfo = hook_ReadGuestWord(state + 20);
  std::fprintf(stderr, "[FRONTEND-POST-LUA-DEEP] closure=%08X base=%08X ci=%08X", closure, base,
               callInfo);
  PrintWords("cl", closure, 21);
  PrintWords("fn", hook_ReadGuestWord(base - 8), 16);
  PrintWords("ci", callInfo, 6);
  PrintWords("stack", base - 16, 12);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

}  // namespace

// ---- Protected calls ----

LuaHostJumpRecord* hook_LuaHostJmpPush(uint32_t guestJumpBuffer) {
  if (jumpDepth == kLuaHostJumpRecords) {
    // The interpreter answers a stack it cannot grow with its memory error; the call is refused
    // the same way instead of ending the process.
    ++refusedCalls;
    hook_Report("[LUA-HOST-JMP] protected-call depth overflow\n");
    return nullptr;
  }
  LuaHostJumpRecord* record = &jumpRecords[jumpDepth++];
  record->guestJumpBuffer = guestJumpBuffer;
  return record;
}

void hook_LuaHostJmpPop(uint32_t guestJumpBuffer) {
  if (refusedCalls != 0) {
    --refusedCalls;
    return;
  }
  if (jumpDepth == 0) return;
  const uint32_t top = jumpRecords[jumpDepth - 1].guestJumpBuffer;
  if (top == guestJumpBuffer) {
    --jumpDepth;
    return;
  }
  hook_Report("[LUA-HOST-JMP] pop mismatch expected=%08X actual=%08X depth=%u\n", guestJumpBuffer,
              top, jumpDepth);
  // The records above the matching one belong to calls that ended without their pop; drop them
  // with it, as a long jump to it would.
  const int32_t found = FindRecord(guestJumpBuffer);
  if (found >= 0) jumpDepth = static_cast<uint32_t>(found);
}

uint32_t hook_LuaHostLongjmp(uint32_t guestJumpBuffer, uint32_t status) {
  const int32_t found = FindRecord(guestJumpBuffer);
  if (found < 0) return 0;
  jumpDepth = static_cast<uint32_t>(found) + 1;
  refusedCalls = 0;
  if (guest_IsPointerRange(guestJumpBuffer, kJumpBufferBytes)) {
    guest_Context.ebp = guest_ReadU32(guestJumpBuffer + kJumpBufferEbp);
    guest_Context.ebx = guest_ReadU32(guestJumpBuffer + kJumpBufferEbx);
    guest_Context.edi = guest_ReadU32(guestJumpBuffer + kJumpBufferEdi);
    guest_Context.esi = guest_ReadU32(guestJumpBuffer + kJumpBufferEsi);
    guest_Context.esp = guest_ReadU32(guestJumpBuffer + kJumpBufferEsp) + 4;
    guest_WriteU32(kGuestExceptionChainHead,
                   guest_ReadU32(guestJumpBuffer + kJumpBufferExceptionChain));
  }
  const uint32_t value = status != 0 ? status : 1;
  guest_Context.eax = value;
  std::longjmp(jumpRecords[found].host, static_cast<int>(value));
}

uint32_t hook_LuaHostJmpDepth() {
  return jumpDepth;
}

// ---- Prototype guard and error report ----

uint32_t hook_LuaSymbexecProtoCheck(uint32_t prototypeAddress, uint32_t lastPc) {
  if (prototypeAddress < kGuestPointerFirst || prototypeAddress > kPrototypeLast) return 0;
  const uint32_t codeSize = guest_ReadU32(prototypeAddress + kPrototypeCodeSize);
  const uint32_t code = guest_ReadU32(prototypeAddress + kPrototypeCode);
  if (codeSize == 0 || codeSize > kPrototypeCodeSizeLimit || codeSize < lastPc) return 0;
  if (code < kGuestPointerFirst || uint64_t{code} + 4ull * codeSize > kGuestPointerEnd) return 0;
  return 1;
}

void hook_LuaErrorReport(uint32_t luaState, uint32_t status, uint32_t chunkName) {
  if (status == 0 || luaState < kGuestPointerFirst || luaState > kErrorStateLast) return;
  HqGuardState& guard = hook_HqGuardState;
  if (guard.recoveryObject == 0 && HqBriefingFailing(luaState)) {
    guard.recoveryScene = guest_ReadU32(kHqScene);
    guard.recoveryObject = guest_ReadU32(kHqOwner);
    guard.recoveryVm = luaState;
  }
  if (guard.vm == luaState && (guard.owner != 0 || guard.voiceHandle != 0)) {
    host_PreviewLog("hq-guard", "script-error vm=%08X handle=%08X; cancelling recovery", guard.vm,
                    guard.voiceHandle);
    guard.owner = guard.vm = guard.voiceHandle = 0;
    guard.word413F6C = guard.word413F68 = guard.word403970 = 0;
    guard.scopeDepth = 0;
  }

  char message[kErrorMessageCharacters + 1] = "<non-string error>";
  const uint32_t top = guest_ReadU32(luaState + kStateTop);
  const uint32_t value = top - kValueBytes;
  if (guest_IsPointerRange(value, kValueBytes) && guest_ReadU32(value) == kTypeString) {
    const uint32_t text = guest_ReadU32(value + kValueWord);
    if (guest_IsPointerRange(text, kStringCharacters)) {
      const uint32_t length = guest_ReadU32(text + kStringLength);
      if (guest_IsPointerRange(text + kStringCharacters, length)) {
        const uint32_t shown = length < kErrorMessageCharacters ? length : kErrorMessageCharacters;
        std::memcpy(message, guest_HostAddress(text + kStringCharacters), shown);
        message[shown] = 0;
      }
    }
  }
  char caller[kCallerCharacters + 1];
  if (!CopyGuestText(chunkName, kCallerCharacters, caller)) {
    std::strcpy(caller, chunkName == 0 ? "<script load>" : "<invalid>");
  }
  host_PreviewLog("lua-error", "vm=%08X status=%u caller=%.120s message=%s", luaState, status,
                  caller, message);
}

// ---- Post-Lua probe ----

bool hook_PostLuaProbeArm(uint32_t target) {
  if (target == 0 || probeTarget != 0) return false;
  probeTarget = target;
  probeCalls = 0;
  return true;
}

void hook_FrontendPostLuaProbe(uint32_t functionAddress) {
  hook_LuaLexTrace(functionAddress);
  if (probeTarget == 0) return;
  const uint32_t index = probeCalls++;
  if (index <= 1 || (index & 0x3F) == 0x3F) {
    hook_Report("[FRONTEND-POST-LUA-PROGRESS] index=%u va=%08X\n", index, functionAddress);
  }
  if (functionAddress == kProbeDetailFunction) PrintCallDetail();
  const GuestContext& c = guest_Context;
  probeRing[index % kProbeRing] = {functionAddress, c.eax, c.ebx, c.ecx, c.edx,
                                   c.esi,           c.edi, c.ebp, c.esp};
  if (index + 1 == probeTarget) {
    hook_FrontendPostLuaDump();
    std::exit(kPostLuaProbeExitCode);
  }
}

void hook_FrontendPostLuaDump() {
  if (probeTarget == 0 || probeCalls == 0) return;
  const uint32_t stored = probeCalls < kProbeRing ? probeCalls : kProbeRing;
  std::fprintf(stderr, "[FRONTEND-POST-LUA-DUMP] target=%u observed=%u ring=%u\n", probeTarget,
               probeCalls, stored);
  for (uint32_t i = 0; i < stored; ++i) {
    const ProbeRecord& r = probeRing[(probeCalls - stored + i) % kProbeRing];
    std::fprintf(stderr,
                 "  [L%03u] va=%08X eax=%08X ebx=%08X ecx=%08X edx=%08X esi=%08X edi=%08X "
                 "ebp=%08X esp=%08X\n",
                 i, r.function, r.eax, r.ebx, r.ecx, r.edx, r.esi, r.edi, r.ebp, r.esp);
  }
  std::fflush(stderr);
}

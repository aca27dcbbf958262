// The Lua interpreter's diagnostic traces behind their switches: buffer growth, call frames and
// returns, code checks, errors, table stores, the VM's precall and register steps, the post-call
// ring (dumped by the type-error trace and the crash report) and the lexer trace of the post-Lua
// probe. They only read guest memory; an address outside guest RAM prints as '-' or "<invalid>".
#include "runtime/hooks/hooks_internal.h"

#include <cstdio>
#include <cstring>

namespace {

// ---- Guest Lua structures ----
constexpr uint32_t kStateTop = 8;
constexpr uint32_t kStateBase = 12;
constexpr uint32_t kStateCallInfo = 20;
constexpr uint32_t kStateStack = 28;
constexpr uint32_t kStateCallInfoBase = 36;
constexpr uint32_t kStateErrorJump = 88;
constexpr uint32_t kStateErrorHandler = 92;
// One past the error handler word (92 + 4), so a single Valid check of this many bytes covers each
// state field above. Raise it if a field at a higher offset is added.
constexpr uint32_t kStateExtent = 96;
constexpr uint32_t kLexerOwner = 52;
// Stride of a stack cell: the type word sits at offset 0 and the payload word at kValueWord. The
// stack walks step by this size.
constexpr uint32_t kValueBytes = 16;
constexpr uint32_t kValueWord = 8;
constexpr uint32_t kTypeString = 4;
constexpr uint32_t kTypeTable = 5;
constexpr uint32_t kStringLength = 12;
constexpr uint32_t kStringCharacters = 16;
constexpr uint32_t kClosureCFunction = 6;
// Read two ways: the callframe trace compares this word with a C function's address, while the
// error trace follows it as a prototype pointer.
constexpr uint32_t kClosureTarget = 12;
constexpr uint32_t kTableMetatable = 8;
constexpr uint32_t kPrototypeCode = 12;
constexpr uint32_t kPrototypeLines = 20;
constexpr uint32_t kPrototypeSource = 32;
constexpr uint32_t kPrototypeCodeSize = 44;
constexpr uint32_t kPrototypeLineSize = 48;
constexpr uint32_t kCallInfoBytes = 24;

// The callframe trace starts only on a C closure whose target word equals this address.
constexpr uint32_t kCallframeTarget = 0x11AAD0;
constexpr uint32_t kPrecallState = 0x8DECC0;
constexpr uint32_t kRegisterState = 0x8DC320;
constexpr uint32_t kRegisterStackLimit = 0x8BF600;
// Must stay a power of two, so that it divides 2^32 and the slot index runs on without a jump when
// poscallCount wraps.
constexpr uint32_t kPoscallRing = 128;

// One cached answer per switch, passed by address to hook_SwitchPresent. Traces behind the same
// switch share a slot: corruptionTrace serves buffer growth and table stores, callframeTrace the
// three call and return traces.
HookSwitchAnswer corruptionTrace = -1, callframeTrace = -1, checkcodeTrace = -1,
                 symbexecTrace = -1, errorTrace = -1, poscallTrace = -1, precallTrace = -1,
                 registerTrace = -1, lexTrace = -1;
// Line counters for hook_TakeSample. Each output kind has its own, so a frequent one such as the
// lexer's next-token line cannot use up the allowance of another.
uint32_t concatLines = 0, errorLines = 0, registerLines = 0;
uint32_t nextLines = 0, matchLines = 0, prefixLines = 0, statementLines = 0, stateChangeLines = 0;
// The Lua state followed by the callframe trace, from a matching stage 0 until stage 4; 0 means
// that none is being followed.
uint32_t callframeState = 0;

// One ring entry. It is filled by a brace list in declaration order, so a field moved here must
// also move in hook_LuaPoscallInvalidTrace.
struct PoscallRecord {
  uint32_t site, state, wanted, first, top, base, callInfo, callInfoBase, callInfoState;
};
PoscallRecord poscallRing[kPoscallRing];
// Counts all records taken, not the slots in use. The next slot is this modulo kPoscallRing.
uint32_t poscallCount = 0;

// lexState and lexLexer hold the pair last seen at 0x1E39D0; lexFrom is the previously probed
// function.
uint32_t lexState = 0, lexLexer = 0, lexFrom = 0;

// For addresses that have not been checked. The direct guest_ReadU32 calls in this file each sit
// behind a Valid test instead.
uint32_t Word(uint32_t address) {
  return hook_ReadGuestWord(address);
}

bool Valid(uint32_t address, uint32_t bytes) {
  return guest_IsPointerRange(address, bytes);
}

// A guest string object's text, at most `limit` characters, unprintable bytes as '.'; "<invalid>"
// for a string outside guest RAM. "..." marks a cut text.
void PrintString(uint32_t string, uint32_t limit) {
  // The length word lies inside this 16-byte header, so the header has to be checked before the
  // length can be read.
  if (!Valid(string, kStringCharacters)) {
    std::fputs("<invalid>", stderr);
    return;
  }
  const uint32_t length = guest_ReadU32(string + kStringLength);
  const uint32_t shown = length < limit ? length : limit;
  // Only the part to be shown is checked, so a damaged, huge length still prints its first
  // characters. With a limit of 96 and a length of 200, 96 bytes are checked and printed, then
  // "...".
  if (!Valid(string + kStringCharacters, shown)) {
    std::fputs("<invalid>", stderr);
    return;
  }
  for (uint32_t i = 0; i < shown; ++i) {
    const unsigned char c = *guest_HostAddress(string + kStringCharacters + i);
    std::fputc(c >= 32 && c <= 126 ? c : '.', stderr);
  }
  if (length > limit) std::fputs("...", stderr);
}

// A Lua value: its type and value words, and a string's text.
void PrintValue(const char* label, uint32_t value, uint32_t textLimit) {
  if (!Valid(value, kValueBytes)) {
    std::fprintf(stderr, " %s=-", label);
    return;
  }
  const uint32_t type = guest_ReadU32(value);
  const uint32_t word = guest_ReadU32(value + kValueWord);
  std::fprintf(stderr, " %s=%u:%08X", label, type, word);
  // A text limit of 0 asks for the type and word alone. For a string the word is the address of
  // the string object.
  if (type == kTypeString && textLimit != 0) {
    std::fputs(" \"", stderr);
    PrintString(word, textLimit);
    std::fputc('"', stderr);
  }
}

// Takes an unchecked state and prints dashes in place of the three words, so callers can continue
// the line either way.
void PrintStateWords(uint32_t state) {
  if (!Valid(state, kStateExtent)) {
    std::fputs(" top=- base=- ci=-", stderr);
    return;
  }
  std::fprintf(stderr, " top=%08X base=%08X ci=%08X", guest_ReadU32(state + kStateTop),
               guest_ReadU32(state + kStateBase), guest_ReadU32(state + kStateCallInfo));
}

// Appends to a line already begun; the caller finishes it with EndLine.
void PrintRegisters() {
  const GuestContext& c = guest_Context;
  std::fprintf(stderr, " eax=%08X ebx=%08X ecx=%08X edx=%08X esi=%08X edi=%08X ebp=%08X esp=%08X",
               c.eax, c.ebx, c.ecx, c.edx, c.esi, c.edi, c.ebp, c.esp);
}

// The flush gets the finished line out even if the process stops soon afterwards.
void EndLine() {
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

// The newest `count` entered guest functions, newest first, one per line.
void PrintRecentFunctions(const char* format, uint32_t count) {
  const GuestContext& c = guest_Context;
  // The count keeps growing past the 64 slots of the ring, so it is clamped to the number of
  // entries that can still be read.
  const uint32_t stored = c.recentFunctionCount < 64 ? c.recentFunctionCount : 64;
  const uint32_t shown = count < stored ? count : stored;
  for (uint32_t i = 1; i <= shown; ++i) {
    // The format must take an unsigned index and then an address. With 70 functions entered, i = 1
    // reads slot 69 % 64 = 5, the newest, and i = 7 reads slot 63.
    std::fprintf(stderr, format, i, c.recentFunctions[(c.recentFunctionCount - i) % 64]);
  }
}

// The line size at offset 48 is the highest field read, so checking 52 bytes covers them all. The
// source name is itself a string object, which PrintString checks separately.
void PrintPrototype(uint32_t prototype) {
  if (!Valid(prototype, kPrototypeLineSize + 4)) {
    std::fputs(" invalid-proto", stderr);
    return;
  }
  std::fprintf(stderr, " code=%08X code_size=%u lines=%08X line_size=%u source=%08X ",
               guest_ReadU32(prototype + kPrototypeCode),
               guest_ReadU32(prototype + kPrototypeCodeSize),
               guest_ReadU32(prototype + kPrototypeLines),
               guest_ReadU32(prototype + kPrototypeLineSize),
               guest_ReadU32(prototype + kPrototypeSource));
  PrintString(guest_ReadU32(prototype + kPrototypeSource), 96);
}

// For zero-terminated text, unlike the counted strings of PrintString. Each byte's address is
// checked anew, so text that runs to the end of guest RAM stops there; a cut at the limit is not
// marked.
void PrintGuestText(uint32_t text, uint32_t limit) {
  if (!Valid(text, 1)) {
    std::fputs("<invalid>", stderr);
    return;
  }
  for (uint32_t i = 0; i < limit && Valid(text + i, 1); ++i) {
    const unsigned char c = *guest_HostAddress(text + i);
    if (c == 0) break;
    std::fputc(c >= 32 && c <= 126 ? c : '.', stderr);
  }
}

}  // namespace

// Reports only growth requests of 0x100000 or more, followed by the 20 newest guest functions to
// show what led there. The buffer's words are data at 0, capacity at 4 and current size at 8.
void hook_LuaBufferGrowTrace(uint32_t buffer, uint32_t desired) {
  if (!hook_SwitchPresent("KESTRION_TRACE_LUA_CORRUPTION", &corruptionTrace) ||
      desired < 0x100000) {
    return;
  }
  std::fprintf(stderr, "[LUA-BUFFER-GROW] buffer=%08X data=%08X capacity=%u desired=%u current=%u\n",
               buffer, Word(buffer), Word(buffer + 4), desired, Word(buffer + 8));
  PrintRecentFunctions("  lua-grow-recent[-%u]=%08X\n", 20);
  std::fflush(stderr);
}

// Stage 0 picks a call to follow by its closure; later stages are printed only for the state
// picked there, and stage 4 ends the following. Stages must therefore arrive with 0 first and 4
// last.
void hook_LuaCallframeTrace(uint32_t stage, uint32_t state, uint32_t function) {
  if (!hook_SwitchPresent("KESTRION_TRACE_LUA_CALLFRAMES", &callframeTrace)) return;
  const uint32_t closure = Word(function + kValueWord);
  if (stage == 0) {
    // The range check must come first, because the flag byte is then read straight through a host
    // pointer.
    const bool cFunction = Valid(closure, kClosureTarget + 4) &&
                           *guest_HostAddress(closure + kClosureCFunction) != 0 &&
                           guest_ReadU32(closure + kClosureTarget) == kCallframeTarget;
    if (!cFunction) return;
    // Another matching stage 0 before stage 4 replaces the state being followed.
    callframeState = state;
  } else if (callframeState == 0 || state != callframeState) {
    return;
  }
  const uint32_t callInfo = Word(state + kStateCallInfo);
  std::fprintf(stderr, "[LUA-CALLFRAME] stage=%u L=%08X", stage, state);
  PrintStateWords(state);
  // prev_ci is plain arithmetic, one record below the current one; nothing is read from that
  // address.
  std::fprintf(stderr, " prev_ci=%08X func=%08X closure=%08X", callInfo - kCallInfoBytes, function,
               closure);
  EndLine();
  if (stage == 4) callframeState = 0;
}

// Silent when esp ends exactly 4 above the saved value, the size of a popped return address. With
// savedEsp 0x1000, esp 0x1004 prints nothing and esp 0x1000 prints delta=-4.
void hook_LuaCclosureReturnTrace(uint32_t state, uint32_t savedEsp) {
  if (!hook_SwitchPresent("KESTRION_TRACE_LUA_CALLFRAMES", &callframeTrace) ||
      guest_Context.esp == savedEsp + 4) {
    return;
  }
  std::fprintf(stderr, "[LUA-CCLOSURE-RETURN] L=%08X saved_esp=%08X esp=%08X delta=%d", state,
               savedEsp, guest_Context.esp,
               static_cast<int32_t>(guest_Context.esp - (savedEsp + 4)));
  PrintRegisters();
  EndLine();
}

// Prints only when the state's stack pointer differs from the one saved before the call, that is,
// when the stack has moved. The delta is signed: from 0x2000 to 0x1800 gives -2048.
void hook_LuaPrecallReturnTrace(uint32_t state, uint32_t savedStack, uint32_t restored) {
  if (!hook_SwitchPresent("KESTRION_TRACE_LUA_CALLFRAMES", &callframeTrace)) return;
  const uint32_t stack = Word(state + kStateStack);
  if (stack == savedStack) return;
  std::fprintf(stderr, "[LUA-PRECALL-RETURN] L=%08X saved_stack=%08X stack=%08X delta=%d restored=%08X",
               state, savedStack, stack, static_cast<int32_t>(stack - savedStack), restored);
  PrintRegisters();
  EndLine();
}

void hook_LuaCheckcodeTrace(uint32_t caller, uint32_t prototype) {
  if (!hook_SwitchPresent("KESTRION_TRACE_LUA_CHECKCODE", &checkcodeTrace)) return;
  std::fprintf(stderr, "[LUA-CHECKCODE] caller=%08X proto=%08X", caller, prototype);
  PrintPrototype(prototype);
  EndLine();
}

// The register is printed signed, so 0xFFFFFFFF shows as -1, while lastPc stays unsigned.
void hook_LuaSymbexecTrace(uint32_t caller, uint32_t prototype, uint32_t lastPc, uint32_t reg) {
  if (!hook_SwitchPresent("KESTRION_TRACE_LUA_SYMBEXEC", &symbexecTrace)) return;
  std::fprintf(stderr, "[LUA-SYMBEXEC] caller=%08X proto=%08X lastpc=%u reg=%d", caller, prototype,
               lastPc, static_cast<int32_t>(reg));
  PrintPrototype(prototype);
  EndLine();
}

void hook_LuaConcatErrorTrace(uint32_t first, uint32_t second) {
  // The switch is tested before the sample is taken, so calls made with the trace off do not use
  // up the 32 lines.
  if (!hook_SwitchPresent("KESTRION_TRACE_LUA_ERROR", &errorTrace) ||
      !hook_TakeSample(&concatLines, 32)) {
    return;
  }
  std::fputs("[LUA CONCAT ERROR]", stderr);
  PrintValue("first", first, 0);
  PrintValue("second", second, 0);
  EndLine();
}

// Prints the value on top of the stack, the recent guest functions, up to 24 call records from the
// newest down, then up to 24 stack values. An unreadable state ends the report after its first
// line.
void hook_LuaErrorTrace(uint32_t site, uint32_t state, uint32_t errorCode) {
  if (!hook_SwitchPresent("KESTRION_TRACE_LUA_ERROR", &errorTrace) ||
      !hook_TakeSample(&errorLines, 16)) {
    return;
  }
  std::fprintf(stderr, "[LUA ERROR] site=%08X L=%08X", site, state);
  // The error code is printed for this one site only.
  if (site == 0x1DE930) std::fprintf(stderr, " code=%u", errorCode);
  if (!Valid(state, kStateExtent)) {
    std::fputs(" <invalid>", stderr);
    EndLine();
    return;
  }
  const uint32_t top = guest_ReadU32(state + kStateTop);
  std::fprintf(stderr, " top=%08X errorjmp=%08X errfunc=%08X", top,
               guest_ReadU32(state + kStateErrorJump), guest_ReadU32(state + kStateErrorHandler));
  // top points one cell past the last value, so the error value is the cell just below it.
  PrintValue("error", top - kValueBytes, 512);
  EndLine();
  std::fputs("[LUA ERROR RECENT]", stderr);
  const GuestContext& c = guest_Context;
  const uint32_t stored = c.recentFunctionCount < 64 ? c.recentFunctionCount : 64;
  for (uint32_t i = 1; i <= stored && i <= 96; ++i) {
    std::fprintf(stderr, " %08X", c.recentFunctions[(c.recentFunctionCount - i) % 64]);
  }
  EndLine();
  const uint32_t callInfo = guest_ReadU32(state + kStateCallInfo);
  const uint32_t callInfoBase = guest_ReadU32(state + kStateCallInfoBase);
  uint32_t shown = 0;
  // Walks from the current record down to the base record, and stops early at 24 records or at the
  // first unreadable one.
  for (uint32_t ci = callInfo; shown < 24 && ci >= callInfoBase && Valid(ci, kCallInfoBytes);
       ci -= kCallInfoBytes, ++shown) {
    const uint32_t base = guest_ReadU32(ci);
    // The called function occupies the cell just below the frame's base, so its closure word is at
    // base - 8.
    const uint32_t closure = Word(base - kValueBytes + kValueWord);
    const uint32_t prototype = Word(closure + kClosureTarget);
    const uint32_t savedPc = guest_ReadU32(ci + 12);
    const uint32_t code = Word(prototype + kPrototypeCode);
    // Turns the saved instruction address into an index of 4-byte instructions: code 0x1000 and
    // savedPc 0x100C give 3. An address below the code gives 0 rather than a huge wrapped number.
    const uint32_t pc = savedPc >= code ? (savedPc - code) / 4 : 0;
    // The opcode is the low six bits of the instruction word just before the saved address.
    std::fprintf(stderr, "[LUA ERROR CALLINFO] ci=%08X base=%08X proto=%08X pc=%u opcode=%u line=%u ",
                 ci, base, prototype, pc, Word(savedPc - 4) & 0x3F,
                 Word(Word(prototype + kPrototypeLines) + 4 * pc));
    PrintString(Word(prototype + kPrototypeSource), 96);
    EndLine();
    // Subtracting from a smaller address would wrap to a huge one that still passes the comparison
    // with callInfoBase.
    if (ci < kCallInfoBytes) break;
  }
  const uint32_t stack = guest_ReadU32(state + kStateStack);
  // Stops at the bottom of the stack: with top at stack + 48, three values are printed. Entry -1
  // is the error value again, here with a shorter text limit.
  for (uint32_t i = 1; i <= 24 && top >= stack + kValueBytes * i; ++i) {
    std::fprintf(stderr, "[LUA ERROR STACK] -%u", i);
    PrintValue("v", top - kValueBytes * i, 160);
    EndLine();
  }
}

void hook_LuaTypeErrorTrace(uint32_t object, uint32_t operation, uint32_t state) {
  if (!hook_SwitchPresent("KESTRION_TRACE_LUA_ERROR", &errorTrace)) return;
  const uint32_t callInfo = Word(state + kStateCallInfo);
  // The first word of a call record is the frame's base, and the function's cell is the one below
  // it.
  const uint32_t function = Word(callInfo) - kValueBytes;
  std::fprintf(stderr, "[LUA-TYPEERROR] object=%08X type=%u op=", object, Word(object));
  PrintGuestText(operation, 64);
  std::fprintf(stderr, " L=%08X ci=%08X func=%08X closure=%08X", state, callInfo, function,
               Word(function + kValueWord));
  EndLine();
  // The dump tests its own switch, so the ring appears here only when both the error and the
  // poscall switches are present.
  hook_LuaPoscallRingDump();
}

// Records every call in the ring while its switch is on, good states included, so that a later
// dump shows the history. A line is printed at once only when the state or its call record cannot
// be read.
void hook_LuaPoscallInvalidTrace(uint32_t site, uint32_t state, uint32_t wanted, uint32_t first) {
  if (!hook_SwitchPresent("KESTRION_TRACE_LUA_POSCALL_SITES", &poscallTrace)) return;
  const bool stateValid = Valid(state, kStateExtent);
  const uint32_t callInfo = stateValid ? guest_ReadU32(state + kStateCallInfo) : 0;
  PoscallRecord& r = poscallRing[poscallCount++ % kPoscallRing];
  // Words that cannot be read are stored as 0. The last one is the word at offset 8 of the call
  // record.
  r = {site, state, wanted, first, stateValid ? guest_ReadU32(state + kStateTop) : 0,
       stateValid ? guest_ReadU32(state + kStateBase) : 0, callInfo,
       stateValid ? guest_ReadU32(state + kStateCallInfoBase) : 0,
       Valid(callInfo, kCallInfoBytes) ? guest_ReadU32(callInfo + 8) : 0};
  if (stateValid && Valid(callInfo, kCallInfoBytes)) return;
  // INVALID means that the state itself is unreadable; CORRUPT means that the state can be read
  // but its call record pointer cannot be followed.
  std::fprintf(stderr, "%s site=%08X L=%08X ci=%08X wanted=%d first=%08X\n",
               stateValid ? "[LUA-POSCALL-CORRUPT]" : "[LUA-POSCALL-INVALID]", site, state,
               callInfo, static_cast<int32_t>(wanted), first);
  std::fflush(stderr);
}

// Prints the ring oldest first and leaves it unchanged, so a second dump repeats the entries still
// held.
void hook_LuaPoscallRingDump() {
  if (!hook_SwitchPresent("KESTRION_TRACE_LUA_POSCALL_SITES", &poscallTrace)) return;
  const uint32_t stored = poscallCount < kPoscallRing ? poscallCount : kPoscallRing;
  std::fprintf(stderr, "[LUA-POSCALL-RING] count=%u\n", poscallCount);
  for (uint32_t i = 0; i < stored; ++i) {
    // After 130 records the ring holds 128, so i = 0 reads slot 2, the oldest, and i = 127 reads
    // slot 129 % 128 = 1, the newest.
    const PoscallRecord& r = poscallRing[(poscallCount - stored + i) % kPoscallRing];
    std::fprintf(stderr,
                 "  [P%03u] site=%08X L=%08X wanted=%d first=%08X top=%08X base=%08X ci=%08X "
                 "ci_base=%08X ci_state=%08X\n",
                 i, r.site, r.state, static_cast<int32_t>(r.wanted), r.first, r.top, r.base,
                 r.callInfo, r.callInfoBase, r.callInfoState);
  }
  std::fflush(stderr);
}

void hook_LuaPoscallRingDumpAtExit() {
  hook_LuaPoscallRingDump();
}

void hook_LuaSettableTrace(uint32_t target, uint32_t key, uint32_t value, uint32_t tagMethod) {
  if (!hook_SwitchPresent("KESTRION_TRACE_LUA_CORRUPTION", &corruptionTrace)) return;
  std::fputs("[LUA-SETTABLE]", stderr);
  PrintValue("target", target, 0);
  // The payload word is an object's address with a metatable field only when the target is a
  // table, so other types skip this read.
  if (Valid(target, kValueBytes) && guest_ReadU32(target) == kTypeTable) {
    std::fprintf(stderr, " metatable=%08X", Word(guest_ReadU32(target + kValueWord) + kTableMetatable));
  }
  std::fprintf(stderr, " tm=%08X", tagMethod);
  // Only the key gets its text printed, which names the field being stored; target and value show
  // type and word.
  PrintValue("key", key, 80);
  PrintValue("value", value, 0);
  EndLine();
}

// Follows one fixed state, and that comparison comes first so other states skip the switch lookup.
// In the output, value= is the type word of the function's cell.
void hook_LuaVmPrecallTrace(uint32_t stage, uint32_t state, uint32_t function, uint32_t savedValue) {
  if (state != kPrecallState ||
      !hook_SwitchPresent("KESTRION_TRACE_LUA_VM_PRECALL", &precallTrace)) {
    return;
  }
  const uint32_t closure = Word(function + kValueWord);
  std::fprintf(stderr,
               "[LUA-VM-PRECALL] stage=%u func=%08X closure=%08X target=%08X value=%08X "
               "stack=%08X saved=%08X",
               stage, function, closure, Word(closure + kClosureTarget), Word(function),
               Word(state + kStateStack), savedValue);
  PrintStateWords(state);
  EndLine();
}

void hook_LuaVmRegisterTrace(uint32_t tag, uint32_t state, uint32_t instruction,
                             uint32_t destination) {
  // The sample is taken last, so the 512 lines are spent only on calls that pass the state, stack
  // and switch tests.
  if (state != kRegisterState || guest_Context.esp >= kRegisterStackLimit ||
      !hook_SwitchPresent("KESTRION_TRACE_LUA_VM_REGISTERS", &registerTrace) ||
      !hook_TakeSample(&registerLines, 512)) {
    return;
  }
  // The four L= words are top, base, call record and stack, in that order.
  std::fprintf(stderr, "[LUA VM REG] tag=%u ins=%08X ra=%08X L=%08X,%08X,%08X,%08X", tag,
               instruction, destination, Word(state + kStateTop), Word(state + kStateBase),
               Word(state + kStateCallInfo), Word(state + kStateStack));
  const uint32_t esp = guest_Context.esp;
  std::fputs(" stack=", stderr);
  for (uint32_t i = 0; i < 4; ++i) {
    std::fprintf(stderr, i == 0 ? "%08X" : ",%08X", Word(esp + 4 * i));
  }
  EndLine();
}

// ---- The lexer trace of the post-Lua probe ----

void hook_LuaLexTrace(uint32_t functionAddress) {
  if (!hook_SwitchPresent("KESTRION_TRACE_LUA_LEX", &lexTrace)) return;
  // from= is the function probed just before this one, not necessarily its caller. It is updated
  // ahead of the switch, so addresses without a case count too.
  const uint32_t from = lexFrom;
  lexFrom = functionAddress;
  const uint32_t esp = guest_Context.esp;
  // Read at function entry: the word at esp is the return address and the stack arguments start 4
  // bytes above it.
  const uint32_t argument1 = Word(esp + 4), argument2 = Word(esp + 8), argument3 = Word(esp + 12);
  switch (functionAddress) {
    case 0x1DC520: {
      const uint32_t text = argument2, size = argument3;
      std::fprintf(stderr, "[LUA BUFFER] from=%08X buffer=%08X size=%u name=", from, text, size);
      PrintGuestText(Word(esp + 16), 96);
      std::fputc('\n', stderr);
      // The buffer goes out as raw bytes without replacing unprintable ones, so the whole size
      // must be readable first. Otherwise only the header line and an empty one appear.
      if (Valid(text, size)) {
        std::fwrite(guest_HostAddress(text), 1, size, stderr);
        std::fputs("\n[LUA BUFFER TAIL] ", stderr);
        // Repeats the end of the buffer: a size of 2000 prints from offset 1488, and anything up
        // to 512 bytes is printed whole a second time.
        const uint32_t tail = size < 512 ? size : 512;
        std::fwrite(guest_HostAddress(text + size - tail), 1, tail, stderr);
      }
      EndLine();
      break;
    }
    case 0x1DD610: hook_Report("[LUA LIGHT] lua_load from=%08X L=%08X\n", from, argument1); break;
    case 0x1DE970: hook_Report("[LUA LIGHT] rawprotected from=%08X L=%08X\n", from, argument1); break;
    case 0x1DF2F0: hook_Report("[LUA LIGHT] f_parser from=%08X L=%08X\n", from, argument1); break;
    case 0x1DF380:
      hook_Report("[LUA LIGHT] protectedparser from=%08X L=%08X\n", from, argument1);
      break;
    case 0x1E3800:
      // Ordinary allocator calls stay silent; only an unreadable block or an old or new size of
      // 0x1000000 or more is reported.
      if (!Valid(argument1, 1) || argument2 >= 0x1000000 || argument3 >= 0x1000000) {
        hook_Report("[LUA ALLOC BADARGS] from=%08X block=%08X old=%u new=%u\n", from, argument1,
                    argument2, argument3);
      }
      break;
    case 0x1E39D0:
      // Remembered for the owner check after the switch, which compares later calls against this
      // pair.
      lexState = argument1;
      lexLexer = argument2;
      hook_Report("[LUA LIGHT] setinput from=%08X L=%08X ls=%08X\n", from, argument1, argument2);
      break;
    case 0x1E3E90:
      std::fprintf(stderr, "[LUA LIGHT] error from=%08X ls=%08X msg=", from, argument1);
      PrintGuestText(argument2, 200);
      EndLine();
      break;
    case 0x1E4F20:
      if (hook_TakeSample(&nextLines, 1024)) hook_Report("[LUA NEXT] from=%08X ls=%08X\n", from, argument1);
      break;
    case 0x1E4F70:
      if (hook_TakeSample(&matchLines, 256)) {
        hook_Report("[LUA MATCH] from=%08X ls=%08X token=%d\n", from, argument1,
                    static_cast<int32_t>(argument2));
      }
      break;
    case 0x1E6030:
      if (hook_TakeSample(&prefixLines, 256)) hook_Report("[LUA PREFIX] from=%08X ls=%08X\n", from, argument1);
      break;
    case 0x1E7B60:
      if (hook_TakeSample(&statementLines, 256)) {
        hook_Report("[LUA STMT] dispatch from=%08X ls=%08X\n", from, argument1);
      }
      break;
    case 0x1E7C90:
      // Only blocks entered with one of these two token numbers are reported.
      if (argument2 == 262 || argument2 == 287) {
        hook_Report("[LUA BLOCK] enter from=%08X ls=%08X token=%u\n", from, argument1, argument2);
      }
      break;
    case 0x1E7D70: hook_Report("[LUA LIGHT] parser from=%08X L=%08X\n", from, argument1); break;
    default: break;
  }
  // Runs on each traced call, whatever its case, and compares the lexer's owner word with the
  // state remembered for it. A mismatch shows up again on later calls while it lasts, hence the
  // cap of 16.
  if (Valid(lexLexer, kLexerOwner + 4) && guest_ReadU32(lexLexer + kLexerOwner) != lexState &&
      hook_TakeSample(&stateChangeLines, 16)) {
    std::fprintf(stderr, "[LUA LIGHT] L changed before %08X: L=%08X ls=%08X owner=%08X",
                 functionAddress, lexState, lexLexer, guest_ReadU32(lexLexer + kLexerOwner));
    PrintRegisters();
    EndLine();
  }
}

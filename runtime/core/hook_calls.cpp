// The calls the core makes into the guest-site hooks, through the table the start-up installs,
// and the prologue's watch flags. Every slot holds a routine at all times: the empty ones below
// until the hooks are installed.
#include "runtime/core/core.h"

GuestEntryWatchFlags guest_EntryWatchArmed{};

namespace {

void NoEntry(uint32_t) {}
void NoReport() {}
void NoCallTrace(uint32_t, const char*, uint32_t, uint32_t, uint32_t, uint32_t) {}
void NoLuaError(uint32_t, uint32_t, uint32_t) {}

constexpr GuestHookCalls kEmptyHookCalls{
    NoEntry,     NoEntry,     NoEntry,    NoEntry,  NoEntry,  NoEntry, NoEntry,
    NoReport,    NoCallTrace, NoCallTrace, NoLuaError, NoReport, NoReport};

// A null slot of an installed table keeps the empty routine.
template <typename Slot>
void Take(Slot* slot, Slot wanted, Slot empty) {
  *slot = wanted != nullptr ? wanted : empty;
}

}  // namespace

GuestHookCalls guest_HookCalls = kEmptyHookCalls;

void guest_SetHookCalls(const GuestHookCalls* calls) {
  const GuestHookCalls& from = calls != nullptr ? *calls : kEmptyHookCalls;
  const GuestHookCalls& e = kEmptyHookCalls;
  GuestHookCalls& to = guest_HookCalls;
  Take(&to.notificationOwnerWatch, from.notificationOwnerWatch, e.notificationOwnerWatch);
  Take(&to.collisionPollWatch, from.collisionPollWatch, e.collisionPollWatch);
  Take(&to.targetListWatch, from.targetListWatch, e.targetListWatch);
  Take(&to.particleListWatch, from.particleListWatch, e.particleListWatch);
  Take(&to.stackCollapseReport, from.stackCollapseReport, e.stackCollapseReport);
  Take(&to.guestWatchEntry, from.guestWatchEntry, e.guestWatchEntry);
  Take(&to.frontendPostLuaProbe, from.frontendPostLuaProbe, e.frontendPostLuaProbe);
  Take(&to.frontendPostLuaDump, from.frontendPostLuaDump, e.frontendPostLuaDump);
  Take(&to.indirectCallTrace, from.indirectCallTrace, e.indirectCallTrace);
  Take(&to.icallStackCollapseReport, from.icallStackCollapseReport, e.icallStackCollapseReport);
  Take(&to.luaErrorReport, from.luaErrorReport, e.luaErrorReport);
  Take(&to.luaPoscallRingDumpAtExit, from.luaPoscallRingDumpAtExit, e.luaPoscallRingDumpAtExit);
  Take(&to.noOp, from.noOp, e.noOp);
}

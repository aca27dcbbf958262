// The gameplay-state and call-integrity observers: the event history (preview log, once), the
// temporary-array register stacks, the faction, PDA and survivor traces and the teardown caps.
// Their rings, windows and caps live for the process, so each case runs in a child.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "runtime/hooks/hooks_internal.h"
#include "runtime/hooks/report_text.h"
#include "tests/bench/testbench.h"
#include "tests/fixtures/guest_memory.h"
#include "tests/fixtures/preview_log_drain.h"
#include "tests/hooks/neighbour_doubles.h"
#include "tests/hooks/watch_helpers.h"

namespace {

using kvtest::Count;

uint64_t fakeNow = 100000;
// Serves both the preview log and the hooks, so time stands still until a case adds to fakeNow,
// and a test can put its calls inside or outside a time window exactly.
uint64_t FakeClock() {
  return fakeNow;
}

void WriteText(const kvtest::GuestMemory& memory, uint32_t address, const char* text) {
  // The + 1 writes the closing zero too, so the name read back ends with the text whatever the
  // guest memory held before.
  memory.Write(address, text, static_cast<uint32_t>(std::strlen(text) + 1));
}

// The preview-log traces: a bad event return reported once, 34 faction events in one second and
// one after it, and the PDA intel of a suit with cards 0 (killed) and 9 (captured).
KV_CHILD_CASE(HookPreviewTraces) {
  kvtest::GuestMemory memory;
  if (!host_PreviewLogStart(L"preview")) return 3;
  host_SetPreviewLogClock(&FakeClock);
  hook_SetClock(&FakeClock);
  // The dispatch loop calling the handler: node 0x600000 -> next 0x600100, object 0x610000.
  memory.WriteU32(0x600000, 0x600100);
  memory.WriteU32(0x600008, 0x610000);
  memory.WriteU32(0x610000 + 20, 7);
  WriteText(memory, 0x610000 + 56, "OnTriggerEnter");
  // ESI, EDI and ESP are set to the values that the first trace call passes as its last three
  // arguments, so that return counts as intact.
  guest_Context.esi = 0x600000;
  guest_Context.edi = 0x11;
  guest_Context.esp = 0x8BFF00;
  hook_EventAbiTrace(0x111D90, 0x1113A0, 0x8BFF00, 0x600000, 0x11);  // intact
  guest_Context.esi = 0x620000;  // the handler came back with ESI changed
  hook_EventAbiTrace(0x111D90, 0x1113A0, 0x8BFF00, 0x600000, 0x11);
  // Two seconds on, the same bad return must still stay out of the log: the report comes once, not
  // once per time window.
  fakeNow += 2000;
  hook_EventAbiTrace(0x111D90, 0x1113A0, 0x8BFF00, 0x600000, 0x11);  // in the ring only
  char history[12288];
  const uint32_t length = hook_EventHistoryText(history, sizeof history);
  if (length == 0 || std::string(history, length).find("callback=OnTriggerEnter") ==
                         std::string::npos) {
    return 10;
  }
  // Faction events.
  const uint32_t event = 0x630000;
  WriteText(memory, event + 56, "AsideFadeIn");
  WriteText(memory, 0x640000 + 56, "AsideFadeInX");  // only begins like a listed name
  // All 34 calls fall on one clock value, so 32 are logged and 2 are dropped. The drop count comes
  // out with the event one second later, as dropped=2.
  for (uint32_t i = 0; i < 34; ++i) hook_FactionEventTrace(3, event);
  // Only the final X separates this name from a listed one. The event must be neither logged nor
  // added to the dropped count, which stays at 34 - 32 = 2.
  hook_FactionEventTrace(3, 0x640000);
  fakeNow += 1000;
  hook_FactionEventTrace(1, event);
  // PDA intel: suit 1 of the campaign record, cards 0 killed and 9 captured, card 9 shown.
  const uint32_t view = 0x650000, campaign = 0x660000;
  memory.WriteU32(view + 36, campaign);
  memory.WriteU32(view + 408, 1);
  // Suit 1 begins 520 bytes into the card records, the room of 13 records of 40 bytes. Card 9 is
  // therefore at cards + 360, with its shown byte at +0 and its state word at +4.
  const uint32_t cards = campaign + 56136 + 520;
  memory.WriteU32(cards + 4, 2);
  memory.WriteU32(cards + 40 * 9 + 4, 3);
  *memory.At(cards + 40 * 9) = 1;
  fakeNow += 2000;
  hook_PdaIntelLog(view, 2);
  // With 4 in the suit word the second call adds no line, which leaves the single pda-intel line
  // that the parent counts.
  memory.WriteU32(view + 408, 4);
  hook_PdaIntelLog(view, 3);
  fakeNow += 2000;
  // Both users of the fake clock let go of it before the log is stopped; the parent reads the file
  // only after this child has exited.
  host_SetPreviewLogClock(nullptr);
  hook_SetClock(nullptr);
  kvtest::StopPreviewLogWhenWritten(L"preview");
  return 0;
}

TEST(HookGameplayState, PreviewLogTraces) {
  kvtest::TempFolder folder;
  // The child works inside the temporary folder, so the relative "preview" folder it logs to is
  // the one read back below.
  const kvtest::ChildResult child = kvtest::RunChild(
      "HookPreviewTraces", {{"KESTRION_DISABLE_PREVIEW_LOGS", std::nullopt}}, folder.Path());
  ASSERT_EQ(child.exitCode, 0u) << child.standardError;
  const std::string log = kvtest::PreviewLogText(folder.Join(L"preview").c_str());
  EXPECT_EQ(Count(log, "EVENT-LIST-INVALID"), 1u) << log;
  // Only the node differs from what came back: the stack pointer and EDI pairs are equal. The
  // history stands at 2 because the third call was made after this report.
  EXPECT_NE(log.find("node=00600000 returned=00620000 next=00600100 object=00610000 "
                     "sp=008BFF00/008BFF00 edi=00000011/00000011 last=00000000 history=2"),
            std::string::npos)
      << log;
  EXPECT_EQ(Count(log, "phase=registered event=00630000"), 32u) << log;
  EXPECT_EQ(Count(log, "event=00640000"), 0u);
  EXPECT_NE(log.find("phase=dispatch-setup event=00630000 id=0 type=0 lua=00000000 "
                     "callback=AsideFadeIn data=00000000,00000000,00000000,00000000 active=0 "
                     "free=0 high_water=0 to_player=0,0,0,0,0,0,0,0 dropped=2"),
            std::string::npos)
      << log;
  EXPECT_EQ(Count(log, "pda-intel"), 1u) << log;
  // The masks hold one bit per card: card 9 is 0x0200 and card 0 is 0x0001. Captured and killed
  // together give 0x0201, and without the shown 0x0200 the pending 0x0001 is left.
  EXPECT_NE(log.find("stage=award suit=1 displayed=0 target=0 earned=32 captured=0200 "
                     "killed=0001 shown=0200 pending=0001 timer=0 animating=0 rank=0"),
            std::string::npos)
      << log;
}

KV_CHILD_CASE(HookTempArrays) {
  kvtest::GuestMemory memory;
  guest_Context.ebx = 1;
  guest_Context.esi = 2;
  guest_Context.edi = 3;
  guest_Context.esp = 0x8BFF00;
  // Stage 42 pushes the current registers and stage 43 pops and compares them. The first pair
  // empties the stack again, so the failing pair is also reported at depth 0.
  hook_TempArrayTrace(42, 0, 0x230600, 0, 0x8BFF00);
  hook_TempArrayTrace(43, 0, 0x230600, 0, 0x8BFF00);  // same registers: no mismatch
  hook_TempArrayTrace(42, 0, 0x230600, 0, 0x8BFF00);
  // ESI changes between push and pop, from 2 to 9, while the other registers stay, so one mismatch
  // line must show exactly that pair as different.
  guest_Context.esi = 9;
  hook_TempArrayTrace(43, 0, 0x230600, 0, 0x8BFF00);
  hook_TempArrayTrace(6, 0x8BF7FC, 0, 0, 0);  // an object in the stack area: nothing
  // The two compared values are the bit patterns of -1.0f and 1.0f, which the trace reports as a
  // malformed compare.
  hook_TempArrayTrace(56, 0xBF800000, 0x3F800000, 0, 0x8BFF00);
  return 0;
}

TEST(HookGameplayState, TempArrayStacksPairPushesAndPops) {
  const kvtest::ChildResult child =
      kvtest::RunChild("HookTempArrays", {{"KESTRION_TRACE_TEMP_ARRAY", ""}});
  ASSERT_EQ(child.exitCode, 0u) << child.standardError;
  const std::string err = kvtest::PlainText(child.standardError);
  EXPECT_EQ(Count(err, "[TEMP-NONVOLATILE-MISMATCH]"), 1u) << err;
  EXPECT_NE(err.find("[TEMP-NONVOLATILE-MISMATCH] stage=43 target=00230600 depth=0 "
                     "ebx=00000001->00000001 esi=00000002->00000009 edi=00000003->00000003 "
                     "esp=008BFF00->008BFF00 current=00000000\n"),
            std::string::npos)
      << err;
  // Two pushes, two pops and the stage 56 call make five lines; the stage 6 call adds none.
  EXPECT_EQ(Count(err, "[TEMP-NESTED-CALL] "), 5u) << err;
  EXPECT_EQ(Count(err, "[TEMP-ARRAY] "), 0u) << err;
  EXPECT_NE(err.find("[TEMP-ARRAY-MALFORMED-COMPARE] left=BF800000 right=3F800000 "),
            std::string::npos);
  // This is the fifth nested-call line and still has n=1, so n does not number the lines of all
  // stages together. With nothing saved, delta is the whole of 0x8BFF00, or 9174784.
  EXPECT_NE(err.find("[TEMP-NESTED-CALL] n=1 stage=56 slot=8 target=3F800000 saved=00000000 "
                     "current=008BFF00 delta=9174784\n"),
            std::string::npos)
      << err;
}

KV_CHILD_CASE(HookSurvivorAndTeardown) {
  kvtest::GuestMemory memory;
  // The trace takes floats as raw 32-bit words. Passing 0.5f directly would convert it to 0, so
  // the bits are copied with memcpy.
  float half = 0.5f, hp = 40.0f;
  uint32_t halfBits, hpBits;
  std::memcpy(&halfBits, &half, 4);
  std::memcpy(&hpBits, &hp, 4);
  hook_SetClock(&FakeClock);
  hook_SurvivorStateTrace(1, 0x600000, 0, 0x610000, halfBits, hpBits, 2, 3);
  const SurvivorSnapshot s = hook_SurvivorSnapshot;
  if (s.valid != 1 || s.stage != 1 || s.ai != 0x600000 || s.ratio != 0.5f || s.lastHp != 40.0f ||
      s.state != 2 || s.survivor != 3 || s.tickMs != fakeNow) {
    // The parent also relies on this code: in the run with the trace switched off, 10 means that
    // no valid snapshot was taken.
    return 10;
  }
  hook_SurvivorStateTrace(2, 0x600000, 0, 0x610000, halfBits, hpBits, 2, 3);
  guest_Context.esp = 0x8BFF00;
  guest_Context.esi = 0x620000;
  // Only 8 of these 10 calls are written. The other site still gets its line afterwards, so the
  // cap belongs to a site and not to the whole trace.
  for (uint32_t i = 0; i < 10; ++i) hook_TeardownStackTrace(0x30E40, 0x8BFF00, 0x620000);
  hook_TeardownStackTrace(0x311A0, 0x8BFF04, 0x620000);
  return 0;
}

TEST(HookGameplayState, SurvivorSnapshotAndTeardownCaps) {
  const kvtest::ChildResult child = kvtest::RunChild(
      "HookSurvivorAndTeardown",
      {{"KESTRION_TRACE_SCREEN_FLASH", "1"}, {"KESTRION_TRACE_TEARDOWN_STACK", ""}});
  ASSERT_EQ(child.exitCode, 0u) << child.standardError;
  const std::vector<std::string> lines = kvtest::Lines(child.standardError);
  // One survivor line, eight capped lines of the first site and one of the second make 10. The
  // stage 1 call fills the snapshot but prints nothing, so sample=0 belongs to stage 2.
  ASSERT_EQ(lines.size(), 10u) << child.standardError;
  EXPECT_EQ(lines[0],
            "[SURVIVOR-STATE] sample=0 stage=2 ai=00600000 human=00000000 context=00610000 "
            "ratio=0.5 last_hp=40 state=00000002 survivor=00000003 time_rate=0");
  EXPECT_EQ(lines[9],
            "[TEARDOWN-STACK] site=000311A0 esp=008BFF00 expected=008BFF04 esi=00620000 "
            "expected_esi=00620000 ecx=00000000 eax=00000000 mismatch=1");
  // An empty screen-flash value leaves the survivor trace off: no snapshot, no line.
  const kvtest::ChildResult off =
      kvtest::RunChild("HookSurvivorAndTeardown", {{"KESTRION_TRACE_SCREEN_FLASH", ""}});
  EXPECT_EQ(off.exitCode, 10u);
}

}  // namespace

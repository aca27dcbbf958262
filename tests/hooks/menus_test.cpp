// The menu hooks over the game's drawing routines as stand-ins: the host pages' column width (a
// width routine that answers on the x87 stack and has a frame of its own), the controls page's
// prompts and the field-of-view slider, the load/save callback guard and the front-end menu
// switch with its recent-functions exit.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench/testbench.h"
#include "runtime/hooks/hooks_internal.h"
#include "runtime/hooks/trace_gates.h"
#include "runtime/input/input.h"
#include "runtime/options/options.h"
#include "tests/fixtures/guest_memory.h"
#include "tests/fixtures/module/fixture_module.h"
#include "tests/hooks/neighbour_doubles.h"

namespace {

constexpr uint32_t kMenu = 0x300000;
constexpr uint32_t kStack = 0x8BFF00;
// SetUp stores this at the guest address the hooks read it from; the expected row positions below
// add it to the row's top.
constexpr float kRowOffset = 3.5f;

uint32_t Bits(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, 4);
  return bits;
}

class MenuHookTest : public testing::Test {
 protected:
  // The recorded calls are global and would carry over from an earlier test, so they are cleared
  // here. ESP and ECX get known values so that a test can check that a hook gave them back.
  void SetUp() override {
    ASSERT_TRUE(memory_.Ready());
    fixture_MenuRoutines = FixtureMenuRoutines{};
    guest_Context.esp = kStack;
    guest_Context.ecx = 0xEC;
    const float offset = kRowOffset;
    memory_.Write(0x351F58, &offset, 4);
  }
  // The controls page is state of the process, not of the fixture; left open, it would change the
  // item texts and bindings seen by the next test.
  void TearDown() override { input_CloseControlsMenu(); }

  // Lays out the menu record: the item count at +60 and up to 16 ids from +64. A 17th id would
  // land on +128, the first row's fade start, so it is not written, while the count keeps its full
  // value for the tests of oversized pages.
  void WriteMenu(const std::vector<uint32_t>& ids) {
    memory_.WriteU32(kMenu + 60, static_cast<uint32_t>(ids.size()));
    for (size_t i = 0; i < ids.size() && i < 16; ++i) {
      memory_.WriteU32(kMenu + 64 + 4 * static_cast<uint32_t>(i), ids[i]);
    }
    // With timer, period and starts all zero the rows count as fully faded in: the prompt test
    // then expects alpha 0x80.
    SetFade(0.0f, 0.0f, 0.0f);
  }
  // Gives all 16 rows the same start. A row's progress is (timer - start) / period, so 1.5, 1 and
  // 1 mean half-way, and a timer below the start means not yet visible.
  void SetFade(float timer, float period, float start) {
    memory_.Write(kMenu + 196, &timer, 4);
    memory_.Write(kMenu + 200, &period, 4);
    for (uint32_t i = 0; i < 16; ++i) memory_.Write(kMenu + 128 + 4 * i, &start, 4);
  }
  // The width the page's texts ask for: each text at 10 units a character plus 77, plus 22 for a
  // row with a prompt, and never below the retail 245.
  static float ExpectedWidth(const std::vector<uint32_t>& ids) {
    // A 16-character text without a prompt asks for 237 and leaves the page at 245; 17 characters
    // ask for 247 and widen it. With a prompt, 15 characters are enough: 150 + 77 + 22 = 249.
    float width = 245.0f;
    for (uint32_t id : ids) {
      const char* text = input_ControlsMenuItemText(id);
      if (text == nullptr) text = options_MenuItemText(id);
      if (text == nullptr) continue;
      // Characters beyond the 120th add nothing, so one text asks for at most 1277, or 1299 with a
      // prompt.
      const size_t length = std::strlen(text) < 120 ? std::strlen(text) : 120;
      float w = 10.0f * static_cast<float>(length) + 77.0f;
      if (input_RebindItemBinding(id, nullptr, nullptr) != 0) w += 22.0f;
      if (w > width) width = w;
    }
    return width;
  }
  static std::vector<uint32_t> Items(uint32_t first, uint32_t count) {
    std::vector<uint32_t> ids;
    for (uint32_t i = 0; i < count; ++i) ids.push_back(first + i);
    return ids;
  }
  // The controls page on its rebind list, where action rows show their binding's prompt.
  static void OpenRebindList() {
    // The page has to be open before the confirm that leads on to its rebind list. TearDown closes
    // it again.
    input_OpenControlsMenu();
    input_ControlsMenuInput(5, kMenuKindConfirm, 1);
  }

  kvtest::GuestMemory memory_;
};

// Compares the hook's result with the same sum worked out from the live item texts, so a changed
// text needs no change here. The cases also pin which pages are measured at all.
TEST_F(MenuHookTest, ColumnWidthFitsTheWidestHostText) {
  struct Case {
    const char* name;
    std::vector<uint32_t> ids;
    bool hostPage;
  };
  // Sixteen items is the largest page that is measured. One id that is not the host's, such as
  // 0x1234, is enough to leave the whole page at 245, even next to a host item.
  const Case cases[] = {
      {"options page of 16", Items(0x564B0001, 16), true},
      {"options page of 17", Items(0x564B0001, 17), false},
      {"a page of the game's", {0x1234, 0x564B0001}, false},
      {"short texts", {0x564B0001}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteMenu(c.ids);
    // The call counter adds up over hook calls, so it starts afresh for each case.
    fixture_MenuRoutines = FixtureMenuRoutines{};
    const float width = hook_ControlsMenuColumnWidth(kMenu);
    EXPECT_EQ(width, c.hostPage ? ExpectedWidth(c.ids) : 245.0f);
    uint32_t texts = 0;  // items without a host text are not measured
    for (uint32_t id : c.ids) {
      texts += input_ControlsMenuItemText(id) != nullptr || options_MenuItemText(id) != nullptr;
    }
    // A rejected page must not reach the width routine at all; an accepted one calls it once for
    // each item that has a text.
    EXPECT_EQ(fixture_MenuRoutines.widthCalls, c.hostPage ? texts : 0u);
    if (c.hostPage) {
      EXPECT_EQ(fixture_MenuRoutines.widthArguments[1], 0xA9512042u);
      EXPECT_EQ(fixture_MenuRoutines.widthArguments[2], Bits(1.0f));
    }
    // The width routine runs on the guest stack with a frame of its own. The hook has to put ESP
    // and ECX back, or the caller would go on with a shifted stack.
    EXPECT_EQ(guest_Context.esp, kStack);
    EXPECT_EQ(guest_Context.ecx, 0xECu);
  }
  // Keeps the first case meaningful: if no text asked for more than 245, a hook that measured
  // nothing would pass as well.
  EXPECT_GT(ExpectedWidth(Items(0x564B0001, 16)), 245.0f) << "no text of the page is measured";
  // This menu's count and ids still lie inside guest RAM, but 0x3FFFF40 + 192 is 0x4000000, the
  // end of it, so the fade timer at +196 is outside.
  EXPECT_EQ(hook_ControlsMenuColumnWidth(0x3FFFF40), 245.0f) << "a menu past guest RAM";
  // The page written here is one the hook accepts, which leaves the low ESP as the unsuitable
  // input.
  guest_Context.esp = 0x1F000;
  WriteMenu(Items(0x564B0001, 4));
  EXPECT_EQ(hook_ControlsMenuColumnWidth(kMenu), 245.0f) << "a stack below the scratch range";
}

TEST_F(MenuHookTest, ControlsPageRowsWithPromptsAreWider) {
  OpenRebindList();
  const std::vector<uint32_t> ids = Items(0x564C0001, static_cast<uint32_t>(input_ControlsMenuItemCount()));
  uint32_t prompts = 0;
  for (uint32_t id : ids) prompts += input_RebindItemBinding(id, nullptr, nullptr) != 0;
  // Without a prompt row the draw checks below would loop over nothing and pass.
  ASSERT_GT(prompts, 0u) << "no row of the rebind list has a prompt";
  WriteMenu(ids);
  EXPECT_EQ(hook_ControlsMenuColumnWidth(kMenu), ExpectedWidth(ids));

  // Each prompt row gets the prompt asset in grey at its fade and a square of 0.95 rows, drawn
  // while the prompt system shows that row's binding; no row's afterwards.
  const float top = 100.0f, row = 20.0f;
  fixture_MenuRoutines.observe = input_PromptOverride;
  hook_ControlsMenuPromptDraw(kMenu, top, row);
  fixture_MenuRoutines.observe = nullptr;
  EXPECT_EQ(input_PromptOverride(), 0u);
  // Each prompt row makes two calls, first the texture and then the rectangle.
  ASSERT_EQ(fixture_MenuRoutines.drawCount, 2 * prompts);
  uint32_t call = 0;
  for (uint32_t i = 0; i < ids.size(); ++i) {
    // Rows without a prompt draw nothing, so call does not advance and the recorded pairs stay in
    // step with the rows.
    if (input_RebindItemBinding(ids[i], nullptr, nullptr) == 0) continue;
    const FixtureDrawCall& texture = fixture_MenuRoutines.draws[call++];
    const FixtureDrawCall& square = fixture_MenuRoutines.draws[call++];
    EXPECT_EQ(texture.function, kFixtureMenuSetTexture);
    EXPECT_EQ(texture.observed, ids[i]);
    EXPECT_EQ(square.observed, ids[i]);
    EXPECT_EQ(texture.ecx, kMenu);
    EXPECT_EQ(texture.arguments[0], 0xCCDC1675u);
    EXPECT_EQ(texture.arguments[1], 0x80808080u);
    // For a row height of 20 the side is 19. The square is centred on x = 69, so it starts at
    // 59.5; the first row is centred on 103.5 and starts at 94, the second starts at 114.
    const float s = 0.95f * row;
    EXPECT_EQ(square.function, kFixtureMenuDrawRectangle);
    const uint32_t expected[8] = {Bits(69.0f - s / 2), Bits(i * row + top + kRowOffset - s / 2),
                                  Bits(s), Bits(s), Bits(0.0f), Bits(0.0f), Bits(1.0f),
                                  Bits(1.0f)};
    EXPECT_EQ(std::vector<uint32_t>(square.arguments, square.arguments + 8),
              std::vector<uint32_t>(expected, expected + 8));
  }
  // Half-way through its fade a prompt is drawn at half alpha; before its start not at all.
  fixture_MenuRoutines = FixtureMenuRoutines{};
  // (1.5 - 1) / 1 is 0.5, which turns the full alpha 0x80 into 0x40; the grey part of the colour
  // stays as it is.
  SetFade(1.5f, 1.0f, 1.0f);
  hook_ControlsMenuPromptDraw(kMenu, top, row);
  ASSERT_GT(fixture_MenuRoutines.drawCount, 0u);
  EXPECT_EQ(fixture_MenuRoutines.draws[0].arguments[1], 0x40808080u);
  fixture_MenuRoutines = FixtureMenuRoutines{};
  SetFade(0.5f, 1.0f, 1.0f);
  hook_ControlsMenuPromptDraw(kMenu, top, row);
  EXPECT_EQ(fixture_MenuRoutines.drawCount, 0u);
}

TEST_F(MenuHookTest, SliderDrawsTrackAndKnobOnTheFieldOfViewRow) {
  // The field-of-view item, 0x564B0011, is put last at index 3, so a slider drawn on the first row
  // would show up as a wrong y.
  WriteMenu({0x564B0001, 0x564B0002, 0x564B0003, 0x564B0011});
  const float top = 50.0f, row = 30.0f;
  hook_MenuSliderPaint(kMenu, top, row);
  ASSERT_EQ(fixture_MenuRoutines.drawCount, 4u);
  // The centre line of the row: 3 * 30 + 50 + 3.5 = 143.5. The track, 1 high, and the knob, 19.5
  // high, are both centred on it.
  const float y = 3 * row + top + kRowOffset;
  const float f = options_PendingFovFraction();
  const float knob = 0.65f * row;
  const uint32_t track[8] = {Bits(190.0f), Bits(y - 0.5f), Bits(110.0f), Bits(1.0f),
                             Bits(0.0f),   Bits(0.0f),     Bits(1.0f),   Bits(1.0f)};
  // The knob is 4 wide and travels 106, so at a fraction of 1 it covers 296 to 300 and ends
  // exactly where the track does, at 190 + 110.
  const uint32_t knobArguments[8] = {Bits(190.0f + 106.0f * f), Bits(y - knob / 2), Bits(4.0f),
                                     Bits(knob), Bits(0.0f), Bits(0.0f), Bits(1.0f), Bits(1.0f)};
  // The calls come as colour, track, colour, knob, so the colours are at 0 and 2.
  for (uint32_t i : {0u, 2u}) {
    EXPECT_EQ(fixture_MenuRoutines.draws[i].function, kFixtureMenuSetColour);
    EXPECT_EQ(fixture_MenuRoutines.draws[i].arguments[1], 0x80FFFFFFu);
  }
  EXPECT_EQ(std::vector<uint32_t>(fixture_MenuRoutines.draws[1].arguments,
                                  fixture_MenuRoutines.draws[1].arguments + 8),
            std::vector<uint32_t>(track, track + 8));
  EXPECT_EQ(std::vector<uint32_t>(fixture_MenuRoutines.draws[3].arguments,
                                  fixture_MenuRoutines.draws[3].arguments + 8),
            std::vector<uint32_t>(knobArguments, knobArguments + 8));

  // A fade that has not started yet, a menu of 17 items or no row height: nothing.
  const struct {
    const char* name;
    uint32_t count;
    float timer, rowHeight;
  } quiet[] = {{"fade not started", 4, 0.5f, row}, {"17 items", 17, 2.0f, row},
               {"no row height", 4, 2.0f, 0.0f}};
  // Each case spoils one condition. The timer of 2.0 with start and period 1 is a finished fade,
  // so the last two cases cannot pass because of the fade.
  for (const auto& c : quiet) {
    SCOPED_TRACE(c.name);
    fixture_MenuRoutines = FixtureMenuRoutines{};
    SetFade(c.timer, 1.0f, 1.0f);
    memory_.WriteU32(kMenu + 60, c.count);
    hook_MenuSliderPaint(kMenu, top, c.rowHeight);
    EXPECT_EQ(fixture_MenuRoutines.drawCount, 0u);
  }
}

// The guard returns the callback itself when its third method can be called and 0 otherwise. A
// null callback also gives 0 but is not reported.
TEST_F(MenuHookTest, LoadsaveGuardSkipsCallbacksWithoutAMethod) {
  memory_.WriteU32(0x310000, 0x320000);       // callback -> method table
  memory_.WriteU32(0x320000 + 8, 0x330000);   // third method: a guest address
  memory_.WriteU32(0x311000, 0x321000);
  memory_.WriteU32(0x321000 + 8, 0);          // third method missing
  // The third method would be at 0x3FFFFF8 + 8 = 0x4000000, the first address after guest RAM.
  memory_.WriteU32(0x312000, 0x3FFFFF8);      // method table past guest RAM
  struct Case {
    uint32_t callback, result;
    bool reported;
  };
  // The last two callbacks are bad addresses themselves: 0xFFF0 is below guest RAM, and the word
  // at 0x3FFFFFE would run over its end.
  const Case cases[] = {{0, 0, false},        {0x310000, 0x310000, false}, {0x311000, 0, true},
                        {0x312000, 0, true},  {0xFFF0, 0, true},           {0x3FFFFFE, 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.callback);
    testing::internal::CaptureStderr();
    EXPECT_EQ(hook_LoadsaveCallbackGuard(0x400000, c.callback), c.result);
    const std::string line = kvtest::PlainText(testing::internal::GetCapturedStderr());
    char expected[80];
    std::snprintf(expected, sizeof expected,
                  "[LOADSAVE-CALLBACK-GUARD] owner=00400000 callback=%08X\n", c.callback);
    EXPECT_EQ(line, c.reported ? expected : "");
  }
}

KV_CHILD_CASE(HookFrontendRecentExit) {
  kvtest::GuestMemory memory;
  if (!memory.Ready()) return 2;
  // Three entries of history for the dump, which lists them oldest first as F000 to F002.
  guest_Context.callHistoryCount = 3;
  guest_Context.callHistory[0] = 0x1D0000;
  guest_Context.callHistory[1] = 0x1D0010;
  guest_Context.callHistory[2] = 0x1D0020;
  memory.WriteU32(0x500000, 0x2E1111);  // the new menu's class word
  // An owner whose current-menu word would run past guest RAM is not looked at.
  hook_FrontendMenuUpdate(0x3FFC145, 0x500000);
  // One byte lower than the owner above: 0x3FFC144 + 0x3EB8 is 0x3FFFFFC, the last whole word of
  // guest RAM, so this owner is accepted.
  const uint32_t owner = 0x3FFC144;
  memory.WriteU32(owner + 0x3EB8, 0);
  hook_FrontendMenuUpdate(owner, 0x500000);
  // Returning 0 makes the parent fail, since it expects the exit code 88 of the hook's own exit.
  return 0;  // not reached
}

TEST(HookFrontendMenu, RecentExitEndsTheRunAfterItsDump) {
  const kvtest::ChildResult child = kvtest::RunChild(
      "HookFrontendRecentExit", {{"KESTRION_TRACE_INPUT", ""},
                                 {"KESTRION_TRACE_FRONTEND_RECENT_EXIT", ""},
                                 {"KESTRION_TRACE_FRONTEND_POST_LUA_COUNT", "0x10"}});
  EXPECT_EQ(child.exitCode, 88u);
  // Only one menu line is expected, which shows that the rejected owner printed nothing. The count
  // given as 0x10 is read as hexadecimal and reported as 16.
  EXPECT_EQ(kvtest::PlainText(child.standardError),
            "[FRONTEND-POST-LUA-ARM] target=16\n"
            "Retail front-end menu: owner=03FFC144 old=00000000 old_vtable=00000000 new=00500000 "
            "new_vtable=002E1111\n"
            "[FRONTEND-RECENT] count=3 observed=3\n"
            "  [F000] 001D0000\n"
            "  [F001] 001D0010\n"
            "  [F002] 001D0020\n");
}

}  // namespace

namespace {

uint64_t traceNowMs = 0;
// Time moves only when the case sets traceNowMs, so the ticks and deadlines in the output are
// exact.
uint64_t TraceClock() {
  return traceNowMs;
}

KV_CHILD_CASE(HookFrontEndTraces) {
  kvtest::GuestMemory memory;
  if (!memory.Ready()) return 2;
  hook_SetClock(TraceClock);
  // The title accept arms the automatic-A stop 250 ms on, once while one is pending.
  traceNowMs = 1000;
  memory.WriteU32(0x300000, 0x2E4444);
  // The last argument is the event: with 0 the call is still traced, but the deadline stays 0.
  hook_FrontendAcceptTrace(0x300000, 5, 0);
  std::printf("no accept: %llu\n", static_cast<unsigned long long>(input_PadDeadlines.autoAStopMs));
  hook_FrontendAcceptTrace(0x300000, 5, 1);
  // The first accept set the stop to 1000 + 250 = 1250. This one finds it pending and leaves it,
  // so 1250 and not 2250 is printed.
  traceNowMs = 2000;
  hook_FrontendAcceptTrace(0x300000, 5, 1);
  std::printf("accept: %llu\n", static_cast<unsigned long long>(input_PadDeadlines.autoAStopMs));
  // Shell invocations: the first four whole, then a stage-0 line once a second.
  for (uint64_t now : {100, 200, 300, 400, 500, 1600, 2000, 2600}) {
    // Each pass is one invocation. Those at 100 to 400 print both stages, 8 lines. Then 1600 and
    // 2600 print stage 0 only, while 500 and 2000 fall within a second of an earlier line and
    // print nothing: 10 lines in all.
    traceNowMs = now;
    hook_FrontendShellTrace(0, 0x310000, 0);
    hook_FrontendShellTrace(1, 0x310000, 3);
  }
  // The load/save state manager at depth 2.
  const uint32_t manager = 0x320000;
  memory.WriteU32(manager + 0x6C0, 2);
  // The depth is used as the index into the words at +0x69C, so depth 2 takes the state from
  // +0x69C + 8.
  memory.WriteU32(manager + 0x69C + 8, 0x330000);
  memory.WriteU32(manager + 0x6BC, 7);
  memory.WriteU32(0x330000, 0x2E5555);
  memory.WriteU32(0x330004, 1);
  memory.WriteU32(0x330008, 2);
  hook_InputStackTrace(2, manager, 0);
  memory.WriteU32(manager + 0x6C0, 0);
  hook_InputStackTrace(5, manager, 0);  // a manager update at depth 0: nothing
  // The menu paint trace: lines 1..32, then at powers of two.
  const uint64_t labelsBefore = hook_MenuLabelLineCount;
  // Of 70 calls, the first 32 and the 64th print, which makes 33 lines. The counter is global,
  // hence the difference from its value before.
  for (int i = 0; i < 70; ++i) hook_MenuPaint(2, 0x340000, 1, 0x1234, 0.5f, 0);
  // The lines written (1..32, then 64) are counted; the 2D brush trace waits for the first.
  std::printf("label lines counted: %llu\n",
              static_cast<unsigned long long>(hook_MenuLabelLineCount - labelsBefore));
  // The automatic-A stop releases A in the joystick object and both pad words.
  memory.WriteU32(0x413F90, 0x350000);
  // A is bit 0x40. Down goes from 0x41 to 1, pressed from 0x40 to 0, and released gains the bit,
  // 0x2 becoming 0x42; the other bits must survive.
  memory.WriteU32(0x350000 + 192, 0x41);
  memory.WriteU32(0x350000 + 196, 0x40);
  memory.WriteU32(0x350000 + 200, 0x2);
  hook_AutoAStop();
  uint16_t pad[2];
  // The pad words are 16 bits wide, so a 32-bit read would take in the neighbouring word. Bit 0x40
  // is set in both after the stop.
  std::memcpy(&pad[0], memory.At(0x7AC848), 2);
  std::memcpy(&pad[1], memory.At(0x7AC85A), 2);
  std::printf("auto-A stop: down=%X pressed=%X released=%X pad=%X/%X\n",
              memory.ReadU32(0x350000 + 192), memory.ReadU32(0x350000 + 196),
              memory.ReadU32(0x350000 + 200), pad[0], pad[1]);
  std::fflush(stdout);
  return 0;
}

TEST(HookFrontEndTraces, TitleShellLoadsaveAndPaintLines) {
  const kvtest::ChildResult child = kvtest::RunChild(
      "HookFrontEndTraces", {{"KESTRION_TEST_AUTO_A_STOP_FRONTEND_ACCEPT", ""},
                             {"KESTRION_TRACE_INPUT", ""},
                             {"KESTRION_TRACE_FRONTEND_SHELL", ""},
                             {"KESTRION_TRACE_MENU_PAINT", ""}});
  ASSERT_EQ(child.exitCode, 0u) << child.standardError;
  EXPECT_EQ(kvtest::PlainText(child.standardOutput),
            "no accept: 0\naccept: 1250\nlabel lines counted: 33\n"
            "auto-A stop: down=1 pressed=0 released=42 pad=40/40\n");
  const std::vector<std::string> lines = kvtest::Lines(kvtest::PlainText(child.standardError));
  // Lines are sorted by their prefix, so each trace is checked in its own order, however the
  // traces mix in the output.
  std::vector<std::string> shell, title, paint, loadsave;
  for (const std::string& line : lines) {
    if (line.rfind("[FRONTEND-SHELL]", 0) == 0) shell.push_back(line);
    if (line.rfind("Retail title input:", 0) == 0) title.push_back(line);
    if (line.rfind("[MENU-LABEL]", 0) == 0) paint.push_back(line);
    if (line.rfind("Retail load/save state:", 0) == 0) loadsave.push_back(line);
  }
  // All three accept calls are traced, the one with event 0 too; index 1 is the first real accept,
  // at tick 1000.
  ASSERT_EQ(title.size(), 3u);
  EXPECT_EQ(title[1], "Retail title input: tick=1000 menu=00300000 vtable=002E4444 input=5 event=1");
  ASSERT_EQ(shell.size(), 4u * 2 + 2);
  EXPECT_EQ(shell[0],
            "[FRONTEND-SHELL] invocation=1 stage=0 owner=00310000 channel=0 elapsed_ms=0");
  EXPECT_EQ(shell[8],
            "[FRONTEND-SHELL] invocation=6 stage=0 owner=00310000 channel=0 elapsed_ms=0");
  EXPECT_EQ(shell[9],
            "[FRONTEND-SHELL] invocation=8 stage=0 owner=00310000 channel=0 elapsed_ms=0");
  // One line only, since the update at depth 0 is silent. Its tick is 2600, where the shell loop
  // left the clock.
  ASSERT_EQ(loadsave.size(), 1u);
  EXPECT_EQ(loadsave[0],
            "Retail load/save state: tick=2600 stage=pop depth=2 state=00330000 vtable=002E5555 "
            "result=1 substate=2 last_result=7");
  ASSERT_EQ(paint.size(), 33u);
  // Only the start of the line is compared; the text after the last equals sign is left open.
  EXPECT_EQ(paint[32].rfind("[MENU-LABEL] n=64 menu=00340000 index=1 hash=00001234 fade=0.5 "
                            "buffer=00000000 text=",
                            0),
            0u)
      << paint[32];
}

}  // namespace

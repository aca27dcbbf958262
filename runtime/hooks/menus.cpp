// The hooks of the game's menu and front-end code: the host pages' part in the retail menu paint
// (item layout and texts, the column width, the controls page's prompts and the field-of-view
// slider drawn with the game's own routines), the front-end menu switch, the load/save callback
// guard, the automatic-A stop of the test input and the front-end and load/save traces.
#include "runtime/hooks/hooks_internal.h"
#include "runtime/hooks/game_input.h"
#include "runtime/hooks/lua_internal.h"
#include "runtime/hooks/trace_gates.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/input/input.h"
#include "runtime/menu/menu.h"
#include "runtime/options/options.h"

namespace {

// ---- The paint routine's menu object ----
constexpr uint32_t kMenuSelected = 56;
constexpr uint32_t kMenuCount = 60;
// Sixteen four-byte ids fill offsets 64 to 127, right up to the fade starts at 128, so index 16
// would read a fade start as an id.
constexpr uint32_t kMenuItemIds = 64;
constexpr uint32_t kMenuFadeStarts = 128;
constexpr uint32_t kMenuFadeTimer = 196;
constexpr uint32_t kMenuFadePeriod = 200;
constexpr uint32_t kMenuEnabled = 204;
constexpr uint32_t kMenuItemsHandled = 16;
// Both extents reach past the byte at kMenuEnabled, so one range check covers the item words and
// the fade fields.
constexpr uint32_t kMenuWidthExtent = 0xE0;
constexpr uint32_t kMenuDrawExtent = 0x100;

// ---- Host pages ----
constexpr uint32_t kOptionsFirstItem = 0x564B0001;
constexpr uint32_t kControlsFirstItem = 0x564C0001;
constexpr uint32_t kFovSliderItem = 0x564B0011;
constexpr float kRetailColumnWidth = 245.0f;
constexpr float kColumnMargin = 77.0f;
constexpr float kPromptMargin = 22.0f;
// Buffers of this size are declared one longer to hold the closing NUL.
constexpr uint32_t kTextCharacters = 120;
constexpr uint32_t kWidthStackFirst = 0x20000;

// ---- The game's drawing routines and their constants ----
constexpr uint32_t kTextWidthRoutine = 0x20BA60;
constexpr uint32_t kMenuFont = 0xA9512042;
constexpr uint32_t kSetTextureRoutine = 0xE4E00;
constexpr uint32_t kSetColourRoutine = 0x20A0D0;
constexpr uint32_t kDrawRectangleRoutine = 0x20A1C0;
constexpr uint32_t kPromptAsset = 0xCCDC1675;
constexpr uint32_t kRowOffsetFloat = 0x351F58;

// ---- Front end ----
constexpr uint32_t kOwnerCurrentMenu = 0x3EB8;
constexpr int kRecentExitCode = 88;
// Serves both as the cap on entries printed and as the modulus of the call history ring.
constexpr uint32_t kRecentEntries = 256;
constexpr uint32_t kTitleAccept = 5;
constexpr uint32_t kTitleAcceptEvent = 1;
constexpr uint64_t kAutoAStopDelayMs = 250;
constexpr uint32_t kTitleLineCap = 64;
constexpr uint32_t kShellFirstInvocations = 4;
constexpr uint64_t kShellLinePeriodMs = 1000;

// ---- Load/save state manager ----
constexpr uint32_t kManagerDepth = 0x6C0;
constexpr uint32_t kManagerStates = 0x69C;
constexpr uint32_t kManagerLastResult = 0x6BC;
constexpr uint32_t kManagerExtent = 0x6C4;
constexpr uint32_t kManagerDepthLimit = 8;
constexpr uint32_t kStackTraceCap = 1024;

// ---- Automatic A ----
constexpr uint32_t kJoystickAExtent = 0xCC;
constexpr uint32_t kButtonA = 0x40;

HookSwitchAnswer menuPaintTrace = -1;
// Shared by the menu switch, title input and load/save traces.
HookSwitchAnswer inputTrace = -1;
HookSwitchAnswer recentExit = -1;
HookSwitchAnswer autoAStopAtAccept = -1;
HookSwitchAnswer shellTrace = -1;
HookSwitchValue postLuaCount{};
// Slot 0 counts the mode 1 calls and slot 1 the label calls, so the many labels do not use up the
// samples of the menu lines.
uint64_t menuPaintCounts[2] = {0, 0};
uint32_t titleLines = 0;
uint32_t stackLines = 0;
uint32_t shellInvocations = 0;
uint64_t shellStartMs = 0;
uint64_t shellLastLineMs = 0;

// An address outside guest memory reads as 0, which ItemFade then takes as "no fade period".
float GuestF32(uint32_t address) {
  float value = 0.0f;
  if (guest_IsPointerRange(address, 4)) std::memcpy(&value, guest_HostAddress(address), 4);
  return value;
}

uint32_t Bits(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, 4);
  return bits;
}

uint32_t ClassWord(uint32_t object) {
  return hook_ReadGuestWord(object);
}

// The menu's items the hooks handle, or -1 for a menu that is not a host page's shape.
int32_t HandledCount(uint32_t menu, uint32_t extent) {
  if (!guest_IsPointerRange(menu, extent)) return -1;
  const uint32_t count = guest_ReadU32(menu + kMenuCount);
  // A count of 17 or more gives -1 instead of being cut to 16, so the width and drawing hooks
  // leave such a menu alone.
  return count <= kMenuItemsHandled ? static_cast<int32_t>(count) : -1;
}

// Does no range check: the caller must have checked the menu's extent and keep the index below 16.
uint32_t ItemId(uint32_t menu, uint32_t index) {
  return guest_ReadU32(menu + kMenuItemIds + 4 * index);
}

// How far the item's fade-in has come: 1 without a fade period.
float ItemFade(uint32_t menu, uint32_t index) {
  const float period = GuestF32(menu + kMenuFadePeriod);
  // Written as a negated comparison so that a NaN period also counts as no fade and is not divided
  // by.
  if (!(period > 0.0f)) return 1.0f;
  // Not clamped: with start 2.0 and period 0.5, a timer of 2.25 gives 0.5, an earlier timer than
  // the start gives a negative value, and a later one than 2.5 exceeds 1.
  return (GuestF32(menu + kMenuFadeTimer) - GuestF32(menu + kMenuFadeStarts + 4 * index)) / period;
}

// Full opacity is 128, not 255: a fade of 0.5 gives 0x40000000 and 1 or more gives 0x80000000.
// Callers must drop negative fades first, since converting a negative float to unsigned is
// undefined.
uint32_t FadeAlpha(float fade) {
  return static_cast<uint32_t>((fade < 1.0f ? fade : 1.0f) * 128.0f) << 24;
}

bool RoutinePresent(uint32_t address) {
  return guest_FunctionTableLookup(address) != nullptr;
}

// With both outputs null this just asks whether the item has a binding.
bool HasPrompt(uint32_t id) {
  return input_RebindItemBinding(id, nullptr, nullptr) != 0;
}

void CallDrawRoutine(uint32_t function, uint32_t menu, const uint32_t* arguments, uint32_t count) {
  hook_CallGuest({function, menu, arguments, count, HookScratch::None, nullptr, 0}, nullptr);
}

// Takes a corner and a size, so callers that centre a shape subtract half of its size first.
void DrawRectangle(uint32_t menu, float x, float y, float w, float h) {
  const uint32_t arguments[] = {Bits(x),    Bits(y),    Bits(w),    Bits(h),
                                Bits(0.0f), Bits(0.0f), Bits(1.0f), Bits(1.0f)};
  CallDrawRoutine(kDrawRectangleRoutine, menu, arguments, 8);
}

// The label text of a guest buffer for the trace: at most 120 characters, unprintable as '.'.
void LabelText(uint32_t buffer, char* out) {
  uint32_t n = 0;
  if (buffer >= kGuestPointerFirst && buffer <= 0x3FFFFFF) {
    // The range is checked for each character, so a text without a NUL stops at the end of valid
    // memory.
    while (n < kTextCharacters && guest_IsPointerRange(buffer + n, 1)) {
      const unsigned char c = *guest_HostAddress(buffer + n);
      if (c == 0) break;
      out[n++] = (c >= 32 && c <= 126) ? static_cast<char>(c) : '.';
    }
  }
  out[n] = 0;
}

// The last argument is the menu's owner in mode 1 and the address of the label text in the other
// modes.
void TraceMenuPaint(uint32_t mode, uint32_t menu, uint32_t index, uint32_t itemId, float fade,
                    uint32_t ownerOrText) {
  const uint64_t n = ++menuPaintCounts[mode == 1 ? 0 : 1];
  if (!hook_FirstOrPowerOfTwo(n)) return;
  if (mode == 1) {
    // The check ends at the enabled byte, which lies beyond the last of the sixteen ids and fade
    // starts read below.
    if (!guest_IsPointerRange(menu, kMenuEnabled + 1)) return;
    const uint32_t count = guest_ReadU32(menu + kMenuCount);
    std::fprintf(stderr,
                 "[MENU-PAINT] n=%llu menu=%08X vtable=%08X owner=%08X selected=%u items=%u "
                 "timer=%.6g per=%.6g enabled=%u",
                 static_cast<unsigned long long>(n), menu, ClassWord(menu), ownerOrText,
                 guest_ReadU32(menu + kMenuSelected), count, GuestF32(menu + kMenuFadeTimer),
                 GuestF32(menu + kMenuFadePeriod), *guest_HostAddress(menu + kMenuEnabled));
    // The line still prints the real count, while the listing stops at 16 to stay inside the two
    // arrays.
    const uint32_t shown = count < kMenuItemsHandled ? count : kMenuItemsHandled;
    for (uint32_t i = 0; i < shown; ++i) {
      std::fprintf(stderr, " i%u=%08X/%.6g", i, ItemId(menu, i),
                   GuestF32(menu + kMenuFadeStarts + 4 * i));
    }
    std::fputc('\n', stderr);
    std::fflush(stderr);
    return;
  }
  char text[kTextCharacters + 1];
  LabelText(ownerOrText, text);
  hook_Report("[MENU-LABEL] n=%llu menu=%08X index=%u hash=%08X fade=%.6g buffer=%08X text=%s\n",
              static_cast<unsigned long long>(n), menu, index, itemId, fade, ownerOrText, text);
  ++hook_MenuLabelLineCount;  // the 2D brush trace starts after the first label line
}

}  // namespace

// ---- The retail menu paint ----

void hook_MenuPaint(uint32_t mode, uint32_t menu, uint32_t itemIndex, uint32_t itemId, float fade,
                    uint32_t ownerOrText) {
  if (mode == 1) menu_LayoutItems(ownerOrText, menu);
  menu_WriteItemText(itemId, ownerOrText);
  // Tracing comes last so that a label line shows the buffer as menu_WriteItemText left it.
  if (hook_SwitchPresent("KESTRION_TRACE_MENU_PAINT", &menuPaintTrace)) {
    TraceMenuPaint(mode, menu, itemIndex, itemId, fade, ownerOrText);
  }
}

float hook_ControlsMenuColumnWidth(uint32_t menu) {
  const int32_t count = HandledCount(menu, kMenuWidthExtent);
  // The measuring call places its text and frame below ESP, so an ESP outside these bounds falls
  // back to the retail width.
  if (count < 0 || guest_Context.esp < kWidthStackFirst || guest_Context.esp > 0x3FFFFFF) {
    return kRetailColumnWidth;
  }
  // The page is recognised by its first item alone. An empty menu gives 0, which matches neither
  // page.
  const uint32_t first = count > 0 ? ItemId(menu, 0) : 0;
  if (first != kOptionsFirstItem && first != kControlsFirstItem) return kRetailColumnWidth;
  float width = kRetailColumnWidth;
  for (int32_t i = 0; i < count; ++i) {
    const uint32_t id = ItemId(menu, static_cast<uint32_t>(i));
    // The controls page's texts are asked first, then the options page's; an item unknown to both
    // does not affect the width.
    const char* text = input_ControlsMenuItemText(id);
    if (text == nullptr) text = options_MenuItemText(id);
    if (text == nullptr) continue;
    char copy[kTextCharacters + 1];
    // strncpy writes no NUL when the text has 120 or more characters, hence the explicit one on
    // the next line.
    std::strncpy(copy, text, kTextCharacters);
    copy[kTextCharacters] = 0;
    const uint32_t length = static_cast<uint32_t>(std::strlen(copy)) + 1;
    // The text lies in the scratch area and ESP goes below it before the pushes, so the width
    // routine's own frame cannot overwrite the text it measures.
    const uint32_t textAddress = hook_GuestCallDataAddress(HookScratch::Small);
    // The address was computed for HookScratch::Small, and the call below must name the same
    // scratch kind, or the routine would measure some other memory.
    const uint32_t arguments[] = {textAddress, kMenuFont, Bits(1.0f)};
    HookGuestResult result{};
    if (!hook_CallGuest(
            {kTextWidthRoutine, menu, arguments, 3, HookScratch::Small, copy, length}, &result)) {
      // A failed measurement skips this item; the others can still widen the column.
      continue;
    }
    // A text 150 wide needs 150 + 77 = 227, which leaves the column at 245; with a prompt it needs
    // 249 and widens the column to that.
    double w = result.x87Top + kColumnMargin;
    if (HasPrompt(id)) w += kPromptMargin;
    // The finite test keeps a NaN or infinite result of the guest routine out of the layout.
    if (std::isfinite(w) && w > width) width = static_cast<float>(w);
  }
  return width;
}

// Draws one square prompt for each visible item that has a binding. Both routines are looked up
// before the loop, so a missing one means nothing is drawn rather than a rectangle without its
// texture.
void hook_ControlsMenuPromptDraw(uint32_t menu, float firstRowY, float rowHeight) {
  const int32_t count = HandledCount(menu, kMenuDrawExtent);
  if (count < 0 || !(rowHeight > 0.0f) || !RoutinePresent(kSetTextureRoutine) ||
      !RoutinePresent(kDrawRectangleRoutine)) {
    return;
  }
  const float rowOffset = GuestF32(kRowOffsetFloat);
  for (int32_t i = 0; i < count; ++i) {
    const uint32_t index = static_cast<uint32_t>(i);
    const uint32_t id = ItemId(menu, index);
    if (!HasPrompt(id)) continue;
    const float fade = ItemFade(menu, index);
    if (!(fade > 0.0f)) continue;
    // While this row's prompt draws, the prompt system maps the prompt asset to its binding.
    input_SetPromptOverride(id);
    // The alpha takes the top byte above a mid-grey colour, so a fully faded-in prompt gets
    // 0x80808080.
    const uint32_t texture[] = {kPromptAsset, 0x808080u | FadeAlpha(fade), 0, 0, 0};
    CallDrawRoutine(kSetTextureRoutine, menu, texture, 5);
    // The square is centred on x = 69 and on the row: with a row height of 20 it is 19 wide and
    // spans 59.5 to 78.5.
    const float s = 0.95f * rowHeight;
    DrawRectangle(menu, 69.0f - s / 2, index * rowHeight + firstRowY + rowOffset - s / 2, s, s);
    // Cleared within the same pass, so the binding does not leak into prompts drawn later. The
    // skips above come before the override is set and need no reset.
    input_SetPromptOverride(0);
  }
}

// Finds the slider's row and draws a thin track with a knob over it, then returns, as one slider
// per page is handled.
void hook_MenuSliderPaint(uint32_t menu, float firstRowY, float rowHeight) {
  const int32_t count = HandledCount(menu, kMenuDrawExtent);
  if (count < 0 || !(rowHeight > 0.0f) || !RoutinePresent(kSetColourRoutine) ||
      !RoutinePresent(kDrawRectangleRoutine)) {
    return;
  }
  for (int32_t i = 0; i < count; ++i) {
    const uint32_t index = static_cast<uint32_t>(i);
    if (ItemId(menu, index) != kFovSliderItem) continue;
    const float fade = ItemFade(menu, index);
    if (!(fade > 0.0f)) return;
    // The same row formula as for the prompts, so both line up with the item texts' rows.
    const float y = index * rowHeight + firstRowY + GuestF32(kRowOffsetFloat);
    const float f = options_PendingFovFraction();
    const uint32_t colour[] = {0, 0xFFFFFFu | FadeAlpha(fade), 0, 0, 0};
    const float knobHeight = 0.65f * rowHeight;
    CallDrawRoutine(kSetColourRoutine, menu, colour, 5);
    DrawRectangle(menu, 190.0f, y - 1.0f / 2, 110.0f, 1.0f);
    CallDrawRoutine(kSetColourRoutine, menu, colour, 5);
    // The knob travels 106, the track's 110 less its own width of 4: a fraction of 0 puts it at
    // 190 to 194 and a fraction of 1 at 296 to 300, flush with the track's end.
    DrawRectangle(menu, 190.0f + 106.0f * f, y - knobHeight / 2, 4.0f, knobHeight);
    return;
  }
}

// ---- Front end ----

void hook_FrontendMenuUpdate(uint32_t owner, uint32_t newMenu) {
  if (!guest_IsPointerRange(owner, kOwnerCurrentMenu + 4)) return;
  // Runs before the trace switch is asked, because the host menu needs the change whether or not
  // tracing is on.
  menu_OnMenuChange(owner, newMenu);
  if (!hook_SwitchPresent("KESTRION_TRACE_INPUT", &inputTrace)) return;
  const uint32_t old = guest_ReadU32(owner + kOwnerCurrentMenu);
  const uint32_t target = static_cast<uint32_t>(
      hook_SwitchNumberOnce("KESTRION_TRACE_FRONTEND_POST_LUA_COUNT", 0, &postLuaCount));
  // Arming is refused for a zero target or when a probe is already armed, so later menu changes
  // neither restart the count nor repeat the line. The probe can be armed here just with the input
  // trace on.
  if (target != 0 && hook_PostLuaProbeArm(target)) {
    hook_Report("[FRONTEND-POST-LUA-ARM] target=%u\n", target);
  }
  hook_Report(
      "Retail front-end menu: owner=%08X old=%08X old_vtable=%08X new=%08X new_vtable=%08X\n",
      owner, old, ClassWord(old), newMenu, ClassWord(newMenu));
  if (!hook_SwitchPresent("KESTRION_TRACE_FRONTEND_RECENT_EXIT", &recentExit)) return;
  const GuestContext& c = guest_Context;
  const uint32_t n = c.callHistoryCount < kRecentEntries ? c.callHistoryCount : kRecentEntries;
  std::fprintf(stderr, "[FRONTEND-RECENT] count=%u observed=%u\n", n, c.callHistoryCount);
  for (uint32_t i = 0; i < n; ++i) {
    std::fprintf(stderr, "  [F%03u] %08X\n", i,
                 c.callHistory[(c.callHistoryCount - n + i) % kRecentEntries]);
  }
  std::fflush(stderr);
  // With this switch on, the first menu change that gets here ends the process, and the exit code
  // tells a script that the dump was reached.
  std::exit(kRecentExitCode);
}

void hook_FrontendAcceptTrace(uint32_t menu, uint32_t input, uint32_t event) {
  if (input == kTitleAccept && event == kTitleAcceptEvent &&
      hook_SwitchPresent("KESTRION_TEST_AUTO_A_STOP_FRONTEND_ACCEPT", &autoAStopAtAccept) &&
      input_PadDeadlines.autoAStopMs == 0) {
    // Set just while no deadline is pending, so repeated accept events do not keep pushing the
    // stop back.
    input_PadDeadlines.autoAStopMs = hook_NowMs() + kAutoAStopDelayMs;
  }
  if (hook_SwitchPresent("KESTRION_TRACE_INPUT", &inputTrace) &&
      hook_TakeSample(&titleLines, kTitleLineCap)) {
    hook_Report("Retail title input: tick=%lu menu=%08X vtable=%08X input=%u event=%u\n",
                static_cast<unsigned long>(hook_NowMs() & 0xFFFFFFFFu), menu, ClassWord(menu),
                input, event);
  }
}

// Stage 0 opens a new invocation and restarts its clock; the later stages report their time since
// then. The first four invocations are logged at each stage, later ones at stage 0 alone and at
// most once a second.
void hook_FrontendShellTrace(uint32_t stage, uint32_t owner, uint32_t channel) {
  if (!hook_SwitchPresent("KESTRION_TRACE_FRONTEND_SHELL", &shellTrace)) return;
  const uint64_t now = hook_NowMs();
  bool write = false;
  if (stage == 0) {
    ++shellInvocations;
    shellStartMs = now;
    write = shellInvocations <= kShellFirstInvocations;
    // The first four lines do not move shellLastLineMs, so the fifth invocation is measured
    // against its initial 0.
    if (!write && now - shellLastLineMs >= kShellLinePeriodMs) {
      write = true;
      shellLastLineMs = now;
    }
  } else {
    write = shellInvocations <= kShellFirstInvocations;
  }
  if (!write) return;
  hook_Report("[FRONTEND-SHELL] invocation=%u stage=%u owner=%08X channel=%u elapsed_ms=%llu\n",
              shellInvocations, stage, owner, channel,
              static_cast<unsigned long long>(now - shellStartMs));
}

// ---- Load/save ----

uint32_t hook_LoadsaveCallbackGuard(uint32_t owner, uint32_t callback) {
  // No callback is an ordinary case and passes without a report.
  if (callback == 0) return 0;
  if (guest_IsPointerRange(callback, 4)) {
    const uint32_t methods = guest_ReadU32(callback);
    // The twelve bytes cover three method words; the third, at offset 8, must itself point into
    // guest memory. A callback that fails becomes 0, the same answer as for none.
    if (guest_IsPointerRange(methods, 12) &&
        guest_IsPointerRange(guest_ReadU32(methods + 8), 1)) {
      return callback;
    }
  }
  hook_Report("[LOADSAVE-CALLBACK-GUARD] owner=%08X callback=%08X\n", owner, callback);
  return 0;
}

void hook_InputStackTrace(uint32_t type, uint32_t manager, uint32_t state) {
  if (!hook_SwitchPresent("KESTRION_TRACE_INPUT", &inputTrace) ||
      !guest_IsPointerRange(manager, kManagerExtent)) {
    return;
  }
  const uint32_t depth = guest_ReadU32(manager + kManagerDepth);
  // Updates of an empty stack leave before the counter, so idle frames do not use up the 1024
  // lines.
  if (type == 5 && depth == 0) return;
  if (stackLines >= kStackTraceCap) return;
  ++stackLines;
  if ((type == 2 || type == 5) && state == 0 && depth >= 1 && depth <= kManagerDepthLimit) {
    state = guest_ReadU32(manager + kManagerStates + 4 * depth);
  }
  // These stay 0 in the line when the state cannot be read.
  uint32_t methods = 0, result = 0, subState = 0;
  if (guest_IsPointerRange(state, 12)) {
    methods = guest_ReadU32(state);
    result = guest_ReadU32(state + 4);
    subState = guest_ReadU32(state + 8);
  }
  const char* stage = type == 1 ? "push" : type == 2 ? "pop" : type == 5 ? "manager-update" : "update";
  hook_Report(
      "Retail load/save state: tick=%lu stage=%s depth=%u state=%08X vtable=%08X result=%u "
      "substate=%u last_result=%u\n",
      static_cast<unsigned long>(hook_NowMs() & 0xFFFFFFFFu), stage, depth, state, methods, result,
      subState, guest_ReadU32(manager + kManagerLastResult));
}

// ---- Automatic A ----

void hook_AutoAStop() {
  const uint32_t joystick = hook_ReadGuestWord(kGameJoystickPointer);
  // The host side stops first and unconditionally; the joystick words are corrected just when the
  // game's pointer is valid.
  input_TestStopAutoA();
  if (guest_IsPointerRange(joystick, kJoystickAExtent)) {
    guest_WriteU32(joystick + kJoystickDown, guest_ReadU32(joystick + kJoystickDown) & ~kButtonA);
    guest_WriteU32(joystick + kJoystickPressed,
                   guest_ReadU32(joystick + kJoystickPressed) & ~kButtonA);
    // Clearing the held and pressed bits while setting the released one makes the game see A let
    // go rather than simply vanish.
    guest_WriteU32(joystick + kJoystickReleased,
                   guest_ReadU32(joystick + kJoystickReleased) | kButtonA);
  }
  // The bit is set here, where the joystick's held word has it cleared. Both words get it, so a
  // comparison of current with previous shows no change of A. Two-byte copies leave the
  // neighbouring pad data untouched.
  for (uint32_t word : {kGamePad0Data, kGamePad0Previous}) {
    uint16_t value;
    std::memcpy(&value, guest_HostAddress(word), 2);
    value |= kButtonA;
    std::memcpy(guest_HostAddress(word), &value, 2);
  }
}

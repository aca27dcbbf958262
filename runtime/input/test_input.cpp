// Scripted test input: button presses on a timetable measured from input start-up or from game
// events the hooks report, key and mouse input from small files a test harness rewrites, and the
// hold after the aircraft route. Everything is inert unless its KESTRION_TEST_ switch is set.
#include <windows.h>

#include <cstdarg>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/apu/apu.h"
#include "runtime/core/core.h"
#include "runtime/devtools/devtools.h"
#include "runtime/input/input_internal.h"

namespace {

// Only presses carried by the button word have a bit here. A, B and Y are analog pressures in
// PadState, written straight to analog[0], analog[1] and analog[3].
constexpr uint16_t kPadUpBit = 0x0001, kPadDownBit = 0x0002, kPadStartBit = 0x0010;
constexpr uint32_t kNoSlot = 0xFFFFFFFF;
constexpr uint64_t kFileReadIntervalMs = 25;
constexpr uint32_t kMaxKeyHoldMs = 10000;
constexpr int kMaxScriptedMouseStep = 4096;
// The keys file is parsed as decimal, so a script writes this key as 121.
constexpr uint32_t kF10 = 0x79;

// One slot of the exact sequences: its delay switch and default, and what it presses.
struct SequenceSlot {
  const char* delaySwitch;
  // Counted from input start-up, not from the slot before; a number in delaySwitch replaces it.
  uint64_t delayMs;
  uint16_t buttons;  // a button word bit, or 0 for A
};
constexpr SequenceSlot kNewGameSlots[4] = {
    {"KESTRION_TEST_EXACT_START_DELAY_MS", 45000, kPadStartBit},
    {"KESTRION_TEST_EXACT_A1_DELAY_MS", 65000, 0},
    {"KESTRION_TEST_EXACT_A2_DELAY_MS", 70000, 0},
    {"KESTRION_TEST_EXACT_A3_DELAY_MS", 75000, 0},
};
constexpr SequenceSlot kLoadGameSlots[6] = {
    {"KESTRION_TEST_EXACT_LOAD_START_DELAY_MS", 90000, kPadStartBit},
    {"KESTRION_TEST_EXACT_LOAD_DOWN1_DELAY_MS", 105000, kPadDownBit},
    {"KESTRION_TEST_EXACT_LOAD_DOWN2_DELAY_MS", 108000, kPadDownBit},
    {"KESTRION_TEST_EXACT_LOAD_OPEN_DELAY_MS", 112000, 0},
    {"KESTRION_TEST_EXACT_LOAD_SELECT_DELAY_MS", 118000, 0},
    {"KESTRION_TEST_EXACT_LOAD_CONFIRM_DELAY_MS", 121000, 0},
};

struct Sequence {
  uint32_t done;     // one bit a slot
  // A zeroed Sequence would claim that slot 0 is already running, so input_TestResetState has to
  // set kNoSlot before the first poll.
  uint32_t current;  // kNoSlot between slots
  uint64_t startMs;  // elapsed time the current slot began
};

// Times here come in two kinds: movieSkipStartMs and the sequences' startMs count from input
// start-up, while the others are readings of input_NowMs's clock. For the armed times and the
// first Y press, 0 means "not yet".
struct TestInput {
  Sequence newGame;
  Sequence loadGame;
  int64_t autoALastSlot;
  int autoAStopped;
  uint64_t movieSkipStartMs;
  int movieSkipStarted, movieSkipDone;
  uint64_t autoYArmedMs;
  int autoYDone, autoYTapTraced;
  uint64_t autoYFirstPressMs;  // 0 until the first Y press
  uint64_t autoMoveArmedMs;
  int moveStartTraced, moveTurnTraced, moveWalkTraced, moveEndTraced;
  int64_t moveUseSlot;
  int postAircraftStarted;
  uint64_t postVehicleTraceMs;
  // Scripted files.
  int isolated;
  // An empty path means that file is never served.
  std::string keysPath, mousePath;
  uint32_t keysSequence, mouseSequence;
  int keysSeen, mouseSeen;
  uint32_t keys[4];
  uint64_t keysHeldUntilMs;
  uint64_t keysReadMs, mouseReadMs;
  int keysRead, mouseRead;
  // Steps add up here until input_TestTakeScriptedMouse collects them.
  int32_t mouseX, mouseY;
};
TestInput test;

void PrintLine(const char* format, va_list arguments) {
  // Flushed at the end of each line, so the last one is still there if the program stops abruptly.
  std::vfprintf(stderr, format, arguments);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

void Print(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  PrintLine(format, arguments);
  va_end(arguments);
}

// The timetable's lines, under KESTRION_TRACE_TEST_INPUT only.
void Trace(const char* format, ...) {
  if (!input_SwitchOn("KESTRION_TRACE_TEST_INPUT")) return;
  va_list arguments;
  va_start(arguments, format);
  PrintLine(format, arguments);
  va_end(arguments);
}

// Decimal only: a negative value, trailing text ("300ms") or a hexadecimal number gives the
// fallback, while "0" is a real zero.
uint64_t Number(const char* name, uint64_t fallback) {
  const int64_t value = input_SwitchInteger(name, static_cast<int64_t>(fallback));
  return value < 0 ? fallback : static_cast<uint64_t>(value);
}

uint64_t Elapsed(uint64_t nowMs) {
  return nowMs - input_StartTimeMs();
}

// Zero bits stand for A, which has no bit in the button word. The other presses go to the caller's
// word, which need not be state->buttons.
void Press(PadState* state, uint16_t* buttons, uint16_t bits) {
  if (bits != 0) {
    *buttons |= bits;
  } else {
    state->analog[0] = 255;
  }
}

// Runs one exact sequence; singlePollFrom is the first slot that presses for one poll only
// (beyond the slots when every slot keeps its pulse).
int RunSequence(Sequence* sequence, const SequenceSlot* slots, uint32_t count, const char* name,
                const char* pulseSwitch, PadState* state, uint16_t* buttons, uint64_t elapsed,
                uint32_t singlePollFrom) {
  // Slots run strictly in table order, one at a time. A slot begins at the first poll at or after
  // its delay, so if polling starts late, at 70000 ms, the 45000 slot begins then and the 65000
  // one follows only when it has ended.
  if (sequence->current == kNoSlot) {
    uint32_t next = 0;
    while (next < count && (sequence->done >> next & 1) != 0) ++next;
    if (next == count || elapsed < Number(slots[next].delaySwitch, slots[next].delayMs)) return 0;
    sequence->current = next;
    sequence->startMs = elapsed;
    Trace("[TEST-INPUT] %s slot=%u elapsed=%llu", name, next,
          static_cast<unsigned long long>(elapsed));
  }
  const uint32_t slot = sequence->current;
  const bool singlePoll = slot >= singlePollFrom;
  // The pulse runs from the poll that began the slot: begun at 45000 with 300 ms, it presses up to
  // 45299. The poll that ends it presses nothing, which gives the game a release before the next
  // slot. A pulse of 0 ends the slot without a press.
  if (!singlePoll && elapsed - sequence->startMs >= Number(pulseSwitch, 300)) {
    sequence->done |= 1u << slot;
    sequence->current = kNoSlot;
    return 0;
  }
  Press(state, buttons, slots[slot].buttons);
  // A single-poll slot is finished in the poll that begins it, so its pulse switch is never read.
  if (singlePoll) {
    sequence->done |= 1u << slot;
    sequence->current = kNoSlot;
  }
  return 1;
}

// With one of these on, auto-Y counts from input_TestArmAutoYAfterMovie instead of input start-up
// and stays silent until that call.
bool AutoYAfterEvent() {
  return input_SwitchOn("KESTRION_TEST_AUTO_Y_AFTER_MOVIE") ||
         input_SwitchOn("KESTRION_TEST_AUTO_Y_AFTER_USE_ONLY") ||
         input_SwitchOn("KESTRION_TEST_AUTO_Y_AFTER_COLLISION_DISABLED");
}

// The first press is kept because it is the origin of both the "once" pulse and the move after Y.
// Presses made during the auto-move come through here as well and can set it.
void PressY(PadState* state, uint64_t nowMs) {
  state->analog[3] = 255;
  if (test.autoYFirstPressMs == 0) test.autoYFirstPressMs = nowMs;
}

// Reads a small scripted file whole; false when it cannot be opened.
bool ReadSmallFile(const std::string& path, char* text, size_t capacity) {
  // Full sharing lets the harness rewrite, rename or delete the file while it is open here.
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD read = 0;
  // One byte is kept back for the terminator, so a 256-byte buffer takes at most 255 bytes of the
  // file.
  const BOOL ok = ReadFile(file, text, static_cast<DWORD>(capacity - 1), &read, nullptr);
  CloseHandle(file);
  if (ok == FALSE) return false;
  // Must come before the mark is removed: the move takes read - 2 bytes, which is the text after
  // the three-byte mark plus this terminator.
  text[read] = '\0';
  // Editors that save UTF-8 put a byte-order mark before the first line; the line stays readable.
  if (read >= 3 && std::memcmp(text, "\xEF\xBB\xBF", 3) == 0) std::memmove(text, text + 3, read - 2);
  return true;
}

// The first call is due whatever the clock says. The time is noted before the read, so a file that
// fails to open is tried again only after the interval.
bool Due(uint64_t nowMs, int* readOnce, uint64_t* lastReadMs) {
  if (*readOnce != 0 && nowMs - *lastReadMs < kFileReadIntervalMs) return false;
  *readOnce = 1;
  *lastReadMs = nowMs;
  return true;
}

void ServeKeysFile(uint64_t nowMs) {
  if (test.keysPath.empty() || !Due(nowMs, &test.keysRead, &test.keysReadMs)) return;
  char text[256];
  if (!ReadSmallFile(test.keysPath, text, sizeof text)) return;
  // Fields not given read as 0: a short line holds only the keys it names.
  unsigned sequence = 0, duration = 0, keys[4] = {};
  // The line is sequence, duration in ms, then one to four key codes: "7 500 87" holds key 87 for
  // half a second.
  const int fields = std::sscanf(text, "%u %u %u %u %u %u", &sequence, &duration, &keys[0],
                                 &keys[1], &keys[2], &keys[3]);
  // A new sequence number only has to differ from the last, not be larger, and keysSeen lets the
  // first line through even with number 0. A refused line does not use up its number, so the
  // harness can correct it and keep the number.
  if (fields < 3 || (test.keysSeen != 0 && sequence == test.keysSequence) ||
      duration > kMaxKeyHoldMs) {
    return;
  }
  // One code out of range refuses the whole line before any state changes.
  for (unsigned key : keys) {
    if (key >= 256) return;
  }
  test.keysSeen = 1;
  test.keysSequence = sequence;
  std::memcpy(test.keys, keys, sizeof keys);
  // A new line replaces the keys and hold of the one before, even if that had time left. With
  // duration 0 no key reads as held, but the key actions below still run.
  test.keysHeldUntilMs = nowMs + duration;
  input_MarkKeyboardMouseUsed();
  const InputContextState& context = input_Context;
  const bool freeCamTime = devtools_FreeCamEnabled() != 0 && context.gameplayInput != 0 &&
                           context.overlayMenu == 0 && input_ControlsPageOpen() == 0;
  // These actions fire once for each entry of an accepted line, not for as long as the key is
  // held; naming F10 twice toggles twice.
  for (unsigned key : keys) {
    if (key == kF10) input_HudToggleKey();
    if ((key == '1' || key == '2') && freeCamTime) devtools_FreeCamTimeKey(static_cast<int>(key));
  }
  Print("[CONTROLS-TEST] keys sequence=%u duration=%u keys=%u,%u,%u,%u", sequence, duration,
        keys[0], keys[1], keys[2], keys[3]);
}

void ServeMouseFile(uint64_t nowMs) {
  if (test.mousePath.empty() || !Due(nowMs, &test.mouseRead, &test.mouseReadMs)) return;
  char text[256];
  if (!ReadSmallFile(test.mousePath, text, sizeof text)) return;
  unsigned sequence = 0;
  int dx = 0, dy = 0, extra = 0;
  // The fourth field exists only to catch lines that are too long: "4 10 -5" converts three fields
  // and passes, "4 10 -5 1" converts four and is refused.
  if (std::sscanf(text, "%u %d %d %d", &sequence, &dx, &dy, &extra) != 3) return;
  if ((test.mouseSeen != 0 && sequence == test.mouseSequence) || dx > kMaxScriptedMouseStep ||
      dx < -kMaxScriptedMouseStep || dy > kMaxScriptedMouseStep || dy < -kMaxScriptedMouseStep) {
    return;
  }
  test.mouseSeen = 1;
  // The number is used up before the gameplay test below, so a step that arrives while the mouse
  // is not in use is dropped, not kept for later. The printed line still shows its dx and dy.
  test.mouseSequence = sequence;
  const InputContextState& context = input_Context;
  const int mouseAim = input_ControlsSettings()->mouseAim;
  if (context.gameplayInput != 0 && (mouseAim != 0 || devtools_FreeCamEnabled() != 0) &&
      input_ControlsPageOpen() == 0) {
    test.mouseX += dx;
    test.mouseY += dy;
  }
  Print("[CONTROLS-TEST] sequence=%u state=%u gameplay=%d enabled=%d dx=%d dy=%d", sequence,
        static_cast<unsigned>(context.controlState), context.gameplayInput, mouseAim, dx, dy);
}

// The caller must have checked the range first. The copy avoids reading a float through a pointer
// of another type.
float GuestFloat(uint32_t address) {
  float value;
  std::memcpy(&value, guest_HostAddress(address), 4);
  return value;
}

// The vehicle the gate route recorded, once a second, when its fields lie in guest memory.
void TracePostGateVehicle(uint64_t nowMs, uint64_t elapsed) {
  if (!input_SwitchOn("KESTRION_TRACE_POST_GATE_VEHICLE")) return;
  if (test.postVehicleTraceMs != 0 && nowMs - test.postVehicleTraceMs < 1000) return;
  const uint32_t actor = input_TestRouteState.vehicle;
  // 236 bytes reach the end of the last field read, the float at 232. A failed check leaves the
  // trace time alone, so the next call tries again instead of waiting a second.
  if (!guest_IsPointerRange(actor, 236)) return;
  test.postVehicleTraceMs = nowMs;
  Print("[POST-GATE-VEHICLE] actor=%08X pos=(%.7g,%.7g,%.7g) forward=(%.7g,%.7g) "
        "right=(%.7g,%.7g) elapsed=%llu",
        actor, GuestFloat(actor + 224), GuestFloat(actor + 228), GuestFloat(actor + 232),
        -GuestFloat(actor + 208), -GuestFloat(actor + 216), GuestFloat(actor + 176),
        GuestFloat(actor + 184), static_cast<unsigned long long>(elapsed));
}

}  // namespace

void input_TestResetState() {
  // Only the isolation flag and the two paths survive. The seen flags are cleared, so a line still
  // lying in a file is accepted again after a reset even though its sequence number is unchanged.
  const TestInput kept = test;
  test = TestInput{};
  // The scripted files belong to the loaded controls, which outlive a restart of the timetable.
  test.isolated = kept.isolated;
  test.keysPath = kept.keysPath;
  test.mousePath = kept.mousePath;
  test.newGame.current = kNoSlot;
  test.loadGame.current = kNoSlot;
  // No real slot is -1, so slot 0 counts as new for both auto-A and the use presses.
  test.autoALastSlot = -1;
  test.moveUseSlot = -1;
}

void input_TestTakeControlsSwitches() {
  // Being set is enough here, whatever the value. When it is absent, nothing already taken is
  // changed.
  if (input_GetEnvCached("KESTRION_TEST_ISOLATE_INPUT") == nullptr) return;
  test.isolated = 1;
  const char* mouse = input_GetEnvCached("KESTRION_TEST_MOUSE_FILE");
  const char* keys = input_GetEnvCached("KESTRION_TEST_KEYS_FILE");
  // A std::string must not be built from null, so an absent switch becomes the empty path.
  test.mousePath = mouse != nullptr ? mouse : "";
  test.keysPath = keys != nullptr ? keys : "";
}

int input_TestExactLoadSequence(PadState* state, uint16_t* buttons, uint64_t elapsedMs,
                                int singlePoll) {
  // With singlePoll only slot 0, START, keeps its pulse and slots 1 to 5 press for one poll each;
  // 6 lies past the last slot, so all of them keep theirs.
  return RunSequence(&test.loadGame, kLoadGameSlots, 6, "exact-load-game",
                     "KESTRION_TEST_EXACT_LOAD_PULSE_MS", state, buttons, elapsedMs,
                     singlePoll != 0 ? 1 : 6);
}

int input_TestExactLoadPoll(PadState* state) {
  // The load sequence advances either here or in input_TestPressesBeforeButtons, never in both:
  // the single-poll switch decides which, and the new-game switch rules out both.
  if (state == nullptr || !input_SwitchOn("KESTRION_TEST_EXACT_LOAD_GAME_SEQUENCE") ||
      input_SwitchOn("KESTRION_TEST_EXACT_NEW_GAME_SEQUENCE") ||
      !input_SwitchOn("KESTRION_TEST_EXACT_LOAD_SINGLE_POLL")) {
    return 0;
  }
  return input_TestExactLoadSequence(state, &state->buttons, Elapsed(input_NowMs()), 1);
}

void input_TestPressesBeforeButtons(PadState* state, uint16_t* buttons, uint64_t elapsedMs) {
  const uint64_t elapsed = elapsedMs;
  const bool newGame = input_SwitchOn("KESTRION_TEST_EXACT_NEW_GAME_SEQUENCE");
  if (newGame) {
    RunSequence(&test.newGame, kNewGameSlots, 4, "exact-new-game", "KESTRION_TEST_EXACT_PULSE_MS",
                state, buttons, elapsed, 4);
  } else if (input_SwitchOn("KESTRION_TEST_EXACT_LOAD_GAME_SEQUENCE") &&
             !input_SwitchOn("KESTRION_TEST_EXACT_LOAD_SINGLE_POLL")) {
    input_TestExactLoadSequence(state, buttons, elapsed, 0);
  }
  if (input_SwitchOn("KESTRION_TEST_AUTO_START")) {
    const uint64_t delay = Number("KESTRION_TEST_AUTO_START_DELAY_MS", 45000);
    const uint64_t duration = Number("KESTRION_TEST_AUTO_START_DURATION_MS", 12000);
    // The delay test comes first because the unsigned subtraction would wrap before it. The
    // defaults give six presses of 150 ms, two seconds apart: at 47100 ms the remainder is 100 and
    // START is down, at 47200 it is 200 and START is up.
    if (elapsed >= delay && elapsed - delay < duration && (elapsed - delay) % 2000 < 150) {
      *buttons |= kPadStartBit;
    }
  }
}

static void PressesAfterZ(PadState* state, uint64_t nowMs) {
  if (!input_SwitchOn("KESTRION_TEST_AUTO_A") || test.autoAStopped != 0) return;
  const uint64_t elapsed = Elapsed(nowMs);
  const uint64_t delay = Number("KESTRION_TEST_AUTO_A_DELAY_MS", 70000);
  const uint64_t duration = Number("KESTRION_TEST_AUTO_A_DURATION_MS", 60000);
  if (elapsed < delay || elapsed - delay >= duration) return;
  const uint64_t sinceDelay = elapsed - delay;
  if (input_SwitchOn("KESTRION_TEST_AUTO_A_SINGLE_POLL")) {
    // One press in each three-second slot, at the first poll that falls in it: 76500 ms with the
    // default delay is 6500 / 3000, slot 2.
    const int64_t slot = static_cast<int64_t>(sinceDelay / 3000);
    if (slot == test.autoALastSlot) return;
    test.autoALastSlot = slot;
    state->analog[0] = 255;
    Trace("[TEST-INPUT] auto-A slot=%llu elapsed=%llu", static_cast<unsigned long long>(slot),
          static_cast<unsigned long long>(elapsed));
  } else if (sinceDelay % 3000 < Number("KESTRION_TEST_AUTO_A_PULSE_MS", 150)) {
    state->analog[0] = 255;
  }
}

static void PressesAfterX(PadState* state, uint64_t nowMs) {
  // The same switch enables the skip and gives its delay; set but empty, it uses 80000 ms.
  if (input_GetEnvCached("KESTRION_TEST_MOVIE_SKIP_B_DELAY_MS") == nullptr ||
      test.movieSkipDone != 0) {
    return;
  }
  const uint64_t elapsed = Elapsed(nowMs);
  if (test.movieSkipStarted == 0) {
    if (elapsed < Number("KESTRION_TEST_MOVIE_SKIP_B_DELAY_MS", 80000)) return;
    test.movieSkipStarted = 1;
    test.movieSkipStartMs = elapsed;
    Trace("[TEST-INPUT] movie-skip B elapsed=%llu", static_cast<unsigned long long>(elapsed));
  }
  // Timed from the poll that began the press, not from the delay, so a late first poll still gets
  // the full pulse. Once done, B is not pressed again until a reset.
  if (elapsed - test.movieSkipStartMs >= Number("KESTRION_TEST_MOVIE_SKIP_B_PULSE_MS", 300)) {
    test.movieSkipDone = 1;
    return;
  }
  state->analog[1] = 255;
}

static void PressesAfterCV(PadState* state, uint64_t nowMs) {
  if (!input_SwitchOn("KESTRION_TEST_AUTO_Y") || test.autoYDone != 0) return;
  const bool afterEvent = AutoYAfterEvent();
  if (afterEvent && test.autoYArmedMs == 0) return;
  const uint64_t origin = afterEvent ? test.autoYArmedMs : input_StartTimeMs();
  const uint64_t sinceOrigin = nowMs - origin;
  const uint64_t delay = Number("KESTRION_TEST_AUTO_Y_DELAY_MS", afterEvent ? 2500 : 100000);
  const uint64_t duration = Number("KESTRION_TEST_AUTO_Y_DURATION_MS", 20000);
  if (sinceOrigin < delay || sinceOrigin - delay >= duration) return;
  if (test.autoYTapTraced == 0) {
    test.autoYTapTraced = 1;
    Trace("[TEST-INPUT] auto-Y tap elapsed=%llu after-movie=%u after-use=%u after-collision=%u",
          static_cast<unsigned long long>(Elapsed(nowMs)),
          input_SwitchOn("KESTRION_TEST_AUTO_Y_AFTER_MOVIE") ? 1u : 0u,
          input_SwitchOn("KESTRION_TEST_AUTO_Y_AFTER_USE_ONLY") ? 1u : 0u,
          input_SwitchOn("KESTRION_TEST_AUTO_Y_AFTER_COLLISION_DISABLED") ? 1u : 0u);
  }
  // Three ways to press: one poll only, one pulse from the first press, or 750 ms out of every two
  // seconds until the duration ends.
  if (input_SwitchOn("KESTRION_TEST_AUTO_Y_SINGLE_POLL")) {
    PressY(state, nowMs);
    test.autoYDone = 1;
  } else if (input_SwitchOn("KESTRION_TEST_AUTO_Y_ONCE")) {
    const uint64_t pulse = Number("KESTRION_TEST_AUTO_Y_PULSE_MS", 750);
    if (test.autoYFirstPressMs != 0 && nowMs - test.autoYFirstPressMs >= pulse) {
      test.autoYDone = 1;
      return;
    }
    PressY(state, nowMs);
  } else if ((sinceOrigin - delay) % 2000 < 750) {
    PressY(state, nowMs);
  }
}

static void PressesAfterSticks(PadState* state, uint64_t nowMs) {
  if (!input_SwitchOn("KESTRION_TEST_AUTO_MOVE")) return;
  uint64_t origin = input_StartTimeMs();
  uint64_t defaultDelay = 55000;
  if (input_SwitchOn("KESTRION_TEST_AUTO_MOVE_AFTER_STANDUP")) {
    // Waiting for the stand-up takes precedence over waiting for Y when both switches are on.
    if (test.autoMoveArmedMs == 0) return;
    origin = test.autoMoveArmedMs;
    defaultDelay = 1000;
  } else if (input_SwitchOn("KESTRION_TEST_AUTO_MOVE_AFTER_Y")) {
    // Arming or disarming auto-Y clears this time, so a move in progress stops there until another
    // Y press gives it a new origin.
    if (test.autoYFirstPressMs == 0) return;
    origin = test.autoYFirstPressMs;
    defaultDelay = 8000;
  }
  const uint64_t sinceOrigin = nowMs - origin;
  const uint64_t delay = Number("KESTRION_TEST_AUTO_MOVE_DELAY_MS", defaultDelay);
  const uint64_t duration = Number("KESTRION_TEST_AUTO_MOVE_DURATION_MS", 8000);
  const unsigned long long elapsed = Elapsed(nowMs);
  if (sinceOrigin < delay) return;
  if (sinceOrigin - delay >= duration) {
    if (test.moveEndTraced == 0) {
      test.moveEndTraced = 1;
      Trace("[TEST-INPUT] auto-move end elapsed=%llu", elapsed);
    }
    return;
  }
  if (test.moveStartTraced == 0) {
    test.moveStartTraced = 1;
    Trace("[TEST-INPUT] auto-move start elapsed=%llu", elapsed);
  }
  const uint64_t intoMove = sinceOrigin - delay;
  const uint64_t turn = Number("KESTRION_TEST_AUTO_MOVE_TURN_MS", 0);
  if (!input_SwitchOn("KESTRION_TEST_AUTO_MOVE_NO_STICK")) {
    // The turn comes first and uses up part of the move's duration: with a turn of 1500 ms the
    // right stick is held until 1499 and the walk starts at 1500. The default of 0 walks at once.
    if (intoMove < turn) {
      state->thumbRX = 32767;
      if (test.moveTurnTraced == 0) {
        test.moveTurnTraced = 1;
        Trace("[TEST-INPUT] auto-move turn start duration=%llu",
              static_cast<unsigned long long>(turn));
      }
    } else {
      state->thumbLY = 32767;
      if (test.moveWalkTraced == 0) {
        test.moveWalkTraced = 1;
        Trace("[TEST-INPUT] auto-move walk start elapsed=%llu", elapsed);
      }
    }
  }
  if (input_SwitchOn("KESTRION_TEST_AUTO_Y_DURING_MOVE")) {
    // Counted from the end of the turn: with a turn of 1500 ms and the defaults, Y is down from
    // 2500 to 2699 ms into the move, then from 4500 to 4699.
    const uint64_t useFrom = turn + Number("KESTRION_TEST_AUTO_MOVE_USE_DELAY_MS", 1000);
    if (intoMove < useFrom) return;
    const uint64_t intoUse = intoMove - useFrom;
    const int64_t slot = static_cast<int64_t>(intoUse / 2000);
    if (intoUse % 2000 < Number("KESTRION_TEST_AUTO_MOVE_USE_PULSE_MS", 200)) {
      PressY(state, nowMs);
      // The slot number only limits the trace to one line a press; the press itself does not
      // depend on it.
      if (slot != test.moveUseSlot) {
        test.moveUseSlot = slot;
        Trace("[TEST-INPUT] auto-move Y slot=%llu elapsed=%llu",
              static_cast<unsigned long long>(slot), elapsed);
      }
    }
  }
}

void input_TestPressesAfterKeys(PadState* state, uint64_t elapsedMs) {
  // All four steps share one clock time rebuilt from the caller's elapsed time. Auto-Y runs before
  // the move, so a first Y press can start the move's count in the same poll.
  const uint64_t now = input_StartTimeMs() + elapsedMs;
  PressesAfterZ(state, now);
  PressesAfterX(state, now);
  PressesAfterCV(state, now);
  PressesAfterSticks(state, now);
}

void input_TestArmAutoMoveAfterStandUp() {
  // The first stand-up counts and later calls change nothing until a reset, unlike auto-Y, which
  // is armed afresh by each call.
  if (test.autoMoveArmedMs != 0) return;
  test.autoMoveArmedMs = input_NowMs();
  Trace("[TEST-INPUT] auto-move armed after stand-up");
}

void input_TestArmAutoYAfterMovie() {
  test.autoYArmedMs = input_NowMs();
  test.autoYDone = 0;
  test.autoYTapTraced = 0;
  test.autoYFirstPressMs = 0;
  Trace("[TEST-INPUT] auto-Y armed after movie close");
}

void input_TestDisarmAutoY() {
  // Both modes are covered: the done flag stops auto-Y counted from start-up, and the cleared time
  // stops auto-Y counted from an event.
  test.autoYDone = 1;
  test.autoYArmedMs = 0;
  test.autoYFirstPressMs = 0;
  Trace("[TEST-INPUT] auto-Y disarmed after completed stand-up");
}

void input_TestStopAutoA() {
  test.autoAStopped = 1;
  Trace("[TEST-INPUT] auto-A stopped");
}

void input_TestServeScriptFiles() {
  if (test.isolated == 0) return;
  const uint64_t nowMs = input_NowMs();
  ServeKeysFile(nowMs);
  ServeMouseFile(nowMs);
}

int input_TestKeyHeld(uint32_t vk) {
  // Unused entries of test.keys hold 0, so key 0 would otherwise read as held during every
  // scripted line.
  if (vk == 0 || input_TestKeysActive() == 0) return 0;
  for (uint32_t key : test.keys) {
    if (key == vk) return 1;
  }
  return 0;
}

int input_TestKeysActive() {
  // The hold ends by time alone; the codes stay in test.keys afterwards but no longer count.
  return test.keysSeen != 0 && input_NowMs() < test.keysHeldUntilMs ? 1 : 0;
}

// Reading empties both sums, so each step is delivered once. An axis passed as null is discarded.
void input_TestTakeScriptedMouse(int32_t* dx, int32_t* dy) {
  if (dx != nullptr) *dx = test.mouseX;
  if (dy != nullptr) *dy = test.mouseY;
  test.mouseX = test.mouseY = 0;
}

void input_TestClearScriptedMouse() {
  test.mouseX = test.mouseY = 0;
}

int input_TestPostAircraftHold(PadState* state, uint64_t nowMs) {
  if (state == nullptr || input_TestRouteState.aircraftDone == 0 ||
      !input_SwitchOn("KESTRION_TEST_AUTO_DRIVE_AFTER_AIRCRAFT")) {
    return 0;
  }
  const uint64_t elapsed = nowMs - input_TestRouteState.aircraftDoneMs;
  // Unlike Number, these switches also take hexadecimal and may be negative.
  auto anyBase = [](const char* name, int64_t fallback) {
    return input_SwitchInteger(name, fallback, true);
  };
  const int64_t delay = anyBase("KESTRION_TEST_AUTO_DRIVE_AFTER_AIRCRAFT_DELAY_MS", 50000);
  const int64_t duration = anyBase("KESTRION_TEST_AUTO_DRIVE_AFTER_AIRCRAFT_DURATION_MS", 20000);
  const int64_t steerDuration = anyBase("KESTRION_TEST_AUTO_DRIVE_STEER_DURATION_MS", duration);
  int64_t steer = anyBase("KESTRION_TEST_AUTO_DRIVE_STEER_X", 0);
  // Clamped before the cast to int16_t below, where 40000 would otherwise turn into a negative,
  // opposite steer.
  steer = steer < -32768 ? -32768 : steer > 32767 ? 32767 : steer;
  // Signed, so the time before the delay is negative instead of wrapping. With the defaults, 60000
  // ms after the route ends gives 10000, inside the 20000 ms hold.
  const int64_t sinceDelay = static_cast<int64_t>(elapsed) - delay;
  if (sinceDelay < 0 || sinceDelay >= duration) return 0;
  state->analog[0] = 255;
  // Steering may end before the hold does; from then on the stick keeps what the caller had put in
  // state.
  if (sinceDelay < steerDuration) state->thumbLX = static_cast<int16_t>(steer);
  if (test.postAircraftStarted == 0) {
    test.postAircraftStarted = 1;
    Print("[AIRCRAFT-ROUTE] post-aircraft A/accelerate hold started elapsed=%llu duration=%llu "
          "steer=%ld steer_duration=%llu",
          static_cast<unsigned long long>(elapsed), static_cast<unsigned long long>(duration),
          static_cast<long>(steer), static_cast<unsigned long long>(steerDuration));
    if (input_GetEnvCached("KESTRION_TRACE_APU_ROUTE_STAGES") != nullptr) apu_DumpStreams();
  }
  TracePostGateVehicle(nowMs, elapsed);
  return 1;
}

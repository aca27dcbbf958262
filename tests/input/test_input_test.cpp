// The scripted test input on a fake clock, a poll every 10 ms: the timetable's presses and trace
// lines, the switch numbers, the key and mouse files, and the post-aircraft hold. Switches are
// read once per process, so every case runs in a child with its own environment.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/hooks/hooks.h"
#include "runtime/input/input.h"
#include "runtime/input/input_internal.h"
#include "tests/bench/testbench.h"
#include "tests/fixtures/guest_memory.h"
#include "tests/input/input_children.h"
#include "tests/input/neighbour_doubles.h"

namespace {

// Poll and TimetablePolls give times as milliseconds after this tick, so an elapsed time of 0 is a
// clock reading of 1000.
constexpr uint64_t kStartMs = 1000;  // the fake tick count at input start-up
// Bits of PadState.buttons as XInput numbers them: START and D-pad down.
constexpr uint16_t kStartBit = 0x0010, kDownBit = 0x0002;

// One keyboard-source poll at an elapsed time, with the timetable at its places.
PadState Poll(uint64_t elapsedMs) {
  // The clock and the elapsed argument must describe the same moment, so both come from one value.
  // For elapsed 45000 the clock reads 46000.
  const uint64_t now = kStartMs + elapsedMs;
  inputtest::SetFakeTime(now);
  // A fresh state each time means nothing carries over from the previous poll: a press that lasts
  // 300 ms must be put in again by each poll.
  PadState state{};
  uint16_t buttons = 0;
  input_TestPressesBeforeButtons(&state, &buttons, elapsedMs);
  // This assignment replaces the whole button word, so it has to stand before the after-keys step.
  // The other way round it would wipe any button that step had set.
  state.buttons = buttons;
  input_TestPressesAfterKeys(&state, elapsedMs);
  return state;
}

// The fake clock must be in place and set before input_Init, so that start-up happens at kStartMs
// and elapsed times count from there.
void StartInput() {
  inputtest::UseFakeClock();
  inputtest::SetFakeTime(kStartMs);
  input_Init();
}

// Prints "name on=<elapsed>" and "name off=<elapsed>" at every change of a pressed value, for
// the parent to compare with the timetable.
struct EdgePrinter {
  // A value that is never pressed prints nothing, because down starts false. One still held at the
  // last poll prints its "on" without an "off", so a case must poll past the end of a press to see
  // it released.
  const char* name;
  bool down = false;
  void See(bool now, uint64_t elapsed) {
    if (now == down) return;
    down = now;
    std::printf("%s %s=%llu\n", name, now ? "on" : "off", static_cast<unsigned long long>(elapsed));
  }
};

// Child side of TimetablePressesAndLines. It polls from 0 up to and including the end time and
// prints edges only, which keeps a run of thousands of polls down to a few lines.
KV_CHILD_CASE(TimetablePolls) {
  StartInput();
  // The parent must set this variable in every run. The two read after it are optional and stay
  // null in cases that don't use them.
  const uint64_t end = std::strtoull(std::getenv("KV_TEST_POLL_END_MS"), nullptr, 10);
  const char* stopAt = std::getenv("KV_TEST_STOP_AUTO_A_MS");
  const char* armYAt = std::getenv("KV_TEST_ARM_Y_MS");
  EdgePrinter start{"start"}, down{"down"}, a{"a"}, b{"b"}, y{"y"}, walk{"walk"}, turn{"turn"};
  // The step fixes the resolution of the expected edges: a change shows at the first poll that
  // sees it, so all printed times are multiples of 10.
  for (uint64_t elapsed = 0; elapsed <= end; elapsed += 10) {
    // Matched by equality, so the stop time must be a multiple of 10 within the run. It comes
    // before the poll, which means the poll at 7500 already runs with auto-A stopped.
    if (stopAt != nullptr && elapsed == std::strtoull(stopAt, nullptr, 10)) input_TestStopAutoA();
    if (armYAt != nullptr && elapsed == std::strtoull(armYAt, nullptr, 10)) {
      // Until Poll runs, the clock still holds the previous poll's time, 10 ms back. Setting it
      // here arms the wait at exactly 10000, from which the expected first tap at 12500 follows.
      inputtest::SetFakeTime(kStartMs + elapsed);
      input_TestArmAutoYAfterMovie();
    }
    PadState state = Poll(elapsed);
    // Works on the state Poll has just filled, before the edges are looked at, so the presses it
    // adds are seen in the same poll.
    if (std::getenv("KV_TEST_SINGLE_POLL_LOAD") != nullptr) input_TestExactLoadPoll(&state);
    // When several values change in one poll, the order of these calls is the order of the printed
    // lines. In the turning case at 600 "walk on" therefore comes before "turn off".
    start.See((state.buttons & kStartBit) != 0, elapsed);
    down.See((state.buttons & kDownBit) != 0, elapsed);
    // Only full deflection counts as pressed, here and for the sticks. A partial value would read
    // as released and show up as a wrong edge.
    a.See(state.analog[0] == 255, elapsed);
    b.See(state.analog[1] == 255, elapsed);
    y.See(state.analog[3] == 255, elapsed);
    walk.See(state.thumbLY == 32767, elapsed);
    turn.See(state.thumbRX == 32767, elapsed);
  }
  // Standard output is buffered when it goes to a parent process, so the lines are pushed out
  // before the case returns.
  std::fflush(stdout);
  return 0;
}

// One child run with its expected output. Both lists are compared whole, so an empty one demands
// that no edge, or no "[TEST-INPUT]" line, is printed. The cases with an empty trace list leave
// the trace switch off.
struct TimetableCase {
  const char* name;
  std::vector<kvtest::EnvChange> env;
  // Time of the last poll, itself included. It also limits what a case can show: 75990 ends auto-A
  // just before the third press, due at 76000.
  uint64_t endMs;
  std::vector<std::string> edges;  // the child's standard output, line by line
  std::vector<std::string> traces;  // lines of standard error, in order
};

// Builds the edge lines of a regular press: press k begins at first + k * period and ends "on"
// milliseconds later. For 45000, 2000, 150 and 6 that runs from on=45000, off=45150 to on=55000,
// off=55150, which fills the 12000 ms window.
std::vector<std::string> Repeat(const char* name, uint64_t first, uint64_t period, uint64_t on,
                                int count) {
  std::vector<std::string> lines;
  for (int k = 0; k < count; ++k) {
    lines.push_back(std::string(name) + " on=" + std::to_string(first + k * period));
    lines.push_back(std::string(name) + " off=" + std::to_string(first + k * period + on));
  }
  return lines;
}

// The first list is taken by value, so the appending changes a copy and the joined list can be
// returned directly.
std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The table is built on the first call and lives until the process ends, so the returned reference
// stays valid.
const std::vector<TimetableCase>& TimetableCases() {
  // Two derivations as a guide. Auto-Y armed at 10000 starts at 12500 and lasts 4000 ms, so taps
  // begin at 12500 and 14500, and 16500 is already outside. Auto-move from 100 turns for 500 ms,
  // walks from 600 and ends at 100 + 4000 = 4100; its Y presses begin 1000 ms into the walk and
  // repeat after 2000 ms.
  static const std::vector<TimetableCase> cases = {
      {"auto-start: START the first 150 ms of every 2000 ms from 45000 for 12000",
       {{"KESTRION_TEST_AUTO_START", "1"}},
       70000,
       Repeat("start", 45000, 2000, 150, 6),
       {}},
      {"auto-start switched off by a leading 0", {{"KESTRION_TEST_AUTO_START", "0"}}, 70000, {}, {}},
      {"exact new game: START then three A, 300 ms each",
       {{"KESTRION_TEST_EXACT_NEW_GAME_SEQUENCE", "1"}, {"KESTRION_TRACE_TEST_INPUT", "1"}},
       80000,
       Join({"start on=45000", "start off=45300"},
            {"a on=65000", "a off=65300", "a on=70000", "a off=70300", "a on=75000",
             "a off=75300"}),
       {"[TEST-INPUT] exact-new-game slot=0 elapsed=45000",
        "[TEST-INPUT] exact-new-game slot=1 elapsed=65000",
        "[TEST-INPUT] exact-new-game slot=2 elapsed=70000",
        "[TEST-INPUT] exact-new-game slot=3 elapsed=75000"}},
      {"exact new game with its own delays and pulse",
       {{"KESTRION_TEST_EXACT_NEW_GAME_SEQUENCE", "1"},
        {"KESTRION_TEST_EXACT_START_DELAY_MS", "100"},
        {"KESTRION_TEST_EXACT_A1_DELAY_MS", "200"},
        {"KESTRION_TEST_EXACT_A2_DELAY_MS", "210"},
        {"KESTRION_TEST_EXACT_A3_DELAY_MS", "1000"},
        {"KESTRION_TEST_EXACT_PULSE_MS", "50"}},
       2000,
       // The second A waits for the first to end: two presses, not one long one.
       {"start on=100", "start off=150", "a on=200", "a off=250", "a on=260", "a off=310",
        "a on=1000", "a off=1050"},
       {}},
      {"exact load game: START, down, down, A, A, A",
       {{"KESTRION_TEST_EXACT_LOAD_GAME_SEQUENCE", "1"}, {"KESTRION_TRACE_TEST_INPUT", "1"}},
       125000,
       {"start on=90000", "start off=90300", "down on=105000", "down off=105300",
        "down on=108000", "down off=108300", "a on=112000", "a off=112300", "a on=118000",
        "a off=118300", "a on=121000", "a off=121300"},
       {"[TEST-INPUT] exact-load-game slot=0 elapsed=90000",
        "[TEST-INPUT] exact-load-game slot=1 elapsed=105000",
        "[TEST-INPUT] exact-load-game slot=2 elapsed=108000",
        "[TEST-INPUT] exact-load-game slot=3 elapsed=112000",
        "[TEST-INPUT] exact-load-game slot=4 elapsed=118000",
        "[TEST-INPUT] exact-load-game slot=5 elapsed=121000"}},
      {"exact load game, single polls after the first slot",
       {{"KESTRION_TEST_EXACT_LOAD_GAME_SEQUENCE", "1"},
        {"KESTRION_TEST_EXACT_LOAD_SINGLE_POLL", "1"},
        {"KV_TEST_SINGLE_POLL_LOAD", "1"}},
       125000,
       {"start on=90000", "start off=90300", "down on=105000", "down off=105010",
        "down on=108000", "down off=108010", "a on=112000", "a off=112010", "a on=118000",
        "a off=118010", "a on=121000", "a off=121010"},
       {}},
      {"the new-game sequence wins over the load-game one",
       {{"KESTRION_TEST_EXACT_LOAD_GAME_SEQUENCE", "1"},
        {"KESTRION_TEST_EXACT_NEW_GAME_SEQUENCE", "1"},
        {"KESTRION_TEST_EXACT_START_DELAY_MS", "100"}},
       1000,
       {"start on=100", "start off=400"},
       {}},
      {"auto-A with a delay that does not parse uses 70000",
       {{"KESTRION_TEST_AUTO_A", "1"}, {"KESTRION_TEST_AUTO_A_DELAY_MS", "5000x"}},
       75990,
       Repeat("a", 70000, 3000, 150, 2),
       {}},
      {"auto-A single polls, one a 3000 ms slot, until stopped",
       {{"KESTRION_TEST_AUTO_A", "1"},
        {"KESTRION_TEST_AUTO_A_DELAY_MS", "1000"},
        {"KESTRION_TEST_AUTO_A_SINGLE_POLL", "1"},
        {"KESTRION_TRACE_TEST_INPUT", "1"},
        {"KV_TEST_STOP_AUTO_A_MS", "7500"}},
       12000,
       {"a on=1000", "a off=1010", "a on=4000", "a off=4010", "a on=7000", "a off=7010"},
       {"[TEST-INPUT] auto-A slot=0 elapsed=1000", "[TEST-INPUT] auto-A slot=1 elapsed=4000",
        "[TEST-INPUT] auto-A slot=2 elapsed=7000", "[TEST-INPUT] auto-A stopped"}},
      {"movie-skip B once",
       {{"KESTRION_TEST_MOVIE_SKIP_B_DELAY_MS", "1000"}, {"KESTRION_TRACE_TEST_INPUT", "1"}},
       5000,
       {"b on=1000", "b off=1300"},
       {"[TEST-INPUT] movie-skip B elapsed=1000"}},
      {"auto-Y after a movie waits for the arming, then 2500 ms",
       {{"KESTRION_TEST_AUTO_Y", "1"},
        {"KESTRION_TEST_AUTO_Y_AFTER_MOVIE", "1"},
        {"KESTRION_TEST_AUTO_Y_DURATION_MS", "4000"},
        {"KESTRION_TRACE_TEST_INPUT", "1"},
        {"KV_TEST_ARM_Y_MS", "10000"}},
       20000,
       Repeat("y", 12500, 2000, 750, 2),
       {"[TEST-INPUT] auto-Y armed after movie close",
        "[TEST-INPUT] auto-Y tap elapsed=12500 after-movie=1 after-use=0 after-collision=0"}},
      {"auto-Y once holds for its pulse",
       {{"KESTRION_TEST_AUTO_Y", "1"},
        {"KESTRION_TEST_AUTO_Y_ONCE", "1"},
        {"KESTRION_TEST_AUTO_Y_DELAY_MS", "500"}},
       5000,
       {"y on=500", "y off=1250"},
       {}},
      {"auto-move walks from 55000 for 8000 ms",
       {{"KESTRION_TEST_AUTO_MOVE", "1"}, {"KESTRION_TRACE_TEST_INPUT", "1"}},
       65000,
       {"walk on=55000", "walk off=63000"},
       {"[TEST-INPUT] auto-move start elapsed=55000", "[TEST-INPUT] auto-move walk start elapsed=55000",
        "[TEST-INPUT] auto-move end elapsed=63000"}},
      {"auto-move turns first, then walks and uses",
       {{"KESTRION_TEST_AUTO_MOVE", "1"},
        {"KESTRION_TEST_AUTO_MOVE_DELAY_MS", "100"},
        {"KESTRION_TEST_AUTO_MOVE_DURATION_MS", "4000"},
        {"KESTRION_TEST_AUTO_MOVE_TURN_MS", "500"},
        {"KESTRION_TEST_AUTO_Y_DURING_MOVE", "1"},
        {"KESTRION_TRACE_TEST_INPUT", "1"}},
       5000,
       {"turn on=100", "walk on=600", "turn off=600", "y on=1600", "y off=1800", "y on=3600",
        "y off=3800", "walk off=4100"},
       {"[TEST-INPUT] auto-move start elapsed=100",
        "[TEST-INPUT] auto-move turn start duration=500",
        "[TEST-INPUT] auto-move walk start elapsed=600", "[TEST-INPUT] auto-move Y slot=0 elapsed=1600",
        "[TEST-INPUT] auto-move Y slot=1 elapsed=3600", "[TEST-INPUT] auto-move end elapsed=4100"}},
  };
  return cases;
}

TEST(InputTestInput, TimetablePressesAndLines) {
  for (const TimetableCase& c : TimetableCases()) {
    SCOPED_TRACE(c.name);
    std::vector<kvtest::EnvChange> env = c.env;
    // Added to a copy, since the table is constant and shared by all iterations.
    env.emplace_back("KV_TEST_POLL_END_MS", std::to_string(c.endMs));
    const kvtest::ChildResult result = kvtest::RunChild("TimetablePolls", env);
    // A failed ASSERT leaves the whole test, so later cases don't run. The EXPECT comparisons
    // below let the remaining cases go on.
    ASSERT_TRUE(result.started);
    ASSERT_EQ(result.exitCode, 0u) << result.standardError;
    EXPECT_EQ(kvtest::Lines(result.standardOutput), c.edges);
    std::vector<std::string> traces;
    for (const std::string& line : kvtest::Lines(result.standardError)) {
      // Searching backwards from position 0 can match only at the start of the line, so this is a
      // prefix test. Other standard error output is ignored.
      if (line.rfind("[TEST-INPUT]", 0) == 0) traces.push_back(line);
    }
    EXPECT_EQ(traces, c.traces);
  }
}

// The default 7 differs from every number in the variables, so a result of 7 always means that the
// text was refused or absent.
KV_CHILD_CASE(SwitchNumbers) {
  // A number followed by other characters is refused as a whole, not cut down to 123.
  INPUT_CHILD_CHECK(input_SwitchInteger("KV_TEST_NUMBER_123X", 7) == 7);
  INPUT_CHILD_CHECK(input_SwitchInteger("KV_TEST_NUMBER_EMPTY", 7) == 7);
  INPUT_CHILD_CHECK(input_SwitchInteger("KV_TEST_NUMBER_ABSENT", 7) == 7);
  INPUT_CHILD_CHECK(input_SwitchInteger("KV_TEST_NUMBER_250", 7) == 250);
  INPUT_CHILD_CHECK(input_SwitchInteger("KV_TEST_NUMBER_HEX", 7) == 7);
  // The third argument widens what is accepted: the same "0x10" gives the default without it and
  // 16 with it. The negative number is checked in this wider mode too.
  INPUT_CHILD_CHECK(input_SwitchInteger("KV_TEST_NUMBER_HEX", 7, true) == 16);
  INPUT_CHILD_CHECK(input_SwitchInteger("KV_TEST_NUMBER_NEGATIVE", 7, true) == -40000);
  return 0;
}

TEST(InputTestInput, SwitchNumbersAreWholeDecimalsOrTheDefault) {
  // The child looks these names up literally, so both lists must change together. An entry with
  // std::nullopt is absent from the child's environment, unlike the empty string above it.
  const kvtest::ChildResult result =
      kvtest::RunChild("SwitchNumbers", {{"KV_TEST_NUMBER_123X", "123x"},
                                         {"KV_TEST_NUMBER_EMPTY", ""},
                                         {"KV_TEST_NUMBER_ABSENT", std::nullopt},
                                         {"KV_TEST_NUMBER_250", "250"},
                                         {"KV_TEST_NUMBER_HEX", "0x10"},
                                         {"KV_TEST_NUMBER_NEGATIVE", "-40000"}});
  ASSERT_TRUE(result.started);
  EXPECT_EQ(result.exitCode, 0u) << result.standardError;
}

// ---- scripted files ----

bool WriteText(const std::string& path, const char* text) {
  // CREATE_ALWAYS empties an existing file, so a shorter line leaves no tail of the longer one
  // before it.
  HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  // The length leaves out the terminating zero, and no line break is added: the file holds exactly
  // the given text.
  WriteFile(file, text, static_cast<DWORD>(std::strlen(text)), &written, nullptr);
  CloseHandle(file);
  return true;
}

KV_CHILD_CASE(ScriptedKeyFile) {
  inputtest::UseFakeClock();
  inputtest::SetFakeTime(5000);
  input_ControlsLoad(nullptr);
  const std::string keys = std::getenv("KESTRION_TEST_KEYS_FILE");
  // The fields are the sequence number, the hold in milliseconds and up to four virtual-key codes.
  // 65 to 68 are A to D.
  INPUT_CHILD_CHECK(WriteText(keys, "6 1000 65 66 67 68"));
  inputtest::SetFakeTime(5000);
  input_TestServeScriptFiles();
  INPUT_CHILD_CHECK(input_TestKeyHeld('A') == 1 && input_TestKeyHeld('D') == 1);
  // A short line holds only what it names: the older line's keys are gone.
  INPUT_CHILD_CHECK(WriteText(keys, "7 500 90"));
  inputtest::SetFakeTime(5010);
  input_TestServeScriptFiles();  // within 25 ms of the last read: not read
  INPUT_CHILD_CHECK(input_TestKeyHeld('Z') == 0 && input_TestKeyHeld('A') == 1);
  // Exactly 25 ms after the read at 5000, so this call reads the file again. Z is now held for 500
  // ms, until 5525.
  inputtest::SetFakeTime(5025);
  input_TestServeScriptFiles();
  INPUT_CHILD_CHECK(input_TestKeyHeld('Z') == 1);
  INPUT_CHILD_CHECK(input_TestKeyHeld('A') == 0 && input_TestKeyHeld('B') == 0);
  // Unused key places are filled with 0, as the traced "keys=90,0,0,0" shows, so code 0 must not
  // count as held.
  INPUT_CHILD_CHECK(input_TestKeyHeld(0) == 0);
  // The same sequence again acts once; a hold over 10 s and keys above 255 are ignored.
  INPUT_CHILD_CHECK(WriteText(keys, "7 500 88"));
  inputtest::SetFakeTime(5100);
  input_TestServeScriptFiles();
  INPUT_CHILD_CHECK(input_TestKeyHeld('X') == 0 && input_TestKeyHeld('Z') == 1);
  INPUT_CHILD_CHECK(WriteText(keys, "8 20000 88"));
  inputtest::SetFakeTime(5200);
  input_TestServeScriptFiles();
  INPUT_CHILD_CHECK(input_TestKeyHeld('X') == 0);
  // One code out of range refuses the whole line: 88 is valid by itself, yet X isn't held either.
  INPUT_CHILD_CHECK(WriteText(keys, "9 100 88 300"));
  inputtest::SetFakeTime(5300);
  input_TestServeScriptFiles();
  INPUT_CHILD_CHECK(input_TestKeyHeld('X') == 0);
  INPUT_CHILD_CHECK(WriteText(keys, "9 1"));  // fewer than three fields
  inputtest::SetFakeTime(5400);
  input_TestServeScriptFiles();
  // A refused line leaves the current hold as it was. At 5400 Z still has 125 ms to go.
  INPUT_CHILD_CHECK(input_TestKeyHeld('Z') == 1);
  // The hold ends with its duration.
  inputtest::SetFakeTime(5525);
  // Only the clock has moved since the last check, with no call to serve the files, so the hold
  // must end by time alone.
  INPUT_CHILD_CHECK(input_TestKeyHeld('Z') == 0);
  INPUT_CHILD_CHECK(input_TestKeysActive() == 0);
  return 0;
}

// The free camera's time keys act only with the camera on during gameplay input.
KV_CHILD_CASE(ScriptedTimeKeys) {
  inputtest::UseFakeClock();
  input_ControlsLoad(nullptr);
  const std::string keys = std::getenv("KESTRION_TEST_KEYS_FILE");
  // A reference to the double's call log, so later calls appear in it without fetching it again.
  std::vector<std::string>& calls = kvtest::Neighbours().calls;
  kvtest::Neighbours().freeCamEnabled = 1;
  input_UpdateGameContext(0x4249D707, 0xC2CBD863, 4, 1);
  INPUT_CHILD_CHECK(WriteText(keys, "3 100 49 50"));
  inputtest::SetFakeTime(5000);
  input_TestServeScriptFiles();
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  INPUT_CHILD_CHECK((calls == std::vector<std::string>{"time-key 49", "time-key 50"}));
  kvtest::Neighbours().freeCamEnabled = 0;
  // Each line needs a new sequence number. A repeated one would be skipped, and the check would
  // then pass without testing the camera switch.
  INPUT_CHILD_CHECK(WriteText(keys, "4 100 49"));
  inputtest::SetFakeTime(5100);
  input_TestServeScriptFiles();
  // The camera is switched back on so that only the changed context can hold back the next key.
  kvtest::Neighbours().freeCamEnabled = 1;
  input_UpdateGameContext(0x11E1FC01, 0, 0, 1);  // a front-end screen: no gameplay input
  INPUT_CHILD_CHECK(WriteText(keys, "5 100 50"));
  inputtest::SetFakeTime(5200);
  input_TestServeScriptFiles();
  // Still the two calls from the first line: neither the camera being off nor the front-end screen
  // let a key through.
  INPUT_CHILD_CHECK(calls.size() == 2);
  return 0;
}

KV_CHILD_CASE(ScriptedMouseFile) {
  kvtest::GuestMemory guest;
  INPUT_CHILD_CHECK(guest.Ready());
  inputtest::UseFakeClock();
  input_ControlsLoad(nullptr);
  // Confirms the starting state for the steps below, which are expected with mouse aim on.
  INPUT_CHILD_CHECK(input_ControlsSettings()->mouseAim == 1);
  input_UpdateGameContext(0x4249D707, 0xC2CBD863, 4, 1);  // gameplay on foot
  const std::string mouse = std::getenv("KESTRION_TEST_MOUSE_FILE");
  // Only "8 100 -100" may count. 5000 and -4097 are beyond the 4096 limit, the second 8 repeats a
  // sequence number, and the last line has values within range but one field too many.
  const char* lines[] = {"7 5000 0", "8 100 -100", "8 50 50", "9 -4097 0", "10 4096 -4096 1"};
  uint64_t now = 10000;
  for (const char* line : lines) {
    INPUT_CHILD_CHECK(WriteText(mouse, line));
    inputtest::SetFakeTime(now);
    input_TestServeScriptFiles();
    // More than the 25 ms between reads, so none of the lines is passed over because the file was
    // read too recently.
    now += 30;
  }
  int32_t dx = 0, dy = 0;
  input_TestTakeScriptedMouse(&dx, &dy);
  INPUT_CHILD_CHECK(dx == 100 && dy == -100);
  // Taking the movement also clears it, so a second call gets nothing until another line is
  // accepted.
  input_TestTakeScriptedMouse(&dx, &dy);
  INPUT_CHILD_CHECK(dx == 0 && dy == 0);
  // Outside gameplay the line is reported but adds nothing.
  input_UpdateGameContext(0x11E1FC01, 0, 0, 1);
  INPUT_CHILD_CHECK(WriteText(mouse, "11 10 10"));
  inputtest::SetFakeTime(now);
  input_TestServeScriptFiles();
  input_TestTakeScriptedMouse(&dx, &dy);
  INPUT_CHILD_CHECK(dx == 0 && dy == 0);
  return 0;
}

// The limits hold at their values: a hold of exactly 10 s and a step of exactly 4096 counts are
// taken, one more is not; a line after a UTF-8 byte-order mark is read.
KV_CHILD_CASE(ScriptedFileLimits) {
  kvtest::GuestMemory guest;
  INPUT_CHILD_CHECK(guest.Ready());
  inputtest::UseFakeClock();
  input_ControlsLoad(nullptr);
  input_UpdateGameContext(0x4249D707, 0xC2CBD863, 4, 1);  // gameplay on foot
  const std::string keys = std::getenv("KESTRION_TEST_KEYS_FILE");
  // The literal is split because a hex escape takes in all hex digits that follow: joined, the 3
  // would become part of the last escape.
  INPUT_CHILD_CHECK(WriteText(keys, "\xEF\xBB\xBF" "3 10000 75"));
  inputtest::SetFakeTime(20000);
  input_TestServeScriptFiles();
  INPUT_CHILD_CHECK(input_TestKeyHeld('K') == 1);
  // The last millisecond of the hold, which runs from 20000 up to but not including 30000.
  inputtest::SetFakeTime(29999);
  INPUT_CHILD_CHECK(input_TestKeyHeld('K') == 1);
  INPUT_CHILD_CHECK(WriteText(keys, "4 10001 76"));
  inputtest::SetFakeTime(30000);
  input_TestServeScriptFiles();
  // K has just run out, and L was never held because 10001 is one above the limit.
  INPUT_CHILD_CHECK(input_TestKeyHeld('L') == 0 && input_TestKeyHeld('K') == 0);
  const std::string mouse = std::getenv("KESTRION_TEST_MOUSE_FILE");
  // The two middle lines each break the limit on one axis only, by one count, so each axis is
  // checked separately.
  const char* lines[] = {"\xEF\xBB\xBF" "5 -4096 4096", "6 4097 0", "7 0 -4097", "8 4096 -4096"};
  uint64_t now = 40000;
  for (const char* line : lines) {
    INPUT_CHILD_CHECK(WriteText(mouse, line));
    inputtest::SetFakeTime(now);
    input_TestServeScriptFiles();
    now += 30;
  }
  // Starting from 1 makes the expected 0 meaningful: the call has to write both values.
  int32_t dx = 1, dy = 1;
  input_TestTakeScriptedMouse(&dx, &dy);
  INPUT_CHILD_CHECK(dx == 0 && dy == 0);  // -4096 + 4096 each way
  // The accepted steps before this add up to zero, so a single step at the limit on both axes
  // shows that the movement really arrives.
  INPUT_CHILD_CHECK(WriteText(mouse, "9 4096 4096"));
  inputtest::SetFakeTime(now);
  input_TestServeScriptFiles();
  input_TestTakeScriptedMouse(&dx, &dy);
  INPUT_CHILD_CHECK(dx == 4096 && dy == 4096);
  return 0;
}

// KeyFileIsIgnoredWithoutIsolation removes the isolation switch by its position, so it must stay
// the second entry.
std::vector<kvtest::EnvChange> FileEnv(const kvtest::TempFolder& folder) {
  return {{"KESTRION_CONFIG_ROOT", kvtest::Utf8(folder.Path())},
          {"KESTRION_TEST_ISOLATE_INPUT", "1"},
          {"KESTRION_TEST_KEYS_FILE", kvtest::Utf8(folder.Join(L"keys.txt"))},
          {"KESTRION_TEST_MOUSE_FILE", kvtest::Utf8(folder.Join(L"mouse.txt"))}};
}

std::vector<std::string> LinesStarting(const std::string& text, const char* prefix) {
  std::vector<std::string> found;
  for (const std::string& line : kvtest::Lines(text)) {
    if (line.rfind(prefix, 0) == 0) found.push_back(line);
  }
  return found;
}

// Runs a scripted-file case with the files in a fresh folder; its checks pass and it prints these
// lines.
void ExpectScriptedFileCase(const char* caseName, const std::vector<std::string>& expected) {
  // The folder object must outlive the child run, which writes and reads its files there.
  kvtest::TempFolder folder;
  const kvtest::ChildResult result = kvtest::RunChild(caseName, FileEnv(folder));
  ASSERT_TRUE(result.started);
  EXPECT_EQ(result.exitCode, 0u) << result.standardError;
  // An exact comparison, so the lines a case expects to be refused are also checked here: they
  // must leave no trace.
  EXPECT_EQ(LinesStarting(result.standardError, "[CONTROLS-TEST]"), expected);
}

// Sequence 7 is written twice but traced once, and the refused lines numbered 8 and 9 don't
// appear.
TEST(InputTestInput, KeyFileHoldsItsKeysOnceASequence) {
  ExpectScriptedFileCase("ScriptedKeyFile",
                         {"[CONTROLS-TEST] keys sequence=6 duration=1000 keys=65,66,67,68",
                          "[CONTROLS-TEST] keys sequence=7 duration=500 keys=90,0,0,0"});
}

TEST(InputTestInput, ScriptedFilesTakeTheirLimitsAndAByteOrderMark) {
  ExpectScriptedFileCase("ScriptedFileLimits",
                         {"[CONTROLS-TEST] keys sequence=3 duration=10000 keys=75,0,0,0",
                          "[CONTROLS-TEST] sequence=5 state=4 gameplay=1 enabled=1 dx=-4096 dy=4096",
                          "[CONTROLS-TEST] sequence=8 state=4 gameplay=1 enabled=1 dx=4096 dy=-4096",
                          "[CONTROLS-TEST] sequence=9 state=4 gameplay=1 enabled=1 dx=4096 dy=4096"});
}

// All three lines are traced as accepted keys, although only the first reaches the camera. The
// later ones are therefore stopped after reading, not refused as lines.
TEST(InputTestInput, KeyFileTimeKeysReachTheFreeCameraDuringGameplay) {
  ExpectScriptedFileCase("ScriptedTimeKeys",
                         {"[CONTROLS-TEST] keys sequence=3 duration=100 keys=49,50,0,0",
                          "[CONTROLS-TEST] keys sequence=4 duration=100 keys=49,0,0,0",
                          "[CONTROLS-TEST] keys sequence=5 duration=100 keys=50,0,0,0"});
}

TEST(InputTestInput, KeyFileIsIgnoredWithoutIsolation) {
  kvtest::TempFolder folder;
  std::vector<kvtest::EnvChange> env = FileEnv(folder);
  // Takes the isolation switch out of the child's environment and leaves the file paths in place.
  env[1].second = std::nullopt;
  const kvtest::ChildResult result = kvtest::RunChild("ScriptedKeyFile", env);
  ASSERT_TRUE(result.started);
  // The same child case now has to fail, since its first check for held keys finds none. The empty
  // trace below shows that no line was accepted.
  EXPECT_NE(result.exitCode, 0u);
  EXPECT_TRUE(LinesStarting(result.standardError, "[CONTROLS-TEST]").empty());
}

TEST(InputTestInput, MouseFileAddsBoundedStepsDuringGameplay) {
  ExpectScriptedFileCase(
      "ScriptedMouseFile",
      {"[CONTROLS-TEST] sequence=8 state=4 gameplay=1 enabled=1 dx=100 dy=-100",
       "[CONTROLS-TEST] sequence=11 state=0 gameplay=0 enabled=1 dx=10 dy=10"});
}

// ---- the post-aircraft hold ----

KV_CHILD_CASE(PostAircraftHold) {
  kvtest::GuestMemory guest;
  INPUT_CHILD_CHECK(guest.Ready());
  StartInput();
  const uint32_t vehicle = static_cast<uint32_t>(
      std::strtoul(std::getenv("KV_TEST_VEHICLE"), nullptr, 16));
  // 236 bytes reach just past the last field written, the float at offset 232. Addresses that
  // don't pass are left unwritten, and the hold is still run with them.
  if (guest_IsPointerRange(vehicle, 236)) {
    // Pairs of byte offset and value. The expected trace shows their use: 224, 228 and 232 are the
    // position, 208 and 216 appear negated as forward (-0.25, 0.5), and 176 and 184 are right
    // (0.75, 1).
    const float values[][2] = {{224, 1.5f}, {228, 2.5f}, {232, -3.0f}, {208, 0.25f},
                               {216, -0.5f}, {176, 0.75f}, {184, 1.0f}};
    for (const auto& value : values) {
      *guest.At<float>(vehicle + static_cast<uint32_t>(value[0])) = value[1];
    }
  }
  input_TestRouteState.vehicle = vehicle;
  PadState state{};
  INPUT_CHILD_CHECK(input_TestPostAircraftHold(&state, 2000) == 0);  // the route is not done
  input_TestRouteState.aircraftDone = 1;
  // The hold's delay counts from this moment, so the edges below are printed relative to 2000.
  input_TestRouteState.aircraftDoneMs = 2000;
  EdgePrinter a{"a"}, steer{"steer"};
  for (uint64_t elapsed = 0; elapsed <= 200; elapsed += 10) {
    PadState polled{};
    const int drove = input_TestPostAircraftHold(&polled, 2000 + elapsed);
    // The return value must agree with the pad in every poll: 1 while A is held and 0 before and
    // after.
    INPUT_CHILD_CHECK(drove == (polled.analog[0] == 255 ? 1 : 0));
    a.See(polled.analog[0] == 255, elapsed);
    steer.See(polled.thumbLX == -32768, elapsed);
  }
  // Counted after all 21 polls, so it also shows that the dump isn't repeated while the hold goes
  // on.
  INPUT_CHILD_CHECK(kvtest::Neighbours().streamDumps ==
                    (std::getenv("KESTRION_TRACE_APU_ROUTE_STAGES") != nullptr ? 1u : 0u));
  std::fflush(stdout);
  return 0;
}

TEST(InputTestInput, PostAircraftHoldAndTheVehicleTrace) {
  struct VehicleCase {
    const char* vehicle;
    size_t lines;
  };
  // The first address can be read. The second has only 128 bytes left before 0x40000000, too few
  // for the 236 needed; the others are a very high address and null.
  const VehicleCase cases[] = {{"100000", 1}, {"3FFFFF80", 0}, {"FFFF0000", 0}, {"0", 0}};
  for (const VehicleCase& c : cases) {
    SCOPED_TRACE(c.vehicle);
    // Tied to the readable vehicle, so the four runs cover the route-stage switch both on and off.
    const bool dump = c.lines == 1;  // the audio streams are dumped once with the route stages
    const kvtest::ChildResult result = kvtest::RunChild(
        "PostAircraftHold", {{"KESTRION_TRACE_APU_ROUTE_STAGES",
                              dump ? std::optional<std::string>("1") : std::nullopt},
                             {"KESTRION_TEST_AUTO_DRIVE_AFTER_AIRCRAFT", "1"},
                             {"KESTRION_TEST_AUTO_DRIVE_AFTER_AIRCRAFT_DELAY_MS", "0x10"},
                             {"KESTRION_TEST_AUTO_DRIVE_AFTER_AIRCRAFT_DURATION_MS", "0x64"},
                             {"KESTRION_TEST_AUTO_DRIVE_STEER_X", "-40000"},
                             {"KESTRION_TEST_AUTO_DRIVE_STEER_DURATION_MS", "50"},
                             {"KESTRION_TRACE_POST_GATE_VEHICLE", "1"},
                             {"KV_TEST_VEHICLE", c.vehicle}});
    ASSERT_TRUE(result.started);
    ASSERT_EQ(result.exitCode, 0u) << result.standardError;
    // The delay 0x10 is 16 ms, and the first poll at or after it is at 20. From there A lasts 0x64
    // = 100 ms, to 120, and the steering 50 ms, to 70. The edges are the same for each vehicle,
    // readable or not.
    const std::vector<std::string> edges = {"a on=20", "steer on=20", "steer off=70",
                                            "a off=120"};
    EXPECT_EQ(kvtest::Lines(result.standardOutput), edges);
    const std::vector<std::string> started = LinesStarting(result.standardError, "[AIRCRAFT-ROUTE]");
    // Must be an ASSERT, because the next statement reads element 0. Exactly one line also means
    // the start is reported once, not at each poll.
    ASSERT_EQ(started.size(), 1u) << result.standardError;
    // The steering given as -40000 is limited to -32768, the lowest value a 16-bit stick axis can
    // hold.
    EXPECT_EQ(started[0],
              "[AIRCRAFT-ROUTE] post-aircraft A/accelerate hold started elapsed=20 duration=100 "
              "steer=-32768 steer_duration=50");
    const std::vector<std::string> vehicle =
        LinesStarting(result.standardError, "[POST-GATE-VEHICLE]");
    ASSERT_EQ(vehicle.size(), c.lines) << result.standardError;
    if (c.lines == 1) {
      EXPECT_EQ(vehicle[0],
                "[POST-GATE-VEHICLE] actor=00100000 pos=(1.5,2.5,-3) forward=(-0.25,0.5) "
                "right=(0.75,1) elapsed=20");
    }
  }
}

}  // namespace

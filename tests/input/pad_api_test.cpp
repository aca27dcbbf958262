// The game's pad routines over synthetic guest memory, called through their expanded sites as the
// translated routines call them: results, the exact bytes written with canaries around each
// record, the device masks, and the pad-state routine's duties on a fake clock.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>

#include "runtime/hooks/hooks.h"
#include "tests/bench/testbench.h"
#include "tests/fixtures/guest_memory.h"
#include "tests/fixtures/module/sites.h"
#include "tests/input/input_children.h"
#include "tests/input/neighbour_doubles.h"

namespace {

using kvtest::XInputScript;

// Checks the pad routines in two ways. The PadApiTest cases push arguments on the guest stack, run
// a routine's site and compare its result and the bytes it left among canaries at kRecord. The
// PadApiDuties cases start a child process with its own environment switches; the matching child
// case polls input_PadApiGetState, mostly at set fake times, and prints what the doubles recorded,
// which the parent compares with the expected text. A handle passed to a routine is the port
// number plus one, and 0 stands for no device.
constexpr uint32_t kRecord = 0x200000;
// A written byte that happens to equal this value cannot be told from an untouched one, so the
// last byte of an expected record must differ from it.
constexpr uint8_t kCanary = 0xCC;

// Runs a pad routine's site with its stdcall arguments; checks that it released all of them.
uint32_t CallRoutine(uint32_t site, std::initializer_list<uint32_t> arguments) {
  const FixtureSite* row = nullptr;
  for (uint32_t i = 0; i < kFixtureInputSiteCount; ++i) {
    if (kFixtureInputSites[i].site == site) row = &kFixtureInputSites[i];
  }
  EXPECT_NE(row, nullptr) << std::hex << site;
  // The EXPECT above does not end the function, so an unknown site has to leave here before row is
  // used.
  if (row == nullptr) return 0xDEADBEEF;
  // Arguments go on last to first, so the first one lies just above the return-address slot, which
  // is pushed as 0. A two-argument call thus takes 12 bytes, and a stdcall routine must give back
  // all 12 for esp to match this value again.
  const uint32_t espBefore = guest_Context.esp;
  for (auto argument = arguments.end(); argument != arguments.begin();) guest_Push(*--argument);
  guest_Push(0);
  // Preset so that a routine that never sets its result shows up as 0xDEADBEEF and not as a
  // leftover value that might pass.
  guest_Context.eax = 0xDEADBEEF;
  row->run();
  EXPECT_EQ(guest_Context.esp, espBefore) << std::hex << site;
  return guest_Context.eax;
}

constexpr uint32_t kOpen = 0x2D5272;
constexpr uint32_t kCapabilities = 0x2D52D4;
constexpr uint32_t kGetState = 0x2D54AC;
constexpr uint32_t kSetState = 0x2D551F;
constexpr uint32_t kInitDevices = 0x2D5574;
constexpr uint32_t kGetDevices = 0x2D5579;
constexpr uint32_t kDeviceChanges = 0x2D559B;

class PadApiTest : public testing::Test {
 protected:
  void SetUp() override {
    // Has to come first, since the memset below writes through a pointer into the guest memory.
    ASSERT_TRUE(memory_.Ready());
    kvtest::ResetInput();
    std::memset(memory_.At(kRecord), kCanary, 256);
  }
  void TearDown() override { kvtest::ResetInput(); }
  // The count of bytes from the record on that are no longer the canary, up to 256.
  uint32_t WrittenBytes() const {
    // Keeps the position just past the last changed byte, so canaries in front of it are counted
    // too: a write of bytes 66 to 69 alone gives 70.
    uint32_t last = 0;
    for (uint32_t i = 0; i < 256; ++i) {
      if (*memory_.At(kRecord + i) != kCanary) last = i + 1;
    }
    return last;
  }
  kvtest::GuestMemory memory_;
};

void ConnectPad(uint32_t port, WORD buttons, SHORT ly) {
  // The XInput double copies the scripted state only when the port's result is 0, so both must be
  // set. Packet number 5 is fixed, and ly is the only axis that is not zero.
  XInputScript().result[port] = 0;
  XInputScript().state[port] = {5, {buttons, 0, 0, 0, ly, 0, 0}};
}

TEST_F(PadApiTest, StateRoutineWritesExactlyTheXboxRecord) {
  ConnectPad(1, XINPUT_GAMEPAD_A | 0x0010, 1234);
  EXPECT_EQ(CallRoutine(kGetState, {0, kRecord}), 1167u);  // handle 0: no device
  EXPECT_EQ(WrittenBytes(), 0u);
  EXPECT_EQ(CallRoutine(kGetState, {3, kRecord}), 1167u);  // port 2 has nothing
  EXPECT_EQ(WrittenBytes(), 0u);
  ASSERT_EQ(CallRoutine(kGetState, {2, kRecord}), 0u);
  EXPECT_EQ(WrittenBytes(), 22u);
  PadState state;
  std::memcpy(&state, memory_.At(kRecord), 22);
  EXPECT_EQ(state.packet, 5u);
  // The A bit has left the button word and shows up as a full analog value, 255, while 0x0010
  // stays a digital button.
  EXPECT_EQ(state.buttons, 0x0010);
  EXPECT_EQ(state.analog[kPadA], 255);
  EXPECT_EQ(state.thumbLY, 1234);
  // A record that would pass the end of guest memory is not written; the result stands.
  EXPECT_EQ(CallRoutine(kGetState, {2, 0x3FFFFEB}), 0u);
  EXPECT_EQ(CallRoutine(kGetState, {2, 0x0FFFF}), 0u);
  // Guest memory ends at 0x4000000, and 0x3FFFFEA + 22 is exactly that. One byte higher, as in the
  // earlier call with 0x3FFFFEB, the record would not fit. Byte 6 follows the 4-byte packet and
  // the 2-byte buttons and is the analog value of A.
  std::memset(memory_.At(0x3FFFFEA), kCanary, 22);
  EXPECT_EQ(CallRoutine(kGetState, {2, 0x3FFFFEA}), 0u);
  EXPECT_EQ(*memory_.At(0x3FFFFEA + 6), 255);  // the last record that fits is written
}

TEST_F(PadApiTest, CapabilitiesRecordIsZeroedAndFilled) {
  XInputScript().capabilitiesResult[1] = 0;
  XInputScript().capabilities[1].Type = 1;
  XInputScript().capabilities[1].SubType = 4;
  XInputScript().capabilities[1].Flags = 0x0008;
  XInputScript().capabilities[1].Gamepad.wButtons = 0xFFFF;  // not passed on
  ASSERT_EQ(CallRoutine(kCapabilities, {2, kRecord}), 0u);
  EXPECT_EQ(WrittenBytes(), 28u);
  // Type, sub-type and the two flag bytes, low byte first; the other 24 bytes are zero. The
  // scripted 0xFFFF buttons would break this comparison if they were copied.
  const uint8_t expected[28] = {1, 4, 8, 0};
  EXPECT_EQ(std::memcmp(memory_.At(kRecord), expected, 28), 0);
  std::memset(memory_.At(kRecord), kCanary, 256);
  EXPECT_EQ(CallRoutine(kCapabilities, {3, kRecord}), 1167u);
  EXPECT_EQ(CallRoutine(kCapabilities, {0, kRecord}), 1167u);
  EXPECT_EQ(WrittenBytes(), 0u);
  // 0x3FFFFE5 + 28 is one byte past the end of guest memory, yet the call still succeeds. Handle 1
  // also works although XInput port 0 is absent, because the keyboard answers there.
  ASSERT_EQ(CallRoutine(kCapabilities, {1, 0x3FFFFE5}), 0u);  // the keyboard's, out of range
}

TEST_F(PadApiTest, FeedbackRecordGivesTheMotorSpeeds) {
  XInputScript().rumbleResult[0] = 0;
  const uint16_t speeds[2] = {0x1111, 0x2222};
  // The left speed is read at offset 66 and the right one at 68, which makes the record 70 bytes
  // long.
  memory_.Write(kRecord + 66, speeds, sizeof speeds);
  ASSERT_EQ(CallRoutine(kSetState, {1, kRecord}), 0u);
  EXPECT_EQ(XInputScript().rumble[0].wLeftMotorSpeed, 0x1111);
  EXPECT_EQ(XInputScript().rumble[0].wRightMotorSpeed, 0x2222);
  // 70 bytes from 0x3FFFFC0 would pass the end of guest memory: the motors stop.
  memory_.Write(0x3FFFFC0 + 50, speeds, sizeof speeds);
  // The record would end at 0x4000006. The call still reaches the pad: the zeros checked below
  // replace the 0x1111 and 0x2222 stored by the call before.
  ASSERT_EQ(CallRoutine(kSetState, {1, 0x3FFFFC0}), 0u);
  EXPECT_EQ(XInputScript().rumble[0].wLeftMotorSpeed, 0);
  EXPECT_EQ(XInputScript().rumble[0].wRightMotorSpeed, 0);
  EXPECT_EQ(CallRoutine(kSetState, {0, kRecord}), 1167u);
  EXPECT_EQ(WrittenBytes(), 68u + 2u);  // only the speeds this test wrote
}

TEST_F(PadApiTest, OpenAndDeviceMasks) {
  // The second argument is the port, and the result is a handle or 0. Port 4 does not exist, and
  // port 1 gives 0 until a pad is connected to it further down.
  EXPECT_EQ(CallRoutine(kOpen, {0, 4, 0, 0}), 0u);
  EXPECT_EQ(CallRoutine(kOpen, {0, 0, 0, 0}), 1u);  // the keyboard on port 0
  EXPECT_EQ(CallRoutine(kOpen, {0, 1, 0, 0}), 0u);
  CallRoutine(kInitDevices, {0, 0});
  EXPECT_EQ(CallRoutine(kGetDevices, {0}), 0b0001u);
  ConnectPad(1, 0, 0);
  memory_.WriteU32(kRecord, 0xAAAAAAAA);
  memory_.WriteU32(kRecord + 4, 0xAAAAAAAA);
  // Returns 1 when something changed and fills two masks with one bit per port, arrivals first and
  // removals second. Only port 1 is new since the earlier calls, so the keyboard's bit 0 is not
  // set.
  EXPECT_EQ(CallRoutine(kDeviceChanges, {0, kRecord, kRecord + 4}), 1u);
  EXPECT_EQ(memory_.ReadU32(kRecord), 0b0010u);
  EXPECT_EQ(memory_.ReadU32(kRecord + 4), 0u);
  // Asking uses the change up: with nothing new the result is 0 and the arrival mask is
  // overwritten with 0.
  EXPECT_EQ(CallRoutine(kDeviceChanges, {0, kRecord, kRecord + 4}), 0u);
  EXPECT_EQ(memory_.ReadU32(kRecord), 0u);
  EXPECT_EQ(CallRoutine(kOpen, {0, 1, 0, 0}), 2u);
  XInputScript().result[1] = 1167;
  // A mask at 0x3FFFFFD would end one byte past guest memory. Skipping it must not lose the other
  // one, which still reports the removal from port 1.
  EXPECT_EQ(CallRoutine(kDeviceChanges, {0, 0x3FFFFFD, kRecord + 4}), 1u);  // one mask skipped
  EXPECT_EQ(memory_.ReadU32(kRecord + 4), 0b0010u);
}

TEST_F(PadApiTest, ToolsWindowWithTheKeyboardShowsFourIdlePorts) {
  ConnectPad(2, XINPUT_GAMEPAD_B, 3000);
  input_SetKeyboardSuppressed(1);
  EXPECT_EQ(CallRoutine(kGetDevices, {0}), 0b1111u);
  // Port 2 has a pad with B pressed and the stick at 3000, but suppression hides all of it: the
  // call succeeds with 22 zero bytes, packet number included.
  ASSERT_EQ(CallRoutine(kGetState, {3, kRecord}), 0u);
  const uint8_t zero[22] = {};
  EXPECT_EQ(std::memcmp(memory_.At(kRecord), zero, 22), 0);
  EXPECT_EQ(*memory_.At(kRecord + 22), kCanary);
  input_SetKeyboardSuppressed(0);
}

TEST_F(PadApiTest, StateRoutineRefreshesTheContextFromGuestMemory) {
  memory_.WriteU32(kGuestScreenId, kScreenGameplay);
  memory_.WriteU32(kGuestScreenState, kStateGameplayHud);
  memory_.WriteU32(kGuestControlState, 12);
  memory_.WriteU32(kGuestControlSubMode, 0);
  *memory_.At(kGuestInputReady) = 1;
  // The guest values take effect only when a poll reads them, so each group of writes is followed
  // by one. Control state 12 with sub-mode 0 becomes control context 11, where bindings are active
  // but gameplay input is not.
  CallRoutine(kGetState, {1, kRecord});
  EXPECT_EQ(input_ControlContext(), 11);
  EXPECT_EQ(input_BindingsActive(), 1);
  EXPECT_EQ(input_GameplayInput(), 0);
  *memory_.At(kGuestStartOnly) = 1;
  CallRoutine(kGetState, {1, kRecord});
  EXPECT_EQ(input_InMenuOverlay(), 1);
}

// ---- Duties read through switches once per process: child cases on a fake clock ----

// The child's standard output without the carriage returns of its text mode.
std::string WithoutReturns(const std::string& stream) {
  std::string text;
  for (char c : stream) {
    if (c != '\r') text += c;
  }
  return text;
}
std::string Lines(const kvtest::ChildResult& run) {
  return WithoutReturns(run.standardOutput);
}

// Empties the list after printing, so the calls listed under a "poll" line are those made since
// the previous one.
void PrintCalls() {
  for (const std::string& call : kvtest::Neighbours().calls) std::printf("call %s\n", call.c_str());
  kvtest::Neighbours().calls.clear();
}

KV_CHILD_CASE(InputPollDuties) {
  kvtest::GuestMemory memory;
  kvtest::ResetInput();
  // Comes after ResetInput, which sets the tick clock to null and would undo it.
  inputtest::UseFakeClock();
  input_PadDeadlines.autoAStopMs = 150;
  input_PadDeadlines.standUpPresentMs = 150;
  input_PadDeadlines.gameCaptureMs = 160;
  input_TestRouteState.postAircraftCaptureMs = 170;
  // The times sit on and around each deadline. The poll capture counts from the first poll: its
  // delay of 0x10 is 16 ms, so it is not due at 110 but is at 116. The polls at 151, 171 and 400
  // would show a deadline that fired twice.
  for (uint64_t now : {100, 110, 116, 150, 151, 160, 170, 171, 400}) {
    inputtest::SetFakeTime(now);
    input_PadApiGetState(1, kRecord);
    std::printf("poll %llu\n", static_cast<unsigned long long>(now));
    PrintCalls();
  }
  // A deadline that has fired is set back to 0. The exit code 4 carries a failure to the parent,
  // which expects 0.
  const bool cleared = input_PadDeadlines.autoAStopMs == 0 && input_PadDeadlines.gameCaptureMs == 0 &&
                       input_PadDeadlines.standUpPresentMs == 0 &&
                       input_TestRouteState.postAircraftCaptureMs == 0;
  return cleared ? 0 : 4;
}

TEST(PadApiDuties, DeadlinesFireOnceWhenDue) {
  const kvtest::ChildResult run = kvtest::RunChild(
      "InputPollDuties", {{"KESTRION_CAPTURE_INPUT_POLL_PATH", "poll.png"},
                          {"KESTRION_CAPTURE_INPUT_POLL_DELAY_MS", "0x10"},
                          {"KESTRION_CAPTURE_GAME_PATH", "game.png"},
                          {"KESTRION_CAPTURE_POST_AIRCRAFT_PATH", "aircraft.png"}});
  ASSERT_EQ(run.exitCode, 0u) << run.standardError;
  EXPECT_EQ(Lines(run),
            "poll 100\npoll 110\npoll 116\ncall capture-draw poll.png\npoll 150\ncall present\n"
            "poll 151\npoll 160\ncall arm-flip game.png\ncall present\npoll 170\n"
            "call capture-draw aircraft.png\npoll 171\npoll 400\n");
}

KV_CHILD_CASE(InputAutoMoveCapture) {
  kvtest::GuestMemory memory;
  kvtest::ResetInput();
  inputtest::UseFakeClock();
  XInputScript().result[1] = 0;
  for (uint64_t now : {1000, 2000, 2999, 3000, 9000}) {
    inputtest::SetFakeTime(now);
    // The stick first leaves zero at 2000, which arms the start capture. The 1000 ms delay runs
    // from there, so 2999 is too early and 3000 is due; at 9000 the stick is still held and
    // nothing is armed again.
    XInputScript().state[1].Gamepad.sThumbLY = now >= 2000 ? 500 : 0;
    input_PadApiGetState(2, kRecord);
    std::printf("poll %llu\n", static_cast<unsigned long long>(now));
    PrintCalls();
  }
  // A total over all five polls: it proves a single stream dump but not which poll made it.
  std::printf("dumps %u\n", kvtest::Neighbours().streamDumps);
  return 0;
}

TEST(PadApiDuties, FirstMoveArmsTheAutoMoveCaptures) {
  const kvtest::ChildResult run = kvtest::RunChild(
      "InputAutoMoveCapture", {{"KESTRION_CAPTURE_AUTO_MOVE_START_PATH", "start.png"},
                               {"KESTRION_CAPTURE_AUTO_MOVE_PATH", "moved.png"},
                               {"KESTRION_CAPTURE_AUTO_MOVE_DELAY_MS", "1000"},
                               {"KESTRION_TRACE_APU_VOICES", "1"}});
  ASSERT_EQ(run.exitCode, 0u) << run.standardError;
  EXPECT_EQ(Lines(run),
            "poll 1000\npoll 2000\ncall arm-flip start.png\npoll 2999\npoll 3000\n"
            "call arm-flip moved.png\ncall present\npoll 9000\ndumps 1\n");
}

KV_CHILD_CASE(InputStallWatchdog) {
  kvtest::GuestMemory memory;
  kvtest::ResetInput();
  if (std::getenv("KVTEST_STALL_REQUEST") != nullptr) input_TestRouteState.stallWatchRequest = 1;
  input_PadApiGetState(1, kRecord);
  input_PadApiGetState(1, kRecord);
  // Prints whether the thread ids match instead of the id itself, which differs between runs, so
  // the parent can compare fixed text.
  std::printf("counting=%u tid=%d\n", guest_Context.entryCountSwitch,
              input_GameThreadId() == GetCurrentThreadId() ? 1 : 0);
  return 0;
}

TEST(PadApiDuties, StallWatchdogThresholds) {
  struct Row {
    const char* value;
    bool armed;
  };
  // The limits 20 and 60000 are both accepted. The whole text must be a number, so "20s" fails
  // although it starts with a valid one, and an overlong run of zeros fails although its value is
  // 20.
  const Row rows[] = {{"19", false},    {"20", true}, {"60000", true}, {"60001", false},
                      {"x", false},     {"15s", false}, {"20s", false}, {"", false},
                      {"00000000000000000000000000000020", false}};
  for (const Row& row : rows) {
    const kvtest::ChildResult run =
        kvtest::RunChild("InputStallWatchdog", {{"KESTRION_TRACE_GAME_STALL_MS", row.value}});
    ASSERT_EQ(run.exitCode, 0u) << run.standardError;
    const std::string armedLine =
        std::string("[GAME-STALL] watchdog armed threshold_ms=") + row.value + " tid=";
    const size_t at = run.standardError.find(armedLine);
    EXPECT_EQ(at != std::string::npos, row.armed) << row.value << ": " << run.standardError;
    // Armed once, although two polls ran.
    if (row.armed) {
      EXPECT_EQ(run.standardError.find(armedLine, at + 1), std::string::npos);
    }
    EXPECT_NE(run.standardOutput.find(row.armed ? "counting=1 tid=1" : "counting=0 tid=0"),
              std::string::npos)
        << row.value << ": " << run.standardOutput;
  }
}

TEST(PadApiDuties, StallWatchdogGateRequestArmsAtFifteenSeconds) {
  // With the threshold variable left unset, the request and the gate switch together arm the
  // watchdog at 15000 ms.
  const kvtest::ChildResult gate = kvtest::RunChild(
      "InputStallWatchdog", {{"KVTEST_STALL_REQUEST", "1"},
                             {"KESTRION_TEST_AUTO_DRIVE_GATE_ROUTE", ""},
                             {"KESTRION_TRACE_GAME_STALL_MS", std::nullopt}});
  ASSERT_EQ(gate.exitCode, 0u) << gate.standardError;
  EXPECT_NE(gate.standardError.find("[GAME-STALL] watchdog armed threshold_ms=15000 tid="),
            std::string::npos)
      << gate.standardError;
  // The request alone, without the gate driver's switch, arms nothing.
  const kvtest::ChildResult alone = kvtest::RunChild(
      "InputStallWatchdog",
      {{"KVTEST_STALL_REQUEST", "1"}, {"KESTRION_TRACE_GAME_STALL_MS", std::nullopt}});
  EXPECT_EQ(alone.standardError.find("watchdog armed"), std::string::npos);
}

KV_CHILD_CASE(InputTraceObject) {
  kvtest::GuestMemory memory;
  kvtest::ResetInput();
  const uint32_t object = 0x500000;
  memory.WriteU32(object, 0x2E32B8);
  memory.WriteU32(object + 12, 0x3F800000);
  memory.WriteU32(object + 28, 7);
  *memory.At(object + 206) = 1;
  memory.WriteU32(object + 192, 0x10);
  memory.WriteU32(object + 196, 0x20);
  // One whole object, one that starts inside guest memory but has only 128 bytes left there while
  // its fields reach offset 206, one outside guest memory, and null. The last three are traced
  // with zero fields and current=-2, even for the vtable field that would still fit in the second.
  for (uint32_t pointer : {object, 0x3FFFFF80u, 0xFFFF0000u, 0u}) {
    memory.WriteU32(0x413F90, pointer);
    input_PadApiGetState(1, kRecord);
  }
  return 0;
}

TEST(PadApiDuties, InputTraceFollowsOnlyAWholeObjectInGuestMemory) {
  const kvtest::ChildResult run =
      kvtest::RunChild("InputTraceObject", {{"KESTRION_TRACE_INPUT", "1"}});
  ASSERT_EQ(run.exitCode, 0u) << run.standardError;
  const char* const lines[] = {
      "Retail XInput bridge: call=1 handle=1 port=0 state=00200000 host_size=24 xbox_size=22 result=0 packet=1 "
      "buttons=0000 y=0 main=00500000 vtable=002E32B8 linked=3F800000 current=7 standby=1 "
      "down=0010 pressed=0020",
      "Retail XInput bridge: call=2 handle=1 port=0 state=00200000 host_size=24 xbox_size=22 result=0 packet=2 "
      "buttons=0000 y=0 main=3FFFFF80 vtable=00000000 linked=00000000 current=-2 standby=0 "
      "down=0000 pressed=0000",
      "main=FFFF0000 vtable=00000000 linked=00000000 current=-2 standby=0 down=0000 pressed=0000",
      "main=00000000 vtable=00000000 linked=00000000 current=-2",
  };
  // Each line is looked for on its own, so their order is not checked.
  for (const char* line : lines) {
    EXPECT_NE(run.standardError.find(line), std::string::npos)
        << line << "\n" << run.standardError;
  }
}

KV_CHILD_CASE(InputTraceAndFlashDuties) {
  kvtest::GuestMemory memory;
  kvtest::ResetInput();
  inputtest::UseFakeClock();
  memory.WriteU32(0x37B9B4, 0x11);
  memory.WriteU32(0x37B9B4 + 4, 0x22);
  memory.WriteU32(0x37B9B4 + 8, 0x33);
  *memory.At(0x37B9B4 + 12) = 0x44;
  *memory.At(0x37B9B4 + 13) = 0x55;
  memory.WriteU32(0x37B9B4 + 16, 0x3FC00000);  // 1.5
  memory.WriteU32(0x30E69C, 0x3F800000);       // 1.0
  memory.WriteU32(0x35C904, 9);
  // The music line is limited by time, so 5500 stays silent and 6001, 1001 ms after the first,
  // prints again. The HUD line follows changes instead: it appears at 5000 with brush 0 and at
  // 6001, when the brush becomes 3.
  for (uint64_t now : {5000, 5500, 6001}) {
    inputtest::SetFakeTime(now);
    if (now == 6001) memory.WriteU32(0x35C908, 3);
    input_PadApiGetState(1, kRecord);  // port 0: the flash test runs here, once
  }
  input_PadApiGetState(2, kRecord);  // port 1 never runs it
  std::printf("flash=%08X %08X %08X %08X\n", memory.ReadU32(0x35D024), memory.ReadU32(0x35D028),
              memory.ReadU32(0x35D02C), memory.ReadU32(0x35D030));
  PrintCalls();
  return 0;
}

TEST(PadApiDuties, TraceLinesAndTheSurvivorFlashTest) {
  kvtest::TempFolder folder;
  ASSERT_TRUE(folder.WriteFile(L"flash.txt", "x"));
  std::string flashFile;
  for (wchar_t c : folder.Join(L"flash.txt")) flashFile += static_cast<char>(c);
  const kvtest::ChildResult run = kvtest::RunChild(
      "InputTraceAndFlashDuties", {{"KESTRION_TRACE_MUSIC", "1"},
                                   {"KESTRION_TRACE_HUD_ACTION_BUTTON", "1"},
                                   {"KESTRION_TEST_SURVIVOR_FLASH_FILE", flashFile},
                                   {"KESTRION_TEST_SURVIVOR_FLASH_CAPTURE_PREFIX", "flash"}});
  ASSERT_EQ(run.exitCode, 0u) << run.standardError;
  const std::string music =
      "[MUSIC] stage=20 state=0037B9B4 value=00000000 handle=00000011 name=00000022 "
      "faction=00000033 avg=1.5 flags=44/55\n";
  const std::string err = WithoutReturns(run.standardError);
  // 5000 and 6001 are more than 999 ms apart from the line before; 5500 is not.
  const size_t first = err.find(music);
  ASSERT_NE(first, std::string::npos) << err;
  const size_t second = err.find(music, first + 1);
  EXPECT_NE(second, std::string::npos) << err;
  EXPECT_EQ(err.find(music, second + 1), std::string::npos) << err;
  // Each coordinate is printed as a number and as its raw float bits, so 1.0 reads 1/3F800000.
  const std::string hud = "[HUD-ACTION-CONFIG] x=1/3F800000 y=0/00000000 screen=9 brush=";
  EXPECT_NE(err.find(hud + "0\n"), std::string::npos) << err;
  EXPECT_NE(err.find(hud + "3\n"), std::string::npos) << err;
  // The brush 0 line must not come back at 5500, where no HUD value has changed.
  EXPECT_EQ(err.find(hud + "0\n", err.find(hud + "0\n") + 1), std::string::npos) << err;
  const std::string flash =
      "[TEST-SURVIVOR-FLASH] color=80FFFF00 alpha=3FD47AE1 direction=FFFFFFFF\n";
  ASSERT_NE(err.find(flash), std::string::npos) << err;
  EXPECT_EQ(err.find(flash, err.find(flash) + 1), std::string::npos) << err;
  // The four guest words match the logged flash, with the alpha bits 3FD47AE1 (about 1.66) stored
  // twice. The single timed capture shows its prefix, 100 milliseconds and 12 frames, in the order
  // the double writes them.
  EXPECT_EQ(Lines(run), "flash=80FFFF00 3FD47AE1 3FD47AE1 FFFFFFFF\ncall timed flash 100 12\n");
}

}  // namespace

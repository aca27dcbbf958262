// The SDL controller back end against the stand-in SDL2.dll: each case runs in a copy of this
// program in a fresh folder, with the chosen build of the stand-in beside it (or only in the
// working folder), so the program-folder search is what finds it.
#include <windows.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "runtime/input/input.h"
#include "runtime/input/input_internal.h"
#include "tests/bench/testbench.h"
#include "tests/input/input_children.h"

namespace {

using ControlFunction = const char* (*)(const char* command);

// A null module handle asks for the running executable, so in a child this is the temporary copy
// and in the test process the built program. Preload() relies on the first, StandInPath() and the
// copying in RunWithStandIn() on the second.
std::wstring ProgramPath() {
  wchar_t path[MAX_PATH];
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  return path;
}

// Call this from the test process only: the fixtures are found relative to the built program, one
// folder up. With the program at X\tests\input_test.exe and the variant "full", the result names
// X\fixtures\sdl\full\SDL2.dll. A child's copy in a temporary folder has no such neighbour.
std::wstring StandInPath(const wchar_t* variant) {
  std::wstring folder = ProgramPath();
  folder.resize(folder.find_last_of(L'\\'));
  return folder + L"\\..\\fixtures\\sdl\\" + variant + L"\\SDL2.dll";
}

// The stand-in this copy of the program has beside it, loaded by its full path so that it can be
// scripted before the back end looks for it.
ControlFunction Preload() {
  // The + 1 keeps the trailing backslash, so the file name can be appended directly.
  std::wstring path = ProgramPath();
  path.resize(path.find_last_of(L'\\') + 1);
  // The handle is not freed, so the module stays loaded for the whole child. When the back end
  // loads the same file, Windows hands it this same module, so the joysticks scripted here are the
  // ones it sees and its calls land in the log read here.
  HMODULE module = LoadLibraryW((path + L"SDL2.dll").c_str());
  if (module == nullptr) return nullptr;
  // Going through void* avoids a direct cast between unrelated function pointer types, which
  // compilers warn about.
  return reinterpret_cast<ControlFunction>(
      reinterpret_cast<void*>(GetProcAddress(module, "SdlFixture_Control")));
}

// Matches whole lines only: with a newline on both sides, "Close 1" does not match inside "Close
// 10". The newline put before the log lets its first line match as well. The log builds up until
// "clear", so a check that something is absent covers everything since then.
bool Logged(ControlFunction control, const char* line) {
  const std::string log = std::string("\n") + control("log");
  return log.find(std::string("\n") + line + "\n") != std::string::npos;
}

// The two folders are kept apart so that a test can tell a search of the program's own folder from
// one that also takes in the current directory.
enum class Placement { kBesideProgram, kWorkingFolderOnly };

// Runs a child case in a copy of this program with the stand-in placed as asked.
kvtest::ChildResult RunWithStandIn(const char* caseName, const wchar_t* variant,
                                   Placement placement) {
  // Must outlive the child, whose program, library and working folder are all inside it.
  kvtest::TempFolder folder;
  const std::wstring program = folder.Join(L"program\\input_test.exe");
  const std::wstring working = folder.Join(L"working");
  CreateDirectoryW(folder.Join(L"program").c_str(), nullptr);
  CreateDirectoryW(working.c_str(), nullptr);
  // EXPECT and not ASSERT: a fatal assertion needs a function returning void, and this one returns
  // the child's result. After a failed copy the run goes on and fails in its own way.
  EXPECT_TRUE(CopyFileW(ProgramPath().c_str(), program.c_str(), FALSE));
  const std::wstring dll = placement == Placement::kBesideProgram
                               ? folder.Join(L"program\\SDL2.dll")
                               : folder.Join(L"working\\SDL2.dll");
  EXPECT_TRUE(CopyFileW(StandInPath(variant).c_str(), dll.c_str(), FALSE))
      << kvtest::Utf8(StandInPath(variant));
  // The child starts in the working folder, not beside its program, and the switch names the one
  // KV_CHILD_CASE it runs.
  return kvtest::RunProgram(program, {L"--kv-child=" + kvtest::Wide(caseName)}, {}, working);
}

// The ASSERT leaves only this helper, not the test that called it, so checks after the call still
// run when the child never started. A child's failure text reaches the report through its standard
// error.
void ExpectChildPassed(const kvtest::ChildResult& result) {
  ASSERT_TRUE(result.started);
  EXPECT_EQ(result.exitCode, 0u) << result.standardError;
}

// ---- child cases ----

KV_CHILD_CASE(SdlChoosesThePlayStationController) {
  inputtest::UseFakeClock();
  ControlFunction control = Preload();
  INPUT_CHILD_CHECK(control != nullptr);
  control("reset 0 0");
  control("joystick 1 1 0");  // an Xbox-type controller first
  control("joystick 4 1 0");  // then a PS4 controller
  input_SdlLoad();
  // 8192 is 0x2000, SDL's game controller subsystem flag.
  INPUT_CHILD_CHECK(Logged(control, "InitSubSystem 8192"));
  INPUT_CHILD_CHECK(Logged(control, "Close 0"));
  INPUT_CHILD_CHECK(!Logged(control, "Close 1"));
  // "open" adds an "OpenCount" line to the log for that joystick. A count of 0 for the first and 1
  // for the second shows that opens and closes balance: the rejected controller is not leaked, and
  // the chosen one is held exactly once.
  control("open 0");
  control("open 1");
  INPUT_CHILD_CHECK(Logged(control, "OpenCount 0 0"));
  INPUT_CHILD_CHECK(Logged(control, "OpenCount 1 1"));
  INPUT_CHILD_CHECK(input_SdlPortAttached(0) == 1);
  INPUT_CHILD_CHECK(input_SdlPortAttached(1) == 0);
  PadState state{};
  INPUT_CHILD_CHECK(input_SdlGetState(0, &state) == 0);
  // A subsystem already started is not started again; loading twice keeps the one controller.
  control("clear");
  // The log was just emptied, so the two absences below speak of this second load alone.
  input_SdlLoad();
  INPUT_CHILD_CHECK(!Logged(control, "InitSubSystem 8192"));
  INPUT_CHILD_CHECK(!Logged(control, "Open 1"));
  return 0;
}

// One row: a single control set on an otherwise resting controller, and the whole pad state it
// must give. Since all fields are compared, a control that also leaks into another field fails its
// row.
struct MappingCase {
  const char* command;  // one button or axis of the PS4 controller
  uint16_t buttons;
  // In the order of the kPad indices: A comes first, B second and the right trigger last.
  uint8_t analog[8];
  // A std::array because it can be initialised from kRest, which a plain array member cannot.
  std::array<int16_t, 4> thumbs;  // LX, LY, RX, RY
};
// Resting sticks: the inverted Y axes read -1 at SDL's 0.
constexpr std::array<int16_t, 4> kRest = {0, -1, 0, -1};
// Y axes are turned over as -1 - v, so -32768 gives 32767 and 32767 gives -32768, where plain
// negation of -32768 would overflow 16 bits. Triggers go from SDL's 0..32767 to 0..255 in steps of
// 128: 127 still gives 0, 128 gives 1, 32767 gives 255, and a negative value gives 0. SDL button
// 10, the right shoulder, lands at analog index 4 and button 9, the left one, at index 5.
const MappingCase kMappingCases[] = {
    {"axis 0 1 -32768", 0, {}, std::array<int16_t, 4>{0, 32767, 0, -1}},
    {"axis 0 1 32767", 0, {}, std::array<int16_t, 4>{0, -32768, 0, -1}},
    {"axis 0 3 -32768", 0, {}, std::array<int16_t, 4>{0, -1, 0, 32767}},
    {"axis 0 0 -1234", 0, {}, std::array<int16_t, 4>{-1234, -1, 0, -1}},
    {"axis 0 2 32767", 0, {}, std::array<int16_t, 4>{0, -1, 32767, -1}},
    {"axis 0 4 32767", 0, {0, 0, 0, 0, 0, 0, 255, 0}, kRest},
    {"axis 0 5 128", 0, {0, 0, 0, 0, 0, 0, 0, 1}, kRest},
    {"axis 0 5 127", 0, {}, kRest},
    {"axis 0 4 -300", 0, {}, kRest},
    {"button 0 11 1", 0x0001, {}, kRest},
    {"button 0 12 1", 0x0002, {}, kRest},
    {"button 0 13 1", 0x0004, {}, kRest},
    {"button 0 14 1", 0x0008, {}, kRest},
    {"button 0 6 1", 0x0010, {}, kRest},
    {"button 0 4 1", 0x0020, {}, kRest},
    {"button 0 7 1", 0x0040, {}, kRest},
    {"button 0 8 1", 0x0080, {}, kRest},
    {"button 0 0 1", 0, {255, 0, 0, 0, 0, 0, 0, 0}, kRest},
    {"button 0 1 1", 0, {0, 255, 0, 0, 0, 0, 0, 0}, kRest},
    {"button 0 2 1", 0, {0, 0, 255, 0, 0, 0, 0, 0}, kRest},
    {"button 0 3 1", 0, {0, 0, 0, 255, 0, 0, 0, 0}, kRest},
    {"button 0 10 1", 0, {0, 0, 0, 0, 255, 0, 0, 0}, kRest},
    {"button 0 9 1", 0, {0, 0, 0, 0, 0, 255, 0, 0}, kRest},
    {"button 0 5 1", 0, {}, kRest},  // the guide button has no place on the pad
};

// The PS3 controller's type (3) counts as a PlayStation controller; the types around it do not.
KV_CHILD_CASE(SdlChoosesAPs3Controller) {
  // The PlayStation controller is added last, so the search has to open, reject and close both
  // others before it reaches index 2.
  ControlFunction control = Preload();
  INPUT_CHILD_CHECK(control != nullptr);
  control("reset 0 0");
  control("joystick 2 1 0");
  control("joystick 5 1 0");
  control("joystick 3 1 0");
  input_SdlLoad();
  INPUT_CHILD_CHECK(Logged(control, "Close 0"));
  INPUT_CHILD_CHECK(Logged(control, "Close 1"));
  INPUT_CHILD_CHECK(!Logged(control, "Close 2"));
  INPUT_CHILD_CHECK(input_SdlPortAttached(0) == 1);
  return 0;
}

KV_CHILD_CASE(SdlMapsButtonsAndAxes) {
  inputtest::UseFakeClock();
  ControlFunction control = Preload();
  INPUT_CHILD_CHECK(control != nullptr);
  uint32_t lastPacket = 0;
  for (const MappingCase& c : kMappingCases) {
    control("reset 0 0");
    control("joystick 4 1 0");
    control(c.command);
    input_SdlLoad();
    PadState state;
    // Filled with a pattern so that a field the back end leaves unwritten shows up as a mismatch
    // instead of passing as zero.
    std::memset(&state, 0xCD, sizeof state);
    if (input_SdlGetState(0, &state) != 0) {
      std::fprintf(stderr, "no state for %s\n", c.command);
      return 1;
    }
    const int16_t thumbs[4] = {state.thumbLX, state.thumbLY, state.thumbRX, state.thumbRY};
    if (state.buttons != c.buttons || std::memcmp(state.analog, c.analog, 8) != 0 ||
        std::memcmp(thumbs, c.thumbs.data(), sizeof thumbs) != 0 || state.packet <= lastPacket) {
      // The test process shows this text when the exit code is not 0, so the failing row can be
      // told from its command.
      std::fprintf(stderr, "%s: buttons %04X analog %u,%u,%u,%u,%u,%u,%u,%u thumbs %d,%d,%d,%d\n",
                   c.command, state.buttons, state.analog[0], state.analog[1], state.analog[2],
                   state.analog[3], state.analog[4], state.analog[5], state.analog[6],
                   state.analog[7], thumbs[0], thumbs[1], thumbs[2], thumbs[3]);
      return 2;
    }
    lastPacket = state.packet;
  }
  return 0;
}

// The interval runs from the last search, not from the moment the loss was noticed. The load
// searches at 1000 and the loss is seen at 1200, yet the next search is due at 2000, not 2200. A
// read at 1999 must therefore still fail without asking SDL for its joysticks.
KV_CHILD_CASE(SdlRescansOnceASecondAfterUnplugging) {
  inputtest::UseFakeClock();
  inputtest::SetFakeTime(1000);
  ControlFunction control = Preload();
  INPUT_CHILD_CHECK(control != nullptr);
  control("reset 0 0");
  control("joystick 7 1 0");  // PS5
  input_SdlLoad();
  PadState state{};
  INPUT_CHILD_CHECK(input_SdlGetState(0, &state) == 0);
  const uint32_t before = state.packet;
  control("attached 0 0");
  control("clear");
  inputtest::SetFakeTime(1200);
  // 1167 is ERROR_DEVICE_NOT_CONNECTED, the code XInput gives for an empty port.
  INPUT_CHILD_CHECK(input_SdlGetState(0, &state) == 1167);
  INPUT_CHILD_CHECK(input_SdlPortAttached(0) == 0);
  control("attached 0 1");  // plugged back: SDL gives it a new handle
  inputtest::SetFakeTime(1999);
  INPUT_CHILD_CHECK(input_SdlGetState(0, &state) == 1167);
  INPUT_CHILD_CHECK(!Logged(control, "NumJoysticks"));
  inputtest::SetFakeTime(2000);
  INPUT_CHILD_CHECK(input_SdlGetState(0, &state) == 0);
  // The old handle has to be closed even though the device is back, because a handle opened before
  // the unplugging does not come alive again.
  INPUT_CHILD_CHECK(Logged(control, "Close 0"));
  INPUT_CHILD_CHECK(Logged(control, "Open 0"));
  // A reader that compares packet numbers would miss the first state after replugging if the count
  // started over.
  INPUT_CHILD_CHECK(state.packet > before);
  // Still unplugged at a rescan: the search runs and finds nothing.
  control("attached 0 0");
  control("clear");
  // 1500 ms after the successful search at 2000, so another one is due at once.
  inputtest::SetFakeTime(3500);
  INPUT_CHILD_CHECK(input_SdlGetState(0, &state) == 1167);
  INPUT_CHILD_CHECK(Logged(control, "NumJoysticks"));
  return 0;
}

// Three PlayStation controllers are present, so a port above 0 would have something to show if it
// were served. Ports 4 and 100 lie beyond the console's four.
KV_CHILD_CASE(SdlServesPortZeroOnly) {
  inputtest::UseFakeClock();
  ControlFunction control = Preload();
  INPUT_CHILD_CHECK(control != nullptr);
  control("reset 0 0");
  control("joystick 4 1 0");
  control("joystick 3 1 0");
  control("joystick 7 1 0");
  input_SdlLoad();
  control("clear");
  PadState state{};
  for (uint32_t port : {1u, 2u, 3u, 4u, 100u}) {
    INPUT_CHILD_CHECK(input_SdlGetState(port, &state) == 1167);
  }
  // A null state is turned away before SDL is polled: the missing "Update" below covers this call
  // as well as the other ports.
  INPUT_CHILD_CHECK(input_SdlGetState(0, nullptr) == 1167);
  INPUT_CHILD_CHECK(!Logged(control, "Update"));
  // The counterpart of the check above: a valid read does poll, so the absence of "Update" was not
  // just a log that never records it.
  INPUT_CHILD_CHECK(input_SdlGetState(0, &state) == 0);
  INPUT_CHILD_CHECK(Logged(control, "Update"));
  return 0;
}

KV_CHILD_CASE(SdlRumbleLastsOneSecond) {
  inputtest::UseFakeClock();
  ControlFunction control = Preload();
  INPUT_CHILD_CHECK(control != nullptr);
  control("reset 0 0");
  control("joystick 4 1 0");
  const uint16_t speeds[2] = {100, 200};
  // The controller is already scripted here, so the refusal comes from the back end not being
  // loaded.
  INPUT_CHILD_CHECK(input_SdlRumble(0, speeds) == 1167);  // not loaded yet
  input_SdlLoad();
  INPUT_CHILD_CHECK(input_SdlRumble(0, speeds) == 0);
  // The fields are the joystick, the two motor speeds passed on unscaled and in order, and the
  // duration in milliseconds.
  INPUT_CHILD_CHECK(Logged(control, "Rumble 0 100 200 1000"));
  control("rumble -1");
  INPUT_CHILD_CHECK(input_SdlRumble(0, speeds) == 1167);
  INPUT_CHILD_CHECK(input_SdlRumble(1, speeds) == 1167);
  INPUT_CHILD_CHECK(input_SdlRumble(0, nullptr) == 1167);
  // Rumble works again from here, so the last refusal can come only from the controller being
  // detached.
  control("rumble 0");
  control("attached 0 0");
  INPUT_CHILD_CHECK(input_SdlRumble(0, speeds) == 1167);
  return 0;
}

// Rumble is optional: with a build lacking it the controller is still opened, and a request
// reports success although no motor runs.
KV_CHILD_CASE(SdlWithoutRumbleAcceptsRumble) {
  ControlFunction control = Preload();
  INPUT_CHILD_CHECK(control != nullptr);
  control("reset 0 0");
  control("joystick 4 1 0");
  input_SdlLoad();
  INPUT_CHILD_CHECK(input_SdlPortAttached(0) == 1);
  const uint16_t speeds[2] = {65535, 65535};
  INPUT_CHILD_CHECK(input_SdlRumble(0, speeds) == 0);
  return 0;
}

// The second number of "reset" makes the subsystem start fail when it is -1. The load has to stop
// there, before counting joysticks, although a suitable controller is waiting.
KV_CHILD_CASE(SdlFailedStartOpensNothing) {
  ControlFunction control = Preload();
  INPUT_CHILD_CHECK(control != nullptr);
  control("reset 0 -1");
  control("joystick 4 1 0");
  input_SdlLoad();
  INPUT_CHILD_CHECK(Logged(control, "InitSubSystem 8192"));
  INPUT_CHILD_CHECK(!Logged(control, "NumJoysticks"));
  INPUT_CHILD_CHECK(input_SdlPortAttached(0) == 0);
  return 0;
}

// Nothing preloaded: the back end's own search decides, and a library it gave up is freed.
KV_CHILD_CASE(SdlLoadLeavesNoModule) {
  input_SdlLoad();
  // This has to come before the plain LoadLibraryA at the end, which brings the module in itself.
  INPUT_CHILD_CHECK(GetModuleHandleA("SDL2.dll") == nullptr);
  PadState state{};
  INPUT_CHILD_CHECK(input_SdlGetState(0, &state) == 1167);
  INPUT_CHILD_CHECK(input_SdlPortAttached(0) == 0);
  // The stand-in was there to be found by the unsafe search.
  INPUT_CHILD_CHECK(LoadLibraryA("SDL2.dll") != nullptr);
  return 0;
}

// A copy of SDL2.dll that something else loaded from a mod's folder is not adopted, although the
// program's folder holds one too.
KV_CHILD_CASE(SdlRefusesACopyLoadedFromElsewhere) {
  // The relative path is resolved against the working folder, where the test put this copy. From
  // then on a module named SDL2.dll is in the process, so a lookup by bare name would find this
  // one.
  HMODULE foreign = LoadLibraryW(L"mods\\plugin\\SDL2.dll");
  INPUT_CHILD_CHECK(foreign != nullptr);
  const auto control = reinterpret_cast<ControlFunction>(
      reinterpret_cast<void*>(GetProcAddress(foreign, "SdlFixture_Control")));
  INPUT_CHILD_CHECK(control != nullptr);
  // The foreign copy is given a usable controller, so adopting it by mistake would show as an
  // attached port and not go unnoticed.
  control("reset 0 0");
  control("joystick 4 1 0");
  input_SdlLoad();
  // Read from the foreign copy's own log: the back end must not have called into it at all, not
  // even to ask whether the subsystem was started.
  INPUT_CHILD_CHECK(!Logged(control, "WasInit 8192"));
  INPUT_CHILD_CHECK(!Logged(control, "NumJoysticks"));
  INPUT_CHILD_CHECK(input_SdlPortAttached(0) == 0);
  PadState state{};
  INPUT_CHILD_CHECK(input_SdlGetState(0, &state) == 1167);
  return 0;
}

// Nothing is preloaded, so the module can be present afterwards only because the back end's own
// search found it and kept it.
KV_CHILD_CASE(SdlLoadFindsTheProgramFolder) {
  input_SdlLoad();
  INPUT_CHILD_CHECK(GetModuleHandleA("SDL2.dll") != nullptr);
  return 0;
}

// An XInput pad on port 0 whose B, d-pad up and left stick are pressed.
DWORD WINAPI XInputPadState(DWORD port, XINPUT_STATE* state) {
  if (port != 0) return 1167;
  *state = XINPUT_STATE{};
  state->dwPacketNumber = 7;
  state->Gamepad.wButtons = XINPUT_GAMEPAD_B | XINPUT_GAMEPAD_DPAD_UP;
  // Both stick values differ from what the controller reports, so the merge test can tell whose
  // sticks were used.
  state->Gamepad.sThumbLX = -5000;
  state->Gamepad.sThumbRY = 3000;
  return 0;
}

// Unlike the other cases, this one never calls input_SdlLoad() itself: the controller has to come
// through the general input calls the game uses.
KV_CHILD_CASE(SdlMergesIntoPortZero) {
  ControlFunction control = Preload();
  INPUT_CHILD_CHECK(control != nullptr);
  control("reset 0 0");
  control("joystick 4 1 0");
  control("button 0 0 1");     // A
  control("axis 0 0 1000");    // left stick right
  control("axis 0 1 -2000");   // left stick up
  control("axis 0 5 32767");   // right trigger
  // Wine's XInput without a pad, and the keyboard: the controller alone.
  input_Init();
  PadState state{};
  INPUT_CHILD_CHECK(input_GetPadStateForGame(0, &state) == 0);
  INPUT_CHILD_CHECK(state.analog[kPadA] == 255 && state.analog[kPadRightTrigger] == 255);
  // 1999 is the scripted -2000 turned over, as -1 - (-2000).
  INPUT_CHILD_CHECK(state.thumbLX == 1000 && state.thumbLY == 1999);
  INPUT_CHILD_CHECK(input_LastInputDevice() == kInputDeviceSdlPlayStation);
  INPUT_CHILD_CHECK(input_IsPortConnected(0) == 1);
  // The merge is for port 0 alone; a second port gains nothing from the controller.
  PadState other{};
  INPUT_CHILD_CHECK(input_GetPadStateForGame(1, &other) == 1167);
  // With an XInput pad as well: the sticks come from the controller, the buttons of both count.
  const InputXInputApi pad = {&XInputPadState, nullptr, nullptr};
  input_SetXInputApi(&pad);
  INPUT_CHILD_CHECK(input_GetPadStateForGame(0, &state) == 0);
  INPUT_CHILD_CHECK((state.buttons & kPadDpadUp) != 0);
  INPUT_CHILD_CHECK(state.analog[kPadA] == 255 && state.analog[kPadB] == 255);
  INPUT_CHILD_CHECK(state.thumbLX == 1000 && state.thumbLY == 1999);
  // The controller's resting right stick replaces the pad's 3000 rather than being added to it or
  // losing to the larger value.
  INPUT_CHILD_CHECK(state.thumbRX == 0 && state.thumbRY == -1);
  // Rumble that XInput refuses goes to the controller.
  const uint16_t speeds[2] = {10, 20};
  // The pad installed above supplies only the state function, so XInput cannot take this request.
  INPUT_CHILD_CHECK(input_SetRumble(0, speeds) == 0);
  INPUT_CHILD_CHECK(Logged(control, "Rumble 0 10 20 1000"));
  return 0;
}

TEST(InputSdl, ControllerMergesWithXInputAndTheKeyboardOnPortZero) {
  ExpectChildPassed(RunWithStandIn("SdlMergesIntoPortZero", L"full", Placement::kBesideProgram));
}

TEST(InputSdl, ChoosesThePlayStationControllerAndClosesTheOther) {
  ExpectChildPassed(
      RunWithStandIn("SdlChoosesThePlayStationController", L"full", Placement::kBesideProgram));
}

TEST(InputSdl, PlayStation3ControllerIsChosen) {
  ExpectChildPassed(RunWithStandIn("SdlChoosesAPs3Controller", L"full", Placement::kBesideProgram));
}

TEST(InputSdl, MapsButtonsAndAxesToTheXboxLayout) {
  ExpectChildPassed(RunWithStandIn("SdlMapsButtonsAndAxes", L"full", Placement::kBesideProgram));
}

TEST(InputSdl, UnpluggedControllerIsSearchedAgainAfterOneSecond) {
  ExpectChildPassed(
      RunWithStandIn("SdlRescansOnceASecondAfterUnplugging", L"full", Placement::kBesideProgram));
}

TEST(InputSdl, PortsOneToThreeNeverReadSdl) {
  ExpectChildPassed(RunWithStandIn("SdlServesPortZeroOnly", L"full", Placement::kBesideProgram));
}

TEST(InputSdl, RumbleGoesToTheControllerForOneSecond) {
  ExpectChildPassed(
      RunWithStandIn("SdlRumbleLastsOneSecond", L"full", Placement::kBesideProgram));
  ExpectChildPassed(
      RunWithStandIn("SdlWithoutRumbleAcceptsRumble", L"no_rumble", Placement::kBesideProgram));
}

TEST(InputSdl, FailedSubsystemStartOpensNothing) {
  ExpectChildPassed(
      RunWithStandIn("SdlFailedStartOpensNothing", L"full", Placement::kBesideProgram));
}

// The "no_update" build sits in the right folder, so it is found, and must then be given up and
// unloaded.
TEST(InputSdl, MissingRequiredFunctionLeavesSdlOffAndFreesTheLibrary) {
  ExpectChildPassed(
      RunWithStandIn("SdlLoadLeavesNoModule", L"no_update", Placement::kBesideProgram));
}

// The same full build in both runs; only its folder differs, so the outcome depends on the search
// alone.
TEST(InputSdl, LibraryIsLoadedFromTheProgramFolderNeverTheWorkingFolder) {
  ExpectChildPassed(
      RunWithStandIn("SdlLoadFindsTheProgramFolder", L"full", Placement::kBesideProgram));
  ExpectChildPassed(
      RunWithStandIn("SdlLoadLeavesNoModule", L"full", Placement::kWorkingFolderOnly));
}

// Sets up its own folders because RunWithStandIn() places one library and this needs two: a valid
// one beside the program and one under the working folder.
TEST(InputSdl, CopyAPluginLoadedFromAModFolderIsRefused) {
  kvtest::TempFolder folder;
  const std::wstring program = folder.Join(L"program\\input_test.exe");
  const std::wstring working = folder.Join(L"working");
  // Parents come before their subfolders, since CreateDirectoryW makes one level at a time.
  for (const wchar_t* sub : {L"program", L"working", L"working\\mods", L"working\\mods\\plugin"}) {
    CreateDirectoryW(folder.Join(sub).c_str(), nullptr);
  }
  ASSERT_TRUE(CopyFileW(ProgramPath().c_str(), program.c_str(), FALSE));
  ASSERT_TRUE(CopyFileW(StandInPath(L"full").c_str(), folder.Join(L"program\\SDL2.dll").c_str(),
                        FALSE));
  ASSERT_TRUE(CopyFileW(StandInPath(L"full").c_str(),
                        folder.Join(L"working\\mods\\plugin\\SDL2.dll").c_str(), FALSE));
  const kvtest::ChildResult result =
      kvtest::RunProgram(program, {L"--kv-child=SdlRefusesACopyLoadedFromElsewhere"}, {}, working);
  ExpectChildPassed(result);
  // The refusal must also be logged; without this, a load that failed for some other reason would
  // pass too.
  EXPECT_NE(result.standardError.find("[INPUT-SDL] SDL2.dll already loaded from "),
            std::string::npos)
      << result.standardError;
}

// Runs in the test process itself, which holds only while nothing here loads the back end. That is
// one more reason for the other tests to use children.
TEST(InputSdl, WithoutTheLibraryEveryCallAnswersNotConnected) {
  PadState state{};
  const uint16_t speeds[2] = {1, 1};
  EXPECT_EQ(input_SdlGetState(0, &state), 1167u);
  EXPECT_EQ(input_SdlRumble(0, speeds), 1167u);
  EXPECT_EQ(input_SdlPortAttached(0), 0);
}

}  // namespace

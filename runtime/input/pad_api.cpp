// The game's pad routines answered by the host. A handle is a port number in disguise (port + 1),
// guest records are used only when the whole record lies in guest memory, and the pad-state
// routine is the heartbeat of input: each call refreshes the game context, starts input once,
// serves the timed captures and test drivers, and copies the merged state into the game's record.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/apu/apu.h"
#include "runtime/core/core.h"
#include "runtime/d3d/d3d.h"
#include "runtime/input/input_internal.h"

namespace {

// Answers the game's pad calls and hangs the per-poll work on the state call. That call refreshes
// the context, runs traces and due captures, reads the port, lets test playback or route drivers
// change the result, passes port 0 through the free-camera filter, and then copies it to the
// guest. Optional work goes through padHooks, whose slots hold do-nothing functions until
// input_SetPadHooks fills them. The poll record keeps what must survive between calls: deadlines,
// last traced values and the device mask against which changes are reported.
constexpr uint32_t kCapabilitiesRecordBytes = 28;
constexpr uint32_t kFeedbackRecordBytes = 70;
// The two motor speeds are 16-bit values at 66 and 68, so the second ends exactly at the record's
// 70 bytes.
constexpr uint32_t kFeedbackLeftMotor = 66;
constexpr uint32_t kFeedbackRightMotor = 68;

// Guest values the per-poll duties read.
constexpr uint32_t kGuestMusicRecord = 0x37B9B4;
constexpr uint32_t kGuestHudActionWords[4] = {0x30E69C, 0x30E6A0, 0x35C904, 0x35C908};
constexpr uint32_t kGuestMainObject = 0x413F90;
constexpr uint32_t kMainObjectBytes = 208;
constexpr uint32_t kGuestSurvivorFlash = 0x35D024;

void NoHook() {}
void NoTimedHook(uint64_t) {}
// Returning 0 tells the caller that the driver did not take this poll, which lets the next driver
// or the normal path run.
int32_t NoDriver(PadState*, uint64_t) {
  return 0;
}
void NoDrive(PadState*, uint64_t) {}

// Callers invoke these slots without a null check, so each needs a function. The last slot, the
// stall watchdog, is the exception: it is a thread routine, and ArmStallWatchdog tests it for
// null.
constexpr InputPadHooks kEmptyPadHooks{NoHook,   NoTimedHook, NoTimedHook, NoTimedHook,
                                       NoTimedHook, NoDriver, NoDrive,     NoDrive,
                                       NoDriver, NoDriver,    nullptr};
InputPadHooks padHooks = kEmptyPadHooks;

template <typename Slot>
void Take(Slot* slot, Slot wanted, Slot empty) {
  *slot = wanted != nullptr ? wanted : empty;
}

// State kept from one poll to the next, starting at zero. The Done and Armed fields are set once
// and not cleared here, so their actions happen once per run.
struct PadPollState {
  uint32_t rememberedDevices;
  uint32_t pollCount;
  uint16_t tracedButtons;
  uint8_t tracedY;
  uint64_t lastMusicTraceMs;
  uint32_t hudTraced;
  uint32_t hudWords[4];
  uint64_t inputPollCaptureMs;  // 0 until the first poll sets it
  uint32_t inputPollCaptureDone;
  uint32_t survivorFlashDone;
  uint32_t autoMoveArmed;
  uint64_t autoMoveCaptureMs;
  uint32_t gameThreadId;
};
PadPollState poll{};
// 0 while no watchdog runs, 1 while one is being armed or has been started. A successful start
// leaves it at 1, so no second thread is created.
std::atomic<int32_t> watchdogGuard{0};

const char* NonEmpty(const char* value) {
  return value != nullptr && value[0] != '\0' ? value : nullptr;
}

float GuestFloat(uint32_t address) {
  const uint32_t bits = guest_ReadU32(address);
  float value;
  std::memcpy(&value, &bits, 4);
  return value;
}

// There is no range check here; the address must already be known to lie in guest memory.
uint8_t GuestByte(uint32_t address) {
  return *guest_HostAddress(address);
}

void Flushed() {
  std::fflush(stderr);
}

// The devices each port answers now: bit n for a port that read successfully.
uint32_t CurrentDevices() {
  uint32_t mask = 0;
  for (uint32_t port = 0; port < 4; ++port) {
    PadState scratch{};
    // A result of 0 means the port was read. Ports 0 and 2 answering give binary 101, which is 5.
    if (input_GetPadStateForGame(port, &scratch) == 0) mask |= 1u << port;
  }
  return mask;
}

// A mask whose address is not a full guest word is skipped without an error, so a caller may pass
// an address it has no use for.
void WriteGuestMask(uint32_t address, uint32_t mask) {
  if (guest_IsPointerRange(address, 4)) guest_WriteU32(address, mask);
}

void TraceMusic(uint64_t now) {
  if (host_EnvSwitch("KESTRION_TRACE_MUSIC") == nullptr) return;
  // Limits the trace to one line per 1000 ms, however often the game polls.
  if (now - poll.lastMusicTraceMs <= 999) return;
  poll.lastMusicTraceMs = now;
  const uint32_t r = kGuestMusicRecord;
  std::fprintf(stderr,
               "[MUSIC] stage=%u state=%08X value=%08X handle=%08X name=%08X faction=%08X avg=%g "
               "flags=%02X/%02X\n",
               20u, r, 0u, guest_ReadU32(r), guest_ReadU32(r + 4), guest_ReadU32(r + 8),
               static_cast<double>(GuestFloat(r + 16)), GuestByte(r + 12), GuestByte(r + 13));
  Flushed();
}

void RefreshGameContext() {
  input_UpdateGameContext(guest_ReadU32(kGuestScreenId), guest_ReadU32(kGuestScreenState),
                          guest_ReadU32(kGuestControlState), GuestByte(kGuestInputReady));
  input_SetControlSubMode(guest_ReadU32(kGuestControlSubMode));
  input_SetStartOnlyState(GuestByte(kGuestStartOnly) != 0 ? 1 : 0);
}

void TraceHudAction() {
  if (host_EnvSwitch("KESTRION_TRACE_HUD_ACTION_BUTTON") == nullptr) return;
  uint32_t words[4];
  // The first traced poll prints even if all four words are zero, since they would otherwise equal
  // the zeroed memory of the last values.
  bool changed = poll.hudTraced == 0;
  for (int i = 0; i < 4; ++i) {
    words[i] = guest_ReadU32(kGuestHudActionWords[i]);
    if (words[i] != poll.hudWords[i]) changed = true;
  }
  if (!changed) return;
  poll.hudTraced = 1;
  std::memcpy(poll.hudWords, words, sizeof words);
  std::fprintf(stderr, "[HUD-ACTION-CONFIG] x=%g/%08X y=%g/%08X screen=%u brush=%u\n",
               static_cast<double>(GuestFloat(kGuestHudActionWords[0])), words[0],
               static_cast<double>(GuestFloat(kGuestHudActionWords[1])), words[1], words[2],
               words[3]);
  Flushed();
}

// A deadline slot fires once when due and is cleared.
bool Due(uint64_t* slot, uint64_t now) {
  // Zero means idle, so a real deadline must not be 0. A slot of 5000 does not fire at 4999; it
  // fires on the first poll at 5000 or later, however late that poll comes.
  if (*slot == 0 || now < *slot) return false;
  *slot = 0;
  return true;
}

void ServeTimedCaptures(uint64_t now) {
  if (const char* path = NonEmpty(host_EnvSwitch("KESTRION_CAPTURE_INPUT_POLL_PATH"))) {
    // The delay runs from the first poll that finds the path set. Zero means not yet scheduled
    // here, so this deadline is kept after firing and a separate flag marks it done; clearing it
    // as Due does would schedule it again.
    if (poll.inputPollCaptureMs == 0) {
      const char* delay = NonEmpty(host_EnvSwitch("KESTRION_CAPTURE_INPUT_POLL_DELAY_MS"));
      poll.inputPollCaptureMs = now + input_SwitchNumber(delay, 90000);
    }
    if (poll.inputPollCaptureDone == 0 && now >= poll.inputPollCaptureMs) {
      poll.inputPollCaptureDone = 1;
      d3d8_CaptureDraw(path);
    }
  }
  PadDeadlineSlots& slots = input_PadDeadlines;
  if (Due(&slots.autoAStopMs, now)) input_TestStopAutoA();
  if (Due(&slots.standUpPresentMs, now)) d3d8_PresentFrame();
  // The flip capture is armed before the frame is presented. Without a path the frame is still
  // presented.
  if (Due(&slots.gameCaptureMs, now)) {
    if (const char* path = NonEmpty(host_EnvSwitch("KESTRION_CAPTURE_GAME_PATH"))) {
      d3d8_ArmFlipCapture(path);
    }
    d3d8_PresentFrame();
  }
  if (Due(&input_TestRouteState.postAircraftCaptureMs, now)) {
    if (const char* path = NonEmpty(host_EnvSwitch("KESTRION_CAPTURE_POST_AIRCRAFT_PATH"))) {
      d3d8_CaptureDraw(path);
    }
  }
}

// The stall threshold the switches ask for: 0 when nothing is to be armed. The value is read
// straight from the environment and must be a whole decimal number (at most 31 characters).
uint32_t StallThreshold() {
  char value[32];
  // GetEnvironmentVariableA returns 0 both for a missing variable and for an empty one. Clearing
  // the last error first keeps an old error code from making an empty value look missing.
  SetLastError(0);
  const DWORD length = GetEnvironmentVariableA("KESTRION_TRACE_GAME_STALL_MS", value, sizeof value);
  if (length == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
    return host_EnvSwitch("KESTRION_TEST_AUTO_DRIVE_GATE_ROUTE") != nullptr ? 15000 : 0;
  }
  // A value that does not fit returns the size it needs, which is at least the buffer's size, so
  // this also rejects text that was not copied.
  if (length == 0 || length >= sizeof value) return 0;
  uint32_t threshold = 0;
  for (DWORD i = 0; i < length; ++i) {
    // Testing the running value before it grows keeps it from overflowing: at most 60000 * 10 + 9
    // is reached. The text 60001 passes this loop and is refused by the range check after it.
    if (value[i] < '0' || value[i] > '9' || threshold > 60000) return 0;
    threshold = threshold * 10 + static_cast<uint32_t>(value[i] - '0');
  }
  return threshold >= 20 && threshold <= 60000 ? threshold : 0;
}

void ArmStallWatchdog() {
  const bool wanted = input_TestRouteState.stallWatchRequest != 0 ||
                      host_EnvSwitch("KESTRION_TRACE_GAME_STALL_MS") != nullptr;
  if (!wanted) return;
  int32_t expected = 0;
  // Claims the guard before any work. Each path below that gives up sets it back to 0, so a later
  // poll can try again, for instance once a watchdog hook is installed.
  if (!watchdogGuard.compare_exchange_strong(expected, 1)) return;
  const uint32_t threshold = StallThreshold();
  if (threshold == 0) {
    watchdogGuard.store(0);
    return;
  }
  if (padHooks.gameStallWatchdog == nullptr) {
    watchdogGuard.store(0);
    return;
  }
  // The thread id and the entry-count switch are set before the thread is created, so the watchdog
  // finds both in place from its first instruction. If creation fails, the switch is turned off
  // again.
  poll.gameThreadId = GetCurrentThreadId();
  (void)host_EnvSwitch("KESTRION_TRACE_GAME_PROGRESS");
  guest_Context.entryCountSwitch = 1;
  // The threshold travels as a number inside the pointer argument; it is not an address and must
  // not be dereferenced.
  HANDLE thread = CreateThread(nullptr, 0, padHooks.gameStallWatchdog,
                               reinterpret_cast<void*>(static_cast<uintptr_t>(threshold)), 0,
                               nullptr);
  if (thread == nullptr) {
    guest_Context.entryCountSwitch = 0;
    watchdogGuard.store(0);
    return;
  }
  // Closing the handle does not end the thread, which keeps running; the handle is simply not
  // needed again.
  CloseHandle(thread);
  std::fprintf(stderr, "[GAME-STALL] watchdog armed threshold_ms=%lu tid=%lu\n",
               static_cast<unsigned long>(threshold), static_cast<unsigned long>(poll.gameThreadId));
  Flushed();
}

void SurvivorFlashTest() {
  if (poll.survivorFlashDone != 0) return;
  const char* file = NonEmpty(host_EnvSwitch("KESTRION_TEST_SURVIVOR_FLASH_FILE"));
  // The file's existence is the trigger and its contents are not read. Until it appears the done
  // flag stays 0 and each port 0 poll looks again.
  if (file == nullptr || GetFileAttributesA(file) == INVALID_FILE_ATTRIBUTES) return;
  poll.survivorFlashDone = 1;
  constexpr uint32_t kAlphaBits = 0x3FD47AE1;  // 1.66f
  guest_WriteU32(kGuestSurvivorFlash, 0x80FFFF00);
  guest_WriteU32(kGuestSurvivorFlash + 4, kAlphaBits);
  guest_WriteU32(kGuestSurvivorFlash + 8, kAlphaBits);
  guest_WriteU32(kGuestSurvivorFlash + 12, 0xFFFFFFFF);
  if (const char* prefix = NonEmpty(host_EnvSwitch("KESTRION_TEST_SURVIVOR_FLASH_CAPTURE_PREFIX"))) {
    d3d8_ArmTimedCapture(prefix, 100, 12);
  }
  std::fprintf(stderr,
               "[TEST-SURVIVOR-FLASH] color=80FFFF00 alpha=3FD47AE1 direction=FFFFFFFF\n");
  Flushed();
}

void TestDrivers(PadState* state, uint64_t now) {
  // The drivers share one state and run in this order, so a later one sees what an earlier one
  // wrote. The hold after the aircraft route runs when neither the gate nor the headquarters
  // driver took the poll.
  padHooks.pdaRouteTestDrive(state, now);
  padHooks.aircraftRouteTestDrive(state, now);
  // The headquarters driver takes over only on polls the gate driver did not own.
  const int32_t gate = padHooks.gateRouteTestDrive(state, now);
  const int32_t headquarters = gate == 0 ? padHooks.alliedHqTestDrive(state, now) : 0;
  if (gate == 0 && headquarters == 0 && input_TestRouteState.aircraftDone != 0) {
    input_TestPostAircraftHold(state, now);
  }
}

void AutoMoveCapture(const PadState& state, uint64_t now) {
  // The first non-zero left-stick Y arms this once, whether it came from a player or a driver. If
  // the delay comes to 8000 and movement starts at 20000, the second capture fires on the first
  // poll at 28000 or later.
  if (poll.autoMoveArmed == 0 && state.thumbLY != 0) {
    poll.autoMoveArmed = 1;
    if (const char* path = NonEmpty(host_EnvSwitch("KESTRION_CAPTURE_AUTO_MOVE_START_PATH"))) {
      d3d8_ArmFlipCapture(path);
    }
    if (host_EnvSwitch("KESTRION_TRACE_APU_VOICES") != nullptr ||
        host_EnvSwitch("KESTRION_TRACE_APU_ROUTE_STAGES") != nullptr) {
      apu_DumpStreams();
    }
    const char* delay = NonEmpty(host_EnvSwitch("KESTRION_CAPTURE_AUTO_MOVE_DELAY_MS"));
    poll.autoMoveCaptureMs = now + input_SwitchNumber(delay, 8000);
  }
  if (Due(&poll.autoMoveCaptureMs, now)) {
    if (const char* path = NonEmpty(host_EnvSwitch("KESTRION_CAPTURE_AUTO_MOVE_PATH"))) {
      d3d8_ArmFlipCapture(path);
    }
    d3d8_PresentFrame();
  }
}

// The game's object at 0x413F90 is followed only when all of its 208 bytes lie in guest memory: a
// stale pointer prints the values of no object instead of faulting the runtime from a trace.
void TraceInput(uint32_t handle, uint32_t port, uint32_t record, uint32_t result,
                const PadState& state) {
  // Counted before the switch is tested, so the printed call number covers untraced polls too. The
  // first four are printed as they come; after that a line needs a change in the buttons or in Y.
  const uint32_t count = ++poll.pollCount;
  if (host_EnvSwitch("KESTRION_TRACE_INPUT") == nullptr) return;
  const uint8_t y = state.analog[kPadY];
  if (count > 4 && state.buttons == poll.tracedButtons && y == poll.tracedY) return;
  poll.tracedButtons = state.buttons;
  poll.tracedY = y;
  const uint32_t object = guest_ReadU32(kGuestMainObject);
  uint32_t vtable = 0, linked = 0, standby = 0, down = 0, pressed = 0;
  // The value -2 stays when the object cannot be followed, which sets that line apart from one
  // whose object really holds zeros.
  int32_t current = -2;
  if (guest_IsPointerRange(object, kMainObjectBytes)) {
    vtable = guest_ReadU32(object);
    linked = guest_ReadU32(object + 12);
    current = static_cast<int32_t>(guest_ReadU32(object + 28));
    standby = GuestByte(object + 206);
    down = guest_ReadU32(object + 192);
    pressed = guest_ReadU32(object + 196);
  }
  std::fprintf(stderr,
               "Retail XInput bridge: call=%u handle=%u port=%u state=%08X host_size=%u "
               "xbox_size=22 result=%lu packet=%lu buttons=%04X y=%u main=%08X vtable=%08X "
               "linked=%08X current=%d standby=%u down=%04X pressed=%04X\n",
               count, handle, port, record, static_cast<unsigned>(sizeof(PadState)),
               static_cast<unsigned long>(result), static_cast<unsigned long>(state.packet),
               state.buttons, y, object, vtable, linked, current, standby, down, pressed);
  Flushed();
}

}  // namespace

TestRouteState input_TestRouteState{};
// The slots start at 0, which Due treats as idle, so nothing fires until one is given a time.
PadDeadlineSlots input_PadDeadlines{};

// Replaces the whole table: a slot left null in the new one gets its do-nothing function back, not
// the hook set earlier. Passing null resets all of them.
void input_SetPadHooks(const InputPadHooks* hooks) {
  const InputPadHooks& from = hooks != nullptr ? *hooks : kEmptyPadHooks;
  const InputPadHooks& e = kEmptyPadHooks;
  InputPadHooks& to = padHooks;
  Take(&to.traceFrameCallbacksInstall, from.traceFrameCallbacksInstall,
       e.traceFrameCallbacksInstall);
  Take(&to.humanPhysicsTrace, from.humanPhysicsTrace, e.humanPhysicsTrace);
  Take(&to.cameraStateTrace, from.cameraStateTrace, e.cameraStateTrace);
  Take(&to.aircraftTargetsTrace, from.aircraftTargetsTrace, e.aircraftTargetsTrace);
  Take(&to.captureScheduledShots, from.captureScheduledShots, e.captureScheduledShots);
  Take(&to.testGamepadFilePlay, from.testGamepadFilePlay, e.testGamepadFilePlay);
  Take(&to.pdaRouteTestDrive, from.pdaRouteTestDrive, e.pdaRouteTestDrive);
  Take(&to.aircraftRouteTestDrive, from.aircraftRouteTestDrive, e.aircraftRouteTestDrive);
  Take(&to.gateRouteTestDrive, from.gateRouteTestDrive, e.gateRouteTestDrive);
  Take(&to.alliedHqTestDrive, from.alliedHqTestDrive, e.alliedHqTestDrive);
  to.gameStallWatchdog = from.gameStallWatchdog;
}

uint32_t input_PadApiOpen(uint32_t port) {
  padHooks.traceFrameCallbacksInstall();
  if (port > 3) return 0;
  // Port 2 yields handle 3. The offset keeps 0 free to mean failure, which a bad or unconnected
  // port returns.
  return input_IsPortConnected(port) ? port + 1 : 0;
}

uint32_t input_PadApiGetCapabilities(uint32_t handle, uint32_t guestRecord) {
  PadCapabilities capabilities{};
  // Handle 0 wraps to 0xFFFFFFFF here, so it cannot be mistaken for port 0.
  const uint32_t result = input_GetCapabilities(handle - 1, 0, &capabilities);
  if (result == 0 && guest_IsPointerRange(guestRecord, kCapabilitiesRecordBytes)) {
    uint8_t* record = guest_HostAddress(guestRecord);
    // The guest record is cleared in full first, so bytes beyond the host structure read as zero.
    // That structure must not grow past 28 bytes, or the copy would run over the record's end.
    std::memset(record, 0, kCapabilitiesRecordBytes);
    std::memcpy(record, &capabilities, sizeof capabilities);
  }
  return result;
}

uint32_t input_PadApiGetState(uint32_t handle, uint32_t guestRecord) {
  const uint32_t port = handle - 1;
  // One time stamp serves the whole poll, so deadlines and drivers agree on the moment.
  const uint64_t now = input_NowMs();
  TraceMusic(now);
  RefreshGameContext();
  padHooks.traceFrameCallbacksInstall();
  TraceHudAction();
  ServeTimedCaptures(now);
  padHooks.humanPhysicsTrace(now);
  padHooks.cameraStateTrace(now);
  padHooks.aircraftTargetsTrace(now);
  padHooks.captureScheduledShots(now);
  ArmStallWatchdog();

  PadState state{};
  const uint32_t result = input_GetPadStateForGame(port, &state);
  bool filtered = false;
  if (port == 0) {
    input_TestExactLoadPoll(&state);
    SurvivorFlashTest();
    // When playback takes the poll, the route drivers and the auto-move capture are skipped. The
    // filter then runs here and not below, so port 0 is filtered once per poll.
    if (padHooks.testGamepadFilePlay(&state, now) != 0) {
      input_FreeCamFilterPadState(&state);
      filtered = true;
    }
  }
  if (!filtered) {
    TestDrivers(&state, now);
    // Looks at the stick before the free-camera filter, which can blank it while the tools window
    // is open.
    AutoMoveCapture(state, now);
    if (port == 0) input_FreeCamFilterPadState(&state);
  }
  TraceInput(handle, port, guestRecord, result, state);
  // A failed read leaves the guest record untouched, even if a test driver changed the local
  // state. An unusable address skips the copy but does not change the result.
  if (result == 0 && guest_IsPointerRange(guestRecord, kPadStateGuestBytes)) {
    std::memcpy(guest_HostAddress(guestRecord), &state, kPadStateGuestBytes);
  }
  return result;
}

uint32_t input_PadApiSetState(uint32_t handle, uint32_t guestFeedback) {
  // A record that is not wholly in guest memory leaves both speeds at 0, and those zeros are still
  // sent to the port.
  uint16_t speeds[2] = {0, 0};
  if (guest_IsPointerRange(guestFeedback, kFeedbackRecordBytes)) {
    std::memcpy(&speeds[0], guest_HostAddress(guestFeedback + kFeedbackLeftMotor), 2);
    std::memcpy(&speeds[1], guest_HostAddress(guestFeedback + kFeedbackRightMotor), 2);
  }
  return input_SetRumble(handle - 1, speeds);
}

void input_PadApiInitDevices() {
  padHooks.traceFrameCallbacksInstall();
}

uint32_t input_PadApiGetDevices() {
  padHooks.traceFrameCallbacksInstall();
  // Reading the mask also moves the baseline, so devices reported here are not reported again as
  // insertions by the next call for changes.
  poll.rememberedDevices = CurrentDevices();
  return poll.rememberedDevices;
}

uint32_t input_PadApiGetDeviceChanges(uint32_t guestInsertions, uint32_t guestRemovals) {
  padHooks.traceFrameCallbacksInstall();
  const uint32_t current = CurrentDevices();
  // With ports 0 and 1 remembered (0011) and ports 0 and 2 answering now (0101), the insertions
  // are 0100 and the removals 0010.
  const uint32_t insertions = current & ~poll.rememberedDevices;
  const uint32_t removals = poll.rememberedDevices & ~current;
  WriteGuestMask(guestInsertions, insertions);
  WriteGuestMask(guestRemovals, removals);
  // The baseline moves even when a mask could not be written, so each change is reported once.
  poll.rememberedDevices = current;
  return insertions != 0 || removals != 0 ? 1 : 0;
}

// Stays 0 until a poll gets as far as starting the stall watchdog; from then on it names the
// thread that made that poll.
uint32_t input_GameThreadId() {
  return poll.gameThreadId;
}

// The free camera's switch and what it takes from input: the pad of each poll, the time keys
// and the scripted test file.
#include "runtime/devtools/devtools.h"
#include "runtime/devtools/devtools_internal.h"

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The pad routine's state in the Xbox pad layout (24 bytes): the camera reads and clears its
// fields through this view, as the guest record has them.
struct PadFields {
  uint32_t packet;
  uint16_t buttons;
  uint8_t analog[8];
  int16_t leftX, leftY, rightX, rightY;
};
static_assert(offsetof(PadFields, buttons) == 4 && offsetof(PadFields, analog) == 6 &&
                  offsetof(PadFields, leftX) == 14 && offsetof(PadFields, rightY) == 20 &&
                  sizeof(PadFields) == 24,
              "the pad fields follow the Xbox pad layout");

constexpr uint16_t kStartButton = 0x10;
constexpr uint64_t kTestFilePollMs = 100;

struct TestFile {
  bool started = false;
  std::string path;
  bool polled = false;
  uint64_t lastPoll = 0;
  uint32_t highestSequence = 0;
};
TestFile testFile;

void PollTestFile() {
  if (!testFile.started) {
    testFile.started = true;
    testFile.path = devtools_IsolatedTestFile("KESTRION_TEST_FREECAM_FILE");
  }
  if (testFile.path.empty()) return;
  const uint64_t now = devtools_Milliseconds();
  if (testFile.polled && now - testFile.lastPoll < kTestFilePollMs) return;
  testFile.polled = true;
  testFile.lastPoll = now;
  char text[512];
  if (!devtools_ReadTestFile(testFile.path, text, sizeof text)) return;
  // "sequence enabled x y z yaw pitch", the numbers strict: a signed or oversized sequence is
  // ignored instead of being read as 4294967295.
  const char* at = text;
  uint32_t sequence = 0, enabled = 0;
  float pose[5];
  if (!devtools_ReadDecimalToken(&at, &sequence) || !devtools_ReadDecimalToken(&at, &enabled))
    return;
  int floats = 0;
  while (floats < 5 && devtools_ReadFloatToken(&at, &pose[floats])) ++floats;
  if (sequence <= testFile.highestSequence || enabled >= 2) return;
  FreeCamState& state = devtools_FreeCam();
  bool finite = floats == 5;
  for (int i = 0; i < floats; ++i) finite = finite && std::isfinite(pose[i]);
  if (finite && enabled == 1) {
    std::memcpy(state.testPose, pose, sizeof pose);
    state.testPosePending = 1;
  }
  testFile.highestSequence = sequence;
  devtools_FreeCamSetEnabled(static_cast<int>(enabled));
  std::fprintf(stderr, "[FREECAM-TEST] seq=%u enabled=%u\n", sequence, enabled);
  std::fflush(stderr);
}

}  // namespace

int devtools_FreeCamEnabled() {
  return devtools_FreeCam().enabled.load();
}

int devtools_FreeCamSetEnabled(int on) {
  FreeCamState& state = devtools_FreeCam();
  if (on == 0) {
    state.speedMode.store(kFreeCamSpeedNormal);
    state.modeBeforeFreeze = kFreeCamSpeedNormal;
  }
  const int32_t previous = state.enabled.exchange(on != 0 ? 1 : 0);
  if (previous != (on != 0 ? 1 : 0)) state.generation.fetch_add(1);
  return previous;
}

void devtools_FreeCamTimeKey(int vk) {
  FreeCamState& state = devtools_FreeCam();
  if (state.enabled.load() == 0) return;
  int32_t mode = state.speedMode.load();
  devtools_FreeCamApplyTimeKey(vk, &mode, &state.modeBeforeFreeze);
  state.speedMode.store(mode);
}

void devtools_FreeCamCapturePad(PadState* pad, int take, int keep) {
  FreeCamState& state = devtools_FreeCam();
  state.pad = FreeCamPad{};
  if (pad == nullptr || state.enabled.load() == 0 || take == 0) return;
  // The record is the pad routine's; it is read and written as bytes in its layout.
  PadFields fields;
  std::memcpy(&fields, pad, sizeof fields);
  if (keep == 0) {
    state.pad.buttons = fields.buttons;
    std::memcpy(state.pad.analog, fields.analog, sizeof state.pad.analog);
    state.pad.leftX = fields.leftX;
    state.pad.leftY = fields.leftY;
    state.pad.rightX = fields.rightX;
    state.pad.rightY = fields.rightY;
  }
  // The game keeps only START, so the pause menu still opens while the camera flies.
  fields.buttons &= kStartButton;
  std::memset(fields.analog, 0, sizeof fields.analog);
  fields.leftX = fields.leftY = fields.rightX = fields.rightY = 0;
  std::memcpy(pad, &fields, sizeof fields);
}

void devtools_FreeCamPollTestFile(uint32_t gameplayWord) {
  PollTestFile();
  if (gameplayWord != kDevGameplayValue) devtools_FreeCamTurnOff();
}

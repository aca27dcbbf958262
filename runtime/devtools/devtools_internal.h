// Developer tools: what the folder's files share (guest calls from developer hooks, the guest
// facts of the retail executable they use).
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>

#include <atomic>

#include "runtime/core/core.h"
#include "runtime/devtools/freecam_math.h"

// Guest functions of the retail executable.
inline constexpr uint32_t kDevObjectByName = 0x8C7E0;
inline constexpr uint32_t kDevRayRelease = 0x12BE40;
inline constexpr uint32_t kDevRayRun = 0x12C650;
inline constexpr uint32_t kDevSeatAttach = 0x166130;
inline constexpr uint32_t kDevSeatFindPosition = 0x1665B0;
inline constexpr uint32_t kDevSeatClear = 0x167D70;
inline constexpr uint32_t kDevSeatAvailable = 0x168200;
inline constexpr uint32_t kDevCreateObject = 0x174480;
inline constexpr uint32_t kDevCompleteLoads = 0x17F490;
inline constexpr uint32_t kDevGroupLoader = 0x180AE0;
inline constexpr uint32_t kDevRaySetup = 0x187A0;
inline constexpr uint32_t kDevAttributeConstruct = 0x1EAFB0;
inline constexpr uint32_t kDevAttributeListInit = 0x1EB010;
inline constexpr uint32_t kDevAttributeAppend = 0x1EB080;
inline constexpr uint32_t kDevObjectById = 0x1EC220;
inline constexpr uint32_t kDevTemplateAttribute = 0x1ED340;
inline constexpr uint32_t kDevAudioCue = 0x1FFA60;
inline constexpr uint32_t kDevVehicleLanded = 0x49CD0;

// Guest words and objects.
inline constexpr uint32_t kDevPlayerNameHash = 0x660E4490;
inline constexpr uint32_t kDevCreatorObject = 0x4031B0;  // ECX of the object creator
inline constexpr uint32_t kDevPendingLoadsByte = 0x413FC9;
inline constexpr uint32_t kDevGameplayWord = 0x413F6C;
inline constexpr uint32_t kDevGameplayValue = 0x4249D707;
inline constexpr uint32_t kDevGameplayWord2 = 0x413F68;
inline constexpr uint32_t kDevGameplayValue2 = 0xC2CBD863;
inline constexpr uint32_t kDevCurrentWorld = 0x403970;
inline constexpr uint32_t kDevSouthernProvince = 0x4A5220AF;
inline constexpr uint32_t kDevNorthernProvince = 0x4A364A32;
inline constexpr uint32_t kDevGeometryFileHash = 0x134603D7;  // "geometryfile"
inline constexpr uint32_t kDevInspectionWord = 0x7FFFFFFF;

// Calls a guest function with ECX and 32-bit arguments on a stack just below `scratch`; 0 (and
// nothing called) when the function does not exist.
uint32_t devtools_GuestCall(uint32_t scratch, uint32_t guestAddress, uint32_t ecx,
                            std::initializer_list<uint32_t> arguments);
// The method at `offset` of the method table of a guest object (the object's first word); 0 when
// the table or the method does not exist.
uint32_t devtools_GuestMethod(uint32_t object, uint32_t offset);
// Guest scalars through checked addresses (the caller has tested the range).
float devtools_ReadFloat(uint32_t address);
void devtools_WriteFloat(uint32_t address, float value);
uint32_t devtools_FloatBits(float value);
// Copies a NUL-terminated host text into guest memory (the caller has tested the range).
void devtools_WriteText(uint32_t address, const char* text);
// The guest context exists (guest memory is mapped).
inline bool devtools_GuestMemoryExists() {
  return guest_Context.memoryBase != nullptr;
}
// Clears bits 9-11 of a render node's 16-bit flags at +48 when the node is valid for 0x34 bytes.
void devtools_ClearNodeHiddenBits(uint32_t node);
// Loads a template group by name as devtools_LoadTemplateGroup does, for any group name.
void devtools_LoadAnyTemplateGroup(uint32_t scratch, const char* groupName);

// ---- Numbers of the test files, read strictly ----

// A run of decimal digits that fits 32 bits; false for none, another character or an overflow.
bool devtools_ParseDecimal(const char* text, size_t length, uint32_t* value);
// The next blank-separated token of *text as an unsigned decimal (no sign) or a hexadecimal word
// (an optional 0x and at most 32 bits); on success *text moves past it. False for a token that
// is missing, signed, too large or followed by anything but a blank or the end.
bool devtools_ReadDecimalToken(const char** text, uint32_t* value);
bool devtools_ReadHexToken(const char** text, uint32_t* value);
// The next blank-separated token as a float (as strtof reads it, the whole token).
bool devtools_ReadFloatToken(const char** text, float* value);
// The file a test-file switch names, read once: empty unless KESTRION_TEST_ISOLATE_INPUT is set.
std::string devtools_IsolatedTestFile(const char* switchName);
// The first size - 1 bytes of a file, NUL-terminated; false when it cannot be opened.
bool devtools_ReadTestFile(const std::string& path, char* text, size_t size);

// ---- Free camera state (main thread; the switch and speed words are atomic) ----

// The Xbox pad fields the camera keeps from a poll (the layout of the pad routine's state).
struct FreeCamPad {
  uint16_t buttons;
  uint8_t analog[8];
  int16_t leftX, leftY, rightX, rightY;
};

struct FreeCamState {
  std::atomic<int32_t> enabled{0};
  std::atomic<int32_t> generation{0};
  std::atomic<int32_t> speedMode{kFreeCamSpeedNormal};
  int32_t modeBeforeFreeze = kFreeCamSpeedNormal;
  int32_t captured = 0;
  int32_t capturedGeneration = 0;
  uint32_t capturedCameraWord = 0;
  FreeCamPose pose{};
  float testPose[5] = {};  // x, y, z, yaw, pitch
  int32_t testPosePending = 0;
  FreeCamPad pad{};
  uint32_t tickRemainder = 0;
  int32_t tickGeneration = 0;
  int32_t streamingPass = 0;       // 0 none, 1 around the requested position, 2 around the camera
  float passPositions[2][3] = {};  // the requested position and the camera position
};
FreeCamState& devtools_FreeCam();
// Turns the camera off as leaving gameplay or a camera change does: normal world speed, enabled 0
// (the generation moves when it was on), the pose and the kept pad forgotten.
void devtools_FreeCamTurnOff();
// The game's gameplay word and its value in gameplay.
inline constexpr uint32_t kDevFrameTimeFloat = 0x413F98;

// The tools window and the game window (null until they exist), kept apart from the window's
// code so that asking whether it is shown never links the window itself.
void* devtools_ToolsWindowHandle();
void* devtools_GameWindowHandle();
void devtools_SetWindowHandles(void* toolsWindow, void* gameWindow);
// Where the game side's answers go once the window exists (until then they are only kept).
struct DevToolsWindowReports {
  void (*spawn)(int32_t success, const char* text);
  void (*relations)(int32_t success, const char* text);
  void (*travel)(int32_t hide, const char* text);
  void (*status)(const char* text);
};
void devtools_SetWindowReports(const DevToolsWindowReports* reports);

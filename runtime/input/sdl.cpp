// The SDL game-controller back end: SDL2.dll loaded at run time by its full path (the program has
// no link-time dependency on it), one PlayStation-type controller on port 0 reported in the Xbox pad
// layout, its attachment and rumble.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <iterator>

#include "runtime/input/input_internal.h"

namespace {

constexpr uint32_t kGameControllerSubsystem = 0x2000;
constexpr uint64_t kRescanIntervalMs = 1000;
constexpr uint32_t kRumbleDurationMs = 1000;

// SDL_GameControllerType values of the PS3, PS4 and PS5 controllers.
constexpr int kPlayStationTypes[] = {3, 4, 7};

// The names of SdlControllerApi's slots, in slot order; all but the last are required.
constexpr const char* kSdlFunctionNames[] = {
    "SDL_WasInit",
    "SDL_InitSubSystem",
    "SDL_NumJoysticks",
    "SDL_IsGameController",
    "SDL_GameControllerOpen",
    "SDL_GameControllerClose",
    "SDL_GameControllerGetType",
    "SDL_GameControllerGetAttached",
    "SDL_GameControllerUpdate",
    "SDL_GameControllerGetButton",
    "SDL_GameControllerGetAxis",
    "SDL_GameControllerRumble",
};
constexpr int kSdlFunctionCount = sizeof kSdlFunctionNames / sizeof kSdlFunctionNames[0];
constexpr int kSdlRequiredFunctions = kSdlFunctionCount - 1;
static_assert(sizeof(SdlControllerApi) == kSdlFunctionCount * sizeof(void*));

// The pad's digital buttons and the SDL buttons that drive them.
struct SdlButtonRow {
  uint16_t padBit;
  int sdlButton;
};
constexpr SdlButtonRow kSdlButtonRows[] = {
    {0x0001, 11}, {0x0002, 12}, {0x0004, 13}, {0x0008, 14},  // d-pad up, down, left, right
    {0x0010, 6},                                             // START
    {0x0020, 4},                                             // BACK
    {0x0040, 7},  {0x0080, 8},                               // left, right stick press
};
// analog[0..5]: A, B, X, Y, BLACK (right shoulder), WHITE (left shoulder).
constexpr int kSdlAnalogButtons[6] = {0, 1, 2, 3, 10, 9};
constexpr int kSdlLeftTriggerAxis = 4, kSdlRightTriggerAxis = 5;

struct SdlBackEnd {
  HMODULE module;
  SdlControllerApi api;
  void* controllers[4];  // only port 0 is ever filled
  uint64_t lastRescanMs;
  uint32_t packet;
};
SdlBackEnd sdl;

bool ControllerAttached(void* controller) {
  return controller != nullptr && sdl.api.gameControllerGetAttached(controller) != 0;
}

uint8_t TriggerPressure(int16_t axis) {
  return axis < 0 ? 0 : static_cast<uint8_t>(axis >> 7);
}

// SDL's stick Y grows downwards, the Xbox pad's upwards; inverting every bit maps -32768 to 32767.
int16_t UpPositive(int16_t axis) {
  return static_cast<int16_t>(~axis);
}

bool SamePath(const wchar_t* a, const wchar_t* b) {
  return CompareStringOrdinal(a, -1, b, -1, TRUE) == CSTR_EQUAL;
}

// The full path of SDL2.dll in the program's folder (0) or the system folder (1); false when it
// does not fit.
bool TrustedSdlPath(int place, wchar_t (&path)[MAX_PATH]) {
  DWORD length = 0;
  if (place == 0) {
    length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return false;
    wchar_t* slash = wcsrchr(path, L'\\');
    if (slash == nullptr) return false;
    length = static_cast<DWORD>(slash - path);
  } else {
    length = GetSystemDirectoryW(path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return false;
  }
  constexpr wchar_t kName[] = L"\\SDL2.dll";
  if (length + std::size(kName) > MAX_PATH) return false;
  std::memcpy(path + length, kName, sizeof kName);
  return true;
}

// SDL2.dll by its full path from the program's folder, else the system folder; never from the
// working folder (the game folder), PATH or a mod's folder. A module of that name that something
// else (a plugin) already loaded from anywhere else is refused, not adopted.
HMODULE LoadTrustedSdl() {
  wchar_t trusted[2][MAX_PATH] = {};
  const bool usable[2] = {TrustedSdlPath(0, trusted[0]), TrustedSdlPath(1, trusted[1])};
  HMODULE loaded = GetModuleHandleW(L"SDL2.dll");
  if (loaded != nullptr) {
    wchar_t path[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameW(loaded, path, MAX_PATH);
    for (int place = 0; place < 2; ++place) {
      if (usable[place] && length > 0 && length < MAX_PATH && SamePath(path, trusted[place])) {
        return LoadLibraryExW(trusted[place], nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
      }
    }
    std::fprintf(stderr, "[INPUT-SDL] SDL2.dll already loaded from %ls is not used\n", path);
    std::fflush(stderr);
    return nullptr;
  }
  for (int place = 0; place < 2; ++place) {
    if (!usable[place] || GetFileAttributesW(trusted[place]) == INVALID_FILE_ATTRIBUTES) continue;
    HMODULE module = LoadLibraryExW(trusted[place], nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (module == nullptr) continue;
    wchar_t path[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameW(module, path, MAX_PATH);
    if (length > 0 && length < MAX_PATH && SamePath(path, trusted[place])) return module;
    FreeLibrary(module);
  }
  return nullptr;
}

}  // namespace

void input_SdlLoad() {
  if (sdl.module == nullptr) {
    HMODULE module = LoadTrustedSdl();
    if (module == nullptr) return;
    void* slots[kSdlFunctionCount] = {};
    for (int index = 0; index < kSdlFunctionCount; ++index) {
      slots[index] = reinterpret_cast<void*>(GetProcAddress(module, kSdlFunctionNames[index]));
      if (slots[index] == nullptr && index < kSdlRequiredFunctions) {
        FreeLibrary(module);
        sdl.module = nullptr;
        sdl.api = SdlControllerApi{};
        return;
      }
    }
    std::memcpy(&sdl.api, slots, sizeof slots);
    sdl.module = module;
  }
  if ((sdl.api.wasInit(kGameControllerSubsystem) & kGameControllerSubsystem) != 0 ||
      sdl.api.initSubSystem(kGameControllerSubsystem) == 0) {
    input_SdlOpenController();
    sdl.lastRescanMs = input_NowMs();
  }
}

void input_SdlOpenController() {
  if (sdl.module == nullptr) return;
  if (sdl.controllers[0] != nullptr) {
    if (ControllerAttached(sdl.controllers[0])) return;
    sdl.api.gameControllerClose(sdl.controllers[0]);
    sdl.controllers[0] = nullptr;
  }
  const int joysticks = sdl.api.numJoysticks();
  for (int index = 0; index < joysticks; ++index) {
    if (sdl.api.isGameController(index) == 0) continue;
    void* controller = sdl.api.gameControllerOpen(index);
    if (controller == nullptr) continue;
    const int type = sdl.api.gameControllerGetType(controller);
    for (int playStation : kPlayStationTypes) {
      if (type == playStation) {
        sdl.controllers[0] = controller;
        return;
      }
    }
    // An Xbox-type controller is XInput's; at most one controller is ever open here.
    sdl.api.gameControllerClose(controller);
  }
}

uint32_t input_SdlGetState(uint32_t port, PadState* out) {
  if (port >= 4 || out == nullptr || sdl.module == nullptr || port != 0) return kInputNotConnected;
  if (!ControllerAttached(sdl.controllers[0])) {
    const uint64_t now = input_NowMs();
    if (now - sdl.lastRescanMs >= kRescanIntervalMs) {
      input_SdlOpenController();
      sdl.lastRescanMs = now;
    }
    if (!ControllerAttached(sdl.controllers[0])) return kInputNotConnected;
  }
  void* controller = sdl.controllers[0];
  sdl.api.gameControllerUpdate();
  std::memset(out, 0, sizeof *out);
  out->packet = ++sdl.packet;
  for (const SdlButtonRow& row : kSdlButtonRows) {
    if (sdl.api.gameControllerGetButton(controller, row.sdlButton) != 0) out->buttons |= row.padBit;
  }
  for (int index = 0; index < 6; ++index) {
    out->analog[index] =
        sdl.api.gameControllerGetButton(controller, kSdlAnalogButtons[index]) != 0 ? 255 : 0;
  }
  out->analog[6] = TriggerPressure(sdl.api.gameControllerGetAxis(controller, kSdlLeftTriggerAxis));
  out->analog[7] = TriggerPressure(sdl.api.gameControllerGetAxis(controller, kSdlRightTriggerAxis));
  out->thumbLX = sdl.api.gameControllerGetAxis(controller, 0);
  out->thumbLY = UpPositive(sdl.api.gameControllerGetAxis(controller, 1));
  out->thumbRX = sdl.api.gameControllerGetAxis(controller, 2);
  out->thumbRY = UpPositive(sdl.api.gameControllerGetAxis(controller, 3));
  return 0;
}

int input_SdlPortAttached(uint32_t port) {
  if (port >= 4 || sdl.module == nullptr) return 0;
  return ControllerAttached(sdl.controllers[port]) ? 1 : 0;
}

uint32_t input_SdlRumble(uint32_t port, const uint16_t speeds[2]) {
  if (port >= 4 || speeds == nullptr || sdl.module == nullptr) return kInputNotConnected;
  if (!ControllerAttached(sdl.controllers[port])) return kInputNotConnected;
  if (sdl.api.gameControllerRumble == nullptr) return 0;
  return sdl.api.gameControllerRumble(sdl.controllers[port], speeds[0], speeds[1],
                                      kRumbleDurationMs) == 0
             ? 0
             : kInputNotConnected;
}

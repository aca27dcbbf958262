// XInput from the system folder, never linked: the program starts and runs without it (reads then
// give 1167), and no DLL beside the program or on the search path can stand in for it.
#include "runtime/input/input_internal.h"

namespace {

InputXInputApi loaded{};
InputXInputApi injected{};
bool haveInjected = false;
bool loadTried = false;

template <typename Function>
Function Resolve(HMODULE module, const char* name) {
  return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

}  // namespace

InputXInputApi input_LoadSystemXInput() {
  InputXInputApi api{};
  HMODULE module = nullptr;
  for (const wchar_t* name : {L"xinput1_4.dll", L"xinput9_1_0.dll"}) {
    module = LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module != nullptr) break;
  }
  if (module == nullptr) return api;
  api.getState = Resolve<decltype(api.getState)>(module, "XInputGetState");
  api.setState = Resolve<decltype(api.setState)>(module, "XInputSetState");
  api.getCapabilities = Resolve<decltype(api.getCapabilities)>(module, "XInputGetCapabilities");
  return api;
}

void input_SetXInputApi(const InputXInputApi* api) {
  haveInjected = api != nullptr;
  injected = haveInjected ? *api : InputXInputApi{};
}

void input_EnsureXInput() {
  if (haveInjected || loadTried) return;
  loadTried = true;
  loaded = input_LoadSystemXInput();
}

const InputXInputApi& input_XInput() {
  return haveInjected ? injected : loaded;
}

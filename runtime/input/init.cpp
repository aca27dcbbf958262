// Input start-up: the start time, the scripted test state, and which ports start present.
#include "runtime/input/input_internal.h"

void input_Init() {
  InputLayerState& layer = input_Layer;
  layer.startTimeMs = input_NowMs();
  input_TestResetState();
  // Isolated runs see port 0 alone and return before XInput or SDL is loaded.
  if (input_IsolateInputEnabled()) {
    layer.portPresent[0].store(1);
    for (uint32_t port = 1; port < 4; ++port) layer.portPresent[port].store(0);
    return;
  }
  input_EnsureXInput();
  const InputXInputApi& xinput = input_XInput();
  for (uint32_t port = 0; port < 4; ++port) {
    XINPUT_STATE state{};
    // A result of 0 is success; without a getState function the port starts absent.
    const bool read = xinput.getState != nullptr && xinput.getState(port, &state) == 0;
    layer.portPresent[port].store(read ? 1 : 0);
  }
  input_SdlLoad();
  for (uint32_t port = 0; port < 4; ++port) {
    // SDL and the keyboard only add ports, so they must come after the XInput loop, which also
    // stores 0.
    if (input_SdlPortAttached(port)) layer.portPresent[port].store(1);
  }
  if (input_KeyboardEnabled()) layer.portPresent[0].store(1);
}

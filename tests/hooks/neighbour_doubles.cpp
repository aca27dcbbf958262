// Recording doubles of the APU register route, input start-up and the plugin host's frame.
#include "tests/hooks/neighbour_doubles.h"

#include "runtime/apu/apu.h"
#include "runtime/input/input.h"
#include "runtime/plugins/plugins.h"

#include <cstdio>

namespace kvtest {
namespace {

uint32_t inputInitCalls = 0;

}  // namespace

// The static lives for the whole process and nothing here resets it, so tests in one process share
// its records and answers.
ApuRouteDouble& ApuRoute() {
  static ApuRouteDouble route;
  return route;
}

PluginHostDouble& PluginHost() {
  static PluginHostDouble host;
  return host;
}

uint32_t InputInitCalls() {
  return inputInitCalls;
}

std::string PlainText(const std::string& text) {
  std::string plain;
  for (char c : text) {
    if (c != '\r') plain += c;
  }
  return plain;
}

}  // namespace kvtest

bool apu_ReadRegister32(uint32_t guestAddress, uint32_t* out) {
  kvtest::ApuRouteDouble& route = kvtest::ApuRoute();
  // The address is recorded even when the access is refused; in that case *out stays as the caller
  // left it.
  route.reads.push_back(guestAddress);
  if (!route.present) return false;
  *out = route.readValue;
  return true;
}

bool apu_WriteRegister32(uint32_t guestAddress, uint32_t value) {
  kvtest::ApuRouteDouble& route = kvtest::ApuRoute();
  // One call adds two entries, so the vector holds twice as many as there were writes.
  route.writes.push_back(guestAddress);
  route.writes.push_back(value);
  return route.present;
}

void input_Init() {
  ++kvtest::inputInitCalls;
}

bool plugin_HostFrame() {
  ++kvtest::PluginHost().frames;
  // Standard error is used so that the order relative to the hooks' own lines can be checked.
  std::fputs("plugin-frame\n", stderr);
  return kvtest::PluginHost().frameSucceeds;
}

void plugin_ShowError() {
  ++kvtest::PluginHost().errors;
  std::fputs("plugin-error\n", stderr);
}

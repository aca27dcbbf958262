// Recording doubles of what the hooks reach above the kernel: the APU register route (answers
// scripted per test) and input start-up (calls counted); and the tests' reading of child output.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kvtest {

struct ApuRouteDouble {
  bool present = false;          // the register block serves accesses
  uint32_t readValue = 0;        // what a served read returns
  std::vector<uint32_t> reads;   // addresses asked for
  std::vector<uint32_t> writes;  // address, value pairs
};
ApuRouteDouble& ApuRoute();
uint32_t InputInitCalls();

// The plugin host's frame dispatch and error box: each call writes one line on standard error
// ("plugin-frame", "plugin-error"), so that tests see it among the hooks' own lines; the dispatch
// answers `frameSucceeds`.
struct PluginHostDouble {
  bool frameSucceeds = true;
  uint32_t frames = 0;
  uint32_t errors = 0;
};
PluginHostDouble& PluginHost();

// A child's stream without the carriage returns of text-mode output.
std::string PlainText(const std::string& text);

}  // namespace kvtest

// Fixtures of the DSP core tests: memory maps built from small word arrays and recording
// callback devices, handles that destroy themselves, and the code engine's statistics.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dsp/core/core.h"
#include "dsp/dsp.h"

namespace dsptest {

// One access seen by a callback device.
struct Access {
  char kind;  // 'r' or 'w'
  uint32_t address;
  uint32_t value;
  bool operator==(const Access& other) const {
    return kind == other.kind && address == other.address && value == other.value;
  }
};

// A peripheral-like callback range that records every access and serves words from a map.
// Reads return the stored word with high_bits ORed in (to show the library cuts to 24 bits).
struct CallbackDevice {
  std::vector<Access> accesses;
  std::map<uint32_t, uint32_t> words;
  uint32_t high_bits = 0;
  DspHandle* halt_on_write = nullptr;  // when set, a write halts this handle
  DspHandle* halt_on_read = nullptr;   // when set, a read halts this handle

  static uint32_t Read(void* context, uint32_t address);
  static void Write(void* context, uint32_t address, uint32_t value);
  size_t Writes() const;
};

struct HandleDeleter {
  void operator()(DspHandle* handle) const { dsp_Destroy(handle); }
};
using Handle = std::unique_ptr<DspHandle, HandleDeleter>;

// Builds the entry lists of a DspConfig.
class MapBuilder {
 public:
  MapBuilder& Buffer(uint32_t space, uint32_t first, uint32_t end, uint32_t* words,
                     uint32_t word_offset = 0);
  MapBuilder& Callbacks(uint32_t space, uint32_t first, uint32_t end, CallbackDevice* device);
  MapBuilder& Entry(uint32_t space, const DspMapEntry& entry);
  MapBuilder& Mask(uint32_t mask);
  // The config over the builder's lists; valid while the builder lives.
  DspConfig Config() const;
  Handle Create() const;

 private:
  std::vector<DspMapEntry> entries_[3];
  uint32_t mask_ = 0;
};

// What the handle's code engine has done so far.
DspEngineStatistics EngineOf(DspHandle* handle);

// A state snapshot of the handle.
DspState StateOf(DspHandle* handle);

// A bare core for the routine tests: nothing mapped unless given, reset state.
Handle BareCore(uint32_t mask = 0);

}  // namespace dsptest

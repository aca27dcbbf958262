// Fixtures of the DSP core tests: map builders, recording callback devices, bare cores.
#include "tests/dsp/core/dsp_fixture.h"

namespace dsptest {

// Sets up cores over hand-made memory maps and logs what they do to callback ranges. MapBuilder
// gathers entries per space, Config points a DspConfig at those lists, and Create hands it to
// dsp_Create. A callback entry carries its device as context, which is how the static Read and
// Write get back to the right log and word map, so the device must outlive every access through
// the handle.
uint32_t CallbackDevice::Read(void* context, uint32_t address) {
  auto* device = static_cast<CallbackDevice*>(context);
  auto found = device->words.find(address);
  uint32_t value = found == device->words.end() ? 0 : found->second;
  // The log takes the word before high_bits go in: with 0x1234 stored and high_bits 0xFF000000 it
  // shows 0x1234, while the caller gets 0xFF001234.
  device->accesses.push_back({'r', address, value});
  if (device->halt_on_read) dsp_SetHalt(device->halt_on_read, 1);
  return value | device->high_bits;
}

void CallbackDevice::Write(void* context, uint32_t address, uint32_t value) {
  auto* device = static_cast<CallbackDevice*>(context);
  device->accesses.push_back({'w', address, value});
  device->words[address] = value;
  if (device->halt_on_write) dsp_SetHalt(device->halt_on_write, 1);
}

size_t CallbackDevice::Writes() const {
  size_t count = 0;
  for (const Access& access : accesses) count += access.kind == 'w';
  return count;
}

MapBuilder& MapBuilder::Buffer(uint32_t space, uint32_t first, uint32_t end, uint32_t* words,
                               uint32_t word_offset) {
  DspMapEntry entry{};
  entry.first = first;
  entry.end = end;
  entry.kind = 0;
  entry.buffer = words;
  entry.word_offset = word_offset;
  return Entry(space, entry);
}

MapBuilder& MapBuilder::Callbacks(uint32_t space, uint32_t first, uint32_t end,
                                  CallbackDevice* device) {
  DspMapEntry entry{};
  entry.first = first;
  entry.end = end;
  entry.kind = DSP_MAP_CALLBACK;
  entry.context = device;
  entry.read = &CallbackDevice::Read;
  entry.write = &CallbackDevice::Write;
  return Entry(space, entry);
}

MapBuilder& MapBuilder::Entry(uint32_t space, const DspMapEntry& entry) {
  // The space is used as an index unchecked, in the order Config reads the lists: 0 is X, 1 is Y,
  // 2 is P.
  entries_[space].push_back(entry);
  return *this;
}

MapBuilder& MapBuilder::Mask(uint32_t mask) {
  mask_ = mask;
  return *this;
}

DspConfig MapBuilder::Config() const {
  DspConfig config{};
  // These pointers lead into the builder's vectors, so adding an entry after this call can
  // reallocate a list and leave the config dangling.
  config.x_entries = entries_[0].empty() ? nullptr : entries_[0].data();
  config.x_count = uint32_t(entries_[0].size());
  config.y_entries = entries_[1].empty() ? nullptr : entries_[1].data();
  config.y_count = uint32_t(entries_[1].size());
  config.p_entries = entries_[2].empty() ? nullptr : entries_[2].data();
  config.p_count = uint32_t(entries_[2].size());
  config.address_mask = mask_;
  return config;
}

Handle MapBuilder::Create() const {
  DspConfig config = Config();
  return Handle(dsp_Create(&config));
}

DspEngineStatistics EngineOf(DspHandle* handle) {
  return dsp_GetEngineStatistics(handle->engine);
}

DspState StateOf(DspHandle* handle) {
  DspState state{};
  dsp_GetState(handle, &state);
  return state;
}

Handle BareCore(uint32_t mask) {
  return MapBuilder().Mask(mask).Create();
}

}  // namespace dsptest

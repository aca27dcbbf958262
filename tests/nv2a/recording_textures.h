// A host device for texture tests without Direct3D: the recording device's slots, with
// CreateTexture handing out textures whose levels are plain memory at the host device's pitches,
// and counts of what was created, locked and released.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/d3d/d3d.h"
#include "tests/fixtures/recording_device.h"

namespace nv2atest {

class RecordingTextures {
 public:
  RecordingTextures();
  ~RecordingTextures();
  RecordingTextures(const RecordingTextures&) = delete;
  RecordingTextures& operator=(const RecordingTextures&) = delete;

  HostD3DDevice* Device() { return &device_; }
  kvfixture::RecordingDevice& Recording() { return recording_; }

  // The bytes of one level of a texture made here (rows at its pitch).
  static const std::vector<uint8_t>& Level(const HostTexture* texture, uint32_t level);
  static uint32_t Pitch(const HostTexture* texture, uint32_t level);

  uint32_t creates = 0, locks = 0, unlocks = 0, releases = 0, live = 0;
  bool failCreate = false;  // CreateTexture answers E_OUTOFMEMORY
  bool failLock = false;    // LockRect answers E_FAIL

  static RecordingTextures* Active();

 private:
  kvfixture::RecordingDevice recording_;
  HostD3DDeviceOps ops_;
  HostD3DDevice device_;
};

}  // namespace nv2atest

// The 3D class driven through the real pusher: synthetic GPU memory with a push buffer and a
// bound 3D object on subchannel 0, the translator started fresh, and the recording device in
// place of the host device (optionally with a real Direct3D 11 device for the host textures of
// the surface caches).
#pragma once

#include <windows.h>
#include <d3d11.h>

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "runtime/nv2a/nv2a_internal.h"
#include "tests/fixtures/gpu_memory.h"
#include "tests/fixtures/recording_device.h"
#include "tests/nv2a/raw_d3d11.h"

namespace kvtest {

inline constexpr uint32_t kKelvinBuffer = 0x200000;  // VRAM offset of the push buffer
inline constexpr uint32_t kKelvinBufferInstance = 0x1000;
inline constexpr uint32_t kKelvinHandle = 0xBEEF0600;
inline constexpr uint32_t kKelvinInstance = 0x2000;

class KelvinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gpu.Ready());
    nv2a_SetMethodHandlers(nullptr);
    nv2a_TranslatorShutdown();
    nv2a_SetInternalResolution(640, 480);
    nv2a_TranslatorInit();
    nv2a_Surfaces = PgraphSurfaces{{}, {}, -1, -1, -1, -1, -1, 0, 0, 0, 0, 0};
    gpu.SetRamht(0x10, 0);
    gpu.SetPushBuffer(kKelvinBufferInstance, kKelvinBuffer, 0x100000);
    gpu.WriteObject(kKelvinInstance, {0x97, 0, 0, 0});
    ASSERT_TRUE(gpu.InsertRamht(kKelvinHandle, kKelvinInstance));
    PushBuffer bind;
    bind.Method(0, 0, {kKelvinHandle});
    Push(bind);
    device.ClearCalls();
  }
  void TearDown() override {
    nv2a_TranslatorShutdown();
    device.SetD3D11(nullptr, nullptr);
  }
  // Hands the host textures of the caches a real device; false when none can be made.
  bool UseD3D11() {
    if (d3d11 == nullptr) d3d11 = std::make_unique<RawD3D11>();
    if (d3d11->device == nullptr) return false;
    device.SetD3D11(d3d11->device, d3d11->context);
    return true;
  }
  // Appends the words to the push buffer and stores put at their end.
  void Push(const PushBuffer& buffer) {
    buffer.WriteTo(gpu.Guest(), kKelvinBuffer + cursor_);
    cursor_ += buffer.Offset();
    nv2a_MmioWrite(gpu.State(), kNv2aUserPut, cursor_, 4);
  }
  void Method(uint32_t method, std::initializer_list<uint32_t> parameters) {
    PushBuffer buffer;
    buffer.Method(0, method, parameters);
    Push(buffer);
  }
  // INLINE_ARRAY words (one non-increasing method).
  void Inline(const std::vector<uint32_t>& words) {
    PushBuffer buffer;
    buffer.NonIncreasing(0, 0x1818, words);
    Push(buffer);
  }
  // The names of the recorded entries and slots, in order.
  std::vector<std::string> CallNames() const {
    std::vector<std::string> names;
    for (const kvfixture::RecordedCall& call : device.Calls()) names.push_back(call.name);
    return names;
  }

  GpuMemory gpu;
  kvfixture::RecordingDevice device;
  std::unique_ptr<RawD3D11> d3d11;

 private:
  uint32_t cursor_ = 0;
};

// Runs a fixture's set-up, body (a public TestBody of `Fixture`) and tear-down outside the test
// runner: for a child case, whose parent checks what the child printed.
template <typename Fixture>
void RunFixtureInChild() {
  struct Runner : Fixture {
    void Run() {
      this->SetUp();
      this->TestBody();
      this->TearDown();
    }
  } runner;
  runner.Run();
}

inline uint32_t Bits(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, 4);
  return bits;
}

}  // namespace kvtest

// The fixture of the draw and state tests: a device ready for pass-through draws on a cleared
// 64 x 64 target, with vertices placed by pixel.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "tests/d3d/d3d_harness.h"

namespace d3dtest {

class DrawFixture : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(device_.Result(), S_OK);
    ASSERT_TRUE(device_.BindPassThrough());
    ops_ = &device_.Ops();
    host_ = device_.Host();
    ASSERT_EQ(ops_->Clear(host_, 0, nullptr, 7, 0xFF000000, 1.0f, 0), S_OK);
  }
  uint32_t Pixel(const std::vector<uint32_t>& pixels, uint32_t x, uint32_t y) {
    return pixels[y * device_.Width() + x];
  }
  uint32_t PixelAt(uint32_t x, uint32_t y) { return Pixel(device_.ReadColour(), x, y); }
  // A vertex at pixel position (x, y) with a colour 0xAABBGGRR.
  static Vertex At(float px, float py, uint32_t rgba, float z = 0.5f) {
    return {px, py, z, 1.0f, ToArgb(rgba)};
  }

  Device device_;
  const HostD3DDeviceOps* ops_ = nullptr;
  HostD3DDevice* host_ = nullptr;
};

}  // namespace d3dtest

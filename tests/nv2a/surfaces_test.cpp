// The surface caches, the surface binding, clears, flips and scanout, and the guest-memory
// copies, against the recording device with a real Direct3D 11 device behind the caches' host
// textures: reuse, replacement, the full cache, eviction by a zeta surface, zero backing, binding
// sizes, both depth decodes of a clear, masked clears, the zeta clear in guest memory, the quad
// mirror, the flip paths with deferral, scanout selection and the pending scanout's age.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/testbench.h"
#include "tests/nv2a/kelvin_fixture.h"

namespace {

using kvfixture::RecordedCall;
using kvtest::Bits;
using kvtest::GpuTestClock;
using kvtest::KelvinTest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Drives the emulated graphics registers through method writes, or calls the surface functions
// directly, and checks the cache entries, the recorded host calls and the words left in guest
// memory. A test usually writes the surface registers first, because binding, clears and flips
// take their formats, pitches and offsets from them. Writing them binds nothing by itself, so some
// tests bind one target and then move the registers on. Shared state names cache entries by index,
// with -1 for none, and a frame generation tells entries written in the current frame from older
// ones.
constexpr uint32_t kColor = 0x800000;
// A 640 x 480 buffer of 32-bit pixels takes 2560 * 480 = 0x12C000 bytes, so one at kColor ends at
// 0x92C000 and does not reach the zeta buffer.
constexpr uint32_t kZeta = 0xC00000;

class Surfaces : public KelvinTest {
 protected:
  void SetUp() override {
    KelvinTest::SetUp();
    // The base fixture has to be set up first. A fatal failure here also keeps gtest from running
    // the test body, which needs host textures.
    ASSERT_TRUE(UseD3D11()) << "no Direct3D 11 device";
  }
  // Surface registers: clip, format (colour | zeta << 4 | aa << 12), pitch, offsets.
  void Registers(uint32_t width, uint32_t height, uint32_t format, uint32_t colorPitch,
                 uint32_t zetaPitch, uint32_t color = kColor, uint32_t zeta = kZeta) {
    // Fills six consecutive registers from 0x200 on. The clip words carry the size in the upper
    // half and the origin, here 0, in the lower half; a later write to 0x200 alone replaces just
    // the horizontal clip.
    Method(0x200, {width << 16, height << 16, format, colorPitch | (zetaPitch << 16), color, zeta});
  }
  PgraphSurface* Color(uint32_t offset) { return nv2a_FindColorSurface(offset); }
};

TEST_F(Surfaces, ColorReuseReplaceAndTheFullCache) {
  PgraphSurface* a = nv2a_GetColorSurface(kColor, 2560, 8, 0, 640, 480, 640, 480);
  ASSERT_NE(a, nullptr);
  void* texture = a->texture;
  EXPECT_EQ(nv2a_GetColorSurface(kColor, 2560, 8, 0, 320, 240, 320, 240), a);  // smaller
  EXPECT_EQ(a->texture, texture);
  EXPECT_EQ(a->logicalWidth, 640u);  // not updated on reuse
  ::testing::internal::CaptureStderr();
  // The physical size decides: 1280 x 960 does not fit the 640 x 480 texture, so the entry gets a
  // new one, while the smaller request above kept entry, texture and logical size.
  PgraphSurface* b = nv2a_GetColorSurface(kColor, 2560, 8, 0, 640, 480, 1280, 960);  // larger
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("[PGRAPH-SURFACE] color create off=00800000 pitch=2560 physical=1280x960 "
                        "logical=640x480 fmt=8 aa=0 draw=0"));
  ASSERT_EQ(b, a);  // the same slot, a new texture
  EXPECT_EQ(b->physicalWidth, 1280u);
  // Another format replaces it; a bound entry first gives way to the back buffer.
  nv2a_Surfaces.boundColor = nv2a_ColorIndex(b);
  device.ClearCalls();
  PgraphSurface* c = nv2a_GetColorSurface(kColor, 2560, 4, 0, 640, 480, 640, 480);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->format, 4);
  EXPECT_EQ(nv2a_Surfaces.boundColor, -1);
  auto binds = device.CallsNamed("d3d8_BindRenderTarget");
  ASSERT_EQ(binds.size(), 1u);
  // Argument 0 is the render target view; null selects the back buffer, so the texture being
  // replaced is no longer bound.
  EXPECT_EQ(binds[0]->arguments[0], 0u);

  // Entry 0 is the one at kColor, so 31 more distinct offsets fill the 32 slots, and the request
  // after the loop finds no room.
  for (uint32_t i = 1; i < 32; ++i) {
    ASSERT_NE(nv2a_GetColorSurface(kColor + i * 0x10000, 256, 8, 0, 16, 16, 16, 16), nullptr) << i;
  }
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(nv2a_GetColorSurface(0x2000000, 256, 8, 0, 16, 16, 16, 16), nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // nothing created
  EXPECT_NE(Color(kColor + 31 * 0x10000), nullptr);          // nothing evicted
}

TEST_F(Surfaces, ZetaEvictsAColorSurfaceAndZeroBackingIsFilled) {
  Registers(640, 480, 8 | (2 << 4), 2560, 2560);
  // The zeta clear value is also what an all-zero zeta buffer gets filled with when its surface is
  // created.
  Method(0x1D8C, {0xFFFFFF00});
  ASSERT_NE(nv2a_GetColorSurface(kZeta, 2560, 8, 0, 640, 480, 640, 480), nullptr);
  gpu.Guest().WriteU32(kZeta + 2560 * 480, 0x12345678);  // just past the zeta area
  ::testing::internal::CaptureStderr();
  PgraphZetaSurface* z = nv2a_GetZetaSurface(640, 480, 640, 480);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(Color(kZeta), nullptr);
  EXPECT_THAT(err, HasSubstr("[PGRAPH-SURFACE-EVICT] color off=00C00000 replaced-by=zeta "
                             "color-target=00800000"));
  EXPECT_THAT(err, HasSubstr("[PGRAPH-ZETA] initialized zero backing off=00C00000 value=FFFFFF00"));
  EXPECT_THAT(err, HasSubstr("[PGRAPH-SURFACE] depth create off=00C00000 pitch=2560 640x480 fmt=2"));
  EXPECT_EQ(gpu.Guest().ReadU32(kZeta), 0xFFFFFF00u);
  // The last word of the area: row 479, byte 639 * 4 = 2556. Together with the marker one row
  // further on it pins the end of the fill exactly.
  EXPECT_EQ(gpu.Guest().ReadU32(kZeta + 2560 * 479 + 2556), 0xFFFFFF00u);
  EXPECT_EQ(gpu.Guest().ReadU32(kZeta + 2560 * 480), 0x12345678u);
  EXPECT_EQ(z->uniformStencil, 1);
  EXPECT_NE(z->stencilView, nullptr);
  EXPECT_EQ(nv2a_GetZetaSurface(640, 480, 640, 480), z);  // reused

  // A second zeta area with one non-zero byte is left alone (16-bit zeta this time).
  constexpr uint32_t kOther = 0xE00000;
  // With a pitch of 1280 this byte lies in row 1, so a check that looked at the first row alone
  // would miss it and fill the buffer.
  gpu.Guest().At<uint8_t>(kOther)[1281] = 1;
  Registers(640, 480, 8 | (1 << 4), 2560, 1280, kColor, kOther);
  PgraphZetaSurface* z16 = nv2a_GetZetaSurface(640, 480, 640, 480);
  ASSERT_NE(z16, nullptr);
  EXPECT_EQ(z16->stencilView, nullptr);
  EXPECT_EQ(z16->uniformStencil, 0);
  EXPECT_EQ(gpu.Guest().ReadU32(kOther), 0u);

  Registers(640, 480, 8, 2560, 1280);  // zeta format 0
  EXPECT_EQ(nv2a_GetZetaSurface(640, 480, 640, 480), nullptr);
  Registers(640, 480, 8 | (2 << 4), 2560, 2560, kColor, 0);  // zeta offset 0
  EXPECT_EQ(nv2a_GetZetaSurface(640, 480, 640, 480), nullptr);
}

TEST_F(Surfaces, ZeroBackingChecksItsRangeIn64Bits) {
  // 0xFFFF rows of 0xFFFF bytes from near the end of guest memory: far past it, never written.
  Registers(640, 480, 8 | (2 << 4), 2560, 0xFFFF, kColor, 0x3FF0000);
  Method(0x1D8C, {0xAABBCCDD});
  // 0xFFFF * 0xFFFF = 0xFFFE0001, and adding the offset 0x3FF0000 gives 0x103FD0001. In 32 bits
  // that would wrap to 0x3FD0001 and look like an address inside guest memory.
  nv2a_FillZetaBacking(16, 0xFFFF, 0xFFFF, 2);
  EXPECT_EQ(gpu.Guest().ReadU32(0x3FF0000), 0u);
  nv2a_FillZetaBacking(16, 4, 32, 2);  // pitch below the row bytes
  EXPECT_EQ(gpu.Guest().ReadU32(0x3FF0000), 0u);
  // Here a row needs 8 * 4 = 32 bytes, exactly the pitch, and is filled; the call before needed 16
  // * 4 = 64 and was refused.
  nv2a_FillZetaBacking(8, 4, 32, 2);
  EXPECT_EQ(gpu.Guest().ReadU32(0x3FF0000 + 3 * 32 + 28), 0xAABBCCDDu);
}

TEST_F(Surfaces, BindingSizesFollowClipResolutionAndAntialiasing) {
  struct Case {
    uint32_t internalWidth, internalHeight, antialias;
    uint32_t hostWidth, hostHeight;
  };
  // Mode 1 doubles the width and mode 2 doubles both directions, on top of the internal
  // resolution: 1280 x 960 in mode 2 gives 2560 x 1920.
  const Case cases[] = {{640, 480, 0, 640, 480}, {1280, 960, 0, 1280, 960},
                        {1280, 960, 1, 2560, 960}, {1280, 960, 2, 2560, 1920}};
  uint32_t offset = kColor;
  for (const Case& c : cases) {
    nv2a_SetInternalResolution(c.internalWidth, c.internalHeight);
    // A new offset for each case makes a new cache entry, so the previous case's texture is not
    // reused and a bind must be issued.
    offset += 0x400000;
    Registers(0, 0, 8 | (c.antialias << 12), 2560, 0, offset);  // clip 0: 640 x 480
    device.ClearCalls();
    nv2a_BindSurfaces(false);
    const auto binds = device.CallsNamed("d3d8_BindRenderTarget");
    ASSERT_EQ(binds.size(), 1u);
    EXPECT_EQ(binds[0]->arguments[2], c.hostWidth);
    EXPECT_EQ(binds[0]->arguments[3], c.hostHeight);
    EXPECT_EQ(binds[0]->arguments[1], 0u);  // no depth asked
    const auto sizes = device.CallsNamed("d3d8_SetRenderTargetSize");
    ASSERT_EQ(sizes.size(), 1u);
    // The size set after the bind stays the logical 640 x 480 whatever the host texture measures.
    EXPECT_THAT(sizes[0]->arguments, ElementsAre(640u, 480u));
    device.ClearCalls();
    nv2a_BindSurfaces(false);  // the same entry: no new bind, the size again
    EXPECT_TRUE(device.CallsNamed("d3d8_BindRenderTarget").empty());
    EXPECT_EQ(device.CallsNamed("d3d8_SetRenderTargetSize").size(), 1u);
  }
  // Clip origin plus width beyond 4096 falls back to 640.
  Registers(4000, 100, 8, 2560, 0, kColor);
  // 4000 + 200 = 4200 exceeds 4096, so the width is replaced while the height of 100 is kept. The
  // offset kColor has not been used in this test before, which matters because a reused entry
  // would keep its old logical size.
  Method(0x200, {(4000u << 16) | 200});
  nv2a_SetInternalResolution(640, 480);
  nv2a_BindSurfaces(false);
  const PgraphSurface* bound = nv2a_ColorAt(nv2a_Surfaces.boundColor);
  ASSERT_NE(bound, nullptr);
  EXPECT_EQ(bound->logicalWidth, 640u);
  EXPECT_EQ(bound->logicalHeight, 100u);
}

struct ClearCall {
  uint32_t flags, colour, depthBits, stencil;
};
// Returns the one clear among the recorded calls, with the depth as a float's bit pattern. The
// count is checked with EXPECT because gtest's ASSERT macros need a void function; the empty case
// therefore returns zeros instead of indexing into nothing.
ClearCall OnlyClear(const kvfixture::RecordingDevice& device) {
  std::vector<const RecordedCall*> clears;
  for (const RecordedCall& call : device.Calls()) {
    if (call.slot == 12) clears.push_back(&call);
  }
  EXPECT_EQ(clears.size(), 1u);
  if (clears.empty()) return {};
  // count, rects, flags, colour, z, stencil
  const auto& a = clears[0]->arguments;
  return {static_cast<uint32_t>(a[2]), static_cast<uint32_t>(a[3]), static_cast<uint32_t>(a[4]),
          static_cast<uint32_t>(a[5])};
}

TEST_F(Surfaces, ClearFlagsMasksAndDepthDecodes) {
  Registers(640, 480, 8 | (2 << 4), 2560, 2560);
  Method(0x1D90, {0xFF112233});
  Method(0x1D8C, {0x80000005});
  // The upper digit selects the colour channels and the lower one depth (1) and stencil (2). With
  // all four channels on, a single ordinary clear with flags 7 does everything and no masked clear
  // is needed.
  Method(0x1D94, {0xF3});
  ClearCall full = OnlyClear(device);
  EXPECT_EQ(full.flags, 7u);
  EXPECT_EQ(full.colour, 0xFF112233u);
  // 0x80000005 splits into depth 0x800000 in the upper 24 bits, divided by 2^24 - 1 = 16777215,
  // and stencil 5 in the low byte.
  EXPECT_EQ(full.depthBits, Bits(static_cast<float>(0x800000) / 16777215.0f));
  EXPECT_EQ(full.stencil, 5u);
  EXPECT_TRUE(device.CallsNamed("d3d8_MaskedClear").empty());
  const PgraphSurface* bound = nv2a_ColorAt(nv2a_Surfaces.boundColor);
  ASSERT_NE(bound, nullptr);
  // A clear counts as a write: the entry is marked drawn, takes the newest serial and becomes the
  // last drawn surface, just what the scanout choice looks at.
  EXPECT_EQ(bound->drawn, 1);
  EXPECT_EQ(bound->gpu, 1);
  EXPECT_EQ(bound->writeSerial, nv2a_Surfaces.writeSerial);
  EXPECT_EQ(nv2a_Surfaces.lastDrawn, nv2a_Surfaces.boundColor);
  EXPECT_EQ(nv2a_Pgraph.lastClearedZetaOffset, kZeta);
  const PgraphZetaSurface* zeta = nv2a_ZetaAt(nv2a_Surfaces.boundZeta);
  ASSERT_NE(zeta, nullptr);
  EXPECT_EQ(zeta->stencilValue, 5u);
  EXPECT_EQ(nv2a_Pgraph.counters.clears, 1u);

  // Mask 7 with a rectangle x0 > x1: the masked clear covers the whole surface.
  nv2a_SetInternalResolution(1280, 960);
  Registers(640, 480, 8 | (2 << 4), 2560, 2560);
  // The lower half is x0 = 20 and the upper half x1 = 10, so the rectangle is inverted.
  Method(0x1D98, {(10u << 16) | 20u});
  Method(0x1D9C, {(479u << 16) | 0u});
  device.ClearCalls();
  Method(0x1D94, {0x73});
  const auto masked = device.CallsNamed("d3d8_MaskedClear");
  ASSERT_EQ(masked.size(), 1u);
  EXPECT_THAT(masked[0]->arguments, ElementsAre(0xFF112233u, 7u, 0u, 0u, 1280u, 960u));
  // Colour went through the masked clear, so the ordinary clear keeps depth and stencil, 2 + 4 =
  // 6, and must not touch the colour target.
  EXPECT_EQ(OnlyClear(device).flags, 6u);

  // A partial rectangle in host pixels: x 10..20 of 640 -> 20..42 of 1280.
  Method(0x1D98, {(20u << 16) | 10u});
  Method(0x1D9C, {(30u << 16) | 5u});
  device.ClearCalls();
  Method(0x1D94, {0x10});
  const auto partial = device.CallsNamed("d3d8_MaskedClear");
  ASSERT_EQ(partial.size(), 1u);
  // The guest's right and bottom edges are inclusive, so one is added before scaling by 2: x runs
  // from 10 * 2 = 20 to (20 + 1) * 2 = 42, y from 5 * 2 = 10 to (30 + 1) * 2 = 62.
  EXPECT_THAT(partial[0]->arguments, ElementsAre(0xFF112233u, 1u, 20u, 10u, 42u, 62u));
  EXPECT_EQ(OnlyClear(device).flags, 0u);  // issued even with no flags

  // A failing masked clear prints its line.
  device.ScriptEntry("d3d8_MaskedClear", 0);
  ::testing::internal::CaptureStderr();
  Method(0x1D94, {0x20});
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("[PGRAPH] masked color clear failed: param=00000020 mask=2 surface=00800000"));
}

TEST_F(Surfaces, ClearDepthDecodesByKind) {
  struct Case {
    uint32_t kind, floatDepth, value;
    float depth;
    uint32_t stencil;
  };
  auto fromBits = [](uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
  };
  // Kind 1 divides 16 bits by 65535, or with float depth rebuilds a float: 0x1234 becomes (0x1234
  // + 0x78000) << 11 = 0x3C91A000, divided by 511.9375, which is what 0xFFFF rebuilds to. Zero
  // stays 0.0, although the same formula would give 0x3C000000. Kind 2 takes depth from the upper
  // 24 bits and stencil from the low 8; its float form shifts the depth left by 7 and divides by
  // 1e30. Kind 3 falls back to depth 1.0 and stencil 0.
  const Case cases[] = {
      {1, 0, 0x0000FFFF, 1.0f, 0},
      {1, 0, 0x00008000, 32768.0f / 65535.0f, 0},
      {1, 1, 0x00000000, 0.0f, 0},
      {1, 1, 0x00001234, fromBits((0x1234u + 0x78000u) << 11) / 511.9375f, 0},
      {2, 0, 0xFFFFFF07, 1.0f, 7},
      {2, 1, 0x000000FF, 0.0f, 0xFF},
      {2, 1, 0x7FFFFF01, fromBits(0x7FFFFFu << 7) / 1e30f, 1},
      {3, 0, 0x12345678, 1.0f, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << c.kind << " float " << c.floatDepth);
    Registers(640, 480, 8 | (c.kind << 4), 2560, 2560);
    // Bit 12 of this register selects the float decode.
    Method(0x290, {c.floatDepth << 12});
    Method(0x1D8C, {c.value});
    device.ClearCalls();
    Method(0x1D94, {0x03});
    const ClearCall clear = OnlyClear(device);
    EXPECT_EQ(clear.depthBits, Bits(c.depth));
    EXPECT_EQ(clear.stencil, c.stencil);
    // Both the depth and the stencil flag are passed on for kind 1 as well, although its stencil
    // value is 0.
    EXPECT_EQ(clear.flags, 6u);
  }
}

TEST_F(Surfaces, ClearWithoutHostTexturesStillWritesGuestZetaAndCounts) {
  device.SetD3D11(nullptr, nullptr);  // no surface can be made
  Registers(640, 480, 8 | (2 << 4), 2560, 2560);
  Method(0x1D8C, {0x11111111});
  Method(0x1D98, {(3u << 16) | 0u});
  Method(0x1D9C, {(1u << 16) | 0u});
  Method(0x1D94, {0x01});
  // The rectangle covers columns 0 to 3 and rows 0 to 1, so its last word is at row 1, column 3
  // (2560 + 12), and the word after it must stay 0.
  EXPECT_EQ(gpu.Guest().ReadU32(kZeta + 2560 + 12), 0x11111111u);
  EXPECT_EQ(gpu.Guest().ReadU32(kZeta + 2560 + 16), 0u);
  EXPECT_EQ(nv2a_Surfaces.boundColor, -1);  // no host surface without a device
  EXPECT_EQ(nv2a_Pgraph.counters.clears, 1u);
}

TEST_F(Surfaces, ZetaClearInGuestMemory) {
  // Anti-aliasing mode 2 on a 24-bit zeta: (0,0)-(639,479) covers rows 0-959, columns 0-1279;
  // the pitch has room for column 1280, which stays.
  constexpr uint32_t kPitch = 1281 * 4;
  Registers(640, 480, 8 | (2 << 4) | (2 << 12), 2560, kPitch);
  Method(0x1D8C, {0xCAFEF00D});
  Method(0x1D98, {639u << 16});
  Method(0x1D9C, {479u << 16});
  nv2a_ClearZetaInGuest(0x01);
  const auto word = [&](uint32_t x, uint32_t y) {
    return gpu.Guest().ReadU32(kZeta + y * kPitch + x * 4);
  };
  EXPECT_EQ(word(0, 0), 0xCAFEF00Du);
  // The last covered pixel: (639 + 1) * 2 - 1 = 1279 across and (479 + 1) * 2 - 1 = 959 down.
  EXPECT_EQ(word(1279, 959), 0xCAFEF00Du);
  EXPECT_EQ(word(1280, 959), 0u);
  EXPECT_EQ(word(0, 960), 0u);
  nv2a_ClearZetaInGuest(0x02);  // no depth bit: nothing
  EXPECT_EQ(word(0, 960), 0u);

  // A rectangle left empty by the pitch clamp writes nothing: x1 = 20 beyond 16 columns.
  constexpr uint32_t kNarrow = 0x1800000;
  Registers(640, 480, 8 | (2 << 4), 2560, 64, kColor, kNarrow);
  // A pitch of 64 bytes holds 64 / 4 = 16 columns, so nothing is left of columns 20 to 30 once
  // they are clamped. Without the clamp they would spill into the following rows, which the loop
  // below inspects.
  Method(0x1D98, {(30u << 16) | 20u});
  Method(0x1D9C, {(2u << 16) | 0u});
  nv2a_ClearZetaInGuest(0x01);
  for (uint32_t i = 0; i < 64; ++i) EXPECT_EQ(gpu.Guest().ReadU32(kNarrow + 4 * i), 0u) << i;

  // A buffer ending past guest memory writes nothing.
  Registers(640, 480, 8 | (1 << 4), 2560, 0xFFFE, kColor, 0x3FF0000);
  Method(0x1D98, {639u << 16});
  Method(0x1D9C, {479u << 16});
  // 480 rows of 0xFFFE bytes from 0x3FF0000 would end at 0x5DEFC40. The clear is refused as a
  // whole, so even the first row, where the write would start, stays untouched.
  nv2a_ClearZetaInGuest(0x01);
  EXPECT_EQ(gpu.Guest().ReadU32(0x3FF0000), 0u);
}

// A screen-aligned quad of 13-float vertices.
std::vector<float> Quad(float x0, float y0, float x1, float y1) {
  // Position x and y are the first two of a vertex's 13 floats; the rest stay 0. The corners run
  // around the rectangle, not in strip order.
  std::vector<float> v(4 * 13, 0.0f);
  const float corners[4][2] = {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
  for (int i = 0; i < 4; ++i) {
    v[13 * i] = corners[i][0];
    v[13 * i + 1] = corners[i][1];
  }
  return v;
}

TEST_F(Surfaces, ImmediateQuadIsMirroredIntoGuestMemory) {
  constexpr uint32_t kTexture = 0x1000000;
  Registers(640, 480, 8, 2560, 0);
  Method(0x17FC, {8});
  Method(0x1B04, {0x12u << 8});        // stage 0: linear 32-bit
  Method(0x1B0C, {1u << 30});          // enabled
  Method(0x1B1C, {(320u << 16) | 240u});
  for (uint32_t y = 0; y < 240; ++y) {
    for (uint32_t x = 0; x < 320; ++x) {
      // A texel holds its own coordinates, so a mirrored pixel tells where it was read from.
      gpu.Guest().WriteU32(kTexture + y * 1280 + x * 4, (y << 16) | x);
    }
  }
  Method(0x1B00, {kTexture});
  const std::vector<float> quad = Quad(0, 0, 640, 480);
  nv2a_MirrorImmediateQuad(quad.data(), 4);  // 320 x 240 doubled in both directions
  EXPECT_EQ(gpu.Guest().ReadU32(kColor), 0u);
  EXPECT_EQ(gpu.Guest().ReadU32(kColor + 4), 0u);
  // At double size, target pixels 0 and 1 read texel 0 and pixel 2 reads texel 1; the last pixel
  // (639, 479) reads texel (319, 239).
  EXPECT_EQ(gpu.Guest().ReadU32(kColor + 8), 1u);
  EXPECT_EQ(gpu.Guest().ReadU32(kColor + 2560 * 479 + 639 * 4), (239u << 16) | 319u);

  Method(0x1B1C, {(640u << 16) | 480u});
  for (uint32_t y = 0; y < 480; y += 97) gpu.Guest().WriteU32(kTexture + y * 2560 + 4, 0xABC00 + y);
  nv2a_MirrorImmediateQuad(quad.data(), 4);  // unscaled row copies
  for (uint32_t y = 0; y < 480; y += 97) {
    EXPECT_EQ(gpu.Guest().ReadU32(kColor + y * 2560 + 4), 0xABC00 + y) << y;
  }

  // Taken before the texel changes below, so the two mirrors that follow, both of them refused,
  // must leave these bytes as they are.
  std::vector<uint8_t> before(gpu.Guest().At<uint8_t>(kColor), gpu.Guest().At<uint8_t>(kColor) + 16);
  gpu.Guest().WriteU32(kTexture + 4, 0x5555);
  const std::vector<float> beyond = Quad(0, 0, 641, 480);  // one pixel past the clip
  nv2a_MirrorImmediateQuad(beyond.data(), 4);
  EXPECT_NE(gpu.Guest().ReadU32(kColor + 4), 0x5555u);
  Method(0x1B00, {kColor});  // the texture is the colour surface itself
  nv2a_MirrorImmediateQuad(quad.data(), 4);
  EXPECT_EQ(std::memcmp(before.data(), gpu.Guest().At<uint8_t>(kColor), 16), 0);
}

// Marks an entry written in the current frame.
void MarkDrawn(PgraphSurface* s) {
  s->drawn = 1;
  s->gpu = 1;
  // The mark is current just as long as frameGeneration keeps this value. Once the generation
  // advances, the entry still counts as drawn but belongs to an older frame.
  s->drawGeneration = nv2a_Surfaces.frameGeneration;
}

TEST_F(Surfaces, FlipWithNothingDrawnUploadsTheGuestFramebuffer) {
  Registers(640, 480, 8, 1280, 0);  // pitch below 2560 uses 2560
  for (uint32_t y = 0; y < 480; ++y) gpu.Guest().WriteU32(kColor + y * 2560 + 8, 0xFF000000 | y);
  const uint32_t generation = nv2a_Surfaces.frameGeneration;
  Method(0x130, {0});
  const auto uploads = device.CallsNamed("d3d8_UploadGuestFramebuffer");
  ASSERT_EQ(uploads.size(), 1u);
  // The upload receives a pointer straight into guest memory, and the recorder keeps the bytes it
  // was given, which the check of row 479 reads.
  EXPECT_EQ(uploads[0]->arguments[0], reinterpret_cast<uintptr_t>(gpu.Guest().Base() + kColor));
  EXPECT_THAT(std::vector<uint64_t>(uploads[0]->arguments.begin() + 1, uploads[0]->arguments.end()),
              ElementsAre(2560u, 640u, 480u));
  uint32_t pixel = 0;
  std::memcpy(&pixel, uploads[0]->vertices.data() + 479 * 2560 + 8, 4);
  EXPECT_EQ(pixel, 0xFF000000u | 479u);
  EXPECT_TRUE(device.CallsNamed("d3d8_BlitToBackBuffer").empty());
  EXPECT_THAT(CallNames(), ElementsAre("d3d8_UploadGuestFramebuffer", "d3d8_SetPresentSite",
                                       "d3d8_PresentFrame"));
  EXPECT_EQ(device.CallsNamed("d3d8_SetPresentSite")[0]->arguments[0], 3u);
  EXPECT_EQ(nv2a_Surfaces.frameGeneration, generation + 1);
  PgraphFrameCounters counters{};
  nv2a_GetFrameCounters(&counters);
  EXPECT_EQ(counters.flips, 1u);

  // A framebuffer that does not fit in VRAM takes the scanout road (nothing to show here).
  Registers(640, 480, 8, 2560, 0, 0x3FF0000);
  device.ClearCalls();
  Method(0x130, {0});
  EXPECT_TRUE(device.CallsNamed("d3d8_UploadGuestFramebuffer").empty());
  EXPECT_THAT(CallNames(), ElementsAre("d3d8_SetPresentSite", "d3d8_PresentFrame"));
}

TEST_F(Surfaces, AntialiasedTargetElsewhereDefersTheFlip) {
  Registers(640, 480, 8 | (1 << 12), 2560, 0, 0x1000000);
  nv2a_BindSurfaces(false);  // the anti-aliased target at 0x1000000
  PgraphSurface* aa = nv2a_ColorAt(nv2a_Surfaces.boundColor);
  ASSERT_NE(aa, nullptr);
  MarkDrawn(aa);
  // Only the registers change here; without another bind call the anti-aliased entry stays bound.
  // That mismatch, together with drawing since the last flip, is what defers the flip.
  Registers(640, 480, 8, 2560, 0, kColor);  // the colour target moves on
  nv2a_Pgraph.drawnSinceFlip = 1;
  device.ClearCalls();
  Method(0x130, {0});
  EXPECT_EQ(nv2a_Pgraph.deferredFlip, 1u);
  EXPECT_TRUE(device.CallsNamed("d3d8_PresentFrame").empty());
  PgraphFrameCounters counters{};
  nv2a_GetFrameCounters(&counters);
  // The guest's flip is counted at once, even though its present is still outstanding.
  EXPECT_EQ(counters.flips, 1u);

  // The next stall presents the deferred frame (site 2) and then this one (site 3).
  const uint32_t generation = nv2a_Surfaces.frameGeneration;
  device.ClearCalls();
  Method(0x130, {0});
  const auto sites = device.CallsNamed("d3d8_SetPresentSite");
  ASSERT_EQ(sites.size(), 2u);
  EXPECT_EQ(sites[0]->arguments[0], 2u);
  EXPECT_EQ(sites[1]->arguments[0], 3u);
  EXPECT_EQ(device.CallsNamed("d3d8_PresentFrame").size(), 2u);
  EXPECT_EQ(nv2a_Pgraph.deferredFlip, 0u);
  // Both presents advance the generation, one for the deferred frame and one for the current one.
  EXPECT_EQ(nv2a_Surfaces.frameGeneration, generation + 2);

  // A bound target without anti-aliasing presents at once.
  Registers(640, 480, 8, 2560, 0, 0x1400000);
  nv2a_BindSurfaces(false);
  Registers(640, 480, 8, 2560, 0, kColor);
  nv2a_Pgraph.drawnSinceFlip = 1;
  device.ClearCalls();
  Method(0x130, {0});
  EXPECT_EQ(nv2a_Pgraph.deferredFlip, 0u);
  ASSERT_EQ(device.CallsNamed("d3d8_SetPresentSite").size(), 1u);
  EXPECT_EQ(device.CallsNamed("d3d8_SetPresentSite")[0]->arguments[0], 3u);
}

TEST_F(Surfaces, FlipIncrementWrapsByTheModulo) {
  // Sets the counter at 0x124 to 2 and the modulo at 0x128 to 3, so the first increment gives 3,
  // which wraps to 0, and the second gives 1.
  Method(0x120, {0, 2, 3});
  Method(0x12C, {0});
  EXPECT_EQ(nv2a_Pgraph.flip124, 0u);
  Method(0x12C, {0});
  EXPECT_EQ(nv2a_Pgraph.flip124, 1u);
  // With a modulo of 0 the counter is left at 1, so no division by zero takes place.
  Method(0x128, {0});
  Method(0x12C, {0});
  EXPECT_EQ(nv2a_Pgraph.flip124, 1u);
}

// Walks through the order of choice by ageing or unmarking one entry after another. The steps
// build on each other: the generation and the drawn marks carry over from one expectation to the
// next.
TEST_F(Surfaces, ScanoutSelection) {
  PgraphSurfaces& s = nv2a_Surfaces;
  Registers(640, 480, 8, 2560, 0, kColor);
  PgraphSurface* crtc = nv2a_GetColorSurface(0x1000000, 2560, 8, 0, 640, 480, 640, 480);
  PgraphSurface* target = nv2a_GetColorSurface(kColor, 2560, 8, 0, 640, 480, 640, 480);
  PgraphSurface* resolved = nv2a_GetColorSurface(0x1400000, 2560, 8, 0, 640, 480, 640, 480);
  ASSERT_TRUE(crtc != nullptr && target != nullptr && resolved != nullptr);
  gpu.State()->scanoutStart = 0x1000000;
  // Yields the texture shown, 0 when nothing was presented, and 1 when the number of blits is not
  // one, a value that matches none of the textures.
  auto shown = [&]() -> uint64_t {
    device.ClearCalls();
    if (nv2a_PresentScanout() == 0) return 0;
    const auto blits = device.CallsNamed("d3d8_BlitToBackBuffer");
    return blits.size() == 1 ? blits[0]->arguments[0] : 1;
  };
  const auto tex = [](const PgraphSurface* p) { return reinterpret_cast<uintptr_t>(p->texture); };
  EXPECT_EQ(shown(), 0u);  // nothing drawn: nothing presented
  MarkDrawn(crtc);
  MarkDrawn(target);
  s.lastDrawn = nv2a_ColorIndex(target);
  EXPECT_EQ(shown(), tex(crtc));  // current CRTC surface wins over the later target
  ++s.frameGeneration;
  MarkDrawn(target);
  EXPECT_EQ(shown(), tex(target));  // CRTC surface of an older frame: the colour target
  MarkDrawn(resolved);
  s.resolvedCandidate = nv2a_ColorIndex(resolved);
  EXPECT_EQ(shown(), tex(resolved));  // a current resolved candidate comes first
  // All three entries now belong to older frames. The resolved candidate is therefore passed over,
  // while the colour target still qualifies.
  ++s.frameGeneration;
  EXPECT_EQ(shown(), tex(target));  // the target counts when drawn in any frame
  s.resolvedCandidate = -1;
  // With its drawn mark gone the colour target drops out as well, which leaves the last drawn
  // surface to be chosen.
  target->drawn = 0;
  MarkDrawn(resolved);
  s.lastDrawn = nv2a_ColorIndex(resolved);
  EXPECT_EQ(shown(), tex(resolved));  // the last drawn when current
  device.ScriptEntry("d3d8_BlitToBackBuffer", 0);
  EXPECT_EQ(nv2a_PresentScanout(), 0);
}

// The switch is read once per process: the scanouts run in a child that starts with it set and
// prints which texture each present drew ("crtc" or "named").
KV_CHILD_CASE(Nv2aDebugPresentSurface) {
  // Deriving from the fixture and supplying TestBody lets the child run its SetUp outside a
  // registered test.
  struct Present : Surfaces {
    void TestBody() override {
      PgraphSurface* named = nv2a_GetColorSurface(0x1400000, 2560, 8, 0, 640, 480, 640, 480);
      PgraphSurface* crtc = nv2a_GetColorSurface(0x1000000, 2560, 8, 0, 640, 480, 640, 480);
      if (named == nullptr || crtc == nullptr) return;
      gpu.State()->scanoutStart = 0x1000000;
      auto drawn = [&] {
        // Calls pile up across both presents, so the last blit is the relevant one. The callers
        // ask for it after a successful present, when there is one to read.
        const uintptr_t texture = device.CallsNamed("d3d8_BlitToBackBuffer").back()->arguments[0];
        return texture == reinterpret_cast<uintptr_t>(named->texture)  ? "named"
               : texture == reinterpret_cast<uintptr_t>(crtc->texture) ? "crtc"
                                                                       : "other";
      };
      MarkDrawn(crtc);
      const int first = nv2a_PresentScanout();
      std::printf("present %d %s\n", first, first == 1 ? drawn() : "-");
      named->drawn = 1;
      // A generation that is not the current one shows that the forced surface needs to be drawn,
      // not recent.
      named->drawGeneration = nv2a_Surfaces.frameGeneration + 5;  // any generation
      const int second = nv2a_PresentScanout();
      std::printf("present %d %s\n", second, second == 1 ? drawn() : "-");
    }
  };
  kvtest::RunFixtureInChild<Present>();
  return 0;
}

TEST(SurfaceSwitches, DebugPresentSurfaceForcesADrawnSurface) {
  const kvtest::ChildResult child =
      kvtest::RunChild("Nv2aDebugPresentSurface", {{"KESTRION_DEBUG_PRESENT_SURFACE", "01400000"}});
  ASSERT_TRUE(child.started);
  ASSERT_EQ(child.exitCode, 0u) << child.standardError;
  std::vector<std::string> presents;
  // Keeps just the lines the child case prints itself, since the child's output may hold others.
  for (const std::string& line : kvtest::Lines(child.standardOutput)) {
    if (line.rfind("present ", 0) == 0) presents.push_back(line);
  }
  // The named surface is shown only once it was drawn; until then the scanout's own.
  EXPECT_THAT(presents, ElementsAre("present 1 crtc", "present 1 named")) << child.standardOutput;
}

TEST_F(Surfaces, PendingScanoutWaitsFiftyMilliseconds) {
  GpuTestClock clock;
  // At one million ticks a second, a counter step is one microsecond, so the offsets 49999 and
  // 50000 sit on either side of the 50 millisecond limit.
  clock.SetFrequency(1000000);
  clock.SetCounter(10000000);
  PgraphSurface* pending = nv2a_GetColorSurface(kColor, 2560, 8, 0, 640, 480, 640, 480);
  ASSERT_NE(pending, nullptr);
  nv2a_Surfaces.pendingScanout = nv2a_ColorIndex(pending);
  nv2a_Surfaces.pendingSince = nv2a_MicrosecondClock();
  clock.SetCounter(10000000 + 49999);
  EXPECT_FALSE(nv2a_ServiceScanout());
  EXPECT_TRUE(device.CallsNamed("d3d8_BlitToBackBuffer").empty());
  clock.SetCounter(10000000 + 50000);
  device.ScriptEntry("d3d8_BlitToBackBuffer", 0);
  EXPECT_FALSE(nv2a_ServiceScanout());  // a failed blit keeps it pending
  EXPECT_EQ(nv2a_Surfaces.pendingScanout, nv2a_ColorIndex(pending));
  device.ScriptEntry("d3d8_BlitToBackBuffer", 1);
  EXPECT_TRUE(nv2a_ServiceScanout());
  EXPECT_EQ(nv2a_Surfaces.pendingScanout, -1);
  EXPECT_FALSE(nv2a_ServiceScanout());  // once

  // The flip stall shows it at once, site 1, before anything else.
  nv2a_Surfaces.pendingScanout = nv2a_ColorIndex(pending);
  nv2a_Surfaces.pendingSince = nv2a_MicrosecondClock();
  // This colour offset leaves no room for a whole framebuffer, so the stall takes the scanout road
  // instead of uploading guest memory.
  Registers(640, 480, 8, 2560, 0, 0x3FF0000);
  device.ClearCalls();
  Method(0x130, {0});
  const auto sites = device.CallsNamed("d3d8_SetPresentSite");
  ASSERT_EQ(sites.size(), 2u);
  EXPECT_EQ(sites[0]->arguments[0], 1u);
  EXPECT_EQ(sites[1]->arguments[0], 3u);
}

TEST_F(Surfaces, ResolveCompletesADeferredFlipOnce) {
  GpuTestClock clock;
  clock.SetFrequency(1000000);
  clock.SetCounter(123456789);
  constexpr uint32_t kSource = 0x1000000;
  PgraphSurface* source = nv2a_GetColorSurface(kSource, 5120, 8, 2, 640, 480, 1280, 960);
  Registers(640, 480, 8, 2560, 0, kColor);
  nv2a_BindSurfaces(false);
  PgraphSurface* target = nv2a_ColorAt(nv2a_Surfaces.boundColor);
  ASSERT_TRUE(source != nullptr && target != nullptr);
  // The resolve finds its source by the texture offset of stage 0, so this write is what names the
  // surface being resolved.
  Method(0x1B00, {kSource});
  nv2a_NoteResolve("array");  // source never drawn: nothing
  EXPECT_EQ(target->resolveWidth, 0u);
  source->drawn = 1;
  // Puts the state where a deferred flip leaves it, without running one. The resolve then
  // completes that flip: the generation advances and the target becomes the pending scanout,
  // stamped with the clock's 123456789 microseconds.
  nv2a_Pgraph.deferredFlip = 1;
  nv2a_Pgraph.drawnSinceFlip = 1;
  const uint32_t generation = nv2a_Surfaces.frameGeneration;
  ::testing::internal::CaptureStderr();
  nv2a_NoteResolve("array");
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("[PGRAPH-SURFACE] resolve 01000000 1280x960 -> 00800000 640x480"));
  EXPECT_EQ(target->resolveWidth, 1280u);
  EXPECT_EQ(target->resolveHeight, 960u);
  EXPECT_EQ(target->resolvePitch, 5120u);
  EXPECT_EQ(nv2a_Surfaces.frameGeneration, generation + 1);
  EXPECT_EQ(nv2a_Surfaces.pendingScanout, nv2a_ColorIndex(target));
  EXPECT_EQ(nv2a_Surfaces.pendingSince, 123456789u);
  EXPECT_EQ(nv2a_Surfaces.resolvedCandidate, -1);
  EXPECT_EQ(nv2a_Pgraph.deferredFlip, 0u);
  EXPECT_EQ(nv2a_Pgraph.drawnSinceFlip, 0u);
  // No flip is deferred any more, so this time the target is kept as the resolved candidate
  // instead of starting another frame.
  nv2a_NoteResolve("immediate");  // a second resolve in the frame advances nothing
  EXPECT_EQ(nv2a_Surfaces.frameGeneration, generation + 1);
  EXPECT_EQ(nv2a_Surfaces.resolvedCandidate, nv2a_ColorIndex(target));

  // A source no larger than the target records nothing.
  PgraphSurface* small = nv2a_GetColorSurface(0x1400000, 2560, 8, 0, 640, 480, 640, 480);
  ASSERT_NE(small, nullptr);
  small->drawn = 1;
  // Cleared so that a size recorded by the next call would show.
  target->resolveWidth = 0;
  Method(0x1B00, {0x1400000});
  nv2a_NoteResolve(nullptr);
  EXPECT_EQ(target->resolveWidth, 0u);
}

TEST_F(Surfaces, ReleasedSurfacesClearThePointersNamingThem) {
  PgraphSurface* a = nv2a_GetColorSurface(kColor, 2560, 8, 0, 640, 480, 640, 480);
  ASSERT_NE(a, nullptr);
  const int32_t index = nv2a_ColorIndex(a);
  // Slots are reused, so an index left behind after the release could later name a different
  // surface. All three pointers are aimed at the entry to see each of them reset.
  nv2a_Surfaces.lastDrawn = nv2a_Surfaces.resolvedCandidate = nv2a_Surfaces.pendingScanout = index;
  nv2a_ReleaseColorSurface(a);
  EXPECT_EQ(nv2a_Surfaces.lastDrawn, -1);
  EXPECT_EQ(nv2a_Surfaces.resolvedCandidate, -1);
  EXPECT_EQ(nv2a_Surfaces.pendingScanout, -1);
  EXPECT_EQ(a->inUse, 0u);
  EXPECT_EQ(a->texture, nullptr);
}

TEST_F(Surfaces, MigrationFailureKeepsResolutionAndRebinds) {
  Registers(640, 480, 8 | (2 << 12), 5120, 0);
  nv2a_BindSurfaces(false);
  PgraphSurface* bound = nv2a_ColorAt(nv2a_Surfaces.boundColor);
  ASSERT_NE(bound, nullptr);
  void* texture = bound->texture;
  device.ScriptEntry("d3d8_ResolveSurface", 0);
  ::testing::internal::CaptureStderr();
  device.ClearCalls();
  nv2a_SetInternalResolution(1280, 960);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("[PGRAPH-D3D11] internal resolution migration failed at surface 0 "
                        "(hr=80004005)"));
  uint32_t w = 0, h = 0;
  nv2a_GetInternalResolution(&w, &h);
  // The failed copy leaves the old state whole: resolution 640, the same texture and its host
  // width of 640 * 2 = 1280 from anti-aliasing mode 2.
  EXPECT_EQ(w, 640u);
  EXPECT_EQ(bound->texture, texture);
  EXPECT_EQ(bound->physicalWidth, 1280u);
  const auto binds = device.CallsNamed("d3d8_BindRenderTarget");
  ASSERT_EQ(binds.size(), 2u);  // unbound, then the old target again
  EXPECT_EQ(binds[1]->arguments[0], reinterpret_cast<uintptr_t>(bound->renderTargetView));
  EXPECT_EQ(binds[1]->arguments[2], 1280u);

  device.ScriptEntry("d3d8_ResolveSurface", 1);
  nv2a_SetInternalResolution(1280, 960);
  nv2a_GetInternalResolution(&w, &h);
  EXPECT_EQ(w, 1280u);
  EXPECT_NE(bound->texture, texture);
  // The new size is the internal resolution times the anti-aliasing factor: 1280 * 2 by 960 * 2.
  EXPECT_EQ(bound->physicalWidth, 2560u);
  EXPECT_EQ(bound->physicalHeight, 1920u);
  // After a successful migration nothing counts as bound, so the next nv2a_BindSurfaces has to
  // issue a bind with the new view.
  EXPECT_EQ(nv2a_Surfaces.boundColor, -1);
}

}  // namespace

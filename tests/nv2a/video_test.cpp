// The video overlay of PVIDEO buffer 0 and the image blit's checks, against synthetic GPU
// memory and the recording device: the converted picture, every refusal of a picture or a blit,
// ranges that would wrap in 32 bits, the width fitting of scaled pictures, the report cap, the
// colour entry made over zeta memory and the guest-to-host rectangle of a surface.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "bench/testbench.h"
#include "runtime/nv2a/nv2a_internal.h"
#include "tests/fixtures/colour_entry.h"
#include "tests/fixtures/gpu_memory.h"
#include "tests/fixtures/recording_device.h"
#include "tests/nv2a/kelvin_fixture.h"

namespace {

using kvtest::GpuMemory;
using kvfixture::RecordedCall;
using kvfixture::RecordingDevice;

// Packed YUV groups (Y0, U, Y1, V) with known BT.601 results.
struct YuvCase {
  // The expected bytes stand in blue, green, red order, the order in which the converter writes a
  // texel. Its fourth byte is 255 for all four colours, so the tests write that value out instead
  // of storing it here.
  uint8_t y, u, v;
  uint8_t blue, green, red;
};
constexpr YuvCase kYuvCases[] = {
    {16, 128, 128, 0, 0, 0},       // black
    {235, 128, 128, 255, 255, 255},  // white
    {81, 90, 240, 0, 0, 255},      // red, blue clamped from -1
    {145, 54, 34, 1, 255, 0},      // green
};

TEST(YuvConversion, KnownColoursInBothLayouts) {
  for (const YuvCase& c : kYuvCases) {
    // Both arrays describe the same two pixels, one with Y in the even bytes and one with U and V
    // there. The same expected colour must come out of both.
    const uint8_t yFirst[4] = {c.y, c.u, c.y, c.v};
    const uint8_t uFirst[4] = {c.u, c.y, c.v, c.y};
    // x is the texel within the group and picks Y0 or Y1. Both hold the same Y here, so the two
    // rounds must agree.
    for (uint32_t x = 0; x < 2; ++x) {
      uint8_t a[4] = {}, b[4] = {};
      nv2a_ConvertYuvTexel(yFirst, x, false, a);
      // The third argument is true for the layout that starts with U.
      nv2a_ConvertYuvTexel(uFirst, x, true, b);
      EXPECT_THAT(a, ::testing::ElementsAre(c.blue, c.green, c.red, 255)) << int{c.y};
      EXPECT_THAT(b, ::testing::ElementsAre(c.blue, c.green, c.red, 255)) << int{c.y};
    }
  }
  // Two texels of one group share U and V but keep their own Y.
  const uint8_t pair[4] = {16, 128, 235, 128};
  // With neutral chroma of 128 the colour follows Y alone: 16 gives 0 and 235 gives 255. A
  // converter that ignored x would give the same value twice.
  uint8_t first[4] = {}, second[4] = {};
  nv2a_ConvertYuvTexel(pair, 0, false, first);
  nv2a_ConvertYuvTexel(pair, 1, false, second);
  EXPECT_EQ(first[0], 0);
  EXPECT_EQ(second[0], 255);
}

// The pictures start at base + offset = 0x201000. The two stay separate because the limit register
// is compared with the offset side alone, while the end of VRAM is compared with the full sum.
constexpr uint32_t kBase = 0x200000;
constexpr uint32_t kOffset = 0x1000;

// A picture of buffer 0: w x h packed pixels at base + offset, every group one of the known
// colours, shown at (outX, outY) in ow x oh.
class Overlay : public ::testing::Test {
 protected:
  // The registers are cleared so that a result depends on what the test itself writes, not on a
  // picture left by an earlier one.
  void SetUp() override {
    ASSERT_TRUE(gpu_.Ready());
    std::memset(gpu_.State()->pvideo, 0, sizeof gpu_.State()->pvideo);
  }

  // The register array is indexed by the register's offset itself, not by offset / 4, and the
  // returned reference lets a test overwrite one register after Picture has set them all.
  uint32_t& Reg(uint32_t offset) { return gpu_.State()->pvideo[offset]; }

  // Writes a picture that passes all the checks, so that a test can spoil one register and know
  // what caused a refusal. The rows are filled over the full pitch, padding included: at width 4
  // and pitch 16 there are four groups in a row, of which two are visible.
  void Picture(uint32_t w, uint32_t h, uint32_t pitch, uint32_t ow, uint32_t oh) {
    Reg(0x700) = 1;
    Reg(0x900) = kBase;
    Reg(0x908) = 0x01000000;
    Reg(0x920) = kOffset;
    Reg(0x928) = w | (h << 16);
    // s counts sixteenths from bit 0, so 8 / 16 = 0.5. t counts eighths from bit 17, so 4 / 8 =
    // 0.5.
    Reg(0x930) = (8u << 0) | (4u << 17);  // s = 0.5, t = 0.5
    // The scale has 20 fraction bits: 0x100000 is one source pixel for each output pixel, and
    // 0x120000 is 1.125.
    Reg(0x938) = 0x100000;
    Reg(0x940) = 0x100000;
    Reg(0x948) = 32 | (24u << 16);
    Reg(0x950) = ow | (oh << 16);
    // The pitch shares its register with the format field at bit 16, where 1 is the value that is
    // accepted. A test that replaces this register must therefore write the format again along
    // with the pitch.
    Reg(0x958) = pitch | (1u << 16) | (1u << 20);
    Reg(0xB00) = 0xFF123456;
    for (uint32_t y = 0; y < h; ++y) {
      for (uint32_t g = 0; g < pitch / 4; ++g) {
        // The pattern moves on by one group in each row, so a conversion that read the wrong row
        // or used the wrong pitch would give other colours.
        const YuvCase& c = kYuvCases[(g + y) % 4];
        const uint8_t bytes[4] = {c.y, c.u, c.y, c.v};
        gpu_.Guest().Write(kBase + kOffset + y * pitch + g * 4, bytes, 4);
      }
    }
  }

  // Returns the last matching call, or null when the picture never reached the device. The pointer
  // leads into the recorder's list, which Compose clears, so it must be fetched again after each
  // Compose.
  const RecordedCall* Composed() const {
    const RecordedCall* found = nullptr;
    for (const RecordedCall& call : recorder_.Calls()) {
      if (std::strcmp(call.name, "d3d8_ComposeVideoOverlay") == 0) found = &call;
    }
    return found;
  }

  // Clears the recorded calls first, so that Composed speaks of this call alone. Standard error is
  // captured and dropped to keep the overlay's report lines out of the test output.
  int Compose(const PgraphSurface* background = nullptr) {
    recorder_.ClearCalls();
    ::testing::internal::CaptureStderr();
    const int result = nv2a_ComposePvideoOverlay(background);
    ::testing::internal::GetCapturedStderr();
    return result;
  }

  GpuMemory gpu_;
  RecordingDevice recorder_;
};

float Float(uint64_t bits) {
  // The recorder keeps each argument as a 64-bit word, with a float as its bit pattern in the low
  // half. 0.5f arrives as 0x3F000000, so a numeric conversion would give a huge number instead.
  return std::bit_cast<float>(static_cast<uint32_t>(bits));
}

TEST_F(Overlay, ConvertsTheVisiblePictureAndPlacesItInTheDefaultBackground) {
  // A source row takes 16 bytes, of which the 4 visible pixels fill 8. A converted row takes 4 x 4
  // = 16 bytes, because each pixel becomes four bytes.
  Picture(4, 2, 16, 4, 2);
  EXPECT_EQ(Compose(), 1);
  const RecordedCall* call = Composed();
  ASSERT_NE(call, nullptr);
  const std::vector<uint64_t>& a = call->arguments;
  EXPECT_EQ(a[1], 4u);
  EXPECT_EQ(a[2], 2u);
  EXPECT_EQ(a[3], 16u);  // packed rows
  EXPECT_EQ(Float(a[4]), 0.5f);
  EXPECT_EQ(Float(a[5]), 0.5f);
  EXPECT_EQ(Float(a[6]), 1.0f);
  EXPECT_EQ(a[8], 32u);
  EXPECT_EQ(a[9], 24u);
  EXPECT_EQ(a[12], 640u);  // no background: 640 x 480
  EXPECT_EQ(a[13], 480u);
  EXPECT_EQ(a[14], 0u);
  EXPECT_EQ(a[15], 0u);
  EXPECT_EQ(a[17], 1u);
  // The register held 0xFF123456; the top byte is dropped before the value reaches the device.
  EXPECT_EQ(a[18], 0x123456u);
  ASSERT_EQ(call->vertices.size(), 4u * 2 * 4);
  for (uint32_t y = 0; y < 2; ++y) {
    for (uint32_t x = 0; x < 4; ++x) {
      // Two pixels share a group, hence x / 2. Pixel (3, 1) lies in group 1 of row 1, so it has
      // colour (1 + 1) % 4 = 2, red.
      const YuvCase& c = kYuvCases[(x / 2 + y) % 4];
      const uint8_t* p = &call->vertices[(y * 4 + x) * 4];
      EXPECT_THAT(std::vector<uint8_t>(p, p + 4),
                  ::testing::ElementsAre(c.blue, c.green, c.red, 255))
          << x << "," << y;
    }
  }

  PgraphSurface background{};
  background.logicalWidth = 320;
  background.logicalHeight = 0;  // a missing field keeps the default
  background.physicalWidth = 1280;
  background.physicalHeight = 960;
  // Any non-null pointer will do as a view, since the recorder just stores it. The structure's own
  // address is easy to recognise again in argument 16.
  background.shaderView = &background;
  EXPECT_EQ(Compose(&background), 1);
  ASSERT_NE(Composed(), nullptr);
  EXPECT_THAT(std::vector<uint64_t>(Composed()->arguments.begin() + 12,
                                    Composed()->arguments.begin() + 17),
              ::testing::ElementsAre(320u, 480u, reinterpret_cast<uintptr_t>(&background), 1280u,
                                     960u));
}

TEST_F(Overlay, RefusedPicturesShowNothing) {
  struct Case {
    const char* name;
    uint32_t register_, value;
  };
  // Each row changes one register of a good 720 x 4 picture. Width 719 still fits the pitch of
  // 1440, so it is refused for being odd. The picture's end is 0x1000 + 5760 = 0x2680. At offset
  // 0xFFFFF000 it would be 0x100000680, which wraps to 0x680 in 32 bits. Base 0x03FFF000 plus the
  // offset is 0x04000000, just where VRAM ends.
  const Case cases[] = {
      {"not shown", 0x700, 0},
      {"no picture", 0x928, 0xFFFFFFFF},
      {"odd width", 0x928, 719 | (4u << 16)},
      {"pitch below two bytes a pixel", 0x958, 1438 | (1u << 16)},
      {"format 2", 0x958, 1440 | (2u << 16)},
      {"format 0", 0x958, 1440},
      {"no output width", 0x950, 480u << 16},
      {"limit one byte short", 0x908, kOffset + 1440 * 4 - 1},
      {"offset wraps the 32-bit sum", 0x920, 0xFFFFF000},
      {"base past VRAM", 0x900, 0x03FFF000},
      {"base wraps the 32-bit sum", 0x900, 0xFFFFE000},
  };
  for (const Case& c : cases) {
    // Picture rewrites all the registers that the table changes, so no case carries over into the
    // next.
    Picture(720, 4, 1440, 720, 480);
    // The limit is raised to its maximum here, so that a sum wrapped to 0x680 would pass and the
    // wrap itself is what the case tests.
    if (std::strcmp(c.name, "offset wraps the 32-bit sum") == 0) Reg(0x908) = 0xFFFFFFFF;
    Reg(c.register_) = c.value;
    EXPECT_EQ(Compose(), 0) << c.name;
    // A refusal must come before the device is called; a result of 0 alone could also come from
    // the host pass.
    EXPECT_EQ(Composed(), nullptr) << c.name;
  }
}

TEST_F(Overlay, APictureEndingAtItsLimitIsShown) {
  Picture(720, 4, 1440, 720, 480);
  // The limit works as an exclusive end: a picture whose last byte lies just below it is shown,
  // and a limit one lower refuses it.
  Reg(0x908) = kOffset + 1440 * 4;
  EXPECT_EQ(Compose(), 1);
  ASSERT_NE(Composed(), nullptr);
  Reg(0x908) = kOffset + 1440 * 4 - 1;
  EXPECT_EQ(Compose(), 0);
}

TEST_F(Overlay, AScaledPictureConvertsWhatTheOutputCovers) {
  // An output of 640 pixels at 1.125 source pixels each covers 640 x 1.125 = 720 of the 768 pixels
  // in a row, so 720 are converted and the rest are left out.
  Picture(768, 2, 1536, 640, 2);
  Reg(0x938) = 0x120000;
  EXPECT_EQ(Compose(), 1);
  const RecordedCall* call = Composed();
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call->arguments[1], 720u);
  EXPECT_EQ(Float(call->arguments[6]), 1.125f);
  EXPECT_EQ(Float(call->arguments[7]), 1.0f);
  EXPECT_EQ(call->vertices.size(), 720u * 2 * 4);
  // The last converted pixel is pixel 719 of its row, not a later one.
  const YuvCase& c = kYuvCases[(719 / 2) % 4];
  // Pixel 719 is in group 359, and 359 % 4 = 3 is green. Pixel 720 would begin group 360, which is
  // black, so the green byte of 255 tells them apart.
  EXPECT_EQ(call->vertices[719 * 4 + 2], c.red);
  EXPECT_EQ(call->vertices[719 * 4 + 1], c.green);
}

TEST_F(Overlay, TheHostPassResultIsReturned) {
  Picture(4, 2, 16, 4, 2);
  recorder_.ScriptEntry("d3d8_ComposeVideoOverlay", 0);
  EXPECT_EQ(Compose(), 0);
  // The call was made although the result is 0, which separates a failed host pass from a refused
  // picture.
  EXPECT_NE(Composed(), nullptr);
}

// Runs in a process of its own, because the number of reports is counted across calls and the
// overlay tests in this process have already used some up. The offset register is left unset, and
// the expected line relies on its being 0.
KV_CHILD_CASE(Nv2aPvideoReportCap) {
  GpuMemory gpu;
  RecordingDevice recorder;
  uint32_t* r = gpu.State()->pvideo;
  r[0x700] = 1;
  r[0x900] = kBase;
  r[0x908] = 0x100000;
  r[0x928] = 2 | (1u << 16);
  r[0x938] = r[0x940] = 0x100000;
  r[0x950] = 2 | (1u << 16);
  r[0x958] = 4 | (1u << 16);
  int shown = 0;
  // Each shown picture adds 1, so the exit code tells the parent how many of the 13 were shown.
  for (int i = 0; i < 13; ++i) shown += nv2a_ComposePvideoOverlay(nullptr);
  return shown;
}

TEST(OverlayReport, TwelvePicturesAreReported) {
  const kvtest::ChildResult child = kvtest::RunChild("Nv2aPvideoReportCap");
  ASSERT_TRUE(child.started);
  // All 13 pictures are shown while 12 are reported: the cap silences the report and does not stop
  // the overlay.
  EXPECT_EQ(child.exitCode, 13u);
  uint32_t lines = 0;
  for (const std::string& line : kvtest::Lines(child.standardError)) {
    if (line.rfind("[PVIDEO] base=00200000 offset=00000000 limit=00100000 in=2x1 pitch=4", 0) == 0)
      ++lines;
  }
  EXPECT_EQ(lines, 12u);
}

// ---- Image blit ----

TEST(SurfaceRect, MapsGuestRectanglesToHostPixels) {
  // The arguments are x, y, width and height, then the guest size and the host size. An edge maps
  // as edge x host / guest, so 320 x 1280 / 640 = 640.
  Nv2aRect r{};
  ASSERT_TRUE(nv2a_SurfaceRect(320, 240, 320, 240, 640, 480, 1280, 960, &r));
  EXPECT_EQ(r.left, 640u);
  EXPECT_EQ(r.top, 480u);
  EXPECT_EQ(r.right - r.left, 640u);
  EXPECT_EQ(r.bottom - r.top, 480u);
  // Both edges are scaled and then rounded down: 1 x 4 / 3 = 1 and 2 x 4 / 3 = 2. The host width
  // is the difference of the rounded edges, not a scaled width.
  ASSERT_TRUE(nv2a_SurfaceRect(1, 1, 1, 1, 3, 3, 4, 4, &r));  // rounded down
  EXPECT_EQ(r.left, 1u);
  EXPECT_EQ(r.right, 2u);
  // Large sizes multiply in 64 bits.
  ASSERT_TRUE(nv2a_SurfaceRect(60000, 0, 5000, 1, 65535, 1, 16384, 1, &r));
  EXPECT_EQ(r.left, 15000u);
  EXPECT_EQ(r.right, 16250u);
  EXPECT_FALSE(nv2a_SurfaceRect(0, 0, 1, 1, 640, 480, 1280, 960, nullptr));
  EXPECT_FALSE(nv2a_SurfaceRect(0, 0, 0, 1, 640, 480, 1280, 960, &r));
  EXPECT_FALSE(nv2a_SurfaceRect(640, 0, 1, 1, 640, 480, 1280, 960, &r));
  // 600 + 41 = 641 is one past the guest width. Such a rectangle is refused, not clipped.
  EXPECT_FALSE(nv2a_SurfaceRect(600, 0, 41, 1, 640, 480, 1280, 960, &r));
  EXPECT_FALSE(nv2a_SurfaceRect(0, 470, 1, 11, 640, 480, 1280, 960, &r));
  EXPECT_FALSE(nv2a_SurfaceRect(0, 0, 1, 1, 640, 480, 0, 960, &r));
  // The width survives, from 0 to 2 x 2 / 4 = 1, but the bottom edge is 1 x 2 / 4 = 0, so the
  // height is empty.
  EXPECT_FALSE(nv2a_SurfaceRect(1, 0, 1, 1, 4, 4, 2, 2, &r));  // shrinks to nothing
}

constexpr uint32_t kSourceDma = 0x1000, kDestinationDma = 0x1010;
// A surface takes 2560 x 480 = 0x12C000 bytes, so the first ends at 0x22C000 and does not overlap
// the second.
constexpr uint32_t kSurfaceAddress = 0x100000, kOtherAddress = 0x300000;

// A blit state that passes every check: a 64 x 16 copy between two 640 x 480 surfaces of
// format 8 at pitch 2560, both held as host textures.
class Blit : public ::testing::Test {
 protected:
  // Must restore the whole valid state, because ChecksRefuseInTheirOrder calls it again by hand
  // before each case.
  void SetUp() override {
    ASSERT_TRUE(gpu_.Ready());
    nv2a_Surfaces = PgraphSurfaces{};
    gpu_.WriteDmaObject(kSourceDma, 0x3D, 0, 0x03FFFFFF);
    gpu_.WriteDmaObject(kDestinationDma, 0x3D, 0, 0x03FFFFFF);
    Nv2aState* s = gpu_.State();
    // The two object numbers must be equal, or the plan ends with "context-mismatch".
    s->surfaces2dObject = s->blitSurfacesObject = 0x2000;
    s->surfaces2dSourceDma = kSourceDma;
    s->surfaces2dDestinationDma = kDestinationDma;
    s->surfaces2dColorFormat = 10;
    s->surfaces2dSourcePitch = s->surfaces2dDestinationPitch = 2560;
    s->surfaces2dSourceOffset = kSurfaceAddress;
    s->surfaces2dDestinationOffset = kOtherAddress;
    s->blitOperation = 3;
    // Points and sizes hold x or width in the low half and y or height in the high half: a 64 x 16
    // copy from (8, 4) to (16, 2).
    s->blitPointIn = 8 | (4u << 16);
    s->blitPointOut = 16 | (2u << 16);
    s->blitSize = 64 | (16u << 16);
    source_ = Colour(0, kSurfaceAddress);
    destination_ = Colour(1, kOtherAddress);
  }
  // The surface table is global and its entries hold pointers that are no real textures, so they
  // must not outlive the test.
  void TearDown() override { nv2a_Surfaces = PgraphSurfaces{}; }

  PgraphSurface* Colour(uint32_t index, uint32_t address) {
    PgraphSurface& e = nv2a_Surfaces.color[index];
    e = kvtest::ColourEntry(address, 2560, 640, 480, 2, &e);  // any pointer stands for a texture
    return &e;
  }

  // Null means that the plan was made; otherwise the text names the check that refused it.
  const char* Plan() { return nv2a_PlanImageBlit(gpu_.State(), &plan_); }

  GpuMemory gpu_;
  PgraphSurface* source_ = nullptr;
  PgraphSurface* destination_ = nullptr;
  Nv2aBlitPlan plan_{};
};

TEST_F(Blit, AValidCopyIsPlannedInHostPixels) {
  EXPECT_EQ(Plan(), nullptr);
  EXPECT_EQ(plan_.source, source_);
  EXPECT_EQ(plan_.destination, destination_);
  EXPECT_EQ(plan_.sourceAddress, kSurfaceAddress);
  EXPECT_EQ(plan_.destinationAddress, kOtherAddress);
  // The host surfaces are twice the guest size: left 8 x 2 = 16, right (8 + 64) x 2 = 144, and the
  // destination's bottom (2 + 16) x 2 = 36.
  EXPECT_EQ(plan_.sourceRect.left, 16u);
  EXPECT_EQ(plan_.sourceRect.top, 8u);
  EXPECT_EQ(plan_.sourceRect.right, 144u);
  EXPECT_EQ(plan_.destinationRect.left, 32u);
  EXPECT_EQ(plan_.destinationRect.bottom, 36u);
}

TEST_F(Blit, ChecksRefuseInTheirOrder) {
  struct Case {
    const char* result;
    void (*change)(Nv2aState* s, PgraphSurface* source, PgraphSurface* destination);
  };
  // A destination pitch of 256 is below (16 + 64) x 4 = 320 bytes. A source at 0x03FFF000 needs (4
  // + 16) x 2560 = 0xC800 bytes and so passes the limit of 0x03FFFFFF. A source row of 470 + 16 =
  // 486 leaves the 480 rows of the surface.
  const Case cases[] = {
      {"empty", [](Nv2aState* s, PgraphSurface*, PgraphSurface*) { s->blitSize = 16u << 16; }},
      {"empty", [](Nv2aState* s, PgraphSurface*, PgraphSurface*) { s->blitSize = 16; }},
      {"context-mismatch",
       [](Nv2aState* s, PgraphSurface*, PgraphSurface*) { s->blitSurfacesObject = 0x2010; }},
      {"operation", [](Nv2aState* s, PgraphSurface*, PgraphSurface*) { s->blitOperation = 1; }},
      {"format",
       [](Nv2aState* s, PgraphSurface*, PgraphSurface*) { s->surfaces2dColorFormat = 5; }},
      {"dma",
       [](Nv2aState* s, PgraphSurface*, PgraphSurface*) { s->surfaces2dDestinationDma = 0x200000; }},
      {"pitch",
       [](Nv2aState* s, PgraphSurface*, PgraphSurface*) {
         s->blitPointIn = 600;
         s->blitSize = 64 | (4u << 16);  // (600 + 64) x 4 = 2656 > 2560
       }},
      {"pitch",
       [](Nv2aState* s, PgraphSurface*, PgraphSurface*) { s->surfaces2dDestinationPitch = 256; }},
      {"dma-bounds",
       [](Nv2aState* s, PgraphSurface*, PgraphSurface*) { s->surfaces2dSourceOffset = 0x03FFF000; }},
      {"dma-bounds",
       [](Nv2aState* s, PgraphSurface*, PgraphSurface*) {
         // A pitch x row sum past 2^32 must not wrap back under the limit.
         s->surfaces2dDestinationPitch = 0xFFFF;
         // The copy ends at row 65535 + 16 = 65551, and 65551 x 65535 = 4295884785, which would
         // wrap to 917489 in 32 bits.
         s->blitPointOut = 0xFFFFu << 16;
       }},
      {"gpu-surface-missing",
       [](Nv2aState*, PgraphSurface* source, PgraphSurface*) { source->inUse = 0; }},
      {"gpu-surface-missing",
       [](Nv2aState*, PgraphSurface* source, PgraphSurface*) { source->gpu = 0; }},
      {"gpu-surface-missing",
       [](Nv2aState*, PgraphSurface*, PgraphSurface* destination) { destination->texture = nullptr; }},
      {"source-is-packed-depth",
       [](Nv2aState*, PgraphSurface* source, PgraphSurface*) { source->depthAliasOffset = 4; }},
      {"surface-format-or-pitch",
       [](Nv2aState*, PgraphSurface*, PgraphSurface* destination) { destination->format = 3; }},
      {"surface-format-or-pitch",
       [](Nv2aState*, PgraphSurface* source, PgraphSurface*) { source->pitch = 1280; }},
      {"surface-bounds-or-scale",
       [](Nv2aState* s, PgraphSurface*, PgraphSurface*) { s->blitPointIn = 470u << 16; }},
      {"surface-bounds-or-scale",
       [](Nv2aState*, PgraphSurface*, PgraphSurface* destination) {
         // The destination is now 64 host pixels wide while the source is still 128, and the copy
         // does not stretch.
         destination->physicalWidth = 640;  // the rectangles differ in host size
       }},
  };
  for (const Case& c : cases) {
    // Undoes the change of the case before, in the blit state as well as in both surface entries.
    SetUp();
    c.change(gpu_.State(), source_, destination_);
    const char* result = Plan();
    ASSERT_NE(result, nullptr) << c.result;
    EXPECT_STREQ(result, c.result);
  }
}

TEST_F(Blit, AntiAliasedSurfacesCoverTheirDoubledSize) {
  source_->antialias = 2;
  source_->logicalWidth = 320;
  source_->logicalHeight = 240;
  EXPECT_EQ(Plan(), nullptr);
  source_->antialias = 0;
  // Without the doubling, 1280 host pixels over 320 make a scale of 4. The source becomes 256 host
  // pixels wide against 128 at the destination, so the copy is refused even though it fits the
  // surface.
  EXPECT_STREQ(Plan(), "surface-bounds-or-scale");
}

TEST_F(Blit, ZetaMemoryGetsAColourEntry) {
  // Frees the colour entry at the destination address, so that the search for a colour surface
  // fails and the plan turns to the zeta entry there.
  destination_->inUse = 0;
  PgraphZetaSurface& zeta = nv2a_Surfaces.zeta[0];
  zeta.offset = kOtherAddress;
  zeta.pitch = 2560;
  zeta.format = 2;
  zeta.logicalWidth = 640;
  zeta.logicalHeight = 480;
  zeta.physicalWidth = 1280;
  zeta.physicalHeight = 960;
  zeta.inUse = 1;
  // The colour entry is made for the zeta's memory and sizes, with its own host texture.
  RecordingDevice recorder;
  kvtest::RawD3D11 d3d11;
  ASSERT_NE(d3d11.device, nullptr) << "no Direct3D 11 device";
  // The new entry gets a real host texture, so this case needs a working device, unlike the other
  // plans.
  recorder.SetD3D11(d3d11.device, d3d11.context);
  EXPECT_EQ(Plan(), nullptr);
  const PgraphSurface* made = nv2a_FindColorSurface(kOtherAddress);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->format, 8);
  EXPECT_EQ(made->pitch, 2560u);
  EXPECT_EQ(made->antialias, 0);
  EXPECT_EQ(made->logicalWidth, 640u);
  EXPECT_EQ(made->physicalHeight, 960u);
  EXPECT_EQ(plan_.destination, made);
  EXPECT_NE(made->texture, nullptr);

  // Zeta entries of another kind, or a source that does not look like a colour copy, get none.
  struct Case {
    const char* name;
    void (*change)(PgraphZetaSurface* zeta, PgraphSurface* source);
  };
  const Case refused[] = {
      {"16-bit zeta", [](PgraphZetaSurface* z, PgraphSurface*) { z->format = 1; }},
      {"anti-aliased zeta", [](PgraphZetaSurface* z, PgraphSurface*) { z->antialias = 1; }},
      {"zeta pitch", [](PgraphZetaSurface* z, PgraphSurface*) { z->pitch = 1280; }},
      {"source format", [](PgraphZetaSurface*, PgraphSurface* s) { s->format = 3; }},
      {"source aliases depth", [](PgraphZetaSurface*, PgraphSurface* s) { s->depthAliasOffset = 8; }},
  };
  for (const Case& c : refused) {
    // An entry made by an earlier plan would be found directly and the zeta conditions would not
    // be reached, so it is released first.
    if (PgraphSurface* stale = nv2a_FindColorSurface(kOtherAddress)) nv2a_ReleaseColorSurface(stale);
    PgraphZetaSurface saved = zeta;
    PgraphSurface savedSource = *source_;
    c.change(&zeta, source_);
    // The result is ignored, because what matters is whether a colour entry appeared.
    Plan();
    EXPECT_EQ(nv2a_FindColorSurface(kOtherAddress), nullptr) << c.name;
    zeta = saved;
    *source_ = savedSource;
  }
  // d3d11 is declared after the recorder and so is destroyed before it; the recorder has to let go
  // of the pointers first.
  recorder.SetD3D11(nullptr, nullptr);
}

TEST_F(Blit, WithoutAHostDeviceNothingIsTracedOrMarked) {
  ::testing::internal::CaptureStderr();
  // The blit state is valid and this fixture sets up no recording device, so the missing device,
  // not a failed check, is what stops the blit.
  nv2a_ImageBlit();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(destination_->drawn, 0);
  EXPECT_EQ(destination_->writeSerial, 0u);
}

}  // namespace

// Texture formats: stage decoding (sizes, levels, pitches, totals, cube faces, the refusals and
// the once-per-code message), unswizzling against an independent bit interleave, the row
// conversions of the upload, the BT.601 texel conversion and the override textures' levels.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/nv2a/nv2a_internal.h"
#include "bench/testbench.h"
#include "tests/fixtures/gpu_memory.h"
#include "tests/nv2a/kelvin_fixture.h"
#include "tests/nv2a/recording_textures.h"
#include "tests/nv2a/texture_fixture.h"

namespace {

using kvtest::GpuMemory;
using nv2atest::Control0;
using nv2atest::Format;
using nv2atest::Rect;
using nv2atest::RecordingTextures;
using nv2atest::SetStage;
using ::testing::HasSubstr;

// Size of guest RAM. The last two rows of the layout table place a 64-byte texture against this
// bound.
constexpr uint32_t kRam = 64u << 20;

// Gives each test its own guest memory and blank registers. The register state is process-wide, so
// without the reset a stage or DMA base set by one test would reach the next.
class TextureDecode : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gpu_.Ready());
    nv2a_Pgraph = PgraphState{};
  }
  GpuMemory gpu_;
};

// One register setup and the layout it must decode to. Where decodes is false, the fields after it
// are not compared and stay zero.
struct DecodeCase {
  const char* name;
  uint32_t offset, format, control0, control1, rect;
  bool decodes;
  uint32_t width, height, levels, rowBytes, rows, pitch;
  uint64_t totalBytes, faceStride;
};

TEST_F(TextureDecode, LayoutTable) {
  // Sizes are written as sums so the chain can be followed. DXT1 8x8 has 2 x 2 blocks of 8 bytes,
  // 32 in total, and its three smaller levels still take a whole block each. The cube has six
  // faces of 64 * 64 * 4 = 16384 bytes, 98304 together. A 64-byte texture at kRam - 64 ends
  // exactly at the end of RAM; one byte further on it is refused.
  const DecodeCase cases[] = {
      {"256x256 swizzled, level field 9, cap 2", 0x10000, Format(0x06, 8, 8, 9), Control0(1), 0,
       0, true, 256, 256, 2, 1024, 256, 1024, 256 * 256 * 4 + 128 * 128 * 4, 0},
      {"level field 0 counts as one", 0x10000, Format(0x06, 3, 3, 0), Control0(), 0, 0, true, 8,
       8, 1, 32, 8, 32, 256, 0},
      {"the longer side bounds the chain", 0x10000, Format(0x07, 2, 0, 15), Control0(), 0, 0,
       true, 4, 1, 3, 16, 1, 16, 16 + 8 + 4, 0},
      {"DXT1 8x8 four levels", 0x20000, Format(0x0C, 3, 3, 4), Control0(), 0, 0, true, 8, 8, 4,
       16, 2, 16, 32 + 8 + 8 + 8, 0},
      {"DXT3 4x4 one level", 0x20000, Format(0x0E, 2, 2, 1), Control0(), 0, 0, true, 4, 4, 1,
       16, 1, 16, 16, 0},
      {"16-bit swizzled two levels", 0x20000, Format(0x28, 2, 2, 2), Control0(), 0, 0, true, 4,
       4, 2, 8, 4, 8, 32 + 8, 0},
      {"cube 64x64 of 16 KiB", 0x40000, Format(0x06, 6, 6, 1, true), Control0(), 0, 0, true, 64,
       64, 1, 256, 64, 256, 98304, 16384},
      {"cube face stride rounds up to 128", 0x40000, Format(0x0C, 2, 2, 1, true), Control0(), 0,
       0, true, 4, 4, 1, 8, 1, 8, 6 * 128, 128},
      {"linear pitch 0 takes the row bytes", 0x80000, 0x1200, Control0(), 0, Rect(100, 20), true,
       100, 20, 1, 400, 20, 400, 8000, 0},
      {"a larger linear pitch is honoured", 0x80000, 0x1200, Control0(), 512u << 16,
       Rect(100, 20), true, 100, 20, 1, 400, 20, 512, 10240, 0},
      {"a linear texture has one level", 0x80000, 0x1E00 | (9u << 16), Control0(), 0,
       Rect(64, 64), true, 64, 64, 1, 256, 64, 256, 16384, 0},
      {"packed YUV two bytes a texel", 0x80000, 0x2400, Control0(), 0, Rect(640, 2), true, 640, 2,
       1, 1280, 2, 1280, 2560, 0},
      {"packed YUV of odd width", 0x80000, 0x2500, Control0(), 0, Rect(641, 2), false, 0, 0, 0, 0, 0, 0, 0, 0},
      {"cube 60x64", 0x80000, 0x1200 | 4, Control0(), 0, Rect(60, 64), false, 0, 0, 0, 0, 0, 0, 0, 0},
      {"zero width", 0x80000, 0x1200, Control0(), 0, Rect(0, 64), false, 0, 0, 0, 0, 0, 0, 0, 0},
      {"wider than 4096", 0x80000, 0x1200, Control0(), 0, Rect(4097, 1), false, 0, 0, 0, 0, 0, 0, 0, 0},
      {"disabled stage", 0x10000, Format(0x06, 2, 2), 0, 0, 0, false, 0, 0, 0, 0, 0, 0, 0, 0},
      {"last byte inside guest RAM", kRam - 64, Format(0x06, 2, 2), Control0(), 0, 0, true, 4, 4,
       1, 16, 4, 16, 64, 0},
      {"last byte past guest RAM", kRam - 63, Format(0x06, 2, 2), Control0(), 0, 0, false, 0, 0, 0, 0, 0, 0, 0, 0},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // SetStage clears the stage before writing it, so no row depends on the one before.
    SetStage(1, c.offset, c.format, c.control0, c.control1, c.rect);
    TextureLayout layout{};
    // Ends the test on a mismatch, because after a refusal the layout holds nothing worth
    // comparing.
    ASSERT_EQ(nv2a_DecodeStageTexture(1, &layout), c.decodes);
    if (!c.decodes) continue;
    EXPECT_EQ(layout.address, c.offset);
    EXPECT_EQ(layout.width, c.width);
    EXPECT_EQ(layout.height, c.height);
    EXPECT_EQ(layout.levels, c.levels);
    EXPECT_EQ(layout.rowBytes, c.rowBytes);
    EXPECT_EQ(layout.rows, c.rows);
    EXPECT_EQ(layout.pitch, c.pitch);
    EXPECT_EQ(layout.totalBytes, c.totalBytes);
    EXPECT_EQ(layout.faceStride, c.faceStride);
  }
}

TEST_F(TextureDecode, AddressFromTheSelectedContextAndHostFormats) {
  // Context field 1 is DMA A, 2 is DMA B; 0 and 3 read through A.
  TextureLayout layout{};
  for (const uint32_t context : {0u, 1u, 2u, 3u}) {
    SetStage(2, 0x1234, Format(0x07, 2, 2) | context, Control0());
    // Both bases are set after SetStage, which puts context A back to 0.
    nv2a_Pgraph.textureDmaA = PgraphDmaBinding{0, 0x00200000};
    nv2a_Pgraph.textureDmaB = PgraphDmaBinding{0, 0xF8100000};
    ASSERT_TRUE(nv2a_DecodeStageTexture(2, &layout)) << context;
    // The sum is cut to 27 bits: through B, 0xF8100000 + 0x1234 = 0xF8101234 becomes 0x00101234,
    // while through A 0x00201234 passes unchanged.
    EXPECT_EQ(layout.address,
              ((context == 2 ? 0xF8100000u : 0x00200000u) + 0x1234u) & 0x7FFFFFFu)
        << context;
    // The address-only query must agree with the full decode, whichever context is selected.
    EXPECT_EQ(nv2a_StageTextureAddress(2), layout.address) << context;
  }
  // The layout still holds the last decode of the loop. Code 0x07 shares its kind with 0x06 in the
  // table below but has a host format of its own.
  EXPECT_EQ(layout.hostFormat, 0x1Eu);
  EXPECT_EQ(layout.kind, TextureKind::kSwizzled32);
  // A stage index of 4 is refused.
  EXPECT_FALSE(nv2a_DecodeStageTexture(4, &layout));

  const struct {
    uint32_t code;
    uint32_t hostFormat;
    TextureKind kind;
  } rows[] = {{0x06, 0x12, TextureKind::kSwizzled32}, {0x0C, 0x0C, TextureKind::kCompressed},
              {0x0F, 0x0F, TextureKind::kCompressed}, {0x17, 0x12, TextureKind::kLinear16},
              {0x28, 0x12, TextureKind::kSwizzled16}, {0x3F, 0x12, TextureKind::kLinear32Exchange},
              {0x24, 0x12, TextureKind::kPackedYuv},  {0x25, 0x12, TextureKind::kPackedYuv}};
  for (const auto& row : rows) {
    // The log2 fields and the rectangle both say 4x4, so one call suits the codes that take their
    // size from the format as well as those that take it from the rectangle.
    SetStage(0, 0x1000, Format(row.code, 2, 2), Control0(), 0, Rect(4, 4));
    ASSERT_TRUE(nv2a_DecodeStageTexture(0, &layout)) << row.code;
    EXPECT_EQ(layout.hostFormat, row.hostFormat) << row.code;
    EXPECT_EQ(layout.kind, row.kind) << row.code;
    // Codes 0x24 and 0x25 share host format and kind; this flag is what tells their byte orders
    // apart.
    EXPECT_EQ(layout.yuvUFirst, row.code == 0x25) << row.code;
  }
}

// Each code is named once per process, so the requests run in a fresh child; the parent checks
// what it printed. A line "--" parts the code below 64 from the one above.
KV_CHILD_CASE(Nv2aUnsupportedTextureCodes) {
  // Deriving from the fixture gives the child the same guest memory and cleared registers as the
  // ordinary tests; TestBody holds the requests.
  struct Decode : TextureDecode {
    void TestBody() override {
      // Two recognisable words at the texture's address, which the message must show as its first
      // data.
      gpu_.Guest().WriteU32(0x3000, 0xAABBCCDD);
      gpu_.Guest().WriteU32(0x3004, 0x11223344);
      TextureLayout layout{};
      // Sizes of 16x8 and a nonzero control 1 make the fields of the message differ from one
      // another, so swapped values would show up.
      SetStage(0, 0x3000, Format(0x11, 4, 3), Control0(), 0x00200000, 0);
      // Asks twice: one request could not tell a message printed once from one printed every time.
      for (int request = 0; request < 2; ++request)
        std::printf("0x11 decoded=%d\n", nv2a_DecodeStageTexture(0, &layout) ? 1 : 0);
      std::fputs("--\n", stderr);
      // Code 0x41 is 65, beyond the 64 codes the mask covers.
      SetStage(0, 0x3000, Format(0x41, 2, 2), Control0());
      for (int request = 0; request < 2; ++request)
        std::printf("0x41 decoded=%d\n", nv2a_DecodeStageTexture(0, &layout) ? 1 : 0);
    }
  };
  kvtest::RunFixtureInChild<Decode>();
  return 0;
}

TEST(TextureDecodeReport, UnsupportedCodeReportedOncePerCode) {
  // The child prints the return values to standard output and the messages to standard error, so
  // the two can be checked apart.
  const kvtest::ChildResult child = kvtest::RunChild("Nv2aUnsupportedTextureCodes");
  ASSERT_TRUE(child.started);
  ASSERT_EQ(child.exitCode, 0u) << child.standardError;
  std::string out;
  for (const std::string& line : kvtest::Lines(child.standardOutput)) {
    if (line.rfind("0x", 0) == 0) out += line + "\n";  // past the GPU's start-up line
  }
  // The second request for a code is refused like the first, even when its message is held back.
  EXPECT_EQ(out, "0x11 decoded=0\n0x11 decoded=0\n0x41 decoded=0\n0x41 decoded=0\n");
  std::string err;
  for (const std::string& line : kvtest::Lines(child.standardError)) err += line + "\n";
  const size_t parting = err.find("--\n");
  // Without the separator the positions below would mean nothing, so the test stops here.
  ASSERT_NE(parting, std::string::npos) << err;
  // Comparing the whole text before the separator also proves that the second request for 0x11
  // printed nothing. The raw value is Format(0x11, 4, 3): 0x1100 for the code, 0x10000 for one
  // level, 0x400000 and 0x3000000 for the sizes.
  EXPECT_EQ(err.substr(0, parting),
            "[PGRAPH-TEXFMT] unsupported format 0x11 stage 0\n"
            "[PGRAPH-D3D11] Unsupported stage0 texture format 11 off=00003000 raw=03411100 "
            "ctl0=4003FFC0 ctl1=00200000 rect=00000000 dims=16x8 first=AABBCCDD/11223344\n");
  // Codes from 64 up have no bit in the mask: every request prints.
  const std::string every = err.substr(parting + 3);
  // This text matches the long message but not the short one, which writes the code as 0x41. Two
  // hits therefore mean two requests.
  const size_t first = every.find("format 41");
  ASSERT_NE(first, std::string::npos) << every;
  // Starts one character past the first hit, or the same hit would be found again.
  EXPECT_NE(every.find("format 41", first + 1), std::string::npos) << every;
  EXPECT_THAT(every, HasSubstr("first=AABBCCDD/11223344"));
}

// A context field of 0 or 3 is not what drivers write: it reads through DMA A, traced once.
TEST_F(TextureDecode, OddContextFieldIsTracedOnce) {
  _putenv_s("KESTRION_TRACE_TEXTURE_DMA", "1");
  ::testing::internal::CaptureStderr();
  // Fields 1 and 2 must stay quiet. The first 0 prints, then the 3 and the second 0 do not, so a
  // single trace covers both odd values.
  for (const uint32_t context : {1u, 2u, 0u, 3u, 0u}) {
    SetStage(1, 0x40, Format(0x06, 2, 2) | context, Control0());
    nv2a_StageTextureAddress(1);
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "[PGRAPH-TEXTURE-DMA] stage=1 format=02210600 context field 0 reads DMA A\n");
}

TEST(TextureLevels, CountsAndCaps) {
  // The format asks for nine levels, but a cap field of 1 allows two.
  EXPECT_EQ(nv2a_TextureLevelCount(Format(0x06, 8, 8, 9), 0x06, Control0(1)), 2u);
  // The default cap field 0xFFF allows 4096 levels, so here the format's nine stand: 256 halves
  // down to 1 in nine steps, counting both ends.
  EXPECT_EQ(nv2a_TextureLevelCount(Format(0x06, 8, 8, 9), 0x06, Control0()), 9u);
  EXPECT_EQ(nv2a_TextureLevelCount(Format(0x06, 8, 8, 0), 0x06, Control0()), 1u);
  // An 8x2 texture ends at four levels, 8, 4, 2 and 1 along its longer side, although the field
  // asks for 15.
  EXPECT_EQ(nv2a_TextureLevelCount(Format(0x06, 3, 1, 15), 0x06, Control0()), 4u);
  // These codes give one level even though the format field asks for nine.
  for (uint32_t code : {0x12u, 0x1Eu, 0x24u, 0x25u, 0x3Fu})
    EXPECT_EQ(nv2a_TextureLevelCount(Format(code, 8, 8, 9), code, Control0()), 1u) << code;
}

// ---- unswizzling ----

TEST(Unswizzle, MatchesBitInterleaveAtEveryTexelSize) {
  const struct {
    // Square, wide and tall sizes, and strips one texel across, where the index has bits from one
    // coordinate at most.
    uint32_t width, height;
  } sizes[] = {{1, 1}, {4, 2}, {2, 4}, {64, 8}, {8, 64}, {16, 16}, {1, 8}, {32, 1}};
  for (const auto& size : sizes) {
    for (uint32_t bytes : {1u, 2u, 3u, 4u}) {
      SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height) + " bytes " +
                   std::to_string(bytes));
      // The seed changes with width and texel size, so the cases do not all run on the same bytes.
      const std::vector<uint8_t> linear =
          nv2atest::Pattern(size_t{size.width} * size.height * bytes, size.width + bytes);
      const std::vector<uint8_t> swizzled =
          nv2atest::Swizzle(linear, size.width, size.height, bytes);
      std::vector<uint8_t> out(linear.size(), 0);
      nv2a_UnswizzleTexels(out.data(), swizzled.data(), size.width, size.height, bytes);
      // Swizzling and unswizzling must cancel out and give back the linear bytes.
      EXPECT_EQ(out, linear);
    }
  }
  // 4x2: index bits x, y, x; texel (1, 0) lies at 1, (0, 1) at 2, (2, 0) at 4.
  const uint8_t source[8] = {0, 1, 2, 3, 4, 5, 6, 7};
  uint8_t out[8];
  nv2a_UnswizzleTexels(out, source, 4, 2, 1);
  // Written by hand rather than by Swizzle, so an error shared by the fixture and the runtime
  // would still be seen. Row 0 reads positions 0, 1, 4, 5 and row 1 reads 2, 3, 6, 7.
  const uint8_t expected[8] = {0, 1, 4, 5, 2, 3, 6, 7};
  EXPECT_EQ(0, std::memcmp(out, expected, 8));
}

// ---- conversions through the upload ----

class TextureUpload : public TextureDecode {
 protected:
  // Decodes stage 0 and uploads it into a memory texture of the decoded size.
  HostTexture* Upload(TextureLayout* layout) {
    // Returns null if the decode, the creation or the upload fails. Otherwise the caller owns the
    // texture and must release it while device_ is alive.
    if (!nv2a_DecodeStageTexture(0, layout)) return nullptr;
    HostTexture* texture = nullptr;
    device_.Device()->ops->CreateTexture(device_.Device(), layout->width, layout->height,
                                         layout->levels, 0, layout->hostFormat, &texture);
    if (texture == nullptr) return nullptr;
    if (!nv2a_UploadTexture(texture, *layout, gpu_.Guest().Base())) {
      // The caller gets null and could not release the texture itself.
      texture->ops->Release(texture);
      return nullptr;
    }
    return texture;
  }
  // Stands in for the host device. Tests read its counters and set failLock to make locks fail.
  RecordingTextures device_;
};

TEST_F(TextureUpload, SixteenBitTexelsExpandToFourBytes) {
  // 0x17 linear 4x2 with a pitch of 16 bytes; 0x28 the same texels swizzled.
  const uint8_t rows[2][16] = {{0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17},
                               {0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27}};
  // Bytes 8 to 15 of each row are zero padding. If the upload ignored the pitch, the second row
  // would come out as zeros.
  gpu_.Guest().Write(0x5000, rows, sizeof rows);
  // The pitch of 16 goes into the upper half of control 1. The row itself has 4 * 2 = 8 bytes.
  SetStage(0, 0x5000, Format(0x17, 2, 1), Control0(), 16u << 16);
  TextureLayout layout{};
  HostTexture* texture = Upload(&layout);
  ASSERT_NE(texture, nullptr);
  std::vector<uint8_t> expected;
  // Each two-byte texel appears twice in its four host bytes: 10 11 becomes 10 11 10 11.
  for (const auto& row : rows)
    for (int x = 0; x < 4; ++x)
      expected.insert(expected.end(), {row[2 * x], row[2 * x + 1], row[2 * x], row[2 * x + 1]});
  EXPECT_EQ(RecordingTextures::Level(texture, 0), expected);
  texture->ops->Release(texture);

  std::vector<uint8_t> linear;
  // Leaves the padding out, because swizzled texels lie close together with no pitch.
  for (const auto& row : rows) linear.insert(linear.end(), row, row + 8);
  const std::vector<uint8_t> swizzled = nv2atest::Swizzle(linear, 4, 2, 2);
  gpu_.Guest().Write(0x6000, swizzled.data(), 16);
  SetStage(0, 0x6000, Format(0x28, 2, 1), Control0());
  texture = Upload(&layout);
  ASSERT_NE(texture, nullptr);
  // The expected bytes are the same as for the linear form: the two layouts may differ in guest
  // memory but not on the host.
  EXPECT_EQ(RecordingTextures::Level(texture, 0), expected);
  texture->ops->Release(texture);
}

TEST_F(TextureUpload, RedAndBlueExchangedForCode3F) {
  // The two texels use different values, so the exchange of bytes 0 and 2 is visible in both,
  // while bytes 1 and 3 must keep their places.
  const uint8_t texels[8] = {1, 2, 3, 4, 0xA, 0xB, 0xC, 0xD};
  gpu_.Guest().Write(0x7000, texels, 8);
  // The format word carries just the code; the size comes from the rectangle, and a pitch of 0
  // stands for the row's own 8 bytes.
  SetStage(0, 0x7000, 0x3F00, Control0(), 0, Rect(2, 1));
  TextureLayout layout{};
  HostTexture* texture = Upload(&layout);
  ASSERT_NE(texture, nullptr);
  EXPECT_EQ(RecordingTextures::Level(texture, 0),
            (std::vector<uint8_t>{3, 2, 1, 4, 0xC, 0xB, 0xA, 0xD}));
  texture->ops->Release(texture);
}

TEST_F(TextureUpload, PackedYuvBothByteOrders) {
  // Two groups: black and white, then red (Y 81, U 90, V 240) twice.
  const uint8_t yFirst[8] = {16, 128, 235, 128, 81, 90, 81, 240};
  const uint8_t uFirst[8] = {128, 16, 128, 235, 90, 81, 240, 81};
  // Host bytes run blue, green, red, alpha, so red is 0, 0, 255, 255.
  const std::vector<uint8_t> expected = {0,   0, 0, 255, 255, 255, 255, 255,
                                         0,   0, 255, 255, 0, 0, 255, 255};
  // make_pair turns the arrays into pointers, which is why the write below gives the length of 8
  // itself.
  for (const auto& order : {std::make_pair(0x2400u, yFirst), std::make_pair(0x2500u, uFirst)}) {
    gpu_.Guest().Write(0x7100, order.second, 8);
    SetStage(0, 0x7100, order.first, Control0(), 0, Rect(4, 1));
    TextureLayout layout{};
    HostTexture* texture = Upload(&layout);
    ASSERT_NE(texture, nullptr);
    EXPECT_EQ(RecordingTextures::Level(texture, 0), expected) << order.first;
    texture->ops->Release(texture);
  }
}

// The vector paths (16 x 16 tiles and 4 x 4 blocks of the unswizzle, eight texels at a time in
// the row conversions) against texel-by-texel references, at sizes that take every path and
// every leftover: each host level equals what one texel at a time gives.
TEST_F(TextureUpload, WideLevelsMatchTexelByTexelReferences) {
  const struct {
    uint32_t log2Width, log2Height;
  } swizzledSizes[] = {{2, 2}, {4, 4}, {6, 4}, {4, 6}, {5, 5}, {3, 2}, {2, 3}, {1, 4}, {7, 1}};
  for (const auto& size : swizzledSizes) {
    const uint32_t w = 1u << size.log2Width, h = 1u << size.log2Height;
    for (const uint32_t code : {0x06u, 0x28u}) {
      SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + " code " + std::to_string(code));
      // Code 0x06 has four bytes a texel and 0x28 two; the guest data and the reference both
      // depend on it.
      const uint32_t bytes = code == 0x06 ? 4 : 2;
      const std::vector<uint8_t> linear = nv2atest::Pattern(size_t{w} * h * bytes, w + code);
      const std::vector<uint8_t> swizzled = nv2atest::Swizzle(linear, w, h, bytes);
      gpu_.Guest().Write(0x10000, swizzled.data(), static_cast<uint32_t>(swizzled.size()));
      SetStage(0, 0x10000, Format(code, size.log2Width, size.log2Height), Control0());
      std::vector<uint8_t> expected;
      // The reference is built from the linear bytes, not the swizzled ones, so it shares no step
      // with the path under test: 32-bit texels are copied and 16-bit texels are doubled.
      for (size_t t = 0; t < size_t{w} * h; ++t) {
        const uint8_t* texel = linear.data() + t * bytes;
        if (bytes == 4) {
          expected.insert(expected.end(), texel, texel + 4);
        } else {
          expected.insert(expected.end(), {texel[0], texel[1], texel[0], texel[1]});
        }
      }
      TextureLayout layout{};
      HostTexture* texture = Upload(&layout);
      ASSERT_NE(texture, nullptr);
      EXPECT_EQ(RecordingTextures::Level(texture, 0), expected);
      texture->ops->Release(texture);
    }
  }
  // 16 and 64 divide evenly into groups of eight texels, 14 and 38 leave six over, and 2 does not
  // fill one group. The widths are even because packed YUV of odd width does not decode.
  for (const uint32_t width : {2u, 14u, 16u, 38u, 64u}) {
    for (const uint32_t code : {0x17u, 0x3Fu, 0x24u, 0x25u}) {
      SCOPED_TRACE(std::to_string(width) + " wide, code " + std::to_string(code));
      const uint32_t bytes = code == 0x3F ? 4 : 2, height = 3;
      const std::vector<uint8_t> rows = nv2atest::Pattern(size_t{width} * height * bytes, code);
      gpu_.Guest().Write(0x20000, rows.data(), static_cast<uint32_t>(rows.size()));
      if (code == 0x17) {
        // 0x17 takes its size from the format; the rows are width x 2 bytes apart.
        uint32_t log2 = 0;
        while ((1u << log2) < width) ++log2;
        // Widths 14 and 38 cannot be given as a log2 size: for 14 the loop stops at 4, which means
        // 16. Those two are left out for this code.
        if ((1u << log2) != width) continue;
        // A log2 height of 0 means one row, so just the first of the three pattern rows is used.
        SetStage(0, 0x20000, Format(0x17, log2, 0), Control0(), (width * 2) << 16);
      } else {
        // The pitch is given outright and equals the row bytes, so the rows follow one another as
        // the pattern lays them out.
        SetStage(0, 0x20000, code << 8, Control0(), (width * bytes) << 16, Rect(width, height));
      }
      // Must match the height set above, or the reference would have more rows than the level.
      const uint32_t levelRows = code == 0x17 ? 1 : height;
      std::vector<uint8_t> expected;
      for (uint32_t r = 0; r < levelRows; ++r) {
        const uint8_t* row = rows.data() + size_t{r} * width * bytes;
        for (uint32_t x = 0; x < width; ++x) {
          const uint8_t* t = row + size_t{x} * bytes;
          uint8_t texel[4];
          if (code == 0x17) {
            texel[0] = texel[2] = t[0];
            texel[1] = texel[3] = t[1];
          } else if (code == 0x3F) {
            texel[0] = t[2];
            texel[1] = t[1];
            texel[2] = t[0];
            texel[3] = t[3];
          } else {
            // Takes the start of the row and the index instead of a texel pointer, since U and V
            // belong to a pair. The reference is the runtime's own single-texel conversion, whose
            // values the Yuv test checks against fixed colours.
            nv2a_ConvertYuvTexel(row, x, code == 0x25, texel);
          }
          expected.insert(expected.end(), texel, texel + 4);
        }
      }
      TextureLayout layout{};
      HostTexture* texture = Upload(&layout);
      ASSERT_NE(texture, nullptr);
      EXPECT_EQ(RecordingTextures::Level(texture, 0), expected);
      texture->ops->Release(texture);
    }
  }
}

TEST(Yuv, Bt601Values) {
  // The values cover black, white, the three primaries and a middle grey. For the green row, blue
  // is (298 * 145 + 516 * 54 - 70688) >> 8 = 386 >> 8 = 1, which is why it is not 0.
  const struct {
    int y, u, v;
    uint8_t b, g, r;
  } cases[] = {{16, 128, 128, 0, 0, 0},     {235, 128, 128, 255, 255, 255},
               {81, 90, 240, 0, 0, 255},    {145, 54, 34, 1, 255, 0},
               {41, 240, 110, 255, 0, 0},   {126, 128, 128, 128, 128, 128}};
  for (const auto& c : cases) {
    uint8_t out[4];
    nv2a_ConvertYuvPixel(c.y, c.u, c.v, out);
    EXPECT_EQ(out[0], c.b) << c.y << " " << c.u << " " << c.v;
    EXPECT_EQ(out[1], c.g) << c.y << " " << c.u << " " << c.v;
    EXPECT_EQ(out[2], c.r) << c.y << " " << c.u << " " << c.v;
    // Alpha is not in the source and comes out opaque.
    EXPECT_EQ(out[3], 255);
  }
  // Red's blue channel is (298 * 81 + 516 * 90 - 70688) >> 8 = -1 before the clamp.
  EXPECT_EQ((298 * 81 + 516 * 90 - 70688) >> 8, -1);
  // One group with a dark and a bright texel of neutral colour. Index 1 must take the Y at byte 2,
  // which is 235 and gives 255; the Y at byte 0 would give 0.
  const uint8_t row[4] = {16, 128, 235, 128};
  uint8_t texel[4];
  nv2a_ConvertYuvTexel(row, 1, false, texel);
  EXPECT_EQ(texel[2], 255);
}

TEST_F(TextureUpload, LinearRowsReadAtTheirPitchAndLevelsPacked) {
  // A linear 0x12 texture of 2x2 with a 64-byte pitch: only the first 8 bytes of each row count.
  std::vector<uint8_t> guest = nv2atest::Pattern(128, 7);
  gpu_.Guest().Write(0x8000, guest.data(), 128);
  SetStage(0, 0x8000, 0x1200, Control0(), 64u << 16, Rect(2, 2));
  TextureLayout layout{};
  HostTexture* texture = Upload(&layout);
  ASSERT_NE(texture, nullptr);
  std::vector<uint8_t> expected(guest.begin(), guest.begin() + 8);
  // The second row starts at byte 64, one pitch after the first.
  expected.insert(expected.end(), guest.begin() + 64, guest.begin() + 72);
  EXPECT_EQ(RecordingTextures::Level(texture, 0), expected);
  texture->ops->Release(texture);

  // DXT1 8x8 with four levels: blocks pass through, levels follow one another.
  const std::vector<uint8_t> blocks = nv2atest::Pattern(56, 9);
  gpu_.Guest().Write(0x9000, blocks.data(), 56);
  SetStage(0, 0x9000, Format(0x0C, 3, 3, 4), Control0());
  texture = Upload(&layout);
  ASSERT_NE(texture, nullptr);
  EXPECT_EQ(RecordingTextures::Level(texture, 0),
            std::vector<uint8_t>(blocks.begin(), blocks.begin() + 32));
  // Level 1 lies at bytes 32 to 39, level 2 at 40 to 47 and level 3 at 48 to 55. The two smallest
  // levels are less than a block wide and still take 8 bytes.
  for (uint32_t level = 1; level < 4; ++level)
    EXPECT_EQ(RecordingTextures::Level(texture, level),
              std::vector<uint8_t>(blocks.begin() + 32 + 8 * (level - 1),
                                   blocks.begin() + 40 + 8 * (level - 1)))
        << level;
  texture->ops->Release(texture);
}

TEST_F(TextureUpload, FailedLockGivesNoTextureAndUnlocksNothingHeld) {
  SetStage(0, 0x9000, Format(0x06, 2, 2), Control0());
  TextureLayout layout{};
  // The decode has to succeed first, so that the failure below can come from the lock.
  ASSERT_TRUE(nv2a_DecodeStageTexture(0, &layout));
  HostTexture* texture = nullptr;
  // Created directly instead of through Upload, which would release the texture on failure before
  // its state could be checked.
  device_.Device()->ops->CreateTexture(device_.Device(), 4, 4, 1, 0, 0x12, &texture);
  ASSERT_NE(texture, nullptr);
  device_.failLock = true;
  EXPECT_FALSE(nv2a_UploadTexture(texture, layout, gpu_.Guest().Base()));
  // A lock that failed must not be paired with an unlock.
  EXPECT_EQ(device_.unlocks, 0u);
  EXPECT_FALSE(texture->locked);
  // A failed upload leaves the texture with its caller, so the test releases it.
  texture->ops->Release(texture);
}

// ---- overrides ----

TEST(TextureOverride, LevelsAreBoxFilteredAndKept) {
  RecordingTextures device;
  // 3x2 pixels: the odd column clamps to the last one.
  static const uint8_t pixels[3 * 2 * 4] = {
      0,  0,  0,  0,  10, 20, 30, 40, 100, 100, 100, 100,
      1,  3,  5,  7,  10, 20, 30, 41, 200, 0,   50,  255,
  };
  // A result of 1 means the row is in the table, as its last one, which the next line relies on.
  ASSERT_EQ(nv2a_RegisterTextureOverride(0x00300000, 3, 2, pixels), 1);
  // A plain override is registered with one level. Raising the newest row to two makes the lookup
  // build a filtered level from this small image.
  nv2a_MutableTextureOverrides().rows[nv2a_GetTextureOverrides().count - 1].levels = 2;
  bool matched = false;
  // Without a device there is no texture to return, yet matched still reports that the address has
  // an override.
  EXPECT_EQ(nv2a_LookupTextureOverride(nullptr, 0x00300000, &matched), nullptr);
  EXPECT_TRUE(matched);
  HostTexture* texture = nv2a_LookupTextureOverride(device.Device(), 0x00300000, &matched);
  ASSERT_NE(texture, nullptr);
  EXPECT_EQ(texture->format, 0x12u);
  EXPECT_EQ(RecordingTextures::Level(texture, 0), std::vector<uint8_t>(pixels, pixels + 24));
  // Level 1 is 1x1: the 2x2 box of the first two columns.
  const std::vector<uint8_t> level1 = {(0 + 10 + 1 + 10 + 2) >> 2, (0 + 20 + 3 + 20 + 2) >> 2,
                                       (0 + 30 + 5 + 30 + 2) >> 2, (0 + 40 + 7 + 41 + 2) >> 2};
  EXPECT_EQ(RecordingTextures::Level(texture, 1), level1);
  // A second lookup returns the same texture, and the creation count stays at one.
  EXPECT_EQ(nv2a_LookupTextureOverride(device.Device(), 0x00300000, &matched), texture);
  EXPECT_EQ(device.creates, 1u);
  // An address four bytes further on does not match: it must be the registered one, not merely lie
  // inside the image.
  nv2a_LookupTextureOverride(device.Device(), 0x00300004, &matched);
  EXPECT_FALSE(matched);
  // The table holds the textures it made, so they are released before the device goes out of
  // scope.
  nv2a_ReleaseTextureOverrides();
  EXPECT_EQ(device.live, 0u);
}

TEST(TextureOverride, FailedLockReleasesTheNewTexture) {
  RecordingTextures device;
  static const uint8_t pixels[16] = {};
  // Uses another address than the test above, because rows stay in the process-wide table and
  // other pixels for a known address are refused.
  ASSERT_EQ(nv2a_RegisterTextureOverride(0x00310000, 2, 2, pixels), 1);
  device.failLock = true;
  bool matched = false;
  EXPECT_EQ(nv2a_LookupTextureOverride(device.Device(), 0x00310000, &matched), nullptr);
  // The address still counts as matched: the override exists, but its texture could not be filled.
  EXPECT_TRUE(matched);
  // The texture made for this lookup must be gone again, since the caller received no pointer to
  // release.
  EXPECT_EQ(device.live, 0u);
  device.failLock = false;
  // The failure is not remembered: once locks work, the next lookup creates the texture.
  EXPECT_NE(nv2a_LookupTextureOverride(device.Device(), 0x00310000, &matched), nullptr);
  nv2a_ReleaseTextureOverrides();
}

}  // namespace

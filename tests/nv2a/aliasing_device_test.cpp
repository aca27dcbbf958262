// Depth and colour aliasing on a real Direct3D 11 device, on the CPU road (a pass table that
// refuses both host passes) and on the host passes: uniform and mixed colour into depth, one
// conversion per write, the anti-aliased download, and bit-exact round trips zeta -> colour ->
// zeta and colour -> zeta -> guest words, with the converted colour holding the guest's bytes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "runtime/d3d/d3d.h"
#include "runtime/nv2a/nv2a_internal.h"
#include "bench/testbench.h"
#include "tests/d3d/d3d_harness.h"
#include "tests/fixtures/gpu_memory.h"
#include "tests/nv2a/texture_fixture.h"

namespace {

// Counts calls into the refusing pair below, so a test can tell whether an alias call tried a
// conversion at all. Only those two functions raise it, so it stays at the 0 from SetUp on the
// host-pass road.
uint32_t g_passCalls = 0;
// Returning 0 says the pass did not draw, and the caller then has to convert the surface on the
// CPU. The count goes up first, so a refused attempt still shows.
int RefuseColorToDepth(ID3D11ShaderResourceView*, ID3D11DepthStencilView*, uint32_t, uint32_t) {
  ++g_passCalls;
  return 0;
}
int RefuseDepthToColor(ID3D11Texture2D*, ID3D11ShaderResourceView*, ID3D11ShaderResourceView*,
                       uint32_t, uint32_t, ID3D11DepthStencilView*, ID3D11RenderTargetView*,
                       uint32_t, uint32_t, int32_t, uint32_t, uint32_t, int32_t) {
  ++g_passCalls;
  return 0;
}
// The table opens with its own size, and the functions follow in the order colour to depth, then
// depth to colour.
const Nv2aSurfacePasses kRefusingPasses = {sizeof(Nv2aSurfacePasses), 1, RefuseColorToDepth,
                                           RefuseDepthToColor};

// The test parameter. Aliasing::SetUp turns it into a pass table, and the tests read it again
// where the two roads leave different bookkeeping behind.
enum class Road { kCpu, kHostPasses };

// A 24-bit host depth target into a zeta entry's object fields.
bool MakeDepth(PgraphZetaSurface* z, uint32_t width, uint32_t height) {
  ID3D11Texture2D* texture = nullptr;
  ID3D11DepthStencilView* dsv = nullptr;
  ID3D11ShaderResourceView* depth = nullptr;
  ID3D11ShaderResourceView* stencil = nullptr;
  if (!nv2a_CreateDepthStencilTarget(d3d8_GetDevice(), width, height, 2, nullptr, &texture, &dsv,
                                     &depth, &stencil))
    return false;
  z->texture = texture;
  z->depthStencilView = dsv;
  z->depthView = depth;
  z->stencilView = stencil;
  return true;
}

// Surfaces made by hand on the real device, released together.
void ResetSurfaces() {
  nv2a_Pgraph = PgraphState{};
  nv2a_Surfaces = PgraphSurfaces{};
  // These fields are slot indices, so -1 stands for no surface, while 0 would name the first slot.
  nv2a_Surfaces.boundColor = nv2a_Surfaces.boundZeta = -1;
  nv2a_Surfaces.lastDrawn = nv2a_Surfaces.resolvedCandidate = nv2a_Surfaces.pendingScanout = -1;
}

// Puts the default passes back, so that one test's table does not reach the next, then releases
// the views ahead of their textures in both tables. Clearing nv2a_Surfaces afterwards drops the
// stale pointers. It has to run while the device still exists, which holds in TearDown because the
// fixture's members are destroyed later.
void ReleaseSurfaces() {
  nv2a_SetSurfacePasses(nullptr);
  for (PgraphSurface& c : nv2a_Surfaces.color) {
    nv2a_ReleaseHostObject(c.shaderView);
    nv2a_ReleaseHostObject(c.renderTargetView);
    nv2a_ReleaseHostObject(c.texture);
  }
  for (PgraphZetaSurface& z : nv2a_Surfaces.zeta) {
    nv2a_ReleaseHostObject(z.stencilView);
    nv2a_ReleaseHostObject(z.depthView);
    nv2a_ReleaseHostObject(z.depthStencilView);
    nv2a_ReleaseHostObject(z.texture);
  }
  nv2a_Surfaces = PgraphSurfaces{};
  // The scratch texture behind nv2a_GetDepthCopyView is held outside the surface tables, so the
  // loops above do not reach it.
  nv2a_ReleaseDepthCopyScratch();
}

// Fills one colour slot with a real RGBA8 target and returns a reference into nv2a_Surfaces, so
// later edits by a test are seen directly by the code under test. The slot is overwritten without
// releasing what it held, so use each index once between resets. Failures are reported with EXPECT
// because gtest's ASSERT macros need a function that returns void.
PgraphSurface& Colour(int index, uint32_t offset, uint32_t width, uint32_t height) {
  PgraphSurface& c = nv2a_Surfaces.color[index];
  D3D11_TEXTURE2D_DESC desc{};
  desc.Width = width;
  desc.Height = height;
  desc.MipLevels = desc.ArraySize = 1;
  desc.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
  desc.SampleDesc.Count = 1;
  desc.Usage = D3D11_USAGE_DEFAULT;
  desc.BindFlags = D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET;
  ID3D11Device* d = d3d8_GetDevice();
  ID3D11Texture2D* texture = nullptr;
  ID3D11RenderTargetView* rtv = nullptr;
  ID3D11ShaderResourceView* srv = nullptr;
  EXPECT_EQ(d->CreateTexture2D(&desc, nullptr, &texture), S_OK);
  EXPECT_EQ(d->CreateRenderTargetView(texture, nullptr, &rtv), S_OK);
  EXPECT_EQ(d->CreateShaderResourceView(texture, nullptr, &srv), S_OK);
  // The entry is reset before the new objects go in, so the serials, the gpu flag and the alias
  // fields start at their defaults. A test that needs the surface to count as written sets them
  // itself.
  c = PgraphSurface{};
  c.offset = offset;
  // Rows are packed tightly at four bytes a texel: a width of 8 gives a pitch of 32.
  c.pitch = width * 4;
  c.format = 8;
  c.physicalWidth = c.logicalWidth = width;
  c.physicalHeight = c.logicalHeight = height;
  c.texture = texture;
  c.renderTargetView = rtv;
  c.shaderView = srv;
  c.inUse = 1;
  return c;
}

// The depth counterpart of Colour, with the same rule of one use per index. The reset comes before
// MakeDepth, since resetting later would lose the new pointers.
PgraphZetaSurface& Zeta(int index, uint32_t offset, uint32_t width, uint32_t height) {
  PgraphZetaSurface& z = nv2a_Surfaces.zeta[index];
  z = PgraphZetaSurface{};
  EXPECT_TRUE(MakeDepth(&z, width, height));
  z.offset = offset;
  z.pitch = width * 4;
  z.format = 2;
  z.physicalWidth = z.logicalWidth = width;
  z.physicalHeight = z.logicalHeight = height;
  z.inUse = 1;
  // The entry starts out claiming one stencil value for the whole surface. Loading or aliasing
  // mixed words must turn this off, which the tests check.
  z.uniformStencil = 1;
  return z;
}

// Uploads a whole surface of tightly packed RGBA bytes, so the vector must hold physicalWidth *
// physicalHeight * 4 of them. It sets gpu but leaves writeSerial alone: the caller must raise the
// serial, because conversions are keyed on it.
void WriteColour(PgraphSurface& c, const std::vector<uint8_t>& bytes) {
  d3d8_GetContext()->UpdateSubresource(static_cast<ID3D11Texture2D*>(c.texture), 0, nullptr,
                                       bytes.data(), c.physicalWidth * 4, 0);
  c.gpu = 1;
}

std::vector<uint8_t> ReadColour(const PgraphSurface& c) {
  return d3dtest::ReadTexture(static_cast<ID3D11Texture2D*>(c.texture), 0, c.physicalWidth * 4,
                              c.physicalHeight);
}

// Reads the depth texture back and passes each texel through nv2a_HostDepthWord, which gives words
// that compare directly with those the tests load: stencil in the top byte, depth in the low 24
// bits.
std::vector<uint32_t> ReadWords(const PgraphZetaSurface& z) {
  const std::vector<uint8_t> bytes = d3dtest::ReadTexture(
      static_cast<ID3D11Texture2D*>(z.texture), 0, z.physicalWidth * 4, z.physicalHeight);
  std::vector<uint32_t> words(bytes.size() / 4);
  // An empty read leaves both vectors empty, and the copy is skipped because their data pointers
  // may then be null.
  if (!bytes.empty()) std::memcpy(words.data(), bytes.data(), bytes.size());
  for (uint32_t& word : words) word = nv2a_HostDepthWord(word);
  return words;
}

// Host depth words with varying depth and two stencil values.
std::vector<uint32_t> MixedWords(uint32_t count) {
  std::vector<uint32_t> words(count);
  for (uint32_t i = 0; i < count; ++i)
    words[i] = ((i & 1) ? 0x0Au << 24 : 0x50u << 24) | ((i * 0x010203u + 0x345) & 0xFFFFFF);
  return words;
}

// Turns host depth words into the colour bytes that alias them. For 0x5A123456 the guest word is
// 0x1234565A, and the texel is red 34, green 56, blue 5A, alpha 12.
std::vector<uint8_t> Packed(const std::vector<uint32_t>& words) {
  std::vector<uint8_t> bytes(words.size() * 4);
  for (size_t i = 0; i < words.size(); ++i) nv2a_HostDepthToPackedColor(words[i], &bytes[4 * i]);
  return bytes;
}

// The pass table is chosen by each test.
class SurfaceDevice : public ::testing::Test {
 protected:
  // The device and guest memory are checked first because the surface helpers use the device
  // without testing it. The counter is global and outlives a test, so it is cleared here too.
  void SetUp() override {
    ASSERT_EQ(device_.Result(), S_OK);
    ASSERT_TRUE(gpu_.Ready());
    ResetSurfaces();
    g_passCalls = 0;
  }
  void TearDown() override { ReleaseSurfaces(); }

  d3dtest::Device device_;
  kvtest::GpuMemory gpu_;
};

class Aliasing : public SurfaceDevice, public ::testing::WithParamInterface<Road> {
 protected:
  // The base runs first, so the table is chosen after the surface state has been reset. A null
  // table selects the host passes.
  void SetUp() override {
    SurfaceDevice::SetUp();
    nv2a_SetSurfacePasses(GetParam() == Road::kCpu ? &kRefusingPasses : nullptr);
  }
};

TEST_P(Aliasing, UniformColourBecomesAUniformlyClearedZeta) {
  PgraphSurface& c = Colour(0, 0x100000, 16, 8);
  // All 128 texels hold the same word, so the CPU road can replace the upload with a single clear
  // to depth 0x123456 and stencil 0x5A.
  WriteColour(c, Packed(std::vector<uint32_t>(16 * 8, 0x5A123456)));
  c.writeSerial = 4;
  PgraphZetaSurface& z = Zeta(0, 0x100000, 16, 8);
  void* const texture = z.texture;
  nv2a_AliasColorToZeta(&z);
  // The zeta remembers the writeSerial of the colour it was converted from. This is what later
  // lets a repeated bind skip the work.
  EXPECT_EQ(z.aliasSerial, 4u);
  EXPECT_EQ(ReadWords(z), std::vector<uint32_t>(16 * 8, 0x5A123456));
  if (GetParam() == Road::kCpu) {
    EXPECT_EQ(z.texture, texture);  // cleared, not recreated
    EXPECT_EQ(z.uniformStencil, 1);
    EXPECT_EQ(z.stencilValue, 0x5A);
  } else {
    // The host pass drew it: any stencil value may be there now.
    EXPECT_EQ(z.uniformStencil, 0);
    EXPECT_EQ(z.stencilBits, 0xFF);
  }
}

TEST_P(Aliasing, TwoStencilBytesGiveTheirOrAndConvertOncePerWrite) {
  PgraphSurface& c = Colour(1, 0x200000, 8, 4);
  const std::vector<uint32_t> words = MixedWords(32);
  WriteColour(c, Packed(words));
  c.writeSerial = 9;
  PgraphZetaSurface& z = Zeta(1, 0x200000, 8, 4);
  nv2a_AliasColorToZeta(&z);
  EXPECT_EQ(ReadWords(z), words);
  EXPECT_EQ(z.uniformStencil, 0);
  if (GetParam() == Road::kCpu) {
    // The CPU road reads the texels, so it can record the exact OR, 0x5A. The exact mask is
    // therefore checked on that road only.
    EXPECT_EQ(z.stencilBits, 0x50 | 0x0A);
  }
  // On the CPU road a second conversion would call the refusing pass again and move this count.
  // The texture pointer is compared as well, to show that the depth target was not replaced.
  const uint32_t calls = g_passCalls;
  void* const texture = z.texture;
  nv2a_AliasColorToZeta(&z);  // bound again without a new write
  EXPECT_EQ(g_passCalls, calls);
  EXPECT_EQ(z.texture, texture);
  // A higher serial stands for a new write with the same texels. The conversion must run again and
  // record 10.
  c.writeSerial = 10;
  nv2a_AliasColorToZeta(&z);
  EXPECT_EQ(z.aliasSerial, 10u);
}

// Copies zeta 0x300000 to zeta 0x400000 by way of the colour surface at the destination's address,
// then turns that colour into depth once more. Both depth results must equal the loaded words bit
// for bit, including the stencil.
TEST_P(Aliasing, ZetaThroughColourAndBackIsBitExact) {
  const uint32_t width = 8, height = 4;
  PgraphZetaSurface& source = Zeta(2, 0x300000, width, height);
  source.writeSerial = 12;
  const std::vector<uint32_t> words = MixedWords(width * height);
  // The third argument is the row pitch in bytes, here 8 * 4 = 32.
  ASSERT_EQ(nv2a_LoadZetaWords(&source, words.data(), width * 4), 1);
  EXPECT_EQ(source.uniformStencil, 0);
  EXPECT_EQ(source.stencilBits, 0x5A);
  PgraphSurface& c = Colour(2, 0x400000, width, height);
  PgraphZetaSurface& destination = Zeta(3, 0x400000, width, height);
  ::testing::internal::CaptureStderr();
  // Standard error is captured around this call alone, because the line that names the GPU copy is
  // the evidence of which road ran. It must appear on the host passes and must be missing on the
  // CPU road.
  ASSERT_EQ(nv2a_CopyZetaThroughColor(&source, &destination), 1);
  const std::string road = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(road.find("[PGRAPH-SURFACE-ALIAS] GPU zeta 00300000 8x4 -> packed color/zeta 00400000 "
                      "8x4 stencil=variable/") != std::string::npos,
            GetParam() == Road::kHostPasses)
      << road;
  EXPECT_EQ(ReadWords(destination), words);
  // The colour records which zeta it was filled from and at which serial, so its texels can be
  // recognised as a copy of zeta 0x300000 as of write 12.
  EXPECT_EQ(c.depthAliasOffset, 0x300000u);
  EXPECT_EQ(c.depthAliasSerial, 12u);
  // The colour holds the packed order: what a 0x12 texture at that address samples is the
  // guest's zeta word read as blue, green, red, alpha.
  const std::vector<uint8_t> colour = ReadColour(c);
  ASSERT_EQ(colour.size(), words.size() * 4);
  for (size_t i = 0; i < words.size(); ++i) {
    // Moves depth to the upper 24 bits and stencil to the low byte. Word 0, 0x50000345, becomes
    // 0x00034550, so its texel must be red 03, green 45, blue 50, alpha 00.
    const uint32_t guest = (words[i] << 8) | (words[i] >> 24);
    EXPECT_EQ(colour[4 * i + 0], (guest >> 16) & 0xFF) << i;  // red
    EXPECT_EQ(colour[4 * i + 1], (guest >> 8) & 0xFF) << i;   // green
    EXPECT_EQ(colour[4 * i + 2], guest & 0xFF) << i;          // blue
    EXPECT_EQ(colour[4 * i + 3], guest >> 24) << i;           // alpha
  }
  // That colour bound as the zeta of a third surface is the same depth again.
  c.gpu = 1;
  c.writeSerial = 13;
  c.depthAliasOffset = 0;  // no shortcut through the first zeta
  PgraphZetaSurface& third = Zeta(4, 0x400000, width, height);
  // The destination sits at the same address as the third zeta, so it is taken out of use to leave
  // the third as the only live zeta there.
  destination.inUse = 0;
  nv2a_AliasColorToZeta(&third);
  EXPECT_EQ(ReadWords(third), words);
}

TEST_P(Aliasing, ColourThroughZetaIntoGuestWords) {
  const uint32_t width = 8, height = 4;
  // The guest wrote zeta words; a host draw of that memory as colour gives these texels.
  std::vector<uint32_t> guestWords(width * height);
  // Each word gets its own depth and one of two stencil bytes: word 0 is 0x010000C0 and word 1 is
  // 0x02030533. The middle term reaches only 0x5D9B00 at i = 31, so it does not carry into the top
  // byte.
  for (uint32_t i = 0; i < guestWords.size(); ++i)
    guestWords[i] = 0x01000000u * (i + 1) + 0x00030500u * i + (i & 1 ? 0x33 : 0xC0);
  std::vector<uint8_t> texels(guestWords.size() * 4);
  for (size_t i = 0; i < guestWords.size(); ++i) {
    // The same byte order as the packed depth above, written out by hand so that the test does not
    // lean on nv2a_HostDepthToPackedColor. Word 1 gives red 03, green 05, blue 33, alpha 02.
    texels[4 * i + 0] = static_cast<uint8_t>(guestWords[i] >> 16);
    texels[4 * i + 1] = static_cast<uint8_t>(guestWords[i] >> 8);
    texels[4 * i + 2] = static_cast<uint8_t>(guestWords[i]);
    texels[4 * i + 3] = static_cast<uint8_t>(guestWords[i] >> 24);
  }
  PgraphSurface& c = Colour(5, 0x500000, width, height);
  WriteColour(c, texels);
  c.writeSerial = 20;
  PgraphZetaSurface& z = Zeta(5, 0x500000, width, height);
  nv2a_AliasColorToZeta(&z);
  // A serial later than the last download makes the zeta count as newly written, and the download
  // records this number in downloadedSerial.
  z.writeSerial = 21;
  ASSERT_EQ(nv2a_DownloadZeta(&z), 1);
  std::vector<uint32_t> downloaded(guestWords.size());
  // The pitch is exactly eight words, so the four guest rows lie end to end and one copy reads
  // them all.
  std::memcpy(downloaded.data(), gpu_.Guest().Base() + 0x500000, downloaded.size() * 4);
  EXPECT_EQ(downloaded, guestWords);
  EXPECT_EQ(z.downloadedSerial, 21u);
}

// The host target is 320x240, the logical size is 640x480, and antialias 2 doubles both axes again
// in guest memory to 1280x960. One host texel must therefore fill a block of 4x4 guest words.
TEST_P(Aliasing, AntialiasedDownloadWritesTheGuestSize) {
  PgraphZetaSurface& z = Zeta(6, 0x600000, 320, 240);
  z.logicalWidth = 640;
  z.logicalHeight = 480;
  z.antialias = 2;
  // The pitch set by Zeta matches the host width, so it is replaced with the 5120 bytes that a
  // guest row takes.
  z.pitch = 1280 * 4;
  z.writeSerial = 3;
  std::vector<uint32_t> words(320 * 240);
  // Row and column sit in separate bit fields: x stays below 4096 and y starts at bit 12. Every
  // texel has its own depth, so a shifted or swapped sample shows up as a mismatch.
  for (uint32_t y = 0; y < 240; ++y)
    for (uint32_t x = 0; x < 320; ++x) words[y * 320 + x] = (0x11u << 24) | (y << 12) | x;
  ASSERT_EQ(nv2a_LoadZetaWords(&z, words.data(), 320 * 4), 1);
  // The first byte past the last guest row, 0xAB0000. The marker placed there must survive, which
  // shows that the download stops after 960 rows.
  const uint32_t end = 0x600000 + 960 * 5120;
  gpu_.Guest().WriteU32(end, 0xDEADBEEF);
  ASSERT_EQ(nv2a_DownloadZeta(&z), 1);
  const uint8_t* guest = gpu_.Guest().Base();
  // Mismatches are summed and checked once, since a separate expectation for each of the 1,228,800
  // words would flood the log on failure.
  uint32_t mismatches = 0;
  for (uint32_t i = 0; i < 960; ++i) {
    for (uint32_t j = 0; j < 1280; ++j) {
      uint32_t word;
      std::memcpy(&word, guest + 0x600000 + i * 5120 + j * 4, 4);
      // Integer division maps a guest position to its host texel: row 5, column 9 reads texel (2,
      // 1), which is word 322.
      const uint32_t host = words[(i / 4) * 320 + j / 4];
      mismatches += word != ((host << 8) | (host >> 24)) ? 1 : 0;
    }
  }
  EXPECT_EQ(mismatches, 0u);
  uint32_t after;
  std::memcpy(&after, guest + end, 4);
  EXPECT_EQ(after, 0xDEADBEEFu);
  // The host sees the loaded words as the same depth: a stencil-only clear keeps every depth.
  d3d8_GetContext()->ClearDepthStencilView(static_cast<ID3D11DepthStencilView*>(z.depthStencilView),
                                           D3D11_CLEAR_STENCIL, 0.0f, 0x77);
  z.writeSerial = 5;
  ASSERT_EQ(nv2a_DownloadZeta(&z), 1);
  uint32_t corner;
  // The last guest word of the last row comes from host texel (319, 239), whose depth is 0x0EF13F.
  // With the new stencil it must read 0x0EF13F77.
  std::memcpy(&corner, guest + 0x600000 + 959 * 5120 + 1279 * 4, 4);
  EXPECT_EQ(corner, ((words[239 * 320 + 319] & 0xFFFFFF) << 8) | 0x77);
  // Nothing new written: nothing to do; a pitch too small for the guest width is refused.
  EXPECT_EQ(nv2a_DownloadZeta(&z), 1);
  // The serial has to rise again here: with nothing new written, the call would return 1 before
  // the short pitch mattered. The pitch is one word less than the 1280 a row needs.
  z.writeSerial = 6;
  z.pitch = 1279 * 4;
  EXPECT_EQ(nv2a_DownloadZeta(&z), 0);
}

TEST_F(SurfaceDevice, TheBoundTargetIsSampledThroughAFreshCopy) {
  PgraphSurface& c = Colour(7, 0x700000, 8, 4);
  const std::vector<uint8_t> texels = Packed(MixedWords(32));
  WriteColour(c, texels);
  // A non-null filler value, so the null check after the refused call proves that the output was
  // written and not just left alone.
  ID3D11Texture2D* copyTexture = reinterpret_cast<ID3D11Texture2D*>(1);
  EXPECT_EQ(nv2a_CopyTargetForSampling(&c, &copyTexture), nullptr);  // not the target
  EXPECT_EQ(copyTexture, nullptr);
  // The slot index of c. Only the surface bound as the colour target gets a copy, because Direct3D
  // cannot sample a texture while it is bound for output.
  nv2a_Surfaces.boundColor = 7;
  ID3D11ShaderResourceView* first = nv2a_CopyTargetForSampling(&c, &copyTexture);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(copyTexture, nullptr);
  EXPECT_NE(copyTexture, c.texture);
  EXPECT_EQ(d3dtest::ReadTexture(copyTexture, 0, 32, 4), texels);
  ID3D11Texture2D* secondTexture = nullptr;
  ID3D11ShaderResourceView* second = nv2a_CopyTargetForSampling(&c, &secondTexture);
  ASSERT_NE(second, nullptr);
  // The first copy is still held, so its address cannot have been reused, and a different pointer
  // means a new texture.
  EXPECT_NE(secondTexture, copyTexture);
  // Each successful call hands over one reference to the view and one to the texture, and both
  // have to be released.
  first->Release();
  second->Release();
  copyTexture->Release();
  secondTexture->Release();
  // A missing output pointer is refused even though c is still the bound target.
  EXPECT_EQ(nv2a_CopyTargetForSampling(&c, nullptr), nullptr);
}

TEST_F(SurfaceDevice, DepthCopyViewAndOlderColourHoldThePackedDepth) {
  const uint32_t width = 8, height = 4;
  PgraphZetaSurface& z = Zeta(8, 0x900000, width, height);
  z.writeSerial = 30;
  const std::vector<uint32_t> words = MixedWords(width * height);
  ASSERT_EQ(nv2a_LoadZetaWords(&z, words.data(), width * 4), 1);
  const std::vector<uint8_t> packed = Packed(words);

  // The scratch view at the bound target's size; a new size makes a new scratch.
  EXPECT_EQ(nv2a_GetDepthCopyView(&z), nullptr);  // no target bound
  Colour(9, 0xA00000, width, height);
  nv2a_Surfaces.boundColor = 9;
  ID3D11ShaderResourceView* view = nv2a_GetDepthCopyView(&z);
  ASSERT_NE(view, nullptr);
  ID3D11Resource* resource = nullptr;
  view->GetResource(&resource);
  // The scratch must hold the same bytes as Packed gives, so sampling it matches sampling a colour
  // surface that aliases the depth.
  EXPECT_EQ(d3dtest::ReadTexture(static_cast<ID3D11Texture2D*>(resource), 0, width * 4, height),
            packed);
  // GetResource adds a reference of its own, so the texture and the view are released separately.
  resource->Release();
  view->Release();
  // Only the recorded width changes and the colour texture stays 8 wide. This is enough because
  // the scratch takes its size from the surface entry.
  nv2a_Surfaces.color[9].physicalWidth = 16;
  ID3D11ShaderResourceView* wider = nv2a_GetDepthCopyView(&z);
  ASSERT_NE(wider, nullptr);
  wider->GetResource(&resource);
  D3D11_TEXTURE2D_DESC desc{};
  static_cast<ID3D11Texture2D*>(resource)->GetDesc(&desc);
  EXPECT_EQ(desc.Width, 16u);
  resource->Release();
  wider->Release();
  // The real width goes back and the target is unbound, so the texture request below runs against
  // consistent state.
  nv2a_Surfaces.color[9].physicalWidth = width;
  nv2a_Surfaces.boundColor = -1;

  // A colour surface older than the zeta at its address, read as a 0x12 texture of the zeta's
  // size, takes the zeta's depth in the guest's byte order.
  PgraphSurface& c = Colour(10, 0x900000, width, height);
  // One write older than the zeta's serial of 30, which is what makes the request refresh this
  // colour from depth.
  c.writeSerial = 29;
  ID3D11ShaderResourceView* sampled =
      nv2a_SurfaceAsTexture(0x900000, 0x1200, (width << 16) | height, 1u << 30, 0);
  // The request answers with the surface's own view, filled in place. The surface keeps that
  // reference, so the test does not release it. The colour also takes over the zeta's serial, so
  // it now counts as being just as new.
  EXPECT_EQ(sampled, c.shaderView);
  EXPECT_EQ(c.gpu, 1);
  EXPECT_EQ(c.writeSerial, 30u);
  EXPECT_EQ(ReadColour(c), packed);
}

// Runs in a child process so that the readback switch can differ between runs. It clears a 4x4
// zeta on the host, prepares a texture over the same guest address, and prints the last texel and
// the downloaded serial for the parent to check. Each failing step returns its own exit code.
KV_CHILD_CASE(Nv2aDepthReadbackBeforeUpload) {
  d3dtest::Device device;
  kvtest::GpuMemory gpu;
  if (device.Result() != S_OK || !gpu.Ready()) return 2;
  nv2a_Surfaces = PgraphSurfaces{};
  nv2a_Surfaces.boundColor = nv2a_Surfaces.boundZeta = -1;
  nv2a_Surfaces.frameGeneration = 1;
  PgraphZetaSurface& z = nv2a_Surfaces.zeta[0];
  if (!MakeDepth(&z, 4, 4)) return 3;
  z.offset = 0x800000;
  z.pitch = 16;
  z.format = 2;
  z.physicalWidth = z.physicalHeight = z.logicalWidth = z.logicalHeight = 4;
  z.inUse = 1;
  // Any serial above the initial downloadedSerial of 0 marks the depth as not yet written back.
  z.writeSerial = 2;
  // Dividing by 2^24 - 1 gives the float that a 24-bit target stores as 0xABCDEF. With stencil
  // 0x42, the guest word is 0xABCDEF42.
  d3d8_GetContext()->ClearDepthStencilView(static_cast<ID3D11DepthStencilView*>(z.depthStencilView),
                                           D3D11_CLEAR_DEPTH | D3D11_CLEAR_STENCIL,
                                           static_cast<float>(0xABCDEF / 16777215.0), 0x42);
  // A linear 0x12 texture over the zeta's rows: it must see the host's depth as guest words.
  PgraphTextureStage& s = nv2a_Pgraph.stages[0];
  s.offset = 0x800000;
  s.format = 0x1200;
  s.control0 = 1u << 30;
  s.imageRect = (4u << 16) | 4;
  HostTexture* texture = nv2a_PrepareStageTexture(device.Host(), 0);
  if (texture == nullptr) return 4;
  uint32_t word;
  // The sixteenth and last texel of the 4x4 image. A correct value there needs every row to have
  // been placed at the right pitch.
  std::memcpy(&word, texture->copies[0] + 15 * 4, 4);
  std::printf("texel %08X downloaded %llu\n", word,
              static_cast<unsigned long long>(z.downloadedSerial));
  // The texture cache is released while the device is still alive, and the zeta's views go before
  // their texture.
  nv2a_ReleaseTextureCache();
  for (void* object : {z.stencilView, z.depthView, z.depthStencilView, z.texture})
    nv2a_ReleaseHostObject(object);
  return 0;
}

// With the switch on, the host's depth has to reach guest memory before the texture is read from
// it, so the texel is ABCDEF42 and the serial is 2. With the switch unset nothing is downloaded:
// the texture sees the zeros in guest memory and the serial stays 0.
TEST(DepthReadback, ZetaWrittenBackBeforeTheTextureIsHashed) {
  const kvtest::ChildResult on = kvtest::RunChild(
      "Nv2aDepthReadbackBeforeUpload",
      {{"KESTRION_ENABLE_SURFACE_DEPTH_READBACK", "1"}, {"KESTRION_TRACE_SURFACE_TEXTURES", "1"}});
  ASSERT_EQ(on.exitCode, 0u) << on.standardError;
  EXPECT_THAT(on.standardError, ::testing::HasSubstr("[PGRAPH-SURFACE-DOWNLOAD] zeta off=00800000 "
                                                     "guest=4x4 host=4x4 serial=2"));
  EXPECT_THAT(on.standardOutput, ::testing::HasSubstr("texel ABCDEF42 downloaded 2"));
  const kvtest::ChildResult off = kvtest::RunChild(
      "Nv2aDepthReadbackBeforeUpload", {{"KESTRION_ENABLE_SURFACE_DEPTH_READBACK", {}}});
  ASSERT_EQ(off.exitCode, 0u) << off.standardError;
  EXPECT_THAT(off.standardOutput, ::testing::HasSubstr("texel 00000000 downloaded 0"));
}

// ---- diagnostics: each switch read once per process, so each setting runs in a child ----

int AcceptColorToDepth(ID3D11ShaderResourceView*, ID3D11DepthStencilView*, uint32_t, uint32_t) {
  return 1;
}
int AcceptDepthToColor(ID3D11Texture2D*, ID3D11ShaderResourceView*, ID3D11ShaderResourceView*,
                       uint32_t, uint32_t, ID3D11DepthStencilView*, ID3D11RenderTargetView*,
                       uint32_t, uint32_t, int32_t, uint32_t, uint32_t, int32_t) {
  return 1;
}
const Nv2aSurfacePasses kAcceptingPasses = {sizeof(Nv2aSurfacePasses), 1, AcceptColorToDepth,
                                            AcceptDepthToColor};

// Globals because the capture sinks are plain function pointers: only lambdas without captures
// convert to them, and those cannot reach the child's locals.
uint32_t g_blits = 0, g_presentingCaptures = 0;

// Every reporting path once or past its cap: colour into depth on the host pass (five writes)
// and on the CPU road (cleared, then uploaded); six zeta-to-zeta copies on the CPU road; the
// depth-copy source 70 times as a candidate, then three times beaten by a host-drawn colour;
// requests served, inside a surface, rejected, converted from depth (40 times) and 600 more
// rejected.
KV_CHILD_CASE(Nv2aSurfaceDiagnostics) {
  d3dtest::Device device;
  kvtest::GpuMemory gpu;
  if (device.Result() != S_OK || !gpu.Ready()) return 2;
  ResetSurfaces();
  const Nv2aCaptureSinks sinks{nullptr,
                               [](void*, void*, uint32_t, uint32_t) {
                                 ++g_blits;
                                 return 1;
                               },
                               [](const char* path) { g_presentingCaptures += path == nullptr; },
                               nullptr};
  // The counting sinks stand in for real captures. They are taken out again before this local
  // table goes out of scope.
  nv2a_SetCaptureSinks(&sinks);

  PgraphSurface& colour = Colour(0, 0x100000, 8, 4);
  colour.gpu = 1;
  PgraphZetaSurface& zeta = Zeta(0, 0x100000, 8, 4);
  nv2a_SetSurfacePasses(&kAcceptingPasses);
  // Each pass raises the serial, because an alias call with an unchanged serial converts nothing
  // and would report nothing.
  for (uint64_t serial = 1; serial <= 5; ++serial) {
    colour.writeSerial = serial;
    nv2a_AliasColorToZeta(&zeta);
  }
  nv2a_SetSurfacePasses(&kRefusingPasses);
  // Uniform texels take the clearing path, and the mixed texels after them take the upload path.
  WriteColour(colour, Packed(std::vector<uint32_t>(32, 0x5A123456)));
  colour.writeSerial = 6;
  nv2a_AliasColorToZeta(&zeta);
  WriteColour(colour, Packed(MixedWords(32)));
  colour.writeSerial = 7;
  nv2a_AliasColorToZeta(&zeta);

  PgraphZetaSurface& source = Zeta(1, 0x300000, 8, 4);
  const std::vector<uint32_t> words = MixedWords(32);
  if (nv2a_LoadZetaWords(&source, words.data(), 32) != 1) return 3;
  PgraphZetaSurface& destination = Zeta(2, 0x200000, 8, 4);
  // The refusing table is still installed here, so all six copies take the CPU road, where the
  // words can be counted by stencil value.
  for (int i = 0; i < 6; ++i) nv2a_CopyZetaThroughColor(&source, &destination);

  PgraphSurface& target = Colour(1, 0x600000, 8, 4);
  PgraphZetaSurface& depth = Zeta(3, 0x700000, 8, 4);
  depth.writeSerial = 3;
  // Stage 1 samples the zeta's address, which makes that zeta the depth-copy source for a target
  // elsewhere.
  nv2atest::SetStage(1, 0x700000, 0x1200, nv2atest::Control0(), 0, nv2atest::Rect(8, 4));
  for (int i = 0; i < 70; ++i) {
    if (nv2a_FindDepthCopySource(&target) != &depth) return 4;
  }
  // A host-drawn colour at the same address with serial 11 beats the zeta's 3, so no depth source
  // may be returned from here on.
  PgraphSurface& drawn = Colour(2, 0x700000, 8, 4);
  drawn.gpu = 1;
  drawn.writeSerial = 11;
  for (int i = 0; i < 3; ++i) {
    if (nv2a_FindDepthCopySource(&target) != nullptr) return 5;
  }

  const uint32_t linear = 0x1200, rect = nv2atest::Rect(8, 4);
  const uint32_t compressed = nv2atest::Format(0x0C, 3, 2);
  if (nv2a_SurfaceAsTexture(0x700000, linear, rect, nv2atest::Control0(), 0) != drawn.shaderView)
    return 6;
  // Sixteen bytes into the surface: no surface starts there, but the one at 0x700000 contains it.
  nv2a_SurfaceAsTexture(0x700010, linear, rect, nv2atest::Control0(), 0);
  nv2a_SurfaceAsTexture(0x700000, compressed, 0, nv2atest::Control0(), 0);
  nv2a_SetSurfacePasses(&kAcceptingPasses);
  PgraphSurface& older = Colour(3, 0x900000, 8, 4);
  PgraphZetaSurface& newer = Zeta(4, 0x900000, 8, 4);
  newer.writeSerial = 30;
  for (int i = 0; i < 40; ++i) {
    // The conversion marks the colour as host-written and gives it the zeta's serial, 30. Both
    // fields are put back on each turn, or only the first request would convert.
    older.gpu = 0;
    older.writeSerial = 29;
    if (nv2a_SurfaceAsTexture(0x900000, linear, rect, nv2atest::Control0(), 0) != older.shaderView)
      return 7;
  }
  for (int i = 0; i < 600; ++i)
    nv2a_SurfaceAsTexture(0x700000, compressed, 0, nv2atest::Control0(), 0);

  std::printf("blits=%u captures=%u\n", g_blits, g_presentingCaptures);
  nv2a_SetCaptureSinks(nullptr);
  ReleaseSurfaces();
  return 0;
}

// One flag per switch. The values are given by position in the tests below, so the order of the
// fields must stay as it is.
struct SwitchSetting {
  bool gate, rejects, aliases, capture, stencil;
};

// Starts the diagnostics case with the chosen switches. A switch that is off is passed as nullopt,
// not as "0", and the delay variable has no value in any run.
kvtest::ChildResult RunDiagnostics(const SwitchSetting& on) {
  auto value = [](bool set) { return set ? std::optional<std::string>("1") : std::nullopt; };
  return kvtest::RunChild("Nv2aSurfaceDiagnostics",
                          {{"KESTRION_TRACE_SURFACE_TEXTURES", value(on.gate)},
                           {"KESTRION_TRACE_SURFACE_DELAY_MS", std::nullopt},
                           {"KESTRION_TRACE_SURFACE_TEXTURE_REJECTS", value(on.rejects)},
                           {"KESTRION_TRACE_SURFACE_ALIASES", value(on.aliases)},
                           {"KESTRION_CAPTURE_DEPTH_ALIASES", value(on.capture)},
                           {"KESTRION_TRACE_DEPTH_ALIAS_STENCIL", value(on.stencil)}});
}

// The lines of the child's standard error that begin with `tag` and a space.
std::vector<std::string> Tagged(const kvtest::ChildResult& child, const std::string& tag) {
  std::vector<std::string> found;
  for (const std::string& line : kvtest::Lines(child.standardError))
    if (line.rfind(tag + " ", 0) == 0) found.push_back(line);
  return found;
}

// With every switch on, checks the text and the cap of each kind of line against the calls made in
// the child. Where the child makes more calls than the cap allows, the count of lines is the cap
// itself.
TEST(SurfaceDiagnostics, EveryLineWithItsFieldsAndCap) {
  const kvtest::ChildResult child = RunDiagnostics({true, true, true, true, true});
  ASSERT_EQ(child.exitCode, 0u) << child.standardError;
  using ::testing::ElementsAre;
  using ::testing::Each;
  // Five host conversions ran, but only the first three are captured.
  EXPECT_THAT(Tagged(child, "[PGRAPH-SURFACE-ALIAS-CAPTURE]"),
              ElementsAre("[PGRAPH-SURFACE-ALIAS-CAPTURE] ordinal=0 color=00100000 serial=1",
                          "[PGRAPH-SURFACE-ALIAS-CAPTURE] ordinal=1 color=00100000 serial=2",
                          "[PGRAPH-SURFACE-ALIAS-CAPTURE] ordinal=2 color=00100000 serial=3"));
  EXPECT_THAT(child.standardOutput, ::testing::HasSubstr("blits=3 captures=3"));
  std::vector<std::string> gpuColour, colour;
  for (const std::string& line : Tagged(child, "[PGRAPH-SURFACE-ALIAS]")) {
    // Both kinds of conversion share one tag, so the text after it separates host-pass lines from
    // CPU lines.
    if (line.rfind("[PGRAPH-SURFACE-ALIAS] GPU color ", 0) == 0) gpuColour.push_back(line);
    if (line.rfind("[PGRAPH-SURFACE-ALIAS] color ", 0) == 0) colour.push_back(line);
  }
  ASSERT_EQ(gpuColour.size(), 5u);
  EXPECT_EQ(gpuColour[0], "[PGRAPH-SURFACE-ALIAS] GPU color 00100000 8x4 serial=1 -> zeta 00100000");
  EXPECT_EQ(gpuColour[4], "[PGRAPH-SURFACE-ALIAS] GPU color 00100000 8x4 serial=5 -> zeta 00100000");
  // The stencil is printed in decimal and its bits in hex: 0x5A is 90, and 0x50, the stencil of
  // the first mixed texel, is 80.
  EXPECT_THAT(colour, ElementsAre("[PGRAPH-SURFACE-ALIAS] color 00100000 8x4 serial=6 -> zeta "
                                  "00100000 cleared stencil=uniform/90 bits=5A",
                                  "[PGRAPH-SURFACE-ALIAS] color 00100000 8x4 serial=7 -> zeta "
                                  "00100000 uploaded stencil=variable/80 bits=5A"));
  // Sixteen words of each stencil value, four copies reported of six.
  const std::vector<std::string> histograms = Tagged(child, "[PGRAPH-DEPTH-ALIAS-STENCIL]");
  EXPECT_EQ(histograms.size(), 4u);
  EXPECT_THAT(histograms, Each(std::string("[PGRAPH-DEPTH-ALIAS-STENCIL] source=00300000 "
                                           "dest=00200000 8x4 values=10:16,80:16 unique=2")));
  const std::vector<std::string> candidates = Tagged(child, "[PGRAPH-DEPTH-COPY-CANDIDATE]");
  // Seventy candidates were found, and the report stops at 64.
  EXPECT_EQ(candidates.size(), 64u);
  EXPECT_THAT(candidates, Each(std::string("[PGRAPH-DEPTH-COPY-CANDIDATE] stage=1 zeta=00700000 "
                                           "8x4 aa=0 pitch=32 serial=3 target=00600000")));
  EXPECT_THAT(Tagged(child, "[PGRAPH-DEPTH-COPY-COLOR-WINS]"),
              ElementsAre(std::string("[PGRAPH-DEPTH-COPY-COLOR-WINS] stage=1 color=00700000 "
                                      "serial=11 zeta=00700000 serial=3"),
                          ::testing::_, ::testing::_));
  const std::vector<std::string> requests = Tagged(child, "[PGRAPH-SURFACE-TEX]");
  // The child makes 643 requests: three single ones, 40 that convert depth and 600 that are
  // rejected. The first 512 are reported, and the two checked below come first because the child
  // makes them first.
  ASSERT_EQ(requests.size(), 512u);
  const std::string drawnSurface = "00700000/8x4/aa=0/pitch=32/fmt=8/gpu=1/serial=11";
  EXPECT_EQ(requests[0], "[PGRAPH-SURFACE-TEX] addr=00700000 format=00001200 size=8x4 exact=" +
                             drawnSurface + " containing=" + drawnSurface);
  EXPECT_EQ(requests[1], "[PGRAPH-SURFACE-TEX] addr=00700010 format=00001200 size=8x4 "
                         "exact=none containing=" + drawnSurface);
  const std::vector<std::string> rejects = Tagged(child, "[PGRAPH-SURFACE-TEX-REJECT]");
  ASSERT_EQ(rejects.size(), 512u);
  // The format word passed by the child carries the size as powers of two: 3 and 2 give the 8x4 in
  // this line. The one early reject and the 600 later ones all read the same, and 512 of them are
  // kept.
  EXPECT_THAT(rejects, Each(std::string("[PGRAPH-SURFACE-TEX-REJECT] addr=00700000 surface=00700000 "
                                        "8x4 aa=0 pitch=32 resolve=0x0/0 fmt=8 gpu=1 "
                                        "texture=02310C00 code=0C 8x4 pitch=0 levels=1 cube=0")));
  const std::vector<std::string> samples = Tagged(child, "[PGRAPH-SURFACE-DEPTH-SAMPLE]");
  // Forty conversions, of which 32 are reported. The stencil reads uniform/0 because Zeta marks
  // the new entry as uniform.
  EXPECT_EQ(samples.size(), 32u);
  EXPECT_THAT(samples, Each(std::string("[PGRAPH-SURFACE-DEPTH-SAMPLE] zeta=00900000 8x4 -> "
                                        "color=00900000 8x4 serial=30 stencil=uniform/0 bits=00")));
}

TEST(SurfaceDiagnostics, EachLineFollowsItsOwnSwitch) {
  // The order of these tags is the order of the eight counts in each row below.
  const char* const tags[] = {"[PGRAPH-SURFACE-ALIAS-CAPTURE]", "[PGRAPH-SURFACE-ALIAS]",
                              "[PGRAPH-SURFACE-TEX]",           "[PGRAPH-SURFACE-TEX-REJECT]",
                              "[PGRAPH-SURFACE-DEPTH-SAMPLE]",  "[PGRAPH-DEPTH-ALIAS-STENCIL]",
                              "[PGRAPH-DEPTH-COPY-CANDIDATE]",  "[PGRAPH-DEPTH-COPY-COLOR-WINS]"};
  // One switch at a time (the colour alias lines also need the surface-texture gate, so the
  // alias switch alone gives only the depth-copy lines), and none.
  const struct {
    SwitchSetting on;
    size_t lines[8];
    // The expected sink totals. They move only in the row that turns the capture switch on.
    const char* sinks;
  } rows[] = {
      {{true, false, false, false, false}, {0, 0, 512, 0, 32, 0, 0, 0}, "blits=0 captures=0"},
      {{false, true, false, false, false}, {0, 0, 0, 512, 0, 0, 0, 0}, "blits=0 captures=0"},
      {{false, false, true, false, false}, {0, 0, 0, 0, 0, 0, 64, 3}, "blits=0 captures=0"},
      {{false, false, false, true, false}, {3, 0, 0, 0, 0, 0, 0, 0}, "blits=3 captures=3"},
      {{false, false, false, false, true}, {0, 0, 0, 0, 0, 4, 0, 0}, "blits=0 captures=0"},
      {{false, false, false, false, false}, {0, 0, 0, 0, 0, 0, 0, 0}, "blits=0 captures=0"},
  };
  // Each row starts a new child, so the caps and counters begin again at zero. Exit code 0 in
  // every row also shows that the lookups inside the child give the same answers whichever switch
  // is set.
  for (const auto& row : rows) {
    const kvtest::ChildResult child = RunDiagnostics(row.on);
    ASSERT_EQ(child.exitCode, 0u) << child.standardError;
    EXPECT_THAT(child.standardOutput, ::testing::HasSubstr(row.sinks));
    for (size_t i = 0; i < 8; ++i)
      EXPECT_EQ(Tagged(child, tags[i]).size(), row.lines[i]) << tags[i] << " in row " << (&row - rows);
  }
}

// Runs every Aliasing test once on each road. The generator supplies readable suffixes, which
// gtest requires to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Roads, Aliasing, ::testing::Values(Road::kCpu, Road::kHostPasses),
                         [](const ::testing::TestParamInfo<Road>& road) {
                           return road.param == Road::kCpu ? "Cpu" : "HostPasses";
                         });

}  // namespace

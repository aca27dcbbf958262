// Captures: the BMP writer byte for byte, the flip capture series, the present-flash detector and
// a real back-buffer capture.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/bench/testbench.h"
#include "tests/d3d/d3d_harness.h"

namespace {

// Each wide character is cut to one char, so the text survives unchanged only for ASCII
// characters. The paths go to functions that take a char string.
std::string Narrow(const std::wstring& wide) {
  return std::string(wide.begin(), wide.end());
}

// Low byte first, as the BMP format stores its numbers: 0x0102 becomes the bytes 02 01. Bits above
// the sixteenth are dropped.
void Put16(std::string* out, uint32_t v) {
  out->push_back(static_cast<char>(v & 0xFF));
  out->push_back(static_cast<char>((v >> 8) & 0xFF));
}
// The low half goes first, so 54 becomes the bytes 36 00 00 00.
void Put32(std::string* out, uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}

// The BMP the writer must produce for R, G, B, A pixels, built from the format's rules.
std::string ExpectedBmp(uint32_t width, uint32_t height, const std::vector<uint32_t>& rgba) {
  // Rounds the three bytes a pixel up to a multiple of four: width 3 gives 9 and then 12, width
  // 101 gives 303 and then 304.
  uint32_t row = (width * 3 + 3) & ~3u;
  std::string out = "BM";
  Put32(&out, 54 + row * height);
  Put32(&out, 0);
  // The pixels start after the 14-byte file header and the 40-byte info header.
  Put32(&out, 54);
  Put32(&out, 40);
  Put32(&out, width);
  // A positive height tells a reader that the bottom row is stored first, which is the order of
  // the loop below.
  Put32(&out, height);
  Put16(&out, 1);
  Put16(&out, 24);
  Put32(&out, 0);
  Put32(&out, row * height);
  // Resolution and palette counts, which may be zero at 24 bits a pixel.
  for (int i = 0; i < 4; ++i) Put32(&out, 0);
  // The test comes before the decrement, so height 2 visits rows 1 and 0 and an image of height 0
  // visits none, although y is unsigned.
  for (uint32_t y = height; y-- > 0;) {
    std::string line;
    for (uint32_t x = 0; x < width; ++x) {
      uint32_t p = rgba[y * width + x];
      // Red lies in the lowest byte of a pixel and the file wants blue, green, red, so the bytes
      // are taken from bit 16 downward. Alpha is left out.
      line.push_back(static_cast<char>((p >> 16) & 0xFF));
      line.push_back(static_cast<char>((p >> 8) & 0xFF));
      line.push_back(static_cast<char>(p & 0xFF));
    }
    line.resize(row, '\0');
    out += line;
  }
  return out;
}

TEST(Bmp, A3By2ImageByteForByteAndItsAlphaMode) {
  kvtest::TempFolder folder;
  const std::vector<uint32_t> pixels = {
      d3dtest::Rgba(1, 2, 3, 4),     d3dtest::Rgba(10, 20, 30, 40), d3dtest::Rgba(255, 0, 7, 9),
      d3dtest::Rgba(50, 60, 70, 80), d3dtest::Rgba(0, 0, 0, 0),     d3dtest::Rgba(9, 8, 7, 6)};
  std::string path = Narrow(folder.Join(L"a.bmp"));
  // The pitch of 12 bytes is three pixels of four bytes. The rows in the file are also 12 bytes
  // long, but as nine colour bytes and three of padding.
  ASSERT_TRUE(d3d8_WriteBmp(path.c_str(), 3, 2, pixels.data(), 12, false));
  EXPECT_EQ(folder.ReadFile(L"a.bmp"), ExpectedBmp(3, 2, pixels));
  ASSERT_TRUE(d3d8_WriteBmp(path.c_str(), 3, 2, pixels.data(), 12, true));
  std::vector<uint32_t> grey;
  // With the last argument true the writer shows alpha as grey: the first pixel's alpha 4 becomes
  // 0x040404.
  for (uint32_t p : pixels) grey.push_back((p >> 24) * 0x010101u);
  EXPECT_EQ(folder.ReadFile(L"a.bmp"), ExpectedBmp(3, 2, grey));
  EXPECT_FALSE(d3d8_WriteBmp("", 3, 2, pixels.data(), 12, false));
  EXPECT_FALSE(d3d8_WriteBmp(path.c_str(), 3, 2, nullptr, 12, false));
  // The writer does not create the folder a path names, so a path into an absent one must fail.
  EXPECT_FALSE(d3d8_WriteBmp(Narrow(folder.Join(L"missing\\b.bmp")).c_str(), 3, 2,
                             pixels.data(), 12, false));
}

TEST(Bmp, RowsArePaddedToFourBytes) {
  // 300 is already a multiple of four and gets no padding; 303 needs one byte.
  EXPECT_EQ(d3d8_BmpRowBytes(100), 300u);
  EXPECT_EQ(d3d8_BmpRowBytes(101), 304u);
  kvtest::TempFolder folder;
  std::vector<uint32_t> pixels(101 * 10, 0xFFFFFFFF);
  std::string path = Narrow(folder.Join(L"w.bmp"));
  ASSERT_TRUE(d3d8_WriteBmp(path.c_str(), 101, 10, pixels.data(), 101 * 4, false));
  std::optional<std::string> file = folder.ReadFile(L"w.bmp");
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->size(), 54u + 304u * 10u);
  // The first stored row holds 303 colour bytes at 0 to 302 and one padding byte at 303. White
  // pixels make the two kinds of byte easy to tell apart.
  EXPECT_EQ((*file)[54 + 303], '\0');
  EXPECT_EQ(static_cast<uint8_t>((*file)[54 + 302]), 0xFF);
  // The source pitch stays at 101 pixels while the width is 100, so the size written must follow
  // the width and not the pitch.
  ASSERT_TRUE(d3d8_WriteBmp(path.c_str(), 100, 10, pixels.data(), 101 * 4, false));
  EXPECT_EQ(folder.ReadFile(L"w.bmp")->size(), 54u + 300u * 10u);
}

// Grids of 2304 samples: `moved` samples changed by `delta`, the rest by `rest`.
HostFlashResult Compare(uint32_t moved, int delta, int rest) {
  std::vector<uint8_t> before(kD3d8FlashSamples * 3, 100), after(kD3d8FlashSamples * 3);
  // The moved samples come first in the grid. Both changes must keep 100 plus the change within 0
  // to 255, or the cast would wrap.
  for (uint32_t i = 0; i < kD3d8FlashSamples; ++i)
    for (int c = 0; c < 3; ++c) after[i * 3 + c] = static_cast<uint8_t>(100 + (i < moved ? delta : rest));
  return d3d8_CompareFlashGrids(before.data(), after.data());
}

TEST(PresentFlash, OnlyALargeCoherentChangeIsAFlash) {
  // All the samples move together here, yet a change of 8 is too small to count as a flash; 12 is
  // enough.
  HostFlashResult r = Compare(kD3d8FlashSamples, 8, 8);
  EXPECT_FALSE(r.flash);
  EXPECT_EQ(r.coherent, 2304u);
  r = Compare(kD3d8FlashSamples, 12, 12);
  EXPECT_TRUE(r.flash);
  EXPECT_EQ(r.coherent, 2304u);
  EXPECT_EQ(r.meanDelta, 12);
  r = Compare(kD3d8FlashSamples, -12, -12);
  EXPECT_TRUE(r.flash);
  // The mean keeps its sign, which tells a darkening from a brightening.
  EXPECT_EQ(r.meanDelta, -12);
  // More than 72 % of the samples must move together: 1659 do, 1658 do not.
  r = Compare(1659, 16, -4);
  EXPECT_EQ(r.coherent, 1659u);
  EXPECT_TRUE(r.flash);
  r = Compare(1658, 16, -4);
  EXPECT_EQ(r.coherent, 1658u);
  // The mean is (1658 * 16 - 646 * 4) / 2304, about 10.4, and the mean of the absolute changes
  // about 12.6. Both stay large, so the share of samples is what decides against the flash.
  EXPECT_GT(r.meanDelta, 9);
  EXPECT_GT(r.meanAbs, 11u);
  EXPECT_FALSE(r.flash);
}

TEST(PresentFlash, TheGridSamplesCellCentres) {
  std::vector<uint32_t> pixels(128 * 72, 0);
  // The 64 x 36 cells are 2 x 2 pixels each, and only the pixel at offset (1, 1) of a cell is set.
  // A sampler that read another pixel would find 0.
  for (uint32_t r = 0; r < 36; ++r)
    for (uint32_t c = 0; c < 64; ++c) pixels[(2 * r + 1) * 128 + 2 * c + 1] = 0x00306090;
  std::vector<uint8_t> grid(kD3d8FlashSamples * 3);
  double means[3];
  d3d8_SampleFlashGrid(reinterpret_cast<const uint8_t*>(pixels.data()), 128 * 4, 128, 72,
                       grid.data(), means);
  // The grid keeps the byte order of the pixel in memory: 0x90 is the lowest byte of 0x00306090
  // and 0x30 the third.
  EXPECT_EQ(grid[0], 0x90);
  EXPECT_EQ(grid[kD3d8FlashSamples * 3 - 1], 0x30);
  EXPECT_DOUBLE_EQ(means[1], 0x60);
}

void ClearAndPresent(d3dtest::Device& device, uint32_t argb) {
  // Flag 1 clears the colour target alone, and the null rectangle list means the whole of it.
  device.Ops().Clear(device.Host(), 0, nullptr, 1, argb, 1.0f, 0);
  d3d8_PresentFrame();
}

KV_CHILD_CASE(D3dFlipCaptureSeries) {
  d3dtest::Device device(16, 8);
  if (device.Result() != S_OK) return 2;
  d3d8_SetFpsCap(0);
  // Forty flips go past number 35, so the absence of a fourth capture shows that the count ended
  // the series and not the end of the child.
  for (int i = 0; i < 40; ++i) ClearAndPresent(device, 0xFF102030);
  return 0;
}

KV_CHILD_CASE(D3dPresentFlash) {
  d3dtest::Device device(64, 36);
  if (device.Result() != S_OK) return 2;
  d3d8_SetFpsCap(0);
  // The first frame has no frame before it to be compared with; it sets the level for the next
  // one.
  ClearAndPresent(device, 0xFF202020);
  ClearAndPresent(device, 0xFF282828);  // +8: nothing
  ClearAndPresent(device, 0xFF808080);  // a flash upward
  return 0;
}

TEST(Captures, IndexCountAndStrideChooseTheFlipsWritten) {
  kvtest::TempFolder folder;
  std::string base = Narrow(folder.Join(L"flip"));
  // Index 5, count 3 and stride 10 choose the flips 5, 15 and 25. The variables are given to a
  // child process, so this process keeps its own environment.
  kvtest::ChildResult result =
      kvtest::RunChild("D3dFlipCaptureSeries", {{"KESTRION_CAPTURE_FLIP_PATH", base},
                                                {"KESTRION_CAPTURE_FLIP_INDEX", "5"},
                                                {"KESTRION_CAPTURE_FLIP_COUNT", "3"},
                                                {"KESTRION_CAPTURE_FLIP_STRIDE", "10"}});
  ASSERT_TRUE(result.started) << "start error " << result.startError << " after "
                              << result.starts << " starts";
  ASSERT_EQ(result.exitCode, 0u) << result.standardError;
  std::vector<uint32_t> pixels(16 * 8, d3dtest::Rgba(0x10, 0x20, 0x30));
  for (const wchar_t* name : {L"flip-0005.bmp", L"flip-0015.bmp", L"flip-0025.bmp"})
    EXPECT_EQ(folder.ReadFile(name), ExpectedBmp(16, 8, pixels)) << Narrow(name);
  // Flip 35 would be the fourth of the series, and flip 6 would appear if the stride were ignored.
  EXPECT_FALSE(folder.ReadFile(L"flip-0035.bmp").has_value());
  EXPECT_FALSE(folder.ReadFile(L"flip-0006.bmp").has_value());
  // The centre is printed as R, G, B, A, so the clear colour 0xFF102030 reads 102030FF.
  EXPECT_NE(result.standardError.find("D3D8: post-draw backbuffer 16x8 samples=2 nonblack=2 "
                                      "nonwhite=2 center=102030FF"),
            std::string::npos)
      << result.standardError;

  // A path alone captures exactly the first flip, to that path.
  kvtest::TempFolder single;
  std::string path = Narrow(single.Join(L"first.bmp"));
  result = kvtest::RunChild("D3dFlipCaptureSeries", {{"KESTRION_CAPTURE_FLIP_PATH", path}});
  ASSERT_EQ(result.exitCode, 0u);
  EXPECT_EQ(single.ReadFile(L"first.bmp"), ExpectedBmp(16, 8, pixels));
  size_t lines = 0;
  // Counts the matches: the search restarts one character after the start of the last match, and
  // stops when find returns npos.
  for (size_t at = 0; (at = result.standardError.find("post-draw backbuffer", at)) !=
                      std::string::npos;
       ++at)
    ++lines;
  EXPECT_EQ(lines, 1u);
}

TEST(Captures, APresentFlashIsReportedOnceUpward) {
  kvtest::ChildResult result =
      kvtest::RunChild("D3dPresentFlash", {{"KESTRION_TRACE_PRESENT_FLASH", "1"}});
  ASSERT_TRUE(result.started);
  ASSERT_EQ(result.exitCode, 0u) << result.standardError;
  size_t first = result.standardError.find("[PRESENT-FLASH] ");
  ASSERT_NE(first, std::string::npos) << result.standardError;
  // A second search from just past the first match proves that the step of 8 was not reported.
  EXPECT_EQ(result.standardError.find("[PRESENT-FLASH] ", first + 1), std::string::npos);
  // The flash goes from 0x28 to 0x80, which is 88 upward, and 0x80 is the mean of 128 in the three
  // channels.
  EXPECT_NE(result.standardError.find("n=1 direction=up coherent=2304/2304 mean_delta=88 "
                                      "mean_abs=88 mean_rgb=128.00/128.00/128.00 capture=none"),
            std::string::npos)
      << result.standardError;
}

TEST(Captures, ANonPresentingCaptureOfTheBackBufferAfterAClear) {
  kvtest::TempFolder folder;
  d3dtest::Device device(24, 10);
  ASSERT_EQ(device.Result(), S_OK);
  ASSERT_EQ(device.Ops().Clear(device.Host(), 0, nullptr, 1, 0xFF3366CC, 1.0f, 0), S_OK);
  std::string path = Narrow(folder.Join(L"shot.bmp"));
  // The counter is read on both sides of the capture to show that no frame was presented for it.
  uint32_t before = d3d8_FrameCounter();
  d3d8_CaptureDraw(path.c_str());
  EXPECT_EQ(d3d8_FrameCounter(), before);
  std::vector<uint32_t> pixels(24 * 10, d3dtest::Rgba(0x33, 0x66, 0xCC));
  EXPECT_EQ(folder.ReadFile(L"shot.bmp"), ExpectedBmp(24, 10, pixels));

  // A queued capture is taken by the next schedule run; texture captures read any texture.
  std::string queued = Narrow(folder.Join(L"queued.bmp"));
  d3d8_QueueNonPresentingCapture(queued.c_str());
  d3d8_RunCaptureSchedule(GetTickCount64());
  EXPECT_EQ(folder.ReadFile(L"queued.bmp"), ExpectedBmp(24, 10, pixels));
  ID3D11Texture2D* buffer = nullptr;
  // GetBuffer adds a reference, which is released below once both captures are done.
  d3d8_State().swapChain->GetBuffer(0, __uuidof(ID3D11Texture2D),
                                    reinterpret_cast<void**>(&buffer));
  std::string texturePath = Narrow(folder.Join(L"texture.bmp"));
  EXPECT_EQ(d3d8_CaptureTextureToBmp(buffer, texturePath.c_str()), 1);
  EXPECT_EQ(d3d8_CaptureTextureToBmp(buffer, ""), 0);
  buffer->Release();
  EXPECT_EQ(folder.ReadFile(L"texture.bmp"), ExpectedBmp(24, 10, pixels));
}

// Returns null when the device refuses the texture. The caller owns the one reference. The texture
// has default usage and no CPU access, so it cannot be mapped directly.
ID3D11Texture2D* MakeTexture(uint32_t width, uint32_t height, DXGI_FORMAT format,
                             const void* texels, uint32_t pitch) {
  D3D11_TEXTURE2D_DESC desc{};
  desc.Width = width;
  desc.Height = height;
  desc.MipLevels = desc.ArraySize = 1;
  desc.Format = format;
  desc.SampleDesc.Count = 1;
  desc.BindFlags = D3D11_BIND_SHADER_RESOURCE;
  D3D11_SUBRESOURCE_DATA data = {texels, pitch, 0};
  ID3D11Texture2D* texture = nullptr;
  d3d8_GetDevice()->CreateTexture2D(&desc, &data, &texture);
  return texture;
}

KV_CHILD_CASE(D3dCaptureRefusesFormats) {
  d3dtest::Device device(16, 16);
  if (device.Result() != S_OK) return 2;
  kvtest::TempFolder folder;
  // A 2048 x 2048 BC1 texture maps 2 MiB; read as 4 bytes a texel it would span 16 MiB.
  struct Case {
    uint32_t side;
    DXGI_FORMAT format;
    // Bytes per row of texels, or per row of 4 x 4 blocks for the BC formats: 2048 / 4 blocks of 8
    // bytes are 4096.
    uint32_t pitch;
  } cases[] = {{2048, DXGI_FORMAT_BC1_UNORM, 2048 / 4 * 8},
               {64, DXGI_FORMAT_BC3_UNORM, 64 / 4 * 16},
               {64, DXGI_FORMAT_R8_UNORM, 64},
               {64, DXGI_FORMAT_B5G6R5_UNORM, 128},
               {64, DXGI_FORMAT_R32G32B32A32_FLOAT, 1024}};
  // 4 MiB cover the largest case, whose 512 block rows of 4096 bytes need 2 MiB.
  std::vector<uint8_t> texels(2048 * 2048, 0x5A);
  int refused = 0;
  for (const Case& c : cases) {
    ID3D11Texture2D* texture = MakeTexture(c.side, c.side, c.format, texels.data(), c.pitch);
    if (texture == nullptr) return 3;
    const std::string path = Narrow(folder.Join(L"refused.bmp"));
    // A refusal counts only when no file was left behind. The cases share one path, so a file
    // written by one would fail the later ones too.
    if (d3d8_CaptureTextureToBmp(texture, path.c_str()) == 0 &&
        GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES)
      ++refused;
    texture->Release();
  }
  // The 5 is the number of cases above and must change with them, as must the list of lines in the
  // test below.
  return refused == 5 ? 0 : 4;
}

TEST(Captures, TexturesOfFormatsTheBmpCannotShowAreRefusedWithALine) {
  kvtest::ChildResult r = kvtest::RunChild("D3dCaptureRefusesFormats");
  // A child that never started has no exit code to check.
  ASSERT_TRUE(r.started) << "start error " << r.startError << " after " << r.starts << " starts";
  EXPECT_EQ(r.exitCode, 0u) << r.standardError;
  // The numbers are the DXGI_FORMAT values of the child's cases, in the same order.
  for (const char* line : {"format 71 (2048x2048)", "format 77 (64x64)", "format 61 (64x64)",
                           "format 85 (64x64)", "format 2 (64x64)"})
    EXPECT_NE(r.standardError.find(std::string("D3D8: capture refused: ") + line +
                                   " cannot be written as a BMP"),
              std::string::npos)
        << line << "\n"
        << r.standardError;
}

TEST(Captures, ATextureOfFourByteTexelsIsWrittenRowByRow) {
  kvtest::TempFolder folder;
  d3dtest::Device device(16, 16);
  ASSERT_EQ(device.Result(), S_OK);
  // An odd width, whose mapped rows are padded past their 12 bytes.
  const uint32_t width = 3, height = 2;
  std::vector<uint32_t> texels = {d3dtest::Rgba(1, 2, 3),    d3dtest::Rgba(4, 5, 6),
                                  d3dtest::Rgba(7, 8, 9),    d3dtest::Rgba(10, 11, 12),
                                  d3dtest::Rgba(13, 14, 15), d3dtest::Rgba(16, 17, 18)};
  // Both formats get the same bytes and are expected to give the same file, with a texel's first
  // byte in the place of red.
  for (DXGI_FORMAT format : {DXGI_FORMAT_R8G8B8A8_UNORM, DXGI_FORMAT_B8G8R8A8_UNORM}) {
    SCOPED_TRACE(static_cast<int>(format));
    ID3D11Texture2D* texture = MakeTexture(width, height, format, texels.data(), width * 4);
    ASSERT_NE(texture, nullptr);
    const std::string path = Narrow(folder.Join(L"texture.bmp"));
    EXPECT_EQ(d3d8_CaptureTextureToBmp(texture, path.c_str()), 1);
    texture->Release();
    EXPECT_EQ(folder.ReadFile(L"texture.bmp"), ExpectedBmp(width, height, texels));
  }
}

TEST(Captures, TimedCapturesArmedByHandKeepTheirInterval) {
  // The prefix lies in a folder of the test's own: an armed capture is taken by whichever
  // present comes next in this process.
  kvtest::TempFolder folder;
  const std::string shot = Narrow(folder.Join(L"shot"));
  d3d8_ArmTimedCapture("", 100, 3);
  d3d8_ArmTimedCapture(shot.c_str(), 100, 0);
  // The state is read after this call: the interval of 100 is kept, and the 300 captures asked for
  // are limited to 256.
  d3d8_ArmTimedCapture(shot.c_str(), 100, 300);
  HostTimedCaptureState state = d3d8_TimedCaptureState();
  EXPECT_STREQ(state.prefix, shot.c_str());
  EXPECT_EQ(state.interval, 100u);
  EXPECT_EQ(state.wanted, 256u);
  // An interval above 60000 is limited to that value.
  d3d8_ArmTimedCapture(shot.c_str(), 90000, 1);
  EXPECT_EQ(d3d8_TimedCaptureState().interval, 60000u);
  // The one capture wanted is due at once; once taken, later presents write nothing.
  d3d8_RunCaptureSchedule(GetTickCount64());
  EXPECT_EQ(d3d8_TimedCaptureState().taken, 1u);
}

}  // namespace

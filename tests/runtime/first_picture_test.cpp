// The first picture, end to end: kestrion_velko.exe runs the fixture game, whose translated code
// draws a pattern into its guest framebuffer and then, through the trapped put register, runs a
// push buffer that binds the 3D object, sets the surface registers and flips. Nothing was drawn,
// so the flip uploads the guest framebuffer to the back buffer and presents it; the flip capture
// writes the presented picture to a BMP, which must hold the pattern exactly.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/input/input.h"
#include "runtime/nv2a/nv2a_internal.h"
#include "tests/fixtures/game/fixture_game.h"
#include "tests/runtime/runtime_fixture.h"

namespace kvtest {
namespace {

constexpr uint32_t kRunTimeoutMs = 120000;

uint32_t U32(const std::string& bytes, size_t at) {
  uint32_t value = 0;
  std::memcpy(&value, bytes.data() + at, 4);
  return value;
}

constexpr uint32_t kWidth = kvfixture::kGameFramebufferWidth;
constexpr uint32_t kHeight = kvfixture::kGameFramebufferHeight;
constexpr uint32_t kRowBytes = (kWidth * 3 + 3) / 4 * 4;

// Runs the fixture game with the capture of flip `index` and reads the BMP, which must hold a
// picture of the framebuffer's size; the installation is laid out first unless `lay` is false,
// and `extra` goes over the run's environment.
void RunAndCapture(FixtureInstallation* installation, const char* index, ChildResult* run,
                   std::string* bmp, bool lay = true, const std::vector<EnvChange>& extra = {}) {
  if (lay) MakeInstallation(installation, true);
  ASSERT_TRUE(installation->ready);
  const std::wstring capture = installation->root.Join(L"flip.bmp");
  std::vector<EnvChange> env = RunEnvironment(*installation);
  env.push_back({"KESTRION_CAPTURE_FLIP_PATH", Utf8(capture)});
  env.push_back({"KESTRION_CAPTURE_FLIP_INDEX", index});
  env.insert(env.end(), extra.begin(), extra.end());
  *run = RunProgram(RuntimeProgramPath(), {installation->gameFolder}, env,
                    installation->workFolder, kRunTimeoutMs);
  ASSERT_TRUE(run->started);
  ASSERT_FALSE(run->timedOut) << DescribeRun(*run);
  ASSERT_EQ(run->exitCode, 0u) << DescribeRun(*run);
  const std::optional<std::string> file = installation->root.ReadFile(L"flip.bmp");
  ASSERT_TRUE(file.has_value()) << DescribeRun(*run);
  *bmp = *file;
  ASSERT_GE(bmp->size(), 54u);
  ASSERT_EQ(bmp->substr(0, 2), "BM");
  ASSERT_EQ(U32(*bmp, 18), kWidth);  // the back buffer is the framebuffer's size
  ASSERT_EQ(U32(*bmp, 22), kHeight);
  ASSERT_EQ(bmp->size(), 54u + kRowBytes * kHeight);
}

// The pixel at (x, y) of a captured BMP as 0xRRGGBB (rows run bottom-up).
uint32_t PixelAt(const std::string& bmp, uint32_t x, uint32_t y) {
  const auto* bgr = reinterpret_cast<const uint8_t*>(
      bmp.data() + 54 + size_t{kHeight - 1 - y} * kRowBytes + 3 * x);
  return static_cast<uint32_t>(bgr[2]) << 16 | static_cast<uint32_t>(bgr[1]) << 8 | bgr[0];
}

// How many pixels of the side x side square at (left, top) of a capture differ from the texels
// it shows 1:1 (expected(x, y) as 0xRRGGBB); the first of them is described in *first.
template <typename Expected>
uint32_t WrongTexels(const std::string& bmp, uint32_t left, uint32_t top, uint32_t side,
                     Expected expected, std::string* first) {
  uint32_t wrong = 0;
  for (uint32_t y = 0; y < side; ++y) {
    for (uint32_t x = 0; x < side; ++x) {
      const uint32_t want = expected(x, y);
      const uint32_t got = PixelAt(bmp, left + x, top + y);
      if (got != want && wrong++ == 0) {
        char text[96];
        std::snprintf(text, sizeof text, "texel %u,%u: %06X, expected %06X", x, y, got, want);
        *first = text;
      }
    }
  }
  return wrong;
}

TEST(FirstPicture, TheFlipPresentsTheGuestFramebuffer) {
  FixtureInstallation installation;
  ChildResult run;
  std::string bmp;
  RunAndCapture(&installation, "1", &run, &bmp);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(HasLineStartingWith(run.standardOutput + run.standardError,
                                  "D3D8: Uploaded Xbox framebuffer 640x480 pitch=2560"))
      << DescribeRun(run);

  uint32_t wrong = 0;
  std::string firstWrong;
  for (uint32_t y = 0; y < kHeight; ++y) {
    const size_t row = 54 + size_t{kHeight - 1 - y} * kRowBytes;  // rows run bottom-up
    for (uint32_t x = 0; x < kWidth; ++x) {
      const uint32_t pixel = kvfixture::FramebufferPixel(x, y);
      const auto* bgr = reinterpret_cast<const uint8_t*>(bmp.data() + row + 3 * x);
      const bool same = bgr[0] == (pixel & 0xFF) && bgr[1] == ((pixel >> 8) & 0xFF) &&
                        bgr[2] == ((pixel >> 16) & 0xFF);
      if (!same && wrong++ == 0) {
        firstWrong = std::to_string(x) + "," + std::to_string(y) + ": " +
                     std::to_string(bgr[0]) + "/" + std::to_string(bgr[1]) + "/" +
                     std::to_string(bgr[2]);
      }
    }
  }
  EXPECT_EQ(wrong, 0u) << "first at " << firstWrong;
}

// The second frame: the game's second push buffer (its DMA object ends at the commands' last
// byte) clears a surface of its own, draws an immediate-mode triangle and, under a window clip,
// a DRAW_ARRAYS strip over the whole screen through a vertex program, names the surface in the
// PCRTC start and flips. The second flip's capture holds the triangle's colour at its centroid,
// the strip on the clip's inclusive edges and the clear colour just outside them.
TEST(FirstPicture, TheSecondFlipShowsTheDrawnFrame) {
  FixtureInstallation installation;
  ChildResult run;
  std::string bmp;
  RunAndCapture(&installation, "2", &run, &bmp);
  if (HasFatalFailure()) return;
  auto pixel = [&](uint32_t x, uint32_t y) { return PixelAt(bmp, x, y); };
  using namespace kvfixture;
  const uint32_t clear = kFrameClearColor & 0xFFFFFF;
  const uint32_t triangle = kFrameTriangleColor & 0xFFFFFF;
  const uint32_t strip = kFrameStripColor & 0xFFFFFF;
  struct Expected {
    uint32_t x, y, colour;
  } cases[] = {
      {200, 166, triangle},  // the centroid of (100,100) (300,100) (200,300)
      {500, 375, strip},
      {kFrameClipLeft, kFrameClipTop, strip},
      {kFrameClipRight, kFrameClipBottom, strip},
      {kFrameClipLeft - 1, 375, clear},
      {kFrameClipRight + 1, 375, clear},
      {500, kFrameClipTop - 1, clear},
      {500, kFrameClipBottom + 1, clear},
      {20, 460, clear},
      {620, 20, clear},
  };
  for (const Expected& e : cases) {
    EXPECT_EQ(pixel(e.x, e.y), e.colour) << e.x << "," << e.y << "\n" << DescribeRun(run);
  }
}

// The fixed-function array draw of the fourth frame: the game named its vertex buffer through
// its own set-stream-source, whose hook site hands the stream to the GPU emulation; the strip of
// pre-transformed white vertices covers its rectangle exactly, and the clear colour stays around
// it.
TEST(FirstPicture, TheFourthFlipShowsTheFixedFunctionArrayDraw) {
  FixtureInstallation installation;
  ChildResult run;
  std::string bmp;
  RunAndCapture(&installation, "4", &run, &bmp);
  if (HasFatalFailure()) return;
  using namespace kvfixture;
  const uint32_t clear = kFrameClearColor & 0xFFFFFF;
  const struct {
    uint32_t x, y, colour;
  } cases[] = {
      {kFixedLeft, kFixedTop, 0xFFFFFF},
      {kFixedRight - 1, kFixedBottom - 1, 0xFFFFFF},
      {(kFixedLeft + kFixedRight) / 2, (kFixedTop + kFixedBottom) / 2, 0xFFFFFF},
      {kFixedLeft - 1, kFixedTop + 10, clear},
      {kFixedRight, kFixedTop + 10, clear},
      {kFixedLeft + 10, kFixedTop - 1, clear},
      {kFixedLeft + 10, kFixedBottom, clear},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PixelAt(bmp, c.x, c.y), c.colour) << c.x << "," << c.y << "\n" << DescribeRun(run);
  }
}

// An R5G6B5 colour widened to 0xRRGGBB by repeating its top bits.
uint32_t Widen565(uint16_t c) {
  const uint32_t r = c >> 11, g = (c >> 5) & 0x3F, b = c & 0x1F;
  return (r << 3 | r >> 2) << 16 | (g << 2 | g >> 4) << 8 | (b << 3 | b >> 2);
}

uint32_t SwizzledTexel(uint32_t x, uint32_t y) {
  return kvfixture::QuadSwizzledTexel(x, y) & 0xFFFFFF;
}

uint32_t Dxt1Texel(uint32_t x, uint32_t y) {
  using namespace kvfixture;
  const uint32_t block = (y / 4) * (kQuadTextureSide / 4) + x / 4;
  return Widen565(kQuadDxt1Endpoints[block][QuadDxt1Index(x % 4, y % 4)]);
}

// The textured quads of the second frame: every pixel of each texel's cell holds the texel
// exactly, the swizzled texture's own colours and the DXT1 blocks' endpoints widened from R5G6B5;
// the pixels just outside each quad's edges hold the clear colour.
TEST(FirstPicture, TheSecondFlipShowsTheTexturedQuadsTexelForTexel) {
  FixtureInstallation installation;
  ChildResult run;
  std::string bmp;
  RunAndCapture(&installation, "2", &run, &bmp);
  if (HasFatalFailure()) return;
  using namespace kvfixture;
  const uint32_t clear = kFrameClearColor & 0xFFFFFF;
  struct Quad {
    const char* name;
    uint32_t left;
    uint32_t (*texel)(uint32_t, uint32_t);
  } quads[] = {{"swizzled A8R8G8B8", kQuadSwizzledLeft, SwizzledTexel},
               {"DXT1", kQuadDxt1Left, Dxt1Texel}};
  for (const Quad& q : quads) {
    uint32_t wrong = 0;
    std::string firstWrong;
    for (uint32_t ty = 0; ty < kQuadTextureSide; ++ty) {
      for (uint32_t tx = 0; tx < kQuadTextureSide; ++tx) {
        const uint32_t expected = q.texel(tx, ty);
        for (uint32_t dy = 0; dy < kQuadTexelPixels; ++dy) {
          for (uint32_t dx = 0; dx < kQuadTexelPixels; ++dx) {
            const uint32_t x = q.left + tx * kQuadTexelPixels + dx;
            const uint32_t y = kQuadTop + ty * kQuadTexelPixels + dy;
            const uint32_t got = PixelAt(bmp, x, y);
            if (got != expected && wrong++ == 0) {
              char text[96];
              std::snprintf(text, sizeof text, "texel %u,%u at %u,%u: %06X, expected %06X", tx,
                            ty, x, y, got, expected);
              firstWrong = text;
            }
          }
        }
      }
    }
    EXPECT_EQ(wrong, 0u) << q.name << ": first " << firstWrong << "\n" << DescribeRun(run);
    const uint32_t mid = kQuadSide / 2;
    EXPECT_EQ(PixelAt(bmp, q.left - 1, kQuadTop + mid), clear) << q.name;
    EXPECT_EQ(PixelAt(bmp, q.left + kQuadSide, kQuadTop + mid), clear) << q.name;
    EXPECT_EQ(PixelAt(bmp, q.left + mid, kQuadTop - 1), clear) << q.name;
    EXPECT_EQ(PixelAt(bmp, q.left + mid, kQuadTop + kQuadSide), clear) << q.name;
  }
}

// The upgrade texture's quad of the second frame: with PS2 UPGRADES on, the bind gives the clone
// the replacement table holds the program's own RCDATA 205 for, and the quad shows its texels 1:1
// (as the program holds them, read from its resources); with the option off it shows the game's
// own texels.
TEST(FirstPicture, TheUpgradeTextureReplacesTheMarkedTextureOnlyWithTheOptionOn) {
  using namespace kvfixture;
  HMODULE program = LoadLibraryExW(RuntimeProgramPath().c_str(), nullptr,
                                   LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(program, nullptr);
  HRSRC found = FindResourceW(program, MAKEINTRESOURCEW(205), MAKEINTRESOURCEW(10));
  ASSERT_NE(found, nullptr);
  ASSERT_EQ(SizeofResource(program, found), 256u * 256u * 4u);
  const auto* texels = static_cast<const uint32_t*>(LockResource(LoadResource(program, found)));
  ASSERT_NE(texels, nullptr);
  for (const char* option : {"1", "0"}) {
    SCOPED_TRACE(std::string("PS2Upgrades=") + option);
    FixtureInstallation installation;
    MakeInstallation(&installation, true);
    ASSERT_TRUE(installation.ready);
    ASSERT_TRUE(installation.root.WriteFile(
        L"config/kestrion_velko.ini", std::string("[VelkoOptions]\r\nPS2Upgrades=") + option + "\r\n"));
    ChildResult run;
    std::string bmp;
    RunAndCapture(&installation, "2", &run, &bmp, false);
    if (HasFatalFailure()) break;
    std::string firstWrong;
    const uint32_t wrong = WrongTexels(
        bmp, kUpgradeQuadLeft, kUpgradeQuadTop, kUpgradeQuadSide,
        [&](uint32_t x, uint32_t y) {
          return (option[0] == '1' ? texels[y * 256 + x] : kUpgradeGameTexel) & 0xFFFFFF;
        },
        &firstWrong);
    EXPECT_EQ(wrong, 0u) << "first " << firstWrong << "\n" << DescribeRun(run);
    EXPECT_EQ(PixelAt(bmp, kUpgradeQuadLeft + kUpgradeQuadSide, kUpgradeQuadTop + 10),
              kFrameClearColor & 0xFFFFFF);
  }
  FreeLibrary(program);
}

// The prompt region's quad of the second frame: in isolated runs the prompt device file picks the
// glyphs, and the quad shows 1:1 the glyph of action 8's binding with the default controls (the
// keyboard's key at 2, the Xbox pad's A at 0); with FIXED XBOX PROMPTS on the binding gives no
// object and the game's own texels stay. The capture holds RGB only (a texel of alpha 0 shows its
// colour: the quad is not blended).
TEST(FirstPicture, ThePromptRegionShowsTheBoundInputsGlyphOfThePromptDevice) {
  using namespace kvfixture;
  struct Case {
    const char* device;
    const char* options;
    int kind;  // the glyph's device kind; -1: the game's own texels
  } cases[] = {{"2", "", kInputDeviceKeyboard},
               {"0", "", kInputDeviceXInput},
               {"2", "FixedXboxPrompts=1\r\n", -1}};
  uint32_t keyboardGlyph = 0, padGlyph = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("device file ") + c.device + (c.kind < 0 ? ", fixed prompts" : ""));
    std::vector<uint32_t> expected(kPromptQuadSide * kPromptQuadSide, kPromptGameTexel & 0xFFFFFF);
    uint32_t binding = 0, glyph = 0;
    if (c.kind >= 0) {
      binding = input_PromptBinding(8, c.kind, -1);
      glyph = input_BindingGlyph(binding, c.kind);
      (c.kind == kInputDeviceKeyboard ? keyboardGlyph : padGlyph) = glyph;
      uint32_t* pixels = input_DecodePromptGlyph(glyph);
      ASSERT_NE(pixels, nullptr) << glyph;
      for (uint32_t i = 0; i < expected.size(); ++i) expected[i] = pixels[i] & 0xFFFFFF;
      input_FreePromptPixels(pixels);
    }
    FixtureInstallation installation;
    MakeInstallation(&installation, true);
    ASSERT_TRUE(installation.ready);
    ASSERT_TRUE(installation.root.WriteFile(L"prompt-device.txt", std::string(c.device) + "\n"));
    ASSERT_TRUE(installation.root.WriteFile(L"config/kestrion_velko.ini",
                                            std::string("[VelkoOptions]\r\n") + c.options));
    ChildResult run;
    std::string bmp;
    RunAndCapture(&installation, "2", &run, &bmp, false,
                  {{"KESTRION_TEST_ISOLATE_INPUT", "1"},
                   {"KESTRION_TEST_PROMPT_FILE", Utf8(installation.root.Join(L"prompt-device.txt"))}});
    if (HasFatalFailure()) break;
    // The binding's line names the glyph, the region, the device and the binding.
    char start[64], end[64];
    std::snprintf(start, sizeof start, "[PROMPTS] asset=%u region=%08X ", glyph, kPromptRegion);
    std::snprintf(end, sizeof end, " device=%d binding=%u", c.kind, binding);
    uint32_t promptLines = 0, bindingLines = 0;
    for (const std::string& line : Lines(run.standardOutput + run.standardError)) {
      if (line.rfind("[PROMPTS] ", 0) != 0) continue;
      ++promptLines;
      bindingLines += line.rfind(start, 0) == 0 && line.size() > std::strlen(end) &&
                      line.compare(line.size() - std::strlen(end), std::string::npos, end) == 0;
    }
    EXPECT_EQ(promptLines, c.kind >= 0 ? 1u : 0u) << DescribeRun(run);
    EXPECT_EQ(bindingLines, c.kind >= 0 ? 1u : 0u) << start << "..." << end << "\n"
                                                    << DescribeRun(run);
    std::string firstWrong;
    const uint32_t wrong = WrongTexels(
        bmp, kPromptQuadLeft, kPromptQuadTop, kPromptQuadSide,
        [&](uint32_t x, uint32_t y) { return expected[y * kPromptQuadSide + x]; }, &firstWrong);
    EXPECT_EQ(wrong, 0u) << "first " << firstWrong << "\n" << DescribeRun(run);
    const uint32_t clear = kFrameClearColor & 0xFFFFFF;
    const uint32_t mid = kPromptQuadSide / 2;
    EXPECT_EQ(PixelAt(bmp, kPromptQuadLeft - 1, kPromptQuadTop + mid), clear);
    EXPECT_EQ(PixelAt(bmp, kPromptQuadLeft + kPromptQuadSide, kPromptQuadTop + mid), clear);
    EXPECT_EQ(PixelAt(bmp, kPromptQuadLeft + mid, kPromptQuadTop - 1), clear);
    EXPECT_EQ(PixelAt(bmp, kPromptQuadLeft + mid, kPromptQuadTop + kPromptQuadSide), clear);
  }
  // The pad shows A; the keyboard a key glyph of its own, so the two runs cannot pass on one image.
  EXPECT_EQ(padGlyph, 174u);
  EXPECT_NE(keyboardGlyph, padGlyph);
  EXPECT_NE(keyboardGlyph, kPromptUnknownGlyph);
}

// The third frame: the game writes a YUY2 picture, programs PVIDEO buffer 0 through the trapped
// registers, names its framebuffer in the PCRTC start again and flips with nothing drawn. The
// third flip's capture holds the picture's converted colours at the overlay's rectangle (every
// pixel, unscaled) and the guest framebuffer everywhere else, right up to the rectangle's edges.
TEST(FirstPicture, TheThirdFlipShowsTheVideoOverlayOverTheFramebuffer) {
  FixtureInstallation installation;
  ChildResult run;
  std::string bmp;
  RunAndCapture(&installation, "3", &run, &bmp);
  if (HasFatalFailure()) return;
  using namespace kvfixture;
  const std::string output = run.standardOutput + run.standardError;
  EXPECT_TRUE(HasLineStartingWith(output, "[PVIDEO] base=00000000 offset=01100000 limit=011FFFFF "
                                          "in=64x32 pitch=160 point=0/0 out=200/120/64x32"))
      << DescribeRun(run);
  auto pixel = [&](uint32_t x, uint32_t y) { return PixelAt(bmp, x, y); };
  // The guest bytes of picture row y, as the game wrote them.
  auto pictureRow = [](uint32_t y) {
    std::string row(kGameVideoPitch, '\0');
    for (uint32_t x = 0; x < kGameVideoWidth; ++x) {
      row[2 * x] = static_cast<char>(VideoLuma(x, y));
      row[2 * x + 1] = static_cast<char>((x & 1) == 0 ? VideoU(x / 2, y) : VideoV(x / 2, y));
    }
    return row;
  };
  uint32_t wrong = 0, distinct = 0, last = 0xFFFFFFFF;
  std::string firstWrong;
  auto expect = [&](uint32_t x, uint32_t y, uint32_t colour) {
    const uint32_t seen = pixel(x, y);
    if (seen != colour && wrong++ == 0) {
      char text[96];
      std::snprintf(text, sizeof text, "%u,%u: %06X, expected %06X", x, y, seen, colour);
      firstWrong = text;
    }
  };
  for (uint32_t y = 0; y < kGameVideoHeight; ++y) {
    const std::string row = pictureRow(y);
    for (uint32_t x = 0; x < kGameVideoWidth; ++x) {
      uint8_t bgra[4];
      nv2a_ConvertYuvTexel(reinterpret_cast<const uint8_t*>(row.data()), x, false, bgra);
      const uint32_t colour = uint32_t{bgra[2]} << 16 | uint32_t{bgra[1]} << 8 | bgra[0];
      distinct += colour != last;
      last = colour;
      expect(kGameVideoOutX + x, kGameVideoOutY + y, colour);
    }
  }
  // The picture is no single colour, so a flat fill cannot pass.
  EXPECT_GT(distinct, kGameVideoWidth * kGameVideoHeight / 4);
  // Outside the rectangle: the framebuffer, on the four edges just outside and far away.
  for (uint32_t y = 0; y < kHeight; ++y) {
    for (uint32_t x = 0; x < kWidth; ++x) {
      const bool inside = x >= kGameVideoOutX && x < kGameVideoOutX + kGameVideoWidth &&
                          y >= kGameVideoOutY && y < kGameVideoOutY + kGameVideoHeight;
      if (!inside) expect(x, y, FramebufferPixel(x, y) & 0xFFFFFF);
    }
  }
  EXPECT_EQ(wrong, 0u) << "first at " << firstWrong << "\n" << DescribeRun(run);
}

}  // namespace
}  // namespace kvtest

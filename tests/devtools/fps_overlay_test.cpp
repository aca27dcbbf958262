// The frame-time overlay: its text, graph points and alpha rules as functions, and the panel on
// the real swap chain with scripted clocks (in children: the overlay switches on only with
// developer_menu = 1, which is read once per process).
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/devtools/devtools.h"
#include "tests/bench/testbench.h"
#include "tests/d3d/d3d_harness.h"

namespace {

TEST(FpsOverlayText, AveragesTheNewestSixtyIntervalsAndShowsTheLastOne) {
  struct Case {
    std::vector<uint32_t> intervals;
    const char* fps;
  };
  std::vector<uint32_t> slowFrame(59, 16667);
  slowFrame.push_back(100000);
  std::vector<uint32_t> old(100, 50000);
  old.insert(old.end(), 60, 10000);
  const Case cases[] = {
      {{}, "FPS 0.0   Frametime 0.00 ms"},
      {slowFrame, "FPS 55.4   Frametime 100.00 ms"},
      {{20000, 20000, 20000}, "FPS 50.0   Frametime 20.00 ms"},  // fewer than 60 recorded
      {old, "FPS 100.0   Frametime 10.00 ms"},                   // older ones do not count
      {{0, 0}, "FPS 0.0   Frametime 0.00 ms"},
      {{33333}, "FPS 30.0   Frametime 33.33 ms"},
  };
  for (const Case& c : cases) {
    FpsOverlayText text = devtools_FpsOverlayText(c.intervals.data(),
                                                  static_cast<uint32_t>(c.intervals.size()), 1.0f);
    EXPECT_STREQ(text.fps, c.fps) << c.intervals.size() << " intervals";
  }
  EXPECT_STREQ(devtools_FpsOverlayText(nullptr, 5, 1.0f).fps, "FPS 0.0   Frametime 0.00 ms");
}

TEST(FpsOverlayText, WorldLineNamesTheFreeCameraSpeed) {
  const std::pair<float, const char*> cases[] = {
      {1.0f, "World 100%  |  16.7 / 33.3 ms guides"},
      {0.0f, "World frozen  |  16.7 / 33.3 ms guides"},
      {0.2f, "World 20%  |  16.7 / 33.3 ms guides"},
      {2.0f, "World 100%  |  16.7 / 33.3 ms guides"},
  };
  for (const auto& [scale, line] : cases)
    EXPECT_STREQ(devtools_FpsOverlayText(nullptr, 0, scale).world, line) << scale;
}

TEST(FpsOverlayGraph, PointsSpanThePanelAndClampAtTheTop) {
  const std::pair<uint32_t, int32_t> xs[] = {{0, 10}, {58, 134}, {59, 136}, {158, 347}, {159, 350}};
  for (const auto& [index, x] : xs) EXPECT_EQ(devtools_FpsOverlayPointX(index), x) << index;
  const std::pair<uint32_t, int32_t> ys[] = {
      {0, 120},     {16667, 100}, {33334, 80},   {33333, 81},
      {60000, 48},  {99999, 48},  {100000, 48},  {0xFFFFFFFFu, 48},
  };
  for (const auto& [interval, y] : ys) EXPECT_EQ(devtools_FpsOverlayPointY(interval), y) << interval;
}

// 0xAARRGGBB pixels of a small image from rows of characters: '.' black, '#' grey 0x102030,
// 'a' black with alpha already set (which must count as black).
std::vector<uint32_t> Image(const std::vector<std::string>& rows) {
  std::vector<uint32_t> pixels;
  for (const std::string& row : rows)
    for (char c : row) pixels.push_back(c == '#' ? 0x00102030u : c == 'a' ? 0xFF000000u : 0u);
  return pixels;
}

TEST(FpsOverlayAlpha, ColourGivesItsBrightestComponentAndBlackNeighboursAHalo) {
  struct Case {
    std::vector<std::string> image;
    std::vector<std::string> alpha;  // '0' none, 'h' halo 192, 'c' the colour's 0x30
  };
  const Case cases[] = {
      {{".....", ".....", "..#..", ".....", "....."},
       {"00000", "0hhh0", "0hch0", "0hhh0", "00000"}},
      {{"#....", ".....", "....#"}, {"ch000", "hh0hh", "000hc"}},  // clipped at the edges
      {{"aaaa", "aaaa"}, {"0000", "0000"}},                        // alpha bits are not colour
      {{"a#a."}, {"hch0"}},
  };
  for (const Case& c : cases) {
    std::vector<uint32_t> pixels = Image(c.image);
    const std::vector<uint32_t> before = pixels;
    const uint32_t width = static_cast<uint32_t>(c.image[0].size());
    devtools_FpsOverlayAlpha(pixels.data(), width, static_cast<uint32_t>(c.image.size()));
    std::string got;
    for (uint32_t i = 0; i < pixels.size(); ++i) {
      EXPECT_EQ(pixels[i] & 0xFFFFFF, before[i] & 0xFFFFFF) << "colour changed at " << i;
      const uint32_t a = pixels[i] >> 24;
      got += a == 0 ? '0' : a == 192 ? 'h' : a == 0x30 ? 'c' : '?';
      if ((i + 1) % width == 0 && i + 1 < pixels.size()) got += '|';
    }
    std::string want;
    for (const std::string& row : c.alpha) want += (want.empty() ? "" : "|") + row;
    EXPECT_EQ(got, want);
  }
  devtools_FpsOverlayAlpha(nullptr, 4, 4);
}

// ---- The panel on the real swap chain (children) ----

int g_failures = 0;
#define OVERLAY_CHECK(condition)                                                \
  do {                                                                          \
    if (!(condition)) {                                                         \
      std::fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #condition); \
      ++g_failures;                                                             \
    }                                                                           \
  } while (0)

// Present clock in microseconds and the tools' millisecond clock, both moved only by the test.
int64_t g_presentUs = 1000;
uint64_t g_toolsMs = 5000;
const HostPresentClock kPresentClock{
    [] { return g_presentUs; }, [] { return int64_t{1000000}; },
    [](uint32_t us) { g_presentUs += us; }, [] { g_presentUs += 100; },
    [] { return static_cast<uint64_t>(g_presentUs / 1000); }};

// Presents on the device's swap chain once per interval after a first present that starts the
// ring.
void PresentIntervals(const std::vector<uint32_t>& intervals) {
  IDXGISwapChain* chain = d3d8_State().swapChain;
  d3d8_SwapChainPresent(chain, 0);
  for (uint32_t us : intervals) {
    g_presentUs += us;
    d3d8_SwapChainPresent(chain, 0);
  }
}

std::vector<uint32_t> BackBuffer() {
  HostDeviceState& s = d3d8_State();
  ID3D11Texture2D* buffer = nullptr;
  s.swapChain->GetBuffer(0, __uuidof(ID3D11Texture2D), reinterpret_cast<void**>(&buffer));
  std::vector<uint8_t> bytes = d3dtest::ReadTexture(buffer, 0, s.backBufferWidth * 4,
                                                    s.backBufferHeight);
  buffer->Release();
  std::vector<uint32_t> pixels(bytes.size() / 4);
  std::memcpy(pixels.data(), bytes.data(), pixels.size() * 4);
  return pixels;
}

bool Near(uint32_t a, uint32_t b) {
  for (int c = 0; c < 3; ++c) {
    const int d = static_cast<int>((a >> (8 * c)) & 0xFF) - static_cast<int>((b >> (8 * c)) & 0xFF);
    if (d < -2 || d > 2) return false;
  }
  return true;
}

// The back buffer colour (0xAABBGGRR) of a panel pixel (0xAARRGGBB, premultiplied) over `under`.
uint32_t Blend(uint32_t panel, uint32_t under) {
  const uint32_t a = panel >> 24;
  const uint32_t src[3] = {(panel >> 16) & 0xFF, (panel >> 8) & 0xFF, panel & 0xFF};
  uint32_t out = 0xFF000000;
  for (int c = 0; c < 3; ++c) {
    const uint32_t dst = (under >> (8 * c)) & 0xFF;
    out |= std::min<uint32_t>(255, src[c] + (dst * (255 - a) + 127) / 255) << (8 * c);
  }
  return out;
}

constexpr uint32_t kGraph = 0x63D3DB, kGuide = 0x414F56;
constexpr uint32_t kClearArgb = 0xFF204080, kClearRgba = 0xFF804020;

KV_CHILD_CASE(FpsOverlayOnTheSwapChain) {
  d3d8_SetPresentClock(&kPresentClock);
  d3d8_ResetPresentation();
  devtools_SetMillisecondClock([] { return g_toolsMs; });
  d3dtest::Device device(960, 540);
  if (device.Result() != S_OK) return 90;
  d3d8_SetDisplayAspect(16, 9);
  devtools_InstallFpsOverlay();

  // Nothing recorded: zero figures and no graph.
  devtools_SetFpsOverlay(1);
  OVERLAY_CHECK(devtools_FpsOverlayEnabled() == 1);
  d3d8_SwapChainPresent(d3d8_State().swapChain, 0);
  FpsOverlayPanel panel = devtools_FpsOverlayPanelState();
  OVERLAY_CHECK(panel.pixels != nullptr);
  if (panel.pixels == nullptr) return 91;
  OVERLAY_CHECK(std::strcmp(panel.text.fps, "FPS 0.0   Frametime 0.00 ms") == 0);
  OVERLAY_CHECK(std::strcmp(panel.text.world, "World 100%  |  16.7 / 33.3 ms guides") == 0);
  OVERLAY_CHECK(panel.frames == 0 && panel.redrawMs == g_toolsMs);
  uint32_t graphPixels = 0;
  for (uint32_t i = 0; i < kFpsOverlayWidth * kFpsOverlayHeight; ++i)
    graphPixels += (panel.pixels[i] & 0xFFFFFF) == kGraph;
  OVERLAY_CHECK(graphPixels == 0);

  // 59 frames of 16.667 ms and one of 100 ms (the first present above starts the ring).
  std::vector<uint32_t> intervals(59, 16667);
  intervals.push_back(100000);
  d3d8_ResetPresentation();  // which also empties the overlay slot
  devtools_InstallFpsOverlay();
  devtools_SetFpsOverlay(0);
  PresentIntervals(intervals);
  devtools_SetFpsOverlay(1);
  g_toolsMs += 1000;
  d3d8_SwapChainPresent(d3d8_State().swapChain, 0);
  panel = devtools_FpsOverlayPanelState();
  OVERLAY_CHECK(std::strcmp(panel.text.fps, "FPS 55.4   Frametime 100.00 ms") == 0);
  OVERLAY_CHECK(panel.frames == 60);
  auto at = [&](int32_t x, int32_t y) { return panel.pixels[y * kFpsOverlayWidth + x]; };
  // Guides from x 10 to 350 at y 80 and 100 (the graph runs along y 100 up to x 134).
  for (int32_t x : {10, 100, 200, 350}) OVERLAY_CHECK((at(x, 80) & 0xFFFFFF) == kGuide);
  for (int32_t x : {140, 200, 350}) OVERLAY_CHECK((at(x, 100) & 0xFFFFFF) == kGuide);
  for (int32_t y : {80, 100}) OVERLAY_CHECK(at(9, y) == 0xC0000000u && at(351, y) == 0xC0000000u);
  // The graph: the 16.667 ms frames on y 100, the last (100 ms) point clamped to y 48.
  OVERLAY_CHECK((at(10, 100) & 0xFFFFFF) == kGraph && (at(134, 100) & 0xFFFFFF) == kGraph);
  OVERLAY_CHECK(at(136, 48) == (0xDB000000u | kGraph));
  for (int32_t y = 0; y < 48; ++y)
    for (int32_t x = 0; x < static_cast<int32_t>(kFpsOverlayWidth); ++x)
      OVERLAY_CHECK((at(x, y) & 0xFFFFFF) != kGraph);
  // Alpha: colour pixels their brightest component, a halo of 192 beside them, else none.
  OVERLAY_CHECK(at(200, 80) >> 24 == 0x56 && at(200, 79) == 0xC0000000u);
  OVERLAY_CHECK(at(200, 60) == 0 && at(355, 120) == 0);
  uint32_t textPixels = 0;
  for (int32_t y = 8; y < 28; ++y)
    for (int32_t x = 10; x < 300; ++x) {
      const uint32_t p = at(x, y), c = std::max({(p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF});
      if (c != 0) {
        ++textPixels;
        OVERLAY_CHECK(p >> 24 == c);
      }
    }
  OVERLAY_CHECK(textPixels > 100);

  // Redrawn only once 100 ms have passed; between redraws the same image is composited.
  const uint64_t drawnAt = panel.redrawMs;
  g_presentUs += 20000;
  g_toolsMs = drawnAt + 99;
  d3d8_SwapChainPresent(d3d8_State().swapChain, 0);  // records 20 ms
  OVERLAY_CHECK(devtools_FpsOverlayPanelState().redrawMs == drawnAt);
  OVERLAY_CHECK(devtools_FpsOverlayPanelState().frames == 60);
  g_presentUs += 25000;
  g_toolsMs = drawnAt + 100;
  d3d8_SwapChainPresent(d3d8_State().swapChain, 0);
  panel = devtools_FpsOverlayPanelState();
  OVERLAY_CHECK(panel.redrawMs == drawnAt + 100);
  OVERLAY_CHECK(panel.frames == 62);
  OVERLAY_CHECK(std::strstr(panel.text.fps, "Frametime 20.00 ms") != nullptr);
  // The world line follows the free camera's time keys.
  struct Speed {
    int key;
    const char* world;
  };
  devtools_FreeCamSetEnabled(1);
  for (const Speed speed : {Speed{'1', "World frozen  |  16.7 / 33.3 ms guides"},
                            Speed{'1', "World 100%  |  16.7 / 33.3 ms guides"},
                            Speed{'2', "World 20%  |  16.7 / 33.3 ms guides"}}) {
    devtools_FreeCamTimeKey(speed.key);
    g_toolsMs += 100;
    devtools_DrawFpsOverlay();
    OVERLAY_CHECK(std::strcmp(devtools_FpsOverlayPanelState().text.world, speed.world) == 0);
  }
  devtools_FreeCamSetEnabled(0);
  g_toolsMs += 100;
  devtools_DrawFpsOverlay();
  OVERLAY_CHECK(std::strcmp(devtools_FpsOverlayPanelState().text.world,
                            "World 100%  |  16.7 / 33.3 ms guides") == 0);
  panel = devtools_FpsOverlayPanelState();

  // The back buffer at 960 x 540 (the panel's own reference frame): the panel at (12, 12).
  if (device.Ops().Clear(device.Host(), 0, nullptr, 1, kClearArgb, 1.0f, 0) != S_OK) return 92;
  g_toolsMs += 50;  // no redraw: the composite alone
  devtools_DrawFpsOverlay();
  OVERLAY_CHECK(devtools_FpsOverlayPanelState().redrawMs == panel.redrawMs);
  std::vector<uint32_t> shot = BackBuffer();
  auto shotAt = [&](int32_t x, int32_t y) { return shot[y * 960 + x]; };
  OVERLAY_CHECK(Near(shotAt(12 + 200, 12 + 80), Blend(at(200, 80), kClearRgba)));
  OVERLAY_CHECK(Near(shotAt(12 + 200, 12 + 79), Blend(at(200, 79), kClearRgba)));
  OVERLAY_CHECK(Near(shotAt(12 + 136, 12 + 48), Blend(at(136, 48), kClearRgba)));
  OVERLAY_CHECK(shotAt(12 + 200, 12 + 60) == kClearRgba && shotAt(11, 12 + 80) == kClearRgba);
  OVERLAY_CHECK(shotAt(12 + 360, 12 + 80) == kClearRgba && shotAt(500, 300) == kClearRgba);
  // Off: nothing is drawn at all.
  devtools_SetFpsOverlay(0);
  if (device.Ops().Clear(device.Host(), 0, nullptr, 1, kClearArgb, 1.0f, 0) != S_OK) return 93;
  devtools_DrawFpsOverlay();
  OVERLAY_CHECK(BackBuffer() == std::vector<uint32_t>(960 * 540, kClearRgba));

  d3d8_SetPresentOverlayCallback(nullptr);
  d3d8_ResetPresentation();
  return g_failures;
}

// GDI calls that count what is alive and fail the call numbered `failAt` of a creation.
int g_live = 0, g_made = 0, g_step = 0, g_failAt = -1;
bool Fails() {
  return g_step++ == g_failAt;
}
void* Made(void* object) {
  if (object != nullptr) {
    ++g_live;
    ++g_made;
  }
  return object;
}
const FpsOverlayGdi kCountingGdi{
    [] { return Fails() ? nullptr : Made(CreateCompatibleDC(nullptr)); },
    [](void* dc, uint32_t width, uint32_t height, void** bits) -> void* {
      if (Fails()) return nullptr;
      BITMAPINFO info{};
      info.bmiHeader.biSize = sizeof info.bmiHeader;
      info.bmiHeader.biWidth = static_cast<LONG>(width);
      info.bmiHeader.biHeight = -static_cast<LONG>(height);
      info.bmiHeader.biPlanes = 1;
      info.bmiHeader.biBitCount = 32;
      return Made(CreateDIBSection(static_cast<HDC>(dc), &info, DIB_RGB_COLORS, bits, nullptr, 0));
    },
    [] {
      return Fails() ? nullptr
                     : Made(CreateFontW(-15, 0, 0, 0, 500, 0, 0, 0, DEFAULT_CHARSET, 0, 0, 0, 0,
                                        L"Consolas"));
    },
    [](uint32_t colour) { return Fails() ? nullptr : Made(CreatePen(PS_SOLID, 1, colour)); },
    [](void* object) {
      if (DeleteObject(static_cast<HGDIOBJ>(object))) --g_live;
    },
    [](void* dc) {
      if (DeleteDC(static_cast<HDC>(dc))) --g_live;
    }};

KV_CHILD_CASE(FpsOverlayFailedCreationLeavesNothing) {
  devtools_SetMillisecondClock([] { return g_toolsMs; });
  devtools_SetFpsOverlayGdi(&kCountingGdi);
  // Calls in order: DC, DIB section, font, guide pen, graph pen.
  for (int failAt = 0; failAt < 5; ++failAt) {
    g_step = 0;
    g_failAt = failAt;
    devtools_SetFpsOverlay(1);
    devtools_DrawFpsOverlay();
    OVERLAY_CHECK(devtools_FpsOverlayEnabled() == 0);
    OVERLAY_CHECK(devtools_FpsOverlayPanelState().pixels == nullptr);
    if (g_live != 0) std::fprintf(stderr, "fail at %d: %d objects left\n", failAt, g_live);
    OVERLAY_CHECK(g_live == 0);
  }
  // The next try really tries again, and the objects are made once.
  g_failAt = -1;
  g_made = 0;
  devtools_SetFpsOverlay(1);
  for (int i = 0; i < 3; ++i) {
    g_toolsMs += 200;
    devtools_DrawFpsOverlay();
  }
  OVERLAY_CHECK(devtools_FpsOverlayEnabled() == 1);
  OVERLAY_CHECK(devtools_FpsOverlayPanelState().pixels != nullptr);
  OVERLAY_CHECK(g_made == 5 && g_live == 5);
  devtools_SetFpsOverlayGdi(nullptr);
  OVERLAY_CHECK(g_live == 0);
  return g_failures;
}

KV_CHILD_CASE(FpsOverlayNeedsTheDeveloperMenu) {
  devtools_SetFpsOverlay(1);
  devtools_DrawFpsOverlay();
  OVERLAY_CHECK(devtools_FpsOverlayEnabled() == 0);
  OVERLAY_CHECK(devtools_FpsOverlayPanelState().pixels == nullptr);
  return g_failures;
}

kvtest::ChildResult RunWithMenu(const char* caseName, int menu) {
  kvtest::TempFolder folder;
  EXPECT_TRUE(folder.WriteFile(L"developer.ini", menu ? "[Developer]\ndeveloper_menu=1\n"
                                                      : "[Developer]\ndeveloper_menu=0\n"));
  return kvtest::RunChild(caseName, {{"KESTRION_CONFIG_ROOT", kvtest::Utf8(folder.Path())}});
}

TEST(FpsOverlayPanel, DrawsAndCompositesOnTheRealSwapChain) {
  kvtest::ChildResult child = RunWithMenu("FpsOverlayOnTheSwapChain", 1);
  ASSERT_TRUE(child.started);
  EXPECT_EQ(child.exitCode, 0u) << child.standardError;
}

TEST(FpsOverlayPanel, FailedCreationFreesWhatWasMadeAndTheNextTryMakesItOnce) {
  kvtest::ChildResult child = RunWithMenu("FpsOverlayFailedCreationLeavesNothing", 1);
  ASSERT_TRUE(child.started);
  EXPECT_EQ(child.exitCode, 0u) << child.standardError;
}

TEST(FpsOverlayPanel, StaysOffWithoutTheDeveloperMenu) {
  kvtest::ChildResult child = RunWithMenu("FpsOverlayNeedsTheDeveloperMenu", 0);
  ASSERT_TRUE(child.started);
  EXPECT_EQ(child.exitCode, 0u) << child.standardError;
}

}  // namespace

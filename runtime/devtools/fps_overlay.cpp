// The frame-time overlay: a 360 x 128 panel (frame rate, last frame time, world speed and a graph
// of the last 160 present intervals) drawn with GDI into a DIB section, given per-pixel alpha and
// composited over the back buffer before every Present. GDI work runs at most every 100 ms.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "runtime/d3d/d3d.h"
#include "runtime/devtools/devtools.h"

namespace {

// Draws a small performance panel in memory and lays it over the picture at each present while the
// switch is on. devtools_InstallFpsOverlay registers devtools_DrawFpsOverlay as the present
// callback; the first draw with the switch on makes the GDI objects and later draws reuse them. A
// redraw fetches the frame intervals, draws text and graph through GDI and then turns colour into
// alpha; calls in between composite the kept pixels again. All of it shares g_overlay, whose GDI
// call table must free whatever it made.
constexpr uint64_t kRedrawMs = 100;
constexpr uint32_t kAverageFrames = 60;
constexpr int32_t kLeft = 10, kRight = 350;
constexpr int32_t kBaseline = 120, kTopClamp = 48;
constexpr int32_t kGuideFast = 100, kGuideSlow = 80;  // 16.7 ms and 33.3 ms
constexpr COLORREF kFpsColour = RGB(0xE6, 0xF4, 0xF6);
constexpr COLORREF kWorldColour = RGB(0xA4, 0xBB, 0xC3);
constexpr COLORREF kGuideColour = RGB(0x41, 0x4F, 0x56);
constexpr COLORREF kGraphColour = RGB(0x63, 0xD3, 0xDB);
constexpr uint8_t kHaloAlpha = 192;

void* SystemCreateDc() {
  return CreateCompatibleDC(nullptr);
}
void* SystemCreateDib(void* dc, uint32_t width, uint32_t height, void** bits) {
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = static_cast<LONG>(width);
  info.bmiHeader.biHeight = -static_cast<LONG>(height);  // top-down
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  return CreateDIBSection(static_cast<HDC>(dc), &info, DIB_RGB_COLORS, bits, nullptr, 0);
}
void* SystemCreateFont() {
  return CreateFontW(-15, 0, 0, 0, 500, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                     CLIP_DEFAULT_PRECIS, ANTIALIASED_QUALITY, FIXED_PITCH | FF_MODERN,
                     L"Consolas");
}
void* SystemCreatePen(uint32_t colour) {
  return CreatePen(PS_SOLID, 1, colour);
}
void SystemDeleteObject(void* object) {
  DeleteObject(static_cast<HGDIOBJ>(object));
}
void SystemDeleteDc(void* dc) {
  DeleteDC(static_cast<HDC>(dc));
}
const FpsOverlayGdi kSystemGdi{SystemCreateDc,  SystemCreateDib,    SystemCreateFont,
                               SystemCreatePen, SystemDeleteObject, SystemDeleteDc};

// The panel's GDI objects, made together once; the originals the DC held are put back before
// anything is freed.
struct PanelObjects {
  // A non-null dc stands for a complete set, because MakeObjects resets everything when one part
  // fails.
  HDC dc = nullptr;
  HBITMAP dib = nullptr;
  HFONT font = nullptr;
  HPEN guidePen = nullptr, graphPen = nullptr;
  HGDIOBJ originalBitmap = nullptr, originalFont = nullptr, originalPen = nullptr;
  // Points into the DIB's own memory, so it is valid only as long as dib and is not freed
  // separately.
  uint32_t* pixels = nullptr;
};

struct Overlay {
  std::atomic<int> enabled{0};
  uint64_t redrawMs = 0;
  PanelObjects objects;
  FpsOverlayText text{};
  uint32_t frames = 0;
  FpsOverlayGdi gdi = kSystemGdi;
};
Overlay g_overlay;

void FreeObjects(PanelObjects& o) {
  const FpsOverlayGdi& gdi = g_overlay.gdi;
  if (o.dc != nullptr) {
    // An object still selected into a DC is not properly deleted, so the originals go back first.
    // After a partial MakeObjects nothing has been selected yet, the originals are null and these
    // steps are skipped.
    if (o.originalBitmap != nullptr) SelectObject(o.dc, o.originalBitmap);
    if (o.originalFont != nullptr) SelectObject(o.dc, o.originalFont);
    if (o.originalPen != nullptr) SelectObject(o.dc, o.originalPen);
  }
  for (HGDIOBJ object : {static_cast<HGDIOBJ>(o.graphPen), static_cast<HGDIOBJ>(o.guidePen),
                         static_cast<HGDIOBJ>(o.font), static_cast<HGDIOBJ>(o.dib)})
    if (object != nullptr) gdi.deleteObject(object);
  if (o.dc != nullptr) gdi.deleteDc(o.dc);
  o = PanelObjects{};
}

// Makes every object or none: a failure frees what was made, so the next draw starts afresh.
bool MakeObjects(PanelObjects& o) {
  const FpsOverlayGdi& gdi = g_overlay.gdi;
  void* bits = nullptr;
  o.dc = static_cast<HDC>(gdi.createDc());
  if (o.dc != nullptr)
    o.dib = static_cast<HBITMAP>(gdi.createDib(o.dc, kFpsOverlayWidth, kFpsOverlayHeight, &bits));
  if (o.dib != nullptr && bits != nullptr) {
    o.pixels = static_cast<uint32_t*>(bits);
    o.font = static_cast<HFONT>(gdi.createFont());
    o.guidePen = static_cast<HPEN>(gdi.createPen(kGuideColour));
    o.graphPen = static_cast<HPEN>(gdi.createPen(kGraphColour));
  }
  if (o.pixels == nullptr || o.font == nullptr || o.guidePen == nullptr ||
      o.graphPen == nullptr) {
    FreeObjects(o);
    return false;
  }
  // SelectObject returns what the DC held before. These originals are kept once here; Redraw later
  // swaps the two pens without touching originalPen.
  o.originalBitmap = SelectObject(o.dc, o.dib);
  o.originalFont = SelectObject(o.dc, o.font);
  o.originalPen = SelectObject(o.dc, o.guidePen);
  SetBkMode(o.dc, TRANSPARENT);
  return true;
}

void DrawLine(HDC dc, int32_t x, int32_t y, const char* text, COLORREF colour) {
  SetTextColor(dc, colour);
  TextOutA(dc, x, y, text, static_cast<int>(std::strlen(text)));
}

void Redraw(PanelObjects& o) {
  uint32_t intervals[kFpsOverlayFrames];
  uint64_t total = 0;
  const uint32_t n = d3d8_GetFrameTimes(0, intervals, kFpsOverlayFrames, &total);
  // Clearing also wipes the alpha of the last redraw, and zero colour is what the alpha step later
  // treats as background.
  std::fill(o.pixels, o.pixels + kFpsOverlayWidth * kFpsOverlayHeight, 0u);
  g_overlay.text = devtools_FpsOverlayText(intervals, n, devtools_WorldTimeScale());
  g_overlay.frames = n;
  DrawLine(o.dc, 10, 8, g_overlay.text.fps, kFpsColour);
  DrawLine(o.dc, 10, 28, g_overlay.text.world, kWorldColour);
  SelectObject(o.dc, o.guidePen);
  for (int32_t y : {kGuideSlow, kGuideFast}) {
    MoveToEx(o.dc, kLeft, y, nullptr);
    LineTo(o.dc, kRight + 1, y);  // the end point is part of the guide
  }
  if (n > 0) {
    POINT points[kFpsOverlayFrames];
    for (uint32_t i = 0; i < n; ++i)
      points[i] = {devtools_FpsOverlayPointX(i), devtools_FpsOverlayPointY(intervals[i])};
    SelectObject(o.dc, o.graphPen);
    Polyline(o.dc, points, static_cast<int>(n));
    // A polyline leaves out its last pixel; the newest frame is the one that matters most.
    SetPixelV(o.dc, points[n - 1].x, points[n - 1].y, kGraphColour);
  }
  // GDI may batch its calls; they must have reached the DIB before the alpha step reads and
  // changes the pixels directly.
  GdiFlush();
  devtools_FpsOverlayAlpha(o.pixels, kFpsOverlayWidth, kFpsOverlayHeight);
}

}  // namespace

FpsOverlayText devtools_FpsOverlayText(const uint32_t* intervals, uint32_t count,
                                       float worldScale) {
  FpsOverlayText text{};
  if (intervals == nullptr) count = 0;
  // Up to the newest 60 intervals count, in microseconds: 60 of 16,667 sum to 1,000,020 and print
  // as 60.0 FPS. An empty or all-zero history gives 0.0 instead of dividing by zero.
  const uint32_t averaged = std::min(count, kAverageFrames);
  uint64_t sum = 0;
  for (uint32_t i = count - averaged; i < count; ++i) sum += intervals[i];
  const double fps = sum == 0 ? 0.0 : averaged * 1000000.0 / static_cast<double>(sum);
  const double frameMs = count == 0 ? 0.0 : intervals[count - 1] / 1000.0;
  std::snprintf(text.fps, sizeof text.fps, "FPS %.1f   Frametime %.2f ms", fps, frameMs);
  const char* speed = worldScale == 0.0f ? "frozen" : worldScale < 1.0f ? "20%" : "100%";
  std::snprintf(text.world, sizeof text.world, "World %s  |  16.7 / 33.3 ms guides", speed);
  return text;
}

int32_t devtools_FpsOverlayPointX(uint32_t index) {
  // Spreads the indices over x 10 to 350, dividing last to keep precision: with 160 frames, index
  // 0 gives 10, index 80 gives 10 + 27200 / 159 = 181 and index 159 gives 350.
  return kLeft + static_cast<int32_t>(index * (kRight - kLeft) / (kFpsOverlayFrames - 1));
}

int32_t devtools_FpsOverlayPointY(uint32_t intervalUs) {
  // 1.2 pixels a millisecond above the baseline; a large interval must not wrap the int.
  const double height = std::min(intervalUs * 0.0012, static_cast<double>(kBaseline));
  // A smaller y is higher on the panel: 16,667 us gives height 20 and y 100, right on the fast
  // guide. From about 60 ms on the curve stays at y 48, below the two text lines.
  return std::max(kTopClamp, kBaseline - static_cast<int32_t>(height));
}

void devtools_FpsOverlayAlpha(uint32_t* pixels, uint32_t width, uint32_t height) {
  if (pixels == nullptr) return;
  // Tests the colour bits only, so alpha already written to earlier pixels in this same pass
  // cannot make a halo pixel count as coloured.
  auto coloured = [&](uint32_t x, uint32_t y) { return (pixels[y * width + x] & 0xFFFFFF) != 0; };
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      uint32_t& p = pixels[y * width + x];
      const uint32_t c = std::max({(p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF});
      uint32_t alpha = c;
      // A black pixel touching a coloured one, diagonals included, becomes a dark halo that sets
      // text and lines off from a bright picture; other black pixels turn fully transparent. The
      // neighbour ranges stop at the panel's edges, so x = 0 looks at columns 0 and 1.
      if (c == 0) {
        bool beside = false;
        for (uint32_t ny = y > 0 ? y - 1 : 0; ny <= std::min(y + 1, height - 1) && !beside; ++ny)
          for (uint32_t nx = x > 0 ? x - 1 : 0; nx <= std::min(x + 1, width - 1); ++nx)
            if (coloured(nx, ny)) {
              beside = true;
              break;
            }
        alpha = beside ? kHaloAlpha : 0;
      }
      p = (p & 0xFFFFFF) | (alpha << 24);
    }
  }
}

void devtools_InstallFpsOverlay() {
  d3d8_SetPresentOverlayCallback(&devtools_DrawFpsOverlay);
}

void devtools_SetFpsOverlay(int on) {
  // A request to turn on has no effect unless devtools_MenuEnabled agrees, so the result has to be
  // read back through devtools_FpsOverlayEnabled.
  g_overlay.enabled.store(on != 0 && devtools_MenuEnabled() ? 1 : 0, std::memory_order_relaxed);
  g_overlay.redrawMs = 0;
}

int devtools_FpsOverlayEnabled() {
  return g_overlay.enabled.load(std::memory_order_relaxed);
}

void devtools_DrawFpsOverlay() {
  if (!devtools_FpsOverlayEnabled()) return;
  PanelObjects& o = g_overlay.objects;
  // Objects are made on first use. A failure switches the overlay off, so creation is tried again
  // only after the next switch on, not at every present.
  if (o.dc == nullptr && !MakeObjects(o)) {
    g_overlay.enabled.store(0, std::memory_order_relaxed);
    return;
  }
  const uint64_t now = devtools_Milliseconds();
  if (g_overlay.redrawMs == 0 || now - g_overlay.redrawMs >= kRedrawMs) {
    Redraw(o);
    g_overlay.redrawMs = now;
  }
  d3d8_DrawOverlayImage(o.pixels, kFpsOverlayWidth, kFpsOverlayHeight, 12, 12, 960, 540);
}

FpsOverlayPanel devtools_FpsOverlayPanelState() {
  return {g_overlay.objects.pixels, g_overlay.text, g_overlay.redrawMs, g_overlay.frames};
}

void devtools_SetFpsOverlayGdi(const FpsOverlayGdi* gdi) {
  // Objects made by the old calls are freed by them.
  FreeObjects(g_overlay.objects);
  // Copied by value, so the caller's table need not outlive the call; null brings back the system
  // calls. FreeObjects left dc null, so the next enabled draw makes new objects through this
  // table.
  g_overlay.gdi = gdi != nullptr ? *gdi : kSystemGdi;
  g_overlay.redrawMs = 0;
}


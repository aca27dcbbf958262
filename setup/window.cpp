// The setup window: one borderless window with a cut top-right corner, drawn with GDI+ from the
// embedded artwork into a fixed design space, with two owner-drawn buttons. The same scene renders
// off-screen into PNG files for the preview road. Everything here runs on the UI thread; the
// installer's worker reaches the window only through posted messages.
#include "setup/setup.h"
#include "setup/setup_local.h"

#include <objidl.h>
#include <gdiplus.h>
#include <windowsx.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <memory>

namespace {

using namespace Gdiplus;

// Draws everything through one mapping from the design space to the actual size, so the window,
// its button rectangles and the PNG previews agree. A click or Enter reaches setup_PrimaryAction,
// which cancels, browses or starts the mod flow, depending on the shared g_setupState. Posted
// messages come back through setup_WindowProc to OnProgress and OnInstallFinished; they change the
// view in that state, and setup_RefreshControls carries it to the controls and asks for a repaint.
// setup_LoadArtwork has to succeed first: until then the window and its buttons paint nothing.
constexpr int kImageCount = 8;
// Slot n is resource 201 + n, so the eight slots take 201 to 208 and the font follows at 209. A
// ninth image would collide with the font's number.
constexpr int kFirstImageResource = 201;
constexpr int kFontResource = 209;
constexpr int kIconResource = 101;
// In design units: the height of the strip at the top by which the window is dragged. HitTest
// scales it to the client area.
constexpr int kCaptionBandHeight = 118;
const wchar_t kCaption[] = L"Kestrion Ashbound Setup";

// Owns its bitmaps and font collection. They are GDI+ objects, so they must be created after
// GdiplusStartup and deleted before GdiplusShutdown.
struct SetupArtwork {
  ULONG_PTR token = 0;
  // Tells whether the token is valid and a shutdown is owed.
  bool started = false;
  Bitmap* images[kImageCount] = {};
  PrivateFontCollection* fonts = nullptr;
};
SetupArtwork g_artwork;

// The handles are null while there is no window. The icons are loaded once and survive WM_DESTROY,
// so a later window can use them again.
struct SetupWindow {
  HWND window = nullptr;
  HWND primary = nullptr;
  HWND close = nullptr;
  HICON largeIcon = nullptr;
  HICON smallIcon = nullptr;
  // The mod flow started by the primary button is running: its selector is owned by this
  // window, so destroying the window now would take the selector and its result with it.
  bool inModFlow = false;
};
SetupWindow g_window;

const Color kWhite(255, 255, 255, 255);
// The first number is the alpha: 0xC0 of 0xFF is about three quarters opaque, so the background
// shows through the panel. The button face has the same colour, fully opaque.
const Color kPanel(0xC0, 0x2E, 0x3C, 0x45);
const Color kButtonFace(0xFF, 0x2E, 0x3C, 0x45);
const Color kButtonPressed(0xFF, 0x42, 0x55, 0x60);
const Color kFocus(0xFF, 0xFF, 0xE6, 0x8C);

// The arguments fill SetupView by position, so their order has to follow the order of its fields.
SetupView MakeView(const wchar_t* message, const wchar_t* button, uint32_t percent,
                   uint32_t installing, uint32_t installed, uint32_t cancelling) {
  return SetupView{message, button, percent, installing, installed, cancelling};
}

// The view keeps pointers to such texts, not copies, so whatever is put into it must outlive it;
// string constants do.
const wchar_t kPromptText[] = L"PLEASE SELECT A VALID KESTRION .ISO FILE";
const wchar_t kBrowseText[] = L"BROWSE...";
const wchar_t kWaitText[] = L"WAIT...";
const wchar_t kCancellingText[] = L"CANCELLING INSTALLATION, PLEASE WAIT...";

// A design coordinate times s, plus ox or oy, is a pixel.
struct Mapping {
  float s, ox, oy;
};

// The smaller of the two scales makes the whole design fit, and the space left over is halved to
// centre it. In an area twice as wide as the design and just as high, s is 1, ox is half the
// design width and oy is 0.
Mapping DesignMapping(int width, int height) {
  const float s = std::min(static_cast<float>(width) / kSetupDesignWidth,
                           static_cast<float>(height) / kSetupDesignHeight);
  return {s, (width - kSetupDesignWidth * s) / 2, (height - kSetupDesignHeight * s) / 2};
}

// The first image can stand for all of them because setup_LoadArtwork frees everything when any
// part fails.
bool ArtworkLoaded() {
  return g_artwork.started && g_artwork.images[0] != nullptr;
}

}  // namespace

// The caller owns the result and must delete it before GDI+ is shut down. GDI+ must already be
// running.
Bitmap* setup_LoadPngResource(HMODULE module, int id) {
  HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(id), reinterpret_cast<LPCWSTR>(RT_RCDATA));
  if (found == nullptr) return nullptr;
  const DWORD size = SizeofResource(module, found);
  HGLOBAL loaded = LoadResource(module, found);
  const void* data = loaded != nullptr ? LockResource(loaded) : nullptr;
  if (data == nullptr || size == 0) return nullptr;
  // CreateStreamOnHGlobal needs a movable global block, which resource memory is not, hence the
  // copy.
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, size);
  if (block == nullptr) return nullptr;
  void* target = GlobalLock(block);
  if (target == nullptr) {
    GlobalFree(block);
    return nullptr;
  }
  std::memcpy(target, data, size);
  GlobalUnlock(block);
  IStream* stream = nullptr;
  // TRUE hands the block to the stream, whose last Release frees it. Only when the call fails is
  // it still ours to free.
  if (FAILED(CreateStreamOnHGlobal(block, TRUE, &stream))) {
    GlobalFree(block);
    return nullptr;
  }
  Bitmap* result = nullptr;
  {
    // GDI+ may read from the stream as long as this bitmap lives, so the inner scope destroys it
    // before the stream is released.
    Bitmap decoded(stream);
    if (decoded.GetLastStatus() == Ok) {
      const INT width = static_cast<INT>(decoded.GetWidth());
      const INT height = static_cast<INT>(decoded.GetHeight());
      // A copy of its own, so nothing keeps the stream; premultiplied for fast drawing.
      auto copy = std::make_unique<Bitmap>(width, height, PixelFormat32bppPARGB);
      if (copy->GetLastStatus() == Ok) {
        Graphics graphics(copy.get());
        // Copies the pixels with their alpha as they are, instead of blending them into the blank
        // bitmap.
        graphics.SetCompositingMode(CompositingModeSourceCopy);
        // Sizes are given in pixels on both sides, so a resolution stored in the PNG cannot
        // rescale the picture.
        if (graphics.DrawImage(&decoded, Rect(0, 0, width, height), 0, 0, width, height,
                               UnitPixel) == Ok) {
          result = copy.release();
        }
      }
    }
  }
  stream->Release();
  return result;
}

namespace {

// The embedded display font, or the system fallback family when it cannot be had.
std::unique_ptr<FontFamily> DisplayFamily() {
  if (g_artwork.fonts != nullptr) {
    auto own = std::make_unique<FontFamily>(KV_SETUP_FONT_FAMILY, g_artwork.fonts);
    // A family name the collection lacks still yields an object; only its status tells.
    if (own->GetLastStatus() == Ok) return own;
  }
  return std::make_unique<FontFamily>(KV_SETUP_FONT_FALLBACK);
}

// The text's outline at em size 100; false when it has no area.
bool TextPath(const FontFamily& family, const wchar_t* text, GraphicsPath* path, RectF* bounds) {
  // The em size is only a reference, since DrawFittedText scales the outline afterwards. The
  // typographic format leaves out the padding the default one adds.
  path->AddString(text, -1, &family, FontStyleRegular, 100.0f, PointF(0, 0),
                  StringFormat::GenericTypographic());
  setup_DropEmptyFigures(path);
  path->GetBounds(bounds);
  return bounds->Width > 0 && bounds->Height > 0;
}

// Fills the text as an outline instead of using DrawString, so that it can be measured and scaled
// to the box exactly. The box is in the graphics' current units: design units in the scene, pixels
// on a button.
void DrawFittedText(Graphics& graphics, const wchar_t* text, const SetupBox& box, bool centred,
                    float horizontalScale) {
  if (text == nullptr || text[0] == 0) return;
  const std::unique_ptr<FontFamily> family = DisplayFamily();
  GraphicsPath path;
  RectF bounds;
  if (!TextPath(*family, text, &path, &bounds)) return;
  GraphicsPath letter;
  RectF letterBounds;
  // The letter size comes from a capital "M", not from the text, so boxes of equal height get
  // equal letters unless the width limits them. The result can be ignored: setup_FitText refuses a
  // height of zero.
  TextPath(*family, L"M", &letter, &letterBounds);
  const SetupTextFit fit =
      setup_FitText({bounds.X, bounds.Y, bounds.Width, bounds.Height}, letterBounds.Height, box,
                    centred, horizontalScale);
  if (!fit.draw) return;
  Matrix matrix(fit.m * horizontalScale, 0, 0, fit.m, fit.dx, fit.dy);
  path.Transform(&matrix);
  SolidBrush white(kWhite);
  graphics.FillPath(&white, &path);
}

// Stretches the picture to the rectangle given; keeping its proportions is up to the caller.
void DrawArtwork(Graphics& graphics, int slot, float x, float y, float width, float height) {
  if (slot < 0 || slot >= kImageCount || g_artwork.images[slot] == nullptr) return;
  graphics.DrawImage(g_artwork.images[slot], RectF(x, y, width, height));
}

// Paints from back to front in design units, each step covering the ones before. The buttons are
// not part of it, and the design transform is still set on return.
void DrawScene(Graphics& graphics, int width, int height, const SetupView& view) {
  graphics.Clear(Color(255, 0, 0, 0));
  const Mapping map = DesignMapping(width, height);
  // GDI+ puts each new transform in front of the earlier ones, so points are scaled first and then
  // shifted, as Mapping requires.
  graphics.TranslateTransform(map.ox, map.oy);
  graphics.ScaleTransform(map.s, map.s);
  setup_SetDrawingQuality(graphics);

  DrawArtwork(graphics, 6, 0, 118, 2962, 1678);
  if (Bitmap* background = g_artwork.images[0]) {
    const float w = static_cast<float>(background->GetWidth());
    const float h = static_cast<float>(background->GetHeight());
    // The larger ratio makes the background cover its box without gaps. A picture of 1471 by 1656
    // has ratios 2 and 1, so it is drawn at 2942 by 3312 from y = -700, and the clip cuts off what
    // sticks out.
    const float a = std::max(1656.0f / h, 2942.0f / w);
    // Kept so that the clip can be put back; otherwise the artwork drawn next would be cut to the
    // background's box.
    Region previous;
    graphics.GetClip(&previous);
    graphics.SetClip(RectF(10, 128, 2942, 1656));
    DrawArtwork(graphics, 0, (2942 - a * w) / 2 + 10, (1656 - a * h) / 2 + 128, a * w, a * h);
    graphics.SetClip(&previous);
  }
  DrawArtwork(graphics, 5, 0, 0, 2962, 118);
  DrawArtwork(graphics, 4, 2546, 1007, 347, 694);
  DrawArtwork(graphics, 1, 2587, 1042, 264, 329);
  DrawArtwork(graphics, 3, 2569, 1414, 300, 264);

  DrawFittedText(graphics, L"KESTRION ASHBOUND", {36, 24, 2600, 70}, false, 1.0f);

  // The panel's top-right corner is bevelled between the second and third points. The line at 1460
  // parts the message from the progress bar.
  const PointF panel[] = {{84, 1372}, {1458, 1372}, {1542, 1416}, {1542, 1690}, {84, 1690}};
  SolidBrush panelBrush(kPanel);
  Pen outline(kWhite, 5);
  graphics.FillPolygon(&panelBrush, panel, 5);
  graphics.DrawPolygon(&outline, panel, 5);
  graphics.DrawLine(&outline, 84.0f, 1460.0f, 1542.0f, 1460.0f);

  DrawFittedText(graphics, view.message, {102, 1391, 1380, 47}, false, 1.0f);

  // Limited here as well, so that no view can push the bar beyond its frame. At 27 percent the bar
  // is 876 * 27 / 100 = 236.52 units wide.
  const uint32_t percent = std::min<uint32_t>(view.percent, 100);
  graphics.FillRectangle(&panelBrush, RectF(462, 1486, 876, 175));
  if (percent != 0) {
    SolidBrush white(kWhite);
    graphics.FillRectangle(&white, RectF(462, 1486, 876.0f * percent / 100, 175));
  }
  // Drawn after the filling so that the white bar does not cover the inner half of the outline.
  graphics.DrawRectangle(&outline, RectF(462, 1486, 876, 175));

  wchar_t text[16];
  if (view.installing || view.installed) {
    std::swprintf(text, 16, L"%u%%", percent);
  } else {
    std::wcscpy(text, L"---");
  }
  DrawFittedText(graphics, text, {1365, 1548, 150, 47}, true, 1.0f);
}

// One button over (0, 0, width, height) of the graphics' current space.
void DrawButtonOn(Graphics& graphics, int width, int height, const SetupView& view,
                  bool closeButton, UINT itemState) {
  // Set for each button, because a Graphics made for a button's device context starts with default
  // quality.
  setup_SetDrawingQuality(graphics);
  const float w = static_cast<float>(width);
  const float h = static_cast<float>(height);
  if (closeButton) {
    DrawArtwork(graphics, view.installing ? 7 : 2, 0, 0, w, h);
  } else {
    SolidBrush face((itemState & ODS_SELECTED) ? kButtonPressed : kButtonFace);
    graphics.FillRectangle(&face, RectF(0, 0, w, h));
    // The line is 5 units on a button 314 wide and shrinks with it: 2.5 pixels at a width of 157,
    // but never under one pixel.
    Pen outline(kWhite, std::max(1.0f, w * 5 / 314));
    graphics.DrawRectangle(&outline, RectF(1, 1, w - 2, h - 2));
    DrawFittedText(graphics, view.button_text, {0.06f * w, 0.22f * h, 0.88f * w, 0.55f * h}, true,
                   1.0f);
  }
  // Windows sets ODS_NOFOCUSRECT while focus cues are to stay hidden, and then the button keeps
  // its plain look.
  if ((itemState & ODS_FOCUS) && !(itemState & ODS_NOFOCUSRECT)) {
    Pen dotted(kFocus, 1);
    dotted.SetDashStyle(DashStyleDot);
    // Smoothing would blur the one-pixel dots. Starting at 4 with a size of w - 9 puts the far
    // edge on pixel w - 5, which leaves four pixels free on each side.
    graphics.SetSmoothingMode(SmoothingModeNone);
    graphics.DrawRectangle(&dotted, RectF(4, 4, w - 9, h - 9));
  }
}

void DrawButton(HDC dc, int width, int height, const SetupView& view, bool closeButton,
                UINT itemState) {
  if (width <= 0 || height <= 0) return;
  Graphics graphics(dc);
  DrawButtonOn(graphics, width, height, view, closeButton, itemState);
}

// The scene is built in memory and reaches the screen in one copy, so the stages of the drawing
// are not seen. If the bitmap cannot be made, nothing is painted.
void PaintWindow(HDC dc, int width, int height, const SetupView& view) {
  if (width <= 0 || height <= 0) return;
  Bitmap frame(width, height, PixelFormat32bppPARGB);
  if (frame.GetLastStatus() != Ok) return;
  {
    // The inner scope ends this Graphics before the bitmap is used as a source below.
    Graphics graphics(&frame);
    DrawScene(graphics, width, height, view);
  }
  Graphics screen(dc);
  // The frame was cleared to opaque black and has nothing to blend, so a plain copy does.
  screen.SetCompositingMode(CompositingModeSourceCopy);
  screen.DrawImage(&frame, 0, 0, width, height);
}


// The one test for closing: WM_CLOSE, the system menu's close command and the end of the session
// all ask it.
bool IsRefused() {
  return g_setupState.busy != 0 || g_window.inModFlow;
}

// Only stores the view; setup_RefreshControls has to follow before an existing window shows it.
void SetView(const SetupView& view) {
  g_setupState.view = view;
}

// Reads the outcome from succeeded, cancelled and error_text, so they must be set before the
// finishing message is posted.
void OnInstallFinished() {
  SetupState& state = g_setupState;
  // Both resets come before setup_RefreshControls, which reads them to decide what is enabled.
  state.busy = 0;
  InterlockedExchange(&state.install_state, kInstallIdle);
  if (state.succeeded) {
    SetView(MakeView(L"GAME FILES INSTALLED SUCCESSFULLY!", L"LAUNCH", 100, 0, 1, 0));
  } else if (state.cancelled) {
    SetView(MakeView(L"INSTALLATION CANCELLED. SELECT AN ISO TO RETRY.", kBrowseText, 0, 0, 0, 0));
  } else {
    SetView(MakeView(L"INSTALLATION FAILED. PLEASE SELECT A VALID ISO.", kBrowseText, 0, 0, 0, 0));
  }
  setup_RefreshControls();
  // Only after the refresh, as a disabled button cannot take the focus.
  if (g_window.primary != nullptr) SetFocus(g_window.primary);
  // The box is modal, so it comes last, when the window behind it already shows the result. A
  // cancelled install is no error and gets none.
  if (!state.succeeded && !state.cancelled) {
    MessageBoxW(g_window.window, state.error_text[0] != 0 ? state.error_text : L"Installation failed.",
                kCaption, MB_OK | MB_ICONERROR);
  }
}

void OnProgress(WPARAM value) {
  SetupState& state = g_setupState;
  // A progress message that arrives after the finish must not overwrite the final view.
  if (!state.busy) return;
  state.view.percent = static_cast<uint32_t>(std::min<WPARAM>(value, 100));
  // From 96 on the caption changes to waiting; 95 still leaves it alone. This is only the text:
  // whether the button can be pressed is decided from install_state in setup_RefreshControls.
  if (value >= 96 && !state.view.cancelling) state.view.button_text = kWaitText;
  setup_RefreshControls();
}

LRESULT HitTest(HWND window, LPARAM lParam) {
  // The macros keep the sign: screen coordinates are negative on a monitor to the left of or above
  // the main one.
  POINT point = {GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
  ScreenToClient(window, &point);
  RECT client;
  GetClientRect(window, &client);
  const RECT close = setup_ButtonRect(client.right, client.bottom, true);
  // The close button lies inside the caption band, so it has to be excepted before the band is
  // tested.
  if (PtInRect(&close, point)) return HTCLIENT;
  // Adding half the divisor rounds to the nearest pixel. Reporting HTCAPTION lets Windows drag the
  // window although it has no title bar.
  const int band = (client.bottom * kCaptionBandHeight + kSetupDesignHeight / 2) / kSetupDesignHeight;
  return point.y < band ? HTCAPTION : HTCLIENT;
}

}  // namespace

const wchar_t kSetupWindowClass[] = L"KestrionAshboundSetupWindow";

bool setup_PngEncoder(CLSID* clsid) {
  UINT count = 0, size = 0;
  // The size is in bytes and covers the strings the entries point to as well, so it is larger than
  // count entries.
  if (GetImageEncodersSize(&count, &size) != Ok || size == 0) return false;
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[size]);
  auto* encoders = reinterpret_cast<ImageCodecInfo*>(buffer.get());
  if (GetImageEncoders(count, size, encoders) != Ok) return false;
  for (UINT i = 0; i < count; ++i) {
    if (std::wcscmp(encoders[i].MimeType, L"image/png") == 0) {
      *clsid = encoders[i].Clsid;
      return true;
    }
  }
  return false;
}


// Gives the transform x * m * horizontalScale + dx, y * m + dy; the caller must look at draw
// first. The capital's height sets the scale, so text reaching above or below a capital may
// overhang the box.
SetupTextFit setup_FitText(const SetupBox& text, float letterHeight, const SetupBox& rectangle,
                           bool centred, float horizontalScale) {
  // An empty outline, or a font without a measurable capital, draws nothing: dividing by either
  // would give an infinite or negative scale.
  if (!(text.width > 0) || !(text.height > 0) || !(letterHeight > 0) || !(horizontalScale > 0)) {
    return {false, 0, 0, 0};
  }
  // The height asks for one scale and the width may lower it. An outline of 200 by 70 with a
  // capital of 70 in a box of 300 by 35 gets min(1.5, 0.5) = 0.5 and, when centred from zero
  // offsets, dx = (300 - 100) / 2 = 100.
  const float m = std::min(rectangle.width / (text.width * horizontalScale),
                           rectangle.height / letterHeight);
  // Taking off the scaled text.x removes the outline's own offset, so its ink and not its origin
  // meets the edge of the box.
  const float dx = (centred ? (rectangle.width - m * text.width * horizontalScale) / 2 : 0) +
                   rectangle.x - m * text.x * horizontalScale;
  // Vertically the text is centred whatever the centred argument says.
  const float dy = (rectangle.height - m * text.height) / 2 + rectangle.y - m * text.y;
  return {true, m, dx, dy};
}

// All or nothing: one missing part frees the rest. Starting with a release lets it be called
// again.
bool setup_LoadArtwork(HMODULE module) {
  setup_FreeArtwork();
  GdiplusStartupInput input;
  if (GdiplusStartup(&g_artwork.token, &input, nullptr) != Ok) return false;
  // Set at once, so that the release after a later failure also shuts GDI+ down.
  g_artwork.started = true;
  bool loaded = true;
  for (int slot = 0; loaded && slot < kImageCount; ++slot) {
    g_artwork.images[slot] = setup_LoadPngResource(module, kFirstImageResource + slot);
    loaded = g_artwork.images[slot] != nullptr;
  }
  if (loaded) {
    g_artwork.fonts = new PrivateFontCollection();
    HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(kFontResource),
                                reinterpret_cast<LPCWSTR>(RT_RCDATA));
    HGLOBAL font = found != nullptr ? LoadResource(module, found) : nullptr;
    const void* data = font != nullptr ? LockResource(font) : nullptr;
    const DWORD size = found != nullptr ? SizeofResource(module, found) : 0;
    // The family count is tested too, because DisplayFamily needs a family to look up and not just
    // accepted data.
    loaded = data != nullptr && size != 0 &&
             g_artwork.fonts->AddMemoryFont(data, static_cast<INT>(size)) == Ok &&
             g_artwork.fonts->GetFamilyCount() > 0;
  }
  if (!loaded) setup_FreeArtwork();
  return loaded;
}

// Leaves every field empty, so a second call has nothing to do. The shutdown comes after the
// deletions because GDI+ objects must not outlive it.
void setup_FreeArtwork() {
  for (Bitmap*& image : g_artwork.images) {
    delete image;
    image = nullptr;
  }
  delete g_artwork.fonts;
  g_artwork.fonts = nullptr;
  if (g_artwork.started) GdiplusShutdown(g_artwork.token);
  g_artwork.started = false;
  g_artwork.token = 0;
}

// State 0 is also the real window's first view, through setup_CreateWindow, so a change to the
// default case shows there as well. Unknown numbers give the same view.
SetupView setup_PreviewView(int state) {
  switch (state) {
    case 1:
      return MakeView(L"INSTALLING GAME FILES, PLEASE WAIT...", L"CANCEL", 27, 1, 0, 0);
    case 2:
      return MakeView(L"GAME FILES INSTALLED SUCCESSFULLY!", L"LAUNCH", 100, 0, 1, 0);
    case 3:
      return MakeView(kCancellingText, kWaitText, 27, 1, 0, 1);
    default:
      return MakeView(kPromptText, kBrowseText, 0, 0, 0, 0);
  }
}

// Needs loaded artwork but no window. The buttons, child controls on screen, are drawn into the
// picture after the scene.
bool setup_RenderStatePng(const std::wstring& path, int width, int height, const SetupView& view) {
  if (!ArtworkLoaded() || width <= 0 || height <= 0) return false;
  CLSID encoder;
  if (!setup_PngEncoder(&encoder)) return false;
  Bitmap image(width, height, PixelFormat32bppPARGB);
  if (image.GetLastStatus() != Ok) return false;
  {
    Graphics graphics(&image);
    DrawScene(graphics, width, height, view);
    for (bool closeButton : {false, true}) {
      const RECT place = setup_ButtonRect(width, height, closeButton);
      // The scene leaves its design transform and the first button leaves its offset. Both must go
      // before the clip is set, since a clip is read in the current coordinates; the new offset
      // then puts (0, 0) at the button's corner.
      graphics.ResetTransform();
      graphics.ResetClip();
      graphics.SetClip(Rect(place.left, place.top, place.right - place.left, place.bottom - place.top));
      graphics.TranslateTransform(static_cast<float>(place.left), static_cast<float>(place.top));
      DrawButtonOn(graphics, place.right - place.left, place.bottom - place.top, view, closeButton,
                   0);
    }
  }
  return image.Save(path.c_str(), &encoder, nullptr) == Ok;
}

// The layout, the hit test and the PNG pictures all take the rectangles from here. Each edge is
// rounded by itself: at scale 0.5 without offsets the close button runs from (1404, 9) to (1446,
// 51).
RECT setup_ButtonRect(int width, int height, bool closeButton) {
  const float x = closeButton ? 2808.0f : 122.0f;
  const float y = closeButton ? 18.0f : 1510.0f;
  const float w = closeButton ? 84.0f : 314.0f;
  const float h = closeButton ? 84.0f : 128.0f;
  const Mapping map = DesignMapping(width, height);
  RECT rect;
  rect.left = static_cast<LONG>(map.s * x + map.ox + 0.5f);
  rect.top = static_cast<LONG>(map.s * y + map.oy + 0.5f);
  rect.right = static_cast<LONG>(map.s * (x + w) + map.ox + 0.5f);
  rect.bottom = static_cast<LONG>(map.s * (y + h) + map.oy + 0.5f);
  return rect;
}

void setup_LayoutWindow(HWND window) {
  RECT client;
  if (!GetClientRect(window, &client)) return;
  const int w = client.right;
  const int h = client.bottom;
  // A window without an area, as when minimized, keeps its old shape.
  if (w > 0 && h > 0) {
    // The cut corner is 66 design units, scaled with the width and rounded to the nearest pixel.
    const int c = (w * 66 + kSetupDesignWidth / 2) / kSetupDesignWidth;
    const POINT corners[] = {{0, 0}, {w - c, 0}, {w, c}, {w, h}, {0, h}};
    HRGN shape = CreatePolygonRgn(corners, 5, WINDING);
    // After success the system owns the region and it must not be deleted; only a refused one is
    // still ours.
    if (shape != nullptr && !SetWindowRgn(window, shape, TRUE)) DeleteObject(shape);
  }
  const HWND buttons[] = {GetDlgItem(window, kSetupPrimaryButtonId),
                          GetDlgItem(window, kSetupCloseButtonId)};
  // The position in the array picks the rectangle, so the close button has to stay second. A
  // button that does not exist yet is skipped.
  for (int i = 0; i < 2; ++i) {
    if (buttons[i] == nullptr) continue;
    const RECT place = setup_ButtonRect(w, h, i == 1);
    MoveWindow(buttons[i], place.left, place.top, place.right - place.left,
               place.bottom - place.top, TRUE);
  }
}

// The window is created without WS_VISIBLE, so showing it is left to the caller. Null means that a
// step failed.
HWND setup_CreateWindow(HINSTANCE instance) {
  if (g_window.largeIcon == nullptr) {
    g_window.largeIcon = static_cast<HICON>(
        LoadImageW(instance, MAKEINTRESOURCEW(kIconResource), IMAGE_ICON, 256, 256, 0));
    g_window.smallIcon = static_cast<HICON>(
        LoadImageW(instance, MAKEINTRESOURCEW(kIconResource), IMAGE_ICON, 64, 64, 0));
  }
  WNDCLASSEXW windowClass = {};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = setup_WindowProc;
  windowClass.hInstance = instance;
  windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  windowClass.hIcon = g_window.largeIcon;
  windowClass.hIconSm = g_window.smallIcon;
  windowClass.lpszClassName = kSetupWindowClass;
  // A class left from an earlier window is just as good, so that error is no failure.
  if (!RegisterClassExW(&windowClass) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return nullptr;
  }

  RECT work;
  if (!SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0)) return nullptr;
  const int workWidth = work.right - work.left;
  const int workHeight = work.bottom - work.top;
  HDC screen = GetDC(nullptr);
  const int dpi = screen != nullptr ? GetDeviceCaps(screen, LOGPIXELSX) : 96;
  if (screen != nullptr) ReleaseDC(nullptr, screen);
  // 1158 pixels at 96 dpi, grown with the dpi, but at most nine tenths of the work area: at 144
  // dpi on a width of 1920 that is min(1728, 1737) = 1728.
  int width = std::min(workWidth * 9 / 10, (1158 * dpi + 48) / 96);
  int height = (width * kSetupDesignHeight + kSetupDesignWidth / 2) / kSetupDesignWidth;
  // If the matching height is too much, the height is limited instead and the width follows from
  // it, which keeps the proportions.
  if (height > workHeight * 9 / 10) {
    height = workHeight * 9 / 10;
    width = (height * kSetupDesignWidth + kSetupDesignHeight / 2) / kSetupDesignHeight;
  }
  const int x = work.left + (workWidth - width) / 2;
  const int y = work.top + (workHeight - height) / 2;

  // The view is set before the window exists, because its first paint reads it.
  SetView(setup_PreviewView(0));
  HWND window = CreateWindowExW(WS_EX_APPWINDOW | WS_EX_CONTROLPARENT, kSetupWindowClass, kCaption,
                                WS_POPUP | WS_CLIPCHILDREN | WS_SYSMENU | WS_MINIMIZEBOX, x, y,
                                width, height, nullptr, nullptr, instance, nullptr);
  if (window == nullptr) return nullptr;
  // Owner-drawn buttons ask their parent to paint them through WM_DRAWITEM. Their size of 1 by 1
  // is only a start; setup_LayoutWindow places them.
  const DWORD buttonStyle = WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_OWNERDRAW;
  HWND primary = CreateWindowExW(0, L"BUTTON", kBrowseText, buttonStyle, 0, 0, 1, 1, window,
                                 reinterpret_cast<HMENU>(static_cast<INT_PTR>(kSetupPrimaryButtonId)),
                                 instance, nullptr);
  HWND close = CreateWindowExW(0, L"BUTTON", L"Close", buttonStyle, 0, 0, 1, 1, window,
                               reinterpret_cast<HMENU>(static_cast<INT_PTR>(kSetupCloseButtonId)),
                               instance, nullptr);
  if (primary == nullptr || close == nullptr) {
    DestroyWindow(window);
    return nullptr;
  }
  // Recorded only when the window and both buttons exist, so a non-null window here implies its
  // controls.
  g_window.window = window;
  g_window.primary = primary;
  g_window.close = close;
  g_window.inModFlow = false;
  g_setupFolders.window = window;
  setup_LayoutWindow(window);
  return window;
}

LRESULT CALLBACK setup_WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_DESTROY:
      // Only the recorded window clears the handles; the icons are carried over.
      if (g_window.window == window) {
        g_window = SetupWindow{nullptr, nullptr, nullptr, g_window.largeIcon, g_window.smallIcon,
                               false};
        g_setupFolders.window = nullptr;
      }
      PostQuitMessage(0);
      return 0;
    case WM_SIZE:
      setup_LayoutWindow(window);
      InvalidateRect(window, nullptr, FALSE);
      return 0;
    case WM_PAINT: {
      PAINTSTRUCT paint;
      HDC dc = BeginPaint(window, &paint);
      RECT client;
      GetClientRect(window, &client);
      // Even without artwork BeginPaint and EndPaint must run, or Windows would keep sending
      // WM_PAINT.
      if (dc != nullptr && ArtworkLoaded()) {
        PaintWindow(dc, client.right, client.bottom, g_setupState.view);
      }
      EndPaint(window, &paint);
      return 0;
    }
    case WM_CLOSE:
      if (!IsRefused()) DestroyWindow(window);
      return 0;
    // FALSE asks Windows not to end the session while an install or the mod flow is running.
    case WM_QUERYENDSESSION:
      return IsRefused() ? FALSE : TRUE;
    case WM_DRAWITEM: {
      const auto* item = reinterpret_cast<const DRAWITEMSTRUCT*>(lParam);
      if (ArtworkLoaded()) {
        // The face shows the view's text; the control's own window text is not drawn.
        DrawButton(item->hDC, item->rcItem.right - item->rcItem.left,
                   item->rcItem.bottom - item->rcItem.top, g_setupState.view,
                   item->CtlID == kSetupCloseButtonId, item->itemState);
      }
      return TRUE;
    }
    // Claims the background is erased. The paint covers the whole client area, and erasing first
    // would flicker.
    case WM_ERASEBKGND:
      return 1;
    case WM_NCHITTEST:
      return HitTest(window, lParam);
    case WM_KEYDOWN:
      // setup_HandleWindowMessage takes Escape before dispatching, so this serves keys that
      // another message loop delivers.
      if (wParam == VK_ESCAPE) {
        SendMessageW(window, WM_CLOSE, 0, 0);
        return 0;
      }
      break;
    case WM_COMMAND:
      if (HIWORD(wParam) == BN_CLICKED) {
        if (LOWORD(wParam) == kSetupPrimaryButtonId) setup_PrimaryAction();
        if (LOWORD(wParam) == kSetupCloseButtonId) SendMessageW(window, WM_CLOSE, 0, 0);
        return 0;
      }
      break;
    case WM_SYSCOMMAND:
      // Windows uses the low four bits itself, so they are masked off: 0xF063 still counts as
      // SC_CLOSE, 0xF060.
      if ((wParam & 0xFFF0) == SC_CLOSE && IsRefused()) return 0;
      break;
    // Windows suggests a rectangle for the new dpi; the WM_SIZE that follows a change of size
    // redoes the shape and the buttons.
    case WM_DPICHANGED: {
      const auto* suggested = reinterpret_cast<const RECT*>(lParam);
      SetWindowPos(window, nullptr, suggested->left, suggested->top,
                   suggested->right - suggested->left, suggested->bottom - suggested->top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case kSetupMessageInstallFinished:
      OnInstallFinished();
      return 0;
    case kSetupMessageProgress:
      OnProgress(wParam);
      return 0;
    default:
      break;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

// One button with three meanings: cancel while busy, choose an image before success, start the mod
// flow after it.
void setup_PrimaryAction() {
  SetupState& state = g_setupState;
  HWND window = g_window.window;
  if (state.busy) {
    // The request is accepted only if the state is still running at that instant. If it has moved
    // on, neither state nor view changes, so a late click cannot undo a later stage.
    if (InterlockedCompareExchange(&state.install_state, kInstallCancelRequested,
                                   kInstallRunning) == kInstallRunning) {
      state.view.cancelling = 1;
      state.view.message = kCancellingText;
      state.view.button_text = kWaitText;
      setup_RefreshControls();
    }
    return;
  }
  if (!state.succeeded) {
    setup_BrowseForImage(window);
    return;
  }
  // Set around the call because messages may be handled during it, and a close must then be
  // refused.
  g_window.inModFlow = true;
  const int launched = modsel_RunModFlow(window, g_setupFolders.program, g_setupFolders.game);
  g_window.inModFlow = false;
  // The window may have gone during the flow, hence the test. A result of zero leaves it open, and
  // the button can be used again.
  if (launched && window != nullptr && IsWindow(window)) DestroyWindow(window);
}

// Carries the state to the controls; whoever changes the view, busy or install_state calls it
// afterwards.
void setup_RefreshControls() {
  if (g_window.window == nullptr) return;
  const SetupState& state = g_setupState;
  SetWindowTextW(g_window.primary, state.view.button_text);
  EnableWindow(g_window.close, state.busy ? FALSE : TRUE);
  HMENU systemMenu = GetSystemMenu(g_window.window, FALSE);
  if (systemMenu != nullptr) {
    EnableMenuItem(systemMenu, SC_CLOSE, MF_BYCOMMAND | (state.busy ? MF_GRAYED : MF_ENABLED));
  }
  // Disabled once a cancel is under way and while committing, when setup_PrimaryAction would no
  // longer accept one. The cast only satisfies the function's signature, as exchanging 0 for 0
  // changes nothing.
  const bool primaryEnabled = state.view.cancelling == 0 &&
                              InterlockedCompareExchange(const_cast<volatile LONG*>(&state.install_state), 0, 0) !=
                                  static_cast<LONG>(kInstallCommitting);
  EnableWindow(g_window.primary, primaryEnabled ? TRUE : FALSE);
  // The window has WS_CLIPCHILDREN, so its own repaint leaves the buttons out and each needs its
  // own call.
  InvalidateRect(g_window.window, nullptr, FALSE);
  InvalidateRect(g_window.primary, nullptr, FALSE);
  InvalidateRect(g_window.close, nullptr, FALSE);
}

// Escape and Enter are taken before IsDialogMessageW, which would turn them into dialog commands.
void setup_HandleWindowMessage(HWND window, MSG* message) {
  const bool ours = message->hwnd == window || IsChild(window, message->hwnd);
  if (ours && message->message == WM_KEYDOWN && message->wParam == VK_ESCAPE) {
    SendMessageW(window, WM_CLOSE, 0, 0);
    return;
  }
  if (ours && message->message == WM_KEYDOWN && message->wParam == VK_RETURN) {
    if (GetFocus() == GetDlgItem(window, kSetupCloseButtonId)) {
      SendMessageW(window, WM_CLOSE, 0, 0);
    } else {
      // Enter gets here even when the button is disabled, so setup_PrimaryAction has to check the
      // state itself.
      setup_PrimaryAction();
    }
    return;
  }
  // True means the message, such as Tab between the buttons, has been dealt with; dispatching it
  // again would handle it twice.
  if (IsWindow(window) && IsDialogMessageW(window, message)) return;
  TranslateMessage(message);
  DispatchMessageW(message);
}

// The test for more than zero ends the loop at WM_QUIT and also at an error, which GetMessageW
// reports as -1.
int setup_RunWindowLoop(HWND window) {
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) setup_HandleWindowMessage(window, &message);
  return static_cast<int>(message.wParam);
}

void setup_DropEmptyFigures(GraphicsPath* path) {
  const INT count = path->GetPointCount();
  if (count <= 0) return;
  std::vector<PointF> points(static_cast<size_t>(count));
  std::vector<BYTE> types(static_cast<size_t>(count));
  // If the outline cannot be read, the path stays as it was.
  if (path->GetPathPoints(points.data(), count) != Ok ||
      path->GetPathTypes(types.data(), count) != Ok) {
    return;
  }
  std::vector<PointF> keptPoints;
  std::vector<BYTE> keptTypes;
  // A figure runs from its start point to the next one; the mask drops flags such as the closing
  // one before the comparison. Figures of 12, 1 and 8 points leave 20 of 21.
  for (INT start = 0; start < count;) {
    INT end = start + 1;
    while (end < count && (types[end] & PathPointTypePathTypeMask) != PathPointTypeStart) ++end;
    if (end - start >= 3) {
      keptPoints.insert(keptPoints.end(), points.begin() + start, points.begin() + end);
      keptTypes.insert(keptTypes.end(), types.begin() + start, types.begin() + end);
    }
    start = end;
  }
  // Equal counts mean nothing was dropped, so the path need not be rebuilt.
  if (static_cast<INT>(keptPoints.size()) == count) return;
  // Reset also puts the fill mode back to its default, so it is saved and set again.
  const FillMode mode = path->GetFillMode();
  path->Reset();
  path->SetFillMode(mode);
  // With nothing kept the path stays empty, and TextPath then reports no area.
  if (keptPoints.empty()) return;
  GraphicsPath kept(keptPoints.data(), keptTypes.data(), static_cast<INT>(keptPoints.size()), mode);
  path->AddPath(&kept, FALSE);
}

// Drawing of the mod selector with GDI+ from the embedded artwork and display font, in the
// 940 x 887 design space stretched to the window, and the off-screen preview with example rows.
// Text is drawn as filled outlines so that it scales exactly with the window.
#include "setup/setup.h"
#include "setup/setup_local.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <cwchar>
#include <memory>
#include <string>

namespace {

using namespace Gdiplus;

// The 30x numbers go through setup_LoadPngResource as pictures, while 209 is read as raw RT_RCDATA
// bytes for a private font collection, so the font must be embedded under that resource type.
constexpr int kBackgroundResource = 301;
constexpr int kMoveEarlierResource = 302;
constexpr int kMoveLaterResource = 303;
constexpr int kButtonFaceResource = 304;
constexpr int kFontResource = 209;
const wchar_t kEllipsis[] = L"\u2026";

const Color kWhite(0xFF, 0xFF, 0xFF, 0xFF);
const Color kCloseCross(0xFF, 0x96, 0x26, 0x26);
// The first byte of each colour is alpha: the panel at 0xB4 (180 of 255, about 71 %) lets the
// background show through, and the highlight at 0x23 (35 of 255, about 14 %) only tints a row.
const Color kPanel(0xB4, 0x2E, 0x3C, 0x45);
const Color kHighlight(0x23, 0x84, 0x9D, 0xAD);
const Color kThumb(0xFF, 0x49, 0x57, 0x62);
const Color kFocusRing(0xFF, 0xFF, 0xE6, 0x8C);

// Declared ahead because modsel_PaintWindow calls it before its definition; both unnamed namespace
// blocks are the same namespace within this source, so the two declarations name one function.
void PaintOverLayer(Graphics& graphics, SelectorState& state);

RectF ToRectF(const SelectorRect& r) {
  return RectF(static_cast<REAL>(r.x), static_cast<REAL>(r.y), static_cast<REAL>(r.width),
               static_cast<REAL>(r.height));
}

// The outline of a text at em size 100 in the selector's own family; false without the family.
bool TextOutline(const SelectorArtwork& artwork, const std::wstring& text, GraphicsPath* path,
                 RectF* bounds) {
  if (artwork.fonts == nullptr) return false;
  // The family is looked up only in the private collection, so a system font of the same name is
  // not consulted.
  const FontFamily family(KV_SETUP_FONT_FAMILY, artwork.fonts);
  if (family.GetLastStatus() != Ok) return false;
  // AddString appends to the path, so each caller hands in a fresh one. The outline need not begin
  // at (0, 0), which is why the bounds' own X and Y take part in the later fitting.
  path->AddString(text.c_str(), static_cast<INT>(text.size()), &family, FontStyleRegular, 100.0f,
                  PointF(0, 0), StringFormat::GenericTypographic());
  // Must come before GetBounds, so that the bounds describe the same figures that are filled
  // later.
  setup_DropEmptyFigures(path);
  path->GetBounds(bounds);
  return true;
}

void DrawImageInto(Graphics& graphics, Bitmap* image, const SelectorRect& rectangle) {
  if (image != nullptr) graphics.DrawImage(image, ToRectF(rectangle));
}

// The tick is a cross through both diagonals. The pen is centred on the edge, so a box of side 64
// reaches one design unit further out on each side.
void DrawCheckBox(Graphics& graphics, double x, double y, bool ticked, double side) {
  Pen pen(kWhite, 2);
  const REAL left = static_cast<REAL>(x), top = static_cast<REAL>(y), s = static_cast<REAL>(side);
  graphics.DrawRectangle(&pen, RectF(left, top, s, s));
  if (ticked) {
    graphics.DrawLine(&pen, left, top, left + s, top + s);
    graphics.DrawLine(&pen, left + s, top, left, top + s);
  }
}

// The world scaled to the window and clipped to its shape (the cut top-right corner).
void ScaleAndClip(Graphics& graphics, int width, int height) {
  // The two factors are independent: a client area of 1880 x 887 gives 2 in x and 1 in y, so the
  // whole scene is stretched rather than letterboxed.
  graphics.ScaleTransform(static_cast<REAL>(width) / kSelectorDesignWidth,
                          static_cast<REAL>(height) / kSelectorDesignHeight);
  // The cut is about 31.5 units both ways: 940 * 50 / 1492 puts the second corner near x = 908.5,
  // and 887 * 50 / 1408 puts the third near y = 31.5.
  const PointF shape[] = {{0, 0},
                          {940.0f - 940.0f * 50 / 1492, 0},
                          {940, 887.0f * 50 / 1408},
                          {940, 887},
                          {0, 887}};
  GraphicsPath outline;
  outline.AddPolygon(shape, 5);
  // The path is read in world coordinates, so the scaling must already be set for the shape to
  // cover the window. This replaces any earlier clip, which is why later code narrows it with
  // IntersectClip instead.
  graphics.SetClip(&outline);
  setup_SetDrawingQuality(graphics);
}

// Steps 1 to 6 of a paint, which no state changes: the cleared surface, the background over the
// window's shape, the title, the close cross, the panel with the list frame, and the headers.
void DrawUnchangingLayer(Graphics& graphics, int width, int height,
                         const SelectorArtwork& artwork) {
  // Clearing comes before the clip is set; afterwards the cut corner would be left out and would
  // keep whatever the surface held. It ends up with alpha 0.
  graphics.Clear(Color(0x00, 0xFF, 0xFF, 0xFF));
  ScaleAndClip(graphics, width, height);
  DrawImageInto(graphics, artwork.background, {0, 0, 940, 887});

  modsel_DrawText(graphics, artwork, L"KESTRION ASHBOUND MOD SELECTOR", {10, 13, 840, 31}, false,
                  false, false);
  // The box spans 875 to 905 and 13 to 43, and the diagonals stay 3 units inside it. Moving it
  // means moving the close area that modsel_HitArea reports as well.
  Pen cross(kCloseCross, 4);
  graphics.DrawRectangle(&cross, RectF(875, 13, 30, 30));
  graphics.DrawLine(&cross, 878.0f, 16.0f, 902.0f, 40.0f);
  graphics.DrawLine(&cross, 902.0f, 16.0f, 878.0f, 40.0f);

  SolidBrush panel(kPanel);
  SolidBrush white(kWhite);
  Pen outline(kWhite, 2);
  graphics.FillRectangle(&panel, RectF(20, 74, 900, 772));
  graphics.DrawRectangle(&outline, RectF(20, 74, 900, 772));
  // The frame's lower edge, 88 + 552 = 640, is kSelectorListBottom, and the line at 164 closes the
  // header above the first row at kSelectorListTop.
  graphics.DrawRectangle(&outline, RectF(42, 88, 816, 552));
  graphics.DrawLine(&outline, 42.0f, 164.0f, 858.0f, 164.0f);

  modsel_DrawText(graphics, artwork, L"Mod name", {74, 104, 300, 40}, false, false, false);
  modsel_DrawText(graphics, artwork, L"Load order", {385, 104, 177, 40}, false, false, false);
  const PointF triangle[] = {{570, 115}, {602, 115}, {586, 143}};
  graphics.FillPolygon(&white, triangle, 3);
  modsel_DrawText(graphics, artwork, L"ON", {650, 104, 65, 40}, false, false, false);
}

// The unchanging layer kept for this size, drawn when the size changed; null when no bitmap
// can be made.
Bitmap* KeptLayer(int width, int height, SelectorArtwork& artwork) {
  // The size is the whole key: a change to the artwork or to the fixed captions does not by itself
  // cause a redraw of the layer.
  if (artwork.scaled_base == nullptr || artwork.scaled_width != width ||
      artwork.scaled_height != height) {
    // The old layer goes first and the pointer is cleared, so a failed allocation returns null and
    // the next paint tries again instead of using a layer of the wrong size.
    delete artwork.scaled_base;
    artwork.scaled_base = nullptr;
    auto scaled = std::make_unique<Bitmap>(width, height, PixelFormat32bppPARGB);
    if (scaled->GetLastStatus() == Ok) {
      // The drawing object ends with this block, before a caller reads or locks the bitmap.
      Graphics scaledGraphics(scaled.get());
      DrawUnchangingLayer(scaledGraphics, width, height, artwork);
      artwork.scaled_base = scaled.release();
      artwork.scaled_width = width;
      artwork.scaled_height = height;
    }
  }
  return artwork.scaled_base;
}

// The unchanging layer at this size from the kept copy: the same pixels without stretching the
// large background and filling the panel on every frame.
void DrawCachedLayer(Graphics& graphics, int width, int height, SelectorArtwork& artwork) {
  Bitmap* layer = KeptLayer(width, height, artwork);
  if (layer == nullptr) {
    // Without a kept layer the same steps are drawn straight onto the target: slower, but the
    // surface is left in the same scaled and clipped state as on the other road.
    DrawUnchangingLayer(graphics, width, height, artwork);
    return;
  }
  // Source copy replaces the target's pixels, alpha included, instead of blending with the
  // previous frame; nearest neighbour without a pixel offset keeps the copy one to one.
  graphics.SetCompositingMode(CompositingModeSourceCopy);
  graphics.SetInterpolationMode(InterpolationModeNearestNeighbor);
  graphics.SetPixelOffsetMode(PixelOffsetModeNone);
  graphics.DrawImage(layer, Rect(0, 0, width, height), 0, 0, width, height, UnitPixel);
  // Blending is needed again for the highlight and the smoothed text edges. The scaling follows
  // only now, because the layer is already in window pixels and would otherwise be stretched a
  // second time.
  graphics.SetCompositingMode(CompositingModeSourceOver);
  ScaleAndClip(graphics, width, height);
}

// Copies the kept layer's pixels into 32-bit premultiplied pixels of the same size; false when
// they cannot be read.
bool CopyKeptLayer(int width, int height, SelectorArtwork& artwork, BYTE* target) {
  Bitmap* layer = KeptLayer(width, height, artwork);
  if (layer == nullptr) return false;
  BitmapData data;
  Rect whole(0, 0, width, height);
  if (layer->LockBits(&whole, ImageLockModeRead, PixelFormat32bppPARGB, &data) != Ok) return false;
  // Rows are copied one by one because the locked bitmap's stride is its own and may be padded or
  // negative, while the target is packed at width * 4 bytes a row. The target must hold width *
  // height * 4 bytes.
  for (int y = 0; y < height; ++y) {
    std::memcpy(target + static_cast<size_t>(y) * width * 4,
                static_cast<const BYTE*>(data.Scan0) + static_cast<ptrdiff_t>(y) * data.Stride,
                static_cast<size_t>(width) * 4);
  }
  layer->UnlockBits(&data);
  return true;
}

void DrawButton(Graphics& graphics, const SelectorState& state, const SelectorRect& place,
                bool vanillaButton, bool focused) {
  DrawImageInto(graphics, state.artwork.button_face, place);
  // Only the button whose launch is running changes its caption: while preparing with `vanilla`
  // set, the left one reads PREPARING... and the right one keeps LAUNCH MODDED.
  const wchar_t* caption = state.preparing && state.vanilla == vanillaButton ? L"PREPARING..."
                           : vanillaButton                                  ? L"LAUNCH VANILLA"
                                                                            : L"LAUNCH MODDED";
  // The caption box is centred on the 300 x 99 face: 9 + 282 + 9 units across, and 29 + 40 + 30
  // down.
  modsel_DrawText(graphics, state.artwork, caption,
                  {place.x + 9, place.y + 29, 282, 40}, true, false, false);
  if (focused) {
    Pen ring(kFocusRing, 2);
    graphics.DrawRectangle(&ring, ToRectF(place));
  }
}

// The order matters: the GDI+ bitmap goes before the pixels it lies over, and the DIB section is
// selected out of its DC before either is deleted. PrepareFrame also calls this on a half-made
// frame, hence the null tests.
void ReleaseFrame(SelectorArtwork& artwork) {
  delete artwork.frame;
  artwork.frame = nullptr;
  if (artwork.frame_dc != nullptr) {
    SelectObject(artwork.frame_dc, artwork.frame_previous);
    DeleteDC(artwork.frame_dc);
  }
  if (artwork.frame_dib != nullptr) DeleteObject(artwork.frame_dib);
  artwork.frame_dc = nullptr;
  artwork.frame_dib = nullptr;
  artwork.frame_previous = nullptr;
  artwork.frame_bits = nullptr;
  artwork.frame_width = artwork.frame_height = 0;
}

// A top-down 32-bit DIB section of the client size with a GDI+ bitmap over its pixels, kept
// while the size stays; false when it cannot be made.
bool PrepareFrame(SelectorArtwork& artwork, HDC dc, int width, int height) {
  if (artwork.frame != nullptr && artwork.frame_width == width && artwork.frame_height == height) {
    return true;
  }
  ReleaseFrame(artwork);
  BITMAPINFO info = {};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = width;
  // The negative height makes the first row in memory the top one, as both the GDI+ bitmap with
  // its positive stride and the row copy in CopyKeptLayer expect.
  info.bmiHeader.biHeight = -height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  artwork.frame_dib = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  artwork.frame_dc = CreateCompatibleDC(dc);
  if (artwork.frame_dib == nullptr || artwork.frame_dc == nullptr || bits == nullptr) {
    ReleaseFrame(artwork);
    return false;
  }
  artwork.frame_previous = SelectObject(artwork.frame_dc, artwork.frame_dib);
  artwork.frame_bits = static_cast<BYTE*>(bits);
  // The bitmap borrows the DIB section's memory and does not own it. What GDI+ draws is therefore
  // at once the content of frame_dc, with no copy between them.
  artwork.frame = new Bitmap(width, height, width * 4, PixelFormat32bppPARGB, artwork.frame_bits);
  if (artwork.frame->GetLastStatus() != Ok) {
    ReleaseFrame(artwork);
    return false;
  }
  // The size is recorded only after everything succeeded; ReleaseFrame leaves it at 0, so a failed
  // attempt is repeated at the next paint.
  artwork.frame_width = width;
  artwork.frame_height = height;
  return true;
}

}  // namespace

void modsel_PaintWindow(HDC dc, int width, int height, SelectorState& state) {
  if (width <= 0 || height <= 0 || !PrepareFrame(state.artwork, dc, width, height)) return;
  {
    // The inner scope ends the Graphics object, and with it GDI+'s pending drawing, before the
    // pixels are copied to the window.
    Graphics graphics(state.artwork.frame);
    // The frame's pixels are the DIB section's: the kept layer goes in by a plain copy.
    if (CopyKeptLayer(width, height, state.artwork, state.artwork.frame_bits)) {
      // The layer was written directly into memory, so this Graphics object still has neither
      // scale nor clip; the rows and buttons need both.
      ScaleAndClip(graphics, width, height);
      PaintOverLayer(graphics, state);
    } else {
      modsel_PaintSelector(graphics, width, height, state);
    }
  }
  GdiFlush();
  // A single copy of the finished frame keeps the clearing and the half-drawn stages off the
  // screen.
  BitBlt(dc, 0, 0, width, height, state.artwork.frame_dc, 0, 0, SRCCOPY);
}

bool modsel_LoadArtwork(SelectorArtwork& artwork) {
  // GDI+ must run before any bitmap or font collection is made. The flag lets a repeated call
  // reuse the running session and its token.
  if (!artwork.started) {
    GdiplusStartupInput input;
    if (GdiplusStartup(&artwork.token, &input, nullptr) != Ok) return false;
    artwork.started = true;
  }
  HMODULE module = GetModuleHandleW(nullptr);
  // The two arrays are paired by index, so an entry added or moved in one needs the same change in
  // the other, and in the loop's count of 4.
  Bitmap** const slots[] = {&artwork.background, &artwork.move_earlier, &artwork.move_later,
                            &artwork.button_face};
  const int resources[] = {kBackgroundResource, kMoveEarlierResource, kMoveLaterResource,
                           kButtonFaceResource};
  bool loaded = true;
  for (int i = 0; i < 4; ++i) {
    // The loop goes on after a failure, leaving each slot with either a new bitmap or null.
    // Deleting first keeps a repeated load from leaking the earlier picture.
    delete *slots[i];
    *slots[i] = setup_LoadPngResource(module, resources[i]);
    loaded = loaded && *slots[i] != nullptr;
  }
  delete artwork.fonts;
  artwork.fonts = new PrivateFontCollection();
  HRSRC found =
      FindResourceW(module, MAKEINTRESOURCEW(kFontResource), reinterpret_cast<LPCWSTR>(RT_RCDATA));
  HGLOBAL font = found != nullptr ? LoadResource(module, found) : nullptr;
  // A missing resource falls through these lines as null data and size 0, so one test below covers
  // every step. The bytes belong to the module and are not freed here.
  const void* data = font != nullptr ? LockResource(font) : nullptr;
  const DWORD size = found != nullptr ? SizeofResource(module, found) : 0;
  if (!loaded || data == nullptr || size == 0 ||
      artwork.fonts->AddMemoryFont(data, static_cast<INT>(size)) != Ok) {
    return false;
  }
  // The capital's bounds are measured once; a collection without the family keeps them zero,
  // and then no text is drawn, as there is no fallback family.
  GraphicsPath letter;
  RectF bounds;
  if (TextOutline(artwork, L"M", &letter, &bounds)) {
    artwork.letter[0] = bounds.X;
    artwork.letter[1] = bounds.Y;
    artwork.letter[2] = bounds.Width;
    artwork.letter[3] = bounds.Height;
  }
  return true;
}

void modsel_FreeArtwork(SelectorArtwork& artwork) {
  // The pointers are cleared as they are deleted, so the later ReleaseFrame finds `frame` null and
  // only has the GDI handles left to release.
  for (Bitmap** image : {&artwork.background, &artwork.move_earlier, &artwork.move_later,
                         &artwork.button_face, &artwork.scaled_base, &artwork.frame}) {
    delete *image;
    *image = nullptr;
  }
  artwork.scaled_width = artwork.scaled_height = 0;
  ReleaseFrame(artwork);
  delete artwork.fonts;
  artwork.fonts = nullptr;
  // Shutdown comes last because the bitmaps and the font collection must be deleted while GDI+
  // still runs. With the fields reset, a second call does nothing and a new load can start GDI+
  // again.
  if (artwork.started) GdiplusShutdown(artwork.token);
  artwork.started = false;
  artwork.token = 0;
}

std::wstring modsel_ShortenText(const std::wstring& text,
                                const std::function<bool(const std::wstring&)>& fits) {
  if (text.empty() || fits(text)) return text;
  std::wstring prefix = text;
  while (!prefix.empty()) {
    const size_t n = prefix.size();
    // A surrogate pair is dropped as one: "A" followed by an emoji is 3 units long and shrinks to
    // 1, never to 2, which would leave half a character before the ellipsis.
    const bool pair = n >= 2 && IS_LOW_SURROGATE(prefix[n - 1]) && IS_HIGH_SURROGATE(prefix[n - 2]);
    prefix.resize(n - (pair ? 2 : 1));
    const std::wstring candidate = prefix + kEllipsis;
    // Candidates are tried from the longest down, so the first that fits keeps the most text. The
    // last pass has an empty prefix and tests the ellipsis alone.
    if (fits(candidate)) return candidate;
  }
  // Not even the ellipsis alone fits: it is drawn shrunk to the width rather than shortened
  // further, since there is nothing left to drop.
  return kEllipsis;
}

void modsel_DrawText(Graphics& graphics, const SelectorArtwork& artwork, const std::wstring& text,
                     const SelectorRect& rectangle, bool centred, bool truncate, bool capTop) {
  if (text.empty()) return;
  const float letterY = artwork.letter[1];
  const float letterHeight = artwork.letter[3];
  std::wstring shown = text;
  if (truncate) {
    shown = modsel_ShortenText(text, [&](const std::wstring& candidate) {
      GraphicsPath path;
      RectF bounds;
      // Without the family nothing can be measured; accepting the text ends the shortening at
      // once, and the outline call below then returns without drawing.
      if (!TextOutline(artwork, candidate, &path, &bounds)) return true;
      // The text's width at the scale where a capital M fills the height, compared without a
      // division. With a letter height of 70 and a 305 x 40 box, 70 * 305 / 40 allows an outline
      // up to 533.75 wide.
      return letterHeight * rectangle.width >= bounds.Width * rectangle.height;
    });
  }
  GraphicsPath path;
  RectF bounds;
  if (!TextOutline(artwork, shown, &path, &bounds)) return;
  const SetupBox box = {static_cast<float>(rectangle.x), static_cast<float>(rectangle.y),
                        static_cast<float>(rectangle.width), static_cast<float>(rectangle.height)};
  const SetupTextFit fit = setup_FitText({bounds.X, bounds.Y, bounds.Width, bounds.Height},
                                         letterHeight, box, centred, 1.0f);
  if (!fit.draw) return;
  // With capTop, bounds.Y cancels out and dy becomes box.y - m * letterY, which puts the top of a
  // capital M on the box's top edge whatever letters the text has. For letterY 20, m 0.5 and box.y
  // 782, dy is 772, and 20 * 0.5 + 772 = 782.
  const float dy = capTop ? (bounds.Y - letterY) * fit.m + box.y - fit.m * bounds.Y : fit.dy;
  Matrix matrix(fit.m, 0, 0, fit.m, fit.dx, dy);
  path.Transform(&matrix);
  SolidBrush white(kWhite);
  graphics.FillPath(&white, &path);
}

void modsel_PaintSelector(Graphics& graphics, int width, int height, SelectorState& state) {
  if (width <= 0 || height <= 0) return;
  // This call also leaves the surface scaled and clipped, which PaintOverLayer relies on; the two
  // cannot change places.
  DrawCachedLayer(graphics, width, height, state.artwork);
  PaintOverLayer(graphics, state);
}

namespace {

// Steps 7 to 13 of a paint, over the unchanging layer, in the scaled and clipped world.
void PaintOverLayer(Graphics& graphics, SelectorState& state) {
  SelectorArtwork& artwork = state.artwork;
  SolidBrush white(kWhite);
  Pen outline(kWhite, 2);

  // Must run before the offset is turned into a row number: converting a negative value to an
  // unsigned index is undefined.
  modsel_ClampScroll(state);
  const GraphicsState saved = graphics.Save();
  // Rows scrolled partly out of view are cut at 172 and 640. Intersecting keeps the window's own
  // shape, and the saved state brings back the wider clip for the parts below the list.
  graphics.IntersectClip(RectF(44, 172, 812, 468));
  SolidBrush highlight(kHighlight);
  const uint64_t count = state.mods.entries.size();
  // Starts at the first row that is at least partly visible. At scroll 100 that is index 1, at y =
  // 78 - 100 + 172 = 150; index 7 at 618 is the last one drawn, since index 8 would start at 696.
  for (uint64_t v = static_cast<uint64_t>(std::floor(state.scroll / kSelectorRowHeight)); v < count;
       ++v) {
    const double y = static_cast<double>(v) * kSelectorRowHeight - state.scroll + kSelectorListTop;
    if (y >= kSelectorListBottom) break;
    const ModListEntry& entry = state.mods.entries[v];
    // The selection shows only while the list has the focus; on a button the focus ring takes its
    // place.
    if (v == state.selected && state.focus == 0) {
      graphics.FillRectangle(&highlight, RectF(44, static_cast<REAL>(y), 812, 78));
    }
    modsel_DrawText(graphics, artwork, entry.folder_name, {74, y + 16, 305, 40}, false, true,
                    false);
    DrawImageInto(graphics, artwork.move_later, {399, y + 20, 44, 44});
    // The number is the position in the list counted from 1, not a stored value, so rows renumber
    // themselves when a mod is moved.
    modsel_DrawText(graphics, artwork, std::to_wstring(v + 1), {449, y + 18, 66, 44}, true, false,
                    false);
    DrawImageInto(graphics, artwork.move_earlier, {521, y + 20, 44, 44});
    DrawCheckBox(graphics, 640, y + 8, entry.enabled, 64);
    // `rows` can be shorter than the list, as in a preview without example statuses, so its length
    // is tested before the lookup.
    if (v < state.rows.size() && !state.rows[v].status.empty()) {
      modsel_DrawText(graphics, artwork, state.rows[v].status + L"  i", {723, y + 28, 126, 20},
                      true, false, false);
    }
  }
  graphics.Restore(saved);
  if (count == 0) {
    modsel_DrawText(graphics, artwork, L"No mods found in the mods folder.", {60, 270, 770, 28},
                    true, false, false);
  }

  // Six mods fill the list exactly (6 * 78 - 468 = 0) and get no scroll bar; a seventh gives 78
  // and brings it up.
  if (modsel_MaximumScroll(state) > 0) {
    graphics.FillRectangle(&white, RectF(873, 88, 32, 552));
    const SelectorRect thumb = modsel_ScrollThumbRect(state);
    SolidBrush thumbBrush(kThumb);
    graphics.FillRectangle(&thumbBrush, ToRectF(thumb));
    // The thumb's grip is two lines, each 16 / 3 units from its middle, so about 10.7 apart at
    // whatever height the thumb has.
    const REAL centre = static_cast<REAL>(thumb.y + thumb.height / 2);
    const REAL left = static_cast<REAL>(thumb.x);
    const REAL right = static_cast<REAL>(thumb.x + thumb.width);
    graphics.DrawLine(&outline, left, centre - 16.0f / 3, right, centre - 16.0f / 3);
    graphics.DrawLine(&outline, left, centre + 16.0f / 3, right, centre + 16.0f / 3);
  }

  modsel_DrawText(graphics, artwork, state.status_line, {45, 644, 848, 15}, true, false, false);
  DrawButton(graphics, state, {120, 666, 300, 99}, true, state.focus == 1);
  DrawButton(graphics, state, {520, 666, 300, 99}, false, state.focus == 2);
  DrawCheckBox(graphics, 284, 782, state.mods.separate_saves, 48);
  // capTop lines the capital U up with the top of the check box at 782, even though the p in the
  // text reaches below the line.
  modsel_DrawText(graphics, artwork, L"Use separate saves", {350, 782, 340, 40}, false, false, true);
}

}  // namespace

bool modsel_RenderSelectorPng(SelectorState& state, const std::wstring& path, int width,
                              int height) {
  // Bitmaps need a running GDI+, so the artwork must have been loaded first. Rendering at another
  // size also replaces the kept layer in `state`.
  if (width <= 0 || height <= 0 || !state.artwork.started) return false;
  CLSID encoder;
  if (!setup_PngEncoder(&encoder)) return false;
  Bitmap image(width, height, PixelFormat32bppPARGB);
  if (image.GetLastStatus() != Ok) return false;
  {
    // The scope ends the drawing object before the image is encoded, so the file gets the finished
    // picture.
    Graphics graphics(&image);
    modsel_PaintSelector(graphics, width, height, state);
  }
  return image.Save(path.c_str(), &encoder, nullptr) == Ok;
}

namespace {

// Whether the variable exists at all: an empty value counts, which the length query alone
// cannot tell from a missing one.
bool EnvironmentHas(const wchar_t* name) {
  wchar_t* block = GetEnvironmentStringsW();
  if (block == nullptr) return false;
  const size_t length = std::wcslen(name);
  bool found = false;
  // The block is a run of zero-terminated strings closed by an empty one; each step skips an entry
  // and its terminator.
  for (const wchar_t* entry = block; *entry != 0 && !found; entry += std::wcslen(entry) + 1) {
    // The name is compared without regard to case, and a shorter entry compares unequal, so
    // entry[length] is read only inside the entry. That character tells PATH from PATHEXT: the
    // first four letters match, but an E follows instead of the equals sign.
    found = CompareStringOrdinal(entry, static_cast<int>(std::min(length, std::wcslen(entry))),
                                 name, static_cast<int>(length), TRUE) == CSTR_EQUAL &&
            entry[length] == L'=';
  }
  FreeEnvironmentStringsW(block);
  return found;
}

}  // namespace

int modsel_PreviewSelector(const std::wstring& pngPath) {
  SelectorState state;
  // 24 rows exceed the six visible ones (24 * 78 - 468 = 1404), so the picture also shows the
  // scroll bar.
  for (int i = 1; i <= 24; ++i) {
    // The number comes first: the name column shortens longer names, and the rows must still
    // tell themselves apart.
    std::wstring name = i == 1   ? L"Ash"
                        : i == 2 ? L"Kestrion Ashbound Example Overhaul With A Long Title"
                                 : L"Mod " + std::to_wstring(i) + L" example";
    state.mods.entries.push_back({std::move(name), L"", i <= 2});
  }
  state.mods.separate_saves = true;
  if (!modsel_LoadArtwork(state.artwork)) {
    modsel_FreeArtwork(state.artwork);
    return 0;
  }
  if (EnvironmentHas(L"KESTRION_PREVIEW_PLUGINS")) {
    // One row for each of the 24 mods; those after the first three keep an empty status and draw
    // nothing in that column.
    state.rows.assign(24, PluginStatusRow{});
    state.rows[0] = {L"Ready", L"Example plugin ready."};
    state.rows[1] = {L"Error", L"Missing dependency example."};
    state.rows[2] = {L"DLL", L"Legacy DLL example."};
  }
  const bool written =
      modsel_RenderSelectorPng(state, pngPath, kSelectorDesignWidth, kSelectorDesignHeight);
  // SelectorArtwork holds plain pointers and handles and has no destructor, so it must be released
  // by hand on this road as on the failed load above.
  modsel_FreeArtwork(state.artwork);
  return written ? 1 : 0;
}

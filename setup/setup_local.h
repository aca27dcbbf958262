// What the setup folder's files share and no other folder needs.
#pragma once

#include <windows.h>

#include <objidl.h>
#include <gdiplus.h>

#include <string>

// A PNG resource of the module decoded into a premultiplied bitmap of its own; null when it is
// missing or cannot be decoded.
Gdiplus::Bitmap* setup_LoadPngResource(HMODULE module, int id);
// The system's PNG encoder; false when there is none.
bool setup_PngEncoder(CLSID* clsid);

// The drawing quality of both windows: high-quality bicubic images, half-pixel offset,
// anti-aliased outlines.
inline void setup_SetDrawingQuality(Gdiplus::Graphics& graphics) {
  graphics.SetInterpolationMode(Gdiplus::InterpolationModeHighQualityBicubic);
  graphics.SetPixelOffsetMode(Gdiplus::PixelOffsetModeHalf);
  graphics.SetSmoothingMode(Gdiplus::SmoothingModeAntiAlias);
}

// Removes the figures of fewer than three points from a text outline. Wine's AddString ends some
// glyphs (such as "u") with a figure of one closed point, and its fill then draws nothing of the
// outline after that figure: "myplugin" showed as "myplu". Such figures cover nothing anyway.
void setup_DropEmptyFigures(Gdiplus::GraphicsPath* path);

// A regular file (not a folder) holding at least one byte.
inline bool setup_IsNonEmptyFile(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return false;
  if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return false;
  return data.nFileSizeHigh != 0 || data.nFileSizeLow != 0;
}

// An existing folder (a link to one included).
inline bool setup_IsFolder(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Recursive walks of the installer fail rather than exhaust the worker's stack below this depth;
// the retail disc is a few levels deep.
constexpr int kSetupMaxTreeDepth = 128;

// "." and "..".
inline bool setup_IsDotEntry(const wchar_t* name) {
  return name[0] == L'.' && (name[1] == 0 || (name[1] == L'.' && name[2] == 0));
}

// Captures of the back buffer and of textures to 24-bit BMP files: flip, post-draw and exact
// captures, the per-present schedule (queued non-presenting captures, the present-flash
// detector, timed display captures) and the file writer. None of it changes what is drawn.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/d3d/d3d.h"

namespace {

// State shared by the functions below, zeroed at start. An empty string in a path or prefix field
// means that nothing is armed, so clearing the first byte is enough to disarm it.
struct CaptureState {
  // Filled once by d3d8_ArmFlipCapture and not cleared afterwards. While it is set, plain
  // post-draw captures stay off.
  char armedFlipPath[MAX_PATH];
  char nonPresentingPath[MAX_PATH];
  char queuedPath[MAX_PATH];
  // Set around a single capture or present. It bypasses the index, stride and count selection, and
  // the finished-series stop.
  bool exact;
  bool inFlipCapture;
  // Counts the captures that got past the path and device checks, exact ones included. The index
  // and stride switches are measured against this number.
  uint32_t events;
  bool seriesFinished;
  // Timed display captures.
  bool timedInitialised;
  char timedPrefix[1024];
  // timedTaken rises before the file is written, so it counts attempts.
  uint32_t timedInterval, timedWanted, timedTaken;
  uint64_t timedStart, timedNext;
  // The present-flash detector.
  bool flashInitialised, flashEnabled;
  const char* flashPrefix;
  const char* flashGate;
  uint32_t flashMax, flashTaken, flashCount;
  uint64_t flashStart;
  // Three bytes per sample from the last present that was read back. It means something only while
  // previousValid is true.
  uint8_t previousGrid[kD3d8FlashSamples * 3];
  bool previousValid;
};
CaptureState g_capture{};

void CopyPath(char (&out)[MAX_PATH], const char* path) {
  std::snprintf(out, sizeof out, "%s", path);
}

// Returns at least 1: an absent switch, a zero and text that is not a number all give 1. The
// stride is used as a divisor, so it must not come back as zero.
uint32_t SwitchNumber(const char* name) {
  const char* value = d3d8_EnvSwitch(name);
  uint32_t n = value != nullptr ? static_cast<uint32_t>(std::strtoul(value, nullptr, 10)) : 0;
  return n != 0 ? n : 1;
}

// The back buffer (buffer 0 of the swap chain), or null.
ID3D11Texture2D* BackBuffer() {
  HostDeviceState& s = d3d8_State();
  if (s.swapChain == nullptr || s.device == nullptr || s.context == nullptr) return nullptr;
  ID3D11Texture2D* buffer = nullptr;
  // GetBuffer adds a reference, so whoever receives the pointer has to release it.
  if (FAILED(s.swapChain->GetBuffer(0, __uuidof(ID3D11Texture2D),
                                    reinterpret_cast<void**>(&buffer))))
    return nullptr;
  return buffer;
}

// Formats of 4 bytes a texel, one texel a 4-byte unit: the BMP writer shows their bytes as
// they lie (R, G, B, A). Block-compressed, packed-pair and narrower or wider formats have rows
// of other lengths and counts, and are refused.
bool ShowableAsBmp(DXGI_FORMAT format) {
  // The two ranges rely on the numeric order of the DXGI_FORMAT values. The shared-exponent format
  // is named separately because its neighbours in the enumeration are packed-pair and
  // block-compressed formats.
  return (format >= DXGI_FORMAT_R10G10B10A2_TYPELESS &&
          format <= DXGI_FORMAT_X24_TYPELESS_G8_UINT) ||
         format == DXGI_FORMAT_R9G9B9E5_SHAREDEXP ||
         (format >= DXGI_FORMAT_B8G8R8A8_UNORM && format <= DXGI_FORMAT_B8G8R8X8_UNORM_SRGB);
}

// Copies level 0 of a 2D texture of 4 bytes a texel into tightly packed rows; false (after a
// line) for a format the BMP writer cannot show, whose rows the copy would read past.
bool ReadPixels(ID3D11Texture2D* texture, std::vector<uint8_t>* pixels, uint32_t* width,
                uint32_t* height) {
  ID3D11Device* device = d3d8_GetDevice();
  ID3D11DeviceContext* context = d3d8_GetContext();
  if (texture == nullptr || device == nullptr || context == nullptr) return false;
  D3D11_TEXTURE2D_DESC desc;
  texture->GetDesc(&desc);
  if (!ShowableAsBmp(desc.Format)) {
    std::fprintf(stderr, "D3D8: capture refused: format %u (%ux%u) cannot be written as a BMP\n",
                 static_cast<unsigned>(desc.Format), desc.Width, desc.Height);
    return false;
  }
  // The staging copy keeps the size, format, mip count and array size of the source, since
  // CopyResource needs matching resources. Bind and misc flags are cleared because a staging
  // texture cannot carry bind flags and a CPU copy needs none of the misc ones.
  desc.Usage = D3D11_USAGE_STAGING;
  desc.BindFlags = 0;
  desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
  desc.MiscFlags = 0;
  ID3D11Texture2D* staging = nullptr;
  if (FAILED(device->CreateTexture2D(&desc, nullptr, &staging))) return false;
  context->CopyResource(staging, texture);
  D3D11_MAPPED_SUBRESOURCE mapped{};
  // With no flags, Map waits until the GPU has finished the copy, so a capture stalls the frame.
  // Subresource 0 is level 0 of the first array slice.
  bool ok = SUCCEEDED(context->Map(staging, 0, D3D11_MAP_READ, 0, &mapped));
  if (ok) {
    const size_t row = static_cast<size_t>(desc.Width) * 4;
    // The driver may pad rows, so RowPitch can exceed width * 4. Rows are copied one at a time to
    // drop the padding, and a pitch shorter than a row is refused.
    ok = row <= mapped.RowPitch;
    if (ok) {
      *width = desc.Width;
      *height = desc.Height;
      pixels->resize(row * desc.Height);
      for (uint32_t y = 0; y < desc.Height; ++y)
        std::memcpy(pixels->data() + y * row,
                    static_cast<const uint8_t*>(mapped.pData) +
                        static_cast<size_t>(y) * mapped.RowPitch,
                    row);
    }
    // Unmap is tied to a successful Map, while the Release below runs on both outcomes.
    context->Unmap(staging, 0);
  }
  staging->Release();
  return ok;
}

bool ReadBackBuffer(std::vector<uint8_t>* pixels, uint32_t* width, uint32_t* height) {
  ID3D11Texture2D* buffer = BackBuffer();
  if (buffer == nullptr) return false;
  bool ok = ReadPixels(buffer, pixels, width, height);
  buffer->Release();
  return ok;
}

// Reads the detector's switches once, on the first schedule run; later changes to them have no
// effect. The file count defaults to 32 and is capped at 64. A count of 0 still reports flashes
// but writes no files.
void InitFlash(uint64_t nowTick) {
  CaptureState& c = g_capture;
  c.flashInitialised = true;
  c.flashEnabled = d3d8_EnvSwitch("KESTRION_TRACE_PRESENT_FLASH") != nullptr;
  c.flashPrefix = d3d8_EnvSwitch("KESTRION_CAPTURE_PRESENT_FLASH_PREFIX");
  c.flashGate = d3d8_EnvSwitch("KESTRION_TRACE_PRESENT_FLASH_GATE_FILE");
  const char* count = d3d8_EnvSwitch("KESTRION_CAPTURE_PRESENT_FLASH_COUNT");
  c.flashMax = count != nullptr ? static_cast<uint32_t>(std::strtoul(count, nullptr, 10)) : 32;
  c.flashMax = std::min<uint32_t>(c.flashMax, 64);
  c.flashStart = nowTick;
}

void RunFlashDetector(uint64_t nowTick) {
  CaptureState& c = g_capture;
  // When a gate file is named but does not exist, the detector idles. Forgetting the previous grid
  // stops the first frame after the gate appears from being compared with one from long before.
  if (c.flashGate != nullptr && c.flashGate[0] != '\0' &&
      GetFileAttributesA(c.flashGate) == INVALID_FILE_ATTRIBUTES) {
    c.previousValid = false;
    return;
  }
  std::vector<uint8_t> pixels;
  uint32_t width = 0, height = 0;
  if (!ReadBackBuffer(&pixels, &width, &height) || width == 0 || height == 0) return;
  uint8_t grid[kD3d8FlashSamples * 3];
  double means[3];
  d3d8_SampleFlashGrid(pixels.data(), width * 4, width, height, grid, means);
  if (c.previousValid) {
    HostFlashResult result = d3d8_CompareFlashGrids(c.previousGrid, grid);
    if (result.flash) {
      char name[1024] = "none";
      bool named = false;
      // The slot is taken before the write, so a failed write still uses up a number. A name that
      // does not fit the buffer takes no slot, and the log line then says "none".
      if (c.flashPrefix != nullptr && c.flashPrefix[0] != '\0' && c.flashTaken < c.flashMax) {
        int n = std::snprintf(name, sizeof name, "%s-%03u-%llu.bmp", c.flashPrefix,
                              c.flashTaken + 1,
                              static_cast<unsigned long long>(nowTick - c.flashStart));
        if (n > 0 && static_cast<size_t>(n) < sizeof name) {
          ++c.flashTaken;
          named = d3d8_WriteBmp(name, width, height, pixels.data(), width * 4, false);
        }
        if (!named) std::snprintf(name, sizeof name, "none");
      }
      ++c.flashCount;
      std::fprintf(stderr,
                   "[PRESENT-FLASH] tick=%llu elapsed=%llu n=%u direction=%s coherent=%u/%u "
                   "mean_delta=%lld mean_abs=%llu mean_rgb=%.2f/%.2f/%.2f capture=%s\n",
                   static_cast<unsigned long long>(nowTick),
                   static_cast<unsigned long long>(nowTick - c.flashStart), c.flashCount,
                   result.meanDelta < 0 ? "down" : "up", result.coherent, kD3d8FlashSamples,
                   static_cast<long long>(result.meanDelta),
                   static_cast<unsigned long long>(result.meanAbs), means[0], means[1], means[2],
                   name);
      std::fflush(stderr);
    }
  }
  // The grid is replaced after a flash too, so a bright frame between two dark ones can report
  // twice, once up and once down.
  std::memcpy(c.previousGrid, grid, sizeof grid);
  c.previousValid = true;
}

// Sets up timed captures from the environment, unless d3d8_ArmTimedCapture has already set
// timedInitialised. Without a prefix, timedPrefix stays empty and the schedule takes no timed
// captures.
void InitTimed(uint64_t nowTick) {
  CaptureState& c = g_capture;
  c.timedInitialised = true;
  const char* prefix = std::getenv("KESTRION_CAPTURE_DISPLAY_PREFIX");
  if (prefix == nullptr || prefix[0] == '\0') return;
  std::snprintf(c.timedPrefix, sizeof c.timedPrefix, "%s", prefix);
  const char* interval = std::getenv("KESTRION_CAPTURE_DISPLAY_INTERVAL_MS");
  const char* count = std::getenv("KESTRION_CAPTURE_DISPLAY_COUNT");
  c.timedInterval =
      interval != nullptr ? static_cast<uint32_t>(std::strtoul(interval, nullptr, 10)) : 2000;
  // An interval that does not parse becomes 0 and is raised to 250 ms here.
  c.timedInterval = std::clamp<uint32_t>(c.timedInterval, 250, 60000);
  c.timedWanted = count != nullptr ? static_cast<uint32_t>(std::strtoul(count, nullptr, 10)) : 32;
  c.timedWanted = std::min<uint32_t>(c.timedWanted, 256);
  c.timedTaken = 0;
  c.timedStart = nowTick;
  // The first capture falls due one interval after this call, whereas d3d8_ArmTimedCapture makes
  // it due at once.
  c.timedNext = nowTick + c.timedInterval;
}

}  // namespace

// Reads one pixel from the middle of each grid cell, in the byte order R, G, B, and averages each
// channel over the grid. The pixels must be 4 bytes each and pitch is in bytes.
void d3d8_SampleFlashGrid(const uint8_t* pixels, uint32_t pitch, uint32_t width, uint32_t height,
                          uint8_t* grid, double means[3]) {
  uint64_t sums[3] = {0, 0, 0};
  for (uint32_t r = 0; r < kD3d8FlashRows; ++r)
    for (uint32_t col = 0; col < kD3d8FlashColumns; ++col) {
      // (2 * col + 1) / 128 is the centre of one of 64 equal columns: at width 1280, column 0
      // reads x = 10, column 1 reads x = 30 and column 63 reads x = 1270. The rows work alike with
      // 72 for 36 rows. The 64-bit factor keeps the product from overflowing.
      uint32_t x = static_cast<uint32_t>((2ull * col + 1) * width / 128);
      uint32_t y = static_cast<uint32_t>((2ull * r + 1) * height / 72);
      const uint8_t* p = pixels + static_cast<size_t>(y) * pitch + static_cast<size_t>(x) * 4;
      uint8_t* g = grid + (r * kD3d8FlashColumns + col) * 3;
      for (int k = 0; k < 3; ++k) {
        g[k] = p[k];
        sums[k] += p[k];
      }
    }
  for (int k = 0; k < 3; ++k) means[k] = static_cast<double>(sums[k]) / kD3d8FlashSamples;
}

// Reduces each sample to one brightness change and asks whether the picture as a whole moved the
// same way. Opposite changes cancel in meanDelta but not in meanAbs, which is why both are tested.
HostFlashResult d3d8_CompareFlashGrids(const uint8_t* previous, const uint8_t* current) {
  int64_t sumDelta = 0;
  uint64_t sumAbs = 0;
  uint32_t down = 0, up = 0;
  for (uint32_t i = 0; i < kD3d8FlashSamples; ++i) {
    const uint8_t* a = current + i * 3;
    const uint8_t* b = previous + i * 3;
    // The three channel changes are averaged with truncation toward zero, so a pure hue shift such
    // as +30, -30, 0 counts as no change.
    int delta = ((a[0] - b[0]) + (a[1] - b[1]) + (a[2] - b[2])) / 3;
    sumDelta += delta;
    sumAbs += static_cast<uint64_t>(delta < 0 ? -delta : delta);
    // Changes from -7 to 7 count toward neither direction, which keeps small noise out of the
    // coherent count.
    if (delta < -7) ++down;
    if (delta > 7) ++up;
  }
  HostFlashResult result{};
  result.coherent = std::max(down, up);
  result.meanDelta = sumDelta / static_cast<int64_t>(kD3d8FlashSamples);
  result.meanAbs = sumAbs / kD3d8FlashSamples;
  int64_t magnitude = result.meanDelta < 0 ? -result.meanDelta : result.meanDelta;
  // All three tests must hold: at least 1659 samples moving one way (1659 * 100 = 165900), a mean
  // change of 10 or more either way, and a mean absolute change of 12 or more. A uniform drop of
  // 11 fails the last test; a drop of 12 meets both mean tests.
  result.flash = static_cast<uint64_t>(result.coherent) * 100 > 165887 && magnitude > 9 &&
                 result.meanAbs > 11;
  return result;
}

// Writes 4-byte RGBA pixels as a 24-bit BMP, or their alpha as a grey image when alphaMode is set.
// An existing file is overwritten. True means that the header, the rows and the close all
// succeeded.
bool d3d8_WriteBmp(const char* path, uint32_t width, uint32_t height, const void* pixels,
                   uint32_t pitch, bool alphaMode) {
  if (path == nullptr || path[0] == '\0' || pixels == nullptr) return false;
  FILE* file = std::fopen(path, "wb");
  if (file == nullptr) {
    std::fprintf(stderr, "D3D8: could not write startup capture: %s\n", path);
    return false;
  }
  uint32_t rowBytes = d3d8_BmpRowBytes(width);
  uint32_t image = rowBytes * height;
  uint8_t header[54] = {};
  // BMP fields are little-endian; storing them byte by byte keeps the header independent of struct
  // padding.
  auto put16 = [&](int at, uint32_t v) {
    header[at] = static_cast<uint8_t>(v);
    header[at + 1] = static_cast<uint8_t>(v >> 8);
  };
  auto put32 = [&](int at, uint32_t v) {
    put16(at, v & 0xFFFF);
    put16(at + 2, v >> 16);
  };
  put16(0, 0x4D42);
  // 54 is the 14-byte file header plus the 40-byte info header. For a 5x2 image the rows take 16
  // bytes, the image 32 and the file 86.
  put32(2, 54 + image);
  put32(10, 54);
  put32(14, 40);
  put32(18, width);
  put32(22, height);
  put16(26, 1);
  put16(28, 24);
  put32(34, image);
  bool ok = std::fwrite(header, 1, sizeof header, file) == sizeof header;
  // The loop below fills width * 3 bytes, so any padding bytes at the end keep the zeros set here.
  std::vector<uint8_t> row(rowBytes, 0);
  const auto* bytes = static_cast<const uint8_t*>(pixels);
  // A positive height in the header means bottom-up rows, so the last source row goes out first.
  // The loop stops at the first failed write.
  for (uint32_t y = height; ok && y-- > 0;) {
    const uint8_t* src = bytes + static_cast<size_t>(y) * pitch;
    for (uint32_t x = 0; x < width; ++x) {
      const uint8_t* p = src + static_cast<size_t>(x) * 4;
      uint8_t* d = row.data() + static_cast<size_t>(x) * 3;
      if (alphaMode) {
        d[0] = d[1] = d[2] = p[3];
      } else {
        d[0] = p[2];
        d[1] = p[1];
        d[2] = p[0];
      }
    }
    ok = std::fwrite(row.data(), 1, rowBytes, file) == rowBytes;
  }
  // fclose comes first in the expression so that the file is closed even after a failed write. Its
  // result matters because buffered data may fail only at this point.
  ok = std::fclose(file) == 0 && ok;
  if (ok) std::fprintf(stderr, "D3D8: wrote startup GPU capture: %s\n", path);
  return ok;
}

uint32_t d3d8_BmpRowBytes(uint32_t width) {
  // Rounds a row up to a multiple of 4 bytes, as BMP requires: width 5 gives 15, stored as 16;
  // width 4 gives 12 and stays 12.
  return (width * 3 + 3) & ~3u;
}

void d3d8_ArmFlipCapture(const char* path) {
  // The first path wins; later calls are ignored, because the armed path is kept.
  if (path == nullptr || path[0] == '\0' || g_capture.armedFlipPath[0] != '\0') return;
  CopyPath(g_capture.armedFlipPath, path);
  std::fprintf(stderr, "D3D8: armed event-relative flip capture: %s\n", path);
}

void d3d8_CaptureDrawAndPresent() {
  std::fprintf(stderr, "D3D8: exact draw capture at present %u\n", d3d8_FrameCounter() + 1);
  // While this is set, d3d8_FlipCaptureWanted answers true, and a capture taken during the present
  // uses the KESTRION_CAPTURE_SKY_PATH switch, as no non-presenting path is set.
  g_capture.exact = true;
  d3d8_PresentFrame();
  g_capture.exact = false;
}

void d3d8_CaptureDraw(const char* path) {
  if (path == nullptr || path[0] == '\0') {
    d3d8_CaptureDrawAndPresent();
    return;
  }
  CopyPath(g_capture.nonPresentingPath, path);
  std::fprintf(stderr, "D3D8: exact non-presenting capture at present %u\n",
               d3d8_FrameCounter() + 1);
  g_capture.exact = true;
  d3d8_CaptureBackBuffer();
  // Clearing the path lets a later exact capture fall back to its switch instead of overwriting
  // this file.
  g_capture.nonPresentingPath[0] = '\0';
  g_capture.exact = false;
}

void d3d8_QueueNonPresentingCapture(const char* path) {
  // There is one slot: a request made while another waits is dropped. d3d8_RunCaptureSchedule
  // empties the slot.
  if (path == nullptr || path[0] == '\0' || g_capture.queuedPath[0] != '\0') return;
  CopyPath(g_capture.queuedPath, path);
}

void d3d8_ArmTimedCapture(const char* prefix, uint32_t intervalMs, uint32_t count) {
  if (prefix == nullptr || prefix[0] == '\0' || count == 0) return;
  CaptureState& c = g_capture;
  // Keeps InitTimed from replacing these settings with those of the environment.
  c.timedInitialised = true;
  std::snprintf(c.timedPrefix, sizeof c.timedPrefix, "%s", prefix);
  // There is no lower bound here, unlike in InitTimed: an interval of 0 captures on each schedule
  // run until the count is reached.
  c.timedInterval = std::min<uint32_t>(intervalMs, 60000);
  c.timedWanted = std::min<uint32_t>(count, 256);
  c.timedTaken = 0;
  // Times come from GetTickCount64, so the nowTick passed to d3d8_RunCaptureSchedule must be from
  // the same clock.
  c.timedStart = c.timedNext = GetTickCount64();
}

HostTimedCaptureState d3d8_TimedCaptureState() {
  const CaptureState& c = g_capture;
  return {c.timedPrefix, c.timedInterval, c.timedWanted, c.timedTaken};
}

bool d3d8_FlipCaptureWanted() {
  return g_capture.exact || g_capture.armedFlipPath[0] != '\0' ||
         d3d8_EnvSwitch("KESTRION_CAPTURE_FLIP_PATH") != nullptr;
}

void d3d8_RunFlipCapture() {
  g_capture.inFlipCapture = true;
  d3d8_CaptureBackBuffer();
  g_capture.inFlipCapture = false;
}

void d3d8_PostDrawCaptureCheck() {
  d3d8_CaptureBackBuffer();
}

// Common end of the flip, post-draw and exact captures. The flags in g_capture pick the path, the
// switches pick which events count, and then the back buffer is read, summarised on stderr and, if
// there is a path, written.
void d3d8_CaptureBackBuffer() {
  CaptureState& c = g_capture;
  const char* flipPath = d3d8_EnvSwitch("KESTRION_CAPTURE_FLIP_PATH");
  const char* path;
  if (c.exact) {
    path = c.nonPresentingPath[0] != '\0' ? c.nonPresentingPath
                                          : d3d8_EnvSwitch("KESTRION_CAPTURE_SKY_PATH");
  } else if (c.inFlipCapture) {
    path = c.armedFlipPath[0] != '\0' ? c.armedFlipPath : flipPath;
  } else {
    // Post-draw events give way when a flip path exists; otherwise they would advance the event
    // count that the flip series is numbered by.
    if (c.armedFlipPath[0] != '\0' || flipPath != nullptr) return;
    path = d3d8_EnvSwitch("KESTRION_CAPTURE_SPLASH_PATH");
  }
  if (!c.exact && c.seriesFinished) return;
  if (path != nullptr && path[0] == '\0') path = nullptr;
  // With tracing on and no path, the capture goes on and prints the statistics line without
  // writing a file.
  if (path == nullptr && d3d8_EnvSwitch("KESTRION_TRACE_SPLASH") == nullptr) return;
  HostDeviceState& s = d3d8_State();
  if (s.swapChain == nullptr || s.device == nullptr || s.context == nullptr) return;
  uint32_t index = SwitchNumber(c.inFlipCapture ? "KESTRION_CAPTURE_FLIP_INDEX"
                                                : "KESTRION_CAPTURE_SPLASH_INDEX");
  uint32_t count = SwitchNumber("KESTRION_CAPTURE_FLIP_COUNT");
  uint32_t stride = SwitchNumber("KESTRION_CAPTURE_FLIP_STRIDE");
  uint32_t n = ++c.events;
  char numbered[MAX_PATH];
  if (!c.exact) {
    // With index 3, stride 2 and count 4, events 3, 5, 7 and 9 are taken. Testing n < index first
    // keeps the unsigned subtraction from wrapping.
    if (n < index || (n - index) % stride != 0) return;
    uint32_t k = (n - index) / stride;
    if (k >= count) return;
    // The series ends when its last event is reached, before the read, so a failed read is not
    // retried.
    if (k + 1 >= count) c.seriesFinished = true;
    // A single capture uses the path as given. A series appends the event number, so event 5 of
    // "a" becomes "a-0005.bmp".
    if (count > 1 && path != nullptr) {
      int written = std::snprintf(numbered, sizeof numbered, "%s-%04u.bmp", path, n);
      if (written < 0 || static_cast<size_t>(written) >= sizeof numbered) return;
      path = numbered;
    }
  }
  std::vector<uint8_t> pixels;
  uint32_t width = 0, height = 0;
  if (!ReadBackBuffer(&pixels, &width, &height) || width == 0 || height == 0) return;
  uint32_t samples = 0, nonBlack = 0, nonWhite = 0;
  // Looks at one pixel in each 8x8 block, 4800 of them at 640x480. A count of zero for nonblack or
  // nonwhite reveals a blank frame without opening the file.
  for (uint32_t y = 0; y < height; y += 8)
    for (uint32_t x = 0; x < width; x += 8) {
      const uint8_t* p = pixels.data() + (static_cast<size_t>(y) * width + x) * 4;
      ++samples;
      if (p[0] | p[1] | p[2]) ++nonBlack;
      if (!(p[0] == 0xFF && p[1] == 0xFF && p[2] == 0xFF)) ++nonWhite;
    }
  const uint8_t* centre =
      pixels.data() + (static_cast<size_t>(height / 2) * width + width / 2) * 4;
  std::fprintf(stderr,
               "D3D8: post-draw backbuffer %ux%u samples=%u nonblack=%u nonwhite=%u "
               "center=%02X%02X%02X%02X\n",
               width, height, samples, nonBlack, nonWhite, centre[0], centre[1], centre[2],
               centre[3]);
  if (path != nullptr) d3d8_WriteBmp(path, width, height, pixels.data(), width * 4, false);
}

// Runs the queued capture, the flash detector and the timed captures, in that order. The two
// initialisers run on the first call, so their elapsed times start from that call's nowTick.
void d3d8_RunCaptureSchedule(uint64_t nowTick) {
  CaptureState& c = g_capture;
  if (c.queuedPath[0] != '\0') {
    CopyPath(c.nonPresentingPath, c.queuedPath);
    std::fprintf(stderr, "D3D8: exact non-presenting capture at present %u\n",
                 d3d8_FrameCounter());
    // The exact flag lets the queued capture through even after the numbered series has finished.
    c.exact = true;
    d3d8_CaptureBackBuffer();
    c.exact = false;
    c.queuedPath[0] = '\0';
    c.nonPresentingPath[0] = '\0';
  }
  if (!c.flashInitialised) InitFlash(nowTick);
  if (c.flashEnabled) RunFlashDetector(nowTick);
  if (!c.timedInitialised) InitTimed(nowTick);
  if (c.timedPrefix[0] != '\0' && c.timedTaken < c.timedWanted && nowTick >= c.timedNext) {
    ++c.timedTaken;
    // The next time is counted from now and not from the missed deadline, so a long stall leads to
    // one late capture and not to a burst.
    c.timedNext = nowTick + c.timedInterval;
    char name[1024];
    int n = std::snprintf(name, sizeof name, "%s-%03u-%llu.bmp", c.timedPrefix, c.timedTaken,
                          static_cast<unsigned long long>(nowTick - c.timedStart));
    // A non-empty name makes d3d8_CaptureDraw read the buffer without presenting.
    if (n > 0 && static_cast<size_t>(n) < sizeof name) d3d8_CaptureDraw(name);
  }
}

// Reads level 0 of the texture, prints the range and mean of each channel and writes the BMP. A
// result of 1 says that the pixels were read; the outcome of the file write does not change it.
int d3d8_CaptureTextureToBmp(ID3D11Texture2D* texture, const char* path) {
  if (texture == nullptr || path == nullptr || path[0] == '\0' || d3d8_GetDevice() == nullptr ||
      d3d8_GetContext() == nullptr)
    return 0;
  std::vector<uint8_t> pixels;
  uint32_t width = 0, height = 0;
  if (!ReadPixels(texture, &pixels, &width, &height)) return 0;
  // Minimums start at 255 and maximums at 0 so that the first pixel replaces both. For an empty
  // image the loop below resets the minimums to 0.
  uint32_t lo[4] = {255, 255, 255, 255}, hi[4] = {0, 0, 0, 0};
  uint64_t sum[4] = {0, 0, 0, 0};
  size_t count = static_cast<size_t>(width) * height;
  for (size_t i = 0; i < count; ++i)
    for (int k = 0; k < 4; ++k) {
      uint32_t v = pixels[i * 4 + k];
      lo[k] = std::min(lo[k], v);
      hi[k] = std::max(hi[k], v);
      sum[k] += v;
    }
  double mean[4];
  for (int k = 0; k < 4; ++k) {
    if (count == 0) lo[k] = 0;
    mean[k] = count != 0 ? static_cast<double>(sum[k]) / static_cast<double>(count) : 0.0;
  }
  std::fprintf(stderr,
               "D3D8: capture RGBA stats %s size=%ux%u R=%u..%u/%.3f G=%u..%u/%.3f "
               "B=%u..%u/%.3f A=%u..%u/%.3f\n",
               path, width, height, lo[0], hi[0], mean[0], lo[1], hi[1], mean[1], lo[2], hi[2],
               mean[2], lo[3], hi[3], mean[3]);
  d3d8_WriteBmp(path, width, height, pixels.data(), width * 4, false);
  // The BMP has no alpha channel, so this switch adds a second file that shows alpha as grey.
  if (std::getenv("KESTRION_CAPTURE_TEXTURE_ALPHA") != nullptr) {
    char alpha[MAX_PATH];
    int n = std::snprintf(alpha, sizeof alpha, "%s.alpha.bmp", path);
    if (n > 0 && static_cast<size_t>(n) < sizeof alpha)
      d3d8_WriteBmp(alpha, width, height, pixels.data(), width * 4, true);
  }
  return 1;
}

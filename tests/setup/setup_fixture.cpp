// Helpers of the setup program's tests (see setup_fixture.h).
#include "tests/setup/setup_fixture.h"

#include <windows.h>

#include <objidl.h>
#include <gdiplus.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cwchar>
#include <exception>
#include <thread>

#include <gtest/gtest.h>

#include "setup/setup.h"
#include "tests/fixtures/artwork/fixture_artwork.h"
#include "tests/runtime/runtime_fixture.h"

namespace kvtest {
namespace {

// Resolves a path against the folder of the running executable, so the current directory does not
// matter. From C:\t\bin\tests.exe, "..\x.exe" becomes C:\t\x.exe, because GetFullPathNameW folds
// the ".." away.
std::wstring BesideThisProgram(const wchar_t* relative) {
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring folder(path, length);
  folder = folder.substr(0, folder.rfind(L'\\')) + L"\\" + relative;
  wchar_t full[MAX_PATH];
  const DWORD fullLength = GetFullPathNameW(folder.c_str(), MAX_PATH, full, nullptr);
  // A result of MAX_PATH or more is the size the buffer would have needed, not a length written,
  // so the unfolded path is returned instead.
  return fullLength > 0 && fullLength < MAX_PATH ? std::wstring(full, fullLength) : folder;
}

}  // namespace

std::wstring SetupProgramPath() {
  return BesideThisProgram(KV_TEST_SETUP_PROGRAM);
}
std::wstring ExtractorStandInPath() {
  return BesideThisProgram(L"xdvdfs.exe");
}

// The game and staging folders are only named here, not created. The setup path is left untouched
// unless copyProgram is set, and ready tells whether the requested copies all succeeded.
void MakeProgramFolder(ProgramFolder* folder, bool copyProgram) {
  folder->program = folder->root.Join(L"Kestrion Ashbound");
  folder->game = folder->program + L"\\game_files\\kestrion-retail";
  folder->staging = folder->program + L"\\game_files\\.kestrion-installing";
  folder->ready = CopyFileTo(ExtractorStandInPath(), folder->program + L"\\tools\\xdvdfs.exe");
  if (copyProgram) {
    folder->setup = folder->program + L"\\Kestrion Ashbound.exe";
    folder->ready = folder->ready && CopyFileTo(SetupProgramPath(), folder->setup);
  }
}

// Ends each line with CRLF, the last one included, and returns the full path of the file, or an
// empty string when writing failed.
std::wstring WriteImage(const ProgramFolder& folder, const std::wstring& name,
                        const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  return folder.root.WriteFile(name, text) ? folder.root.Join(name) : std::wstring();
}

bool UseProgramFolder(const ProgramFolder& folder, const std::wstring& image) {
  return UseProgramFolder(folder.program, image);
}

// Clears the global setup state first, so nothing from an earlier test carries over. A path that
// is too long returns false with the state already zeroed.
bool UseProgramFolder(const std::wstring& program, const std::wstring& image) {
  ZeroMemory(&g_setupState, sizeof g_setupState);
  if (image.size() > kSetupPathMaxLength) return false;
  // The extra character is the terminating null, so image_path must have room for
  // kSetupPathMaxLength + 1 characters.
  std::wmemcpy(g_setupState.image_path, image.c_str(), image.size() + 1);
  return setup_SetProgramFolder(program);
}

// Returns names of files and subfolders alike, in the order the file system gives them. A folder
// that cannot be opened gives the same empty list as an empty one.
std::vector<std::wstring> FolderEntries(const std::wstring& folder) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW entry;
  HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &entry);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    const std::wstring name = entry.cFileName;
    if (name != L"." && name != L"..") names.push_back(name);
  } while (FindNextFileW(search, &entry));
  FindClose(search);
  return names;
}

// Packs as 0xAARRGGBB: Opaque(255, 128, 0) is 0xFFFF8000. Each channel must be 0 to 255, since a
// larger value would spill into its neighbour.
uint32_t Opaque(int r, int g, int b) {
  return 0xFF000000u | (static_cast<uint32_t>(r) << 16) | (static_cast<uint32_t>(g) << 8) |
         static_cast<uint32_t>(b);
}

// Blends by the alpha argument and ignores the alpha byte of both colours. Adding 127 rounds to
// nearest: 200 over 101 at alpha 128 is (25600 + 12827 + 127) / 255 = 151, where plain division
// would give 150.
uint32_t Over(uint32_t top, int alpha, uint32_t bottom) {
  int channels[3];
  for (int i = 0; i < 3; ++i) {
    const int shift = 16 - 8 * i;
    const int t = static_cast<int>((top >> shift) & 0xFF);
    const int b = static_cast<int>((bottom >> shift) & 0xFF);
    channels[i] = (t * alpha + b * (255 - alpha) + 127) / 255;
  }
  return Opaque(channels[0], channels[1], channels[2]);
}

// An unknown resource gives 0, whose alpha byte is 0, so it cannot be mistaken for a result of
// Opaque.
uint32_t ArtworkColour(int resource) {
  for (const kvfixture::ArtworkImage& image : kvfixture::kArtworkImages) {
    if (image.resource == resource) return Opaque(image.r, image.g, image.b);
  }
  return 0;
}

void ExpectSamples(const Picture& picture, const std::vector<Sample>& samples, int tolerance) {
  for (const Sample& sample : samples) {
    // EXPECT lets the remaining samples run after a mismatch. std::hex comes after the
    // coordinates, so these print in decimal and only the colours in hexadecimal.
    EXPECT_TRUE(NearColour(picture.At(sample.x, sample.y), sample.colour, tolerance))
        << sample.what << " at " << sample.x << "," << sample.y << ": " << std::hex
        << picture.At(sample.x, sample.y) << " expected " << sample.colour;
  }
}

// Polls every 20 ms and looks once even with a timeout of 0; a timeout of 100 allows six passes.
// Only the sleeps are counted, so slow passes make the real wait longer. A set stop flag ends the
// search with null.
void* FindProcessWindow(uint32_t processId, const std::function<bool(void*)>& match,
                        uint32_t timeoutMs, const std::atomic<bool>* stop) {
  struct Search {
    DWORD processId;
    const std::function<bool(void*)>* match;
    HWND found;
  };
  for (uint32_t waited = 0; waited <= timeoutMs && !(stop != nullptr && *stop); waited += 20) {
    Search search{processId, &match, nullptr};
    // EnumWindows takes a plain function pointer, so the lambda captures nothing and gets its
    // state through the LPARAM. The call is synchronous, which keeps the pointer to the local
    // valid.
    EnumWindows(
        [](HWND window, LPARAM parameter) -> BOOL {
          auto* s = reinterpret_cast<Search*>(parameter);
          DWORD owner = 0;
          GetWindowThreadProcessId(window, &owner);
          // The predicate comes last, so it is asked only about visible windows of the wanted
          // process.
          if (owner == s->processId && IsWindowVisible(window) && (*s->match)(window)) {
            s->found = window;
            return FALSE;
          }
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    if (search.found != nullptr) return search.found;
    Sleep(20);
  }
  return nullptr;
}

void* FindWindowOfClass(uint32_t processId, const std::wstring& className, uint32_t timeoutMs) {
  return FindProcessWindow(
      processId,
      [&className](void* window) {
        wchar_t name[64];
        return GetClassNameW(static_cast<HWND>(window), name, 64) > 0 && className == name;
      },
      timeoutMs);
}

// Scales design coordinates to the current client size; a client area twice the design width
// doubles x. The messages are posted, so this returns before the window has handled the click.
void ClickSelector(void* window, double designX, double designY) {
  HWND handle = static_cast<HWND>(window);
  RECT client;
  GetClientRect(handle, &client);
  const LPARAM point =
      MAKELPARAM(static_cast<int>(std::lround(designX * client.right / kSelectorDesignWidth)),
                 static_cast<int>(std::lround(designY * client.bottom / kSelectorDesignHeight)));
  PostMessageW(handle, WM_LBUTTONDOWN, MK_LBUTTON, point);
  PostMessageW(handle, WM_LBUTTONUP, 0, point);
}

// Takes an exception as "still held" and retries for about a minute, 600 times 100 ms. On success
// the lock is kept, not released here.
bool WaitForLauncherLock(const std::wstring& programFolder) {
  for (int i = 0; i < 600; ++i) {
    try {
      modsel_AcquireLauncherLock(programFolder);
      return true;
    } catch (const std::exception&) {
      Sleep(100);
    }
  }
  return false;
}

bool PathExists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Decodes any format GDI+ can open into 32-bit ARGB. The picture stays unchanged if the file
// cannot be opened, but may already be resized when a later step fails.
bool ReadPicture(const std::wstring& path, Picture* picture) {
  ULONG_PTR token = 0;
  Gdiplus::GdiplusStartupInput input;
  if (Gdiplus::GdiplusStartup(&token, &input, nullptr) != Gdiplus::Ok) return false;
  bool read = false;
  {
    // The inner block destroys the bitmap before GdiplusShutdown, after which GDI+ objects must
    // not be used.
    Gdiplus::Bitmap bitmap(path.c_str());
    if (bitmap.GetLastStatus() == Gdiplus::Ok) {
      picture->width = static_cast<int>(bitmap.GetWidth());
      picture->height = static_cast<int>(bitmap.GetHeight());
      picture->argb.assign(static_cast<size_t>(picture->width) * picture->height, 0);
      Gdiplus::Rect all(0, 0, picture->width, picture->height);
      Gdiplus::BitmapData data = {};
      data.Width = picture->width;
      data.Height = picture->height;
      data.Stride = picture->width * 4;
      data.PixelFormat = PixelFormat32bppARGB;
      data.Scan0 = picture->argb.data();
      // With ImageLockModeUserInputBuf GDI+ writes straight into Scan0, so argb must have its full
      // size beforehand. The stride of width * 4 leaves no padding between rows.
      read = bitmap.LockBits(&all, Gdiplus::ImageLockModeRead | Gdiplus::ImageLockModeUserInputBuf,
                             PixelFormat32bppARGB, &data) == Gdiplus::Ok;
      if (read) bitmap.UnlockBits(&data);
    }
  }
  Gdiplus::GdiplusShutdown(token);
  return read;
}

bool CaptureScreen(int left, int top, int width, int height, Picture* picture) {
  if (width <= 0 || height <= 0) return false;
  HDC screen = GetDC(nullptr);
  HDC memory = CreateCompatibleDC(screen);
  BITMAPINFO info = {};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;  // top row first
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(memory, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  bool ok = bitmap != nullptr;
  if (ok) {
    HGDIOBJ previous = SelectObject(memory, bitmap);
    ok = BitBlt(memory, 0, 0, width, height, screen, left, top, SRCCOPY) != 0;
    // GDI may batch drawing calls; the flush makes sure the copy has reached the section's memory
    // before it is read directly.
    GdiFlush();
    if (ok) {
      picture->width = width;
      picture->height = height;
      picture->argb.assign(static_cast<const uint32_t*>(bits),
                           static_cast<const uint32_t*>(bits) + size_t{uint32_t(width)} * height);
      // BitBlt gives no meaningful alpha for screen pixels, so it is forced to 255 to compare with
      // colours made by Opaque.
      for (uint32_t& pixel : picture->argb) pixel |= 0xFF000000u;
    }
    // A bitmap cannot be deleted while it is selected into a device context.
    SelectObject(memory, previous);
    DeleteObject(bitmap);
  }
  DeleteDC(memory);
  ReleaseDC(nullptr, screen);
  return ok;
}

// Sorts a copy because unique only drops neighbouring duplicates: A, B, A counts as 2.
size_t DistinctColours(const Picture& picture) {
  std::vector<uint32_t> colours = picture.argb;
  std::sort(colours.begin(), colours.end());
  return static_cast<size_t>(std::unique(colours.begin(), colours.end()) - colours.begin());
}

// Captures until the picture has more than the given number of colours. True is also returned at
// the timeout, with the last picture taken, so callers must check the content themselves. False
// means the window rectangle or the capture failed. Other windows lying on top are captured too.
bool CaptureWindowOnceDrawn(void* window, size_t colours, uint32_t timeoutMs, Picture* picture) {
  const ULONGLONG end = GetTickCount64() + timeoutMs;
  for (;;) {
    RECT placed;
    if (!GetWindowRect(static_cast<HWND>(window), &placed)) return false;
    if (!CaptureScreen(placed.left, placed.top, placed.right - placed.left,
                       placed.bottom - placed.top, picture)) {
      return false;
    }
    if (DistinctColours(*picture) > colours || GetTickCount64() >= end) return true;
    Sleep(50);
  }
}

bool SaveScreenRectangle(int left, int top, int width, int height, const std::wstring& name) {
  ULONG_PTR token = 0;
  Gdiplus::GdiplusStartupInput input;
  if (Gdiplus::GdiplusStartup(&token, &input, nullptr) != Gdiplus::Ok) return false;
  bool saved = false;
  HDC screen = GetDC(nullptr);
  HDC memory = CreateCompatibleDC(screen);
  HBITMAP bitmap = CreateCompatibleBitmap(screen, width, height);
  HGDIOBJ previous = SelectObject(memory, bitmap);
  if (BitBlt(memory, 0, 0, width, height, screen, left, top, SRCCOPY)) {
    // GDI+ requires that the bitmap is not selected into a device context when an image is built
    // from it.
    SelectObject(memory, previous);
    Gdiplus::Bitmap image(bitmap, nullptr);
    UINT count = 0, size = 0;
    Gdiplus::GetImageEncodersSize(&count, &size);
    // The encoder list needs more bytes than count structures, as their strings lie in the same
    // block; hence the size in bytes.
    std::vector<uint8_t> buffer(size);
    auto* encoders = reinterpret_cast<Gdiplus::ImageCodecInfo*>(buffer.data());
    if (size != 0 && Gdiplus::GetImageEncoders(count, size, encoders) == Gdiplus::Ok) {
      for (UINT i = 0; i < count; ++i) {
        if (std::wstring(encoders[i].MimeType) == L"image/png") {
          saved = image.Save(BesideThisProgram(name.c_str()).c_str(), &encoders[i].Clsid,
                             nullptr) == Gdiplus::Ok;
        }
      }
    }
  } else {
    SelectObject(memory, previous);
  }
  DeleteObject(bitmap);
  DeleteDC(memory);
  ReleaseDC(nullptr, screen);
  Gdiplus::GdiplusShutdown(token);
  return saved;
}

// Compares alpha as well as the colours, and the tolerance is inclusive: with 2, a channel of 0x10
// matches 0x12 but not 0x13.
bool NearColour(uint32_t argb, uint32_t expected, int tolerance) {
  for (int shift = 0; shift < 32; shift += 8) {
    const int a = static_cast<int>((argb >> shift) & 0xFF);
    const int b = static_cast<int>((expected >> shift) & 0xFF);
    if (std::abs(a - b) > tolerance) return false;
  }
  return true;
}

// Shared by the watch object and its thread. The text has no lock of its own: the thread writes it
// before setting done, and Wait reads it only after seeing done.
struct DialogWatch::State {
  std::atomic<bool> stop{false};
  std::atomic<bool> done{false};
  std::wstring text;
  std::thread thread;
};

namespace {

struct DialogSearch {
  DWORD processId;
  const std::wstring* caption;
  HWND found;
};

BOOL CALLBACK FindDialog(HWND window, LPARAM parameter) {
  auto* search = reinterpret_cast<DialogSearch*>(parameter);
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  wchar_t className[64];
  wchar_t caption[256];
  // #32770 is the window class of standard Windows dialogs. The caption must match exactly, and >=
  // 0 lets an empty caption through to that comparison.
  if (owner == search->processId && IsWindowVisible(window) &&
      GetClassNameW(window, className, 64) > 0 && std::wstring(className) == L"#32770" &&
      GetWindowTextW(window, caption, 256) >= 0 && *search->caption == caption) {
    search->found = window;
    return FALSE;
  }
  return TRUE;
}

// Collects the dialog's labels in enumeration order, one per line. Static controls without text,
// such as icons, add nothing.
BOOL CALLBACK JoinStaticText(HWND window, LPARAM parameter) {
  wchar_t className[64];
  if (GetClassNameW(window, className, 64) > 0 && _wcsicmp(className, L"Static") == 0) {
    wchar_t text[1024];
    const int length = GetWindowTextW(window, text, 1024);
    if (length > 0) {
      auto* joined = reinterpret_cast<std::wstring*>(parameter);
      if (!joined->empty()) joined->push_back(L'\n');
      joined->append(text, static_cast<size_t>(length));
    }
  }
  return TRUE;
}

}  // namespace

// Handles one dialog, then the thread ends. The action runs on that thread, before OK is pressed,
// so it still finds the dialog open. The arguments are captured by value because the thread can
// outlive the constructor's references.
DialogWatch::DialogWatch(uint32_t processId, const std::wstring& caption,
                         std::function<void(void*, const std::wstring&)> action)
    : state_(std::make_shared<State>()) {
  std::shared_ptr<State> state = state_;
  state->thread = std::thread([state, processId, caption, action] {
    while (!state->stop) {
      DialogSearch search{processId, &caption, nullptr};
      EnumWindows(&FindDialog, reinterpret_cast<LPARAM>(&search));
      if (search.found != nullptr) {
        std::wstring text;
        EnumChildWindows(search.found, &JoinStaticText, reinterpret_cast<LPARAM>(&text));
        if (action) action(search.found, text);
        state->text = text;
        // Posts what a click on OK would send, without waiting for the dialog to close.
        PostMessageW(search.found, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
        state->done = true;
        return;
      }
      Sleep(20);
    }
  });
}

// Destroying a thread that is still joinable would terminate the program. The stop flag is read
// between passes, so a running action is finished first.
DialogWatch::~DialogWatch() {
  state_->stop = true;
  if (state_->thread.joinable()) state_->thread.join();
}

// An empty result means either a timeout or a dialog without label text. After the join the thread
// is no longer joinable, so a second call and the destructor skip it.
std::wstring DialogWatch::Wait(uint32_t timeoutMs) {
  for (uint32_t waited = 0; !state_->done && waited < timeoutMs; waited += 10) Sleep(10);
  if (!state_->done) return L"";
  if (state_->thread.joinable()) state_->thread.join();
  return state_->text;
}

}  // namespace kvtest

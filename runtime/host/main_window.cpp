// The runtime's one window and the host device on it, its window procedure and the developer
// tools' callbacks into it.
#include <windows.h>

#include <cstdio>

#include "runtime/d3d/d3d.h"
#include "runtime/devtools/devtools.h"
#include "runtime/host/host.h"
#include "runtime/host/startup_internal.h"
#include "runtime/input/input.h"
#include "runtime/kernel/kernel.h"
#include "runtime/nv2a/nv2a.h"
#include "runtime/options/options.h"

// Brings up the window and its device, then handles window messages until teardown. Creation reads
// the options first, hands them to the graphics layers, makes the window and then the device,
// wires the callbacks and sets the ready flag last. The window procedure, the developer tools'
// callbacks and the presentation apply share this record; the apply reaches four of its fields by
// pointer. Focus and display changes do not apply settings on the spot: they post a private
// message, and the window procedure runs the apply when that message arrives.
HostWindowState host_Window{};

namespace {

constexpr wchar_t kWindowClass[] = L"KestrionVelkoWindow";
constexpr int kIconResource = 101;
HostFactorySource factorySource = &d3d8_Direct3DCreate;

void LoadIcons(HINSTANCE instance) {
  // A handle already held is kept, so a second window reuses it; a load that failed leaves null
  // and is tried again on the next call.
  if (host_Window.bigIcon == nullptr) {
    host_Window.bigIcon = static_cast<HICON>(
        LoadImageW(instance, MAKEINTRESOURCEW(kIconResource), IMAGE_ICON, 256, 256, 0));
  }
  if (host_Window.smallIcon == nullptr) {
    host_Window.smallIcon = static_cast<HICON>(
        LoadImageW(instance, MAKEINTRESOURCEW(kIconResource), IMAGE_ICON, 64, 64, 0));
  }
}

// Fullscreen and borderless windows follow display and focus changes through a re-apply.
void PostReapplyIfNeeded(HWND window) {
  // Before creation has finished, or while an apply is running, a change is dropped instead of
  // queued. The message is posted, not sent, so the apply runs after the current message has been
  // dealt with.
  if (host_Window.ready != 0 && host_Window.applyInProgress == 0 && host_Window.displayMode != 0) {
    PostMessageW(window, kHostReapplyPresentation, 0, 0);
  }
}

// Bit 30 of a key-down message's lParam tells whether the key was down before: a first press such
// as 0x00000001 gives false, a held key's 0x40000001 gives true.
bool AutoRepeat(LPARAM lParam) {
  return (static_cast<uint64_t>(lParam) & (1u << 30)) != 0;
}

// F8, F9 and F11; false when the key goes to default processing.
bool HandleKey(WPARAM key, LPARAM lParam) {
  switch (key) {
    case VK_F11:
      if (devtools_MenuEnabled() == 0) return false;
      // Repeats are swallowed without toggling; otherwise holding F11 would flip the camera back
      // and forth.
      if (!AutoRepeat(lParam)) devtools_ToggleFreeCam();
      return true;
    case VK_F9:
      if (devtools_MenuEnabled() == 0) return false;
      if (!AutoRepeat(lParam)) devtools_OpenWindow();
      return true;
    case VK_F8:
      // Holding F8 writes one report; unlike F9 and F11, its repeats go on to default processing.
      if (AutoRepeat(lParam)) return false;
      host_GpuStateReport("USER-MARKER-F8");
      return true;
    default:
      return false;
  }
}

}  // namespace

HostFactorySource host_SetFactorySource(HostFactorySource source) {
  const HostFactorySource previous = factorySource;
  // Null restores the default, so the stored source is never null. The previous one is returned so
  // that a caller can put it back.
  factorySource = source != nullptr ? source : &d3d8_Direct3DCreate;
  return previous;
}

bool host_CreateMainWindow(HINSTANCE instance, int showCommand) {
  const bool hidden = host_EnvironmentNonEmpty("KESTRION_HIDE_WINDOW");
  options_Load();
  d3d8_SetFpsCap(static_cast<uint32_t>(options_FpsCapValue()));
  d3d8_SetVSync(options_VSync());
  d3d8_SetAnisotropic16x(options_Anisotropic16x());
  nv2a_SetHazeMode(options_HazeMode());
  int numerator = 4, denominator = 3;
  options_AspectRatioFraction(&numerator, &denominator);
  d3d8_SetDisplayAspect(static_cast<uint32_t>(numerator), static_cast<uint32_t>(denominator));
  xbox_SetWidescreen(options_AspectRatio() != 0);
  int width = 640, height = 480, internalWidth = 640, internalHeight = 480;
  options_OutputResolution(&width, &height);
  options_InternalRenderSize(&internalWidth, &internalHeight);
  const int mode = options_DisplayMode();
  host_Window.displayMode = mode;
  // Mode 1 covers the primary display and overrides the chosen output size; modes 0 and 2 keep it.
  if (mode == 1) {
    width = GetSystemMetrics(SM_CXSCREEN);
    height = GetSystemMetrics(SM_CYSCREEN);
  }

  LoadIcons(instance);
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof windowClass;
  windowClass.style = CS_HREDRAW | CS_VREDRAW;
  windowClass.lpfnWndProc = &host_MainWindowProc;
  windowClass.hInstance = instance;
  windowClass.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // the arrow
  windowClass.hIcon = host_Window.bigIcon;
  windowClass.hIconSm = host_Window.smallIcon;
  windowClass.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_WINDOW + 1));
  windowClass.lpszClassName = kWindowClass;
  // The class is not unregistered at teardown, so creating a window again in the same process
  // finds it present, which counts as success.
  if (RegisterClassExW(&windowClass) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    std::printf("Host graphics: RegisterClass failed (%lu)\n", GetLastError());
    return false;
  }

  const DWORD style = mode == 0 ? WS_OVERLAPPEDWINDOW : WS_POPUP;
  RECT outer{0, 0, width, height};
  // Grows the rectangle so that the client area, not the outer frame, measures width by height.
  // With a frame of 8 on each side, 0..640 becomes -8..648, which is why the window width is right
  // minus left, 656.
  AdjustWindowRect(&outer, style, FALSE);
  const int x = mode == 0 ? CW_USEDEFAULT : 0;
  const int y = mode == 0 ? CW_USEDEFAULT : 0;
  HWND window =
      CreateWindowExW(0, kWindowClass, L"Kestrion Velko", style, x, y, outer.right - outer.left,
                      outer.bottom - outer.top, nullptr, nullptr, instance, nullptr);
  if (window == nullptr) {
    std::printf("Host graphics: CreateWindow failed (%lu)\n", GetLastError());
    return false;
  }
  host_Window.window = window;
  SendMessageW(window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(host_Window.bigIcon));
  SendMessageW(window, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(host_Window.smallIcon));

  HostPresentParameters parameters{};
  parameters.BackBufferWidth = static_cast<uint32_t>(width);
  parameters.BackBufferHeight = static_cast<uint32_t>(height);
  parameters.BackBufferFormat = 6;
  parameters.BackBufferCount = 1;
  parameters.MultiSampleType = 0;
  parameters.SwapEffect = 1;
  parameters.DeviceWindow = window;
  parameters.Windowed = mode != 2 ? 1 : 0;
  parameters.EnableAutoDepthStencil = 1;
  parameters.AutoDepthStencilFormat = 42;
  // A source that yields no factory takes the same failure path as a failed CreateDevice.
  HostD3D8* factory = factorySource();
  HostD3DDevice* device = nullptr;
  const HRESULT created = factory == nullptr ? kD3dFail
                                             : factory->ops->CreateDevice(factory, 0, 0, window, 0,
                                                                          &parameters, &device);
  if (FAILED(created)) {
    std::printf("Host graphics: CreateDevice failed (0x%08lX)\n",
                static_cast<unsigned long>(created));
    // Nothing is left for the shutdown to release: no window and no device. The window's end
    // posts the quit message, which would end the run at the first message pump; start-up goes
    // on without presentation, so that message is taken back.
    host_Window.window = nullptr;
    host_Window.device = nullptr;
    // WM_DESTROY is handled before this call returns, so the quit message is already pending when
    // PeekMessageW looks. The filter takes out WM_QUIT alone and leaves other messages queued.
    DestroyWindow(window);
    MSG quit;
    PeekMessageW(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE);
    return false;
  }
  host_Window.device = device;

  nv2a_TranslatorInit();
  // Static, so the address handed over stays valid after this function returns. The lambdas
  // capture nothing and so convert to plain function pointers; they cast the untyped handles back
  // to Direct3D types.
  static const Nv2aCaptureSinks captureSinks{
      [](void* texture, const char* path) {
        return d3d8_CaptureTextureToBmp(static_cast<ID3D11Texture2D*>(texture), path);
      },
      [](void* texture, void* view, uint32_t surfaceWidth, uint32_t surfaceHeight) {
        return d3d8_BlitToBackBuffer(static_cast<ID3D11Texture2D*>(texture),
                                     static_cast<ID3D11ShaderResourceView*>(view), surfaceWidth,
                                     surfaceHeight);
      },
      [](const char* path) { d3d8_CaptureDraw(path); },
      [] { d3d8_PresentFrame(); }};
  nv2a_SetCaptureSinks(&captureSinks);
  nv2a_SetInternalResolution(static_cast<uint32_t>(internalWidth),
                             static_cast<uint32_t>(internalHeight));
  // The presentation apply reads the window's shell state where this file keeps it.
  static const HostWindowShell shell{&host_Window.window, &host_Window.toolsShown,
                                     &host_Window.deactivated, &host_Window.applyInProgress};
  host_SetWindowShell(&shell);
  options_SetApplyCallback(&host_ApplyPresentationSettings);
  devtools_SetMainWindow(window, &host_DevToolsBookmark);
  devtools_SetVisibilityCallback(&host_DevToolsVisibilityChanged);
  devtools_InstallFpsOverlay();

  // Set once the device, shell and callbacks are in place, but before ShowWindow, whose activation
  // message may already post a re-apply.
  host_Window.ready = 1;
  input_ControlsLoad(window);
  ShowWindow(window, hidden ? SW_HIDE : showCommand);
  UpdateWindow(window);
  return true;
}

void host_DestroyMainWindow() {
  // Cleared first, so that messages arriving during the teardown neither queue nor run an apply.
  host_Window.ready = 0;
  if (host_Window.device != nullptr) {
    HostD3DDevice* device = host_Window.device;
    host_Window.device = nullptr;
    device->ops->Release(device);
  }
  if (host_Window.window != nullptr) {
    HWND window = host_Window.window;
    // With the field already null, the WM_DESTROY handler has nothing to clear; it still posts the
    // quit message.
    host_Window.window = nullptr;
    DestroyWindow(window);
  }
}

LRESULT CALLBACK host_MainWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  const InputFilterResult filtered = input_WindowMessageFilter(window, message, wParam, lParam);
  // For WM_SETCURSOR, 1 tells Windows that the cursor is settled; 0 would let another cursor
  // replace it.
  if (filtered.handled) return message == WM_SETCURSOR ? 1 : 0;
  switch (message) {
    case WM_CLOSE:
      host_PreviewLog("session", "window close requested");
      std::fprintf(stderr, "[HOST-WINDOW] WM_CLOSE hwnd=%p\n", static_cast<void*>(window));
      std::fflush(stderr);
      // This leaves the device alone. A later host_DestroyMainWindow finds the window field null
      // and just releases the device.
      DestroyWindow(window);
      return 0;
    case WM_DESTROY:
      std::fprintf(stderr, "[HOST-WINDOW] WM_DESTROY hwnd=%p\n", static_cast<void*>(window));
      std::fflush(stderr);
      if (host_Window.window == window) host_Window.window = nullptr;
      PostQuitMessage(0);
      return 0;
    case WM_ACTIVATEAPP:
      // Stored before the post, so the apply reads the new focus state.
      host_Window.deactivated = wParam == 0 ? 1 : 0;
      PostReapplyIfNeeded(window);
      break;
    case WM_DISPLAYCHANGE:
      PostReapplyIfNeeded(window);
      break;
    case WM_KEYDOWN:
      if (HandleKey(wParam, lParam)) return 0;
      break;
    case kHostReapplyPresentation:
      // Checked again because teardown or another apply may have begun since the message was
      // posted.
      if (host_Window.ready != 0 && host_Window.applyInProgress == 0) {
        host_ApplyPresentationSettings(kOptionDisplayMode);
      }
      return 0;
    default:
      break;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

void host_DevToolsBookmark() {
  host_GpuStateReport("USER-MARKER-DEV-MENU");
}

void host_DevToolsVisibilityChanged(int shown) {
  host_Window.toolsShown = shown;
  // Modes 0 and 1 just record the flag. In mode 2, showing the tools applies at once, while hiding
  // them posts the apply so that it runs after this callback has returned.
  if (host_Window.displayMode != 2) return;
  if (shown != 0) {
    host_ApplyPresentationSettings(kOptionDisplayMode);
  } else if (host_Window.window != nullptr) {
    PostMessageW(host_Window.window, kHostReapplyPresentation, 0, 0);
  }
}

// Presentation settings: the apply that pushes the options to pacing, v-sync, anisotropy, haze,
// aspect, projection and internal resolution and places the swap chain and window for the
// display mode; the swap-chain resize.
#include <cstdio>

#include "runtime/d3d/d3d.h"
#include "runtime/kernel/kernel.h"
#include "runtime/options/options.h"

namespace {

// Turns the presentation options into device, swap-chain and window state. An apply reads the
// options through a replaceable table of function slots and pushes the plain values on. If the
// mask asks for it and a window is known, it then picks a size and style, resizes the swap chain
// and restyles the window. The shell record and the service table are the shared state; with their
// defaults an apply still pushes values but touches no window.
HostWindowShell g_shell{};

// The apply dereferences these four pointers without further checks, so one missing pointer counts
// as having no window at all.
bool ShellComplete() {
  return g_shell.mainWindow != nullptr && g_shell.toolsShown != nullptr &&
         g_shell.inactive != nullptr && g_shell.applyInProgress != nullptr;
}

bool SetWidescreen(bool on) {
  return xbox_SetWidescreen(on);
}

// The options store hands out signed pairs; its tables hold only positive sizes and fractions.
using OptionsPair = void (*)(int*, int*);
// The incoming values seed the signed pair, so a reader that writes nothing leaves the caller's
// defaults standing. A negative result becomes 0 instead of wrapping: -1 gives 0, not 4294967295.
void ReadPair(OptionsPair read, uint32_t* first, uint32_t* second) {
  int a = static_cast<int>(*first), b = static_cast<int>(*second);
  read(&a, &b);
  *first = a > 0 ? static_cast<uint32_t>(a) : 0;
  *second = b > 0 ? static_cast<uint32_t>(b) : 0;
}
void AspectFraction(uint32_t* numerator, uint32_t* denominator) {
  ReadPair(options_AspectRatioFraction, numerator, denominator);
}
void OutputResolution(uint32_t* width, uint32_t* height) {
  ReadPair(options_OutputResolution, width, height);
}
void InternalSize(uint32_t* width, uint32_t* height) {
  ReadPair(options_InternalRenderSize, width, height);
}

// The slots of the folders above the device, until the start-up fills them.
void NoHazeMode(int) {}
void NoInternalResolution(uint32_t, uint32_t) {}
void NoProjectionRefresh() {}

// Slots are filled by position, so this order must match the members of HostPresentationServices.
const HostPresentationServices kServices{
    options_FpsCapValue,     options_VSync,
    options_Anisotropic16x,  options_HazeMode,
    options_AspectRatio,     AspectFraction,
    OutputResolution,        InternalSize,
    options_DisplayMode,     NoHazeMode,
    NoInternalResolution,    SetWidescreen,
    NoProjectionRefresh};
HostPresentationServices g_services = kServices;

template <typename T>
void ReleaseAndClear(T*& object) {
  if (object != nullptr) {
    object->Release();
    object = nullptr;
  }
}

// Puts back working targets of the size the swap chain still has.
void RestoreTargets() {
  if (SUCCEEDED(d3d8_CreateBackBufferTargets())) d3d8_BindRenderTarget(nullptr, nullptr, 0, 0);
}

}  // namespace

// Copies the record but not what it points at: later applies read the window handle and flags
// through these pointers, so the targets must outlive the registration.
void host_SetWindowShell(const HostWindowShell* shell) {
  g_shell = shell != nullptr ? *shell : HostWindowShell{};
}

// The apply calls slots without a null check, so a caller replacing one slot can start from
// d3d8_DefaultPresentationServices and change just that one.
void host_SetPresentationServices(const HostPresentationServices* services) {
  g_services = services != nullptr ? *services : kServices;
}

HostPresentationServices d3d8_DefaultPresentationServices() {
  return kServices;
}

// Mode 2 is exclusive only while the tools are hidden and the window is active; otherwise it gets
// the same monitor-sized popup as mode 1. For a 1280x720 output on a 1920x1080 monitor, exclusive
// gives a 1280x720 swap chain and the popup gives 1920x1080.
HostPresentGeometry d3d8_ChoosePresentGeometry(const HostPresentGeometryInputs& in) {
  HostPresentGeometry g{};
  uint32_t monitorWidth = static_cast<uint32_t>(in.monitor.right - in.monitor.left);
  uint32_t monitorHeight = static_cast<uint32_t>(in.monitor.bottom - in.monitor.top);
  g.style = in.displayMode == 0 ? WS_OVERLAPPEDWINDOW : WS_POPUP;
  if (in.displayMode == 2 && !in.toolsShown && !in.inactive) {
    g.exclusive = 1;
    g.swapWidth = in.width;
    g.swapHeight = in.height;
    g.window = {0, 0, static_cast<LONG>(in.width), static_cast<LONG>(in.height)};
  } else if (in.displayMode == 1 || in.displayMode == 2) {
    g.swapWidth = monitorWidth;
    g.swapHeight = monitorHeight;
    g.window = {0, 0, static_cast<LONG>(monitorWidth), static_cast<LONG>(monitorHeight)};
  } else {
    g.swapWidth = in.width;
    g.swapHeight = in.height;
    g.window = {0, 0, static_cast<LONG>(in.width), static_cast<LONG>(in.height)};
    // Grows the rectangle by the frame, so the client area and not the outer window has the chosen
    // size.
    AdjustWindowRect(&g.window, WS_OVERLAPPEDWINDOW, FALSE);
  }
  return g;
}

// The values up to the widescreen flag go out whatever the mask holds. Bit 0x8000 adds the
// projection refresh, 0x20 the window placement, 0x8 the internal size and the placement, 0x2 the
// refresh and the internal size.
void host_ApplyPresentationSettings(uint32_t mask) {
  const HostPresentationServices& o = g_services;
  d3d8_SetFpsCap(static_cast<uint32_t>(o.fpsCap()));
  d3d8_SetVSync(o.vsync());
  d3d8_SetAnisotropic16x(o.anisotropic16x());
  o.setHazeMode(o.hazeMode());
  uint32_t numerator = 4, denominator = 3;
  o.aspectFraction(&numerator, &denominator);
  d3d8_SetDisplayAspect(numerator, denominator);
  o.setWidescreen(o.aspectRatio() != 0);
  if (mask & (0x8000 | 0x2)) o.projectionRefresh();
  if (mask & (0x8 | 0x2)) {
    uint32_t width = 0, height = 0;
    o.internalSize(&width, &height);
    o.setInternalResolution(width, height);
  }
  HWND window = ShellComplete() ? *g_shell.mainWindow : nullptr;
  if (!(mask & (0x20 | 0x8)) || window == nullptr) return;
  HostPresentGeometryInputs in{};
  o.outputResolution(&in.width, &in.height);
  in.displayMode = o.displayMode();
  in.toolsShown = *g_shell.toolsShown;
  in.inactive = *g_shell.inactive;
  MONITORINFO monitor{};
  monitor.cbSize = sizeof monitor;
  if (!GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST), &monitor))
    monitor.rcMonitor = {0, 0, static_cast<LONG>(in.width), static_cast<LONG>(in.height)};
  in.monitor = monitor.rcMonitor;
  HostPresentGeometry g = d3d8_ChoosePresentGeometry(in);
  // A window message dispatched while resizing may apply again; only the outer apply resizes.
  if (*g_shell.applyInProgress != 0) return;
  *g_shell.applyInProgress = 1;
  if (!d3d8_ResizeSwapChain(g.swapWidth, g.swapHeight, g.exclusive)) {
    std::fprintf(stderr,
                 "[VELKO-OPTIONS] presentation apply failed; retaining desktop-sized window\n");
    // The popup modes retry without exclusive mode at monitor size, and g.window follows so that
    // window and buffers agree.
    if (in.displayMode != 0) {
      LONG w = in.monitor.right - in.monitor.left, h = in.monitor.bottom - in.monitor.top;
      g.window = {0, 0, w, h};
      d3d8_ResizeSwapChain(static_cast<uint32_t>(w), static_cast<uint32_t>(h), 0);
    }
  }
  SetWindowLongPtrW(window, GWL_STYLE, static_cast<LONG_PTR>(g.style));
  // For the popup modes g.window starts at 0,0, so the monitor's own corner is what puts the
  // window on the right screen.
  int x = in.displayMode == 0 ? g.window.left : in.monitor.left;
  int y = in.displayMode == 0 ? g.window.top : in.monitor.top;
  // SWP_FRAMECHANGED is needed for the style set just above to take effect on the frame.
  SetWindowPos(window, nullptr, x, y, g.window.right - g.window.left,
               g.window.bottom - g.window.top,
               SWP_SHOWWINDOW | SWP_FRAMECHANGED | SWP_NOACTIVATE | SWP_NOZORDER);
  *g_shell.applyInProgress = 0;
}

int32_t d3d8_ResizeSwapChain(uint32_t width, uint32_t height, int32_t exclusive) {
  HostDeviceState& s = d3d8_State();
  if (s.swapChain == nullptr || s.context == nullptr || width == 0 || height == 0) return 0;
  // ResizeBuffers fails while a back buffer is still referenced, so the targets are unbound and
  // their views released first. The cached current pointers are cleared too, since they would
  // otherwise name released views.
  s.context->OMSetRenderTargets(0, nullptr, nullptr);
  s.context->Flush();
  s.currentRtv = nullptr;
  s.currentDsv = nullptr;
  ReleaseAndClear(s.backBufferDsv);
  ReleaseAndClear(s.depthTexture);
  ReleaseAndClear(s.backBufferRtv);
  // A flip-model chain changes its fullscreen state before the resize. The other kind leaves
  // fullscreen here and enters it at the end, once its buffers have the new size.
  if (s.flipModel) {
    if (FAILED(s.swapChain->SetFullscreenState(exclusive ? TRUE : FALSE, nullptr))) {
      RestoreTargets();
      return 0;
    }
  } else if (!exclusive) {
    s.swapChain->SetFullscreenState(FALSE, nullptr);
  }
  // A buffer count of 0 keeps the count the chain already has.
  HRESULT hr = s.swapChain->ResizeBuffers(s.flipModel ? 0 : 1, width, height,
                                          DXGI_FORMAT_R8G8B8A8_UNORM, s.swapChainFlags);
  if (FAILED(hr)) {
    std::fprintf(stderr, "D3D8: ResizeBuffers %ux%u failed: 0x%08lX\n", width, height,
                 static_cast<unsigned long>(hr));
    RestoreTargets();
    return 0;
  }
  s.backBufferWidth = width;
  s.backBufferHeight = height;
  hr = d3d8_CreateBackBufferTargets();
  if (FAILED(hr)) {
    std::fprintf(stderr, "D3D8: render-target recreation failed: 0x%08lX\n",
                 static_cast<unsigned long>(hr));
    return 0;
  }
  if (!s.flipModel && exclusive) {
    hr = s.swapChain->SetFullscreenState(TRUE, nullptr);
    if (FAILED(hr)) {
      std::fprintf(stderr, "D3D8: fullscreen transition failed: 0x%08lX\n",
                   static_cast<unsigned long>(hr));
      return 0;
    }
  }
  d3d8_BindRenderTarget(nullptr, nullptr, 0, 0);
  return 1;
}

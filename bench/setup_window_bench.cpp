// The setup window's drawing: time to its first paint from the start of the process (artwork
// loading and GDI+ start-up included) and from setup_CreateWindow, one paint at the default
// window size, and one full-size off-screen render saved as PNG (the preview's work per image).
// Runs with a display (under Wine, Xvfb).
#include "bench/bench_clock.h"
#include "setup/setup.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using kvbench::MillisecondsSinceProcessStart;
using kvbench::Now;

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main() {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  if (!setup_LoadArtwork(instance)) {
    std::printf("the artwork could not be loaded\n");
    return 1;
  }
  const double createStart = Now();
  HWND window = setup_CreateWindow(instance);
  if (window == nullptr) {
    std::printf("the window could not be created\n");
    return 1;
  }
  ShowWindow(window, SW_SHOW);
  UpdateWindow(window);  // the first paint, sent at once
  const double fromCreate = (Now() - createStart) * 1000.0;
  const double fromStart = MillisecondsSinceProcessStart();
  std::printf("first paint: %.1f ms from process start, %.1f ms from setup_CreateWindow\n",
              fromStart, fromCreate);

  RECT client;
  GetClientRect(window, &client);
  std::vector<double> paints;
  for (int i = 0; i < 21; ++i) {
    const double start = Now();
    InvalidateRect(window, nullptr, FALSE);
    UpdateWindow(window);
    paints.push_back((Now() - start) * 1000.0);
  }
  std::printf("paint at %ldx%ld: %.2f ms (median of 21)\n", client.right, client.bottom,
              Median(paints));

  wchar_t folder[MAX_PATH];
  GetTempPathW(MAX_PATH, folder);
  const std::wstring path = std::wstring(folder) + L"kv-setup-window-bench.png";
  std::vector<double> renders;
  for (int i = 0; i < 5; ++i) {
    const double start = Now();
    if (!setup_RenderStatePng(path, kSetupDesignWidth, kSetupDesignHeight, setup_PreviewView(1))) {
      std::printf("the render could not be saved\n");
      return 1;
    }
    renders.push_back((Now() - start) * 1000.0);
  }
  DeleteFileW(path.c_str());
  std::printf("full-size render %dx%d saved as PNG: %.1f ms (median of 5)\n", kSetupDesignWidth,
              kSetupDesignHeight, Median(renders));
  DestroyWindow(window);
  setup_FreeArtwork();
  return 0;
}

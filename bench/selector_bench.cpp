// The mod selector's drawing: time to its first paint (artwork loading and GDI+ start-up
// included, from the process start and from the artwork load), and the frames of an animated
// scroll over 24 mods from the top to the end of the list, each frame one animation step and one
// whole-window paint at the default window size: with the unchanging layer kept scaled for the client
// size, and with it drawn again on every frame (the same work otherwise). Runs with a display
// (under Wine, Xvfb).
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

struct Frames {
  double mean = 0, worst = 0;
  int count = 0;
};

// Scrolls from the top to the end, animated, one frame per 16 ms of the animation's clock.
Frames AnimatedScroll(SelectorState& state, bool keepScaledBackground) {
  modsel_ScrollTo(state, 0, false);
  UpdateWindow(state.window);
  modsel_ScrollTo(state, modsel_MaximumScroll(state), true);
  KillTimer(state.window, kSelectorAnimationTimer);  // the frames are stepped here
  std::vector<double> frames;
  while (state.animating && frames.size() < 1000) {
    Sleep(16);
    if (!keepScaledBackground) state.artwork.scaled_width = 0;  // drawn again at once
    const double start = Now();
    modsel_AnimateStep(state);
    UpdateWindow(state.window);
    frames.push_back((Now() - start) * 1000.0);
  }
  Frames result;
  result.count = static_cast<int>(frames.size());
  for (double frame : frames) {
    result.mean += frame / frames.size();
    result.worst = std::max(result.worst, frame);
  }
  return result;
}

}  // namespace

int main() {
  SelectorState state;
  for (int i = 1; i <= 24; ++i) state.mods.entries.push_back({L"Example mod " + std::to_wstring(i), L"", i <= 2});
  state.rows.assign(24, PluginStatusRow{});
  state.rows[0] = {L"Ready", L"Example plugin ready."};
  const double loadStart = Now();
  if (!modsel_LoadArtwork(state.artwork)) {
    std::printf("the artwork could not be loaded\n");
    return 1;
  }
  HWND window = modsel_CreateSelectorWindow(state, nullptr);
  if (window == nullptr) {
    std::printf("the window could not be created\n");
    return 1;
  }
  ShowWindow(window, SW_SHOW);
  UpdateWindow(window);  // the first paint, sent at once
  const double fromLoad = (Now() - loadStart) * 1000.0;
  std::printf("selector first paint: %.1f ms from process start, %.1f ms from modsel_LoadArtwork\n",
              MillisecondsSinceProcessStart(), fromLoad);

  RECT client;
  GetClientRect(window, &client);
  for (bool keep : {true, false}) {
    const Frames frames = AnimatedScroll(state, keep);
    std::printf("animated scroll over 24 mods at %ldx%ld, %s: %d frames, mean %.2f ms, worst %.2f ms\n",
                client.right, client.bottom,
                keep ? "unchanging layer kept" : "unchanging layer drawn every frame",
                frames.count, frames.mean, frames.worst);
  }
  DestroyWindow(window);
  modsel_FreeArtwork(state.artwork);
  return 0;
}

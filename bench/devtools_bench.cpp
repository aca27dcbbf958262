// Figures of the developer tools: one flock step of 15 birds and the same step code over 60 and
// 240 birds (every bird looks at every other, so the cost grows with the square of the count),
// one hook_BoidsFrame frame of a live flock over the fixture's template world (simulation steps,
// animation, pose and the guest calls that move the 15 objects), and the loaded-template search
// over a full table of 8,192 rows for the hash in its last row (the whole table is read).
// The frame-time overlay over a real 960 x 540 swap chain with 160 recorded presents: one draw
// that redraws the panel and composites it, and one that only composites, beside a direct
// composite of the same image and a 60 Hz frame (the CPU side of the calls; the device draws
// later). The free camera's update of the game's view matrix with the camera on and no input,
// beside its arithmetic alone (advance and matrix write). The tools window's first open to its
// first paint (once a process: one run) and a refill of the 101-row vehicle list, beside a 60 Hz
// frame. Prints the median of five runs.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_clock.h"
#include "runtime/core/core.h"
#include "runtime/devtools/devtools.h"
#include "runtime/devtools/freecam_math.h"
#include "tests/d3d/d3d_harness.h"
#include "tests/fixtures/guest_memory.h"
#include "tests/fixtures/module/dev_world.h"

namespace {

volatile uint32_t sink = 0;

template <typename Call>
double SecondsPerCall(uint32_t calls, Call call) {
  return kvbench::MedianSecondsPerCall(calls, call, sink);
}

// A flock of `count` birds on a ring, laid out as devtools_BoidsInit lays out 15.
struct Birds {
  std::vector<BoidBird> birds, next;
  std::vector<float> targets;
  std::vector<int32_t> timers, modes;
  float centre[3] = {0, 0, 0};
  uint32_t state = 0xB01D51;
  explicit Birds(uint32_t count)
      : birds(count), next(count), targets(3 * count), timers(count, 500), modes(count, 0) {
    BoidFlock flock;
    devtools_BoidsInit(&flock, centre, state);
    for (uint32_t i = 0; i < count; ++i) {
      birds[i] = flock.birds[i % kBoidCount];
      birds[i].position[1] += static_cast<float>(i / kBoidCount);
      for (int c = 0; c < 3; ++c) targets[3 * i + c] = flock.targets[i % kBoidCount][c];
    }
  }
  uint32_t Step() {
    devtools_BoidsStepBirds(birds.data(), reinterpret_cast<float(*)[3]>(targets.data()),
                            timers.data(), modes.data(), static_cast<uint32_t>(birds.size()),
                            centre, &state, next.data());
    return timers[0];
  }
};

uint64_t g_overlayMs = 1000;

// The overlay switches on only with developer_menu = 1: a developer.ini of the bench's own, read
// before anything else asks.
bool EnableDeveloperMenu() {
  wchar_t folder[MAX_PATH];
  if (GetTempPathW(MAX_PATH, folder) == 0) return false;
  std::wstring root = std::wstring(folder) + L"kv-devtools-bench";
  CreateDirectoryW(root.c_str(), nullptr);
  HANDLE file = CreateFileW((root + L"\\developer.ini").c_str(), GENERIC_WRITE, 0, nullptr,
                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  const char text[] = "[Developer]\ndeveloper_menu=1\n";
  DWORD written = 0;
  WriteFile(file, text, sizeof text - 1, &written, nullptr);
  CloseHandle(file);
  SetEnvironmentVariableW(L"KESTRION_CONFIG_ROOT", root.c_str());
  return devtools_MenuEnabled() == 1;
}

int OverlayFigures() {
  if (!EnableDeveloperMenu()) return 3;
  d3dtest::Device device(960, 540);
  if (device.Result() != S_OK) return 4;
  d3d8_SetDisplayAspect(16, 9);
  for (uint32_t i = 0; i <= kFpsOverlayFrames; ++i) d3d8_SwapChainPresent(d3d8_State().swapChain, 0);
  devtools_SetMillisecondClock([] { return g_overlayMs; });
  devtools_SetFpsOverlay(1);
  devtools_DrawFpsOverlay();
  const FpsOverlayPanel panel = devtools_FpsOverlayPanelState();
  if (panel.pixels == nullptr || panel.frames != kFpsOverlayFrames) return 5;
  const double redraw = SecondsPerCall(300, [&](uint32_t) {
    g_overlayMs += 100;
    devtools_DrawFpsOverlay();
    return panel.pixels[0];
  });
  const double composite = SecondsPerCall(300, [&](uint32_t) {
    devtools_DrawFpsOverlay();
    return panel.pixels[0];
  });
  const double direct = SecondsPerCall(300, [&](uint32_t) {
    return static_cast<uint32_t>(d3d8_DrawOverlayImage(panel.pixels, kFpsOverlayWidth,
                                                       kFpsOverlayHeight, 12, 12, 960, 540));
  });
  devtools_SetFpsOverlay(0);
  devtools_SetMillisecondClock(nullptr);
  std::printf("frame-time overlay, redraw and composite: %.1f us per draw\n", redraw * 1e6);
  std::printf("frame-time overlay, composite only: %.1f us per present (d3d8_DrawOverlayImage "
              "alone %.1f us; a 60 Hz frame 16667 us)\n",
              composite * 1e6, direct * 1e6);
  return 0;
}

int FreeCamFigures(const kvtest::GuestMemory& memory) {
  constexpr uint32_t kCamera = 0x600000, kMatrix = 0x601000;
  const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 5, 6, 7, 1};
  memory.Write(kMatrix, identity, sizeof identity);
  memory.WriteU32(kCamera + 0x24, 1);
  const float frameTime = 1.0f / 60;
  memory.Write(0x413F98, &frameTime, 4);
  devtools_FreeCamSetEnabled(1);
  devtools_FreeCamUpdate(kCamera, kMatrix, 0);
  const double update = SecondsPerCall(200000, [&](uint32_t) {
    devtools_FreeCamUpdate(kCamera, kMatrix, 0);
    return memory.ReadU32(kMatrix);
  });
  FreeCamPose pose{{5, 6, 7}, 0, 0, 0};  // the pose the update takes from that matrix
  const FreeCamInput input{};
  float matrix[16];
  const double math = SecondsPerCall(200000, [&](uint32_t) {
    devtools_FreeCamAdvance(&pose, input, frameTime);
    devtools_FreeCamWriteMatrix(pose, matrix);
    return static_cast<uint32_t>(matrix[0] * 1000);
  });
  devtools_FreeCamSetEnabled(0);
  std::printf("devtools_FreeCamUpdate, camera on, no input: %.1f ns per update (its arithmetic "
              "alone %.1f ns)\n",
              update * 1e9, math * 1e9);
  return 0;
}

LRESULT CALLBACK PlainWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  return DefWindowProcW(window, message, wParam, lParam);
}

// Needs developer_menu = 1 (the overlay figures switch it on first).
int ToolsWindowFigures() {
  WNDCLASSW windowClass{};
  windowClass.lpfnWndProc = &PlainWindowProc;
  windowClass.hInstance = GetModuleHandleW(nullptr);
  windowClass.lpszClassName = L"KvBenchGameWindow";
  RegisterClassW(&windowClass);
  HWND game = CreateWindowExW(0, windowClass.lpszClassName, L"game",
                              WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 640, 480, nullptr, nullptr,
                              windowClass.hInstance, nullptr);
  if (game == nullptr) return 6;
  devtools_SetMainWindow(game, nullptr);
  const double start = kvbench::Now();
  devtools_OpenWindow();
  HWND tools = static_cast<HWND>(devtools_ToolsWindowState().window);
  if (tools == nullptr) return 7;
  UpdateWindow(tools);  // the first paint, with every child's
  RedrawWindow(tools, nullptr, nullptr, RDW_UPDATENOW | RDW_ALLCHILDREN);
  const double firstOpen = kvbench::Now() - start;
  HWND search = GetDlgItem(tools, 101);
  const double refresh = SecondsPerCall(40, [&](uint32_t i) {
    SetWindowTextW(search, (i & 1) != 0 ? L"" : L" ");  // each change refills the list
    return devtools_ToolsWindowState().rowCount;
  });
  devtools_HideWindow();
  std::printf("tools window, first open to first paint: %.1f ms (one run; a 60 Hz frame "
              "16.7 ms)\n",
              firstOpen * 1e3);
  std::printf("tools window, vehicle list refresh: %.2f ms per refresh (a 60 Hz frame 16.7 ms)\n",
              refresh * 1e3);
  return 0;
}

}  // namespace

int main() {
  BoidFlock flock;
  const float centre[3] = {0, 0, 0};
  devtools_BoidsInit(&flock, centre, 0xB01D51);
  const double step15 = SecondsPerCall(20000, [&](uint32_t) {
    devtools_BoidsStep(&flock);
    return static_cast<uint32_t>(flock.timers[0]);
  });
  std::printf("devtools_BoidsStep, 15 birds: %.3f us per step\n", step15 * 1e6);
  for (uint32_t count : {15u, 60u, 240u}) {
    Birds birds(count);
    const double seconds =
        SecondsPerCall(count > 60 ? 500 : 5000, [&](uint32_t) { return birds.Step(); });
    std::printf("step code over %u birds: %.3f us per step\n", count, seconds * 1e6);
  }

  kvtest::GuestMemory memory;
  if (!memory.Ready()) return 1;
  kvfixture::ResetDevWorld();
  kvfixture::DevWorld& world = kvfixture::DevWorldState();
  memory.WriteU32(0x413F6C, 0x4249D707);
  memory.WriteU32(0x413F68, 0xC2CBD863);
  memory.WriteU32(0x403970, 0x4A5220AF);
  memory.WriteU32(0x6438A8, 1);
  memory.WriteU32(0x6438B4, 0x700000);
  memory.WriteU32(0x6438B0, 0x710000);
  memory.WriteU32(0x700000, devtools_TemplateNameHash("global_seagull"));
  memory.WriteU32(0x710000, 0x950000);
  world.attributes.push_back({devtools_TemplateNameHash("template_seagull"), 0x134603D7,
                              devtools_TemplateNameHash("global_seagull"), 0});
  const uint32_t player = kvfixture::DevWorldAddObject(kvfixture::kDevPlayerClass, 0x660E4490);
  const uint32_t actor = kvfixture::DevWorldAddObject(kvfixture::kDevPlayerClass, 0);
  memory.WriteU32(player + 2456, actor);
  devtools_RequestBoids();
  hook_BoidsFrame(1.0f / 30, 0);
  if (devtools_BoidsActive() == 0) return 2;
  const double frame = SecondsPerCall(2000, [&](uint32_t) {
    world.calls.clear();  // the recording stubs keep every call otherwise
    hook_BoidsFrame(1.0f / 30, 0);
    return devtools_BoidsActive();
  });
  std::printf("hook_BoidsFrame, 15 birds, one step a frame: %.3f us per frame\n", frame * 1e6);

  for (uint32_t i = 0; i < 8192; ++i) {
    memory.WriteU32(0x700000 + 4 * i, 0x10000 + i);
    memory.WriteU32(0x710000 + 4 * i, 0x800000 + 16 * i);
  }
  memory.WriteU32(0x6438A8, 8192);
  const double search =
      SecondsPerCall(20000, [&](uint32_t) { return devtools_FindLoadedTemplate(0x10000 + 8191); });
  std::printf("devtools_FindLoadedTemplate, 8192 rows, last row: %.1f ns per search\n",
              search * 1e9);
  if (const int failed = FreeCamFigures(memory)) return failed;
  if (const int failed = OverlayFigures()) return failed;
  return ToolsWindowFigures();
}

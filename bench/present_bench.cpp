// Figures of presentation and the surface passes on the real device (Wine + llvmpipe): the pacing
// error of 600 frames at 60 Hz on the real clock (with the real present, and the pacing wait
// alone after 5 ms of fixed work, idle and with a busy helper thread on every core), the
// swap-chain present, masked clear, resolve and letterboxed blit at 1280 x 720, and a
// 1280 x 720 back-buffer capture to a BMP file.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_clock.h"
#include "runtime/d3d/d3d.h"
#include "tests/d3d/d3d_harness.h"

namespace {

void BenchPacing() {
  d3d8_SetFpsCap(60);
  const int kFrames = 600;
  std::vector<double> errors;
  double last = 0.0;
  for (int i = 0; i <= kFrames; ++i) {
    d3d8_PresentFrame();
    double now = kvbench::Now();
    if (i > 0) errors.push_back(std::fabs((now - last) * 1000.0 - 1000.0 / 60.0));
    last = now;
  }
  std::sort(errors.begin(), errors.end());
  double sum = 0.0;
  for (double e : errors) sum += e;
  std::printf("pacing at 60 Hz, real clock, 600 presents: |interval - 16.667 ms| mean %.3f ms, "
              "p99 %.3f ms\n",
              sum / errors.size(), errors[errors.size() * 99 / 100]);
  d3d8_SetFpsCap(30);
}

struct PacingErrors {
  double mean, p99, wait;
};

// 600 frames of 5 ms busy work, each followed by `wait`: the error of every interval against
// 16.667 ms and the mean time spent waiting.
template <typename Wait>
PacingErrors PacedFrames(Wait wait) {
  const int kFrames = 600;
  std::vector<double> errors;
  double waitSum = 0.0;
  double last = 0.0;
  for (int i = 0; i <= kFrames; ++i) {
    const double workEnd = kvbench::Now() + 0.005;
    while (kvbench::Now() < workEnd) {
    }
    wait();
    const double now = kvbench::Now();
    if (i > 0) {
      errors.push_back(std::fabs((now - last) * 1000.0 - 1000.0 / 60.0));
      waitSum += (now - workEnd) * 1000.0;
    }
    last = now;
  }
  std::sort(errors.begin(), errors.end());
  double sum = 0.0;
  for (double e : errors) sum += e;
  const double count = static_cast<double>(errors.size());
  return {sum / count, errors[errors.size() * 99 / 100], waitSum / count};
}

// The pacing wait at 60 Hz after 5 ms of work, beside its yardsticks: a pure spin on the counter
// to the same schedule, which only the system's preemption can make late, and the former
// whole-millisecond sleeps. With `load`, one
// spinning helper thread per core competes for the processors all the while.
void BenchPacingWait(bool load) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> helpers;
  const unsigned cores = load ? std::max(1u, std::thread::hardware_concurrency()) : 0u;
  for (unsigned i = 0; i < cores; ++i)
    helpers.emplace_back([&stop] {
      volatile uint64_t spins = 0;
      while (!stop.load(std::memory_order_relaxed)) spins = spins + 1;
    });
  d3d8_SetFpsCap(0);
  d3d8_SetFpsCap(60);
  const PacingErrors paced = PacedFrames([] { d3d8_WaitFlipPacing(); });
  const double period = 1.0 / 60.0;
  double deadline = 0.0;
  const PacingErrors spin = PacedFrames([&] {
    const double now = kvbench::Now();
    if (deadline == 0.0)
      deadline = now + period;
    else if (now >= deadline)
      deadline = now;  // late: no wait, and the schedule restarts here
    while (kvbench::Now() < deadline) {
    }
    deadline += period;
  });
  // The former wait, for comparison: Sleep(ms - 1) while 2 ms or more remain, then yields.
  deadline = 0.0;
  const PacingErrors sleeps = PacedFrames([&] {
    double now = kvbench::Now();
    if (deadline == 0.0)
      deadline = now + period;
    else if (now >= deadline)
      deadline = now;
    while (now < deadline) {
      const int ms = static_cast<int>((deadline - now) * 1000.0);
      if (ms < 2)
        SwitchToThread();
      else
        Sleep(static_cast<DWORD>(ms - 1));
      now = kvbench::Now();
    }
    deadline += period;
  });
  stop = true;
  for (std::thread& helper : helpers) helper.join();
  const char* what = load ? "load (a busy thread per core)" : "idle";
  std::printf("pacing wait at 60 Hz after 5 ms of work, %s, 600 frames: |interval - 16.667 ms| "
              "mean %.3f ms, p99 %.3f ms, mean wait %.3f ms (goal: mean < 0.2, p99 < 1)\n",
              what, paced.mean, paced.p99, paced.wait);
  std::printf("  yardstick, pure spin to the same schedule, %s: mean %.3f ms, p99 %.3f ms, "
              "mean wait %.3f ms\n",
              what, spin.mean, spin.p99, spin.wait);
  std::printf("  former wait, Sleep(ms - 1) and yields, %s: mean %.3f ms, p99 %.3f ms, "
              "mean wait %.3f ms\n",
              what, sleeps.mean, sleeps.p99, sleeps.wait);
  d3d8_SetFpsCap(30);
}

template <typename Body>
double Microseconds(int count, Body body) {
  ID3D11DeviceContext* context = d3d8_GetContext();
  body();
  context->Flush();
  double start = kvbench::Now();
  for (int i = 0; i < count; ++i) body();
  // Finished work only: a read-back of one texel waits for the queue.
  D3D11_TEXTURE2D_DESC desc{};
  desc.Width = desc.Height = 1;
  desc.MipLevels = desc.ArraySize = 1;
  desc.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
  desc.SampleDesc.Count = 1;
  desc.Usage = D3D11_USAGE_STAGING;
  desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
  ID3D11Texture2D* staging = nullptr;
  ID3D11Resource* target = nullptr;
  d3d8_State().currentRtv->GetResource(&target);
  d3d8_GetDevice()->CreateTexture2D(&desc, nullptr, &staging);
  D3D11_BOX box{0, 0, 0, 1, 1, 1};
  context->CopySubresourceRegion(staging, 0, 0, 0, 0, target, 0, &box);
  D3D11_MAPPED_SUBRESOURCE mapped{};
  context->Map(staging, 0, D3D11_MAP_READ, 0, &mapped);
  context->Unmap(staging, 0);
  staging->Release();
  target->Release();
  return (kvbench::Now() - start) * 1e6 / count;
}

}  // namespace

int main() {
  d3dtest::Device device(1280, 720);
  if (device.Result() != S_OK) {
    std::printf("device creation failed: 0x%08lX\n", static_cast<unsigned long>(device.Result()));
    return 1;
  }
  BenchPacing();
  BenchPacingWait(false);
  BenchPacingWait(true);
  d3d8_SetFpsCap(0);
  HostDeviceState& s = d3d8_State();
  std::printf("swap-chain present, 1280x720: %.1f us\n",
              Microseconds(200, [&] { d3d8_SwapChainPresent(s.swapChain, 0); }));
  std::printf("masked clear, 1280x720, mask 0x7: %.1f us\n",
              Microseconds(200, [] { d3d8_MaskedClear(0xFF336699, 7, 0, 0, 1280, 720); }));

  D3D11_TEXTURE2D_DESC desc{};
  desc.Width = 960;
  desc.Height = 720;
  desc.MipLevels = desc.ArraySize = 1;
  desc.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
  desc.SampleDesc.Count = 1;
  desc.BindFlags = D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE;
  ID3D11Texture2D* source = nullptr;
  ID3D11Texture2D* target = nullptr;
  ID3D11ShaderResourceView* view = nullptr;
  ID3D11RenderTargetView* rtv = nullptr;
  s.device->CreateTexture2D(&desc, nullptr, &source);
  s.device->CreateTexture2D(&desc, nullptr, &target);
  s.device->CreateShaderResourceView(source, nullptr, &view);
  s.device->CreateRenderTargetView(target, nullptr, &rtv);
  std::printf("resolve 960x720 -> 960x720: %.1f us\n",
              Microseconds(200, [&] { d3d8_ResolveSurface(view, rtv, 960, 720); }));
  std::printf("letterboxed blit 960x720 -> 1280x720 back buffer: %.1f us\n",
              Microseconds(200, [&] { d3d8_BlitToBackBuffer(source, view, 960, 720); }));
  d3d8_BindRenderTarget(nullptr, nullptr, 0, 0);

  char temp[MAX_PATH];
  GetTempPathA(MAX_PATH, temp);
  std::string path = std::string(temp) + "kv-present-bench.bmp";
  const int kCaptures = 10;
  double start = kvbench::Now();
  for (int i = 0; i < kCaptures; ++i) d3d8_CaptureDraw(path.c_str());
  std::printf("1280x720 back-buffer capture to BMP: %.2f ms\n",
              (kvbench::Now() - start) * 1000.0 / kCaptures);
  DeleteFileA(path.c_str());
  rtv->Release();
  view->Release();
  target->Release();
  source->Release();
  return 0;
}

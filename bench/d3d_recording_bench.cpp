// The recording device's user-pointer draw: what a call through the device's slot table costs
// a caller in tests that record the GPU emulation's device traffic (a quad's 4 vertices copied).
#include <cstdio>

#include "bench/bench_clock.h"
#include "tests/fixtures/recording_device.h"

int main() {
  kvfixture::RecordingDevice recorder;
  HostD3DDevice* d = recorder.Device();
  struct Vertex {
    float x, y, z, w;
    uint32_t rgba;
  } v[4] = {};
  const int kDraws = 200000;
  for (int pass = 0; pass < 2; ++pass) {
    recorder.SetRecording(pass == 0);
    double start = kvbench::Now();
    for (int i = 0; i < kDraws; ++i) {
      d->ops->DrawPrimitiveUP(d, 8, 1, v, sizeof(Vertex));
      if (recorder.Calls().size() >= 4096) recorder.ClearCalls();
    }
    double each = (kvbench::Now() - start) / kDraws;
    std::printf("recording-device draw (quad, 4 vertices%s): %.0f ns\n",
                pass == 0 ? " copied" : ", recording off", each * 1e9);
  }
  return 0;
}

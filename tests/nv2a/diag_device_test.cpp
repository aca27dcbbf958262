// The diagnostics' pictures on the real host device (Direct3D 11 under Wine on Xvfb): the raw
// dump and the BMP captures of a target the translator drew hold exactly what a staging read of
// it holds, the depth trace line reports a depth texture of known texels, and the image blit's
// satellite captures keep the first two blits of each gate epoch, before and after the copy.
// Switches are read once a process, so each setting runs in a child process.
#include <windows.h>

#include <d3d11.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/testbench.h"
#include "runtime/d3d/d3d.h"
#include "runtime/nv2a/nv2a_internal.h"
#include "tests/d3d/d3d_harness.h"
#include "tests/fixtures/colour_entry.h"
#include "tests/fixtures/gpu_memory.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The target and the back buffer are 4:3, so the back buffer shows the target without bars.
constexpr uint32_t kSize = 64;
constexpr uint32_t kHeight = 48;

// A child's streams pass through the C runtime's text mode: its line ends become "\r\n".
std::string Text(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  return text;
}

// A child case run with KVTEST_FOLDER naming a fresh folder, and the files it left there.
class FolderRun {
 public:
  std::string Path(const char* name) const { return kvtest::Utf8(folder_.Join(kvtest::Wide(name))); }
  void Start(const char* caseName, std::vector<kvtest::EnvChange> env) {
    env.push_back({"KVTEST_FOLDER", kvtest::Utf8(folder_.Join(L""))});
    child_ = kvtest::RunChild(caseName, env);
    errors_ = Text(child_.standardError);
  }
  const kvtest::ChildResult& Child() const { return child_; }
  const std::string& Errors() const { return errors_; }
  // A file's bytes; empty when there is none.
  std::string Read(const std::string& name) const {
    return folder_.ReadFile(kvtest::Wide(name)).value_or(std::string());
  }
  bool Has(const std::string& name) const { return folder_.ReadFile(kvtest::Wide(name)).has_value(); }

 private:
  kvtest::TempFolder folder_;
  kvtest::ChildResult child_;
  std::string errors_;
};

// Writes what a child read from the device for the parent to compare with the files.
bool WriteAll(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  return std::fclose(file) == 0 && written;
}

// The R, G, B, A pixels of a 24-bit bottom-up BMP (alpha 0xFF), or empty when the file is not
// one of width x height.
std::vector<uint8_t> BmpPixels(const std::string& bmp, uint32_t width, uint32_t height) {
  const uint32_t rowBytes = (width * 3 + 3) / 4 * 4;
  auto u32 = [&bmp](size_t at) {
    uint32_t value = 0;
    std::memcpy(&value, bmp.data() + at, 4);
    return value;
  };
  if (bmp.size() != 54 + size_t{rowBytes} * height || bmp.compare(0, 2, "BM") != 0 ||
      u32(18) != width || u32(22) != height) {
    return {};
  }
  std::vector<uint8_t> pixels(size_t{width} * height * 4);
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t* row =
        reinterpret_cast<const uint8_t*>(bmp.data()) + 54 + size_t{height - 1 - y} * rowBytes;
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t* p = pixels.data() + (size_t{y} * width + x) * 4;
      p[0] = row[3 * x + 2];
      p[1] = row[3 * x + 1];
      p[2] = row[3 * x];
      p[3] = 0xFF;
    }
  }
  return pixels;
}

std::vector<uint8_t> Opaque(std::vector<uint8_t> pixels) {
  for (size_t i = 3; i < pixels.size(); i += 4) pixels[i] = 0xFF;
  return pixels;
}

uint32_t Bits(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, 4);
  return bits;
}

// A 24-bit depth target of the translator's kind holding the given texels; released at the end
// of its scope.
struct DepthTarget {
  ID3D11Texture2D* texture = nullptr;
  ID3D11DepthStencilView* view = nullptr;
  ID3D11ShaderResourceView* depthView = nullptr;
  ID3D11ShaderResourceView* stencilView = nullptr;
  DepthTarget(uint32_t width, uint32_t height, const std::vector<uint32_t>& texels) {
    const D3D11_SUBRESOURCE_DATA data{texels.data(), width * 4, 0};
    nv2a_CreateDepthStencilTarget(d3d8_GetDevice(), width, height, 2, &data, &texture, &view,
                                  &depthView, &stencilView);
  }
  ~DepthTarget() {
    for (IUnknown* object : {static_cast<IUnknown*>(stencilView),
                             static_cast<IUnknown*>(depthView), static_cast<IUnknown*>(view),
                             static_cast<IUnknown*>(texture)}) {
      if (object != nullptr) object->Release();
    }
  }
};

// The device's own entries as the window installs them for the captures.
const Nv2aCaptureSinks kDeviceSinks{
    [](void* texture, const char* path) {
      return d3d8_CaptureTextureToBmp(static_cast<ID3D11Texture2D*>(texture), path);
    },
    [](void* texture, void* view, uint32_t width, uint32_t height) {
      return d3d8_BlitToBackBuffer(static_cast<ID3D11Texture2D*>(texture),
                                   static_cast<ID3D11ShaderResourceView*>(view), width, height);
    },
    [](const char* path) { d3d8_CaptureDraw(path); },
    nullptr};

// Draws, through the translator, a red triangle over a blue clear into the colour surface the
// surface registers name, and a green strip under a window clip: a target with several colours
// whose pixels the translator alone decided.
const PgraphSurface* DrawTarget(const d3dtest::Device& device, kvtest::GpuMemory& gpu) {
  nv2a_TranslatorShutdown();
  nv2a_TranslatorInit();
  PgraphState& g = nv2a_Pgraph;
  g.surfaceClipHorizontal = kSize << 16;
  g.surfaceClipVertical = kHeight << 16;
  g.depthTestEnable = g.depthWriteEnable = g.cullEnable = 0;
  nv2a_BindDrawSurfaces(false);
  if (device.Ops().Clear(device.Host(), 0, nullptr, 1, 0xFF0000FF, 1.0f, 0) != S_OK) {
    return nullptr;
  }
  auto open = [&g](uint32_t mode, uint32_t hostType) {
    g.beginEndOpen = 1;
    g.primitiveMode = mode;
    g.hostPrimitive = hostType;
    g.inlineData = g.inlineWordCount = g.historyCount = g.elementCount = 0;
    g.drawArraysStart = g.drawArraysCount = 0;
  };
  open(5, 4);
  const float corners[3][2] = {{4, 4}, {60, 10}, {20, 44}};
  for (const auto& c : corners) {
    uint32_t* v = g.inlineBuffer + g.inlineWordCount;
    std::memset(v, 0, 11 * 4);
    v[0] = Bits(c[0]);
    v[1] = Bits(c[1]);
    v[10] = 0xFFFF0000;
    g.inlineWordCount += 11;
  }
  nv2a_FlushDraw();
  const float strip[4][6] = {
      {0, 0, 0, 1, 0, 0}, {64, 0, 0, 1, 0, 0}, {0, 48, 0, 1, 0, 0}, {64, 48, 0, 1, 0, 0}};
  gpu.Guest().Write(0x100000, strip, sizeof strip);
  nv2a_SetVertexStream(0, 0x100000, 24);
  g.windowClipType = 0;
  g.windowClipHorizontal[0] = (50u << 16) | 36u;
  g.windowClipVertical[0] = (47u << 16) | 30u;
  g.windowClipHorizontalWritten = g.windowClipVerticalWritten = 1;
  open(6, 5);
  g.drawArraysCount = 4;
  nv2a_FlushDraw();
  const PgraphSurfaces& s = nv2a_Surfaces;
  return s.boundColor >= 0 ? &s.color[s.boundColor] : nullptr;
}

// ---- raw dumps and BMP captures of a drawn target ----

KV_CHILD_CASE(Nv2aDrawnTargetPictures) {
  const std::string folder = std::getenv("KVTEST_FOLDER");
  kvtest::GpuMemory gpu;
  d3dtest::Device device(kSize, kHeight);
  if (!gpu.Ready() || device.Result() != S_OK) return 2;
  const PgraphSurface* target = DrawTarget(device, gpu);
  if (target == nullptr || target->texture == nullptr) return 3;
  auto* texture = static_cast<ID3D11Texture2D*>(target->texture);
  if (!WriteAll(folder + "\\target.read", d3dtest::ReadTexture(texture, 0, kSize * 4, kHeight))) {
    return 4;
  }
  nv2a_DumpTextureRaw(texture, "drawn", 7);
  nv2a_SetCaptureSinks(&kDeviceSinks);
  nv2a_CaptureTextureBmp(texture, (folder + "\\target.bmp").c_str());
  // The back-buffer road: the target drawn onto the back buffer, then that captured.
  const bool shown =
      nv2a_ShowSurfaceThroughBackBuffer(*target, (folder + "\\through.bmp").c_str());
  // The draw that follows a capture still goes to the target: it is bound again afterwards.
  ID3D11RenderTargetView* bound = nullptr;
  d3d8_GetContext()->OMGetRenderTargets(1, &bound, nullptr);
  std::printf("shown=%d rebound=%d\n", shown ? 1 : 0,
              bound != nullptr && bound == target->renderTargetView ? 1 : 0);
  if (bound != nullptr) bound->Release();

  // A depth texture of known texels next to it: the raw dump keeps all 32 bits of each.
  std::vector<uint32_t> texels(kSize * kSize);
  for (uint32_t i = 0; i < texels.size(); ++i) texels[i] = (i * 0x01030507u) ^ 0x5A000000u;
  const DepthTarget depth(kSize, kSize, texels);
  if (depth.texture == nullptr) return 5;
  if (!WriteAll(folder + "\\depth.read",
                d3dtest::ReadTexture(depth.texture, 0, kSize * 4, kSize))) {
    return 6;
  }
  nv2a_DumpTextureRaw(depth.texture, "zeta", 8);
  nv2a_SetCaptureSinks(nullptr);
  nv2a_TranslatorShutdown();
  return 0;
}

TEST(Nv2aDiagnosticsDevice, DumpsAndCapturesOfADrawnTargetEqualItsStagingRead) {
  FolderRun run;
  run.Start("Nv2aDrawnTargetPictures",
            {{"KESTRION_CAPTURE_SATELLITE_PASS_PREFIX", run.Path("sat")}});
  ASSERT_EQ(run.Child().exitCode, 0u) << run.Errors();
  const std::string& errors = run.Errors();

  const std::string read = run.Read("target.read");
  ASSERT_EQ(read.size(), size_t{kSize} * kHeight * 4);
  // The target holds what was drawn: the clear, the triangle and the clipped strip.
  const std::vector<uint8_t> pixels(read.begin(), read.end());
  auto at = [&pixels](uint32_t x, uint32_t y) {
    uint32_t p;
    std::memcpy(&p, pixels.data() + (size_t{y} * kSize + x) * 4, 4);
    return p;
  };
  EXPECT_EQ(at(2, 46), d3dtest::Rgba(0, 0, 255));
  EXPECT_EQ(at(25, 20), d3dtest::Rgba(255, 0, 0));
  EXPECT_EQ(at(45, 40), d3dtest::Rgba(255, 255, 255));
  EXPECT_EQ(at(45, 29), d3dtest::Rgba(0, 0, 255));  // above the window clip

  EXPECT_EQ(run.Read("sat-07-drawn.raw"), read);
  EXPECT_EQ(run.Read("sat-07-drawn.raw.txt"),
            "width=64 height=48 dxgi_format=28 row_bytes=256 draw=2 vsh=00000000 complete=1\n");
  EXPECT_THAT(errors,
              HasSubstr("[SATELLITE-RAW] index=7 label=drawn size=64x48 format=28 complete=1\n"));

  const std::vector<uint8_t> opaque = Opaque(pixels);
  EXPECT_EQ(BmpPixels(run.Read("target.bmp"), kSize, kHeight), opaque);
  EXPECT_THAT(Text(run.Child().standardOutput), HasSubstr("shown=1 rebound=1"));
  EXPECT_EQ(BmpPixels(run.Read("through.bmp"), kSize, kHeight), opaque);

  const std::string depth = run.Read("depth.read");
  ASSERT_EQ(depth.size(), size_t{kSize} * kSize * 4);
  EXPECT_EQ(run.Read("sat-08-zeta.raw"), depth);
  EXPECT_THAT(run.Read("sat-08-zeta.raw.txt"), HasSubstr("dxgi_format=44 row_bytes=256"));
  // The texels went in and came out unchanged.
  uint32_t texel = 0;
  std::memcpy(&texel, depth.data() + 4 * 65, 4);
  EXPECT_EQ(texel, (65u * 0x01030507u) ^ 0x5A000000u);
}

// ---- the depth trace line ----

// The depth of texel (x, y): x * 1000 + y, the first row untouched (0xFFFFFF); every fourth
// column carries stencil 7.
uint32_t KnownDepth(uint32_t x, uint32_t y) {
  const uint32_t depth = y == 0 ? 0xFFFFFFu : x * 1000 + y;
  return depth | (x % 4 == 0 ? 7u << 24 : 0u);
}

constexpr uint32_t kDepthWidth = 400;
constexpr uint32_t kDepthHeight = 250;  // the last sample (380, 260) is past the last row

KV_CHILD_CASE(Nv2aDepthTraceLine) {
  d3dtest::Device device(kSize, kSize);
  if (device.Result() != S_OK) return 2;
  std::vector<uint32_t> texels(kDepthWidth * kDepthHeight);
  for (uint32_t y = 0; y < kDepthHeight; ++y) {
    for (uint32_t x = 0; x < kDepthWidth; ++x) texels[y * kDepthWidth + x] = KnownDepth(x, y);
  }
  const DepthTarget depth(kDepthWidth, kDepthHeight, texels);
  if (depth.texture == nullptr) return 3;
  PgraphZetaSurface& zeta = nv2a_Surfaces.zeta[1];
  zeta.texture = depth.texture;
  zeta.format = 2;
  zeta.inUse = 1;
  nv2a_Surfaces.boundZeta = 1;
  nv2a_Pgraph.controlWord0 = 0x00100001;
  nv2a_TraceDepthBuffer(12);
  // A 16-bit depth surface is not traced.
  zeta.format = 1;
  nv2a_TraceDepthBuffer(13);
  zeta.format = 2;
  nv2a_Surfaces.boundZeta = -1;
  nv2a_TraceDepthBuffer(14);
  zeta = PgraphZetaSurface{};
  return 0;
}

TEST(Nv2aDiagnosticsDevice, DepthTraceLineOverAKnownDepthTexture) {
  const kvtest::ChildResult child = kvtest::RunChild(
      "Nv2aDepthTraceLine", {{"KESTRION_CAPTURE_GAMEPLAY_DRAW_DEPTH_TRACE", "1"}});
  ASSERT_EQ(child.exitCode, 0u) << Text(child.standardError);
  // Averages over the same texels in the same order as a reader of the line would.
  double sum = 0.0;
  for (uint32_t y = 0; y < kDepthHeight; ++y) {
    for (uint32_t x = 0; x < kDepthWidth; ++x) sum += KnownDepth(x, y) & 0xFFFFFF;
  }
  char average[64];
  std::snprintf(average, sizeof average, "avg=%.3f ", sum / (kDepthWidth * kDepthHeight));
  const std::string errors = Text(child.standardError);
  EXPECT_THAT(errors, HasSubstr("[PGRAPH-DEPTH-TRACE] index=12 control0=00100001 size=400x250 "
                                "min=000001 max=FFFFFF " +
                                std::string(average) +
                                "touched=99600 stencil_nonzero=25000 samples=300,180:049494,"
                                "320,200:04E2C8,340,220:0530FC,360,240:057F30,380,249:05CD59\n"));
  EXPECT_THAT(errors, Not(HasSubstr("index=13")));
  EXPECT_THAT(errors, Not(HasSubstr("index=14")));
}

// ---- the image blit's satellite captures ----

constexpr uint32_t kBlitEdge = 8;
constexpr uint32_t kSource = 0x100000;
constexpr uint32_t kDestination = 0x140000;
constexpr uint32_t kDma = 0x1000;

uint64_t g_gateWriteTime = 1;

bool FakeGate(const char* path, uint64_t* lastWrite) {
  if (path == nullptr || std::strstr(path, "gate") == nullptr) return false;
  if (lastWrite != nullptr) *lastWrite = g_gateWriteTime;
  return true;
}

ID3D11Texture2D* PatternTexture(uint32_t seed) {
  uint32_t pixels[kBlitEdge * kBlitEdge];
  for (uint32_t i = 0; i < kBlitEdge * kBlitEdge; ++i) pixels[i] = seed * 0x01010101u + i * 3;
  D3D11_TEXTURE2D_DESC d{};
  d.Width = d.Height = kBlitEdge;
  d.MipLevels = d.ArraySize = 1;
  d.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
  d.SampleDesc.Count = 1;
  d.BindFlags = D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE;
  const D3D11_SUBRESOURCE_DATA data{pixels, kBlitEdge * 4, 0};
  ID3D11Texture2D* texture = nullptr;
  return SUCCEEDED(d3d8_GetDevice()->CreateTexture2D(&d, &data, &texture)) ? texture : nullptr;
}

std::vector<uint8_t> Read(ID3D11Texture2D* texture) {
  return d3dtest::ReadTexture(texture, 0, kBlitEdge * 4, kBlitEdge);
}

KV_CHILD_CASE(Nv2aBlitSatelliteCaptures) {
  const std::string folder = std::getenv("KVTEST_FOLDER");
  kvtest::GpuMemory gpu;
  d3dtest::Device device(kSize, kSize);
  if (!gpu.Ready() || device.Result() != S_OK) return 2;
  nv2a_SetFileProbe(&FakeGate);
  gpu.WriteDmaObject(kDma, 0x3D, 0, 0x03FFFFFF);
  Nv2aState* s = gpu.State();
  s->surfaces2dObject = s->blitSurfacesObject = 0x2000;
  s->surfaces2dSourceDma = s->surfaces2dDestinationDma = kDma;
  s->surfaces2dColorFormat = 10;
  s->surfaces2dSourcePitch = s->surfaces2dDestinationPitch = kBlitEdge * 4;
  s->surfaces2dSourceOffset = kSource;
  s->surfaces2dDestinationOffset = kDestination;
  s->blitOperation = 3;
  s->blitPointIn = s->blitPointOut = 0;
  ID3D11Texture2D* source = PatternTexture(0x10);
  ID3D11Texture2D* destination = PatternTexture(0x60);
  if (source == nullptr || destination == nullptr) return 3;
  nv2a_Surfaces = PgraphSurfaces{};
  nv2a_Surfaces.pendingScanout = -1;
  nv2a_Surfaces.color[0] = kvtest::ColourEntry(kSource, kBlitEdge * 4, kBlitEdge, kBlitEdge, 1,
                                               source);
  nv2a_Surfaces.color[1] = kvtest::ColourEntry(kDestination, kBlitEdge * 4, kBlitEdge, kBlitEdge,
                                               1, destination);
  if (!WriteAll(folder + "\\source.read", Read(source)) ||
      !WriteAll(folder + "\\destination.read", Read(destination))) {
    return 4;
  }
  // Epoch 1: three blits, the first a half copy so that before and after differ; then two
  // blits in each of epochs 2, 3 and 4 (the gate file touched before each epoch).
  s->blitSize = (kBlitEdge / 2) | (kBlitEdge << 16);
  nv2a_ImageBlit();
  if (!WriteAll(folder + "\\half.read", Read(destination))) return 5;
  s->blitSize = kBlitEdge | (kBlitEdge << 16);
  nv2a_ImageBlit();
  nv2a_ImageBlit();
  for (uint32_t epoch = 2; epoch <= 4; ++epoch) {
    g_gateWriteTime = epoch * 1000;
    nv2a_ImageBlit();
    nv2a_ImageBlit();
  }
  nv2a_Surfaces = PgraphSurfaces{};
  source->Release();
  destination->Release();
  nv2a_SetFileProbe(nullptr);
  return 0;
}

TEST(Nv2aDiagnosticsDevice, TheFirstTwoBlitsOfEachGateEpochAreCapturedAroundTheCopy) {
  FolderRun run;
  run.Start("Nv2aBlitSatelliteCaptures",
            {{"KESTRION_CAPTURE_SATELLITE_PASS_PREFIX", run.Path("blit")},
             {"KESTRION_CAPTURE_SATELLITE_PASS_GATE_FILE", run.Path("gate")}});
  ASSERT_EQ(run.Child().exitCode, 0u) << run.Errors();
  const std::string& errors = run.Errors();
  const std::string source = run.Read("source.read");
  const std::string destination = run.Read("destination.read");
  const std::string half = run.Read("half.read");
  ASSERT_EQ(source.size(), size_t{kBlitEdge} * kBlitEdge * 4);
  ASSERT_NE(source, destination);
  ASSERT_NE(half, destination);
  ASSERT_NE(half, source);

  auto raw = [](uint32_t index, const char* label) {
    char name[48];
    std::snprintf(name, sizeof name, "blit-%02u-%s.raw", index, label);
    return std::string(name);
  };
  // The first blit: the source, the destination as it was, and after the half copy.
  EXPECT_EQ(run.Read(raw(0, "blit-source")), source);
  EXPECT_EQ(run.Read(raw(0, "blit-dest-pre")), destination);
  EXPECT_EQ(run.Read(raw(0, "blit-dest-post")), half);
  // The second: the half copy before, the whole source after.
  EXPECT_EQ(run.Read(raw(1, "blit-dest-pre")), half);
  EXPECT_EQ(run.Read(raw(1, "blit-dest-post")), source);
  // Index = count in the epoch + 2 x (epoch - 1): epochs 2 and 3 give 2-5; the third blit of
  // epoch 1 and the blits of epoch 4 (the gate closed) give nothing.
  for (uint32_t index = 2; index < 6; ++index) {
    for (const char* label : {"blit-source", "blit-dest-pre", "blit-dest-post"}) {
      EXPECT_EQ(run.Read(raw(index, label)), source) << index << " " << label;
    }
  }
  EXPECT_FALSE(run.Has(raw(6, "blit-source")));
  EXPECT_FALSE(run.Has(raw(6, "blit-dest-pre")));
  EXPECT_EQ(run.Read(raw(3, "blit-dest-post") + ".txt"),
            "width=8 height=8 dxgi_format=28 row_bytes=32 draw=0 vsh=00000000 complete=1\n");
  for (const char* line : {"[SATELLITE-GATE] epoch=1 draw=0\n", "[SATELLITE-GATE] epoch=3 draw=0\n",
                           "[SATELLITE-GATE] epoch=4 draw=0\n"}) {
    EXPECT_THAT(errors, HasSubstr(line));
  }
  size_t dumps = 0;
  for (const std::string& line : kvtest::Lines(errors)) {
    if (line.rfind("[SATELLITE-RAW] index=", 0) == 0 && line.find("complete=1") != std::string::npos) {
      ++dumps;
    }
  }
  EXPECT_EQ(dumps, 6u * 3);
}

}  // namespace

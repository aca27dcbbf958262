// The 56 device slots: recorded Direct3D 8 state, clears, the four draws with their shared
// sequence, fan and quad conversion, and the dynamic upload buffer of the user-pointer draw.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "runtime/core/core.h"
#include "runtime/d3d/d3d.h"
#include "runtime/d3d/d3d_internal.h"

namespace {

// Implements the device's operations table: state setters write to the shared device record, and
// draws turn that record into Direct3D 11 calls. Most state is only recorded, then applied when
// DrawSequence binds shaders and pipeline state. The indexed user-pointer draw makes temporary
// buffers, while the plain one copies its vertices into a shared ring buffer; both displace the
// vertex buffer of stream 0 and put the recorded one back afterwards. The upload buffer belongs to
// the current device, so teardown must release it before the device goes.
HostBindings g_bindings{};
HostDeviceCounters g_counters{};
// Created on the first user-pointer draw that needs it and kept for later ones; null means not yet
// created.
ID3D11Buffer* g_upload = nullptr;
// Byte offset at which the next upload may start. It is advanced after a successful map and set
// back to 0 with a new buffer.
uint32_t g_uploadOffset = 0;

HostDeviceState& S() {
  return d3d8_State();
}

constexpr uint32_t kColorOp = 1;
constexpr int32_t kColorOpDisable = 1;
constexpr int32_t kColorOpModulate = 4;

// Fills table slots that must report failure. It takes the device alone, as does Nothing, which
// reports success instead.
HRESULT NotImplemented(HostD3DDevice*) {
  return kD3dNotImplemented;
}
HRESULT Nothing(HostD3DDevice*) {
  return S_OK;
}

// Unpacks 0xAARRGGBB into the red, green, blue, alpha order that Direct3D 11 expects. For example,
// 0x80FF0000 gives 1, 0, 0 and about 0.502.
void Colour(uint32_t argb, float out[4]) {
  out[0] = static_cast<float>((argb >> 16) & 0xFF) / 255.0f;
  out[1] = static_cast<float>((argb >> 8) & 0xFF) / 255.0f;
  out[2] = static_cast<float>(argb & 0xFF) / 255.0f;
  out[3] = static_cast<float>(argb >> 24) / 255.0f;
}

// Draw timing of the user-pointer draw (KESTRION_TRACE_D3D_DRAW_PERF).
struct DrawPerf {
  // Sums since the last report; the times are in milliseconds. A lastReport of 0 means that no
  // interval has begun yet.
  uint64_t calls, bytes;
  double upload, vertex, pixel, state, issue, total;
  uint64_t lastReport;
};
DrawPerf g_perf{};

double Milliseconds(LARGE_INTEGER from, LARGE_INTEGER to) {
  // The counter frequency is fixed while the system runs, so it is queried once. At 10,000,000
  // ticks a second, a difference of 20,000 ticks gives 2.0 ms.
  static LARGE_INTEGER frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return f;
  }();
  return static_cast<double>(to.QuadPart - from.QuadPart) * 1000.0 /
         static_cast<double>(frequency.QuadPart);
}

// Counter readings at the end of successive phases; ReportDrawPerf subtracts neighbours to get the
// length of each phase.
struct SequenceTimes {
  LARGE_INTEGER afterVertex, afterPixel, afterState, afterIssue;
};

// Steps 1-8 of every draw, after the vertices are bound; `issue` makes the host draw.
template <typename Issue>
void DrawSequence(uint32_t type, const HostPrimitive& primitive, Issue issue,
                  SequenceTimes* times = nullptr) {
  // The caller must have bound vertices, and indices if needed, because this sets just shaders,
  // pipeline state and topology. The timing pointer may be null, in which case no counters are
  // read.
  HostDeviceState& s = S();
  // True means that a translated vertex shader was bound, so just the fixed-function pixel shader
  // has to be added. Otherwise the fixed-function pair is bound for the handle.
  bool translated = d3d8_BindVertexShader(s.vertexShader);
  if (translated)
    d3d8_BindFfpPixelShader();
  else
    d3d8_BindFfpShaders(s.vertexShader);
  if (times) QueryPerformanceCounter(&times->afterVertex);
  // Comes after the fixed-function pixel shader so that a combiner shader can take its place. The
  // debug shader follows for the same reason: the last one bound wins.
  d3d8_BindCombinerShader();
  if (d3d8_EnvSwitch("KESTRION_DEBUG_SOLID_PIXEL") != nullptr) d3d8_BindDebugPixelShader();
  if (times) QueryPerformanceCounter(&times->afterPixel);
  d3d8_ApplyPipelineState();
  if (times) QueryPerformanceCounter(&times->afterState);
  if (translated && d3d8_CombinerTriangleDepthActive())
    d3d8_BeginTriangleDepth(s.targetWidth, s.targetHeight);
  // Applies to line lists (2) and line strips (3) alone. The scale is the bound height over the
  // emulated target height: 1440 over 480 gives 3.0. The zero test guards that division.
  if (translated && s.targetHeight != 0 && (type == 2 || type == 3))
    d3d8_BeginScaledLines(static_cast<float>(s.boundHeight) / static_cast<float>(s.targetHeight));
  s.context->IASetPrimitiveTopology(primitive.topology);
  issue();
  if (times) QueryPerformanceCounter(&times->afterIssue);
  // Both end calls run after each draw, whether or not the matching begin call was made above.
  d3d8_EndScaledLines();
  d3d8_EndTriangleDepth();
}

// Puts the recorded stream-0 buffer back into the host slot. Without a recorded buffer it does
// nothing, so whatever is bound stays bound.
void RebindStream0() {
  HostDeviceState& s = S();
  if (g_bindings.stream0 != nullptr && g_bindings.stream0->buffer != nullptr && s.context) {
    UINT stride = g_bindings.stride;
    UINT offset = 0;
    s.context->IASetVertexBuffers(0, 1, &g_bindings.stream0->buffer, &stride, &offset);
  }
}

ULONG AddRef(HostD3DDevice*) {
  return d3d8_DeviceAddRefImpl();
}
ULONG Release(HostD3DDevice*) {
  return d3d8_DeviceReleaseImpl();
}
HRESULT QueryInterface(HostD3DDevice* self, const void* iid, void** out) {
  return d3d8_QueryInterfaceNotSupported(self, iid, out);
}

// Counts the frame, prints the counters about every two seconds, pumps window messages and
// presents. The source and target rectangles, the window and the dirty region are ignored.
HRESULT Present(HostD3DDevice*, const RECT*, const RECT*, HWND, const void*) {
  ++g_counters.presents;
  uint32_t now = GetTickCount();
  // Unsigned subtraction stays right when the tick count wraps: 0x00000010 minus 0xFFFFFFF0 is
  // 0x20, or 32 ms.
  uint32_t elapsed = now - g_counters.lastReportTick;
  if (elapsed >= 2000) {
    double seconds = elapsed / 1000.0;
    std::fprintf(stderr,
                 "  [D3D] %.1fs: %u present (%.1f fps), %u begin, %u end, %u clear, %u draw, %u "
                 "xform, %u rs, %u tex\n",
                 seconds, g_counters.presents, g_counters.presents / seconds,
                 g_counters.beginScenes, g_counters.endScenes, g_counters.clears, g_counters.draws,
                 g_counters.transforms, g_counters.renderStates, g_counters.textures);
    std::fflush(stderr);
    // Clears the whole record, the tick included, so the tick has to be set again afterwards. With
    // 120 presents in 2000 ms the line reads 60.0 fps.
    g_counters = HostDeviceCounters{};
    g_counters.lastReportTick = now;
  }
  d3d8_PumpMessages("present");
  return d3d8_SwapChainPresent(S().swapChain, 0);
}

HRESULT BeginScene(HostD3DDevice*) {
  ++g_counters.beginScenes;
  S().inScene = 1;
  return S_OK;
}
HRESULT EndScene(HostD3DDevice*) {
  ++g_counters.endScenes;
  S().inScene = 0;
  return S_OK;
}

// Clears the current targets as a whole; the rectangle count and list are ignored. A missing
// target is skipped and the call still succeeds.
HRESULT Clear(HostD3DDevice*, uint32_t, const void*, uint32_t flags, uint32_t colour, float z,
              uint32_t stencil) {
  ++g_counters.clears;
  HostDeviceState& s = S();
  if (s.context == nullptr) return S_OK;
  if ((flags & 1) && s.currentRtv != nullptr) {
    float rgba[4];
    Colour(colour, rgba);
    s.context->ClearRenderTargetView(s.currentRtv, rgba);
  }
  // Bits 2 and 4 ask for depth and stencil. Shifted right by one they become 1 and 2, the values
  // of the Direct3D 11 clear flags, so flags of 7 clear the colour and pass 3 here.
  if ((flags & 6) && s.currentDsv != nullptr)
    s.context->ClearDepthStencilView(s.currentDsv, (flags >> 1) & 3, z,
                                     static_cast<UINT8>(stencil));
  return S_OK;
}

// Records the matrix without touching the context. An index of 512 or more, or a null matrix, is
// ignored and still reported as success; the getter likewise leaves its output unwritten.
HRESULT SetTransform(HostD3DDevice*, uint32_t index, const D3D8Matrix* matrix) {
  ++g_counters.transforms;
  if (index < 512 && matrix != nullptr) S().transforms[index] = *matrix;
  return S_OK;
}
HRESULT GetTransform(HostD3DDevice*, uint32_t index, D3D8Matrix* out) {
  if (index < 512 && out != nullptr) *out = S().transforms[index];
  return S_OK;
}

// Stores the value for the next draw, when d3d8_ApplyPipelineState runs. States 200 to 253 are
// also passed on to the combiner module at once, after the store. Numbers from 256 up are dropped
// silently.
HRESULT SetRenderState(HostD3DDevice*, uint32_t state, uint32_t value) {
  ++g_counters.renderStates;
  if (state < 256) {
    S().renderStates[state] = static_cast<int32_t>(value);
    if (state >= 200 && state <= 253) d3d8_CombinerRenderStateChanged(state, value);
  }
  return S_OK;
}
HRESULT GetRenderState(HostD3DDevice*, uint32_t state, uint32_t* out) {
  if (state < 256 && out != nullptr) *out = static_cast<uint32_t>(S().renderStates[state]);
  return S_OK;
}
// Stores the raw value by stage and type. SetTexture may later overwrite the colour operation of
// the same stage.
HRESULT SetTextureStageState(HostD3DDevice*, uint32_t stage, uint32_t type, uint32_t value) {
  if (stage < 4 && type < 32) S().stageStates[stage][type] = static_cast<int32_t>(value);
  return S_OK;
}
HRESULT GetTextureStageState(HostD3DDevice*, uint32_t stage, uint32_t type, uint32_t* out) {
  if (stage < 4 && type < 32 && out != nullptr)
    *out = static_cast<uint32_t>(S().stageStates[stage][type]);
  return S_OK;
}

// Records the texture, binds its view and keeps the stage's colour operation in step with it. No
// reference is taken here, so the texture has to stay alive while it is recorded.
HRESULT SetTexture(HostD3DDevice*, uint32_t stage, HostTexture* texture) {
  ++g_counters.textures;
  if (stage > 3) return kD3dInvalidArgument;
  HostDeviceState& s = S();
  g_bindings.textures[stage] = texture;
  if (texture != nullptr) {
    if (texture->view != nullptr && s.context != nullptr)
      s.context->PSSetShaderResources(stage, 1, &texture->view);
    // A stage that was disabled is switched to modulate when it gets a texture; another operation,
    // such as 2, is left alone. Removing the texture always disables the stage, so an operation
    // set before that is lost.
    if (s.stageStates[stage][kColorOp] == kColorOpDisable)
      s.stageStates[stage][kColorOp] = kColorOpModulate;
  } else {
    ID3D11ShaderResourceView* none = nullptr;
    if (s.context != nullptr) s.context->PSSetShaderResources(stage, 1, &none);
    s.stageStates[stage][kColorOp] = kColorOpDisable;
  }
  return S_OK;
}

// Supports stream 0 alone; other streams are ignored with success. The buffer and stride are
// remembered because the user-pointer draws have to restore them.
HRESULT SetStreamSource(HostD3DDevice*, uint32_t stream, HostVertexBuffer* buffer,
                        uint32_t stride) {
  if (stream != 0) return S_OK;
  g_bindings.stream0 = buffer;
  g_bindings.stride = stride;
  RebindStream0();
  return S_OK;
}

// The flag selects 32-bit or 16-bit indices; the byte offset is 0 because callers pass the first
// index to the draw instead.
void BindIndices(ID3D11Buffer* buffer, bool wide) {
  if (S().context != nullptr)
    S().context->IASetIndexBuffer(buffer, wide ? DXGI_FORMAT_R32_UINT : DXGI_FORMAT_R16_UINT, 0);
}

// The base vertex has no place in the host index binding, so it is kept until DrawIndexedPrimitive
// passes it on. Format 102 selects 32-bit indices and other values 16-bit ones.
HRESULT SetIndices(HostD3DDevice*, HostIndexBuffer* buffer, uint32_t baseVertex) {
  g_bindings.indices = buffer;
  g_bindings.baseVertex = baseVertex;
  if (buffer != nullptr) BindIndices(buffer->buffer, buffer->format == 102);
  return S_OK;
}

// Draws from the vertex buffer already bound. The draw counter rises before validation, so
// rejected calls are counted too. A missing context is not an error: the call succeeds without
// drawing.
HRESULT DrawPrimitive(HostD3DDevice*, uint32_t type, uint32_t startVertex, uint32_t count) {
  ++g_counters.draws;
  HostPrimitive primitive;
  if (!d3d8_MapPrimitive(type, count, &primitive)) return kD3dInvalidArgument;
  if (S().context == nullptr) return S_OK;
  DrawSequence(type, primitive, [&] { S().context->Draw(primitive.vertexCount, startVertex); });
  return S_OK;
}

// The vertex count from d3d8_MapPrimitive serves as the index count, since a primitive uses as
// many indices as it would use vertices. The minimum index and vertex range are ignored.
HRESULT DrawIndexedPrimitive(HostD3DDevice*, uint32_t type, uint32_t, uint32_t, uint32_t startIndex,
                             uint32_t count) {
  ++g_counters.draws;
  HostPrimitive primitive;
  if (!d3d8_MapPrimitive(type, count, &primitive)) return kD3dInvalidArgument;
  if (S().context == nullptr) return S_OK;
  DrawSequence(type, primitive, [&] {
    S().context->DrawIndexed(primitive.vertexCount, startIndex,
                             static_cast<INT>(g_bindings.baseVertex));
  });
  return S_OK;
}

// Immutable buffers must receive their contents at creation. The data is copied then, so the
// caller's memory need not outlive the call.
HRESULT ImmutableBuffer(const void* data, uint32_t bytes, UINT bind, ID3D11Buffer** out) {
  D3D11_BUFFER_DESC desc{};
  desc.ByteWidth = bytes;
  desc.Usage = D3D11_USAGE_IMMUTABLE;
  desc.BindFlags = bind;
  D3D11_SUBRESOURCE_DATA init{data, 0, 0};
  return S().device->CreateBuffer(&desc, &init, out);
}

// Builds two temporary buffers for this one draw, then restores the recorded stream and index
// buffers. The base vertex is 0 here, because the indices refer to the caller's own vertex array.
HRESULT DrawIndexedPrimitiveUP(HostD3DDevice*, uint32_t type, uint32_t, uint32_t vertexCount,
                               uint32_t count, const void* indices, uint32_t indexFormat,
                               const void* data, uint32_t stride) {
  ++g_counters.draws;
  HostPrimitive primitive;
  if (!d3d8_MapPrimitive(type, count, &primitive)) return kD3dInvalidArgument;
  if (indices == nullptr || data == nullptr || stride == 0) return kD3dInvalidArgument;
  HostDeviceState& s = S();
  if (s.device == nullptr || s.context == nullptr) return S_OK;
  bool wide = indexFormat == 102;
  ID3D11Buffer* vertices = nullptr;
  ID3D11Buffer* indexBuffer = nullptr;
  HRESULT hr = ImmutableBuffer(data, vertexCount * stride, D3D11_BIND_VERTEX_BUFFER, &vertices);
  if (FAILED(hr)) return hr;
  // The size follows from the primitive count: 10 separate triangles use 30 indices, which is 60
  // bytes in 16-bit form or 120 in 32-bit form.
  hr = ImmutableBuffer(indices, (wide ? 4u : 2u) * primitive.vertexCount, D3D11_BIND_INDEX_BUFFER,
                       &indexBuffer);
  if (FAILED(hr)) {
    vertices->Release();
    return hr;
  }
  UINT offset = 0;
  s.context->IASetVertexBuffers(0, 1, &vertices, &stride, &offset);
  BindIndices(indexBuffer, wide);
  DrawSequence(type, primitive, [&] { s.context->DrawIndexed(primitive.vertexCount, 0, 0); });
  // The context holds its own references to bound buffers, so these may be dropped before the
  // recorded ones are bound again.
  vertices->Release();
  indexBuffer->Release();
  RebindStream0();
  if (g_bindings.indices != nullptr)
    BindIndices(g_bindings.indices->buffer, g_bindings.indices->format == 102);
  return S_OK;
}

// Creates the ring buffer on first use and returns at once afterwards. It is dynamic and writable
// by the processor, as the map calls in DrawPrimitiveUP require.
HRESULT EnsureUploadBuffer() {
  if (g_upload != nullptr) return S_OK;
  D3D11_BUFFER_DESC desc{};
  desc.ByteWidth = kD3d8UploadRingBytes;
  desc.Usage = D3D11_USAGE_DYNAMIC;
  desc.BindFlags = D3D11_BIND_VERTEX_BUFFER;
  desc.CPUAccessFlags = D3D11_CPU_ACCESS_WRITE;
  if (FAILED(S().device->CreateBuffer(&desc, nullptr, &g_upload))) {
    g_upload = nullptr;
    return kD3dOutOfMemory;
  }
  g_uploadOffset = 0;
  return S_OK;
}

// Turns the counter readings into phase lengths. The phases adjoin, so upload, vertex, pixel,
// state and issue add up to the total, which ends before the scaled-line and triangle-depth end
// calls. A draw of 8 ms or more is also logged by itself.
void ReportDrawPerf(uint32_t bytes, LARGE_INTEGER start, LARGE_INTEGER afterUpload,
                    const SequenceTimes& t) {
  double upload = Milliseconds(start, afterUpload);
  double vertex = Milliseconds(afterUpload, t.afterVertex);
  double pixel = Milliseconds(t.afterVertex, t.afterPixel);
  double state = Milliseconds(t.afterPixel, t.afterState);
  double issue = Milliseconds(t.afterState, t.afterIssue);
  double total = Milliseconds(start, t.afterIssue);
  if (total >= 8.0)
    host_PreviewLogEvery("draw-slow",
                         "path=up bytes=%u total_ms=%.3f upload_ms=%.3f vertex_ms=%.3f "
                         "pixel_ms=%.3f state_ms=%.3f issue_ms=%.3f",
                         bytes, total, upload, vertex, pixel, state, issue);
  ++g_perf.calls;
  g_perf.bytes += bytes;
  g_perf.upload += upload;
  g_perf.vertex += vertex;
  g_perf.pixel += pixel;
  g_perf.state += state;
  g_perf.issue += issue;
  g_perf.total += total;
  uint64_t now = GetTickCount64();
  // Starts the first interval at the first traced draw; otherwise the interval would be measured
  // from system start.
  if (g_perf.lastReport == 0) g_perf.lastReport = now;
  if (now - g_perf.lastReport >= 1000) {
    std::fprintf(stderr,
                 "[D3D-DRAW-PERF] calls=%llu bytes=%llu upload_ms=%.3f vertex_ms=%.3f "
                 "pixel_ms=%.3f state_ms=%.3f issue_ms=%.3f total_ms=%.3f interval_ms=%llu\n",
                 static_cast<unsigned long long>(g_perf.calls),
                 static_cast<unsigned long long>(g_perf.bytes), g_perf.upload, g_perf.vertex,
                 g_perf.pixel, g_perf.state, g_perf.issue, g_perf.total,
                 static_cast<unsigned long long>(now - g_perf.lastReport));
    // Clears the sums and then restores the start time of the new interval, which the reset has
    // wiped.
    g_perf = DrawPerf{};
    g_perf.lastReport = now;
  }
}

// Converts fans and quads if needed, copies the vertices into the ring buffer, draws from there
// and restores stream 0. Arguments are checked before any buffer is touched, and a failed step
// before the draw returns out of memory with the ring offset unchanged or newly reset.
HRESULT DrawPrimitiveUP(HostD3DDevice*, uint32_t type, uint32_t count, const void* data,
                        uint32_t stride) {
  ++g_counters.draws;
  HostPrimitive primitive;
  if (data == nullptr || stride == 0 || !d3d8_MapPrimitive(type, count, &primitive))
    return kD3dInvalidArgument;
  HostDeviceState& s = S();
  if (s.device == nullptr || s.context == nullptr) return S_OK;
  // Read once per process, so changing the switch later has no effect.
  static const bool trace = d3d8_EnvSwitch("KESTRION_TRACE_D3D_DRAW_PERF") != nullptr;
  LARGE_INTEGER start{}, afterUpload{};
  if (trace) QueryPerformanceCounter(&start);

  // Multiplied in 64 bits because the product can exceed 32: a stride of 32 with 200,000,000
  // vertices is 6,400,000,000 bytes. The narrowing casts below come after the size has been
  // checked.
  uint64_t bytes64 = static_cast<uint64_t>(stride) * primitive.vertexCount;
  const auto* vertices = static_cast<const uint8_t*>(data);
  std::unique_ptr<uint8_t[]> converted;
  // Direct3D 11 has no fan or quad topology, so these are expanded into a triangle list first. Ten
  // quads with a stride of 24 become 60 vertices, or 1440 bytes.
  if (primitive.converted) {
    // Without room for the list form nothing is drawn, so nothing past the caller's vertices
    // is ever read.
    if (bytes64 > kD3d8UploadRingBytes) return kD3dOutOfMemory;
    converted.reset(new (std::nothrow) uint8_t[static_cast<size_t>(bytes64)]);
    if (!converted) return kD3dOutOfMemory;
    d3d8_ConvertToList(type, count, vertices, stride, converted.get());
    vertices = converted.get();
  }
  if (FAILED(EnsureUploadBuffer())) return kD3dOutOfMemory;
  HostRingPlacement place;
  if (bytes64 > kD3d8UploadRingBytes ||
      !d3d8_PlaceInRing(g_uploadOffset, static_cast<uint32_t>(bytes64), &place))
    return kD3dOutOfMemory;
  uint32_t bytes = static_cast<uint32_t>(bytes64);
  D3D11_MAPPED_SUBRESOURCE mapped{};
  // Without overwrite, the driver need not wait, on the promise that data still used by earlier
  // draws is left alone; the ring keeps it by moving forward. On a wrap to the start that promise
  // would break, so discard asks for fresh storage instead.
  if (FAILED(s.context->Map(g_upload, 0,
                            place.discard ? D3D11_MAP_WRITE_DISCARD : D3D11_MAP_WRITE_NO_OVERWRITE,
                            0, &mapped)))
    return kD3dOutOfMemory;
  std::memcpy(static_cast<uint8_t*>(mapped.pData) + place.offset, vertices, bytes);
  s.context->Unmap(g_upload, 0);
  // Advanced after the copy, so a failed map does not use up space.
  g_uploadOffset = place.nextOffset;
  converted.reset();
  if (trace) QueryPerformanceCounter(&afterUpload);

  // The position in the ring is given as the byte offset of the binding, which is why the draw
  // itself starts at vertex 0.
  UINT offset = place.offset;
  s.context->IASetVertexBuffers(0, 1, &g_upload, &stride, &offset);
  SequenceTimes times{};
  DrawSequence(
      type, primitive, [&] { s.context->Draw(primitive.vertexCount, 0); },
      trace ? &times : nullptr);
  if (trace) ReportDrawPerf(bytes, start, afterUpload, times);
  d3d8_PostDrawCaptureCheck();
  // The ring buffer is still in slot 0, and a following DrawPrimitive would read from it without
  // this.
  RebindStream0();
  return S_OK;
}

HRESULT CreateTexture(HostD3DDevice*, uint32_t width, uint32_t height, uint32_t levels,
                      uint32_t usage, uint32_t format, HostTexture** out) {
  return d3d8_CreateTexture(width, height, levels, usage, format, out);
}
HRESULT CreateVertexBuffer(HostD3DDevice*, uint32_t length, uint32_t usage, uint32_t fvf,
                           HostVertexBuffer** out) {
  return d3d8_CreateVertexBuffer(length, usage, fvf, out);
}
HRESULT CreateIndexBuffer(HostD3DDevice*, uint32_t length, uint32_t usage, uint32_t format,
                          HostIndexBuffer** out) {
  return d3d8_CreateIndexBuffer(length, usage, format, out);
}

// Keeps the viewport for GetViewport and d3d8_State, and sets the host viewport at once rather
// than at the next draw. A null pointer changes nothing.
HRESULT SetViewport(HostD3DDevice*, const D3D8Viewport* viewport) {
  if (viewport == nullptr) return S_OK;
  HostDeviceState& s = S();
  s.viewport = *viewport;
  if (s.context != nullptr) {
    D3D11_VIEWPORT host{static_cast<float>(viewport->X),
                        static_cast<float>(viewport->Y),
                        static_cast<float>(viewport->Width),
                        static_cast<float>(viewport->Height),
                        viewport->MinZ,
                        viewport->MaxZ};
    s.context->RSSetViewports(1, &host);
  }
  return S_OK;
}
HRESULT GetViewport(HostD3DDevice*, D3D8Viewport* out) {
  if (out != nullptr) *out = S().viewport;
  return S_OK;
}
HRESULT SetMaterial(HostD3DDevice*, const D3D8Material* material) {
  if (material != nullptr) S().material = *material;
  return S_OK;
}
HRESULT GetMaterial(HostD3DDevice*, D3D8Material* out) {
  if (out != nullptr) *out = S().material;
  return S_OK;
}
// Eight lights are held, 0 to 7; a higher index is ignored with success. Whether a light is
// switched on is stored apart, by LightEnable.
HRESULT SetLight(HostD3DDevice*, uint32_t index, const D3D8Light* light) {
  if (index < 8 && light != nullptr) S().lights[index] = *light;
  return S_OK;
}
HRESULT GetLight(HostD3DDevice*, uint32_t index, D3D8Light* out) {
  if (index < 8 && out != nullptr) *out = S().lights[index];
  return S_OK;
}
HRESULT LightEnable(HostD3DDevice*, uint32_t index, int32_t enable) {
  if (index < 8) S().lightEnables[index] = enable;
  return S_OK;
}
// Records the handle alone; DrawSequence passes it to the shader binding at the next draw.
HRESULT SetVertexShader(HostD3DDevice*, uint32_t handle) {
  S().vertexShader = handle;
  return S_OK;
}
HRESULT GetVertexShader(HostD3DDevice*, uint32_t* out) {
  if (out != nullptr) *out = S().vertexShader;
  return S_OK;
}
HRESULT SetVertexShaderConstant(HostD3DDevice*, uint32_t first, const void* data, uint32_t count) {
  d3d8_SetVshConstants(first, data, count);
  return S_OK;
}
// Unlike the vertex shader handle, this one is also handed on immediately.
HRESULT SetPixelShader(HostD3DDevice*, uint32_t handle) {
  S().pixelShader = handle;
  d3d8_SetPixelShaderHandle(handle);
  return S_OK;
}
HRESULT GetPixelShader(HostD3DDevice*, uint32_t* out) {
  if (out != nullptr) *out = S().pixelShader;
  return S_OK;
}

// Copies the full ramp, so the caller must supply as many bytes as the record's array holds. The
// trace prints ten sample entries for each of three channels.
HRESULT SetGammaRamp(HostD3DDevice*, uint32_t flags, const uint16_t* ramp) {
  if (ramp == nullptr) return S_OK;
  HostDeviceState& s = S();
  std::memcpy(s.gammaRamp, ramp, sizeof s.gammaRamp);
  s.gammaRampSet = 1;
  if (std::getenv("KESTRION_TRACE_GAMMA") != nullptr) {
    static uint32_t traced = 0;
    uint32_t hash = 0x811C9DC5u;
    const auto* bytes = reinterpret_cast<const uint8_t*>(s.gammaRamp);
    // Hashes the ramp in the FNV-1a manner, exclusive-or first and then multiply, so that two
    // traced ramps can be compared by one number.
    for (size_t i = 0; i < sizeof s.gammaRamp; ++i) hash = (hash ^ bytes[i]) * 16777619u;
    static const int kEntries[10] = {0, 16, 32, 64, 96, 128, 160, 192, 224, 255};
    auto& r = s.gammaRamp[0];
    auto& g = s.gammaRamp[1];
    auto& b = s.gammaRamp[2];
    std::fprintf(stderr,
                 "D3D8: gamma[%u] flags=%08lX fnv=%08X r={%u,%u,%u,%u,%u,%u,%u,%u,%u,%u} "
                 "g={%u,%u,%u,%u,%u,%u,%u,%u,%u,%u} b={%u,%u,%u,%u,%u,%u,%u,%u,%u,%u}\n",
                 traced++, static_cast<unsigned long>(flags), hash, r[kEntries[0]], r[kEntries[1]],
                 r[kEntries[2]], r[kEntries[3]], r[kEntries[4]], r[kEntries[5]], r[kEntries[6]],
                 r[kEntries[7]], r[kEntries[8]], r[kEntries[9]], g[kEntries[0]], g[kEntries[1]],
                 g[kEntries[2]], g[kEntries[3]], g[kEntries[4]], g[kEntries[5]], g[kEntries[6]],
                 g[kEntries[7]], g[kEntries[8]], g[kEntries[9]], b[kEntries[0]], b[kEntries[1]],
                 b[kEntries[2]], b[kEntries[3]], b[kEntries[4]], b[kEntries[5]], b[kEntries[6]],
                 b[kEntries[7]], b[kEntries[8]], b[kEntries[9]]);
  }
  return S_OK;
}
// Until a ramp has been set, the caller's buffer is left as it was and the call still succeeds.
HRESULT GetGammaRamp(HostD3DDevice*, uint16_t* out) {
  if (out != nullptr && S().gammaRampSet) std::memcpy(out, S().gammaRamp, sizeof S().gammaRamp);
  return S_OK;
}

// Pumps messages and presents as Present does, but without adding to the present counter.
HRESULT Swap(HostD3DDevice*, uint32_t) {
  d3d8_PumpMessages("swap");
  return d3d8_SwapChainPresent(S().swapChain, 0);
}

// Slots that return E_NOTIMPL and slots that do nothing.
#define Unused3 NotImplemented
// Slots mapped to Nothing report success, so their callers carry on as if the call had worked.
#define Unused4 Nothing
#define Unused5 Nothing
#define Unused6 Nothing
#define Unused7 Nothing
#define Unused9 NotImplemented
#define Unused20 NotImplemented
#define Unused22 NotImplemented
#define Unused24 NotImplemented
#define Unused32 NotImplemented
#define Unused33 NotImplemented
#define Unused34 Nothing
#define Unused35 NotImplemented
#define Unused36 NotImplemented
#define Unused49 Nothing
#define Unused52 Nothing
#define Unused53 NotImplemented
#define Unused54 NotImplemented

// The slot list expands to one function name per entry, so the order of the table comes from that
// list and not from this file. The macros above give the unused slots a body, and they are
// undefined right after the table.
const HostD3DDeviceOps kDeviceOps = {
#define KV_D3D8_SLOT_ENTRY(slot, name, ret, params, args) name,
    KV_D3D8_DEVICE_SLOTS(KV_D3D8_SLOT_ENTRY)
#undef KV_D3D8_SLOT_ENTRY
};
#undef Unused3
#undef Unused4
#undef Unused5
#undef Unused6
#undef Unused7
#undef Unused9
#undef Unused20
#undef Unused22
#undef Unused24
#undef Unused32
#undef Unused33
#undef Unused34
#undef Unused35
#undef Unused36
#undef Unused49
#undef Unused52
#undef Unused53
#undef Unused54

}  // namespace

// The table is static and constant, so the device may keep its address, which device creation
// stores.
const HostD3DDeviceOps& d3d8_DeviceOps() {
  return kDeviceOps;
}
// Returns the live bindings; a change made through the reference counts from the next draw or
// rebind.
HostBindings& d3d8_Bindings() {
  return g_bindings;
}
HostDeviceCounters& d3d8_Counters() {
  return g_counters;
}

// Teardown calls this while the device still exists. Nulling the pointer makes the next
// user-pointer draw create a buffer on whichever device is current then.
void d3d8_ReleaseUploadBuffer() {
  if (g_upload != nullptr) g_upload->Release();
  g_upload = nullptr;
  g_uploadOffset = 0;
}

// Returns a pointer into the live record, as do the getters for stages, transforms, materials and
// lights below, so later changes show through it. Those that take an index return null when it is
// out of range.
const int32_t* d3d8_GetRenderStates() {
  return S().renderStates;
}
const int32_t* d3d8_GetStageStates(uint32_t stage) {
  return stage < 4 ? S().stageStates[stage] : nullptr;
}
const D3D8Matrix* d3d8_GetTransformMatrix(uint32_t index) {
  return index < 512 ? &S().transforms[index] : nullptr;
}
const D3D8Material* d3d8_GetMaterial() {
  return &S().material;
}
const D3D8Light* d3d8_GetLightRecord(uint32_t index) {
  return index < 8 ? &S().lights[index] : nullptr;
}
// An index past the last light reads as 0, the same as a disabled one.
int32_t d3d8_GetLightEnable(uint32_t index) {
  return index < 8 ? S().lightEnables[index] : 0;
}
uint32_t d3d8_GetRenderTargetWidth() {
  return S().targetWidth;
}
uint32_t d3d8_GetRenderTargetHeight() {
  return S().targetHeight;
}

// Gives the host topology and vertex count for a Direct3D 8 primitive type. Ten primitives need 12
// vertices as a strip (5), 30 as an expanded fan (6) and 60 as expanded quads (8). The converted
// flag marks types whose count describes the list form and not the caller's data. On failure the
// output is left unwritten.
bool d3d8_MapPrimitive(uint32_t type, uint32_t count, HostPrimitive* out) {
  uint64_t n = count;
  uint64_t vertices = 0;
  D3D11_PRIMITIVE_TOPOLOGY topology;
  bool converted = false;
  switch (type) {
    case 1:
      vertices = n;
      topology = D3D11_PRIMITIVE_TOPOLOGY_POINTLIST;
      break;
    case 2:
      vertices = 2 * n;
      topology = D3D11_PRIMITIVE_TOPOLOGY_LINELIST;
      break;
    case 3:
      vertices = n + 1;
      topology = D3D11_PRIMITIVE_TOPOLOGY_LINESTRIP;
      break;
    case 4:
      vertices = 3 * n;
      topology = D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST;
      break;
    case 5:
      vertices = n + 2;
      topology = D3D11_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP;
      break;
    case 6:
      vertices = 3 * n;
      topology = D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST;
      converted = true;
      break;
    case 8:
      vertices = 6 * n;
      topology = D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST;
      converted = true;
      break;
    default:
      return false;
  }
  // The count was widened to 64 bits so that this test can see an overflow: 715,827,883 quads need
  // 4,294,967,298 vertices, just past the 32-bit limit, and are refused.
  if (vertices == 0 || vertices > 0xFFFFFFFFull) return false;
  *out = {topology, static_cast<uint32_t>(vertices), converted};
  return true;
}

// The output must have room for 3 vertices per fan triangle or 6 per quad. The input is read up to
// count + 2 vertices for a fan and 4 * count for quads. Any type other than 6 is treated as quads.
void d3d8_ConvertToList(uint32_t type, uint32_t count, const uint8_t* vertices, uint32_t stride,
                        uint8_t* out) {
  auto put = [&](uint64_t index) {
    std::memcpy(out, vertices + index * stride, stride);
    out += stride;
  };
  for (uint64_t i = 0; i < count; ++i) {
    if (type == 6) {
      // Each fan triangle shares vertex 0: two triangles become 0 1 2 and 0 2 3, which keeps the
      // winding.
      put(0);
      put(i + 1);
      put(i + 2);
    } else {
      // Splits the quad along the diagonal from its first to its third corner. The second quad
      // starts at 4 and becomes 4 5 6 and 4 6 7.
      uint64_t q = 4 * i;
      put(q);
      put(q + 1);
      put(q + 2);
      put(q);
      put(q + 2);
      put(q + 3);
    }
  }
}

// Computes a placement without touching the buffer or the stored offset; the caller commits the
// next offset itself. It fails when the data is larger than the whole ring, which also ensures
// that a run moved to the start fits.
bool d3d8_PlaceInRing(uint32_t writeOffset, uint32_t bytes, HostRingPlacement* out) {
  if (bytes > kD3d8UploadRingBytes) return false;
  uint64_t offset = writeOffset;
  bool discard = false;
  // A run that ends exactly at the end of the ring still fits; one byte more moves it to offset 0
  // and asks for a discard.
  if (offset + bytes > kD3d8UploadRingBytes) {
    offset = 0;
    discard = true;
  }
  // Rounds the end up to a multiple of 16 for the next run: 100 bytes placed at offset 0 make the
  // next one start at 112.
  uint64_t next = (offset + bytes + 15) & ~uint64_t{15};
  *out = {static_cast<uint32_t>(offset), discard, static_cast<uint32_t>(next)};
  return true;
}

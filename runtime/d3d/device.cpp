// The factory, device creation on a chosen adapter with its presentation model, the back-buffer
// targets, the device state record and the teardown on the last release.
#include <cstdio>
#include <cstring>
#include <vector>

#include "runtime/core/core.h"
#include "runtime/d3d/d3d.h"
#include "runtime/d3d/d3d_internal.h"

namespace {

// Keeps one static factory and one static device, with the Direct3D 11 objects and the emulated
// Direct3D 8 state behind them in the single record g_state. A caller gets the factory from
// d3d8_Direct3DCreate; its create slot zeroes the record, tries adapters until one yields a swap
// chain, builds the targets, sets default state and starts the shader modules. A failure up to the
// resolve pipeline undoes what was built, while a combiner or vertex shader failure is just
// logged. The last d3d8_DeviceReleaseImpl shuts the modules down first and releases the Direct3D
// 11 device last, because the modules' objects belong to it.
HostDeviceState g_state;
// Counts references for the caller's benefit alone: the factory is static, so reaching zero frees
// nothing.
volatile LONG g_factoryRefs = 0;
// Set at the very end of creation and cleared at the end of teardown, so d3d8_GetHostDevice
// returns null while either is still under way.
bool g_created = false;
HostD3DDevice g_device{nullptr};
// Kept outside g_state so that the zero fill at the start of device creation does not drop the
// observer.
HostDeviceStepObserver g_stepObserver = nullptr;

// Reports a named stage to the observer and returns its verdict. Where the caller checks the
// result, a failing HRESULT takes the same path as a real failure of that stage; without an
// observer the stage proceeds.
HRESULT Step(const char* name) {
  return g_stepObserver != nullptr ? g_stepObserver(name) : S_OK;
}

// Takes the pointer by reference and nulls it after the release, so cleanup may run over a partly
// built record or run twice without releasing an object a second time.
template <typename T>
void ReleaseAndClear(T*& object) {
  if (object != nullptr) {
    object->Release();
    object = nullptr;
  }
}

ULONG FactoryAddRef(HostD3D8*) {
  return static_cast<ULONG>(InterlockedIncrement(&g_factoryRefs));
}
ULONG FactoryRelease(HostD3D8*) {
  return static_cast<ULONG>(InterlockedDecrement(&g_factoryRefs));
}
HRESULT FactoryQueryInterface(HostD3D8* self, const void* iid, void** out) {
  return d3d8_QueryInterfaceNotSupported(self, iid, out);
}
// Declared ahead of its body because the operations table below needs its address.
HRESULT FactoryCreateDevice(HostD3D8* self, uint32_t adapter, uint32_t deviceType, HWND focusWindow,
                            uint32_t behaviourFlags, HostPresentParameters* params,
                            HostD3DDevice** out);

const HostD3D8Ops kFactoryOps = {FactoryQueryInterface, FactoryAddRef, FactoryRelease,
                                 FactoryCreateDevice};
HostD3D8 g_factory{&kFactoryOps};

// Releases what creation made of the back-buffer, surface-pass and presentation objects
// (state items 3, 4 and 6), then the swap chain, context and device.
void ReleaseStateObjects() {
  HostDeviceState& s = g_state;
  ReleaseAndClear(s.backBufferRtv);
  ReleaseAndClear(s.backBufferDsv);
  ReleaseAndClear(s.depthTexture);
  ReleaseAndClear(s.guestFramebufferView);
  ReleaseAndClear(s.guestFramebufferTexture);
  ReleaseAndClear(s.resolveVs);
  ReleaseAndClear(s.resolvePs);
  ReleaseAndClear(s.resolveSampler);
  ReleaseAndClear(s.packedToDepthPs);
  ReleaseAndClear(s.packedToDepthState);
  ReleaseAndClear(s.fallbackDepthPs);
  ReleaseAndClear(s.fallbackDepthState);
  for (int i = 0; i < 8; ++i) {
    ReleaseAndClear(s.stencilBitPs[i]);
    ReleaseAndClear(s.stencilBitState[i]);
    ReleaseAndClear(s.depthAliasStencilBitPs[i]);
    ReleaseAndClear(s.depthAliasStencilBitState[i]);
  }
  ReleaseAndClear(s.depthAliasPs);
  ReleaseAndClear(s.uniformDepthAliasPs);
  ReleaseAndClear(s.uniformDepthAliasState);
  ReleaseAndClear(s.aliasConstants);
  ReleaseAndClear(s.scratchViews[0]);
  ReleaseAndClear(s.scratchViews[1]);
  ReleaseAndClear(s.scratchColour);
  s.scratchWidth = s.scratchHeight = 0;
  ReleaseAndClear(s.overlayBlend);
  ReleaseAndClear(s.pvideoPs);
  ReleaseAndClear(s.pvideoConstants);
  ReleaseAndClear(s.pvideoView);
  ReleaseAndClear(s.pvideoTexture);
  ReleaseAndClear(s.maskedClearPs);
  ReleaseAndClear(s.maskedClearConstants);
  for (auto*& blend : s.maskedClearBlend) ReleaseAndClear(blend);
  // These two are plain copies of view pointers, assigned without taking a reference, so they are
  // cleared and not released.
  s.currentRtv = nullptr;
  s.currentDsv = nullptr;
  // DXGI does not allow a swap chain to be released while it is full screen, so it is put back
  // into windowed mode first.
  if (s.swapChain != nullptr) s.swapChain->SetFullscreenState(FALSE, nullptr);
  ReleaseAndClear(s.swapChain);
  // Unbinds everything from the pipeline, which drops the references the context holds on views
  // and buffers before the context itself goes.
  if (s.context != nullptr) s.context->ClearState();
  ReleaseAndClear(s.context);
  ReleaseAndClear(s.device);
}

// Describes the bit-block transfer model and is also the base that the flip model modifies. Zero
// fields get defaults: a request of 0x0 with 0 back buffers becomes 640x480 with 1 buffer. The
// format is fixed, whatever the caller asked for.
DXGI_SWAP_CHAIN_DESC BlitDescription(const HostPresentParameters& params) {
  DXGI_SWAP_CHAIN_DESC desc{};
  desc.BufferDesc.Width = params.BackBufferWidth != 0 ? params.BackBufferWidth : 640;
  desc.BufferDesc.Height = params.BackBufferHeight != 0 ? params.BackBufferHeight : 480;
  desc.BufferDesc.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
  desc.SampleDesc.Count = 1;
  desc.BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT;
  desc.BufferCount = params.BackBufferCount != 0 ? params.BackBufferCount : 1;
  desc.OutputWindow = params.DeviceWindow;
  desc.Windowed = params.Windowed != 0;
  desc.SwapEffect = DXGI_SWAP_EFFECT_DISCARD;
  desc.Flags = 0;
  return desc;
}

// Answers two questions at once: factory5 tells whether the IDXGIFactory5 interface exists, and
// the return value whether that factory reports tearing support. With the interface present but
// the query failing, factory5 stays true and the result is false.
bool TearingSupported(bool* factory5) {
  *factory5 = false;
  IDXGIFactory5* factory = nullptr;
  if (FAILED(CreateDXGIFactory1(__uuidof(IDXGIFactory5), reinterpret_cast<void**>(&factory))) ||
      factory == nullptr)
    return false;
  *factory5 = true;
  BOOL allow = FALSE;
  HRESULT hr =
      factory->CheckFeatureSupport(DXGI_FEATURE_PRESENT_ALLOW_TEARING, &allow, sizeof allow);
  factory->Release();
  return SUCCEEDED(hr) && allow;
}

// Direct3D 11 rejects an explicit adapter combined with the hardware driver type, so a given
// adapter needs the unknown type and a null one the hardware type. The results go straight into
// g_state, whose three pointers must be null beforehand or their objects would leak.
HRESULT CreateDeviceAndSwapChain(IDXGIAdapter* adapter, const DXGI_SWAP_CHAIN_DESC& desc,
                                 D3D_FEATURE_LEVEL* level) {
  return D3D11CreateDeviceAndSwapChain(
      adapter, adapter != nullptr ? D3D_DRIVER_TYPE_UNKNOWN : D3D_DRIVER_TYPE_HARDWARE, nullptr, 0,
      nullptr, 0, D3D11_SDK_VERSION, &desc, &g_state.swapChain, &g_state.device, level,
      &g_state.context);
}

// Undoes one creation attempt, leaving the three pointers null for the next one. It covers just
// these objects because nothing else has been built from the device at this stage.
void ReleaseDeviceObjects() {
  if (g_state.swapChain != nullptr) g_state.swapChain->SetFullscreenState(FALSE, nullptr);
  ReleaseAndClear(g_state.swapChain);
  ReleaseAndClear(g_state.context);
  ReleaseAndClear(g_state.device);
}

// Device, context and swap chain on one adapter (null: the default hardware adapter).
HRESULT CreateOnAdapter(IDXGIAdapter* adapter, const HostPresentParameters& params) {
  // Starts from the blit description; the flip fields are laid over it below if the flip model is
  // chosen.
  DXGI_SWAP_CHAIN_DESC desc = BlitDescription(params);
  HostPresentModelInputs inputs{};
  inputs.disableFlip = d3d8_EnvSwitch("KESTRION_DISABLE_FLIP_PRESENT") != nullptr;
  inputs.testFlip = d3d8_EnvSwitch("KESTRION_TEST_FLIP_PRESENT") != nullptr;
  inputs.underWine = d3d8_UnderWine();
  // The probe is skipped when the switches or Wine already rule the flip model out. Both probe
  // results then stay false, and d3d8_UseFlipModel gives the same answer.
  if (!inputs.disableFlip && (inputs.testFlip || !inputs.underWine))
    inputs.tearingSupported = TearingSupported(&inputs.factory5);
  bool flip = d3d8_UseFlipModel(inputs);
  if (flip) {
    desc.SwapEffect = DXGI_SWAP_EFFECT_FLIP_DISCARD;
    // Flip-model swap chains need at least two buffers, so the caller's count is overridden.
    desc.BufferCount = 2;
    // The chain starts windowed even for a full-screen request; the switch to full screen follows
    // as a separate step once the chain exists.
    desc.Windowed = TRUE;
    desc.Flags = d3d8_EnvSwitch("KESTRION_TEST_FLIP_TEARING") != nullptr
                     ? DXGI_SWAP_CHAIN_FLAG_ALLOW_TEARING
                     : 0;
  }
  D3D_FEATURE_LEVEL level{};
  HRESULT hr = CreateDeviceAndSwapChain(adapter, desc, &level);
  // After a full-screen switch a flip-model chain must have its buffers resized before it can
  // present. The count 0 keeps the present number of buffers, and the flags repeat those used at
  // creation. ResizeBuffers fails while back-buffer references are outstanding, so this has to
  // come before d3d8_CreateBackBufferTargets.
  if (SUCCEEDED(hr) && flip && params.Windowed == 0) {
    hr = g_state.swapChain->SetFullscreenState(TRUE, nullptr);
    if (SUCCEEDED(hr))
      hr = g_state.swapChain->ResizeBuffers(0, desc.BufferDesc.Width, desc.BufferDesc.Height,
                                            DXGI_FORMAT_R8G8B8A8_UNORM, desc.Flags);
  }
  // Covers a failed creation, a failed full-screen switch and a failed resize alike. The half-made
  // objects are released first because the second attempt writes to the same pointers.
  if (FAILED(hr) && flip) {
    ReleaseDeviceObjects();
    host_PreviewLog("graphics", "flip creation failed HRESULT=%08lX; retaining blit presentation",
                    static_cast<unsigned long>(hr));
    // Rebuilt from the parameters so that the caller's windowed flag and buffer count return in
    // place of the flip overrides.
    desc = BlitDescription(params);
    flip = false;
    hr = CreateDeviceAndSwapChain(adapter, desc, &level);
  }
  // Leaves g_state without device objects, so d3d8_ChooseAdapter can call again with another rank.
  if (FAILED(hr)) {
    ReleaseDeviceObjects();
    return hr;
  }

  // Walks from the device back to the adapter in use, which matters when a null adapter left the
  // choice to the runtime. This serves the log alone, so failures are ignored. The shift by 20
  // turns bytes into mebibytes: 8589934592 is printed as 8192.
  IDXGIDevice* dxgiDevice = nullptr;
  if (SUCCEEDED(g_state.device->QueryInterface(__uuidof(IDXGIDevice),
                                               reinterpret_cast<void**>(&dxgiDevice)))) {
    IDXGIAdapter* used = nullptr;
    if (SUCCEEDED(dxgiDevice->GetAdapter(&used))) {
      DXGI_ADAPTER_DESC info{};
      if (SUCCEEDED(used->GetDesc(&info)))
        host_PreviewLog(
            "graphics", "adapter=%ls vendor=%04X device=%04X vram_mb=%llu feature=%X output=%ux%u",
            info.Description, info.VendorId, info.DeviceId,
            static_cast<unsigned long long>(info.DedicatedVideoMemory) >> 20,
            static_cast<unsigned>(level), desc.BufferDesc.Width, desc.BufferDesc.Height);
      used->Release();
    }
    dxgiDevice->Release();
  }
  // The window association has to be made on the factory that created the swap chain, hence the
  // lookup through GetParent. It stops DXGI from toggling full screen on Alt+Enter.
  IDXGIFactory* parent = nullptr;
  if (SUCCEEDED(g_state.swapChain->GetParent(__uuidof(IDXGIFactory),
                                             reinterpret_cast<void**>(&parent)))) {
    parent->MakeWindowAssociation(desc.OutputWindow, DXGI_MWA_NO_ALT_ENTER);
    parent->Release();
  }
  // Read from the final description, so a fallback to blit presentation is recorded as 0 even
  // though flip was tried first.
  g_state.flipModel = desc.SwapEffect == DXGI_SWAP_EFFECT_FLIP_DISCARD ? 1 : 0;
  g_state.swapChainFlags = desc.Flags;
  host_PreviewLog("graphics", "presentation=%s buffers=%u flags=%08X",
                  g_state.flipModel ? "flip-discard" : "blit-discard", desc.BufferCount,
                  desc.Flags);
  // The size after defaulting is kept, not the caller's, since the depth texture and the default
  // viewport are sized from it.
  g_state.window = desc.OutputWindow;
  g_state.backBufferWidth = desc.BufferDesc.Width;
  g_state.backBufferHeight = desc.BufferDesc.Height;
  return S_OK;
}

// Collects adapters in the system's high-performance order and lets d3d8_ChooseAdapter walk them.
// The two vectors run in parallel, so a rank indexes both. If the factory interface is missing,
// the lists stay empty and the default adapter is tried.
HRESULT CreateDeviceOnChosenAdapter(const HostPresentParameters& params) {
  std::vector<IDXGIAdapter1*> adapters;
  std::vector<DXGI_ADAPTER_DESC1> descriptions;
  IDXGIFactory6* factory = nullptr;
  bool enumerated =
      SUCCEEDED(CreateDXGIFactory1(__uuidof(IDXGIFactory6), reinterpret_cast<void**>(&factory))) &&
      factory != nullptr;
  if (enumerated) {
    // There is no count to ask for; the first rank that fails marks the end of the list.
    for (UINT rank = 0;; ++rank) {
      IDXGIAdapter1* adapter = nullptr;
      if (FAILED(factory->EnumAdapterByGpuPreference(rank, DXGI_GPU_PREFERENCE_HIGH_PERFORMANCE,
                                                     __uuidof(IDXGIAdapter1),
                                                     reinterpret_cast<void**>(&adapter))) ||
          adapter == nullptr)
        break;
      DXGI_ADAPTER_DESC1 info{};
      adapter->GetDesc1(&info);
      adapters.push_back(adapter);
      descriptions.push_back(info);
    }
    factory->Release();
  }
  std::vector<HostAdapterInfo> infos;
  // Iterates by reference because the infos keep a pointer to the description text inside this
  // vector. A loop copy would leave those pointers dangling by the time the adapters are logged.
  for (const DXGI_ADAPTER_DESC1& info : descriptions)
    infos.push_back({info.Flags, info.Description, info.VendorId, info.DeviceId});
  // Rank -1 stands for the default adapter and becomes a null pointer. The callback runs within
  // this call, so capturing the locals by reference holds.
  HRESULT hr = d3d8_ChooseAdapter(infos, enumerated, [&](int rank) {
    return CreateOnAdapter(rank < 0 ? nullptr : adapters[static_cast<size_t>(rank)], params);
  });
  // The references from enumeration are dropped on success and failure alike, after the last
  // attempt that could use them.
  for (IDXGIAdapter1* adapter : adapters) adapter->Release();
  return hr;
}

// Needs the context and the back-buffer size, so it runs after device creation. States not listed
// here are zero.
void ResetEmulatedState() {
  HostDeviceState& s = g_state;
  std::memset(s.renderStates, 0, sizeof s.renderStates);
  s.renderStates[7] = 1;     // ZENABLE
  s.renderStates[8] = 3;     // FILLMODE solid
  s.renderStates[9] = 2;     // SHADEMODE Gouraud
  s.renderStates[14] = 1;    // ZWRITEENABLE
  s.renderStates[19] = 2;    // SRCBLEND one
  s.renderStates[20] = 1;    // DESTBLEND zero
  s.renderStates[22] = 3;    // CULLMODE counter-clockwise
  s.renderStates[23] = 4;    // ZFUNC less-equal
  s.renderStates[25] = 8;    // ALPHAFUNC always
  s.renderStates[168] = 15;  // COLORWRITEENABLE all
  s.viewport = {0, 0, s.backBufferWidth, s.backBufferHeight, 0.0f, 1.0f};
  // Every transform starts as the identity: zeroed, then ones on the diagonal.
  for (D3D8Matrix& matrix : s.transforms) {
    std::memset(&matrix, 0, sizeof matrix);
    for (int i = 0; i < 4; ++i) matrix.m[i][i] = 1.0f;
  }
  s.vertexShader = 0;
  s.pixelShader = 0;
  s.inScene = 0;
  // The host viewport is set as well, so that it agrees with the recorded one before the first
  // SetViewport.
  D3D11_VIEWPORT viewport{
      0.0f, 0.0f, static_cast<float>(s.backBufferWidth), static_cast<float>(s.backBufferHeight),
      0.0f, 1.0f};
  s.context->RSSetViewports(1, &viewport);
}

// Builds the device in stages and undoes the earlier ones if a required stage fails. The adapter
// number, device type and behaviour flags are ignored, as the adapter comes from the performance
// ranking. The out pointer is written on success alone.
HRESULT FactoryCreateDevice(HostD3D8*, uint32_t, uint32_t, HWND focusWindow, uint32_t,
                            HostPresentParameters* params, HostD3DDevice** out) {
  if (params == nullptr || out == nullptr) return kD3dInvalidArgument;
  Step("zero-fill");
  std::memset(&g_state, 0, sizeof g_state);
  // The creator owns the first reference; this must follow the fill, which would wipe it.
  g_state.deviceRefs = 1;
  // Writes the substitute window into the caller's own structure, where it stays visible after the
  // call.
  if (params->DeviceWindow == nullptr) params->DeviceWindow = focusWindow;

  HRESULT hr = Step("device");
  if (SUCCEEDED(hr)) hr = CreateDeviceOnChosenAdapter(*params);
  // No cleanup is needed here, because CreateOnAdapter has already released what its failed
  // attempts made.
  if (FAILED(hr)) return hr;
  hr = Step("targets");
  if (SUCCEEDED(hr)) hr = d3d8_CreateBackBufferTargets();
  // The target function leaves partial results in g_state on failure, and this call releases them.
  if (FAILED(hr)) {
    ReleaseStateObjects();
    return hr;
  }
  Step("state");
  ResetEmulatedState();
  hr = Step("ffp");
  if (SUCCEEDED(hr)) hr = d3d8_FfpInit();
  if (FAILED(hr)) {
    std::fprintf(stderr, "D3D8: Shader init failed: 0x%08lX\n", static_cast<unsigned long>(hr));
    d3d8_FfpShutdown();
    ReleaseStateObjects();
    return hr;
  }
  if (FAILED(Step("resolve")) || !d3d8_EnsureResolvePipeline()) {
    std::fprintf(stderr, "D3D8: Resolve pipeline init failed\n");
    d3d8_FfpShutdown();
    ReleaseStateObjects();
    return kD3dFail;
  }
  hr = Step("combiner");
  if (SUCCEEDED(hr)) hr = d3d8_CombinerInit();
  // Not fatal: creation continues with the failure logged, and the same holds for the vertex
  // shader module below. The value of hr is not returned.
  if (FAILED(hr))
    std::fprintf(stderr, "D3D8: Combiner init failed: 0x%08lX\n", static_cast<unsigned long>(hr));
  hr = Step("vsh");
  if (SUCCEEDED(hr)) hr = d3d8_VshInit();
  if (FAILED(hr))
    std::fprintf(stderr, "D3D8: VSH init failed: 0x%08lX\n", static_cast<unsigned long>(hr));
  Step("created");
  g_created = true;
  g_device.ops = &d3d8_DeviceOps();
  *out = &g_device;
  std::fprintf(stderr, "D3D8: Device created (%ux%u)\n", g_state.backBufferWidth,
               g_state.backBufferHeight);
  return S_OK;
}

}  // namespace

// Hands out the live record, not a copy; device_ops.cpp reads and writes the emulated state
// through it.
HostDeviceState& d3d8_State() {
  return g_state;
}

void d3d8_SetDeviceStepObserver(HostDeviceStepObserver observer) {
  g_stepObserver = observer;
}

// Looks for wine_get_version, an export that Wine adds to its ntdll and that Windows lacks.
bool d3d8_UnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Resets the count to 1 and returns the same static object on each call.
HostD3D8* d3d8_Direct3DCreate() {
  g_factoryRefs = 1;
  return &g_factory;
}

HRESULT d3d8_QueryInterfaceNotSupported(void*, const void*, void**) {
  return kD3dNoInterface;
}

HostD3DDevice* d3d8_GetHostDevice() {
  return g_created ? &g_device : nullptr;
}
ID3D11Device* d3d8_GetDevice() {
  return g_state.device;
}
ID3D11DeviceContext* d3d8_GetContext() {
  return g_state.context;
}

// The disable switch beats the test switch. The test switch lifts just the Wine exclusion: under
// Wine with testFlip set, the result is still false unless both factory5 and tearingSupported are
// true.
bool d3d8_UseFlipModel(const HostPresentModelInputs& inputs) {
  return !inputs.disableFlip && (inputs.testFlip || !inputs.underWine) && inputs.factory5 &&
         inputs.tearingSupported;
}

// Tries ranks in order and stops at the first success. With rank 0 failing, rank 1 a software
// adapter and rank 2 working, the callback sees 0 and then 2. When the list is empty, exhausted or
// not enumerated, it gets -1 once, and that result is returned. Taking the attempt as a callback
// keeps the order independent of Direct3D.
HRESULT d3d8_ChooseAdapter(std::span<const HostAdapterInfo> adapters, bool enumerated,
                           const std::function<HRESULT(int rank)>& tryRank) {
  // Has the value of DXGI_ADAPTER_FLAG_SOFTWARE; such adapters are passed over, though the default
  // attempt does not filter them.
  constexpr uint32_t kSoftwareAdapter = 2;
  if (enumerated) {
    for (size_t rank = 0; rank < adapters.size(); ++rank) {
      const HostAdapterInfo& info = adapters[rank];
      if (info.flags & kSoftwareAdapter) continue;
      host_PreviewLogEvery(
          "graphics-adapter", "trying high-performance rank=%u adapter=%ls vendor=%04X device=%04X",
          static_cast<unsigned>(rank), info.description != nullptr ? info.description : L"",
          info.vendorId, info.deviceId);
      HRESULT hr = tryRank(static_cast<int>(rank));
      if (SUCCEEDED(hr)) return hr;
      host_PreviewLogEvery("graphics-adapter",
                           "rank=%u creation failed HRESULT=%08lX; trying another adapter",
                           static_cast<unsigned>(rank), static_cast<unsigned long>(hr));
    }
  }
  host_PreviewLog("graphics-adapter",
                  "high-performance selection unavailable or exhausted; trying default adapter");
  HRESULT hr = tryRank(-1);
  if (FAILED(hr)) {
    host_PreviewLog("graphics-error", "D3D11 device creation HRESULT=%08lX",
                    static_cast<unsigned long>(hr));
    std::fprintf(stderr, "D3D8: Failed to create D3D11 device: 0x%08lX\n",
                 static_cast<unsigned long>(hr));
  }
  return hr;
}

// Creates the back-buffer view and a depth-stencil texture of the same size, binds both and makes
// them the current targets. On failure the objects made so far stay in g_state, and the caller
// must release them.
HRESULT d3d8_CreateBackBufferTargets() {
  HostDeviceState& s = g_state;
  if (s.device == nullptr || s.swapChain == nullptr || s.context == nullptr) return kD3dFail;
  ID3D11Texture2D* buffer = nullptr;
  HRESULT hr =
      s.swapChain->GetBuffer(0, __uuidof(ID3D11Texture2D), reinterpret_cast<void**>(&buffer));
  if (FAILED(hr)) return hr;
  hr = s.device->CreateRenderTargetView(buffer, nullptr, &s.backBufferRtv);
  // The view holds its own reference to the buffer, so the one from GetBuffer is dropped at once,
  // before the result is checked, to cover both outcomes.
  buffer->Release();
  if (FAILED(hr)) return hr;
  D3D11_TEXTURE2D_DESC depth{};
  depth.Width = s.backBufferWidth;
  depth.Height = s.backBufferHeight;
  depth.MipLevels = 1;
  depth.ArraySize = 1;
  depth.Format = DXGI_FORMAT_D24_UNORM_S8_UINT;
  depth.SampleDesc.Count = 1;
  depth.Usage = D3D11_USAGE_DEFAULT;
  depth.BindFlags = D3D11_BIND_DEPTH_STENCIL;
  hr = s.device->CreateTexture2D(&depth, nullptr, &s.depthTexture);
  if (FAILED(hr)) return hr;
  hr = s.device->CreateDepthStencilView(s.depthTexture, nullptr, &s.backBufferDsv);
  if (FAILED(hr)) return hr;
  s.context->OMSetRenderTargets(1, &s.backBufferRtv, s.backBufferDsv);
  s.currentRtv = s.backBufferRtv;
  s.currentDsv = s.backBufferDsv;
  // The target and bound sizes start out equal, which gives DrawSequence a line scale of 1.
  s.targetWidth = s.boundWidth = s.backBufferWidth;
  s.targetHeight = s.boundHeight = s.backBufferHeight;
  return S_OK;
}

ULONG d3d8_DeviceAddRefImpl() {
  return static_cast<ULONG>(InterlockedIncrement(&g_state.deviceRefs));
}

// Returns early while references remain. At the last one it shuts down the upload buffer and the
// shader modules before ReleaseStateObjects, since that call releases the context and device they
// were built on. The observer is told of each stage, but its verdict is ignored: teardown cannot
// be stopped halfway.
ULONG d3d8_DeviceReleaseImpl() {
  LONG left = InterlockedDecrement(&g_state.deviceRefs);
  if (left > 0) return static_cast<ULONG>(left);
  Step("upload-buffer");
  d3d8_ReleaseUploadBuffer();
  Step("scaled-lines");
  d3d8_ScaledLinesShutdown();
  Step("triangle-depth");
  d3d8_TriangleDepthShutdown();
  Step("vsh-shutdown");
  d3d8_VshShutdown();
  Step("combiner-shutdown");
  d3d8_CombinerShutdown();
  Step("pipeline-state-shutdown");
  d3d8_PipelineStateShutdown();
  Step("ffp-shutdown");
  d3d8_FfpShutdown();
  Step("release");
  ReleaseStateObjects();
  g_created = false;
  return static_cast<ULONG>(left);
}

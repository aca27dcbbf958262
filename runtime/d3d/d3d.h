// The host Direct3D 11 device with the operation set of a Direct3D 8 device: the factory and its
// creation record, the process-wide device state, the 56 device slots and their draws, the
// pipeline-state caches, host buffers and textures, and the HLSL compile service with its
// shader disk cache. Main thread only, except where a function says otherwise.
#pragma once

#include <windows.h>
#include <d3d11.h>
#include <d3dcompiler.h>
#include <dxgi1_6.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

// ==== Switches and the compile service (compile section) ====

// The value of an environment switch, read once per name pointer (pass the same string literal
// each time) through a 64-slot cache; with every slot taken by other names it reads the
// environment on each call. Null when the variable is absent.
const char* d3d8_EnvSwitch(const char* name);

// D3DCompile of the compiler chosen once per process: under Wine the compatibility compiler
// compat\d3dcompiler_47_native.dll beside the program when it loads, else the imported one.
HRESULT d3d8_CompileHlsl(const void* text, size_t length, const char* sourceName,
                         const D3D_SHADER_MACRO* defines, ID3DInclude* include, const char* entry,
                         const char* profile, UINT flags1, UINT flags2, ID3DBlob** code,
                         ID3DBlob** errors);

// d3d8_CompileHlsl (flags 0, no include handler) through the disk cache under `kind`: a hit
// gives the cached bytecode (and no errors), a miss compiles and stores the result. *cacheKey
// receives the key, for d3d8_ShaderCacheDelete when the device refuses the bytecode.
HRESULT d3d8_CompileHlslCached(const char* kind, const void* text, size_t length,
                               const char* sourceName, const D3D_SHADER_MACRO* defines,
                               const char* entry, const char* profile, ID3DBlob** code,
                               ID3DBlob** errors, uint64_t* cacheKey);

// The disk-cache key of a generated shader's text for a profile.
uint64_t d3d8_ShaderCacheKey(const void* text, size_t length, const char* profile);
// Forms the cache file path for a kind ("ps" or "vs") and key, creating the cache folders;
// false when the cache is switched off or the path does not fit in 260 characters.
bool d3d8_ShaderCachePath(char (&path)[MAX_PATH], const char* kind, uint64_t key);
// The check value a cache file keeps of its bytecode (64-bit FNV-1a).
uint64_t d3d8_ShaderCacheBlobHash(const void* bytes, size_t length);
// 0 on a hit (a new blob the caller releases), 1 on a miss, a negative HRESULT when a valid
// file's blob cannot be allocated. Damaged or foreign files are deleted; bytecode that does not
// match its stored check value is deleted too, with a "shader-cache" preview-log line, so that
// the caller compiles the shader again.
HRESULT d3d8_ShaderCacheLoad(const char* kind, uint64_t key, ID3DBlob** blob);
// Publishes the bytecode through a temporary file and an atomic rename; failures are silent.
void d3d8_ShaderCacheStore(const char* kind, uint64_t key, ID3DBlob* blob);
// Deletes a cached file the device refused.
void d3d8_ShaderCacheDelete(const char* kind, uint64_t key);

// ==== Factory, creation record and device state (device section) ====

constexpr HRESULT kD3dNoInterface = static_cast<HRESULT>(0x80004002);
constexpr HRESULT kD3dNotImplemented = static_cast<HRESULT>(0x80004001);
constexpr HRESULT kD3dInvalidArgument = static_cast<HRESULT>(0x80070057);
constexpr HRESULT kD3dOutOfMemory = static_cast<HRESULT>(0x8007000E);
constexpr HRESULT kD3dFail = static_cast<HRESULT>(0x80004005);

// Filled by the window code in the field order of the Direct3D 8 present parameters.
struct HostPresentParameters {
  uint32_t BackBufferWidth;
  uint32_t BackBufferHeight;
  uint32_t BackBufferFormat;
  uint32_t BackBufferCount;
  uint32_t MultiSampleType;
  uint32_t SwapEffect;
  HWND DeviceWindow;
  uint32_t Windowed;
  uint32_t EnableAutoDepthStencil;
  uint32_t AutoDepthStencilFormat;
  uint32_t Flags;
  uint32_t FullScreenRefreshRateInHz;
  uint32_t FullScreenPresentationInterval;
};

struct HostD3DDevice;
struct HostD3D8;

struct HostD3D8Ops {
  HRESULT (*QueryInterface)(HostD3D8* self, const void* iid, void** out);
  ULONG (*AddRef)(HostD3D8* self);
  ULONG (*Release)(HostD3D8* self);
  HRESULT (*CreateDevice)
  (HostD3D8* self, uint32_t adapter, uint32_t deviceType, HWND focusWindow, uint32_t behaviourFlags,
   HostPresentParameters* params, HostD3DDevice** out);
};
struct HostD3D8 {
  const HostD3D8Ops* ops;
};

struct D3D8Viewport {
  uint32_t X, Y, Width, Height;
  float MinZ, MaxZ;
};
struct D3D8ColorValue {
  float r, g, b, a;
};
struct D3D8Material {
  D3D8ColorValue Diffuse, Ambient, Specular, Emissive;
  float Power;
};
struct D3D8Vector {
  float x, y, z;
};
struct D3D8Light {
  uint32_t Type;
  D3D8ColorValue Diffuse, Specular, Ambient;
  D3D8Vector Position, Direction;
  float Range, Falloff, Attenuation0, Attenuation1, Attenuation2, Theta, Phi;
};
struct D3D8Matrix {
  float m[4][4];
};

// The process-global device state every part of the host device shares; zero-filled at the start
// of every device creation.
struct HostDeviceState {
  ID3D11Device* device;
  ID3D11DeviceContext* context;
  IDXGISwapChain* swapChain;
  int32_t flipModel;
  uint32_t swapChainFlags;
  ID3D11RenderTargetView* backBufferRtv;
  ID3D11DepthStencilView* backBufferDsv;
  ID3D11Texture2D* depthTexture;
  ID3D11Texture2D* guestFramebufferTexture;
  ID3D11ShaderResourceView* guestFramebufferView;
  ID3D11RenderTargetView* currentRtv;
  ID3D11DepthStencilView* currentDsv;
  uint32_t targetWidth, targetHeight;
  uint32_t boundWidth, boundHeight;
  // Surface-pass objects, each created on first use by the surface passes.
  ID3D11VertexShader* resolveVs;
  ID3D11PixelShader* resolvePs;
  ID3D11SamplerState* resolveSampler;
  ID3D11PixelShader* packedToDepthPs;
  ID3D11DepthStencilState* packedToDepthState;
  int32_t packedToDepthAttempted;
  ID3D11PixelShader* fallbackDepthPs;
  ID3D11DepthStencilState* fallbackDepthState;
  ID3D11PixelShader* stencilBitPs[8];
  ID3D11DepthStencilState* stencilBitState[8];
  int32_t fallbackAttempted;
  ID3D11PixelShader* depthAliasPs;
  ID3D11PixelShader* uniformDepthAliasPs;
  ID3D11DepthStencilState* uniformDepthAliasState;
  ID3D11PixelShader* depthAliasStencilBitPs[8];
  ID3D11DepthStencilState* depthAliasStencilBitState[8];
  ID3D11Buffer* aliasConstants;
  ID3D11Texture2D* scratchColour;
  ID3D11ShaderResourceView* scratchViews[2];
  uint32_t scratchWidth, scratchHeight;
  ID3D11BlendState* overlayBlend;
  ID3D11PixelShader* pvideoPs;
  ID3D11Buffer* pvideoConstants;
  ID3D11Texture2D* pvideoTexture;
  ID3D11ShaderResourceView* pvideoView;
  uint32_t pvideoWidth, pvideoHeight;
  ID3D11PixelShader* maskedClearPs;
  ID3D11Buffer* maskedClearConstants;
  ID3D11BlendState* maskedClearBlend[16];
  // Window and back buffer.
  HWND window;
  uint32_t backBufferWidth, backBufferHeight;
  // The emulated Direct3D 8 state.
  int32_t renderStates[256];
  int32_t stageStates[4][32];
  D3D8Matrix transforms[512];
  D3D8Viewport viewport;
  D3D8Material material;
  D3D8Light lights[8];
  int32_t lightEnables[8];
  uint16_t gammaRamp[3][256];
  int32_t gammaRampSet;
  uint32_t vertexShader;
  uint32_t pixelShader;
  int32_t inScene;
  volatile LONG deviceRefs;
};

// The state record itself (for the other parts of the subsystem and the tests).
HostDeviceState& d3d8_State();

// Sets the factory's count to 1 and returns the single factory.
HostD3D8* d3d8_Direct3DCreate();
HRESULT d3d8_QueryInterfaceNotSupported(void* self, const void* iid, void** out);
// The device once creation has finished, else null.
HostD3DDevice* d3d8_GetHostDevice();
ID3D11Device* d3d8_GetDevice();
ID3D11DeviceContext* d3d8_GetContext();

// One adapter of the high-performance enumeration, as the choice sees it.
struct HostAdapterInfo {
  uint32_t flags;  // DXGI_ADAPTER_DESC1 flags; 2 marks a software adapter
  const wchar_t* description;
  uint32_t vendorId;
  uint32_t deviceId;
};
// Runs the adapter choice over the enumerated adapters (rank order; `enumerated` false when no
// IDXGIFactory6 could be made): `tryRank` is called for each hardware rank and returns its
// HRESULT; when none succeeded, `tryRank(-1)` tries the default adapter once. Writes the
// "graphics-adapter" and "graphics-error" lines. Returns the HRESULT of the last try.
HRESULT d3d8_ChooseAdapter(std::span<const HostAdapterInfo> adapters, bool enumerated,
                           const std::function<HRESULT(int rank)>& tryRank);

// Whether the swap chain takes the flip-discard model.
struct HostPresentModelInputs {
  bool disableFlip;  // KESTRION_DISABLE_FLIP_PRESENT
  bool testFlip;     // KESTRION_TEST_FLIP_PRESENT
  bool underWine;
  bool factory5;          // an IDXGIFactory5 could be made
  bool tearingSupported;  // it reports ALLOW_TEARING
};
bool d3d8_UseFlipModel(const HostPresentModelInputs& inputs);

// Test seam: called with the name of each creation and teardown step before it runs (null:
// none). A failed HRESULT makes that creation step fail as its own call would; teardown steps
// ignore it.
using HostDeviceStepObserver = HRESULT (*)(const char* step);
void d3d8_SetDeviceStepObserver(HostDeviceStepObserver observer);

// True when the process runs under Wine (ntdll exports "wine_get_version").
bool d3d8_UnderWine();

// (Re)creates the back-buffer render target and depth buffer and binds them.
HRESULT d3d8_CreateBackBufferTargets();

// ==== Device slots and draws (draw section) ====

// The 56 device slots in order: X(slot, name, return type, parameters, arguments). Slots that
// return E_NOTIMPL or do nothing are listed as Unused<slot>.
#define KV_D3D8_DEVICE_SLOTS(X)                                                                    \
  X(0, QueryInterface, HRESULT, (HostD3DDevice * self, const void* iid, void** out),               \
    (self, iid, out))                                                                              \
  X(1, AddRef, ULONG, (HostD3DDevice * self), (self))                                              \
  X(2, Release, ULONG, (HostD3DDevice * self), (self))                                             \
  X(3, Unused3, HRESULT, (HostD3DDevice * self), (self))                                           \
  X(4, Unused4, HRESULT, (HostD3DDevice * self), (self))                                           \
  X(5, Unused5, HRESULT, (HostD3DDevice * self), (self))                                           \
  X(6, Unused6, HRESULT, (HostD3DDevice * self), (self))                                           \
  X(7, Unused7, HRESULT, (HostD3DDevice * self), (self))                                           \
  X(8, Present, HRESULT,                                                                           \
    (HostD3DDevice * self, const RECT* source, const RECT* dest, HWND window, const void* dirty),  \
    (self, source, dest, window, dirty))                                                           \
  X(9, Unused9, HRESULT, (HostD3DDevice * self), (self))                                           \
  X(10, BeginScene, HRESULT, (HostD3DDevice * self), (self))                                       \
  X(11, EndScene, HRESULT, (HostD3DDevice * self), (self))                                         \
  X(12, Clear, HRESULT,                                                                            \
    (HostD3DDevice * self, uint32_t count, const void* rects, uint32_t flags, uint32_t colour,     \
     float z, uint32_t stencil),                                                                   \
    (self, count, rects, flags, colour, z, stencil))                                               \
  X(13, SetTransform, HRESULT, (HostD3DDevice * self, uint32_t index, const D3D8Matrix* matrix),   \
    (self, index, matrix))                                                                         \
  X(14, GetTransform, HRESULT, (HostD3DDevice * self, uint32_t index, D3D8Matrix * out),           \
    (self, index, out))                                                                            \
  X(15, SetRenderState, HRESULT, (HostD3DDevice * self, uint32_t state, uint32_t value),           \
    (self, state, value))                                                                          \
  X(16, GetRenderState, HRESULT, (HostD3DDevice * self, uint32_t state, uint32_t * out),           \
    (self, state, out))                                                                            \
  X(17, SetTextureStageState, HRESULT,                                                             \
    (HostD3DDevice * self, uint32_t stage, uint32_t type, uint32_t value),                         \
    (self, stage, type, value))                                                                    \
  X(18, GetTextureStageState, HRESULT,                                                             \
    (HostD3DDevice * self, uint32_t stage, uint32_t type, uint32_t * out),                         \
    (self, stage, type, out))                                                                      \
  X(19, SetTexture, HRESULT, (HostD3DDevice * self, uint32_t stage, HostTexture * texture),        \
    (self, stage, texture))                                                                        \
  X(20, Unused20, HRESULT, (HostD3DDevice * self), (self))                                         \
  X(21, SetStreamSource, HRESULT,                                                                  \
    (HostD3DDevice * self, uint32_t stream, HostVertexBuffer * buffer, uint32_t stride),           \
    (self, stream, buffer, stride))                                                                \
  X(22, Unused22, HRESULT, (HostD3DDevice * self), (self))                                         \
  X(23, SetIndices, HRESULT,                                                                       \
    (HostD3DDevice * self, HostIndexBuffer * buffer, uint32_t baseVertex),                         \
    (self, buffer, baseVertex))                                                                    \
  X(24, Unused24, HRESULT, (HostD3DDevice * self), (self))                                         \
  X(25, DrawPrimitive, HRESULT,                                                                    \
    (HostD3DDevice * self, uint32_t type, uint32_t startVertex, uint32_t count),                   \
    (self, type, startVertex, count))                                                              \
  X(26, DrawIndexedPrimitive, HRESULT,                                                             \
    (HostD3DDevice * self, uint32_t type, uint32_t minIndex, uint32_t vertexCount,                 \
     uint32_t startIndex, uint32_t count),                                                         \
    (self, type, minIndex, vertexCount, startIndex, count))                                        \
  X(27, DrawPrimitiveUP, HRESULT,                                                                  \
    (HostD3DDevice * self, uint32_t type, uint32_t count, const void* data, uint32_t stride),      \
    (self, type, count, data, stride))                                                             \
  X(28, DrawIndexedPrimitiveUP, HRESULT,                                                           \
    (HostD3DDevice * self, uint32_t type, uint32_t minIndex, uint32_t vertexCount, uint32_t count, \
     const void* indices, uint32_t indexFormat, const void* data, uint32_t stride),                \
    (self, type, minIndex, vertexCount, count, indices, indexFormat, data, stride))                \
  X(29, CreateTexture, HRESULT,                                                                    \
    (HostD3DDevice * self, uint32_t width, uint32_t height, uint32_t levels, uint32_t usage,       \
     uint32_t format, HostTexture * *out),                                                         \
    (self, width, height, levels, usage, format, out))                                             \
  X(30, CreateVertexBuffer, HRESULT,                                                               \
    (HostD3DDevice * self, uint32_t length, uint32_t usage, uint32_t fvf,                          \
     HostVertexBuffer * *out),                                                                     \
    (self, length, usage, fvf, out))                                                               \
  X(31, CreateIndexBuffer, HRESULT,                                                                \
    (HostD3DDevice * self, uint32_t length, uint32_t usage, uint32_t format,                       \
     HostIndexBuffer * *out),                                                                      \
    (self, length, usage, format, out))                                                            \
  X(32, Unused32, HRESULT, (HostD3DDevice * self), (self))                                         \
  X(33, Unused33, HRESULT, (HostD3DDevice * self), (self))                                         \
  X(34, Unused34, HRESULT, (HostD3DDevice * self), (self))                                         \
  X(35, Unused35, HRESULT, (HostD3DDevice * self), (self))                                         \
  X(36, Unused36, HRESULT, (HostD3DDevice * self), (self))                                         \
  X(37, SetViewport, HRESULT, (HostD3DDevice * self, const D3D8Viewport* viewport),                \
    (self, viewport))                                                                              \
  X(38, GetViewport, HRESULT, (HostD3DDevice * self, D3D8Viewport * out), (self, out))             \
  X(39, SetMaterial, HRESULT, (HostD3DDevice * self, const D3D8Material* material),                \
    (self, material))                                                                              \
  X(40, GetMaterial, HRESULT, (HostD3DDevice * self, D3D8Material * out), (self, out))             \
  X(41, SetLight, HRESULT, (HostD3DDevice * self, uint32_t index, const D3D8Light* light),         \
    (self, index, light))                                                                          \
  X(42, GetLight, HRESULT, (HostD3DDevice * self, uint32_t index, D3D8Light * out),                \
    (self, index, out))                                                                            \
  X(43, LightEnable, HRESULT, (HostD3DDevice * self, uint32_t index, int32_t enable),              \
    (self, index, enable))                                                                         \
  X(44, SetVertexShader, HRESULT, (HostD3DDevice * self, uint32_t handle), (self, handle))         \
  X(45, GetVertexShader, HRESULT, (HostD3DDevice * self, uint32_t * out), (self, out))             \
  X(46, SetVertexShaderConstant, HRESULT,                                                          \
    (HostD3DDevice * self, uint32_t first, const void* data, uint32_t count),                      \
    (self, first, data, count))                                                                    \
  X(47, SetPixelShader, HRESULT, (HostD3DDevice * self, uint32_t handle), (self, handle))          \
  X(48, GetPixelShader, HRESULT, (HostD3DDevice * self, uint32_t * out), (self, out))              \
  X(49, Unused49, HRESULT, (HostD3DDevice * self), (self))                                         \
  X(50, SetGammaRamp, HRESULT, (HostD3DDevice * self, uint32_t flags, const uint16_t* ramp),       \
    (self, flags, ramp))                                                                           \
  X(51, GetGammaRamp, HRESULT, (HostD3DDevice * self, uint16_t * out), (self, out))                \
  X(52, Unused52, HRESULT, (HostD3DDevice * self), (self))                                         \
  X(53, Unused53, HRESULT, (HostD3DDevice * self), (self))                                         \
  X(54, Unused54, HRESULT, (HostD3DDevice * self), (self))                                         \
  X(55, Swap, HRESULT, (HostD3DDevice * self, uint32_t flags), (self, flags))

struct HostTexture;
struct HostVertexBuffer;
struct HostIndexBuffer;

struct HostD3DDeviceOps {
#define KV_D3D8_SLOT_MEMBER(slot, name, ret, params, args) ret(*name) params;
  KV_D3D8_DEVICE_SLOTS(KV_D3D8_SLOT_MEMBER)
#undef KV_D3D8_SLOT_MEMBER
};
constexpr size_t kD3d8DeviceSlotCount = 56;
static_assert(sizeof(HostD3DDeviceOps) == kD3d8DeviceSlotCount * sizeof(void*));

struct HostD3DDevice {
  const HostD3DDeviceOps* ops;
};

// The device's own slot table (what d3d8_GetHostDevice points at once created).
const HostD3DDeviceOps& d3d8_DeviceOps();

// Read accessors for the shaders and passes.
const int32_t* d3d8_GetRenderStates();
const int32_t* d3d8_GetStageStates(uint32_t stage);
const D3D8Matrix* d3d8_GetTransformMatrix(uint32_t index);
const D3D8Material* d3d8_GetMaterial();
const D3D8Light* d3d8_GetLightRecord(uint32_t index);
int32_t d3d8_GetLightEnable(uint32_t index);
uint32_t d3d8_GetRenderTargetWidth();
uint32_t d3d8_GetRenderTargetHeight();

// Primitive type -> host topology and vertex (or index) count; false for rejected types.
struct HostPrimitive {
  D3D11_PRIMITIVE_TOPOLOGY topology;
  uint32_t vertexCount;
  bool converted;  // fan or quad list, converted to a triangle list
};
bool d3d8_MapPrimitive(uint32_t type, uint32_t count, HostPrimitive* out);
// Writes the list form of a fan (type 6) or quad list (type 8) of `count` primitives into `out`
// (3 x count or 6 x count vertices of `stride` bytes) from the caller's vertices.
void d3d8_ConvertToList(uint32_t type, uint32_t count, const uint8_t* vertices, uint32_t stride,
                        uint8_t* out);

// The dynamic upload buffer's allocator: where the next `bytes` go, and whether the map
// discards (the offset restarted at 0). False when the vertices can never fit.
constexpr uint32_t kD3d8UploadRingBytes = 0x400000;
struct HostRingPlacement {
  uint32_t offset;
  bool discard;
  uint32_t nextOffset;
};
bool d3d8_PlaceInRing(uint32_t writeOffset, uint32_t bytes, HostRingPlacement* out);

// Operation counters of the statistics line.
struct HostDeviceCounters {
  uint32_t presents, beginScenes, endScenes, clears, draws, transforms, renderStates, textures;
  uint32_t lastReportTick;
};
HostDeviceCounters& d3d8_Counters();

// Releases the dynamic upload buffer (device teardown).
void d3d8_ReleaseUploadBuffer();

// ==== Pipeline-state caches (state section) ====

constexpr uint32_t kD3d8StateCacheEntries = 1024;

// Description builders from the emulated state.
D3D11_BLEND_DESC d3d8_BuildBlendDesc(const int32_t* renderStates);
D3D11_DEPTH_STENCIL_DESC d3d8_BuildDepthStencilDesc(const int32_t* renderStates);
D3D11_RASTERIZER_DESC d3d8_BuildRasterizerDesc(const int32_t* renderStates, bool depthClip,
                                               bool scissor, bool lineSmooth);
D3D11_SAMPLER_DESC d3d8_BuildSamplerDesc(const int32_t* stageStates, bool anisotropic16x);

void d3d8_ApplyPipelineState();
void d3d8_SetDepthClipDisabled(int32_t disabled);
void d3d8_SetLineSmooth(int32_t on);
void d3d8_SetScissorRect(int32_t enable, int32_t left, int32_t top, int32_t right, int32_t bottom);
int32_t d3d8_SetAnisotropic16x(int32_t on);
void d3d8_PipelineStateShutdown();
void d3d8_TraceHostBlend(const char* name);
// Entries held by each cache (blend, depth-stencil, rasterizer, sampler) and the objects each
// kind has created since the caches were last emptied, for diagnostics.
struct HostStateCacheSizes {
  uint32_t blend, depthStencil, rasterizer, sampler;
  uint32_t blendCreated, depthStencilCreated, rasterizerCreated, samplerCreated;
};
HostStateCacheSizes d3d8_StateCacheSizes();

// ==== Register combiners (combiner section) ====
// The record of an NV2A register-combiner program, its pixel-shader text, and the pixel side of
// every draw while a program is in force: the current program, a 128-entry shader cache over
// the shader disk cache, and the 480-byte constant buffer uploaded when its content changes.

// One input of a stage or of the final combiner: register 0..15, read its alpha (1) or its
// colour (0; for an alpha input: its blue), mapping 0..7.
struct CombinerInput {
  uint32_t reg, alpha, mapping;
};
// One output of a stage (colour or alpha); the dot-product and blue-to-alpha words act only on
// colour. `scale` is the 3-bit output mapping: bit 0 biases by -0.5, bits 1-2 then scale by
// 1, 2, 4 or 0.5.
struct CombinerOutput {
  uint32_t abDestination, cdDestination, sumDestination, abDot, cdDot, mux, abBlueToAlpha,
      cdBlueToAlpha, scale;
};
struct CombinerStage {
  CombinerInput colour[4];  // A, B, C, D
  CombinerInput alpha[4];
  CombinerOutput colourOutput, alphaOutput;
};
// 396 little-endian words; shaders are told apart by words 0-357 and 376-395 (the constant
// colours reach the shader through its constant buffer).
struct CombinerProgram {
  uint32_t stageCount;  // 0..8
  CombinerStage stages[8];
  CombinerInput finalInputs[7];     // A..G
  uint32_t factor0[8], factor1[8];  // 0xAARRGGBB
  uint32_t finalFactor0, finalFactor1;
  uint32_t textureModes[4];
  int32_t inputStages[4];
  uint32_t dotMappings[4];
  uint32_t controlFlags;  // bit 0 mux on the MSB of r0 alpha; bit 4 own factor0; bit 8 own factor1
  uint32_t finalClamp, finalInvertV1, finalInvertR0;
  uint32_t polygonOffset;
  uint32_t passFlags;    // bit 0 explicit bilinear stage 0; bit 1 flare-grid snapping
  uint32_t screenStage;  // 0 none, else 1 + the stage sampled at the pixel's screen position
  uint32_t depthMode;    // 0 rasteriser, 1 interpolated guest depth, 2 guest triangle plane
};
static_assert(sizeof(CombinerStage) == 42 * 4);
static_assert(sizeof(CombinerProgram) == 396 * 4);
static_assert(offsetof(CombinerProgram, stages) == 1 * 4);
static_assert(offsetof(CombinerProgram, finalInputs) == 337 * 4);
static_assert(offsetof(CombinerProgram, factor0) == 358 * 4);
static_assert(offsetof(CombinerProgram, factor1) == 366 * 4);
static_assert(offsetof(CombinerProgram, finalFactor0) == 374 * 4);
static_assert(offsetof(CombinerProgram, textureModes) == 376 * 4);
static_assert(offsetof(CombinerProgram, inputStages) == 380 * 4);
static_assert(offsetof(CombinerProgram, dotMappings) == 384 * 4);
static_assert(offsetof(CombinerProgram, controlFlags) == 388 * 4);
static_assert(offsetof(CombinerProgram, finalClamp) == 389 * 4);
static_assert(offsetof(CombinerProgram, polygonOffset) == 392 * 4);
static_assert(offsetof(CombinerProgram, passFlags) == 393 * 4);
static_assert(offsetof(CombinerProgram, screenStage) == 394 * 4);
static_assert(offsetof(CombinerProgram, depthMode) == 395 * 4);

// The identity hash (FNV-1a over the identity words).
uint32_t d3d8_HashCombinerProgram(const CombinerProgram& program);
// True when two records describe the same shader.
bool d3d8_SameCombinerShader(const CombinerProgram& a, const CombinerProgram& b);
// Fills a whole record from NV2A register words; words 392-395 are left 0 for the caller.
void d3d8_BuildCombinerProgram(uint32_t control, const uint32_t colourInputs[8],
                               const uint32_t alphaInputs[8], const uint32_t colourOutputs[8],
                               const uint32_t alphaOutputs[8], uint32_t finalWord0,
                               uint32_t finalWord1, const uint32_t factor0[8],
                               const uint32_t factor1[8], uint32_t finalFactor0,
                               uint32_t finalFactor1, uint32_t textureModes, uint32_t dotMapping,
                               uint32_t otherStageInput, CombinerProgram* out);
// The record of the device path: a pixel-shader handle and render states 200-253.
void d3d8_BuildDeviceCombinerProgram(uint32_t handle, const int32_t* renderStates,
                                     CombinerProgram* out);

// Writes the ps_5_0 text of a program into `buffer`; its length, or -1 when the text (with its
// terminating zero) does not fit in `size` bytes. Reads the KESTRION_DEBUG_T* switches.
int d3d8_GenerateCombinerHlsl(const CombinerProgram& program, char* buffer, size_t size);
// The text buffer of the shader builds; the largest program's text fits with room to spare.
constexpr size_t kD3d8CombinerHlslBytes = 64 * 1024;

// The constant buffer of the generated shaders (register b0), in its HLSL layout.
struct CombinerConstants {
  float c0[8][4];
  float c1[8][4];
  float fc0[4], fc1[4];
  float fogColor[4];
  float texScale[4][4];
  float alphaRef;
  uint32_t alphaFunc, alphaTestEnable, fogEnable;
  uint32_t alphaKillMask, alphaKillPad[3];
  uint32_t colorKeyModeBits, colorKeyPad[3];
  uint32_t colorKey[4];
  uint32_t colorKeyMask[4];
  float flareGridRatio[4];
  float polygonOffset[4];
};
static_assert(sizeof(CombinerConstants) == 480);
static_assert(offsetof(CombinerConstants, texScale) == 304);
static_assert(offsetof(CombinerConstants, alphaRef) == 368);
static_assert(offsetof(CombinerConstants, alphaKillMask) == 384);
static_assert(offsetof(CombinerConstants, colorKeyModeBits) == 400);
static_assert(offsetof(CombinerConstants, colorKey) == 416);
static_assert(offsetof(CombinerConstants, polygonOffset) == 464);

// Makes a program current (null: none); the bound shader stays when the identity is unchanged.
void d3d8_SetCombinerProgram(const CombinerProgram* program);
void d3d8_SetCombinerColorKey(uint32_t stage, uint32_t mode, uint32_t key, uint32_t mask);
void d3d8_SetCombinerFlareGridRatio(float x, float y);
void d3d8_SetCombinerPolygonOffset(int32_t enable, float units, float factor, float xScale,
                                   float yScale);
void d3d8_SetCombinerTexScaleEnable(uint32_t stage, uint32_t flag);
void d3d8_SetCombinerTexScale(uint32_t stage, float x, float y);
// Run by d3d8_CombinerInit once the service is up (shader warm-up); null: none.
void d3d8_SetCombinerReadyCallback(void (*callback)());
// The identity hash of the current program.
uint32_t d3d8_CombinerProgramHash();
// The cached shader of a program, built on a miss; null when it cannot be built. The cache keeps
// the reference.
ID3D11PixelShader* d3d8_GetCombinerShader(const CombinerProgram& program);
// Generates, loads from the disk cache or compiles, and creates a program's pixel shader (a new
// reference); null on any failure, with its lines on standard error.
ID3D11PixelShader* d3d8_BuildCombinerShader(const CombinerProgram& program);

// Test seams: the builder the cache calls (null: d3d8_BuildCombinerShader), and the map of the
// constant buffer before an upload (null: Map with write-discard).
using HostCombinerShaderBuilder = ID3D11PixelShader* (*)(const CombinerProgram& program);
void d3d8_SetCombinerShaderBuilder(HostCombinerShaderBuilder builder);
using HostConstantMap = HRESULT (*)(ID3D11DeviceContext* context, ID3D11Buffer* buffer,
                                    D3D11_MAPPED_SUBRESOURCE* mapped);
void d3d8_SetCombinerConstantMap(HostConstantMap map);

// What the binding has done since the service started, for diagnostics.
struct HostCombinerStats {
  uint32_t cachedShaders;  // valid cache entries
  uint32_t uses;           // successful bindings
  uint32_t uploads;        // constant-buffer uploads
  uint32_t mapFailures;    // uploads skipped by a failed map
};
HostCombinerStats d3d8_CombinerStats();
// The constants last uploaded (all zero before the first upload).
const CombinerConstants& d3d8_CombinerUploadedConstants();

// ==== Host buffers and textures (resource section) ====

struct HostResourceOps;
struct HostTextureLockedRect {
  int32_t Pitch;
  void* pBits;
};
struct HostSurfaceDesc {
  uint32_t Format;
  uint32_t Type;
  uint32_t Usage;
  uint32_t Pool;
  uint32_t Size;
  uint32_t MultiSampleType;
  uint32_t Width;
  uint32_t Height;
};

struct HostBufferOps;
struct HostTextureOps;

struct HostVertexBuffer {
  const HostBufferOps* ops;
  volatile LONG refs;
  ID3D11Buffer* buffer;
  uint32_t length;
  uint32_t usage;
  uint32_t format;  // FVF, or index format (102 = 32-bit indices)
  uint8_t* copy;
  int32_t locked;
  int32_t uploadPending;
};
struct HostIndexBuffer : HostVertexBuffer {};

constexpr uint32_t kD3d8MaxLevels = 16;
struct HostTexture {
  const HostTextureOps* ops;
  volatile LONG refs;
  ID3D11Texture2D* texture;
  ID3D11ShaderResourceView* view;
  uint32_t width, height, levels;
  uint32_t format;
  DXGI_FORMAT dxgiFormat;
  uint8_t* copies[kD3d8MaxLevels];
  uint32_t pitches[kD3d8MaxLevels];
  uint32_t lockedLevel;
  int32_t locked;
  int32_t uploadPending;
  int32_t cube;
};

struct HostBufferOps {
  HRESULT (*QueryInterface)(void* self, const void* iid, void** out);
  ULONG (*AddRef)(HostVertexBuffer* self);
  ULONG (*Release)(HostVertexBuffer* self);
  HRESULT (*GetDevice)(HostVertexBuffer* self, HostD3DDevice** out);
  HRESULT (*Unused4)(HostVertexBuffer* self);
  HRESULT (*Unused5)(HostVertexBuffer* self);
  HRESULT (*Unused6)(HostVertexBuffer* self);
  uint32_t (*GetType)(HostVertexBuffer* self);
  HRESULT (*Lock)
  (HostVertexBuffer* self, uint32_t offset, uint32_t size, uint8_t** out, uint32_t flags);
  HRESULT (*Unlock)(HostVertexBuffer* self);
  HRESULT (*GetDesc)(HostVertexBuffer* self);
};
struct HostTextureOps {
  HRESULT (*QueryInterface)(void* self, const void* iid, void** out);
  ULONG (*AddRef)(HostTexture* self);
  ULONG (*Release)(HostTexture* self);
  HRESULT (*GetDevice)(HostTexture* self, HostD3DDevice** out);
  HRESULT (*Unused4)(HostTexture* self);
  HRESULT (*Unused5)(HostTexture* self);
  HRESULT (*Unused6)(HostTexture* self);
  uint32_t (*GetType)(HostTexture* self);
  uint32_t (*GetLevelCount)(HostTexture* self);
  HRESULT (*GetLevelDesc)(HostTexture* self, uint32_t level, HostSurfaceDesc* out);
  HRESULT (*Unused10)(HostTexture* self);
  HRESULT (*LockRect)
  (HostTexture* self, uint32_t level, HostTextureLockedRect* out, const RECT* rect, uint32_t flags);
  HRESULT (*UnlockRect)(HostTexture* self, uint32_t level);
};

// The format table: Xbox texture format -> DXGI format (false for numbers outside the table,
// which use R8G8B8A8_UNORM), and its bits per texel.
bool d3d8_MapTextureFormat(uint32_t format, DXGI_FORMAT* out);
uint32_t d3d8_FormatBitsPerPixel(uint32_t format);
// Storage class on upload.
enum class HostTextureStorage { kBlock, kLinear, kSwizzled };
HostTextureStorage d3d8_TextureStorage(uint32_t format);
// Row pitch and row count of one level (block formats count rows of 4x4 blocks).
struct HostLevelGeometry {
  uint32_t width, height, pitch, rows;
};
HostLevelGeometry d3d8_LevelGeometry(uint32_t format, uint32_t width, uint32_t height,
                                     uint32_t level);
// Converts a swizzled (Morton-ordered) level into linear rows of `texelBytes` (1, 2 or 4) each.
void d3d8_Unswizzle(const uint8_t* swizzled, uint8_t* linear, uint32_t width, uint32_t height,
                    uint32_t texelBytes);

HRESULT d3d8_CreateVertexBuffer(uint32_t length, uint32_t usage, uint32_t fvf,
                                HostVertexBuffer** out);
HRESULT d3d8_CreateIndexBuffer(uint32_t length, uint32_t usage, uint32_t format,
                               HostIndexBuffer** out);
HRESULT d3d8_CreateTexture(uint32_t width, uint32_t height, uint32_t levels, uint32_t usage,
                           uint32_t format, HostTexture** out);
HRESULT d3d8_CreateCubeTexture(uint32_t edge, uint32_t levels, uint32_t usage, uint32_t format,
                               uint32_t pool, HostTexture** out);
HRESULT d3d8_CreateTextureEx(uint32_t width, uint32_t height, uint32_t levels, uint32_t usage,
                             uint32_t format, bool cube, HostTexture** out);
HRESULT d3d8_UpdateTextureLevel(HostTexture* texture, uint32_t face, uint32_t level,
                                const void* data, uint32_t rowPitch, uint32_t slicePitch);

// ==== Vertex programs (vertex-program section) ====

constexpr uint32_t kVshMaxInstructions = 136;
constexpr uint32_t kVshSlots = 128;
constexpr uint32_t kVshHandleBase = 0x10000;
constexpr uint32_t kVshConstants = 192;
constexpr uint32_t kVshCacheEntries = 64;
constexpr uint32_t kVshLayoutsPerEntry = 16;

// The vertex input layout of the one interleaved stream: per attribute its DXGI format (0: no
// array, the inline value is used), byte offset and stored component count, and the attributes
// whose packed colour bytes are stored blue-first.
struct VshVertexLayout {
  uint32_t formats[16];
  uint32_t offsets[16];
  uint32_t components[16];
  uint32_t bgraMask;
};

// A program with its layout, as a warm-up list stores it (little-endian).
struct VshProgram {
  uint32_t microcode[kVshMaxInstructions * 4];
  uint32_t count;
  uint32_t formats[16];
  uint32_t offsets[16];
  uint32_t components[16];
  uint32_t bgraMask;
};
static_assert(sizeof(VshProgram) == 2376);

enum class VshOperandKind : uint8_t { kTemporary, kInput, kConstant };
struct VshOperand {
  VshOperandKind kind;
  uint8_t index;
  bool negate;
  bool relative;  // c[a0 + index]
  uint8_t swizzle[4];
};
// Output address codes (low four bits of the address): 0 oPos, 3 oD0, 4 oD1, 5 oFog, 6 oPts,
// 7 oB0, 8 oB1, 9-12 oT0-oT3.
constexpr int8_t kVshNoOutput = -1;
struct VshWrite {
  int8_t temporary;       // -1: none
  int8_t output;          // an address code, or kVshNoOutput
  uint8_t temporaryMask;  // x in bit 3 .. w in bit 0
  uint8_t outputMask;
};
struct VshInstruction {
  uint8_t mac;
  uint8_t ilu;
  VshOperand a, b, c;
  VshWrite macWrite;
  VshOperand iluOperand;
  VshWrite iluWrite;
};
struct VshDecodedProgram {
  VshInstruction instructions[kVshMaxInstructions];
  uint32_t count;
  uint16_t inputMask;
};

// Unpacks up to 136 instructions of four words, stopping after the one with the last bit.
void d3d8_DecodeVshProgram(const uint32_t* microcode, int count, VshDecodedProgram* out);

// The guest's perspective depth term found in a program (oPos.z = (c[K].k * T.t + W.w * c[F].f)
// * rcc(W.w)), emitted before instruction `mad`.
struct VshProjectionDepth {
  uint32_t mad;
  uint8_t t, tComponent, w, wComponent;
  uint8_t k, kComponent, f, fComponent;
};
bool d3d8_VshFindProjectionDepth(const VshDecodedProgram& program, VshProjectionDepth* out);

// Writes the vs_5_0 text of a decoded program for `layout` (the current one when null). Returns
// the length, or -1 when the text does not fit in `size` bytes (nothing usable is left then).
int d3d8_GenerateVshHlsl(const VshDecodedProgram& program, char* buffer, size_t size,
                         const VshVertexLayout* layout = nullptr);
// A size that holds the text of any program (the worst case is near 70 KB).
constexpr size_t kVshHlslBufferBytes = 128 * 1024;

// FNV-1a 32 over bytes, and the layout hash (0 until a layout is set).
uint32_t d3d8_Fnv1a32(const void* data, size_t bytes);
uint32_t d3d8_VshLayoutHashOf(const VshVertexLayout& layout);

HRESULT d3d8_CreateVertexShaderHandle(const uint32_t* microcode, int count, uint32_t* out);
HRESULT d3d8_DeleteVertexShaderHandle(uint32_t handle);
void d3d8_SetVshVertexLayout(const uint32_t formats[16], const uint32_t offsets[16],
                             const uint32_t components[16], uint32_t bgraMask);
void d3d8_SetVshInlineValues(const float values[16][4]);
int d3d8_WarmUpVertexShader(const VshProgram* program);
void d3d8_SetVshReadyCallback(void (*callback)());
// Builds, caches and returns the entry of a program under `key`; -1 on failure.
int d3d8_BuildVertexShader(const uint32_t* microcode, uint32_t count, uint32_t key);
// The entry's input layout for the current layout hash (null for a program without arrays).
ID3D11InputLayout* d3d8_VshGetInputLayout(int entry);

// What the translator reads and builds through; tests replace them with counting or failing
// fakes (null restores the device's own).
struct VshServices {
  HRESULT (*compile)(const char* text, size_t length, ID3DBlob** code, ID3DBlob** errors);
  HRESULT (*createShader)(const void* code, size_t size, ID3D11VertexShader** out);
  HRESULT (*createLayout)
  (const D3D11_INPUT_ELEMENT_DESC* elements, UINT count, const void* code, size_t size,
   ID3D11InputLayout** out);
  HRESULT (*map)(ID3D11Buffer* buffer, D3D11_MAPPED_SUBRESOURCE* out);
};
void d3d8_SetVshServices(const VshServices* services);
const VshServices& d3d8_DefaultVshServices();

// Inspection for diagnostics and tests.
struct VshEntryInfo {
  uint32_t key;
  bool valid;
  uint32_t layoutCount;
  uint16_t inputMask;
  ID3D11VertexShader* shader;
};
bool d3d8_VshCacheEntry(uint32_t index, VshEntryInfo* out);
uint32_t d3d8_VshLiveHandles();
const VshVertexLayout& d3d8_VshCurrentLayout();
uint32_t d3d8_VshLayoutHash();
// The cache key of a handle's program under the current layout (0 for a free or bad handle).
uint32_t d3d8_VshShaderKey(uint32_t handle);
bool d3d8_VshConstantsDirty();
const float* d3d8_VshConstantData();

// ==== Entries of the device's other parts (passes section) ====
// Fixed-function and utility shaders, surface passes, combiner and vertex-program services,
// presentation and captures: the device calls them at the points its steps name.

HRESULT d3d8_FfpInit();
void d3d8_FfpShutdown();
void d3d8_ScaledLinesShutdown();
void d3d8_TriangleDepthShutdown();
int d3d8_EnsureResolvePipeline();
HRESULT d3d8_CombinerInit();
void d3d8_CombinerShutdown();
HRESULT d3d8_VshInit();
void d3d8_VshShutdown();
// Binds the vertex shader for a handle; true when it bound a translated vertex program.
bool d3d8_BindVertexShader(uint32_t handle);
void d3d8_BindFfpPixelShader();
void d3d8_BindFfpShaders(uint32_t fvf);
// 1 when a combiner shader was bound; 0 leaves the fixed-function pixel shader.
int d3d8_BindCombinerShader();
void d3d8_BindDebugPixelShader();
bool d3d8_CombinerTriangleDepthActive();
void d3d8_BeginTriangleDepth(uint32_t width, uint32_t height);
void d3d8_EndTriangleDepth();
void d3d8_BeginScaledLines(float width);
void d3d8_EndScaledLines();
void d3d8_CombinerRenderStateChanged(uint32_t state, uint32_t value);
void d3d8_SetPixelShaderHandle(uint32_t handle);
void d3d8_SetVshConstants(uint32_t first, const void* data, uint32_t count);
void d3d8_PumpMessages(const char* site);
void d3d8_PostDrawCaptureCheck();

// ==== Fixed-function and utility shaders (ffp section) ====

constexpr uint32_t kD3d8FfpLayoutCacheEntries = 32;
// The eight input elements of an FVF's layout (absent elements at offset 0); returns 8.
uint32_t d3d8_FfpLayoutElements(uint32_t fvf, D3D11_INPUT_ELEMENT_DESC out[8]);
// The FVF's input layout, cached for the first 32 FVFs; a layout past them lives until the next
// lookup, or when bound for a draw until the next draw has bound its own.
ID3D11InputLayout* d3d8_FfpInputLayout(uint32_t fvf);
uint32_t d3d8_FfpLayoutCacheCount();
// Constant-buffer uploads of the fixed-function binds since the device was created: a bind
// uploads only the buffers whose contents changed.
uint64_t d3d8_FfpConstantUploads();
// The constant-buffer images the binds upload (240, 992 and 176 bytes).
void d3d8_FillTransformConstants(uint32_t fvf, void* out);
void d3d8_FillLightingConstants(void* out);
void d3d8_FillPixelConstants(void* out);

struct HostScaledLinesState {
  ID3D11GeometryShader* savedShader;
  ID3D11Buffer* savedConstants;
  ID3D11RasterizerState* savedRasterizer;
  bool active;
};
struct HostTriangleDepthState {
  ID3D11GeometryShader* savedShader;
  ID3D11Buffer* savedConstants;
  bool active;
};
void d3d8_BeginScaledLines(ID3D11Device* device, ID3D11DeviceContext* context, float width,
                           HostScaledLinesState* state);
void d3d8_EndScaledLines(HostScaledLinesState* state);
void d3d8_BeginTriangleDepth(ID3D11Device* device, ID3D11DeviceContext* context,
                             uint32_t guestWidth, uint32_t guestHeight,
                             HostTriangleDepthState* state);
void d3d8_EndTriangleDepth(HostTriangleDepthState* state);
void d3d8_MatrixInverse(D3D8Matrix* out, const D3D8Matrix* matrix);
void d3d8_MatrixMultiply(D3D8Matrix* out, const D3D8Matrix* left, const D3D8Matrix* right);

// ==== Presentation and frame pacing (present section) ====

// The clock and waits of pacing, the service cadence, frame timing and the capture schedule;
// the real ones (QueryPerformanceCounter, a high-resolution waitable timer, a processor pause,
// GetTickCount64) unless a test installs its own (null restores them; frequencies are read again
// after a change).
struct HostPresentClock {
  int64_t (*counter)();
  int64_t (*frequency)();
  // Blocks for about `us` microseconds; it may return late (the pacing wait learns by how much).
  void (*sleepUs)(uint32_t us);
  // One short busy pause of a wait's final stretch.
  void (*spin)();
  uint64_t (*tickMs)();
};
void d3d8_SetPresentClock(const HostPresentClock* clock);
// Back to the process-start presentation state (cap 30, no schedule, empty ring, no callbacks),
// keeping the clock; for tests.
void d3d8_ResetPresentation();

using HostFrameCallback = void (*)();
using HostPresentTimingCallback = void (*)(uint64_t totalPresents, int64_t presentTime,
                                           int64_t frequency);
using HostPresentOverlayCallback = void (*)();

constexpr uint32_t kD3d8FrameTimeRingSize = 512;
struct FrameTimeStats {
  uint64_t totalPresents;
  uint32_t sampleCount;
  double meanMs, p50Ms, p95Ms, p99Ms, maxMs;
};

void d3d8_PresentFrame();
// The service road's 60 Hz refresh; 1 when a refresh period began and a swap chain exists.
int32_t d3d8_ServiceRefresh(int32_t markPending);
void d3d8_WaitFlipPacing();
// The one call of the swap chain's Present (callers pass flags 0).
HRESULT d3d8_SwapChainPresent(IDXGISwapChain* swapChain, uint32_t flags);
// The tearing rule: ALLOW_TEARING only with the flip model, v-sync off, a swap chain made with
// ALLOW_TEARING and a windowed state (`fullscreenState` 0; 1 full screen, -1 unknown).
uint32_t d3d8_ChoosePresentFlags(bool flipModel, bool vsync, uint32_t swapChainFlags,
                                 int32_t fullscreenState, uint32_t flags);
void d3d8_SetFpsCap(uint32_t fps);
uint32_t d3d8_GetFpsCap();
int32_t d3d8_SetVSync(int32_t on);
void d3d8_SetFrameCallback(HostFrameCallback fn);
void d3d8_SetPresentTimingCallback(HostPresentTimingCallback fn);
void d3d8_SetPresentOverlayCallback(HostPresentOverlayCallback fn);
void d3d8_SetPresentSite(int32_t site);
int32_t d3d8_GetPresentSite();
uint32_t d3d8_GetFrameTimes(uint64_t sinceTotal, uint32_t* out, uint32_t capacity,
                            uint64_t* outTotal);
void d3d8_GetFrameTimeStats(FrameTimeStats* out);
uint32_t d3d8_FrameCounter();
// Pacing and refresh values, for diagnostics and tests.
struct HostPacingState {
  int64_t pacingDeadline, pacingLate;
  // How far before the deadline the wait stops sleeping and spins (counter ticks): the latest
  // wake of the recent sleeps plus a safety stretch, within 0.5 .. 4 ms.
  int64_t pacingSpinMargin;
  int32_t refreshPending;
  int64_t refreshDeadline;
  uint32_t frameCounter;
  uint64_t totalPresents;
};
HostPacingState d3d8_PacingState();

// ==== Presentation settings and resizing (settings section) ====

// Where the window code keeps the shell state the apply reads: the main window, whether the tools
// window is shown, whether the application is inactive, and the re-entrancy mark the apply sets
// and clears. The window code owns the fields; the apply only points at them.
struct HostWindowShell {
  HWND* mainWindow;
  const int32_t* toolsShown;
  const int32_t* inactive;
  int32_t* applyInProgress;
};
// Registers the window code's shell (copied; the fields it points at must outlive the window);
// null, or a record with a null field, means there is no main window to place.
void host_SetWindowShell(const HostWindowShell* shell);

// The geometry of a presentation apply, as a pure function of its inputs.
struct HostPresentGeometryInputs {
  int32_t displayMode;  // 0 windowed, 1 borderless, 2 full screen
  int32_t toolsShown;
  int32_t inactive;
  RECT monitor;
  uint32_t width, height;  // the output size
};
struct HostPresentGeometry {
  uint32_t swapWidth, swapHeight;
  int32_t exclusive;
  DWORD style;
  RECT window;  // the window rectangle to place (outer size for windowed mode)
};
HostPresentGeometry d3d8_ChoosePresentGeometry(const HostPresentGeometryInputs& in);
// Where the apply reads the options and pushes haze, internal resolution, the widescreen flag and
// the projection refresh. The device's own table reads the options store and sets the kernel's
// widescreen flag; its haze, internal-resolution and projection slots do nothing, because the
// GPU emulation and the hooks lie above the device: the start-up installs a table that fills them
// (tests install their own). Every slot of an installed table must be set; null restores the
// device's own table.
struct HostPresentationServices {
  int (*fpsCap)();
  int (*vsync)();
  int (*anisotropic16x)();
  int (*hazeMode)();
  int (*aspectRatio)();
  void (*aspectFraction)(uint32_t* numerator, uint32_t* denominator);
  void (*outputResolution)(uint32_t* width, uint32_t* height);
  void (*internalSize)(uint32_t* width, uint32_t* height);
  int (*displayMode)();
  void (*setHazeMode)(int mode);
  void (*setInternalResolution)(uint32_t width, uint32_t height);
  bool (*setWidescreen)(bool on);
  void (*projectionRefresh)();
};
void host_SetPresentationServices(const HostPresentationServices* services);
// The device's own table (the one installed at start and by a null above).
HostPresentationServices d3d8_DefaultPresentationServices();
void host_ApplyPresentationSettings(uint32_t mask);
int32_t d3d8_ResizeSwapChain(uint32_t width, uint32_t height, int32_t exclusive);
void d3d8_SetDisplayAspect(uint32_t numerator, uint32_t denominator);
void d3d8_GetDisplayAspect(uint32_t* numerator, uint32_t* denominator);

// ==== Captures and present diagnostics (capture section) ====

constexpr uint32_t kD3d8FlashRows = 36;
constexpr uint32_t kD3d8FlashColumns = 64;
constexpr uint32_t kD3d8FlashSamples = kD3d8FlashRows * kD3d8FlashColumns;  // 2304
struct HostFlashResult {
  bool flash;
  uint32_t coherent;  // the larger count of samples that moved the same way by more than 7
  int64_t meanDelta;
  uint64_t meanAbs;
};
// The flash detector's grid (36 x 64 RGB triples from 4-byte pixels) with the channel means, and
// its comparison of two grids.
void d3d8_SampleFlashGrid(const uint8_t* pixels, uint32_t pitch, uint32_t width, uint32_t height,
                          uint8_t* grid, double means[3]);
HostFlashResult d3d8_CompareFlashGrids(const uint8_t* previous, const uint8_t* current);

// A 24-bit bottom-up BMP from 4-byte R, G, B, A pixels (alpha mode: the alpha as grey); true
// when the whole file was written.
bool d3d8_WriteBmp(const char* path, uint32_t width, uint32_t height, const void* pixels,
                   uint32_t pitch, bool alphaMode);
uint32_t d3d8_BmpRowBytes(uint32_t width);
void d3d8_ArmFlipCapture(const char* path);
void d3d8_CaptureDrawAndPresent();
void d3d8_CaptureDraw(const char* path);
void d3d8_QueueNonPresentingCapture(const char* path);
void d3d8_ArmTimedCapture(const char* prefix, uint32_t intervalMs, uint32_t count);
struct HostTimedCaptureState {
  const char* prefix;
  uint32_t interval, wanted, taken;
};
HostTimedCaptureState d3d8_TimedCaptureState();
int d3d8_CaptureTextureToBmp(ID3D11Texture2D* texture, const char* path);
void d3d8_CaptureBackBuffer();
void d3d8_RunCaptureSchedule(uint64_t nowTick);
// Whether a present captures its flip, and that capture.
bool d3d8_FlipCaptureWanted();
void d3d8_RunFlipCapture();

// ==== Render targets and surface passes (surface section) ====

// The picture's rectangle in a width x height back buffer at the display aspect.
struct HostLetterbox {
  float x, y, width, height;
};
HostLetterbox d3d8_Letterbox(uint32_t width, uint32_t height, uint32_t numerator,
                             uint32_t denominator);
// A null `rtv` binds the back buffer's views at its size.
void d3d8_BindRenderTarget(ID3D11RenderTargetView* rtv, ID3D11DepthStencilView* dsv,
                           uint32_t width, uint32_t height);
void d3d8_SetRenderTargetSize(uint32_t width, uint32_t height);
void d3d8_SetStageShaderResource(uint32_t stage, ID3D11ShaderResourceView* view);
int d3d8_MaskedClear(uint32_t colour, uint32_t mask, int32_t left, int32_t top, int32_t right,
                     int32_t bottom);
int d3d8_ResolveSurface(ID3D11ShaderResourceView* source, ID3D11RenderTargetView* target,
                        uint32_t width, uint32_t height);
int d3d8_BlitToBackBuffer(ID3D11Texture2D* sourceTexture, ID3D11ShaderResourceView* sourceView,
                          uint32_t width, uint32_t height);
// Guest pixels are B, G, R, X bytes; an all-black frame is dropped.
void d3d8_UploadGuestFramebuffer(const void* pixels, uint32_t pitch, uint32_t width,
                                 uint32_t height);
int d3d8_DrawOverlayImage(const void* pixels, uint32_t width, uint32_t height, int32_t x,
                          int32_t y, uint32_t spaceWidth, uint32_t spaceHeight);
int d3d8_ComposeVideoOverlay(const void* pixels, uint32_t width, uint32_t height, uint32_t pitch,
                             float sourceX, float sourceY, float scaleX, float scaleY,
                             int32_t destX, int32_t destY, uint32_t destWidth,
                             uint32_t destHeight, uint32_t spaceWidth, uint32_t spaceHeight,
                             ID3D11ShaderResourceView* background, uint32_t backgroundWidth,
                             uint32_t backgroundHeight, int32_t colourKeyEnable,
                             uint32_t colourKey);
// Packed colour: G the low depth byte, R the middle, A the high, B the stencil, both ways.
int d3d8_ConvertPackedColorToDepth(ID3D11ShaderResourceView* source,
                                   ID3D11DepthStencilView* target, uint32_t width,
                                   uint32_t height);
int d3d8_ConvertDepthToPackedColor(ID3D11Texture2D* sourceDepth,
                                   ID3D11ShaderResourceView* sourceDepthView,
                                   ID3D11ShaderResourceView* sourceStencilView,
                                   uint32_t sourceWidth, uint32_t sourceHeight,
                                   ID3D11DepthStencilView* targetDsv,
                                   ID3D11RenderTargetView* targetRtv, uint32_t targetWidth,
                                   uint32_t targetHeight, int32_t forceUniform,
                                   uint32_t uniformStencil, uint32_t stencilBits,
                                   int32_t keepStencil);
// Stencil passes drawn by the last stencil-bit depth conversion.
uint32_t d3d8_LastStencilPassCount();

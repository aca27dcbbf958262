// The translator's lifecycle and entry points: the memory bridge (VRAM alias view, RAMIN, the
// GPU state and the fault owners), init and shutdown, the internal resolution with the
// migration of existing surfaces, the haze mode, the host-texture override table, the notes
// guest-site hooks pass in and the host service tick's scanout.
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "runtime/core/core.h"
#include "runtime/nv2a/nv2a_internal.h"

// Holds the translator's process-wide state and the calls that start it, resize it and stop it.
// The bridge is set up from the guest memory base and creates the GPU state; translator init then
// fills the register state with defaults and raises the initialized flag, which decides whether a
// resolution request is merely stored or migrates live surfaces, and whether shutdown has work to
// do. Texture overrides live in a table of their own that survives shutdown: only their host
// textures are released, and a later lookup builds them again from the registered pixels.
PgraphState nv2a_Pgraph{};
bool nv2a_HazeDataValid = false;
// The -1 entries are surface indices meaning none; 0 would name the first row.
PgraphSurfaces nv2a_Surfaces{{}, {}, -1, -1, -1, -1, -1, 0, 0, 0, 0, 0};
Nv2aGameplayCapture nv2a_GameplayCapture{};

namespace {

constexpr uint32_t kRaminBytes = 0x100000;
// Offset of the aperture from the guest base, used both for the mapping request and for the
// address it must land on.
constexpr uint32_t kVramAperture = 0xF0000000;

struct BridgeState {
  uint8_t* guestBase = nullptr;  // also the VRAM base: VRAM is guest RAM itself
  // Stays null until a bridge init has mapped the second view.
  uint8_t* vramAlias = nullptr;
  uint8_t* ramin = nullptr;
};
BridgeState g_bridge;

int32_t g_hazeMode = 0;
TextureOverrideTable g_overrides{};
constexpr uint32_t kNativeWidth = 640;
constexpr uint32_t kNativeHeight = 480;
uint32_t g_pendingWidth = kNativeWidth;  // the size stored while the translator is not running
uint32_t g_pendingHeight = kNativeHeight;

uint32_t Clamp(uint32_t value, uint32_t low, uint32_t high) {
  return value < low ? low : (value > high ? high : value);
}

void RegisterFaultOwners() {
  // Reads the current owners first, so that entries other than these two are kept when the
  // structure is written back.
  GuestFaultOwners owners = host_GetFaultOwners();
  owners.nv2aHandleMmioFault = &nv2a_HandleMmioFault;
  owners.nv2aCommitGuestPage = &nv2a_CommitGuestPage;
  host_SetFaultOwners(owners);
}

TextureOverrideRow* FindOverride(uint32_t guestAddress) {
  for (uint32_t i = 0; i < g_overrides.count; ++i) {
    if (g_overrides.rows[i].guestAddress == guestAddress) return &g_overrides.rows[i];
  }
  return nullptr;
}

bool OverrideArgumentsValid(uint32_t guestAddress, uint32_t width, uint32_t height,
                            const void* pixels) {
  // Address 0 is refused, and each side must lie in 1 to 1024.
  return guestAddress != 0 && pixels != nullptr && width != 0 && height != 0 && width <= 1024 &&
         height <= 1024;
}

TextureOverrideRow* AppendOverride(uint32_t guestAddress, uint32_t width, uint32_t height,
                                   const void* pixels) {
  // A full table refuses the row. Both callers search for the address first, which keeps addresses
  // unique.
  if (g_overrides.count >= kTextureOverrideRows) return nullptr;
  TextureOverrideRow& row = g_overrides.rows[g_overrides.count++];
  // Only the pixel pointer is stored; the caller's memory is read when a lookup builds the
  // texture, and again after a shutdown has released it.
  row = TextureOverrideRow{guestAddress, width, height, 1, pixels, nullptr};
  return &row;
}

}  // namespace

void nv2a_InitMmioBridge(uint8_t* guestBase, void* ramMapping) {
  RegisterFaultOwners();
  g_bridge.guestBase = guestBase;
  // RAMIN is allocated once, so a repeated call keeps the same block and its contents.
  if (g_bridge.ramin == nullptr) {
    g_bridge.ramin = static_cast<uint8_t*>(
        VirtualAlloc(nullptr, kRaminBytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
  }
  if (guestBase == nullptr || g_bridge.ramin == nullptr || ramMapping == nullptr) {
    std::printf("[NV2A] Unified-memory initialization failed!\n");
    return;
  }
  // The aperture span of the layout takes a second view of guest RAM: GPU addresses and guest
  // RAM addresses name the same bytes.
  const uint32_t ramSize = xbox_GuestRamSize();
  uint8_t* want = guestBase + kVramAperture;
  // Clears any stale error, so the code read after a failure belongs to this mapping attempt.
  SetLastError(0);
  uint8_t* alias = xbox_GuestWindowMapView(kVramAperture, ramSize, 0);
  // A view at any other address is useless, because aperture addresses are reached by adding the
  // fixed offset to the guest base.
  if (alias != want) {
    DWORD error = GetLastError();
    // Covers a view placed elsewhere without an error code, which would otherwise be reported as
    // error 0.
    if (error == 0) error = ERROR_INVALID_ADDRESS;
    std::printf("[NV2A] Failed to alias Xbox VRAM aperture at %p (error %lu)\n",
                static_cast<void*>(want), static_cast<unsigned long>(error));
    return;
  }
  g_bridge.vramAlias = alias;
  nv2a_CreateState(guestBase, ramSize, g_bridge.ramin, kRaminBytes);
  std::printf("[NV2A] MMIO hook initialized: VRAM=%p RAMIN=%p\n", static_cast<void*>(guestBase),
              static_cast<void*>(g_bridge.ramin));
}

uint8_t* nv2a_VramAlias() {
  return g_bridge.vramAlias;
}

void nv2a_TranslatorInit() {
  PgraphState& g = nv2a_Pgraph;
  // Everything not set below starts at zero, including counters, streams and a vertex shader noted
  // before init.
  std::memset(&g, 0, sizeof g);
  // Every start is at the native size; the window asks for its own size right after.
  g.internalWidth = g_pendingWidth = kNativeWidth;
  // A size stored before the start is overwritten here, so a request made earlier has to be
  // repeated.
  g.internalHeight = g_pendingHeight = kNativeHeight;
  g.inlineStride = 11;
  g.textureCoordinateBase = 9;
  g.clearColor = 0xFF000000;
  g.colorWriteMask = 0x01010101;
  g.depthFunction = 4;
  g.depthWriteEnable = 1;
  g.blendEquation = 0x8006;
  g.cullFace = 0x405;
  g.frontFace = 0x900;
  g.alphaFunction = 8;
  g.stencilFunction = 8;
  g.stencilWriteMask = 255;
  g.stencilFunctionMask = 255;
  g.stencilOpFail = g.stencilOpDepthFail = g.stencilOpPass = 1;
  // The fourth component of every immediate attribute defaults to 1, the rest to 0; attribute 3 is
  // then set to 1 throughout, matching its packed form.
  for (uint32_t i = 0; i < 16; ++i) g.immediate[i][3] = 1.0f;
  for (uint32_t c = 0; c < 4; ++c) g.immediate[3][c] = 1.0f;
  g.immediatePacked[3] = 0xFFFFFFFF;
  g.initialized = 1;
  std::printf("[PGRAPH-D3D11] Translator initialized\n");
}

bool nv2a_TranslatorInitialized() {
  return nv2a_Pgraph.initialized != 0;
}

void nv2a_MigratedPhysicalSize(const PgraphSurface& surface, uint32_t width, uint32_t height,
                               uint32_t* physicalWidth, uint32_t* physicalHeight) {
  // Scales from the 640x480 base and rounds up, in 64 bits so the product cannot wrap. A logical
  // width of 321 at 1000 gives (321000 + 639) / 640 = 502.
  uint64_t w = (uint64_t{surface.logicalWidth} * width + 639) / 640;
  uint64_t h = (uint64_t{surface.logicalHeight} * height + 479) / 480;
  // Mode 1 doubles the width only, mode 2 both sides. Doubling follows the rounding, so 502
  // becomes 1004.
  if (surface.antialias == 1 || surface.antialias == 2) w *= 2;
  if (surface.antialias == 2) h *= 2;
  *physicalWidth = static_cast<uint32_t>(w);
  *physicalHeight = static_cast<uint32_t>(h);
}

void nv2a_SetInternalResolution(uint32_t width, uint32_t height) {
  // Clamping comes before the comparisons, so a request for 320x240 counts as 640x480 and does
  // nothing if that is already the size.
  width = Clamp(width, 640, 16384);
  height = Clamp(height, 480, 16384);
  PgraphState& g = nv2a_Pgraph;
  if (g.initialized == 0) {
    if (width == g_pendingWidth && height == g_pendingHeight) return;
    g_pendingWidth = width;
    g_pendingHeight = height;
    std::printf("[PGRAPH-D3D11] internal resolution %ux%u\n", width, height);
    return;
  }
  if (width == g.internalWidth && height == g.internalHeight) return;
  PgraphSurfaces& s = nv2a_Surfaces;
  // Work still open belongs to the old targets and has to be closed before they are unbound.
  nv2a_CloseOpenBlock();
  ++s.flipCounter;
  // Remembered so that a failed migration can bind the same targets again.
  const int32_t color = s.boundColor;
  const int32_t zeta = s.boundZeta;
  nv2a_BindHostTarget(-1, -1);
  Nv2aMigrationRow rows[kColorSurfaceCount] = {};
  if (!nv2a_MigrateSurfaces(width, height, rows)) {
    // The old resolution stays with its surfaces; a later call with this size tries again.
    nv2a_BindHostTarget(color, zeta >= 0 && s.zeta[zeta].inUse != 0 ? zeta : -1);
    return;
  }
  s.boundColor = -1;
  s.boundZeta = -1;
  for (uint32_t i = 0; i < kColorSurfaceCount; ++i) {
    // No migrated texture for this row, so it keeps what it has.
    if (rows[i].texture == nullptr) continue;
    PgraphSurface& entry = s.color[i];
    nv2a_ReleaseHostObject(entry.shaderView);
    nv2a_ReleaseHostObject(entry.renderTargetView);
    nv2a_ReleaseHostObject(entry.texture);
    entry.texture = rows[i].texture;
    entry.renderTargetView = rows[i].renderTargetView;
    entry.shaderView = rows[i].shaderView;
    entry.physicalWidth = rows[i].physicalWidth;
    entry.physicalHeight = rows[i].physicalHeight;
    // The surface owns these objects now; clearing the row keeps the release after the loop from
    // dropping them too.
    rows[i] = Nv2aMigrationRow{};
  }
  nv2a_ReleaseMigrationTargets(rows);
  nv2a_ReleaseDepthCopyScratch();
  // Depth surfaces are not carried over to the new size; they are dropped.
  for (PgraphZetaSurface& entry : s.zeta) nv2a_ReleaseZetaSurface(&entry);
  ++s.frameGeneration;
  // The size changes only after the surfaces have, so a failed attempt is not mistaken for the
  // current size by the early return above.
  g.internalWidth = width;
  g.internalHeight = height;
  // Kept in step so that the getter still reports this size after shutdown.
  g_pendingWidth = width;
  g_pendingHeight = height;
  std::printf("[PGRAPH-D3D11] internal resolution %ux%u\n", width, height);
}

void nv2a_GetInternalResolution(uint32_t* width, uint32_t* height) {
  const bool running = nv2a_Pgraph.initialized != 0;
  *width = running ? nv2a_Pgraph.internalWidth : g_pendingWidth;
  *height = running ? nv2a_Pgraph.internalHeight : g_pendingHeight;
}

void nv2a_SetHazeMode(int32_t mode) {
  g_hazeMode = mode;
  // Cleared even when the mode is unchanged, so haze data from before the call no longer counts as
  // valid.
  nv2a_HazeDataValid = false;
}

int32_t nv2a_GetHazeMode() {
  return g_hazeMode;
}

void nv2a_TranslatorShutdown() {
  PgraphState& g = nv2a_Pgraph;
  if (g.initialized == 0) return;  // nothing was created
  nv2a_ReleaseDownsampleChain();
  // Drops the host textures but keeps the registrations, so overrides work again after the next
  // init without being registered anew.
  nv2a_ReleaseTextureOverrides();
  nv2a_DeleteTranslatorVertexShader();
  nv2a_ReleaseTextureCache();
  PgraphSurfaces& s = nv2a_Surfaces;
  // Targets are unbound before the surfaces behind them are released.
  nv2a_BindHostTarget(-1, -1);
  s.boundColor = s.lastDrawn = s.resolvedCandidate = s.boundZeta = -1;
  for (PgraphSurface& entry : s.color) nv2a_ReleaseColorSurface(&entry);
  for (PgraphZetaSurface& entry : s.zeta) nv2a_ReleaseZetaSurface(&entry);
  nv2a_ReleaseDepthCopyScratch();
  g.initialized = 0;
  std::printf("[PGRAPH-D3D11] Translator shut down (draws=%u, verts=%u)\n", g.counters.draws,
              g.counters.vertices);
}

int nv2a_RegisterTextureOverride(uint32_t guestAddress, uint32_t width, uint32_t height,
                                 const void* pixels) {
  if (!OverrideArgumentsValid(guestAddress, width, height, pixels)) return 0;
  // Registering the same pixels again succeeds and leaves the row as it was, including its first
  // size; different pixels for a taken address are refused.
  if (const TextureOverrideRow* row = FindOverride(guestAddress)) {
    return row->pixels == pixels ? 1 : 0;
  }
  return AppendOverride(guestAddress, width, height, pixels) != nullptr ? 1 : 0;
}

bool nv2a_RegisterTextureReplacement(uint32_t guestAddress, uint32_t width, uint32_t height,
                                     const void* pixels) {
  if (!OverrideArgumentsValid(guestAddress, width, height, pixels)) return false;
  const TextureOverrideRow* existing = FindOverride(guestAddress);
  if (existing != nullptr && existing->pixels != pixels) return false;
  if (existing == nullptr && AppendOverride(guestAddress, width, height, pixels) == nullptr) {
    return false;
  }
  uint32_t levels = 1;
  // Counts a full chain down to 1x1 from the longer side: 256x64 halves eight times, giving 9
  // levels.
  for (uint32_t side = width > height ? width : height; side > 1; side >>= 1) ++levels;
  for (uint32_t i = 0; i < g_overrides.count; ++i) {
    if (g_overrides.rows[i].guestAddress == guestAddress) g_overrides.rows[i].levels = levels;
  }
  return true;
}

const TextureOverrideTable& nv2a_GetTextureOverrides() {
  return g_overrides;
}

TextureOverrideTable& nv2a_MutableTextureOverrides() {
  return g_overrides;
}

void nv2a_ResetGameplayCapture() {
  Nv2aGameplayCapture& c = nv2a_GameplayCapture;
  c = Nv2aGameplayCapture{};
  // Set after the clear, which would otherwise wipe it.
  c.postPdaTrace = nv2a_EnvSwitch("KESTRION_TRACE_POST_PDA_RESOLVE") != nullptr;
  nv2a_ResetGameplayDrawCapture();
  std::fprintf(stderr, "[PGRAPH-GAMEPLAY-CAPTURE-RESET]\n");
  std::fflush(stderr);
}

void nv2a_NoteGuestVertexShader(uint32_t handleOrFvf) {
  nv2a_Pgraph.guestVertexShader = handleOrFvf;
}

void nv2a_SetVertexStream(uint32_t stream, uint32_t offset, uint32_t stride) {
  // There are 16 streams; a higher number is ignored rather than written past them.
  if (stream > 15) return;
  // Keeps the low 27 bits, so an aperture address such as 0xF0001000 becomes the RAM offset
  // 0x1000.
  nv2a_Pgraph.streams[stream] = PgraphVertexStream{offset & 0x7FFFFFF, stride};
  if (stream == 0 && nv2a_TracePgraphDraws()) {
    std::fprintf(stderr, "[PGRAPH-D3D11] Stream 0: offset=%08X stride=%u\n", offset & 0x7FFFFFF,
                 stride);
  }
}

void nv2a_ResetProcessTablesForTest() {
  // What an earlier case made on its own device is forgotten, never released: that device is
  // gone, and a later shutdown would release through it.
  nv2a_Pgraph.initialized = 0;
  nv2a_Pgraph.programHandle = 0;
  nv2a_Pgraph.counters = PgraphFrameCounters{};
  g_pendingWidth = 640;
  g_pendingHeight = 480;
  nv2a_Surfaces = PgraphSurfaces{};
  // Set to -1 explicitly, since index 0 would name a real row.
  nv2a_Surfaces.boundColor = nv2a_Surfaces.boundZeta = nv2a_Surfaces.lastDrawn = -1;
  nv2a_Surfaces.resolvedCandidate = nv2a_Surfaces.pendingScanout = -1;
  nv2a_DownsampleChain = Nv2aDownsampleChain{};
  nv2a_ForgetDepthCopyScratchForTest();
  g_overrides.count = 0;
  // Overwriting the rows drops their texture pointers without a release, in line with the rule
  // above.
  for (TextureOverrideRow& row : g_overrides.rows) row = TextureOverrideRow{};
  for (TextureCacheEntry& entry : nv2a_TextureCache) entry = TextureCacheEntry{};
  for (StageTextureBinding& binding : nv2a_StageBindings) binding = StageTextureBinding{};
  nv2a_TextureCacheCounters = TextureCacheStats{};
  nv2a_ForgetSwitchesForTest();
  nv2a_ResetDispatchForTest();
  nv2a_ResetKelvinTracesForTest();
  nv2a_ResetTextureFormatReportsForTest();
  nv2a_ResetFixedFunctionTracesForTest();
  nv2a_ResetVertexProgramRepairsForTest();
  nv2a_ResetDrawTracesForTest();
  nv2a_ResetFilterRowsForTest();
  nv2a_ResetShadowRestoreForTest();
  nv2a_ResetTextureRowsForTest();
  nv2a_ResetSceneRowsForTest();
  nv2a_ResetDumpsForTest();
  nv2a_ResetImageBlitTracesForTest();
  nv2a_ResetTextureContextNoteForTest();
}

bool nv2a_ServiceScanout() {
  // The pusher runs first, so the scanout check sees the state it leaves behind.
  nv2a_ResumePusher();
  return nv2a_ShowPendingScanout(false);
}

// Private state of the GPU emulation: the translator's PGRAPH state and surface caches, the
// block table, the clock and the calls between the folder's files. Only runtime/nv2a (and its
// tests) include this header.
#pragma once

#include <cstdint>

#include "runtime/nv2a/nv2a.h"

struct D3D11_SUBRESOURCE_DATA;
struct HostD3DDevice;
struct HostTexture;
struct ID3D11Device;
struct ID3D11DepthStencilView;
struct ID3D11RenderTargetView;
struct ID3D11ShaderResourceView;
struct ID3D11Texture2D;

// ---- Register blocks ----

using Nv2aBlockRead = uint64_t (*)(Nv2aState* state, uint32_t offset, uint32_t size);
using Nv2aBlockWrite = void (*)(Nv2aState* state, uint32_t offset, uint64_t value, uint32_t size);

struct Nv2aRegisterBlock {
  const char* name;  // null: the row is empty and skipped
  uint32_t offset;
  uint32_t size;
  Nv2aBlockRead read;
  Nv2aBlockWrite write;
};
inline constexpr uint32_t kNv2aBlockCount = 21;
extern const Nv2aRegisterBlock nv2a_RegisterBlocks[kNv2aBlockCount];
// The block holding an NV2A offset, or null.
const Nv2aRegisterBlock* nv2a_FindBlock(uint32_t offset);

// ---- Dispatch ----

// KESTRION_TRACE_PGRAPH, read on the first use.
bool nv2a_TracePgraphOn();
// Offers a bulk run to the installed batch handler; the words it consumed.
uint32_t nv2a_PushBulk(uint32_t method, const uint32_t* words, uint32_t count);
// Counts words the bulk path took as dispatched methods.
void nv2a_CountBulkMethods(uint32_t count);

// ---- Clock ----

int64_t nv2a_ClockFrequency();
bool nv2a_ClockCounter(int64_t* count);
uint64_t nv2a_ClockTickCount();
// value * multiplier / divisor through a 128-bit product.
uint64_t nv2a_MulDiv64(uint64_t value, uint64_t multiplier, uint64_t divisor);

// ---- Translator state ----

inline constexpr uint32_t kInlineBufferWords = 0x2C000;
inline constexpr uint32_t kElementListEntries = 0x10000;
inline constexpr uint32_t kColorSurfaceCount = 32;
inline constexpr uint32_t kZetaSurfaceCount = 16;
inline constexpr uint32_t kAttributeHistoryRows = 16384;
inline constexpr uint32_t kImmediateVertexWords = 11;

struct PgraphDmaBinding {
  uint32_t instance;
  uint32_t base;  // & 0x7FFFFFF
};

struct PgraphVertexArray {
  uint32_t offset;  // bits 0-30 of the method value
  uint32_t format;
  uint32_t dmaSelect;  // bit 31
};

struct PgraphVertexStream {
  uint32_t offset;  // 27 bits
  uint32_t stride;
};

struct PgraphConstantWrite {
  uint32_t sequence;
  uint32_t drawCount;
  uint32_t method;
  uint32_t value;
  uint32_t cursorBefore;
  uint32_t cursorAfter;
  uint32_t component;
  uint32_t loadFlag;
};

struct PgraphTextureStage {
  uint32_t offset;
  uint32_t format;
  uint32_t address;
  uint32_t control0;
  uint32_t control1;
  uint32_t filter;
  uint32_t imageRect;
  uint32_t word1B24;
  uint32_t enabled;  // bit 30 of control 0
};

// The translator's process-wide state: zeroed and given its defaults by nv2a_TranslatorInit.
struct PgraphState {
  // Draw batch.
  uint32_t beginEndOpen;
  uint32_t primitiveMode;
  uint32_t hostPrimitive;
  uint32_t inlineBuffer[kInlineBufferWords];
  uint32_t inlineWordCount;
  uint32_t inlineData;
  uint32_t inlineLayout[16];
  uint32_t inlineStride;  // words, default 11
  uint32_t drawArraysStart;
  uint32_t drawArraysCount;
  uint32_t elements[kElementListEntries];
  uint32_t elementCount;
  // Vertex streams noted from guest hooks.
  uint32_t guestVertexShader;
  PgraphVertexStream streams[16];
  PgraphVertexArray vertexArrays[16];
  PgraphDmaBinding vertexDmaA, vertexDmaB, textureDmaA, textureDmaB;
  uint32_t clearColor;  // default 0xFF000000
  uint32_t clearRectHorizontal, clearRectVertical;
  // Render state words.
  uint32_t depthTestEnable, depthFunction, depthWriteEnable;
  uint32_t blendEnable, blendSourceFactor, blendDestinationFactor, blendEquation;
  uint32_t cullEnable, cullFace, frontFace;
  uint32_t alphaTestEnable, alphaFunction, alphaReference;
  uint32_t fogEnable, fogColor;
  uint32_t stencilTestEnable, controlWord0Bit0, stencilFunction, stencilReference;
  uint32_t stencilFunctionMask, stencilWriteMask;
  uint32_t stencilOpFail, stencilOpDepthFail, stencilOpPass;
  uint32_t controlWord0, windowClipType;
  uint32_t windowClipHorizontal[8], windowClipVertical[8];
  uint32_t windowClipHorizontalWritten, windowClipVerticalWritten;
  uint32_t pointParameterEnable, pointSmooth, lineSmooth;
  uint32_t polygonOffsetPoint, polygonOffsetLine, polygonOffsetFill;
  uint32_t polygonOffsetBias, polygonOffsetScale, frontPolygonMode;
  uint32_t word310, word314, word294, word29C, word2A0;
  uint32_t pointSize;
  uint32_t pointParameters[8];
  uint32_t word9FC;
  float eyeVector[3];
  uint32_t colorWriteMask;  // default 0x01010101
  // Register-combiner words.
  uint32_t combinerFactor0[8], combinerFactor1[8];
  uint32_t combinerAlphaInputs[8], combinerAlphaOutputs[8];
  uint32_t combinerColorInputs[8], combinerColorOutputs[8];
  uint32_t combinerControl;
  uint32_t finalCombinerInputs[2], finalCombinerConstants[2];
  uint32_t textureShaderProgram, dotMapping, otherStageInput;
  uint32_t combinerWritten;
  // Immediate attributes.
  uint32_t immediatePacked[16];
  float immediate[16][4];
  uint32_t textureCoordinateBase;  // default 9
  // Vertex-program state.
  uint32_t constantCursor;
  PgraphConstantWrite constantRing[64];
  uint32_t constantSequence;
  float constants[192][4];
  uint8_t constantChanged[192];
  uint32_t programCursor, programStart, transformMode;
  uint32_t clipMin, clipMax;
  uint32_t zMinMaxControl;
  uint32_t program[136][4];
  uint32_t programHash;
  uint32_t programUnchanged;
  uint32_t viewportOffset[4], viewportScale[4];
  // Surface registers.
  uint32_t surfaceClipHorizontal, surfaceClipVertical;
  uint32_t surfaceFormat, surfacePitch;
  PgraphDmaBinding colorDma, zetaDma;
  uint32_t colorOffset, zetaOffset;
  uint32_t zetaClearValue;
  uint32_t lastClearedZetaOffset, lastClearedZetaValid;
  uint32_t drawnSinceFlip;
  // Flips.
  uint32_t flip120, flip124, flip128;
  uint32_t deferredFlip;
  PgraphTextureStage stages[4];
  uint32_t colorKey[4];
  PgraphFrameCounters counters;
  uint32_t initialized;
  // Internal resolution.
  uint32_t internalWidth, internalHeight;
  // The last eight depth-test enables with the draw count they came at (ring by count mod 8).
  uint32_t depthEnableRing[8][2];
  uint32_t depthEnableWrites;
  // One row per immediate vertex of the open primitive: the 16 attribute slots as they stood.
  uint32_t historyCount;
  float attributeHistory[16384][16][4];
};

extern PgraphState nv2a_Pgraph;
// False after a haze mode change until the draw translation has rebuilt its haze data.
extern bool nv2a_HazeDataValid;

struct PgraphSurface {
  uint32_t offset;
  uint32_t pitch;
  int32_t format;
  int32_t antialias;  // 0 none, 1 width doubled, 2 width and height doubled
  uint32_t physicalWidth, physicalHeight;
  uint32_t logicalWidth, logicalHeight;
  void* texture;  // host objects, owned
  void* renderTargetView;
  void* shaderView;
  uint32_t inUse;
  int32_t drawn;
  int32_t gpu;
  uint32_t drawGeneration;
  uint32_t createdDraw;
  uint64_t writeSerial;
  uint32_t depthAliasOffset;
  uint64_t depthAliasSerial;
  uint32_t resolveWidth, resolveHeight, resolvePitch;
};

struct PgraphZetaSurface {
  uint32_t offset;
  uint32_t pitch;
  uint32_t format;
  uint32_t antialias;
  uint32_t physicalWidth, physicalHeight, logicalWidth, logicalHeight;
  void* texture;  // host objects, owned
  void* depthStencilView;
  void* depthView;    // shader view of the depth part
  void* stencilView;  // shader view of the stencil part (may be null)
  int32_t inUse;
  int32_t uniformStencil;  // every stencil value is known to equal stencilValue
  uint8_t stencilValue;
  uint8_t stencilBits;  // OR of all stencil values the surface may hold
  uint64_t aliasSerial;
  uint64_t writeSerial;
  uint64_t downloadedSerial;
};

// The surface caches and the translator's current targets (-1: none).
struct PgraphSurfaces {
  PgraphSurface color[kColorSurfaceCount];
  PgraphZetaSurface zeta[kZetaSurfaceCount];
  int32_t boundColor, boundZeta, lastDrawn, resolvedCandidate, pendingScanout;
  uint64_t pendingSince;  // microseconds
  uint32_t drawCounter;
  uint32_t frameGeneration;
  uint32_t flipCounter;
  uint64_t writeSerial;
};
extern PgraphSurfaces nv2a_Surfaces;

// One row of a surface migration: the new objects of a colour entry (all null: unchanged).
struct Nv2aMigrationRow {
  void* texture;
  void* renderTargetView;
  void* shaderView;
  uint32_t physicalWidth;
  uint32_t physicalHeight;
};
// The physical size of a colour surface at an internal resolution.
void nv2a_MigratedPhysicalSize(const PgraphSurface& surface, uint32_t width, uint32_t height,
                               uint32_t* physicalWidth, uint32_t* physicalHeight);
// Re-creates every colour surface at the new resolution into the rows; false (rows released)
// when any step fails or there is no host device.
bool nv2a_MigrateSurfaces(uint32_t width, uint32_t height, Nv2aMigrationRow* rows);
void nv2a_ReleaseMigrationTargets(Nv2aMigrationRow* rows);
// The three intermediate render targets of the haze passes and the haze index.
struct Nv2aDownsampleChain {
  void* texture[3];
  void* renderTargetView[3];
  void* shaderView[3];
  uint32_t hazeIndex;
};
extern Nv2aDownsampleChain nv2a_DownsampleChain;
// Host device side of the translator (filled by the draw and surface translation).
bool nv2a_HostDeviceReady();
void nv2a_BindHostTarget(int32_t color, int32_t zeta);
void nv2a_ReleaseHostObject(void* object);
void nv2a_ReleaseDownsampleChain();
void nv2a_ReleaseDepthCopyScratch();
void nv2a_DeleteTranslatorVertexShader();
// Draws what the open BEGIN_END block collected. The block stays open: the callers other than
// DRAW_ARRAYS close it afterwards.
void nv2a_FlushDraw();
// Draws an open block and closes it (flips, resolution changes).
void nv2a_CloseOpenBlock();
// Draws the pending scanout to the back buffer when it is older than 50 ms (or forced).
bool nv2a_ShowPendingScanout(bool force);
// Chooses the surface that should be on screen and draws it to the back buffer; 1 when drawn.
int nv2a_PresentScanout();
// (floor((size - 1) x step / 2^20 + 0.5) + 1) / size; 1.0 for size 0.
float nv2a_PvideoStepScale(uint32_t step, uint32_t size);
// Composes the PVIDEO overlay over the picture just put on the back buffer (null: none).
int nv2a_ComposePvideoOverlay(const PgraphSurface* background);

// The gameplay capture after a write into the pending scanout surface ("clear", "immediate",
// "array"; null reads "draw").
void nv2a_CapturePostPdaPendingWrite(const char* kind);

// ---- Immediate vertices ----

// Appends one packed vertex of the current attributes and records them in the history.
void nv2a_EmitImmediateVertex();
// Screen bounds of the first `count` (1..64) history rows through c23-c27; 1 when all finite.
int nv2a_ProjectImmediateBounds(uint32_t count, float* minX, float* minY, float* maxX, float* maxY,
                                float* minW, float* maxW);

// ---- Surface caches ----

// The first in-use entry at exactly this offset, or null.
PgraphSurface* nv2a_FindColorSurface(uint32_t offset);
PgraphZetaSurface* nv2a_FindZetaSurface(uint32_t offset);
// The entry for a guest colour surface, reused or (re)created; null without a device, with a
// full cache or when creation fails.
PgraphSurface* nv2a_GetColorSurface(uint32_t offset, uint32_t pitch, int32_t format,
                                    int32_t antialias, uint32_t logicalWidth,
                                    uint32_t logicalHeight, uint32_t physicalWidth,
                                    uint32_t physicalHeight);
// The entry for the zeta surface of the surface registers; null without a device, zeta format
// or zeta offset, with a full cache or when creation fails.
PgraphZetaSurface* nv2a_GetZetaSurface(uint32_t physicalWidth, uint32_t physicalHeight,
                                       uint32_t logicalWidth, uint32_t logicalHeight);
// Releases the host objects and clears the entry (and the surface pointers naming it).
void nv2a_ReleaseColorSurface(PgraphSurface* entry);
void nv2a_ReleaseZetaSurface(PgraphZetaSurface* entry);
// Writes the zeta clear value into an all-zero guest zeta area.
void nv2a_FillZetaBacking(uint32_t width, uint32_t height, uint32_t pitch, uint32_t format);
// Index of an entry of the colour cache (-1 for null) and the entry of an index (null for -1).
int32_t nv2a_ColorIndex(const PgraphSurface* entry);
PgraphSurface* nv2a_ColorAt(int32_t index);
int32_t nv2a_ZetaIndex(const PgraphZetaSurface* entry);
PgraphZetaSurface* nv2a_ZetaAt(int32_t index);
// The next value of the translator's write serial.
uint64_t nv2a_NextWriteSerial();
// Surface binding of the 3D class: the current colour surface and, when asked, its depth.
void nv2a_BindSurfaces(bool depthWanted);
// The binding of the draws: returns the depth-copy source of the bound colour target, or null.
PgraphZetaSurface* nv2a_BindDrawSurfaces(bool depthWanted);
// The colour aliasing step of a zeta surface being bound, and the depth-copy source of a colour
// target (both from the aliasing of colour and depth; null: none).
void nv2a_AliasColorToZeta(PgraphZetaSurface* zeta);
PgraphZetaSurface* nv2a_FindDepthCopySource(PgraphSurface* colorTarget);

// ---- Depth-stencil targets ----

// A depth texture with its views for a zeta kind (surface format bits 4-7); 1 on success with
// new references in the outputs, 0 with all four null.
int nv2a_CreateDepthStencilTarget(ID3D11Device* device, uint32_t width, uint32_t height,
                                  uint32_t kind, const D3D11_SUBRESOURCE_DATA* initialData,
                                  ID3D11Texture2D** texture,
                                  ID3D11DepthStencilView** depthStencilView,
                                  ID3D11ShaderResourceView** depthView,
                                  ID3D11ShaderResourceView** stencilView);

// ---- Guest-memory blits, zeta clears and resolves ----

// Copies a screen-aligned textured quad into the colour surface in guest memory (13 floats a
// vertex, screen x and y first).
void nv2a_MirrorImmediateQuad(const float* vertices, uint32_t count);
// Writes a depth clear into the zeta buffer in guest memory.
void nv2a_ClearZetaInGuest(uint32_t flags);
// Notes a draw that sampled a larger colour surface into the smaller bound target.
void nv2a_NoteResolve(const char* kind);

// ---- Methods that start work (draws, clears, flips) ----

void nv2a_KelvinBeginEnd(uint32_t parameter);
void nv2a_KelvinIndices16(uint32_t parameter);
void nv2a_KelvinIndex32(uint32_t parameter);
void nv2a_KelvinDrawArrays(uint32_t parameter);
void nv2a_KelvinInlineArray(uint32_t parameter);
void nv2a_KelvinClear(uint32_t parameter);
void nv2a_KelvinFlipIncrement();
void nv2a_KelvinFlipStall();

// ---- Texture formats, conversion and the texture cache ----

// How the guest's texel bytes become the rows of a host level.
enum class TextureKind : uint8_t {
  kSwizzled32,
  kSwizzled16,
  kCompressed,
  kLinear32,
  kLinear32Exchange,  // bytes 0 and 2 of every texel exchanged
  kLinear16,
  kPackedYuv,
};

// One texture stage's registers decoded: where the texels lie and how they are laid out.
struct TextureLayout {
  uint32_t address;  // guest physical address of level 0
  uint32_t width, height;
  uint32_t levels;
  bool cube;
  uint8_t code;        // guest colour format code
  bool yuvUFirst;      // packed YUV: U, Y0, V, Y1 instead of Y0, U, Y1, V
  uint32_t hostFormat;  // host device texture format number
  TextureKind kind;
  uint32_t rowBytes;  // one source row of level 0 (compressed: one row of 4x4 blocks)
  uint32_t rows;
  uint32_t pitch;
  uint64_t totalBytes;  // all levels, all faces
  uint64_t faceStride;  // 0 unless a cube map
};

// False (no texture) for a disabled stage, a bad size, an unsupported code, an odd packed-YUV
// width, a non-square cube or a texture that passes the end of guest RAM.
bool nv2a_DecodeStageTexture(uint32_t stage, TextureLayout* out);
// (DMA context base + offset) & 0x7FFFFFF of a stage.
uint32_t nv2a_StageTextureAddress(uint32_t stage);
// The linear set {0x12, 0x1E, 0x24, 0x25, 0x3F}: size from the image rect, one level.
bool nv2a_IsLinearFormat(uint32_t formatByte);
// The size named by a format register and an image rect.
void nv2a_TextureSizeOf(uint32_t format, uint32_t rect, uint32_t* width, uint32_t* height);
// A stage's size: the image rect for the linear codes, else the log2 fields.
void nv2a_StageTextureSize(uint32_t stage, uint32_t* width, uint32_t* height);
uint32_t nv2a_TextureLevelCount(uint32_t format, uint32_t code, uint32_t control0);
// Morton-ordered texels into packed rows; any texel size (1, 2 and 4 take fast paths).
void nv2a_UnswizzleTexels(uint8_t* destination, const uint8_t* source, uint32_t width,
                          uint32_t height, uint32_t bytesPerTexel);
// Writes every level of a 2D texture (the six faces of a cube) from guest memory at `guest`
// (the host address of guest physical 0); false on a failed lock, allocation or level update.
bool nv2a_UploadTexture(HostTexture* texture, const TextureLayout& layout, const uint8_t* guest);
// Bytes of one host row of level `level` as the upload writes it (what the host level must
// hold per row).
uint32_t nv2a_HostRowBytes(const TextureLayout& layout, uint32_t level);
// The host texture of an override row for this address, made on first use; *matched tells
// whether a row exists (its answer is final even when it is null).
HostTexture* nv2a_LookupTextureOverride(HostD3DDevice* device, uint32_t address, bool* matched);
// Releases the host textures the override rows made (translator shutdown).
void nv2a_ReleaseTextureOverrides();
// The override table for the rows' host textures.
TextureOverrideTable& nv2a_MutableTextureOverrides();

// BT.601 studio range into blue, green, red, 255.
void nv2a_ConvertYuvPixel(int32_t y, int32_t u, int32_t v, uint8_t out[4]);
// Texel x of a packed YUV row into blue, green, red, 255.
void nv2a_ConvertYuvTexel(const uint8_t* row, uint32_t x, bool uFirst, uint8_t out[4]);
// A row of `texels` packed YUV texels into blue, green, red, 255 each.
void nv2a_ConvertYuvRow(uint8_t* out, const uint8_t* row, uint32_t texels, bool uFirst);

inline constexpr uint32_t kTextureCacheEntries = 256;
struct TextureCacheEntry {
  HostTexture* texture;  // one reference, owned; null when the entry is free
  uint32_t address;
  uint32_t format;
  uint32_t rect;
  uint32_t pitch;
  uint64_t hash;
  uint64_t stamp;
  uint32_t generation;  // frame generation at the last hashing
  uint32_t uploaded;
};
struct StageTextureBinding {
  HostTexture* texture;  // the entry's, not owned
  uint32_t address, format, rect, pitch;
  uint64_t lastHash;
  uint32_t valid;
};
struct TextureCacheStats {
  uint64_t hashes;
  uint64_t hashedBytes;
  uint64_t fastHits;
  uint64_t uploads;
  uint64_t hashMicroseconds;  // only while KESTRION_TRACE_TEXTURE_PERF is set
};
extern TextureCacheEntry nv2a_TextureCache[kTextureCacheEntries];
extern StageTextureBinding nv2a_StageBindings[4];
extern TextureCacheStats nv2a_TextureCacheCounters;

// The host texture for an enabled stage (owned by the cache), or null.
HostTexture* nv2a_PrepareStageTexture(HostD3DDevice* device, uint32_t stage);
// The 64-bit content hash of `rows` rows of `rowBytes`, `pitch` apart, from base + address.
uint64_t nv2a_HashTextureRows(const uint8_t* base, uint32_t address, uint32_t pitch,
                              uint32_t rowBytes, uint32_t rows);
// Releases every entry's texture and clears the stage bindings.
void nv2a_ReleaseTextureCache();

// ---- Depth and colour aliasing, render targets sampled as textures ----


// The guest size of a surface: anti-aliasing modes 1 and 2 double the width, mode 2 the height.
inline uint32_t nv2a_SurfaceGuestWidth(uint32_t logicalWidth, uint32_t antialias) {
  return antialias == 1 || antialias == 2 ? logicalWidth * 2 : logicalWidth;
}
inline uint32_t nv2a_SurfaceGuestHeight(uint32_t logicalHeight, uint32_t antialias) {
  return antialias == 2 ? logicalHeight * 2 : logicalHeight;
}

// The host's two packed-depth passes; tests install a table that refuses them (null restores
// the host device's own).
struct Nv2aSurfacePasses {
  uint32_t size;     // sizeof(Nv2aSurfacePasses)
  uint32_t version;  // 1
  int (*convertPackedColorToDepth)(ID3D11ShaderResourceView* source,
                                   ID3D11DepthStencilView* target, uint32_t width,
                                   uint32_t height);
  int (*convertDepthToPackedColor)(ID3D11Texture2D* sourceDepth,
                                   ID3D11ShaderResourceView* sourceDepthView,
                                   ID3D11ShaderResourceView* sourceStencilView,
                                   uint32_t sourceWidth, uint32_t sourceHeight,
                                   ID3D11DepthStencilView* targetDsv,
                                   ID3D11RenderTargetView* targetRtv, uint32_t targetWidth,
                                   uint32_t targetHeight, int32_t forceUniform,
                                   uint32_t uniformStencil, uint32_t stencilBits,
                                   int32_t keepStencil);
};
void nv2a_SetSurfacePasses(const Nv2aSurfacePasses* passes);
const Nv2aSurfacePasses& nv2a_SurfacePasses();

// A host depth word (bits 0-23 depth, 24-31 stencil) from a host colour texel (r, g, b, a) of
// packed depth, and back.
uint32_t nv2a_PackedColorToHostDepth(const uint8_t texel[4]);
void nv2a_HostDepthToPackedColor(uint32_t word, uint8_t texel[4]);
// A host depth word in the platform's memory layout of D24S8 texels (initial data and staging
// copies), and back; both found once on the host device.
uint32_t nv2a_NativeDepthWord(uint32_t hostWord);
uint32_t nv2a_HostDepthWord(uint32_t nativeWord);
// Rows of host colour texels (`colourPitch` apart) into packed host depth words, and packed
// words into packed colour rows (width x 4 bytes each).
void nv2a_PackedColorRowsToDepth(uint32_t* words, const uint8_t* colour, uint32_t colourPitch,
                                 uint32_t width, uint32_t height);
void nv2a_DepthRowsToPackedColor(uint8_t* colour, const uint32_t* words, uint32_t width,
                                 uint32_t height);

// 1 when the source's depth reached the destination (and the colour surface at its address).
int nv2a_CopyZetaThroughColor(PgraphZetaSurface* source, PgraphZetaSurface* destination);
// 1 when the host depth words (rowBytes apart) became the zeta's contents.
int nv2a_LoadZetaWords(PgraphZetaSurface* zeta, const uint32_t* words, uint32_t rowBytes);
// After every draw: which stencil values the bound 24-bit zeta may now hold.
void nv2a_TrackStencilWrites();
// Whether a host stencil operation leaves `value` unchanged under the write mask.
bool nv2a_StencilOpPreserves(uint32_t operation, uint8_t value, uint8_t reference, uint8_t mask);
// 1 when guest memory holds the zeta's host depth (or nothing had to be done); 0 on a refusal.
int nv2a_DownloadZeta(PgraphZetaSurface* zeta);
// A packed-colour shader view (one reference for the caller) of the zeta's depth at the bound
// target's size, or null.
ID3D11ShaderResourceView* nv2a_GetDepthCopyView(PgraphZetaSurface* zeta);

// The guest addresses of the depth-reading pass's target and source; release constants.
extern uint32_t nv2a_DepthSamplePassTarget;
extern uint32_t nv2a_DepthSamplePassSource;
bool nv2a_SurfaceMatchesTexture(const PgraphSurface* surface, uint32_t format, uint32_t rect,
                                uint32_t control0, uint32_t control1);
// The shader view (owned by the surface) of a host-drawn colour surface the stage may sample.
ID3D11ShaderResourceView* nv2a_SurfaceAsTexture(uint32_t address, uint32_t format,
                                                uint32_t imageRect, uint32_t control0,
                                                uint32_t control1);
// The zeta of the game's depth-reading pass, or null with the first failing check's name.
PgraphZetaSurface* nv2a_MatchDepthSamplePass(uint32_t stage, uint32_t formatByte,
                                             const char** reason);
// A sampling copy of the bound target: the view, with the copy's texture in *texture (one
// reference each for the caller), or null.
ID3D11ShaderResourceView* nv2a_CopyTargetForSampling(PgraphSurface* surface,
                                                     ID3D11Texture2D** texture);

// ---- Gameplay capture counters (reset by the hooks) ----

struct Nv2aGameplayCapture {
  uint32_t clearIndex;
  uint32_t depthClearCaptured;
  uint32_t seriesCounters[4];
  uint32_t seriesActive[4];
  uint32_t postPdaCounters[3];
  bool postPdaTrace;
};
extern Nv2aGameplayCapture nv2a_GameplayCapture;

// ---- Test seams of this folder ----

// Forgets the state of the switch gates so a test can start over (the switch cache stays).
void nv2a_ResetGatesForTest();
// Drops the GPU state so a test can create a fresh one over its own memory.
void nv2a_DestroyStateForTest();

// Private state of the GPU emulation: the translator's PGRAPH state and surface caches, the
// block table, the clock and the calls between the folder's files. Only runtime/nv2a (and its
// tests) include this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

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
inline constexpr uint32_t kAttributeHistoryRows = 16384;
inline constexpr uint32_t kColorSurfaceCount = 32;
inline constexpr uint32_t kZetaSurfaceCount = 16;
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
  uint32_t inlineLayout[16];   // byte offset of each attribute in an inline-array vertex
  uint32_t inlineStride;       // words of a packed immediate vertex, default 11
  uint32_t inlineArrayStride;  // bytes of an inline-array vertex (0: nothing to draw)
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
  uint32_t backPolygonMode;  // 0x390: 0x1B00 point, 0x1B01 line, 0x1B02 fill
  // Draws skipped whole because culling takes front and back faces, and their triangles.
  uint32_t culledDraws, culledTriangles;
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
  uint32_t programHash;       // FNV-1a of the program programHandle was made from
  uint32_t programUnchanged;  // cleared by every change of program memory or start slot
  uint32_t programHandle;     // host vertex-shader handle, 0 when none
  uint32_t programExtractedHash, programInstructionCount;  // valid while programUnchanged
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
// The host primitive a BEGIN_END mode draws as.
uint32_t nv2a_HostPrimitiveOfMode(uint32_t mode);
void nv2a_KelvinFlipIncrement();
void nv2a_KelvinFlipStall();

// ---- Draws ----

struct HostD3DDevice;
struct HostTexture;
struct ID3D11ShaderResourceView;
struct ID3D11Texture2D;

// Draws the pending array run, the element list or the inline array from memory.
void nv2a_DrawVertexData();

// The host vertices of n guest vertices of a primitive mode: quads (8) become two triangles
// each and a line loop (3) gets its first vertex again at the end; others are drawn as they are.
inline uint32_t nv2a_ExpandedVertexCount(uint32_t mode, uint32_t n) {
  if (mode == 8) return 6 * (n / 4);
  if (mode == 3) return n + 1;
  return n;
}
// The guest vertex that host vertex j of the expansion above repeats.
inline uint32_t nv2a_ExpandedSourceVertex(uint32_t mode, uint32_t j, uint32_t n) {
  if (mode == 8) {
    static constexpr uint32_t kQuadCorners[6] = {0, 1, 2, 0, 2, 3};
    return 4 * (j / 6) + kQuadCorners[j % 6];
  }
  if (mode == 3 && j == n) return 0;
  return j;
}

enum class Nv2aDrawKind { kImmediate, kArray };
// "immediate" or "array", the kind's name in traces and capture hooks.
const char* nv2a_DrawKindName(Nv2aDrawKind kind);

// A stage's texture address: (offset + the DMA base its format selects) & 0x7FFFFFF.
uint32_t nv2a_StageTextureAddress(const PgraphState& g, uint32_t stage);
// True when culling takes both faces and the primitive has triangles: the draw is skipped and
// counted (culledDraws, culledTriangles) and traced with KESTRION_TRACE_PGRAPH_DRAWS.
bool nv2a_CullsEveryTriangle(uint32_t hostPrimitive, uint32_t primitives);
// A stage's width and height: the image rectangle for linear formats, else the log2 fields.
void nv2a_StageTextureSize(const PgraphTextureStage& stage, uint32_t* width, uint32_t* height);

// How one stage samples for one draw, and what the draw releases afterwards.
struct Nv2aStageBinding {
  ID3D11ShaderResourceView* view;  // bound through the stage's shader slot
  bool releaseView;                // a depth view or a target copy: released after the draw
  ID3D11Texture2D* copyTexture;    // the target copy's texture, released after the draw
  HostTexture* texture;            // an uploaded texture bound through SetTexture
  PgraphSurface* entry;            // the colour-cache entry at the texture address
};
struct Nv2aDrawBinding {
  Nv2aDrawKind kind;
  uint32_t depthEnable;            // the guest depth test, possibly raised by repairs
  PgraphZetaSurface* depthSource;  // the bound colour surface's depth-copy source
  Nv2aStageBinding stages[4];
  uint32_t vertexShader;   // program handle or the fixed-function code
  uint32_t programHandle;  // 0 for the fixed-function code
};
// Binds the draw's targets (zeta when depth or stencil is tested) and keeps the depth-copy source.
void nv2a_BindDrawTargets(Nv2aDrawBinding* draw);
// Depth, lighting, cull and blend states, with the fixed-function states in the kind's order.
void nv2a_ApplyDrawStates(HostD3DDevice* device, Nv2aDrawBinding* draw, bool skyDraw);
// The four texture stages in order, then the combiner program or fixed-function stage 0.
void nv2a_ApplyDrawStages(HostD3DDevice* device, Nv2aDrawBinding* draw, bool skyDraw);
// After the draw: per-stage views released, target and zeta marked drawn, stencil tracked.
void nv2a_FinishDraw(Nv2aDrawBinding* draw);
// Unbinds and releases the views and copies a draw made for its stages.
void nv2a_ReleaseStageBindings(Nv2aStageBinding (&stages)[4]);
// Whether a stage's view of converted depth swaps red and blue (the texture-scale flag): a view
// in the guest's packed-depth byte order read as a 0x12 colour texture.
uint32_t nv2a_ConvertedDepthSwap(Nv2aDrawKind kind, bool viewChosen, bool fromDepthPass,
                                 const PgraphSurface* entry, uint32_t formatByte);

// Draw-time fixed-function state: fourteen render states, the window clip, line smoothing,
// depth clipping and the polygon offset.
void nv2a_ApplyDrawRenderStates(HostD3DDevice* device);
void nv2a_ApplyWindowClip();
void nv2a_ApplyPolygonOffset();
// The six filter states of a stage (16-21); `linear` for the non-swizzled formats.
void nv2a_ApplyTextureFilter(HostD3DDevice* device, uint32_t stage, uint32_t filter,
                             uint32_t control0, bool linear);
// Forgets the trace counters of the fixed-function state (tests).
void nv2a_ResetFixedFunctionTracesForTest();

// The host vertex-shader handle of the guest's vertex program for vertex data at `base` with
// `stride` bytes a vertex; 0 when not in program mode or the program cannot be registered.
uint32_t nv2a_UpdateVertexProgram(uint32_t base, uint32_t stride);
// Every attribute as four floats at 16 x i (the immediate draw's 256-byte vertices) for the
// next nv2a_UpdateVertexProgram.
void nv2a_SetVertexProgramAllFloat4(bool on);
// The host input format (DXGI number) of an attribute format register; 0 for no array.
uint32_t nv2a_AttributeFormat(uint32_t formatRegister);
// The enabled vertex arrays of a program draw packed into one host stream: each array is read
// at its own address and stride (stride 0: one value for every vertex) and lands at `offset` of
// a packed vertex of `stride` bytes.
struct Nv2aPackedArray {
  uint32_t attribute;
  uint32_t address;     // guest address of vertex 0's element
  uint32_t stride;      // guest bytes between vertices (0: the same element for all)
  uint32_t guestBytes;  // bytes of one element in guest memory
  uint32_t hostBytes;   // bytes the host format reads (the rest of guestBytes is zero)
  uint32_t offset;      // in the packed vertex
};
struct Nv2aPackedArrays {
  uint32_t count;
  uint32_t stride;
  Nv2aPackedArray arrays[16];
};
// The layout the next nv2a_UpdateVertexProgram gives the host (null: the arrays that lie in
// the interleaved vertex at base and stride).
void nv2a_SetVertexProgramPackedArrays(const Nv2aPackedArrays* arrays);
// Set when the vehicle-body repair acted with KESTRION_CAPTURE_HUMVEE_REPAIR_PATH given; the
// draw captures take it.
extern bool nv2a_VehicleRepairCaptureArmed;
// Forgets the saved words and the report of the vehicle-body repair (tests).
void nv2a_ResetVertexProgramRepairsForTest();

// ---- Draw repairs (call points of the state translation) ----

// Immediate draw, after the target binding: whether a native-resolution haze pass takes this
// draw; its view is then bound on the stages it names.
void nv2a_BeginHazePass();
ID3D11ShaderResourceView* nv2a_HazeStageView(uint32_t stage);
void nv2a_EndHazePass();
// Array draw: the depth enable after the shadow-quad restore and the forced depth base.
uint32_t nv2a_RepairArrayDepthEnable(uint32_t depthEnable, uint32_t vertexBase,
                                     uint32_t vertexCount);
// After the depth states: the debug switches that take depth away.
void nv2a_DebugDepthStates(HostD3DDevice* device, Nv2aDrawKind kind, bool skyDraw);
// Whether culling is switched off for debugging.
bool nv2a_DebugNoCull();
// After the window clip of a sky draw.
void nv2a_DebugSkyScissor(bool skyDraw);
// Whether a stage's shader view is dropped (the sky's stage 1 from guest memory).
bool nv2a_DebugDropStageView(uint32_t stage, bool skyDraw);
// The array draw's stage-0 colour operation (4 modulate unless a debug switch says otherwise)
// and whether the switch also keeps the combiner program away.
uint32_t nv2a_DebugStage0ColorOperation();
bool nv2a_DebugBlocksCombiner();
// Whether a depth write may advance the zeta's write serial.
bool nv2a_DebugZetaSerialAdvances();
// The immediate draw's combiner pass flags (word 393).
uint32_t nv2a_FlareGridPassFlags();

// ---- Draw diagnostics (call points of the traces and captures) ----

struct Nv2aDrawTrace {
  Nv2aDrawKind kind;
  uint32_t guestVertices;  // n
  uint32_t first;
  uint32_t base;
  const void* guestData;
  uint32_t guestStride;
  const void* hostVertices;
  uint32_t hostStride;
  uint32_t hostVertexCount;
  uint32_t primitiveCount;
  uint32_t hostPrimitive;
  uint32_t programHandle;
  uint32_t vertexShader;  // the program handle or the fixed-function code
  uint32_t depthEnable;   // the draw's depth enable after the repairs
  bool indexed;
  bool textured;
};
// Before the draw (after its states), after the draw's captures point, and after its counters.
void nv2a_TraceDrawBefore(const Nv2aDrawTrace& trace);
void nv2a_CaptureDrawAfter(const Nv2aDrawTrace& trace);
void nv2a_TraceDrawAfter(const Nv2aDrawTrace& trace);
// The switch table's rows by family, each before the draw (after the fixed diagnostic calls) and
// after it (after the gameplay capture's after-draw picture).
void nv2a_TraceFilterRowsBefore(const Nv2aDrawTrace& trace);
void nv2a_TraceFilterRowsAfter(const Nv2aDrawTrace& trace);
void nv2a_TraceSceneRowsBefore(const Nv2aDrawTrace& trace);
void nv2a_TraceSceneRowsAfter(const Nv2aDrawTrace& trace);
void nv2a_CaptureRowsBefore(const Nv2aDrawTrace& trace);
void nv2a_CaptureRowsAfter(const Nv2aDrawTrace& trace);
// The host-depth record: which guest zeta the host depth buffer now stands for (draws with depth
// on and depth clears).
void nv2a_RecordHostDepth();
// Forgets the host-depth record and the satellite pass of the draw under way (tests).
void nv2a_ResetDrawTracesForTest();

// ---- Diagnostics: the window and filter rows ----

// Whether a draw number lies in the window of `count` draws from `first` (from draw 1 when first
// is 0), with its place in the window.
bool nv2a_DrawInWindow(uint32_t draw, uint64_t first, uint64_t count, uint32_t* relative);
// Whether an immediate draw's packed vertices span at least 90 % of a width x height target.
bool nv2a_VerticesCoverTarget(const Nv2aDrawTrace& trace, uint32_t width, uint32_t height);
// Forgets the rows' sample counters and one-shot flags (the switches stay read).
void nv2a_ResetFilterRowsForTest();
// The program-state lines of the vertex-program update for a draw the vertex-state filters
// select (capped), with the constants as they were handed to the device.
void nv2a_TraceVertexProgramState(uint32_t base, const float (*constants)[4]);

// ---- Video overlay ----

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

// ---- Image blit (class 0x9F) ----

// A guest rectangle of a surface (logical size W x H) in host pixels of its PW x PH texture;
// false when the rectangle is empty or leaves the surface.
struct Nv2aRect {
  uint32_t left, top, right, bottom;
};
bool nv2a_SurfaceRect(uint32_t x, uint32_t y, uint32_t width, uint32_t height,
                      uint32_t logicalWidth, uint32_t logicalHeight, uint32_t physicalWidth,
                      uint32_t physicalHeight, Nv2aRect* out);
// What the blit state asks for, decided before anything is copied.
struct Nv2aBlitPlan {
  uint32_t sourceAddress, destinationAddress;  // guest offsets in VRAM
  PgraphSurface* source;
  PgraphSurface* destination;
  Nv2aRect sourceRect, destinationRect;
};
// The checks of a blit in their order, with the surface lookup between them: null when the copy
// can go on (the plan filled), else the reason of the trace line.
const char* nv2a_PlanImageBlit(const Nv2aState* state, Nv2aBlitPlan* plan);

// ---- Draw repairs ----

// What a haze pass needs to know of an immediate draw.
struct Nv2aHazeFacts {
  uint32_t primitiveVertices;  // immediate vertices of the primitive
  uint32_t historyRows;
  float x0, y0, x2, y2;          // attribute 0 of history rows 0 and 2
  const PgraphSurface* source;   // the colour surface at stage 0's texture address (stage 0 on)
  const PgraphSurface* target;   // the bound colour surface
  bool depthTest, blend;
  bool stageEnabled[4];
  uint32_t stageAddress[3];
  uint32_t blendSource, blendDestination;
};
enum class Nv2aHazePass { kOrdinary, kBlur, kComposite };
struct Nv2aHazePlan {
  Nv2aHazePass pass;
  uint32_t source;       // the intermediate sampled
  uint32_t destination;  // a blur pass's intermediate
};
// The pass an immediate draw is under HazeMode 1 and which intermediates it uses.
Nv2aHazePlan nv2a_PlanHazePass(const Nv2aHazeFacts& facts, int32_t hazeMode);
// Makes the intermediates, scales a fresh source into intermediate 0 and binds a blur pass's
// target; false (the draw ordinary) on any failure. The haze view goes to *view.
bool nv2a_BeginHazeDraw(const Nv2aHazePlan& plan, const PgraphSurface& source,
                        ID3D11ShaderResourceView** view);
// After a blur pass: the result scaled into the game's surface, its target bound back and the
// chain's record moved on.
void nv2a_EndHazeBlur(const Nv2aHazePlan& plan, const PgraphSurface& target,
                      ID3D11DepthStencilView* zeta);

// What the shadow-quad restore and the forced depth base know of a vertex-array draw.
struct Nv2aArrayDepthFacts {
  uint32_t primitiveMode, vertexCount, vertexBase;
  uint32_t colorAddress;  // the colour surface's offset plus its DMA base
  bool depthTest, stencilTest, blend, depthWrite;
  uint32_t blendSource, blendDestination, depthFunction;
};
// The depth enable of a vertex-array draw after both repairs.
uint32_t nv2a_RepairedArrayDepth(const Nv2aArrayDepthFacts& facts, uint32_t depthEnable);
// Whether the shadow quad's depth restore is waiting for its strip (diagnostics).
bool nv2a_ShadowRestoreOpen();
// Forgets the shadow quad (tests).
void nv2a_ResetShadowRestoreForTest();

// What the flare-grid pass flags know of an immediate draw with a combiner program.
struct Nv2aFlareFacts {
  const PgraphSurface* source;  // as for the haze passes
  const PgraphSurface* target;
  bool linearStage0;
  uint32_t transformMode, programStart, packedVertices, historyRows;
  bool depthTest, blend;
  uint32_t colorMask, blendSource, blendDestination;
};
// Word 393 of the combiner program; sets the flare-grid ratio when it is not 0.
uint32_t nv2a_FlareGridFlags(const Nv2aFlareFacts& facts);

// The draw pair's debug switches.
struct Nv2aDebugSwitches {
  bool noDepth, noCull, skyNoDepth, skyNoScissor, skyStage1Vram, textureOnly, diffuseOnly;
};
Nv2aDebugSwitches nv2a_DebugSwitches();
// A sky dome draw: a vertex-array draw of exactly 528 vertices.
bool nv2a_IsSkyDraw(uint32_t vertexCount);
// The array draw's stage-0 colour operation: 2 texture only, 3 diffuse only, else 4 modulate.
uint32_t nv2a_DebugStage0Operation(const Nv2aDebugSwitches& switches);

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
  uint64_t unsupportedFormats;  // stage requests refused for a code outside the format table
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
// The host texture of the transient depth copy the view above reads (null before the first copy).
void* nv2a_DepthCopyScratchTexture();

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
  uint32_t postPdaCounters[3];  // flip, present and pending-scanout lines
  bool postPdaTrace;
  uint32_t postPdaResolves;      // resolve lines (and their capture pairs)
  bool postPdaScanoutCaptured;   // the first shown pending scanout was captured
};
extern Nv2aGameplayCapture nv2a_GameplayCapture;

// ---- Diagnostics: resolves, presents and pending scanouts ----

// The switch for the present lines: read once, on only when non-empty and not starting with "0".
bool nv2a_TracePgraphPresent();
// The flip's view of its candidates before it chooses: the CRTC start and the surface it names
// (after a debug replacement), the colour target, and whether the named surface is forced.
void nv2a_TracePresentChoice(uint32_t start, const PgraphSurface* scan, const PgraphSurface* color,
                             bool forced);
// A resolve of source into target was recorded (kind "array", "immediate", or null).
void nv2a_TraceResolve(const char* kind, const PgraphSurface& source, const PgraphSurface& target);
// The pending scanout is about to be drawn to the back buffer (force: the flip stall's road).
void nv2a_TracePendingScanout(const PgraphSurface& pending, bool force);
// The pending scanout is on the back buffer with its overlay: the captures that ask for it.
void nv2a_CapturePendingScanout();

// ---- Diagnostics: switch rows, gate files, bounded capture names ----

enum class Nv2aSwitchFamily : uint8_t {
  kDrawCounting,
  kWindowsAndFilters,
  kRecognisedScenes,
  kCapturesAndDumps,
};
inline constexpr uint8_t kSwitchImmediate = 1;
inline constexpr uint8_t kSwitchArray = 2;
inline constexpr uint8_t kSwitchBoth = 3;
// One switch of the draw pair's traces and captures; the name is the key of the switch cache.
struct Nv2aDrawSwitch {
  const char* name;
  Nv2aSwitchFamily family;
  uint8_t draws;  // kSwitchImmediate, kSwitchArray or both
};
inline constexpr uint32_t kDrawSwitchCount = 70;
extern const Nv2aDrawSwitch nv2a_DrawSwitches[kDrawSwitchCount];
// The row of a switch name (compared as text), or null.
const Nv2aDrawSwitch* nv2a_FindDrawSwitch(const char* name);
// The row's value through the switch cache: read once per process, null when unset.
const char* nv2a_DrawSwitchValue(const Nv2aDrawSwitch& row);
// True when any switch of the family is set.
bool nv2a_DrawSwitchFamilyOn(Nv2aSwitchFamily family);

// Looks a file up: true when it exists and is not a directory, with its last-write time.
using Nv2aFileProbe = bool (*)(const char* path, uint64_t* lastWrite);
// Installs the look-up the gate files use; null restores the host file system.
void nv2a_SetFileProbe(Nv2aFileProbe probe);
bool nv2a_ProbeFile(const char* path, uint64_t* lastWrite);
// A family behind a gate-file switch: open while the switch is unset, else while its file exists.
// Looked at on every call, so a file created later opens the family without a restart.
bool nv2a_GateFileOpen(const char* gateSwitch);

// Builds a capture file name into out; a name that does not fit skips the capture with one
// "[PGRAPH-CAPTURE-SKIPPED]" line naming `what`, leaves out empty and returns false.
bool nv2a_FormatCapturePath(char* out, size_t size, const char* what, const char* format, ...);

const Nv2aCaptureSinks& nv2a_GetCaptureSinks();
// A host texture to a BMP file through the sinks; skipped without a texture, path or sink.
void nv2a_CaptureTextureBmp(void* texture, const char* path);
// Copies a surface onto the back buffer through the blit sink, the bound targets and viewports
// kept as they were; false when there is no copy.
bool nv2a_BlitSurfaceToBackBuffer(const PgraphSurface& surface);
// Copies a surface onto the back buffer, then writes the back buffer to path, or with no path
// shows it through the capturing present. False when the copy failed (nothing captured).
bool nv2a_ShowSurfaceThroughBackBuffer(const PgraphSurface& surface, const char* path);
// Presents the back buffer as a frame (nothing without a present sink).
void nv2a_PresentThroughSinks();
// A switch's presence, and its value as a number (any radix; the fallback when unset or empty).
bool nv2a_SwitchSet(const char* name);
uint64_t nv2a_SwitchNumber(const char* name, uint64_t fallback, int radix = 10);
// The colour target's guest address: the colour offset plus its DMA base, 27 bits.
uint32_t nv2a_ColorTargetAddress();

// ---- Diagnostics: dump writers ----

// Guest RAM the dumps and scans may read: [0, size) from base.
struct Nv2aGuestRam {
  const uint8_t* base;
  uint64_t size;
};
// The mapped guest RAM, or the test's installed span.
Nv2aGuestRam nv2a_DiagGuestRam();
void nv2a_SetDiagGuestRam(const Nv2aGuestRam* ram);  // null: the mapped guest RAM
// True when rows of rowBytes at address + r x pitch all lie inside guest RAM.
bool nv2a_GuestRowsInside(uint64_t ramSize, uint32_t address, uint32_t pitch, uint32_t rowBytes,
                          uint32_t rows);
// Block-compressed texture to "%s-%08X.dds"; false when skipped (switches, range, list, file).
bool nv2a_DumpTextureDds(const uint8_t* guestBase, uint32_t address, uint32_t width,
                         uint32_t height, uint32_t pitch, uint32_t rowBytes, uint32_t rows,
                         uint32_t code);
// 32-bit linear texture to "%s-%08X.tga".
bool nv2a_DumpTextureTga(const uint8_t* guestBase, uint32_t address, uint32_t width,
                         uint32_t height, uint32_t pitch);
struct Nv2aLockedLevel {
  uint32_t pitch;
  const void* bits;
};
// A converted level to "%s-%04u.tga".
bool nv2a_DumpImageTga(const char* prefix, const Nv2aLockedLevel& level, uint32_t width,
                       uint32_t height, uint32_t index);
// A swizzled 32-bit texture's converted level 0 to "%s-%04u.tga" (numbered by dump), under the
// texture dump switches with a list of 16 addresses of its own.
bool nv2a_DumpConvertedTexture(uint32_t address, const Nv2aLockedLevel& level, uint32_t width,
                               uint32_t height);
// Counts a texture hash or fast hit; prints the once-a-second figures.
void nv2a_ReportTexturePerf(uint64_t bytes, uint64_t ticks, bool fastHit);
// The texture rows of a stage's request, before the cache is asked: the packed-YUV trace and
// picture dumps when level 0's bytes changed, and the stage-2 byte maxima of 16-bit textures.
// Reads only level 0 inside [guest, guest + guestSize).
void nv2a_TraceStageTexture(uint32_t stage, const TextureLayout& layout, const uint8_t* guest,
                            uint64_t guestSize);
// The upload's dumps of a texture whose upload just succeeded: block-compressed as DDS, code 0x12
// as TGA, both read from guest memory.
void nv2a_DumpGuestTexture(const TextureLayout& layout, const uint8_t* guest);
// The texture trace's creation and cube-upload lines.
void nv2a_TraceTextureCreated(uint32_t stage, const TextureLayout& layout);
void nv2a_TraceCubeUpload(uint32_t stage, const TextureLayout& layout, bool uploaded);
// Forgets the YUV rows' per-stage hashes, caps and file numbers (the switches stay read).
void nv2a_ResetTextureRowsForTest();

// A CPU-readable copy of a host texture's top level.
struct Nv2aTexelImage {
  uint32_t width, height;
  uint32_t dxgiFormat;
  uint32_t rowPitch;
  const uint8_t* bits;
};
// Writes the ".raw" and ".raw.txt" files of a raw dump; complete = every row and close succeeded.
bool nv2a_WriteRawDump(const char* prefix, const Nv2aTexelImage& image, const char* label,
                       uint32_t index);
// Raw texel dump of a host texture (ID3D11Texture2D) through a staging copy.
void nv2a_DumpTextureRaw(void* texture, const char* label, uint32_t index);
// The prefix raw dumps use: the satellite prefix, else the gameplay prefix in the modes that
// dump; null when neither applies.
const char* nv2a_RawDumpPrefix();
// Maps a staging copy of a texture, calls use(image) and releases it: 0, or the HRESULT of the
// failed step (created tells whether the staging copy was made).
long nv2a_ReadHostTexture(void* texture, void (*use)(const Nv2aTexelImage& image, void* context),
                          void* context, bool* created);

// ---- Diagnostics: per-draw traces ----

void nv2a_TraceDrawState();
// The draw pair's per-draw traces, each with (kind, guest vertex count).
void nv2a_TraceLineDraw(const char* kind, uint32_t vertexCount);
void nv2a_TracePointDraw(const char* kind, uint32_t vertexCount);
void nv2a_TraceTextureEdges(const char* kind, uint32_t vertexCount);
// One scan of guest RAM for the sky dome's vertices (once per process behind its switch).
void nv2a_ScanSkyVertices();
// The scan itself over a RAM span; the number of matches.
uint32_t nv2a_ScanSkyVerticesIn(const Nv2aGuestRam& ram);

// ---- Diagnostics: gameplay draw captures ----

inline constexpr uint32_t kMainColorBuffer = 0x339C000;  // the game's main colour buffer
inline constexpr uint32_t kCapturePathLength = 260;

struct Nv2aGameplayDrawCapture {
  uint32_t captureIndex;
  uint32_t clearNumber;
  bool active;  // between the counted clear of the chosen frame and the next
  bool oneShot;
  bool afterRequest;
  uint32_t afterIndex;
  char afterPath[kCapturePathLength];
  uint32_t shadowOrdinal;
  uint32_t shaderOrdinal;
  uint8_t shapeSeen[1024];
  int32_t drawGateRequired;  // -1 not read yet
  bool drawGateOpened;
  uint32_t postPdaWrites;
  bool clearCounted;  // the clear under way was counted (its after-phase capture may follow)
};
extern Nv2aGameplayDrawCapture nv2a_GameplayDraws;

bool nv2a_DrawCaptureGateOpen();
bool nv2a_ArrayCaptureGateOpen();
bool nv2a_GameplayCaptureTargetMatches();
// The draw pair's call before the host draw (kind "immediate" or "array").
void nv2a_CaptureGameplayDraw(const char* kind, uint32_t vertexCount, uint32_t vertexBase,
                              const void* vertexData, uint32_t stride, bool combinerChanged);
// The clear method's counted clear: a new frame for the gameplay captures; arms the draw captures
// and the array series at their chosen frames (or at the first depth clear, bit 0 of parameter).
void nv2a_CountGameplayClear(uint32_t parameter = 0);
// The clear method's call once the surfaces are bound, before the clear: counts the clear when a
// gameplay capture switch is set and the draw gate and target filter pass, and takes the
// clear-prefix capture of phase "before".
void nv2a_NoteGameplayClear(uint32_t parameter);
// The clear method's call after the clear: the clear-prefix capture of phase "after".
void nv2a_FinishGameplayClear(uint32_t parameter);
// After the draw: carries out the after-draw request, if any.
void nv2a_FinishGameplayDraw(const char* kind);
void nv2a_PrintDrawStateSummary(FILE* stream);
// The part the gameplay reset clears: clear number, capture index, active and after-draw flags,
// the post-PDA write count.
void nv2a_ResetGameplayDrawCapture();
void nv2a_TraceDepthBuffer(uint32_t index);
// The game's programs the gameplay traces pick (program hashes; 0 recognises nothing).
struct Nv2aGameplayPrograms {
  uint32_t skinnedCharacter;
  uint32_t vehicleBody;
  uint32_t vehicleWheel;
};
extern Nv2aGameplayPrograms nv2a_GameplayPrograms;
// Writes the generated pixel-shader text of the current combiner registers into buffer; its
// length, or -1 when it does not fit in size bytes (with its terminating zero).
int nv2a_CombinerHlslText(char* buffer, size_t size);

// ---- Diagnostics: capture and dump rows of the array draws ----

// P (vertex count x stride bytes of the vertex data, skipped without data), P".constants.bin"
// (the 192 vertex-program constants) and P".program.bin" (the 136 program slots); a file that
// cannot be written is skipped.
void nv2a_WriteDrawDumpFiles(const char* base, const void* vertexData, uint32_t vertexCount,
                             uint32_t stride);

// ---- Diagnostics: satellite-pass and flare captures ----

// The game's satellite passes by role (program hashes; 0 recognises nothing).
struct Nv2aSatellitePrograms {
  uint32_t opening;
  uint32_t target;
  uint32_t arming;
};
extern Nv2aSatellitePrograms nv2a_SatellitePrograms;
inline constexpr uint32_t kSatelliteDepthTarget = 0x2980000;
inline constexpr uint32_t kSatelliteDepthSource = 0x1E34000;

struct Nv2aSatelliteCapture {
  uint32_t epoch;
  bool gateSeen;
  uint64_t gateWriteTime;
  uint32_t passCount;
  uint32_t passEpoch;
  uint32_t epochPasses;
  uint32_t state;  // 0 idle, 1 target pass seen, 2 final captures armed
  bool stateStarted;
  uint32_t target;
  uint32_t finalOrdinal;
  uint32_t finalCaptures;
  bool preArmed;
  uint32_t depthEpoch;
  uint32_t depthLines;
  uint32_t transientDraw;  // draw number + 1 of the transient depth copy, 0 none
  bool transientPrepared;
};
extern Nv2aSatelliteCapture nv2a_Satellite;

// True while the capture gate is open (it opens a new epoch when its gate file changes).
bool nv2a_PollSatelliteGate();
// The gate's epoch, from 1 once it opened.
uint32_t nv2a_SatelliteGateEpoch();
int32_t nv2a_BeginSatellitePassCapture();
// After the immediate draw of a pass with an index of 0 or more: the post captures and the
// state changes the pass's program makes.
void nv2a_FinishSatellitePass(int32_t index);
void nv2a_WriteSatellitePassState(uint32_t index);
void nv2a_CaptureSatellitePreTarget(const char* kind);
void nv2a_TraceSatelliteDraw(const char* kind, uint32_t first, uint32_t count, uint32_t base,
                             uint32_t stride, const void* data, uint32_t dataStride,
                             uint32_t dataCount);
void nv2a_CaptureSampledTexture(uint32_t index, uint32_t stage);
// A stage's depth-sampling decision of the immediate draw; only stage 0 reports.
void nv2a_TraceSatelliteDepthDecision(uint32_t stage, uint32_t formatByte, const char* reason,
                                      const PgraphZetaSurface* surface, bool prepared);
// What a flare composite samples: slot 0's texture, the palette of a dot-product stage 2.
struct Nv2aFlareProgram {
  uint32_t stage2TextureMode;
};
void nv2a_CaptureFlareSampleSource(const char* prefix, uint32_t number,
                                   const Nv2aFlareProgram* program);

// ---- Diagnostics: recognised-scene rows ----

// The scene depth under a flare probe: the 24-bit depths of the rectangle's texels (clipped to
// the image, right and bottom exclusive), and how many pass a less-or-equal test of the probe.
struct Nv2aProbeDepthSummary {
  uint32_t minDepth, maxDepth;
  uint32_t lequal;  // texels whose depth is at least the probe's
  uint32_t texels;
};
// Over a CPU copy of a D24S8 depth texture; one "x,y,scene_depth,probe_depth" row a texel to csv
// (null: none).
Nv2aProbeDepthSummary nv2a_ProbeDepthOver(const Nv2aTexelImage& image, const int32_t rect[4],
                                          double probeDepth, FILE* csv);
// Forgets the rows' caps and the capture a draw left pending (tests).
void nv2a_ResetSceneRowsForTest();

// Forgets the texture dumps' lists and the hashing figures (tests).
void nv2a_ResetDumpsForTest();

// ---- Test seams of this folder ----

// Forgets the state of the switch gates so a test can start over (the switch cache stays).
void nv2a_ResetGatesForTest();
// Forgets the dispatch statistics, the trace line counts and the trace switch read.
void nv2a_ResetDispatchForTest();
// Forgets the 3D class's trace line counts and one-shot captures.
void nv2a_ResetKelvinTracesForTest();
// Forgets the depth-copy scratch target without releasing it.
void nv2a_ForgetDepthCopyScratchForTest();
// Forgets how many blits were traced.
void nv2a_ResetImageBlitTracesForTest();
// Forgets that a texture context field of 0 or 3 (or differing polygon modes) was noted.
void nv2a_ResetTextureContextNoteForTest();
// Forgets which unsupported texture codes were already reported.
void nv2a_ResetTextureFormatReportsForTest();
// Forgets every switch read so far (and the gates), so the next read sees the environment.
void nv2a_ForgetSwitchesForTest();
// Gives the process-wide tables a fresh process has: the override rows, the texture cache and
// stage bindings, the surfaces (forgotten, not released: their device may be gone), the frame
// counters, the internal resolution of 640 x 480, the switch cache, the one-shot reports and
// the trace counters. Each case of a test program starts with it.
void nv2a_ResetProcessTablesForTest();
// Drops the GPU state so a test can create a fresh one over its own memory.
void nv2a_DestroyStateForTest();

// NV2A graphics emulation: the trapped GPU register window, the register blocks and GPU state,
// the PFIFO pusher with RAMHT and method dispatch, and the translator's lifecycle, switches and
// records. This is the folder's contract with the others.
#pragma once

#include <cstddef>
#include <cstdint>

struct _CONTEXT;

// ---- The GPU state ----

// One 16-byte DMA object of RAMIN, decoded.
struct Nv2aDmaObject {
  uint32_t objectClass;  // word 0 bits 0-11
  uint32_t target;       // word 0 bits 16-17
  uint64_t base;         // (word 0 >> 20) | (word 2 & 0xFFFFF000)
  uint32_t limit;        // word 1
  bool valid;            // false when the object does not lie inside RAMIN (all fields 0)
};

// The single emulated GPU. Created once by nv2a_CreateState, never freed; main thread only.
struct Nv2aState {
  uint32_t pciIdentity;          // 0x02A010DE
  uint32_t pbusWord804;          // stored word of PBUS 0x804
  uint32_t pciClassRevision;     // 0x030000A1
  const uint64_t* vramSizeCopy;  // every range check reads the VRAM size through this
  uint64_t vramSize;
  uint8_t* vramBase;
  uint64_t raminSize;
  uint8_t* raminBase;
  uint32_t pmcInterruptSummary;
  uint32_t pmcInterruptEnable;
  uint32_t pfifoInterruptStatus;
  uint32_t pfifoInterruptEnable;
  uint32_t pfifo[0x2000];  // register file, indexed by the byte offset within the block
  void* lock;              // critical section (initialised; never locked)
  void* conditions[2];     // condition variables (initialised; never waited on)
  uint32_t pvideo[0x1000];
  uint32_t ptimerInterruptStatus;
  uint32_t ptimerInterruptEnable;
  uint32_t ptimerDivisor;     // register 0x200, initial 1
  uint32_t ptimerMultiplier;  // register 0x210, initial 1
  uint32_t ptimerWord420;     // stored, never read back
  uint32_t pfb[0x1000];
  uint32_t pgraphInterruptStatus;  // pending pair: never set by anything
  uint32_t pgraphInterruptEnable;
  uint32_t pgraph[0x2000];
  uint8_t subchannelClass[8];
  uint32_t semaphoreObject;
  uint32_t subchannelObject[8];
  uint32_t dmaBindings[8][32];
  uint32_t surfaces2dObject;  // class 0x62
  uint32_t surfaces2dColorFormat;
  uint32_t surfaces2dSourcePitch;
  uint32_t surfaces2dDestinationPitch;
  uint32_t surfaces2dSourceOffset;
  uint32_t surfaces2dDestinationOffset;
  uint32_t blitPointIn;  // class 0x9F
  uint32_t blitPointOut;
  uint32_t blitSize;
  uint32_t surfaces2dSourceDma;
  uint32_t surfaces2dDestinationDma;
  uint32_t blitSurfacesObject;
  uint32_t blitOperation;
  uint32_t pcrtcInterruptStatus;
  uint32_t pcrtcInterruptEnable;
  uint64_t scanoutStart;  // 27 bits kept
  uint32_t pcrtcReadCounter;
  uint32_t pramdacCoreClockCoefficient;  // register 0x500, initial 0x11C01
  uint64_t coreClockHz;                  // initial 466,666,648
  uint32_t pramdac504, pramdac508, pramdac600, pramdac800, pramdac808, pramdac810, pramdac818,
      pramdac820, pramdac828, pramdac838;
  uint16_t paletteWritePosition;
  uint8_t palette[768];
};

// PFIFO cells of the pusher (offsets within the PFIFO block).
inline constexpr uint32_t kPfifoRamhtConfig = 0x210;
inline constexpr uint32_t kPfifoChannel = 0x1204;
inline constexpr uint32_t kPfifoPusherState = 0x1228;
inline constexpr uint32_t kPfifoPushBufferInstance = 0x122C;
inline constexpr uint32_t kPfifoPut = 0x1240;
inline constexpr uint32_t kPfifoGet = 0x1244;
inline constexpr uint32_t kPfifoReference = 0x1248;
inline constexpr uint32_t kPfifoSubroutine = 0x124C;
inline constexpr uint32_t kPfifoJumpOrigin = 0x12A4;
// The USER block's put register as the guest writes it.
inline constexpr uint32_t kNv2aUserPut = 0x800040;

// The existing state, or a new one over this VRAM and RAMIN; null when it cannot be allocated.
Nv2aState* nv2a_CreateState(uint8_t* vramBase, uint64_t vramSize, uint8_t* raminBase,
                            uint64_t raminSize);
// The state, or null before creation.
Nv2aState* nv2a_GetState();
// A trapped register read of 1..8 bytes; offsets no block covers read 0.
uint64_t nv2a_MmioRead(Nv2aState* state, uint32_t offset, uint32_t size);
// A trapped register write; offsets no block covers are ignored. A put write runs the pusher.
void nv2a_MmioWrite(Nv2aState* state, uint32_t offset, uint64_t value, uint32_t size);
// The DMA object at a RAMIN byte offset (not valid when instance + 16 lies beyond RAMIN).
Nv2aDmaObject nv2a_ReadDmaObject(const Nv2aState* state, uint32_t instance);
// Host pointer of a DMA object's base in VRAM with its limit clamped to the VRAM left there;
// null with limit 0 when the object lies outside RAMIN or its base outside VRAM.
uint8_t* nv2a_MapDmaObject(const Nv2aState* state, uint32_t instance, uint64_t* limit);
// The PTIMER count.
uint64_t nv2a_PtimerNow(const Nv2aState* state);

// ---- Pusher, RAMHT and method dispatch ----

// Runs the command buffer from get to the new put (stored already); returns when it is consumed,
// or with get short of put after four flips (the next put store or nv2a_ResumePusher goes on).
void nv2a_RunPusher(Nv2aState* state, uint32_t put);
// Goes on with a run that stopped at its limit of four flips before put (false when none did);
// the host service tick calls it through nv2a_ServiceScanout.
bool nv2a_ResumePusher();
// The bulk path of non-increasing 0x1800/0x1808/0x1818 runs; returns the words consumed.
uint32_t nv2a_PushMethodBatch(uint32_t method, const uint32_t* words, uint32_t count);

struct Nv2aRamhtEntry {
  uint32_t instance;  // byte offset in RAMIN
  bool valid;
};
// Looks a handle up in RAMHT (no probing of neighbouring entries).
Nv2aRamhtEntry nv2a_RamhtLookup(const Nv2aState* state, uint32_t handle);
// Dispatches one method with its parameter on a subchannel.
void nv2a_DispatchMethod(Nv2aState* state, uint32_t subchannel, uint32_t method,
                         uint32_t parameter);

// The class handlers dispatch hands methods to. Tests install a recording table; null slots
// and a null table mean the translator's own handlers.
struct Nv2aMethodHandlers {
  uint32_t size;     // sizeof(Nv2aMethodHandlers)
  uint32_t version;  // 1
  bool (*kelvinMethod)(uint32_t subchannel, uint32_t method, uint32_t parameter);
  uint32_t (*pushMethodBatch)(uint32_t method, const uint32_t* words, uint32_t count);
  void (*imageBlit)();
};
void nv2a_SetMethodHandlers(const Nv2aMethodHandlers* handlers);

// The 3D class (0x97): true when it handled the method. Declines everything before the
// translator is initialised.
bool nv2a_KelvinMethod(uint32_t subchannel, uint32_t method, uint32_t parameter);
// The image blit of class 0x9F with the blit state of the GPU.
void nv2a_ImageBlit();

// Dispatch statistics since the process started.
struct Nv2aDispatchStatistics {
  uint32_t methods;      // every method dispatched (bulk words included)
  uint32_t bulkMethods;  // words taken by the bulk path
  uint32_t frames, clears, draws, inlineVertices;
  uint32_t unhandledUniqueCount;
  uint16_t unhandledUnique[128];
};
const Nv2aDispatchStatistics& nv2a_GetDispatchStatistics();

// ---- The trapped register window ----

// The access-violation owner of guest 0xFD000000..0xFDFFFFFF: true when the access was emulated.
bool nv2a_HandleMmioFault(_CONTEXT* context, void* faultAddress, uint32_t guestAddress,
                          bool isWrite);
// Emulates the faulting instruction on the GPU registers at an NV2A offset; true when done and
// the context advanced, false (with the capped "[NV2A] MMIO decode fail" line) otherwise.
bool nv2a_DecodeMmioAccess(_CONTEXT* context, uint32_t offset);
// The owner of guest 0xF0000000..0xFCFFFFFF outside the VRAM alias: commits a zeroed 64 KiB
// page; true to run the instruction again.
bool nv2a_CommitGuestPage(void* faultAddress, uint32_t guestAddress);

// ---- Translator lifecycle and entry points ----

// Start-up: VRAM alias view at 0xF0000000, RAMIN, the GPU state and the fault owners.
void nv2a_InitMmioBridge(uint8_t* guestBase, void* ramMapping);
// The host address of the VRAM alias view, null when it could not be mapped.
uint8_t* nv2a_VramAlias();
// The translator's state with its defaults; the 3D class accepts methods from here on.
void nv2a_TranslatorInit();
// True between nv2a_TranslatorInit and nv2a_TranslatorShutdown.
bool nv2a_TranslatorInitialized();
// Clamps to 640..16384 x 480..16384; migrates existing surfaces when the translator runs.
void nv2a_SetInternalResolution(uint32_t width, uint32_t height);
// The internal render resolution.
void nv2a_GetInternalResolution(uint32_t* width, uint32_t* height);
// The haze option for the draw translation.
void nv2a_SetHazeMode(int32_t mode);
int32_t nv2a_GetHazeMode();
// Releases every host object of the translator (exit, before the host device goes).
void nv2a_TranslatorShutdown();

// Host pixels for a guest texture: 1 when registered (or already with these pixels), else 0.
int nv2a_RegisterTextureOverride(uint32_t guestAddress, uint32_t width, uint32_t height,
                                 const void* pixels);
// The same with a full mip chain; false when the address holds other pixels or the table is
// full.
bool nv2a_RegisterTextureReplacement(uint32_t guestAddress, uint32_t width, uint32_t height,
                                     const void* pixels);
struct TextureOverrideRow {
  uint32_t guestAddress;
  uint32_t width;
  uint32_t height;
  uint32_t levels;
  const void* pixels;  // owned by the caller
  void* texture;       // host texture made from them, owned by the table
};
inline constexpr uint32_t kTextureOverrideRows = 1024;
struct TextureOverrideTable {
  TextureOverrideRow rows[kTextureOverrideRows];
  uint32_t count;
};
const TextureOverrideTable& nv2a_GetTextureOverrides();

// Hook notes: start of a capture sequence, the game's vertex shader and stream sources.
void nv2a_ResetGameplayCapture();
void nv2a_NoteGuestVertexShader(uint32_t handleOrFvf);
void nv2a_SetVertexStream(uint32_t stream, uint32_t offset, uint32_t stride);
// The host service tick's scanout: first goes on with a pusher run stopped at its flip limit,
// then true when a pending surface older than 50 ms was drawn to the back buffer and a present
// is due.
bool nv2a_ServiceScanout();

// ---- Switches, gates and predicates ----

// The translator's clock; tests install their own (null restores the host clock).
struct Nv2aClock {
  bool (*performanceCounter)(int64_t* count);  // false when the counter cannot be read
  int64_t (*performanceFrequency)();
  uint64_t (*tickCount)();  // milliseconds
};
void nv2a_SetClock(const Nv2aClock* clock);

// A microsecond time for surface stamps and the scanout age.
uint64_t nv2a_MicrosecondClock();
// Whether draws take depth from the interpolated guest depth (KESTRION_TEST_GUEST_DEPTH).
bool nv2a_GuestDepthGateOpen();
// Whether draws take depth from the triangle's plane (KESTRION_TEST_PRECISE_DEPTH).
bool nv2a_PreciseDepthEnabled();
// The game's vertex-program hash of its depth-sampling pass; a release constant, tests set it.
extern uint32_t nv2a_DepthSamplingProgramHash;
// The vertex-program hashes of the game's depth-reading full-screen pass and of its vehicle
// body, which select two constant repairs; release constants, tests set them.
extern uint32_t nv2a_DepthReadingProgramHash;
extern uint32_t nv2a_VehicleBodyProgramHash;
// What the depth-sampling test reads of the draw's register-combiner program.
struct Nv2aDepthSamplingProgram {
  uint32_t stage1TextureMode;
  uint32_t stage2TextureMode;
  uint32_t stage2InputStage;
};
// 2 when the draw samples texture stage 1 at the pixel's screen position, else 0.
uint32_t nv2a_DetectDepthSamplingPass(const Nv2aDepthSamplingProgram& program);
bool nv2a_DepthTraceActive();
bool nv2a_TracePgraphDraws();
bool nv2a_TraceMoviePgraph();
void nv2a_TraceMovieMethod(const char* name, uint32_t stage, uint32_t parameter);
bool nv2a_SurfaceTraceGateOpen();
bool nv2a_TracePgraphTextures();

// The translator's switch cache: the name's address is the key (a string with static storage);
// the value is read once and never refreshed. Null when unset.
const char* nv2a_EnvSwitch(const char* name);
// On when set, not empty and not starting with '0' (through nv2a_EnvSwitch).
bool nv2a_SwitchOn(const char* name);

// ---- Records ----

struct LastDrawState {
  uint32_t color;
  uint32_t zeta;
  uint32_t vsh;
  uint32_t comb;
  uint32_t primitive;
  uint32_t texAddress[4];
  uint32_t texFormat[4];
  uint32_t ztest;
  uint32_t zwrite;
  uint32_t blend;
  uint32_t alpha;
};
static_assert(sizeof(LastDrawState) == 17 * 4);

struct PgraphFrameCounters {
  uint32_t flips;
  uint32_t draws;
  uint32_t vertices;
  uint32_t methods;
  uint32_t declined;
  uint32_t clears;
};
static_assert(sizeof(PgraphFrameCounters) == 24);

// What the last draw used (PgraphState now); null does nothing.
void nv2a_GetLastDrawState(LastDrawState* out);
// Flags the guest-site hooks set and the translator's diagnostics read (only to gate traces and
// captures): 0 at start.
extern uint32_t GameplayCaptureGate;  // gameplay captures take no picture until it is 1
extern uint32_t GameplayReachedFlag;  // gameplay was reached; never cleared
extern uint32_t StandUpFlag;          // the player character stood up in the test automation
extern uint32_t RoadblockModelFlag;   // the road-block model trace is on
extern uint32_t HqInteriorFlag;       // the HQ driver's walk is inside the Allied HQ

// A copy of the frame counters; null does nothing.
void nv2a_GetFrameCounters(PgraphFrameCounters* out);

// Where the translator's diagnostic captures put their pictures (the host device); an entry
// left null skips that capture.
struct Nv2aCaptureSinks {
  // Writes a host texture to a BMP file; 1 when written.
  int (*captureTexture)(void* texture, const char* path);
  // Draws a surface's texture onto the back buffer; 1 when drawn.
  int (*blitToBackBuffer)(void* texture, void* shaderView, uint32_t width, uint32_t height);
  // Writes the back buffer to a BMP file.
  void (*captureBackBuffer)(const char* path);
  // Presents the back buffer as a frame.
  void (*presentFrame)();
};
void nv2a_SetCaptureSinks(const Nv2aCaptureSinks* sinks);
// The pusher's progress for the state report: its stage (0 idle, 1 reading command words, 2 in a
// method), the number of its latest run and the byte offset of the last method it dispatched.
struct Nv2aPusherReport {
  uint32_t stage;
  uint32_t submission;
  uint32_t lastMethod;
};
// A snapshot of the progress the pusher keeps (all zero before its first run).
Nv2aPusherReport nv2a_GetPusherReport();

struct Nv2aDecodedVertex {
  float x, y, z, w;
  uint32_t color;
  float u, v;
};
// Decodes a vertex record: position floats, then u at byte 16 and v at byte 20 when present.
void nv2a_DecodeVertex(Nv2aDecodedVertex* out, const uint8_t* bytes, uint32_t byteCount,
                       bool normalise, uint32_t textureWidth, uint32_t textureHeight);
// FNV-1a over `rows` rows of `rowBytes` bytes, `pitch` apart, from base + offset.
uint32_t nv2a_HashRowsFnv(const uint8_t* base, size_t offset, uint32_t pitch, uint32_t rowBytes,
                          uint32_t rows);

// ---- Blend-factor and stencil-operation translation ----

// The host device's blend value of a guest factor (unknown factors: one, 2).
uint32_t nv2a_BlendFactorToHost(uint32_t guestFactor);
// The host device's stencil operation of a guest one (unknown operations: keep, 1).
uint32_t nv2a_StencilOpToHost(uint32_t guestOperation);

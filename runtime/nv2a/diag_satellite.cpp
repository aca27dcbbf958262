// Captures of the satellite view's passes: a gate file whose last-write time opens epochs, up to
// three passes an epoch and nine a run, then the final draws that sample the satellite target,
// eight at most and given up after 512 draws. Pure reporting: nothing here changes a draw.
#include <windows.h>
#include <d3d11.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "runtime/nv2a/nv2a_internal.h"

// Follows the satellite view's rendering through a small state machine in nv2a_Satellite and
// writes log lines, BMPs, raw dumps and state files. nv2a_BeginSatellitePassCapture works before a
// draw and returns an index that nv2a_FinishSatellitePass takes after it; finishing moves the
// state to 1 on the target program and then to 2 on the arming program. In state 2,
// nv2a_CaptureSatellitePreTarget arms a draw and nv2a_TraceSatelliteDraw reports it once drawn.
// The depth decision trace has to precede the pass capture of the same draw, because it leaves a
// marker the capture reads. The flare capture shares the helpers but not the state.
Nv2aSatellitePrograms nv2a_SatellitePrograms{};
// In `state`, 0 is idle, 1 means the target pass of this epoch was seen, and 2 means final draws
// are being traced. An `epoch` of 0 means the gate has not opened yet.
Nv2aSatelliteCapture nv2a_Satellite{};

namespace {

// Equals kPassesPerEpoch times the three epochs that can open, so raising one limit alone leaves
// the other in force.
constexpr uint32_t kPassesPerRun = 9;
constexpr uint32_t kPassesPerEpoch = 3;
// Epochs 1 to 3 capture. The gate write that raises the count to 4 closes the gate, and later
// writes no longer change it.
constexpr uint32_t kClosingEpoch = 4;
constexpr uint32_t kFinalCaptures = 8;
// Tied to the shift by 9 in EnterFinalState: each epoch owns 512 ordinals, and the give-up test in
// nv2a_TraceSatelliteDraw relies on that alignment.
constexpr uint32_t kFinalDrawWindow = 512;
constexpr uint32_t kDepthLinesPerEpoch = 16;

// An empty switch counts as unset, so callers need only a null test to know whether satellite
// capture is on.
const char* SatellitePrefix() {
  const char* prefix = nv2a_EnvSwitch("KESTRION_CAPTURE_SATELLITE_PASS_PREFIX");
  return prefix != nullptr && prefix[0] != '\0' ? prefix : nullptr;
}

bool IsSatelliteProgram(uint32_t hash) {
  // Zero is refused first; otherwise a draw without a program hash would match any table entry
  // still at 0.
  const Nv2aSatellitePrograms& p = nv2a_SatellitePrograms;
  return hash != 0 && (hash == p.opening || hash == p.target || hash == p.arming);
}

const PgraphSurface* BoundColor() {
  const int32_t bound = nv2a_Surfaces.boundColor;
  // The bound index can be negative or past the table, so it is checked before use and callers get
  // null instead of a bad reference.
  if (bound < 0 || bound >= static_cast<int32_t>(kColorSurfaceCount)) return nullptr;
  return &nv2a_Surfaces.color[bound];
}

void EnterFinalState(uint32_t state) {
  Nv2aSatelliteCapture& s = nv2a_Satellite;
  s.state = state;
  // Gives each epoch its own block of numbers, so file names do not collide: epoch 1 starts at 0,
  // epoch 2 at 512, epoch 3 at 1024. The epoch must be at least 1 here, which holds because a pass
  // index is handed out only after the gate poll succeeded.
  s.finalOrdinal = (s.epoch - 1) << 9;
  s.finalCaptures = 0;
}

// The words a state file and the draw line share: source, target, blend, mask, depth, alpha.
void PrintDrawWords(FILE* out, uint32_t source, uint32_t target) {
  const PgraphState& g = nv2a_Pgraph;
  std::fprintf(out,
               "source=%08X target=%08X blend=%d/%04X/%04X/%04X mask=%08X depth=%d/%d/%u "
               "alpha=%d/%u/%u\n",
               source, target, static_cast<int>(g.blendEnable), g.blendSourceFactor,
               g.blendDestinationFactor, g.blendEquation, g.colorWriteMask,
               static_cast<int>(g.depthTestEnable), static_cast<int>(g.depthWriteEnable),
               g.depthFunction, static_cast<int>(g.alphaTestEnable), g.alphaFunction,
               g.alphaReference);
}

uint32_t ReadWord(const uint8_t* vertex, uint32_t stride, uint32_t offset) {
  uint32_t word = 0;
  // Words that do not fit wholly inside the stride read as 0, so short vertices never pull in
  // bytes of the next one. With a stride of 16, offset 12 is read (12 + 4 = 16) and offset 16
  // gives 0. The memcpy also allows unaligned vertex data.
  if (offset + 4 <= stride) std::memcpy(&word, vertex + offset, 4);
  return word;
}

}  // namespace

// Tells whether captures may run now and, as a side effect, advances the epoch when the gate
// file's time has changed. Both the pass capture and the depth decision call it, so whichever
// polls first after a write opens the epoch for both.
bool nv2a_PollSatelliteGate() {
  Nv2aSatelliteCapture& s = nv2a_Satellite;
  if (SatellitePrefix() == nullptr) return false;
  const char* gate = nv2a_EnvSwitch("KESTRION_CAPTURE_SATELLITE_PASS_GATE_FILE");
  if (gate == nullptr || gate[0] == '\0') {
    // Without a gate file the run has a single epoch, 1, which stays open; the pass, line and draw
    // limits alone end the captures.
    if (s.epoch == 0) s.epoch = 1;
    return true;
  }
  uint64_t lastWrite = 0;
  // A failed probe closes the gate for this call only. Epoch and remembered time are kept, so a
  // file that comes back with the same time resumes the same epoch.
  if (!nv2a_ProbeFile(gate, &lastWrite)) return false;
  // The first sighting counts as a change, so a gate file that already exists opens epoch 1 on the
  // first poll. Any different time counts, older or newer.
  if ((!s.gateSeen || lastWrite != s.gateWriteTime) && s.epoch < kClosingEpoch) {
    s.gateSeen = true;
    s.gateWriteTime = lastWrite;
    ++s.epoch;
    std::fprintf(stderr, "[SATELLITE-GATE] epoch=%u draw=%u\n", s.epoch,
                 nv2a_Pgraph.counters.draws);
    std::fflush(stderr);
  }
  return s.epoch < kClosingEpoch;
}

uint32_t nv2a_SatelliteGateEpoch() {
  // Returns the stored number without polling, so a fresh gate write shows here only after another
  // call has polled.
  return nv2a_Satellite.epoch;
}

// Decides whether the coming draw is a pass to capture and, if so, saves the target and source as
// they stand before it. Returns the pass index for nv2a_FinishSatellitePass, or -1 when the draw
// is not captured.
int32_t nv2a_BeginSatellitePassCapture() {
  Nv2aSatelliteCapture& s = nv2a_Satellite;
  const PgraphState& g = nv2a_Pgraph;
  const char* prefix = SatellitePrefix();
  const PgraphSurface* target = BoundColor();
  // The poll stands last on purpose: it probes a file and may advance the epoch, so it runs only
  // for a satellite program with a bound target and passes left.
  if (prefix == nullptr || target == nullptr || s.passCount >= kPassesPerRun ||
      !IsSatelliteProgram(g.programHash) || !nv2a_PollSatelliteGate()) {
    return -1;
  }
  // First satellite draw seen in a new epoch: the pass count starts over, and clearing the state
  // stops any final-draw tracing left from the epoch before.
  if (s.epoch != s.passEpoch) {
    s.passEpoch = s.epoch;
    s.epochPasses = 0;
    s.stateStarted = false;
    s.state = 0;
  } else if (s.epochPasses >= kPassesPerEpoch) {
    return -1;
  }
  // An epoch's captures must begin with the opening program, so a gate that opens in the middle of
  // a sequence waits for the next one. Returning here uses up no pass.
  if (s.epochPasses == 0 && g.programHash != nv2a_SatellitePrograms.opening) return -1;
  ++s.epochPasses;
  // The index runs on across epochs while epochPasses restarts. If epoch 1 used all three passes,
  // 0 to 2, epoch 2 begins at 3, which keeps file names distinct.
  const uint32_t index = s.passCount++;

  // Written before the draw, because the state file compares the depth marker with the number this
  // draw is about to receive.
  nv2a_WriteSatellitePassState(index);
  char path[kCapturePathLength];
  if (nv2a_FormatCapturePath(path, sizeof path, "satellite pass", "%s-%02u-pre-%08X-target-%08X.bmp",
                             prefix, index, g.programHash, target->offset)) {
    nv2a_CaptureTextureBmp(target->texture, path);
  }
  const uint32_t sourceAddress = nv2a_StageTextureAddress(nv2a_Pgraph, 0);
  if (g.stages[0].enabled != 0) {
    // The source picture is taken only when stage 0's address belongs to a cached colour surface.
    // Other textures are still recorded afterwards, through the shader slots, by
    // nv2a_FinishSatellitePass.
    const PgraphSurface* source = nv2a_FindColorSurface(sourceAddress);
    if (source != nullptr &&
        nv2a_FormatCapturePath(path, sizeof path, "satellite pass",
                               "%s-%02u-pre-%08X-source-%08X.bmp", prefix, index, g.programHash,
                               sourceAddress)) {
      nv2a_CaptureTextureBmp(source->texture, path);
    }
  }
  std::fprintf(stderr,
               "[SATELLITE-PASS] index=%u phase=pre draw=%u vsh=%08X target=%08X/%ux%u "
               "logical=%ux%u source=%08X shader=%08X/%08X dot=%08X combiner=%08X\n",
               index, g.counters.draws + 1, g.programHash, target->offset, target->physicalWidth,
               target->physicalHeight, target->logicalWidth, target->logicalHeight,
               sourceAddress, g.textureShaderProgram, g.otherStageInput, g.dotMapping,
               g.combinerControl);
  std::fflush(stderr);
  return static_cast<int32_t>(index);
}

// Saves what the pass sampled and produced, then advances the state machine. It must run before
// the draw counter moves, since it still names the draw as the count plus one.
void nv2a_FinishSatellitePass(int32_t index) {
  Nv2aSatelliteCapture& s = nv2a_Satellite;
  const PgraphState& g = nv2a_Pgraph;
  const char* prefix = SatellitePrefix();
  const PgraphSurface* target = BoundColor();
  // A negative index is the refusal from nv2a_BeginSatellitePassCapture, so callers can pass its
  // result on without a test.
  if (index < 0 || prefix == nullptr || target == nullptr) return;
  for (uint32_t stage = 0; stage < 4; ++stage) {
    if (g.stages[stage].enabled != 0) nv2a_CaptureSampledTexture(static_cast<uint32_t>(index), stage);
  }
  nv2a_DumpTextureRaw(target->texture, "pass-post", static_cast<uint32_t>(index));
  // The marker holds the number the draw receives, one above the count until the draw is done.
  if (s.transientPrepared && s.transientDraw != 0 && s.transientDraw == g.counters.draws + 1) {
    nv2a_DumpTextureRaw(nv2a_DepthCopyScratchTexture(), "transient-post",
                        static_cast<uint32_t>(index));
  }
  char path[kCapturePathLength];
  if (nv2a_FormatCapturePath(path, sizeof path, "satellite pass", "%s-%02d-post-%08X-target-%08X.bmp",
                             prefix, index, g.programHash, target->offset)) {
    nv2a_CaptureTextureBmp(target->texture, path);
  }
  std::fprintf(stderr, "[SATELLITE-PASS] index=%d phase=post draw=%u vsh=%08X target=%08X\n",
               index, g.counters.draws + 1, g.programHash, target->offset);
  std::fflush(stderr);

  const Nv2aSatellitePrograms& p = nv2a_SatellitePrograms;
  // Only the first target pass of an epoch sets the address to look for; stateStarted stays true
  // until the next epoch resets it. The low 27 bits are kept so later comparisons work on the same
  // form of address.
  if (g.programHash == p.target && !s.stateStarted) {
    s.stateStarted = true;
    s.target = target->offset & 0x7FFFFFF;
    // State 1 only waits: nv2a_TraceSatelliteDraw ignores draws below state 2, so the arming
    // program must still pass before anything is counted.
    EnterFinalState(1);
  } else if (g.programHash == p.arming && s.state == 1) {
    // Sets the ordinal and capture count afresh, so the 512-draw window starts at the arming pass.
    EnterFinalState(2);
  }
}

void nv2a_WriteSatellitePassState(uint32_t index) {
  const char* prefix = SatellitePrefix();
  char path[kCapturePathLength];
  if (prefix == nullptr || !nv2a_FormatCapturePath(path, sizeof path, "satellite state",
                                                   "%s-%02u-pass.state.txt", prefix, index)) {
    return;
  }
  FILE* file = std::fopen(path, "wb");
  if (file == nullptr) return;
  const PgraphState& g = nv2a_Pgraph;
  nv2a_PrintDrawStateSummary(file);
  const Nv2aSatelliteCapture& s = nv2a_Satellite;
  // transient=1 says the depth decision for this same draw set the marker, which requires that
  // trace to have run before this file is written.
  std::fprintf(file, "final_factor=%08X/%08X transient=%d\n", g.finalCombinerConstants[0],
               g.finalCombinerConstants[1],
               s.transientDraw != 0 && s.transientDraw == g.counters.draws + 1 ? 1 : 0);
  for (uint32_t i = 0; i < 8; ++i) {
    std::fprintf(file, "factor%u=%08X/%08X\n", i, g.combinerFactor0[i], g.combinerFactor1[i]);
  }
  std::fclose(file);
}

// Runs ahead of a draw and arms it if it samples the satellite target into another surface.
// nv2a_TraceSatelliteDraw consumes the flag after the draw and takes the matching post picture.
void nv2a_CaptureSatellitePreTarget(const char* kind) {
  Nv2aSatelliteCapture& s = nv2a_Satellite;
  const PgraphState& g = nv2a_Pgraph;
  // Cleared before any early return, so an arming left from an earlier draw cannot carry over to
  // one that fails the tests below.
  s.preArmed = false;
  const PgraphSurface* target = BoundColor();
  const char* prefix = SatellitePrefix();
  if (s.state != 2 || target == nullptr || g.stages[0].enabled == 0 || prefix == nullptr) return;
  const uint32_t source = nv2a_StageTextureAddress(nv2a_Pgraph, 0);
  // The draw must read the remembered satellite target and must not write to that same surface, so
  // passes that feed the target back into itself are left out.
  if (source != s.target || source == (target->offset & 0x7FFFFFF)) return;
  char path[kCapturePathLength];
  // Uses finalOrdinal without raising it; the trace after the draw takes the same number, so pre
  // and post files pair up.
  if (nv2a_FormatCapturePath(path, sizeof path, "satellite final",
                             "%s-final-%03u-%s-pre-target-%08X.bmp", prefix, s.finalOrdinal, kind,
                             target->offset)) {
    nv2a_CaptureTextureBmp(target->texture, path);
  }
  const PgraphSurface* cached = nv2a_FindColorSurface(s.target);
  if (cached != nullptr && nv2a_FormatCapturePath(path, sizeof path, "satellite final",
                                            "%s-final-%03u-%s-pre-source-%08X.bmp", prefix,
                                            s.finalOrdinal, kind, s.target)) {
    nv2a_CaptureTextureBmp(cached->texture, path);
  }
  // Armed even when a picture or the cached source was unavailable: the filter match alone decides
  // whether the post side is captured.
  s.preArmed = true;
}

void nv2a_TraceSatelliteDraw(const char* kind, uint32_t first, uint32_t count, uint32_t base,
                             uint32_t stride, const void* data, uint32_t dataStride,
                             uint32_t dataCount) {
  Nv2aSatelliteCapture& s = nv2a_Satellite;
  const PgraphState& g = nv2a_Pgraph;
  const PgraphSurface* target = BoundColor();
  const char* prefix = SatellitePrefix();
  if (s.state < 2 || target == nullptr || prefix == nullptr) return;
  // Each draw traced in state 2 takes a number, captured or not, so gaps in the file numbers show
  // how many draws lay between captures.
  const uint32_t ordinal = s.finalOrdinal++;
  const bool capture = s.preArmed && s.finalCaptures < kFinalCaptures;
  std::fprintf(stderr,
               "[SATELLITE-DRAW] ordinal=%u kind=%s draw=%u start=%u count=%u base=%08X "
               "stride=%u mode=%u prim=%u vsh=%08X target=%08X tex0=%08X/%08X "
               "blend=%d/%04X/%04X/%04X mask=%08X depth=%d/%d/%u alpha=%d/%u/%u "
               "shader=%08X/%08X dot=%08X combiner=%08X attrs=%08X/%08X/%08X/%08X/%08X "
               "capture=%d\n",
               ordinal, kind, g.counters.draws, first, count, base, stride, g.primitiveMode,
               g.hostPrimitive, g.programHash, target->offset, nv2a_StageTextureAddress(nv2a_Pgraph, 0),
               g.stages[0].format, static_cast<int>(g.blendEnable), g.blendSourceFactor,
               g.blendDestinationFactor, g.blendEquation, g.colorWriteMask,
               static_cast<int>(g.depthTestEnable), static_cast<int>(g.depthWriteEnable),
               g.depthFunction, static_cast<int>(g.alphaTestEnable), g.alphaFunction,
               g.alphaReference, g.textureShaderProgram, g.otherStageInput, g.dotMapping,
               g.combinerControl, g.vertexArrays[0].format, g.vertexArrays[1].format,
               g.vertexArrays[2].format, g.vertexArrays[3].format, g.vertexArrays[4].format,
               capture ? 1 : 0);
  std::fflush(stderr);
  if (capture) {
    char path[kCapturePathLength];
    if (nv2a_FormatCapturePath(path, sizeof path, "satellite final",
                               "%s-final-%03u-%s-post-%08X-target-%08X.bmp", prefix, ordinal,
                               kind, g.programHash, target->offset)) {
      nv2a_CaptureTextureBmp(target->texture, path);
    }
    if (nv2a_FormatCapturePath(path, sizeof path, "satellite final", "%s-final-%03u-%s.state.txt",
                               prefix, ordinal, kind)) {
      if (FILE* file = std::fopen(path, "wb")) {
        PrintDrawWords(file, nv2a_StageTextureAddress(nv2a_Pgraph, 0), target->offset);
        nv2a_PrintDrawStateSummary(file);
        const uint8_t* bytes = static_cast<const uint8_t*>(data);
        // At most the first eight vertices are written, five words each. Null data writes none,
        // leaving just the draw state in the file.
        for (uint32_t v = 0; bytes != nullptr && v < dataCount && v < 8; ++v) {
          const uint8_t* vertex = bytes + static_cast<size_t>(v) * dataStride;
          std::fprintf(file, "vertex%u stride=%u raw=%08X/%08X/%08X/%08X/%08X\n", v, dataStride,
                       ReadWord(vertex, dataStride, 0), ReadWord(vertex, dataStride, 4),
                       ReadWord(vertex, dataStride, 8), ReadWord(vertex, dataStride, 12),
                       ReadWord(vertex, dataStride, 16));
        }
        std::fclose(file);
      }
    }
    // The eighth capture returns the state to 0, which ends tracing until a later epoch arms it
    // again.
    if (++s.finalCaptures >= kFinalCaptures) s.state = 0;
  } else if (ordinal % kFinalDrawWindow == kFinalDrawWindow - 1) {
    std::fprintf(stderr, "[SATELLITE-DRAW] filter use not found within 512 draws\n");
    std::fflush(stderr);
    s.state = 0;
  }
  s.preArmed = false;
}

namespace {

// The device context the translator's surfaces were made on, or null (released by the caller).
ID3D11DeviceContext* SurfaceContext(void* texture) {
  if (texture == nullptr) return nullptr;
  ID3D11Device* device = nullptr;
  // GetDevice and GetImmediateContext each hand back a counted reference. The device's is dropped
  // here and the context's passes to the caller. The pointer must really be a 2D texture, as the
  // cast does not check it.
  static_cast<ID3D11Texture2D*>(texture)->GetDevice(&device);
  if (device == nullptr) return nullptr;
  ID3D11DeviceContext* context = nullptr;
  device->GetImmediateContext(&context);
  device->Release();
  return context;
}

// The 2D texture behind a pixel-shader slot (released by the caller), or null; `bound` tells
// whether the slot holds a view at all.
ID3D11Resource* SlotTexture(ID3D11DeviceContext* context, uint32_t slot, bool* bound,
                            uint32_t* dimension) {
  ID3D11ShaderResourceView* view = nullptr;
  context->PSGetShaderResources(slot, 1, &view);
  *bound = view != nullptr;
  *dimension = 0;
  if (view == nullptr) return nullptr;
  ID3D11Resource* resource = nullptr;
  view->GetResource(&resource);
  // The resource carries its own reference from GetResource, so the view can be released before
  // the resource is used.
  view->Release();
  if (resource == nullptr) return nullptr;
  D3D11_RESOURCE_DIMENSION type = D3D11_RESOURCE_DIMENSION_UNKNOWN;
  resource->GetType(&type);
  *dimension = static_cast<uint32_t>(type);
  return resource;
}

}  // namespace

// Reads the texture really bound to the pixel shader slot instead of looking up a surface by
// address, so it shows what the draw sampled even when the two differ.
void nv2a_CaptureSampledTexture(uint32_t index, uint32_t stage) {
  const char* prefix = SatellitePrefix();
  const PgraphSurface* target = BoundColor();
  if (prefix == nullptr || target == nullptr) return;
  ID3D11DeviceContext* context = SurfaceContext(target->texture);
  if (context == nullptr) return;
  bool bound = false;
  uint32_t dimension = 0;
  ID3D11Resource* resource = SlotTexture(context, stage & 3, &bound, &dimension);
  context->Release();
  // Comparing pointers tells whether the slot holds the prepared depth copy. The line is logged
  // before the null check so that an empty slot is reported too, as bound=0.
  const bool transient = resource != nullptr && resource == nv2a_DepthCopyScratchTexture();
  std::fprintf(stderr, "[SATELLITE-SAMPLED] index=%u stage=%u draw=%u bound=%d transient=%d\n",
               index, stage, nv2a_Pgraph.counters.draws, bound ? 1 : 0, transient ? 1 : 0);
  std::fflush(stderr);
  if (resource == nullptr) return;
  if (dimension == D3D11_RESOURCE_DIMENSION_TEXTURE2D) {
    char label[16];
    std::snprintf(label, sizeof label, "sampled-t%u", stage);
    nv2a_DumpTextureRaw(resource, label, index);
    char path[kCapturePathLength];
    if (nv2a_FormatCapturePath(path, sizeof path, "sampled texture", "%s-%02u-%s.bmp", prefix,
                               index, label)) {
      nv2a_CaptureTextureBmp(resource, path);
    }
  }
  resource->Release();
}

// Logs how stage 0's depth texture was resolved for the coming draw, dumps the first two cases of
// an epoch, and marks the draw for the pass capture.
void nv2a_TraceSatelliteDepthDecision(uint32_t stage, uint32_t formatByte, const char* reason,
                                      const PgraphZetaSurface* surface, bool prepared) {
  Nv2aSatelliteCapture& s = nv2a_Satellite;
  const PgraphState& g = nv2a_Pgraph;
  if (stage != 0) return;
  // The marker is cleared on each stage 0 call, before any filter, so one from an earlier draw
  // cannot be taken for this one.
  s.transientDraw = 0;
  s.transientPrepared = false;
  const uint32_t source = nv2a_StageTextureAddress(nv2a_Pgraph, 0);
  const bool reached = g.programHash != 0 && g.programHash == nv2a_SatellitePrograms.target;
  // Besides the target program, a draw is accepted when both its colour target and its source
  // address equal the fixed pair, which catches the case even under another program.
  if (!reached &&
      !(nv2a_ColorTargetAddress() == kSatelliteDepthTarget && source == kSatelliteDepthSource)) {
    return;
  }
  if (!nv2a_PollSatelliteGate()) return;
  if (s.depthEpoch != s.epoch) {
    s.depthEpoch = s.epoch;
    s.depthLines = 0;
  }
  if (s.depthLines >= kDepthLinesPerEpoch) return;
  const uint32_t line = s.depthLines++;
  const PgraphZetaSurface* entry = nullptr;
  for (const PgraphZetaSurface& zeta : nv2a_Surfaces.zeta) {
    // There is no break, so when several live entries share the address the last one in the table
    // is reported.
    if (zeta.inUse != 0 && zeta.offset == source) entry = &zeta;
  }
  // Stands in when no depth surface matches, so the print below needs no null checks; zeta=0 tells
  // the reader that the values are not from a real entry.
  const PgraphZetaSurface none{};
  const PgraphZetaSurface& z = entry != nullptr ? *entry : none;
  const PgraphTextureStage& t = g.stages[0];
  uint32_t width = 0, height = 0;
  nv2a_StageTextureSize(nv2a_Pgraph.stages[0], &width, &height);
  // Takes the larger of the stated pitch and four bytes a texel. At width 640 that is at least
  // 2560, even when the upper half of control1 is 0.
  const uint32_t pitch = std::max(t.control1 >> 16, 4 * width);
  const PgraphSurface* target = BoundColor();
  std::fprintf(stderr,
               "[SATELLITE-DEPTH-DECISION] index=%u draw=%u vsh=%08X reached=%d stage=%u "
               "enabled=%d reason=%s prepare=%s target=%08X bound=%08X source=%08X mode=%u "
               "shader=%08X/%08X dot=%08X blend=%d depth=%d/%d texfmt=%08X color=%02X rect=%08X "
               "size=%ux%u ctl0=%08X ctl1=%08X pitch=%u filter=%08X address=%08X zeta=%d "
               "valid=%d format=%u serial=%llu host=%ux%u logical=%ux%u backing=%ux%u "
               "zeta_pitch=%u aa=%u stencil=%d/%02X/%02X\n",
               line + 16 * (s.epoch - 1), g.counters.draws + 1, g.programHash, reached ? 1 : 0,
               stage, static_cast<int>(t.enabled != 0), reason != nullptr ? reason : "",
               surface == nullptr ? "not-run" : prepared ? "ok" : "failed",
               nv2a_ColorTargetAddress(), target != nullptr ? target->offset : 0u, source,
               g.primitiveMode, g.textureShaderProgram, g.otherStageInput, g.dotMapping,
               static_cast<int>(g.blendEnable), static_cast<int>(g.depthTestEnable),
               static_cast<int>(g.depthWriteEnable), t.format, formatByte & 0xFF, t.imageRect,
               width, height, t.control0, t.control1, pitch, t.filter, t.address,
               entry != nullptr ? 1 : 0, static_cast<int>(z.inUse != 0), z.format,
               static_cast<unsigned long long>(z.writeSerial), z.physicalWidth, z.physicalHeight,
               z.logicalWidth, z.logicalHeight, z.physicalWidth, z.physicalHeight, z.pitch,
               z.antialias, static_cast<int>(z.uniformStencil), z.stencilValue, z.stencilBits);
  std::fflush(stderr);
  // Only the first two lines of an epoch dump textures and set the marker, so the transient-post
  // dump in nv2a_FinishSatellitePass is limited to those draws as well.
  if (line < 2) {
    if (entry != nullptr) nv2a_DumpTextureRaw(entry->texture, "live-zeta", line);
    if (prepared) nv2a_DumpTextureRaw(nv2a_DepthCopyScratchTexture(), "transient-pre", line);
    s.transientPrepared = prepared;
    s.transientDraw = g.counters.draws + 1;
  }
}

// Compares the surface expected at stage 0's address with the texture actually bound in slot 0,
// and saves the bound one. Draws with depth testing on or another colour mask are passed over.
void nv2a_CaptureFlareSampleSource(const char* prefix, uint32_t number,
                                   const Nv2aFlareProgram* program) {
  const PgraphState& g = nv2a_Pgraph;
  const PgraphSurface* target = BoundColor();
  if (prefix == nullptr || target == nullptr || g.stages[0].enabled == 0 ||
      g.depthTestEnable != 0 || g.colorWriteMask != 0x01010101) {
    return;
  }
  const uint32_t expected = nv2a_StageTextureAddress(nv2a_Pgraph, 0);
  const PgraphSurface* cached = nv2a_FindColorSurface(expected);
  if (cached == nullptr) return;
  ID3D11DeviceContext* context = SurfaceContext(target->texture);
  if (context == nullptr) return;
  const PgraphSurface& sampled = *cached;
  bool bound = false;
  uint32_t dimension = 0;
  char path[kCapturePathLength];
  if (ID3D11Resource* resource = SlotTexture(context, 0, &bound, &dimension)) {
    std::fprintf(stderr,
                 "[FLARE-SAMPLE-SOURCE] n=%u expected=%08X same_resource=%d dimension=%u gpu=%d\n",
                 number, expected, resource == sampled.texture ? 1 : 0, dimension, sampled.gpu);
    if (dimension == D3D11_RESOURCE_DIMENSION_TEXTURE2D &&
        nv2a_FormatCapturePath(path, sizeof path, "flare capture", "%s-%02u-sampled.bmp", prefix,
                               number)) {
      nv2a_CaptureTextureBmp(resource, path);
    }
    // A slot whose view yields no resource is neither captured nor logged; only a slot with no
    // view at all is reported as unbound.
    resource->Release();
  } else if (!bound) {
    std::fprintf(stderr, "[FLARE-SAMPLE-SOURCE] n=%u unbound\n", number);
  }
  std::fflush(stderr);
  // Slot 2 is saved as a palette only for programs whose stage 2 mode is 9; the program may be
  // null. The context is kept until after this second read.
  if (program != nullptr && program->stage2TextureMode == 9) {
    if (ID3D11Resource* palette = SlotTexture(context, 2, &bound, &dimension)) {
      if (dimension == D3D11_RESOURCE_DIMENSION_TEXTURE2D &&
          nv2a_FormatCapturePath(path, sizeof path, "flare capture", "%s-%02u-palette.bmp",
                                 prefix, number)) {
        nv2a_CaptureTextureBmp(palette, path);
      }
      palette->Release();
    }
  }
  context->Release();
}

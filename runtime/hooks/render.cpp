// The render hooks: three repairs at the game's own rendering code (static lights that miss their
// refresh, the hair fringe drawn before vehicle glass, texture pointers outside guest memory), the
// stream-source and vertex-shader notes the GPU emulation's draws read, and the switch-gated
// traces of the game's Direct3D library, render queues, road-block model and world transforms.
#include "runtime/hooks/hooks_internal.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "runtime/hooks/guest_values.h"
#include "runtime/hooks/trace_gates.h"
#include "runtime/nv2a/nv2a.h"

// The hooks take values from points in the running guest program and either return an answer the
// caller acts on, change guest state, or print what they saw. The stream-source and vertex-shader
// hooks hand their arguments to the GPU emulation before testing a switch, so drawing does not
// depend on tracing. The traces mostly pass through a switch, a filter and a sample counter before
// reporting, with the counters and last-seen values at the top kept between calls. Road-block
// tracing needs an order: stage 1 of hook_RoadblockModelTrace stores the model against which
// primitives and queue items are later tested. The world traces also fill hook_WorldAssetSummary
// while its state is 1, even with their own switches off.
uint64_t hook_MenuLabelLineCount = 0;

namespace {

// ---- Repairs ----

HookSwitchAnswer staticLightRefreshOff = -1;
uint32_t staticLightRefreshes = 0;
uint32_t invalidTextureBinds = 0;
uint32_t hairOrderLines = 0;

constexpr uint32_t kGameCamera = 0x6437B4;
// The heads are four consecutive words and run parallel to the four renderer pointers at
// kHairRenderers: list 2 starts at kHairListHeads + 8 and is drawn by the renderer stored at
// kHairRenderers + 8.
constexpr uint32_t kHairListHeads = 0x7ACF58;
constexpr uint32_t kHairRenderers = 0x842A00;
constexpr uint32_t kHairMarker = 0xEF72CE17;
constexpr uint32_t kQualifyingRendererMethod = 0x209040;
// Bounds the walk of one list. A damaged list that loops through several items would otherwise
// never end, since the walk itself only recognises an item that points at itself.
constexpr uint32_t kHairListSteps = 40000;

// An item counts as fringe when both the object at +0x60 and the one at +0x70 carry kHairMarker,
// the first also holds 30 at +0x14, and the item's byte at +0x6C is 1. Both pointers are
// range-checked before they are followed. The item itself is not checked here, so the caller must
// already know that it is readable.
bool IsFringeItem(uint32_t item) {
  const uint32_t shader = guest_ReadU32(item + 0x60);
  const uint32_t material = guest_ReadU32(item + 0x70);
  if (!guest_IsPointerRange(shader, 0x58) || !guest_IsPointerRange(material, 0x28)) return false;
  return guest_ReadU32(material + 0x24) == kHairMarker &&
         guest_ReadU32(shader + 0x30) == kHairMarker && guest_ReadU32(shader + 0x14) == 30 &&
         *guest_HostAddress(item + 0x6C) == 1;
}

// The renderer's begin, draw-one-item and end methods, when it is one the repair applies to.
struct HairRenderer {
  // The guest object pointer, kept beside its methods because each call needs it together with the
  // method address.
  uint32_t object;
  uint32_t begin, draw, end;
};
// Follows the pointer for this list to the renderer and then to its method table, checking each
// range before reading through it. The result is usable only when true is returned: out is already
// filled when the last test, the function lookup, can still fail.
bool FindHairRenderer(uint32_t list, HairRenderer* out) {
  const uint32_t renderer = hook_ReadGuestWord(kHairRenderers + 4 * list);
  if (!guest_IsPointerRange(renderer, 0x10C)) return false;
  const uint32_t methods = guest_ReadU32(renderer);
  if (!guest_IsPointerRange(methods, 0x18)) return false;
  // Both table entries must hold the expected method and bit 2 of the word at +0x108 must be
  // clear. A renderer that differs in one of these is left to the game's own drawing.
  if (guest_ReadU32(methods + 0x10) != kQualifyingRendererMethod ||
      guest_ReadU32(methods + 0x14) != kQualifyingRendererMethod ||
      (guest_ReadU32(renderer + 0x108) & 0x4) != 0) {
    return false;
  }
  *out = {renderer, guest_ReadU32(methods + 0x08), guest_ReadU32(methods + 0x0C),
          guest_ReadU32(methods + 0x10)};
  // The three methods are about to be called by address, so each must resolve to a host function.
  // Testing them all here means a list is never begun with a renderer whose draw or end cannot be
  // called.
  return guest_FunctionTableLookup(out->begin) != nullptr &&
         guest_FunctionTableLookup(out->draw) != nullptr &&
         guest_FunctionTableLookup(out->end) != nullptr;
}

// Calls a renderer method on the current guest stack (the caller holds the saved context).
void CallRendererMethod(uint32_t method, uint32_t renderer, const uint32_t* argument) {
  // A null argument gives an argument count of 0, as begin and end use it. Draw passes the address
  // of the item word and gets a count of 1.
  const HookGuestCall call{
      method, renderer, argument, argument != nullptr ? 1u : 0u, HookScratch::None, nullptr, 0};
  hook_CallGuest(call, nullptr);
}

// ---- Stream source and vertex shader ----

HookSwitchAnswer traceStreamSource = -1;
HookSwitchAnswer traceBrushBind = -1;
HookSwitchAnswer traceShaderRecords = -1;
uint32_t streamSourceLines = 0;
// Starts at all ones, as do the other last-seen shader and format words below, so that an ordinary
// first value differs from it and is reported.
uint32_t lastStreamTraced = 0xFFFFFFFF;
uint32_t brushBindLines = 0;
uint32_t shaderRecordCalls = 0;
uint32_t lastShaderRecord = 0xFFFFFFFF;

// Prints eight words from a guest address, or eight zeros when the 32 bytes are not readable, so a
// row of zeros does not prove that the memory holds zeros.
void ReportWords(const char* label, uint32_t address) {
  uint32_t words[8] = {};
  if (guest_IsPointerRange(address, 32)) {
    for (uint32_t i = 0; i < 8; ++i) words[i] = guest_ReadU32(address + 4 * i);
  }
  hook_Report("  %s=%08X %08X %08X %08X %08X %08X %08X %08X\n", label, words[0], words[1], words[2],
              words[3], words[4], words[5], words[6], words[7]);
}

// Prints the newest recorded function entries first, from a ring of 64. The total keeps counting
// past 64 and the mask turns it into a slot: with a total of 70, entry -0 is slot 69 & 63 = 5 and
// entry -6 is slot 63. Keep count at 64 or less, or the output repeats slots.
void ReportRecentEntries(const char* label, uint32_t count) {
  const uint32_t total = guest_Context.recentFunctionCount;
  const uint32_t shown = total < count ? total : count;
  for (uint32_t i = 0; i < shown; ++i) {
    hook_Report("  %s[-%u]=%08X\n", label, i, guest_Context.recentFunctions[(total - 1 - i) & 63]);
  }
}

// ---- Road-block traces ----

HookSwitchAnswer roadblockFilterRead = -1;
bool roadblockOn = false;
uint32_t roadblockFilter = 0;
// Set at stage 1 of hook_RoadblockModelTrace and read by IsRoadblockPrimitive, so the primitive
// and queue traces have no model to match until that stage has run.
uint32_t roadblockModel = 0;
uint32_t roadblockModelLines = 0;
uint32_t roadblockPrimitiveLines = 0;
uint32_t renderQueueAbiLines = 0;
uint32_t roadblockQueueLines = 0;
std::atomic<uint32_t> roadblockCensusDone{0};

// A primitive of the road-block model: on an 88-byte boundary inside its primitive array.
bool IsRoadblockPrimitive(uint32_t primitive) {
  if (!guest_IsPointerRange(roadblockModel, 0x84)) return false;
  const uint32_t array = guest_ReadU32(roadblockModel + 0x80);
  int16_t count;
  std::memcpy(&count, guest_HostAddress(roadblockModel + 0x78), 2);
  // The lower-bound test must come before the subtraction, which is unsigned and would wrap for an
  // address below the array. The count limits reject empty, negative and implausibly large arrays.
  if (count < 1 || count > 4096 || primitive < array) return false;
  const uint32_t offset = primitive - array;
  return offset % 88 == 0 && offset / 88 < static_cast<uint32_t>(count);
}

// ---- World traces ----

HookSwitchAnswer traceWorldComposed = -1;
HookSwitchAnswer traceWorldXfrm = -1;
uint64_t worldComposedCount = 0;
uint64_t worldXfrmCount = 0;
constexpr float kNearestX = 1236.8f;
constexpr float kNearestZ = -1356.0f;

// Returns the squared distance in the x-z plane, leaving height out. The point (1239.8, 5, -1352)
// differs by 3 and 4 and gives about 25. The square is enough for comparing, so no root is taken.
float DistanceToPoint2(const float t[3]) {
  const float dx = t[0] - kNearestX;
  const float dz = t[2] - kNearestZ;
  return dx * dx + dz * dz;
}

// The count includes the current sample, so callers increment it first. A count of 1 seeds both
// bounds from the sample, which lets the arrays start at zero without those zeros entering the
// range.
void FoldRange(uint64_t count, const float t[3], float minimum[3], float maximum[3]) {
  for (int i = 0; i < 3; ++i) {
    if (count == 1 || t[i] < minimum[i]) minimum[i] = t[i];
    if (count == 1 || t[i] > maximum[i]) maximum[i] = t[i];
  }
}

// Keeps the sample with the smallest squared distance to the fixed point, under the same counting
// rule as FoldRange. On a tie the earlier sample stays, because the comparison is strict.
void FoldNearest(uint64_t count, const float t[3], float nearest[3], float* distance2) {
  const float d2 = DistanceToPoint2(t);
  if (count == 1 || d2 < *distance2) {
    *distance2 = d2;
    for (int i = 0; i < 3; ++i) nearest[i] = t[i];
  }
}

// The translation row (+48..+56) of a guest 4 x 4 matrix; false when it is not readable.
bool Translation(uint32_t matrix, float out[3]) {
  if (!guest_IsPointerRange(matrix, 64)) return false;
  hook_GuestVec3(matrix + 48, out);
  return true;
}

// ---- Screen flash, satellite colour, sync, constants ----

HookSwitchAnswer traceScreenFlash = -1;
uint32_t screenFlashLines = 0;
uint32_t dimmerLines = 0;
uint32_t lastDimmer[8] = {};
uint32_t lastDimmerObject = 0;
uint64_t lastDimmerMs = 0;
HookSwitchAnswer traceBrush2d = -1;
HookSwitchAnswer traceBrush3d = -1;
uint32_t brush2dLines = 0;
uint32_t brush3dLines[4] = {};
HookSwitchAnswer traceHumvee = -1;
std::atomic<uint32_t> humveeDone{0};
HookSwitchAnswer traceSatellite = -1;
uint32_t satelliteLines = 0;
// Parallel arrays: entry i of the colours belongs to site i, and only the first satelliteSiteCount
// entries are in use.
uint32_t satelliteSites[16];
uint32_t satelliteColours[16];
uint32_t satelliteSiteCount = 0;
HookSwitchAnswer traceSync = -1;
HookSwitchValue syncDelay{};
uint64_t syncFirstMs = 0;
uint32_t syncLines = 0;
HookSwitchAnswer traceConstantSource = -1;
uint32_t constantSourceLines = 0;
HookSwitchAnswer traceShaderDirect = -1;
uint32_t shaderDirectLines = 0;
uint32_t lastDirectFormat = 0xFFFFFFFF;
uint32_t lastDirectStart = 0xFFFFFFFF;

}  // namespace

// ---- Repairs ----

uint32_t hook_StaticLightRefresh(uint32_t light) {
  if (hook_SwitchPresent("KESTRION_DISABLE_STATIC_LIGHT_REFRESH", &staticLightRefreshOff)) return 0;
  if (!guest_IsPointerRange(light, 0x248)) return 0;
  // Bit 0 of the byte at +0x1A0 must be set and the word at +0x1D0 must be zero. The range check
  // above covers these reads and the furthest one, at +0x240.
  if ((*guest_HostAddress(light + 0x1A0) & 1) == 0 || guest_ReadU32(light + 0x1D0) != 0) return 0;
  if (guest_ReadU32(light + 0x1A8) != 0x80000000 || guest_ReadU32(light + 0x240) != 0x80000000) {
    return 0;
  }
  const uint32_t colour = guest_ReadU32(light + 0x1A4);
  const float radius = hook_ReadGuestFloat(light + 0x23C);
  // Only the low 24 bits of the colour count, so FF000000 is treated as black and gets no refresh.
  // Writing the radius test as a negated greater-than also turns away NaN.
  if ((colour & 0xFFFFFF) == 0 || !(radius > 0.0f)) return 0;
  const uint32_t camera = guest_ReadU32(kGameCamera);
  if (!guest_IsPointerRange(camera, 0x4C)) return 0;
  const float range = hook_ReadGuestFloat(light + 0x154);
  const float reach = hook_ReadGuestFloat(light + 0x1B0);
  if (!std::isfinite(range) || !std::isfinite(reach)) return 0;
  // The camera has to be within range minus reach. With a range of 50 and a reach of 20 the limit
  // is 30: offsets of 18 and 24 give 324 + 576 = 900, equal to 30 squared, and pass, while 19 and
  // 24 give 937 and fail.
  const float d = range - reach;
  if (!(d > 0.0f)) return 0;
  const float dx = hook_ReadGuestFloat(camera + 0x40) - hook_ReadGuestFloat(light + 0x70);
  const float dz = hook_ReadGuestFloat(camera + 0x48) - hook_ReadGuestFloat(light + 0x78);
  if (!std::isfinite(dx) || !std::isfinite(dz) || dx * dx + dz * dz > d * d) return 0;
  // The sample limit applies to the report alone; the answer is 1 whether or not a line is
  // printed.
  if (hook_TakeSample(&staticLightRefreshes, 64)) {
    hook_Report(
        "[STATIC-LIGHT-REFRESH] light=%08X color=%08X distance=%.6g range=%.6g radius=%.6g\n",
        light, colour, static_cast<double>(std::sqrt(dx * dx + dz * dz)),
        static_cast<double>(range), static_cast<double>(radius));
  }
  return 1;
}

// Draws the fringe items of the four hair lists ahead of their usual turn and takes each drawn one
// out of its list. FindHairRenderer chooses the lists that can be handled, IsFringeItem picks the
// items, and the renderer's own guest methods do the drawing.
void hook_HairOrder() {
  // Both test switches must be set for the game's order to be kept; one of them alone changes
  // nothing.
  if (host_EnvSwitch("KESTRION_TEST_ISOLATE_INPUT") != nullptr &&
      host_EnvSwitch("KESTRION_TEST_HAIR_ORIGINAL_ORDER") != nullptr) {
    return;
  }
  GuestContextSnapshot snapshot;
  // The renderer methods run as guest code on the current guest stack and may change registers.
  // The whole context is saved once here and put back after the last list, so the interrupted
  // guest code continues with the values it had.
  guest_SaveContext(&snapshot);
  uint32_t drawn = 0;
  for (uint32_t list = 0; list < 4; ++list) {
    HairRenderer renderer;
    if (!FindHairRenderer(list, &renderer)) continue;
    // Holds the address of the word that points to the current item, first the list head and later
    // the +0x90 field of the last item left in place. An item can then be removed with one write,
    // whether it is first or in the middle.
    uint32_t link = kHairListHeads + 4 * list;
    uint32_t drawnHere = 0;
    for (uint32_t step = 0; step < kHairListSteps; ++step) {
      const uint32_t item = guest_ReadU32(link);
      if (item == 0 || !guest_IsPointerRange(item, 0x94)) break;
      // Read before a guest method runs, because drawing could change the item. An item that names
      // itself as its successor ends the walk, as does a null or unreadable item.
      const uint32_t next = guest_ReadU32(item + 0x90);
      if (next == item) break;
      if (!IsFringeItem(item)) {
        // An item that is not fringe stays in the list, and the link moves on to its own successor
        // field.
        link = item + 0x90;
        continue;
      }
      // Unlinks the item before drawing it, so a later walk of this list does not meet it and draw
      // it twice. The link address stays where it is: in A, F, B with F as fringe, A's successor
      // becomes B and the next step reads B from the same word.
      guest_WriteU32(link, next);
      // Begin is held back until the first fringe item turns up, and end runs only if begin did,
      // so a list without fringe causes no guest calls.
      if (drawnHere == 0) CallRendererMethod(renderer.begin, renderer.object, nullptr);
      CallRendererMethod(renderer.draw, renderer.object, &item);
      ++drawnHere;
    }
    if (drawnHere != 0) CallRendererMethod(renderer.end, renderer.object, nullptr);
    drawn += drawnHere;
  }
  guest_RestoreContext(&snapshot);
  if (drawn != 0 && host_EnvSwitch("KESTRION_TRACE_HAIR_ORDER") != nullptr &&
      hook_TakeSample(&hairOrderLines, 8)) {
    hook_Report("[HAIR-ORDER] drew %u fringe item(s) before vehicle glass\n", drawn);
  }
}

// Returns the texture to bind. Zero and addresses from 0x10000 to 0x3FFFFE0 pass unchanged, the
// upper limit leaving 32 bytes below 64 MB. Other values, such as 0x80123456, become 0, and this
// happens even after the report's sample limit is used up.
uint32_t hook_TextureBindInvalid(uint32_t caller, uint32_t stage, uint32_t texture) {
  if (texture == 0 || (texture >= 0x10000 && texture <= 0x3FFFFE0)) return texture;
  if (hook_TakeSample(&invalidTextureBinds, 64)) {
    hook_Report("[TEXTURE-BIND-INVALID] caller=%08X stage=%u texture=%08X; binding NULL\n", caller,
                stage, texture);
  }
  return 0;
}

void hook_RenderQueueAbiTrace(uint32_t phase, uint32_t shader, uint32_t target, uint32_t esiBefore,
                              uint32_t esiAfter, uint32_t ediBefore, uint32_t ediAfter,
                              uint32_t espBefore, uint32_t espAfter, uint32_t item,
                              uint32_t renderState) {
  // Compares the registers saved around a call through target: by x86 convention the callee
  // preserves esi and edi, and here esp is expected to match too. This report depends on no
  // switch, and the limit of 16 keeps it short.
  if (phase == 1 && (esiAfter != esiBefore || ediAfter != ediBefore || espAfter != espBefore) &&
      hook_TakeSample(&renderQueueAbiLines, 16)) {
    hook_Report(
        "[RENDER-QUEUE-ABI] phase=%u shader=%u target=%08X esi=%08X/%08X edi=%08X/%08X "
        "esp=%08X/%08X\n",
        phase, shader, target, esiAfter, esiBefore, ediAfter, ediBefore, espAfter, espBefore);
  }
  // Items of the road-block model: the flush stage is the phase word the queue keeps at
  // 0x7ACDD0, the shader object the render-state word of the site.
  if (hook_RoadblockModelFilter() == 0 || !guest_IsPointerRange(item, 0x94)) return;
  const uint32_t primitive = guest_ReadU32(item + 0x60);
  // The primitive is tested before a sample is taken, so items of other models do not use up the
  // 512 lines.
  if (!IsRoadblockPrimitive(primitive) || !hook_TakeSample(&roadblockQueueLines, 512)) return;
  uint16_t flags;
  uint16_t bones;
  std::memcpy(&flags, guest_HostAddress(item + 0x64), 2);
  std::memcpy(&bones, guest_HostAddress(item + 0x66), 2);
  hook_Report(
      "[ROADBLOCK-QUEUE] sample=%u stage=%u phase=%u shader=%u item=%08X shader-object=%08X "
      "target=%08X primitive=%08X flags=%04X bones=%u matrices=%08X state=%08X texture=%08X "
      "color=%08X next=%08X\n",
      roadblockQueueLines, guest_ReadU32(0x7ACDD0), phase, shader, item, renderState, target,
      primitive, flags, bones, guest_ReadU32(item + 0x68), guest_ReadU32(item + 0x6C),
      guest_ReadU32(item + 0x70), guest_ReadU32(item + 0x78), guest_ReadU32(item + 0x90));
}

// ---- Stream source and vertex shader: the GPU emulation's draws read these on every call ----

void hook_D3dStreamSourceTrace(uint32_t vertexBuffer, uint32_t stride, uint32_t stream) {
  const bool readable = guest_IsPointerRange(vertexBuffer, 24);
  const uint32_t data = readable ? guest_ReadU32(vertexBuffer + 4) : 0;
  // Must stay ahead of every return, since draws depend on it. An unreadable vertex buffer is
  // registered with data address 0, so the stream does not keep the address of an earlier buffer.
  nv2a_SetVertexStream(stream, data, stride);
  if (stream != 0 || stride != 24 || !readable) return;

  // Keeps the low 27 bits, so a high alias and the plain address compare equal: 0x83000000 becomes
  // 0x3000000. The trace takes offsets from 32 MB upward and skips a repeat of the one it last
  // printed.
  const uint32_t dataOffset = data & 0x7FFFFFF;
  if (hook_SwitchPresent("KESTRION_TRACE_STREAM_SOURCE", &traceStreamSource) &&
      dataOffset >= 0x2000000 && dataOffset != lastStreamTraced &&
      hook_TakeSample(&streamSourceLines, 128)) {
    lastStreamTraced = dataOffset;
    const uint32_t objectData = guest_ReadU32(vertexBuffer + 12);
    const uint32_t objectOffset = objectData & 0x7FFFFFF;
    const uint32_t bytes = guest_ReadU32(vertexBuffer + 16);
    hook_Report(
        "[D3D-STREAM-SOURCE] #%u vb=%08X stride=%u header=%08X %08X %08X object-data=%08X "
        "header-offset=%08X object-offset=%08X object=%u-bytes/%u-verts\n",
        streamSourceLines, vertexBuffer, stride, guest_ReadU32(vertexBuffer),
        guest_ReadU32(vertexBuffer + 4), guest_ReadU32(vertexBuffer + 8), objectData, dataOffset,
        objectOffset, bytes, bytes / stride);
    ReportWords("header-data", dataOffset);
    // Prints the same offset again with the top bit set, which shows whether both addresses reach
    // the same words.
    ReportWords("kseg0-data", dataOffset | 0x80000000u);
    if (objectOffset != dataOffset) ReportWords("object-data", objectOffset);
  }
  if (hook_SwitchPresent("KESTRION_TRACE_BRUSH3D_BIND", &traceBrushBind) &&
      guest_ReadU32(vertexBuffer + 16) == 24 && guest_ReadU32(vertexBuffer + 20) == 6144 &&
      hook_TakeSample(&brushBindLines, 4)) {
    hook_Report("[BRUSH3D-BIND] vb=%08X data=%08X lock=%08X recent-index=%u\n", vertexBuffer, data,
                guest_ReadU32(vertexBuffer + 8), guest_Context.recentFunctionCount);
    ReportRecentEntries("brush-recent", 64);
  }
}

// Tells the GPU emulation about the shader on every call, then traces changes only. Repeats still
// raise the call counter while the switch is on, so the gap between two printed call numbers shows
// how many calls went by.
void hook_D3dVertexShaderRecordTrace(uint32_t shaderHandle) {
  nv2a_NoteGuestVertexShader(shaderHandle);
  if (!hook_SwitchPresent("KESTRION_TRACE_VERTEX_SHADER_RECORDS", &traceShaderRecords)) return;
  ++shaderRecordCalls;
  if (shaderHandle == lastShaderRecord) return;
  lastShaderRecord = shaderHandle;
  PgraphFrameCounters counters{};
  nv2a_GetFrameCounters(&counters);
  // Bit 0 separates the two kinds of value. When it is set, the record lies one byte below: handle
  // 0x1234561 is read from 0x1234560, as eight rows of 16 bytes. A value with the bit clear is not
  // followed as a pointer.
  const bool handle = (shaderHandle & 1) != 0;
  hook_Report("[D3D-VSH-RECORD] call=%u draw=%u shader=%08X kind=%s\n", shaderRecordCalls,
              counters.draws, shaderHandle, handle ? "handle" : "fvf");
  if (!handle || !guest_IsPointerRange(shaderHandle - 1, 128)) return;
  for (uint32_t row = 0; row < 8; ++row) {
    const uint32_t at = shaderHandle - 1 + 16 * row;
    hook_Report("  +%02X %08X %08X %08X %08X\n", 16 * row, guest_ReadU32(at), guest_ReadU32(at + 4),
                guest_ReadU32(at + 8), guest_ReadU32(at + 12));
  }
}

void hook_D3dVertexShaderDirectTrace(uint32_t vertexInputArray, uint32_t start) {
  if (!hook_SwitchPresent("KESTRION_TRACE_VERTEX_SHADER_DIRECT", &traceShaderDirect)) return;
  PgraphFrameCounters counters{};
  nv2a_GetFrameCounters(&counters);
  // Waits until the draw counter has reached 100000, so early draws take no samples. The 256 bytes
  // checked are the sixteen 16-byte inputs printed below.
  if (counters.draws < 100000 || !guest_IsPointerRange(vertexInputArray, 256)) return;
  const uint32_t format = guest_ReadU32(vertexInputArray);
  // A repeat means the same first word and the same start; a change in one of the other inputs
  // alone does not cause a new line.
  if (format == lastDirectFormat && start == lastDirectStart) return;
  lastDirectFormat = format;
  lastDirectStart = start;
  if (!hook_TakeSample(&shaderDirectLines, 64)) return;
  hook_Report("[D3D-VSH-DIRECT] sample=%u draw=%u format=%08X start=%u\n", shaderDirectLines,
              counters.draws, format, start);
  for (uint32_t i = 0; i < 16; ++i) {
    const uint32_t at = vertexInputArray + 16 * i;
    hook_Report("  input%u=%08X %08X %08X %08X\n", i, guest_ReadU32(at), guest_ReadU32(at + 4),
                guest_ReadU32(at + 8), guest_ReadU32(at + 12));
  }
}

void hook_D3dConstantSourceTrace(uint32_t firstConstant, uint32_t source, uint32_t dwordCount) {
  if (!hook_SwitchPresent("KESTRION_TRACE_D3D_CONSTANT_SOURCE", &traceConstantSource)) return;
  // Only uploads of 12 dwords are followed, which are three rows of four words and so 48 bytes.
  // Other sizes leave before they can take a sample.
  if (dwordCount != 12 || !guest_IsPointerRange(source, 48)) return;
  if (!hook_TakeSample(&constantSourceLines, 16)) return;
  hook_Report("[D3D-CONSTANT-SOURCE] #%u constant=%u source=%08X dwords=%u\n", constantSourceLines,
              firstConstant, source, dwordCount);
  for (uint32_t row = 0; row < 3; ++row) {
    const uint32_t at = source + 16 * row;
    hook_Report("  row%u=%08X %08X %08X %08X\n", row, guest_ReadU32(at), guest_ReadU32(at + 4),
                guest_ReadU32(at + 8), guest_ReadU32(at + 12));
  }
  ReportRecentEntries("constant-source-recent", 32);
}

void hook_D3dSyncTrace(uint32_t phase) {
  if (!hook_SwitchPresent("KESTRION_TRACE_D3D_SYNC", &traceSync)) return;
  const uint64_t now = hook_NowMs();
  // Zero stands for "no call yet", so a clock reading of 0 is stored as 1. The delay counts from
  // the first traced call, not from program start: a first call at 1000 with a delay of 5000
  // prints from 6000 on.
  if (syncFirstMs == 0) syncFirstMs = now != 0 ? now : 1;
  if (now - syncFirstMs <
      hook_SwitchNumberOnce("KESTRION_TRACE_D3D_SYNC_DELAY_MS", 0, &syncDelay)) {
    return;
  }
  if (!hook_TakeSample(&syncLines, 64)) return;
  const uint32_t root = hook_ReadGuestWord(0x299378);
  const uint32_t base = guest_IsPointerRange(root, 0x938) ? guest_ReadU32(root + 0x934) : 0;
  uint32_t queued = 0, completed = 0, status = 0;
  // Without a device base the three register values stay 0 and the line is still printed with the
  // guest registers.
  if (root != 0 && base != 0) {
    // Reads of the GPU register window: the GPU emulation serves them.
    queued = guest_ReadU32(base + 0x3240);
    completed = guest_ReadU32(base + 0x3244);
    status = guest_ReadU32(base + 0x400700);
  }
  const GuestContext& c = guest_Context;
  hook_Report(
      "[D3D-SYNC] phase=%u eax=%08X ebx=%08X ecx=%08X edx=%08X esi=%08X edi=%08X esp=%08X "
      "root=%08X device=%08X queued=%08X completed=%08X status=%08X\n",
      phase, c.eax, c.ebx, c.ecx, c.edx, c.esi, c.edi, c.esp, root, base, queued, completed,
      status);
}

// ---- Road-block traces ----

uint32_t hook_RoadblockModelFilter() {
  if (roadblockFilterRead < 0) {
    hook_ReadHexFilter(host_EnvSwitch("KESTRION_TRACE_ROADBLOCK_MODEL"), &roadblockOn,
                       &roadblockFilter);
    roadblockFilterRead = 1;
  }
  return roadblockOn ? 1 : 0;
}

void hook_RoadblockModelTrace(uint32_t stage, uint32_t model, uint32_t segment, uint32_t argument) {
  if (hook_RoadblockModelFilter() == 0) return;
  // In stages 0 and 1 the segment argument holds the value compared with the filter, and stage 1
  // stores its argument as the model to follow. Later stages match on that model; the zero test
  // keeps a null model from matching before one has been stored.
  if (stage <= 1) {
    if (segment != roadblockFilter) return;
    if (stage == 1) roadblockModel = argument;
  } else if (model != roadblockModel || roadblockModel == 0) {
    return;
  }
  if (!hook_TakeSample(&roadblockModelLines, 1024)) return;
  // Stages 6 to 10 are the ones where segment is a readable segment record. The other stages, and
  // an unreadable segment, print the raw values instead.
  if (stage < 6 || stage > 10 || !guest_IsPointerRange(segment, 0x58)) {
    hook_Report("[ROADBLOCK-MODEL] sample=%u stage=%u object=%08X value0=%08X value1=%08X\n",
                roadblockModelLines, stage, model, segment, argument);
    return;
  }
  uint16_t flags;
  uint16_t bone;
  std::memcpy(&flags, guest_HostAddress(segment + 0x46), 2);
  std::memcpy(&bone, guest_HostAddress(segment + 0x44), 2);
  uint32_t attributeFlags = 0;
  uint32_t attributeColour = 0;
  // Only at stage 8 is the argument followed, as an attribute record; in other stages both
  // attribute values print as 0.
  if (stage == 8 && guest_IsPointerRange(argument, 16)) {
    attributeColour = guest_ReadU32(argument + 8);
    attributeFlags = guest_ReadU32(argument + 12) & 0xFF;
  }
  hook_Report(
      "[ROADBLOCK-MODEL] sample=%u stage=%u model=%08X segment=%08X arg=%08X lod=%02X "
      "texture=%08X state=%08X flags=%04X bone=%u attr-flags=%02X attr-color=%08X\n",
      roadblockModelLines, stage, model, segment, argument, *guest_HostAddress(segment + 0x54),
      guest_ReadU32(segment + 0x30), guest_ReadU32(segment + 0x20), flags, bone, attributeFlags,
      attributeColour);
}

void hook_RoadblockPrimitiveTrace(uint32_t stage, uint32_t primitive) {
  if (hook_RoadblockModelFilter() == 0) return;
  // Set on every call while the filter is on, before the primitive is checked, so it depends
  // neither on a match nor on the sample limit.
  RoadblockModelFlag = 1;
  if (!IsRoadblockPrimitive(primitive) || !guest_IsPointerRange(primitive, 20)) return;
  if (!hook_TakeSample(&roadblockPrimitiveLines, 1024)) return;
  hook_Report(
      "[ROADBLOCK-PRIMITIVE] sample=%u stage=%u primitive=%08X indices=%08X stream=%08X "
      "type=%08X start=%u count=%u\n",
      roadblockPrimitiveLines, stage, primitive, guest_ReadU32(primitive),
      guest_ReadU32(primitive + 4), guest_ReadU32(primitive + 8), guest_ReadU32(primitive + 12),
      guest_ReadU32(primitive + 16));
}

// Finds actors without a list, by stepping through guest memory in 16-byte steps and comparing the
// first word with three class words. The switch is tested before the one-shot, so a call with the
// switch off does not spend the single census.
void hook_RoadblockActorCensus() {
  if (host_EnvSwitch("KESTRION_TRACE_ROADBLOCK_ACTORS") == nullptr) return;
  if (!hook_OneShot(&roadblockCensusDone)) return;
  uint32_t base = 0, general = 0, player = 0;
  // The upper bound leaves room for the furthest field read below, the byte at +0x950: 0x3FFE6AC +
  // 0x950 is 0x3FFEFFC, still under 64 MB.
  for (uint32_t actor = 0x800000; actor <= 0x3FFE6AC; actor += 16) {
    const uint32_t classWord = guest_ReadU32(actor);
    const bool isBase = classWord == 0x2E2818;
    const bool isGeneral = classWord == 0x2E2CE0;
    const bool isPlayer = classWord == kPlayerClassWord;
    if (!isBase && !isGeneral && !isPlayer) continue;
    float position[3];
    hook_GuestVec3(actor + 0xE0, position);
    // Keeps actors within 400 units of (1595, 1510) on each axis, a square from x 1195 to 1995 and
    // z 1110 to 1910, at whatever finite height. The finite test comes first because a NaN would
    // pass the distance comparisons.
    if (!std::isfinite(position[0]) || !std::isfinite(position[1]) || !std::isfinite(position[2]) ||
        std::fabs(position[0] - 1595.0f) > 400.0f || std::fabs(position[2] - 1510.0f) > 400.0f) {
      continue;
    }
    base += isBase;
    general += isGeneral;
    player += isPlayer;
    hook_Report(
        "[ROADBLOCK-ACTOR] actor=%08X vtable=%08X pos=(%.7g,%.7g,%.7g) camera-vis=%.7g "
        "invisible=%u render-vtable=%08X render-flags=%08X model=%08X weapon-flags=%08X "
        "weapon-model=%08X\n",
        actor, classWord, static_cast<double>(position[0]), static_cast<double>(position[1]),
        static_cast<double>(position[2]), static_cast<double>(hook_ReadGuestFloat(actor + 0x154)),
        isGeneral ? *guest_HostAddress(actor + 0x950) : 0u, guest_ReadU32(actor + 0x58),
        guest_ReadU32(actor + 0x50), guest_ReadU32(actor + 0x3C), guest_ReadU32(actor + 0x8D4),
        guest_ReadU32(actor + 0x8DC));
  }
  hook_Report("[ROADBLOCK-ACTOR] census base=%u general=%u player=%u\n", base, general, player);
}

// ---- World traces: lines under their switch, and the open asset summary ----

void hook_WorldComposedTrace(uint32_t kind, uint32_t matrix, uint32_t copyMatrix) {
  WorldAssetSummary& summary = hook_WorldAssetSummary;
  const bool trace = hook_SwitchPresent("KESTRION_TRACE_WORLD_COMPOSED", &traceWorldComposed);
  if (!trace && summary.state != 1) return;
  float t[3] = {};
  float copy[3] = {};
  const bool haveMatrix = Translation(matrix, t);
  const bool haveCopy = Translation(copyMatrix, copy);
  // The summary uses the translation of the copy, not of the source matrix. An unreadable copy is
  // not counted, so the zeros it leaves in the array cannot widen the range, though a trace line
  // would still show them.
  if (summary.state == 1 && haveCopy) {
    const uint64_t n = ++summary.composedTotal;
    if (kind == 1) ++summary.composedProperties;
    if (kind == 2) ++summary.composedSpores;
    FoldRange(n, copy, summary.composedMinimum, summary.composedMaximum);
    FoldNearest(n, copy, summary.composedNearest, &summary.composedDistance2);
  }
  if (!trace) return;
  const uint64_t n = ++worldComposedCount;
  if (!hook_FirstOrPowerOfTwo(n)) return;
  (void)haveMatrix;
  hook_Report(
      "[WORLD-COMPOSED] n=%llu asset=%08X kind=%u matrix=%08X copy=%08X "
      "matrix-t=(%.6g,%.6g,%.6g) copy-t=(%.6g,%.6g,%.6g)\n",
      static_cast<unsigned long long>(n), summary.asset, kind, matrix, copyMatrix,
      static_cast<double>(t[0]), static_cast<double>(t[1]), static_cast<double>(t[2]),
      static_cast<double>(copy[0]), static_cast<double>(copy[1]), static_cast<double>(copy[2]));
}

void hook_WorldXfrmTrace(uint32_t matrix, uint32_t chunk) {
  WorldAssetSummary& summary = hook_WorldAssetSummary;
  const bool trace = hook_SwitchPresent("KESTRION_TRACE_WORLD_XFRM", &traceWorldXfrm);
  if (!trace && summary.state != 1) return;
  if (!guest_IsPointerRange(matrix, 64)) return;
  float m[16];
  std::memcpy(m, guest_HostAddress(matrix), 64);
  // The fourth row of the matrix holds the translation, so this points at x, y and z in elements
  // 12 to 14.
  const float* t = m + 12;
  if (summary.state == 1) {
    const uint64_t n = ++summary.transforms;
    FoldRange(n, t, summary.minimum, summary.maximum);
    FoldNearest(n, t, summary.nearestShell, &summary.nearestDistance2);
    // The same position after a half turn about the vertical axis. If the shell lies near
    // (-1236.8, y, 1356), this distance comes out near zero while the plain one is large, which
    // shows a world that is turned round.
    const float mirrored[3] = {-t[0], t[1], -t[2]};
    FoldNearest(n, mirrored, summary.rotatedNearest, &summary.rotatedDistance2);
  }
  if (!trace) return;
  const uint64_t n = ++worldXfrmCount;
  if (!hook_FirstOrPowerOfTwo(n)) return;
  double d[16];
  for (int i = 0; i < 16; ++i) d[i] = m[i];
  hook_Report(
      "[WORLD-XFRM] n=%llu matrix=%08X chunk=%08X x=(%.6g,%.6g,%.6g,%.6g) "
      "y=(%.6g,%.6g,%.6g,%.6g) z=(%.6g,%.6g,%.6g,%.6g) t=(%.6g,%.6g,%.6g,%.6g)\n",
      static_cast<unsigned long long>(n), matrix, chunk, d[0], d[1], d[2], d[3], d[4], d[5], d[6],
      d[7], d[8], d[9], d[10], d[11], d[12], d[13], d[14], d[15]);
}

// ---- Screen flash and satellite colour ----

void hook_ScreenFlashSetTrace(uint32_t object, uint32_t colour, float time, uint32_t flag) {
  // hook_ScreenDimmerTrace asks for the same switch and shares this cached answer, so the two
  // traces are on or off together.
  if (!hook_SwitchNonEmpty("KESTRION_TRACE_SCREEN_FLASH", &traceScreenFlash)) return;
  if (!hook_TakeSample(&screenFlashLines, 64)) return;
  const SurvivorSnapshot& survivor = hook_SurvivorSnapshot;
  const uint64_t now = hook_NowMs();
  // The age is 0 without a valid snapshot or when its tick lies ahead of the clock, where the
  // unsigned subtraction would wrap. A snapshot from 1500 read at 1740 gives 240.
  const uint64_t age = survivor.valid != 0 && now >= survivor.tickMs ? now - survivor.tickMs : 0;
  hook_Report(
      "[SCREEN-FLASH-SET] sample=%u object=%08X color=%08X time=%g/%08X flag=%d main=%08X/%08X "
      "time_rate=%g survivor_sample=%d/%u age_ms=%llu ai=%08X human=%08X ratio=%g last_hp=%g "
      "state=%08X survivor=%08X\n",
      screenFlashLines, object, colour, static_cast<double>(time), hook_FloatBits(time),
      static_cast<int32_t>(flag), hook_ReadGuestWord(object, 8), hook_ReadGuestWord(object + 4),
      static_cast<double>(hook_ReadGuestFloat(0x413F98)), static_cast<int32_t>(survivor.valid),
      survivor.stage, static_cast<unsigned long long>(age), survivor.ai, survivor.context,
      static_cast<double>(survivor.ratio), static_cast<double>(survivor.lastHp), survivor.state,
      survivor.survivor);
}

// Prints a site when it is first seen and again when its colour changes. The table holds 16 sites;
// further ones are ignored, while those already in it are still followed.
void hook_SatelliteColorTrace(uint32_t site, uint32_t colour) {
  if (!hook_SwitchPresent("KESTRION_TRACE_SATELLITE_COLOR", &traceSatellite)) return;
  uint32_t slot = 0;
  while (slot < satelliteSiteCount && satelliteSites[slot] != site) ++slot;
  if (slot == satelliteSiteCount) {
    if (satelliteSiteCount == 16) return;
    ++satelliteSiteCount;
    satelliteSites[slot] = site;
  } else if (satelliteColours[slot] == colour) {
    return;
  }
  // Stored before the sample is taken, so the table stays current after the line limit has been
  // reached.
  satelliteColours[slot] = colour;
  if (!hook_TakeSample(&satelliteLines, 2048)) return;
  hook_Report("[SATELLITE-COLOR] sample=%u tick=%llu site=%08X color=%08X fp_top=%u\n",
              satelliteLines, static_cast<unsigned long long>(hook_NowMs()), site, colour,
              static_cast<uint32_t>(guest_Context.x87Top) & 7);
}

// ---- Screen dimmer, brushes and the Humvee render item ----

// The dimmer record the trace follows: the object's words +0..+0x1C (class, dimmer colour, its
// flag, flash colour, its flag, timer, duration, spare).
void hook_ScreenDimmerTrace(uint32_t dimmerObject) {
  if (!hook_SwitchNonEmpty("KESTRION_TRACE_SCREEN_FLASH", &traceScreenFlash)) return;
  if (!guest_IsPointerRange(dimmerObject, 32)) return;
  uint32_t record[8];
  std::memcpy(record, guest_HostAddress(dimmerObject), sizeof record);
  const float timer = hook_ReadGuestFloat(dimmerObject + 0x14);
  const float duration = hook_ReadGuestFloat(dimmerObject + 0x18);
  const uint64_t now = hook_NowMs();
  // The comparison covers all eight words including the timer at +0x14, so a moving timer alone
  // counts as a change.
  const bool changed =
      dimmerObject != lastDimmerObject || std::memcmp(record, lastDimmer, sizeof record) != 0;
  // An unchanged record with a positive timer is repeated after 250 ms: if the last one passed at
  // 1000, a call at 1249 is quiet and one at 1250 goes on.
  const bool running = timer > 0.0f && now - lastDimmerMs >= 250;
  if (!changed && !running) return;
  lastDimmerObject = dimmerObject;
  std::memcpy(lastDimmer, record, sizeof record);
  lastDimmerMs = now;
  if (!hook_TakeSample(&dimmerLines, 1024)) return;
  hook_Report(
      "[SCREEN-DIMMER] sample=%u tick=%llu object=%08X dimmer=%08X flag=%d flash=%08X flag=%d "
      "timer=%g/%g main=%08X/%08X time_rate=%g\n",
      dimmerLines, static_cast<unsigned long long>(now), dimmerObject, record[1],
      static_cast<int>(record[2] & 0xFF), record[3], static_cast<int>(record[4] & 0xFF),
      static_cast<double>(timer), static_cast<double>(duration), record[0], record[1],
      static_cast<double>(hook_ReadGuestFloat(0x413F98)));
}

// Stage 4 traces a 2D brush and its texture record, and stages 1 to 3 trace 3D painting. Each path
// has its own switch and counters.
void hook_BrushTextureTrace(uint32_t stage, uint32_t objectPrimitive) {
  if (stage == 4) {
    // The 2D trace also waits until hook_MenuLabelLineCount is no longer zero, which ties its 128
    // samples to the time after menu labels have been counted.
    if (!hook_SwitchPresent("KESTRION_TRACE_BRUSH2D_MENU", &traceBrush2d) ||
        hook_MenuLabelLineCount == 0 || !guest_IsPointerRange(objectPrimitive, 12)) {
      return;
    }
    // The primitive's brush object (+4) holds its texture record at +68, its dimensions at +88
    // and its flags at +92; the record is a texture resource (data +4, format +12, size +16).
    const uint32_t object = guest_ReadU32(objectPrimitive + 4);
    if (!guest_IsPointerRange(object, 93) || !hook_TakeSample(&brush2dLines, 128)) return;
    const uint32_t texture = guest_ReadU32(object + 68);
    const bool readable = guest_IsPointerRange(texture, 20);
    hook_Report(
        "[BRUSH2D-TEXTURE] sample=%u prim=%08X hash=%08X object=%08X d3d=%08X format=%08X "
        "size=%08X data=%08X dims=%08X flags=%02X\n",
        brush2dLines, objectPrimitive, guest_ReadU32(objectPrimitive + 8), object, texture,
        readable ? guest_ReadU32(texture + 12) : 0, readable ? guest_ReadU32(texture + 16) : 0,
        readable ? guest_ReadU32(texture + 4) : 0, guest_ReadU32(object + 88),
        *guest_HostAddress(object + 92));
    return;
  }
  // The stage test must stay first, because the stage then indexes brush3dLines. Stage 2 is
  // allowed 256 lines and the other two 16 each.
  if (stage < 1 || stage > 3 ||
      !hook_SwitchPresent("KESTRION_TRACE_BRUSH3D_PAINT", &traceBrush3d) ||
      !hook_TakeSample(&brush3dLines[stage], stage == 2 ? 256 : 16)) {
    return;
  }
  const uint32_t first = guest_ReadU32(0x7AC7C0);
  const uint32_t current = guest_ReadU32(0x7AC7C4);
  hook_Report(
      "[BRUSH3D-PAINT] #%u stage=%u pointer=%08X low=%08X active=%u first=%08X cur=%08X "
      "end=%08X prims=%u\n",
      brush3dLines[stage], stage, objectPrimitive, objectPrimitive & 0x7FFFFFF,
      current != first ? 1u : 0u, first, current, guest_ReadU32(0x7AC7A4), guest_ReadU32(0x7AC7D4));
  uint32_t data[6] = {};
  // The pointer is masked to its low 27 bits before the range check and the copy, so both use the
  // same address; an unreadable one prints six zeros.
  if (guest_IsPointerRange(objectPrimitive & 0x7FFFFFF, 24)) {
    std::memcpy(data, guest_HostAddress(objectPrimitive & 0x7FFFFFF), sizeof data);
  }
  hook_Report("  data=%08X %08X %08X %08X %08X %08X\n", data[0], data[1], data[2], data[3], data[4],
              data[5]);
}

// The first render item with its words +0..+24 all 0, once the aircraft route has finished: its
// primitive +0x60, flags +0x64, bones +0x66, bone matrices +0x68, state +0x6C, texture +0x70,
// inverse scale +0x74 and the world matrix +0x20..+0x5F.
void hook_HumveeRenderItemTrace(uint32_t renderItem) {
  // Reading the done flag here ends later calls early, before the item's words are scanned.
  if (!hook_SwitchPresent("KESTRION_TRACE_HUMVEE_RENDER_ITEM", &traceHumvee) ||
      input_TestRouteState.aircraftDone == 0 || humveeDone.load() != 0 ||
      !guest_IsPointerRange(renderItem, 0x94)) {
    return;
  }
  for (uint32_t offset = 0; offset <= 24; offset += 4) {
    if (guest_ReadU32(renderItem + offset) != 0) return;
  }
  // Claimed only after an item has matched, so items that fail the zero test do not use up the
  // single report.
  if (!hook_OneShot(&humveeDone)) return;
  uint16_t flags;
  uint16_t bones;
  std::memcpy(&flags, guest_HostAddress(renderItem + 0x64), 2);
  std::memcpy(&bones, guest_HostAddress(renderItem + 0x66), 2);
  hook_Report(
      "[HUMVEE-RENDER-ITEM] item=%08X prim=%08X flags=%04X bones=%u boneptr=%08X state=%08X "
      "texture=%08X invscale=%08X\n",
      renderItem, guest_ReadU32(renderItem + 0x60), flags, bones, guest_ReadU32(renderItem + 0x68),
      guest_ReadU32(renderItem + 0x6C), guest_ReadU32(renderItem + 0x70),
      guest_ReadU32(renderItem + 0x74));
  for (uint32_t row = 0; row < 4; ++row) {
    const uint32_t at = renderItem + 0x20 + 16 * row;
    hook_Report("  world%u=%08X %08X %08X %08X\n", row, guest_ReadU32(at), guest_ReadU32(at + 4),
                guest_ReadU32(at + 8), guest_ReadU32(at + 12));
  }
}

// The draw pair's diagnostic switches as rows of one table, the gate files that hold a family
// back until a file appears, capture file names that must fit their buffers, and the sinks the
// captures hand their pictures to.
#include <windows.h>
#include <d3d11.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/d3d/d3d.h"
#include "runtime/nv2a/nv2a_internal.h"

namespace {

using F = Nv2aSwitchFamily;

// Answers true only for an existing path that is not a directory. A null or empty path is refused
// before Windows is asked, and on each false return *lastWrite is left as the caller had it, so
// read the time only after true.
bool HostFileProbe(const char* path, uint64_t* lastWrite) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (path == nullptr || path[0] == '\0') return false;
  if (!GetFileAttributesExA(path, GetFileExInfoStandard, &data)) return false;
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return false;
  // The time is optional, since a gate check asks only whether the file is there. The two 32-bit
  // halves are joined into one number, so two write times can be compared with a plain < or ==.
  if (lastWrite != nullptr) {
    *lastWrite = (uint64_t{data.ftLastWriteTime.dwHighDateTime} << 32) |
                 data.ftLastWriteTime.dwLowDateTime;
  }
  return true;
}

// Never null: it starts at the host probe, and nv2a_SetFileProbe puts the host probe back when
// handed null. That is why nv2a_ProbeFile can call it unchecked.
Nv2aFileProbe g_fileProbe = &HostFileProbe;
// Starts with all its sinks null, so until a set is installed the captures, the blit and the
// present below do nothing.
Nv2aCaptureSinks g_sinks{};

}  // namespace

// Each row holds a switch's name, its family and the draw path it belongs to. The array bound is
// fixed by kDrawSwitchCount, so a row added or removed here needs that constant changed too: too
// many rows will not compile, while too few leave zeroed rows whose null name would reach strcmp
// in nv2a_FindDrawSwitch.
const Nv2aDrawSwitch nv2a_DrawSwitches[kDrawSwitchCount] = {
    {"KESTRION_TRACE_PGRAPH_DRAWS", F::kDrawCounting, kSwitchBoth},

    {"KESTRION_TRACE_ARRAY_WINDOW", F::kWindowsAndFilters, kSwitchArray},
    {"KESTRION_TRACE_ARRAY_SURFACE_WINDOW", F::kWindowsAndFilters, kSwitchArray},
    {"KESTRION_TRACE_ARRAY_DRAW_MIN", F::kWindowsAndFilters, kSwitchArray},
    {"KESTRION_TRACE_ARRAY_TARGET", F::kWindowsAndFilters, kSwitchArray},
    {"KESTRION_TRACE_ARRAY_VERTICES", F::kWindowsAndFilters, kSwitchArray},
    {"KESTRION_TRACE_IMMEDIATE", F::kWindowsAndFilters, kSwitchImmediate},
    {"KESTRION_TRACE_IMMEDIATE_WINDOW", F::kWindowsAndFilters, kSwitchImmediate},
    {"KESTRION_TRACE_DRAW_MIN", F::kWindowsAndFilters, kSwitchImmediate},
    {"KESTRION_TRACE_DRAW_TARGET", F::kWindowsAndFilters, kSwitchImmediate},
    {"KESTRION_TRACE_DRAW_SOURCE", F::kWindowsAndFilters, kSwitchImmediate},
    {"KESTRION_TRACE_TEXTURE_OFFSET", F::kWindowsAndFilters, kSwitchArray},
    {"KESTRION_TRACE_INLINE_ARRAY", F::kWindowsAndFilters, kSwitchArray},
    {"KESTRION_TRACE_COMBINER", F::kWindowsAndFilters, kSwitchArray},
    {"KESTRION_TRACE_SKY_STATE", F::kWindowsAndFilters, kSwitchArray},
    {"KESTRION_TRACE_SPLASH_VSH", F::kWindowsAndFilters, kSwitchArray},
    {"KESTRION_TRACE_HOST_DEPTH_BASE", F::kWindowsAndFilters, kSwitchArray},
    {"KESTRION_TRACE_HOST_BLEND_BASE", F::kWindowsAndFilters, kSwitchArray},
    {"KESTRION_TRACE_HOST_BLEND_IMMEDIATE", F::kWindowsAndFilters, kSwitchImmediate},
    {"KESTRION_TRACE_VSH_STATE_HASH", F::kWindowsAndFilters, kSwitchArray},
    {"KESTRION_TRACE_VSH_STATE_BASE", F::kWindowsAndFilters, kSwitchArray},
    {"KESTRION_TRACE_VSH_STATE_AFTER_STANDUP", F::kWindowsAndFilters, kSwitchArray},

    {"KESTRION_TRACE_CLOUD_FLIGHT", F::kRecognisedScenes, kSwitchBoth},
    {"KESTRION_TRACE_ROTOR_WASH", F::kRecognisedScenes, kSwitchBoth},
    {"KESTRION_TRACE_ROADBLOCK_PGRAPH", F::kRecognisedScenes, kSwitchArray},
    {"KESTRION_TRACE_RAIN", F::kRecognisedScenes, kSwitchArray},
    {"KESTRION_TRACE_RAIN_DRAW_MIN", F::kRecognisedScenes, kSwitchArray},
    {"KESTRION_TRACE_RAIN_AFTER_MOVIE", F::kRecognisedScenes, kSwitchArray},
    {"KESTRION_CAPTURE_RAIN", F::kRecognisedScenes, kSwitchArray},
    {"KESTRION_TRACE_FULLSCREEN_IMMEDIATE", F::kRecognisedScenes, kSwitchBoth},
    {"KESTRION_TRACE_FULLSCREEN_IMMEDIATE_GATE_FILE", F::kRecognisedScenes, kSwitchBoth},
    {"KESTRION_CAPTURE_COLORED_OVERLAY_PREFIX", F::kRecognisedScenes, kSwitchArray},
    {"KESTRION_TRACE_SUSPICIOUS_FLARE_BOUNDS", F::kRecognisedScenes, kSwitchImmediate},
    {"KESTRION_TRACE_SUSPICIOUS_FLARE_GATE_FILE", F::kRecognisedScenes, kSwitchImmediate},
    {"KESTRION_CAPTURE_SUSPICIOUS_FLARE_PREFIX", F::kRecognisedScenes, kSwitchImmediate},
    {"KESTRION_CAPTURE_FLARE_COMPOSITE_PREFIX", F::kRecognisedScenes, kSwitchImmediate},
    {"KESTRION_CAPTURE_FLARE_COMPOSITE_GATE_FILE", F::kRecognisedScenes, kSwitchImmediate},
    {"KESTRION_CAPTURE_FLARE_PROBE_PREFIX", F::kRecognisedScenes, kSwitchImmediate},
    {"KESTRION_CAPTURE_FLARE_PROBE_GATE_FILE", F::kRecognisedScenes, kSwitchImmediate},
    {"KESTRION_CAPTURE_GLOW_STAGES", F::kRecognisedScenes, kSwitchImmediate},
    {"KESTRION_CAPTURE_GLOW_PREFIX", F::kRecognisedScenes, kSwitchImmediate},
    {"KESTRION_CAPTURE_GLOW_COUNT", F::kRecognisedScenes, kSwitchImmediate},
    {"KESTRION_CAPTURE_SATELLITE_PASS_PREFIX", F::kRecognisedScenes, kSwitchImmediate},
    {"KESTRION_CAPTURE_HUMVEE_REPAIR_PATH", F::kRecognisedScenes, kSwitchArray},
    {"KESTRION_CAPTURE_SKY_NOW", F::kRecognisedScenes, kSwitchArray},
    {"KESTRION_CAPTURE_SPLASH", F::kRecognisedScenes, kSwitchArray},

    {"KESTRION_CAPTURE_DRAW_SOURCE_PREFIX", F::kCapturesAndDumps, kSwitchImmediate},
    {"KESTRION_CAPTURE_DRAW_TARGET_AFTER_PREFIX", F::kCapturesAndDumps, kSwitchImmediate},
    {"KESTRION_CAPTURE_DRAW_TARGET", F::kCapturesAndDumps, kSwitchImmediate},
    {"KESTRION_CAPTURE_DRAW_MIN", F::kCapturesAndDumps, kSwitchImmediate},
    {"KESTRION_CAPTURE_DRAW_COUNT", F::kCapturesAndDumps, kSwitchImmediate},
    {"KESTRION_DUMP_ARRAY_PATH", F::kCapturesAndDumps, kSwitchArray},
    {"KESTRION_CAPTURE_ARRAY_BASE", F::kCapturesAndDumps, kSwitchArray},
    {"KESTRION_CAPTURE_ARRAY_STRIDE", F::kCapturesAndDumps, kSwitchArray},
    {"KESTRION_CAPTURE_ARRAY_DRAW", F::kCapturesAndDumps, kSwitchArray},
    {"KESTRION_CAPTURE_ARRAY_START", F::kCapturesAndDumps, kSwitchArray},
    {"KESTRION_CAPTURE_ARRAY_COUNT", F::kCapturesAndDumps, kSwitchArray},
    {"KESTRION_CAPTURE_ARRAY_VSH_BEFORE_HASH", F::kCapturesAndDumps, kSwitchArray},
    {"KESTRION_CAPTURE_ARRAY_VSH_BEFORE_PATH", F::kCapturesAndDumps, kSwitchArray},
    {"KESTRION_CAPTURE_ARRAY_DUMP_PATH", F::kCapturesAndDumps, kSwitchArray},
    {"KESTRION_CAPTURE_ARRAY_TARGET", F::kCapturesAndDumps, kSwitchArray},
    {"KESTRION_CAPTURE_ARRAY_SURFACE_DRAW", F::kCapturesAndDumps, kSwitchArray},
    {"KESTRION_CAPTURE_ARRAY_GAMEPLAY", F::kCapturesAndDumps, kSwitchArray},
    {"KESTRION_CAPTURE_ARRAY_VSH_HASH", F::kCapturesAndDumps, kSwitchArray},
    {"KESTRION_CAPTURE_ARRAY_VSH_AFTER_PATH", F::kCapturesAndDumps, kSwitchArray},
    {"KESTRION_CAPTURE_GAMEPLAY_ARRAY_SERIES_PREFIX", F::kCapturesAndDumps, kSwitchArray},
    {"KESTRION_CAPTURE_GAMEPLAY_ARRAY_SERIES_STRIDE", F::kCapturesAndDumps, kSwitchArray},
    {"KESTRION_CAPTURE_GAMEPLAY_ARRAY_SERIES_LIMIT", F::kCapturesAndDumps, kSwitchArray},
    {"KESTRION_CAPTURE_GAMEPLAY_ARRAY_SERIES_EXACT", F::kCapturesAndDumps, kSwitchArray},
    {"KESTRION_CAPTURE_GAMEPLAY_ARRAY_SERIES_DUMP_PATH", F::kCapturesAndDumps, kSwitchArray},
};

// Exact, case-sensitive match by a walk through the table. Null comes back both for a null name
// and for a name with no row, and the returned row is static, so callers may keep the pointer.
const Nv2aDrawSwitch* nv2a_FindDrawSwitch(const char* name) {
  if (name == nullptr) return nullptr;
  for (const Nv2aDrawSwitch& row : nv2a_DrawSwitches) {
    if (std::strcmp(row.name, name) == 0) return &row;
  }
  return nullptr;
}

const char* nv2a_DrawSwitchValue(const Nv2aDrawSwitch& row) {
  return nv2a_EnvSwitch(row.name);
}

// Reads the switches anew on each call and stops at the first row of the family that has a value.
// Only a null value counts as unset here; the text itself is not examined, so numbers and paths
// turn a family on just as flags do.
bool nv2a_DrawSwitchFamilyOn(Nv2aSwitchFamily family) {
  for (const Nv2aDrawSwitch& row : nv2a_DrawSwitches) {
    if (row.family == family && nv2a_DrawSwitchValue(row) != nullptr) return true;
  }
  return false;
}

// The probe is replaced for the whole process, and nv2a_GateFileOpen goes through it as well, so a
// substitute can open and close gates without touching the disk.
void nv2a_SetFileProbe(Nv2aFileProbe probe) {
  g_fileProbe = probe != nullptr ? probe : &HostFileProbe;
}

bool nv2a_ProbeFile(const char* path, uint64_t* lastWrite) {
  return g_fileProbe(path, lastWrite);
}

// A gate holds something back only when its switch names a file. With the switch unset the answer
// is true, with it set the answer follows the file's presence at this moment, so deleting the file
// closes the gate again.
bool nv2a_GateFileOpen(const char* gateSwitch) {
  const char* path = nv2a_EnvSwitch(gateSwitch);
  if (path == nullptr) return true;
  return nv2a_ProbeFile(path, nullptr);
}

// Either the whole name fits or none of it is kept. A cut name could lose its number or extension
// and land on another capture's file, so callers must build their file only after true.
bool nv2a_FormatCapturePath(char* out, size_t size, const char* what, const char* format, ...) {
  if (out == nullptr || size == 0) return false;
  va_list arguments;
  va_start(arguments, format);
  const int length = std::vsnprintf(out, size, format, arguments);
  va_end(arguments);
  // vsnprintf returns the length the full text needs, without the terminator, and a negative
  // number on a formatting error. With a buffer of 8, "a-1.bmp" gives 7 and fits, while "a-01.bmp"
  // gives 8 and is refused because the terminator has no room.
  if (length >= 0 && static_cast<size_t>(length) < size) return true;
  // Leaves an empty string in place of the cut one, which nv2a_CaptureTextureBmp ignores even if a
  // caller passes it on.
  out[0] = '\0';
  std::fprintf(stderr, "[PGRAPH-CAPTURE-SKIPPED] %s: file name longer than %zu characters\n",
               what != nullptr ? what : "capture", size - 1);
  std::fflush(stderr);
  return false;
}

// The struct is copied, so the caller's own may go away afterwards, but the functions it points to
// must stay callable. Null clears all the sinks at once. A new set replaces the old one whole;
// members left null in it do not keep their earlier sink.
void nv2a_SetCaptureSinks(const Nv2aCaptureSinks* sinks) {
  g_sinks = sinks != nullptr ? *sinks : Nv2aCaptureSinks{};
}

// The reference is to the live set, not a snapshot: after a later nv2a_SetCaptureSinks it shows
// the new sinks.
const Nv2aCaptureSinks& nv2a_GetCaptureSinks() {
  return g_sinks;
}

uint32_t nv2a_ColorTargetAddress() {
  const PgraphState& g = nv2a_Pgraph;
  // The sum is wrapped to 27 bits, so the result stays below 0x8000000. A base of 0x7000000 with
  // an offset of 0x1000000 gives 0x8000000, which wraps to 0.
  return (g.colorDma.base + g.colorOffset) & 0x7FFFFFF;
}

void nv2a_CaptureTextureBmp(void* texture, const char* path) {
  if (texture != nullptr && path != nullptr && path[0] != '\0' &&
      g_sinks.captureTexture != nullptr) {
    g_sinks.captureTexture(texture, path);
  }
}

bool nv2a_BlitSurfaceToBackBuffer(const PgraphSurface& surface) {
  if (g_sinks.blitToBackBuffer == nullptr) return false;
  // The copy leaves the back buffer bound; a capture taken before a draw must not move that
  // draw onto the back buffer, so the draw's targets and viewports come back afterwards.
  ID3D11DeviceContext* context = d3d8_GetContext();
  ID3D11RenderTargetView* target = nullptr;
  ID3D11DepthStencilView* depth = nullptr;
  // Sized to the most viewports the pipeline can hold, so that the whole set can be saved whatever
  // the draw bound.
  D3D11_VIEWPORT viewports[D3D11_VIEWPORT_AND_SCISSORRECT_OBJECT_COUNT_PER_PIPELINE];
  UINT viewportCount = D3D11_VIEWPORT_AND_SCISSORRECT_OBJECT_COUNT_PER_PIPELINE;
  if (context != nullptr) {
    // Each view returned here carries a reference of its own, which has to be released once the
    // views are bound again.
    context->OMGetRenderTargets(1, &target, &depth);
    // The count goes in as the array's capacity and comes back as the number of viewports bound,
    // which is the number restored below.
    context->RSGetViewports(&viewportCount, viewports);
  }
  const bool shown = g_sinks.blitToBackBuffer(surface.texture, surface.shaderView,
                                              surface.physicalWidth, surface.physicalHeight) != 0;
  if (context != nullptr) {
    // With no saved target the count is 0, which unbinds the back buffer and still puts the depth
    // view back.
    context->OMSetRenderTargets(target != nullptr ? 1 : 0, &target, depth);
    context->RSSetViewports(viewportCount, viewports);
    // These drop only the references taken by OMGetRenderTargets; the context holds its own while
    // the views are bound.
    if (target != nullptr) target->Release();
    if (depth != nullptr) depth->Release();
  }
  return shown;
}

bool nv2a_ShowSurfaceThroughBackBuffer(const PgraphSurface& surface, const char* path) {
  // The blit must succeed before the capture, because the capture sink is given only a path and
  // takes what the back buffer then holds.
  if (surface.texture == nullptr || !nv2a_BlitSurfaceToBackBuffer(surface)) return false;
  // A missing capture sink does not change the answer: true means the surface reached the back
  // buffer, not that a file was written.
  if (g_sinks.captureBackBuffer != nullptr) g_sinks.captureBackBuffer(path);
  return true;
}

void nv2a_PresentThroughSinks() {
  if (g_sinks.presentFrame != nullptr) g_sinks.presentFrame();
}

// Tests presence alone, so the value's text plays no part. Use nv2a_SwitchNumber where the value
// matters.
bool nv2a_SwitchSet(const char* name) {
  return nv2a_EnvSwitch(name) != nullptr;
}

// The fallback covers only an unset or empty switch. Text that is no number gives 0, not the
// fallback, and parsing stops at the first character that does not fit: "0x10" is 16 with radix 0
// or 16 but 0 with radix 10. Values too large for the type come back as its maximum.
uint64_t nv2a_SwitchNumber(const char* name, uint64_t fallback, int radix) {
  const char* value = nv2a_EnvSwitch(name);
  if (value == nullptr || value[0] == '\0') return fallback;
  return std::strtoull(value, nullptr, radix);
}

// The preview-log reports of the service road: the recent present intervals once a second, the
// performance figures every five seconds, and the state report written with them or on demand.
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "runtime/d3d/d3d.h"
#include "runtime/devtools/devtools.h"
#include "runtime/hooks/hooks.h"
#include "runtime/host/host.h"
#include "runtime/nv2a/nv2a.h"
#include "runtime/options/options.h"

namespace {

// Turns present counters, GPU state and guest memory into preview-log lines. host_FrameReports is
// called once per service poll and keeps its progress in one shared record, with separate clocks
// for the one-second and five-second reports. WriteFrameHistory continues from the last serial
// stored there, so an interval is not logged twice. host_GpuStateReport can be called at any time,
// since it uses none of that record, and it reads guest words through helpers that turn an
// unusable address into 0.
struct FrameReportState {
  bool started = false;
  ULONGLONG lastHistoryMs = 0;
  uint64_t lastSerial = 0;
  ULONGLONG intervalStartMs = 0;
  ULONGLONG previousPollMs = 0;
  ULONGLONG maxGapMs = 0;
  uint32_t polls = 0, scanouts = 0, refreshes = 0;
  uint64_t lastPresents = 0;
};
FrameReportState frames;

// Exactly enough for 96 five-digit intervals: 5 characters for the first and 6 for each of the
// other 95 make 575. With six-digit values, 82 fit.
constexpr size_t kHistoryTextCapacity = 576;  // 575 characters and the NUL

// A guest word, or 0 when it is not in guest RAM or there is no guest memory.
uint32_t GuestWord(uint32_t address) {
  if (guest_Context.memoryBase == nullptr || !guest_IsPointerRange(address, 4)) return 0;
  uint32_t value;
  std::memcpy(&value, guest_HostAddress(address), 4);
  return value;
}
// Reinterprets the bits instead of converting the number: 0x3F800000 reads as 1.0, and an
// unreadable address gives 0.0.
float GuestFloat(uint32_t address) {
  const uint32_t bits = GuestWord(address);
  float value;
  std::memcpy(&value, &bits, 4);
  return value;
}

void WriteFrameHistory() {
  uint32_t intervals[96];
  uint64_t total = 0;
  const uint32_t count = d3d8_GetFrameTimes(frames.lastSerial, intervals, 96, &total);
  // Counts the intervals since the previous report, which may exceed the 96 fetched. From serial
  // 100 to 250 that is 150; with 96 written, 54 are logged as omitted.
  const uint64_t newer = total > frames.lastSerial ? total - frames.lastSerial : 0;
  char text[kHistoryTextCapacity] = "";
  size_t used = 0;
  uint32_t samples = 0;
  for (uint32_t i = 0; i < count; ++i) {
    char value[16];
    const int length = std::snprintf(value, sizeof value, "%s%u", i == 0 ? "" : ",", intervals[i]);
    // Stops before a value that would not fit whole, so no number is cut in the middle. The values
    // left out count as omitted.
    if (used + static_cast<size_t>(length) >= kHistoryTextCapacity) break;
    // The extra byte copies the terminator, which the next value overwrites, so the text is a
    // valid string after every step.
    std::memcpy(text + used, value, static_cast<size_t>(length) + 1);
    used += static_cast<size_t>(length);
    ++samples;
  }
  host_PreviewLog("frame-history",
                  "interval_serial=%llu samples=%u omitted=%llu chronological_us=%s",
                  static_cast<unsigned long long>(total), samples,
                  static_cast<unsigned long long>(newer - samples), text);
  // Moves past omitted intervals too; they are not offered again.
  frames.lastSerial = total;
}

}  // namespace

void host_FrameReports(bool ready, bool refreshed) {
  // Polls made while the log is inactive are not counted.
  if (!host_PreviewLogActive()) return;
  const ULONGLONG now = GetTickCount64();
  if (!frames.started || now - frames.lastHistoryMs >= 1000) {
    // The first call starts the clocks at the present time. Left at zero, they would make the
    // first gap as long as the system's uptime and set off the five-second report at once.
    if (!frames.started) {
      frames.intervalStartMs = now;
      frames.previousPollMs = now;
    }
    frames.started = true;
    frames.lastHistoryMs = now;
    WriteFrameHistory();
    host_GpuStateReport("scene");
  }
  ++frames.polls;
  // The gap must be taken before the previous poll time is overwritten.
  if (now - frames.previousPollMs > frames.maxGapMs) frames.maxGapMs = now - frames.previousPollMs;
  frames.previousPollMs = now;
  if (ready) ++frames.scanouts;
  if (refreshed) ++frames.refreshes;
  // At 4999 ms this still returns; at 5000 the figures are written. The real length is logged
  // because a late poll can stretch the interval.
  if (now - frames.intervalStartMs <= 4999) return;
  FrameTimeStats stats{};
  d3d8_GetFrameTimeStats(&stats);
  host_PreviewLog("performance",
                  "interval_ms=%llu service_polls=%u service_scanouts=%u submitted_frames=%llu "
                  "vblank_refreshes=%u max_service_gap_ms=%llu",
                  static_cast<unsigned long long>(now - frames.intervalStartMs), frames.polls,
                  frames.scanouts,
                  static_cast<unsigned long long>(stats.totalPresents - frames.lastPresents),
                  frames.refreshes, static_cast<unsigned long long>(frames.maxGapMs));
  host_PreviewLog(
      "frame-times", "last_frames=%u mean_ms=%.3f p50_ms=%.3f p95_ms=%.3f p99_ms=%.3f max_ms=%.3f",
      stats.sampleCount, stats.meanMs, stats.p50Ms, stats.p95Ms, stats.p99Ms, stats.maxMs);
  // The baseline starts at 0, so the first report's submitted frames include presents made before
  // the interval began.
  frames.lastPresents = stats.totalPresents;
  frames.intervalStartMs = now;
  frames.polls = frames.scanouts = frames.refreshes = 0;
  frames.maxGapMs = 0;
}

void host_GpuStateReport(const char* tag) {
  if (!host_PreviewLogActive()) return;
  LastDrawState draw{};
  nv2a_GetLastDrawState(&draw);
  host_PreviewLog("gpu-state",
                  "last_draw color=%08X depth=%08X vsh=%08X comb=%08X primitive=%u ztest=%u "
                  "zwrite=%u blend=%u alpha=%u textures=%08X,%08X,%08X,%08X",
                  draw.color, draw.zeta, draw.vsh, draw.comb, draw.primitive, draw.ztest,
                  draw.zwrite, draw.blend, draw.alpha, draw.texAddress[0], draw.texAddress[1],
                  draw.texAddress[2], draw.texAddress[3]);
  // Without guest memory this line is left out, while the later ones are still written with zeros
  // for guest words.
  if (guest_Context.memoryBase != nullptr) {
    float standing[8];
    // The eight floats lie 32 bytes apart, from 0x323358 to 0x323438.
    for (uint32_t i = 0; i < 8; ++i) standing[i] = GuestFloat(0x323358 + 32 * i);
    host_PreviewLog("faction-standing",
                    "to_player_by_faction=%.6g,%.6g,%.6g,%.6g,%.6g,%.6g,%.6g,%.6g event_active=%u "
                    "event_free=%u event_high_water=%u",
                    standing[0], standing[1], standing[2], standing[3], standing[4], standing[5],
                    standing[6], standing[7], GuestWord(0x365EB4), GuestWord(0x30E7B0),
                    GuestWord(0x30E7A0));
  }
  const uint32_t camera = GuestWord(0x414104);
  // The position is three floats at offsets 64, 68 and 72, so 76 bytes must be readable. Otherwise
  // zeros are logged.
  const bool cameraValid = guest_IsPointerRange(camera, 76);
  PgraphFrameCounters counters{};
  nv2a_GetFrameCounters(&counters);
  const Nv2aPusherReport pusher = nv2a_GetPusherReport();
  // The caller's tag names this line alone; the others have fixed names.
  host_PreviewLog(tag,
                  "state=%08X camera=%08X pos=%.3f,%.3f,%.3f pfifo=%u/%u method=%04X draws=%u "
                  "verts=%u clears=%u ignored=%u",
                  GuestWord(0x413F68), camera, cameraValid ? GuestFloat(camera + 64) : 0.0f,
                  cameraValid ? GuestFloat(camera + 68) : 0.0f,
                  cameraValid ? GuestFloat(camera + 72) : 0.0f, pusher.stage, pusher.submission,
                  pusher.lastMethod, counters.draws, counters.vertices, counters.clears,
                  counters.declined);
  hook_HqStateDump();
  hook_AudioSourcesReport();
  const uint32_t stream = GuestWord(0x85BF18);
  uint32_t used = 0, active = 0, pending = 0;
  // 952 covers the last word read, at offset 948.
  if (guest_IsPointerRange(stream, 952)) {
    used = GuestWord(stream + 536);
    active = GuestWord(stream + 948);
    // Equal words at offsets 4 and 8 give 0, so a nonzero first word is what signals 64. The
    // unsigned difference survives wrap-around: 3 minus 60, modulo 64, is 7.
    pending = GuestWord(stream) != 0 ? 64 : (GuestWord(stream + 8) - GuestWord(stream + 4)) % 64;
  }
  // Here ready means that the camera pointer is usable, nothing more.
  host_PreviewLog("world-loading",
                  "ready=%d world_pos=%.3f,%.3f,%.3f freecam=%d awake=%u stream_used=%u "
                  "stream_active=%u stream_pending=%u",
                  cameraValid ? 1 : 0, GuestFloat(0x641D70), GuestFloat(0x641D74),
                  GuestFloat(0x641D78), devtools_FreeCamEnabled(), GuestWord(0x30EE74), used,
                  active, pending);
  int outputWidth = 0, outputHeight = 0, internalWidth = 0, internalHeight = 0;
  options_OutputResolution(&outputWidth, &outputHeight);
  options_InternalRenderSize(&internalWidth, &internalHeight);
  host_PreviewLog("options",
                  "output=%ux%u internal=%ux%u fps_cap=%d vsync=%d aspect=%d af16=%d distance=%d "
                  "haze=%d npc_draw=%d npc_lod=%d display=%d",
                  outputWidth, outputHeight, internalWidth, internalHeight, options_FpsCapValue(),
                  options_VSync(), options_AspectRatio(), options_Anisotropic16x(),
                  options_NpcWakeDistance(), options_HazeMode(), options_NpcDrawDistance(),
                  options_NpcLod(), options_DisplayMode());
}

// The translator's switches and small shared predicates: the switch cache keyed by the name's
// address, the clock (host or installed), the microsecond clock, the two depth test gates with
// their gate-file polls, the depth-sampling pass recognition and the trace gates.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/nv2a/nv2a_internal.h"

namespace {

// ---- Clock ----

bool HostCounter(int64_t* count) {
  LARGE_INTEGER value;
  // On failure count is left unwritten and the result says so; nv2a_MicrosecondClock then falls
  // back to the tick count.
  if (!QueryPerformanceCounter(&value)) return false;
  *count = value.QuadPart;
  return true;
}
int64_t HostFrequency() {
  LARGE_INTEGER value;
  // A frequency of 0 also leads nv2a_MicrosecondClock to the tick count.
  return QueryPerformanceFrequency(&value) ? value.QuadPart : 0;
}
uint64_t HostTickCount() {
  return GetTickCount64();
}
constexpr Nv2aClock kHostClock{&HostCounter, &HostFrequency, &HostTickCount};
Nv2aClock g_clock = kHostClock;
int64_t g_microsecondFrequency = 0;  // read on first use

// ---- Switch cache ----

struct SwitchSlot {
  // A null name marks a free slot. A null value in a used slot means the variable was not set,
  // which is cached like any other answer.
  const char* name;
  const char* value;
};
// Has to stay a power of two, since the index is masked with kSwitchSlots - 1.
constexpr uint32_t kSwitchSlots = 512;
SwitchSlot g_switches[kSwitchSlots];

// ---- Gates ----

struct GatePoll {
  // Tells a first poll from a later one. Without it, a clock still below 250 would pass for a
  // recent look and the file would not be checked.
  bool looked = false;
  uint64_t lastLook = 0;  // milliseconds
  bool result = false;
};
GatePoll g_guestDepthPoll;
GatePoll g_preciseDepthPoll;

// -1 means not asked yet; CachedOn then stores 0 or 1.
int32_t g_tracePgraphDraws = -1;
int32_t g_traceMoviePgraph = -1;
int32_t g_traceSurfaceTextures = -1;
int32_t g_tracePgraphTextures = -1;
uint64_t g_surfaceTraceStart = 0;
bool g_surfaceTraceStarted = false;
uint32_t g_movieMethodLines = 0;

// The environment block may be rewritten in place later; the cache keeps its own copy.
const char* CopyValue(const char* value) {
  // Null is passed on as "not set", while a failed allocation gives an empty string, so a variable
  // that is set still tests as present.
  if (value == nullptr) return nullptr;
  const size_t length = std::strlen(value) + 1;
  char* copy = static_cast<char*>(std::malloc(length));
  if (copy != nullptr) std::memcpy(copy, value, length);
  return copy != nullptr ? copy : "";
}

bool ValueOn(const char* value) {
  // Only the first character counts: "0" and "01" are off, "1" and "false" are on.
  return value != nullptr && value[0] != '\0' && value[0] != '0';
}

bool CachedOn(int32_t* word, const char* name) {
  if (*word < 0) *word = ValueOn(nv2a_EnvSwitch(name)) ? 1 : 0;
  return *word == 1;
}

// A gate file is looked at no more often than every 250 ms; in between the last answer stands.
bool PollGateFile(GatePoll* poll, const char* path) {
  const uint64_t now = nv2a_ClockTickCount();
  // A missing file is remembered for the 250 ms just like a present one, so opening or closing the
  // gate can take that long to be noticed.
  if (!poll->looked || now - poll->lastLook >= 250) {
    poll->looked = true;
    poll->lastLook = now;
    poll->result = GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES;
  }
  return poll->result;
}

}  // namespace

void nv2a_SetClock(const Nv2aClock* clock) {
  // The clock is copied, so the caller's structure need not outlive the call. The stored frequency
  // belongs to the old clock and is cleared to be read again.
  g_clock = clock != nullptr ? *clock : kHostClock;
  g_microsecondFrequency = 0;
}
int64_t nv2a_ClockFrequency() {
  return g_clock.performanceFrequency();
}
bool nv2a_ClockCounter(int64_t* count) {
  return g_clock.performanceCounter(count);
}
uint64_t nv2a_ClockTickCount() {
  return g_clock.tickCount();
}

uint64_t nv2a_MicrosecondClock() {
  if (g_microsecondFrequency == 0) g_microsecondFrequency = nv2a_ClockFrequency();
  int64_t count = 0;
  if (g_microsecondFrequency <= 0 || !nv2a_ClockCounter(&count) || count < 0) {
    // The fallback counts in steps of a whole millisecond.
    return nv2a_ClockTickCount() * 1000;
  }
  const uint64_t c = static_cast<uint64_t>(count);
  const uint64_t f = static_cast<uint64_t>(g_microsecondFrequency);
  // Whole seconds and the remainder are converted separately, because count * 1000000 would
  // overflow 64 bits after about 21 days at 10 MHz. With f = 10000000 and c = 25000000 this is 2 *
  // 1000000 + 500000 = 2500000.
  return c / f * 1000000 + nv2a_MulDiv64(c % f, 1000000, f);
}

// Reads the environment once per name and answers from the cache afterwards, so later changes to a
// variable are not seen. The key is the address of the name, not its text: pass string literals,
// because a buffer reused for another name would get the first name's value.
const char* nv2a_EnvSwitch(const char* name) {
  const uintptr_t key = reinterpret_cast<uintptr_t>(name);
  const uint32_t start = static_cast<uint32_t>(((key >> 4) ^ (key >> 12)) & (kSwitchSlots - 1));
  for (uint32_t probe = 0; probe < kSwitchSlots; ++probe) {
    SwitchSlot& slot = g_switches[(start + probe) & (kSwitchSlots - 1)];
    if (slot.name == name) return slot.value;
    // Slots are not freed one by one, so the first free slot on the probe path proves that the
    // name is not cached yet.
    if (slot.name == nullptr) {
      slot.name = name;
      slot.value = CopyValue(std::getenv(name));
      return slot.value;
    }
  }
  // Reached when all 512 slots hold other names; the value then comes straight from the
  // environment, without a copy.
  return std::getenv(name);
}

bool nv2a_SwitchOn(const char* name) {
  return ValueOn(nv2a_EnvSwitch(name));
}

bool nv2a_GuestDepthGateOpen() {
  // Open unless both the test switch and a gate file are given. Being set is what counts here, so
  // even "0" activates the test.
  if (nv2a_EnvSwitch("KESTRION_TEST_GUEST_DEPTH") == nullptr) return true;
  const char* gate = nv2a_EnvSwitch("KESTRION_TEST_GUEST_DEPTH_GATE_FILE");
  if (gate == nullptr) return true;
  return PollGateFile(&g_guestDepthPoll, gate);
}

bool nv2a_PreciseDepthEnabled() {
  // The opposite default to the gate above: off without the switch, on with the switch alone, and
  // decided by the file when one is named.
  if (nv2a_EnvSwitch("KESTRION_TEST_PRECISE_DEPTH") == nullptr) return false;
  const char* gate = nv2a_EnvSwitch("KESTRION_TEST_PRECISE_DEPTH_GATE_FILE");
  if (gate == nullptr) return true;
  return PollGateFile(&g_preciseDepthPoll, gate);
}

bool nv2a_DepthTraceActive() {
  if (nv2a_EnvSwitch("KESTRION_TRACE_DEPTH_METHODS") == nullptr) return false;
  const char* minimum = nv2a_EnvSwitch("KESTRION_TRACE_DEPTH_MIN");
  const char* maximum = nv2a_EnvSwitch("KESTRION_TRACE_DEPTH_MAX");
  const uint64_t low = minimum != nullptr ? std::strtoull(minimum, nullptr, 10) : 0;
  const uint64_t high = maximum != nullptr ? std::strtoull(maximum, nullptr, 10) : 0xFFFFFFFFull;
  const uint64_t draw = nv2a_Pgraph.counters.draws;
  // The upper bound is excluded: a minimum of 10 and a maximum of 20 cover draws 10 to 19.
  return draw >= low && draw < high;
}

bool nv2a_TracePgraphDraws() {
  return CachedOn(&g_tracePgraphDraws, "KESTRION_TRACE_PGRAPH_DRAWS");
}
bool nv2a_TraceMoviePgraph() {
  return CachedOn(&g_traceMoviePgraph, "KESTRION_TRACE_MOVIE_PGRAPH");
}
bool nv2a_TracePgraphTextures() {
  return CachedOn(&g_tracePgraphTextures, "KESTRION_TRACE_PGRAPH_TEXTURES");
}

void nv2a_TraceMovieMethod(const char* name, uint32_t stage, uint32_t parameter) {
  if (!nv2a_TraceMoviePgraph() || stage != 0 || g_movieMethodLines >= 256) return;
  const PgraphTextureStage& s = nv2a_Pgraph.stages[0];
  const uint32_t storedFormat = (s.format >> 8) & 0xFF;
  const bool formatName = std::strcmp(name, "format") == 0;
  // For the format method the new code is in the parameter, not yet necessarily in the stage.
  // Shifting by 9 drops the code's lowest bit, so one comparison covers both 0x24 and 0x25: 0x2400
  // and 0x2500 each give 0x12.
  const bool movie = formatName ? ((parameter >> 9) & 0x7F) == 0x12
                                : (storedFormat == 0x24 || storedFormat == 0x25);
  if (!movie) return;
  std::fprintf(stderr,
               "[PGRAPH-MOVIE-METHOD] sample=%u draw=%llu name=%s param=%08X off=%08X fmt=%08X "
               "ctl0=%08X ctl1=%08X rect=%08X enabled=%d\n",
               g_movieMethodLines, static_cast<unsigned long long>(nv2a_Pgraph.counters.draws),
               name, parameter, s.offset, s.format, s.control0, s.control1, s.imageRect,
               static_cast<int>(s.enabled));
  ++g_movieMethodLines;
}

bool nv2a_SurfaceTraceGateOpen() {
  // The start is noted before the switch is looked at, so the delay runs from the first call after
  // start or reset.
  if (!g_surfaceTraceStarted) {
    g_surfaceTraceStarted = true;
    g_surfaceTraceStart = nv2a_ClockTickCount();
  }
  if (!CachedOn(&g_traceSurfaceTextures, "KESTRION_TRACE_SURFACE_TEXTURES")) return false;
  const char* delay = nv2a_EnvSwitch("KESTRION_TRACE_SURFACE_DELAY_MS");
  if (delay == nullptr || delay[0] == '\0') return true;
  // Base 0 accepts decimal as well as 0x notation.
  return nv2a_ClockTickCount() - g_surfaceTraceStart >= std::strtoull(delay, nullptr, 0);
}

uint32_t nv2a_DepthSamplingProgramHash = 0;

// Returns 2 when the draw samples, through stage 1, the very depth buffer it is testing against,
// and 0 otherwise. Depth writes must be off, so the sampled buffer does not change during the
// draw.
uint32_t nv2a_DetectDepthSamplingPass(const Nv2aDepthSamplingProgram& program) {
  const PgraphState& g = nv2a_Pgraph;
  const PgraphSurfaces& surfaces = nv2a_Surfaces;
  if (g.programHash != nv2a_DepthSamplingProgramHash) return 0;
  // Both indices must be valid before the arrays below are read.
  if (surfaces.boundZeta < 0 || surfaces.boundColor < 0) return 0;
  const PgraphZetaSurface& zeta = surfaces.zeta[surfaces.boundZeta];
  const PgraphSurface& color = surfaces.color[surfaces.boundColor];
  if (zeta.inUse == 0 || zeta.writeSerial == 0) return 0;
  if (g.depthTestEnable == 0 || g.depthWriteEnable != 0) return 0;
  if (zeta.physicalWidth != color.physicalWidth || zeta.physicalHeight != color.physicalHeight) {
    return 0;
  }
  const PgraphTextureStage& stage = g.stages[1];
  if (nv2a_StageTextureAddress(g, 1) != zeta.offset) return 0;
  if (stage.enabled == 0 || ((stage.format >> 8) & 0xFF) != 0x3F) return 0;
  if (program.stage1TextureMode != 1 || program.stage2TextureMode != 16 ||
      program.stage2InputStage != 1) {
    return 0;
  }
  // The texture rectangle is compared with the logical size, since the guest does not know the
  // physical one.
  if ((stage.imageRect >> 16) != color.logicalWidth ||
      (stage.imageRect & 0xFFFF) != color.logicalHeight) {
    return 0;
  }
  return 2;
}

void nv2a_ForgetSwitchesForTest() {
  // The copies of a string the cache made are its own; "" stands for a failed copy.
  for (SwitchSlot& slot : g_switches) {
    if (slot.value != nullptr && slot.value[0] != '\0') std::free(const_cast<char*>(slot.value));
    slot = SwitchSlot{};
  }
  nv2a_ResetGatesForTest();
}

// Makes the gates and trace flags ask again and restarts the trace delay. Cached switch values
// survive this; nv2a_ForgetSwitchesForTest drops them first and then calls here.
void nv2a_ResetGatesForTest() {
  g_guestDepthPoll = GatePoll{};
  g_preciseDepthPoll = GatePoll{};
  g_tracePgraphDraws = g_traceMoviePgraph = g_traceSurfaceTextures = g_tracePgraphTextures = -1;
  g_surfaceTraceStarted = false;
  g_surfaceTraceStart = 0;
  g_movieMethodLines = 0;
}

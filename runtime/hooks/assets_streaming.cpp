// Hooks of the game's loading path: the stream manager's idle budget relief (always on), and the
// traces of the asset dispatcher, the disc cache, package files, the disk-error callback, the
// stream update, the shell pre-warm pass, the script VM and animation instance set-up.
#include <cfloat>
#include <cstdio>
#include <cstring>

#include "runtime/hooks/hooks_internal.h"

namespace {

// Ceiling for the in-use word that hook_StreamIdleRelief reads at manager + 948; at 512000 or
// above there is no relief.
constexpr uint32_t kStreamBudget = 512000;

HookSwitchAnswer assetTrace = -1;
uint32_t assetDispatches = 0;
// False until the first traced dispatch, so that no summary is printed before OpenAssetSummary has
// set the bounds to their starting values.
bool assetDispatchedBefore = false;

HookSwitchAnswer discCacheTrace = -1;
// Requests of 4 bytes draw on their own budget of 32 lines, so a run of them cannot use up the 64
// lines kept for other sizes.
uint32_t discCacheSmallLines = 0;
uint32_t discCacheLines = 0;

HookSwitchAnswer diskErrorTrace = -1;
// Atomic so that, of several threads arriving together, exactly one gets the 0 back from exchange
// and prints.
std::atomic<uint32_t> diskErrorReported{0};

HookSwitchAnswer pblTrace = -1;
uint32_t pblLines = 0;

HookSwitchAnswer streamUpdateTrace = -1;
uint32_t streamUpdateCalls = 0;

HookSwitchAnswer prewarmTrace = -1;

HookSwitchAnswer shlVmTrace = -1;
// Stage 0 sets or clears this; calls of the other stages print only while it is set.
bool shlVmWindowOpen = false;
uint32_t shlVmLines = 0;

HookSwitchAnswer borvanTrace = -1;
uint32_t borvanLines = 0;
struct AnimTraceTriple {
  uint32_t stage, instance, animation;
  bool used;
};
// Filled from the front and never cleared, so in FirstSighting the first unused entry marks the
// end of the stored triples.
AnimTraceTriple animTraceSeen[256];

// Reinterprets the bits instead of converting the number: 0x3F800000 gives 1.0f. memcpy avoids the
// aliasing rules a pointer cast would break.
float FloatOf(uint32_t bits) {
  float value;
  std::memcpy(&value, &bits, 4);
  return value;
}

// No range check here: the caller must have established that four bytes at the address are
// readable, as hook_ShellPrewarmTrace does for its 12-byte position.
double GuestFloatAt(uint32_t address) {
  return static_cast<double>(FloatOf(guest_ReadU32(address)));
}

uint32_t GuestU16(uint32_t address) {
  uint16_t value;
  std::memcpy(&value, guest_HostAddress(address), 2);
  return value;
}

// The newest `limit` entries of the recent-function ring, newest first.
void PrintRecentFunctions(const char* label, uint32_t limit) {
  const uint32_t counter = guest_Context.recentFunctionCount;
  // Capping at the counter keeps counter - 1 - i from going below zero early in a run. Keep
  // `limit` at 64 or less, as a larger one would print ring slots twice.
  const uint32_t shown = counter < limit ? counter : limit;
  for (uint32_t i = 0; i < shown; ++i) {
    // With a counter of 70, entry 0 comes from slot 69 % 64 = 5 and entry 6 from slot 63.
    std::fprintf(stderr, "  %s[-%u]=%08X\n", label, i,
                 guest_Context.recentFunctions[(counter - 1 - i) % 64]);
  }
}

// 32-bit FNV-1a: XOR the byte in, then multiply, modulo 2^32. Size 0 returns the starting value
// without touching `bytes`, which lets hook_AssetDispatchTrace call it with nullptr.
uint32_t Fnv1a(const uint8_t* bytes, uint32_t size) {
  uint32_t hash = 0x811C9DC5u;
  for (uint32_t i = 0; i < size; ++i) hash = (hash ^ bytes[i]) * 0x01000193u;
  return hash;
}

// Writes the raw payload to the path held by the switch. Mode "wb" truncates, so a later dump to
// that path replaces an earlier one; a failed open is passed over silently.
void DumpPayload(const uint8_t* bytes, uint32_t size) {
  const char* path = host_EnvSwitch("KESTRION_DUMP_SHL_PAYLOAD");
  if (path == nullptr || path[0] == '\0') return;
  std::FILE* file = std::fopen(path, "wb");
  if (file == nullptr) return;
  std::fwrite(bytes, 1, size, file);
  std::fclose(file);
}

// Must run before OpenAssetSummary clears the structure, since it prints what was gathered since
// the previous dispatch.
void PrintAssetSummaries(const WorldAssetSummary& s) {
  // With no transforms counted the bounds would still be the FLT_MAX markers, so the line is left
  // out. The composed figures have their own count and are tested separately.
  if (s.transforms != 0) {
    hook_Report(
        "[WORLD-ASSET-SUMMARY] name=%08X xfrms=%llu min=(%.6g,%.6g,%.6g) max=(%.6g,%.6g,%.6g) "
        "nearest-shell=(%.6g,%.6g,%.6g) dist2=%.6g rot180-nearest=(%.6g,%.6g,%.6g) "
        "rot180-dist2=%.6g\n",
        s.asset, static_cast<unsigned long long>(s.transforms), s.minimum[0], s.minimum[1],
        s.minimum[2], s.maximum[0], s.maximum[1], s.maximum[2], s.nearestShell[0],
        s.nearestShell[1], s.nearestShell[2], s.nearestDistance2, s.rotatedNearest[0],
        s.rotatedNearest[1], s.rotatedNearest[2], s.rotatedDistance2);
  }
  if (s.composedTotal != 0) {
    hook_Report(
        "[WORLD-COMPOSED-SUMMARY] name=%08X total=%llu properties=%llu spores=%llu "
        "min=(%.6g,%.6g,%.6g) max=(%.6g,%.6g,%.6g) nearest-shell=(%.6g,%.6g,%.6g) dist2=%.6g\n",
        s.asset, static_cast<unsigned long long>(s.composedTotal),
        static_cast<unsigned long long>(s.composedProperties),
        static_cast<unsigned long long>(s.composedSpores), s.composedMinimum[0],
        s.composedMinimum[1], s.composedMinimum[2], s.composedMaximum[0], s.composedMaximum[1],
        s.composedMaximum[2], s.composedNearest[0], s.composedNearest[1], s.composedNearest[2],
        s.composedDistance2);
  }
}

void OpenAssetSummary(uint32_t asset) {
  WorldAssetSummary& s = hook_WorldAssetSummary;
  s = WorldAssetSummary{};
  s.state = 1;
  s.asset = asset;
  for (int i = 0; i < 3; ++i) {
    // Inverted bounds make the first point win both comparisons: a first x of 5 gives minimum 5
    // and maximum 5.
    s.minimum[i] = s.composedMinimum[i] = FLT_MAX;
    s.maximum[i] = s.composedMaximum[i] = -FLT_MAX;
  }
  s.nearestDistance2 = s.rotatedDistance2 = s.composedDistance2 = FLT_MAX;
}

// An animation record the engine can play: aligned, with aligned joint data, 1..64 joints and
// at least one frame.
bool AnimationValid(uint32_t animation) {
  // The 36 bytes cover the last field read, the 16-bit joint count at +34, so this test has to
  // precede all the reads below.
  if (animation == 0 || (animation & 3) != 0 || !guest_IsPointerRange(animation, 36)) return false;
  const uint32_t joints = guest_ReadU32(animation + 24);
  const uint32_t jointCount = GuestU16(animation + 34);
  return guest_IsPointerRange(joints, 4) && (joints & 3) == 0 && jointCount >= 1 &&
         jointCount <= 64 && GuestU16(animation + 32) != 0;
}

// True the first time a triple is seen (and stored); false once seen or when the table is full.
bool FirstSighting(uint32_t stage, uint32_t instance, uint32_t animation) {
  for (AnimTraceTriple& triple : animTraceSeen) {
    if (!triple.used) {
      triple = {stage, instance, animation, true};
      return true;
    }
    if (triple.stage == stage && triple.instance == instance && triple.animation == animation) {
      return false;
    }
  }
  return false;
}

}  // namespace

// Answers 1 when word +536 is zero, words +272 and +276 match, byte +268 is zero and the in-use
// bytes are under the budget. Only the present use is held to the budget, so 500000 in use with a
// request of 100000 is not refused for exceeding it. A zero request or an unreadable manager gives
// 0.
uint32_t hook_StreamIdleRelief(uint32_t manager, uint32_t requestBytes) {
  if (!guest_IsPointerRange(manager, 952)) return 0;
  const uint32_t inUse = guest_ReadU32(manager + 948);
  // The sum is formed in 64 bits because a huge request would wrap in 32: 0x20 + 0xFFFFFFF0 would
  // come out as 0x10 and pass.
  if (guest_ReadU32(manager + 536) != 0 ||
      guest_ReadU32(manager + 272) != guest_ReadU32(manager + 276) ||
      *guest_HostAddress(manager + 268) != 0 || inUse >= kStreamBudget || requestBytes == 0 ||
      uint64_t{inUse} + requestBytes > kGuestPointerEnd) {
    return 0;
  }
  host_PreviewLog("stream-admission", "idle budget relief used=%u request=%u", inUse, requestBytes);
  return 1;
}

// Each call closes one asset's record and opens the next: it reports the new payload, prints the
// summary gathered under the previous name, reports the dispatch and then resets the summary for
// the new name.
void hook_AssetDispatchTrace(uint32_t assetNameHash, uint32_t type, uint32_t chunk) {
  if (!hook_SwitchPresent("KESTRION_TRACE_ASSET_DISPATCH", &assetTrace)) return;
  const bool chunkValid = guest_IsPointerRange(chunk, 28);
  const uint32_t record = chunkValid ? guest_ReadU32(chunk + 24) : 0;
  // A payload that cannot be read keeps the hash of zero bytes, 811C9DC5, so that value in the log
  // does not by itself prove an empty payload.
  uint32_t data = 0, size = 0, position = 0, digest = Fnv1a(nullptr, 0);
  if (guest_IsPointerRange(record, 20)) {
    data = guest_ReadU32(record + 4);
    size = guest_ReadU32(record + 8);
    position = guest_ReadU32(record + 16);
    // The bytes are read only when the whole payload lies in guest RAM.
    if (guest_IsPointerRange(data, size)) {
      const uint8_t* bytes = guest_HostAddress(data);
      digest = Fnv1a(bytes, size);
      if (assetNameHash == 0xE02DEBB6) DumpPayload(bytes, size);
    }
  }
  hook_Report("[ASSET-PAYLOAD] name=%08X file=%08X data=%08X size=%u position=%u fnv1a=%08X\n",
              assetNameHash, guest_IsPointerRange(record, 20) ? record : 0, data, size, position,
              digest);
  if (assetDispatchedBefore) PrintAssetSummaries(hook_WorldAssetSummary);
  assetDispatchedBefore = true;
  assetDispatches += 1;
  auto word = [&](uint32_t offset) { return chunkValid ? guest_ReadU32(chunk + offset) : 0u; };
  hook_Report(
      "[ASSET-DISPATCH] n=%u name=%08X type=%08X chunk=%08X chunk0=%08X chunk4=%08X chunk8=%08X "
      "chunkC=%08X\n",
      assetDispatches, assetNameHash, type, chunk, word(0), word(4), word(8), word(12));
  OpenAssetSummary(assetNameHash);
}

void hook_DiscCacheTrace(uint32_t functionAddress) {
  if (!hook_SwitchPresent("KESTRION_TRACE_DISC_CACHE", &discCacheTrace)) return;
  const uint32_t esp = guest_Context.esp;
  const uint32_t object = guest_Context.ecx;
  const uint32_t buffer = hook_ReadGuestWord(esp + 4, 8);
  const uint32_t requested = hook_ReadGuestWord(esp + 8, 4);
  if (requested == 4 ? !hook_TakeSample(&discCacheSmallLines, 32)
                     : !hook_TakeSample(&discCacheLines, 64)) {
    return;
  }
  const bool valid = guest_IsPointerRange(object, 208);
  std::fprintf(stderr,
               "[DISC-CACHE] fn=%08X esp=%08X object=%08X buffer=%08X requested=%u cache=%08X "
               "offset=%08X size=%08X setup=%u count=%u max=%u entries=%08X/%08X/%08X\n",
               functionAddress, esp, object, buffer, requested,
               valid ? guest_ReadU32(object + 204) : 0, valid ? guest_ReadU32(object + 140) : 0,
               valid ? guest_ReadU32(object + 144) : 0,
               static_cast<uint32_t>(*guest_HostAddress(0x7AB5A8)), guest_ReadU32(0x30F194),
               guest_ReadU32(0x30F198), guest_ReadU32(0x30F180), guest_ReadU32(0x30F184),
               guest_ReadU32(0x30F188));
  if (functionAddress == 0x209200) PrintRecentFunctions("disc-cache-dtor-recent", 10);
  std::fflush(stderr);
}

void hook_DiskErrorTrace() {
  if (!hook_SwitchPresent("KESTRION_TRACE_DISK_ERROR", &diskErrorTrace)) return;
  if (diskErrorReported.exchange(1) != 0) return;
  const GuestContext& g = guest_Context;
  std::fprintf(stderr,
               "[DISK-ERROR] callback requested esp=%08X eax=%08X ecx=%08X edx=%08X "
               "recent_index=%u\n",
               g.esp, g.eax, g.ecx, g.edx, g.recentFunctionCount);
  PrintRecentFunctions("disk-error-recent", 32);
  std::fflush(stderr);
}

void hook_PblFileTrace(uint32_t stage, uint32_t fileObject, uint32_t value) {
  if (!hook_SwitchPresent("KESTRION_TRACE_PBL_FILE", &pblTrace)) return;
  if (!hook_TakeSample(&pblLines, 64)) return;
  const bool valid = guest_IsPointerRange(fileObject, 148);
  hook_Report(
      "[PBL-FILE] stage=%u object=%08X value=%08X open=%u handle=%08X offset=%08X size=%08X "
      "esp=%08X\n",
      stage, fileObject, value,
      valid ? static_cast<uint32_t>(*guest_HostAddress(fileObject + 4)) : 0,
      valid ? guest_ReadU32(fileObject + 136) : 0, valid ? guest_ReadU32(fileObject + 140) : 0,
      valid ? guest_ReadU32(fileObject + 144) : 0, guest_Context.esp);
}

void hook_StreamUpdateLiteTrace() {
  if (!hook_SwitchPresent("KESTRION_TRACE_STREAM_UPDATE", &streamUpdateTrace)) return;
  // Post-increment makes the first call sample 0, so lines appear at samples 0, 256, 512 and so
  // on, each with a stream manager dump.
  const uint32_t sample = streamUpdateCalls++;
  if (sample % 256 != 0) return;
  hook_Report("[STREAM-UPDATE-LITE] sample=%u esp=%08X\n", sample, guest_Context.esp);
  host_DumpStreamManager();
}

void hook_ShellPrewarmTrace(uint32_t iteration, uint32_t position, uint32_t directionX,
                            uint32_t directionY, uint32_t directionZ) {
  if (!hook_SwitchPresent("KESTRION_TRACE_SHELL_PREWARM", &prewarmTrace)) return;
  const bool valid = guest_IsPointerRange(position, 12);
  hook_Report(
      "[SHELL-PREWARM] iteration=%u camera=%08X position=(%.6g,%.6g,%.6g) "
      "direction=(%.6g,%.6g,%.6g) scene_entries=%u\n",
      iteration, guest_ReadU32(0x41410C), valid ? GuestFloatAt(position) : 0.0,
      valid ? GuestFloatAt(position + 4) : 0.0, valid ? GuestFloatAt(position + 8) : 0.0,
      static_cast<double>(FloatOf(directionX)), static_cast<double>(FloatOf(directionY)),
      static_cast<double>(FloatOf(directionZ)), guest_ReadU32(0x692238) + guest_ReadU32(0x692254));
}

void hook_ShlVmTrace(uint32_t stage, uint32_t vmState, uint32_t value0, uint32_t value1) {
  if (!hook_SwitchPresent("KESTRION_TRACE_SHL_LUA", &shlVmTrace)) return;
  if (stage == 0) shlVmWindowOpen = value1 == 2331 || value1 == 2332;
  if (!shlVmWindowOpen) return;
  const uint32_t line = shlVmLines;
  if (!hook_TakeSample(&shlVmLines, 256)) return;
  const bool valueValid = guest_IsPointerRange(value0, 12);
  // All ones cannot equal type 4, so an unreadable value0 does not reach the text branch.
  const uint32_t type = valueValid ? guest_ReadU32(value0) : 0xFFFFFFFFu;
  const uint32_t object = valueValid ? guest_ReadU32(value0 + 8) : 0;
  std::fprintf(stderr, "[SHL-VM] #%u stage=%u L=%08X value0=%08X value1=%08X type=%u object=%08X",
               line, stage, vmState, value0, value1, type, object);
  if (stage == 2 && type == 4 && guest_IsPointerRange(object, 16)) {
    const uint32_t length = guest_ReadU32(object + 12);
    // 96 characters and the terminator exactly fill text[97]. The range check covers just the
    // characters shown, so a long string near the end of guest RAM can still print its start.
    uint32_t shown = length < 96 ? length : 96;
    if (!guest_IsPointerRange(object + 16, shown)) shown = 0;
    char text[97];
    for (uint32_t i = 0; i < shown; ++i) {
      const unsigned char c = *guest_HostAddress(object + 16 + i);
      text[i] = (c >= ' ' && c <= '~') ? static_cast<char>(c) : '.';
    }
    text[shown] = '\0';
    std::fprintf(stderr, " keyText=%s", text);
  }
  std::fputs("\n", stderr);
  std::fflush(stderr);
}

void hook_BorvanAnimTrace(uint32_t stage, uint32_t instance, uint32_t source, uint32_t animation) {
  if (!hook_SwitchPresent("KESTRION_TRACE_BORVAN_ANIM", &borvanTrace)) return;
  // Each printed line also stores one triple, so this limit of 256 is reached just as
  // animTraceSeen fills.
  if (!guest_IsPointerRange(instance, 2820) || borvanLines >= 256) return;
  // Stage 1 ignores the caller's animation and takes the one stored in the instance; the 2820
  // bytes checked above cover that word at +2816.
  if (stage == 1) animation = guest_ReadU32(instance + 2816);
  // Valid records are dropped here, which is why the valid= field below is a constant 0.
  if (animation == 0 || AnimationValid(animation)) return;
  if (!FirstSighting(stage, instance, animation)) return;
  borvanLines += 1;
  // A record can fail AnimationValid by being out of range, so the range is tested again before
  // its fields are read.
  const bool readable = guest_IsPointerRange(animation, 36);
  hook_Report(
      "[BORVAN-ANIM] stage=%u instance=%08X source=%08X anim=%08X valid=%u frames=%u joints=%u "
      "joint_data=%08X maps=%08X/%08X/%08X/%08X current=%08X esp=%08X\n",
      stage, instance, source, animation, 0u, readable ? GuestU16(animation + 32) : 0,
      readable ? GuestU16(animation + 34) : 0, readable ? guest_ReadU32(animation + 24) : 0,
      guest_ReadU32(instance + 2752), guest_ReadU32(instance + 2756),
      guest_ReadU32(instance + 2812), guest_ReadU32(instance + 2816), guest_Context.currentFunction,
      guest_Context.esp);
}

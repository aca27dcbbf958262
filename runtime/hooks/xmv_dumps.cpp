// Diagnostics of the game's movie decoder: calls per decoder function printed per frame, and
// binary dumps of its planes, surfaces, coefficient, IDCT, motion-compensation and transform
// blocks and of the guest memory around one frame decode, plus the decode timing. Nothing runs
// without its switch.
#include <windows.h>

#include <cstdio>
#include <initializer_list>

#include "runtime/hooks/hooks_internal.h"
#include "runtime/hooks/movie_state.h"

namespace {

// Each hook reads its own environment switch and returns early while that is off; otherwise it
// numbers the call, checks the guest ranges it will read and writes one file plus one log line.
// The hooks that take a stage work in pairs: the stage 0 call stores its arguments in a pending
// record and writes the "before" file, and the next call with another stage writes "after" from
// that record, then closes it. All counters and records are plain globals without a lock, and each
// kind of dump has room for one open pair, so pairs of one kind cannot nest.
constexpr uint32_t kFunctionSlots = 512;
// Open-addressed hash table keyed by function address. Address 0 marks a free slot and entries are
// never removed, so a probe may stop at the first free slot. The counts run on for the whole
// session; `printed` holds the count at the last print.
struct XmvFunctionCountTable {
  uint32_t address[kFunctionSlots];
  uint32_t count[kFunctionSlots];
  uint32_t printed[kFunctionSlots];
};
XmvFunctionCountTable functionCounts{};
HookSwitchAnswer functionTrace = -1;
uint32_t functionPrints = 0;

constexpr size_t kPathBytes = 1040;
// The only two routine values the transform dump accepts; a call with another one is ignored.
constexpr uint32_t kTransformA = 0x2598FC;
constexpr uint32_t kTransformB = 0x259B73;
constexpr uint32_t kFrameDecode = 0x2582FF;

struct Piece {
  const void* bytes;
  size_t size;
};

// Builds a dump's file name; false (with one line) when it does not fit its buffer.
bool DumpPath(char (&path)[kPathBytes], const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const int n = std::vsnprintf(path, kPathBytes, format, arguments);
  va_end(arguments);
  // vsnprintf returns the length the full text needs without its terminator, so a result of
  // exactly 1040 is already too long and 1039 is the longest name accepted.
  if (n >= 0 && static_cast<size_t>(n) < kPathBytes) return true;
  hook_Report("[XMV-DUMP] file name longer than %u bytes, dump skipped: %.96s...\n",
              static_cast<unsigned>(kPathBytes - 1), path);
  return false;
}

// Writes the pieces to a new file; false when it cannot be opened.
bool WriteDump(const char* path, std::initializer_list<Piece> pieces) {
  // Binary mode keeps Windows from turning each 0x0A byte of the data into two bytes. An existing
  // file of the same name is replaced.
  std::FILE* file = std::fopen(path, "wb");
  if (file == nullptr) return false;
  for (const Piece& piece : pieces) std::fwrite(piece.bytes, 1, piece.size, file);
  std::fclose(file);
  return true;
}

const uint8_t* Guest(uint32_t address) {
  return guest_HostAddress(address);
}

// `last` is the highest allowed start address, not the end of the block: callers pass 0x4000000
// minus the block size, for example 0x3FFFF80 for 128 bytes.
bool InRange(uint32_t address, uint32_t last) {
  return address >= 0x10000 && address <= last;
}

// An empty value counts as unset. Several hooks keep the returned pointer and not a copy, so the
// text has to stay valid between calls.
const char* Prefix(const char* name) {
  const char* value = host_EnvSwitch(name);
  return value != nullptr && value[0] != '\0' ? value : nullptr;
}

uint32_t Number(const char* name, uint32_t fallback) {
  return static_cast<uint32_t>(hook_ParseSwitchNumber(host_EnvSwitch(name), fallback));
}

const char* Phase(uint32_t stage) {
  return stage == 0 ? "before" : "after";
}

// The plane and surface dumps: calls numbered from 1, used past SKIP, at most 8 files.
struct FrameDumpState {
  uint32_t calls;
  uint32_t files;
};
FrameDumpState planes{}, surfaces{};

// Counts the call even when it is then refused. With a skip of 10, calls 1 to 10 are passed over
// and call 11 is the first that may be dumped. The caller raises `files` itself once its own
// checks pass, so a rejected call uses up none of the 8.
bool TakeFrameDump(FrameDumpState* state, const char* skipName) {
  state->calls += 1;
  return state->calls > Number(skipName, 0) && state->files < 8;
}

// The before/after dumps keep the before-call's record until the after-call.
struct CoeffPending {
  int32_t dump;  // -1: none
  uint32_t reader, quant, w1, w2, block, p1, p2, stream;
};
struct CoeffDumps {
  bool read;
  const char* prefix;
  uint32_t skip, count;
  uint32_t beforeCalls, dumps;
  CoeffPending pending;
};
CoeffDumps coeff{false, nullptr, 0, 32, 0, 0, {-1, 0, 0, 0, 0, 0, 0, 0, 0}};

// Shared by three dumps, each with its own meaning for the letters. IDCT: a output, b
// coefficients, c mask. Motion compensation: a and b source and stride, c and d destination and
// stride, e and f the half flags, g residual. Transform: a routine, b output, c coefficients, d
// block.
struct BlockPending {
  int32_t call;  // -1: none
  uint32_t a, b, c, d, e, f, g;
};
struct IdctDumps {
  bool read;
  const char* prefix;
  uint32_t calls;
  BlockPending pending;
};
IdctDumps idct{false, nullptr, 0, {-1, 0, 0, 0, 0, 0, 0, 0}};
IdctDumps mc{false, nullptr, 0, {-1, 0, 0, 0, 0, 0, 0, 0}};
struct TransformDumps {
  bool read;
  const char* prefix;
  uint32_t calls[2];
  BlockPending pending;
};
TransformDumps transform{false, nullptr, {0, 0}, {-1, 0, 0, 0, 0, 0, 0, 0}};

struct FrameDecodeDump {
  bool read;
  const char* prefix;
  uint32_t frame;
  bool pending;
  bool done;
  uint32_t decoder;
};
FrameDecodeDump frameDecode{};

// All times are performance-counter ticks and become milliseconds only in the report. `inside` is
// set between the two stages, so an after-call without its before-call is not measured.
struct DecodeTiming {
  int32_t on;  // -1 until read
  LARGE_INTEGER frequency;
  int64_t windowStart;
  int64_t entered;
  bool inside;
  uint64_t sum, maximum;
  uint32_t frames;
};
DecodeTiming timing{-1, {}, 0, 0, false, 0, 0, 0};

int64_t Counter() {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return now.QuadPart;
}

// Writes 48 header bytes, 1024 stream bytes and the 128-byte block, 1200 in all. The words behind
// p1, p2 and the reader are fetched at write time, so the two files of a pair show what the call
// changed. The stream bytes come from the address saved before the call, so both files cover the
// same span even if the reader's own pointer has moved.
void WriteCoeff(uint32_t stage, uint32_t result) {
  const CoeffPending& p = coeff.pending;
  char path[kPathBytes];
  if (!DumpPath(path, "%s-%02u-%s.bin", coeff.prefix, static_cast<uint32_t>(p.dump),
                Phase(stage))) {
    return;
  }
  const uint32_t header[12] = {0x434D5658u,
                               p.quant,
                               p.w1,
                               p.w2,
                               guest_ReadU32(p.p1),
                               guest_ReadU32(p.p2),
                               result,
                               guest_ReadU32(p.reader),
                               guest_ReadU32(p.reader + 4),
                               guest_ReadU32(p.reader + 8),
                               p.stream,
                               1024};
  if (!WriteDump(path, {{header, sizeof header}, {Guest(p.stream), 1024}, {Guest(p.block), 128}})) {
    return;
  }
  // header[9] is the reader's current word at +8, printed beside the saved stream address;
  // header[8] is its word at +4.
  hook_Report(
      "[RETAIL-XMV-COEFF] call=%u stage=%u reader=%08X stream=%08X/%08X bits=%u quant=%u "
      "result=%08X path=%s\n",
      static_cast<uint32_t>(p.dump), stage, p.reader, p.stream, header[9], header[8], p.quant,
      result, path);
}

}  // namespace

// The hooks below only read this: it picks the frame for the memory dump and is the index in the
// timing line.
uint32_t hook_MovieDecodeFrames = 0;

void hook_XmvFunctionCount(uint32_t functionAddress) {
  if (!hook_SwitchPresent("KESTRION_TRACE_XMV_FUNCTIONS", &functionTrace)) return;
  // The mask works as a modulo only because the slot count is a power of two. For 0x2598FC the
  // shifts give 0x9663F and 0x4B3, their XOR is 0x9628C, and the low nine bits select slot 140.
  uint32_t slot = ((functionAddress >> 2) ^ (functionAddress >> 11)) & (kFunctionSlots - 1);
  // Linear probing that wraps at the end and visits each slot at most once. When all 512 slots
  // hold other addresses, the loop ends and the call is not counted.
  for (uint32_t probe = 0; probe < kFunctionSlots; ++probe) {
    if (functionCounts.address[slot] == functionAddress || functionCounts.address[slot] == 0) {
      functionCounts.address[slot] = functionAddress;
      functionCounts.count[slot] += 1;
      return;
    }
    slot = (slot + 1) & (kFunctionSlots - 1);
  }
}

// Prints at most 8 times. The "frame" shown is the number of this print, starting at 1, and not
// the movie's frame index.
void hook_RetailXmvFunctionCounts() {
  if (functionTrace == 0 || functionPrints >= 8) return;
  functionPrints += 1;
  std::fprintf(stderr, "[RETAIL-XMV-FUNCTIONS] frame=%u\n", functionPrints);
  for (uint32_t i = 0; i < kFunctionSlots; ++i) {
    // Only the calls since the last print; functions with none are left out. The unsigned
    // difference stays right if the running count wraps.
    const uint32_t calls = functionCounts.count[i] - functionCounts.printed[i];
    if (functionCounts.address[i] == 0 || calls == 0) continue;
    std::fprintf(stderr, "  xmv=%08X calls=%u\n", functionCounts.address[i], calls);
    functionCounts.printed[i] = functionCounts.count[i];
  }
  std::fflush(stderr);
}

void hook_XmvPlaneDump(uint32_t decoder) {
  const char* prefix = Prefix("KESTRION_DUMP_XMV_PLANES_PREFIX");
  if (prefix == nullptr || !TakeFrameDump(&planes, "KESTRION_DUMP_XMV_PLANES_SKIP")) return;
  if (!guest_IsPointerRange(decoder, 0x100)) return;
  const uint32_t mbWidth = guest_ReadU32(decoder + 220), mbHeight = guest_ReadU32(decoder + 224);
  // These bounds hold each side to 16 to 2048 pixels, so a wrong decoder pointer cannot ask for a
  // huge dump.
  if (mbWidth < 1 || mbWidth > 128 || mbHeight < 1 || mbHeight > 128) return;
  const uint32_t width = 16 * mbWidth, height = 16 * mbHeight;
  const uint32_t y = guest_ReadU32(decoder + 236), u = guest_ReadU32(decoder + 240),
                 v = guest_ReadU32(decoder + 244);
  // 64-bit sums keep the end-of-plane tests below from wrapping. For 40x30 macroblocks the picture
  // is 640x480: 307200 luma bytes and 76800 for each chroma plane.
  const uint64_t lumaBytes = uint64_t{width} * height, chromaBytes = lumaBytes / 4;
  if (y <= 0xFFFF || u <= 0xFFFF || v <= 0xFFFF || y + lumaBytes > kGuestPointerEnd ||
      u + chromaBytes > kGuestPointerEnd || v + chromaBytes > kGuestPointerEnd) {
    return;
  }
  // Taken before the file is written, so a failed write still uses up a number.
  const uint32_t file = ++planes.files;
  char path[kPathBytes];
  if (!DumpPath(path, "%s-%04u-%ux%u.yuv", prefix, file, width, height)) return;
  // Planar 4:2:0; each plane's rows lie at its own width, so each is one run of bytes.
  if (!WriteDump(path, {{Guest(y), static_cast<size_t>(lumaBytes)},
                        {Guest(u), static_cast<size_t>(chromaBytes)},
                        {Guest(v), static_cast<size_t>(chromaBytes)}})) {
    return;
  }
  hook_Report("[RETAIL-XMV-PLANES] dump=%u path=%s mb=%ux%u y=%08X/%u u=%08X v=%08X uv-stride=%u\n",
              file, path, mbWidth, mbHeight, y, width, u, v, 8 * mbWidth);
}

void hook_XmvSurfaceDump(uint32_t decoder, uint32_t surface, uint32_t pitch) {
  const char* prefix = Prefix("KESTRION_DUMP_XMV_SURFACE_PREFIX");
  if (prefix == nullptr || !TakeFrameDump(&surfaces, "KESTRION_DUMP_XMV_SURFACE_SKIP")) return;
  const uint32_t call = surfaces.calls;
  if (!guest_IsPointerRange(decoder, 0x100) || !guest_IsPointerRange(surface, 8)) return;
  // Multiplied in 64 bits so that a garbage size cannot wrap into the valid range: 0x10000001
  // times 16 would become 16 in 32 bits and pass the test below.
  const uint64_t width = 16 * uint64_t{guest_ReadU32(decoder + 220)};
  const uint64_t height = 16 * uint64_t{guest_ReadU32(decoder + 224)};
  const uint32_t data = guest_ReadU32(surface + 4);
  // A pixel takes two bytes, hence the least pitch of twice the width.
  if (width < 16 || width > 2048 || height < 16 || height > 2048 || pitch < 2 * width ||
      pitch > 0x4000 || data <= 0xFFFF || data + height * pitch > kGuestPointerEnd) {
    return;
  }
  const uint32_t file = ++surfaces.files;
  char path[kPathBytes];
  if (!DumpPath(path, "%s-%04u-%ux%u.yuy2", prefix, file, static_cast<uint32_t>(width),
                static_cast<uint32_t>(height))) {
    return;
  }
  std::FILE* out = std::fopen(path, "wb");
  if (out == nullptr) return;
  // Written row by row to leave out the padding between rows: at width 640 and pitch 2048, 1280
  // bytes of each row go to the file.
  for (uint32_t row = 0; row < height; ++row) {
    std::fwrite(Guest(data + row * pitch), 1, static_cast<size_t>(2 * width), out);
  }
  std::fclose(out);
  hook_Report("[RETAIL-XMV-SURFACE-DUMP] frame=%u path=%s data=%08X pitch=%u\n", call, path, data,
              pitch);
}

void hook_RetailXmvCoeffDump(uint32_t stage, uint32_t reader, uint32_t quant, uint32_t w1,
                             uint32_t w2, uint32_t block, uint32_t p1, uint32_t p2,
                             uint32_t result) {
  // The switches are read once, on the first call; later changes of the environment have no
  // effect. A count outside 1 to 4096, including 0, becomes 32.
  if (!coeff.read) {
    coeff.read = true;
    coeff.prefix = Prefix("KESTRION_DUMP_XMV_COEFF_PREFIX");
    coeff.skip = Number("KESTRION_DUMP_XMV_COEFF_SKIP", 0);
    const uint32_t count = Number("KESTRION_DUMP_XMV_COEFF_COUNT", 32);
    coeff.count = count >= 1 && count <= 4096 ? count : 32;
  }
  if (coeff.prefix == nullptr) return;
  // The after-call uses only its `result` and the stored record; its other arguments are ignored.
  // Closing the record keeps a second after-call from writing again.
  if (stage != 0) {
    if (coeff.pending.dump < 0) return;
    WriteCoeff(1, result);
    coeff.pending.dump = -1;
    return;
  }
  // Drops a pair whose after-call never came, so that a later after-call cannot be matched with
  // old arguments.
  coeff.pending.dump = -1;
  coeff.beforeCalls += 1;
  if (coeff.beforeCalls <= coeff.skip || coeff.dumps >= coeff.count) return;
  // The reader must be checked before its stream pointer is fetched, and that pointer is then
  // checked for its own 1024 bytes.
  if (!InRange(reader, 0x3FFFFF4) || !InRange(block, 0x3FFFF80) || !InRange(p1, 0x3FFFFFC) ||
      !InRange(p2, 0x3FFFFFC)) {
    return;
  }
  const uint32_t stream = guest_ReadU32(reader + 8);
  if (!InRange(stream, 0x3FFFC00)) return;
  // The number is taken only here, after every check, so skipped and out-of-range calls leave no
  // gap. With a skip of 100, the first dump is 00, from call 101 at the earliest.
  coeff.pending = {
      static_cast<int32_t>(coeff.dumps++), reader, quant, w1, w2, block, p1, p2, stream};
  WriteCoeff(0, 0);
}

void hook_RetailXmvIdctDump(uint32_t stage, uint32_t output, uint32_t coeffs, uint32_t mask) {
  if (!idct.read) {
    idct.read = true;
    idct.prefix = Prefix("KESTRION_DUMP_XMV_IDCT_PREFIX");
  }
  if (idct.prefix == nullptr) return;
  BlockPending& p = idct.pending;
  if (stage == 0) {
    p.call = -1;
    const uint32_t call = idct.calls;
    if (call >= 16) return;
    // Counted before the range check, so an out-of-range call still uses up one of the 16 numbers.
    idct.calls += 1;
    if (!InRange(output, 0x3FFFF80) || !InRange(coeffs, 0x3FFFF80)) return;
    p = {static_cast<int32_t>(call), output, coeffs, mask, 0, 0, 0, 0};
  } else if (p.call < 0) {
    return;
  }
  char path[kPathBytes];
  // The mask is recorded only in the before file; the after file holds 0 there. Each file is 260
  // bytes: this word, the coefficients, then the output.
  const uint32_t word = stage == 0 ? p.c : 0;
  if (DumpPath(path, "%s-%02u-%s.bin", idct.prefix, static_cast<uint32_t>(p.call), Phase(stage)) &&
      WriteDump(path, {{&word, 4}, {Guest(p.b), 128}, {Guest(p.a), 128}})) {
    hook_Report("[RETAIL-XMV-IDCT] call=%u stage=%u output=%08X coeff=%08X mask=%08X path=%s\n",
                static_cast<uint32_t>(p.call), stage, p.a, p.b, word, path);
  }
  if (stage != 0) p.call = -1;
}

void hook_RetailXmvMcDump(uint32_t stage, uint32_t src, uint32_t srcStride, uint32_t dst,
                          uint32_t dstStride, uint32_t halfX, uint32_t halfY, uint32_t residual) {
  if (!mc.read) {
    mc.read = true;
    mc.prefix = Prefix("KESTRION_DUMP_XMV_MC_PREFIX");
  }
  if (mc.prefix == nullptr) return;
  BlockPending& p = mc.pending;
  if (stage == 0) {
    p.call = -1;
    if (mc.calls >= 16) return;
    // With halfY set, a ninth source row is included: stride 16 gives 144 bytes instead of 128.
    // The strides are still unchecked here, so the products are 64-bit.
    const uint64_t srcBytes = uint64_t{srcStride} * (8 + halfY), dstBytes = uint64_t{dstStride} * 8;
    // The stride and half tests come first, so the sizes subtracted further on are at most 4096 *
    // 9 = 36864 bytes.
    if (srcStride < 8 || srcStride > 4096 || dstStride < 8 || dstStride > 4096 || halfX > 1 ||
        halfY > 1 || src < 0x10000 || dst < 0x10000 || residual < 0x10000 ||
        src > kGuestPointerEnd - srcBytes || dst > kGuestPointerEnd - dstBytes ||
        residual > 0x3FFFF80) {
      return;
    }
    p = {static_cast<int32_t>(mc.calls++), src, srcStride, dst, dstStride, halfX, halfY, residual};
  } else if (p.call < 0) {
    return;
  }
  // The last three words are the byte sizes of the source, destination and residual parts that
  // follow, so a file can be split without other knowledge.
  const uint32_t header[7] = {p.b, p.d, p.e, p.f, p.b * (8 + p.f), p.d * 8, 128};
  char path[kPathBytes];
  if (DumpPath(path, "%s-%02u-%s.bin", mc.prefix, static_cast<uint32_t>(p.call), Phase(stage)) &&
      WriteDump(path, {{header, sizeof header},
                       {Guest(p.a), header[4]},
                       {Guest(p.c), header[5]},
                       {Guest(p.g), 128}})) {
    hook_Report(
        "[RETAIL-XMV-MC] call=%u stage=%u src=%08X/%u dst=%08X/%u half=%u,%u residual=%08X "
        "path=%s\n",
        static_cast<uint32_t>(p.call), stage, p.a, p.b, p.c, p.d, p.e, p.f, p.g, path);
  }
  if (stage != 0) p.call = -1;
}

void hook_RetailXmvTransformDump(uint32_t stage, uint32_t routine, uint32_t output, uint32_t coeffs,
                                 uint32_t block) {
  if (!transform.read) {
    transform.read = true;
    transform.prefix = Prefix("KESTRION_DUMP_XMV_TRANSFORM_PREFIX");
  }
  if (transform.prefix == nullptr || (routine != kTransformA && routine != kTransformB)) return;
  BlockPending& p = transform.pending;
  if (stage == 0) {
    p.call = -1;
    // Each routine has its own limit of 32 calls, though both share one pending record. An
    // out-of-range call still counts.
    uint32_t& calls = transform.calls[routine == kTransformA ? 0 : 1];
    if (calls >= 32) return;
    const uint32_t call = calls++;
    if (!InRange(output, 0x3FFFF80) || !InRange(coeffs, 0x3FFFF80)) return;
    // An after-call of the other routine is ignored and leaves the open pair as it is.
    p = {static_cast<int32_t>(call), routine, output, coeffs, block, 0, 0, 0};
  } else if (p.call < 0 || p.a != routine) {
    return;
  }
  const uint32_t header[2] = {p.a, p.d};
  char path[kPathBytes];
  // The routine is part of the name because both counters start at 0 and their files would
  // otherwise replace each other.
  if (DumpPath(path, "%s-%08X-%02u-%s.bin", transform.prefix, p.a, static_cast<uint32_t>(p.call),
               Phase(stage)) &&
      WriteDump(path, {{header, sizeof header}, {Guest(p.c), 128}, {Guest(p.b), 128}})) {
    hook_Report(
        "[RETAIL-XMV-TRANSFORM] routine=%08X call=%u stage=%u output=%08X coeff=%08X block=%u "
        "path=%s\n",
        p.a, static_cast<uint32_t>(p.call), stage, p.b, p.c, p.d, path);
  }
  if (stage != 0) p.call = -1;
}

void hook_RetailXmvFrameDecodeDump(uint32_t stage, uint32_t decoder) {
  if (timing.on < 0) {
    timing.on = host_EnvSwitch("KESTRION_TRACE_XMV_FRAME_DECODE_TIMING") != nullptr ? 1 : 0;
    if (timing.on != 0) {
      QueryPerformanceFrequency(&timing.frequency);
      timing.windowStart = Counter();
    }
  }
  if (timing.on != 0) {
    const int64_t now = Counter();
    if (stage == 0) {
      timing.entered = now;
      timing.inside = true;
    } else if (timing.inside) {
      timing.inside = false;
      const uint64_t elapsed = static_cast<uint64_t>(now - timing.entered);
      timing.sum += elapsed;
      if (elapsed > timing.maximum) timing.maximum = elapsed;
      timing.frames += 1;
      // The frequency is ticks per second, so a window lasts at least one second and is closed by
      // the first decode that ends after that. At 10,000,000 ticks per second, 600,000 ticks over
      // 30 frames report as 2.000 ms on average.
      if (now - timing.windowStart >= timing.frequency.QuadPart) {
        const double ms = 1000.0 / static_cast<double>(timing.frequency.QuadPart);
        hook_Report("[XMV-DECODE-TIMING] frames=%u avg_ms=%.3f max_ms=%.3f index=%u\n",
                    timing.frames, static_cast<double>(timing.sum) * ms / timing.frames,
                    static_cast<double>(timing.maximum) * ms, hook_MovieDecodeFrames);
        timing.windowStart = now;
        timing.sum = timing.maximum = 0;
        timing.frames = 0;
      }
    }
  }
  if (!frameDecode.read) {
    frameDecode.read = true;
    frameDecode.prefix = Prefix("KESTRION_DUMP_XMV_FRAME_DECODE_PREFIX");
    frameDecode.frame = Number("KESTRION_DUMP_XMV_FRAME_DECODE_FRAME", 30);
  }
  if (frameDecode.prefix == nullptr || frameDecode.done) return;
  if (stage == 0) {
    // Only the before-call compares the frame number; the after-call relies on `pending`, so it
    // still matches if the counter moves on during the decode.
    if (hook_MovieDecodeFrames != frameDecode.frame) return;
    frameDecode.pending = true;
    frameDecode.decoder = decoder;
  } else if (!frameDecode.pending) {
    return;
  } else {
    // Marked done before the write, so the dump is made once per run even if the after file cannot
    // be written.
    frameDecode.pending = false;
    frameDecode.done = true;
  }
  // Uses the decoder address saved by the before-call, so both headers agree.
  const uint32_t header[4] = {kFrameDecode, frameDecode.frame, 1, frameDecode.decoder};
  char path[kPathBytes];
  if (DumpPath(path, "%s-f%u-%s.bin", frameDecode.prefix, frameDecode.frame, Phase(stage)) &&
      WriteDump(path, {{header, sizeof header}, {Guest(0x10000), 0x3FF0000}})) {
    hook_Report("[RETAIL-XMV-FRAME-DECODE] frame=%u stage=%u decoder=%08X path=%s\n",
                frameDecode.frame, stage, frameDecode.decoder, path);
  }
}

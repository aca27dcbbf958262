// The pixel side of every draw while a register-combiner program is in force: the current
// program and its per-draw values, the 128-entry shader cache over the shader disk cache, and
// the constant buffer, uploaded only when its content changed.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/core/core.h"
#include "runtime/d3d/d3d.h"

namespace {

// It has to be a power of two, since the probe wraps with a mask of kCacheEntries - 1.
constexpr uint32_t kCacheEntries = 128;

// A slot that held a shader and lost it (its rebuild after eviction failed) stays vacated, so
// a lookup walks past it to the programs stored further along the probe.
enum class Slot : uint32_t { kEmpty, kFilled, kVacated };

// A filled slot holds a non-null shader and one reference to it. The full program is kept because
// the hash alone cannot tell two programs apart.
struct CacheEntry {
  Slot state;
  uint32_t hash;
  CombinerProgram program;
  ID3D11PixelShader* shader;  // owned
  // The value of g.uses when the shader was last looked up or stored. Draws that reuse the bound
  // shader do not refresh it.
  uint32_t stamp;
};

// Counts for the current reporting interval, cleared after each report; the counters of the same
// names in CombinerState run on until the next init.
struct DrawPerf {
  unsigned long long prepares, uploads, mapFailures;
  uint64_t intervalStart;
};

// The current program has two sources. While active is set it is the one handed to
// d3d8_SetCombinerProgram; otherwise it is built from the handle and the render states at bind
// time.
struct CombinerState {
  CombinerProgram current;
  bool active;
  uint32_t handle;
  // The current program no longer matches the handle or render states. It is acted on only while
  // no explicit program is active.
  bool rebuild;
  // Null makes the next bind look the shader up again, so whatever changes the identity of the
  // current program has to clear it.
  ID3D11PixelShader* bound;  // not owned: the cache holds it
  // The switch is copied into the program and so selects the shader, while the four values below
  // travel as constants.
  int32_t polygonOffsetOn;
  float polygonOffset[4];
  float texScale[4][4];
  uint32_t colorKeyModeBits;
  uint32_t colorKey[4], colorKeyMask[4];
  float flareGridRatio[2];
  ID3D11Buffer* constants;
  // The last image that reached the buffer; it means nothing until uploadedOnce is set.
  CombinerConstants shadow;
  bool uploadedOnce;
  uint32_t uses;
  uint32_t uploads, mapFailures;
  DrawPerf perf;
  CacheEntry cache[kCacheEntries];
};

// Starting with rebuild set makes the first draw with a handle build its program.
CombinerState g = [] {
  CombinerState s{};
  s.rebuild = true;
  return s;
}();
void (*g_ready)() = nullptr;
HostCombinerShaderBuilder g_builder = nullptr;
HostConstantMap g_map = nullptr;

// There is no Release here, because the reference belongs to the cache entry.
void Drop() {
  g.bound = nullptr;
}

// Vacated slots become empty again too, so later probes can stop early. The bound pointer goes as
// well, since its shader has just lost the reference the cache held.
void ReleaseCache() {
  for (CacheEntry& e : g.cache) {
    if (e.shader != nullptr) e.shader->Release();
    e = CacheEntry{};
  }
  g.bound = nullptr;
}

// Reorders ARGB to RGBA and scales to 0..1: 0x80FF0000 becomes 1, 0, 0 and about 0.502.
void Unpack(uint32_t argb, float out[4]) {
  out[0] = static_cast<float>((argb >> 16) & 0xFF) / 255.0f;
  out[1] = static_cast<float>((argb >> 8) & 0xFF) / 255.0f;
  out[2] = static_cast<float>(argb & 0xFF) / 255.0f;
  out[3] = static_cast<float>(argb >> 24) / 255.0f;
}

void FillConstants(CombinerConstants* c) {
  // Upload compares whole images byte by byte, so bytes no assignment below touches need a fixed
  // value; alphaKillMask also relies on starting at 0.
  std::memset(c, 0, sizeof *c);
  const CombinerProgram& p = g.current;
  for (int i = 0; i < 8; ++i) {
    Unpack(p.factor0[i], c->c0[i]);
    Unpack(p.factor1[i], c->c1[i]);
  }
  Unpack(p.finalFactor0, c->fc0);
  Unpack(p.finalFactor1, c->fc1);
  const int32_t* rs = d3d8_GetRenderStates();
  Unpack(static_cast<uint32_t>(rs[34]), c->fogColor);
  std::memcpy(c->texScale, g.texScale, sizeof c->texScale);
  // The reference is an 8-bit value scaled to match shader colours: 128 becomes about 0.502.
  c->alphaRef = static_cast<float>(rs[24]) / 255.0f;
  c->alphaFunc = static_cast<uint32_t>(rs[25]);
  c->alphaTestEnable = rs[15] != 0;
  c->fogEnable = rs[28] != 0;
  // One bit per texture stage: state 26 set on stages 0 and 2 gives a mask of 5.
  for (uint32_t i = 0; i < 4; ++i)
    if (d3d8_GetStageStates(i)[26] != 0) c->alphaKillMask |= 1u << i;
  c->colorKeyModeBits = g.colorKeyModeBits;
  std::memcpy(c->colorKey, g.colorKey, sizeof c->colorKey);
  std::memcpy(c->colorKeyMask, g.colorKeyMask, sizeof c->colorKeyMask);
  c->flareGridRatio[0] = g.flareGridRatio[0];
  c->flareGridRatio[1] = g.flareGridRatio[1];
  std::memcpy(c->polygonOffset, g.polygonOffset, sizeof c->polygonOffset);
}

// Has the same signature as the host's replacement, so Upload can pick either one. Discarding
// leaves the old contents undefined, which is why the whole image is written each time.
HRESULT MapDiscard(ID3D11DeviceContext* context, ID3D11Buffer* buffer,
                   D3D11_MAPPED_SUBRESOURCE* mapped) {
  return context->Map(buffer, 0, D3D11_MAP_WRITE_DISCARD, 0, mapped);
}

// Returns true when the image was uploaded.
bool Upload(ID3D11DeviceContext* context, const CombinerConstants& image) {
  // Without the uploadedOnce test, an image that happened to equal the stale shadow would never
  // reach a newly created buffer.
  if (g.uploadedOnce && std::memcmp(&image, &g.shadow, sizeof image) == 0) return false;
  D3D11_MAPPED_SUBRESOURCE mapped{};
  HRESULT hr = (g_map != nullptr ? g_map : MapDiscard)(context, g.constants, &mapped);
  // A failed map leaves the shadow as it was, so the next draw whose image differs from it tries
  // again.
  if (FAILED(hr) || mapped.pData == nullptr) {
    ++g.mapFailures;
    ++g.perf.mapFailures;
    return false;
  }
  std::memcpy(mapped.pData, &image, sizeof image);
  context->Unmap(g.constants, 0);
  // The shadow changes only after the copy, so it keeps describing what the buffer holds.
  g.shadow = image;
  g.uploadedOnce = true;
  ++g.uploads;
  ++g.perf.uploads;
  return true;
}

// Runs once per prepared draw and has no timer of its own: the line appears on the first draw at
// least 1000 ms after the interval began. Skips are what remains, so 60 prepares with 10 uploads
// and 1 failure report 49.
void ReportPerf() {
  ++g.perf.prepares;
  uint64_t now = GetTickCount64();
  if (g.perf.intervalStart == 0) g.perf.intervalStart = now;
  if (now - g.perf.intervalStart <= 999) return;
  std::fprintf(stderr,
               "[D3D-COMBINER-CB] prepares=%llu uploads=%llu skips=%llu map_failures=%llu "
               "interval_ms=%llu\n",
               g.perf.prepares, g.perf.uploads,
               g.perf.prepares - g.perf.uploads - g.perf.mapFailures, g.perf.mapFailures,
               static_cast<unsigned long long>(now - g.perf.intervalStart));
  g.perf = DrawPerf{};
  g.perf.intervalStart = now;
}

// The entry with the smallest stamp, the lowest slot among equal stamps.
uint32_t Victim() {
  // Called only when no slot is open, so every entry compared here is filled.
  uint32_t victim = 0;
  for (uint32_t i = 1; i < kCacheEntries; ++i)
    if (g.cache[i].stamp < g.cache[victim].stamp) victim = i;
  return victim;
}

// Blob text may end in a terminator and line breaks, which would split the log line, so they are
// trimmed. The blob is only read; releasing it stays with the caller.
std::string Message(ID3DBlob* errors, const char* none) {
  if (errors == nullptr || errors->GetBufferSize() == 0) return none;
  std::string text(static_cast<const char*>(errors->GetBufferPointer()), errors->GetBufferSize());
  while (!text.empty() && (text.back() == 0 || text.back() == '\n' || text.back() == '\r'))
    text.pop_back();
  return text;
}

// The timing line of a build: a disk-cache hit's last step creates the shader, a miss's
// compiles, stores and creates it.
void Timing(uint32_t hash, bool hit, uint64_t start, uint64_t generated, uint64_t loaded,
            uint64_t end) {
  std::fprintf(stderr,
               "[SHADER-TIMING] kind=ps hash=%08X cache=%d generate_ms=%llu load_ms=%llu %s=%llu "
               "total_ms=%llu\n",
               hash, hit ? 1 : 0, static_cast<unsigned long long>(generated - start),
               static_cast<unsigned long long>(loaded - generated),
               hit ? "create_ms" : "compile_store_create_ms",
               static_cast<unsigned long long>(end - loaded),
               static_cast<unsigned long long>(end - start));
}

}  // namespace

// Can be called again: it first gives up the old shaders and buffer. Callbacks, colour keys,
// texture scales and polygon offset values are left as they were set.
HRESULT d3d8_CombinerInit() {
  ReleaseCache();
  if (g.constants != nullptr) g.constants->Release();
  g.constants = nullptr;
  std::memset(&g.current, 0, sizeof g.current);
  g.active = false;
  g.handle = 0;
  g.rebuild = true;
  // The new buffer has no contents yet, so the first draw has to upload even if its image equals
  // the shadow.
  g.uploadedOnce = false;
  g.uses = g.uploads = g.mapFailures = 0;
  g.perf = DrawPerf{};
  ID3D11Device* device = d3d8_GetDevice();
  D3D11_BUFFER_DESC desc{};
  desc.ByteWidth = sizeof(CombinerConstants);
  // Mapping with WRITE_DISCARD requires a dynamic buffer with CPU write access.
  desc.Usage = D3D11_USAGE_DYNAMIC;
  desc.BindFlags = D3D11_BIND_CONSTANT_BUFFER;
  desc.CPUAccessFlags = D3D11_CPU_ACCESS_WRITE;
  // A missing device takes the same failure path as a failed creation.
  HRESULT hr = device != nullptr ? device->CreateBuffer(&desc, nullptr, &g.constants) : kD3dFail;
  if (FAILED(hr)) {
    // With no buffer, d3d8_BindCombinerShader returns 0 for every draw.
    g.constants = nullptr;
    std::fprintf(stderr, "NV2A combiners: Failed to create constant buffer: 0x%08lX\n",
                 static_cast<unsigned long>(hr));
    return hr;
  }
  std::fprintf(stderr, "NV2A combiners: Initialized (cache size=%d)\n",
               static_cast<int>(kCacheEntries));
  // The callback runs last, when the buffer exists and programs can be bound.
  if (g_ready != nullptr) g_ready();
  return S_OK;
}

// The current program and handle are kept, but binding returns 0 until another init creates the
// buffer.
void d3d8_CombinerShutdown() {
  ReleaseCache();
  if (g.constants != nullptr) g.constants->Release();
  g.constants = nullptr;
  g.uploadedOnce = false;
  std::fprintf(stderr, "NV2A combiners: Shut down\n");
}

void d3d8_SetCombinerProgram(const CombinerProgram* program) {
  if (program == nullptr) {
    if (g.active) Drop();
    g.active = false;
    return;
  }
  CombinerProgram copy = *program;
  // The caller's value is replaced by the current switch before the comparison, so that a
  // difference in it alone does not drop the shader.
  copy.polygonOffset = static_cast<uint32_t>(g.polygonOffsetOn);
  // Programs that differ only in their factors keep the bound shader; the new factors arrive
  // through the constant buffer.
  if (!g.active || !d3d8_SameCombinerShader(g.current, copy)) Drop();
  g.current = copy;
  g.active = true;
}

void d3d8_SetPixelShaderHandle(uint32_t handle) {
  // The current record holds the explicit program's words, so it has to be rebuilt even when the
  // handle itself is unchanged.
  if (g.active) {
    g.active = false;
    g.rebuild = true;
    Drop();
  }
  if (handle != g.handle) {
    g.handle = handle;
    g.rebuild = true;
    Drop();
  }
}

// Which state changed is not examined. An explicit program keeps its shader, but the rebuild mark
// stays for when the handle takes over again.
void d3d8_CombinerRenderStateChanged(uint32_t, uint32_t) {
  g.rebuild = true;
  if (!g.active) Drop();
}

void d3d8_SetCombinerColorKey(uint32_t stage, uint32_t mode, uint32_t key, uint32_t mask) {
  if (stage >= 4) return;
  g.colorKey[stage] = key;
  g.colorKeyMask[stage] = mask;
  // Two bits per stage, cleared before they are set: stage 2 with mode 3 replaces bits 4 and 5
  // with 0x30.
  g.colorKeyModeBits = (g.colorKeyModeBits & ~(3u << (2 * stage))) | ((mode & 3) << (2 * stage));
}

void d3d8_SetCombinerFlareGridRatio(float x, float y) {
  g.flareGridRatio[0] = x;
  g.flareGridRatio[1] = y;
}

void d3d8_SetCombinerPolygonOffset(int32_t enable, float units, float factor, float xScale,
                                   float yScale) {
  // Reduced to 0 or 1 because the bind compares it with the program's field. That comparison drops
  // the shader when the switch has changed, so nothing is dropped here.
  g.polygonOffsetOn = enable != 0;
  g.polygonOffset[0] = enable ? units : 0.0f;
  g.polygonOffset[1] = enable ? factor : 0.0f;
  g.polygonOffset[2] = xScale;
  g.polygonOffset[3] = yScale;
}

// Element 2 is the enable flag and is independent of the scale itself, which the next function
// writes to elements 0 and 1.
void d3d8_SetCombinerTexScaleEnable(uint32_t stage, uint32_t flag) {
  if (stage < 4) g.texScale[stage][2] = flag != 0 ? 1.0f : 0.0f;
}

void d3d8_SetCombinerTexScale(uint32_t stage, float x, float y) {
  if (stage >= 4) return;
  g.texScale[stage][0] = x;
  g.texScale[stage][1] = y;
  g.texScale[stage][3] = 1.0f;
}

void d3d8_SetCombinerReadyCallback(void (*callback)()) {
  g_ready = callback;
}

// After a handle or render state change this still describes the previous program until the next
// bind rebuilds it.
uint32_t d3d8_CombinerProgramHash() {
  return d3d8_HashCombinerProgram(g.current);
}

void d3d8_SetCombinerShaderBuilder(HostCombinerShaderBuilder builder) {
  g_builder = builder;
}

void d3d8_SetCombinerConstantMap(HostConstantMap map) {
  g_map = map;
}

HostCombinerStats d3d8_CombinerStats() {
  HostCombinerStats stats{};
  for (const CacheEntry& e : g.cache) stats.cachedShaders += e.state == Slot::kFilled;
  stats.uses = g.uses;
  stats.uploads = g.uploads;
  stats.mapFailures = g.mapFailures;
  return stats;
}

const CombinerConstants& d3d8_CombinerUploadedConstants() {
  return g.shadow;
}

// Linear probing from the low bits of the hash: 0x1FF starts at slot 127 and goes on to 0 and 1.
// The returned pointer is borrowed from the cache and must not be released by the caller.
ID3D11PixelShader* d3d8_GetCombinerShader(const CombinerProgram& program) {
  uint32_t h = d3d8_HashCombinerProgram(program);
  int64_t open = -1;
  for (uint32_t i = 0; i < kCacheEntries; ++i) {
    CacheEntry& e = g.cache[(h + i) & (kCacheEntries - 1)];
    if (e.state != Slot::kFilled) {
      // The first open slot is remembered for a later insert, but the search goes on past vacated
      // slots, since the program may be stored further along.
      if (open < 0) open = (h + i) & (kCacheEntries - 1);
      // An insert takes the first open slot on its path, so nothing with this hash can lie beyond
      // an empty one.
      if (e.state == Slot::kEmpty) break;
      continue;
    }
    if (e.hash == h && d3d8_SameCombinerShader(e.program, program)) {
      e.stamp = g.uses;
      return e.shader;
    }
  }
  if (open < 0) {
    // Every slot holds another program: the least recently bound one goes, and its slot stays
    // vacated unless the new shader is built.
    uint32_t victim = Victim();
    CacheEntry& e = g.cache[victim];
    // The evicted shader may be the bound one, and the pointer must not outlive the cache's
    // reference.
    if (e.shader == g.bound) g.bound = nullptr;
    e.shader->Release();
    e.shader = nullptr;
    e.state = Slot::kVacated;
    open = victim;
  }
  ID3D11PixelShader* shader =
      (g_builder != nullptr ? g_builder : d3d8_BuildCombinerShader)(program);
  // A failure is not recorded, so the next lookup of the same program tries to build it again.
  if (shader == nullptr) return nullptr;
  CacheEntry& e = g.cache[open];
  e.state = Slot::kFilled;
  e.hash = h;
  e.program = program;
  e.shader = shader;
  e.stamp = g.uses;
  return shader;
}

// Tries the shader disk cache first and compiles on a miss. The caller receives the one reference
// to the new shader, which the cache entry then holds.
ID3D11PixelShader* d3d8_BuildCombinerShader(const CombinerProgram& program) {
  ID3D11Device* device = d3d8_GetDevice();
  if (device == nullptr) return nullptr;
  static const char kTimingSwitch[] = "KESTRION_TRACE_SHADER_TIMING";
  static const char kTraceHashSwitch[] = "KESTRION_TRACE_COMBINER_HLSL_HASH";
  bool timing = d3d8_EnvSwitch(kTimingSwitch) != nullptr;
  uint64_t start = GetTickCount64();
  // Main thread only: one text buffer serves every build.
  static char text[kD3d8CombinerHlslBytes];
  int length = d3d8_GenerateCombinerHlsl(program, text, sizeof text);
  if (length < 0) {
    std::fprintf(stderr, "NV2A combiners: HLSL generation failed (buffer overflow)\n");
    return nullptr;
  }
  uint64_t generated = GetTickCount64();
  // The disk key comes from the generated text and the profile; the program hash serves the
  // messages and the trace switch.
  uint64_t key = d3d8_ShaderCacheKey(text, static_cast<size_t>(length), "ps_5_0");
  uint32_t hash = d3d8_HashCombinerProgram(program);
  if (const char* traced = d3d8_EnvSwitch(kTraceHashSwitch)) {
    char* end = nullptr;
    unsigned long value = std::strtoul(traced, &end, 16);
    // Text without hex digits parses as 0 and would select a program whose hash is 0, so the end
    // pointer is checked as well.
    if (end != traced && static_cast<uint32_t>(value) == hash)
      std::fprintf(stderr,
                   "--- Generated combiner HLSL hash=%08X ---\n%.*s--- End combiner HLSL ---\n",
                   hash, length, text);
  }
  ID3D11PixelShader* shader = nullptr;
  ID3DBlob* blob = nullptr;
  if (d3d8_ShaderCacheLoad("ps", key, &blob) == 0 && blob != nullptr) {
    uint64_t loaded = GetTickCount64();
    HRESULT hr = device->CreatePixelShader(blob->GetBufferPointer(), blob->GetBufferSize(), nullptr,
                                           &shader);
    blob->Release();
    if (SUCCEEDED(hr) && shader != nullptr) {
      uint64_t created = GetTickCount64();
      std::fprintf(stderr, "NV2A combiners: Disk cache hit (hash 0x%08X)\n", hash);
      if (timing) Timing(hash, true, start, generated, loaded, created);
      return shader;
    }
    // The device refused the stored bytecode: the entry is deleted and control falls through to a
    // fresh compile, which stores it again.
    shader = nullptr;
    d3d8_ShaderCacheDelete("ps", key);
  }
  uint64_t loaded = GetTickCount64();
  std::fprintf(stderr, "NV2A combiners: Compiling shader (hash 0x%08X, %d HLSL bytes)\n", hash,
               length);
  ID3DBlob* code = nullptr;
  ID3DBlob* errors = nullptr;
  HRESULT hr = d3d8_CompileHlsl(text, static_cast<size_t>(length), "ps_combiner", nullptr, nullptr,
                                "main", "ps_5_0", 0x8000, 0, &code, &errors);
  if (FAILED(hr) || code == nullptr) {
    host_PreviewLog("shader-error", "pixel compile HRESULT=%08lX %.500s",
                    static_cast<unsigned long>(hr), Message(errors, "unknown").c_str());
    std::fprintf(stderr, "NV2A combiners: HLSL compile failed: %s\n",
                 Message(errors, "unknown error").c_str());
    std::fprintf(stderr, "--- Generated HLSL ---\n%.*s--- End HLSL ---\n", length, text);
    // Both blobs may be set even on failure, and the messages above read from errors, so the
    // releases come last.
    if (errors != nullptr) errors->Release();
    if (code != nullptr) code->Release();
    return nullptr;
  }
  if (errors != nullptr) errors->Release();
  // Stored before the device has accepted it; if creation fails, a later build that loads this
  // entry and is refused deletes it.
  d3d8_ShaderCacheStore("ps", key, code);
  hr = device->CreatePixelShader(code->GetBufferPointer(), code->GetBufferSize(), nullptr, &shader);
  // The device does not need the bytecode once CreatePixelShader has returned.
  code->Release();
  if (FAILED(hr) || shader == nullptr) {
    host_PreviewLog("shader-error", "CreatePixelShader HRESULT=%08lX",
                    static_cast<unsigned long>(hr));
    std::fprintf(stderr, "NV2A combiners: CreatePixelShader failed: 0x%08lX\n",
                 static_cast<unsigned long>(hr));
    return nullptr;
  }
  uint64_t end = GetTickCount64();
  // Only builds that took 8 ms or more are logged here, and disk hits never reach this point.
  if (end - start > 7)
    host_PreviewLog("shader-build", "kind=ps hash=%08X cache=0 elapsed_ms=%llu", hash,
                    static_cast<unsigned long long>(end - start));
  if (timing) Timing(hash, false, start, generated, loaded, end);
  return shader;
}

// Returns 1 when the shader and constants are set, and 0 when no combiner program applies or its
// shader cannot be had, leaving the draw to the fixed-function path.
int d3d8_BindCombinerShader() {
  if (!g.active && g.handle == 0) return 0;
  ID3D11DeviceContext* context = d3d8_GetContext();
  if (context == nullptr || g.constants == nullptr) return 0;
  if (!g.active && g.rebuild) {
    d3d8_BuildDeviceCombinerProgram(g.handle, d3d8_GetRenderStates(), &g.current);
    g.rebuild = false;
    Drop();
  }
  // This has to follow the rebuild, which zeroes the field. With the switch on, a rebuilt program
  // always passes through here.
  if (g.current.polygonOffset != static_cast<uint32_t>(g.polygonOffsetOn)) {
    g.current.polygonOffset = static_cast<uint32_t>(g.polygonOffsetOn);
    Drop();
  }
  if (g.bound == nullptr) {
    g.bound = d3d8_GetCombinerShader(g.current);
    if (g.bound == nullptr) {
      std::fprintf(stderr, "NV2A combiners: Failed to get shader, falling back to FFP\n");
      return 0;
    }
  }
  context->PSSetShader(g.bound, nullptr, 0);
  // The switch is read once, at the first draw that gets this far.
  static const bool perf = d3d8_EnvSwitch("KESTRION_TRACE_D3D_DRAW_PERF") != nullptr;
  CombinerConstants image;
  FillConstants(&image);
  Upload(context, image);
  if (perf) ReportPerf();
  context->PSSetConstantBuffers(0, 1, &g.constants);
  ++g.uses;
  return 1;
}

// Needs an explicit program, because one built from a handle has depthMode 0, and a shader already
// fetched by a bind.
bool d3d8_CombinerTriangleDepthActive() {
  return g.active && g.bound != nullptr && g.current.depthMode == 2;
}

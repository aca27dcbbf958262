// Vertex programs on the host device: the 128 microcode slots behind the vertex-shader handles,
// the current input layout, program and host constants, and the 64-entry cache of translated
// shaders with their input layouts, bound at draw time.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "runtime/core/core.h"
#include "runtime/d3d/d3d.h"

namespace {

// FNV-1a parameters for 32 bits. The multiplications rely on uint32_t wrapping modulo 2^32.
constexpr uint32_t kFnvBasis = 0x811C9DC5u;
constexpr uint32_t kFnvPrime = 16777619u;

// One program behind a handle. count is in instructions of four dwords (16 bytes) each, and hash
// covers just those count * 16 bytes, so leftovers of a longer program from an earlier use of the
// slot don't affect it.
struct Slot {
  bool inUse;
  uint32_t count;
  uint32_t hash;
  uint32_t microcode[kVshMaxInstructions * 4];
};

// An entry emptied by a failed create becomes a tombstone: lookups probe past it, claims reuse it.
enum EntryState : uint32_t { kEmpty = 0, kValid = 1, kTombstone = 2 };

// One translated shader with the input layouts made for it. The entry owns a reference to each COM
// object it holds. The three layout arrays run in parallel and are filled up to layoutCount; a
// null layout in a filled pair is a remembered result, not a free place. The bytecode stays
// because CreateInputLayout checks the elements against the shader's input signature.
struct Entry {
  uint32_t key;
  uint32_t state;
  ID3D11VertexShader* shader;
  ID3DBlob* bytecode;
  ID3D11InputLayout* layouts[kVshLayoutsPerEntry];
  uint32_t layoutHashes[kVshLayoutsPerEntry];
  uint64_t layoutUses[kVshLayoutsPerEntry];
  uint32_t layoutCount;
  uint16_t inputMask;
};

// Image of the second constant buffer, copied byte for byte. The padding float completes the first
// 16 bytes, so inlineValue starts at offset 16 on a register boundary.
struct HostConstants {
  float surfaceSize[2];
  float depthMax;
  float hostPadding;
  float inlineValue[16][4];
};
// 4 floats plus 16 * 4 floats are 68 floats, or 272 bytes: 17 whole registers. Direct3D 11 wants
// constant buffer sizes in multiples of 16.
static_assert(sizeof(HostConstants) == 272);

// All state of the vertex program path. d3d8_VshInit clears it with memset, so members must stay
// plain data for which all zero bits mean empty, unused or null.
struct Translator {
  Slot slots[kVshSlots];
  uint32_t live;
  VshVertexLayout layout;
  // Must match layout whenever a key is computed; d3d8_SetVshVertexLayout sets both, and the
  // warm-up saves and restores both.
  uint32_t layoutHash;
  float constants[kVshConstants][4];
  bool constantsDirty;
  float inlineValues[16][4];
  HostConstants shadow;
  // shadow holds what the host buffer contains only while this is true; false forces the next bind
  // to upload.
  bool hostUploaded;
  Entry cache[kVshCacheEntries];
  // Keys of programs whose text failed to generate or compile: a compile fails the same way
  // every time, so those draws fall back at once instead of compiling again. The oldest key
  // gives way when all are taken; a new device forgets them all.
  uint32_t failedKeys[kVshCacheEntries];
  // failedCount is the filled length of failedKeys and failedNext the place written next. Filling
  // starts at 0, so the first failedCount places are the ones in use.
  uint32_t failedCount;
  uint32_t failedNext;
  // Counts input layout requests, not time; a smaller stamp in layoutUses means a less recent use.
  uint64_t useClock;
  ID3D11Buffer* constantBuffer;
  ID3D11Buffer* hostBuffer;
  uint32_t warmupLines;
};
// Created zeroed on the first call and not freed at exit, so references and pointers into it stay
// valid for the life of the process.
Translator& T() {
  static Translator* translator = new Translator{};
  return *translator;
}

void (*g_readyCallback)() = nullptr;

// The profile vs_5_0 also goes into the disk cache key in d3d8_BuildVertexShader. Change both
// together, or bytecode of the former profile would still be found.
HRESULT DefaultCompile(const char* text, size_t length, ID3DBlob** code, ID3DBlob** errors) {
  return d3d8_CompileHlsl(text, length, "nv2a_vsh", nullptr, nullptr, "main", "vs_5_0", 0x8000, 0,
                          code, errors);
}
HRESULT DefaultCreateShader(const void* code, size_t size, ID3D11VertexShader** out) {
  ID3D11Device* device = d3d8_GetDevice();
  return device != nullptr ? device->CreateVertexShader(code, size, nullptr, out) : kD3dFail;
}
HRESULT DefaultCreateLayout(const D3D11_INPUT_ELEMENT_DESC* elements, UINT count, const void* code,
                            size_t size, ID3D11InputLayout** out) {
  ID3D11Device* device = d3d8_GetDevice();
  return device != nullptr ? device->CreateInputLayout(elements, count, code, size, out) : kD3dFail;
}
// WRITE_DISCARD leaves the old contents undefined, so whoever maps a buffer has to write all the
// bytes the shader reads, not just the changed ones.
HRESULT DefaultMap(ID3D11Buffer* buffer, D3D11_MAPPED_SUBRESOURCE* out) {
  ID3D11DeviceContext* context = d3d8_GetContext();
  return context != nullptr ? context->Map(buffer, 0, D3D11_MAP_WRITE_DISCARD, 0, out) : kD3dFail;
}
const VshServices kDefaultServices = {DefaultCompile, DefaultCreateShader, DefaultCreateLayout,
                                      DefaultMap};
const VshServices* g_services = &kDefaultServices;

// Takes the pointer by reference and nulls it, so releasing the same member again does nothing.
template <typename T>
void ReleaseCom(T*& object) {
  if (object != nullptr) object->Release();
  object = nullptr;
}

// Releases before the reset, since assigning Entry{} only overwrites the pointers. It leaves the
// state kEmpty, which ends probe chains, so a caller working on a live table must set another
// state.
void ClearEntry(Entry& entry) {
  ReleaseCom(entry.shader);
  ReleaseCom(entry.bytecode);
  for (ID3D11InputLayout*& layout : entry.layouts) ReleaseCom(layout);
  entry = Entry{};
}

// Mixing in the layout hash gives the same microcode a separate cache entry for each layout it is
// drawn with.
uint32_t KeyOf(uint32_t microcodeHash, uint32_t layoutHash) {
  return (microcodeHash ^ layoutHash) * kFnvPrime;
}

// Linear probing from the low six bits of the key, wrapping at the end: a key ending in 0x3F tries
// 63, then 0, 1 and so on. The mask fits a table of 64 entries and has to change with
// kVshCacheEntries, here and in Claim.
int Lookup(uint32_t key) {
  Translator& t = T();
  for (uint32_t i = 0; i < kVshCacheEntries; ++i) {
    Entry& entry = t.cache[((key & 0x3F) + i) % kVshCacheEntries];
    // A key is stored in the first place on its path that is not valid, so an empty place proves
    // that it isn't further on.
    if (entry.state == kEmpty) return -1;
    if (entry.state == kValid && entry.key == key)
      return static_cast<int>(((key & 0x3F) + i) % kVshCacheEntries);
  }
  return -1;
}

// Returns a cleared place on the key's probe path, which the caller must then mark valid or
// tombstone. It doesn't check whether the key is already cached; LookupOrBuild does that first.
int Claim(uint32_t key) {
  Translator& t = T();
  for (uint32_t i = 0; i < kVshCacheEntries; ++i) {
    const uint32_t index = ((key & 0x3F) + i) % kVshCacheEntries;
    if (t.cache[index].state != kValid) {
      ClearEntry(t.cache[index]);
      return static_cast<int>(index);
    }
  }
  // With all 64 entries valid, the one at the home index is evicted, whatever its age. The new key
  // then sits where Lookup looks first.
  const uint32_t home = key & 0x3F;
  ClearEntry(t.cache[home]);
  return static_cast<int>(home);
}

bool FailedBefore(uint32_t key) {
  const Translator& t = T();
  for (uint32_t i = 0; i < t.failedCount; ++i)
    if (t.failedKeys[i] == key) return true;
  return false;
}

// A key is listed once, so repeats can't push out others. After the last place failedNext wraps to
// 0, where the oldest key is.
void RememberFailure(uint32_t key) {
  Translator& t = T();
  if (FailedBefore(key)) return;
  t.failedKeys[t.failedNext] = key;
  t.failedNext = (t.failedNext + 1) % kVshCacheEntries;
  if (t.failedCount < kVshCacheEntries) ++t.failedCount;
}

// Returns a cache index or -1. Only generation and compile failures are listed, so a program whose
// CreateVertexShader call failed is built again on the next request.
int LookupOrBuild(const uint32_t* microcode, uint32_t count, uint32_t key) {
  const int found = Lookup(key);
  if (found >= 0) return found;
  return FailedBefore(key) ? -1 : d3d8_BuildVertexShader(microcode, count, key);
}

uint64_t Now() {
  LARGE_INTEGER counter;
  QueryPerformanceCounter(&counter);
  return static_cast<uint64_t>(counter.QuadPart);
}
// Whole milliseconds, rounded down: at 10,000,000 ticks per second, 79,999 ticks give 7. The
// frequency is fixed while the system runs, so one query is enough.
unsigned long long Ms(uint64_t from, uint64_t to) {
  static const uint64_t frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return static_cast<uint64_t>(f.QuadPart);
  }();
  return static_cast<unsigned long long>((to - from) * 1000 / frequency);
}

// Writes the program and the current layout as one JSON line, with the fields
// d3d8_WarmUpVertexShader takes from a VshProgram. The hash field is the cache key passed in, not
// the hash of the microcode alone.
void PrintWarmupRecord(const uint32_t* microcode, uint32_t count, uint32_t hash) {
  const VshVertexLayout& l = T().layout;
  std::string line;
  // An instruction is four numbers of at most ten digits, each with a comma: 4 * 11 = 44
  // characters.
  line.reserve(count * 44 + 512);
  char number[24];
  std::snprintf(number, sizeof number, "%08X", hash);
  line += "[VSH-WARMUP] {\"hash\":\"";
  line += number;
  line += "\",\"microcode\":[";
  auto list = [&](const uint32_t* values, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      std::snprintf(number, sizeof number, i == 0 ? "%u" : ",%u", values[i]);
      line += number;
    }
  };
  list(microcode, count * 4);
  line += "],\"formats\":[";
  list(l.formats, 16);
  line += "],\"offsets\":[";
  list(l.offsets, 16);
  line += "],\"components\":[";
  list(l.components, 16);
  std::snprintf(number, sizeof number, "%u", l.bgraMask);
  line += "],\"bgra_mask\":";
  line += number;
  line += "}\n";
  std::fputs(line.c_str(), stderr);
}

// The first switch selects all programs; the other two are read as hexadecimal. key varies with
// the input layout, while raw depends on the microcode alone and so follows a program across
// layouts.
bool TraceTextFor(uint32_t key, uint32_t raw) {
  if (d3d8_EnvSwitch("KESTRION_TRACE_VSH_HLSL") != nullptr) return true;
  const char* hash = d3d8_EnvSwitch("KESTRION_TRACE_VSH_HLSL_HASH");
  if (hash != nullptr && std::strtoul(hash, nullptr, 16) == key) return true;
  const char* rawHash = d3d8_EnvSwitch("KESTRION_TRACE_VSH_HLSL_RAW_HASH");
  return rawHash != nullptr && std::strtoul(rawHash, nullptr, 16) == raw;
}

// Uploads `bytes` into a dynamic buffer; false when the map failed.
bool Upload(ID3D11Buffer* buffer, const void* data, size_t bytes) {
  D3D11_MAPPED_SUBRESOURCE mapped{};
  if (buffer == nullptr || FAILED(g_services->map(buffer, &mapped)) || mapped.pData == nullptr)
    return false;
  std::memcpy(mapped.pData, data, bytes);
  d3d8_GetContext()->Unmap(buffer, 0);
  return true;
}

// Dynamic usage with CPU write access is what allows the WRITE_DISCARD map in DefaultMap. bytes
// must be a multiple of 16.
HRESULT CreateConstantBuffer(UINT bytes, ID3D11Buffer** out) {
  ID3D11Device* device = d3d8_GetDevice();
  if (device == nullptr) return kD3dFail;
  D3D11_BUFFER_DESC desc{};
  desc.ByteWidth = bytes;
  desc.Usage = D3D11_USAGE_DYNAMIC;
  desc.BindFlags = D3D11_BIND_CONSTANT_BUFFER;
  desc.CPUAccessFlags = D3D11_CPU_ACCESS_WRITE;
  return device->CreateBuffer(&desc, nullptr, out);
}

}  // namespace

// XORs each byte in before multiplying. Zero bytes of input return the basis, 0x811C9DC5.
uint32_t d3d8_Fnv1a32(const void* data, size_t bytes) {
  uint32_t h = kFnvBasis;
  const auto* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < bytes; ++i) h = (h ^ p[i]) * kFnvPrime;
  return h;
}

// Folds in whole 32-bit values, attribute by attribute, so the result differs from d3d8_Fnv1a32
// over the same memory. The order counts: swapping two differing attributes gives another hash.
uint32_t d3d8_VshLayoutHashOf(const VshVertexLayout& layout) {
  uint32_t h = kFnvBasis;
  for (int i = 0; i < 16; ++i) {
    h = (h ^ layout.formats[i]) * kFnvPrime;
    h = (h ^ layout.offsets[i]) * kFnvPrime;
    h = (h ^ layout.components[i]) * kFnvPrime;
  }
  return (h ^ layout.bgraMask) * kFnvPrime;
}

// Keeps the pointer, not a copy, so the table must outlive its use here. Null restores the
// defaults.
void d3d8_SetVshServices(const VshServices* services) {
  g_services = services != nullptr ? services : &kDefaultServices;
}
const VshServices& d3d8_DefaultVshServices() {
  return kDefaultServices;
}

// The callback runs at the end of each successful d3d8_VshInit, when both buffers exist, so it has
// to be set before that call. Null turns it off.
void d3d8_SetVshReadyCallback(void (*callback)()) {
  g_readyCallback = callback;
}

// Also serves to start over on a new device. All handles, constants, the layout and the failure
// list are dropped, so programs must be created again afterwards.
HRESULT d3d8_VshInit() {
  Translator& t = T();
  // The COM references have to go before the memset below, which would wipe the pointers and leak
  // the objects.
  for (Entry& entry : t.cache) ClearEntry(entry);
  ReleaseCom(t.constantBuffer);
  ReleaseCom(t.hostBuffer);
  std::memset(&t, 0, sizeof t);  // too large for a temporary on the stack
  // The new buffer has no defined contents, so the first bind must upload even if no constant was
  // set.
  t.constantsDirty = true;
  HRESULT hr = CreateConstantBuffer(kVshConstants * 16, &t.constantBuffer);
  if (FAILED(hr)) {
    std::fprintf(stderr, "D3D8 VSH: Failed to create constant buffer: 0x%08lX\n",
                 static_cast<unsigned long>(hr));
    t.constantBuffer = nullptr;
    return hr;
  }
  hr = CreateConstantBuffer(sizeof(HostConstants), &t.hostBuffer);
  if (FAILED(hr)) {
    std::fprintf(stderr, "D3D8 VSH: Failed to create host constant buffer: 0x%08lX\n",
                 static_cast<unsigned long>(hr));
    t.hostBuffer = nullptr;
    ReleaseCom(t.constantBuffer);
    return hr;
  }
  std::fprintf(stderr, "D3D8 VSH: Vertex shader translator initialized\n");
  if (g_readyCallback != nullptr) g_readyCallback();
  return S_OK;
}

// Releases the device objects and frees all slots, but leaves constants, layout and the failure
// list in place; d3d8_VshInit clears those.
void d3d8_VshShutdown() {
  Translator& t = T();
  for (Entry& entry : t.cache) ClearEntry(entry);
  ReleaseCom(t.constantBuffer);
  ReleaseCom(t.hostBuffer);
  for (Slot& slot : t.slots) slot.inUse = false;
  t.live = 0;
}

// Stores a copy of the microcode in the first free slot and translates nothing yet: the shader is
// built at the first bind, when the layout is known. Handles are reused after a delete.
HRESULT d3d8_CreateVertexShaderHandle(const uint32_t* microcode, int count, uint32_t* out) {
  if (microcode == nullptr || count < 1 || out == nullptr) return kD3dInvalidArgument;
  Translator& t = T();
  uint32_t index = 0;
  while (index < kVshSlots && t.slots[index].inUse) ++index;
  if (index == kVshSlots) {
    std::fprintf(stderr, "D3D8 VSH: No free shader slots\n");
    return kD3dOutOfMemory;
  }
  Slot& slot = t.slots[index];
  // A longer program is cut to kVshMaxInstructions, and the hash below covers only the part kept.
  slot.count = static_cast<uint32_t>(count) < kVshMaxInstructions ? static_cast<uint32_t>(count)
                                                                  : kVshMaxInstructions;
  std::memcpy(slot.microcode, microcode, slot.count * 16);
  slot.hash = d3d8_Fnv1a32(slot.microcode, slot.count * 16);
  slot.inUse = true;
  ++t.live;
  *out = kVshHandleBase + index;
  if (d3d8_EnvSwitch("KESTRION_TRACE_VSH_HANDLES") != nullptr)
    std::fprintf(stderr, "D3D8 VSH: Created shader handle 0x%lX (%d instructions)\n",
                 static_cast<unsigned long>(*out), static_cast<int>(slot.count));
  return S_OK;
}

// Cached shaders stay, since they are keyed by content and not by handle: the same microcode
// created again finds its entry, and another program in this slot gets its own key. Deleting twice
// returns S_OK and lowers live once.
HRESULT d3d8_DeleteVertexShaderHandle(uint32_t handle) {
  if (handle < kVshHandleBase || handle >= kVshHandleBase + kVshSlots) return kD3dInvalidArgument;
  Translator& t = T();
  Slot& slot = t.slots[handle - kVshHandleBase];
  if (slot.inUse) {
    slot.inUse = false;
    --t.live;
  }
  return S_OK;
}

// Set this before binding, because the layout hash is part of the key that picks the shader. A
// null array leaves the old layout whole.
void d3d8_SetVshVertexLayout(const uint32_t formats[16], const uint32_t offsets[16],
                             const uint32_t components[16], uint32_t bgraMask) {
  Translator& t = T();
  if (formats == nullptr || offsets == nullptr || components == nullptr) return;
  std::memcpy(t.layout.formats, formats, sizeof t.layout.formats);
  std::memcpy(t.layout.offsets, offsets, sizeof t.layout.offsets);
  std::memcpy(t.layout.components, components, sizeof t.layout.components);
  t.layout.bgraMask = bgraMask;
  t.layoutHash = d3d8_VshLayoutHashOf(t.layout);
}

void d3d8_SetVshConstants(uint32_t first, const void* data, uint32_t count) {
  // A first register taken from a negative int lands far above 192 and is cut like any other.
  if (data == nullptr || first >= kVshConstants) return;
  // The check above keeps the subtraction from wrapping. With 192 registers, first 190 and count 4
  // give n = 2.
  const uint32_t n = count < kVshConstants - first ? count : kVshConstants - first;
  Translator& t = T();
  // Equal bytes leave the dirty flag alone, which spares an upload when the same constants are set
  // again.
  if (n == 0 || std::memcmp(t.constants[first], data, n * 16) == 0) return;
  std::memcpy(t.constants[first], data, n * 16);
  t.constantsDirty = true;
}

// Values equal to the stored ones change nothing; others go out with the host constants on the
// next bind.
void d3d8_SetVshInlineValues(const float values[16][4]) {
  Translator& t = T();
  if (values == nullptr || std::memcmp(t.inlineValues, values, sizeof t.inlineValues) == 0) return;
  std::memcpy(t.inlineValues, values, sizeof t.inlineValues);
  t.hostUploaded = false;
}

// Returns the layout that joins the cached shader at index to the current vertex layout, making it
// on first use. The entry keeps ownership, and a later eviction releases the object. Null means a
// bad index, no usable attribute or a failed creation.
ID3D11InputLayout* d3d8_VshGetInputLayout(int index) {
  Translator& t = T();
  if (index < 0 || index >= static_cast<int>(kVshCacheEntries)) return nullptr;
  Entry& entry = t.cache[index];
  if (entry.state != kValid) return nullptr;
  const uint64_t use = ++t.useClock;
  for (uint32_t i = 0; i < entry.layoutCount; ++i) {
    // A stored null counts as a hit too, so a failed creation isn't tried again while its pair
    // remains.
    if (entry.layoutHashes[i] == t.layoutHash) {
      entry.layoutUses[i] = use;
      return entry.layouts[i];
    }
  }
  D3D11_INPUT_ELEMENT_DESC elements[16];
  UINT n = 0;
  for (uint32_t i = 0; i < 16; ++i) {
    // Only attributes that the shader reads and the layout supplies become elements; format 0
    // marks one as absent.
    if ((entry.inputMask & (1u << i)) == 0 || t.layout.formats[i] == 0) continue;
    // The semantic index is the attribute number i, not the position n, so gaps keep their
    // numbers: attributes 0 and 3 become ATTR0 and ATTR3. All come from input slot 0.
    elements[n++] = {"ATTR",
                     i,
                     static_cast<DXGI_FORMAT>(t.layout.formats[i]),
                     0,
                     t.layout.offsets[i],
                     D3D11_INPUT_PER_VERTEX_DATA,
                     0};
  }
  ID3D11InputLayout* layout = nullptr;
  if (n != 0 && entry.bytecode != nullptr) {
    HRESULT hr = g_services->createLayout(elements, n, entry.bytecode->GetBufferPointer(),
                                          entry.bytecode->GetBufferSize(), &layout);
    if (FAILED(hr)) {
      std::fprintf(stderr, "D3D8 VSH: CreateInputLayout failed: 0x%08lX\n",
                   static_cast<unsigned long>(hr));
      layout = nullptr;
    }
  }
  // A full entry gives up its least recently used pair: a layout made for other offsets and
  // formats would feed the shader the wrong bytes.
  uint32_t pair = entry.layoutCount;
  if (pair == kVshLayoutsPerEntry) {
    pair = 0;
    // Finds the smallest stamp: uses of 9, 4 and 7 would pick index 1.
    for (uint32_t i = 1; i < kVshLayoutsPerEntry; ++i)
      if (entry.layoutUses[i] < entry.layoutUses[pair]) pair = i;
    ReleaseCom(entry.layouts[pair]);
  } else {
    ++entry.layoutCount;
  }
  entry.layoutHashes[pair] = t.layoutHash;
  entry.layouts[pair] = layout;
  entry.layoutUses[pair] = use;
  return layout;
}

// Decodes the microcode, generates HLSL, takes bytecode from the disk cache or the compiler, then
// creates the shader and stores it under key. Returns the cache index or -1. It doesn't look key
// up first, so callers go through LookupOrBuild.
int d3d8_BuildVertexShader(const uint32_t* microcode, uint32_t count, uint32_t key) {
  Translator& t = T();
  if (microcode == nullptr || count < 1 || count > kVshMaxInstructions) return -1;
  const bool timing = d3d8_EnvSwitch("KESTRION_TRACE_SHADER_TIMING") != nullptr;
  const uint64_t start = Now();
  const uint32_t raw = d3d8_Fnv1a32(microcode, count * 16);
  if (d3d8_EnvSwitch("KESTRION_TRACE_VSH_WARMUP") != nullptr && t.warmupLines < 128) {
    ++t.warmupLines;
    PrintWarmupRecord(microcode, count, key);
  }

  auto decoded = std::make_unique<VshDecodedProgram>();
  d3d8_DecodeVshProgram(microcode, static_cast<int>(count), decoded.get());
  auto text = std::make_unique<char[]>(kVshHlslBufferBytes);
  const int length = d3d8_GenerateVshHlsl(*decoded, text.get(), kVshHlslBufferBytes);
  if (length <= 0) {
    std::fprintf(stderr, "D3D8 VSH: HLSL generation failed\n");
    RememberFailure(key);
    return -1;
  }
  if (TraceTextFor(key, raw))
    std::fprintf(stderr, "--- Generated HLSL hash=%08X raw=%08X ---\n%s\n--- End ---\n", key, raw,
                 text.get());
  const uint64_t generated = Now();

  // Keyed by the generated text and profile, not by key: programs with identical text share one
  // stored blob, and a change in the generator's output misses old blobs by itself.
  const uint64_t cacheKey = d3d8_ShaderCacheKey(text.get(), static_cast<size_t>(length), "vs_5_0");
  ID3DBlob* bytecode = nullptr;
  const bool fromDisk = d3d8_ShaderCacheLoad("vs", cacheKey, &bytecode) == 0 && bytecode != nullptr;
  if (fromDisk) {
    std::fprintf(stderr, "D3D8 VSH: Disk cache hit (hash 0x%08X, %d insns)\n", key,
                 static_cast<int>(count));
  } else {
    std::fprintf(stderr,
                 "D3D8 VSH: Compiling shader (hash 0x%08X, raw 0x%08X, %d insns, %d HLSL bytes)\n",
                 key, raw, static_cast<int>(count), length);
    ID3DBlob* errors = nullptr;
    HRESULT hr = g_services->compile(text.get(), static_cast<size_t>(length), &bytecode, &errors);
    if (FAILED(hr) || bytecode == nullptr) {
      // message points into the errors blob, so the blob is released only after both reports. A
      // compiler may fail without giving one.
      const char* message =
          errors != nullptr ? static_cast<const char*>(errors->GetBufferPointer()) : "unknown";
      host_PreviewLog("shader-error", "vertex compile HRESULT=%08lX %.500s",
                      static_cast<unsigned long>(hr), message);
      std::fprintf(stderr,
                   "D3D8 VSH: Compile failed: %s\n--- Generated HLSL ---\n%s\n--- End ---\n",
                   message, text.get());
      ReleaseCom(errors);
      ReleaseCom(bytecode);
      RememberFailure(key);
      return -1;
    }
    ReleaseCom(errors);
    d3d8_ShaderCacheStore("vs", cacheKey, bytecode);
  }
  const uint64_t loaded = Now();

  // Claimed only once bytecode exists, so a failed compile evicts no working shader.
  const int index = Claim(key);
  Entry& entry = t.cache[index];
  entry.state = kValid;
  entry.key = key;
  HRESULT hr = g_services->createShader(bytecode->GetBufferPointer(), bytecode->GetBufferSize(),
                                        &entry.shader);
  if (FAILED(hr) || entry.shader == nullptr) {
    host_PreviewLog("shader-error", "CreateVertexShader HRESULT=%08lX",
                    static_cast<unsigned long>(hr));
    std::fprintf(stderr, "D3D8 VSH: CreateVertexShader failed: 0x%08lX\n",
                 static_cast<unsigned long>(hr));
    // The entry doesn't own the bytecode yet, so it is released here.
    ReleaseCom(bytecode);
    entry = Entry{};
    // kEmpty would cut probe chains. If two keys with home 5 sit at 5 and 6 and place 5 became
    // empty, Lookup would stop there and miss the one at 6.
    entry.state = kTombstone;
    // Drops the stored blob the device refused, so the next attempt compiles from the text.
    if (fromDisk) d3d8_ShaderCacheDelete("vs", cacheKey);
    return -1;
  }
  // Ownership of the blob passes to the entry; ClearEntry releases it.
  entry.bytecode = bytecode;
  entry.inputMask = decoded->inputMask;
  entry.layoutCount = 0;
  const uint64_t end = Now();
  std::fprintf(stderr, "D3D8 VSH: Compiled shader (hash 0x%08X, %d insns, inputs 0x%04X)\n", key,
               static_cast<int>(count), entry.inputMask);
  // Ms rounds down, so this reports builds of 8 ms or more.
  if (Ms(start, end) > 7)
    host_PreviewLog("shader-build", "kind=vs hash=%08X cache=%d elapsed_ms=%llu", key,
                    fromDisk ? 1 : 0, Ms(start, end));
  if (timing)
    std::fprintf(stderr,
                 "[SHADER-TIMING] kind=vs hash=%08X cache=%d generate_ms=%llu "
                 "load_or_compile_ms=%llu create_ms=%llu total_ms=%llu\n",
                 key, fromDisk ? 1 : 0, Ms(start, generated), Ms(generated, loaded),
                 Ms(loaded, end), Ms(start, end));
  return index;
}

// Makes the program current for the next draw, building it if needed, and refreshes the constant
// buffers. Each false return comes before the first context call, so the previous bindings are
// then untouched.
bool d3d8_BindVertexShader(uint32_t handle) {
  ID3D11DeviceContext* context = d3d8_GetContext();
  if (handle <= 0xFFFF || context == nullptr) return false;
  // A handle below the base wraps to a huge unsigned index, which the range check below rejects.
  const uint32_t index = handle - kVshHandleBase;
  Translator& t = T();
  if (index >= kVshSlots || !t.slots[index].inUse) return false;
  const Slot& slot = t.slots[index];
  const int found = LookupOrBuild(slot.microcode, slot.count, KeyOf(slot.hash, t.layoutHash));
  if (found < 0) return false;
  context->VSSetShader(t.cache[found].shader, nullptr, 0);
  if (ID3D11InputLayout* layout = d3d8_VshGetInputLayout(found)) context->IASetInputLayout(layout);

  // A failed map leaves the constants dirty, so that the next draw uploads them.
  if (t.constantsDirty && Upload(t.constantBuffer, t.constants, sizeof t.constants))
    t.constantsDirty = false;
  // Bound on each call, even without an upload. Slot 1 takes the program constants, slot 2 the
  // host constants.
  context->VSSetConstantBuffers(1, 1, &t.constantBuffer);

  // Zeroed so that the padding has a fixed value; the memcmp below covers the whole struct.
  HostConstants host{};
  host.surfaceSize[0] = static_cast<float>(d3d8_GetRenderTargetWidth());
  host.surfaceSize[1] = static_cast<float>(d3d8_GetRenderTargetHeight());
  host.depthMax = 16777215.0f;
  std::memcpy(host.inlineValue, t.inlineValues, sizeof host.inlineValue);
  // The target size can change without a call into this code, so the block is rebuilt and compared
  // on each bind. After a failed map the shadow and flag stay as they were, and the next bind
  // tries again.
  if ((!t.hostUploaded || std::memcmp(&host, &t.shadow, sizeof host) != 0) &&
      Upload(t.hostBuffer, &host, sizeof host)) {
    t.shadow = host;
    t.hostUploaded = true;
  }
  context->VSSetConstantBuffers(2, 1, &t.hostBuffer);
  return true;
}

// Builds a program and its input layout ahead of use by making the program's layout current for a
// moment. The key is formed as in d3d8_BindVertexShader, so a later draw with the same microcode
// and layout finds the entry. Returns 1 only if both shader and layout exist.
int d3d8_WarmUpVertexShader(const VshProgram* program) {
  if (program == nullptr || program->count < 1 || program->count > kVshMaxInstructions) return 0;
  Translator& t = T();
  const VshVertexLayout saved = t.layout;
  const uint32_t savedHash = t.layoutHash;
  d3d8_SetVshVertexLayout(program->formats, program->offsets, program->components,
                          program->bgraMask);
  const uint32_t key = KeyOf(d3d8_Fnv1a32(program->microcode, program->count * 16), t.layoutHash);
  const int found = LookupOrBuild(program->microcode, program->count, key);
  // Must run before the restore below, since d3d8_VshGetInputLayout reads the current layout and
  // hash.
  const int result = found >= 0 && d3d8_VshGetInputLayout(found) != nullptr ? 1 : 0;
  // Put back directly, without hashing again: after init the stored hash is 0, which is not what
  // hashing the zeroed layout would give.
  t.layout = saved;
  t.layoutHash = savedHash;
  return result;
}

// Copies out one entry for inspection, adding no reference to the shader. Empty places and
// tombstones both report as not valid.
bool d3d8_VshCacheEntry(uint32_t index, VshEntryInfo* out) {
  if (index >= kVshCacheEntries || out == nullptr) return false;
  const Entry& entry = T().cache[index];
  *out = {entry.key, entry.state == kValid, entry.layoutCount, entry.inputMask, entry.shader};
  return true;
}
uint32_t d3d8_VshLiveHandles() {
  return T().live;
}
// A reference to the live state, not a snapshot: the next layout change shows through it.
const VshVertexLayout& d3d8_VshCurrentLayout() {
  return T().layout;
}
uint32_t d3d8_VshLayoutHash() {
  return T().layoutHash;
}
// Returns the key a bind would use now, so it changes with the layout. A handle that isn't in use
// gives 0.
uint32_t d3d8_VshShaderKey(uint32_t handle) {
  const uint32_t index = handle - kVshHandleBase;
  if (handle < kVshHandleBase || index >= kVshSlots || !T().slots[index].inUse) return 0;
  return KeyOf(T().slots[index].hash, T().layoutHash);
}
bool d3d8_VshConstantsDirty() {
  return T().constantsDirty;
}
// Registers lie end to end, four floats each, so register r starts at element 4 * r.
const float* d3d8_VshConstantData() {
  return &T().constants[0][0];
}

// Vertex-shader handles, the layout and constant setters, and the shader cache with its input
// layouts, counted through fakes of the compile, create and map calls on the real device.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/bench/testbench.h"
#include "tests/d3d/d3d_harness.h"
#include "tests/d3d/vsh_assembler.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace vshtest;

struct Counts {
  int compiles = 0, shaders = 0, layouts = 0, maps = 0;
  int failCompiles = 0, failShaders = 0, failMaps = 0;
};
Counts g_counts;

HRESULT CountingCompile(const char* text, size_t length, ID3DBlob** code, ID3DBlob** errors) {
  ++g_counts.compiles;
  if (g_counts.failCompiles > 0) {
    --g_counts.failCompiles;
    return kD3dFail;
  }
  return d3d8_DefaultVshServices().compile(text, length, code, errors);
}
HRESULT CountingShader(const void* code, size_t size, ID3D11VertexShader** out) {
  ++g_counts.shaders;
  if (g_counts.failShaders > 0) {
    --g_counts.failShaders;
    return kD3dOutOfMemory;
  }
  return d3d8_DefaultVshServices().createShader(code, size, out);
}
HRESULT CountingLayout(const D3D11_INPUT_ELEMENT_DESC* elements, UINT count, const void* code,
                       size_t size, ID3D11InputLayout** out) {
  ++g_counts.layouts;
  return d3d8_DefaultVshServices().createLayout(elements, count, code, size, out);
}
HRESULT CountingMap(ID3D11Buffer* buffer, D3D11_MAPPED_SUBRESOURCE* out) {
  ++g_counts.maps;
  if (g_counts.failMaps > 0) {
    --g_counts.failMaps;
    return kD3dFail;
  }
  return d3d8_DefaultVshServices().map(buffer, out);
}
const VshServices kCounting = {CountingCompile, CountingShader, CountingLayout, CountingMap};

// Two-instruction programs with texts of their own for n up to 11519 (a constant index, a
// negation, a write mask and the relative flag), so that no two share a disk-cache file.
std::vector<uint32_t> Variant(uint32_t n) {
  Insn move = Mac(1, C(static_cast<int>(n % 192)));
  if ((n / 192) % 2 != 0) move.a = Neg(move.a);
  move.Out(kOT0, 1 + static_cast<int>(n / 384 % 15));
  move.relative = (n / 5760) % 2 != 0;
  return Assemble({Mac(1, V(0)).Out(kOPos, kXYZW), move});
}
uint32_t KeyOf(const std::vector<uint32_t>& words) {
  return (d3d8_Fnv1a32(words.data(), words.size() * 4) ^ d3d8_VshLayoutHash()) * 16777619u;
}

VshVertexLayout Layout(uint32_t offset, uint32_t format = DXGI_FORMAT_R32G32B32A32_FLOAT) {
  VshVertexLayout l{};
  l.formats[0] = format;
  l.offsets[0] = offset;
  l.components[0] = 4;
  return l;
}
void Apply(const VshVertexLayout& l) {
  d3d8_SetVshVertexLayout(l.formats, l.offsets, l.components, l.bgraMask);
}

std::vector<VshEntryInfo> ValidEntries() {
  std::vector<VshEntryInfo> entries;
  for (uint32_t i = 0; i < kVshCacheEntries; ++i) {
    VshEntryInfo info{};
    d3d8_VshCacheEntry(i, &info);
    if (info.valid) entries.push_back(info);
  }
  return entries;
}

// A device with the counting fakes and a disk cache of its own, so that every build compiles.
class VshCache : public testing::Test {
 protected:
  void SetUp() override {
    char previous[MAX_PATH] = "";
    DWORD n = GetEnvironmentVariableA("LOCALAPPDATA", previous, MAX_PATH);
    hadLocal_ = n != 0 && n < MAX_PATH;
    previous_ = previous;
    SetEnvironmentVariableA("LOCALAPPDATA", kvtest::Utf8(local_.Path()).c_str());
    g_counts = Counts{};
    d3d8_SetVshServices(&kCounting);
    device_ = std::make_unique<d3dtest::Device>();
    ASSERT_EQ(device_->Result(), S_OK);
  }
  void TearDown() override {
    for (uint32_t h : handles_) d3d8_DeleteVertexShaderHandle(h);
    device_.reset();
    d3d8_SetVshServices(nullptr);
    SetEnvironmentVariableA("LOCALAPPDATA", hadLocal_ ? previous_.c_str() : nullptr);
  }
  uint32_t Handle(const std::vector<uint32_t>& words) {
    uint32_t handle = CreateHandle(words, handles_);
    EXPECT_NE(handle, 0u);
    return handle;
  }
  ID3D11VertexShader* BoundShader() {
    ID3D11VertexShader* shader = nullptr;
    d3d8_GetContext()->VSGetShader(&shader, nullptr, nullptr);
    if (shader != nullptr) shader->Release();
    return shader;
  }

  kvtest::TempFolder local_;
  bool hadLocal_ = false;
  std::string previous_;
  std::unique_ptr<d3dtest::Device> device_;
  std::vector<uint32_t> handles_;
};

TEST_F(VshCache, HandlesStoreAtMost136InstructionsAndFreeTheirSlots) {
  std::vector<uint32_t> words(200 * 4, 0);
  for (size_t i = 0; i < words.size(); ++i) words[i] = static_cast<uint32_t>(i * 2654435761u);
  uint32_t handle = Handle(words);
  EXPECT_EQ(handle, kVshHandleBase);
  Apply(Layout(0));
  const uint32_t hash136 = d3d8_Fnv1a32(words.data(), 136 * 16);
  EXPECT_EQ(d3d8_VshShaderKey(handle), (hash136 ^ d3d8_VshLayoutHash()) * 16777619u);
  EXPECT_EQ(d3d8_VshLiveHandles(), 1u);

  uint32_t out = 0;
  EXPECT_EQ(d3d8_CreateVertexShaderHandle(nullptr, 1, &out), kD3dInvalidArgument);
  EXPECT_EQ(d3d8_CreateVertexShaderHandle(words.data(), 0, &out), kD3dInvalidArgument);
  EXPECT_EQ(d3d8_CreateVertexShaderHandle(words.data(), 1, nullptr), kD3dInvalidArgument);
  EXPECT_EQ(d3d8_DeleteVertexShaderHandle(0xFFFF), kD3dInvalidArgument);
  EXPECT_EQ(d3d8_DeleteVertexShaderHandle(kVshHandleBase + 128), kD3dInvalidArgument);

  // Fixed-function formats, free slots and slots past the table bind nothing.
  EXPECT_FALSE(d3d8_BindVertexShader(0x142));
  EXPECT_FALSE(d3d8_BindVertexShader(kVshHandleBase + 5));
  EXPECT_FALSE(d3d8_BindVertexShader(kVshHandleBase + 200));
  EXPECT_EQ(g_counts.compiles, 0);
}

KV_CHILD_CASE(VshSlotsRunOut) {
  std::vector<uint32_t> words = Variant(0);
  uint32_t handles[128];
  for (uint32_t& h : handles)
    if (FAILED(d3d8_CreateVertexShaderHandle(words.data(), 2, &h))) return 2;
  uint32_t extra = 0;
  if (d3d8_CreateVertexShaderHandle(words.data(), 2, &extra) != kD3dOutOfMemory) return 3;
  if (d3d8_VshLiveHandles() != 128) return 4;
  if (d3d8_DeleteVertexShaderHandle(handles[37]) != S_OK) return 5;
  if (d3d8_CreateVertexShaderHandle(words.data(), 2, &extra) != S_OK) return 6;
  return extra == handles[37] ? 0 : 7;
}

// A child's standard error with Windows line ends made plain.
std::string Plain(std::string text) {
  std::string out;
  for (char c : text)
    if (c != '\r') out += c;
  return out;
}

TEST(VshHandles, The129thLiveHandleFailsUntilOneIsDeleted) {
  kvtest::ChildResult r = kvtest::RunChild("VshSlotsRunOut", {{"KESTRION_TRACE_VSH_HANDLES", "1"}});
  r.standardError = Plain(r.standardError);
  EXPECT_EQ(r.exitCode, 0u) << r.standardError;
  EXPECT_THAT(r.standardError, HasSubstr("D3D8 VSH: No free shader slots\n"));
  EXPECT_THAT(r.standardError,
              HasSubstr("D3D8 VSH: Created shader handle 0x1007F (2 instructions)"));
}

TEST_F(VshCache, TwoLayoutsTwoEntriesAndTheWarmUpFindsTheDrawsEntry) {
  uint32_t handle = Handle(Variant(1));
  const VshVertexLayout a = Layout(0), b = Layout(16);
  Apply(a);
  ASSERT_TRUE(d3d8_BindVertexShader(handle));
  Apply(b);
  ASSERT_TRUE(d3d8_BindVertexShader(handle));
  EXPECT_EQ(g_counts.shaders, 2);
  EXPECT_EQ(ValidEntries().size(), 2u);
  // Binding again is a hit.
  ASSERT_TRUE(d3d8_BindVertexShader(handle));
  EXPECT_EQ(g_counts.shaders, 2);

  // A warm-up record with a third layout builds its entry and restores the current layout.
  const VshVertexLayout c = Layout(32);
  VshProgram record{};
  std::vector<uint32_t> words = Variant(1);
  std::memcpy(record.microcode, words.data(), words.size() * 4);
  record.count = 2;
  std::memcpy(record.formats, c.formats, sizeof c.formats);
  std::memcpy(record.offsets, c.offsets, sizeof c.offsets);
  std::memcpy(record.components, c.components, sizeof c.components);
  const uint32_t before = d3d8_VshLayoutHash();
  EXPECT_EQ(d3d8_WarmUpVertexShader(&record), 1);
  EXPECT_EQ(d3d8_VshLayoutHash(), before);
  EXPECT_EQ(d3d8_VshCurrentLayout().offsets[0], 16u);
  EXPECT_EQ(g_counts.shaders, 3);
  // The draw with that layout finds the warm-up's entry and its input layout.
  Apply(c);
  const int layoutsBefore = g_counts.layouts;
  ASSERT_TRUE(d3d8_BindVertexShader(handle));
  EXPECT_EQ(g_counts.shaders, 3);
  EXPECT_EQ(g_counts.layouts, layoutsBefore);
  EXPECT_EQ(ValidEntries().size(), 3u);

  // A record without arrays has no input layout: the warm-up reports it; the draw binds none.
  VshProgram bare = record;
  bare.formats[0] = 0;
  EXPECT_EQ(d3d8_WarmUpVertexShader(&bare), 0);
  bare.count = 0;
  EXPECT_EQ(d3d8_WarmUpVertexShader(&bare), 0);
  EXPECT_EQ(d3d8_WarmUpVertexShader(nullptr), 0);
}

TEST_F(VshCache, AFullCacheEvictsTheHomeEntryOfTheNewKey) {
  Apply(Layout(0, 0));  // no arrays: no input layouts to build
  std::vector<uint32_t> keys;
  for (uint32_t n = 0; n < 64; ++n) {
    uint32_t handle = Handle(Variant(100 + n));
    keys.push_back(d3d8_VshShaderKey(handle));
    ASSERT_TRUE(d3d8_BindVertexShader(handle)) << n;
  }
  ASSERT_EQ(ValidEntries().size(), 64u);
  uint32_t handle = Handle(Variant(500));
  const uint32_t key = d3d8_VshShaderKey(handle);
  VshEntryInfo home{};
  d3d8_VshCacheEntry(key & 0x3F, &home);
  ASSERT_TRUE(d3d8_BindVertexShader(handle));
  VshEntryInfo now{};
  d3d8_VshCacheEntry(key & 0x3F, &now);
  EXPECT_EQ(now.key, key);
  std::vector<VshEntryInfo> entries = ValidEntries();
  ASSERT_EQ(entries.size(), 64u);
  for (const VshEntryInfo& e : entries) EXPECT_NE(e.key, home.key);
  EXPECT_EQ(g_counts.compiles, 65);
}

// An entry emptied by a failed create in the middle of a probe chain: the keys that probed past
// it are still found, so no duplicate is built.
TEST_F(VshCache, ALookupProbesPastAnEntryEmptiedByAFailedCreate) {
  Apply(Layout(0, 0));
  std::vector<uint32_t> handles;
  for (uint32_t n = 0; n < 64; ++n) {
    handles.push_back(Handle(Variant(1000 + n)));
    ASSERT_TRUE(d3d8_BindVertexShader(handles.back()));
  }
  // Find an entry stored past its home, and a position its probe passed.
  int passed = -1, displaced = -1;
  for (uint32_t i = 0; i < kVshCacheEntries && passed < 0; ++i) {
    VshEntryInfo info{};
    d3d8_VshCacheEntry(i, &info);
    if ((info.key & 0x3F) != i) {
      passed = static_cast<int>(info.key & 0x3F);
      for (size_t h = 0; h < handles.size(); ++h)
        if (d3d8_VshShaderKey(handles[h]) == info.key) displaced = static_cast<int>(h);
    }
  }
  ASSERT_GE(passed, 0);
  ASSERT_GE(displaced, 0);
  // A new program whose home is that position evicts it, and its create fails.
  uint32_t n = 5000;
  while (KeyOf(Variant(n)) % 64 != static_cast<uint32_t>(passed)) ++n;
  uint32_t victim = Handle(Variant(n));
  g_counts.failShaders = 1;
  EXPECT_FALSE(d3d8_BindVertexShader(victim));
  const int builds = g_counts.shaders;
  ASSERT_TRUE(d3d8_BindVertexShader(handles[displaced]));
  EXPECT_EQ(g_counts.shaders, builds);
}

// The layout hash is part of the key, so one entry meets many layouts only through its input
// layout lookups (or keys that collide); each layout still gets a layout of its own.
TEST_F(VshCache, SeventeenLayoutsOnOneEntryEachGetTheirOwn) {
  uint32_t handle = Handle(Variant(7));
  Apply(Layout(0));
  ASSERT_TRUE(d3d8_BindVertexShader(handle));
  ASSERT_EQ(ValidEntries().size(), 1u);
  const int entry = static_cast<int>(d3d8_VshShaderKey(handle) & 0x3F);
  std::vector<ID3D11InputLayout*> made = {d3d8_VshGetInputLayout(entry)};
  for (uint32_t i = 1; i < 17; ++i) {
    Apply(Layout(16 * i));
    made.push_back(d3d8_VshGetInputLayout(entry));
    ASSERT_NE(made.back(), nullptr);
  }
  EXPECT_EQ(g_counts.layouts, 17);
  EXPECT_NE(made[16], made[0]);  // not the first stored one, built for offset 0
  VshEntryInfo info{};
  d3d8_VshCacheEntry(static_cast<uint32_t>(entry), &info);
  EXPECT_EQ(info.layoutCount, 16u);
  // The 17th took the least recently used pair (offset 0); offset 16 is still stored.
  Apply(Layout(16));
  EXPECT_EQ(d3d8_VshGetInputLayout(entry), made[1]);
  EXPECT_EQ(g_counts.layouts, 17);
  Apply(Layout(0));
  EXPECT_NE(d3d8_VshGetInputLayout(entry), nullptr);
  EXPECT_EQ(g_counts.layouts, 18);
}

TEST_F(VshCache, ConstantsUploadOnlyWhenChangedAndAFailedMapKeepsThemDirty) {
  uint32_t handle = Handle(Variant(8));
  Apply(Layout(0));
  float data[8][4];
  for (int i = 0; i < 8; ++i)
    for (int c = 0; c < 4; ++c) data[i][c] = static_cast<float>(i * 4 + c + 1);
  d3d8_SetVshConstants(190, data, 8);
  const float* k = d3d8_VshConstantData();
  EXPECT_EQ(k[189 * 4 + 3], 0.0f);
  EXPECT_EQ(k[190 * 4], 1.0f);
  EXPECT_EQ(k[191 * 4 + 3], 8.0f);
  EXPECT_TRUE(d3d8_VshConstantsDirty());

  g_counts.failMaps = 1;
  ASSERT_TRUE(d3d8_BindVertexShader(handle));
  EXPECT_TRUE(d3d8_VshConstantsDirty());  // the next draw uploads them
  ASSERT_TRUE(d3d8_BindVertexShader(handle));
  EXPECT_FALSE(d3d8_VshConstantsDirty());

  // Unchanged constants, layout and host values upload nothing.
  const int maps = g_counts.maps;
  d3d8_SetVshConstants(190, data, 2);
  EXPECT_FALSE(d3d8_VshConstantsDirty());
  ASSERT_TRUE(d3d8_BindVertexShader(handle));
  EXPECT_EQ(g_counts.maps, maps);
  // New inline values upload the host constants only.
  float inlineValues[16][4] = {};
  inlineValues[3][1] = 2.0f;
  d3d8_SetVshInlineValues(inlineValues);
  ASSERT_TRUE(d3d8_BindVertexShader(handle));
  EXPECT_EQ(g_counts.maps, maps + 1);
  // A null pointer or a first register past the end changes nothing.
  d3d8_SetVshConstants(0, nullptr, 4);
  d3d8_SetVshConstants(static_cast<uint32_t>(-1), data, 4);
  d3d8_SetVshConstants(192, data, 4);
  EXPECT_FALSE(d3d8_VshConstantsDirty());
}

TEST_F(VshCache, AFailedCompileFallsBackAndIsNotCompiledAgainUntilANewDevice) {
  uint32_t handle = Handle(Variant(9));
  Apply(Layout(0));
  // The fixed-function road's vertex program, then another one bound over it: the failed draw
  // must put the fixed-function program back, not draw with whatever was left bound.
  d3d8_BindFfpShaders(0x044);
  ID3D11VertexShader* fixedFunction = BoundShader();
  ASSERT_NE(fixedFunction, nullptr);
  ASSERT_TRUE(device_->BindPassThrough());
  ASSERT_NE(BoundShader(), fixedFunction);
  const HostD3DDeviceOps& ops = device_->Ops();
  HostD3DDevice* host = device_->Host();
  ASSERT_EQ(ops.SetVertexShader(host, handle), S_OK);
  const d3dtest::Vertex tri[3] = {};
  g_counts.failCompiles = 1;
  ASSERT_EQ(ops.DrawPrimitiveUP(host, 4, 1, tri, d3dtest::kStride), S_OK);
  EXPECT_EQ(g_counts.compiles, 1);
  EXPECT_EQ(BoundShader(), fixedFunction);
  EXPECT_TRUE(ValidEntries().empty());
  // The next draws of the program fall back at once, without compiling it again.
  for (int draw = 0; draw < 3; ++draw) {
    ASSERT_TRUE(device_->BindPassThrough());
    ASSERT_EQ(ops.DrawPrimitiveUP(host, 4, 1, tri, d3dtest::kStride), S_OK);
    EXPECT_EQ(BoundShader(), fixedFunction);
  }
  EXPECT_EQ(g_counts.compiles, 1);
  EXPECT_TRUE(ValidEntries().empty());
  // Another program compiles as before.
  ASSERT_EQ(ops.SetVertexShader(host, Handle(Variant(10))), S_OK);
  ASSERT_EQ(ops.DrawPrimitiveUP(host, 4, 1, tri, d3dtest::kStride), S_OK);
  EXPECT_EQ(g_counts.compiles, 2);
  ASSERT_EQ(ValidEntries().size(), 1u);
  // A new device forgets the failure: the program compiles there.
  device_.reset();
  device_ = std::make_unique<d3dtest::Device>();
  ASSERT_EQ(device_->Result(), S_OK);
  Apply(Layout(0));
  const uint32_t again = Handle(Variant(9));  // the device's end took the handles with it
  ASSERT_EQ(device_->Ops().SetVertexShader(device_->Host(), again), S_OK);
  ASSERT_EQ(device_->Ops().DrawPrimitiveUP(device_->Host(), 4, 1, tri, d3dtest::kStride), S_OK);
  EXPECT_EQ(g_counts.compiles, 3);
  ASSERT_EQ(ValidEntries().size(), 1u);
  EXPECT_EQ(BoundShader(), ValidEntries()[0].shader);
}

TEST_F(VshCache, ForgottenFailuresMakeRoomForNewOnes) {
  Apply(Layout(0));
  // 65 programs fail once each: the first one's failure gives way to the 65th.
  std::vector<uint32_t> handles;
  for (uint32_t n = 0; n <= kVshCacheEntries; ++n) handles.push_back(Handle(Variant(100 + n)));
  g_counts.failCompiles = static_cast<int>(kVshCacheEntries) + 1;
  for (uint32_t h : handles) EXPECT_FALSE(d3d8_BindVertexShader(h));
  EXPECT_EQ(g_counts.compiles, static_cast<int>(kVshCacheEntries) + 1);
  for (uint32_t i = 1; i < handles.size(); ++i) EXPECT_FALSE(d3d8_BindVertexShader(handles[i]));
  EXPECT_EQ(g_counts.compiles, static_cast<int>(kVshCacheEntries) + 1);
  EXPECT_TRUE(d3d8_BindVertexShader(handles[0]));
  EXPECT_EQ(g_counts.compiles, static_cast<int>(kVshCacheEntries) + 2);
}

void CountReady() {
  static int calls = 0;
  ++calls;
  std::fprintf(stderr, "ready %d\n", calls);
}

KV_CHILD_CASE(VshBuildTwice) {
  d3d8_SetVshReadyCallback(CountReady);
  d3dtest::Device device;
  if (device.Result() != S_OK) return 2;
  VshProgram record{};
  std::vector<uint32_t> words = Variant(42);
  std::memcpy(record.microcode, words.data(), words.size() * 4);
  record.count = 2;
  record.formats[0] = DXGI_FORMAT_R32G32B32A32_FLOAT;
  record.offsets[0] = 4;
  record.components[0] = 4;
  record.bgraMask = 1;
  return d3d8_WarmUpVertexShader(&record) == 1 ? 0 : 3;
}

TEST(VshDiskCache, ASecondProcessLoadsTheProgramAndTheWarmUpLineCarriesTheRecord) {
  std::vector<uint32_t> words = Variant(42);
  VshVertexLayout l{};
  l.formats[0] = DXGI_FORMAT_R32G32B32A32_FLOAT;
  l.offsets[0] = 4;
  l.components[0] = 4;
  l.bgraMask = 1;
  char hash[16];
  std::snprintf(hash, sizeof hash, "%08X",
                (d3d8_Fnv1a32(words.data(), 32) ^ d3d8_VshLayoutHashOf(l)) * 16777619u);
  kvtest::TempFolder local;
  const std::vector<kvtest::EnvChange> env = {{"LOCALAPPDATA", kvtest::Utf8(local.Path())},
                                              {"KESTRION_TRACE_VSH_WARMUP", "1"},
                                              {"KESTRION_TRACE_SHADER_TIMING", "1"},
                                              {"KESTRION_TRACE_VSH_HLSL_HASH", hash}};
  kvtest::ChildResult first = kvtest::RunChild("VshBuildTwice", env);
  first.standardError = Plain(first.standardError);
  ASSERT_EQ(first.exitCode, 0u) << first.standardError;
  EXPECT_THAT(first.standardError, HasSubstr("D3D8 VSH: Vertex shader translator initialized\n"
                                             "ready 1\n"));
  EXPECT_THAT(first.standardError, HasSubstr("D3D8 VSH: Compiling shader (hash 0x"));
  EXPECT_THAT(first.standardError, HasSubstr("[SHADER-TIMING] kind=vs hash="));
  // The text of the program whose key was asked for.
  EXPECT_THAT(first.standardError,
              HasSubstr(std::string("--- Generated HLSL hash=") + hash + " raw="));
  EXPECT_THAT(first.standardError, HasSubstr("/* Auto-generated NV2A vertex shader */"));
  std::string line = std::string("[VSH-WARMUP] {\"hash\":\"") + hash + "\",\"microcode\":[";
  for (size_t i = 0; i < words.size(); ++i) line += (i ? "," : "") + std::to_string(words[i]);
  line +=
      "],\"formats\":[2,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],\"offsets\":[4,0,0,0,0,0,0,0,0,0,0,0,0,"
      "0,0,0],\"components\":[4,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],\"bgra_mask\":1}\n";
  EXPECT_THAT(first.standardError, HasSubstr(line));

  kvtest::ChildResult second = kvtest::RunChild("VshBuildTwice", env);
  ASSERT_EQ(second.exitCode, 0u) << second.standardError;
  EXPECT_THAT(second.standardError,
              HasSubstr(std::string("D3D8 VSH: Disk cache hit (hash 0x") + hash + ", 2 insns)"));
  EXPECT_THAT(second.standardError, Not(HasSubstr("Compiling shader")));
}

}  // namespace

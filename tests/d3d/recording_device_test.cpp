// The recording device of the fixtures: every slot of the device's list records its call, the
// user-pointer draws copy the caller's vertices, and results follow the script.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <vector>

#include "tests/fixtures/recording_device.h"

namespace {

using ::testing::ElementsAre;

// Pins down what the recording device stores and returns, so tests built on it can rely on its
// call log. A test makes its own recorder, calls it through the device's function list or the free
// d3d8_ functions, then reads Calls() by position in call order. Scalars are stored as integers,
// floats by their bit pattern, and data behind pointers is copied as bytes. Results are a default
// unless one was scripted before the call. The call count is asserted before the log is indexed,
// so a missing call ends the test instead of reading past the end.
TEST(RecordingDevice, RecordsSlotsArgumentsAndVertexBytes) {
  kvfixture::RecordingDevice recorder;
  HostD3DDevice* d = recorder.Device();
  EXPECT_EQ(d->ops->SetRenderState(d, 27, 1), S_OK);
  EXPECT_EQ(d->ops->Clear(d, 0, nullptr, 6, 0xFF00FF00, 0.5f, 3), S_OK);
  const uint8_t fan[5 * 4] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                              11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
  EXPECT_EQ(d->ops->DrawPrimitiveUP(d, 6, 3, fan, 4), S_OK);
  const uint16_t indices[3] = {2, 1, 0};
  // One triangle over vertices 0 to 2, so the last two of the five vertices in fan are not needed.
  EXPECT_EQ(d->ops->DrawIndexedPrimitiveUP(d, 4, 0, 3, 1, indices, 101, fan, 4), S_OK);
  ASSERT_EQ(recorder.Calls().size(), 4u);
  const kvfixture::RecordedCall& rs = recorder.Calls()[0];
  EXPECT_EQ(rs.slot, 15u);
  EXPECT_STREQ(rs.name, "SetRenderState");
  EXPECT_THAT(rs.arguments, ElementsAre(27u, 1u));
  const kvfixture::RecordedCall& clear = recorder.Calls()[1];
  EXPECT_THAT(clear.arguments,
              ElementsAre(0u, 0u, 6u, 0xFF00FF00u, std::bit_cast<uint32_t>(0.5f), 3u));
  const kvfixture::RecordedCall& draw = recorder.Calls()[2];
  EXPECT_EQ(draw.slot, 27u);
  EXPECT_EQ(draw.vertices, std::vector<uint8_t>(fan, fan + 20));  // n + 2 vertices of a fan
  const kvfixture::RecordedCall& indexed = recorder.Calls()[3];
  // Sizes are in bytes: 3 indices of 2 bytes make 6, and 3 vertices at a stride of 4 make 12.
  EXPECT_EQ(indexed.indices.size(), 6u);
  EXPECT_EQ(indexed.vertices.size(), 12u);
}

TEST(RecordingDevice, ScriptedResultsAndCounts) {
  kvfixture::RecordingDevice recorder;
  HostD3DDevice* d = recorder.Device();
  // Slots are scripted by their number; 27 is the slot DrawPrimitiveUP was recorded under in the
  // test above.
  recorder.Script(27, kD3dOutOfMemory);
  uint8_t v[12] = {};
  EXPECT_EQ(d->ops->DrawPrimitiveUP(d, 4, 1, v, 4), kD3dOutOfMemory);
  // A script for one slot leaves the others at their default result.
  EXPECT_EQ(d->ops->SetTexture(d, 0, nullptr), S_OK);
  // The count starts at 1, so AddRef reports 2 and Release brings it back to 1.
  EXPECT_EQ(d->ops->AddRef(d), 2u);
  EXPECT_EQ(d->ops->Release(d), 1u);
  // Every slot of the list is there.
  using Slot = HRESULT (*)(HostD3DDevice*);
  // Reads the list as a plain array of pointers so that no slot has to be named. The pointers are
  // compared and not called, since the real signatures differ from Slot.
  const Slot* slots = reinterpret_cast<const Slot*>(d->ops);
  for (size_t i = 0; i < kD3d8DeviceSlotCount; ++i) EXPECT_NE(slots[i], nullptr) << i;
  // The log is emptied first; otherwise the earlier calls would still be in it and the empty check
  // below would say nothing about SetRecording.
  recorder.ClearCalls();
  recorder.SetRecording(false);
  d->ops->SetRenderState(d, 1, 1);
  EXPECT_TRUE(recorder.Calls().empty());
}

TEST(RecordingDevice, EntriesOutsideTheSlotsAreRecordedToo) {
  kvfixture::RecordingDevice recorder;
  // The free functions find the recorder without being handed it. This query leaves no record: the
  // five calls counted below start with d3d8_SetDepthClipDisabled.
  EXPECT_EQ(d3d8_GetHostDevice(), recorder.Device());
  d3d8_SetDepthClipDisabled(1);
  d3d8_SetScissorRect(1, 2, 3, 4, 5);
  // Free functions share the slot value kEntry, so their results are scripted by name.
  recorder.ScriptEntry("d3d8_GetRenderTargetWidth", 1280);
  EXPECT_EQ(d3d8_GetRenderTargetWidth(), 1280u);
  // Starts as a non-null dummy to show that the refused create writes null to the out pointer.
  HostTexture* cube = reinterpret_cast<HostTexture*>(1);
  EXPECT_EQ(d3d8_CreateCubeTexture(64, 1, 0, 6, 0, &cube), kD3dOutOfMemory);
  EXPECT_EQ(cube, nullptr);
  const uint8_t level[16] = {1, 2, 3};
  EXPECT_EQ(d3d8_UpdateTextureLevel(nullptr, 2, 0, level, 8, 16), S_OK);
  const auto& calls = recorder.Calls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].slot, kvfixture::RecordingDevice::kEntry);
  EXPECT_STREQ(calls[0].name, "d3d8_SetDepthClipDisabled");
  EXPECT_THAT(calls[1].arguments, ElementsAre(1u, 2u, 3u, 4u, 5u));
  EXPECT_STREQ(calls[2].name, "d3d8_GetRenderTargetWidth");
  // The out pointer is recorded as its address, not as the value it points to.
  const std::vector<uint64_t> cubeArguments = {64, 1, 0, 6, 0, reinterpret_cast<uintptr_t>(&cube)};
  EXPECT_EQ(calls[3].arguments, cubeArguments);
  // The last argument, 16, is the byte count copied, so the zeros after 1, 2, 3 are in the record
  // too.
  EXPECT_EQ(calls[4].vertices, std::vector<uint8_t>(level, level + 16));
}

TEST(RecordingDevice, CombinerSettersAreRecordedWithTheRecord) {
  kvfixture::RecordingDevice recorder;
  CombinerProgram program{};
  program.stageCount = 2;
  program.textureModes[1] = 9;
  d3d8_SetCombinerProgram(&program);
  // A null program is logged as the single argument 0.
  d3d8_SetCombinerProgram(nullptr);
  d3d8_SetPixelShaderHandle(3);
  d3d8_SetCombinerColorKey(1, 3, 0xFF00FF00, 0x00FFFFFF);
  d3d8_SetCombinerTexScale(2, 0.5f, 0.25f);
  d3d8_SetCombinerTexScaleEnable(2, 1);
  d3d8_SetCombinerPolygonOffset(1, 2.0f, 1.0f, 0.5f, 0.5f);
  d3d8_SetCombinerFlareGridRatio(0.5f, 2.0f);
  // The null set above does not change the answer: the hash is still that of the program set
  // before it. This query is itself logged, as the ninth call.
  EXPECT_EQ(d3d8_CombinerProgramHash(), d3d8_HashCombinerProgram(program));
  const auto& calls = recorder.Calls();
  ASSERT_EQ(calls.size(), 9u);
  EXPECT_STREQ(calls[0].name, "d3d8_SetCombinerProgram");
  ASSERT_EQ(calls[0].vertices.size(), sizeof program);
  EXPECT_EQ(std::memcmp(calls[0].vertices.data(), &program, sizeof program), 0);
  EXPECT_THAT(calls[1].arguments, ElementsAre(0u));
  EXPECT_THAT(calls[2].arguments, ElementsAre(3u));
  EXPECT_THAT(calls[3].arguments, ElementsAre(1u, 3u, 0xFF00FF00u, 0x00FFFFFFu));
  EXPECT_THAT(calls[4].arguments,
              ElementsAre(2u, std::bit_cast<uint32_t>(0.5f), std::bit_cast<uint32_t>(0.25f)));
  EXPECT_STREQ(calls[6].name, "d3d8_SetCombinerPolygonOffset");
  EXPECT_THAT(calls[6].arguments,
              ElementsAre(1u, std::bit_cast<uint32_t>(2.0f), std::bit_cast<uint32_t>(1.0f),
                          std::bit_cast<uint32_t>(0.5f), std::bit_cast<uint32_t>(0.5f)));
  // A scripted value takes the place of the computed hash.
  recorder.ScriptEntry("d3d8_CombinerProgramHash", 0x1234);
  EXPECT_EQ(d3d8_CombinerProgramHash(), 0x1234u);
}

TEST(RecordingDevice, VertexProgramEntriesRecordTheirData) {
  kvfixture::RecordingDevice recorder;
  const uint32_t microcode[8] = {0, 1, 2, 3, 4, 5, 6, 7};
  uint32_t first = 0, second = 0;
  EXPECT_EQ(d3d8_CreateVertexShaderHandle(microcode, 2, &first), S_OK);
  EXPECT_EQ(d3d8_CreateVertexShaderHandle(microcode, 1, &second), S_OK);
  // Handles count up by one from create to create, starting at kVshHandleBase or above.
  EXPECT_EQ(second, first + 1);
  EXPECT_GE(first, kVshHandleBase);
  recorder.ScriptEntry("d3d8_CreateVertexShaderHandle", kD3dOutOfMemory);
  uint32_t refused = 0;
  EXPECT_EQ(d3d8_CreateVertexShaderHandle(microcode, 1, &refused), kD3dOutOfMemory);
  EXPECT_EQ(refused, 0u);
  EXPECT_EQ(d3d8_DeleteVertexShaderHandle(first), S_OK);
  const float constants[3][4] = {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}};
  // Registers 190 and 191 are kept and 192 is dropped, so 2 registers of 16 bytes give the 32
  // bytes checked below.
  d3d8_SetVshConstants(190, constants, 3);  // cut at register 192
  float inlineValues[16][4] = {};
  inlineValues[15][3] = 2.0f;
  d3d8_SetVshInlineValues(inlineValues);
  uint32_t formats[16] = {2}, offsets[16] = {0, 16}, components[16] = {4, 3};
  d3d8_SetVshVertexLayout(formats, offsets, components, 0x8);
  const auto& calls = recorder.Calls();
  ASSERT_EQ(calls.size(), 7u);
  EXPECT_STREQ(calls[0].name, "d3d8_CreateVertexShaderHandle");
  EXPECT_EQ(calls[0].vertices.size(), 32u);
  EXPECT_EQ(calls[0].arguments[1], 2u);
  // Index 3 is the delete, because the refused create before it was logged as well.
  EXPECT_THAT(calls[3].arguments, ElementsAre(first));
  EXPECT_EQ(calls[4].vertices.size(), 32u);
  EXPECT_EQ(calls[4].arguments[0], 190u);
  ASSERT_EQ(calls[5].vertices.size(), 256u);
  float last;
  // 16 rows of 4 floats fill 256 bytes, so offset 252 holds inlineValues[15][3].
  std::memcpy(&last, calls[5].vertices.data() + 252, 4);
  EXPECT_EQ(last, 2.0f);
  // The three arrays are laid end to end, 16 values apiece, with the last argument after them:
  // formats at 0, offsets at 16, components at 32, the mask at 48. Index 17 is therefore
  // offsets[1] and 33 is components[1].
  ASSERT_EQ(calls[6].arguments.size(), 49u);
  EXPECT_EQ(calls[6].arguments[0], 2u);
  EXPECT_EQ(calls[6].arguments[17], 16u);
  EXPECT_EQ(calls[6].arguments[33], 3u);
  EXPECT_EQ(calls[6].arguments[48], 8u);
}

TEST(RecordingDevice, PassesAndPresentsKeepTheirPixelsAndScriptedResults) {
  kvfixture::RecordingDevice recorder;
  EXPECT_EQ(d3d8_GetDevice(), nullptr);  // until a test hands one over
  // Made-up addresses that are compared and not dereferenced; they are taken back before the
  // passes below run.
  recorder.SetD3D11(reinterpret_cast<ID3D11Device*>(8), reinterpret_cast<ID3D11DeviceContext*>(16));
  EXPECT_EQ(d3d8_GetDevice(), reinterpret_cast<ID3D11Device*>(8));
  EXPECT_EQ(d3d8_GetContext(), reinterpret_cast<ID3D11DeviceContext*>(16));
  recorder.SetD3D11(nullptr, nullptr);
  // Two rows of 2 pixels, 12 bytes apart: the bytes up to the last pixel are kept.
  const uint32_t pixels[6] = {1, 2, 0xAAAA, 3, 4, 0xBBBB};
  d3d8_UploadGuestFramebuffer(pixels, 12, 2, 2);
  EXPECT_EQ(d3d8_ComposeVideoOverlay(pixels, 2, 2, 12, 0.5f, 0, 1, 1, -1, 2, 2, 2, 640, 480,
                                     nullptr, 640, 480, 1, 0xFF00FF),
            1);
  recorder.ScriptEntry("d3d8_MaskedClear", 0);
  EXPECT_EQ(d3d8_MaskedClear(0xFF000000, 3, 0, 0, 4, 4), 0);
  d3d8_SetPresentSite(2);
  d3d8_PresentFrame();
  const auto& calls = recorder.Calls();
  ASSERT_EQ(calls.size(), 5u);
  // One pitch of 12 plus the 8 bytes of the last row make 20. The padding 0xAAAA between the rows
  // is copied, 0xBBBB at offset 20 is not.
  ASSERT_EQ(calls[0].vertices.size(), 20u);
  uint32_t last = 0;
  std::memcpy(&last, calls[0].vertices.data() + 16, 4);
  EXPECT_EQ(last, 4u);
  EXPECT_EQ(calls[1].vertices.size(), 20u);
  EXPECT_EQ(calls[1].arguments[4], std::bit_cast<uint32_t>(0.5f));
  // A negative int is sign-extended to 64 bits, so -1 is stored with all bits set.
  EXPECT_EQ(calls[1].arguments[8], static_cast<uint64_t>(-1));
  EXPECT_THAT(calls[2].arguments, ElementsAre(0xFF000000u, 3u, 0u, 0u, 4u, 4u));
  EXPECT_EQ(recorder.CallsNamed("d3d8_SetPresentSite")[0]->arguments[0], 2u);
  EXPECT_STREQ(calls[4].name, "d3d8_PresentFrame");
}

// A test that loops over flips uploads the framebuffer thousands of times: the pixels of the last
// 64 uploads are kept (the byte cap takes older ones first), the rest keep only their call.
TEST(RecordingDevice, FramebufferUploadsKeepABoundedRingOfPixels) {
  kvfixture::RecordingDevice recorder;
  using kvfixture::RecordingDevice;
  std::vector<uint32_t> small(4 * 4);
  for (uint32_t i = 0; i < 100; ++i) {
    // Marks the upload with its number, so the first byte kept tells which upload it came from.
    small[0] = i;
    d3d8_UploadGuestFramebuffer(small.data(), 16, 4, 4);
  }
  const auto uploads = recorder.CallsNamed("d3d8_UploadGuestFramebuffer");
  ASSERT_EQ(uploads.size(), 100u);
  EXPECT_EQ(recorder.DroppedUploads(), 100u - RecordingDevice::kKeptUploads);
  for (uint32_t i = 0; i < 100; ++i) {
    // With 64 kept out of 100, uploads 0 to 35 lose their pixels and 36 to 99 keep all 64 bytes.
    const bool kept = i >= 100 - RecordingDevice::kKeptUploads;
    ASSERT_EQ(uploads[i]->vertices.size(), kept ? 64u : 0u) << i;
    // The arguments, here the pitch, outlive the dropped pixels.
    EXPECT_EQ(uploads[i]->arguments[1], 16u) << i;
    if (kept) {
      EXPECT_EQ(uploads[i]->vertices[0], static_cast<uint8_t>(i)) << i;
    }
  }
  // 20 MiB uploads: the byte cap keeps three of them.
  recorder.ClearCalls();
  const uint32_t width = 2560, height = 2048;  // 20 MiB
  std::vector<uint8_t> large(size_t{width} * 4 * height, 0x5A);
  for (int i = 0; i < 5; ++i) d3d8_UploadGuestFramebuffer(large.data(), width * 4, width, height);
  const auto big = recorder.CallsNamed("d3d8_UploadGuestFramebuffer");
  ASSERT_EQ(big.size(), 5u);
  uint64_t kept = 0;
  for (const auto* call : big) kept += call->vertices.empty() ? 0 : 1;
  // Three uploads are 60 MiB and a fourth would make 80, which is over the cap.
  EXPECT_EQ(kept, 3u);
  EXPECT_TRUE(big[0]->vertices.empty());
  EXPECT_FALSE(big[4]->vertices.empty());
  // ClearCalls empties the log but not this count: 36 from the first loop plus 2 from the second.
  EXPECT_EQ(recorder.DroppedUploads(), 100u - RecordingDevice::kKeptUploads + 2u);
}

}  // namespace

// The vertex-program state against the recording service: extraction and its FNV-1a hash, the
// handle's life, the attribute formats and the three layout modes with the BGRA mask, the
// inline values, and the constant repairs (the registers themselves never change).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bench/testbench.h"
#include "tests/nv2a/draw_fixture.h"

namespace {

using ::testing::HasSubstr;

// FNV-1a 32 over the program slots [start, start + count), written out here on its own.
uint32_t ProgramHash(const PgraphState& g, uint32_t start, uint32_t count) {
  // These are the 32-bit FNV offset basis and prime. The unsigned product wraps modulo 2^32, which
  // the algorithm relies on.
  uint32_t hash = 2166136261u;
  // Bytes are taken in memory order, four 32-bit words to a slot, so three slots hash 48 bytes.
  // The slot number is not mixed in, so the same code elsewhere in program memory gives the same
  // hash.
  const auto* bytes = reinterpret_cast<const uint8_t*>(g.program[start]);
  for (uint32_t i = 0; i < count * 16; ++i) {
    hash = (hash ^ bytes[i]) * 16777619u;
  }
  return hash;
}

// Reads back what the last update sent to the recording device. The helpers take the newest call,
// so a test can update several times and check after each one.
class VertexProgram : public kvtest::DrawFixture {
 protected:
  // The constants passed with the last update.
  std::vector<float> Constants() const {
    const auto calls = Calls("d3d8_SetVshConstants");
    // A payload that is not 192 registers of four floats gives an empty vector. Tests that index
    // the result directly therefore need an update that did send constants.
    if (calls.empty() || calls.back()->vertices.size() != 192 * 16) return {};
    std::vector<float> out(192 * 4);
    // The payload is raw bytes, so it is copied rather than cast. Register r, component c lands at
    // r * 4 + c: c[1][1] is element 5.
    std::memcpy(out.data(), calls.back()->vertices.data(), 192 * 16);
    return out;
  }
  // One attribute's share of a layout call, gathered from three separate runs of arguments.
  struct Layout {
    uint32_t format, offset, components;
  };
  // The call lists 16 formats, then 16 offsets, then 16 component counts. Attribute 3 is thus in
  // arguments 3, 19 and 35.
  Layout AttributeLayout(uint32_t i) const {
    const auto calls = Calls("d3d8_SetVshVertexLayout");
    // All ones rather than zero, since 0 is a real expected format and must not match when no call
    // was made.
    if (calls.empty()) return {~0u, ~0u, ~0u};
    const auto& a = calls.back()->arguments;
    return {static_cast<uint32_t>(a[i]), static_cast<uint32_t>(a[16 + i]),
            static_cast<uint32_t>(a[32 + i])};
  }
  // Argument 48 follows the three runs of 16. A layout call must already be recorded, since back()
  // needs a non-empty list.
  uint64_t BgraMask() const { return Calls("d3d8_SetVshVertexLayout").back()->arguments[48]; }
};

TEST_F(VertexProgram, ExtractionCountsToTheLastInstruction) {
  LoadProgram(0, 0x51);
  EXPECT_NE(nv2a_UpdateVertexProgram(0, 16), 0u);
  auto creates = Calls("d3d8_CreateVertexShaderHandle");
  ASSERT_EQ(creates.size(), 1u);
  // Argument 1 is the instruction count.
  EXPECT_EQ(creates[0]->arguments[1], 1u);
  EXPECT_EQ(G().programHash, ProgramHash(G(), 0, 1));
  // From slot 130 without any last-instruction bit: the six slots to the end.
  LoadProgram(130, 0x52, 6);
  // Word 3 carries the last-instruction bit. With it cleared, extraction is bounded by the end of
  // the 136 slots: 136 - 130 = 6.
  G().program[135][3] = 0;
  EXPECT_NE(nv2a_UpdateVertexProgram(0, 16), 0u);
  creates = Calls("d3d8_CreateVertexShaderHandle");
  ASSERT_EQ(creates.size(), 2u);
  EXPECT_EQ(creates[1]->arguments[1], 6u);
  EXPECT_EQ(creates[1]->vertices.size(), 6u * 16);
  EXPECT_EQ(G().programHash, ProgramHash(G(), 130, 6));
}

TEST_F(VertexProgram, HandleLivesWhileTheHashStays) {
  LoadProgram(0, 0x61, 3);
  const uint32_t handle = nv2a_UpdateVertexProgram(0, 16);
  ASSERT_NE(handle, 0u);
  // Unchanged: no new extraction or handle.
  EXPECT_EQ(nv2a_UpdateVertexProgram(0, 16), handle);
  // The same program at another start slot hashes the same and keeps the handle.
  for (uint32_t i = 0; i < 3; ++i) {
    // Copies the words directly, so only the position differs and not one byte of the code.
    for (uint32_t w = 0; w < 4; ++w) G().program[40 + i][w] = G().program[i][w];
  }
  G().programStart = 40;
  // Asks for a new extraction. With the flag still set, the handle could be kept without the hash
  // at slot 40 being compared at all.
  G().programUnchanged = 0;
  EXPECT_EQ(nv2a_UpdateVertexProgram(0, 16), handle);
  EXPECT_EQ(Calls("d3d8_CreateVertexShaderHandle").size(), 1u);
  EXPECT_TRUE(Calls("d3d8_DeleteVertexShaderHandle").empty());
  // Another program replaces the handle, deleting the old one first.
  LoadProgram(0, 0x62);
  const uint32_t next = nv2a_UpdateVertexProgram(0, 16);
  EXPECT_NE(next, handle);
  const auto deletes = Calls("d3d8_DeleteVertexShaderHandle");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0]->arguments[0], handle);
  // Shutdown deletes the last handle.
  device_.ClearCalls();
  // The calls were cleared just before, so the one delete found below belongs to the shutdown.
  nv2a_TranslatorShutdown();
  ASSERT_EQ(Calls("d3d8_DeleteVertexShaderHandle").size(), 1u);
  EXPECT_EQ(Calls("d3d8_DeleteVertexShaderHandle")[0]->arguments[0], next);
}

TEST_F(VertexProgram, NoProgramModeOrNoRegistrationGivesZero) {
  LoadProgram(0, 0x71);
  // The program is loaded and valid here, so the mode alone causes the zero.
  G().transformMode = 1;
  EXPECT_EQ(nv2a_UpdateVertexProgram(0, 16), 0u);
  G().transformMode = 2;
  // Slots run from 0 to 135, so 136 is the first start with nothing to extract.
  G().programStart = 136;
  EXPECT_EQ(nv2a_UpdateVertexProgram(0, 16), 0u);
  // Both refusals come before any device call, not just before the handle's creation.
  EXPECT_TRUE(device_.Calls().empty());
  G().programStart = 0;
  // The entry keeps failing until it is scripted again below.
  device_.ScriptEntry("d3d8_CreateVertexShaderHandle", static_cast<int64_t>(E_FAIL));
  EXPECT_EQ(nv2a_UpdateVertexProgram(0, 16), 0u);
  // A failed creation must leave no handle behind, and no constants may be sent for it.
  EXPECT_EQ(G().programHandle, 0u);
  EXPECT_TRUE(Calls("d3d8_SetVshConstants").empty());
  device_.ScriptEntry("d3d8_CreateVertexShaderHandle", 0);
  // The program was not reloaded, so this shows that a failure is not remembered: the next update
  // tries the creation again.
  EXPECT_NE(nv2a_UpdateVertexProgram(0, 16), 0u);
}

TEST_F(VertexProgram, AttributeFormats) {
  struct Case {
    uint32_t reg, format;
  };
  // The low hex digit is the component type, the next the component count, and the bits above are
  // the stride. So 0x1042 is stride 16, four components, type 2, and gives DXGI format 2. Pairs
  // with no matching format give 0. Three components of type 1 share format 13 with four, as DXGI
  // has no three-component 16-bit format.
  const Case cases[] = {
      {0x0C40, 28}, {0x0C30, 0},  {0x0C44, 28}, {0x0C11, 58}, {0x0C21, 37}, {0x0C31, 13},
      {0x0C41, 13}, {0x0C12, 41}, {0x0C22, 16}, {0x0C32, 6},  {0x1042, 2},  {0x0C15, 59},
      {0x0C25, 38}, {0x0C35, 14}, {0x0C45, 14}, {0x0C16, 43}, {0x0C46, 43}, {0x0C43, 0},
      {0x0C47, 0},  {0x0C02, 0},  {0x0C52, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(nv2a_AttributeFormat(c.reg), c.format) << std::hex << c.reg;
}

TEST_F(VertexProgram, InterleavedLayoutTakesAttributesOfTheDrawsStride) {
  const uint32_t base = 0x100000;
  // DMA B has a base of its own, which is added to the array's offset. For attribute 2 that is
  // 0x80000 + 0x80004 = 0x100004, four bytes into the vertex.
  G().vertexDmaB.base = 0x80000;
  G().vertexArrays[0] = PgraphVertexArray{base, 0x1042, 0};      // stride 16: not this draw
  G().vertexArrays[1] = PgraphVertexArray{base + 8, 0x0C40, 0};  // packed bytes at 8
  G().vertexArrays[2] = PgraphVertexArray{base - 0x80000 + 4, 0x0C12, 1};  // DMA B, at 4
  G().vertexArrays[3] = PgraphVertexArray{base + 12, 0x0C12, 0};           // just past the vertex
  G().vertexArrays[4] = PgraphVertexArray{base + 4, 0x0C30, 0};            // packed, no format
  LoadProgram(0, 0x81);
  // The draw's stride of 12 matches the 0x0C in the format words. Attribute 3 has that stride too,
  // but its offset 12 is not below it, so it is left out.
  ASSERT_NE(nv2a_UpdateVertexProgram(base, 12), 0u);
  EXPECT_EQ(AttributeLayout(0).format, 0u);
  const auto a1 = AttributeLayout(1);
  EXPECT_EQ(a1.format, 28u);
  EXPECT_EQ(a1.offset, 8u);
  EXPECT_EQ(a1.components, 4u);
  const auto a2 = AttributeLayout(2);
  EXPECT_EQ(a2.format, 41u);
  EXPECT_EQ(a2.offset, 4u);
  EXPECT_EQ(AttributeLayout(3).format, 0u);
  EXPECT_EQ(AttributeLayout(4).format, 0u);
  EXPECT_EQ(AttributeLayout(4).components, 3u);
  // The mask follows the packed type, not the chosen format: attribute 4 gets its bit although its
  // format is 0.
  EXPECT_EQ(BgraMask(), (1u << 1) | (1u << 4));
  // At stride 16 attribute 0 takes part: four floats at offset 0.
  ASSERT_NE(nv2a_UpdateVertexProgram(base, 16), 0u);
  const auto a0 = AttributeLayout(0);
  EXPECT_EQ(a0.format, 2u);
  EXPECT_EQ(a0.offset, 0u);
  EXPECT_EQ(a0.components, 4u);
  // The packed attributes have stride 12, so at stride 16 they drop out and take their bits with
  // them.
  EXPECT_EQ(BgraMask(), 0u);
  // The inline values go with every update.
  G().immediate[6][2] = 42.0f;
  ASSERT_NE(nv2a_UpdateVertexProgram(base, 16), 0u);
  const auto inlineValues = Calls("d3d8_SetVshInlineValues");
  ASSERT_FALSE(inlineValues.empty());
  // Attribute 6, component 2 is at byte 6 * 16 + 2 * 4 = 104.
  EXPECT_EQ(kvtest::FloatAt(inlineValues.back()->vertices, 6 * 16 + 8), 42.0f);
}

TEST_F(VertexProgram, InlineArrayLayoutUsesTheInlineOffsets) {
  G().inlineData = 1;
  // The stride bits are zero here while the draw passes 16, yet the attribute is used: this mode
  // does not match strides.
  G().vertexArrays[0].format = 0x32;
  G().vertexArrays[3].format = 0x40;
  // Attribute 0 is three floats, bytes 0 to 11, so the packed bytes follow at 12.
  G().inlineLayout[3] = 12;
  LoadProgram(0, 0x91);
  ASSERT_NE(nv2a_UpdateVertexProgram(0, 16), 0u);
  EXPECT_EQ(AttributeLayout(0).format, 6u);
  EXPECT_EQ(AttributeLayout(0).components, 3u);
  EXPECT_EQ(AttributeLayout(3).format, 28u);
  EXPECT_EQ(AttributeLayout(3).offset, 12u);
  // Attributes without components are packed bytes of size 0: their bit is set all the same.
  EXPECT_EQ(BgraMask(), 0xFFFFu & ~1u);
}

TEST_F(VertexProgram, ProjectionRepair) {
  LoadProgram(0, 0xA1);
  G().guestVertexShader = 0x14;  // (value & 0xE) == 4
  // A reference to the registers themselves, so writes through c are the guest's own writes.
  float(&c)[192][4] = G().constants;
  c[0][0] = c[0][1] = 1.0f;
  c[1][0] = -0.53125f;
  struct Case {
    float y, sent;
  };
  // A c[1][1] of magnitude above 1 is sent as c[1][0]; exactly 1 still passes. All values are
  // exact in binary, so plain equality is enough.
  for (const Case k :
       {Case{0.5f, 0.5f}, Case{3.0f, -0.53125f}, Case{-1.5f, -0.53125f}, Case{1.0f, 1.0f}}) {
    c[1][1] = k.y;
    ASSERT_NE(nv2a_UpdateVertexProgram(0, 16), 0u);
    const auto sent = Constants();
    ASSERT_EQ(sent.size(), 768u);
    EXPECT_EQ(sent[1 * 4 + 1], k.sent) << k.y;
    EXPECT_EQ(c[1][1], k.y);  // the registers keep the guest's value
  }
  // 0x12 & 0xE is 2, not 4, so the same 3.0 that was replaced above now goes out as it is.
  G().guestVertexShader = 0x12;
  c[1][1] = 3.0f;
  ASSERT_NE(nv2a_UpdateVertexProgram(0, 16), 0u);
  EXPECT_EQ(Constants()[5], 3.0f);
}

TEST_F(VertexProgram, DepthReadingRepairOnlyAboveTheNativeSize) {
  LoadProgram(0, 0xB1, 2);
  // The repair is chosen by program hash, so the loaded program is registered as the one to
  // recognise.
  nv2a_DepthReadingProgramHash = ProgramHash(G(), 0, 2);
  G().blendEnable = 1;
  G().blendSourceFactor = 0x304;
  G().blendDestinationFactor = 0x305;
  G().constants[28][0] = G().constants[28][1] = 0.53125f;
  // Ties texture stage 0 to the source surface below by its address.
  G().stages[0].offset = 0x300000;
  PgraphSurface& target = AddColor(0, 0x200000, 640, 480, 1280, 960);
  PgraphSurface& source = AddColor(1, 0x300000, 640, 480, 1280, 960);
  source.gpu = 1;
  nv2a_Surfaces.boundColor = 0;
  ASSERT_NE(nv2a_UpdateVertexProgram(0, 16), 0u);
  // 0.53125 goes out 0.5 lower, in both x and y, while the register keeps its value.
  EXPECT_EQ(Constants()[28 * 4], 0.03125f);
  EXPECT_EQ(Constants()[28 * 4 + 1], 0.03125f);
  EXPECT_EQ(G().constants[28][0], 0.53125f);
  // At the native size (and with a depth alias on the source) the constants pass unchanged.
  target.physicalWidth = 640;
  target.physicalHeight = 480;
  ASSERT_NE(nv2a_UpdateVertexProgram(0, 16), 0u);
  EXPECT_EQ(Constants()[28 * 4], 0.53125f);
  target.physicalWidth = 1280;
  source.depthAliasOffset = 0x400000;
  ASSERT_NE(nv2a_UpdateVertexProgram(0, 16), 0u);
  EXPECT_EQ(Constants()[28 * 4], 0.53125f);
  // The hash is global and would otherwise stay set for later tests in this process.
  nv2a_DepthReadingProgramHash = 0;
}

// Runs in a process of its own, with the switches in its environment. The exit code names the
// failed check: 2 and 3 for sent constants, 4 for a changed register, 5 for an unarmed capture.
KV_CHILD_CASE(Nv2aVehicleBodyRepair) {
  kvtest::GpuMemory gpu;
  kvfixture::RecordingDevice device;
  ::testing::internal::CaptureStdout();
  nv2a_TranslatorInit();
  ::testing::internal::GetCapturedStdout();
  PgraphState& g = nv2a_Pgraph;
  // Marks slot 0 as the last instruction, giving a program of one slot.
  g.program[0][3] = 1;
  g.program[0][0] = 0xC1;
  g.transformMode = 2;
  nv2a_VehicleBodyProgramHash = ProgramHash(g, 0, 1);
  g.constants[4][0] = 4.5f;
  g.constants[25][1] = 25.5f;
  // Must come first: the back pass can only be given values that this pass has saved.
  nv2a_UpdateVertexProgram(0x2482000, 16);  // the pristine pass: saved
  g.constants[4][0] = g.constants[4][1] = 0.0f;
  // Also changed, to show that c25.y comes from the saved pass and not from the current registers.
  g.constants[25][1] = -1.0f;
  device.ClearCalls();
  nv2a_UpdateVertexProgram(0x2474000, 16);  // the back pass with c4.xy zero: replaced
  nv2a_UpdateVertexProgram(0x2474000, 16);  // again: no second report
  const auto& calls = device.Calls();
  for (const auto& call : calls) {
    if (std::strcmp(call.name, "d3d8_SetVshConstants") != 0) continue;
    if (kvtest::FloatAt(call.vertices, 4 * 16) != 4.5f) return 2;
    if (kvtest::FloatAt(call.vertices, 25 * 16 + 4) != 25.5f) return 3;
  }
  if (g.constants[4][0] != 0.0f) return 4;
  return nv2a_VehicleRepairCaptureArmed ? 0 : 5;
}

TEST(VertexProgramSwitches, VehicleBodyRepairRestoresThePristineOrientation) {
  const kvtest::ChildResult child =
      kvtest::RunChild("Nv2aVehicleBodyRepair", {{"KESTRION_TEST_REPAIR_HUMVEE_PRISTINE_BACK", "1"},
                                                 {"KESTRION_CAPTURE_HUMVEE_REPAIR_PATH", "x.bmp"}});
  ASSERT_EQ(child.exitCode, 0u) << child.standardError;
  size_t reports = 0;
  for (const std::string& line : kvtest::Lines(child.standardError)) {
    // The bracket and space end the prefix, so the RECENT and ALL lines are not counted as
    // reports.
    if (line.rfind("[PGRAPH-HUMVEE-REPAIR] ", 0) == 0) {
      ++reports;
      EXPECT_THAT(line, HasSubstr("restored pristine-back X/Y orientation at base=02474000"));
    }
  }
  // Two updates were repaired, but only the first is reported.
  EXPECT_EQ(reports, 1u);
  EXPECT_THAT(child.standardError, HasSubstr("[PGRAPH-HUMVEE-REPAIR-RECENT]"));
  EXPECT_THAT(child.standardError, HasSubstr("[PGRAPH-HUMVEE-REPAIR-ALL]"));
}

TEST_F(VertexProgram, VehicleBodyRepairNeedsItsSwitch) {
  LoadProgram(0, 0xC1);
  nv2a_VehicleBodyProgramHash = ProgramHash(G(), 0, 1);
  G().constants[4][0] = 4.5f;
  // The same two bases in the same order as in the child case, here without the environment
  // switch.
  ASSERT_NE(nv2a_UpdateVertexProgram(0x2482000, 16), 0u);
  G().constants[4][0] = 0.0f;
  ASSERT_NE(nv2a_UpdateVertexProgram(0x2474000, 16), 0u);
  // Element 16 is c[4][0]; the zero is sent as the guest wrote it.
  EXPECT_EQ(Constants()[16], 0.0f);
  nv2a_VehicleBodyProgramHash = 0;
}

}  // namespace

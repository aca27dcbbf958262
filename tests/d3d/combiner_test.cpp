// Register combiners: the record from register words and from the device path, its identity
// hash, the generated text (bounds, literal lines, every variant compiled and created on the
// device), pixels of drawn programs, the shader cache's rules and the disk cache across
// processes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "bench/testbench.h"

#include "runtime/d3d/d3d.h"
#include "tests/d3d/combiner_fixture.h"
#include "tests/d3d/d3d_harness.h"

namespace {

using d3dtest::CombinerVertex;
using d3dtest::In;
using d3dtest::One;
using d3dtest::Rgba;
using ::testing::HasSubstr;
using ::testing::Not;

// A child's stream without the carriage returns of its text-mode output.
std::string Plain(std::string text) {
  std::erase(text, '\r');
  return text;
}

// Packs one input as the registers hold it: the register in bits 0 to 3, the alpha flag in bit 4,
// the mapping in bits 5 to 7. Byte(4, 1, 2) is 0x54. Larger values would spill into the
// neighbouring field.
uint32_t Byte(uint32_t reg, uint32_t alpha, uint32_t mapping) {
  return reg | (alpha << 4) | (mapping << 5);
}
// The first input takes the top byte, so the inputs A, B, C and D read from left to right in the
// hexadecimal word.
uint32_t Word(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

// ---- the record ----

TEST(CombinerRecord, RegisterWordsOfATwoStageProgramGiveTheGoldenWords) {
  // The stages left at zero must come out as zero words, which the golden array also holds.
  uint32_t colourIn[8] = {}, alphaIn[8] = {}, colourOut[8] = {}, alphaOut[8] = {};
  uint32_t factor0[8], factor1[8];
  for (uint32_t s = 0; s < 8; ++s) {
    // The factors differ by stage and by kind, so a swapped or shifted copy shows up as a wrong
    // word.
    factor0[s] = 0xFF000000u | s;
    factor1[s] = 0x80000000u | (s << 8);
  }
  // The four bytes are 0x01, 0x54, 0xE8 and 0xBD, so the word is 0x0154E8BD. Each byte must unpack
  // to the three words register, alpha and mapping.
  colourIn[0] = Word(Byte(1, 0, 0), Byte(4, 1, 2), Byte(8, 0, 7), Byte(13, 1, 5));
  alphaIn[0] = Word(Byte(12, 1, 1), Byte(0, 0, 1), Byte(9, 1, 3), Byte(2, 0, 6));
  // cd = 13, ab = 12, sum = 9, cd dot, mux, scale 6, ab blue-to-alpha.
  colourOut[0] = 13 | (12 << 4) | (9 << 8) | (1 << 12) | (1 << 14) | (6u << 15) | (1u << 19);
  // The destination 12 sits in the low four bits, the CD field, and the scale code 2 in bits 15 to
  // 17.
  alphaOut[0] = 12 | (2u << 15);
  colourIn[1] = Word(Byte(12, 0, 0), Byte(5, 0, 4), 0, 0);
  // ab dot, cd blue-to-alpha, scale 7.
  colourOut[1] = (13 << 4) | (1 << 13) | (7u << 15) | (1u << 18);
  // The final inputs A to D fill the first word and E to G the upper three bytes of the second.
  // Its low byte holds flags: 0xE0 sets the clamp and both inversions.
  uint32_t final0 = Word(Byte(14, 0, 0), Byte(15, 1, 0), Byte(3, 0, 1), Byte(12, 0, 0));
  uint32_t final1 = Word(Byte(5, 0, 0), Byte(10, 1, 0), Byte(12, 1, 0), 0) | 0xE0;
  CombinerProgram p;
  // A fill that is not zero makes any word the builder leaves unwritten differ from the golden
  // words.
  std::memset(&p, 0xCD, sizeof p);
  // The control word carries the count 2 in its low byte and the flags 0x111 above it. The texture
  // modes take five bits a stage. In 0x321 the lowest digit is stage 1's dot mapping, and
  // 0x00210000 makes stage 2 read stage 1 and stage 3 read stage 2.
  d3d8_BuildCombinerProgram(0x00011102, colourIn, alphaIn, colourOut, alphaOut, final0, final1,
                            factor0, factor1, 0xAABBCCDD, 0x11223344,
                            1 | (9u << 5) | (17u << 10) | (15u << 15), 0x321, 0x00210000, &p);

  // The record is 396 words: the count, eight stages of 42, 21 for the final inputs, 16 stage
  // factors, the 18 of the tail and four more that this builder must leave at zero.
  std::array<uint32_t, 396> golden{};
  golden[0] = 2;
  // A stage is four colour inputs and four alpha inputs of three words, then nine words for the
  // colour output and nine for the alpha output: 24 + 18 = 42.
  const uint32_t stage0[42] = {1, 0, 0, 4,  1,  2, 8, 0, 7, 13, 1, 5, 12, 1,  1, 0, 0, 1, 9, 1, 3,
                               2, 0, 6, 12, 13, 9, 0, 1, 1, 1,  0, 6, 0,  12, 0, 0, 0, 0, 0, 0, 2};
  const uint32_t stage1[42] = {12, 0, 0, 5,  0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                               0,  0, 0, 13, 0, 0, 1, 0, 0, 0, 1, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 42; ++i) {
    // Word 0 is the count, so stage 0 starts at word 1 and stage 1 at word 43.
    golden[1 + i] = stage0[i];
    golden[43 + i] = stage1[i];
  }
  const uint32_t finals[21] = {14, 0, 0, 15, 1, 0, 3, 0, 1, 12, 0, 0, 5, 0, 0, 10, 1, 0, 12, 1, 0};
  // The final inputs start after the eight stages, at 1 + 8 * 42 = 337.
  for (int i = 0; i < 21; ++i) golden[337 + i] = finals[i];
  for (uint32_t s = 0; s < 8; ++s) {
    golden[358 + s] = factor0[s];
    golden[366 + s] = factor1[s];
  }
  // Words 374-391: final factors, texture modes, input stages, dot mappings, flags.
  const uint32_t tail[18] = {0xAABBCCDD, 0x11223344, 1, 9, 17, 15,    0xFFFFFFFFu, 0, 1,
                             2,          0,          1, 2, 3,  0x111, 1,           1, 1};
  for (int i = 0; i < 18; ++i) golden[374 + i] = tail[i];
  std::array<uint32_t, 396> words;
  // The array has exactly the size of the record. A field added to the record needs a longer array
  // here and new golden words.
  std::memcpy(words.data(), &p, sizeof p);
  for (size_t i = 0; i < words.size(); ++i) EXPECT_EQ(words[i], golden[i]) << "word " << i;
}

TEST(CombinerRecord, CountAboveEightIsEightAndZeroStaysZero) {
  uint32_t zero[8] = {};
  CombinerProgram p;
  // The count field holds 12, more than the eight stages a record has room for.
  d3d8_BuildCombinerProgram(12, zero, zero, zero, zero, 0, 0, zero, zero, 0, 0, 0, 0, 0, &p);
  EXPECT_EQ(p.stageCount, 8u);
  // The low byte is 0 and the next bit is set, so the count is 0 while the control flags are 1.
  d3d8_BuildCombinerProgram(0x100, zero, zero, zero, zero, 0, 0, zero, zero, 0, 0, 0, 0, 0, &p);
  EXPECT_EQ(p.stageCount, 0u);
  EXPECT_EQ(p.controlFlags, 1u);
  // A program without stages must leave the stage text out entirely.
  EXPECT_THAT(d3dtest::Hlsl(p), Not(HasSubstr("Stage 0")));
}

TEST(CombinerRecord, DevicePathTakesTheHandleAndRenderStates) {
  int32_t rs[256] = {};
  for (int s = 0; s < 8; ++s) {
    // The stage states come in blocks of eight, one entry for each stage. From 200 on they are the
    // alpha inputs, from 210 the colour inputs, from 218 and 226 the colour and alpha outputs, and
    // from 235 and 243 the two factors.
    rs[200 + s] = static_cast<int32_t>(Word(Byte(4, 1, 0), 0, 0, 0));  // alpha inputs
    rs[210 + s] = static_cast<int32_t>(Word(Byte(8, 0, 0), Byte(1, 0, 0), 0, 0));
    rs[218 + s] = 12 << 4;
    rs[226 + s] = 13;
    rs[235 + s] = 0x10 + s;
    rs[243 + s] = 0x20 + s;
  }
  // The last byte of the first final word is input D, which is checked below as register 12.
  rs[208] = static_cast<int32_t>(Word(0, 0, 0, Byte(12, 0, 0)));
  // Bit 7 of the second final word is the clamp flag; the other two flags stay clear.
  rs[209] = static_cast<int32_t>(Word(0, 0, Byte(12, 1, 0), 0) | 0x80);
  rs[234] = 0xFFFF0005;  // the control word never wins over the handle
  rs[251] = static_cast<int32_t>(1 | (4u << 5) | (17u << 10) | (9u << 15));
  // The digits from the right belong to stages 1, 2 and 3, giving the dot mappings 0, 1 and 2.
  // Stage 0 has none and reads 0.
  rs[252] = 0x210;
  // Stage 2 takes its input from stage 1 and stage 3 from stage 3, as the two digits say. Stage 1
  // has no choice and reads stage 0.
  rs[253] = 0x00310000;
  CombinerProgram p;
  // The handle holds the count 3 and no texture modes, so the modes come from render state 251.
  d3d8_BuildDeviceCombinerProgram(0x00000003, rs, &p);
  EXPECT_EQ(p.stageCount, 3u);
  EXPECT_THAT(p.textureModes, ::testing::ElementsAre(1u, 4u, 17u, 9u));
  EXPECT_THAT(p.inputStages, ::testing::ElementsAre(-1, 0, 1, 3));
  EXPECT_THAT(p.dotMappings, ::testing::ElementsAre(0u, 0u, 1u, 2u));
  EXPECT_EQ(p.controlFlags, 0u);
  EXPECT_EQ(p.stages[2].colour[0].reg, 8u);
  EXPECT_EQ(p.stages[2].alpha[0].alpha, 1u);
  // The record is filled for all eight stages, also for those past the count of three.
  EXPECT_EQ(p.stages[7].colourOutput.abDestination, 12u);
  EXPECT_EQ(p.stages[7].alphaOutput.cdDestination, 13u);
  EXPECT_EQ(p.finalInputs[3].reg, 12u);
  EXPECT_EQ(p.finalClamp, 1u);
  // The final factors are those of the last stage run.
  EXPECT_EQ(p.finalFactor0, 0x12u);
  // With three stages run, the last is stage 2, whose second factor is 0x20 + 2.
  EXPECT_EQ(p.finalFactor1, 0x22u);
  EXPECT_EQ(p.factor1[7], 0x27u);

  // Modes in the handle win; the input stages then stay 0. A count of 0 runs one stage.
  d3d8_BuildDeviceCombinerProgram(0x01002100, rs, &p);
  EXPECT_EQ(p.stageCount, 1u);
  // The digits 0x21 above the low byte give mode 1 to stage 0 and mode 2 to stage 1, in place of
  // the modes 1, 4, 17 and 9 of the render state.
  EXPECT_THAT(p.textureModes, ::testing::ElementsAre(1u, 2u, 0u, 0u));
  EXPECT_THAT(p.inputStages, ::testing::ElementsAre(0, 0, 0, 0));
  // The flags come from the top byte of the handle, here 0x01.
  EXPECT_EQ(p.controlFlags, 1u);
  // A count of 12 in the handle is limited to 8, as with register words.
  d3d8_BuildDeviceCombinerProgram(0x0C, rs, &p);
  EXPECT_EQ(p.stageCount, 8u);
}

TEST(CombinerRecord, IdentityHashCoversTheShaderWordsOnly) {
  CombinerProgram base = d3dtest::LargestProgram();
  uint32_t h = d3d8_HashCombinerProgram(base);
  CombinerProgram p = base;
  // The factors reach the shader as constants at run time, so a change of them must neither alter
  // the hash nor call for a new shader.
  p.factor0[3] = 0x12345678;
  p.factor1[0] = 1;
  p.finalFactor1 = 2;
  EXPECT_EQ(d3d8_HashCombinerProgram(p), h);
  EXPECT_TRUE(d3d8_SameCombinerShader(p, base));
  // Each change must give a field a value that the largest program does not already have, or the
  // hash would rightly stay the same. Its depth mode is 2, for example, and becomes 1.
  const std::function<void(CombinerProgram&)> changes[] = {
      [](CombinerProgram& q) { q.passFlags ^= 1; },
      [](CombinerProgram& q) { q.screenStage = 1; },
      [](CombinerProgram& q) { q.depthMode = 1; },
      [](CombinerProgram& q) { q.textureModes[2] = 3; },
      [](CombinerProgram& q) { q.stageCount = 7; },
      [](CombinerProgram& q) { q.finalInputs[6].mapping = 0; },
  };
  for (const auto& change : changes) {
    // Starts from a fresh copy, so each change is tested on its own.
    CombinerProgram q = base;
    change(q);
    EXPECT_NE(d3d8_HashCombinerProgram(q), h);
    EXPECT_FALSE(d3d8_SameCombinerShader(q, base));
  }
}

// ---- the text ----

TEST(CombinerHlsl, TextFitsOnlyWithRoomForItsTerminator) {
  CombinerProgram p = d3dtest::FinalConstant(0xFF000000);
  std::vector<char> buffer(kD3d8CombinerHlslBytes);
  // The length returned does not count the terminating zero.
  int length = d3d8_GenerateCombinerHlsl(p, buffer.data(), buffer.size());
  ASSERT_GT(length, 0);
  std::vector<char> exact(static_cast<size_t>(length));
  // A buffer of exactly that length has no room for the terminator and is refused with -1; one
  // byte more is enough.
  EXPECT_EQ(d3d8_GenerateCombinerHlsl(p, exact.data(), exact.size()), -1);
  std::vector<char> fits(static_cast<size_t>(length) + 1);
  EXPECT_EQ(d3d8_GenerateCombinerHlsl(p, fits.data(), fits.size()), length);
  // Built from plain char pointers, so the comparison also needs the terminator to be in place in
  // both buffers.
  EXPECT_EQ(std::string(fits.data()), std::string(buffer.data()));
  // A size of 0 must be refused although the pointer is valid.
  EXPECT_EQ(d3d8_GenerateCombinerHlsl(p, buffer.data(), 0), -1);

  // The largest record needs more than 16 KiB and fits the builds' buffer.
  std::string largest = d3dtest::Hlsl(d3dtest::LargestProgram());
  // The helper returns an empty string when the text does not fit, so this one check shows both
  // the size and the fit.
  EXPECT_GT(largest.size(), 16384u);
}

TEST(CombinerHlsl, LiteralLinesOfTheText) {
  CombinerProgram p = d3dtest::FinalConstant(0);
  // Without texture modes the text must declare no texture and no sampler.
  std::string none = d3dtest::Hlsl(p);
  EXPECT_THAT(none, Not(HasSubstr("Texture")));
  EXPECT_THAT(none, Not(HasSubstr("SamplerState")));
  // An unused texture register still gets a value, opaque black, so that a stage may read it.
  for (int k = 0; k < 4; ++k)
    EXPECT_THAT(none, HasSubstr("    float4 r_t" + std::to_string(k) + " = float4(0, 0, 0, 1);\n"));
  EXPECT_THAT(none, HasSubstr("float4 main(PS_IN input) : SV_TARGET {\n"));
  EXPECT_THAT(none, HasSubstr("    float4 r_c0   = c0[0];\n"));
  EXPECT_THAT(none, HasSubstr("        result.rgb = saturate(fc_d + fc_a * fc_b + (1.0 - fc_a) * "
                              "fc_c);\n"));
  EXPECT_THAT(none, HasSubstr("        float3 fc_d = max(fc0.rgb, 0.0);\n"));
  EXPECT_THAT(none, HasSubstr("        else if (alpha_func == 7u) alpha_pass = frag_alpha >= "
                              "alpha_ref_8;\n"));

  // One stage now covers many lines at once. Of the texture stages only number 2 samples: stage 1
  // yields a dot product, and stage 3 passes its coordinates on.
  p.stageCount = 1;
  p.textureModes[1] = 17;
  p.textureModes[2] = 9;
  p.textureModes[3] = 4;
  p.inputStages[2] = 1;
  p.stages[0].colour[0] = In(1);
  p.stages[0].colour[1] = One();
  p.stages[0].colourOutput.abDestination = 12;
  // The blue of the AB product must be written to the alpha of register 12, with scale code 3
  // applied: subtract 0.5, then double.
  p.stages[0].colourOutput.abBlueToAlpha = 1;
  p.stages[0].colourOutput.scale = 3;
  // Mapping 7 negates the input. Register 4 appears in the text as stage_v0.
  p.stages[0].alpha[0] = In(4, 1, 7);
  p.stages[0].alphaOutput.sumDestination = 13;
  // With the control flags at 0 the alpha mux looks at the lowest bit of r_r0.a as a byte: set
  // picks CD, clear picks AB.
  p.stages[0].alphaOutput.mux = 1;
  p.stages[0].alphaOutput.scale = 6;
  std::string text = d3dtest::Hlsl(p);
  EXPECT_THAT(text, HasSubstr("Texture2D    tex2 : register(t2);\nSamplerState samp2 : "
                              "register(s2);\n"));
  EXPECT_THAT(text, Not(HasSubstr("tex3")));
  // A stage that only delivers a dot product leaves zeros in its texture register.
  EXPECT_THAT(text, HasSubstr("    float4 r_t1 = float4(0, 0, 0, 0);\n"));
  EXPECT_THAT(text, HasSubstr("    float4 r_t2 = tex2.Sample(samp2, float2(dot1, dot2) * "
                              "tex_scale[2].xy);\n"));
  EXPECT_THAT(text, HasSubstr("    float4 r_t3 = input.tc3;\n"));
  // The swap of red and blue is for sampled texels; a stage that passes coordinates must not have
  // it.
  EXPECT_THAT(text, Not(HasSubstr("r_t3 = r_t3.bgra")));
  EXPECT_THAT(text, HasSubstr("        r_r0.a = clamp(((ab_rgb.b - 0.5) * 2.0), -1.0, 1.0);\n"));
  EXPECT_THAT(text, HasSubstr("        float a_a = (-stage_v0.a);\n"));
  EXPECT_THAT(text, HasSubstr("        float sum_a = (((uint)(r_r0.a * 255.0) & 1u) != 0u) ? cd_a "
                              ": ab_a;\n"));
  // Scale code 6 halves.
  EXPECT_THAT(text, HasSubstr("        r_r1.a = clamp((sum_a * 0.5), -1.0, 1.0);\n"));

  // Depth mode 1 computes the depth from two interpolated values. The fallback to the position's z
  // covers a divisor of 0 and results outside 0 to 1.
  p.depthMode = 1;
  std::string depth = d3dtest::Hlsl(p);
  EXPECT_THAT(depth, HasSubstr("    float z = 1.0 + input.guestDepth.x / input.guestDepth.y;\n    "
                               "if (!isfinite(z) || z < 0.0 || z > 1.0) z = input.pos.z;\n"));
  EXPECT_THAT(depth, HasSubstr("    depth = saturate(z);\n"));
  // Mode 2 still gives text, but without that calculation and its check.
  p.depthMode = 2;
  EXPECT_THAT(d3dtest::Hlsl(p), Not(HasSubstr("isfinite")));
}

// ---- every variant compiles and the device creates it ----

// The combiners' per-draw values outlive devices (the GPU emulation sets them for every draw):
// each test starts from texture scales of 1 without the red/blue swap, no colour keys, no flare
// grid and no polygon offset, whatever the tests before it left.
void ResetCombinerDrawValues() {
  for (uint32_t stage = 0; stage < 4; ++stage) {
    d3d8_SetCombinerTexScale(stage, 1.0f, 1.0f);
    d3d8_SetCombinerTexScaleEnable(stage, 0);
    d3d8_SetCombinerColorKey(stage, 0, 0, 0);
  }
  d3d8_SetCombinerFlareGridRatio(0.0f, 0.0f);
  // The leading 0 is the switch; with it off no shader that writes depth is asked for.
  d3d8_SetCombinerPolygonOffset(0, 0, 0, 0, 0);
}

class CombinerDevice : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(device_.Result(), S_OK);
    ResetCombinerDrawValues();
  }
  // Compiles a text as the builds do and creates its pixel shader; the message on failure.
  static std::string CompileAndCreate(const std::string& text) {
    // An empty result means success. Compile failures start with "compile", which the test of
    // registers 14 and 15 looks for.
    std::string error;
    std::vector<uint8_t> code = d3dtest::Compile(text, "ps_5_0", &error);
    if (code.empty()) return "compile: " + error;
    ID3D11PixelShader* shader = nullptr;
    HRESULT hr = d3d8_GetDevice()->CreatePixelShader(code.data(), code.size(), nullptr, &shader);
    if (FAILED(hr)) return "create failed";
    // Creation was the point of the check, so the shader is given back at once.
    shader->Release();
    return "";
  }
  // A test gets a new fixture object and with it a new 4 x 4 device. As a base class member it
  // outlives the destructors of the derived fixtures, which still use it.
  d3dtest::Device device_{4, 4};
};

// The change is applied to a fresh one-stage program, and the name only labels a failure.
struct Variant {
  const char* name;
  std::function<void(CombinerProgram&)> change;
};

// One general stage that reads and writes the usual registers.
CombinerProgram OneStage() {
  // AB is register 4 times register 8 and goes to register 12, which the final input D shows. AB
  // plus CD goes to register 13. In alpha, register 4 is multiplied by 1.
  CombinerProgram p = d3dtest::FinalConstant(0);
  p.stageCount = 1;
  CombinerStage& s = p.stages[0];
  s.colour[0] = In(4);
  s.colour[1] = In(8);
  s.colour[2] = In(5);
  s.colour[3] = In(1);
  s.alpha[0] = In(4, 1);
  s.alpha[1] = One();
  s.colourOutput.abDestination = 12;
  s.colourOutput.sumDestination = 13;
  s.alphaOutput.abDestination = 12;
  p.finalInputs[3] = In(12);
  p.finalInputs[6] = In(12, 1);
  return p;
}

TEST_F(CombinerDevice, EveryVariantCompilesAndIsCreated) {
  std::vector<Variant> variants;
  // Modes 15 and 16 start at stage 1, because they read the result of an earlier stage and stage 0
  // has none.
  for (uint32_t mode : {0u, 1u, 2u, 3u, 4u, 5u, 15u, 16u, 31u})
    for (int stage = mode == 15 || mode == 16 ? 1 : 0; stage < 4; ++stage)
      variants.push_back({"texture mode", [mode, stage](CombinerProgram& p) {
                            p.textureModes[stage] = mode;
                            p.inputStages[stage] = stage - 1;
                          }});
  // Stage 1 delivers one dot product and stage 2 the second, with which it samples. Both use the
  // same mapping, so each of the six is compiled in both places.
  for (uint32_t mapping = 0; mapping < 6; ++mapping)
    variants.push_back({"dot product stages", [mapping](CombinerProgram& p) {
                          p.textureModes[0] = 1;
                          p.textureModes[1] = 17;
                          p.textureModes[2] = 9;
                          p.inputStages[2] = 1;
                          p.dotMappings[1] = p.dotMappings[2] = mapping;
                        }});
  // The screen stage counts from 1, with 0 meaning none, hence the mode at index screen - 1.
  for (uint32_t screen = 1; screen <= 4; ++screen)
    variants.push_back({"screen stage", [screen](CombinerProgram& p) {
                          p.textureModes[screen - 1] = 1;
                          p.screenStage = screen;
                        }});
  variants.push_back({"bilinear stage 0", [](CombinerProgram& p) {
                        p.textureModes[0] = 1;
                        p.passFlags = 1;
                      }});
  variants.push_back({"flare grid", [](CombinerProgram& p) { p.passFlags = 2; }});
  for (uint32_t depth = 0; depth < 3; ++depth)
    for (uint32_t offset = 0; offset < 2; ++offset)
      variants.push_back({"depth", [depth, offset](CombinerProgram& p) {
                            p.depthMode = depth;
                            p.polygonOffset = offset;
                          }});
  // 64 combinations. The mapping goes into a colour, an alpha and a final input together, so one
  // compilation tests the three places.
  for (uint32_t mapping = 0; mapping < 8; ++mapping)
    for (uint32_t scale = 0; scale < 8; ++scale)
      variants.push_back({"mapping and scale", [mapping, scale](CombinerProgram& p) {
                            p.stages[0].colour[1].mapping = mapping;
                            p.stages[0].alpha[2] = In(12, 0, mapping);
                            p.finalInputs[0] = In(5, 1, mapping);
                            p.stages[0].colourOutput.scale = scale;
                            p.stages[0].alphaOutput.scale = scale;
                          }});
  for (uint32_t flags : {0u, 1u, 0x110u})
    variants.push_back({"dot, mux and blue-to-alpha", [flags](CombinerProgram& p) {
                          p.controlFlags = flags;
                          // The fields are the AB, CD and sum destinations, the two dot flags, the
                          // mux, the two blue-to-alpha flags and the scale.
                          p.stages[0].colourOutput = {12, 13, 9, 1, 1, 1, 1, 1, 3};
                          p.stages[0].alphaOutput = {12, 13, 10, 0, 0, 1, 0, 0, 1};
                        }});
  // Registers 14 and 15 are legal here because they are read in the final combiner.
  variants.push_back({"final invert and clamp", [](CombinerProgram& p) {
                        p.finalClamp = p.finalInvertV1 = p.finalInvertR0 = 1;
                        p.finalInputs[0] = In(14);
                        p.finalInputs[4] = In(15, 1);
                        p.finalInputs[5] = In(14, 0, 2);
                      }});
  // Outputs that name registers 1 to 4, 6 and 7 must still give text that compiles.
  variants.push_back({"destinations 6, 7 and the constants", [](CombinerProgram& p) {
                        p.stages[0].colourOutput = {6, 7, 1, 0, 0, 0, 0, 0, 0};
                        p.stages[0].alphaOutput = {2, 3, 4, 0, 0, 0, 0, 0, 0};
                      }});
  variants.push_back({"no stage", [](CombinerProgram& p) { p.stageCount = 0; }});
  variants.push_back({"eight stages", [](CombinerProgram& p) {
                        p.stageCount = 8;
                        for (int s = 1; s < 8; ++s) p.stages[s] = p.stages[0];
                      }});
  variants.push_back({"largest", [](CombinerProgram& p) { p = d3dtest::LargestProgram(); }});
  for (const Variant& v : variants) {
    CombinerProgram p = OneStage();
    v.change(p);
    std::string text = d3dtest::Hlsl(p);
    // An empty text means that it did not fit the buffer; compiling it would only hide that cause.
    ASSERT_FALSE(text.empty()) << v.name;
    EXPECT_EQ(CompileAndCreate(text), "") << v.name << "\n" << text;
  }
}

TEST_F(CombinerDevice, RegistersOfTheFinalCombinerDoNotCompileInAStage) {
  // The text is still generated for these programs; it is the compiler that refuses it. Reading
  // and writing are tried apart.
  for (uint32_t reg : {14u, 15u}) {
    CombinerProgram read = OneStage();
    read.stages[0].colour[0] = In(reg);
    EXPECT_THAT(CompileAndCreate(d3dtest::Hlsl(read)), HasSubstr("compile")) << reg;
    CombinerProgram write = OneStage();
    write.stages[0].alphaOutput.cdDestination = reg;
    EXPECT_THAT(CompileAndCreate(d3dtest::Hlsl(write)), HasSubstr("compile")) << reg;
  }
}

KV_CHILD_CASE(CombinerDebugSwitch) {
  d3dtest::Device device(4, 4);
  if (device.Result() != S_OK) return 2;
  CombinerProgram p = OneStage();
  // All four stages sample, so the texture registers and the sampler that the switches name are
  // present in the text.
  for (int k = 0; k < 4; ++k) p.textureModes[k] = 1;
  std::string text = d3dtest::Hlsl(p);
  // The parent reads the text from standard output, where a compile error is added after it.
  std::printf("%s", text.c_str());
  std::string error;
  if (d3dtest::Compile(text, "ps_5_0", &error).empty()) {
    std::printf("compile failed: %s\n", error.c_str());
    return 3;
  }
  return 0;
}

TEST(CombinerHlsl, EachDebugSwitchAddsItsReturnAndCompiles) {
  const std::pair<const char*, const char*> switches[] = {
      {"KESTRION_DEBUG_T0", "    return r_t0;\n"},
      {"KESTRION_DEBUG_T0_ALPHA", "    return float4(r_t0.aaa, 1.0);\n"},
      {"KESTRION_DEBUG_T1", "    return r_t1;\n"},
      {"KESTRION_DEBUG_T2_ALPHA", "    return float4(r_t2.aaa, 1.0);\n"},
      {"KESTRION_DEBUG_T2_CORNER",
       "    return float4(tex2.Sample(samp2, float2(1.0, 1.0)).aaa, 1.0);\n"},
  };
  for (const auto& [name, line] : switches) {
    // One child for each switch, with only that switch added to its environment.
    kvtest::ChildResult r = kvtest::RunChild("CombinerDebugSwitch", {{name, "1"}});
    EXPECT_EQ(r.exitCode, 0u) << name << r.standardOutput;
    // The return must stand directly before the declaration of r_r0, which is after the textures
    // are read and before the stages run.
    EXPECT_THAT(Plain(r.standardOutput), HasSubstr(std::string(line) + "    float4 r_r0 ="))
        << name;
  }
  // This process sets no switch, so its text must not contain such a return.
  EXPECT_THAT(d3dtest::Hlsl(OneStage()), Not(HasSubstr("    return r_t")));
}

// ---- pixels ----

// Records the builds of a wrapped builder and can fail them.
struct BuildLog {
  int builds = 0;
  bool fail = false;
  CombinerProgram last{};
};
BuildLog g_builds;
ID3D11PixelShader* CountingBuilder(const CombinerProgram& p) {
  // Counted before the outcome is known, so a failed build counts as well.
  ++g_builds.builds;
  // The copy shows the program as the binding passes it on, including the polygon offset flag it
  // filled in.
  g_builds.last = p;
  return g_builds.fail ? nullptr : d3d8_BuildCombinerShader(p);
}

class CombinerDraw : public CombinerDevice {
 protected:
  void SetUp() override {
    CombinerDevice::SetUp();
    // The real builder keeps its disk cache under this folder, so each test starts with an empty
    // cache and leaves the user's own alone.
    SetEnvironmentVariableA("LOCALAPPDATA", kvtest::Utf8(cache_.Path()).c_str());
    ops_ = &device_.Ops();
    host_ = device_.Host();
    std::string error;
    vs_ = d3dtest::Compile(d3dtest::kCombinerVertexShader, "vs_5_0", &error);
    ASSERT_FALSE(vs_.empty()) << error;
    ID3D11Device* d = d3d8_GetDevice();
    ASSERT_EQ(d->CreateVertexShader(vs_.data(), vs_.size(), nullptr, &shader_), S_OK);
    // The offsets follow CombinerVertex: 16 bytes of position, two colours of four bytes, then u
    // and v, 32 bytes in all. The colours are read as R, G, B, A although they lie in memory as B,
    // G, R, A; the vertex shader puts them right.
    const D3D11_INPUT_ELEMENT_DESC elements[] = {
        {"POSITION", 0, DXGI_FORMAT_R32G32B32A32_FLOAT, 0, 0, D3D11_INPUT_PER_VERTEX_DATA, 0},
        {"COLOR", 0, DXGI_FORMAT_R8G8B8A8_UNORM, 0, 16, D3D11_INPUT_PER_VERTEX_DATA, 0},
        {"COLOR", 1, DXGI_FORMAT_R8G8B8A8_UNORM, 0, 20, D3D11_INPUT_PER_VERTEX_DATA, 0},
        {"TEXCOORD", 0, DXGI_FORMAT_R32G32_FLOAT, 0, 24, D3D11_INPUT_PER_VERTEX_DATA, 0},
    };
    ASSERT_EQ(d->CreateInputLayout(elements, 4, vs_.data(), vs_.size(), &layout_), S_OK);
    ops_->SetVertexShader(host_, d3dtest::kCombinerFvf);
    ops_->SetRenderState(host_, 22, 1);  // no culling
    // The log is emptied before the builder is installed, so a test counts its own builds.
    g_builds = BuildLog{};
    d3d8_SetCombinerShaderBuilder(CountingBuilder);
    // Flags 7 clear colour, depth and stencil, with the depth at 1, so a draw at z = 0.5 is in
    // front.
    ASSERT_EQ(ops_->Clear(host_, 0, nullptr, 7, kClear, 1.0f, 0), S_OK);
  }
  void TearDown() override {
    // These settings belong to the process and not to the device, so they are put back before the
    // next test.
    d3d8_SetCombinerProgram(nullptr);
    d3d8_SetPixelShaderHandle(0);
    d3d8_SetCombinerShaderBuilder(nullptr);
    d3d8_SetCombinerConstantMap(nullptr);
    d3d8_SetCombinerPolygonOffset(0, 0, 0, 0, 0);
    for (uint32_t k = 0; k < 4; ++k) d3d8_SetCombinerColorKey(k, 0, 0, 0);
    // The pointers are still null when the set-up stopped early.
    if (layout_ != nullptr) layout_->Release();
    if (shader_ != nullptr) shader_->Release();
    // A null value removes the variable from the environment.
    SetEnvironmentVariableA("LOCALAPPDATA", nullptr);
  }
  // Four quads, one per row, each with its own diffuse colour; the whole target has u, v
  // running 0..1.
  HRESULT DrawRows(const uint32_t diffuse[4], float z = 0.5f) {
    CombinerVertex v[16];
    for (int row = 0; row < 4; ++row) {
      // Row 2 covers y from 2 to 3 on the 4 x 4 target, so each quad fills exactly one row of four
      // pixels.
      float y0 = static_cast<float>(row), y1 = y0 + 1.0f;
      const float xs[4] = {0, 4, 4, 0}, ys[4] = {y0, y0, y1, y1};
      for (int c = 0; c < 4; ++c)
        v[4 * row + c] = {xs[c], ys[c], z, 1.0f, diffuse[row], 0, xs[c] / 4.0f, ys[c] / 4.0f};
    }
    ID3D11DeviceContext* context = d3d8_GetContext();
    // The draw is expected to keep this vertex shader and layout, whose outputs match the inputs
    // of the generated pixel shaders.
    context->VSSetShader(shader_, nullptr, 0);
    context->IASetInputLayout(layout_);
    // Primitive type 8 is a list of quads: four of them use the sixteen vertices without indices.
    return ops_->DrawPrimitiveUP(host_, 8, 4, v, sizeof(CombinerVertex));
  }
  HRESULT DrawAll(uint32_t diffuse, float z = 0.5f) {
    const uint32_t rows[4] = {diffuse, diffuse, diffuse, diffuse};
    return DrawRows(rows, z);
  }
  // A 2 x 2 texture of packed 0xAARRGGBB texels on a stage.
  HostTexture* Texture(uint32_t stage, const uint32_t texels[4]) {
    HostTexture* t = nullptr;
    EXPECT_EQ(d3d8_CreateTexture(2, 2, 1, 0, 6, &t), S_OK);
    // The expectation above does not end the function, so a failed creation must be caught here.
    if (t == nullptr) return nullptr;
    HostTextureLockedRect rect{};
    EXPECT_EQ(t->ops->LockRect(t, 0, &rect, nullptr, 0), S_OK);
    // Copies one row of two texels, 8 bytes, at a time, because the pitch of the locked texture
    // may be larger than the row.
    for (int y = 0; y < 2; ++y)
      std::memcpy(static_cast<uint8_t*>(rect.pBits) + y * rect.Pitch, texels + 2 * y, 8);
    EXPECT_EQ(t->ops->UnlockRect(t, 0), S_OK);
    EXPECT_EQ(ops_->SetTexture(host_, stage, t), S_OK);
    d3d8_SetCombinerTexScale(stage, 1.0f, 1.0f);
    // Kept for the destructor, which releases the texture after it has been taken off its stage.
    textures_.push_back(t);
    return t;
  }
  // Row by row, 0xAABBGGRR.
  std::vector<uint32_t> Pixels() { return device_.ReadColour(); }
  static std::vector<uint32_t> Rows(const uint32_t rows[4]) {
    std::vector<uint32_t> out;
    // Repeats each row's colour for its four pixels, in the order in which the target is read
    // back.
    for (int r = 0; r < 4; ++r) out.insert(out.end(), 4, rows[r]);
    return out;
  }
  ~CombinerDraw() override {
    // The textures are unbound first and then released. The base class still holds the device at
    // this point.
    for (uint32_t k = 0; k < 4; ++k) ops_->SetTexture(host_, k, nullptr);
    for (HostTexture* t : textures_) t->ops->Release(t);
  }

  static constexpr uint32_t kClear = 0xFF102030;  // drawn as Rgba(0x10, 0x20, 0x30)
  kvtest::TempFolder cache_;
  const HostD3DDeviceOps* ops_ = nullptr;
  HostD3DDevice* host_ = nullptr;
  std::vector<uint8_t> vs_;
  ID3D11VertexShader* shader_ = nullptr;
  ID3D11InputLayout* layout_ = nullptr;
  std::vector<HostTexture*> textures_;
};

uint8_t Channel(uint32_t argb, int shift) {
  return static_cast<uint8_t>(argb >> shift);
}
// 0xAARRGGBB as read back.
uint32_t Read(uint32_t argb) {
  // 0x80445566 becomes Rgba(0x44, 0x55, 0x66, 0x80): the same colour with red in the lowest byte.
  return Rgba(Channel(argb, 16), Channel(argb, 8), Channel(argb, 0), Channel(argb, 24));
}
const uint32_t kClearRead = Rgba(0x10, 0x20, 0x30);

TEST_F(CombinerDraw, FinalDIsTheFinalConstant) {
  CombinerProgram p = d3dtest::FinalConstant(0x80402010);
  d3d8_SetCombinerProgram(&p);
  ASSERT_EQ(DrawAll(0xFFFFFFFF), S_OK);
  // The constant is packed as 0xAARRGGBB, so 0x80402010 reads back as red 0x40, green 0x20, blue
  // 0x10 and alpha 0x80.
  EXPECT_EQ(Pixels(), std::vector<uint32_t>(16, Rgba(0x40, 0x20, 0x10, 0x80)));
  EXPECT_EQ(g_builds.builds, 1);
}

TEST_F(CombinerDraw, ConstantTimesDiffuseDoubled) {
  CombinerProgram p = d3dtest::FinalConstant(0);
  p.stageCount = 1;
  p.factor0[0] = 0x40404040;
  // Register 1 is the stage's first factor and register 4 the diffuse colour. Their product is
  // doubled by scale code 2.
  p.stages[0].colour[0] = In(1);
  p.stages[0].colour[1] = In(4);
  p.stages[0].colourOutput.abDestination = 12;
  p.stages[0].colourOutput.scale = 2;
  p.stages[0].alpha[0] = In(1, 1);
  p.stages[0].alpha[1] = In(4, 1);
  p.stages[0].alphaOutput.abDestination = 12;
  p.stages[0].alphaOutput.scale = 2;
  p.finalInputs[3] = In(12);
  p.finalInputs[6] = In(12, 1);
  d3d8_SetCombinerProgram(&p);
  const uint32_t diffuse[4] = {0x00000000, 0x80808080, 0xC0C0C0C0, 0xFFFFFFFF};
  ASSERT_EQ(DrawRows(diffuse), S_OK);
  uint32_t expected[4];
  for (int r = 0; r < 4; ++r) {
    // 0x40 is 64, so a diffuse byte of 128 gives 2 * 64 * 128 / 255 = 64.25, stored as 64, and 255
    // gives 128.
    double v = 2.0 * 64.0 * (diffuse[r] & 0xFF) / 255.0;
    auto b = static_cast<uint8_t>(std::lround(v));
    expected[r] = Rgba(b, b, b, b);
  }
  EXPECT_EQ(Pixels(), Rows(expected));
}

TEST_F(CombinerDraw, OutputScaleCodesBiasThenScale) {
  // code, input byte, expected byte: 5 = bias then x4, 6 = x0.5, 7 = bias then x0.5.
  const uint32_t cases[][3] = {{5, 0x9F, 126}, {6, 0x80, 64}, {7, 0xFF, 64}, {1, 0xC0, 64}};
  // By the rule above, 0x9F under code 5 gives (159 - 127.5) * 4 = 126, and 0xFF under code 7
  // gives 127.5 / 2 = 63.75, stored as 64.
  for (const auto& c : cases) {
    SCOPED_TRACE(c[0]);
    CombinerProgram p = d3dtest::FinalConstant(0);
    p.stageCount = 1;
    p.factor0[0] = c[1] * 0x01010101u;
    p.stages[0].colour[0] = In(1);
    // A multiplication by 1 leaves the factor as it is, so that the output scale alone changes the
    // value.
    p.stages[0].colour[1] = One();
    p.stages[0].colourOutput.abDestination = 12;
    p.stages[0].colourOutput.scale = c[0];
    p.stages[0].alpha[0] = In(1, 1);
    p.stages[0].alpha[1] = One();
    p.stages[0].alphaOutput.abDestination = 12;
    p.stages[0].alphaOutput.scale = c[0];
    p.finalInputs[3] = In(12);
    p.finalInputs[6] = In(12, 1);
    d3d8_SetCombinerProgram(&p);
    ASSERT_EQ(DrawAll(0xFFFFFFFF), S_OK);
    auto b = static_cast<uint8_t>(c[2]);
    EXPECT_EQ(Pixels(), std::vector<uint32_t>(16, Rgba(b, b, b, b)));
  }
}

TEST_F(CombinerDraw, MuxOnTheLeastOrMostSignificantBitOfR0Alpha) {
  const uint32_t diffuse[4] = {0x00FFFFFF, 0x01FFFFFF, 0x80FFFFFF, 0xFFFFFFFF};
  const uint32_t red = Rgba(255, 0, 0), green = Rgba(0, 255, 0);
  // Flag bit 0 chooses the bit the mux looks at: clear for the least significant, set for the most
  // significant.
  for (uint32_t flags : {0u, 1u}) {
    SCOPED_TRACE(flags);
    CombinerProgram p = d3dtest::FinalConstant(0);
    p.stageCount = 2;
    p.controlFlags = flags;
    p.factor0[0] = 0xFFFF0000;
    p.factor1[0] = 0xFF00FF00;
    // Stage 0 only moves the diffuse alpha into the alpha of register 12. The mux reads it from
    // there, so it has to be in place one stage earlier.
    p.stages[0].alpha[0] = In(4, 1);
    p.stages[0].alpha[1] = One();
    p.stages[0].alphaOutput.abDestination = 12;
    CombinerStage& s = p.stages[1];
    // AB is the first factor, red, and CD the second, green. The mux passes one of them on in
    // place of their sum.
    s.colour[0] = In(1);
    s.colour[1] = One();
    s.colour[2] = In(2);
    s.colour[3] = One();
    s.colourOutput.sumDestination = 13;
    s.colourOutput.mux = 1;
    p.finalInputs[3] = In(13);
    p.finalInputs[6] = One();
    d3d8_SetCombinerProgram(&p);
    ASSERT_EQ(DrawRows(diffuse), S_OK);
    // The diffuse alphas are 0, 1, 0x80 and 0xFF. The odd ones, 1 and 0xFF, choose green by the
    // lowest bit; 0x80 and 0xFF choose it by the highest.
    const uint32_t lsb[4] = {red, green, red, green};
    const uint32_t msb[4] = {red, red, green, green};
    EXPECT_EQ(Pixels(), Rows(flags ? msb : lsb));
  }
}

TEST_F(CombinerDraw, TwoDimensionalStagePointSampled) {
  const uint32_t texels[4] = {0xFF112233, 0x80445566, 0x40778899, 0x20AABBCC};
  // Two texels across four pixels: each texel covers a block of 2 x 2 pixels, and pixel (3, 1)
  // shows texel 1.
  Texture(0, texels);
  CombinerProgram p = d3dtest::FinalConstant(0);
  p.textureModes[0] = 1;
  // Register 8 holds the texel of stage 0.
  p.finalInputs[3] = In(8);
  p.finalInputs[6] = In(8, 1);
  d3d8_SetCombinerProgram(&p);
  ASSERT_EQ(DrawAll(0xFFFFFFFF), S_OK);
  std::vector<uint32_t> pixels = Pixels();
  for (uint32_t y = 0; y < 4; ++y)
    for (uint32_t x = 0; x < 4; ++x)
      EXPECT_EQ(pixels[y * 4 + x], Read(texels[(y / 2) * 2 + x / 2])) << x << "," << y;
  // The red/blue swap of the stage.
  d3d8_SetCombinerTexScaleEnable(0, 1);
  ASSERT_EQ(DrawAll(0xFFFFFFFF), S_OK);
  // The first texel is 0xFF112233, so red and blue change places while green and alpha stay.
  EXPECT_EQ(Pixels()[0], Rgba(0x33, 0x22, 0x11, 0xFF));
  d3d8_SetCombinerTexScaleEnable(0, 0);
}

TEST_F(CombinerDraw, DependentReadAtAlphaAndRed) {
  // Stage 0's texels hold the coordinates (alpha, red) of a texel of stage 1.
  const uint32_t lo = 0x40, hi = 0xC0;
  const uint32_t coordinates[4] = {(hi << 24) | (hi << 16), (lo << 24) | (hi << 16),
                                   (hi << 24) | (lo << 16), (lo << 24) | (lo << 16)};
  const uint32_t palette[4] = {0xFFFF0000, 0xFF00FF00, 0xFF0000FF, 0xFFFFFFFF};
  Texture(0, coordinates);
  Texture(1, palette);
  CombinerProgram p = d3dtest::FinalConstant(0);
  p.textureModes[0] = 1;
  p.textureModes[1] = 15;
  // Stage 1 takes its coordinates from the texel of stage 0.
  p.inputStages[1] = 0;
  p.finalInputs[3] = In(9);
  p.finalInputs[6] = In(9, 1);
  d3d8_SetCombinerProgram(&p);
  ASSERT_EQ(DrawAll(0xFFFFFFFF), S_OK);
  std::vector<uint32_t> pixels = Pixels();
  // Texel 1 holds a low alpha and a high red, so u is 0.25 and v is 0.75, which is palette entry
  // 2.
  const int read[4] = {3, 2, 1, 0};  // (hi, hi) -> texel (1, 1), and so on
  for (uint32_t y = 0; y < 4; ++y)
    for (uint32_t x = 0; x < 4; ++x)
      EXPECT_EQ(pixels[y * 4 + x], Read(palette[read[(y / 2) * 2 + x / 2]])) << x << "," << y;
}

TEST_F(CombinerDraw, AlphaTestAndColourKeyDiscardKeepTheClearColour) {
  CombinerProgram p = d3dtest::FinalConstant(0xFF00FF00);
  p.finalInputs[6] = In(4, 1);
  d3d8_SetCombinerProgram(&p);
  // States 15, 24 and 25 are the alpha test's switch, reference and comparison.
  ops_->SetRenderState(host_, 15, 1);
  ops_->SetRenderState(host_, 24, 0x80);
  ops_->SetRenderState(host_, 25, 5);  // greater
  const uint32_t diffuse[4] = {0x00FFFFFF, 0x7FFFFFFF, 0x80FFFFFF, 0x81FFFFFF};
  ASSERT_EQ(DrawRows(diffuse), S_OK);
  // 0x80 is not greater than the reference 0x80, so the third row is discarded as well and only
  // 0x81 is drawn.
  const uint32_t rows[4] = {kClearRead, kClearRead, kClearRead, Rgba(0, 255, 0, 0x81)};
  EXPECT_EQ(Pixels(), Rows(rows));
  // The alpha test is switched off so that the next part shows the colour key alone.
  ops_->SetRenderState(host_, 15, 0);

  // Texels 0 and 3 have the key's colour with two different alphas. Both must be discarded, since
  // the mask leaves alpha out.
  const uint32_t texels[4] = {0x00123456, 0xFF00FF00, 0xFF00FF00, 0x80123456};
  Texture(0, texels);
  CombinerProgram keyed = d3dtest::FinalConstant(0);
  keyed.textureModes[0] = 1;
  keyed.finalInputs[3] = In(8);
  keyed.finalInputs[6] = One();
  d3d8_SetCombinerProgram(&keyed);
  // Mode 3 discards texels whose colour, without alpha, is the key.
  d3d8_SetCombinerColorKey(0, 3, 0xFF123456, 0x00FFFFFF);
  // The colour is cleared again, so that a discarded pixel shows the clear colour and not the
  // earlier draw.
  ASSERT_EQ(ops_->Clear(host_, 0, nullptr, 1, kClear, 1.0f, 0), S_OK);
  ASSERT_EQ(DrawAll(0xFFFFFFFF), S_OK);
  std::vector<uint32_t> pixels = Pixels();
  // Pixels 0, 3, 12 and 15 are the corners of the target and show texels 0, 1, 2 and 3.
  EXPECT_EQ(pixels[0], kClearRead);
  EXPECT_EQ(pixels[15], kClearRead);
  EXPECT_EQ(pixels[3], Rgba(0, 255, 0));
  EXPECT_EQ(pixels[12], Rgba(0, 255, 0));
}

TEST_F(CombinerDraw, PolygonOffsetWritesAShiftedDepth) {
  CombinerProgram p = d3dtest::FinalConstant(0xFFFFFFFF);
  d3d8_SetCombinerProgram(&p);
  ASSERT_EQ(DrawAll(0xFFFFFFFF, 0.25f), S_OK);
  EXPECT_EQ(g_builds.last.polygonOffset, 0u);
  std::vector<uint32_t> depth = device_.ReadDepth();
  ASSERT_EQ(depth.size(), 16u);
  // The depth is read back as a 24-bit number, so 0.25 is about 4194304. The tolerance of 2 covers
  // rounding.
  EXPECT_NEAR(static_cast<double>(depth[5]), 0.25 * 0xFFFFFF, 2.0);

  // Flag 2 clears the depth alone.
  ASSERT_EQ(ops_->Clear(host_, 0, nullptr, 2, 0, 1.0f, 0), S_OK);
  d3d8_SetCombinerPolygonOffset(1, 0.25f, 0.0f, 1.0f, 1.0f);
  ASSERT_EQ(DrawAll(0xFFFFFFFF, 0.25f), S_OK);
  // The switch asks for a shader that writes depth.
  EXPECT_EQ(g_builds.builds, 2);
  // The flag was filled in by the binding; the program that was set still has it at 0.
  EXPECT_EQ(g_builds.last.polygonOffset, 1u);
  EXPECT_THAT(d3dtest::Hlsl(g_builds.last), HasSubstr("SV_Depth"));
  depth = device_.ReadDepth();
  // The offset of 0.25 is added to the drawn 0.25, which gives 0.5.
  for (uint32_t d : depth) EXPECT_NEAR(static_cast<double>(d), 0.5 * 0xFFFFFF, 2.0);
  EXPECT_EQ(Pixels(), std::vector<uint32_t>(16, Rgba(255, 255, 255)));
}

TEST_F(CombinerDraw, AStageReadingTheFinalSumFallsBackToTheFixedFunctionShader) {
  CombinerProgram p = OneStage();
  // Register 14 can be read only in the final combiner, so the generated text does not compile.
  p.stages[0].colour[0] = In(14);
  d3d8_SetCombinerProgram(&p);
  // What the fixed-function binding leaves bound is what the draw must keep.
  ID3D11DeviceContext* context = d3d8_GetContext();
  // The slot is emptied first, so what is read back was put there by the fixed-function binding.
  context->PSSetShader(nullptr, nullptr, 0);
  d3d8_BindFfpShaders(d3dtest::kCombinerFvf);
  ID3D11PixelShader* fixed = nullptr;
  context->PSGetShader(&fixed, nullptr, nullptr);
  ASSERT_EQ(DrawAll(0xFFFFFFFF), S_OK);
  ID3D11PixelShader* bound = nullptr;
  context->PSGetShader(&bound, nullptr, nullptr);
  EXPECT_EQ(bound, fixed);
  // A result of 0 tells the caller that no combiner shader was bound.
  EXPECT_EQ(d3d8_BindCombinerShader(), 0);
  // Tried again at each draw, and never cached.
  EXPECT_EQ(g_builds.builds, 2);
  EXPECT_EQ(d3d8_CombinerStats().cachedShaders, 0u);
  EXPECT_FALSE(d3d8_CombinerTriangleDepthActive());
  // PSGetShader adds a reference to what it returns, so both pointers are released.
  if (bound != nullptr) bound->Release();
  if (fixed != nullptr) fixed->Release();
}

KV_CHILD_CASE(CombinerCompileFailure) {
  d3dtest::Device device(4, 4);
  if (device.Result() != S_OK) return 2;
  CombinerProgram p = OneStage();
  p.stages[0].colour[0] = In(15);
  d3d8_SetCombinerProgram(&p);
  // The child succeeds when the bind fails, which is what it was started for.
  return d3d8_BindCombinerShader() == 0 ? 0 : 3;
}

TEST(CombinerBinding, CompileFailureIsReportedWithTheText) {
  kvtest::ChildResult r = kvtest::RunChild("CombinerCompileFailure");
  EXPECT_EQ(r.exitCode, 0u) << r.standardError;
  EXPECT_THAT(Plain(r.standardError), HasSubstr("NV2A combiners: Initialized (cache size=128)\n"));
  EXPECT_THAT(Plain(r.standardError), HasSubstr("NV2A combiners: HLSL compile failed: "));
  EXPECT_THAT(Plain(r.standardError), HasSubstr("--- Generated HLSL ---\n"));
  // A line of the generated text itself, which shows that the report carries the text between its
  // two markers.
  EXPECT_THAT(Plain(r.standardError), HasSubstr("stage_v0 = r_v0;"));
  EXPECT_THAT(Plain(r.standardError), HasSubstr("--- End HLSL ---\n"));
  EXPECT_THAT(Plain(r.standardError),
              HasSubstr("NV2A combiners: Failed to get shader, falling back to FFP\n"));
  // Printed when the child's device goes away as the case returns.
  EXPECT_THAT(Plain(r.standardError), HasSubstr("NV2A combiners: Shut down\n"));
}

// ---- the cache ----

// Builds count and can fail; each success is a real (trivial) pixel shader of the device.
struct FakeBuilds {
  int builds = 0;
  bool fail = false;
  std::vector<uint8_t> code;
};
FakeBuilds g_fake;
ID3D11PixelShader* FakeBuilder(const CombinerProgram&) {
  // Failed builds are counted too, so a test can tell a retry from a cache hit.
  ++g_fake.builds;
  if (g_fake.fail) return nullptr;
  ID3D11PixelShader* shader = nullptr;
  // The bytecode was compiled once in the set-up, so tests with more than a hundred programs do
  // not compile each of them.
  d3d8_GetDevice()->CreatePixelShader(g_fake.code.data(), g_fake.code.size(), nullptr, &shader);
  return shader;
}

int g_mapFailures = 0;
HRESULT FailingMap(ID3D11DeviceContext* context, ID3D11Buffer* buffer,
                   D3D11_MAPPED_SUBRESOURCE* mapped) {
  // Fails as many times as the test asked for and then maps the buffer as usual, so that the
  // recovery can be tested as well.
  if (g_mapFailures > 0) {
    --g_mapFailures;
    return kD3dFail;
  }
  return context->Map(buffer, 0, D3D11_MAP_WRITE_DISCARD, 0, mapped);
}

class CombinerCache : public CombinerDevice {
 protected:
  void SetUp() override {
    CombinerDevice::SetUp();
    g_fake = FakeBuilds{};
    std::string error;
    g_fake.code = d3dtest::Compile("float4 main() : SV_Target { return 0; }", "ps_5_0", &error);
    ASSERT_FALSE(g_fake.code.empty()) << error;
    // Installed after the trivial shader was compiled, because the builder needs its bytecode.
    d3d8_SetCombinerShaderBuilder(FakeBuilder);
  }
  void TearDown() override {
    d3d8_SetCombinerProgram(nullptr);
    d3d8_SetPixelShaderHandle(0);
    d3d8_SetCombinerShaderBuilder(nullptr);
    d3d8_SetCombinerConstantMap(nullptr);
    d3d8_SetCombinerPolygonOffset(0, 0, 0, 0, 0);
  }
  // The number sits in a field that is part of the identity, so different numbers are different
  // programs. The fake builder generates no text, so a number such as 100000 does no harm.
  static CombinerProgram Numbered(uint32_t n) {
    CombinerProgram p = d3dtest::FinalConstant(0);
    p.dotMappings[1] = n;
    return p;
  }
  // Returns 1 when a combiner shader was bound and 0 when the draw is left to the fixed-function
  // one.
  static int Bind(const CombinerProgram& p) {
    d3d8_SetCombinerProgram(&p);
    return d3d8_BindCombinerShader();
  }
};

TEST_F(CombinerCache, SameProgramBuildsOnceAndNewConstantsOnlyUpload) {
  CombinerProgram p = Numbered(1);
  EXPECT_EQ(Bind(p), 1);
  HostCombinerStats first = d3d8_CombinerStats();
  // The program and its constants are unchanged, so this bind neither builds nor uploads.
  EXPECT_EQ(Bind(p), 1);
  EXPECT_EQ(g_fake.builds, 1);
  EXPECT_EQ(d3d8_CombinerStats().uploads, first.uploads);
  // A factor is not part of the identity: the same shader is used and only the constants are sent
  // again.
  p.factor0[2] = 0xFF336699;
  EXPECT_EQ(Bind(p), 1);
  EXPECT_EQ(g_fake.builds, 1);
  EXPECT_EQ(d3d8_CombinerStats().uploads, first.uploads + 1);
  const CombinerConstants& c = d3d8_CombinerUploadedConstants();
  // The constant is packed as 0xAARRGGBB and uploaded as R, G, B, A divided by 255, so 0x33 comes
  // first and 0x99 third.
  EXPECT_FLOAT_EQ(c.c0[2][0], 0x33 / 255.0f);
  EXPECT_FLOAT_EQ(c.c0[2][2], 0x99 / 255.0f);
  EXPECT_FLOAT_EQ(c.c0[2][3], 1.0f);
  // Switched off and with handle 0, nothing is bound or uploaded.
  d3d8_SetCombinerProgram(nullptr);
  EXPECT_EQ(d3d8_BindCombinerShader(), 0);
  EXPECT_EQ(d3d8_CombinerStats().uploads, first.uploads + 1);
}

TEST_F(CombinerCache, ConstantImageFollowsTheSettersAndStates) {
  const HostD3DDeviceOps& ops = device_.Ops();
  HostD3DDevice* host = device_.Host();
  ops.SetRenderState(host, 34, 0x80FF0000);
  ops.SetRenderState(host, 24, 0x33);
  ops.SetRenderState(host, 25, 7);
  ops.SetRenderState(host, 15, 1);
  ops.SetRenderState(host, 28, 1);
  // The alpha kill switch of stage 2, which must appear as bit 2 of the mask, the value 4.
  ops.SetTextureStageState(host, 2, 26, 1);
  // The per-draw values outlive devices (the GPU emulation sets them for every draw), so every
  // one this test reads is set here, whatever earlier tests left behind.
  d3d8_SetCombinerTexScale(0, 0.75f, 0.125f);
  d3d8_SetCombinerTexScaleEnable(0, 0);
  d3d8_SetCombinerTexScale(1, 0.5f, 0.25f);
  // The swap switch must arrive as 1 in the third component of the stage's texture scale, where
  // stage 0 has 0.
  d3d8_SetCombinerTexScaleEnable(1, 1);
  for (uint32_t stage = 0; stage < 3; ++stage) d3d8_SetCombinerColorKey(stage, 0, 0, 0);
  d3d8_SetCombinerColorKey(3, 2, 0x11223344, 0x00FFFFFF);
  d3d8_SetCombinerColorKey(4, 3, 1, 1);  // ignored
  d3d8_SetCombinerFlareGridRatio(0.5f, 2.0f);
  d3d8_SetCombinerPolygonOffset(1, 3.0f, 2.0f, 0.5f, 0.75f);
  CombinerProgram p = Numbered(2);
  p.finalFactor1 = 0xFF0000FF;
  ASSERT_EQ(Bind(p), 1);
  const CombinerConstants& c = d3d8_CombinerUploadedConstants();
  EXPECT_FLOAT_EQ(c.fogColor[0], 1.0f);
  EXPECT_FLOAT_EQ(c.fogColor[3], 0x80 / 255.0f);
  EXPECT_FLOAT_EQ(c.fc1[2], 1.0f);
  EXPECT_FLOAT_EQ(c.alphaRef, 0x33 / 255.0f);
  EXPECT_EQ(c.alphaFunc, 7u);
  EXPECT_EQ(c.alphaTestEnable, 1u);
  EXPECT_EQ(c.fogEnable, 1u);
  EXPECT_EQ(c.alphaKillMask, 4u);
  EXPECT_THAT(c.texScale[1], ::testing::ElementsAre(0.5f, 0.25f, 1.0f, 1.0f));
  EXPECT_THAT(c.texScale[0], ::testing::ElementsAre(0.75f, 0.125f, 0.0f, 1.0f));
  // Two mode bits a stage: stage 3 starts at bit 6, so mode 2 gives 0x80.
  EXPECT_EQ(c.colorKeyModeBits, 2u << 6);
  EXPECT_EQ(c.colorKey[3], 0x11223344u);
  EXPECT_EQ(c.colorKeyMask[3], 0x00FFFFFFu);
  EXPECT_THAT(c.flareGridRatio, ::testing::ElementsAre(0.5f, 2.0f, 0.0f, 0.0f));
  EXPECT_THAT(c.polygonOffset, ::testing::ElementsAre(3.0f, 2.0f, 0.5f, 0.75f));
  // Switching the offset off must zero the first two values, while the last two are uploaded as
  // given.
  d3d8_SetCombinerPolygonOffset(0, 3.0f, 2.0f, 0.5f, 0.75f);
  ASSERT_EQ(d3d8_BindCombinerShader(), 1);
  // The reference taken before the second bind shows the new values, so it refers to the storage
  // that an upload refreshes.
  EXPECT_THAT(c.polygonOffset, ::testing::ElementsAre(0.0f, 0.0f, 0.5f, 0.75f));
  // The states and the key that were switched on are switched off again.
  ops.SetTextureStageState(host, 2, 26, 0);
  ops.SetRenderState(host, 15, 0);
  ops.SetRenderState(host, 28, 0);
  d3d8_SetCombinerColorKey(3, 0, 0, 0);
}

TEST_F(CombinerCache, LeastRecentlyBoundIsEvictedAndPresentLookupsNeverEvict) {
  // Fills the 128 slots in a known order, so program 0 is the oldest until it is bound again
  // below.
  for (uint32_t n = 0; n < 128; ++n) ASSERT_EQ(Bind(Numbered(n)), 1);
  EXPECT_EQ(g_fake.builds, 128);
  EXPECT_EQ(d3d8_CombinerStats().cachedShaders, 128u);
  EXPECT_EQ(Bind(Numbered(0)), 1);  // present: no build, no eviction
  EXPECT_EQ(g_fake.builds, 128);
  EXPECT_EQ(Bind(Numbered(128)), 1);  // evicts 1, the least recently bound
  EXPECT_EQ(Bind(Numbered(129)), 1);  // evicts 2
  EXPECT_EQ(g_fake.builds, 130);
  // These three binds are hits. They also make program 3 recent, which leaves 4 as the next to be
  // evicted.
  EXPECT_EQ(Bind(Numbered(0)), 1);
  EXPECT_EQ(Bind(Numbered(3)), 1);
  EXPECT_EQ(Bind(Numbered(128)), 1);
  EXPECT_EQ(g_fake.builds, 130);
  EXPECT_EQ(Bind(Numbered(1)), 1);  // evicted before: built again (evicting 4)
  EXPECT_EQ(g_fake.builds, 131);
  EXPECT_EQ(d3d8_CombinerStats().cachedShaders, 128u);
}

TEST_F(CombinerCache, AmongEqualStampsTheLowestSlotIsEvicted) {
  // Lookups outside a draw (the shader warm-up) all carry the same stamp. Where each program
  // lands follows the linear probing from its home slot.
  int32_t slotOf[128];
  bool taken[128] = {};
  for (uint32_t n = 0; n < 128; ++n) {
    // The low seven bits of the hash are the home slot. A taken slot passes the program on to the
    // next one, and slot 127 is followed by slot 0.
    uint32_t slot = d3d8_HashCombinerProgram(Numbered(n)) & 0x7F;
    while (taken[slot]) slot = (slot + 1) & 0x7F;
    taken[slot] = true;
    // Remembers which program went into which slot, so the checks below can ask for them by slot.
    slotOf[slot] = static_cast<int32_t>(n);
    ASSERT_NE(d3d8_GetCombinerShader(Numbered(n)), nullptr);
  }
  ASSERT_EQ(g_fake.builds, 128);
  // 500 is not among the numbers stored, so the full cache has to give up a slot for it.
  ASSERT_NE(d3d8_GetCombinerShader(Numbered(500)), nullptr);  // evicts slot 0's program
  EXPECT_EQ(g_fake.builds, 129);
  // Every other program is still there (the last slot's above all); slot 0's is built again.
  for (int32_t slot = 127; slot >= 1; --slot)
    ASSERT_NE(d3d8_GetCombinerShader(Numbered(static_cast<uint32_t>(slotOf[slot]))), nullptr);
  EXPECT_EQ(g_fake.builds, 129) << "a program other than slot 0's was evicted";
  // Asked for last, because building it again evicts another program, which would upset the checks
  // before it.
  ASSERT_NE(d3d8_GetCombinerShader(Numbered(static_cast<uint32_t>(slotOf[0]))), nullptr);
  EXPECT_EQ(g_fake.builds, 130);
}

TEST_F(CombinerCache, FailedRebuildAfterEvictionLeavesTheSlotEmptyAndTheRestFound) {
  // Program 0 goes in first at its home slot; two programs of the same home follow it there,
  // then others until the cache is full.
  auto home = [](uint32_t n) { return d3d8_HashCombinerProgram(Numbered(n)) & 0x7F; };
  std::vector<uint32_t> order = {0};
  // Searches for two more numbers with the home slot of program 0. Inserted right after it, they
  // have to move on past that slot.
  for (uint32_t n = 1; order.size() < 3; ++n)
    if (home(n) == home(0)) order.push_back(n);
  // Skips the two already chosen, so that the 128 numbers are all different.
  for (uint32_t n = 1; order.size() < 128; ++n)
    if (n != order[1] && n != order[2]) order.push_back(n);
  for (uint32_t n : order) ASSERT_EQ(Bind(Numbered(n)), 1);
  g_fake.fail = true;
  // Program 0 was bound first and is the oldest. It is gone before the build fails, which leaves
  // 127 programs.
  EXPECT_EQ(Bind(Numbered(100000)), 0);  // evicts program 0, then fails
  EXPECT_EQ(d3d8_CombinerStats().cachedShaders, 127u);
  g_fake.fail = false;
  int before = g_fake.builds;
  // The two programs that share the home slot lie beyond the slot now empty. A lookup that gave up
  // at the first empty slot would miss them and build them again.
  for (size_t i = 1; i < order.size(); ++i) EXPECT_EQ(Bind(Numbered(order[i])), 1) << order[i];
  EXPECT_EQ(g_fake.builds, before) << "a program stored past the empty slot was built again";
  // The evicted program is built anew, never handed its released shader.
  EXPECT_EQ(Bind(Numbered(0)), 1);
  // One build, and its shader brings the cache back to 128.
  EXPECT_EQ(g_fake.builds, before + 1);
  EXPECT_EQ(d3d8_CombinerStats().cachedShaders, 128u);
}

TEST_F(CombinerCache, EvictingTheBoundShaderElsewhereMakesTheNextDrawBuildIt) {
  ASSERT_EQ(Bind(Numbered(1000)), 1);
  // Lookups outside the draw (shader warm-up) fill the cache and evict the bound shader.
  for (uint32_t n = 0; n < 128; ++n) ASSERT_NE(d3d8_GetCombinerShader(Numbered(n)), nullptr);
  // One build for the bound program and 128 for the lookups, the last of which needed a slot from
  // the full cache.
  EXPECT_EQ(g_fake.builds, 129);
  // The program is still the one set before, but its shader has been released, so the bind may not
  // reuse what it remembers and has to look it up again.
  EXPECT_EQ(d3d8_BindCombinerShader(), 1);
  EXPECT_EQ(g_fake.builds, 130);
}

TEST_F(CombinerCache, FailedMapSkipsOneUpload) {
  CombinerProgram p = Numbered(7);
  ASSERT_EQ(Bind(p), 1);
  d3d8_SetCombinerConstantMap(FailingMap);
  HostCombinerStats before = d3d8_CombinerStats();
  // Only a factor changes, so the next bind has constants to upload and no shader to build.
  p.factor1[0] = 0xFF00FF00;
  g_mapFailures = 1;
  // The shader is still bound when its constants could not be written.
  EXPECT_EQ(Bind(p), 1);
  EXPECT_EQ(d3d8_CombinerStats().mapFailures, before.mapFailures + 1);
  EXPECT_EQ(d3d8_CombinerStats().uploads, before.uploads);
  // Nothing has changed since the failed attempt, yet the upload must be made now, so a failed map
  // may not mark the constants as sent.
  EXPECT_EQ(d3d8_BindCombinerShader(), 1);
  EXPECT_EQ(d3d8_CombinerStats().uploads, before.uploads + 1);
  EXPECT_FLOAT_EQ(d3d8_CombinerUploadedConstants().c1[0][1], 1.0f);
}

TEST_F(CombinerCache, DevicePathRebuildsOnHandleAndRenderStates) {
  const HostD3DDeviceOps& ops = device_.Ops();
  HostD3DDevice* host = device_.Host();
  EXPECT_EQ(d3d8_BindCombinerShader(), 0);  // handle 0, no program
  // Mode 1 for stage 0 and mode 2 for stage 1, five bits apart.
  ops.SetRenderState(host, 251, 1 | (2 << 5));
  ops.SetPixelShader(host, 0x00000003);
  EXPECT_EQ(d3d8_BindCombinerShader(), 1);
  // With the handle and the states unchanged, the second bind builds nothing.
  EXPECT_EQ(d3d8_BindCombinerShader(), 1);
  EXPECT_EQ(g_fake.builds, 1);
  CombinerProgram expected;
  // Builds the record from the same states by the direct call, so the hash of the bound program
  // can be compared with it.
  d3d8_BuildDeviceCombinerProgram(3, d3d8_GetRenderStates(), &expected);
  EXPECT_EQ(expected.stageCount, 3u);
  EXPECT_EQ(expected.textureModes[1], 2u);
  EXPECT_EQ(d3d8_CombinerProgramHash(), d3d8_HashCombinerProgram(expected));
  // State 210 holds the colour inputs of stage 0, so the record changes and needs another shader.
  ops.SetRenderState(host, 210, 0x01040000);
  EXPECT_EQ(d3d8_BindCombinerShader(), 1);
  EXPECT_EQ(g_fake.builds, 2);
  // A program set by the GPU emulation replaces the device path until the handle is set.
  EXPECT_EQ(Bind(Numbered(9)), 1);
  EXPECT_EQ(d3d8_CombinerProgramHash(), d3d8_HashCombinerProgram(Numbered(9)));
  // The handle has the value it had before; setting it is what brings the device path back.
  ops.SetPixelShader(host, 0x00000003);
  EXPECT_EQ(d3d8_BindCombinerShader(), 1);
  // The third build was that of program 9. The device's program was still in the cache.
  EXPECT_EQ(g_fake.builds, 3);
  ops.SetRenderState(host, 210, 0);
  ops.SetRenderState(host, 251, 0);
}

// ---- start-up, warm-up and the disk cache ----

int g_warmed = 0;
void WarmTwo() {
  CombinerProgram a = d3dtest::FinalConstant(0), b = OneStage();
  // Counts the shaders obtained, so a result of 2 means that both lookups worked.
  g_warmed = (d3d8_GetCombinerShader(a) != nullptr) + (d3d8_GetCombinerShader(b) != nullptr);
}

TEST(CombinerStart, ReadyCallbackWarmsTheCacheAtDeviceCreation) {
  kvtest::TempFolder cache;
  SetEnvironmentVariableA("LOCALAPPDATA", kvtest::Utf8(cache.Path()).c_str());
  // The callback must be set before the device is made, since it runs during the creation.
  d3d8_SetCombinerReadyCallback(WarmTwo);
  g_warmed = 0;
  {
    d3dtest::Device device(4, 4);
    ASSERT_EQ(device.Result(), S_OK);
    // Removed at once, so that devices of later tests do not warm the cache.
    d3d8_SetCombinerReadyCallback(nullptr);
    EXPECT_EQ(g_warmed, 2);
    EXPECT_EQ(d3d8_CombinerStats().cachedShaders, 2u);
    g_builds = BuildLog{};
    // Installed after the warm-up, so the count shows only builds made by the bind below.
    d3d8_SetCombinerShaderBuilder(CountingBuilder);
    CombinerProgram b = OneStage();
    // Different constants with the same identity must find the warmed shader.
    b.factor0[0] = 0x12345678;
    d3d8_SetCombinerProgram(&b);
    EXPECT_EQ(d3d8_BindCombinerShader(), 1);
    EXPECT_EQ(g_builds.builds, 0);
    d3d8_SetCombinerProgram(nullptr);
    d3d8_SetCombinerShaderBuilder(nullptr);
  }
  // The device's teardown emptied the cache.
  EXPECT_EQ(d3d8_CombinerStats().cachedShaders, 0u);
  SetEnvironmentVariableA("LOCALAPPDATA", nullptr);
}

KV_CHILD_CASE(CombinerBuildOnce) {
  d3dtest::Device device(4, 4);
  if (device.Result() != S_OK) return 2;
  // Calls the builder directly, past the cache in memory, so that the shader comes from the disk
  // cache or the compiler.
  ID3D11PixelShader* shader = d3d8_BuildCombinerShader(OneStage());
  if (shader == nullptr) return 3;
  shader->Release();
  return 0;
}

TEST(CombinerDiskCache, SecondProcessHitsAndARefusedFileIsCompiledAgain) {
  kvtest::TempFolder local;
  const std::vector<kvtest::EnvChange> env = {{"LOCALAPPDATA", kvtest::Utf8(local.Path())}};
  char hash[64];
  // The parenthesis is left open: the hit line closes it right after the hash, while the rest of
  // the compile line is not checked.
  std::snprintf(hash, sizeof hash, "(hash 0x%08X", d3d8_HashCombinerProgram(OneStage()));
  kvtest::ChildResult first = kvtest::RunChild("CombinerBuildOnce", env);
  ASSERT_EQ(first.exitCode, 0u) << first.standardError;
  EXPECT_THAT(Plain(first.standardError),
              HasSubstr(std::string("NV2A combiners: Compiling shader ") + hash));
  // The second process has the same folder and finds the file that the first one stored.
  kvtest::ChildResult second = kvtest::RunChild("CombinerBuildOnce", env);
  ASSERT_EQ(second.exitCode, 0u) << second.standardError;
  EXPECT_THAT(Plain(second.standardError),
              HasSubstr(std::string("NV2A combiners: Disk cache hit ") + hash + ")\n"));
  EXPECT_THAT(Plain(second.standardError), Not(HasSubstr("Compiling shader")));

  // A file whose bytes the device refuses is deleted and the shader compiled anew.
  std::string text = d3dtest::Hlsl(OneStage());
  // The key is made from the generated text and the profile, and also gives the file its name.
  uint64_t key = d3d8_ShaderCacheKey(text.data(), text.size(), "ps_5_0");
  char name[96];
  std::snprintf(name, sizeof name, "KestrionVelko\\shader-cache-v1\\ps-%016llX.bin",
                static_cast<unsigned long long>(key));
  // The file passes its own check: only the device can refuse it.
  std::string header(32, '\0');
  const uint32_t magic = 0x4B564353, version = 2;
  // The length and the hash must match the eight bytes that follow, or the file would be turned
  // down before the device sees it.
  const uint64_t length = 8, check = d3d8_ShaderCacheBlobHash("notDXBC!", 8);
  std::memcpy(&header[0], &magic, 4);
  std::memcpy(&header[4], &version, 4);
  std::memcpy(&header[8], &key, 8);
  std::memcpy(&header[16], &length, 8);
  std::memcpy(&header[24], &check, 8);
  ASSERT_TRUE(local.WriteFile(kvtest::Wide(name), header + "notDXBC!"));
  kvtest::ChildResult refused = kvtest::RunChild("CombinerBuildOnce", env);
  ASSERT_EQ(refused.exitCode, 0u) << refused.standardError;
  EXPECT_THAT(Plain(refused.standardError), HasSubstr("Compiling shader"));
  EXPECT_THAT(Plain(refused.standardError), Not(HasSubstr("Disk cache hit")));
  std::optional<std::string> stored = local.ReadFile(kvtest::Wide(name));
  ASSERT_TRUE(stored.has_value());
  // Long enough for the header and the four letters checked next.
  ASSERT_GT(stored->size(), 36u);
  // The file was replaced by real bytecode, which starts with these letters right after the
  // header.
  EXPECT_EQ(stored->substr(32, 4), "DXBC");
}

KV_CHILD_CASE(CombinerTraces) {
  d3dtest::Device device(4, 4);
  if (device.Result() != S_OK) return 2;
  // The first build compiles and stores, the second loads from disk. They give the timing lines
  // with cache=0 and cache=1.
  for (int build = 0; build < 2; ++build) {
    ID3D11PixelShader* shader = d3d8_BuildCombinerShader(OneStage());
    if (shader == nullptr) return 3;
    shader->Release();
  }
  CombinerProgram p = OneStage();
  d3d8_SetCombinerProgram(&p);
  // The first bind fetches the shader (a disk-cache load that can take hundreds of milliseconds
  // on a loaded machine) and only then opens the report interval, so the interval is timed from
  // its return: otherwise the loop could end before a whole second of binds had been reported.
  if (d3d8_BindCombinerShader() != 1) return 4;
  uint64_t start = GetTickCount64();
  // 1200 ms of identical binds pass the one second after which a report is due.
  while (GetTickCount64() - start < 1200) {
    if (d3d8_BindCombinerShader() != 1) return 4;
    Sleep(20);
  }
  return 0;
}

TEST(CombinerBinding, TimingTextAndConstantBufferTraces) {
  kvtest::TempFolder local;
  char hash[16];
  // The hash is given to the child as the value of the text trace, which selects the program whose
  // text is printed.
  std::snprintf(hash, sizeof hash, "%08X", d3d8_HashCombinerProgram(OneStage()));
  kvtest::ChildResult r =
      kvtest::RunChild("CombinerTraces", {{"LOCALAPPDATA", kvtest::Utf8(local.Path())},
                                          {"KESTRION_TRACE_SHADER_TIMING", "1"},
                                          {"KESTRION_TRACE_COMBINER_HLSL_HASH", hash},
                                          {"KESTRION_TRACE_D3D_DRAW_PERF", "1"}});
  ASSERT_EQ(r.exitCode, 0u) << r.standardError;
  std::string err = Plain(r.standardError);
  EXPECT_THAT(err, HasSubstr(std::string("--- Generated combiner HLSL hash=") + hash +
                             " ---\n\ncbuffer CombinerCB"));
  EXPECT_THAT(err, HasSubstr("}\n--- End combiner HLSL ---\n"));
  EXPECT_THAT(err, HasSubstr(std::string("[SHADER-TIMING] kind=ps hash=") + hash +
                             " cache=0 generate_ms="));
  EXPECT_THAT(err, HasSubstr("compile_store_create_ms="));
  EXPECT_THAT(err, HasSubstr(std::string("[SHADER-TIMING] kind=ps hash=") + hash +
                             " cache=1 generate_ms="));
  // The binds after the first change nothing and are counted as skips, so the report shows a
  // single upload.
  EXPECT_THAT(err,
              ::testing::ContainsRegex("\\[D3D-COMBINER-CB\\] prepares=\\d+ uploads=1 skips=\\d+ "
                                       "map_failures=0 interval_ms=\\d+"));
  // Without the switches none of it is printed.
  kvtest::ChildResult quiet =
      kvtest::RunChild("CombinerTraces", {{"LOCALAPPDATA", kvtest::Utf8(local.Path())}});
  ASSERT_EQ(quiet.exitCode, 0u);
  EXPECT_THAT(quiet.standardError, Not(HasSubstr("SHADER-TIMING")));
  EXPECT_THAT(quiet.standardError, Not(HasSubstr("Generated combiner HLSL")));
  EXPECT_THAT(quiet.standardError, Not(HasSubstr("D3D-COMBINER-CB")));
}

}  // namespace

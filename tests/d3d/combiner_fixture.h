// Register-combiner records for the tests and benches: a small builder of stage and final
// inputs, and a 4 x 4 device that draws pretransformed vertices (position, diffuse, specular,
// one coordinate set) with a vertex shader whose outputs are the generated shaders' PS_IN.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/d3d/d3d.h"

namespace d3dtest {

inline CombinerInput In(uint32_t reg, uint32_t alpha = 0, uint32_t mapping = 0) {
  return {reg, alpha, mapping};
}
// Reads as 1: the zero register inverted.
inline CombinerInput One() {
  return In(0, 0, 1);
}

// A program with no stage whose final combiner outputs D = fc0 (colour and alpha).
inline CombinerProgram FinalConstant(uint32_t fc0) {
  CombinerProgram p{};
  p.finalInputs[3] = In(1);
  p.finalInputs[6] = In(1, 1);
  p.finalFactor0 = fc0;
  p.inputStages[0] = -1;
  return p;
}

// Every feature at once on eight stages: four texture stages that sample (keyed and
// alpha-killed), dot products, muxes, blue-to-alpha, flare snapping and plane depth with
// polygon offset. Its text is the largest a record can produce.
inline CombinerProgram LargestProgram() {
  CombinerProgram p{};
  p.stageCount = 8;
  for (int s = 0; s < 8; ++s) {
    CombinerStage& st = p.stages[s];
    for (int n = 0; n < 4; ++n) {
      st.colour[n] = In(8 + ((s + n) % 6), n & 1, 1 + (n + s) % 5);
      st.alpha[n] = In(4 + ((s + n) % 6), (n + 1) & 1, 2 + (n + s) % 5);
    }
    st.colourOutput = {12, 13, 8 + static_cast<uint32_t>(s % 4), 1, 1, 1, 1, 1, 7};
    st.alphaOutput = {13, 12, 9, 0, 0, 1, 0, 0, 5};
  }
  for (int i = 0; i < 7; ++i) p.finalInputs[i] = In(8 + i % 6, i & 1, 1);
  p.textureModes[0] = 1;
  p.textureModes[1] = 3;
  p.textureModes[2] = 2;
  p.textureModes[3] = 1;
  p.inputStages[0] = -1;
  p.controlFlags = 0x111;
  p.finalClamp = p.finalInvertV1 = p.finalInvertR0 = 1;
  p.polygonOffset = 1;
  p.passFlags = 3;
  p.depthMode = 2;
  return p;
}

// The generated text of a record (empty when it does not fit the builds' buffer).
inline std::string Hlsl(const CombinerProgram& p) {
  std::vector<char> text(kD3d8CombinerHlslBytes);
  int n = d3d8_GenerateCombinerHlsl(p, text.data(), text.size());
  return n < 0 ? std::string() : std::string(text.data(), static_cast<size_t>(n));
}

// The vertex the combiner draws use: FVF 0x1C4 (pretransformed, diffuse, specular, one set).
struct CombinerVertex {
  float x, y, z, rhw;
  uint32_t diffuse, specular;  // 0xAARRGGBB
  float u, v;
};
constexpr uint32_t kCombinerFvf = 0x1C4;

// The vertex side of the draws: pretransformed positions on a 4 x 4 target, colours reordered
// from the packed BGRA bytes, coordinates with w = 1, fog 1.
constexpr char kCombinerVertexShader[] = R"(
struct VS_IN { float4 pos : POSITION; float4 diffuse : COLOR0; float4 specular : COLOR1; float2 uv : TEXCOORD0; };
struct PS_IN {
    float4 pos : SV_POSITION; float4 color0 : COLOR0; float4 color1 : COLOR1;
    float4 tc0 : TEXCOORD0; float4 tc1 : TEXCOORD1; float4 tc2 : TEXCOORD2; float4 tc3 : TEXCOORD3;
    float fog : FOG;
};
PS_IN main(VS_IN v) {
    PS_IN o;
    o.pos = float4(v.pos.x / 4.0 * 2.0 - 1.0, 1.0 - v.pos.y / 4.0 * 2.0, v.pos.z, 1.0);
    o.color0 = v.diffuse.bgra;
    o.color1 = v.specular.bgra;
    o.tc0 = float4(v.uv, 0.0, 1.0);
    o.tc1 = o.tc0; o.tc2 = o.tc0; o.tc3 = o.tc0;
    o.fog = 1.0;
    return o;
}
)";

}  // namespace d3dtest

// The ps_5_0 text of a register-combiner program: texture-shader stages, the general combiner
// stages, the final combiner and the alpha test, in the order the NV2A runs them. Everything
// that varies per draw but not per shader is read from CombinerCB, so the text depends only on
// the identity words of the record.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "runtime/d3d/d3d.h"

namespace {

// Bounded appends: once a piece does not fit (with the terminating zero), the whole text fails.
class Text {
 public:
  // From here on the buffer stays zero-terminated at length_ for as long as no append has failed.
  // A null or empty buffer fails at once and is not written to.
  Text(char* buffer, size_t size) : buffer_(buffer), size_(size) {
    if (size_ == 0 || buffer_ == nullptr)
      failed_ = true;
    else
      buffer_[0] = 0;
  }
#if defined(__GNUC__)
  // The format string is argument 2 because the implicit this pointer counts as argument 1.
  __attribute__((format(printf, 2, 3)))
#endif
  void
  Line(const char* format, ...) {
    // After one failure later lines are dropped, so callers can append freely and check once,
    // through Result.
    if (failed_) return;
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(buffer_ + length_, size_ - length_, format, args);
    va_end(args);
    // A line needs its n characters plus a newline and a zero. With 10 bytes left, n = 8 just
    // fits, while n = 9 fails.
    if (n < 0 || static_cast<size_t>(n) + 1 >= size_ - length_) {
      failed_ = true;
      return;
    }
    length_ += static_cast<size_t>(n);
    buffer_[length_++] = '\n';
    buffer_[length_] = 0;
  }
  // The length leaves out the terminating zero. After a failure the buffer may hold part of a
  // program, so its contents must not be used when this is -1.
  int Result() const {
    return failed_ ? -1 : static_cast<int>(length_);
  }

 private:
  char* buffer_;
  size_t size_;
  size_t length_ = 0;
  bool failed_ = false;
};

// Chooses the set of names an operand reads: the copies taken at the start of a general stage, or
// the live registers and the final constants.
enum class Site { kStage, kFinal };

// Turns a 4-bit register code into an HLSL variable. General stages read v0 to r1 through their
// stage_ copies, so they do not see their own writes. Codes 14 and 15 name variables that
// FinalCombiner declares.
const char* RegisterName(uint32_t reg, Site site) {
  static const char* const kStage[16] = {
      "r_zero",   "r_c0",     "r_c1",     "r_fog",    "stage_v0", "stage_v1", "r_zero",    "r_zero",
      "stage_t0", "stage_t1", "stage_t2", "stage_t3", "stage_r0", "stage_r1", "r_v1r0sum", "r_ef"};
  static const char* const kFinal[16] = {"r_zero", "fc0",    "fc1",       "r_fog", "r_v0", "r_v1",
                                         "r_zero", "r_zero", "r_t0",      "r_t1",  "r_t2", "r_t3",
                                         "r_r0",   "r_r1",   "r_v1r0sum", "r_ef"};
  return (site == Site::kStage ? kStage : kFinal)[reg & 0xF];
}

// Destination 0 writes nothing (null).
const char* DestinationName(uint32_t reg) {
  // Results go to the live r_ registers and not to the stage_ copies, so they become visible to
  // the next stage.
  static const char* const kNames[16] = {nullptr,  "r_c0",   "r_c1",      "r_fog", "r_v0", "r_v1",
                                         "r_zero", "r_zero", "r_t0",      "r_t1",  "r_t2", "r_t3",
                                         "r_r0",   "r_r1",   "r_v1r0sum", "r_ef"};
  return kNames[reg & 0xF];
}

// One operand: the register, its channel, wrapped by the input mapping.
struct Operand {
  // Held by value so that several Input calls can serve as arguments of one Line call without
  // sharing a buffer.
  char text[96];
};
Operand Input(const CombinerInput& in, Site site, bool alphaOperand) {
  // Indexed by the 3-bit input mapping. For an input of 0.75, mapping 1 gives 0.25, mapping 2
  // gives 0.5, mapping 4 gives 0.25 and mapping 7 gives -0.75. Mapping 1 on the zero register is a
  // way to get the constant 1.
  static const char* const kMappings[8] = {"max(%s, 0.0)",
                                           "(1.0 - clamp(%s, 0.0, 1.0))",
                                           "(2.0 * max(%s, 0.0) - 1.0)",
                                           "(1.0 - 2.0 * max(%s, 0.0))",
                                           "(max(%s, 0.0) - 0.5)",
                                           "(0.5 - max(%s, 0.0))",
                                           "%s",
                                           "(-%s)"};
  char named[40];
  // An alpha operand reads alpha or, failing that, blue; a colour operand reads alpha spread over
  // three channels or plain rgb. Register 8 with the alpha flag becomes stage_t0.aaa in a colour
  // operand of a general stage.
  const char* channel = alphaOperand ? (in.alpha ? ".a" : ".b") : (in.alpha ? ".aaa" : ".rgb");
  std::snprintf(named, sizeof named, "%s%s", RegisterName(in.reg, site), channel);
  Operand out;
  std::snprintf(out.text, sizeof out.text, kMappings[in.mapping & 7], named);
  return out;
}

// The 3-bit output mapping of the hardware: bit 0 biases by -0.5, bits 1-2 then scale by 1, 2,
// 4 or 0.5.
struct Scale {
  const char* prefix;
  const char* suffix;
};
// Write puts the value between prefix and suffix: entry 3 around ab_rgb gives ((ab_rgb - 0.5) *
// 2.0).
constexpr Scale kScales[8] = {
    {"", ""},         {"(", " - 0.5)"},         {"(", " * 2.0)"}, {"((", " - 0.5) * 2.0)"},
    {"(", " * 4.0)"}, {"((", " - 0.5) * 4.0)"}, {"(", " * 0.5)"}, {"((", " - 0.5) * 0.5)"},
};

// Modes 0, 4 and 17 fill r_t without reading a texture, so the channel swap, the alpha kill and
// the colour key are left out for them.
bool SamplesTexture(uint32_t mode) {
  return mode != 0 && mode != 4 && mode != 17;
}

// Emits the resources, the constant buffer and the input struct. Texture and sampler slots equal
// the stage number, so the caller has to bind stage j at slot j.
void Declarations(Text& t, const CombinerProgram& p) {
  for (int j = 0; j < 4; ++j) {
    uint32_t mode = p.textureModes[j];
    if (mode == 0 || mode == 4) continue;
    const char* kind = mode == 3 ? "TextureCube " : mode == 2 ? "Texture3D   " : "Texture2D   ";
    t.Line("%s tex%d : register(t%d);", kind, j, j);
    t.Line("SamplerState samp%d : register(s%d);", j, j);
  }
  t.Line("%s", "");
  // This layout must match the bytes the program uploads. Constants are packed in 16-byte rows:
  // the 23 float4 values up to tex_scale fill 368 bytes, alpha_ref starts at 368 and
  // alpha_kill_mask at 384.
  t.Line("cbuffer CombinerCB : register(b0) {");
  t.Line("    float4 c0[8];");
  t.Line("    float4 c1[8];");
  t.Line("    float4 fc0;");
  t.Line("    float4 fc1;");
  t.Line("    float4 fog_color;");
  t.Line("    float4 tex_scale[4];");
  t.Line("    float  alpha_ref;");
  t.Line("    uint   alpha_func;");
  t.Line("    uint   alpha_test_enable;");
  t.Line("    uint   fog_enable;");
  t.Line("    uint   alpha_kill_mask;");
  // The padding completes the row begun by alpha_kill_mask, so color_key_mode_bits starts at byte
  // 400. The next padding does the same and puts color_key at 416.
  t.Line("    uint3  _alpha_kill_pad;");
  t.Line("    uint   color_key_mode_bits;");
  t.Line("    uint3  _color_key_pad;");
  t.Line("    uint4  color_key;");
  t.Line("    uint4  color_key_mask;");
  t.Line("    float4 flare_grid_ratio;");
  t.Line("    float4 polygon_offset;");
  t.Line("};");
  t.Line("%s", "");
  t.Line("struct PS_IN {");
  t.Line("    float4 pos : SV_POSITION;");
  t.Line("    float4 color0 : COLOR0;");
  t.Line("    float4 color1 : COLOR1;");
  for (int k = 0; k < 4; ++k) t.Line("    float4 tc%d : TEXCOORD%d;", k, k);
  t.Line("    float fog : FOG;");
  // These inputs must agree with what the preceding shader stage outputs for the same depth mode.
  // Mode 2 passes three whole vertices without interpolation; other non-zero modes pass one
  // interpolated pair.
  if (p.depthMode != 0) {
    t.Line("    float size : PSIZE;");
    t.Line("    float4 back0 : TEXCOORD4;");
    t.Line("    float4 back1 : TEXCOORD5;");
    if (p.depthMode == 2) {
      for (int k = 0; k < 3; ++k) t.Line("    nointerpolation float4 p%d : TEXCOORD%d;", k, 6 + k);
    } else {
      t.Line("    float4 guestDepth : TEXCOORD6;");
    }
  }
  t.Line("};");
  t.Line("%s", "");
}

// Opens main and, where needed, computes depth in the shader. The plain signature is kept when
// there is neither an offset nor a depth mode, because writing SV_Depth keeps the GPU from using
// its early depth test.
void EntryAndDepth(Text& t, const CombinerProgram& p) {
  if (p.polygonOffset == 0 && p.depthMode == 0) {
    t.Line("float4 main(PS_IN input) : SV_TARGET {");
    return;
  }
  t.Line("float4 main(PS_IN input, out float depth : SV_Depth) : SV_TARGET {");
  if (p.depthMode == 2) {
    // Rebuilds depth from the triangle's corners with barycentric weights. With corners (0,0),
    // (10,0) and (0,10) and a pixel at (2,3), the determinant is 100, b1 is 0.2 and b2 is 0.3.
    t.Line("    float2 e1 = input.p1.xy - input.p0.xy, e2 = input.p2.xy - input.p0.xy;");
    t.Line("    float2 d = input.pos.xy - input.p0.xy;");
    t.Line("    precise float determinant = e1.x * e2.y - e1.y * e2.x;");
    // A triangle without area gets zero weights, which leaves the depth of corner p0 instead of a
    // division by zero.
    t.Line("    float invdet = determinant != 0.0 ? 1.0 / determinant : 0.0;");
    t.Line("    precise float b1 = (d.x * e2.y - d.y * e2.x) * invdet;");
    t.Line("    precise float b2 = (e1.x * d.y - e1.y * d.x) * invdet;");
    t.Line(
        "    precise float triangle_dz = b1 * (input.p1.z - input.p0.z) + b2 * (input.p2.z - "
        "input.p0.z);");
    // The corners hold z as a distance from 1 before the division: z = -50 with w = 100 gives a
    // depth of 0.5. The divisor is taken from p0 alone.
    t.Line("    float z = 1.0 + (input.p0.z + triangle_dz) / input.p0.w;");
  } else if (p.depthMode != 0) {
    t.Line("    float z = %s;", "1.0 + input.guestDepth.x / input.guestDepth.y");
    // A quotient that is not finite or lies outside 0 to 1 is replaced by the rasterised depth.
    t.Line("    if (!isfinite(z) || z < 0.0 || z > 1.0) z = input.pos.z;");
  } else {
    t.Line("    float z = %s;", "input.pos.z");
  }
  if (p.polygonOffset != 0) {
    // Slope is the change of z per pixel in x and y, scaled by zw, and the larger of the two is
    // used. With x = 0.001, y = 2 and scaled slopes of 0.003 and 0.001, depth grows by 0.007.
    t.Line("    float2 dz = abs(float2(ddx(z), ddy(z))) * polygon_offset.zw;");
    t.Line("    depth = saturate(z + polygon_offset.x + polygon_offset.y * max(dz.x, dz.y));");
  } else {
    t.Line("    depth = saturate(z);");
  }
}

// Turns the colour of stage src into a vector and emits its dot product with the coordinates of
// stage k. r_t of stage src must already be declared, so src has to be an earlier stage.
void DotMap(Text& t, int k, int src, uint32_t mapping) {
  switch (mapping) {
    case 1:
      // Bytes are centred on 128: 128 gives 0, 255 gives 1 and 0 gives about -1.008.
      t.Line("    float3 dotmap%d = (r_t%d.rgb * 255.0 - 128.0) / 127.0;", k, src);
      break;
    case 2:
      t.Line("    float3 dotmap%d_raw = r_t%d.rgb * 255.0;", k, src);
      // Reads the byte as signed with a half-step shift: 127 gives 1, 128 gives -1, and 0 and 255
      // give about +0.004 and -0.004. The step picks the negative branch from 128 up.
      t.Line(
          "    float3 dotmap%d = lerp((dotmap%d_raw + 0.5) / 127.5, (dotmap%d_raw - 255.5) / "
          "127.5, step(128.0, dotmap%d_raw));",
          k, k, k, k);
      break;
    case 3:
      t.Line("    float3 dotmap%d_raw = r_t%d.rgb * 255.0;", k, src);
      // Reads the byte as two's complement over 127: 0 gives 0, 127 gives 1, 255 gives about
      // -0.008 and 128 about -1.008.
      t.Line(
          "    float3 dotmap%d = lerp(dotmap%d_raw / 127.0, (dotmap%d_raw - 256.0) / 127.0, "
          "step(128.0, dotmap%d_raw));",
          k, k, k, k);
      break;
    case 4:
      t.Line("    float4 dotmap%d_raw = floor(saturate(r_t%d) * 255.0);", k, src);
      // Joins the channels into two 16-bit numbers, alpha over red and green over blue, and sets
      // the third component to 1. Alpha 128 with red 0 is 32768 / 65535, about 0.5.
      t.Line(
          "    float3 dotmap%d = float3((dotmap%d_raw.a * 256.0 + dotmap%d_raw.r) / 65535.0, "
          "(dotmap%d_raw.g * 256.0 + dotmap%d_raw.b) / 65535.0, 1.0);",
          k, k, k, k, k);
      break;
    default:
      t.Line("    float3 dotmap%d = r_t%d.rgb;", k, src);
      break;
  }
  // The result keeps the stage number in its name because a following stage may read it as dot k -
  // 1.
  t.Line("    float dot%d = dot(input.tc%d.xyz, dotmap%d);", k, k, k);
}

// Emits the code that declares r_t for stage k. Each mode declares it, so later code can name all
// four registers. Stages must be emitted in ascending order, since some modes read the colour or
// dot product of an earlier one.
void TextureStage(Text& t, const CombinerProgram& p, int k) {
  uint32_t mode = p.textureModes[k];
  int src = p.inputStages[k];
  switch (mode) {
    case 0:
      t.Line("    float4 r_t%d = float4(0, 0, 0, 1);", k);
      break;
    case 4:
      t.Line("    float4 r_t%d = input.tc%d;", k, k);
      break;
    case 15:
    case 16:
      // A dependent read: two channels of an earlier stage's colour serve as coordinates, green
      // and blue for mode 16, alpha and red for mode 15.
      t.Line("    float4 r_t%d = tex%d.Sample(samp%d, r_t%d.%s);", k, k, k, src,
             mode == 16 ? "gb" : "ar");
      break;
    case 9:
    case 17:
      DotMap(t, k, src, p.dotMappings[k]);
      // Mode 17 computes its dot product for a following stage and leaves its own register at
      // zero. Mode 9 samples with the previous stage's dot product as u and its own as v, so stage
      // k - 1 must have emitted one.
      if (mode == 17)
        t.Line("    float4 r_t%d = float4(0, 0, 0, 0);", k);
      else
        t.Line("    float4 r_t%d = tex%d.Sample(samp%d, float2(dot%d, dot%d) * tex_scale[%d].xy);",
               k, k, k, k - 1, k, k);
      break;
    case 1:
      // screenStage counts from 1, so 0 selects no stage. The chosen stage ignores its coordinates
      // and samples by pixel position: x = 10.5 on a texture 640 wide lands on the centre of texel
      // 10.
      if (p.screenStage == static_cast<uint32_t>(k) + 1) {
        t.Line("    uint screen_w%d, screen_h%d;", k, k);
        t.Line("    tex%d.GetDimensions(screen_w%d, screen_h%d);", k, k, k);
        t.Line(
            "    float4 r_t%d = tex%d.SampleLevel(samp%d, input.pos.xy / float2(screen_w%d, "
            "screen_h%d), 0);",
            k, k, k, k, k);
      } else if (k == 0 && (p.passFlags & 1)) {
        // Bilinear filtering done by hand, with coordinates in texels. A coordinate of 10.75
        // becomes 10.25, so the reads are at texel centres 10.5 and 11.5 and the second gets a
        // weight of 0.25. tex_scale converts texels to the sampler's range.
        t.Line(
            "    float2 guest_p = input.tc0.xy / (abs(input.tc0.w) > 1e-20 ? input.tc0.w : "
            "1.0) - 0.5;");
        t.Line("    float2 guest_b = floor(guest_p), guest_f = frac(guest_p);");
        t.Line(
            "    float4 grid00 = tex0.SampleLevel(samp0, (guest_b + float2(0.5, 0.5)) * "
            "tex_scale[0].xy, 0);");
        t.Line(
            "    float4 grid10 = tex0.SampleLevel(samp0, (guest_b + float2(1.5, 0.5)) * "
            "tex_scale[0].xy, 0);");
        t.Line(
            "    float4 grid01 = tex0.SampleLevel(samp0, (guest_b + float2(0.5, 1.5)) * "
            "tex_scale[0].xy, 0);");
        t.Line(
            "    float4 grid11 = tex0.SampleLevel(samp0, (guest_b + float2(1.5, 1.5)) * "
            "tex_scale[0].xy, 0);");
        t.Line(
            "    float4 r_t0 = lerp(lerp(grid00, grid10, guest_f.x), lerp(grid01, grid11, "
            "guest_f.x), guest_f.y);");
      } else {
        // Projective division, with w replaced by 1 when it is almost zero so that the result
        // stays finite. tex_scale then brings the coordinates into the sampler's range.
        t.Line(
            "    float4 r_t%d = tex%d.Sample(samp%d, (input.tc%d.xy / (abs(input.tc%d.w) > "
            "1e-20 ? input.tc%d.w : 1.0)) * tex_scale[%d].xy);",
            k, k, k, k, k, k, k);
      }
      break;
    case 3:
      // A cube map is looked up by direction, so length does not matter and neither w nor
      // tex_scale is applied.
      t.Line("    float4 r_t%d = tex%d.Sample(samp%d, input.tc%d.xyz);", k, k, k, k);
      break;
    case 2:
      t.Line(
          "    float4 r_t%d = tex%d.Sample(samp%d, input.tc%d.xyz / (abs(input.tc%d.w) > 1e-20 "
          "? input.tc%d.w : 1.0));",
          k, k, k, k, k, k);
      break;
    default:
      t.Line("    float4 r_t%d = tex%d.Sample(samp%d, input.tc%d.xy);", k, k, k, k);
      break;
  }
  // The red and blue swap is chosen per draw, through tex_scale.z. It comes straight after the
  // sample so that dependent stages and the combiners see the swapped colour.
  if (SamplesTexture(mode)) t.Line("    if (tex_scale[%d].z > 0.5) r_t%d = r_t%d.bgra;", k, k, k);
}

void KillAndKey(Text& t, int l) {
  // Bit l of the mask enables the kill, which needs an alpha of exactly 0.
  t.Line("    if ((alpha_kill_mask & (1u << %d)) != 0u && r_t%d.a == 0.0) discard;", l, l);
  // Each stage has two mode bits, so stage 2 reads bits 4 and 5. The sample is packed as ARGB
  // bytes, opaque red being 0xFFFF0000, and compared under the mask. On a match, mode 1 clears
  // alpha, mode 2 clears the whole colour and mode 3 drops the pixel. The braces let the local
  // names repeat for each stage.
  t.Line(
      "    { uint key_mode = (color_key_mode_bits >> %d) & 3u; uint4 key_c = "
      "(uint4)(saturate(r_t%d) * 255.0 + 0.5); uint sampled_key = (key_c.a << 24) | (key_c.r "
      "<< 16) | (key_c.g << 8) | key_c.b; if (key_mode != 0u && ((sampled_key & "
      "color_key_mask[%d]) == (color_key[%d] & color_key_mask[%d]))) { if (key_mode == 3u) "
      "discard; else if (key_mode == 1u) r_t%d.a = 0.0; else r_t%d = float4(0, 0, 0, 0); } }",
      2 * l, l, l, l, l, l, l);
}

// Emits an early return that shows one texture result in place of the combiner output. The
// variables are read while the text is made, so shaders generated earlier do not change. If
// several are set, the first return takes effect.
void DebugReturns(Text& t, const CombinerProgram& p) {
  if (std::getenv("KESTRION_DEBUG_T0") != nullptr) t.Line("    return r_t0;");
  if (std::getenv("KESTRION_DEBUG_T0_ALPHA") != nullptr)
    t.Line("    return float4(r_t0.aaa, 1.0);");
  if (std::getenv("KESTRION_DEBUG_T1") != nullptr) t.Line("    return r_t1;");
  if (std::getenv("KESTRION_DEBUG_T2_ALPHA") != nullptr)
    t.Line("    return float4(r_t2.aaa, 1.0);");
  if (std::getenv("KESTRION_DEBUG_T2_CORNER") != nullptr && p.textureModes[2] != 0)
    t.Line("    return float4(tex2.Sample(samp2, float2(1.0, 1.0)).aaa, 1.0);");
}

// The mux picks CD on the most significant bit of r0 alpha (flag bit 0) or on its least.
void Sum(Text& t, const CombinerProgram& p, bool mux, const char* type, const char* suffix) {
  // Without the mux the two products are added. With it, an r0 alpha of 128/255 or more selects CD
  // in the first form, while in the second an alpha of 1.0 becomes 255, which is odd, and selects
  // CD.
  if (!mux)
    t.Line("        %s sum_%s = ab_%s + cd_%s;", type, suffix, suffix, suffix);
  else if (p.controlFlags & 1)
    t.Line("        %s sum_%s = (r_r0.a >= 0.5) ? cd_%s : ab_%s;", type, suffix, suffix, suffix);
  else
    t.Line("        %s sum_%s = (((uint)(r_r0.a * 255.0) & 1u) != 0u) ? cd_%s : ab_%s;", type,
           suffix, suffix, suffix);
}

void Write(Text& t, uint32_t destination, const char* channel, const Scale& scale,
           const char* value) {
  // Bias and scale act before the clamp, so 0.8 with a scale of 2 ends as 1.0. A null name means
  // that the result is discarded and no line is emitted.
  if (const char* name = DestinationName(destination))
    t.Line("        %s.%s = clamp(%s%s%s, -1.0, 1.0);", name, channel, scale.prefix, value,
           scale.suffix);
}

// Emits one general stage as a colour half and an alpha half, each computing AB, CD and their sum
// or mux. The nested braces keep names such as ab_rgb local, so each stage can declare them again.
void GeneralStage(Text& t, const CombinerProgram& p, int i) {
  const CombinerStage& s = p.stages[i];
  t.Line("    /* ---- Stage %d ---- */", i);
  t.Line("    {");
  // Bit 4 of controlFlags gives each stage its own c0, and bit 8 its own c1; otherwise all stages
  // use entry 0. Reloading also drops what an earlier stage wrote to these registers.
  t.Line("    r_c0 = c0[%d];", (p.controlFlags & 0x10) ? i : 0);
  t.Line("    r_c1 = c1[%d];", (p.controlFlags & 0x100) ? i : 0);
  // Copies the registers before anything is written, so the alpha half still reads the values from
  // before the colour half's writes. Without the copies the result would depend on the order of
  // the emitted lines.
  for (const char* r : {"v0", "v1", "t0", "t1", "t2", "t3", "r0", "r1"})
    t.Line("        float4 stage_%s = r_%s;", r, r);

  const CombinerOutput& co = s.colourOutput;
  const Scale& cs = kScales[co.scale & 7];
  t.Line("    {");
  static const char* const kNames[4] = {"a", "b", "c", "d"};
  for (int n = 0; n < 4; ++n) {
    t.Line("        float3 %s_rgb = %s;", kNames[n], Input(s.colour[n], Site::kStage, false).text);
    // A product is emitted as soon as its second operand is declared: AB after b, CD after d.
    if (n == 1 || n == 3) {
      const char* pair = n == 1 ? "ab" : "cd";
      const char* x = kNames[n - 1];
      const char* y = kNames[n];
      // The dot product is repeated in all three channels so that it can be written, scaled and
      // summed like an ordinary colour.
      if (n == 1 ? co.abDot : co.cdDot)
        t.Line(
            "        float3 %s_rgb = float3(dot(%s_rgb, %s_rgb), dot(%s_rgb, %s_rgb), "
            "dot(%s_rgb, %s_rgb));",
            pair, x, y, x, y, x, y);
      else
        t.Line("        float3 %s_rgb = %s_rgb * %s_rgb;", pair, x, y);
    }
  }
  // The sum is formed before the writes below, because the mux reads r_r0 and a write may replace
  // it. When outputs share a destination, the last one emitted wins: AB, then CD, then the sum.
  Sum(t, p, co.mux != 0, "float3", "rgb");
  Write(t, co.abDestination, "rgb", cs, "ab_rgb");
  // Copies blue into the destination's alpha. The alpha half comes later, so its own write to the
  // same register replaces this value.
  if (co.abBlueToAlpha) Write(t, co.abDestination, "a", cs, "ab_rgb.b");
  Write(t, co.cdDestination, "rgb", cs, "cd_rgb");
  if (co.cdBlueToAlpha) Write(t, co.cdDestination, "a", cs, "cd_rgb.b");
  Write(t, co.sumDestination, "rgb", cs, "sum_rgb");
  t.Line("    }");

  const CombinerOutput& ao = s.alphaOutput;
  const Scale& as = kScales[ao.scale & 7];
  t.Line("    {");
  for (int n = 0; n < 4; ++n) {
    t.Line("        float %s_a = %s;", kNames[n], Input(s.alpha[n], Site::kStage, true).text);
    if (n == 1) t.Line("        float ab_a = a_a * b_a;");
    if (n == 3) t.Line("        float cd_a = c_a * d_a;");
  }
  Sum(t, p, ao.mux != 0, "float", "a");
  Write(t, ao.abDestination, "a", as, "ab_a");
  Write(t, ao.cdDestination, "a", as, "cd_a");
  Write(t, ao.sumDestination, "a", as, "sum_a");
  t.Line("    }");
  t.Line("    }");
  t.Line("%s", "");
}

// Emits the final blend. The product of inputs 4 and 5 and the sum of v1 and r0 come first,
// because inputs 0 to 3 and the alpha input may name them as registers 15 and 14.
void FinalCombiner(Text& t, const CombinerProgram& p) {
  const CombinerInput* f = p.finalInputs;
  t.Line("    /* ---- Final Combiner ---- */");
  // Declared with zeros ahead of the block so that inputs 4 and 5 can themselves name these
  // registers and read zero.
  t.Line("    float4 r_ef = float4(0, 0, 0, 0);");
  t.Line("    float4 r_v1r0sum = float4(0, 0, 0, 0);");
  t.Line("    {");
  t.Line("        float4 e_val = float4(%s, %s);", Input(f[4], Site::kFinal, false).text,
         Input(f[4], Site::kFinal, true).text);
  t.Line("        float4 f_val = float4(%s, %s);", Input(f[5], Site::kFinal, false).text,
         Input(f[5], Site::kFinal, true).text);
  t.Line("        r_ef = e_val * f_val;");
  t.Line("    }");
  // The inverted forms apply per input before the addition. The sum can reach 2, so the optional
  // clamp below changes the result for bright inputs.
  t.Line("    r_v1r0sum = float4((%s + %s).rgb, 0.0);", p.finalInvertV1 ? "(1.0 - r_v1)" : "r_v1",
         p.finalInvertR0 ? "(1.0 - r_r0)" : "r_r0");
  if (p.finalClamp) t.Line("    r_v1r0sum = saturate(r_v1r0sum);");
  t.Line("%s", "");
  t.Line("    float4 result;");
  t.Line("    {");
  static const char* const kNames[4] = {"a", "b", "c", "d"};
  for (int n = 0; n < 4; ++n)
    t.Line("        float3 fc_%s = %s;", kNames[n], Input(f[n], Site::kFinal, false).text);
  // Input a blends between c and b, and d is added on top: a = 0.25, b = 1, c = 0.2 and d = 0.1
  // give 0.1 + 0.25 + 0.15 = 0.5.
  t.Line("        result.rgb = saturate(fc_d + fc_a * fc_b + (1.0 - fc_a) * fc_c);");
  t.Line("        result.a = %s;", Input(f[6], Site::kFinal, true).text);
  t.Line("    }");
  t.Line("%s", "");
}

// Emits all comparisons and lets the constant buffer choose one, so changing the alpha function
// needs no new shader. Function 1 rejects each pixel; 0 and values above 7 match no branch and let
// it pass.
void AlphaTest(Text& t) {
  static const char* const kCompare[8] = {nullptr, nullptr, "<", "==", "<=", ">", "!=", ">="};
  t.Line("    /* Alpha test */");
  t.Line("    if (alpha_test_enable) {");
  // Both sides are rounded to 8-bit integers, so equality behaves as it would on stored bytes and
  // does not hang on tiny float differences.
  t.Line("        int frag_alpha = (int)round(result.a * 255.0);");
  t.Line("        int alpha_ref_8 = (int)round(alpha_ref * 255.0);");
  t.Line("        bool alpha_pass = true;");
  t.Line("        if      (alpha_func == 1u) alpha_pass = false;");
  for (unsigned f = 2; f <= 7; ++f)
    t.Line("        else if (alpha_func == %uu) alpha_pass = frag_alpha %s alpha_ref_8;", f,
           kCompare[f]);
  t.Line("        if (!alpha_pass) discard;");
  t.Line("    }");
  t.Line("%s", "");
}

}  // namespace

// Builds the whole shader in the order in which its variables depend on each other. Returns the
// length of the text, or -1 when the buffer was too small, in which case nothing in it should be
// compiled.
int d3d8_GenerateCombinerHlsl(const CombinerProgram& p, char* buffer, size_t size) {
  Text t(buffer, size);
  Declarations(t, p);
  EntryAndDepth(t, p);
  if (p.passFlags & 2) {
    // Moves tc0 to the centre of a coarser grid cell by means of its screen derivatives. With a
    // ratio of 0.5, a pixel at 10.5 falls in cell 5, whose centre is 5.5 / 0.5 = 11, a shift of
    // 0.5. It has to precede the texture stages that read tc0.
    t.Line(
        "    float2 grid_delta = (floor(input.pos.xy * flare_grid_ratio.xy) + 0.5) / "
        "flare_grid_ratio.xy - input.pos.xy;");
    t.Line("    input.tc0 += ddx(input.tc0) * grid_delta.x + ddy(input.tc0) * grid_delta.y;");
  }
  t.Line("    /* Register file initialization */");
  t.Line("    float4 r_zero = float4(0, 0, 0, 0);");
  t.Line("    float4 r_c0   = c0[0];");
  t.Line("    float4 r_c1   = c1[0];");
  // The alpha of the fog register carries the fog factor; with fog off it is 1.
  t.Line("    float4 r_fog  = float4(fog_color.rgb, fog_enable ? saturate(input.fog) : 1.0);");
  t.Line("    float4 r_v0   = input.color0;");
  t.Line("    float4 r_v1   = input.color1;");
  for (int k = 0; k < 4; ++k) TextureStage(t, p, k);
  // Runs after all four texture stages, so dependent reads use the sampled colour as it was before
  // keying.
  for (int l = 0; l < 4; ++l)
    if (SamplesTexture(p.textureModes[l])) KillAndKey(t, l);
  DebugReturns(t, p);
  // r0 starts with the alpha of texture 0, taken after the colour key may have cleared it.
  t.Line("    float4 r_r0 = float4(0, 0, 0, r_t0.a);");
  t.Line("    float4 r_r1 = float4(0, 0, 0, 0);");
  t.Line("%s", "");
  // Capped at 8, the number of entries in the c0 and c1 arrays.
  uint32_t stages = p.stageCount < 8 ? p.stageCount : 8;
  for (uint32_t i = 0; i < stages; ++i) GeneralStage(t, p, static_cast<int>(i));
  FinalCombiner(t, p);
  AlphaTest(t);
  t.Line("    return result;");
  t.Line("}");
  return t.Result();
}

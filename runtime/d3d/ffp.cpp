// The fixed-function programs (transform, lighting and fog; four texture stages, specular, fog
// blend and alpha test), their constant buffers and per-FVF input layouts, the debug pixel
// shader, the scaled-lines and triangle-depth geometry passes, and the 4 x 4 matrix helpers.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "runtime/d3d/d3d.h"

namespace {

const char kVsFfp[] = R"(
cbuffer TransformCB : register(b0) {
  float4x4 WorldViewProj; float4x4 World; float4x4 WorldInvTranspose;
  float2 ScreenSize; uint Flags; float _pad0; float4 EyePos; float4 FogParams;
};
struct Light { float4 PosType; float4 DirRange; float4 Diffuse; float4 Ambient; float4 Specular;
               float4 Atten; float4 Spot; };
cbuffer LightingCB : register(b1) {
  float4 GlobalAmbient; float4 MatDiffuse; float4 MatAmbient; float4 MatSpecular;
  float4 MatEmissive; float MatPower; uint NumLights; float2 _lpad0; Light Lights[8];
};
struct VsIn {
  float4 pos : POSITION; float3 normal : NORMAL; float4 diffuse : COLOR0; float4 specular : COLOR1;
  float2 tc0 : TEXCOORD0; float2 tc1 : TEXCOORD1; float2 tc2 : TEXCOORD2; float2 tc3 : TEXCOORD3;
};
// Texture coordinates leave as (tc, 0, 1) in four components: the combiner programs read all
// four, and both pixel-shader families must see the same register layout (the fog value packs
// differently beside two-component coordinates).
struct VsOut {
  float4 pos : SV_Position; float4 diffuse : COLOR0; float4 specular : COLOR1;
  float4 tc0 : TEXCOORD0; float4 tc1 : TEXCOORD1; float4 tc2 : TEXCOORD2; float4 tc3 : TEXCOORD3;
  float fog : FOG;
};
VsOut main(VsIn v) {
  VsOut o;
  float4 inDiffuse = float4(1.0, 1.0, 1.0, 1.0);
  float4 inSpecular = float4(0.0, 0.0, 0.0, 0.0);
  if ((Flags & 2) != 0) inDiffuse = v.diffuse.bgra;
  if ((Flags & 4) != 0) inSpecular = v.specular.bgra;
  o.fog = 1.0;
  if ((Flags & 1) != 0) {
    float x = v.pos.x;
    float y = v.pos.y;
    if (abs(x + 0.5) <= 0.03125) x = 0.0;
    else if (abs(x - (ScreenSize.x - 0.5)) <= 0.03125) x = ScreenSize.x;
    if (abs(y + 0.5) <= 0.03125) y = 0.0;
    else if (abs(y - (ScreenSize.y - 0.5)) <= 0.03125) y = ScreenSize.y;
    o.pos = float4(x / ScreenSize.x * 2.0 - 1.0, 1.0 - y / ScreenSize.y * 2.0, v.pos.z, 1.0);
    o.diffuse = inDiffuse;
    o.specular = inSpecular;
  } else {
    float4 p = float4(v.pos.xyz, 1.0);
    o.pos = mul(p, WorldViewProj);
    float3 worldPos = mul(p, World).xyz;
    if ((Flags & 0x18) == 0x18) {
      float3 n = normalize(mul(v.normal, (float3x3)WorldInvTranspose));
      float3 view = normalize(EyePos.xyz - worldPos);
      float4 diffuse = MatEmissive + MatAmbient * GlobalAmbient;
      float4 specular = float4(0.0, 0.0, 0.0, 0.0);
      for (uint i = 0; i < 8; ++i) {
        if (i < NumLights) {
          Light l = Lights[i];
          float3 toLight;
          float atten = 1.0;
          float spot = 1.0;
          bool lit = true;
          if (l.PosType.w == 3.0) {
            toLight = -normalize(l.DirRange.xyz);
          } else {
            float3 d = l.PosType.xyz - worldPos;
            float dist = length(d);
            toLight = d / max(dist, 0.000001);
            if (dist > l.DirRange.w && l.DirRange.w > 0.0) lit = false;
            atten = 1.0 / (l.Atten.x + l.Atten.y * dist + l.Atten.z * dist * dist);
            if (l.PosType.w == 2.0) {
              float c = dot(-toLight, normalize(l.DirRange.xyz));
              spot = pow(saturate((c - l.Spot.y) / max(l.Spot.x - l.Spot.y, 0.0001)), l.Atten.w);
            }
          }
          if (lit) {
            float nl = dot(n, toLight);
            diffuse += atten * spot * (l.Ambient * MatAmbient + max(nl, 0.0) * l.Diffuse * MatDiffuse);
            if (nl > 0.0 && MatPower > 0.0) {
              float3 h = normalize(toLight + view);
              specular += atten * spot * pow(max(dot(n, h), 0.0), MatPower) * l.Specular * MatSpecular;
            }
          }
        }
      }
      o.diffuse = saturate(diffuse);
      o.diffuse.a = MatDiffuse.a;
      o.specular = saturate(specular);
    } else {
      o.diffuse = inDiffuse;
      o.specular = inSpecular;
    }
    if (FogParams.w != 0.0) {
      float d = length(EyePos.xyz - worldPos);
      if (FogParams.w == 3.0) o.fog = saturate((FogParams.y - d) / (FogParams.y - FogParams.x));
      float density = FogParams.z * d;
      float2 falloff = saturate(exp2(float2(-density, -density * density) * 1.4426950));
      if (FogParams.w == 1.0) o.fog = falloff.x;
      else if (FogParams.w == 2.0) o.fog = falloff.y;
    }
  }
  o.tc0 = float4(v.tc0, 0.0, 1.0); o.tc1 = float4(v.tc1, 0.0, 1.0);
  o.tc2 = float4(v.tc2, 0.0, 1.0); o.tc3 = float4(v.tc3, 0.0, 1.0);
  return o;
}
)";

// Each stage combines two arguments into `current`, which starts as the diffuse colour. A colour
// operation of 0 or 1 ends the chain for that stage and those after it, while an alpha operation
// of 0 or 1 only keeps the previous alpha. In an argument the low four bits select the source,
// 0x10 inverts it and 0x20 spreads its alpha. Op falls back to a plain product, which is how
// operation 4 works. Sampling happens before the loop because implicit gradients must not depend
// on branches. Specular is added before fog, so fog covers it too, and the alpha test comes last.
const char kPsFfp[] = R"(
cbuffer PixelCB : register(b0) {
  float4 TexFactor; float4 FogColor; uint AlphaRef; uint AlphaFunc; uint PSFlags; uint _pad0;
  uint4 StageColor[4]; uint4 StageAlpha[4];
};
Texture2D tex0 : register(t0); Texture2D tex1 : register(t1);
Texture2D tex2 : register(t2); Texture2D tex3 : register(t3);
SamplerState smp0 : register(s0); SamplerState smp1 : register(s1);
SamplerState smp2 : register(s2); SamplerState smp3 : register(s3);
struct PsIn {
  float4 pos : SV_Position; float4 diffuse : COLOR0; float4 specular : COLOR1;
  float4 tc0 : TEXCOORD0; float4 tc1 : TEXCOORD1; float4 tc2 : TEXCOORD2; float4 tc3 : TEXCOORD3;
  float fog : FOG;
};
float4 Arg(uint a, float4 diffuse, float4 current, float4 texel, float4 specular) {
  uint sel = a & 15;
  float4 v = current;
  if (sel == 0) v = diffuse;
  else if (sel == 2) v = texel;
  else if (sel == 3) v = TexFactor;
  else if (sel == 4) v = specular;
  if ((a & 0x10) != 0) v = 1.0 - v;
  if ((a & 0x20) != 0) v = v.aaaa;
  return v;
}
float4 Op(uint op, float4 a1, float4 a2, float diffuseA, float texelA, float currentA) {
  float4 r = a1 * a2;
  if (op == 2) r = a1;
  else if (op == 3) r = a2;
  else if (op == 5) r = saturate(2.0 * a1 * a2);
  else if (op == 6) r = saturate(4.0 * a1 * a2);
  else if (op == 7) r = saturate(a1 + a2);
  else if (op == 8) r = saturate(a1 + a2 - 0.5);
  else if (op == 9) r = saturate((a1 + a2 - 0.5) * 2.0);
  else if (op == 10) r = saturate(a1 - a2);
  else if (op == 11) r = saturate(a1 + a2 - a1 * a2);
  else if (op == 12) r = lerp(a2, a1, diffuseA);
  else if (op == 13) r = lerp(a2, a1, texelA);
  else if (op == 14) r = lerp(a2, a1, TexFactor.a);
  else if (op == 15) r = lerp(a2, a1, currentA);
  return r;
}
float4 main(PsIn i) : SV_Target {
  float4 texels[4];
  texels[0] = tex0.Sample(smp0, i.tc0.xy);
  texels[1] = tex1.Sample(smp1, i.tc1.xy);
  texels[2] = tex2.Sample(smp2, i.tc2.xy);
  texels[3] = tex3.Sample(smp3, i.tc3.xy);
  float4 current = i.diffuse;
  bool running = true;
  for (uint s = 0; s < 4; ++s) {
    uint4 sc = StageColor[s];
    uint4 sa = StageAlpha[s];
    if (running && sc.x <= 1) running = false;
    if (running) {
      float4 t = texels[s];
      if (((PSFlags >> (3 + s)) & 1) != 0 && t.a == 0.0) discard;
      float4 c1 = Arg(sc.y, i.diffuse, current, t, i.specular);
      float4 c2 = Arg(sc.z, i.diffuse, current, t, i.specular);
      float3 rgb;
      if (sc.x == 24) rgb = saturate(4.0 * dot(c1.rgb - 0.5, c2.rgb - 0.5)).xxx;
      else rgb = Op(sc.x, c1, c2, i.diffuse.a, t.a, current.a).rgb;
      float alpha = current.a;
      if (sc.w > 1) {
        float a1 = Arg(sa.x, i.diffuse, current, t, i.specular).a;
        float a2 = Arg(sa.y, i.diffuse, current, t, i.specular).a;
        if (sc.w == 24) alpha = saturate(4.0 * (a1 - 0.5) * (a2 - 0.5));
        else alpha = Op(sc.w, a1.xxxx, a2.xxxx, i.diffuse.a, t.a, current.a).x;
      }
      current = float4(rgb, alpha);
    }
  }
  if ((PSFlags & 4) != 0) current.rgb = saturate(current.rgb + i.specular.rgb);
  if ((PSFlags & 2) != 0) current.rgb = lerp(FogColor.rgb, current.rgb, i.fog);
  if ((PSFlags & 1) != 0) {
    uint a = (uint)round(saturate(current.a) * 255.0);
    bool passed = true;
    if (AlphaFunc == 1) passed = false;
    else if (AlphaFunc == 2) passed = a < AlphaRef;
    else if (AlphaFunc == 3) passed = a == AlphaRef;
    else if (AlphaFunc == 4) passed = a <= AlphaRef;
    else if (AlphaFunc == 5) passed = a > AlphaRef;
    else if (AlphaFunc == 6) passed = a != AlphaRef;
    else if (AlphaFunc == 7) passed = a >= AlphaRef;
    if (!passed) discard;
  }
  return current;
}
)";

// Solid magenta. It reads no interpolants, textures or constants, so binding it needs nothing but
// the shader itself.
const char kPsDebug[] = "float4 main() : SV_Target { return float4(1,0,1,1); }";

const char kGsScaledLines[] = R"(
cbuffer LineConstants : register(b0) { float4 line_params; };
struct GsIn {
  float4 pos : SV_Position; float4 color0 : COLOR0; float4 color1 : COLOR1;
  float4 tc0 : TEXCOORD0; float4 tc1 : TEXCOORD1; float4 tc2 : TEXCOORD2; float4 tc3 : TEXCOORD3;
  float fog : FOG; float size : PSIZE; float4 back0 : TEXCOORD4; float4 back1 : TEXCOORD5;
  float4 guestDepth : TEXCOORD6;
};
GsIn Mix(GsIn a, GsIn b, float t) {
  GsIn o;
  o.pos = lerp(a.pos, b.pos, t); o.color0 = lerp(a.color0, b.color0, t);
  o.color1 = lerp(a.color1, b.color1, t); o.tc0 = lerp(a.tc0, b.tc0, t);
  o.tc1 = lerp(a.tc1, b.tc1, t); o.tc2 = lerp(a.tc2, b.tc2, t); o.tc3 = lerp(a.tc3, b.tc3, t);
  o.fog = lerp(a.fog, b.fog, t); o.size = lerp(a.size, b.size, t);
  o.back0 = lerp(a.back0, b.back0, t); o.back1 = lerp(a.back1, b.back1, t);
  o.guestDepth = lerp(a.guestDepth, b.guestDepth, t);
  return o;
}
[maxvertexcount(4)]
void main(line GsIn v[2], inout TriangleStream<GsIn> strip) {
  GsIn a = v[0];
  GsIn b = v[1];
  const float nearW = 0.00001;
  if (a.pos.w < nearW && b.pos.w < nearW) return;
  if (a.pos.w < nearW) a = Mix(a, b, (nearW - a.pos.w) / (b.pos.w - a.pos.w));
  else if (b.pos.w < nearW) b = Mix(b, a, (nearW - b.pos.w) / (a.pos.w - b.pos.w));
  float2 delta = (b.pos.xy / b.pos.w - a.pos.xy / a.pos.w) / line_params.xy;
  if (length(delta) < 0.001) return;
  float2 offset = normalize(float2(-delta.y, delta.x)) * line_params.xy * line_params.z;
  GsIn o = a; o.pos.xy = a.pos.xy - offset * a.pos.w; strip.Append(o);
  o = b; o.pos.xy = b.pos.xy - offset * b.pos.w; strip.Append(o);
  o = a; o.pos.xy = a.pos.xy + offset * a.pos.w; strip.Append(o);
  o = b; o.pos.xy = b.pos.xy + offset * b.pos.w; strip.Append(o);
}
)";

// Passes each triangle through unchanged but gives all three vertices the same three corner
// records, so a pixel shader can work from the whole triangle. A record holds the corner's
// position scaled and shifted into the host viewport, then guestDepth.xy divided by w. The records
// are declared nointerpolation, and as every vertex carries the same values it makes no difference
// which one the rasteriser takes them from. They start at TEXCOORD6, the semantic that guestDepth
// has on input.
const char kGsTriangleDepth[] = R"(
cbuffer G : register(b0) { float4 viewport; };
struct GsIn {
  float4 pos : SV_Position; float4 color0 : COLOR0; float4 color1 : COLOR1;
  float4 tc0 : TEXCOORD0; float4 tc1 : TEXCOORD1; float4 tc2 : TEXCOORD2; float4 tc3 : TEXCOORD3;
  float fog : FOG; float size : PSIZE; float4 back0 : TEXCOORD4; float4 back1 : TEXCOORD5;
  float4 guestDepth : TEXCOORD6;
};
struct GsOut {
  float4 pos : SV_Position; float4 color0 : COLOR0; float4 color1 : COLOR1;
  float4 tc0 : TEXCOORD0; float4 tc1 : TEXCOORD1; float4 tc2 : TEXCOORD2; float4 tc3 : TEXCOORD3;
  float fog : FOG; float size : PSIZE; float4 back0 : TEXCOORD4; float4 back1 : TEXCOORD5;
  nointerpolation float4 p0 : TEXCOORD6; nointerpolation float4 p1 : TEXCOORD7;
  nointerpolation float4 p2 : TEXCOORD8;
};
float4 Corner(GsIn v) {
  return float4(v.guestDepth.zw * viewport.xy + viewport.zw, v.guestDepth.xy / v.pos.w);
}
[maxvertexcount(3)]
void main(triangle GsIn v[3], inout TriangleStream<GsOut> stream) {
  float4 p0 = Corner(v[0]);
  float4 p1 = Corner(v[1]);
  float4 p2 = Corner(v[2]);
  for (uint k = 0; k < 3; ++k) {
    GsOut o;
    o.pos = v[k].pos; o.color0 = v[k].color0; o.color1 = v[k].color1;
    o.tc0 = v[k].tc0; o.tc1 = v[k].tc1; o.tc2 = v[k].tc2; o.tc3 = v[k].tc3;
    o.fog = v[k].fog; o.size = v[k].size; o.back0 = v[k].back0; o.back1 = v[k].back1;
    o.p0 = p0; o.p1 = p1; o.p2 = p2;
    stream.Append(o);
  }
}
)";

// Byte-for-byte image of TransformCB, copied straight into the mapped buffer, so order and packing
// must change in both places together. Three matrices take 192 bytes, and screenSize, flags and
// pad0 fill one register so that eyePos begins on a 16-byte boundary at 208.
struct alignas(16) TransformConstants {
  float worldViewProj[16];
  float world[16];
  float worldInvTranspose[16];
  float screenSize[2];
  // Bit 1: already in screen space; 2: has diffuse; 4: has specular; 8: has a normal; 0x10:
  // lighting is on.
  uint32_t flags;
  float pad0;
  float eyePos[4];
  // Start, end, density and mode. A mode of 0 leaves the fog factor at 1, which means no fog.
  float fogParams[4];
};
// Catches a field added on the C++ side alone. The size must also stay a multiple of 16, as
// Direct3D 11 demands of constant buffers.
static_assert(sizeof(TransformConstants) == 240);

// Seven registers, 112 bytes, with scalars tucked into spare components: the light type in
// posType[3], the range in dirRange[3], the spot exponent in atten[3], and the cosines of the
// inner and outer half-angles in spot[0] and spot[1].
struct LightConstants {
  float posType[4], dirRange[4], diffuse[4], ambient[4], specular[4], atten[4], spot[4];
};
// Image of LightingCB. The material and ambient colours take 80 bytes, the power, count and
// padding another 16, and eight lights 896, which makes 992.
struct alignas(16) LightingConstants {
  float globalAmbient[4], matDiffuse[4], matAmbient[4], matSpecular[4], matEmissive[4];
  float matPower;
  // Enabled lights are packed at the front of `lights`; the shader ignores entries from this index
  // on.
  uint32_t numLights;
  float pad[2];
  LightConstants lights[8];
};
static_assert(sizeof(LightingConstants) == 992);

// Image of PixelCB. Every element of an HLSL constant-buffer array starts a new register, so the
// stage values are grouped in fours to match uint4 without gaps.
struct alignas(16) PixelConstants {
  float texFactor[4];
  float fogColor[4];
  // psFlags bits: 1 runs the alpha test, 2 blends fog, 4 adds specular, and 8 << i discards pixels
  // whose texel in stage i has zero alpha.
  uint32_t alphaRef, alphaFunc, psFlags, pad0;
  // Per stage: colour operation, first colour argument, second colour argument, alpha operation.
  // The two alpha arguments sit in the first two slots of stageAlpha.
  uint32_t stageColor[4][4];
  uint32_t stageAlpha[4][4];
};
static_assert(sizeof(PixelConstants) == 176);

// Everything here is owned by g_ffp from d3d8_FfpInit, or from the first use of a vertex format,
// until d3d8_FfpShutdown. Null pointers mean "not created", and the bind functions test for them.
struct FfpObjects {
  ID3D11VertexShader* vs;
  ID3D11PixelShader* ps;
  ID3D11PixelShader* debugPs;
  // Kept after the shader is created because CreateInputLayout checks each layout against the
  // input signature in this bytecode.
  ID3DBlob* vsCode;
  ID3D11Buffer* transform;
  ID3D11Buffer* lighting;
  ID3D11Buffer* pixel;
  // Only the first layoutCount entries are meaningful. Entries are never evicted, and a null
  // layout records a format the device refused.
  struct {
    uint32_t fvf;
    ID3D11InputLayout* layout;
  } layouts[kD3d8FfpLayoutCacheEntries];
  uint32_t layoutCount;
  // A layout past the cache's capacity, kept only until the next lookup.
  ID3D11InputLayout* transient;
  // What each constant buffer holds since its last upload (valid once `uploaded`): a draw whose
  // constants did not change maps nothing.
  TransformConstants transformShadow;
  LightingConstants lightingShadow;
  PixelConstants pixelShadow;
  bool transformUploaded, lightingUploaded, pixelUploaded;
  uint64_t uploads;
};
FfpObjects g_ffp{};

// Both passes are built on first use. The initialised flags record that an attempt was made, not
// that it succeeded; a null shader is what tells that a pass is unavailable.
struct GeometryPasses {
  ID3D11GeometryShader* linesGs;
  ID3D11Buffer* linesConstants;
  ID3D11RasterizerState* linesRasterizer;
  // The description linesRasterizer was created from, meaningful only while that pointer is set.
  D3D11_RASTERIZER_DESC linesRasterizerDesc;
  bool linesInitialised;
  ID3D11GeometryShader* depthGs;
  ID3D11Buffer* depthConstants;
  bool depthInitialised;
};
GeometryPasses g_passes{};
// Saved pipeline state for the overloads that take no state argument. There is one record per
// pass, so a Begin must be matched by its End before the next Begin of the same kind overwrites
// the saved references.
HostScaledLinesState g_drawLines{};
HostTriangleDepthState g_drawDepth{};

// Clearing the caller's pointer makes a second call harmless, so the shutdown functions can run on
// partly built or already released sets.
template <typename T>
void ReleaseAndClear(T*& object) {
  if (object != nullptr) {
    object->Release();
    object = nullptr;
  }
}

// The result points into the blob, so it must be used before the blob is released.
const char* BlobText(ID3DBlob* errors) {
  return errors != nullptr && errors->GetBufferSize() > 0
             ? static_cast<const char*>(errors->GetBufferPointer())
             : "unknown";
}

// On success the caller owns *code, and *key identifies the cache entry for a later
// d3d8_ShaderCacheDelete. `failure` is used as a printf format and must contain exactly one %s,
// which receives the compiler's message.
HRESULT CompileShader(const char* text, const char* name, const char* profile, ID3DBlob** code,
                      const char* failure, uint64_t* key) {
  ID3DBlob* errors = nullptr;
  *code = nullptr;
  HRESULT hr = d3d8_CompileHlslCached("ffp", text, std::strlen(text), name, nullptr, "main",
                                      profile, code, &errors, key);
  if (FAILED(hr) || *code == nullptr) {
    std::fprintf(stderr, failure, BlobText(errors));
    std::fflush(stderr);
    // A call that succeeds without producing bytecode is turned into a failure, so callers can
    // dereference *code after checking the result alone.
    if (SUCCEEDED(hr)) hr = kD3dFail;
  }
  if (errors != nullptr) errors->Release();
  return hr;
}

// Dynamic usage with CPU write access is what lets Fill map the buffer with WRITE_DISCARD. `bytes`
// must be a multiple of 16.
HRESULT DynamicBuffer(UINT bytes, ID3D11Buffer** out) {
  D3D11_BUFFER_DESC desc{};
  desc.ByteWidth = bytes;
  desc.Usage = D3D11_USAGE_DYNAMIC;
  desc.BindFlags = D3D11_BIND_CONSTANT_BUFFER;
  desc.CPUAccessFlags = D3D11_CPU_ACCESS_WRITE;
  return d3d8_GetDevice()->CreateBuffer(&desc, nullptr, out);
}

// Uploads the constants unless the buffer holds them already; a failed map leaves the buffer
// marked stale, so that the next bind uploads again.
template <typename Constants>
void Fill(ID3D11Buffer* buffer, const Constants& contents, Constants& shadow, bool& uploaded) {
  // A bytewise comparison works because the d3d8_Fill...Constants functions zero the whole
  // structure first and padding is a named field, so no stray bytes differ. Bit patterns that are
  // numerically equal but distinct, such as 0.0 and -0.0, merely cost one extra upload.
  if (uploaded && std::memcmp(&contents, &shadow, sizeof contents) == 0) return;
  D3D11_MAPPED_SUBRESOURCE mapped{};
  ID3D11DeviceContext* context = d3d8_GetContext();
  uploaded = false;
  // WRITE_DISCARD hands back fresh memory with undefined contents, so the GPU can go on reading
  // the old data for earlier draws. In return the whole structure has to be written, never just
  // the changed fields.
  if (buffer == nullptr || FAILED(context->Map(buffer, 0, D3D11_MAP_WRITE_DISCARD, 0, &mapped)))
    return;
  std::memcpy(mapped.pData, &contents, sizeof contents);
  context->Unmap(buffer, 0);
  shadow = contents;
  uploaded = true;
  ++g_ffp.uploads;
}

// Unpacks 0xAARRGGBB into red, green, blue, alpha. For example, 0xFF804000 gives 0.502, 0.251, 0
// and 1. The cast to unsigned comes first so that shifting down an alpha of 0x80 or more does not
// drag the sign bit along.
void PackedColour(int32_t argb, float out[4]) {
  uint32_t v = static_cast<uint32_t>(argb);
  out[0] = static_cast<float>((v >> 16) & 0xFF) / 255.0f;
  out[1] = static_cast<float>((v >> 8) & 0xFF) / 255.0f;
  out[2] = static_cast<float>(v & 0xFF) / 255.0f;
  out[3] = static_cast<float>(v >> 24) / 255.0f;
}

void Copy4(float out[4], const D3D8ColorValue& c) {
  out[0] = c.r;
  out[1] = c.g;
  out[2] = c.b;
  out[3] = c.a;
}

// Register r of a shader matrix holds column r: the shader multiplies row vectors.
void StoreColumns(float out[16], const D3D8Matrix& m) {
  // A translation x in m[3][0] lands in out[3], the last component of register 0. The shader's dot
  // product of (x, y, z, 1) with that register then adds it to the resulting x.
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) out[r * 4 + c] = m.m[c][r];
}

// Render states are stored as integers, and some carry the bit pattern of a float: 0x3F800000
// comes back as 1.0, where a numeric cast would give 1065353216. Copying the bytes avoids breaking
// the aliasing rules.
float AsFloat(int32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

D3D8Matrix Identity() {
  D3D8Matrix m{};
  for (int i = 0; i < 4; ++i) m.m[i][i] = 1.0f;
  return m;
}

// Rasteriser descriptions compared field by field (they hold no padding of interest).
bool SameDesc(const D3D11_RASTERIZER_DESC& a, const D3D11_RASTERIZER_DESC& b) {
  return a.FillMode == b.FillMode && a.CullMode == b.CullMode &&
         a.FrontCounterClockwise == b.FrontCounterClockwise && a.DepthBias == b.DepthBias &&
         a.DepthBiasClamp == b.DepthBiasClamp &&
         a.SlopeScaledDepthBias == b.SlopeScaledDepthBias &&
         a.DepthClipEnable == b.DepthClipEnable && a.ScissorEnable == b.ScissorEnable &&
         a.MultisampleEnable == b.MultisampleEnable &&
         a.AntialiasedLineEnable == b.AntialiasedLineEnable;
}

// Yields both objects or neither: any failure releases whatever was made and nulls both outputs,
// so testing the shader pointer is enough to know the pass is usable. The output pointers must be
// null or valid on entry, since the failure path releases them.
HRESULT CreateGeometryPass(ID3D11Device* device, const char* text, const char* name,
                           ID3D11GeometryShader** shader, ID3D11Buffer** constants,
                           std::string* message) {
  ID3DBlob* code = nullptr;
  ID3DBlob* errors = nullptr;
  uint64_t key = 0;
  HRESULT hr = d3d8_CompileHlslCached("gs", text, std::strlen(text), name, nullptr, "main",
                                      "gs_5_0", &code, &errors, &key);
  // The compiler can return text on success too, as warnings, so a filled message does not by
  // itself mean failure.
  if (errors != nullptr) {
    message->assign(BlobText(errors));
    errors->Release();
  }
  if (SUCCEEDED(hr) && code == nullptr) hr = kD3dFail;
  if (SUCCEEDED(hr)) {
    hr = device->CreateGeometryShader(code->GetBufferPointer(), code->GetBufferSize(), nullptr,
                                      shader);
    if (FAILED(hr)) d3d8_ShaderCacheDelete("gs", key);  // compiled afresh next time
  }
  // The device has taken what it needs from the bytecode by now, so the blob goes on both the
  // success and the failure path.
  if (code != nullptr) code->Release();
  if (SUCCEEDED(hr)) {
    D3D11_BUFFER_DESC desc{};
    // One float4, the whole constant block of either geometry program. Default usage fits because
    // the Begin functions write it through UpdateSubresource instead of mapping it.
    desc.ByteWidth = 16;
    desc.Usage = D3D11_USAGE_DEFAULT;
    desc.BindFlags = D3D11_BIND_CONSTANT_BUFFER;
    hr = device->CreateBuffer(&desc, nullptr, constants);
  }
  if (FAILED(hr)) {
    ReleaseAndClear(*shader);
    ReleaseAndClear(*constants);
  }
  return hr;
}

}  // namespace

// Builds the programs first and the buffers after them, returning the first error. Objects made
// before a failure remain in g_ffp, where d3d8_FfpShutdown releases them. The input layouts are
// left out because they depend on the vertex format of each draw.
HRESULT d3d8_FfpInit() {
  ID3D11Device* device = d3d8_GetDevice();
  if (device == nullptr) return kD3dFail;
  ID3DBlob* code = nullptr;
  uint64_t key = 0;
  // Bytecode the device refuses leaves the disk cache, so the next start compiles it afresh.
  const auto refused = [&key](HRESULT result) {
    // The key is captured by reference and rewritten by each CompileShader call, so this removes
    // the entry of the program compiled last. That is why each creation result is checked before
    // the next compile.
    if (FAILED(result)) d3d8_ShaderCacheDelete("ffp", key);
    return FAILED(result);
  };
  HRESULT hr =
      CompileShader(kVsFfp, "vs_ffp", "vs_5_0", &code, "D3D8: VS compile failed: %s\n", &key);
  if (FAILED(hr)) return hr;
  // Ownership of this blob passes to g_ffp, so it is not released here as the two pixel-shader
  // blobs are. The local pointer can be reused because CompileShader overwrites it.
  g_ffp.vsCode = code;
  hr = device->CreateVertexShader(code->GetBufferPointer(), code->GetBufferSize(), nullptr,
                                  &g_ffp.vs);
  if (refused(hr)) return hr;
  hr = CompileShader(kPsFfp, "ps_ffp", "ps_5_0", &code, "D3D8: PS compile failed: %s\n", &key);
  if (FAILED(hr)) return hr;
  hr = device->CreatePixelShader(code->GetBufferPointer(), code->GetBufferSize(), nullptr,
                                 &g_ffp.ps);
  // Released before the result is examined, so the refusal path does not leak the blob.
  code->Release();
  if (refused(hr)) return hr;
  hr = CompileShader(kPsDebug, "ps_debug", "ps_5_0", &code, "D3D8: PS compile failed: %s\n", &key);
  if (FAILED(hr)) return hr;
  hr = device->CreatePixelShader(code->GetBufferPointer(), code->GetBufferSize(), nullptr,
                                 &g_ffp.debugPs);
  code->Release();
  if (refused(hr)) return hr;
  if (FAILED(hr = DynamicBuffer(sizeof(TransformConstants), &g_ffp.transform))) return hr;
  if (FAILED(hr = DynamicBuffer(sizeof(LightingConstants), &g_ffp.lighting))) return hr;
  if (FAILED(hr = DynamicBuffer(sizeof(PixelConstants), &g_ffp.pixel))) return hr;
  std::fprintf(stderr, "D3D8: Fixed-function shaders compiled OK (multi-texture + lighting + fog)\n");
  return S_OK;
}

void d3d8_FfpShutdown() {
  // Entries with a null layout are skipped by ReleaseAndClear.
  for (uint32_t i = 0; i < g_ffp.layoutCount; ++i) ReleaseAndClear(g_ffp.layouts[i].layout);
  ReleaseAndClear(g_ffp.transient);
  ReleaseAndClear(g_ffp.transform);
  ReleaseAndClear(g_ffp.lighting);
  ReleaseAndClear(g_ffp.pixel);
  ReleaseAndClear(g_ffp.vs);
  ReleaseAndClear(g_ffp.ps);
  ReleaseAndClear(g_ffp.debugPs);
  ReleaseAndClear(g_ffp.vsCode);
  // The reset also clears the uploaded flags. Without that, buffers created by a later init would
  // be compared with old shadow copies and could be left unfilled. The upload and layout counts
  // return to zero as well.
  g_ffp = FfpObjects{};
}

// Describes all eight inputs for every format because the vertex program's signature declares them
// all and a layout must supply each one. An attribute the vertex lacks is pointed at offset 0, and
// for normals and colours the shader's Flags keep those bytes from being used. For FVF 0x142 the
// position is at 0, the diffuse colour at 12 and the first coordinates at 16, giving a 24-byte
// vertex.
uint32_t d3d8_FfpLayoutElements(uint32_t fvf, D3D11_INPUT_ELEMENT_DESC out[8]) {
  auto element = [&](int i, const char* name, UINT index, DXGI_FORMAT format, UINT offset) {
    out[i] = {name, index, format, 0, offset, D3D11_INPUT_PER_VERTEX_DATA, 0};
  };
  bool pretransformed = (fvf & 0x004) != 0;
  element(0, "POSITION", 0,
          pretransformed ? DXGI_FORMAT_R32G32B32A32_FLOAT : DXGI_FORMAT_R32G32B32_FLOAT, 0);
  // Attributes follow in fixed order with no gaps, so `offset` advances only past those present.
  // Screen-space positions take four floats, others three.
  UINT offset = pretransformed ? 16 : (fvf & 0x002) ? 12 : 0;
  element(1, "NORMAL", 0, DXGI_FORMAT_R32G32B32_FLOAT, (fvf & 0x010) ? offset : 0);
  if (fvf & 0x010) offset += 12;
  // The colour is a little-endian 0xAARRGGBB word, so its bytes arrive as blue, green, red, alpha.
  // The format reads them in that order and the shader's .bgra swizzle puts red first again.
  element(2, "COLOR", 0, DXGI_FORMAT_R8G8B8A8_UNORM, (fvf & 0x040) ? offset : 0);
  if (fvf & 0x040) offset += 4;
  element(3, "COLOR", 1, DXGI_FORMAT_R8G8B8A8_UNORM, (fvf & 0x080) ? offset : 0);
  if (fvf & 0x080) offset += 4;
  // The number of coordinate sets is in bits 8 to 11. Each set is taken as two floats, and those
  // past the fourth get no element.
  uint32_t sets = (fvf >> 8) & 0xF;
  for (UINT t = 0; t < 4; ++t) {
    element(4 + static_cast<int>(t), "TEXCOORD", t, DXGI_FORMAT_R32G32_FLOAT,
            t < sets ? offset : 0);
    if (t < sets) offset += 8;
  }
  return 8;
}

// The returned pointer is borrowed: no reference is added for the caller. A cached layout lives
// until shutdown, an uncached one only until the next lookup that misses the cache. Null means
// there is no device, no vertex program, or a format the device refused.
ID3D11InputLayout* d3d8_FfpInputLayout(uint32_t fvf) {
  for (uint32_t i = 0; i < g_ffp.layoutCount; ++i)
    if (g_ffp.layouts[i].fvf == fvf) return g_ffp.layouts[i].layout;
  ReleaseAndClear(g_ffp.transient);
  ID3D11Device* device = d3d8_GetDevice();
  // Leaves before anything is cached, so the same format is tried again once initialisation has
  // run.
  if (device == nullptr || g_ffp.vsCode == nullptr) return nullptr;
  D3D11_INPUT_ELEMENT_DESC elements[8];
  d3d8_FfpLayoutElements(fvf, elements);
  ID3D11InputLayout* layout = nullptr;
  HRESULT hr = device->CreateInputLayout(elements, 8, g_ffp.vsCode->GetBufferPointer(),
                                         g_ffp.vsCode->GetBufferSize(), &layout);
  if (FAILED(hr)) {
    std::fprintf(stderr, "D3D8: CreateInputLayout failed for FVF 0x%lX: 0x%08lX\n",
                 static_cast<unsigned long>(fvf), static_cast<unsigned long>(hr));
    layout = nullptr;
  }
  // A failed format is cached as null too, so it is reported once and not on every draw that uses
  // it.
  if (g_ffp.layoutCount < kD3d8FfpLayoutCacheEntries)
    g_ffp.layouts[g_ffp.layoutCount++] = {fvf, layout};
  else
    g_ffp.transient = layout;
  return layout;
}

// Counts buffer writes that really took place; skipped or failed ones are not included. Starts
// again from zero after a shutdown.
uint64_t d3d8_FfpConstantUploads() {
  return g_ffp.uploads;
}

uint32_t d3d8_FfpLayoutCacheCount() {
  return g_ffp.layoutCount;
}

// `out` must have room for 240 bytes, all of which are written. The vertex format decides which
// path the shader takes, and the current render states and transforms supply the rest.
void d3d8_FillTransformConstants(uint32_t fvf, void* out) {
  TransformConstants c{};
  const int32_t* rs = d3d8_GetRenderStates();
  D3D8Matrix identity = Identity();
  // The shader ignores the matrices for screen-space vertices. Fixed identities keep the block
  // unchanged when the game's transforms move, which lets Fill skip the upload.
  if (fvf & 0x004) {
    StoreColumns(c.worldViewProj, identity);
    StoreColumns(c.world, identity);
    StoreColumns(c.worldInvTranspose, identity);
    c.flags = 1;
  } else {
    const D3D8Matrix& world = *d3d8_GetTransformMatrix(256);
    const D3D8Matrix& view = *d3d8_GetTransformMatrix(2);
    const D3D8Matrix& projection = *d3d8_GetTransformMatrix(3);
    D3D8Matrix wv, wvp, inverse, viewInverse;
    // With row vectors the leftmost matrix applies first, so the order is world, view, projection.
    d3d8_MatrixMultiply(&wv, &world, &view);
    d3d8_MatrixMultiply(&wvp, &wv, &projection);
    d3d8_MatrixInverse(&inverse, &world);
    d3d8_MatrixInverse(&viewInverse, &view);
    StoreColumns(c.worldViewProj, wvp);
    StoreColumns(c.world, world);
    StoreColumns(c.worldInvTranspose, inverse);
    // The last row of the inverted view matrix is the camera's world position. A view that only
    // shifts by (0, 0, 5) inverts to a last row of (0, 0, -5), so the eye is at z = -5.
    c.eyePos[0] = viewInverse.m[3][0];
    c.eyePos[1] = viewInverse.m[3][1];
    c.eyePos[2] = viewInverse.m[3][2];
    c.eyePos[3] = 1.0f;
  }
  c.screenSize[0] = static_cast<float>(d3d8_GetRenderTargetWidth());
  c.screenSize[1] = static_cast<float>(d3d8_GetRenderTargetHeight());
  // These are the same format bits that d3d8_FfpLayoutElements tests, so the shader reads an
  // attribute only if the layout supplied it. They are or-ed in to keep the screen-space bit set
  // above.
  if (fvf & 0x040) c.flags |= 2;
  if (fvf & 0x080) c.flags |= 4;
  if (fvf & 0x010) c.flags |= 8;
  if (rs[137] != 0) c.flags |= 0x10;
  if (rs[28] != 0) {
    // The first three states hold float bit patterns, but the mode is a plain number and is
    // converted by value: 1 exponential, 2 squared exponential, 3 linear. With linear fog from 10
    // to 50, a vertex at distance 20 gets (50 - 20) / 40 = 0.75, so three quarters of its own
    // colour remain.
    c.fogParams[0] = AsFloat(rs[36]);
    c.fogParams[1] = AsFloat(rs[37]);
    c.fogParams[2] = AsFloat(rs[38]);
    c.fogParams[3] = static_cast<float>(rs[35]);
  }
  std::memcpy(out, &c, sizeof c);
}

// Gathers ambient light, material and enabled lights into 992 bytes at `out`. It does not look at
// the vertex format; whether the result is used is decided by the flags in the transform block.
void d3d8_FillLightingConstants(void* out) {
  LightingConstants c{};
  PackedColour(d3d8_GetRenderStates()[139], c.globalAmbient);
  const D3D8Material* material = d3d8_GetMaterial();
  static const D3D8Material kNone{};
  // An all-zero material counts as never set and would render black, so white diffuse and ambient
  // stand in for it. Its power stays 0, which makes the shader skip highlights.
  if (material != nullptr && std::memcmp(material, &kNone, sizeof kNone) != 0) {
    Copy4(c.matDiffuse, material->Diffuse);
    Copy4(c.matAmbient, material->Ambient);
    Copy4(c.matSpecular, material->Specular);
    Copy4(c.matEmissive, material->Emissive);
    c.matPower = material->Power;
  } else {
    for (int i = 0; i < 4; ++i) c.matDiffuse[i] = c.matAmbient[i] = 1.0f;
  }
  for (uint32_t j = 0; j < 8; ++j) {
    if (!d3d8_GetLightEnable(j)) continue;
    const D3D8Light& l = *d3d8_GetLightRecord(j);
    // Enabled lights close up: with lights 0 and 3 on, they fill slots 0 and 1 and numLights is 2.
    // The loop bound of eight keeps the index inside the array.
    LightConstants& o = c.lights[c.numLights++];
    o.posType[0] = l.Position.x;
    o.posType[1] = l.Position.y;
    o.posType[2] = l.Position.z;
    // The shader compares this as a float: 3 is directional and uses only the direction, 2 adds
    // the cone test, and other values act as point lights.
    o.posType[3] = static_cast<float>(l.Type);
    o.dirRange[0] = l.Direction.x;
    o.dirRange[1] = l.Direction.y;
    o.dirRange[2] = l.Direction.z;
    // The cutoff applies only to a positive range; with 0 the light reaches any distance.
    o.dirRange[3] = l.Range;
    Copy4(o.diffuse, l.Diffuse);
    Copy4(o.ambient, l.Ambient);
    Copy4(o.specular, l.Specular);
    o.atten[0] = l.Attenuation0;
    o.atten[1] = l.Attenuation1;
    o.atten[2] = l.Attenuation2;
    o.atten[3] = l.Falloff;
    // Theta and Phi are full cone angles, so they are halved before taking the cosine. A Phi of 90
    // degrees gives cos 45 = 0.707, and light fades to nothing 45 degrees off the axis.
    // Precomputing the cosines lets the shader compare them directly with a dot product.
    o.spot[0] = std::cos(l.Theta / 2.0f);
    o.spot[1] = std::cos(l.Phi / 2.0f);
  }
  std::memcpy(out, &c, sizeof c);
}

// Translates render and stage states into 176 bytes at `out`. Disabled features leave their fields
// zero, so changing, say, the fog colour while fog is off does not alter the block or cause an
// upload.
void d3d8_FillPixelConstants(void* out) {
  PixelConstants c{};
  const int32_t* rs = d3d8_GetRenderStates();
  PackedColour(rs[60], c.texFactor);
  if (rs[28] != 0) {
    PackedColour(rs[34], c.fogColor);
    c.fogColor[3] = 1.0f;
    c.psFlags |= 2;
  }
  if (rs[15] != 0) {
    // Masked to eight bits because the shader compares it with the pixel's alpha rounded to
    // 0..255.
    c.alphaRef = static_cast<uint32_t>(rs[24]) & 0xFF;
    c.alphaFunc = static_cast<uint32_t>(rs[25]);
    c.psFlags |= 1;
  }
  if (rs[29] != 0) c.psFlags |= 4;
  for (uint32_t i = 0; i < 4; ++i) {
    const int32_t* st = d3d8_GetStageStates(i);
    if (st == nullptr) {
      // Operation 1 ends the stage chain, so stages after this one have no effect either.
      c.stageColor[i][0] = 1;
      continue;
    }
    // Zero is read as "never set" and replaced by the default.
    auto value = [&](int state, uint32_t fallback) {
      return st[state] != 0 ? static_cast<uint32_t>(st[state]) : fallback;
    };
    // An argument of 0 selects the diffuse colour; it stands for "never set" (and takes its
    // default) only while the operation it belongs to was never set either.
    auto argument = [&](int state, uint32_t fallback, int operation) {
      return st[operation] != 0 ? static_cast<uint32_t>(st[state]) : value(state, fallback);
    };
    // An untouched stage 0 multiplies the texture (2) by the current colour (1), which is still
    // the diffuse colour at that point, and takes its alpha from the texture alone. Untouched
    // later stages default to 1, which ends the chain. If a game sets operation 4 and leaves the
    // first argument at 0, that 0 is honoured and picks the diffuse colour.
    c.stageColor[i][0] = value(1, i == 0 ? 4 : 1);
    c.stageColor[i][1] = argument(2, 2, 1);
    c.stageColor[i][2] = argument(3, 1, 1);
    c.stageColor[i][3] = value(4, i == 0 ? 2 : 1);
    c.stageAlpha[i][0] = argument(5, 2, 4);
    c.stageAlpha[i][1] = argument(6, 1, 4);
    // Stage 2, for example, sets bit 5 (value 32), which the shader finds by shifting right by 3 +
    // 2.
    if (st[26] != 0) c.psFlags |= 1u << (3 + i);
  }
  std::memcpy(out, &c, sizeof c);
}

// Prepares a complete fixed-function draw for one vertex format: constants, both shaders, layout
// and buffers. It quietly does nothing until d3d8_FfpInit has created the shaders. States are read
// at the moment of the call, so changes made afterwards need another bind.
void d3d8_BindFfpShaders(uint32_t fvf) {
  ID3D11DeviceContext* context = d3d8_GetContext();
  if (context == nullptr || g_ffp.vs == nullptr || g_ffp.ps == nullptr) return;
  // Left uninitialised because each fill function overwrites the whole structure.
  TransformConstants transform;
  LightingConstants lighting;
  PixelConstants pixel;
  d3d8_FillTransformConstants(fvf, &transform);
  d3d8_FillLightingConstants(&lighting);
  d3d8_FillPixelConstants(&pixel);
  Fill(g_ffp.transform, transform, g_ffp.transformShadow, g_ffp.transformUploaded);
  Fill(g_ffp.lighting, lighting, g_ffp.lightingShadow, g_ffp.lightingUploaded);
  Fill(g_ffp.pixel, pixel, g_ffp.pixelShadow, g_ffp.pixelUploaded);
  context->VSSetShader(g_ffp.vs, nullptr, 0);
  context->PSSetShader(g_ffp.ps, nullptr, 0);
  // A layout the cache could not hold stays alive through its draw and is released once the
  // next draw has bound its own.
  ID3D11InputLayout* previous = g_ffp.transient;
  // Taken out of g_ffp so that a cache miss in the lookup below does not release it before its
  // replacement is bound.
  g_ffp.transient = nullptr;
  context->IASetInputLayout(d3d8_FfpInputLayout(fvf));
  if (previous != nullptr) previous->Release();
  // Slots 0 and 1 match registers b0 and b1 of the vertex program. Buffers are bound even when
  // Fill uploaded nothing, since the slots may hold something else by now.
  ID3D11Buffer* vsBuffers[2] = {g_ffp.transform, g_ffp.lighting};
  context->VSSetConstantBuffers(0, 2, vsBuffers);
  context->PSSetConstantBuffers(0, 1, &g_ffp.pixel);
}

// Binds the pixel half alone, leaving the vertex shader, layout and vertex constants as they are.
// The vertex shader in use has to output the registers the pixel program expects. It shares the
// shadow copy with d3d8_BindFfpShaders, so alternating between the two causes no repeated uploads.
void d3d8_BindFfpPixelShader() {
  ID3D11DeviceContext* context = d3d8_GetContext();
  if (context == nullptr || g_ffp.ps == nullptr) return;
  PixelConstants pixel;
  d3d8_FillPixelConstants(&pixel);
  Fill(g_ffp.pixel, pixel, g_ffp.pixelShadow, g_ffp.pixelUploaded);
  context->PSSetShader(g_ffp.ps, nullptr, 0);
  context->PSSetConstantBuffers(0, 1, &g_ffp.pixel);
}

void d3d8_BindDebugPixelShader() {
  ID3D11DeviceContext* context = d3d8_GetContext();
  if (context != nullptr && g_ffp.debugPs != nullptr)
    context->PSSetShader(g_ffp.debugPs, nullptr, 0);
}

// Installs the line-widening geometry shader and records in `state` what it replaced. When the
// pass is not needed or not available, `state` stays empty and inactive, so the matching
// d3d8_EndScaledLines changes nothing. The record is overwritten without releasing old references,
// so an earlier Begin on it must have been ended.
void d3d8_BeginScaledLines(ID3D11Device* device, ID3D11DeviceContext* context, float width,
                           HostScaledLinesState* state) {
  if (state == nullptr) return;
  *state = HostScaledLinesState{};
  // Written as a negation so that a NaN width is turned away along with widths of 1 or less, which
  // ordinary lines already cover.
  if (!(width > 1.0f) || device == nullptr || context == nullptr) return;
  if (!g_passes.linesInitialised) {
    // Set before the attempt, so a failure is logged once and not retried on every draw.
    // d3d8_ScaledLinesShutdown allows another try.
    g_passes.linesInitialised = true;
    std::string message;
    HRESULT hr = CreateGeometryPass(device, kGsScaledLines, "nv2a_scaled_lines",
                                    &g_passes.linesGs, &g_passes.linesConstants, &message);
    // The shader check keeps warnings from a successful compile out of the log.
    if (!message.empty() && g_passes.linesGs == nullptr)
      std::fprintf(stderr, "D3D8: scaled line shader failed: %s\n", message.c_str());
    if (FAILED(hr))
      std::fprintf(stderr, "D3D8: scaled line pipeline unavailable: %08lX\n",
                   static_cast<unsigned long>(hr));
  }
  if (g_passes.linesGs == nullptr) return;
  // On input this is the capacity of the array, on output the number of viewports bound. With none
  // bound, or an empty one, the pixel scale below would divide by zero.
  UINT count = 1;
  D3D11_VIEWPORT viewport{};
  context->RSGetViewports(&count, &viewport);
  if (count == 0 || !(viewport.Width > 0.0f) || !(viewport.Height > 0.0f)) return;
  // Adds a reference that d3d8_EndScaledLines gives back. No path returns early after this, so
  // `active` is always set once a reference is held.
  context->RSGetState(&state->savedRasterizer);
  D3D11_RASTERIZER_DESC desc{};
  if (state->savedRasterizer != nullptr) {
    state->savedRasterizer->GetDesc(&desc);
  } else {
    // A null state means the Direct3D defaults, which GetDesc cannot be asked for, so the relevant
    // ones are written out here.
    desc.FillMode = D3D11_FILL_SOLID;
    desc.CullMode = D3D11_CULL_BACK;
    desc.DepthClipEnable = TRUE;
  }
  // Lines are now filled quads: wireframe would show only their outlines, and their fixed winding
  // could be rejected by the cull mode in force. Depth bias, scissor and the other settings carry
  // over from the saved state.
  desc.FillMode = D3D11_FILL_SOLID;
  desc.CullMode = D3D11_CULL_NONE;
  desc.AntialiasedLineEnable = FALSE;
  // One derived state is kept and rebuilt only when the underlying description changes. The old
  // one is released only after its replacement exists.
  if (g_passes.linesRasterizer == nullptr || !SameDesc(desc, g_passes.linesRasterizerDesc)) {
    ID3D11RasterizerState* derived = nullptr;
    if (SUCCEEDED(device->CreateRasterizerState(&desc, &derived))) {
      ReleaseAndClear(g_passes.linesRasterizer);
      g_passes.linesRasterizer = derived;
      g_passes.linesRasterizerDesc = desc;
    }
  }
  // For a 640 x 480 viewport and width 3 this gives 0.003125, 0.0041667 and 1.5: the size of a
  // pixel in clip space on each axis, then half the width in pixels.
  float params[4] = {2.0f / viewport.Width, 2.0f / viewport.Height, width * 0.5f, 0.0f};
  context->UpdateSubresource(g_passes.linesConstants, 0, nullptr, params, 0, 0);
  // Only the shader and constant slot 0 are saved because they are all this pass replaces in the
  // geometry stage. Both calls add references.
  context->GSGetShader(&state->savedShader, nullptr, nullptr);
  context->GSGetConstantBuffers(0, 1, &state->savedConstants);
  context->GSSetShader(g_passes.linesGs, nullptr, 0);
  context->GSSetConstantBuffers(0, 1, &g_passes.linesConstants);
  context->RSSetState(g_passes.linesRasterizer);
  state->active = true;
}

// Puts back what Begin found, including null, which unbinds the geometry shader. It works on the
// context from d3d8_GetContext, so Begin should have been given the same one.
void d3d8_EndScaledLines(HostScaledLinesState* state) {
  if (state == nullptr) return;
  ID3D11DeviceContext* context = d3d8_GetContext();
  if (state->active && context != nullptr) {
    context->GSSetShader(state->savedShader, nullptr, 0);
    context->GSSetConstantBuffers(0, 1, &state->savedConstants);
    context->RSSetState(state->savedRasterizer);
  }
  // Runs even if nothing was restored, so held references are dropped when the context has gone.
  // The context keeps its own references to what was just bound. Emptying the record makes a
  // repeated End do nothing.
  ReleaseAndClear(state->savedShader);
  ReleaseAndClear(state->savedConstants);
  ReleaseAndClear(state->savedRasterizer);
  *state = HostScaledLinesState{};
}

// Follows the same save-and-replace protocol as the scaled lines but leaves the rasteriser state
// alone. Both passes occupy the geometry shader and its slot 0, so if they overlap they must end
// in reverse order, or the wrong shader is restored. A zero guest size is refused because it
// becomes a divisor.
void d3d8_BeginTriangleDepth(ID3D11Device* device, ID3D11DeviceContext* context,
                             uint32_t guestWidth, uint32_t guestHeight,
                             HostTriangleDepthState* state) {
  if (state == nullptr) return;
  *state = HostTriangleDepthState{};
  if (device == nullptr || context == nullptr || guestWidth == 0 || guestHeight == 0) return;
  if (!g_passes.depthInitialised) {
    g_passes.depthInitialised = true;
    std::string message;
    HRESULT hr = CreateGeometryPass(device, kGsTriangleDepth, "nv2a_triangle_depth",
                                    &g_passes.depthGs, &g_passes.depthConstants, &message);
    if (FAILED(hr))
      std::fprintf(stderr, "D3D8: triangle-depth pipeline failed %08lX: %s\n",
                   static_cast<unsigned long>(hr), message.empty() ? "unknown" : message.c_str());
  }
  if (g_passes.depthGs == nullptr) return;
  UINT count = 1;
  D3D11_VIEWPORT viewport{};
  context->RSGetViewports(&count, &viewport);
  // Scale and offset from guest pixels to the host viewport. A 640 x 480 guest in a 1280 x 960
  // viewport at the origin gives 2, 2, 0, 0, so guest point (100, 50) maps to (200, 100).
  float constants[4] = {viewport.Width / static_cast<float>(guestWidth),
                        viewport.Height / static_cast<float>(guestHeight), viewport.TopLeftX,
                        viewport.TopLeftY};
  context->UpdateSubresource(g_passes.depthConstants, 0, nullptr, constants, 0, 0);
  context->GSGetShader(&state->savedShader, nullptr, nullptr);
  context->GSGetConstantBuffers(0, 1, &state->savedConstants);
  context->GSSetShader(g_passes.depthGs, nullptr, 0);
  context->GSSetConstantBuffers(0, 1, &g_passes.depthConstants);
  state->active = true;
}

void d3d8_EndTriangleDepth(HostTriangleDepthState* state) {
  if (state == nullptr) return;
  ID3D11DeviceContext* context = d3d8_GetContext();
  if (state->active && context != nullptr) {
    context->GSSetShader(state->savedShader, nullptr, 0);
    context->GSSetConstantBuffers(0, 1, &state->savedConstants);
  }
  ReleaseAndClear(state->savedShader);
  ReleaseAndClear(state->savedConstants);
  *state = HostTriangleDepthState{};
}

// Uses the shared device, context and record, so only one such pair can be open at a time; callers
// that need more pass their own record to the longer form.
void d3d8_BeginScaledLines(float width) {
  d3d8_BeginScaledLines(d3d8_GetDevice(), d3d8_GetContext(), width, &g_drawLines);
}
void d3d8_EndScaledLines() {
  d3d8_EndScaledLines(&g_drawLines);
}
void d3d8_BeginTriangleDepth(uint32_t width, uint32_t height) {
  d3d8_BeginTriangleDepth(d3d8_GetDevice(), d3d8_GetContext(), width, height, &g_drawDepth);
}
void d3d8_EndTriangleDepth() {
  d3d8_EndTriangleDepth(&g_drawDepth);
}

// Besides releasing the objects, this clears the attempt flag, so the next Begin builds the pass
// again, on a new device if there is one.
void d3d8_ScaledLinesShutdown() {
  ReleaseAndClear(g_passes.linesGs);
  ReleaseAndClear(g_passes.linesConstants);
  ReleaseAndClear(g_passes.linesRasterizer);
  g_passes.linesRasterizerDesc = D3D11_RASTERIZER_DESC{};
  g_passes.linesInitialised = false;
}

void d3d8_TriangleDepthShutdown() {
  ReleaseAndClear(g_passes.depthGs);
  ReleaseAndClear(g_passes.depthConstants);
  g_passes.depthInitialised = false;
}

// The sum goes into a local, so `out` may be the same matrix as either operand. For row vectors
// the product applies `left` first.
void d3d8_MatrixMultiply(D3D8Matrix* out, const D3D8Matrix* left, const D3D8Matrix* right) {
  D3D8Matrix r{};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      float sum = 0.0f;
      for (int k = 0; k < 4; ++k) sum += left->m[i][k] * right->m[k][j];
      r.m[i][j] = sum;
    }
  *out = r;
}

// Inverts by cofactors: `inv` receives the adjugate, which is then divided by the determinant. For
// a diagonal of 2, 2, 2, 1 the determinant is 8 and inv[0] is 2 * 2 * 1 = 4, giving 0.5. `out` may
// be the input matrix, since it is written only at the end.
void d3d8_MatrixInverse(D3D8Matrix* out, const D3D8Matrix* matrix) {
  const float* m = &matrix->m[0][0];
  float inv[16];
  inv[0] = m[5] * m[10] * m[15] - m[5] * m[11] * m[14] - m[9] * m[6] * m[15] +
           m[9] * m[7] * m[14] + m[13] * m[6] * m[11] - m[13] * m[7] * m[10];
  inv[4] = -m[4] * m[10] * m[15] + m[4] * m[11] * m[14] + m[8] * m[6] * m[15] -
           m[8] * m[7] * m[14] - m[12] * m[6] * m[11] + m[12] * m[7] * m[10];
  inv[8] = m[4] * m[9] * m[15] - m[4] * m[11] * m[13] - m[8] * m[5] * m[15] +
           m[8] * m[7] * m[13] + m[12] * m[5] * m[11] - m[12] * m[7] * m[9];
  inv[12] = -m[4] * m[9] * m[14] + m[4] * m[10] * m[13] + m[8] * m[5] * m[14] -
            m[8] * m[6] * m[13] - m[12] * m[5] * m[10] + m[12] * m[6] * m[9];
  inv[1] = -m[1] * m[10] * m[15] + m[1] * m[11] * m[14] + m[9] * m[2] * m[15] -
           m[9] * m[3] * m[14] - m[13] * m[2] * m[11] + m[13] * m[3] * m[10];
  inv[5] = m[0] * m[10] * m[15] - m[0] * m[11] * m[14] - m[8] * m[2] * m[15] +
           m[8] * m[3] * m[14] + m[12] * m[2] * m[11] - m[12] * m[3] * m[10];
  inv[9] = -m[0] * m[9] * m[15] + m[0] * m[11] * m[13] + m[8] * m[1] * m[15] -
           m[8] * m[3] * m[13] - m[12] * m[1] * m[11] + m[12] * m[3] * m[9];
  inv[13] = m[0] * m[9] * m[14] - m[0] * m[10] * m[13] - m[8] * m[1] * m[14] +
            m[8] * m[2] * m[13] + m[12] * m[1] * m[10] - m[12] * m[2] * m[9];
  inv[2] = m[1] * m[6] * m[15] - m[1] * m[7] * m[14] - m[5] * m[2] * m[15] +
           m[5] * m[3] * m[14] + m[13] * m[2] * m[7] - m[13] * m[3] * m[6];
  inv[6] = -m[0] * m[6] * m[15] + m[0] * m[7] * m[14] + m[4] * m[2] * m[15] -
           m[4] * m[3] * m[14] - m[12] * m[2] * m[7] + m[12] * m[3] * m[6];
  inv[10] = m[0] * m[5] * m[15] - m[0] * m[7] * m[13] - m[4] * m[1] * m[15] +
            m[4] * m[3] * m[13] + m[12] * m[1] * m[7] - m[12] * m[3] * m[5];
  inv[14] = -m[0] * m[5] * m[14] + m[0] * m[6] * m[13] + m[4] * m[1] * m[14] -
            m[4] * m[2] * m[13] - m[12] * m[1] * m[6] + m[12] * m[2] * m[5];
  inv[3] = -m[1] * m[6] * m[11] + m[1] * m[7] * m[10] + m[5] * m[2] * m[11] -
           m[5] * m[3] * m[10] - m[9] * m[2] * m[7] + m[9] * m[3] * m[6];
  inv[7] = m[0] * m[6] * m[11] - m[0] * m[7] * m[10] - m[4] * m[2] * m[11] +
           m[4] * m[3] * m[10] + m[8] * m[2] * m[7] - m[8] * m[3] * m[6];
  inv[11] = -m[0] * m[5] * m[11] + m[0] * m[7] * m[9] + m[4] * m[1] * m[11] -
            m[4] * m[3] * m[9] - m[8] * m[1] * m[7] + m[8] * m[3] * m[5];
  inv[15] = m[0] * m[5] * m[10] - m[0] * m[6] * m[9] - m[4] * m[1] * m[10] +
            m[4] * m[2] * m[9] + m[8] * m[1] * m[6] - m[8] * m[2] * m[5];
  // Expands along the first row, reusing the adjugate's first column (inv[0], inv[4], inv[8],
  // inv[12]). Summing in double limits the rounding error when large terms cancel.
  double det = static_cast<double>(m[0]) * inv[0] + static_cast<double>(m[1]) * inv[4] +
               static_cast<double>(m[2]) * inv[8] + static_cast<double>(m[3]) * inv[12];
  D3D8Matrix r;
  // A near-singular matrix yields its transpose instead of infinities, which equals the true
  // inverse only for a pure rotation. The threshold is absolute, so very small scales fall under
  // it too: a uniform scale of 0.00005 has a determinant of 1.25e-13 and takes this branch.
  if (std::fabs(det) < 1e-12) {
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) r.m[i][j] = matrix->m[j][i];
  } else {
    float scale = static_cast<float>(1.0 / det);
    for (int i = 0; i < 16; ++i) (&r.m[0][0])[i] = inv[i] * scale;
  }
  *out = r;
}

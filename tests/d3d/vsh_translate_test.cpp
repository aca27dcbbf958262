// The vertex-program translator: decoding of the instruction fields, the text it writes, and
// a table of short programs run on the device, each drawn as one point whose oT0 and guest depth
// are read back from floating-point targets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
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

std::unique_ptr<VshDecodedProgram> Decode(const std::vector<uint32_t>& words, int count = -1) {
  auto p = std::make_unique<VshDecodedProgram>();
  d3d8_DecodeVshProgram(words.data(), count < 0 ? static_cast<int>(words.size() / 4) : count,
                        p.get());
  return p;
}

std::string Generate(const VshDecodedProgram& p, const VshVertexLayout& layout) {
  std::string text(kVshHlslBufferBytes, '\0');
  int n = d3d8_GenerateVshHlsl(p, text.data(), text.size(), &layout);
  text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return text;
}

VshVertexLayout FloatLayout(int attributes) {
  VshVertexLayout l{};
  for (int i = 0; i < attributes; ++i) {
    l.formats[i] = DXGI_FORMAT_R32G32B32A32_FLOAT;
    l.offsets[i] = 16u * static_cast<uint32_t>(i);
    l.components[i] = 4;
  }
  return l;
}

// ---- decoding ----

TEST(VshDecode, FieldsOfTheInstructionTable) {
  // Constant index 200 reads c[0]; output addresses 1, 2 and 13-15 write nothing; a clear
  // output-register bit (a constant write) is not attached.
  Insn big = Mac(1, C(200)).Out(kOT0, kXYZW);
  std::vector<Insn> program = {big};
  for (int address : {1, 2, 13, 14, 15}) program.push_back(Mac(1, R(0)).Out(address, kXYZW));
  Insn constantWrite = Mac(1, R(0)).Out(kOT0, kXYZW);
  constantWrite.outToOutput = false;
  program.push_back(constantWrite);
  auto p = Decode(Assemble(program));
  ASSERT_EQ(p->count, 7u);
  EXPECT_EQ(p->instructions[0].a.kind, VshOperandKind::kConstant);
  EXPECT_EQ(p->instructions[0].a.index, 0);
  EXPECT_EQ(p->instructions[0].macWrite.output, 9);
  for (uint32_t i = 1; i < 7; ++i) EXPECT_EQ(p->instructions[i].macWrite.output, kVshNoOutput) << i;

  // Operand kinds, negation, swizzles and the C temporary split over two words.
  Insn mad = Mac(4, Neg(V(7, "wzyx")), R(11, "yyxx"), Neg(R(13, "zwzw"))).ToR(5, kX | kW);
  auto q = Decode(Assemble({mad}));
  const VshInstruction& in = q->instructions[0];
  EXPECT_EQ(in.mac, 4);
  EXPECT_EQ(in.a.kind, VshOperandKind::kInput);
  EXPECT_EQ(in.a.index, 7);
  EXPECT_TRUE(in.a.negate);
  EXPECT_EQ(in.a.swizzle[0], 3);
  EXPECT_EQ(in.a.swizzle[3], 0);
  EXPECT_EQ(in.b.index, 11);
  EXPECT_EQ(in.b.swizzle[2], 0);
  EXPECT_EQ(in.c.index, 13);
  EXPECT_TRUE(in.c.negate);
  EXPECT_EQ(in.c.swizzle[1], 3);
  EXPECT_EQ(in.macWrite.temporary, 5);
  EXPECT_EQ(in.macWrite.temporaryMask, kX | kW);
  EXPECT_EQ(q->inputMask, 1u << 7);
}

TEST(VshDecode, CountLastBitPairingRelativeAndInputMask) {
  // Without the last bit 200 instructions translate as 136; with it decoding stops there.
  std::vector<Insn> many(200, Nop());
  EXPECT_EQ(Decode(Assemble(many, false))->count, 136u);
  many[9].last = true;
  EXPECT_EQ(Decode(Assemble(many, false))->count, 10u);

  // A paired ILU writes R1 whatever the register field; an ILU alone writes the field's.
  Insn paired = Paired(2, 2, V(1), V(1), V(1)).ToR(6, kXYZW).IluToR(kX);
  Insn alone = Ilu(2, V(2)).ToR(6, kX);
  auto p = Decode(Assemble({paired, alone}));
  EXPECT_EQ(p->instructions[0].macWrite.temporary, 6);
  EXPECT_EQ(p->instructions[0].iluWrite.temporary, 1);
  EXPECT_EQ(p->instructions[1].iluWrite.temporary, 6);

  // The relative flag lands on every constant operand, the ILU operand included, and nowhere
  // else; the output write follows the ILU bit.
  Insn relative = Paired(4, 1, C(5), R(2), C(5)).ToR(3, kXYZW).IluToR(kX).Out(kOT1, kX, true);
  relative.relative = true;
  auto r = Decode(Assemble({relative}));
  EXPECT_TRUE(r->instructions[0].a.relative);
  EXPECT_FALSE(r->instructions[0].b.relative);
  EXPECT_TRUE(r->instructions[0].iluOperand.relative);
  EXPECT_EQ(r->instructions[0].iluWrite.output, 10);
  EXPECT_EQ(r->instructions[0].macWrite.output, kVshNoOutput);

  // Every operand field that reads an input counts, whatever the opcode uses.
  Insn reads = Mac(1, V(3), R(0), V(3));
  auto m = Decode(Assemble({reads, Mac(1, R(0), V(9)), Ilu(1, V(15)).ToR(2, kX)}));
  EXPECT_EQ(m->inputMask, (1u << 3) | (1u << 9) | (1u << 15));
}

// ---- the text ----

// The program of a perspective projection as the guest's libraries write it: R3 = v0 (with w),
// R4.z = R3.w * c[59].x, R1.x = rcc(R3.w), R2.z = c[58].x * R3.z + R4.z, oPos.z = R2.z * R1.x.
std::vector<Insn> ProjectionProgram() {
  Insn position = Mac(1, V(0)).ToR(3, kXYZW).Out(kOPos, kX | kY | kW);
  return {position, Mac(2, R(3, "wwww"), C(59, "xxxx")).ToR(4, kZ), Ilu(3, R(3, "wwww")).ToR(1, kX),
          Mac(4, C(58, "xxxx"), R(3), R(4)).ToR(2, kZ), Mac(2, R(2), R(1, "xxxx")).Out(kOPos, kZ)};
}

TEST(VshText, ProjectionDepthIsFoundOnlyInItsPattern) {
  auto p = Decode(Assemble(ProjectionProgram()));
  VshProjectionDepth depth{};
  ASSERT_TRUE(d3d8_VshFindProjectionDepth(*p, &depth));
  EXPECT_EQ(depth.mad, 3u);
  std::string text = Generate(*p, FloatLayout(1));
  const std::string valid =
      "    projectionDepthValid = R3.z == 1.0 && R3.w > 5.42101086243e-20 && R3.w < "
      "1.84467440737e19;\n"
      "    if (projectionDepthValid) projectionDepth = (c[59].x - depthMax) + c[58].x / R3.w;\n";
  EXPECT_THAT(text, HasSubstr("/* Instruction 3 */\n" + valid));
  EXPECT_THAT(text, HasSubstr("o.guestDepth.x = projectionDepth;"));

  // A negated term, an RCP in place of the RCC, or a W rewritten between its uses: no pattern.
  std::vector<std::vector<Insn>> broken(3, ProjectionProgram());
  broken[0][3].a = Neg(C(58, "xxxx"));
  broken[1][2].ilu = 2;
  broken[2].insert(broken[2].begin() + 3, Mac(1, V(0, "wwww")).ToR(3, kW));
  for (size_t i = 0; i < broken.size(); ++i) {
    auto b = Decode(Assemble(broken[i]));
    EXPECT_FALSE(d3d8_VshFindProjectionDepth(*b, nullptr)) << i;
    EXPECT_THAT(Generate(*b, FloatLayout(1)), Not(HasSubstr("projectionDepth"))) << i;
  }
}

TEST(VshText, AliasesByFormatComponentsAndBgraMask) {
  std::vector<Insn> program;
  for (int i = 1; i <= 7; ++i) program.push_back(Mac(1, V(i)).ToR(2, kXYZW));
  auto p = Decode(Assemble(program));
  VshVertexLayout l{};
  const uint32_t formats[8] = {0, 41, 16, 6, 2, 28, 43, 0};
  const uint32_t components[8] = {0, 1, 2, 3, 4, 1, 1, 0};
  for (int i = 0; i < 8; ++i) {
    l.formats[i] = formats[i];
    l.components[i] = components[i];
  }
  l.bgraMask = 1u << 5;  // blue-first wins over the component count
  std::string text = Generate(*p, l);
  EXPECT_THAT(text, HasSubstr("float4 v1 = float4(input.v1.x, 0.0, 0.0, 1.0);"));
  EXPECT_THAT(text, HasSubstr("float4 v2 = float4(input.v2.xy, 0.0, 1.0);"));
  EXPECT_THAT(text, HasSubstr("float4 v3 = float4(input.v3.xyz, 1.0);"));
  EXPECT_THAT(text, HasSubstr("float4 v4 = float4(input.v4);"));
  EXPECT_THAT(text, HasSubstr("float4 v5 = float4(input.v5.zyxw);"));
  EXPECT_THAT(text, HasSubstr("float4 v6 = nv2a_decompress_11_11_10(input.v6.x);"));
  EXPECT_THAT(text, HasSubstr("    int4 v6 : ATTR6;"));
  EXPECT_THAT(text, HasSubstr("float4 v7 = inlineValue[7];"));
  EXPECT_THAT(text, Not(HasSubstr("v7 : ATTR7")));
  EXPECT_THAT(text, Not(HasSubstr("v0 : ATTR0")));  // not read by the program
}

TEST(VshText, WorstCaseFitsItsBufferAndACutTextIsRefused) {
  auto p = Decode(WorstCaseProgram());
  ASSERT_EQ(p->count, 136u);
  std::string text = Generate(*p, FloatLayout(1));
  EXPECT_GT(text.size(), 16u * 1024);  // more than the 16 KiB a smaller buffer would hold
  std::vector<char> small(16 * 1024);
  EXPECT_EQ(d3d8_GenerateVshHlsl(*p, small.data(), small.size(), nullptr), -1);
}

// ---- the table of programs on the device ----

constexpr uint32_t kTarget = 66;  // the 64 x 64 surface drawn one pixel in from each edge
constexpr float kSentinel = -777.0f;

const char kPointPs[] = R"(
struct PS_IN {
    nointerpolation float4 oPos : SV_POSITION;
    nointerpolation float4 oD0 : COLOR0;
    nointerpolation float4 oD1 : COLOR1;
    nointerpolation float4 oT0 : TEXCOORD0;
    nointerpolation float4 oT1 : TEXCOORD1;
    nointerpolation float4 oT2 : TEXCOORD2;
    nointerpolation float4 oT3 : TEXCOORD3;
    nointerpolation float oFog : FOG;
    nointerpolation float oPts : PSIZE;
    nointerpolation float4 oB0 : TEXCOORD4;
    nointerpolation float4 oB1 : TEXCOORD5;
    nointerpolation float4 guestDepth : TEXCOORD6;
};
struct PS_OUT { float4 t0 : SV_Target0; float4 depth : SV_Target1; };
PS_OUT main(PS_IN i) { PS_OUT o; o.t0 = i.oT0; o.depth = i.guestDepth; return o; }
)";

struct PointResult {
  bool lit = false;
  int x = -1, y = -1;  // in surface pixels
  float t0[4] = {};
  float depth[4] = {};
};

// Floating-point targets and the point pixel shader over the device.
class PointBench {
 public:
  bool Ready() const { return ps_ != nullptr && rtv_[1] != nullptr; }
  PointBench() {
    ID3D11Device* device = d3d8_GetDevice();
    std::string error;
    std::vector<uint8_t> ps = d3dtest::Compile(kPointPs, "ps_5_0", &error);
    if (device == nullptr || ps.empty()) return;
    device->CreatePixelShader(ps.data(), ps.size(), nullptr, &ps_);
    D3D11_TEXTURE2D_DESC desc{};
    desc.Width = desc.Height = kTarget;
    desc.MipLevels = desc.ArraySize = 1;
    desc.Format = DXGI_FORMAT_R32G32B32A32_FLOAT;
    desc.SampleDesc.Count = 1;
    desc.BindFlags = D3D11_BIND_RENDER_TARGET;
    for (int i = 0; i < 2; ++i) {
      device->CreateTexture2D(&desc, nullptr, &textures_[i]);
      if (textures_[i] != nullptr) device->CreateRenderTargetView(textures_[i], nullptr, &rtv_[i]);
    }
  }
  ~PointBench() {
    for (int i = 0; i < 2; ++i) {
      if (rtv_[i] != nullptr) rtv_[i]->Release();
      if (textures_[i] != nullptr) textures_[i]->Release();
    }
    if (ps_ != nullptr) ps_->Release();
  }

  // Draws one vertex of `stride` bytes through the translated program of `handle`.
  PointResult Draw(uint32_t handle, const std::vector<uint8_t>& vertex) {
    PointResult result;
    ID3D11Device* device = d3d8_GetDevice();
    ID3D11DeviceContext* context = d3d8_GetContext();
    const float clear[4] = {kSentinel, kSentinel, kSentinel, kSentinel};
    for (ID3D11RenderTargetView* view : rtv_) context->ClearRenderTargetView(view, clear);
    context->OMSetRenderTargets(2, rtv_, nullptr);
    context->OMSetBlendState(nullptr, nullptr, 0xFFFFFFFF);
    context->OMSetDepthStencilState(nullptr, 0);
    context->RSSetState(nullptr);
    // A quarter pixel in, so that no point centre lands on a pixel edge (snapped points sit
    // on whole pixels).
    D3D11_VIEWPORT viewport = {1.25f, 1.25f, 64.0f, 64.0f, 0.0f, 1.0f};
    context->RSSetViewports(1, &viewport);
    context->IASetInputLayout(nullptr);
    if (!d3d8_BindVertexShader(handle)) return result;
    context->PSSetShader(ps_, nullptr, 0);
    ID3D11Buffer* buffer = nullptr;
    D3D11_BUFFER_DESC desc{};
    desc.ByteWidth = static_cast<UINT>((vertex.size() + 15) / 16 * 16);
    desc.BindFlags = D3D11_BIND_VERTEX_BUFFER;
    std::vector<uint8_t> padded(desc.ByteWidth, 0);
    std::memcpy(padded.data(), vertex.data(), vertex.size());
    D3D11_SUBRESOURCE_DATA data = {padded.data(), 0, 0};
    if (FAILED(device->CreateBuffer(&desc, &data, &buffer))) return result;
    UINT stride = static_cast<UINT>(vertex.size()), offset = 0;
    context->IASetVertexBuffers(0, 1, &buffer, &stride, &offset);
    context->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_POINTLIST);
    context->Draw(1, 0);
    buffer->Release();
    std::vector<uint8_t> colour = d3dtest::ReadTexture(textures_[0], 0, kTarget * 16, kTarget);
    std::vector<uint8_t> depth = d3dtest::ReadTexture(textures_[1], 0, kTarget * 16, kTarget);
    for (uint32_t i = 0; i < kTarget * kTarget && !colour.empty(); ++i) {
      float first;
      std::memcpy(&first, &depth[i * 16 + 4], 4);  // guestDepth.y is depthMax x w, never -777
      if (first == kSentinel) continue;
      result.lit = true;
      result.x = static_cast<int>(i % kTarget) - 1;
      result.y = static_cast<int>(i / kTarget) - 1;
      std::memcpy(result.t0, &colour[i * 16], 16);
      std::memcpy(result.depth, &depth[i * 16], 16);
      break;
    }
    return result;
  }

 private:
  ID3D11PixelShader* ps_ = nullptr;
  ID3D11Texture2D* textures_[2] = {};
  ID3D11RenderTargetView* rtv_[2] = {};
};

template <typename T>
void Put(std::vector<uint8_t>& bytes, size_t offset, const T& value) {
  if (bytes.size() < offset + sizeof value) bytes.resize(offset + sizeof value);
  std::memcpy(bytes.data() + offset, &value, sizeof value);
}
struct F4 {
  float x, y, z, w;
};

// Draws a program whose only input is a float4 position in attribute 0.
PointResult DrawPosition(PointBench& bench, uint32_t handle, F4 position) {
  VshVertexLayout l = FloatLayout(1);
  d3d8_SetVshVertexLayout(l.formats, l.offsets, l.components, 0);
  std::vector<uint8_t> vertex;
  Put(vertex, 0, position);
  return bench.Draw(handle, vertex);
}

const float kInf = std::numeric_limits<float>::infinity();

struct Row {
  const char* name;
  std::vector<Insn> body;  // after "MOV oPos, v0"
  F4 v1;                   // attribute 1 (float4 at offset 16) unless `layout` says otherwise
  std::vector<std::pair<int, F4>> constants;
  F4 expected;
  bool approximate = false;  // exp2, log2 and rsqrt: within 1e-6 relative
  // A row of its own layout: attribute 1's format, components, BGRA flag and raw bytes.
  uint32_t format = DXGI_FORMAT_R32G32B32A32_FLOAT, components = 4;
  bool bgra = false;
  std::vector<uint8_t> raw = {};
  F4 inlineValue{};
};

bool Near(float got, float want, bool approximate) {
  if (std::isnan(want)) return std::isnan(got);
  if (!approximate) return std::memcmp(&got, &want, 4) == 0 || (got == 0 && want == 0);
  return std::fabs(got - want) <= 1e-6f * std::fabs(want) + 1e-30f;
}

class VshDevice : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(device_.Result(), S_OK);
    bench_ = std::make_unique<PointBench>();
    ASSERT_TRUE(bench_->Ready());
  }
  void TearDown() override {
    for (uint32_t h : handles_) d3d8_DeleteVertexShaderHandle(h);
  }
  uint32_t Handle(const std::vector<Insn>& program) {
    uint32_t handle = CreateHandle(Assemble(program), handles_);
    EXPECT_NE(handle, 0u);
    return handle;
  }
  PointResult RunRow(const Row& row, F4 position = {10.5f, 20.5f, 0.0f, 1.0f}) {
    std::vector<Insn> program = {Mac(1, V(0)).Out(kOPos, kXYZW)};
    program.insert(program.end(), row.body.begin(), row.body.end());
    uint32_t handle = Handle(program);
    float constants[kVshConstants][4] = {};
    for (const auto& [reg, value] : row.constants) std::memcpy(constants[reg], &value, 16);
    d3d8_SetVshConstants(0, constants, kVshConstants);
    float inlineValues[16][4] = {};
    std::memcpy(inlineValues[1], &row.inlineValue, 16);
    d3d8_SetVshInlineValues(inlineValues);
    VshVertexLayout l = FloatLayout(1);
    l.formats[1] = row.format;
    l.offsets[1] = 16;
    l.components[1] = row.components;
    l.bgraMask = row.bgra ? 2u : 0u;
    d3d8_SetVshVertexLayout(l.formats, l.offsets, l.components, l.bgraMask);
    std::vector<uint8_t> vertex;
    Put(vertex, 0, position);
    if (row.raw.empty())
      Put(vertex, 16, row.v1);
    else
      vertex.insert(vertex.end(), row.raw.begin(), row.raw.end());
    if (vertex.size() < 32) vertex.resize(32);
    return bench_->Draw(handle, vertex);
  }
  void Check(const Row& row) {
    SCOPED_TRACE(row.name);
    PointResult r = RunRow(row);
    ASSERT_TRUE(r.lit);
    EXPECT_EQ(r.x, 10);
    EXPECT_EQ(r.y, 20);
    const float want[4] = {row.expected.x, row.expected.y, row.expected.z, row.expected.w};
    for (int c = 0; c < 4; ++c)
      EXPECT_TRUE(Near(r.t0[c], want[c], row.approximate))
          << "component " << c << ": " << r.t0[c] << " want " << want[c];
  }

  d3dtest::Device device_;
  std::unique_ptr<PointBench> bench_;
  std::vector<uint32_t> handles_;
};

Insn ToT0(Insn in) {
  return in.Out(kOT0, kXYZW);
}

TEST_F(VshDevice, MacOperations) {
  const F4 a = {1.5f, -2.0f, 3.0f, 0.5f};
  const F4 b = {2.0f, 4.0f, -1.0f, 8.0f};
  const F4 c = {0.25f, 1.0f, 2.0f, -3.0f};
  // One constant index serves the whole instruction: C comes through R2.
  auto ops = [&](int op) {
    return std::vector<Insn>{Mac(1, C(2)).ToR(2, kXYZW), ToT0(Mac(op, V(1), C(1), R(2)))};
  };
  const std::vector<std::pair<int, F4>> k = {{1, b}, {2, c}};
  const Row rows[] = {
      {"MOV", ops(1), a, k, a},
      {"MUL", ops(2), a, k, {3.0f, -8.0f, -3.0f, 4.0f}},
      {"ADD", ops(3), a, k, {1.75f, -1.0f, 5.0f, -2.5f}},
      {"MAD", ops(4), a, k, {3.25f, -7.0f, -1.0f, 1.0f}},
      {"DP3", ops(5), a, k, {-8.0f, -8.0f, -8.0f, -8.0f}},
      {"DPH", ops(6), a, k, {0.0f, 0.0f, 0.0f, 0.0f}},
      {"DP4", ops(7), a, k, {-4.0f, -4.0f, -4.0f, -4.0f}},
      {"DST", ops(8), a, k, {1.0f, -8.0f, 3.0f, 8.0f}},
      {"MIN", ops(9), a, k, {1.5f, -2.0f, -1.0f, 0.5f}},
      {"MAX", ops(10), a, k, {2.0f, 4.0f, 3.0f, 8.0f}},
      {"SLT", ops(11), a, k, {1.0f, 1.0f, 0.0f, 1.0f}},
      {"SGE", ops(12), a, k, {0.0f, 0.0f, 1.0f, 0.0f}},
      // A zero factor wins over infinity (and -0 counts as zero).
      {"MUL zero x inf",
       ops(2),
       {0.0f, kInf, 2.0f, -0.0f},
       {{1, {kInf, 0.0f, 3.0f, kInf}}},
       {0.0f, 0.0f, 6.0f, 0.0f}},
      // Swizzles and negation of operands.
      {"MOV swizzled negated",
       {ToT0(Mac(1, Neg(V(1, "wzyx"))))},
       a,
       {},
       {-0.5f, -3.0f, 2.0f, -1.5f}},
  };
  for (const Row& row : rows) Check(row);
}

TEST_F(VshDevice, IluOperations) {
  const float lo = 5.42101086243e-20f, hi = 1.84467440737e19f;
  auto ilu = [](int op) { return ToT0(Ilu(op, V(1))); };
  const Row rows[] = {
      {"RCP", {ilu(2)}, {4.0f, 9, 9, 9}, {}, {0.25f, 0.25f, 0.25f, 0.25f}},
      {"RCC zero", {ilu(3)}, {0.0f, 9, 9, 9}, {}, {hi, hi, hi, hi}},
      {"RCC -0", {ilu(3)}, {-0.0f, 9, 9, 9}, {}, {-hi, -hi, -hi, -hi}},
      {"RCC huge", {ilu(3)}, {1e30f, 9, 9, 9}, {}, {lo, lo, lo, lo}},
      {"RCC plain", {ilu(3)}, {-2.0f, 9, 9, 9}, {}, {-0.5f, -0.5f, -0.5f, -0.5f}},
      {"RSQ", {ilu(4)}, {-16.0f, 9, 9, 9}, {}, {0.25f, 0.25f, 0.25f, 0.25f}, true},
      {"EXP", {ilu(5)}, {2.75f, 9, 9, 9}, {}, {4.0f, 0.75f, 6.7271713f, 1.0f}, true},
      {"LOG", {ilu(6)}, {-8.0f, 9, 9, 9}, {}, {3.0f, 3.0f, 3.0f, 3.0f}, true},
      {"LIT", {ilu(7)}, {0.5f, 4.0f, 0, 0.5f}, {}, {1.0f, 0.5f, 2.0f, 1.0f}, true},
      {"LIT unlit", {ilu(7)}, {-0.5f, 4.0f, 0, 0.5f}, {}, {1.0f, 0.0f, 0.0f, 1.0f}},
      {"MOV", {ilu(1)}, {1, 2, 3, 4}, {}, {1, 2, 3, 4}},
  };
  for (const Row& row : rows) Check(row);
}

TEST_F(VshDevice, AddressRegisterPairingAndAliasing) {
  const F4 five = {5, 5, 5, 5}, eleven = {11, 11, 11, 11}, thirteen = {13, 13, 13, 13};
  Insn paired = Paired(13, 1, V(1, "yyyy"), {}, C(10)).Out(kOT0, kXYZW, true);
  paired.relative = true;  // the ILU's c[a0 + 10] reads the old a0 (1)
  Insn after = ToT0(Mac(1, C(10)));
  after.relative = true;  // from here on the new a0 (3)
  Insn relative = ToT0(Mac(1, C(3)));
  relative.relative = true;
  const F4 first = {21, 22, 23, 24}, last = {31, 32, 33, 34};
  const Row rows[] = {
      {"c[a0 + 3]", {Mac(13, V(1)), relative}, {2.7f, 0, 0, 0}, {{5, five}}, five},
      // The index stays in the constant file: past its end the last constant, below it the
      // first. An a0 of a padded w is known to the compiler, which must not refuse the index.
      {"a0 of a padded w past the end reads c[191]",
       {Mac(13, V(1, "wwww")), ToT0(Mac(1, C(191)).Relative())},
       {7.0f, 0, 0, 0},
       {{191, last}, {0, first}},
       last,
       false,
       DXGI_FORMAT_R32_FLOAT,
       1},
      {"a0 below the start reads c[0]",
       {Mac(13, V(1)), ToT0(Mac(1, C(2)).Relative())},
       {-5.0f, 0, 0, 0},
       {{0, first}, {191, last}},
       first},
      {"a0 far past the end reads c[191]",
       {Mac(13, V(1)), ToT0(Mac(1, C(0)).Relative())},
       {1.0e9f, 0, 0, 0},
       {{191, last}, {0, first}},
       last},
      {"paired ARL reads the old a0",
       {Mac(13, V(1, "xxxx")), paired},
       {1.0f, 3.0f, 0, 0},
       {{11, eleven}, {13, thirteen}},
       eleven},
      {"new a0 from the next instruction",
       {Mac(13, V(1, "xxxx")), paired, after},
       {1.0f, 3.0f, 0, 0},
       {{11, eleven}, {13, thirteen}},
       thirteen},
      // The MUL's write to R1 gives way to the RCP's R1.x; the rest of R1 stays as it was.
      {"paired MUL and RCP to R1",
       {Paired(2, 2, V(1), V(1), V(1)).ToR(1, kXYZW).IluToR(kX), ToT0(Mac(1, R(1)))},
       {4.0f, 3.0f, 2.0f, 1.0f},
       {},
       {0.25f, 0.0f, 0.0f, 0.0f}},
      // The ILU reads R2 before the paired MAC's write to it.
      {"paired ILU reads temporaries before the MAC writes them",
       {Mac(1, V(1)).ToR(2, kXYZW), Paired(3, 1, R(2), {}, R(2)).ToR(2, kXYZW).IluToR(kXYZW),
        ToT0(Mac(3, R(1), {}, R(2)))},
       {1, 2, 3, 4},
       {},
       {3, 6, 9, 12}},
      // R12 is oPos.
      {"R12 is oPos", {ToT0(Mac(1, R(12)))}, {0, 0, 0, 0}, {}, {10.5f, 20.5f, 0.0f, 1.0f}},
      {"masked temporary and output",
       {Mac(1, C(0)).ToR(2, kXYZW), Mac(1, V(1)).ToR(2, kY | kW),
        Mac(1, R(2)).Out(kOT0, kX | kY | kZ)},
       {1, 2, 3, 4},
       {{0, {7, 8, 9, 10}}},
       {7, 2, 9, 1}},
      {"one result to a register and an output",
       {Mac(2, V(1), V(1)).ToR(3, kX).Out(kOT0, kY | kW)},
       {1, 2, 3, 4},
       {},
       {0, 4, 0, 16}},
  };
  for (const Row& row : rows) Check(row);

  // An ARL of the reciprocal of an unwritten register: the compiler works a0 out as the clamp's
  // limit, so the program compiles and draws one end of the constant file.
  Row reciprocal = {"a0 of the reciprocal of an unwritten register",
                    {Ilu(3, R(5)).ToR(1, kXYZW), Mac(13, R(1)), ToT0(Mac(1, C(0)).Relative())},
                    {},
                    {{0, first}, {191, last}},
                    {}};
  PointResult ends = RunRow(reciprocal);
  ASSERT_TRUE(ends.lit);
  EXPECT_TRUE(ends.t0[0] == first.x || ends.t0[0] == last.x) << ends.t0[0];

  // Writing R12 moves the point.
  Row moved = {"R12 write", {Mac(1, V(1)).ToR(12, kX | kY)}, {30.5f, 40.5f, 0, 0}, {}, {}};
  PointResult r = RunRow(moved);
  ASSERT_TRUE(r.lit);
  EXPECT_EQ(r.x, 30);
  EXPECT_EQ(r.y, 40);
}

TEST_F(VshDevice, InputFormatsAndInlineValues) {
  std::vector<uint8_t> bgra = {0x10, 0x20, 0x30, 0x40};
  std::vector<uint8_t> packed(4);
  const uint32_t word = (511u) | ((static_cast<uint32_t>(-512) & 0x7FF) << 11) | (255u << 22);
  std::memcpy(packed.data(), &word, 4);
  std::vector<uint8_t> ints(4);
  const int16_t pair[2] = {-3, 7};
  std::memcpy(ints.data(), pair, 4);
  std::vector<uint8_t> floats(12);
  const float three[3] = {1.25f, 2.5f, 3.75f};
  std::memcpy(floats.data(), three, 12);
  Insn move = ToT0(Mac(1, V(1)));
  Row rows[] = {
      {"BGRA colour",
       {move},
       {},
       {},
       {0x30 / 255.0f, 0x20 / 255.0f, 0x10 / 255.0f, 0x40 / 255.0f},
       true,
       DXGI_FORMAT_R8G8B8A8_UNORM,
       4,
       true,
       bgra},
      {"one component",
       {move},
       {},
       {},
       {1.25f, 0, 0, 1},
       false,
       DXGI_FORMAT_R32_FLOAT,
       1,
       false,
       floats},
      {"two components",
       {move},
       {},
       {},
       {1.25f, 2.5f, 0, 1},
       false,
       DXGI_FORMAT_R32G32_FLOAT,
       2,
       false,
       floats},
      {"three components",
       {move},
       {},
       {},
       {1.25f, 2.5f, 3.75f, 1},
       false,
       DXGI_FORMAT_R32G32B32_FLOAT,
       3,
       false,
       floats},
      {"11-11-10",
       {move},
       {},
       {},
       {511 / 1023.0f, -512 / 1023.0f, 255 / 511.0f, 1},
       true,
       DXGI_FORMAT_R32_SINT,
       1,
       false,
       packed},
      {"16-bit integers",
       {move},
       {},
       {},
       {-3, 7, 0, 1},
       false,
       DXGI_FORMAT_R16G16_SINT,
       2,
       false,
       ints},
      {"no array: the inline value",
       {move},
       {},
       {},
       {1.5f, 2.5f, 3.5f, 4.5f},
       false,
       0,
       0,
       false,
       {}},
  };
  rows[6].inlineValue = {1.5f, 2.5f, 3.5f, 4.5f};
  for (const Row& row : rows) Check(row);
}

TEST_F(VshDevice, ProjectionDepthGivesTheExactGuestDepth) {
  // w = 4096, c[58] = -100000, c[59] = depthMax - 50: the guest depth minus depthMax is
  // -50 - 100000 / 4096 = -74.4140625, which the straight product would lose in its 6.9e10
  // intermediate.
  std::vector<Insn> program = ProjectionProgram();
  uint32_t handle = Handle(program);
  float constants[kVshConstants][4] = {};
  constants[58][0] = -100000.0f;
  constants[59][0] = 16777215.0f - 50.0f;
  d3d8_SetVshConstants(0, constants, kVshConstants);
  PointResult r = DrawPosition(*bench_, handle, {10.5f, 20.5f, 1.0f, 4096.0f});
  ASSERT_TRUE(r.lit);
  EXPECT_EQ(r.x, 10);
  EXPECT_EQ(r.y, 20);
  EXPECT_EQ(r.depth[0], -74.4140625f * 4096.0f);
  EXPECT_EQ(r.depth[1], 16777215.0f * 4096.0f);
  EXPECT_EQ(r.depth[2], 10.5f);
  EXPECT_EQ(r.depth[3], 20.5f);
}

TEST_F(VshDevice, ScreenSpacePositionsSnapToSixteenthsAndSurfaceEdges) {
  struct Case {
    F4 position;
    float screenX, screenY;
    int x, y;
  } cases[] = {
      // (The software driver draws no point on the right or bottom clip edge, where the
      // snap to surfaceSize puts it, so only the left and top edges are seen here.)
      {{10.53f, 20.47f, 0, 1}, 10.5f, 20.4375f, 10, 20},
      {{-0.5f, 20.5f, 0, 1}, 0.0f, 20.5f, 0, 20},  // half-pixel bounds widen to the edges
      {{20.5f, -0.5f, 0, 1}, 20.5f, 0.0f, 20, 0},
      {{-0.52f, 20.5f, 0, 1}, 0.0f, 20.5f, 0, 20},       // within 1/32 of them once cut
      {{0.5f, 63.45f, 0, 1}, 0.5f, 63.4375f, 0, 63},     // 1/16 away: kept
      {{10.53f, 20.47f, 0, 2}, 10.53f, 20.47f, 10, 20},  // w != 1: not screen space, not snapped
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.position.x);
    Row row = {"position", {}, {}, {}, {}};
    PointResult r = RunRow(row, c.position);
    ASSERT_TRUE(r.lit);
    EXPECT_EQ(r.depth[2], c.screenX);
    EXPECT_EQ(r.depth[3], c.screenY);
    EXPECT_EQ(r.x, c.x);
    EXPECT_EQ(r.y, c.y);
  }
}

KV_CHILD_CASE(VshStrictRounding) {
  d3dtest::Device device;
  if (device.Result() != S_OK) return 2;
  PointBench bench;
  std::vector<uint32_t> handles;
  uint32_t handle = CreateHandle(Assemble({Mac(1, V(0)).Out(kOPos, kXYZW)}), handles);
  if (handle == 0) return 3;
  PointResult r = DrawPosition(bench, handle, {10.53f, 20.47f, 0.0f, 2.0f});
  if (!r.lit) return 4;
  return r.depth[2] == 10.5f && r.depth[3] == 20.4375f ? 0 : 5;
}

TEST(VshStrictScreenRounding, SnapsEveryPosition) {
  kvtest::ChildResult r =
      kvtest::RunChild("VshStrictRounding", {{"KESTRION_STRICT_SCREEN_ROUNDING", "1"}});
  EXPECT_EQ(r.exitCode, 0u) << r.standardError;
}

TEST_F(VshDevice, WorstCaseProgramCompilesAndRuns) {
  uint32_t handle = CreateHandle(WorstCaseProgram(), handles_);
  ASSERT_NE(handle, 0u);
  PointResult r = DrawPosition(*bench_, handle, {10.5f, 20.5f, 0.0f, 1.0f});
  ASSERT_TRUE(r.lit);
  EXPECT_EQ(r.x, 10);
  EXPECT_EQ(r.y, 20);
}

}  // namespace

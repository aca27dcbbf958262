// The shader warm-up on the real device: registered before the device exists, each callback runs
// once at device creation over its list in order, a refused record only lowers the count, and
// both preview-log lines are read back from the log; the disable switch requests nothing.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/core/core.h"
#include "runtime/d3d/d3d.h"
#include "runtime/host/host.h"
#include "tests/bench/testbench.h"
#include "tests/d3d/combiner_fixture.h"
#include "tests/d3d/d3d_harness.h"
#include "tests/d3d/vsh_assembler.h"
#include "tests/fixtures/preview_log_drain.h"

namespace {

// The combiner programs of the list differ in the register their final colour reads (so each
// is a shader of its own); the builder refuses the one that reads kRefused and keeps the order in
// which it was asked.
constexpr uint32_t kRefused = 4;
std::vector<uint32_t> g_builtOrder;

ID3D11PixelShader* RecordingBuilder(const CombinerProgram& program) {
  const uint32_t reg = program.finalInputs[3].reg;
  g_builtOrder.push_back(reg);
  return reg == kRefused ? nullptr : d3d8_BuildCombinerShader(program);
}

std::vector<uint8_t> PixelRecords(const std::vector<uint32_t>& registers) {
  std::vector<uint8_t> bytes(registers.size() * sizeof(CombinerProgram));
  for (size_t i = 0; i < registers.size(); ++i) {
    CombinerProgram program = d3dtest::FinalConstant(0x80402010);
    program.finalInputs[3] = d3dtest::In(registers[i]);
    std::memcpy(bytes.data() + i * sizeof program, &program, sizeof program);
  }
  return bytes;
}

// A vertex record that moves v0 to the position and constant n to a texture coordinate; a count
// of 0 makes a record the renderer refuses.
VshProgram VertexRecord(int constant, uint32_t count) {
  using namespace vshtest;
  VshProgram record{};
  const std::vector<uint32_t> words =
      Assemble({Mac(1, V(0)).Out(kOPos, kXYZW), Mac(1, C(constant)).Out(kOT0, kXYZW)});
  std::memcpy(record.microcode, words.data(), words.size() * 4);
  record.count = count;
  record.formats[0] = DXGI_FORMAT_R32G32B32A32_FLOAT;
  record.components[0] = 4;
  return record;
}

std::vector<uint8_t> VertexRecords() {
  const VshProgram records[] = {VertexRecord(3, 2), VertexRecord(4, 0), VertexRecord(5, 2)};
  std::vector<uint8_t> bytes(sizeof records);
  std::memcpy(bytes.data(), records, sizeof records);
  return bytes;
}

// Creates a device with the warm-up registered over the test lists, then prints the builder's
// order ("order F,F,..") and every warm-up line of the preview log ("line TEXT").
int WarmUpOnADevice() {
  kvtest::TempFolder folder;
  // A fresh shader disk cache, so that every record is compiled here.
  SetEnvironmentVariableW(L"LOCALAPPDATA", folder.Join(L"cache").c_str());
  CreateDirectoryW(folder.Join(L"cache").c_str(), nullptr);
  if (!host_PreviewLogStart(folder.Join(L"logs").c_str())) return 101;
  const std::vector<uint8_t> pixel = PixelRecords({1, 2, kRefused, 5});
  const std::vector<uint8_t> vertex = VertexRecords();
  const ShaderWarmupLists lists{pixel.data(), 4, vertex.data(), 3};
  host_SetShaderWarmupLists(&lists);
  d3d8_SetCombinerShaderBuilder(RecordingBuilder);
  host_RegisterShaderWarmup();
  {
    d3dtest::Device device(4, 4);
    if (device.Result() != S_OK) return 102;
  }
  d3d8_SetCombinerReadyCallback(nullptr);
  d3d8_SetVshReadyCallback(nullptr);
  d3d8_SetCombinerShaderBuilder(nullptr);
  host_SetShaderWarmupLists(nullptr);
  std::string order;
  for (const uint32_t factor : g_builtOrder) {
    char text[16];
    std::snprintf(text, sizeof text, "%s%X", order.empty() ? "" : ",", factor);
    order += text;
  }
  std::printf("order %s\n", order.c_str());
  if (!kvtest::StopPreviewLogWhenWritten(folder.Join(L"logs").c_str())) return 103;
  const std::string text = kvtest::PreviewLogText(folder.Join(L"logs").c_str());
  if (text.empty()) return 104;
  for (const std::string& line : kvtest::Lines(text)) {
    const size_t at = line.find("shader-warmup");
    if (at != std::string::npos) std::printf("line %s\n", line.substr(at).c_str());
  }
  return 0;
}

KV_CHILD_CASE(ShaderWarmupOnADevice) {
  return WarmUpOnADevice();
}

std::vector<std::string> Prefixed(const std::string& output, const std::string& prefix) {
  std::vector<std::string> found;
  for (const std::string& line : kvtest::Lines(output)) {
    if (line.rfind(prefix, 0) == 0) found.push_back(line.substr(prefix.size()));
  }
  return found;
}

TEST(ShaderWarmup, EachListIsBuiltInOrderOnceAndCountedInItsLine) {
  const kvtest::ChildResult child = kvtest::RunChild("ShaderWarmupOnADevice");
  ASSERT_TRUE(child.started);
  ASSERT_EQ(child.exitCode, 0u) << child.standardError;
  EXPECT_EQ(Prefixed(child.standardOutput, "order "), std::vector<std::string>{"1,2,4,5"});
  const std::vector<std::string> lines = Prefixed(child.standardOutput, "line ");
  ASSERT_EQ(lines.size(), 2u) << child.standardOutput;
  std::vector<std::string> pixelLines, vertexLines;
  for (const std::string& line : lines) {
    (line.rfind("shader-warmup-vertex", 0) == 0 ? vertexLines : pixelLines).push_back(line);
  }
  ASSERT_EQ(pixelLines.size(), 1u) << child.standardOutput;
  ASSERT_EQ(vertexLines.size(), 1u) << child.standardOutput;
  EXPECT_NE(pixelLines[0].find("ready=3 total=4 elapsed_ms="), std::string::npos) << pixelLines[0];
  EXPECT_NE(vertexLines[0].find("ready=2 vertex_total=3 elapsed_ms="), std::string::npos)
      << vertexLines[0];
}

TEST(ShaderWarmup, TheDisableSwitchRequestsNoShaderAndWritesNoLine) {
  const kvtest::ChildResult child =
      kvtest::RunChild("ShaderWarmupOnADevice", {{"KESTRION_DISABLE_SHADER_WARMUP", "1"}});
  ASSERT_TRUE(child.started);
  ASSERT_EQ(child.exitCode, 0u) << child.standardError;
  EXPECT_EQ(Prefixed(child.standardOutput, "order "), std::vector<std::string>{""});
  EXPECT_TRUE(Prefixed(child.standardOutput, "line ").empty()) << child.standardOutput;
}

}  // namespace

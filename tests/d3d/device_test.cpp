// Device creation and teardown: the creation record's defaults, the presentation model, the
// initial emulated state, the adapter choice, the order of the steps, and a failed creation
// that leaves nothing behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/testbench.h"
#include "runtime/d3d/d3d.h"
#include "tests/d3d/d3d_harness.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Shared by the step test and the D3dFailedStep child. RecordStep only appends, so a test clears
// the list before the phase it wants to check.
std::vector<std::string> g_steps;
std::string g_failStep;
// The name is recorded before the result is chosen, so a step that is made to fail still shows up
// in g_steps. Creation sees the returned value as the step's own outcome.
HRESULT RecordStep(const char* step) {
  g_steps.push_back(step);
  return g_failStep == step ? kD3dFail : S_OK;
}

TEST(DeviceCreation, ZeroParametersGive640x480OneBufferBlitDiscard) {
  d3dtest::HiddenWindow focus;
  HostPresentParameters params{};
  // The other fields stay zero, so the size, buffer count, format and swap effect read below are
  // what creation puts in place of zeros.
  params.Windowed = 1;
  HostD3D8* factory = d3d8_Direct3DCreate();
  HostD3DDevice* device = nullptr;
  ASSERT_EQ(factory->ops->CreateDevice(factory, 0, 1, focus.Handle(), 0, &params, &device), S_OK);
  ASSERT_EQ(device, d3d8_GetHostDevice());
  // DeviceWindow went in as null. Creation writes the focus window back into the caller's record.
  EXPECT_EQ(params.DeviceWindow, focus.Handle());
  HostDeviceState& s = d3d8_State();
  EXPECT_EQ(s.backBufferWidth, 640u);
  EXPECT_EQ(s.backBufferHeight, 480u);
  EXPECT_EQ(s.targetWidth, 640u);
  EXPECT_EQ(s.boundHeight, 480u);
  DXGI_SWAP_CHAIN_DESC desc{};
  ASSERT_EQ(s.swapChain->GetDesc(&desc), S_OK);
  EXPECT_EQ(desc.BufferCount, 1u);
  EXPECT_EQ(desc.SwapEffect, DXGI_SWAP_EFFECT_DISCARD);
  EXPECT_EQ(desc.BufferDesc.Format, DXGI_FORMAT_R8G8B8A8_UNORM);
  EXPECT_EQ(s.flipModel, 0);
  EXPECT_EQ(s.swapChainFlags, 0u);
  // A new device holds one reference, so AddRef reports 2. The matching Release brings it back to
  // 1, which makes the later Release the last one.
  EXPECT_EQ(device->ops->AddRef(device), 2u);
  EXPECT_EQ(device->ops->Release(device), 1u);
  EXPECT_NE(d3d8_GetDevice(), nullptr);
  // The last reference runs the teardown. The state s refers to outlives the device, so it can
  // still be read to see that the swap chain pointer was cleared.
  EXPECT_EQ(device->ops->Release(device), 0u);
  EXPECT_EQ(d3d8_GetHostDevice(), nullptr);
  EXPECT_EQ(d3d8_GetDevice(), nullptr);
  EXPECT_EQ(d3d8_GetContext(), nullptr);
  EXPECT_EQ(s.swapChain, nullptr);
}

TEST(DeviceCreation, FactoryCountsAndRefusesInterfacesAndNullArguments) {
  HostD3D8* factory = d3d8_Direct3DCreate();
  EXPECT_EQ(factory->ops->AddRef(factory), 2u);
  EXPECT_EQ(factory->ops->Release(factory), 1u);
  void* out = nullptr;
  EXPECT_EQ(factory->ops->QueryInterface(factory, nullptr, &out), kD3dNoInterface);
  HostD3DDevice* device = nullptr;
  HostPresentParameters params{};
  // One required pointer is null in each of these two calls, first the parameters and then the
  // output. Neither call may leave a host device behind.
  EXPECT_EQ(factory->ops->CreateDevice(factory, 0, 1, nullptr, 0, nullptr, &device),
            kD3dInvalidArgument);
  EXPECT_EQ(factory->ops->CreateDevice(factory, 0, 1, nullptr, 0, &params, nullptr),
            kD3dInvalidArgument);
  EXPECT_EQ(d3d8_GetHostDevice(), nullptr);
}

TEST(DeviceCreation, InitialStateAndViewport) {
  d3dtest::Device device(96, 48);
  ASSERT_EQ(device.Result(), S_OK);
  const int32_t* rs = d3d8_GetRenderStates();
  // The whole table is walked, not just the states with a non-zero default, so a stray value in a
  // state that should be 0 fails too. A new default needs a case here.
  for (uint32_t i = 0; i < 256; ++i) {
    int32_t expected = 0;
    switch (i) {
      case 7:
      case 14:
        expected = 1;
        break;
      case 8:
      case 22:
        expected = 3;
        break;
      case 9:
      case 19:
        expected = 2;
        break;
      case 20:
        expected = 1;
        break;
      case 23:
        expected = 4;
        break;
      case 25:
        expected = 8;
        break;
      case 168:
        expected = 15;
        break;
    }
    EXPECT_EQ(rs[i], expected) << "render state " << i;
  }
  // The first, a middle and the last valid index. Index 512 is one past the end and gives null
  // instead of a matrix.
  for (uint32_t i : {0u, 256u, 511u}) {
    const D3D8Matrix* m = d3d8_GetTransformMatrix(i);
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c) EXPECT_EQ(m->m[r][c], r == c ? 1.0f : 0.0f);
  }
  EXPECT_EQ(d3d8_GetTransformMatrix(512), nullptr);
  D3D8Viewport vp{};
  device.Ops().GetViewport(device.Host(), &vp);
  EXPECT_EQ(vp.Width, 96u);
  EXPECT_EQ(vp.Height, 48u);
  EXPECT_EQ(vp.MaxZ, 1.0f);
  D3D11_VIEWPORT host{};
  // RSGetViewports reads the count as the room in the array, so it must be 1 before the call. The
  // D3D11 viewport has to agree with the emulated one, 96 x 48.
  UINT count = 1;
  d3d8_GetContext()->RSGetViewports(&count, &host);
  EXPECT_EQ(host.Width, 96.0f);
  EXPECT_EQ(host.Height, 48.0f);
  EXPECT_EQ(d3d8_State().vertexShader, 0u);
  EXPECT_EQ(d3d8_State().inScene, 0);
}

TEST(DeviceCreation, StepsRunInOrderAndTeardownRunsEveryStep) {
  g_steps.clear();
  // Installed before the device exists, because the creation steps run while the Device object is
  // constructed.
  d3d8_SetDeviceStepObserver(RecordStep);
  {
    d3dtest::Device device;
    ASSERT_EQ(device.Result(), S_OK);
    EXPECT_THAT(g_steps, ElementsAre("zero-fill", "device", "targets", "state", "ffp", "resolve",
                                     "combiner", "vsh", "created"));
    // Drops the creation steps. The closing brace then destroys the device, and only the teardown
    // steps remain for the second check.
    g_steps.clear();
  }
  // Removed only after the inner scope has ended. Any earlier, and the teardown steps would not
  // reach RecordStep.
  d3d8_SetDeviceStepObserver(nullptr);
  EXPECT_THAT(g_steps, ElementsAre("upload-buffer", "scaled-lines", "triangle-depth",
                                   "vsh-shutdown", "combiner-shutdown", "pipeline-state-shutdown",
                                   "ffp-shutdown", "release"));
}

KV_CHILD_CASE(D3dFailedStep) {
  // The parent names the step in the child's environment. It must be stored before the device is
  // created, since RecordStep compares against it during creation.
  g_failStep = std::getenv("KVTEST_FAIL_STEP");
  d3d8_SetDeviceStepObserver(RecordStep);
  d3dtest::Device device;
  HostDeviceState& s = d3d8_State();
  // Read while the Device object is still in scope, so a true value means the failed creation
  // cleaned up by itself and not that the destructor did it.
  bool released = s.swapChain == nullptr && s.device == nullptr && s.context == nullptr &&
                  s.backBufferRtv == nullptr && s.backBufferDsv == nullptr &&
                  s.depthTexture == nullptr && d3d8_GetHostDevice() == nullptr;
  // The cast makes a negative HRESULT print as eight hex digits, such as 80004005, which is the
  // form the parent's table expects.
  std::printf("hr=%08lX released=%d\n", static_cast<unsigned long>(device.Result()), released);
  return 0;
}

TEST(DeviceCreation, FailedCreationReleasesWhatItMade) {
  struct Case {
    const char* step;
    const char* result;
    // Null when the step has no error line to look for; the check of standard error is then
    // skipped.
    const char* message;
  } cases[] = {
      {"device", "hr=80004005 released=1", nullptr},
      {"targets", "hr=80004005 released=1", nullptr},
      {"ffp", "hr=80004005 released=1", "D3D8: Shader init failed: 0x80004005"},
      {"resolve", "hr=80004005 released=1", "D3D8: Resolve pipeline init failed"},
      // The combiner service and the vertex-shader translator are not required.
      {"combiner", "hr=00000000 released=0", "D3D8: Combiner init failed: 0x80004005"},
      {"vsh", "hr=00000000 released=0", "D3D8: VSH init failed: 0x80004005"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    // Each step fails in a process of its own, so the observer, the chosen step and a half-made
    // device cannot reach the other cases.
    kvtest::ChildResult r = kvtest::RunChild("D3dFailedStep", {{"KVTEST_FAIL_STEP", c.step}});
    // The child exits with 0 even when creation failed. The failure is visible only in the printed
    // hr value, so the text check below carries the result.
    EXPECT_EQ(r.exitCode, 0u);
    EXPECT_THAT(r.standardOutput, HasSubstr(c.result));
    if (c.message != nullptr) {
      EXPECT_THAT(r.standardError, HasSubstr(c.message));
    }
  }
}

TEST(AdapterChoice, SoftwareIsSkippedAndExhaustedRanksLeadToOneDefaultTry) {
  const HostAdapterInfo adapters[] = {{2, L"software", 0x1414, 0x8c},
                                      {0, L"failing one", 0x10DE, 1},
                                      {0, L"failing two", 0x1002, 2}};
  std::vector<int> tries;
  // The callback gets an index into the list, or -1 for the default adapter. Entry 0 is passed
  // over as software, 1 and 2 fail, and -1 is tried once at the end.
  HRESULT hr = d3d8_ChooseAdapter(adapters, true, [&](int rank) {
    tries.push_back(rank);
    return rank < 0 ? S_OK : kD3dFail;
  });
  EXPECT_EQ(hr, S_OK);
  EXPECT_THAT(tries, ElementsAre(1, 2, -1));

  tries.clear();
  // Rank 1 succeeds at once, so neither rank 2 nor the default is tried.
  hr = d3d8_ChooseAdapter(adapters, true, [&](int rank) {
    tries.push_back(rank);
    return rank == 1 ? S_OK : kD3dFail;
  });
  EXPECT_EQ(hr, S_OK);
  EXPECT_THAT(tries, ElementsAre(1));

  tries.clear();
  // With an empty list the default is the only try, and its error code comes back unchanged.
  hr = d3d8_ChooseAdapter({}, false, [&](int rank) {
    tries.push_back(rank);
    return static_cast<HRESULT>(0x887A0004);
  });
  EXPECT_EQ(hr, static_cast<HRESULT>(0x887A0004));
  EXPECT_THAT(tries, ElementsAre(-1));
}

TEST(PresentModel, FlipOnlyWhenEveryConditionHolds) {
  // Rows two and three differ only in the second input, which alone turns flip on there. In row
  // four that input is set as well, but the first input overrides it.
  struct Case {
    HostPresentModelInputs in;
    bool flip;
  } cases[] = {
      {{false, false, false, true, true}, true},     // Windows, tearing supported
      {{false, false, true, true, true}, false},     // Wine without the test switch
      {{false, true, true, true, true}, true},       // Wine with KESTRION_TEST_FLIP_PRESENT
      {{true, true, false, true, true}, false},      // disabled
      {{false, false, false, false, false}, false},  // no IDXGIFactory5
      {{false, false, false, true, false}, false},   // no tearing
  };
  for (const Case& c : cases) EXPECT_EQ(d3d8_UseFlipModel(c.in), c.flip);
}

KV_CHILD_CASE(D3dFlipCreation) {
  d3dtest::Device device;
  // Exit code 2 tells the parent that creation failed, as opposed to a device with the wrong
  // presentation model.
  if (device.Result() != S_OK) return 2;
  DXGI_SWAP_CHAIN_DESC desc{};
  d3d8_State().swapChain->GetDesc(&desc);
  // The parent matches this text literally, so the field order and the hex form of the flags must
  // stay in step with its expected strings.
  std::printf("flip=%d effect=%u buffers=%u flags=%X\n", d3d8_State().flipModel,
              static_cast<unsigned>(desc.SwapEffect), desc.BufferCount,
              d3d8_State().swapChainFlags);
  return 0;
}

TEST(PresentModel, TestSwitchUnderWineTakesFlipDiscard) {
  kvtest::ChildResult plain = kvtest::RunChild("D3dFlipCreation");
  EXPECT_EQ(plain.exitCode, 0u) << plain.standardError;
  EXPECT_THAT(plain.standardOutput, HasSubstr("flip=0 effect=0 buffers=1 flags=0"));
  kvtest::ChildResult flip =
      kvtest::RunChild("D3dFlipCreation", {{"KESTRION_TEST_FLIP_PRESENT", "1"}});
  EXPECT_EQ(flip.exitCode, 0u) << flip.standardError;
  EXPECT_THAT(flip.standardOutput, HasSubstr("flip=1 effect=4 buffers=2 flags=0"));
  // Both switches are set, and the disabling one wins.
  kvtest::ChildResult disabled = kvtest::RunChild(
      "D3dFlipCreation",
      {{"KESTRION_TEST_FLIP_PRESENT", "1"}, {"KESTRION_DISABLE_FLIP_PRESENT", "1"}});
  EXPECT_THAT(disabled.standardOutput, HasSubstr("flip=0 effect=0"));
  // Effect 4 is DXGI_SWAP_EFFECT_FLIP_DISCARD. The second switch adds hex 800, the DXGI flag that
  // allows tearing, and leaves the buffer count at 2.
  kvtest::ChildResult tearing =
      kvtest::RunChild("D3dFlipCreation",
                       {{"KESTRION_TEST_FLIP_PRESENT", "1"}, {"KESTRION_TEST_FLIP_TEARING", "1"}});
  EXPECT_THAT(tearing.standardOutput, HasSubstr("flip=1 effect=4 buffers=2 flags=800"));
}

}  // namespace

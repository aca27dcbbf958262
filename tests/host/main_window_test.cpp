// The main window under Wine with a factory double for the host device: device-creation
// failure, the message table's posting and key rules, the close that ends the message loop and
// the frame-time overlay it installs.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "runtime/d3d/d3d.h"
#include "runtime/devtools/devtools.h"
#include "runtime/hooks/hooks.h"
#include "runtime/host/host.h"
#include "runtime/options/options.h"
#include "tests/bench/testbench.h"
#include "tests/d3d/scripted_swap_chain.h"
#include "tests/fixtures/guest_memory.h"
#include "tests/fixtures/preview_log_drain.h"

namespace {

// The double's device: only Release is ever called by the window code.
int releases = 0;
HRESULT createResult = S_OK;
HostD3DDeviceOps deviceOps{};
HostD3DDevice device{&deviceOps};

ULONG DoubleRelease(HostD3DDevice*) {
  ++releases;
  return 0;
}
HRESULT DoubleCreateDevice(HostD3D8*, uint32_t, uint32_t, HWND, uint32_t,
                           HostPresentParameters* parameters, HostD3DDevice** out) {
  EXPECT_EQ(parameters->BackBufferFormat, 6u);
  EXPECT_EQ(parameters->AutoDepthStencilFormat, 42u);
  if (FAILED(createResult)) return createResult;
  *out = &device;
  return S_OK;
}
const HostD3D8Ops factoryOps{nullptr, nullptr, nullptr, &DoubleCreateDevice};
HostD3D8 factory{&factoryOps};
HostD3D8* DoubleFactory() {
  return &factory;
}

// A window made with the double, options from an empty config folder, hidden.
class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    deviceOps.Release = &DoubleRelease;
    releases = 0;
    createResult = S_OK;
    SetEnvironmentVariableW(L"KESTRION_CONFIG_ROOT", folder_.Path().c_str());
    SetEnvironmentVariableW(L"KESTRION_HIDE_WINDOW", L"1");
    options_Unload();
    host_SetFactorySource(&DoubleFactory);
  }
  void TearDown() override {
    host_DestroyMainWindow();
    host_SetFactorySource(nullptr);
    Drain();
    host_Window = HostWindowState{};
    SetEnvironmentVariableW(L"KESTRION_CONFIG_ROOT", nullptr);
    options_Unload();
  }
  // Messages of `message` waiting in this thread's queue, removed.
  static int Posted(UINT message) {
    int count = 0;
    MSG waiting;
    while (PeekMessageW(&waiting, nullptr, message, message, PM_REMOVE)) ++count;
    return count;
  }
  static void Drain() {
    MSG waiting;
    while (PeekMessageW(&waiting, nullptr, 0, 0, PM_REMOVE)) {
    }
  }
  kvtest::TempFolder folder_;
};

TEST_F(WindowTest, CreateDeviceFailureLeavesNoWindowNoDeviceAndNoQuit) {
  createResult = static_cast<HRESULT>(0x8876086C);
  EXPECT_FALSE(host_CreateMainWindow(GetModuleHandleW(nullptr), SW_SHOW));
  EXPECT_EQ(host_Window.window, nullptr);
  EXPECT_EQ(host_Window.device, nullptr);
  EXPECT_EQ(host_Window.ready, 0);
  // Start-up goes on: the window's destroy message did not leave a quit behind.
  EXPECT_EQ(Posted(WM_QUIT), 0);
  host_DestroyMainWindow();
  EXPECT_EQ(releases, 0);
}

TEST_F(WindowTest, CreatesTheWindowAndShutdownReleasesOnce) {
  ASSERT_TRUE(host_CreateMainWindow(GetModuleHandleW(nullptr), SW_SHOW));
  ASSERT_NE(host_Window.window, nullptr);
  EXPECT_EQ(host_Window.device, &device);
  EXPECT_EQ(host_Window.ready, 1);
  EXPECT_FALSE(IsWindowVisible(host_Window.window));
  wchar_t className[64];
  GetClassNameW(host_Window.window, className, 64);
  EXPECT_EQ(std::wstring(className), L"KestrionVelkoWindow");
  RECT client;
  GetClientRect(host_Window.window, &client);
  EXPECT_EQ(client.right - client.left, 640);
  EXPECT_EQ(client.bottom - client.top, 480);
  HWND window = host_Window.window;
  host_DestroyMainWindow();
  host_DestroyMainWindow();
  EXPECT_EQ(releases, 1);
  EXPECT_FALSE(IsWindow(window));
}

TEST_F(WindowTest, ActivationPostsOnlyOutsideWindowedMode) {
  ASSERT_TRUE(host_CreateMainWindow(GetModuleHandleW(nullptr), SW_SHOW));
  HWND window = host_Window.window;
  Drain();
  SendMessageW(window, WM_ACTIVATEAPP, 0, 0);
  EXPECT_EQ(host_Window.deactivated, 1);
  SendMessageW(window, WM_ACTIVATEAPP, 1, 0);
  EXPECT_EQ(host_Window.deactivated, 0);
  EXPECT_EQ(Posted(kHostReapplyPresentation), 0);

  host_Window.displayMode = 2;
  SendMessageW(window, WM_ACTIVATEAPP, 0, 0);
  EXPECT_EQ(Posted(kHostReapplyPresentation), 1);
  SendMessageW(window, WM_ACTIVATEAPP, 1, 0);
  EXPECT_EQ(Posted(kHostReapplyPresentation), 1);
  SendMessageW(window, WM_DISPLAYCHANGE, 32, MAKELPARAM(1280, 1024));
  EXPECT_EQ(Posted(kHostReapplyPresentation), 1);
  // Not while an apply runs.
  host_Window.applyInProgress = 1;
  SendMessageW(window, WM_ACTIVATEAPP, 0, 0);
  EXPECT_EQ(Posted(kHostReapplyPresentation), 0);
  host_Window.applyInProgress = 0;
  // The tools window hidden in full screen asks for a re-apply too.
  host_DevToolsVisibilityChanged(0);
  EXPECT_EQ(host_Window.toolsShown, 0);
  EXPECT_EQ(Posted(kHostReapplyPresentation), 1);
}

// The presentation apply places the window this file made, reading the shell state where the
// window keeps it: the double has no swap chain, so the resize fails and the windowed output
// size from the options still sets the client area; a running apply places nothing.
TEST_F(WindowTest, ThePresentationApplyPlacesTheWindowFromItsShell) {
  ASSERT_TRUE(host_CreateMainWindow(GetModuleHandleW(nullptr), SW_SHOW));
  HWND window = host_Window.window;
  const auto clientSize = [window] {
    RECT client{};
    GetClientRect(window, &client);
    return std::to_string(client.right - client.left) + "x" +
           std::to_string(client.bottom - client.top);
  };
  const auto shrink = [window] {
    SetWindowPos(window, nullptr, 0, 0, 300, 200, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  };
  shrink();
  ASSERT_NE(clientSize(), "640x480");
  host_Window.applyInProgress = 1;
  host_ApplyPresentationSettings(kOptionDisplayMode);
  EXPECT_NE(clientSize(), "640x480");
  EXPECT_EQ(host_Window.applyInProgress, 1);
  host_Window.applyInProgress = 0;
  host_ApplyPresentationSettings(kOptionAspectRatio);  // no placement for the aspect alone
  EXPECT_NE(clientSize(), "640x480");
  host_ApplyPresentationSettings(kOptionDisplayMode);
  EXPECT_EQ(clientSize(), "640x480");
  EXPECT_EQ(host_Window.applyInProgress, 0);
}

TEST_F(WindowTest, CloseEndsTheMessageLoop) {
  ASSERT_TRUE(host_CreateMainWindow(GetModuleHandleW(nullptr), SW_SHOW));
  HWND window = host_Window.window;
  Drain();
  EXPECT_EQ(SendMessageW(window, WM_CLOSE, 0, 0), 0);
  EXPECT_FALSE(IsWindow(window));
  EXPECT_EQ(host_Window.window, nullptr);
  MSG message;
  int loops = 0;
  BOOL got;
  while ((got = GetMessageW(&message, nullptr, 0, 0)) > 0 && loops < 100) {
    DispatchMessageW(&message);
    ++loops;
  }
  EXPECT_EQ(got, 0);
  EXPECT_EQ(message.wParam, 0u);
}

// The preview log runs once per process, so the key reports are counted in a child.
KV_CHILD_CASE(F8Reports) {
  kvtest::TempFolder folder;
  SetEnvironmentVariableW(L"KESTRION_CONFIG_ROOT", folder.Path().c_str());
  SetEnvironmentVariableW(L"KESTRION_HIDE_WINDOW", L"1");
  host_SetFactorySource(&DoubleFactory);
  deviceOps.Release = &DoubleRelease;
  if (!host_PreviewLogStart(folder.Join(L"logs").c_str())) return 100;
  if (!host_CreateMainWindow(GetModuleHandleW(nullptr), SW_SHOW)) return 101;
  HWND window = host_Window.window;
  const LPARAM repeat = static_cast<LPARAM>(1) << 30;
  SendMessageW(window, WM_KEYDOWN, VK_F8, 1);
  SendMessageW(window, WM_KEYDOWN, VK_F8, repeat | 1);
  SendMessageW(window, WM_KEYDOWN, VK_F8, repeat | 1);
  host_DestroyMainWindow();
  host_PreviewLogStop();
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(folder.Join(L"logs\\preview-*.log").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return 102;
  FindClose(search);
  const std::string text = folder.ReadFile(L"logs\\" + std::wstring(found.cFileName)).value_or("");
  int markers = 0, options = 0;
  for (size_t at = text.find("USER-MARKER-F8"); at != std::string::npos;
       at = text.find("USER-MARKER-F8", at + 1)) {
    ++markers;
  }
  for (size_t at = text.find("output=640x480 internal=640x480"); at != std::string::npos;
       at = text.find("output=640x480 internal=640x480", at + 1)) {
    ++options;
  }
  return markers * 10 + options;
}

TEST(WindowKeys, HeldF8WritesOneReport) {
  const kvtest::ChildResult child = kvtest::RunChild("F8Reports");
  ASSERT_TRUE(child.started);
  // One marker line and the report's options line once.
  EXPECT_EQ(child.exitCode, 11u) << child.standardError;
}

// The state report of an F8 marker carries the HQ and audio-source reports of the hooks.
KV_CHILD_CASE(F8HookReports) {
  kvtest::GuestMemory memory;
  if (!memory.Ready()) return 99;
  kvtest::TempFolder folder;
  SetEnvironmentVariableW(L"KESTRION_CONFIG_ROOT", folder.Path().c_str());
  SetEnvironmentVariableW(L"KESTRION_HIDE_WINDOW", L"1");
  host_SetFactorySource(&DoubleFactory);
  deviceOps.Release = &DoubleRelease;
  // A briefing under way and a recorded welcome voice without a managed voice manager.
  *memory.At(0x403384) = 1;
  memory.WriteU32(0x403370, 0x5CE0);
  hook_HqGuardState.owner = 0x500000;
  hook_HqGuardState.vm = 0x5100;
  hook_HqGuardState.voiceHandle = 0x77;
  memory.WriteU32(0x863B68, 1);
  *memory.At(0x863B24) = 1;
  if (!host_PreviewLogStart(folder.Join(L"logs").c_str())) return 100;
  if (!host_CreateMainWindow(GetModuleHandleW(nullptr), SW_SHOW)) return 101;
  SendMessageW(host_Window.window, WM_KEYDOWN, VK_F8, 1);
  host_DestroyMainWindow();
  if (!kvtest::StopPreviewLogWhenWritten(folder.Join(L"logs").c_str())) return 102;
  const std::string text = kvtest::PreviewLogText(folder.Join(L"logs").c_str());
  const size_t marker = text.find("[USER-MARKER-F8]");
  if (marker == std::string::npos) return 103;
  const std::string after = text.substr(marker);
  std::printf("%s", after.c_str());
  return 0;
}

TEST(WindowKeys, F8ReportCarriesTheHqAndAudioSourceReports) {
  const kvtest::ChildResult child = kvtest::RunChild("F8HookReports");
  ASSERT_EQ(child.exitCode, 0u) << child.standardError;
  const std::string& out = child.standardOutput;
  EXPECT_NE(out.find("[hq-guard-audio] handle=00000077 vm=00005100 managed=00000000 controls=0"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("[hq-state] scene=00005CE0 script_done=0 owner=00000000"), std::string::npos);
  EXPECT_NE(out.find("[audio-sources] used=1/64 wrappers=0 invalid=0 stopped_pending=0 "
                     "first_free=0"),
            std::string::npos);
  EXPECT_NE(out.find("[music-state] handle=00000000"), std::string::npos);
}

// The overlay switches on only with developer_menu = 1, read once per process: in a child.
KV_CHILD_CASE(OverlayDrawsAtPresentsOnceTheWindowExists) {
  kvtest::TempFolder folder;
  if (!folder.WriteFile(L"developer.ini", "[Developer]\ndeveloper_menu=1\n")) return 100;
  SetEnvironmentVariableW(L"KESTRION_CONFIG_ROOT", folder.Path().c_str());
  SetEnvironmentVariableW(L"KESTRION_HIDE_WINDOW", L"1");
  host_SetFactorySource(&DoubleFactory);
  deviceOps.Release = &DoubleRelease;
  d3dtest::ScriptedSwapChain chain;
  devtools_SetFpsOverlay(1);
  if (devtools_FpsOverlayEnabled() != 1) return 101;
  d3d8_SwapChainPresent(&chain, 0);
  if (devtools_FpsOverlayPanelState().pixels != nullptr) return 102;  // nothing installed yet
  if (!host_CreateMainWindow(GetModuleHandleW(nullptr), SW_SHOW)) return 103;
  d3d8_SwapChainPresent(&chain, DXGI_PRESENT_TEST);
  if (devtools_FpsOverlayPanelState().pixels != nullptr) return 104;  // test presents skip it
  d3d8_SwapChainPresent(&chain, 0);
  const FpsOverlayPanel panel = devtools_FpsOverlayPanelState();
  host_DestroyMainWindow();
  if (chain.flags.size() != 3) return 105;
  return panel.pixels != nullptr && panel.redrawMs != 0 ? 0 : 106;
}

TEST(WindowOverlay, TheWindowInstallsTheFrameTimeOverlayIntoThePresent) {
  const kvtest::ChildResult child = kvtest::RunChild("OverlayDrawsAtPresentsOnceTheWindowExists");
  ASSERT_TRUE(child.started);
  EXPECT_EQ(child.exitCode, 0u) << child.standardError;
}

// F9 and F11 through the real window procedure reach the tools window and the free camera once
// per press; developer_menu is read once per process, so each setting runs in a child.
KV_CHILD_CASE(MainWindowDeveloperKeys) {
  const bool menu = std::getenv("KVTEST_DEVELOPER_MENU") != nullptr;
  kvtest::TempFolder folder;
  if (!folder.WriteFile(L"developer.ini", menu ? "[Developer]\ndeveloper_menu=1\n"
                                               : "[Developer]\ndeveloper_menu=0\n"))
    return 100;
  SetEnvironmentVariableW(L"KESTRION_CONFIG_ROOT", folder.Path().c_str());
  SetEnvironmentVariableW(L"KESTRION_HIDE_WINDOW", L"1");
  host_SetFactorySource(&DoubleFactory);
  deviceOps.Release = &DoubleRelease;
  if (!host_CreateMainWindow(GetModuleHandleW(nullptr), SW_SHOW)) return 101;
  HWND window = host_Window.window;
  const LPARAM repeat = static_cast<LPARAM>(1) << 30;
  int failures = 0;
  auto check = [&](bool condition, const char* what) {
    if (!condition) {
      std::fprintf(stderr, "failed: %s\n", what);
      ++failures;
    }
  };
  SendMessageW(window, WM_KEYDOWN, VK_F9, repeat | 1);  // a held key's repeats never open it
  check(devtools_ToolsWindowState().window == nullptr, "repeat opened nothing");
  SendMessageW(window, WM_KEYDOWN, VK_F9, 1);
  SendMessageW(window, WM_KEYDOWN, VK_F9, repeat | 1);
  SendMessageW(window, WM_KEYDOWN, VK_F9, repeat | 1);
  check(devtools_WindowVisible() == (menu ? 1 : 0), "F9 opens once");
  check(host_Window.toolsShown == (menu ? 1 : 0), "the window follows the tools");
  SendMessageW(window, WM_KEYDOWN, VK_F11, 1);
  SendMessageW(window, WM_KEYDOWN, VK_F11, repeat | 1);
  check(devtools_FreeCamEnabled() == (menu ? 1 : 0), "F11 toggles once");
  SendMessageW(window, WM_KEYDOWN, VK_F9, 1);
  check(devtools_WindowVisible() == 0, "F9 again hides");
  check(host_Window.toolsShown == 0, "hidden");
  const HWND tools = static_cast<HWND>(devtools_ToolsWindowState().window);
  check(menu ? (tools != nullptr && GetWindow(tools, GW_OWNER) == window) : tools == nullptr,
        "owned by the game window");
  host_DestroyMainWindow();
  return failures;
}

TEST(WindowKeys, F9AndF11ReachTheDeveloperToolsOnlyWithTheMenu) {
  kvtest::ForegroundTurn turn;
  for (const bool menu : {true, false}) {
    SCOPED_TRACE(menu);
    const kvtest::ChildResult child = kvtest::RunChild(
        "MainWindowDeveloperKeys",
        {{"KVTEST_DEVELOPER_MENU", menu ? std::optional<std::string>("1") : std::nullopt}});
    ASSERT_TRUE(child.started);
    EXPECT_EQ(child.exitCode, 0u) << child.standardError;
  }
}

}  // namespace

// The per-frame service point: its order (plugin dispatch and its error box, then the permadeath
// reset, then the input trace) and the logical-input trace with its repeat rule and the one dump
// of the functions entered before the first use press.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "bench/testbench.h"
#include "runtime/hooks/hooks_internal.h"
#include "runtime/mods/mods.h"
#include "tests/fixtures/guest_memory.h"
#include "tests/hooks/guest_layout.h"
#include "tests/hooks/neighbour_doubles.h"

namespace {

constexpr uint32_t kJoystick = 0x650000;
constexpr uint32_t kState = 0x640000;

// Standard error without the plugin double's dispatch lines and the arena's first report.
std::string HookLines(const std::string& text, bool keepPluginFrames) {
  std::istringstream in(kvtest::PlainText(text));
  std::string kept, line;
  while (std::getline(in, line)) {
    if (line.rfind("[VELKO HEAP]", 0) == 0) continue;
    if (!keepPluginFrames && line == "plugin-frame") continue;
    kept += line + "\n";
  }
  return kept;
}

void WriteJoystick(uint32_t device, uint32_t down, uint32_t pressed) {
  guest_WriteU32(kJoystick + 28, device);
  guest_WriteU32(kJoystick + 192, down);
  guest_WriteU32(kJoystick + 196, pressed);
  guest_WriteU32(kJoystick + 200, 0x4);
  *guest_HostAddress(kJoystick + 206) = 1;
}

void ShowBoxOnStandardError(const char* caption, const char*) {
  std::fprintf(stderr, "box: %s\n", caption);
}

KV_CHILD_CASE(HookFrameOrder) {
  if (!kvtest::StartHookGuest("[Mods]\npermadeath=1\n[Permadeath]\nsave_profile=frames\n")) {
    return 2;
  }
  std::memset(guest_HostAddress(kState), 0, 0x100);
  guest_WriteU32(0x3717BC, kState);
  hook_SetMessageBox(ShowBoxOnStandardError);
  WriteJoystick(1, 0, 0);

  mod_RequestPermadeathReset();
  kvtest::PluginHost().frameSucceeds = false;
  hook_InputUpdateFrame(kJoystick);
  kvtest::PluginHost().frameSucceeds = true;
  hook_InputUpdateFrame(kJoystick);
  return 0;
}

TEST(HookFrameService, RunsThePluginsThenTheResetThenTheTrace) {
  const kvtest::ChildResult child =
      kvtest::RunChildInTempFolder("HookFrameOrder", {{"KESTRION_TRACE_INPUT", ""}});
  ASSERT_EQ(child.exitCode, 0u) << child.standardError;
  const std::string trace =
      "Retail logical input: joystick=00650000 current=1 standby=1 down=0000 pressed=0000 "
      "released=0004 pad0_data=0000 pad0_old=0000\n";
  // The failed dispatch shows the plugin box and the frame goes on; the removal without a
  // tracked save fails and shows its box once; the return to the shell is retried next frame.
  EXPECT_EQ(HookLines(child.standardError, true),
            "plugin-frame\nplugin-error\nbox: Permadeath save error\n" + trace + "plugin-frame\n" +
                trace);
}

KV_CHILD_CASE(HookInputTrace) {
  kvtest::GuestMemory memory;
  if (!memory.Ready()) return 2;
  const uint16_t pad0 = 0x1234, pad0Old = 0xBEEF;
  memory.Write(0x7AC848, &pad0, 2);
  memory.Write(0x7AC85A, &pad0Old, 2);
  guest_Context.callHistoryCount = 266;  // the ring holds the newest 256; show its last ten
  for (uint32_t i = 0; i < 256; ++i) guest_Context.callHistory[i] = 0;
  for (uint32_t i = 0; i < 10; ++i) guest_Context.callHistory[(256 + i) % 256] = 0x100000 + i;
  const struct {
    uint32_t device, down, pressed;
  } frames[] = {{1, 0, 0},    {1, 0, 0}, {1, 0, 0}, {1, 0, 0},    {1, 0, 0}, {1, 0, 0},
                {1, 0, 0},    {1, 2, 0}, {1, 2, 0}, {1, 2, 0x10}, {1, 2, 0}, {0, 2, 0},
                {0, 2, 0x10}, {0, 2, 0}};
  for (const auto& frame : frames) {
    WriteJoystick(frame.device, frame.down, frame.pressed);
    hook_InputUpdateFrame(kJoystick);
  }
  hook_InputUpdateFrame(0x3FFFF40);  // the object runs past guest RAM: no line
  return 0;
}

TEST(HookFrameService, LogicalInputTraceWritesChangesAndOneUseDump) {
  EXPECT_EQ(HookLines(kvtest::RunChild("HookInputTrace").standardError, false), "");
  const kvtest::ChildResult child = kvtest::RunChild("HookInputTrace", {{"KESTRION_TRACE_INPUT", ""}});
  ASSERT_EQ(child.exitCode, 0u);
  auto line = [](int device, const char* down, const char* pressed) {
    char text[200];
    std::snprintf(text, sizeof text,
                  "Retail logical input: joystick=00650000 current=%d standby=1 down=%s "
                  "pressed=%s released=0004 pad0_data=1234 pad0_old=BEEF\n",
                  device, down, pressed);
    return std::string(text);
  };
  // The dump lists the whole ring (256 entries), oldest first: 246 zeros, then the ten entries.
  std::string dump = "[USE-DISPATCH-AFTER] count=256";
  for (uint32_t i = 0; i < 256; ++i) {
    if (i % 8 == 0) dump += "\n  ";
    char entry[16];
    std::snprintf(entry, sizeof entry, "%08X ", i < 246 ? 0u : 0x100000 + (i - 246));
    dump += entry;
  }
  dump += "\n";
  std::string expected;
  for (int i = 0; i < 6; ++i) expected += line(1, "0000", "0000");  // six lines whatever
  expected += line(1, "0002", "0000");
  expected += line(1, "0002", "0010");
  expected += dump;
  expected += line(1, "0002", "0000");
  expected += line(0, "0002", "0000");
  expected += line(0, "0002", "0010");
  expected += line(0, "0002", "0000");
  EXPECT_EQ(HookLines(child.standardError, false), expected);
}

}  // namespace

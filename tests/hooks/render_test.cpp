// The render hooks: the light, hair and texture repairs, the stream-source and vertex-shader
// notes the GPU emulation's draws read, and the traces with their caps and the asset summary.
// Counters and one-time switch answers live for the process, so the cases that count lines or
// read switches run in children.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "bench/testbench.h"
#include "runtime/hooks/hooks_internal.h"
#include "runtime/hooks/trace_gates.h"
#include "runtime/nv2a/nv2a_internal.h"
#include "tests/fixtures/guest_memory.h"
#include "tests/fixtures/module/display_routines.h"
#include "tests/fixtures/module/sites.h"
#include "tests/hooks/neighbour_doubles.h"
#include "tests/hooks/site_helpers.h"

namespace {

using kvtest::ReadF32;
using kvtest::WriteF32;
constexpr auto Count = kvtest::CountIn;

// ---- Texture bind ----

KV_CHILD_CASE(HookTextureBind) {
  // Each texture goes through the hook's site as a stack argument, with the stage at ESP + 4 and
  // the texture at ESP + 8. The result is read back from that same stack word, because the hook
  // replaces the argument in place.
  kvtest::GuestMemory memory;
  guest_Context.esp = 0x8BFF00;
  guest_Context.currentFunction = 0x123450;
  for (uint32_t texture : {0x1234u, 0u, 0x3FFFFE0u, 0x3FFFFE1u, 0x10000u, 0xFFFFu}) {
    memory.WriteU32(0x8BFF04, 2);
    memory.WriteU32(0x8BFF08, texture);
    kvtest::SiteRow("hook_TextureBindInvalid")->run();
    std::printf("%08X->%08X\n", texture, memory.ReadU32(0x8BFF08));
  }
  // These 70 calls alone exceed the limit of 64 lines that the parent checks, so the number of
  // lines from the loop above does not matter.
  for (int i = 0; i < 70; ++i) hook_TextureBindInvalid(0x10000, 0, 0xFD000000);
  return 0;
}

TEST(HookRenderRepairs, TexturesOutsideGuestMemoryAreBoundAsNone) {
  const kvtest::ChildResult child = kvtest::RunChild("HookTextureBind");
  ASSERT_EQ(child.exitCode, 0u) << child.standardError;
  // A texture must start at 0x10000 or above and leave 32 bytes before the end of guest memory:
  // 0x3FFFFE0 + 32 = 0x4000000 passes, while 0x3FFFFE1 ends one byte past it. 0xFFFF lies one
  // below the lower bound.
  EXPECT_EQ(kvtest::PlainText(child.standardOutput),
            "00001234->00000000\n00000000->00000000\n03FFFFE0->03FFFFE0\n"
            "03FFFFE1->00000000\n00010000->00010000\n0000FFFF->00000000\n");
  const std::vector<std::string> lines = kvtest::Lines(child.standardError);
  ASSERT_EQ(lines.size(), 64u);
  EXPECT_EQ(lines[0],
            "[TEXTURE-BIND-INVALID] caller=00123450 stage=2 texture=00001234; binding NULL");
}

// ---- Static light ----

constexpr uint32_t kLight = 0x600000;
constexpr uint32_t kCamera = 0x610000;

// Writes a light that meets the conditions for a refresh, with the camera exactly at its reach.
// The clear and the full rewrite undo the change of the case before, so each case spoils one thing
// only.
void WriteLight(const kvtest::GuestMemory& m) {
  std::memset(m.At(kLight), 0, 0x248);
  *m.At(kLight + 0x1A0) = 1;
  m.WriteU32(kLight + 0x1A4, 0xFF8040);
  // Two words mark the pending refresh, this one and the one at +0x240. The case that clears only
  // the second is refused, so one pending word is not enough.
  m.WriteU32(kLight + 0x1A8, 0x80000000);
  m.WriteU32(kLight + 0x240, 0x80000000);
  WriteF32(m, kLight + 0x23C, 2.0f);
  WriteF32(m, kLight + 0x70, 10.0f);
  WriteF32(m, kLight + 0x78, 20.0f);
  WriteF32(m, kLight + 0x154, 12.0f);
  WriteF32(m, kLight + 0x1B0, 2.0f);  // reach 10
  // The hook finds the camera through this pointer. The case without a camera stores 0x3FFFFF0
  // here, so the position at +0x40 would start at 0x4000030, past the end of guest memory.
  m.WriteU32(0x6437B4, kCamera);
  WriteF32(m, kCamera + 0x40, 16.0f);  // 6 and 8 away: distance 10
  WriteF32(m, kCamera + 0x48, 28.0f);
}

TEST(HookRenderRepairs, StaticLightsNearTheCameraTakeTheirRefresh) {
  kvtest::GuestMemory memory;
  ASSERT_TRUE(memory.Ready());
  struct Case {
    const char* what;
    void (*spoil)(const kvtest::GuestMemory&);
    uint32_t expected;
  };
  // The reach is 12 - 2 = 10. The first case has the camera at sqrt(36 + 64) = 10, so the limit
  // itself still counts as near. Moving it to 28.01 gives sqrt(36 + 64.16), about 10.008, and a
  // refusal. With the range at 2 the reach falls to 0. The black case keeps its top byte set, so
  // only the low 24 bits count as colour.
  const Case cases[] = {
      {"awaiting its refresh at the edge of its reach", nullptr, 1},
      {"one refresh word done", [](const kvtest::GuestMemory& m) { m.WriteU32(kLight + 0x240, 0); },
       0},
      {"black", [](const kvtest::GuestMemory& m) { m.WriteU32(kLight + 0x1A4, 0xFF000000); }, 0},
      {"no radius", [](const kvtest::GuestMemory& m) { WriteF32(m, kLight + 0x23C, 0.0f); }, 0},
      {"disabled", [](const kvtest::GuestMemory& m) { *m.At(kLight + 0x1A0) = 2; }, 0},
      {"busy", [](const kvtest::GuestMemory& m) { m.WriteU32(kLight + 0x1D0, 1); }, 0},
      {"camera beyond reach",
       [](const kvtest::GuestMemory& m) { WriteF32(m, kCamera + 0x48, 28.01f); }, 0},
      {"no camera", [](const kvtest::GuestMemory& m) { m.WriteU32(0x6437B4, 0x3FFFFF0); }, 0},
      {"range below reach", [](const kvtest::GuestMemory& m) { WriteF32(m, kLight + 0x154, 2.0f); },
       0},
  };
  for (const Case& c : cases) {
    WriteLight(memory);
    if (c.spoil != nullptr) c.spoil(memory);
    guest_Context.esi = kLight;
    // 9 is neither of the expected answers, so a site that leaves the branch unset fails the
    // check.
    fixture_SiteState.branch = 9;
    testing::internal::CaptureStderr();
    kvtest::SiteRow("hook_StaticLightRefresh")->run();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(fixture_SiteState.branch, c.expected) << c.what;
    if (c.expected == 0) {
      EXPECT_EQ(err, "") << c.what;
    }
  }
}

// ---- Hair order ----

constexpr uint32_t kRenderer = 0x620000;
constexpr uint32_t kRendererClass = 0x621000;
constexpr uint32_t kShader = 0x622000;
constexpr uint32_t kMaterial = 0x623000;
constexpr uint32_t kPlainShader = 0x624000;
constexpr uint32_t kItems = 0x630000;

// Builds what the hair hook walks: four renderers with their pointers at 0x842A00 and four list
// heads at 0x7ACF58, list n belonging to renderer n. An item links to the next through its word at
// +0x90 and names its shader at +0x60 and its material at +0x70. The tests shape the lists with
// Link and read the outcome with Walk.
class HairTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(memory_.Ready());
    *fixture_DisplayRecord() = FixtureDisplayRecord{};
    // The four renderers share this method table. Its entries are fixture routines whose calls and
    // drawn items show up in the display record, which is why the record is cleared before each
    // test.
    memory_.WriteU32(kRendererClass + 0x08, kFixtureRendererBegin);
    memory_.WriteU32(kRendererClass + 0x0C, kFixtureRendererDraw);
    memory_.WriteU32(kRendererClass + 0x10, kFixtureRendererEnd);
    memory_.WriteU32(kRendererClass + 0x14, kFixtureRendererEnd);
    for (uint32_t k = 0; k < 4; ++k) {
      memory_.WriteU32(kRenderer + 0x200 * k, kRendererClass);
      memory_.WriteU32(0x842A00 + 4 * k, kRenderer + 0x200 * k);
    }
    // Fringe and plain items share this material. The words of kPlainShader stay unwritten, so the
    // shader alone makes the difference between them.
    memory_.WriteU32(kMaterial + 0x24, 0xEF72CE17);
    memory_.WriteU32(kShader + 0x30, 0xEF72CE17);
    memory_.WriteU32(kShader + 0x14, 30);
  }
  // Item n of the item area: fringe or plain; returns its address.
  uint32_t Item(uint32_t n, bool fringe) {
    const uint32_t item = kItems + 0x100 * n;
    memory_.WriteU32(item + 0x60, fringe ? kShader : kPlainShader);
    memory_.WriteU32(item + 0x70, kMaterial);
    *memory_.At(item + 0x6C) = 1;
    memory_.WriteU32(item + 0x90, 0);
    return item;
  }
  void Link(uint32_t list, std::initializer_list<uint32_t> items) {
    // link is the address of the word to fill next: first the list head, then +0x90 of the item
    // just stored. The closing zero therefore ends the list, and for an empty list it clears the
    // head.
    uint32_t link = 0x7ACF58 + 4 * list;
    for (uint32_t item : items) {
      memory_.WriteU32(link, item);
      link = item + 0x90;
    }
    memory_.WriteU32(link, 0);
  }
  // The limit of 16 ends the walk on a ring, so a wrongly linked list fails a comparison instead
  // of hanging the test.
  std::vector<uint32_t> Walk(uint32_t list) {
    std::vector<uint32_t> items;
    for (uint32_t item = memory_.ReadU32(0x7ACF58 + 4 * list); item != 0 && items.size() < 16;
         item = memory_.ReadU32(item + 0x90)) {
      items.push_back(item);
    }
    return items;
  }
  kvtest::GuestMemory memory_;
};

TEST_F(HairTest, FringeItemsAreDrawnAtOnceAndLeaveTheirLists) {
  FixtureDisplayRoutines routines;
  const uint32_t a = Item(0, true), b = Item(1, true), c = Item(2, true);
  const uint32_t d = Item(3, true), e = Item(4, false), f = Item(5, true);
  const uint32_t g = Item(6, true);
  Link(0, {a, b, c});  // all fringe: emptied
  Link(1, {d, e, f});  // mixed: the plain item stays
  Link(2, {g});
  memory_.WriteU32(kRenderer + 0x400 + 0x108, 0x4);  // list 2's renderer does not qualify
  Link(3, {});
  // Drawing passes the renderer in ECX, so the hook has to put the guest registers back
  // afterwards. The distinct values make a lost one visible.
  guest_Context.esp = 0x8BFF00;
  guest_Context.ecx = 0x4242;
  guest_Context.esi = 0x5151;
  hook_HairOrder();
  EXPECT_EQ(guest_Context.esp, 0x8BFF00u);
  EXPECT_EQ(guest_Context.ecx, 0x4242u);
  EXPECT_EQ(guest_Context.esi, 0x5151u);

  EXPECT_TRUE(Walk(0).empty());
  // d is unlinked by rewriting the list head and f by rewriting the link of e, so both kinds of
  // removal are covered.
  EXPECT_EQ(Walk(1), std::vector<uint32_t>({e}));
  EXPECT_EQ(Walk(2), std::vector<uint32_t>({g}));
  const FixtureDisplayRecord& record = *fixture_DisplayRecord();
  EXPECT_EQ(record.beginCalls, 2u);  // once per list that drew
  EXPECT_EQ(record.endCalls, 2u);
  ASSERT_EQ(record.drawCalls, 5u);
  const uint32_t order[] = {a, b, c, d, f};
  for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(record.drawnItems[i], order[i]) << i;
  EXPECT_EQ(record.rendererEcx, kRenderer + 0x200);
}

TEST_F(HairTest, BrokenListsEndTheWalk) {
  // A self-linked plain item ends list 0 before the fringe item behind it; a link outside guest
  // memory ends list 1 after its fringe item; two plain items linked in a ring end list 2 at the
  // step limit.
  const uint32_t a = Item(0, false);
  Item(1, true);
  Link(0, {a});
  memory_.WriteU32(a + 0x90, a);
  const uint32_t c = Item(2, true);
  Link(1, {c});
  memory_.WriteU32(c + 0x90, 0x3FFFFF0);
  const uint32_t d = Item(3, false), e = Item(4, false);
  Link(2, {d, e});
  memory_.WriteU32(e + 0x90, d);
  // Without the renderer's methods in the function table nothing is touched.
  hook_HairOrder();
  EXPECT_EQ(fixture_DisplayRecord()->drawCalls, 0u);
  EXPECT_EQ(memory_.ReadU32(0x7ACF58 + 4), c);

  FixtureDisplayRoutines routines;
  hook_HairOrder();
  const FixtureDisplayRecord& record = *fixture_DisplayRecord();
  EXPECT_EQ(record.drawCalls, 1u);
  EXPECT_EQ(record.drawnItems[0], c);
  // Drawing c unlinks it by copying its next word into the head, even though that word leads
  // outside guest memory. The walk ends there instead of following it.
  EXPECT_EQ(memory_.ReadU32(0x7ACF58 + 4), 0x3FFFFF0u);
  EXPECT_EQ(memory_.ReadU32(0x7ACF58), a);
  EXPECT_EQ(memory_.ReadU32(0x7ACF58 + 8), d);
}

KV_CHILD_CASE(HookHairSwitches) {
  kvtest::GuestMemory memory;
  FixtureDisplayRoutines routines;
  memory.WriteU32(0x621000 + 0x08, kFixtureRendererBegin);
  memory.WriteU32(0x621000 + 0x0C, kFixtureRendererDraw);
  memory.WriteU32(0x621000 + 0x10, kFixtureRendererEnd);
  memory.WriteU32(0x621000 + 0x14, kFixtureRendererEnd);
  memory.WriteU32(kRenderer, 0x621000);
  memory.WriteU32(0x842A00, kRenderer);
  memory.WriteU32(kMaterial + 0x24, 0xEF72CE17);
  memory.WriteU32(kShader + 0x30, 0xEF72CE17);
  memory.WriteU32(kShader + 0x14, 30);
  // The hook takes the drawn item off its list, so every round has to rebuild the item and put it
  // back at the head of list 0.
  for (int call = 0; call < 10; ++call) {
    memory.WriteU32(kItems + 0x60, kShader);
    memory.WriteU32(kItems + 0x70, kMaterial);
    *memory.At(kItems + 0x6C) = 1;
    memory.WriteU32(kItems + 0x90, 0);
    memory.WriteU32(0x7ACF58, kItems);
    hook_HairOrder();
  }
  std::printf("drawn=%u\n", fixture_DisplayRecord()->drawCalls);
  return 0;
}

// Ten draws give only 8 trace lines, which is the cap. Isolated input alone changes nothing;
// together with the original-order switch it keeps the hook from drawing the item at all.
TEST(HookRenderRepairs, HairOrderFollowsItsTestSwitches) {
  const struct {
    std::vector<kvtest::EnvChange> env;
    const char* drawn;
    size_t lines;
  } cases[] = {
      {{}, "drawn=10\n", 0},
      {{{"KESTRION_TRACE_HAIR_ORDER", "1"}}, "drawn=10\n", 8},
      {{{"KESTRION_TEST_ISOLATE_INPUT", "1"}}, "drawn=10\n", 0},
      {{{"KESTRION_TEST_ISOLATE_INPUT", "1"}, {"KESTRION_TEST_HAIR_ORIGINAL_ORDER", "1"}},
       "drawn=0\n",
       0},
  };
  for (const auto& c : cases) {
    const kvtest::ChildResult child = kvtest::RunChild("HookHairSwitches", c.env);
    ASSERT_EQ(child.exitCode, 0u) << child.standardError;
    EXPECT_EQ(kvtest::PlainText(child.standardOutput), c.drawn);
    EXPECT_EQ(
        Count(child.standardError, "[HAIR-ORDER] drew 1 fringe item(s) before vehicle glass\n"),
        c.lines);
  }
}

// ---- Stream source and vertex shader ----

TEST(HookRenderFeeds, StreamAndShaderValuesReachTheGpuEmulationWithoutASwitch) {
  kvtest::GuestMemory memory;
  ASSERT_TRUE(memory.Ready());
  constexpr uint32_t kBuffer = 0x640000;
  guest_Context.esp = 0x8BFF00;
  const struct {
    uint32_t stream, data, stride;
  } cases[] = {{0, 0x80123450, 24}, {3, 0x00200000, 16}, {0, 0x00300000, 0}};
  for (const auto& c : cases) {
    memory.WriteU32(kBuffer + 4, c.data);
    memory.WriteU32(0x8BFF04, c.stream);
    memory.WriteU32(0x8BFF08, kBuffer);
    memory.WriteU32(0x8BFF0C, c.stride);
    kvtest::SiteRow("hook_D3dStreamSourceTrace")->run();
    // The top bits are dropped: 0x80123450 becomes offset 0x00123450. The last case shows that a
    // stride of 0 is stored as it is and replaces the 24 set on stream 0 by the first.
    EXPECT_EQ(nv2a_Pgraph.streams[c.stream].offset, c.data & 0x7FFFFFF);
    EXPECT_EQ(nv2a_Pgraph.streams[c.stream].stride, c.stride);
  }
  // A buffer that is not in guest memory sets the stream to nothing.
  hook_D3dStreamSourceTrace(0x3FFFFF8, 24, 0);
  // At 0x3FFFFF8 only 8 bytes are left before the end of guest memory. The offset falls to 0, but
  // the stride of the call is still noted.
  EXPECT_EQ(nv2a_Pgraph.streams[0].offset, 0u);
  EXPECT_EQ(nv2a_Pgraph.streams[0].stride, 24u);
  for (uint32_t shader : {0x142u, 0x0F0001u}) {
    memory.WriteU32(0x8BFF04, shader);
    kvtest::SiteRow("hook_D3dVertexShaderRecordTrace")->run();
    EXPECT_EQ(nv2a_Pgraph.guestVertexShader, shader);
  }
}

KV_CHILD_CASE(HookRenderTraceCaps) {
  kvtest::GuestMemory memory;
  constexpr uint32_t kBuffer = 0x640000;
  for (uint32_t i = 0; i < 200; ++i) {
    memory.WriteU32(kBuffer + 4, 0x2000000 + 0x100 * i);
    hook_D3dStreamSourceTrace(kBuffer, 24, 0);
    hook_D3dStreamSourceTrace(kBuffer, 24, 0);  // the same offset again: no line
  }
  memory.WriteU32(kBuffer + 16, 24);
  memory.WriteU32(kBuffer + 20, 6144);
  for (int i = 0; i < 10; ++i) hook_D3dStreamSourceTrace(kBuffer, 24, 0);
  // i / 2 sends each value twice: 40 calls, 20 changes, 20 lines. Value 0x700101 first arrives
  // with i = 2, the third call, hence call=3 in its line: the number counts calls, not lines.
  for (uint32_t i = 0; i < 40; ++i) hook_D3dVertexShaderRecordTrace(0x700001 + 0x100 * (i / 2));
  // ESI differs across the call, 0x11 against 0x10, while EDI and ESP agree, so one mismatch is
  // enough for a report. The phase 0 calls carry the same values and print nothing.
  for (int i = 0; i < 30; ++i) {
    hook_RenderQueueAbiTrace(1, 2, 3, 0x10, 0x11, 0x20, 0x20, 0x30, 0x30, 0, 0);
    hook_RenderQueueAbiTrace(0, 2, 3, 0x10, 0x11, 0x20, 0x20, 0x30, 0x30, 0, 0);
  }
  // 20 sites compete for 16 slots, so 0xFA656, the seventeenth, gets no line. The 16 sites with a
  // slot receive 3000 * 16 / 20 = 2400 calls, each with a new colour, which is more than the cap
  // of 2048.
  for (uint32_t i = 0; i < 3000; ++i) hook_SatelliteColorTrace(0xFA646 + (i % 20), i);
  for (int i = 0; i < 100; ++i) hook_ScreenFlashSetTrace(0x650000, 0xFFFFFFFF, 0.5f, 1);
  return 0;
}

TEST(HookRenderTraces, EachFamilyStopsAtItsCap) {
  const kvtest::ChildResult quiet = kvtest::RunChild("HookRenderTraceCaps");
  ASSERT_EQ(quiet.exitCode, 0u) << quiet.standardError;
  // Without switches only the always-on queue report writes, 16 lines at most.
  EXPECT_EQ(Count(quiet.standardError, "[RENDER-QUEUE-ABI] "), 16u);
  EXPECT_EQ(Count(quiet.standardError,
                  "[RENDER-QUEUE-ABI] phase=1 shader=2 target=00000003 esi=00000011/00000010 "
                  "edi=00000020/00000020 esp=00000030/00000030\n"),
            16u);
  EXPECT_EQ(kvtest::Lines(quiet.standardError).size(), 16u);

  const kvtest::ChildResult traced =
      kvtest::RunChild("HookRenderTraceCaps", {{"KESTRION_TRACE_STREAM_SOURCE", "1"},
                                               {"KESTRION_TRACE_BRUSH3D_BIND", "1"},
                                               {"KESTRION_TRACE_VERTEX_SHADER_RECORDS", "1"},
                                               {"KESTRION_TRACE_SATELLITE_COLOR", "1"},
                                               {"KESTRION_TRACE_SCREEN_FLASH", "1"}});
  ASSERT_EQ(traced.exitCode, 0u) << traced.standardError;
  EXPECT_EQ(Count(traced.standardError, "[D3D-STREAM-SOURCE] #"), 128u);
  EXPECT_EQ(Count(traced.standardError, "  kseg0-data=00000000 "), 128u);
  EXPECT_EQ(Count(traced.standardError, "[BRUSH3D-BIND] vb=00640000 "), 4u);
  EXPECT_EQ(Count(traced.standardError, "[D3D-VSH-RECORD] "), 20u);  // each change
  EXPECT_EQ(
      Count(traced.standardError, "[D3D-VSH-RECORD] call=3 draw=0 shader=00700101 kind=handle\n"),
      1u);
  // 16 sites at most, each line a changed colour, 2048 lines in all.
  EXPECT_EQ(Count(traced.standardError, "[SATELLITE-COLOR] "), 2048u);
  EXPECT_EQ(Count(traced.standardError, " site=000FA656 "), 0u);
  EXPECT_EQ(Count(traced.standardError, "[SCREEN-FLASH-SET] "), 64u);

  // An empty flash switch counts as off.
  const kvtest::ChildResult empty =
      kvtest::RunChild("HookRenderTraceCaps", {{"KESTRION_TRACE_SCREEN_FLASH", ""}});
  EXPECT_EQ(Count(empty.standardError, "[SCREEN-FLASH-SET] "), 0u);
}

// ---- Dimmer, brushes, Humvee item ----

uint64_t traceClockMs = 5000;
// The case moves this clock by hand, so the dimmer's 250 ms rule gives the same lines on every
// run.
uint64_t TraceClock() {
  return traceClockMs;
}

KV_CHILD_CASE(HookLateRenderTraces) {
  kvtest::GuestMemory memory;
  hook_SetClock(&TraceClock);
  // The dimmer: a line for the first sight and each change, and every 250 ms while its timer runs.
  constexpr uint32_t kDimmer = 0x680000;
  hook_ScreenDimmerTrace(kDimmer);
  hook_ScreenDimmerTrace(kDimmer);  // unchanged, no timer
  memory.WriteU32(kDimmer + 4, 0x80000000);
  hook_ScreenDimmerTrace(kDimmer);
  WriteF32(memory, kDimmer + 0x14, 0.5f);
  for (int i = 0; i < 10; ++i) {
    // Steps of 100 ms do not divide 250 evenly: after the line at 5100 the next is due at 5350 and
    // comes with the call at 5400, and so on to 5700 and 6000.
    traceClockMs += 100;
    hook_ScreenDimmerTrace(kDimmer);  // the first call sees the timer change
  }
  // The brushes: the 2D trace waits for a menu label line; the 3D stages cap at 16 and 256.
  constexpr uint32_t kPrimitive = 0x681000;
  constexpr uint32_t kObject = 0x682000;
  memory.WriteU32(kPrimitive + 4, kObject);
  memory.WriteU32(kObject + 68, 0x683000);
  hook_BrushTextureTrace(4, kPrimitive);
  hook_MenuLabelLineCount = 1;
  for (int i = 0; i < 200; ++i) hook_BrushTextureTrace(4, kPrimitive);
  // Each stage has its own cap: 300 calls give 16 lines for stage 1, 256 for stage 2 and 16 for
  // stage 3, 288 in all.
  for (uint32_t stage = 1; stage <= 3; ++stage) {
    for (int i = 0; i < 300; ++i) hook_BrushTextureTrace(stage, kPrimitive);
  }
  // The Humvee item: only once the aircraft route is done, and only the first all-zero item.
  constexpr uint32_t kItem = 0x684000;
  hook_HumveeRenderItemTrace(kItem);
  input_TestRouteState.aircraftDone = 1;
  // A 1 at +24 is enough for the item to be passed over. The word at +0x60 is not part of the
  // all-zero test: it holds 0x685000 in the call that prints, where it appears as prim.
  memory.WriteU32(kItem + 24, 1);
  hook_HumveeRenderItemTrace(kItem);
  memory.WriteU32(kItem + 24, 0);
  memory.WriteU32(kItem + 0x60, 0x685000);
  hook_HumveeRenderItemTrace(kItem);
  hook_HumveeRenderItemTrace(kItem);
  hook_SetClock(nullptr);
  return 0;
}

TEST(HookRenderTraces, LateTracesFollowTheirGatesAndCaps) {
  const kvtest::ChildResult child =
      kvtest::RunChild("HookLateRenderTraces", {{"KESTRION_TRACE_SCREEN_FLASH", "1"},
                                                {"KESTRION_TRACE_BRUSH2D_MENU", "1"},
                                                {"KESTRION_TRACE_BRUSH3D_PAINT", "1"},
                                                {"KESTRION_TRACE_HUMVEE_RENDER_ITEM", "1"}});
  ASSERT_EQ(child.exitCode, 0u) << child.standardError;
  // First sight, the colour change, the timer change at 5100, then 5400, 5700 and 6000.
  EXPECT_EQ(Count(child.standardError, "[SCREEN-DIMMER] "), 6u) << child.standardError;
  EXPECT_EQ(Count(child.standardError, " object=00680000 dimmer=80000000 flag=0 "), 5u);
  EXPECT_EQ(Count(child.standardError, "[BRUSH2D-TEXTURE] "), 128u);
  EXPECT_EQ(Count(child.standardError, "[BRUSH3D-PAINT] #1 stage=1 "), 1u);
  EXPECT_EQ(Count(child.standardError, "[BRUSH3D-PAINT] "), 16u + 256u + 16u);
  EXPECT_EQ(Count(child.standardError, "  data="), 16u + 256u + 16u);
  EXPECT_EQ(Count(child.standardError, "[HUMVEE-RENDER-ITEM] item=00684000 prim=00685000 "), 1u);
  EXPECT_EQ(Count(child.standardError, "  world"), 4u);

  const kvtest::ChildResult off = kvtest::RunChild("HookLateRenderTraces");
  ASSERT_EQ(off.exitCode, 0u) << off.standardError;
  EXPECT_EQ(off.standardError, "");
}

// ---- Road block ----

KV_CHILD_CASE(HookRoadblockFilter) {
  kvtest::GuestMemory memory;
  constexpr uint32_t kModel = 0x660000;
  constexpr uint32_t kPrimitives = 0x661000;
  memory.WriteU32(kModel + 0x80, kPrimitives);
  const int16_t count = 3;
  memory.Write(kModel + 0x78, &count, 2);
  const uint32_t filtered = hook_RoadblockModelFilter();
  hook_RoadblockModelTrace(1, 0, 0x1A2B, kModel);  // names the model when the segment matches
  hook_RoadblockModelTrace(2, kModel, 0, 0);
  hook_RoadblockModelTrace(2, kModel + 4, 0, 0);  // another model: no line
  // Primitives lie 88 bytes apart and the model has 3, so of these five addresses indexes 0 to 2
  // print and 3 and 4 do not. The call after the loop points 4 bytes into the first primitive,
  // matches no start and prints nothing.
  for (uint32_t i = 0; i < 5; ++i) hook_RoadblockPrimitiveTrace(0, kPrimitives + 88 * i);
  hook_RoadblockPrimitiveTrace(0, kPrimitives + 4);
  // Queue items drawing the model's second primitive, before and after their render call; an
  // item of another primitive gives no line.
  memory.WriteU32(0x690000 + 0x60, kPrimitives + 88);
  memory.WriteU32(0x691000 + 0x60, kPrimitives + 88 * 3);
  for (uint32_t phase = 0; phase < 2; ++phase) {
    hook_RenderQueueAbiTrace(phase, 1, 0, 0, 0, 0, 0, 0, 0, 0x690000, 0x692000);
    hook_RenderQueueAbiTrace(phase, 1, 0, 0, 0, 0, 0, 0, 0, 0x691000, 0x692000);
  }
  std::printf("filter=%u flag=%u\n", filtered, RoadblockModelFlag);
  return 0;
}

// 0x and 0xZZ carry no hex digits and leave the trace off. 0x1A2B matches the segment passed in
// the child. 1 turns the flag on, but the child's segment is not 0, so no model is named and the
// primitive and queue traces have nothing to match.
TEST(HookRenderTraces, TheRoadblockSwitchFiltersByModelSegment) {
  const struct {
    const char* value;  // null: unset
    const char* result;
    size_t modelLines, primitiveLines, queueLines;
  } cases[] = {
      {nullptr, "filter=0 flag=0\n", 0, 0, 0}, {"0x", "filter=0 flag=0\n", 0, 0, 0},
      {"0xZZ", "filter=0 flag=0\n", 0, 0, 0},  {"0x1A2B", "filter=1 flag=1\n", 2, 3, 2},
      {"1", "filter=1 flag=1\n", 0, 0, 0},  // no filter: only segment 0 names a model
  };
  for (const auto& c : cases) {
    std::vector<kvtest::EnvChange> env;
    if (c.value != nullptr) env.push_back({"KESTRION_TRACE_ROADBLOCK_MODEL", c.value});
    const kvtest::ChildResult child = kvtest::RunChild("HookRoadblockFilter", env);
    ASSERT_EQ(child.exitCode, 0u) << child.standardError;
    EXPECT_EQ(kvtest::PlainText(child.standardOutput), c.result) << (c.value ? c.value : "-");
    EXPECT_EQ(Count(child.standardError, "[ROADBLOCK-MODEL] "), c.modelLines);
    EXPECT_EQ(Count(child.standardError, "[ROADBLOCK-PRIMITIVE] "), c.primitiveLines);
    EXPECT_EQ(Count(child.standardError, "[ROADBLOCK-QUEUE] "), c.queueLines);
    EXPECT_EQ(Count(child.standardError, " item=00690000 shader-object=00692000 "), c.queueLines);
  }
}

// ---- World traces and the asset summary ----

TEST(HookRenderTraces, OpenAssetSummariesGatherTheWorldTranslations) {
  kvtest::GuestMemory memory;
  ASSERT_TRUE(memory.Ready());
  WorldAssetSummary& summary = hook_WorldAssetSummary;
  // The summary is a process-wide object and this test runs outside a child, so its state is put
  // back at the end for the tests that follow.
  const WorldAssetSummary saved = summary;
  summary = WorldAssetSummary{};
  // Writes the translation at +48, the fourth row of a 4x4 float matrix, and returns the address
  // so that the call can stand as an argument.
  auto matrix = [&](uint32_t at, float x, float y, float z) {
    const float t[3] = {x, y, z};
    memory.Write(at + 48, t, 12);
    return at;
  };
  // Closed: nothing is gathered.
  hook_WorldComposedTrace(1, matrix(0x670000, 0, 0, 0), matrix(0x670100, 1, 2, 3));
  EXPECT_EQ(summary.composedTotal, 0u);

  summary.state = 1;
  // The first argument picks the counter: 1 counts as a property, 2 as a spore. The translation
  // gathered is that of the second matrix, while the first stays at the origin.
  hook_WorldComposedTrace(1, matrix(0x670000, 0, 0, 0), matrix(0x670100, 1000, 2, -1000));
  hook_WorldComposedTrace(2, matrix(0x670200, 0, 0, 0), matrix(0x670300, 1236, 5, -1350));
  hook_WorldComposedTrace(2, matrix(0x670400, 0, 0, 0), matrix(0x670500, -50, 9, 7));
  EXPECT_EQ(summary.composedTotal, 3u);
  EXPECT_EQ(summary.composedProperties, 1u);
  EXPECT_EQ(summary.composedSpores, 2u);
  EXPECT_EQ(summary.composedMinimum[0], -50.0f);
  EXPECT_EQ(summary.composedMaximum[2], 7.0f);
  // Nearness is measured to a fixed point at x = 1236, z = -1356. (1236, -1350) is 6 away from it
  // and (1000, -1000) about 427.
  EXPECT_EQ(summary.composedNearest[0], 1236.0f);
  EXPECT_EQ(summary.composedNearest[2], -1350.0f);

  hook_WorldXfrmTrace(matrix(0x671000, 100, 1, 100), 0);
  hook_WorldXfrmTrace(matrix(0x671100, -1236, 1, 1356), 0);  // its mirror is the point itself
  EXPECT_EQ(summary.transforms, 2u);
  // As passed, (100, 100) is about 1847 from the point and (-1236, 1356) about 3670, so the first
  // wins. Mirroring negates x and z, which turns the second into (1236, -1356), at distance 0. The
  // extremes below use the translations as passed, not their mirrors.
  EXPECT_EQ(summary.nearestShell[0], 100.0f);
  EXPECT_EQ(summary.rotatedNearest[0], 1236.0f);
  EXPECT_EQ(summary.rotatedNearest[2], -1356.0f);
  EXPECT_EQ(summary.minimum[0], -1236.0f);
  EXPECT_EQ(summary.maximum[2], 1356.0f);
  summary = saved;
}

}  // namespace

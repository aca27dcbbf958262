// The display hooks: the HUD scope stack over the game's 2D stream, the prompt stretch, the
// projection entry and refresh, the frame-rate repairs, the device-creation retry and the
// one-time install. The options are the real store with its applied values set per case.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "bench/testbench.h"
#include "runtime/hooks/guest_values.h"
#include "runtime/hooks/hooks_internal.h"
#include "runtime/options/options.h"
#include "tests/fixtures/guest_memory.h"
#include "tests/fixtures/module/display_routines.h"
#include "tests/fixtures/module/sites.h"
#include "tests/hooks/neighbour_doubles.h"
#include "tests/hooks/site_helpers.h"

namespace {

using kvtest::ReadF32;
using kvtest::WriteF32;
constexpr auto Count = kvtest::CountIn;

// Applied options: aspect 0 4:3, 1 16:9, 2 16:10, 3 21:9.
void SetOptions(int aspect, int fov = 55, int resolution = 0) {
  // The cases write straight into the live store, so no options file or menu is involved. Copying
  // applied to pending leaves no unapplied change between the two.
  OptionsState* options = options_State();
  options->loaded = 1;
  options->applied.aspectRatio = aspect;
  options->applied.fov = fov;
  options->applied.resolutionScale = resolution;
  options->pending = options->applied;
}

// ---- HUD ----

constexpr uint32_t kVertexBase = 0x700000;
// Quad records are 28 bytes long, with a signed 16-bit left edge at +16 and right edge at +20.
// Vertices are 20 bytes long with x as a float at the start.
constexpr uint32_t kQuadBase = 0x710000;
constexpr uint32_t kElementClass = 0x500000;  // a method table with the draw method at +24
constexpr uint32_t kPlainElement = 0x520000;
constexpr uint32_t kPlainStyle = 0x530000;

// Each case puts a scope around some drawing: a push, one or more draws, then a pop that rewrites
// what was drawn since the push. The fixture builds the guest elements and the stream by hand,
// because the hooks find both through fixed guest addresses.
class HudTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(memory_.Ready());
    fixture_SiteState = FixtureSiteState{};
    SetOptions(1);
    memory_.WriteU32(kElementClass + 24, 0x20AB50);
    // A listed element with its style, and a special one.
    memory_.WriteU32(0x342F80, kElementClass);
    // The word after an element's class is the address of its style, and the draw method sits at
    // +24 of the class. An element needs the expected method there to get a scope.
    memory_.WriteU32(0x342F84, 0x342F30);
    memory_.WriteU32(0x35CDC8, 0x2EC264);
    memory_.WriteU32(0x35CDCC, 0x364170);
    memory_.WriteU32(0x2EC264 + 24, 0x20AB50);
    // A plain-class element at x 100 whose style adds 20 and scales by 1: centre 120.
    memory_.WriteU32(kPlainElement, 0x2F55A0);
    memory_.WriteU32(kPlainElement + 4, kPlainStyle);
    memory_.WriteU32(0x2F55A0 + 24, 0x20AB50);
    WriteF32(memory_, kPlainElement + 0x1C, 100.0f);
    WriteF32(memory_, kPlainStyle + 0x48, 20.0f);
    WriteF32(memory_, kPlainStyle + 0x3C, 1.0f);
    // The stream starts with two vertices (40 bytes) and three quads already in it, so a scope
    // opens in the middle. The vertex a case draws lands at kVertexBase + 40 and its quad is
    // number 3.
    SetStream(kVertexBase, kVertexBase + 40, kQuadBase, 3);
  }
  // An open scope makes the ratio 1, so a push without its pop shows up here at a wide aspect. At
  // 4:3 both sides are 1 and the check cannot tell. The scope stack outlives a test, so a leftover
  // scope would also spoil the next one.
  void TearDown() override { EXPECT_EQ(hook_HudAspectRatio(), OutsideStretch()); }

  // The screen's shape divided by 4:3, worked out apart from the hook. 16:9 gives 48/36 = 1.3333
  // and 21:9 gives 63/36 = 1.75. The starting values of 4 and 3 give 1 if the call leaves them
  // alone.
  static float OutsideStretch() {
    int w = 4;
    int h = 3;
    options_AspectRatioFraction(&w, &h);
    return static_cast<float>(w * 3) / static_cast<float>(h * 4);
  }
  void SetStream(uint32_t vertexBase, uint32_t vertexNext, uint32_t quadBase, uint32_t quads) {
    memory_.WriteU32(0x7AC800, vertexBase);
    memory_.WriteU32(0x7AC804, vertexNext);
    memory_.WriteU32(0x7AC810, quadBase);
    memory_.WriteU32(0x7AC814, quads);
  }
  // Draws one vertex and one quad at the stream's ends.
  void Draw(float x, int16_t left, int16_t right) {
    // Both write positions come from guest memory, so a draw lands wherever SetStream or an
    // earlier draw left the stream. Vertex and quad are then counted in, as the pop works from
    // these two ends.
    const uint32_t vertex = memory_.ReadU32(0x7AC804);
    const uint32_t quads = memory_.ReadU32(0x7AC814);
    const uint32_t quad = memory_.ReadU32(0x7AC810) + 28 * quads;
    WriteF32(memory_, vertex, x);
    memory_.Write(quad + 16, &left, 2);
    memory_.Write(quad + 20, &right, 2);
    memory_.WriteU32(0x7AC804, vertex + 20);
    memory_.WriteU32(0x7AC814, quads + 1);
  }
  // Reads from kQuadBase itself and not from the stream's pointer, so it suits only cases whose
  // quads start there.
  int16_t Edge(uint32_t quad, uint32_t offset) const {
    int16_t value;
    std::memcpy(&value, memory_.At(kQuadBase + 28 * quad + offset), 2);
    return value;
  }
  kvtest::GuestMemory memory_;
};

// A point moves to centre + (x - centre) * squeeze, where squeeze is the inverse of the stretch:
// 3/4 at 16:9. Around 320, x 100 becomes 320 - 220 * 0.75 = 155 and 200 becomes 230. The plain
// element turns about 120, so 220 becomes 120 + 100 * 0.75 = 195.
TEST_F(HudTest, ScopesSqueezeWhatWasDrawnAroundTheirCentre) {
  struct Case {
    int aspect;
    uint32_t element;
    float x;
    int16_t left, right;
    float expectedX;
    int16_t expectedLeft, expectedRight;
  };
  // The special element's rows put the vertex at 0 and at 639.5, the two screen edges, where it
  // must stay while the quad still moves. In the last row the edge 137.14 is stored as the whole
  // number 137, while the vertex keeps its fraction.
  const Case cases[] = {
      {1, 0x342F80, 100.0f, 100, 200, 155.0f, 155, 230},  // listed, 16:9, centre 320
      {1, 0x342F80, 0.0f, 0, 640, 80.0f, 0, 640},         // full-width quad kept
      {0, 0x342F80, 100.0f, 100, 200, 100.0f, 100, 200},  // 4:3: squeeze 1 moves nothing
      {1, 0x35CDC8, 0.0f, 100, 200, 0.0f, 155, 230},      // special keeps edge vertices
      {1, 0x35CDC8, 639.5f, 100, 200, 639.5f, 155, 230},
      {1, kPlainElement, 220.0f, 100, 200, 195.0f, 105, 180},  // plain, centre 120
      {0, kPlainElement, 220.0f, 100, 200, 220.0f, 100, 200},  // 4:3: no scope at all
      {3, 0x342F80, 0.0f, 0, 320, 137.14285f, 137, 320},       // 21:9, squeeze 4/7
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.element << " aspect " << c.aspect << " x " << c.x);
    SetOptions(c.aspect);
    // The previous case moved the stream's ends, so they are put back; otherwise this vertex and
    // quad would land beyond the places read below.
    SetStream(kVertexBase, kVertexBase + 40, kQuadBase, 3);
    hook_HudAspectPush(c.element);
    Draw(c.x, c.left, c.right);
    hook_HudAspectPop();
    EXPECT_FLOAT_EQ(ReadF32(memory_, kVertexBase + 40), c.expectedX);
    EXPECT_EQ(Edge(3, 16), c.expectedLeft);
    EXPECT_EQ(Edge(3, 20), c.expectedRight);
  }
}

// An anchored element gets its centre from a record made earlier, and that record holds for the
// class the element had at the time. Guest memory is reused, so the same address with another
// class must not inherit the old centre.
TEST_F(HudTest, AnchoredElementsCountWhileTheirClassIsTheRecordedOne) {
  constexpr uint32_t kElement = 0x35D100;
  constexpr uint32_t kStyle = 0x363FD0;
  memory_.WriteU32(kElement, kElementClass);
  memory_.WriteU32(kElement + 4, kStyle);
  WriteF32(memory_, kElement + 0x1C, 100.0f);
  WriteF32(memory_, kStyle + 0x48, 0.0f);
  WriteF32(memory_, kStyle + 0x3C, 1.0f);
  // The offset for alignment 1 is added to the recorded x, so 35 + 5 gives the anchor of 40.
  WriteF32(memory_, 0x3015BC, 5.0f);  // alignment 1
  // Recorded at x 35 with alignment 1: anchor 40, recorded 100; drawn later at x 100 the centre
  // is 100 + 40 - 100 = 40.
  hook_HudAnchorRecord(kElement, 35.0f, 1);
  hook_HudAspectPush(kElement);
  Draw(200.0f, 0, 0);
  hook_HudAspectPop();
  // Around centre 40 at 16:9, x 200 becomes 40 + 160 * 0.75 = 160. With the screen centre of 320
  // it would have been 230, so the value shows which centre was used.
  EXPECT_FLOAT_EQ(ReadF32(memory_, kVertexBase + 40), 160.0f);

  // A new class in the element's memory: no scope.
  memory_.WriteU32(kElement, 0x501000);
  // The new class has the expected draw method too, which leaves the changed class address as the
  // one reason for refusing the scope.
  memory_.WriteU32(0x501000 + 24, 0x20AB50);
  SetStream(kVertexBase, kVertexBase + 40, kQuadBase, 3);
  hook_HudAspectPush(kElement);
  Draw(200.0f, 0, 0);
  hook_HudAspectPop();
  EXPECT_FLOAT_EQ(ReadF32(memory_, kVertexBase + 40), 200.0f);

  // An unrecorded element of the range, an alignment above 8 and a wrong draw method: no scope.
  hook_HudAnchorRecord(0x35D200, 35.0f, 9);
  // The two elements fail for different reasons: the first because alignment 9 made no usable
  // record, the second because nothing was written at +24 of its class.
  for (uint32_t element : {0x35D200u, 0x342FACu}) {
    SetStream(kVertexBase, kVertexBase + 40, kQuadBase, 3);
    memory_.WriteU32(0x342FAC, 0x502000);  // its class lacks the draw method
    memory_.WriteU32(0x342FB0, 0x342F30);
    hook_HudAspectPush(element);
    Draw(200.0f, 0, 0);
    hook_HudAspectPop();
    EXPECT_FLOAT_EQ(ReadF32(memory_, kVertexBase + 40), 200.0f) << element;
  }
}

// The stack holds sixteen scopes but the depth still counts a push beyond that, so pushes and pops
// stay paired. If the extra push were not counted, its pop would close the sixteenth scope too
// early.
TEST_F(HudTest, SeventeenNestedPushesMakeSixteenScopes) {
  for (int i = 0; i < 17; ++i) hook_HudAspectPush(0x342F80);
  // Outside a scope the ratio at 16:9 is 1.3333, so exactly 1 shows that a scope is open.
  EXPECT_EQ(hook_HudAspectRatio(), 1.0f);
  Draw(100.0f, 100, 200);
  // The seventeenth pop only restores the depth; the sixteenth squeezes once.
  hook_HudAspectPop();
  // The pop that matches the uncounted seventeenth scope must leave the vertex where it was drawn.
  // The next one moves it to 155.
  EXPECT_FLOAT_EQ(ReadF32(memory_, kVertexBase + 40), 100.0f);
  hook_HudAspectPop();
  EXPECT_FLOAT_EQ(ReadF32(memory_, kVertexBase + 40), 155.0f);
  // Two pops are done, so these fifteen bring the total to seventeen and the depth to 0. The one
  // after them must not take the depth below 0, or a later push would start from a wrong place.
  for (int i = 0; i < 15; ++i) hook_HudAspectPop();
  hook_HudAspectPop();  // at depth 0: nothing
  EXPECT_FLOAT_EQ(hook_HudAspectRatio(), 1.3333334f);
}

// The pop trusts its recorded positions only while the stream still agrees with them. Each case
// breaks one such condition and expects the vertex to stay at 100, even where only the quads are
// at odds: the pop then drops the vertices as well.
TEST_F(HudTest, AStreamThatDoesNotHoldTogetherIsLeftAlone) {
  struct Case {
    const char* what;
    uint32_t vertexBase, quadBase, quadsBefore;
    // A plain function pointer, so the lambdas below cannot capture anything and get the guest
    // memory as an argument. Null means that the starting numbers alone break the rule.
    void (*change)(const kvtest::GuestMemory&);
  };
  // The second case starts at 2500 quads and its draw makes the 2501st. The third adds 8 bytes
  // after the draw, so 28 bytes have been written since the push, which is not a whole number of
  // 20-byte vertices.
  const Case cases[] = {
      {"moved stream", kVertexBase, kQuadBase, 3,
       [](const kvtest::GuestMemory& m) { m.WriteU32(0x7AC800, kVertexBase + 20); }},
      {"2501 quads", kVertexBase, kQuadBase, 2500, nullptr},
      {"partial vertex", kVertexBase, kQuadBase, 3,
       [](const kvtest::GuestMemory& m) { m.WriteU32(0x7AC804, m.ReadU32(0x7AC804) + 8); }},
      {"moved quads", kVertexBase, kQuadBase, 3,
       [](const kvtest::GuestMemory& m) { m.WriteU32(0x7AC810, kQuadBase + 28); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetStream(c.vertexBase, c.vertexBase + 40, c.quadBase, c.quadsBefore);
    hook_HudAspectPush(0x342F80);
    // Read before the draw, since the draw moves the next-vertex pointer past the vertex to be
    // checked.
    const uint32_t vertex = memory_.ReadU32(0x7AC804);
    Draw(100.0f, 100, 200);
    if (c.change != nullptr) c.change(memory_);
    hook_HudAspectPop();
    EXPECT_FLOAT_EQ(ReadF32(memory_, vertex), 100.0f);
  }
}

TEST_F(HudTest, AStreamAtTheTopOfGuestMemoryIsNotWrittenPastIt) {
  // Within the stream's limits, but the vertices drawn since the push run past guest RAM: the
  // pop writes nothing at all (one vertex inside RAM stays as drawn).
  constexpr uint32_t kTopBase = 0x3FF0000;
  // 0x3FFFFEC + 20 is 0x4000000, the end of guest RAM, so the first vertex fits exactly and the
  // second would begin outside.
  const uint32_t start = 0x3FFFFEC;  // one vertex inside, the rest beyond
  SetStream(kTopBase, start, kQuadBase, 3);
  hook_HudAspectPush(0x342F80);
  WriteF32(memory_, start, 100.0f);
  // Claims forty vertices since the push, 800 bytes, of which only the first 20 lie in RAM. The
  // range has to be checked as a whole before the first write, or that first vertex would be
  // moved.
  memory_.WriteU32(0x7AC804, start + 20 * 40);
  hook_HudAspectPop();
  EXPECT_FLOAT_EQ(ReadF32(memory_, start), 100.0f);

  // Quads whose records run past guest RAM.
  constexpr uint32_t kTopQuads = 0x3FFFF00;
  SetStream(kVertexBase, kVertexBase + 40, kTopQuads, 0);
  hook_HudAspectPush(0x342F80);
  int16_t left = 100;
  memory_.Write(kTopQuads + 16, &left, 2);
  Draw(100.0f, 100, 200);
  // 2000 quads is under the limit of 2500, so the count alone does not stop the pop. From
  // kTopQuads there are 256 bytes left, room for nine records of 28 bytes.
  memory_.WriteU32(0x7AC814, 2000);
  hook_HudAspectPop();
  // This vertex is well inside RAM and would go to 155 by itself. It stays because the quads fail,
  // which shows that both ranges are checked before either is written.
  EXPECT_FLOAT_EQ(ReadF32(memory_, kVertexBase + 40), 100.0f);
  int16_t kept;
  std::memcpy(&kept, memory_.At(kTopQuads + 16), 2);
  EXPECT_EQ(kept, 100);
}

TEST_F(HudTest, PromptStretchAndLineScaleFollowTheScope) {
  const struct {
    int aspect;
    float stretch;
  } stretches[] = {{0, 1.0f}, {1, 1.3333334f}, {2, 1.2f}, {3, 1.75f}};
  // Outside a scope the prompt is stretched by the ratio itself: 48/40 = 1.2 for 16:10 and 63/36 =
  // 1.75 for 21:9.
  for (const auto& s : stretches) {
    SetOptions(s.aspect);
    EXPECT_FLOAT_EQ(hook_HudAspectRatio(), s.stretch) << s.aspect;
  }
  SetOptions(1);
  // With no scope open the line keeps its width whatever its size. Inside a scope the same
  // arguments give a larger scale, as the end of the test shows.
  EXPECT_EQ(hook_HudLineScale(0.5f, 1.0f, 0.0f), 1.0f);
  hook_HudAspectPush(0x342F80);
  EXPECT_EQ(hook_HudAspectRatio(), 1.0f);
  // Width 2 x 0.25 from the stack, the pair (1, 0): v = 0.75 x 0.5 at a 480-line picture.
  guest_Context.esp = 0x8BFE00;
  WriteF32(memory_, 0x8BFE00 + 184, 0.25f);
  // Two direction pairs for the two sites: (1, 0) is read by the first and (4, 0) by the second.
  // The scale is 1/v while v is below 1, so the first gives 1/0.375 = 2.667, and it stays at 1
  // from there on.
  WriteF32(memory_, 0x7AB614, 1.0f);
  WriteF32(memory_, 0x7AB618, 0.0f);
  WriteF32(memory_, 0x7AB61C, 4.0f);
  WriteF32(memory_, 0x7AB620, 0.0f);
  kvtest::SiteRow("hook_HudLineScale", 0)->run();
  EXPECT_FLOAT_EQ(fixture_SiteState.operand, 1.0f / 0.375f);
  kvtest::SiteRow("hook_HudLineScale", 1)->run();  // v = 3 x 0.5 = 1.5: wide enough
  EXPECT_EQ(fixture_SiteState.operand, 1.0f);
  // 720 lines are 1.5 times 480, so v = 0.375 * 1.5 = 0.5625 and the line needs less widening than
  // before.
  SetOptions(1, 55, 1);  // a 720-line picture: v = 0.5625
  EXPECT_FLOAT_EQ(hook_HudLineScale(0.5f, 1.0f, 0.0f), 1.0f / 0.5625f);
  SetOptions(1);
  hook_HudAspectPop();
}

// ---- Camera projection ----

constexpr uint32_t kCamera = 0x560000;

// Sets up a camera whose first word marks it as the game's own, along with the retail angle and
// shape values, so that a test can tell a changed projection argument from an untouched one.
class ProjectionTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(memory_.Ready());
    fixture_SiteState = FixtureSiteState{};
    *fixture_DisplayRecord() = FixtureDisplayRecord{};
    memory_.WriteU32(0x6437B4, kCamera);
    memory_.WriteU32(kCamera, 0x300DC4);
    WriteF32(memory_, kCamera + 0xA0, 800.0f);
    WriteF32(memory_, 0x300DC8, 0.959931f);  // 55 degrees
    WriteF32(memory_, 0x300DCC, 0.75f);
  }
  kvtest::GuestMemory memory_;
};

TEST_F(ProjectionTest, RefreshCallsTheProjectionOnceAndRestoresTheContext) {
  // Supplies the projection routine for the life of this object. Without it the refresh finds
  // nothing to call, which the next test relies on.
  FixtureDisplayRoutines routines;
  for (int aspect : {0, 1}) {
    SCOPED_TRACE(aspect);
    SetOptions(aspect);
    *fixture_DisplayRecord() = FixtureDisplayRecord{};
    // The refresh runs guest code from host code, so it must put back the registers and the x87
    // stack it found. These odd values, with 2.5 on the x87 top, make any leftover visible.
    guest_Context.esp = 0x8BFF00;
    guest_Context.eax = 0x1234;
    guest_Context.ecx = 0x5678;
    guest_X87Push(2.5);
    testing::internal::CaptureStderr();
    hook_CameraProjectionRefresh();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(guest_Context.esp, 0x8BFF00u);
    EXPECT_EQ(guest_Context.eax, 0x1234u);
    EXPECT_EQ(guest_Context.ecx, 0x5678u);
    // Popping also takes away the value pushed above, so the next aspect starts at the same x87
    // depth.
    EXPECT_EQ(guest_X87Pop(), 2.5);

    const FixtureDisplayRecord& record = *fixture_DisplayRecord();
    // An assertion and not an expectation, because the recorded arguments below mean nothing
    // unless the routine was called.
    ASSERT_EQ(record.projectionCalls, 1u);
    EXPECT_EQ(record.projectionEcx, kCamera);
    EXPECT_FLOAT_EQ(record.projectionArguments[0], 0.2f);
    EXPECT_FLOAT_EQ(record.projectionArguments[1], 800.0f);
    EXPECT_EQ(*memory_.At(0x6437D0), aspect != 0 ? 1 : 0);
    EXPECT_EQ(Count(err, "[VELKO-OPTIONS] refreshed retail camera projection camera=00560000"), 1u);
    if (aspect == 0) {
      // 4:3 and 55 degrees leave the retail values.
      EXPECT_FLOAT_EQ(record.projectionArguments[2], 0.959931f);
      EXPECT_FLOAT_EQ(record.projectionArguments[3], 0.75f);
    } else {
      EXPECT_FLOAT_EQ(record.projectionArguments[3], kOptionsProjectionValues[1]);
      // The field of view option is still 55 degrees here, so the angle differs because of the
      // wide aspect alone.
      EXPECT_NE(record.projectionArguments[2], 0.959931f);
    }
  }
}

TEST_F(ProjectionTest, OnlyTheGameCameraIsAdjusted) {
  // 90 degrees at 4:3 makes the option the one source of change, since the aspect by itself leaves
  // the angle as it is.
  SetOptions(0, 90);
  EXPECT_FLOAT_EQ(hook_CameraFovApply(kCamera, 0.959931f), options_ConvertFov(0.959931f));
  EXPECT_NE(hook_CameraFovApply(kCamera, 0.959931f), 0.959931f);
  EXPECT_EQ(hook_CameraDrawDistanceScale(kCamera, 800.0f), 800.0f * options_ObjectDistanceScale());
  // The camera is recognised by its first word, so another value there makes the same address a
  // foreign camera and its angle passes through unchanged.
  memory_.WriteU32(kCamera, 0x300DC0);
  EXPECT_EQ(hook_CameraFovApply(kCamera, 0.959931f), 0.959931f);
  EXPECT_EQ(hook_CameraFovApply(0x3FFFFF0, 0.5f), 0.5f);
  // No camera, or no projection routine: nothing is called and no line written.
  memory_.WriteU32(kCamera, 0x300DC4);
  testing::internal::CaptureStderr();
  hook_CameraProjectionRefresh();  // the fixture module alone has no projection routine
  // Now the opposite half: the routine exists, but the pointer to the camera is null. The refresh
  // must stop before it writes its log line.
  memory_.WriteU32(0x6437B4, 0);
  {
    FixtureDisplayRoutines routines;
    hook_CameraProjectionRefresh();
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(fixture_DisplayRecord()->projectionCalls, 0u);
  SetOptions(0);
}

// ---- Frame-rate repairs ----

class RepairTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(memory_.Ready());
    fixture_SiteState = FixtureSiteState{};
    guest_Context.esp = 0x8BFE00;
  }
  kvtest::GuestMemory memory_;
};

// The gate adds up frame time and step per object and lets the sum through once a sixtieth of a
// second has gathered. At 120 Hz the steps 0.25 and 0.5 give 0 and then 0.75; at 30 Hz each frame
// is long enough to pass its own step at once.
TEST_F(RepairTest, StepGateRunsOncePerSixtiethWithTheGatheredValue) {
  struct Frame {
    float frameTime, step;
    float result;
    uint32_t flag;
  };
  struct Case {
    const char* what;
    uint32_t object;
    Frame frames[4];
  };
  // In the NaN case the bad frame throws away what was gathered, itself included. The last result
  // is therefore 0.25 + 0.5 = 0.75 and not 1.5. Each case has its own object address, so nothing
  // gathered carries over from the case before.
  const Case cases[] = {
      {"120 Hz",
       0x580000,
       {{1 / 120.0f, 0.25f, 0.0f, 0},
        {1 / 120.0f, 0.5f, 0.75f, 1},
        {1 / 120.0f, 0.25f, 0.0f, 0},
        {1 / 120.0f, 0.25f, 0.5f, 0}}},
      {"30 Hz",
       0x581000,
       {{1 / 30.0f, 0.5f, 0.5f, 1},
        {1 / 30.0f, 0.5f, 0.5f, 1},
        {1 / 30.0f, 0.5f, 0.5f, 1},
        {1 / 30.0f, 0.5f, 0.5f, 1}}},
      {"NaN",
       0x582000,
       {{1 / 120.0f, 0.25f, 0.0f, 0},
        {NAN, 0.5f, 0.0f, 0},
        {1 / 120.0f, 0.25f, 0.0f, 0},
        {1 / 120.0f, 0.5f, 0.75f, 1}}},
  };
  const FixtureSite* gate = kvtest::SiteRow("hook_FrameStep60Gate");
  ASSERT_NE(gate, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    guest_Context.esi = c.object;
    for (uint32_t i = 0; i < 4; ++i) {
      // The update number must rise by one per frame, because the gate takes a gap as a break and
      // starts again.
      memory_.WriteU32(c.object + 0x58, 100 + i);
      WriteF32(memory_, 0x413F98, c.frames[i].frameTime);
      // The stack slot is both input and output: the gate replaces the step with the gathered
      // value, or with 0 when this frame is to be skipped.
      WriteF32(memory_, guest_Context.esp + 24, c.frames[i].step);
      gate->run();
      EXPECT_FLOAT_EQ(ReadF32(memory_, guest_Context.esp + 24), c.frames[i].result) << i;
      EXPECT_EQ(fixture_SiteState.branch, c.frames[i].result > 0.0f ? 1u : 0u) << i;
      EXPECT_EQ(fixture_SiteState.hostFlag, c.frames[i].flag) << i;
    }
  }
  // An update number out of sequence restarts the gathering.
  uint32_t flag = 0;
  EXPECT_EQ(hook_FrameStep60Gate(0x583000, 1, 1 / 120.0f, 1.0f, &flag), 0.0f);
  EXPECT_EQ(hook_FrameStep60Gate(0x583000, 5, 1 / 120.0f, 1.0f, &flag), 0.0f);
  // Updates 5 and 6 follow each other, so their steps add up to 2. A result of 3 would mean that
  // update 1 survived the gap.
  EXPECT_EQ(hook_FrameStep60Gate(0x583000, 6, 1 / 120.0f, 1.0f, &flag), 2.0f);
}

TEST_F(RepairTest, FractionCarryGathersWholeCountsOnTheX87Top) {
  // The carry lives on between calls, so an earlier test could have left a fraction that would
  // shift the results below.
  hook_FrameFractionCarry(NAN);  // clears the carry
  const FixtureSite* carry = kvtest::SiteRow("hook_FrameFractionCarry");
  // Adding 0.4 each time gives 0.4, 0.8 and 1.2; the third call hands out the whole 1 and keeps
  // 0.2, and the fourth reaches 0.6.
  const double results[] = {0.0, 0.0, 1.0, 0.0};
  // A value under the working one, which must still be there at the end: the site replaces the x87
  // top and may not change the depth.
  guest_X87Push(7.0);
  for (double expected : results) {
    guest_X87Push(0.4);
    carry->run();
    EXPECT_DOUBLE_EQ(guest_X87Pop(), expected);
  }
  EXPECT_EQ(guest_X87Pop(), 7.0);
  // Values it does not handle pass unchanged and clear the carry.
  for (double odd : {-1.0, 3e9, static_cast<double>(INFINITY)}) {
    EXPECT_EQ(hook_FrameFractionCarry(odd), odd);
  }
  // The loop of 0.4 left about 0.6 behind. With that still in the carry, 0.9 would reach 1.5 and
  // return 1, so 0 shows that it was cleared.
  EXPECT_EQ(hook_FrameFractionCarry(0.9), 0.0);
}

// Runs in a child process so that each run can have its own environment switches. It prints the
// results for the parent to compare.
KV_CHILD_CASE(HookTurbulenceAndTurret) {
  kvtest::GuestMemory memory;
  // This first word marks the object as a turret, and the object at 0x591000 has no such mark. The
  // 0.3 and 0.6 are the same numbers given to guest_SmoothTurretAngle below, so the hook's result
  // can be matched with a direct call.
  memory.WriteU32(0x590000, 0x2E70E4);
  WriteF32(memory, 0x590014, 0.3f);
  WriteF32(memory, 0x590024, 0.6f);
  std::printf("%.9g %.9g %.9g\n", hook_TurbulenceDampingFix(1 / 60.0f),
              hook_TurbulenceDampingFix(0.0f), hook_TurbulenceDampingFix(0.05f));
  std::printf("%.9g %.9g\n", hook_TurretRollStability(0x590000, 1.0f, 0.0f, 1 / 60.0f),
              hook_TurretRollStability(0x591000, 1.0f, 0.0f, 1 / 60.0f));
  std::printf("%.9g\n", guest_SmoothTurretAngle(1.0f, 0.0f, 0.3f, 0.6f, 1 / 60.0f));
  return 0;
}

TEST(HookFrameRepairs, TurbulenceAndTurretFollowTheirSwitches) {
  // The unsmoothed blend covers 12.5/60 = 0.2083 of the way from 0 to 1. It is computed in double
  // and narrowed once at the end, because the printed digits are compared exactly.
  const float retailBlend = static_cast<float>(0.0 + 1.0 * (static_cast<double>(1 / 60.0f) * 12.5));
  char expectedBlend[32];
  std::snprintf(expectedBlend, sizeof expectedBlend, "%.9g", static_cast<double>(retailBlend));

  const kvtest::ChildResult on = kvtest::RunChild("HookTurbulenceAndTurret");
  ASSERT_EQ(on.exitCode, 0u) << on.standardError;
  const std::vector<std::string> lines = kvtest::Lines(on.standardOutput);
  ASSERT_EQ(lines.size(), 3u);
  // A frame of 1/60 is raised to 1/30, while 0 and the longer 0.05 pass through unchanged.
  EXPECT_EQ(lines[0], "0.0333333351 0 0.0500000007");
  EXPECT_EQ(lines[1], lines[2] + " " + expectedBlend);  // the turret class is smoothed

  const kvtest::ChildResult off = kvtest::RunChild(
      "HookTurbulenceAndTurret", {{"KESTRION_DISABLE_TURBULENCE_DAMPING_FIX", ""},
                                  {"KESTRION_DISABLE_TURRET_ROLL_STABILITY", "0"}});
  ASSERT_EQ(off.exitCode, 0u) << off.standardError;
  const std::vector<std::string> retail = kvtest::Lines(off.standardOutput);
  ASSERT_EQ(retail.size(), 3u);
  // With the repair off, the 1/60 frame comes back as it went in.
  EXPECT_EQ(retail[0], "0.0166666675 0 0.0500000007");
  EXPECT_EQ(retail[1], std::string(expectedBlend) + " " + expectedBlend);
}

// The expected vectors come from running the core's correction on the same inputs, so this test
// covers the hook's conditions and its reading and writing of guest memory, not the formula.
TEST_F(RepairTest, MotionCorrectionAppliesOnlyToTheFallingState) {
  constexpr uint32_t kObject = 0x5A0000;
  const uint32_t position = guest_Context.esp + 36;
  constexpr uint32_t kVelocity = 0x5A1000;
  guest_Context.esi = kObject;
  guest_Context.eax = kVelocity;
  // The site rewrites position and velocity in place, so the whole state is rebuilt before each
  // run. Clearing 0xF0 bytes reaches exactly to the end of the start vector at +0xE4.
  auto prepare = [&] {
    std::memset(memory_.At(kObject), 0, 0xF0);
    *memory_.At(kObject + 0xA4) = 1;
    *memory_.At(kObject + 0x61) = 1;
    *memory_.At(kObject + 0x63) = 1;
    WriteF32(memory_, 0x30E8D0, 10.0f);
    WriteF32(memory_, kObject + 0xD0, 1.0f);
    const float direction[3] = {0.0f, -1.0f, 0.0f};
    const float start[3] = {1.0f, 2.0f, 3.0f};
    const float end[3] = {1.0f, 1.5f, 3.0f};
    const float velocity[3] = {0.0f, -30.0f, 0.0f};
    memory_.Write(kObject + 0xCC, direction, 12);
    memory_.Write(kObject + 0xE4, start, 12);
    memory_.Write(position, end, 12);
    memory_.Write(kVelocity, velocity, 12);
    WriteF32(memory_, 0x413F98, 1 / 120.0f);
  };
  // What the core's correction makes of the state, computed beside the hook.
  prepare();
  // Taken back out of guest memory, so that the core gets the very bits the hook will read and the
  // results can be compared byte for byte.
  float direction[3], start[3], end[3], velocity[3];
  std::memcpy(direction, memory_.At(kObject + 0xCC), 12);
  std::memcpy(start, memory_.At(kObject + 0xE4), 12);
  std::memcpy(end, memory_.At(position), 12);
  std::memcpy(velocity, memory_.At(kVelocity), 12);
  guest_CorrectMotionStep(1 / 120.0f, direction, start, end, velocity);
  kvtest::SiteRow("hook_MotionStepCorrection")->run();
  EXPECT_EQ(std::memcmp(memory_.At(position), end, 12), 0);
  EXPECT_EQ(std::memcmp(memory_.At(kVelocity), velocity, 12), 0);

  // Any condition unmet: the vectors stay as the game left them.
  const std::pair<uint32_t, uint8_t> spoilers[] = {{0xA4, 0}, {0x62, 1}, {0x60, 1}, {0xC4, 1}};
  for (const auto& [offset, value] : spoilers) {
    prepare();
    *memory_.At(kObject + offset) = value;
    const float before = ReadF32(memory_, position + 4);
    kvtest::SiteRow("hook_MotionStepCorrection")->run();
    EXPECT_EQ(ReadF32(memory_, position + 4), before) << offset;
  }
}

// ---- Device creation ----

constexpr uint32_t kPresentParameters = 0x5B0000;

// Needs a process of its own, because a second creation failure ends it. The parent chooses the
// results of the first and later calls and the number of runs through the environment.
KV_CHILD_CASE(HookDeviceCreation) {
  kvtest::GuestMemory memory;
  FixtureDisplayRoutines routines;
  FixtureDisplayRecord* record = fixture_DisplayRecord();
  *record = FixtureDisplayRecord{};
  record->createResults[0] =
      static_cast<uint32_t>(std::strtoul(std::getenv("KVTEST_FIRST"), nullptr, 16));
  record->createResults[1] =
      static_cast<uint32_t>(std::strtoul(std::getenv("KVTEST_LATER"), nullptr, 16));
  const int runs = std::atoi(std::getenv("KVTEST_RUNS"));
  for (int run = 0; run < runs; ++run) {
    // The request is for two back buffers and multisample type 4. Both are written again for each
    // run, since the retry changes them.
    memory.WriteU32(kPresentParameters + 12, 2);
    memory.WriteU32(kPresentParameters + 16, 4);
    memory.WriteU32(0x7AD604, 0);
    guest_Context.esp = 0x8BFF00;
    guest_Context.esi = kPresentParameters;
    // Stands in for the return address of a guest call. The printed esp must be back at 0x8BFF00,
    // which shows that the routine took it off.
    guest_Push(0);
    guest_FunctionTableLookup(kFixtureDeviceCreation)();
    std::printf("run=%d eax=%08X device=%08X esp=%08X\n", run, guest_Context.eax,
                memory.ReadU32(0x7AD604), guest_Context.esp);
  }
  std::printf("calls=%u ms=%u,%u bb=%u,%u setting=%u\n", record->createCalls,
              record->createMultisample[0], record->createMultisample[1],
              record->createBackBuffers[0], record->createBackBuffers[1], memory.ReadU32(0x30F270));
  return 0;
}

TEST(HookDeviceCreation, AnOutOfMemoryFailureRetriesWithoutMultisampling) {
  const kvtest::ChildResult child =
      kvtest::RunChild("HookDeviceCreation",
                       {{"KVTEST_FIRST", "8876017C"}, {"KVTEST_LATER", "0"}, {"KVTEST_RUNS", "1"}});
  ASSERT_EQ(child.exitCode, 0u) << child.standardError;
  // The second call asks for type 17 and one back buffer in place of 4 and 2. The setting in guest
  // memory changes to 17 as well.
  EXPECT_EQ(kvtest::PlainText(child.standardOutput),
            "run=0 eax=00000000 device=00ABC000 esp=008BFF00\n"
            "calls=2 ms=4,17 bb=2,1 setting=17\n");
  EXPECT_EQ(kvtest::PlainText(child.standardError),
            "[RENDERER-RECOVERY] CreateDevice allocation failure 8876017C; retrying retail "
            "non-AA mode\n"
            "[RENDERER-RECOVERY] non-AA CreateDevice result=00000000\n");
}

TEST(HookDeviceCreation, ASecondFailureEndsTheProcessWithItsResult) {
  const kvtest::ChildResult child = kvtest::RunChild(
      "HookDeviceCreation",
      {{"KVTEST_FIRST", "8876017C"}, {"KVTEST_LATER", "8876017C"}, {"KVTEST_RUNS", "1"}});
  // The failure code becomes the exit code, and the empty output shows that control never came
  // back to the line that prints the run.
  EXPECT_EQ(child.exitCode, 0x8876017Cu);
  EXPECT_EQ(child.standardOutput, "");
  EXPECT_EQ(Count(child.standardError,
                  "[RENDERER-RECOVERY] Cannot create graphics device (HRESULT=8876017C); "
                  "refusing null-device rendering\n"),
            1u);
}

TEST(HookDeviceCreation, TheTestInjectionFiresOnceAndHonoursItsGate) {
  const std::string gate = testing::TempDir() + "renderer-oom-gate";
  // A file left by an earlier run would open the gate too soon.
  std::remove(gate.c_str());
  // Creation itself succeeds in both runs, so any failure comes from the injection. Two runs are
  // needed to see that it fires once.
  const std::vector<kvtest::EnvChange> base = {{"KVTEST_FIRST", "0"},
                                               {"KVTEST_LATER", "0"},
                                               {"KVTEST_RUNS", "2"},
                                               {"VOVODEDUV_TEST_RENDERER_OOM_ONCE", "1"},
                                               {"VOVODEDUV_TEST_RENDERER_OOM_MULTISAMPLE", "4"}};
  const std::string injected =
      "[RENDERER-RECOVERY] TEST injected allocation failure before CreateDevice\n";

  const kvtest::ChildResult fired = kvtest::RunChild("HookDeviceCreation", base);
  ASSERT_EQ(fired.exitCode, 0u) << fired.standardError;
  EXPECT_EQ(Count(fired.standardError, injected), 1u);
  EXPECT_EQ(Count(fired.standardError, "allocation failure 8007000E; retrying"), 1u);
  // The injected run creates once without multisampling; the second run creates normally.
  EXPECT_EQ(kvtest::Lines(fired.standardOutput).back(), "calls=2 ms=17,4 bb=1,2 setting=17");

  std::vector<kvtest::EnvChange> gated = base;
  gated.push_back({"VOVODEDUV_TEST_RENDERER_OOM_GATE", gate});
  const kvtest::ChildResult closed = kvtest::RunChild("HookDeviceCreation", gated);
  // A gate is named but its file does not exist yet, which holds the injection back.
  EXPECT_EQ(Count(closed.standardError, injected), 0u);
  // An empty file is enough, as the gate looks at its presence.
  std::FILE* file = std::fopen(gate.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  std::fclose(file);
  const kvtest::ChildResult open = kvtest::RunChild("HookDeviceCreation", gated);
  EXPECT_EQ(Count(open.standardError, injected), 1u);
  std::remove(gate.c_str());

  std::vector<kvtest::EnvChange> otherType = base;
  // Replaces the last entry of the list, the multisample type. The request uses type 4, so an
  // injection meant for type 5 finds no match.
  otherType[4] = {"VOVODEDUV_TEST_RENDERER_OOM_MULTISAMPLE", "5"};
  EXPECT_EQ(Count(kvtest::RunChild("HookDeviceCreation", otherType).standardError, injected), 0u);
}

// ---- Install, id table ----

KV_CHILD_CASE(HookCallbacksInstall) {
  // Called twice on purpose: the second call must not start the input again, so the count printed
  // is 1.
  hook_TraceFrameCallbacksInstall();
  hook_TraceFrameCallbacksInstall();
  std::printf("input=%u\n", kvtest::InputInitCalls());
  return 0;
}

TEST(HookCallbacksInstall, InputStartsOnceWithOrWithoutTraceSwitches) {
  // The trace switches ask for additional callbacks; the input has to start once whether or not
  // they are set.
  for (const std::vector<kvtest::EnvChange>& env :
       {std::vector<kvtest::EnvChange>{},
        std::vector<kvtest::EnvChange>{{"KESTRION_TRACE_CAMERA_MODE", "1"},
                                       {"KESTRION_TRACE_VEHICLE_FRAMES", "1"}}}) {
    const kvtest::ChildResult child = kvtest::RunChild("HookCallbacksInstall", env);
    ASSERT_EQ(child.exitCode, 0u) << child.standardError;
    EXPECT_EQ(kvtest::PlainText(child.standardOutput), "input=1\n");
  }
}

TEST(HookGuestIdTable, LookupProbesFromTheIdsSlot) {
  kvtest::GuestMemory memory;
  ASSERT_TRUE(memory.Ready());
  // The slot is the id's low 14 bits, so 0x14005 and 0x24005 both belong in slot 5. The search
  // then moves on to slot 6, where the wanted id is.
  constexpr uint32_t kId = 0x00014005;            // slot 5
  memory.WriteU32(0x624070 + 4 * 5, 0x00024005);  // another id in its slot
  memory.WriteU32(0x624070 + 4 * 6, kId);
  memory.WriteU32(0x614070 + 4 * 6, 0x5C0000);
  memory.WriteU32(0x5C0000 + 36, 0xFEED);
  // The object is 16 bytes below the end of RAM, so its word at +36 would lie outside. The lookup
  // still reports the address but returns 0 for the value.
  memory.WriteU32(0x624070 + 4 * 0x3FFF, 0x3FFF);
  memory.WriteU32(0x614070 + 4 * 0x3FFF, 0x3FFFFF0);
  // Starts at a value no lookup should give, so an output that was never written would be noticed.
  uint32_t object = 1;
  EXPECT_EQ(hook_GuestIdTableLookup(kId, &object), 0xFEEDu);
  EXPECT_EQ(object, 0x5C0000u);
  EXPECT_EQ(hook_GuestIdTableLookup(0x3FFF, &object), 0u);  // object too near the end
  EXPECT_EQ(object, 0x3FFFFF0u);
  // 0x7007 belongs in slot 0x3007, which holds nothing. The object is set to 0, so the address
  // from the previous lookup does not linger.
  EXPECT_EQ(hook_GuestIdTableLookup(0x7007, &object), 0u);  // an empty slot ends the search
  EXPECT_EQ(object, 0u);
}

}  // namespace

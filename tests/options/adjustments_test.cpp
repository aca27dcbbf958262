// The option-driven adjustments over real ini files: every function as one table of (options,
// input) → result, the blend repair as sequences of calls over synthetic guest memory, the scale
// repair, and the pointer rule on the repairs' guest addresses.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "runtime/core/core.h"
#include "runtime/options/options.h"
#include "tests/fixtures/guest_memory.h"
#include "tests/options/options_folder.h"

namespace {

// Both input < 0 and input > 1 are false for a NaN, so a range check built from those two alone
// would let it through. The blend case that uses this value expects a reset.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr uint32_t kMark = kOgBugsBlendMark;

// 55 and 90 degrees in radians, as single-precision values.
const float k55Degrees = 55.0f * 0.017453292f;
// Built from the same single-precision factor as the 55-degree value, because the field-of-view
// rows turn one into the other within 1e-5.
const float k90Degrees = 90.0f * 0.017453292f;
const float k40Degrees = 40.0f * 0.017453292f;

// Keeps the product of tan(fov / 2) and the projection value constant: equal values give the angle
// back, and a smaller target widens it. For fov 1.0, 0.7 and 0.573 the result is about 1.177. It
// is worked out in double and narrowed at the end, so the rows that use it allow 1e-6.
float ExpectedProjectionFov(float fov, float projection, float target) {
  return static_cast<float>(2.0 * std::atan(std::tan(fov * 0.5) * projection / target));
}

// Every function as a call of two values; integer results and arguments are exact as doubles.
using Call = double (*)(double a, double b);
// The value is narrowed to float before the call, as the function would receive it. The lambda
// captures nothing and so converts to the plain function pointer of Call. The second value is
// ignored and is 0 in the rows that use this macro.
#define KV_FLOAT1(fn) [](double a, double) -> double { return fn(static_cast<float>(a)); }
#define KV_FLOAT2(fn) \
  [](double a, double b) -> double { return fn(static_cast<float>(a), static_cast<float>(b)); }
// The second value is a whole number held in a double, which represents each 32-bit integer
// exactly.
#define KV_FLOAT_WORD(fn) \
  [](double a, double b) -> double { return fn(static_cast<float>(a), static_cast<uint32_t>(b)); }
// Identifiers such as 0x9FDBE410 go through double unharmed; a float has too few bits for them and
// would change the value.
#define KV_WORD1(fn) [](double a, double) -> double { return fn(static_cast<uint32_t>(a)); }
#define KV_WORD2(fn) \
  [](double a, double b) -> double { return fn(static_cast<uint32_t>(a), static_cast<uint32_t>(b)); }

struct AdjustmentCase {
  // Written to the ini file for the row. An empty text leaves the option out and so tests its
  // default.
  const char* options;  // VelkoOptions lines
  const char* function;
  Call call;
  double a, b;
  double expected;
  // An allowance is given where the expected value comes from a rounded factor or from
  // trigonometry, not where the product is exact.
  double tolerance;  // 0 = exact
};

// The centred squeeze keeps its centre fixed: 200 + (100 - 200) x 0.75 = 125, and x = 0 about 256
// becomes 256 - 192 = 64. The width factor multiplies by 1 / f and then caps, so 0.9 x 1.3333 =
// 1.2 gives 1.0. Squared wake distances take the squared factor, 100 x 1.5 x 1.5 = 225, while the
// inverse is divided by the plain one, 300 / 3 = 100. The size choice depends on the order of its
// two identifiers.
const AdjustmentCase kAdjustmentCases[] = {
    // HUD squeeze: unchanged at 4:3, f = 0.75, 0.8333333 and 0.5714286 elsewhere.
    {"AspectRatio=0", "HudScaleX", KV_FLOAT1(options_HudScaleX), 100, 0, 100, 0},
    {"AspectRatio=0", "HudScaleXAroundCentre", KV_FLOAT1(options_HudScaleXAroundCentre), 0, 0, 0,
     0},
    {"AspectRatio=0", "HudScaleXAround", KV_FLOAT2(options_HudScaleXAround), 10, 300, 10, 0},
    {"AspectRatio=1", "HudScaleX", KV_FLOAT1(options_HudScaleX), 100, 0, 75, 0},
    {"AspectRatio=1", "HudScaleXAroundCentre", KV_FLOAT1(options_HudScaleXAroundCentre), 0, 0, 64,
     0},
    {"AspectRatio=1", "HudScaleXAroundCentre", KV_FLOAT1(options_HudScaleXAroundCentre), 256, 0,
     256, 0},
    {"AspectRatio=1", "HudScaleXAround", KV_FLOAT2(options_HudScaleXAround), 100, 200, 125, 0},
    {"AspectRatio=2", "HudScaleX", KV_FLOAT1(options_HudScaleX), 120, 0, 100, 1e-4},
    {"AspectRatio=3", "HudScaleX", KV_FLOAT1(options_HudScaleX), 210, 0, 120, 1e-4},
    {"AspectRatio=3", "HudScaleXAround", KV_FLOAT2(options_HudScaleXAround), 0, 70, 30, 1e-5},
    // Width factor: capped at 1.0, non-positive widths unchanged.
    {"AspectRatio=0", "AspectWidthFactor", KV_FLOAT1(options_AspectWidthFactor), 0.9, 0, 0.9f, 0},
    {"AspectRatio=1", "AspectWidthFactor", KV_FLOAT1(options_AspectWidthFactor), 0.9, 0, 1.0, 0},
    {"AspectRatio=1", "AspectWidthFactor", KV_FLOAT1(options_AspectWidthFactor), -1, 0, -1, 0},
    {"AspectRatio=1", "AspectWidthFactor", KV_FLOAT1(options_AspectWidthFactor), 0, 0, 0, 0},
    {"AspectRatio=1", "AspectWidthFactor", KV_FLOAT1(options_AspectWidthFactor), 0.5, 0,
     0.5f * 1.3333334f, 0},
    {"AspectRatio=3", "AspectWidthFactor", KV_FLOAT1(options_AspectWidthFactor), 0.5, 0, 0.875, 0},
    // Field of view: unchanged at 55 degrees; the reference 55 becomes the option's angle.
    {"FOV=55", "ConvertFov", KV_FLOAT1(options_ConvertFov), 0.7f, 0, 0.7f, 0},
    {"FOV=90", "ConvertFov", KV_FLOAT1(options_ConvertFov), k55Degrees, 0, k90Degrees, 1e-5},
    {"FOV=40", "ConvertFov", KV_FLOAT1(options_ConvertFov), k55Degrees, 0, k40Degrees, 1e-5},
    {"FOV=90", "ConvertFov", KV_FLOAT1(options_ConvertFov), 0, 0, 0, 0},
    // Projection: the aspect's value, or the game's own at 4:3.
    {"AspectRatio=0", "AspectProjectionValue", KV_FLOAT1(options_AspectProjectionValue), 0.7f, 0,
     0.7f, 0},
    {"AspectRatio=1", "AspectProjectionValue", KV_FLOAT1(options_AspectProjectionValue), 0.7f, 0,
     0.573f, 0},
    {"AspectRatio=3", "AspectProjectionValue", KV_FLOAT1(options_AspectProjectionValue), 0.7f, 0,
     0.43657148f, 0},
    {"AspectRatio=0", "AspectAdjustedFov", KV_FLOAT2(options_AspectAdjustedFov), 1.0, 0.7f, 1.0,
     1e-6},
    {"AspectRatio=1", "AspectAdjustedFov", KV_FLOAT2(options_AspectAdjustedFov), 1.0, 0.7f,
     ExpectedProjectionFov(1.0f, 0.7f, 0.573f), 1e-6},
    {"AspectRatio=2", "AspectAdjustedFov", KV_FLOAT2(options_AspectAdjustedFov), 1.0, 0.7f,
     ExpectedProjectionFov(1.0f, 0.7f, 0.6366667f), 1e-6},
    {"AspectRatio=1", "AspectAdjustedFov", KV_FLOAT2(options_AspectAdjustedFov), 1.0, 0, 1.0, 0},
    {"AspectRatio=1", "AspectAdjustedFov", KV_FLOAT2(options_AspectAdjustedFov), 1.0, -2, 1.0, 0},
    {"AspectRatio=0", "AspectAdjustedFov", KV_FLOAT2(options_AspectAdjustedFov), 1.0, 0, 1.0, 0},
    // NPC wake-up and draw distances.
    {"NpcWakeDistance=0", "NpcWakeDistanceSquared", KV_FLOAT1(options_NpcWakeDistanceSquared), 100,
     0, 100, 0},
    {"NpcWakeDistance=1", "NpcWakeDistanceSquared", KV_FLOAT1(options_NpcWakeDistanceSquared), 100,
     0, 225, 0},
    {"NpcWakeDistance=3", "NpcWakeDistanceSquared", KV_FLOAT1(options_NpcWakeDistanceSquared), 100,
     0, 900, 0},
    {"NpcWakeDistance=3", "NpcWakeDistanceInverse", KV_FLOAT1(options_NpcWakeDistanceInverse), 300,
     0, 100, 0},
    {"NpcWakeDistance=2", "NpcWakeDistanceInverse", KV_FLOAT1(options_NpcWakeDistanceInverse), 300,
     0, 150, 0},
    // The draw distance option is always index 0, whatever the file says.
    {"NpcDrawDistance=3", "NpcDrawDistanceScale", KV_FLOAT1(options_NpcDrawDistanceScale), 50, 0,
     50, 0},
    {"NpcDrawDistance=3", "NpcDrawDistanceForClass", KV_FLOAT_WORD(options_NpcDrawDistanceForClass),
     50, 5, 50, 0},
    {"NpcLOD=1", "NpcLodForcesHigh", KV_WORD1(options_NpcLodForcesHigh), 5, 0, 1, 0},
    {"NpcLOD=1", "NpcLodForcesHigh", KV_WORD1(options_NpcLodForcesHigh), 4, 0, 0, 0},
    {"NpcLOD=0", "NpcLodForcesHigh", KV_WORD1(options_NpcLodForcesHigh), 5, 0, 0, 0},
    {"NpcLOD=0", "NpcLodLevelRemap", KV_WORD1(options_NpcLodLevelRemap), 2, 0, 1, 0},
    {"NpcLOD=1", "NpcLodLevelRemap", KV_WORD1(options_NpcLodLevelRemap), 3, 0, 3, 0},
    {"NpcLOD=1", "NpcLodLevelRemap", KV_WORD1(options_NpcLodLevelRemap), 0, 0, 0, 0},
    // The OGBugs repairs: on only with OGBugs 0 (the default keeps the game's faults).
    {"OGBugs=0", "OgBugsChooseSize", KV_WORD2(options_OgBugsChooseSize), 0x9FDBE410, 0x5120F434,
     460, 0},
    {"OGBugs=1", "OgBugsChooseSize", KV_WORD2(options_OgBugsChooseSize), 0x9FDBE410, 0x5120F434,
     464, 0},
    {"", "OgBugsChooseSize", KV_WORD2(options_OgBugsChooseSize), 0x9FDBE410, 0x5120F434, 464, 0},
    {"OGBugs=0", "OgBugsChooseSize", KV_WORD2(options_OgBugsChooseSize), 0x5120F434, 0x9FDBE410,
     464, 0},
    {"OGBugs=0", "OgBugsChooseSize", KV_WORD2(options_OgBugsChooseSize), 0x9FDBE410, 0, 464, 0},
    {"OGBugs=1", "OgBugsChooseSize", KV_WORD2(options_OgBugsChooseSize), 0, 0x5120F434, 464, 0},
    {"OGBugs=1", "OgBugsGate", KV_WORD1(options_OgBugsGate), 7, 0, 7, 0},
    {"OGBugs=0", "OgBugsGate", KV_WORD1(options_OgBugsGate), 7, 0, 0, 0},
    {"OGBugs=0", "OgBugsSwapId", KV_WORD1(options_OgBugsSwapId), 0xFD50E6A3, 0, 0xC69A677B, 0},
    {"OGBugs=1", "OgBugsSwapId", KV_WORD1(options_OgBugsSwapId), 0xFD50E6A3, 0, 0xFD50E6A3, 0},
    {"OGBugs=0", "OgBugsSwapId", KV_WORD1(options_OgBugsSwapId), 0xC69A677B, 0, 0xC69A677B, 0},
};

TEST(OptionsAdjustments, EachFunctionGivesItsResultUnderItsOptions) {
  for (const AdjustmentCase& c : kAdjustmentCases) {
    // One loop runs the whole table, so the trace is what names the failing row.
    SCOPED_TRACE(std::string(c.function) + " (" + std::to_string(c.a) + ", " +
                 std::to_string(c.b) + ") with " + c.options);
    // Applies the options for the length of one round. Without the check below, a file that could
    // not be written would leave the row running under other settings.
    kvtest::AppliedOptions options(c.options);
    ASSERT_TRUE(options.Written());
    const double result = c.call(c.a, c.b);
    if (c.tolerance == 0) {
      // Exact equality on purpose: the float result is widened to double, so the expected value
      // must be the same float. That is why the table writes 0.9f and not 0.9 as a result.
      EXPECT_EQ(result, c.expected);
    } else {
      EXPECT_NEAR(result, c.expected, c.tolerance);
    }
  }
}

// ---- The blend repair over synthetic guest memory ----

constexpr uint32_t kIdWord = 0x120000;
// Directly behind the id word, so a write wider than four bytes there would show up here.
constexpr uint32_t kOtherIdWord = 0x120004;
constexpr uint32_t kBlock = 0x130000;

class OptionsRepairs : public ::testing::Test {
 protected:
  // The blend state is shared by the whole process and outlives a test, so it is reset both before
  // and after.
  void SetUp() override {
    ASSERT_TRUE(memory_.Ready());
    options_ResetBlendRepair();
  }
  void TearDown() override { options_ResetBlendRepair(); }
  kvtest::GuestMemory memory_;
};

// Because of this meaning, 0xFFFFFFFF cannot be used as a word's value in a step.
constexpr uint32_t kKeep = 0xFFFFFFFF;  // a step that leaves a word as the last call left it

struct BlendStep {
  float input;
  // Leaving a word alone lets the next call see the marks that the previous one wrote, which is
  // how the game's repeated calls look.
  uint32_t id, otherId;  // written before the call unless kKeep
};

struct BlendCase {
  const char* name;
  const char* options;
  // The steps of one case run on the same blend state, without a reset between them.
  std::vector<BlendStep> steps;
  // After the last step.
  float factor, target;
  uint32_t started;
  // What guest memory must hold at the end, so a case also shows whether the words were marked or
  // left alone.
  uint32_t id, otherId;
};

// The started rows fit factor = (1 - input) x v + input x target, where v is 0 for an id word of 0
// and 1 for the mark. With id 0, target 1 and input 0.5 this gives 0.5. The id is then marked and
// counts as new, so the target becomes 0.5 and the factor 0.5 + 0.25 = 0.75. A reset sets the
// factor to 1 and started to 0 but leaves the target, which is why some reset rows end with target
// 1 and others with 0.
const BlendCase kBlendCases[] = {
    {"a first call takes its target from the other word and marks both", "OGBugs=0",
     {{0.5f, 0, kMark}}, 0.5f, 1.0f, 1, kMark, kMark},
    {"a word that is neither 0 nor the mark resets", "OGBugs=0", {{0.5f, 0, kMark}, {0.5f, 0, 1}},
     1.0f, 1.0f, 0, 0, 1},
    {"an id word that is neither 0 nor the mark resets", "OGBugs=0", {{0.5f, 7, 0}}, 1.0f, 0.0f, 0,
     7, 0},
    {"the game's faults kept: every call resets and marks nothing", "OGBugs=1",
     {{0.5f, 0, kMark}, {0.5f, 0, kMark}}, 1.0f, 0.0f, 0, 0, kMark},
    {"an input above 1 resets", "OGBugs=0", {{0.5f, 0, kMark}, {1.5f, kKeep, kKeep}}, 1.0f, 1.0f, 0,
     kMark, kMark},
    {"an input below 0 resets", "OGBugs=0", {{-0.25f, 0, kMark}}, 1.0f, 0.0f, 0, 0, kMark},
    {"a NaN input resets", "OGBugs=0", {{kNaN, 0, kMark}}, 1.0f, 0.0f, 0, 0, kMark},
    {"two zero words and a factor of 0 stay unmarked", "OGBugs=0", {{0.5f, 0, 0}}, 0.0f, 0.0f, 1, 0,
     0},
    {"a new id takes the factor as target; the same id and input keep it; a rising input takes "
     "it again",
     "OGBugs=0",
     {{0.5f, 0, kMark}, {0.5f, kKeep, kKeep}, {0.5f, kKeep, kKeep}, {0.75f, kKeep, kKeep}},
     // 0.5, then (1 - 0.5) + 0.5 x 0.5 = 0.75 twice, then 0.25 + 0.75 x 0.75.
     0.8125f, 0.75f, 1, kMark, kMark},
    {"an input rising by less than 0.00001 keeps the target", "OGBugs=0",
     {{0.5f, 0, kMark}, {0.5f, kKeep, kKeep}, {0.500004f, kKeep, kKeep}},
     (1.0f - 0.500004f) + 0.500004f * 0.5f, 0.5f, 1, kMark, kMark},
    {"an input rising by more than 0.00001 takes the factor as target", "OGBugs=0",
     {{0.5f, 0, kMark}, {0.5f, kKeep, kKeep}, {0.50002f, kKeep, kKeep}},
     (1.0f - 0.50002f) + 0.50002f * 0.75f, 0.75f, 1, kMark, kMark},
    {"after a reset the next call starts over from the other word", "OGBugs=0",
     {{0.5f, 0, kMark}, {0.5f, 0, 1}, {0.25f, 0, 0}}, 0.0f, 0.0f, 1, 0, 0},
};

TEST_F(OptionsRepairs, BlendFollowsItsSequenceOfCalls) {
  for (const BlendCase& c : kBlendCases) {
    SCOPED_TRACE(c.name);
    kvtest::AppliedOptions options(c.options);
    ASSERT_TRUE(options.Written());
    // The cases share one state, and a target left by the case before would change the first
    // result.
    options_ResetBlendRepair();
    for (const BlendStep& step : c.steps) {
      if (step.id != kKeep) memory_.WriteU32(kIdWord, step.id);
      if (step.otherId != kKeep) memory_.WriteU32(kOtherIdWord, step.otherId);
      // The input is stored by a call of its own and read by the repair that follows, so it has to
      // be set first.
      options_OgBugsSetBlendInput(step.input);
      options_OgBugsBlendFix(kIdWord, kOtherIdWord);
    }
    const OptionsBlendRepair& state = *options_BlendRepairState();
    // Compares within a few units in the last place, since the table's sums may round differently
    // from the repair's.
    EXPECT_FLOAT_EQ(state.blend_factor, c.factor);
    EXPECT_FLOAT_EQ(state.blend_target, c.target);
    EXPECT_EQ(state.blend_started, c.started);
    EXPECT_EQ(memory_.ReadU32(kIdWord), c.id);
    EXPECT_EQ(memory_.ReadU32(kOtherIdWord), c.otherId);
  }
}

// Fills the block with 1, 2, .. 36.
void FillBlock(const kvtest::GuestMemory& memory, uint32_t block) {
  // 36 floats make the 144 bytes of one block. All the values differ, so a value written to the
  // wrong place is noticed.
  for (uint32_t i = 0; i < 36; ++i) {
    const float value = static_cast<float>(i + 1);
    memory.Write(block + i * 4, &value, sizeof value);
  }
}

// True when exactly the fourth value of each group of four was multiplied by the factor.
::testing::AssertionResult BlockScaledBy(const kvtest::GuestMemory& memory, uint32_t block,
                                         float factor) {
  for (uint32_t i = 0; i < 36; ++i) {
    const float original = static_cast<float>(i + 1);
    // Indices 3, 7, 11 and so on up to 35 are scaled. The factors used are 0, 0.5 and 1, whose
    // products with small whole numbers are exact, so the comparison needs no tolerance.
    const float expected = i % 4 == 3 ? factor * original : original;
    float value;
    // Copied out bytewise instead of reading guest memory through a float pointer.
    std::memcpy(&value, memory.At(block + i * 4), sizeof value);
    if (value != expected) {
      // Stops at the first wrong value and names its index, which tells whether a scaled position
      // or one of its neighbours is wrong.
      return ::testing::AssertionFailure()
             << "value " << i << " is " << value << ", expected " << expected;
    }
  }
  return ::testing::AssertionSuccess();
}

// A factor of 0 is a real scale and must clear each fourth value; it must not be taken for a
// factor that was never set.
TEST_F(OptionsRepairs, ScaleUsesTheBlendFactorOnlyWithTheRepairsOnAndAFactorOtherThanOne) {
  struct ScaleCase {
    const char* options;
    float factor;
    float expectedScale;  // 1 = untouched
  } const cases[] = {
      {"OGBugs=0", 0.5f, 0.5f},
      {"OGBugs=0", 0.0f, 0.0f},
      {"OGBugs=0", 1.0f, 1.0f},
      {"OGBugs=1", 0.5f, 1.0f},
  };
  for (const ScaleCase& c : cases) {
    SCOPED_TRACE(std::string(c.options) + " factor " + std::to_string(c.factor));
    kvtest::AppliedOptions options(c.options);
    ASSERT_TRUE(options.Written());
    // The repair works in place, so the block is filled anew for each case; otherwise the scales
    // would multiply up.
    FillBlock(memory_, kBlock);
    // Sets the factor directly, which tests the scale repair apart from the blend's arithmetic.
    options_BlendRepairState()->blend_factor = c.factor;
    options_OgBugsScaleFix(kBlock);
    EXPECT_TRUE(BlockScaledBy(memory_, kBlock, c.expectedScale));
  }
}

// Joins the two repairs: the marked other word gives target 1, input 0.5 makes the factor 0.5, and
// the scale must then read that factor from the shared state.
TEST_F(OptionsRepairs, ScaleTakesTheFactorTheBlendLeft) {
  kvtest::AppliedOptions options("OGBugs=0");
  ASSERT_TRUE(options.Written());
  memory_.WriteU32(kIdWord, 0);
  memory_.WriteU32(kOtherIdWord, kMark);
  options_OgBugsSetBlendInput(0.5f);
  options_OgBugsBlendFix(kIdWord, kOtherIdWord);
  FillBlock(memory_, kBlock);
  options_OgBugsScaleFix(kBlock);
  EXPECT_TRUE(BlockScaledBy(memory_, kBlock, 0.5f));
}

// ---- The guest pointer rule on the repairs' addresses ----

// The bytes of guest RAM from an address up to `bytes` (fewer at the end of RAM).
uint32_t RamBytesFrom(uint32_t address, uint32_t bytes) {
  // Comes before the subtraction, which would wrap for an address beyond the end of RAM.
  if (address >= kvtest::kGuestRamBytes) return 0;
  const uint32_t left = kvtest::kGuestRamBytes - address;
  // For four bytes from 0x3FFFFFD this gives 3, the part of the word that still lies in RAM.
  return left < bytes ? left : bytes;
}

struct PointerCase {
  uint32_t address;
  // The address needs no alignment: 0x3FFFF71 is odd and is still taken as a word.
  bool wordTaken;   // 4 bytes pass the rule
  bool blockTaken;  // 144 bytes pass the rule
};

// The rule has a lower bound as well: 0xFFFF lies in RAM but is refused, and 0x10000 is the first
// address taken. 0x3FFFF70 + 144 is exactly 0x4000000, so the end of a range may touch the end of
// RAM. From 0x3FFFF9C there are 100 bytes left, enough for a word but not for a block.
const PointerCase kPointerCases[] = {
    {1, false, false},
    {0xFFFF, false, false},
    {0x10000, true, true},
    {0x3FFFF70, true, true},   // the last block that ends at 0x4000000
    {0x3FFFF71, true, false},  // a block one byte past the end
    {0x3FFFF9C, true, false},
    {0x3FFFF9D, true, false},
    {0x3FFFFFC, true, false},  // the last word
    {0x3FFFFFD, false, false},
    {0x4000000, false, false},
    {0xFFFFFFFC, false, false},  // would wrap in 32 bits
};

TEST_F(OptionsRepairs, BlendTakesOnlyWordsThatPassThePointerRule) {
  kvtest::AppliedOptions options("OGBugs=0");
  ASSERT_TRUE(options.Written());
  for (const PointerCase& c : kPointerCases) {
    // Both parameters are guest addresses and each has to be checked, so each address is tried in
    // both places.
    for (const bool idWordTested : {true, false}) {
      SCOPED_TRACE(::testing::Message() << std::hex << "address 0x" << c.address
                                        << (idWordTested ? " as the id word" : " as the other"));
      // A started blend (factor 0.5) so that a refusal shows as a reset.
      memory_.WriteU32(kIdWord, 0);
      // From a fresh state two zero words give target 0 and factor 0, and nothing would be marked
      // even for a valid pair. The blend started here leaves a target that is not 0, so a taken
      // pair gets its marks.
      memory_.WriteU32(kOtherIdWord, kMark);
      options_ResetBlendRepair();
      options_OgBugsSetBlendInput(0.5f);
      options_OgBugsBlendFix(kIdWord, kOtherIdWord);
      // The refusal is recognised by the factor going to 1, so the test means nothing unless it
      // starts from another value.
      ASSERT_EQ(options_BlendRepairState()->blend_factor, 0.5f);
      // The tested word holds 0 where it lies in RAM, the other word valid; a taken pair is
      // marked, a refused one untouched.
      const uint32_t inRam = RamBytesFrom(c.address, 4);
      std::vector<uint8_t> before(inRam, 0);
      // Writes just the bytes that exist, because a word at the end of RAM may lie partly outside
      // it.
      if (inRam > 0) memory_.Write(c.address, before.data(), inRam);
      const uint32_t partner = idWordTested ? kOtherIdWord : kIdWord;
      // The blend above marked this word; it goes back to 0 so that a mark found later comes from
      // the tested call.
      memory_.WriteU32(partner, 0);
      if (idWordTested) {
        options_OgBugsBlendFix(c.address, partner);
      } else {
        options_OgBugsBlendFix(partner, c.address);
      }
      const OptionsBlendRepair& state = *options_BlendRepairState();
      if (c.wordTaken) {
        EXPECT_EQ(state.blend_started, 1u);
        EXPECT_EQ(memory_.ReadU32(c.address), kMark);
        EXPECT_EQ(memory_.ReadU32(partner), kMark);
      } else {
        // One bad address refuses the pair as a whole: the blend is reset and the valid partner
        // stays unmarked too.
        EXPECT_EQ(state.blend_factor, 1.0f);
        EXPECT_EQ(state.blend_started, 0u);
        EXPECT_EQ(memory_.ReadU32(partner), 0u);
        // The first condition also keeps At from being called with an address that has no byte in
        // RAM.
        EXPECT_TRUE(inRam == 0 || std::memcmp(memory_.At(c.address), before.data(), inRam) == 0);
      }
    }
  }
}

TEST_F(OptionsRepairs, ScaleTouchesOnlyABlockThatPassesThePointerRule) {
  kvtest::AppliedOptions options("OGBugs=0");
  ASSERT_TRUE(options.Written());
  for (const PointerCase& c : kPointerCases) {
    SCOPED_TRACE(::testing::Message() << std::hex << "block at 0x" << c.address);
    // Set in each round to a value other than 1, so that a scale applied to a refused block would
    // change its bytes.
    options_BlendRepairState()->blend_factor = 0.5f;
    const uint32_t inRam = RamBytesFrom(c.address, kOgBugsScaleBlockBytes);
    if (c.blockTaken) {
      FillBlock(memory_, c.address);
      options_OgBugsScaleFix(c.address);
      EXPECT_TRUE(BlockScaledBy(memory_, c.address, 0.5f));
      continue;
    }
    // The filler must not be zero, since halving zeros would go unnoticed.
    const std::vector<uint8_t> before(inRam, 0x40);
    if (inRam > 0) memory_.Write(c.address, before.data(), inRam);
    options_OgBugsScaleFix(c.address);
    EXPECT_TRUE(inRam == 0 || std::memcmp(memory_.At(c.address), before.data(), inRam) == 0);
    // Unlike a refused blend, a refused block leaves the factor as it was, ready for the next
    // block.
    EXPECT_EQ(options_BlendRepairState()->blend_factor, 0.5f);
  }
}

}  // namespace

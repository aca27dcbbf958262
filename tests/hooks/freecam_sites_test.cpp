// The free camera's catalogue rows run as translated code runs them: the frame loop's tick count,
// the camera update's view matrix, the streaming update's entry and pass test and the range tests.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "runtime/devtools/devtools.h"
#include "runtime/devtools/freecam_math.h"
#include "tests/fixtures/guest_memory.h"
#include "tests/fixtures/module/sites.h"
#include "tests/hooks/site_rows.h"

namespace {

constexpr uint32_t kGameplayWord = 0x413F6C;
constexpr uint32_t kGameplay = 0x4249D707;
constexpr uint32_t kCamera = 0x600000;

class FreeCamSites : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(memory_.Ready());
    devtools_FreeCamSetEnabled(0);
    memory_.WriteU32(kGameplayWord, kGameplay);
    memory_.WriteU32(kCamera + 0x24, 0xCA11AB1E);
    guest_Context.esp = 0x8BFF00;
  }
  void TearDown() override { devtools_FreeCamSetEnabled(0); }
  kvtest::GuestMemory memory_;
};

TEST_F(FreeCamSites, TheFrameLoopsTicksFollowTheCamerasSpeed) {
  const FixtureSite& row = kvtest::SiteRow("devtools_FreeCamScaleTicks", 0x17FEA0);
  guest_Context.eax = 7;
  row.run();
  EXPECT_EQ(guest_Context.eax, 7u);  // the camera off: the world runs as the game says
  devtools_FreeCamSetEnabled(1);
  devtools_FreeCamTimeKey('1');  // frozen
  guest_Context.eax = 7;
  row.run();
  EXPECT_EQ(guest_Context.eax, 0u);
}

TEST_F(FreeCamSites, TheCameraUpdateReplacesTheViewMatrixOnItsStack) {
  const FixtureSite& row = kvtest::SiteRow("devtools_FreeCamUpdate", 0x99310);
  FreeCamPose pose{{3.0f, 4.0f, 5.0f}, 0.25f, 0.1f, 0.0f};
  float matrix[16];
  devtools_FreeCamWriteMatrix(pose, matrix);
  const uint32_t view = guest_Context.esp + 32;
  std::memcpy(memory_.At(view), matrix, sizeof matrix);
  guest_Context.esi = kCamera;
  devtools_FreeCamSetEnabled(1);
  row.run();  // the pose is taken from the game's matrix
  float position[3], direction[3];
  ASSERT_EQ(devtools_FreeCamView(position, direction), 1);
  EXPECT_FLOAT_EQ(position[0], 3.0f);
  EXPECT_FLOAT_EQ(position[2], 5.0f);
  // Each later update writes the camera's own view over the game's.
  std::memset(memory_.At(view), 0, sizeof matrix);
  row.run();
  EXPECT_NE(std::memcmp(memory_.At(view), std::vector<uint8_t>(64, 0).data(), 64), 0);
}

TEST_F(FreeCamSites, WithoutACameraPassTheStreamingAndRangeRowsLeaveTheGameAlone) {
  fixture_SiteState.returned = 1;
  kvtest::SiteRow("hook_FreeCameraStreamingUpdate", 0x1EE610).run();
  EXPECT_EQ(fixture_SiteState.returned, 0u);  // the camera off: the update runs normally
  fixture_SiteState.branch = 1;
  kvtest::SiteRow("hook_FreeCameraPassActive", 0x1EE6F0).run();
  EXPECT_EQ(fixture_SiteState.branch, 0u);
  for (uint32_t site : {0x1EC2B0u, 0x1EC330u}) {
    guest_Context.esi = 0x610000;
    guest_Context.eax = 0xAAAA;
    kvtest::SiteRow("hook_FreeCameraRangeCheck", site).run();
    EXPECT_EQ(guest_Context.eax, 0u) << site;
  }
}

}  // namespace

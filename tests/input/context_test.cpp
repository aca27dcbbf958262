// The game control context: guest values to flags, rows and predicates; the wheel's one notch per
// poll; the free camera switched off off the gameplay HUD; the axis routine's context match; the
// binding rows.
#include <gtest/gtest.h>

#include "tests/fixtures/guest_memory.h"
#include "tests/input/neighbour_doubles.h"

namespace {

class InputContextTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(memory_.Ready());
    kvtest::ResetInput();
  }
  void TearDown() override { kvtest::ResetInput(); }
  kvtest::GuestMemory memory_;
};

constexpr uint32_t kOverlay = 0x9F19476E;
constexpr uint32_t kDialog = 0xA11AED03;
constexpr uint32_t kFrontEnd = 0x59C00449;

TEST_F(InputContextTest, GuestValuesGiveFlagsRowsAndPredicates) {
  struct Row {
    uint32_t id, state, control, ready, sub;
    int32_t context, row;
    int gameplayInput, bindingsActive, menuOverlay, confirm, aimHold, dpadMenu, backAsY;
  };
  const Row rows[] = {
      // walking on the HUD
      {kScreenGameplay, kStateGameplayHud, 4, 1, 0, 3, 3, 1, 1, 0, 0, 0, 0, 0},
      // not ready for input yet
      {kScreenGameplay, kStateGameplayHud, 4, 0, 0, 3, 3, 0, 0, 0, 0, 0, 0, 0},
      // on foot through states 13 and 14 (no context of their own)
      {kScreenGameplay, kStateGameplayHud, 13, 1, 0, -1, 3, 1, 1, 0, 0, 0, 0, 0},
      {kScreenGameplay, kStateGameplayHud, 14, 1, 0, -1, 3, 1, 1, 0, 0, 0, 0, 0},
      // the PDA: no gameplay input, but the bindings are active
      {kScreenGameplay, kStateGameplayHud, 12, 1, 0, 11, 11, 0, 1, 0, 0, 0, 0, 0},
      // sniper zoom (context 4 and 9 use row 4), aiming held with sub-mode 3
      {kScreenGameplay, kStateGameplayHud, 5, 1, 0, 4, 4, 1, 1, 0, 0, 0, 0, 0},
      {kScreenGameplay, kStateGameplayHud, 7, 1, 3, 6, 3, 1, 1, 0, 0, 1, 0, 0},
      {kScreenGameplay, kStateGameplayHud, 11, 1, 0, 10, 2, 1, 1, 0, 0, 0, 0, 0},
      // the support menu through sub-mode 1: an overlay menu with back as Y, d-pad directions
      {kScreenGameplay, kStateGameplayHud, 4, 1, 1, 3, 3, 1, 1, 1, 0, 0, 1, 1},
      // sub-mode 4 without dialog input: an overlay menu, back stays back
      {kScreenGameplay, kStateGameplayHud, 4, 1, 4, 3, 3, 1, 1, 1, 0, 0, 0, 0},
      // an overlay screen, a dialog with input, a front-end screen, the confirm screen
      {kScreenGameplay, kOverlay, 4, 1, 0, 3, 3, 0, 0, 1, 0, 0, 0, 0},
      {kScreenGameplay, kDialog, 4, 1, 0, 3, 3, 1, 1, 0, 0, 0, 0, 0},
      {kScreenGameplay, kDialog, 15, 1, 0, -1, -1, 0, 0, 1, 0, 0, 0, 0},
      {kFrontEnd, 0, 0, 1, 0, -1, -1, 0, 0, 1, 0, 0, 0, 0},
      {kScreenGameplay, kStateConfirm, 4, 1, 0, 3, 3, 0, 0, 1, 1, 0, 0, 1},
  };
  for (const Row& row : rows) {
    input_UpdateGameContext(row.id, row.state, row.control, row.ready);
    input_SetControlSubMode(row.sub);
    input_SetStartOnlyState(0);
    const std::string where = std::to_string(row.control) + "/" + std::to_string(row.sub) + "/" +
                              std::to_string(row.state);
    EXPECT_EQ(input_ControlContext(), row.context) << where;
    EXPECT_EQ(input_CurrentRow(), row.row) << where;
    EXPECT_EQ(input_GameplayInput(), row.gameplayInput) << where;
    EXPECT_EQ(input_BindingsActive(), row.bindingsActive) << where;
    EXPECT_EQ(input_InMenuOverlay(), row.menuOverlay) << where;
    EXPECT_EQ(input_InConfirmDialog(), row.confirm) << where;
    EXPECT_EQ(input_AimHoldState(), row.aimHold) << where;
    EXPECT_EQ(input_MenuDirectionsFromDpad(), row.dpadMenu) << where;
    EXPECT_EQ(input_BackAsY(), row.backAsY) << where;
  }
  // The start-only state makes any screen a menu.
  input_UpdateGameContext(kScreenGameplay, kStateGameplayHud, 4, 1);
  input_SetControlSubMode(0);
  input_SetStartOnlyState(1);
  EXPECT_EQ(input_InMenuOverlay(), 1);
}

TEST_F(InputContextTest, ConfirmDialogOnTheHudFromTheGameWords) {
  memory_.WriteU32(0x35FD5C, 0x4140D8);
  memory_.WriteU32(0x35F7C8, 2);
  memory_.WriteU32(0x35FC4C, 1);
  input_UpdateGameContext(kScreenGameplay, kStateGameplayHud, 4, 1);
  input_SetControlSubMode(0);
  EXPECT_EQ(input_InConfirmDialog(), 1);
  EXPECT_EQ(input_ConfirmDialogDeclineMode(), 1);
  EXPECT_EQ(input_InMenuOverlay(), 1);  // the confirm dialog made it an overlay menu
  memory_.WriteU32(0x35F7C8, 3);
  EXPECT_EQ(input_InConfirmDialog(), 0);
}

TEST_F(InputContextTest, LastGameplayRowIgnoresThePda) {
  input_UpdateGameContext(kScreenGameplay, kStateGameplayHud, 1, 1);
  EXPECT_EQ(input_LastGameplayRow(), 0);
  input_UpdateGameContext(kScreenGameplay, kStateGameplayHud, 12, 1);
  EXPECT_EQ(input_LastGameplayRow(), 0);
  input_UpdateGameContext(kScreenGameplay, kOverlay, 2, 1);
  EXPECT_EQ(input_LastGameplayRow(), 0);
  input_UpdateGameContext(kScreenGameplay, kStateGameplayHud, 2, 1);
  EXPECT_EQ(input_LastGameplayRow(), 1);
}

TEST_F(InputContextTest, EveryWheelNotchIsOnePollPressedAndOneReleased) {
  input_AddWheelNotches(3);
  std::vector<int32_t> notches;
  for (int poll = 0; poll < 7; ++poll) {
    input_UpdateGameContext(kScreenGameplay, kStateGameplayHud, 4, 1);
    notches.push_back(input_WheelNotch());
  }
  EXPECT_EQ(notches, (std::vector<int32_t>{1, 0, 1, 0, 1, 0, 0}));
  input_AddWheelNotches(-2);
  notches.clear();
  for (int poll = 0; poll < 4; ++poll) {
    input_UpdateGameContext(kScreenGameplay, kStateGameplayHud, 4, 1);
    notches.push_back(input_WheelNotch());
  }
  EXPECT_EQ(notches, (std::vector<int32_t>{-1, 0, -1, 0}));
}

TEST_F(InputContextTest, LeavingTheHudSwitchesTheFreeCameraOff) {
  kvtest::Neighbours().freeCamEnabled = 1;
  input_UpdateGameContext(kScreenGameplay, kStateGameplayHud, 4, 1);
  input_UpdateGameContext(kScreenGameplay, 0x7084D38D, 4, 1);  // the free camera's own overlay
  EXPECT_TRUE(kvtest::Neighbours().freeCamSwitches.empty());
  EXPECT_EQ(input_FreeCamKeysThroughTools(0), 0);  // an overlay screen is a menu
  input_UpdateGameContext(kScreenGameplay, kStateGameplayHud, 4, 1);
  EXPECT_EQ(input_FreeCamKeysThroughTools(1), 1);
  input_UpdateGameContext(kScreenGameplay, kDialog, 4, 1);
  EXPECT_EQ(kvtest::Neighbours().freeCamSwitches, (std::vector<int>{0}));
  input_UpdateGameContext(kFrontEnd, kDialog, 4, 1);  // not the gameplay screen
  EXPECT_EQ(kvtest::Neighbours().freeCamSwitches.size(), 1u);
}

TEST_F(InputContextTest, AxisRoutineContextMatch) {
  input_UpdateGameContext(kScreenGameplay, kStateGameplayHud, 7, 1);
  input_SetControlSubMode(0);
  EXPECT_EQ(input_MatchesControlContext(1, 2, 3, 4), 1);  // before the controls are loaded
  input_Context.controlsLoaded = 1;
  EXPECT_EQ(input_MatchesControlContext(kScreenGameplay, kStateGameplayHud, 7, 0), 1);
  EXPECT_EQ(input_MatchesControlContext(kScreenGameplay, kStateGameplayHud, 7, 3), 1);
  EXPECT_EQ(input_MatchesControlContext(kScreenGameplay, kStateGameplayHud, 7, 2), 0);
  EXPECT_EQ(input_MatchesControlContext(kScreenGameplay, kStateGameplayHud, 6, 0), 0);
  EXPECT_EQ(input_MatchesControlContext(kScreenGameplay, kOverlay, 7, 0), 0);
  input_UpdateGameContext(kScreenGameplay, kStateGameplayHud, 5, 1);
  input_SetControlSubMode(0);
  EXPECT_EQ(input_MatchesControlContext(kScreenGameplay, kStateGameplayHud, 5, 0), 1);
  EXPECT_EQ(input_MatchesControlContext(kScreenGameplay, kStateGameplayHud, 5, 3), 0);
  // A confirm-only screen takes no mouse aim, although everything matches.
  input_UpdateGameContext(kScreenGameplay, kStateConfirm, 5, 1);
  input_SetControlSubMode(0);
  EXPECT_EQ(input_MatchesControlContext(kScreenGameplay, kStateConfirm, 5, 0), 0);
}

TEST(InputBindingRows, ContextsSelectRowsAndRowsOfferActions) {
  const int32_t rowOf[] = {0, 1, 2, 3, 4, 3, 3, 3, 3, 4, 2, 11, 12};
  for (int32_t context = 0; context <= 12; ++context) {
    EXPECT_EQ(input_BindingRow(context), rowOf[context]) << context;
  }
  EXPECT_EQ(input_BindingRow(-1), -1);
  struct Offer {
    int32_t context, action;
    int offered;
  };
  const Offer offers[] = {
      {0, 5, 1},  {0, 6, 0},   {0, 24, 0},  {1, 0, 0},   {1, 18, 0},  {1, 20, 1},
      {2, 8, 0},  {2, 10, 0},  {2, 9, 1},   {3, 23, 1},  {3, 24, 0},  {4, 24, 1},
      {4, 25, 1}, {4, 0, 0},   {4, 13, 1},  {9, 25, 1},  {5, 19, 1},  {11, 0, 1},
      {12, 23, 1}, {12, 24, 0}, {3, 26, 0}, {-1, 3, 0},  {3, -1, 0},
  };
  for (const Offer& offer : offers) {
    EXPECT_EQ(input_RowOffersAction(offer.context, offer.action), offer.offered)
        << offer.context << "/" << offer.action;
  }
  EXPECT_STREQ(input_BindingRowName(3), "ON FOOT");
  EXPECT_STREQ(input_BindingRowName(4), "SNIPER ZOOM");
  EXPECT_EQ(input_BindingRowName(7), nullptr);
  EXPECT_EQ(input_BindingRowName(13), nullptr);
}

}  // namespace

// The front-end menu extension over synthetic guest memory: game menus built by a small writer,
// host items from a counting arena that can fail, the options over a real ini in a temporary
// config root. The entries of the main menu, the take-over and the put-back of a generic submenu,
// the input of each page, the layout and text answers, and addresses outside their ranges.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "runtime/core/core.h"
#include "runtime/input/input.h"
#include "runtime/menu/menu.h"
#include "runtime/options/options.h"
#include "tests/bench/testbench.h"
#include "tests/fixtures/guest_memory.h"
#include "tests/fixtures/module/sites.h"
#include "tests/menu/counting_arena.h"
#include "tests/options/options_folder.h"

namespace {

// Drives the menu extension without a game: tests write menu records into guest memory, announce
// menu changes, send inputs and read back records, texts and results. The usual path builds a main
// menu, lets the extension add its entries, selects one and changes to a generic submenu, which
// then becomes a host page until the next change puts it back. Extension state and arena are
// global, so the fixture resets them before each test. Input results read 0 for left to the game,
// 1 for handled by the host and 2 for leave the page.
constexpr uint32_t kOwner = 0x200000;
constexpr uint32_t kMainMenu = 0x300000;
constexpr uint32_t kSubmenu = 0x310000;
constexpr uint32_t kLayout = 0x320000;
constexpr uint32_t kBuffer = 0x330000;
constexpr uint32_t kGameItems = 0x400000;  // the game's own items, 32 bytes apart
// Bytes of a menu record that are compared before and after. The sixteen item pointers, from
// offset 4, end at 0x44.
constexpr uint32_t kMenuBytes = 0x60;

constexpr uint32_t kGameIdA = 0x11110001, kGameIdB = 0x11110002;

class MenuExtension : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(memory_.Ready());
    kvtest::ResetCountingArena();
    *menu_State() = MenuExtensionState{};
    input_ResetControlsPage();
    // The folder members are constructed before SetUp runs, so this load already sees the
    // temporary config root.
    options_Load();
  }
  // The extension state outlives the fixture's guest memory, so it must not keep addresses of this
  // test's menus.
  void TearDown() override {
    *menu_State() = MenuExtensionState{};
    input_ResetControlsPage();
  }

  // A game menu at `menu` with its own items (ids in order), selection and id.
  void MakeMenu(uint32_t menu, const std::vector<uint32_t>& ids, uint32_t menuId,
                uint32_t selection = 0) {
    for (size_t i = 0; i < ids.size(); ++i) {
      // The counter runs on across menus, so a second menu does not overwrite the items of the
      // first: the third item made in a test lies at 0x400040.
      const uint32_t item = kGameItems + nextItem_ * 0x20;
      ++nextItem_;
      memory_.WriteU32(item, kGuestItemClass);
      memory_.WriteU32(item + 4, ids[i]);
      // Style 7 differs from the 14 of inserted items, which lets a test see which item was
      // restyled.
      memory_.WriteU32(item + 8, 7);
      memory_.WriteU32(menu + 4 + 4 * static_cast<uint32_t>(i), item);
    }
    memory_.WriteU32(menu + kGuestMenuCount, static_cast<uint32_t>(ids.size()));
    memory_.WriteU32(menu + kGuestMenuSelection, selection);
    memory_.WriteU32(menu + kGuestMenuId, menuId);
    *memory_.At(menu + kGuestMenuFlag) = 0x22;
  }
  std::vector<uint32_t> Ids(uint32_t menu) const {
    std::vector<uint32_t> ids;
    const uint32_t count = memory_.ReadU32(menu + kGuestMenuCount);
    // The limit of sixteen, a menu's capacity, keeps a wrong count from running the loop far past
    // the record.
    for (uint32_t i = 0; i < count && i < 16; ++i) ids.push_back(menu_ItemIdAt(menu, i));
    return ids;
  }
  std::vector<uint8_t> Bytes(uint32_t address, uint32_t size) const {
    return std::vector<uint8_t>(memory_.At(address), memory_.At(address) + size);
  }
  // The front end moves from its current menu to `next`.
  void ChangeMenu(uint32_t current, uint32_t next) {
    // The hook receives only the owner and the next menu, so the menu being left must already
    // stand in the owner's field. 0 stands for no current menu.
    memory_.WriteU32(kOwner + kGuestOwnerCurrentMenu, current);
    menu_OnMenuChange(kOwner, next);
  }
  // Selects VELKO OPTIONS in the main menu and lets the game open the generic submenu.
  void OpenPageFrom(uint32_t entry, uint32_t submenuId = kGuestMenuGenericOther) {
    MakeMenu(kMainMenu, {kGameIdA, kGuestMenuGeneric, kGameIdB}, kGuestMenuMain);
    ChangeMenu(0, kMainMenu);
    // Read after the change, because the added entries shift the indices. The three game items
    // become A, controls label, VELKO OPTIONS, generic label, B, acknowledgements, quit; VELKO
    // OPTIONS is then at index 2.
    const std::vector<uint32_t> ids = Ids(kMainMenu);
    for (uint32_t i = 0; i < ids.size(); ++i) {
      if (ids[i] == entry) memory_.WriteU32(kMainMenu + kGuestMenuSelection, i);
    }
    // Selection 1 is not what the options page starts with, so a put-back that forgot the
    // selection would show.
    MakeMenu(kSubmenu, {kGameIdA, kMenuItemGameBack}, submenuId, 1);
    // Taken between building the submenu and the change that may take it over; later comparisons
    // rely on this moment.
    submenuBefore_ = Bytes(kSubmenu, kMenuBytes);
    ChangeMenu(kMainMenu, kSubmenu);
  }
  uint32_t Selection(uint32_t menu) const { return memory_.ReadU32(menu + kGuestMenuSelection); }
  void Select(uint32_t menu, uint32_t index) const {
    memory_.WriteU32(menu + kGuestMenuSelection, index);
  }
  std::string TextOf(uint32_t id) {
    // The fill keeps a text from an earlier call from passing; an answer that writes nothing reads
    // as a run of Z.
    std::memset(memory_.At(kBuffer), 0x5A, 200);
    menu_WriteItemText(id, kBuffer);
    return reinterpret_cast<const char*>(memory_.At(kBuffer));
  }

  kvtest::GuestMemory memory_;
  kvtest::TempFolder folder_;
  // Built from the path of folder_, so it must stay declared after it; destruction then runs in
  // the reverse order, with the folder last.
  kvtest::OptionsFolder use_{folder_.Path()};
  uint32_t nextItem_ = 0;
  std::vector<uint8_t> submenuBefore_;
};

std::vector<uint32_t> Numbers(uint32_t first, uint32_t count) {
  std::vector<uint32_t> ids;
  for (uint32_t i = 0; i < count; ++i) ids.push_back(first + i);
  return ids;
}

TEST_F(MenuExtension, MainMenuGainsItsEntriesInOrderUpToSixteenAndNeverTwice) {
  struct Case {
    uint32_t gameItems;
    std::vector<uint32_t> added;  // in the order they stand after the change
  };
  // Sixteen is the limit: 12 + 4 fills the menu, 14 leaves room only for the two entries placed
  // before the generic label, and 16 leaves none.
  const Case cases[] = {
      {12, {kGuestItemControlsLabel, kMenuItemVelkoOptions, kMenuItemAcknowledgements,
            kMenuItemQuitToDesktop}},
      {14, {kGuestItemControlsLabel, kMenuItemVelkoOptions}},
      {16, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gameItems);
    // The live block count is compared with this case's additions alone.
    kvtest::ResetCountingArena();
    // The generic submenu's label stands third; the entries go before it.
    std::vector<uint32_t> game = Numbers(0x22220000, c.gameItems);
    game[2] = kGuestMenuGeneric;
    MakeMenu(kMainMenu, game, kGuestMenuMain);
    ChangeMenu(0, kMainMenu);
    std::vector<uint32_t> expected = game;
    // Where the generic label stands. It moves on with each insertion, so the controls label lands
    // at 2 and VELKO OPTIONS at 3, pushing the generic label to 4.
    size_t at = 2;
    for (uint32_t id : c.added) {
      if (id == kGuestItemControlsLabel || id == kMenuItemVelkoOptions) {
        expected.insert(expected.begin() + static_cast<std::ptrdiff_t>(at++), id);
      } else {
        expected.push_back(id);
      }
    }
    EXPECT_EQ(Ids(kMainMenu), expected);
    EXPECT_EQ(kvtest::CountingArenaLiveBlocks(), c.added.size());
    // Inserted items are the game's item class with style 14.
    for (uint32_t i = 0; i < expected.size(); ++i) {
      const uint32_t item = memory_.ReadU32(kMainMenu + 4 + 4 * i);
      // Game items lie from 0x400000 and arena blocks from 0x900000, so the address alone tells
      // whose item it is.
      if (item < kvtest::kCountingArenaFirst) continue;
      EXPECT_EQ(memory_.ReadU32(item), kGuestItemClass);
      EXPECT_EQ(memory_.ReadU32(item + 8), 14u);
      EXPECT_EQ(memory_.ReadU32(item + 12), 0u);
      EXPECT_EQ(memory_.ReadU32(item + 16), kGuestItemTailValue);
    }
    // Entering the main menu again adds nothing.
    ChangeMenu(kSubmenu, kMainMenu);
    EXPECT_EQ(Ids(kMainMenu), expected);
    EXPECT_EQ(kvtest::CountingArenaLiveBlocks(), c.added.size());
  }
}

TEST_F(MenuExtension, OtherFrontEndMenuGainsVelkoOptionsBeforeItsAnchor) {
  // Same address as the main menu elsewhere; the menu id decides which entries are added, and here
  // it is one instead of four.
  MakeMenu(kMainMenu, {kGameIdA, kGuestItemFrontEndAnchor, kGameIdB}, kGuestMenuFrontEnd);
  ChangeMenu(0, kMainMenu);
  EXPECT_EQ(Ids(kMainMenu), (std::vector<uint32_t>{kGameIdA, kMenuItemVelkoOptions,
                                                   kGuestItemFrontEndAnchor, kGameIdB}));
}

TEST_F(MenuExtension, GameControlsLabelGetsTheInsertedStyle) {
  MakeMenu(kSubmenu, {kGameIdA, kGuestItemControlsLabel}, 0x12345678);
  ChangeMenu(0, kSubmenu);
  // The pointer at offset 8 is the second item, the label; its neighbour below must keep style 7.
  EXPECT_EQ(memory_.ReadU32(memory_.ReadU32(kSubmenu + 8) + 8), 14u);
  EXPECT_EQ(memory_.ReadU32(memory_.ReadU32(kSubmenu + 4) + 8), 7u);
}

TEST_F(MenuExtension, OptionsPageTakesOverTheSubmenuAndLeavingPutsItBack) {
  // Blocks of the four entries the main menu gained. They stay live while the page comes and goes,
  // so the counts below build on them.
  const uint32_t beforeInserted = 4;
  OpenPageFrom(kMenuItemVelkoOptions);
  ASSERT_EQ(menu_State()->active, 1u);
  EXPECT_EQ(memory_.ReadU32(kSubmenu + kGuestMenuCount), 15u);
  EXPECT_EQ(Selection(kSubmenu), 0u);
  // MakeMenu wrote 0x22 here, so the take-over must have set the flag.
  EXPECT_EQ(*memory_.At(kSubmenu + kGuestMenuFlag), 1u);
  EXPECT_EQ(memory_.ReadU32(kSubmenu + kGuestMenuId), kMenuItemVelkoOptions);
  EXPECT_EQ(Ids(kSubmenu), std::vector<uint32_t>(std::begin(kOptionsPageItems),
                                                 std::end(kOptionsPageItems)));
  // Items of a page carry this style, not the 14 of entries inserted into a game menu.
  EXPECT_EQ(memory_.ReadU32(memory_.ReadU32(kSubmenu + 4) + 8), 0xFFFFFFFFu);
  EXPECT_EQ(kvtest::CountingArenaLiveBlocks(), beforeInserted + 15);

  // An edit that is not applied goes when the page is left.
  EXPECT_EQ(menu_HandleInput(kSubmenu, kMenuInputRight, 1), 1);
  EXPECT_EQ(TextOf(kMenuItemFpsCap), "FPS CAP: 60");
  ChangeMenu(kSubmenu, kMainMenu);
  // Equal bytes mean that the item pointers, count, selection, flag and id are all the game's
  // again.
  EXPECT_EQ(Bytes(kSubmenu, kMenuBytes), submenuBefore_);
  EXPECT_EQ(kvtest::CountingArenaLiveBlocks(), beforeInserted);
  EXPECT_EQ(kvtest::CountingArenaBadFrees(), 0u);
  EXPECT_EQ(options_PendingChangeMask(), 0u);
  EXPECT_EQ(menu_State()->active, 0u);
  // With no page open the same input is left to the game.
  EXPECT_EQ(menu_HandleInput(kSubmenu, kMenuInputRight, 1), 0);
}

TEST_F(MenuExtension, PagesByEntryAndSubmenuId) {
  struct Case {
    uint32_t entry, submenuId;
    uint32_t count, selection, menuId;
  };
  // The acknowledgements start on their last line, 15, the others on 0. The controls page takes an
  // id of its own instead of its entry's. In the last case count and selection are simply what
  // MakeMenu wrote.
  const Case cases[] = {
      {kMenuItemVelkoOptions, kGuestMenuGeneric, 15, 0, kMenuItemVelkoOptions},
      {kMenuItemAcknowledgements, kGuestMenuGenericOther, 16, 15, kMenuItemAcknowledgements},
      {kGuestItemControlsLabel, kGuestMenuGeneric, 7, 0, kMenuItemControlsFirst},
      // Another menu id is not a generic submenu: nothing is taken over.
      {kMenuItemVelkoOptions, 0x12345678, 2, 1, 0x12345678},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    OpenPageFrom(c.entry, c.submenuId);
    EXPECT_EQ(memory_.ReadU32(kSubmenu + kGuestMenuCount), c.count);
    EXPECT_EQ(Selection(kSubmenu), c.selection);
    EXPECT_EQ(memory_.ReadU32(kSubmenu + kGuestMenuId), c.menuId);
    EXPECT_EQ(input_ControlsPageOpen(), c.entry == kGuestItemControlsLabel ? 1 : 0);
    // Leaving closes the page before the next case builds its menus over the same addresses.
    ChangeMenu(kSubmenu, kMainMenu);
    EXPECT_EQ(Bytes(kSubmenu, kMenuBytes), submenuBefore_);
    EXPECT_EQ(input_ControlsPageOpen(), 0);
  }
}

TEST_F(MenuExtension, ArenaFailingMidwayLeavesTheSubmenuAndFreesWhatWasMade) {
  MakeMenu(kSubmenu, {kGameIdA, kMenuItemGameBack}, kGuestMenuGeneric, 1);
  const std::vector<uint8_t> before = Bytes(kSubmenu, kMenuBytes);
  // Two items are made before the third allocation fails, so exactly those two must be freed
  // again, each once.
  kvtest::FailArenaFrom(3);
  menu_BuildPage(kSubmenu, kMenuPageOptions);
  EXPECT_EQ(Bytes(kSubmenu, kMenuBytes), before);
  EXPECT_EQ(kvtest::CountingArenaLiveBlocks(), 0u);
  EXPECT_EQ(kvtest::CountingArenaBadFrees(), 0u);
  EXPECT_EQ(menu_State()->active, 0u);
  // An entry that cannot be made is not inserted either.
  MakeMenu(kMainMenu, {kGameIdA}, kGuestMenuMain);
  // Every later allocation still fails too, so the main menu gets none of its entries.
  ChangeMenu(0, kMainMenu);
  EXPECT_EQ(Ids(kMainMenu), (std::vector<uint32_t>{kGameIdA}));
  kvtest::FailArenaFrom(0);
  // The same submenu can be taken over once allocation works, so the failed attempt left nothing
  // behind that blocks it.
  menu_BuildPage(kSubmenu, kMenuPageOptions);
  EXPECT_EQ(memory_.ReadU32(kSubmenu + kGuestMenuCount), 15u);
}

TEST_F(MenuExtension, OptionsPageInput) {
  OpenPageFrom(kMenuItemVelkoOptions);
  // The steps run in order on one set of options, so each text depends on the steps before it.
  struct Step {
    uint32_t selection, input, pressed;
    int result;
    MenuItemId textId;
    const char* text;
  };
  // Rows: FPS CAP 0, V-SYNC 1, ..., APPLY 13, the game's back item 14.
  const Step steps[] = {
      {0, kMenuInputLeft, 1, 1, kMenuItemFpsCap, "FPS CAP: UNCAPPED"},
      {0, kMenuInputRight, 1, 1, kMenuItemFpsCap, "FPS CAP: 30"},
      {0, kMenuInputSelect, 1, 1, kMenuItemFpsCap, "FPS CAP: 60"},
      {0, kMenuInputRight, 0, 0, kMenuItemFpsCap, "FPS CAP: 60"},  // a release
      {3, kMenuInputLeft, 1, 1, kMenuItemFov, "FOV (4:3): 54"},
      {0, kMenuInputBack, 1, 0, kMenuItemFpsCap, "FPS CAP: 60"},  // the game closes the page
      {13, kMenuInputLeft, 1, 1, kMenuItemApply, "APPLY"},        // answered, nothing changes
      {13, kMenuInputSelect, 1, 1, kMenuItemApply, "APPLY (NO CHANGES)"},
      {14, kMenuInputSelect, 1, 2, kMenuItemFpsCap, "FPS CAP: 60"},
      {14, kMenuInputLeft, 1, 0, kMenuItemFpsCap, "FPS CAP: 60"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.text);
    // Set for every step, since the row acted on is the one the menu record has selected.
    Select(kSubmenu, s.selection);
    EXPECT_EQ(menu_HandleInput(kSubmenu, s.input, s.pressed), s.result);
    EXPECT_EQ(TextOf(s.textId), s.text);
  }
  // Selecting APPLY made the pending values current; the checks on the ini below show that they
  // were also written out.
  EXPECT_EQ(options_FpsCapValue(), 60);
  EXPECT_EQ(options_Fov(), 54);
  // A missing file reads as empty text, so the search below fails with a message instead of an
  // exception.
  const std::string ini = folder_.ReadFile(L"kestrion_velko.ini").value_or("");
  EXPECT_NE(ini.find("FPSCap=60\r\n"), std::string::npos) << ini;
}

TEST_F(MenuExtension, AcknowledgementsPageKeepsItsLastLineAndSwallowsAllButBack) {
  OpenPageFrom(kMenuItemAcknowledgements);
  ASSERT_EQ(menu_AcknowledgementsActive(), 1);
  struct Step {
    uint32_t input, pressed;
    int result;
  };
  // Unlike on the options page, a release is swallowed here as well, and so is the unknown input
  // 7. Only a pressed select leaves the page, and only back reaches the game.
  const Step steps[] = {{kMenuInputLeft, 1, 1}, {kMenuInputRight, 1, 1}, {kMenuInputSelect, 0, 1},
                        {kMenuInputSelect, 1, 2}, {kMenuInputBack, 1, 0},  {7, 1, 1}};
  for (const Step& s : steps) {
    // Moved off the last line before each input, so every step has to put the selection back to
    // 15, even the one the game handles.
    Select(kSubmenu, 3);
    EXPECT_EQ(menu_HandleInput(kSubmenu, s.input, s.pressed), s.result) << s.input;
    EXPECT_EQ(Selection(kSubmenu), 15u);
  }
  EXPECT_EQ(TextOf(0x564B500F), options_MenuItemText(0x564B500F));
  ChangeMenu(kSubmenu, kMainMenu);
  EXPECT_EQ(menu_AcknowledgementsActive(), 0);
}

TEST_F(MenuExtension, ControlsPageCountFollowsThePageAndResetsTheSelection) {
  OpenPageFrom(kGuestItemControlsLabel);
  EXPECT_EQ(TextOf(0x564C0001), "MOUSE AIM: OFF");  // the settings before the controls load
  // REBIND CONTROLS (index 5) opens the rebind list of ON FOOT: 4 actions + 5 items.
  Select(kSubmenu, 5);
  EXPECT_EQ(menu_HandleInput(kSubmenu, kMenuInputSelect, 1), 1);
  EXPECT_EQ(memory_.ReadU32(kSubmenu + kGuestMenuCount), 9u);
  // The selection was 5 in the old list; the new list must start at its top.
  EXPECT_EQ(Selection(kSubmenu), 0u);
  EXPECT_EQ(TextOf(0x564C0002), "CONTEXT: ON FOOT");
  // Back goes to the settings list, the game's back leaves the page there.
  Select(kSubmenu, 4);
  // Inside the rebind list back belongs to the host and returns to the settings; the next back,
  // from the settings, is left to the game.
  EXPECT_EQ(menu_HandleInput(kSubmenu, kMenuInputBack, 1), 1);
  EXPECT_EQ(memory_.ReadU32(kSubmenu + kGuestMenuCount), 7u);
  EXPECT_EQ(menu_HandleInput(kSubmenu, kMenuInputBack, 1), 0);
  // The last of the seven settings rows, the game's back item.
  Select(kSubmenu, 6);
  EXPECT_EQ(menu_HandleInput(kSubmenu, kMenuInputSelect, 1), 2);
}

TEST_F(MenuExtension, QuitToDesktopPostsTheQuitMessageWithCodeZero) {
  MSG message;
  // Empties this thread's queue, so that a quit message from earlier cannot satisfy the check
  // below.
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
  }
  MakeMenu(kMainMenu, {kGameIdA, kGuestMenuGeneric}, kGuestMenuMain);
  ChangeMenu(0, kMainMenu);
  const std::vector<uint32_t> ids = Ids(kMainMenu);
  ASSERT_EQ(ids.back(), kMenuItemQuitToDesktop);
  Select(kMainMenu, static_cast<uint32_t>(ids.size() - 1));
  // Neither a release nor another input on the quit entry may post anything.
  EXPECT_EQ(menu_HandleInput(kMainMenu, kMenuInputSelect, 0), 0);
  EXPECT_EQ(menu_HandleInput(kMainMenu, kMenuInputRight, 1), 0);
  EXPECT_FALSE(PeekMessageW(&message, nullptr, WM_QUIT, WM_QUIT, PM_NOREMOVE));
  EXPECT_EQ(menu_HandleInput(kMainMenu, kMenuInputSelect, 1), 1);
  // Removed as well as found, so that it does not reach a later test's message loop.
  ASSERT_TRUE(PeekMessageW(&message, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
  EXPECT_EQ(message.wParam, 0u);
  // Another item of the main menu is the game's.
  Select(kMainMenu, 0);
  EXPECT_EQ(menu_HandleInput(kMainMenu, kMenuInputSelect, 1), 0);
}

TEST_F(MenuExtension, LayoutSpacesTheTakenOverMenusItems) {
  OpenPageFrom(kMenuItemVelkoOptions);
  const float spacing = 21.5f;
  auto layout = [&](uint32_t kind, uint32_t count) {
    // Zeroed first, so a slot the call does not write reads as 0.
    std::memset(memory_.At(kLayout), 0, 0x100);
    memory_.WriteU32(kLayout + kGuestLayoutKind, kind);
    memory_.WriteU32(kLayout + kGuestLayoutCount, count);
    std::memcpy(memory_.At(kLayout + kGuestLayoutSpacing), &spacing, 4);
  };
  layout(3, 15);
  menu_LayoutItems(kSubmenu, kLayout);
  // Fifteen items get sixteen positions, 0 to 15: the last is 15 * 21.5 = 322.5. All products are
  // exact in a float, so equality is a fair test.
  for (uint32_t i = 0; i <= 15; ++i) {
    float y = -1.0f;
    std::memcpy(&y, memory_.At(kLayout + kGuestLayoutY + 4 * i), 4);
    EXPECT_EQ(y, static_cast<float>(i) * spacing) << i;
  }
  float after = -1.0f;
  // Offset 64 is slot 16, the first past the sixteen positions, and must still hold the zero from
  // the fill.
  std::memcpy(&after, memory_.At(kLayout + kGuestLayoutY + 64), 4);
  EXPECT_EQ(after, 0.0f);
  // A layout of another kind or count, or another menu, is left alone.
  for (auto [kind, count, menu] : {std::tuple{2u, 15u, kSubmenu}, std::tuple{3u, 14u, kSubmenu},
                                   std::tuple{3u, 15u, kMainMenu}}) {
    layout(kind, count);
    // Copied after kind and count are written, so only what the call changes can differ.
    const std::vector<uint8_t> before = Bytes(kLayout, 0x100);
    menu_LayoutItems(menu, kLayout);
    EXPECT_EQ(Bytes(kLayout, 0x100), before);
  }
}

TEST_F(MenuExtension, TextsAreCutAtOneHundredAndTwentyCharacters) {
  const std::string long130(130, 'Q');
  std::memset(memory_.At(kBuffer), 0x5A, 200);
  menu_WriteText(long130.c_str(), kBuffer);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(memory_.At(kBuffer))), long130.substr(0, 120));
  // 120 characters and the terminator fill bytes 0 to 120; byte 121 must keep the fill.
  EXPECT_EQ(*memory_.At(kBuffer + 121), 0x5A);
  EXPECT_EQ(TextOf(kMenuItemQuitToDesktop), "QUIT TO DESKTOP");
  EXPECT_EQ(TextOf(0x564C0000), "CONTROLS");
  // No host text: the game's label stays.
  std::memset(memory_.At(kBuffer), 0x5A, 200);
  menu_WriteItemText(kGameIdA, kBuffer);
  EXPECT_EQ(*memory_.At(kBuffer), 0x5A);
}

TEST_F(MenuExtension, AcknowledgementsHighlightScalesTheGameValuesOnEveryCall) {
  OpenPageFrom(kMenuItemAcknowledgements);
  constexpr uint32_t kObject = 0x340000, kTarget = 0x350000;
  for (uint32_t i = 0; i < 16; ++i) memory_.WriteU32(kObject + 0x40 + 4 * i, 0x564B5000 + i);
  const float one = 1.0f, two = 2.0f;
  std::memcpy(memory_.At(kGuestHighlightScaleA), &one, 4);
  std::memcpy(memory_.At(kGuestHighlightScaleB), &two, 4);
  memory_.WriteU32(kGuestHighlightTarget, kTarget);
  // A line that is not selected: the colour stays unwritten, but the scales already shrink.
  menu_AcknowledgementsHighlight(kObject, 3, 0);
  EXPECT_EQ(memory_.ReadU32(kGuestHighlightColour), 0u);
  menu_AcknowledgementsHighlight(kObject, 3, 1);
  float a = 0, b = 0;
  std::memcpy(&a, memory_.At(kGuestHighlightScaleA), 4);
  std::memcpy(&b, memory_.At(kGuestHighlightScaleB), 4);
  // Two calls have run, so the factor applies twice, 0.36 in all. The float steps are repeated in
  // the same order because the comparison is exact.
  EXPECT_EQ(a, one * 0.6f * 0.6f);
  EXPECT_EQ(b, two * 0.6f * 0.6f);
  EXPECT_EQ(memory_.ReadU32(kGuestHighlightColour), kHighlightColourValue);
  // The colour is also written through the target pointer, at offset 12.
  EXPECT_EQ(memory_.ReadU32(kTarget + 12), kHighlightColourValue);
  // Line 15 (the selected last line), a line whose id differs and a bad object do nothing.
  memory_.WriteU32(kGuestHighlightColour, 0);
  memory_.WriteU32(kObject + 0x40 + 4 * 5, 0x12345678);
  for (auto [object, index] : {std::pair{kObject, 15u}, std::pair{kObject, 5u},
                               std::pair{0x3FFFF21u, 0u}, std::pair{0u, 0u}}) {
    // The scales must stay at their value after two calls, so these calls return before scaling
    // and not only before colouring.
    menu_AcknowledgementsHighlight(object, index, 1);
    std::memcpy(&a, memory_.At(kGuestHighlightScaleA), 4);
    EXPECT_EQ(a, one * 0.6f * 0.6f);
    EXPECT_EQ(memory_.ReadU32(kGuestHighlightColour), 0u);
  }
}

TEST_F(MenuExtension, AddressesOutsideTheirRangesLeaveGuestMemoryAlone) {
  // A menu that would hold VELKO OPTIONS and a host page if its address were usable.
  for (uint32_t bad : {0u, 0xFFFFu, 0x3FFFF81u}) {
    SCOPED_TRACE(bad);
    // The two addresses below 0x10000 get no menu; only the one near the top of memory holds a
    // real record, so refusing it cannot be due to empty contents.
    if (bad >= 0x10000) {
      MakeMenu(bad, {kGameIdA}, kGuestMenuMain);
      memory_.WriteU32(bad + kGuestMenuSelection, 0);
    }
    // Both windows are copied after the menu is built and before the calls, and together they
    // contain all three bad addresses.
    const std::vector<uint8_t> low = Bytes(0, 0x20000);
    const std::vector<uint8_t> high = Bytes(0x3FF0000, 0x10000);
    // The owner lies at 0x200000, outside both windows, so this write does not disturb the
    // comparison.
    memory_.WriteU32(kOwner + kGuestOwnerCurrentMenu, bad);
    menu_OnMenuChange(kOwner, bad);
    // The other way round: the owner is the bad address and the menu an ordinary one.
    menu_OnMenuChange(bad, kMainMenu);
    menu_BuildPage(bad, kMenuPageOptions);
    menu_InsertItem(bad, kMenuItemVelkoOptions, 0);
    EXPECT_EQ(menu_ItemIdAt(bad, 0), 0u);
    EXPECT_EQ(menu_HandleInput(bad, kMenuInputSelect, 1), 0);
    menu_LayoutItems(bad, kLayout);
    menu_LayoutItems(kSubmenu, bad);
    menu_WriteItemText(kMenuItemQuitToDesktop, bad);
    menu_AcknowledgementsHighlight(bad, 0, 1);
    EXPECT_EQ(Bytes(0, 0x20000), low);
    EXPECT_EQ(Bytes(0x3FF0000, 0x10000), high);
    EXPECT_EQ(kvtest::CountingArenaLiveBlocks(), 0u);
    EXPECT_EQ(menu_State()->active, 0u);
  }
  // Item pointers outside their range read as no item; a count above 16 leaves the menu alone.
  MakeMenu(kMainMenu, {kGameIdA, kGameIdB}, kGuestMenuMain);
  // An item record reaches 20 bytes, its last field being at offset 16. From here it would end at
  // 0x4000001, one byte past the end of the memory compared above.
  memory_.WriteU32(kMainMenu + 4, 0x3FFFFED);
  EXPECT_EQ(menu_ItemIdAt(kMainMenu, 0), 0u);
  EXPECT_EQ(menu_ItemIdAt(kMainMenu, 1), kGameIdB);
  EXPECT_EQ(menu_ItemIdAt(kMainMenu, 2), 0u);
  memory_.WriteU32(kMainMenu + kGuestMenuCount, 17);
  const std::vector<uint8_t> before = Bytes(kMainMenu, kMenuBytes);
  ChangeMenu(0, kMainMenu);
  EXPECT_EQ(Bytes(kMainMenu, kMenuBytes), before);
  // Index 1 gave an id while the count was 2; with a count of 17 the menu no longer gives out ids.
  EXPECT_EQ(menu_ItemIdAt(kMainMenu, 1), 0u);
}

// The translated front end's calls into the host, each row run at its fixture site with the page
// its case opens: what the guest finds in EAX, and whether the acknowledgements' highlight colour
// was written.
TEST_F(MenuExtension, FrontEndSitesGiveTheGuestTheHostsAnswers) {
  // Preset in EAX, so a call that returns nothing to the guest can be told from one that answers.
  constexpr uint32_t kUntouched = 0xEEEEEEEE;
  constexpr uint32_t kObject = 0x340000;
  constexpr uint32_t kMainInput = 0xD8030 + 0x10, kSubmenuInput = 0xD8400 + 0x10;
  constexpr uint32_t kLabel = 0xE67E0 + 0x20, kHighlight = 0xE67E0 + 0x30;
  struct Case {
    const char* name;
    uint32_t page;  // the entry whose page is open
    uint32_t site;
    const char* hook;
    uint32_t ecx, esi, selection;
    uint32_t input, pressed, index, id, selected;  // ESP + 4, + 8, + 0x14, + 0x18, + 0x2C
    uint32_t eax;
    bool highlighted;
  };
  const char* input = "menu_HandleInput";
  const char* label = "options_MenuItemLabelId";
  const char* highlight = "menu_AcknowledgementsHighlight";
  const uint32_t options = kMenuItemVelkoOptions, thanks = kMenuItemAcknowledgements;
  // Input rows expect the result of the input call in EAX. Label rows expect one shared label for
  // a host item and the unchanged id for a game item. Highlight rows expect EAX untouched and are
  // judged by the colour.
  const Case cases[] = {
      {"an option changed from the main routine", options, kMainInput, input, kSubmenu, 0, 0,
       kMenuInputRight, 1, 0, 0, 0, 1, false},
      {"an option changed from the submenu routine", options, kSubmenuInput, input, kSubmenu, 0, 0,
       kMenuInputRight, 1, 0, 0, 0, 1, false},
      {"a release left to the game", options, kSubmenuInput, input, kSubmenu, 0, 0,
       kMenuInputRight, 0, 0, 0, 0, 0, false},
      {"back left to the game", options, kSubmenuInput, input, kSubmenu, 0, 0, kMenuInputBack, 1,
       0, 0, 0, 0, false},
      {"select on the back item leaves the page", options, kSubmenuInput, input, kSubmenu, 0, 14,
       kMenuInputSelect, 1, 0, 0, 0, 2, false},
      {"select on the acknowledgements leaves the page", thanks, kMainInput, input, kSubmenu, 0, 3,
       kMenuInputSelect, 1, 0, 0, 0, 2, false},
      {"a menu that is not the page", options, kMainInput, input, kMainMenu, 0, 0,
       kMenuInputRight, 1, 0, 0, 0, 0, false},
      {"a menu outside guest RAM", options, kSubmenuInput, input, 0x3FFFF81, 0, 0,
       kMenuInputRight, 1, 0, 0, 0, 0, false},
      {"the label of a host item", options, kLabel, label, 0, 0, 0, 0, 0, 0, kMenuItemFpsCap, 0,
       kMenuHostItemLabel, false},
      {"the label of a game item", options, kLabel, label, 0, 0, 0, 0, 0, 0, kGameIdA, 0, kGameIdA,
       false},
      {"the selected acknowledgement line", thanks, kHighlight, highlight, 0, kObject, 3, 0, 0, 3,
       0, 1, kUntouched, true},
      {"a line not selected", thanks, kHighlight, highlight, 0, kObject, 3, 0, 0, 4, 0, 0,
       kUntouched, false},
      {"a paint object outside guest RAM", thanks, kHighlight, highlight, 0, 0x3FFFF21, 3, 0, 0,
       3, 0, 1, kUntouched, false},
      {"a line of the options page", options, kHighlight, highlight, 0, kObject, 3, 0, 0, 3, 0, 1,
       kUntouched, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    *menu_State() = MenuExtensionState{};
    // Rows do not leave their page, so state, arena and controls page start afresh before the next
    // one opens.
    kvtest::ResetCountingArena();
    input_ResetControlsPage();
    OpenPageFrom(c.page);
    ASSERT_EQ(menu_State()->active, 1u);
    // Looked up by address and hook name together; the check below keeps a missing site from being
    // called through null.
    const FixtureSite* site = FixtureSiteAt(kFixtureMenuSites, kFixtureMenuSiteCount, c.site, c.hook);
    ASSERT_NE(site, nullptr);
    for (uint32_t i = 0; i < 16; ++i) memory_.WriteU32(kObject + 0x40 + 4 * i, 0x564B5000 + i);
    // The row before may have written the colour.
    memory_.WriteU32(kGuestHighlightColour, 0);
    // Set after the page opens, because opening it sets a selection of its own.
    Select(kSubmenu, c.selection);
    guest_Context.ecx = c.ecx;
    guest_Context.esi = c.esi;
    // Registers and stack words are filled last, right before the run, since the site takes its
    // arguments from them.
    guest_Context.eax = kUntouched;
    guest_WriteU32(guest_Context.esp + 4, c.input);
    guest_WriteU32(guest_Context.esp + 8, c.pressed);
    guest_WriteU32(guest_Context.esp + 0x14, c.index);
    guest_WriteU32(guest_Context.esp + 0x18, c.id);
    guest_WriteU32(guest_Context.esp + 0x2C, c.selected);
    site->run();
    EXPECT_EQ(guest_Context.eax, c.eax);
    EXPECT_EQ(memory_.ReadU32(kGuestHighlightColour), c.highlighted ? kHighlightColourValue : 0u);
  }
}

}  // namespace

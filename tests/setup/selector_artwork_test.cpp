// The mod selector in a program that embeds no artwork: it fails before any window exists, and
// the mod flow shows why instead of launching.
#include <windows.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "setup/setup.h"
#include "tests/setup/mod_launch_fixture.h"

namespace {

TEST(SelectorArtwork, WithoutItsArtworkTheSelectorThrowsBeforeAnyWindow) {
  ASSERT_EQ(FindResourceW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(301), RT_RCDATA), nullptr)
      << "this program must not link the artwork";
  modlaunchtest::Install install;
  modlaunchtest::MakeInstall(&install);
  ASSERT_TRUE(install.Write(L"mods\\plain\\readme.txt", "plain"));
  std::string message;
  try {
    modsel_RunSelector(nullptr, install.program, install.game, modsel_ReadModList(install.program));
  } catch (const std::exception& error) {
    message = error.what();
  }
  EXPECT_EQ(message, "The mod selector artwork could not be loaded.");
  EXPECT_EQ(install.Read(L"mod-loader.ini"), "(missing)");
}

}  // namespace

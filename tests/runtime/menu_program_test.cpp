// kestrion_velko.exe running the fixture game's front end on the real device: a key file under
// isolation opens VELKO OPTIONS, changes the frame cap, applies it, goes back and quits to the
// desktop. Every flip is captured, and the captures are read back into the texts and the
// selection the game's menu painted (each character a 4 x 4 cell of colour (character, row,
// 0x80, or 0x81 on the selected row)).
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/fixtures/game/fixture_game.h"
#include "tests/runtime/runtime_fixture.h"

namespace kvtest {
namespace {

constexpr uint32_t kWidth = kvfixture::kGameFramebufferWidth;
constexpr uint32_t kHeight = kvfixture::kGameFramebufferHeight;
constexpr uint32_t kRowBytes = (kWidth * 3 + 3) / 4 * 4;
constexpr uint32_t kRunTimeoutMs = 150000;
// How long a step may take to show (the game polls every 20 ms; a loaded machine is slower).
constexpr uint32_t kStepTimeoutMs = 60000;
// A press is held until the test lets it go (the longest hold the key file takes).
constexpr unsigned kKeyHoldMs = 10000;

// What one capture shows: the rows of text top to bottom and the selected row (-1 for none).
struct Page {
  std::vector<std::string> rows;
  int selected = -1;

  bool operator==(const Page&) const = default;
};

std::string Describe(const Page& page) {
  std::string text;
  for (size_t i = 0; i < page.rows.size(); ++i) {
    text += (static_cast<int>(i) == page.selected ? "> " : "  ") + page.rows[i] + "\n";
  }
  return text.empty() ? "(no menu)\n" : text;
}

void PrintTo(const Page& page, std::ostream* out) {
  *out << "\n" << Describe(page);
}

uint32_t PixelAt(const std::string& bmp, uint32_t x, uint32_t y) {
  const auto* bgr = reinterpret_cast<const uint8_t*>(
      bmp.data() + 54 + size_t{kHeight - 1 - y} * kRowBytes + 3 * x);
  return static_cast<uint32_t>(bgr[2]) << 16 | static_cast<uint32_t>(bgr[1]) << 8 | bgr[0];
}

// The menu a capture shows; no rows for a picture without one (or a file still being written).
Page PaintedPage(const std::string& bmp) {
  Page page;
  if (bmp.size() < 54 + size_t{kRowBytes} * kHeight || bmp.compare(0, 2, "BM") != 0) return page;
  for (uint32_t row = 0; row < kvfixture::kMenuMaxRows; ++row) {
    const uint32_t y = kvfixture::kMenuTop + row * kvfixture::kMenuRowHeight + 1;
    std::string text;
    bool selected = false;
    for (uint32_t column = 0; column < kvfixture::kMenuMaxColumns; ++column) {
      const uint32_t pixel = PixelAt(bmp, kvfixture::kMenuCell * column + 1, y);
      const uint32_t mark = pixel & 0xFF;
      if ((mark != 0x80 && mark != 0x81) || ((pixel >> 8) & 0xFF) != row) break;
      selected = mark == 0x81;
      text.push_back(static_cast<char>(pixel >> 16));
    }
    if (text.empty()) break;
    if (selected) page.selected = static_cast<int>(row);
    page.rows.push_back(text);
  }
  return page;
}

// The capture files, in flip order (their numbers have four digits).
std::vector<std::wstring> Captures(const std::wstring& folder) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW found;
  HANDLE find = FindFirstFileW((folder + L"\\flip*.bmp").c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return names;
  do {
    names.push_back(found.cFileName);
  } while (FindNextFileW(find, &found));
  FindClose(find);
  std::sort(names.begin(), names.end());
  return names;
}

// The key file is replaced whole, so that the program never reads half a line (a cut key code is
// another key). The program opens the file for a moment every 25 ms; a replacement that meets
// that moment is made again.
bool WriteKeyFile(const TempFolder& root, unsigned sequence, unsigned holdMs, int key) {
  const std::string line =
      std::to_string(sequence) + " " + std::to_string(holdMs) + " " + std::to_string(key) + "\n";
  if (!root.WriteFile(L"keys.next", line)) return false;
  for (int attempt = 0; attempt < 200; ++attempt) {
    if (MoveFileExW(root.Join(L"keys.next").c_str(), root.Join(L"keys.txt").c_str(),
                    MOVEFILE_REPLACE_EXISTING) != FALSE) {
      return true;
    }
    Sleep(5);
  }
  return false;
}

Page Menu(std::vector<std::string> rows, int selected) {
  return Page{std::move(rows), selected};
}

TEST(MenuProgram, OptionsPageChangesTheFrameCapAppliesItAndQuits) {
  FixtureInstallation installation;
  MakeInstallation(&installation, true);
  ASSERT_TRUE(installation.ready);
  ASSERT_TRUE(installation.root.WriteFile(
      Wide(kvfixture::kGameFolderBelowRoot) + L"\\" + Wide(kvfixture::kBootFileName),
      std::string(kvfixture::kBootFileText) + kvfixture::kMenuModeLine + "\n"));
  // The menus' keys: W and S up and down, A and D left and right, K back, J select.
  ASSERT_TRUE(installation.root.WriteFile(
      L"config\\kestrion_velko.ini",
      "[Controls]\r\nKeyboardDefaultsVersion=2\r\n[Keyboard.13]\r\nAction0=87\r\nAction1=83\r\n"
      "Action2=65\r\nAction3=68\r\nAction8=74\r\nAction9=75\r\n"));
  const std::wstring captures = installation.root.Join(L"captures");
  ASSERT_TRUE(CreateDirectoryW(captures.c_str(), nullptr));
  std::vector<EnvChange> env;
  for (const EnvChange& change : RunEnvironment(installation)) {
    if (change.first != "KESTRION_TEST_ISOLATE_INPUT") env.push_back(change);
  }
  env.push_back({"KESTRION_TEST_ISOLATE_INPUT", "1"});
  env.push_back({"KESTRION_TEST_KEYS_FILE", Utf8(installation.root.Join(L"keys.txt"))});
  env.push_back({"KESTRION_CAPTURE_FLIP_PATH", Utf8(captures + L"\\flip")});
  env.push_back({"KESTRION_CAPTURE_FLIP_INDEX", "1"});
  env.push_back({"KESTRION_CAPTURE_FLIP_COUNT", "400"});
  env.push_back({"KESTRION_CAPTURE_FLIP_STRIDE", "1"});

  std::atomic<bool> done{false};
  ChildResult run;
  std::thread program([&] {
    run = RunProgram(RuntimeProgramPath(), {installation.gameFolder}, env, installation.workFolder,
                     kRunTimeoutMs);
    done = true;
  });
  auto lastPage = [&] {
    const std::vector<std::wstring> names = Captures(captures);
    if (names.empty()) return Page{};
    return PaintedPage(installation.root.ReadFile(L"captures\\" + names.back()).value_or(""));
  };
  auto waitFor = [&](auto ready) {
    for (uint32_t waited = 0; waited < kStepTimeoutMs && !done && !ready(); waited += 20) Sleep(20);
  };
  // The front end's first picture, then one key at a time: the game paints once on its press and
  // once on its release. Each key is held until the press shows and let go (a line of its own
  // holding no key) only then, and the next key goes in after the release shows: a poll of the
  // game, however late on a loaded machine, never misses a press or sees one twice.
  waitFor([&] { return !lastPage().rows.empty(); });
  // Down twice to VELKO OPTIONS, select; right on FPS CAP; up twice to APPLY, select; down to the
  // back item, select; up three times to QUIT TO DESKTOP, select.
  const char keys[] = {'S', 'S', 'J', 'D', 'W', 'W', 'J', 'S', 'J', 'W', 'W', 'W', 'J'};
  unsigned sequence = 1;
  for (char key : keys) {
    const size_t before = Captures(captures).size();
    ASSERT_TRUE(WriteKeyFile(installation.root, sequence++, kKeyHoldMs, key));
    waitFor([&] { return Captures(captures).size() >= before + 1; });
    ASSERT_TRUE(WriteKeyFile(installation.root, sequence++, 0, 0));
    waitFor([&] { return Captures(captures).size() >= before + 2; });
  }
  program.join();
  ASSERT_TRUE(run.started);
  ASSERT_FALSE(run.timedOut) << DescribeRun(run);
  EXPECT_EQ(run.exitCode, 0u) << DescribeRun(run);
  // The run ended at QUIT TO DESKTOP's quit message, not at the end of the game's polls.
  EXPECT_NE(run.standardError.find("[HOST-WINDOW] WM_QUIT site="), std::string::npos)
      << DescribeRun(run);

  // The menus in the order they were shown, each once (a release paints the page again).
  std::vector<Page> shown;
  for (const std::wstring& name : Captures(captures)) {
    const Page page = PaintedPage(installation.root.ReadFile(L"captures\\" + name).value_or(""));
    if (!page.rows.empty() && (shown.empty() || !(shown.back() == page))) shown.push_back(page);
  }
  const std::vector<std::string> mainMenu = {"ITEM 11110001",   "ITEM 8EAD97C8",
                                             "VELKO OPTIONS",   "ITEM 941EE5E8",
                                             "ITEM 11110002",   "ACKNOWLEDGEMENTS",
                                             "QUIT TO DESKTOP"};
  std::vector<std::string> options = {
      "FPS CAP: 30", "V-SYNC: OFF", "", "", "", "", "", "", "", "", "", "", "",
      "APPLY (NO CHANGES)", "ITEM 7954FE35"};
  // The page's middle rows are the options' own texts; they stay as the first picture shows them.
  const std::vector<Page>::const_iterator opened =
      std::find_if(shown.begin(), shown.end(),
                   [](const Page& page) { return page.rows.size() == 15; });
  ASSERT_NE(opened, shown.end()) << DescribeRun(run);
  for (size_t i = 2; i < 13; ++i) options[i] = opened->rows[i];
  std::vector<std::string> changed = options, applied = options;
  changed[0] = applied[0] = "FPS CAP: 60";
  changed[13] = "APPLY";
  const std::vector<Page> expected = {
      Menu(mainMenu, 0), Menu(mainMenu, 1), Menu(mainMenu, 2),     // S, S
      Menu(options, 0),                                            // J: the page
      Menu(changed, 0),                                            // D
      Menu(changed, 14), Menu(changed, 13),                        // W, W
      Menu(applied, 13),                                           // J: APPLY
      Menu(applied, 14),                                           // S
      Menu(mainMenu, 2),                                           // J: back
      Menu(mainMenu, 1), Menu(mainMenu, 0), Menu(mainMenu, 6),     // W, W, W
  };
  std::string seen;
  for (const Page& page : shown) seen += "--\n" + Describe(page);
  EXPECT_EQ(shown, expected) << seen;

  const std::string ini = installation.root.ReadFile(L"config\\kestrion_velko.ini").value_or("");
  EXPECT_NE(ini.find("FPSCap=60"), std::string::npos) << ini;
}

}  // namespace
}  // namespace kvtest

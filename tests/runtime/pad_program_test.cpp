// kestrion_velko.exe running the fixture game in its pad mode with the window shown: keys sent to
// the program's window reach the game's record through the translated pad routines, and the pad
// routine's input-poll capture writes the back buffer to its file.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/fixtures/game/fixture_game.h"
#include "tests/runtime/runtime_fixture.h"

namespace kvtest {
namespace {

// The program's main window, in front; null when it did not show within the time.
HWND BringProgramWindowToFront(const std::atomic<bool>& done) {
  for (int i = 0; i < 3000 && !done; ++i) {
    HWND window = FindWindowW(L"KestrionVelkoWindow", nullptr);
    if (window != nullptr) {
      if (GetForegroundWindow() == window) return window;
      SetForegroundWindow(window);
    }
    Sleep(10);
  }
  return nullptr;
}

TEST(PadProgram, KeysOnTheShownWindowReachTheGamesPadRecord) {
  ForegroundTurn turn;
  FixtureInstallation installation;
  MakePadModeInstallation(&installation);
  ASSERT_TRUE(installation.ready);
  std::vector<EnvChange> env = RunEnvironment(installation);
  env.push_back({"KESTRION_HIDE_WINDOW", std::nullopt});
  // The first poll copies the back buffer to a real capture file.
  env.push_back({"KESTRION_CAPTURE_INPUT_POLL_PATH", Utf8(installation.root.Join(L"poll.bmp"))});
  env.push_back({"KESTRION_CAPTURE_INPUT_POLL_DELAY_MS", "0"});

  std::atomic<bool> done{false};
  ChildResult run;
  std::thread program([&] {
    run = RunProgram(RuntimeProgramPath(), {installation.gameFolder}, env, installation.workFolder,
                     120000);
    done = true;
  });
  HWND window = BringProgramWindowToFront(done);
  if (window != nullptr) {
    // Z is A and W the left stick up in the built-in key map; held until the game saw both.
    SendKey('Z', true);
    SendKey('W', true);
    // Windows of other test programs (which take no turn) may come to the front meanwhile; the
    // keyboard reaches the game only while its window is in front, so keep it there. Wine takes
    // the key state from the X server when a window gains the focus, and the server never saw
    // the injected presses: press both keys again each time the window comes back.
    while (!done) {
      if (GetForegroundWindow() != window && IsWindow(window)) {
        SetForegroundWindow(window);
        Sleep(20);
        SendKey('Z', true);
        SendKey('W', true);
      }
      Sleep(20);
    }
    SendKey('W', false);
    SendKey('Z', false);
  }
  program.join();
  ASSERT_NE(window, nullptr) << DescribeRun(run);
  ASSERT_TRUE(run.started);
  ASSERT_FALSE(run.timedOut) << DescribeRun(run);
  EXPECT_EQ(run.exitCode, 0u) << DescribeRun(run);
  const std::string save = PadSave(installation);
  // A record with A fully pressed and the stick fully up arrived, and no record spilled into the
  // two bytes after it.
  EXPECT_TRUE(HasLineStartingWith(save, "pad packet=")) << save;
  EXPECT_NE(save.find("buttons=0000 a=255 ly=32767 canary=5AA5\n"), std::string::npos) << save;
  const std::string capture = installation.root.ReadFile(L"poll.bmp").value_or("");
  EXPECT_GT(capture.size(), 54u) << DescribeRun(run);
  EXPECT_EQ(capture.substr(0, 2), "BM");
  for (size_t at = save.find("canary="); at != std::string::npos; at = save.find("canary=", at + 1)) {
    EXPECT_EQ(save.compare(at, 11, "canary=5AA5"), 0) << save;
  }
}

}  // namespace
}  // namespace kvtest

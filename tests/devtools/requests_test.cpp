// The request words between the tools window and the game-thread hooks: their encodings, the
// mission table and labels, the Lua texts of the mission hook, and the posting rules, which need
// developer_menu = 1 (read once per process) and so run in children.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/devtools/dev_test_support.h"

namespace {

TEST(DevRequests, SpawnWordsCarryRowCrewSquadAndLoadout) {
  struct Case {
    bool troop;
    uint32_t row;
    int32_t first;   // squad size or crew mode selection
    int32_t second;  // loadout or crew faction selection
    uint32_t word;
  };
  const Case cases[] = {
      {true, 4, 2, 5, 0x00570404},    // 8 soldiers, Shotgun
      {false, 6, 2, 3, 0x00009806},   // full crew, Crew: North Korean
      {true, 19, 3, 16, 0x010B0413},  // 12 soldiers, the last loadout
      {true, 0, 0, 0, 0x00000400},    // one soldier, default loadout
      {true, 1, 4, 17, 0x00000401},   // invalid selections count as the first
      {true, 1, -1, -1, 0x00000401},  {false, 100, 0, 0, 0x00000064},  // empty vehicle
      {false, 100, 1, 4, 0x00006064},  // driver only, Crew: South Korean
      {false, 7, 3, 5, 0x00000007},    // invalid crew selections count as 0
      {false, 7, -1, -1, 0x00000007},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.row << " " << c.first << " " << c.second);
    const uint32_t word = c.troop ? devtools_TroopSpawnWord(c.row, c.first, c.second)
                                  : devtools_VehicleSpawnWord(c.row, c.first, c.second);
    EXPECT_EQ(word, c.word);
  }
}

TEST(DevRequests, RelationsWordsNeedTwoFactionsAndARelation) {
  struct Case {
    int32_t a, b, relation;
    uint32_t word;
  };
  const Case cases[] = {
      {0, 5, 3, 0x1E8},  // Player / Kestrion and Allied Nations are Friendly
      {6, 0, 0, 0x106},  // Civilian, Player, Hostile
      {1, 2, 2, 0x191}, {3, 3, 1, 0}, {7, 0, 1, 0},  {0, 7, 1, 0},
      {-1, 0, 1, 0},    {0, 1, 4, 0}, {0, 1, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << " " << c.b << " " << c.relation);
    EXPECT_EQ(devtools_RelationsWord(c.a, c.b, c.relation), c.word);
  }
  EXPECT_STREQ(devtools_FactionName(0), "Player / Kestrion");
  EXPECT_STREQ(devtools_FactionName(6), "Civilian");
  EXPECT_EQ(devtools_FactionName(7), nullptr);
  EXPECT_STREQ(devtools_RelationName(3), "Friendly");
  EXPECT_EQ(devtools_RelationName(4), nullptr);
}

TEST(DevRequests, MissionTableAndLabels) {
  struct Case {
    uint32_t province, tab;
    std::vector<uint32_t> numbers;
    std::vector<std::string> labels;
  };
  const Case cases[] = {
      {0,
       0,
       {1, 3, 4, 5, 6, 8},
       {"Mission 1", "Mission 3", "Mission 4 - Ace of Clubs", "Mission 5", "Mission 6",
        "Mission 8 - Ace of Diamonds"}},
      {1,
       0,
       {1, 3, 4, 2, 8},
       {"Mission 1", "Mission 3", "Mission 4 - Ace of Hearts", "Mission 2",
        "Mission 8 - Ace of Spades"}},
      {0,
       1,
       {1, 2, 3, 4, 5, 6},
       {"Mission 1", "Mission 2", "Mission 3", "Mission 4", "Mission 5", "Mission 6"}},
      {1,
       3,
       {1, 2, 3, 4, 5, 6},
       {"Mission 1", "Mission 2", "Mission 3", "Mission 4", "Mission 5", "Mission 6"}},
      {2, 0, {}, {}},
      {0, 4, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.province << " " << c.tab);
    ASSERT_EQ(devtools_MissionCount(c.province, c.tab), c.numbers.size());
    for (uint32_t i = 0; i < c.numbers.size(); ++i) {
      EXPECT_EQ(devtools_MissionNumber(c.province, c.tab, i), c.numbers[i]);
      char label[64];
      ASSERT_EQ(devtools_MissionLabel(c.province, c.tab, c.numbers[i], label, sizeof label), 1);
      EXPECT_EQ(label, c.labels[i]);
    }
    EXPECT_EQ(devtools_MissionNumber(c.province, c.tab, static_cast<uint32_t>(c.numbers.size())),
              0u);
  }
  char label[64];
  EXPECT_EQ(devtools_MissionLabel(0, 0, 2, label, sizeof label), 0);  // not offered there
  EXPECT_EQ(devtools_MissionLabel(1, 0, 5, label, sizeof label), 0);
  // "Mission 8 - Ace of Spades" is 25 characters: 26 bytes fit it, 25 do not.
  EXPECT_EQ(devtools_MissionLabel(1, 0, 8, label, 26), 1);
  EXPECT_EQ(devtools_MissionLabel(1, 0, 8, label, 25), 0);
  EXPECT_EQ(devtools_MissionLabel(1, 0, 8, nullptr, 64), 0);
  EXPECT_STREQ(devtools_MissionFactionId(0), "allies");
  EXPECT_STREQ(devtools_MissionFactionId(3), "sk");
  EXPECT_EQ(devtools_MissionFactionId(4), nullptr);
}

std::string TravelScript(const char* map) {
  return std::string("assert(Utility_ReadStringFromScribbleMemory('SkipTo_Map')=='") + map +
         "','Province changed; choose travel again') assert(not "
         "Utility_ReadNumberFromScribbleMemory('mission_accepted'),'Finish or cancel the current "
         "contract before province travel') assert(type(TeleportBetweenQuadrants)=='function',"
         "'Province travel unavailable') TeleportBetweenQuadrants()";
}
std::string MissionScript(const char* map, const char* faction, uint32_t number) {
  return std::string("assert(Utility_ReadStringFromScribbleMemory('SkipTo_Map')=='") + map +
         "','Province changed; choose the mission again') "
         "assert(type(DebugSkipToMission)=='function','Mission selection unavailable') "
         "DebugSkipToMission('" +
         faction + "'," + std::to_string(number) + ")";
}

TEST(DevRequests, TravelWordsBecomeScriptsOrNothing) {
  struct Case {
    uint32_t word;
    std::string text;  // empty: no script
  };
  const Case cases[] = {
      {0x400, TravelScript("nw")},  // to the Southern province, from the Northern one
      {0x401, TravelScript("sw")},
      {0x208, MissionScript("nw", "allies", 8)},
      {0x108, MissionScript("sw", "allies", 8)},
      {0x118, {}},  // mission 8 is not offered on the Chinese tab
      {0x136, MissionScript("sw", "sk", 6)},
      {0x225, MissionScript("nw", "mafia", 5)},
      {0x102, {}},  // mission 2 is not offered on the Southern Allied tab
      {0x112, MissionScript("sw", "china", 2)},
      {0x205, {}},  // nor 5 on the Northern one
      {0x107, {}},  // mission 7 nowhere
      {0x140, {}},  // tab 4
      {0x100, {}},  // mission 0
      {0x300, {}},
      {0x0FF, {}},
      {0x402, {}},
      {0, {}},
      {0xFFFFFFFF, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.word);
    char buffer[1024];
    std::memset(buffer, 'x', sizeof buffer);
    const int formed = devtools_FormatTravelScript(c.word, buffer, sizeof buffer);
    ASSERT_EQ(formed, c.text.empty() ? 0 : 1);
    if (c.text.empty()) continue;
    EXPECT_EQ(std::string(buffer), c.text);
    // Exactly the text and its NUL fit; one byte short yields nothing.
    std::vector<char> exact(c.text.size() + 1, 'x');
    EXPECT_EQ(devtools_FormatTravelScript(c.word, exact.data(), exact.size()), 1);
    EXPECT_EQ(std::string(exact.data()), c.text);
    std::vector<char> shorter(c.text.size(), 'x');
    EXPECT_EQ(devtools_FormatTravelScript(c.word, shorter.data(), shorter.size()), 0);
    EXPECT_EQ(shorter[0], '\0');
  }
  EXPECT_EQ(devtools_FormatTravelScript(0x400, nullptr, 100), 0);
}

// The scripts of a table of words, one "word<TAB>script" line each, for the Lua 5.1 run of
// travel_scripts_test.lua (the test program is started with --kv-child=DevPrintTravelScripts).
KV_CHILD_CASE(DevPrintTravelScripts) {
  for (uint32_t word : {0x400u, 0x401u, 0x108u, 0x208u, 0x136u, 0x225u, 0x112u, 0x204u}) {
    char script[1024];
    if (!devtools_FormatTravelScript(word, script, sizeof script)) return 1;
    std::printf("%X\t%s\n", word, script);
  }
  return 0;
}

// ---- Posting and taking (children: developer_menu is read once) ----

KV_CHILD_CASE(DevRequestsPostAndTake) {
  // spawn_request: one slot, -1 when empty; the inspection word is a word like any other.
  uint32_t word = 0;
  DEV_CHILD_CHECK(devtools_TakeSpawnRequest(&word) == 0);
  DEV_CHILD_CHECK(devtools_PostSpawnRequest(0x00570404) == kDevSpawnNone);
  DEV_CHILD_CHECK(devtools_PostSpawnRequest(0x7FFFFFFF) == 0x00570404);
  DEV_CHILD_CHECK(devtools_TakeSpawnRequest(&word) == 1 && word == 0x7FFFFFFF);
  DEV_CHILD_CHECK(devtools_TakeSpawnRequest(&word) == 0);
  DEV_CHILD_CHECK(devtools_PostSpawnRequest(0) == kDevSpawnNone);  // row 0 is a real request
  DEV_CHILD_CHECK(devtools_TakeSpawnRequest(nullptr) == 1);

  // relations_request: never overwritten while pending.
  DEV_CHILD_CHECK(devtools_TakeRelationsRequest() == 0);
  DEV_CHILD_CHECK(devtools_QueueRelations(0, 5, 3) == 1);
  DEV_CHILD_CHECK(devtools_QueueRelations(1, 2, 0) == 0);
  DEV_CHILD_CHECK(devtools_QueueRelations(2, 2, 0) == 0);
  DEV_CHILD_CHECK(devtools_TakeRelationsRequest() == 0x1E8);
  DEV_CHILD_CHECK(devtools_TakeRelationsRequest() == 0);

  // travel_request follows province_state.
  struct Step {
    int32_t province;
    bool travel;
    int32_t argument1, argument2;  // target, or tab and number
    int queued;
    uint32_t taken;
  };
  const Step steps[] = {
      {1, false, 0, 8, 1, 0x208}, {1, false, 0, 5, 0, 0},  {0, false, 0, 5, 1, 0x105},
      {0, false, 3, 6, 1, 0x136}, {0, false, 3, 7, 0, 0},  {0, false, 4, 1, 0, 0},
      {0, false, -1, 1, 0, 0},    {-1, false, 0, 1, 0, 0}, {0, true, 1, 0, 1, 0x401},
      {1, true, 0, 0, 1, 0x400},  {1, true, 1, 0, 0, 0},   {-1, true, 0, 0, 0, 0},
      {0, true, 2, 0, 0, 0},      {0, true, -1, 0, 0, 0},
  };
  for (const Step& s : steps) {
    devtools_SetProvinceState(s.province);
    const int queued = s.travel ? devtools_QueueTravel(s.argument1)
                                : devtools_QueueMissionStart(s.argument1, s.argument2);
    DEV_CHILD_CHECK(queued == s.queued);
    DEV_CHILD_CHECK(devtools_TakeTravelRequest() == s.taken);
  }
  devtools_SetProvinceState(0);
  DEV_CHILD_CHECK(devtools_QueueTravel(1) == 1);
  DEV_CHILD_CHECK(devtools_QueueMissionStart(0, 1) == 0);  // a travel is pending
  DEV_CHILD_CHECK(devtools_TakeTravelRequest() == 0x401);
  DEV_CHILD_CHECK(devtools_ProvinceState() == 0);

  // boids_request and player_flags.
  DEV_CHILD_CHECK(devtools_RequestBoids() == 0);
  DEV_CHILD_CHECK(devtools_RequestBoids() == 1);
  DEV_CHILD_CHECK(devtools_TakeBoidsRequest() == 1);
  DEV_CHILD_CHECK(devtools_TakeBoidsRequest() == 0);
  devtools_SetSpawnFlags(7);
  DEV_CHILD_CHECK(devtools_SpawnFlags() == 3);
  devtools_SetSpawnFlags(0);
  DEV_CHILD_CHECK(devtools_SpawnFlags() == 0);
  return ::kvtest::g_childFailures;
}

KV_CHILD_CASE(DevRequestsNeedTheDeveloperMenu) {
  devtools_SetProvinceState(0);
  DEV_CHILD_CHECK(devtools_QueueRelations(0, 5, 3) == 0);
  DEV_CHILD_CHECK(devtools_QueueMissionStart(0, 1) == 0);
  DEV_CHILD_CHECK(devtools_QueueTravel(1) == 0);
  DEV_CHILD_CHECK(devtools_TakeRelationsRequest() == 0);
  DEV_CHILD_CHECK(devtools_TakeTravelRequest() == 0);
  return ::kvtest::g_childFailures;
}

TEST(DevRequests, PostedWordsAreTakenOnceAndPendingOnesKept) {
  const kvtest::ChildResult child = kvtest::RunWithDeveloperMenu("DevRequestsPostAndTake", 1);
  ASSERT_TRUE(child.started);
  EXPECT_EQ(child.exitCode, 0u) << child.standardError;
}

TEST(DevRequests, QueueingNeedsTheDeveloperMenu) {
  const kvtest::ChildResult child =
      kvtest::RunWithDeveloperMenu("DevRequestsNeedTheDeveloperMenu", 0);
  ASSERT_TRUE(child.started);
  EXPECT_EQ(child.exitCode, 0u) << child.standardError;
}

// ---- The transition test file ----

uint64_t g_transitionMs = 1000;

// One file content, the clock advance before the take and the word taken.
struct TransitionStep {
  const char* file;
  uint64_t advanceMs;
  uint32_t taken;
};
const TransitionStep kTransitionSteps[] = {
    {"1 400\n", 250, 0x400},
    {"1 401\n", 250, 0},           // an old sequence
    {"2 401\n", 100, 0},           // 100 ms after the last poll: not read
    {"2 401\n", 150, 0x401},       // 250 ms: read
    {"-1 208\n", 250, 0},          // signed: ignored, not sequence 4294967295
    {"4294967296 208\n", 250, 0},  // beyond 32 bits: ignored
    {"3 1FFFFFFFF\n", 250, 0},     // a word beyond 32 bits
    {"3 -208\n", 250, 0},
    {"3x 208\n", 250, 0},
    {"3\n", 250, 0},  // one field
    {"3 0x208 trailing\n", 250, 0x208},
    {"4294967295 105\n", 250, 0x105},  // the largest sequence still counts
    {"4294967295 136\n", 250, 0},
};

KV_CHILD_CASE(DevTransitionFile) {
  devtools_SetTickClock([] { return g_transitionMs; });
  const char* path = std::getenv("KESTRION_TEST_TRANSITION_FILE");
  if (path == nullptr) return 90;
  int step = 0;
  for (const TransitionStep& s : kTransitionSteps) {
    if (!kvtest::WriteTextFile(path, s.file)) return 91;
    g_transitionMs += s.advanceMs;
    const uint32_t taken = devtools_TakeTravelRequest();
    if (taken != s.taken)
      std::fprintf(stderr, "step %d (%s): took %X, expected %X\n", step, s.file, taken, s.taken);
    DEV_CHILD_CHECK(taken == s.taken);
    ++step;
  }
  // A word from the file never replaces a pending request.
  devtools_SetProvinceState(0);
  DEV_CHILD_CHECK(devtools_QueueTravel(1) == 1);
  if (!kvtest::WriteTextFile(path, "5 400\n")) return 91;
  g_transitionMs += 250;
  DEV_CHILD_CHECK(devtools_TakeTravelRequest() == 0x401);
  g_transitionMs += 250;
  DEV_CHILD_CHECK(devtools_TakeTravelRequest() == 0);  // sequence 5 was taken, its word dropped
  return ::kvtest::g_childFailures;
}

TEST(DevRequests, TransitionFileIsReadStrictlyUnderTheIsolationSwitch) {
  kvtest::TempFolder folder;
  const std::string file = kvtest::Utf8(folder.Join(L"transition.txt"));
  const kvtest::ChildResult child = kvtest::RunWithDeveloperMenu(
      "DevTransitionFile", 1,
      {{"KESTRION_TEST_ISOLATE_INPUT", "1"}, {"KESTRION_TEST_TRANSITION_FILE", file}});
  ASSERT_TRUE(child.started);
  EXPECT_EQ(child.exitCode, 0u) << child.standardError;
}

KV_CHILD_CASE(DevTransitionFileIgnored) {
  const char* path = std::getenv("KESTRION_TEST_TRANSITION_FILE");
  if (path == nullptr || !kvtest::WriteTextFile(path, "9 401\n")) return 90;
  return static_cast<int>(devtools_TakeTravelRequest());
}

TEST(DevRequests, TransitionFileNeedsIsolationAndTheDeveloperMenu) {
  struct Case {
    int menu;
    bool isolate;
  };
  for (const Case c : {Case{1, false}, Case{0, true}}) {
    SCOPED_TRACE(testing::Message() << c.menu << " " << c.isolate);
    kvtest::TempFolder folder;
    const std::string file = kvtest::Utf8(folder.Join(L"transition.txt"));
    std::vector<kvtest::EnvChange> env{{"KESTRION_TEST_TRANSITION_FILE", file}};
    env.push_back({"KESTRION_TEST_ISOLATE_INPUT",
                   c.isolate ? std::optional<std::string>("1") : std::nullopt});
    const kvtest::ChildResult child =
        kvtest::RunWithDeveloperMenu("DevTransitionFileIgnored", c.menu, env);
    ASSERT_TRUE(child.started);
    EXPECT_EQ(child.exitCode, 0u) << child.standardError;
  }
}

}  // namespace

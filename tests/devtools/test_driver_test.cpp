// The command-file test driver and the vehicle inspection. The driver reads its switches once per
// process and keeps its highest sequence, so each table of command files runs in a child under a
// test clock; the parent checks the words it posted and the lines of the child's preview log.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/testbench.h"
#include "tests/devtools/dev_test_support.h"

namespace {

using ::testing::ElementsAre;

// This is the only time source for both the driver and the preview log, and nothing but the steps
// moves it, so the polling interval is tested exactly and never depends on how fast the machine
// runs.
uint64_t g_now = 10000;
uint64_t TestClock() {
  return g_now;
}

// An unset, empty or too long variable gives an empty string. For a value that does not fit,
// GetEnvironmentVariableA returns the size it would need, which is not below the buffer size, so
// no cut-off path is ever used.
std::string Variable(const char* name) {
  char buffer[1024];
  const DWORD length = GetEnvironmentVariableA(name, buffer, sizeof buffer);
  return length > 0 && length < sizeof buffer ? std::string(buffer, length) : std::string();
}

// Mode "wb" empties the file first, so each command replaces the last one, and it keeps \r\n and
// \n as given. The file is closed even after a short write, and a failing close counts as a
// failure because buffered bytes may be lost there.
bool WriteCommand(const std::string& path, const std::string& bytes) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  return std::fclose(file) == 0 && written;
}

// Starts the preview log in the folder the parent named and the driver's clock.
bool StartChildLog() {
  // Both clocks are set before the log starts and before the first driver frame, so neither of
  // them mixes real time with test time.
  host_SetPreviewLogClock(&TestClock);
  devtools_SetTickClock(&TestClock);
  const std::string folder = Variable("KVTEST_DEV_LOG_FOLDER");
  return !folder.empty() && host_PreviewLogStart(kvtest::Wide(folder).c_str());
}

// One command file, the clock advance before the driver's frame and what the frame gives:
// "posted:word:boids request:player flags".
struct Step {
  std::string file;
  uint64_t advanceMs;
  const char* expected;
};

// "19 inspect" has 10 characters, so 245 blanks make 255 and 246 make 256. The longer file runs
// first with the same sequence 19, so the shorter one can only be accepted if the refused file did
// not use up its sequence.
const std::string kPadded255 = "19 inspect" + std::string(245, ' ');
const std::string kPadded256 = "19 inspect" + std::string(246, ' ');

// The steps form one chain and cannot be reordered or run alone: an accepted sequence refuses
// every later one that is not greater, and the player flags stay 2 from step 16 on. The largest
// request word, 33554431, is 0x01FFFFFF, and the next number is refused. Sequence 22 appears twice
// because the first frame comes too early to read it.
const Step kSteps[] = {
    {"0 inspect\n", 2000, "0:00000000:0:0"},                  // sequence 0
    {"7 inspect\nextra\n", 2000, "0:00000000:0:0"},           // a second line
    {"7 inspect extra", 2000, "0:00000000:0:0"},              // a third token
    {"8 inspect\n", 2000, "1:7FFFFFFF:0:0"},                  // accepted
    {"7 inspect\n", 2000, "0:00000000:0:0"},                  // an old sequence
    {"9 request:33554431", 2000, "1:01FFFFFF:0:0"},           // the largest request word
    {"10 request:33554432", 2000, "0:00000000:0:0"},          // too large
    {"11 request:12x", 2000, "0:00000000:0:0"},               // not all digits
    {"4294967296 inspect", 2000, "0:00000000:0:0"},           // sequence beyond 32 bits
    {"-1 inspect", 2000, "0:00000000:0:0"},                   // not a digit first
    {"12 inspect", 2000, "1:7FFFFFFF:0:0"},                   // later lines still count
    {"13 template_nk_elite", 2000, "1:00000407:0:0"},         // troop row 7, never 10
    {"14 template_allies_abrams", 2000, "1:00000029:0:0"},    // vehicle row 41
    {"15 template_none", 2000, "0:00000000:0:0"},             // unknown
    {"16 policy:2", 2000, "0:00000000:0:2"},                  // Passive Mode
    {"17 policy:5", 2000, "0:00000000:0:2"},                  // unchanged
    {"18 boids", 2000, "0:00000000:1:2"},                     // boids request
    {kPadded256, 2000, "0:00000000:0:2"},                     // 256 characters
    {kPadded255, 2000, "1:7FFFFFFF:0:2"},                     // 255 characters
    {"20 " + std::string(160, 'w'), 2000, "0:00000000:0:2"},  // a 160-character word
    {"21\tinspect\r\n", 2000, "1:7FFFFFFF:0:2"},              // blanks of any kind
    {"22 inspect", 50, "0:00000000:0:2"},                     // 50 ms after the last poll: not read
    {"22 inspect", 50, "1:7FFFFFFF:0:2"},                     // 100 ms: read
    {"4294967295 inspect", 2000, "1:7FFFFFFF:0:2"},           // the largest sequence
    {"4294967295 inspect", 2000, "0:00000000:0:2"},           // not greater
};

// Exit codes from 90 up mark a failed setup, so the parent can tell them from a wrong result,
// which shows up only in the printed lines.
KV_CHILD_CASE(DevCommandFiles) {
  kvtest::DevWorldGuest guest;
  if (!guest.Ready()) return 90;
  if (!StartChildLog()) return 91;
  const std::string path = Variable("KESTRION_TEST_SPAWN_FILE");
  for (const Step& step : kSteps) {
    if (!WriteCommand(path, step.file)) return 92;
    // The clock moves after the file is written and before the frame, so the frame sees the new
    // file at the new time. The first step polls at 12000; the two steps of 50 ms reach 50 and
    // then 100 ms after the poll that read sequence 21.
    g_now += step.advanceMs;
    uint32_t word = 0;
    const int posted = devtools_TestDriverFrame(&word);
    // The word is printed only when the frame reports a post, otherwise as 0. Taking the boids
    // request clears it, so it shows in the line of step 18 and is 0 again in the next one.
    std::printf("%d:%08X:%d:%u\n", posted, posted ? word : 0u, devtools_TakeBoidsRequest(),
                devtools_SpawnFlags());
  }
  // The log is stopped before the process ends, because the parent reads its files as soon as the
  // child has returned.
  host_PreviewLogStop();
  return 0;
}

// The frame's return value becomes the exit code: 1 when the command was posted, 0 when the driver
// stayed off. Setup failures use 90 and 92 and cannot be taken for either.
KV_CHILD_CASE(DevCommandFileWithoutPadSwitch) {
  kvtest::DevWorldGuest guest;
  if (!guest.Ready()) return 90;
  const std::string path = Variable("KESTRION_TEST_SPAWN_FILE");
  // With an empty file name there is nothing to write, and the driver frame still runs to show
  // that it posts nothing.
  if (!path.empty() && !WriteCommand(path, "5 inspect")) return 92;
  uint32_t word = 0;
  return devtools_TestDriverFrame(&word);
}

// The lines of the given tags from every preview-log file in the folder, without their times.
std::vector<std::string> LogLines(const std::wstring& folder,
                                  const std::vector<std::string>& tags) {
  std::vector<std::string> lines;
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((folder + L"\\*.log").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return lines;
  // FindFirstFileW has already delivered the first entry, so the body runs before FindNextFileW
  // asks for another. A file that cannot be opened leaves the text empty and adds no lines.
  do {
    std::string text;
    if (FILE* file = _wfopen((folder + L"\\" + found.cFileName).c_str(), L"rb")) {
      char buffer[4096];
      size_t read;
      while ((read = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, read);
      std::fclose(file);
    }
    for (const std::string& line : kvtest::Lines(text)) {
      for (const std::string& tag : tags) {
        // The search text includes both brackets of the tag, so "dev-seat-1" cannot match a longer
        // tag that begins the same way. Skipping two characters drops the "] " that ends the
        // prefix, and the result starts at "[dev-policy] flags=2", for example.
        const size_t at = line.find("] [" + tag + "] ");
        if (at != std::string::npos) lines.push_back(line.substr(at + 2));
      }
    }
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return lines;
}

TEST(TestDriver, ReadsOneStrictLinePerPollAndPostsItsWord) {
  kvtest::TempFolder folder;
  const std::string file = kvtest::Utf8(folder.Join(L"spawn.txt"));
  const kvtest::ChildResult child = kvtest::RunChild(
      "DevCommandFiles", {{"KVTEST_DEV_LOG_FOLDER", kvtest::Utf8(folder.Join(L"log"))},
                          {"KESTRION_TEST_GAMEPAD_FILE", "pad.txt"},
                          {"KESTRION_TEST_SPAWN_FILE", file}});
  ASSERT_TRUE(child.started);
  ASSERT_EQ(child.exitCode, 0u) << child.standardError;
  const std::vector<std::string> lines = kvtest::Lines(child.standardOutput);
  // The counts must agree before the loop, because the loop indexes the steps by the child's
  // lines; a child that stopped early would otherwise pass on the lines it did print.
  ASSERT_EQ(lines.size(), sizeof kSteps / sizeof kSteps[0]);
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i], kSteps[i].expected) << "step " << i << ": " << kSteps[i].file;
  }
  // ElementsAre asks for exactly these lines in this order. The troop command 13 posts its word
  // without a dev-test-request line, while the vehicle command 14 writes one. Both policy commands
  // log flags=2, the refused policy:5 included, since it leaves the value as it was.
  EXPECT_THAT(LogLines(folder.Join(L"log"), {"dev-test-enabled", "dev-test-request", "dev-policy"}),
              ElementsAre("[dev-test-enabled] Spawn command file: " + file,
                          "[dev-test-request] sequence=14 template=template_allies_abrams",
                          "[dev-test-request] sequence=15 rejected unknown template=template_none",
                          "[dev-policy] flags=2", "[dev-policy] flags=2"));
}

// The same child runs three times, and only the last run has both the pad variable and a file
// name. That run must return 1, which shows that the zeros before it come from the missing setting
// and not from a bad command.
TEST(TestDriver, RunsOnlyUnderThePadSwitchAndWithAFileName) {
  kvtest::TempFolder folder;
  const std::string file = kvtest::Utf8(folder.Join(L"spawn.txt"));
  const kvtest::ChildResult withoutPad = kvtest::RunChild(
      "DevCommandFileWithoutPadSwitch",
      {{"KESTRION_TEST_GAMEPAD_FILE", std::nullopt}, {"KESTRION_TEST_SPAWN_FILE", file}});
  ASSERT_TRUE(withoutPad.started);
  EXPECT_EQ(withoutPad.exitCode, 0u);
  const kvtest::ChildResult withoutFile = kvtest::RunChild(
      "DevCommandFileWithoutPadSwitch",
      {{"KESTRION_TEST_GAMEPAD_FILE", "pad.txt"}, {"KESTRION_TEST_SPAWN_FILE", ""}});
  ASSERT_TRUE(withoutFile.started);
  EXPECT_EQ(withoutFile.exitCode, 0u);
  const kvtest::ChildResult both = kvtest::RunChild(
      "DevCommandFileWithoutPadSwitch",
      {{"KESTRION_TEST_GAMEPAD_FILE", "pad.txt"}, {"KESTRION_TEST_SPAWN_FILE", file}});
  ASSERT_TRUE(both.started);
  EXPECT_EQ(both.exitCode, 1u);
}

// A spawned vehicle with a seat manager and three seats, the player on foot beside it.
struct InspectionWorld {
  // These are 32-bit addresses in guest memory, to be used through GuestMemory and not as host
  // pointers.
  uint32_t vehicle, manager, human;
};
// The vehicle is added before the player, and the expected log lines depend on that order: the
// vehicle gets address 02000000 and id 100, the player 02004000.
InspectionWorld LayInspectionWorld(const kvtest::DevWorldGuest& guest) {
  const kvtest::GuestMemory& memory = guest.Memory();
  InspectionWorld w{};
  w.vehicle = kvfixture::DevWorldAddObject(kvfixture::kDevVehicleClass, 0x1234);
  guest.AddPlayer(&w.human);
  kvtest::WriteFloats(w.human + 224, {5.0f, 6.0f, 7.0f});
  const uint32_t a = w.vehicle;
  memory.WriteU32(a + 88, 0x2FD302A9);
  // The seats lie inside the vehicle, 300 bytes apart from offset 2988. The first is therefore
  // logged as 02000BAC and the second as 02000CD8; the type 4, rider 777 and dock 888 written
  // below come back in their lines.
  memory.WriteU32(a + 2980, a);
  memory.WriteU32(a + 2988, a + 2980);
  memory.At(a + 5228)[0] = 1;
  memory.At(a + 5229)[0] = 2;
  memory.WriteU32(a + 2988 + 276, 4);
  memory.WriteU32(a + 2988 + 188, 0x777);
  memory.WriteU32(a + 2988 + 300 + 216, 0x888);
  // The manager is recognised by its contents: the vehicle's address first, its own address at +8
  // and a seat count at +2249. The decoy has the first two and lacks only the count.
  w.manager = 0x1800000;
  memory.WriteU32(w.manager, a);
  memory.WriteU32(w.manager + 8, w.manager);
  memory.At(w.manager + 2249)[0] = 3;
  // A candidate that fails (its seat count is 0) comes before the real one.
  const uint32_t decoy = 0x1801000;
  memory.WriteU32(decoy, a);
  memory.WriteU32(decoy + 8, decoy);
  // The three slots are filled so that both unusable candidates come first. 0x3FFF800 lies 2,048
  // bytes below 0x4000000, fewer than the 2,250 a candidate needs, so it has to be refused before
  // its fields are read.
  memory.WriteU32(a + 768, decoy);
  memory.WriteU32(a + 772, 0x3FFF800);  // too close to the top for 2,250 bytes
  memory.WriteU32(a + 776, w.manager);
  devtools_SetLastSpawnedId(memory.ReadU32(memory.ReadU32(a + 8) + 40));
  return w;
}

KV_CHILD_CASE(DevPrivateTests) {
  kvtest::DevWorldGuest guest;
  if (!guest.Ready()) return 90;
  if (!StartChildLog()) return 91;
  const InspectionWorld w = LayInspectionWorld(guest);
  const std::string path = Variable("KESTRION_TEST_SPAWN_FILE");
  // These marker values, with the saved stack pointer, show at the end whether the driver and the
  // inspection left the guest's registers as they found them.
  guest_Context.eax = 0xEAEAEAEA;
  guest_Context.ecx = 0xC0C0C0C0;
  const uint32_t esp = guest_Context.esp;
  const char* files[] = {"1 board-test", "2 audio-yes", "3 audio-lz", "4 inspect"};
  uint32_t word = 0;
  for (const char* file : files) {
    if (!WriteCommand(path, file)) return 92;
    g_now += 2000;
    // The boarding and audio commands do their work inside the frame and post nothing; only file
    // 4, the inspection, returns 1 with a word.
    if (devtools_TestDriverFrame(&word) != (file[0] == '4' ? 1 : 0)) return 93;
  }
  if (word != 0x7FFFFFFF) return 94;
  // No game hook runs here to take the posted word, so the inspection is called directly.
  devtools_InspectVehicle();
  int32_t success = -1;
  const char* result = devtools_LastSpawnResult(&success);
  std::printf("%s|%d|%d\n", result, success,
              guest_Context.eax == 0xEAEAEAEA && guest_Context.ecx == 0xC0C0C0C0 &&
                  guest_Context.esp == esp);
  // Boarding must have stored the address of the manager's inner part, manager + 8, in the player
  // object; the log prints the same value as 01800008.
  std::printf("attached=%d\n", guest.Memory().ReadU32(w.human + 0x768) == w.manager + 8);
  host_PreviewLogStop();
  return 0;
}

TEST(TestDriver, BoardingAudioAndInspectionWriteTheirLines) {
  kvtest::TempFolder folder;
  const kvtest::ChildResult child = kvtest::RunChild(
      "DevPrivateTests", {{"KVTEST_DEV_LOG_FOLDER", kvtest::Utf8(folder.Join(L"log"))},
                          {"KESTRION_TEST_GAMEPAD_FILE", "pad.txt"},
                          {"KESTRION_TEST_SPAWN_FILE", kvtest::Utf8(folder.Join(L"spawn.txt"))}});
  ASSERT_TRUE(child.started);
  ASSERT_EQ(child.exitCode, 0u) << child.standardError;
  EXPECT_THAT(kvtest::Lines(child.standardOutput),
              ElementsAre("2 entry actions. Vehicle diagnostics written to the preview log.|0|1",
                          "attached=1"));
  // The fixture places the first objects at 0x2000000 (vehicle, player, actor), ids from 0x100.
  EXPECT_THAT(
      LogLines(folder.Join(L"log"), {"hair-private-test", "audio-private-test", "dev-inspect",
                                     "dev-seats", "dev-seat-0", "dev-seat-1", "dev-seat-2"}),
      ElementsAre(
          "[hair-private-test] actor=02000000 human=02004000 manager=01800000 seat=01800008 "
          "attached=01800008",
          "[audio-private-test] cue=23F08077 managed=0000AD10",
          "[audio-private-test] cue=D24E4223 managed=0000AD10",
          "[dev-inspect] guid=00000100 actor=02000000 player=02004000 actions=2 model=2FD302A9",
          "[dev-inspect] action=0 flags=000000F0 pos=(1.0000,2.0000,3.0000) radius=0.5000 "
          "player=(5.0000,6.0000,7.0000)",
          "[dev-inspect] action=1 flags=000000F1 pos=(2.0000,2.0000,3.0000) radius=0.5000 "
          "player=(5.0000,6.0000,7.0000)",
          "[dev-seats] actor=02000000 landed=1 available_non_driver=0000A5A5 riders=1 max=2",
          "[dev-seat-0] seat=02000BAC type=4 rider=00000777 dock=00000000 found=1 clear=1 "
          "pos=(1.0000,2.0000,3.0000)",
          "[dev-seat-1] seat=02000CD8 type=0 rider=00000000 dock=00000888 found=1 clear=1 "
          "pos=(1.0000,2.0000,3.0000)"));
}

// This runs in the test process itself, so the last spawned id is set to 0 first and cleared again
// at the end to leave nothing behind for other tests.
TEST(InspectVehicle, WithoutASpawnedVehicleReportsSo) {
  kvtest::DevWorldGuest guest;
  ASSERT_TRUE(guest.Ready());
  devtools_SetLastSpawnedId(0);
  devtools_InspectVehicle();
  int32_t success = -1;
  EXPECT_STREQ(devtools_LastSpawnResult(&success), "No spawned vehicle is currently available.");
  EXPECT_EQ(success, 0);
  const InspectionWorld w = LayInspectionWorld(guest);
  // The world is complete now, so hiding one of the two guest functions is the only reason for the
  // failure. The guard is scoped to one pass, and the successful inspection further down needs
  // both functions back.
  for (uint32_t hidden : {0x1EC220u, 0x8C7E0u}) {
    kvtest::HiddenFunction hide(hidden);
    devtools_InspectVehicle();
    EXPECT_STREQ(devtools_LastSpawnResult(nullptr), "No spawned vehicle is currently available.");
  }
  guest.Memory().WriteU32(0x413F68, 0);  // not in gameplay
  devtools_InspectVehicle();
  EXPECT_STREQ(devtools_LastSpawnResult(nullptr), "No spawned vehicle is currently available.");
  // Restoring this one value makes the same world succeed, which shows that the failure just
  // before came from the gameplay state alone.
  guest.Memory().WriteU32(0x413F68, 0xC2CBD863);
  devtools_InspectVehicle();
  EXPECT_STREQ(devtools_LastSpawnResult(nullptr),
               "2 entry actions. Vehicle diagnostics written to the preview log.");
  devtools_SetLastSpawnedId(0);
  (void)w;
}

}  // namespace

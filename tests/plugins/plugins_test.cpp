// The plugin host on real plugin DLLs staged in a temporary tree: the list file's rules, the
// order of init and shutdown, the frame dispatch, the refusals of the host API, and what only a
// fresh process shows (a plugin's hardware fault, a dependency found only beside the program,
// the shutdown when the guest ends the process).
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "runtime/kernel/kernel.h"
#include "runtime/plugins/plugins.h"
#include "tests/plugins/plugin_tree.h"

namespace kvtest {
namespace {

// Runs the plugin host against staged trees and judges it by return values, the error text and the
// lines of plugins.log. A typical case builds a PluginTree, adds plugins, writes the list,
// publishes both paths through the environment, starts the host on a GuestBlock, dispatches frames
// and reads the log back. The host is state of the whole process, so a start must be followed by a
// shutdown before the next successful one, which the fixture's TearDown ensures between tests.
// Cases that end in a crash or a process exit run in a child process and are judged by its exit
// code, stderr and log.
constexpr uint32_t kCounterAddress = 0x20000;  // the word the test plugins count frames in
// Page-aligned, because protection changes apply to whole pages: the read-only range is 0x30000 to
// 0x30FFF, and 0x2FFFF is still writable.
constexpr uint32_t kReadOnlyGuestPage = 0x30000;

// 64 MiB of guest RAM, one page of it read-only.
struct GuestBlock {
  GuestBlock() {
    // Fresh committed pages read as zero, so the frame counter word starts at 0 without being set.
    // The count of 6 in the frame test depends on that.
    base = static_cast<uint8_t*>(
        VirtualAlloc(nullptr, kPluginGuestRamBytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    DWORD old = 0;
    // VirtualProtect fails when it gets no place to store the old protection, so `old` has to be
    // passed although nothing reads it.
    VirtualProtect(base + kReadOnlyGuestPage, 0x1000, PAGE_READONLY, &old);
  }
  // MEM_RELEASE requires a size of 0 and the exact address VirtualAlloc returned; it then frees
  // the whole reservation.
  ~GuestBlock() { VirtualFree(base, 0, MEM_RELEASE); }
  // Copies the bytes, so the address need not be aligned. There is no range check: the caller must
  // keep address + 4 within the block.
  uint32_t Word(uint32_t address) const {
    uint32_t value;
    std::memcpy(&value, base + address, 4);
    return value;
  }
  uint8_t* base = nullptr;
};

// Every test leaves the host stopped and the environment clean.
class PluginHost : public ::testing::Test {
 protected:
  // Also runs when an ASSERT has left the test body early. The host is stopped while the `guest`
  // member still exists, so a plugin's shutdown can still reach guest memory. Passing nullptr
  // deletes a variable, which keeps one test's list from being picked up by the next.
  void TearDown() override {
    plugin_HostShutdown();
    SetEnvironmentVariableW(L"KESTRION_PLUGIN_LIST", nullptr);
    SetEnvironmentVariableW(L"KESTRION_PLUGIN_SETTINGS", nullptr);
  }
  // The host takes both paths from the environment during the start, so they must be set first.
  // Tests that need a different guest pointer or size, or a broken path, call plugin_HostStart
  // themselves.
  bool Start(const PluginTree& tree) {
    tree.SetInThisProcess();
    return plugin_HostStart(guest.base, kPluginGuestRamBytes);
  }
  GuestBlock guest;
};

bool Contains(const std::vector<std::string>& lines, const std::string& line) {
  for (const std::string& each : lines) {
    if (each == line) return true;
  }
  return false;
}

bool AnyStartsWith(const std::vector<std::string>& lines, const std::string& prefix) {
  for (const std::string& each : lines) {
    if (each.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// The lines of plugins.log that name a host call: init, frame n, shutdown.
std::vector<std::string> Calls(const PluginTree& tree) {
  std::vector<std::string> calls;
  for (const std::string& line : tree.LogLines()) {
    const size_t colon = line.find(": ");
    if (colon == std::string::npos) continue;
    const std::string rest = line.substr(colon + 2);
    const std::string id = line.substr(0, colon);
    // The space after "init" matters: the host's own "Alpha [alpha]: initialized" would otherwise
    // be taken for a call.
    if (rest.rfind("init ", 0) == 0) calls.push_back(id + " init");
    if (rest == "shutdown") calls.push_back(id + " shutdown");
    // The search for a space starts at index 6, just behind "frame ", so it finds the end of the
    // number and cuts off size, version and time.
    if (rest.rfind("frame ", 0) == 0) calls.push_back(id + " " + rest.substr(0, rest.find(' ', 6)));
  }
  return calls;
}

std::wstring Exe() {
  return ProgramFolder();
}

TEST_F(PluginHost, WithoutAListNothingIsLoadedAndFramesAreFree) {
  PluginTree tree(Exe());
  // The environment is deliberately not set, so the tree serves just to show that no log appears.
  // A start without plugins still counts as a start, which is why the second one below is refused.
  ASSERT_TRUE(plugin_HostStart(guest.base, kPluginGuestRamBytes));
  EXPECT_TRUE(plugin_HostFrame());
  EXPECT_FALSE(tree.LogExists());
  EXPECT_FALSE(plugin_HostStart(guest.base, kPluginGuestRamBytes));
  EXPECT_EQ(plugin_ErrorText(), "Plugin host was initialized twice.");
}

TEST_F(PluginHost, ListFileRules) {
  const std::string magic = "KESTRION_PLUGINS_1";
  // The magic has 18 characters, so 65,517 spaces and the newline bring the file to exactly 65,536
  // bytes. The row that expects success also shows that trailing spaces on the magic line are
  // accepted.
  std::string exactlyMax = magic + std::string(65536 - magic.size() - 1, ' ') + "\n";
  struct Row {
    const char* name;
    std::string bytes;
    const char* error;  // empty: the start succeeds
  };
  // The rows fail at successive stages: the file size, the first line, the ids, and finally the
  // staged folder. "beta" is a well-formed id and gets through the list rules, but the tree holds
  // just "alpha".
  const Row rows[] = {
      {"65,536 bytes", exactlyMax, ""},
      {"65,537 bytes", exactlyMax + " ", "Invalid plugin selection file."},
      {"magic and CR", magic + "\r\n", ""},
      {"magic only", magic, ""},
      {"empty", "", "Unsupported plugin selection file."},
      {"other magic", "KESTRION_PLUGINS_2\n", "Unsupported plugin selection file."},
      {"duplicate", magic + "\nalpha\nalpha\n", "Invalid or duplicate plugin selection."},
      {"blank line", magic + "\n\nalpha\n", "Invalid or duplicate plugin selection."},
      {"bad id", magic + "\nAlpha\n", "Invalid or duplicate plugin selection."},
      {"not staged", magic + "\nbeta\n", "Staged plugin manifest does not match beta"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PluginTree tree(Exe());
    ASSERT_TRUE(tree.Add("alpha", "good"));
    ASSERT_TRUE(tree.WriteListBytes(row.bytes));
    EXPECT_EQ(Start(tree), row.error[0] == '\0');
    EXPECT_EQ(plugin_ErrorText(), row.error);
    // The size is checked before plugins.log is opened.
    const bool logOpened = row.error != std::string("Invalid plugin selection file.");
    EXPECT_EQ(tree.LogExists(), logOpened);
    if (row.error[0] != '\0' && logOpened) {
      EXPECT_TRUE(Contains(tree.LogLines(), row.error));
    }
    // TearDown runs once per test, not once per row. Without this call, the row after a successful
    // start would fail with the double-initialization error instead of its own.
    plugin_HostShutdown();
  }
}

TEST_F(PluginHost, PathsAndGuestMemoryAreChecked) {
  PluginTree tree(Exe());
  ASSERT_TRUE(tree.Add("alpha", "good"));
  ASSERT_TRUE(tree.WriteList({"alpha"}));
  // Sets both variables to good values, and the next line spoils one of them. Repeating this
  // before each case keeps an error from being caused by the previous one. No shutdown is needed
  // in between, since a refused start leaves the host ready for another attempt.
  tree.SetInThisProcess();
  SetEnvironmentVariableW(L"KESTRION_PLUGIN_LIST", L"staging\\active.list");
  EXPECT_FALSE(plugin_HostStart(guest.base, kPluginGuestRamBytes));
  EXPECT_EQ(plugin_ErrorText(), "Invalid plugin selection file.");
  tree.SetInThisProcess();
  SetEnvironmentVariableW(L"KESTRION_PLUGIN_SETTINGS", L"settings");
  EXPECT_FALSE(plugin_HostStart(guest.base, kPluginGuestRamBytes));
  EXPECT_EQ(plugin_ErrorText(), "Missing absolute plugin settings path.");
  tree.SetInThisProcess();
  EXPECT_FALSE(plugin_HostStart(nullptr, kPluginGuestRamBytes));
  EXPECT_EQ(plugin_ErrorText(), "Guest RAM is not ready for plugins.");
  EXPECT_TRUE(Calls(tree).empty());
  SetEnvironmentVariableW(L"KESTRION_PLUGIN_LIST", tree.root.Join(L"missing.list").c_str());
  EXPECT_FALSE(plugin_HostStart(guest.base, kPluginGuestRamBytes));
  EXPECT_NE(plugin_ErrorText().find("missing.list"), std::string::npos) << plugin_ErrorText();
}

TEST_F(PluginHost, AHundredAndTwentyEightPluginsAndNoMore) {
  PluginTree tree(Exe());
  std::vector<std::string> ids;
  // Creates p0 to p128, one more than the limit. Removing the last id leaves 128, ending at p127;
  // the folder of p128 stays staged but is not listed. The "empty" variant writes nothing per
  // frame.
  for (int i = 0; i < 129; ++i) {
    ids.push_back("p" + std::to_string(i));
    ASSERT_TRUE(tree.Add(ids.back(), "empty"));
  }
  ASSERT_TRUE(tree.WriteList(ids));
  EXPECT_FALSE(Start(tree));
  EXPECT_EQ(plugin_ErrorText(), "Invalid or duplicate plugin selection.");
  ids.pop_back();
  ASSERT_TRUE(tree.WriteList(ids));
  ASSERT_TRUE(Start(tree)) << plugin_ErrorText();
  EXPECT_TRUE(plugin_HostFrame());
  EXPECT_TRUE(Contains(tree.LogLines(), "p127 [p127]: initialized"));
}

TEST_F(PluginHost, InitInOrderShutdownReversedAndFailedInitStillShutDown) {
  PluginTree tree(Exe());
  ASSERT_TRUE(tree.Add("alpha", "good", "Alpha"));
  ASSERT_TRUE(tree.Add("beta", "init_fails", "Beta"));
  ASSERT_TRUE(tree.Add("gamma", "good", "Gamma"));
  ASSERT_TRUE(tree.WriteList({"alpha", "beta", "gamma"}));
  EXPECT_FALSE(Start(tree));
  // The failing plugin writes this text into the error buffer, and the host appends it to its own
  // message. It also proves that the plugin received its own settings folder, as UTF-8 and without
  // a trailing backslash.
  const std::string reason = "no configuration in " + Utf8(tree.settings) + "\\beta";
  EXPECT_EQ(plugin_ErrorText(), "Beta: initialization failed. " + reason);
  // Beta sets on_shutdown before it returns 0, so it is shut down as well, ahead of alpha. Gamma
  // comes after the failure and has no calls.
  EXPECT_EQ(Calls(tree), (std::vector<std::string>{"alpha init", "beta init", "beta shutdown",
                                                   "alpha shutdown"}));
  EXPECT_TRUE(Contains(tree.LogLines(), "Alpha [alpha]: initialized"));
  // Pins the binary interface as the plugin sees it: size and version of the API table, size and
  // version of the callback table, and the capacity of the error buffer. A layout change shows up
  // here.
  EXPECT_TRUE(Contains(tree.LogLines(), "alpha: init api=64/1 callbacks=32/1 capacity=1024"));
  EXPECT_NE(GetFileAttributesW((tree.settings + L"\\beta").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetFileAttributesW((tree.settings + L"\\gamma").c_str()), INVALID_FILE_ATTRIBUTES)
      << "a settings folder is made as its plugin loads";
  EXPECT_FALSE(plugin_HostStarted());
}

TEST_F(PluginHost, StartFailuresOfOneDll) {
  struct Row {
    const char* variant;
    std::string error;
    std::vector<std::string> calls;
  };
  // The calls differ by how far the second DLL got. With bad_abi, init runs and sets on_shutdown,
  // but the changed version makes the host ignore the table, so no shutdown follows. With
  // no_export there is no init to call. With init_throws the callbacks were set before the throw,
  // so on_shutdown is still called. The third plugin is not reached in any row.
  const Row rows[] = {
      {"bad_abi",
       "Second: invalid plugin callback ABI.",
       {"first init", "second init", "first shutdown"}},
      {"no_export",
       "Second: DLL does not export KestrionPlugin_Init.",
       {"first init", "first shutdown"}},
      {"init_throws",
       "Second: initialization threw an exception.",
       {"first init", "second init", "second shutdown", "first shutdown"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.variant);
    PluginTree tree(Exe());
    ASSERT_TRUE(tree.Add("first", "good", "First"));
    ASSERT_TRUE(tree.Add("second", row.variant, "Second"));
    ASSERT_TRUE(tree.Add("third", "good", "Third"));
    ASSERT_TRUE(tree.WriteList({"first", "second", "third"}));
    EXPECT_FALSE(Start(tree));
    EXPECT_EQ(plugin_ErrorText(), row.error);
    EXPECT_EQ(Calls(tree), row.calls);
  }
}

TEST_F(PluginHost, FramesCountFromOneAndMeasureTime) {
  PluginTree tree(Exe());
  ASSERT_TRUE(tree.Add("alpha", "good"));
  ASSERT_TRUE(tree.Add("beta", "good"));
  ASSERT_TRUE(tree.WriteList({"alpha", "beta"}));
  ASSERT_TRUE(Start(tree)) << plugin_ErrorText();
  for (int frame = 1; frame <= 3; ++frame) {
    // Makes sure measurable time passes before each dispatch, so the lower bound of 0.0005 s below
    // holds even on a coarse clock.
    Sleep(2);
    EXPECT_TRUE(plugin_HostFrame());
  }
  // Two plugins each add one in three frames: 2 * 3 = 6. A lost write or a skipped plugin gives a
  // smaller number.
  EXPECT_EQ(guest.Word(kCounterAddress), 6u) << "both plugins read and wrote guest memory";
  const std::vector<std::string> lines = tree.LogLines();
  int framesSeen = 0;
  for (const std::string& line : lines) {
    unsigned long long counter = 0;
    unsigned size = 0, version = 0;
    double seconds = 0;
    // sscanf returns the number of converted fields, so 4 means that the whole pattern matched.
    // Beta's lines and the init line fail on the literal text and are passed over.
    if (std::sscanf(line.c_str(), "alpha: frame %llu size=%u version=%u seconds=%lf", &counter,
                    &size, &version, &seconds) == 4) {
      ++framesSeen;
      EXPECT_EQ(counter, static_cast<unsigned long long>(framesSeen));
      EXPECT_EQ(size, 24u);
      EXPECT_EQ(version, 1u);
      EXPECT_GT(seconds, 0.0005) << line;
      EXPECT_LT(seconds, 5.0) << line;
    }
  }
  EXPECT_EQ(framesSeen, 3);
  plugin_HostShutdownAtExit();
  // The second call must be harmless, because more than one exit path may ask for the shutdown.
  plugin_HostShutdownAtExit();
  EXPECT_EQ(Calls(tree).back(), "alpha shutdown");
  EXPECT_FALSE(plugin_HostStarted());
}

// The first dispatch measures from the end of the start: a plugin whose init takes a second does
// not count in it, and the time since the start does.
TEST_F(PluginHost, TheFirstFrameMeasuresFromTheEndOfTheStart) {
  PluginTree tree(Exe());
  ASSERT_TRUE(tree.Add("slow", "slow_init"));
  ASSERT_TRUE(tree.WriteList({"slow"}));
  ASSERT_TRUE(Start(tree)) << plugin_ErrorText();
  Sleep(150);
  EXPECT_TRUE(plugin_HostFrame());
  // Stays at -1 when the log has no frame line, so the lower bound below fails instead of passing
  // unnoticed.
  double seconds = -1;
  for (const std::string& line : tree.LogLines()) {
    unsigned long long counter = 0;
    unsigned size = 0, version = 0;
    if (std::sscanf(line.c_str(), "slow: frame %llu size=%u version=%u seconds=%lf", &counter,
                    &size, &version, &seconds) == 4) {
      EXPECT_EQ(counter, 1u);
    }
  }
  // The bounds separate the two possible starting points: 150 ms of sleep should give about 0.15
  // s, with 10 ms allowed for timer error, while counting the init as well would give more than 1
  // s.
  EXPECT_GE(seconds, 0.14);
  EXPECT_LT(seconds, 0.9) << "the init's second is not part of the first frame";
}

TEST_F(PluginHost, AFailedPluginStopsItsDependentsInTheSameDispatch) {
  PluginTree tree(Exe());
  ASSERT_TRUE(tree.Add("base", "fail_at2", "Base"));
  ASSERT_TRUE(tree.Add("child", "good", "Child", "base"));
  ASSERT_TRUE(tree.Add("other", "good", "Other"));
  ASSERT_TRUE(tree.WriteList({"base", "child", "other"}));
  ASSERT_TRUE(Start(tree)) << plugin_ErrorText();
  EXPECT_TRUE(plugin_HostFrame());
  // The failure is reported once, by the dispatch in which it happens. The next dispatch returns
  // true again, since the failed plugins no longer take part in it.
  EXPECT_FALSE(plugin_HostFrame());
  const std::string baseLine =
      "Base: update failed; this plugin and its dependents will receive no further updates. "
      "Restart the game after correcting the mod.";
  EXPECT_EQ(plugin_ErrorText(), baseLine);
  EXPECT_TRUE(plugin_HostFrame());
  EXPECT_TRUE(Contains(tree.LogLines(), "Child: updates stopped because a required plugin failed."))
      << ::testing::PrintToString(tree.LogLines());
  plugin_HostShutdown();
  // In frame 2 the child is already skipped, while the unrelated plugin goes on to frame 3.
  // Stopped plugins still get their shutdown, in reverse start order, so the child goes before the
  // base it needs.
  EXPECT_EQ(Calls(tree),
            (std::vector<std::string>{"base init", "child init", "other init", "base frame 1",
                                      "child frame 1", "other frame 1", "base frame 2",
                                      "other frame 2", "other frame 3", "other shutdown",
                                      "child shutdown", "base shutdown"}));
}

TEST_F(PluginHost, TwoFailuresInOneDispatchAreJoined) {
  PluginTree tree(Exe());
  ASSERT_TRUE(tree.Add("first", "fail_at1", "First"));
  ASSERT_TRUE(tree.Add("second", "throw_at1", "Second"));
  ASSERT_TRUE(tree.WriteList({"first", "second"}));
  ASSERT_TRUE(Start(tree)) << plugin_ErrorText();
  EXPECT_FALSE(plugin_HostFrame());
  const std::string tail =
      ": update failed; this plugin and its dependents will receive no further updates. "
      "Restart the game after correcting the mod.";
  // Returning 0 and throwing lead to the same message. The messages are joined by a newline in
  // list order.
  EXPECT_EQ(plugin_ErrorText(), "First" + tail + "\nSecond" + tail);
  EXPECT_TRUE(plugin_HostFrame());
  plugin_HostShutdown();
  EXPECT_TRUE(Contains(tree.LogLines(), "second: shutdown threw an exception."));
  EXPECT_EQ(Calls(tree).back(), "first shutdown") << "the shutdown goes on";
}

// The probe runs inside the good plugin's on_frame with its host API table.
using ProbeSetter = void (*)(int (*)(const HostApi*));
using ProbeResult = int (*)();

// The probe crosses into the DLL as a plain function pointer and cannot capture anything, so its
// inputs and its result live in these variables. The test must fill the first two before the
// dispatch.
uint8_t* probeGuest = nullptr;
void* otherContext = nullptr;
std::string probeFailures;

// Collects failures instead of stopping, so one dispatch reports all broken checks; the test
// compares the string with "" afterwards.
void Expect(bool condition, const char* what) {
  if (!condition) probeFailures += std::string(what) + "; ";
}

int ProbeHostApi(const HostApi* api) {
  probeFailures.clear();
  uint8_t bytes[16] = {};
  void* context = api->context;
  Expect(api->read_guest(context, 0x10000, bytes, 16) == 1, "a plain read passes");
  // Guest addresses below 0x10000 are refused, so this is the last one under the lower limit.
  Expect(api->read_guest(context, 0xFFFF, bytes, 1) == 0, "0xFFFF");
  Expect(api->read_guest(context, 0x10000, bytes, 0) == 0, "size 0");
  // 0x3FFFFFC + 4 is exactly 0x4000000, the end of the 64 MiB. The next check starts at the same
  // address with 8 bytes and ends 4 bytes past it.
  Expect(api->read_guest(context, 0x3FFFFFC, bytes, 4) == 1, "the last word of 64 MiB");
  Expect(api->read_guest(context, 0x3FFFFFC, bytes, 8) == 0, "past 64 MiB");
  Expect(api->read_guest(context, 0x4000000, bytes, 1) == 0, "at 64 MiB");
  Expect(api->read_guest(context, 0x10000, nullptr, 4) == 0, "null destination");
  const void* readOnlyHost = probeGuest + kReadOnlyGuestPage;
  // The destination is the host address of the read-only page. The host must test that it can be
  // written before copying, or the copy itself would fault.
  Expect(api->read_guest(context, 0x10000, const_cast<void*>(readOnlyHost), 4) == 0,
         "read-only destination");
  Expect(api->read_guest(context, kReadOnlyGuestPage, bytes, 4) == 1, "read of a read-only page");
  Expect(api->write_guest(context, kReadOnlyGuestPage, bytes, 4) == 0, "write of a read-only page");
  // The write covers 0x2FFFE to 0x30001: two writable bytes, then two in the read-only page.
  // Checking just the first byte would let it through.
  Expect(api->write_guest(context, kReadOnlyGuestPage - 2, bytes, 4) == 0,
         "write that ends in a read-only page");
  Expect(api->write_guest(context, 0x10000, nullptr, 4) == 0, "null source");
  Expect(api->write_guest(context, 0x10010, "abcd", 4) == 1, "a plain write passes");
  Expect(api->read_guest(otherContext, 0x10000, bytes, 4) == 0, "another plugin's context");
  int fromThread = -1;
  // The join comes before the callback returns, so the dispatch is still running and the refusal
  // is due to the thread alone. The starting value of -1 tells "refused" from "did not run".
  std::thread other([&] { fromThread = api->read_guest(context, 0x10000, bytes, 4); });
  other.join();
  Expect(fromThread == 0, "another thread");
  std::thread logger([&] { api->log(context, "from another thread"); });
  logger.join();
  api->log(otherContext, "with another context");
  // The probe calls this each time it runs, so a nested dispatch that reached on_frame again would
  // recurse without end. The host has to return early.
  Expect(plugin_HostFrame(), "a nested dispatch returns true");
  // A shutdown here would pull the plugin away while its code is still on the call stack, so the
  // request must have no effect.
  plugin_HostShutdownAtExit();
  Expect(plugin_HostStarted(), "no shutdown inside a dispatch");
  return 1;
}

TEST_F(PluginHost, HostApiRefusals) {
  PluginTree tree(Exe());
  ASSERT_TRUE(tree.Add("alpha", "good"));
  ASSERT_TRUE(tree.Add("beta", "good"));
  ASSERT_TRUE(tree.WriteList({"alpha", "beta"}));
  // A guest block larger than 64 MiB: the plugins still see only the first 64 MiB.
  ASSERT_TRUE(tree.root.Path().size() > 0);
  tree.SetInThisProcess();
  // Passes 128 MiB as the size, so the probe's checks at 0x4000000 meet the fixed plugin limit and
  // not the size given here.
  ASSERT_TRUE(plugin_HostStart(guest.base, 0x8000000)) << plugin_ErrorText();
  // The full path picks the staged DLL. GetModuleHandleW adds no reference, so the handle and the
  // function pointers taken from it are valid just as long as the host keeps the plugin loaded.
  HMODULE alpha = GetModuleHandleW((tree.staging + L"\\alpha\\alpha.dll").c_str());
  HMODULE beta = GetModuleHandleW((tree.staging + L"\\beta\\beta.dll").c_str());
  ASSERT_NE(alpha, nullptr);
  ASSERT_NE(beta, nullptr);
  const auto setProbe = reinterpret_cast<ProbeSetter>(
      reinterpret_cast<void*>(GetProcAddress(alpha, "KvPluginSetProbe")));
  const auto probeResult = reinterpret_cast<ProbeResult>(
      reinterpret_cast<void*>(GetProcAddress(alpha, "KvPluginProbeResult")));
  using ApiOf = const HostApi* (*)();
  const HostApi* alphaApi =
      reinterpret_cast<ApiOf>(reinterpret_cast<void*>(GetProcAddress(alpha, "KvPluginHostApi")))();
  otherContext =
      reinterpret_cast<ApiOf>(reinterpret_cast<void*>(GetProcAddress(beta, "KvPluginHostApi")))()
          ->context;
  probeGuest = guest.base;
  ASSERT_NE(setProbe, nullptr);
  setProbe(&ProbeHostApi);
  EXPECT_TRUE(plugin_HostFrame());
  // The probe returns 1 at its end, and setting it resets the result to -1. Without this check, an
  // empty failure string could also mean that the probe did not run.
  EXPECT_EQ(probeResult(), 1);
  EXPECT_EQ(probeFailures, "");
  EXPECT_EQ(std::memcmp(guest.base + 0x10010, "abcd", 4), 0);

  uint8_t bytes[4] = {};
  // Same thread and the right context, but no callback is running: the table outlives the
  // dispatch, the permission to use it does not.
  EXPECT_EQ(alphaApi->read_guest(alphaApi->context, 0x10000, bytes, 4), 0) << "outside a callback";
  EXPECT_EQ(alphaApi->write_guest(alphaApi->context, 0x10000, bytes, 4), 0);
  alphaApi->log(alphaApi->context, "outside a callback");
  const std::vector<std::string> lines = tree.LogLines();
  // The log function returns nothing, so a refusal can be seen just by the absence of the line.
  EXPECT_FALSE(AnyStartsWith(lines, "alpha: from another thread"));
  EXPECT_FALSE(AnyStartsWith(lines, "alpha: outside a callback"));
  EXPECT_FALSE(AnyStartsWith(lines, "beta: with another context"));
  setProbe(nullptr);
}

TEST(PluginHostBuffer, RegionWalk) {
  // Reserves four pages in one piece, then commits them with different protections: writable,
  // read-only, guarded, and the last left reserved. The third argument of the check asks for write
  // access.
  uint8_t* block = static_cast<uint8_t*>(VirtualAlloc(nullptr, 0x4000, MEM_RESERVE, PAGE_NOACCESS));
  ASSERT_NE(block, nullptr);
  VirtualAlloc(block, 0x1000, MEM_COMMIT, PAGE_READWRITE);
  VirtualAlloc(block + 0x1000, 0x1000, MEM_COMMIT, PAGE_READONLY);
  VirtualAlloc(block + 0x2000, 0x1000, MEM_COMMIT, PAGE_READWRITE | PAGE_GUARD);
  // This range spans two regions with different protections, so the check has to walk from one to
  // the next. Reading passes in both, while the write check below fails on the second page.
  EXPECT_TRUE(plugin_CheckHostBuffer(block, 0x2000, false));
  EXPECT_FALSE(plugin_CheckHostBuffer(block, 0x2000, true));
  EXPECT_TRUE(plugin_CheckHostBuffer(block, 0x1000, true));
  // Covers 0x1800 to 0x27FF, so the second half lies in the guard page. Touching such a page
  // raises an exception and clears the guard, so the check must query the protection rather than
  // try a read.
  EXPECT_FALSE(plugin_CheckHostBuffer(block + 0x1800, 0x1000, false)) << "a guard page";
  EXPECT_FALSE(plugin_CheckHostBuffer(block + 0x3000, 1, false)) << "reserved, not committed";
  // The address plus 16 wraps past the end of the address space to a small number, which a plain
  // end comparison could mistake for a valid range.
  EXPECT_FALSE(plugin_CheckHostBuffer(reinterpret_cast<void*>(~uintptr_t{0} - 4), 16, false));
  VirtualFree(block, 0, MEM_RELEASE);
}

// The example plugin of examples/plugin, staged as the setup program stages a mod: its own
// mod.ini, its DLL and its settings file in the plugin's settings folder.
TEST_F(PluginHost, TheExamplePluginLogsTheWatchedWordAndStops) {
  PluginTree tree(Exe());
  const std::wstring source = Exe() + L"\\" + KV_EXAMPLE_PLUGIN_SOURCE;
  const std::wstring built = Exe() + L"\\" + KV_EXAMPLE_PLUGIN_BUILT;
  const std::wstring folder = tree.staging + L"\\example-frame-log";
  ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
  ASSERT_TRUE(CopyFileW((source + L"\\mod.ini").c_str(), (folder + L"\\mod.ini").c_str(), FALSE));
  ASSERT_TRUE(CopyFileW((built + L"\\example_plugin.dll").c_str(),
                        (folder + L"\\example_plugin.dll").c_str(), FALSE));
  ASSERT_TRUE(tree.root.WriteFile(L"settings\\example-frame-log\\example.ini",
                                  "[Example]\r\ninterval=2\r\nwatch_address=0x20000\r\n"));
  ASSERT_TRUE(tree.WriteList({"example-frame-log"}));
  const uint32_t word = 0x1234ABCD;
  std::memcpy(guest.base + kCounterAddress, &word, sizeof word);
  ASSERT_TRUE(Start(tree)) << plugin_ErrorText();
  for (int frame = 0; frame < 5; ++frame) EXPECT_TRUE(plugin_HostFrame());
  plugin_HostShutdown();
  std::vector<std::string> lines;
  for (std::string line : tree.LogLines()) {
    // The time in each line varies; the rest does not.
    const size_t open = line.find(" (");
    // Removes the bracketed part with the space before it: in "n (ab): w" the space is at 1 and
    // the bracket closes at 5, so 5 characters go and "n: w" remains.
    if (open != std::string::npos) line.erase(open, line.find(')', open) - open + 1);
    lines.push_back(line);
  }
  // Compares the complete log, so an extra line fails as well. With interval=2, five frames give
  // lines for frames 2 and 4, and the shutdown reports all five.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "example-frame-log: ready, logging every 2 frames",
                       "Example Frame Log [example-frame-log]: initialized",
                       "example-frame-log: frame 2: guest word at 0x00020000 is 0x1234ABCD",
                       "example-frame-log: frame 4: guest word at 0x00020000 is 0x1234ABCD",
                       "example-frame-log: stopped after 5 frames",
                   }));
}

// ---- In fresh processes ----

// A fault nobody handles ends the child with its code (no debugger is started).
LONG WINAPI EndWithExceptionCode(EXCEPTION_POINTERS* exception) {
  TerminateProcess(GetCurrentProcess(), exception->ExceptionRecord->ExceptionCode);
  return EXCEPTION_EXECUTE_HANDLER;
}

KV_CHILD_CASE(PluginStartInFreshProcess) {
  SetUnhandledExceptionFilter(&EndWithExceptionCode);
  // Static, because the memory is still needed while exit handlers run. It is constructed before
  // the atexit call below, and handlers run in reverse order, so the plugins are shut down before
  // the block is freed.
  static GuestBlock guest;
  if (!plugin_HostStart(guest.base, kPluginGuestRamBytes)) {
    std::fprintf(stderr, "start error: %s\n", plugin_ErrorText().c_str());
    return 2;
  }
  std::atexit(&plugin_HostShutdownAtExit);
  for (int frame = 0; frame < 3; ++frame) plugin_HostFrame();
  // The guest's end of the process: the exit stops, then the exit handlers.
  xbox_OrderlyExit(0);
}

TEST(PluginHostProcess, AFaultInPluginCodeNamesThePlugin) {
  PluginTree tree(Exe());
  ASSERT_TRUE(tree.Add("crashy", "crash_at1", "Crashy"));
  ASSERT_TRUE(tree.WriteList({"crashy"}));
  // The paths go into the child's environment alone. This process starts no host here, so the
  // fixture is not needed.
  const ChildResult run = RunChild("PluginStartInFreshProcess", tree.Environment());
  EXPECT_EQ(run.exitCode, 0xC0000005u) << run.standardError;
  EXPECT_NE(run.standardError.find(
                "[plugins] Plugin Crashy [crashy] faulted (exception 0xC0000005) in on_frame; "
                "the game code is not at fault."),
            std::string::npos)
      << run.standardError;
}

TEST(PluginHostProcess, ADependencyOnlyBesideTheProgramIsNotFound) {
  PluginTree tree(Exe());
  ASSERT_TRUE(tree.Add("needy", "needs_helper", "Needy"));
  ASSERT_TRUE(tree.WriteList({"needy"}));
  const ChildResult run = RunChild("PluginStartInFreshProcess", tree.Environment());
  // 2 is the child's own code for a refused start, which tells it apart from a crash. Windows
  // error 126 means a module was not found; if the search had included the program's folder, the
  // load would have succeeded.
  EXPECT_EQ(run.exitCode, 2u);
  EXPECT_NE(run.standardError.find("start error: Needy: could not load needy.dll (Windows error "
                                   "126). Check x64 architecture and dependency DLLs."),
            std::string::npos)
      << run.standardError;
}

TEST(PluginHostProcess, TheGuestEndingTheProcessShutsThePluginsDownOnce) {
  PluginTree tree(Exe());
  ASSERT_TRUE(tree.Add("alpha", "good"));
  ASSERT_TRUE(tree.WriteList({"alpha"}));
  const ChildResult run = RunChild("PluginStartInFreshProcess", tree.Environment());
  EXPECT_EQ(run.exitCode, 0u) << run.standardError;
  // The log is read after the child has ended. Comparing the full list catches both a missing
  // shutdown and a second one, since the exit path and the atexit handler can both ask for it.
  EXPECT_EQ(Calls(tree), (std::vector<std::string>{"alpha init", "alpha frame 1", "alpha frame 2",
                                                   "alpha frame 3", "alpha shutdown"}));
}

}  // namespace
}  // namespace kvtest

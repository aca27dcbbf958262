// The state dumps and the trace watchdog: synthetic guest structures are laid into guest memory
// by small builders, the dump runs in a child process, and the parent checks its lines.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "bench/testbench.h"
#include "runtime/core/core.h"
#include "runtime/core/diagnostics_internal.h"
#include "tests/core/diagnostics_test_support.h"
#include "tests/fixtures/guest_memory.h"

namespace {

using kvtest::ChildVariable;
using kvtest::Normalised;

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

// ---- builders of the game's structures in guest memory ----

// An asset request: name +0, type +4, read node +20, state +24.
void LayRequest(const kvtest::GuestMemory& memory, uint32_t request, uint32_t name, uint32_t type,
                uint32_t readNode, uint32_t state) {
  // The four words sit apart, at +0, +4, +20 and +24, and nothing is written at +8 to +16. The
  // read node is stored only as an address, so a test that wants a read state must also write the
  // word at +32 of that node.
  memory.WriteU32(request + 0, name);
  memory.WriteU32(request + 4, type);
  memory.WriteU32(request + 20, readNode);
  memory.WriteU32(request + 24, state);
}

// A loader object: name +4, request +16, state byte +32; the pending node links it.
void LayPendingNode(const kvtest::GuestMemory& memory, uint32_t node, uint32_t next,
                    uint32_t object, uint32_t request, uint8_t state) {
  // The node holds only the link at +0 and the object address at +8. Everything after these two
  // lines goes into the object, so two nodes must not share an object unless the second is meant
  // to overwrite the first.
  memory.WriteU32(node + 0, next);
  memory.WriteU32(node + 8, object);
  // The name is made from the object's own address, so each dumped line shows which object it was
  // read from: object 0x420100 gets name AA420100.
  memory.WriteU32(object + 4, 0xAA000000 | object);
  memory.WriteU32(object + 16, request);
  // From here on the values are the same for every object and come back in the dump as loaded=1
  // and desired=-1, then desired_state=2 and list=1 from the bytes at +33 and +34. Only the state
  // byte at +32 varies by caller.
  memory.WriteU32(object + 20, 1);
  memory.WriteU32(object + 24, static_cast<uint32_t>(-1));
  memory.At<uint8_t>(object + 32)[0] = state;
  memory.At<uint8_t>(object + 33)[0] = 2;
  memory.At<uint8_t>(object + 34)[0] = 1;
  // Four tick words at +36, +40, +44 and +48 become 10, 20, 30 and 40, which the dump joins as
  // ticks=10/20/30/40.
  for (uint32_t i = 0; i < 4; ++i) memory.WriteU32(object + 36 + 4 * i, 10 * (i + 1));
}

// Runs in the child process, one scenario per run, chosen by an environment variable. The exit
// code tells the parent what went wrong: 90 when guest memory could not be set up, 91 for a
// scenario name that matches no branch, 0 otherwise.
KV_CHILD_CASE(StateDumpScenario) {
  const std::string scenarioText = ChildVariable("KVTEST_DUMP_SCENARIO");
  const std::string& scenario = scenarioText;
  kvtest::GuestMemory memory;
  if (!memory.Ready()) return 90;
  if (scenario == "recent-functions") {
    // The 70 entries go through 64 slots, so the last six, 0x1040 to 0x1045, overwrite slots 0 to
    // 5. The oldest survivor is then 0x1006 in slot 6, which is where the dump has to start.
    for (uint32_t i = 0; i < 70; ++i) guest_Context.recentFunctions[i % 64] = 0x1000 + i;
    guest_Context.recentFunctionCount = 70;
    // Three entries leave the call history unwrapped, so this covers the plain case where the
    // oldest entry is in slot 0.
    for (uint32_t i = 0; i < 3; ++i) guest_Context.callHistory[i] = 0x2000 + i;
    guest_Context.callHistoryCount = 3;
    host_DumpRecentFunctions();
    host_DumpRecentGameFunctions();
  } else if (scenario == "recent-assets") {
    // The request is in state 2 and its read node in state 1, two different values, so a dump that
    // mixed them up would show.
    LayRequest(memory, 0x300000, 0x11, 0x22, 0x310000, 2);
    memory.WriteU32(0x310000 + 32, 1);
    LayRequest(memory, 0x300100, 0x33, 0x44, 0x5000, 7);  // read node outside guest memory
    host_NoteAssetRequest(0x300000);                      // entry trace off: not kept
    // Notes are kept only from this point. The call above therefore adds nothing, and the dump
    // counts 6 samples, not 7.
    guest_Context.entryTraceSwitch = 1;
    memory.WriteU32(0x3FFFFF0, 0x55);  // a request too close to the end to be followed
    // Six notes of four different addresses: 0x300000 and 0x3FFFFF0 come twice and must be listed
    // once, at their first position. For 0x3FFFFF0 the state word would be at 0x4000008, so the
    // dump prints zeros and not the 0x55 written there.
    for (uint32_t request : {0x300000u, 0x300100u, 0x300000u, 0x3FFFFF0u, 0x8000u, 0x3FFFFF0u}) {
      host_NoteAssetRequest(request);
    }
    host_DumpRecentAssets();
  } else if (scenario == "model-pending") {
    const uint32_t manager = 0x400000;
    // The list head is at +36 of the manager and its own pending count at +48.
    memory.WriteU32(manager + 36, 0x410000);
    // The count of 9 differs on purpose from the three nodes laid below: the summary must print
    // pending=9 from this field and objects=3 from the walk.
    memory.WriteU32(manager + 48, 9);
    // Objects 0 and 2 share this request, so its state 1 and its read node's state 2 are each
    // counted twice: request_states=0/2/0 and read_states=0/0/2.
    LayRequest(memory, 0x430000, 0, 0, 0x440000, 1);
    memory.WriteU32(0x440000 + 32, 2);
    LayPendingNode(memory, 0x410000, 0x410100, 0x420000, 0x430000, 3);
    LayPendingNode(memory, 0x410100, 0x410200, 0x420100, 0, 3);         // no request
    // The node that links to itself is still reported before the walk stops, which makes it the
    // third object. Its state 7 falls in the last of the eight object state counters.
    LayPendingNode(memory, 0x410200, 0x410200, 0x420200, 0x430000, 7);  // self-link ends it
    host_DumpModelPending("MODEL", manager);
    // A list that leaves guest memory stops there.
    memory.WriteU32(0x500000 + 36, 0x510000);
    // The first node is valid and is counted; only its link, 0x7FFFFFF0, cannot be followed. Its
    // null request leaves the request and read counters at zero.
    LayPendingNode(memory, 0x510000, 0x7FFFFFF0, 0x520000, 0, 0);
    host_DumpModelPending("TEXTURE", 0x500000);
  } else if (scenario == "stream-manager") {
    const uint32_t manager = 0x600000;
    // The dump takes no argument and finds the manager through the pointer at this fixed address,
    // so it must be written before the call.
    memory.WriteU32(0x85BF18, manager);
    // The first index pair, 62 and 2, wraps around a ring of 64: two steps to the end and two more
    // give needs=4. The second pair is equal, 5 and 5, with a 1 in the word after it, and is
    // reported as pending=64, a full ring and not an empty one.
    const uint32_t words[] = {62, 2, 0, 5, 5, 1, 0x610000, 3, 4, 1, 0x620000};
    for (uint32_t i = 0; i < 11; ++i) memory.WriteU32(manager + 4 * i, words[i]);
    // Consecutive values give every field its own number, so a field read from the wrong offset
    // shows up in the output. The same is done with 200 and 300 for the two requests below.
    for (uint32_t i = 0; i < 10; ++i) memory.WriteU32(0x610000 + 4 * i, 100 + i);
    const uint32_t file[] = {1234, 0xABCD, 0x77, 4096, 0x630000, 0x640000};
    for (uint32_t i = 0; i < 6; ++i) memory.WriteU32(0x620000 + 4 * i, file[i]);
    // The file points to nodes, not to requests. The dump must take a second step through +8 of
    // each node to reach the request it prints.
    memory.WriteU32(0x630000 + 8, 0x650000);  // read node -> read request
    memory.WriteU32(0x640000 + 8, 0x660000);  // I/O node -> I/O request
    for (uint32_t i = 0; i < 9; ++i) memory.WriteU32(0x650000 + 4 * i, 200 + i);
    for (uint32_t i = 0; i < 10; ++i) memory.WriteU32(0x660000 + 4 * i, 300 + i);
    host_DumpStreamManager();
  } else if (scenario == "no-stream-manager") {
    host_DumpStreamManager();
    // The list head at +36 of this manager would lie at 0x4000014, past the end of guest memory.
    // Not even a summary line is expected then.
    host_DumpModelPending("MODEL", 0x3FFFFF0);
  } else {
    return 91;
  }
  return 0;
}

// Uses EXPECT because a fatal assertion can't be used in a function that returns a value. A failed
// child is reported with its error output, and the caller still compares the lines.
std::vector<std::string> RunDump(const char* scenario) {
  kvtest::ChildResult child =
      kvtest::RunChild("StateDumpScenario", {{"KVTEST_DUMP_SCENARIO", scenario}});
  EXPECT_EQ(child.exitCode, 0u) << child.standardError;
  return kvtest::Lines(child.standardError);
}

TEST(StateDumps, RecentFunctionsAndCallHistoryOldestFirst) {
  std::vector<std::string> expected = {"[RECENT FUNCS] count=70"};
  for (uint32_t i = 0; i < 64; ++i) {
    char line[32];
    std::snprintf(line, sizeof line, "  [%02u] 0x%08X", i, 0x1000 + 6 + i);
    expected.push_back(line);
  }
  for (const char* line : {"[FRONTEND-POST-LUA-DUMP] stand-in", "[RECENT GAME FUNCS] count=3",
                           "  [000] 0x00002000", "  [001] 0x00002001", "  [002] 0x00002002"}) {
    expected.push_back(line);
  }
  EXPECT_THAT(RunDump("recent-functions"), ElementsAreArray(expected));
}

// A read state that can't be fetched prints as 4294967295, which is -1 as an unsigned word. The
// final line counts only the two requests that could be followed, in states 2 and 7; the other two
// print state=0 but don't raise that counter.
TEST(StateDumps, RecentAssetsUniqueInOrderOfFirstAppearance) {
  EXPECT_THAT(
      RunDump("recent-assets"),
      ElementsAre("[RECENT ASSET REQUESTS] unique=4 samples=6",
                  "  req=00300000 name=00000011 type=00000022 state=2 read=00310000 read_state=1",
                  "  req=00300100 name=00000033 type=00000044 state=7 read=00005000 "
                  "read_state=4294967295",
                  "  req=03FFFFF0 name=00000000 type=00000000 state=0 read=00000000 "
                  "read_state=4294967295",
                  "  req=00008000 name=00000000 type=00000000 state=0 read=00000000 "
                  "read_state=4294967295",
                  "[RECENT ASSET STATES] 0=0 1=0 2=1 3=0 4=0 5=0 6=0 7=1"));
}

// The texture list gives a summary but no line per object, although one object was walked.
TEST(StateDumps, ModelPendingWalksTheListUntilItEnds) {
  EXPECT_THAT(
      RunDump("model-pending"),
      ElementsAre(
          "  [MODEL PENDING 0] object=00420000 name=AA420000 request=00430000 loaded=1 desired=-1 "
          "state=3 desired_state=2 list=1 ticks=10/20/30/40",
          "  [MODEL PENDING 1] object=00420100 name=AA420100 request=00000000 loaded=1 desired=-1 "
          "state=3 desired_state=2 list=1 ticks=10/20/30/40",
          "  [MODEL PENDING 2] object=00420200 name=AA420200 request=00430000 loaded=1 desired=-1 "
          "state=7 desired_state=2 list=1 ticks=10/20/30/40",
          "[MODEL SUMMARY] pending=9 objects=3 null_requests=1 request_states=0/2/0 "
          "read_states=0/0/2 object_states=0/0/0/2/0/0/0/1",
          "[TEXTURE SUMMARY] pending=0 objects=1 null_requests=1 request_states=0/0/0 "
          "read_states=0/0/0 object_states=1/0/0/0/0/0/0/0"));
}

// Addresses, handles and some other fields print in hexadecimal and the rest in decimal, so the
// laid value 100 appears as 00000064 and 101 as 101.
TEST(StateDumps, StreamManagerWithItsFiles) {
  EXPECT_THAT(
      RunDump("stream-manager"),
      ElementsAre(
          "[STREAM MANAGER] needs=4 indices=62/2 pending=64 indices=5/5 active=00610000 "
          "unused_reads=3 unused_io=4 files=1",
          "[STREAM ACTIVE] buffer=00000064 length=101 type=102 transfer=103 sectors=104..105 "
          "file=0000006A use=107 state=108 owner=0000006D",
          "[STREAM FILE 0] file=00620000 lsn=1234 hash=0000ABCD handle=00000077 size=4096 "
          "read_node=00630000 read=00650000 io_node=00640000 io=00660000",
          "[STREAM READ 0] request=00650000 file_id=000000C8 sectors=201..202 offset=203 "
          "length=204 status=205 data=000000CE io=000000CF owner=000000D0",
          "[STREAM IO 0] request=00660000 buffer=0000012C length=301 type=302 transfer=303 "
          "sectors=304..305 file=00000132 use=307 state=308 owner=00000135"));
}

TEST(StateDumps, NothingIsFollowedOutsideGuestMemory) {
  EXPECT_TRUE(RunDump("no-stream-manager").empty());
}

// ---- the trace watchdog ----

// The effect hash lookup stalled: its table object in ECX, its frame at ESP.
void LayEffectHashStall(const kvtest::GuestMemory& memory) {
  // Replaces the register values set for the disc-file read. ESP is left alone, so it must already
  // be 0x8BFF00 for the two stack writes below to be found.
  guest_Context.currentFunction = 0x1F2A60;
  guest_Context.ecx = 0x710000;
  guest_Context.esi = 9;
  guest_Context.eax = 0xFEED;
  const uint32_t object[] = {0x720000, 255, 3, 256};  // table, mask, count, declared
  for (uint32_t i = 0; i < 4; ++i) memory.WriteU32(0x710000 + 4 * i, object[i]);
  // Three occupied slots match the declared count of 3. They include the first and the last slot,
  // so a scan that misses either end of the 256 entries reports fewer than occupied=3.
  for (uint32_t slot : {0u, 17u, 255u}) memory.WriteU32(0x720000 + 4 * slot, 0x1000 + slot);
  memory.WriteU32(0x8BFF00 + 4, 0xC0FFEE);  // the key argument
  // These seven words begin at +80 from ESP, beyond the 16 stack words laid by the caller.
  for (uint32_t i = 0; i < 7; ++i) memory.WriteU32(0x8BFF00 + 80 + 4 * i, 0x50 + i);
}

// Lays out the whole state first and starts the watchdog last, since its thread reads the
// registers and guest memory while this one waits. Exit codes 90, 92 and 93 stand for no guest
// memory, no watchdog and no report within 20 seconds.
KV_CHILD_CASE(TraceWatchdogRun) {
  kvtest::GuestMemory memory;
  if (!memory.Ready()) return 90;
  guest_Context.currentFunction = 0x209B80;  // the game's disc-file read
  guest_Context.eax = 1;
  guest_Context.ebx = 2;
  // Besides being a dumped register, ECX is the address of the file object laid at 0x700000 below.
  guest_Context.ecx = 0x700000;
  guest_Context.edx = 4;
  guest_Context.esi = 5;
  guest_Context.edi = 6;
  guest_Context.ebp = 7;
  guest_Context.esp = 0x8BFF00;
  // Sixteen words fill the four rows of the stack dump, from +00 to +30.
  for (uint32_t i = 0; i < 16; ++i) memory.WriteU32(0x8BFF00 + 4 * i, 0xE0 + i);
  memory.WriteU32(0x413F6C, 3);
  memory.WriteU32(0x413F68, 4);
  memory.WriteU32(0x413FF4, 1);
  memory.At<uint8_t>(0x365D30)[0] = 1;
  // Each field holds its own offset, so the expected line shows directly where handle, offset,
  // size and cache were read.
  memory.WriteU32(0x700000 + 0x88, 0x88);
  memory.WriteU32(0x700000 + 0x8C, 0x8C);
  memory.WriteU32(0x700000 + 0x90, 0x90);
  memory.WriteU32(0x700000 + 0xCC, 0xCC);
  // The 18 bytes are the 17 characters of the name and its terminating zero.
  std::memcpy(memory.At(0x700000 + 16), "d:\\data\\level.pak", 18);
  // The values pair by position with the fields array below, so the two lists must keep the same
  // order and length.
  const uint32_t progress[] = {2, 17, 0x100, 0x200, 0xDEADBEEF, 3, 0x1808};
  std::atomic<uint32_t>* fields[] = {&nv2a_PfifoProgress.stage, &nv2a_PfifoProgress.submission,
                                     &nv2a_PfifoProgress.get,   &nv2a_PfifoProgress.put,
                                     &nv2a_PfifoProgress.word,  &nv2a_PfifoProgress.subchannel,
                                     &nv2a_PfifoProgress.method};
  for (size_t i = 0; i < std::size(fields); ++i) fields[i]->store(progress[i]);
  nv2a_MmioPutCapture.hits = 5;
  nv2a_MmioPutCapture.ripBefore = reinterpret_cast<void*>(0x1000);
  nv2a_MmioPutCapture.ripAfter = reinterpret_cast<void*>(0x1004);
  nv2a_MmioPutCapture.value = 0x40;
  // Comes after the defaults because it overrides some of them, and before the start because the
  // watchdog may report after as little as 1 ms.
  if (ChildVariable("KVTEST_WATCHDOG_SCENARIO") == "effect-hash") LayEffectHashStall(memory);
  HANDLE watchdog = host_StartTraceWatchdog();
  if (watchdog == nullptr) return 92;
  // The parent needs this thread's id to check that the host line describes the main thread and
  // not the watchdog's own.
  std::printf("main=%lu\n", GetCurrentThreadId());
  std::fflush(stdout);
  // The main thread keeps running while the watchdog reports.
  if (WaitForSingleObject(watchdog, 20000) != WAIT_OBJECT_0) return 93;
  CloseHandle(watchdog);
  return 0;
}

TEST(TraceWatchdog, ReportsHostAndGuestStateOnce) {
  kvtest::ChildResult child =
      kvtest::RunChild("TraceWatchdogRun", {{"KESTRION_TRACE_TIMEOUT_MS", "30"}});
  // Fatal assertions here and on the line count, because the checks below index up to lines[11].
  ASSERT_EQ(child.exitCode, 0u) << child.standardError;
  std::vector<std::string> lines = kvtest::Lines(child.standardError);
  ASSERT_GE(lines.size(), 12u) << child.standardError;
  child.standardError = Normalised(child.standardError);
  // Skips the five characters of "main=" to leave the thread id.
  const std::string mainId = kvtest::Lines(child.standardOutput).at(0).substr(5);
  // Only the start is compared, since the instruction pointer differs between runs. The same holds
  // for the host addresses in the MMIO line.
  EXPECT_THAT(lines[0], ::testing::StartsWith("[TRACE WATCHDOG HOST] tid=" + mainId + " rip="));
  EXPECT_EQ(lines[1],
            "[TRACE WATCHDOG] guest state after 30 ms: current=0x00209B80 eax=00000001 "
            "ebx=00000002 ecx=00700000 edx=00000004 esi=00000005 edi=00000006 ebp=00000007 "
            "esp=008BFF00");
  EXPECT_EQ(lines[2],
            "[PFIFO WATCHDOG] stage=2 submission=17 get=00000100 put=00000200 word=DEADBEEF "
            "subchannel=3 method=1808");
  EXPECT_THAT(lines[3], ::testing::StartsWith("[MMIO PUT WATCHDOG] hits=5 value=00000040 rip="));
  EXPECT_EQ(lines[4], "[GUEST STACK] esp=008BFF00");
  EXPECT_EQ(lines[5], "  +00: 000000E0 000000E1 000000E2 000000E3");
  EXPECT_EQ(lines[8], "  +30: 000000EC 000000ED 000000EE 000000EF");
  EXPECT_EQ(lines[9], "[SHELL STATE] main=00000003 sub=00000004 force_load=1 load_screen_active=1");
  EXPECT_THAT(lines[10], ::testing::StartsWith("[TEXTURE SUMMARY] pending=0 objects=0"));
  EXPECT_THAT(lines[11], ::testing::StartsWith("[MODEL SUMMARY] pending=0 objects=0"));
  EXPECT_THAT(child.standardError, HasSubstr("[RECENT ASSET REQUESTS] unique=0 samples=0\n"));
  EXPECT_THAT(child.standardError, HasSubstr("[RECENT FUNCS] count=0\n"));
  // The disc file line must be the last one, after the recent requests and functions.
  EXPECT_EQ(lines.back(),
            "[CURRENT DISC FILE] object=00700000 handle=00000088 offset=0000008C size=00000090 "
            "cache=000000CC name=d:\\data\\level.pak");
}

TEST(TraceWatchdog, ReportsAStalledEffectHashLookup) {
  kvtest::ChildResult child = kvtest::RunChild(
      "TraceWatchdogRun",
      {{"KESTRION_TRACE_TIMEOUT_MS", "1"}, {"KVTEST_WATCHDOG_SCENARIO", "effect-hash"}});
  ASSERT_EQ(child.exitCode, 0u) << child.standardError;
  const std::string standardError = Normalised(child.standardError);
  // One string spanning the line breaks also checks the order: the stall line, the chunk line and
  // the recent requests must follow each other directly.
  EXPECT_THAT(standardError,
              HasSubstr("[EFFECT HASH STALL] key=00C0FFEE table=00720000 mask=255 object=00710000 "
                        "count=3 occupied=3 loop=9 declared=256 value=0000FEED\n"
                        "[EFFECT TABL CHUNK] 00000050 00000051 00000052 00000053 00000054 "
                        "00000055 00000056\n[RECENT ASSET REQUESTS]"));
  // With the current function changed to the hash lookup, ECX no longer names a file object, so no
  // file line may appear.
  EXPECT_THAT(standardError, Not(HasSubstr("[CURRENT DISC FILE]")));
}

// Reports only whether a watchdog was started and exits without waiting for it.
KV_CHILD_CASE(TraceWatchdogSwitch) {
  HANDLE watchdog = host_StartTraceWatchdog();
  std::printf("started=%d\n", watchdog != nullptr ? 1 : 0);
  if (watchdog != nullptr) CloseHandle(watchdog);
  return 0;
}

TEST(TraceWatchdog, StartsOnlyForANonZeroDecimal) {
  struct Case {
    std::optional<std::string> value;
    bool started;
  };
  // Refused are zero, trailing letters, a hexadecimal prefix, a negative number and 99999999999,
  // which doesn't fit in 32 bits. The accepted 60000 ms is long enough for the child to exit
  // before any report, so its error output stays empty.
  const Case cases[] = {{std::nullopt, false}, {"0", false},  {"10ms", false},
                        {"0x10", false},       {"-5", false}, {"99999999999", false},
                        {"60000", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    kvtest::ChildResult child =
        kvtest::RunChild("TraceWatchdogSwitch", {{"KESTRION_TRACE_TIMEOUT_MS", c.value}});
    ASSERT_EQ(child.exitCode, 0u);
    EXPECT_THAT(kvtest::Lines(child.standardOutput),
                ElementsAre(c.started ? "started=1" : "started=0"));
    // An unset variable is the normal way to leave the watchdog off and gives no message; a value
    // that is set but refused must be named in a warning.
    const bool warned = c.value.has_value() && !c.started;
    const std::string standardError = Normalised(child.standardError);
    EXPECT_EQ(standardError,
              warned ? "Ignoring invalid KESTRION_TRACE_TIMEOUT_MS=" + *c.value + "\n" : "");
  }
}

}  // namespace

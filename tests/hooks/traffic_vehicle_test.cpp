// The traffic world stop, the random path cap, the zone filter over the traffic traces, the
// helicopter preview-log line and the route vehicle the wheel trace records, over path records,
// zones, networks and drivers laid out in guest memory. Switches are read once per process, so
// most cases run in children.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "bench/testbench.h"
#include "runtime/hooks/hooks_internal.h"
#include "tests/devtools/dev_test_support.h"
#include "tests/fixtures/guest_memory.h"
#include "tests/fixtures/preview_log_drain.h"
#include "tests/hooks/neighbour_doubles.h"
#include "tests/hooks/site_rows.h"

namespace {

constexpr uint32_t kManager = 0x1000000;
// The record table begins one word after its count at 0x3F54C4, and the records lie 40 bytes
// apart.
constexpr uint32_t kRecords = 0x3F54C8;
constexpr uint32_t kPath = 0x900000;
constexpr uint32_t kZone = 0x900100;
// Zone fields reach offset 620, so the two zones need at least 624 bytes between them; here they
// are 0x300 = 768 apart.
constexpr uint32_t kOtherZone = 0x900400;
constexpr uint32_t kNetwork = 0x900700;
constexpr uint32_t kDriver = 0x900800;
constexpr uint32_t kActor = 0x900900;
constexpr uint32_t kSpore = 0x900A00;
constexpr uint32_t kMatrix = 0x900B00;
constexpr uint32_t kHelicopter = 0x51C5EF2B;

// Two path records: the first in zone 12345678, the second in zone 0BADF00D; a traffic driver on
// the first path; a zone whose type list holds the helicopter template.
void LayTraffic() {
  // Must match the number of records laid below; the path cap trace prints it as paths=2.
  guest_WriteU32(0x3F54C4, 2);
  const uint32_t zones[2] = {kZone, kOtherZone};
  for (uint32_t i = 0; i < 2; ++i) {
    const uint32_t record = kRecords + 40 * i;
    guest_WriteU32(record, kPath + 0x40 * i);
    guest_WriteU32(record + 4, zones[i]);
    // Both records share one network but have their own path and zone, so only the zone can tell
    // them apart for the filter.
    guest_WriteU32(record + 8, kNetwork);
    // The path's attached count: 3 for the first record, 4 for the second. The word at offset 28
    // is its destroyed count.
    guest_WriteU32(record + 12, 3 + i);
    kvtest::WriteFloats(record + 16, {2.5f});
    guest_WriteU32(record + 28, 1);
  }
  guest_WriteU32(kZone, 0x12345678);
  guest_WriteU32(kOtherZone, 0x0BADF00D);
  kvtest::WriteFloats(kZone + 4, {0.75f});
  // Two types follow: 0x1111 at index 0 and the helicopter at index 1. The cap and count written
  // below belong to index 1, 8 bytes into their arrays.
  guest_WriteU32(kZone + 8, 2);
  guest_WriteU32(kZone + 12, 0x1111);
  guest_WriteU32(kZone + 16, kHelicopter);
  guest_WriteU32(kZone + 68 + 8, 4);   // the helicopter's cap
  guest_WriteU32(kZone + 128 + 8, 1);  // and count
  // The zone's attached count; the network's, 9, is next. Every count has its own value, so a
  // trace that reads the wrong field shows up in the expected lines.
  guest_WriteU32(kZone + 620, 6);
  guest_WriteU32(kNetwork + 4, 9);
  kvtest::WriteFloats(kPath + 36, {120.0f});
  guest_WriteU32(kDriver + 16, kActor);
  // The release trace gets only a driver, so this pointer is how it reaches the path and, through
  // the path, record 003F54C8.
  guest_WriteU32(kDriver + 60, kPath);
  guest_WriteU32(kActor, 0x2E21A8);
  guest_WriteU32(kActor + 8, kSpore);
  guest_WriteU32(kSpore + 40, 0x6A1D);
  guest_WriteU32(kManager + 101204, 2);
  kvtest::WriteFloats(kMatrix + 48, {1.0f});
}

TEST(HookTraffic, TheWorldStopZeroesBothDensitiesWithThePreviewLogOff) {
  kvtest::GuestMemory memory;
  ASSERT_TRUE(memory.Ready());
  // The world stop has to work by itself, so the test first makes sure that no preview log is
  // running in this process.
  ASSERT_FALSE(host_PreviewLogActive());
  // Both densities start above zero; otherwise the checks for 0 would pass even if the hook did
  // nothing.
  kvtest::WriteFloats(kManager + 142656, {0.8f});
  kvtest::WriteFloats(kManager + 142672, {0.4f});
  guest_Context.ecx = kManager;
  kvtest::SiteRow("hook_TrafficWorldStop", 0x16A330).run();
  EXPECT_EQ(kvtest::ReadFloat(kManager + 142656), 0.0f);
  EXPECT_EQ(kvtest::ReadFloat(kManager + 142672), 0.0f);
  // A manager that would end past guest memory is left alone.
  hook_TrafficWorldStop(0x3FF0000);
}

KV_CHILD_CASE(HookTrafficPathCap) {
  kvtest::GuestMemory memory;
  LayTraffic();
  guest_Context.ecx = kManager;
  guest_Context.esi = kRecords;
  // EAX carries the target in and the capped value out. The child prints the result on standard
  // output, which leaves standard error to the trace line.
  guest_Context.eax = 5;
  kvtest::SiteRow("hook_TrafficRandomPathCap", 0x16B870).run();
  std::printf("%u", guest_Context.eax);
  return 0;
}

// With a target of 5, a cap of 3 lowers it to 3, a cap of 7 leaves it at 5, and 0x4 is read as
// hexadecimal. Zero and junk count as no cap. A null line means that the error output is not
// compared.
TEST(HookTraffic, TheRandomPathCapLowersOnlyLargerTargets) {
  struct Case {
    const char* cap;
    const char* effective;
    const char* line;
  };
  const Case cases[] = {
      {"3", "3",
       "[TRAFFIC-RANDOM-PATH] manager=01000000 paths=2 record=003F54C8 path=00900000 "
       "zone=00900100 network=00900700 length=120 density=0.75 attached=3 destroyed=1 target=5 "
       "effective=3\n"},
      {"7", "5", ""},
      {"0x4", "4", nullptr},
      {"0", "5", ""},
      {"junk", "5", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cap);
    // Each cap needs its own process, because a switch keeps the value it had when first read.
    const kvtest::ChildResult child = kvtest::RunChild(
        "HookTrafficPathCap", {{"KESTRION_TEST_TRAFFIC_RANDOM_PATH_TARGET_CAP", std::string(c.cap)},
                               {"KESTRION_TRACE_TRAFFIC_SPAWN", {}}});
    ASSERT_EQ(child.exitCode, 0u);
    EXPECT_EQ(child.standardOutput, c.effective);
    if (c.line != nullptr) {
      EXPECT_EQ(kvtest::PlainText(child.standardError), c.line);
    }
  }
}

// Every traffic trace once (the release and detach on the first path, a spawn, an update).
KV_CHILD_CASE(HookTrafficTraces) {
  kvtest::GuestMemory memory;
  LayTraffic();
  // Two rounds, so a trace that writes every time gives two lines per call, while a one-time
  // message still gives one.
  for (int round = 0; round < 2; ++round) {
    hook_TrafficAttachTrace(0x72450, kPath, kDriver);
    hook_TrafficDetachTrace(0, kRecords, kDriver, 0);
    // The only call on the second record, in zone 0BADF00D; it shows whether the filter tells
    // zones apart.
    hook_TrafficDetachTrace(1, kRecords + 40, kDriver, 0);
    hook_TrafficReleaseTrace(0x65120, kDriver, 1);
    hook_TrafficSpawnTrace(1, kManager, kRecords, 0x1111, 2, kMatrix, 1);
    hook_TrafficUpdateTrace(kManager, 20000.0, 1, 2, 3, 4, 5, 6);
  }
  return 0;
}

// The filter has seven digits where a zone name has eight. It must not match as a prefix: detach,
// release and spawn fall silent, while attach and update, which ignore the filter, go on.
TEST(HookTraffic, AnInvalidZoneFilterSilencesOnlyTheFilteredTraces) {
  const kvtest::ChildResult child = kvtest::RunChild(
      "HookTrafficTraces",
      {{"KESTRION_TRACE_TRAFFIC_SPAWN", "1"}, {"KESTRION_TRACE_TRAFFIC_ZONE", "1234567"}});
  ASSERT_EQ(child.exitCode, 0u);
  const std::string err = child.standardError;
  // Twelve traces run in the child, yet the complaint about the filter appears once.
  EXPECT_EQ(kvtest::LinesWith(err, "[TRAFFIC-TRACE] invalid zone filter; capture disabled").size(),
            1u)
      << err;
  EXPECT_EQ(kvtest::LinesWith(err, "[TRAFFIC-ATTACH]").size(), 2u);
  EXPECT_EQ(kvtest::LinesWith(err, "[TRAFFIC-UPDATE]").size(), 2u);
  EXPECT_EQ(kvtest::LinesWith(err, "[TRAFFIC-DETACH]").size(), 0u);
  EXPECT_EQ(kvtest::LinesWith(err, "[TRAFFIC-RELEASE]").size(), 0u);
  EXPECT_EQ(kvtest::LinesWith(err, "[TRAFFIC-SPAWN]").size(), 0u);
}

TEST(HookTraffic, AZoneFilterKeepsTheLinesOfItsZone) {
  for (const char* filter : {"12345678", ""}) {
    SCOPED_TRACE(filter);
    const kvtest::ChildResult child = kvtest::RunChild(
        "HookTrafficTraces", {{"KESTRION_TRACE_TRAFFIC_SPAWN", "1"},
                              {"KESTRION_TRACE_TRAFFIC_ZONE", std::string(filter)}});
    ASSERT_EQ(child.exitCode, 0u);
    const std::string err = child.standardError;
    const std::vector<std::string> detach = kvtest::LinesWith(err, "[TRAFFIC-DETACH]");
    // Each round detaches from both records, four lines in all; filtering on 12345678 keeps the
    // two of the first record.
    ASSERT_EQ(detach.size(), filter[0] != '\0' ? 2u : 4u) << err;
    EXPECT_NE(detach[0].find("record=003F54C8 ai=00900800 actor=00900900 destroyed=0 "
                             "zone=00900100 zone_name=12345678 network=00900700 path_attached=3 "
                             "path_destroyed=1 network_attached=9 zone_attached=6"),
              std::string::npos)
        << detach[0];
    const std::vector<std::string> release = kvtest::LinesWith(err, "[TRAFFIC-RELEASE]");
    // The driver's path lies in zone 12345678, so its release passes in both runs, once per round.
    ASSERT_EQ(release.size(), 2u);
    EXPECT_NE(release[0].find("site=00065120 ai=00900800 actor=00900900 path=00900000 "
                              "record=003F54C8 destroyed=1"),
              std::string::npos);
    const std::vector<std::string> spawn = kvtest::LinesWith(err, "[TRAFFIC-SPAWN]");
    ASSERT_EQ(spawn.size(), 2u);
    // Type 0x1111 is the first entry of the zone's type list, hence index 0.
    EXPECT_NE(spawn[0].find("type=00001111 zone_type_index=00000000"), std::string::npos);
    EXPECT_EQ(kvtest::LinesWith(err, "[TRAFFIC-TRACE]").size(), 0u);
  }
}

KV_CHILD_CASE(HookHelicopterSpawn) {
  kvtest::GuestMemory memory;
  LayTraffic();
  // Separate exit codes tell the parent which step failed: 3 for starting the log, 4 for stopping
  // it.
  if (!host_PreviewLogStart(L"preview")) return 3;
  hook_TrafficSpawnTrace(0, kManager, kRecords, kHelicopter, 1, kMatrix, 1);      // stage 0: none
  // 0x100 is nonzero as a whole but its low byte is zero, so a hook that tested the full word
  // would log this spawn as a success.
  hook_TrafficSpawnTrace(3, kManager, kRecords, kHelicopter, 1, kMatrix, 0x100);  // failed
  // The third spawn goes through the site row, so its arguments sit in registers and on the stack:
  // the template at esp + 4 and the count at esp + 8. It is the one that must be logged.
  guest_Context.ecx = kManager;
  guest_Context.esi = kRecords;
  guest_Context.edi = kMatrix;
  guest_Context.eax = 1;
  guest_Context.esp = 0x8BFF00;
  guest_WriteU32(0x8BFF04, kHelicopter);
  guest_WriteU32(0x8BFF08, 1);
  // The random path cap is hooked at this address too, so the row is looked up by hook name as
  // well as address.
  kvtest::SiteRow("hook_TrafficSpawnTrace", 0x16B870, 1).run();
  // The child leaves only after the log is stopped, because the parent reads the file as soon as
  // the child has ended.
  return kvtest::StopPreviewLogWhenWritten(L"preview") ? 0 : 4;
}

TEST(HookTraffic, AHelicopterSpawnIsLoggedWithoutSwitches) {
  kvtest::TempFolder folder;
  const kvtest::ChildResult child = kvtest::RunChild(
      "HookHelicopterSpawn",
      {{"KESTRION_TRACE_TRAFFIC_SPAWN", {}}, {"KESTRION_TRACE_TRAFFIC_ZONE", {}}}, folder.Path());
  ASSERT_EQ(child.exitCode, 0u) << child.standardError;
  EXPECT_EQ(child.standardError, "");
  const std::string log = kvtest::PreviewLogText(folder.Join(L"preview").c_str());
  const std::string line =
      "template=51C5EF2B zone=00900100 path=00900000 path_attached=3 zone_attached=6 "
      "type_count=1 type_cap=4 network_attached=9";
  const size_t at = log.find(line);
  ASSERT_NE(at, std::string::npos) << log;
  // A second match would mean that the stage 0 call or the failed spawn was logged too.
  EXPECT_EQ(log.find(line, at + 1), std::string::npos) << log;
  EXPECT_NE(log.find("helicopter-spawn"), std::string::npos);
}

KV_CHILD_CASE(HookRewardWithoutRecord) {
  kvtest::GuestMemory memory;
  // A payout with no record before it: the trace still writes a line, but must report
  // payout-matches=0.
  hook_VehicleRewardTrace(4, 0, 0, 1, 0x41200000, 0);
  guest_WriteU32(0x900000 + 2756, 0x42C80000);  // 100.0
  // Stage 3 records the source, the cash (0x41200000 is 10.0) and the money held at that moment,
  // 100.
  hook_VehicleRewardTrace(3, 0, 0x900000, 1, 0x41200000, 0);
  guest_WriteU32(0x900000 + 2756, 0x42DC0000);  // 110.0
  // Passes neither source nor cash, so both must come from the stage 3 record. The money is now
  // 110, and 110 - 100 = 10 equals the recorded cash, which makes it a match.
  hook_VehicleRewardTrace(4, 0, 0, 1, 0, 0);
  return 0;
}

TEST(HookVehicle, ARewardPayoutMatchesOnlyAfterItsRecord) {
  const kvtest::ChildResult child =
      kvtest::RunChild("HookRewardWithoutRecord", {{"KESTRION_TRACE_VEHICLE_REWARD", "1"}});
  ASSERT_EQ(child.exitCode, 0u);
  const std::vector<std::string> lines = kvtest::LinesWith(child.standardError, "[VEHICLE-REWARD]");
  ASSERT_EQ(lines.size(), 3u) << child.standardError;
  EXPECT_NE(lines[0].find("payout-matches=0"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("stage=3 actor=00000000 vtable=00000000 source=00900000 player-credit=1 "
                          "cash=10 cash-bits=41200000 money-before=100 money=100"),
            std::string::npos)
      << lines[1];
  EXPECT_NE(lines[2].find("source=00900000 player-credit=1 cash=10 cash-bits=41200000 "
                          "money-before=100 money=110 money-bits=42DC0000 delta=10 "
                          "payout-matches=1"),
            std::string::npos)
      << lines[2];
}

// After the aircraft route, the player's drivable vehicle reported by the wheel trace becomes the
// route's vehicle.
KV_CHILD_CASE(HookWheelRouteVehicle) {
  kvtest::GuestMemory memory;
  const uint32_t controller = 0x900000, player = 0x901000, q = 0x902000, r = 0x902100;
  const uint32_t vehicle = 0x904000;
  input_TestRouteState.playerAi = controller;
  // Lays the chain that ToyWorld::Board builds, with the same offsets in hexadecimal (0x998 =
  // 2456, 0x768 = 1896). All links must be in place before the first trace for the vehicle to
  // count as the player's.
  guest_WriteU32(controller + 0x998, player);
  guest_WriteU32(player, 0x2E32B8);
  guest_WriteU32(player + 0x768, q);
  guest_WriteU32(q, r);
  guest_WriteU32(r, vehicle);
  guest_WriteU32(vehicle, 0x2E1968);
  // The wheel count, 2; the byte set next is the active flag.
  guest_WriteU32(vehicle + 4220, 2);
  guest_HostAddress(vehicle + 2840)[0] = 1;
  hook_VehicleWheelActorTrace(vehicle, 3);  // before the route ends: only reported
  std::printf("before=%08X", input_TestRouteState.vehicle);
  // From here on the same report must also store the vehicle. The route state is the only thing
  // changed between the two calls.
  input_TestRouteState.aircraftDone = 1;
  guest_Context.ecx = vehicle;
  guest_Context.esp = 0x8BFF00;
  // Through the site row the actor comes from ECX and the quality, 3, from the stack word at esp +
  // 4.
  guest_WriteU32(0x8BFF04, 3);
  kvtest::SiteRow("hook_VehicleWheelActorTrace", 0x45C50).run();
  std::printf(" after=%08X", input_TestRouteState.vehicle);
  return 0;
}

TEST(HookVehicle, TheWheelTraceRecordsTheRouteVehicle) {
  const kvtest::ChildResult child = kvtest::RunChild(
      "HookWheelRouteVehicle",
      {{"KESTRION_TEST_AUTO_DRIVE_GATE_ROUTE", "1"}, {"KESTRION_TRACE_VEHICLE_WHEEL_ACTORS", {}}});
  ASSERT_EQ(child.exitCode, 0u) << child.standardError;
  EXPECT_EQ(child.standardOutput, "before=00000000 after=00904000");
  // Reported once before the route ended, once more after the lists were emptied.
  const std::vector<std::string> lines =
      kvtest::LinesWith(child.standardError, "[VEHICLE-WHEEL-ACTOR]");
  ASSERT_EQ(lines.size(), 2u) << child.standardError;
  EXPECT_EQ(lines[0].find("[VEHICLE-WHEEL-ACTOR] actor=00904000 vtable=002E1968 phase=active "
                          "quality=3 count=2 active=1"),
            0u)
      << lines[0];
  // Two wheels in each of the two reports.
  EXPECT_EQ(kvtest::LinesWith(child.standardError, "  wheel[").size(), 4u);
}

}  // namespace

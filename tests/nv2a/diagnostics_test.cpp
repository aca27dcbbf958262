// The translator's diagnostics: the dump writers' bytes and their guest-range checks, bounded
// capture names, the draw pair's switch rows and gate files, the sky vertex scan over synthetic
// RAM, the gameplay capture's selection and dump files, and the satellite pass state machine over
// fake last-write times. Every switch setting runs in a child process (switches are read once).
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "bench/testbench.h"
#include "runtime/nv2a/nv2a_internal.h"
#include "tests/nv2a/diag_fixture.h"
#include "tests/fixtures/gpu_memory.h"

// The capture and dump tests write this flag directly in the child process. It has to be 1 before
// draws are replayed, because the draw gate answers closed while it is 0, as the first gate digit
// of Nv2aGameplayTargets shows.
extern uint32_t GameplayReachedFlag;  // the hooks' flag the draw gate reads

namespace {

using ::testing::HasSubstr;
using kvdiag::Exists;
using kvdiag::Lines;
using kvdiag::ProgramHash;
using kvdiag::ReadAll;
using ::testing::Not;

// 64 MiB, so the last valid guest address is 0x3FFFFFF. The edge cases are written relative to
// this value, for example kRamSize - 8 becomes the file name part 03FFFFF8.
constexpr uint32_t kRamSize = 0x4000000;

// 64 MiB of synthetic guest RAM followed by a page that faults when touched, so a read past the
// end of guest RAM ends the test instead of passing unseen.
class GuardedRam {
 public:
  // RAM and guard page come from one allocation, so the guard begins at exactly base + kRamSize
  // with no gap between them. Fresh pages from VirtualAlloc are zero, which lets the tests fill in
  // just the bytes they care about. The range is registered as the diagnostics' guest RAM last,
  // once the block is ready.
  GuardedRam() {
    base_ = static_cast<uint8_t*>(
        VirtualAlloc(nullptr, kRamSize + 0x1000, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    DWORD old = 0;
    VirtualProtect(base_ + kRamSize, 0x1000, PAGE_NOACCESS, &old);
    const Nv2aGuestRam ram{base_, kRamSize};
    nv2a_SetDiagGuestRam(&ram);
  }
  // The diagnostics are detached before the block is released, so they are not left pointing at
  // freed memory. VirtualFree with MEM_RELEASE requires a size of 0 and gives back the whole
  // reservation, guard page included.
  ~GuardedRam() {
    nv2a_SetDiagGuestRam(nullptr);
    VirtualFree(base_, 0, MEM_RELEASE);
  }
  uint8_t* base() const { return base_; }

 private:
  uint8_t* base_;
};

// Builds a string from byte values one at a time, because the expected files contain zero bytes
// and a string made from a plain literal would stop at the first of them. Values above 127, such
// as 0xA0, keep their bit pattern in the char.
std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// Joins a name to the temporary folder's path without creating anything there. The UTF-8 result
// goes to a child through its environment, and the parent appends the suffixes of the expected
// files to the same string.
std::string Prefix(const kvtest::TempFolder& folder, const wchar_t* name) {
  return kvtest::Utf8(folder.Join(name));
}

// ---- dump writers ----

KV_CHILD_CASE(Nv2aDumpWriters) {
  // The guarded range must exist before the first dump call, since every guest address below is an
  // offset into it. It lives until the case returns, so an overrun in one of these calls hits the
  // guard page and fails the child.
  GuardedRam ram;
  const uint8_t block[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  std::memcpy(ram.base() + 0x1E34000, block, 8);
  // 2 x 2 texels at a pitch of 16: the bytes between rows must not reach the file.
  for (uint32_t i = 0; i < 32; ++i) ram.base()[0x2980000 + i] = static_cast<uint8_t>(i);
  std::string result;
  // Appends one digit per call in call order, so the parent can check all the return values with
  // one string. In 10100001 the digits are: DDS written, repeat refused, TGA written, four range
  // refusals, image written.
  auto note = [&result](bool value) { result += value ? '1' : '0'; };
  note(nv2a_DumpTextureDds(ram.base(), 0x1E34000, 4, 4, 8, 8, 1, 0x0C));
  note(nv2a_DumpTextureDds(ram.base(), 0x1E34000, 4, 4, 8, 8, 1, 0x0C));  // each address once
  note(nv2a_DumpTextureTga(ram.base(), 0x2980000, 2, 2, 16));
  // Reads that would leave guest RAM: the last row crosses the end; a pitch that wraps 32 bits.
  note(nv2a_DumpTextureDds(ram.base(), kRamSize - 8, 4, 8, 8, 8, 2, 0x0E));
  // The third row would start at 0x100 + 2 * 0xFFFFFFF0. Cut to 32 bits that is 0xE0, which looks
  // like a valid low address, so a range check done in 32 bits would accept this dump. The
  // expected digit is 0.
  note(nv2a_DumpTextureDds(ram.base(), 0x100, 4, 12, 0xFFFFFFF0u, 8, 3, 0x0F));
  // With a pitch of 16 the second row starts exactly at kRamSize, so the whole row lies in the
  // guard page although the first row fits.
  note(nv2a_DumpTextureTga(ram.base(), kRamSize - 16, 2, 2, 16));
  // 0x40000001 texels of 4 bytes make 0x100000004 bytes, which 32-bit arithmetic would shorten to
  // 4. The dump must be refused for its real width, not accepted for the wrapped one.
  note(nv2a_DumpTextureTga(ram.base(), 0x1000, 0x40000001u, 1, 0));
  const uint8_t level[2][8] = {{1, 2, 3, 4, 5, 6, 7, 8}, {9, 10, 11, 12, 13, 14, 15, 16}};
  // This writer takes its picture from a locked level instead of guest RAM, and its prefix as an
  // argument instead of from a switch. The last argument, 3, becomes the number in the file name,
  // -0003.tga.
  note(nv2a_DumpImageTga(std::getenv("KVTEST_IMAGE_PREFIX"), Nv2aLockedLevel{8, level}, 2, 2, 3));
  std::printf("dumps=%s\n", result.c_str());
  return 0;
}

// Runs the writers in a child and compares whole files byte for byte, so header fields, row
// packing and total length are checked together. The file names carry the guest address as eight
// hex digits, for example 0x1E34000 as 01E34000.
TEST(Nv2aDumps, DdsAndTgaBytesAndGuestRange) {
  kvtest::TempFolder folder;
  const std::string prefix = Prefix(folder, L"tex");
  const std::string image = Prefix(folder, L"yuv");
  const kvtest::ChildResult child = kvtest::RunChild(
      "Nv2aDumpWriters", {{"KESTRION_DUMP_TEXTURE_PREFIX", prefix}, {"KVTEST_IMAGE_PREFIX", image}});
  ASSERT_EQ(child.exitCode, 0u) << Lines(child.standardError);
  EXPECT_THAT(Lines(child.standardOutput), HasSubstr("dumps=10100001"));

  // The expected file is assembled in pieces of 32, 44, 12, 20, 4 and 16 bytes, a 128-byte header
  // in all, followed by the 8 bytes of the single block. The size check of 136 below guards this
  // assembly itself, so a miscounted run of zeros is not mistaken for a writer error.
  std::string dds = Bytes({'D', 'D', 'S', ' ', 124, 0, 0, 0, 0x07, 0x10, 0x08, 0, 4, 0, 0, 0,
                           4, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0});
  dds.append(44, '\0');
  dds += Bytes({32, 0, 0, 0, 4, 0, 0, 0, 'D', 'X', 'T', '1'});
  dds.append(20, '\0');
  dds += Bytes({0, 0x10, 0, 0});
  dds.append(16, '\0');
  dds += Bytes({0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88});
  ASSERT_EQ(dds.size(), 136u);
  EXPECT_EQ(ReadAll(prefix + "-01E34000.dds"), dds);

  std::string tga = Bytes({0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 2, 0, 32, 0x28});
  // Guest RAM held the values 0 to 31 at a pitch of 16, so row 0 gives 0 to 7 and row 1 gives 16
  // to 23. Values 8 to 15 showing up here would mean that the pitch had been copied instead of the
  // row.
  tga += Bytes({0, 1, 2, 3, 4, 5, 6, 7, 16, 17, 18, 19, 20, 21, 22, 23});
  EXPECT_EQ(ReadAll(prefix + "-02980000.tga"), tga);
  std::string converted = Bytes({0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 2, 0, 32, 0x28});
  converted += Bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
  EXPECT_EQ(ReadAll(image + "-0003.tga"), converted);
  EXPECT_THAT(Lines(child.standardError), HasSubstr("[PGRAPH-TEXTURE] dumped " + prefix +
                                             "-01E34000.dds 4x4\n"));
  EXPECT_THAT(Lines(child.standardError), HasSubstr("[PGRAPH-YUV] dumped converted frame " + image +
                                             "-0003.tga\n"));
  // A refused dump must leave no file behind, not even an empty one, so the range has to be
  // checked before the file is created.
  EXPECT_FALSE(Exists(prefix + "-03FFFFF8.dds"));
  EXPECT_FALSE(Exists(prefix + "-00000100.dds"));
}

KV_CHILD_CASE(Nv2aDumpOneOffset) {
  GuardedRam ram;
  std::string result;
  // The address 0x2000 is asked for twice to tell the two rules apart: the first request passes
  // the offset switch, and the second is refused because that address was already dumped. Address
  // 0x1000 fails the offset switch.
  for (uint32_t address : {0x1000u, 0x2000u, 0x2000u}) {
    result += nv2a_DumpTextureDds(ram.base(), address, 4, 4, 8, 8, 1, 0x0C) ? '1' : '0';
  }
  std::printf("dumps=%s\n", result.c_str());
  return 0;
}

// The switch value is read as hexadecimal, and 8002000 still selects the texture at 0x2000. Bits
// above the 64 MiB range therefore do not take part in the comparison, and the expected digits are
// 0, 1, 0.
TEST(Nv2aDumps, OffsetSwitchDumpsOnlyThatTextureOnce) {
  kvtest::TempFolder folder;
  const kvtest::ChildResult child = kvtest::RunChild(
      "Nv2aDumpOneOffset", {{"KESTRION_DUMP_TEXTURE_PREFIX", Prefix(folder, L"t")},
                            {"KESTRION_DUMP_TEXTURE_OFFSET", "8002000"}});
  ASSERT_EQ(child.exitCode, 0u) << Lines(child.standardError);
  EXPECT_THAT(Lines(child.standardOutput), HasSubstr("dumps=010"));
}

// The raw writer gets its prefix as an argument and no switch is involved, so this test runs in
// the parent process. It covers one format that is written with its description file and one that
// is refused with a single line.
TEST(Nv2aDumps, RawDumpRowsDescriptionAndUnsupportedFormat) {
  kvtest::TempFolder folder;
  const std::string prefix = Prefix(folder, L"sat");
  uint8_t texels[2][16];
  for (uint32_t i = 0; i < 32; ++i) (&texels[0][0])[i] = static_cast<uint8_t>(0xA0 + i);
  // The description file quotes the current draw count and program hash, so both get recognisable
  // values here. They are process-wide state shared with the other tests in this binary, which is
  // why they are set back to 0 right after the calls.
  nv2a_Pgraph.counters.draws = 12;
  nv2a_Pgraph.programHash = 0xC0FFEE01;
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(nv2a_WriteRawDump(prefix.c_str(), Nv2aTexelImage{2, 2, 28, 16, &texels[0][0]},
                                "pass-post", 4));
  EXPECT_FALSE(nv2a_WriteRawDump(prefix.c_str(), Nv2aTexelImage{2, 2, 55, 16, &texels[0][0]},
                                 "live-zeta", 5));
  const std::string lines = ::testing::internal::GetCapturedStderr();
  nv2a_Pgraph.counters.draws = 0;
  nv2a_Pgraph.programHash = 0;
  // The image has a pitch of 16 but its rows are 8 bytes long, so the expected file is the first
  // half of both rows joined together: 0xA0 to 0xA7, then 0xB0 to 0xB7.
  std::string rows(reinterpret_cast<const char*>(texels[0]), 8);
  rows.append(reinterpret_cast<const char*>(texels[1]), 8);
  EXPECT_EQ(ReadAll(prefix + "-04-pass-post.raw"), rows);
  EXPECT_EQ(ReadAll(prefix + "-04-pass-post.raw.txt"),
            "width=2 height=2 dxgi_format=28 row_bytes=8 draw=12 vsh=C0FFEE01 complete=1\n");
  EXPECT_THAT(lines, HasSubstr("[SATELLITE-RAW] index=4 label=pass-post size=2x2 format=28 "
                               "complete=1\n"));
  EXPECT_THAT(lines, HasSubstr("[SATELLITE-RAW] index=5 label=live-zeta unsupported=55\n"));
  // An unsupported format must be rejected before either file is opened, so neither the texels nor
  // the description may exist.
  EXPECT_FALSE(Exists(prefix + "-05-live-zeta.raw"));
  EXPECT_FALSE(Exists(prefix + "-05-live-zeta.raw.txt"));
}

// ---- capture names ----

TEST(Nv2aCaptureNames, NameThatDoesNotFitSkipsWithOneLine) {
  // The eight bytes beyond kCapturePathLength are filled with 0x5A and checked afterwards. They
  // show that the formatter respects the length it was given and not the real size of the array.
  char buffer[kCapturePathLength + 8];
  std::memset(buffer, 0x5A, sizeof buffer);
  const std::string prefix(300, 'p');
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(nv2a_FormatCapturePath(buffer, kCapturePathLength, "gameplay capture",
                                      "%s-%04u-after-target.bmp", prefix.c_str(), 7u));
  const std::string lines = ::testing::internal::GetCapturedStderr();
  // After a refusal the buffer holds an empty string, so a caller that ignored the result would
  // not go on to use a truncated name.
  EXPECT_EQ(buffer[0], '\0');
  for (size_t i = kCapturePathLength; i < sizeof buffer; ++i) EXPECT_EQ(buffer[i], 0x5A) << i;
  EXPECT_EQ(lines, "[PGRAPH-CAPTURE-SKIPPED] gameplay capture: file name longer than 259 "
                   "characters\n");
  // Exactly 259 characters still fit.
  const std::string fits(259 - 4, 'q');
  EXPECT_TRUE(nv2a_FormatCapturePath(buffer, kCapturePathLength, "x", "%s.bmp", fits.c_str()));
  // The name is 255 letters plus the four characters of .bmp. Together with the terminator that
  // fills the 260 bytes exactly, and the length check shows that nothing was cut off.
  EXPECT_EQ(std::strlen(buffer), 259u);
}

// ---- switch rows and gate files ----

TEST(Nv2aDrawSwitches, RowsAreDistinctAndFoundByName) {
  std::set<std::string> names;
  // One counter per switch family, indexed by the enum's value. A family with a value above 3
  // would write past this array, so it must grow together with the enum.
  uint32_t perFamily[4] = {};
  for (const Nv2aDrawSwitch& row : nv2a_DrawSwitches) {
    EXPECT_TRUE(names.insert(row.name).second) << row.name;
    EXPECT_EQ(std::string(row.name).rfind("KESTRION_", 0), 0u) << row.name;
    // A row whose mask had neither draw kind set could never apply to a draw, so at least one bit
    // of kSwitchBoth is required.
    EXPECT_NE(row.draws & kSwitchBoth, 0) << row.name;
    // The name is copied into a temporary string so that its address differs from the table's. The
    // lookup then succeeds only if it compares the characters and not the pointers.
    EXPECT_EQ(nv2a_FindDrawSwitch(std::string(row.name).c_str()), &row);
    ++perFamily[static_cast<int>(row.family)];
  }
  EXPECT_EQ(perFamily[0], 1u);  // draw counting is one switch
  EXPECT_EQ(nv2a_FindDrawSwitch("KESTRION_TRACE_NOT_A_SWITCH"), nullptr);
  EXPECT_EQ(nv2a_FindDrawSwitch(nullptr), nullptr);
}

// Asks the gate questions in an order that shows when they are answered: the first before the gate
// file exists, the second after it was created. The switch naming the file is fixed at start, but
// the file's existence has to be looked up again, so a closed answer must not be remembered.
KV_CHILD_CASE(Nv2aGateFileLater) {
  const char* gate = std::getenv("KVTEST_GATE");
  std::string line;
  line += nv2a_GateFileOpen("KESTRION_TRACE_FULLSCREEN_IMMEDIATE_GATE_FILE") ? '1' : '0';
  HANDLE file = CreateFileA(gate, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  // The file stays empty, and its existence alone opens the gate. The handle is closed first
  // because it was opened without sharing.
  CloseHandle(file);
  line += nv2a_GateFileOpen("KESTRION_TRACE_FULLSCREEN_IMMEDIATE_GATE_FILE") ? '1' : '0';
  line += nv2a_GateFileOpen("KESTRION_CAPTURE_FLARE_PROBE_GATE_FILE") ? '1' : '0';  // unset
  CreateDirectoryA(std::getenv("KVTEST_GATE_FOLDER"), nullptr);
  // This path now exists, but as a directory, and the answer must still be closed. The probe
  // therefore has to look at the kind of entry and not just at whether the name is found.
  line += nv2a_GateFileOpen("KESTRION_CAPTURE_FLARE_COMPOSITE_GATE_FILE") ? '1' : '0';
  line += nv2a_DrawSwitchFamilyOn(Nv2aSwitchFamily::kRecognisedScenes) ? '1' : '0';
  line += nv2a_DrawSwitchFamilyOn(Nv2aSwitchFamily::kCapturesAndDumps) ? '1' : '0';
  std::printf("gate=%s\n", line.c_str());
  return 0;
}

// The expected digits 011010 read in order: closed before the file exists, open after, open for a
// gate whose switch is unset, closed for a directory, then kRecognisedScenes on and
// kCapturesAndDumps off.
TEST(Nv2aDrawSwitches, GateFileCreatedLaterOpensItsFamily) {
  kvtest::TempFolder folder;
  const kvtest::ChildResult child = kvtest::RunChild(
      "Nv2aGateFileLater",
      {{"KVTEST_GATE", Prefix(folder, L"gate")},
       {"KVTEST_GATE_FOLDER", Prefix(folder, L"folder")},
       {"KESTRION_TRACE_FULLSCREEN_IMMEDIATE_GATE_FILE", Prefix(folder, L"gate")},
       {"KESTRION_CAPTURE_FLARE_COMPOSITE_GATE_FILE", Prefix(folder, L"folder")}});
  ASSERT_EQ(child.exitCode, 0u) << Lines(child.standardError);
  // A directory of the gate's name is not its file.
  EXPECT_THAT(Lines(child.standardOutput), HasSubstr("gate=011010"));
}

// ---- sky vertex scan ----

// Eight vertices of position, diffuse colour and texture coordinates on one sphere.
void PutSkyRun(uint8_t* at, float radius) {
  // Vertices are 24 bytes apart: position at 0, colour at 12, texture coordinates at 16. Positions
  // come from two angles on a sphere, so all eight have the same length but differ from one
  // another. Vertex 0 with radius 100 is (100 cos 0.2, 100 sin 0.2, 0), which is the 98.007,
  // 19.867, 0.000 expected in the log.
  for (uint32_t v = 0; v < 8; ++v) {
    const float around = 0.2f * static_cast<float>(v + 1);
    const float up = 0.1f * static_cast<float>(v);
    const float position[3] = {radius * std::cos(around) * std::cos(up),
                               radius * std::sin(around) * std::cos(up), radius * std::sin(up)};
    const uint32_t diffuse = 0xFFFFFFFF;
    const float uv[2] = {0.5f, 0.25f};
    std::memcpy(at + 24 * v, position, sizeof position);
    std::memcpy(at + 24 * v + 12, &diffuse, 4);
    std::memcpy(at + 24 * v + 16, uv, sizeof uv);
  }
}

// Plants two runs that must be found and two that must not. The second good run starts at kRamSize
// - 192, or 0x3FFFF40, and ends on the last byte of RAM, so a loop bound that stops one run early
// misses it and one that goes further faults on the guard page.
TEST(Nv2aSkyScan, FindsRunsUpToTheEndOfGuestRamAndNoFurther) {
  GuardedRam ram;
  PutSkyRun(ram.base() + 0x1E34000, 100.0f);
  PutSkyRun(ram.base() + kRamSize - 8 * 24, 50.0f);  // ends exactly at the end of RAM
  PutSkyRun(ram.base() + 0x100000, 5.0f);             // radius below 10
  uint8_t* uneven = ram.base() + 0x200000;
  PutSkyRun(uneven, 100.0f);
  float offRadius = 103.0f;  // 3 % off the common radius
  // Only x of the eighth vertex is replaced. Its y and z stay, so its distance from the centre
  // becomes about 143.5 while the other seven remain at 100, and the run no longer lies on one
  // sphere.
  std::memcpy(uneven + 24 * 7, &offRadius, 4);
  ::testing::internal::CaptureStderr();
  const uint32_t matches = nv2a_ScanSkyVerticesIn(Nv2aGuestRam{ram.base(), kRamSize});
  const std::string lines = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(matches, 2u);
  EXPECT_THAT(lines, HasSubstr("[PGRAPH-D3D11] sky vertex candidate off=01E34000 radius=100.000 "
                               "v1=(98.007,19.867,0.000)\n"));
  EXPECT_THAT(lines, HasSubstr("off=03FFFF40 radius=50.000"));
  EXPECT_THAT(lines, HasSubstr("[PGRAPH-D3D11] sky vertex scan matches=2\n"));
  // A span too small for one run reads nothing and matches nothing.
  ::testing::internal::CaptureStderr();
  // A run needs 8 * 24 = 192 bytes and the span has 100. Subtracting the run length from the size
  // in unsigned arithmetic would wrap to a huge limit and carry the scan into the guard page, so
  // the size must be compared first.
  EXPECT_EQ(nv2a_ScanSkyVerticesIn(Nv2aGuestRam{ram.base() + kRamSize - 100, 100}), 0u);
  ::testing::internal::GetCapturedStderr();
}

// ---- satellite pass state machine ----

bool g_gateExists = false;
// Stands in for the gate file's last-write time. The state machine starts a new epoch when this
// value changes, so the cases below step it by 100 instead of touching a real file.
uint64_t g_gateTime = 0;
// Replaces the file lookup, so the path is ignored and gate.flag need not exist. The time is
// stored only when the fake file exists and the caller asked for it, hence the null check.
bool FakeGateProbe(const char*, uint64_t* lastWrite) {
  if (g_gateExists && lastWrite != nullptr) *lastWrite = g_gateTime;
  return g_gateExists;
}

// Walks the machine through several epochs and records index/state after each pass, so one string
// shows the whole path. The epochs come from the fake time: 100, 200, 300 and 400 give epochs 1 to
// 4, and 500 gives no further one.
KV_CHILD_CASE(Nv2aSatelliteMachine) {
  nv2a_SetFileProbe(&FakeGateProbe);
  const uint32_t opening = ProgramHash(1), target = ProgramHash(2), arming = ProgramHash(3);
  nv2a_SatellitePrograms = {opening, target, arming};
  PgraphState& g = nv2a_Pgraph;
  PgraphSurfaces& surfaces = nv2a_Surfaces;
  surfaces.boundColor = 0;
  surfaces.color[0] = PgraphSurface{};
  // Slot 0 is the satellite target and slot 1 an unrelated target. Changing boundColor between
  // them is how the case moves from recording passes to the final draws that read the result.
  surfaces.color[0].inUse = 1;
  surfaces.color[0].offset = kSatelliteDepthTarget;
  surfaces.color[1] = PgraphSurface{};
  surfaces.color[1].inUse = 1;
  surfaces.color[1].offset = 0x1000000;
  // A reference to the live global, so the values appended to the string are those left by the
  // latest call and not a copy from the start.
  const Nv2aSatelliteCapture& s = nv2a_Satellite;
  std::string out;
  // Begin and finish are called as a pair even when begin refuses, so finish must accept the index
  // -1. The state is read after finish, because a pass may move the machine on when it ends: the
  // target program takes it from 0 to 1, and the arming program then takes it from 1 to 2.
  auto pass = [&](uint32_t hash) {
    g.programHash = hash;
    const int32_t index = nv2a_BeginSatellitePassCapture();
    nv2a_FinishSatellitePass(index);
    out += std::to_string(index) + "/" + std::to_string(s.state) + " ";
  };
  pass(opening);  // no gate file yet
  g_gateExists = true;
  g_gateTime = 100;
  pass(opening);
  pass(arming);  // arming before the target program: still idle
  pass(target);
  pass(opening);  // a fourth pass in the epoch
  out += "e" + std::to_string(s.epoch) + " ";
  // The new time resets the state to 0 as soon as a pass asks for the gate, although this pass
  // itself is refused with -1. The next three passes then get indexes 3 to 5, so numbering runs on
  // across epochs while the state starts again.
  g_gateTime = 200;
  pass(target);  // an epoch opens with the opening program only
  pass(opening);
  pass(target);
  pass(arming);
  out += "o" + std::to_string(s.finalOrdinal) + " ";
  // The final draws sample the satellite target into another target.
  surfaces.boundColor = 1;
  // An enabled stage 0 that reads the satellite target, with another surface bound, is what marks
  // the following draws as final ones.
  g.stages[0].enabled = 1;
  g.stages[0].offset = kSatelliteDepthTarget;
  // Eight final draws use up the quota: the ordinals run from 512 to 519 and the state falls back
  // to 0. The parent checks that 519 was logged and that neither a line nor a file exists for 520.
  for (int i = 0; i < 8; ++i) {
    nv2a_CaptureSatellitePreTarget("array");
    nv2a_TraceSatelliteDraw("array", 0, 3, 0x100000, 24, nullptr, 24, 0);
  }
  out += "f" + std::to_string(s.finalCaptures) + "/" + std::to_string(s.state) + " ";
  surfaces.boundColor = 0;
  g_gateTime = 300;
  pass(opening);
  pass(target);
  pass(arming);
  surfaces.boundColor = 1;
  // These draws come without nv2a_CaptureSatellitePreTarget before them. After 511 the machine
  // still waits in state 2, and the 512th makes it give up and return to 0, which appears as w20
  // in the output. Stopping one short first pins the limit exactly.
  for (int i = 0; i < 511; ++i) nv2a_TraceSatelliteDraw("array", 0, 3, 0, 24, nullptr, 24, 0);
  out += "w" + std::to_string(s.state);
  nv2a_TraceSatelliteDraw("array", 0, 3, 0, 24, nullptr, 24, 0);
  out += std::to_string(s.state) + " ";
  surfaces.boundColor = 0;
  g_gateTime = 400;
  // At time 400 epoch 4 is still counted and logged, but the answer is closed after nine captured
  // passes. At time 500 not even the epoch number moves.
  out += nv2a_PollSatelliteGate() ? "open" : "closed";
  g_gateTime = 500;
  out += nv2a_PollSatelliteGate() ? "open" : "closed";
  out += " e" + std::to_string(s.epoch) + " p" + std::to_string(s.passCount);
  std::printf("satellite=%s\n", out.c_str());
  return 0;
}

// Reads the recorded path back. A pair such as 4/1 means pass index 4 with state 1 afterwards, and
// -1 means that the pass was refused. The fifth pair, -1/1, shows that a fourth pass within one
// epoch is turned away without disturbing the state.
TEST(Nv2aSatellite, EpochsPassesFinalsAndGivingUp) {
  kvtest::TempFolder folder;
  const std::string prefix = Prefix(folder, L"sat");
  const kvtest::ChildResult child = kvtest::RunChild(
      "Nv2aSatelliteMachine", {{"KESTRION_CAPTURE_SATELLITE_PASS_PREFIX", prefix},
                               {"KESTRION_CAPTURE_SATELLITE_PASS_GATE_FILE", "gate.flag"}});
  ASSERT_EQ(child.exitCode, 0u) << Lines(child.standardError);
  EXPECT_THAT(Lines(child.standardOutput),
              HasSubstr("satellite=-1/0 0/0 1/0 2/1 -1/1 e1 -1/0 3/0 4/1 5/2 o512 f8/0 6/0 7/1 "
                        "8/2 w20 closedclosed e4 p9\n"));
  const std::string lines = Lines(child.standardError);
  EXPECT_THAT(lines, HasSubstr("[SATELLITE-GATE] epoch=1 draw=0\n"));
  EXPECT_THAT(lines, HasSubstr("[SATELLITE-GATE] epoch=4 draw=0\n"));
  EXPECT_THAT(lines, Not(HasSubstr("epoch=5")));
  EXPECT_THAT(lines, HasSubstr("[SATELLITE-DRAW] filter use not found within 512 draws\n"));
  EXPECT_THAT(lines, HasSubstr("[SATELLITE-DRAW] ordinal=519 kind=array"));
  EXPECT_THAT(lines, Not(HasSubstr("[SATELLITE-DRAW] ordinal=520 ")));
  EXPECT_THAT(ReadAll(prefix + "-final-512-array.state.txt"),
              HasSubstr("source=02980000 target=01000000 "));
  EXPECT_THAT(ReadAll(prefix + "-00-pass.state.txt"), HasSubstr("final_factor="));
  EXPECT_FALSE(Exists(prefix + "-final-520-array.state.txt"));
}

KV_CHILD_CASE(Nv2aSatelliteNoGate) {
  nv2a_SatellitePrograms = {ProgramHash(1), ProgramHash(2), ProgramHash(3)};
  nv2a_Surfaces.boundColor = 0;
  nv2a_Surfaces.color[0].inUse = 1;
  nv2a_Pgraph.programHash = ProgramHash(1);
  const int32_t index = nv2a_BeginSatellitePassCapture();
  std::printf("index=%d epoch=%u\n", index, nv2a_Satellite.epoch);
  return 0;
}

// The prefix switch turns the capture on, and a gate file is optional: with the prefix alone the
// first opening pass gets index 0 in epoch 1. Without the prefix nothing is captured and the epoch
// stays 0.
TEST(Nv2aSatellite, WithoutGateFileCapturesStartInEpochOne) {
  kvtest::TempFolder folder;
  const kvtest::ChildResult with = kvtest::RunChild(
      "Nv2aSatelliteNoGate", {{"KESTRION_CAPTURE_SATELLITE_PASS_PREFIX", Prefix(folder, L"s")}});
  EXPECT_THAT(Lines(with.standardOutput), HasSubstr("index=0 epoch=1\n"));
  const kvtest::ChildResult without = kvtest::RunChild("Nv2aSatelliteNoGate");
  EXPECT_THAT(Lines(without.standardOutput), HasSubstr("index=-1 epoch=0\n"));
}

// ---- gameplay draw captures ----

std::vector<std::string> g_backBufferCaptures;
// Reports success without touching its arguments, so the capture code carries on as if a device
// had copied the surface.
int FakeBlit(void*, void*, uint32_t, uint32_t) {
  return 1;
}
// Records the path instead of writing a picture. Both capture fakes append to the same list, so
// the order of the captures is kept as well.
void FakeBackBufferCapture(const char* path) {
  g_backBufferCaptures.push_back(path);
}
// The "after:" mark separates texture captures from back-buffer captures in the shared list.
// CapturedIndexes relies on it to leave these entries out.
int FakeTextureCapture(void*, const char* path) {
  g_backBufferCaptures.push_back(std::string("after:") + path);
  return 1;
}

// The index a before path names ("...-0050-before.bmp" -> 50).
std::string CapturedIndexes() {
  // Takes the four digits in front of the "-before.bmp" ending and drops leading zeros, so 0050
  // becomes 50. The test on end keeps the subtraction from running below zero on a short path. The
  // comma after every number keeps 5 and 50 distinct in the comparisons.
  std::string out;
  for (const std::string& path : g_backBufferCaptures) {
    if (path.rfind("after:", 0) == 0) continue;
    const size_t end = path.rfind("-before.bmp");
    if (end == std::string::npos || end < 4) continue;
    out += std::to_string(std::atoi(path.substr(end - 4, 4).c_str())) + ",";
  }
  return out;
}

// One child case for all selection tests: KVTEST_SCENE picks the sequence of draws, and the
// capture switches in the environment decide which of them are taken. The surface is set up as the
// 640 x 480 main colour buffer so that the target filter lets the draws through.
KV_CHILD_CASE(Nv2aGameplaySelection) {
  const Nv2aCaptureSinks sinks{&FakeTextureCapture, &FakeBlit, &FakeBackBufferCapture, nullptr};
  nv2a_SetCaptureSinks(&sinks);
  GuardedRam ram;
  GameplayReachedFlag = 1;
  PgraphState& g = nv2a_Pgraph;
  PgraphSurfaces& surfaces = nv2a_Surfaces;
  // Only the address matters. It serves as a texture handle that is not null, and the fake sinks
  // do not look behind it.
  static int fakeTexture;
  surfaces.boundColor = 0;
  surfaces.boundZeta = -1;
  surfaces.color[0].inUse = 1;
  surfaces.color[0].offset = kMainColorBuffer;
  surfaces.color[0].logicalWidth = 640;
  surfaces.color[0].logicalHeight = 480;
  surfaces.color[0].texture = std::getenv("KESTRION_CAPTURE_SHADOW_QUAD") ? nullptr : &fakeTexture;
  g.colorOffset = kMainColorBuffer;
  const std::string scene = std::getenv("KVTEST_SCENE");
  uint8_t vertices[4 * 24] = {};
  // Mirrors the order of a real draw: capture, count, finish. The counter has to move in between,
  // because both halves report the draw by the same one-based number: index 50 is logged as draw
  // 51 before and after.
  auto draw = [&](uint32_t count, uint32_t base) {
    nv2a_CaptureGameplayDraw("array", count, base, vertices, 24, true);
    ++g.counters.draws;
    nv2a_FinishGameplayDraw("array");
  };
  if (scene == "frames") {
    // Four clears, 60 draws, a fifth clear, 600 draws, a sixth clear, 100 draws. The expected
    // indexes count from the fifth clear: the special base sits at i = 123 in the middle group and
    // is reported as 123, not 183. Draws in the other two groups are not captured.
    for (int clear = 0; clear < 4; ++clear) nv2a_CountGameplayClear();
    for (uint32_t i = 0; i < 60; ++i) draw(4, 0x100000);
    nv2a_CountGameplayClear();
    for (uint32_t i = 0; i < 600; ++i) draw(4, i == 123 ? 0x2468F00 : 0x100000);
    nv2a_CountGameplayClear();
    for (uint32_t i = 0; i < 100; ++i) draw(4, 0x100000);
  } else if (scene == "shadow") {
    // Three plain draws, then three with stencil test and the shadow blend factors. Just the first
    // match is captured, and as index 3, so the plain draws count towards the index. No clear is
    // issued here, so this mode does not wait for one.
    for (uint32_t i = 0; i < 3; ++i) draw(4, 0x100000);
    g.stencilTestEnable = 1;
    g.blendEnable = 1;
    g.blendSourceFactor = 0;
    g.blendDestinationFactor = 0x302;
    for (uint32_t i = 0; i < 3; ++i) draw(4, 0x100000);
  } else if (scene == "shader") {
    // Even draws carry the wanted hash, so the eighth match is draw 14. The matches at 0, 2 and 4
    // have three vertices and the later ones four, which gives exactly two shapes to report.
    for (uint32_t i = 0; i < 20; ++i) {
      g.programHash = i % 2 == 0 ? 0xABCD0001u : 0x12345678u;
      draw(i < 6 ? 3 : 4, 0x100000);
    }
  } else if (scene == "dump") {
    g.primitiveMode = 6;
    g.programHash = 0x1234ABCD;
    g.depthTestEnable = 1;
    g.depthFunction = 3;
    g.stages[0].offset = 0x1E34000;
    g.stages[0].format = 0x00221200 | (2u << 20) | (1u << 24);  // linear 0x12 format byte
    // Width 4 in the upper half and height 2 in the lower. At 4 bytes a texel that is the 32 bytes
    // expected in the texture0 file.
    g.stages[0].imageRect = (4u << 16) | 2u;
    g.stages[0].enabled = 1;
    g.constants[0][0] = 1.0f;
    // Placed in slot 5 while the other slots stay untouched, so the dump has to find the entry
    // inside the ring. Its values return in state.txt as serial=7 draw=3 method=0B80
    // param=3F800000.
    g.constantRing[5] = PgraphConstantWrite{7, 3, 0xB80, 0x3F800000, 0, 1, 0, 1};
    for (uint32_t i = 0; i < 4 * 24; ++i) vertices[i] = static_cast<uint8_t>(i);
    for (int clear = 0; clear < 5; ++clear) nv2a_CountGameplayClear();
    // Draw 50 is the last of the 51, so the dump index is reached and the default stride captures
    // 0 and 50.
    for (uint32_t i = 0; i < 51; ++i) draw(4, 0x100000);
  }
  std::printf("captured=%s\n", CapturedIndexes().c_str());
  std::printf("after=%zu\n", g_backBufferCaptures.size());
  return 0;
}

struct SelectionRow {
  const char* name;
  std::vector<kvtest::EnvChange> env;
  const char* scene;
  const char* captured;
};

// One child per row, since the switches are read once in a process. The expected text includes the
// line end, so an extra captured index fails the row. A stride of 0 takes every draw, and the
// limit is inclusive: 597 to 599 gives three captures.
TEST(Nv2aGameplayCapture, SelectionByIndexBaseShadowAndShader) {
  kvtest::TempFolder folder;
  const std::string prefix = Prefix(folder, L"gp");
  const std::vector<SelectionRow> rows = {
      {"prefix alone", {}, "frames", "captured=0,50,100,150,200,250,300,350,400,450,500,\n"},
      {"exact", {{"KESTRION_CAPTURE_GAMEPLAY_DRAW_EXACT", "7"}}, "frames", "captured=7,\n"},
      {"exact base", {{"KESTRION_CAPTURE_GAMEPLAY_DRAW_EXACT_BASE", "0x2468F00"}}, "frames",
       "captured=123,\n"},
      {"stride, min and limit",
       {{"KESTRION_CAPTURE_GAMEPLAY_DRAW_STRIDE", "0"},
        {"KESTRION_CAPTURE_GAMEPLAY_DRAW_MIN", "597"},
        {"KESTRION_CAPTURE_GAMEPLAY_DRAW_LIMIT", "599"}},
       "frames", "captured=597,598,599,\n"},
      {"shadow quad", {{"KESTRION_CAPTURE_SHADOW_QUAD", "1"}}, "shadow", "captured=3,\n"},
      {"shader eighth", {{"KESTRION_CAPTURE_SHADER_HASH", "ABCD0001"}}, "shader",
       "captured=14,\n"},
  };
  for (const SelectionRow& row : rows) {
    std::vector<kvtest::EnvChange> env = row.env;
    env.push_back({"KESTRION_CAPTURE_GAMEPLAY_DRAW_PREFIX", prefix});
    env.push_back({"KVTEST_SCENE", row.scene});
    const kvtest::ChildResult child = kvtest::RunChild("Nv2aGameplaySelection", env);
    ASSERT_EQ(child.exitCode, 0u) << row.name << Lines(child.standardError);
    EXPECT_THAT(Lines(child.standardOutput), HasSubstr(row.captured)) << row.name;
  }
}

TEST(Nv2aGameplayCapture, ShaderModeReportsEachShapeOnce) {
  kvtest::TempFolder folder;
  const kvtest::ChildResult child = kvtest::RunChild(
      "Nv2aGameplaySelection", {{"KESTRION_CAPTURE_GAMEPLAY_DRAW_PREFIX", Prefix(folder, L"s")},
                                {"KESTRION_CAPTURE_SHADER_HASH", "ABCD0001"},
                                {"KVTEST_SCENE", "shader"}});
  const std::string lines = Lines(child.standardError);
  EXPECT_THAT(lines, HasSubstr("[PGRAPH-SHADER-SHAPE] hash=ABCD0001 vertices=3 stride=24"));
  EXPECT_THAT(lines, HasSubstr("[PGRAPH-SHADER-SHAPE] hash=ABCD0001 vertices=4 stride=24"));
  // Equal first and last positions mean that the text occurs once, although three draws had that
  // shape.
  EXPECT_EQ(lines.find("vertices=3"), lines.rfind("vertices=3"));
  // Shader mode dumps the selected draw under the prefix.
  EXPECT_EQ(ReadAll(Prefix(folder, L"s") + "-0014.bin.constants.bin").size(), 3072u);
}

// Checks the set of files written for one draw. They share the dump path as a stem, and the
// captures under the other prefix continue beside them.
TEST(Nv2aGameplayCapture, DumpFilesOfTheChosenDraw) {
  kvtest::TempFolder folder;
  const std::string dump = Prefix(folder, L"draw.bin");
  const kvtest::ChildResult child = kvtest::RunChild(
      "Nv2aGameplaySelection", {{"KESTRION_CAPTURE_GAMEPLAY_DRAW_PREFIX", Prefix(folder, L"gp")},
                                {"KESTRION_CAPTURE_GAMEPLAY_DRAW_DUMP_PATH", dump},
                                {"KESTRION_CAPTURE_GAMEPLAY_DRAW_DUMP_INDEX", "50"},
                                {"KVTEST_SCENE", "dump"}});
  ASSERT_EQ(child.exitCode, 0u) << Lines(child.standardError);
  EXPECT_THAT(Lines(child.standardOutput), HasSubstr("captured=0,50,\n"));
  std::string vertices;
  for (int i = 0; i < 4 * 24; ++i) vertices.push_back(static_cast<char>(i));
  EXPECT_EQ(ReadAll(dump), vertices);
  const std::string constants = ReadAll(dump + ".constants.bin");
  // 192 constants of four floats make 3072 bytes. The first four bytes below are 1.0 in
  // little-endian order, the value the scene put into constant 0.
  ASSERT_EQ(constants.size(), 3072u);
  EXPECT_EQ(constants.substr(0, 4), Bytes({0, 0, 0x80, 0x3F}));
  EXPECT_EQ(ReadAll(dump + ".program.bin").size(), 2176u);
  // 4 x 2 texels of 4 bytes from texture 0's guest address (pitch from its width).
  EXPECT_EQ(ReadAll(dump + ".texture0.bin").size(), 32u);
  const std::string state = ReadAll(dump + ".state.txt");
  // Everything before the first texture line is compared exactly, so a renamed, added or reordered
  // field fails here. The later sections are checked by single lines.
  EXPECT_EQ(state.substr(0, state.find("tex0 ")),
            "clear=5 index=50 draw=51 kind=array prim=6 count=4 base=00100000 stride=24 "
            "vsh=1234ABCD mode=00000000 program=0/0\n"
            "surface=0339C000 zeta=00000000 depth=1/0/3 blend=0/0000/0000 alpha=0/0 "
            "cull=00000000 front=00000000 color_mask=00000000\n"
            "polygon_offset point=0 line=0 fill=0 bias=00000000 factor=00000000 "
            "surface_format=00000000\n"
            "depth_history0 draw=0 value=00000000\ndepth_history1 draw=0 value=00000000\n"
            "depth_history2 draw=0 value=00000000\ndepth_history3 draw=0 value=00000000\n"
            "depth_history4 draw=0 value=00000000\ndepth_history5 draw=0 value=00000000\n"
            "depth_history6 draw=0 value=00000000\ndepth_history7 draw=0 value=00000000\n");
  EXPECT_THAT(state, HasSubstr("tex0 enabled=1 offset=01E34000 resolved=01E34000 "
                               "format=01221200 control0=00000000 control1=00000000 "
                               "rect=00040002 address=00000000 filter=00000000\n"));
  EXPECT_THAT(state, HasSubstr("constant0=3F800000,00000000,00000000,00000000\n"));
  EXPECT_THAT(state, HasSubstr("constant_history serial=7 draw=3 kind=load method=0B80 "
                               "param=3F800000 load_before=0 constant=1 component=0\n"));
  EXPECT_THAT(Lines(child.standardError),
              HasSubstr("[PGRAPH-GAMEPLAY-DRAW-DUMP] index=50 path=" + dump +
                        " count=4 stride=24\n"));
  EXPECT_THAT(Lines(child.standardError), HasSubstr("[PGRAPH-GAMEPLAY-DRAW-AFTER] index=50 kind=array "
                                             "draw=51 target=0339C000 path="));
}

// The 280 added letters push the name past 259 characters. The selected draw must then be given up
// as a whole: neither sink runs, one skip line appears, and no capture line claims a picture that
// was not written.
TEST(Nv2aGameplayCapture, OverlongPrefixSkipsTheCapture) {
  kvtest::TempFolder folder;
  const std::string prefix = Prefix(folder, L"") + std::string(280, 'x');
  const kvtest::ChildResult child = kvtest::RunChild(
      "Nv2aGameplaySelection", {{"KESTRION_CAPTURE_GAMEPLAY_DRAW_PREFIX", prefix},
                                {"KESTRION_CAPTURE_GAMEPLAY_DRAW_EXACT", "7"},
                                {"KVTEST_SCENE", "frames"}});
  ASSERT_EQ(child.exitCode, 0u) << Lines(child.standardError);
  EXPECT_THAT(Lines(child.standardOutput), HasSubstr("captured=\nafter=0\n"));
  const std::string lines = Lines(child.standardError);
  const size_t skipped = lines.find("[PGRAPH-CAPTURE-SKIPPED] gameplay capture");
  ASSERT_NE(skipped, std::string::npos) << lines;
  EXPECT_EQ(skipped, lines.rfind("[PGRAPH-CAPTURE-SKIPPED]"));
  EXPECT_THAT(lines, Not(HasSubstr("[PGRAPH-GAMEPLAY-DRAW-CAPTURE]")));
}

// Prints four answers of the target filter, then three of the gates. The surface state is changed
// step by step between the questions, so the order of the digits is the order of the changes.
KV_CHILD_CASE(Nv2aGameplayTargets) {
  GameplayReachedFlag = 0;
  std::string out;
  out += nv2a_GameplayCaptureTargetMatches() ? '1' : '0';  // nothing bound
  nv2a_Surfaces.boundColor = 0;
  nv2a_Surfaces.color[0].inUse = 1;
  nv2a_Surfaces.color[0].logicalWidth = 640;
  nv2a_Surfaces.color[0].logicalHeight = 480;
  nv2a_Pgraph.colorOffset = 0x339B000;
  // The filter has to add the DMA base to the offset: 0x339B000 + 0x1000 is 0x339C000, the main
  // colour buffer. The offset alone would not match.
  nv2a_Pgraph.colorDma.base = 0x1000;
  out += nv2a_GameplayCaptureTargetMatches() ? '1' : '0';
  nv2a_Pgraph.colorOffset = 0x100000;
  out += nv2a_GameplayCaptureTargetMatches() ? '1' : '0';
  nv2a_Surfaces.color[0].logicalWidth = 320;
  out += nv2a_GameplayCaptureTargetMatches() ? '1' : '0';
  out += ' ';
  out += nv2a_DrawCaptureGateOpen() ? '1' : '0';
  GameplayReachedFlag = 1;
  out += nv2a_DrawCaptureGateOpen() ? '1' : '0';
  out += nv2a_ArrayCaptureGateOpen() ? '1' : '0';
  std::printf("targets=%s\n", out.c_str());
  return 0;
}

// The third digit is a 640 x 480 surface at another address, which the any-target switch admits.
// The fourth is 320 wide, which needs the all-targets switch. In the last run both gate files are
// missing, so the gates stay closed although the gameplay flag is set.
TEST(Nv2aGameplayCapture, TargetFilterAndGates) {
  const kvtest::ChildResult main = kvtest::RunChild("Nv2aGameplayTargets");
  EXPECT_THAT(Lines(main.standardOutput), HasSubstr("targets=0100 011\n"));
  const kvtest::ChildResult any = kvtest::RunChild(
      "Nv2aGameplayTargets", {{"KESTRION_CAPTURE_GAMEPLAY_ANY_TARGET", "1"}});
  EXPECT_THAT(Lines(any.standardOutput), HasSubstr("targets=0110 011\n"));
  const kvtest::ChildResult all = kvtest::RunChild(
      "Nv2aGameplayTargets", {{"KESTRION_CAPTURE_GAMEPLAY_ALL_TARGETS", "1"}});
  EXPECT_THAT(Lines(all.standardOutput), HasSubstr("targets=0111 011\n"));
  kvtest::TempFolder folder;
  const std::string missing = Prefix(folder, L"missing");
  const kvtest::ChildResult gated = kvtest::RunChild(
      "Nv2aGameplayTargets", {{"KESTRION_CAPTURE_DRAW_GATE_REQUIRED", "1"},
                              {"KESTRION_CAPTURE_DRAW_GATE_FILE", missing},
                              {"KESTRION_CAPTURE_ARRAY_GATE_FILE", missing}});
  EXPECT_THAT(Lines(gated.standardOutput), HasSubstr("targets=0100 000\n"));
}

KV_CHILD_CASE(Nv2aPostPdaWrites) {
  const Nv2aCaptureSinks sinks{&FakeTextureCapture, &FakeBlit, &FakeBackBufferCapture, nullptr};
  nv2a_SetCaptureSinks(&sinks);
  static int fakeTexture;
  // Has to run before the pending writes, since it reads the trace switch that they depend on.
  nv2a_ResetGameplayCapture();  // latches the resolve trace
  nv2a_Surfaces.boundColor = 2;
  nv2a_Surfaces.color[2].inUse = 1;
  nv2a_Surfaces.color[2].offset = kMainColorBuffer;
  nv2a_Surfaces.color[2].texture = &fakeTexture;
  nv2a_Surfaces.pendingScanout = 1;  // another surface waits: nothing
  nv2a_CapturePostPdaPendingWrite("immediate");
  nv2a_Surfaces.pendingScanout = 2;
  // A null kind is allowed and is named draw in both the file name and the log line. The skipped
  // call above used no number, so this one gets index 0.
  nv2a_CapturePostPdaPendingWrite(nullptr);
  nv2a_CapturePostPdaPendingWrite("clear");
  for (const std::string& path : g_backBufferCaptures) std::printf("%s\n", path.c_str());
  return 0;
}

TEST(Nv2aGameplayCapture, PostPdaPendingWritesNameTheirKind) {
  kvtest::TempFolder folder;
  const std::string prefix = Prefix(folder, L"pda");
  const kvtest::ChildResult child = kvtest::RunChild(
      "Nv2aPostPdaWrites", {{"KESTRION_TRACE_POST_PDA_RESOLVE", "1"},
                            {"KESTRION_CAPTURE_POST_PDA_PENDING_PREFIX", prefix}});
  ASSERT_EQ(child.exitCode, 0u) << child.standardError;
  EXPECT_EQ(Lines(child.standardOutput),
            "after:" + prefix + "-00-draw.bmp\nafter:" + prefix + "-01-clear.bmp\n");
  EXPECT_THAT(Lines(child.standardError),
              HasSubstr("[PGRAPH-POST-PDA-PENDING-WRITE] index=0 kind=draw draw=0 "
                        "surface=0339C000"));
  // The prefix alone must not cause captures: without the trace switch the same calls print no
  // path.
  const kvtest::ChildResult off = kvtest::RunChild(
      "Nv2aPostPdaWrites", {{"KESTRION_CAPTURE_POST_PDA_PENDING_PREFIX", prefix}});
  EXPECT_EQ(Lines(off.standardOutput), "");
}

KV_CHILD_CASE(Nv2aDepthDecisions) {
  nv2a_SatellitePrograms = {ProgramHash(1), ProgramHash(2), ProgramHash(3)};
  PgraphState& g = nv2a_Pgraph;
  g.colorOffset = kSatelliteDepthTarget;
  g.stages[0].offset = kSatelliteDepthSource;
  g.stages[0].enabled = 1;
  g.stages[0].control1 = 64u << 16;
  // The size is stored as powers of two: 4 gives a width of 16 and 3 a height of 8, the 16x8 in
  // the log. The pitch of 64 comes from the upper half of control1.
  g.stages[0].format = (0x2Eu << 8) | (4u << 20) | (3u << 24);  // swizzled 16 x 8
  nv2a_Surfaces.zeta[3].inUse = 1;
  nv2a_Surfaces.zeta[3].offset = kSatelliteDepthSource;
  nv2a_Surfaces.zeta[3].format = 2;
  nv2a_Surfaces.zeta[3].writeSerial = 9;
  // Call 0 is for stage 1 and prints nothing, so call 1 becomes index 0 with prepare=ok and call 2
  // becomes index 1 with prepare=failed. The 19 remaining calls exceed the cap of 16 lines. The
  // marker is printed right after the successful call, before the failing ones.
  for (int i = 0; i < 20; ++i) {
    nv2a_TraceSatelliteDepthDecision(i == 0 ? 1 : 0, 0x2E, "zeta-view", &nv2a_Surfaces.zeta[3],
                                     i == 1);
    if (i == 1) std::printf("marker=%u/%d\n", nv2a_Satellite.transientDraw,
                            nv2a_Satellite.transientPrepared ? 1 : 0);
  }
  return 0;
}

TEST(Nv2aSatellite, DepthDecisionLinesOfTheSurfacePair) {
  kvtest::TempFolder folder;
  const kvtest::ChildResult child = kvtest::RunChild(
      "Nv2aDepthDecisions", {{"KESTRION_CAPTURE_SATELLITE_PASS_PREFIX", Prefix(folder, L"s")}});
  ASSERT_EQ(child.exitCode, 0u) << child.standardError;
  const std::string lines = Lines(child.standardError);
  EXPECT_THAT(lines, HasSubstr("[SATELLITE-DEPTH-DECISION] index=0 draw=1 vsh=00000000 "
                               "reached=0 stage=0 enabled=1 reason=zeta-view prepare=ok "
                               "target=02980000 bound=00000000 source=01E34000"));
  EXPECT_THAT(lines, HasSubstr("size=16x8 ctl0=00000000 ctl1=00400000 pitch=64 "));
  EXPECT_THAT(lines, HasSubstr("zeta=1 valid=1 format=2 serial=9 "));
  EXPECT_THAT(lines, HasSubstr("index=1 draw=1 vsh=00000000 reached=0 stage=0 enabled=1 "
                               "reason=zeta-view prepare=failed"));
  // Sixteen lines an epoch; the call for stage 1 reports nothing.
  EXPECT_THAT(lines, HasSubstr("index=15 "));
  EXPECT_THAT(lines, Not(HasSubstr("index=16 ")));
  EXPECT_THAT(Lines(child.standardOutput), HasSubstr("marker=1/1\n"));
}

// ---- per-draw traces ----

KV_CHILD_CASE(Nv2aPerDrawTraces) {
  kvtest::GpuTestClock clock;
  const Nv2aCaptureSinks sinks{&FakeTextureCapture, &FakeBlit, &FakeBackBufferCapture, nullptr};
  nv2a_SetCaptureSinks(&sinks);
  static int fakeTexture;
  PgraphState& g = nv2a_Pgraph;
  // Twenty draws against a cap of 16 lines. The loop leaves the counter at 19, which is why the
  // point trace further down reports draw=20.
  for (uint32_t draw = 0; draw < 20; ++draw) {
    g.counters.draws = draw;
    nv2a_TraceDrawState();
  }
  g.hostPrimitive = 4;  // triangles: no line, no point
  nv2a_TraceLineDraw("array", 3);
  nv2a_TracePointDraw("array", 3);
  g.hostPrimitive = 2;
  // More draws than the cap of 256 samples, so the last one logged is sample 255. The triangle
  // call before must not use up a sample.
  for (int i = 0; i < 300; ++i) nv2a_TraceLineDraw("immediate", 2);
  g.hostPrimitive = 1;
  // Point sizes are in eighths of a pixel, so 20 is logged as 2.500 px.
  g.pointSize = 20;
  nv2a_TracePointDraw("array", 1);
  // Texture edges: stage 0 on with additive blending into the bound target.
  nv2a_Surfaces.boundColor = 0;
  nv2a_Surfaces.color[0].inUse = 1;
  nv2a_Surfaces.color[0].offset = 0x1000000;
  nv2a_Surfaces.color[0].texture = &fakeTexture;
  nv2a_Surfaces.color[1].inUse = 1;
  nv2a_Surfaces.color[1].offset = 0x2000000;
  nv2a_Surfaces.color[1].texture = &fakeTexture;
  g.colorOffset = 0x1000000;
  g.stages[0].enabled = 1;
  g.stages[0].offset = 0x2000000;
  g.blendEnable = 1;
  g.blendSourceFactor = 0x302;
  g.blendDestinationFactor = 1;
  nv2a_TraceTextureEdges("immediate", 4);  // starts the delay
  clock.AdvanceMs(99);
  // At 99 ms of the 100 ms delay nothing may be reported yet. One millisecond later the same call
  // is logged as n=0, so the delay counts from the first call and ends exactly at its limit.
  nv2a_TraceTextureEdges("immediate", 4);
  clock.AdvanceMs(1);
  nv2a_TraceTextureEdges("immediate", 4);
  nv2a_TraceTextureEdges("immediate", 4);  // the same combination again
  // The different format makes this a new combination, which is reported as n=1 and captured
  // again.
  g.stages[0].format = 0x100;
  nv2a_TraceTextureEdges("array", 4);
  g.blendEnable = 0;
  // The format changes once more, so this combination would also be new. That nothing is printed
  // is therefore due to blending being off and not to the check for repeats.
  g.stages[0].format = 0x200;
  nv2a_TraceTextureEdges("array", 4);  // neither alpha test nor blending
  for (const std::string& path : g_backBufferCaptures) std::printf("%s\n", path.c_str());
  return 0;
}

TEST(Nv2aDrawTraces, DrawStateLinePointAndTextureEdgeTraces) {
  kvtest::TempFolder folder;
  const std::string prefix = Prefix(folder, L"flare");
  const kvtest::ChildResult child = kvtest::RunChild(
      "Nv2aPerDrawTraces", {{"KESTRION_TRACE_LINE_EFFECTS", "1"},
                            {"KESTRION_TRACE_POINT_SPRITES", "1"},
                            {"KESTRION_TRACE_TEXTURE_EDGES", "1"},
                            {"KESTRION_TRACE_TEXTURE_EDGES_DELAY_MS", "100"},
                            {"KESTRION_CAPTURE_FLARE_TEXTURE_PREFIX", prefix}});
  ASSERT_EQ(child.exitCode, 0u) << child.standardError;
  const std::string lines = Lines(child.standardError);
  EXPECT_THAT(lines, HasSubstr("[PGRAPH-DRAW-STATE] next=1 target=00000000"));
  EXPECT_THAT(lines, HasSubstr("[PGRAPH-DRAW-STATE] next=16 "));
  EXPECT_THAT(lines, Not(HasSubstr("[PGRAPH-DRAW-STATE] next=17 ")));
  EXPECT_THAT(lines, HasSubstr("[PGRAPH-LINE] sample=255 kind=immediate"));
  EXPECT_THAT(lines, Not(HasSubstr("[PGRAPH-LINE] sample=256 ")));
  EXPECT_THAT(lines, Not(HasSubstr("kind=array verts=3")));
  EXPECT_THAT(lines, HasSubstr("[PGRAPH-POINT] sample=0 kind=array draw=20 verts=1 "
                               "size=20/8 (2.500 px)"));
  EXPECT_THAT(lines, HasSubstr("[PGRAPH-TEXTURE-EDGE] n=0 kind=immediate"));
  EXPECT_THAT(lines, HasSubstr("[PGRAPH-TEXTURE-EDGE] n=1 kind=array"));
  EXPECT_THAT(lines, Not(HasSubstr("[PGRAPH-TEXTURE-EDGE] n=2")));
  EXPECT_THAT(lines, HasSubstr("  [PGRAPH-TEXTURE-EDGE-STAGE] stage=0 offset=02000000"));
  // Two reported combinations give two pictures each, source before target. The number in the name
  // is that of the edge line, and the address tells the two surfaces apart.
  EXPECT_EQ(Lines(child.standardOutput),
            "after:" + prefix + "-00-source-02000000.bmp\nafter:" + prefix +
                "-00-target-01000000.bmp\nafter:" + prefix + "-01-source-02000000.bmp\nafter:" +
                prefix + "-01-target-01000000.bmp\n");
  // Without their switches the same draws print none of these.
  const kvtest::ChildResult off = kvtest::RunChild("Nv2aPerDrawTraces");
  const std::string quiet = Lines(off.standardError);
  // The draw-state lines do not depend on a switch, so their presence proves that the quiet run
  // really made the same draws.
  EXPECT_THAT(quiet, HasSubstr("[PGRAPH-DRAW-STATE] next=16 "));
  EXPECT_THAT(quiet, Not(HasSubstr("[PGRAPH-LINE]")));
  EXPECT_THAT(quiet, Not(HasSubstr("[PGRAPH-POINT]")));
  EXPECT_THAT(quiet, Not(HasSubstr("[PGRAPH-TEXTURE-EDGE]")));
}

}  // namespace

// The capture and dump rows of the array draws (raw vertex dumps, the vertex-program captures
// before and after a draw with their filters and dump files, the array-target picture, the
// gameplay array series), the clear-prefix capture around a real clear, and the gameplay
// capture's attribute rows, depth history, combiner text and vehicle and HQ traces. Every switch
// setting runs in a child process (switches are read once); pictures go to fake sinks that log
// what they were asked for.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/testbench.h"
#include "runtime/d3d/d3d.h"
#include "runtime/nv2a/nv2a_internal.h"
#include "tests/nv2a/diag_fixture.h"
#include "tests/fixtures/gpu_memory.h"
#include "tests/fixtures/recording_device.h"
#include "tests/nv2a/raw_d3d11.h"

// Runs scripted draws and clears in child processes and compares the sink requests, log lines and
// dump files they leave with expected text. A child case puts known values into the translator's
// global state, installs the fake sinks, takes draws or clears past the capture code and ends with
// PrintEvents. The parent test passes the switches in the child's environment, cuts the event list
// out of standard output and reads the traces from standard error. Where a request stands among
// the draw markers, or the clear count beside it, shows on which side of the draw or clear it was
// made. The sinks must be set before the first draw, and other text for the parent must be printed
// before the event mark.
extern uint32_t GameplayReachedFlag;
extern uint32_t HqInteriorFlag;

namespace {

using kvdiag::CountOf;
using kvdiag::Exists;
using kvdiag::Lines;
using kvdiag::ProgramHash;
using kvdiag::ReadAll;
using ::testing::HasSubstr;
using ::testing::Not;

// UTF-8, because the path goes into the child's environment and is then compared with what the
// sinks and log lines print.
std::string Path(const kvtest::TempFolder& folder, const wchar_t* name) {
  return kvtest::Utf8(folder.Join(name));
}

// What the child's sinks were asked for (the translator prints its own lines before them).
std::string Events(const kvtest::ChildResult& child) {
  const std::string out = Lines(child.standardOutput);
  const size_t mark = out.find("--events--\n");
  // 11 is the length of the mark with its newline. A child that stopped before PrintEvents gives
  // "(no events)", which differs from the empty text of a child that printed the mark and had no
  // request.
  return mark == std::string::npos ? "(no events)" : out.substr(mark + 11);
}

// ---- fake sinks: every request in order, on standard output at the end ----

std::vector<std::string> g_events;
// Not owned: it points at a local of the clear child, which sets it back to null before that local
// goes away.
kvfixture::RecordingDevice* g_device = nullptr;  // set where the clears run on it

// Counts the recorded calls on slot 12 up to now, so a back-buffer request carries the number of
// clears done when it was made. Without a device the suffix is empty, which keeps the events of
// the other children free of it.
std::string DeviceClears() {
  if (g_device == nullptr) return "";
  uint32_t clears = 0;
  for (const kvfixture::RecordedCall& call : g_device->Calls()) clears += call.slot == 12 ? 1 : 0;
  return " clears=" + std::to_string(clears);
}
int SinkTexture(void*, const char* path) {
  g_events.push_back(std::string("texture ") + path);
  return 1;
}
// Logs the size alone. The pointers are ignored, so a scene can bind a dummy texture.
int SinkBlit(void*, void*, uint32_t width, uint32_t height) {
  g_events.push_back("blit " + std::to_string(width) + "x" + std::to_string(height));
  return 1;
}
// A null path is logged as "(present)", which is how the array-target picture asks for the back
// buffer; the other captures name a file.
void SinkBackBuffer(const char* path) {
  g_events.push_back(std::string("back ") + (path != nullptr ? path : "(present)") +
                     DeviceClears());
}
void SinkPresent() {
  g_events.push_back("present");
}
// Positional initialisation: the order has to follow the members of Nv2aCaptureSinks.
const Nv2aCaptureSinks kSinks{&SinkTexture, &SinkBlit, &SinkBackBuffer, &SinkPresent};

// Has to stay equal to the literal searched in Events, whose skip of 11 depends on its length.
constexpr char kEventsMark[] = "--events--\n";

// Printed in one go at the end, so the list follows everything else the child wrote. A child that
// exits earlier leaves no mark.
void PrintEvents() {
  std::printf("%s", kEventsMark);
  for (const std::string& event : g_events) std::printf("%s\n", event.c_str());
  std::fflush(stdout);
}

// Gives the surface a non-null texture pointer. The fake sinks take the address and do not look
// behind it.
int fakeTexture;

// The bound colour surface: the game's main colour buffer at twice the native size, first used
// at draw 2.
void BindMainTarget() {
  PgraphSurfaces& s = nv2a_Surfaces;
  // Slot 0 is the bound colour surface and -1 stands for no bound depth surface.
  s.boundColor = 0;
  s.boundZeta = -1;
  s.color[0] = PgraphSurface{};
  s.color[0].inUse = 1;
  s.color[0].offset = kMainColorBuffer;
  s.color[0].logicalWidth = 640;
  s.color[0].logicalHeight = 480;
  // The pictures are expected at this physical size, "blit 1280x960", and not at the logical
  // 640x480.
  s.color[0].physicalWidth = 1280;
  s.color[0].physicalHeight = 960;
  // The surface-draw filter counts from here: with a setting of 5 the picture is expected at draw
  // 2 + 5 = 7.
  s.color[0].createdDraw = 2;
  s.color[0].texture = &fakeTexture;
  // The register has to name the same buffer as the bound surface; the child that tests another
  // target moves both together.
  nv2a_Pgraph.colorOffset = kMainColorBuffer;
}

// The state the summaries print: program slots, combiner words, two vertex attributes, stage 0.
void SyntheticDrawState() {
  PgraphState& g = nv2a_Pgraph;
  // These two appear as "program=5/9" in the dump lines and state files.
  g.programStart = 5;
  g.programCursor = 9;
  g.primitiveMode = 5;
  g.combinerControl = 0x11;
  g.textureShaderProgram = 0x1;
  g.otherStageInput = 0x20;
  g.finalCombinerInputs[0] = 0x0C;
  g.finalCombinerInputs[1] = 0x1C00;
  // 0x1400 | 0x30 | 2 = 0x1432, the value expected in the slot 0 row of the summary.
  g.vertexArrays[0].format = (20u << 8) | (3u << 4) | 2u;  // three floats
  g.vertexArrays[0].offset = 0x2468F00;
  // 0x1400 | 0x40 | 4 = 0x1444. Its offset lies 12 bytes after attribute 0, just behind the three
  // floats, within the same 20-byte vertex.
  g.vertexArrays[3].format = (20u << 8) | (4u << 4) | 4u;  // packed colour
  g.vertexArrays[3].offset = 0x2468F0C;
  g.stages[0].enabled = 1;
  g.stages[0].offset = 0x1E34000;
  g.stages[0].format = 0x00221229;
  g.stages[0].imageRect = 0x00800040;
  g.stages[0].control0 = 0x40000000;
  g.stages[0].filter = 0x01012000;
  g.combinerColorInputs[0] = 0x08040000;
  g.combinerColorOutputs[0] = 0x00000C00;
  g.combinerAlphaInputs[0] = 0x18140000;
  g.combinerAlphaOutputs[0] = 0x00000C00;
  // A single marked value in an otherwise untouched row: the constants dump is checked for it at
  // byte 2 * 16 + 4 = 36.
  g.constants[2][1] = 2.0f;
  // Found again in the program dump at byte 3 * 16 + 4 = 52.
  g.program[3][1] = 0xDEADBEEF;
}

// The summary of SyntheticDrawState at draw 1 with program hash `vsh`.
std::string SyntheticSummary(uint32_t vsh) {
  // The text is compared byte for byte with the state file and with standard error, so spacing,
  // digit counts and row order are part of what is tested.
  char first[160];
  std::snprintf(first, sizeof first,
                "draw=1 vsh=%08X mode=5 combiner=00000011 stage_program=00000001 "
                "other_stage=00000020 final=0000000C/00001C00\n",
                vsh);
  std::string text = first;
  // The inline column is a running byte offset over the attributes in use: slot 0 starts at 0, its
  // three floats move slots 1 to 3 to 12, and the 4-byte colour in slot 3 moves slots 4 to 15 to
  // 16.
  const char* const attributes[16] = {"slot=0 format=00001432 offset=02468F00 inline=0",
                                      "slot=1 format=00000000 offset=00000000 inline=12",
                                      "slot=2 format=00000000 offset=00000000 inline=12",
                                      "slot=3 format=00001444 offset=02468F0C inline=12",
                                      "slot=4 format=00000000 offset=00000000 inline=16",
                                      "slot=5 format=00000000 offset=00000000 inline=16",
                                      "slot=6 format=00000000 offset=00000000 inline=16",
                                      "slot=7 format=00000000 offset=00000000 inline=16",
                                      "slot=8 format=00000000 offset=00000000 inline=16",
                                      "slot=9 format=00000000 offset=00000000 inline=16",
                                      "slot=10 format=00000000 offset=00000000 inline=16",
                                      "slot=11 format=00000000 offset=00000000 inline=16",
                                      "slot=12 format=00000000 offset=00000000 inline=16",
                                      "slot=13 format=00000000 offset=00000000 inline=16",
                                      "slot=14 format=00000000 offset=00000000 inline=16",
                                      "slot=15 format=00000000 offset=00000000 inline=16"};
  for (const char* line : attributes)
    text += std::string("[PGRAPH-CAPTURE-ARRAY-ATTR] ") + line + "\n";
  text +=
      "[PGRAPH-CAPTURE-ARRAY-TEX] stage=0 enabled=1 offset=01E34000 format=00221229 "
      "rect=00800040 control0=40000000 control1=00000000 address=00000000 filter=01012000\n";
  // Stages that were not set still get a row, with zeros; the same holds for combiners 1 to 7
  // below.
  for (int i = 1; i < 4; ++i) {
    text += "[PGRAPH-CAPTURE-ARRAY-TEX] stage=" + std::to_string(i) +
            " enabled=0 offset=00000000 format=00000000 rect=00000000 control0=00000000 "
            "control1=00000000 address=00000000 filter=00000000\n";
  }
  text += "combiner0 color=08040000/00000C00 alpha=18140000/00000C00\n";
  for (int i = 1; i < 8; ++i) {
    text += "combiner" + std::to_string(i) + " color=00000000/00000000 alpha=00000000/00000000\n";
  }
  return text;
}

// ---- the capture rows over a scripted run of array draws ----

// The vertex bytes ArrayDraw gives draw d: byte i is d * 16 + i (mod 256).
std::string DrawBytes(uint32_t draw, uint32_t size) {
  std::string bytes;
  // The cast keeps the low eight bits. Draw 1 with 120 bytes gives 16 to 135, while draw 2 would
  // start at 32, so the first byte of a dump already tells which draw it came from.
  for (uint32_t i = 0; i < size; ++i) bytes.push_back(static_cast<char>(draw * 16 + i));
  return bytes;
}

// Vertex bytes of draw d: byte i is d * 16 + i (mod 256).
uint8_t g_vertexBytes[16][256];

// Takes one array draw past both hooks with the draw's marker pushed between them. A picture taken
// before the draw therefore lands ahead of its marker, and one taken after it lands behind.
void ArrayDraw(uint32_t base, uint32_t first, uint32_t count, uint32_t stride, uint32_t hash) {
  PgraphState& g = nv2a_Pgraph;
  // Read once, since the counter moves on at the end. The script makes draws 0 to 14, so no two of
  // them share a buffer and row 15 stays free for the immediate draw.
  const uint32_t draw = g.counters.draws;
  for (uint32_t i = 0; i < 256; ++i)
    g_vertexBytes[draw % 16][i] = static_cast<uint8_t>(draw * 16 + i);
  g.programHash = hash;
  Nv2aDrawTrace t{};
  t.kind = Nv2aDrawKind::kArray;
  t.guestVertices = count;
  t.first = first;
  t.base = base;
  // Points at the data of the first vertex drawn. The dumps start at this address even when
  // `first` is 2, so DrawBytes(1, ...) needs no skip of two strides.
  t.guestData = g_vertexBytes[draw % 16];
  t.guestStride = stride;
  nv2a_CaptureRowsBefore(t);
  g_events.push_back("draw " + std::to_string(draw));
  nv2a_CaptureRowsAfter(t);
  // Raised after the second hook, so both hooks see the same draw number.
  ++g.counters.draws;
}

// The scripted run behind the row and series tests. Hash and stride together separate the draws: 0
// has a/24, 1 and 2 have b/20, 3 has b/16, and 4 to 14 have a/16. The two clears cut the run into
// four draws, ten draws and one draw.
KV_CHILD_CASE(Nv2aCaptureRows) {
  nv2a_SetCaptureSinks(&kSinks);
  // The parent sets KVTEST_UNREACHED to see that captures tied to gameplay stay quiet before it
  // starts.
  GameplayReachedFlag = std::getenv("KVTEST_UNREACHED") != nullptr ? 0 : 1;
  BindMainTarget();
  // Surface and register move together, so the bound target is consistent but no longer the main
  // colour buffer.
  if (std::getenv("KVTEST_OTHER_TARGET") != nullptr) {
    nv2a_Surfaces.color[0].offset = 0x1000000;
    nv2a_Pgraph.colorOffset = 0x1000000;
  }
  SyntheticDrawState();
  const uint32_t a = ProgramHash(1), b = ProgramHash(2);
  // An immediate draw that every filter would take: the rows are the array draws' only.
  Nv2aDrawTrace immediate{};
  // Copies start, count, base, stride and hash of draw 1, so just the draw kind sets it apart. It
  // gets no marker and does not raise the counter; a request made for it would show up ahead of
  // "draw 0".
  immediate.kind = Nv2aDrawKind::kImmediate;
  immediate.guestVertices = 6;
  immediate.first = 2;
  immediate.base = 0x2468F00;
  immediate.guestData = g_vertexBytes[15];
  immediate.guestStride = 20;
  nv2a_Pgraph.programHash = b;
  nv2a_CaptureRowsBefore(immediate);
  nv2a_CaptureRowsAfter(immediate);

  ArrayDraw(0x100000, 0, 4, 24, a);   // draw 0
  ArrayDraw(0x2468F00, 2, 6, 20, b);  // draw 1
  // A filter that matches draw 1 matches here too, which shows that the picture and the dump are
  // taken once.
  ArrayDraw(0x2468F00, 2, 6, 20, b);  // draw 2: the same draw again
  ArrayDraw(0x300000, 0, 3, 16, b);   // draw 3
  const char* firstClear = std::getenv("KVTEST_FIRST_CLEAR");
  // The parameter is read as hexadecimal. F0 names colour channels without the low two bits that
  // 0xF3 has, and this lets a test make the second clear the first one to clear depth.
  nv2a_NoteGameplayClear(firstClear != nullptr ? std::strtoul(firstClear, nullptr, 16) : 0xF3);
  g_events.push_back("clear");
  // These become arrays 0 to 9 of a series that the first clear arms.
  for (int i = 0; i < 10; ++i) ArrayDraw(0x400000, 0, 3, 16, a);  // draws 4-13
  // Ends a series armed by the first clear. For a series set to the second frame it is the start,
  // which leaves draw 14 as array 0.
  nv2a_NoteGameplayClear(0xF3);
  g_events.push_back("clear");
  ArrayDraw(0x400000, 0, 3, 16, a);  // draw 14
  PrintEvents();
  return 0;
}

// One setting of the switches with the output of Requests expected for it. An empty event list
// means that no picture may be taken.
struct RowCase {
  const char* name;
  std::vector<kvtest::EnvChange> env;
  std::vector<std::string> events;  // the sink requests beside the draw markers, in order
};

// The events without the plain draw markers, except the marker just before or after a request.
std::string Requests(const std::string& output) {
  std::vector<std::string> lines;
  size_t start = 0;
  // Takes lines that end in a newline; text after the last one is dropped.
  for (size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(output.substr(start, end - start));
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    const bool marker = lines[i].rfind("draw ", 0) == 0 || lines[i] == "clear";
    if (!marker) {
      out += lines[i] + "\n";
    } else {
      // A marker is kept when the line after or before it is a request. So "draw 2", "blit",
      // "back", "draw 3" becomes "[draw 2]", "blit", "back", "[draw 3]", and a marker with markers
      // on both sides disappears.
      const bool nextRequest =
          i + 1 < lines.size() && lines[i + 1].rfind("draw ", 0) != 0 && lines[i + 1] != "clear";
      const bool lastRequest =
          i > 0 && lines[i - 1].rfind("draw ", 0) != 0 && lines[i - 1] != "clear";
      if (nextRequest || lastRequest) out += "[" + lines[i] + "]\n";
    }
  }
  return out;
}

// Ends each event with a newline, as Requests does, and gives an empty text for an empty list.
std::string Joined(const std::vector<std::string>& events) {
  std::string out;
  for (const std::string& e : events) out += e + "\n";
  return out;
}

// In the expected lists the bracketed markers fix the side. A picture before draw 3 stands between
// "[draw 2]" and "[draw 3]", and one after draw 9 stands between "[draw 9]" and "[draw 10]".
TEST(Nv2aCaptureRows, FiltersChooseTheDrawAndTheSide) {
  kvtest::TempFolder folder;
  const std::string before = Path(folder, L"before.bmp");
  const std::string after = Path(folder, L"after.bmp");
  // The hash settings are left empty and filled in below from ProgramHash. Hash b with stride 16
  // fits draw 3 alone, while start 2, count 6 and base 2468F00 fit draws 1 and 2, of which the
  // first is pictured.
  const std::vector<RowCase> rows = {
      {"before, hash and stride",
       {{"KESTRION_CAPTURE_ARRAY_VSH_BEFORE_PATH", before},
        {"KESTRION_CAPTURE_ARRAY_VSH_BEFORE_HASH", ""},
        {"KESTRION_CAPTURE_ARRAY_STRIDE", "16"}},
       {"[draw 2]", "blit 1280x960", "back " + before, "[draw 3]"}},
      {"before, start count and base once",
       {{"KESTRION_CAPTURE_ARRAY_VSH_BEFORE_PATH", before},
        {"KESTRION_CAPTURE_ARRAY_START", "2"},
        {"KESTRION_CAPTURE_ARRAY_COUNT", "6"},
        {"KESTRION_CAPTURE_ARRAY_BASE", "2468F00"}},
       {"[draw 0]", "blit 1280x960", "back " + before, "[draw 1]"}},
      {"after, hash and draw",
       {{"KESTRION_CAPTURE_ARRAY_VSH_AFTER_PATH", after},
        {"KESTRION_CAPTURE_ARRAY_VSH_HASH", ""},
        {"KESTRION_CAPTURE_ARRAY_DRAW", "9"}},
       {"[draw 9]", "blit 1280x960", "back " + after, "[draw 10]"}},
      {"array target at its surface draw",
       {{"KESTRION_CAPTURE_ARRAY_TARGET", "339C000"},
        {"KESTRION_CAPTURE_ARRAY_SURFACE_DRAW", "5"},
        {"KESTRION_CAPTURE_ARRAY_GAMEPLAY", "1"}},
       {"[draw 7]", "blit 1280x960", "back (present)", "[draw 8]"}},
      {"array target elsewhere", {{"KESTRION_CAPTURE_ARRAY_TARGET", "0x1000000"}}, {}},
      {"array target before gameplay",
       {{"KESTRION_CAPTURE_ARRAY_TARGET", "339C000"},
        {"KESTRION_CAPTURE_ARRAY_GAMEPLAY", "1"},
        {"KVTEST_UNREACHED", "1"}},
       {}},
  };
  const uint32_t a = ProgramHash(1), b = ProgramHash(2);
  char hashes[2][16];
  std::snprintf(hashes[0], sizeof hashes[0], "%08X", b);
  // Lower-case digits here and upper-case in the line above, so both spellings of a hash are put
  // to the test.
  std::snprintf(hashes[1], sizeof hashes[1], "%08x", a);
  // A copy of the row, because the hashes are written into its environment and the table is const.
  for (RowCase row : rows) {
    for (kvtest::EnvChange& change : row.env) {
      if (change.first == "KESTRION_CAPTURE_ARRAY_VSH_BEFORE_HASH") change.second = hashes[0];
      if (change.first == "KESTRION_CAPTURE_ARRAY_VSH_HASH") change.second = hashes[1];
    }
    const kvtest::ChildResult child = kvtest::RunChild("Nv2aCaptureRows", row.env);
    ASSERT_EQ(child.exitCode, 0u) << row.name << Lines(child.standardError);
    EXPECT_EQ(Requests(Events(child)), Joined(row.events)) << row.name;
  }
}

// Several captures are switched on together and the filters meet in draw 3, the one draw of that
// number with stride 16. Each capture must then write its own line for that draw exactly once.
TEST(Nv2aCaptureRows, LinesOfThePictures) {
  kvtest::TempFolder folder;
  const std::string before = Path(folder, L"before.bmp");
  const std::string after = Path(folder, L"after.bmp");
  const kvtest::ChildResult child =
      kvtest::RunChild("Nv2aCaptureRows", {{"KESTRION_CAPTURE_ARRAY_VSH_BEFORE_PATH", before},
                                           {"KESTRION_CAPTURE_ARRAY_VSH_AFTER_PATH", after},
                                           {"KESTRION_CAPTURE_ARRAY_STRIDE", "16"},
                                           {"KESTRION_CAPTURE_ARRAY_TARGET", "0339C000"},
                                           {"KESTRION_CAPTURE_ARRAY_DRAW", "3"}});
  ASSERT_EQ(child.exitCode, 0u) << Lines(child.standardError);
  const std::string lines = Lines(child.standardError);
  char expected[3][160];
  std::snprintf(expected[0], sizeof expected[0],
                "[PGRAPH-CAPTURE-VSH-BEFORE] draw=3 target=0339C000 vsh=%08X start=0 count=3 "
                "1280x960\n",
                ProgramHash(2));
  // Ends after the count, so the rest of this line is left open.
  std::snprintf(expected[1], sizeof expected[1],
                "[PGRAPH-CAPTURE-VSH] draw=3 target=0339C000 vsh=%08X start=0 count=3 ",
                ProgramHash(2));
  std::snprintf(expected[2], sizeof expected[2],
                "[PGRAPH-CAPTURE] array draw=3 target=0339C000 1280x960\n");
  for (const char* line : expected) EXPECT_EQ(CountOf(lines, line), 1u) << line << lines;
}

// The base is given with a 0x prefix here and without one in the filter rows; both have to name
// the same address.
TEST(Nv2aCaptureRows, DumpArrayWritesTheMatchingDrawOnce) {
  kvtest::TempFolder folder;
  const std::string dump = Path(folder, L"array.bin");
  const kvtest::ChildResult child = kvtest::RunChild(
      "Nv2aCaptureRows",
      {{"KESTRION_DUMP_ARRAY_PATH", dump}, {"KESTRION_CAPTURE_ARRAY_BASE", "0x2468F00"}});
  ASSERT_EQ(child.exitCode, 0u) << Lines(child.standardError);
  // Six vertices of 20 bytes, starting with byte 16. Draw 2 has the same base, and its bytes would
  // start with 32 if it had overwritten the file.
  EXPECT_EQ(ReadAll(dump), DrawBytes(1, 6 * 20));
  const std::string lines = Lines(child.standardError);
  EXPECT_EQ(
      CountOf(lines, "[PGRAPH-DUMP-ARRAY] path=" + dump + " base=02468F00 stride=20 count=6\n"), 1u)
      << lines;
  EXPECT_EQ(CountOf(lines, "[PGRAPH-DUMP-ARRAY]"), 1u);
}

TEST(Nv2aCaptureRows, ProgramDumpFilesAndGoldenState) {
  kvtest::TempFolder folder;
  const std::string dump = Path(folder, L"vsh.bin");
  const kvtest::ChildResult child = kvtest::RunChild(
      "Nv2aCaptureRows",
      {{"KESTRION_CAPTURE_ARRAY_DUMP_PATH", dump}, {"KESTRION_CAPTURE_ARRAY_DRAW", "1"}});
  ASSERT_EQ(child.exitCode, 0u) << Lines(child.standardError);
  EXPECT_EQ(ReadAll(dump), DrawBytes(1, 6 * 20));
  const std::string constants = ReadAll(dump + ".constants.bin");
  // 192 rows of four floats.
  ASSERT_EQ(constants.size(), 3072u);
  float c21 = 0.0f;
  std::memcpy(&c21, constants.data() + 2 * 16 + 4, 4);
  EXPECT_EQ(c21, 2.0f);
  const std::string program = ReadAll(dump + ".program.bin");
  // 136 rows of four 32-bit words.
  ASSERT_EQ(program.size(), 2176u);
  uint32_t word = 0;
  std::memcpy(&word, program.data() + 3 * 16 + 4, 4);
  EXPECT_EQ(word, 0xDEADBEEFu);
  const std::string summary = SyntheticSummary(ProgramHash(2));
  EXPECT_EQ(ReadAll(dump + ".state.txt"), "stride=20 count=6 start=2 program=5/9\n" + summary);
  // The same summary on standard error after the dump line, once.
  const std::string lines = Lines(child.standardError);
  const std::string line =
      "[PGRAPH-CAPTURE-ARRAY-DUMP] path=" + dump + " stride=20 count=6 program=5/9\n";
  // Searched as one string, so the summary must follow the dump line with nothing in between.
  EXPECT_THAT(lines, HasSubstr(line + summary));
  EXPECT_EQ(CountOf(lines, "[PGRAPH-CAPTURE-ARRAY-DUMP]"), 1u);
}

// ---- the gameplay array series ----

TEST(Nv2aCaptureRows, SeriesNamingStrideLimitExactAndArming) {
  kvtest::TempFolder folder;
  const std::string prefix = Path(folder, L"series");
  // Builds the expected requests for the given array numbers: a blit and then a back-buffer save
  // for each, with the number padded to four digits, such as "-0003.bmp".
  auto pictures = [&](std::initializer_list<int> arrays) {
    std::vector<std::string> out;
    for (int n : arrays) {
      char name[16];
      std::snprintf(name, sizeof name, "-%04d.bmp", n);
      out.push_back("blit 1280x960");
      out.push_back("back " + prefix + name);
    }
    return out;
  };
  struct SeriesCase {
    const char* name;
    std::vector<kvtest::EnvChange> env;
    std::vector<std::string> events;
  };
  // With stride 3 and limit 3 the pictures are 0, 3 and 6, and array 9 is cut off by the limit. In
  // the second-frame and depth-clear rows the series starts at the second clear, so draw 14 is its
  // array 0. The last row shows that the all-targets switch does not bring in pictures of another
  // buffer.
  const std::vector<SeriesCase> rows = {
      {"after the first clear", {}, pictures({0, 1, 2, 3, 4, 5, 6, 7, 8, 9})},
      {"stride and limit",
       {{"KESTRION_CAPTURE_GAMEPLAY_ARRAY_SERIES_STRIDE", "3"},
        {"KESTRION_CAPTURE_GAMEPLAY_ARRAY_SERIES_LIMIT", "3"}},
       pictures({0, 3, 6})},
      {"exact", {{"KESTRION_CAPTURE_GAMEPLAY_ARRAY_SERIES_EXACT", "4"}}, pictures({4})},
      {"second frame", {{"KESTRION_CAPTURE_GAMEPLAY_ARRAY_SERIES_FRAME", "2"}}, pictures({0})},
      {"first depth clear",
       {{"KESTRION_CAPTURE_GAMEPLAY_DEPTH_CLEAR", "1"}, {"KVTEST_FIRST_CLEAR", "F0"}},
       pictures({0})},
      {"not on the main buffer",
       {{"KESTRION_CAPTURE_GAMEPLAY_ALL_TARGETS", "1"}, {"KVTEST_OTHER_TARGET", "1"}},
       {}},
  };
  for (const SeriesCase& row : rows) {
    std::vector<kvtest::EnvChange> env = row.env;
    // Added to each row, since the prefix is what turns the series on and also names its files.
    env.push_back({"KESTRION_CAPTURE_GAMEPLAY_ARRAY_SERIES_PREFIX", prefix});
    const kvtest::ChildResult child = kvtest::RunChild("Nv2aCaptureRows", env);
    ASSERT_EQ(child.exitCode, 0u) << row.name << Lines(child.standardError);
    std::string requests = Requests(Events(child));
    // Only the pictures: the markers around them are checked below.
    std::string pictureLines;
    for (size_t start = 0, end; (end = requests.find('\n', start)) != std::string::npos;
         start = end + 1) {
      const std::string line = requests.substr(start, end - start);
      // The bracketed markers are dropped, so this comparison covers which arrays are pictured and
      // in what order, but not their side.
      if (line[0] != '[') pictureLines += line + "\n";
    }
    EXPECT_EQ(pictureLines, Joined(row.events)) << row.name;
  }
  // The series line names the clear, the array number and the draw it came at.
  const kvtest::ChildResult child = kvtest::RunChild(
      "Nv2aCaptureRows", {{"KESTRION_CAPTURE_GAMEPLAY_ARRAY_SERIES_PREFIX", prefix}});
  const std::string lines = Lines(child.standardError);
  char expected[200];
  // The line counts draws from one: array 0 is the draw with marker 4 and is printed as draw=5.
  std::snprintf(expected, sizeof expected,
                "[PGRAPH-GAMEPLAY-ARRAY-SERIES] clear=1 array=0 draw=5 count=3 base=00400000 "
                "vsh=%08X tex=01E34000/00221229 path=%s-0000.bmp\n",
                ProgramHash(1), prefix.c_str());
  EXPECT_THAT(lines, HasSubstr(expected));
  // Here the number is the count of draws made before the clear, 4 and then 14. The first clear
  // switches the array series on and the second one switches it off.
  EXPECT_THAT(lines, HasSubstr("[PGRAPH-GAMEPLAY-SERIES-CLEAR] index=1 draw=4 param=000000F3 "
                               "array_active=1 draw_active=0\n"));
  EXPECT_THAT(lines, HasSubstr("[PGRAPH-GAMEPLAY-SERIES-CLEAR] index=2 draw=14 param=000000F3 "
                               "array_active=0 draw_active=0\n"));
}

TEST(Nv2aCaptureRows, SeriesDumpsEachPicturedDraw) {
  kvtest::TempFolder folder;
  const std::string dump = Path(folder, L"sd");
  const kvtest::ChildResult child = kvtest::RunChild(
      "Nv2aCaptureRows", {{"KESTRION_CAPTURE_GAMEPLAY_ARRAY_SERIES_PREFIX", Path(folder, L"s")},
                          {"KESTRION_CAPTURE_GAMEPLAY_ARRAY_SERIES_LIMIT", "2"},
                          {"KESTRION_CAPTURE_GAMEPLAY_ARRAY_SERIES_DUMP_PATH", dump}});
  ASSERT_EQ(child.exitCode, 0u) << Lines(child.standardError);
  for (int array : {0, 1}) {
    const std::string base = dump + "-000" + std::to_string(array) + ".bin";
    // The series starts after four draws, so array 0 is draw 4 with bytes from 64, and array 1 is
    // draw 5 with bytes from 80.
    const uint32_t draw = 4 + array;
    EXPECT_EQ(ReadAll(base), DrawBytes(draw, 3 * 16)) << array;
    EXPECT_EQ(ReadAll(base + ".constants.bin").size(), 3072u);
    EXPECT_EQ(ReadAll(base + ".program.bin").size(), 2176u);
    // rfind from position 0 finds the text at the very start or not at all, so this checks the
    // first line of the file.
    EXPECT_EQ(ReadAll(base + ".state.txt").rfind("stride=16 count=3 start=0 program=5/9\n", 0), 0u);
  }
  // The limit of two pictures also ends the dumps.
  EXPECT_FALSE(Exists(dump + "-0002.bin"));
}

// ---- the clear-prefix capture around a real clear ----

// A translator over synthetic GPU memory clearing the main colour buffer on the recording
// device (with real host textures); `clears` clears with the given parameter.
KV_CHILD_CASE(Nv2aClearCapture) {
  kvtest::GpuMemory gpu;
  kvfixture::RecordingDevice device;
  kvtest::RawD3D11 d3d11;
  // Exit code 100 sets a failed setup apart from a failed capture.
  if (!gpu.Ready() || d3d11.device == nullptr) return 100;
  device.SetD3D11(d3d11.device, d3d11.context);
  g_device = &device;
  kvdiag::ClearScene();
  nv2a_SetCaptureSinks(&kSinks);
  GameplayReachedFlag = std::getenv("KVTEST_UNREACHED") != nullptr ? 0 : 1;
  // Forgets the calls made while the scene was set up, so the count in the events starts at zero
  // with the first clear below.
  device.ClearCalls();
  for (int i = 0; i < 3; ++i) nv2a_KelvinClear(0xF3);
  // Order matters: the events stop looking at the device, the translator shuts down while the
  // device still has its D3D11 pointers, and then those are taken away. `d3d11` is declared last
  // and so destroyed before `device`, which must not keep pointers into it.
  g_device = nullptr;
  nv2a_TranslatorShutdown();
  device.SetD3D11(nullptr, nullptr);
  PrintEvents();
  return 0;
}

// The clear count tells the phases apart. Before the first clear it is 0, after the second it is
// 2, and before the third it is again 2. The picture number counts clears from one and has two
// digits.
TEST(Nv2aClearCapture, PhaseChoosesBeforeOrAfterTheClear) {
  kvtest::TempFolder folder;
  const std::string prefix = Path(folder, L"clear");
  struct ClearCase {
    const char* name;
    std::vector<kvtest::EnvChange> env;
    std::string events;
  };
  const std::vector<ClearCase> rows = {
      // The first counted clear by default, before the device clears.
      {"before", {}, "blit 640x480\nback " + prefix + "-01-before.bmp clears=0\n"},
      {"after, the second",
       {{"KESTRION_CAPTURE_GAMEPLAY_CLEAR_PHASE", "after"},
        {"KESTRION_CAPTURE_GAMEPLAY_CLEAR_EXACT", "2"}},
       "blit 640x480\nback " + prefix + "-02-after.bmp clears=2\n"},
      {"another phase name is before",
       {{"KESTRION_CAPTURE_GAMEPLAY_CLEAR_PHASE", "late"},
        {"KESTRION_CAPTURE_GAMEPLAY_CLEAR_EXACT", "3"}},
       "blit 640x480\nback " + prefix + "-03-before.bmp clears=2\n"},
      {"before gameplay", {{"KVTEST_UNREACHED", "1"}}, ""},
      {"another target",
       {{"KVTEST_OTHER_TARGET", "1"}, {"KESTRION_CAPTURE_GAMEPLAY_ALL_TARGETS", "1"}},
       ""},
  };
  for (const ClearCase& row : rows) {
    std::vector<kvtest::EnvChange> env = row.env;
    env.push_back({"KESTRION_CAPTURE_GAMEPLAY_CLEAR_PREFIX", prefix});
    const kvtest::ChildResult child = kvtest::RunChild("Nv2aClearCapture", env);
    ASSERT_TRUE(child.started);
    ASSERT_EQ(child.exitCode, 0u) << row.name << Lines(child.standardError);
    EXPECT_EQ(Events(child), row.events) << row.name;
  }
  // With no exact number set, the after phase also takes the first clear. No draw has been made in
  // this child, hence draw=0.
  const kvtest::ChildResult child =
      kvtest::RunChild("Nv2aClearCapture", {{"KESTRION_CAPTURE_GAMEPLAY_CLEAR_PREFIX", prefix},
                                            {"KESTRION_CAPTURE_GAMEPLAY_CLEAR_PHASE", "after"}});
  const std::string lines = Lines(child.standardError);
  EXPECT_THAT(lines, HasSubstr("[PGRAPH-GAMEPLAY-CLEAR-CAPTURE] index=1 phase=after draw=0 "
                               "param=000000F3 path=" +
                               prefix + "-01-after.bmp\n"));
  // All three clears are logged even though one alone is pictured.
  EXPECT_EQ(CountOf(lines, "[PGRAPH-GAMEPLAY-SERIES-CLEAR]"), 3u);
  EXPECT_EQ(CountOf(lines, "[PGRAPH-GAMEPLAY-CLEAR-CAPTURE]"), 1u);
}

// ---- the gameplay capture's dump files, combiner text and traces ----

// The combiner text the capture should write in at most `limit` bytes.
std::string CombinerText(size_t limit) {
  std::vector<char> text(limit);
  // A length of zero or less gives an empty text, so the buffer is not read when nothing was
  // written.
  const int length = nv2a_CombinerHlslText(text.data(), text.size());
  return length > 0 ? std::string(text.data(), static_cast<size_t>(length)) : std::string();
}

// The counter goes up between the two calls, so the capture sees the number of the draw itself and
// the finish sees the next one. This differs from ArrayDraw, which raises it after both hooks.
void GameplayDraw(const char* kind, uint32_t count, uint32_t base, const void* data,
                  uint32_t stride) {
  nv2a_CaptureGameplayDraw(kind, count, base, data, stride, true);
  ++nv2a_Pgraph.counters.draws;
  nv2a_FinishGameplayDraw(kind);
}

// One child for four scenes, chosen by KVTEST_SCENE. They share the target, the synthetic state,
// the numbered constants and the vertex bytes, and differ in the programs, draws and clears they
// run.
KV_CHILD_CASE(Nv2aGameplayDetails) {
  nv2a_SetCaptureSinks(&kSinks);
  GameplayReachedFlag = 1;
  HqInteriorFlag = std::getenv("KVTEST_OUTSIDE") != nullptr ? 0 : 1;
  BindMainTarget();
  // Moves the register alone; the bound surface keeps the main buffer's offset.
  if (std::getenv("KVTEST_OTHER_TARGET") != nullptr) nv2a_Pgraph.colorOffset = 0x1000000;
  SyntheticDrawState();
  PgraphState& g = nv2a_Pgraph;
  g.initialized = 1;  // the 3D class takes the depth enables below
  // Shows up in the state file as factor0=FF336699/00000000, and the next value as
  // final_factor=00000000/80808080.
  g.combinerFactor0[0] = 0xFF336699;
  g.finalCombinerConstants[1] = 0x80808080;
  for (uint32_t c = 0; c < 32; ++c) {
    // Numbers the components in a row, so an expected value names its constant: c4 is 17 to 20 and
    // c23 is 93 to 96. This replaces the 2.0 that SyntheticDrawState put into c2.
    for (uint32_t k = 0; k < 4; ++k) g.constants[c][k] = static_cast<float>(c * 4 + k + 1);
  }
  static uint8_t vertices[16 * 44];
  // Byte i is i * 3 modulo 256. Vertex 1 at stride 24 starts with 48, 4B, 4E, 51 in hexadecimal,
  // which reads as the little-endian word 514E4B48.
  for (uint32_t i = 0; i < sizeof vertices; ++i) vertices[i] = static_cast<uint8_t>(i * 3);
  // Must be set by each test that runs this case, since a string cannot be built from a null
  // pointer.
  const std::string scene = std::getenv("KVTEST_SCENE");
  if (scene == "dump" || scene == "shader") {
    // Ten depth enables at draws 100-109 through the 3D class.
    for (uint32_t w = 0; w < 10; ++w) {
      // Ten enables with different draws and values, two more than the eight the state file lists,
      // so the two oldest have to drop out.
      g.counters.draws = 100 + w;
      nv2a_KelvinMethod(0, 0x30C, 0x10 + w);
    }
    // The draws of the scene are numbered from zero again.
    g.counters.draws = 0;
  }
  if (scene == "dump") {
    for (int clear = 0; clear < 5; ++clear) nv2a_CountGameplayClear();
    // The history covers three vertices. It belongs to the first draw, which has three, and not to
    // the second, which has four.
    g.historyCount = 3;
    for (uint32_t v = 0; v < 3; ++v) {
      for (uint32_t slot = 0; slot < 16; ++slot) {
        for (uint32_t k = 0; k < 4; ++k)
          g.attributeHistory[v][slot][k] = v * 100.0f + slot + k / 4.0f;
      }
    }
    std::memcpy(g.inlineBuffer, vertices, 4 * 44);
    GameplayDraw("immediate", 3, 0, g.inlineBuffer, 44);  // index 0: its own history
    GameplayDraw("immediate", 4, 0, g.inlineBuffer, 44);  // index 1: the history is not its own
    GameplayDraw("array", 3, 0x100000, vertices, 24);     // index 2
  } else if (scene == "shader") {
    g.programHash = 0xABCD0001;
    // Eight draws give indexes 0 to 7, and the test reads the state file of the last.
    for (int i = 0; i < 8; ++i) GameplayDraw("array", 3, 0x100000, vertices, 24);
    // Printed ahead of the event mark, so the parent can cut the text out between "hlsl=" and the
    // mark.
    std::printf("hlsl=%s", CombinerText(64 * 1024).c_str());
  } else if (scene == "hq") {
    nv2a_GameplayPrograms.skinnedCharacter = ProgramHash(7);
    g.programHash = ProgramHash(1);
    // Two draws more than the 768 lines the lighting trace may write; the 100 skinned draws below
    // likewise go past their cap of 96.
    for (int i = 0; i < 770; ++i) GameplayDraw("array", 3, 0x100000, vertices, 24);
    g.programHash = ProgramHash(7);
    for (int i = 0; i < 100; ++i) GameplayDraw("array", 10, 0x180000, vertices, 24);
    std::printf("hlsl=%s", CombinerText(16 * 1024).c_str());
  } else if (scene == "vehicle") {
    nv2a_GameplayPrograms.vehicleBody = ProgramHash(8);
    nv2a_GameplayPrograms.vehicleWheel = ProgramHash(9);
    for (int clear = 0; clear < 5; ++clear) nv2a_CountGameplayClear();
    // The texture offset that the vehicle-part lines print as tex=0286F580.
    g.stages[0].offset = 0x286F580;
    g.stages[0].format = 0;
    g.programHash = ProgramHash(9);
    GameplayDraw("array", 297, 0x2468F00, vertices, 24);  // draw 0: front wheel
    g.programHash = ProgramHash(1);
    // Filler that puts more than 32 draws between the front wheel and the body, so the front wheel
    // drops out of the body's part list.
    for (int i = 1; i <= 40; ++i) GameplayDraw("array", 3, 0x100000, vertices, 24);
    g.programHash = ProgramHash(9);
    GameplayDraw("array", 303, 0x26D2E80, vertices, 24);  // draw 41: rear wheel
    GameplayDraw("array", 100, 0x2000000, vertices, 24);  // draw 42: another wheel model
    g.programHash = ProgramHash(8);
    GameplayDraw("array", 341, 0x248A380, vertices, 24);  // draw 43: the body
    // Draws 44 to 113, six more than the 64 samples that are logged.
    for (int i = 0; i < 70; ++i) GameplayDraw("array", 191, 0x2300000, vertices, 24);
    // The last base still counted as a body part, 0x248BFFF. The next draw is one byte higher and
    // must give no index line.
    GameplayDraw("array", 12, 0x246F000 + 0x1CFFF, vertices, 24);
    GameplayDraw("array", 12, 0x246F000 + 0x1D000, vertices, 24);
  }
  PrintEvents();
  return 0;
}

// Runs the same three draws once for each dump index. Index 0 is the immediate draw that fits the
// stored history and gets an attribute file; index 1 has another vertex count and index 2 is an
// array draw, so neither gets one.
TEST(Nv2aGameplayDetails, AttributeRowsAndDepthHistoryOfTheDump) {
  kvtest::TempFolder folder;
  for (const char* index : {"0", "1", "2"}) {
    const std::string dump = Path(folder, L"d") + index + ".bin";
    const kvtest::ChildResult child = kvtest::RunChild(
        "Nv2aGameplayDetails", {{"KESTRION_CAPTURE_GAMEPLAY_DRAW_PREFIX", Path(folder, L"gp")},
                                {"KESTRION_CAPTURE_GAMEPLAY_DRAW_STRIDE", "1"},
                                {"KESTRION_CAPTURE_GAMEPLAY_DRAW_DUMP_PATH", dump},
                                {"KESTRION_CAPTURE_GAMEPLAY_DRAW_DUMP_INDEX", index},
                                {"KVTEST_SCENE", "dump"}});
    ASSERT_EQ(child.exitCode, 0u) << index << Lines(child.standardError);
    ASSERT_TRUE(Exists(dump + ".state.txt")) << index;
    const std::string rows = ReadAll(dump + ".attributes.bin");
    if (std::string(index) != "0") {
      EXPECT_FALSE(Exists(dump + ".attributes.bin")) << index;
      continue;
    }
    // 256 bytes a vertex: 16 slots of four floats.
    ASSERT_EQ(rows.size(), 3u * 256u);
    float value = 0.0f;
    std::memcpy(&value, rows.data() + 2 * 256 + 5 * 16 + 3 * 4, 4);  // vertex 2, slot 5, w
    EXPECT_EQ(value, 205.75f);
    EXPECT_EQ(ReadAll(dump).size(), 3u * 44u);
    // The last eight depth enables, oldest first, between the polygon-offset and texture lines.
    std::string history;
    for (uint32_t i = 0; i < 8; ++i) {
      char line[64];
      // Starts at draw 102 with value 12 in hexadecimal, the third of the ten enables, and ends at
      // draw 109 with 19.
      std::snprintf(line, sizeof line, "depth_history%u draw=%u value=%08X\n", i, 102 + i,
                    0x12 + i);
      history += line;
    }
    const std::string state = ReadAll(dump + ".state.txt");
    EXPECT_THAT(state, HasSubstr("surface_format=00000000\n" + history + "tex0 enabled=1 "));
    // Outside the canvas and shader modes the state file carries no combiner text.
    EXPECT_THAT(state, Not(HasSubstr("final_factor=")));
  }
}

TEST(Nv2aGameplayDetails, ShaderModeStateCarriesTheCombinerText) {
  kvtest::TempFolder folder;
  const std::string prefix = Path(folder, L"sh");
  const kvtest::ChildResult child =
      kvtest::RunChild("Nv2aGameplayDetails", {{"KESTRION_CAPTURE_GAMEPLAY_DRAW_PREFIX", prefix},
                                               {"KESTRION_CAPTURE_SHADER_HASH", "ABCD0001"},
                                               {"KVTEST_SCENE", "shader"}});
  ASSERT_EQ(child.exitCode, 0u) << Lines(child.standardError);
  const std::string out = Lines(child.standardOutput);
  const size_t at = out.find("hlsl=");
  ASSERT_NE(at, std::string::npos);
  // 5 is the length of "hlsl=". The text runs up to the event mark, not to a line end, as it has
  // many lines.
  const std::string hlsl = out.substr(at + 5, out.find(kEventsMark) - at - 5);
  ASSERT_THAT(hlsl, HasSubstr("PS_IN"));
  const std::string state = ReadAll(prefix + "-0007.bin.state.txt");
  EXPECT_THAT(state, HasSubstr("final_factor=00000000/80808080\nfactor0=FF336699/00000000\n"));
  // The history must start on a new line, so a newline is expected after the shader text unless it
  // already ends in one.
  const std::string tail = hlsl.back() == '\n' ? "" : "\n";
  EXPECT_THAT(state, HasSubstr("factor7=00000000/00000000\n" + hlsl + tail +
                               "depth_history0 draw=102 value=00000012\n"));
}

TEST(Nv2aGameplayDetails, HqLightingAndSkinnedTracesWithTheirCaps) {
  kvtest::TempFolder folder;
  const std::string hlslPath = Path(folder, L"hq.hlsl");
  const kvtest::ChildResult child =
      kvtest::RunChild("Nv2aGameplayDetails", {{"KESTRION_TRACE_HQ_LIGHTING", "1"},
                                               {"KESTRION_DUMP_HQ_COMBINER_PATH", hlslPath},
                                               {"KVTEST_SCENE", "hq"}});
  ASSERT_EQ(child.exitCode, 0u) << Lines(child.standardError);
  const std::string lines = Lines(child.standardError);
  EXPECT_EQ(CountOf(lines, "[PGRAPH-HQ-LIGHTING]"), 768u);
  EXPECT_THAT(lines, HasSubstr("[PGRAPH-HQ-LIGHTING] n=0 draw=1 "));
  // The four vectors are constants c0 to c3 under the numbering of the child.
  EXPECT_THAT(lines, HasSubstr(" material=1.0000,2.0000,3.0000,4.0000 light_dir=5.0000,6.0000,"
                               "7.0000,8.0000 ambient=9.0000,10.0000,11.0000,12.0000 "
                               "diffuse=13.0000,14.0000,15.0000,16.0000\n"));
  EXPECT_EQ(CountOf(lines, "[PGRAPH-HQ-SKINNED]"), 96u);
  // 770 draws came before and the trace counts from one, hence 771. The colour is c7, as 7 * 4 + 1
  // = 29.
  EXPECT_THAT(lines, HasSubstr("[PGRAPH-HQ-SKINNED] n=0 draw=771 base=00180000 count=10 "
                               "light0_color=29.0000,30.0000,31.0000,32.0000 "));
  EXPECT_THAT(lines, HasSubstr(" attrs=00001432,00000000,00000000,00001444,00000000\n"));
  // The first skinned draw lists 8 of its 10 vertices (words 0-4), c0-c47 and the combiner.
  EXPECT_EQ(CountOf(lines, "  [PGRAPH-HQ-VERTEX]"), 8u);
  EXPECT_THAT(lines, HasSubstr("  [PGRAPH-HQ-VERTEX] v1 words=514E4B48,5D5A5754,69666360,"
                               "75726F6C,817E7B78\n"));
  EXPECT_EQ(CountOf(lines, "  [PGRAPH-HQ-CONSTANT]"), 48u);
  EXPECT_EQ(CountOf(lines, "  [PGRAPH-HQ-COMBINER]"), 6u);
  EXPECT_THAT(lines, HasSubstr("  [PGRAPH-HQ-COMBINER] wrote=" + hlslPath + "\n"));
  const std::string out = Lines(child.standardOutput);
  const size_t at = out.find("hlsl=");
  ASSERT_NE(at, std::string::npos);
  const std::string hlsl = out.substr(at + 5, out.find(kEventsMark) - at - 5);
  ASSERT_FALSE(hlsl.empty());
  // The dumped file must be the same text that the child generated itself from the same state.
  EXPECT_EQ(ReadAll(hlslPath), hlsl);
  // Outside the HQ nothing of it.
  const kvtest::ChildResult outside = kvtest::RunChild(
      "Nv2aGameplayDetails",
      {{"KESTRION_TRACE_HQ_LIGHTING", "1"}, {"KVTEST_OUTSIDE", "1"}, {"KVTEST_SCENE", "hq"}});
  EXPECT_THAT(Lines(outside.standardError), Not(HasSubstr("[PGRAPH-HQ-")));
}

TEST(Nv2aGameplayDetails, VehicleBodyWheelsAndTransformSamples) {
  kvtest::TempFolder folder;
  const std::vector<kvtest::EnvChange> env = {{"KESTRION_TRACE_HUMVEE_WHEEL_XFORMS", "1"},
                                              {"KESTRION_TRACE_HUMVEE_XFORMS", "1"},
                                              {"KESTRION_TRACE_GAMEPLAY_DRAWS", "1"},
                                              {"KVTEST_SCENE", "vehicle"}};
  const kvtest::ChildResult child = kvtest::RunChild("Nv2aGameplayDetails", env);
  ASSERT_EQ(child.exitCode, 0u) << Lines(child.standardError);
  const std::string lines = Lines(child.standardError);
  // Constants c4 to c6 and c23 to c25, shared by the wheel, part and sample lines.
  const std::string transform =
      " c4=17.0000,18.0000,19.0000,20.0000 c5=21.0000,22.0000,23.0000,24.0000 "
      "c6=25.0000,26.0000,27.0000,28.0000 c23=93.0000,94.0000,95.0000,96.0000 "
      "c24=97.0000,98.0000,99.0000,100.0000 c25=101.0000,102.0000,103.0000,104.0000\n";
  EXPECT_THAT(lines,
              HasSubstr("[PGRAPH-HUMVEE-WHEEL-XFORM] draw=1 base=02468F00 count=297" + transform));
  EXPECT_THAT(lines, HasSubstr("[PGRAPH-HUMVEE-WHEEL-XFORM] draw=42 base=026D2E80 count=303"));
  // The third wheel draw, base 0x2000000 with 100 vertices, is missing here although it uses the
  // wheel program; the part lines below do include it.
  EXPECT_EQ(CountOf(lines, "[PGRAPH-HUMVEE-WHEEL-XFORM]"), 2u);
  // The position is the fourth component of c4, c5 and c6. The clear number is 5 because the scene
  // counted five clears.
  EXPECT_THAT(lines, HasSubstr("[PGRAPH-VEHICLE-BODY] n=0 draw=44 clear=5 "
                               "position=20.0000,24.0000,28.0000\n"));
  // Only the wheels drawn within the 32 draws before the body.
  EXPECT_THAT(lines, HasSubstr("[PGRAPH-VEHICLE-PART] draw=42 clear=5 base=026D2E80 count=303 "
                               "tex=0286F580" +
                               transform));
  EXPECT_THAT(lines, HasSubstr("[PGRAPH-VEHICLE-PART] draw=43 clear=5 base=02000000 count=100 "));
  // The body is draw 43 in the child's count. The wheels at 41 and 42 are near enough, while the
  // one at 0 lies 43 draws back.
  EXPECT_EQ(CountOf(lines, "[PGRAPH-VEHICLE-PART]"), 2u);
  EXPECT_EQ(CountOf(lines, "[PGRAPH-HUMVEE-XFORM] sample="), 64u);
  EXPECT_THAT(lines, HasSubstr("[PGRAPH-HUMVEE-XFORM] sample=0 draw=45 base=02300000 count=191" +
                               transform));
  // The gameplay draw trace adds the index line for body parts up to 0x1CFFF above their base
  // (the body itself among them).
  EXPECT_EQ(CountOf(lines, "[PGRAPH-HUMVEE-XFORM] index="), 2u);
  EXPECT_THAT(lines, HasSubstr("[PGRAPH-HUMVEE-XFORM] index=43 draw=44 base=0248A380 count=341 "));
  EXPECT_THAT(lines, HasSubstr("[PGRAPH-HUMVEE-XFORM] index=114 draw=115 base=0248BFFF count=12 "
                               "c4=17.0000,18.0000,19.0000,20.0000 c5=21.0000,22.0000,23.0000,"
                               "24.0000 c6=25.0000,26.0000,27.0000,28.0000\n"));
  // Off the main colour buffer the vehicle traces stay silent.
  std::vector<kvtest::EnvChange> other = env;
  other.push_back({"KVTEST_OTHER_TARGET", "1"});
  const kvtest::ChildResult elsewhere = kvtest::RunChild("Nv2aGameplayDetails", other);
  EXPECT_THAT(Lines(elsewhere.standardError), Not(HasSubstr("[PGRAPH-VEHICLE-")));
  EXPECT_THAT(Lines(elsewhere.standardError), Not(HasSubstr("[PGRAPH-HUMVEE-")));
}

}  // namespace

// The movie decoder's diagnostics: function counts, and the dumps written into a temporary folder
// from a synthetic decoder of 2 x 2 macroblocks. Their switch answers and counters live for the
// process, so every case runs in a child.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/hooks/hooks_internal.h"
#include "tests/bench/testbench.h"
#include "tests/fixtures/guest_memory.h"
#include "tests/hooks/hook_test_support.h"
#include "tests/hooks/neighbour_doubles.h"

namespace {

// Drives the movie decoder's dump and count hooks inside child processes, then checks from the
// parent what they left on disk and on standard error. A child case lays out guest memory where
// the hooks need it and makes a fixed series of hook calls. The parent chooses the environment
// variables, so one series of calls can serve several tests with different skips and limits.
// Expected bytes come from the patterns written by LayDecoder, and expected file numbers from the
// order of the calls, so changing either means changing the assertions too.
constexpr uint32_t kDecoder = 0x500000;
// The buffers start far enough apart not to overlap: the largest filled here is the surface with
// 32 x 128 = 4096 bytes, well under the 0x10000 between neighbours. A byte in a dump therefore
// points to one source.
constexpr uint32_t kY = 0x600000, kU = 0x610000, kV = 0x620000;
constexpr uint32_t kSurface = 0x530000, kSurfaceData = 0x630000;
constexpr uint32_t kReader = 0x540000, kStream = 0x640000, kBlock = 0x650000;
constexpr uint32_t kP1 = 0x660000, kP2 = 0x660010;

// Gives each buffer its own byte pattern so that a dump shows which buffer, and which offset in
// it, a byte came from. Sizes follow from 2 x 2 macroblocks: 32 x 32 = 1024 bytes of Y, and 16 x
// 16 = 256 bytes each for U and V.
void LayDecoder(const kvtest::GuestMemory& memory) {
  memory.WriteU32(kDecoder + 220, 2);
  memory.WriteU32(kDecoder + 224, 2);
  memory.WriteU32(kDecoder + 236, kY);
  memory.WriteU32(kDecoder + 240, kU);
  memory.WriteU32(kDecoder + 244, kV);
  for (uint32_t i = 0; i < 1024; ++i) *memory.At(kY + i) = static_cast<uint8_t>(i);
  for (uint32_t i = 0; i < 256; ++i) *memory.At(kU + i) = static_cast<uint8_t>(0x80 + i);
  for (uint32_t i = 0; i < 256; ++i) *memory.At(kV + i) = static_cast<uint8_t>(0x40 + i);
  memory.WriteU32(kSurface + 4, kSurfaceData);
  // Fills each 128-byte row with its row number. A dump that ignored the pitch and read rows 64
  // bytes apart would find row 5 at byte 320 and yield 320 / 128 = 2 instead of 5.
  for (uint32_t i = 0; i < 32 * 128; ++i)
    *memory.At(kSurfaceData + i) = static_cast<uint8_t>(i / 128);
  memory.WriteU32(kReader, 0xAAAA0000);
  memory.WriteU32(kReader + 4, 17);
  memory.WriteU32(kReader + 8, kStream);
  for (uint32_t i = 0; i < 1024; ++i) *memory.At(kStream + i) = static_cast<uint8_t>(i * 3);
  for (uint32_t i = 0; i < 128; ++i) *memory.At(kBlock + i) = static_cast<uint8_t>(0xF0 ^ i);
  memory.WriteU32(kP1, 0x1111);
  memory.WriteU32(kP2, 0x2222);
}

// The order of the calls sets the file numbers the parent looks for, so a call added or removed
// here shifts them.
KV_CHILD_CASE(HookXmvDumps) {
  kvtest::GuestMemory memory;
  LayDecoder(memory);
  for (int i = 0; i < 3; ++i) hook_XmvPlaneDump(kDecoder);
  hook_XmvSurfaceDump(kDecoder, kSurface, 128);
  // A row needs 32 pixels x 2 bytes = 64, so 63 is the largest pitch that is too small.
  hook_XmvSurfaceDump(kDecoder, kSurface, 63);            // pitch below two bytes a pixel: nothing
  hook_RetailXmvCoeffDump(1, 0, 0, 0, 0, 0, 0, 0, 0x77);  // an after-call alone: nothing
  // Forty pairs are more than any run here keeps: 3 skipped and 32 written make 35. A missing
  // number 32 thus proves the limit and not a shortage of calls.
  for (int i = 0; i < 40; ++i) {
    hook_RetailXmvCoeffDump(0, kReader, 5, 6, 7, kBlock, kP1, kP2, 0);
    // Moves the reader between entry and exit, so the after file can show whether the hook read
    // guest memory again or repeated what it saw at entry.
    memory.WriteU32(kReader + 4, 18);
    hook_RetailXmvCoeffDump(1, 0, 0, 0, 0, 0, 0, 0, 0x99);
    // Back to 17 before the next entry; with a skip of 3 the file under test comes from the fourth
    // pass, whose header must hold 17.
    memory.WriteU32(kReader + 4, 17);
  }
  hook_RetailXmvTransformDump(0, 0x2598FC, kBlock, kStream, 3);
  hook_RetailXmvTransformDump(1, 0x2598FC, kBlock, kStream, 3);
  hook_RetailXmvTransformDump(0, 0x259900, kBlock, kStream, 3);  // not one of the two routines
  hook_RetailXmvTransformDump(1, 0x259900, kBlock, kStream, 3);
  hook_RetailXmvIdctDump(0, kBlock, 0x3FFFF90, 1);  // coeff past its limit: nothing, number used
  hook_RetailXmvIdctDump(1, 0, 0, 0);
  hook_RetailXmvIdctDump(0, kBlock, kStream, 0x55);
  hook_RetailXmvIdctDump(1, 0, 0, 0);
  hook_RetailXmvMcDump(0, kY, 32, kStream, 16, 1, 1, kBlock);
  hook_RetailXmvMcDump(1, 0, 0, 0, 0, 0, 0, 0);
  return 0;
}

// The dump files of the folder, by name.
std::vector<std::string> Files(const kvtest::TempFolder& folder) {
  std::vector<std::string> names;
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(folder.Join(L"*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return names;
  // The first entry already arrived with FindFirstFileW, so it is handled before asking for the
  // next.
  do {
    const std::string name = kvtest::Utf8(found.cFileName);
    if (name != "." && name != "..") names.push_back(name);
  } while (FindNextFileW(search, &found));
  FindClose(search);
  std::sort(names.begin(), names.end());
  return names;
}

// Copies the four bytes, since a string's data need not be aligned for a uint32_t. There is no
// bounds check: at + 4 must not exceed the size.
uint32_t Word(const std::string& bytes, size_t at) {
  uint32_t value = 0;
  std::memcpy(&value, bytes.data() + at, 4);
  return value;
}

// Runs the child once on construction and keeps the folder for as long as the object lives, so a
// test can read the files after the child has ended.
struct DumpRun {
  kvtest::TempFolder folder;
  kvtest::ChildResult child;
  explicit DumpRun(std::vector<kvtest::EnvChange> env) {
    // One prefix letter a dump: p planes, s surface, c coefficients, i IDCT, m motion, t transform.
    const std::pair<const char*, const char*> prefixes[] = {
        {"KESTRION_DUMP_XMV_PLANES_PREFIX", "p"}, {"KESTRION_DUMP_XMV_SURFACE_PREFIX", "s"},
        {"KESTRION_DUMP_XMV_COEFF_PREFIX", "c"},  {"KESTRION_DUMP_XMV_IDCT_PREFIX", "i"},
        {"KESTRION_DUMP_XMV_MC_PREFIX", "m"},     {"KESTRION_DUMP_XMV_TRANSFORM_PREFIX", "t"}};
    for (const auto& [name, letter] : prefixes) {
      // The hook appends its own number and extension to the prefix, so letter p becomes
      // p-0001-32x32.yuv in the folder.
      env.push_back({name, kvtest::Utf8(folder.Path()) + "\\" + letter});
    }
    // The name must match the KV_CHILD_CASE above. The caller's skips and counts travel in the
    // same list as the prefixes.
    child = kvtest::RunChild("HookXmvDumps", env);
  }
  size_t CountStarting(const std::string& start) const {
    size_t n = 0;
    // rfind with position 0 can match only at the start of the name; the comparison adds 1 or 0.
    for (const std::string& name : Files(folder)) n += name.rfind(start, 0) == 0;
    return n;
  }
};

TEST(XmvDumps, PlanesSurfaceAndBlockDumpsHoldTheGuestBytes) {
  // Three plane calls less a skip of 2 leave one file, numbered 0001 and not 0003: skipped calls
  // use no number.
  DumpRun run({{"KESTRION_DUMP_XMV_PLANES_SKIP", "2"}, {"KESTRION_DUMP_XMV_COEFF_SKIP", "3"}});
  ASSERT_EQ(run.child.exitCode, 0u) << run.child.standardError;
  const std::string err = kvtest::PlainText(run.child.standardError);
  // The plane dump's first file comes at the third call.
  const std::string planes = run.folder.ReadFile(L"p-0001-32x32.yuv").value_or("");
  ASSERT_EQ(planes.size(), 1024u + 256 + 256);
  // The planes follow each other as Y, U, V. Byte 1023 is the last of Y, 1023 mod 256 = 0xFF; 1024
  // is the first of U and 1280 the first of V.
  EXPECT_EQ(static_cast<uint8_t>(planes[1023]), 0xFF);
  EXPECT_EQ(static_cast<uint8_t>(planes[1024]), 0x80);
  EXPECT_EQ(static_cast<uint8_t>(planes[1280]), 0x40);
  EXPECT_NE(err.find("[RETAIL-XMV-PLANES] dump=1 path="), std::string::npos) << err;
  const std::string surface = run.folder.ReadFile(L"s-0001-32x32.yuy2").value_or("");
  ASSERT_EQ(surface.size(), 32u * 64);
  EXPECT_EQ(surface[64 * 5], 5);  // row 5 read at data + 5 x pitch
  EXPECT_EQ(run.CountStarting("p-0002-"), 0u);
  // SKIP 3: the fourth before-call writes dump 00; COUNT defaults to 32 pairs.
  const std::string before = run.folder.ReadFile(L"c-00-before.bin").value_or("");
  ASSERT_EQ(before.size(), 48u + 1024 + 128);
  // Twelve words make the 48 bytes ahead of the stream and block bytes. Word 6, at byte 24, is
  // zero at entry and holds the call's result in the after file.
  const uint32_t header[12] = {0x434D5658, 5,          6,  7,       0x1111,  0x2222,
                               0,          0xAAAA0000, 17, kStream, kStream, 1024};
  for (uint32_t i = 0; i < 12; ++i) EXPECT_EQ(Word(before, 4 * i), header[i]) << i;
  EXPECT_EQ(static_cast<uint8_t>(before[48 + 1]), 3);
  EXPECT_EQ(static_cast<uint8_t>(before[48 + 1024 + 1]), 0xF1);
  const std::string after = run.folder.ReadFile(L"c-00-after.bin").value_or("");
  // The after-call passes zero for every address, so a file of equal size shows that the hook kept
  // the addresses from the entry.
  ASSERT_EQ(after.size(), before.size());
  EXPECT_EQ(Word(after, 24), 0x99u);
  EXPECT_EQ(Word(after, 32), 18u);  // the reader's words as read at the after-call
  EXPECT_EQ(run.CountStarting("c-31-"), 2u);
  EXPECT_EQ(run.CountStarting("c-32-"), 0u);
  // The transform dump of a known routine; the other routine and the refused IDCT call write
  // nothing, but the refused call used number 00.
  const std::string transform = run.folder.ReadFile(L"t-002598FC-00-before.bin").value_or("");
  ASSERT_EQ(transform.size(), 8u + 256);
  EXPECT_EQ(Word(transform, 0), 0x2598FCu);
  EXPECT_EQ(Word(transform, 4), 3u);
  EXPECT_EQ(run.CountStarting("t-00259900-"), 0u);
  const std::string idct = run.folder.ReadFile(L"i-01-before.bin").value_or("");
  EXPECT_EQ(Word(idct, 0), 0x55u);
  EXPECT_NE(
      err.find("[RETAIL-XMV-IDCT] call=1 stage=0 output=00650000 coeff=00640000 mask=00000055"),
      std::string::npos);
  // Stage 1 is the exit, which was called with zeros; the addresses and strides printed are those
  // of the entry.
  EXPECT_NE(err.find("[RETAIL-XMV-MC] call=0 stage=1 src=00600000/32 dst=00640000/16 half=1,1 "
                     "residual=00650000"),
            std::string::npos);
}

TEST(XmvDumps, CoefficientCountsOutsideTheirRangeKeepThirtyTwo) {
  // Zero, a number too large and a word that is no number all fall back to the default, which
  // shows as 31 being the last file number.
  for (const char* count : {"0", "5000", "abc"}) {
    SCOPED_TRACE(count);
    DumpRun run(std::vector<kvtest::EnvChange>{{"KESTRION_DUMP_XMV_COEFF_COUNT", count}});
    ASSERT_EQ(run.child.exitCode, 0u) << run.child.standardError;
    EXPECT_EQ(run.CountStarting("c-31-before"), 1u);
    EXPECT_EQ(run.CountStarting("c-32-"), 0u);
  }
  // The hexadecimal form is accepted: 0x2 keeps pairs 00 and 01.
  DumpRun two(std::vector<kvtest::EnvChange>{{"KESTRION_DUMP_XMV_COEFF_COUNT", "0x2"}});
  EXPECT_EQ(two.CountStarting("c-01-before"), 1u);
  EXPECT_EQ(two.CountStarting("c-02-"), 0u);
}

KV_CHILD_CASE(HookXmvLongPrefix) {
  kvtest::GuestMemory memory;
  LayDecoder(memory);
  hook_XmvPlaneDump(kDecoder);
  hook_XmvPlaneDump(kDecoder);
  return 0;
}

TEST(XmvDumps, ANameThatDoesNotFitIsSkippedWithOneLine) {
  kvtest::TempFolder folder;
  // Too long whatever the folder is called: the separator, 1030 letters and the 15 characters of
  // -0001-32x32.yuv already make 1046, above the 1039 allowed.
  const std::string prefix = kvtest::Utf8(folder.Path()) + "\\" + std::string(1030, 'p');
  const kvtest::ChildResult child =
      kvtest::RunChild("HookXmvLongPrefix", {{"KESTRION_DUMP_XMV_PLANES_PREFIX", prefix}});
  ASSERT_EQ(child.exitCode, 0u) << child.standardError;
  const std::vector<std::string> lines = kvtest::Lines(kvtest::PlainText(child.standardError));
  // Two plane calls give two lines, so the notice is repeated for each skipped dump.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("[XMV-DUMP] file name longer than 1039 bytes, dump skipped: ", 0), 0u);
  EXPECT_TRUE(Files(folder).empty());
}

// Twelve reports in all, more than the eight that get printed; new calls are counted only before
// the first two.
KV_CHILD_CASE(HookXmvFunctionCounts) {
  for (int i = 0; i < 3; ++i) hook_XmvFunctionCount(0x255620);
  hook_XmvFunctionCount(0x25DD60);
  hook_RetailXmvFunctionCounts();
  hook_XmvFunctionCount(0x25DD60);
  hook_RetailXmvFunctionCounts();
  for (int i = 0; i < 10; ++i) hook_RetailXmvFunctionCounts();
  return 0;
}

TEST(XmvFunctionCount, CountsPrintedAsTheirGrowthForEightFrames) {
  const kvtest::ChildResult child =
      kvtest::RunChild("HookXmvFunctionCounts", {{"KESTRION_TRACE_XMV_FUNCTIONS", ""}});
  ASSERT_EQ(child.exitCode, 0u) << child.standardError;
  const std::vector<std::string> lines = kvtest::Lines(kvtest::PlainText(child.standardError));
  // Frame 1 takes three lines, frame 2 takes two and frames 3 to 8 one each: 3 + 2 + 6 = 11.
  // Frames 9 to 12 print nothing.
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines[0], "[RETAIL-XMV-FUNCTIONS] frame=1");
  // The two slots in slot order: 0x255620 -> 0x1E3, 0x25DD60 -> 0x1E5.
  EXPECT_EQ(lines[1], "  xmv=00255620 calls=3");
  EXPECT_EQ(lines[2], "  xmv=0025DD60 calls=1");
  EXPECT_EQ(lines[3], "[RETAIL-XMV-FUNCTIONS] frame=2");
  // The total is 2 by now, but only the one call since frame 1 is shown, and 0x255620, which did
  // not grow, has no line.
  EXPECT_EQ(lines[4], "  xmv=0025DD60 calls=1");
  EXPECT_EQ(lines[10], "[RETAIL-XMV-FUNCTIONS] frame=8");
  const kvtest::ChildResult off = kvtest::RunChild("HookXmvFunctionCounts");
  EXPECT_EQ(kvtest::PlainText(off.standardError), "");
}

KV_CHILD_CASE(HookXmvFrameDecode) {
  kvtest::GuestMemory memory;
  // A marker at the lowest guest address the dump covers; it must turn up right behind the 16-byte
  // header.
  memory.WriteU32(0x10000, 0xF00D);
  // The second pass repeats the whole sequence to show that a later frame adds no further pair.
  for (int i = 0; i < 2; ++i) {
    hook_RetailXmvFrameDecodeDump(1, 0);  // an exit without its entry: nothing
    hook_RetailXmvFrameDecodeDump(0, kDecoder);
    hook_RetailXmvFrameDecodeDump(1, 0);
  }
  return 0;
}

TEST(XmvDumps, FrameDecodeWritesOnePairAtItsFrame) {
  kvtest::TempFolder folder;
  const std::string prefix = kvtest::Utf8(folder.Join(L"f"));
  const kvtest::ChildResult unset =
      kvtest::RunChild("HookXmvFrameDecode", {{"KESTRION_DUMP_XMV_FRAME_DECODE_PREFIX", prefix}});
  ASSERT_EQ(unset.exitCode, 0u) << unset.standardError;
  // Checked before the second run, which shares the folder, so the files found afterwards can only
  // be its own.
  EXPECT_TRUE(Files(folder).empty());  // frame 30 never comes without the movie trace
  const kvtest::ChildResult zero =
      kvtest::RunChild("HookXmvFrameDecode", {{"KESTRION_DUMP_XMV_FRAME_DECODE_PREFIX", prefix},
                                              {"KESTRION_DUMP_XMV_FRAME_DECODE_FRAME", "0"},
                                              {"KESTRION_TRACE_XMV_FRAME_DECODE_TIMING", ""}});
  ASSERT_EQ(zero.exitCode, 0u) << zero.standardError;
  // The first f is the prefix, and -f0 is the hook's frame number. Sorting puts after ahead of
  // before.
  EXPECT_EQ(Files(folder), (std::vector<std::string>{"f-f0-after.bin", "f-f0-before.bin"}));
  const std::string before = folder.ReadFile(L"f-f0-before.bin").value_or("");
  // The body runs from guest address 0x10000 to 0x4000000, which is 0x3FF0000 bytes, so each file
  // of the pair takes about 64 MB of disk.
  ASSERT_EQ(before.size(), 16u + 0x3FF0000);
  EXPECT_EQ(Word(before, 0), 0x2582FFu);
  EXPECT_EQ(Word(before, 4), 0u);
  EXPECT_EQ(Word(before, 8), 1u);
  EXPECT_EQ(Word(before, 12), kDecoder);
  EXPECT_EQ(Word(before, 16), 0xF00Du);
  const std::vector<std::string> lines = kvtest::Lines(kvtest::PlainText(zero.standardError));
  ASSERT_EQ(lines.size(), 2u) << zero.standardError;
  EXPECT_EQ(lines[1].rfind("[RETAIL-XMV-FRAME-DECODE] frame=0 stage=1 decoder=00500000 path=", 0),
            0u);
}

}  // namespace

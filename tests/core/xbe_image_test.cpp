// The image loader on edge images built by the XBE builder: short images, too many sections,
// sections and TLS directories whose ranges would wrap in 32 bits, BSS fill, thunk keys, and the
// warning for sections that overlap the fixed regions of the layout.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/core/core.h"
#include "runtime/core/memory_internal.h"
#include "tests/core/memory_test_support.h"
#include "tests/fixtures/xbe_builder.h"

namespace {

using kvtest::LayoutScope;
using kvtest::XbeBuilder;
using kvtest::XbeSection;

// Builds a section whose raw bytes all hold `fill`. The virtual size is independent of the raw
// size, so a test can declare a range far larger than the data it supplies.
XbeSection Filled(const char* name, uint32_t address, uint32_t virtualSize, uint32_t rawSize,
                  uint8_t fill) {
  return {name, address, virtualSize, std::vector<uint8_t>(rawSize, fill)};
}

TEST(XbeImage, ShortImageLoadsOnlyHeaders) {
  std::vector<uint8_t> image(0x100);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i + 1);
  // The loader prints while the layout is being built, so capture starts before the scope object
  // exists. It ends before the first ASSERT, because an early return with capture still open would
  // make the next CaptureStdout abort the run.
  testing::internal::CaptureStdout();
  LayoutScope layout(image);
  const std::string output = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(layout.Ok()) << xbox_GetMemoryLayoutError();
  EXPECT_EQ(std::memcmp(layout.At(0x10000), image.data(), 0x100), 0);
  // The byte right after the 256 copied ones stays zero, so the copy stops at the image's real
  // length.
  EXPECT_EQ(*layout.At(0x10100), 0);
  EXPECT_NE(output.find("  XBE header: 256 bytes at "), std::string::npos);
  EXPECT_EQ(output.find("XBE sections"), std::string::npos);
  EXPECT_EQ(output.find("Kernel thunks"), std::string::npos);
  EXPECT_TRUE(kvtest::ThunkRegistrations().empty());
  EXPECT_EQ(layout.U32(0x4), 4u | 0x700000u);  // no TLS directory: size 4
}

// Section i carries the marker i + 1, so the byte found at an address names the section that
// reached it. Section 63 arrives with 64, while section 64 would have brought 65 but leaves zero.
// The printed total is the capped 64, not the 70 in the header.
TEST(XbeImage, AtMostSixtyFourSectionsLoad) {
  XbeBuilder builder;
  for (uint32_t i = 0; i < 70; ++i) {
    builder.AddSection(
        Filled("s", 0x100000 + i * 0x1000, 0x100, 0x10, static_cast<uint8_t>(i + 1)));
  }
  testing::internal::CaptureStdout();
  LayoutScope layout(builder.Build());
  const std::string output = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(layout.Ok()) << xbox_GetMemoryLayoutError();
  EXPECT_EQ(*layout.At(0x100000 + 63 * 0x1000), 64);
  EXPECT_EQ(*layout.At(0x100000 + 64 * 0x1000), 0);
  EXPECT_NE(output.find("  Loaded 64/64 sections"), std::string::npos) << output;
}

// Each row is one section header; `loaded` says whether its marker byte must arrive.
struct SectionCase {
  const char* what;
  uint32_t address;
  uint32_t virtualSize;
  // These three raw fields matter to the raw-data test, which writes them into the header. The
  // range test uses the address, the virtual size and `loaded`.
  bool overrideRaw;
  uint32_t rawOffset;
  uint32_t rawSize;
  bool loaded;
};

// Guest RAM ends at 0x4000000, and 0x3FFF000 + 0x2000 passes it by 0x1000. In the wrapping row,
// 0x200000 + 0xFFFFF000 is 0x1FF000 in 32 bits, which would look like a valid end, so the sum must
// be judged at full width.
TEST(XbeImage, SectionRangesAreCheckedWithoutWrapping) {
  const SectionCase cases[] = {
      {"ends above 64 MiB", 0x3FFF000, 0x2000, false, 0, 0x10, false},
      {"ordinary section", 0x200000, 0x2000, false, 0, 0x10, true},
      {"virtual size wraps 32 bits", 0x200000, 0xFFFFF000, false, 0, 0x10, false},
      {"below 0x10000", 0xF000, 0x100, false, 0, 0x10, false},
  };
  for (const SectionCase& c : cases) {
    SCOPED_TRACE(c.what);
    XbeBuilder builder;
    builder.AddSection(Filled("edge", c.address, c.virtualSize, 0x10, 0xEE));
    builder.AddSection(Filled("after", 0x300000, 0x100, 0x10, 0xAF));  // later sections still load
    testing::internal::CaptureStdout();
    LayoutScope layout(builder.Build());
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(layout.Ok()) << xbox_GetMemoryLayoutError();
    // Only marker bytes inside guest RAM at or above 0x10000 are read, so the 0xF000 row relies on
    // the checks below. The 64-bit sum keeps the test's own bound from wrapping.
    if (c.address >= 0x10000 && uint64_t{c.address} + 0x10 <= 0x4000000) {
      EXPECT_EQ(*layout.At(c.address), c.loaded ? 0xEE : 0x00);
    }
    EXPECT_EQ(*layout.At(0x300000), 0xAF);
    EXPECT_EQ(*layout.At(0x8C0000), 0);  // nothing was zeroed or written past the sections
  }
}

// A bad raw range doesn't reject the section, it only suppresses the copy. In the second row
// 0xFFFFFF00 + 0x200 wraps to 0x100, an offset inside the image, so a 32-bit end check would let
// it through.
TEST(XbeImage, RawDataOutsideTheImageIsNotCopied) {
  const SectionCase cases[] = {
      {"raw offset past the end", 0x200000, 0x1000, true, 0x7FFFFF00, 0x100, false},
      {"raw offset + size wraps", 0x200000, 0x1000, true, 0xFFFFFF00, 0x200, false},
  };
  for (const SectionCase& c : cases) {
    SCOPED_TRACE(c.what);
    XbeBuilder builder;
    XbeSection section = Filled("raw", c.address, c.virtualSize, 0x10, 0xEE);
    // The builder still gets 16 real bytes of 0xEE, but the header points elsewhere. A zero at the
    // section's address therefore shows that the header's range was refused.
    section.overrideRaw = true;
    section.rawOffset = c.rawOffset;
    section.rawSize = c.rawSize;
    builder.AddSection(section);
    testing::internal::CaptureStdout();
    LayoutScope layout(builder.Build());
    const std::string output = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(layout.Ok());
    EXPECT_EQ(*layout.At(c.address), 0);  // zero-filled, counted, nothing copied
    EXPECT_NE(output.find("  Loaded 1/1 sections"), std::string::npos) << output;
  }
}

TEST(XbeImage, BssIsZeroFilledAndNamed) {
  XbeBuilder builder;
  builder.AddSection(Filled(".first", 0x200000, 0x200, 0x200, 0xFF));
  // Lying over bytes already set to 0xFF makes the zero fill visible, since untouched memory could
  // read as zero anyway. It must come after .first, and it clears 0x200080 to 0x20017F, leaving
  // the bytes on both sides at 0xFF.
  builder.AddSection({".bss", 0x200080, 0x100, {}});  // no raw data, over the first's bytes
  XbeSection unnamed = Filled("x", 0x300000, 0x100, 0x10, 1);
  builder.AddSection(unnamed);
  std::vector<uint8_t> image = builder.Build();
  // Point the third section's name below the base address.
  const uint32_t badName = 0x8000;
  // Section headers start at 0x178 in the built image, take 56 bytes each and keep the name
  // address at offset 20, so the third one's field is at 0x1FC. An address below 0x10000 can't be
  // resolved to a name, and the log prints "?" instead.
  std::memcpy(image.data() + 0x178 + 2 * 56 + 20, &badName, 4);
  testing::internal::CaptureStdout();
  LayoutScope layout(image);
  const std::string output = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(layout.Ok());
  EXPECT_EQ(*layout.At(0x20007F), 0xFF);
  for (uint32_t i = 0x80; i < 0x180; ++i) ASSERT_EQ(*layout.At(0x200000 + i), 0) << i;
  EXPECT_EQ(*layout.At(0x200180), 0xFF);
  EXPECT_NE(output.find("  [ 1] .bss         VA=0x00200080 vsize=256      raw="), std::string::npos)
      << output;
  EXPECT_NE(output.find("rsize=0        (BSS)\n"), std::string::npos) << output;
  EXPECT_NE(output.find("  [ 2] ?            VA=0x00300000"), std::string::npos) << output;
}

// TLS directories: the size rule, and a template copy that never runs past the TLS block.
struct TlsCase {
  const char* what;
  uint32_t templateBytes;  // raw end - raw start
  uint32_t zeroFill;
  // The accepted rows fit template plus zero fill, rounded up to 16, plus 4: 16 + 8 is 24, rounds
  // to 32 and gives 36. A size that can't be accepted falls back to 4, with no template copied.
  uint32_t expectedSize;
  uint32_t copiedBytes;
};

TEST(XbeImage, TlsSizeAndBoundedTemplateCopy) {
  const TlsCase cases[] = {
      {"small template", 16, 0, 20, 16},
      {"template and zero fill", 16, 8, 36, 16},
      {"rounded size reaches 0x10000", 16, 0xFFF0, 4, 0},
      {"zero fill wraps 32 bits", 16, 0xFFFFFFF8, 4, 0},
      {"template larger than the block may hold", 0x20000, 0, 4, 0},
  };
  for (const TlsCase& c : cases) {
    SCOPED_TRACE(c.what);
    XbeBuilder builder;
    XbeSection data = Filled(".data", 0x200000, 0x40000, 0x400, 0x00);
    // The template starts at 0x200100. Its bytes run from 0xC0 to 0xFF and are never zero, so
    // copied bytes can't be confused with cleared ones.
    for (uint32_t i = 0; i < 0x100; ++i)
      data.raw[0x100 + i] = static_cast<uint8_t>(0xC0 + (i & 0x3F));
    builder.AddSection(data);
    builder.AddSection(Filled(".tpl", 0x240000, 0x20000, 0x10, 0xD7));  // a big template source
    // The oversized template needs a source that is wholly inside a loaded section. That way its
    // refusal comes from the size of the TLS block and not from an unreadable source.
    const uint32_t start = c.templateBytes > 0x100 ? 0x240000 : 0x200100;
    builder.SetTls({0x200000, start, start + c.templateBytes, 0x200040, c.zeroFill});
    testing::internal::CaptureStdout();
    LayoutScope layout(builder.Build());
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(layout.Ok()) << xbox_GetMemoryLayoutError();
    // 0x700000 has its low bits clear, so the OR acts as an addition: size 20 gives 0x700014, the
    // end of the block.
    EXPECT_EQ(layout.U32(0x4), c.expectedSize | 0x700000u);
    // The index is the negated size in words. For size 20 it is -5, and five words back from
    // 0x700014 is 0x700000, the start of the block.
    EXPECT_EQ(layout.U32(0x200040),
              static_cast<uint32_t>(-static_cast<int32_t>(c.expectedSize / 4)));
    // Checking 64 bytes from the block's second word also covers the space after a 16-byte
    // template, where a copy that ran too long would leave non-zero bytes.
    for (uint32_t i = 0; i < 0x40; ++i) {
      const uint8_t expected = i < c.copiedBytes ? static_cast<uint8_t>(0xC0 + (i & 0x3F)) : 0;
      ASSERT_EQ(*layout.At(0x700004 + i), expected) << i;
    }
    // This pointer to the block must be set in every row, including those that fall back to size
    // 4.
    EXPECT_EQ(layout.U32(0x760028), 0x700000u);
  }
}

// The three addresses fail differently: 0xFFFF is just below the image base, 0x3FFFFF0 is in RAM
// but leaves only 16 bytes for a longer directory, and the end of 0xFFFFFFF0 wraps past zero. The
// index address is aimed at .data, so obeying the directory would overwrite the 0x33 checked
// below.
TEST(XbeImage, TlsDirectoryOutsideGuestRamIsIgnored) {
  for (uint32_t directory : {0xFFFFu, 0x3FFFFF0u, 0xFFFFFFF0u}) {
    SCOPED_TRACE(directory);
    XbeBuilder builder;
    builder.AddSection(Filled(".data", 0x200000, 0x100, 0x100, 0x33));
    builder.SetTls({directory, 0x200000, 0x200080, 0x200000, 0});
    testing::internal::CaptureStdout();
    LayoutScope layout(builder.Build());
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(layout.Ok());
    EXPECT_EQ(layout.U32(0x4), 4u | 0x700000u);
    EXPECT_EQ(*layout.At(0x200000), 0x33);  // the index word was not written
  }
}

struct ThunkCase {
  const char* what;
  uint32_t key;
  uint32_t entries;  // non-zero entries written before the terminating zero
  uint32_t expectedCount;
};

// The loader has to find the right key itself, as the image doesn't say which one was used.
// Counting stops at the zero word or at 378 entries, whichever comes first, so 400 entries
// register as 378.
TEST(XbeImage, ThunkTableDecodingAndCount) {
  const ThunkCase cases[] = {
      {"retail key", kvtest::kXbeRetailThunkKey, 5, 5},
      {"debug key", kvtest::kXbeDebugThunkKey, 7, 7},
      {"no entries", kvtest::kXbeRetailThunkKey, 0, 0},
      {"more than 378 entries", kvtest::kXbeRetailThunkKey, 400, 378},
  };
  for (const ThunkCase& c : cases) {
    SCOPED_TRACE(c.what);
    XbeBuilder builder;
    const size_t data = builder.AddSection(Filled(".data", 0x200000, 0x1000, 0x10, 0));
    for (uint32_t i = 0; i < c.entries; ++i)
      builder.PokeSectionU32(data, i * 4, 0x80000000u | (i + 1));
    builder.PokeSectionU32(data, c.entries * 4, 0);
    builder.SetThunkTable(0x200000, c.key);
    testing::internal::CaptureStdout();
    LayoutScope layout(builder.Build());
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(layout.Ok());
    // Rows run one after another in the same process, so the list must hold this layout's
    // registration alone.
    ASSERT_EQ(kvtest::ThunkRegistrations().size(), 1u);
    EXPECT_EQ(kvtest::ThunkRegistrations()[0].address, 0x200000u);
    EXPECT_EQ(kvtest::ThunkRegistrations()[0].count, c.expectedCount);
  }
}

// When neither key gives a usable address, nothing is registered but the layout still succeeds.
// The warning shows the address decoded with the debug key, next to the raw field.
TEST(XbeImage, ThunkAddressOutOfRangeWarns) {
  XbeBuilder builder;
  builder.AddSection(Filled(".data", 0x200000, 0x1000, 0x10, 0));
  const uint32_t raw = 0x12345678;  // decodes outside guest RAM with either key
  builder.SetRawThunkField(raw);
  testing::internal::CaptureStdout();
  LayoutScope layout(builder.Build());
  const std::string output = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(layout.Ok());
  EXPECT_TRUE(kvtest::ThunkRegistrations().empty());
  char expected[96];
  std::snprintf(expected, sizeof(expected),
                "  WARNING: kernel thunk VA 0x%08X out of range (raw=0x%08X)\n",
                raw ^ kvtest::kXbeDebugThunkKey, raw);
  EXPECT_NE(output.find(expected), std::string::npos) << output;
}

struct OverlapCase {
  // Must match the loader's wording, because it is searched for right after "overlaps the ".
  const char* region;
  uint32_t address;
  uint32_t size;
};

// An overlap is reported without failing the load. The first row starts below the TLS block and
// reaches only 4 bytes into it, since 0x6FF000 + 0x1004 is 0x700004, so testing the start address
// alone would miss it.
TEST(XbeImage, SectionsOverlappingFixedRegionsAreReported) {
  const OverlapCase cases[] = {
      {"TLS block", 0x6FF000, 0x1004},       {"thread block", 0x75F000, 0x1100},
      {"kernel data block", 0x87E400, 0x10}, {"guest stack", 0x8BFF00, 0x10},
      {"guest heap", 0x1000000, 0x1000},
  };
  for (const OverlapCase& c : cases) {
    SCOPED_TRACE(c.region);
    XbeBuilder builder;
    builder.AddSection(Filled(".text", 0x11000, 0x100, 0x100, 0x90));
    builder.AddSection(Filled(".late", c.address, c.size, 0x10, 0x77));
    const std::vector<uint8_t> image = builder.Build();
    testing::internal::CaptureStdout();
    // Init is called directly here, so each successful layout must be shut down by hand before the
    // next row maps its own. The checks are EXPECTs so that a failure can't return before that
    // shutdown.
    const bool ok = xbox_MemoryLayoutInit(image.data(), image.size());
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(ok) << xbox_GetMemoryLayoutError();
    if (ok) xbox_MemoryLayoutShutdown();
    EXPECT_NE(output.find(std::string("  WARNING: XBE section 1 (.late) at ")), std::string::npos)
        << output;
    EXPECT_NE(output.find(std::string("overlaps the ") + c.region), std::string::npos) << output;
  }
  // A sound image maps without a warning.
  testing::internal::CaptureStdout();
  {
    // The inner scope destroys the layout before the capture is read, so the search covers the
    // output of both setup and teardown.
    LayoutScope layout(kvtest::StandardXbe());
    EXPECT_TRUE(layout.Ok()) << xbox_GetMemoryLayoutError();
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout().find("overlaps the"), std::string::npos);
}

}  // namespace

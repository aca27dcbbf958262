// The guest memory layout for real: the mapping and its window, the standard fixture image in
// guest memory, mirrors, the KSEG0 alias (directly and through the exception handler), the
// special pages, the extended bank, the base choice of both branches and the shutdown.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "runtime/core/core.h"
#include "runtime/core/memory_internal.h"
#include "tests/core/memory_test_support.h"
#include "tests/fixtures/xbe_builder.h"

namespace {

using kvtest::HostState;
using kvtest::LayoutScope;

// Each check reads guest memory through At() or U32(), which add a guest address to the host base,
// so the numbers below are plain guest addresses.
TEST(MemoryLayout, StandardImageLandsInGuestMemory) {
  const std::vector<uint8_t> image = kvtest::StandardXbe();
  LayoutScope layout(image);
  // Everything after this goes through the mapped window, so a failed set-up has to end the test
  // here and show the layout's own error text.
  ASSERT_TRUE(layout.Ok()) << xbox_GetMemoryLayoutError();
  ASSERT_NE(xbox_GetMemoryBase(), nullptr);
  EXPECT_EQ(guest_Context.memoryBase, xbox_GetMemoryBase());
  EXPECT_EQ(xbox_GetMemoryOffset(), reinterpret_cast<uintptr_t>(xbox_GetMemoryBase()));
  EXPECT_NE(xbox_GetMemoryMapping(), nullptr);
  EXPECT_EQ(guest_Context.esp, 0x8BFFF0u);

  // Headers verbatim, sections with their raw bytes, zero beyond the raw data.
  uint32_t declaredHeader;
  // The header length comes from the image's own field at 0x108, so the comparison covers exactly
  // the bytes the image declares as headers.
  std::memcpy(&declaredHeader, image.data() + 0x108, 4);
  EXPECT_EQ(std::memcmp(layout.At(0x10000), image.data(), declaredHeader), 0);
  // The expected byte is cut to 8 bits, so the pattern repeats every 256 bytes: i = 0x10 and i =
  // 0x110 both give 0x80. ASSERT stops at the first wrong byte instead of reporting up to 2048 of
  // them.
  for (uint32_t i = 0; i < 0x800; ++i) {
    ASSERT_EQ(*layout.At(kvtest::kStdText + i), static_cast<uint8_t>(0x90 ^ i)) << i;
  }
  EXPECT_EQ(*layout.At(kvtest::kStdData), 0x5A);
  EXPECT_EQ(*layout.At(kvtest::kStdData + kvtest::kStdDataRawBytes - 1), 0x5A);
  // The section is larger in memory than in the image; the bytes from the end of the raw data to
  // the virtual size must read as zero.
  for (uint32_t i = kvtest::kStdDataRawBytes; i < kvtest::kStdDataVirtualBytes; ++i) {
    ASSERT_EQ(*layout.At(kvtest::kStdData + i), 0) << i;
  }

  // Control block, TLS block, thread block and the TLS index.
  const uint32_t tlsSize =
      ((kvtest::kStdTlsZeroFill + kvtest::kStdTlsTemplateBytes + 15) & ~15u) + 4;
  EXPECT_EQ(layout.U32(0x0), 0xFFFFFFFFu);
  // tlsSize is zero fill plus template rounded up to 16, plus 4; a sum of 20 would give 32 + 4 =
  // 36. The OR equals an addition only while tlsSize stays below 0x100000.
  EXPECT_EQ(layout.U32(0x4), tlsSize | 0x700000u);
  EXPECT_EQ(layout.U32(0x8), 0x880000u);
  // These words form a chain: 0x28 holds 0x760000, offset 0x28 in that block holds 0x700000, and
  // the word there points just past itself to 0x700004, where the template bytes start.
  EXPECT_EQ(layout.U32(0x28), 0x760000u);
  EXPECT_EQ(layout.U32(0x700000), 0x700004u);
  for (uint32_t i = 0; i < kvtest::kStdTlsTemplateBytes; ++i) {
    // The right side is not cut to a byte, so this pattern works only for a template of at most
    // 0x60 bytes.
    EXPECT_EQ(*layout.At(0x700004 + i), 0xA0 + i);
  }
  EXPECT_EQ(layout.U32(0x760028), 0x700000u);
  // The index is the negated block size in 4-byte words; a tlsSize of 36 would give -9, stored as
  // 0xFFFFFFF7. tlsSize is a multiple of 4, so the division loses nothing.
  EXPECT_EQ(layout.U32(kvtest::kStdTlsIndex),
            static_cast<uint32_t>(-static_cast<int32_t>(tlsSize / 4)));

  // The thunk table went to the kernel bridge.
  ASSERT_EQ(kvtest::ThunkRegistrations().size(), 1u);
  // The registration list is static and outlives a test. It holds exactly one entry here because
  // the LayoutScope constructor clears it before adding its own.
  EXPECT_EQ(kvtest::ThunkRegistrations()[0].address, kvtest::kStdThunkTable);
  EXPECT_EQ(kvtest::ThunkRegistrations()[0].count, kvtest::kStdThunkCount);

  // Fence and kernel pages.
  EXPECT_EQ(layout.U32(0x80000000), 0u);
  EXPECT_EQ(layout.U32(0x80010000 + 0x3C), 0x80u);
  EXPECT_EQ(layout.U32(0x80010000), 0u);
}

TEST(MemoryLayout, MirrorsShowTheSameBytes) {
  LayoutScope layout(kvtest::StandardXbe());
  ASSERT_TRUE(layout.Ok()) << xbox_GetMemoryLayoutError();
  *layout.At(0x123456) = 0x7E;
  // Mirror k starts at k times the 64 MB of RAM, so mirror 28 shows the byte at 0x70123456. The
  // values take the first two, a middle one and the last.
  for (uint64_t k : {1ull, 2ull, 14ull, 28ull}) {
    EXPECT_EQ(*layout.At(k * 0x4000000 + 0x123456), 0x7E) << "mirror " << k;
  }
  *layout.At(28ull * 0x4000000 + 0x200) = 0x31;  // a write through a mirror reaches RAM
  EXPECT_EQ(*layout.At(0x200), 0x31);
  int mapped = 0;
  // Adds one for each view that is set, which catches a missing mirror that the sampled values
  // above would not touch.
  for (uint8_t* view : xbox_Layout.mirrorViews) mapped += view != nullptr;
  EXPECT_EQ(mapped, 28);
}

TEST(MemoryLayout, Kseg0AliasMapsOnDemand) {
  LayoutScope layout(kvtest::StandardXbe());
  ASSERT_TRUE(layout.Ok()) << xbox_GetMemoryLayoutError();
  *layout.At(0x123456) = 0x42;
  // Until the alias is mapped the address is only reserved and a read would fault, so the test
  // asks for the page state instead of reading.
  EXPECT_EQ(HostState(layout.At(0x80123456)), static_cast<DWORD>(MEM_RESERVE));
  ASSERT_TRUE(xbox_MapKseg0Alias(0x80123456));
  // Alias views are kept per 64 KB slot: 0x120000 >> 16 gives index 0x12.
  EXPECT_NE(xbox_Layout.aliasViews[(0x80120000 - 0x80000000) >> 16], nullptr);
  EXPECT_EQ(*layout.At(0x80123456), 0x42);
  *layout.At(0x80120010) = 0x43;
  EXPECT_EQ(*layout.At(0x120010), 0x43);
  EXPECT_TRUE(xbox_MapKseg0Alias(0x8012FFFF));  // same slot: already mapped

  // Outside KSEG0 nothing is mapped.
  for (uint32_t offset : {0x7FFFFFFFu, 0xC0000000u}) {
    // The two offsets are the last byte below KSEG0 and the first byte above it.
    EXPECT_FALSE(xbox_MapKseg0Alias(offset)) << std::hex << offset;
  }
  // The highest KSEG0 byte is still accepted. KSEG0 is larger than RAM, so the slot at 0xBFFF0000
  // wraps to the last 64 KB of RAM, at 0x3FF0000.
  EXPECT_TRUE(xbox_MapKseg0Alias(0xBFFFFFFF));
  EXPECT_EQ(*layout.At(0xBFFF0000), *layout.At(0x3FF0000));
}

// The slots of the fence and kernel pages: an access elsewhere in them succeeds on zero-filled
// pages, the special pages keep what the set-up wrote, and no RAM shows through.
TEST(MemoryLayout, Kseg0SlotsOfTheSpecialPagesKeepThosePages) {
  LayoutScope layout(kvtest::StandardXbe());
  ASSERT_TRUE(layout.Ok()) << xbox_GetMemoryLayoutError();
  struct Case {
    uint32_t fault;     // a KSEG0 offset outside the special page of its slot
    uint32_t pageWord;  // a word of the special page and its value
    uint32_t pageValue;
  };
  // Two cases for each of the two slots: one near the special page, and one at the slot's far end.
  const Case cases[] = {{0x80001234, 0x80000000, 0},
                        {0x8000FFFC, 0x80000FFC, 0},
                        {0x80010040 + 0x1000, 0x8001003C, 0x80},
                        {0x8001FFFF, 0x8001003C, 0x80}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.fault);
    // For 0x80001234 the masks give RAM page 0x1000. Filled with 0x5A, it would show up in the
    // zero check below if the slot were a view of RAM.
    std::memset(layout.At(c.fault & 0x3FFFFFF & ~0xFFFu), 0x5A, 0x1000);  // RAM under the alias
    EXPECT_TRUE(xbox_MapKseg0Alias(c.fault));
    EXPECT_TRUE(xbox_MapKseg0Alias(c.fault));  // already done
    EXPECT_EQ(HostState(layout.At(c.fault)), static_cast<DWORD>(MEM_COMMIT));
    EXPECT_EQ(*layout.At(c.fault), 0);
    EXPECT_EQ(layout.U32(c.pageWord), c.pageValue);
  }
  // Written bytes stay in the slot; RAM does not see them.
  *layout.At(0x80001234) = 0x77;
  EXPECT_EQ(*layout.At(0x80001234), 0x77);
  // 0x5A is what the first case's fill left in this RAM page, so the 0x77 written above went
  // somewhere else.
  EXPECT_EQ(*layout.At(0x1234), 0x5A);
  // Both slots are served by committed pages and not by RAM views, so no view is recorded for
  // them.
  EXPECT_EQ(xbox_Layout.aliasViews[0], nullptr);
  EXPECT_EQ(xbox_Layout.aliasViews[1], nullptr);
}

TEST(MemoryLayout, Kseg0ReadFaultIsAliasedByTheExceptionHandler) {
  LayoutScope layout(kvtest::StandardXbe());
  ASSERT_TRUE(layout.Ok()) << xbox_GetMemoryLayoutError();
  *layout.At(0x123456) = 0x99;
  // The handler must be in place before the read below, which hits a page that is only reserved.
  // It maps the alias, and the interrupted read then completes.
  ASSERT_TRUE(host_InstallCrashHandler());
  // volatile makes the compiler perform the read right here, between installing and removing the
  // handler.
  const volatile uint8_t* kseg0 = layout.At(0x80123456);
  const uint8_t seen = *kseg0;
  host_RemoveCrashHandler();
  EXPECT_EQ(seen, 0x99);
}

TEST(MemoryLayout, WholeWindowStaysReservedAroundTheViews) {
  // Declared outside the block because the addresses are queried again after the layout is gone.
  uint8_t* base = nullptr;
  {
    LayoutScope layout(kvtest::StandardXbe());
    ASSERT_TRUE(layout.Ok()) << xbox_GetMemoryLayoutError();
    base = layout.At(0);
    // Samples of the gaps: 0x74000000 is the first byte after mirror 28, and 0xFFFF0000 starts the
    // last 64 KB of the 4 GB window.
    const uint64_t reserved[] = {0x74000000, 0x7FFF0000, 0x90000000, 0xBFFF0000, 0xC0000000,
                                 0xEFFF0000, 0xF0000000, 0xF8000000, 0xFD000000, 0xFE000000,
                                 0xFE800000, 0xFEC00000, 0xFFFF0000};
    for (uint64_t guest : reserved) {
      EXPECT_EQ(HostState(layout.At(guest)), static_cast<DWORD>(MEM_RESERVE)) << std::hex << guest;
    }
    // Both edges of the mapped ranges: the first and last byte of RAM, the first byte of mirror 1,
    // the last byte of mirror 28, then the two special pages.
    const uint64_t committed[] = {0x0, 0x3FFFFFF, 0x4000000, 0x73FFFFFF, 0x80000000, 0x80010000};
    for (uint64_t guest : committed) {
      EXPECT_EQ(HostState(layout.At(guest)), static_cast<DWORD>(MEM_COMMIT)) << std::hex << guest;
    }
    // Nothing of the host can be placed inside the window.
    EXPECT_EQ(VirtualAlloc(layout.At(0xC8000000), 0x10000, MEM_RESERVE, PAGE_READWRITE), nullptr);
  }
  // The scope's destructor has shut the layout down by now. HostState only queries an address, so
  // asking about released memory does not fault.
  for (uint64_t guest : {0x0ull, 0x4000000ull, 0x80000000ull, 0x90000000ull, 0xFFFF0000ull}) {
    EXPECT_EQ(HostState(base + guest), static_cast<DWORD>(MEM_FREE)) << std::hex << guest;
  }
  EXPECT_EQ(xbox_GetMemoryBase(), nullptr);
  EXPECT_EQ(xbox_GetMemoryMapping(), nullptr);
}

TEST(MemoryLayout, GpuApertureViewAndCommittedPages) {
  LayoutScope layout(kvtest::StandardXbe());
  ASSERT_TRUE(layout.Ok()) << xbox_GetMemoryLayoutError();
  EXPECT_EQ(xbox_GuestWindowMapView(0xF0000000, 0x10000, 0), nullptr);  // not a whole span
  // The view has to cover the whole of RAM and must land at exactly this guest address, which the
  // next check compares.
  uint8_t* aperture = xbox_GuestWindowMapView(0xF0000000, xbox_GuestRamSize(), 0);
  ASSERT_EQ(aperture, layout.At(0xF0000000));
  *layout.At(0x345678) = 0x5C;
  EXPECT_EQ(aperture[0x345678], 0x5C);
  uint8_t* page = xbox_GuestWindowCommit(0xF8010000, 0x10000);
  ASSERT_EQ(page, layout.At(0xF8010000));
  EXPECT_EQ(page[0x1234], 0);
  page[0x1234] = 1;
  EXPECT_EQ(xbox_GuestWindowCommit(0xF0000000, 0x10000), nullptr);  // a view, not a reservation
  // The commit took only the 64 KB asked for; the block right after it is still reserved.
  EXPECT_EQ(HostState(layout.At(0xF8020000)), static_cast<DWORD>(MEM_RESERVE));
}

TEST(MemoryLayout, SecondInitFailsWithError183) {
  const std::vector<uint8_t> image = kvtest::StandardXbe();
  LayoutScope layout(image);
  ASSERT_TRUE(layout.Ok());
  testing::internal::CaptureStdout();
  EXPECT_FALSE(xbox_MemoryLayoutInit(image.data(), image.size()));
  // Read before the captured output is fetched, since that call does file work that can overwrite
  // the thread's last error.
  const DWORD error = GetLastError();
  const std::string output = testing::internal::GetCapturedStdout();
  EXPECT_EQ(error, 183u);
  // rfind with position 0 can match only at the start, so this is a prefix test and further text
  // may follow the message.
  EXPECT_EQ(std::string(xbox_GetMemoryLayoutError())
                .rfind("Xbox memory is already initialized (Windows error 183).\n", 0),
            0u)
      << xbox_GetMemoryLayoutError();
  EXPECT_NE(output.find("xbox_MemoryLayoutInit: Xbox memory is already initialized"),
            std::string::npos);
  EXPECT_EQ(xbox_GetMemoryBase(), layout.At(0));  // the first layout is untouched
}

TEST(MemoryLayout, ExtendedBankDoublesRamAndHalvesMirrors) {
  {
    LayoutScope layout(kvtest::StandardXbe(), true);
    ASSERT_TRUE(layout.Ok()) << xbox_GetMemoryLayoutError();
    EXPECT_EQ(xbox_GuestRamSize(), 0x8000000u);
    EXPECT_EQ(xbox_ExtendedBankBytes(), 0x4000000u);
    xbox_SetExtendedBank(false);  // ignored while mapped
    EXPECT_EQ(xbox_GuestRamSize(), 0x8000000u);
    *layout.At(0x5123456) = 0x11;
    // 0x5123456 lies above 64 MB, so it is RAM only with the extended bank. Mirror 14 starts at 14
    // * 0x8000000 = 0x70000000 and shows the byte at 0x75123456.
    EXPECT_EQ(*layout.At(14ull * 0x8000000 + 0x5123456), 0x11);
    int mapped = 0;
    for (uint8_t* view : xbox_Layout.mirrorViews) mapped += view != nullptr;
    EXPECT_EQ(mapped, 14);
    ASSERT_TRUE(xbox_MapKseg0Alias(0x85123456));  // physical 0x5120000 with the 0x7FF0000 mask
    EXPECT_EQ(*layout.At(0x85123456), 0x11);
  }
  // The switch is ignored while memory is mapped, so the scope's destructor shuts the layout down
  // first and resets the switch afterwards.
  EXPECT_EQ(xbox_GuestRamSize(), 0x4000000u);
  EXPECT_EQ(xbox_ExtendedBankBytes(), 0u);
}

TEST(MemoryLayout, ShutdownReleasesAndAllowsANewLayout) {
  const std::vector<uint8_t> image = kvtest::StandardXbe();
  ASSERT_TRUE(xbox_MemoryLayoutInit(image.data(), image.size()));
  // Gives the shutdown an alias view to release, in slot 0x50.
  ASSERT_TRUE(xbox_MapKseg0Alias(0x80500000));
  testing::internal::CaptureStdout();
  xbox_MemoryLayoutShutdown();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "xbox_MemoryLayoutShutdown: released\n");
  EXPECT_EQ(xbox_Layout.aliasViews[0x50], nullptr);
  EXPECT_EQ(xbox_MapKseg0Alias(0x80500000), false);  // nothing mapped any more
  LayoutScope again(image);
  EXPECT_TRUE(again.Ok()) << xbox_GetMemoryLayoutError();
}

TEST(MemoryLayout, UnderWineOnlyTheHighBasesAreTried) {
  LayoutScope layout(kvtest::StandardXbe());
  ASSERT_TRUE(layout.Ok());
  // Also protects the last check, where a count of zero would wrap the index to 0xFFFFFFFF.
  ASSERT_GE(xbox_Layout.baseAttemptCount, 1u);
  if (xbox_RunningUnderWine()) {
    for (uint32_t i = 0; i < xbox_Layout.baseAttemptCount; ++i) {
      EXPECT_GE(xbox_Layout.baseAttempts[i], 0x1000000000ull) << i;
    }
  }
  // The search stops at the base it accepts, so the last attempt is the base in use.
  EXPECT_EQ(xbox_Layout.baseAttempts[xbox_Layout.baseAttemptCount - 1],
            reinterpret_cast<uint64_t>(xbox_GetMemoryBase()));
}

// The branch for Windows itself, reached through its parameter: the fixed low bases first, in
// order, each accepted only with the whole window reserved around it.
TEST(MemoryLayout, FixedLowBasesComeFirstOutsideWine) {
  HANDLE mapping =
      CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 0x4000000, nullptr);
  ASSERT_NE(mapping, nullptr);
  DWORD error = 0;
  // Called without a layout, so the test owns the mapping and has to undo the window itself.
  const bool chosen = xbox_ChooseHostBase(mapping, 0x4000000, false, &error);
  const uint64_t fixed[] = {0x10000, 0x800000, 0x1000000, 0x2000000, 0x10000000};
  const uint32_t attempts = xbox_Layout.baseAttemptCount;
  ASSERT_GE(attempts, 1u);
  // Fewer than five attempts mean that an early base was accepted; attempts after the fifth are
  // outside the fixed list and not checked.
  for (uint32_t i = 0; i < attempts && i < 5; ++i) {
    EXPECT_EQ(xbox_Layout.baseAttempts[i], fixed[i]) << i;
  }
  std::string report = "fixed-base branch under this host:";
  for (uint32_t i = 0; i < attempts && i < 8; ++i) {
    char text[32];
    std::snprintf(text, sizeof(text), " 0x%llX",
                  static_cast<unsigned long long>(xbox_Layout.baseAttempts[i]));
    report += text;
  }
  report += chosen ? " -> accepted" : " -> none accepted";
  std::printf("%s\n", report.c_str());
  RecordProperty("fixed_base_branch", report);
  // Whether a base is accepted depends on what the host process already occupies, so both outcomes
  // can pass, each with its own checks.
  if (chosen) {
    uint8_t* base = xbox_Layout.hostBase;
    EXPECT_EQ(reinterpret_cast<uint64_t>(base), xbox_Layout.baseAttempts[attempts - 1]);
    EXPECT_EQ(HostState(base), static_cast<DWORD>(MEM_COMMIT));
    EXPECT_EQ(HostState(base + 0xC0000000ull), static_cast<DWORD>(MEM_RESERVE));
    EXPECT_EQ(HostState(base + 0xFFFF0000ull), static_cast<DWORD>(MEM_RESERVE));
    // Releases the views and reservations before the mapping handle is closed below.
    xbox_ReleaseWindow();
    EXPECT_EQ(HostState(base + 0xC0000000ull), static_cast<DWORD>(MEM_FREE));
  } else {
    EXPECT_NE(error, 0u);
  }
  CloseHandle(mapping);
}

}  // namespace

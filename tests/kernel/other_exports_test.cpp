// Video, settings, time and runtime-library exports through their bridges: the settings table,
// encoder options and video flags under their switches, time conversions round trips, counted
// strings, exception raising and the unwind report.
#include <windows.h>

#include <float.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include "runtime/core/core.h"
#include "runtime/kernel/kernel.h"
#include "tests/fixtures/guest_memory.h"
#include "tests/kernel/kernel_fixture.h"
#include "tests/kernel/service_fixture.h"

namespace {

using ::testing::HasSubstr;

// Guest addresses, passed to the bridges as plain 32-bit arguments. Type and result length are
// neighbouring words, and the value area starts well beyond them, so a long answer cannot
// overwrite either.
constexpr uint32_t kType = 0x40000;
constexpr uint32_t kResultLength = 0x40004;
constexpr uint32_t kValue = 0x40100;
constexpr uint32_t kQuerySetting = 24;
constexpr unsigned kInexactFlag = 0x1;  // the inexact bit of the C library's floating-point status

// Sets (or removes, with nullopt) an environment variable for the scope.
class ScopedVariable {
 public:
  // nullopt removes the variable while "" sets it to an empty text, two states the video test
  // tells apart. The name is kept as a pointer, so it must outlive the object; the literals used
  // here do.
  ScopedVariable(const char* name, std::optional<const char*> value) : name_(name) {
    SetEnvironmentVariableA(name, value ? *value : nullptr);
  }
  // Leaves the variable unset whatever it held before, which matches the state that SetUp creates.
  ~ScopedVariable() { SetEnvironmentVariableA(name_, nullptr); }

 private:
  const char* name_;
};

class OtherExportsTest : public ::testing::Test {
 protected:
  // The two video switches are removed so that the environment the tests are started from cannot
  // change their results.
  void SetUp() override {
    ASSERT_TRUE(memory.Ready());
    kvtest::ResetKernelServices();
    SetEnvironmentVariableA("VOVODEDUV_VIDEO_WIDESCREEN", nullptr);
    SetEnvironmentVariableA("VOVODEDUV_VIDEO_HDTV", nullptr);
  }
  // The settings bridge with the three out-pointers preset to a marker.
  uint32_t Query(uint32_t index, uint32_t length) {
    // The markers must be in place before the call, because several settings are expected to leave
    // some outputs alone. The value area gets 128 marked bytes, more than the largest block of 96,
    // so an overrun is visible too.
    memory.WriteU32(kType, 0xEEEEEEEE);
    memory.WriteU32(kResultLength, 0xEEEEEEEE);
    std::memset(memory.At(kValue), 0xEE, 128);
    // The capture surrounds just the bridge call, which keeps eepromLine to what that one query
    // logged.
    testing::internal::CaptureStderr();
    const uint32_t status =
        kvtest::CallBridge(kQuerySetting, {index, kType, kValue, length, kResultLength});
    eepromLine = testing::internal::GetCapturedStderr();
    return status;
  }
  kvtest::GuestMemory memory;
  std::string eepromLine;
};

TEST_F(OtherExportsTest, SettingsTableAnswersEachIndex) {
  // The bias depends on the machine's time zone, so it is asked of the runtime and not written
  // down as a number.
  const uint32_t bias = static_cast<uint32_t>(xbox_TimeZoneBias());
  struct Case {
    uint32_t index, length;
    uint32_t status, type, resultLength, value;  // 0xEEEEEEEE: left as it was
  };
  const uint32_t E = 0xEEEEEEEE;
  // The two ways of being too short differ. Index 0 with length 2 fails with 0xC0000023 but still
  // reports type 4 and length 4; index 7 with length 3 reports success and touches nothing.
  const Case cases[] = {
      {0x00, 4, 0, 4, 4, bias},
      {0x00, 2, 0xC0000023, 4, 4, E},  // type and length written first
      {0x07, 4, 0, 4, 4, 1},
      {0x08, 4, 0, 4, 4, 0},
      {0x09, 8, 0, 4, 4, 0x10001},
      {0x0A, 4, 0, 4, 4, 0},
      {0x11, 4, 0, 4, 4, 0},
      {0x12, 4, 0, 4, 4, 1},
      {0x103, 4, 0, 4, 4, 0x400100},
      {0x07, 3, 0, E, E, E},  // too short: nothing written, success
      {0xFF, 64, 0xC0000023, 3, 96, E},
      {0x42, 8, 0, 4, 8, 0},  // unknown: zeros of the length
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    SCOPED_TRACE(c.length);
    EXPECT_EQ(Query(c.index, c.length), c.status);
    EXPECT_EQ(memory.ReadU32(kType), c.type);
    EXPECT_EQ(memory.ReadU32(kResultLength), c.resultLength);
    EXPECT_EQ(memory.ReadU32(kValue), c.value);
    char line[160];
    // The log shows what the outputs hold after the call, so untouched ones appear as the marker:
    // index 7 with length 3 gives type=4008636142, which is 0xEEEEEEEE. The value is printed as 0
    // for lengths below 4.
    std::snprintf(line, sizeof(line),
                  "  [EEPROM] index=0x%08X len=%u status=0x%08X type=%u result=%u value=0x%08X\n",
                  c.index, c.length, c.status, c.type, c.resultLength, c.length > 3 ? c.value : 0);
    // The expected line ends in a bare newline, so carriage returns are taken out of the captured
    // text before the comparison.
    EXPECT_THAT(kvtest::WithoutCarriageReturns(eepromLine), HasSubstr(line));
  }
  // Unknown index: exactly `length` zero bytes.
  Query(0x42, 6);
  // With length 6 the bytes 0 to 5 are cleared and byte 6 keeps its marker, so the length is not
  // rounded to whole words.
  EXPECT_EQ(memory.At(kValue)[5], 0);
  EXPECT_EQ(memory.At(kValue)[6], 0xEE);
  // Null value pointer.
  EXPECT_EQ(kvtest::CallBridge(kQuerySetting, {0x07, kType, 0, 4, kResultLength}),
            kStatusInvalidParameter);
}

// 96 bytes is exactly the size that the block reports, where 64 was refused in the test above.
TEST_F(OtherExportsTest, AllUserSettingsBlock) {
  ASSERT_EQ(Query(0xFF, 96), 0u);
  EXPECT_EQ(memory.ReadU32(kType), 3u);
  EXPECT_EQ(memory.ReadU32(kResultLength), 96u);
  // Walks the 24 words of the block. The time zone bias is at offset 4, three other words have
  // fixed values and the rest must be zero, so a field that moves fails at two offsets.
  for (uint32_t offset = 0; offset < 96; offset += 4) {
    uint32_t expected = 0;
    if (offset == 4) expected = static_cast<uint32_t>(xbox_TimeZoneBias());
    if (offset == 48 || offset == 92) expected = 1;
    if (offset == 56) expected = 0x10001;
    EXPECT_EQ(memory.ReadU32(kValue + offset), expected) << offset;
  }
  EXPECT_EQ(memory.At(kValue)[96], 0xEE);
}

// The same flags are read in three ways: from the host function, through setting 8 and within
// option 6 of bridge 2. All three must agree for each combination of switches.
TEST_F(OtherExportsTest, VideoFlagsFollowTheSwitchesAndTheWidescreenFlag) {
  struct Case {
    std::optional<const char*> widescreen, hdtv;
    uint32_t flags, avPack;
  };
  // A switch is off when it is missing, empty or exactly "0"; "00" and "yes" count as on. With
  // both on, 0x10000 | 0xA0000 gives 0xB0000.
  const Case cases[] = {
      {std::nullopt, std::nullopt, 0, 1}, {"1", std::nullopt, 0x10000, 1},
      {"0", std::nullopt, 0, 1},          {"", std::nullopt, 0, 1},
      {std::nullopt, "1", 0xA0000, 4},    {std::nullopt, "00", 0xA0000, 4},
      {std::nullopt, "0", 0, 1},          {"yes", "2", 0xB0000, 4},
  };
  for (const Case& c : cases) {
    ScopedVariable widescreen("VOVODEDUV_VIDEO_WIDESCREEN", c.widescreen);
    ScopedVariable hdtv("VOVODEDUV_VIDEO_HDTV", c.hdtv);
    EXPECT_EQ(xbox_VideoFlags(), c.flags);
    EXPECT_EQ(xbox_AvPack(), c.avPack);
    Query(0x08, 4);
    EXPECT_EQ(memory.ReadU32(kValue), c.flags);
    // Cleared so that the flags left by the query cannot pass for an answer of the next call.
    memory.WriteU32(kValue, 0);
    kvtest::CallBridge(2, {0xFD000000, 6, 0, kValue});
    // With both switches on this is 4 | 0xB0000 | 0x400100 = 0x4B0104.
    EXPECT_EQ(memory.ReadU32(kValue), c.avPack | c.flags | 0x400100u);
  }
  // Once set, the widescreen flag wins over the switch.
  ScopedVariable widescreen("VOVODEDUV_VIDEO_WIDESCREEN", "1");
  EXPECT_EQ(xbox_VideoFlags(), 0x10000u);
  // From this call on the switch no longer counts, so the loop over the switches has to come
  // before it. The return value is the flag just set, not the earlier one.
  EXPECT_FALSE(xbox_SetWidescreen(false));
  EXPECT_EQ(xbox_VideoFlags(), 0u);
  EXPECT_TRUE(xbox_SetWidescreen(true));
  EXPECT_EQ(xbox_VideoFlags(), 0x10000u);
}

TEST_F(OtherExportsTest, EncoderOptionsAndDisplayMode) {
  // The third argument is the mode, which comes back from the host function here and as option 13
  // below.
  kvtest::CallBridge(3, {0xFD000000, 0, 0x88070001, 0x12, 2560, 0xF0040000});
  EXPECT_EQ(xbox_DisplayMode(), 0x88070001u);
  struct Case {
    uint32_t option, answer;
  };
  // The order of the rows matters: option 15 toggles at each query and so answers 1, 0, 1.
  const Case cases[] = {{13, 0x88070001}, {15, 1}, {15, 0}, {15, 1}, {16, 4}, {0, 0},
                        {7, 0},           {8, 0},  {19, 0}, {20, 0}, {1, 0}};
  for (const Case& c : cases) {
    // With a marker in place, an expected 0 proves that the option was answered and not ignored.
    memory.WriteU32(kValue, 0xEEEEEEEE);
    EXPECT_EQ(kvtest::CallBridge(2, {0xFD000000, c.option, 0, kValue}), 0u);
    EXPECT_EQ(memory.ReadU32(kValue), c.answer) << c.option;
  }
  // Option 15 last answered 1. If this call without a result pointer toggled it as well, the next
  // query would give 1 instead of the expected 0.
  EXPECT_EQ(kvtest::CallBridge(2, {0, 15, 0, 0}), 0u);  // no result pointer: no toggle
  memory.WriteU32(kValue, 0);
  kvtest::CallBridge(2, {0, 15, 0, kValue});
  EXPECT_EQ(memory.ReadU32(kValue), 0u);
  // Stored display address, PCI reads, shutdown notifications.
  EXPECT_EQ(kvtest::CallBridge(4, {0x03C00000}), 0u);
  EXPECT_EQ(kvtest::CallBridge(1, {}), 0x03C00000u);
  std::memset(memory.At(kValue), 0xEE, 16);
  // Eight bytes are requested, so the second word reads as zero and the third keeps its marker.
  // The last argument selects reading with 0 and writing with 1.
  EXPECT_EQ(kvtest::CallBridge(46, {0, 1, 0x10, kValue, 8, 0}), 0u);
  EXPECT_EQ(memory.ReadU32(kValue + 4), 0u);
  EXPECT_EQ(memory.ReadU32(kValue + 8), 0xEEEEEEEEu);
  std::memset(memory.At(kValue), 0xEE, 16);
  EXPECT_EQ(kvtest::CallBridge(46, {0, 1, 0x10, kValue, 8, 1}), 0u);  // a write changes nothing
  EXPECT_EQ(memory.ReadU32(kValue), 0xEEEEEEEEu);
  EXPECT_EQ(kvtest::CallBridge(47, {0x50000, 1}), 0u);
}

TEST_F(OtherExportsTest, TimeConversionsRoundTrip) {
  struct Case {
    XboxTimeFields fields;
    uint16_t weekday;
  };
  // Weekdays count from Sunday as 0, so the first day of 1601, a Monday, gives 1. The table covers
  // that start, a leap day in a century year, the last second of a year and a time beyond the
  // signed 32-bit range of seconds since 1970.
  const Case cases[] = {
      {{1601, 1, 1, 0, 0, 0, 0, 0}, 1},        {{2000, 2, 29, 12, 30, 15, 250, 0}, 2},
      {{2026, 12, 18, 23, 59, 59, 999, 0}, 5}, {{1999, 12, 31, 23, 59, 59, 0, 0}, 5},
      {{2038, 1, 19, 3, 14, 8, 0, 6}, 2},  // the weekday given is ignored
  };
  constexpr uint32_t kFields = 0x41000, kTime = 0x41100, kBack = 0x41200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields.year);
    memory.Write(kFields, &c.fields, sizeof(c.fields));
    // Each time is made by the bridge and by the host function, and both must agree. A round trip
    // alone would miss an error that the two conversions share.
    ASSERT_EQ(kvtest::CallBridge(304, {kFields, kTime}), 1u);
    int64_t time;
    std::memcpy(&time, memory.At(kTime), 8);
    int64_t host;
    ASSERT_TRUE(xbox_TimeFromFields(&c.fields, &host));
    EXPECT_EQ(time, host);
    EXPECT_EQ(kvtest::CallBridge(305, {kTime, kBack}), 0u);
    XboxTimeFields back;
    std::memcpy(&back, memory.At(kBack), sizeof(back));
    // The expected result is the input with the true weekday put in, which lets one comparison of
    // the bytes cover the remaining fields too.
    XboxTimeFields expected = c.fields;
    expected.weekday = c.weekday;
    EXPECT_EQ(std::memcmp(&back, &expected, sizeof(back)), 0)
        << back.year << "-" << back.month << "-" << back.day << " wd " << back.weekday;
  }
  // 2000-01-01 is 125,911,584,000,000,000 in 100 ns since 1601.
  const XboxTimeFields y2k{2000, 1, 1, 0, 0, 0, 0, 0};
  int64_t time = 0;
  ASSERT_TRUE(xbox_TimeFromFields(&y2k, &time));
  // 399 years hold 145,635 days plus 96 leap days, 145,731 in all; times 864,000,000,000 units a
  // day this gives the number.
  EXPECT_EQ(time, 125911584000000000);
  // Invalid fields and nulls.
  const XboxTimeFields invalid[] = {
      {2001, 2, 29, 0, 0, 0, 0, 0},   {1900, 2, 29, 0, 0, 0, 0, 0}, {2001, 13, 1, 0, 0, 0, 0, 0},
      {2001, 0, 1, 0, 0, 0, 0, 0},    {2001, 4, 31, 0, 0, 0, 0, 0}, {2001, 1, 0, 0, 0, 0, 0, 0},
      {2001, 1, 1, 24, 0, 0, 0, 0},   {2001, 1, 1, 0, 60, 0, 0, 0}, {2001, 1, 1, 0, 0, 60, 0, 0},
      {2001, 1, 1, 0, 0, 0, 1000, 0}, {1600, 12, 31, 0, 0, 0, 0, 0}};
  // The rows include 29 February in years without a leap day, each field just outside its range
  // and the last day before 1601. A refusal is reported as 0.
  for (const XboxTimeFields& fields : invalid) {
    memory.Write(kFields, &fields, sizeof(fields));
    EXPECT_EQ(kvtest::CallBridge(304, {kFields, kTime}), 0u) << fields.month;
  }
  EXPECT_EQ(kvtest::CallBridge(304, {0, kTime}), 0u);
  EXPECT_EQ(kvtest::CallBridge(304, {kFields, 0}), 0u);
  // An invalid time gives 16 zero bytes; a null argument writes nothing.
  const int64_t negative = -5;
  // A time below zero lies before 1601 and has no fields.
  memory.Write(kTime, &negative, 8);
  std::memset(memory.At(kBack), 0xEE, 16);
  kvtest::CallBridge(305, {kTime, kBack});
  for (int i = 0; i < 16; ++i) EXPECT_EQ(memory.At(kBack)[i], 0) << i;
  std::memset(memory.At(kBack), 0xEE, 16);
  kvtest::CallBridge(305, {0, kBack});
  EXPECT_EQ(memory.At(kBack)[0], 0xEE);
}

TEST_F(OtherExportsTest, SystemTimeTimeStampCounterAndFrequency) {
  constexpr uint32_t kTime = 0x41000;
  // The bridge's time must lie between two host readings, which needs no assumption about how fine
  // the clock is.
  const int64_t before = xbox_SystemTime();
  EXPECT_EQ(kvtest::CallBridge(128, {kTime}), 0u);
  int64_t time;
  std::memcpy(&time, memory.At(kTime), 8);
  EXPECT_GE(time, before);
  EXPECT_LE(time, xbox_SystemTime());
  EXPECT_EQ(kvtest::CallBridge(128, {0}), 0u);
  // The 64-bit frequency comes back in two registers, with the low half in eax and the high half
  // in edx.
  kvtest::CallBridge(127, {});
  EXPECT_EQ(guest_Context.eax, 733333333u);
  EXPECT_EQ(guest_Context.edx, 0u);
  // The first reading comes from the host function and the second through the bridge, so the
  // difference makes sense only if both use the same counter.
  const uint64_t first = guest_ReadTimeStampCounter();
  Sleep(10);
  kvtest::CallBridge(126, {});
  // The high half is widened before the shift; shifting a 32-bit value by 32 is undefined.
  const uint64_t second = (uint64_t{guest_Context.edx} << 32) | guest_Context.eax;
  // 10 ms of a 733 MHz counter is about 7.3 million.
  EXPECT_GE(second - first, 7000000u);
  // The lower bound allows for a sleep that ends slightly early, and the upper one, about a
  // second's worth of ticks, for a busy machine.
  EXPECT_LT(second - first, 7333333u * 100);
}

TEST_F(OtherExportsTest, CountedStringsCompareAndInitialise) {
  constexpr uint32_t kA = 0x42000, kB = 0x42010, kTextA = 0x42100, kTextB = 0x42200;
  struct Case {
    const char* a;
    const char* b;
    uint16_t lengthA, lengthB;
    bool nullBufferA;
    uint32_t caseInsensitive;
    uint32_t equal;
  };
  // The counted length decides, not the terminator: "abc" and "abX" are equal at length 2. A null
  // buffer is acceptable with length 0 but never matches with length 3. '[' and '{' are 0x20 apart
  // just as 'A' and 'a' are, so folding by that bit alone would wrongly make them equal.
  const Case cases[] = {
      {"abc", "abc", 3, 3, false, 0, 1},  {"abc", "ABC", 3, 3, false, 0, 0},
      {"abc", "ABC", 3, 3, false, 1, 1},  {"abc", "abd", 3, 3, false, 1, 0},
      {"abc", "abcd", 3, 4, false, 0, 0}, {"abc", "abX", 2, 2, false, 0, 1},
      {"", "", 0, 0, true, 0, 1},         {"abc", "abc", 3, 3, true, 0, 0},
      {"a[", "A{", 2, 2, false, 1, 0},  // only ASCII letters fold
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    memory.Write(kTextA, c.a, static_cast<uint32_t>(std::strlen(c.a) + 1));
    memory.Write(kTextB, c.b, static_cast<uint32_t>(std::strlen(c.b) + 1));
    // The guest record is built as four 16-bit words: length, maximum, then the low and high
    // halves of the address. For 0x42100 the halves are 0x2100 and 0x0004.
    const uint16_t a[4] = {c.lengthA, static_cast<uint16_t>(c.lengthA + 1),
                           static_cast<uint16_t>(c.nullBufferA ? 0 : kTextA & 0xFFFF),
                           static_cast<uint16_t>(c.nullBufferA ? 0 : kTextA >> 16)};
    const uint16_t b[4] = {c.lengthB, static_cast<uint16_t>(c.lengthB + 1),
                           static_cast<uint16_t>(kTextB & 0xFFFF),
                           static_cast<uint16_t>(kTextB >> 16)};
    memory.Write(kA, a, 8);
    memory.Write(kB, b, 8);
    EXPECT_EQ(kvtest::CallBridge(279, {kA, kB, c.caseInsensitive}), c.equal);
  }
  EXPECT_EQ(kvtest::CallBridge(279, {0, kB, 0}), 0u);
  // A buffer that runs past guest memory never compares equal.
  const uint16_t outside[4] = {8, 9, 0xFFFC, 0x03FF};
  // The address is 0x03FFFFFC, so 8 bytes would reach 0x04000004. Both records name the same
  // range, which shows that the bounds are checked before equal addresses could count as equal
  // strings.
  memory.Write(kA, outside, 8);
  memory.Write(kB, outside, 8);
  EXPECT_EQ(kvtest::CallBridge(279, {kA, kB, 0}), 0u);

  // Initialisation.
  memory.Write(kTextA, "hello", 6);
  EXPECT_EQ(kvtest::CallBridge(289, {kA, kTextA}), 0u);
  EXPECT_EQ(*memory.At<uint16_t>(kA), 5);
  EXPECT_EQ(*memory.At<uint16_t>(kA + 2), 6);
  EXPECT_EQ(memory.ReadU32(kA + 4), kTextA);
  // A null text clears the whole record: both lengths and the address.
  EXPECT_EQ(kvtest::CallBridge(289, {kA, 0}), 0u);
  EXPECT_EQ(memory.ReadU32(kA), 0u);
  EXPECT_EQ(memory.ReadU32(kA + 4), 0u);
  // 65,536 characters do not fit a 16-bit length, which would wrap to 0. The length is capped at
  // 0xFFFE so that the maximum, one more, still fits as 0xFFFF.
  std::memset(memory.At(0x50000), 'x', 0x10000);
  memory.At(0x50000)[0x10000] = 0;
  EXPECT_EQ(kvtest::CallBridge(289, {kA, 0x50000}), 0u);
  EXPECT_EQ(*memory.At<uint16_t>(kA), 0xFFFE);
  EXPECT_EQ(*memory.At<uint16_t>(kA + 2), 0xFFFF);
  EXPECT_EQ(kvtest::CallBridge(289, {0, kTextA}), 0u);  // null string: nothing
}

TEST_F(OtherExportsTest, RaiseExceptionReturnsAndUnwindReports) {
  constexpr uint32_t kRecord = 0x43000;
  struct Case {
    uint32_t record;
    uint32_t code;
  };
  // With a null record there is nothing to read, so the code is reported as 0.
  const Case cases[] = {{kRecord, 0xC0000005}, {kRecord, 0xC000008F}, {0, 0}};
  for (const Case& c : cases) {
    if (c.record) memory.WriteU32(c.record, c.code);
    testing::internal::CaptureStderr();
    EXPECT_EQ(kvtest::CallBridge(302, {c.record}), 0u);
    char line[96];
    std::snprintf(line, sizeof(line), "RtlRaiseException: record=0x%08X code=0x%08X", c.record,
                  c.code);
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr(line));
  }
  // A floating-point code clears the host's floating-point status; another code leaves it.
  for (uint32_t code : {0xC0000005u, 0xC000008Fu}) {
    // volatile keeps the division at run time; a quotient computed in advance would not raise the
    // inexact flag that the test depends on.
    volatile double third = 1.0;
    third = third / 3.0;  // inexact
    // The flag has to be set before the call, or finding it clear afterwards would prove nothing.
    ASSERT_NE(_statusfp() & kInexactFlag, 0u);
    memory.WriteU32(kRecord, code);
    testing::internal::CaptureStderr();
    kvtest::CallBridge(302, {kRecord});
    testing::internal::GetCapturedStderr();
    EXPECT_EQ((_statusfp() & kInexactFlag) != 0, code == 0xC0000005u) << std::hex << code;
  }
  // Leaves no floating-point status behind for later tests.
  _clearfp();
  // Index 1 is the newer of the two entries. The report runs backwards from it, so 0x22222 comes
  // out as [-0] and 0x11111 as [-1].
  guest_Context.recentFunctions[0] = 0x11111;
  guest_Context.recentFunctions[1] = 0x22222;
  guest_Context.recentFunctionCount = 2;
  testing::internal::CaptureStderr();
  // The fourth argument comes back as the result.
  EXPECT_EQ(kvtest::CallBridge(312, {0x8B0000, 0x12345, kRecord, 0xFEED}), 0xFEEDu);
  const std::string output = testing::internal::GetCapturedStderr();
  EXPECT_THAT(output, HasSubstr("frame=008B0000 ip=00012345 record=00043000 return=0000FEED"));
  EXPECT_THAT(
      output,
      HasSubstr("    rtl-unwind-recent[-0]=00022222\n    rtl-unwind-recent[-1]=00011111\n"));
}

TEST(HostRuntimeLibrary, StringConversionsAndMemoryComparison) {
  char narrow[] = "Kestrion";
  XboxAnsiString ansi{};
  xbox_AnsiStringInit(&ansi, narrow);
  EXPECT_EQ(ansi.length, 8);
  XboxUnicodeString wide{};
  // The last argument asks for a new buffer, which the caller owns and returns to the process heap
  // with HeapFree below. Lengths are in bytes, so 8 characters give 16.
  ASSERT_EQ(xbox_AnsiToUnicodeString(&wide, &ansi, 1), 0u);
  EXPECT_EQ(wide.length, 16);
  EXPECT_EQ(std::wstring(wide.buffer, 8), L"Kestrion");
  wchar_t small[4];
  XboxUnicodeString tooSmall{0, sizeof(small), small};
  // With 0 the given buffer is used. Its 8 bytes cannot hold the 16 of the text, and the call
  // reports this and does not allocate.
  EXPECT_EQ(xbox_AnsiToUnicodeString(&tooSmall, &ansi, 0), 0x80000005u);
  char back[16];
  XboxAnsiString backString{0, sizeof(back), back};
  ASSERT_EQ(xbox_UnicodeToAnsiString(&backString, &wide, 0), 0u);
  // Reads up to the terminator, so the conversion has to write one after the 8 characters.
  EXPECT_EQ(std::string(back), "Kestrion");
  // Freed here because the conversion back still reads from this buffer.
  HeapFree(GetProcessHeap(), 0, wide.buffer);
  const uint32_t words[] = {7, 7, 7, 8, 7};
  // The result is the number of bytes that match from the start: three words give 12, and the 7
  // after the 8 is not counted. A length of 10 covers two whole words, hence 8.
  EXPECT_EQ(xbox_CompareMemoryWord(words, sizeof(words), 7), 12u);
  EXPECT_EQ(xbox_CompareMemoryWord(words, 10, 7), 8u);  // whole words only
  EXPECT_EQ(xbox_CompareMemoryWord(words, sizeof(words), 9), 0u);
  XboxSectionHeader section{};
  section.name = ".text";
  EXPECT_EQ(XeLoadSection(&section), 0u);
  EXPECT_EQ(XeLoadSection(&section), 0u);
  EXPECT_EQ(XeUnloadSection(&section), 0u);
  // Two loads and one unload leave one reference, so loading a loaded section succeeds and is
  // counted.
  EXPECT_EQ(section.referenceCount, 1);
  EXPECT_EQ(XeLoadSection(nullptr), kStatusInvalidParameter);
  uint32_t value = 0;
  struct Smbus {
    uint8_t slave, command;
    uint32_t value;
  };
  // The last two devices have no values of their own in this table; reading them still succeeds
  // and gives 0, which the marker set before each read shows was written.
  for (const Smbus& s :
       {Smbus{0x20, 1, 0x50}, Smbus{0x20, 4, 1}, Smbus{0x20, 16, 50}, Smbus{0x98, 0, 35},
        Smbus{0x98, 1, 40}, Smbus{0x98, 7, 30}, Smbus{0xD4, 1, 0}, Smbus{0x42, 1, 0}}) {
    value = 0xEE;
    EXPECT_EQ(HalReadSMBusValue(s.slave, s.command, 0, &value), 0u);
    // The bytes are printed as int because a uint8_t would come out as a character.
    EXPECT_EQ(value, s.value) << int(s.slave) << " " << int(s.command);
  }
  EXPECT_EQ(HalReadSMBusValue(0x20, 1, 0, nullptr), kStatusInvalidParameter);
}

}  // namespace

namespace {

// The native export table names the host implementations of these services.
TEST(NativeExportRows, ThreadMemoryAndOtherServicesAreListed) {
  struct Case {
    uint32_t ordinal;
    const void* implementation;
  };
  const Case cases[] = {
      {5, reinterpret_cast<const void*>(&xbox_DebugBreakPoint)},
      {14, reinterpret_cast<const void*>(&ExAllocatePool)},
      {45, reinterpret_cast<const void*>(&HalReadSMBusValue)},
      {95, reinterpret_cast<const void*>(&KeBugCheck)},
      {113, reinterpret_cast<const void*>(&KeInitializeTimerEx)},
      {150, reinterpret_cast<const void*>(&KeSetTimerEx)},
      {159, reinterpret_cast<const void*>(&xbox_WaitSingle)},
      {184, reinterpret_cast<const void*>(&NtAllocateVirtualMemory)},
      {189, reinterpret_cast<const void*>(&NtCreateEvent)},
      {222, reinterpret_cast<const void*>(&NtReleaseSemaphore)},
      {246, reinterpret_cast<const void*>(&xbox_ObjectFromHandle)},
      {255, reinterpret_cast<const void*>(&PsCreateSystemThreadEx)},
      {302, reinterpret_cast<const void*>(&xbox_RaiseHostException)},
      {327, reinterpret_cast<const void*>(&XeLoadSection)},
      {360, reinterpret_cast<const void*>(&HalInitiateShutdown)},
  };
  // The addresses are compared and nothing is called, which is why services such as KeBugCheck and
  // HalInitiateShutdown can be in the list.
  for (const Case& c : cases)
    EXPECT_EQ(xbox_NativeExportFor(c.ordinal), c.implementation) << c.ordinal;
}

}  // namespace

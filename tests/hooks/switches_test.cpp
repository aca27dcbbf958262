// Switch readings: the four readings over the values a user may set, kept answers, the number
// parse and the hex filter.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/testbench.h"
#include "runtime/hooks/hooks_internal.h"

namespace {

struct ReadingCase {
  const char* name;
  const char* value;     // null: unset
  const char* expected;  // presence non-empty one number(default 7)
};

// Names are literals: the switch cache is keyed by the name's address.
const ReadingCase kReadingCases[] = {
    {"KVTEST_HOOK_SWITCH_EMPTY", "", "1 0 0 7"},
    {"KVTEST_HOOK_SWITCH_ZERO", "0", "1 1 0 0"},
    {"KVTEST_HOOK_SWITCH_ONE", "1", "1 1 1 1"},
    {"KVTEST_HOOK_SWITCH_HEX", "0x10", "1 1 0 16"},
    {"KVTEST_HOOK_SWITCH_OCTAL", "010", "1 1 0 8"},
    {"KVTEST_HOOK_SWITCH_TRAILING", "12abc", "1 1 1 12"},
    {"KVTEST_HOOK_SWITCH_UNSET", nullptr, "0 0 0 7"},
};

KV_CHILD_CASE(HookSwitchReadings) {
  for (const ReadingCase& c : kReadingCases) {
    // Each row gets three slots of its own, so no reading can answer from a slot that another
    // reading or row has filled.
    HookSwitchAnswer presence = -1, nonEmpty = -1, one = -1;
    std::printf("%s %d %d %d %llu\n", c.name, hook_SwitchPresent(c.name, &presence),
                hook_SwitchNonEmpty(c.name, &nonEmpty), hook_SwitchOne(c.name, &one),
                static_cast<unsigned long long>(hook_SwitchNumber(c.name, 7)));
  }
  return 0;
}

TEST(HookSwitches, ReadingsOfEachValue) {
  std::vector<kvtest::EnvChange> env;
  for (const ReadingCase& c : kReadingCases) {
    // An unset variable goes over as nullopt and an empty one as an empty string; the presence
    // reading tells them apart, 0 against 1.
    env.emplace_back(c.name,
                     c.value != nullptr ? std::optional<std::string>(c.value) : std::nullopt);
  }
  const kvtest::ChildResult child = kvtest::RunChild("HookSwitchReadings", env);
  ASSERT_TRUE(child.started);
  ASSERT_EQ(child.exitCode, 0u) << child.standardError;
  const std::vector<std::string> lines = kvtest::Lines(child.standardOutput);
  ASSERT_EQ(lines.size(), std::size(kReadingCases));
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i], std::string(kReadingCases[i].name) + " " + kReadingCases[i].expected);
  }
}

TEST(HookSwitches, AnswerIsKeptForTheRun) {
  static const char kName[] = "KVTEST_HOOK_SWITCH_LATE";
  HookSwitchAnswer answer = -1;
  EXPECT_FALSE(hook_SwitchPresent(kName, &answer));
  ASSERT_EQ(_putenv_s(kName, "1"), 0);
  // The slot was filled while the variable was unset, so setting it to 1 changes nothing here.
  EXPECT_FALSE(hook_SwitchPresent(kName, &answer));
  HookSwitchAnswer fresh = -1;
  EXPECT_FALSE(hook_SwitchOne(kName, &fresh)) << "the thread's cache keeps the first lookup";
  HookSwitchValue kept{};
  // The default 5 comes back, not the 1 now in the environment, because this reading also rests on
  // the first lookup.
  EXPECT_EQ(hook_SwitchNumberOnce(kName, 5, &kept), 5u);
  // An empty value makes _putenv_s remove the variable, so later tests in this process start
  // without it.
  _putenv_s(kName, "");
}

TEST(HookSwitches, NumberParse) {
  struct Case {
    const char* text;
    uint64_t expected;
  };
  // Null and empty text give the default 9, but text without leading digits gives 0. The prefix
  // sets the base: 017 is 1*8+7 = 15, while 019 stops at the 9 and gives 1.
  const Case cases[] = {{nullptr, 9},  {"", 9},      {"0", 0},    {"42", 42},
                        {"0x1F", 31},  {"0X1f", 31}, {"017", 15}, {"019", 1},
                        {"12abc", 12}, {"0x", 0},    {"-5", 0},   {"abc", 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(hook_ParseSwitchNumber(c.text, 9), c.expected) << (c.text ? c.text : "(null)");
  }
}

TEST(HookSwitches, HexFilter) {
  struct Case {
    const char* value;
    bool on;
    uint32_t object;
  };
  // The filter can be on with object 0, as for empty text and for 1. A hex value must be non-zero,
  // have only hex digits after the prefix and fit 32 bits; 0x123456789 has nine digits and turns
  // it off.
  const Case cases[] = {{nullptr, false, 0},
                        {"", true, 0},
                        {"1", true, 0},
                        {"0x00A1B2C0", true, 0xA1B2C0},
                        {"0XFFFFFFFF", true, ~0u},
                        {"0x0", false, 0},
                        {"0x", false, 0},
                        {"0x123456789", false, 0},
                        {"0x12G", false, 0}};
  for (const Case& c : cases) {
    // The flag starts opposite to the expected one and the object at 1, which no row expects, so
    // an output left unwritten fails.
    bool on = !c.on;
    uint32_t object = 1;
    hook_ReadHexFilter(c.value, &on, &object);
    EXPECT_EQ(on, c.on) << (c.value ? c.value : "(null)");
    EXPECT_EQ(object, c.object) << (c.value ? c.value : "(null)");
  }
}

}  // namespace

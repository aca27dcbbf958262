// The cached switch reader: one cache per thread keyed by the name's address, read once, never
// refreshed, absent variables cached as absent, and the live answer once the table is full.
#include "runtime/core/core.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Runs a body on a thread of its own, so it starts with an empty cache.
template <typename Body>
void OnFreshThread(Body body) {
  std::thread thread(body);
  thread.join();
}

std::string Text(const char* value) {
  return value == nullptr ? "(absent)" : value;
}

TEST(EnvSwitch, NullNameGivesNull) {
  OnFreshThread([] { EXPECT_EQ(host_EnvSwitch(nullptr), nullptr); });
}

TEST(EnvSwitch, FirstReadStaysForThatNamePointer) {
  static const char kName[] = "KV_TEST_SWITCH_FIRST_READ";
  ASSERT_EQ(_putenv_s(kName, "before"), 0);
  OnFreshThread([] {
    EXPECT_EQ(Text(host_EnvSwitch(kName)), "before");
    ASSERT_EQ(_putenv_s(kName, "after"), 0);
    EXPECT_EQ(Text(host_EnvSwitch(kName)), "before") << "never refreshed";
    // Another copy of the same name text is another key, read now.
    const std::string copy = kName;
    EXPECT_EQ(Text(host_EnvSwitch(copy.c_str())), "after");
    EXPECT_EQ(Text(host_EnvSwitch(kName)), "before");
  });
  // Another thread has its own cache.
  OnFreshThread([] { EXPECT_EQ(Text(host_EnvSwitch(kName)), "after"); });
  _putenv_s(kName, "");
}

TEST(EnvSwitch, AbsentVariableIsCachedAsAbsent) {
  static const char kName[] = "KV_TEST_SWITCH_ABSENT";
  _putenv_s(kName, "");  // removes it
  OnFreshThread([] {
    EXPECT_EQ(host_EnvSwitch(kName), nullptr);
    ASSERT_EQ(_putenv_s(kName, "1"), 0);
    EXPECT_EQ(host_EnvSwitch(kName), nullptr);
  });
  _putenv_s(kName, "");
}

TEST(EnvSwitch, CachedValueOutlivesLaterEnvironmentChanges) {
  static const char kName[] = "KV_TEST_SWITCH_STABLE";
  ASSERT_EQ(_putenv_s(kName, "kept-value"), 0);
  OnFreshThread([] {
    const char* value = host_EnvSwitch(kName);
    ASSERT_NE(value, nullptr);
    // Grow and rewrite the environment so the runtime library moves its storage.
    for (int i = 0; i < 200; ++i) {
      const std::string name = "KV_TEST_SWITCH_FILLER_" + std::to_string(i);
      _putenv_s(name.c_str(), std::string(64, 'x').c_str());
    }
    _putenv_s(kName, "changed");
    EXPECT_EQ(std::string(value), "kept-value");
    for (int i = 0; i < 200; ++i) {
      _putenv_s(("KV_TEST_SWITCH_FILLER_" + std::to_string(i)).c_str(), "");
    }
  });
  _putenv_s(kName, "");
}

TEST(EnvSwitch, FullTableAnswersWithoutCaching) {
  static const char kName[] = "KV_TEST_SWITCH_OVERFLOW";
  ASSERT_EQ(_putenv_s(kName, "one"), 0);
  OnFreshThread([] {
    // 1024 other names fill every slot of this thread's table.
    std::vector<std::unique_ptr<std::string>> names;
    for (int i = 0; i < 1024; ++i) {
      names.push_back(std::make_unique<std::string>("KV_TEST_SWITCH_UNSET_" + std::to_string(i)));
      EXPECT_EQ(host_EnvSwitch(names.back()->c_str()), nullptr);
    }
    EXPECT_EQ(Text(host_EnvSwitch(kName)), "one");
    ASSERT_EQ(_putenv_s(kName, "two"), 0);
    EXPECT_EQ(Text(host_EnvSwitch(kName)), "two") << "a full table does not cache";
    // The cached names still answer from their slots.
    EXPECT_EQ(host_EnvSwitch(names.front()->c_str()), nullptr);
  });
  _putenv_s(kName, "");
}

}  // namespace

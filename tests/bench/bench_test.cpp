// Tests of the test bench itself: child cases, their exit codes, environment and streams.
#include "bench/testbench.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include <windows.h>

namespace {

KV_CHILD_CASE(PrintsAndExits) {
  const char* value = std::getenv("KV_BENCH_VALUE");
  std::printf("out:%s\n", value ? value : "(unset)");
  std::fprintf(stderr, "err:%s\n", std::getenv("KV_BENCH_REMOVED") ? "present" : "absent");
  return 42;
}

KV_CHILD_CASE(Crashes) {
  volatile int* nowhere = nullptr;
  *nowhere = 1;
  return 0;
}

TEST(ChildProcess, CarriesEnvironmentStreamsAndExitCode) {
  _putenv_s("KV_BENCH_REMOVED", "1");
  auto result = kvtest::RunChild("PrintsAndExits",
                                 {{"KV_BENCH_VALUE", "seven"}, {"KV_BENCH_REMOVED", std::nullopt}});
  ASSERT_TRUE(result.started);
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.exitCode, 42u);
  EXPECT_EQ(kvtest::Lines(result.standardOutput), std::vector<std::string>{"out:seven"});
  EXPECT_EQ(kvtest::Lines(result.standardError), std::vector<std::string>{"err:absent"});
}

TEST(ChildProcess, CrashEndsWithTheExceptionCode) {
  auto result = kvtest::RunChild("Crashes");
  ASSERT_TRUE(result.started);
  EXPECT_EQ(result.exitCode, 0xC0000005u);
}

TEST(ChildProcess, UnknownCaseIsReported) {
  auto result = kvtest::RunChild("NoSuchCase");
  EXPECT_EQ(result.exitCode, 250u);
}

TEST(TempFolder, RemovalDoesNotFollowDirectoryLinks) {
  kvtest::TempFolder outside;
  ASSERT_TRUE(outside.WriteFile(L"keep\\precious.txt", "data"));
  std::wstring linkPath;
  {
    kvtest::TempFolder folder;
    ASSERT_TRUE(folder.WriteFile(L"a\\b\\file.txt", "x"));
    linkPath = folder.Join(L"a\\link");
    ASSERT_TRUE(kvtest::MakeDirectoryLink(linkPath, outside.Join(L"keep")));
    ASSERT_EQ(folder.ReadFile(L"a\\link\\precious.txt").value_or(""), "data");
  }
  // Wine cannot remove a link to a folder that holds entries; Windows removes the link itself.
  if (!kvtest::RunningUnderWine()) {
    EXPECT_EQ(GetFileAttributesW(linkPath.c_str()), INVALID_FILE_ATTRIBUTES);
  }
  EXPECT_EQ(outside.ReadFile(L"keep\\precious.txt").value_or(""), "data");
}

}  // namespace

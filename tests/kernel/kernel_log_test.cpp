// The kernel log: threshold from XBOX_LOG_LEVEL, the line format, the log file, the preview
// log hand-over of ERROR and WARN lines, and silence with logging off. Each case runs in a
// child process inside its own working folder, since the log file lives there and the switch
// is read once.
#include <windows.h>

#include <atomic>
#include <optional>
#include <regex>
#include <thread>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bench/testbench.h"
#include "tests/fixtures/preview_log_drain.h"
#include "runtime/core/core.h"
#include "runtime/kernel/kernel.h"
#include "tests/kernel/kernel_fixture.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Every file of the preview log folder "preview" of the working folder, concatenated.
std::string PreviewLogText(const kvtest::TempFolder& folder) {
  std::string text;
  WIN32_FIND_DATAW entry;
  HANDLE find = FindFirstFileW(folder.Join(L"preview\\*.log").c_str(), &entry);
  // With no folder or no matching file the result is empty text. A caller that checks for missing
  // words must therefore also check for a text that has to be there, or it would pass on nothing.
  if (find == INVALID_HANDLE_VALUE) return text;
  do {
    // cFileName is the bare file name, so the folder is put in front again. A file that cannot be
    // read adds nothing and does not stop the loop.
    if (auto bytes = folder.ReadFile(std::wstring(L"preview\\") + entry.cFileName)) text += *bytes;
  } while (FindNextFileW(find, &entry));
  FindClose(find);
  return text;
}

// Writes one line per level with its own text, so the log shows which levels passed the threshold.
// The warning also carries a format argument, which the tests look for as "class 9". Level 7 lies
// beyond the trace level and must not appear even at the highest threshold.
void LogEveryLevel() {
  xbox_KernelLog(kKernelLogError, "XBOX", "marker level 0");
  xbox_KernelLog(kKernelLogWarn, "FILE", "NtQueryInformationFile: unhandled class %u", 9u);
  xbox_KernelLog(kKernelLogInfo, "PATH", "marker level 2");
  xbox_KernelLog(kKernelLogDebug, "IO", "marker level 3");
  xbox_KernelLog(kKernelLogTrace, "CRYPTO", "marker level 4");
  xbox_KernelLog(7, "OB", "marker level 7");
}

// Hands the threshold in use back as the exit code, so the parent can compare it with the lines
// that were written. The marker lines must stay between init and shutdown, because only there do
// they go to the log file.
KV_CHILD_CASE(KernelLogLevels) {
  xbox_SetKernelLogging(true);
  xbox_KernelInit();
  LogEveryLevel();
  xbox_KernelShutdown();
  return xbox_KernelLogLevel();
}

// Numbers outside 0 to 4 are clamped: "9" gives 4 and "-3" gives 0. Text without leading digits
// counts as 0, while "2x" keeps its leading 2. Without the variable the level is 2.
TEST(KernelLog, ThresholdComesFromLogLevelSwitch) {
  struct Case {
    const char* value;  // null: unset
    int level;
  };
  const Case cases[] = {{nullptr, 2}, {"0", 0},  {"3", 3},   {"4", 4},
                        {"9", 4},     {"-3", 0}, {"abc", 0}, {"2x", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    kvtest::TempFolder folder;
    // Starts from an explicit removal, so that a value set in the environment of the test run does
    // not reach the unset case.
    std::vector<kvtest::EnvChange> env = {{"XBOX_LOG_LEVEL", std::nullopt}};
    if (c.value) env[0].second = c.value;
    kvtest::ChildResult r = kvtest::RunChild("KernelLogLevels", env, folder.Path());
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.exitCode, static_cast<uint32_t>(c.level));
    std::optional<std::string> log = folder.ReadFile(L"xbox_kernel.log");
    ASSERT_TRUE(log.has_value());
    // The lowest possible threshold is 0, so the error line is expected for each case.
    EXPECT_EQ(log->find("marker level 0") != std::string::npos, true);
    EXPECT_EQ(log->find("unhandled class 9") != std::string::npos, c.level >= 1);
    EXPECT_EQ(log->find("marker level 2") != std::string::npos, c.level >= 2);
    EXPECT_EQ(log->find("marker level 3") != std::string::npos, c.level >= 3);
    EXPECT_EQ(log->find("marker level 4") != std::string::npos, c.level >= 4);
    EXPECT_EQ(log->find("marker level 7"), std::string::npos);
    EXPECT_EQ(r.standardError.find("marker level"), std::string::npos);
  }
}

// Runs at level 4 so that each level word appears. The word is padded to five characters and the
// category to six: "IO" gets four blanks and "CRYPTO" none.
TEST(KernelLog, LinesHaveTimeLevelWordAndPaddedCategory) {
  kvtest::TempFolder folder;
  kvtest::ChildResult r =
      kvtest::RunChild("KernelLogLevels", {{"XBOX_LOG_LEVEL", "4"}}, folder.Path());
  ASSERT_EQ(r.exitCode, 4u);
  std::optional<std::string> log = folder.ReadFile(L"xbox_kernel.log");
  ASSERT_TRUE(log.has_value());
  const std::vector<std::string> lines = kvtest::Lines(*log);
  const char* const expected[] = {
      R"(\[\d\d:\d\d:\d\d\.\d\d\d\] INFO  \[THUNK \] === Xbox Kernel Replacement Layer initializing ===)",
      R"(\[\d\d:\d\d:\d\d\.\d\d\d\] INFO  \[THUNK \] Kernel version: 1\.0\.5849\.0 \(emulated\))",
      R"(\[\d\d:\d\d:\d\d\.\d\d\d\] ERROR \[XBOX  \] marker level 0)",
      R"(\[\d\d:\d\d:\d\d\.\d\d\d\] WARN  \[FILE  \] NtQueryInformationFile: unhandled class 9)",
      R"(\[\d\d:\d\d:\d\d\.\d\d\d\] INFO  \[PATH  \] marker level 2)",
      R"(\[\d\d:\d\d:\d\d\.\d\d\d\] DEBUG \[IO    \] marker level 3)",
      R"(\[\d\d:\d\d:\d\d\.\d\d\d\] TRACE \[CRYPTO\] marker level 4)",
      R"(\[\d\d:\d\d:\d\d\.\d\d\d\] INFO  \[THUNK \] === Xbox Kernel Replacement Layer shutting down ===)",
  };
  // Index of the next expected pattern. It moves on only when a whole line matches, so the
  // patterns must occur in this order, while other lines, such as the thunk table report, may
  // stand between them.
  size_t next = 0;
  for (const std::string& line : lines) {
    // The bound is tested first, since lines may follow after the last pattern has matched.
    if (next < std::size(expected) && std::regex_match(line, std::regex(expected[next]))) ++next;
  }
  EXPECT_EQ(next, std::size(expected)) << *log;
}

// Prints the counts of this very process, so the parent can build the expected log text without
// fixed numbers. They are read after init, which reports the table fill.
KV_CHILD_CASE(KernelLogStartLines) {
  xbox_KernelInit();
  uint32_t resolved = 0, unresolved = 0;
  xbox_NativeExportCounts(&resolved, &unresolved);
  xbox_KernelShutdown();
  std::printf("%u %u\n", resolved, unresolved);
  return 0;
}

TEST(KernelLog, StartReportsTheNativeTableFill) {
  kvtest::TempFolder folder;
  kvtest::ChildResult r = kvtest::RunChild("KernelLogStartLines", {}, folder.Path());
  ASSERT_EQ(r.exitCode, 0u);
  unsigned resolved = 0, unresolved = 0;
  ASSERT_EQ(std::sscanf(r.standardOutput.c_str(), "%u %u", &resolved, &unresolved), 2);
  std::optional<std::string> log = folder.ReadFile(L"xbox_kernel.log");
  ASSERT_TRUE(log.has_value());
  char line[128];
  std::snprintf(line, sizeof(line), "Thunk table: %u/378 resolved, %u unresolved", resolved,
                unresolved);
  EXPECT_THAT(*log, HasSubstr(line));
  std::snprintf(line, sizeof(line), "WARNING: %u kernel imports are unresolved - game may crash!",
                unresolved);
  // The warning must be there exactly when something is unresolved. With a count of 0 the text
  // built above has to be missing.
  EXPECT_EQ(log->find(line) != std::string::npos, unresolved > 0);
  EXPECT_THAT(*log, HasSubstr("=== Xbox Kernel Replacement Layer ready ==="));
}

// The parent passes the logging choice by the mere presence of the variable; its value is not
// read. Exit code 3 tells a preview log that did not start from a failed check of the lines.
KV_CHILD_CASE(KernelLogPreview) {
  const bool on = std::getenv("KV_TEST_LOGGING_ON") != nullptr;
  if (!host_PreviewLogStart(L"preview")) return 3;
  xbox_SetKernelLogging(on);
  xbox_KernelInit();
  xbox_KernelLog(kKernelLogError, "XBOX", "preview marker error");
  xbox_KernelLog(kKernelLogWarn, "FILE", "preview marker warn");
  xbox_KernelLog(kKernelLogInfo, "FILE", "preview marker info");
  xbox_KernelShutdown();
  kvtest::StopPreviewLogWhenWritten(L"preview");
  return 0;
}

TEST(KernelLog, ErrorAndWarnLinesReachThePreviewLogOnlyWithLoggingOn) {
  for (bool on : {true, false}) {
    SCOPED_TRACE(on);
    kvtest::TempFolder folder;
    // Removes the switch that turns preview logs off, in case the environment of the test run has
    // it set.
    std::vector<kvtest::EnvChange> env = {{"KESTRION_DISABLE_PREVIEW_LOGS", std::nullopt}};
    if (on) env.push_back({"KV_TEST_LOGGING_ON", "1"});
    kvtest::ChildResult r = kvtest::RunChild("KernelLogPreview", env, folder.Path());
    ASSERT_EQ(r.exitCode, 0u);
    const std::string preview = PreviewLogText(folder);
    // Checked in both rounds: with logging off the preview log itself still exists, so the missing
    // markers come from the kernel log switch and not from an absent file.
    EXPECT_THAT(preview, HasSubstr("preview-log-v1"));
    EXPECT_EQ(preview.find("preview marker error") != std::string::npos, on);
    EXPECT_EQ(preview.find("preview marker warn") != std::string::npos, on);
    EXPECT_THAT(preview, Not(HasSubstr("preview marker info")));
    // With logging off nothing is written anywhere: no file, nothing on standard error.
    EXPECT_EQ(folder.ReadFile(L"xbox_kernel.log").has_value(), on);
    if (!on) {
      EXPECT_EQ(r.standardError, "");
    }
  }
}

// One line before init, some inside and one after shutdown, to show where each of them ends up.
// The case does not switch logging on itself and relies on it being on by default.
KV_CHILD_CASE(KernelLogOutsideInitAndShutdown) {
  xbox_KernelLog(kKernelLogInfo, "THUNK", "before init %d", 1);
  xbox_KernelInit();
  xbox_KernelLog(kKernelLogInfo, "THUNK", "inside");
  // Logs an error and returns, so the shutdown below is still reached.
  xbox_UnresolvedThunk();
  xbox_KernelShutdown();
  xbox_KernelLog(kKernelLogWarn, "THUNK", "after shutdown");
  return 0;
}

TEST(KernelLog, LinesOutsideTheLayerGoToStandardError) {
  kvtest::TempFolder folder;
  kvtest::ChildResult r = kvtest::RunChild("KernelLogOutsideInitAndShutdown", {}, folder.Path());
  ASSERT_EQ(r.exitCode, 0u);
  // The searched texts end in "\n", which would not match directly after the message while a
  // carriage return stands there.
  const std::string err = kvtest::WithoutCarriageReturns(r.standardError);
  EXPECT_THAT(err, HasSubstr("] INFO  [THUNK ] before init 1\n"));
  EXPECT_THAT(err, HasSubstr("] WARN  [THUNK ] after shutdown\n"));
  EXPECT_THAT(r.standardError, Not(HasSubstr("inside")));
  std::optional<std::string> log = folder.ReadFile(L"xbox_kernel.log");
  ASSERT_TRUE(log.has_value());
  EXPECT_THAT(kvtest::WithoutCarriageReturns(*log), HasSubstr("] INFO  [THUNK ] inside\n"));
  EXPECT_THAT(*log, HasSubstr("] ERROR [THUNK ] Call to unresolved kernel thunk! Return address "
                              "is on the stack."));
  EXPECT_THAT(*log, Not(HasSubstr("before init")));
}

// Lines written on another thread while the layer starts and shuts down again and again:
// the log's lock is never used while it is deleted, so every line is whole and the process
// ends normally.
KV_CHILD_CASE(KernelLogShutdownRace) {
  std::atomic<bool> stop{false};
  std::thread writer([&stop] {
    // Depending on the moment, a line meets the layer up or down, so it lands in the log file or
    // on standard error.
    for (uint32_t i = 0; !stop.load(); ++i) xbox_KernelLog(kKernelLogInfo, "OB", "worker %u", i);
  });
  for (int cycle = 0; cycle < 300; ++cycle) {
    xbox_KernelInit();
    xbox_KernelShutdown();
  }
  // Must come before the join, as the writer loops until it sees the flag.
  stop = true;
  writer.join();
  return 0;
}

TEST(KernelLog, LinesOfOtherThreadsSurviveRepeatedShutdowns) {
  kvtest::TempFolder folder;
  kvtest::ChildResult r = kvtest::RunChild("KernelLogShutdownRace", {}, folder.Path());
  ASSERT_EQ(r.exitCode, 0u);
  // Accepts only whole lines with time, level word and category. Two lines mixed into each other
  // or a cut line would normally break this form.
  const std::regex whole(R"(\[\d\d:\d\d:\d\d\.\d{3}\] (INFO |WARN |ERROR) \[[A-Z]+ *\] .+)");
  std::string text = r.standardError;
  // Both destinations are checked together, because the writer's lines are spread over them.
  if (std::optional<std::string> log = folder.ReadFile(L"xbox_kernel.log")) text += *log;
  size_t lines = 0;
  for (const std::string& line : kvtest::Lines(text)) {
    ++lines;
    ASSERT_TRUE(std::regex_match(line, whole)) << line;
  }
  // Without this the loop above would also pass on empty output.
  EXPECT_GT(lines, 0u);
}

}  // namespace

// Tests of the test bench itself: child cases, their exit codes, environment and streams.
#include "bench/testbench.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <windows.h>

namespace {

// Runs only in a child started with --kv-child=PrintsAndExits. Each stream reports a different
// variable, so a test can tell a value that was passed on from one that was removed, and stdout
// from stderr. The code 42 can't be mistaken for a plain success or failure.
KV_CHILD_CASE(PrintsAndExits) {
  const char* value = std::getenv("KV_BENCH_VALUE");
  std::printf("out:%s\n", value ? value : "(unset)");
  std::fprintf(stderr, "err:%s\n", std::getenv("KV_BENCH_REMOVED") ? "present" : "absent");
  return 42;
}

KV_CHILD_CASE(Crashes) {
  // The volatile pointer keeps the compiler from dropping the store, which has to fault at run
  // time.
  volatile int* nowhere = nullptr;
  *nowhere = 1;
  return 0;
}

TEST(ChildProcess, CarriesEnvironmentStreamsAndExitCode) {
  // Set in the parent first, because the child's block starts as a copy of the parent's
  // environment. Without it, "absent" would hold even if std::nullopt erased nothing.
  _putenv_s("KV_BENCH_REMOVED", "1");
  auto result = kvtest::RunChild("PrintsAndExits",
                                 {{"KV_BENCH_VALUE", "seven"}, {"KV_BENCH_REMOVED", std::nullopt}});
  ASSERT_TRUE(result.started);
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.exitCode, 42u);
  EXPECT_EQ(kvtest::Lines(result.standardOutput), std::vector<std::string>{"out:seven"});
  EXPECT_EQ(kvtest::Lines(result.standardError), std::vector<std::string>{"err:absent"});
}

// Through the host shell: the same environment, streams and exit code.
TEST(ChildProcess, AHostEnvironmentRunCarriesTheSame) {
  _putenv_s("KV_BENCH_REMOVED", "1");
  // The empty program name stands for this test executable.
  auto result = kvtest::RunProgramInHostEnvironment(
      L"", {L"--kv-child=PrintsAndExits"},
      {{"KV_BENCH_VALUE", "seven"}, {"KV_BENCH_REMOVED", std::nullopt}});
  if (!result.started) GTEST_SKIP() << "no host shell";
  EXPECT_FALSE(result.timedOut);
  // This code has travelled as text: the shell echoes $? into a file, which is parsed back into a
  // number. A host exit status has only eight bits, so a test value here must stay below 256.
  EXPECT_EQ(result.exitCode, 42u);
  EXPECT_EQ(kvtest::Lines(result.standardOutput), std::vector<std::string>{"out:seven"});
  EXPECT_EQ(kvtest::Lines(result.standardError), std::vector<std::string>{"err:absent"});
}

TEST(ChildProcess, CrashEndsWithTheExceptionCode) {
  auto result = kvtest::RunChild("Crashes");
  ASSERT_TRUE(result.started);
  // An unhandled access violation ends a process with its exception code as the exit code.
  EXPECT_EQ(result.exitCode, 0xC0000005u);
}

// A start that fails records GetLastError; one that fails with ERROR_INTERNAL_ERROR (what
// Wine gives when it cannot map the new process's shared user data) is tried once more.
TEST(ChildProcess, FailedStartsRecordTheErrorAndAnInternalErrorIsRetriedOnce) {
  // The first two fields are the injected failures and their error; the rest is what the
  // ChildResult must then hold, with starts counting attempts, failed ones included.
  struct Case {
    uint32_t failures;
    uint32_t error;
    bool started;
    uint32_t startError;
    uint32_t starts;
  };
  // In the second row attempt 1 fails with the retried error and attempt 2 is real, so starts is
  // 2. In the third both attempts fail and the limit of two ends the loop. In the last another
  // error ends it after one attempt.
  const Case cases[] = {
      {0, 0, true, 0, 1},
      {1, ERROR_INTERNAL_ERROR, true, 0, 2},
      {2, ERROR_INTERNAL_ERROR, false, ERROR_INTERNAL_ERROR, 2},
      {1, ERROR_ACCESS_DENIED, false, ERROR_ACCESS_DENIED, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failures);
    // The count is a global of this process that each attempt uses up, so it must be set just
    // before the run.
    kvtest::FailNextStartsForTest(c.failures, c.error);
    const kvtest::ChildResult result = kvtest::RunChild("PrintsAndExits");
    EXPECT_EQ(result.started, c.started);
    EXPECT_EQ(result.startError, c.startError);
    EXPECT_EQ(result.starts, c.starts);
    if (c.started) {
      EXPECT_EQ(result.exitCode, 42u);
    }
  }
  // With injection off, the next error comes from CreateProcessW itself.
  kvtest::FailNextStartsForTest(0, 0);
  const kvtest::ChildResult missing = kvtest::RunProgram(L"C:\\no\\such\\program.exe", {});
  EXPECT_FALSE(missing.started);
  EXPECT_TRUE(missing.startError == ERROR_FILE_NOT_FOUND ||
              missing.startError == ERROR_PATH_NOT_FOUND)
      << missing.startError;
  EXPECT_EQ(missing.starts, 1u);
}

// Waits, holding the streams it inherited, until the event named in KV_BENCH_RELEASE is set (at
// most a minute).
KV_CHILD_CASE(LingersUntilReleased) {
  const char* name = std::getenv("KV_BENCH_RELEASE");
  HANDLE release = name != nullptr ? OpenEventA(SYNCHRONIZE, FALSE, name) : nullptr;
  if (release == nullptr) return 2;
  // The limit keeps a process from staying behind if the test dies before it sets the event.
  WaitForSingleObject(release, 60000);
  CloseHandle(release);
  return 0;
}

// Starts a lingering process that inherits both streams, prints its process id and ends.
KV_CHILD_CASE(LeavesAProcessHoldingItsStreams) {
  wchar_t program[MAX_PATH];
  GetModuleFileNameW(nullptr, program, MAX_PATH);
  std::wstring commandLine = L"\"" + std::wstring(program) + L"\" --kv-child=LingersUntilReleased";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process{};
  // Inheriting handles (TRUE) hands on the pipe ends, and the null environment passes
  // KV_BENCH_RELEASE along. The command line is a mutable string because CreateProcessW may write
  // to its buffer.
  if (!CreateProcessW(program, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                      &startup, &process)) {
    return 3;
  }
  std::printf("lingering %lu\n", static_cast<unsigned long>(process.dwProcessId));
  std::fprintf(stderr, "ending\n");
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return 7;
}

// The result comes when the child ends, though a process it started still holds its streams.
TEST(ChildProcess, EndsWithTheChildNotWithTheLastHolderOfItsStreams) {
  // The process id keeps test programs running side by side from releasing each other's processes.
  const std::string name = "KvBenchRelease-" + std::to_string(GetCurrentProcessId());
  // Manual reset: once set, the event stays set, even for a wait that begins later.
  HANDLE release = CreateEventA(nullptr, TRUE, FALSE, name.c_str());
  ASSERT_NE(release, nullptr);
  const kvtest::ChildResult result =
      kvtest::RunChild("LeavesAProcessHoldingItsStreams", {{"KV_BENCH_RELEASE", name}});
  unsigned long lingeringId = 0;
  const bool listed = std::sscanf(result.standardOutput.c_str(), "lingering %lu", &lingeringId) == 1;
  HANDLE lingering = listed ? OpenProcess(SYNCHRONIZE, FALSE, lingeringId) : nullptr;
  // A wait of zero only polls: WAIT_TIMEOUT means the process is still alive. This must come
  // before SetEvent, which lets it end.
  const bool stillRunning = lingering != nullptr && WaitForSingleObject(lingering, 0) == WAIT_TIMEOUT;
  SetEvent(release);
  if (lingering != nullptr) {
    WaitForSingleObject(lingering, 10000);
    CloseHandle(lingering);
  }
  CloseHandle(release);
  // The assertions wait until the lingering process is released and the handles are closed, since
  // a failed ASSERT leaves the test at once.
  ASSERT_TRUE(result.started);
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.exitCode, 7u);
  EXPECT_TRUE(listed) << result.standardOutput;
  EXPECT_EQ(kvtest::Lines(result.standardError), std::vector<std::string>{"ending"});
  EXPECT_TRUE(stillRunning);
}

TEST(ChildProcess, UnknownCaseIsReported) {
  auto result = kvtest::RunChild("NoSuchCase");
  // An unknown name still starts a child; only its exit code tells.
  EXPECT_EQ(result.exitCode, 250u);
}

TEST(TempFolder, RemovalDoesNotFollowDirectoryLinks) {
  kvtest::TempFolder outside;
  ASSERT_TRUE(outside.WriteFile(L"keep\\precious.txt", "data"));
  std::wstring linkPath;
  {
    // The inner scope ends this folder's life, and so triggers its removal, while the outside
    // folder still exists to be checked.
    kvtest::TempFolder folder;
    ASSERT_TRUE(folder.WriteFile(L"a\\b\\file.txt", "x"));
    linkPath = folder.Join(L"a\\link");
    ASSERT_TRUE(kvtest::MakeDirectoryLink(linkPath, outside.Join(L"keep")));
    // Shows that the link really leads outside; otherwise the file's survival would prove nothing.
    ASSERT_EQ(folder.ReadFile(L"a\\link\\precious.txt").value_or(""), "data");
  }
  // Wine cannot remove a link to a folder that holds entries; Windows removes the link itself.
  if (!kvtest::RunningUnderWine()) {
    EXPECT_EQ(GetFileAttributesW(linkPath.c_str()), INVALID_FILE_ATTRIBUTES);
  }
  EXPECT_EQ(outside.ReadFile(L"keep\\precious.txt").value_or(""), "data");
}

TEST(TempFolder, RemovalLeavesTheTargetsOfFileAndEmptyFolderLinks) {
  kvtest::TempFolder outside;
  ASSERT_TRUE(outside.WriteFile(L"target.txt", "data"));
  // The linked folder stays empty so that Wine can remove the link too, which lets the last check
  // run everywhere.
  ASSERT_TRUE(CreateDirectoryW(outside.Join(L"empty").c_str(), nullptr));
  std::wstring folderPath;
  {
    kvtest::TempFolder folder;
    folderPath = folder.Path();
    ASSERT_TRUE(folder.WriteFile(L"plain.txt", "x"));
    ASSERT_TRUE(kvtest::MakeFileLink(folder.Join(L"file-link"), outside.Join(L"target.txt")));
    ASSERT_TRUE(kvtest::MakeDirectoryLink(folder.Join(L"folder-link"), outside.Join(L"empty")));
  }
  EXPECT_EQ(outside.ReadFile(L"target.txt").value_or(""), "data");
  const DWORD empty = GetFileAttributesW(outside.Join(L"empty").c_str());
  // INVALID_FILE_ATTRIBUTES has every bit set, so the directory bit alone would also pass for a
  // missing folder.
  EXPECT_TRUE(empty != INVALID_FILE_ATTRIBUTES && (empty & FILE_ATTRIBUTE_DIRECTORY));
  EXPECT_EQ(GetFileAttributesW(folderPath.c_str()), INVALID_FILE_ATTRIBUTES);
}

}  // namespace

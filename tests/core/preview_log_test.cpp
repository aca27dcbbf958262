// The preview log: line format and header, repeat and rate throttling under a test clock,
// privileged lines that are never lost, file rotation and pruning, the crash record and the
// executable digest. A session runs once per process, so each session is a child case that
// writes into a temporary folder the parent then reads.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bench/testbench.h"
#include "runtime/core/core.h"
#include "runtime/core/diagnostics_internal.h"
#include "tests/core/diagnostics_test_support.h"

namespace {

using kvtest::ChildVariable;
using kvtest::Normalised;

using ::testing::ElementsAre;
using ::testing::HasSubstr;

MATCHER_P(FullyMatches, pattern, std::string("matches ") + pattern) {
  return std::regex_match(arg, std::regex(pattern));
}

constexpr const char kFolderVariable[] = "KVTEST_PREVIEW_LOG_FOLDER";

// ---- the child side ----

std::atomic<uint64_t> g_testNow{0};
uint64_t TestClock() {
  return g_testNow.load();
}

std::wstring ChildFolder() {
  wchar_t buffer[1024];
  DWORD length = GetEnvironmentVariableW(L"KVTEST_PREVIEW_LOG_FOLDER", buffer, 1024);
  return length > 0 && length < 1024 ? std::wstring(buffer, length) : std::wstring();
}

// Waits (at most 10 s) until the writer has taken every queued line.
void WaitForDrain() {
  for (int i = 0; i < 1000; ++i) {
    AcquireSRWLockShared(&host_PreviewLogState.lock);
    const uint32_t queued = host_PreviewLogState.count;
    ReleaseSRWLockShared(&host_PreviewLogState.lock);
    if (queued == 0) return;
    Sleep(10);
  }
}

// Holds the writer still (never while it holds the ring lock) so that no drain competes with
// the producer's try-lock; the counts of a burst are then exact.
void PauseWriter() {
  for (;;) {
    SuspendThread(host_PreviewLogState.writer);
    if (TryAcquireSRWLockExclusive(&host_PreviewLogState.lock)) {
      ReleaseSRWLockExclusive(&host_PreviewLogState.lock);
      return;
    }
    ResumeThread(host_PreviewLogState.writer);
    Sleep(1);
  }
}
void ResumeWriter() {
  ResumeThread(host_PreviewLogState.writer);
}

// Starts a session in the folder named by the parent under the test clock (at `start` ms) and
// waits until its writer runs (it has then also read the clock for its 5 s report).
bool StartChildSession(uint64_t start) {
  g_testNow = start;
  host_SetPreviewLogClock(&TestClock);
  if (!host_PreviewLogStart(ChildFolder().c_str())) return false;
  WaitForDrain();
  return true;
}

// One format pointer for the repeat checks.
void LogRepeated(int value) {
  host_PreviewLog("repeat", "same format value=%d", value);
}

// ---- the parent side ----

struct LogFile {
  std::wstring name;
  std::string text;
};

// The files of the folder, sorted by name.
std::vector<LogFile> ReadFolder(const kvtest::TempFolder& folder) {
  std::vector<LogFile> files;
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(folder.Join(L"*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return files;
  do {
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    files.push_back({found.cFileName, folder.ReadFile(found.cFileName).value_or("")});
  } while (FindNextFileW(search, &found));
  FindClose(search);
  std::sort(files.begin(), files.end(),
            [](const LogFile& a, const LogFile& b) { return a.name < b.name; });
  return files;
}

bool IsCrashFile(const std::wstring& name) {
  return name.size() > 9 && name.compare(name.size() - 9, 9, L"-9999.log") == 0;
}

// The running files of the one session the child wrote (names not in `before`).
std::vector<LogFile> SessionFiles(const kvtest::TempFolder& folder,
                                  const std::vector<std::wstring>& before = {}) {
  std::vector<LogFile> files;
  for (LogFile& file : ReadFolder(folder)) {
    if (IsCrashFile(file.name)) continue;
    if (std::find(before.begin(), before.end(), file.name) != before.end()) continue;
    files.push_back(std::move(file));
  }
  return files;
}

constexpr const char kHeaderPattern[] =
    "preview-log-v1 session=(preview-[0-9A-F]{16}-([0-9A-F]{8})) "
    "utc=\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}\\.\\d{3}Z pid=(\\d+) "
    "exe_sha256=([0-9A-F]{64}|unavailable)";
constexpr const char kHeaderSecondLine[] =
    "Times below are monotonic milliseconds since session start. F8 marks a glitch.";

// The lines after the two header lines of every session file, in file order.
std::vector<std::string> SessionLines(const std::vector<LogFile>& files) {
  std::vector<std::string> lines;
  for (const LogFile& file : files) {
    std::vector<std::string> fileLines = kvtest::Lines(file.text);
    for (size_t i = 2; i < fileLines.size(); ++i) lines.push_back(fileLines[i]);
  }
  return lines;
}

std::vector<std::string> LinesOfTag(const std::vector<std::string>& lines, const std::string& tag) {
  std::vector<std::string> result;
  const std::string marker = "] [" + tag + "] ";
  for (const std::string& line : lines) {
    if (line.find(marker) != std::string::npos) result.push_back(line);
  }
  return result;
}

kvtest::ChildResult RunSession(const char* caseName, const kvtest::TempFolder& folder,
                               std::vector<kvtest::EnvChange> env = {}) {
  env.push_back({kFolderVariable, kvtest::Utf8(folder.Path())});
  return kvtest::RunChild(caseName, env);
}

// ---- header and line format ----

KV_CHILD_CASE(PreviewLogFormatSession) {
  if (!StartChildSession(5000)) return 10;
  g_testNow = 5042;
  host_PreviewLog("format", "carriage%c\rline%c\nend", '+', '+');
  host_PreviewLog("long", "%s", std::string(2000, 'x').c_str());
  host_PreviewLogStop();
  return 0;
}

TEST(PreviewLog, WritesHeaderThenFormattedLines) {
  kvtest::TempFolder folder;
  kvtest::ChildResult child = RunSession("PreviewLogFormatSession", folder);
  ASSERT_TRUE(child.started);
  ASSERT_EQ(child.exitCode, 0u) << child.standardError;

  std::vector<LogFile> files = SessionFiles(folder);
  ASSERT_EQ(files.size(), 1u);
  std::vector<std::string> lines = kvtest::Lines(files[0].text);
  ASSERT_GE(lines.size(), 6u);
  std::smatch header;
  ASSERT_TRUE(std::regex_match(lines[0], header, std::regex(kHeaderPattern))) << lines[0];
  EXPECT_EQ(lines[1], kHeaderSecondLine);
  // The session name carries the writer's process id; the file is named after the session.
  EXPECT_EQ(std::stoul(header[2].str(), nullptr, 16), std::stoul(header[3].str()));
  EXPECT_EQ(kvtest::Utf8(files[0].name), header[1].str() + "-0000.log");
  // The digest is the one of this very program.
  char digest[65];
  wchar_t program[MAX_PATH];
  GetModuleFileNameW(nullptr, program, MAX_PATH);
  ASSERT_TRUE(host_FileSha256(program, digest));
  EXPECT_EQ(header[4].str(), digest);

  EXPECT_THAT(lines[2],
              FullyMatches("\\[0\\] \\[session\\] utc_filetime=[0-9]+ logical_cpus=[0-9]+ "
                           "ram_mb=[0-9]+ limit_mb=4 retained_files=16"));
  EXPECT_EQ(lines[3], "[42] [format] carriage+ line+ end");
  const std::string longPrefix = "[42] [long] ";
  EXPECT_EQ(lines[4], longPrefix + std::string(765 - longPrefix.size(), 'x'));
  EXPECT_EQ(lines[5], "[42] [session] clean shutdown");
  // Every line ends with one line feed; no carriage return survives.
  EXPECT_EQ(files[0].text.find('\r'), std::string::npos);
  EXPECT_EQ(files[0].text.back(), '\n');

  // The session's crash file exists and stays empty without a crash.
  std::vector<LogFile> all = ReadFolder(folder);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(kvtest::Utf8(all[1].name), header[1].str() + "-9999.log");
  EXPECT_EQ(all[1].text, "");
}

// ---- repeat and rate throttling ----

KV_CHILD_CASE(PreviewLogThrottleSession) {
  if (!StartChildSession(0)) return 10;
  PauseWriter();
  LogRepeated(1);  // written
  LogRepeated(2);  // same format at once: dropped
  g_testNow = 999;
  LogRepeated(3);  // 999 ms later: dropped
  g_testNow = 1999;
  LogRepeated(4);  // 1000 ms after the last written one: written
  host_PreviewLogEvery("repeat", "same format value=%d", 5);  // never de-duplicated

  g_testNow = 3000;  // a fresh second
  for (int i = 0; i < 70; ++i) host_PreviewLogEvery("rate", "rate line %d", i);
  host_PreviewLog("session", "privileged in a full second");
  for (int i = 0; i < 3; ++i) host_PreviewLog("USER-MARKER-F8", "marker %d", i);
  host_PreviewLog("renderer-recovery", "recovered");
  host_PreviewLog("renderer-recovery", "recovered");
  g_testNow = 4000;
  host_PreviewLogEvery("rate", "next second");
  std::printf("dropped=%ld\n", host_PreviewLogDroppedCount());
  ResumeWriter();
  WaitForDrain();

  // The writer's own report every 5 s carries and resets the dropped count.
  g_testNow = 9000;
  host_PreviewLogEvery("wake", "let the writer report");
  for (int i = 0; i < 500 && host_PreviewLogDroppedCount() != 0; ++i) Sleep(10);
  std::printf("after_report=%ld\n", host_PreviewLogDroppedCount());
  WaitForDrain();
  host_PreviewLogStop();
  return 0;
}

TEST(PreviewLog, ThrottlesRepeatsAndRateButNotPrivilegedTags) {
  kvtest::TempFolder folder;
  kvtest::ChildResult child = RunSession("PreviewLogThrottleSession", folder);
  ASSERT_TRUE(child.started);
  ASSERT_EQ(child.exitCode, 0u) << child.standardError;
  // 2 repeats + 6 over the rate of the second.
  EXPECT_THAT(kvtest::Lines(child.standardOutput), ElementsAre("dropped=8", "after_report=0"));

  std::vector<std::string> lines = SessionLines(SessionFiles(folder));
  EXPECT_THAT(LinesOfTag(lines, "repeat"),
              ElementsAre("[0] [repeat] same format value=1", "[1999] [repeat] same format value=4",
                          "[1999] [repeat] same format value=5"));
  std::vector<std::string> rate = LinesOfTag(lines, "rate");
  ASSERT_EQ(rate.size(), 65u);
  EXPECT_EQ(rate[0], "[3000] [rate] rate line 0");
  EXPECT_EQ(rate[63], "[3000] [rate] rate line 63");
  EXPECT_EQ(rate[64], "[4000] [rate] next second");
  EXPECT_THAT(LinesOfTag(lines, "USER-MARKER-F8"),
              ElementsAre("[3000] [USER-MARKER-F8] marker 0", "[3000] [USER-MARKER-F8] marker 1",
                          "[3000] [USER-MARKER-F8] marker 2"));
  EXPECT_THAT(
      LinesOfTag(lines, "renderer-recovery"),
      ElementsAre("[3000] [renderer-recovery] recovered", "[3000] [renderer-recovery] recovered"));
  std::vector<std::string> session = LinesOfTag(lines, "session");
  ASSERT_EQ(session.size(), 3u);
  EXPECT_EQ(session[1], "[3000] [session] privileged in a full second");
  EXPECT_EQ(session[2], "[9000] [session] clean shutdown");
  std::vector<std::string> host = LinesOfTag(lines, "host");
  ASSERT_EQ(host.size(), 1u);
  EXPECT_THAT(host[0], FullyMatches("\\[9000\\] \\[host\\] private_mb=[0-9]+ resident_mb=[0-9]+ "
                                    "dropped_or_rate_limited=8"));
}

// ---- privileged lines wait for a busy ring; others never block ----

KV_CHILD_CASE(PreviewLogBusyLockSession) {
  if (!StartChildSession(0)) return 10;
  AcquireSRWLockExclusive(&host_PreviewLogState.lock);  // the ring is busy
  host_PreviewLog("ordinary", "dropped while busy");    // must return at once
  const long droppedWhileBusy = host_PreviewLogDroppedCount();
  std::atomic<bool> privilegedDone{false};
  std::thread producer([&] {
    host_PreviewLog("USER-MARKER-F8", "kept while busy");
    privilegedDone = true;
  });
  Sleep(40);
  const bool doneBeforeRelease = privilegedDone.load();
  ReleaseSRWLockExclusive(&host_PreviewLogState.lock);
  producer.join();
  std::printf("dropped=%ld done_before_release=%d dropped_after=%ld\n", droppedWhileBusy,
              doneBeforeRelease ? 1 : 0, host_PreviewLogDroppedCount());
  host_PreviewLogStop();
  return 0;
}

TEST(PreviewLog, PrivilegedLineWaitsForBusyRingOthersAreDropped) {
  kvtest::TempFolder folder;
  kvtest::ChildResult child = RunSession("PreviewLogBusyLockSession", folder);
  ASSERT_TRUE(child.started);
  ASSERT_EQ(child.exitCode, 0u) << child.standardError;
  EXPECT_THAT(kvtest::Lines(child.standardOutput),
              ElementsAre("dropped=1 done_before_release=0 dropped_after=1"));
  std::vector<std::string> lines = SessionLines(SessionFiles(folder));
  EXPECT_THAT(LinesOfTag(lines, "USER-MARKER-F8"),
              ElementsAre("[0] [USER-MARKER-F8] kept while busy"));
  EXPECT_TRUE(LinesOfTag(lines, "ordinary").empty());
}

// ---- start refusals ----

KV_CHILD_CASE(PreviewLogStartResult) {
  const bool started = StartChildSession(0);
  std::printf("started=%d\n", started ? 1 : 0);
  if (started) {
    // A second start in the same process only reports that the log runs.
    std::printf("again=%d\n", host_PreviewLogStart(ChildFolder().c_str()) ? 1 : 0);
    host_PreviewLogStop();
    std::printf("after_stop=%d\n", host_PreviewLogStart(ChildFolder().c_str()) ? 1 : 0);
  }
  return 0;
}

// A folder path of exactly `length` characters inside the temporary folder.
std::wstring PathOfLength(const kvtest::TempFolder& folder, size_t length) {
  std::wstring path = folder.Path() + L"\\";
  return path + std::wstring(length - path.size(), L'd');
}

TEST(PreviewLog, StartsOnlyWithAUsableFolder) {
  struct Case {
    const char* what;
    size_t folderLength;  // 0: the temporary folder itself
    bool disabled;
    bool started;
  };
  const Case cases[] = {
      {"180 characters", 180, false, true},
      {"181 characters", 181, false, false},
      {"switched off", 0, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kvtest::TempFolder folder;
    ASSERT_LT(folder.Path().size() + 2, 180u);
    const std::wstring logFolder =
        c.folderLength ? PathOfLength(folder, c.folderLength) : folder.Path();
    std::vector<kvtest::EnvChange> env = {{kFolderVariable, kvtest::Utf8(logFolder)}};
    if (c.disabled) env.push_back({"KESTRION_DISABLE_PREVIEW_LOGS", "1"});
    kvtest::ChildResult child = kvtest::RunChild("PreviewLogStartResult", env);
    ASSERT_EQ(child.exitCode, 0u) << child.standardError;
    if (c.started) {
      EXPECT_THAT(kvtest::Lines(child.standardOutput),
                  ElementsAre("started=1", "again=1", "after_stop=0"));
      EXPECT_EQ(GetFileAttributesW(logFolder.c_str()) & FILE_ATTRIBUTE_DIRECTORY,
                static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
    } else {
      EXPECT_THAT(kvtest::Lines(child.standardOutput), ElementsAre("started=0"));
      EXPECT_TRUE(ReadFolder(folder).empty());
    }
  }
}

TEST(PreviewLog, RefusesFolderThatIsADirectoryLink) {
  kvtest::TempFolder folder;
  ASSERT_TRUE(CreateDirectoryW(folder.Join(L"target").c_str(), nullptr));
  ASSERT_TRUE(kvtest::MakeDirectoryLink(folder.Join(L"link"), folder.Join(L"target")));
  ASSERT_TRUE(folder.WriteFile(L"target\\probe.txt", "probe"));
  ASSERT_EQ(folder.ReadFile(L"link\\probe.txt"), std::optional<std::string>("probe"));
  kvtest::ChildResult child = kvtest::RunChild(
      "PreviewLogStartResult", {{kFolderVariable, kvtest::Utf8(folder.Join(L"link"))}});
  EXPECT_THAT(kvtest::Lines(child.standardOutput), ElementsAre("started=0")) << child.standardError;
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(folder.Join(L"target\\preview-*").c_str(), &found);
  EXPECT_EQ(search, INVALID_HANDLE_VALUE);
  if (search != INVALID_HANDLE_VALUE) FindClose(search);
}

TEST(PreviewLog, RefusesNullFolderAndPlainFile) {
  // Refused before any session exists, so these run in the test process itself.
  kvtest::TempFolder folder;
  ASSERT_TRUE(folder.WriteFile(L"plain", "not a folder"));
  EXPECT_FALSE(host_PreviewLogStart(nullptr));
  EXPECT_FALSE(host_PreviewLogStart(folder.Join(L"plain").c_str()));
  EXPECT_FALSE(host_PreviewLogStart(folder.Join(L"missing\\deeper").c_str()));
  EXPECT_FALSE(host_PreviewLogActive());
}

// ---- rotation and pruning ----

KV_CHILD_CASE(PreviewLogVolumeSession) {
  const std::string linesText = ChildVariable("KVTEST_PREVIEW_LOG_LINES");
  const int lineCount = std::atoi(linesText.c_str());
  if (!StartChildSession(0)) return 10;
  // Privileged lines are never throttled and never lost, even past the ring's 256 slots.
  const std::string filler(740, 'v');
  for (int i = 0; i < lineCount; ++i) host_PreviewLog("session", "%06d %s", i, filler.c_str());
  std::printf("dropped=%ld\n", host_PreviewLogDroppedCount());
  host_PreviewLogStop();
  return 0;
}

// Older sessions' files (and names that only look alike) laid before a session starts.
std::vector<std::wstring> LayOldSessions(const kvtest::TempFolder& folder, int count) {
  std::vector<std::wstring> names;
  for (int i = 0; i < count; ++i) {
    wchar_t name[64];
    std::swprintf(name, 64, L"preview-%016llX-%08X-%04d.log", 0x01D0000000000000ULL + i / 2,
                  0x100u + i / 2, i % 2);
    folder.WriteFile(name, "old\n");
    names.push_back(name);
  }
  for (const wchar_t* lookalike :
       {L"preview-notes.log", L"preview-01d00000000000ff-00000100-0000.log",
        L"preview-01D0000000000000-00000100-000.log"}) {
    folder.WriteFile(lookalike, "keep\n");
  }
  CreateDirectoryW(folder.Join(L"preview-01A0000000000000-00000100-0000.log").c_str(), nullptr);
  return names;
}

TEST(PreviewLog, RotatesAt4MiBAndKeepsTheNewest16Files) {
  struct Case {
    const char* what;
    int lines;
    size_t sessionFiles;
  };
  // 766 bytes a line: about 5470 lines fill one 4 MiB file.
  const Case cases[] = {
      {"one file", 20, 1},
      {"three files", 11500, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kvtest::TempFolder folder;
    std::vector<std::wstring> old = LayOldSessions(folder, 16);
    kvtest::ChildResult child = RunSession("PreviewLogVolumeSession", folder,
                                           {{"KVTEST_PREVIEW_LOG_LINES", std::to_string(c.lines)}});
    ASSERT_EQ(child.exitCode, 0u) << child.standardError;
    EXPECT_THAT(kvtest::Lines(child.standardOutput), ElementsAre("dropped=0"));

    std::vector<LogFile> files = SessionFiles(folder, old);
    // The session's files besides the look-alikes.
    std::vector<LogFile> session;
    for (LogFile& file : files) {
      if (file.text != "keep\n") session.push_back(file);
    }
    ASSERT_EQ(session.size(), c.sessionFiles);
    std::string header;
    for (size_t i = 0; i < session.size(); ++i) {
      wchar_t suffix[16];
      std::swprintf(suffix, 16, L"-%04zu.log", i);
      EXPECT_THAT(kvtest::Utf8(session[i].name), ::testing::EndsWith(kvtest::Utf8(suffix)));
      EXPECT_LE(session[i].text.size(), 0x400000u);
      std::vector<std::string> fileLines = kvtest::Lines(session[i].text);
      ASSERT_GE(fileLines.size(), 2u);
      if (i == 0) header = fileLines[0] + "\n" + fileLines[1];
      EXPECT_EQ(fileLines[0] + "\n" + fileLines[1], header) << "every file starts with the header";
      if (i + 1 < session.size()) {
        EXPECT_GT(session[i].text.size() + 0x6000, 0x400000u) << "rotated only when full";
      }
    }
    // Every privileged line arrived, in order.
    std::vector<std::string> volume;
    for (const std::string& line : SessionLines(session)) {
      if (line.find("[session] 0") != std::string::npos ||
          line.find("[session] 1") != std::string::npos) {
        volume.push_back(line);
      }
    }
    ASSERT_EQ(volume.size(), static_cast<size_t>(c.lines));
    for (int i = 0; i < c.lines; i += 997) {
      char expected[16];
      std::snprintf(expected, sizeof expected, "%06d ", i);
      EXPECT_THAT(volume[i], HasSubstr(std::string("[session] ") + expected));
    }

    // What remains: the look-alikes, the crash file, and the newest 16 real log files.
    std::vector<std::wstring> candidates = old;
    for (const LogFile& file : session) candidates.push_back(file.name);
    std::sort(candidates.begin(), candidates.end());
    std::vector<std::wstring> expectedKept(candidates.end() - 16, candidates.end());
    std::vector<std::wstring> kept;
    for (const LogFile& file : ReadFolder(folder)) {
      if (file.text == "keep\n" || IsCrashFile(file.name)) continue;
      kept.push_back(file.name);
    }
    EXPECT_EQ(kept, expectedKept);
    size_t lookalikes = 0;
    for (const LogFile& file : ReadFolder(folder)) lookalikes += file.text == "keep\n";
    EXPECT_EQ(lookalikes, 3u);
    EXPECT_NE(
        GetFileAttributesW(folder.Join(L"preview-01A0000000000000-00000100-0000.log").c_str()),
        INVALID_FILE_ATTRIBUTES);
  }
}

// ---- the crash record ----

KV_CHILD_CASE(PreviewLogCrashSession) {
  if (!StartChildSession(100)) return 10;
  host_PreviewLogPostText("ignored text");
  host_PreviewLogPostText(nullptr);  // clears it
  g_testNow = 350;
  const uint64_t base = reinterpret_cast<uint64_t>(GetModuleHandleW(nullptr));
  host_PreviewLogCrashRecord(0xC0000005, base + 0x1234, 0x22964A, 1, 2, 3, 0x8BFFF0);
  host_PreviewLogPostText("first line\nsecond line\n");
  host_PreviewLogCrashRecord(0x80000003, base + 0xABC, 0x1F2A60, 0xA, 0xB, 0xC, 0xD);
  host_PreviewLogPostText(std::string(20000, 'z').c_str());  // kept up to 16,383 characters
  host_PreviewLogCrashRecord(0xC0000094, base + 0x10, 0, 0, 0, 0, 0);
  host_PreviewLogStop();
  // Without a crash file nothing happens.
  host_PreviewLogCrashRecord(0xC0000094, base, 0, 0, 0, 0, 0);
  return 0;
}

TEST(PreviewLog, CrashRecordGoesStraightToTheCrashFile) {
  kvtest::TempFolder folder;
  kvtest::ChildResult child = RunSession("PreviewLogCrashSession", folder);
  ASSERT_EQ(child.exitCode, 0u) << child.standardError;
  std::vector<LogFile> files = ReadFolder(folder);
  ASSERT_EQ(files.size(), 2u);
  ASSERT_TRUE(IsCrashFile(files[1].name));
  const std::string session = kvtest::Utf8(files[1].name.substr(0, files[1].name.size() - 9));
  EXPECT_EQ(files[1].text,
            "session=" + session +
                " elapsed_ms=250 exception=C0000005 native_rva=1234 guest_pc=0022964A "
                "eax=00000001 ecx=00000002 edx=00000003 esp=008BFFF0\n"
                "session=" +
                session +
                " elapsed_ms=250 exception=80000003 native_rva=ABC guest_pc=001F2A60 "
                "eax=0000000A ecx=0000000B edx=0000000C esp=0000000D\n"
                "first line\nsecond line\n" +
                "session=" + session +
                " elapsed_ms=250 exception=C0000094 native_rva=10 guest_pc=00000000 "
                "eax=00000000 ecx=00000000 edx=00000000 esp=00000000\n" +
                std::string(16383, 'z'));
}

// ---- the executable digest ----

TEST(PreviewLog, FileSha256KnownAnswers) {
  struct Case {
    const char* what;
    std::string bytes;
    const char* digest;
  };
  const Case cases[] = {
      {"empty", "", "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855"},
      {"abc", "abc", "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"},
      {"a million a (many 64 KiB chunks)", std::string(1000000, 'a'),
       "CDC76E5C9914FB9281A1C7E284D73E67F1809A48A497200E046D39CCC7112CD0"},
  };
  kvtest::TempFolder folder;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(folder.WriteFile(L"input.bin", c.bytes));
    char digest[65];
    EXPECT_TRUE(host_FileSha256(folder.Join(L"input.bin").c_str(), digest));
    EXPECT_STREQ(digest, c.digest);
  }
  char digest[65];
  EXPECT_FALSE(host_FileSha256(folder.Join(L"missing.bin").c_str(), digest));
  EXPECT_STREQ(digest, "unavailable");
  EXPECT_TRUE(host_ExecutableSha256(digest));
  EXPECT_EQ(std::strlen(digest), 64u);
}

}  // namespace

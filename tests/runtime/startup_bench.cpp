// Start-up time of kestrion_velko.exe on the fixture game: from the creation of the process to
// the line "Starting game..." that the runtime prints and flushes right before it calls the
// translated entry point, and on to the end of the process. Prints the figures of a few runs.
// Usage: runtime_startup_bench [runs]
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/runtime/runtime_fixture.h"

namespace {

struct Timing {
  double toEntryMs = -1;
  double toExitMs = -1;
  DWORD exitCode = 0;
};

double Milliseconds(LARGE_INTEGER from, LARGE_INTEGER to, LARGE_INTEGER frequency) {
  return 1000.0 * static_cast<double>(to.QuadPart - from.QuadPart) /
         static_cast<double>(frequency.QuadPart);
}

Timing RunOnce(const kvtest::FixtureInstallation& installation) {
  Timing timing;
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE outRead = nullptr;
  HANDLE outWrite = nullptr;
  if (!CreatePipe(&outRead, &outWrite, &inherit, 0)) return timing;
  SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
  const std::wstring program = kvtest::RuntimeProgramPath();
  std::wstring commandLine = L"\"" + program + L"\" \"" + installation.gameFolder + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = outWrite;
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process{};
  LARGE_INTEGER frequency, start, now;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&start);
  const BOOL created =
      CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr,
                     installation.workFolder.c_str(), &startup, &process);
  CloseHandle(outWrite);
  if (created) {
    std::string output;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(outRead, buffer, sizeof buffer, &got, nullptr) && got > 0) {
      output.append(buffer, got);
      if (timing.toEntryMs < 0 && output.find("Starting game...") != std::string::npos) {
        QueryPerformanceCounter(&now);
        timing.toEntryMs = Milliseconds(start, now, frequency);
      }
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    QueryPerformanceCounter(&now);
    timing.toExitMs = Milliseconds(start, now, frequency);
    GetExitCodeProcess(process.hProcess, &timing.exitCode);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
  CloseHandle(outRead);
  return timing;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 8;
  kvtest::FixtureInstallation installation;
  kvtest::MakeInstallation(&installation, true);
  if (!installation.ready) {
    std::fprintf(stderr, "could not lay out the fixture game\n");
    return 1;
  }
  // The runs inherit this environment: no display, the installation's configuration and logs.
  for (const kvtest::EnvChange& change : kvtest::RunEnvironment(installation)) {
    const std::wstring name = kvtest::Wide(change.first);
    const std::wstring value = change.second ? kvtest::Wide(*change.second) : L"";
    SetEnvironmentVariableW(name.c_str(), change.second ? value.c_str() : nullptr);
  }
  std::vector<double> toEntry, toExit;
  RunOnce(installation);  // warm-up: the first start loads the platform libraries from disk
  for (int i = 0; i < runs; ++i) {
    const Timing timing = RunOnce(installation);
    if (timing.exitCode != 0 || timing.toEntryMs < 0) {
      std::fprintf(stderr, "run %d failed (exit code %lu)\n", i, timing.exitCode);
      return 1;
    }
    toEntry.push_back(timing.toEntryMs);
    toExit.push_back(timing.toExitMs);
  }
  std::printf("kestrion_velko start-up on the fixture game, %d runs after one warm-up:\n", runs);
  std::printf("  process start -> entry point: median %.1f ms, min %.1f ms, max %.1f ms\n",
              Median(toEntry), *std::min_element(toEntry.begin(), toEntry.end()),
              *std::max_element(toEntry.begin(), toEntry.end()));
  std::printf("  process start -> process end: median %.1f ms (the game sleeps 20 ms)\n",
              Median(toExit));
  return 0;
}

// Start-up time of kestrion_velko.exe on the fixture game: from the creation of the process to
// the line "Starting game..." that the runtime prints and flushes right before it calls the
// translated entry point, and on to the end of the process. Prints the figures of a few runs,
// and for each start-up step (the line the runtime prints as it begins the step) the median time
// from the step before it.
// Usage: runtime_startup_bench [runs]
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/runtime/runtime_fixture.h"

namespace {

// The lines that begin the steps or end parts of them, in their order (the runtime's standard
// error shares the pipe of its standard output); each step lasts until the next one's line.
constexpr const char* kStepLines[] = {
    "Game directory: ",
    "Initializing Xbox memory layout...",
    "D3D8: Fixed-function shaders compiled OK",  // standard error, as the device is created
    "D3D8: Device created",
    "Xbox memory mapped.",
    "Initializing NV2A MMIO bridge...",
    "Initializing MCPX APU MMIO bridge...",
    "[APU] MCPX APU initialized",
    "Initializing MCPX AC97 MMIO bridge...",
    "Initializing Xbox kernel replacement...",
    "Initializing kernel bridge...",
    "=== Initialization complete ===",
    "Starting game...",
};
constexpr size_t kSteps = sizeof kStepLines / sizeof kStepLines[0];

struct Timing {
  double toEntryMs = -1;
  double toExitMs = -1;
  double stepMs[kSteps] = {};  // when each step's line arrived (-1: never)
  DWORD exitCode = 0;
};

double Milliseconds(LARGE_INTEGER from, LARGE_INTEGER to, LARGE_INTEGER frequency) {
  return 1000.0 * static_cast<double>(to.QuadPart - from.QuadPart) /
         static_cast<double>(frequency.QuadPart);
}

Timing RunOnce(const kvtest::FixtureInstallation& installation) {
  Timing timing;
  for (double& at : timing.stepMs) at = -1;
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
  startup.hStdError = outWrite;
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
    // Read while the runtime runs and until its output is drained; the end of the pipe is not
    // awaited, since a process the runtime started (Wine's desktop) may hold its write end.
    for (;;) {
      DWORD available = 0;
      if (!PeekNamedPipe(outRead, nullptr, 0, nullptr, &available, nullptr)) break;
      if (available == 0) {
        if (WaitForSingleObject(process.hProcess, 1) != WAIT_OBJECT_0) continue;
        if (!PeekNamedPipe(outRead, nullptr, 0, nullptr, &available, nullptr) || available == 0)
          break;
      }
      if (!ReadFile(outRead, buffer, available < sizeof buffer ? available : sizeof buffer, &got,
                    nullptr) ||
          got == 0) {
        break;
      }
      output.append(buffer, got);
      QueryPerformanceCounter(&now);
      for (size_t step = 0; step < kSteps; ++step) {
        if (timing.stepMs[step] < 0 && output.find(kStepLines[step]) != std::string::npos) {
          timing.stepMs[step] = Milliseconds(start, now, frequency);
        }
      }
      if (timing.toEntryMs < 0 && output.find("Starting game...") != std::string::npos) {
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
  std::vector<double> steps[kSteps];
  RunOnce(installation);  // warm-up: the first start loads the platform libraries from disk
  for (int i = 0; i < runs; ++i) {
    const Timing timing = RunOnce(installation);
    if (timing.exitCode != 0 || timing.toEntryMs < 0) {
      std::fprintf(stderr, "run %d failed (exit code %lu)\n", i, timing.exitCode);
      return 1;
    }
    toEntry.push_back(timing.toEntryMs);
    toExit.push_back(timing.toExitMs);
    double before = 0;  // process creation
    for (size_t step = 0; step < kSteps; ++step) {
      if (timing.stepMs[step] < 0) continue;
      steps[step].push_back(timing.stepMs[step] - before);
      before = timing.stepMs[step];
    }
  }
  std::printf("kestrion_velko start-up on the fixture game, %d runs after one warm-up:\n", runs);
  std::printf("  process start -> entry point: median %.1f ms, min %.1f ms, max %.1f ms\n",
              Median(toEntry), *std::min_element(toEntry.begin(), toEntry.end()),
              *std::max_element(toEntry.begin(), toEntry.end()));
  std::printf("  process start -> process end: median %.1f ms (the game sleeps 20 ms)\n",
              Median(toExit));
  std::printf(
      "  median time up to each step's line, from the line before (process start first):\n");
  for (size_t step = 0; step < kSteps; ++step) {
    std::printf("    %-40s %8.1f ms (%zu runs)\n", kStepLines[step], Median(steps[step]),
                steps[step].size());
  }
  return 0;
}

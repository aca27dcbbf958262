// Child processes of a test program: the same executable started for one child case, with its
// own environment, both output streams captured through pipes.
#include "bench/testbench.h"

#include <windows.h>

#include <cstdlib>
#include <map>
#include <thread>

namespace kvtest {
namespace {

std::wstring ThisProgram() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

// Case-insensitive names, as Windows treats environment variable names.
struct EnvNameLess {
  bool operator()(const std::wstring& a, const std::wstring& b) const {
    return _wcsicmp(a.c_str(), b.c_str()) < 0;
  }
};

std::wstring BuildEnvironmentBlock(const std::vector<EnvChange>& changes) {
  std::map<std::wstring, std::wstring, EnvNameLess> vars;
  wchar_t* block = GetEnvironmentStringsW();
  for (const wchar_t* p = block; *p; p += wcslen(p) + 1) {
    std::wstring entry = p;
    size_t eq = entry.find(L'=', 1);  // names like "=C:" begin with '='
    if (eq == std::wstring::npos) continue;
    vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  FreeEnvironmentStringsW(block);
  for (const auto& [name, value] : changes) {
    if (value) {
      vars[Wide(name)] = Wide(*value);
    } else {
      vars.erase(Wide(name));
    }
  }
  std::wstring out;
  for (const auto& [name, value] : vars) {
    out += name;
    out += L'=';
    out += value;
    out += L'\0';
  }
  out += L'\0';
  return out;
}

uint32_t failingStarts = 0;
uint32_t failingStartError = 0;

// Tries a start, and once more when Wine failed to set the new process up under load.
BOOL StartProcess(const std::wstring& program, std::wstring& commandLine, DWORD flags,
                  std::wstring& environment, const std::wstring& workingFolder,
                  STARTUPINFOW* startup, PROCESS_INFORMATION* process, ChildResult* result) {
  for (;;) {
    ++result->starts;
    BOOL created = FALSE;
    if (failingStarts > 0) {
      --failingStarts;
      SetLastError(failingStartError);
    } else {
      created = CreateProcessW(
          program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, flags, environment.data(),
          workingFolder.empty() ? nullptr : workingFolder.c_str(), startup, process);
    }
    result->startError = created ? 0 : GetLastError();
    if (created || result->startError != ERROR_INTERNAL_ERROR || result->starts >= 2) {
      return created;
    }
  }
}

// Reads a child's stream until the child has ended and the pipe is empty. The end of the pipe
// is not awaited: a process the child started may hold its write end for much longer (under
// Wine, the desktop process that the first window of a run starts inherits the streams of the
// program that started it). Once the child has ended, all it wrote is in the pipe.
void DrainPipe(HANDLE pipe, HANDLE process, std::string* sink) {
  char buffer[4096];
  bool ended = false;
  for (;;) {
    DWORD available = 0;
    if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) return;  // no writer left
    if (available == 0) {
      if (ended) return;
      // Checked before the next look at the pipe, so that nothing written last is missed.
      ended = WaitForSingleObject(process, 2) == WAIT_OBJECT_0;
      continue;
    }
    DWORD got = 0;
    const DWORD wanted = available < sizeof buffer ? available : DWORD{sizeof buffer};
    if (!ReadFile(pipe, buffer, wanted, &got, nullptr) || got == 0) return;
    sink->append(buffer, got);
  }
}

}  // namespace

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    size_t stop = end;
    if (stop > start && text[stop - 1] == '\r') --stop;
    lines.push_back(text.substr(start, stop - start));
    start = end + 1;
  }
  return lines;
}

std::string Utf8(const std::wstring& text) {
  if (text.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

std::wstring Wide(const std::string& text) {
  if (text.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

namespace {

// One argument in the quoting the runtime library's command-line parser reads back unchanged.
std::wstring QuotedArgument(const std::wstring& argument) {
  std::wstring quoted = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    quoted.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    quoted += c;
  }
  quoted.append(2 * backslashes, L'\\');
  quoted += L'"';
  return quoted;
}

// Starts a process with both streams on pipes, waits for it (killing it after the time limit)
// and collects what it wrote.
ChildResult RunCaptured(const std::wstring& program, std::wstring commandLine,
                        const std::vector<EnvChange>& env, const std::wstring& workingFolder,
                        uint32_t timeoutMs, const std::function<bool(void*)>& beforeResume) {
  ChildResult result;
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE outRead = nullptr, outWrite = nullptr, errRead = nullptr, errWrite = nullptr;
  if (!CreatePipe(&outRead, &outWrite, &inherit, 0)) return result;
  if (!CreatePipe(&errRead, &errWrite, &inherit, 0)) {
    CloseHandle(outRead);
    CloseHandle(outWrite);
    return result;
  }
  SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);

  std::wstring environment = BuildEnvironmentBlock(env);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = outWrite;
  startup.hStdError = errWrite;
  PROCESS_INFORMATION process{};
  const DWORD flags = CREATE_UNICODE_ENVIRONMENT | (beforeResume ? CREATE_SUSPENDED : 0);
  BOOL created = StartProcess(program, commandLine, flags, environment, workingFolder, &startup,
                              &process, &result);
  CloseHandle(outWrite);
  CloseHandle(errWrite);
  if (created && beforeResume) {
    if (beforeResume(process.hProcess)) {
      ResumeThread(process.hThread);
    } else {
      TerminateProcess(process.hProcess, 0xDEAD);
      WaitForSingleObject(process.hProcess, INFINITE);
      CloseHandle(process.hThread);
      CloseHandle(process.hProcess);
      created = FALSE;
    }
  }
  if (created) {
    result.started = true;
    std::thread outReader(DrainPipe, outRead, process.hProcess, &result.standardOutput);
    std::thread errReader(DrainPipe, errRead, process.hProcess, &result.standardError);
    if (WaitForSingleObject(process.hProcess, timeoutMs) == WAIT_TIMEOUT) {
      result.timedOut = true;
      TerminateProcess(process.hProcess, 0xDEAD);
      WaitForSingleObject(process.hProcess, INFINITE);
    }
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    result.exitCode = code;
    outReader.join();
    errReader.join();
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
  CloseHandle(outRead);
  CloseHandle(errRead);
  return result;
}

}  // namespace

ForegroundTurn::ForegroundTurn()
    : mutex_(CreateMutexW(nullptr, FALSE, L"KestrionTestForegroundTurn")) {
  // A turn not had within two minutes goes ahead anyway; a holder that died releases it.
  if (mutex_ != nullptr) WaitForSingleObject(mutex_, 120000);
}

ForegroundTurn::~ForegroundTurn() {
  if (mutex_ != nullptr) {
    ReleaseMutex(mutex_);
    CloseHandle(mutex_);
  }
}

void SendKey(uint16_t virtualKey, bool down) {
  INPUT input{};
  input.type = INPUT_KEYBOARD;
  input.ki.wVk = virtualKey;
  input.ki.dwFlags = down ? 0 : KEYEVENTF_KEYUP;
  SendInput(1, &input, sizeof input);
  for (int i = 0; i < 200 && ((GetAsyncKeyState(virtualKey) < 0) != down); ++i) {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
    Sleep(5);
  }
}

void FailNextStartsForTest(uint32_t count, uint32_t error) {
  failingStarts = count;
  failingStartError = error;
}

ChildResult RunChild(const std::string& caseName, const std::vector<EnvChange>& env,
                     const std::wstring& workingFolder, uint32_t timeoutMs) {
  const std::wstring program = ThisProgram();
  return RunCaptured(program, L"\"" + program + L"\" --kv-child=" + Wide(caseName), env,
                     workingFolder, timeoutMs, {});
}

ChildResult RunProgram(const std::wstring& program, const std::vector<std::wstring>& arguments,
                       const std::vector<EnvChange>& env, const std::wstring& workingFolder,
                       uint32_t timeoutMs, const std::function<bool(void* process)>& beforeResume) {
  std::wstring commandLine = QuotedArgument(program);
  for (const std::wstring& argument : arguments) commandLine += L" " + QuotedArgument(argument);
  return RunCaptured(program, commandLine, env, workingFolder, timeoutMs, beforeResume);
}

}  // namespace kvtest

namespace kvtest {
namespace {

// The whole content of a file, and the file removed.
std::string TakeFile(const std::wstring& path) {
  std::string text;
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) text.append(buffer, got);
    CloseHandle(file);
  }
  DeleteFileW(path.c_str());
  return text;
}

}  // namespace

ChildResult RunProgramInHostEnvironment(const std::wstring& program,
                                        const std::vector<std::wstring>& arguments,
                                        const std::vector<EnvChange>& env,
                                        const std::wstring& workingFolder, uint32_t timeoutMs) {
  const std::wstring shell = L"Z:\\bin\\sh";
  if (GetFileAttributesW(shell.c_str()) == INVALID_FILE_ATTRIBUTES) return ChildResult{};
  // A host program's standard streams are not the pipes it is given: the Windows program
  // writes its streams and its exit code into files that the shell names by their host paths.
  wchar_t folder[MAX_PATH];
  GetTempPathW(MAX_PATH, folder);
  const std::wstring stem = std::wstring(folder) + L"kv-host-run-" +
                            std::to_wstring(GetCurrentProcessId()) + L"-" +
                            std::to_wstring(GetTickCount64());
  const std::wstring files[3] = {stem + L".out", stem + L".err", stem + L".code"};
  static constexpr wchar_t kScript[] =
      L"o=$(winepath -u \"$1\"); e=$(winepath -u \"$2\"); c=$(winepath -u \"$3\"); shift 3; "
      L"wine \"$@\" >\"$o\" 2>\"$e\"; echo $? >\"$c.part\"; mv \"$c.part\" \"$c\"";
  // Wine hands a host program its command line split as Windows splits it.
  std::wstring commandLine = L"/bin/sh -c " + QuotedArgument(kScript) + L" sh";
  for (const std::wstring& file : files) commandLine += L" " + QuotedArgument(file);
  commandLine += L" " + QuotedArgument(program.empty() ? ThisProgram() : program);
  for (const std::wstring& argument : arguments) commandLine += L" " + QuotedArgument(argument);
  ChildResult result = RunCaptured(shell, commandLine, env, workingFolder, timeoutMs, {});
  // Wine does not follow a host process to its end: the code file, written last, marks it.
  const uint64_t deadline = GetTickCount64() + timeoutMs;
  while (result.started &&
         GetFileAttributesW(files[2].c_str()) == INVALID_FILE_ATTRIBUTES) {
    if (GetTickCount64() > deadline) {
      result.timedOut = true;
      break;
    }
    Sleep(50);
  }
  result.standardOutput = TakeFile(files[0]);
  result.standardError = TakeFile(files[1]);
  const std::string code = TakeFile(files[2]);
  // No code: the shell ended (or was ended) before the program did.
  result.exitCode = code.empty() ? 0xFFFFFFFF
                                 : static_cast<uint32_t>(std::strtoul(code.c_str(), nullptr, 10));
  return result;
}

}  // namespace kvtest

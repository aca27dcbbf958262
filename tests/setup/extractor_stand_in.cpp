// Stand-in for the outside disc extractor, built as xdvdfs.exe for the setup program's tests. It
// takes the extractor's command line, `xdvdfs.exe unpack <image> <folder>`, and its "image" is a
// text file of key=value lines naming a source tree and what to do with it:
//   source=<folder>        the tree that becomes <folder> (required)
//   mode=copy|move         copy the tree (default) or move it whole, links and all
//   extra_file=<relative>  write one more file into the result
//   flip_byte=<offset>     flip the lowest bit of that byte of default.xbe
//   kernel_log=<relative>  write an xbox_kernel.log file at that relative path
//   delay_ms=<n>           wait that long after the tree is in place
//   exit=<n>               the exit code (default 0)
//   record=<file>          write the arguments received, one a line, into that file
//   pid_file=<file>        write this process's id into that file before anything else
//   chunk_ms=<n>           copy mode: write each file in 1 KiB pieces, waiting that long after
//                          each, so that the bytes arrive over time
// A command line that is not exactly `unpack <image> <folder>` exits 64; a bad image exits 65.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace {

std::wstring Wide(const std::string& text) {
  if (text.empty()) return std::wstring();
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string Utf8(const std::wstring& text) {
  if (text.empty()) return std::string();
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr,
                                    0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

// Wait after each 1 KiB piece a file is copied in; 0 copies files whole.
DWORD g_chunkMs = 0;

bool CopyInChunks(const std::wstring& from, const std::wstring& to) {
  HANDLE source =
      CreateFileW(from.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (source == INVALID_HANDLE_VALUE) return false;
  HANDLE target =
      CreateFileW(to.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr);
  bool ok = target != INVALID_HANDLE_VALUE;
  char piece[1024];
  DWORD done = 0;
  while (ok && ReadFile(source, piece, sizeof piece, &done, nullptr) && done > 0) {
    DWORD written = 0;
    ok = WriteFile(target, piece, done, &written, nullptr) && written == done;
    Sleep(g_chunkMs);
  }
  if (target != INVALID_HANDLE_VALUE) CloseHandle(target);
  CloseHandle(source);
  return ok;
}

bool CopyTree(const std::wstring& from, const std::wstring& to) {
  if (!CreateDirectoryW(to.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    return false;
  }
  WIN32_FIND_DATAW entry;
  HANDLE search = FindFirstFileW((from + L"\\*").c_str(), &entry);
  if (search == INVALID_HANDLE_VALUE) return false;
  bool ok = true;
  do {
    const std::wstring name = entry.cFileName;
    if (name == L"." || name == L"..") continue;
    if (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) continue;  // copy mode skips links
    if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      ok = CopyTree(from + L"\\" + name, to + L"\\" + name) && ok;
    } else {
      const std::wstring source = from + L"\\" + name;
      const std::wstring target = to + L"\\" + name;
      ok = (g_chunkMs > 0 ? CopyInChunks(source, target)
                          : CopyFileW(source.c_str(), target.c_str(), FALSE) != 0) &&
           ok;
    }
  } while (FindNextFileW(search, &entry));
  FindClose(search);
  return ok;
}

bool WriteText(const std::wstring& path, const std::string& text) {
  std::ofstream out(std::filesystem::path(path), std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

bool FlipByte(const std::wstring& path, long offset) {
  std::fstream file(std::filesystem::path(path), std::ios::binary | std::ios::in | std::ios::out);
  file.seekg(offset);
  const int byte = file.get();
  if (!file || byte < 0) return false;
  file.seekp(offset);
  file.put(static_cast<char>(byte ^ 1));
  return static_cast<bool>(file);
}

}  // namespace

int main() {
  int count = 0;
  wchar_t** arguments = CommandLineToArgvW(GetCommandLineW(), &count);
  if (arguments == nullptr || count != 4 || std::wstring(arguments[1]) != L"unpack") return 64;
  const std::wstring image = arguments[2];
  const std::wstring folder = arguments[3];

  std::map<std::string, std::string> settings;
  std::ifstream in(std::filesystem::path(image), std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t equals = line.find('=');
    if (equals != std::string::npos) settings[line.substr(0, equals)] = line.substr(equals + 1);
  }
  if (settings.count("pid_file")) {
    WriteText(Wide(settings["pid_file"]), std::to_string(GetCurrentProcessId()));
  }
  if (settings.count("chunk_ms"))
    g_chunkMs = static_cast<DWORD>(std::atol(settings["chunk_ms"].c_str()));
  if (settings.count("record")) {
    std::string recorded;
    for (int i = 0; i < count; ++i) recorded += Utf8(arguments[i]) + "\n";
    WriteText(Wide(settings["record"]), recorded);
  }
  LocalFree(arguments);
  if (!settings.count("source")) return 65;

  const std::wstring source = Wide(settings["source"]);
  const bool moved = settings["mode"] == "move";
  if (moved ? !MoveFileExW(source.c_str(), folder.c_str(), 0) : !CopyTree(source, folder)) {
    return 66;
  }
  if (settings.count("extra_file") &&
      !WriteText(folder + L"\\" + Wide(settings["extra_file"]), "one file too many")) {
    return 67;
  }
  if (settings.count("flip_byte") &&
      !FlipByte(folder + L"\\default.xbe", std::atol(settings["flip_byte"].c_str()))) {
    return 68;
  }
  if (settings.count("kernel_log") &&
      !WriteText(folder + L"\\" + Wide(settings["kernel_log"]), "kernel log of an earlier run\n")) {
    return 69;
  }
  if (settings.count("delay_ms"))
    Sleep(static_cast<DWORD>(std::atol(settings["delay_ms"].c_str())));
  return settings.count("exit") ? std::atoi(settings["exit"].c_str()) : 0;
}

// Full validation throughput of the setup program: the full check of the fixture game folder,
// and the digest routine over a generated 1 GiB file (from the file cache, after one warming
// read) against the same SHA-256 over the same bytes in memory, fed in the same 1 MiB blocks;
// a plain read of the file shows what the reads alone cost.
// Usage: setup_validation_bench [fixture game folder]
#include "bench/bench_clock.h"
#include "kv_release_constants.h"
#include "setup/modlib/modlib.h"
#include "setup/setup.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include <windows.h>
#include <shellapi.h>

#include <algorithm>

namespace {

using kvbench::Now;

constexpr uint64_t kFileBytes = 1ull << 30;
constexpr DWORD kBlock = 1024 * 1024;

double MegabytesPerSecond(uint64_t bytes, double seconds) {
  return static_cast<double>(bytes) / (1024.0 * 1024.0) / seconds;
}

// The generated file's bytes, made once and kept for the in-memory digest.
std::vector<uint8_t> GeneratedBytes() {
  std::vector<uint8_t> bytes(kFileBytes);
  uint32_t state = 0x9E3779B9u;
  for (size_t at = 0; at < bytes.size(); at += 4) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    std::memcpy(bytes.data() + at, &state, 4);
  }
  return bytes;
}

bool WriteGenerated(const std::wstring& path, const std::vector<uint8_t>& bytes) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  bool ok = true;
  for (uint64_t written = 0; ok && written < bytes.size(); written += kBlock) {
    DWORD done = 0;
    ok = WriteFile(file, bytes.data() + written, kBlock, &done, nullptr) && done == kBlock;
  }
  CloseHandle(file);
  return ok;
}

// The digest routine's hash over bytes already in memory, in its block size: no file at all.
std::wstring RawDigest(const std::vector<uint8_t>& bytes) {
  ModFingerprint sha = modsel_FingerprintBegin();
  for (size_t at = 0; at < bytes.size(); at += kBlock) {
    modsel_FingerprintData(sha, bytes.data() + at, std::min<size_t>(kBlock, bytes.size() - at));
  }
  return modsel_FingerprintEnd(sha);
}

// A plain sequential read with the digest routine's open flags and block size.
bool PlainRead(const std::wstring& path, uint64_t* total) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  std::vector<uint8_t> block(kBlock);
  uint64_t sum = 0;
  *total = 0;
  for (;;) {
    DWORD done = 0;
    if (!ReadFile(file, block.data(), kBlock, &done, nullptr)) break;
    if (done == 0) break;
    sum += block[done - 1];  // touch the data so the read cannot be dropped
    *total += done;
  }
  CloseHandle(file);
  return *total == kFileBytes && sum != UINT64_MAX;
}

std::wstring DefaultFixtureGame() {
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring folder(path, length);
  return folder.substr(0, folder.rfind(L'\\')) + L"\\..\\fixture-game\\game_files\\kestrion-retail";
}

}  // namespace

int main() {
  int count = 0;
  wchar_t** arguments = CommandLineToArgvW(GetCommandLineW(), &count);
  const std::wstring game = arguments != nullptr && count > 1 ? arguments[1] : DefaultFixtureGame();
  if (arguments != nullptr) LocalFree(arguments);
  wchar_t message[kSetupMessageCapacity];
  constexpr int kRuns = 200;
  if (!setup_ValidateGameFiles(game.c_str(), false, message, kSetupMessageCapacity)) {
    std::fwprintf(stderr, L"fixture game does not validate: %ls\n", message);
    return 1;
  }
  const double start = Now();
  for (int run = 0; run < kRuns; ++run) {
    setup_ValidateGameFiles(game.c_str(), false, message, kSetupMessageCapacity);
  }
  const double perRun = (Now() - start) / kRuns;
  std::printf(
      "setup_validation_bench: the digest routine over a file against the same SHA-256 of the "
      "same bytes in memory (like with like); the plain read is shown apart\n");
  std::printf(
      "full validation of the fixture (%llu files, %llu bytes): %.3f ms per run, %.1f MB/s\n",
      static_cast<unsigned long long>(KV_RELEASE_INVENTORY_FILE_COUNT),
      static_cast<unsigned long long>(KV_RELEASE_INVENTORY_BYTE_TOTAL), perRun * 1000.0,
      MegabytesPerSecond(KV_RELEASE_INVENTORY_BYTE_TOTAL, perRun));

  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  const std::wstring path = std::wstring(temp) + L"kv-setup-validation-bench.bin";
  const std::vector<uint8_t> bytes = GeneratedBytes();
  if (!WriteGenerated(path, bytes)) {
    std::fprintf(stderr, "could not write the 1 GiB file\n");
    DeleteFileW(path.c_str());
    return 1;
  }
  uint64_t total = 0;
  bool ok = PlainRead(path, &total);  // warms the file cache
  double bestRead = 1e9, bestDigest = 1e9, bestRaw = 1e9;
  std::wstring raw;
  uint8_t digest[32] = {};
  for (int round = 0; ok && round < 3; ++round) {
    double t = Now();
    ok = PlainRead(path, &total);
    bestRead = std::min(bestRead, Now() - t);
    t = Now();
    raw = RawDigest(bytes);
    bestRaw = std::min(bestRaw, Now() - t);
    t = Now();
    ok = ok && setup_Sha256File(path.c_str(), digest);
    bestDigest = std::min(bestDigest, Now() - t);
  }
  DeleteFileW(path.c_str());
  // Both digests must be of the same bytes, or the comparison says nothing.
  wchar_t hex[65];
  for (int i = 0; i < 32; ++i) swprintf(hex + 2 * i, 3, L"%02x", digest[i]);
  if (!ok || raw != hex) {
    std::fprintf(stderr, "reading or digesting the 1 GiB file failed\n");
    return 1;
  }
  std::printf("1 GiB file, raw SHA-256 of the same bytes in memory: %.1f MB/s\n",
              MegabytesPerSecond(kFileBytes, bestRaw));
  std::printf(
      "1 GiB file, setup_Sha256File (read and SHA-256): %.1f MB/s (%.0f%% of raw SHA-256 in "
      "memory)\n",
      MegabytesPerSecond(kFileBytes, bestDigest), 100.0 * bestRaw / bestDigest);
  std::printf("1 GiB file, plain read in 1 MiB blocks (no hash): %.1f MB/s\n",
              MegabytesPerSecond(kFileBytes, bestRead));
  return 0;
}

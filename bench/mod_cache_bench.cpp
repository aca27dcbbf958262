// Figures of the launch preparation over a generated installation: a game tree of 316 MiB (63
// files of 4 MiB and one 64 MiB archive) with two mods that replace the archive and one file.
// Prints the read and SHA-256 of every file of the game tree and the mods (the fingerprint's own
// work without the walk and the cache checks, MiB/s), the preparation that builds the cache
// (merge, namespace, index, runtime copy, profile), a cache hit (the whole fingerprint again)
// and its throughput over the same bytes against that yardstick, the merge of the two mods'
// archives alone (MiB/s of the merged archive) and a vanilla preparation.
#include "bench/bench_clock.h"
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "setup/modlib/modlib.h"

namespace {

using kvbench::Now;

constexpr double kMiB = 1024.0 * 1024.0;
constexpr int kFiles = 63;
constexpr size_t kFileSize = 4u << 20;

void Put32(std::string& bytes, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>(value >> (8 * i)));
}

bool WriteAll(const std::wstring& path, const std::string& bytes) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const bool ok = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                            nullptr) && written == bytes.size();
  CloseHandle(file);
  return ok;
}

constexpr uint32_t kAssetSize = 64u << 10;

// An archive of 1024 assets of 64 KiB; `changed` gets other bytes.
std::string Archive(uint32_t changed) {
  std::string bytes;
  Put32(bytes, 1024);
  Put32(bytes, 0);
  for (uint32_t i = 0; i < 1024; ++i) {
    Put32(bytes, kAssetSize);
    Put32(bytes, 0);
    Put32(bytes, i + 1);
  }
  for (uint32_t i = 0; i < 1024; ++i) {
    bytes.append(kAssetSize, static_cast<char>(i + 1 == changed ? 0xEE : i));
  }
  return bytes;
}

double ReadTree(const std::wstring& game) {
  std::string buffer(1 << 20, '\0');
  uint64_t total = 0;
  const double start = Now();
  for (int i = 0; i < kFiles; ++i) {
    HANDLE file = CreateFileW((game + L"\\data\\f" + std::to_wstring(i) + L".bin").c_str(),
                              GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    DWORD got = 0;
    while (ReadFile(file, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr) && got) {
      total += got;
    }
    CloseHandle(file);
  }
  return total / kMiB / (Now() - start);
}

// Reads and hashes the files a cache hit fingerprints, with the fingerprint's own file item:
// the hit's yardstick. Returns MiB/s over `mebibytes`.
double HashTree(const std::wstring& program, const std::wstring& game, double mebibytes) {
  const double start = Now();
  ModFingerprint fingerprint = modsel_FingerprintBegin();
  modsel_FingerprintFile(fingerprint, program + L"\\kestrion_velko.exe");
  modsel_FingerprintFile(fingerprint, game + L"\\default.xbe");
  modsel_FingerprintFile(fingerprint, game + L"\\dataxbox\\assets.dsk");
  for (int i = 0; i < kFiles; ++i) {
    modsel_FingerprintFile(fingerprint, game + L"\\data\\f" + std::to_wstring(i) + L".bin");
  }
  for (const wchar_t* mod :
       {L"\\mods\\a\\assets.dsk", L"\\mods\\b\\assets.dsk", L"\\mods\\b\\data\\f0.bin"}) {
    modsel_FingerprintFile(fingerprint, program + mod);
  }
  modsel_FingerprintEnd(fingerprint);
  return mebibytes / (Now() - start);
}

}  // namespace

int main() {
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  const std::wstring root = std::wstring(temp) + L"kv-mod-cache-bench-" + std::to_wstring(GetCurrentProcessId());
  const std::wstring program = root + L"\\program";
  const std::wstring game = program + L"\\game_files\\kestrion-retail";
  for (const std::wstring& folder :
       {root, program, program + L"\\game_files", game, game + L"\\data", game + L"\\dataxbox",
        program + L"\\mods", program + L"\\mods\\a", program + L"\\mods\\b",
        program + L"\\mods\\b\\data"}) {
    CreateDirectoryW(folder.c_str(), nullptr);
  }
  std::string filler(kFileSize, '\0');
  uint32_t seed = 1;
  for (char& c : filler) c = static_cast<char>((seed = seed * 1664525u + 1013904223u) >> 24);
  bool ok = WriteAll(program + L"\\kestrion_velko.exe", "runtime") &&
            WriteAll(program + L"\\modcompatibility.ini", "[Mods]\r\n") &&
            WriteAll(game + L"\\default.xbe", "XBEH") &&
            WriteAll(game + L"\\dataxbox\\assets.dsk", Archive(0)) &&
            WriteAll(program + L"\\mods\\a\\assets.dsk", Archive(5)) &&
            WriteAll(program + L"\\mods\\b\\assets.dsk", Archive(9)) &&
            WriteAll(program + L"\\mods\\b\\data\\f0.bin", "replaced");
  for (int i = 0; ok && i < kFiles; ++i) {
    filler[0] = static_cast<char>(i);
    ok = WriteAll(game + L"\\data\\f" + std::to_wstring(i) + L".bin", filler);
  }
  if (!ok) {
    std::printf("cannot write the generated installation\n");
    return 1;
  }
  ModList list;
  list.entries = {{L"a", program + L"\\mods\\a", true}, {L"b", program + L"\\mods\\b", true}};
  const double treeMiB = (kFiles * double(kFileSize) + 1024.0 * kAssetSize) / kMiB;
  // Everything a hit hashes: the game tree and both mods' archives.
  const double hashedMiB = treeMiB + 2 * 1024.0 * kAssetSize / kMiB;
  int status = 0;
  try {
    double best = 0;
    for (int run = 0; run < 3; ++run) {
      const double rate = ReadTree(game);
      if (rate > best) best = rate;
    }
    double hashRate = 0;
    for (int run = 0; run < 3; ++run) {
      const double rate = HashTree(program, game, hashedMiB);
      if (rate > hashRate) hashRate = rate;
    }
    std::printf(
        "mod_cache_bench: a cache hit against reading and hashing the same files (like with "
        "like); the plain read is shown apart\n");
    std::printf("read and SHA-256 of the game tree and the mods: %.0f MiB/s (%.0f MiB)\n", hashRate,
                hashedMiB);
    std::printf("plain read of the game tree (no hash): %.0f MiB/s (%.0f MiB)\n", best, treeMiB);
    double start = Now();
    { modsel_PrepareLaunch(program, game, list, false); }
    std::printf("cache build (fingerprint, merge of two archives, index, runtime copy): %.3f s\n",
                Now() - start);
    double hit = 1e9;
    for (int run = 0; run < 3; ++run) {
      start = Now();
      { modsel_PrepareLaunch(program, game, list, false); }
      const double took = Now() - start;
      if (took < hit) hit = took;
    }
    std::printf(
        "cache hit: %.3f s, fingerprint %.0f MiB/s over the same files (%.0f %% of read "
        "and SHA-256)\n",
        hit, hashedMiB / hit, hashRate > 0 ? 100.0 * hashedMiB / hit / hashRate : 0.0);
    double merge = 1e9;
    for (int run = 0; run < 3; ++run) {
      start = Now();
      modsel_MergeDskArchive(game + L"\\dataxbox\\assets.dsk",
                             {program + L"\\mods\\a\\assets.dsk", program + L"\\mods\\b\\assets.dsk"},
                             root + L"\\merged.dsk");
      const double took = Now() - start;
      if (took < merge) merge = took;
    }
    std::printf("merge of two mods' archives: %.0f MiB/s (%.0f MiB)\n",
                1024.0 * kAssetSize / kMiB / merge, 1024.0 * kAssetSize / kMiB);
    start = Now();
    { modsel_PrepareLaunch(program, game, list, true); }
    std::printf("vanilla preparation (removes the cache): %.3f s\n", Now() - start);
  } catch (const std::exception& error) {
    std::printf("preparation failed: %s\n", error.what());
    status = 1;
  }
  modsel_RemoveTree(root);
  return status;
}

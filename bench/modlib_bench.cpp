// Figures of the mod library, all in MiB/s of the bytes each step covers, best of three runs with
// a warm cache: the fingerprint of a generated 200 MiB mod tree (its walked files alone, and with
// the walk) against SHA-256 of the same bytes already in memory, and the merge of two mods' copies
// of a game archive against a plain copy of the archive's bytes. Then the merge of an archive whose
// asset ids are sequential against one whose ids all fall into one bucket of a standard hash set.
// Usage: modlib_bench [asset count of the id test, default 1000000]
#include "bench/bench_clock.h"
#include <windows.h>

#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <unordered_set>
#include <vector>

#include "setup/modlib/modlib.h"

namespace {

using kvbench::Now;

constexpr double kMiB = 1024.0 * 1024.0;

void Put32(std::string& bytes, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>(value >> (8 * i)));
}

std::string Filler(size_t length, uint32_t seed) {
  std::string bytes(length, '\0');
  for (size_t i = 0; i < length; ++i) {
    seed = seed * 1664525u + 1013904223u;
    bytes[i] = static_cast<char>(seed >> 24);
  }
  return bytes;
}

bool WriteAll(const std::wstring& path, const std::string& bytes) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD done = 0;
  const bool ok = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr) &&
                  done == bytes.size();
  CloseHandle(file);
  return ok;
}

// An archive of `count` assets of `size` bytes; assets whose index is a multiple of `changeEvery`
// get other bytes (none when 0).
std::string Archive(uint32_t count, uint32_t size, uint32_t changeEvery) {
  std::string bytes;
  Put32(bytes, count);
  Put32(bytes, 0);
  for (uint32_t i = 0; i < count; ++i) {
    Put32(bytes, size);
    Put32(bytes, 0);
    Put32(bytes, i);
  }
  const std::string base = Filler(size, 1);
  for (uint32_t i = 0; i < count; ++i) {
    std::string asset = base;
    asset[0] = static_cast<char>(i);
    asset[1] = static_cast<char>(i >> 8);
    if (changeEvery && i % changeEvery == 0) asset[size / 2] ^= 0x5A;
    bytes += asset;
  }
  return bytes;
}

// An archive of `count` empty assets with the ids first + i * step.
std::string EmptyAssets(uint32_t count, uint64_t first, uint64_t step) {
  std::string bytes;
  bytes.reserve(8 + 12 * size_t{count});
  Put32(bytes, count);
  Put32(bytes, 0);
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t id = first + i * step;
    Put32(bytes, 0);
    Put32(bytes, static_cast<uint32_t>(id >> 32));
    Put32(bytes, static_cast<uint32_t>(id));
  }
  return bytes;
}

template <typename Body>
double Best(Body body) {
  double best = 1e30;
  for (int run = 0; run < 3; ++run) {
    const double start = Now();
    body();
    const double seconds = Now() - start;
    if (seconds < best) best = seconds;
  }
  return best;
}

// The merge reports failures by throwing; the figures need to know.
bool Merge(const std::wstring& game, const std::vector<std::wstring>& mods,
           const std::wstring& output) {
  try {
    modsel_MergeDskArchive(game, mods, output);
    return true;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "merge: %s\n", error.what());
    return false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const uint32_t idTestCount =
      argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : kDskMaxAssets;
  wchar_t temp[MAX_PATH + 1];
  GetTempPathW(MAX_PATH + 1, temp);
  const std::wstring root =
      std::wstring(temp) + L"kv-modlib-bench-" + std::to_wstring(GetCurrentProcessId());
  const std::wstring tree = root + L"\\mod";
  CreateDirectoryW(root.c_str(), nullptr);
  CreateDirectoryW(tree.c_str(), nullptr);

  // The tree: 64 folders of 25 files of 128 KiB (200 MiB), the sizes of a texture-heavy mod.
  const size_t kFileSize = 128 * 1024;
  std::vector<std::string> contents;
  uint64_t treeBytes = 0;
  for (int folder = 0; folder < 64; ++folder) {
    const std::wstring sub = tree + L"\\Folder" + std::to_wstring(folder);
    CreateDirectoryW(sub.c_str(), nullptr);
    for (int file = 0; file < 25; ++file) {
      const std::wstring path = sub + L"\\Asset" + std::to_wstring(file) + L".bin";
      contents.push_back(Filler(kFileSize, folder * 100 + file));
      if (!WriteAll(path, contents.back())) return 1;
      treeBytes += kFileSize;
    }
  }

  const double rawSeconds = Best([&] {
    ModFingerprint fingerprint = modsel_FingerprintBegin();
    for (const std::string& bytes : contents) {
      modsel_FingerprintData(fingerprint, bytes.data(), bytes.size());
    }
    modsel_FingerprintEnd(fingerprint);
  });
  std::wstring digest;
  const ModTreeFiles walked = modsel_WalkModTreeFiles(tree);
  const double walkSeconds = Best([&] { modsel_WalkModTreeFiles(tree); });
  const double fingerprintSeconds = Best([&] {
    ModFingerprint fingerprint = modsel_FingerprintBegin();
    modsel_FingerprintWalk(fingerprint, walked, L"");
    digest = modsel_FingerprintEnd(fingerprint);
  });
  const double treeSeconds = Best([&] {
    ModFingerprint fingerprint = modsel_FingerprintBegin();
    modsel_FingerprintWalk(fingerprint, modsel_WalkModTreeFiles(tree), L"");
    modsel_FingerprintEnd(fingerprint);
  });
  // The walk and one file item after another, as the library fed the fingerprint before.
  const double oneByOneSeconds = Best([&] {
    ModFingerprint fingerprint = modsel_FingerprintBegin();
    for (const auto& [key, path] : modsel_WalkModTree(tree)) {
      modsel_FingerprintText(fingerprint, key);
      modsel_FingerprintFile(fingerprint, path);
    }
    modsel_FingerprintEnd(fingerprint);
  });
  const double rawRate = treeBytes / kMiB / rawSeconds;
  const auto print = [&](const char* label, double seconds) {
    const double rate = treeBytes / kMiB / seconds;
    std::printf("%-40s %8.1f MiB/s (%.0f %% of raw SHA-256)\n", label, rate,
                100.0 * rate / rawRate);
  };
  std::printf("tree: %zu files, %.0f MiB\n", contents.size(), treeBytes / kMiB);
  std::printf("%-40s %8.1f MiB/s\n", "raw SHA-256 in memory:", rawRate);
  print("fingerprint of the walked files:", fingerprintSeconds);
  print("walk and fingerprint:", treeSeconds);
  print("walk and one file item after another:", oneByOneSeconds);
  std::printf("%-40s %8.3f s (%.0f us a file)\n", "walk alone:", walkSeconds,
              1e6 * walkSeconds / contents.size());

  // Merge: a 100 MiB game archive of 1600 assets of 64 KiB and two complete mod copies that each
  // change every 8th and every 5th asset: 300 MiB read, 100 MiB written.
  const uint32_t kAssets = 1600, kAssetSize = 64 * 1024;
  const std::wstring game = root + L"\\game.dsk", modA = root + L"\\a.dsk",
                     modB = root + L"\\b.dsk";
  const std::wstring merged = root + L"\\merged\\game.dsk", gameCopy = root + L"\\game-copy.dsk";
  if (!WriteAll(game, Archive(kAssets, kAssetSize, 0)) ||
      !WriteAll(modA, Archive(kAssets, kAssetSize, 8)) ||
      !WriteAll(modB, Archive(kAssets, kAssetSize, 5))) {
    return 1;
  }
  const double archiveBytes = 8.0 + 12.0 * kAssets + double{kAssets} * kAssetSize;
  // A figure of a step that failed would be meaningless: every result is checked.
  bool copied = true, mergedOk = true;
  const double copySeconds =
      Best([&] { copied = CopyFileW(game.c_str(), gameCopy.c_str(), FALSE) && copied; });
  const double mergeSeconds = Best([&] { mergedOk = Merge(game, {modA, modB}, merged) && mergedOk; });
  if (!copied || !mergedOk) {
    std::fprintf(stderr, "the archive copy or merge failed\n");
    return 1;
  }
  const double copyRate = archiveBytes / kMiB / copySeconds;
  const double mergeRate = archiveBytes / kMiB / mergeSeconds;
  std::printf("archive: %u assets, %.0f MiB, two complete mod copies\n", kAssets,
              archiveBytes / kMiB);
  std::printf("%-40s %8.1f MiB/s\n", "plain copy of archive:", copyRate);
  std::printf("%-40s %8.1f MiB/s of merged archive (%.0f %% of plain copy)\n", "merge:", mergeRate,
              100.0 * mergeRate / copyRate);

  // Ids: the game archive's ids are 0..N-1; each mod deletes all of them and adds N new ones,
  // either sequential or all multiples of the bucket count a standard hash set reserves for N.
  std::unordered_set<uint64_t> probe;
  probe.reserve(idTestCount);
  const uint64_t buckets = probe.bucket_count();
  const std::wstring idGame = root + L"\\ids-game.dsk", sequential = root + L"\\ids-seq.dsk",
                     colliding = root + L"\\ids-coll.dsk", idOut = root + L"\\ids-out.dsk";
  if (!WriteAll(idGame, EmptyAssets(idTestCount, 0, 1)) ||
      !WriteAll(sequential, EmptyAssets(idTestCount, idTestCount, 1)) ||
      !WriteAll(colliding, EmptyAssets(idTestCount, buckets, buckets))) {
    return 1;
  }
  double start = Now();
  const bool sequentialOk = Merge(idGame, {sequential}, idOut);
  const double sequentialSeconds = Now() - start;
  start = Now();
  const bool collidingOk = Merge(idGame, {colliding}, idOut);
  const double collidingSeconds = Now() - start;
  if (!sequentialOk || !collidingOk) {
    std::fprintf(stderr, "an id merge failed\n");
    return 1;
  }
  std::printf("merge of %u empty assets, sequential ids: %8.2f s\n", idTestCount,
              sequentialSeconds);
  std::printf("merge of %u empty assets, colliding ids:  %8.2f s\n", idTestCount, collidingSeconds);

  modsel_RemoveTree(root);
  return digest.size() == 64 ? 0 : 1;
}

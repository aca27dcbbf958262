// Figures of the mod library on a generated mod tree of about 200 MiB: the fingerprint of the
// tree (walk plus SHA-256 of every file) against a plain read of the same bytes (what the
// fingerprint itself does with them; a plain copy, which also writes them, is printed beside
// it), and the merge of two mods' copies of a game archive against a plain copy of the archive
// (it reads and writes as the merge does). MB/s are 10^6 bytes per second, best of three runs,
// warm cache; every copy and read is checked.
#include "bench/bench_clock.h"
#include <windows.h>

#include <cstdio>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "setup/modlib/modlib.h"

namespace {

using kvbench::Now;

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

// Reads a whole file through one buffer; false when it cannot be read to its end.
bool ReadAll(const std::wstring& path, std::vector<char>* buffer) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  bool ok = true;
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file, buffer->data(), static_cast<DWORD>(buffer->size()), &got, nullptr)) {
      ok = false;
      break;
    }
    if (got == 0) break;
  }
  CloseHandle(file);
  return ok;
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

}  // namespace

int main() {
  wchar_t temp[MAX_PATH + 1];
  GetTempPathW(MAX_PATH + 1, temp);
  const std::wstring root =
      std::wstring(temp) + L"kv-modlib-bench-" + std::to_wstring(GetCurrentProcessId());
  const std::wstring tree = root + L"\\mod";
  const std::wstring copies = root + L"\\copy";
  CreateDirectoryW(root.c_str(), nullptr);
  CreateDirectoryW(tree.c_str(), nullptr);
  CreateDirectoryW(copies.c_str(), nullptr);

  // The tree: 64 folders of 25 files of 128 KiB (200 MiB), the sizes of a texture-heavy mod.
  const size_t kFileSize = 128 * 1024;
  std::vector<std::wstring> files;
  uint64_t treeBytes = 0;
  for (int folder = 0; folder < 64; ++folder) {
    const std::wstring sub = tree + L"\\Folder" + std::to_wstring(folder);
    CreateDirectoryW(sub.c_str(), nullptr);
    for (int file = 0; file < 25; ++file) {
      const std::wstring path = sub + L"\\Asset" + std::to_wstring(file) + L".bin";
      if (!WriteAll(path, Filler(kFileSize, folder * 100 + file))) return 1;
      files.push_back(path);
      treeBytes += kFileSize;
    }
  }
  const double mib = 1024.0 * 1024.0;
  const double mb = 1e6;
  int failures = 0;

  const double copySeconds = Best([&] {
    for (size_t i = 0; i < files.size(); ++i) {
      if (!CopyFileW(files[i].c_str(), (copies + L"\\" + std::to_wstring(i)).c_str(), FALSE)) {
        ++failures;
      }
    }
  });
  std::vector<char> readBuffer(1 << 20);
  const double readSeconds = Best([&] {
    for (const std::wstring& path : files) {
      if (!ReadAll(path, &readBuffer)) ++failures;
    }
  });
  std::wstring digest;
  const double fingerprintSeconds = Best([&] {
    ModFingerprint fingerprint = modsel_FingerprintBegin();
    for (const auto& [key, path] : modsel_WalkModTree(tree)) {
      modsel_FingerprintText(fingerprint, key);
      modsel_FingerprintFile(fingerprint, path);
    }
    digest = modsel_FingerprintEnd(fingerprint);
  });
  std::printf("tree: %zu files, %.0f MiB\n", files.size(), treeBytes / mib);
  std::printf(
      "plain read:        %8.1f MB/s (the fair yardstick: the bytes the fingerprint reads)\n",
      treeBytes / mb / readSeconds);
  std::printf("plain copy:        %8.1f MB/s (reads and writes them)\n",
              treeBytes / mb / copySeconds);
  std::printf(
      "fingerprint tree:  %8.1f MB/s (walk, keys and SHA-256 of every file), %.0f %% of "
      "the plain read\n",
      treeBytes / mb / fingerprintSeconds, 100.0 * readSeconds / fingerprintSeconds);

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
  const double archiveCopySeconds = Best([&] {
    if (!CopyFileW(game.c_str(), gameCopy.c_str(), FALSE)) ++failures;
  });
  const double mergeSeconds = Best([&] {
    try {
      modsel_MergeDskArchive(game, {modA, modB}, merged);
    } catch (const std::exception& error) {
      std::fprintf(stderr, "merge failed: %s\n", error.what());
      ++failures;
    }
  });
  std::printf("archive: %u assets, %.0f MiB, two complete mod copies\n", kAssets,
              archiveBytes / mib);
  std::printf("plain copy:        %8.1f MB/s\n", archiveBytes / mb / archiveCopySeconds);
  std::printf("merge:             %8.1f MB/s of merged archive (%.0f MiB read, compared, copied)\n",
              archiveBytes / mb / mergeSeconds, 3 * archiveBytes / mib);
  if (failures) std::printf("failed copies, reads or merges: %d (figures not valid)\n", failures);

  modsel_RemoveTree(root);
  return digest.size() == 64 && failures == 0 ? 0 : 1;
}

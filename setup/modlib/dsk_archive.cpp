// Reading, comparing and merging the game's DSK archives from files. Assets are compared and
// copied in 64 KiB blocks straight from their archives; no archive is loaded whole. A merged
// archive is written to a fresh file beside its target and moved over the target when complete,
// so a failed merge leaves the old output in place and nothing is ever written through a link.
#include "setup/modlib/modlib_local.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

constexpr size_t kBlock = 64 * 1024;

bool ReadFromFile(void* context, uint64_t offset, void* buffer, size_t length) {
  return modsel_ReadAt(context, offset, buffer, length);
}

DskArchiveContents ReadArchive(const std::shared_ptr<const std::wstring>& path) {
  ModFileHandle file = modsel_OpenForReading(*path);
  if (!file.Valid()) throw std::runtime_error("Cannot open DSK archive.");
  LARGE_INTEGER size;
  if (!GetFileSizeEx(file.Get(), &size)) {
    modsel_ThrowFileSystemError("file_size", *path, GetLastError());
  }
  const DskSource source{file.Get(), static_cast<uint64_t>(size.QuadPart), &ReadFromFile};
  return modsel_ReadDskFrom(source, path);
}

// Compares two assets through open archive files, with two reusable 64 KiB blocks.
class AssetComparer {
 public:
  AssetComparer() : blockA_(kBlock), blockB_(kBlock) {}

  bool Equal(HANDLE fileA, const DskAssetEntry& a, HANDLE fileB, const DskAssetEntry& b) {
    if (a.size != b.size) return false;
    uint64_t done = 0;
    while (done < a.size) {
      const size_t chunk = static_cast<size_t>(std::min<uint64_t>(kBlock, a.size - done));
      if (!modsel_ReadAt(fileA, a.offset + done, blockA_.data(), chunk) ||
          !modsel_ReadAt(fileB, b.offset + done, blockB_.data(), chunk)) {
        throw std::runtime_error("Cannot compare DSK assets.");
      }
      if (std::memcmp(blockA_.data(), blockB_.data(), chunk) != 0) return false;
      done += chunk;
    }
    return true;
  }

 private:
  std::vector<uint8_t> blockA_;
  std::vector<uint8_t> blockB_;
};

// The open archive files of one merge, one handle per archive read.
class ArchiveFiles {
 public:
  HANDLE Get(const DskAssetEntry& entry, const char* failure) {
    auto it = files_.find(entry.path.get());
    if (it == files_.end()) {
      ModFileHandle file = modsel_OpenForReading(*entry.path);
      if (!file.Valid()) throw std::runtime_error(failure);
      it = files_.emplace(entry.path.get(), std::move(file)).first;
    }
    return it->second.Get();
  }

  // Closes every archive, so that the output may replace one of them.
  void CloseAll() { files_.clear(); }

 private:
  std::unordered_map<const std::wstring*, ModFileHandle> files_;
};

// A path the Win32 calls accept past MAX_PATH: absolute drive paths get the "\\?\" form.
std::wstring LongPathForm(const std::wstring& path) {
  if (path.size() < MAX_PATH || path.size() < 3 || path[1] != L':' ||
      (path[2] != L'\\' && path[2] != L'/')) {
    return path;
  }
  std::wstring result = L"\\\\?\\" + path;
  for (wchar_t& c : result) {
    if (c == L'/') c = L'\\';
  }
  return result;
}

// The merged archive's file while it is written: a new file beside the output, deleted unless
// it was moved over the output.
class PendingOutput {
 public:
  explicit PendingOutput(const std::wstring& output) {
    std::wstring folder = modsel_ParentPath(output);
    if (folder.empty()) folder = L".";
    const uint32_t seed = static_cast<uint32_t>(GetTickCount64()) ^ (GetCurrentProcessId() << 16);
    for (uint32_t attempt = 0; attempt < 64; ++attempt) {
      const uint32_t tag = seed + attempt * 0x9E3779B9u;
      std::wstring name = L"~dsk";
      for (int shift = 28; shift >= 0; shift -= 4)
        name += L"0123456789abcdef"[(tag >> shift) & 0xF];
      name += L".tmp";
      path_ = LongPathForm(modsel_JoinPath(folder, name));
      HANDLE handle = CreateFileW(path_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
      if (handle != INVALID_HANDLE_VALUE) {
        file_ = ModFileHandle(handle);
        return;
      }
      if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS) break;
    }
    throw std::runtime_error("Cannot write merged DSK archive (check free disk space).");
  }
  PendingOutput(const PendingOutput&) = delete;
  PendingOutput& operator=(const PendingOutput&) = delete;
  ~PendingOutput() {
    file_.Close();
    if (!committed_) DeleteFileW(path_.c_str());
  }

  // Buffers bytes for the output; false once any write failed.
  bool Write(const void* bytes, size_t length) {
    const auto* data = static_cast<const uint8_t*>(bytes);
    while (length > 0 && !failed_) {
      if (buffer_.size() == kBlock) Flush();
      const size_t chunk = std::min(length, kBlock - buffer_.size());
      buffer_.insert(buffer_.end(), data, data + chunk);
      data += chunk;
      length -= chunk;
    }
    return !failed_;
  }

  bool Flush() {
    size_t written = 0;
    while (!failed_ && written < buffer_.size()) {
      DWORD done = 0;
      if (!WriteFile(file_.Get(), buffer_.data() + written,
                     static_cast<DWORD>(buffer_.size() - written), &done, nullptr) ||
          done == 0) {
        failed_ = true;
      }
      written += done;
    }
    buffer_.clear();
    return !failed_;
  }

  // Closes the file and moves it over the output (replacing a file or a link at that name).
  void Commit(const std::wstring& output) {
    if (!Flush() || !file_.Close()) {
      throw std::runtime_error("Cannot write merged DSK archive (check free disk space).");
    }
    if (!MoveFileExW(path_.c_str(), LongPathForm(output).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      modsel_ThrowFileSystemError("rename", output, GetLastError());
    }
    committed_ = true;
  }

 private:
  std::wstring path_;
  ModFileHandle file_;
  std::vector<uint8_t> buffer_;
  bool failed_ = false;
  bool committed_ = false;
};

void PutU32(uint8_t* bytes, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

DskArchiveContents modsel_ReadDskArchive(const std::wstring& path) {
  return ReadArchive(std::make_shared<const std::wstring>(path));
}

bool modsel_CompareDskAssets(const DskAssetEntry& a, const DskAssetEntry& b) {
  if (a.size != b.size) return false;
  ModFileHandle fileA = modsel_OpenForReading(*a.path);
  ModFileHandle fileB = modsel_OpenForReading(*b.path);
  if (!fileA.Valid() || !fileB.Valid()) throw std::runtime_error("Cannot compare DSK assets.");
  AssetComparer comparer;
  return comparer.Equal(fileA.Get(), a, fileB.Get(), b);
}

void modsel_MergeDskArchive(const std::wstring& gameArchive,
                            const std::vector<std::wstring>& modArchives,
                            const std::wstring& output) {
  const DskArchiveContents game = modsel_ReadDskArchive(gameArchive);
  std::unordered_map<uint64_t, const DskAssetEntry*> gameMap;
  std::unordered_map<uint64_t, DskAssetEntry> result;
  std::vector<uint64_t> order;
  std::unordered_set<uint64_t> ordered;
  gameMap.reserve(game.entries.size());
  result.reserve(game.entries.size());
  for (const DskAssetEntry& entry : game.entries) {
    gameMap.emplace(entry.Id(), &entry);
    result.emplace(entry.Id(), entry);
    order.push_back(entry.Id());
    ordered.insert(entry.Id());
  }

  ArchiveFiles files;
  AssetComparer comparer;
  std::vector<DskArchiveContents> mods;  // kept: result entries point into their archive files
  mods.reserve(modArchives.size());
  for (const std::wstring& modPath : modArchives) {
    mods.push_back(modsel_ReadDskArchive(modPath));
    const DskArchiveContents& mod = mods.back();
    std::unordered_set<uint64_t> modIds;
    modIds.reserve(mod.entries.size());
    for (const DskAssetEntry& entry : mod.entries) modIds.insert(entry.Id());
    for (const auto& [id, entry] : gameMap) {
      if (modIds.count(id) == 0) result.erase(id);
    }
    for (const DskAssetEntry& entry : mod.entries) {
      const uint64_t id = entry.Id();
      auto inGame = gameMap.find(id);
      if (inGame != gameMap.end() && inGame->second->size == entry.size &&
          comparer.Equal(files.Get(*inGame->second, "Cannot compare DSK assets."), *inGame->second,
                         files.Get(entry, "Cannot compare DSK assets."), entry)) {
        continue;  // unchanged: an earlier mod's version of it stays
      }
      if (result.count(id) == 0 && ordered.insert(id).second) order.push_back(id);
      result.insert_or_assign(id, entry);
    }
  }

  // The merged directory must pass the same reader again.
  if (result.size() > kDskMaxAssets) modsel_ThrowDskError(output, "Invalid archive directory.");

  modsel_CreateDirectories(modsel_ParentPath(output));
  PendingOutput pending(output);
  const auto writeFailed = [] {
    throw std::runtime_error("Cannot write merged DSK archive (check free disk space).");
  };
  uint8_t header[kDskHeaderSize];
  PutU32(header, static_cast<uint32_t>(result.size()));
  // The second header word is the game archive's own: the reader never interprets it, and the
  // game may.
  PutU32(header + 4, game.header_word);
  if (!pending.Write(header, sizeof header)) writeFailed();

  std::vector<const DskAssetEntry*> merged;
  merged.reserve(result.size());
  for (uint64_t id : order) {
    auto it = result.find(id);
    if (it == result.end()) continue;
    merged.push_back(&it->second);
    uint8_t row[kDskDirectoryRowSize];
    PutU32(row, it->second.size);
    PutU32(row + 4, it->second.id_high);
    PutU32(row + 8, it->second.id_low);
    if (!pending.Write(row, sizeof row)) writeFailed();
  }

  std::vector<uint8_t> block(kBlock);
  for (const DskAssetEntry* entry : merged) {
    HANDLE source = files.Get(*entry, "Cannot copy DSK asset.");
    uint64_t done = 0;
    while (done < entry->size) {
      const size_t chunk = static_cast<size_t>(std::min<uint64_t>(kBlock, entry->size - done));
      if (!modsel_ReadAt(source, entry->offset + done, block.data(), chunk)) {
        throw std::runtime_error("Cannot copy DSK asset.");
      }
      if (!pending.Write(block.data(), chunk)) writeFailed();
      done += chunk;
    }
  }
  if (game.has_trailer) {
    std::vector<uint8_t> trailer(kDskTrailerSize, 0);
    if (!pending.Write(trailer.data(), trailer.size())) writeFailed();
  }
  files.CloseAll();
  pending.Commit(output);
}

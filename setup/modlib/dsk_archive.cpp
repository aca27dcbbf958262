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

// Creates the folders from `root` down to `folder` (the root's own parents too), refusing any
// that exists as a link or junction: the merged file must not be written through one. Folders
// above `root` are the installation's business and may be links.
void CreatePlainFolders(const std::wstring& root, const std::wstring& folder) {
  const std::wstring top = modsel_StripSeparators(root);
  const std::wstring bottom = modsel_StripSeparators(folder);
  if (bottom.empty()) return;  // the current folder
  const auto isSeparator = [](wchar_t c) { return c == L'\\' || c == L'/'; };
  if (top.empty() || bottom.compare(0, top.size(), top) != 0 ||
      (bottom.size() > top.size() && !isSeparator(bottom[top.size()]) &&
       !isSeparator(top.back()))) {
    modsel_ThrowFileSystemError("create_directories", folder, ERROR_BAD_PATHNAME);
  }
  const std::wstring topParent = modsel_ParentPath(top);
  if (!topParent.empty() && topParent != top) modsel_CreateDirectories(topParent);
  for (size_t end = top.size();;) {
    const std::wstring step = bottom.substr(0, end);
    ModPathStatus status = modsel_QueryPath(step, false, "create_directories");
    if (!status.found) {
      if (!CreateDirectoryW(step.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
        modsel_ThrowFileSystemError("create_directories", step, GetLastError());
      }
      status = modsel_QueryPath(step, false, "create_directories");
    }
    if (!status.found || status.reparse_point || !status.directory) {
      modsel_ThrowFileSystemError(
          "create_directories", step,
          status.reparse_point ? ERROR_CANT_ACCESS_FILE : ERROR_ALREADY_EXISTS);
    }
    if (end >= bottom.size()) return;
    end = bottom.find_first_of(L"\\/", end + 1);
    if (end == std::wstring::npos) end = bottom.size();
  }
}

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
  modsel_MergeDskArchive(gameArchive, modArchives, output, modsel_ParentPath(output));
}

void modsel_MergeDskArchive(const std::wstring& gameArchive,
                            const std::vector<std::wstring>& modArchives,
                            const std::wstring& output, const std::wstring& outputRoot) {
  const DskArchiveContents game = modsel_ReadDskArchive(gameArchive);
  std::vector<DskArchiveContents> mods;  // kept: result entries point into their archive files
  mods.reserve(modArchives.size());
  for (const std::wstring& modPath : modArchives) mods.push_back(modsel_ReadDskArchive(modPath));

  // Every id of every archive, sorted once: an id is known by its index here, so ids chosen to
  // collide in a hash table cost no more than any others.
  std::vector<uint64_t> ids;
  size_t total = game.entries.size();
  for (const DskArchiveContents& mod : mods) total += mod.entries.size();
  ids.reserve(total);
  for (const DskAssetEntry& entry : game.entries) ids.push_back(entry.Id());
  for (const DskArchiveContents& mod : mods) {
    for (const DskAssetEntry& entry : mod.entries) ids.push_back(entry.Id());
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  const auto indexOf = [&](const DskAssetEntry& entry) {
    return static_cast<uint32_t>(std::lower_bound(ids.begin(), ids.end(), entry.Id()) -
                                 ids.begin());
  };

  std::vector<const DskAssetEntry*> inGame(ids.size(), nullptr);
  std::vector<const DskAssetEntry*> result(ids.size(), nullptr);
  std::vector<uint32_t> order;  // indexes of ids in output order
  std::vector<bool> ordered(ids.size(), false);
  std::vector<uint32_t> gameIndexes;
  gameIndexes.reserve(game.entries.size());
  order.reserve(game.entries.size());
  for (const DskAssetEntry& entry : game.entries) {
    const uint32_t index = indexOf(entry);
    gameIndexes.push_back(index);
    inGame[index] = &entry;
    result[index] = &entry;
    order.push_back(index);
    ordered[index] = true;
  }

  ArchiveFiles files;
  AssetComparer comparer;
  std::vector<uint32_t> listedBy(ids.size(), 0);  // the last mod (counted from 1) listing the id
  std::vector<uint32_t> modIndexes;
  for (size_t m = 0; m < mods.size(); ++m) {
    const uint32_t modNumber = static_cast<uint32_t>(m + 1);
    const DskArchiveContents& mod = mods[m];
    modIndexes.clear();
    for (const DskAssetEntry& entry : mod.entries) {
      const uint32_t index = indexOf(entry);
      modIndexes.push_back(index);
      listedBy[index] = modNumber;
    }
    for (uint32_t index : gameIndexes) {
      if (listedBy[index] != modNumber) result[index] = nullptr;
    }
    for (size_t i = 0; i < mod.entries.size(); ++i) {
      const DskAssetEntry& entry = mod.entries[i];
      const uint32_t index = modIndexes[i];
      const DskAssetEntry* original = inGame[index];
      if (original && original->size == entry.size &&
          comparer.Equal(files.Get(*original, "Cannot compare DSK assets."), *original,
                         files.Get(entry, "Cannot compare DSK assets."), entry)) {
        continue;  // unchanged: an earlier mod's version of it stays
      }
      if (!result[index] && !ordered[index]) {
        ordered[index] = true;
        order.push_back(index);
      }
      result[index] = &entry;
    }
  }

  std::vector<const DskAssetEntry*> merged;
  merged.reserve(order.size());
  for (uint32_t index : order) {
    if (result[index]) merged.push_back(result[index]);
  }

  // The merged directory must pass the same reader again.
  if (merged.size() > kDskMaxAssets) modsel_ThrowDskError(output, "Invalid archive directory.");

  CreatePlainFolders(outputRoot, modsel_ParentPath(output));
  PendingOutput pending(output);
  const auto writeFailed = [] {
    throw std::runtime_error("Cannot write merged DSK archive (check free disk space).");
  };
  uint8_t header[kDskHeaderSize];
  PutU32(header, static_cast<uint32_t>(merged.size()));
  // The second header word is the game archive's own: the reader never interprets it, and the
  // game may.
  PutU32(header + 4, game.header_word);
  if (!pending.Write(header, sizeof header)) writeFailed();

  for (const DskAssetEntry* entry : merged) {
    uint8_t row[kDskDirectoryRowSize];
    PutU32(row, entry->size);
    PutU32(row + 4, entry->id_high);
    PutU32(row + 8, entry->id_low);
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

// Mod fingerprints: SHA-256 through the platform's cryptography service, fed with
// length-prefixed texts, whole files and raw bytes; a walked tree's files are read ahead on a
// second thread so that reading and hashing overlap. Their hex digests name the mod cache and the
// settings profile folders, so what is fed, and in which form, must never change.
#include "setup/modlib/modlib_local.h"

#include <windows.h>
#include <bcrypt.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace {

constexpr size_t kFingerprintChunk = 1024 * 1024;
constexpr size_t kFileBlock = 64 * 1024;
constexpr ULONG kDigestSize = 32;
// Blocks a read-ahead may hold before the hash takes them (4 MiB).
constexpr size_t kReadAheadBlocks = 64;

const char kCannotRead[] = "Cannot read a mod or game file.";
const char kReadError[] = "Error reading a mod or game file.";

void Release(ModFingerprint& fingerprint) {
  if (fingerprint.hash) BCryptDestroyHash(static_cast<BCRYPT_HASH_HANDLE>(fingerprint.hash));
  if (fingerprint.provider) {
    BCryptCloseAlgorithmProvider(static_cast<BCRYPT_ALG_HANDLE>(fingerprint.provider), 0);
  }
  fingerprint.hash = nullptr;
  fingerprint.provider = nullptr;
}

void AddU64(ModFingerprint& fingerprint, uint64_t value) {
  uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  modsel_FingerprintData(fingerprint, bytes, sizeof bytes);
}

}  // namespace

ModFingerprint::ModFingerprint(ModFingerprint&& other) noexcept
    : provider(other.provider), hash(other.hash) {
  other.provider = nullptr;
  other.hash = nullptr;
}

ModFingerprint& ModFingerprint::operator=(ModFingerprint&& other) noexcept {
  if (this != &other) {
    Release(*this);
    provider = other.provider;
    hash = other.hash;
    other.provider = nullptr;
    other.hash = nullptr;
  }
  return *this;
}

ModFingerprint::~ModFingerprint() {
  Release(*this);
}

ModFingerprint modsel_FingerprintBegin() {
  ModFingerprint fingerprint;
  BCRYPT_ALG_HANDLE provider = nullptr;
  if (!BCRYPT_SUCCESS(
          BCryptOpenAlgorithmProvider(&provider, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
    throw std::runtime_error("Cannot initialize mod fingerprint.");
  }
  fingerprint.provider = provider;
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (!BCRYPT_SUCCESS(BCryptCreateHash(provider, &hash, nullptr, 0, nullptr, 0, 0))) {
    throw std::runtime_error("Cannot initialize mod fingerprint.");
  }
  fingerprint.hash = hash;
  return fingerprint;
}

void modsel_FingerprintData(ModFingerprint& fingerprint, const void* bytes, size_t length) {
  if (!fingerprint.hash) throw std::runtime_error("Cannot fingerprint mod data.");
  auto* data = static_cast<const uint8_t*>(bytes);
  while (length > 0) {
    const size_t chunk = length < kFingerprintChunk ? length : kFingerprintChunk;
    // BCryptHashData takes a non-const pointer but only reads the bytes.
    if (!BCRYPT_SUCCESS(BCryptHashData(static_cast<BCRYPT_HASH_HANDLE>(fingerprint.hash),
                                       const_cast<PUCHAR>(data), static_cast<ULONG>(chunk), 0))) {
      throw std::runtime_error("Cannot fingerprint mod data.");
    }
    data += chunk;
    length -= chunk;
  }
}

void modsel_FingerprintText(ModFingerprint& fingerprint, std::wstring_view text) {
  static_assert(sizeof(wchar_t) == 2, "texts are hashed as UTF-16LE code units");
  AddU64(fingerprint, text.size());
  modsel_FingerprintData(fingerprint, text.data(), text.size() * sizeof(wchar_t));
}

namespace {

// Opens a file for reading its bytes; only a disk file is accepted, as a device or a pipe never
// ends or ends anywhere.
ModFileHandle OpenDiskFile(const std::wstring& path) {
  ModFileHandle file = modsel_OpenForReading(path);
  if (!file.Valid() || GetFileType(file.Get()) != FILE_TYPE_DISK) {
    throw std::runtime_error(kCannotRead);
  }
  return file;
}

// Reads the next block of at most `limit` bytes; 0 at the end of the file.
DWORD ReadBlock(HANDLE file, uint8_t* block, uint64_t limit) {
  DWORD done = 0;
  const DWORD want = static_cast<DWORD>(limit < kFileBlock ? limit : kFileBlock);
  if (!ReadFile(file, block, want, &done, nullptr)) throw std::runtime_error(kReadError);
  return done;
}

// The file item: the size, then the file's bytes up to that size (fewer when it shrank since
// the size was taken).
void AddFileItem(ModFingerprint& fingerprint, HANDLE file, uint64_t size) {
  AddU64(fingerprint, size);
  std::vector<uint8_t> block(kFileBlock);
  for (uint64_t left = size; left > 0;) {
    const DWORD done = ReadBlock(file, block.data(), left);
    if (done == 0) break;
    modsel_FingerprintData(fingerprint, block.data(), done);
    left -= done;
  }
}

// Reads the walked files, in key order, into a ring of blocks on its own thread while the
// caller's thread hashes them. A file's blocks end with an empty block, or with a failure that
// the hashing side raises when it reaches it.
class ReadAhead {
 public:
  enum class Mark { kData, kEnd, kCannotRead, kReadError };
  struct Block {
    Mark mark = Mark::kData;
    DWORD length = 0;
    std::vector<uint8_t> bytes;
  };

  explicit ReadAhead(const ModTreeFiles& files) : ring_(kReadAheadBlocks) {
    for (Block& block : ring_) block.bytes.resize(kFileBlock);
    reader_ = std::thread([this, &files] { Run(files); });
  }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;
  ~ReadAhead() {
    AcquireSRWLockExclusive(&lock_);
    stopped_ = true;
    ReleaseSRWLockExclusive(&lock_);
    WakeConditionVariable(&reader_wakes_);
    reader_.join();
  }

  // The next block in order; stays valid until Release.
  const Block& Take() {
    AcquireSRWLockExclusive(&lock_);
    while (filled_ == 0) SleepConditionVariableSRW(&hasher_wakes_, &lock_, INFINITE, 0);
    ReleaseSRWLockExclusive(&lock_);
    return ring_[head_];
  }

  void Release() {
    AcquireSRWLockExclusive(&lock_);
    head_ = (head_ + 1) % ring_.size();
    const bool wake = filled_-- == ring_.size();  // the reader waits only on a full ring
    ReleaseSRWLockExclusive(&lock_);
    if (wake) WakeConditionVariable(&reader_wakes_);
  }

 private:
  // A free block to fill, or null once the hashing side has stopped.
  Block* Free() {
    AcquireSRWLockExclusive(&lock_);
    while (!stopped_ && filled_ == ring_.size()) {
      SleepConditionVariableSRW(&reader_wakes_, &lock_, INFINITE, 0);
    }
    Block* block = stopped_ ? nullptr : &ring_[(head_ + filled_) % ring_.size()];
    ReleaseSRWLockExclusive(&lock_);
    return block;
  }

  void Push() {
    AcquireSRWLockExclusive(&lock_);
    const bool wake = filled_++ == 0;  // the hashing side waits only on an empty ring
    ReleaseSRWLockExclusive(&lock_);
    if (wake) WakeConditionVariable(&hasher_wakes_);
  }

  // Ends the current file with a mark; false once the hashing side has stopped.
  bool PushMark(Mark mark) {
    Block* block = Free();
    if (!block) return false;
    block->mark = mark;
    block->length = 0;
    Push();
    return true;
  }

  void Run(const ModTreeFiles& files) {
    for (const auto& [key, file] : files) {
      ModFileHandle handle = modsel_OpenForReading(file.path);
      if (!handle.Valid() || GetFileType(handle.Get()) != FILE_TYPE_DISK) {
        PushMark(Mark::kCannotRead);
        return;
      }
      for (uint64_t left = file.size; left > 0;) {
        Block* block = Free();
        if (!block) return;
        DWORD done = 0;
        const DWORD want = static_cast<DWORD>(left < kFileBlock ? left : kFileBlock);
        if (!ReadFile(handle.Get(), block->bytes.data(), want, &done, nullptr)) {
          block->mark = Mark::kReadError;
          block->length = 0;
          Push();
          return;
        }
        if (done == 0) break;
        block->mark = Mark::kData;
        block->length = done;
        Push();
        left -= done;
      }
      if (!PushMark(Mark::kEnd)) return;
    }
  }

  // Slim locks and condition variables: under Wine they wait in-process, where a mutex and
  // condition of the thread library go through the server on every hand-over.
  std::vector<Block> ring_;
  SRWLOCK lock_ = SRWLOCK_INIT;
  CONDITION_VARIABLE hasher_wakes_ = CONDITION_VARIABLE_INIT;
  CONDITION_VARIABLE reader_wakes_ = CONDITION_VARIABLE_INIT;
  size_t head_ = 0;    // the oldest filled block
  size_t filled_ = 0;  // filled blocks from head_ on
  bool stopped_ = false;
  std::thread reader_;
};

}  // namespace

void modsel_FingerprintFile(ModFingerprint& fingerprint, const std::wstring& path) {
  ModFileHandle file = OpenDiskFile(path);
  LARGE_INTEGER size;
  if (!GetFileSizeEx(file.Get(), &size)) {
    modsel_ThrowFileSystemError("file_size", path, GetLastError());
  }
  AddFileItem(fingerprint, file.Get(), static_cast<uint64_t>(size.QuadPart));
}

void modsel_FingerprintWalkedFile(ModFingerprint& fingerprint, const ModTreeFile& file) {
  ModFileHandle handle = OpenDiskFile(file.path);
  AddFileItem(fingerprint, handle.Get(), file.size);
}

void modsel_FingerprintWalk(ModFingerprint& fingerprint, const ModTreeFiles& files,
                            std::wstring_view keyPrefix) {
  if (!fingerprint.hash) throw std::runtime_error("Cannot fingerprint mod data.");
  ReadAhead reader(files);
  std::wstring text(keyPrefix);
  for (const auto& [key, file] : files) {
    text.resize(keyPrefix.size());
    text += key;
    modsel_FingerprintText(fingerprint, text);
    AddU64(fingerprint, file.size);
    for (;;) {
      const ReadAhead::Block& block = reader.Take();
      switch (block.mark) {
        case ReadAhead::Mark::kData:
          modsel_FingerprintData(fingerprint, block.bytes.data(), block.length);
          reader.Release();
          continue;
        case ReadAhead::Mark::kEnd:
          reader.Release();
          break;
        case ReadAhead::Mark::kCannotRead:
          throw std::runtime_error(kCannotRead);
        case ReadAhead::Mark::kReadError:
          throw std::runtime_error(kReadError);
      }
      break;
    }
  }
}

std::wstring modsel_FingerprintEnd(ModFingerprint& fingerprint) {
  uint8_t digest[kDigestSize];
  if (!fingerprint.hash ||
      !BCRYPT_SUCCESS(BCryptFinishHash(static_cast<BCRYPT_HASH_HANDLE>(fingerprint.hash), digest,
                                       kDigestSize, 0))) {
    throw std::runtime_error("Cannot finish mod fingerprint.");
  }
  Release(fingerprint);
  static const wchar_t kHex[] = L"0123456789abcdef";
  std::wstring text;
  text.reserve(2 * kDigestSize);
  for (uint8_t byte : digest) {
    text.push_back(kHex[byte >> 4]);
    text.push_back(kHex[byte & 0x0F]);
  }
  return text;
}

std::wstring modsel_Sha256Hex(const std::wstring& path) {
  ModFingerprint fingerprint = modsel_FingerprintBegin();
  modsel_FingerprintFile(fingerprint, path);
  return modsel_FingerprintEnd(fingerprint);
}

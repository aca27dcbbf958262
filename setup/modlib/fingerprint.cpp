// Mod fingerprints: SHA-256 through the platform's cryptography service, fed with
// length-prefixed texts, whole files and raw bytes. Their hex digests name the mod cache and the
// settings profile folders, so what is fed, and in which form, must never change.
#include "setup/modlib/modlib_local.h"

#include <windows.h>
#include <bcrypt.h>

#include <stdexcept>
#include <vector>

namespace {

constexpr size_t kFingerprintChunk = 1024 * 1024;
constexpr size_t kFileBlock = 64 * 1024;
constexpr ULONG kDigestSize = 32;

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

void modsel_FingerprintFile(ModFingerprint& fingerprint, const std::wstring& path) {
  ModFileHandle file = modsel_OpenForReading(path);
  if (!file.Valid()) throw std::runtime_error("Cannot read a mod or game file.");
  LARGE_INTEGER size;
  if (!GetFileSizeEx(file.Get(), &size)) {
    modsel_ThrowFileSystemError("file_size", path, GetLastError());
  }
  AddU64(fingerprint, static_cast<uint64_t>(size.QuadPart));
  std::vector<uint8_t> block(kFileBlock);
  for (;;) {
    DWORD done = 0;
    if (!ReadFile(file.Get(), block.data(), static_cast<DWORD>(block.size()), &done, nullptr)) {
      throw std::runtime_error("Error reading a mod or game file.");
    }
    if (done == 0) break;
    modsel_FingerprintData(fingerprint, block.data(), done);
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

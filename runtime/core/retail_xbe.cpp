// The digest gate on default.xbe: the SHA-256 of the whole image through the platform's
// cryptography provider, compared with the build constant of the one supported retail executable.
#include <windows.h>
#include <bcrypt.h>

#include <cstring>

#include "kv_release_constants.h"
#include "runtime/core/core.h"

namespace {

// Parses the build's hexadecimal digest once into bytes and upper-case text, then hashes an image
// in a single call and compares the raw bytes. A malformed constant is remembered as invalid, so
// verification fails before any hashing starts. Both public functions share the parsed value, and
// a false result does not tell a mismatch from a provider failure.
constexpr size_t kDigestBytes = 32;

int HexValue(char digit) {
  if (digit >= '0' && digit <= '9') return digit - '0';
  if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
  if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
  return -1;
}

// The expected digest as bytes; the release configure guarantees 64 hexadecimal digits.
struct ExpectedDigest {
  uint8_t bytes[kDigestBytes];
  char upperHex[2 * kDigestBytes + 1];
  bool valid;
};

// The length test comes first so that the pair indexing stays inside the text. A pair such as "3f"
// gives 3 << 4 | 15 = 63 and the text "3F". A bad digit clears `valid` and stops, leaving the rest
// of the zeroed struct untouched.
ExpectedDigest ReadExpectedDigest() {
  ExpectedDigest digest{};
  const char* text = KV_RELEASE_XBE_SHA256;
  digest.valid = std::strlen(text) == 2 * kDigestBytes;
  static const char kUpperDigits[] = "0123456789ABCDEF";
  for (size_t i = 0; digest.valid && i < kDigestBytes; ++i) {
    const int high = HexValue(text[2 * i]);
    const int low = HexValue(text[2 * i + 1]);
    if (high < 0 || low < 0) {
      digest.valid = false;
      break;
    }
    digest.bytes[i] = static_cast<uint8_t>(high << 4 | low);
    digest.upperHex[2 * i] = kUpperDigits[high];
    digest.upperHex[2 * i + 1] = kUpperDigits[low];
  }
  digest.upperHex[2 * kDigestBytes] = '\0';
  return digest;
}

const ExpectedDigest& Expected() {
  // Parsed on the first call and kept for the life of the process, which is why callers may hold
  // the reference or the text pointer.
  static const ExpectedDigest digest = ReadExpectedDigest();
  return digest;
}

// The SHA-256 of the image into `digest`; every acquired object is released on every path.
bool HashImage(const uint8_t* image, ULONG byteCount, uint8_t (&digest)[kDigestBytes]) {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  if (!BCRYPT_SUCCESS(
          BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
    return false;
  }
  bool ok = false;
  DWORD objectLength = 0;
  DWORD digestLength = 0;
  ULONG got = 0;
  if (BCRYPT_SUCCESS(BCryptGetProperty(algorithm, BCRYPT_OBJECT_LENGTH,
                                       reinterpret_cast<PUCHAR>(&objectLength), sizeof objectLength,
                                       &got, 0)) &&
      BCRYPT_SUCCESS(BCryptGetProperty(algorithm, BCRYPT_HASH_LENGTH,
                                       reinterpret_cast<PUCHAR>(&digestLength), sizeof digestLength,
                                       &got, 0)) &&
      digestLength == kDigestBytes) {
    // The provider says how much working memory the hash object needs; that block must outlive the
    // hash, so the handle is destroyed before the block is freed.
    void* hashObject = HeapAlloc(GetProcessHeap(), 0, objectLength);
    if (hashObject != nullptr) {
      BCRYPT_HASH_HANDLE hash = nullptr;
      if (BCRYPT_SUCCESS(BCryptCreateHash(algorithm, &hash, static_cast<PUCHAR>(hashObject),
                                          objectLength, nullptr, 0, 0))) {
        ok = BCRYPT_SUCCESS(BCryptHashData(hash, const_cast<PUCHAR>(image), byteCount, 0)) &&
             BCRYPT_SUCCESS(BCryptFinishHash(hash, digest, kDigestBytes, 0));
        BCryptDestroyHash(hash);
      }
      HeapFree(GetProcessHeap(), 0, hashObject);
    }
  }
  BCryptCloseAlgorithmProvider(algorithm, 0);
  return ok;
}

}  // namespace

bool host_VerifyRetailXbe(const uint8_t* image, size_t byteCount) {
  // The provider takes a 32-bit length, so a size of 4 GiB or more is refused rather than cut down
  // by the cast below.
  if (image == nullptr || byteCount == 0 || uint64_t{byteCount} >= (uint64_t{1} << 32)) {
    return false;
  }
  const ExpectedDigest& expected = Expected();
  if (!expected.valid) return false;
  uint8_t digest[kDigestBytes];
  if (!HashImage(image, static_cast<ULONG>(byteCount), digest)) return false;
  return std::memcmp(digest, expected.bytes, kDigestBytes) == 0;
}

const char* host_RetailXbeDigestText() {
  return Expected().upperHex;
}

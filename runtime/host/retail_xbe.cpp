// The digest gate on default.xbe: the SHA-256 of the whole image through the platform's
// cryptography provider, compared with the build constant of the one supported retail executable.
#include <windows.h>

#include <cstring>

#include "kv_release_constants.h"
#include "runtime/host/host.h"

namespace {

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
  static const ExpectedDigest digest = ReadExpectedDigest();
  return digest;
}

}  // namespace

bool host_VerifyRetailXbe(const uint8_t* image, size_t byteCount) {
  if (image == nullptr || byteCount == 0 || uint64_t{byteCount} >= (uint64_t{1} << 32)) {
    return false;
  }
  const ExpectedDigest& expected = Expected();
  if (!expected.valid) return false;
  uint8_t digest[kDigestBytes];
  HostSha256 sha;
  host_Sha256Begin(&sha);
  host_Sha256Add(&sha, image, byteCount);
  if (!host_Sha256Finish(&sha, digest)) return false;
  return std::memcmp(digest, expected.bytes, kDigestBytes) == 0;
}

const char* host_RetailXbeDigestText() {
  return Expected().upperHex;
}

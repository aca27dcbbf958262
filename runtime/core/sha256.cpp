// SHA-256 on the platform's BCrypt provider, fed in pieces: the digest check of default.xbe and
// the executable digest of the preview log both use it.
#include <windows.h>
#include <bcrypt.h>

#include "runtime/core/core.h"

// Wraps one running hash: Begin opens the provider and the hash, Add may be called repeatedly,
// Finish writes the digest and releases both handles. A failed step clears `ok`, which turns later
// Adds into no-ops and makes Finish return false. Finish is needed after every successful Begin,
// also when an Add failed.
bool host_Sha256Begin(HostSha256* state) {
  *state = HostSha256{};
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (!BCRYPT_SUCCESS(
          BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
    return false;
  }
  if (!BCRYPT_SUCCESS(BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0))) {
    BCryptCloseAlgorithmProvider(algorithm, 0);
    return false;
  }
  state->algorithm = algorithm;
  state->hash = hash;
  state->ok = true;
  return true;
}

bool host_Sha256Add(HostSha256* state, const void* bytes, size_t byteCount) {
  const auto* data = static_cast<const unsigned char*>(bytes);
  while (state->ok && byteCount > 0) {
    // The length parameter is 32 bits wide, so large input goes in pieces of at most 1 GiB: 2.5
    // GiB becomes 1, 1 and 0.5.
    const ULONG piece = byteCount > 0x40000000u ? 0x40000000u : static_cast<ULONG>(byteCount);
    state->ok = BCRYPT_SUCCESS(BCryptHashData(static_cast<BCRYPT_HASH_HANDLE>(state->hash),
                                              const_cast<PUCHAR>(data), piece, 0));
    data += piece;
    byteCount -= piece;
  }
  return state->ok;
}

bool host_Sha256Finish(HostSha256* state, uint8_t digest[32]) {
  bool ok = state->ok && BCRYPT_SUCCESS(BCryptFinishHash(
                             static_cast<BCRYPT_HASH_HANDLE>(state->hash), digest, 32, 0));
  if (state->hash != nullptr) BCryptDestroyHash(static_cast<BCRYPT_HASH_HANDLE>(state->hash));
  if (state->algorithm != nullptr) {
    BCryptCloseAlgorithmProvider(static_cast<BCRYPT_ALG_HANDLE>(state->algorithm), 0);
  }
  *state = HostSha256{};
  return ok;
}

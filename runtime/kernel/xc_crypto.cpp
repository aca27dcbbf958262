// Xc cryptography of the native export table: SHA-1 (FIPS 180-1), RC4 and HMAC-SHA1
// (RFC 2104). No key or digest value is built in; the public-key services have no key
// material to work with and say so.
#include <cstring>

#include "runtime/kernel/kernel_internal.h"

namespace {

// Implements SHA-1, RC4 and HMAC-SHA1 on contexts the caller owns, and answers the public-key
// calls with 0. A hash runs xbox_Sha1Init, then any number of xbox_Sha1Update calls, then
// xbox_Sha1Final; Update hands each full 64-byte block to Sha1Block, and Final adds the padding.
// xbox_Rc4Schedule has to fill a state before xbox_Rc4Apply uses it. xbox_HmacSha1 runs the hash
// functions over one stack context, which it wipes before returning.
inline uint32_t RotateLeft(uint32_t value, int bits) {
  return (value << bits) | (value >> (32 - bits));
}

void Sha1Block(uint32_t state[5], const uint8_t block[64]) {
  uint32_t w[80];
  for (int t = 0; t < 16; ++t) {
    // Words are assembled big-endian by shifts, so the host's byte order does not matter: the
    // bytes 61 62 63 80 become 0x61626380.
    w[t] = (uint32_t{block[4 * t]} << 24) | (uint32_t{block[4 * t + 1]} << 16) |
           (uint32_t{block[4 * t + 2]} << 8) | uint32_t{block[4 * t + 3]};
  }
  // RotateLeft is used with counts 1, 5 and 30. A count of 0 would shift right by 32, which is
  // undefined.
  for (int t = 16; t < 80; ++t) w[t] = RotateLeft(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
  for (int t = 0; t < 80; ++t) {
    uint32_t f, k;
    if (t < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999;
    } else if (t < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1;
    } else if (t < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDC;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6;
    }
    // The sum is meant to wrap modulo 2^32, which unsigned arithmetic guarantees.
    const uint32_t next = RotateLeft(a, 5) + f + e + k + w[t];
    e = d;
    d = c;
    c = RotateLeft(b, 30);
    b = a;
    a = next;
  }
  // Adding to the old state, rather than replacing it, chains each block to those before it.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
}

// Bytes already waiting in the context's block.
inline uint32_t BufferedBytes(const XcSha1Context* context) {
  // After 100 bytes the bit count is 800, and 800 >> 3 = 100 leaves 36 waiting. The low word is
  // enough, since its wrap at 2^32 bits is a whole number of blocks.
  return (context->bitCountLow >> 3) & 63;
}

}  // namespace

void xbox_Sha1Init(XcSha1Context* context) {
  if (context == nullptr) return;
  context->state[0] = 0x67452301;
  context->state[1] = 0xEFCDAB89;
  context->state[2] = 0x98BADCFE;
  context->state[3] = 0x10325476;
  context->state[4] = 0xC3D2E1F0;
  context->bitCountLow = 0;
  context->bitCountHigh = 0;
  std::memset(context->block, 0, sizeof(context->block));
}

void xbox_Sha1Update(XcSha1Context* context, const uint8_t* data, uint32_t length) {
  if (context == nullptr || data == nullptr || length == 0) return;
  // Has to be read before the bit count below is advanced, because it is derived from that count.
  uint32_t buffered = BufferedBytes(context);
  // length is widened before the multiplication; 0x20000000 bytes times 8 would already wrap to 0
  // in 32 bits.
  const uint64_t bits =
      (uint64_t{context->bitCountHigh} << 32 | context->bitCountLow) + uint64_t{length} * 8;
  context->bitCountLow = static_cast<uint32_t>(bits);
  context->bitCountHigh = static_cast<uint32_t>(bits >> 32);
  while (length > 0) {
    // With 36 bytes waiting and 100 new ones, the rounds take 28, 64 and 8. The first two complete
    // a block each, and 8 bytes stay buffered.
    const uint32_t take = length < 64 - buffered ? length : 64 - buffered;
    std::memcpy(context->block + buffered, data, take);
    buffered += take;
    data += take;
    length -= take;
    if (buffered == 64) {
      Sha1Block(context->state, context->block);
      buffered = 0;
    }
  }
}

// Writes 20 bytes to digest. The context is left in its padded state, so it needs xbox_Sha1Init
// before it can hash again.
void xbox_Sha1Final(XcSha1Context* context, uint8_t* digest) {
  if (context == nullptr || digest == nullptr) return;
  const uint32_t high = context->bitCountHigh, low = context->bitCountLow;
  uint32_t buffered = BufferedBytes(context);
  context->block[buffered++] = 0x80;
  // The last 8 bytes of the final block hold the length. With 55 bytes waiting the marker just
  // fits before them; with 56 the padding spills into an extra block.
  if (buffered > 56) {
    std::memset(context->block + buffered, 0, 64 - buffered);
    Sha1Block(context->state, context->block);
    buffered = 0;
  }
  std::memset(context->block + buffered, 0, 56 - buffered);
  for (int i = 0; i < 4; ++i) {
    // The length is stored in bits, high byte first: for a 3-byte message byte 63 is 24 and the
    // other seven are 0.
    context->block[56 + i] = static_cast<uint8_t>(high >> (24 - 8 * i));
    context->block[60 + i] = static_cast<uint8_t>(low >> (24 - 8 * i));
  }
  Sha1Block(context->state, context->block);
  for (int i = 0; i < 5; ++i) {
    for (int b = 0; b < 4; ++b) {
      digest[4 * i + b] = static_cast<uint8_t>(context->state[i] >> (24 - 8 * b));
    }
  }
}

void xbox_Rc4Schedule(XcRc4State* state, uint32_t keyLength, const uint8_t* key) {
  // An empty key would make n % keyLength divide by zero, so the state is left as it was.
  if (state == nullptr || key == nullptr || keyLength == 0) return;
  for (int n = 0; n < 256; ++n) state->permutation[n] = static_cast<uint8_t>(n);
  uint8_t j = 0;
  for (int n = 0; n < 256; ++n) {
    // The key repeats when shorter than 256 bytes, and bytes past the 256th have no effect. The
    // cast keeps j within the table.
    j = static_cast<uint8_t>(j + state->permutation[n] + key[n % keyLength]);
    const uint8_t swap = state->permutation[n];
    state->permutation[n] = state->permutation[j];
    state->permutation[j] = swap;
  }
  state->i = 0;
  state->j = 0;
}

// XORs the key stream into data in place, so the same call decrypts when started from an equal
// state. Since i and j are saved, 10 bytes followed by 20 give the same output as 30 at once.
void xbox_Rc4Apply(XcRc4State* state, uint32_t length, uint8_t* data) {
  if (state == nullptr || data == nullptr) return;
  uint8_t i = state->i, j = state->j;
  uint8_t* s = state->permutation;
  for (uint32_t n = 0; n < length; ++n) {
    i = static_cast<uint8_t>(i + 1);
    j = static_cast<uint8_t>(j + s[i]);
    const uint8_t swap = s[i];
    s[i] = s[j];
    s[j] = swap;
    // The cast wraps the index to the table: 200 + 100 = 300 selects entry 44.
    data[n] ^= s[static_cast<uint8_t>(s[i] + s[j])];
  }
  state->i = i;
  state->j = j;
}

// Authenticates data1 followed by data2 as one message. Either part may be null or empty, because
// xbox_Sha1Update then does nothing.
void xbox_HmacSha1(const uint8_t* key, uint32_t keyLength, const uint8_t* data1, uint32_t length1,
                   const uint8_t* data2, uint32_t length2, uint8_t* digest) {
  if (key == nullptr || digest == nullptr) return;
  uint8_t keyBlock[64] = {};
  XcSha1Context context;
  // A longer key is replaced by its 20-byte digest, and the other 44 bytes stay zero. A key of
  // exactly 64 bytes is used as it is.
  if (keyLength > 64) {
    xbox_Sha1Init(&context);
    xbox_Sha1Update(&context, key, keyLength);
    xbox_Sha1Final(&context, keyBlock);
  } else {
    std::memcpy(keyBlock, key, keyLength);
  }
  uint8_t innerPad[64], outerPad[64];
  for (int n = 0; n < 64; ++n) {
    innerPad[n] = keyBlock[n] ^ 0x36;
    outerPad[n] = keyBlock[n] ^ 0x5C;
  }
  uint8_t inner[20];
  xbox_Sha1Init(&context);
  xbox_Sha1Update(&context, innerPad, 64);
  xbox_Sha1Update(&context, data1, length1);
  xbox_Sha1Update(&context, data2, length2);
  xbox_Sha1Final(&context, inner);
  xbox_Sha1Init(&context);
  xbox_Sha1Update(&context, outerPad, 64);
  xbox_Sha1Update(&context, inner, 20);
  xbox_Sha1Final(&context, digest);
  // The key material must not stay on the stack.
  volatile uint8_t* wipe[] = {keyBlock, innerPad, outerPad};
  // The stores go through volatile pointers so that the compiler cannot drop them as writes to
  // arrays about to go out of scope.
  for (volatile uint8_t* area : wipe) {
    for (int n = 0; n < 64; ++n) area[n] = 0;
  }
  // The context's hash state was derived from the key as well, so it is cleared the same way.
  volatile uint8_t* contextBytes = reinterpret_cast<volatile uint8_t*>(&context);
  for (size_t n = 0; n < sizeof(context); ++n) contextBytes[n] = 0;
}

uint32_t XcPKEncPublic(const uint8_t* publicKey, const uint8_t* input, uint8_t* output) {
  xbox_KernelLog(kKernelLogWarn, "CRYPTO", "XcPKEncPublic: stubbed (no Xbox Live)");
  return 0;
}

uint32_t XcPKDecPrivate(const uint8_t* privateKey, const uint8_t* input, uint8_t* output) {
  xbox_KernelLog(kKernelLogWarn, "CRYPTO", "XcPKDecPrivate: stubbed (no Xbox Live)");
  return 0;
}

uint32_t XcModExp(uint32_t* result, const uint32_t* base, const uint32_t* exponent,
                  const uint32_t* modulus, uint32_t words) {
  xbox_KernelLog(kKernelLogWarn, "CRYPTO", "XcModExp: stubbed");
  return 0;
}

uint32_t xbox_PublicKeyLength(const uint8_t* publicKey) {
  return 0;
}

uint32_t xbox_Pkcs1SignatureCheck(const uint8_t* signature, const uint8_t* publicKey,
                                  const uint8_t* digest) {
  // No modular exponentiation and no key material exist here, so no signature can be shown to
  // be valid: the check fails closed instead of passing everything.
  return 0;
}
